/*
 * Checks script parsing, building, classification, signature operation counting and embedded data
 * counting, mostly from tables of cases. A row usually gives a script in hex, FromHex turns it
 * into a CScript, and the result of the call under test is compared with the values in the same
 * row. The builder tests go the other way and compare ToHex of the built script with the expected
 * text. The tests share only the small helpers of the anonymous namespace and no mutable state, so
 * they do not depend on the order in which they run.
 */
#include <script/script.h>

#include <crypto/hex_base.h>
#include <streams.h>
#include <test/util/check_failure.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Takes the bytes as they stand and adds no push opcode or length, so a table can also spell out
// truncated or otherwise malformed scripts.
CScript FromHex(const std::string& hex)
{
    // The bytes need a name because both iterators must come from the same vector; two separate
    // ParseHex calls would give iterators into two different temporaries.
    const auto bytes = ParseHex(hex);
    return CScript(bytes.begin(), bytes.end());
}

std::string ToHex(const CScript& script) { return HexStr(std::span<const uint8_t>{script.data(), script.size()}); }

// The count is a number of bytes only while hex_byte has two digits: Repeat("11", 75) gives 150
// characters, which FromHex turns into 75 bytes. A count of 0 gives an empty string.
std::string Repeat(const std::string& hex_byte, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) out += hex_byte;
    return out;
}

