// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Derivation answers were made once with Python's hashlib (iterated sha512 over passphrase then salt);
// the CBC answers once with an independent AES-CBC implementation with PKCS#7 padding.

#include <wallet/crypter.h>

#include <hash.h>
#include <key.h>
#include <pubkey.h>
#include <streams.h>
#include <support/allocators/secure.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wallet_crypter_tests {

// ParseHex gives an ordinary byte vector, while the key-taking calls want CKeyingMaterial, so the
// bytes are copied over by iterator range. Two hex digits make one byte: the 64 digits of CBC_KEY
// become a 32-byte key.
CKeyingMaterial Material(const std::string& hex)
{
    const std::vector<unsigned char> bytes{ParseHex(hex)};
    return {bytes.begin(), bytes.end()};
}

std::string Hex(const CKeyingMaterial& m)
{
    return HexStr(std::span<const unsigned char>{m.data(), m.size()});
}

//! The AES-256 key and IV of the CBC answers below.
const std::string CBC_KEY{"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"};
const std::string CBC_IV{"000102030405060708090a0b0c0d0e0f"};

// Loads the fixed key and IV that the CBC answers were made with. A failed ASSERT_TRUE in a void
// helper returns from the helper only, so a calling test carries on with an unkeyed crypter and
// fails at its next checks.
void KeyFixture(wallet::Crypter& crypter)
{
    ASSERT_TRUE(crypter.SetKey(Material(CBC_KEY), ParseHex(CBC_IV)));
}

// The guard is a member, so it is built before the test body starts and destroyed after it ends.
// It spans the whole test that makes public keys from secrets.
class WalletCrypterKeysTest : public ::testing::Test
{
protected:
    SigningContextGuard signing;
};

} // namespace wallet_crypter_tests

using wallet_crypter_tests::WalletCrypterKeysTest;

