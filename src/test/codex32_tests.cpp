/*
 * Checks codex32 strings from parsing and building to deriving one share from others, and pins the
 * error code that each kind of bad input reports. Most tests make a Result, look at IsValid or
 * error, then compare its fields, its payload or the string from Encode. The vectors table feeds
 * several tests, and nothing changes it, so the tests do not depend on their order. Where an input
 * breaks several rules at once, the expected code also fixes which check wins, so moving a check
 * inside a constructor can fail here.
 */
#include <codex32.h>

#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using codex32::Result;

std::string PayloadHex(const Result& r) { return HexStr(r.GetPayload()); }

// The published codex32 vectors: strings, threshold, identifier, share index and seed.
struct Vector {
    std::string str;
    // Threshold: 0 for a secret that is not split, otherwise the number of shares needed to derive
    // the rest of the set.
    size_t k;
    std::string id;
    // The index 's' stands for the secret itself, and the rows with that index are the ones that
    // carry a seed.
    char share;
    std::string seed_hex; // empty for shares other than the secret
};

// Mixed case across the rows is deliberate input for the case tests. The longest string has to
// stay last, because ParsingErrors takes VECTORS.back() as its string of maximum length.
const std::vector<Vector> VECTORS{
    {"ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxx4nzvca9cmczlw", 0, "test", 's', "318c6318c6318c6318c6318c6318c631"},
    {"MS12NAMEA320ZYXWVUTSRQPNMLKJHGFEDCAXRPP870HKKQRM", 2, "name", 'a', ""},
    {"MS12NAMECACDEFGHJKLMNPQRSTUVWXYZ023FTR2GDZMPY6PN", 2, "name", 'c', ""},
    {"MS12NAMEDLL4F8JLH4E5VDVULDLFXU2JHDNLSM97XVENRXEG", 2, "name", 'd', ""},
    {"MS12NAMES6XQGUZTTXKEQNJSJZV4JV3NZ5K3KWGSPHUH6EVW", 2, "name", 's', "d1808e096b35b209ca12132b264662a5"},
    {"ms13cashsllhdmn9m42vcsamx24zrxgs3qqjzqud4m0d6nln", 3, "cash", 's', "ffeeddccbbaa99887766554433221100"},
    {"ms13casha320zyxwvutsrqpnmlkjhgfedca2a8d0zehn8a0t", 3, "cash", 'a', ""},
    {"ms13cashcacdefghjklmnpqrstuvwxyz023949xq35my48dr", 3, "cash", 'c', ""},
    {"ms13cashd0wsedstcdcts64cd7wvy4m90lm28w4ffupqs7rm", 3, "cash", 'd', ""},
    {"ms13casheekgpemxzshcrmqhaydlp6yhms3ws7320xyxsar9", 3, "cash", 'e', ""},
    {"ms13cashf8jh6sdrkpyrsp5ut94pj8ktehhw2hfvyrj48704", 3, "cash", 'f', ""},
    {"ms10leetsllhdmn9m42vcsamx24zrxgs3qrl7ahwvhw4fnzrhve25gvezzyqqtum9pgv99ycma", 0, "leet", 's',
     "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100"},
    {"MS100C8VSM32ZXFGUHPCHTLUPZRY9X8GF2TVDW0S3JN54KHCE6MUA7LQPZYGSFJD6AN074RXVCEMLH8WU3TK925ACDEFGHJKLMNPQRSTUVWXY06FHPV80UNDVARHRAK",
     0, "0c8v", 's',
     "dc5423251cb87175ff8110c8531d0952d8d73e1194e95b5f19d6f9df7c01111104c9baecdfea8cccc677fb9ddc8aec5553b86e528bcadfdcc201c17c638c47e9"},
};

// Reports a bad string with EXPECT and not ASSERT, since a fatal assertion returns without a value
// and cannot be used in a function that returns a Result. After a failure the caller goes on with
// the invalid Result.
Result Parse(const std::string& s)
{
    Result r{s};
    EXPECT_TRUE(r.IsValid()) << s << ": " << codex32::ErrorString(r.error());
    return r;
}

} // namespace

