// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <validation.h>

#include <chain.h>
#include <consensus/validation.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <scheduler.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/logcapture.h>
#include <test/util/miner.h>
#include <uint256.h>
#include <util/time.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

/** Records the events in the order the listener sees them. */
class ActivationTestListener final : public CValidationInterface
{
public:
    // The queued callbacks run on the scheduler's thread while the test thread reads, so the list
    // is copied out under the mutex. The caller can iterate its copy without a lock, and events
    // that arrive later do not show in it.
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_events;
    }

protected:
    void BlockChecked(const CBlock& block, const BlockValidationState& state) override
    {
        // The height comes from the block's own header field, since this callback gets no index
        // entry. A refused block at height 2 reads "checked 2 invalid " followed by the state's
        // text, which keeps it apart from a plain "checked 2".
        Add("checked " + std::to_string(block.nHeight) + (state.IsValid() ? "" : " invalid " + state.ToString()));
    }
    void BlockConnected(kernel::ChainstateRole, const std::shared_ptr<const CBlock>&, const CBlockIndex* pindex) override
    {
        Add("connected " + std::to_string(pindex->nHeight));
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>&, const CBlockIndex* pindex) override
    {
        Add("disconnected " + std::to_string(pindex->nHeight));
    }
    void UpdatedBlockTip(const CBlockIndex* pindexNew, const CBlockIndex* pindexFork, bool) override
    {
        // A null fork means there was no earlier tip, as when genesis connects: "tip 0 fork none".
        // After a reorganisation the fork is the last common block, so leaving a 40-block chain
        // for a longer rival built on genesis gives "tip 41 fork 0".
        Add("tip " + std::to_string(pindexNew->nHeight) + " fork " + (pindexFork ? std::to_string(pindexFork->nHeight) : "none"));
    }

private:
    // Takes the mutex itself, so a caller must not hold it already. The text is built before the
    // call, which keeps the locked part down to the push.
    void Add(std::string event)
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_events.push_back(std::move(event));
    }
    StdMutex m_mutex;
    std::vector<std::string> m_events;
};

/** A regtest chainstate with block files, a coins database, the validation events and a listener. */
struct ActivationTestChain {
    // Declaration order matters here. Members are destroyed in reverse, so the chain manager goes
    // before the signals it holds a pointer to, the signals before the scheduler their task runner
    // refers to, and the environment last.
    TestChainmanEnv env;
    CScheduler scheduler;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    std::shared_ptr<ActivationTestListener> listener{std::make_shared<ActivationTestListener>()};
    std::unique_ptr<TestChainstateManager> chainman;
    Chainstate* chainstate{nullptr};
    const CScript script{CScript() << OP_0 << std::vector<unsigned char>(20, 0x11)};

    ActivationTestChain()
    {
        // The service thread has to run before anything waits on the signals: queued callbacks are
        // executed there, and SyncWithValidationInterfaceQueue blocks until those already queued
        // are done.
        scheduler.m_service_thread = std::thread{[this] { scheduler.RunServiceLoop(); }};
        signals.RegisterSharedValidationInterface(listener);
        ChainstateManager::Options options = env.Options();
        options.signals = &signals;
        options.check_block_index = 1;
        chainman = env.Make(std::move(options));
        LOCK(cs_main);
        chainstate = &chainman->AddChainstate();
        TestChainstateOpenCoins(*chainstate, /*in_memory=*/false, /*cache_bytes=*/1 << 20);
    }
    ~ActivationTestChain()
    {
        // Drain first, while the service thread still runs. Once the scheduler has stopped,
        // nothing would execute the remaining callbacks and this wait would not end. Unregistering
        // comes last, when no callback is in flight.
        signals.SyncWithValidationInterfaceQueue();
        scheduler.stop();
        signals.UnregisterAll();
    }

