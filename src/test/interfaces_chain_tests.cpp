// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <interfaces/chain.h>

#include <addrman.h>
#include <blockfilter.h>
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <common/args.h>
#include <common/interface_ui.h>
#include <common/settings.h>
#include <consensus/amount.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <index/blockfilterindex.h>
#include <interfaces/handler.h>
#include <interfaces/mining.h>
#include <key.h>
#include <kernel/mempool_options.h>
#include <net.h>
#include <net_processing.h>
#include <netgroup.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/miner.h>
#include <node/warnings.h>
#include <policy/fees.h>
#include <policy/rbf.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <scheduler.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/chainselect.h>
#include <test/util/forced_settings.h>
#include <test/util/keyhash_spend.h>
#include <test/util/settings_node.h>
#include <test/util/miner.h>
#include <test/util/mining.h>
#include <test/util/policy_pool.h>
#include <test/util/tempdir.h>
#include <txdb.h>
#include <txmempool.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/thread.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace interfaces_chain_tests {
namespace {

// Builds a small regtest node inside the test process and checks the answers that the chain
// interface gives about it. The fixture owns the node context, mines blocks and feeds the pool.
// Most tests make one, change its state directly and then compare what the interface reports with
// block index entries, pool state or a file on disk. Events travel from validation and the pool
// through a queue drained by the scheduler thread, so tests call waitForNotifications before
// reading what a listener recorded. RPC commands, user messages and block filter indexes are
// registered process-wide, so the tests that use them undo their registrations before they end.
CScript ChainIfaceScript(unsigned char fill) { return CScript() << OP_0 << std::vector<unsigned char>(20, fill); }

// With the defaults the node has a pool, does not prune and holds the genesis block alone.
// Designated initialisers must name fields in declaration order, so {.mempool = false, .blocks =
// 1} compiles and the reverse does not. Adding or moving a field can therefore break callers.
struct ChainIfaceOptions {
    // When false, node.mempool stays null and the chainstate is set up with a null pool. The pool
    // helpers of the fixture need this to be true.
    bool mempool{true};
    //! Manual pruning over small block files.
    bool prune{false};
    //! Blocks mined through the mining interface at start.
    int blocks{0};
    //! Leaves the active chain empty: no genesis block is loaded.
    bool empty_chain{false};
};

/**
 * A regtest node context with a running scheduler and validation queue, a chainstate over a data
 * directory of its own, optionally a pool, and the chain and mining interfaces over it.
 */
struct ChainIfaceNode {
    ::TempDir dir{"tw_interfaces_chain"};
    // Members are destroyed in reverse order of declaration. The directory comes first and so
    // outlives the node that keeps its files there, and the parameters, interrupts and arguments
    // outlive the node context that refers to them.
    TestChainmanParams params;
    // Two separate flags: this one is handed to the chainstate manager, while shutdown is the one
    // the node context exposes and shutdown_request raises. Requesting shutdown in a test
    // therefore does not raise the manager's interrupt.
    util::SignalInterrupt interrupt;
    util::SignalInterrupt shutdown;
    ArgsManager args;
    node::NodeContext node;
    std::unique_ptr<interfaces::Chain> chain;
    // Lives as long as the fixture, because the constructor derives a public key and
    // AddChildPoolTx signs with the key later.
    SigningContextGuard signing;
    //! Pool transactions pay to this key's witness key hash (the only output form a plain transaction may use).
    CKey key;
    // A version 0 witness program: OP_0 followed by the 20-byte hash of the public key, 22 bytes
    // as a script. AddChildPoolTx can spend it because it holds the matching key.
    CScript key_script;

    // Sets the node up in dependency order: warnings before the notifications that refer to them,
    // the scheduler before the signals that run on it, the signals before the pool and the
    // chainstate manager that emit through them. The interfaces come after the chainstate, and
    // mining comes last because it goes through the mining interface.
    explicit ChainIfaceNode(const ChainIfaceOptions& opts = {})
    {
        // A fixed secret gives the same key and the same key hash in every run.
        key.SetSecret(std::vector<unsigned char>(32, 0x4b), true);
        const CKeyID id{key.GetPubKey().GetID()};
        key_script = CScript() << OP_0 << std::vector<unsigned char>(id.begin(), id.end());
        // The consistency checks walk the whole index at every block; the pruning case mines hundreds.
        params.SetConsistencyChecksDefault(false);
        fs::create_directories(dir / "blocks");
        node.args = &args;
        node.shutdown_signal = &shutdown;
        // Raises the flag and then wakes threads that wait for a tip change. Notifying under
        // m_tip_mutex means that a waiter that has checked its condition but not yet gone to sleep
        // cannot miss the wake-up. The lambda reads node.notifications when it is called, so it
        // can be assigned before that object exists. It captures this, which ties it to the
        // address of the fixture.
        node.shutdown_request = [this] {
            if (!shutdown()) return false;
            LOCK(node.notifications->m_tip_mutex);
            node.notifications->m_tip_changed.notify_all();
            return true;
        };
        node.warnings = std::make_unique<node::Warnings>();
        node.notifications = std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_status, *node.warnings);
        node.scheduler = std::make_unique<CScheduler>();
        CScheduler& scheduler{*node.scheduler};
        // The thread uses the scheduler by reference, so it has to be stopped and joined before
        // the scheduler is released. The destructor does that.
        scheduler.m_service_thread = std::thread{&util::TraceThread, "scheduler", [&scheduler] { scheduler.RunServiceLoop(); }};
        node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
        // The pool sends its events to the same signals object as the chainstate manager. That is
        // what lets a listener see pool and block events in one sequence. Standardness checks are
        // off, so that the simple test transactions are not turned away for their form.
        if (opts.mempool) {
            kernel::MemPoolOptions pool_options;
            pool_options.require_standard = false;
            pool_options.signals = node.validation_signals.get();
            bilingual_str error;
            node.mempool = std::make_unique<CTxMemPool>(pool_options, error);
            Assert(error.empty());
        }
        // With zero script threads, scripts are checked without extra workers. The two caches are
        // cut to 1 << 20 bytes, 1 MiB each, which keeps a fixture per test cheap.
        ChainstateManager::Options options{.chainparams = params, .datadir = dir.path(), .notifications = *node.notifications,
                                           .signals = node.validation_signals.get(), .script_threads = 0,
                                           .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20};
        // With prune set, the manual-only target means that nothing is deleted until a test calls
        // PruneBlockFilesManual. Fast pruning makes the block files small, so a few hundred blocks
        // span several files and some of them can go.
        node::BlockManager::Options blockman{
            .chainparams = params,
            .prune_target_bytes = opts.prune ? PRUNE_TARGET_MANUAL_ONLY : 0,
            .fast_prune = opts.prune,
            .blocks_dir = dir / "blocks",
            .notifications = *node.notifications,
            .block_tree_db = DBParams{.db_path = dir / "blocks" / "index", .cache_size = 1 << 20},
        };
        node.chainman = std::make_unique<TestChainstateManager>(interrupt, std::move(options), std::move(blockman));
        if (opts.empty_chain) {
            // No genesis block and no coins: a node before its first block.
            WITH_LOCK(::cs_main, node.chainman->InitializeChainstate(node.mempool.get()));
            Assert(WITH_LOCK(::cs_main, return node.chainman->LoadBlockIndex()));
        } else {
            // Loading creates the chainstate and activation connects the genesis block. A failure
            // in either step stops the program here, before a test can work on a half-built node.
            Assert(TestChainstateActivate(*Assert(TestChainstateLoad(*node.chainman, node.mempool.get()))));
        }
        node.mining = interfaces::CreateMiningInterface(node);
        chain = interfaces::CreateChainInterface(node);
        // Asserts instead of recording a test failure, since the tests use fixed heights that
        // would all be off if mining stopped early. With blocks = 14 the tip is at height 14,
        // because genesis counts as height 0.
        if (opts.blocks > 0) Assert(Mine(opts.blocks));
    }

    // The order matters. The queue is drained first, while the scheduler thread still runs,
    // because the wait is for a callback which that thread has to execute; after the stop it would
    // never return. Only then is the thread stopped and joined, and leftover callbacks are flushed
    // on this thread. The interfaces go before the chainstate manager they work on, and the
    // signals and scheduler go last because the manager and the pool hold pointers to the signals.
    ~ChainIfaceNode()
    {
        node.validation_signals->SyncWithValidationInterfaceQueue();
        node.scheduler->stop();
        if (node.scheduler->m_service_thread.joinable()) node.scheduler->m_service_thread.join();
        node.validation_signals->FlushCallbacks();
        node.validation_signals->UnregisterAll();
        chain.reset();
        node.mining.reset();
        node.chainman.reset();
        node.mempool.reset();
        node.validation_signals.reset();
        node.scheduler.reset();
    }

    // The node context holds pointers to members of this object, and shutdown_request captures
    // this. A copy would point into the original fixture.
    ChainIfaceNode(const ChainIfaceNode&) = delete;
    ChainIfaceNode& operator=(const ChainIfaceNode&) = delete;

    // Callers treat an empty result as failure. The default payee, fill byte 0x11, is the script
    // that the block filter test later looks for, so a change here must be made there too. Passing
    // another payee gives a different block at the same height.
    std::optional<interfaces::BlockRef> Mine(int n, const CScript& script = ChainIfaceScript(0x11))
    {
        return MineThroughInterface(*node.mining, params.GetConsensus(), n, script);
    }

