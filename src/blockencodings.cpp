#include <blockencodings.h>

#include <consensus/flexcap.h>
#include <crypto/common.h>
#include <crypto/siphash.h>
#include <hash.h>
#include <logging.h>
#include <net.h>
#include <protocol.h>
#include <streams.h>
#include <sync.h>
#include <txmempool.h>
#include <util/check.h>

#include <algorithm>
#include <limits>
#include <span>
#include <unordered_map>

CBlockHeaderAndShortTxIDs::CBlockHeaderAndShortTxIDs(const CBlock& block, uint64_t nonce_in)
    : header{block.GetBlockHeader()}, nonce{nonce_in}, short_ids(block.vtx.empty() ? 0 : block.vtx.size() - 1)
{
    if (!block.vtx.empty()) prefilled.push_back(PrefilledTx{0, block.vtx[0]});
    DeriveShortIdKeys();
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        short_ids[i - 1] = ShortIdOf(block.vtx[i]->GetWitnessHash());
    }
}

void CBlockHeaderAndShortTxIDs::DeriveShortIdKeys()
{
    // The whole wire header counts, the version-2 tail included, so no field can be changed
    // without changing every short id.
    HashWriter hasher;
    hasher << header << nonce;
    const uint256 digest = hasher.GetSHA256();
    sip_key0 = ReadLE64(digest.begin());
    sip_key1 = ReadLE64(digest.begin() + 8);
}

uint64_t CBlockHeaderAndShortTxIDs::ShortIdOf(const Wtxid& wtxid) const
{
    return SipHashHash256(sip_key0, sip_key1, wtxid.ToUint256()) & SHORTTXID_MASK;
}

CSerializedNetMsg MakeCmpctBlockMsg(const CBlockHeaderAndShortTxIDs& cmpct)
{
    CSerializedNetMsg msg;
    msg.m_type = NetMsgType::CMPCTBLOCK;
    VectorWriter{msg.data, 0, cmpct};
    return msg;
}

namespace {

//! How many transactions ahead a pass over scattered transactions fetches their hashes.
constexpr size_t PREFETCH_DISTANCE{16};

//! More short ids in one bucket than this makes the lookup too slow to be worth it.
constexpr size_t SHORT_ID_BUCKET_LIMIT{12};

} // namespace

