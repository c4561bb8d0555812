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
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <key_io.h>
#include <test/util/keyhash_spend.h>
#include <test/util/logcapture.h>
#include <test/util/rpc_table_caller.h>
#include <test/util/wallet.h>
#include <test/util/wallet_requests.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <validation.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/transaction.h>
#include <wallet/context.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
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
        for (int i = 0; i < PAID_BLOCKS; ++i) {
            if (WITH_LOCK(w->cs_wallet, return w->mapWallet.count(PaidTxid(i))) > 0) txids.push_back(PaidTxid(i));
        }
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

    /** Forgets the payments, then runs rescanblockchain with abortrescan as it finds the first one: the
     *  blocks from 3 on stay owed. */
    void AbortRescanAtFirstPayment()
    {
        ForgetPayments();
        bool done{false};
        boost::signals2::scoped_connection connection{w->NotifyTransactionChanged.connect([&](const Txid&, wallet::ChangeType) {
            if (done) return;
            done = true;
            EXPECT_EQ(Call("abortrescan", Params({}), "/wallet/w").write(), "true");
        })};
        EXPECT_EQ(Error("rescanblockchain", Params({}), "/wallet/w"), (std::pair<int, std::string>{-1, "Rescan aborted."}));
        EXPECT_EQ(Call("getwalletinfo", Params({}), "/wallet/w")["incomplete_history"]["height"].getInt<int>(), 3);
    }

    /** Unloads the wallet and loads it again (the fixture's warnings and error are those of the load). */
    void ReloadWallet()
    {
        w.reset();
        Unload(wallet::GetWallet(context, "w"));
        w = Load("w");
    }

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
    // The scan went on past the damaged block, which stays owed.
    EXPECT_EQ(PaidFound(), (std::vector<bool>{true, false, true}));
    const std::string owed_block{strprintf(R"({"hash":"%s","height":3,"stop_height":3})", node.At(3)->GetBlockHash().GetHex())};
    EXPECT_EQ(Call("getwalletinfo", Params({}), "/wallet/w")["incomplete_history"].write(), owed_block);
    // A range that leaves it out succeeds, and leaves it owed.
    EXPECT_EQ(Error("rescanblockchain", Params({4})), SUCCEEDED);
    EXPECT_EQ(Call("getwalletinfo", Params({}), "/wallet/w")["incomplete_history"].write(), owed_block);
}

