/*
 * Tests AES from the inside out: the S-box and the single round steps on the sliced state, then
 * the block functions for the three key sizes, then AES-256 in CBC mode with and without padding.
 * Expected values come from published examples, from outputs of an independent implementation and
 * from a slow S-box computed here by field arithmetic. Forward results are mostly fed back through
 * the inverse, so both directions are covered. The SP 800-38A strings are shared by several tests,
 * and the last test reads its vectors from a data file.
 */
#include <crypto/aes.h>
#include <test/util/cipher_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <span>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using cipher_test::HexU;
using cipher_test::ToHex;

namespace {

/** A plain byte-oriented reference S-box: the inverse by exponentiation, then the FIPS 197 affine map. */
uint8_t RefMul(uint8_t a, uint8_t b)
{
    // Shift-and-add multiplication in GF(2^8): r collects a times each set bit of b, with XOR as
    // addition. For 0x57 times 0x13 the set bits pick 0x57, 0xae and 0x07, which gives 0xfe.
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        // Doubles a. When the top bit is shifted out, XOR with 0x1b reduces by the AES polynomial,
        // so 0x80 becomes 0x1b; the cast drops the ninth bit.
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
        b >>= 1;
    }
    return r;
}

uint8_t RefSbox(uint8_t x)
{
    uint8_t inv = 1;
    // Every nonzero x satisfies x^255 = 1, so x^254 is its inverse. For 0x53 this yields 0xca.
    for (int i = 0; i < 254; ++i) inv = RefMul(inv, x);
    // Zero has no inverse; AES defines it as 0 here, which leaves just the constant 0x63 as its
    // S-box value.
    if (x == 0) inv = 0;
    uint8_t out = 0x63;
    for (int i = 0; i < 8; ++i) {
        // Output bit i is the XOR of five bits of the inverse, with indexes wrapping at 8, and the
        // matching bit of 0x63. For inverse 0xca, bit 0 is 0^0^0^1^1 = 0, and the constant turns
        // it into 1, as in 0xed.
        const int bit = ((inv >> i) ^ (inv >> ((i + 4) % 8)) ^ (inv >> ((i + 5) % 8)) ^ (inv >> ((i + 6) % 8)) ^
                         (inv >> ((i + 7) % 8))) & 1;
        out ^= static_cast<uint8_t>(bit << i);
    }
    return out;
}

const char* SP800_38A_KEY = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char* SP800_38A_IV = "000102030405060708090a0b0c0d0e0f";
// Four blocks of plaintext, used in CBC mode and, under the same key, for the ECB check.
const char* SP800_38A_PLAIN = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                              "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* SP800_38A_CIPHER = "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                               "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

} // namespace

// Sixteen batches of sixteen consecutive values cover all 256 bytes, and each value also takes a
// different position within the block.
TEST(AES, SBoxCircuitMatchesTheStandardForAllBytes)
{
    // Two known values pin down the reference itself before it is used to judge the circuit.
    EXPECT_EQ(RefSbox(0x00), 0x63);
    EXPECT_EQ(RefSbox(0x53), 0xed);
    for (int base = 0; base < 256; base += 16) {
        unsigned char in[16], out[16], back[16];
        for (int i = 0; i < 16; ++i) in[i] = static_cast<unsigned char>(base + i);
        AESSlicedState s;
        AESLoadBytes(&s, in);
        AESSubBytes(&s, 0);
        AESSaveBytes(out, &s);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(out[i], RefSbox(in[i])) << base + i;
        // The state still holds the substituted bytes, so the inverse must bring back the input.
        // The second argument selects the direction: 0 forward, 1 inverse.
        AESSubBytes(&s, 1);
        AESSaveBytes(back, &s);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(back[i], in[i]) << base + i;
    }
}

