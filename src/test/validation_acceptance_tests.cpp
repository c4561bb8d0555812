// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <validation.h>

#include <arith_uint256.h>
#include <chain.h>
#include <consensus/params.h>
#include <consensus/validation.h>
#include <crypto/hex_base.h>
#include <kernel/warning.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/activation_chain.h>
#include <test/util/chainman.h>
#include <test/util/logcapture.h>
#include <test/util/miner.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/time.h>
#include <versionbits.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The usual mock time, about 120 days after the genesis block, which makes a tip at genesis look
// old.
constexpr int64_t ACCEPTANCE_TEST_TIME{1'800'000'000};
//! The regtest genesis block's time and the network's block spacing.
constexpr int64_t ACCEPTANCE_GENESIS_TIME{1'789'600'819};
// In seconds; the expected progress of the header reports is worked out from it.
constexpr int64_t ACCEPTANCE_SPACING{720};

/** Mines n headers on prev without storing anything; each is chained through a scratch entry. */
class AcceptanceHeaderChain
{
public:
    AcceptanceHeaderChain(const CBlockIndex& prev, const Consensus::Params& params, const CScript& script, int n)
    {
        // The scratch entries keep pointers to elements of this vector. Without the reservation a
        // push_back could move the elements and leave those pointers dangling.
        m_hashes.reserve(static_cast<size_t>(n));
        const CBlockIndex* from{&prev};
        for (int i = 0; i < n; ++i) {
            blocks.push_back(TestMineBlock(*from, params, script));
            m_hashes.push_back(GetBlockIdentity(blocks.back()));
            // A scratch entry exists only here and is in no chain manager's index. It gives
            // TestMineBlock a parent to build on, and the tests still have to submit the headers
            // or blocks themselves.
            auto entry = std::make_unique<CBlockIndex>(blocks.back());
            entry->phashBlock = &m_hashes.back();
            // The cast is needed because pprev is a pointer to non-const; nothing in this class
            // writes through it.
            entry->pprev = const_cast<CBlockIndex*>(from);
            entry->nHeight = from->nHeight + 1;
            // Taken before the move below, which empties the unique_ptr; the entry itself stays at
            // the same address.
            from = entry.get();
            m_scratch.push_back(std::move(entry));
        }
    }
    // In order of height: blocks[i] is at the height of prev plus i + 1, so on genesis blocks[0]
    // has height 1.
    std::vector<CBlock> blocks;

    // Copies only the header part of each block.
    std::vector<CBlockHeader> Headers() const { return {blocks.begin(), blocks.end()}; }

private:
    std::vector<uint256> m_hashes;
    // The unique_ptrs make the class non-copyable, so no copy can end up with entries pointing
    // into another object's hashes.
    std::vector<std::unique_ptr<CBlockIndex>> m_scratch;
};

} // namespace

TEST(Acceptance, UnrequestedBlocksAreStoredOnlyWithinReachAndWithEnoughWork)
{
    SetMockTime(ACCEPTANCE_TEST_TIME);
    TestActivationChain chain;
    const Consensus::Params& params{chain.env.params.GetConsensus()};
    CBlockIndex* genesis{chain.Start()};
    const AcceptanceHeaderChain ahead{*genesis, params, chain.script, 289};
    BlockValidationState state;
    // With the headers accepted first, each block already has an index entry, so Lookup finds one
    // even for a block whose data is refused.
    ASSERT_TRUE(chain.chainman->ProcessNewBlockHeaders(ahead.Headers(), /*min_pow_checked=*/true, state)) << state.ToString();

    // The active height is 0: a block at 288 is stored, one at 289 is not, neither forced.
    bool new_block{false};
    // Index 287 is height 288, the last one within 288 blocks of the active height 0.
    ASSERT_TRUE(chain.Process(ahead.blocks[287], /*force=*/false, &new_block));
    EXPECT_TRUE(new_block);
    EXPECT_TRUE(WITH_LOCK(cs_main, return chain.Lookup(ahead.blocks[287])->nStatus & BLOCK_HAVE_DATA));
    // Leaving a block unstored is not an error: Process still returns true, and only new_block and
    // the missing data flag show it.
    ASSERT_TRUE(chain.Process(ahead.blocks[288], /*force=*/false, &new_block));
    EXPECT_FALSE(new_block);
    EXPECT_FALSE(WITH_LOCK(cs_main, return chain.Lookup(ahead.blocks[288])->nStatus & BLOCK_HAVE_DATA));
    // The block at 288 is stored but cannot become the tip, because the blocks between it and
    // genesis have no data.
    EXPECT_EQ(chain.Tip(), genesis);

    // With the tip at 2, a rival at height 1 has less work: stored only when forced.
    ASSERT_TRUE(chain.Process(ahead.blocks[0]));
    ASSERT_TRUE(chain.Process(ahead.blocks[1]));
    ASSERT_EQ(chain.Tip()->nHeight, 2);
    // The salt makes this a different block from blocks[0], which has the same parent and height.
    const CBlock rival{TestMineBlock(*genesis, params, chain.script, {}, {.salt = 5})};
    ASSERT_TRUE(chain.Process(rival, /*force=*/false, &new_block));
    EXPECT_FALSE(new_block);
    EXPECT_FALSE(WITH_LOCK(cs_main, return chain.Lookup(rival)->nStatus & BLOCK_HAVE_DATA));
    ASSERT_TRUE(chain.Process(rival, /*force=*/true, &new_block));
    EXPECT_TRUE(new_block);
    EXPECT_TRUE(WITH_LOCK(cs_main, return chain.Lookup(rival)->nStatus & BLOCK_HAVE_DATA));
    SetMockTime(0);
}

TEST(Acceptance, ContextualFailureIsMarkedAndCopiesAreRefusedAsDuplicateInvalid)
{
    SetMockTime(ACCEPTANCE_TEST_TIME);
    TestActivationChain chain;
    CBlockIndex* genesis{chain.Start()};
    CBlockIndex* tip{chain.Grow(genesis, 1)[0]};
    // A lock time no block at height 2 satisfies: the block fails only against its parent.
    CMutableTransaction nonfinal;
    // The sequence number 0 matters: with the final value 0xffffffff in its inputs, a transaction
    // is final whatever its lock time says. The spent output need not exist, since the block fails
    // before its inputs are looked up.
    nonfinal.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0}, CScript{}, 0);
    nonfinal.vout.emplace_back(1, chain.script);
    // Lock times below 500,000,000 are heights, so this transaction cannot be mined at height 2.
    nonfinal.nLockTime = 1000;
    const CBlock block{TestMineBlock(*tip, chain.env.params.GetConsensus(), chain.script, {MakeTransactionRef(nonfinal)})};
    LogCapture log;
    EXPECT_FALSE(chain.Process(block));
    EXPECT_TRUE(log.Contains("AcceptBlock: bad-txns-nonfinal, non-final transaction")) << log.Text();
    CBlockIndex* entry{chain.Lookup(block)};
    // The header passed on its own, so the entry exists and can carry the failure mark.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(chain.Failure(entry), static_cast<uint32_t>(BLOCK_FAILED_VALID));
    // The mark alone is not enough: the entry must also be in the dirty set.
    EXPECT_TRUE(WITH_LOCK(cs_main, return chain.chainman->m_blockman.m_dirty_index_entries.contains(entry)));

    // The second attempt is refused because of the mark on the entry, with another reason than the
    // first; the transactions are not judged again.
    EXPECT_FALSE(chain.Process(block));
    EXPECT_TRUE(log.Contains("ProcessNewBlock: AcceptBlock FAILED (duplicate-invalid)")) << log.Text();
    BlockValidationState state;
    // The header alone is refused in the same way, and here the state gives the cached result and
    // reason.
    EXPECT_FALSE(chain.chainman->ProcessNewBlockHeaders(std::vector<CBlockHeader>{block}, true, state));
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_CACHED_INVALID);
    EXPECT_EQ(state.GetRejectReason(), "duplicate-invalid");
    EXPECT_EQ(chain.Tip(), tip);
    SetMockTime(0);
}