TEST(WalletCrypterTest, DerivationKnownAnswers)
{
    using wallet_crypter_tests::Hex;
    struct Case {
        std::string passphrase;
        std::string salt;
        int rounds;
        std::string key;
        std::string iv;
    };
    // The length 9 in std::string{"pass\0word", 9} keeps the embedded zero byte; without it the
    // string would stop after "pass". These rows therefore show that derivation takes the
    // passphrase by length and not as a C string. One, two and three rounds catch an off-by-one in
    // the iteration count.
    const std::vector<Case> cases{
        {"correct horse", "0102030405060708", 1, "82039b3891c3582aa0239b85bff8fdc8335832f75382df93a23f1de9c1ab486f", "def84f466c7e03910f32e6363735b961"},
        {"correct horse", "0102030405060708", 2, "13e6114b47e4bec123ce4786cc702c8c079059e0300b930624fc647fcca9eb09", "4a07d75e4769a97330da914054b1a9e5"},
        {"correct horse", "0102030405060708", 25000, "947affcb4c06c59c6b16d8a75a315e5c14cdece8fee92976ab8cf9fb092c3e83", "3003aa25502338cfb1314d5a27faf305"},
        {std::string{"pass\0word", 9}, "a1b2c3d4e5f60718", 1, "702cc2eb6e79c2f7e43cc866cd99e0e9507daaa21096f481e6bb7b521721a6fc", "5aec86c78ca87018f67de45e76babd5e"},
        {std::string{"pass\0word", 9}, "a1b2c3d4e5f60718", 25000, "db9cdfef37d5c9def2fe6d016bca43ff3df78625f411002b9fbea81ae7d80bdb", "f248a8af0064892139de6430f630dbb0"},
        {"", "0000000000000000", 3, "9940cc3e23363927deb37e92e22be5a40d29899294f7f754e378b3773e9b6426", "b4f38cd2130e28cfff88c5eee69be952"},
    };
    for (const Case& c : cases) {
        // The sum tells the rows apart in a failure message: 13 + 1 = 14, 13 + 2 = 15, 13 + 25000
        // = 25013, 9 + 1 = 10, 9 + 25000 = 25009 and 0 + 3 = 3. A new row should keep its sum
        // distinct.
        SCOPED_TRACE(c.passphrase.size() + c.rounds);
        const SecureString passphrase{c.passphrase.begin(), c.passphrase.end()};
        // Both buffers need their full size beforehand, because DeriveKeyAndIv gets bare pointers
        // and no lengths. It reports success with the key size alone, 32, and not with 48 for key
        // and IV together.
        CKeyingMaterial key(32), iv(16);
        EXPECT_EQ(wallet::Crypter::DeriveKeyAndIv(ParseHex(c.salt), passphrase, c.rounds, key.data(), iv.data()), 32);
        EXPECT_EQ(Hex(key), c.key);
        EXPECT_EQ(Hex(iv), c.iv);

        // Keyed the same way, the crypter encrypts as one keyed directly with the derived pair.
        wallet::Crypter derived, direct;
        // The argument order differs from DeriveKeyAndIv: passphrase first here, salt first there.
        // The final 0 is the derivation method, the one value these tests expect to be accepted.
        ASSERT_TRUE(derived.KeyFromPassphrase(passphrase, ParseHex(c.salt), c.rounds, 0));
        ASSERT_TRUE(direct.SetKey(key, iv));
        const CKeyingMaterial plain(32, 0x5a);
        std::vector<unsigned char> a, b;
        ASSERT_TRUE(derived.Encrypt(plain, a));
        ASSERT_TRUE(direct.Encrypt(plain, b));
        // The key and IV are compared through their effect: equal ciphertexts for the same
        // plaintext mean both crypters hold the same pair.
        EXPECT_EQ(a, b);
    }
    // No output or no rounds: nothing derived.
    CKeyingMaterial key(32), iv(16);
    const SecureString pass{"x"};
    EXPECT_EQ(wallet::Crypter::DeriveKeyAndIv(ParseHex("0102030405060708"), pass, 0, key.data(), iv.data()), 0);
    EXPECT_EQ(wallet::Crypter::DeriveKeyAndIv(ParseHex("0102030405060708"), pass, 1, nullptr, iv.data()), 0);
    EXPECT_EQ(wallet::Crypter::DeriveKeyAndIv(ParseHex("0102030405060708"), pass, 1, key.data(), nullptr), 0);
    // Two of the three refused calls above were given this buffer, and it must still hold its 32
    // initial zero bytes, printed as 64 hex digits. A refusal may not leave a partly derived key
    // behind.
    EXPECT_EQ(Hex(key), std::string(64, '0'));
}

