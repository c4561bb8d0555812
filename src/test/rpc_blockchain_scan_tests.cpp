// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The UTXO-set walk over a real coins database, and the scan and lookup commands in process where a
// test must reach inside a running scan or needs a snapshot chainstate.

#include <rpc/blockchain_scan.h>

#include <blockfilter.h>
#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <consensus/validation.h>
#include <dbwrapper.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <node/context.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat.h>
#include <sync.h>
#include <test/util/blockfilterindex.h>
#include <test/util/forced_settings.h>
#include <test/util/keyhash_spend.h>
#include <test/util/logcapture.h>
#include <test/util/miner.h>
#include <test/util/regtest_node.h>
#include <test/util/rpc_table_caller.h>
#include <test/util/snapshot_node.h>
#include <test/util/tempdir.h>
#include <test/util/txindex_node.h>
#include <test/util/wait.h>
#include <txdb.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace rpc_blockchain_scan_tests {

/** A txid whose first two stored bytes are prefix (high byte first) and whose rest tells it apart. */
Txid ScanTxid(uint16_t prefix, uint32_t serial)
{
    uint256 id;
    id.data()[0] = static_cast<uint8_t>(prefix >> 8);
    id.data()[1] = static_cast<uint8_t>(prefix);
    for (size_t b = 0; b < 4; ++b) id.data()[2 + b] = static_cast<uint8_t>(serial >> (24 - 8 * b));
    return Txid::FromUint256(id);
}

CScript ScanScript(uint32_t serial)
{
    std::vector<unsigned char> program(20, 0x5a);
    for (size_t b = 0; b < 4; ++b) program[b] = static_cast<uint8_t>(serial >> (8 * b));
    return CScript() << OP_0 << program;
}

/** The key of a coin record, to write one the coins view would not. */
struct ScanCoinKey {
    uint8_t prefix{'C'};
    uint256 hash;
    uint32_t n{0};
    SERIALIZE_METHODS(ScanCoinKey, obj) { READWRITE(obj.prefix, obj.hash, VARINT(obj.n)); }
};

/** A coins database on disk, filled through a cache as the node fills it. */
struct ScanCoinsDb {
    ::TempDir dir{"tw_rpc_scan_db"};
    std::unique_ptr<CCoinsViewDB> db;
    uint32_t serial{0};

    ScanCoinsDb() { Open(); }
    DBParams Params() const { return DBParams{.db_path = dir.path() / "chainstate", .cache_size = 1 << 20, .obfuscate_values = true}; }
    void Open() { db = std::make_unique<CCoinsViewDB>(Params(), CoinsDBWriteOptions{}); }

    /** n coins with txids of the prefix, one output each to a script of their own; their outpoints. */
    std::vector<COutPoint> Add(uint16_t prefix, int n)
    {
        std::vector<COutPoint> added;
        CCoinsViewCache cache{db.get()};
        for (int i = 0; i < n; ++i, ++serial) {
            added.emplace_back(ScanTxid(prefix, serial), 0);
            cache.AddCoin(added.back(), Coin{CTxOut{1000 + serial, ScanScript(serial)}, 1, false}, false);
        }
        cache.SetBestBlock(uint256::ONE);
        EXPECT_TRUE(cache.Flush());
        return added;
    }

    /** A coin record whose value cannot be read. */
    void AddUnreadable(const COutPoint& outpoint)
    {
        db.reset();
        {
            CDBWrapper raw{Params()};
            EXPECT_TRUE(raw.Write(ScanCoinKey{.hash = outpoint.hash.ToUint256(), .n = outpoint.n}, uint8_t{0x01}, true));
        }
        Open();
    }

    struct Walk {
        bool complete;
        int64_t count;
        int progress;
        std::map<COutPoint, Coin> found;
        std::vector<int> progress_at_interruptions;
    };

    Walk Scan(const std::set<CScript>& needles, bool abort)
    {
        std::atomic<int> progress{42};
        const std::atomic<bool> should_abort{abort};
        Walk walk{};
        walk.count = -1;
        const std::unique_ptr<CCoinsViewCursor> cursor{db->Cursor()};
        walk.complete = FindScriptPubKey(progress, should_abort, walk.count, *cursor, needles, walk.found,
                                         [&] { walk.progress_at_interruptions.push_back(progress.load()); });
        walk.progress = progress.load();
        return walk;
    }
};

