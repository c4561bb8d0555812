/*
 * Works out how hard the next block must be, and checks headers against that and against their own
 * proof of work. Difficulty is carried as one work scale shared by the kinds of work:
 * NextWorkScale hands it from block to block and retargets it at interval boundaries,
 * NextWorkRequired turns it into compact bits for the kind a header names, and ScaleFromBits goes
 * the other way. CheckHeadersNextWork judges only the claimed bits, while CheckProofOfWork and its
 * batch form do the costly work check. A VerifiedWorkMemo, when given, is asked before that check
 * and filled after a pass; its entries sit behind its own mutex, so batch workers can share one.
 */
#include <pow.h>

#include <chain.h>
#include <consensus/work/kind.h>
#include <random.h>
#include <sync.h>
#include <util/check.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace {

// Dividing this by a factor gives the largest value that can be multiplied by it without wrapping.
const arith_uint256 MAX_UINT256 = ~arith_uint256{0};

/** One batch at a time, so concurrent batches do not multiply the worker threads. */
Mutex g_batch_mutex;

// Blocks per retarget window, rounded down: a timespan of 1,209,600 with a spacing of 600 gives
// 2016. The result is 0 when the spacing is not positive or exceeds the timespan, so callers must
// test it before using it as a modulus.
int64_t RetargetInterval(const Consensus::Params& params)
{
    if (params.nTargetSpacing <= 0) return 0;
    return params.nTargetTimespan / params.nTargetSpacing;
}

// With an unlock height of 100, height 99 still gets the mask and height 100 gets 0. Negative
// heights get the mask whatever the unlock height is.
uint32_t ReservedMaskAt(int64_t height, const Consensus::Params& params)
{
    return height < 0 || height < params.nVersionReservedUnlockHeight ? RESERVED_VERSION_BITS_MASK : 0;
}

/** Decodes compact bits into a usable target: positive, not overflowing. */
std::optional<arith_uint256> DecodeBits(uint32_t nBits)
{
    bool negative{false};
    bool overflow{false};
    arith_uint256 target;
    // Sign and overflow are reported only through the two flags; the number left in target could
    // look usable without them.
    target.SetCompact(nBits, &negative, &overflow);
    if (negative || overflow || target == 0) return std::nullopt;
    return target;
}

/** Whether scale b is within four times scale a (b >= a), refusing products past 2^256 - 1. */
bool WithinFourfold(const arith_uint256& smaller, const arith_uint256& larger)
{
    if (smaller > MAX_UINT256 / arith_uint256{4}) return false;
    return larger <= smaller * arith_uint256{4};
}

} // namespace

arith_uint256 UnitWorkScale() { return arith_uint256{1}; }

// A window that took less time than expected raises the scale, which makes work harder: scale 1000
// with expected 1200 and actual 600 gives 2000. Scale 1 with expected 100 and actual 400 divides
// down to 0 and is lifted to 1, since a zero scale would be refused at the next call.
std::optional<arith_uint256> RescaleWorkScale(const arith_uint256& scale, int64_t expected, int64_t actual)
{
    if (expected <= 0 || actual <= 0) return std::nullopt;
    if (scale == 0) return std::nullopt;
    const arith_uint256 expected_u{static_cast<uint64_t>(expected)};
    if (scale > MAX_UINT256 / expected_u) return std::nullopt;
    arith_uint256 r = scale * expected_u / arith_uint256{static_cast<uint64_t>(actual)};
    if (r == 0) r = 1;
    return r;
}

