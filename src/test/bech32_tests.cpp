#include <bech32.h>

#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include <string>
#include <utility>
#include <vector>

namespace {

// The published valid checksum strings of the two Bech32 standards.
const std::vector<std::string>& ValidBech32()
{
    static const std::vector<std::string> v{
        "A12UEL5L",
        "a12uel5l",
        "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
        "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
        "11" + std::string(82, 'q') + "c8247j",
        "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w",
        "?1ezyfcl",
    };
    return v;
}

const std::vector<std::string>& ValidBech32m()
{
    static const std::vector<std::string> v{
        "A1LQFN3A",
        "a1lqfn3a",
        "an83characterlonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11sg7hg6",
        "abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx",
        "11" + std::string(82, 'l') + "ludsr8",
        "split1checkupstagehandshakeupstreamerranterredcaperredlc445v",
        "?1v759aa",
    };
    return v;
}

TEST(Bech32Tests, PublishedValidStrings)
{
    for (const auto& [list, encoding] : {std::pair{&ValidBech32(), bech32::Encoding::BECH32},
                                         std::pair{&ValidBech32m(), bech32::Encoding::BECH32M}}) {
        for (const std::string& str : *list) {
            const auto dec = bech32::Decode(str, 90);
            ASSERT_EQ(dec.encoding, encoding) << str;
            EXPECT_EQ(bech32::Encode(encoding, dec.hrp, dec.data), ToLowerAscii(str));
            const auto [msg, pos] = bech32::FindErrors(str, 90);
            EXPECT_EQ(msg, "") << str;
            EXPECT_TRUE(pos.empty());
            // Any single changed character (that stays printable and of the same case) is caught.
            const size_t sep = str.rfind('1');
            for (size_t i = sep + 1; i < str.size(); ++i) {
                std::string bad = str;
                const bool upper = std::isupper(static_cast<unsigned char>(str[0])) != 0;
                const char c = ToLower(str[i]);
                bad[i] = c == 'q' ? 'p' : 'q';
                if (upper) bad[i] = ToUpper(bad[i]);
                EXPECT_EQ(bech32::Decode(bad, 90).encoding, bech32::Encoding::INVALID) << bad;
            }
        }
    }
}

TEST(Bech32Tests, PublishedInvalidStrings)
{
    struct Case {
        std::string str;
        const char* error; // the error locator's message
        std::vector<int> positions;
    };
    const Case cases[] = {
        // Bech32 standard
        {"\x20" "1nwldj5", "Invalid character or mixed case", {0}},
        {"\x7f" "1axkwrx", "Invalid character or mixed case", {0}},
        {"\x80" "1eym55h", "Invalid character or mixed case", {0}},
        {"an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pvx",
         "Bech32 string too long", {90}},
        {"pzry9x0s0muk", "Missing separator", {}},
        {"1pzry9x0s0muk", "Invalid separator position", {0}},
        {"x1b4n0q5v", "Invalid Base 32 character", {2}},
        {"li1dgmt3", "Invalid separator position", {2}},
        {"de1lg7wt" "\xff", "Invalid character or mixed case", {8}},
        {"10a06t8", "Invalid separator position", {0}},
        {"1qzzfhee", "Invalid separator position", {0}},
        // Bech32m standard
        {"\x20" "1xj0phk", "Invalid character or mixed case", {0}},
        {"\x7f" "1g6xzxy", "Invalid character or mixed case", {0}},
        {"\x80" "1vctc34", "Invalid character or mixed case", {0}},
        {"an84characterslonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11d6pts4",
         "Bech32 string too long", {90}},
        {"qyrz8wqd2c9m", "Missing separator", {}},
        {"1qyrz8wqd2c9m", "Invalid separator position", {0}},
        {"y1b0jsk6g", "Invalid Base 32 character", {2}},
        {"lt1igcx5c0", "Invalid Base 32 character", {3}},
        {"in1muywd", "Invalid separator position", {2}},
        {"mm1crxm3i", "Invalid Base 32 character", {8}},
        {"au1s5cgom", "Invalid Base 32 character", {7}},
        {"16plkw9", "Invalid separator position", {0}},
        {"1p2gdwpf", "Invalid separator position", {0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bech32::Decode(c.str, 90).encoding, bech32::Encoding::INVALID) << c.str;
        const auto [msg, pos] = bech32::FindErrors(c.str, 90);
        EXPECT_EQ(msg, c.error) << c.str;
        EXPECT_EQ(pos, c.positions) << c.str;
    }
    // Checksums computed over the upper-case hrp: a checksum error, not a character error.
    for (const std::string str : {"A1G7SGD8", "M1VUXWEZ"}) {
        EXPECT_EQ(bech32::Decode(str, 90).encoding, bech32::Encoding::INVALID) << str;
        const auto [msg, pos] = bech32::FindErrors(str, 90);
        EXPECT_NE(msg.find("hecksum"), std::string::npos) << str << ": " << msg;
    }
    // A valid string of one kind is not valid as the other.
    EXPECT_EQ(bech32::Decode("a12uel5l", 90).encoding, bech32::Encoding::BECH32);
    EXPECT_EQ(bech32::Decode("a1lqfn3a", 90).encoding, bech32::Encoding::BECH32M);
}

TEST(Bech32Tests, EncodeKnownAnswers)
{
    EXPECT_EQ(bech32::Encode(bech32::Encoding::BECH32, "a", {}), "a12uel5l");
    EXPECT_EQ(bech32::Encode(bech32::Encoding::BECH32M, "a", {}), "a1lqfn3a");
    std::vector<uint8_t> all(32);
    for (uint8_t i = 0; i < 32; ++i) all[i] = i;
    EXPECT_EQ(bech32::Encode(bech32::Encoding::BECH32, "abcdef", all), "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw");
    // Same payload under the two checksums decodes to the two encodings with the same data.
    const std::vector<uint8_t> data{1, 2, 3, 31, 0};
    for (const auto enc : {bech32::Encoding::BECH32, bech32::Encoding::BECH32M}) {
        const auto dec = bech32::Decode(bech32::Encode(enc, "hrp", data), 90);
        EXPECT_EQ(dec.encoding, enc);
        EXPECT_EQ(dec.hrp, "hrp");
        EXPECT_EQ(dec.data, data);
    }
    EXPECT_EQ(bech32::EncodingConstant(bech32::Encoding::BECH32), 1u);
    EXPECT_EQ(bech32::EncodingConstant(bech32::Encoding::BECH32M), 0x2bc830a3u);
}

TEST(Bech32Tests, LimitsCaseAndSeparator)
{
    // 91 characters: refused under 90, accepted under 700.
    const std::string long91 = bech32::Encode(bech32::Encoding::BECH32, "hrp", std::vector<uint8_t>(81, 7));
    ASSERT_EQ(long91.size(), 91u);
    EXPECT_EQ(bech32::Decode(long91, 90).encoding, bech32::Encoding::INVALID);
    EXPECT_EQ(bech32::Decode(long91, 700).encoding, bech32::Encoding::BECH32);
    EXPECT_EQ(bech32::FindErrors(long91, 90).first, "Bech32 string too long");
    EXPECT_EQ(bech32::FindErrors(long91, 700).first, "");

    // 95 characters to the locator with limit 90: positions 90 to 94.
    const std::string long95 = bech32::Encode(bech32::Encoding::BECH32M, "hrp", std::vector<uint8_t>(85, 7));
    ASSERT_EQ(long95.size(), 95u);
    EXPECT_EQ(bech32::FindErrors(long95, 90).second, (std::vector<int>{90, 91, 92, 93, 94}));

    // Upper case decodes with a lower-case hrp; mixed case does not, and the locator names the culprits.
    const std::string lower = bech32::Encode(bech32::Encoding::BECH32, "tgtwk", {0, 14, 20, 15, 7});
    const std::string upper = ToUpperAscii(lower);
    const auto dec = bech32::Decode(upper, 90);
    EXPECT_EQ(dec.encoding, bech32::Encoding::BECH32);
    EXPECT_EQ(dec.hrp, "tgtwk");
    std::string mixed = lower;
    mixed[1] = 'G';
    mixed[mixed.size() - 1] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed.back())));
    EXPECT_EQ(bech32::Decode(mixed, 90).encoding, bech32::Encoding::INVALID);
    std::vector<int> scan;
    EXPECT_FALSE(bech32::ScanCharacters(mixed, scan));
    // The first letter is lower case, so only the upper-case letters are at fault.
    std::vector<int> expected{1};
    if (std::isalpha(static_cast<unsigned char>(mixed.back()))) expected.push_back(static_cast<int>(mixed.size() - 1));
    EXPECT_EQ(scan, expected);
    EXPECT_EQ(bech32::FindErrors(mixed, 90), (std::pair<std::string, std::vector<int>>{"Invalid character or mixed case", expected}));
    scan.clear();
    EXPECT_TRUE(bech32::ScanCharacters(upper, scan));
    EXPECT_TRUE(scan.empty());

    // Exactly six characters after the separator: empty data. Five: bad separator position.
    const std::string empty_data = bech32::Encode(bech32::Encoding::BECH32, "ab", {});
    ASSERT_EQ(empty_data.size(), 9u);
    const auto dec_empty = bech32::Decode(empty_data, 90);
    EXPECT_EQ(dec_empty.encoding, bech32::Encoding::BECH32);
    EXPECT_TRUE(dec_empty.data.empty());
    const std::string five = empty_data.substr(0, 8);
    EXPECT_EQ(bech32::Decode(five, 90).encoding, bech32::Encoding::INVALID);
    EXPECT_EQ(bech32::FindErrors(five, 90), (std::pair<std::string, std::vector<int>>{"Invalid separator position", {2}}));

    // The separator is the last "1", so the hrp may hold "1"s.
    const auto dec_ones = bech32::Decode(bech32::Encode(bech32::Encoding::BECH32M, "a1b1", {3}), 90);
    EXPECT_EQ(dec_ones.hrp, "a1b1");
    EXPECT_EQ(dec_ones.data, std::vector<uint8_t>{3});
}