std::set<CScript> AllScanScripts(uint32_t n)
{
    std::set<CScript> scripts;
    for (uint32_t i = 0; i < n; ++i) scripts.insert(ScanScript(i));
    return scripts;
}

TEST(FindScriptPubKey, EmptyDatabaseIsAWholeWalk)
{
    ScanCoinsDb coins;
    const ScanCoinsDb::Walk walk{coins.Scan(AllScanScripts(4), /*abort=*/false)};
    EXPECT_TRUE(walk.complete);
    EXPECT_EQ(walk.count, 0);
    EXPECT_EQ(walk.progress, 100);
    EXPECT_TRUE(walk.found.empty());
    EXPECT_TRUE(walk.progress_at_interruptions.empty());
}

TEST(FindScriptPubKey, FindsExactlyTheNeedlesInOutpointOrder)
{
    ScanCoinsDb coins;
    std::vector<COutPoint> outpoints{coins.Add(0x9000, 300)};
    const std::vector<COutPoint> low{coins.Add(0x1000, 300)};
    outpoints.insert(outpoints.end(), low.begin(), low.end());
    // Every third script, and one no coin pays to.
    std::set<CScript> needles{ScanScript(100000)};
    std::set<COutPoint> expected;
    for (uint32_t i = 0; i < 600; i += 3) {
        needles.insert(ScanScript(i));
        expected.insert(outpoints[i]);
    }
    const ScanCoinsDb::Walk walk{coins.Scan(needles, /*abort=*/false)};
    EXPECT_TRUE(walk.complete);
    EXPECT_EQ(walk.count, 600);
    EXPECT_EQ(walk.progress, 100);
    std::vector<COutPoint> found;
    for (const auto& [outpoint, coin] : walk.found) {
        found.push_back(outpoint);
        EXPECT_TRUE(needles.count(coin.out.scriptPubKey));
    }
    EXPECT_EQ(found, std::vector<COutPoint>(expected.begin(), expected.end()));
}

TEST(FindScriptPubKey, PresetAbortEndsAtTheFirstCheckUntested)
{
    ScanCoinsDb coins;
    const std::vector<COutPoint> outpoints{coins.Add(0x0001, static_cast<int>(UTXO_SCAN_ABORT_INTERVAL) + 10)};
    const std::set<CScript> needles{AllScanScripts(static_cast<uint32_t>(outpoints.size()))};

    const ScanCoinsDb::Walk aborted{coins.Scan(needles, /*abort=*/true)};
    EXPECT_FALSE(aborted.complete);
    EXPECT_EQ(aborted.count, UTXO_SCAN_ABORT_INTERVAL);
    EXPECT_EQ(aborted.found.size(), static_cast<size_t>(UTXO_SCAN_ABORT_INTERVAL - 1));
    EXPECT_EQ(aborted.progress_at_interruptions.size(), 1U);
    // The coin read at the check is the one left out: the first 8191 in key order are all there.
    std::set<COutPoint> sorted(outpoints.begin(), outpoints.end());
    auto it{sorted.begin()};
    for (const auto& [outpoint, coin] : aborted.found) EXPECT_EQ(outpoint, *it++);

    const ScanCoinsDb::Walk whole{coins.Scan(needles, /*abort=*/false)};
    EXPECT_TRUE(whole.complete);
    EXPECT_EQ(whole.count, static_cast<int64_t>(outpoints.size()));
    EXPECT_EQ(whole.found.size(), outpoints.size());
    EXPECT_EQ(whole.progress_at_interruptions.size(), 1U);
}

