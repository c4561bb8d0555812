// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <kernel/mempool_entry.h>

#include <core_memusage.h>

#include <consensus/amount.h>
#include <crypto/ripemd160.h>
#include <memusage.h>
#include <policy/coin_age_priority.h>
#include <policy/policy.h>
#include <script/script.h>
#include <serialize.h>
#include <util/check.h>
#include <util/overflow.h>

#include <limits>

// Builds a pool entry's fixed figures and maintains those that change: totals over in-pool
// relatives, the modified fee and the coin-age priority. Later updates are signed differences, so
// relatives can be taken out again as well as added. Fee sums clamp at the ends of their range,
// while sizes and counts must stay positive. Priority is stored for one height and projected
// linearly to others from the in-chain input value.
uint160 ScriptUseKey(const CScript& script)
{
    uint160 key;
    CRIPEMD160().Write(script.data(), script.size()).Finalize(key.data());
    return key;
}

namespace {

uint32_t PrioritySizeOf(const CTxMemPoolEntry& entry)
{
    // Runs while the entry is still being constructed, so it may only use members declared before
    // m_priority_size: the transaction, weight, extra data weight and sigop cost.
    const int64_t vsize = entry.GetTxSize();
    if (vsize > std::numeric_limits<uint32_t>::max()) ThrowArithOutOfBounds();
    return CalculateModifiedSize(entry.GetTx(), static_cast<uint32_t>(vsize));
}

} // namespace

// Members are initialised in declaration order, whatever the order written here. Moving
// m_priority_size ahead of the weights or sigop cost in the class, or m_start_priority ahead of
// m_priority_size, would make them read uninitialised values.
CTxMemPoolEntry::CTxMemPoolEntry(const CTransactionRef& tx, CAmount fee, int64_t entry_time, uint32_t entry_height,
                                 uint64_t entry_sequence, CoinAgeCache coin_age, bool spends_coinbase,
                                 int32_t extra_data_weight, int64_t sigop_cost, LockPoints lp)
    : m_tx{tx},
      m_fee{fee},
      m_weight{GetTransactionWeight(*tx)},
      m_usage_size{RecursiveDynamicUsage(*tx)},
      m_entry_time{entry_time},
      m_entry_sequence{entry_sequence},
      m_sigop_cost{sigop_cost},
      m_extra_data_weight{extra_data_weight},
      m_priority_size{PrioritySizeOf(*this)},
      m_start_priority{PriorityFromCoinAge(static_cast<uint32_t>(m_priority_size), coin_age.value_age_sum)},
      m_entry_height{entry_height},
      m_cached_priority{m_start_priority},
      // The priority at entry is what the transaction would have in the next block.
      m_cached_priority_height{entry_height + 1},
      inChainInputValue{coin_age.in_chain_input_value},
      m_spends_coinbase{spends_coinbase},
      m_fee_with_delta{fee},
      m_lock_points{lp},
      nSizeWithDescendants{GetTxSize()},
      m_fees_with_descendants{fee},
      nSizeWithAncestors{GetTxSize()},
      m_fees_with_ancestors{fee},
      nSigOpCostWithAncestors{sigop_cost}
{
    // Outputs plus fee equal the total input value, and the in-chain part cannot exceed it: with
    // outputs of 70 and a fee of 5, at most 75 may be in-chain.
    const CAmount value_in = SaturatingAdd(tx->GetValueOut(), fee);
    Assert(inChainInputValue <= value_in);
}

void CTxMemPoolEntry::UpdateDescendantState(int64_t modify_size, CAmount modify_fee, int64_t modify_count)
{
    nSizeWithDescendants += modify_size;
    // The entry counts itself, so even with its last descendant removed its own size and a count
    // of 1 remain.
    Assert(nSizeWithDescendants > 0);
    m_fees_with_descendants = SaturatingAdd(m_fees_with_descendants, modify_fee);
    m_count_with_descendants += modify_count;
    Assert(m_count_with_descendants > 0);
}

void CTxMemPoolEntry::UpdateAncestorState(int64_t modify_size, CAmount modify_fee, int64_t modify_count,
                                          int64_t modify_sigops)
{
    nSizeWithAncestors += modify_size;
    Assert(nSizeWithAncestors > 0);
    m_fees_with_ancestors = SaturatingAdd(m_fees_with_ancestors, modify_fee);
    m_count_with_ancestors += modify_count;
    Assert(m_count_with_ancestors > 0);
    nSigOpCostWithAncestors += modify_sigops;
    Assert(static_cast<int32_t>(nSigOpCostWithAncestors) >= 0);
}

void CTxMemPoolEntry::UpdateFeeDelta(CAmount fee_delta)
{
    // Both totals include this entry's own modified fee, so all three move together. The delta is
    // added to earlier ones, not put in their place.
    m_fees_with_descendants = SaturatingAdd(m_fees_with_descendants, fee_delta);
    m_fees_with_ancestors = SaturatingAdd(m_fees_with_ancestors, fee_delta);
    m_fee_with_delta = SaturatingAdd(m_fee_with_delta, fee_delta);
}

void CTxMemPoolEntry::ApplySubDustPenalty(CAmount penalty)
{
    // The minimum has no positive counterpart, and negating it would overflow, so the maximum
    // stands in.
    const CAmount lower = penalty == std::numeric_limits<CAmount>::min() ? std::numeric_limits<CAmount>::max() : -penalty;
    m_fee_with_delta = SaturatingAdd(m_fee_with_delta, lower);
    m_fees_with_ancestors = SaturatingAdd(m_fees_with_ancestors, lower);
    m_fees_with_descendants = SaturatingAdd(m_fees_with_descendants, lower);
    m_subdust_penalty = SaturatingAdd(m_subdust_penalty, penalty);
}

CAmount CTxMemPoolEntry::GetFeeDelta() const
{
    const CAmount minus_fee = m_fee == std::numeric_limits<CAmount>::min() ? std::numeric_limits<CAmount>::max() : -m_fee;
    // Fee 1000, operator delta 200 and penalty 300 give a modified fee of 900; 900 - 1000 + 300
    // returns the 200. This is exact only if no addition was clamped.
    return SaturatingAdd(SaturatingAdd(m_fee_with_delta, minus_fee), m_subdust_penalty);
}

void CTxMemPoolEntry::UpdateCachedPriority(uint32_t height, CAmount value_delta) const
{
    // Signed, so a height below the cached one takes priority back.
    const int32_t blocks = static_cast<int32_t>(height - m_cached_priority_height);
    // Must run before the in-chain value changes, since the blocks passed were aged with the old
    // value. With 1000 in-chain, a priority size of 200 and 3 blocks, it adds 15.
    m_cached_priority += static_cast<double>(blocks) * static_cast<double>(inChainInputValue) / m_priority_size;
    m_cached_priority_height = height;
    inChainInputValue += value_delta;
    Assert(MoneyRange(inChainInputValue));
}

double CTxMemPoolEntry::PriorityAtHeight(uint32_t height) const
{
    // The unsigned difference wraps and the cast makes it signed: height 98 against a cached 100
    // gives -2.
    const int32_t blocks = static_cast<int32_t>(height - m_cached_priority_height);
    const double priority = m_cached_priority +
                            static_cast<double>(blocks) * static_cast<double>(inChainInputValue) / m_priority_size;
    // Only the answer is clamped; the cached priority may be negative, so moving its height down
    // and back up cancels out.
    return priority < 0.0 ? 0.0 : priority;
}