std::string Substitute(std::string str, size_t pos)
{
    // Another alphabet character of the same case.
    const char c = str[pos];
    str[pos] = c == 'q' ? 'p' : 'q';
    return str;
}

TEST(Bech32Tests, ErrorLocation)
{
    std::vector<uint8_t> data(40);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 7 + 3) % 32);
    for (const auto& [enc, message] : {std::pair{bech32::Encoding::BECH32, "Invalid Bech32 checksum"},
                                      std::pair{bech32::Encoding::BECH32M, "Invalid Bech32m checksum"}}) {
        const std::string good = bech32::Encode(enc, "gtwk", data);
        const size_t sep = good.rfind('1');
        // Every single substitution after the separator is located exactly, under its own checksum's name.
        for (size_t i = sep + 1; i < good.size(); ++i) {
            const auto [msg, pos] = bech32::FindErrors(Substitute(good, i), 90);
            EXPECT_EQ(msg, message) << i;
            EXPECT_EQ(pos, std::vector<int>{static_cast<int>(i)}) << i;
        }
        // Two substitutions are located too, in ascending order.
        for (const auto& [a, b] : {std::pair<size_t, size_t>{sep + 1, sep + 2}, {sep + 3, good.size() - 1},
                                  {sep + 20, sep + 9}, {good.size() - 2, good.size() - 1}}) {
            const auto [msg, pos] = bech32::FindErrors(Substitute(Substitute(good, a), b), 90);
            EXPECT_EQ(msg, message) << a << "," << b;
            EXPECT_EQ(pos, (std::vector<int>{static_cast<int>(std::min(a, b)), static_cast<int>(std::max(a, b))}));
        }
        // An error in the hrp cannot be located among the symbols.
        std::string hrp_error = good;
        hrp_error[0] = 'h';
        const auto [msg, pos] = bech32::FindErrors(hrp_error, 90);
        EXPECT_NE(msg.find("checksum"), std::string::npos);
        for (const int p : pos) EXPECT_GT(p, static_cast<int>(sep));
    }
}