TEST(AES, RoundStepsOnKnownStates)
{
    // FIPS 197 Appendix B, round 1 of the AES-128 example: after SubBytes, after ShiftRows and after
    // MixColumns.
    const auto start = HexU("193de3bea0f4e22b9ac68d2ae9f84808");
    const auto after_sub = HexU("d42711aee0bf98f1b8b45de51e415230");
    const auto after_shift = HexU("d4bf5d30e0b452aeb84111f11e2798e5");
    const auto after_mix = HexU("046681e5e0cb199a48f8d37a2806264c");
    AESSlicedState s;
    unsigned char out[16];
    AESLoadBytes(&s, start.data());
    AESSaveBytes(out, &s);
    // Loading and saving with no step between must return the same bytes; otherwise the later
    // comparisons would say nothing about the steps.
    EXPECT_EQ(ToHex(out), ToHex(start));
    AESSubBytes(&s, 0);
    AESSaveBytes(out, &s);
    EXPECT_EQ(ToHex(out), ToHex(after_sub));
    // Each step continues from the state the previous one left, so the order of calls matters.
    // Here byte 5 (0xbf) moves to position 1 and byte 10 (0x5d) to position 2.
    AESShiftRows(&s);
    AESSaveBytes(out, &s);
    EXPECT_EQ(ToHex(out), ToHex(after_shift));
    AESMixColumns(&s, 0);
    AESSaveBytes(out, &s);
    EXPECT_EQ(ToHex(out), ToHex(after_mix));
    // From here the steps are undone in reverse order, each checked against the state that
    // preceded its forward step.
    AESMixColumns(&s, 1);
    AESSaveBytes(out, &s);
    EXPECT_EQ(ToHex(out), ToHex(after_shift));
    AESInvShiftRows(&s);
    AESSaveBytes(out, &s);
    EXPECT_EQ(ToHex(out), ToHex(after_sub));
}

