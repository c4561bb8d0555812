/*
 * Judges transactions against relay policy: CheckStandardTx looks at the transaction alone, while
 * CheckStandardInputs and CheckStandardWitness also look up the spent outputs in the caller's coin
 * view. Most rules report through RejectUnlessIgnored, so a reason in the caller's ignore set is
 * waived and checking goes on, whereas FailFatal ends the check regardless. CheckStandardWitness
 * asks GetWitnessSpendKind for the form of each spend and hands recognised forms to
 * CheckWitnessSpendKind; the rest meet the general witness rules. The script size limit is read
 * from a process-wide setting on each use, so it must be in place before transactions are checked.
 * Weight, virtual size and dust helpers complete the set.
 */
#include <policy/policy.h>

#include <coins.h>
#include <consensus/consensus.h>
#include <consensus/keyhash_spend.h>
#include <consensus/mldsa_seed.h>
#include <consensus/tx_weight.h>
#include <crypto/rc4.h>
#include <kernel/mempool_options.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <serialize.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

uint32_t g_weight_per_data_byte{DEFAULT_WEIGHT_PER_DATA_BYTE};
uint32_t g_max_script_size{DEFAULT_MAX_SCRIPT_SIZE};
uint32_t g_bytes_per_sigop{DEFAULT_BYTES_PER_SIGOP};
// Starts from the same default as g_bytes_per_sigop, so the two agree until one is set apart.
uint32_t g_bytes_per_sigop_strict{DEFAULT_BYTES_PER_SIGOP};
bool g_reject_spk_reuse{false};

namespace {

using Stack = std::vector<std::vector<unsigned char>>;

/** The shape of a witness program (version opcode, one direct push of 2 to 40 bytes), without copying it. */
bool HasWitnessProgramShape(const CScript& script)
{
    // The smallest form is opcode, length and 2 bytes, making 4; the largest is 2 + 40 = 42. This
    // test also keeps the reads of the first two bytes in range.
    if (script.size() < 4 || script.size() > 42) return false;
    const unsigned char op = script[0];
    if (op != OP_0 && (op < OP_1 || op > OP_16)) return false;
    // The length byte must cover exactly the rest, so a 34-byte script needs 32 here. With the
    // size held to 4 to 42, a match also implies a direct push of 2 to 40 bytes.
    return size_t{script[1]} + 2 == script.size();
}

/** Outcome of running a P2SH scriptSig for the stack it leaves. */
enum class ScriptSigRun { Failed, EmptyStack, Ok };

// Runs with no verification flags and the base signature checker, since only the resulting stack
// is wanted. Callers may read stack.back() only after Ok.
ScriptSigRun RunScriptSig(const CScript& script_sig, Stack& stack)
{
    if (!EvalScript(stack, script_sig, 0, BaseSignatureChecker{}, SigVersion::BASE)) return ScriptSigRun::Failed;
    return stack.empty() ? ScriptSigRun::EmptyStack : ScriptSigRun::Ok;
}

/** Stores prefix + reason and fails: for the rules no ignore set may waive. */
bool FailFatal(std::string& out_reason, std::string_view prefix, std::string_view reason)
{
    out_reason.assign(prefix);
    out_reason.append(reason);
    return false;
}

/** The eight bytes that mark a token protocol's data once the key stream is taken off. */
constexpr std::array<uint8_t, 8> TOKEN_MARKER{'C', 'N', 'T', 'R', 'P', 'R', 'T', 'Y'};

/** The eight key-stream bytes of the marker test: RC4 keyed with the first input's txid as displayed. */
std::array<uint8_t, 8> TokenMarkerKeystream(const CTransaction& tx)
{
    // Reads the first input, so the caller must make sure there is one.
    std::array<uint8_t, 32> key;
    const Txid& id = tx.vin[0].prevout.hash;
    // The id is stored in the reverse of its display order, hence the reversed copy; a key in
    // storage order would give a different stream.
    std::reverse_copy(id.begin(), id.end(), key.begin());
    std::array<uint8_t, 8> stream;
    RC4{key}.Keystream(stream);
    return stream;
}

} // namespace