// A failed read must report opcode 0xff and leave the data empty. The lone byte ff is read
// successfully and gives the same opcode, so only the return value tells a failure from a real
// 0xff.
TEST(ScriptTest, ReadScriptOp)
{
    struct Case {
        std::string hex;
        bool ok;
        unsigned opcode;
        std::string data; // hex of the pushed bytes
        // Covers the opcode, its length bytes and the data. It is compared only in rows that
        // succeed; the 0 in failing rows is a filler, and the cursor position after a failure is
        // not checked.
        size_t consumed;
    };
    // Lengths after 4d and 4e are little-endian. In 4d0100ee the bytes 01 00 mean 1, so one data
    // byte follows and 1 + 2 + 1 = 4 bytes are consumed. In 4d0001 they mean 256, and the 255
    // bytes that follow are one too few.
    const std::vector<Case> cases{
        {"", false, 0xff, "", 0},
        {"00", true, 0x00, "", 1},
        {"51", true, 0x51, "", 1},
        {"4f", true, 0x4f, "", 1},
        {"ff", true, 0xff, "", 1},
        {"bd", true, 0xbd, "", 1},
        {"03aabbcc51", true, 0x03, "aabbcc", 4},
        {"4b" + Repeat("11", 75), true, 0x4b, Repeat("11", 75), 76},
        {"4b" + Repeat("11", 74), false, 0xff, "", 0},
        {"4c", false, 0xff, "", 0},
        {"4c00", true, 0x4c, "", 2},
        {"4c02aabb", true, 0x4c, "aabb", 4},
        {"4c03aabb", false, 0xff, "", 0},
        {"4d", false, 0xff, "", 0},
        {"4d01", false, 0xff, "", 0},
        {"4d0100ee", true, 0x4d, "ee", 4},
        {"4d0001" + Repeat("22", 255), false, 0xff, "", 0},
        {"4e010000", false, 0xff, "", 0},
        {"4e01000000dd", true, 0x4e, "dd", 6},
        {"4e03000000aabb", false, 0xff, "", 0},
        // Lengths near 2^32 must be compared with what is left, never added to the cursor.
        {"4effffffff", false, 0xff, "", 0},
        {"4effffffffaabbcc", false, 0xff, "", 0},
        {"4e00000080aa", false, 0xff, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const CScript script = FromHex(c.hex);
        auto pc = script.begin();
        // No row expects OP_NOP, so a read that left the opcode unset would show up in the
        // comparison below.
        opcodetype opcode = OP_NOP;
        std::vector<unsigned char> data{0x99, 0x98}; // must be replaced or cleared
        EXPECT_EQ(ReadScriptOp(pc, script.end(), opcode, &data), c.ok);
        EXPECT_EQ(static_cast<unsigned>(opcode), c.opcode);
        EXPECT_EQ(HexStr(data), c.data);
        if (c.ok) {
            EXPECT_EQ(static_cast<size_t>(pc - script.begin()), c.consumed);
        }

        // Without a data result the outcome and the cursor are the same.
        auto pc2 = script.begin();
        opcodetype opcode2;
        EXPECT_EQ(ReadScriptOp(pc2, script.end(), opcode2, nullptr), c.ok);
        EXPECT_EQ(opcode2, opcode);
        if (c.ok) {
            EXPECT_EQ(pc2, pc);
        }
    }
}

// Zero, -1 and 1 to 16 become a single opcode; other values become a length byte followed by the
// script number bytes. The rows sit where the encoding grows by a byte or where the sign needs one
// of its own.
TEST(ScriptTest, PushInteger)
{
    // The top bit of the last number byte is the sign. 127 fits as 7f, but 128 is 80 with that bit
    // already taken, so a 00 follows and the push is 02 80 00. For -128 the extra byte is 80
    // instead. The smallest int64_t has a magnitude of 2^63, which fills eight bytes, so its sign
    // goes into a ninth and the length is 09.
    const std::vector<std::pair<int64_t, std::string>> cases{
        {0, "00"},
        {-1, "4f"},
        {1, "51"},
        {16, "60"},
        {17, "0111"},
        {-2, "0182"},
        {127, "017f"},
        {128, "028000"},
        {-128, "028080"},
        {255, "02ff00"},
        {-255, "02ff80"},
        {256, "020001"},
        {-256, "020081"},
        {32768, "03008000"},
        {2147483647, "04ffffff7f"},
        {-2147483648LL, "050000008080"},
        {std::numeric_limits<int64_t>::max(), "08ffffffffffffff7f"},
        {std::numeric_limits<int64_t>::min(), "09000000000000008080"},
    };
    for (const auto& [n, hex] : cases) {
        SCOPED_TRACE(n);
        CScript script;
        script.PushInteger(n);
        EXPECT_EQ(ToHex(script), hex);
    }
    // Chaining appends in order.
    CScript chained;
    // 3 becomes the opcode 53, 1000 is 0x03e8 and becomes 02 e8 03, and the opcode ae ends the
    // script.
    chained.PushInteger(3).PushInteger(1000) << OP_CHECKMULTISIG;
    EXPECT_EQ(ToHex(chained), "5302e803ae");
}

// Covers the length prefix by itself, whole pushes read back through ReadScriptOp, a push whose
// source is the script being extended, and one-byte pushes.
TEST(ScriptTest, PushData)
{
    // size, expected length prefix
    const std::vector<std::pair<size_t, std::string>> cases{
        {0, "00"},     {1, "01"},          {75, "4b"},          {76, "4c4c"},
        {255, "4cff"}, {256, "4d0001"},    {65535, "4dffff"},   {65536, "4e00000100"},
    };
    // The sizes stand on both sides of each change of prefix form: 75 and 76, 255 and 256, 65535
    // and 65536. For 76 the prefix is 4c4c, where the first byte is the opcode and the second is
    // the length, 76 = 0x4c.
    for (const auto& [size, prefix] : cases) {
        SCOPED_TRACE(size);
        CScript just_prefix;
        // Writes only the prefix, so the script is deliberately incomplete here: a size is
        // announced and no data follows.
        just_prefix.AppendPushData(size);
        EXPECT_EQ(ToHex(just_prefix), prefix);

        const std::vector<unsigned char> data(size, 0xab);
        CScript pushed;
        pushed << data;
        const CScript expected_prefix = FromHex(prefix);
        // Must stop the test on a mismatch, because the two comparisons below step through the
        // script by the expected prefix length and would run past its end if it were too short.
        ASSERT_EQ(pushed.size(), expected_prefix.size() + size);
        EXPECT_TRUE(std::equal(expected_prefix.begin(), expected_prefix.end(), pushed.begin()));
        EXPECT_TRUE(std::all_of(pushed.begin() + expected_prefix.size(), pushed.end(), [](unsigned char b) { return b == 0xab; }));

        // The push reads back as one operation with the same data.
        CScriptBase::const_iterator pc = pushed.begin();
        opcodetype opcode;
        std::vector<unsigned char> read;
        ASSERT_TRUE(ReadScriptOp(pc, pushed.end(), opcode, &read));
        EXPECT_EQ(read, data);
        EXPECT_EQ(pc, pushed.end());
    }
    // Pushing a script's own bytes into it, across the move to the heap, pushes what was there.
    CScript self;
    // 36 bytes is the largest size kept inline, as StorageAndOrdering shows, so the push below
    // forces the storage to move while its source span still points at the old place.
    for (unsigned char i = 0; i < 36; ++i) self.push_back(i);
    const CScript before = self;
    self << std::span<const unsigned char>{self.data(), self.size()};
    // 36 old bytes, one length byte and 36 pushed bytes make 73.
    ASSERT_EQ(self.size(), 73u);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), self.begin()));
    // The length byte. The pushed values run from 0 to 35, so 36 cannot be mistaken for one of
    // them.
    EXPECT_EQ(self[36], 36);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), self.begin() + 37));

    // Byte pushes never become number opcodes.
    const std::vector<std::pair<std::vector<unsigned char>, std::string>> short_pushes{
        {{0x01}, "0101"}, {{0x10}, "0110"}, {{0x81}, "0181"}, {{0x00}, "0100"},
    };
    // As numbers these bytes would have opcodes of their own: 01 is 51, 10 is 60 and 81 is 4f. The
    // operator for byte vectors keeps the data as given, although CheckMinimalPush refuses the
    // first three forms. Code that needs the short form of a number goes through PushInteger.
    for (const auto& [data, hex] : short_pushes) {
        CScript s;
        s << data;
        EXPECT_EQ(ToHex(s), hex);
    }
}

