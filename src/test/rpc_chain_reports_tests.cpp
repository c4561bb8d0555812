// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/blockchain.h>

#include <chain.h>
#include <consensus/params.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/warnings.h>
#include <primitives/block.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/forced_settings.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

/** Regtest with a 144-block signalling window, testdummy locking in by signal and activating at
 *  4032 for 2016 blocks, taproot always active and segwit buried at height 10. */
class ChainReportsParams : public TestChainmanParams
{
public:
    // Both testdummy heights are multiples of the 144-block window (4032 = 28 * 144, 4032 + 2016 =
    // 6048 = 42 * 144), so activation and expiry fall on period boundaries. The expected heights
    // in the deployment test are derived from these numbers and must change together with them.
    ChainReportsParams()
    {
        consensus.nMinerConfirmationWindow = 144;
        // 108 of 144 blocks is 75 percent. Extend() signals in each header it builds, so a full
        // period after the first clears this easily.
        consensus.nActivationThreshold = 108;
        Consensus::VersionBitsDeployment& dummy{consensus.deployments[Consensus::DEPLOYMENT_TESTDUMMY]};
        dummy.bit = 28;
        // With a start time of 0 no block has to wait for the clock: testdummy leaves "defined" at
        // the first period boundary, height 144.
        dummy.nStartTime = 0;
        dummy.nTimeout = Consensus::VersionBitsDeployment::NO_TIMEOUT;
        // Lock-in comes at height 288, and this minimum holds the deployment in "locked_in" until
        // 4032, which gives the tests a long stretch of that state to sample.
        dummy.min_activation_height = 4032;
        // The last active height is 4032 + 2016 - 1 = 6047, and 6048 is the first expired one.
        dummy.active_duration = 2016;
        consensus.deployments[Consensus::DEPLOYMENT_TAPROOT].nStartTime = Consensus::VersionBitsDeployment::ALWAYS_ACTIVE;
        consensus.nSegwitHeight = 10;
    }
};

/** A node context around a chainstate manager whose block index the test builds by hand, with the
 *  blockchain commands in a table of its own. */
struct ChainReportsNode {
    ::TempDir dir{"tw_rpc_chain_reports"};
    // Members are destroyed in reverse order of declaration. The node, and the manager it owns,
    // therefore goes before the parameters, notifications and interrupt it was built with, and the
    // temporary directory goes last. Keep the node below them.
    util::SignalInterrupt interrupt;
    TestChainmanNotifications notifications;
    ChainReportsParams params;
    node::NodeContext node;
    RPCCommandTable table;

    ChainReportsNode()
    {
        // The block manager is given this directory as its blocks directory and a database path
        // beneath it, so it is created before the manager is constructed.
        fs::create_directories(dir / "blocks");
        node.warnings = std::make_unique<node::Warnings>();
        // The object is stored through the node's base class pointer, but its real type is
        // TestChainstateManager. Chainman() depends on that.
        node.chainman = std::make_unique<TestChainstateManager>(
            interrupt,
            ChainstateManager::Options{.chainparams = params, .datadir = dir.path(), .notifications = notifications,
                                       .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20},
            node::BlockManager::Options{.chainparams = params, .blocks_dir = dir / "blocks", .notifications = notifications,
                                        .block_tree_db = DBParams{.db_path = dir / "blocks" / "index", .cache_size = 1 << 20}});
        // The commands go into this fixture's own table, so Call() reaches them without the
        // process-wide RPC table.
        RegisterBlockchainRPCs(table);
        // Warmup belongs to the process and not to a fixture. Several fixtures are built in one
        // run, so the state is ended only if it is still on.
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    }

    // The cast is unchecked. It holds because the constructor puts a TestChainstateManager into
    // node.chainman; a test that replaces the manager must keep that type.
    TestChainstateManager& Chainman() { return static_cast<TestChainstateManager&>(*node.chainman); }