    ChainstateManager& Chainman() { return *node.chainman; }
    // Gives null for a height below zero or above the tip. The lock covers the lookup alone; the
    // entry can be used afterwards because the block manager keeps its index entries for as long
    // as it lives.
    const CBlockIndex* At(int height) { return WITH_LOCK(::cs_main, return Chainman().ActiveChain()[height]); }
    // Null while the active chain is empty, as it is with the empty_chain option.
    const CBlockIndex* Tip() { return WITH_LOCK(::cs_main, return Chainman().ActiveChain().Tip()); }

    /** A block on `from` that stays off the active chain while the active chain is longer. */
    const CBlockIndex* MineSide(const CBlockIndex& from, int64_t salt)
    {
        // The salt is there to tell blocks apart, and the payee 0x33 differs from the one Mine
        // uses by default, so a side block cannot coincide with the active block at the same
        // height.
        const auto block{std::make_shared<const CBlock>(
            TestMineBlock(from, params.GetConsensus(), ChainIfaceScript(0x33), {}, {.salt = salt}))};
        // Forced processing is needed because a block with less work than the tip could otherwise
        // be dropped without being stored. The call succeeds although the tip does not move, so
        // success says nothing about the active chain.
        if (!Chainman().ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr)) return nullptr;
        return WITH_LOCK(::cs_main, return Chainman().m_blockman.LookupBlockIndex(GetBlockIdentity(*block)));
    }

    /** A pool transaction spending a fresh confirmed coin into `outputs` outputs, paying `fee`. */
    CTransactionRef AddFundedPoolTx(CAmount fee, int outputs = 1)
    {
        // Taken once for the whole method: the coin is added to the coins cache and then spent by
        // Accept, which requires the lock to be held already.
        LOCK(::cs_main);
        Chainstate& chainstate{Chainman().ActiveChainstate()};
        // Writes a coin of 1,000,000 straight into the coins cache, with no block that creates it.
        // The counter belongs to the fixture, so that repeated calls fund different transactions
        // instead of conflicting ones.
        const COutPoint coin{AddTestFundingCoin(chainstate.CoinsTip(), m_counter, 0x5c, 1'000'000, 1)};
        CMutableTransaction mtx;
        mtx.vin.emplace_back(coin);
        // Splits what is left after the fee evenly: with a fee of 1,000 and two outputs, each gets
        // 999,000 / 2 = 499,500. The division drops a remainder, which then adds to the fee, so
        // choose numbers that divide evenly when a test compares fees exactly.
        for (int i = 0; i < outputs; ++i) mtx.vout.emplace_back((1'000'000 - fee) / outputs, key_script);
        return Accept(MakeTransactionRef(std::move(mtx)));
    }

    /** A pool transaction spending output `n` of `parent` (an output to the key), paying `fee`. */
    CTransactionRef AddChildPoolTx(const CTransactionRef& parent, uint32_t n, CAmount fee)
    {
        // The caller must pass an n that the parent really has, since the index is not checked,
        // and a fee no larger than the value of that output.
        LOCK(::cs_main);
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{parent->GetHash(), n});
        mtx.vout.emplace_back(parent->vout[n].nValue - fee, key_script);
        // Signs last, because the signature covers the inputs and outputs; changing the
        // transaction afterwards would invalidate it. The spent output is passed along since a
        // witness signature also commits to its amount.
        SignKeyHashWitnessInputs(mtx, {parent->vout[n]}, key);
        return Accept(MakeTransactionRef(std::move(mtx)));
    }

    /** Mines n blocks whose coinbase carries `extra_outputs` more outputs, to fill block files quickly. */
    bool MineBulky(int n, int extra_outputs)
    {
        // Each round builds on the tip left by the one before, so the template must be fetched
        // anew inside the loop. A failure returns at once and leaves the blocks mined so far in
        // place.
        for (int i = 0; i < n; ++i) {
            node::BlockAssembler::Options options;
            options.coinbase_payout_script = key_script;
            const std::unique_ptr<interfaces::BlockTemplate> block_template{node.mining->createNewBlock(options)};
            if (!block_template) return false;
            CBlock block{block_template->getBlock()};
            CMutableTransaction coinbase{*block.vtx.at(0)};
            // Zero-value outputs enlarge the block without claiming more than the subsidy. Each
            // takes 8 bytes of value, 1 of length and 22 of script, 31 in all, so 250 of them add
            // 7,750 bytes.
            for (int k = 0; k < extra_outputs; ++k) coinbase.vout.emplace_back(0, key_script);
            const CTransactionRef coinbase_ref{MakeTransactionRef(std::move(coinbase))};
            block.vtx[0] = coinbase_ref;
            // The new coinbase has a new id, so the merkle root must be recomputed, and this must
            // happen before grinding because the nonce is searched for a header that contains the
            // root. The witness commitment inside the coinbase stays valid, since the witness tree
            // counts the coinbase as zero.
            block.hashMerkleRoot = MerkleRootOfBlock(block);
            if (!GrindHeaderNonce(block, params.GetConsensus())) return false;
            // Hands back only the header fields and the coinbase. The solution holds only if the
            // template, given this coinbase, arrives at the same merkle root that was ground
            // above.
            if (!block_template->submitSolution(static_cast<uint32_t>(block.nVersion), block.nTime, block.nNonce, coinbase_ref)) return false;
        }
        return true;
    }

private:
    uint32_t m_counter{0};

    // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a
    // value. After a rejection the test is marked as failed but still runs on with the returned
    // transaction, so later failures may merely follow from this one.
    CTransactionRef Accept(const CTransactionRef& tx) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        const MempoolAcceptResult result{AcceptToMemoryPool(Chainman().ActiveChainstate(), tx, GetTime(), {}, /*test_accept=*/false)};
        EXPECT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_state.ToString();
        return tx;
    }
};

// ---------------------------------------------------------------------------------------------
// Block queries

TEST(InterfacesChain, FindBlockFillsExactlyTheRequestedFields)
{
    // Height 12 is chosen so that it has a successor at 13 and a full window of eleven entries,
    // heights 2 to 12, for the median time. Fourteen blocks keep it below the tip.
    ChainIfaceNode n{{.blocks = 14}};
    interfaces::Chain& chain{*n.chain};
    const CBlockIndex* block{n.At(12)};
    ASSERT_NE(block, nullptr);

    uint256 hash;
    // The starting values are ones that a real answer cannot have, so a field that was not filled
    // shows up in the checks.
    int height{-1};
    int64_t time{-1}, max_time{-1}, mtp{-1};
    bool in_active{false};
    CBlockLocator locator;
    CBlock data;
    int next_height{-1};
    // The nested request must outlive the call: the outer one keeps a pointer to it.
    const interfaces::FoundBlock next{interfaces::FoundBlock().height(next_height)};
    // Each setter stores the address of the caller's variable, and the lookup writes through it.
    // That is why the request itself can be const, with its found flag still changing during the
    // call.
    const interfaces::FoundBlock full{interfaces::FoundBlock()
                                          .hash(hash)
                                          .height(height)
                                          .time(time)
                                          .maxTime(max_time)
                                          .mtpTime(mtp)
                                          .inActiveChain(in_active)
                                          .locator(locator)
                                          .nextBlock(next)
                                          .data(data)};
    ASSERT_TRUE(chain.findBlock(block->GetBlockHash(), full));
    EXPECT_TRUE(full.found);
    EXPECT_EQ(hash, block->GetBlockHash());
    EXPECT_EQ(height, 12);
    EXPECT_EQ(time, block->GetBlockTime());
    EXPECT_EQ(max_time, block->nMaxChainTime);
    // Median of the times of heights 2..12, worked out here from the entries.
    std::vector<int64_t> times;
    for (int h = 2; h <= 12; ++h) times.push_back(n.At(h)->GetBlockTime());
    std::sort(times.begin(), times.end());
    // Eleven sorted values have their median at index 5, with five on either side.
    EXPECT_EQ(mtp, times[5]);
    EXPECT_TRUE(in_active);
    ASSERT_FALSE(locator.vHave.empty());
    // A locator runs from the block itself back to genesis, so its two ends are known even though
    // the steps between them grow.
    EXPECT_EQ(locator.vHave.front(), block->GetBlockHash());
    EXPECT_EQ(locator.vHave.back(), n.At(0)->GetBlockHash());
    EXPECT_EQ(next_height, 13);
    EXPECT_TRUE(next.found);
    EXPECT_EQ(GetBlockIdentity(data), block->GetBlockHash());
    // The pool was empty while these blocks were mined, which leaves the coinbase as the single
    // transaction.
    EXPECT_EQ(data.vtx.size(), 1U);

    // Only the time asked for: no other field is filled, and no nested request is followed.
    int64_t only_time{-1};
    const interfaces::FoundBlock time_only{interfaces::FoundBlock().time(only_time)};
    ASSERT_TRUE(chain.findBlock(n.At(3)->GetBlockHash(), time_only));
    EXPECT_EQ(only_time, n.At(3)->GetBlockTime());
    // A field that was not requested keeps a null pointer, and that is how the lookup knows to
    // skip it.
    EXPECT_EQ(time_only.m_hash, nullptr);
    EXPECT_EQ(time_only.m_next_block, nullptr);
}

