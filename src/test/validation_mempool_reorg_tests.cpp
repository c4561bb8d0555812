// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <validation.h>

#include <test/util/keyhash_spend.h>
#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <key.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_removal_reason.h>
#include <node/mempool_stats.h>
#include <policy/coin_age_priority.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/activation_chain.h>
#include <test/util/miner.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/time.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

/** Records the pool's removal events. */
class MempoolReorgListener final : public CValidationInterface
{
public:
    std::vector<std::pair<Txid, MemPoolRemovalReason>> Removed()
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_removed;
    }
    //! (transactions, height) of each removal for a block.
    std::vector<std::pair<size_t, unsigned int>> ForBlock()
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_for_block;
    }

protected:
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t) override
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_removed.emplace_back(tx->GetHash(), reason);
    }
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs, unsigned int height) override
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_for_block.emplace_back(txs.size(), height);
    }

private:
    StdMutex m_mutex;
    std::vector<std::pair<Txid, MemPoolRemovalReason>> m_removed;
    std::vector<std::pair<size_t, unsigned int>> m_for_block;
};

/** Key-hash witness coins put straight into the chainstate's cache, and signed spends of them. */
struct MempoolReorgWallet {
    SigningContextGuard signing;
    CKey key;
    CScript spk;
    uint32_t counter{0};

    MempoolReorgWallet()
    {
        key.SetSecret(std::vector<unsigned char>(32, 0x5c), true);
        const CKeyID id{key.GetPubKey().GetID()};
        spk = CScript() << OP_0 << std::vector<unsigned char>(id.begin(), id.end());
    }

    CTxOut Fund(Chainstate& chainstate, COutPoint& outpoint, bool coinbase = false) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        uint256 id;
        id.data()[0] = static_cast<unsigned char>(++counter);
        id.data()[31] = 0x53;
        outpoint = COutPoint{Txid::FromUint256(id), 0};
        const CTxOut out{100'000, spk};
        chainstate.CoinsTip().AddCoin(outpoint, Coin{out, 1, coinbase}, false);
        return out;
    }

    CTransactionRef Spend(const COutPoint& prevout, const CTxOut& spent, CAmount fee = 1'000, uint32_t lock_time = 0)
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(prevout, CScript{}, lock_time ? 0xfffffffe : 0xffffffff);
        mtx.vout.emplace_back(spent.nValue - fee, spk);
        mtx.nLockTime = lock_time;
        SignKeyHashWitnessInputs(mtx, {spent}, key);
        return MakeTransactionRef(std::move(mtx));
    }
};

/** Puts the transaction into the pool as acceptance would, without its checks. */
void MempoolReorgAdd(TestActivationChain& chain, const CTransactionRef& tx, CAmount fee, bool spends_coinbase = false,
                     LockPoints lock_points = {}) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    CTxMemPool& pool{*chain.mempool};
    const int32_t height{chain.chainstate->m_chain.Height() + 1};
    const auto [in_chain, value_age] = CoinAgeOfInputs(*tx, chain.chainstate->CoinsTip(), height);
    const auto stage = pool.StartStagedChanges();
    static uint64_t sequence{0};
    stage->StageEntry(tx, fee, GetTime(), static_cast<uint32_t>(height - 1), ++sequence, CoinAgeCache{value_age, in_chain},
                      spends_coinbase, /*extra_data_weight=*/0, /*sigop_cost=*/4, lock_points);
    LOCK(pool.cs_pool);
    stage->Commit();
}

bool MempoolReorgHas(TestActivationChain& chain, const CTransactionRef& tx) { return chain.mempool->exists(GenTxid::Txid(tx->GetHash())); }

} // namespace

