// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rest.h>

#include <blockfilter.h>
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/validation.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/server.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <test/util/blockfilterindex.h>
#include <test/util/miner.h>
#include <test/util/tempdir.h>
#include <test/util/txindex_node.h>
#include <uint256.h>
#include <undo.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace rest_headers_filters_tests {
namespace {

// Both ends of the range are accepted and their neighbours 0 and 2001 refused. Signs, spaces, a
// hex prefix and trailing letters are refused too, not skipped.
TEST(RestHeadersFiltersParse, HeaderCountIsDecimalFromOneToTwoThousand)
{
    EXPECT_EQ(RestParseHeaderCount("1"), 1u);
    EXPECT_EQ(RestParseHeaderCount("5"), 5u);
    EXPECT_EQ(RestParseHeaderCount("2000"), 2000u);
    EXPECT_EQ(RestMaxHeaders, 2000u);
    // The last entry is 2 to the power 64, one more than a 64-bit integer holds: it must be
    // refused and not wrap round to a small number.
    for (const char* bad : {"0", "2001", "-1", "abc", "+5", "", " 5", "5 ", "5x", "0x10", "18446744073709551616"}) {
        EXPECT_FALSE(RestParseHeaderCount(bad)) << '"' << bad << '"';
    }
}

// Checks that the rows exist, lead to the right handler and stand in this relative order. Other
// rows may lie between them, since positions are compared and not fixed.
TEST(RestHeadersFiltersParse, EndpointRowsInTableOrder)
{
    const auto table{RestEndpointTable()};
    // Gives the index of the first row whose prefix is exactly equal, or nullopt when there is
    // none.
    const auto row{[&](std::string_view prefix) -> std::optional<size_t> {
        for (size_t i{0}; i < table.size(); ++i) {
            if (table[i].prefix == prefix) return i;
        }
        return std::nullopt;
    }};
    const std::vector<std::pair<std::string_view, RestHandler>> rows{
        {"/rest/block/", RestBlock},
        {"/rest/blockfilter/", RestBlockFilter},
        {"/rest/blockfilterheaders/", RestBlockFilterHeaders},
        {"/rest/headers/", RestHeaders},
        {"/rest/spenttxouts/", RestSpentTxOuts},
        {"/rest/blockhashbyheight/", RestBlockHashByHeight},
    };
    std::optional<size_t> previous;
    for (const auto& [prefix, handler] : rows) {
        const std::optional<size_t> at{row(prefix)};
        // Must be fatal: the lines below dereference the index.
        ASSERT_TRUE(at) << prefix;
        EXPECT_EQ(table[*at].handler, handler) << prefix;
        if (previous) {
            // Strictly greater than the row before it in the list. The first row has no
            // predecessor and is checked for presence and handler alone.
            EXPECT_GT(*at, *previous) << prefix;
        }
        previous = at;
    }
}

/** A key-hash witness script of 20 bytes of fill. */
CScript RestHeadersFiltersScript(unsigned char fill)
{
    // OP_0 gives the byte 00 and the push gives 14 followed by the 20 bytes, so the script is 22
    // bytes long, or 16 in hex.
    return CScript() << OP_0 << std::vector<unsigned char>(20, fill);
}

TEST(RestHeadersFiltersSpent, GenesisHasOnlyTheCoinbaseEntry)
{
    // A null pointer stands for a block without undo data. 01 counts one transaction, the
    // coinbase, and 00 its spent outputs.
    EXPECT_EQ(HexStr(RestSpentTxOutsBytes(nullptr)), "0100");
    // The same shape in JSON: an outer array of one transaction holding an empty inner array.
    EXPECT_EQ(RestSpentTxOutsJSON(nullptr).write(), "[[]]");
    // A block whose coinbase is alone has undo data with no records: the same answer.
    const CBlockUndo empty;
    EXPECT_EQ(HexStr(RestSpentTxOutsBytes(&empty)), "0100");
    EXPECT_EQ(RestSpentTxOutsJSON(&empty).write(), "[[]]");
}

TEST(RestHeadersFiltersSpent, OutputsInBlockAndInputOrder)
{
    // Addresses are written in the network's encoding.
    SelectChainParams(ChainType::REGTEST);
    CBlockUndo undo;
    // Undo data has no record for the coinbase, so two records describe a block of three
    // transactions. Both output forms put the empty coinbase entry back in front.
    undo.vtxundo.resize(2);
    undo.vtxundo[0].vprevout.emplace_back(CTxOut{5'000'000'000, RestHeadersFiltersScript(0x11)}, 7, /*fCoinBaseIn=*/true);
    undo.vtxundo[0].vprevout.emplace_back(CTxOut{1, RestHeadersFiltersScript(0x22)}, 9, /*fCoinBaseIn=*/false);
    undo.vtxundo[1].vprevout.emplace_back(CTxOut{300, CScript{}}, 9, /*fCoinBaseIn=*/false);

    // 03 transactions; 00 for the coinbase; 02 outputs, each value (8 bytes LE) and script with length;
    // then 01 output with an empty script. Heights and coinbase flags are not part of it.
    const std::string script11{"0014" + std::string(40, '1')};
    // A fill byte 0x22 prints as two digits, so 20 bytes become 40 characters after 0014.
    const std::string script22{"0014" + std::string(20, '2') + std::string(20, '2')};
    // 5,000,000,000 is 12a05f200 in hex, which reads 00f2052a01000000 from the lowest byte up; 300
    // is 12c and reads 2c01 with six zero bytes after it.
    EXPECT_EQ(HexStr(RestSpentTxOutsBytes(&undo)),
              "03" "00" "02" "00f2052a01000000" "16" + script11 + "0100000000000000" "16" + script22 +
                  "01" "2c01000000000000" "00");

    const UniValue json{RestSpentTxOutsJSON(&undo)};
    // The size checks are fatal so that the indexing after them stays within the array.
    ASSERT_EQ(json.size(), 3u);
    EXPECT_EQ(json[0].write(), "[]");
    ASSERT_EQ(json[1].size(), 2u);
    // JSON amounts are in coins with eight decimals: 5,000,000,000 units divided by 100,000,000
    // give 50.00000000, and a single unit gives 0.00000001.
    EXPECT_EQ(json[1][0].find_value("value").write(), "50.00000000");
    EXPECT_EQ(json[1][0].find_value("scriptPubKey").find_value("hex").get_str(), script11);
    EXPECT_TRUE(json[1][0].find_value("scriptPubKey").find_value("address").isStr());
    EXPECT_EQ(json[1][1].find_value("value").write(), "0.00000001");
    EXPECT_EQ(json[1][1].find_value("scriptPubKey").find_value("hex").get_str(), script22);
    // The keys are compared as an ordered list, so swapping the two fields would fail as well as
    // renaming one.
    EXPECT_EQ(json[1][0].get_keys(), (std::vector<std::string>{"value", "scriptPubKey"}));
    ASSERT_EQ(json[2].size(), 1u);
    EXPECT_EQ(json[2][0].find_value("value").write(), "0.00000300");
    EXPECT_EQ(json[2][0].find_value("scriptPubKey").find_value("hex").get_str(), "");
}

/** A node with a short chain, the blockchain commands, and the process-wide filter index registry
 *  emptied again afterwards. */
class RestHeadersFiltersRpc : public ::testing::Test
{
protected:
    ::TempDir m_dir{"tw_rest_hf_rpc"};
    // Declared after m_dir, and so destroyed before it: the node is gone by the time the directory
    // object is destroyed.
    TxIndexTestNode m_node{m_dir.path()};
    RPCCommandTable m_table;

    void SetUp() override
    {
        ASSERT_TRUE(m_node.Load());
        RegisterBlockchainRPCs(m_table);
        // Warmup is a process-wide state that an earlier test may already have ended, hence the
        // check first.
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
        // Four blocks on top of genesis put the tip at height 4.
        ASSERT_TRUE(m_node.Mine(4));
    }
    void TearDown() override
    {
        // A notification already running when the index unregisters must end before the index goes.
        ForEachBlockFilterIndex([](BlockFilterIndex& index) {
            index.Interrupt();
            index.Stop();
        });
        m_node.node.validation_signals->SyncWithValidationInterfaceQueue();
        // The registry outlives the fixture. An index left in it would break the test that expects
        // the filter type not to be enabled, and its chain factory would still refer to this
        // fixture.
        DestroyAllBlockFilterIndexes();
    }

    // Runs the command through the table, as a request would. Errors are thrown as UniValue
    // objects and pass through to the caller; ErrorOf turns them into text.
    UniValue Call(const UniValue& params)
    {
        JSONRPCRequest req;
        req.strMethod = "getblockfilter";
        req.params = params;
        req.context = &m_node.node;
        return m_table.execute(req);
    }
    static UniValue Params(const uint256& hash, std::optional<std::string> type = std::nullopt)
    {
        UniValue params{UniValue::VARR};
        params.push_back(hash.GetHex());
        // Without a type the array has one element, so the command falls back to its own default
        // type.
        if (type) params.push_back(*type);
        return params;
    }
    /** "code message" of the error, or "success". */
    std::string ErrorOf(const UniValue& params)
    {
        // The code is written as a number, giving for example "-5 Block not found". Exceptions of
        // other types are not caught and fail the test.
        try {
            Call(params);
        } catch (const UniValue& error) {
            return error.find_value("code").write() + " " + error.find_value("message").get_str();
        }
        return "success";
    }
    bool RegisterIndex()
    {
        // The factory captures this and reads m_node when it is called, so the index must be
        // destroyed while the fixture still exists; TearDown sees to that.
        return InitBlockFilterIndex([this] { return interfaces::CreateChainInterface(m_node.node); }, BlockFilterType::BASIC,
                                    1 << 20, /*f_memory=*/true);
    }
};

TEST_F(RestHeadersFiltersRpc, ErrorsBeforeAndWhileTheIndexBuilds)
{
    const uint256 tip{m_node.Tip()->GetBlockHash()};
    EXPECT_EQ(ErrorOf(Params(tip)), "-1 Index is not enabled for filtertype basic");
    // v0 is a known type name without an index, so it fails differently from the names below,
    // which are not known at all. Names are case-sensitive: "basic" is known and "BASIC" is not.
    EXPECT_EQ(ErrorOf(Params(tip, "v0")), "-1 Index is not enabled for filtertype v0");
    EXPECT_EQ(ErrorOf(Params(tip, "BASIC")), "-5 Unknown filtertype");
    EXPECT_EQ(ErrorOf(Params(tip, "")), "-5 Unknown filtertype");

    // Registered but not synchronised yet: the index is not ready, and the block was connected.
    ASSERT_TRUE(RegisterIndex());
    EXPECT_EQ(ErrorOf(Params(tip)), "-1 Filter not found. Block filters are still in the process of being indexed.");
    // No block has this hash. The unknown block is reported although the index is not ready
    // either.
    EXPECT_EQ(ErrorOf(Params(uint256::ONE)), "-5 Block not found");
    UniValue short_hash{UniValue::VARR};
    short_hash.push_back("abcd");
    // Four digits are not a hash. Just the error code is compared, so the wording may change.
    EXPECT_EQ(ErrorOf(short_hash).substr(0, 3), "-8 ");

    // A header whose block never arrived is explained first, whatever the index's state.
    const CBlock header_only{TestMineBlock(*m_node.Tip(), m_node.Chainman().GetParams().GetConsensus(), m_node.script, {},
                                           {.salt = 99})};
    BlockValidationState state;
    const CBlockHeader header{header_only.GetBlockHeader()};
    // Submits the header alone, so the node knows the block's place in the chain but never
    // receives its transactions.
    ASSERT_TRUE(m_node.Chainman().ProcessNewBlockHeaders(std::span{&header, 1}, /*min_pow_checked=*/true, state));
    const uint256 header_hash{GetBlockIdentity(header_only)};
    // The header must be known here, or the command would answer "Block not found" and the case
    // below would not be reached.
    ASSERT_TRUE(m_node.Lookup(header_hash));
    EXPECT_EQ(ErrorOf(Params(header_hash)), "-5 Filter not found. Block was not connected to active chain.");
}

TEST_F(RestHeadersFiltersRpc, ServesSyncedFiltersAndReorganisedBlocks)
{
    // The order counts: the index is registered, then initialised, then started. Synchronising
    // runs in the background, so the test waits for the synced flag before it asks for filters.
    ASSERT_TRUE(RegisterIndex());
    BlockFilterIndex& index{*GetBlockFilterIndex(BlockFilterType::BASIC)};
    ASSERT_TRUE(index.Init());
    ASSERT_TRUE(index.StartBackgroundSync());
    ASSERT_TRUE(BlockFilterIndexWaitFor([&] { return index.GetSummary().synced; }));

    // Taken while the first chain is still active, with entries indexed by height from genesis. It
    // does not describe the branch mined further down.
    const BlockFilterIndexExpected expected{BlockFilterIndexExpectedChain(m_node, BlockFilterType::BASIC)};
    for (int height{0}; height <= m_node.Tip()->nHeight; ++height) {
        // Odd heights name the type and even heights leave it out, so both call forms are covered:
        // 1 and 3 pass "basic", while 0, 2 and 4 rely on the default.
        const UniValue result{Call(Params(m_node.At(height)->GetBlockHash(), height % 2 ? std::optional<std::string>{"basic"} : std::nullopt))};
        EXPECT_EQ(result.get_keys(), (std::vector<std::string>{"filter", "header"}));
        EXPECT_EQ(result.find_value("filter").get_str(), HexStr(expected.filters[height].GetEncodedFilter())) << height;
        // The header reads in display order: the reverse of its stored bytes.
        EXPECT_EQ(result.find_value("header").get_str(), expected.headers[height].GetHex()) << height;
    }

    // A longer branch from the block below the tip replaces the tip; the old tip stays served.
    const CBlockIndex* old_tip{m_node.Tip()};
    const std::string old_filter{HexStr(expected.filters.back().GetEncodedFilter())};
    // The old tip is at height 4, so two blocks on its parent at height 3 reach height 5 and win.
    // The salt makes the new block at height 4 differ from the old one.
    ASSERT_TRUE(m_node.Mine(2, old_tip->pprev, /*salt=*/7));
    ASSERT_NE(m_node.Tip(), old_tip);
    // Proves that the old tip really left the active chain, so the next request is for a stale
    // block.
    ASSERT_FALSE(WITH_LOCK(cs_main, return m_node.Chainman().ActiveChain().Includes(old_tip)));
    EXPECT_EQ(Call(Params(old_tip->GetBlockHash())).find_value("filter").get_str(), old_filter);
    const UniValue new_tip{Call(Params(m_node.Tip()->GetBlockHash()))};
    // The expected data ends at the old tip, so the new filter is checked for presence and not for
    // its bytes.
    EXPECT_FALSE(new_tip.find_value("filter").get_str().empty());
}

} // namespace
} // namespace rest_headers_filters_tests
