#include <compressor.h>

#include <consensus/amount.h>
#include <crypto/hex_base.h>
#include <random.h>
#include <script/script.h>
#include <streams.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <string>
#include <vector>

namespace {

CScript ScriptFromHex(const std::string& hex)
{
    const std::vector<unsigned char> bytes = ParseHex(hex);
    return CScript(bytes.begin(), bytes.end());
}

std::string Hex(const CompressedScript& c) { return HexStr(std::span<const unsigned char>{c.data(), c.size()}); }

std::string StreamHex(const DataStream& s)
{
    return HexStr(std::span<const unsigned char>{reinterpret_cast<const unsigned char*>(s.data()), s.size()});
}

const std::string HASH20 = "00112233445566778899aabbccddeeff00112233";
// x coordinate of the secp256k1 generator G; G has even y, -G odd y.
const std::string GX = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string GY = "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
const std::string NEG_GY = "b7c52588d95c3b9aa25b0403f1eef75702e84bb7597aabe663b82f6f04ef2777";

} // namespace

TEST(CompressorTest, AmountKnownCodes)
{
    struct Case {
        uint64_t amount;
        uint64_t code;
    };
    const Case cases[] = {
        {0, 0},
        {1, 1},
        {10, 2},
        {100, 3},
        {1'000'000'000, 10},             // nine zeros: the e = 9 branch
        {100'000'000, 9},                // one coin
        {5'000'000'000, 50},             // fifty coins
        {123'456'789, 1'111'111'101},    // no trailing zeros
        {2'100'000'000'000'000, 21'000'000},
        {9, 81},
        {11, 91},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompressAmount(c.amount), c.code) << c.amount;
        EXPECT_EQ(DecompressAmount(c.code), c.amount) << c.code;
    }
}

TEST(CompressorTest, AmountRoundTrips)
{
    // Every small amount and every small code: the encoding is a bijection.
    for (uint64_t n = 0; n <= 200'000; ++n) {
        ASSERT_EQ(DecompressAmount(CompressAmount(n)), n);
        ASSERT_EQ(CompressAmount(DecompressAmount(n)), n);
    }
    // Multiples of powers of ten up to the money limit, and the limit's neighbourhood.
    for (uint64_t unit = 1; unit <= static_cast<uint64_t>(MAX_MONEY); unit *= 10) {
        for (uint64_t k = 1; k <= 1000 && k * unit <= static_cast<uint64_t>(MAX_MONEY); ++k) {
            ASSERT_EQ(DecompressAmount(CompressAmount(k * unit)), k * unit);
        }
    }
    for (uint64_t n = MAX_MONEY - 1000; n <= static_cast<uint64_t>(MAX_MONEY); ++n) {
        ASSERT_EQ(DecompressAmount(CompressAmount(n)), n);
    }
    FastRandomContext rng;
    for (int i = 0; i < 100'000; ++i) {
        const uint64_t n = rng.randrange(static_cast<uint64_t>(MAX_MONEY) + 1);
        ASSERT_EQ(DecompressAmount(CompressAmount(n)), n);
    }
}

TEST(CompressorTest, SpecialScriptShapes)
{
    struct Case {
        std::string script;
        bool compresses;
        std::string compressed;
    };
    const Case cases[] = {
        // pay to key hash -> type 0
        {"76a914" + HASH20 + "88ac", true, "00" + HASH20},
        // pay to script hash -> type 1
        {"a914" + HASH20 + "87", true, "01" + HASH20},
        // compressed keys keep their prefix as the type; no curve check
        {"2102" + GX + "ac", true, "02" + GX},
        {"2103" + std::string(64, 'f') + "ac", true, "03" + std::string(64, 'f')},
        // uncompressed keys on the curve: type 4 or 5 by the parity of y
        {"4104" + GX + GY + "ac", true, "04" + GX},
        {"4104" + GX + NEG_GY + "ac", true, "05" + GX},
        // near misses are stored whole
        {"", false, ""},
        {"0014" + HASH20 + "00", false, ""},                        // odd length
        {"0014" + HASH20, false, ""},                               // pay to witness key hash
        {"76a914" + HASH20 + "88ad", false, ""},                    // CHECKSIGVERIFY
        {"76a913" + HASH20.substr(0, 38) + "88ac00", false, ""},    // wrong push length
        {"a914" + HASH20 + "88", false, ""},                        // EQUALVERIFY
        {"2104" + GX + "ac", false, ""},                            // 35 bytes, key prefix 04
        {"4102" + GX + GY + "ac", false, ""},                       // 67 bytes, key prefix 02
        {"4106" + GX + GY + "ac", false, ""},                       // hybrid prefix
        {"4104" + GX + std::string(64, '0') + "ac", false, ""},     // not on the curve
        {"2102" + GX + "ad", false, ""},                            // CHECKSIGVERIFY
    };
    for (const auto& c : cases) {
        const CScript script = ScriptFromHex(c.script);
        CompressedScript out;
        ASSERT_EQ(CompressScript(script, out), c.compresses) << c.script;
        if (!c.compresses) continue;
        EXPECT_EQ(Hex(out), c.compressed) << c.script;
        EXPECT_EQ(out.size(), SpecialScriptPayloadSize(out[0]) + 1u);
        // The payload after the type byte rebuilds the exact script.
        const CompressedScript payload(out.begin() + 1, out.end());
        CScript rebuilt;
        ASSERT_TRUE(DecompressScript(rebuilt, out[0], payload)) << c.script;
        EXPECT_EQ(rebuilt, script) << c.script;
    }
}

TEST(CompressorTest, DecompressFailures)
{
    const CScript before = ScriptFromHex("6a0102");
    // Types 4 and 5 with an x that has no point (x = 5 is not on secp256k1), and unknown types.
    const std::string no_point = "0000000000000000000000000000000000000000000000000000000000000005";
    const std::vector<unsigned char> payload_bytes = ParseHex(no_point);
    const CompressedScript payload(payload_bytes.begin(), payload_bytes.end());
    for (unsigned int type : {4u, 5u, 6u, 7u, 255u}) {
        CScript script = before;
        EXPECT_FALSE(DecompressScript(script, type, payload)) << type;
        EXPECT_EQ(script, before) << type;
    }
    for (unsigned int type = 0; type < 300; ++type) {
        const unsigned int want = type <= 1 ? 20 : type <= 5 ? 32 : 0;
        EXPECT_EQ(SpecialScriptPayloadSize(type), want) << type;
    }
}

TEST(CompressorTest, CompactOutputForm)
{
    struct Case {
        int64_t value;
        std::string script;
        std::string stored;
    };
    const std::string p2wpkh = "0014" + HASH20;
    const Case cases[] = {
        {5'000'000'000, "76a914" + HASH20 + "88ac", "32" "00" + HASH20},
        {100'000'000, "a914" + HASH20 + "87", "09" "01" + HASH20},
        {1, "4104" + GX + NEG_GY + "ac", "01" "05" + GX},
        {0, "", "00" "06"},                           // empty script: length 0 + 6
        {10, p2wpkh, "02" "1c" + p2wpkh},             // 22 + 6 = 28
        {2'100'000'000'000'000, "51", "8980dd40" "07" "51"},
    };
    for (const auto& c : cases) {
        const CTxOut out(c.value, ScriptFromHex(c.script));
        DataStream ss;
        ss << Using<TxOutCompression>(out);
        EXPECT_EQ(StreamHex(ss), c.stored) << c.script;
        CTxOut back;
        ss >> Using<TxOutCompression>(back);
        EXPECT_TRUE(ss.empty());
        EXPECT_EQ(back, out) << c.script;
    }
}

TEST(CompressorTest, LongScripts)
{
    // 10,000 bytes is stored whole and read back whole.
    {
        const std::vector<unsigned char> bytes(10'000, 0x51);
        const CScript script(bytes.begin(), bytes.end());
        DataStream ss;
        ss << Using<ScriptCompression>(script);
        EXPECT_EQ(StreamHex(ss).substr(0, 4), "cd16"); // VARINT(10,006)
        EXPECT_EQ(ss.size(), 2u + 10'000u);
        CScript back;
        ss >> Using<ScriptCompression>(back);
        EXPECT_EQ(back, script);
        EXPECT_TRUE(ss.empty());
    }
    // A declared length above 10,000 becomes one OP_RETURN byte; exactly the declared bytes are
    // skipped, whatever the object held before.
    for (unsigned int excess : {1u, 2u, 5000u}) {
        const unsigned int len = 10'000 + excess;
        DataStream ss;
        ss << VARINT(len + 6);
        ss.write(MakeByteSpan(std::vector<unsigned char>(len, 0xab)));
        ss << uint8_t{0x77};
        CScript back = ScriptFromHex("76a9");
        ss >> Using<ScriptCompression>(back);
        EXPECT_EQ(back, ScriptFromHex("6a")) << len;
        ASSERT_EQ(ss.size(), 1u);
        uint8_t tail = 0;
        ss >> tail;
        EXPECT_EQ(tail, 0x77);
    }
}

TEST(CompressorTest, UnreadablePayloadGivesEmptyScript)
{
    // Type 4 whose x has no point: nothing can be rebuilt, and no earlier script survives.
    DataStream ss{ParseHex("04" "0000000000000000000000000000000000000000000000000000000000000005")};
    CScript script = ScriptFromHex("51");
    ss >> Using<ScriptCompression>(script);
    EXPECT_TRUE(script.empty());
    EXPECT_TRUE(ss.empty());
}

TEST(CompressorTest, TruncatedInput)
{
    struct Case {
        std::string hex;
        std::string error;
    };
    const Case cases[] = {
        {"", "DataStream::read(): end of data"},                        // no amount
        {"32", "DataStream::read(): end of data"},                      // no script
        {"32" "00" + HASH20.substr(0, 38), "DataStream::read(): end of data"},  // short payload
        {"32" "08" "51", "DataStream::read(): end of data"},            // script of 2, one present
        {"32" "cd17" "00", "DataStream::ignore(): end of data"},        // oversized, bytes missing
        {"32" "80", "DataStream::read(): end of data"},                 // VARINT cut short
    };
    for (const auto& c : cases) {
        DataStream ss{ParseHex(c.hex)};
        CTxOut out;
        try {
            ss >> Using<TxOutCompression>(out);
            ADD_FAILURE() << "no error for " << c.hex;
        } catch (const std::ios_base::failure& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.hex << ": " << e.what();
        }
    }
}
