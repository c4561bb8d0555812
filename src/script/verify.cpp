#include <script/verify.h>

#include <hash.h>
#include <pubkey.h>
#include <script/modernsig.h>
#include <serialize.h>
#include <util/check.h>
#include <util/overflow.h>

#include <algorithm>
#include <cstring>
#include <ios>
#include <limits>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

namespace {

const CScriptWitness EMPTY_WITNESS{};

bool set_success(ScriptError* ret)
{
    if (ret) *ret = SCRIPT_ERR_OK;
    return true;
}

bool set_error(ScriptError* ret, ScriptError serror)
{
    if (ret) *ret = serror;
    return false;
}

[[noreturn]] void ThrowBudgetOverflow()
{
    throw std::ios_base::failure("math exceeds bounds, block cannot be validated, it may be time to fork",
                                 std::make_error_code(std::io_errc::stream));
}

/** Serialized size of the whole witness stack plus the fixed offset, with every sum checked. */
int64_t TapscriptBudget(const std::vector<std::vector<unsigned char>>& stack)
{
    uint64_t total = GetSizeOfCompactSize(stack.size());
    for (const auto& item : stack) {
        const std::optional<uint64_t> with_prefix = CheckedAdd<uint64_t>(total, GetSizeOfCompactSize(item.size()));
        if (!with_prefix) ThrowBudgetOverflow();
        const std::optional<uint64_t> with_item = CheckedAdd<uint64_t>(*with_prefix, item.size());
        if (!with_item) ThrowBudgetOverflow();
        total = *with_item;
    }
    if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - VALIDATION_WEIGHT_OFFSET)) {
        ThrowBudgetOverflow();
    }
    return static_cast<int64_t>(total) + VALIDATION_WEIGHT_OFFSET;
}

/** A one-item stack holding a true value is the only successful end of a witness-level script. */
bool CheckFinalStack(const std::vector<valtype>& stack, ScriptError* serror)
{
    if (stack.size() != 1) return set_error(serror, SCRIPT_ERR_FINAL_STACK_SIZE);
    if (!StackItemIsTrue(stack.back())) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
    return set_success(serror);
}

/** The script path of a leaf of version 0xc0. stack_items are the witness items below the script. */
bool ExecuteTapscript(const CScriptWitness& witness, std::span<const valtype> stack_items, const valtype& script_bytes,
                      uint32_t flags, const BaseSignatureChecker& checker, ScriptExecutionData& execdata,
                      ScriptError* serror)
{
    // The signature budget follows from the spend's own size, so its signature work is bounded by it.
    execdata.m_validation_weight_left = TapscriptBudget(witness.stack);
    execdata.m_validation_weight_left_init = true;

    const CScript script(script_bytes.begin(), script_bytes.end());

    // Success opcodes make the leaf succeed before anything runs, so they can gain meaning later
    // without old nodes having judged the rest of the script.
    CScript::const_iterator pc = script.begin();
    while (pc < script.end()) {
        opcodetype opcode;
        if (!ReadScriptOp(pc, script.end(), opcode, nullptr)) return set_error(serror, SCRIPT_ERR_BAD_OPCODE);
        if (IsSuccessOpcode(opcode)) {
            if (flags & SCRIPT_VERIFY_REJECT_OP_SUCCESS) return set_error(serror, SCRIPT_ERR_RESERVED_OP_SUCCESS);
            return set_success(serror);
        }
    }

    if (stack_items.size() > MAX_STACK_SIZE) return set_error(serror, SCRIPT_ERR_STACK_SIZE);
    const size_t item_limit = (flags & SCRIPT_VERIFY_RESTRICT_DATA) ? MAX_RESTRICTED_ELEMENT_SIZE : MAX_SCRIPT_ELEMENT_SIZE;
    for (const valtype& item : stack_items) {
        if (item.size() > item_limit) return set_error(serror, SCRIPT_ERR_PUSH_SIZE);
    }

    std::vector<valtype> stack(stack_items.begin(), stack_items.end());
    if (!EvalScript(stack, script, flags, checker, SigVersion::TAPSCRIPT, execdata, serror)) return false;
    return CheckFinalStack(stack, serror);
}

