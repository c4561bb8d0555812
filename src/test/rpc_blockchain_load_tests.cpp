// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// loadtxoutset in process, through the command table, over a snapshot the dump writer made of a mined
// regtest chain: a good load, a second one, damaged copies that must leave the node as it was, and a
// large load cut short by a kill.

#include <rpc/blockchain_snapshot.h>

#include <chain.h>
#include <coins.h>
#include <common/args.h>
#include <kernel/chainparams.h>
#include <kernel/coinstats.h>
#include <logging.h>
#include <node/context.h>
#include <node/utxo_snapshot.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <streams.h>
#include <sync.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/miner.h>
#include <test/util/regtest_node.h>
#include <test/util/snapshot_writer.h>
#include <test/util/tempdir.h>
#include <tinyformat.h>
#include <txdb.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rpc_blockchain_load_tests {

constexpr int LOAD_BASE_HEIGHT{15};
constexpr int LOAD_CHAIN_HEIGHT{20};
//! The load looks at the cache's size once every 120,000 coins, and that many fill the 8 MB coins
//! cache: it is flushed to disk at that look, with coins still left to read, and again at the end.
constexpr uint64_t LOAD_KILL_COINS{130'000};
//! The coins database cache of a loading child: the new database's write buffer, a quarter of 99%
//! of it, holds every coin, so that the sanitized child spends its time loading, not compacting.
constexpr size_t LOAD_KILL_DB_BYTES{512 << 20};
constexpr int64_t LOAD_MOCK_TIME{1'800'000'000};

UniValue CallBlockchainRpc(RPCCommandTable& table, node::NodeContext& context, const std::string& method, const std::string& path)
{
    JSONRPCRequest request;
    request.strMethod = method;
    // An operator: not restricted to any wallet.
    request.m_wallet_restriction.clear();
    request.params = UniValue{UniValue::VARR};
    if (!path.empty() || method == "loadtxoutset") request.params.push_back(path);
    request.context = &context;
    return table.execute(request);
}

/** The blockchain commands on a table of their own, over a node's chainstate manager. */
void SetUpBlockchainRpc(RPCCommandTable& table, node::NodeContext& context, ArgsManager& args, RegtestTestNode& node)
{
    context.chainman.reset(node.chainman.get());
    context.args = &args;
    rpc_server_detail::ResetRPCLifecycle();
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    RegisterBlockchainRPCs(table);
}

/** A regtest node that offers one snapshot height (and a second, unknown block at height 7), the
 *  headers of a 20-block chain, and the snapshot of that chain at height 15 written by the dump
 *  writer; the blockchain commands on a table of their own. */
class LoadTxOutSetTest : public ::testing::Test
{
protected:
    ::TempDir m_dir{"tw_rpc_loadtxoutset"};
    std::vector<CBlock> m_blocks; // heights 1 to LOAD_CHAIN_HEIGHT
    uint256 m_base;
    uint256 m_set_hash;
    uint64_t m_coins{0};
    fs::path m_snapshot;
    std::string m_good;
    std::unique_ptr<RegtestTestNode> m_target;
    ArgsManager m_args;
    node::NodeContext m_context;
    RPCCommandTable m_table;

    void SetUp() override
    {
        SetMockTime(LOAD_MOCK_TIME);
        m_snapshot = m_dir.path() / "utxo.dat";
        uint64_t chain_tx{0};
        {
            RegtestTestNode source{m_dir.path() / "source"};
            ASSERT_TRUE(source.Start());
            for (int height = 1; height <= LOAD_CHAIN_HEIGHT; ++height) {
                m_blocks.push_back(TestMineBlock(*source.Tip(), source.params.GetConsensus(), RegtestNodeScript(0x31), {}));
                ASSERT_TRUE(source.chainman->ProcessNewBlock(std::make_shared<const CBlock>(m_blocks.back()), true, true, nullptr));
                if (height != LOAD_BASE_HEIGHT) continue;
                SnapshotPrepareResult prepared{WITH_LOCK(cs_main, return PrepareUTXOSnapshot(*source.chainstate, [] {}))};
                WriteUTXOSnapshot(false, false, "", {}, *source.chainstate, *prepared.cursor, prepared.stats, *prepared.base,
                                  AutoFile{fsbridge::fopen(m_snapshot, "wb")}, m_snapshot, m_snapshot, [] {});
                m_base = prepared.base->GetBlockHash();
                m_set_hash = prepared.stats.set_hash;
                m_coins = prepared.stats.coins_count;
                chain_tx = prepared.base->m_chain_tx_count;
            }
            source.Stop();
        }
        m_good = ReadFileBytes(m_snapshot).second;
        ASSERT_GT(m_good.size(), 51u);

        m_target = std::make_unique<RegtestTestNode>(m_dir.path() / "target");
        m_target->params.SetAssumeutxoData(
            {AssumeutxoSnapshot{.height = LOAD_BASE_HEIGHT, .blockhash = m_base, .hash_serialized = m_set_hash, .m_chain_tx_count = chain_tx},
             AssumeutxoSnapshot{.height = 7, .blockhash = uint256::ONE, .hash_serialized = uint256::ONE, .m_chain_tx_count = 8}});
        ASSERT_TRUE(m_target->Start());
        std::vector<CBlockHeader> headers(m_blocks.begin(), m_blocks.end());
        BlockValidationState state;
        ASSERT_TRUE(m_target->chainman->ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state));

        SetUpBlockchainRpc(m_table, m_context, m_args, *m_target);
    }

    void TearDown() override
    {
        (void)m_context.chainman.release();
        m_target.reset();
        rpc_server_detail::ResetRPCLifecycle();
        SetMockTime(0);
    }

    UniValue Call(const std::string& method, const std::string& path) { return CallBlockchainRpc(m_table, m_context, method, path); }

    UniValue CallError(const std::string& path)
    {
        try {
            Call("loadtxoutset", path);
        } catch (const UniValue& error) {
            return error;
        }
        return UniValue{};
    }

    //! The node has one chainstate at genesis and no snapshot directory.
    void ExpectUnchanged(const std::string& what)
    {
        LOCK(cs_main);
        EXPECT_EQ(m_target->chainman->GetAll().size(), 1u) << what;
        EXPECT_FALSE(m_target->chainman->IsSnapshotActive()) << what;
        EXPECT_EQ(m_target->chainman->ActiveChain().Height(), 0) << what;
        EXPECT_FALSE(fs::exists(m_target->datadir / "chainstate_snapshot")) << what;
    }
};

TEST_F(LoadTxOutSetTest, LoadsTheDumpAndFollowsTheChain)
{
    const UniValue result{Call("loadtxoutset", fs::PathToString(m_snapshot))};
    EXPECT_EQ(result.get_keys(), (std::vector<std::string>{"coins_loaded", "tip_hash", "base_height", "path"}));
    EXPECT_EQ(result["tip_hash"].get_str(), m_base.GetHex());
    EXPECT_EQ(result["base_height"].getInt<int>(), LOAD_BASE_HEIGHT);
    EXPECT_EQ(result["path"].get_str(), fs::PathToString(m_snapshot));
    {
        LOCK(cs_main);
        EXPECT_TRUE(m_target->chainman->IsSnapshotActive());
        EXPECT_EQ(m_target->chainman->GetAll().size(), 2u);
        EXPECT_EQ(m_target->chainman->ActiveTip()->GetBlockHash(), m_base);
    }
    // The coins of the base block: every output of blocks 1 to 15 but the witness commitments.
    EXPECT_EQ(result["coins_loaded"].getInt<int>(), Call("gettxoutsetinfo", "")["txouts"].getInt<int>());
    EXPECT_EQ(Call("gettxoutsetinfo", "")["height"].getInt<int>(), LOAD_BASE_HEIGHT);

    // Blocks beyond the base connect on the snapshot chainstate.
    for (int h = LOAD_BASE_HEIGHT + 1; h <= LOAD_CHAIN_HEIGHT; ++h) {
        ASSERT_TRUE(m_target->chainman->ProcessNewBlock(std::make_shared<const CBlock>(m_blocks[h - 1]), true, true, nullptr));
    }
    EXPECT_EQ(WITH_LOCK(cs_main, return m_target->chainman->ActiveChain().Height()), LOAD_CHAIN_HEIGHT);
    EXPECT_EQ(Call("gettxoutsetinfo", "")["height"].getInt<int>(), LOAD_CHAIN_HEIGHT);

    const UniValue again{CallError(fs::PathToString(m_snapshot))};
    ASSERT_TRUE(again.isObject());
    EXPECT_EQ(again["code"].getInt<int>(), -32603);
    EXPECT_EQ(again["message"].get_str(), "Unable to load UTXO snapshot: Can't activate a snapshot-based chainstate more than once. (" +
                                              fs::PathToString(m_snapshot) + ")");
}

TEST_F(LoadTxOutSetTest, DamagedCopiesChangeNothing)
{
    const std::string parse{"Unable to parse metadata: "};
    const auto with_header_field{[&](size_t offset, const std::string& bytes) {
        std::string copy{m_good};
        copy.replace(offset, bytes.size(), bytes);
        return copy;
    }};
    std::string flipped{m_good};
    flipped.back() = static_cast<char>(flipped.back() ^ 0x01);
    const std::string main_start{"\xfc\xe1\x1e\xc1", 4};
    const std::string genesis{reinterpret_cast<const char*>(WITH_LOCK(cs_main, return m_target->chainman->ActiveTip()->GetBlockHash()).data()), 32};
    const std::string one{reinterpret_cast<const char*>(uint256::ONE.data()), 32};
    const auto load_error{[&](const std::string& text) { return "Unable to load UTXO snapshot: " + text + ". ("; }};
    struct Case {
        const char* name;
        std::string bytes;
        int code;
        std::string message; //!< the reply begins with this
    };
    const Case cases[]{
        {"cut inside the header", m_good.substr(0, 30), -22, parse + "AutoFile::read: end of file"},
        // The last coin is the one cut short.
        {"cut inside a coin", m_good.substr(0, m_good.size() - 3), -32603,
         load_error(strprintf("Population failed: Bad snapshot format or truncated snapshot after deserializing %d coins", m_coins - 1))},
        {"one coin byte flipped", flipped, -32603,
         "Unable to load UTXO snapshot: Population failed: Bad snapshot content hash: expected " + m_set_hash.GetHex() + ", got "},
        {"one byte appended", m_good + "x", -32603, "Unable to load UTXO snapshot: Population failed: Bad snapshot - coins left over"},
        {"another network", with_header_field(7, main_start), -22,
         parse + "The network of the snapshot (main) does not match the network of this node (regtest)."},
        {"version 3", with_header_field(5, std::string{"\x03\x00", 2}), -22,
         parse + "Version of snapshot 3 does not match any of the supported versions."},
        {"a base not in the list", with_header_field(11, genesis), -32603,
         load_error(strprintf("assumeutxo block hash in snapshot metadata not recognized (hash: %s). The following snapshot "
                              "heights are available: 15, 7",
                              WITH_LOCK(cs_main, return m_target->chainman->ActiveTip()->GetBlockHash()).GetHex()))},
        {"a base header the node lacks", with_header_field(11, one), -32603,
         load_error(strprintf("The base block header (%s) must appear in the headers chain. Make sure all headers are syncing, "
                              "and call loadtxoutset again",
                              uint256::ONE.GetHex()))},
    };
    int n{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path{m_dir.path() / strprintf("bad%d.dat", n++)};
        ASSERT_TRUE(WriteFileBytes(path, c.bytes));
        const UniValue error{CallError(fs::PathToString(path))};
        ASSERT_TRUE(error.isObject());
        EXPECT_EQ(error["code"].getInt<int>(), c.code);
        const std::string message{error["message"].get_str()};
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
        if (c.code == -32603) {
            EXPECT_EQ(message.substr(message.size() - fs::PathToString(path).size() - 2), "(" + fs::PathToString(path) + ")");
        }
        ExpectUnchanged(c.name);
    }
    const UniValue missing{CallError("")};
    EXPECT_EQ(missing["code"].getInt<int>(), -8);
    EXPECT_EQ(missing["message"].get_str(), "Couldn't open file  for reading.");

    // Started again, the node has one chainstate and activates no snapshot.
    (void)m_context.chainman.release();
    m_target->Stop();
    ASSERT_TRUE(m_target->Start());
    m_context.chainman.reset(m_target->chainman.get());
    ExpectUnchanged("after a restart");
    // The good file still loads.
    EXPECT_EQ(Call("loadtxoutset", fs::PathToString(m_snapshot))["base_height"].getInt<int>(), LOAD_BASE_HEIGHT);
}

/** Where a loading child stands, as its log lines tell the parent. */
enum LoadStep : uint32_t {
    LOAD_STARTED = 1,
    LOAD_BATCH_ON_DISK = 2, //!< a flush of the coins cache to the new database is done and coins keep coming
    LOAD_ALL_ON_DISK = 3,   //!< every coin and the base block are in the new database; its hash is not checked yet
};

/** The step a log line of a load marks; 0 for any other line. */
uint32_t LoadStepOf(const std::string& line)
{
    if (line.find("[snapshot] loading ") != std::string::npos) return LOAD_STARTED;
    if (line.find(" completed") == std::string::npos) return 0;
    if (line.find("flushing coins cache") != std::string::npos) return LOAD_BATCH_ON_DISK;
    if (line.find("saving snapshot chainstate") != std::string::npos) return LOAD_ALL_ON_DISK;
    return 0;
}

/** A child that loads a large snapshot and stands still, to be killed, once it reports the step it
 *  was given. args: the node's data directory, the snapshot file, its base block and coins hash (the
 *  node offers that snapshot), and the step. */
void LoadUntilKilled(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 5) _exit(5);
    const auto base{uint256::FromHex(args[2])};
    const auto set_hash{uint256::FromHex(args[3])};
    const uint32_t kill_at{static_cast<uint32_t>(std::stoul(args[4]))};
    if (!base || !set_hash) _exit(5);
    SetMockTime(LOAD_MOCK_TIME);
    RegtestTestNode target{fs::u8path(args[0])};
    target.params.SetAssumeutxoData({AssumeutxoSnapshot{
        .height = LOAD_CHAIN_HEIGHT, .blockhash = *base, .hash_serialized = *set_hash, .m_chain_tx_count = LOAD_CHAIN_HEIGHT + 1}});
    target.coins_db_bytes = LOAD_KILL_DB_BYTES;
    LogCapture capture;
    uint32_t reached{0};
    GetLogger().PushBackCallback([&](const std::string& line) {
        const uint32_t step{LoadStepOf(line)};
        if (step <= reached) return;
        reached = step;
        report(step);
        if (step == kill_at) {
            for (;;) pause();
        }
    });
    if (!target.Start()) _exit(2);
    ArgsManager node_args;
    node::NodeContext context;
    RPCCommandTable table;
    SetUpBlockchainRpc(table, context, node_args, target);
    try {
        CallBlockchainRpc(table, context, "loadtxoutset", args[1]);
    } catch (const UniValue&) {
        _exit(3);
    }
    _exit(4);
}
const ChildPartRegistration LOAD_UNTIL_KILLED{"LoadTxOutSetTest.LoadUntilKilled", &LoadUntilKilled};

