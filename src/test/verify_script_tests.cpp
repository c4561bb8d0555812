/*
 * Checks VerifyScript and the helpers around it with tables of spends, each giving a scriptSig, an
 * output script, a witness and flags together with the exact ScriptError that must come back. The
 * earlier tests use checkers that return preset answers and record what they were asked, so they
 * pin down the order and reach of the rules without real signatures. The later ones derive real
 * taproot and ML-DSA keys, and the last fixture builds whole transactions, lets each input sign
 * itself and verifies them under several flag sets. Small builders for scripts, programs and
 * control blocks are shared by all of these. Tests that touch elliptic-curve keys run in a fixture
 * that calls ECC_Start first and ECC_Stop at the end.
 */
#include <script/verify.h>

#include <crypto/sha256.h>
#include <hash.h>
#include <key.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/modernsig.h>
#include <script/sighash.h>
#include <serialize.h>
#include <test/util/scripted_checker.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace verify_script_tests {

namespace {

using Bytes = std::vector<unsigned char>;
using Stack = std::vector<Bytes>;

// Adjacent literals such as "50" "0102" are joined by the language before the call, so a test can
// split a hex string where its fields meet.
Bytes H(std::string_view hex) { return ParseHex(hex); }

// Takes the digits in memory order: the first hex pair becomes byte 0. This is not the reversed
// form in which uint256 values are usually displayed, so digests pasted here must be written as
// SHA-256 emits them, with all 64 digits.
uint256 U(std::string_view hex)
{
    const Bytes bytes = ParseHex(hex);
    return uint256{std::span<const unsigned char>{bytes}};
}

// Gives the bare script bytes, the form needed for witness items, leaf hashing and comparisons.
Bytes ToBytes(const CScript& script) { return Bytes(script.begin(), script.end()); }

// Wraps a whole script in a single data push, which is how a scriptSig hands over a redeem script.
// The builder picks the shortest length prefix for the size: a 22-byte witness program becomes
// 0x16 followed by its 22 bytes.
CScript PushOf(const CScript& script) { return CScript() << ToBytes(script); }

/** The same push written with OP_PUSHDATA1, longer than it needs to be. */
CScript PushData1Of(const CScript& script)
{
    // OP_PUSHDATA1 carries its length in one byte, so the script may have at most 255 bytes. A
    // 22-byte program comes out as 4c 16 and the program, where PushOf would write just 16 and the
    // program.
    Bytes bytes{OP_PUSHDATA1, static_cast<unsigned char>(script.size())};
    bytes.insert(bytes.end(), script.begin(), script.end());
    return CScript(bytes.begin(), bytes.end());
}

CScript P2SH(const CScript& redeem)
{
    // The id is the HASH160 of the redeem script, so the output has the exact 23-byte shape that
    // the P2SH rule recognises: OP_HASH160, a 20-byte push, OP_EQUAL. Any other encoding would run
    // as an ordinary script.
    const CScriptID id{redeem};
    return CScript() << OP_HASH160 << std::span<const unsigned char>{id.begin(), id.end()} << OP_EQUAL;
}

// Builds an output made of a version opcode and one push. EncodeOP_N maps 0 to OP_0 and 1 to 16 to
// OP_1 to OP_16, so Program(0, 20 bytes) is 00 14 and the bytes, 22 in all.
CScript Program(int version, const Bytes& program)
{
    return CScript() << CScript::EncodeOP_N(version) << program;
}

// Used to empty a large stack cheaply: 500 times OP_2DROP removes 1000 items. A count of zero
// gives an empty script.
CScript Repeat(opcodetype op, int n)
{
    CScript s;
    for (int i = 0; i < n; ++i) s << op;
    return s;
}

// Joins the raw bytes of two scripts. The << operator is for opcodes and pushes, so inserting
// bytes keeps b as code to be run. The first argument is taken by value, so the caller's script is
// unchanged.
CScript Cat(CScript a, const CScript& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The two flags go together because VerifyScript asserts that witness rules are not enabled
// without P2SH; FlagRequirements checks this.
constexpr uint32_t P2SH_WITNESS = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS;
constexpr uint32_t RESTRICT = SCRIPT_VERIFY_RESTRICT_DATA;
constexpr uint32_t HARDFORK = SCRIPT_VERIFY_HARDFORK;
constexpr uint32_t TAPROOT = P2SH_WITNESS | SCRIPT_VERIFY_TAPROOT;

/** The scripted checker, also answering the unified witness check and recording the Schnorr calls. */
class RecordingChecker : public ScriptedChecker
{
public:
    // False by default, so a version 0 spend under the hardfork is refused unless a test opts in.
    bool unified_witness_result{false};

    // The checker interface is const, so the logs have to be mutable. The two vectors grow
    // together in CheckUnifiedWitnessSpend: entry i of both belongs to the same call.
    mutable std::vector<Bytes> unified_programs;
    mutable std::vector<Stack> unified_witnesses;
    // Holds copies, not spans, because the arguments point into data of the running verification
    // and the tests read the log after it has returned. The execdata copy freezes the state at the
    // moment of the call.
    struct SchnorrCall {
        Bytes sig;
        Bytes pubkey;
        SigVersion sigversion;
        ScriptExecutionData execdata;
    };
    mutable std::vector<SchnorrCall> schnorr_seen;

    // Records first and delegates second, so refused calls are logged as well and the stored
    // execdata is what the verifier passed in. The answer, the error and the counters come from
    // ScriptedChecker.
    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                               SigVersion sigversion, ScriptExecutionData& execdata, ScriptError* serror,
                               SighashRules rules) const override
    {
        schnorr_seen.push_back({Bytes(sig.begin(), sig.end()), Bytes(pubkey.begin(), pubkey.end()), sigversion, execdata});
        return ScriptedChecker::CheckSchnorrSignature(sig, pubkey, sigversion, execdata, serror, rules);
    }

    // Stores program and witness exactly as received and answers with the preset value, so a test
    // can check that nothing was removed or rewritten on the way.
    bool CheckUnifiedWitnessSpend(std::span<const unsigned char> program, const Stack& witness) const override
    {
        unified_programs.emplace_back(program.begin(), program.end());
        unified_witnesses.push_back(witness);
        return unified_witness_result;
    }
};

// One spend and its outcome. SCRIPT_ERR_OK in the error field stands for success, so no separate
// result flag is needed. In the tables {} is a witness without items, while {{}} is a witness with
// one empty item.
struct Row {
    std::string name;
    CScript script_sig;
    CScript script_pubkey;
    Stack witness;
    uint32_t flags;
    ScriptError error;
};

// Runs each row and checks both the return value and the error, since they must agree. The EXPECT
// macros let the remaining rows run after a mismatch, and the row name in the message tells which
// one failed.
void RunRows(const std::vector<Row>& rows, const BaseSignatureChecker& checker)
{
    for (const Row& row : rows) {
        CScriptWitness witness;
        witness.stack = row.witness;
        // Starts at a value that no row expects, so a run that forgot to write the error would be
        // noticed even on success.
        ScriptError err = SCRIPT_ERR_UNKNOWN;
        const bool ok = VerifyScript(row.script_sig, row.script_pubkey, &witness, row.flags, checker, &err);
        EXPECT_EQ(ok, row.error == SCRIPT_ERR_OK) << row.name;
        EXPECT_EQ(err, row.error) << row.name << ": " << ScriptErrorText(err);
    }
}

} // namespace

// Covers spends without witness programs: how errors of either script surface, when the redeem
// script runs, and where the push limit, clean-stack and unexpected-witness rules apply.
TEST(VerifyScriptTest, LegacyAndPayToScriptHash)
{
    const CScript redeem_true = CScript() << OP_1;
    // Consumes one argument and leaves true, so the argument's size is the one thing that can
    // decide the rows using it.
    const CScript redeem_drop = CScript() << OP_DROP << OP_1;
    // A 300-byte redeem script whose own pushes stay within 256 bytes.
    const CScript redeem_300 = CScript() << Bytes(250, 0x01) << OP_DROP << Bytes(44, 0x02) << OP_DROP << OP_1;
    // The sum is 252 for the 250-byte push with its two prefix bytes, 1 for OP_DROP, 45 for the
    // 44-byte push, 1 for OP_DROP and 1 for OP_1. The script as a whole exceeds 256 bytes while
    // none of its own pushes does, so the row isolates the limit on pushing the redeem script
    // itself.
    ASSERT_EQ(redeem_300.size(), 300U);

    // Neighbouring rows mostly differ in one thing, such as a flag or a size. Example: redeem
    // script OP_0 passes without SCRIPT_VERIFY_P2SH, since the hash comparison alone leaves true,
    // and fails with EVAL_FALSE once the flag makes the redeem script run. With redeem script
    // OP_DROP the stack is empty after the redeem push is taken off, hence a stack error and not a
    // false result. Under the data restriction a 256-byte argument passes and a 300-byte one
    // fails.
    const std::vector<Row> rows{
        {"true output", CScript(), CScript() << OP_1, {}, 0, SCRIPT_ERR_OK},
        {"false output", CScript(), CScript() << OP_0, {}, 0, SCRIPT_ERR_EVAL_FALSE},
        {"empty final stack", CScript(), CScript(), {}, 0, SCRIPT_ERR_EVAL_FALSE},
        {"negative zero is false", CScript() << Bytes{0x00, 0x80}, CScript(), {}, 0, SCRIPT_ERR_EVAL_FALSE},
        {"scriptSig error passes through", CScript() << OP_RETURN, CScript() << OP_1, {}, 0, SCRIPT_ERR_OP_RETURN},
        {"scriptPubKey error passes through", CScript() << OP_0, CScript() << OP_VERIFY, {}, 0, SCRIPT_ERR_VERIFY},
        {"non-push scriptSig without rule", CScript() << OP_1 << OP_NOP, CScript() << OP_1, {}, 0, SCRIPT_ERR_OK},
        {"non-push scriptSig under push-only", CScript() << OP_1 << OP_NOP, CScript() << OP_1, {},
         SCRIPT_VERIFY_PUSH_ONLY_SCRIPTSIG, SCRIPT_ERR_SIG_PUSHONLY},
        {"p2sh spend", PushOf(redeem_true), P2SH(redeem_true), {}, SCRIPT_VERIFY_P2SH, SCRIPT_ERR_OK},
        {"p2sh false redeem", PushOf(CScript() << OP_0), P2SH(CScript() << OP_0), {}, SCRIPT_VERIFY_P2SH,
         SCRIPT_ERR_EVAL_FALSE},
        {"p2sh false redeem unchecked", PushOf(CScript() << OP_0), P2SH(CScript() << OP_0), {}, 0, SCRIPT_ERR_OK},
        {"p2sh redeem leaving nothing", PushOf(CScript() << OP_DROP), P2SH(CScript() << OP_DROP), {},
         SCRIPT_VERIFY_P2SH, SCRIPT_ERR_STACK_OPERATION},
        {"p2sh redeem error passes through", PushOf(CScript() << OP_RETURN), P2SH(CScript() << OP_RETURN), {},
         SCRIPT_VERIFY_P2SH, SCRIPT_ERR_OP_RETURN},
        {"p2sh scriptSig not push-only", Cat(CScript() << OP_NOP, PushOf(redeem_true)), P2SH(redeem_true), {},
         SCRIPT_VERIFY_P2SH, SCRIPT_ERR_SIG_PUSHONLY},
        {"p2sh wrong redeem script", PushOf(CScript() << OP_2), P2SH(redeem_true), {}, SCRIPT_VERIFY_P2SH,
         SCRIPT_ERR_EVAL_FALSE},
        // The redeem script itself may exceed the restricted push size: the scriptSig runs without it.
        {"p2sh 300-byte redeem restricted", PushOf(redeem_300), P2SH(redeem_300), {}, SCRIPT_VERIFY_P2SH | RESTRICT,
         SCRIPT_ERR_OK},
        {"300-byte push restricted outside p2sh", CScript() << Bytes(300, 0x01), CScript() << OP_DROP << OP_1, {},
         SCRIPT_VERIFY_P2SH | RESTRICT, SCRIPT_ERR_PUSH_SIZE},
        {"p2sh 300-byte argument restricted", Cat(CScript() << Bytes(300, 0x01), PushOf(redeem_drop)), P2SH(redeem_drop),
         {}, SCRIPT_VERIFY_P2SH | RESTRICT, SCRIPT_ERR_PUSH_SIZE},
        {"p2sh 256-byte argument restricted", Cat(CScript() << Bytes(256, 0x01), PushOf(redeem_drop)), P2SH(redeem_drop),
         {}, SCRIPT_VERIFY_P2SH | RESTRICT, SCRIPT_ERR_OK},
        {"p2sh 300-byte argument unrestricted", Cat(CScript() << Bytes(300, 0x01), PushOf(redeem_drop)),
         P2SH(redeem_drop), {}, SCRIPT_VERIFY_P2SH, SCRIPT_ERR_OK},
        // Unrestricted scriptSig of a p2sh spend does not extend to the redeem script's own pushes.
        {"p2sh redeem pushing 300 bytes restricted", PushOf(CScript() << Bytes(300, 0x01)),
         P2SH(CScript() << Bytes(300, 0x01)), {}, SCRIPT_VERIFY_P2SH | RESTRICT, SCRIPT_ERR_PUSH_SIZE},
        {"two items left", CScript() << OP_1 << OP_1, CScript() << OP_1, {}, P2SH_WITNESS, SCRIPT_ERR_OK},
        {"two items left, clean stack", CScript() << OP_1 << OP_1, CScript() << OP_1, {},
         P2SH_WITNESS | SCRIPT_VERIFY_CLEAN_STACK, SCRIPT_ERR_FINAL_STACK_SIZE},
        {"p2sh two items left, clean stack", Cat(CScript() << OP_1, PushOf(redeem_true)), P2SH(redeem_true), {},
         P2SH_WITNESS | SCRIPT_VERIFY_CLEAN_STACK, SCRIPT_ERR_FINAL_STACK_SIZE},
        {"p2sh one item left, clean stack", PushOf(redeem_true), P2SH(redeem_true), {},
         P2SH_WITNESS | SCRIPT_VERIFY_CLEAN_STACK, SCRIPT_ERR_OK},
        {"legacy spend with witness", CScript(), CScript() << OP_1, {{0x01}}, P2SH_WITNESS, SCRIPT_ERR_WITNESS_UNEXPECTED},
        {"legacy spend with empty-item witness", CScript(), CScript() << OP_1, {{}}, P2SH_WITNESS,
         SCRIPT_ERR_WITNESS_UNEXPECTED},
        {"legacy spend with witness, witness off", CScript(), CScript() << OP_1, {{0x01}}, SCRIPT_VERIFY_P2SH,
         SCRIPT_ERR_OK},
        {"p2sh legacy redeem with witness", PushOf(redeem_true), P2SH(redeem_true), {{0x01}}, P2SH_WITNESS,
         SCRIPT_ERR_WITNESS_UNEXPECTED},
    };
    // None of these scripts has a signature opcode or reaches a version 0 program under the
    // hardfork, so the checker's preset answers play no part.
    RunRows(rows, RecordingChecker{});
}

