/*
 * Runs small hand-built scripts through EvalScript and checks the return value, the error code
 * and, where given, the final stack. Table-driven tests describe each script as a Row, built with
 * the CScript helpers at the top, and hand the table to RunRows, which evaluates every row in
 * isolation. The lock-time and state tests call EvalScript themselves because they also look at
 * checker call counts or at ScriptExecutionData. A ScriptedChecker stands where a transaction
 * checker would be, so no transaction is needed. Limits are tested as pairs, one value that just
 * passes and one that just fails.
 */
#include <script/interpreter.h>

#include <crypto/hex_base.h>
#include <test/util/scripted_checker.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Stack = std::vector<Bytes>;

Bytes H(std::string_view hex) { return ParseHex(hex); }

// Joins the raw bytes of two scripts. Streaming the second one as data would wrap it in a push
// instead, so its opcodes would not run. An unfinished push at the end of the first script would
// swallow bytes of the second.
CScript Cat(CScript a, const CScript& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

CScript Repeat(opcodetype op, int n)
{
    CScript s;
    for (int i = 0; i < n; ++i) s << op;
    return s;
}

// The stream operator picks the push opcode from the length, so 520 bytes become 523 with
// OP_PUSHDATA2. It does not enforce the item limit, which is what lets the tests build a 521-byte
// push for EvalScript to reject.
CScript Push(size_t size, unsigned char fill = 0xab) { return CScript() << Bytes(size, fill); }

// One evaluation and its expected outcome. Stacks are listed bottom first, so the last element is
// the top. An error of SCRIPT_ERR_OK means the script must succeed. A row without a result leaves
// the final stack unchecked, while an explicit empty Stack demands that nothing remains.
struct Row {
    std::string name;
    CScript script;
    Stack stack;
    uint32_t flags;
    SigVersion sigversion;
    ScriptError error;
    std::optional<Stack> result{};
};

// Evaluates each row and reports mismatches under the row's name. Failures do not stop the loop,
// so one run shows all broken rows. The checker is shared by the rows of a table; the default one
// is enough because no row gets as far as verifying a signature.
void RunRows(const std::vector<Row>& rows, ScriptedChecker checker = {})
{
    for (const Row& row : rows) {
        // EvalScript changes the stack in place, so it works on a copy and the row keeps its
        // input.
        Stack stack = row.stack;
        ScriptExecutionData execdata;
        // Tapscript signature opcodes draw on this weight budget and expect it to be marked as
        // initialised. A new object for each row keeps one row from spending the budget or
        // inheriting the state of another.
        execdata.m_validation_weight_left_init = true;
        execdata.m_validation_weight_left = 1000;
        ScriptError err = SCRIPT_ERR_OK;
        const bool ok = EvalScript(stack, row.script, row.flags, checker, row.sigversion, execdata, &err);
        EXPECT_EQ(ok, row.error == SCRIPT_ERR_OK) << row.name;
        // The error is compared as well as the result, since a script can fail for a different
        // reason than the one the row is about.
        EXPECT_EQ(err, row.error) << row.name << ": " << ScriptErrorText(err);
        if (row.result) {
            EXPECT_EQ(stack, *row.result) << row.name;
        }
    }
}

constexpr SigVersion BASE = SigVersion::BASE;
constexpr SigVersion V0 = SigVersion::WITNESS_V0;
constexpr SigVersion TAP = SigVersion::TAPSCRIPT;

// 19 pushes of 520 bytes (523 bytes each with their PUSHDATA2 prefix) and OP_0s up to the size asked.
CScript ScriptOfSize(size_t size)
{
    CScript s;
    // The pushes take 19 * 523 = 9937 bytes, leaving 63 OP_0s for a size of 10000 and 64 for
    // 10001. That makes at most 83 stack items and no counted operations, so the size limit is the
    // only one these scripts can hit. A requested size below 9937 still yields 9937 bytes.
    for (int i = 0; i < 19; ++i) s << Bytes(520, 0x11);
    while (s.size() < size) s << OP_0;
    return s;
}

} // namespace

// An item is false when all its bytes are zero, except that the last may be 0x80, which is
// negative zero. Position matters: {0x00, 0x80} style endings are false, but {0x80, 0x00} is true
// because its 0x80 is not the last byte. The empty item is false too.
TEST(InterpreterTest, StackItemTruth)
{
    const std::vector<std::pair<Bytes, bool>> cases = {
        {{}, false}, {{0x00}, false}, {{0x00, 0x00, 0x00}, false}, {{0x80}, false}, {{0x00, 0x00, 0x80}, false},
        {{0x01}, true}, {{0x80, 0x00}, true}, {{0x00, 0x80, 0x00}, true}, {{0x00, 0x01}, true}, {{0x81}, true},
    };
    for (const auto& [item, truth] : cases) {
        EXPECT_EQ(StackItemIsTrue(item), truth) << HexStr(item);
    }
}

