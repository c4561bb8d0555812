// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/rawtransaction.h>

#include <chain.h>
#include <chainparams.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <kernel/chainparams.h>
#include <node/context.h>
#include <node/utxo_snapshot.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/txoutproof.h>
#include <rpc/util.h>
#include <streams.h>
#include <sync.h>
#include <util/chaintype.h>
#include <test/util/file_damage.h>
#include <test/util/rpc_table_caller.h>
#include <test/util/miner.h>
#include <test/util/regtest_node.h>
#include <test/util/snapshot_node.h>
#include <test/util/tempdir.h>
#include <test/util/txindex_node.h>
#include <test/util/wait.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/time.h>
#include <validation.h>
#include <zozo_io.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace rpc_rawtransaction_tests {

/** One line per element of a result description, depth first: depth, type, key, optional flag and text. */
void FlattenDoc(const std::vector<RPCResult>& doc, size_t depth, std::vector<std::string>& out)
{
    for (const RPCResult& r : doc) {
        // The type is written as its enum number. RawTxLine builds the same five fields in the
        // same order, and the two must be changed together or no expected line will match.
        out.push_back(std::to_string(depth) + "|" + std::to_string(static_cast<int>(r.m_type)) + "|" + r.m_key + "|" +
                      (r.m_optional ? "opt" : "req") + "|" + r.m_description);
        FlattenDoc(r.m_inner, depth + 1, out);
    }
}

// Starts at depth 0, so top-level members carry "0|" and their children "1|".
std::vector<std::string> FlatDecodeDoc(const std::string& txid_text)
{
    std::vector<std::string> out;
    FlattenDoc(DecodeTxResultDoc(txid_text), 0, out);
    return out;
}

// Builds an expected line by hand in FlattenDoc's format. Depth comes last and defaults to 0, the
// level of the top members.
std::string RawTxLine(RPCResult::Type type, const std::string& key, bool optional, const std::string& text, size_t depth = 0)
{
    return std::to_string(depth) + "|" + std::to_string(static_cast<int>(type)) + "|" + key + "|" +
           (optional ? "opt" : "req") + "|" + text;
}