TEST(ScriptTest, OpcodeAppend)
{
    CScript script;
    script << OP_DUP << OP_HASH160;
    EXPECT_EQ(ToHex(script), "76a9");
    // -1 and 256 lie directly outside the range of one byte, and 1000 lies well beyond it.
    for (int bad : {-1, 256, 1000}) {
        SCOPED_TRACE(bad);
        try {
            script << static_cast<opcodetype>(bad);
            // Without this line a call that does not throw would leave the try block quietly and
            // reach only the comparison below.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "CScript::operator<<(): invalid opcode");
        }
        // The rejected opcode must not leave a partial write behind, so the script still holds
        // just the two opcodes from before the loop.
        EXPECT_EQ(ToHex(script), "76a9");
    }
}

// Encoding and decoding must be inverse for 0 to 16. Zero is a case of its own: its opcode is
// 0x00, while 1 to 16 follow 0x50 + n, giving 0x51 to 0x60.
TEST(ScriptTest, SmallNumberOpcodes)
{
    for (int n = 0; n <= 16; ++n) {
        const opcodetype op = CScript::EncodeOP_N(n);
        EXPECT_EQ(static_cast<int>(op), n == 0 ? 0x00 : 0x50 + n);
        EXPECT_EQ(CScript::DecodeOP_N(op), n);
    }
    // The search is for the text of the failed condition, so rewording the condition in EncodeOP_N
    // or DecodeOP_N makes these lines fail even if the behaviour stays the same.
    EXPECT_NE(CheckFailureText([] { CScript::EncodeOP_N(17); }).find("n >= 0 && n <= 16"), std::string::npos);
    EXPECT_NE(CheckFailureText([] { CScript::EncodeOP_N(-1); }).find("n >= 0 && n <= 16"), std::string::npos);
    // OP_1NEGATE and OP_RESERVED lie just below OP_1, and OP_NOP lies just above OP_16. OP_0 is
    // not in the list because it decodes to 0, although the condition quoted below does not cover
    // it.
    for (opcodetype bad : {OP_1NEGATE, OP_RESERVED, OP_NOP, OP_PUSHDATA1}) {
        EXPECT_NE(CheckFailureText([bad] { CScript::DecodeOP_N(bad); }).find("opcode >= OP_1 && opcode <= OP_16"),
                  std::string::npos);
    }
}

// Number opcodes are named by their value, such as "-1" or "16". Direct pushes, shown here by
// 0x01, 0x20 and 0x4b, have no name, and neither has a value above one byte such as 0x100, which
// must fall back to OP_UNKNOWN.
TEST(ScriptTest, OpNames)
{
    const std::vector<std::pair<unsigned, std::string>> cases{
        {0x00, "0"},
        {0x01, "OP_UNKNOWN"},
        {0x20, "OP_UNKNOWN"},
        {0x4b, "OP_UNKNOWN"},
        {0x4c, "OP_PUSHDATA1"},
        {0x4d, "OP_PUSHDATA2"},
        {0x4e, "OP_PUSHDATA4"},
        {0x4f, "-1"},
        {0x50, "OP_RESERVED"},
        {0x51, "1"},
        {0x5a, "10"},
        {0x60, "16"},
        {0x61, "OP_NOP"},
        {0x6a, "OP_RETURN"},
        {0x7e, "OP_CAT"},
        {0x89, "OP_RESERVED1"},
        {0x92, "OP_0NOTEQUAL"},
        {0xa5, "OP_WITHIN"},
        {0xab, "OP_CODESEPARATOR"},
        {0xaf, "OP_CHECKMULTISIGVERIFY"},
        {0xb0, "OP_NOP1"},
        {0xb1, "OP_CHECKLOCKTIMEVERIFY"},
        {0xb2, "OP_CHECKSEQUENCEVERIFY"},
        {0xb9, "OP_NOP10"},
        {0xba, "OP_CHECKSIGADD"},
        {0xbb, "OP_CHECKMODERNSIG"},
        {0xbc, "OP_CHECKMODERNPOLICY"},
        {0xbd, "OP_UNKNOWN"},
        {0xfe, "OP_UNKNOWN"},
        {0xff, "OP_INVALIDOPCODE"},
        {0x100, "OP_UNKNOWN"},
    };
    for (const auto& [op, name] : cases) {
        EXPECT_EQ(GetOpName(static_cast<opcodetype>(op)), name) << op;
    }
}

