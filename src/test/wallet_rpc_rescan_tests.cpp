// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Rescans on request (the rescan after an import, rescanblockchain, abortrescan) and the funds of a
// pruned node (importprunedfunds, removeprunedfunds), called through the wallet command table as the
// server calls them, over an in-process regtest node and real SQLite wallets.

#include <wallet/rpc/backup.h>
#include <wallet/rpc/wallet.h>

#include <addresstype.h>
#include <chain.h>
#include <consensus/consensus.h>
#include <key.h>
#include <merkleblock.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/script.h>
#include <streams.h>
#include <test/util/keyhash_spend.h>
#include <test/util/rpc_table_caller.h>
#include <test/util/wallet.h>
#include <test/util/wallet_requests.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <validation.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet_rpc_rescan_tests {
namespace {

using wallet::CWallet;

const std::pair<int, std::string> SUCCEEDED{0, "no error"};
//! Blocks of the fixture's chain that pay the wallet, from height 2 on.
constexpr int PAID_BLOCKS{3};

void RegisterRescanRows(RPCCommandTable& table)
{
    for (const CRPCCommand& row : wallet::WalletRPCCommands()) table.appendCommand(row.name, &row);
}

UniValue Params(std::vector<UniValue> values)
{
    UniValue arr{UniValue::VARR};
    for (UniValue& v : values) arr.push_back(std::move(v));
    return arr;
}

/** Hex of a value's serialization. */
template <typename T>
std::string SerializedHex(const T& value)
{
    DataStream stream;
    stream << value;
    return HexStr(stream);
}

/**
 * A regtest node of one block, then PAID_BLOCKS coinbases paying a descriptor wallet "w" and a few
 * blocks paying elsewhere; the wallet command table over the wallet context.
 */
class RescanRpcTest : public ::testing::Test, protected WalletRequestFixture
{
protected:
    explicit RescanRpcTest(const WalletTestNode::Options& options = {}) : WalletRequestFixture{1, options} {}

    void SetUp() override
    {
        w = CreateNew("w", wallet::WALLET_FLAG_DESCRIPTORS);
        ASSERT_TRUE(w) << error.original;
        paid = ScriptForDestination(*Assert(w->GetNewDestination(OutputType::BECH32, "")));
        ASSERT_TRUE(node.Mine(PAID_BLOCKS, paid));
        ASSERT_TRUE(node.Mine(3, WalletTestForeignScript(7)));
        node.SyncNotifications();
        for (int i = 0; i < PAID_BLOCKS; ++i) paid_txids.push_back(node.ReadBlock(*node.At(2 + i)).vtx[0]->GetHash());
        ASSERT_EQ(PaidFound(), std::vector<bool>(PAID_BLOCKS, true));
    }
    void TearDown() override { w.reset(); }

    /** The reply of the call on the wallet at uri; errors are thrown. */
    UniValue Call(const std::string& method, UniValue params = UniValue{UniValue::VARR}, const std::string& uri = "/")
    {
        JSONRPCRequest request;
        request.strMethod = method;
        request.params = std::move(params);
        request.URI = uri;
        request.m_wallet_restriction = "";
        request.context = &context;
        return caller.Table().execute(request);
    }

    /** (code, message) of the call's error, or SUCCEEDED. */
    std::pair<int, std::string> Error(const std::string& method, UniValue params = UniValue{UniValue::VARR},
                                      const std::string& uri = "/")
    {
        try {
            Call(method, std::move(params), uri);
        } catch (const UniValue& error) {
            return {error["code"].getInt<int>(), error["message"].get_str()};
        }
        return SUCCEEDED;
    }

    Txid PaidTxid(int i) { return paid_txids.at(i); }

    /** Which of the paying coinbases the wallet holds. */
    std::vector<bool> PaidFound()
    {
        std::vector<bool> found;
        LOCK(w->cs_wallet);
        for (int i = 0; i < PAID_BLOCKS; ++i) found.push_back(w->mapWallet.count(PaidTxid(i)) > 0);
        return found;
    }