// Covers script size, push size, operation count and stack depth. Tapscript drops the size and
// operation limits but keeps those on pushes and stack depth.
TEST(InterpreterTest, Limits)
{
    // OP_1 adds nothing to the count, so the number of OP_NOPs is the number of counted
    // operations. It also leaves a true item behind.
    const CScript ops201 = Cat(CScript() << OP_1, Repeat(OP_NOP, 201));
    const CScript ops202 = Cat(CScript() << OP_1, Repeat(OP_NOP, 202));
    // OP_IF and OP_ENDIF count as well: 2 + 199 = 201.
    const CScript dead199 = Cat(Cat(CScript() << OP_0 << OP_IF, Repeat(OP_NOP, 199)), CScript() << OP_ENDIF);
    // Here the count is 2 + 200 = 202. OP_IF is the first, the skipped OP_NOPs run up to 201, and
    // OP_ENDIF is the one that goes over, which shows that skipped opcodes are counted.
    const CScript dead200 = Cat(Cat(CScript() << OP_0 << OP_IF, Repeat(OP_NOP, 200)), CScript() << OP_ENDIF);
    // Pushes, OP_1..OP_16 and OP_RESERVED are not counted.
    const CScript uncounted = Cat(Cat(Cat(Repeat(OP_16, 300), Push(3) << OP_0 << OP_IF << OP_RESERVED << OP_ENDIF),
                                      Repeat(OP_NOP, 199)),
                                  CScript());
    // One below the maximum of 1000, so a single OP_1 reaches the limit and a second one passes
    // it.
    const Stack big_stack(999, Bytes{0x01});

    // These are fatal assertions because the size rows below would prove nothing if the helper
    // missed the exact boundary.
    ASSERT_EQ(ScriptOfSize(10000).size(), 10000U);
    ASSERT_EQ(ScriptOfSize(10001).size(), 10001U);

    // Push size is checked even in a branch that is not taken, and SCRIPT_VERIFY_RESTRICT_DATA
    // lowers its maximum from 520 to 256. Stack depth is checked after each opcode, so going to
    // 1001 fails although the next opcode would drop an item. Main and alternate stack are added
    // together: moving one of 999 items across leaves 998 + 1, and two OP_1s then make 1001. The
    // "uncounted" row has 2 + 199 = 201 counted operations despite its 300 OP_16s.
    RunRows({
        {"10000 bytes", ScriptOfSize(10000), {}, 0, BASE, SCRIPT_ERR_OK},
        {"10001 bytes", ScriptOfSize(10001), {}, 0, BASE, SCRIPT_ERR_SCRIPT_TOO_BIG},
        {"10001 bytes v0", ScriptOfSize(10001), {}, 0, V0, SCRIPT_ERR_SCRIPT_TOO_BIG},
        {"10001 bytes tapscript", ScriptOfSize(10001), {}, 0, TAP, SCRIPT_ERR_OK},

        {"push 520", Push(520), {}, 0, BASE, SCRIPT_ERR_OK, Stack{Bytes(520, 0xab)}},
        {"push 521", Push(521), {}, 0, BASE, SCRIPT_ERR_PUSH_SIZE},
        {"push 521 tapscript", Push(521), {}, 0, TAP, SCRIPT_ERR_PUSH_SIZE},
        {"push 521 unexecuted", Cat(CScript() << OP_0 << OP_IF, Push(521)) << OP_ENDIF, {}, 0, BASE, SCRIPT_ERR_PUSH_SIZE},
        {"push 256 restricted", Push(256), {}, SCRIPT_VERIFY_RESTRICT_DATA, BASE, SCRIPT_ERR_OK},
        {"push 257 restricted", Push(257), {}, SCRIPT_VERIFY_RESTRICT_DATA, BASE, SCRIPT_ERR_PUSH_SIZE},
        {"push 257 restricted unexecuted", Cat(CScript() << OP_0 << OP_IF, Push(257)) << OP_ENDIF, {},
         SCRIPT_VERIFY_RESTRICT_DATA, V0, SCRIPT_ERR_PUSH_SIZE},
        {"push 257 unrestricted", Push(257), {}, 0, BASE, SCRIPT_ERR_OK},

        {"201 ops", ops201, {}, 0, BASE, SCRIPT_ERR_OK},
        {"202 ops", ops202, {}, 0, BASE, SCRIPT_ERR_OP_LIMIT},
        {"202 ops v0", ops202, {}, 0, V0, SCRIPT_ERR_OP_LIMIT},
        {"202 ops tapscript", ops202, {}, 0, TAP, SCRIPT_ERR_OK},
        {"201 ops unexecuted", dead199, {}, 0, BASE, SCRIPT_ERR_OK},
        {"202 ops unexecuted", dead200, {}, 0, BASE, SCRIPT_ERR_OP_LIMIT},
        {"uncounted", uncounted, {}, 0, BASE, SCRIPT_ERR_OK},

        {"1000 items", Repeat(OP_1, 1), big_stack, 0, BASE, SCRIPT_ERR_OK},
        {"1001 items", Repeat(OP_1, 2), big_stack, 0, BASE, SCRIPT_ERR_STACK_SIZE},
        {"1001 items with altstack", CScript() << OP_TOALTSTACK << OP_1 << OP_1, big_stack, 0, TAP,
         SCRIPT_ERR_STACK_SIZE},
        {"1000 items after a drop", CScript() << OP_DROP << OP_1, Stack(1000, Bytes{}), 0, BASE, SCRIPT_ERR_OK},
        {"1001 items before a drop", CScript() << OP_1 << OP_DROP, Stack(1000, Bytes{}), 0, BASE, SCRIPT_ERR_STACK_SIZE},
        {"1000 pushed", Repeat(OP_1, 1000), {}, 0, BASE, SCRIPT_ERR_OK},
        {"1001 pushed", Repeat(OP_1, 1001), {}, 0, BASE, SCRIPT_ERR_STACK_SIZE},
    });
}

