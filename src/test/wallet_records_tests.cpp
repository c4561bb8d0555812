// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Record layouts as fixed bytes. Checksum answers were made once with Python's hashlib.

#include <wallet/walletdb.h>

#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <primitives/block.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>
#include <util/strencodings.h>
#include <test/util/chainselect.h>
#include <util/chaintype.h>
#include <wallet/crypter.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace wallet_records_tests {

// The fold streams the arguments from left to right with nothing between them, so the result is
// the stored bytes in order. It is hex, two characters per byte, which is why sizes are doubled in
// the comparisons.
template <typename... Args>
std::string Encode(const Args&... args)
{
    DataStream s;
    (s << ... << args);
    return HexStr(s);
}

DataStream FromHex(const std::string& hex)
{
    return DataStream{ParseHex(hex)};
}

std::vector<unsigned char> Bytes(size_t n, unsigned char b)
{
    return std::vector<unsigned char>(n, b);
}

// A first byte of 4 gives 65 bytes in all, any other value 33. KeyOf(2, 0x11) is 02 followed by 32
// bytes of 11; the bytes are made up for their layout, not derived from a private key.
CPubKey KeyOf(unsigned char first, unsigned char fill)
{
    std::vector<unsigned char> bytes{first};
    const std::vector<unsigned char> rest(first == 4 ? 64 : 32, fill);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return CPubKey{bytes};
}

} // namespace wallet_records_tests

TEST(WalletRecordsTest, KeysStartWithTheirTypeString)
{
    using namespace wallet_records_tests;
    uint256 txid;
    // Each byte has its own value, so reversed or shifted bytes would show up in the comparison.
    for (size_t i = 0; i < 32; ++i) txid.data()[i] = static_cast<unsigned char>(i);
    const std::string tx_key{Encode(wallet::DBKeys::TX, txid)};
    // One length byte, the two letters of "tx" and 32 bytes of hash make 35.
    EXPECT_EQ(tx_key.size(), 35U * 2);
    EXPECT_EQ(tx_key, "027478" + HexStr(std::span{txid.data(), txid.size()}));

    // "key" and "keymeta" records of one public key share no encoded prefix.
    const CPubKey pubkey{KeyOf(2, 0x11)};
    // The length byte comes first, 03 here and 07 for "keymeta". That keeps a prefix scan for
    // "key" from matching "keymeta" records, although the bare words share their first three
    // letters.
    const std::string key_prefix{Encode(wallet::DBKeys::KEY)};
    EXPECT_EQ(key_prefix, "036b6579");
    EXPECT_EQ(Encode(wallet::DBKeys::KEYMETA), "076b65796d657461");
    const std::string meta_key{Encode(wallet::DBKeys::KEYMETA, Using<wallet::PubKeyFormatter>(pubkey))};
    EXPECT_NE(meta_key.substr(0, key_prefix.size()), key_prefix);
    // 21 is the key's length of 33 in hex, followed by the key bytes.
    EXPECT_EQ(Encode(wallet::DBKeys::KEY, Using<wallet::PubKeyFormatter>(pubkey)), key_prefix + "21" + "02" + std::string(64, '1'));

    // The legacy set is exactly the ten legacy kinds.
    EXPECT_EQ(wallet::DBKeys::LEGACY_TYPES,
              (std::set<std::string>{"ckey", "cscript", "defaultkey", "hdchain", "keymeta", "key", "wkey", "pool", "watchmeta", "watchs"}));
    // A type string followed by an address is a prefix of that address's records only.
    EXPECT_EQ(Encode(wallet::DBKeys::NAME, std::string{"addr"}), "046e616d650461646472");
}