    /** Takes every paying coinbase out of the wallet again, so that only a scan brings them back. */
    void ForgetPayments()
    {
        std::vector<Txid> txids;
        for (int i = 0; i < PAID_BLOCKS; ++i) txids.push_back(PaidTxid(i));
        ASSERT_TRUE(w->RemoveTxs(txids));
        ASSERT_EQ(PaidFound(), std::vector<bool>(PAID_BLOCKS, false));
    }

    /** Overwrites the message start of the stored block, so that it can no longer be read. */
    void DamageBlock(int height)
    {
        const CBlockIndex& index{*node.At(height)};
        node::BlockManager& blockman{node.Context().chainman->m_blockman};
        WITH_LOCK(::cs_main, node.Context().chainman->ActiveChainstate().ForceFlushStateToDisk());
        const auto [file_number, offset]{WITH_LOCK(::cs_main, return std::make_pair(index.nFile, index.nDataOffset))};
        const fs::path file{blockman.BlockFileName(FlatFilePos{file_number, 0})};
        std::FILE* f{std::fopen(fs::PathToString(file).c_str(), "r+b")};
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fseek(f, static_cast<long>(offset - STORAGE_HEADER_BYTES), SEEK_SET), 0);
        const unsigned char zeros[4]{};
        ASSERT_EQ(std::fwrite(zeros, 1, sizeof(zeros), f), sizeof(zeros));
        std::fclose(f);
        CBlock unreadable;
        ASSERT_FALSE(blockman.ReadBlock(unreadable, index));
    }

    int Tip() { return node.Tip()->nHeight; }

    RpcTableCaller caller{&RegisterRescanRows};
    std::shared_ptr<CWallet> w;
    CScript paid;
    //! The coinbases of heights 2 and on that pay the wallet.
    std::vector<Txid> paid_txids;
};

// ---- The rescan after an import ----

TEST_F(RescanRpcTest, RescanAfterImportFindsPaymentsAndReportsAbortAndUnreadableBlocks)
{
    ForgetPayments();
    {
        wallet::WalletRescanReserver reserver{*w};
        ASSERT_TRUE(reserver.reserve());
        EXPECT_NO_THROW(wallet::RescanAfterImport(*w, reserver, /*start_time=*/0, /*update=*/true));
    }
    EXPECT_EQ(PaidFound(), std::vector<bool>(PAID_BLOCKS, true));
    EXPECT_FALSE(w->m_scanning);

    const auto rescan_error{[&](const wallet::WalletRescanReserver::NowFn& clock) -> std::pair<int, std::string> {
        wallet::WalletRescanReserver reserver{*w};
        if (!reserver.reserve()) return {1, "not reserved"};
        reserver.setNow(clock);
        try {
            wallet::RescanAfterImport(*w, reserver, 0, true);
        } catch (const UniValue& error) {
            return {error["code"].getInt<int>(), error["message"].get_str()};
        }
        return SUCCEEDED;
    }};

    // The scan reads its clock once before the first block and once per block: an abort requested
    // while it walks the chain ends it at the next block.
    ForgetPayments();
    int reads{0};
    const auto abort_at_third_read{[&] {
        if (++reads == 3) w->m_abort_rescan = true;
        return SteadyClock::now();
    }};
    EXPECT_EQ(rescan_error(abort_at_third_read), (std::pair<int, std::string>{-1, "Rescan aborted by user."}));
    EXPECT_EQ(PaidFound(), std::vector<bool>(PAID_BLOCKS, false)) << "stopped before the first paying block";
    // Released on the error: the next scan reserves at once and clears the old abort request.
    EXPECT_FALSE(w->m_scanning);
    EXPECT_EQ(rescan_error(nullptr), SUCCEEDED);
    EXPECT_EQ(PaidFound(), std::vector<bool>(PAID_BLOCKS, true));

    // A scan that a shutdown request ends is no error of the import.
    ForgetPayments();
    reads = 0;
    const auto shutdown_at_third_read{[&] {
        if (++reads == 3) {
            EXPECT_TRUE((*node.Context().shutdown_signal)());
        }
        return SteadyClock::now();
    }};
    EXPECT_EQ(rescan_error(shutdown_at_third_read), SUCCEEDED);
    ASSERT_TRUE(node.Context().shutdown_signal->Reset());
    EXPECT_EQ(PaidFound(), std::vector<bool>(PAID_BLOCKS, false));

    // A block that cannot be read: the others are still scanned, and the import learns that some
    // transactions may be missing.
    DamageBlock(3);
    EXPECT_EQ(rescan_error(nullptr),
              (std::pair<int, std::string>{-4, "Rescan was unable to fully rescan the blockchain. Some transactions may be missing."}));
    EXPECT_EQ(PaidFound(), (std::vector<bool>{true, false, true}));
}