// Separates opcodes that fail wherever they appear from those that fail only when executed, and
// checks how OP_IF, OP_ELSE and OP_ENDIF nest and pair up.
TEST(InterpreterTest, UnexecutedBranches)
{
    std::vector<Row> rows;
    // Disabled opcodes make the script fail even when the surrounding OP_IF is not taken, and do
    // so under all three signature versions.
    for (opcodetype op : {OP_CAT, OP_SUBSTR, OP_LEFT, OP_RIGHT, OP_INVERT, OP_AND, OP_OR, OP_XOR, OP_2MUL, OP_2DIV, OP_MUL,
                          OP_DIV, OP_MOD, OP_LSHIFT, OP_RSHIFT}) {
        for (SigVersion sv : {BASE, V0, TAP}) {
            rows.push_back({GetOpName(op), CScript() << OP_0 << OP_IF << op << OP_ENDIF, {}, 0, sv, SCRIPT_ERR_DISABLED_OPCODE});
        }
    }
    // OP_0 keeps OP_IF from running the opcode. The closing OP_7 shows that evaluation went on
    // past the branch, so a tolerated opcode leaves exactly {7}.
    const auto dead = [](opcodetype op) { return CScript() << OP_0 << OP_IF << op << OP_ENDIF << OP_7; };
    // OP_VERIF and OP_VERNOTIF lie between OP_IF and OP_ENDIF in opcode order, a range that is
    // processed even in a dead branch, so they fail where OP_VER does not. Minimal encoding is
    // checked only for executed pushes, but a push cut off at the end of the script cannot be
    // decoded and fails anywhere. Each OP_ELSE flips the branch: starting from false, 3 is
    // skipped, 4 runs, 5 is skipped and 6 runs, leaving {4}, {6}. An inner OP_IF in a dead branch
    // consumes nothing, and its OP_ELSE does not turn execution on.
    rows.insert(rows.end(), {
        {"VERIF unexecuted", dead(OP_VERIF), {}, 0, BASE, SCRIPT_ERR_BAD_OPCODE},
        {"VERNOTIF unexecuted", dead(OP_VERNOTIF), {}, 0, TAP, SCRIPT_ERR_BAD_OPCODE},
        {"RESERVED unexecuted", dead(OP_RESERVED), {}, 0, BASE, SCRIPT_ERR_OK, Stack{{7}}},
        {"VER unexecuted", dead(OP_VER), {}, 0, BASE, SCRIPT_ERR_OK, Stack{{7}}},
        {"0xff unexecuted", dead(OP_INVALIDOPCODE), {}, 0, BASE, SCRIPT_ERR_OK, Stack{{7}}},
        {"RETURN unexecuted", dead(OP_RETURN), {}, 0, BASE, SCRIPT_ERR_OK, Stack{{7}}},
        {"reserved NOP unexecuted", dead(OP_NOP4), {}, SCRIPT_VERIFY_REJECT_RESERVED_NOPS, BASE, SCRIPT_ERR_OK},
        {"non-minimal push unexecuted", CScript() << OP_0 << OP_IF << OP_PUSHDATA1 << OP_0 << OP_ENDIF, {},
         SCRIPT_VERIFY_MINIMAL_PUSHES, BASE, SCRIPT_ERR_OK, Stack{}},
        {"codeseparator unexecuted, fixed script code", dead(OP_CODESEPARATOR), {}, SCRIPT_VERIFY_FIXED_SCRIPTCODE, BASE,
         SCRIPT_ERR_CODESEPARATOR_NON_WITNESS},
        {"codeseparator v0, fixed script code", CScript() << OP_CODESEPARATOR, {}, SCRIPT_VERIFY_FIXED_SCRIPTCODE, V0,
         SCRIPT_ERR_OK},
        {"truncated push unexecuted", CScript() << OP_0 << OP_IF << OP_PUSHDATA1, {}, 0, BASE, SCRIPT_ERR_BAD_OPCODE},
        {"nested false branch stays off on both sides",
         CScript() << OP_0 << OP_IF << OP_1 << OP_IF << OP_RETURN << OP_ELSE << OP_RETURN << OP_ENDIF << OP_ELSE << OP_2
                   << OP_ENDIF,
         {}, 0, BASE, SCRIPT_ERR_OK, Stack{{2}}},
        {"else of true", CScript() << OP_1 << OP_IF << OP_3 << OP_ELSE << OP_4 << OP_ENDIF, {}, 0, BASE, SCRIPT_ERR_OK,
         Stack{{3}}},
        {"else toggles repeatedly", CScript() << OP_0 << OP_IF << OP_3 << OP_ELSE << OP_4 << OP_ELSE << OP_5 << OP_ELSE
                                              << OP_6 << OP_ENDIF,
         {}, 0, BASE, SCRIPT_ERR_OK, Stack{{4}, {6}}},
        {"notif", CScript() << OP_0 << OP_NOTIF << OP_3 << OP_ENDIF, {}, 0, BASE, SCRIPT_ERR_OK, Stack{{3}}},
        {"if without stack", CScript() << OP_IF << OP_ENDIF, {}, 0, BASE, SCRIPT_ERR_INVALID_IF},
        {"else alone", CScript() << OP_ELSE, {}, 0, BASE, SCRIPT_ERR_INVALID_IF},
        {"endif alone", CScript() << OP_ENDIF, {}, 0, BASE, SCRIPT_ERR_INVALID_IF},
        {"unclosed if", CScript() << OP_1 << OP_IF, {}, 0, BASE, SCRIPT_ERR_INVALID_IF},
        {"unclosed false if", CScript() << OP_0 << OP_IF << OP_ELSE, {}, 0, BASE, SCRIPT_ERR_INVALID_IF},
    });
    RunRows(rows);
}