int64_t GetTransactionWeight(const CTransaction& tx)
{
    return CheckedTransactionWeight(tx);
}

// The larger of the two weights counts: weight 1000 with sigop cost 80 at 20 each gives max(1000,
// 1600), and (1600 + 3) / 4 = 400.
int64_t TxVirtualSize(const CTransaction& tx, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    return VirtualSizeFromWeight(GetTransactionWeight(tx), sigop_cost, bytes_per_sigop);
}

uint64_t StandardTxWeightLimit(uint64_t weight_cap)
{
    // Strictly above the reserve, so the subtraction cannot wrap or leave a limit of zero: a cap
    // of 4,000,000 leaves 3,992,000.
    Assert(weight_cap > DEFAULT_BLOCK_RESERVED_WEIGHT);
    return weight_cap - DEFAULT_BLOCK_RESERVED_WEIGHT;
}

CAmount DustThreshold(const CTxOut& txout, const CFeeRate& dust_relay_fee)
{
    const CScript& script = txout.scriptPubKey;
    // A threshold of 0 means that no output of this sort with a nonnegative value counts as dust.
    if ((!script.empty() && script[0] == OP_RETURN) || script.size() > MAX_SCRIPT_SIZE) return 0;
    // The output as serialized (value, length prefix, script), plus the input that would spend it.
    uint32_t size = 8 + (script.size() <= 252 ? 1 : 3) + static_cast<uint32_t>(script.size());
    // A witness program is charged a smaller spending input. A 22-byte program gives 8 + 1 + 22 +
    // 67 = 98 bytes, a 25-byte script of another form 8 + 1 + 25 + 148 = 182.
    size += HasWitnessProgramShape(script) ? 67 : 148;
    return dust_relay_fee.FeeFor(size);
}

bool IsDustOutput(const CTxOut& txout, const CFeeRate& dust_relay_fee)
{
    // Strictly below: an output worth exactly its threshold is not dust.
    return txout.nValue < DustThreshold(txout, dust_relay_fee);
}

std::vector<uint32_t> DustOutputIndices(const CTransaction& tx, const CFeeRate& dust_relay_fee)
{
    std::vector<uint32_t> indices;
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        if (IsDustOutput(tx.vout[i], dust_relay_fee)) indices.push_back(i);
    }
    return indices;
}

bool IsStandardOutputScript(const CScript& script, const std::optional<uint32_t>& max_datacarrier_bytes,
                            TxoutType& which_type)
{
    std::vector<std::vector<unsigned char>> solutions;
    // Set whatever the answer, because CheckStandardTx goes on using the type after a waived
    // "scriptpubkey".
    which_type = ClassifyOutputScript(script, solutions);
    switch (which_type) {
    case TxoutType::ANCHOR:
    case TxoutType::WITNESS_V0_SCRIPTHASH:
    case TxoutType::WITNESS_V0_KEYHASH:
    case TxoutType::WITNESS_UNKNOWN:
    case TxoutType::CHECKMODERNSIG:
    case TxoutType::CHECKMODERNPOLICY:
        return true;
    case TxoutType::NULLDATA:
        // With no limit set, data carriers are refused altogether. The limit covers the whole
        // script, opcodes included, not just the payload: a limit of 83 admits 83 bytes and
        // refuses 84.
        return max_datacarrier_bytes && script.size() <= *max_datacarrier_bytes;
    case TxoutType::NONSTANDARD:
    case TxoutType::PUBKEY:
    case TxoutType::PUBKEYHASH:
    case TxoutType::SCRIPTHASH:
    case TxoutType::MULTISIG:
    case TxoutType::WITNESS_V1_TAPROOT:
        return false;
    }
    return false;
}

bool RejectUnlessIgnored(std::string& out_reason, std::string_view reason, std::string_view prefix,
                         const ignore_rejects_type& ignore)
{
    // Built apart from out_reason so that a waived rule leaves the caller's text alone. The prefix
    // is part of the key: "script-size" with prefix "x-" is waived only by "x-script-size".
    std::string text;
    text.reserve(prefix.size() + reason.size());
    text.append(prefix);
    text.append(reason);
    if (ignore.count(text)) return false;
    out_reason = std::move(text);
    return true;
}

