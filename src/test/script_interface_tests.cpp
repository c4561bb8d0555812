/*
 * Checks the constants and defaults that callers of the script interpreter rely on: verification
 * flag bits, enumerator numbers, the choice of sighash rules from a flag word, and the initial
 * state of the execution data. The last test calls the base signature checker directly, expects a
 * refusal each time, and then overrides one method to see that another still refuses. The tests
 * share no state.
 */
#include <script/interpreter.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(ScriptInterfaceTest, FlagValues)
{
    struct Case {
        const char* name;
        uint32_t flag;
        uint32_t value;
    };
// #name turns the macro argument into a string while name yields its value, so the label in a
// failure message cannot drift from the flag being tested.
#define FLAG(name, value) Case{#name, name, value}
    const std::vector<Case> cases{
        FLAG(SCRIPT_VERIFY_P2SH, 0x1),
        FLAG(SCRIPT_VERIFY_STRICT_ENCODING, 0x2),
        FLAG(SCRIPT_VERIFY_DER_SIGNATURES, 0x4),
        FLAG(SCRIPT_VERIFY_LOW_S_SIGNATURES, 0x8),
        FLAG(SCRIPT_VERIFY_EMPTY_MULTISIG_DUMMY, 0x10),
        FLAG(SCRIPT_VERIFY_PUSH_ONLY_SCRIPTSIG, 0x20),
        FLAG(SCRIPT_VERIFY_MINIMAL_PUSHES, 0x40),
        FLAG(SCRIPT_VERIFY_REJECT_RESERVED_NOPS, 0x80),
        FLAG(SCRIPT_VERIFY_CLEAN_STACK, 0x100),
        FLAG(SCRIPT_VERIFY_CHECK_LOCK_TIME, 0x200),
        FLAG(SCRIPT_VERIFY_CHECK_SEQUENCE, 0x400),
        FLAG(SCRIPT_VERIFY_WITNESS, 0x800),
        FLAG(SCRIPT_VERIFY_REJECT_RESERVED_WITNESS_VERSIONS, 0x1000),
        FLAG(SCRIPT_VERIFY_MINIMAL_IF, 0x2000),
        FLAG(SCRIPT_VERIFY_EMPTY_FAILED_SIGS, 0x4000),
        FLAG(SCRIPT_VERIFY_WITNESS_COMPRESSED_KEYS, 0x8000),
        FLAG(SCRIPT_VERIFY_FIXED_SCRIPTCODE, 0x10000),
        FLAG(SCRIPT_VERIFY_TAPROOT, 0x20000),
        FLAG(SCRIPT_VERIFY_REJECT_RESERVED_TAPROOT_VERSIONS, 0x40000),
        FLAG(SCRIPT_VERIFY_REJECT_OP_SUCCESS, 0x80000),
        FLAG(SCRIPT_VERIFY_REJECT_RESERVED_PUBKEY_VERSIONS, 0x100000),
        FLAG(SCRIPT_VERIFY_RESTRICT_DATA, 0x200000),
        FLAG(SCRIPT_VERIFY_HARDFORK, 0x400000),
    };
#undef FLAG
    uint32_t all = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(c.flag, c.value) << c.name;
        // The variable all holds the bits of the earlier rows; a shared bit would let one flag
        // switch on another. After 0x1 and 0x2 it is 0x3, and 0x4 still passes.
        EXPECT_EQ(all & c.flag, 0u) << c.name << " overlaps another flag";
        all |= c.flag;
    }
    // 23 single bits from 0x1 to 0x400000 add up to 0x7fffff, so a gap or a lost row shows here.
    EXPECT_EQ(all, 0x7fffffu);
}

TEST(ScriptInterfaceTest, SigVersionValues)
{
    EXPECT_EQ(static_cast<int>(SigVersion::BASE), 0);
    EXPECT_EQ(static_cast<int>(SigVersion::WITNESS_V0), 1);
    EXPECT_EQ(static_cast<int>(SigVersion::TAPROOT), 2);
    EXPECT_EQ(static_cast<int>(SigVersion::TAPSCRIPT), 3);
    EXPECT_EQ(static_cast<int>(SighashRules::TAPROOT_ONLY), 0);
    EXPECT_EQ(static_cast<int>(SighashRules::ALLOW_UNIFIED), 1);
}