TEST(Acceptance, ChildBeforeParentWaitsAndBothBecomeCandidatesInOrder)
{
    SetMockTime(ACCEPTANCE_TEST_TIME);
    TestActivationChain chain;
    CBlockIndex* genesis{chain.Start()};
    const AcceptanceHeaderChain pair{*genesis, chain.env.params.GetConsensus(), chain.script, 2};
    BlockValidationState state;
    ASSERT_TRUE(chain.chainman->ProcessNewBlockHeaders(pair.Headers(), true, state));
    CBlockIndex* parent{chain.Lookup(pair.blocks[0])};
    CBlockIndex* child{chain.Lookup(pair.blocks[1])};

    bool new_block{false};
    ASSERT_TRUE(chain.Process(pair.blocks[1], /*force=*/true, &new_block));
    EXPECT_TRUE(new_block);
    {
        LOCK(cs_main);
        EXPECT_TRUE(child->nStatus & BLOCK_HAVE_DATA);
        // A count of zero means that data is still missing somewhere below the block, even though
        // its own is stored.
        EXPECT_EQ(child->m_chain_tx_count, 0U) << "waits for its parent";
        // Waiting blocks are filed under the parent they wait for, so that the parent's arrival
        // can find them.
        auto [it, end] = chain.chainman->m_blockman.UnlinkedBlocksEqualRange(parent);
        ASSERT_NE(it, end);
        EXPECT_EQ(it->second, child);
    }
    EXPECT_EQ(chain.Tip(), genesis);

    // Storing the parent releases the waiting child, and this one call moves the tip from height 0
    // to height 2.
    ASSERT_TRUE(chain.Process(pair.blocks[0]));
    EXPECT_EQ(chain.Tip(), child);
    LOCK(cs_main);
    // Sequence numbers follow the order in which blocks became connectable, not the order of
    // arrival: the child came first but has the higher number.
    EXPECT_LT(parent->nSequenceId, child->nSequenceId);
    // The count is a running total, so it could not be set for the child before the parent had its
    // own.
    EXPECT_EQ(child->m_chain_tx_count, parent->m_chain_tx_count + child->nTx);
    SetMockTime(0);
}