bool CheckStandardTx(const CTransaction& tx, const kernel::MemPoolOptions& opts, uint64_t block_weight_limit,
                     std::string& out_reason, const ignore_rejects_type& ignore)
{
    // No prefix here, so entries in the ignore set must be the bare reasons. Each rule below falls
    // through to the next when its reason is waived.
    const auto reject = [&](std::string_view reason) { return RejectUnlessIgnored(out_reason, reason, "", ignore); };

    if (tx.version < 1 || tx.version > 3) {
        if (reject("version")) return false;
    }
    if (static_cast<uint64_t>(GetTransactionWeight(tx)) > StandardTxWeightLimit(block_weight_limit)) {
        if (reject("tx-size")) return false;
    }
    // The same value as PARASITE_LOCKTIME in policy/parasites.h; the two must change together.
    if (tx.nLockTime == 21 && opts.reject_parasites) {
        if (reject("parasite-cat21")) return false;
    }

    // Raising g_max_script_size above 1650 does not admit larger scriptSigs, but lowering it
    // tightens them too.
    const uint32_t max_scriptsig_size = std::min(g_max_script_size, MAX_STANDARD_SCRIPTSIG_SIZE);
    for (const CTxIn& txin : tx.vin) {
        if (txin.scriptSig.size() > max_scriptsig_size) {
            if (reject("scriptsig-size")) return false;
        }
        if (!txin.scriptSig.IsPushOnly()) {
            if (reject("scriptsig-not-pushonly")) return false;
        }
    }

    // A non-dust output that is not a data carrier goes to other_count. Dust and data carriers are
    // kept out of it, which decides whether the bare-output rules at the end apply.
    unsigned int dust_count{0}, datacarrier_count{0}, other_count{0};
    // Computed on the first data carrier that reaches the marker test, then reused.
    std::optional<std::array<uint8_t, 8>> keystream;
    const size_t n_out = tx.vout.size();
    // Walks from the last output to the first, so when several outputs offend, the last one gives
    // the reason. The index is compared before it is decremented, so it ends at 0 without
    // wrapping, and an empty list skips the loop.
    for (size_t i = n_out; i-- > 0;) {
        const CTxOut& txout = tx.vout[i];
        const CScript& script = txout.scriptPubKey;
        // Counts this output and those after it: with three outputs the walk sees 1, 2, then 3.
        const size_t outputs_from_here = n_out - i;

        if (script.size() > g_max_script_size) {
            if (reject("scriptpubkey-size")) return false;
        }
        TxoutType which_type;
        if (!IsStandardOutputScript(script, opts.max_datacarrier_bytes, which_type)) {
            if (reject("scriptpubkey")) return false;
        }
        if (which_type == TxoutType::WITNESS_UNKNOWN && !opts.accept_unknown_witness) {
            if (reject("scriptpubkey-unknown-witnessversion")) return false;
        }
        const bool is_anchor = which_type == TxoutType::ANCHOR;
        if (is_anchor && !opts.permit_ephemeral_anchor) {
            if (reject("anchor")) return false;
        }

        bool stamp_test{false};
        if (IsDustOutput(txout, opts.dust_relay_feerate)) {
            // A zero-value anchor escapes both dust rules. An anchor with a nonzero dust value
            // faces only the second, and a zero-value dust output that is no anchor only the
            // first.
            if (!(is_anchor && txout.nValue == 0)) {
                if (!is_anchor && !opts.permit_ephemeral_dust) {
                    if (reject("dust-nonanchor")) return false;
                }
                if (txout.nValue != 0 && !opts.permit_ephemeral_send) {
                    if (reject("dust-nonzero")) return false;
                }
            }
            // Counts exempt and waived dust too, so an anchor below its threshold plus one other
            // dust output makes two and meets the "dust" rule after the loop.
            ++dust_count;
            stamp_test = which_type == TxoutType::WITNESS_V0_SCRIPTHASH;
        } else if (which_type != TxoutType::NULLDATA) {
            ++other_count;
            stamp_test = which_type == TxoutType::WITNESS_V0_SCRIPTHASH;
        }
        if (stamp_test && opts.reject_tokens && MatchStampDataOutput(script, outputs_from_here) > 0) {
            if (reject("tokens-olga")) return false;
        }

        if (which_type == TxoutType::NULLDATA) {
            if (opts.reject_tokens) {
                // The size test comes first because it keeps the read of the second byte in range.
                if (script.size() >= 3 && script[1] == OP_13) {
                    if (reject("tokens-runes")) return false;
                }
                // The key stream comes from the first input's txid, so without inputs there is
                // nothing to test against.
                if (!tx.vin.empty()) {
                    auto pc = script.begin();
                    opcodetype opcode;
                    std::vector<unsigned char> data;
                    // The first read steps over the leading opcode, the second fetches the push
                    // after it. Fewer than eight bytes cannot hold the marker.
                    if (ReadScriptOp(pc, script.end(), opcode, nullptr) && ReadScriptOp(pc, script.end(), opcode, &data) &&
                        data.size() >= 8) {
                        if (!keystream) keystream = TokenMarkerKeystream(tx);
                        bool marked{true};
                        // XOR takes the key stream off: data byte 0x53 with stream byte 0x10 gives
                        // 0x43, the marker's 'C'. All eight bytes must match.
                        for (size_t k = 0; k < 8; ++k) marked &= (data[k] ^ (*keystream)[k]) == TOKEN_MARKER[k];
                        if (marked && reject("tokens-counterparty")) return false;
                    }
                }
            }
            ++datacarrier_count;
        }
    }

    // A single dust output is within this rule, subject to the per-output rules above.
    if (dust_count > 1) {
        if (reject("dust")) return false;
    }
    if (datacarrier_count > 1) {
        if (reject("multi-op-return")) return false;
    }
    // One ordinary output is enough; the rules below concern transactions made up only of dust and
    // data carriers.
    if (other_count > 0) return true;
    // A data carrier decides which rule applies: with a dust anchor beside it, only
    // "bare-datacarrier" is tested. A transaction without outputs ends in the "bare-anchor"
    // branch.
    if (datacarrier_count > 0) {
        if (!opts.permit_bare_datacarrier && reject("bare-datacarrier")) return false;
    } else if (!opts.permit_bare_anchor) {
        if (reject("bare-anchor")) return false;
    }
    return true;
}