arith_uint256 NextWorkScale(const CBlockIndex* prev, const Consensus::Params& params)
{
    if (prev == nullptr) return UnitWorkScale();
    // A stored scale of 0 counts as unset and is read as the unit scale, so s is nonzero from here
    // on.
    const arith_uint256 s = prev->nWorkScale == 0 ? UnitWorkScale() : prev->nWorkScale;
    if (params.fNoRetargeting) return s;

    const int64_t interval = RetargetInterval(params);
    if (!(interval > 0)) AssertionFail("./consensus/work/retarget.cpp", __LINE__, "NextWorkScale", "interval > 0");
    // Only heights that are multiples of the interval retarget. With an interval of 2016 and prev
    // at height 2015, the new block is 2016 and the window below runs from height 0 to 2015.
    if ((int64_t{prev->nHeight} + 1) % interval != 0) return s;

    const int64_t nHeightFirst = int64_t{prev->nHeight} - interval + 1;
    if (!(nHeightFirst >= 0)) AssertionFail("./consensus/work/retarget.cpp", __LINE__, "NextWorkScale", "nHeightFirst >= 0");
    const CBlockIndex* first = prev->GetAncestor(static_cast<int32_t>(nHeightFirst));
    if (first == nullptr) return s;

    const int64_t expected = params.nTargetTimespan;
    if (!(expected > 0)) AssertionFail("./consensus/work/retarget.cpp", __LINE__, "NextWorkScale", "expected > 0");
    // Widened to signed 64 bits because header times may run backwards; a negative span is then
    // raised to the lower bound by the clamp.
    const int64_t actual = int64_t{prev->nTime} - int64_t{first->nTime};

    const int64_t lower = expected / 4;
    // Saturates instead of overflowing when the timespan is too large to multiply by four.
    const int64_t upper = expected > std::numeric_limits<int64_t>::max() / 4 ? std::numeric_limits<int64_t>::max() : expected * 4;
    int64_t clamped = std::clamp(actual, lower, upper);
    // An expected timespan below 4 makes the lower bound 0, and RescaleWorkScale refuses a
    // timespan that is not positive.
    if (clamped <= 0) clamped = 1;

    // The arguments are all positive by now, so an empty result can only mean the product would
    // overflow; the old scale is then kept.
    return RescaleWorkScale(s, expected, clamped).value_or(s);
}

// The division rounds down, so different bits can stand for one scale: with a base target of 1000,
// targets 300 and 260 both give 3. A target above the base would give 0 and is refused, even if it
// is within the kind's limit.
std::optional<arith_uint256> ScaleFromBits(uint32_t nBits, unsigned kind_index, const Consensus::Params& params)
{
    if (kind_index >= WORK_KIND_COUNT) return std::nullopt;
    const std::optional<arith_uint256> target = DecodeBits(nBits);
    if (!target || *target > params.nKindTargetLimit[kind_index]) return std::nullopt;
    if (params.nKindBaseTarget[kind_index] == 0) return std::nullopt;
    const arith_uint256 s = params.nKindBaseTarget[kind_index] / *target;
    if (s == 0) return std::nullopt;
    return s;
}

arith_uint256 HeaderWorkFromBits(const CBlockHeader& header, const Consensus::Params& params)
{
    const std::optional<uint8_t> kind = WorkKindIndexOf(header, params);
    if (!kind) return arith_uint256{0};
    const std::optional<arith_uint256> s = ScaleFromBits(header.nBits, *kind, params);
    if (!s) return arith_uint256{0};
    return WorkFromScale(*s);
}

uint32_t NextWorkRequired(const CBlockIndex* prev, const CBlockHeader& next, const Consensus::Params& params)
{
    // There is no rule for a header without a predecessor; answer with bits no header can meet.
    if (prev == nullptr) return 0;
    const int64_t height = int64_t{prev->nHeight} + 1;
    const std::optional<uint8_t> k = DecodeWorkKind(next.GetVersionWord(), ReservedMaskAt(height, params));
    if (!k) return 0;
    const Consensus::WorkKind* kind = Consensus::WorkKindByIndex(*k);
    if (kind == nullptr) return 0;

    // The scale does not depend on the kind; only the conversion to bits does, so headers of
    // different kinds can follow each other on one scale.
    const arith_uint256 scale = NextWorkScale(prev, params);
    uint32_t bits = kind->BitsFromScale(scale, params);

    // The easier rule needs strictly more than two spacings since prev: with a spacing of 600, a
    // header 1200 seconds later does not qualify and one 1201 seconds later does.
    if (params.fAllowMinDifficultyBlocks &&
        int64_t{next.nTime} > int64_t{prev->nTime} + 2 * params.nTargetSpacing) {
        // The minimum-difficulty target is still divided by the scale, then held between 1 and the
        // kind's limit so that the bits encode a usable target.
        arith_uint256 t = params.nKindMinDifficultyTarget[*k] / (scale == 0 ? UnitWorkScale() : scale);
        if (t == 0) t = 1;
        if (t > params.nKindTargetLimit[*k]) t = params.nKindTargetLimit[*k];
        bits = t.GetCompact();
    }

    arith_uint256 target;
    target.SetCompact(bits);
    // Both paths above end here: no header is asked for a target easier than the kind's minimum
    // difficulty. The comparison uses decoded targets, because compact bits do not compare as
    // plain numbers across their full range.
    if (target > params.nKindMinDifficultyTarget[*k]) return params.nKindMinDifficultyTarget[*k].GetCompact();
    return bits;
}