// ---- rescanblockchain ----

TEST_F(RescanRpcTest, RescanblockchainHeights)
{
    const int tip{Tip()};
    struct Case {
        std::string name;
        UniValue params;
        std::pair<int, std::string> error;
        std::string result{};
    };
    const std::string invalid_start{"Invalid start_height"};
    const std::string invalid_stop{"Invalid stop_height"};
    const std::vector<Case> cases{
        {"none", Params({}), SUCCEEDED, strprintf(R"({"start_height":0,"stop_height":%d})", tip)},
        {"null start", Params({UniValue{}, 1}), SUCCEEDED, R"({"start_height":0,"stop_height":1})"},
        {"start at the tip", Params({tip}), SUCCEEDED, strprintf(R"({"start_height":%d,"stop_height":%d})", tip, tip)},
        {"one block", Params({2, 2}), SUCCEEDED, R"({"start_height":2,"stop_height":2})"},
        {"start above the tip", Params({tip + 1}), {-8, invalid_start}},
        {"negative start", Params({-1}), {-8, invalid_start}},
        {"start beyond 32 bits", Params({int64_t{1} << 31}), {-1, "JSON integer out of range"}},
        {"stop below start", Params({3, 2}), {-8, "stop_height must be greater than start_height"}},
        {"stop above the tip", Params({0, tip + 1}), {-8, invalid_stop}},
        {"negative stop", Params({0, -1}), {-8, invalid_stop}},
        // The start is judged first.
        {"both bad", Params({tip + 1, -1}), {-8, invalid_start}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Error("rescanblockchain", c.params), c.error);
        if (c.error == SUCCEEDED) {
            EXPECT_EQ(Call("rescanblockchain", c.params).write(), c.result);
        }
        EXPECT_FALSE(w->m_scanning);
    }
    // The argument types are checked before the handler runs.
    EXPECT_EQ(Error("rescanblockchain", Params({"1"})).first, -3);
    EXPECT_EQ(Error("rescanblockchain", Params({0, true})).first, -3);
}

TEST_F(RescanRpcTest, RescanblockchainScansExactlyTheRange)
{
    ForgetPayments();
    // Heights 2 to 4 pay the wallet: a range beside them finds nothing, one over a block finds it.
    EXPECT_EQ(Call("rescanblockchain", Params({5})).write(), strprintf(R"({"start_height":5,"stop_height":%d})", Tip()));
    EXPECT_EQ(PaidFound(), std::vector<bool>(PAID_BLOCKS, false));
    EXPECT_EQ(Call("rescanblockchain", Params({3, 3})).write(), R"({"start_height":3,"stop_height":3})");
    EXPECT_EQ(PaidFound(), (std::vector<bool>{false, true, false}));
    Call("rescanblockchain");
    EXPECT_EQ(PaidFound(), std::vector<bool>(PAID_BLOCKS, true));
    // Found by the scan, the transaction is confirmed at its block.
    LOCK(w->cs_wallet);
    const auto* state{w->mapWallet.at(PaidTxid(0)).state<wallet::TxStateConfirmed>()};
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->confirmed_block_height, 2);
    EXPECT_EQ(state->index_in_block, 0);
}