// Covers the optional pointers: a null witness counts as one without items, the error is written
// on success as well as on failure, and the error argument may be left out.
TEST(VerifyScriptTest, NullWitnessAndErrorReset)
{
    const RecordingChecker checker;
    ScriptError err = SCRIPT_ERR_UNKNOWN;
    // The error starts as UNKNOWN, so this also shows that success sets it to OK.
    EXPECT_TRUE(VerifyScript(CScript(), CScript() << OP_1, nullptr, P2SH_WITNESS, checker, &err));
    EXPECT_EQ(err, SCRIPT_ERR_OK);
    // A witness program spent without a witness sees the empty one.
    EXPECT_FALSE(VerifyScript(CScript(), Program(1, Bytes(32, 0x02)), nullptr, TAPROOT, checker, &err));
    // The same error as the "taproot empty witness" row in WitnessPrograms, where an empty stack
    // is passed explicitly.
    EXPECT_EQ(err, SCRIPT_ERR_WITNESS_EMPTY);
    // No error out-parameter is needed.
    EXPECT_FALSE(VerifyScript(CScript(), CScript() << OP_0, nullptr, 0, checker));
}

// Maps version, program length, P2SH nesting and flags to an outcome. The checker accepts in the
// main table, so a failure there comes from a rule that the checker cannot override.
TEST(VerifyScriptTest, WitnessPrograms)
{
    // Lengths 20 and 32 are the ones version 0 allows; 25 stands for a length it refuses. The fill
    // bytes are non-zero so that a program left on the stack by a legacy run counts as true.
    const Bytes h20(20, 0x14), h25(25, 0x19), h32(32, 0x20);
    const CScript v0_20 = Program(0, h20);
    const CScript v0_32 = Program(0, h32);
    const CScript v1_32 = Program(1, h32);
    // A two-byte version 1 program with a rule of its own: even when reserved versions are
    // rejected it can be spent, provided the witness has no items and the program is not nested in
    // P2SH. The last rows of the table check both conditions.
    const CScript p2a = Program(1, H("4e73"));
    // Turns spends of programs without a rule from success into
    // SCRIPT_ERR_RESERVED_WITNESS_VERSION.
    const uint32_t reject_versions = SCRIPT_VERIFY_REJECT_RESERVED_WITNESS_VERSIONS;

    RecordingChecker accepting;
    accepting.unified_witness_result = true;
    const RecordingChecker refusing;

    // Rows worth knowing before a change: without the hardfork a 20 or 32-byte version 0 program
    // is false although the checker would accept it, and a 25-byte one fails on length either way.
    // Nested in P2SH, the scriptSig must be exactly one minimal push of the program, so 4c 16 in
    // place of 16 is refused. A 32-byte version 1 program inside P2SH is not taproot: it passes as
    // a reserved version and fails when those are rejected.
    const std::vector<Row> accepted{
        {"v0 20 without hardfork", CScript(), v0_20, {{0x01}}, P2SH_WITNESS, SCRIPT_ERR_EVAL_FALSE},
        {"v0 32 without hardfork", CScript(), v0_32, {{0x01}}, P2SH_WITNESS, SCRIPT_ERR_EVAL_FALSE},
        {"v0 25 without hardfork", CScript(), Program(0, h25), {{0x01}}, P2SH_WITNESS, SCRIPT_ERR_WITNESS_PROGRAM_LENGTH},
        {"v0 25 with hardfork", CScript(), Program(0, h25), {{0x01}}, P2SH_WITNESS | HARDFORK,
         SCRIPT_ERR_WITNESS_PROGRAM_LENGTH},
        {"v0 20 with hardfork", CScript(), v0_20, {{0x01}}, P2SH_WITNESS | HARDFORK, SCRIPT_ERR_OK},
        {"v0 32 with hardfork", CScript(), v0_32, {}, P2SH_WITNESS | HARDFORK | SCRIPT_VERIFY_CLEAN_STACK, SCRIPT_ERR_OK},
        {"v0 with scriptSig", CScript() << OP_1, v0_20, {{0x01}}, P2SH_WITNESS | HARDFORK,
         SCRIPT_ERR_WITNESS_SCRIPTSIG_NOT_EMPTY},
        {"v0 witness off runs as legacy", CScript(), v0_20, {}, SCRIPT_VERIFY_P2SH, SCRIPT_ERR_OK},
        {"p2sh v0", PushOf(v0_20), P2SH(v0_20), {{0x01}}, P2SH_WITNESS | HARDFORK | SCRIPT_VERIFY_CLEAN_STACK,
         SCRIPT_ERR_OK},
        {"p2sh v0 extra push", Cat(CScript() << OP_1, PushOf(v0_20)), P2SH(v0_20), {{0x01}}, P2SH_WITNESS | HARDFORK,
         SCRIPT_ERR_WITNESS_SCRIPTSIG_NOT_REDEEMSCRIPT},
        {"p2sh v0 non-minimal push", PushData1Of(v0_20), P2SH(v0_20), {{0x01}}, P2SH_WITNESS | HARDFORK,
         SCRIPT_ERR_WITNESS_SCRIPTSIG_NOT_REDEEMSCRIPT},
        {"p2sh v0 without hardfork", PushOf(v0_20), P2SH(v0_20), {{0x01}}, P2SH_WITNESS, SCRIPT_ERR_EVAL_FALSE},
        {"p2sh v0 witness off", PushOf(v0_20), P2SH(v0_20), {}, SCRIPT_VERIFY_P2SH, SCRIPT_ERR_OK},
        {"taproot not enabled", CScript(), v1_32, {Bytes(64, 0x01)}, P2SH_WITNESS, SCRIPT_ERR_TAPROOT_NOT_ENABLED},
        {"taproot empty witness", CScript(), v1_32, {}, TAPROOT, SCRIPT_ERR_WITNESS_EMPTY},
        {"taproot with scriptSig", CScript() << OP_1, v1_32, {Bytes(64, 0x01)}, TAPROOT,
         SCRIPT_ERR_WITNESS_SCRIPTSIG_NOT_EMPTY},
        {"v1 32 inside p2sh", PushOf(v1_32), P2SH(v1_32), {Bytes(64, 0x01)}, TAPROOT, SCRIPT_ERR_OK},
        {"v1 32 inside p2sh, reserved rejected", PushOf(v1_32), P2SH(v1_32), {Bytes(64, 0x01)},
         TAPROOT | reject_versions, SCRIPT_ERR_RESERVED_WITNESS_VERSION},
        {"v1 31", CScript(), Program(1, Bytes(31, 0x01)), {{0x01}}, TAPROOT, SCRIPT_ERR_OK},
        {"v1 31 reserved rejected", CScript(), Program(1, Bytes(31, 0x01)), {{0x01}}, TAPROOT | reject_versions,
         SCRIPT_ERR_RESERVED_WITNESS_VERSION},
        {"v2", CScript(), Program(2, h32), {}, TAPROOT, SCRIPT_ERR_OK},
        {"v2 reserved rejected", CScript(), Program(2, h32), {}, TAPROOT | reject_versions,
         SCRIPT_ERR_RESERVED_WITNESS_VERSION},
        {"v16 40 reserved rejected", CScript(), Program(16, Bytes(40, 0x01)), {}, TAPROOT | reject_versions,
         SCRIPT_ERR_RESERVED_WITNESS_VERSION},
        {"p2a empty witness", CScript(), p2a, {}, TAPROOT | reject_versions, SCRIPT_ERR_OK},
        {"p2a non-empty witness", CScript(), p2a, {{}}, TAPROOT | reject_versions, SCRIPT_ERR_RESERVED_WITNESS_VERSION},
        {"p2a non-empty witness, reserved allowed", CScript(), p2a, {{0x01}}, TAPROOT, SCRIPT_ERR_OK},
        {"p2a inside p2sh", PushOf(p2a), P2SH(p2a), {}, TAPROOT | reject_versions, SCRIPT_ERR_RESERVED_WITNESS_VERSION},
    };
    RunRows(accepted, accepting);

    // With the checker refusing, every version 0 spend under the hardfork fails as false.
    const std::vector<Row> refused{
        {"v0 20 refused", CScript(), v0_20, {{0x01}}, P2SH_WITNESS | HARDFORK, SCRIPT_ERR_EVAL_FALSE},
        {"v0 32 refused", CScript(), v0_32, {{0x01}}, P2SH_WITNESS | HARDFORK, SCRIPT_ERR_EVAL_FALSE},
        {"p2sh v0 refused", PushOf(v0_20), P2SH(v0_20), {{0x01}}, P2SH_WITNESS | HARDFORK, SCRIPT_ERR_EVAL_FALSE},
    };
    // These rows match successful ones in the first table except for the checker, which shows that
    // its answer alone decides them once the earlier rules are met.
    RunRows(refused, refusing);
}

// Under the hardfork a version 0 spend is one question to CheckUnifiedWitnessSpend, with the
// program and the complete witness as arguments. The test checks the arguments as well as the
// result.
TEST(VerifyScriptTest, VersionZeroGoesWholeToTheChecker)
{
    RecordingChecker checker;
    checker.unified_witness_result = true;
    const Bytes program(20, 0x5a);
    CScriptWitness witness;
    // The first item is a tiny DER signature, r and s both 1, with the byte 0x21 behind it. The
    // last one has 600 bytes, above both the 520-byte element limit and the 256-byte restricted
    // one, although RESTRICT is set in the call below.
    witness.stack = {H("3006020101020101" "21"), Bytes(33, 0x02), Bytes(600, 0x07)};
    // Nothing of the witness runs here, so even an item beyond every push limit reaches the checker.
    ScriptError err = SCRIPT_ERR_UNKNOWN;
    EXPECT_TRUE(VerifyScript(CScript(), Program(0, program), &witness, P2SH_WITNESS | HARDFORK | RESTRICT, checker, &err));
    EXPECT_EQ(err, SCRIPT_ERR_OK);
    // ASSERT and not EXPECT, because the next lines read element 0 and must not run on an empty
    // log.
    ASSERT_EQ(checker.unified_programs.size(), 1U);
    EXPECT_EQ(checker.unified_programs[0], program);
    EXPECT_EQ(checker.unified_witnesses[0], witness.stack);
    // The sum is zero only if each counter is zero, so no ECDSA, Schnorr or sighash request was
    // made next to the unified one.
    EXPECT_EQ(checker.ecdsa_calls + checker.schnorr_calls + checker.sighash_calls, 0);

    // Without the hardfork the checker is never asked.
    EXPECT_FALSE(VerifyScript(CScript(), Program(0, program), &witness, P2SH_WITNESS, checker, &err));
    EXPECT_EQ(err, SCRIPT_ERR_EVAL_FALSE);
    // Still one entry, the one from the first call: the second spend was refused before reaching
    // the checker.
    EXPECT_EQ(checker.unified_programs.size(), 1U);
}