TEST(WalletCrypterTest, KeyingFromPassphraseRefusals)
{
    using wallet_crypter_tests::KeyFixture;
    const SecureString pass{"correct horse"};
    struct Case {
        const char* name;
        std::string salt;
        unsigned int rounds;
        unsigned int method;
    };
    // The salt must be exactly 8 bytes, so 7 and 9 probe both sides of the limit. Method stays 0
    // throughout, because an unknown method behaves differently on a keyed crypter and is tested
    // apart below.
    const std::vector<Case> cases{
        {"rounds 0", "0102030405060708", 0, 0},
        {"7-byte salt", "01020304050607", 1, 0},
        {"9-byte salt", "010203040506070809", 1, 0},
        {"empty salt", "", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wallet::Crypter fresh;
        EXPECT_FALSE(fresh.KeyFromPassphrase(pass, ParseHex(c.salt), c.rounds, c.method));
        EXPECT_FALSE(fresh.IsKeySet());
        // A keyed crypter keeps its key: these refusals wipe nothing.
        wallet::Crypter keyed, reference;
        KeyFixture(keyed);
        // A second crypter with the same key gives the expected ciphertext. Comparing with it
        // after the refusal shows that key and IV are both unchanged, which IsKeySet alone could
        // not show.
        KeyFixture(reference);
        EXPECT_FALSE(keyed.KeyFromPassphrase(pass, ParseHex(c.salt), c.rounds, c.method));
        std::vector<unsigned char> a, b;
        ASSERT_TRUE(keyed.Encrypt(CKeyingMaterial(16, 1), a));
        ASSERT_TRUE(reference.Encrypt(CKeyingMaterial(16, 1), b));
        EXPECT_EQ(a, b);
    }

    // An unknown method fails and wipes: the crypter then encrypts with an all-zero key and IV.
    wallet::Crypter keyed, zero;
    KeyFixture(keyed);
    EXPECT_FALSE(keyed.KeyFromPassphrase(pass, ParseHex("0102030405060708"), 1, 1));
    ASSERT_TRUE(zero.SetKey(CKeyingMaterial(32, 0), std::vector<unsigned char>(16, 0)));
    std::vector<unsigned char> a, b;
    ASSERT_TRUE(keyed.Encrypt(CKeyingMaterial(16, 1), a));
    ASSERT_TRUE(zero.Encrypt(CKeyingMaterial(16, 1), b));
    EXPECT_EQ(a, b);
    wallet::Crypter fresh;
    EXPECT_FALSE(fresh.KeyFromPassphrase(pass, ParseHex("0102030405060708"), 1, 1));
    EXPECT_FALSE(fresh.IsKeySet());
    // A round count beyond what derivation takes is refused rather than derived with fewer rounds.
    EXPECT_FALSE(fresh.KeyFromPassphrase(pass, ParseHex("0102030405060708"), 0x80000000U, 0));
    // 0x80000000 is 2147483648, one above the largest 32-bit signed int, 2147483647. Turned into
    // an int it would be negative, and the direct call with -1 below shows that a negative count
    // derives nothing, just as 0 does.
    EXPECT_FALSE(fresh.IsKeySet());
    CKeyingMaterial key(32), iv(16);
    EXPECT_EQ(wallet::Crypter::DeriveKeyAndIv(ParseHex("0102030405060708"), pass, -1, key.data(), iv.data()), 0);
}

TEST(WalletCrypterTest, EncryptAndDecrypt)
{
    using namespace wallet_crypter_tests;
    struct Case {
        std::string plain;
        std::string cipher; //!< empty: the empty plaintext, which gives no ciphertext
    };
    // PKCS#7 padding adds 1 to 16 bytes, so 16 bytes of plaintext encrypt to 32, 32 to 48 and 31
    // to 32. The first two show the extra block for whole-block input, the last the smallest
    // padding of one byte.
    const std::vector<Case> cases{
        {"", ""},
        {"6bc1bee22e409f96e93d7e117393172a", "f58c4c04d6e5f1ba779eabfb5f7bfbd6485a5c81519cf378fa36d42b8547edc0"},
        {"ae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef",
         "458652802e9384d558b73283391a5911158dfdb3cec60505c79da405a1b6f0e7935099d75168d1359d1b9ae792a7ed06"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e", "e568f68194cf76d6174d4cc04310a854fb40ef71b6dbe04a86ef14248fe29ed7"},
    };
    // One crypter serves each row. The answers all start from the same IV, so they match only if
    // Encrypt does not carry chaining state from one call to the next.
    wallet::Crypter crypter;
    KeyFixture(crypter);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain.size() / 2);
        // The output starts with stale bytes to show that Encrypt replaces the contents and does
        // not append. For the empty plaintext it must also clear them, since the expected hex is
        // then empty.
        std::vector<unsigned char> cipher{1, 2, 3};
        ASSERT_TRUE(crypter.Encrypt(Material(c.plain), cipher));
        EXPECT_EQ(HexStr(cipher), c.cipher);
        // There is nothing to round-trip here: Decrypt refuses an empty ciphertext, as the failure
        // table below checks.
        if (c.cipher.empty()) continue;
        CKeyingMaterial plain;
        ASSERT_TRUE(crypter.Decrypt(cipher, plain));
        EXPECT_EQ(Hex(plain), c.plain);
    }

    struct Failure {
        const char* name;
        std::string cipher;
    };
    // The third entry is the first known answer cut from 32 bytes to 31. The fourth changes that
    // answer's last byte from c0 to c1, which scrambles the whole last block on decryption and
    // with it the padding.
    const std::vector<Failure> failures{
        {"empty ciphertext", ""},
        {"one block of pure padding (the empty plaintext)", "7e9248e5d829ca7593f0c549db2f5b8c"},
        {"not a whole block", "f58c4c04d6e5f1ba779eabfb5f7bfbd6485a5c81519cf378fa36d42b8547ed"},
        {"wrong padding", "f58c4c04d6e5f1ba779eabfb5f7bfbd6485a5c81519cf378fa36d42b8547edc1"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        CKeyingMaterial plain;
        EXPECT_FALSE(crypter.Decrypt(ParseHex(f.cipher), plain));
    }
}

TEST(WalletCrypterTest, UnkeyedAndBadKeys)
{
    using namespace wallet_crypter_tests;
    wallet::Crypter unkeyed;
    std::vector<unsigned char> cipher{7, 7};
    EXPECT_FALSE(unkeyed.Encrypt(CKeyingMaterial(32, 1), cipher));
    CKeyingMaterial plain{9, 9, 9};
    // This is the known answer that a keyed crypter decrypts, so the missing key is what makes the
    // call fail. The marker bytes in plain must survive it.
    EXPECT_FALSE(unkeyed.Decrypt(ParseHex("f58c4c04d6e5f1ba779eabfb5f7bfbd6485a5c81519cf378fa36d42b8547edc0"), plain));
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas would split the list into several macro arguments.
    EXPECT_EQ(plain, (CKeyingMaterial{9, 9, 9}));

    struct Case {
        size_t key_size;
        size_t iv_size;
        bool ok;
    };
    // Each wrong size is one byte off while the other size is right, so neither check can hide
    // behind the other. Both absent is refused too, and a refused SetKey must leave IsKeySet
    // false.
    for (const Case& c : std::vector<Case>{{31, 16, false}, {33, 16, false}, {32, 15, false}, {32, 17, false}, {0, 0, false}, {32, 16, true}}) {
        SCOPED_TRACE(std::to_string(c.key_size) + "/" + std::to_string(c.iv_size));
        wallet::Crypter crypter;
        EXPECT_EQ(crypter.SetKey(CKeyingMaterial(c.key_size, 3), std::vector<unsigned char>(c.iv_size, 4)), c.ok);
        EXPECT_EQ(crypter.IsKeySet(), c.ok);
    }
}

TEST_F(WalletCrypterKeysTest, MasterKeyAndPrivateKeys)
{
    using namespace wallet_crypter_tests;
    const CKeyingMaterial master{Material("1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100")};
    const CKeyingMaterial other_master{Material("2f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100")};

    // Under the master key the IV is the first 16 bytes of the IV source.
    const uint256 iv_source{Hash(std::string{"iv source"})};
    std::vector<unsigned char> via_master, via_crypter;
    ASSERT_TRUE(wallet::EncryptWithMasterKey(master, CKeyingMaterial(32, 0x11), iv_source, via_master));
    wallet::Crypter crypter;
    // The IV source is a 32-byte hash of which a crypter can take only 16 bytes, hence the
    // explicit length. The 32-byte secret grows to 48 through a full block of padding.
    ASSERT_TRUE(crypter.SetKey(master, std::span<const unsigned char>{iv_source.data(), 16}));
    ASSERT_TRUE(crypter.Encrypt(CKeyingMaterial(32, 0x11), via_crypter));
    EXPECT_EQ(via_master, via_crypter);
    EXPECT_EQ(via_master.size(), 48U);
    CKeyingMaterial back;
    ASSERT_TRUE(wallet::DecryptWithMasterKey(master, via_master, iv_source, back));
    EXPECT_EQ(back, CKeyingMaterial(32, 0x11));
    EXPECT_FALSE(wallet::EncryptWithMasterKey(CKeyingMaterial(31, 1), CKeyingMaterial(32, 0x11), iv_source, via_master));
    // Decrypts from via_crypter because via_master was the output argument of the refused call
    // just above. The bytes are a valid ciphertext, so the 33-byte master key is the reason for
    // failure.
    EXPECT_FALSE(wallet::DecryptWithMasterKey(CKeyingMaterial(33, 1), via_crypter, iv_source, back));

    // The same secret gives a 33-byte or a 65-byte public key. Its hash feeds the IV, so the two
    // forms also encrypt differently.
    for (const bool compressed : {true, false}) {
        SCOPED_TRACE(compressed);
        CKey key, other;
        key.SetSecret(ParseHex("0c286a0e33cc963f0f756b34407511ffb0218e930fb39d63403e69533909a611"), compressed);
        other.SetSecret(ParseHex("1c2910bdf1f1815788c9af7c817290ff844c3244bbd6c0414611867a952e9b3e"), compressed);
        ASSERT_TRUE(key.IsValid());
        const CPubKey pubkey{key.GetPubKey()};
        const CKeyingMaterial secret{key.begin(), key.end()};
        std::vector<unsigned char> crypted;
        // DecryptPrivateKey rebuilds this IV from the public key it is given. A wrong IV garbles
        // only the first 16 bytes of a CBC plaintext and leaves the padding intact, so with
        // another public key below it is the comparison with that key that refuses the secret.
        ASSERT_TRUE(wallet::EncryptWithMasterKey(master, secret, Hash(std::span{pubkey.data(), pubkey.size()}), crypted));
        EXPECT_EQ(crypted.size(), 48U);

        CKey got;
        ASSERT_TRUE(wallet::DecryptPrivateKey(master, crypted, pubkey, got));
        EXPECT_EQ(got, key);
        // The ciphertext holds only the 32 secret bytes, so the compressed flag of the result has
        // to come from the public key.
        EXPECT_EQ(got.IsCompressed(), compressed);
        // A wrong master key fails at the padding or the public-key check.
        CKey wrong;
        EXPECT_FALSE(wallet::DecryptPrivateKey(other_master, crypted, pubkey, wrong));
        // The right master key with another public key: another IV, so another secret.
        EXPECT_FALSE(wallet::DecryptPrivateKey(master, crypted, other.GetPubKey(), wrong));
        // A secret that is not 32 bytes is refused.
        std::vector<unsigned char> short_secret;
        // A 31-byte secret pads to 32 bytes and decrypts without error under this key and IV,
        // which leaves its length as the thing to refuse.
        ASSERT_TRUE(wallet::EncryptWithMasterKey(master, CKeyingMaterial(secret.begin(), secret.end() - 1),
                                                 Hash(std::span{pubkey.data(), pubkey.size()}), short_secret));
        EXPECT_FALSE(wallet::DecryptPrivateKey(master, short_secret, pubkey, wrong));
    }
}

TEST(WalletCrypterTest, MasterKeyRecordLayout)
{
    wallet::CMasterKey fresh;
    EXPECT_EQ(fresh.nDerivationMethod, 0U);
    EXPECT_EQ(fresh.nDeriveIterations, 25000U);
    wallet::CMasterKey mk;
    mk.vchCryptedKey = std::vector<unsigned char>(48, 0xaa);
    mk.vchSalt = ParseHex("0102030405060708");
    mk.nDerivationMethod = 0;
    // Four different bytes make the byte order visible: 0x01020304 is stored little-endian as 04
    // 03 02 01.
    mk.nDeriveIterations = 0x01020304;
    DataStream s;
    s << mk;
    // Vectors carry a length prefix: 0x30 is 48, followed by 96 hex digits for the 48 bytes of
    // 0xaa, and 08 precedes the salt. Method and iteration count take four bytes each, and the
    // final 00 is the empty vector of other parameters. Stored wallets depend on this order and
    // these widths.
    const std::string expected{"30" + std::string(96, 'a') + "08" + "0102030405060708" + "00000000" + "04030201" + "00"};
    EXPECT_EQ(HexStr(s), expected);
    wallet::CMasterKey read;
    s >> read;
    EXPECT_EQ(read.vchCryptedKey, mk.vchCryptedKey);
    EXPECT_EQ(read.vchSalt, mk.vchSalt);
    EXPECT_EQ(read.nDeriveIterations, mk.nDeriveIterations);
    EXPECT_TRUE(read.vchOtherDerivationParameters.empty());
}
