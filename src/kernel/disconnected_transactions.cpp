// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <kernel/disconnected_transactions.h>

#include <core_memusage.h>

#include <memusage.h>
#include <util/check.h>

#include <utility>

// Keeps three things in step: the list of held transactions, a txid index of iterators into it,
// and a running total of their usage. Disconnected blocks are appended at the back and may push
// transactions out at the front; connected blocks pull theirs out through the index, and the rest
// leaves in one final hand-over. An insertion or removal must touch all three, or the usage that
// drives eviction goes wrong.
DisconnectedBlockTransactions::DisconnectedBlockTransactions(size_t max_mem_usage) : m_memory_limit{max_mem_usage} {}

DisconnectedBlockTransactions::~DisconnectedBlockTransactions()
{
    // A non-empty pool at destruction means transactions were lost to the mempool without being
    // offered back or dropped on purpose.
    static constexpr const char* FUNC{"DisconnectedBlockTransactions::~DisconnectedBlockTransactions()"};
    if (!queuedTx.empty()) AssertionFail(__FILE__, __LINE__, FUNC, "queuedTx.empty()");
    if (!iters_by_txid.empty()) AssertionFail(__FILE__, __LINE__, FUNC, "iters_by_txid.empty()");
    if (cachedInnerUsage != 0) AssertionFail(__FILE__, __LINE__, FUNC, "cachedInnerUsage == 0");
}

uint64_t DisconnectedBlockTransactions::TransactionUsage(const CTransaction& tx)
{
    return RecursiveDynamicUsage(tx);
}

size_t DisconnectedBlockTransactions::DynamicMemoryUsage() const
{
    return cachedInnerUsage + LIST_ELEMENT_USAGE * queuedTx.size() + INDEX_ENTRY_USAGE * iters_by_txid.size() +
           memusage::MallocUsage(BUCKET_USAGE * iters_by_txid.bucket_count());
}

std::vector<CTransactionRef> DisconnectedBlockTransactions::EvictOverLimit()
{
    std::vector<CTransactionRef> evicted;
    // The bucket array still counts after its entries are gone, so usage can stay above a small
    // limit with nothing left to evict; the empty test ends the loop then. Usage equal to the
    // limit evicts nothing.
    while (!queuedTx.empty() && DynamicMemoryUsage() > m_memory_limit) {
        CTransactionRef& front = queuedTx.front();
        // Usage and txid are read before the move below takes the pointer out of the list element.
        cachedInnerUsage -= TransactionUsage(*front);
        iters_by_txid.erase(front->GetHash());
        evicted.push_back(std::move(front));
        queuedTx.pop_front();
    }
    return evicted;
}

std::vector<CTransactionRef> DisconnectedBlockTransactions::AddTransactionsFromBlock(const std::vector<CTransactionRef>& vtx)
{
    iters_by_txid.reserve(iters_by_txid.size() + vtx.size());
    // Block [A, B, C] is stored as C, B, A; the block beneath it, [X, Y], then follows as Y, X.
    for (auto it = vtx.rbegin(); it != vtx.rend(); ++it) {
        auto elem = queuedTx.insert(queuedTx.end(), *it);
        const auto [_, inserted] = iters_by_txid.emplace((*it)->GetHash(), elem);
        Assert(inserted);
        cachedInnerUsage += TransactionUsage(**it);
    }
    return EvictOverLimit();
}

void DisconnectedBlockTransactions::DropBlockTransactions(const std::vector<CTransactionRef>& vtx)
{
    // Nothing held: a block connected with no reorganisation in progress.
    if (queuedTx.empty()) return;
    for (const CTransactionRef& tx : vtx) {
        const auto found = iters_by_txid.find(tx->GetHash());
        if (found == iters_by_txid.end()) continue;
        // Copied out first, because erasing the index entry invalidates found.
        const TxList::iterator elem = found->second;
        iters_by_txid.erase(found);
        cachedInnerUsage -= TransactionUsage(**elem);
        queuedTx.erase(elem);
    }
}

std::list<CTransactionRef> DisconnectedBlockTransactions::TakeAll()
{
    std::list<CTransactionRef> ret = std::move(queuedTx);
    // The index still points at elements that now belong to ret, and the total still counts them.
    Clear();
    return ret;
}

void DisconnectedBlockTransactions::Clear()
{
    cachedInnerUsage = 0;
    iters_by_txid.clear();
    queuedTx.clear();
}