TEST(Acceptance, TwoThousandHeadersFailingAtTheFifteenHundredthLeaveTheFirst1499)
{
    SetMockTime(ACCEPTANCE_TEST_TIME);
    // The block-index check walks every entry per header: off for a batch of this size.
    TestActivationChain chain{{.check_block_index = 0}};
    const Consensus::Params& params{chain.env.params.GetConsensus()};
    CBlockIndex* genesis{chain.Start()};
    const AcceptanceHeaderChain batch{*genesis, params, chain.script, 2000};
    std::vector<CBlockHeader> headers{batch.Headers()};
    // Index 1499 is the 1,500th header, at height 1500. Its difficulty field now differs from the
    // one required there.
    headers[1499].nBits = 0x207ffffe;
    // The changed field also changes the header's hash, so the nonce is searched again; otherwise
    // the proof of work could fail first and hide the difficulty error. The next header no longer
    // links to this one, but processing stops before reaching it.
    ASSERT_TRUE(GrindHeaderNonce(headers[1499], params));
    BlockValidationState state;
    const CBlockIndex* last{nullptr};
    EXPECT_FALSE(chain.chainman->ProcessNewBlockHeaders(headers, true, state, &last));
    EXPECT_EQ(state.GetRejectReason(), "bad-diffbits");
    // Even when the batch fails, the out-parameter names the last accepted header, which tells a
    // caller how far it got.
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->nHeight, 1499);
    LOCK(cs_main);
    EXPECT_EQ(chain.chainman->m_blockman.m_block_index.size(), 1500U) << "the genesis and 1,499 new entries";
    // The best header follows the accepted part of the batch too.
    EXPECT_EQ(chain.chainman->m_best_header->nHeight, 1499);
    SetMockTime(0);
}