// FIPS 197 Appendix C.1 to C.3 through the three block-function families.
TEST(AES, Fips197Examples)
{
    const auto plain = HexU("00112233445566778899aabbccddeeff");
    unsigned char out[16], back[16];
    {
        AES128Context ctx;
        AES128Init(&ctx, HexU("000102030405060708090a0b0c0d0e0f").data());
        AES128EncryptBlocks(&ctx, 1, out, plain.data());
        EXPECT_EQ(ToHex(out), "69c4e0d86a7b0430d8cdb78070b4c55a");
        AES128DecryptBlocks(&ctx, 1, back, out);
        EXPECT_EQ(ToHex(back), ToHex(plain));
    }
    {
        AES192Context ctx;
        AES192Init(&ctx, HexU("000102030405060708090a0b0c0d0e0f1011121314151617").data());
        AES192EncryptBlocks(&ctx, 1, out, plain.data());
        EXPECT_EQ(ToHex(out), "dda97ca4864cdfe06eaf70a0ec0d7191");
        AES192DecryptBlocks(&ctx, 1, back, out);
        EXPECT_EQ(ToHex(back), ToHex(plain));
    }
    {
        const auto key = HexU("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
        AES256Context ctx;
        AES256Init(&ctx, key.data());
        AES256EncryptBlocks(&ctx, 1, out, plain.data());
        EXPECT_EQ(ToHex(out), "8ea2b7ca516745bfeafc49904b496089");
        AES256DecryptBlocks(&ctx, 1, back, out);
        EXPECT_EQ(ToHex(back), ToHex(plain));

        // The block objects must agree with the context functions for the same key.
        AES256BlockEncryptor enc{key.data()};
        AES256BlockDecryptor dec{key.data()};
        enc.Encrypt(out, plain.data());
        EXPECT_EQ(ToHex(out), "8ea2b7ca516745bfeafc49904b496089");
        dec.Decrypt(back, out);
        EXPECT_EQ(ToHex(back), ToHex(plain));
    }
    {
        // Round keys: FIPS 197 Appendix A.1 gives the last AES-128 round key of key 2b7e1516...
        AES128Context ctx;
        AES128Init(&ctx, HexU("2b7e151628aed2a6abf7158809cf4f3c").data());
        // Ten rounds use round keys 0 to 10, so index 10 is the last. It is kept in sliced form
        // and has to be saved back to bytes before comparing.
        AESSaveBytes(out, &ctx.rk[10]);
        EXPECT_EQ(ToHex(out), "d014f9a8c9ee2589e13f0cc8b6630ca6");
        // Multi-block calls treat each block on its own.
        AES256Context c256;
        AES256Init(&c256, HexU(SP800_38A_KEY).data());
        const auto four = HexU(SP800_38A_PLAIN);
        std::vector<unsigned char> ecb(64), one(16);
        AES256EncryptBlocks(&c256, 4, ecb.data(), four.data());
        for (int b = 0; b < 4; ++b) {
            // Block b starts at byte 16 * b, so b = 2 encrypts bytes 32 to 47 alone; the result
            // must equal the same slice of the four-block output.
            AES256EncryptBlocks(&c256, 1, one.data(), four.data() + 16 * b);
            EXPECT_EQ(ToHex(std::span{ecb}.subspan(16 * b, 16)), ToHex(one));
        }
        // SP 800-38A F.1.5 (ECB-AES256), block 1.
        EXPECT_EQ(ToHex(std::span{ecb}.first(16)), "f3eed1bdb5d2a03c064b5a7e3db181f8");
    }
}

// SP 800-38A F.2.5 and F.2.6 (CBC-AES256), without padding.
TEST(AES, CbcSp800_38A)
{
    const auto key = HexU(SP800_38A_KEY);
    const auto iv = HexU(SP800_38A_IV);
    const auto plain = HexU(SP800_38A_PLAIN);
    // The last argument turns padding off, so the output is exactly as long as the input.
    AES256CBCEncryptor enc{key.data(), iv.data(), false};
    AES256CBCDecryptor dec{key.data(), iv.data(), false};
    std::vector<unsigned char> out(64), back(64);
    EXPECT_EQ(enc.Encrypt(plain.data(), 64, out.data()), 64);
    EXPECT_EQ(ToHex(out), SP800_38A_CIPHER);
    // The IV is not advanced between calls.
    std::fill(out.begin(), out.end(), 0);
    // The same object must repeat its output from the original IV. If it chained on from the last
    // ciphertext block, this second result would differ.
    EXPECT_EQ(enc.Encrypt(plain.data(), 64, out.data()), 64);
    EXPECT_EQ(ToHex(out), SP800_38A_CIPHER);
    EXPECT_EQ(dec.Decrypt(out.data(), 64, back.data()), 64);
    EXPECT_EQ(ToHex(back), SP800_38A_PLAIN);
    // Without padding only whole, nonempty blocks are accepted; 15, 0 and 17 bytes are refused
    // with a return value of 0.
    EXPECT_EQ(enc.Encrypt(plain.data(), 15, out.data()), 0);
    EXPECT_EQ(enc.Encrypt(plain.data(), 0, out.data()), 0);
    EXPECT_EQ(dec.Decrypt(out.data(), 17, back.data()), 0);
}

// CBC with PKCS#7 padding against an independent implementation's outputs (random key, IV and message).
TEST(AES, CbcPaddedKnownAnswers)
{
    // The shorter plaintexts sit around the block edges: 15 bytes encrypt to 16, while 16 and 17
    // bytes both encrypt to 32.
    const struct { const char* key; const char* iv; const char* plain; const char* cipher; } cases[] = {
        {"390c8c7d7247342cd8100f2f6f770d65d670e58e0351d8ae8e4f6eac342fc231", "b7b08716eb3fc12896b9622317749428", "77", "afa70366d407cbf9f9540b1683e46d2c"},
        {"33c28ee8ba53bdb56b8824577d53ecc28a70a61c7510a1cd89216ca16cffcaea", "4987477e86dbccb97046fc2e18384e51", "d820c5c3ef80053a88ae3996de50e8", "355e03b3384b3bdb86ba07a34be0b647"},
        {"01865b3698654ebf5200a5fa0939b99d7a1d7b282bf8234041f35487d86c669f", "ccbfe0e73d7e7320ad0a757003241e75", "2210a924798ef86d43f27cf2d0613031", "447a0572515eadd495768c1854a12eb0138fd57bfe921e4d9ffc4ccd430f81d1"},
        {"dcb5d8d2ef1b321fcead377f6261e547d85d8eec7f26e23219072f7955d0f8f6", "6dcd1e54c201c787e892d8f94f61976f", "1d1fa01d19f4501d295f232278ce3d7e14", "1d616d65522853d97958148f7cf7dfa8bdcffe13de5916ec68c44751ed857b75"},
        {"29d6a18568a07a87ca4399eaa12504ea33256d8743b2237dbd9150e09a049935", "44873b364f8b906baf6887fa801a2fd8", "8d1601aa428652e2da0439264c12bd4bdc41159dba14b76b7f34b5d04f79535a", "6a9c62946882fef19112630d48e1e625c404c39ef789b376217dac31fce083c429d62ca5db0361064e8d008f895fc7b8"},
        {"d30c5baad27f885137c313f07166ebb39c74720c62cca88e238eb3cca90e3b85", "5b871337deb0a0df3bc5618216df0064", "badc23a9a03f999ed1a7ce974162d7c2599acf009b926bdca4eee2e26df2562b91ab2f789e73654b0c177df325e9d4", "f6eae178312b2476c37f6394e6122fc6d8a89e826b2a8fab40c71b27336b9e551e163e7ec68fd32a7987b672fa241719"},
        {"63c4fdcc7c4b0236d9705aed197f3ee944eda2e2dae451f3e6847e8df87a8ce1", "2792788baba329464d76c44e6d20d4d0", "a9eed41f69d7c70ac2f403b498c7d670f9708bdff80ec7accf54ef410dc90d2adb45ec5d1985c2a76ce8a7acc28ed78129f0091ab37223140f7e660a4e7a40f23a6fee83bc553a539f370d9fc0cb65267c349a3d15b1dbbd23ae06d7fa36ddb9eb4ede5a", "b315fcea2ba35a8bbb6a4e790ea1a7a014865732e99adb61065f4726cc5df4f39a2d9e2a1be1eae255359fdaf551fb7315e18d054f77cd32579d008c22e8dac6bdcaa9a640180d48d50d6a3c3c1abbb32cb582d8a39090c2bd517d171fae8c995bee852cef14017248d99cd102b34f8f"},
    };
    for (const auto& tc : cases) {
        const auto key = HexU(tc.key), iv = HexU(tc.iv), plain = HexU(tc.plain), cipher = HexU(tc.cipher);
        SCOPED_TRACE(plain.size());
        AES256CBCEncryptor enc{key.data(), iv.data(), true};
        AES256CBCDecryptor dec{key.data(), iv.data(), true};
        // Padding adds between 1 and 16 bytes, so 16 spare bytes are enough for any length.
        std::vector<unsigned char> out(plain.size() + 16);
        const int n = enc.Encrypt(plain.data(), static_cast<int>(plain.size()), out.data());
        // A wrong length must stop the test here, because n is used below to slice the buffer.
        ASSERT_EQ(n, static_cast<int>(cipher.size()));
        EXPECT_EQ(ToHex(std::span{out}.first(n)), tc.cipher);
        // Sized for the ciphertext, not the plaintext: the decryptor writes whole blocks, padding
        // included, and only its return value gives the message length.
        std::vector<unsigned char> back(cipher.size());
        ASSERT_EQ(dec.Decrypt(cipher.data(), static_cast<int>(cipher.size()), back.data()), static_cast<int>(plain.size()));
        EXPECT_EQ(ToHex(std::span{back}.first(plain.size())), tc.plain);
    }
}

TEST(AES, CbcPaddingEdgeCases)
{
    const auto key = HexU(SP800_38A_KEY);
    const auto iv = HexU(SP800_38A_IV);
    AES256CBCEncryptor enc{key.data(), iv.data(), true};
    AES256CBCDecryptor dec{key.data(), iv.data(), true};
    AES256CBCDecryptor raw{key.data(), iv.data(), false};
    std::vector<unsigned char> plain(64);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 7);

    // The padded size is (in / 16 + 1) * 16. An input that already fills its blocks gains a whole
    // block, so 16 becomes 32.
    const struct { int in; int out; } sizes[] = {{1, 16}, {15, 16}, {16, 32}, {17, 32}, {32, 48}};
    for (const auto& sz : sizes) {
        std::vector<unsigned char> ct(sz.in + 16), back(sz.out);
        ASSERT_EQ(enc.Encrypt(plain.data(), sz.in, ct.data()), sz.out) << sz.in;
        ASSERT_EQ(dec.Decrypt(ct.data(), sz.out, back.data()), sz.in) << sz.in;
        EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + sz.in, back.begin()));
        // Without the padding check, the final bytes show the padding itself.
        ASSERT_EQ(raw.Decrypt(ct.data(), sz.out, back.data()), sz.out);
        // Each padding byte holds the padding length: 1 byte of input leaves fifteen bytes of
        // value 15, and 16 bytes leave sixteen of value 16.
        for (int i = sz.in; i < sz.out; ++i) EXPECT_EQ(back[i], sz.out - sz.in) << sz.in;
    }

    // Refused arguments.
    unsigned char buf[64] = {};
    // Empty input is refused even with padding on, rather than producing a block made of padding
    // only.
    EXPECT_EQ(enc.Encrypt(plain.data(), 0, buf), 0);
    EXPECT_EQ(enc.Encrypt(nullptr, 16, buf), 0);
    EXPECT_EQ(enc.Encrypt(plain.data(), 16, nullptr), 0);
    EXPECT_EQ(dec.Decrypt(buf, 0, buf), 0);
    EXPECT_EQ(dec.Decrypt(buf, 15, buf), 0);
    EXPECT_EQ(dec.Decrypt(nullptr, 16, buf), 0);
    EXPECT_EQ(dec.Decrypt(buf, 16, nullptr), 0);
    // Negative sizes are refused instead of reading or writing outside the buffers.
    EXPECT_EQ(enc.Encrypt(plain.data(), -1, buf), 0);
    // -16 and -32 are multiples of the block size, so a remainder test alone would let them
    // through; the sign has to be checked as well.
    EXPECT_EQ(enc.Encrypt(plain.data(), -16, buf), 0);
    EXPECT_EQ(dec.Decrypt(buf, -16, buf), 0);
    EXPECT_EQ(raw.Decrypt(buf, -32, buf), 0);

    // Malformed padding: craft final plaintext blocks and encrypt them without padding.
    AES256CBCEncryptor enc_raw{key.data(), iv.data(), false};
    // Builds two blocks, zeros followed by the given one, and returns the decryptor's result. A
    // valid padding of n bytes gives 32 - n, which lies between 16 and 31, so 0 can only mean
    // refusal.
    auto decrypt_block = [&](std::array<unsigned char, 16> last) {
        std::array<unsigned char, 32> pt{}, ct, out;
        std::copy(last.begin(), last.end(), pt.begin() + 16);
        EXPECT_EQ(enc_raw.Encrypt(pt.data(), 32, ct.data()), 32);
        // Neither the zero block nor the test blocks contain 0xee, so bytes the decryptor failed
        // to write would show up in the comparison.
        out.fill(0xee);
        const int n = dec.Decrypt(ct.data(), 32, out.data());
        // The output always holds all decrypted blocks.
        EXPECT_TRUE(std::equal(pt.begin(), pt.end(), out.begin()));
        return n;
    };
    std::array<unsigned char, 16> blk;
    blk.fill(0x41);
    // Padding lengths run from 1 to 16, so 0, 17 and 0xff are refused on the last byte alone.
    blk[15] = 0;
    EXPECT_EQ(decrypt_block(blk), 0);
    blk[15] = 17;
    EXPECT_EQ(decrypt_block(blk), 0);
    blk[15] = 0xff;
    EXPECT_EQ(decrypt_block(blk), 0);
    // With length 1 only the last byte is padding, so the 0x41 before it does not matter and 31
    // bytes remain.
    blk[15] = 1;
    EXPECT_EQ(decrypt_block(blk), 31);
    blk[14] = 2;
    blk[15] = 2;
    EXPECT_EQ(decrypt_block(blk), 30);
    blk[14] = 3; // second-to-last differs
    EXPECT_EQ(decrypt_block(blk), 0);
    // The largest valid padding fills the whole last block and leaves just the first 16 bytes.
    blk.fill(16);
    EXPECT_EQ(decrypt_block(blk), 16);
    // Every one of the sixteen bytes must be checked. At i = 15 the length byte itself becomes 15,
    // and the 16s before it no longer match.
    for (int i = 0; i < 16; ++i) {
        auto b = blk;
        b[i] = 15;
        EXPECT_EQ(decrypt_block(b), 0) << i;
    }
    blk.fill(0x41);
    blk[12] = blk[13] = blk[14] = blk[15] = 4;
    EXPECT_EQ(decrypt_block(blk), 28);
    blk[11] = 4; // bytes before the padding do not matter
    EXPECT_EQ(decrypt_block(blk), 28);
}

