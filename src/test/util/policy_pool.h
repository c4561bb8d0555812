// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_POLICY_POOL_H
#define TARNWICK_TEST_UTIL_POLICY_POOL_H

#include <coins.h>
#include <consensus/amount.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_options.h>
#include <policy/coin_age_priority.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <sync.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/translation.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

/** Adds to `chain` a distinct confirmed coin of `value` paying to OP_1 at `height`: `counter` numbers
 *  the coins of one fixture and `tag` keeps the ids of different fixtures apart. */
inline COutPoint AddTestFundingCoin(CCoinsViewCache& chain, uint32_t& counter, unsigned char tag, CAmount value, int height)
{
    ++counter;
    uint256 id;
    id.data()[0] = static_cast<unsigned char>(counter);
    id.data()[1] = static_cast<unsigned char>(counter >> 8);
    id.data()[31] = tag;
    const COutPoint outpoint{Txid::FromUint256(id), 0};
    chain.AddCoin(outpoint, Coin{CTxOut{value, CScript() << OP_1}, height, false}, false);
    return outpoint;
}

/**
 * A pool without a chainstate for relay-policy tests: confirmed coins live in a plain view, entries
 * enter through the staged changes as acceptance puts them in, and every commit is followed by the
 * pool's consistency check.
 */
class PolicyPool
{
public:
    static constexpr uint32_t TIP_HEIGHT{200};
    static constexpr uint32_t FINAL_SEQUENCE{0xffffffff};
    static constexpr uint32_t SIGNAL_SEQUENCE{0xfffffffd};

    CCoinsView chain_base;
    CCoinsViewCache chain{&chain_base};
    std::unique_ptr<CTxMemPool> pool;

    explicit PolicyPool(kernel::MemPoolOptions opts = {})
    {
        opts.check_ratio = 1;
        bilingual_str error;
        pool = std::make_unique<CTxMemPool>(opts, error);
        Assert(error.empty());
    }

    /** A confirmed coin of the given value. */
    COutPoint Fund(CAmount value = 1'000'000)
    {
        return AddTestFundingCoin(chain, m_counter, 0xd7, value, 150);
    }

    struct Shape {
        uint32_t version{2};
        uint32_t sequence{FINAL_SEQUENCE};
        //! Value of each output.
        std::vector<CAmount> outputs{10'000};
        CScript script{CScript() << OP_2};
    };

    /** A transaction spending the outpoints as the shape says; distinct lock times keep txids apart. */
    CTransactionRef Make(const std::vector<COutPoint>& prevouts, const Shape& shape)
    {
        CMutableTransaction mtx;
        mtx.version = shape.version;
        for (const COutPoint& prevout : prevouts) mtx.vin.emplace_back(prevout, CScript{}, shape.sequence);
        for (const CAmount value : shape.outputs) mtx.vout.emplace_back(value, shape.script);
        mtx.nLockTime = ++m_counter;
        return MakeTransactionRef(mtx);
    }
    CTransactionRef Make(const std::vector<COutPoint>& prevouts) { return Make(prevouts, Shape{}); }

    /** What the inputs hold (chain or pool) less what the outputs pay; missing inputs count nothing. */
    CAmount FeeOf(const CTransaction& tx)
    {
        CCoinsViewMemPool view{&chain, *pool};
        CAmount in{0};
        for (const CTxIn& txin : tx.vin) {
            if (const auto coin = view.GetCoin(txin.prevout)) in += coin->out.nValue;
        }
        return in - tx.GetValueOut();
    }

    /** Stages the transaction with its fee (by default what its inputs leave). */
    CTxMemPool::txiter Stage(MempoolStagedChanges& stage, const CTransactionRef& tx,
                             std::optional<CAmount> fee = std::nullopt)
    {
        const auto [in_chain, value_age] = CoinAgeOfInputs(*tx, chain, static_cast<int32_t>(TIP_HEIGHT + 1));
        return stage.StageEntry(tx, fee ? *fee : FeeOf(*tx), /*entry_time=*/1000, TIP_HEIGHT, ++m_sequence,
                                CoinAgeCache{value_age, in_chain}, false, /*extra_data_weight=*/0, /*sigop_cost=*/4, LockPoints{});
    }

    /** Stages and commits one transaction; returns its pool entry. */
    CTxMemPool::txiter Add(const CTransactionRef& tx, std::optional<CAmount> fee = std::nullopt)
    {
        const auto stage = pool->StartStagedChanges();
        Stage(*stage, tx, fee);
        stage->Commit();
        Check();
        LOCK(pool->cs_pool);
        return *Assert(pool->FindEntry(tx->GetHash()));
    }

    /** The in-pool ancestors a transaction not in the pool would have. */
    CTxMemPool::setEntries AncestorsOf(const CTransactionRef& tx)
    {
        const auto stage = pool->StartStagedChanges();
        const auto it = Stage(*stage, tx);
        return *Assert(stage->AncestorsOf(it, CTxMemPool::Limits::Unlimited));
    }

    void Check() { pool->check(chain, TIP_HEIGHT + 1); }

private:
    uint32_t m_counter{0};
    uint64_t m_sequence{0};
};

inline COutPoint PolicyPoolOut(const CTransactionRef& tx, uint32_t n = 0) { return COutPoint{tx->GetHash(), n}; }

#endif // TARNWICK_TEST_UTIL_POLICY_POOL_H
