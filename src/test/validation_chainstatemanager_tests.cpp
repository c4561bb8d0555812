// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <validation.h>

#include <arith_uint256.h>
#include <chain.h>
#include <common/args.h>
#include <node/chainstatemanager_args.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/check_failure.h>
#include <test/util/logcapture.h>
#include <uint256.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

/** The names of this process's threads that are script-check workers (the system's names carry a
 *  "b-" prefix). */
std::multiset<std::string> ChainmanTestWorkerNames()
{
    // A multiset keeps duplicates, so two workers sharing a name would show up as a mismatch
    // instead of collapsing into one entry.
    std::multiset<std::string> names;
    // Linux only: the directory holds one entry per thread of the process, and its comm file holds
    // the thread's name. A thread that ends between the listing and the open leaves the name
    // empty, which the prefix test below drops.
    for (const auto& task : std::filesystem::directory_iterator{"/proc/self/task"}) {
        std::ifstream comm{task.path() / "comm"};
        std::string name;
        std::getline(comm, name);
        // Cutting the two prefix characters turns "b-scriptch.3" into "scriptch.3", the form the
        // test builds for comparison.
        if (name.starts_with("b-scriptch.")) names.insert(name.substr(2));
    }
    return names;
}

/** Waits (at most a few seconds) until the workers have named themselves, or, for a count of 0, until
 *  the ones that were joined are gone: a join returns when the thread has ended, a moment before the
 *  system takes its entry out of /proc/self/task. */
std::multiset<std::string> ChainmanTestAwaitWorkers(size_t count)
{
    // The steady clock is unaffected by SetMockTime, so the wait ends even while a test has frozen
    // the node's time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    std::multiset<std::string> names = ChainmanTestWorkerNames();
    // Only the number of names is waited for; comparing the names themselves is left to the
    // caller. On a timeout the last reading is returned, so the caller's check fails and prints
    // what was there.
    while (names.size() != count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
        names = ChainmanTestWorkerNames();
    }
    return names;
}

/** Restores real time when the test ends. */
struct ChainmanTestMockTime {
    // The mock clock is global to the process, so the reset is tied to scope: it also happens when
    // a failed ASSERT leaves the test early.
    explicit ChainmanTestMockTime(int64_t seconds) { SetMockTime(seconds); }
    ~ChainmanTestMockTime() { SetMockTime(0); }
    // Not copyable, because the copy's destructor would put real time back while the first object
    // is still in use.
    ChainmanTestMockTime(const ChainmanTestMockTime&) = delete;
    ChainmanTestMockTime& operator=(const ChainmanTestMockTime&) = delete;
};

} // namespace