TEST(FindScriptPubKey, ProgressFollowsTheFirstTwoTxidBytes)
{
    // The interruption point at coin 8192 sees the progress set at coin 7936, the last multiple of
    // 256 before it; groups are written so that coin 7936 has the case's prefix.
    constexpr int before{static_cast<int>(UTXO_SCAN_ABORT_INTERVAL - UTXO_SCAN_PROGRESS_INTERVAL)};
    struct Case {
        const char* name;
        uint16_t first;
        uint16_t at_7936;
        int expected;
    };
    const std::vector<Case> cases{
        {"zero bytes", 0x0000, 0x0000, 0},
        {"all ones", 0x0000, 0xffff, 100},
        {"half way", 0x0000, 0x8000, 50},
        {"a quarter", 0x0000, 0x4000, 25},
        {"rounded up", 0x0000, 0x0148, 1},
        {"rounded down", 0x0000, 0x0147, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanCoinsDb coins;
        coins.Add(c.first, before - 1);
        coins.Add(c.at_7936, 300);
        const ScanCoinsDb::Walk walk{coins.Scan({}, /*abort=*/false)};
        EXPECT_TRUE(walk.complete);
        EXPECT_EQ(walk.progress_at_interruptions, std::vector<int>{c.expected});
        EXPECT_EQ(walk.progress, 100);
    }
}

TEST(FindScriptPubKey, UnreadableRecordEndsTheWalkKeepingProgress)
{
    ScanCoinsDb coins;
    const std::vector<COutPoint> good{coins.Add(0x8000, static_cast<int>(UTXO_SCAN_PROGRESS_INTERVAL))};
    coins.AddUnreadable(COutPoint{ScanTxid(0x9000, 0), 0});
    coins.Add(0xa000, 10);
    const ScanCoinsDb::Walk walk{coins.Scan(AllScanScripts(coins.serial), /*abort=*/false)};
    EXPECT_FALSE(walk.complete);
    EXPECT_EQ(walk.count, static_cast<int64_t>(good.size()));
    EXPECT_EQ(walk.found.size(), good.size());
    EXPECT_EQ(walk.progress, 50);
}

UniValue ScanParams(const std::string& json)
{
    UniValue params;
    EXPECT_TRUE(params.read(json)) << json;
    return params;
}

/** The blockchain commands over a node context, with the parameters given as JSON text. */
class ScanCaller : public RpcTableCaller
{
public:
    explicit ScanCaller(node::NodeContext& context) : RpcTableCaller{RegisterBlockchainRPCs, &context} {}
    UniValue Call(const std::string& method, const std::string& params) { return RpcTableCaller::Call(method, ScanParams(params)); }
    std::pair<int, std::string> Error(const std::string& method, const std::string& params)
    {
        return RpcTableCaller::Error(method, ScanParams(params));
    }
};

//! Outputs of each fan-out transaction: two of them put the set past two abort checks.
constexpr int SCAN_FANOUT_OUTPUTS{9000};

/** A node whose UTXO set holds more than twice 8192 coins, all paying to the node's key; built once
 *  for the suite, since a scan leaves the chain and the coins as they were. */
class ScanNodeTest : public ::testing::Test
{
protected:
    static inline std::unique_ptr<::TempDir> s_dir;
    static inline std::unique_ptr<TxIndexTestNode> s_node;
    //! Whether the suite's node was built: a failed build fails each test instead of leaving it a null node.
    static inline bool s_ready{false};
    //! The suite's node under the name the tests use.
    TxIndexTestNode* m_node{nullptr};

    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<::TempDir>("tw_rpc_scan_node");
        s_node = std::make_unique<TxIndexTestNode>(s_dir->path());
        s_node->txs_per_block = 0;
        ASSERT_TRUE(s_node->Load());
        ASSERT_TRUE(s_node->Mine(COINBASE_MATURITY + 2));
        for (int height = 1; height <= 2; ++height) ASSERT_TRUE(MineFanOut(height));
        s_ready = true;
    }

    static void TearDownTestSuite()
    {
        s_ready = false;
        s_node.reset();
        s_dir.reset();
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_ready);
        m_node = s_node.get();
    }

    //! A test's interruption point must not reach the next test.
    void TearDown() override
    {
        if (m_node) m_node->node.rpc_interruption_point = [] {};
    }

    /** A block with one transaction that splits the coinbase at the height into many outputs. */
    static bool MineFanOut(int coinbase_height)
    {
        CBlock source;
        if (!s_node->Chainman().m_blockman.ReadBlock(source, *s_node->At(coinbase_height))) return false;
        const CTxOut& spent{source.vtx[0]->vout[0]};
        CMutableTransaction fanout;
        fanout.vin.emplace_back(COutPoint{source.vtx[0]->GetHash(), 0});
        const CAmount each{(spent.nValue - 10 * COIN / 100) / SCAN_FANOUT_OUTPUTS};
        for (int i = 0; i < SCAN_FANOUT_OUTPUTS; ++i) fanout.vout.emplace_back(each, s_node->script);
        SignKeyHashWitnessInputs(fanout, {spent}, s_node->key);
        const auto block{std::make_shared<const CBlock>(TestMineBlock(*s_node->Tip(), s_node->Chainman().GetParams().GetConsensus(),
                                                                      s_node->script, {MakeTransactionRef(std::move(fanout))}))};
        return s_node->Chainman().ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr) &&
               s_node->Tip()->GetBlockHash() == GetBlockIdentity(*block);
    }

    std::string KeyDescriptor() const { return "[\"raw(" + HexStr(m_node->script) + ")\"]"; }
};