TEST(InterfacesChain, UnknownHashAndTipSuccessorAreNotFound)
{
    ChainIfaceNode n{{.blocks = 3}};
    interfaces::Chain& chain{*n.chain};

    // These variables hold recognisable values beforehand, so the checks below can tell "left
    // alone" from "overwritten with an empty result". Callers may rely on their own defaults
    // surviving a failed lookup.
    uint256 hash{uint256::ONE};
    int height{-5};
    CBlockLocator locator{std::vector<uint256>{uint256::ONE}};
    const interfaces::FoundBlock unknown{interfaces::FoundBlock().hash(hash).height(height).locator(locator)};
    EXPECT_FALSE(chain.findBlock(uint256{"ab00000000000000000000000000000000000000000000000000000000000000"}, unknown));
    EXPECT_FALSE(unknown.found);
    EXPECT_EQ(hash, uint256::ONE);
    EXPECT_EQ(height, -5);
    EXPECT_EQ(locator.vHave, std::vector<uint256>{uint256::ONE});

    // The tip has no successor: the nested request stays not found, the outer call succeeds.
    int next_height{-1};
    const interfaces::FoundBlock next{interfaces::FoundBlock().height(next_height)};
    int tip_height{-1};
    const interfaces::FoundBlock at_tip{interfaces::FoundBlock().height(tip_height).nextBlock(next)};
    // The return value speaks for the outer block alone. A caller that wants the successor has to
    // look at the found flag of the nested request.
    EXPECT_TRUE(chain.findBlock(n.Tip()->GetBlockHash(), at_tip));
    EXPECT_TRUE(at_tip.found);
    EXPECT_EQ(tip_height, 3);
    EXPECT_FALSE(next.found);
    EXPECT_EQ(next_height, -1);

    EXPECT_EQ(chain.tipHeight(), 3);
    EXPECT_EQ(chain.getBlockHash(2), n.At(2)->GetBlockHash());
    EXPECT_TRUE(chain.hasBlockDataAt(3));
    // The tip is at 3, so height 4 has no block. The answer is false, not an error, so callers
    // need no range check first.
    EXPECT_FALSE(chain.hasBlockDataAt(4));
    EXPECT_EQ(chain.tipLocator().vHave.front(), n.Tip()->GetBlockHash());
    // From height 1 the locator has just two steps, heights 1 and 0. For an unknown hash it is
    // empty, as the next check shows.
    EXPECT_EQ(chain.blockLocator(n.At(1)->GetBlockHash()).vHave,
              (std::vector<uint256>{n.At(1)->GetBlockHash(), n.At(0)->GetBlockHash()}));
    EXPECT_TRUE(chain.blockLocator(uint256::ONE).vHave.empty());
    // The fork is the highest locator entry on the active chain. Block 2 is on it, so its own
    // height comes back.
    EXPECT_EQ(chain.findLocatorFork(chain.blockLocator(n.At(2)->GetBlockHash())), 2);
    EXPECT_EQ(chain.context(), &n.node);
}

TEST(InterfacesChain, AncestorsAcrossABranch)
{
    ChainIfaceNode n{{.blocks = 6}};
    interfaces::Chain& chain{*n.chain};
    // A branch of two blocks off height 3, shorter than the active chain.
    const CBlockIndex* side1{n.MineSide(*n.At(3), 1)};
    ASSERT_NE(side1, nullptr);
    const CBlockIndex* side2{n.MineSide(*side1, 2)};
    ASSERT_NE(side2, nullptr);
    // Taken after the side blocks were added. The branch has heights 4 and 5 above the fork at 3,
    // while the active chain reaches 6, so the tip did not change.
    const uint256 tip{n.Tip()->GetBlockHash()};
    const uint256 unknown{"cd00000000000000000000000000000000000000000000000000000000000000"};

    int height{-1};
    bool in_active{true};
    // Follows the ancestry of the given block, not the active chain: from side2 at height 5 the
    // ancestor at height 4 is side1, although the active chain has its own block there. The flag
    // starts as true so that the false must have been written.
    EXPECT_TRUE(chain.findAncestorByHeight(side2->GetBlockHash(), 4, interfaces::FoundBlock().height(height).inActiveChain(in_active)));
    EXPECT_EQ(height, 4);
    EXPECT_FALSE(in_active);
    // The tip is at height 6, and a block has no ancestor above itself.
    EXPECT_FALSE(chain.findAncestorByHeight(tip, 7, {}));
    EXPECT_FALSE(chain.findAncestorByHeight(unknown, 1, {}));

    struct ByHashCase {
        const char* name;
        uint256 block;
        uint256 candidate;
        bool expected;
    };
    // Without a known descendant there is no ancestry to compare against, and the candidate is
    // reported as long as it is known itself. A true result therefore proves ancestry only when
    // the descendant is known. The row "the block itself" shows that a block counts as its own
    // ancestor.
    const std::vector<ByHashCase> cases{
        {"ancestor on the active chain", tip, n.At(2)->GetBlockHash(), true},
        {"the block itself", tip, tip, true},
        {"candidate on another branch", tip, side1->GetBlockHash(), false},
        {"candidate above the block", n.At(2)->GetBlockHash(), tip, false},
        {"unknown descendant keeps a known candidate", unknown, side1->GetBlockHash(), true},
        {"unknown candidate", tip, unknown, false},
    };
    for (const ByHashCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint256 found_hash;
        const interfaces::FoundBlock out{interfaces::FoundBlock().hash(found_hash)};
        EXPECT_EQ(chain.findAncestorByHash(c.block, c.candidate, out), c.expected);
        // The return value and the found flag of the request must agree in every case.
        EXPECT_EQ(out.found, c.expected);
        if (c.expected) {
            EXPECT_EQ(found_hash, c.candidate);
        }
    }

    int ancestor_height{-1}, height1{-1}, height2{-1};
    const interfaces::FoundBlock ancestor_out{interfaces::FoundBlock().height(ancestor_height)};
    const interfaces::FoundBlock out1{interfaces::FoundBlock().height(height1)};
    const interfaces::FoundBlock out2{interfaces::FoundBlock().height(height2)};
    // The two paths meet at height 3, from 6 on one side and 5 on the other. Each output is filled
    // on its own, so one call gives the fork point and both ends.
    EXPECT_TRUE(chain.findCommonAncestor(tip, side2->GetBlockHash(), ancestor_out, out1, out2));
    EXPECT_EQ(ancestor_height, 3);
    EXPECT_EQ(height1, 6);
    EXPECT_EQ(height2, 5);

    // One unknown block: the known one is still filled, the ancestor is not.
    int known_height{-1};
    const interfaces::FoundBlock none_ancestor{interfaces::FoundBlock()};
    const interfaces::FoundBlock known_out{interfaces::FoundBlock().height(known_height)};
    const interfaces::FoundBlock unknown_out{interfaces::FoundBlock()};
    EXPECT_FALSE(chain.findCommonAncestor(tip, unknown, none_ancestor, known_out, unknown_out));
    EXPECT_FALSE(none_ancestor.found);
    EXPECT_TRUE(known_out.found);
    EXPECT_EQ(known_height, 6);
    EXPECT_FALSE(unknown_out.found);
}

TEST(InterfacesChain, FirstBlockWithTimeAndHeight)
{
    ChainIfaceNode n{{.blocks = 8}};
    interfaces::Chain& chain{*n.chain};
    struct TimeCase {
        const char* name;
        int64_t min_time;
        int min_height;
        std::optional<int> expected;
    };
    // Searches use the maximum time up to a block, not the block's own time. Times may step back
    // from one block to the next, but the running maximum never falls, so there is a well-defined
    // first block that reaches a given time.
    const int64_t time5{n.At(5)->nMaxChainTime};
    const std::vector<TimeCase> cases{
        {"everything qualifies: genesis", 0, 0, 0},
        {"height decides", 0, 4, 4},
        {"neither reached", n.Tip()->nMaxChainTime + 1, 0, std::nullopt},
        {"height above the tip", 0, 9, std::nullopt},
    };
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(c.name);
        int height{-1};
        // Both limits must hold at once. With minimum time 0 and minimum height 4 the time admits
        // every block and the height decides, giving 4; with height 9 on a chain that ends at 8
        // nothing is left.
        const bool found{chain.findFirstBlockWithTimeAndHeight(c.min_time, c.min_height, interfaces::FoundBlock().height(height))};
        EXPECT_EQ(found, c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(height, *c.expected);
        }
    }
    // The time decides: the first entry whose maximum time reaches block 5's, so the one below it
    // has a smaller maximum time.
    int height{-1};
    // Equality with 5 would be too strict: if blocks 4 and 5 shared one maximum time, the first to
    // reach it would be 4.
    ASSERT_TRUE(chain.findFirstBlockWithTimeAndHeight(time5, 0, interfaces::FoundBlock().height(height)));
    // Fatal on purpose, because the last check reads the entry at height - 1, which would be null
    // for height 0.
    ASSERT_GT(height, 0);
    EXPECT_LE(height, 5);
    EXPECT_GE(n.At(height)->nMaxChainTime, time5);
    EXPECT_LT(n.At(height - 1)->nMaxChainTime, time5);
}