// Shows which arguments OP_IF and OP_NOTIF accept under each signature version. In tapscript the
// argument must be empty or exactly 0x01 whatever the flags; in witness v0 that rule needs
// SCRIPT_VERIFY_MINIMAL_IF; base scripts ignore the flag.
TEST(InterpreterTest, IfArguments)
{
    // Makes a stack with one item. Passing {} therefore gives a stack holding one empty item, not
    // an empty stack, which would fail for lack of an argument.
    const auto if_on = [](Bytes arg) { return Stack{std::move(arg)}; };
    // An 8 on the final stack means the first branch ran and a 9 means the second. In the OP_NOTIF
    // variant the first branch is the one for a false argument.
    const CScript s = CScript() << OP_IF << OP_8 << OP_ELSE << OP_9 << OP_ENDIF;
    const CScript n = CScript() << OP_NOTIF << OP_8 << OP_ELSE << OP_9 << OP_ENDIF;
    // The value {0x01, 0x00} is true but two bytes long, so the minimal rule rejects it on form
    // alone. With SCRIPT_VERIFY_RESTRICT_DATA tapscript refuses even the two well-formed
    // arguments, reporting the same minimal-if error, while witness v0 still runs the conditional.
    RunRows({
        {"base 0x02", s, if_on({0x02}), SCRIPT_VERIFY_MINIMAL_IF, BASE, SCRIPT_ERR_OK, Stack{{8}}},
        {"base negative zero", s, if_on({0x80}), 0, BASE, SCRIPT_ERR_OK, Stack{{9}}},
        {"tapscript 0x02", s, if_on({0x02}), 0, TAP, SCRIPT_ERR_TAPSCRIPT_MINIMAL_IF},
        {"tapscript 0x00", n, if_on({0x00}), 0, TAP, SCRIPT_ERR_TAPSCRIPT_MINIMAL_IF},
        {"tapscript 0x01", s, if_on({0x01}), 0, TAP, SCRIPT_ERR_OK, Stack{{8}}},
        {"tapscript empty notif", n, if_on({}), 0, TAP, SCRIPT_ERR_OK, Stack{{8}}},
        {"tapscript restricted 0x01", s, if_on({0x01}), SCRIPT_VERIFY_RESTRICT_DATA, TAP, SCRIPT_ERR_TAPSCRIPT_MINIMAL_IF},
        {"tapscript restricted empty", s, if_on({}), SCRIPT_VERIFY_RESTRICT_DATA, TAP, SCRIPT_ERR_TAPSCRIPT_MINIMAL_IF},
        {"v0 minimal-if 0x02", s, if_on({0x02}), SCRIPT_VERIFY_MINIMAL_IF, V0, SCRIPT_ERR_MINIMAL_IF},
        {"v0 minimal-if 0x0100", n, if_on({0x01, 0x00}), SCRIPT_VERIFY_MINIMAL_IF, V0, SCRIPT_ERR_MINIMAL_IF},
        {"v0 minimal-if 0x01", s, if_on({0x01}), SCRIPT_VERIFY_MINIMAL_IF, V0, SCRIPT_ERR_OK, Stack{{8}}},
        {"v0 without flag 0x02", s, if_on({0x02}), 0, V0, SCRIPT_ERR_OK, Stack{{8}}},
        {"v0 restricted does not forbid if", s, if_on({}), SCRIPT_VERIFY_RESTRICT_DATA, V0, SCRIPT_ERR_OK, Stack{{9}}},
    });
}

// Checks when the two lock opcodes decide by themselves and when they ask the checker. The number
// of checker calls is part of the expectation, because a result alone cannot tell a passed check
// from a skipped one.
TEST(InterpreterTest, LockTimeAndSequence)
{
    struct Case {
        std::string name;
        Bytes operand;
        opcodetype op;
        uint32_t flags;
        // Given to both the lock-time and the sequence answer, so one field serves either opcode.
        // In rows with no expected call it is often set against the expected result, so that an
        // unwanted use would show.
        bool checker_answer;
        ScriptError error;
        int checker_calls;
    };
    const uint32_t cltv = SCRIPT_VERIFY_CHECK_LOCK_TIME;
    const uint32_t csv = SCRIPT_VERIFY_CHECK_SEQUENCE;
    // Without its flag the opcode acts as a no-op, even when reserved NOPs are rejected, and a
    // negative operand goes unnoticed. Operands may have five bytes: 0xffffffff needs a fifth
    // because the top bit of the last byte is the sign. Six bytes fail to decode and give
    // SCRIPT_ERR_UNKNOWN. For OP_CHECKSEQUENCEVERIFY, 2^31 has the disable bit set and passes
    // unasked. The sign must be tested before that bit, since -1 and -2^31 also have bit 31 set in
    // two's complement.
    const std::vector<Case> cases = {
        {"cltv without flag", {0x81}, OP_CHECKLOCKTIMEVERIFY, SCRIPT_VERIFY_REJECT_RESERVED_NOPS, false, SCRIPT_ERR_OK, 0},
        {"cltv satisfied", {0x10, 0x27}, OP_CHECKLOCKTIMEVERIFY, cltv, true, SCRIPT_ERR_OK, 1},
        {"cltv unsatisfied", {0x10, 0x27}, OP_CHECKLOCKTIMEVERIFY, cltv, false, SCRIPT_ERR_UNSATISFIED_LOCKTIME, 1},
        {"cltv negative", {0x81}, OP_CHECKLOCKTIMEVERIFY, cltv, true, SCRIPT_ERR_NEGATIVE_LOCKTIME, 0},
        {"cltv five bytes", {0xff, 0xff, 0xff, 0xff, 0x00}, OP_CHECKLOCKTIMEVERIFY, cltv, true, SCRIPT_ERR_OK, 1},
        {"cltv six bytes", {0xff, 0xff, 0xff, 0xff, 0x00, 0x00}, OP_CHECKLOCKTIMEVERIFY, cltv, true, SCRIPT_ERR_UNKNOWN, 0},
        {"cltv non-minimal", {0x01, 0x00}, OP_CHECKLOCKTIMEVERIFY, cltv | SCRIPT_VERIFY_MINIMAL_PUSHES, true,
         SCRIPT_ERR_UNKNOWN, 0},
        {"csv without flag", {0x81}, OP_CHECKSEQUENCEVERIFY, SCRIPT_VERIFY_REJECT_RESERVED_NOPS, false, SCRIPT_ERR_OK, 0},
        {"csv satisfied", {0x05}, OP_CHECKSEQUENCEVERIFY, csv, true, SCRIPT_ERR_OK, 1},
        {"csv unsatisfied", {0x05}, OP_CHECKSEQUENCEVERIFY, csv, false, SCRIPT_ERR_UNSATISFIED_LOCKTIME, 1},
        {"csv disable bit", {0x00, 0x00, 0x00, 0x80, 0x00}, OP_CHECKSEQUENCEVERIFY, csv, false, SCRIPT_ERR_OK, 0},
        {"csv minus one", {0x81}, OP_CHECKSEQUENCEVERIFY, csv, true, SCRIPT_ERR_NEGATIVE_LOCKTIME, 0},
        {"csv most negative", {0xff, 0xff, 0xff, 0xff, 0xff}, OP_CHECKSEQUENCEVERIFY, csv, true,
         SCRIPT_ERR_NEGATIVE_LOCKTIME, 0},
        {"csv negative 2^31", {0x00, 0x00, 0x00, 0x80, 0x80}, OP_CHECKSEQUENCEVERIFY, csv, true,
         SCRIPT_ERR_NEGATIVE_LOCKTIME, 0},
    };
    for (const Case& c : cases) {
        // A new checker for each case starts its call counters from zero.
        ScriptedChecker checker;
        checker.locktime_result = c.checker_answer;
        checker.sequence_result = c.checker_answer;
        Stack stack{c.operand};
        ScriptError err;
        const bool ok = EvalScript(stack, CScript() << c.op, c.flags, checker, BASE, &err);
        EXPECT_EQ(ok, c.error == SCRIPT_ERR_OK) << c.name;
        EXPECT_EQ(err, c.error) << c.name;
        // A case runs one opcode, so the sum of both counters is enough to show whether the
        // checker was consulted.
        EXPECT_EQ(checker.locktime_calls + checker.sequence_calls, c.checker_calls) << c.name;
        // Both opcodes read the top item without popping it, which is what lets them replace a
        // former NOP. After a failure the stack is not examined.
        if (ok) {
            EXPECT_EQ(stack, Stack{c.operand}) << c.name << ": the operand stays";
        }
    }

    ScriptError err;
    Stack empty;
    // With no operand the opcode fails before any decoding. The stack is still empty after this,
    // so the second opcode can use it as well.
    EXPECT_FALSE(EvalScript(empty, CScript() << OP_CHECKLOCKTIMEVERIFY, cltv, ScriptedChecker{}, BASE, &err));
    EXPECT_EQ(err, SCRIPT_ERR_STACK_OPERATION);
    EXPECT_FALSE(EvalScript(empty, CScript() << OP_CHECKSEQUENCEVERIFY, csv, ScriptedChecker{}, BASE, &err));
    EXPECT_EQ(err, SCRIPT_ERR_STACK_OPERATION);
}