TEST_F(ScanNodeTest, StatusAbortAndSecondStartMeetARunningScan)
{
    ScanCaller rpc{m_node->node};
    EXPECT_TRUE(rpc.Call("scantxoutset", R"(["status"])").isNull());
    EXPECT_FALSE(rpc.Call("scantxoutset", R"(["abort"])").get_bool());

    // Each abort check of the walk is where other requests meet it.
    std::vector<UniValue> statuses;
    std::vector<std::pair<int, std::string>> second_starts;
    bool abort_at_second_check{false};
    m_node->node.rpc_interruption_point = [&] {
        statuses.push_back(rpc.Call("scantxoutset", R"(["status"])"));
        second_starts.push_back(rpc.Error("scantxoutset", "[\"start\", " + KeyDescriptor() + "]"));
        if (abort_at_second_check && statuses.size() == 2) {
            EXPECT_TRUE(rpc.Call("scantxoutset", R"(["abort"])").get_bool());
        }
    };

    const UniValue whole{rpc.Call("scantxoutset", "[\"start\", " + KeyDescriptor() + "]")};
    EXPECT_TRUE(whole["success"].get_bool());
    const int64_t coins{whole["txouts"].getInt<int64_t>()};
    EXPECT_GT(coins, 2 * UTXO_SCAN_ABORT_INTERVAL);
    EXPECT_EQ(static_cast<int64_t>(whole["unspents"].size()), coins);
    ASSERT_EQ(statuses.size(), static_cast<size_t>(coins / UTXO_SCAN_ABORT_INTERVAL));
    int last{-1};
    for (const UniValue& status : statuses) {
        ASSERT_TRUE(status.isObject());
        EXPECT_EQ(status.get_keys(), std::vector<std::string>{"progress"});
        EXPECT_GE(status["progress"].getInt<int>(), last);
        last = status["progress"].getInt<int>();
    }
    EXPECT_GT(last, 0);
    for (const auto& refused : second_starts) {
        EXPECT_EQ(refused, std::make_pair(-8, std::string{"Scan already in progress, use action \"abort\" or \"status\""}));
    }
    // Reservation and progress are given back when the scan's request ends.
    EXPECT_TRUE(rpc.Call("scantxoutset", R"(["status"])").isNull());

    statuses.clear();
    abort_at_second_check = true;
    const UniValue aborted{rpc.Call("scantxoutset", "[\"start\", " + KeyDescriptor() + "]")};
    EXPECT_FALSE(aborted["success"].get_bool());
    EXPECT_EQ(aborted["txouts"].getInt<int64_t>(), 2 * UTXO_SCAN_ABORT_INTERVAL);
    EXPECT_EQ(static_cast<int64_t>(aborted["unspents"].size()), 2 * UTXO_SCAN_ABORT_INTERVAL - 1);
    EXPECT_TRUE(rpc.Call("scantxoutset", R"(["status"])").isNull());
    EXPECT_FALSE(rpc.Call("scantxoutset", R"(["abort"])").get_bool());

    // A new scan is not stopped by the abort of the last one.
    m_node->node.rpc_interruption_point = [] {};
    EXPECT_TRUE(rpc.Call("scantxoutset", "[\"start\", " + KeyDescriptor() + "]")["success"].get_bool());
}