TEST(ScriptInterfaceTest, SighashRulesFollowHardforkFlag)
{
    // Only bit 0x400000 decides. 0x7fffdf has it and lacks 0x20, while 0x3fffff has every other
    // defined flag and still gives TAPROOT_ONLY.
    const std::vector<std::pair<uint32_t, SighashRules>> cases{
        {0, SighashRules::TAPROOT_ONLY},
        {SCRIPT_VERIFY_HARDFORK, SighashRules::ALLOW_UNIFIED},
        {0x7fffdf, SighashRules::ALLOW_UNIFIED},
        {0x6e1e15, SighashRules::ALLOW_UNIFIED},
        {0x3fffff, SighashRules::TAPROOT_ONLY},
        // Bits above the defined ones change nothing.
        {0xff800000, SighashRules::TAPROOT_ONLY},
        {0xffffffff, SighashRules::ALLOW_UNIFIED},
        {0xffbfffff, SighashRules::TAPROOT_ONLY},
    };
    for (const auto& [flags, rules] : cases) {
        EXPECT_EQ(SighashRulesForFlags(flags), rules) << std::hex << flags;
    }
    // Compiles only while the function can be evaluated at compile time, so that use is covered
    // too.
    static_assert(SighashRulesForFlags(SCRIPT_VERIFY_HARDFORK) == SighashRules::ALLOW_UNIFIED);
}

TEST(ScriptInterfaceTest, ExecutionDataStartsEmpty)
{
    const ScriptExecutionData d;
    EXPECT_FALSE(d.m_tapleaf_hash_init);
    EXPECT_FALSE(d.m_codeseparator_pos_init);
    EXPECT_FALSE(d.m_annex_init);
    EXPECT_FALSE(d.m_validation_weight_left_init);
    EXPECT_FALSE(d.m_single_output_hash.has_value());
}

TEST(ScriptInterfaceTest, BaseCheckerAnswersNo)
{
    const BaseSignatureChecker checker;
    const std::vector<unsigned char> sig(64, 0x01), key(33, 0x02);
    CScript code;
    code << OP_CHECKSIG;
    ScriptExecutionData execdata;
    // Starts as OK so that the check after the loop shows the refusals wrote no other error into
    // it.
    ScriptError serror = SCRIPT_ERR_OK;
    for (SighashRules rules : {SighashRules::TAPROOT_ONLY, SighashRules::ALLOW_UNIFIED}) {
        EXPECT_FALSE(checker.CheckECDSASignature(sig, key, code, SigVersion::BASE, rules));
        EXPECT_FALSE(checker.CheckSchnorrSignature(sig, key, SigVersion::TAPSCRIPT, execdata, &serror, rules));
    }
    EXPECT_EQ(serror, SCRIPT_ERR_OK);
    EXPECT_FALSE(checker.CheckLockTime(CScriptNum(0)));
    EXPECT_FALSE(checker.CheckSequence(CScriptNum(0)));
    EXPECT_FALSE(checker.CheckUnifiedWitnessSpend(std::vector<unsigned char>(20, 0), {sig, key}));

    // A non-zero start value shows that a refused call leaves the output alone.
    uint256 hash = uint256::ONE;
    EXPECT_FALSE(checker.UnifiedSighash(hash));
    EXPECT_EQ(hash, uint256::ONE);

    // A derived checker overrides only what it knows; the rest keeps answering no.
    struct LockTimeOnly : BaseSignatureChecker {
        bool CheckLockTime(const CScriptNum& lock_time) const override { return lock_time <= 100; }
    };
    const LockTimeOnly derived;
    // Calling through a base reference reaches the override by virtual dispatch. 100 is the last
    // accepted value and 101 the first refused.
    const BaseSignatureChecker& base = derived;
    EXPECT_TRUE(base.CheckLockTime(CScriptNum(100)));
    EXPECT_FALSE(base.CheckLockTime(CScriptNum(101)));
    EXPECT_FALSE(base.CheckSequence(CScriptNum(1)));
}

} // namespace