bool CheckStandardInputs(const CTransaction& tx, const CCoinsViewCache& view, const kernel::MemPoolOptions& opts,
                         std::string_view prefix, std::string& out_reason, const ignore_rejects_type& ignore)
{
    if (tx.IsCoinBase() || tx.vin.empty()) return true;
    const auto reject = [&](std::string_view reason) { return RejectUnlessIgnored(out_reason, reason, prefix, ignore); };

    uint64_t sigops{0};
    for (const CTxIn& txin : tx.vin) {
        const CScript& spent = view.LookupCoin(txin.prevout).out.scriptPubKey;
        sigops += txin.scriptSig.CountSigOps(true);
        sigops += spent.CountP2SHSigOps(txin.scriptSig);
        // The total runs across all inputs, and reaching the limit exactly still passes.
        if (sigops > opts.max_tx_legacy_sigops) {
            if (reject("sigops-toomany-overall")) return false;
            // Once waived, further counting could only raise the same reason again, so the sum
            // stops here and the per-input rules go on.
            break;
        }
    }

    for (const CTxIn& txin : tx.vin) {
        const CScript& spent = view.LookupCoin(txin.prevout).out.scriptPubKey;
        if (spent.size() > g_max_script_size) {
            if (reject("script-size")) return false;
        }
        std::vector<std::vector<unsigned char>> solutions;
        const TxoutType which_type = ClassifyOutputScript(spent, solutions);
        if (which_type == TxoutType::NONSTANDARD) {
            if (reject("script-unknown")) return false;
        } else if (which_type == TxoutType::WITNESS_UNKNOWN) {
            if (reject("witness-unknown")) return false;
        } else if (which_type == TxoutType::SCRIPTHASH) {
            // A scriptSig that is not push-only is refused by the transaction's own rules.
            if (!txin.scriptSig.IsPushOnly()) continue;
            Stack stack;
            // Both failures are final even if listed in the ignore set, because without a top
            // stack item there is no redeem script for the rules below to examine.
            switch (RunScriptSig(txin.scriptSig, stack)) {
            case ScriptSigRun::Failed: return FailFatal(out_reason, prefix, "scriptsig-failure");
            case ScriptSigRun::EmptyStack: return FailFatal(out_reason, prefix, "scriptcheck-missing");
            case ScriptSigRun::Ok: break;
            }
            // The last item the scriptSig leaves is the redeem script, so the limits below apply
            // to it and not to the short spent script.
            const CScript redeem(stack.back().begin(), stack.back().end());
            if (redeem.size() > g_max_script_size) {
                if (reject("scriptcheck-size")) return false;
            }
            // Exactly 15 operations pass; 16 do not.
            if (redeem.CountSigOps(true) > MAX_P2SH_SIGOPS) {
                if (reject("scriptcheck-sigops")) return false;
            }
        }
    }
    return true;
}