/** The post-quantum output scripts: the witness items are the initial stack of the output script itself. */
bool VerifyModernSpend(const CScript& scriptSig, const CScript& scriptPubKey, const CScriptWitness& witness,
                       uint32_t flags, const BaseSignatureChecker& checker, ScriptError* serror)
{
    if (!scriptSig.empty()) return set_error(serror, SCRIPT_ERR_WITNESS_SCRIPTSIG_NOT_EMPTY);
    if (!(flags & SCRIPT_VERIFY_HARDFORK)) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);

    const std::optional<ModernScript> parsed = ParseModernScript(scriptPubKey);
    if (!parsed) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
    const ModernSigKind* kind = std::visit([](const auto& info) { return info.kind; }, *parsed);
    if (!kind) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);

    for (const valtype& item : witness.stack) {
        if (item.size() > kind->MaxStackItemSize()) return set_error(serror, SCRIPT_ERR_PUSH_SIZE);
    }

    std::vector<valtype> stack = witness.stack;
    ScriptExecutionData execdata;
    if (!EvalScript(stack, scriptPubKey, flags, checker, SigVersion::WITNESS_V0, execdata, serror)) return false;
    return CheckFinalStack(stack, serror);
}

} // namespace

uint256 TapLeafHash(uint8_t leaf_version, std::span<const unsigned char> script)
{
    HashWriter writer = TapLeafWriter();
    writer << leaf_version;
    WriteCompactSize(writer, script.size());
    writer.write(std::as_bytes(script));
    return writer.GetSHA256();
}

uint256 TapBranchHash(std::span<const unsigned char> a, std::span<const unsigned char> b)
{
    const bool a_first = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    HashWriter writer = TapBranchWriter();
    writer.write(std::as_bytes(a_first ? a : b));
    writer.write(std::as_bytes(a_first ? b : a));
    return writer.GetSHA256();
}