    /** n header entries on from (the genesis block first when from is null), each signalling bit 28. */
    std::vector<CBlockIndex*> Extend(CBlockIndex* from, int n, uint32_t salt = 0) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        // The genesis block counts towards n, so Extend(nullptr, 6) returns heights 0 to 5 and a
        // position in the vector equals the height. When extending from an existing entry, that
        // entry is not returned: Extend(main_entries[7], 2) gives heights 8 and 9. Callers use
        // back() or index 0 of the result, so n must be at least 1.
        std::vector<CBlockIndex*> added;
        ChainstateManager& chainman{Chainman()};
        if (from == nullptr) {
            from = chainman.m_blockman.AddToBlockIndex(params.GenesisBlock(), chainman.m_best_header);
            added.push_back(from);
        }
        // Each new header is built on the entry added just before it, because from moves along
        // with the loop.
        while (static_cast<int>(added.size()) < n) {
            // Branches that share a parent need different salts, so that their headers, and with
            // them their hashes, differ. The tests give each side branch a salt of its own.
            CBlockHeader header{TestChainmanHeader(from, salt)};
            // The bit is ORed in to keep the rest of the version. It has to be set before the
            // header enters the index, since the version is part of the block hash.
            header.nVersion |= 1 << 28;
            // This adds an index entry and can move m_best_header forward, but it does not touch
            // any chainstate's chain. A test has to call RebuildToTip() for the blocks to become
            // the active chain, and a branch left out of that call stays a side branch.
            from = chainman.m_blockman.AddToBlockIndex(header, chainman.m_best_header);
            added.push_back(from);
        }
        return added;
    }

    // Runs a command as a client would, with the parameters as JSON array text, so argument
    // parsing and the documentation check are part of what is tested. The tests close their
    // cs_main scope before calling this.
    UniValue Call(const std::string& method, const std::string& params_json = "[]")
    {
        JSONRPCRequest req;
        req.strMethod = method;
        UniValue parsed;
        // Malformed parameter text is a mistake in the test itself, so it stops here and does not
        // turn into an RPC error.
        Assert(parsed.read(params_json));
        req.params = parsed;
        // The handlers find the chainstate manager through this context, which ties each request
        // to one fixture's node.
        req.context = &node;
        return table.execute(req);
    }
    // Flattens an RPC error to its code, a space and its message, such as "-5 Block not found", so
    // one string comparison covers both.
    std::string ErrorText(const std::string& method, const std::string& params_json)
    {
        try {
            Call(method, params_json);
        } catch (const UniValue& error) {
            return error.find_value("code").write() + " " + error.find_value("message").get_str();
        }
        // A call that unexpectedly succeeds yields this word, so the comparison fails with
        // readable text.
        return "success";
    }
};

// Builds a one-element JSON parameter list, ["<hash>"], for commands whose first argument is a
// block hash.
std::string ChainReportsQuoted(const CBlockIndex* entry) { return "[\"" + entry->GetBlockHash().GetHex() + "\"]"; }

// The sets hold the heights whose data or undo flag is removed; an empty expected value means that
// no prune height is reported.
struct ChainReportsPruneCase {
    const char* name;
    int chain_length;
    std::set<int> without_data;
    std::set<int> without_undo;
    std::optional<int> expected;
};

TEST(RpcChainReports, PruneHeightIsTheHighestBlockMissingDataOrUndo)
{
    // With a length of 6 the heights are 0 to 5. Removing undo at 2 and 4 must give 4, although
    // block 3 between them is complete and so is block 5 above. Missing data and missing undo each
    // count by themselves.
    const std::vector<ChainReportsPruneCase> cases{
        {"genesis only", 1, {}, {}, std::nullopt},
        {"nothing pruned", 6, {}, {}, std::nullopt},
        {"the genesis block never counts", 6, {0}, {0}, std::nullopt},
        {"the tip without data", 6, {5}, {}, 5},
        {"the tip without undo", 6, {}, {5}, 5},
        {"the oldest blocks pruned", 6, {1, 2}, {1, 2}, 2},
        {"a gap above kept blocks", 6, {3}, {}, 3},
        {"an undo gap", 6, {}, {2, 4}, 4},
    };
    for (const ChainReportsPruneCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new node, so flags cleared for one case cannot reach the next. The lock
        // below is declared after it and is therefore released before the node is destroyed.
        ChainReportsNode chain;
        LOCK(::cs_main);
        Chainstate& chainstate{chain.Chainman().AddChainstate()};
        const std::vector<CBlockIndex*> entries{chain.Extend(nullptr, c.chain_length)};
        for (CBlockIndex* entry : entries) {
            // Entries made from bare headers have neither data nor undo, so both flags are set
            // first and then taken away one by one for the heights of the case.
            entry->nStatus |= BLOCK_HAVE_MASK;
            if (c.without_data.contains(entry->nHeight)) entry->nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA);
            if (c.without_undo.contains(entry->nHeight)) entry->nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_UNDO);
        }
        chainstate.m_chain.RebuildToTip(entries.back());
        EXPECT_EQ(GetPruneHeight(chain.Chainman().m_blockman, chainstate.m_chain), c.expected);
    }
    // A chain without any block has no tip to start from and must also yield no height.
    ChainReportsNode empty;
    CChain no_blocks;
    EXPECT_EQ(WITH_LOCK(::cs_main, return GetPruneHeight(empty.Chainman().m_blockman, no_blocks)), std::nullopt);
}