TEST_F(RescanRpcTest, RescanblockchainLockedAndBusyWallets)
{
    std::shared_ptr<CWallet> enc{CreateNew("enc", wallet::WALLET_FLAG_DESCRIPTORS, "pass")};
    ASSERT_TRUE(enc) << error.original;
    ASSERT_TRUE(enc->IsLocked());
    const std::string uri{"/wallet/enc"};
    const std::pair<int, std::string> locked{-13, "Error: Please enter the wallet passphrase with walletpassphrase first."};
    const std::pair<int, std::string> busy{-4, "Wallet is currently rescanning. Abort existing rescan or wait."};

    // The unlock check comes before the heights, the reservation before the unlock check.
    EXPECT_EQ(Error("rescanblockchain", Params({Tip() + 1}), uri), locked);
    EXPECT_FALSE(enc->m_scanning);
    {
        wallet::WalletRescanReserver other{*enc};
        ASSERT_TRUE(other.reserve());
        EXPECT_EQ(Error("rescanblockchain", Params({}), uri), busy);
        ASSERT_TRUE(enc->Unlock("pass"));
        EXPECT_EQ(Error("rescanblockchain", Params({}), uri), busy);
        // The refused call left the other reservation as it was.
        EXPECT_TRUE(other.isReserved());
    }
    EXPECT_EQ(Error("rescanblockchain", Params({}), uri), SUCCEEDED);
    // Each wallet has its own reservation.
    wallet::WalletRescanReserver on_w{*w};
    ASSERT_TRUE(on_w.reserve());
    EXPECT_EQ(Error("rescanblockchain", Params({}), uri), SUCCEEDED);
    EXPECT_EQ(Error("rescanblockchain", Params({}), "/wallet/w"), busy);
    enc.reset();
}

TEST_F(RescanRpcTest, AbortrescanDuringAScan)
{
    ForgetPayments();
    EXPECT_EQ(Call("abortrescan").write(), "false");

    // Runs on the scanning thread as the scan records the first payment, the reservation held. (The
    // refusal of a second scan meanwhile is tested with a reservation of the test's own.)
    std::vector<std::string> seen;
    bool done{false};
    boost::signals2::scoped_connection connection{w->NotifyTransactionChanged.connect([&](const Txid&, wallet::ChangeType) {
        if (done) return;
        done = true;
        seen.push_back(strprintf("scanning=%d with_passphrase=%d", w->m_scanning.load(), w->m_scanning_with_passphrase.load()));
        seen.push_back(Call("abortrescan").write());
        seen.push_back(Call("abortrescan").write());
    })};
    EXPECT_EQ(Error("rescanblockchain"), (std::pair<int, std::string>{-1, "Rescan aborted."}));
    EXPECT_EQ(seen, (std::vector<std::string>{"scanning=1 with_passphrase=1", "true", "false"}));
    // Stopped at the block after the first payment; what it found stays.
    EXPECT_EQ(PaidFound(), (std::vector<bool>{true, false, false}));
    EXPECT_FALSE(w->m_scanning);
    EXPECT_FALSE(w->m_scanning_with_passphrase);
    EXPECT_EQ(Call("abortrescan").write(), "false");
    EXPECT_EQ(Error("rescanblockchain"), SUCCEEDED);
    EXPECT_EQ(PaidFound(), std::vector<bool>(PAID_BLOCKS, true));
}