// Judges two neighbouring headers without a block index. It compares scales rather than bits,
// because the two headers may be of different kinds with different base targets.
bool PermittedBitsTransition(const Consensus::Params& params, int64_t height, uint32_t old_bits, uint32_t old_version_word,
                             uint32_t new_bits, uint32_t new_version_word)
{
    if (params.fAllowMinDifficultyBlocks || params.fNoRetargeting) return true;
    const int64_t interval = RetargetInterval(params);
    if (interval <= 0) return false;

    const int64_t unlock = params.nVersionReservedUnlockHeight;
    // From height 1 up, the old header is read under the rule for height - 1 and the new one under
    // the rule for height. With an unlock height of 100 and height 100, the old word is still
    // masked and the new one is not.
    const uint32_t old_mask = std::max<int64_t>(height, 1) <= unlock ? RESERVED_VERSION_BITS_MASK : 0;
    const uint32_t new_mask = height < std::max<int64_t>(unlock, 0) ? RESERVED_VERSION_BITS_MASK : 0;
    const std::optional<uint8_t> old_kind = DecodeWorkKind(old_version_word, old_mask);
    const std::optional<uint8_t> new_kind = DecodeWorkKind(new_version_word, new_mask);
    if (!old_kind || !new_kind) return false;

    const std::optional<arith_uint256> s1 = ScaleFromBits(old_bits, *old_kind, params);
    const std::optional<arith_uint256> s2 = ScaleFromBits(new_bits, *new_kind, params);
    if (!s1 || !s2 || *s1 == 0 || *s2 == 0) return false;

    // Away from a boundary the scales must be equal after rounding down, which still lets the bits
    // differ.
    if (height % interval != 0) return *s1 == *s2;
    if (*s2 > *s1) return WithinFourfold(*s1, *s2);
    if (*s2 < *s1) return WithinFourfold(*s2, *s1);
    return true;
}

std::optional<arith_uint256> DeriveTarget(uint32_t nBits, const arith_uint256& pow_limit)
{
    const std::optional<arith_uint256> target = DecodeBits(nBits);
    if (!target || *target > pow_limit) return std::nullopt;
    return target;
}

namespace {
/** The genesis blocks were fixed without searching for work, yet stored blocks and index records
 *  are checked again on every load: the network's own genesis passes, and nothing else does. */
bool IsExemptGenesis(const CBlockHeader& header, const Consensus::Params& params)
{
    // The two null tests come first, so the identity is computed only for a header without a
    // predecessor, and parameters with no genesis hash set exempt nothing.
    return header.hashPrevBlock.IsNull() && !params.hashGenesisBlock.IsNull() && GetBlockIdentity(header) == params.hashGenesisBlock;
}
} // namespace

bool CheckProofOfWork(const CBlockHeader& header, const Consensus::Params& params)
{
    return IsExemptGenesis(header, params) || CheckWorkForHeader(header, params);
}

VerifiedWorkMemo::VerifiedWorkMemo(uint32_t slots)
{
    // A full block of salt, so a key costs only the header's own bytes.
    std::array<unsigned char, 64> salt{};
    // Only the first 32 bytes are random; the rest stay zero and fill up SHA-256's 64-byte block.
    GetRandomBytes(std::span{salt}.first(32));
    m_salted.Write(salt.data(), salt.size());
    LOCK(m_mutex);
    // Capacity reports what Setup returned, not the requested slots. It is written only here,
    // which is why it can be read without the lock.
    m_capacity = m_entries.Setup(slots);
}