// A field with an impossible key is consumed in full and gives an invalid key without an
// exception, so the data behind it can still be read. Only missing bytes throw.
TEST(WalletRecordsTest, PublicKeyFields)
{
    using namespace wallet_records_tests;
    struct Case {
        const char* name;
        std::string field; //!< the field, then one trailing byte "ee"
        bool valid;
        std::string key;   //!< the key's bytes when valid
    };
    const std::string compressed{"02" + std::string(64, '1')};
    const std::string uncompressed{"04" + std::string(128, '2')};
    // Length and first byte have to agree: 33 bytes go with 02 here and 65 with 04. The mixed rows
    // have a supported length but the wrong first byte, and the 70-byte row has a length no key
    // has.
    const std::vector<Case> cases{
        {"compressed", "21" + compressed, true, compressed},
        {"uncompressed", "41" + uncompressed, true, uncompressed},
        {"length 33 starting with 4", "21" + std::string("04") + std::string(64, '1'), false, ""},
        {"length 65 starting with 2", "41" + std::string("02") + std::string(128, '2'), false, ""},
        {"length 70 is skipped whole", "46" + std::string(140, '3'), false, ""},
        {"length 0", "00", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The marker byte is appended here, behind the field, and isn't part of what is encoded
        // again below.
        DataStream s{FromHex(c.field + "ee")};
        CPubKey key;
        s >> Using<wallet::PubKeyFormatter>(key);
        EXPECT_EQ(key.IsValid(), c.valid);
        if (c.valid) {
            EXPECT_EQ(HexStr(std::span{key.data(), key.size()}), c.key);
            EXPECT_EQ(Encode(Using<wallet::PubKeyFormatter>(key)), c.field);
        }
        uint8_t trailer{0};
        s >> trailer;
        // Reading the marker proves that exactly the field was consumed. For length 70 that is 71
        // bytes; stopping early would give 33 instead.
        EXPECT_EQ(trailer, 0xee);
    }
    // Too few bytes: the stream's end-of-data error.
    DataStream short_field{FromHex("21" + compressed.substr(0, 40))};
    CPubKey key;
    EXPECT_THROW(short_field >> Using<wallet::PubKeyFormatter>(key), std::ios_base::failure);
    // Skipping an unusable key must notice missing data as well: 70 bytes are announced and 20 are
    // there.
    DataStream short_skip{FromHex("46" + std::string(40, '3'))};
    EXPECT_THROW(short_skip >> Using<wallet::PubKeyFormatter>(key), std::ios_base::failure);
}

TEST(WalletRecordsTest, Checksums)
{
    using namespace wallet_records_tests;
    const CPubKey pubkey{KeyOf(2, 0x11)};
    // Eight bytes of header and 32 of filler make 40, the 28 in hex that starts the encoded value
    // below. Changing any of these bytes means computing the expected checksum again.
    std::vector<unsigned char> privkey{ParseHex("3081d30201010420")};
    const std::vector<unsigned char> rest(32, 0x22);
    privkey.insert(privkey.end(), rest.begin(), rest.end());
    const uint256 sum{wallet::KeyRecordChecksum(pubkey, privkey)};
    // Encode shows the hash in stored byte order, not in the reversed order used when a uint256 is
    // printed.
    EXPECT_EQ(Encode(sum), "24d15629f1e4cbe9737bb67dc298ea66b659fb320a398ca37bb25c5de8c58bb1");
    // The "key" value: the private key as a byte vector, then the checksum.
    EXPECT_EQ(Encode(privkey, sum), "28" + HexStr(privkey) + Encode(sum));
    EXPECT_EQ(Encode(wallet::CryptedKeyChecksum(Bytes(48, 0x33))), "86f592b3b62835cf35446f5ac8bad85da180d19298cd16590c4a33deba5151a0");
}

TEST(WalletRecordsTest, ValueLayouts)
{
    using namespace wallet_records_tests;
    // An empty block locator.
    EXPECT_EQ(Encode(CBlockLocator{}), "8011010000");

    // Key metadata by version.
    struct MetaCase {
        int32_t version;
        size_t size;
    };
    // The sizes add up field by field. Every version has 4 bytes of version and 8 of time.
    // Versions 5 and 9 add one legacy byte. Version 10 drops it for the path text, 1 + 7, and a
    // 20-byte seed id, 40 in all. Version 12 adds the 4-byte fingerprint, a path count, two 4-byte
    // steps and a flag, which makes 54.
    for (const MetaCase& c : std::vector<MetaCase>{{1, 12}, {5, 13}, {9, 13}, {10, 12 + 1 + 7 + 20}, {12, 12 + 1 + 7 + 20 + 4 + 1 + 8 + 1}}) {
        SCOPED_TRACE(c.version);
        wallet::CKeyMetadata meta{1700000000};
        // All fields are filled whatever the version, so a field that this version doesn't store
        // has to come back with its default value.
        meta.nVersion = c.version;
        meta.hdKeypath = "m/0'/1'";
        meta.hd_seed_id = CKeyID{uint160{std::vector<unsigned char>(20, 0x44)}};
        meta.legacy_byte = 0x7f;
        meta.key_origin.fingerprint[0] = 0xde;
        meta.key_origin.fingerprint[3] = 0xef;
        meta.key_origin.path = {0x80000000U, 1};
        meta.has_key_origin = true;
        DataStream s;
        s << meta;
        EXPECT_EQ(s.size(), c.size);
        // 24 hex characters are the 12 bytes of version and time that all versions begin with.
        EXPECT_EQ(HexStr(s).substr(0, 24), Encode(c.version, int64_t{1700000000}));
        wallet::CKeyMetadata read;
        s >> read;
        // The reader takes exactly the bytes that were written, so both sides agree on the layout
        // of each version.
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(read.nVersion, c.version);
        EXPECT_EQ(read.nCreateTime, 1700000000);
        EXPECT_EQ(read.hdKeypath, c.version >= 10 ? "m/0'/1'" : "");
        EXPECT_EQ(read.hd_seed_id == meta.hd_seed_id, c.version >= 10);
        // The byte exists only from version 2 up to 9. Version 1 is too old for it, and from 10 on
        // other fields take its place.
        EXPECT_EQ(read.legacy_byte, (c.version >= 2 && c.version < 10) ? 0x7f : 0);
        EXPECT_EQ(read.has_key_origin, c.version >= 12);
        if (c.version >= 12) {
            EXPECT_EQ(read.key_origin, meta.key_origin);
            EXPECT_EQ(HexStr(s).size(), 0U);
        }
    }
    // New metadata gets the newest layout tested here, the one with a key origin.
    EXPECT_EQ(wallet::CKeyMetadata{}.nVersion, 12);

    // Keypool entries: both flags, and values that end before either.
    wallet::CKeyPool pool;
    pool.nTime = 5;
    pool.vchPubKey = KeyOf(2, 0x11);
    pool.fInternal = true;
    pool.m_pre_split = true;
    const std::string head{Encode(int32_t{259900}, int64_t{5}) + "21" + "02" + std::string(64, '1')};
    // Each flag is one byte, fInternal first.
    EXPECT_EQ(Encode(pool), head + "0101");
    struct PoolCase {
        std::string tail;
        bool internal;
        bool pre_split;
    };
    // The tails cover a value that ends before both flags, one that ends between them, and
    // complete ones. In "0002" the second byte is 2, so any nonzero byte counts as true.
    for (const PoolCase& c : std::vector<PoolCase>{{"", false, false}, {"01", true, false}, {"0002", false, true}, {"0000", false, false}}) {
        SCOPED_TRACE(c.tail);
        DataStream s{FromHex(head + c.tail)};
        wallet::CKeyPool read;
        // Both start as true, so a false result for a missing flag has to come from the reader and
        // not from the default.
        read.fInternal = read.m_pre_split = true;
        s >> read;
        EXPECT_EQ(read.nTime, 5);
        EXPECT_EQ(read.vchPubKey, pool.vchPubKey);
        EXPECT_EQ(read.fInternal, c.internal);
        EXPECT_EQ(read.m_pre_split, c.pre_split);
    }

    // HD chains: 28 bytes at version 1, the internal counter from version 2 on.
    wallet::CHDChain chain;
    chain.nVersion = 1;
    chain.nExternalChainCounter = 3;
    // Set although version 1 doesn't store it: the expected bytes below have no place for the 9.
    chain.nInternalChainCounter = 9;
    chain.seed_id = CKeyID{uint160{std::vector<unsigned char>(20, 0x55)}};
    // Four bytes of version, four of counter and twenty of seed id. A byte 0x55 is two fives in
    // hex, hence forty of them.
    const std::string v1{Encode(int32_t{1}, uint32_t{3}) + std::string(40, '5')};
    EXPECT_EQ(Encode(chain), v1);
    EXPECT_EQ(v1.size(), 28U * 2);
    wallet::CHDChain read;
    FromHex(v1) >> read;
    EXPECT_EQ(read.nExternalChainCounter, 3U);
    // The version 1 record holds no internal counter, so it reads as 0.
    EXPECT_EQ(read.nInternalChainCounter, 0U);
    chain.nVersion = 2;
    // The second counter is added at the end, behind the seed id, so the order of the older fields
    // stays the same.
    const std::string v2{Encode(int32_t{2}, uint32_t{3}) + std::string(40, '5') + Encode(uint32_t{9})};
    EXPECT_EQ(Encode(chain), v2);
    FromHex(v2) >> read;
    EXPECT_EQ(read.nInternalChainCounter, 9U);
    EXPECT_EQ(read.seed_id, chain.seed_id);

    // An ML-DSA cache value: a byte vector of the key hash and the kind byte.
    uint256 key_hash;
    key_hash.data()[0] = 0xab;
    // Copies the hash in memory order, so its first byte ab also comes first in the value.
    std::vector<unsigned char> entry(key_hash.begin(), key_hash.end());
    entry.push_back(wallet::MLDSA_CACHE_KIND_87);
    ASSERT_EQ(entry.size(), wallet::MLDSA_CACHE_ENTRY_SIZE);
    // 21 in hex is 33, the 32 hash bytes plus the kind byte at the end.
    EXPECT_EQ(Encode(entry), "21ab" + std::string(62, '0') + "02");
}

TEST(WalletRecordsTest, WalletDescriptorValue)
{
    using namespace wallet_records_tests;
    SigningContextGuard signing;
    // Extended keys are encoded with a prefix that depends on the selected chain, so the chain is
    // chosen before any descriptor with such a key is written or read.
    SelectedChain chain{ChainType::MAIN};

    // Text with checksum, creation time (u64), next index, range start, range end: in that order.
    const std::string text{"raw(deadbeef)#89f8spxm"};
    // 16 in hex is the text's length of 22. The time 1700000000 is 0x6553f100, stored low byte
    // first in eight bytes, and then come three four-byte numbers: 7, 2 and 9.
    const std::string fixture{"16" + HexStr(text) + "00f1536500000000" + "07000000" + "02000000" + "09000000"};
    wallet::WalletDescriptor read;
    FromHex(fixture) >> read;
    // Fatal, because the next lines dereference the descriptor.
    ASSERT_TRUE(read.descriptor);
    EXPECT_EQ(read.descriptor->ToString(), text);
    // The id has no bytes of its own in the fixture; reading works it out from the descriptor.
    EXPECT_EQ(read.id, DescriptorIdHash(*read.descriptor));
    EXPECT_EQ(read.creation_time, 1700000000);
    EXPECT_EQ(read.next_index, 7);
    EXPECT_EQ(read.range_start, 2);
    EXPECT_EQ(read.range_end, 9);
    EXPECT_EQ(Encode(read), fixture);

    // A descriptor the wallet made itself writes its public text with a checksum and reads back whole.
    const std::vector<unsigned char> seed(32, 0x17);
    CExtKey root;
    // A fixed seed makes the keys the same on every run.
    root.FromSeed(std::as_bytes(std::span{seed}));
    wallet::WalletDescriptor made{wallet::GenerateWalletDescriptor(root.ToExtPubKey(), OutputType::BECH32, /*internal=*/true)};
    made.creation_time = -1; // stored as its unsigned bits and read back the same
    made.range_end = 5;
    made.next_index = 3;
    DataStream s;
    s << made;
    wallet::WalletDescriptor again;
    s >> again;
    // Nothing may be left over after the range end, the last field.
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(again.descriptor->ToString(), made.descriptor->ToString());
    EXPECT_EQ(DescriptorChecksumOf(again.descriptor->ToString()).size(), 8U);
    EXPECT_EQ(again.id, made.id);
    EXPECT_EQ(again.creation_time, -1);
    // range_start was never set above, so it keeps the 0 it was made with.
    EXPECT_EQ(std::make_tuple(again.next_index, again.range_start, again.range_end), std::make_tuple(3, 0, 5));

    // Values that do not give exactly one descriptor fail like any malformed value.
    const std::string xpub{EncodeExtendedPubKey(root.ToExtPubKey())};
    struct Case {
        const char* name;
        std::string text;
        // Only the beginning is compared, since standard libraries may add their own words to
        // what() of this exception and the details behind the prefix vary.
        std::string error; //!< the start of the failure's text
    };
    // The second row differs from the valid text only in its last character. The multipath row
    // gets a correct checksum, so it passes that check and is refused for standing for more than
    // one descriptor.
    const std::vector<Case> cases{
        {"no checksum", "raw(deadbeef)", "Invalid descriptor: "},
        {"wrong checksum", "raw(deadbeef)#89f8spxq", "Invalid descriptor: "},
        {"not a descriptor", "nonsense#00000000", "Invalid descriptor: "},
        {"multipath", AppendDescriptorChecksum("wpkh(" + xpub + "/<0;1>/*)"), "Can't load a multipath descriptor from databases"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataStream value;
        // The numbers are all present, so a failure must come from the text and not from running
        // out of data.
        value << c.text << uint64_t{1} << int32_t{0} << int32_t{0} << int32_t{0};
        wallet::WalletDescriptor bad;
        try {
            value >> bad;
            // Reached only when the bad value was accepted. Without it such a row would pass
            // unnoticed.
            ADD_FAILURE() << "read";
        } catch (const std::ios_base::failure& e) {
            EXPECT_EQ(std::string{e.what()}.substr(0, c.error.size()), c.error);
        }
    }
    // A value that ends before the range end.
    DataStream short_value{FromHex(fixture.substr(0, fixture.size() - 2))};
    wallet::WalletDescriptor truncated;
    EXPECT_THROW(short_value >> truncated, std::ios_base::failure);
}