// The shape tests look at exact bytes and lengths, so many rows are a valid script with one thing
// changed: the last opcode, the length byte, an extra byte at the end or the version.
TEST(ScriptTest, ShapeTests)
{
    const std::string h20 = Repeat("aa", 20), h32 = Repeat("bb", 32);
    struct Case {
        std::string hex;
        bool p2sh;
        bool p2wsh;
        // Optional because version 0 is a real version and cannot also stand for "not a witness
        // program".
        std::optional<int> version; // witness program version, if one
        size_t program_size;
        bool anchor;
    };
    // A witness program is a version opcode, 00 or 51 to 60, and then one direct push of 2 to 40
    // bytes that fills the rest of the script. 6028 with 40 bytes is version 0x60 - 0x50 = 16 and
    // is accepted; 6029 with 41 bytes is too long, 0001aa is too short, and 0003aabb announces one
    // byte more than it has.
    const std::vector<Case> cases{
        {"a914" + h20 + "87", true, false, {}, 0, false},
        {"a914" + h20 + "88", false, false, {}, 0, false},
        {"a913" + Repeat("aa", 19) + "87", false, false, {}, 0, false},
        {"a914" + h20 + "8787", false, false, {}, 0, false},
        {"0020" + h32, false, true, 0, 32, false},
        {"0014" + h20, false, false, 0, 20, false},
        {"5120" + h32, false, false, 1, 32, false},
        {"5102aabb", false, false, 1, 2, false},
        {"51024e73", false, false, 1, 2, true},
        {"52024e73", false, false, 2, 2, false},
        {"51024e74", false, false, 1, 2, false},
        {"6028" + Repeat("cc", 40), false, false, 16, 40, false},
        {"6029" + Repeat("cc", 41), false, false, {}, 0, false},
        {"4f02aabb", false, false, {}, 0, false},
        {"5002aabb", false, false, {}, 0, false},
        {"0003aabb", false, false, {}, 0, false},
        {"0001aa", false, false, {}, 0, false},
        {"0120" + h32, false, false, {}, 0, false},
        {"", false, false, {}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const CScript s = FromHex(c.hex);
        EXPECT_EQ(s.IsPayToScriptHash(), c.p2sh);
        EXPECT_EQ(s.IsPayToWitnessScriptHash(), c.p2wsh);
        EXPECT_EQ(s.IsPayToAnchor(), c.anchor);
        // No row expects -7, so a match that does not set the version is noticed.
        int version = -7;
        std::vector<unsigned char> program;
        EXPECT_EQ(s.IsWitnessProgram(version, program), c.version.has_value());
        // The outputs are compared only after a match; what they hold after a refusal is left
        // open.
        if (c.version) {
            EXPECT_EQ(version, *c.version);
            EXPECT_EQ(program.size(), c.program_size);
            // The program starts after the version opcode and the length byte, hence the offset of
            // 2.
            EXPECT_TRUE(std::equal(program.begin(), program.end(), s.begin() + 2));
            // The static form takes a version and program that are already split, and must agree
            // with IsPayToAnchor on the whole script.
            EXPECT_EQ(CScript::IsPayToAnchorProgram(version, program), c.anchor);
        }
    }
    const std::vector<unsigned char> anchor{0x4e, 0x73};
    EXPECT_TRUE(CScript::IsPayToAnchorProgram(1, anchor));
    EXPECT_FALSE(CScript::IsPayToAnchorProgram(0, anchor));
    EXPECT_FALSE(CScript::IsPayToAnchorProgram(1, std::vector<unsigned char>{0x4e, 0x73, 0x00}));
    EXPECT_FALSE(CScript::IsPayToAnchorProgram(1, std::vector<unsigned char>{0x4e}));
}

// The two answers are independent. 61 is a valid operation but no push, while a push of 521 bytes
// is push-only yet not valid, since 520 is the largest element accepted. Truncated scripts fail
// both.
TEST(ScriptTest, PushOnlyAndValidOps)
{
    struct Case {
        std::string hex;
        bool push_only;
        bool valid_ops;
    };
    // The length bytes 08 02 are 0x0208 = 520, and 09 02 are 521. 50 counts as a push although it
    // carries no data, and bc is accepted where bd is not.
    const std::vector<Case> cases{
        {"", true, true},
        {"50", true, true},
        {"0051604f", true, true},
        {"4c02aabb5a", true, true},
        {"61", false, true},
        {"0061", false, true},
        {"bb", false, true},
        {"bc", false, true},
        {"bd", false, false},
        {"ff", false, false},
        {"4c", false, false},
        {"01", false, false},
        {"51ac4d01", false, false},
        {"4d0802" + Repeat("00", 520), true, true},
        {"4d0902" + Repeat("00", 521), true, false},
    };
    for (const auto& c : cases) {
        // The last two rows have over a thousand hex digits; the first 16 are enough to tell them
        // apart in a failure message.
        SCOPED_TRACE(c.hex.substr(0, 16));
        const CScript s = FromHex(c.hex);
        EXPECT_EQ(s.IsPushOnly(), c.push_only);
        EXPECT_EQ(s.HasValidOps(), c.valid_ops);
    }
    // Offset 1 starts at ac, which is no push; offset 2 leaves 00 51, which are both pushes.
    // Starting at the end leaves nothing to read, and that counts as push-only.
    const CScript mixed = FromHex("61ac0051");
    EXPECT_FALSE(mixed.IsPushOnlyFrom(mixed.begin() + 1));
    EXPECT_TRUE(mixed.IsPushOnlyFrom(mixed.begin() + 2));
    EXPECT_TRUE(mixed.IsPushOnlyFrom(mixed.end()));
}

// Both lists are samples, with many values next to a change of answer, such as 7d and 7e or ba and
// bb. Having a name does not decide the matter: bb and bc are named by GetOpName and are still
// success opcodes.
TEST(ScriptTest, SuccessOpcodes)
{
    const std::vector<unsigned> success{0x50, 0x62, 0x7e, 0x7f, 0x80, 0x81, 0x83, 0x84, 0x85, 0x86, 0x89, 0x8a, 0x8d,
                                        0x8e, 0x95, 0x96, 0x97, 0x98, 0x99, 0xbb, 0xbc, 0xbd, 0xd0, 0xfe};
    const std::vector<unsigned> other{0x00, 0x01, 0x4e, 0x4f, 0x51, 0x60, 0x61, 0x63, 0x7d, 0x82, 0x87, 0x88,
                                      0x8b, 0x8c, 0x8f, 0x94, 0x9a, 0xac, 0xae, 0xb9, 0xba, 0xff};
    // A failure prints the opcode in decimal, so 0xba appears as 186.
    for (unsigned op : success) EXPECT_TRUE(IsSuccessOpcode(static_cast<opcodetype>(op))) << op;
    for (unsigned op : other) EXPECT_FALSE(IsSuccessOpcode(static_cast<opcodetype>(op))) << op;
}

// A push is minimal when no shorter form gives the same stack element. The opcode passed in is the
// one that was used for the push, so the same data appears with several opcodes.
TEST(ScriptTest, MinimalPush)
{
    struct Case {
        std::vector<unsigned char> data;
        unsigned opcode;
        bool minimal;
    };
    // The single byte 05 has the opcode 55 and 81 has 4f, so pushing them with 01 is refused. The
    // bytes 00 and 80 have no such opcode, because OP_0 pushes an empty element, and 01 is then
    // the shortest form. For longer data, the smallest length form that fits is required: 75 bytes
    // by 4b, 76 by 4c, 256 by 4d, 65536 by 4e.
    const std::vector<Case> cases{
        {{}, 0x00, true},
        {{}, 0x4c, false},
        {{0x05}, 0x01, false},
        {{0x01}, 0x01, false},
        {{0x10}, 0x01, false},
        {{0x81}, 0x01, false},
        {{0x11}, 0x01, true},
        {{0x00}, 0x01, true},
        {{0x80}, 0x01, true},
        {{0x11}, 0x4c, false},
        {std::vector<unsigned char>(75, 1), 0x4b, true},
        {std::vector<unsigned char>(75, 1), 0x4c, false},
        {std::vector<unsigned char>(76, 1), 0x4c, true},
        {std::vector<unsigned char>(76, 1), 0x4d, false},
        {std::vector<unsigned char>(255, 1), 0x4c, true},
        {std::vector<unsigned char>(256, 1), 0x4c, false},
        {std::vector<unsigned char>(256, 1), 0x4d, true},
        {std::vector<unsigned char>(65535, 1), 0x4d, true},
        {std::vector<unsigned char>(65535, 1), 0x4e, false},
        {std::vector<unsigned char>(65536, 1), 0x4e, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckMinimalPush(c.data, static_cast<opcodetype>(c.opcode)), c.minimal)
            << c.data.size() << " bytes, opcode " << c.opcode;
    }
    // OP_1NEGATE is 0x4f, the first value above OP_PUSHDATA4, so it breaks the precondition that
    // only data pushes are passed in.
    EXPECT_NE(CheckFailureText([] { CheckMinimalPush({}, OP_1NEGATE); }).find("0 <= opcode && opcode <= OP_PUSHDATA4"),
              std::string::npos);
}

// The accurate count reads the number of keys from an opcode 51 to 60 directly before a multisig
// opcode. The other count takes 20 for each multisig, which is also the fallback of the accurate
// one.
TEST(ScriptTest, SigOpCounts)
{
    struct Case {
        std::string hex;
        unsigned accurate;
        unsigned inaccurate;
    };
    // In ac52aeadaf the accurate count is 1 for ac, 2 for ae after 52, 1 for ad, and 20 for af
    // because ad is no number, 24 in all. In 0103ae the byte 03 is pushed as data, not by the
    // opcode 53, so 20 applies. A truncated push ends the count and keeps what was found before
    // it.
    const std::vector<Case> cases{
        {"", 0, 0},
        {"53ae", 3, 20},
        {"ae", 20, 20},
        {"60af", 16, 20},
        {"00ae", 20, 20},
        {"4fae", 20, 20},
        {"0103ae", 20, 20},
        {"ac4c", 1, 1},
        {"acad4d01", 2, 2},
        {"76a914" + Repeat("aa", 20) + "88ac", 1, 1},
        {"ac52aeadaf", 1 + 2 + 1 + 20, 1 + 20 + 1 + 20},
        {"babbbc", 0, 0},
        {"21" + Repeat("02", 33) + "ac", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const CScript s = FromHex(c.hex);
        EXPECT_EQ(s.CountSigOps(true), c.accurate);
        EXPECT_EQ(s.CountSigOps(false), c.inaccurate);
    }
}

// For a script hash output the signature operations are in the redeem script, which is the data of
// the last push in scriptSig. The count is zero if that script contains a non-push, cannot be read
// to its end, or ends in an operation without data.
TEST(ScriptTest, P2SHSigOpCounts)
{
    const CScript p2sh = FromHex("a914" + Repeat("aa", 20) + "87");
    // Accurate counting gives 2 here and the other way would give 20, so the expected 2 also shows
    // which one is used.
    const CScript redeem = FromHex("52" + Repeat("00", 0) + "52ae"); // OP_2 OP_2 OP_CHECKMULTISIG
    CScript sig_with_redeem;
    // The redeem script goes in as a byte vector and so becomes one push. The result is 00, 02 30
    // 01, 03 52 52 ae.
    sig_with_redeem << OP_0 << std::vector<unsigned char>{0x30, 0x01} << std::vector<unsigned char>(redeem.begin(), redeem.end());

    struct Case {
        std::string name;
        CScript output;
        CScript script_sig;
        unsigned expected;
    };
    // CScript(sig_with_redeem) makes a copy before the extra opcode is appended, so later rows
    // still start from the unchanged script. An output of another shape is counted by itself:
    // ac53ae gives 1 + 3 = 4 whatever scriptSig holds.
    const std::vector<Case> cases{
        {"redeem script counted", p2sh, sig_with_redeem, 2},
        {"non-push in scriptSig", p2sh, CScript(sig_with_redeem) << OP_NOP, 0},
        {"OP_NOP before the push", p2sh, FromHex("61" + ToHex(sig_with_redeem)), 0},
        {"truncated scriptSig", p2sh, FromHex(ToHex(sig_with_redeem) + "4c"), 0},
        {"last operation is a number", p2sh, CScript(sig_with_redeem) << OP_1, 0},
        {"last operation is OP_0", p2sh, CScript(sig_with_redeem) << OP_0, 0},
        {"empty scriptSig", p2sh, CScript(), 0},
        {"OP_RESERVED counts as push", p2sh, FromHex("50" + ToHex(sig_with_redeem)), 2},
        {"other output, own count", FromHex("ac53ae"), CScript(), 4},
        {"other output ignores scriptSig", FromHex("ac"), sig_with_redeem, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.output.CountP2SHSigOps(c.script_sig), c.expected) << c.name;
    }
}

// Pins the storage limits that affect memory use, 36 bytes inline and growth with spare room
// beyond that, and then the ordering of scripts.
TEST(ScriptTest, StorageAndOrdering)
{
    CScript s;
    for (int i = 0; i < 36; ++i) s << OP_NOP;
    EXPECT_TRUE(s.is_inline());
    EXPECT_EQ(s.allocated_memory(), 0u);
    s << OP_NOP;
    EXPECT_FALSE(s.is_inline());
    // The 37th byte moves the script to the heap with room to grow: 37 plus half of it rounded
    // down, 18, is 55.
    EXPECT_EQ(s.capacity(), 55u);

    // Copies of short scripts are inline whatever the source's form; longer copies are exact.
    CScript heap_copy(s);
    EXPECT_EQ(heap_copy.capacity(), 37u);
    s.resize(30);
    const CScript short_copy(s);
    EXPECT_TRUE(short_copy.is_inline());

    // Size decides first and bytes only between equal sizes, so ff comes before 0000. In the third
    // pair 7f must sort below ff, which holds only if bytes are compared as unsigned.
    const std::vector<std::pair<std::string, std::string>> ordered{
        {"", "00"},
        {"ff", "0000"},
        {"017f", "01ff"},
        {"a9" + Repeat("ff", 36), "00" + Repeat("00", 37)},
    };
    // Both directions are checked, and equal scripts below must give false, because a strict
    // ordering may not put a script before itself.
    for (const auto& [small, large] : ordered) {
        EXPECT_TRUE(CompareScripts(FromHex(small), FromHex(large))) << small << " < " << large;
        EXPECT_FALSE(CompareScripts(FromHex(large), FromHex(small))) << large;
    }
    EXPECT_FALSE(CompareScripts(FromHex("51"), FromHex("51")));
}

// The sizes cover an empty script, the inline limit at 36 and 37, and the step at 253 where the
// length prefix grows.
TEST(ScriptTest, Serialization)
{
    for (size_t size : {0u, 1u, 36u, 37u, 252u, 253u, 1000u}) {
        SCOPED_TRACE(size);
        CScript s;
        // The cast keeps the low byte of i * 7, so neighbouring bytes differ and shifted or
        // swapped data would not compare equal.
        for (size_t i = 0; i < size; ++i) s.push_back(static_cast<unsigned char>(i * 7));
        DataStream stream;
        stream << s;
        // Lengths below 253 take one byte. From 253 on, the first byte is the marker 253 and two
        // bytes of length follow, so for size 253 that first byte is a marker and not the length.
        const size_t prefix = size < 253 ? 1 : 3;
        EXPECT_EQ(stream.size(), prefix + size);
        EXPECT_EQ(static_cast<unsigned char>(stream[0]), size < 253 ? size : 253);
        // Starts with content so that reading has to replace it; appending would leave the 51 in
        // front, most visibly for size 0.
        CScript back = FromHex("51");
        stream >> back;
        EXPECT_EQ(back, s);
    }
}

TEST(ScriptTest, ScriptIdAndWitnessText)
{
    // HASH160 of the empty string and of the compressed generator point (well-known values).
    const std::vector<std::pair<std::string, std::string>> ids{
        {"", "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb"},
        {"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798", "751e76e8199196d454941c45d1b3a323f1433bd6"},
    };
    // The hash covers the raw script bytes. The 33 key bytes are used here as the script itself,
    // without a push in front.
    for (const auto& [script, id] : ids) {
        const CScriptID sid(FromHex(script));
        EXPECT_EQ(HexStr(std::span<const uint8_t>{sid.data(), sid.size()}), id);
    }

    CScriptWitness w;
    EXPECT_TRUE(w.IsNull());
    EXPECT_EQ(w.ToString(), "CScriptWitness()");
    w.stack = {{}, {0x01, 0xab}, {0xff}};
    EXPECT_FALSE(w.IsNull());
    // An empty item prints as nothing but keeps its separator, which is why a comma follows the
    // opening bracket.
    EXPECT_EQ(w.ToString(), "CScriptWitness(, 01ab, ff)");
    w.SetNull();
    EXPECT_TRUE(w.IsNull());
}

// Builds a 34-byte output: 00 20, then 32 bytes holding a big-endian length, the letters, one
// character and zeros. For "stamp" the padding is 32 - 2 - 5 - 1 = 24 bytes. At most 29 letters
// fit; with more, the unsigned subtraction would wrap to a huge count.
CScript StampOutput(unsigned length, const std::string& letters, char colon)
{
    std::string hex = "0020" + HexStr(std::vector<unsigned char>{static_cast<unsigned char>(length >> 8),
                                                                   static_cast<unsigned char>(length & 0xff)});
    hex += HexStr(std::span<const char>{letters.data(), letters.size()});
    hex += HexStr(std::vector<unsigned char>{static_cast<unsigned char>(colon)});
    hex += Repeat("00", 32 - 2 - letters.size() - 1);
    return FromHex(hex);
}

// The stored length plus its own two bytes is spread over chunks of 32 bytes, one for each output,
// and every output needed adds 41 to the result. Too few outputs give 0, and surplus outputs
// change nothing.
TEST(ScriptTest, StampOutputs)
{
    struct Case {
        CScript script;
        size_t outputs;
        size_t expected;
    };
    // 62 + 2 = 64 bytes need 2 outputs, so 2 * 41 = 82. 30 + 2 fills exactly one chunk, while 31 +
    // 2 = 33 needs a second. 65535 + 2 = 65537 needs 2049, so 2048 outputs are refused. The
    // letters match in either case, but the character after them must be a colon.
    const std::vector<Case> cases{
        {StampOutput(62, "stamp", ':'), 2, 82},
        {StampOutput(62, "stamp", ':'), 5, 82},
        {StampOutput(62, "stamp", ':'), 1, 0},
        {StampOutput(0, "stamp", ':'), 1, 41},
        {StampOutput(30, "STAMP", ':'), 1, 41},
        {StampOutput(31, "StAmP", ':'), 1, 0},
        {StampOutput(31, "StAmP", ':'), 2, 82},
        {StampOutput(65535, "stamp", ':'), 2049, 41 * 2049},
        {StampOutput(65535, "stamp", ':'), 2048, 0},
        {StampOutput(62, "stamp", ';'), 2, 0},
        {StampOutput(62, "stamq", ':'), 2, 0},
        {StampOutput(62, "st@mp", ':'), 2, 0},
        {FromHex("0014" + Repeat("00", 20)), 2, 0},
        {FromHex("0021" + Repeat("00", 33)), 2, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(MatchStampDataOutput(c.script, c.outputs), c.expected) << "case " << i;
        // The combined count must agree with the matcher and book the bytes as embedded. In rows
        // without a match the later script scan has to find nothing as well.
        const auto [carrier, embedded] = CountEmbeddedDataBytes(c.script, c.outputs);
        EXPECT_EQ(carrier, 0u) << "case " << i;
        EXPECT_EQ(embedded, c.expected) << "case " << i;
    }
}

std::vector<unsigned char> Bytes(const std::string& hex) { return ParseHex(hex); }

// Only a witness of five items whose last item has 65 bytes is expected to count. The count is the
// size of the first item plus the script in the fourth, less 34 for each key check, and requires a
// push of exactly the two bytes 6f 70.
TEST(ScriptTest, WitnessOpData)
{
    const std::string key_check = "20" + Repeat("02", 32) + "ad"; // 34 bytes
    struct Case {
        std::string name;
        CScriptWitness witness;
        size_t expected;
    };
    // Each row changes one property of an otherwise matching witness, so the defaults are the
    // matching values.
    auto make = [&](size_t first, const std::string& script_hex, size_t last = 65, size_t items = 5) {
        CScriptWitness w;
        w.stack.resize(items);
        w.stack[0].assign(first, 0x01);
        // With four items index 3 is also the last one, and the assignment below replaces the
        // script. The order matters for that row only; with five or six items the two places
        // differ.
        if (items > 3) w.stack[3] = Bytes(script_hex);
        w.stack[items - 1].assign(last, 0x02);
        return w;
    };
    // The script has 34 + 3 + 1 = 38 bytes, so with a first item of 10 bytes the count is 10 + 38
    // - 34 = 14.
    const std::string marked = key_check + "026f70" + "75";
    // A key pushed through 4c is not deducted, so that row keeps all 38 script bytes. A script
    // that breaks off after the marker still counts in full, as 2 + 4; one that breaks off before
    // it gives 0.
    const std::vector<Case> cases{
        {"marked, one key check", make(10, marked), 10 + 38 - 34},
        {"marked, two key checks", make(7, key_check + key_check + "026f7075"), 7 + 72 - 68},
        {"marked, no key check", make(3, "026f7075"), 3 + 4},
        {"marker in PUSHDATA1", make(3, "4c026f70"), 3 + 4},
        {"key check after PUSHDATA1 not counted", make(3, "4c20" + Repeat("02", 32) + "ad026f70"), 3 + 38},
        {"no marker", make(10, key_check + "026f71"), 0},
        {"marker of three bytes", make(10, "036f7070"), 0},
        {"last item 64 bytes", make(10, marked, 64), 0},
        {"four items", make(10, marked, 65, 4), 0},
        {"six items", make(10, marked, 65, 6), 0},
        {"truncated after the marker", make(2, "026f704c"), 2 + 4},
        {"truncated before the marker", make(2, "4c026f"), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CountWitnessOpDataBytes(c.witness), c.expected) << c.name;
    }
}

// The result is a pair. An OP_RETURN outside any conditional makes the whole script carrier data
// and drops embedded bytes found earlier; otherwise the scan adds up embedded bytes.
TEST(ScriptTest, EmbeddedData)
{
    struct Case {
        std::string hex;
        size_t carrier;
        size_t embedded;
    };
    // In 0063...68 the whole envelope counts: 2 opening bytes, 11 for the push and 1 closing byte
    // make 14, and a nested envelope is not added twice. A push followed directly by 75 counts
    // with its drop, so 01aa75 and 02aabb75 give 3 + 4 = 7. A script that cannot be parsed, or
    // with a 68 that closes nothing, counts whole. An envelope left open gives 0.
    const std::vector<Case> cases{
        {"", 0, 0},
        {"6a28" + Repeat("00", 40), 42, 0},
        {"6a", 1, 0},
        {"00630a" + Repeat("11", 10) + "6851", 0, 14},
        {"14" + Repeat("22", 20) + "7551", 0, 22},
        {"68", 0, 1},
        {"51684f", 0, 3},
        {"514d01", 0, 3},
        {"4c", 0, 1},
        {"636a68", 0, 0},
        {"00630063686851", 0, 6},
        {"006301aa", 0, 0},
        {"006468", 0, 0},
        {"01aa756a", 4, 0},
        {"01aa5175", 0, 0},
        {"01aa7502aabb75", 0, 7},
        {"4c02aabb75", 0, 5},
        {"0075", 0, 2},
        {"4f75", 0, 0},
        {"0063016a6a68", 0, 6},
        {"00630175687576", 0, 5},
        {"5163006301aa6868", 0, 5},
        {"51630063016868686a", 9, 0},
        {"006300686a", 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex.substr(0, 24));
        const auto [carrier, embedded] = CountEmbeddedDataBytes(FromHex(c.hex), 1);
        EXPECT_EQ(carrier, c.carrier);
        EXPECT_EQ(embedded, c.embedded);
    }

    // Detector order: a stamp output wins over everything, a marked witness over the script scan.
    CScriptWitness marked;
    // First item 2 bytes plus script 3 bytes make 5 embedded bytes. Scanning 6a01aa alone would
    // give 3 carrier bytes, so the result shows which detector answered.
    marked.stack = {Bytes("aabb"), {}, {}, Bytes("026f70"), std::vector<unsigned char>(65, 0)};
    EXPECT_EQ(CountEmbeddedDataBytes(FromHex("6a01aa"), 0, &marked), (std::pair<size_t, size_t>{0, 5}));
    EXPECT_EQ(CountEmbeddedDataBytes(StampOutput(62, "stamp", ':'), 2, &marked), (std::pair<size_t, size_t>{0, 82}));
    // Inputs pass 0 outputs, so a stamp-shaped script falls through to the witness and the scan.
    EXPECT_EQ(CountEmbeddedDataBytes(StampOutput(62, "stamp", ':'), 0, &marked), (std::pair<size_t, size_t>{0, 5}));
    CScriptWitness unmarked;
    unmarked.stack = {Bytes("aabb")};
    // One item is not the marked shape, so the witness is passed over and the script scan decides.
    EXPECT_EQ(CountEmbeddedDataBytes(FromHex("6a01aa"), 0, &unmarked), (std::pair<size_t, size_t>{3, 0}));
}

} // namespace
