// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <addresstype.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <key.h>
#include <node/context.h>
#include <node/warnings.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/keyhash_spend.h>
#include <test/util/wallet.h>
#include <test/util/wallet_managers.h>
#include <test/util/walletdb.h>
#include <tinyformat.h>
#include <util/translation.h>
#include <wallet/receive.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wallet_chain_failure_tests {
namespace {

using wallet::CWallet;

/** The key that the fixture's first coinbases pay to, so that pool transactions can spend them. */
CKey FunderKey()
{
    CKey key;
    key.SetSecret(std::vector<unsigned char>(32, 0x4e), true);
    return key;
}
CScript FunderScript()
{
    const CKeyID id{FunderKey().GetPubKey().GetID()};
    return CScript() << OP_0 << std::vector<unsigned char>(id.begin(), id.end());
}

/**
 * An in-process regtest node whose first coinbases pay a test key and are mature, and a wallets directory:
 * each case attaches a wallet of its own and reads back what the node did about its failure.
 */
class ChainWriteFailureTest : public ::testing::Test
{
protected:
    SigningContextGuard signing;
    WalletTestNode node;
    WalletTestDir dir;

    void SetUp() override { ASSERT_TRUE(node.Mine(COINBASE_MATURITY + 5, FunderScript())); }

    /** A signed pool transaction spending the coinbase of block height into one output of value to script. */
    CTransactionRef PayFromCoinbase(int height, const CScript& script, CAmount value = COIN)
    {
        const CTransactionRef coinbase{node.ReadBlock(*node.At(height)).vtx[0]};
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{coinbase->GetHash(), 0});
        mtx.vout.emplace_back(value, script);
        SignKeyHashWitnessInputs(mtx, {coinbase->vout[0]}, FunderKey());
        return MakeTransactionRef(std::move(mtx));
    }

    /** The height of the wallet's stored best block; none without one. */
    std::optional<int> StoredBestHeight(CWallet& w)
    {
        CBlockLocator locator;
        if (!wallet::WalletBatch{w.GetDatabase()}.ReadBestBlock(locator) || locator.IsNull()) return std::nullopt;
        int height{-1};
        if (!node.Chain().findBlock(locator.vHave.front(), interfaces::FoundBlock().height(height))) return std::nullopt;
        return height;
    }

    /** The fatal-error texts the node shows. */
    std::vector<std::string> FatalMessages()
    {
        std::vector<std::string> texts;
        for (const bilingual_str& message : node.Context().warnings->AllMessages()) texts.push_back(message.original);
        return texts;
    }

    /** Takes back the stop the previous failure asked for, so that the next one is seen on its own. */
    void ClearStop()
    {
        node.Context().exit_status.store(EXIT_SUCCESS);
        ASSERT_TRUE(node.Context().shutdown_signal->Reset());
        node.Context().warnings->UnsetWarning(node::WarningKind::FatalInternalError);
    }
};

} // namespace
} // namespace wallet_chain_failure_tests

using wallet_chain_failure_tests::ChainWriteFailureTest;

