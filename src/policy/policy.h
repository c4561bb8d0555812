#ifndef TARNWICK_POLICY_POLICY_H
#define TARNWICK_POLICY_POLICY_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <script/solver.h>
#include <serialize.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

class CCoinsViewCache;
class CScript;
class CTransaction;
class CTxIn;
class CTxOut;
struct CScriptWitness;
namespace kernel {
struct MemPoolOptions;
} // namespace kernel

/** Reject reasons a caller asks relay policy to waive; policy rules look up their prefixed reason. */
using ignore_rejects_type = std::unordered_set<std::string>;

/** Weight reserved in every block for the coinbase and header. */
static constexpr uint64_t DEFAULT_BLOCK_RESERVED_WEIGHT{8000};
/** Default largest standard output script, spent script, redeem script and witness stack. */
static constexpr uint32_t DEFAULT_MAX_SCRIPT_SIZE{1650};
/** Largest standard scriptSig, whatever the maximum script size. */
static constexpr uint32_t MAX_STANDARD_SCRIPTSIG_SIZE{1650};
/** Default weight-equivalent of one signature operation in the virtual size. */
static constexpr uint32_t DEFAULT_BYTES_PER_SIGOP{20};
/** Default weight charged per data-carrier byte (a data-carrier cost of 1). */
static constexpr uint32_t DEFAULT_WEIGHT_PER_DATA_BYTE{4};
/** Most accurate signature operations a standard redeem script may hold. */
static constexpr unsigned int MAX_P2SH_SIGOPS{15};
/** Script flags of the relay policy pass; signing also counts an input as signed only when it verifies
 *  under them. */
static constexpr uint32_t STANDARD_SCRIPT_VERIFY_FLAGS{0x7fffdf};
/** Script flags under which a key-hash witness signature must be well encoded: strict encoding, DER,
 *  low S and the unified hash-type bit. */
static constexpr uint32_t KEYHASH_SIG_ENCODING_FLAGS{0x40000e};

// Process-wide relay settings: written once by start-up before any transaction is handled, then only
// read, without locks.
//! Weight units charged per data-carrier byte (four times the data-carrier cost, rounded up).
extern uint32_t g_weight_per_data_byte;
//! Largest standard output script, spent script, redeem script and witness stack, in bytes.
extern uint32_t g_max_script_size;
//! Weight-equivalent of one signature operation in the virtual size.
extern uint32_t g_bytes_per_sigop;
//! The strict bytes-per-signature-operation threshold.
extern uint32_t g_bytes_per_sigop_strict;
//! Whether transactions that reuse an output script in the pool are refused.
extern bool g_reject_spk_reuse;

/** CheckedTransactionWeight: three times the size without witness data plus the size with it;
 *  ThrowArithOutOfBounds on overflow. */
int64_t GetTransactionWeight(const CTransaction& tx);

/**
 * (max(weight, sigop_cost * bytes_per_sigop) + 3) / 4. A negative argument or a result that leaves
 * the 64-bit range raises ThrowArithOutOfBounds. Inline: the pool's score orders call it on every
 * comparison.
 */
inline int64_t VirtualSizeFromWeight(int64_t weight, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    if (weight < 0 || sigop_cost < 0) ThrowArithOutOfBounds();
    int64_t sigop_weight;
    if (__builtin_mul_overflow(sigop_cost, int64_t{bytes_per_sigop}, &sigop_weight)) ThrowArithOutOfBounds();
    int64_t padded;
    if (__builtin_add_overflow(std::max(weight, sigop_weight), int64_t{3}, &padded)) ThrowArithOutOfBounds();
    return padded / 4;
}
/** VirtualSizeFromWeight of the transaction's weight. */
int64_t TxVirtualSize(const CTransaction& tx, int64_t sigop_cost, uint32_t bytes_per_sigop);

/** The block weight limit less the reserved weight; a limit not above the reserve aborts. */
uint64_t StandardTxWeightLimit(uint64_t weight_cap);

/** Fee at the given rate for the output and an input spending it; 0 for an unspendable output. */
CAmount DustThreshold(const CTxOut& txout, const CFeeRate& dust_relay_fee);
/** Whether the output's value is below its dust threshold. */
bool IsDustOutput(const CTxOut& txout, const CFeeRate& dust_relay_fee);
/** Positions of the dust outputs, in output order. */
std::vector<uint32_t> DustOutputIndices(const CTransaction& tx, const CFeeRate& dust_relay_fee);

/** Classifies the script into which_type and tells whether that template is a standard output. */
bool IsStandardOutputScript(const CScript& script, const std::optional<uint32_t>& max_datacarrier_bytes,
                            TxoutType& which_type);

/**
 * True (reject) after storing prefix + reason in out_reason, unless that text is in ignore: then the
 * rule is waived, out_reason is left alone and the answer is false.
 */
bool RejectUnlessIgnored(std::string& out_reason, std::string_view reason, std::string_view prefix,
                         const ignore_rejects_type& ignore);

/**
 * The relay rules that judge a transaction by itself. True when it passes; on failure out_reason holds
 * the first reason not waived. A waived rule leaves out_reason as it was and checking goes on.
 */
bool CheckStandardTx(const CTransaction& tx, const kernel::MemPoolOptions& opts, uint64_t block_weight_limit,
                     std::string& out_reason, const ignore_rejects_type& ignore);

/** How a witness spends its output, for the kinds that relay policy judges by their shape. */
enum class WitnessSpendKind : uint8_t {
    KeyHash = 0,   //!< key-hash signature spend
    MlDsa44 = 1,   //!< ML-DSA-44 spend
    MlDsa87 = 2,   //!< ML-DSA-87 spend
    TaprootKeyPath = 3, //!< taproot key-path-shaped spend
};

/**
 * The legacy signature operations of the whole transaction and every spent script (with a P2SH redeem
 * script). Every spent coin must be in the view. Reasons go out with the prefix.
 */
bool CheckStandardInputs(const CTransaction& tx, const CCoinsViewCache& view, const kernel::MemPoolOptions& opts,
                         std::string_view prefix, std::string& out_reason, const ignore_rejects_type& ignore);
/** The witness of every input against the output it spends. Every spent coin must be in the view. */
bool CheckStandardWitness(const CTransaction& tx, const CCoinsViewCache& view, std::string_view prefix,
                          std::string& out_reason, const ignore_rejects_type& ignore);
/** The kind of spend the witness makes of script (the redeem script when wrapped in P2SH), if any. */
std::optional<WitnessSpendKind> GetWitnessSpendKind(const CScript& script, const CScriptWitness& witness, bool wrapped);
/**
 * Decides an input whose spend kind is known. When a reason arises out_reason becomes prefix + reason
 * even if it is waived; the input passes only when that text is in ignore.
 */
bool CheckWitnessSpendKind(WitnessSpendKind kind, const CTxIn& input, bool wrapped, std::string_view prefix,
                           std::string& out_reason, const ignore_rejects_type& ignore);
/** Whether some input spends a witness program (not the anchor), a modern script, or a P2SH-wrapped
 *  witness program. False for a coinbase. */
bool SpendsWitnessOrModernOutput(const CTransaction& tx, const CCoinsViewCache& view);

#endif // TARNWICK_POLICY_POLICY_H