TEST_F(RescanRpcTest, UnreadableOwedBlocksWarnAtEveryLoadAndStayOwed)
{
    struct Case {
        std::string name;
        //! The damaged blocks, from 3 on.
        int last_damaged;
        std::vector<bool> found;
    };
    const int tip{Tip()};
    const std::vector<Case> cases{
        {"one owed block", 3, {true, false, true}},
        {"every owed block", tip, {true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AbortRescanAtFirstPayment();
        for (int height = 3; height <= c.last_damaged; ++height) DamageBlock(height);
        const std::string first{node.At(3)->GetBlockHash().GetHex()};
        const std::string last{node.At(c.last_damaged)->GetBlockHash().GetHex()};
        const std::string warning{
            c.last_damaged == 3
                ? strprintf("Block %s (height 3) could not be read while the wallet's history was completed: transactions there may be "
                            "missing. If the issue persists you may want to reindex (see -reindex option).",
                            first)
                : strprintf("%d blocks from block %s (height 3) to block %s (height %d) could not be read while the wallet's history "
                            "was completed: transactions there may be missing. If the issue persists you may want to reindex (see "
                            "-reindex option).",
                            c.last_damaged - 2, first, last, c.last_damaged)};
        // Every load scans what is owed past the damaged blocks, names them and keeps owing them.
        for (int load = 1; load <= 2; ++load) {
            SCOPED_TRACE(load);
            ReloadWallet();
            ASSERT_TRUE(w) << error.original;
            ASSERT_EQ(warnings.size(), 1U);
            EXPECT_EQ(warnings[0].original, warning);
            EXPECT_EQ(PaidFound(), c.found);
            EXPECT_EQ(Call("getwalletinfo", Params({}), "/wallet/w")["incomplete_history"].write(),
                      strprintf(R"({"hash":"%s","height":3,"stop_height":%d})", first, c.last_damaged));
            EXPECT_EQ(WITH_LOCK(w->cs_wallet, return w->GetLastBlockHeight()), tip);
        }
    }
}

TEST_F(RescanRpcTest, ASpendFoundBeforeTheCoinItSpendsShowsTheSameHistoryAsAfterAReload)
{
    // A coinbase of the wallet matures and pays 1.0 elsewhere, its change back to the wallet.
    ASSERT_TRUE(node.Mine(COINBASE_MATURITY, WalletTestForeignScript(7)));
    node.SyncNotifications();
    const std::string elsewhere{EncodeAddress(WitnessV0KeyHash{GenerateRandomKey().GetPubKey()})};
    // The node of the test relays nothing: the payment goes into a block of the test's.
    WITH_LOCK(w->cs_wallet, w->m_broadcast_transactions = false);
    const Txid spend{Txid::FromUint256(*uint256::FromHex(Call("sendtoaddress", Params({elsewhere, 1.0}), "/wallet/w").get_str()))};
    ASSERT_TRUE(node.MineBlock(WalletTestForeignScript(7), {WITH_LOCK(w->cs_wallet, return w->mapWallet.at(spend).m_tx)}));
    node.SyncNotifications();
    const int spend_height{Tip()};
    const COutPoint spent{WITH_LOCK(w->cs_wallet, return w->mapWallet.at(spend).m_tx->vin.at(0).prevout)};
    int coin_height{-1};
    for (int i = 0; i < PAID_BLOCKS; ++i) {
        if (PaidTxid(i) == spent.hash) coin_height = 2 + i;
    }
    ASSERT_GE(coin_height, 2);

    const auto history{[&] {
        std::vector<std::string> seen;
        seen.push_back(Call("gettransaction", Params({spend.GetHex()}), "/wallet/w").write());
        seen.push_back(Call("listtransactions", Params({"*", 100}), "/wallet/w").write());
        // listsinceblock's order is the wallet's hash map's, which a reload changes.
        const UniValue listed{Call("listsinceblock", Params({}), "/wallet/w")};
        std::vector<std::string> since;
        for (const UniValue& entry : listed["transactions"].get_values()) since.push_back(entry.write());
        std::sort(since.begin(), since.end());
        seen.insert(seen.end(), since.begin(), since.end());
        return seen;
    }};
    // The spend is found first, by a scan of its block only: its change reads as a receipt. The scan of
    // the coin's block then makes it a payment of 1.0 with its fee, as a reload of the store shows it.
    ASSERT_TRUE(w->RemoveTxs({spend, spent.hash}));
    EXPECT_EQ(Error("rescanblockchain", Params({spend_height, spend_height}), "/wallet/w"), SUCCEEDED);
    const UniValue found_first{Call("gettransaction", Params({spend.GetHex()}), "/wallet/w")};
    EXPECT_EQ(found_first["details"][0]["category"].get_str(), "receive");
    EXPECT_FALSE(found_first.exists("fee"));
    EXPECT_EQ(Error("rescanblockchain", Params({coin_height, coin_height}), "/wallet/w"), SUCCEEDED);
    const std::vector<std::string> after_scans{history()};
    const UniValue tx{Call("gettransaction", Params({spend.GetHex()}), "/wallet/w")};
    EXPECT_EQ(tx["amount"].write(), "-1.00000000");
    EXPECT_TRUE(tx.exists("fee")) << tx.write();
    EXPECT_EQ(tx["details"][0]["category"].get_str(), "send");
    ReloadWallet();
    ASSERT_TRUE(w) << error.original;
    EXPECT_EQ(history(), after_scans);
}

TEST_F(RescanRpcTest, UndecodableOwedRecordOwesFromTheWalletsBirthWithAWarning)
{
    // The history lost, the record of what is owed damaged: a load must not read it as "nothing owed".
    ForgetPayments();
    {
        DataStream key, value{ParseHex("8011")};
        key << wallet::DBKeys::RESCAN_FROM;
        ASSERT_TRUE(w->GetDatabase().MakeBatch()->WriteKey(std::move(key), std::move(value)));
    }
    int birth_height{0};
    uint256 birth_hash;
    ASSERT_TRUE(node.Chain().findFirstBlockWithTimeAndHeight(w->m_birth_time.load() - wallet::RESCAN_TIME_MARGIN, 0,
                                                             interfaces::FoundBlock().height(birth_height).hash(birth_hash)));
    ASSERT_LE(birth_height, 2);
    ReloadWallet();
    ASSERT_TRUE(w) << error.original;
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].original, strprintf("The wallet's record of the history it still has to scan could not be read; its whole "
                                              "history from its birth, block %s (height %d), is scanned again.",
                                              birth_hash.GetHex(), birth_height));
    EXPECT_EQ(PaidFound(), std::vector<bool>(PAID_BLOCKS, true));
    EXPECT_FALSE(Call("getwalletinfo", Params({}), "/wallet/w").exists("incomplete_history"));
    EXPECT_FALSE(ReadWalletRecord(w->GetDatabase(), wallet::DBKeys::RESCAN_FROM));
    // Nothing more to say at the next load.
    ReloadWallet();
    ASSERT_TRUE(w) << error.original;
    EXPECT_TRUE(warnings.empty());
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

TEST_F(PrunedRescanRpcTest, OwedBlocksPrunedSinceStayOwedWithAWarningAtLoad)
{
    AbortRescanAtFirstPayment();
    ASSERT_TRUE(node.Mine(600, WalletTestForeignScript(8)));
    node.SyncNotifications();
    node.PruneUpTo(300);
    ASSERT_GT(*Assert(node.Chain().getPruneHeight()), 3);

    // Every load scans what the node holds of the owed blocks, keeps owing those it cannot read, and
    // says so.
    const int first_with_data{*Assert(node.Chain().getPruneHeight())};
    const std::string owed_hash{node.At(3)->GetBlockHash().GetHex()};
    for (int load = 1; load <= 2; ++load) {
        SCOPED_TRACE(load);
        ReloadWallet();
        ASSERT_TRUE(w) << error.original;
        ASSERT_EQ(warnings.size(), 1U);
        EXPECT_EQ(warnings[0].original,
                  strprintf("The wallet's history is incomplete from block %s (height 3), whose data the node does not hold: transactions "
                            "from there on may be missing. The wallet completes it when it is loaded while the node holds those blocks (on "
                            "a pruned node, after -reindex).",
                            owed_hash));
        EXPECT_EQ(Call("getwalletinfo", Params({}), "/wallet/w")["incomplete_history"].write(),
                  strprintf(R"({"hash":"%s","height":3,"stop_height":%d})", owed_hash, first_with_data - 1));
        EXPECT_EQ(PaidFound(), (std::vector<bool>{true, false, false}));
        EXPECT_EQ(WITH_LOCK(w->cs_wallet, return w->GetLastBlockHeight()), Tip());
    }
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

// ---- importdescriptors and listdescriptors ----

const std::string MLDSA_NEEDS_KEYS{"ML-DSA descriptors need their private keys to derive addresses; import them with their private keys"};

/** A result object of a request that failed with the error, and the warnings. */
std::string Failed(int code, const std::string& message, const std::vector<std::string>& warnings = {})
{
    UniValue result{UniValue::VOBJ};
    result.pushKV("success", false);
    result.pushKV("error", MakeJsonRpcError(code, message));
    if (!warnings.empty()) {
        UniValue list{UniValue::VARR};
        for (const std::string& warning : warnings) list.push_back(warning);
        result.pushKV("warnings", std::move(list));
    }
    return result.write();
}

/**
 * The fixture's chain and wallet, beside a blank descriptor wallet "blank" (private keys enabled) and
 * a blank one without private keys, "watch", both addressed by their endpoints; descriptor texts over
 * a fixed master key.
 */
class DescriptorImportRpcTest : public RescanRpcTest
{
protected:
    void SetUp() override
    {
        RescanRpcTest::SetUp();
        ASSERT_NO_FATAL_FAILURE();
        blank = CreateNew("blank", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET);
        ASSERT_TRUE(blank) << error.original;
        watch = CreateNew("watch", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
        ASSERT_TRUE(watch) << error.original;
        const std::vector<std::byte> seed(32, std::byte{0x5a});
        master.FromSeed(seed);
        xprv = EncodeExtendedKey(master);
        xpub = EncodeExtendedPubKey(master.ToExtPubKey());
    }
    void TearDown() override
    {
        blank.reset();
        watch.reset();
        RescanRpcTest::TearDown();
    }

    /** The descriptor text with its checksum. */
    static std::string Desc(const std::string& text) { return AppendDescriptorChecksum(text); }

    /** A request of the descriptor text (checksum added), with the timestamp and the extra members. */
    static UniValue Req(const std::string& text, UniValue timestamp = 0, std::vector<std::pair<std::string, UniValue>> members = {})
    {
        UniValue request{UniValue::VOBJ};
        request.pushKV("desc", Desc(text));
        request.pushKV("timestamp", std::move(timestamp));
        for (auto& [key, value] : members) request.pushKV(key, std::move(value));
        return request;
    }

    /** importdescriptors of the requests (and seeds) on the wallet at uri. */
    UniValue Import(std::vector<UniValue> requests, const std::string& uri = "/wallet/blank", UniValue seeds = UniValue{})
    {
        UniValue params{Params({Params(std::move(requests))})};
        if (!seeds.isNull()) params.push_back(std::move(seeds));
        return Call("importdescriptors", std::move(params), uri);
    }

    std::pair<int, std::string> ImportError(std::vector<UniValue> requests, const std::string& uri = "/wallet/blank", UniValue seeds = UniValue{})
    {
        UniValue params{Params({Params(std::move(requests))})};
        if (!seeds.isNull()) params.push_back(std::move(seeds));
        return Error("importdescriptors", std::move(params), uri);
    }

    UniValue List(const std::string& uri = "/wallet/blank", bool priv = false)
    {
        return Call("listdescriptors", Params({priv}), uri)["descriptors"];
    }

    /** The output script of a descriptor text (no checksum needed) at a position. */
    static CScript ScriptAt(const std::string& text, int pos)
    {
        FlatSigningProvider keys;
        std::string parse_error;
        const auto parsed{ParseDescriptor(text, keys, parse_error)};
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        Assert(!parsed.empty() && parsed.front()->Expand(pos, keys, scripts, out));
        return scripts.front();
    }

    std::shared_ptr<CWallet> blank;
    std::shared_ptr<CWallet> watch;
    CExtKey master;
    std::string xprv;
    std::string xpub;
};

TEST_F(DescriptorImportRpcTest, RequestErrorsBecomeTheirResults)
{
    const std::string ranged{"wpkh(" + xprv + "/0/*)"};
    const std::string single{"wpkh(" + xprv + "/7)"};
    UniValue no_desc{UniValue::VOBJ};
    no_desc.pushKV("timestamp", 0);
    UniValue no_checksum{UniValue::VOBJ};
    no_checksum.pushKV("desc", ranged);
    no_checksum.pushKV("timestamp", 0);
    struct Case {
        std::string name;
        UniValue request;
        std::string result;
        std::string uri{"/wallet/blank"};
    };
    const std::vector<Case> cases{
        {"no desc", no_desc, Failed(-8, "Descriptor not found.")},
        {"no checksum", no_checksum, Failed(-5, "Missing checksum")},
        {"label *", Req(single, 0, {{"label", "*"}}), Failed(-11, "Invalid label name")},
        {"internal with multipath", Req("wpkh(" + xprv + "/<0;1>/*)", 0, {{"internal", true}}),
         Failed(-5, "Cannot have multipath descriptor while also specifying 'internal'")},
        {"range on unranged", Req(single, 0, {{"range", 5}}), Failed(-8, "Range should not be specified for an un-ranged descriptor")},
        {"next_index past the range", Req(ranged, 0, {{"range", Params({2, 5})}, {"next_index", 6}}), Failed(-8, "next_index is out of range")},
        {"next_index below the range", Req(ranged, 0, {{"range", Params({2, 5})}, {"next_index", 1}}), Failed(-8, "next_index is out of range")},
        {"range end past 32 bits", Req(ranged, 0, {{"range", Params({2147483000, 2147483647})}}), Failed(-8, "End of range is too high")},
        {"begin after end", Req(ranged, 0, {{"range", Params({5, 2})}}),
         Failed(-8, "Range specified as [begin,end] must not have begin after end")},
        {"active unranged", Req(single, 0, {{"active", true}}), Failed(-8, "Active descriptors must be ranged")},
        {"multipath with label", Req("wpkh(" + xprv + "/<0;1>/*)", 0, {{"range", 5}, {"label", "x"}}), Failed(-8, "Multipath descriptors should not have a label")},
        // The warning of a defaulted range stays beside the error.
        {"ranged with empty label", Req(ranged, 0, {{"label", ""}}),
         Failed(-8, "Ranged descriptors should not have a label", {"Range not given, using default keypool range"})},
        {"internal with label", Req(single, 0, {{"internal", true}, {"label", "x"}}), Failed(-8, "Internal addresses should not have a label")},
        {"active combo", Req("combo(" + xprv + "/*)", 0, {{"active", true}, {"range", 5}}), Failed(-4, "Combo descriptors cannot be set to active")},
        {"xpub only, keys enabled", Req("wpkh(" + xpub + "/0/*)", 0, {{"range", 5}}),
         Failed(-4, "Cannot import descriptor without private keys to a wallet with private keys enabled")},
        {"hardened steps without the seed", Req("wpkh(" + xpub + "/84h/0/*)", 0, {{"range", 5}}),
         Failed(-4, "Cannot expand descriptor. Probably because of hardened derivations without private keys provided")},
        {"private key, keys disabled", Req(ranged, 0, {{"range", 5}}), Failed(-4, "Cannot import private keys to a wallet with private keys disabled"), "/wallet/watch"},
        // An ML-DSA key hash comes from the private key: the public forms never expand, and say why.
        {"public mldsa, watch-only", Req("mldsa(" + xpub + "/0/*)", 0, {{"range", 5}}), Failed(-4, MLDSA_NEEDS_KEYS), "/wallet/watch"},
        {"public mldsa87 multipath, watch-only", Req("mldsa87(" + xpub + "/<0;1>/*)", 0, {{"range", 5}}), Failed(-4, MLDSA_NEEDS_KEYS),
         "/wallet/watch"},
        {"public mldsapolicy, watch-only", Req("mldsapolicy(1," + xpub + "/0/*," + xpub + "/1/*)", 0, {{"range", 5}}),
         Failed(-4, MLDSA_NEEDS_KEYS), "/wallet/watch"},
        {"public mldsapolicy87, unranged, watch-only", Req("mldsapolicy87(1," + xpub + "/0/3)"), Failed(-4, MLDSA_NEEDS_KEYS), "/wallet/watch"},
        // A hardened step fails before the ML-DSA key is reached.
        {"public mldsa with hardened steps", Req("mldsa(" + xpub + "/84h/0/*)", 0, {{"range", 5}}),
         Failed(-4, "Cannot expand descriptor. Probably because of hardened derivations without private keys provided"), "/wallet/watch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Import({c.request}, c.uri).write(), "[" + c.result + "]");
    }
    EXPECT_EQ(List().write(), "[]");
    EXPECT_EQ(List("/wallet/watch").write(), "[]");
}

TEST_F(DescriptorImportRpcTest, RangesActiveRolesAndTheListing)
{
    const std::string ranged{"wpkh(" + xprv + "/0/*)"};
    // "range" 5 is stored as [0, 6) and listed as [0, 5].
    EXPECT_EQ(Import({Req(ranged, 0, {{"range", 5}})}).write(), R"([{"success":true}])");
    {
        LOCK(blank->cs_wallet);
        const auto* spkm{dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(*blank->GetAllScriptPubKeyMans().begin())};
        ASSERT_NE(spkm, nullptr);
        LOCK(spkm->cs_key_manager);
        const wallet::WalletDescriptor stored{spkm->GetWalletDescriptor()};
        EXPECT_EQ(std::make_pair(stored.range_start, stored.range_end), std::make_pair(0, 6));
        EXPECT_EQ(stored.creation_time, 1);
    }
    const std::string ranged_public{"wpkh(" + xpub + "/0/*)"};
    EXPECT_EQ(List().write(), strprintf(R"([{"desc":"%s","timestamp":1,"active":false,"range":[0,5],"next":0,"next_index":0}])",
                                        Desc(ranged_public)));
    // A range that does not hold the stored one is refused; an equal or wider one updates it.
    EXPECT_EQ(Import({Req(ranged, 0, {{"range", 999}})}).write(), R"([{"success":true}])");
    EXPECT_EQ(Import({Req(ranged, 0, {{"range", 5}})}).write(), "[" + Failed(-8, "new range must include current range = [0,999]") + "]");
    EXPECT_EQ(Import({Req(ranged, 0, {{"range", Params({0, 1200})}, {"next_index", 3}})}).write(), R"([{"success":true}])");
    EXPECT_EQ(List()[0]["range"].write(), "[0,1200]");
    EXPECT_EQ(List()[0]["next_index"].getInt<int>(), 3);

    // Without a range: the keypool size (1 here), with a warning.
    const UniValue defaulted{Import({Req("wpkh(" + xprv + "/1/*)")})};
    EXPECT_EQ(defaulted.write(), R"([{"success":true,"warnings":["Range not given, using default keypool range"]}])");

    // A two-element multipath descriptor made active: the receiving and the change manager.
    EXPECT_EQ(Import({Req("wpkh(" + xprv + "/84h/<0;1>/*)", 0, {{"active", true}, {"range", 3}})}).write(), R"([{"success":true}])");
    const UniValue listed{List()};
    std::vector<std::string> texts;
    std::vector<std::string> roles;
    for (const UniValue& entry : listed.get_values()) {
        texts.push_back(entry["desc"].get_str());
        roles.push_back(entry.exists("internal") ? (entry["internal"].get_bool() ? "change" : "receive") : "inactive");
        EXPECT_EQ(entry["next"].write(), entry["next_index"].write());
    }
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
    EXPECT_EQ(std::multiset<std::string>(roles.begin(), roles.end()),
              (std::multiset<std::string>{"inactive", "inactive", "receive", "change"}));
    // Made inactive again by a request without "active".
    EXPECT_EQ(Import({Req("wpkh(" + xprv + "/84h/<0;1>/*)", 0, {{"range", 3}})}).write(), R"([{"success":true}])");
    const UniValue inactive{List()};
    for (const UniValue& entry : inactive.get_values()) EXPECT_FALSE(entry.exists("internal")) << entry.write();

    // A multipath import whose second element is refused stores neither, and owes nothing; the first
    // element's past payment is found once both are imported.
    const std::string change_alone{"wpkh(" + xprv + "/86h/1/*)"};
    EXPECT_EQ(Import({Req(change_alone, 0, {{"range", 999}})}).write(), R"([{"success":true}])");
    ASSERT_TRUE(node.Mine(1, ScriptAt("wpkh(" + xprv + "/86h/0/*)", 2)));
    node.SyncNotifications();
    const size_t before{List().size()};
    const size_t history{WITH_LOCK(blank->cs_wallet, return blank->mapWallet.size())};
    EXPECT_EQ(Import({Req("wpkh(" + xprv + "/86h/<0;1>/*)", 0, {{"range", 5}})}).write(),
              "[" + Failed(-8, "new range must include current range = [0,999]") + "]");
    EXPECT_EQ(List().size(), before);
    EXPECT_FALSE(Call("getwalletinfo", Params({}), "/wallet/blank").exists("incomplete_history"));
    EXPECT_FALSE(ReadWalletRecord(blank->GetDatabase(), wallet::DBKeys::RESCAN_FROM));
    EXPECT_EQ(Import({Req("wpkh(" + xprv + "/86h/<0;1>/*)", 0, {{"range", 999}})}).write(), R"([{"success":true}])");
    EXPECT_EQ(List().size(), before + 1);
    EXPECT_EQ(WITH_LOCK(blank->cs_wallet, return blank->mapWallet.size()), history + 1);
}

TEST_F(DescriptorImportRpcTest, DescriptorsTheChainCanNeverPayAreWarnedOfAndNeverActive)
{
    const std::string never{R"(["Outputs of this descriptor cannot be created on this chain; coins can never be received to it"])"};
    CKey uncompressed;
    uncompressed.SetSecret(std::vector<unsigned char>(32, 0x33), /*fCompressedIn=*/false);
    const std::string script_hash{EncodeAddress(ScriptHash{uint160{std::vector<unsigned char>(20, 7)}})};
    struct Case {
        std::string name;
        UniValue request;
        bool payable;
        std::string uri{"/wallet/blank"};
    };
    const UniValue range{5};
    const std::vector<Case> cases{
        {"script hash multisig", Req("sh(multi(1," + xprv + "/1/*))", 0, {{"range", range}}), false},
        {"witness script hash multisig", Req("wsh(sortedmulti(1," + xprv + "/2/*," + xprv + "/3/*))", 0, {{"range", range}}), false},
        {"key hash", Req("pkh(" + xprv + "/4/*)", 0, {{"range", range}}), false},
        {"taproot", Req("tr(" + xprv + "/5/*)", 0, {{"range", range}}), false},
        {"combination of an uncompressed key", Req("combo(" + EncodeSecret(uncompressed) + ")"), false},
        {"script hash address", Req("addr(" + script_hash + ")"), false, "/wallet/watch"},
        {"data", Req("raw(6a0100)"), false, "/wallet/watch"},
        // One payable script is enough.
        {"combination of a compressed key", Req("combo(" + xprv + "/6/*)", 0, {{"range", range}}), true},
        {"witness key hash", Req("wpkh(" + xprv + "/7/*)", 0, {{"range", range}}), true},
        {"ML-DSA-87", Req("mldsa87(" + xprv + "/87h/1h/0h/0/*)", 0, {{"range", range}}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t listed{List(c.uri).size()};
        EXPECT_EQ(Import({c.request}, c.uri).write(), c.payable ? R"([{"success":true}])" : R"([{"success":true,"warnings":)" + never + "}]");
        EXPECT_EQ(List(c.uri).size(), listed + 1);
    }

    // Active, such a descriptor would hand out addresses nobody can pay: refused, nothing stored.
    const std::string refused{Failed(-8, "Active descriptors must produce outputs that can be created on this chain")};
    const size_t listed{List().size()};
    for (const std::string& text : {"wsh(sortedmulti(1," + xprv + "/8/*," + xprv + "/9/*))", "pkh(" + xprv + "/10/*)",
                                    "pkh(" + xprv + "/<11;12>/*)"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Import({Req(text, 0, {{"active", true}, {"range", range}})}).write(), "[" + refused + "]");
    }
    EXPECT_EQ(List().size(), listed);
    EXPECT_EQ(Import({Req("wpkh(" + xprv + "/13/*)", 0, {{"active", true}, {"range", range}})}).write(), R"([{"success":true}])");
}

TEST_F(DescriptorImportRpcTest, ListedActiveDescriptorsImportBackAndDeriveTheSameAddresses)
{
    // The fixture's keypool size is 1: each new address tops up one index ahead of next_index at most.
    struct Case {
        std::string name;
        int range;
        int handed_out;
        std::string listed_range;
    };
    const std::vector<Case> cases{
        {"keys left in the range", 5, 2, "[0,5]"},
        // Every derived index handed out: next_index equals the stored range end of 3.
        {"every derived key handed out", 2, 3, "[0,3]"},
        {"one key, handed out", 0, 1, "[0,1]"},
    };
    for (size_t n = 0; n < cases.size(); ++n) {
        const Case& c{cases[n]};
        SCOPED_TRACE(c.name);
        const std::string ranged{"wpkh(" + xprv + "/84h/" + std::to_string(n) + "h/*)"};
        const std::string source{"/wallet/blank"};
        EXPECT_EQ(Import({Req(ranged, 0, {{"active", true}, {"internal", false}, {"range", c.range}})}, source).write(),
                  R"([{"success":true}])");
        for (int i = 0; i < c.handed_out; ++i) ASSERT_EQ(Error("getnewaddress", Params({"", "bech32"}), source), SUCCEEDED);
        const UniValue all{List(source, /*priv=*/true)};
        UniValue entry;
        for (const UniValue& listed : all.get_values()) {
            if (listed["desc"].get_str() == Desc(ranged)) entry = listed;
        }
        ASSERT_TRUE(entry.isObject());
        EXPECT_EQ(entry["range"].write(), c.listed_range);
        EXPECT_EQ(entry["next_index"].getInt<int>(), c.handed_out);

        // The listing, as it stands, into a new blank wallet and back into its own wallet.
        const std::string name{"copy" + std::to_string(n)};
        std::shared_ptr<CWallet> copy{CreateNew(name, wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET)};
        ASSERT_TRUE(copy) << error.original;
        const UniValue request{Req(ranged, 0, {{"active", true}, {"internal", false}, {"range", entry["range"]},
                                               {"next_index", entry["next_index"]}})};
        for (const std::string& uri : {"/wallet/" + name, source}) {
            EXPECT_EQ(Import({request}, uri).write(), R"([{"success":true}])") << uri;
        }
        // Both hand out the next index, then the one after it.
        for (int i = c.handed_out; i < c.handed_out + 2; ++i) {
            CTxDestination expected;
            ASSERT_TRUE(ExtractDestination(ScriptAt(ranged, i), expected));
            EXPECT_EQ(Call("getnewaddress", Params({"", "bech32"}), "/wallet/" + name).get_str(), EncodeAddress(expected));
            EXPECT_EQ(Call("getnewaddress", Params({"", "bech32"}), source).get_str(), EncodeAddress(expected));
        }
        copy.reset();
    }
}

TEST_F(DescriptorImportRpcTest, ListingPrivateTextsAndItsRefusals)
{
    EXPECT_EQ(Call("listdescriptors", Params({}), "/wallet/blank").write(), R"({"wallet_name":"blank","descriptors":[]})");
    EXPECT_EQ(Import({Req("wpkh(" + xpub + "/3)")}, "/wallet/watch").write(), R"([{"success":true}])");
    EXPECT_EQ(List("/wallet/watch").size(), 1U);
    EXPECT_EQ(Error("listdescriptors", Params({true}), "/wallet/watch"), (std::pair<int, std::string>{-4, "Can't get descriptor string."}));

    const std::string single{"wpkh(" + xprv + "/3)"};
    EXPECT_EQ(Import({Req(single)}).write(), R"([{"success":true}])");
    EXPECT_EQ(List("/wallet/blank", /*priv=*/true)[0]["desc"].get_str(), Desc(single));
    // No range, no next index and, while inactive, no role.
    EXPECT_EQ(List()[0].get_keys(), (std::vector<std::string>{"desc", "timestamp", "active"}));

    std::shared_ptr<CWallet> enc{CreateNew("enc", wallet::WALLET_FLAG_DESCRIPTORS, "pass")};
    ASSERT_TRUE(enc) << error.original;
    const std::pair<int, std::string> locked{-13, "Error: Please enter the wallet passphrase with walletpassphrase first."};
    EXPECT_EQ(Error("listdescriptors", Params({true}), "/wallet/enc"), locked);
    EXPECT_EQ(Error("listdescriptors", Params({false}), "/wallet/enc"), SUCCEEDED);
    EXPECT_EQ(ImportError({Req(single)}, "/wallet/enc"), locked);
    enc.reset();
}

TEST_F(DescriptorImportRpcTest, Timestamps)
{
    const CBlockIndex* tip{node.Tip()};
    const int64_t mtp{tip->MedianTimePast()};
    struct Case {
        std::string name;
        UniValue timestamp;
        int64_t stored;
    };
    const std::vector<Case> stored{
        {"now", "now", mtp},
        {"zero", 0, 1},
        {"negative", -100, 1},
        {"given", 1234567, 1234567},
    };
    for (size_t i = 0; i < stored.size(); ++i) {
        SCOPED_TRACE(stored[i].name);
        const std::string text{strprintf("wpkh(%s/%d)", xprv, 100 + i)};
        ASSERT_EQ(Import({Req(text, stored[i].timestamp)}).write(), R"([{"success":true}])");
        bool found{false};
        const UniValue listed{List()};
        for (const UniValue& entry : listed.get_values()) {
            if (entry["desc"].get_str() != Desc(strprintf("wpkh(%s/%d)", xpub, 100 + i))) continue;
            found = true;
            EXPECT_EQ(entry["timestamp"].getInt<int64_t>(), stored[i].stored);
        }
        EXPECT_TRUE(found);
    }

    UniValue missing{UniValue::VOBJ};
    missing.pushKV("desc", Desc("wpkh(" + xprv + "/200)"));
    const std::string expected{"Expected number or \"now\" timestamp value for key. got type %s"};
    const std::vector<std::pair<UniValue, std::pair<int, std::string>>> refused{
        {Req("wpkh(" + xprv + "/200)", 1.5), {-1, "JSON integer out of range"}},
        {Req("wpkh(" + xprv + "/200)", "NOW"), {-3, strprintf(expected, "string")}},
        {Req("wpkh(" + xprv + "/200)", UniValue{}), {-3, strprintf(expected, "null")}},
        {Req("wpkh(" + xprv + "/200)", true), {-3, strprintf(expected, "bool")}},
        {missing, {-3, "Missing required timestamp field for key"}},
    };
    for (const auto& [request, error] : refused) {
        SCOPED_TRACE(request.write());
        EXPECT_EQ(ImportError({request}), error);
    }

    // The second of three requests without a timestamp: the first stays imported, the third is not
    // looked at, and no rescan runs (the first descriptor's payment is not found).
    const std::string paying{"wpkh(" + xprv + "/300)"};
    const CScript paying_script{ScriptAt(paying, 0)};
    ASSERT_TRUE(node.Mine(1, paying_script));
    node.SyncNotifications();
    const size_t before{List().size()};
    EXPECT_EQ(ImportError({Req(paying), missing, Req("wpkh(" + xprv + "/301)")}), (std::pair<int, std::string>{-3, "Missing required timestamp field for key"}));
    EXPECT_EQ(List().size(), before + 1);
    {
        LOCK(blank->cs_wallet);
        EXPECT_TRUE(blank->mapWallet.empty());
    }
    // The stored descriptor's past stays owed, from its timestamp on, for the next load to find.
    EXPECT_EQ(Call("getwalletinfo", Params({}), "/wallet/blank")["incomplete_history"].write(),
              strprintf(R"({"hash":"%s","height":0})", node.At(0)->GetBlockHash().GetHex()));
}

TEST_F(DescriptorImportRpcTest, ImportRescansOnceFromTheLowestTimestamp)
{
    // Payments to two descriptors, then an import: one found by the rescan from the lowest time.
    const std::string first{"wpkh(" + xprv + "/84h/0/*)"};
    const std::string second{"wpkh(" + xprv + "/85h/0)"};
    ASSERT_TRUE(node.Mine(1, ScriptAt(first, 2)));
    ASSERT_TRUE(node.Mine(1, ScriptAt(second, 0)));
    ASSERT_TRUE(node.Mine(2, WalletTestForeignScript(7)));
    node.SyncNotifications();
    LogCapture log;
    // A failing request lowers the start too: with it at 0 the scan covers the whole chain although
    // the successful ones say "now".
    const UniValue results{Import({Req(first, "now", {{"range", 5}}), Req(second, "now"), Req("wpkh(" + xpub + "/1)", 0)})};
    EXPECT_EQ(results.write(),
              "[{\"success\":true},{\"success\":true}," + Failed(-4, "Cannot import descriptor without private keys to a wallet with private keys enabled") + "]");
    EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(), [](const std::string& line) { return line.find("Rescan started") != std::string::npos; }), 1);
    EXPECT_TRUE(log.Contains(strprintf("Rescan started from block %s", node.At(0)->GetBlockHash().ToString()))) << log.Text();
    {
        LOCK(blank->cs_wallet);
        EXPECT_EQ(blank->mapWallet.size(), 2U);
    }

    // Every request failing: no rescan, and nothing owed for it.
    LogCapture quiet;
    EXPECT_EQ(Import({Req("wpkh(" + xpub + "/2)", 0)}).write(), "[" + Failed(-4, "Cannot import descriptor without private keys to a wallet with private keys enabled") + "]");
    EXPECT_FALSE(quiet.Contains("Rescan started"));
    EXPECT_FALSE(Call("getwalletinfo", Params({}), "/wallet/blank").exists("incomplete_history"));
    EXPECT_FALSE(ReadWalletRecord(blank->GetDatabase(), wallet::DBKeys::RESCAN_FROM));
    // No request at all: [] and no rescan.
    EXPECT_EQ(Import({}).write(), "[]");
    EXPECT_FALSE(quiet.Contains("Rescan started"));
}

TEST_F(DescriptorImportRpcTest, AbortAndUnreadableBlocksDuringTheImportRescan)
{
    const std::string text{"wpkh(" + xprv + "/84h/0/*)"};
    ASSERT_TRUE(node.Mine(1, ScriptAt(text, 0)));
    ASSERT_TRUE(node.Mine(1, ScriptAt(text, 1)));
    node.SyncNotifications();
    const int paid_height{Tip() - 1};

    {
        // abortrescan as the scan finds the first payment.
        bool done{false};
        boost::signals2::scoped_connection connection{blank->NotifyTransactionChanged.connect([&](const Txid&, wallet::ChangeType) {
            if (done) return;
            done = true;
            EXPECT_EQ(Call("abortrescan", Params({}), "/wallet/blank").write(), "true");
        })};
        EXPECT_EQ(ImportError({Req(text, 0, {{"range", 5}})}), (std::pair<int, std::string>{-1, "Rescan aborted by user."}));
    }
    // The descriptor stayed; the scan stopped after the first payment.
    EXPECT_EQ(List().size(), 1U);
    {
        LOCK(blank->cs_wallet);
        EXPECT_EQ(blank->mapWallet.size(), 1U);
    }

    // A block that cannot be read: the requests older than the failing block are reported, those
    // newer keep their success, failed ones their own error.
    DamageBlock(paid_height);
    const int64_t failed_time{node.At(paid_height)->GetBlockTime()};
    const int64_t after{failed_time + 7201};
    const UniValue results{Import({Req(text, 0, {{"range", 5}}), Req("wpkh(" + xprv + "/9)", after), Req("wpkh(" + xpub + "/1)", 0)})};
    ASSERT_EQ(results.size(), 3U);
    int64_t max_time{0};
    for (int h = 0; h <= paid_height; ++h) max_time = std::max<int64_t>(max_time, node.At(h)->GetBlockTime());
    EXPECT_EQ(results[0].write(),
              Failed(-1, strprintf("Rescan failed for descriptor with timestamp 0. There was an error reading a block from time %d, which "
                                   "is after or within 7200 seconds of key creation, and could contain transactions pertaining to the "
                                   "desc. As a result, transactions and coins using this desc may not appear in the wallet. This error "
                                   "could potentially caused by data corruption. If the issue persists you may want to reindex (see "
                                   "-reindex option).",
                                   max_time)));
    EXPECT_EQ(results[1].write(), R"({"success":true})");
    EXPECT_EQ(results[2].write(), Failed(-4, "Cannot import descriptor without private keys to a wallet with private keys enabled"));
}

TEST_F(DescriptorImportRpcTest, AnAbortedImportRescanStaysOwedUntilTheNextLoadOrRescanblockchain)
{
    const std::string text{"wpkh(" + xprv + "/84h/0/*)"};
    ASSERT_TRUE(node.Mine(1, ScriptAt(text, 0)));
    const int first_paid{Tip()};
    ASSERT_TRUE(node.Mine(3, WalletTestForeignScript(7)));
    ASSERT_TRUE(node.Mine(1, ScriptAt(text, 1)));
    node.SyncNotifications();
    const std::string gap_start{node.At(first_paid + 1)->GetBlockHash().GetHex()};

    struct Case {
        std::string name;
        //! Run after the aborted import on the wallet of that name.
        std::function<void(const std::string&)> then;
        //! getwalletinfo's "incomplete_history" afterwards ("" for none) and the payments the wallet holds.
        std::string incomplete;
        size_t payments;
    };
    const std::vector<Case> cases{
        {"unloaded and loaded again", [&](const std::string& name) {
             Unload(wallet::GetWallet(context, name));
             ASSERT_TRUE(Load(name)) << error.original;
         }, "", 2},
        {"rescanblockchain from the start", [&](const std::string& name) {
             EXPECT_EQ(Call("rescanblockchain", Params({}), "/wallet/" + name)["start_height"].getInt<int>(), 0);
         }, "", 2},
        // The blocks below its start stay owed, only they: the rest is scanned.
        {"rescanblockchain above the gap's start", [&](const std::string& name) {
             Call("rescanblockchain", Params({first_paid + 2}), "/wallet/" + name);
         }, strprintf(R"({"hash":"%s","height":%d,"stop_height":%d})", gap_start, first_paid + 1, first_paid + 1), 2},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c{cases[i]};
        SCOPED_TRACE(c.name);
        const std::string name{strprintf("aborted%d", i)};
        std::shared_ptr<CWallet> wallet{CreateNew(name, wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET)};
        ASSERT_TRUE(wallet) << error.original;
        {
            // abortrescan as the scan finds the first payment: it stops before the next block.
            LogCapture log;
            bool done{false};
            boost::signals2::scoped_connection connection{wallet->NotifyTransactionChanged.connect([&](const Txid&, wallet::ChangeType) {
                if (done) return;
                done = true;
                EXPECT_EQ(Call("abortrescan", Params({}), "/wallet/" + name).write(), "true");
            })};
            EXPECT_EQ(ImportError({Req(text, 0, {{"range", 5}})}, "/wallet/" + name), (std::pair<int, std::string>{-1, "Rescan aborted by user."}));
            EXPECT_TRUE(log.Contains(strprintf("[%s] The wallet's history is incomplete from block %s (%d); it will be completed on the next "
                                               "load of the wallet or by rescanblockchain",
                                               name, gap_start, first_paid + 1)))
                << log.Text();
        }
        EXPECT_EQ(Call("getwalletinfo", Params({}), "/wallet/" + name)["incomplete_history"].write(),
                  strprintf(R"({"hash":"%s","height":%d})", gap_start, first_paid + 1));
        EXPECT_EQ(WITH_LOCK(wallet->cs_wallet, return wallet->mapWallet.size()), 1U);
        wallet.reset();

        c.then(name);
        if (HasFatalFailure()) return;
        const UniValue info{Call("getwalletinfo", Params({}), "/wallet/" + name)};
        EXPECT_EQ(info.exists("incomplete_history") ? info["incomplete_history"].write() : "", c.incomplete);
        EXPECT_EQ(info["txcount"].getInt<size_t>(), c.payments);
        std::shared_ptr<CWallet> loaded{wallet::GetWallet(context, name)};
        ASSERT_TRUE(loaded);
        EXPECT_EQ(ReadWalletRecord(loaded->GetDatabase(), wallet::DBKeys::RESCAN_FROM).has_value(), !c.incomplete.empty());
    }
}

TEST_F(DescriptorImportRpcTest, CodexSeeds)
{
    // The published vectors: one seed as its secret share, and as two shares of a set of threshold 2.
    const std::string s_share{"MS12NAMES6XQGUZTTXKEQNJSJZV4JV3NZ5K3KWGSPHUH6EVW"};
    const std::string a_share{"MS12NAMEA320ZYXWVUTSRQPNMLKJHGFEDCAXRPP870HKKQRM"};
    const std::string c_share{"MS12NAMECACDEFGHJKLMNPQRSTUVWXYZ023FTR2GDZMPY6PN"};
    CExtKey seed_master;
    const std::vector<unsigned char> seed_bytes{ParseHex("d1808e096b35b209ca12132b264662a5")};
    seed_master.FromSeed(std::as_bytes(std::span{seed_bytes}));
    // The public form of the seed's master key with hardened steps: only the seed makes it expand.
    const std::string text{"wpkh(" + EncodeExtendedPubKey(seed_master.ToExtPubKey()) + "/84h/1h/0h/0/*)"};
    const std::string private_text{Desc("wpkh(" + EncodeExtendedKey(seed_master) + "/84h/1h/0h/0/*)")};

    EXPECT_EQ(Import({Req(text, 0, {{"range", 2}})}, "/wallet/blank", Params({Params({s_share})})).write(), R"([{"success":true}])");
    EXPECT_EQ(List("/wallet/blank", true)[0]["desc"].get_str(), private_text);
    ASSERT_TRUE(CreateNew("shares", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET));
    EXPECT_EQ(Import({Req(text, 0, {{"range", 2}})}, "/wallet/shares", Params({Params({a_share, c_share})})).write(), R"([{"success":true}])");
    EXPECT_EQ(List("/wallet/shares", true)[0]["desc"].get_str(), private_text);

    // Seeds that cover no key of a descriptor: imported, with the warning.
    EXPECT_EQ(Import({Req("wpkh(" + xpub + "/5)")}, "/wallet/blank", Params({Params({s_share})})).write(),
              R"([{"success":true,"warnings":["Not all private keys provided. Some wallet functionality may return unexpected errors"]}])");
    // A wallet without private keys takes no seed.
    EXPECT_EQ(Import({Req("wpkh(" + xpub + "/5)")}, "/wallet/watch", Params({Params({s_share})})).write(),
              "[" + Failed(-4, "Cannot import private keys to a wallet with private keys disabled") + "]");

    const std::string derive{"Failed to derive codex32 seed: "};
    const std::vector<std::pair<UniValue, std::pair<int, std::string>>> refused{
        {Params({s_share}), {-3, "JSON value of type string is not of expected type array"}},
        {Params({Params({a_share})}), {-5, "Invalid codex32: single share must be the S share"}},
        {Params({Params({})}), {-5, derive + "tried to derive a share but did not have enough input shares"}},
        {Params({Params({a_share, a_share})}), {-5, derive + "tried to derive a share but two input shares had the same index"}},
        {Params({Params({1})}), {-5, "codex32 shares must be strings"}},
        {Params({Params({s_share.substr(0, s_share.size() - 1) + "Q"})}), {-5, "Invalid codex32 share: bad checksum"}},
    };
    std::shared_ptr<CWallet> enc{CreateNew("enc", wallet::WALLET_FLAG_DESCRIPTORS, "pass")};
    ASSERT_TRUE(enc) << error.original;
    for (const auto& [seeds, expected] : refused) {
        SCOPED_TRACE(seeds.write());
        EXPECT_EQ(ImportError({Req(text)}, "/wallet/blank", seeds), expected);
        // Also with no request at all, and on a locked wallet: the seeds are read first.
        EXPECT_EQ(ImportError({}, "/wallet/blank", seeds), expected);
        EXPECT_EQ(ImportError({Req(text)}, "/wallet/enc", seeds), expected);
    }
    enc.reset();
}

} // namespace
} // namespace wallet_rpc_rescan_tests