// Runs opcodes that have no valid meaning when executed, along with malformed or wastefully
// encoded pushes.
TEST(InterpreterTest, ReservedAndInvalidOpcodes)
{
    std::vector<Row> rows;
    // OP_NOP2 and OP_NOP3 are absent because those codes are now OP_CHECKLOCKTIMEVERIFY and
    // OP_CHECKSEQUENCEVERIFY. Each of the others fails with the flag and does nothing without it.
    for (opcodetype op : {OP_NOP1, OP_NOP4, OP_NOP5, OP_NOP6, OP_NOP7, OP_NOP8, OP_NOP9, OP_NOP10}) {
        rows.push_back({GetOpName(op), CScript() << op, {}, SCRIPT_VERIFY_REJECT_RESERVED_NOPS, BASE, SCRIPT_ERR_RESERVED_NOP});
        rows.push_back({GetOpName(op), CScript() << op, {}, 0, BASE, SCRIPT_ERR_OK});
    }
    for (int op : {0x50, 0x62, 0x65, 0x66, 0x89, 0x8a, 0xbd, 0xc0, 0xfe, 0xff}) {
        for (SigVersion sv : {BASE, V0, TAP}) {
            // The cast makes the stream operator write the bare opcode byte; a plain integer would
            // be pushed as a number. The row name shows the code in decimal, so 0x50 appears as
            // "opcode 80".
            rows.push_back({"opcode " + std::to_string(op), CScript() << static_cast<opcodetype>(op), {}, 0, sv,
                            SCRIPT_ERR_BAD_OPCODE});
        }
    }
    // In the push rows, opcodes double as length and data bytes. OP_PUSHDATA2 needs two length
    // bytes but finds one, and 0x4b asks for 75 data bytes where one follows. After OP_PUSHDATA1
    // with length 1, OP_1 is data, so the stack receives its byte 0x51. The three-item stacks
    // given to the signature opcodes rule out a failure for too few items.
    rows.insert(rows.end(), {
        {"nop", CScript() << OP_NOP, {}, SCRIPT_VERIFY_REJECT_RESERVED_NOPS, BASE, SCRIPT_ERR_OK},
        {"tapscript cat", CScript() << OP_CAT, {{1}, {2}}, 0, TAP, SCRIPT_ERR_DISABLED_OPCODE},
        {"tapscript modern sig", CScript() << OP_CHECKMODERNSIG, {{1}, {1}, {1}}, 0, TAP, SCRIPT_ERR_BAD_OPCODE},
        {"base checksigadd", CScript() << OP_CHECKSIGADD, {{}, {}, {}}, 0, BASE, SCRIPT_ERR_BAD_OPCODE},
        {"return", CScript() << OP_RETURN, {}, 0, BASE, SCRIPT_ERR_OP_RETURN},
        {"truncated pushdata2", CScript() << OP_PUSHDATA2 << OP_1, {}, 0, BASE, SCRIPT_ERR_BAD_OPCODE},
        {"truncated direct push", CScript() << static_cast<opcodetype>(0x4b) << OP_1, {}, 0, BASE, SCRIPT_ERR_BAD_OPCODE},
        {"non-minimal pushdata1", CScript() << OP_PUSHDATA1 << static_cast<opcodetype>(1) << OP_1, {},
         SCRIPT_VERIFY_MINIMAL_PUSHES, BASE, SCRIPT_ERR_MINIMAL_PUSH},
        {"non-minimal pushdata1 allowed", CScript() << OP_PUSHDATA1 << static_cast<opcodetype>(1) << OP_1, {}, 0, BASE,
         SCRIPT_ERR_OK, Stack{{0x51}}},
        {"push of 0x05 instead of OP_5", CScript() << Bytes{0x05}, {}, SCRIPT_VERIFY_MINIMAL_PUSHES, V0,
         SCRIPT_ERR_MINIMAL_PUSH},
    });
    RunRows(rows);
}

