#include <script/build_script.h>

#include <crypto/hex_base.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace build_script_tests {

std::string Hex(const CScript& script) { return HexStr(std::span<const unsigned char>{script.data(), script.size()}); }

TEST(BuildScriptTest, IntegerPushes)
{
    const struct {
        uint64_t value;
        std::string hex;
    } cases[] = {
        {0, "00"},
        {1, "51"},
        {16, "60"},
        {17, "0111"},
        {127, "017f"},
        {128, "028000"}, // the sign bit needs a byte of its own
        {255, "02ff00"},
        {256, "020001"},
        {2147483647, "04ffffff7f"},
        {2147483648, "050000008000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Hex(BuildScript(c.value)), c.hex);
        if (c.value <= UINT32_MAX) {
            EXPECT_EQ(Hex(BuildScript(static_cast<uint32_t>(c.value))), c.hex);
        }
    }
}

TEST(BuildScriptTest, ByteStringPushes)
{
    const struct {
        size_t size;
        std::string prefix;
    } cases[] = {
        {0, "00"},
        {1, "01"},
        {75, "4b"},
        {76, "4c4c"},
        {255, "4cff"},
        {256, "4d0001"},
        {65535, "4dffff"},
        {65536, "4e00000100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::vector<unsigned char> bytes(c.size, 0xab);
        const CScript script = BuildScript(bytes);
        ASSERT_EQ(script.size(), c.prefix.size() / 2 + c.size);
        EXPECT_EQ(Hex(script).substr(0, c.prefix.size()), c.prefix);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), script.end() - c.size));
        // A span and a vector of the same bytes build the same push.
        EXPECT_EQ(BuildScript(std::span<const unsigned char>{bytes}), script);
    }
}

TEST(BuildScriptTest, ScriptsAndOpcodes)
{
    const CScript x = BuildScript(OP_1, OP_2);
    const CScript y = BuildScript(OP_3);

    // A first script is the start of the result; later ones are appended bare, without a push prefix.
    EXPECT_EQ(Hex(BuildScript(x, OP_VERIFY)), "515269");
    EXPECT_EQ(Hex(BuildScript(OP_TOALTSTACK, x, OP_FROMALTSTACK)), "6b51526c");
    EXPECT_EQ(Hex(BuildScript(x, OP_NOTIF, y, OP_ENDIF)), "5152645368");
    // Taking over a script the caller gives up leaves the same bytes.
    CScript owned = x;
    EXPECT_EQ(BuildScript(std::move(owned), y), BuildScript(x, y));
    EXPECT_EQ(BuildScript(), CScript{});

    // The hash fragment: OP_SIZE 32 OP_EQUALVERIFY OP_SHA256 <hash> OP_EQUAL.
    const std::vector<unsigned char> hash(32, 0x11);
    const CScript sha = BuildScript(OP_SIZE, 32u, OP_EQUALVERIFY, OP_SHA256, hash, OP_EQUAL);
    EXPECT_EQ(Hex(sha), "82012088a820" + std::string(64, '1') + "87");

    // A key count pushed as a 64-bit number, then OP_CHECKMULTISIG.
    EXPECT_EQ(Hex(BuildScript(x, uint64_t{20}, OP_CHECKMULTISIG)), "51520114ae");
}

TEST(BuildScriptTest, InvalidOpcodeThrows)
{
    try {
        BuildScript(OP_1, static_cast<opcodetype>(256));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CScript::operator<<(): invalid opcode");
    }
}

} // namespace build_script_tests