TEST(RpcChainReports, BlockchainInfoKeysFlexCapAndHeaders)
{
    ForcedSettings settings;
    // With this setting each reply is compared with the command's documented result, so a key that
    // is missing from the documentation fails the call as well.
    settings.Force("-rpcdoccheck", true);
    ChainReportsNode chain;
    CBlockIndex* tip;
    {
        LOCK(::cs_main);
        Chainstate& chainstate{chain.Chainman().AddChainstate()};
        const std::vector<CBlockIndex*> entries{chain.Extend(nullptr, 3)};
        tip = entries.back();
        chainstate.m_chain.RebuildToTip(tip);
    }
    // At the tip's own time its age is 0, which keeps the stall warning out of the empty warnings
    // list expected below.
    SetMockTime(tip->GetBlockTime());
    const UniValue info{chain.Call("getblockchaininfo")};
    // Comparing vectors pins the order of the keys as well as their presence. On this unpruned
    // node "pruned" is the only key about pruning.
    EXPECT_EQ(info.get_keys(), (std::vector<std::string>{"chain", "blocks", "flexcap", "headers", "bestblockhash", "bits",
                                                         "target", "difficulty", "time", "mediantime", "verificationprogress",
                                                         "initialblockdownload", "chainwork", "size_on_disk", "pruned", "warnings"}));
    EXPECT_EQ(info.find_value("chain").get_str(), "regtest");
    EXPECT_EQ(info.find_value("blocks").getInt<int>(), 2);
    EXPECT_EQ(info.find_value("headers").getInt<int>(), 2);
    EXPECT_EQ(info.find_value("bits").get_str(), "207fffff");
    EXPECT_EQ(info.find_value("bestblockhash").get_str(), tip->GetBlockHash().GetHex());
    // Two of three times: the median is the middle one, which is the time of height 1.
    EXPECT_EQ(info.find_value("mediantime").getInt<int64_t>(), tip->pprev->GetBlockTime());
    EXPECT_FALSE(info.find_value("pruned").get_bool());
    EXPECT_EQ(info.find_value("warnings").write(), "[]");

    struct FlexCase {
        uint64_t cap;
        std::string json;
    };
    // Values up to 2^63 - 1 are written as JSON numbers, and from 2^63 on as strings. The two
    // middle cases sit on either side of that limit and the last one is the largest uint64_t.
    for (const FlexCase& f : {FlexCase{2'400'000, "2400000"}, FlexCase{9223372036854775807ULL, "9223372036854775807"},
                              FlexCase{9223372036854775808ULL, "\"9223372036854775808\""},
                              FlexCase{18446744073709551615ULL, "\"18446744073709551615\""}}) {
        WITH_LOCK(::cs_main, tip->nFlexCap = f.cap);
        EXPECT_EQ(chain.Call("getblockchaininfo").find_value("flexcap").write(), f.json);
    }

    // The header height comes from m_best_header and not from the chain, so clearing it gives -1
    // while the chain still has its tip at height 2. This comes last because the pointer is not
    // restored.
    WITH_LOCK(::cs_main, chain.Chainman().m_best_header = nullptr);
    EXPECT_EQ(chain.Call("getblockchaininfo").find_value("headers").getInt<int>(), -1);
    EXPECT_EQ(chain.Call("getchainstates").find_value("headers").getInt<int>(), -1);
    // Mock time is shared by the whole process; 0 hands the clock back to the system for the tests
    // that follow.
    SetMockTime(0);
}

TEST(RpcChainReports, StallWarningFollowsTheTipAge)
{
    ChainReportsNode chain;
    CBlockIndex* tip;
    {
        LOCK(::cs_main);
        Chainstate& chainstate{chain.Chainman().AddChainstate()};
        tip = chain.Extend(nullptr, 2).back();
        chainstate.m_chain.RebuildToTip(tip);
    }
    // 36 minutes are 2160 seconds, and the warning needs an age above that. At 2160 there is none,
    // while 2161 and 2170 both round down to 36 minutes and give this same text.
    const std::string stalled{"Tarnwick node: tip has stood still for 36 minutes"};
    LogCapture log;
    struct AgeCase {
        int64_t age;
        std::string warnings;
    };
    // The order matters for the log count further down. The ages 2161 and 2170 follow each other
    // with an unchanged text, 2220 changes it to 37 minutes, and -5, a tip ahead of the clock,
    // clears the warning.
    for (const AgeCase& c : {AgeCase{2160, "[]"}, AgeCase{2161, "[\"" + stalled + "\"]"}, AgeCase{2170, "[\"" + stalled + "\"]"},
                             AgeCase{2220, "[\"Tarnwick node: tip has stood still for 37 minutes\"]"}, AgeCase{-5, "[]"}}) {
        SetMockTime(tip->GetBlockTime() + c.age);
        EXPECT_EQ(chain.Call("getblockchaininfo").find_value("warnings").write(), c.warnings) << c.age;
    }
    SetMockTime(0);
    // Logged when set and when its text changed, not again for the same text.
    size_t stalled_lines{0};
    // The comparison adds 1 for a matching line and 0 otherwise. The count is taken before the
    // deprecated part below raises the same warning again.
    for (const std::string& line : log.lines) stalled_lines += line.find(stalled) != std::string::npos;
    EXPECT_EQ(stalled_lines, 1U);

    // The deprecated form: one string, and the documentation a string too.
    ForcedSettings settings;
    settings.ForceList("-deprecatedrpc", {"warnings"});
    settings.Force("-rpcdoccheck", true);
    SetMockTime(tip->GetBlockTime());
    // Without a warning the old form is an empty string and not an empty array.
    EXPECT_EQ(chain.Call("getblockchaininfo").find_value("warnings").write(), "\"\"");
    SetMockTime(tip->GetBlockTime() + 2161);
    EXPECT_EQ(chain.Call("getblockchaininfo").find_value("warnings").write(), "\"" + stalled + "\"");
    settings.Clear();
    SetMockTime(0);
}