TEST(Acceptance, NewHeaderLineIsInformationOnlyOutsideInitialDownload)
{
    SetMockTime(ACCEPTANCE_TEST_TIME);
    TestActivationChain chain;
    const Consensus::Params& params{chain.env.params.GetConsensus()};
    CBlockIndex* genesis{chain.Start()};
    // The only block is genesis, far behind the mock clock.
    ASSERT_TRUE(chain.chainman->IsInitialBlockDownload());
    const AcceptanceHeaderChain headers{*genesis, params, chain.script, 2};
    LogCapture log;
    BlockValidationState state;
    // Submits only the header, so the active tip does not change.
    ASSERT_TRUE(chain.chainman->ProcessNewBlockHeaders(std::vector<CBlockHeader>{headers.blocks[0]}, true, state));
    EXPECT_FALSE(log.Contains("Saw new header")) << "a debug line during initial download";

    // A recent tip ends initial download.
    SetMockTime(ACCEPTANCE_GENESIS_TIME + 2 * ACCEPTANCE_SPACING);
    // The clock now stands 2 * 720 = 1,440 seconds after genesis, which makes the tip connected
    // here recent.
    ASSERT_TRUE(chain.Process(headers.blocks[0]));
    ASSERT_FALSE(chain.chainman->IsInitialBlockDownload());
    // The second header is held back until now because only a header that is new to the index
    // produces the line.
    ASSERT_TRUE(chain.chainman->ProcessNewBlockHeaders(std::vector<CBlockHeader>{headers.blocks[1]}, true, state));
    const std::string line{strprintf("Saw new header hash=%s height=2\n", GetBlockIdentity(headers.blocks[1]).ToString())};
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back(), line);
    // A known header is handed out again without a line.
    const size_t lines{log.lines.size()};
    ASSERT_TRUE(chain.chainman->ProcessNewBlockHeaders(std::vector<CBlockHeader>{headers.blocks[1]}, true, state));
    EXPECT_EQ(log.lines.size(), lines);
    SetMockTime(0);
}

TEST(Activation, WaitsForTheListenersWhenMoreThanTenCallbacksArePending)
{
    SetMockTime(ACCEPTANCE_TEST_TIME);
    TestActivationChain chain;
    CBlockIndex* genesis{chain.Start()};
    const CBlock block{TestMineBlock(*genesis, chain.env.params.GetConsensus(), chain.script)};
    {
        // This scope releases cs_main before the activation thread starts, which needs the lock
        // itself.
        LOCK(cs_main);
        BlockValidationState state;
        // AcceptBlock stores the block without activating it, so the tip stays at genesis until
        // Activate runs.
        ASSERT_TRUE(chain.chainman->AcceptBlock(std::make_shared<const CBlock>(block), state, nullptr, true, nullptr, nullptr, true));
    }
    // One callback holds the scheduler thread; eleven more wait behind it.
    std::promise<void> gate;
    std::shared_future<void> opened{gate.get_future().share()};
    // The callback keeps its own copy of the shared future and blocks until the gate opens.
    chain.signals.QueueCallback([opened] { opened.wait(); });
    for (int i = 0; i < 11; ++i) chain.signals.QueueCallback([] {});
    // Twelve callbacks were queued, so more than ten are pending whether or not the running one is
    // counted.
    ASSERT_GT(chain.signals.PendingCallbackCount(), 10U);

    std::thread activation{[&] { EXPECT_TRUE(chain.Activate()); }};
    // Gives the activation thread time to reach its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    // Still waiting, and with no lock held while it waits.
    EXPECT_EQ(chain.Tip(), genesis);
    // Opening the gate lets the queue drain, which in turn lets the activation go on; joining
    // before this would never return.
    gate.set_value();
    activation.join();
    EXPECT_EQ(chain.Tip()->GetBlockHash(), GetBlockIdentity(block));
    SetMockTime(0);
}