// Spends a 32-byte version 1 program with a lone signature, with and without an annex, and
// inspects what the checker was given: the key, the signature version and the execution data.
TEST(VerifyScriptTest, TaprootKeyPath)
{
    const Bytes program(32, 0x33);
    const CScript spk = Program(1, program);
    const Bytes sig(64, 0x44);
    // Eleven bytes, the first of them the annex tag 0x50.
    const Bytes annex = H("50" "aaaaaaaaaaaaaaaaaaaa");
    // Expected digest for the annex above: its length as a compact size, here the single byte
    // 0x0b, then its bytes, hashed once. AnnexHash further down builds the same form.
    const uint256 annex_hash = U("8d2d31aa8d21f394692d8ab6f269efd74155d12c9ee6205a7b233cae577e5226");

    // The annex_present field is compared only where the checker was called; for spends refused
    // earlier it has no effect.
    struct Case {
        std::string name;
        Stack witness;
        uint32_t flags;
        bool schnorr_ok;
        ScriptError error;
        bool annex_present;
    };
    // An annex needs at least two items, so a lone item starting with 0x50 is still the signature.
    // In {sig, {}} the last item is empty and therefore no annex; two items then remain, which
    // makes it a script path whose control block has length zero, hence the control size error.
    // Under the data restriction an annex is refused outright.
    const std::vector<Case> cases{
        {"valid signature", {sig}, TAPROOT, true, SCRIPT_ERR_OK, false},
        {"checker's error", {sig}, TAPROOT, false, SCRIPT_ERR_SCHNORR_SIG, false},
        {"lone item starting 0x50 is the signature", {annex}, TAPROOT, true, SCRIPT_ERR_OK, false},
        {"annex", {sig, annex}, TAPROOT, true, SCRIPT_ERR_OK, true},
        {"annex of the tag alone", {sig, {0x50}}, TAPROOT, true, SCRIPT_ERR_OK, true},
        {"empty last item is no annex", {sig, {}}, TAPROOT, true, SCRIPT_ERR_TAPROOT_CONTROL_SIZE, false},
        {"annex restricted", {sig, annex}, TAPROOT | RESTRICT, true, SCRIPT_ERR_PUSH_SIZE, false},
        {"hardfork rules", {sig}, TAPROOT | HARDFORK, true, SCRIPT_ERR_OK, false},
    };
    for (const Case& c : cases) {
        RecordingChecker checker;
        // The preset error is handed back when the preset result is false, so the "checker's
        // error" case shows that VerifyScript passes the checker's own reason through.
        checker.schnorr_result = c.schnorr_ok;
        checker.schnorr_error = SCRIPT_ERR_SCHNORR_SIG;
        CScriptWitness witness;
        witness.stack = c.witness;
        ScriptError err = SCRIPT_ERR_UNKNOWN;
        EXPECT_EQ(VerifyScript(CScript(), spk, &witness, c.flags, checker, &err), c.error == SCRIPT_ERR_OK) << c.name;
        EXPECT_EQ(err, c.error) << c.name << ": " << ScriptErrorText(err);
        // A failure although the checker would have accepted means that an earlier rule refused
        // the spend, so the log must be empty. The "checker's error" case has schnorr_ok false and
        // goes on to the checks below.
        if (c.error != SCRIPT_ERR_OK && c.schnorr_ok) {
            EXPECT_TRUE(checker.schnorr_seen.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(checker.schnorr_seen.size(), 1U) << c.name;
        const RecordingChecker::SchnorrCall& call = checker.schnorr_seen[0];
        EXPECT_EQ(call.sig, c.witness[0]) << c.name;
        EXPECT_EQ(call.pubkey, program) << c.name;
        EXPECT_EQ(call.sigversion, SigVersion::TAPROOT) << c.name;
        // The annex state must be marked as determined even when there is no annex, because the
        // taproot signature message commits to its presence or absence.
        EXPECT_TRUE(call.execdata.m_annex_init) << c.name;
        EXPECT_EQ(call.execdata.m_annex_present, c.annex_present) << c.name;
        // A key path has no leaf and no signature budget, so these two fields stay unset.
        // ExecutionRecordOfAScriptPath checks the opposite for a script path.
        EXPECT_FALSE(call.execdata.m_tapleaf_hash_init) << c.name;
        EXPECT_FALSE(call.execdata.m_validation_weight_left_init) << c.name;
        // The stored digest belongs to this annex; the case with the one-byte annex would hash to
        // something else.
        if (c.name == "annex") {
            EXPECT_EQ(call.execdata.m_annex_hash, annex_hash);
        }
        ASSERT_EQ(checker.rules_seen.size(), 1U);
        // The rules handed to the checker have to follow from the spend's flags; the "hardfork
        // rules" case is the one where the flags include HARDFORK.
        EXPECT_EQ(checker.rules_seen[0], SighashRulesForFlags(c.flags)) << c.name;
    }
}

TEST(VerifyScriptTest, SilentCheckerFailureIsNoSuccess)
{
    // A checker may refuse without giving a reason (missing data under REJECT does so); the spend
    // fails with the unknown error, never with the OK left behind by the scripts that ran before.
    const BaseSignatureChecker silent;
    CScriptWitness witness;
    witness.stack = {Bytes(64, 0x01)};
    // Set to OK on purpose: if the verifier failed without writing an error, the stale OK would
    // remain and the next check would catch it.
    ScriptError err = SCRIPT_ERR_OK;
    EXPECT_FALSE(VerifyScript(CScript(), Program(1, Bytes(32, 0x02)), &witness, TAPROOT, silent, &err));
    EXPECT_EQ(err, SCRIPT_ERR_UNKNOWN);
    err = SCRIPT_ERR_OK;
    // The same spend entered directly at VerifyWitnessSpend, where no script has run beforehand.
    // The replacement of a missing reason must therefore work at this level too.
    EXPECT_FALSE(VerifyWitnessSpend(witness, 1, Bytes(32, 0x02), TAPROOT, silent, &err, false));
    EXPECT_EQ(err, SCRIPT_ERR_UNKNOWN);
}

// Compares the taproot hashing helpers with fixed digests. Later tests build their outputs with
// these same helpers, so an error made consistently in building and verifying would show up here
// and not there.
TEST(VerifyScriptTest, TaprootHashesKnownAnswers)
{
    // A leaf hash covers the leaf version, the script length and the script. 0x51 is OP_1, and the
    // line below does the same with an empty script.
    EXPECT_EQ(TapLeafHash(0xc0, H("51")), U("a85b2107f791b26a84e7586c28cec7cb61202ed3d01944d832500f363782d675"));
    EXPECT_EQ(TapLeafHash(0xc0, {}), U("83d956a5b36109f8f667aa9b366e8479942e32396455b5f43b6df917768e4d45"));
    // 300 bytes: the length takes the three-byte compact size.
    EXPECT_EQ(TapLeafHash(0xc2, Bytes(300, 0x61)), U("e13fefa8d5daa38ae7cbcaf0844ef5bc00eea0770c7440a6c34e86f025284820"));

    // The two nodes hold the bytes 0 to 31 and 32 to 63, so a sorts before b.
    Bytes a(32), b(32);
    for (int i = 0; i < 32; ++i) {
        a[i] = i;
        b[i] = 32 + i;
    }
    const uint256 ab = U("0be5e29fefe115d2050ca29f079b8e79b395b966234aeeba35ed6223cbe085f8");
    EXPECT_EQ(TapBranchHash(a, b), ab);
    // The arguments are swapped and the digest is the same: a branch sorts its children before
    // hashing, which is why a control block needs no left or right markers.
    EXPECT_EQ(TapBranchHash(b, a), ab);
    // Only the last byte differs: the comparison must reach it.
    Bytes c(32, 0x00), d(32, 0x00);
    // Now c is the larger one by its final byte, so d has to be hashed first whichever way the two
    // are passed.
    c[31] = 0x01;
    const uint256 cd = U("94f67c93e36806640f79d2a1e5792288846f876d360e6b2941bc25058039700c");
    EXPECT_EQ(TapBranchHash(c, d), cd);
    EXPECT_EQ(TapBranchHash(d, c), cd);

    const uint256 leaf = TapLeafHash(0xc0, H("51"));
    // One leading byte and a 32-byte key, with no path nodes. The root is then the leaf itself, so
    // neither the leading byte nor the key enters it.
    Bytes control(33, 0xc0);
    EXPECT_EQ(ComputeTaprootMerkleRoot(control, leaf), leaf);
    // Two nodes bring the block to 97 bytes. They are folded in from the leaf upwards: the leaf
    // with the 0x11 node first, that result with the 0xee node second. Exchanging the two inserts
    // would give another root.
    control.insert(control.end(), 32, 0x11);
    control.insert(control.end(), 32, 0xee);
    EXPECT_EQ(ComputeTaprootMerkleRoot(control, leaf), U("540cc0d359e54c4e7463b809d455f432736127b36764b29b5cacacc34a123dba"));
}

// The count is 1 for a 20-byte version 0 program, bare or nested in P2SH, while witness rules are
// on. The other spends tested here count 0.
TEST(VerifyScriptTest, CountWitnessSigOps)
{
    const Bytes h20(20, 0x14), h32(32, 0x20);
    const CScript v0_20 = Program(0, h20);
    const CScript v0_32 = Program(0, h32);
    const CScript v1_32 = Program(1, h32);
    // The key hash is arbitrary, since the script is counted and not run.
    const CScript modern = ModernSigScript(uint256::ONE, 1, 1);
    CScriptWitness witness;
    witness.stack = {Bytes(72, 0x01), Bytes(33, 0x02)};

    struct Case {
        std::string name;
        CScript script_sig;
        CScript script_pubkey;
        uint32_t flags;
        size_t count;
    };
    // For a P2SH output the program is read from the last push of the scriptSig, so pushes before
    // it do not matter. A scriptSig with a non-push opcode, or an empty one, yields 0. The legacy
    // key hash row gives 0 as well, because its OP_CHECKSIG is not part of the witness count.
    const std::vector<Case> cases{
        {"bare v0 20", CScript(), v0_20, P2SH_WITNESS, 1},
        {"bare v0 20, witness off", CScript(), v0_20, SCRIPT_VERIFY_P2SH, 0},
        {"bare v0 32", CScript(), v0_32, P2SH_WITNESS, 0},
        {"bare v1 32", CScript(), v1_32, P2SH_WITNESS, 0},
        {"v1 20", CScript(), Program(1, h20), P2SH_WITNESS, 0},
        {"p2sh v0 20", PushOf(v0_20), P2SH(v0_20), P2SH_WITNESS, 1},
        {"p2sh v0 20 after other pushes", Cat(CScript() << OP_1 << Bytes(5, 0x01), PushOf(v0_20)), P2SH(v0_20),
         P2SH_WITNESS, 1},
        {"p2sh v0 32", PushOf(v0_32), P2SH(v0_32), P2SH_WITNESS, 0},
        {"p2sh not push-only", Cat(CScript() << OP_NOP, PushOf(v0_20)), P2SH(v0_20), P2SH_WITNESS, 0},
        {"p2sh legacy redeem", PushOf(CScript() << OP_1), P2SH(CScript() << OP_1), P2SH_WITNESS, 0},
        {"p2sh empty scriptSig", CScript(), P2SH(v0_20), P2SH_WITNESS, 0},
        {"modern script", CScript(), modern, P2SH_WITNESS, 0},
        {"legacy key hash", CScript(), CScript() << OP_DUP << OP_HASH160 << h20 << OP_EQUALVERIFY << OP_CHECKSIG,
         P2SH_WITNESS, 0},
    };
    for (const Case& c : cases) {
        // Each case is counted with a signature and key in the witness and again with a null
        // witness. The equal results show that the count depends on the scripts and flags alone.
        EXPECT_EQ(CountWitnessSigOps(c.script_sig, c.script_pubkey, &witness, c.flags), c.count) << c.name;
        EXPECT_EQ(CountWitnessSigOps(c.script_sig, c.script_pubkey, nullptr, c.flags), c.count) << c.name;
    }
}

// Contradictory flag sets stop the process. The patterns are regular expressions matched against
// the text printed at death, so the parentheses are escaped and rewording a condition in the
// checked code changes what must be written here. GoogleTest runs suites whose names end in
// DeathTest before the others.
TEST(VerifyScriptDeathTest, FlagRequirements)
{
    const RecordingChecker checker;
    // The clean-stack rule requires the witness rules, and in the calls below the witness rules
    // require P2SH.
    EXPECT_DEATH(VerifyScript(CScript(), CScript() << OP_1, nullptr, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_CLEAN_STACK, checker),
                 "\\(flags & SCRIPT_VERIFY_WITNESS\\) != 0");
    EXPECT_DEATH(VerifyScript(CScript(), CScript() << OP_1, nullptr, SCRIPT_VERIFY_WITNESS, checker),
                 "\\(flags & SCRIPT_VERIFY_P2SH\\) != 0");
    EXPECT_DEATH(CountWitnessSigOps(CScript(), CScript() << OP_1, nullptr, SCRIPT_VERIFY_WITNESS),
                 "\\(flags & SCRIPT_VERIFY_P2SH\\) != 0");
}

namespace {

/** A taproot output over one leaf and a merkle path of made-up nodes, with a real internal key. */
struct TapSpend {
    // Byte 0 is the leaf version with the output key's parity in its lowest bit, bytes 1 to 32 are
    // the internal key, and each further 32 bytes are one path node. The size is 33 + 32 *
    // path_nodes.
    Bytes control;
    Bytes program;

    // Goes the opposite way to the verifier: it invents the path, computes the root, tweaks the
    // internal key and takes the result as the output key. Curve operations are involved, so
    // ECC_Start must have run before.
    TapSpend(const XOnlyPubKey& internal, uint8_t leaf_version, const CScript& script, size_t path_nodes)
    {
        control.push_back(leaf_version);
        control.insert(control.end(), internal.begin(), internal.end());
        // Node i is filled with 0x10 + i. The nodes differ from one another, so mixing up their
        // order would change the root.
        for (size_t i = 0; i < path_nodes; ++i) control.insert(control.end(), 32, static_cast<unsigned char>(0x10 + i));
        // The limit is 33 + 32 * 128 = 4129 bytes. With 129 nodes the block has 4161, and the
        // spend is expected to fail on the control size, so the output key is never compared.
        if (control.size() > TAPROOT_CONTROL_MAX_SIZE) {
            // Too long to commit to anything: any output key will do.
            program.assign(internal.begin(), internal.end());
            return;
        }
        // The root is computed while byte 0 still lacks the parity bit. That is sound because the
        // bit depends on the tweak, which depends on the root, and the root does not depend on
        // byte 0.
        const uint256 root = ComputeTaprootMerkleRoot(control, TapLeafHash(leaf_version, ToBytes(script)));
        const auto tweaked = internal.CreateTapTweak(&root);
        Assert(tweaked.has_value());
        program.assign(tweaked->first.begin(), tweaked->first.end());
        // The second member is the parity of the tweaked key. Setting the low bit works because
        // leaf versions are even: 0xc0 becomes 0xc1 for an odd key.
        if (tweaked->second) control[0] |= 1;
    }
};

// The secret is 32 equal bytes, so a fill value names a key reproducibly. Zero is not possible, as
// it is no valid secret and the Assert would stop the test. The x-only form drops the parity byte
// of the public key.
XOnlyPubKey TestKey(unsigned char fill)
{
    CKey key;
    key.SetSecret(Bytes(32, fill), true);
    Assert(key.IsValid());
    return XOnlyPubKey{key.GetPubKey()};
}

// Curve support is started once for the suite and stopped after its last test. Tests that use
// TestKey or TapSpend belong in this fixture, or in another one that does the same.
class TaprootScriptPathTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }
};

} // namespace