// Follows a -par value through argument parsing into the options, then into the number and names
// of the threads the manager starts. Threads are counted for the whole process, so the test needs
// a state with no other script-check workers alive.
TEST(ChainstateManager, ScriptCheckWorkersFromPar)
{
    // Workers left over from an earlier test in the same process would be counted as this
    // manager's, so their absence is a precondition.
    ASSERT_TRUE(ChainmanTestAwaitWorkers(0).empty());
    struct Case {
        std::string par;
        size_t workers;
    };
    // The additional threads are one fewer than the -par value, with a ceiling of 15: 1 gives 0, 4
    // gives 3, and 20 would give 19 but gives 15.
    for (const Case& c : std::vector<Case>{{"1", 0}, {"20", 15}, {"4", 3}}) {
        SCOPED_TRACE("-par=" + c.par);
        TestChainmanEnv env;
        ArgsManager args;
        args.AddArg("-par=<n>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        // Must be a named string that outlives the parse, since argv below holds only a pointer
        // into it.
        const std::string arg{"-par=" + c.par};
        const char* argv[] = {"tarnwickd", arg.c_str()};
        std::string error;
        ASSERT_TRUE(args.ParseCommandLine(2, argv, error)) << error;
        ChainstateManager::Options options = env.Options();
        ASSERT_TRUE(node::ApplyArgsManOptions(args, options));

        // Starts capturing before the manager is made, because the line about the thread count is
        // logged during construction.
        LogCapture log;
        {
            // The inner scope ends the manager's life while env and log still exist, so that the
            // disappearance of its workers can be checked inside the same case.
            auto chainman = env.Make(std::move(options));
            EXPECT_TRUE(log.Contains(strprintf("Script verification uses %d additional threads", c.workers)));
            EXPECT_EQ(chainman->m_check_queue.HasThreads(), c.workers > 0);
            std::multiset<std::string> expected;
            // Workers are numbered from 0, so the case "4" expects scriptch.0, scriptch.1 and
            // scriptch.2.
            for (size_t i = 0; i < c.workers; ++i) expected.insert("scriptch." + std::to_string(i));
            EXPECT_EQ(ChainmanTestAwaitWorkers(c.workers), expected);
        }
        // Destroying the manager joins every worker.
        EXPECT_TRUE(ChainmanTestAwaitWorkers(0).empty());
    }

    // A negative count (from a -par that leaves no thread) starts none.
    TestChainmanEnv env;
    ChainstateManager::Options options = env.Options();
    // Written straight into the options, so it is the manager's own handling of a negative count
    // that is exercised, not the argument parsing.
    options.script_threads = -6;
    LogCapture log;
    auto chainman = env.Make(std::move(options));
    EXPECT_TRUE(log.Contains("Script verification uses 0 additional threads"));
    // One reading without a wait is enough here: the last loop pass already waited for its workers
    // to go.
    EXPECT_TRUE(ChainmanTestWorkerNames().empty());
}

// Options left unset are filled in from the chain parameters while the manager is built, and
// options that were set must win over them. The second half uses values that differ from the
// parameters, so a wrong choice shows.
TEST(ChainstateManager, UnsetOptionsComeFromTheChainParameters)
{
    const arith_uint256 network_work{0x123456};
    const uint256 network_assume_valid{uint256{0xab}};
    // Running both defaults shows that the option follows the parameter, 1 for true and 0 for
    // false, and is not a constant.
    for (const bool consistency_default : {true, false}) {
        TestChainmanEnv env;
        // The parameters have to be final before env.Make(), which is where the unset options are
        // resolved.
        env.params.SetMinimumChainWork(network_work);
        env.params.SetDefaultAssumeValid(network_assume_valid);
        env.params.SetConsistencyChecksDefault(consistency_default);
        auto chainman = env.Make();
        EXPECT_EQ(chainman->m_options.check_block_index, consistency_default ? 1 : 0);
        EXPECT_EQ(chainman->MinimumChainWork(), network_work);
        EXPECT_EQ(chainman->AssumedValidBlock(), network_assume_valid);
        EXPECT_EQ(chainman->m_options.datadir, env.dir.path());
    }

    // Values that are set, zero included, are kept.
    TestChainmanEnv env;
    env.params.SetMinimumChainWork(network_work);
    env.params.SetDefaultAssumeValid(network_assume_valid);
    ChainstateManager::Options options = env.Options();
    // The three settings from here on would be lost if zero or null were read as "unset": the null
    // assumed-valid hash, for one, would turn into the hash from the parameters.
    options.check_block_index = 0;
    options.minimum_chain_work = arith_uint256{7};
    options.assumed_valid_block = uint256{};
    // The two cache sizes differ, 65536 and 131072, so swapping them on the way would be noticed.
    options.script_cache_bytes = 1 << 16;
    options.sig_cache_bytes = 1 << 17;
    auto chainman = env.Make(std::move(options));
    EXPECT_EQ(chainman->m_options.check_block_index, 0);
    EXPECT_EQ(chainman->MinimumChainWork(), arith_uint256{7});
    EXPECT_TRUE(chainman->AssumedValidBlock().IsNull());
    EXPECT_EQ(chainman->m_options.script_cache_bytes, size_t{1} << 16);
    EXPECT_EQ(chainman->m_options.sig_cache_bytes, size_t{1} << 17);
    // Addresses are compared, not contents: the manager refers to the objects of env. That is why
    // env is declared first and so destroyed last.
    EXPECT_EQ(&chainman->GetParams(), &env.params);
    EXPECT_EQ(&chainman->GetNotifications(), &env.notifications);
}

TEST(ChainstateManager, InitialStateOfTheBookkeeping)
{
    TestChainmanEnv env;
    auto chainman = env.Make();
    LOCK(cs_main);
    EXPECT_TRUE(chainman->IsInitialBlockDownload());
    EXPECT_EQ(chainman->m_sequence_counter, 2);
    EXPECT_EQ(chainman->m_reverse_sequence_counter, -1);
    EXPECT_EQ(chainman->m_last_precious_work, arith_uint256{0});
    EXPECT_EQ(chainman->m_best_header, nullptr);
    EXPECT_EQ(chainman->m_best_invalid_block, nullptr);
    EXPECT_TRUE(chainman->m_failed_block_set.empty());
    EXPECT_EQ(chainman->m_total_coinstip_cache, 0);
    EXPECT_EQ(chainman->m_total_coinsdb_cache, 0);
    EXPECT_TRUE(chainman->m_script_threads_enabled);
    EXPECT_EQ(chainman->num_blocks_total, 0);
    EXPECT_EQ(chainman->m_warning_caches.size(), 29U);
    EXPECT_FALSE(chainman->m_snapshot_done_callback);
    // With no chainstate added, asking for the active one trips a check; the helper returns the
    // text of that check, which has to name the missing pointer.
    EXPECT_NE(CheckFailureText([&] { chainman->ActiveChainstate(); }).find("m_active_chainstate"), std::string::npos);
    EXPECT_TRUE(chainman->GetAll().empty());
    EXPECT_FALSE(chainman->IsSnapshotActive());
    EXPECT_EQ(chainman->SnapshotBlockhash(), std::nullopt);
    EXPECT_EQ(chainman->GetSnapshotBaseBlock(), nullptr);
    // An absent base has to be nullopt and not 0, since 0 is the height of genesis.
    EXPECT_EQ(chainman->GetSnapshotBaseHeight(), std::nullopt);
}

// Builds a normal chainstate and then a snapshot one over the same block index entries, and checks
// after each change which of them the accessors pick.
TEST(ChainstateManager, ChainstatesAndSnapshotAccessors)
{
    TestChainmanEnv env;
    auto chainman = env.Make();
    LOCK(cs_main);
    Chainstate& normal = chainman->AddChainstate();
    // Extending from nullptr starts with genesis, so chain[i] is the entry at height i and the
    // tip, chain[3], has height 3.
    const std::vector<CBlockIndex*> chain = TestChainmanExtend(*chainman, nullptr, 4);
    normal.m_chain.RebuildToTip(chain[3]);

    EXPECT_EQ(&chainman->ActiveChainstate(), &normal);
    EXPECT_EQ(chainman->ActiveTip(), chain[3]);
    EXPECT_EQ(chainman->ActiveHeight(), 3);
    EXPECT_EQ(chainman->GetAll(), std::vector<Chainstate*>{&normal});
    EXPECT_EQ(&chainman->ChainstateForIndexing(), &normal);
    EXPECT_FALSE(chainman->IsSnapshotActive());
    EXPECT_EQ(chainman->SnapshotBlockhash(), std::nullopt);
    EXPECT_EQ(chainman->GetSnapshotBaseHeight(), std::nullopt);

    // Passing a block hash makes this a snapshot chainstate with chain[2] as its base. Adding it
    // also makes it the active one: the checks below see it as active without a SetActive call.
    Chainstate& snapshot = chainman->AddChainstate(chain[2]->GetBlockHash());
    snapshot.m_chain.RebuildToTip(chain[2]);
    EXPECT_EQ((chainman->GetAll()), (std::vector<Chainstate*>{&normal, &snapshot}));
    // Indexes follow the chainstate validating from genesis while two exist.
    EXPECT_EQ(&chainman->ChainstateForIndexing(), &normal);
    EXPECT_TRUE(chainman->IsSnapshotActive());
    EXPECT_EQ(chainman->SnapshotBlockhash(), chain[2]->GetBlockHash());
    EXPECT_EQ(chainman->GetSnapshotBaseBlock(), chain[2]);
    EXPECT_EQ(chainman->GetSnapshotBaseHeight(), 2);

    // Disabled chainstates are left out; with one usable chainstate indexes follow the active one.
    normal.m_disabled = true;
    EXPECT_EQ(chainman->GetAll(), std::vector<Chainstate*>{&snapshot});
    EXPECT_EQ(&chainman->ChainstateForIndexing(), &snapshot);

    // The snapshot chainstate exists but is not the active one.
    normal.m_disabled = false;
    // The snapshot accessors answer for the active chainstate, not for whether a snapshot exists,
    // so they go back to empty although the snapshot chainstate is still there.
    chainman->SetActive(normal);
    EXPECT_FALSE(chainman->IsSnapshotActive());
    EXPECT_EQ(chainman->SnapshotBlockhash(), std::nullopt);
    EXPECT_EQ(chainman->GetSnapshotBaseBlock(), nullptr);
}

// Each condition that holds the node in initial download is tried while the others are met, then
// all are met at once, and at last each is broken again to show that the latch stays put.
TEST(ChainstateManager, InitialDownloadLatchNeverGoesBack)
{
    const int64_t now{1'900'000'000};
    // A frozen clock makes tip ages exact to the second; with a running clock the checks at the
    // age limit could go either way.
    ChainmanTestMockTime mock{now};
    TestChainmanEnv env;
    ChainstateManager::Options options = env.Options();
    // Work grows by one per entry here, so chain[1] with 2 falls short of this minimum and
    // chain[3] with 4 passes it.
    options.minimum_chain_work = arith_uint256{3};
    auto chainman = env.Make(std::move(options));
    LogCapture log;
    LOCK(cs_main);
    Chainstate& cs = chainman->AddChainstate();

    // No tip yet.
    EXPECT_TRUE(chainman->UpdateIBDStatus());
    const std::vector<CBlockIndex*> chain = TestChainmanExtend(*chainman, nullptr, 4);
    // Too little work (genesis and height 1 have 1 and 2).
    cs.m_chain.RebuildToTip(chain[1]);
    // The tip is given the current time, so that missing work is the only thing left to hold the
    // latch.
    chain[1]->nTime = static_cast<uint32_t>(now);
    EXPECT_TRUE(chainman->UpdateIBDStatus());

    // Enough work but 24 hours and one second old: still in initial download.
    cs.m_chain.RebuildToTip(chain[3]);
    chain[3]->nTime = static_cast<uint32_t>(now - DEFAULT_MAX_TIP_AGE - 1);
    EXPECT_TRUE(chainman->UpdateIBDStatus());

    // A fresh tip, but blocks are being imported, or the files are being reindexed.
    chain[3]->nTime = static_cast<uint32_t>(now - DEFAULT_MAX_TIP_AGE);
    chainman->m_blockman.m_importing = true;
    EXPECT_TRUE(chainman->UpdateIBDStatus());
    chainman->m_blockman.m_importing = false;
    chainman->m_blockman.m_files_indexed = false;
    EXPECT_TRUE(chainman->UpdateIBDStatus());
    chainman->m_blockman.m_files_indexed = true;
    // By now every condition for leaving is met, yet the answer is still true: this getter reads
    // the latch, and UpdateIBDStatus() is what moves it.
    EXPECT_TRUE(chainman->IsInitialBlockDownload());
    EXPECT_FALSE(log.Contains("Leaving InitialBlockDownload"));

    // The call that flips the latch already returns the new state.
    EXPECT_FALSE(chainman->UpdateIBDStatus());
    EXPECT_FALSE(chainman->IsInitialBlockDownload());
    EXPECT_TRUE(log.Contains("Leaving InitialBlockDownload (latching to false)"));

    // Nothing brings it back: an old tip, a tip without work, an import, no tip at all.
    chain[3]->nTime = 0;
    chainman->m_blockman.m_importing = true;
    cs.m_chain.RebuildToTip(chain[0]);
    EXPECT_FALSE(chainman->UpdateIBDStatus());
    cs.m_chain.RebuildToTip(nullptr);
    EXPECT_FALSE(chainman->UpdateIBDStatus());
    chainman->m_blockman.m_importing = false;
    EXPECT_FALSE(chainman->IsInitialBlockDownload());
    size_t leaving = 0;
    // Each matching line adds one, so a message logged again by the later calls would make the
    // count 2.
    for (const std::string& line : log.lines) leaving += line.find("Leaving InitialBlockDownload") != std::string::npos;
    EXPECT_EQ(leaving, 1U);
}

TEST(ChainstateManager, TipAgeLimitComesFromTheOptions)
{
    const int64_t now{1'900'000'000};
    ChainmanTestMockTime mock{now};
    TestChainmanEnv env;
    ChainstateManager::Options options = env.Options();
    // Replaces the default limit of a day with ten minutes. At an age of 601 seconds the tip is
    // too old, at 600 it is recent enough; under the default both would have ended the initial
    // download.
    options.tip_age_limit = std::chrono::seconds{600};
    auto chainman = env.Make(std::move(options));
    LOCK(cs_main);
    Chainstate& cs = chainman->AddChainstate();
    const std::vector<CBlockIndex*> chain = TestChainmanExtend(*chainman, nullptr, 2);
    cs.m_chain.RebuildToTip(chain[1]);
    chain[1]->nTime = static_cast<uint32_t>(now - 601);
    EXPECT_TRUE(chainman->UpdateIBDStatus());
    chain[1]->nTime = static_cast<uint32_t>(now - 600);
    EXPECT_FALSE(chainman->UpdateIBDStatus());
}

// AnnounceHeaderTip() compares the best header with the one it announced last, and notifies only
// when they differ. Its return value says whether it notified.
TEST(ChainstateManager, AnnounceHeaderTipNotifiesOncePerChange)
{
    TestChainmanEnv env;
    auto chainman = env.Make();
    // No best header: nothing to announce.
    EXPECT_FALSE(chainman->AnnounceHeaderTip());
    EXPECT_TRUE(env.notifications.HeaderTips().empty());

    std::vector<CBlockIndex*> chain;
    {
        LOCK(cs_main);
        // Extending also moves m_best_header, which the assertion confirms and the announcement
        // below depends on. The heights are 0 to 2.
        chain = TestChainmanExtend(*chainman, nullptr, 3);
        ASSERT_EQ(chainman->m_best_header, chain[2]);
    }
    // Called after the scope above has released cs_main, as are the other announcements in this
    // test.
    EXPECT_TRUE(chainman->AnnounceHeaderTip());
    // The best header is now the last one announced, so the repeat returns false and adds no entry
    // to the recorded tips.
    EXPECT_FALSE(chainman->AnnounceHeaderTip());
    auto tips = env.notifications.HeaderTips();
    ASSERT_EQ(tips.size(), 1U);
    EXPECT_EQ(tips[0].state, SynchronizationState::INIT_DOWNLOAD);
    EXPECT_EQ(tips[0].height, 2);
    EXPECT_EQ(tips[0].time, chain[2]->GetBlockTime());
    EXPECT_FALSE(tips[0].presync);
    EXPECT_EQ(WITH_LOCK(cs_main, return chainman->m_last_announced_header), chain[2]);

    // A new best header during a reindex.
    chainman->m_blockman.m_files_indexed = false;
    {
        LOCK(cs_main);
        chain = TestChainmanExtend(*chainman, chain[2], 1);
    }
    EXPECT_TRUE(chainman->AnnounceHeaderTip());
    EXPECT_FALSE(chainman->AnnounceHeaderTip());
    // Fetched again because the earlier vector is a copy that does not grow with new
    // notifications.
    tips = env.notifications.HeaderTips();
    ASSERT_EQ(tips.size(), 2U);
    EXPECT_EQ(tips[1].state, SynchronizationState::INIT_REINDEX);
    EXPECT_EQ(tips[1].height, 3);
}

TEST(ChainstateManager, SynchronizationState)
{
    // The first argument is whether the node is in initial download, the second whether the block
    // files are indexed. Once the first is false, the second makes no difference.
    EXPECT_EQ(GetSynchronizationState(false, false), SynchronizationState::POST_INIT);
    EXPECT_EQ(GetSynchronizationState(false, true), SynchronizationState::POST_INIT);
    EXPECT_EQ(GetSynchronizationState(true, true), SynchronizationState::INIT_DOWNLOAD);
    EXPECT_EQ(GetSynchronizationState(true, false), SynchronizationState::INIT_REINDEX);
    // Pins the numeric values, so that reordering the enumerators is caught here.
    EXPECT_EQ(static_cast<int>(SynchronizationState::INIT_REINDEX), 0);
    EXPECT_EQ(static_cast<int>(SynchronizationState::INIT_DOWNLOAD), 1);
    EXPECT_EQ(static_cast<int>(SynchronizationState::POST_INIT), 2);
}
