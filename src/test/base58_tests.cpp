#include <base58.h>

#include <crypto/hex_base.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

std::string Hex(const std::vector<unsigned char>& v) { return HexStr(v); }

// Known answers, checked against an independent Base58 codec.
struct Base58Case {
    const char* hex;
    const char* text;
};
constexpr Base58Case BASE58_CASES[] = {
    {"", ""},
    {"61", "2g"},
    {"626262", "a3gV"},
    {"636363", "aPEr"},
    {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
    {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
    {"516b6fcd0f", "ABnLTmg"},
    {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
    {"572e4794", "3EFU7m"},
    {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
    {"10c8511e", "Rt5zm"},
    {"00000000000000000000", "1111111111"},
    {"000001", "112"},
};

TEST(Base58Tests, KnownAnswersBothWays)
{
    for (const auto& c : BASE58_CASES) {
        const std::vector<unsigned char> bytes = ParseHex(c.hex);
        EXPECT_EQ(EncodeBase58(bytes), c.text) << c.hex;
        std::vector<unsigned char> decoded{0xAA};
        ASSERT_TRUE(DecodeBase58(std::string{c.text}, decoded, 256)) << c.text;
        EXPECT_EQ(Hex(decoded), c.hex);
    }
}

TEST(Base58Tests, WhitespaceAndAlphabet)
{
    std::vector<unsigned char> out;
    // Whitespace around the number is fine, with the leading "1"s counted against the maximum.
    ASSERT_TRUE(DecodeBase58(std::string{"  1112  "}, out, 4));
    EXPECT_EQ(Hex(out), "00000001");
    out = {0x55};
    EXPECT_FALSE(DecodeBase58(std::string{"  1112  "}, out, 3));
    EXPECT_EQ(Hex(out), "55"); // untouched on failure
    ASSERT_TRUE(DecodeBase58(std::string{"\t\n\v\f\r2g\r\n"}, out, 10));
    EXPECT_EQ(Hex(out), "61");

    struct Bad {
        std::string text;
        const char* why;
    };
    const Bad bad[] = {
        {"11 2", "whitespace inside"},
        {"0", "not in the alphabet"},
        {"O", "not in the alphabet"},
        {"I", "not in the alphabet"},
        {"l", "not in the alphabet"},
        {"2g x", "trailing garbage"},
        {std::string{"2g\0", 3}, "embedded NUL"},
        {std::string{"2g\0x", 4}, "embedded NUL"},
        {"\xc3\xa9", "non-ASCII"},
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(DecodeBase58(b.text, out, 100)) << b.why;
    }
    ASSERT_TRUE(DecodeBase58(std::string{""}, out, 0));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(DecodeBase58(std::string{"   "}, out, 0));
    EXPECT_TRUE(out.empty());
}

TEST(Base58Tests, MaximumLength)
{
    std::vector<unsigned char> out;
    // "1NS1..." is 25 bytes: exactly at the limit passes, one below fails.
    EXPECT_TRUE(DecodeBase58(std::string{"1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"}, out, 25));
    EXPECT_FALSE(DecodeBase58(std::string{"1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"}, out, 24));
    EXPECT_FALSE(DecodeBase58(std::string{"1111111111"}, out, 9));
    // A long text is refused early rather than read whole; the answer is the same either way.
    const std::string long_text(10000, 'z');
    EXPECT_FALSE(DecodeBase58(long_text, out, 100));
    // Round trip of every byte value at several lengths.
    for (size_t len : {1u, 2u, 31u, 32u, 33u, 78u}) {
        std::vector<unsigned char> bytes(len);
        for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<unsigned char>(i * 37 + len);
        ASSERT_TRUE(DecodeBase58(EncodeBase58(bytes), out, static_cast<int>(len)));
        EXPECT_EQ(out, bytes);
    }
}

TEST(Base58Tests, Checksum)
{
    // Known answers from an independent Base58Check codec.
    struct CheckCase {
        const char* payload_hex;
        const char* text;
    };
    const CheckCase cases[] = {
        {"240000000000000000000000000000000000000000", "FVAiSujNZVgYSc27t6zUTWoKfAGxc8CEW5"},
        {"240102030405060708090a0b0c0d0e0f1011121314", "FVG3Xt9jwxbAA3he9Pq2QHwgkXvku23j6n"},
        {"", "3QJmnh"},
    };
    for (const auto& c : cases) {
        const std::vector<unsigned char> payload = ParseHex(c.payload_hex);
        EXPECT_EQ(EncodeBase58WithChecksum(payload), c.text);
        std::vector<unsigned char> out{1, 2, 3};
        ASSERT_TRUE(DecodeBase58WithChecksum(c.text, out, 21)) << c.text;
        EXPECT_EQ(Hex(out), c.payload_hex);
    }

    std::vector<unsigned char> out{9};
    const std::string good = "FVG3Xt9jwxbAA3he9Pq2QHwgkXvku23j6n";
    // Payload limit: 21 passes, 20 fails; failures leave the output empty.
    EXPECT_FALSE(DecodeBase58WithChecksum(good, out, 20));
    EXPECT_TRUE(out.empty());
    // Every single-character change breaks the checksum (or the length).
    for (size_t i = 0; i < good.size(); ++i) {
        std::string bad = good;
        bad[i] = bad[i] == 'z' ? 'y' : 'z';
        out = {7};
        EXPECT_FALSE(DecodeBase58WithChecksum(bad, out, 21)) << i;
        EXPECT_TRUE(out.empty()) << i;
    }
    // Three decoded bytes cannot hold a checksum.
    out = {7};
    EXPECT_FALSE(DecodeBase58WithChecksum(EncodeBase58(ParseHex("010203")), out, 100));
    EXPECT_TRUE(out.empty());
    // A NUL byte anywhere fails, and the largest maximum does not overflow.
    EXPECT_FALSE(DecodeBase58WithChecksum(good + std::string(1, '\0'), out, 21));
    EXPECT_TRUE(DecodeBase58WithChecksum(good, out, INT_MAX));
    EXPECT_EQ(out.size(), 21u);
    EXPECT_TRUE(DecodeBase58WithChecksum(" " + good + "\n", out, 21));
}

} // namespace