TEST(Codex32Test, PublishedVectorsParseAndReencodeInLowerCase)
{
    for (const auto& v : VECTORS) {
        SCOPED_TRACE(v.str);
        const Result r{v.str};
        // Fatal, because field comparisons on a string that did not parse would only repeat the
        // same failure.
        ASSERT_TRUE(r.IsValid()) << codex32::ErrorString(r.error());
        EXPECT_EQ(r.GetHrp(), "ms");
        EXPECT_EQ(r.GetK(), v.k);
        EXPECT_EQ(r.GetIdString(), v.id);
        EXPECT_EQ(r.GetShareIndex(), v.share);
        if (!v.seed_hex.empty()) {
            EXPECT_EQ(PayloadHex(r), v.seed_hex);
        }
        // Encode writes lower case whatever the case of the input, so the upper case vectors are
        // lowered before comparing.
        EXPECT_EQ(r.Encode(), ToLower(v.str));
        // Upper and lower case parse alike.
        EXPECT_EQ(Result{ToLower(v.str)}, r);
        EXPECT_EQ(Result{ToUpper(v.str)}, r);
    }
}

TEST(Codex32Test, SecretsBuiltFromPartsCarryTheVectorsSeeds)
{
    for (const auto& v : VECTORS) {
        // Rows without a seed have no known payload to build from.
        if (v.seed_hex.empty()) continue;
        SCOPED_TRACE(v.str);
        const auto seed = ParseHex(v.seed_hex);
        // A 16-byte seed has 128 bits but needs 26 symbols of 5 bits, 130 bits in all, so two
        // padding bits are left for the constructor to fill.
        const Result built{"ms", v.k, v.id, v.share, seed};
        ASSERT_TRUE(built.IsValid()) << codex32::ErrorString(built.error());
        EXPECT_EQ(PayloadHex(built), v.seed_hex);
        const Result back{built.Encode()};
        ASSERT_TRUE(back.IsValid());
        // Equality holds after a round trip, so a built Result and a parsed one with the same
        // content must compare equal.
        EXPECT_EQ(back, built);
        EXPECT_EQ(PayloadHex(back), v.seed_hex);
        // Building pads with zero bits; the "cash" and "leet" vectors do too, the others set padding bits.
        if (v.id == "cash" || v.id == "leet") {
            EXPECT_EQ(built.Encode(), ToLower(v.str));
            EXPECT_EQ(built, Result{v.str});
        } else {
            // Other padding bits change the last payload symbol and the checksum that covers it.
            // The strings therefore differ although the seed bytes are the same.
            EXPECT_NE(built.Encode(), ToLower(v.str));
        }
    }
}

TEST(Codex32Test, SharesDeriveOtherSharesAndTheSecret)
{
    const Result a = Parse("MS12NAMEA320ZYXWVUTSRQPNMLKJHGFEDCAXRPP870HKKQRM");
    const Result c = Parse("MS12NAMECACDEFGHJKLMNPQRSTUVWXYZ023FTR2GDZMPY6PN");
    struct Case {
        char index;
        std::string expected;
    };
    // With threshold 2, two shares fix the whole set. Index 's' yields the secret, 'd' a published
    // share that was not given, and 'a' and 'c' must give the inputs back unchanged.
    for (const auto& [index, expected] : std::vector<Case>{
             {'s', "ms12names6xqguzttxkeqnjsjzv4jv3nz5k3kwgsphuh6evw"},
             {'d', "ms12namedll4f8jlh4e5vdvuldlfxu2jhdnlsm97xvenrxeg"},
             {'a', "ms12namea320zyxwvutsrqpnmlkjhgfedcaxrpp870hkkqrm"},
             {'c', "ms12namecacdefghjklmnpqrstuvwxyz023ftr2gdzmpy6pn"},
         }) {
        SCOPED_TRACE(index);
        const Result derived{{a, c}, index};
        ASSERT_TRUE(derived.IsValid()) << codex32::ErrorString(derived.error());
        EXPECT_EQ(derived.GetShareIndex(), index);
        EXPECT_EQ(derived.Encode(), expected);
        // Order of the inputs does not matter.
        EXPECT_EQ(Result({c, a}, index), derived);
    }
    EXPECT_EQ(PayloadHex(Result{{a, c}, 's'}), "d1808e096b35b209ca12132b264662a5");
}