TEST(Activation, TipNotificationInterruptEndsActivationAfterThePass)
{
    SetMockTime(ACCEPTANCE_TEST_TIME);
    TestActivationChain chain;
    CBlockIndex* genesis{chain.Start()};
    const AcceptanceHeaderChain stored{*genesis, chain.env.params.GetConsensus(), chain.script, 3};
    // Stored parent first and without activation, so all three blocks are ready to connect when
    // Activate is first called.
    for (const CBlock& block : stored.blocks) {
        LOCK(cs_main);
        BlockValidationState state;
        ASSERT_TRUE(chain.chainman->AcceptBlock(std::make_shared<const CBlock>(block), state, nullptr, true, nullptr, nullptr, true));
    }
    chain.notifications.interrupt_on_tip = true;
    // Start may have announced tips already, so only the difference is checked.
    const size_t tips{chain.notifications.Tips().size()};
    ASSERT_TRUE(chain.Activate()) << "an interrupt is not a failure";
    EXPECT_EQ(chain.Tip()->nHeight, 1) << "one pass: the first block already has more work than before";
    EXPECT_EQ(chain.notifications.Tips().size(), tips + 1);

    chain.notifications.interrupt_on_tip = false;
    // The stored blocks are still candidates, so a further call carries on from height 1 and
    // connects the remaining two.
    ASSERT_TRUE(chain.Activate());
    EXPECT_EQ(chain.Tip()->nHeight, 3);
    SetMockTime(0);
}

TEST(UnknownRules, ActivatedDeploymentIsWarnedAbout)
{
    // Bit 5 is signalled by a whole period long ago; the last 100 blocks do not signal it, so the
    // process-wide signalling warnings stay untouched.
    constexpr int TIP{480};
    // The clock is put 600 * 480 = 288,000 seconds later than in the other tests; the check of
    // UpdateIBDStatus below needs a tip that looks recent against it.
    SetMockTime(ACCEPTANCE_TEST_TIME + 600 * TIP);
    TestChainmanEnv env;
    TestActivationNotifications notifications;
    fs::create_directories(env.dir / "blocks");
    // Built by hand instead of through env.Make(), so that it reports to the local notifications
    // object and has a minimum chain work of zero.
    auto chainman = std::make_unique<TestChainstateManager>(
        env.interrupt,
        ChainstateManager::Options{.chainparams = env.params, .datadir = env.dir.path(), .minimum_chain_work = arith_uint256{0},
                                   .notifications = notifications, .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20},
        env.BlockmanOptions());
    LogCapture log;
    LOCK(cs_main);
    Chainstate& chainstate = chainman->AddChainstate();
    TestChainstateOpenCoins(chainstate, /*in_memory=*/true, /*cache_bytes=*/1 << 20);
    // TIP + 1 entries starting from nothing give the heights 0 to 480.
    std::vector<CBlockIndex*> entries = TestChainmanExtend(*chainman, nullptr, TIP + 1);
    const int period{static_cast<int>(env.params.GetConsensus().nMinerConfirmationWindow)};
    for (CBlockIndex* entry : entries) {
        // Only the second period signals. With a period of 144, for example, heights 144 to 287
        // signal, the rule is locked in from 288 and active from 432, which the tip at 480 has
        // passed.
        const bool signals{entry->nHeight >= period && entry->nHeight < 2 * period};
        // The top bits mark the version as a set of signal bits; without them bit 5 would not
        // count as a signal.
        entry->nVersion = VERSIONBITS_TOP_BITS | (signals ? (1 << 5) : 0);
    }
    chainstate.m_chain.RebuildToTip(entries.back());
    // Initial download has to be over before UpdateTip is called, as the test expects the warning
    // from that call.
    ASSERT_FALSE(chainman->UpdateIBDStatus());
    chainstate.UpdateTip(entries.back());

    // (Warnings about signalled bits and unrecognised versions that another test of this process
    // left behind may follow; they are never cleared.)
    const std::string warning{"WARNING: Unknown new rules activated (versionbit 5) - this software is not secure"};
    const auto warnings = notifications.Warnings();
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings[0], std::make_pair(kernel::WarningKind::UnknownRulesActivated, warning));
    // The activation warning must appear once only, whatever other kinds follow it.
    for (size_t i = 1; i < warnings.size(); ++i) EXPECT_NE(warnings[i].first, kernel::WarningKind::UnknownRulesActivated);
    ASSERT_FALSE(log.lines.empty());
    // The log line for the new tip repeats the warning text.
    EXPECT_NE(log.lines.back().find(" warning='" + warning), std::string::npos) << log.lines.back();
    SetMockTime(0);
}