TEST_F(RescanRpcTest, RescanblockchainOverAnUnreadableBlock)
{
    ForgetPayments();
    DamageBlock(3);
    EXPECT_EQ(Error("rescanblockchain"), (std::pair<int, std::string>{-1, "Rescan failed. Potentially corrupted data files."}));
    // The scan went on past the damaged block.
    EXPECT_EQ(PaidFound(), (std::vector<bool>{true, false, true}));
    // A range that leaves it out succeeds.
    EXPECT_EQ(Error("rescanblockchain", Params({4})), SUCCEEDED);
}

/** The same chain on a node that prunes by hand, with small block files. */
class PrunedRescanRpcTest : public RescanRpcTest
{
protected:
    PrunedRescanRpcTest() : RescanRpcTest{WalletTestNode::Options{.prune = true}} {}
};

TEST_F(PrunedRescanRpcTest, RescanblockchainBelowAndAbovePrunedData)
{
    // Enough blocks for several small files, so that the oldest can go.
    ASSERT_TRUE(node.Mine(600, WalletTestForeignScript(8)));
    node.SyncNotifications();
    node.PruneUpTo(300);
    interfaces::Chain& chain{node.Chain()};
    ASSERT_TRUE(chain.havePruned());
    const int first_with_data{*Assert(chain.getPruneHeight())};
    ASSERT_GT(first_with_data, 2);
    const int last_pruned{first_with_data - 1};

    const std::pair<int, std::string> pruned{
        -1, "Can't rescan beyond pruned data. Use RPC call getblockchaininfo to determine your pruned height."};
    EXPECT_EQ(Error("rescanblockchain"), pruned);
    EXPECT_EQ(Error("rescanblockchain", Params({last_pruned})), pruned);
    EXPECT_EQ(Error("rescanblockchain", Params({last_pruned, last_pruned})), pruned);
    EXPECT_EQ(Call("rescanblockchain", Params({first_with_data})).write(),
              strprintf(R"({"start_height":%d,"stop_height":%d})", first_with_data, Tip()));
    EXPECT_FALSE(w->m_scanning);
}

// ---- importprunedfunds and removeprunedfunds ----

/** The fixture's chain, then two coinbases paying a key of the test, matured, and a block that holds
 *  a spend of the first paying the wallet at position 1, beside a payment elsewhere at position 2. */
class PrunedFundsRpcTest : public RescanRpcTest
{
protected:
    void SetUp() override
    {
        RescanRpcTest::SetUp();
        ASSERT_NO_FATAL_FAILURE();
        const CKey key{GenerateRandomKey()};
        ASSERT_TRUE(node.Mine(2, ScriptForDestination(WitnessV0KeyHash{key.GetPubKey()})));
        const int keyed_height{Tip() - 1};
        ASSERT_TRUE(node.Mine(COINBASE_MATURITY, WalletTestForeignScript(7)));
        const auto spend{[&](int height, const std::vector<std::pair<CScript, CAmount>>& outputs) {
            const CTransactionRef coinbase{node.ReadBlock(*node.At(height)).vtx[0]};
            CMutableTransaction mtx{*WalletTestTx({{coinbase->GetHash(), 0}}, outputs)};
            SignKeyHashWitnessInputs(mtx, {coinbase->vout[0]}, key);
            return MakeTransactionRef(std::move(mtx));
        }};
        const CAmount value{node.ReadBlock(*node.At(keyed_height)).vtx[0]->vout[0].nValue};
        to_wallet = spend(keyed_height, {{WalletTestForeignScript(5), 1000}, {paid, value - 5000}});
        elsewhere = spend(keyed_height + 1, {{WalletTestForeignScript(6), value - 5000}});
        block_index = node.MineBlock(WalletTestForeignScript(7), {to_wallet, elsewhere});
        ASSERT_NE(block_index, nullptr);
        ASSERT_TRUE(node.Mine(1, WalletTestForeignScript(7)));
        node.SyncNotifications();
        block = node.ReadBlock(*block_index);
        ASSERT_EQ(block.vtx.size(), 3U);
        ASSERT_EQ(block.vtx[1]->GetHash(), to_wallet->GetHash());
    }

