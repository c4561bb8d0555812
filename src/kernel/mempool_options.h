#ifndef TARNWICK_KERNEL_MEMPOOL_OPTIONS_H
#define TARNWICK_KERNEL_MEMPOOL_OPTIONS_H

#include <kernel/mempool_limits.h>
#include <policy/feerate.h>

#include <atomic>
#include <cstdint>
#include <optional>

class CBlockPolicyEstimator;
class CScheduler;
class ValidationSignals;

/** Which pool transactions a new one may replace. */
enum class RbfPolicy : uint32_t {
    Never = 0, //!< none
    OptIn = 1, //!< only those that signal replaceability
    Always = 2, //!< any (full replace-by-fee)
};

/** How transactions that ask for TRUC limits are treated. */
enum class TrucPolicy : uint32_t {
    Reject = 0, //!< refused
    Accept = 1, //!< like any other transaction
    Enforce = 2, //!< held to the limits they ask for
};

/** Largest data-carrier payload relayed by default, and the most the option may set. */
static constexpr uint32_t MAX_OP_RETURN_RELAY{38};
/** Default for the legacy signature operations one relayed transaction may use. */
static constexpr uint32_t DEFAULT_MAX_TX_LEGACY_SIGOPS{2500};
/** Default dust relay fee rate, per 1000 virtual bytes. */
static constexpr CAmount DUST_RELAY_TX_FEE{250};
/** Default incremental relay fee rate, per 1000 virtual bytes. */
static constexpr CAmount DEFAULT_INCREMENTAL_RELAY_FEE{1000};
/** Default multiplier of the dynamic dust fee rate, in thousandths. */
static constexpr int32_t DEFAULT_DUST_RELAY_MULTIPLIER{3000};

namespace kernel {

/**
 * A signed 64-bit setting that one thread may change while others read it without a lock: relaxed
 * atomic loads and stores, yet copied, assigned and read like a plain integer.
 */
class RelaxedAtomicInt64
{
public:
    constexpr RelaxedAtomicInt64(int64_t value = 0) noexcept : m_value{value} {}
    RelaxedAtomicInt64(const RelaxedAtomicInt64& other) noexcept : m_value{other.load()} {}
    RelaxedAtomicInt64& operator=(const RelaxedAtomicInt64& other) noexcept
    {
        store(other.load());
        return *this;
    }
    RelaxedAtomicInt64& operator=(int64_t value) noexcept
    {
        store(value);
        return *this;
    }
    operator int64_t() const noexcept { return load(); }
    int64_t load() const noexcept { return m_value.load(std::memory_order_relaxed); }
    void store(int64_t value) noexcept { m_value.store(value, std::memory_order_relaxed); }

private:
    std::atomic<int64_t> m_value;
};

/**
 * The pool's options: handed to the pool by value and kept for its life. The defaults are the ones
 * start-up puts in a fresh record before reading the options into it; the pointers are filled only
 * for the record that builds the node's pool.
 */
struct MemPoolOptions {
    CBlockPolicyEstimator* estimator{nullptr};
    CScheduler* scheduler{nullptr};
    //! Run the consistency check every n transactions; 0 off.
    int32_t check_ratio{0};
    //! Changed at run time by maxmempool (under cs_main and the pool lock) and read without a lock.
    RelaxedAtomicInt64 max_size_bytes{300'000'000};
    //! Seconds after which entries expire.
    int64_t expiry{1'209'600};
    int64_t min_relay_coin_blocks{0};
    int32_t min_relay_maturity{0};
    CFeeRate incremental_relay_feerate{DEFAULT_INCREMENTAL_RELAY_FEE};
    CFeeRate min_relay_feerate{0};
    //! Rate that defines dust; the pool raises it when dynamic dust is on.
    CFeeRate dust_relay_feerate{DUST_RELAY_TX_FEE};
    //! The pool's constructor sets it to dust_relay_feerate.
    CFeeRate dust_relay_feerate_floor{DUST_RELAY_TX_FEE};
    //! Dynamic dust: 0 off; -N the estimate for N blocks; +K the rate K kvB deep in the pool.
    int32_t dust_relay_target{0};
    //! Factor on the dynamic dust rate, in thousandths.
    int32_t dust_relay_multiplier{DEFAULT_DUST_RELAY_MULTIPLIER};
    uint32_t max_tx_legacy_sigops{DEFAULT_MAX_TX_LEGACY_SIGOPS};
    //! Largest standard OP_RETURN output script; none when no data carrier is standard.
    std::optional<uint32_t> max_datacarrier_bytes{MAX_OP_RETURN_RELAY};
    bool datacarrier_fullcount{true};
    bool permit_bare_datacarrier{false};
    bool permit_bare_anchor{true};
    bool permit_bare_pubkey{false};
    bool permit_bare_multisig{false};
    bool reject_parasites{true};
    bool reject_tokens{true};
    bool subdust_fee_penalty{true};
    bool accept_nonstd_datacarrier{false};
    bool require_standard{true};
    bool accept_unknown_witness{true};
    RbfPolicy rbf_policy{RbfPolicy::Always};
    TrucPolicy truc_policy{TrucPolicy::Accept};
    bool permit_ephemeral_anchor{true};
    bool permit_ephemeral_send{false};
    bool permit_ephemeral_dust{false};
    bool persist_v1_dat{false};
    MemPoolLimits limits{};
    ValidationSignals* signals{nullptr};
};

} // namespace kernel

#endif // TARNWICK_KERNEL_MEMPOOL_OPTIONS_H