TEST(Bech32Tests, ScanCharactersAddsToTheCallersList)
{
    struct Case {
        std::string text;
        std::vector<int> added;
    };
    const Case cases[] = {
        {"abc1qpzry", {}},
        {"ABC1QPZRY", {}},
        {"", {}},
        {"aBc1Qp", {1, 4}},     // the first letter is lower case
        {"Abc1qP", {1, 2, 4}},  // the first letter is upper case
        {"a c\x7f" "1", {1, 3}}, // space and DEL are not printable
        {"1\x80" "a\xff", {1, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<int> fresh;
        EXPECT_EQ(bech32::ScanCharacters(c.text, fresh), c.added.empty());
        EXPECT_EQ(fresh, c.added);
        // With positions already in the list, the answer still says whether this scan found any.
        std::vector<int> filled{77, 78};
        EXPECT_EQ(bech32::ScanCharacters(c.text, filled), c.added.empty());
        std::vector<int> expected{77, 78};
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(filled, expected);
    }
}

TEST(Bech32Tests, ErrorLocationInTextsLongerThanTheFieldOrder)
{
    // A caller may allow texts longer than the 1023 positions the locator can tell apart; it must
    // still answer within the text and never index past its tables.
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 7 + 3) % 32);
    const std::string good = bech32::Encode(bech32::Encoding::BECH32, "ab", data);
    const size_t sep = good.rfind('1');
    ASSERT_EQ(bech32::FindErrors(good, 5000).first, "");

    struct Case {
        std::vector<size_t> substituted;
        std::optional<std::vector<int>> located; // exact answer where one is expected
    };
    const Case cases[] = {
        {{10, 20, 33}, std::nullopt},
        {{sep + 1, sep + 500, sep + 1500}, std::nullopt},
        {{5, 2500}, std::nullopt},
        {{good.size() - 5}, std::vector<int>{static_cast<int>(good.size() - 5)}},
    };
    for (const auto& c : cases) {
        std::string bad = good;
        for (const size_t pos : c.substituted) bad = Substitute(bad, pos);
        const auto [msg, pos] = bech32::FindErrors(bad, 5000);
        EXPECT_NE(msg.find("hecksum"), std::string::npos) << msg;
        EXPECT_LE(pos.size(), 2u);
        for (const int p : pos) {
            EXPECT_GT(p, static_cast<int>(sep));
            EXPECT_LT(p, static_cast<int>(bad.size()));
        }
        if (c.located) {
            EXPECT_EQ(msg, "Invalid Bech32 checksum");
            EXPECT_EQ(pos, *c.located);
        }
    }
}