// Checks VerifyTaprootCommitment alone, by altering one part of a valid control block at a time:
// parity, leaf version bits, leaf hash, internal key and path.
TEST_F(TaprootScriptPathTest, CommitmentWithRealKeys)
{
    const XOnlyPubKey internal = TestKey(0x01);
    const CScript script = CScript() << OP_1;
    const uint256 leaf = TapLeafHash(TAPROOT_LEAF_TAPSCRIPT, ToBytes(script));
    // Control sizes of 33, 65, 257 and 4129 bytes: no path, the shortest path, the longest one the
    // data restriction allows, and the longest one allowed at all.
    for (size_t nodes : {size_t{0}, size_t{1}, size_t{7}, size_t{128}}) {
        const TapSpend spend(internal, TAPROOT_LEAF_TAPSCRIPT, script, nodes);
        EXPECT_EQ(spend.control.size(), 33 + 32 * nodes);
        EXPECT_TRUE(VerifyTaprootCommitment(spend.control, spend.program, leaf)) << nodes;

        Bytes flipped_parity = spend.control;
        // The parity bit is compared with that of the recomputed output key, so the right x
        // coordinate alone is not enough.
        flipped_parity[0] ^= 1;
        EXPECT_FALSE(VerifyTaprootCommitment(flipped_parity, spend.program, leaf)) << nodes;
        // The leaf-version bits are not part of the tweak.
        Bytes other_version = spend.control;
        // The leaf hash is passed in separately and already covers the version, so changing the
        // version bits in byte 0 goes unnoticed by this function. In a full spend the verifier
        // derives the leaf hash from that byte, where a change does matter.
        other_version[0] ^= 0x02;
        EXPECT_TRUE(VerifyTaprootCommitment(other_version, spend.program, leaf)) << nodes;
        EXPECT_FALSE(VerifyTaprootCommitment(spend.control, spend.program, TapLeafHash(0xc0, H("52")))) << nodes;
        Bytes other_key = spend.control;
        const XOnlyPubKey other = TestKey(0x02);
        // The offset of 1 skips the version byte, so the internal key is replaced and nothing
        // else.
        std::copy(other.begin(), other.end(), other_key.begin() + 1);
        EXPECT_FALSE(VerifyTaprootCommitment(other_key, spend.program, leaf)) << nodes;
        // Without nodes the last byte belongs to the internal key, which the check above has
        // already covered.
        if (nodes > 0) {
            Bytes other_node = spend.control;
            other_node.back() ^= 0x01;
            EXPECT_FALSE(VerifyTaprootCommitment(other_node, spend.program, leaf)) << nodes;
        }
    }
}

// Runs complete script-path spends and pins down the order of the checks: control size,
// commitment, leaf version, success opcodes, stack limits and finally execution.
TEST_F(TaprootScriptPathTest, ScriptPathRules)
{
    const XOnlyPubKey internal = TestKey(0x03);
    const Bytes annex = H("50" "0102");
    const Bytes key_hash(32, 0x77);
    const uint32_t reject_success = SCRIPT_VERIFY_REJECT_OP_SUCCESS;
    const uint32_t reject_leaf = SCRIPT_VERIFY_REJECT_RESERVED_TAPROOT_VERSIONS;

    // The last two members have defaults, so most rows leave them out.
    struct Case {
        std::string name;
        uint8_t leaf_version;
        CScript script;
        Stack stack;
        size_t path_nodes;
        uint32_t flags;
        ScriptError error;
        // Applied after the output has been derived from the intact control block. The output
        // therefore still commits to the original, and the altered block has to be refused for its
        // size or its mismatch.
        std::function<void(Bytes& control)> mangle{};
        bool with_annex{false};
    };
    // The three size changes leave lengths that are not 33 plus a multiple of 32: dropping a byte
    // turns 65 into 64, adding one turns 33 into 34, and truncating gives 32.
    const auto drop_last = [](Bytes& control) { control.pop_back(); };
    const auto add_byte = [](Bytes& control) { control.push_back(0x00); };
    const auto flip_parity = [](Bytes& control) { control[0] ^= 1; };
    // Index 5 lies in bytes 1 to 32, so this alters the internal key.
    const auto flip_key = [](Bytes& control) { control[5] ^= 1; };
    const auto truncate_32 = [](Bytes& control) { control.resize(32); };

    // Success needs exactly one true item at the end without any flag: an empty script without
    // arguments fails on final stack size, as do two items. A reserved leaf version succeeds even
    // with OP_RETURN as its script, but not with a wrong commitment. A success opcode wins before
    // the stack limits are looked at, hence the row with 1001 items of 600 bytes. Under the data
    // restriction the largest control block has 257 bytes and the largest item 256; without it
    // they are 4129 and 520.
    const std::vector<Case> cases{
        {"control 33", 0xc0, CScript() << OP_1, {}, 0, TAPROOT, SCRIPT_ERR_OK},
        {"control 4129", 0xc0, CScript() << OP_1, {}, 128, TAPROOT, SCRIPT_ERR_OK},
        {"control 257 restricted", 0xc0, CScript() << OP_1, {}, 7, TAPROOT | RESTRICT, SCRIPT_ERR_OK},
        {"control 289 restricted", 0xc0, CScript() << OP_1, {}, 8, TAPROOT | RESTRICT, SCRIPT_ERR_TAPROOT_CONTROL_SIZE},
        {"control 289", 0xc0, CScript() << OP_1, {}, 8, TAPROOT, SCRIPT_ERR_OK},
        {"control 4161", 0xc0, CScript() << OP_1, {}, 129, TAPROOT, SCRIPT_ERR_TAPROOT_CONTROL_SIZE},
        {"control 32", 0xc0, CScript() << OP_1, {}, 0, TAPROOT, SCRIPT_ERR_TAPROOT_CONTROL_SIZE, truncate_32},
        {"control 34", 0xc0, CScript() << OP_1, {}, 0, TAPROOT, SCRIPT_ERR_TAPROOT_CONTROL_SIZE, add_byte},
        {"control 64", 0xc0, CScript() << OP_1, {}, 1, TAPROOT, SCRIPT_ERR_TAPROOT_CONTROL_SIZE, drop_last},
        {"wrong parity", 0xc0, CScript() << OP_1, {}, 2, TAPROOT, SCRIPT_ERR_WITNESS_HASH_MISMATCH, flip_parity},
        {"wrong internal key", 0xc0, CScript() << OP_1, {}, 2, TAPROOT, SCRIPT_ERR_WITNESS_HASH_MISMATCH, flip_key},
        {"annex", 0xc0, CScript() << OP_1, {}, 1, TAPROOT, SCRIPT_ERR_OK, {}, true},
        {"annex restricted", 0xc0, CScript() << OP_1, {}, 1, TAPROOT | RESTRICT, SCRIPT_ERR_PUSH_SIZE, {}, true},
        {"arguments consumed", 0xc0, CScript() << OP_ADD << OP_3 << OP_EQUAL, {{0x01}, {0x02}}, 1, TAPROOT, SCRIPT_ERR_OK},
        {"two items left", 0xc0, CScript() << OP_1 << OP_1, {}, 0, TAPROOT, SCRIPT_ERR_FINAL_STACK_SIZE},
        {"two items left from the witness", 0xc0, CScript() << OP_1, {{0x01}}, 0, TAPROOT, SCRIPT_ERR_FINAL_STACK_SIZE},
        {"false result", 0xc0, CScript() << OP_0, {}, 0, TAPROOT, SCRIPT_ERR_EVAL_FALSE},
        {"evaluation error", 0xc0, CScript() << OP_VERIFY, {{}}, 0, TAPROOT, SCRIPT_ERR_VERIFY},
        {"empty script, no items", 0xc0, CScript(), {}, 0, TAPROOT, SCRIPT_ERR_FINAL_STACK_SIZE},
        {"reserved leaf version", 0xc2, CScript() << OP_RETURN, {}, 1, TAPROOT, SCRIPT_ERR_OK},
        {"reserved leaf version, rejected", 0xc2, CScript() << OP_RETURN, {}, 1, TAPROOT | reject_leaf,
         SCRIPT_ERR_RESERVED_TAPROOT_VERSION},
        {"reserved leaf version, bad commitment", 0xc2, CScript() << OP_RETURN, {}, 1, TAPROOT,
         SCRIPT_ERR_WITNESS_HASH_MISMATCH, flip_parity},
        // OP_0, OP_RESERVED, then a push whose length byte is missing.
        {"success opcode before a truncated push", 0xc0, CScript(), {}, 0, TAPROOT, SCRIPT_ERR_OK},
        {"success opcode rejected", 0xc0, CScript(), {}, 0, TAPROOT | reject_success, SCRIPT_ERR_RESERVED_OP_SUCCESS},
        {"success opcode ignores stack limits", 0xc0, CScript() << OP_RESERVED, Stack(1001, Bytes(600, 0x01)), 0,
         TAPROOT, SCRIPT_ERR_OK},
        {"key-hash push then OP_CHECKMODERNSIG", 0xc0, CScript() << key_hash << OP_1 << OP_1 << OP_CHECKMODERNSIG, {}, 0,
         TAPROOT, SCRIPT_ERR_OK},
        {"OP_CHECKMODERNPOLICY rejected", 0xc0, CScript() << OP_CHECKMODERNPOLICY, {}, 0, TAPROOT | reject_success,
         SCRIPT_ERR_RESERVED_OP_SUCCESS},
        {"OP_CAT succeeds", 0xc0, CScript() << OP_CAT, {}, 0, TAPROOT, SCRIPT_ERR_OK},
        {"0xfe succeeds", 0xc0, CScript() << static_cast<opcodetype>(0xfe), {}, 0, TAPROOT, SCRIPT_ERR_OK},
        {"0xff is no success opcode", 0xc0, CScript() << OP_INVALIDOPCODE, {}, 0, TAPROOT, SCRIPT_ERR_BAD_OPCODE},
        {"1000 items", 0xc0, Cat(Repeat(OP_2DROP, 500), CScript() << OP_1), Stack(1000, Bytes{0x01}), 0, TAPROOT,
         SCRIPT_ERR_OK},
        {"1001 items", 0xc0, CScript() << OP_1, Stack(1001, Bytes{0x01}), 0, TAPROOT, SCRIPT_ERR_STACK_SIZE},
        {"520-byte item", 0xc0, CScript() << OP_DROP << OP_1, {Bytes(520, 0x01)}, 0, TAPROOT, SCRIPT_ERR_OK},
        {"521-byte item", 0xc0, CScript() << OP_DROP << OP_1, {Bytes(521, 0x01)}, 0, TAPROOT, SCRIPT_ERR_PUSH_SIZE},
        {"256-byte item restricted", 0xc0, CScript() << OP_DROP << OP_1, {Bytes(256, 0x01)}, 0, TAPROOT | RESTRICT,
         SCRIPT_ERR_OK},
        {"257-byte item restricted", 0xc0, CScript() << OP_DROP << OP_1, {Bytes(257, 0x01)}, 0, TAPROOT | RESTRICT,
         SCRIPT_ERR_PUSH_SIZE},
    };

    // Scripts that CScript's builder cannot write: raw bytes.
    const auto raw_script = [](const Case& c) -> CScript {
        // Rows are picked by name prefix and an empty script, so the case names matter here. The
        // row about stack limits has the prefix too but brings its own script and is left alone.
        if (c.name.rfind("success opcode", 0) == 0 && c.script.empty()) {
            // OP_0, then OP_RESERVED, which counts as a success opcode in tapscript, then
            // OP_PUSHDATA1 with nothing behind it. The scan stops at the success opcode and never
            // reaches the broken push.
            const Bytes bytes = H("00" "50" "4c");
            return CScript(bytes.begin(), bytes.end());
        }
        return c.script;
    };

    for (const Case& c : cases) {
        const CScript script = raw_script(c);
        // Built from the final script, after raw_script, since the leaf hash must cover the bytes
        // that the witness reveals. It is not const because mangle edits the control block.
        TapSpend spend(internal, c.leaf_version, script, c.path_nodes);
        if (c.mangle) c.mangle(spend.control);
        CScriptWitness witness;
        witness.stack = c.stack;
        // A script-path witness has a fixed order: the arguments, the script, the control block
        // and then the annex if there is one. The verifier reads it from the end, so the pushes
        // must stay in this sequence.
        witness.stack.push_back(ToBytes(script));
        witness.stack.push_back(spend.control);
        if (c.with_annex) witness.stack.push_back(annex);
        RecordingChecker checker;
        ScriptError err = SCRIPT_ERR_UNKNOWN;
        const bool ok = VerifyScript(CScript(), Program(1, spend.program), &witness, c.flags, checker, &err);
        EXPECT_EQ(ok, c.error == SCRIPT_ERR_OK) << c.name;
        EXPECT_EQ(err, c.error) << c.name << ": " << ScriptErrorText(err);
    }

    // Truncated operations before any success opcode fail.
    for (const std::string hex : {"4c", "4c0501", "02ab", "4d0100", "0150" "4c"}) {
        const Bytes bytes = H(hex);
        const CScript script(bytes.begin(), bytes.end());
        // The output commits to the malformed script properly, so the commitment holds and the
        // error comes from decoding the script.
        const TapSpend spend(internal, 0xc0, script, 0);
        CScriptWitness witness;
        witness.stack = {bytes, spend.control};
        ScriptError err = SCRIPT_ERR_UNKNOWN;
        const RecordingChecker checker;
        const bool ok = VerifyScript(CScript(), Program(1, spend.program), &witness, TAPROOT, checker, &err);
        // "0150 4c" pushes the byte 0x50 as data, which is no opcode: the truncated push is then read.
        EXPECT_FALSE(ok) << hex;
        EXPECT_EQ(err, SCRIPT_ERR_BAD_OPCODE) << hex;
    }
}