    /** Stores the block and makes it a candidate, as block acceptance does once its transactions arrive. */
    CBlockIndex* Receive(const CBlock& block)
    {
        LOCK(cs_main);
        // No rule is checked on the way in: a block with an invalid transaction is indexed and
        // stored like a good one, which is how a test puts it in front of the activation code.
        CBlockIndex* entry{chainman->m_blockman.AddToBlockIndex(block, chainman->m_best_header)};
        const FlatFilePos pos{chainman->m_blockman.WriteBlock(block, entry->nHeight)};
        EXPECT_FALSE(pos.IsNull());
        entry->nTx = static_cast<uint32_t>(block.vtx.size());
        entry->nFile = pos.nFile;
        entry->nDataOffset = pos.nPos;
        entry->nStatus |= BLOCK_HAVE_DATA;
        entry->RaiseValidity(BLOCK_VALID_TRANSACTIONS);
        // A non-zero chain count on the parent means the branch below has its transactions.
        // Genesis counts from 0, so its one transaction gives 1, and a block of one transaction on
        // it gives 2. A child received before its parent gets no count and is not made a
        // candidate, and nothing here returns to it, so parents must be received first.
        if (!entry->pprev || entry->pprev->m_chain_tx_count != 0) {
            entry->m_chain_tx_count = (entry->pprev ? entry->pprev->m_chain_tx_count : 0) + entry->nTx;
            // Between tips of equal work the lower number wins, so it is handed out in order of
            // arrival. It must be set before the entry joins the candidate set, whose ordering
            // reads it.
            entry->nSequenceId = chainman->m_sequence_counter++;
            chainstate->TryAddBlockIndexCandidate(entry);
        }
        chainman->m_blockman.m_dirty_index_entries.insert(entry);
        return entry;
    }

    /** Mines and receives n blocks on from; returns the entries. */
    std::vector<CBlockIndex*> Grow(const CBlockIndex* from, int n, int64_t salt = 0, uint8_t kind = 0)
    {
        std::vector<CBlockIndex*> added;
        for (int i = 0; i < n; ++i) {
            // Each block is mined on the entry of the one before, so the result is a single branch
            // in height order. The salt keeps two branches from the same parent apart. Nothing is
            // activated here: the tip stays put until Activate is called.
            added.push_back(Receive(TestMineBlock(*from, env.params.GetConsensus(), script, {}, {.work_kind = kind, .salt = salt})));
            from = added.back();
        }
        return added;
    }

    // Must be called without cs_main, because it waits for callbacks on another thread. A refused
    // block does not make the state invalid: that verdict goes to the block's index entry, and the
    // state here reports on the activation itself.
    bool Activate()
    {
        BlockValidationState state;
        const bool ok{chainstate->ActivateBestChain(state)};
        EXPECT_TRUE(state.IsValid()) << state.ToString();
        // Waits for the queued callbacks, so that a following call to Events() sees the
        // connections and tip changes of this activation.
        signals.SyncWithValidationInterfaceQueue();
        return ok;
    }
    CBlockIndex* Tip() { return WITH_LOCK(cs_main, return chainstate->m_chain.Tip()); }
};

} // namespace