TEST(RpcChainReports, ChainstatesListBackgroundThenSnapshot)
{
    ForcedSettings settings;
    settings.Force("-rpcdoccheck", true);
    ChainReportsNode chain;
    std::vector<CBlockIndex*> entries;
    Chainstate* background;
    Chainstate* snapshot;
    {
        LOCK(::cs_main);
        // Without a block hash this is an ordinary chainstate; the one added below with a hash is
        // based on a snapshot. The reply is expected in the order in which they are added here.
        background = &chain.Chainman().AddChainstate();
        entries = chain.Extend(nullptr, 6);
        background->m_chain.RebuildToTip(entries[2]);
        // Four different cache sizes make a value taken from the wrong chainstate, or from the
        // wrong one of the two caches, visible.
        background->m_coinsdb_cache_bytes = 1000;
        background->m_coinstip_cache_bytes = 2000;
        snapshot = &chain.Chainman().AddChainstate(entries[5]->GetBlockHash());
        snapshot->m_chain.RebuildToTip(entries[5]);
        snapshot->m_coinsdb_cache_bytes = 3000;
        snapshot->m_coinstip_cache_bytes = 4000;
    }
    UniValue reply{chain.Call("getchainstates")};
    EXPECT_EQ(reply.find_value("headers").getInt<int>(), 5);
    // This is a reference into reply, so it must not be used after reply is assigned again further
    // down.
    const UniValue& list{reply.find_value("chainstates")};
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[0].get_keys(), (std::vector<std::string>{"blocks", "bestblockhash", "bits", "target", "difficulty",
                                                             "verificationprogress", "coins_db_cache_bytes",
                                                             "coins_tip_cache_bytes", "validated"}));
    EXPECT_EQ(list[0].find_value("blocks").getInt<int>(), 2);
    EXPECT_EQ(list[0].find_value("bestblockhash").get_str(), entries[2]->GetBlockHash().GetHex());
    EXPECT_EQ(list[0].find_value("coins_db_cache_bytes").getInt<int>(), 1000);
    EXPECT_EQ(list[0].find_value("coins_tip_cache_bytes").getInt<int>(), 2000);
    EXPECT_TRUE(list[0].find_value("validated").get_bool());
    // The snapshot chainstate has the extra key "snapshot_blockhash" just before "validated"; the
    // background one leaves it out entirely.
    EXPECT_EQ(list[1].get_keys(), (std::vector<std::string>{"blocks", "bestblockhash", "bits", "target", "difficulty",
                                                             "verificationprogress", "coins_db_cache_bytes",
                                                             "coins_tip_cache_bytes", "snapshot_blockhash", "validated"}));
    EXPECT_EQ(list[1].find_value("blocks").getInt<int>(), 5);
    EXPECT_EQ(list[1].find_value("snapshot_blockhash").get_str(), entries[5]->GetBlockHash().GetHex());
    EXPECT_FALSE(list[1].find_value("validated").get_bool());

    // The background chainstate retired: the snapshot chainstate alone counts as validated.
    WITH_LOCK(::cs_main, background->m_disabled = true);
    reply = chain.Call("getchainstates");
    ASSERT_EQ(reply.find_value("chainstates").size(), 1U);
    EXPECT_EQ(reply.find_value("chainstates")[0].find_value("snapshot_blockhash").get_str(), entries[5]->GetBlockHash().GetHex());
    EXPECT_TRUE(reply.find_value("chainstates")[0].find_value("validated").get_bool());

    // A chainstate whose chain is still empty is an empty object, which its documentation (all
    // keys required) does not cover: this case runs without the documentation check.
    settings.Clear();
    ChainReportsNode fresh;
    // Neither a header nor a chain is set up here, which explains both the -1 and the empty object
    // in the expected text.
    WITH_LOCK(::cs_main, fresh.Chainman().AddChainstate());
    EXPECT_EQ(fresh.Call("getchainstates").write(), "{\"headers\":-1,\"chainstates\":[{}]}");
}