TEST(InterfacesChain, EmptyChainHasNoTipAndAnEmptyLocator)
{
    // With no genesis block even the weakest request, time 0 and height 0, finds nothing; on a
    // loaded chain the same request answers 0. An absent tip is reported as an empty optional, so
    // it cannot be confused with a tip at height 0.
    ChainIfaceNode n{{.empty_chain = true}};
    EXPECT_EQ(n.chain->tipHeight(), std::nullopt);
    EXPECT_TRUE(n.chain->tipLocator().vHave.empty());
    EXPECT_FALSE(n.chain->hasBlockDataAt(0));
    EXPECT_FALSE(n.chain->findFirstBlockWithTimeAndHeight(0, 0, {}));
    EXPECT_FALSE(n.chain->havePruned());
    EXPECT_EQ(n.chain->getPruneHeight(), std::nullopt);
}

TEST(InterfacesChain, ReadinessShutdownPruneLocksAndUserMessages)
{
    ChainIfaceNode n{{.blocks = 2}};
    interfaces::Chain& chain{*n.chain};
    // Compared with the manager's own answer, because the test does not fix which state a freshly
    // mined chain is in.
    EXPECT_EQ(chain.isInitialBlockDownload(), n.Chainman().IsInitialBlockDownload());
    EXPECT_EQ(chain.isReadyToBroadcast(), !chain.isInitialBlockDownload());
    // Importing and unfinished file indexing each have to block readiness. The first flag is put
    // back before the second is changed, so that each check concerns one cause.
    n.Chainman().m_blockman.m_importing = true;
    EXPECT_FALSE(chain.isReadyToBroadcast());
    n.Chainman().m_blockman.m_importing = false;
    n.Chainman().m_blockman.m_files_indexed = false;
    EXPECT_FALSE(chain.isReadyToBroadcast());
    n.Chainman().m_blockman.m_files_indexed = true;
    EXPECT_FALSE(chain.hasAssumedValidChain());
    const double progress{chain.guessVerificationProgress(n.Tip()->GetBlockHash())};
    EXPECT_GT(progress, 0.0);
    EXPECT_LE(progress, 1.0);

    // The lock covers heights 1 to 2. The three calls that follow share one name, which is the key
    // under which the lock is stored, looked up and deleted.
    node::PruneLockInfo lock_info;
    lock_info.desc = "test";
    lock_info.height_first = 1;
    lock_info.height_last = 2;
    EXPECT_FALSE(chain.pruneLockExists("interfaces-chain"));
    EXPECT_TRUE(chain.updatePruneLock("interfaces-chain", lock_info, /*persist=*/true));
    EXPECT_TRUE(chain.pruneLockExists("interfaces-chain"));
    EXPECT_TRUE(chain.deletePruneLock("interfaces-chain"));
    EXPECT_FALSE(chain.pruneLockExists("interfaces-chain"));

    // Collects the text of each message in order. It is declared before the connections that
    // capture it by reference, so they are disconnected before it is destroyed. That matters
    // because the notifier is process-wide and would otherwise call into a dead vector.
    std::vector<std::string> seen;
    boost::signals2::scoped_connection init_message{g_ui_notifier.InitMessage_connect([&](const std::string& m) { seen.push_back("init " + m); })};
    boost::signals2::scoped_connection progress_shown{g_ui_notifier.Progress_connect(
        [&](const std::string& title, int percent, bool resume) { seen.push_back("progress " + title + " " + std::to_string(percent) + (resume ? " resumable" : "")); })};
    // The slot returns true, and this becomes the result of askQuestion. With the style number and
    // both texts in the recorded line, swapped arguments would show.
    boost::signals2::scoped_connection question{g_ui_notifier.ThreadSafeQuestion_connect(
        [&](const bilingual_str& message, const std::string& non_interactive, const std::string& caption, unsigned int style) {
            seen.push_back("question " + message.original + "|" + non_interactive + "|" + caption + "|" + std::to_string(style));
            return true;
        })};
    // Warnings and errors arrive through this one signal and differ in the style value, so the
    // style has to be part of the recorded text.
    boost::signals2::scoped_connection message_box{g_ui_notifier.ThreadSafeMessageBox_connect(
        [&](const bilingual_str& message, const std::string&, unsigned int style) {
            seen.push_back("box " + message.original + " " + std::to_string(style));
            return false;
        })};
    chain.initMessage("Loading wallet");
    chain.showProgress("Rescanning", 40, true);
    EXPECT_TRUE(chain.askQuestion(Untranslated("Sure?"), Untranslated("Not asked"), Untranslated("Caption"), 7));
    chain.initWarning(Untranslated("careful"));
    chain.initError(Untranslated("broken"));
    // Stops the test if the count is wrong, since the lines below index into the vector.
    ASSERT_EQ(seen.size(), 5U);
    EXPECT_EQ(seen[0], "init Loading wallet");
    EXPECT_EQ(seen[1], "progress Rescanning 40 resumable");
    EXPECT_EQ(seen[2], "question Sure?|Not asked|Caption|7");
    EXPECT_EQ(seen[3], "box careful " + std::to_string(UiNotifier::MSG_WARNING));
    EXPECT_EQ(seen[4], "box broken " + std::to_string(UiNotifier::MSG_ERROR));

    EXPECT_FALSE(chain.shutdownRequested());
    // Goes through the fixture's own request function, so this also runs the wake-up of tip
    // waiters, here with nobody waiting.
    ASSERT_TRUE(n.node.shutdown_request());
    EXPECT_TRUE(chain.shutdownRequested());
}

// ---------------------------------------------------------------------------------------------
// Pruning: hasBlocks and the prune height

TEST(InterfacesChain, HasBlocksAndPruneHeightAfterAManualPrune)
{
    // The chain mined next ends 40 blocks above the number that must be kept. The prune request
    // for height 30 therefore stays clear of the protected range by 10 blocks.
    ChainIfaceNode n{{.prune = true}};
    // About 8 KB per block: a handful of blocks fill one small block file.
    ASSERT_TRUE(n.MineBulky(MIN_BLOCKS_TO_KEEP + 40, 250));
    interfaces::Chain& chain{*n.chain};
    const uint256 tip{n.Tip()->GetBlockHash()};
    EXPECT_TRUE(chain.hasBlocks(tip, 0));
    EXPECT_FALSE(chain.havePruned());
    EXPECT_EQ(chain.getPruneHeight(), std::nullopt);

    // Pruning never goes above the coins written to disk.
    WITH_LOCK(::cs_main, n.Chainman().ActiveChainstate().ForceFlushStateToDisk());
    // Pruning removes whole block files. A file is kept if it holds a block above the requested
    // height, so the first height with data may be lower than 31, and the test reads the real
    // value instead of assuming one.
    PruneBlockFilesManual(n.Chainman().ActiveChainstate(), 30);
    ASSERT_TRUE(chain.havePruned());
    const std::optional<int> first_with_data{chain.getPruneHeight()};
    ASSERT_TRUE(first_with_data);
    // At least block 1 must be gone, or the range cases below would have no pruned part. The upper
    // bound of 31 shows that nothing above height 30 was removed.
    ASSERT_GT(*first_with_data, 1);
    ASSERT_LE(*first_with_data, 31);
    const int first{*first_with_data};

    // The answer the blockchain command gives for the same store.
    RPCCommandTable table;
    // A table local to this test, so the process-wide one does not gain commands from here.
    RegisterBlockchainRPCs(table);
    // Warm-up is a process-wide state that another test may have ended already, so it is ended
    // only if it still holds.
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    JSONRPCRequest request;
    request.strMethod = "getblockchaininfo";
    request.params = UniValue{UniValue::VARR};
    // The command finds its node through this pointer; without it there would be no chain to
    // report on.
    request.context = &n.node;
    const UniValue info{table.execute(request)};
    EXPECT_EQ(info.find_value("pruneheight").getInt<int>(), first);

    // These two neighbouring heights pin the boundary: first has data and first - 1 does not. The
    // range cases are all built around it.
    EXPECT_FALSE(chain.hasBlockDataAt(first - 1));
    EXPECT_TRUE(chain.hasBlockDataAt(first));
    struct RangeCase {
        const char* name;
        int min_height;
        std::optional<int> max_height;
        bool expected;
    };
    // The check walks down from the maximum, or from the given block if there is none, and looks
    // at its starting block before comparing with the minimum. If first were 20, the case with
    // minimum 30 and maximum 20 would look at block 20 and answer true. A reversed range is
    // therefore not an empty one that passes by default.
    const std::vector<RangeCase> cases{
        {"from the tip down to the first block with data", first, std::nullopt, true},
        {"one below reaches a pruned block", first - 1, std::nullopt, false},
        {"down to genesis", 0, std::nullopt, false},
        {"a range above the pruned part", first + 5, first + 20, true},
        {"a range that starts in the pruned part", 1, first + 3, false},
        {"a maximum below the minimum still checks the maximum's block", first + 10, first, true},
        {"a maximum inside the pruned part", 0, first - 1, false},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chain.hasBlocks(tip, c.min_height, c.max_height), c.expected);
    }
    EXPECT_FALSE(chain.hasBlocks(uint256::ONE, 0));
}

// ---------------------------------------------------------------------------------------------
// Pool and fee queries