TEST(Bech32Tests, SplitForOtherChecksums)
{
    // The split serves texts with longer checksums: every symbol after the separator comes back.
    const auto split = bech32::internal::Split("MS10TESTSXXXXXXXXXXXXXXXXXXXXXXXXXX", 127, 13);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->first, "ms");
    EXPECT_EQ(split->second.size(), 32u);
    EXPECT_EQ(split->second[0], 15); // '0'
    // At least as many symbols as the checksum length must follow the separator.
    EXPECT_FALSE(bech32::internal::Split("ms1" + std::string(12, 'q'), 127, 13));
    EXPECT_TRUE(bech32::internal::Split("ms1" + std::string(13, 'q'), 127, 13));
    EXPECT_TRUE(bech32::internal::Split("ms1" + std::string(13, 'q'), 16, 13));
    EXPECT_FALSE(bech32::internal::Split("ms1" + std::string(13, 'q'), 15, 13));
    EXPECT_FALSE(bech32::internal::Split("ms1" + std::string(13, 'q') + "b", 127, 13));
    EXPECT_FALSE(bech32::internal::Split("Ms1" + std::string(13, 'q'), 127, 13));
    EXPECT_EQ(bech32::internal::Encode("ms", {0, 1}, {2}), "ms1qpz");
    EXPECT_EQ(bech32::internal::ExpandHrp("aB"), (std::vector<uint8_t>{3, 2, 0, 1, 2}));
}

} // namespace