TEST(Activation, GenesisThenBlocksOfEveryKindConnectWithEventsInOrder)
{
    SetMockTime(1'800'000'000);
    ActivationTestChain chain;
    LogCapture log;
    CBlockIndex* genesis{chain.Receive(chain.env.params.GenesisBlock())};
    ASSERT_TRUE(chain.Activate());
    EXPECT_EQ(chain.Tip(), genesis);
    EXPECT_EQ(chain.listener->Events(), (std::vector<std::string>{"checked 0", "connected 0", "tip 0 fork none"}));
    EXPECT_TRUE(log.Contains("UpdateTip: new best=" + genesis->GetBlockHash().ToString() + " height=0 "));

    std::vector<CBlockIndex*> blocks;
    const CBlockIndex* from{genesis};
    for (uint8_t kind = 0; kind < 4; ++kind) {
        blocks.push_back(chain.Grow(from, 1, 0, kind)[0]);
        from = blocks.back();
    }
    // The four blocks, one of each work kind, were stored without activation in between, so this
    // single call connects heights 1 to 4 in several passes and reports a new tip after each.
    ASSERT_TRUE(chain.Activate());
    EXPECT_EQ(chain.Tip(), blocks.back());
    // Each pass ends once the tip has more work than before: one block per pass here. The queued
    // events arrive in chain order; each block's synchronous check comes before its connection.
    const std::vector<std::string> events{chain.listener->Events()};
    std::vector<std::string> queued;
    // The checks are recorded on the activating thread and the other events on the scheduler's, so
    // how the two interleave is not fixed. Dropping the checks leaves a sequence that can be
    // compared exactly.
    for (const std::string& event : events) {
        if (!event.starts_with("checked ")) queued.push_back(event);
    }
    EXPECT_EQ(queued, (std::vector<std::string>{"connected 0", "tip 0 fork none", "connected 1", "tip 1 fork 0", "connected 2",
                                                "tip 2 fork 1", "connected 3", "tip 3 fork 2", "connected 4", "tip 4 fork 3"}));
    for (int height = 0; height <= 4; ++height) {
        // A check that was not recorded gives events.end(), which is not less than another
        // position, so the comparison fails for a missing check as well as for a late one.
        const auto checked = std::find(events.begin(), events.end(), "checked " + std::to_string(height));
        const auto connected = std::find(events.begin(), events.end(), "connected " + std::to_string(height));
        EXPECT_LT(checked, connected) << height;
    }
    {
        // The lock is confined to this block because the Activate call below must run without it.
        LOCK(cs_main);
        for (CBlockIndex* entry : blocks) EXPECT_TRUE(entry->IsValid(BLOCK_VALID_SCRIPTS));
        EXPECT_EQ(chain.chainstate->CoinsTip().GetBestBlock(), blocks.back()->GetBlockHash());
    }
    // Nothing left to do: true, no new events.
    ASSERT_TRUE(chain.Activate());
    EXPECT_EQ(chain.listener->Events().size(), events.size());
    SetMockTime(0);
}

TEST(Activation, EqualWorkKeepsTheFirstSeenAndMoreWorkReorganises)
{
    SetMockTime(1'800'000'000);
    ActivationTestChain chain;
    CBlockIndex* genesis{chain.Receive(chain.env.params.GenesisBlock())};
    const std::vector<CBlockIndex*> first = chain.Grow(genesis, 40, /*salt=*/1);
    ASSERT_TRUE(chain.Activate());
    ASSERT_EQ(chain.Tip(), first.back());

    // A rival of equal work received later does not move the tip.
    const std::vector<CBlockIndex*> rival = chain.Grow(genesis, 40, /*salt=*/2);
    // Both branches have 40 blocks of the same work, but the first was given the lower sequence
    // numbers when received, so it stays ahead in the candidate order.
    ASSERT_TRUE(chain.Activate());
    EXPECT_EQ(chain.Tip(), first.back());

    // One more block makes the rival better: a 40-block reorganisation.
    const std::vector<CBlockIndex*> more = chain.Grow(rival.back(), 1, /*salt=*/2);
    ASSERT_TRUE(chain.Activate());
    EXPECT_EQ(chain.Tip(), more.back());
    const std::vector<std::string> events = chain.listener->Events();
    int disconnected{0};
    // starts_with gives a bool that adds 1 for each match. The whole first branch has to come off,
    // since the two share nothing above genesis: heights 40 down to 1 make 40 events.
    for (const std::string& event : events) disconnected += event.starts_with("disconnected ");
    EXPECT_EQ(disconnected, 40);
    EXPECT_EQ(events.back(), "tip 41 fork 0");
    LOCK(cs_main);
    EXPECT_EQ(chain.chainstate->CoinsTip().GetBestBlock(), more.back()->GetBlockHash());
    // Candidates with less work than the new tip are dropped, the old 40-block tip among them, and
    // the tip itself stays in the set.
    EXPECT_EQ(chain.chainstate->setBlockIndexCandidates.size(), 1U);
    SetMockTime(0);
}

TEST(Activation, BlockFailingConnectionIsMarkedAndActivationGoesOn)
{
    SetMockTime(1'800'000'000);
    ActivationTestChain chain;
    LogCapture log;
    CBlockIndex* genesis{chain.Receive(chain.env.params.GenesisBlock())};
    const std::vector<CBlockIndex*> good = chain.Grow(genesis, 2, /*salt=*/1);
    ASSERT_TRUE(chain.Activate());

    // A longer branch whose second block spends a coin that does not exist.
    const std::vector<CBlockIndex*> branch = chain.Grow(genesis, 1, /*salt=*/3);
    CMutableTransaction spend;
    // No transaction with this id exists, so the input cannot be found. Receive checks nothing,
    // and the fault comes to light when the block is connected.
    spend.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    spend.vout.emplace_back(1, chain.script);
    const CBlock bad_block{TestMineBlock(*branch[0], chain.env.params.GetConsensus(), chain.script, {MakeTransactionRef(spend)}, {.salt = 3})};
    CBlockIndex* bad{chain.Receive(bad_block)};
    const std::vector<CBlockIndex*> above = chain.Grow(bad, 2, /*salt=*/3);
    // The branch of four blocks has more work than the good chain of two, so activation leaves the
    // good chain, connects the branch's first block and fails on its second. With that block and
    // its descendants out of the running, two good blocks outweigh the one that is left.
    ASSERT_TRUE(chain.Activate());

    EXPECT_EQ(chain.Tip(), good.back()) << "back on the valid chain";
    LOCK(cs_main);
    // The block that broke the rule and the blocks built on it carry different marks, while its
    // valid parent below carries neither.
    EXPECT_EQ(bad->nStatus & BLOCK_FAILED_MASK, static_cast<uint32_t>(BLOCK_FAILED_VALID));
    for (CBlockIndex* entry : above) EXPECT_EQ(entry->nStatus & BLOCK_FAILED_MASK, static_cast<uint32_t>(BLOCK_FAILED_CHILD));
    EXPECT_EQ(branch[0]->nStatus & BLOCK_FAILED_MASK, 0U);
    EXPECT_TRUE(chain.chainman->m_failed_block_set.contains(bad));
    EXPECT_EQ(chain.chainman->m_best_invalid_block, above.back());
    EXPECT_TRUE(log.Contains("InvalidChainFound: invalid block=" + bad->GetBlockHash().ToString() + "  height=2  log2_work="));
    EXPECT_TRUE(log.Contains("ConnectTip: ConnectBlock " + bad->GetBlockHash().ToString() + " failed, bad-txns-inputs-missingorspent"));
    EXPECT_TRUE(log.Contains("InvalidChainFound:  current best="));
    SetMockTime(0);
}

TEST(Acceptance, ProcessNewBlockStoresConnectsAndRefusesMutatedHeaders)
{
    SetMockTime(1'800'000'000);
    ActivationTestChain chain;
    const Consensus::Params& params{chain.env.params.GetConsensus()};
    LogCapture log;
    const auto process = [&](const CBlock& block, bool* new_block = nullptr) {
        return chain.chainman->ProcessNewBlock(std::make_shared<const CBlock>(block), /*force_processing=*/true,
                                               /*min_pow_checked=*/true, new_block);
    };
    ASSERT_TRUE(process(chain.env.params.GenesisBlock()));
    CBlockIndex* genesis{chain.Tip()};
    ASSERT_NE(genesis, nullptr);

    const CBlock b1{TestMineBlock(*genesis, params, chain.script, {}, {.work_kind = 1})};
    bool new_block{false};
    ASSERT_TRUE(process(b1, &new_block));
    EXPECT_TRUE(new_block);
    CBlockIndex* e1{chain.Tip()};
    EXPECT_EQ(e1->GetBlockHash(), GetBlockIdentity(b1));
    // Stored already: accepted, not written again.
    ASSERT_TRUE(process(b1, &new_block));
    EXPECT_FALSE(new_block);

    // A copy with a wrong height shares the sha256d identity of the honest block.
    CBlock wrong_height{b1};
    // The height is not covered by the identity hash, so this copy would find the honest block's
    // index entry. It has to be refused without marking that entry, or a damaged copy could shut
    // out the real block.
    wrong_height.nHeight += 5;
    ASSERT_EQ(GetBlockIdentity(wrong_height), GetBlockIdentity(b1));
    EXPECT_FALSE(process(wrong_height));
    EXPECT_TRUE(log.Contains("AcceptBlock FAILED (bad-header-mutated, header differs from the known header with the same identity)"));
    EXPECT_EQ(WITH_LOCK(cs_main, return e1->nStatus & BLOCK_FAILED_MASK), 0U);
    EXPECT_EQ(chain.Tip(), e1);

    // Header known first, then the mutated copy, then the honest block.
    const CBlock b2{TestMineBlock(*e1, params, chain.script, {}, {.work_kind = 1})};
    // Receive makes b2 a candidate without activating it, so the tip is still at height 1.
    // Processing b3 later connects both and takes the tip to 3.
    const CBlock b3{TestMineBlock(*chain.Receive(b2), params, chain.script, {}, {.work_kind = 1})};
    // (Receive stored b2 directly; b3 arrives child first through the headers.)
    BlockValidationState state;
    const CBlockIndex* last{nullptr};
    ASSERT_TRUE(chain.chainman->ProcessNewBlockHeaders(std::vector<CBlockHeader>{b3}, true, state, &last));
    CBlock b3_copy{b3};
    b3_copy.nHeight = 1;
    EXPECT_FALSE(process(b3_copy));
    ASSERT_TRUE(process(b3));
    EXPECT_EQ(chain.Tip()->GetBlockHash(), GetBlockIdentity(b3));
    EXPECT_EQ(chain.Tip()->nHeight, 3);

    // Transactions that do not match the merkle root: refused, nothing marked.
    CBlock b4{TestMineBlock(*chain.Tip(), params, chain.script, {}, {.work_kind = 1})};
    CBlock bad_merkle{b4};
    // Swapping in another block's coinbase leaves the header and its identity as they were. That
    // b4 is accepted right afterwards shows that the refusal left no mark on the shared identity.
    bad_merkle.vtx[0] = TestMineBlock(*chain.Tip(), params, chain.script, {}, {.work_kind = 1, .salt = 9}).vtx[0];
    EXPECT_FALSE(process(bad_merkle));
    EXPECT_TRUE(process(b4));
    EXPECT_EQ(chain.Tip()->nHeight, 4);
    SetMockTime(0);
}

TEST(Acceptance, HeaderBatchStopsAtTheFirstFailure)
{
    SetMockTime(1'800'000'000);
    ActivationTestChain chain;
    const Consensus::Params& params{chain.env.params.GetConsensus()};
    ASSERT_TRUE(chain.chainman->ProcessNewBlock(std::make_shared<const CBlock>(chain.env.params.GenesisBlock()), true, true, nullptr));
    std::vector<CBlockHeader> headers;
    const CBlockIndex* prev{chain.Tip()};
    // Mined headers chained through throw-away entries.
    std::vector<std::unique_ptr<CBlockIndex>> scratch;
    std::vector<uint256> hashes;
    // The scratch entries keep pointers to elements of this vector. Reserving room for the 20
    // hashes prevents a reallocation that would leave those pointers dangling.
    hashes.reserve(20);
    for (int i = 0; i < 20; ++i) {
        const CBlock block{TestMineBlock(*prev, params, chain.script)};
        headers.push_back(block);
        hashes.push_back(GetBlockIdentity(block));
        auto entry = std::make_unique<CBlockIndex>(block);
        entry->phashBlock = &hashes.back();
        // The entry gives the next round what mining needs from a parent: hash, height and
        // ancestors. The chain manager does not know these entries, so its index stays at genesis
        // until the headers are submitted.
        entry->pprev = const_cast<CBlockIndex*>(prev);
        entry->nHeight = prev->nHeight + 1;
        prev = entry.get();
        scratch.push_back(std::move(entry));
    }
    headers[15].hashPrevBlock = uint256::ONE; // the 16th fails
    // The previous hash is part of the hashed header, so the old nonce no longer holds. Without
    // new work the header would fail for that reason and not for its unknown parent.
    ASSERT_TRUE(GrindHeaderNonce(headers[15], params));
    BlockValidationState state;
    const CBlockIndex* last{nullptr};
    EXPECT_FALSE(chain.chainman->ProcessNewBlockHeaders(headers, true, state, &last));
    EXPECT_EQ(state.GetRejectReason(), "prev-blk-not-found");
    ASSERT_NE(last, nullptr);
    // The element at index 15 fails, so the last one taken is at index 14, which has height 15.
    // With genesis the index then holds 16 entries, and the four headers after the failure are not
    // in it.
    EXPECT_EQ(last->nHeight, 15);
    EXPECT_EQ(WITH_LOCK(cs_main, return chain.chainman->m_blockman.m_block_index.size()), 16U);
    // A new header without the minimum-work flag changes nothing.
    BlockValidationState low;
    EXPECT_FALSE(chain.chainman->ProcessNewBlockHeaders(std::vector<CBlockHeader>{headers[15]}, false, low));
    SetMockTime(0);
}