TEST(Codex32Test, AnyThreeSharesOfAThresholdThreeSetRecoverTheSecret)
{
    const Result a = Parse("ms13casha320zyxwvutsrqpnmlkjhgfedca2a8d0zehn8a0t");
    const Result c = Parse("ms13cashcacdefghjklmnpqrstuvwxyz023949xq35my48dr");
    // Two given shares and the secret determine the set: d, e and f come out as published.
    const Result s = Parse("ms13cashsllhdmn9m42vcsamx24zrxgs3qqjzqud4m0d6nln");
    EXPECT_EQ(Result({a, c, s}, 'd').Encode(), "ms13cashd0wsedstcdcts64cd7wvy4m90lm28w4ffupqs7rm");
    EXPECT_EQ(Result({a, c, s}, 'e').Encode(), "ms13casheekgpemxzshcrmqhaydlp6yhms3ws7320xyxsar9");
    EXPECT_EQ(Result({a, c, s}, 'f').Encode(), "ms13cashf8jh6sdrkpyrsp5ut94pj8ktehhw2hfvyrj48704");

    // The secret s is left out of this list, so index 's' below has to be interpolated and cannot
    // be copied from an input.
    const std::vector<Result> shares{a, c, Parse("ms13cashd0wsedstcdcts64cd7wvy4m90lm28w4ffupqs7rm"),
                                     Parse("ms13casheekgpemxzshcrmqhaydlp6yhms3ws7320xyxsar9"),
                                     Parse("ms13cashf8jh6sdrkpyrsp5ut94pj8ktehhw2hfvyrj48704")};
    // The nested loops with i < j < k visit each of the 10 ways to pick 3 of the 5 shares once.
    for (size_t i = 0; i < shares.size(); ++i) {
        for (size_t j = i + 1; j < shares.size(); ++j) {
            for (size_t k = j + 1; k < shares.size(); ++k) {
                const Result secret{{shares[i], shares[j], shares[k]}, 's'};
                ASSERT_TRUE(secret.IsValid());
                // Compares the whole Result, so the padding bits must be recovered too, not just
                // the seed bytes.
                EXPECT_EQ(secret, s) << i << j << k;
                EXPECT_EQ(PayloadHex(secret), "ffeeddccbbaa99887766554433221100");
            }
        }
    }
    // All given shares are used: four of them interpolate the same secret.
    EXPECT_EQ(Result({shares[0], shares[1], shares[2], shares[4]}, 's'), s);
}