// Follows one OP_CHECKSIG inside a leaf and checks the execution data at the moment the checker is
// called, with and without an annex.
TEST_F(TaprootScriptPathTest, ExecutionRecordOfAScriptPath)
{
    const XOnlyPubKey internal = TestKey(0x05);
    const XOnlyPubKey signer = TestKey(0x06);
    const CScript script = CScript() << Bytes(signer.begin(), signer.end()) << OP_CHECKSIG;
    const Bytes annex = H("50" "aaaaaaaaaaaaaaaaaaaa");
    // Three nodes give a control block of 33 + 96 = 129 bytes, a figure used in the size check
    // below.
    const TapSpend spend(internal, TAPROOT_LEAF_TAPSCRIPT, script, 3);

    for (const bool with_annex : {false, true}) {
        CScriptWitness witness;
        // The signature is filler of 65 bytes; the checker accepts it by preset, so its length
        // matters only for the size arithmetic.
        witness.stack = {Bytes(65, 0x01), ToBytes(script), spend.control};
        if (with_annex) witness.stack.push_back(annex);
        RecordingChecker checker;
        checker.schnorr_result = true;
        ScriptError err = SCRIPT_ERR_UNKNOWN;
        ASSERT_TRUE(VerifyScript(CScript(), Program(1, spend.program), &witness, TAPROOT | HARDFORK, checker, &err))
            << ScriptErrorText(err);
        ASSERT_EQ(checker.schnorr_seen.size(), 1U);
        const RecordingChecker::SchnorrCall& call = checker.schnorr_seen[0];
        EXPECT_EQ(call.sigversion, SigVersion::TAPSCRIPT);
        EXPECT_EQ(call.pubkey, Bytes(signer.begin(), signer.end()));
        EXPECT_TRUE(call.execdata.m_tapleaf_hash_init);
        // The hash covers the leaf script with version 0xc0, without the parity bit that byte 0 of
        // the control block may carry.
        EXPECT_EQ(call.execdata.m_tapleaf_hash, TapLeafHash(0xc0, ToBytes(script)));
        EXPECT_TRUE(call.execdata.m_annex_init);
        EXPECT_EQ(call.execdata.m_annex_present, with_annex);
        if (with_annex) {
            EXPECT_EQ(call.execdata.m_annex_hash, U("8d2d31aa8d21f394692d8ab6f269efd74155d12c9ee6205a7b233cae577e5226"));
        }
        // Budget: the whole serialized witness (annex, script and control block included) plus 50,
        // less the 50 that this one signature was charged before the checker saw it.
        const int64_t witness_size = static_cast<int64_t>(GetSerializeSize(witness.stack));
        // One byte for the item count, then each item with a one-byte length: 65 for the
        // signature, 34 for the script (a 32-byte key push and the opcode) and 129 for the control
        // block. That is 232 bytes, or 244 with the 11-byte annex.
        EXPECT_EQ(witness_size, 1 + (1 + 65) + (1 + 34) + (1 + 129) + (with_annex ? 1 + 11 : 0));
        EXPECT_TRUE(call.execdata.m_validation_weight_left_init);
        // The 50 added to the budget and the 50 charged for the signature cancel out, which leaves
        // the plain witness size.
        EXPECT_EQ(call.execdata.m_validation_weight_left, witness_size);
        // Exactly one request was made, and the hardfork flag selected the rules that allow
        // unified signatures.
        EXPECT_EQ(checker.rules_seen, std::vector<SighashRules>{SighashRules::ALLOW_UNIFIED});
    }
}

// Two runs of the same leaf differ in signature size alone; the larger witness is what buys the
// larger budget.
TEST_F(TaprootScriptPathTest, SignatureBudgetRunsOut)
{
    // Each non-empty signature costs 50; the budget is the witness size plus 50. Ten checks with
    // one-byte signatures make a 399-byte witness (budget 449, need 500); 64-byte ones make 1029.
    const XOnlyPubKey internal = TestKey(0x07);
    // Any 32 bytes will do as a key, since the checker never verifies against it.
    const Bytes key(32, 0x09);
    CScript script;
    // Each round adds 34 bytes, so with the final OP_1 the script has 341. It takes one signature
    // per round from the witness, ten in total.
    for (int i = 0; i < 10; ++i) script << key << OP_CHECKSIGVERIFY;
    script << OP_1;
    const TapSpend spend(internal, TAPROOT_LEAF_TAPSCRIPT, script, 0);
    RecordingChecker checker;
    checker.schnorr_result = true;
    // With one-byte signatures eight checks use 400 of the 449 and leave 49, so the ninth cannot
    // be paid for. With 64-byte ones the budget is 1029 + 50 = 1079, well above the 500 needed.
    for (const auto& [sig_size, error] : std::vector<std::pair<size_t, ScriptError>>{
             {1, SCRIPT_ERR_VALIDATION_WEIGHT}, {64, SCRIPT_ERR_OK}}) {
        CScriptWitness witness;
        witness.stack = Stack(10, Bytes(sig_size, 0x01));
        witness.stack.push_back(ToBytes(script));
        witness.stack.push_back(spend.control);
        // The witness is 1 for the count, 10 times the signature with its length byte, 3 + 341 for
        // the script and 1 + 33 for the control block. That makes 399 or 1029 and guards the
        // numbers on which the outcome rests.
        ASSERT_EQ(GetSerializeSize(witness.stack), sig_size == 1 ? 399U : 1029U);
        ScriptError err = SCRIPT_ERR_UNKNOWN;
        EXPECT_EQ(VerifyScript(CScript(), Program(1, spend.program), &witness, TAPROOT, checker, &err),
                  error == SCRIPT_ERR_OK);
        EXPECT_EQ(err, error) << sig_size;
    }
}

namespace {

/** A seeded ML-DSA key of one kind and the witness items that sign a given message with it. */
struct ModernKey {
    // Not owned: it points to the entry returned by ModernSigKindFor, which has to outlive this
    // object.
    const ModernSigKind* kind;
    Bytes pubkey;
    Bytes secret;
    uint256 key_hash;

    // The seed is 32 equal bytes, so a kind and a fill value name one key. KeyFromSeed must come
    // first because it fills pubkey, which KeyHash then reads.
    ModernKey(const ModernSigKind* kind_in, unsigned char seed_fill) : kind{kind_in}
    {
        Assert(kind->KeyFromSeed(Bytes(32, seed_fill), pubkey, secret));
        Assert(kind->KeyHash(pubkey, key_hash));
    }

    Bytes Sign(const uint256& message) const
    {
        Bytes sig;
        Assert(kind->Sign(secret, message, sig));
        return sig;
    }

    // One witness item holding the public key and directly behind it the signature, with no length
    // between them. A single-key spend passes the same two values as separate items.
    Bytes PolicyItem(const uint256& message) const
    {
        Bytes item = pubkey;
        const Bytes sig = Sign(message);
        item.insert(item.end(), sig.begin(), sig.end());
        return item;
    }
};

} // namespace