bool CheckStandardWitness(const CTransaction& tx, const CCoinsViewCache& view, std::string_view prefix,
                          std::string& out_reason, const ignore_rejects_type& ignore)
{
    if (tx.IsCoinBase() || tx.vin.empty()) return true;
    const auto reject = [&](std::string_view reason) { return RejectUnlessIgnored(out_reason, reason, prefix, ignore); };

    for (const CTxIn& txin : tx.vin) {
        const Stack& witness = txin.scriptWitness.stack;
        // An input without a witness has nothing to judge here, whatever it spends.
        if (witness.empty()) continue;

        const CScript& spent = view.LookupCoin(txin.prevout).out.scriptPubKey;
        // When waived, the input still goes through the remaining witness rules, including the
        // size limit.
        if (spent.IsPayToAnchor()) {
            if (reject("anchor-not-empty")) return false;
        }
        std::optional<CScript> redeem;
        if (spent.IsPayToScriptHash()) {
            Stack stack;
            switch (RunScriptSig(txin.scriptSig, stack)) {
            case ScriptSigRun::Failed: return FailFatal(out_reason, prefix, "scriptsig-failure");
            case ScriptSigRun::EmptyStack: return FailFatal(out_reason, prefix, "scriptcheck-missing");
            case ScriptSigRun::Ok: break;
            }
            redeem.emplace(stack.back().begin(), stack.back().end());
        }
        // May refer into redeem, which must stay in scope and unchanged while script is used.
        const CScript& script = redeem ? *redeem : spent;
        const bool wrapped = redeem.has_value();

        // A recognised kind is settled entirely by CheckWitnessSpendKind, so the general program
        // and size rules below do not apply to it.
        if (const auto kind = GetWitnessSpendKind(script, txin.scriptWitness, wrapped)) {
            if (!CheckWitnessSpendKind(*kind, txin, wrapped, prefix, out_reason, ignore)) return false;
            continue;
        }
        // Final: a witness on a script that is neither a recognised kind nor a witness program
        // cannot be waived.
        if (!HasWitnessProgramShape(script)) return FailFatal(out_reason, prefix, "nonwitness-input");
        // A 22-byte version 0 program whose stack lacks the key-hash form passes on to the size
        // limit; a 34-byte one is refused unless waived.
        if (script[0] == OP_0 && script.size() != 22) {
            if (reject("nonstandard")) return false;
        }
        // The stack as serialized: item count, then each item's length and bytes.
        uint64_t size = GetSizeOfCompactSize(witness.size());
        for (const auto& item : witness) {
            if (__builtin_add_overflow(size, uint64_t{GetSizeOfCompactSize(item.size())}, &size) ||
                __builtin_add_overflow(size, uint64_t{item.size()}, &size)) {
                ThrowArithOutOfBounds();
            }
        }
        if (size > g_max_script_size) {
            if (reject("witness-size")) return false;
        }
    }
    return true;
}