TEST_F(ScanNodeTest, ShutdownDuringAScanReleasesIt)
{
    ScanCaller rpc{m_node->node};
    m_node->node.rpc_interruption_point = [] { throw MakeJsonRpcError(RPC_CLIENT_NOT_CONNECTED, "Shutting down"); };
    EXPECT_EQ(rpc.Error("scantxoutset", "[\"start\", " + KeyDescriptor() + "]"), std::make_pair(-9, std::string{"Shutting down"}));
    EXPECT_TRUE(rpc.Call("scantxoutset", R"(["status"])").isNull());
}


//! Heights of the filter-scan chain: two chunks of filters and a little more.
constexpr int FILTER_SCAN_TIP{10'010};
//! Heights whose coinbase pays the watched script: in the first chunk, then in the second.
const std::vector<int> FILTER_SCAN_HITS{5, 9'000, 10'005};

/** A chain longer than one chunk of filter look-ups, with the basic filter index synced over it;
 *  built once for the suite. */
class ScanBlocksNodeTest : public ::testing::Test
{
protected:
    static inline std::unique_ptr<::TempDir> s_dir;
    static inline std::unique_ptr<ForcedSettings> s_settings;
    static inline std::unique_ptr<TxIndexTestNode> s_node;

    static CScript Watched() { return RegtestNodeScript(0x77); }
    static std::string WatchedDescriptor() { return "[\"raw(" + HexStr(Watched()) + ")\"]"; }

    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<::TempDir>("tw_rpc_scanblocks");
        s_settings = std::make_unique<ForcedSettings>();
        // The block-tree check on every block would make the long chain quadratic.
        s_settings->Force("-checkblockindex", "0");
        s_node = std::make_unique<TxIndexTestNode>(s_dir->path());
        s_node->txs_per_block = 0;
        ASSERT_TRUE(s_node->Load());
        ChainstateManager& chainman{s_node->Chainman()};
        for (int height = 1; height <= FILTER_SCAN_TIP; ++height) {
            const bool hit{std::find(FILTER_SCAN_HITS.begin(), FILTER_SCAN_HITS.end(), height) != FILTER_SCAN_HITS.end()};
            const auto block{std::make_shared<const CBlock>(
                TestMineBlock(*s_node->Tip(), chainman.GetParams().GetConsensus(), hit ? Watched() : s_node->script))};
            ASSERT_TRUE(chainman.ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr)) << height;
        }
        ASSERT_EQ(s_node->Tip()->nHeight, FILTER_SCAN_TIP);
        const auto make_chain{[] { return interfaces::CreateChainInterface(s_node->node); }};
        ASSERT_TRUE(InitBlockFilterIndex(make_chain, BlockFilterType::BASIC, 1 << 20, /*f_memory=*/true));
        BlockFilterIndex& index{*GetBlockFilterIndex(BlockFilterType::BASIC)};
        ASSERT_TRUE(index.Init());
        ASSERT_TRUE(index.StartBackgroundSync());
        // Ten thousand filters take long on a loaded machine: only a sync that stops moving fails.
        ASSERT_TRUE(WaitWhileProgressing([&] { return index.GetSummary().synced; },
                                         [&] { return index.GetSummary().best_block_height; }));
        ASSERT_TRUE(index.BlockUntilSyncedToCurrentChain());
    }

    static void TearDownTestSuite()
    {
        if (BlockFilterIndex* index{GetBlockFilterIndex(BlockFilterType::BASIC)}) {
            index->Interrupt();
            index->Stop();
            s_node->node.validation_signals->SyncWithValidationInterfaceQueue();
        }
        DestroyAllBlockFilterIndexes();
        s_node.reset();
        s_settings.reset();
        s_dir.reset();
    }

    void TearDown() override { s_node->node.rpc_interruption_point = [] {}; }

    static std::string HashAt(int height) { return s_node->At(height)->GetBlockHash().GetHex(); }
};