// Spends modern single-key and policy scripts with real signatures over a preset message. No
// transaction is needed because the checker returns that message whenever a unified sighash is
// requested.
TEST(VerifyScriptModernTest, SingleKeyAndPolicySpends)
{
    const uint256 message = U("1111111111111111111111111111111111111111111111111111111111111111");
    ScriptedChecker checker;
    checker.unified_sighash = message;

    // The full set for success; rows that remove a flag show which rule depends on it.
    const uint32_t flags = P2SH_WITNESS | HARDFORK | SCRIPT_VERIFY_CLEAN_STACK;
    // Runs the whole table once per signature type, with keys, signatures and size limits taken
    // from the matching kind.
    for (uint32_t type : {1U, 2U}) {
        const ModernSigKind* kind = ModernSigKindFor(1, type);
        ASSERT_NE(kind, nullptr);
        const ModernKey a(kind, 0x21), b(kind, 0x22), c(kind, 0x23);
        const CScript single = ModernSigScript(a.key_hash, 1, type);
        const Bytes sig = a.Sign(message);
        const Stack spend{a.pubkey, sig};

        // Passed to ModernPolicyScript in the order a, b, c and sorted only afterwards, to learn
        // the order in which the script holds them. The witness items have to follow the script's
        // order, not the caller's.
        std::vector<uint256> hashes{a.key_hash, b.key_hash, c.key_hash};
        const CScript policy = *ModernPolicyScript(2, hashes, 1, type);
        std::sort(hashes.begin(), hashes.end(), [](const uint256& x, const uint256& y) {
            return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
        });
        // One item per key hash in script order; the two signers fill theirs.
        const auto policy_items = [&](const std::vector<const ModernKey*>& signers) {
            Stack items;
            // A key that does not sign still gets its place as an empty item, so the witness has
            // three items for any choice of signers. Leaving one out would shift the others to the
            // wrong key hashes.
            for (const uint256& h : hashes) {
                Bytes item;
                for (const ModernKey* k : signers) {
                    if (k->key_hash == h) item = k->PolicyItem(message);
                }
                items.push_back(item);
            }
            return items;
        };

        Bytes oversized = a.pubkey;
        // One byte above the limit of this kind; the table also has an item of exactly the maximum
        // size, which passes the size rule and then fails on its key hash.
        oversized.resize(kind->MaxStackItemSize() + 1, 0x00);
        Bytes bad_sig = sig;
        bad_sig[10] ^= 0x01;

        // An empty scriptSig is required even without the hardfork, as the second scriptSig row
        // shows. Without witness rules the script runs as a legacy one and its opcode is unknown.
        // A policy takes exactly the required number of signatures: with 2 of 3, one signature
        // fails and so do three. A leftover witness item is an error in itself, whether or not the
        // clean-stack flag is set.
        const std::vector<Row> rows{
            {"single key", CScript(), single, spend, flags, SCRIPT_ERR_OK},
            {"single key, scriptSig", CScript() << OP_1, single, spend, flags, SCRIPT_ERR_WITNESS_SCRIPTSIG_NOT_EMPTY},
            {"single key, scriptSig before any flag", CScript() << OP_1, single, spend, P2SH_WITNESS,
             SCRIPT_ERR_WITNESS_SCRIPTSIG_NOT_EMPTY},
            {"single key without hardfork", CScript(), single, spend, P2SH_WITNESS, SCRIPT_ERR_EVAL_FALSE},
            {"single key without witness rules", CScript(), single, spend, SCRIPT_VERIFY_P2SH | HARDFORK,
             SCRIPT_ERR_BAD_OPCODE},
            {"single key, bad signature", CScript(), single, {a.pubkey, bad_sig}, flags, SCRIPT_ERR_EVAL_FALSE},
            {"single key, another key", CScript(), single, {b.pubkey, b.Sign(message)}, flags, SCRIPT_ERR_EVAL_FALSE},
            {"single key, items swapped", CScript(), single, {sig, a.pubkey}, flags, SCRIPT_ERR_EVAL_FALSE},
            {"single key, item over the kind's maximum", CScript(), single, {oversized, sig}, flags,
             SCRIPT_ERR_PUSH_SIZE},
            {"single key, item at the kind's maximum", CScript(), single, {Bytes(kind->MaxStackItemSize(), 0x01), sig},
             flags, SCRIPT_ERR_EVAL_FALSE},
            // The extra item stays below the consumed ones; no clean-stack flag is needed to refuse it.
            {"single key, extra item", CScript(), single, {{0x01}, a.pubkey, sig}, P2SH_WITNESS | HARDFORK,
             SCRIPT_ERR_FINAL_STACK_SIZE},
            {"single key, unknown version", CScript(), ModernSigScript(a.key_hash, 3, type), spend, flags,
             SCRIPT_ERR_EVAL_FALSE},
            {"policy 2 of 3", CScript(), policy, policy_items({&a, &c}), flags, SCRIPT_ERR_OK},
            {"policy 2 of 3, other pair", CScript(), policy, policy_items({&b, &c}), flags, SCRIPT_ERR_OK},
            {"policy 1 of 3 signed", CScript(), policy, policy_items({&b}), flags, SCRIPT_ERR_EVAL_FALSE},
            {"policy 3 of 3 signed", CScript(), policy, policy_items({&a, &b, &c}), flags, SCRIPT_ERR_EVAL_FALSE},
            {"policy without hardfork", CScript(), policy, policy_items({&a, &c}), P2SH_WITNESS, SCRIPT_ERR_EVAL_FALSE},
        };
        RunRows(rows, checker);

        // The size rule is applied before anything runs: the message is never asked for.
        const int calls_before = checker.sighash_calls;
        CScriptWitness witness;
        witness.stack = {oversized, sig};
        ScriptError err = SCRIPT_ERR_UNKNOWN;
        EXPECT_FALSE(VerifyScript(CScript(), single, &witness, flags, checker, &err));
        EXPECT_EQ(err, SCRIPT_ERR_PUSH_SIZE);
        // No further request was made, so the oversized item was refused before the script asked
        // for its message.
        EXPECT_EQ(checker.sighash_calls, calls_before);
    }
}

namespace {

// The flags block validation passes: base flags with every buried rule, taproot, and the fork's set.
constexpr uint32_t BLOCK_FLAGS = 0x801 | 0x4 | 0x200 | 0x400 | 0x10 | 0x20000 | 0x6C1000;
// The same without the data restriction and the success-opcode refusal.
constexpr uint32_t WIDE_FLAGS = BLOCK_FLAGS & ~(RESTRICT | SCRIPT_VERIFY_REJECT_OP_SUCCESS);
// The same without the hard-fork signature rules.
constexpr uint32_t PRE_FORK_FLAGS = BLOCK_FLAGS & ~HARDFORK;

// Counterpart of TestKey that keeps the private key, for tests that have to sign. The fill must
// not be zero here either.
CKey KeyFromFill(unsigned char fill)
{
    CKey key;
    key.SetSecret(Bytes(32, fill), true);
    Assert(key.IsValid());
    return key;
}

// The keys are created as compressed, so this gives 33 bytes, parity byte included.
Bytes PubKeyBytes(const CKey& key)
{
    const CPubKey pub = key.GetPubKey();
    return Bytes(pub.begin(), pub.end());
}

// The 20-byte hash used by both the legacy key hash script and the version 0 program, so one key
// can serve either output.
Bytes KeyHash160(const CKey& key)
{
    const uint160 h = Hash160(PubKeyBytes(key));
    return Bytes(h.begin(), h.end());
}

uint256 AnnexHash(const Bytes& annex)
{
    // Compact size (one byte below 253) and the annex bytes, single SHA-256.
    Assert(annex.size() < 253);
    // Below 253 the compact size is the length itself in one byte. The six-byte annex 50
    // 0123456789 is hashed as 06 followed by its six bytes.
    uint256 out;
    const unsigned char len = static_cast<unsigned char>(annex.size());
    CSHA256().Write(&len, 1).Write(annex.data(), annex.size()).Finalize(out.data());
    return out;
}

/** One input of the test transaction: what it spends and how it will be signed. */
struct Input {
    // Also the key into the table of expected results in RealKeysAndTransactions, so the two
    // spellings must match.
    std::string name;
    CTxOut spent;
    // Gets the unsigned transaction, the index of its own input and the shared hashes, and writes
    // scriptSig or witness into the input passed last. It may leave the input empty, as the p2a
    // entry does.
    std::function<void(const CTransaction& tx, unsigned int n, const PrecomputedTransactionData& txdata,
                       CTxIn& in_out)>
        sign;
};

// Starts curve support like the taproot fixture and adds the two halves of an end-to-end check:
// building a signed transaction and verifying one of its inputs.
class EndToEndTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    /** Builds the transaction over the inputs' spent outputs and lets each input sign itself. */
    static CTransaction BuildAndSign(const std::vector<Input>& inputs, CAmount first_output = 40000)
    {
        CMutableTransaction mtx;
        mtx.version = 2;
        for (size_t i = 0; i < inputs.size(); ++i) {
            // All inputs refer to the same made-up transaction id with a rising index, so the
            // outpoints differ. Their amounts and scripts reach the verifier through the list of
            // spent outputs.
            mtx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256::ONE), static_cast<uint32_t>(i)));
        }
        mtx.vout.emplace_back(first_output, CScript() << OP_1 << Bytes(32, 0x99));
        mtx.vout.emplace_back(1000, CScript() << OP_RETURN);
        // Frozen before any signing, so each signer hashes the same transaction and the order of
        // signing has no influence. The signatures go into mtx, not into this copy.
        const CTransaction unsigned_tx(mtx);
        PrecomputedTransactionData txdata;
        // The hashes cover all spent outputs, so these are needed before the first signature.
        // Forcing is required because Init otherwise decides from the witnesses what to compute,
        // and at this point there are none.
        txdata.Init(unsigned_tx, SpentOutputs(inputs), /*force=*/true);
        // The position in the table is the input index in the transaction, and later checks rely
        // on that.
        for (size_t i = 0; i < inputs.size(); ++i) inputs[i].sign(unsigned_tx, i, txdata, mtx.vin[i]);
        return CTransaction(mtx);
    }

    // Keeps the order of the inputs, since the verifier matches spent outputs to inputs by
    // position.
    static std::vector<CTxOut> SpentOutputs(const std::vector<Input>& inputs)
    {
        std::vector<CTxOut> spent;
        for (const Input& in : inputs) spent.push_back(in.spent);
        return spent;
    }

    // Verifies a single input as block validation would, with hashes computed afresh from the
    // finished transaction. It returns the error so that callers can compare it, with
    // SCRIPT_ERR_OK meaning success.
    static ScriptError Verify(const CTransaction& tx, const std::vector<CTxOut>& spent, unsigned int n, uint32_t flags)
    {
        PrecomputedTransactionData txdata;
        // Under the hardfork, legacy inputs need the shared hashes too, so they are computed in
        // any case; before it, Init may decide from the inputs. A copy of the spent outputs is
        // handed over, which leaves the caller's list usable for the next input.
        txdata.Init(tx, std::vector<CTxOut>(spent), /*force=*/(flags & HARDFORK) != 0);
        const TransactionSignatureChecker checker(&tx, n, spent[n].nValue, txdata, MissingDataBehavior::ABORT);
        ScriptError err = SCRIPT_ERR_UNKNOWN;
        const bool ok = VerifyScript(tx.vin[n].scriptSig, spent[n].scriptPubKey, &tx.vin[n].scriptWitness, flags,
                                     checker, &err);
        // Checked on each call, so a mismatch between return value and error cannot hide behind a
        // matching error code.
        EXPECT_EQ(ok, err == SCRIPT_ERR_OK);
        return err;
    }
};

// Computes the unified message for a signer. The script argument is empty for every output kind,
// legacy ones included, and the signatures made this way are the ones expected to verify. Taproot
// callers must also pass the execution data, which carries the annex state.
uint256 Unified(const CTransaction& tx, unsigned int n, int32_t hash_type, SigVersion sigversion,
                const PrecomputedTransactionData& txdata, const ScriptExecutionData* execdata = nullptr)
{
    uint256 hash;
    Assert(SignatureHashUnified(hash, CScript(), tx, n, hash_type, sigversion, txdata, execdata,
                                MissingDataBehavior::ABORT));
    return hash;
}

// Appends the hash type behind the DER signature without comparing it to the hash, so a test can
// label a signature wrongly on purpose.
Bytes EcdsaSig(const CKey& key, const uint256& hash, unsigned char hash_type)
{
    Bytes sig;
    Assert(key.Sign(hash, sig));
    sig.push_back(hash_type);
    return sig;
}

// A null merkle_root signs with the key itself, as a leaf script needs. A pointer to zero first
// applies the tweak of an output without scripts, as the key path needs. Without a hash type the
// signature keeps 64 bytes, which means the default type; with one it has 65. The auxiliary
// randomness is zero, so results are repeatable.
Bytes SchnorrSig(const CKey& key, const uint256& hash, const uint256* merkle_root, std::optional<unsigned char> hash_type)
{
    Bytes sig(64);
    Assert(key.SignSchnorr(hash, sig, merkle_root, uint256::ZERO));
    if (hash_type) sig.push_back(*hash_type);
    return sig;
}

// Reproduces the state that the verifier has when it reaches a key-path signature. m_annex_init
// must be set even without an annex, because the message commits to its absence as well.
ScriptExecutionData KeyPathData(const std::optional<Bytes>& annex)
{
    ScriptExecutionData execdata;
    execdata.m_annex_init = true;
    execdata.m_annex_present = annex.has_value();
    if (annex) execdata.m_annex_hash = AnnexHash(*annex);
    return execdata;
}