TEST(Codex32Test, ParsingErrors)
{
    struct Case {
        std::string str;
        codex32::Error error;
    };
    // After "ms1" come 45 symbols: 1 threshold, 4 identifier, 1 share index, 26 payload and 13
    // checksum. Many rows below are this string with one thing changed.
    const std::string valid = "ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxx4nzvca9cmczlw";
    const std::string long_valid = ToLower(VECTORS.back().str); // 127 characters, long code
    // Numbers at the row ends count the symbols after the separator. For 46, taking off 6 header
    // and 13 checksum symbols leaves 27, or 135 bits: 16 bytes and 7 spare bits, where at most 4
    // can be padding. The 200 'q' characters also lack a separator, yet report the length, which
    // pins that check as the first. In "ms110tests..." the last '1' is the separator, so the
    // prefix read is "ms1".
    const std::vector<Case> cases{
        // Length limit comes before anything else.
        {long_valid + "q", codex32::INVALID_LENGTH},
        {std::string(200, 'q'), codex32::INVALID_LENGTH},
        // Decoding failures: mixed case, characters outside the alphabet, no separator or prefix.
        {"Ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxx4nzvca9cmczlw", codex32::BECH32_DECODE},
        {"ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxx4nzvca9cmczlW", codex32::BECH32_DECODE},
        {"ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxx4nzvca9cmczlb", codex32::BECH32_DECODE},
        {"ms10testsxxxxxxxxxxxxxxxxxxxxxxx xx4nzvca9cmczlw", codex32::BECH32_DECODE},
        {"ms10testsxxxxxxxxxxxxxxxxxxxxxxx\xc3\xa9x4nzvca9cmczlw", codex32::BECH32_DECODE},
        {"ms0testsxxxxxxxxxxxxxxxxxxxxxxxxxx4nzvca9cmczlw", codex32::BECH32_DECODE},
        {"10testsxxxxxxxxxxxxxxxxxxxxxxxxxx4nzvca9cmczlw", codex32::BECH32_DECODE},
        {"ms1qqqqq", codex32::BECH32_DECODE},
        {"", codex32::BECH32_DECODE},
        // Wrong prefix.
        {"mt10testsxxxxxxxxxxxxxxxxxxxxxxxxxx4nzvca9cmczlw", codex32::INVALID_HRP},
        {"ms110testsxxxxxxxxxxxxxxxxxxxxxxxxxx4nzvca9cmczlw", codex32::INVALID_HRP},
        // Data lengths (checksums valid for the code that the length would select).
        {"ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxus2h522w7u6vq", codex32::INVALID_LENGTH},   // 44
        {"ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxxxc8d60uanwukvn", codex32::INVALID_LENGTH}, // 46: 7 bits left over
        {"ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxvum0fjkgkslstvz",
         codex32::INVALID_LENGTH}, // 91
        {"ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxwgll4xcjyjke0wv",
         codex32::INVALID_LENGTH}, // 92
        {"ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxyc57nnpvpcnhggt",
         codex32::INVALID_LENGTH}, // 93
        {"ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxf9e2wxsusjgmlws",
         codex32::INVALID_LENGTH}, // 94
        {"ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxdpu39xl2lkru3g4",
         codex32::INVALID_LENGTH}, // 95
        {"ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxu9cfgk0a4muxaam",
         codex32::INVALID_LENGTH}, // 96
        {"ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx6zpt37lqsn5zx9e",
         codex32::INVALID_LENGTH}, // 99: 6 bits left over
        {"ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxpsx45vtf9n2uk5h",
         codex32::INVALID_LENGTH}, // 125
        // Checksum: one symbol changed, in the checksum or in the payload.
        {"ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxx4nzvca9cmczlq", codex32::BAD_CHECKSUM},
        {"ms10tests0xxxxxxxxxxxxxxxxxxxxxxxxx4nzvca9cmczlw", codex32::BAD_CHECKSUM},
        // Threshold and share index (checksums valid).
        {"ms1xtestsxxxxxxxxxxxxxxxxxxxxxxxxxxc89gax7ndzpu2", codex32::INVALID_K},
        {"ms10testaxxxxxxxxxxxxxxxxxxxxxxxxxxzd568kp774rau", codex32::INVALID_SHARE_IDX},
    };
    for (const auto& [str, error] : cases) {
        SCOPED_TRACE(str);
        const Result r{str};
        EXPECT_EQ(r.error(), error) << codex32::ErrorString(r.error());
        EXPECT_FALSE(r.IsValid());
    }
    // Boundary lengths that parse: 45 and 90 symbols with the short code, 97 and 124 with the long one.
    for (const std::string& s : {
             // These strings carry 16, 44, 47 and 64 bytes. For 97 symbols: 97 - 6 - 15 = 76
             // payload symbols, 380 bits, which is 47 bytes and 4 padding bits.
             valid,
             std::string{"ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx8y4s75hs38xan"},
             std::string{"ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx307qvc427fmdl9a"},
             std::string{"ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxw463ms5c23e9ye"},
         }) {
        SCOPED_TRACE(s);
        const Result r{s};
        EXPECT_TRUE(r.IsValid()) << codex32::ErrorString(r.error());
        // The round trip is tried only on a valid Result, so a parse failure is reported once and
        // the loop goes on to the next string.
        if (r.IsValid()) {
            EXPECT_EQ(r.Encode(), s);
        }
    }
}