// Gives each stack opcode distinct items, so that a wrong order or a wrong copy is visible in the
// result, and then checks each kind of missing operand.
TEST(InterpreterTest, StackOperations)
{
    const Stack abcdef{{0xa}, {0xb}, {0xc}, {0xd}, {0xe}, {0xf}};
    // Returns the top n items in their original order, so last(3) is {0xd}, {0xe}, {0xf}. The
    // count must not exceed the six available.
    const auto last = [&](size_t n) { return Stack(abcdef.end() - n, abcdef.end()); };
    const auto so = [](std::string name, CScript script, Stack in, Stack out) {
        return Row{std::move(name), std::move(script), std::move(in), 0, BASE, SCRIPT_ERR_OK, std::move(out)};
    };
    // Callers pass too few items, such as two for OP_3DUP. No result is set because the stack
    // after a failure is not part of the expectation.
    const auto short_stack = [](opcodetype op, Stack in) {
        return Row{GetOpName(op) + " short", CScript() << op, std::move(in), 0, BASE, SCRIPT_ERR_STACK_OPERATION};
    };
    // OP_PICK and OP_ROLL count from the top after removing their index, so with three items 0 to
    // 2 are valid and 2 reaches the deepest. Index 0x7fffffff decodes but is out of range, a stack
    // error, while a five-byte index fails to decode. OP_SIZE keeps its item and pushes 200 as
    // {0xc8, 0x00}, the extra byte keeping 0xc8 from reading as negative. A zero depth or size is
    // pushed as the empty item.
    RunRows({
        so("2drop", CScript() << OP_2DROP, last(3), {{0xd}}),
        so("2dup", CScript() << OP_2DUP, last(2), {{0xe}, {0xf}, {0xe}, {0xf}}),
        so("3dup", CScript() << OP_3DUP, last(3), {{0xd}, {0xe}, {0xf}, {0xd}, {0xe}, {0xf}}),
        so("2over", CScript() << OP_2OVER, last(4), {{0xc}, {0xd}, {0xe}, {0xf}, {0xc}, {0xd}}),
        so("2rot", CScript() << OP_2ROT, abcdef, {{0xc}, {0xd}, {0xe}, {0xf}, {0xa}, {0xb}}),
        so("2swap", CScript() << OP_2SWAP, last(4), {{0xe}, {0xf}, {0xc}, {0xd}}),
        so("ifdup true", CScript() << OP_IFDUP, last(1), {{0xf}, {0xf}}),
        so("ifdup false", CScript() << OP_IFDUP, {{0x00, 0x80}}, {{0x00, 0x80}}),
        so("depth", CScript() << OP_DEPTH, last(3), {{0xd}, {0xe}, {0xf}, {0x03}}),
        so("depth empty", CScript() << OP_DEPTH, {}, {{}}),
        so("drop", CScript() << OP_DROP, last(2), {{0xe}}),
        so("dup", CScript() << OP_DUP, last(1), {{0xf}, {0xf}}),
        so("nip", CScript() << OP_NIP, last(3), {{0xd}, {0xf}}),
        so("over", CScript() << OP_OVER, last(2), {{0xe}, {0xf}, {0xe}}),
        so("pick 0", CScript() << OP_0 << OP_PICK, last(3), {{0xd}, {0xe}, {0xf}, {0xf}}),
        so("pick 2", CScript() << OP_2 << OP_PICK, last(3), {{0xd}, {0xe}, {0xf}, {0xd}}),
        so("roll 2", CScript() << OP_2 << OP_ROLL, last(3), {{0xe}, {0xf}, {0xd}}),
        so("roll 0", CScript() << OP_0 << OP_ROLL, last(2), {{0xe}, {0xf}}),
        so("rot", CScript() << OP_ROT, last(3), {{0xe}, {0xf}, {0xd}}),
        so("swap", CScript() << OP_SWAP, last(2), {{0xf}, {0xe}}),
        so("tuck", CScript() << OP_TUCK, last(2), {{0xf}, {0xe}, {0xf}}),
        so("size", CScript() << OP_SIZE, {Bytes(200, 1)}, {Bytes(200, 1), {0xc8, 0x00}}),
        so("size empty", CScript() << OP_SIZE, {{}}, {{}, {}}),
        so("altstack round trip", CScript() << OP_TOALTSTACK << OP_7 << OP_FROMALTSTACK, last(1), {{0x07}, {0xf}}),
        {"pick beyond", CScript() << OP_3 << OP_PICK, last(3), 0, BASE, SCRIPT_ERR_STACK_OPERATION},
        {"roll negative", CScript() << OP_1NEGATE << OP_ROLL, last(3), 0, BASE, SCRIPT_ERR_STACK_OPERATION},
        {"pick huge", CScript() << Bytes{0xff, 0xff, 0xff, 0x7f} << OP_PICK, last(3), 0, BASE,
         SCRIPT_ERR_STACK_OPERATION},
        {"pick five-byte index", CScript() << Bytes{0, 0, 0, 0, 1} << OP_PICK, last(3), 0, BASE, SCRIPT_ERR_UNKNOWN},
        {"fromaltstack empty", CScript() << OP_FROMALTSTACK, last(2), 0, BASE, SCRIPT_ERR_ALTSTACK_OPERATION},
        short_stack(OP_2DROP, last(1)), short_stack(OP_2DUP, last(1)), short_stack(OP_3DUP, last(2)),
        short_stack(OP_2OVER, last(3)), short_stack(OP_2ROT, last(5)), short_stack(OP_2SWAP, last(3)),
        short_stack(OP_IFDUP, {}), short_stack(OP_DROP, {}), short_stack(OP_DUP, {}), short_stack(OP_NIP, last(1)),
        short_stack(OP_OVER, last(1)), short_stack(OP_PICK, last(1)), short_stack(OP_ROLL, last(1)),
        short_stack(OP_ROT, last(2)), short_stack(OP_SWAP, last(1)), short_stack(OP_TUCK, last(1)),
        short_stack(OP_SIZE, {}), short_stack(OP_TOALTSTACK, {}), short_stack(OP_VERIFY, {}),
        short_stack(OP_EQUAL, last(1)), short_stack(OP_EQUALVERIFY, last(1)), short_stack(OP_1ADD, {}),
        short_stack(OP_ADD, last(1)), short_stack(OP_WITHIN, last(2)), short_stack(OP_SHA256, {}),
        short_stack(OP_CHECKSIG, last(1)), short_stack(OP_CHECKMULTISIG, {}),
    });
}