TEST(RpcRawTransactionDoc, DecodedTransactionDocDiffersOnlyInTheTxidText)
{
    // The empty text is included to show that it too is passed on unchanged.
    const std::vector<std::string> texts{"The transaction id (same as provided)", "The transaction id",
                                         "The transaction id of the mempool transaction", ""};
    const std::vector<std::string> first{FlatDecodeDoc(texts[0])};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::vector<std::string> flat{FlatDecodeDoc(text)};
        // Fatal, since the loop below uses one index for both lists.
        ASSERT_EQ(flat.size(), first.size());
        EXPECT_EQ(flat[0], RawTxLine(RPCResult::Type::STR_HEX, "txid", false, text));
        for (size_t i{1}; i < flat.size(); ++i) EXPECT_EQ(flat[i], first[i]) << i;
    }

    // Looks at the top-level members only, in order; members nested under vin and vout are covered
    // by the lines checked below.
    std::vector<std::string> keys;
    for (const RPCResult& r : DecodeTxResultDoc("x")) keys.push_back(r.m_key);
    EXPECT_EQ(keys, (std::vector<std::string>{"txid", "hash", "size", "vsize", "weight", "version", "locktime", "vin", "vout"}));

    // Types and texts that differ from what a reader would guess, at their depths.
    struct Case {
        std::string line;
    };
    // An array at depth 0 holds an object at depth 1, whose members are at depth 2 and their own
    // members at depth 3. The key alone is not enough to tell elements apart: "vout" is an array
    // at depth 0 and also an optional number at depth 2, inside an input.
    const std::vector<Case> cases{
        {RawTxLine(RPCResult::Type::NUM, "version", false, "The version")},
        {RawTxLine(RPCResult::Type::NUM_TIMESTAMP, "locktime", false, "The lock time")},
        {RawTxLine(RPCResult::Type::NUM, "vout", true, "The output number (if not coinbase transaction)", 2)},
        {RawTxLine(RPCResult::Type::STR_HEX, "hex", false, "hex-encoded witness data (if any)", 3)},
        {RawTxLine(RPCResult::Type::NUM, "sequence", false, "The script sequence number", 2)},
        {RawTxLine(RPCResult::Type::ARR, "vout", false, "")},
        {RawTxLine(RPCResult::Type::AMOUNT, "value", false, "The value in COIN", 2)},
        {RawTxLine(RPCResult::Type::NUM, "n", false, "index", 2)},
        {RawTxLine(RPCResult::Type::OBJ, "scriptPubKey", false, "", 2)},
        {RawTxLine(RPCResult::Type::STR_HEX, "hex", false, "The raw output script bytes, hex-encoded", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The whole line must match, so a right key with a wrong type, depth or text counts as
        // missing.
        EXPECT_NE(std::find(first.begin(), first.end(), c.line), first.end());
    }
}

// Cuts the help text at its result headings and checks positions inside the cut, since the same
// words may stand in more than one section.
TEST(RpcRawTransactionDoc, HelpShowsTheDecodedMembersAfterHexInTheVerboseForm)
{
    const std::string help{getrawtransaction().ToString()};
    // The headings mark where the sections for verbosity 1 and 2 begin; text before the first one
    // belongs to neither.
    const size_t form1{help.find("Result (if verbosity is set to 1):")};
    const size_t form2{help.find("Result (for verbosity = 2):")};
    ASSERT_NE(form1, std::string::npos) << help;
    ASSERT_NE(form2, std::string::npos) << help;
    // Just the section for verbosity 1, provided its heading comes first, which the length form2 -
    // form1 relies on.
    const std::string verbose{help.substr(form1, form2 - form1)};
    const size_t hex{verbose.find("\"hex\" : \"hex\",")};
    const size_t txid{verbose.find("The transaction id (same as provided)")};
    const size_t blocktime{verbose.find("The block time expressed in UNIX epoch time")};
    ASSERT_NE(hex, std::string::npos) << verbose;
    ASSERT_NE(txid, std::string::npos) << verbose;
    // blocktime has no check of its own against npos, and needs none: npos is the largest size_t,
    // so a missing text makes this comparison fail.
    EXPECT_LT(blocktime, hex);
    EXPECT_LT(hex, txid);
    EXPECT_NE(verbose.find("\"n\" : n,"), std::string::npos) << verbose;
    // The search starts at the second heading, so the match already found in the first section
    // does not count.
    EXPECT_EQ(help.find("The transaction id (same as provided)", form2), std::string::npos);
    EXPECT_NE(help.find("transaction fee in COIN, omitted if block undo data is not available", form2), std::string::npos);
    // rfind with position 0 can match only at the very start, which makes this a test for the
    // beginning of the help text.
    EXPECT_EQ(help.rfind("getrawtransaction \"txid\" ( verbosity \"blockhash\" )", 0), 0U) << help.substr(0, 200);
}

// Registers the commands on an empty table, so that its list holds nothing from other groups.
TEST(RpcRawTransactionTable, RegistersItsCommandsUnderOneCategory)
{
    RPCCommandTable table;
    RegisterRawTransactionRPCCommands(table);
    // An exact comparison, names and order alike: a command added to the group must be entered
    // here as well.
    EXPECT_EQ(table.listCommands(), (std::vector<std::string>{"analyzepsvt", "combinepsvt", "combinerawtransaction",
                                                             "converttopsvt", "createpsvt", "createrawtransaction",
                                                             "decodepsvt", "decoderawtransaction", "decodescript",
                                                             "descriptorprocesspsvt", "finalizepsvt", "getrawtransaction",
                                                             "joinpsvts", "signrawtransactionwithkey", "utxoupdatepsvt"}));
    // An empty command name asks for the overview of all commands.
    const std::string listing{table.help("", JSONRPCRequest{})};
    // The expected text spans several lines, so it also proves that these commands stand next to
    // each other under the heading.
    EXPECT_NE(listing.find("== Rawtransactions ==\nanalyzepsvt \"psvt\"\ncombinepsvt [\"psvt\",...]\ncombinerawtransaction [\"hexstring\",...]\nconverttopsvt \"hexstring\" ( permitsigdata iswitness )\n"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("\nfinalizepsvt \"psvt\" ( extract )\ngetrawtransaction \"txid\" ( verbosity \"blockhash\" )\n"
                           "joinpsvts [\"psvt\",...]\n"),
              std::string::npos)
        << listing;
}

// Calls TxToJSON directly with a verbosity below the one it accepts and expects the internal check
// to throw before the reply is touched.
TEST(RpcRawTransactionJson, VerbosityBelowDetailsIsAnInternalBug)
{
    // The transaction spends an outpoint that does not exist, which does not matter here as the
    // call is expected to stop before using it.
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    mtx.vout.emplace_back(1'000, CScript() << OP_1);
    const CTransaction tx{mtx};
    ::TempDir dir{"tw_rpc_rawtx_check"};
    // Started only because TxToJSON takes a chainstate by reference.
    RegtestTestNode node{dir.path()};
    ASSERT_TRUE(node.Start());
    UniValue entry{UniValue::VOBJ};
    try {
        TxToJSON(tx, uint256{}, entry, *node.chainstate, nullptr, TxVerbosity::SHOW_IDS_ONLY);
        // Reached only if nothing was thrown. It records a failure without ending the test, so the
        // check on entry below still runs.
        ADD_FAILURE() << "no error";
    } catch (const NonFatalCheckError& e) {
        // The message must contain both the failed condition and the name of the function, so that
        // a report points to the place.
        EXPECT_NE(std::string{e.what()}.find("verbosity >= TxVerbosity::SHOW_DETAILS"), std::string::npos) << e.what();
        EXPECT_NE(std::string{e.what()}.find("TxToJSON"), std::string::npos) << e.what();
    }
    // Nothing had been written by the time the check failed, so no half-filled reply is left
    // behind.
    EXPECT_TRUE(entry.empty());
}

/** The raw-transaction and proof commands on a table of their own, over a node context; every reply is checked
 *  against the command's description. */
class RawTxCaller : public RpcTableCaller
{
public:
    // The base class registers the first group; the body then adds the proof commands to the same
    // table, so both run over one context.
    explicit RawTxCaller(node::NodeContext& context) : RpcTableCaller{&RegisterRawTransactionRPCCommands, &context}
    {
        RegisterTxoutProofRPCs(Table());
    }

    // This one-argument form hides the base class's Call, which takes a method name. CallMethod
    // below opens the way to other commands again.
    UniValue Call(UniValue params) { return RpcTableCaller::Call("getrawtransaction", std::move(params)); }
    UniValue CallMethod(const std::string& method, UniValue params) { return RpcTableCaller::Call(method, std::move(params)); }
    /** (code, message) of a getrawtransaction call that must fail. */
    std::pair<int, std::string> Error(UniValue params) { return RpcTableCaller::Error("getrawtransaction", std::move(params)); }
};

// Parses a literal JSON array, so that a test can show the parameters as a user would type them.
// Text that does not parse stops the test.
UniValue RawTxParams(const std::string& json)
{
    UniValue v;
    Assert(v.read(json));
    return v;
}

// Adds the quotes a hash needs when it is pasted into such a literal.
std::string Quoted(const uint256& hash) { return "\"" + hash.GetHex() + "\""; }

// Asks for one coinbase in each way the command allows: by block, without a block, and with an
// index that has not synced. The full reply obtained first serves as the reference for later ones.
TEST(RpcRawTransactionLookup, BlockGivenIndexSyncingAndRefusals)
{
    ::TempDir dir{"tw_rpc_rawtx_lookup"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    // Puts the tip at height 3, so the block at height 2 has one block above it.
    ASSERT_NE(n.Mine(3), nullptr);
    RawTxCaller rpc{n.node};
    CBlock second;
    ASSERT_TRUE(n.Chainman().m_blockman.ReadBlock(second, *n.At(2)));
    const CTransactionRef coinbase{second.vtx[0]};
    const std::string txid{Quoted(coinbase->GetHash().ToUint256())};
    const std::string at2{Quoted(n.At(2)->GetBlockHash())};
    const std::string at3{Quoted(n.At(3)->GetBlockHash())};
    // A block with a single transaction has that transaction's id as its merkle root, so this is
    // the txid of the genesis coinbase.
    const std::string genesis_coinbase{Quoted(n.Chainman().GetParams().GenesisBlock().hashMerkleRoot)};
    // The ending that several refusals share, starting with the full stop of the sentence before
    // it.
    const std::string hint{". Use gettransaction for wallet transactions."};

    // In the named block: the block keys after the transaction's, under either name of the verbosity.
    const UniValue found{rpc.Call(RawTxParams("[" + txid + ", 1, " + at2 + "]"))};
    const std::vector<std::string> keys{found.get_keys()};
    // The first key plus the last five make six. With fewer, keys.end() - 5 could reach before the
    // start or overlap the first key.
    ASSERT_GE(keys.size(), 6U);
    EXPECT_EQ(keys.front(), "in_active_chain");
    EXPECT_EQ(std::vector<std::string>(keys.end() - 5, keys.end()),
              (std::vector<std::string>{"hex", "blockhash", "confirmations", "time", "blocktime"}));
    EXPECT_TRUE(found["in_active_chain"].get_bool());
    // Tip 3, block 2: 3 - 2 + 1 = 2, as the block itself counts.
    EXPECT_EQ(found["confirmations"].getInt<int>(), 2);
    // Both times come from the block header, so "time" and "blocktime" are equal.
    EXPECT_EQ(found["time"].getInt<int64_t>(), second.GetBlockTime());
    EXPECT_EQ(found["blocktime"].getInt<int64_t>(), second.GetBlockTime());
    EXPECT_EQ(found["hex"].get_str(), EncodeTxHex(*coinbase));
    // The second argument may be named either way; both must give the same reply as the call by
    // position.
    for (const char* name : {"verbose", "verbosity"}) {
        JSONRPCRequest named;
        UniValue object{UniValue::VOBJ};
        object.pushKV("txid", coinbase->GetHash().GetHex());
        object.pushKV(name, 1);
        object.pushKV("blockhash", n.At(2)->GetBlockHash().GetHex());
        // Comparing the written text covers the order of the keys as well as their values.
        EXPECT_EQ(rpc.Call(object).write(), found.write()) << name;
    }
    // A coinbase spends nothing: verbosity 2 says what verbosity 1 says.
    EXPECT_EQ(rpc.Call(RawTxParams("[" + txid + ", 2, " + at2 + "]")).write(), found.write());
    // false acts like verbosity 0: the reply is the bare hex string and not an object.
    EXPECT_EQ(rpc.Call(RawTxParams("[" + txid + ", false, " + at2 + "]")).get_str(), EncodeTxHex(*coinbase));

    struct Case {
        std::string params;
        int code;
        std::string message;
    };
    // The 64 letters are a well-formed hash that no block has, so they get past the length check
    // that stops "ab". Block 3 does exist but holds a different coinbase, which gives a separate
    // message. The row with the txid alone runs while there is no index, hence the advice to use
    // -txindex.
    const std::vector<Case> refusals{
        // The genesis coinbase is refused before the verbosity or the block is read.
        {"[" + genesis_coinbase + ", \"x\", \"zz\"]", -5,
         "The genesis block coinbase is not considered an ordinary transaction and cannot be retrieved"},
        {"[" + txid + ", 1, \"" + std::string(64, 'a') + "\"]", -5, "Block hash not found"},
        {"[" + txid + ", 1, " + at3 + "]", -5, "No such transaction found in the provided block" + hint},
        {"[" + txid + "]", -5,
         "No such mempool transaction. Use -txindex or provide a block hash to enable blockchain transaction queries" + hint},
        {"[" + txid + ", 1, \"ab\"]", -8, "parameter 3 must be of length 64 (not 2, for 'ab')"},
        {"[\"ab\"]", -8, "parameter 1 must be of length 64 (not 2, for 'ab')"},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(rpc.Error(RawTxParams(c.params)), std::make_pair(c.code, c.message));
    }

    // An index that has not caught up says so; it is not waited for when a block is named.
    g_tx_index = std::make_unique<TxIndex>(interfaces::CreateChainInterface(n.node), 1 << 20, /*f_memory=*/true);
    // Init alone does not start the sync, which keeps the index in the state this part needs; the
    // next line confirms it.
    ASSERT_TRUE(g_tx_index->Init());
    ASSERT_FALSE(g_tx_index->GetSummary().synced);
    EXPECT_EQ(rpc.Error(RawTxParams("[" + txid + "]")),
              std::make_pair(-5, "No such mempool transaction. Blockchain transactions are still in the process of being indexed" + hint));
    // The named block is read directly, so the reply equals the one given before an index existed.
    EXPECT_EQ(rpc.Call(RawTxParams("[" + txid + ", 1, " + at2 + "]")).write(), found.write());
    // The index is halted first, then the queue of validation callbacks is drained, and only then
    // is the index destroyed. In another order a queued callback could reach an index that is
    // gone.
    g_tx_index->Interrupt();
    g_tx_index->Stop();
    n.node.validation_signals->SyncWithValidationInterfaceQueue();
    // The pointer is global. It must be cleared before the node goes out of scope, and later tests
    // expect no index.
    g_tx_index.reset();
}

/** Where bytes first lie in the block's stored form. */
size_t RawTxOffsetIn(const CBlock& block, std::span<const std::byte> part)
{
    DataStream stored;
    // Written with witness data, since the offsets have to match the form in which the block is
    // stored.
    stored << TX_WITH_WITNESS(block);
    const std::span<const std::byte> all{stored};
    const auto at{std::search(all.begin(), all.end(), part.begin(), part.end())};
    Assert(at != all.end());
    return static_cast<size_t>(at - all.begin());
}

// Flips a single bit of a stored block, asks for a transaction in it, and flips the bit back. This
// is done without an index and then with one, and both kinds of damage must give the same error
// when the block is named.
TEST(RpcRawTransactionLookup, ANamedBlockDamagedOnDiskAnswersTheDamage)
{
    ::TempDir dir{"tw_rpc_rawtx_damaged"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    // Makes the blocks carry spends beside the coinbase once there are coins to spend.
    n.txs_per_block = 2;
    // Mines past coinbase maturity, because the tip block must contain a spend of an earlier
    // coinbase.
    ASSERT_NE(n.Mine(COINBASE_MATURITY + 2), nullptr);
    // The test changes bytes in the block file itself, so the blocks must have been written there
    // first.
    n.Flush();
    RawTxCaller rpc{n.node};
    const CBlockIndex& damaged{*n.Tip()};
    CBlock block;
    ASSERT_TRUE(n.Chainman().m_blockman.ReadBlock(block, damaged));
    ASSERT_GE(block.vtx.size(), 2U);
    const CTransaction& spend{*block.vtx[1]};
    // One of the two damaged places is a witness byte, so the spend must have a witness.
    ASSERT_FALSE(spend.vin[0].scriptWitness.stack.empty());
    const std::vector<unsigned char>& item{spend.vin[0].scriptWitness.stack[0]};
    DataStream output;
    // An output is serialised with its amount first, so the offset where it begins is the lowest
    // byte of the amount.
    output << spend.vout[0];

    // A witness byte leaves the txid and the merkle root, so the index still finds the transaction;
    // a value byte changes both.
    struct Case {
        std::string name;
        size_t offset;
    };
    // Both offsets are worked out from the undamaged block. The first points to the middle of the
    // witness item, the second to the first byte of the output.
    const std::vector<Case> cases{
        {"a witness byte", RawTxOffsetIn(block, MakeByteSpan(item)) + item.size() / 2},
        {"an output value byte", RawTxOffsetIn(block, output)},
    };
    const std::string txid{Quoted(spend.GetHash().ToUint256())};
    const std::string at{Quoted(damaged.GetBlockHash())};
    // The name is that of the first block file, which this short chain does not outgrow.
    const std::pair<int, std::string> damage{-1, "Block damaged on disk (blk00000.dat)"};
    // The position fields of a block index are guarded by cs_main. The lock is held just for
    // copying them, not during file access.
    const FlatFilePos pos{WITH_LOCK(cs_main, return FlatFilePos(damaged.nFile, damaged.nDataOffset))};
    // Opens the file at the start of the block's data, so offset counts from there. Flipping the
    // same bit twice restores the byte, which is how each case undoes its damage.
    const auto flip = [&](size_t offset) { FlipStoredBit(n.Chainman().m_blockman.OpenBlockFile(pos), offset); };
    // The pass without an index must run first: the second pass creates the index, and it stays in
    // place until the end of the test.
    for (const bool with_index : {false, true}) {
        if (with_index) {
            g_tx_index = std::make_unique<TxIndex>(interfaces::CreateChainInterface(n.node), 1 << 20, /*f_memory=*/true);
            ASSERT_TRUE(g_tx_index->Init());
            ASSERT_TRUE(g_tx_index->StartBackgroundSync());
            // The sync runs on a thread of its own. Querying before it is done would give the
            // "still being indexed" answer instead.
            ASSERT_TRUE(WaitUntil([] { return g_tx_index->GetSummary().synced; }));
            // Also waits for notifications still under way, so the index covers the tip block that
            // is about to be damaged.
            ASSERT_TRUE(g_tx_index->BlockUntilSyncedToCurrentChain());
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + (with_index ? " with the transaction index" : " without an index"));
            flip(c.offset);
            // The damage is reported even at verbosity 0, where the reply would be nothing but the
            // transaction's hex.
            for (const int verbosity : {0, 1, 2}) {
                EXPECT_EQ(rpc.Error(RawTxParams("[" + txid + ", " + std::to_string(verbosity) + ", " + at + "]")), damage) << verbosity;
            }
            // Qualified because RawTxCaller's own Error takes no method name and hides this one.
            // The parameters are a list of txids and the block hash.
            EXPECT_EQ(rpc.RpcTableCaller::Error("gettxoutproof", RawTxParams("[[" + txid + "], " + at + "]")), damage);
            if (with_index) {
                // Without a block the index's lookup reads the transaction alone; the prevouts need
                // the block, which is read whole and checked.
                if (c.name == "a witness byte") {
                    EXPECT_EQ(rpc.Error(RawTxParams("[" + txid + ", 2]")), damage);
                } else {
                    // The record found through the index no longer hashes to the requested txid,
                    // so it counts as not found and not as damaged.
                    EXPECT_EQ(rpc.Error(RawTxParams("[" + txid + ", 2]")),
                              std::make_pair(-5, std::string{"No such mempool or blockchain transaction. Use gettransaction for wallet "
                                                             "transactions."}));
                }
            }
            // Undoes the damage before the next case; otherwise the following case would meet two
            // damaged bytes.
            flip(c.offset);
            // Shows that the block reads correctly again, so the errors above came from the
            // flipped bit alone.
            EXPECT_EQ(rpc.Call(RawTxParams("[" + txid + ", 0, " + at + "]")).get_str(), EncodeTxHex(spend));
        }
    }
    // The last pass of the loop left the index running, so it is stopped here in the same order as
    // in the lookup test.
    g_tx_index->Interrupt();
    g_tx_index->Stop();
    n.node.validation_signals->SyncWithValidationInterfaceQueue();
    g_tx_index.reset();
}

//! The snapshot's source chain: its base, and its tip, which the node reaches above the base.
constexpr int RAWTX_SNAPSHOT_BASE{15};
// Five blocks above the base, which gives the tests heights on both sides of it.
constexpr int RAWTX_SNAPSHOT_TIP{20};

/** A node whose active chainstate is a snapshot at RAWTX_SNAPSHOT_BASE, grown to RAWTX_SNAPSHOT_TIP,
 *  with the data of the blocks up to height 5 stored by the background chainstate. */
class RawTxSnapshotTest : public ::testing::Test
{
protected:
    ::TempDir m_dir{"tw_rpc_rawtx_snapshot"};
    // Declared after m_dir, so the chain is torn down while its directory still exists.
    SnapshotTestChain m_chain;
    // Borrows the chain manager that m_chain.node owns; SetUp lends it and TearDown takes it back.
    node::NodeContext m_context;

    void SetUp() override
    {
        // Addresses in the replies are written for the selected network.
        SelectChainParams(ChainType::REGTEST);
        // Fixes the clock before any block is made, so the run does not depend on the real time.
        SetMockTime(1'800'000'000);
        MakeSnapshotTestChain(m_dir.path(), RAWTX_SNAPSHOT_BASE, RAWTX_SNAPSHOT_TIP, RegtestNodeScript(0x52), m_chain);
        // A fatal failure inside the helper only returns from the helper. Without this line SetUp
        // would go on with a half-built chain.
        ASSERT_FALSE(HasFatalFailure());
        // The background chainstate stores the data of the blocks up to height 5.
        for (int h = 1; h <= 5; ++h) ASSERT_TRUE(m_chain.Submit(h)) << h;
        // For the length of the test two owning pointers hold the same object, because the
        // commands look for the manager in the context. TearDown must therefore release this one
        // without deleting it.
        m_context.chainman.reset(m_chain.node->chainman.get());
    }

    // The context lets go of the borrowed manager before the node that owns it is destroyed; the
    // other order would leave it with a dangling pointer and a second deletion. If SetUp stopped
    // early the pointer is null and the release does nothing.
    void TearDown() override
    {
        (void)m_context.chainman.release();
        m_chain.node.reset();
        // Zero switches the mocked clock off again for later tests.
        SetMockTime(0);
    }

    const CBlock& At(int height) const { return m_chain.At(height); }
};

// Blocks below the snapshot base report zero confirmations, and their depth appears under a
// separate key. Blocks above the base report their depth in the ordinary way.
TEST_F(RawTxSnapshotTest, ConfirmationsBelowTheBaseAreAssumed)
{
    RawTxCaller rpc{m_context};
    struct Case {
        int height;
        int confirmations;
        std::optional<int> assumed;
    };
    // Depth is tip + 1 - height. Height 3 gives 20 + 1 - 3 = 18 and height 5 gives 16, both only
    // assumed; height 17 gives 4 real confirmations and no assumed key.
    const std::vector<Case> cases{
        {3, 0, RAWTX_SNAPSHOT_TIP + 1 - 3},
        {5, 0, RAWTX_SNAPSHOT_TIP + 1 - 5},
        {17, RAWTX_SNAPSHOT_TIP + 1 - 17, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        const CBlock& block{At(c.height)};
        const UniValue reply{rpc.Call(RawTxParams("[" + Quoted(block.vtx[0]->GetHash().ToUint256()) + ", 1, " +
                                                  Quoted(GetBlockIdentity(block)) + "]"))};
        std::vector<std::string> tail{"blockhash", "confirmations"};
        // The extra key stands between "confirmations" and "time", and is left out altogether
        // where nothing is assumed.
        if (c.assumed) tail.push_back("confirmations_assumed");
        tail.insert(tail.end(), {"time", "blocktime"});
        const std::vector<std::string> keys{reply.get_keys()};
        // Fatal, because the next line steps back from the end by the size of tail.
        ASSERT_GE(keys.size(), tail.size());
        EXPECT_EQ(std::vector<std::string>(keys.end() - static_cast<std::ptrdiff_t>(tail.size()), keys.end()), tail);
        // True below the base as well: zero confirmations do not mean that the block is off the
        // active chain.
        EXPECT_TRUE(reply["in_active_chain"].get_bool());
        EXPECT_EQ(reply["confirmations"].getInt<int>(), c.confirmations);
        if (c.assumed) {
            EXPECT_EQ(reply["confirmations_assumed"].getInt<int>(), *c.assumed);
        }
        EXPECT_EQ(reply["blocktime"].getInt<int64_t>(), block.GetBlockTime());
    }

    // The base itself is not below the base; an unknown block leaves only its hash.
    Chainstate& chainstate{m_chain.node->chainman->ActiveChainstate()};
    // TxToJSON reports on whichever block hash it is handed, so one transaction serves for all
    // three calls below, although block 1 is the one that holds it.
    const CTransaction& tx{*At(1).vtx[0]};
    UniValue at_base{UniValue::VOBJ};
    TxToJSON(tx, GetBlockIdentity(At(RAWTX_SNAPSHOT_BASE)), at_base, chainstate);
    // 20 + 1 - 15 = 6 real confirmations: the base counts as a block of the snapshot's own chain.
    EXPECT_EQ(at_base["confirmations"].getInt<int>(), RAWTX_SNAPSHOT_TIP + 1 - RAWTX_SNAPSHOT_BASE);
    EXPECT_FALSE(at_base.exists("confirmations_assumed"));
    UniValue unknown{UniValue::VOBJ};
    TxToJSON(tx, uint256::ONE, unknown, chainstate);
    // A hash the chain does not know is repeated in the reply, but no confirmations or times
    // follow it.
    EXPECT_EQ(unknown.get_keys().back(), "blockhash");
    EXPECT_EQ(unknown["blockhash"].get_str(), uint256::ONE.GetHex());
    UniValue pool{UniValue::VOBJ};
    TxToJSON(tx, uint256{}, pool, chainstate);
    // A zero hash means that no block is given, so the object ends with the transaction's own last
    // key.
    EXPECT_EQ(pool.get_keys().back(), "hex");
}

// Makes a proof for the coinbase of a block and feeds it to the verifying command, whose reply
// must split confirmations in the same way as getrawtransaction does.
TEST_F(RawTxSnapshotTest, ProofsBelowTheBaseAreAssumed)
{
    RawTxCaller rpc{m_context};
    struct Case {
        int height;
        int confirmations;
        std::optional<int> assumed;
    };
    // Height 4 gives 20 - 4 + 1 = 17, assumed. Height 18 gives 3, real.
    const std::vector<Case> cases{
        {4, 0, RAWTX_SNAPSHOT_TIP - 4 + 1},
        {18, RAWTX_SNAPSHOT_TIP - 18 + 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        const CBlock& block{At(c.height)};
        const std::string txid{block.vtx[0]->GetHash().GetHex()};
        UniValue txids{UniValue::VARR};
        txids.push_back(txid);
        // The finished parameters read [[txid], blockhash, {"prove_witness": true}].
        UniValue params{UniValue::VARR};
        params.push_back(std::move(txids));
        params.push_back(GetBlockIdentity(block).GetHex());
        UniValue options{UniValue::VOBJ};
        options.pushKV("prove_witness", true);
        params.push_back(options);
        const UniValue proof{rpc.CallMethod("gettxoutproof", params)};
        UniValue verify{UniValue::VARR};
        // With prove_witness the first reply is an object, and the proof itself is its "proof"
        // member.
        verify.push_back(proof["proof"]);
        UniValue verify_options{UniValue::VOBJ};
        // The proof was made with the witness option, so it is verified with the matching one.
        verify_options.pushKV("verify_witness", true);
        verify.push_back(verify_options);
        const UniValue reply{rpc.CallMethod("verifytxoutproof", verify)};
        std::vector<std::string> keys{"blockheight", "confirmations"};
        if (c.assumed) keys.push_back("confirmations_assumed");
        keys.insert(keys.end(), {"blockhash", "tx"});
        // The whole key list is compared, so "confirmations_assumed" must be absent for the block
        // above the base.
        EXPECT_EQ(reply.get_keys(), keys);
        EXPECT_EQ(reply["blockheight"].getInt<int>(), c.height);
        EXPECT_EQ(reply["confirmations"].getInt<int>(), c.confirmations);
        if (c.assumed) {
            EXPECT_EQ(reply["confirmations_assumed"].getInt<int>(), *c.assumed);
        }
        // The entry is listed by wtxid, and for this coinbase the test expects the same value as
        // the txid that was asked for.
        EXPECT_EQ(reply["tx"][0]["wtxid"].get_str(), txid);
    }
}

} // namespace rpc_rawtransaction_tests