// AESAVS-shaped known answers for AES-256: every single-bit-run plaintext under the zero key and every
// single-bit-run key, through the block objects.
TEST(AES, Aes256VarTxtVarKey)
{
    std::ifstream file(std::string(TW_TEST_DATA_DIR) + "/aes256_var_kat.txt");
    // A missing data file has to fail the test instead of passing with no vectors read.
    ASSERT_TRUE(file.is_open());
    std::string line;
    int count = 0;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ss(line);
        std::string key_hex, plain_hex, cipher_hex;
        // Each row holds key, plaintext and ciphertext in hex, separated by whitespace.
        ss >> key_hex >> plain_hex >> cipher_hex;
        const auto key = HexU(key_hex), plain = HexU(plain_hex);
        unsigned char out[16], back[16];
        AES256BlockEncryptor enc{key.data()};
        AES256BlockDecryptor dec{key.data()};
        enc.Encrypt(out, plain.data());
        // The count in a failure message is the zero-based number of the vector; skipped blank and
        // comment lines are not included.
        ASSERT_EQ(ToHex(out), cipher_hex) << count;
        dec.Decrypt(back, out);
        ASSERT_EQ(ToHex(back), plain_hex) << count;
        ++count;
    }
    // 128 plaintext vectors and 256 key vectors, one per bit of each, so a shortened file fails
    // even if every row in it matches.
    EXPECT_EQ(count, 128 + 256);
}