ReadStatus PartiallyDownloadedBlock::InitData(const CBlockHeaderAndShortTxIDs& cmpct,
                                              const std::vector<CTransactionRef>& extra)
{
    if (cmpct.header.IsNull() || (cmpct.short_ids.empty() && cmpct.prefilled.empty())) return ReadStatus::Invalid;
    const uint64_t limit = DeriveBlockLimits(FlexCapCeiling()).max_serializable_transactions;
    if (cmpct.short_ids.size() + cmpct.prefilled.size() > limit) return ReadStatus::Invalid;
    if (!header.IsNull() || !available.empty()) return ReadStatus::Invalid;

    header = cmpct.header;
    available.resize(cmpct.TransactionCount());

    int64_t last_position{-1};
    for (size_t i = 0; i < cmpct.prefilled.size(); ++i) {
        const PrefilledTx& entry = cmpct.prefilled[i];
        if (!entry.tx || entry.tx->IsNull()) return ReadStatus::Invalid;
        last_position += int64_t{entry.index} + 1;
        if (last_position > int64_t{std::numeric_limits<uint32_t>::max()} ||
            static_cast<uint64_t>(last_position) > cmpct.short_ids.size() + i) {
            return ReadStatus::Invalid;
        }
        available[last_position] = entry.tx;
    }
    prefilled_count = cmpct.prefilled.size();

    // Identity hashing: the ids are already keyed SipHash outputs, and the bucket of an id is then
    // simply the id modulo the bucket count.
    std::unordered_map<uint64_t, uint32_t> positions(cmpct.short_ids.size());
    uint32_t offset{0};
    for (size_t i = 0; i < cmpct.short_ids.size(); ++i) {
        // Prefilled positions are distinct and each lies within the block, so exactly as many slots
        // are empty as there are short ids: the walk stays inside `available`.
        while (available[i + offset]) ++offset;
        const uint64_t id = cmpct.short_ids[i];
        positions[id] = static_cast<uint32_t>(i + offset);
        // A peer can choose transactions whose ids crowd one bucket; refuse rather than crawl.
        if (positions.bucket_size(positions.bucket(id)) > SHORT_ID_BUCKET_LIMIT) return ReadStatus::Failed;
    }
    if (positions.size() != cmpct.short_ids.size()) return ReadStatus::Failed;

    std::vector<bool> seen(available.size(), false);
    if (m_pool && mempool_count < positions.size()) {
        LOCK(m_pool->cs_pool);
        const std::vector<CTransactionRef>& txs = m_pool->txns_randomized;
        for (size_t i = 0; i < txs.size(); ++i) {
            // The pool's transactions lie all over the heap: fetch the hashes ahead, or every step
            // waits for memory while hashing leaves too little work to hide the wait.
            if (i + PREFETCH_DISTANCE < txs.size()) __builtin_prefetch(&txs[i + PREFETCH_DISTANCE]->GetWitnessHash());
            const CTransactionRef& tx = txs[i];
            const auto it = positions.find(cmpct.ShortIdOf(tx->GetWitnessHash()));
            if (it != positions.end()) {
                const uint32_t pos = it->second;
                if (!seen[pos]) {
                    available[pos] = tx;
                    seen[pos] = true;
                    ++mempool_count;
                } else if (available[pos]) {
                    // Two pool transactions share the id: ask for this position instead.
                    available[pos].reset();
                    --mempool_count;
                }
            }
            if (mempool_count == positions.size()) break;
        }
    }

    // Which slots the extra pool filled, so that a conflict takes back only counts it added.
    std::vector<bool> from_extra;
    for (const CTransactionRef& tx : extra) {
        if (mempool_count == positions.size()) break;
        if (!tx) continue;
        const auto it = positions.find(cmpct.ShortIdOf(tx->GetWitnessHash()));
        if (it == positions.end()) continue;
        const uint32_t pos = it->second;
        if (!seen[pos]) {
            available[pos] = tx;
            seen[pos] = true;
            ++mempool_count;
            ++extra_count;
            if (from_extra.empty()) from_extra.resize(available.size(), false);
            from_extra[pos] = true;
        } else if (available[pos] && available[pos]->GetWitnessHash() != tx->GetWitnessHash()) {
            // The same transaction held in both places is no conflict; a different one is.
            available[pos].reset();
            --mempool_count;
            if (!from_extra.empty() && from_extra[pos]) --extra_count;
        }
    }

    LogDebug(VLog::CMPCTBLOCK, "Initialized PartiallyDownloadedBlock for block %s using a cmpctblock of size %lu\n",
             GetBlockIdentity(cmpct.header).ToString(), GetSerializeSize(cmpct));
    return ReadStatus::Ok;
}

bool PartiallyDownloadedBlock::IsTxAvailable(size_t index) const
{
    if (header.IsNull()) return false;
    if (index >= available.size()) AssertionFail(__FILE__, __LINE__, __func__, "index < txn_available.size()");
    return available[index] != nullptr;
}

ReadStatus PartiallyDownloadedBlock::FillBlock(CBlock& block, const std::vector<CTransactionRef>& missing,
                                               bool check_witness_root)
{
    if (header.IsNull()) return ReadStatus::Invalid;

    block.SetNull();
    static_cast<CBlockHeader&>(block) = header;
    block.vtx.resize(available.size());

    size_t next_missing{0};
    for (size_t i = 0; i < available.size(); ++i) {
        if (available[i]) {
            block.vtx[i] = std::move(available[i]);
        } else {
            if (next_missing >= missing.size()) return ReadStatus::Invalid;
            block.vtx[i] = missing[next_missing++];
        }
    }

    // Used from here on, whatever the result.
    header.SetNull();
    available.clear();

    if (next_missing != missing.size()) return ReadStatus::Invalid;

    // Most likely a short-id collision put a wrong transaction into a slot. Without a check the
    // block cannot be trusted either: the full block is asked for instead.
    if (!mutation_check || mutation_check(block, check_witness_root)) return ReadStatus::Failed;

    const uint256 identity = GetBlockIdentity(block);
    LogDebug(VLog::CMPCTBLOCK,
             "Successfully reconstructed block %s with %lu txn prefilled, %lu txn from mempool (incl at least %lu from extra pool) and %lu txn requested\n",
             identity.ToString(), prefilled_count, mempool_count, extra_count, missing.size());
    if (missing.size() <= 4) {
        for (const CTransactionRef& tx : missing) {
            LogDebug(VLog::CMPCTBLOCK, "Reconstructed block %s required tx %s\n", identity.ToString(), tx->GetHash().ToString());
        }
    }
    return ReadStatus::Ok;
}