//! The deployment entry of testdummy at the entry of the given height.
UniValue ChainReportsDummyAt(ChainReportsNode& chain, const std::vector<CBlockIndex*>& entries, int height)
{
    // The vector starts at the genesis block, so the height serves as the index, and at() throws
    // if a test asks for a height beyond it. The result is returned by value and outlives the
    // temporary reply.
    return chain.Call("getdeploymentinfo", ChainReportsQuoted(entries.at(height))).find_value("deployments").find_value("testdummy");
}

TEST(RpcChainReports, DeploymentInfoThroughATemporaryDeployment)
{
    ForcedSettings settings;
    settings.Force("-rpcdoccheck", true);
    ChainReportsNode chain;
    std::vector<CBlockIndex*> entries;
    {
        LOCK(::cs_main);
        Chainstate& chainstate{chain.Chainman().AddChainstate()};
        // Heights 0 to 6049 reach just past 6048, the first expired height of testdummy.
        entries = chain.Extend(nullptr, 6050);
        chainstate.m_chain.RebuildToTip(entries.back());
    }

    // Keys in order; the buried deployment is active from the block below its height on.
    const UniValue at_genesis{chain.Call("getdeploymentinfo", ChainReportsQuoted(entries[0]))};
    EXPECT_EQ(at_genesis.get_keys(), (std::vector<std::string>{"hash", "height", "deployments"}));
    EXPECT_EQ(at_genesis.find_value("deployments").get_keys(),
              (std::vector<std::string>{"vep34", "vep66", "vep65", "csv", "segwit", "testdummy", "taproot", "reduced_data"}));
    EXPECT_EQ(at_genesis.find_value("deployments").find_value("reduced_data").write(), "{\"type\":\"flagday\",\"active\":true}");
    // "active" speaks of the block after the given one: at height 9 the next block is 10, the
    // segwit height, so it is already true there.
    for (const auto& [height, active] : std::vector<std::pair<int, bool>>{{8, false}, {9, true}, {10, true}}) {
        const UniValue segwit{chain.Call("getdeploymentinfo", ChainReportsQuoted(entries[height])).find_value("deployments").find_value("segwit")};
        EXPECT_EQ(segwit.write(), std::string{"{\"type\":\"buried\",\"active\":"} + (active ? "true" : "false") + ",\"height\":10}") << height;
    }
    // Always active: no signalling keys, no end.
    for (const int height : {0, 500, 6049}) {
        const UniValue taproot{chain.Call("getdeploymentinfo", ChainReportsQuoted(entries[height])).find_value("deployments").find_value("taproot")};
        EXPECT_EQ(taproot.write(),
                  "{\"type\":\"vep9\",\"height\":0,\"active\":true,\"vep9\":{\"start_time\":-1,\"timeout\":9223372036854775807,"
                  "\"min_activation_height\":0,\"status\":\"active\",\"since\":0,\"status_next\":\"active\"}}")
            << height;
    }

    // The status is that of the block at the given height, while status_next and active describe
    // the block after it. The last field tells whether the keys "bit", "statistics" and
    // "signalling" are present.
    struct StateCase {
        int height;
        std::string status;
        std::string status_next;
        bool active;
        std::optional<int> since_height; // "height" of the entry
        bool signalling;
    };
    // The states run over heights 0-143 defined, 144-287 started, 288-4031 locked_in, 4032-6047
    // active and 6048 onwards expired. The cases at 287, 4031 and 6047 are the last blocks before
    // a change, so status and status_next differ there. At 6047 the block itself is active, yet
    // active is false because block 6048 is not.
    const std::vector<StateCase> cases{
        {100, "defined", "defined", false, std::nullopt, false},
        {150, "started", "started", false, std::nullopt, true},
        {287, "started", "locked_in", false, std::nullopt, true},
        {300, "locked_in", "locked_in", false, std::nullopt, true},
        {4031, "locked_in", "active", true, 4032, true},
        {4032, "active", "active", true, 4032, false},
        {6046, "active", "active", true, 4032, false},
        {6047, "active", "expired", false, std::nullopt, false},
        {6048, "expired", "expired", false, std::nullopt, false},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.height);
        const UniValue entry{ChainReportsDummyAt(chain, entries, c.height)};
        const UniValue& vep9{entry.find_value("vep9")};
        EXPECT_EQ(vep9.find_value("status").get_str(), c.status);
        EXPECT_EQ(vep9.find_value("status_next").get_str(), c.status_next);
        EXPECT_EQ(entry.find_value("active").get_bool(), c.active);
        // Both heights appear only while the next block is active: from 4031, one block before
        // activation, until 6046. The end is the last active height, 4032 + 2016 - 1 = 6047.
        if (c.since_height) {
            EXPECT_EQ(entry.get_keys(), (std::vector<std::string>{"type", "height", "height_end", "active", "vep9"}));
            EXPECT_EQ(entry.find_value("height").getInt<int>(), *c.since_height);
            EXPECT_EQ(entry.find_value("height_end").getInt<int>(), 6047);
        } else {
            EXPECT_EQ(entry.get_keys(), (std::vector<std::string>{"type", "active", "vep9"}));
        }
        // These three keys come and go together, present while started or locked in. At 4031 they
        // are still there, although active is already true.
        EXPECT_EQ(vep9.exists("bit"), c.signalling);
        EXPECT_EQ(vep9.exists("statistics"), c.signalling);
        EXPECT_EQ(vep9.exists("signalling"), c.signalling);
    }

    // Statistics while started: six keys, the picture as long as the elapsed count.
    const UniValue started{ChainReportsDummyAt(chain, entries, 150).find_value("vep9")};
    EXPECT_EQ(started.get_keys(), (std::vector<std::string>{"bit", "start_time", "timeout", "min_activation_height", "status",
                                                            "since", "status_next", "statistics", "signalling"}));
    EXPECT_EQ(started.find_value("since").getInt<int>(), 144);
    // Height 150 lies in the period starting at 144, so 150 - 144 + 1 = 7 blocks have elapsed. All
    // of them signal, which gives the count of 7 and one # for each.
    EXPECT_EQ(started.find_value("statistics").write(),
              "{\"period\":144,\"period_start\":144,\"elapsed\":7,\"count\":7,\"threshold\":108,\"possible\":true}");
    EXPECT_EQ(started.find_value("signalling").get_str(), "#######");
    // Locked in: no threshold or possibility any more.
    const UniValue locked{ChainReportsDummyAt(chain, entries, 300).find_value("vep9")};
    // The period now starts at 288, and 300 - 288 + 1 = 13 blocks have elapsed.
    EXPECT_EQ(locked.find_value("statistics").write(), "{\"period\":144,\"period_start\":288,\"elapsed\":13,\"count\":13}");
    EXPECT_EQ(locked.find_value("signalling").get_str(), std::string(13, '#'));
}