// The constructor from parts keeps the code of the last check that fails. The rows with several
// faults fix the order: prefix, threshold, identifier length, share index, identifier characters.
TEST(Codex32Test, BuildingFromPartsReportsTheLastFailingCheck)
{
    // 16 bytes is the shortest accepted payload, so the length check passes in every row and
    // cannot hide another code.
    const std::vector<uint8_t> seed(16, 0xab);
    struct Case {
        std::string hrp;
        size_t k;
        std::string id;
        char share;
        codex32::Error error;
    };
    // A prefix must be given in lower case here, unlike in parsing. Threshold 1 is refused, and
    // threshold 0 goes only with index 's'. The characters 'b' and '1' are not in the bech32
    // alphabet, which is what makes "nbme" and those two indexes fail.
    const std::vector<Case> cases{
        {"ms", 2, "name", 'a', codex32::OK},
        {"ms", 0, "name", 's', codex32::OK},
        {"ms", 9, "name", 'l', codex32::OK},
        {"mt", 2, "name", 'a', codex32::INVALID_HRP},
        {"MS", 2, "name", 'a', codex32::INVALID_HRP},
        {"ms", 1, "name", 'a', codex32::INVALID_K},
        {"ms", 10, "name", 'a', codex32::INVALID_K},
        {"ms", 2, "nam", 'a', codex32::INVALID_ID_LEN},
        {"ms", 2, "names", 'a', codex32::INVALID_ID_LEN},
        {"ms", 2, "name", 'b', codex32::INVALID_SHARE_IDX},
        {"ms", 2, "name", '1', codex32::INVALID_SHARE_IDX},
        {"ms", 0, "name", 'a', codex32::INVALID_SHARE_IDX},
        {"ms", 2, "nbme", 'a', codex32::INVALID_ID_CHAR},
        // Several failures: the last check's code stands.
        {"mt", 1, "name", 'a', codex32::INVALID_K},
        {"mt", 1, "nam", 'a', codex32::INVALID_ID_LEN},
        {"ms", 1, "nam", 'b', codex32::INVALID_SHARE_IDX},
        {"mt", 1, "nb", 'b', codex32::INVALID_ID_CHAR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hrp + " " + std::to_string(c.k) + " " + c.id + " " + c.share);
        const Result r{c.hrp, c.k, c.id, c.share, seed};
        EXPECT_EQ(r.error(), c.error) << codex32::ErrorString(r.error());
        // The prefix is kept as it was passed, even when it is the reason for the error.
        EXPECT_EQ(r.GetHrp(), c.hrp);
        if (r.IsValid()) {
            const Result back{r.Encode()};
            EXPECT_EQ(back, r);
            EXPECT_EQ(back.GetPayload(), seed);
        }
    }
}

TEST(Codex32Test, EveryAcceptedPayloadLengthRoundTrips)
{
    for (size_t len = 16; len <= 64; ++len) {
        if (len == 45 || len == 46) continue; // no parseable string form exists for these
        SCOPED_TRACE(len);
        std::vector<uint8_t> seed(len);
        // The subtraction wraps and the cast keeps the low byte: i = 37 gives 255 - 259 = -4,
        // stored as 0xfc. As 7 is odd, all bytes of one seed differ, so a swapped or lost byte
        // shows up.
        for (size_t i = 0; i < len; ++i) seed[i] = static_cast<uint8_t>(0xff - 7 * i);
        const Result r{"ms", 0, "acde", 's', seed};
        ASSERT_TRUE(r.IsValid());
        const std::string encoded = r.Encode();
        // Prefix and separator take 3 characters, the header 6, the payload its bits divided by 5
        // and rounded up, and the checksum 13 or 15. For 16 bytes: 3 + 6 + 26 + 13 = 48. For 64
        // bytes: 3 + 6 + 103 + 15 = 127.
        EXPECT_EQ(encoded.size(), 3 + 6 + (len * 8 + 4) / 5 + (len <= 44 ? 13 : 15));
        const Result back{encoded};
        ASSERT_TRUE(back.IsValid()) << codex32::ErrorString(back.error());
        EXPECT_EQ(back.GetPayload(), seed);
    }
    // Sizes without a string form (45 and 46 bytes would leave 91 and 93 symbols under the short
    // checksum, which parsing refuses) are not built at all, whatever else is wrong.
    for (size_t len : {0, 15, 45, 46, 65}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(Result("ms", 0, "acde", 's', std::vector<uint8_t>(len, 1)).error(), codex32::INVALID_LENGTH);
        // The prefix is wrong as well, yet the length code stands: a bad length is not overwritten
        // by the later checks.
        EXPECT_EQ(Result("xx", 0, "acde", 's', std::vector<uint8_t>(len, 1)).error(), codex32::INVALID_LENGTH);
    }
}