ScriptExecutionData ScriptPathData(const CScript& script, const std::optional<Bytes>& annex)
{
    // Extends the key-path state, so the annex is handled in one place.
    ScriptExecutionData execdata = KeyPathData(annex);
    execdata.m_tapleaf_hash_init = true;
    execdata.m_tapleaf_hash = TapLeafHash(TAPROOT_LEAF_TAPSCRIPT, ToBytes(script));
    execdata.m_codeseparator_pos_init = true;
    // The value that stands for no executed OP_CODESEPARATOR; the leaf scripts signed here contain
    // none.
    execdata.m_codeseparator_pos = 0xFFFFFFFF;
    return execdata;
}

} // namespace

// Puts one input of each supported kind into a single transaction, signs them all and verifies
// each under three flag sets, then again after changing an output amount and a spent amount.
TEST_F(EndToEndTest, RealKeysAndTransactions)
{
    const CKey k1 = KeyFromFill(0x31), k2 = KeyFromFill(0x32), k3 = KeyFromFill(0x33), k4 = KeyFromFill(0x34);
    // The key k3 owns the taproot outputs and k4 signs inside their leaves, so a mix-up between
    // key path and script path would not verify.
    const XOnlyPubKey internal{k3.GetPubKey()};
    const XOnlyPubKey leaf_key{k4.GetPubKey()};

    // Taproot outputs: the key-path-only tweak, and leaves signed by k4 under k3.
    const auto key_path_out = internal.CreateTapTweak(nullptr);
    ASSERT_TRUE(key_path_out.has_value());
    const CScript key_path_spk = Program(1, Bytes(key_path_out->first.begin(), key_path_out->first.end()));
    const CScript leaf_script = CScript() << Bytes(leaf_key.begin(), leaf_key.end()) << OP_CHECKSIG;
    // The same leaf at depth 0, 7 and 128, giving control blocks of 33, 257 and 4129 bytes. The
    // middle one is the largest that the data restriction accepts.
    const TapSpend leaf_33(internal, TAPROOT_LEAF_TAPSCRIPT, leaf_script, 0);
    const TapSpend leaf_257(internal, TAPROOT_LEAF_TAPSCRIPT, leaf_script, 7);
    const TapSpend leaf_4129(internal, TAPROOT_LEAF_TAPSCRIPT, leaf_script, 128);
    const CScript success_script = CScript() << OP_CHECKMODERNSIG;
    const TapSpend leaf_success(internal, TAPROOT_LEAF_TAPSCRIPT, success_script, 1);
    const Bytes annex = H("50" "0123456789");

    const CScript p2pkh = CScript() << OP_DUP << OP_HASH160 << KeyHash160(k1) << OP_EQUALVERIFY << OP_CHECKSIG;
    // Two signatures out of three keys. The signer below uses k1 and k3 in the order of the keys
    // here, as OP_CHECKMULTISIG demands, and starts with OP_0 for the extra item which that opcode
    // takes off the stack.
    const CScript multisig = CScript() << OP_2 << PubKeyBytes(k1) << PubKeyBytes(k2) << PubKeyBytes(k3) << OP_3
                                       << OP_CHECKMULTISIG;

    const ModernSigKind* mldsa44 = ModernSigKindFor(1, 1);
    const ModernSigKind* mldsa87 = ModernSigKindFor(1, 2);
    const ModernKey m44a(mldsa44, 0x41), m44b(mldsa44, 0x42), m44c(mldsa44, 0x43);
    const ModernKey m87a(mldsa87, 0x81), m87b(mldsa87, 0x82);

    // Policy witness: one item per key hash in script order, filled for the signers.
    const auto policy_witness = [](const std::vector<const ModernKey*>& keys, const std::vector<const ModernKey*>& signers,
                                   const uint256& message) {
        // Sorts pointers by the key hashes they point to, which gives the order of the hashes in
        // the policy script.
        std::vector<const ModernKey*> sorted = keys;
        std::sort(sorted.begin(), sorted.end(), [](const ModernKey* x, const ModernKey* y) {
            return std::lexicographical_compare(x->key_hash.begin(), x->key_hash.end(), y->key_hash.begin(),
                                                y->key_hash.end());
        });
        Stack items;
        for (const ModernKey* k : sorted) {
            // Signers are recognised by address, so they must be the same objects as in keys; an
            // equal copy would count as not signing and yield an empty item.
            items.push_back(std::count(signers.begin(), signers.end(), k) ? k->PolicyItem(message) : Bytes{});
        }
        return items;
    };
    const auto policy_script = [](const std::vector<const ModernKey*>& keys, unsigned int m, uint32_t type) {
        std::vector<uint256> hashes;
        for (const ModernKey* k : keys) hashes.push_back(k->key_hash);
        return *ModernPolicyScript(m, hashes, 1, type);
    };

    const auto tapscript_signer = [&](const TapSpend& leaf, const CScript& script, std::optional<Bytes> with_annex) {
        // The leaf, the script and the annex choice are captured by value, because the parameters
        // end when this lambda is returned while the signer runs later in BuildAndSign. What is
        // captured by reference, such as k4, lives in the test body.
        return [&, leaf, script, with_annex](const CTransaction& tx, unsigned int n, const PrecomputedTransactionData& txdata,
                                             CTxIn& in) {
            ScriptExecutionData execdata = ScriptPathData(script, with_annex);
            uint256 hash;
            Assert(SignatureHashSchnorr(hash, execdata, tx, n, 0x00, SigVersion::TAPSCRIPT, txdata,
                                        MissingDataBehavior::ABORT));
            // No merkle root is given, since a leaf checks the signature against k4 as written in
            // the script. Hash type 0x00 is the default, so no byte follows the 64 of the
            // signature.
            in.scriptWitness.stack = {SchnorrSig(k4, hash, nullptr, std::nullopt), ToBytes(script), leaf.control};
            if (with_annex) in.scriptWitness.stack.push_back(*with_annex);
        };
    };

    // The order matters: checks further down address inputs by index, among them 2 (p2wpkh), 3
    // (key path), 6 to 8 (script paths by control size) and 13 (mldsa44 single). New entries
    // belong at the end, together with one in the table of expectations.
    const std::vector<Input> inputs{
        {"p2pkh", CTxOut(10000, p2pkh),
         [&](const CTransaction& tx, unsigned int n, const PrecomputedTransactionData& txdata, CTxIn& in) {
             // The value 0x21 appears twice because the hash type goes into the message and behind
             // the signature, and the verifier recomputes the message from the appended one.
             in.scriptSig = CScript() << EcdsaSig(k1, Unified(tx, n, 0x21, SigVersion::BASE, txdata), 0x21)
                                      << PubKeyBytes(k1);
         }},
        {"p2sh multisig", CTxOut(11000, P2SH(multisig)),
         [&](const CTransaction& tx, unsigned int n, const PrecomputedTransactionData& txdata, CTxIn& in) {
             // Two hash types: all inputs, and this input alone (with all outputs).
             in.scriptSig = CScript() << OP_0 << EcdsaSig(k1, Unified(tx, n, 0x21, SigVersion::BASE, txdata), 0x21)
                                      << EcdsaSig(k3, Unified(tx, n, 0xa1, SigVersion::BASE, txdata), 0xa1)
                                      << ToBytes(multisig);
         }},
        {"p2wpkh", CTxOut(12000, Program(0, KeyHash160(k2))),
         [&](const CTransaction& tx, unsigned int n, const PrecomputedTransactionData& txdata, CTxIn& in) {
             in.scriptWitness.stack = {EcdsaSig(k2, Unified(tx, n, 0x21, SigVersion::WITNESS_V0, txdata), 0x21),
                                       PubKeyBytes(k2)};
         }},
        {"key path", CTxOut(13000, key_path_spk),
         [&](const CTransaction& tx, unsigned int n, const PrecomputedTransactionData& txdata, CTxIn& in) {
             ScriptExecutionData execdata = KeyPathData(std::nullopt);
             uint256 hash;
             Assert(SignatureHashSchnorr(hash, execdata, tx, n, 0x00, SigVersion::TAPROOT, txdata,
                                         MissingDataBehavior::ABORT));
             in.scriptWitness.stack = {SchnorrSig(k3, hash, &uint256::ZERO, std::nullopt)};
         }},
        {"key path unified", CTxOut(13100, key_path_spk),
         [&](const CTransaction& tx, unsigned int n, const PrecomputedTransactionData& txdata, CTxIn& in) {
             const ScriptExecutionData execdata = KeyPathData(std::nullopt);
             // The unified message replaces the taproot one here, marked by the explicit hash
             // type. Before the fork this input fails on its hash type, while the plain key path
             // input next to it verifies.
             const uint256 hash = Unified(tx, n, 0x21, SigVersion::TAPROOT, txdata, &execdata);
             in.scriptWitness.stack = {SchnorrSig(k3, hash, &uint256::ZERO, 0x21)};
         }},
        {"key path annex", CTxOut(13200, key_path_spk),
         [&](const CTransaction& tx, unsigned int n, const PrecomputedTransactionData& txdata, CTxIn& in) {
             ScriptExecutionData execdata = KeyPathData(annex);
             uint256 hash;
             Assert(SignatureHashSchnorr(hash, execdata, tx, n, 0x00, SigVersion::TAPROOT, txdata,
                                         MissingDataBehavior::ABORT));
             // The annex is signed through the execution data and also placed last in the witness.
             // Omitting either would make the signature fail, as SignaturesOverOtherMessagesFail
             // shows for one direction.
             in.scriptWitness.stack = {SchnorrSig(k3, hash, &uint256::ZERO, std::nullopt), annex};
         }},
        {"script path 33", CTxOut(14000, Program(1, leaf_33.program)), tapscript_signer(leaf_33, leaf_script, std::nullopt)},
        {"script path 257", CTxOut(14100, Program(1, leaf_257.program)),
         tapscript_signer(leaf_257, leaf_script, std::nullopt)},
        {"script path 4129", CTxOut(14200, Program(1, leaf_4129.program)),
         tapscript_signer(leaf_4129, leaf_script, std::nullopt)},
        {"script path annex", CTxOut(14300, Program(1, leaf_33.program)), tapscript_signer(leaf_33, leaf_script, annex)},
        {"success opcode", CTxOut(14400, Program(1, leaf_success.program)),
         [&](const CTransaction&, unsigned int, const PrecomputedTransactionData&, CTxIn& in) {
             // The script succeeds by its opcode alone, so the witness carries only the script and
             // the control block.
             in.scriptWitness.stack = {ToBytes(success_script), leaf_success.control};
         }},
        {"p2a", CTxOut(0, Program(1, H("4e73"))),
         [](const CTransaction&, unsigned int, const PrecomputedTransactionData&, CTxIn&) {}},
        {"p2wsh", CTxOut(15000, Program(0, Bytes(32, 0x01))),
         [](const CTransaction&, unsigned int, const PrecomputedTransactionData&, CTxIn& in) {
             in.scriptWitness.stack = {ToBytes(CScript() << OP_1)};
         }},
        {"mldsa44 single", CTxOut(16000, ModernSigScript(m44a.key_hash, 1, 1)),
         [&](const CTransaction& tx, unsigned int n, const PrecomputedTransactionData& txdata, CTxIn& in) {
             const uint256 message = Unified(tx, n, 0x21, SigVersion::WITNESS_V0, txdata);
             // The public key comes first and the signature ends up on top of the stack; the
             // swapped order is refused in SingleKeyAndPolicySpends.
             in.scriptWitness.stack = {m44a.pubkey, m44a.Sign(message)};
         }},
        {"mldsa87 single", CTxOut(16100, ModernSigScript(m87a.key_hash, 1, 2)),
         [&](const CTransaction& tx, unsigned int n, const PrecomputedTransactionData& txdata, CTxIn& in) {
             const uint256 message = Unified(tx, n, 0x21, SigVersion::WITNESS_V0, txdata);
             in.scriptWitness.stack = {m87a.pubkey, m87a.Sign(message)};
         }},
        {"mldsa44 policy 2 of 3", CTxOut(16200, policy_script({&m44a, &m44b, &m44c}, 2, 1)),
         [&](const CTransaction& tx, unsigned int n, const PrecomputedTransactionData& txdata, CTxIn& in) {
             const uint256 message = Unified(tx, n, 0x21, SigVersion::WITNESS_V0, txdata);
             in.scriptWitness.stack = policy_witness({&m44a, &m44b, &m44c}, {&m44a, &m44c}, message);
         }},
        {"mldsa87 policy 1 of 2", CTxOut(16300, policy_script({&m87a, &m87b}, 1, 2)),
         [&](const CTransaction& tx, unsigned int n, const PrecomputedTransactionData& txdata, CTxIn& in) {
             const uint256 message = Unified(tx, n, 0x21, SigVersion::WITNESS_V0, txdata);
             in.scriptWitness.stack = policy_witness({&m87a, &m87b}, {&m87b}, message);
         }},
        {"p2sh-p2wpkh", CTxOut(17000, P2SH(Program(0, KeyHash160(k1)))),
         [&](const CTransaction& tx, unsigned int n, const PrecomputedTransactionData& txdata, CTxIn& in) {
             // The scriptSig must be exactly the push of the program; the signature goes into the
             // witness as for the bare form.
             in.scriptSig = PushOf(Program(0, KeyHash160(k1)));
             in.scriptWitness.stack = {EcdsaSig(k1, Unified(tx, n, 0x21, SigVersion::WITNESS_V0, txdata), 0x21),
                                       PubKeyBytes(k1)};
         }},
    };

    // The first three members are the results under BLOCK_FLAGS, WIDE_FLAGS and PRE_FORK_FLAGS.
    // The last one tells whether the input carries a signature, so that a changed transaction must
    // make it fail.
    struct Expect {
        ScriptError block;
        ScriptError wide;
        ScriptError pre_fork;
        bool signed_input;
    };
    // Wide differs from block for long control blocks, annexes and success opcodes, which the data
    // restriction or the success-opcode refusal stops. Without the fork's signature rules the
    // plain taproot signatures still verify, whereas spends with unified ECDSA or ML-DSA
    // signatures are false.
    const std::map<std::string, Expect> expected{
        {"p2pkh", {SCRIPT_ERR_OK, SCRIPT_ERR_OK, SCRIPT_ERR_EVAL_FALSE, true}},
        {"p2sh multisig", {SCRIPT_ERR_OK, SCRIPT_ERR_OK, SCRIPT_ERR_EVAL_FALSE, true}},
        {"p2wpkh", {SCRIPT_ERR_OK, SCRIPT_ERR_OK, SCRIPT_ERR_EVAL_FALSE, true}},
        {"key path", {SCRIPT_ERR_OK, SCRIPT_ERR_OK, SCRIPT_ERR_OK, true}},
        {"key path unified", {SCRIPT_ERR_OK, SCRIPT_ERR_OK, SCRIPT_ERR_SCHNORR_SIG_HASHTYPE, true}},
        {"key path annex", {SCRIPT_ERR_PUSH_SIZE, SCRIPT_ERR_OK, SCRIPT_ERR_PUSH_SIZE, true}},
        {"script path 33", {SCRIPT_ERR_OK, SCRIPT_ERR_OK, SCRIPT_ERR_OK, true}},
        {"script path 257", {SCRIPT_ERR_OK, SCRIPT_ERR_OK, SCRIPT_ERR_OK, true}},
        {"script path 4129", {SCRIPT_ERR_TAPROOT_CONTROL_SIZE, SCRIPT_ERR_OK, SCRIPT_ERR_TAPROOT_CONTROL_SIZE, true}},
        {"script path annex", {SCRIPT_ERR_PUSH_SIZE, SCRIPT_ERR_OK, SCRIPT_ERR_PUSH_SIZE, true}},
        {"success opcode", {SCRIPT_ERR_RESERVED_OP_SUCCESS, SCRIPT_ERR_OK, SCRIPT_ERR_RESERVED_OP_SUCCESS, false}},
        {"p2a", {SCRIPT_ERR_OK, SCRIPT_ERR_OK, SCRIPT_ERR_OK, false}},
        // Witness version 0 script hashes have no spend rule under the fork.
        {"p2wsh", {SCRIPT_ERR_EVAL_FALSE, SCRIPT_ERR_EVAL_FALSE, SCRIPT_ERR_EVAL_FALSE, false}},
        {"mldsa44 single", {SCRIPT_ERR_OK, SCRIPT_ERR_OK, SCRIPT_ERR_EVAL_FALSE, true}},
        {"mldsa87 single", {SCRIPT_ERR_OK, SCRIPT_ERR_OK, SCRIPT_ERR_EVAL_FALSE, true}},
        {"mldsa44 policy 2 of 3", {SCRIPT_ERR_OK, SCRIPT_ERR_OK, SCRIPT_ERR_EVAL_FALSE, true}},
        {"mldsa87 policy 1 of 2", {SCRIPT_ERR_OK, SCRIPT_ERR_OK, SCRIPT_ERR_EVAL_FALSE, true}},
        {"p2sh-p2wpkh", {SCRIPT_ERR_OK, SCRIPT_ERR_OK, SCRIPT_ERR_EVAL_FALSE, true}},
    };
    // Together with the lookup by name below, equal sizes ensure that no expectation is left
    // unused.
    ASSERT_EQ(expected.size(), inputs.size());

    const CTransaction tx = BuildAndSign(inputs);
    const std::vector<CTxOut> spent = SpentOutputs(inputs);
    // Confirms that the indexes meet the intended inputs and that the control blocks have the
    // sizes in their names.
    EXPECT_EQ(tx.vin[8].scriptWitness.stack.back().size(), 4129U);
    EXPECT_EQ(tx.vin[7].scriptWitness.stack.back().size(), 257U);
    EXPECT_EQ(tx.vin[6].scriptWitness.stack.back().size(), 33U);

    // The same signatures in a transaction paying a different amount.
    CMutableTransaction changed(tx);
    // A difference of one unit in the first output is enough, as the signatures cover the outputs.
    changed.vout[0].nValue -= 1;
    const CTransaction tampered(changed);

    for (unsigned int n = 0; n < inputs.size(); ++n) {
        // The at() call throws for an unknown name, so an input without an expectation cannot pass
        // silently.
        const Expect& e = expected.at(inputs[n].name);
        EXPECT_EQ(Verify(tx, spent, n, BLOCK_FLAGS), e.block) << inputs[n].name << " block";
        EXPECT_EQ(Verify(tx, spent, n, WIDE_FLAGS), e.wide) << inputs[n].name << " wide";
        EXPECT_EQ(Verify(tx, spent, n, PRE_FORK_FLAGS), e.pre_fork) << inputs[n].name << " pre-fork";
        // Bits above the defined ones change nothing.
        EXPECT_EQ(Verify(tx, spent, n, BLOCK_FLAGS | 0xff800000), e.block) << inputs[n].name << " undefined bits";
        // The mask 0xff800000 sets bits 23 to 31, and the results must equal those without it.
        EXPECT_EQ(Verify(tx, spent, n, PRE_FORK_FLAGS | 0xff800000), e.pre_fork) << inputs[n].name << " undefined bits";
        if (e.signed_input) {
            // Uses the wide flags because under the block flags some inputs fail on size anyway,
            // which would prove nothing about their signatures. Inputs without a signature are
            // skipped: p2a, for one, still succeeds after the change.
            EXPECT_NE(Verify(tampered, spent, n, WIDE_FLAGS), SCRIPT_ERR_OK) << inputs[n].name << " tampered";
        }
    }

    // A spent amount is committed too: verifying with another amount for one input breaks the others.
    std::vector<CTxOut> other_spent = spent;
    // Only input 0 gets another amount, while the inputs checked below are 2, 3 and 13. Their
    // failure shows that a signature covers the amounts of all inputs and not just its own.
    other_spent[0].nValue += 1;
    EXPECT_EQ(Verify(tx, other_spent, 2, BLOCK_FLAGS), SCRIPT_ERR_EVAL_FALSE);
    EXPECT_EQ(Verify(tx, other_spent, 3, BLOCK_FLAGS), SCRIPT_ERR_SCHNORR_SIG);
    EXPECT_EQ(Verify(tx, other_spent, 13, BLOCK_FLAGS), SCRIPT_ERR_EVAL_FALSE);
}