TEST_F(ScanBlocksNodeTest, StatusAndAbortMeetTheScanBetweenChunks)
{
    ScanCaller rpc{s_node->node};
    const std::string start{"[\"start\", " + WatchedDescriptor() + "]"};
    std::vector<UniValue> statuses;
    std::vector<std::pair<int, std::string>> refused;
    bool abort{false};
    s_node->node.rpc_interruption_point = [&] {
        statuses.push_back(rpc.Call("scanblocks", R"(["status"])"));
        refused.push_back(rpc.Error("scanblocks", start));
        if (abort && statuses.size() == 2) {
            EXPECT_TRUE(rpc.Call("scanblocks", R"(["abort"])").get_bool());
        }
    };

    const UniValue whole{rpc.Call("scanblocks", start)};
    EXPECT_EQ(whole["from_height"].getInt<int>(), 0);
    EXPECT_EQ(whole["to_height"].getInt<int>(), FILTER_SCAN_TIP);
    EXPECT_TRUE(whole["completed"].get_bool());
    std::vector<std::string> expected;
    for (int height : FILTER_SCAN_HITS) expected.push_back(HashAt(height));
    std::vector<std::string> found;
    for (const UniValue& hash : whole["relevant_blocks"].get_values()) found.push_back(hash.get_str());
    EXPECT_EQ(found, expected);
    // One call of the hook per chunk: before the first, nothing is known; before the second, the
    // first chunk's heights 0 to 10000 are done.
    ASSERT_EQ(statuses.size(), 2U);
    EXPECT_EQ(statuses[0].write(), R"({"progress":0,"current_height":0,"relevant_blocks":[]})");
    const int progress{static_cast<int>(100.0 / FILTER_SCAN_TIP * 10'000)};
    EXPECT_EQ(statuses[1].write(), strprintf(R"({"progress":%d,"current_height":10000,"relevant_blocks":["%s","%s"]})", progress,
                                             HashAt(5), HashAt(9'000)));
    for (const auto& r : refused) EXPECT_EQ(r, std::make_pair(-8, std::string{"Scan already in progress, use action \"abort\" or \"status\""}));
    EXPECT_TRUE(rpc.Call("scanblocks", R"(["status"])").isNull());

    statuses.clear();
    abort = true;
    const UniValue aborted{rpc.Call("scanblocks", start)};
    EXPECT_FALSE(aborted["completed"].get_bool());
    EXPECT_EQ(aborted["to_height"].getInt<int>(), 10'000);
    EXPECT_EQ(aborted["relevant_blocks"].write(), strprintf(R"(["%s","%s"])", HashAt(5), HashAt(9'000)));
    EXPECT_TRUE(rpc.Call("scanblocks", R"(["status"])").isNull());
    EXPECT_FALSE(rpc.Call("scanblocks", R"(["abort"])").get_bool());

    // A range inside the second chunk's heights; one height alone.
    s_node->node.rpc_interruption_point = [] {};
    const UniValue late{rpc.Call("scanblocks", "[\"start\", " + WatchedDescriptor() + ", 9000, 10010]")};
    EXPECT_EQ(late["relevant_blocks"].write(), strprintf(R"(["%s","%s"])", HashAt(9'000), HashAt(10'005)));
    const UniValue one{rpc.Call("scanblocks", "[\"start\", " + WatchedDescriptor() + ", 10005, 10005]")};
    EXPECT_EQ(one.write(), strprintf(R"({"from_height":10005,"to_height":10005,"relevant_blocks":["%s"],"completed":true})", HashAt(10'005)));
}

TEST_F(ScanBlocksNodeTest, FalsePositiveCheckDropsChanceMatches)
{
    // A script no block holds whose element nevertheless matches some block's filter.
    BlockFilterIndex& index{*GetBlockFilterIndex(BlockFilterType::BASIC)};
    std::vector<BlockFilter> filters;
    ASSERT_TRUE(index.LookupFilterRange(0, s_node->Tip(), filters));
    std::optional<std::pair<CScript, uint256>> chance;
    for (uint32_t serial = 0; serial < 2'000'000 && !chance; ++serial) {
        const CScript script{ScanScript(serial)};
        const GCSFilter::Element element(script.begin(), script.end());
        for (const BlockFilter& filter : filters) {
            if (filter.GetFilter().Match(element)) {
                chance.emplace(script, filter.GetBlockHash());
                break;
            }
        }
    }
    ASSERT_TRUE(chance) << "no chance match found";
    ScanCaller rpc{s_node->node};
    const std::string object{"[\"raw(" + HexStr(chance->first) + ")\"]"};
    const UniValue loose{rpc.Call("scanblocks", "[\"start\", " + object + "]")};
    bool listed{false};
    for (const UniValue& hash : loose["relevant_blocks"].get_values()) listed |= hash.get_str() == chance->second.GetHex();
    EXPECT_TRUE(listed);
    const UniValue checked{rpc.Call("scanblocks", "[\"start\", " + object + R"(, 0, null, "basic", {"filter_false_positives": true}])")};
    EXPECT_EQ(checked["relevant_blocks"].write(), "[]");
    EXPECT_TRUE(checked["completed"].get_bool());
}

TEST_F(ScanBlocksNodeTest, ChainShortenedDuringTheScanEndsItLikeAnAbort)
{
    ScanCaller rpc{s_node->node};
    const uint256 cut{s_node->At(9'990)->GetBlockHash()};
    bool shortened{false};
    // Before the first chunk, the heights it needs beyond 9989 go away.
    s_node->node.rpc_interruption_point = [&] {
        if (shortened) return;
        shortened = true;
        InvalidateBlockByHash(s_node->Chainman(), cut);
    };
    const UniValue reply{rpc.Call("scanblocks", "[\"start\", " + WatchedDescriptor() + "]")};
    ASSERT_TRUE(shortened);
    EXPECT_EQ(reply.write(), R"({"from_height":0,"to_height":0,"relevant_blocks":[],"completed":false})");
    EXPECT_TRUE(rpc.Call("scanblocks", R"(["status"])").isNull());
    ReconsiderBlockByHash(s_node->Chainman(), cut);
    ASSERT_EQ(s_node->Tip()->nHeight, FILTER_SCAN_TIP);
    ASSERT_TRUE(GetBlockFilterIndex(BlockFilterType::BASIC)->BlockUntilSyncedToCurrentChain());
}


TEST_F(ScanBlocksNodeTest, ABlockTheIndexHasNotBeenToldOfYetIsScannedOnceItHas)
{
    // The notifications of a new block wait behind a callback that is released only once the scan
    // has found the index behind the chain and waits for it to catch up.
    std::promise<void> behind;
    std::shared_future<void> behind_seen{behind.get_future().share()};
    std::atomic<bool> released{false};
    const auto release{[&] {
        if (!released.exchange(true)) behind.set_value();
    }};
    LogCapture capture;
    const auto watch{GetLogger().PushBackCallback([&](const std::string& line) {
        if (line.find("is catching up on block notifications") != std::string::npos) release();
    })};
    // Whatever fails below, the notification queue is not left waiting.
    const auto unblock{[&](void*) { GetLogger().DeleteCallback(watch); release(); }};
    const std::unique_ptr<void, decltype(unblock)> unblock_at_exit{&behind, unblock};
    s_node->node.validation_signals->QueueCallback([behind_seen] { behind_seen.wait(); });
    ChainstateManager& chainman{s_node->Chainman()};
    const auto block{std::make_shared<const CBlock>(TestMineBlock(*s_node->Tip(), chainman.GetParams().GetConsensus(), Watched()))};
    ASSERT_TRUE(chainman.ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr));
    ASSERT_EQ(s_node->Tip()->nHeight, FILTER_SCAN_TIP + 1);

    ScanCaller rpc{s_node->node};
    const UniValue reply{rpc.Call("scanblocks", "[\"start\", " + WatchedDescriptor() + ", 10001]")};
    EXPECT_TRUE(released);
    EXPECT_EQ(reply.write(), strprintf(R"({"from_height":10001,"to_height":%d,"relevant_blocks":["%s","%s"],"completed":true})",
                                       FILTER_SCAN_TIP + 1, HashAt(10'005), block->GetHash().GetHex()));

    // The suite's chain again.
    InvalidateBlockByHash(chainman, block->GetHash());
    ASSERT_EQ(s_node->Tip()->nHeight, FILTER_SCAN_TIP);
    ASSERT_TRUE(GetBlockFilterIndex(BlockFilterType::BASIC)->BlockUntilSyncedToCurrentChain());
}


//! The snapshot's base and the tip the node reaches above it.
constexpr int SCAN_SNAPSHOT_BASE{15};
constexpr int SCAN_SNAPSHOT_TIP{20};

/** A node context without a mempool whose active chainstate is a snapshot at SCAN_SNAPSHOT_BASE,
 *  grown to SCAN_SNAPSHOT_TIP. */
class ScanSnapshotTest : public ::testing::Test
{
protected:
    ::TempDir m_dir{"tw_rpc_scan_snapshot"};
    SnapshotTestChain m_chain;
    node::NodeContext m_context;

    void SetUp() override
    {
        SelectChainParams(ChainType::REGTEST);
        MakeSnapshotTestChain(m_dir.path(), SCAN_SNAPSHOT_BASE, SCAN_SNAPSHOT_TIP, RegtestNodeScript(0x53), m_chain);
        ASSERT_FALSE(HasFatalFailure());
        m_context.chainman.reset(m_chain.node->chainman.get());
    }

    void TearDown() override
    {
        (void)m_context.chainman.release();
        m_chain.node.reset();
    }

    std::string CoinbaseTxid(int height) const { return m_chain.At(height).vtx[0]->GetHash().GetHex(); }
};

TEST_F(ScanSnapshotTest, GettxoutReportsConfirmationsBelowTheBaseApart)
{
    ScanCaller rpc{m_context};
    struct Case {
        int height;
        int confirmations;
        std::optional<int> assumed;
    };
    const std::vector<Case> cases{
        {3, 0, SCAN_SNAPSHOT_TIP - 3 + 1},
        {SCAN_SNAPSHOT_BASE - 1, 0, SCAN_SNAPSHOT_TIP - SCAN_SNAPSHOT_BASE + 2},
        {SCAN_SNAPSHOT_BASE, SCAN_SNAPSHOT_TIP - SCAN_SNAPSHOT_BASE + 1, std::nullopt},
        {SCAN_SNAPSHOT_TIP, 1, std::nullopt},
    };
    const std::string tip{GetBlockIdentity(m_chain.blocks.back()).GetHex()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        const UniValue reply{rpc.Call("gettxout", "[\"" + CoinbaseTxid(c.height) + "\", 0, false]")};
        std::vector<std::string> keys{"bestblock", "confirmations"};
        if (c.assumed) keys.push_back("confirmations_assumed");
        keys.insert(keys.end(), {"value", "scriptPubKey", "coinbase"});
        EXPECT_EQ(reply.get_keys(), keys);
        EXPECT_EQ(reply["bestblock"].get_str(), tip);
        EXPECT_EQ(reply["confirmations"].getInt<int>(), c.confirmations);
        if (c.assumed) {
            EXPECT_EQ(reply["confirmations_assumed"].getInt<int>(), *c.assumed);
        }
        EXPECT_TRUE(reply["coinbase"].get_bool());
        EXPECT_EQ(reply["scriptPubKey"]["hex"].get_str(), HexStr(RegtestNodeScript(0x53)));
    }
}

TEST_F(ScanSnapshotTest, WithoutAMempoolOnlyThePoolFreeFormsAnswer)
{
    ScanCaller rpc{m_context};
    const std::pair<int, std::string> no_pool{-33, "Mempool disabled or instance not found"};
    EXPECT_EQ(rpc.Error("gettxout", "[\"" + CoinbaseTxid(SCAN_SNAPSHOT_TIP) + "\", 0]"), no_pool);
    const std::string tip{GetBlockIdentity(m_chain.blocks.back()).GetHex()};
    const std::string watched{"[\"raw(" + HexStr(RegtestNodeScript(0x53)) + ")\"]"};
    EXPECT_EQ(rpc.Error("getdescriptoractivity", "[[\"" + tip + "\"], " + watched + "]"), no_pool);
    const UniValue activity{rpc.Call("getdescriptoractivity", "[[\"" + tip + "\"], " + watched + ", false]")};
    ASSERT_EQ(activity["activity"].size(), 1U);
    EXPECT_EQ(activity["activity"][0]["type"].get_str(), "receive");
    EXPECT_EQ(activity["activity"][0]["height"].getInt<int>(), SCAN_SNAPSHOT_TIP);
    EXPECT_EQ(rpc.Call("getdescriptoractivity", "[[], [], false]").write(), R"({"activity":[]})");
}

} // namespace rpc_blockchain_scan_tests