uint256 ComputeTaprootMerkleRoot(std::span<const unsigned char> control, const uint256& tapleaf_hash)
{
    Assert(control.size() >= TAPROOT_CONTROL_BASE_SIZE);
    Assert(control.size() <= TAPROOT_CONTROL_MAX_SIZE);
    Assert((control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE == 0);

    uint256 k = tapleaf_hash;
    const size_t path_len = (control.size() - TAPROOT_CONTROL_BASE_SIZE) / TAPROOT_CONTROL_NODE_SIZE;
    for (size_t i = 0; i < path_len; ++i) {
        const auto node = control.subspan(TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * i, TAPROOT_CONTROL_NODE_SIZE);
        k = TapBranchHash(std::span<const unsigned char>{k.begin(), k.end()}, node);
    }
    return k;
}

bool VerifyTaprootCommitment(std::span<const unsigned char> control, std::span<const unsigned char> program,
                             const uint256& tapleaf_hash)
{
    Assert(control.size() >= TAPROOT_CONTROL_BASE_SIZE);
    Assert(program.size() >= uint256::size());
    const XOnlyPubKey internal_key{control.subspan(1, TAPROOT_CONTROL_BASE_SIZE - 1)};
    const XOnlyPubKey output_key{program.first(uint256::size())};
    const uint256 merkle_root = ComputeTaprootMerkleRoot(control, tapleaf_hash);
    return output_key.CheckTapTweak(internal_key, merkle_root, control[0] & 1);
}

bool VerifyWitnessSpend(const CScriptWitness& witness, int witversion, std::span<const unsigned char> program,
                        uint32_t flags, const BaseSignatureChecker& checker, ScriptError* serror, bool is_p2sh)
{
    // Earlier evaluations left SCRIPT_ERR_OK behind; a check that fails without naming a reason must
    // not leave that in place.
    set_error(serror, SCRIPT_ERR_UNKNOWN);
    ScriptExecutionData execdata;

    if (witversion == 0) {
        if (program.size() != WITNESS_V0_KEYHASH_SIZE && program.size() != WITNESS_V0_SCRIPTHASH_SIZE) {
            return set_error(serror, SCRIPT_ERR_WITNESS_PROGRAM_LENGTH);
        }
        if (!(flags & SCRIPT_VERIFY_HARDFORK)) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
        // Version 0 spends are decided whole by the checker; nothing of the witness runs here.
        if (!checker.CheckUnifiedWitnessSpend(program, witness.stack)) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
        return set_success(serror);
    }

    if (witversion == 1 && program.size() == WITNESS_V1_TAPROOT_SIZE && !is_p2sh) {
        if (!(flags & SCRIPT_VERIFY_TAPROOT)) return set_error(serror, SCRIPT_ERR_TAPROOT_NOT_ENABLED);
        const std::vector<valtype>& items = witness.stack;
        if (items.empty()) return set_error(serror, SCRIPT_ERR_WITNESS_EMPTY);

        size_t count = items.size();
        if (count >= 2 && !items.back().empty() && items.back()[0] == ANNEX_TAG) {
            if (flags & SCRIPT_VERIFY_RESTRICT_DATA) return set_error(serror, SCRIPT_ERR_PUSH_SIZE);
            HashWriter annex_writer;
            annex_writer << items.back();
            execdata.m_annex_hash = annex_writer.GetSHA256();
            execdata.m_annex_present = true;
            --count;
        } else {
            execdata.m_annex_present = false;
        }
        execdata.m_annex_init = true;

        if (count == 1) {
            // Key path: one Schnorr signature for the output key itself.
            if (!checker.CheckSchnorrSignature(items[0], program, SigVersion::TAPROOT, execdata, serror,
                                               SighashRulesForFlags(flags))) {
                return false;
            }
            return set_success(serror);
        }

        // Script path: [stack items...] script control [annex].
        const valtype& control = items[count - 1];
        const valtype& script = items[count - 2];
        const size_t control_max =
            (flags & SCRIPT_VERIFY_RESTRICT_DATA) ? TAPROOT_CONTROL_RESTRICTED_MAX_SIZE : TAPROOT_CONTROL_MAX_SIZE;
        if (control.size() < TAPROOT_CONTROL_BASE_SIZE || control.size() > control_max ||
            (control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE != 0) {
            return set_error(serror, SCRIPT_ERR_TAPROOT_CONTROL_SIZE);
        }
        const uint8_t leaf_version = control[0] & TAPROOT_LEAF_MASK;
        execdata.m_tapleaf_hash = TapLeafHash(leaf_version, script);
        if (!VerifyTaprootCommitment(control, program, execdata.m_tapleaf_hash)) {
            return set_error(serror, SCRIPT_ERR_WITNESS_HASH_MISMATCH);
        }
        execdata.m_tapleaf_hash_init = true;

        if (leaf_version == TAPROOT_LEAF_TAPSCRIPT) {
            return ExecuteTapscript(witness, std::span<const valtype>{items.data(), count - 2}, script, flags, checker,
                                    execdata, serror);
        }
        // Other leaf versions are left for future rules and succeed unexamined.
        if (flags & SCRIPT_VERIFY_REJECT_RESERVED_TAPROOT_VERSIONS) {
            return set_error(serror, SCRIPT_ERR_RESERVED_TAPROOT_VERSION);
        }
        return set_success(serror);
    }

    if (!is_p2sh && witness.stack.empty() && CScript::IsPayToAnchorProgram(witversion, program)) {
        return set_success(serror);
    }
    if (flags & SCRIPT_VERIFY_REJECT_RESERVED_WITNESS_VERSIONS) {
        return set_error(serror, SCRIPT_ERR_RESERVED_WITNESS_VERSION);
    }
    // Versions without rules of their own are left for future upgrades and succeed.
    return set_success(serror);
}

bool VerifyScript(const CScript& scriptSig, const CScript& scriptPubKey, const CScriptWitness* witness, uint32_t flags,
                  const BaseSignatureChecker& checker, ScriptError* serror)
{
    if (witness == nullptr) witness = &EMPTY_WITNESS;
    set_error(serror, SCRIPT_ERR_UNKNOWN);

    if ((flags & SCRIPT_VERIFY_PUSH_ONLY_SCRIPTSIG) && !scriptSig.IsPushOnly()) {
        return set_error(serror, SCRIPT_ERR_SIG_PUSHONLY);
    }

    // Post-quantum outputs are recognised before anything runs and decide the spend alone.
    if ((flags & SCRIPT_VERIFY_WITNESS) && IsModernScript(scriptPubKey)) {
        return VerifyModernSpend(scriptSig, scriptPubKey, *witness, flags, checker, serror);
    }

    const bool spk_is_p2sh = scriptPubKey.IsPayToScriptHash();
    // The redeem script travels as a push in the scriptSig and may exceed the restricted push size;
    // its arguments are held to that size separately below.
    const uint32_t scriptsig_flags = spk_is_p2sh ? (flags & ~uint32_t{SCRIPT_VERIFY_RESTRICT_DATA}) : flags;

    std::vector<valtype> stack;
    std::vector<valtype> stack_copy;
    if (!EvalScript(stack, scriptSig, scriptsig_flags, checker, SigVersion::BASE, serror)) return false;
    // Only a pay-to-script-hash spend goes back to this stack.
    if ((flags & SCRIPT_VERIFY_P2SH) && spk_is_p2sh) stack_copy = stack;
    if (!EvalScript(stack, scriptPubKey, flags, checker, SigVersion::BASE, serror)) return false;
    if (stack.empty() || !StackItemIsTrue(stack.back())) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);

    bool had_witness = false;
    int witversion;
    std::vector<unsigned char> witprogram;

    if (flags & SCRIPT_VERIFY_WITNESS) {
        if (scriptPubKey.IsWitnessProgram(witversion, witprogram)) {
            had_witness = true;
            if (!scriptSig.empty()) return set_error(serror, SCRIPT_ERR_WITNESS_SCRIPTSIG_NOT_EMPTY);
            if (!VerifyWitnessSpend(*witness, witversion, witprogram, flags, checker, serror, /*is_p2sh=*/false)) {
                return false;
            }
            // The program left one item; keep only it so that the clean-stack rule holds.
            stack.resize(1);
        }
    }

    if ((flags & SCRIPT_VERIFY_P2SH) && spk_is_p2sh) {
        if (!scriptSig.IsPushOnly()) return set_error(serror, SCRIPT_ERR_SIG_PUSHONLY);

        std::swap(stack, stack_copy);
        // The scriptPubKey succeeded on this stack, so it holds at least the redeem script.
        Assert(!stack.empty());
        const valtype redeem_bytes = stack.back();
        const CScript redeem_script(redeem_bytes.begin(), redeem_bytes.end());
        stack.pop_back();

        if (flags & SCRIPT_VERIFY_RESTRICT_DATA) {
            for (const valtype& item : stack) {
                if (item.size() > MAX_RESTRICTED_ELEMENT_SIZE) return set_error(serror, SCRIPT_ERR_PUSH_SIZE);
            }
        }

        if (!EvalScript(stack, redeem_script, flags, checker, SigVersion::BASE, serror)) return false;
        if (stack.empty() || !StackItemIsTrue(stack.back())) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);

        if ((flags & SCRIPT_VERIFY_WITNESS) && redeem_script.IsWitnessProgram(witversion, witprogram)) {
            had_witness = true;
            // Anything but the single push of the redeem script would let the scriptSig be malleated.
            if (scriptSig != CScript() << std::span<const unsigned char>{redeem_bytes}) {
                return set_error(serror, SCRIPT_ERR_WITNESS_SCRIPTSIG_NOT_REDEEMSCRIPT);
            }
            if (!VerifyWitnessSpend(*witness, witversion, witprogram, flags, checker, serror, /*is_p2sh=*/true)) {
                return false;
            }
            stack.resize(1);
        }
    }

    if (flags & SCRIPT_VERIFY_CLEAN_STACK) {
        Assert((flags & SCRIPT_VERIFY_P2SH) != 0);
        Assert((flags & SCRIPT_VERIFY_WITNESS) != 0);
        if (stack.size() != 1) return set_error(serror, SCRIPT_ERR_FINAL_STACK_SIZE);
    }

    if (flags & SCRIPT_VERIFY_WITNESS) {
        Assert((flags & SCRIPT_VERIFY_P2SH) != 0);
        // A witness on an input that runs no witness program would be free, malleable data.
        if (!had_witness && !witness->IsNull()) return set_error(serror, SCRIPT_ERR_WITNESS_UNEXPECTED);
    }

    return set_success(serror);
}

size_t CountWitnessSigOps(const CScript& scriptSig, const CScript& scriptPubKey, const CScriptWitness* /*witness*/,
                          uint32_t flags)
{
    if (!(flags & SCRIPT_VERIFY_WITNESS)) return 0;
    Assert((flags & SCRIPT_VERIFY_P2SH) != 0);

    const auto count_program = [](int version, const std::vector<unsigned char>& program) -> size_t {
        return version == 0 && program.size() == WITNESS_V0_KEYHASH_SIZE ? 1 : 0;
    };

    int witversion;
    std::vector<unsigned char> witprogram;
    if (scriptPubKey.IsWitnessProgram(witversion, witprogram)) return count_program(witversion, witprogram);

    if (scriptPubKey.IsPayToScriptHash() && scriptSig.IsPushOnly()) {
        CScript::const_iterator pc = scriptSig.begin();
        std::vector<unsigned char> data;
        while (pc < scriptSig.end()) {
            opcodetype opcode;
            ReadScriptOp(pc, scriptSig.end(), opcode, &data);
        }
        const CScript redeem_script(data.begin(), data.end());
        if (redeem_script.IsWitnessProgram(witversion, witprogram)) return count_program(witversion, witprogram);
    }
    return 0;
}