// Each input holds a well-formed signature by the right key over a message or under a tweak that
// the verifier does not use, so the failures come from signature checking and not from format
// rules.
TEST_F(EndToEndTest, SignaturesOverOtherMessagesFail)
{
    const CKey k1 = KeyFromFill(0x51);
    const XOnlyPubKey internal{k1.GetPubKey()};
    const auto out = internal.CreateTapTweak(nullptr);
    ASSERT_TRUE(out.has_value());
    const CScript p2pkh = CScript() << OP_DUP << OP_HASH160 << KeyHash160(k1) << OP_EQUALVERIFY << OP_CHECKSIG;
    const CScript p2wpkh = Program(0, KeyHash160(k1));
    const CScript taproot = Program(1, Bytes(out->first.begin(), out->first.end()));
    const Bytes annex = H("50" "77");

    const std::vector<Input> inputs{
        // The legacy message with hash type 0x01: never valid under the fork's rules.
        {"p2pkh legacy message", CTxOut(1000, p2pkh),
         [&](const CTransaction& tx, unsigned int n, const PrecomputedTransactionData& txdata, CTxIn& in) {
             // The amount 1000 repeats that of the spent output, so the hash is a correct one of
             // its kind and only the kind of message is wrong.
             const uint256 hash = SignatureHash(p2pkh, tx, n, 0x01, 1000, SigVersion::BASE, &txdata);
             in.scriptSig = CScript() << EcdsaSig(k1, hash, 0x01) << PubKeyBytes(k1);
         }},
        // Unified message of the right kind but labelled with another hash type.
        {"p2pkh hash type mislabelled", CTxOut(1000, p2pkh),
         [&](const CTransaction& tx, unsigned int n, const PrecomputedTransactionData& txdata, CTxIn& in) {
             // Hashed for 0x21 but labelled 0xa1. The verifier builds the message for 0xa1, and
             // the signature does not match it.
             in.scriptSig = CScript() << EcdsaSig(k1, Unified(tx, n, 0x21, SigVersion::BASE, txdata), 0xa1)
                                      << PubKeyBytes(k1);
         }},
        // The key-hash witness always signs the v0 unified message with 0x21; the BASE one does not do.
        {"p2wpkh base message", CTxOut(1000, p2wpkh),
         [&](const CTransaction& tx, unsigned int n, const PrecomputedTransactionData& txdata, CTxIn& in) {
             in.scriptWitness.stack = {EcdsaSig(k1, Unified(tx, n, 0x21, SigVersion::BASE, txdata), 0x21),
                                       PubKeyBytes(k1)};
         }},
        // A key-path signature made without the annex that the witness then carries.
        {"key path annex added", CTxOut(1000, taproot),
         [&](const CTransaction& tx, unsigned int n, const PrecomputedTransactionData& txdata, CTxIn& in) {
             ScriptExecutionData execdata = KeyPathData(std::nullopt);
             uint256 hash;
             Assert(SignatureHashSchnorr(hash, execdata, tx, n, 0x00, SigVersion::TAPROOT, txdata,
                                         MissingDataBehavior::ABORT));
             // The annex is appended after signing for its absence. The verifier finds it, commits
             // to its presence and gets another message.
             in.scriptWitness.stack = {SchnorrSig(k1, hash, &uint256::ZERO, std::nullopt), annex};
         }},
        // The key-hash witness takes only hash type 0x21.
        {"p2wpkh hash type 0x01", CTxOut(1000, p2wpkh),
         [&](const CTransaction& tx, unsigned int n, const PrecomputedTransactionData& txdata, CTxIn& in) {
             const uint256 hash = SignatureHash(p2wpkh, tx, n, 0x01, 1000, SigVersion::WITNESS_V0, &txdata);
             in.scriptWitness.stack = {EcdsaSig(k1, hash, 0x01), PubKeyBytes(k1)};
         }},
        // Signed with the untweaked key.
        {"key path untweaked", CTxOut(1000, taproot),
         [&](const CTransaction& tx, unsigned int n, const PrecomputedTransactionData& txdata, CTxIn& in) {
             ScriptExecutionData execdata = KeyPathData(std::nullopt);
             uint256 hash;
             Assert(SignatureHashSchnorr(hash, execdata, tx, n, 0x00, SigVersion::TAPROOT, txdata,
                                         MissingDataBehavior::ABORT));
             // The null root leaves out the tweak, so the signature belongs to the internal key
             // while the output holds the tweaked one. The message itself is right.
             in.scriptWitness.stack = {SchnorrSig(k1, hash, nullptr, std::nullopt)};
         }},
    };
    // Matched to the inputs by position, so a new input needs its error at the same place. The
    // taproot entries report a Schnorr error, the ECDSA ones end as a false result.
    const std::vector<ScriptError> expected{SCRIPT_ERR_EVAL_FALSE, SCRIPT_ERR_EVAL_FALSE, SCRIPT_ERR_EVAL_FALSE,
                                            SCRIPT_ERR_SCHNORR_SIG, SCRIPT_ERR_EVAL_FALSE, SCRIPT_ERR_SCHNORR_SIG};
    const CTransaction tx = BuildAndSign(inputs);
    for (unsigned int n = 0; n < inputs.size(); ++n) {
        // The wide flags keep the data restriction out; otherwise the input with the added annex
        // would fail on size and never reach its signature check.
        EXPECT_EQ(Verify(tx, SpentOutputs(inputs), n, WIDE_FLAGS), expected[n]) << inputs[n].name;
    }
}

} // namespace verify_script_tests