TEST(RpcChainReports, DeploymentInfoBlockChoice)
{
    ChainReportsNode chain;
    std::vector<CBlockIndex*> main_entries;
    std::vector<CBlockIndex*> stale;
    {
        LOCK(::cs_main);
        Chainstate& chainstate{chain.Chainman().AddChainstate()};
        main_entries = chain.Extend(nullptr, 12);
        chainstate.m_chain.RebuildToTip(main_entries.back());
        // Built on height 7, so the branch has heights 8 and 9 and leaves the main chain after 7.
        // The chain is not rebuilt, so the tip stays at height 11.
        stale = chain.Extend(main_entries[7], 2, /*salt=*/5);
    }
    // No argument: the tip. A stale block is judged on its own branch (height 9: segwit active).
    EXPECT_EQ(chain.Call("getdeploymentinfo").find_value("height").getInt<int>(), 11);
    const UniValue at_stale{chain.Call("getdeploymentinfo", ChainReportsQuoted(stale[1]))};
    EXPECT_EQ(at_stale.find_value("hash").get_str(), stale[1]->GetBlockHash().GetHex());
    EXPECT_EQ(at_stale.find_value("height").getInt<int>(), 9);
    EXPECT_TRUE(at_stale.find_value("deployments").find_value("segwit").find_value("active").get_bool());

    const std::string hex64(64, 'a');
    // The three errors show the order of the checks. 63 digits fail on length, 63 digits and a "g"
    // have the right length but fail as hexadecimal, and 64 valid digits get as far as the lookup
    // and are not found.
    EXPECT_EQ(chain.ErrorText("getdeploymentinfo", "[\"" + std::string(63, 'a') + "\"]"),
              "-8 blockhash must be of length 64 (not 63, for '" + std::string(63, 'a') + "')");
    EXPECT_EQ(chain.ErrorText("getdeploymentinfo", "[\"" + std::string(63, 'a') + "g\"]"),
              "-8 blockhash must be hexadecimal string (not '" + std::string(63, 'a') + "g')");
    EXPECT_EQ(chain.ErrorText("getdeploymentinfo", "[\"" + hex64 + "\"]"), "-5 Block not found");
}