TEST_F(ChainWriteFailureTest, AChangeThatCannotBeStoredStopsTheNodeAndIsScannedAgainAfterARestart)
{
    using namespace wallet_chain_failure_tests;
    struct Case {
        std::string name;
        //! The wallet's name.
        std::string wallet;
        //! A pool transaction pays the wallet; else a block's coinbase does.
        bool mempool;
        //! The payment reaches an address not handed out yet, so that the keypool tops up.
        bool look_ahead;
        wallet::SQLiteTestPoint refused;
        //! The error the refused write raises.
        std::string failure;
    };
    const std::string record_error{"DB error adding transaction to wallet, write failed"};
    const std::vector<Case> cases{
        {"block, the transaction record", "f0", false, false, wallet::SQLiteTestPoint::WRITE, record_error},
        {"block, the keypool top-up", "f1", false, true, wallet::SQLiteTestPoint::TXN_COMMIT,
         "Error during descriptors keypool top up. Cannot commit changes for wallet [f1]"},
        {"pool transaction, the transaction record", "f2", true, false, wallet::SQLiteTestPoint::WRITE, record_error},
    };
    int case_number{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& name{c.wallet};
        std::shared_ptr<CWallet> w{dir.MakeWallet(name, &node.Chain())};
        WalletTestManagers managers{*w};
        wallet::DescriptorScriptPubKeyMan& spkm{managers.Add(OutputType::BECH32, WalletTestRootKey(0x50 + case_number))};
        const auto given{WITH_LOCK(w->cs_wallet, return spkm.GetNewDestination(OutputType::BECH32))};
        ASSERT_TRUE(given);
        const CScript handed_out{ScriptForDestination(*given)};
        // The last of the three indexes derived (0 to 2); only index 0 is handed out.
        const auto beyond{spkm.GetScriptPubKeys(2)};
        ASSERT_EQ(beyond.size(), 1U);
        const CScript paid{c.look_ahead ? *beyond.begin() : handed_out};
        // Otherwise the look-ahead is full already, so that the record is the payment's first write.
        if (!c.look_ahead) {
            ASSERT_TRUE(WITH_LOCK(w->cs_wallet, return spkm.TopUp()));
        }
        ASSERT_TRUE(AttachTestWallet(w, node.Chain()));
        const std::optional<int> stored_before{StoredBestHeight(*w)};
        ASSERT_EQ(stored_before, node.Tip()->nHeight);

        // Every transaction paying the wallet from here on; a restart must find them all.
        std::vector<CTransactionRef> payments;
        std::string event;
        {
            ScopedSQLiteTestHook refuse{[&c](wallet::SQLiteTestPoint point) { return point == c.refused; }};
            if (c.mempool) {
                payments.push_back(PayFromCoinbase(1 + case_number, paid));
                ASSERT_TRUE(node.AddToMempool(payments.back()));
                event = "mempool transaction " + payments.back()->GetHash().ToString();
            } else {
                ASSERT_TRUE(node.Mine(1, paid));
                payments.push_back(node.ReadBlock(*node.Tip()).vtx[0]);
                event = strprintf("block %s (height %d)", node.Tip()->GetBlockHash().ToString(), node.Tip()->nHeight);
            }
            // Delivered on the scheduler thread: the exception it used to leave there ended the process.
            node.SyncNotifications();
        }
        EXPECT_EQ(node.Context().exit_status.load(), EXIT_FAILURE);
        EXPECT_TRUE(ShutdownRequested(node.Context()));
        const std::string expected{strprintf("Wallet [%s] could not store %s: %s", name, event, c.failure)};
        const std::vector<std::string> messages{FatalMessages()};
        ASSERT_EQ(messages.size(), 1U);
        // A machine short of disk space puts the node's own words first.
        EXPECT_TRUE(messages[0].ends_with(expected)) << messages[0];
        EXPECT_TRUE(WITH_LOCK(w->cs_wallet, return w->StoppedFollowingChain()));
        EXPECT_EQ(StoredBestHeight(*w), stored_before);

        // Later events change nothing and report nothing again; no best block past the failed event is
        // stored, not even when the wallet writes its best block as an unload does.
        ClearStop();
        const int last_height{WITH_LOCK(w->cs_wallet, return w->GetLastBlockHeight())};
        ASSERT_TRUE(node.Mine(1, handed_out));
        payments.push_back(node.ReadBlock(*node.Tip()).vtx[0]);
        node.SyncNotifications();
        EXPECT_EQ(WITH_LOCK(w->cs_wallet, return w->GetLastBlockHeight()), last_height);
        EXPECT_EQ(node.Context().exit_status.load(), EXIT_SUCCESS);
        WITH_LOCK(w->cs_wallet, w->WriteBestBlock());
        EXPECT_EQ(StoredBestHeight(*w), stored_before);

        // The restart scans from the stored best block again and finds every payment.
        w->DetachChainNotifications();
        w.reset();
        auto again{std::make_shared<CWallet>(&node.Chain(), name, dir.OpenDatabase(name))};
        ASSERT_EQ(wallet::WalletBatch{again->GetDatabase()}.LoadWallet(again.get()), wallet::DBErrors::LOAD_OK);
        ASSERT_TRUE(AttachTestWallet(again, node.Chain()));
        CAmount paid_total{0};
        {
            LOCK(again->cs_wallet);
            for (const CTransactionRef& tx : payments) {
                const wallet::CWalletTx* record{again->GetWalletTx(tx->GetHash())};
                ASSERT_NE(record, nullptr) << tx->GetHash().ToString();
                EXPECT_TRUE(record->isConfirmed());
                for (const CTxOut& out : tx->vout) {
                    if (again->IsMine(out) != wallet::ISMINE_NO) paid_total += out.nValue;
                }
            }
        }
        const wallet::WalletBalances balances{wallet::GetBalance(*again)};
        EXPECT_EQ(balances.mine_trusted + balances.mine_pending + balances.mine_immature, paid_total);
        EXPECT_GT(paid_total, 0);
        EXPECT_EQ(StoredBestHeight(*again), node.Tip()->nHeight);
        again->DetachChainNotifications();
        ++case_number;
    }
}