// Checks numeric results in their encoded form, the edges of the operand range, and the difference
// between numeric and bytewise equality.
TEST(InterpreterTest, ArithmeticAndComparison)
{
    const auto n = [](int64_t v) { return CScriptNum::Encode(v); };
    const auto ar = [&](std::string name, CScript script, Stack out) {
        return Row{std::move(name), std::move(script), {}, 0, BASE, SCRIPT_ERR_OK, std::move(out)};
    };
    // The first number ends up below the second, so OP_SUB gives a - b: 3 and 10 leave -7. Numbers
    // go in as data pushes even where an OP_1 to OP_16 would do, which is accepted because these
    // rows do not set SCRIPT_VERIFY_MINIMAL_PUSHES. A unary opcode such as OP_ABS touches only b.
    const auto two = [](int64_t a, int64_t b, opcodetype op) { return CScript() << CScriptNum::Encode(a) << CScriptNum::Encode(b) << op; };
    // Operands are limited to four bytes but results are not: 2147483647 + 1 is stored in five
    // bytes, and using that sum as an operand fails. OP_WITHIN includes the lower bound and
    // excludes the upper, so 2 lies within 2 to 5 and 5 does not. The item 0x80 equals zero for
    // OP_NUMEQUAL but differs from the empty item for OP_EQUAL. The VERIFY forms leave nothing on
    // success.
    RunRows({
        ar("1negate", CScript() << OP_1NEGATE << OP_16, {{0x81}, {0x10}}),
        ar("1add", CScript() << OP_16 << OP_1ADD, {n(17)}),
        ar("1sub", CScript() << OP_0 << OP_1SUB, {n(-1)}),
        ar("negate", CScript() << OP_5 << OP_NEGATE, {n(-5)}),
        ar("abs", two(0, -7, OP_ABS), {{}, n(7)}),
        ar("not 0", CScript() << OP_0 << OP_NOT, {n(1)}),
        ar("not 5", CScript() << OP_5 << OP_NOT, {{}}),
        ar("0notequal", CScript() << OP_1NEGATE << OP_0NOTEQUAL, {n(1)}),
        ar("add", two(2147483647, 2147483647, OP_ADD), {n(4294967294)}),
        ar("add to five bytes", two(2147483647, 1, OP_ADD), {{0x00, 0x00, 0x00, 0x80, 0x00}}),
        ar("sub", two(3, 10, OP_SUB), {n(-7)}),
        ar("booland", two(3, 0, OP_BOOLAND), {{}}),
        ar("boolor", two(0, -1, OP_BOOLOR), {{1}}),
        ar("numequal", two(5, 5, OP_NUMEQUAL), {{1}}),
        ar("numnotequal", two(5, 5, OP_NUMNOTEQUAL), {{}}),
        ar("lessthan", two(-2, 1, OP_LESSTHAN), {{1}}),
        ar("greaterthan", two(-2, 1, OP_GREATERTHAN), {{}}),
        ar("lessthanorequal", two(4, 4, OP_LESSTHANOREQUAL), {{1}}),
        ar("greaterthanorequal", two(3, 4, OP_GREATERTHANOREQUAL), {{}}),
        ar("min", two(3, -4, OP_MIN), {n(-4)}),
        ar("max", two(3, -4, OP_MAX), {n(3)}),
        ar("within low edge", CScript() << OP_2 << OP_2 << OP_5 << OP_WITHIN, {{1}}),
        ar("within high edge", CScript() << OP_5 << OP_2 << OP_5 << OP_WITHIN, {{}}),
        ar("numequalverify", two(9, 9, OP_NUMEQUALVERIFY), {}),
        ar("negative zero is zero", CScript() << Bytes{0x80} << OP_0 << OP_NUMEQUAL, {{1}}),
        ar("equal", CScript() << Bytes{1, 2} << Bytes{1, 2} << OP_EQUAL, {{1}}),
        ar("equal is bytewise", CScript() << Bytes{0x80} << OP_0 << OP_EQUAL, {{}}),
        ar("equalverify", CScript() << OP_3 << OP_3 << OP_EQUALVERIFY, {}),
        ar("verify", CScript() << OP_3 << OP_VERIFY, {}),
        {"five-byte operand", Cat(two(2147483647, 1, OP_ADD), CScript() << OP_1ADD), {}, 0, BASE, SCRIPT_ERR_UNKNOWN},
        {"non-minimal operand", CScript() << Bytes{0x01, 0x00} << OP_1ADD, {}, SCRIPT_VERIFY_MINIMAL_PUSHES, BASE,
         SCRIPT_ERR_UNKNOWN},
        {"non-minimal operand allowed", CScript() << Bytes{0x01, 0x00} << OP_1ADD, {}, 0, BASE, SCRIPT_ERR_OK, Stack{{2}}},
        {"numequalverify false", two(9, 8, OP_NUMEQUALVERIFY), {}, 0, BASE, SCRIPT_ERR_NUMEQUALVERIFY},
        {"equalverify false", CScript() << OP_3 << OP_4 << OP_EQUALVERIFY, {}, 0, BASE, SCRIPT_ERR_EQUALVERIFY},
        {"verify false", CScript() << OP_0 << OP_VERIFY, {}, 0, BASE, SCRIPT_ERR_VERIFY},
        {"verify negative zero", CScript() << Bytes{0x00, 0x80} << OP_VERIFY, {}, 0, BASE, SCRIPT_ERR_VERIFY},
    });
}