    /** The proof of the block's transactions with these txids, in its standard serialized form. */
    std::string Proof(const std::set<Txid>& txids) const
    {
        const CMerkleBlock proof{block, /*filter=*/nullptr, &txids, /*witness=*/false};
        return SerializedHex(proof);
    }

    std::string Hex(const CTransactionRef& tx) const { return SerializedHex(TX_WITH_WITNESS(*tx)); }

    bool Holds(const Txid& txid)
    {
        LOCK(w->cs_wallet);
        return w->mapWallet.count(txid) > 0;
    }

    CTransactionRef to_wallet;
    CTransactionRef elsewhere;
    const CBlockIndex* block_index{nullptr};
    CBlock block;
};

TEST_F(PrunedFundsRpcTest, ImportedTransactionIsConfirmedAtItsBlockAndPosition)
{
    const Txid txid{to_wallet->GetHash()};
    ASSERT_TRUE(Holds(txid));
    EXPECT_EQ(Call("removeprunedfunds", Params({txid.GetHex()})).write(), "null");
    EXPECT_FALSE(Holds(txid));
    // The removal was written: a reopened wallet does not have the transaction either.
    Unload(std::move(w));
    w = Load("w");
    ASSERT_TRUE(w) << error.original;
    EXPECT_FALSE(Holds(txid));

    const std::string proof{Proof({txid})};
    // Twice: the second import finds the transaction stored and succeeds again.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Call("importprunedfunds", Params({Hex(to_wallet), proof})).write(), "null");
        LOCK(w->cs_wallet);
        const wallet::CWalletTx& wtx{w->mapWallet.at(txid)};
        const auto* state{wtx.state<wallet::TxStateConfirmed>()};
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->confirmed_block_hash, block_index->GetBlockHash());
        EXPECT_EQ(state->confirmed_block_height, block_index->nHeight);
        EXPECT_EQ(state->index_in_block, 1);
    }
    // A proof of several transactions; trailing bytes after the flag bytes are ignored.
    ASSERT_EQ(Call("removeprunedfunds", Params({txid.GetHex()})).write(), "null");
    EXPECT_EQ(Error("importprunedfunds", Params({Hex(to_wallet), Proof({txid, elsewhere->GetHash()}) + "00ff"})), SUCCEEDED);
    EXPECT_TRUE(Holds(txid));
    // Stored durably: it is there after a reload.
    Unload(std::move(w));
    w = Load("w");
    ASSERT_TRUE(w) << error.original;
    EXPECT_TRUE(Holds(txid));
}