uint256 VerifiedWorkMemo::KeyOf(const CBlockHeader& header) const
{
    const std::vector<uint8_t> bytes{SerializeHeaderV2(header)};
    // Works on a copy, so the shared salted state stays as the constructor left it and threads can
    // compute keys without the lock.
    CSHA256 hasher{m_salted};
    uint256 key;
    hasher.Write(bytes.data(), bytes.size()).Finalize(key.data());
    return key;
}

bool VerifiedWorkMemo::Contains(const uint256& key) const
{
    LOCK(m_mutex);
    // A hit must not give up the entry, since the same header may be looked up again.
    return m_entries.Contains(key, /*erase=*/false);
}

void VerifiedWorkMemo::Add(const uint256& key)
{
    LOCK(m_mutex);
    m_entries.Insert(key);
}

// Each counter is read on its own, so while checks are running the numbers may come from slightly
// different moments.
VerifiedWorkMemo::Counts VerifiedWorkMemo::GetCounts() const
{
    Counts counts;
    for (size_t k = 0; k < WORK_KIND_COUNT; ++k) counts.computed[k] = m_computed[k].load(std::memory_order_relaxed);
    counts.answered = m_answered.load(std::memory_order_relaxed);
    return counts;
}

void VerifiedWorkMemo::NoteComputed(std::optional<uint8_t> kind)
{
    if (kind && *kind < WORK_KIND_COUNT) m_computed[*kind].fetch_add(1, std::memory_order_relaxed);
}

void VerifiedWorkMemo::NoteAnswered()
{
    m_answered.fetch_add(1, std::memory_order_relaxed);
}

bool CheckProofOfWork(const CBlockHeader& header, const Consensus::Params& params, VerifiedWorkMemo* memo)
{
    if (memo == nullptr) return CheckProofOfWork(header, params);
    // Tested before the key is made, so the genesis header neither enters the memo nor counts in
    // its statistics.
    if (IsExemptGenesis(header, params)) return true;
    const uint256 key{memo->KeyOf(header)};
    if (memo->Contains(key)) {
        memo->NoteAnswered();
        return true;
    }
    // No lock is held during the check, so two threads that miss on the same header both compute
    // it, and both are counted.
    const bool valid{CheckWorkForHeader(header, params)};
    memo->NoteComputed(WorkKindIndexOf(header, params));
    // A failure is never remembered: the same bytes fail again, at full cost.
    if (valid) memo->Add(key);
    return valid;
}

bool CheckProofOfWork(const uint256& hash, uint32_t nBits, const Consensus::Params& params)
{
    const std::optional<arith_uint256> target = DeriveTarget(nBits, params.nPowLimit);
    if (!target) return false;
    // A hash equal to the target passes.
    return UintToArith256(hash) <= *target;
}

bool GrindHeaderNonce(CBlockHeader& header, const Consensus::Params& params)
{
    // The loop makes 2^32 - 1 attempts and the return below makes the last one, covering all
    // nonces; a 32-bit counter could not reach 2^32 itself. On success the header keeps the nonce
    // that passed.
    for (uint32_t tries = 0; tries < std::numeric_limits<uint32_t>::max(); ++tries) {
        if (CheckProofOfWork(header, params)) return true;
        ++header.nNonce;
    }
    return CheckProofOfWork(header, params);
}