TEST(HeadersPresync, ReportsAreRateLimitedAndStopOnceTheMinimumWorkIsReached)
{
    SetMockTime(ACCEPTANCE_TEST_TIME);
    // The start value must not be zero, since zero switches the mock off and the intervals below
    // would depend on real time.
    MockSteadyClock::SetMockTime(std::chrono::milliseconds{10'000'000});
    TestActivationChain chain;
    chain.Start();
    // The network's own minimum work (not the option) decides whether anyone needs the reports.
    chain.env.params.SetMinimumChainWork(arith_uint256{1000});
    LogCapture log;
    const auto reports = [&] {
        // Ordinary header tips arrive through the same notification; adding the flag as 0 or 1
        // counts just the presync ones.
        size_t n{0};
        for (const auto& tip : chain.notifications.HeaderTips()) n += tip.presync;
        return n;
    };

    // Ten spacings behind at height 990: 990 / 1000 of the way.
    const int64_t block_time{ACCEPTANCE_TEST_TIME - 10 * ACCEPTANCE_SPACING};
    // The block time is 7,200 seconds before the clock, room for 10 more blocks at 720 seconds
    // each, so the estimate is 990 / (990 + 10) = 99.0%.
    chain.chainman->ReportHeadersPresync(arith_uint256{5}, 990, block_time);
    ASSERT_EQ(reports(), 1U);
    const auto reported = chain.notifications.HeaderTips().back();
    EXPECT_EQ(reported.height, 990);
    EXPECT_EQ(reported.time, block_time);
    EXPECT_TRUE(log.Contains("Pre-synchronizing blockheaders, height: 990 (~99.0%)\n")) << log.Text();

    MockSteadyClock::SetMockTime(std::chrono::milliseconds{10'000'100});
    chain.chainman->ReportHeadersPresync(arith_uint256{5}, 991, block_time);
    EXPECT_EQ(reports(), 1U) << "100 ms later";
    MockSteadyClock::SetMockTime(std::chrono::milliseconds{10'000'250});
    // This is 250 ms after the last report but only 150 ms after the refused call, so a refused
    // call does not restart the interval.
    chain.chainman->ReportHeadersPresync(arith_uint256{5}, 992, block_time);
    EXPECT_EQ(reports(), 2U);

    chain.env.params.SetMinimumChainWork(arith_uint256{0});
    MockSteadyClock::SetMockTime(std::chrono::milliseconds{10'001'000});
    // 750 ms have passed since the last report, longer than the gap that was enough before, so the
    // rate limit cannot be what stops this one.
    chain.chainman->ReportHeadersPresync(arith_uint256{5}, 993, block_time);
    EXPECT_EQ(reports(), 2U) << "the best header has the minimum work";
    MockSteadyClock::SetMockTime(std::chrono::milliseconds{0});
    SetMockTime(0);
}