TEST_F(PrunedFundsRpcTest, ImportprunedfundsRefusals)
{
    const Txid txid{to_wallet->GetHash()};
    ASSERT_EQ(Call("removeprunedfunds", Params({txid.GetHex()})).write(), "null");
    const std::string proof{Proof({txid})};

    // The proof's tree, taken apart: header, transaction count, hashes, flag bytes.
    DataStream parts{ParseHex(proof)};
    CBlockHeader header;
    uint32_t count;
    std::vector<uint256> hashes;
    std::vector<unsigned char> flags;
    parts >> header >> count >> hashes >> flags;
    ASSERT_TRUE(parts.empty());
    const auto assemble{[&](const CBlockHeader& h, const std::vector<unsigned char>& f) {
        DataStream s;
        s << h << count << hashes << f;
        return HexStr(s);
    }};
    std::vector<unsigned char> extra_flag{flags};
    extra_flag.push_back(0);
    CBlockHeader unknown{header};
    unknown.nNonce ^= 1;
    // A header that claims 2^32 - 1 hashes and ends there.
    DataStream huge;
    huge << header << count;
    WriteCompactSize(huge, 0xffffffff);
    // The same block on a branch the wallet does not follow: a block of the same height beside it.
    const CBlockIndex* stale{node.MineBlock(WalletTestForeignScript(7), {to_wallet}, block_index->pprev, /*salt=*/99)};
    ASSERT_NE(stale, nullptr);
    const CBlock stale_block{node.ReadBlock(*stale)};
    const std::set<Txid> only{txid};
    const std::string stale_proof{SerializedHex(CMerkleBlock{stale_block, nullptr, &only, false})};
    // A payment elsewhere, proven in the chain.
    const std::string elsewhere_proof{Proof({elsewhere->GetHash()})};

    struct Case {
        std::string name;
        std::string tx;
        std::string proof;
        std::pair<int, std::string> error;
    };
    const std::string wrong{"Something wrong with merkleblock"};
    const std::vector<Case> cases{
        {"tx not hex", "zz", proof, {-22, "TX decode failed. Make sure the tx has at least one input."}},
        {"tx with a byte more", Hex(to_wallet) + "00", proof, {-22, "TX decode failed. Make sure the tx has at least one input."}},
        {"proof not hex", Hex(to_wallet), "zz", {-8, "proof must be hexadecimal string (not 'zz')"}},
        {"proof empty", Hex(to_wallet), "", {-8, "proof must be hexadecimal string (not '')"}},
        {"proof truncated", Hex(to_wallet), proof.substr(0, proof.size() - 2), {-1, "DataStream::read(): end of data"}},
        {"a flag byte more", Hex(to_wallet), assemble(header, extra_flag), {-5, wrong}},
        {"another merkle root", Hex(to_wallet), [&] { CBlockHeader h{header}; h.hashMerkleRoot = uint256::ONE; return assemble(h, flags); }(), {-5, wrong}},
        {"2^32 - 1 hashes", Hex(to_wallet), HexStr(huge), {-1, "ReadCompactSize(): size too large"}},
        {"unknown block", Hex(to_wallet), assemble(unknown, flags), {-5, "Block not found in chain"}},
        {"stale block", Hex(to_wallet), stale_proof, {-5, "Block not found in chain"}},
        {"other transaction proven", Hex(to_wallet), elsewhere_proof, {-5, "Transaction given doesn't exist in proof"}},
        {"nothing owned", Hex(elsewhere), elsewhere_proof, {-5, "No addresses in wallet correspond to included transaction"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Error("importprunedfunds", Params({c.tx, c.proof})), c.error);
        EXPECT_FALSE(Holds(txid));
        EXPECT_FALSE(Holds(elsewhere->GetHash()));
    }
    EXPECT_EQ(Error("importprunedfunds", Params({Hex(to_wallet), proof})), SUCCEEDED);
}

TEST_F(PrunedFundsRpcTest, RemoveprunedfundsRefusals)
{
    const std::string unknown{uint256{7}.GetHex()};
    const std::string short_id{unknown.substr(1)};
    const std::string not_hex{"g" + unknown.substr(1)};
    struct Case {
        std::string txid;
        std::pair<int, std::string> error;
    };
    const std::vector<Case> cases{
        {unknown, {-4, strprintf("Transaction %s does not belong to this wallet", unknown)}},
        {short_id, {-8, strprintf("txid must be of length 64 (not 63, for '%s')", short_id)}},
        {not_hex, {-8, strprintf("txid must be hexadecimal string (not '%s')", not_hex)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.txid);
        EXPECT_EQ(Error("removeprunedfunds", Params({c.txid})), c.error);
    }
    // Any wallet transaction can go, also one found by the chain's notifications.
    EXPECT_EQ(Error("removeprunedfunds", Params({PaidTxid(0).GetHex()})), SUCCEEDED);
    EXPECT_EQ(PaidFound(), (std::vector<bool>{false, true, true}));
}

} // namespace
} // namespace wallet_rpc_rescan_tests
