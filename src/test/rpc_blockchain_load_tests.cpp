// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// loadtxoutset in process, through the command table, over a snapshot the dump writer made of a mined
// regtest chain: a good load, a second one, and damaged copies that must leave the node as it was.

#include <rpc/blockchain_snapshot.h>

#include <chain.h>
#include <common/args.h>
#include <kernel/chainparams.h>
#include <node/context.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <streams.h>
#include <sync.h>
#include <test/util/miner.h>
#include <test/util/regtest_node.h>
#include <test/util/tempdir.h>
#include <tinyformat.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rpc_blockchain_load_tests {

constexpr int LOAD_BASE_HEIGHT{15};
constexpr int LOAD_CHAIN_HEIGHT{20};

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
        SetMockTime(1'800'000'000);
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

        m_context.chainman.reset(m_target->chainman.get());
        m_context.args = &m_args;
        rpc_server_detail::ResetRPCLifecycle();
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
        RegisterBlockchainRPCs(m_table);
    }

    void TearDown() override
    {
        (void)m_context.chainman.release();
        m_target.reset();
        rpc_server_detail::ResetRPCLifecycle();
        SetMockTime(0);
    }

    UniValue Call(const std::string& method, const std::string& path)
    {
        JSONRPCRequest request;
        request.strMethod = method;
        // An operator: not restricted to any wallet.
        request.m_wallet_restriction.clear();
        request.params = UniValue{UniValue::VARR};
        if (!path.empty() || method == "loadtxoutset") request.params.push_back(path);
        request.context = &m_context;
        return m_table.execute(request);
    }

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

} // namespace rpc_blockchain_load_tests