TEST(Codex32Test, ShareDerivationErrors)
{
    const Result a2 = Parse("MS12NAMEA320ZYXWVUTSRQPNMLKJHGFEDCAXRPP870HKKQRM");
    const Result c2 = Parse("MS12NAMECACDEFGHJKLMNPQRSTUVWXYZ023FTR2GDZMPY6PN");
    const Result a3 = Parse("ms13casha320zyxwvutsrqpnmlkjhgfedca2a8d0zehn8a0t");
    const Result c3 = Parse("ms13cashcacdefghjklmnpqrstuvwxyz023949xq35my48dr");
    const Result s0 = Parse("ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxx4nzvca9cmczlw");
    const std::vector<uint8_t> seed16(16, 7), seed32(32, 7);
    // This share and the next two each differ from a2 in one compared property, besides the index:
    // identifier, payload length or threshold. Each mismatch code can thus be provoked alone.
    const Result other_id{"ms", 2, "cash", 'c', seed16};
    const Result longer{"ms", 2, "name", 'c', seed32};
    const Result other_k{"ms", 3, "name", 'c', seed16};

    struct Case {
        std::string name;
        std::vector<Result> shares;
        char index;
        codex32::Error error;
    };
    // Count and index are settled before shares are compared, as the rows with a bad index show.
    // The pair a2 and other_k is not too few although other_k has threshold 3. In the last row
    // other_id first sets MISMATCH_ID, then c2 repeats its index 'c' and DUPLICATE_SHARE replaces
    // that code.
    const std::vector<Case> cases{
        {"no shares", {}, 's', codex32::TOO_FEW_SHARES},
        {"no shares, bad index", {}, 'b', codex32::TOO_FEW_SHARES},
        {"one share of k=3", {a3}, 's', codex32::TOO_FEW_SHARES},
        {"two shares of k=3", {a3, c3}, 's', codex32::TOO_FEW_SHARES},
        {"too few wins over a bad index", {a3}, 'b', codex32::TOO_FEW_SHARES},
        {"bad index", {a2, c2}, 'b', codex32::INVALID_SHARE_IDX},
        {"same index twice", {a2, a2}, 's', codex32::DUPLICATE_SHARE},
        {"different thresholds", {a2, other_k}, 's', codex32::MISMATCH_K},
        {"different identifiers", {a2, other_id}, 's', codex32::MISMATCH_ID},
        {"different lengths", {a2, longer}, 's', codex32::MISMATCH_LENGTH},
        // The last finding stands: k and identifier both differ, the identifier is found later.
        {"k and identifier differ", {a2, c3}, 's', codex32::MISMATCH_ID},
        // A mismatch on a later share overwrites an earlier duplicate finding.
        {"duplicate then mismatch", {a2, a2, other_id}, 's', codex32::MISMATCH_ID},
        // The duplicate test of a share runs after its own comparisons.
        {"mismatch then duplicate", {a2, other_id, c2, c2}, 's', codex32::DUPLICATE_SHARE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r{c.shares, c.index};
        EXPECT_EQ(r.error(), c.error) << codex32::ErrorString(r.error());
    }

    // A single threshold-0 secret "derives" itself unchanged.
    EXPECT_EQ(Result({s0}, 's'), s0);
    // With threshold 0 the requested index is not applied: asking for 'a' still returns the secret
    // with index 's'.
    EXPECT_EQ(Result({s0}, 'a'), s0);
}

TEST(Codex32Test, ErrorTexts)
{
    const std::vector<std::pair<codex32::Error, std::string>> texts{
        {codex32::OK, "ok"},
        {codex32::BAD_CHECKSUM, "bad checksum"},
        {codex32::BECH32_DECODE, "bech32 decode failure (invalid character, no HRP, or inconsistent case)"},
        {codex32::INVALID_HRP, "hrp differed from 'ms'"},
        {codex32::INVALID_ID_LEN, "seed ID was not 4 characters"},
        {codex32::INVALID_ID_CHAR, "seed ID used a non-bech32 character"},
        {codex32::INVALID_LENGTH, "invalid length"},
        {codex32::INVALID_K, "invalid threshold (k) value"},
        {codex32::INVALID_SHARE_IDX, "invalid share index"},
        {codex32::TOO_FEW_SHARES, "tried to derive a share but did not have enough input shares"},
        {codex32::DUPLICATE_SHARE, "tried to derive a share but two input shares had the same index"},
        {codex32::MISMATCH_K, "tried to derive a share but input shares had inconsistent threshold (k) values"},
        {codex32::MISMATCH_ID, "tried to derive a share but input shares had inconsistent seed IDs"},
        {codex32::MISMATCH_LENGTH, "tried to derive a share but input shares had inconsistent lengths"},
    };
    // Texts are compared in full, so rewording a message means changing this table with it.
    for (const auto& [code, text] : texts) EXPECT_EQ(codex32::ErrorString(code), text) << code;
}