TEST(InterfacesChain, NeutralAnswersWithoutPoolOrEstimator)
{
    // Here node.mempool and the fee estimator are both null. The interface must answer with fixed
    // fallback values, so that its callers need no checks of their own.
    ChainIfaceNode n{{.mempool = false, .blocks = 1}};
    interfaces::Chain& chain{*n.chain};
    unsigned int ancestors{0}, descendants{0};
    chain.getPackageLimits(ancestors, descendants);
    EXPECT_EQ(ancestors, 25U);
    EXPECT_EQ(descendants, 25U);
    EXPECT_EQ(chain.relayMinFee(), CFeeRate{0});
    EXPECT_EQ(chain.relayIncrementalFee(), CFeeRate{1000});
    EXPECT_EQ(chain.relayDustFee(), CFeeRate{250});
    EXPECT_EQ(chain.mempoolMinFee(), CFeeRate{0});
    EXPECT_EQ(chain.estimateSmartFee(2, /*conservative=*/true), CFeeRate{0});
    EXPECT_EQ(chain.estimateMaxBlocks(), 0U);

    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    // A sequence number below 0xfffffffe signals replaceability. Without a pool there are no
    // unconfirmed ancestors to look at, so the answer below comes from the transaction alone.
    mtx.vin[0].nSequence = 0xfffffffd;
    mtx.vout.emplace_back(1000, CScript() << OP_1);
    const CTransactionRef tx{MakeTransactionRef(mtx)};
    EXPECT_TRUE(chain.checkChainLimits(tx));
    EXPECT_FALSE(chain.isInMempool(tx->GetHash()));
    EXPECT_FALSE(chain.hasDescendantsInMempool(tx->GetHash()));
    EXPECT_TRUE(chain.withdrawFromMempoolLoad({tx->GetHash()}));
    EXPECT_EQ(chain.isRBFOptIn(*tx), ReplaceabilityState::REPLACEABLE);
    // Starts at 9 so that the zeros checked below must have been written by the call.
    size_t anc{9}, desc{9}, anc_size{9};
    CAmount anc_fees{9};
    chain.getTransactionAncestry(tx->GetHash(), anc, desc, &anc_size, &anc_fees);
    EXPECT_EQ(anc, 0U);
    EXPECT_EQ(desc, 0U);

    const std::vector<COutPoint> outpoints{COutPoint{tx->GetHash(), 0}, COutPoint{tx->GetHash(), 1}};
    const std::map<COutPoint, CAmount> bump{chain.calculateIndividualBumpFees(outpoints, CFeeRate{5000})};
    // Each requested outpoint gets an entry, even with a fee of zero, so a caller can look up its
    // outpoints without testing for absence.
    EXPECT_EQ(bump, (std::map<COutPoint, CAmount>{{outpoints[0], 0}, {outpoints[1], 0}}));
    EXPECT_EQ(chain.calculateCombinedBumpFee(outpoints, CFeeRate{5000}), CAmount{0});
    // Nothing to report, and no crash.
    chain.requestMempoolTransactions(*std::make_shared<interfaces::Chain::Notifications>());

    // Coins come from the UTXO set alone: a confirmed coin is found, an unknown one is not.
    COutPoint confirmed;
    {
        LOCK(::cs_main);
        uint32_t counter{0};
        // Adds the coin directly to the cache of the active chainstate, so the lookup can find it
        // although no block or transaction created it.
        confirmed = AddTestFundingCoin(n.Chainman().ActiveChainstate().CoinsTip(), counter, 0x5d, 7'000, 1);
    }
    const COutPoint unknown{tx->GetHash(), 0};
    // The keys are the request and the values are the answer: findCoins fills the entries it is
    // given. An entry that it cannot resolve is left as a spent coin, not removed.
    std::map<COutPoint, Coin> coins{{confirmed, Coin{}}, {unknown, Coin{}}};
    chain.findCoins(coins);
    EXPECT_EQ(coins.at(confirmed).out.nValue, 7'000);
    EXPECT_TRUE(coins.at(unknown).IsSpent());
}

TEST(InterfacesChain, PoolQueriesWithAPool)
{
    ChainIfaceNode n{{.blocks = 1}};
    interfaces::Chain& chain{*n.chain};
    // The parent has two outputs of 499,500. The child takes output 0, and output 1 stays free for
    // the coin lookup and the bump fee checks.
    const CTransactionRef parent{n.AddFundedPoolTx(1000, 2)};
    const CTransactionRef child{n.AddChildPoolTx(parent, 0, 2000)};
    EXPECT_TRUE(chain.isInMempool(parent->GetHash()));
    EXPECT_TRUE(chain.hasDescendantsInMempool(parent->GetHash()));
    EXPECT_FALSE(chain.hasDescendantsInMempool(child->GetHash()));
    size_t anc{0}, desc{0}, anc_size{0};
    CAmount anc_fees{0};
    chain.getTransactionAncestry(child->GetHash(), anc, desc, &anc_size, &anc_fees);
    // Counts include the transaction itself: the child and its one ancestor make 2.
    EXPECT_EQ(anc, 2U);
    // The descendant count is the largest one among the transaction's ancestors: the parent's.
    EXPECT_EQ(desc, 2U);
    // The sum covers the transaction and its ancestors: 1,000 from the parent and 2,000 from the
    // child.
    EXPECT_EQ(anc_fees, 3000);
    // Coins come from the pool for unconfirmed outputs and from the UTXO set otherwise.
    std::map<COutPoint, Coin> coins{{COutPoint{parent->GetHash(), 1}, Coin{}}, {parent->vin[0].prevout, Coin{}},
                                    {COutPoint{child->GetHash(), 5}, Coin{}}};
    // The three entries cover the three sources: an unspent pool output, a coin of the UTXO set
    // that a pool transaction already spends, and output 5 of a child that has a single output.
    // The second shows that being spent in the pool does not hide a coin here.
    chain.findCoins(coins);
    EXPECT_EQ(coins.at(COutPoint{parent->GetHash(), 1}).out.nValue, parent->vout[1].nValue);
    EXPECT_EQ(coins.at(parent->vin[0].prevout).out.nValue, 1'000'000);
    EXPECT_TRUE(coins.at(COutPoint{child->GetHash(), 5}).IsSpent());

    unsigned int ancestors{0}, descendants{0};
    chain.getPackageLimits(ancestors, descendants);
    EXPECT_EQ(ancestors, static_cast<unsigned int>(n.node.mempool->m_opts.limits.ancestor_count));
    EXPECT_EQ(chain.relayIncrementalFee(), n.node.mempool->m_opts.incremental_relay_feerate);

    // The unconfirmed parent pays below a high target: spending its free output needs a bump.
    const std::map<COutPoint, CAmount> bump{chain.calculateIndividualBumpFees({COutPoint{parent->GetHash(), 1}}, CFeeRate{100'000})};
    ASSERT_EQ(bump.size(), 1U);
    // The parent takes no less than 113 bytes, so at 100,000 per 1,000 bytes it would owe at least
    // 11,300, and it pays 1,000.
    EXPECT_GT(bump.begin()->second, 0);
    EXPECT_TRUE(chain.calculateCombinedBumpFee({COutPoint{parent->GetHash(), 1}}, CFeeRate{100'000}));

    // A chain at the ancestor limit refuses one more descendant.
    CTransactionRef last{child};
    // The parent and child are already two, and i runs from 2 to 24, adding 23 more, which makes
    // 25. One further spend of the last output would be number 26. Each link pays 1,000, so the
    // value falls from 497,500 to 474,500 and does not run out.
    for (int i = 2; i < 25; ++i) last = n.AddChildPoolTx(last, 0, 1000);
    CMutableTransaction over;
    over.vin.emplace_back(COutPoint{last->GetHash(), 0});
    over.vout.emplace_back(1000, n.key_script);
    EXPECT_FALSE(chain.checkChainLimits(MakeTransactionRef(over)));
    CMutableTransaction fine;
    // Its input refers to nothing in the pool, so it has no unconfirmed ancestors and the limits
    // cannot be reached. The check does not ask whether the input exists.
    fine.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    fine.vout.emplace_back(1000, n.key_script);
    EXPECT_TRUE(chain.checkChainLimits(MakeTransactionRef(fine)));
}

// Until the node's start-up load of its mempool file has ended, withdrawn ids are recorded for it to
// skip, but one the pool holds already makes the answer false (the others are still recorded). Once
// the load has ended, finished or cut short, nothing is recorded and the answer is true.
TEST(InterfacesChain, WithdrawFromMempoolLoadUntilTheLoadEnds)
{
    ChainIfaceNode n{{.blocks = 1}};
    interfaces::Chain& chain{*n.chain};
    const Txid pooled{n.AddFundedPoolTx(1000, 2)->GetHash()};
    const Txid first{Txid::FromUint256(uint256{1})};
    const Txid second{Txid::FromUint256(uint256{2})};
    const Txid third{Txid::FromUint256(uint256{3})};
    // Reads the pool's own record under cs_main, so the test sees what was noted and not just what
    // the interface returned.
    const auto withdrawn{[&](const Txid& txid) {
        LOCK(::cs_main);
        return n.node.mempool->IsWithdrawnFromLoad(txid);
    }};
    EXPECT_TRUE(chain.withdrawFromMempoolLoad({}));
    EXPECT_TRUE(chain.withdrawFromMempoolLoad({first}));
    EXPECT_TRUE(withdrawn(first));
    // The mixed list shows that one id held by the pool spoils the answer without stopping the
    // work on the others. A caller that gets false cannot conclude that nothing was recorded.
    EXPECT_FALSE(chain.withdrawFromMempoolLoad({pooled, second}));
    EXPECT_FALSE(withdrawn(pooled));
    EXPECT_TRUE(withdrawn(second));

    // Passing false reports a load that was cut short. This also drops the ids recorded so far, as
    // the loop after it checks.
    n.node.mempool->SetLoadFinished(/*finished=*/false);
    for (const Txid& txid : {first, second}) EXPECT_FALSE(withdrawn(txid));
    // The same kind of mixed list that gave false before now gives true, because with no load left
    // to run there is nothing that could bring the transactions in.
    EXPECT_TRUE(chain.withdrawFromMempoolLoad({pooled, third}));
    EXPECT_FALSE(withdrawn(third));
    // Withdrawing concerns the load only; a transaction that is already in the pool stays there.
    EXPECT_TRUE(chain.isInMempool(pooled));
}

TEST(InterfacesChain, BroadcastTransactionEntersThePoolOrReportsTheRejection)
{
    // The connection manager below is built from Params(), which reads the process-wide selection,
    // so the network has to be selected for this test as well as given to the fixture.
    const SelectedChain selected{ChainType::REGTEST};
    ChainIfaceNode n{{.blocks = 1}};
    interfaces::Chain& chain{*n.chain};
    // The broadcast announces through the node's peer manager: a real one without peers.
    NetGroupManager netgroup{{}};
    AddrMan addrman{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    CConnman connman{0x61, 0x62, addrman, netgroup, Params()};
    // The peer manager refers to connman and addrman, which are locals declared after the fixture
    // and so destroyed before it.
    n.node.peerman = PeerManager::Create(connman, addrman, nullptr, n.Chainman(), *n.node.mempool, *n.node.warnings, {});

    COutPoint funding;
    {
        LOCK(::cs_main);
        uint32_t counter{0};
        funding = AddTestFundingCoin(n.Chainman().ActiveChainstate().CoinsTip(), counter, 0x5e, 100'000, 1);
    }
    CMutableTransaction mtx;
    mtx.vin.emplace_back(funding);
    // The coin is worth 100,000 and the output 90,000, so the fee is exactly 10,000. The two
    // limits tried below, 9,999 and 10,000, lie on either side of the boundary and show that a fee
    // equal to the maximum passes.
    mtx.vout.emplace_back(90'000, n.key_script);
    const CTransactionRef tx{MakeTransactionRef(mtx)};

    // A fee of 10,000 over a maximum of 9,999 is refused and stays out of the pool.
    std::string error;
    EXPECT_FALSE(chain.broadcastTransaction(tx, /*max_tx_fee=*/9'999, /*relay=*/true, error));
    EXPECT_EQ(error, "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)");
    EXPECT_FALSE(chain.isInMempool(tx->GetHash()));

    // Success leaves the text as it was. Callers have to go by the return value and not by whether
    // the string is empty.
    error = "stale";
    EXPECT_TRUE(chain.broadcastTransaction(tx, /*max_tx_fee=*/10'000, /*relay=*/true, error));
    EXPECT_TRUE(chain.isInMempool(tx->GetHash()));
    EXPECT_EQ(error, "stale");

    // Inputs nobody has: the pool's reason comes back as the text.
    CMutableTransaction orphan;
    orphan.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 3});
    orphan.vout.emplace_back(1'000, n.key_script);
    error.clear();
    EXPECT_FALSE(chain.broadcastTransaction(MakeTransactionRef(orphan), /*max_tx_fee=*/0, /*relay=*/false, error));
    EXPECT_EQ(error, "bad-txns-inputs-missingorspent");

    // Must happen here: left to the fixture, the peer manager would be destroyed after the
    // connection manager and address manager it refers to.
    n.node.peerman.reset();
}

// ---------------------------------------------------------------------------------------------
// Notifications

/** Records the events it receives, by name, in order. */
class ChainIfaceRecorder : public interfaces::Chain::Notifications
{
public:
    // Eight characters of the id are enough to tell a test's transactions apart and keep the
    // expected lists readable.
    void transactionAddedToMempool(const CTransactionRef& tx) override { Add("added " + tx->GetHash().ToString().substr(0, 8)); }
    void transactionRemovedFromMempool(const CTransactionRef&, MemPoolRemovalReason reason) override
    {
        Add("removed " + RemovalReasonToString(reason));
    }
    void blockConnected(kernel::ChainstateRole, const interfaces::BlockInfo& block) override
    {
        // Records whether the block itself came along, since the data pointer may be null.
        Add("connected " + std::to_string(block.height) + (block.blockData != nullptr ? " with data" : ""));
    }
    void blockDisconnected(const interfaces::BlockInfo& block) override { Add("disconnected " + std::to_string(block.height)); }
    void updatedBlockTip() override { Add("tip"); }
    void chainStateFlushed(kernel::ChainstateRole, const CBlockLocator& locator) override
    {
        // The locator size stands for the tip at the time of the flush: on a short chain it is the
        // height plus one.
        Add("flushed " + std::to_string(locator.vHave.size()));
    }

    // Empties the log while returning it, so that each check sees just the events since the
    // previous one. Call waitForNotifications first, or events still in the queue will turn up in
    // a later check.
    std::vector<std::string> Take()
    {
        LOCK(m_mutex);
        return std::exchange(m_events, {});
    }

private:
    void Add(std::string event)
    {
        LOCK(m_mutex);
        m_events.push_back(std::move(event));
    }
    // Queued callbacks arrive on the scheduler thread while the test thread reads, so both sides
    // take this lock.
    Mutex m_mutex;
    std::vector<std::string> m_events GUARDED_BY(m_mutex);
};

TEST(InterfacesChain, ListenerGetsTheSixEventsInOrderAndNoneAfterDisconnect)
{
    ChainIfaceNode n{{.blocks = 2}};
    interfaces::Chain& chain{*n.chain};
    // The set-up's own blocks are delivered before the listener registers.
    chain.waitForNotifications();
    // Shared ownership lets the registration keep the listener alive while the test still holds a
    // pointer for reading the log.
    const auto recorder{std::make_shared<ChainIfaceRecorder>()};
    std::unique_ptr<interfaces::Handler> handler{chain.handleNotifications(recorder)};

    const CTransactionRef tx{n.AddFundedPoolTx(1000)};
    // Removes the transaction before the next block is mined, so the removal carries the reason
    // "conflict" and the block stays empty of it.
    n.node.mempool->removeRecursive(*tx, MemPoolRemovalReason::Conflict);
    ASSERT_TRUE(n.Mine(1));
    {
        BlockValidationState state;
        // The const_cast is needed because Tip() returns a pointer to const and invalidation marks
        // the entry as failed.
        ASSERT_TRUE(n.Chainman().ActiveChainstate().InvalidateBlock(state, const_cast<CBlockIndex*>(n.Tip())));
        // Finds nothing better than the block at height 2, as the one at 3 is now marked invalid.
        // The flush event then carries a locator for heights 2, 1 and 0, hence "flushed 3".
        ASSERT_TRUE(n.Chainman().ActiveChainstate().ActivateBestChain(state));
    }
    WITH_LOCK(::cs_main, n.Chainman().ActiveChainstate().ForceFlushStateToDisk());
    chain.waitForNotifications();
    const std::string short_id{tx->GetHash().ToString().substr(0, 8)};
    // Invalidating the tip disconnects it without a new tip to connect, so no tip event follows.
    EXPECT_EQ(recorder->Take(), (std::vector<std::string>{"added " + short_id, "removed conflict", "connected 3 with data", "tip",
                                                          "disconnected 3", "flushed 3"}));

    handler->disconnect();
    // A second disconnect must do nothing, because the destructor of the handler will come to the
    // same code again at the end of the test.
    handler->disconnect();
    // Another payee, so that the block differs from the invalidated one.
    ASSERT_TRUE(n.Mine(1, ChainIfaceScript(0x12)));
    n.AddFundedPoolTx(1000);
    chain.waitForNotifications();
    EXPECT_TRUE(recorder->Take().empty());

    // Destroying a handler unregisters too; the listener outlives it through the caller's pointer.
    const auto second{std::make_shared<ChainIfaceRecorder>()};
    // The temporary handler is destroyed within this statement, so the registration ends before
    // the next block is mined.
    chain.handleNotifications(second).reset();
    ASSERT_TRUE(n.Mine(1, ChainIfaceScript(0x13)));
    chain.waitForNotifications();
    EXPECT_TRUE(second->Take().empty());
}

/** Overrides only blockConnected: everything else reaches the empty defaults. */
class ChainIfaceBlocksOnly : public interfaces::Chain::Notifications
{
public:
    void blockConnected(kernel::ChainstateRole, const interfaces::BlockInfo& block) override { heights.push_back(block.height); }
    // Written on the scheduler thread without a lock. Reading it is sound only after
    // waitForNotifications has returned and while no further block is on its way.
    std::vector<int> heights;
};

TEST(InterfacesChain, PartialListenerAndPoolReplayOrder)
{
    ChainIfaceNode n{{.blocks = 1}};
    interfaces::Chain& chain{*n.chain};
    const auto blocks_only{std::make_shared<ChainIfaceBlocksOnly>()};
    // Kept in a variable for the whole test, since dropping the handler would end the
    // registration.
    const auto handler{chain.handleNotifications(blocks_only)};

    // Two roots at different fee rates, a child of the cheaper one.
    const CTransactionRef cheap{n.AddFundedPoolTx(500)};
    const CTransactionRef rich{n.AddFundedPoolTx(200'000)};
    const CTransactionRef child{n.AddChildPoolTx(cheap, 0, 100'000)};
    ASSERT_TRUE(n.Mine(1));
    chain.waitForNotifications();
    chain.requestMempoolTransactions(*blocks_only);
    // Block 1 was mined before the listener registered, so only height 2 appears. The pool events
    // and the replay request leave no trace because the class does not override them.
    EXPECT_EQ(blocks_only->heights, std::vector<int>{2});

    // The block took them all; put them back and replay: roots first (richer first), then the child.
    const CTransactionRef cheap2{n.AddFundedPoolTx(500)};
    const CTransactionRef rich2{n.AddFundedPoolTx(200'000)};
    const CTransactionRef child2{n.AddChildPoolTx(cheap2, 0, 100'000)};
    // A plain local is enough here: the replay calls the listener directly, before
    // requestMempoolTransactions returns, so nothing is registered and no wait is needed before
    // Take.
    ChainIfaceRecorder replay;
    chain.requestMempoolTransactions(replay);
    const auto id{[](const CTransactionRef& tx) { return "added " + tx->GetHash().ToString().substr(0, 8); }};
    // The child pays 100,000 against 500 for its parent, yet it comes last. A listener must learn
    // of a parent before the transaction that spends it, so ancestry ranks above the fee rate.
    EXPECT_EQ(replay.Take(), (std::vector<std::string>{id(rich2), id(cheap2), id(child2)}));
}

TEST(InterfacesChain, WaitForNotificationsIfTipChanged)
{
    ChainIfaceNode n{{.blocks = 1}};
    interfaces::Chain& chain{*n.chain};
    // Hold the delivery thread inside a queued callback until released.
    std::promise<void> release;
    std::shared_future<void> released{release.get_future().share()};
    std::promise<void> entered;
    // The shared future is captured by value, so the callback holds its own share of the release
    // signal. The entered promise is captured by reference and is still alive, because the test
    // waits for it right below.
    n.node.validation_signals->QueueCallback([released, &entered] {
        entered.set_value();
        released.wait();
    });
    // Returns once the callback is running, so from here on the queue is known to be blocked and
    // not just likely to be.
    entered.get_future().wait();

    // The current tip: no wait, although the queue is stuck.
    chain.waitForNotificationsIfTipChanged(n.Tip()->GetBlockHash());

    // The zero hash waits until the stuck callback has run.
    std::atomic<bool> returned{false};
    // The wait has to run on a second thread, because this one must stay free to release the
    // callback; waiting here would deadlock.
    std::thread waiter{[&] {
        chain.waitForNotificationsIfTipChanged(uint256{});
        returned = true;
    }};
    // The pause gives a wrong early return time to show. If the thread is slow to start, the flag
    // is still false, so a loaded machine cannot make this check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    EXPECT_FALSE(returned);
    release.set_value();
    // Joining before the check makes the last read of the flag certain: the wait has returned by
    // then, or the test would still be standing here.
    waiter.join();
    EXPECT_TRUE(returned);

    // A tip that moved waits as well, and returns once the queue is through.
    chain.waitForNotificationsIfTipChanged(n.At(0)->GetBlockHash());
}

// ---------------------------------------------------------------------------------------------
// RPC hooks

JSONRPCRequest ChainIfaceRequest(const std::string& method)
{
    // Empty positional parameters and no node context, so this suits commands that read neither.
    JSONRPCRequest request;
    request.strMethod = method;
    request.params = UniValue{UniValue::VARR};
    return request;
}

// Runs a command and turns its outcome into a number: 0 if it succeeds, otherwise the code of the
// JSON error object it threw. Exceptions of another type pass through to the test.
int ChainIfaceErrorCode(const std::string& method)
{
    try {
        g_rpc_command_table.execute(ChainIfaceRequest(method));
    } catch (const UniValue& error) {
        return error.find_value("code").getInt<int>();
    }
    return 0;
}

/** A client command whose answer the test sets: a value, or an error code to throw. */
struct ChainIfaceCommand {
    // Must be declared before the command, whose callback reads it through the captured this. For
    // the same reason an object of this type must stay at one address while it is registered.
    std::string answer;
    int throw_code{0};
    int calls{0};
    CRPCCommand command;

    ChainIfaceCommand(const std::string& name, std::string answer_text)
        : answer{std::move(answer_text)},
          command{"test", name,
                  [this](const JSONRPCRequest&, UniValue& result, bool) {
                      // Counts before the throw, so calls that end in an error are included in the
                      // totals the test compares.
                      ++calls;
                      if (throw_code != 0) throw MakeJsonRpcError(throw_code, "from " + answer);
                      result = UniValue{answer};
                      return true;
                  },
                  {}, 0}
    {
    }
};

TEST(InterfacesChain, RpcHandlersFallThroughOnWalletNotFoundUnlessLast)
{
    // Without this the table could answer with the warm-up error instead of running the command.
    // The state is process-wide, so another test may have ended it already.
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    ChainIfaceNode n;
    interfaces::Chain& chain{*n.chain};
    const std::string name{"interfaceschaintestcall"};
    // Both commands carry one name, and the order of registration decides which is asked first.
    ChainIfaceCommand first{name, "first"};
    ChainIfaceCommand second{name, "second"};
    std::unique_ptr<interfaces::Handler> h1{chain.handleRpc(first.command)};
    std::unique_ptr<interfaces::Handler> h2{chain.handleRpc(second.command)};

    EXPECT_EQ(g_rpc_command_table.execute(ChainIfaceRequest(name)).get_str(), "first");

    // The code -18 means that this client does not know the wallet, so the table goes on to the
    // next one. With a single answer left, the second handler decides the result.
    first.throw_code = -18;
    EXPECT_EQ(g_rpc_command_table.execute(ChainIfaceRequest(name)).get_str(), "second");

    // The last handler's -18 reaches the caller.
    second.throw_code = -18;
    EXPECT_EQ(ChainIfaceErrorCode(name), -18);

    // Any other error of a handler that is not last stops there.
    first.throw_code = -8;
    second.throw_code = 0;
    EXPECT_EQ(ChainIfaceErrorCode(name), -8);
    // The first request never reached the second handler. The two requests in which the first
    // threw -18 did, and the one with -8 did not, which gives 2.
    EXPECT_EQ(second.calls, 2);

    // Disconnected: the first client is no longer called; twice is harmless.
    first.throw_code = 0;
    // Remembered before disconnecting, so the check is that the count stands still and does not
    // depend on its value.
    const int first_calls{first.calls};
    h1->disconnect();
    h1->disconnect();
    EXPECT_EQ(g_rpc_command_table.execute(ChainIfaceRequest(name)).get_str(), "second");
    EXPECT_EQ(first.calls, first_calls);
    h2.reset();
    // With both handlers gone the name itself is unknown again, which is a different answer from a
    // client's own error.
    EXPECT_EQ(ChainIfaceErrorCode(name), RPC_METHOD_NOT_FOUND);
    // One call more than before: the request made after the first client left. The last lookup did
    // not reach the released handler.
    EXPECT_EQ(second.calls, 3);
}

TEST(InterfacesChain, RpcHandlerDisconnectedDuringALookupAnswersFalse)
{
    ChainIfaceNode n;
    interfaces::Chain& chain{*n.chain};
    // The help listing copies the table's entries first and then runs them one by one: a lookup in
    // flight. The first client disconnects the second handler while that lookup runs.
    std::unique_ptr<interfaces::Handler> second_handler;
    // Counts whether the second command's body ran at all. The missing help text alone would not
    // show that, since an exception could have been swallowed.
    int second_calls{0};
    const CRPCCommand second{"test", "interfaceschaintestzz",
                             [&](const JSONRPCRequest&, UniValue&, bool) -> bool {
                                 ++second_calls;
                                 throw std::runtime_error{"interfaceschaintestzz help"};
                             },
                             {}, 0x7a7a};
    // The test depends on this command being run before the other one, which is why their names
    // differ only in the ending. It captures the second handler by reference, because that handler
    // is assigned only after this object is built. The thrown text is how a command delivers its
    // help.
    const CRPCCommand first{"test", "interfaceschaintestaa",
                            [&](const JSONRPCRequest&, UniValue&, bool) -> bool {
                                second_handler->disconnect();
                                throw std::runtime_error{"interfaceschaintestaa help"};
                            },
                            {}, 0x6161};
    const std::unique_ptr<interfaces::Handler> first_handler{chain.handleRpc(first)};
    second_handler = chain.handleRpc(second);
    const std::string text{g_rpc_command_table.help("", ChainIfaceRequest("help"))};
    // Shows that the listing did run the first command, so the absence checked next is not due to
    // an empty listing.
    EXPECT_NE(text.find("interfaceschaintestaa help"), std::string::npos);
    EXPECT_EQ(text.find("interfaceschaintestzz help"), std::string::npos);
    EXPECT_EQ(second_calls, 0);
}

// ---------------------------------------------------------------------------------------------
// Settings

struct ChainIfaceSettingsEnv : SettingsNode {
    // The arguments must be complete before the base is built, since it is the base that parses
    // them and opens the settings. An empty option adds nothing and leaves the default settings
    // file in use.
    explicit ChainIfaceSettingsEnv(const std::string& settings_option = "")
        : SettingsNode{"tw_interfaces_chain_settings", Args(settings_option)}
    {
    }

    // Static because it is called while the base class is being constructed, when there is no
    // finished object to call it on.
    static std::vector<std::string> Args(const std::string& settings_option)
    {
        // The same option twice: a single read gives the later value, red, and the list keeps both
        // in order.
        std::vector<std::string> args{"-color=blue", "-color=red"};
        if (!settings_option.empty()) args.push_back(settings_option);
        return args;
    }

    // Gives the saved settings as compact JSON, or a marker in angle brackets for the cases
    // without any. The markers cannot equal written JSON, so a comparison with "{}" tells an empty
    // settings file from a missing one.
    std::string FileText() const
    {
        fs::path path;
        if (!args.SettingsFilePath(&path)) return "<disabled>";
        const std::optional<std::string> text{FileBytes()};
        if (!text) return "<none>";
        UniValue parsed;
        if (!parsed.read(*text) || !parsed.isObject()) return "<unreadable>";
        // The file's own notice to people who open it is not a setting.
        UniValue settings{UniValue::VOBJ};
        for (const std::string& key : parsed.get_keys()) {
            if (key != "_warning_") settings.pushKV(key, parsed[key]);
        }
        return settings.write();
    }
};

TEST(InterfacesChain, SettingsUpdateOverwriteAndDelete)
{
    ChainIfaceSettingsEnv env;
    interfaces::Chain& chain{*env.chain};
    EXPECT_EQ(chain.getSetting("-color").get_str(), "red");
    // Fatal, because the next line reads the first element.
    ASSERT_EQ(chain.getSettingsList("-color").size(), 2U);
    EXPECT_EQ(chain.getSettingsList("-color")[0].get_str(), "blue");
    EXPECT_TRUE(chain.getRwSetting("wallet").isNull());

    // Skip writing: in memory only, the file untouched.
    EXPECT_TRUE(chain.overwriteRwSetting("wallet", UniValue{"w1"}, interfaces::SettingsAction::SKIP_WRITE));
    EXPECT_EQ(chain.getRwSetting("wallet").get_str(), "w1");
    // The value was readable in memory one line earlier, so the missing file shows that the two
    // states are separate and a skipped write leaves them apart.
    EXPECT_EQ(env.FileText(), "<none>");

    // Update in place, then write.
    EXPECT_TRUE(chain.updateRwSetting("wallet", [](common::SettingsValue& value) -> std::optional<interfaces::SettingsAction> {
        // The callback gets the current value by reference, here "w1" from the step that was not
        // written, and changes it in place. The file then holds "w1+w2", so a write also saves
        // what earlier calls had left unsaved.
        value = UniValue{value.get_str() + "+w2"};
        return interfaces::SettingsAction::WRITE;
    }));
    EXPECT_EQ(env.FileText(), "{\"wallet\":\"w1+w2\"}");

    // An update that reports no action: false, though the change stays in memory.
    EXPECT_FALSE(chain.updateRwSetting("other", [](common::SettingsValue& value) -> std::optional<interfaces::SettingsAction> {
        value = UniValue{3};
        return std::nullopt;
    }));
    // False from an update means that no action was carried out, not that the value was left as it
    // was. Callers that want no change must not touch the reference.
    EXPECT_EQ(chain.getRwSetting("other").getInt<int>(), 3);

    // Overwriting with the null value removes; deleting a missing name still writes when asked.
    EXPECT_TRUE(chain.overwriteRwSetting("other", UniValue{}, interfaces::SettingsAction::WRITE));
    EXPECT_TRUE(chain.getRwSetting("other").isNull());
    EXPECT_TRUE(chain.deleteRwSetting("wallet", interfaces::SettingsAction::SKIP_WRITE));
    // The deletion was in memory only, so the file still shows the state of the last write.
    EXPECT_EQ(env.FileText(), "{\"wallet\":\"w1+w2\"}");
    EXPECT_TRUE(chain.deleteRwSetting("never-set"));
    // A write saves the whole set of settings, so deleting an unrelated name also brings the
    // earlier unsaved removal of "wallet" to disk.
    EXPECT_EQ(env.FileText(), "{}");
}

TEST(InterfacesChain, SettingsFailedSaveAndThrowingUpdate)
{
    // A settings file in a directory that does not exist cannot be written.
    ChainIfaceSettingsEnv env{"-settings=missing-dir/settings.json"};
    interfaces::Chain& chain{*env.chain};
    EXPECT_FALSE(chain.overwriteRwSetting("wallet", UniValue{"w"}, interfaces::SettingsAction::WRITE));
    // A failed save does not roll back: the new value is in force for this process even though the
    // call returned false.
    EXPECT_EQ(chain.getRwSetting("wallet").get_str(), "w");

    // The exception passes through to the caller, and the half-made value is not kept. This
    // differs from a callback that returns no action, whose change stays.
    EXPECT_THROW(chain.updateRwSetting("fresh", [](common::SettingsValue& value) -> std::optional<interfaces::SettingsAction> {
        value = UniValue{"half-done"};
        throw std::runtime_error{"update failed"};
    }),
                 std::runtime_error);
    EXPECT_TRUE(chain.getRwSetting("fresh").isNull());
    // The lock was released: the settings are still usable.
    EXPECT_TRUE(chain.overwriteRwSetting("fresh", UniValue{1}, interfaces::SettingsAction::SKIP_WRITE));

    // Without a settings file a save is a broken expectation of the caller.
    ChainIfaceSettingsEnv disabled{"-nosettings"};
    // No action is given, so the default applies, and the default writes. With settings disabled
    // there is no path to write to, and this throws where a failed write would return false.
    EXPECT_THROW(disabled.chain->overwriteRwSetting("wallet", UniValue{"w"}), std::logic_error);
    EXPECT_TRUE(disabled.chain->overwriteRwSetting("wallet", UniValue{"w"}, interfaces::SettingsAction::SKIP_WRITE));
}

// ---------------------------------------------------------------------------------------------
// Block filters

TEST(InterfacesChain, BlockFilterQueriesNeedTheIndex)
{
    // The index keeps its files under the process-wide data directory, in the network's subdirectory.
    SelectChainParams(ChainType::REGTEST);
    ::TempDir datadir{"tw_interfaces_chain_filters"};
    // Undone explicitly at the end, because the forced option changes the process-wide arguments
    // that later tests read as well.
    ForcedSettings forced;
    forced.Force("-datadir", fs::PathToString(datadir.path()));
    // The data directory path is cached once worked out, so without this the index could still use
    // a directory from before the option was forced.
    g_args_manager.ResetPathCache();
    ChainIfaceNode n{{.blocks = 3}};
    interfaces::Chain& chain{*n.chain};
    const uint256 block{n.At(2)->GetBlockHash()};
    // Filter elements are raw script bytes. The first set holds the default payee of Mine, which
    // block 2 pays; the second holds a script that no block here pays.
    GCSFilter::ElementSet payee;
    const CScript script{ChainIfaceScript(0x11)};
    payee.emplace(script.begin(), script.end());
    GCSFilter::ElementSet stranger;
    const CScript other{ChainIfaceScript(0x77)};
    stranger.emplace(other.begin(), other.end());

    EXPECT_FALSE(chain.hasBlockFilterIndex(BlockFilterType::BASIC));
    // The empty optional means "cannot tell" and must not be read as "no match", or a wallet would
    // skip blocks that concern it.
    EXPECT_EQ(chain.blockFilterMatchesAny(BlockFilterType::BASIC, block, payee), std::nullopt);

    // The index gets a chain interface of its own through the factory, working on the same node
    // context. It therefore has to be gone before the fixture is.
    ASSERT_TRUE(InitBlockFilterIndex([&n] { return interfaces::CreateChainInterface(n.node); }, BlockFilterType::BASIC, 1 << 20,
                                     /*f_memory=*/true));
    BlockFilterIndex& index{*Assert(GetBlockFilterIndex(BlockFilterType::BASIC))};
    ASSERT_TRUE(index.Init());
    ASSERT_TRUE(index.StartBackgroundSync());
    // The first sync runs in the background, so this polls for up to 500 times 10 ms, 5 seconds.
    // Running out of time is not a failure in itself; the check that follows decides.
    for (int i = 0; i < 500 && !index.GetSummary().synced; ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
    ASSERT_TRUE(index.BlockUntilSyncedToCurrentChain());

    EXPECT_TRUE(chain.hasBlockFilterIndex(BlockFilterType::BASIC));
    EXPECT_FALSE(chain.hasBlockFilterIndex(BlockFilterType::V0));
    EXPECT_EQ(chain.blockFilterMatchesAny(BlockFilterType::BASIC, block, payee), true);
    EXPECT_EQ(chain.blockFilterMatchesAny(BlockFilterType::BASIC, block, stranger), false);
    // Now the index exists, but it has no filter for an unknown block. The answer is empty here
    // too, as it is for a filter type that was not built.
    EXPECT_EQ(chain.blockFilterMatchesAny(BlockFilterType::BASIC, uint256::ONE, payee), std::nullopt);
    EXPECT_EQ(chain.blockFilterMatchesAny(BlockFilterType::V0, block, payee), std::nullopt);

    // Stopped before it is destroyed, so that its background work no longer touches the node. Both
    // happen while the fixture is alive.
    index.Stop();
    DestroyAllBlockFilterIndexes();
    EXPECT_FALSE(chain.hasBlockFilterIndex(BlockFilterType::BASIC));
    forced.Clear();
    // Clears the cached path again, since it points into a temporary directory that is removed
    // when this test ends.
    g_args_manager.ResetPathCache();
}

} // namespace
} // namespace interfaces_chain_tests