TEST(RpcChainReports, ChainTipsStatusesAndOrder)
{
    ForcedSettings settings;
    settings.Force("-rpcdoccheck", true);
    ChainReportsNode chain;
    std::vector<CBlockIndex*> main_entries;
    CBlockIndex *header_child, *fork_scripts, *fork_headers, *fork_invalid, *fork_unknown;
    {
        LOCK(::cs_main);
        Chainstate& chainstate{chain.Chainman().AddChainstate()};
        main_entries = chain.Extend(nullptr, 6);
        for (CBlockIndex* e : main_entries) {
            e->nStatus |= BLOCK_VALID_SCRIPTS | BLOCK_HAVE_MASK;
            // A nonzero count marks a block whose transactions, and those of its ancestors, are
            // known. The side branches below use it to separate "headers-only" from the other
            // states.
            e->m_chain_tx_count = static_cast<uint64_t>(e->nHeight) + 1;
        }
        chainstate.m_chain.RebuildToTip(main_entries.back());
        // Only a header on the tip.
        header_child = chain.Extend(main_entries[5], 1, 1)[0];
        // Side branches from height 3: a fully validated one, one with data never validated, one
        // failed, and one whose validity level was never raised.
        const std::vector<CBlockIndex*> scripts_branch{chain.Extend(main_entries[3], 2, 2)};
        for (CBlockIndex* e : scripts_branch) {
            // The status is assigned and not ORed, because the validity level is a number in the
            // low bits and not a set of separate flags.
            e->nStatus = BLOCK_VALID_SCRIPTS | BLOCK_HAVE_MASK;
            e->m_chain_tx_count = 100;
        }
        fork_scripts = scripts_branch.back();
        // The status stays as the index made it, so the validity level is below scripts. With the
        // counts set below, the tip is "valid-headers".
        fork_headers = chain.Extend(main_entries[3], 2, 3).back();
        fork_headers->pprev->m_chain_tx_count = 100;
        fork_headers->m_chain_tx_count = 101;
        // This one branches from height 4, so its length is 1. It has a transaction count as well,
        // so the failure flag must win over what the count alone would suggest.
        fork_invalid = chain.Extend(main_entries[4], 1, 4)[0];
        fork_invalid->nStatus |= BLOCK_FAILED_VALID;
        fork_invalid->m_chain_tx_count = 50;
        fork_unknown = chain.Extend(main_entries[1], 1, 6)[0];
        // Assignment lowers the level below the one an indexed header normally has, so none of the
        // other statuses applies.
        fork_unknown->nStatus = BLOCK_VALID_RESERVED;
        fork_unknown->m_chain_tx_count = 9;
    }
    const UniValue tips{chain.Call("getchaintips")};
    // Five branch ends and the active tip.
    ASSERT_EQ(tips.size(), 6U);
    // Tips are looked up by hash because four of them share height 5 and their order among
    // themselves is not fixed here. A missing tip gives a null value, which the loop below turns
    // into a failure.
    auto find_tip = [&](const CBlockIndex* entry) -> UniValue {
        for (size_t i = 0; i < tips.size(); ++i) {
            if (tips[i].find_value("hash").get_str() == entry->GetBlockHash().GetHex()) return tips[i];
        }
        return UniValue{};
    };
    struct TipCase {
        const CBlockIndex* entry;
        int height;
        int branchlen;
        const char* status;
    };
    // The branch length is the tip's height minus that of the last block shared with the active
    // chain: 5 - 3 = 2 for the forks from height 3, 2 - 1 = 1 for the unknown one, and 0 for the
    // active tip.
    for (const TipCase& c : {TipCase{header_child, 6, 1, "headers-only"}, TipCase{main_entries[5], 5, 0, "active"},
                             TipCase{fork_scripts, 5, 2, "valid-fork"}, TipCase{fork_headers, 5, 2, "valid-headers"},
                             TipCase{fork_invalid, 5, 1, "invalid"}, TipCase{fork_unknown, 2, 1, "unknown"}}) {
        const UniValue tip{find_tip(c.entry)};
        ASSERT_FALSE(tip.isNull()) << c.status;
        EXPECT_EQ(tip.get_keys(), (std::vector<std::string>{"height", "hash", "branchlen", "status"}));
        EXPECT_EQ(tip.find_value("height").getInt<int>(), c.height) << c.status;
        EXPECT_EQ(tip.find_value("branchlen").getInt<int>(), c.branchlen) << c.status;
        EXPECT_EQ(tip.find_value("status").get_str(), c.status);
    }
    // Highest first; the four tips of height 5 together, in the same order on every call.
    int last_height{std::numeric_limits<int>::max()};
    for (size_t i = 0; i < tips.size(); ++i) {
        EXPECT_LE(tips[i].find_value("height").getInt<int>(), last_height);
        last_height = tips[i].find_value("height").getInt<int>();
    }
    EXPECT_EQ(tips[0].find_value("status").get_str(), "headers-only");
    EXPECT_EQ(chain.Call("getchaintips").write(), tips.write());
}