bool CheckHeadersNextWork(const CBlockHeader* headers, size_t count, const CBlockIndex* prev, const Consensus::Params& params)
{
    if (count == 0) return true;
    if (headers == nullptr || prev == nullptr) return false;

    // Entries for the headers already checked, so each header is judged after the one before it.
    std::vector<std::unique_ptr<CBlockIndex>> chain;
    chain.reserve(count);
    const CBlockIndex* last = prev;
    for (size_t i = 0; i < count; ++i) {
        const CBlockHeader& header = headers[i];
        if (header.nBits != NextWorkRequired(last, header, params)) return false;

        auto entry = std::make_unique<CBlockIndex>();
        entry->fHeaderV2 = header.fHeaderV2;
        entry->nVersion = header.nVersion;
        entry->hashMerkleRoot = header.hashMerkleRoot;
        entry->nTime = header.nTime;
        entry->nBits = header.nBits;
        entry->nNonce = header.nNonce;
        entry->nNonce2 = header.nNonce2;
        entry->nNonce3 = header.nNonce3;
        entry->extraNonce = header.extraNonce;
        entry->nHeaderFlags = header.nHeaderFlags;
        entry->nTimeOffset = header.nTimeOffset;
        entry->nXorKeyMaskClearBits = header.nXorKeyMaskClearBits;
        entry->xorKey = header.xorKey;
        // The fields are copied by hand because later headers in the batch are judged against this
        // entry as their predecessor, before any real index entry is needed.
        std::copy(header.mmRhs.begin(), header.mmRhs.end(), entry->mmRhs.begin());
        entry->nTxCount = header.nTxCount;
        // The entry is only read through const pointers; the link type is the tree's own.
        entry->pprev = const_cast<CBlockIndex*>(last);
        entry->nHeight = last->nHeight + 1;
        // At a boundary, NextWorkScale calls GetAncestor through these entries, so parent and
        // height are set before the entry is used.
        entry->LinkSkip();
        entry->nWorkScale = NextWorkScale(last, params);
        if (params.fAllowMinDifficultyBlocks) {
            if (const std::optional<uint8_t> kind = WorkKindIndexOf(header, params)) {
                // With minimum-difficulty blocks allowed, the bits may be easier than the computed
                // scale. The scale those bits stand for then replaces it, and the next header's
                // requirement starts from there; if the bits give none, the computed scale stays.
                if (const std::optional<arith_uint256> s = ScaleFromBits(header.nBits, *kind, params)) entry->nWorkScale = *s;
            }
        }
        // Taken before the move empties entry. The pointer stays good because the vector owns the
        // entries through pointers and does not hold them itself.
        last = entry.get();
        chain.push_back(std::move(entry));
    }
    return true;
}

namespace pow_detail {

bool CheckProofOfWorkBatchWith(std::span<const CBlockHeader> headers, const Consensus::Params& params, unsigned hardware_threads,
                               unsigned* workers_used, VerifiedWorkMemo* memo)
{
    if (workers_used != nullptr) *workers_used = 0;
    if (headers.empty()) return true;
    // A single header is checked on the caller's thread and does not wait for the batch lock.
    if (headers.size() == 1) return CheckProofOfWork(headers[0], params, memo);

    LOCK(g_batch_mutex);
    const size_t wanted = std::min<size_t>(std::max(hardware_threads, 1u), headers.size());

    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        while (!failed.load(std::memory_order_relaxed)) {
            // Each index is handed out once, so no two workers take the same header. Relaxed order
            // is enough because the headers are only read.
            const size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= headers.size()) return;
            if (!CheckProofOfWork(headers[i], params, memo)) {
                failed.store(true, std::memory_order_relaxed);
                return;
            }
        }
    };

    std::vector<std::thread> workers;
    // Reserved ahead so that adding a thread cannot reallocate and throw while others run;
    // destroying a joinable std::thread ends the process.
    workers.reserve(wanted);
    for (size_t t = 0; t < wanted; ++t) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            // Out of threads: the workers already running (or this thread) finish the batch.
            break;
        }
    }
    if (workers.empty()) work();
    // The workers use next, failed and headers by reference, so they must finish before this frame
    // ends. Joining also makes their writes to failed visible to the final load.
    for (std::thread& worker : workers) worker.join();

    if (workers_used != nullptr) *workers_used = static_cast<unsigned>(workers.size());
    return !failed.load();
}

} // namespace pow_detail

namespace {
/** The cores this process may run on (its CPU affinity where the system reports one), at least 1. */
unsigned UsableCoreCount()
{
#if defined(__linux__)
    // A process pinned to some cores runs only there: more workers than that would just take turns.
    cpu_set_t set;
    CPU_ZERO(&set);
    // If the call fails, for instance because the machine has more cores than the set can hold,
    // the count falls back to hardware_concurrency, which may return 0 and is raised to 1.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}
} // namespace

bool CheckProofOfWorkBatch(std::span<const CBlockHeader> headers, const Consensus::Params& params, VerifiedWorkMemo* memo)
{
    return pow_detail::CheckProofOfWorkBatchWith(headers, params, UsableCoreCount(), /*workers_used=*/nullptr, memo);
}