TEST(MempoolReorg, BlocksTakeTheirTransactionsAndReorganisationsGiveBackWhatTheyReturn)
{
    int64_t now{1'800'000'000};
    SetMockTime(now);
    MempoolStats::Instance().Configure(1 << 20);
    TestActivationChain chain{{.with_mempool = true}};
    auto listener = std::make_shared<MempoolReorgListener>();
    chain.signals.RegisterSharedValidationInterface(listener);
    MempoolReorgWallet wallet;
    const Consensus::Params& params{chain.env.params.GetConsensus()};
    CBlockIndex* genesis{chain.Start()};
    CBlockIndex* h1{chain.Grow(genesis, 1, /*salt=*/1)[0]};

    // A with its child C, B alone, D, and E (below) in the pool; the block holds A and D2, which
    // spends D's coin.
    CTransactionRef a, b, c, d, d2, e;
    COutPoint coin_e;
    CTxOut out_e;
    {
        LOCK(cs_main);
        COutPoint coin_a, coin_b, coin_d;
        const CTxOut out_a{wallet.Fund(*chain.chainstate, coin_a)};
        const CTxOut out_b{wallet.Fund(*chain.chainstate, coin_b)};
        const CTxOut out_d{wallet.Fund(*chain.chainstate, coin_d)};
        out_e = wallet.Fund(*chain.chainstate, coin_e);
        a = wallet.Spend(coin_a, out_a);
        c = wallet.Spend(COutPoint{a->GetHash(), 0}, a->vout[0]);
        b = wallet.Spend(coin_b, out_b);
        d = wallet.Spend(coin_d, out_d);
        d2 = wallet.Spend(coin_d, out_d, /*fee=*/2'000);
        for (const CTransactionRef& tx : {a, c, b, d}) MempoolReorgAdd(chain, tx, 1'000);
        chain.mempool->check(chain.chainstate->CoinsTip(), 2);
    }
    now += 10;
    SetMockTime(now);
    const CBlock block2{TestMineBlock(*h1, params, chain.script, {a, d2}, {.salt = 1})};
    ASSERT_TRUE(chain.Process(block2));
    ASSERT_EQ(chain.Tip()->nHeight, 2);
    EXPECT_FALSE(MempoolReorgHas(chain, a));
    EXPECT_FALSE(MempoolReorgHas(chain, d));
    EXPECT_TRUE(MempoolReorgHas(chain, c));
    EXPECT_TRUE(MempoolReorgHas(chain, b));
    // One event for the block's transactions, none per transaction; the conflict is reported alone.
    using ForBlock = std::vector<std::pair<size_t, unsigned int>>;
    using Removed = std::vector<std::pair<Txid, MemPoolRemovalReason>>;
    EXPECT_EQ(listener->ForBlock(), (ForBlock{{0, 0}, {0, 1}, {1, 2}})) << "also for blocks that took nothing";
    EXPECT_EQ(listener->Removed(), (Removed{{d->GetHash(), MemPoolRemovalReason::Conflict}}));
    uint64_t from{0}, to{0};
    std::vector<MempoolSample> samples{MempoolStats::Instance().SamplesInRange(from, to)};
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples.back().m_tx_count, 2U) << "sampled after the block";

    // A longer rival branch without A: the reorganisation takes block 2 off; what it returns goes
    // back into the pool, linked again to C that stayed behind, and the pool stays consistent
    // (checked on every change here).
    now += 10;
    SetMockTime(now);
    const std::vector<CBlockIndex*> rival = chain.Grow(h1, 2, /*salt=*/2);
    ASSERT_EQ(chain.Tip(), rival.back());
    EXPECT_TRUE(MempoolReorgHas(chain, a));
    EXPECT_TRUE(MempoolReorgHas(chain, c));
    EXPECT_TRUE(MempoolReorgHas(chain, d2));
    EXPECT_TRUE(MempoolReorgHas(chain, b));
    EXPECT_EQ(listener->Removed(), (Removed{{d->GetHash(), MemPoolRemovalReason::Conflict}}));
    {
        LOCK(cs_main);
        LOCK(chain.mempool->cs_pool);
        const auto entry_a{*chain.mempool->FindEntry(a->GetHash())};
        EXPECT_EQ(entry_a->GetSequence(), 0U) << "re-admitted as older than anything in the pool";
        EXPECT_EQ(entry_a->GetCountWithDescendants(), 2U) << "C is A's child again";
    }
    // One more sample, taken at the disconnection (the connections follow within the spacing).
    const size_t samples_before{samples.size()};
    samples = MempoolStats::Instance().SamplesInRange(from = 0, to = 0);
    ASSERT_EQ(samples.size(), samples_before + 1);
    EXPECT_EQ(samples.back().m_tx_count, 2U);
    {
        LOCK(cs_main);
        EXPECT_EQ(chain.chainstate->CoinsTip().GetBestBlock(), rival.back()->GetBlockHash());
        chain.mempool->check(chain.chainstate->CoinsTip(), chain.chainstate->m_chain.Height() + 1);
    }

    // E's lock time lets it into the block after the tip at 3, not into the one after 2: rewinding
    // one block removes it as no longer final. F spends a young coinbase output: immature. G's lock
    // points name the block that leaves: recomputed, and G stays.
    CTransactionRef f, g;
    {
        LOCK(cs_main);
        e = wallet.Spend(coin_e, out_e, 1'000, /*lock_time=*/3);
        MempoolReorgAdd(chain, e, 1'000);
        COutPoint coin_f, coin_g;
        const CTxOut out_f{wallet.Fund(*chain.chainstate, coin_f, /*coinbase=*/true)};
        const CTxOut out_g{wallet.Fund(*chain.chainstate, coin_g)};
        f = wallet.Spend(coin_f, out_f);
        g = wallet.Spend(coin_g, out_g);
        MempoolReorgAdd(chain, f, 1'000, /*spends_coinbase=*/true);
        MempoolReorgAdd(chain, g, 1'000, false, LockPoints{.height = 0, .time = 0, .maxInputBlock = rival.back()});
    }
    BlockValidationState state;
    ASSERT_TRUE(chain.chainstate->InvalidateBlock(state, rival.back()));
    chain.signals.SyncWithValidationInterfaceQueue();
    EXPECT_EQ(chain.Tip(), rival.front());
    EXPECT_FALSE(MempoolReorgHas(chain, e));
    EXPECT_FALSE(MempoolReorgHas(chain, f));
    EXPECT_TRUE(MempoolReorgHas(chain, g));
    EXPECT_TRUE(MempoolReorgHas(chain, b));
    const Removed removed{listener->Removed()};
    ASSERT_EQ(removed.size(), 3U);
    EXPECT_EQ(std::set(removed.begin() + 1, removed.end()),
              (std::set<std::pair<Txid, MemPoolRemovalReason>>{{e->GetHash(), MemPoolRemovalReason::Reorg},
                                                               {f->GetHash(), MemPoolRemovalReason::Reorg}}));
    {
        LOCK(cs_main);
        {
            LOCK(chain.mempool->cs_pool);
            EXPECT_EQ((*chain.mempool->FindEntry(g->GetHash()))->GetLockPoints().maxInputBlock, genesis)
                << "recomputed: an input without a relative lock counts at height 0";
        }
        chain.mempool->check(chain.chainstate->CoinsTip(), chain.chainstate->m_chain.Height() + 1);
    }
    chain.signals.UnregisterSharedValidationInterface(listener);
    MempoolStats::Instance().Configure(0);
    SetMockTime(0);
}

TEST(MempoolReorg, OnlyTheFirstTenBlocksAnInvalidationTakesOffGiveTheirTransactionsBack)
{
    SetMockTime(1'800'000'000);
    TestActivationChain chain{{.with_mempool = true}};
    MempoolReorgWallet wallet;
    const Consensus::Params& params{chain.env.params.GetConsensus()};
    CBlockIndex* base{chain.Grow(chain.Start(), 1, /*salt=*/1)[0]};

    // Twelve blocks with one independent spend each.
    std::vector<CTransactionRef> spends;
    const CBlockIndex* tip{base};
    for (int i = 0; i < 12; ++i) {
        COutPoint coin;
        CTxOut out;
        {
            LOCK(cs_main);
            out = wallet.Fund(*chain.chainstate, coin);
        }
        spends.push_back(wallet.Spend(coin, out));
        ASSERT_TRUE(chain.Process(TestMineBlock(*tip, params, chain.script, {spends.back()}, {.salt = 3})));
        tip = chain.Tip();
    }
    ASSERT_EQ(chain.Tip()->nHeight, base->nHeight + 12);
    for (const CTransactionRef& tx : spends) ASSERT_FALSE(MempoolReorgHas(chain, tx));

    // Invalidating the first of them disconnects all twelve from the top down.
    BlockValidationState state;
    ASSERT_TRUE(chain.chainstate->InvalidateBlock(state, chain.Tip()->GetAncestor(base->nHeight + 1)));
    chain.signals.SyncWithValidationInterfaceQueue();
    ASSERT_EQ(chain.Tip(), base);
    for (size_t i = 0; i < spends.size(); ++i) {
        // The ten highest blocks went first.
        EXPECT_EQ(MempoolReorgHas(chain, spends[i]), i >= 2) << i;
    }
    {
        LOCK(cs_main);
        chain.mempool->check(chain.chainstate->CoinsTip(), chain.chainstate->m_chain.Height() + 1);
    }
    SetMockTime(0);
}
