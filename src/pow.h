#ifndef TARNWICK_POW_H
#define TARNWICK_POW_H

#include <arith_uint256.h>
#include <consensus/params.h>
#include <consensus/work/kind.h>
#include <crypto/sha256.h>
#include <cuckoocache.h>
#include <primitives/block.h>
#include <sync.h>
#include <threadsafety.h>
#include <uint256.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

class CBlockIndex;

/** The smallest work scale: the base targets of all kinds apply unchanged. */
arith_uint256 UnitWorkScale();

/**
 * scale * expected / actual (multiplied first), at least 1; empty when a timespan is not positive,
 * the scale is zero or the product would exceed 2^256 - 1.
 */
std::optional<arith_uint256> RescaleWorkScale(const arith_uint256& scale, int64_t expected, int64_t actual);

/** Work scale of the block after prev (1 after null); retargeted at every interval boundary. */
arith_uint256 NextWorkScale(const CBlockIndex* prev, const Consensus::Params& params);

/** Work scale that compact bits stand for under kind k: base target / target; empty for bad bits. */
std::optional<arith_uint256> ScaleFromBits(uint32_t nBits, unsigned kind_index, const Consensus::Params& params);

/** The work a header claims through its own bits; 0 when its kind or bits give none. */
arith_uint256 HeaderWorkFromBits(const CBlockHeader& header, const Consensus::Params& params);

/** Compact bits the header after prev must carry; 0 when it names no kind. prev must not be null. */
uint32_t NextWorkRequired(const CBlockIndex* prev, const CBlockHeader& next, const Consensus::Params& params);

/**
 * Whether a header at height may carry newBits after a predecessor with oldBits: the scale may only
 * change at retarget heights, and then by at most a factor of four. Version words carry bit 31.
 */
bool PermittedBitsTransition(const Consensus::Params& params, int64_t height, uint32_t old_bits, uint32_t old_version_word,
                             uint32_t new_bits, uint32_t new_version_word);

/** Target of compact bits; empty when negative, zero, overflowing or above powLimit. */
std::optional<arith_uint256> DeriveTarget(uint32_t nBits, const arith_uint256& pow_limit);

/**
 * The consensus proof-of-work check of a header: version 2, its kind, the kind's fields and work.
 * The network's genesis header (null predecessor, identity hashGenesisBlock) passes as it stands.
 */
bool CheckProofOfWork(const CBlockHeader& header, const Consensus::Params& params);

/**
 * Headers whose proof of work was checked and found valid, so that the same header is not digested
 * again: block acceptance, CheckBlock, block reads and index loading meet one header several times,
 * and an fp8gym digest costs milliseconds. The key is a salted SHA-256 of the header's complete
 * serialized bytes (all 166 of a version-2 header), never its identity hash, which for sha256d covers
 * only the first 80 bytes: a copy that differs in any byte is checked afresh. Only passing checks are
 * remembered. One memo serves one network's parameters.
 *
 * The memory is fixed at construction (32 bytes a slot); when it is full, the oldest entries make
 * room. Safe from several threads at once.
 */
class VerifiedWorkMemo
{
public:
    /** 4 MiB: room for the headers that header synchronisation checks ahead of their blocks (about
     *  118,000 before the oldest make room), and for every read-ahead batch of a block import. */
    static constexpr uint32_t DEFAULT_SLOTS{uint32_t{1} << 17};

    explicit VerifiedWorkMemo(uint32_t slots = DEFAULT_SLOTS);
    VerifiedWorkMemo(const VerifiedWorkMemo&) = delete;
    VerifiedWorkMemo& operator=(const VerifiedWorkMemo&) = delete;

    /** The memo's key of a header. */
    uint256 KeyOf(const CBlockHeader& header) const;
    bool Contains(const uint256& key) const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    void Add(const uint256& key) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    /** Number of slots, the most entries the memo holds. */
    uint32_t Capacity() const { return m_capacity; }

    /** How the checks through this memo went: digests computed per work kind (a check that found
     *  no kind counts under none), and checks answered from the memo. */
    struct Counts {
        std::array<uint64_t, WORK_KIND_COUNT> computed{};
        uint64_t answered{0};
    };
    Counts GetCounts() const;
    void NoteComputed(std::optional<uint8_t> kind);
    void NoteAnswered();

private:
    /** Has absorbed one 64-byte block: a per-process random salt and padding. */
    CSHA256 m_salted;
    mutable Mutex m_mutex;
    CuckooCache<uint256> m_entries GUARDED_BY(m_mutex);
    uint32_t m_capacity{0};
    std::array<std::atomic<uint64_t>, WORK_KIND_COUNT> m_computed{};
    std::atomic<uint64_t> m_answered{0};
};

/**
 * CheckProofOfWork answered from the memo when it holds the header, else computed and, when valid,
 * remembered there. Without a memo it is CheckProofOfWork.
 */
bool CheckProofOfWork(const CBlockHeader& header, const Consensus::Params& params, VerifiedWorkMemo* memo);

/**
 * A hash (little-endian number) at most the target of nBits under nPowLimit. Not the consensus rule,
 * which compares a kind's digest strictly below the target; kept for tools that test a bare hash.
 */
bool CheckProofOfWork(const uint256& hash, uint32_t nBits, const Consensus::Params& params);

/** Increments nNonce (wrapping) until the header's proof of work passes; false when no nonce did. */
bool GrindHeaderNonce(CBlockHeader& header, const Consensus::Params& params);

/**
 * True when every header carries the bits NextWorkRequired gives after the one before it (the first
 * after prev). False for headers without a predecessor entry.
 */
bool CheckHeadersNextWork(const CBlockHeader* headers, size_t count, const CBlockIndex* prev, const Consensus::Params& params);

/**
 * True when every header passes CheckProofOfWork (genesis exemption included); checked on all
 * hardware threads. With a memo, every header found valid is remembered there (headers after a
 * failure may go unchecked).
 */
bool CheckProofOfWorkBatch(std::span<const CBlockHeader> headers, const Consensus::Params& params, VerifiedWorkMemo* memo = nullptr);

namespace pow_detail {
/**
 * CheckProofOfWorkBatch with the hardware thread count given (0 counts as 1). When workers_used is
 * given it receives the number of threads that checked headers (0 when the caller's thread did).
 */
bool CheckProofOfWorkBatchWith(std::span<const CBlockHeader> headers, const Consensus::Params& params, unsigned hardware_threads,
                               unsigned* workers_used = nullptr, VerifiedWorkMemo* memo = nullptr);
} // namespace pow_detail

#endif // TARNWICK_POW_H