TEST(InterpreterTest, HashOpcodes)
{
    // FIPS 180-4 and RIPEMD-160 reference digests of "abc"; HASH160 and HASH256 compose them.
    const Bytes abc{'a', 'b', 'c'};
    // Each opcode replaces its input with the raw digest, in the byte order written here. The last
    // row shows that an empty item is hashed as zero bytes of input and is not an error.
    RunRows({
        {"ripemd160", CScript() << OP_RIPEMD160, {abc}, 0, BASE, SCRIPT_ERR_OK,
         Stack{H("8eb208f7e05d987a9b044a8e98c6b087f15a0bfc")}},
        {"sha1", CScript() << OP_SHA1, {abc}, 0, BASE, SCRIPT_ERR_OK, Stack{H("a9993e364706816aba3e25717850c26c9cd0d89d")}},
        {"sha256", CScript() << OP_SHA256, {abc}, 0, V0, SCRIPT_ERR_OK,
         Stack{H("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")}},
        {"hash160", CScript() << OP_HASH160, {abc}, 0, TAP, SCRIPT_ERR_OK, Stack{H("bb1be98c142444d7a56aa3981c3942a978e4dc33")}},
        {"hash256", CScript() << OP_HASH256, {abc}, 0, BASE, SCRIPT_ERR_OK,
         Stack{H("4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358")}},
        {"sha256 of empty", CScript() << OP_0 << OP_SHA256, {}, 0, BASE, SCRIPT_ERR_OK,
         Stack{H("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")}},
    });
}

// Checks what EvalScript reports beside the final stack: the error code, the code separator
// position and its behaviour with optional or unknown arguments.
TEST(InterpreterTest, EvaluationState)
{
    ScriptedChecker checker;
    // An empty script succeeds and leaves the stack alone.
    Stack stack{{1}, {}};
    // Starts as an error so that the check below proves success writes SCRIPT_ERR_OK.
    ScriptError err = SCRIPT_ERR_UNKNOWN;
    EXPECT_TRUE(EvalScript(stack, CScript(), 0, checker, BASE, &err));
    EXPECT_EQ(err, SCRIPT_ERR_OK);
    EXPECT_EQ(stack, (Stack{{1}, {}}));

    // The code separator position counts every operation, pushes and unexecuted ones included.
    ScriptExecutionData execdata;
    stack.clear();
    // Counting from zero, the skipped OP_CODESEPARATOR is at 4 and the executed one at 6. Only an
    // executed separator is recorded, so 6 is expected.
    const CScript script = CScript() << OP_1 << Bytes{1, 2, 3} << OP_0 << OP_IF << OP_CODESEPARATOR << OP_ENDIF
                                     << OP_CODESEPARATOR << OP_DROP;
    EXPECT_TRUE(EvalScript(stack, script, 0, checker, V0, execdata, &err));
    EXPECT_TRUE(execdata.m_codeseparator_pos_init);
    EXPECT_EQ(execdata.m_codeseparator_pos, 6U);

    execdata = ScriptExecutionData{};
    // A leftover position must not survive into a new run. With no separator executed, the field
    // has to end as 0xFFFFFFFF instead of 3.
    execdata.m_codeseparator_pos = 3;
    EXPECT_TRUE(EvalScript(stack, CScript() << OP_NOP, 0, checker, BASE, execdata, &err));
    EXPECT_TRUE(execdata.m_codeseparator_pos_init);
    EXPECT_EQ(execdata.m_codeseparator_pos, 0xFFFFFFFFU);

    // Without an error out-parameter the result alone reports.
    stack.clear();
    EXPECT_FALSE(EvalScript(stack, CScript() << OP_RETURN, 0, checker, BASE));
    EXPECT_TRUE(EvalScript(stack, CScript() << OP_1, 0, checker, BASE));

    // Flag bits above the defined ones change nothing.
    stack.clear();
    // The mask sets bits 23 to 31. The script holds a reserved NOP, a push of 5 that is not
    // minimal and an OP_IF argument other than 0x01, so it would fail if these bits switched on
    // any of the rules against them.
    EXPECT_TRUE(EvalScript(stack, CScript() << OP_NOP4 << Bytes{0x05} << OP_IF << OP_ENDIF, 0xff800000U, checker, V0, &err));
    EXPECT_EQ(err, SCRIPT_ERR_OK);
}

TEST(InterpreterDeathTest, TaprootVersionAborts)
{
    Stack stack;
    ScriptedChecker checker;
    // EXPECT_DEATH runs the call in a child process, so the abort does not end the test run. The
    // pattern is matched against the assertion text, with the bars escaped because a bare one
    // means alternation; rewording the asserted condition in EvalScript requires the same change
    // here.
    EXPECT_DEATH(EvalScript(stack, CScript() << OP_1, 0, checker, SigVersion::TAPROOT),
                 "sigversion == SigVersion::BASE \\|\\| sigversion == SigVersion::WITNESS_V0 \\|\\| sigversion == SigVersion::TAPSCRIPT");
}