TEST(RpcChainReports, ChainTxStatsWindows)
{
    ForcedSettings settings;
    settings.Force("-rpcdoccheck", true);
    ChainReportsNode chain;
    std::vector<CBlockIndex*> entries;
    CBlockIndex* stale;
    {
        LOCK(::cs_main);
        Chainstate& chainstate{chain.Chainman().AddChainstate()};
        entries = chain.Extend(nullptr, 30);
        // The count is cumulative, 2 * height + 1, so any window of n blocks holds 2 * n
        // transactions. The tip at height 29 has 59.
        for (CBlockIndex* e : entries) e->m_chain_tx_count = 2 * static_cast<uint64_t>(e->nHeight) + 1;
        chainstate.m_chain.RebuildToTip(entries.back());
        stale = chain.Extend(entries[10], 1, 7)[0];
    }
    // Default window: capped at height - 1.
    UniValue stats{chain.Call("getchaintxstats")};
    EXPECT_EQ(stats.get_keys(), (std::vector<std::string>{"time", "txcount", "window_final_block_hash", "window_final_block_height",
                                                          "window_block_count", "window_interval", "window_tx_count", "txrate"}));
    EXPECT_EQ(stats.find_value("txcount").getInt<int>(), 59);
    // The tip is at height 29, so the window is 28 blocks and starts at height 1. That block has a
    // count of 3, which gives the 59 - 3 = 56 window transactions expected below.
    EXPECT_EQ(stats.find_value("window_block_count").getInt<int>(), 28);
    // Times grow by 600 s a block from height 1 on (the genesis block is older): the median time past
    // of height 29 is the time of height 24, that of height 1 its own time.
    EXPECT_EQ(stats.find_value("window_interval").getInt<int64_t>(), 23 * 600);
    EXPECT_EQ(stats.find_value("window_tx_count").getInt<int>(), 56);
    EXPECT_DOUBLE_EQ(stats.find_value("txrate").get_real(), 56.0 / (23 * 600));

    // Height 1 without a count: a window of 0, no window keys.
    stats = chain.Call("getchaintxstats", "[null, \"" + entries[1]->GetBlockHash().GetHex() + "\"]");
    EXPECT_EQ(stats.get_keys(), (std::vector<std::string>{"time", "txcount", "window_final_block_hash", "window_final_block_height",
                                                          "window_block_count"}));
    EXPECT_EQ(stats.find_value("window_block_count").getInt<int>(), 0);
    EXPECT_EQ(chain.Call("getchaintxstats", "[0]").find_value("window_block_count").getInt<int>(), 0);
    // 28 is the largest window accepted at height 29; 29 is refused below.
    EXPECT_EQ(chain.Call("getchaintxstats", "[28]").find_value("window_block_count").getInt<int>(), 28);

    // Unknown counts: the start's leaves out the window count and rate, the final's also "txcount".
    WITH_LOCK(::cs_main, entries[19]->m_chain_tx_count = 0);
    stats = chain.Call("getchaintxstats", "[10]");
    EXPECT_EQ(stats.get_keys(), (std::vector<std::string>{"time", "txcount", "window_final_block_hash", "window_final_block_height",
                                                          "window_block_count", "window_interval"}));
    WITH_LOCK(::cs_main, entries[29]->m_chain_tx_count = 0);
    // A window of 5 starts at height 24, whose count is known, so the missing keys are due to the
    // final block alone.
    stats = chain.Call("getchaintxstats", "[5]");
    EXPECT_EQ(stats.get_keys(), (std::vector<std::string>{"time", "window_final_block_hash", "window_final_block_height",
                                                          "window_block_count", "window_interval"}));

    const std::string invalid_count{"-8 Invalid block count: should be between 0 and the block's height - 1"};
    EXPECT_EQ(chain.ErrorText("getchaintxstats", "[29]"), invalid_count);
    EXPECT_EQ(chain.ErrorText("getchaintxstats", "[-1]"), invalid_count);
    // 2147483648 is 2^31, one more than a 32-bit int holds. It fails on conversion, before the
    // check against the height, and so has another code and message than 29 or -1.
    EXPECT_EQ(chain.ErrorText("getchaintxstats", "[2147483648]"), "-1 JSON integer out of range");
    // The stale block is in the index but not on the active chain, which is a different error from
    // a hash that is not known at all.
    EXPECT_EQ(chain.ErrorText("getchaintxstats", "[1, \"" + stale->GetBlockHash().GetHex() + "\"]"), "-8 Block is not in main chain");
    EXPECT_EQ(chain.ErrorText("getchaintxstats", "[1, \"" + std::string(64, 'b') + "\"]"), "-5 Block not found");
}

} // namespace