// A node killed while loadtxoutset reads a large snapshot starts again with its one chainstate and
// no snapshot: the coins already flushed to the new database do not make a chainstate, and the next
// load does not build on them.
TEST_F(LoadTxOutSetTest, KilledDuringALargeLoadStartsWithOneChainstate)
{
    const uint256 base{WITH_LOCK(cs_main, return m_target->chainman->m_best_header->GetBlockHash())};
    const fs::path big{m_dir.path() / "big.dat"};
    uint256 set_hash;
    {
        std::vector<TestSnapshotCoin> coins;
        {
            // The coins database orders the file and gives the hash the node checks the load against.
            CCoinsViewDB db{DBParams{.db_path = m_dir.path() / "bigset", .cache_size = 8 << 20}, CoinsDBWriteOptions{}};
            CCoinsViewCache cache{&db};
            for (uint64_t i = 0, added = 0; added < LOAD_KILL_COINS; ++i) {
                uint256 id;
                for (size_t b = 0; b < 8; ++b) id.data()[b] = static_cast<uint8_t>((i * 0x9e3779b97f4a7c15ULL) >> (8 * b));
                const Txid txid{Txid::FromUint256(id)};
                for (uint32_t n = 0; n < 1 + (i % 2) && added < LOAD_KILL_COINS; ++n, ++added) {
                    cache.AddCoin(COutPoint{txid, n}, Coin{CTxOut{static_cast<CAmount>(1000 + i), RegtestNodeScript(static_cast<unsigned char>(i))},
                                                           static_cast<int>(1 + i % LOAD_CHAIN_HEIGHT), false},
                                  false);
                }
            }
            cache.SetBestBlock(base);
            ASSERT_TRUE(cache.Flush());
            coins = TestSnapshotCoins(db);
            const auto stats{kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &db, m_target->chainman->m_blockman)};
            ASSERT_TRUE(stats);
            set_hash = stats->set_hash;
        }
        ASSERT_EQ(coins.size(), LOAD_KILL_COINS);
        const DataStream bytes{TestSnapshotBytes(m_target->params.MessageStart(), base, coins)};
        ASSERT_TRUE(TestSnapshotWriteFile(big, bytes));
        std::vector<AssumeutxoSnapshot> offered{m_target->params.AssumeutxoData()};
        offered.push_back(AssumeutxoSnapshot{.height = LOAD_CHAIN_HEIGHT, .blockhash = base, .hash_serialized = set_hash,
                                             .m_chain_tx_count = LOAD_CHAIN_HEIGHT + 1});
        m_target->params.SetAssumeutxoData(std::move(offered));
    }

    struct Case {
        const char* name;
        LoadStep kill_at;
    };
    // The second child finds the first one's leftover directory and must not build on it.
    const Case cases[]{
        {"after a batch of coins is on disk, while coins are read", LOAD_BATCH_ON_DISK},
        {"after every coin and the base block are on disk, before the hash is checked", LOAD_ALL_ON_DISK},
    };
    const fs::path snapshot_dir{m_target->datadir / "chainstate_snapshot"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The child opens the databases itself: the parent holds none of them while it runs.
        (void)m_context.chainman.release();
        m_target->Stop();
        const ChildCall call{.part = "LoadTxOutSetTest.LoadUntilKilled",
                             .args = {fs::PathToString(m_target->datadir), fs::PathToString(big), base.GetHex(), set_hash.GetHex(),
                                      std::to_string(c.kill_at)}};
        const KilledChild child{RunAndKillChildOnReport(
            call,
            [&](uint32_t step) { return step == c.kill_at; }, std::chrono::microseconds{0})};
        ASSERT_TRUE(WIFSIGNALED(child.status)) << "status " << child.status;
        EXPECT_EQ(WTERMSIG(child.status), SIGKILL);
        std::vector<uint32_t> steps;
        for (uint32_t step = LOAD_STARTED; step <= c.kill_at; ++step) steps.push_back(step);
        EXPECT_EQ(child.reports, steps);

        // The new database holds coins, but never got its base block file.
        ASSERT_TRUE(fs::exists(snapshot_dir));
        EXPECT_FALSE(fs::exists(snapshot_dir / fs::u8path(std::string{node::SNAPSHOT_BLOCKHASH_FILENAME})));
        {
            CCoinsViewDB leftover{DBParams{.db_path = snapshot_dir, .cache_size = 1 << 20}, CoinsDBWriteOptions{}};
            std::unique_ptr<CCoinsViewCursor> cursor{leftover.Cursor()};
            EXPECT_TRUE(cursor->Valid());
            EXPECT_EQ(leftover.GetBestBlock() == base, c.kill_at == LOAD_ALL_ON_DISK);
        }

        ASSERT_TRUE(m_target->Start());
        m_context.chainman.reset(m_target->chainman.get());
        {
            LOCK(cs_main);
            EXPECT_EQ(m_target->chainman->GetAll().size(), 1u);
            EXPECT_FALSE(m_target->chainman->IsSnapshotActive());
            EXPECT_FALSE(m_target->chainman->ActiveChainstate().m_from_snapshot_blockhash);
            EXPECT_EQ(m_target->chainman->ActiveChain().Height(), 0);
        }
        EXPECT_EQ(Call("getchainstates", "")["chainstates"].size(), 1u);
    }

    // The next load starts from an empty database: a load over the leftover coins would fail the hash check.
    const UniValue loaded{Call("loadtxoutset", fs::PathToString(m_snapshot))};
    EXPECT_EQ(loaded["coins_loaded"].getInt<uint64_t>(), m_coins);
    EXPECT_EQ(Call("gettxoutsetinfo", "")["txouts"].getInt<uint64_t>(), m_coins);
    EXPECT_EQ(WITH_LOCK(cs_main, return m_target->chainman->ActiveTip()->GetBlockHash()), m_base);
}

} // namespace rpc_blockchain_load_tests