std::optional<WitnessSpendKind> GetWitnessSpendKind(const CScript& script, const CScriptWitness& witness, bool wrapped)
{
    if (HasWitnessProgramShape(script)) {
        const size_t program_size = script.size() - 2;
        if (script[0] == OP_0 && program_size == 20) {
            // The program alone does not settle it: a stack of another form yields no kind and
            // falls to the general rules in CheckStandardWitness.
            if (IsKeyHashWitnessStack(witness.stack)) return WitnessSpendKind::KeyHash;
            return std::nullopt;
        }
        // Decided by the program alone, without looking at the stack. Inside P2SH the same program
        // has no kind.
        if (script[0] == OP_1 && program_size == 32 && !wrapped) return WitnessSpendKind::TaprootKeyPath;
        return std::nullopt;
    }
    // Either matcher may supply the kind, which is then compared by address with the table's
    // entry, not by content. The null tests keep an absent kind from equalling a lookup that
    // yields null.
    const ModernSigKind* kind{nullptr};
    if (const auto single = MatchModernSigScript(script)) {
        kind = single->kind;
    } else if (const auto policy = MatchModernPolicyScript(script)) {
        kind = policy->kind;
    } else {
        return std::nullopt;
    }
    if (kind != nullptr && kind == ModernSigKindFor(MODERN_SCRIPT_VERSION, Consensus::MlDsa44Kind::KIND_BYTE)) {
        return WitnessSpendKind::MlDsa44;
    }
    if (kind != nullptr && kind == ModernSigKindFor(MODERN_SCRIPT_VERSION, Consensus::MlDsa87Kind::KIND_BYTE)) {
        return WitnessSpendKind::MlDsa87;
    }
    return std::nullopt;
}

bool CheckWitnessSpendKind(WitnessSpendKind kind, const CTxIn& input, [[maybe_unused]] bool wrapped,
                           std::string_view prefix, std::string& out_reason, const ignore_rejects_type& ignore)
{
    std::string_view reason;
    switch (kind) {
    case WitnessSpendKind::KeyHash: {
        const Stack& stack = input.scriptWitness.stack;
        // Checks only how the first stack item is encoded, not whether the signature is valid.
        // Success returns before out_reason is touched.
        if (!stack.empty() && CheckEcdsaSigEncoding(stack[0], KEYHASH_SIG_ENCODING_FLAGS, nullptr)) return true;
        reason = "low_s";
        break;
    }
    // No further policy rule applies to these kinds, so the input passes with out_reason
    // untouched.
    case WitnessSpendKind::MlDsa44:
    case WitnessSpendKind::MlDsa87:
        return true;
    case WitnessSpendKind::TaprootKeyPath:
        reason = "taproot";
        break;
    default:
        return false;
    }
    // Here true means the input passes, the opposite of RejectUnlessIgnored, and the text is
    // stored before the lookup so that a waived reason still reaches the caller.
    out_reason.assign(prefix);
    out_reason.append(reason);
    return ignore.count(out_reason) > 0;
}

bool SpendsWitnessOrModernOutput(const CTransaction& tx, const CCoinsViewCache& view)
{
    if (tx.IsCoinBase()) return false;
    for (const CTxIn& txin : tx.vin) {
        const CScript& spent = view.LookupCoin(txin.prevout).out.scriptPubKey;
        if (HasWitnessProgramShape(spent)) {
            // The anchor has the shape of a witness program but does not count, so the search
            // moves on to the next input.
            if (!spent.IsPayToAnchor()) return true;
            continue;
        }
        if (IsModernScript(spent)) return true;
        if (spent.IsPayToScriptHash()) {
            Stack stack;
            // A scriptSig that fails or leaves nothing is no error here; the input just does not
            // count. The Ok test must come first, as stack.back() needs an item.
            if (RunScriptSig(txin.scriptSig, stack) == ScriptSigRun::Ok &&
                HasWitnessProgramShape(CScript(stack.back().begin(), stack.back().end()))) {
                return true;
            }
        }
    }
    return false;
}