TEST(WitnessCommitment, BuiltOnceWithTheZeroNonceAndMatchingTheBlockCheck)
{
    TestChainmanEnv env{{.activation_heights = {{Consensus::DEPLOYMENT_SEGWIT, 10}}}};
    auto chainman = env.Make();
    std::vector<CBlockIndex*> entries;
    {
        LOCK(cs_main);
        // Ten entries give the heights 0 to 9, so a block built on entries[9] is at height 10, the
        // first with witness rules.
        entries = TestChainmanExtend(*chainman, nullptr, 10);
    }
    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vin[0].scriptSig.PushInteger(10);
    coinbase.vin[0].scriptSig << OP_0;
    coinbase.vout.emplace_back(1000, CScript() << OP_0 << std::vector<unsigned char>(20, 0x22));
    CBlock block;
    block.vtx.push_back(MakeTransactionRef(coinbase));

    // Only a coinbase: the witness root is the zero leaf, so the commitment is the double SHA-256 of
    // 64 zero bytes (computed independently).
    const std::vector<unsigned char> script{chainman->BuildCoinbaseWitnessCommitment(block, entries[9])};
    EXPECT_EQ(HexStr(script), "6a24aa21a9ede2f61c3f71d1defd3fa999dfa36953755c690689799962b48bebd836974e8cf9");
    ASSERT_EQ(block.vtx[0]->vout.size(), 2U);
    // The added output carries no value, so the sum the coinbase pays stays the same.
    EXPECT_EQ(block.vtx[0]->vout[1].nValue, 0);
    EXPECT_EQ(std::vector<unsigned char>(block.vtx[0]->vout[1].scriptPubKey.begin(), block.vtx[0]->vout[1].scriptPubKey.end()), script);
    // The commitment covers this 32-byte value together with the witness root, so a checker needs
    // it in the coinbase's witness to recompute the hash.
    ASSERT_EQ(block.vtx[0]->vin[0].scriptWitness.stack.size(), 1U);
    EXPECT_EQ(block.vtx[0]->vin[0].scriptWitness.stack[0], std::vector<unsigned char>(32, 0));

    // A second call finds the commitment: nothing added.
    EXPECT_TRUE(chainman->BuildCoinbaseWitnessCommitment(block, entries[9]).empty());
    EXPECT_EQ(block.vtx[0]->vout.size(), 2U);

    // A commitment already there gets no second one, but the nonce still; below the witness
    // height no nonce is added.
    CMutableTransaction committed{*block.vtx[0]};
    committed.vin[0].scriptWitness.stack.clear();
    CBlock template_block;
    template_block.vtx.push_back(MakeTransactionRef(committed));
    // A block on entries[8] would be at height 9, one below the activation height.
    chainman->AddWitnessNonceToCoinbase(template_block, entries[8]);
    EXPECT_FALSE(template_block.vtx[0]->HasWitness()) << "height 9 is below the witness height";
    // On entries[9] the height is 10: the result is still empty, but the call puts the missing
    // nonce back.
    EXPECT_TRUE(chainman->BuildCoinbaseWitnessCommitment(template_block, entries[9]).empty());
    EXPECT_EQ(template_block.vtx[0]->vout.size(), 2U);
    EXPECT_EQ(template_block.vtx[0]->vin[0].scriptWitness.stack, (std::vector<std::vector<unsigned char>>{std::vector<unsigned char>(32, 0)}));

    // With a witness transaction, the block checker accepts what was built.
    CMutableTransaction spend;
    // The spent output does not exist, which is no obstacle here, because the check looks only at
    // the block's own transactions.
    spend.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    spend.vin[0].scriptWitness.stack = {std::vector<unsigned char>(71, 0x30), std::vector<unsigned char>(33, 0x02)};
    spend.vout.emplace_back(1, CScript() << OP_0 << std::vector<unsigned char>(20, 0x33));
    CBlock with_witness;
    // The local coinbase was never changed by the earlier calls and still has no commitment, so
    // this block gets one covering the spend.
    with_witness.vtx = {MakeTransactionRef(coinbase), MakeTransactionRef(spend)};
    // The 38 bytes are OP_RETURN, a length byte of 0x24 = 36, a 4-byte marker and the 32-byte
    // hash.
    ASSERT_EQ(chainman->BuildCoinbaseWitnessCommitment(with_witness, entries[9]).size(), 38U);
    BlockValidationState state;
    EXPECT_TRUE(CheckWitnessMalleation(with_witness, /*expect_witness_commitment=*/true, state)) << state.ToString();
    // One flipped bit in the witness changes the witness root but not the transaction id, so only
    // the commitment can reveal it.
    spend.vin[0].scriptWitness.stack[0][5] ^= 1;
    CBlock tampered;
    // Takes the coinbase from the finished block, because the local one has no commitment to
    // compare with.
    tampered.vtx = {with_witness.vtx[0], MakeTransactionRef(spend)};
    EXPECT_FALSE(CheckWitnessMalleation(tampered, true, state));
    EXPECT_EQ(state.GetRejectReason(), "bad-witness-merkle-match");
}
