// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The commands that encrypt, unlock, lock and re-key a wallet, with the relock timer run by hand, and
// message signing, called through the wallet command table over a regtest node and SQLite wallets.

#include <wallet/rpc/encrypt.h>
#include <wallet/rpc/signmessage.h>

#include <addresstype.h>
#include <chain.h>
#include <common/signmessage.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <rpc/server.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <sync.h>
#include <test/util/logcapture.h>
#include <test/util/rpc_help_golden.h>
#include <test/util/wallet_rpc_caller.h>
#include <test/util/walletdb.h>
#include <univalue/univalue.h>
#include <util/result.h>
#include <util/strencodings.h>
#include <util/fs.h>
#include <util/time.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wallet_rpc_encrypt_tests {
namespace {

using wallet::CWallet;

const std::string LOCKED_TEXT{"Error: Please enter the wallet passphrase with walletpassphrase first."};
const std::string WRONG_TEXT{"Error: The wallet passphrase entered was incorrect."};
const std::string WRONG_NUL_TEXT{
    "Error: The wallet passphrase entered is incorrect. It contains a null character (ie - a zero byte). If the "
    "passphrase was set with a version of this software prior to 25.0, please try again with only the characters up to "
    "\xE2\x80\x94 but not including \xE2\x80\x94 the first null character. If this is successful, please set a new "
    "passphrase to avoid this issue in the future."};
const std::string WRONG_OLD_NUL_TEXT{
    "Error: The old wallet passphrase entered is incorrect. It contains a null character (ie - a zero byte). If the old "
    "passphrase was set with a version of this software prior to 25.0, please try again with only the characters up to "
    "\xE2\x80\x94 but not including \xE2\x80\x94 the first null character."};
const std::string RESCAN_TEXT{
    "Error: the wallet is currently being used to rescan the blockchain for related transactions. Please call "
    "`abortrescan` before "};

/** Deadline timers that fire only when the test says so. A timer that RPCRunLater replaced or dropped
 *  is marked dead; its function can still be called, as a late event would. */
class ManualTimers : public RPCTimerInterface
{
public:
    struct Made {
        std::function<void()> func;
        int64_t millis;
        std::shared_ptr<bool> live;
    };

    const char* Name() override { return "manual"; }
    RPCTimerBase* NewTimer(std::function<void()> func, int64_t millis) override
    {
        auto live{std::make_shared<bool>(true)};
        made.push_back({std::move(func), millis, live});
        return new Timer{live};
    }

    std::vector<Made> made;

private:
    struct Timer : RPCTimerBase {
        explicit Timer(std::shared_ptr<bool> live) : m_live{std::move(live)} {}
        ~Timer() override { *m_live = false; }
        std::shared_ptr<bool> m_live;
    };
};

class WalletEncryptRpcTest : public ::testing::Test, protected WalletRpcCaller
{
protected:
    WalletEncryptRpcTest() : WalletRpcCaller{2} { RPCSetTimerInterface(&timers); }
    ~WalletEncryptRpcTest() override { RPCUnsetTimerInterface(&timers); }

    std::shared_ptr<CWallet> Create(const std::string& name, uint64_t flags, const std::string& passphrase = "")
    {
        std::shared_ptr<CWallet> w{CreateNew(name, flags | wallet::WALLET_FLAG_DESCRIPTORS, passphrase)};
        EXPECT_TRUE(w) << error.original;
        return w;
    }

    /** walletpassphrase, which must succeed; the bounds of the relock time it can have set. */
    std::pair<int64_t, int64_t> Unlock(const std::string& name, const std::string& passphrase, int64_t timeout)
    {
        const int64_t before{GetTimeSeconds()};
        EXPECT_TRUE(CallWallet(name, "walletpassphrase", Params({passphrase, timeout})).isNull());
        return {before + std::min(timeout, wallet::MAX_UNLOCK_SECONDS), GetTimeSeconds() + std::min(timeout, wallet::MAX_UNLOCK_SECONDS)};
    }

    static int64_t RelockTime(CWallet& w) { return WITH_LOCK(w.cs_wallet, return w.m_relock_time); }

    ManualTimers timers;
};

TEST_F(WalletEncryptRpcTest, ChecksComeInOrderForEachEncryptionState)
{
    Create("plain", 0);
    Create("watch", wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    Create("enc", 0, "pass");
    struct Case {
        std::string wallet;
        std::string method;
        UniValue params;
        std::pair<int, std::string> expected;
    };
    const std::vector<Case> cases{
        {"plain", "walletpassphrase", Params({"", -1}), {-15, "Error: running with an unencrypted wallet, but walletpassphrase was called."}},
        {"plain", "walletlock", Params({}), {-15, "Error: running with an unencrypted wallet, but walletlock was called."}},
        {"plain", "walletpassphrasechange", Params({"", ""}),
         {-15, "Error: running with an unencrypted wallet, but walletpassphrasechange was called."}},
        {"plain", "encryptwallet", Params({""}), {-8, "passphrase cannot be empty"}},
        {"watch", "encryptwallet", Params({""}), {-16, "Error: wallet does not contain private keys, nothing to encrypt."}},
        {"watch", "walletlock", Params({}), {-15, "Error: running with an unencrypted wallet, but walletlock was called."}},
        {"enc", "encryptwallet", Params({""}), {-15, "Error: running with an encrypted wallet, but encryptwallet was called."}},
        // The timeout is read before the passphrase is looked at.
        {"enc", "walletpassphrase", Params({"", -1}), {-8, "Timeout cannot be negative."}},
        {"enc", "walletpassphrase", Params({"", 10}), {-8, "passphrase cannot be empty"}},
        {"enc", "walletpassphrase", Params({"wrong", 10}), {-14, WRONG_TEXT}},
        {"enc", "walletpassphrase", Params({std::string{"pa\0ss", 5}, 10}), {-14, WRONG_NUL_TEXT}},
        {"enc", "walletpassphrasechange", Params({"pass", ""}), {-8, "passphrase cannot be empty"}},
        {"enc", "walletpassphrasechange", Params({"", "new"}), {-8, "passphrase cannot be empty"}},
        {"enc", "walletpassphrasechange", Params({"wrong", "new"}), {-14, WRONG_TEXT}},
        {"enc", "walletpassphrasechange", Params({std::string{"pass\0", 5}, "new"}), {-14, WRONG_OLD_NUL_TEXT}},
        // Locking a locked wallet is no error.
        {"enc", "walletlock", Params({}), {0, "no error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wallet + " " + c.method + " " + c.params.write());
        EXPECT_EQ(WalletError(c.wallet, c.method, c.params), c.expected);
    }
    // Nothing was unlocked or scheduled by the refusals.
    EXPECT_TRUE(wallet::GetWallet(context, "enc")->IsLocked());
    EXPECT_TRUE(timers.made.empty());
}

TEST_F(WalletEncryptRpcTest, EncryptwalletLeavesTheWalletLockedWithNewDescriptors)
{
    const std::shared_ptr<CWallet> w{Create("w", 0)};
    const std::set<CExtPubKey> before{WITH_LOCK(w->cs_wallet, return w->GetActiveHDPubKeys())};
    // NUL bytes are part of the passphrase.
    const std::string passphrase{"oak\0tree", 8};
    EXPECT_EQ(CallWallet("w", "encryptwallet", Params({passphrase})).get_str(),
              "wallet encrypted; The keypool has been flushed and a new HD seed was generated. You need to make a new "
              "backup with the backupwallet RPC.");
    EXPECT_TRUE(w->IsCrypted());
    EXPECT_TRUE(w->IsLocked());
    EXPECT_EQ(CallWallet("w", "getwalletinfo")["unlocked_until"].getInt<int64_t>(), 0);
    EXPECT_NE(WITH_LOCK(w->cs_wallet, return w->GetActiveHDPubKeys()), before);

    EXPECT_EQ(WalletError("w", "walletpassphrase", Params({"oak", 60})), std::make_pair(-14, WRONG_TEXT));
    Unlock("w", passphrase, 60);
    EXPECT_FALSE(w->IsLocked());
}

TEST_F(WalletEncryptRpcTest, AFailedEncryptwalletSaysThatNothingChanged)
{
    const std::shared_ptr<CWallet> w{Create("w", 0)};
    const std::set<CExtPubKey> before{WITH_LOCK(w->cs_wallet, return w->GetActiveHDPubKeys())};
    const std::string address{CallWallet("w", "getnewaddress", Params({"", "bech32"})).get_str()};
    {
        // A full disk at the commit.
        ScopedSQLiteTestHook hook{[](wallet::SQLiteTestPoint p) { return p == wallet::SQLiteTestPoint::TXN_COMMIT; }};
        EXPECT_EQ(WalletError("w", "encryptwallet", Params({"pass"})),
                  std::make_pair(-16, std::string{"Error: Failed to encrypt the wallet. Its database transaction could not be committed: "
                                                  "disk I/O error. Nothing was changed: the wallet is not encrypted and keeps its keys."}));
    }
    EXPECT_FALSE(w->IsCrypted());
    EXPECT_FALSE(CallWallet("w", "getwalletinfo").exists("unlocked_until"));
    EXPECT_EQ(WalletError("w", "walletpassphrase", Params({"pass", 60})),
              std::make_pair(-15, std::string{"Error: running with an unencrypted wallet, but walletpassphrase was called."}));
    // The old seed goes on: the same keys, the next address after the one handed out.
    EXPECT_EQ(WITH_LOCK(w->cs_wallet, return w->GetActiveHDPubKeys()), before);
    EXPECT_TRUE(CallWallet("w", "getaddressinfo", Params({address}))["ismine"].get_bool());
    // Once the disk takes writes again the encryption goes through, on a new seed.
    EXPECT_EQ(WalletError("w", "encryptwallet", Params({"pass"})).first, 0);
    EXPECT_NE(WITH_LOCK(w->cs_wallet, return w->GetActiveHDPubKeys()), before);
}

TEST_F(WalletEncryptRpcTest, TimedUnlockSchedulesOneRelockTimerPerWallet)
{
    const std::shared_ptr<CWallet> a{Create("a", 0, "pass a")};
    const std::shared_ptr<CWallet> b{Create("b", 0, "pass b")};

    // The timeout is cut to the cap without an error.
    const auto [low, high]{Unlock("a", "pass a", 100'000'001)};
    EXPECT_FALSE(a->IsLocked());
    EXPECT_GE(RelockTime(*a), low);
    EXPECT_LE(RelockTime(*a), high);
    EXPECT_EQ(RelockTime(*a) - GetTimeSeconds() <= wallet::MAX_UNLOCK_SECONDS, true);
    EXPECT_EQ(CallWallet("a", "getwalletinfo")["unlocked_until"].getInt<int64_t>(), RelockTime(*a));
    ASSERT_EQ(timers.made.size(), 1U);
    EXPECT_EQ(timers.made[0].millis, wallet::MAX_UNLOCK_SECONDS * 1000);

    // A second unlock replaces the first timer; the other wallet's timer is its own.
    Unlock("a", "pass a", 30);
    Unlock("b", "pass b", 45);
    ASSERT_EQ(timers.made.size(), 3U);
    EXPECT_FALSE(*timers.made[0].live);
    EXPECT_TRUE(*timers.made[1].live);
    EXPECT_TRUE(*timers.made[2].live);
    EXPECT_EQ(timers.made[1].millis, 30'000);
    EXPECT_EQ(timers.made[2].millis, 45'000);

    // A replaced timer that still fires finds a newer relock time and does nothing.
    timers.made[0].func();
    EXPECT_FALSE(a->IsLocked());
    // The current one locks its wallet only.
    timers.made[1].func();
    EXPECT_TRUE(a->IsLocked());
    EXPECT_EQ(RelockTime(*a), 0);
    EXPECT_FALSE(b->IsLocked());
    timers.made[2].func();
    EXPECT_TRUE(b->IsLocked());

    // Zero seconds: unlocked until the timer runs.
    Unlock("a", "pass a", 0);
    EXPECT_FALSE(a->IsLocked());
    ASSERT_EQ(timers.made.size(), 4U);
    EXPECT_EQ(timers.made[3].millis, 0);
    timers.made[3].func();
    EXPECT_TRUE(a->IsLocked());
}

TEST_F(WalletEncryptRpcTest, WalletlockSupersedesThePendingTimer)
{
    const std::shared_ptr<CWallet> w{Create("w", 0, "pass")};
    Unlock("w", "pass", 2);
    EXPECT_TRUE(CallWallet("w", "walletlock").isNull());
    EXPECT_TRUE(w->IsLocked());
    EXPECT_EQ(RelockTime(*w), 0);
    // The timer stays pending; a new unlock replaces it, and the old event changes nothing.
    ASSERT_EQ(timers.made.size(), 1U);
    EXPECT_TRUE(*timers.made[0].live);
    Unlock("w", "pass", 60);
    timers.made[0].func();
    EXPECT_FALSE(w->IsLocked());

    // A failed unlock leaves the state and the timer as they were.
    const int64_t relock{RelockTime(*w)};
    EXPECT_EQ(WalletError("w", "walletpassphrase", Params({"wrong", 5})), std::make_pair(-14, WRONG_TEXT));
    EXPECT_FALSE(w->IsLocked());
    EXPECT_EQ(RelockTime(*w), relock);
    EXPECT_EQ(timers.made.size(), 2U);
    EXPECT_TRUE(*timers.made[1].live);
}

TEST_F(WalletEncryptRpcTest, AnUnlockThatCannotScheduleItsRelockLocksAgain)
{
    const std::shared_ptr<CWallet> w{Create("w", 0, "pass")};
    RPCUnsetTimerInterface(&timers);
    EXPECT_EQ(WalletError("w", "walletpassphrase", Params({"pass", 60})),
              std::make_pair(-32603, std::string{"No timer handler registered for RPC"}));
    EXPECT_TRUE(w->IsLocked());
    EXPECT_EQ(RelockTime(*w), 0);
    RPCSetTimerInterface(&timers);
    Unlock("w", "pass", 60);
    EXPECT_FALSE(w->IsLocked());
}

TEST_F(WalletEncryptRpcTest, AnUnlockThatAFailedWriteInterruptsLocksAgain)
{
    // A wallet whose one-time upgrade at unlock is still to be done and stored.
    const std::shared_ptr<CWallet> w{Create("w", 0, "pass")};
    w->UnsetWalletFlag(wallet::WALLET_FLAG_HARDENED_XPUBS_CACHED);
    std::pair<int, std::string> answer;
    {
        const ScopedSQLiteTestHook refuse{[](wallet::SQLiteTestPoint point) { return point == wallet::SQLiteTestPoint::WRITE; }};
        answer = WalletError("w", "walletpassphrase", Params({"pass", 60}));
    }
    // Answered with the error, and locked again: no timer would have ended that unlock.
    EXPECT_NE(answer.first, 0) << answer.second;
    EXPECT_TRUE(w->IsLocked());
    EXPECT_EQ(RelockTime(*w), 0);
    EXPECT_TRUE(timers.made.empty());
    EXPECT_FALSE(w->IsWalletFlagSet(wallet::WALLET_FLAG_HARDENED_XPUBS_CACHED));
    // With the store taking writes again the unlock goes through, upgrade and timer included.
    Unlock("w", "pass", 60);
    EXPECT_FALSE(w->IsLocked());
    EXPECT_TRUE(w->IsWalletFlagSet(wallet::WALLET_FLAG_HARDENED_XPUBS_CACHED));
    EXPECT_EQ(timers.made.size(), 1U);
}

TEST_F(WalletEncryptRpcTest, ARelockTimerOutlivingItsWalletDoesNothing)
{
    std::shared_ptr<CWallet> w{Create("gone", 0, "pass")};
    Unlock("gone", "pass", 60);
    ASSERT_EQ(timers.made.size(), 1U);
    // The timer holds no reference that keeps the wallet.
    Unload(std::move(w));
    EXPECT_FALSE(wallet::GetWallet(context, "gone"));
    timers.made[0].func();
}

TEST_F(WalletEncryptRpcTest, PassphraseChangeKeepsTheLockStateAndTheTimer)
{
    const std::shared_ptr<CWallet> w{Create("w", 0, "first")};
    // Locked before, locked after.
    EXPECT_TRUE(CallWallet("w", "walletpassphrasechange", Params({"first", "second"})).isNull());
    EXPECT_TRUE(w->IsLocked());
    EXPECT_EQ(WalletError("w", "walletpassphrase", Params({"first", 60})), std::make_pair(-14, WRONG_TEXT));

    // Unlocked before, unlocked after, with the relock time and timer untouched.
    Unlock("w", "second", 60);
    const int64_t relock{RelockTime(*w)};
    EXPECT_TRUE(CallWallet("w", "walletpassphrasechange", Params({"second", "third"})).isNull());
    EXPECT_FALSE(w->IsLocked());
    EXPECT_EQ(RelockTime(*w), relock);
    ASSERT_EQ(timers.made.size(), 1U);
    timers.made[0].func();
    EXPECT_TRUE(w->IsLocked());

    // A wrong old passphrase leaves an unlocked wallet locked.
    Unlock("w", "third", 60);
    EXPECT_EQ(WalletError("w", "walletpassphrasechange", Params({"second", "fourth"})), std::make_pair(-14, WRONG_TEXT));
    EXPECT_TRUE(w->IsLocked());
    Unlock("w", "third", 60);
}

TEST_F(WalletEncryptRpcTest, ARescanUsingThePassphraseBlocksLockingButNotUnlocking)
{
    const std::shared_ptr<CWallet> enc{Create("enc", 0, "pass")};
    const std::shared_ptr<CWallet> plain{Create("plain", 0)};
    wallet::WalletRescanReserver enc_scan{*enc};
    ASSERT_TRUE(enc_scan.reserve(/*with_passphrase=*/true));
    wallet::WalletRescanReserver plain_scan{*plain};
    ASSERT_TRUE(plain_scan.reserve(/*with_passphrase=*/true));

    EXPECT_EQ(WalletError("enc", "walletlock"), std::make_pair(-4, RESCAN_TEXT + "locking the wallet."));
    EXPECT_EQ(WalletError("enc", "walletpassphrasechange", Params({"pass", "new"})),
              std::make_pair(-4, RESCAN_TEXT + "changing the passphrase."));
    EXPECT_EQ(WalletError("plain", "encryptwallet", Params({"pass"})), std::make_pair(-4, RESCAN_TEXT + "encrypting the wallet."));
    Unlock("enc", "pass", 60);
    EXPECT_FALSE(enc->IsLocked());
    EXPECT_FALSE(plain->IsCrypted());
}

/**
 * An encrypted wallet "src" (passphrase "pass", key pool of 10) is backed up, then hands out 25 ML-DSA-44
 * addresses and is paid by coinbases at indexes 0, 5, 10, 15, 20 and 24, with gap other blocks after the
 * first. The coinbases, in that order, and the height of the first.
 */
struct PaidAfterBackup {
    std::vector<Txid> coinbases;
    int first_height{0};
};

class LockedRestoreRpcTest : public WalletEncryptRpcTest
{
protected:
    LockedRestoreRpcTest() { args.ForceString("-keypool", "10"); }

    PaidAfterBackup PayAfterBackup(const std::string& name, int gap)
    {
        PaidAfterBackup paid;
        if (!Create(name, 0, "pass")) return paid;
        EXPECT_TRUE(CallWallet(name, "backupwallet", Params({BackupPath(name)})).isNull());
        Unlock(name, "pass", 600);
        std::vector<CScript> scripts;
        for (int i = 0; i < 25; ++i) {
            const UniValue address{CallWallet(name, "getnewaddress", Params({"", "mldsa44"}))};
            scripts.push_back(ScriptForDestination(DecodeAddress(address.get_str())));
        }
        for (const int index : {0, 5, 10, 15, 20, 24}) {
            EXPECT_TRUE(node.Mine(1, scripts.at(index)));
            paid.coinbases.push_back(node.ReadBlock(*node.Tip()).vtx[0]->GetHash());
            if (index == 0) {
                paid.first_height = node.Tip()->nHeight;
                if (gap > 0) {
                    EXPECT_TRUE(node.Mine(gap, WalletTestForeignScript(9)));
                }
            }
        }
        EXPECT_TRUE(node.Mine(1, WalletTestForeignScript(9)));
        node.SyncNotifications();
        return paid;
    }

    std::string BackupPath(const std::string& name) { return fs::PathToString(data_dir.path() / (name + ".bak")); }

    /** restorewallet's reply for the backup of source under name. */
    UniValue Restore(const std::string& name, const std::string& source)
    {
        JSONRPCRequest request{WalletRequest(name, "restorewallet", Params({name, BackupPath(source)}))};
        request.URI = "/";
        return caller.Table().execute(request);
    }

    /** Which of the coinbases the wallet holds. */
    std::vector<bool> Found(const std::string& name, const PaidAfterBackup& paid)
    {
        const std::shared_ptr<CWallet> w{wallet::GetWallet(context, name)};
        std::vector<bool> found;
        if (!w) return found;
        LOCK(w->cs_wallet);
        for (const Txid& txid : paid.coinbases) found.push_back(w->mapWallet.count(txid) > 0);
        return found;
    }

    /** The warning of a load whose scan met, locked, the end of what it could derive at the block. */
    std::string LockedWarning(int height)
    {
        return strprintf("The wallet must be unlocked to complete its history: locked, it cannot derive the addresses that payments from "
                         "block %s (height %i) on may have used. Unlock it with walletpassphrase.",
                         node.At(height)->GetBlockHash().GetHex(), height);
    }
    std::string IncompleteFrom(int height) { return strprintf(R"({"hash":"%s","height":%d})", node.At(height)->GetBlockHash().GetHex(), height); }
};

TEST_F(LockedRestoreRpcTest, ALockedRestoreOwesWhatItCannotDeriveUntilTheUnlockScansIt)
{
    using P = wallet::RescanTestPoint;
    struct Case {
        std::string name;
        //! Blocks between the first payment and the others.
        int gap;
        //! The unlock's scan runs on a thread of its own.
        bool background;
    };
    const std::vector<Case> cases{
        {"a short owed range, scanned by the unlock itself", 0, false},
        {"a long owed range, scanned in the background", wallet::OWED_SCAN_INLINE_BLOCKS, true},
    };
    const std::vector<bool> two_of_six{true, true, false, false, false, false};
    const std::vector<bool> all(6, true);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c{cases[i]};
        SCOPED_TRACE(c.name);
        const std::string source{strprintf("src%d", i)};
        const std::string restored{strprintf("restored%d", i)};
        const PaidAfterBackup paid{PayAfterBackup(source, c.gap)};
        ASSERT_EQ(Found(source, paid), all);

        // Locked, the restored wallet recognises only the cached indexes 0 to 9, and the payment at 0
        // leaves it short of the next index the look-ahead asks for: owed from that block on.
        const UniValue reply{Restore(restored, source)};
        EXPECT_EQ(reply["name"].get_str(), restored);
        ASSERT_EQ(reply["warnings"].size(), 1U) << reply.write();
        EXPECT_EQ(reply["warnings"][0].get_str(), LockedWarning(paid.first_height));
        EXPECT_EQ(Found(restored, paid), two_of_six);
        EXPECT_EQ(CallWallet(restored, "getwalletinfo")["incomplete_history"].write(), IncompleteFrom(paid.first_height));
        // A new block changes nothing while the wallet stays locked.
        ASSERT_TRUE(node.Mine(1, WalletTestForeignScript(9)));
        node.SyncNotifications();
        EXPECT_EQ(Found(restored, paid), two_of_six);
        EXPECT_EQ(CallWallet(restored, "getwalletinfo")["incomplete_history"].write(), IncompleteFrom(paid.first_height));

        // The unlock tops the pools up and scans what is owed. In the background, the scan holds the
        // reservation when the unlock has answered: getwalletinfo shows it.
        const std::thread::id test_thread{std::this_thread::get_id()};
        std::promise<void> answered;
        const std::shared_future<void> answered_future{answered.get_future().share()};
        std::optional<bool> on_own_thread;
        wallet::SetRescanTestHook([&](P point, int) {
            if (point != P::RECORDED || on_own_thread) return;
            on_own_thread = std::this_thread::get_id() != test_thread;
            if (*on_own_thread) answered_future.wait();
        });
        Unlock(restored, "pass", 600);
        const UniValue scanning{CallWallet(restored, "getwalletinfo")["scanning"]};
        answered.set_value();
        wallet::GetWallet(context, restored)->WaitForBackgroundScan();
        wallet::SetRescanTestHook({});
        EXPECT_EQ(on_own_thread, c.background);
        EXPECT_EQ(scanning.isObject(), c.background) << scanning.write();
        EXPECT_EQ(Found(restored, paid), all);
        EXPECT_FALSE(CallWallet(restored, "getwalletinfo").exists("incomplete_history"));
    }
}

TEST_F(LockedRestoreRpcTest, AbortingOrUnloadingTheBackgroundScanLeavesTheRestOwed)
{
    using P = wallet::RescanTestPoint;
    const PaidAfterBackup paid{PayAfterBackup("src", wallet::OWED_SCAN_INLINE_BLOCKS)};
    Restore("restored", "src");
    std::shared_ptr<CWallet> w{wallet::GetWallet(context, "restored")};
    ASSERT_TRUE(w);
    const std::vector<bool> two_of_six{true, true, false, false, false, false};

    // abortrescan as the background scan has read its first block: what it did not reach stays owed.
    bool stopped{false};
    wallet::SetRescanTestHook([&](P point, int) {
        if (point != P::BLOCK_SCANNED || stopped) return;
        stopped = true;
        EXPECT_EQ(CallWallet("restored", "abortrescan").write(), "true");
    });
    Unlock("restored", "pass", 600);
    w->WaitForBackgroundScan();
    wallet::SetRescanTestHook({});
    EXPECT_TRUE(stopped);
    EXPECT_EQ(Found("restored", paid), two_of_six);
    EXPECT_EQ(CallWallet("restored", "getwalletinfo")["incomplete_history"]["height"].getInt<int>(), paid.first_height + 1);

    // unloadwallet while the next unlock's scan holds before its first block, until a stop is asked:
    // the unload stops it, waits for it and unloads.
    CWallet* const raw{w.get()};
    std::promise<void> held;
    bool holding{false};
    wallet::SetRescanTestHook([&](P point, int) {
        if (point != P::RECORDED || holding) return;
        holding = true;
        held.set_value();
        while (!raw->m_abort_rescan) std::this_thread::yield();
    });
    CallWallet("restored", "walletlock");
    Unlock("restored", "pass", 600);
    held.get_future().wait();
    w.reset();
    EXPECT_EQ(CallWallet("restored", "unloadwallet").write(), "{}");
    wallet::SetRescanTestHook({});
    EXPECT_FALSE(wallet::GetWallet(context, "restored"));

    // The loads that follow owe what it did not reach: locked, the load meets the end of what it can
    // derive at the payment to index 10, which the unlock before had not derived.
    w = Load("restored");
    ASSERT_TRUE(w) << error.original;
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].original, LockedWarning(paid.first_height + wallet::OWED_SCAN_INLINE_BLOCKS + 2));
    Unlock("restored", "pass", 600);
    w->WaitForBackgroundScan();
    EXPECT_EQ(Found("restored", paid), std::vector<bool>(6, true));
    EXPECT_FALSE(CallWallet("restored", "getwalletinfo").exists("incomplete_history"));
}

TEST_F(LockedRestoreRpcTest, AbortrescanStopsTheUnlocksScanWheneverItComesBeforeTheScanEnds)
{
    using P = wallet::RescanTestPoint;
    const PaidAfterBackup paid{PayAfterBackup("src", wallet::OWED_SCAN_INLINE_BLOCKS)};
    Restore("restored", "src");
    const std::shared_ptr<CWallet> w{wallet::GetWallet(context, "restored")};
    ASSERT_TRUE(w);
    struct Case {
        P point;
        std::string where;
        //! abortrescan answers true and the scan reads no block.
        bool stops;
    };
    const std::vector<Case> cases{
        {P::OWED_RESERVED, "on the unlock's thread, the reservation taken, before the scan's thread starts", true},
        {P::OWED_THREAD, "on the scan's thread, before the scan begins", true},
        {P::STARTED, "as the scan begins, before it stores what it owes", true},
        {P::RECORDED, "once it stored what it owes, before its first block", true},
        {P::SCANNED, "after its last block: nothing left to stop", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        std::optional<std::string> answer;
        wallet::SetRescanTestHook([&](P point, int) {
            if (point == c.point && !answer) answer = CallWallet("restored", "abortrescan").write();
        });
        LogCapture log;
        Unlock("restored", "pass", 600);
        w->WaitForBackgroundScan();
        wallet::SetRescanTestHook({});
        EXPECT_EQ(answer, c.stops ? "true" : "false");
        EXPECT_EQ(log.Contains(strprintf("Rescan aborted at block %d.", paid.first_height)), c.stops) << log.Text();
        // The scan has ended: nothing to stop.
        EXPECT_EQ(CallWallet("restored", "abortrescan").write(), "false");
        const UniValue info{CallWallet("restored", "getwalletinfo")};
        if (c.stops) {
            EXPECT_EQ(Found("restored", paid), (std::vector<bool>{true, true, false, false, false, false}));
            EXPECT_EQ(info["incomplete_history"].write(), IncompleteFrom(paid.first_height));
        } else {
            EXPECT_EQ(Found("restored", paid), std::vector<bool>(6, true));
            EXPECT_FALSE(info.exists("incomplete_history"));
        }
        CallWallet("restored", "walletlock");
    }
}

TEST_F(LockedRestoreRpcTest, OnlyAPaymentBeyondWhatTheWalletHandedOutAndCanDeriveMakesItOwe)
{
    using P = wallet::RescanTestPoint;
    struct Case {
        std::string name;
        //! Two addresses of each are handed out, the wallet locked, and each address paid by a coinbase.
        std::vector<std::string> types;
        //! The payments reach a copy restored, locked, from a backup taken before the hand-outs.
        bool restored;
        //! The wallet paid owes its history from the first payment's block until it is unlocked.
        bool owes;
    };
    const std::vector<Case> cases{
        {"ML-DSA and key-hash addresses the wallet handed out", {"mldsa44", "mldsa87", "bech32"}, false, false},
        {"key-hash addresses another copy handed out: derived on while locked", {"bech32"}, true, false},
        {"ML-DSA addresses another copy handed out", {"mldsa44"}, true, true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c{cases[i]};
        SCOPED_TRACE(c.name);
        const std::string source{strprintf("cycle%d", i)};
        ASSERT_TRUE(Create(source, 0, "pass"));
        ASSERT_TRUE(CallWallet(source, "backupwallet", Params({BackupPath(source)})).isNull());
        Unlock(source, "pass", 600);
        std::vector<CScript> scripts;
        for (const std::string& type : c.types) {
            for (int n = 0; n < 2; ++n) {
                scripts.push_back(ScriptForDestination(DecodeAddress(CallWallet(source, "getnewaddress", Params({"", type})).get_str())));
            }
        }
        CallWallet(source, "walletlock");
        std::string name{source};
        if (c.restored) {
            name = strprintf("copy%d", i);
            EXPECT_FALSE(Restore(name, source).exists("warnings"));
        }

        PaidAfterBackup paid;
        for (const CScript& script : scripts) {
            ASSERT_TRUE(node.Mine(1, script));
            paid.coinbases.push_back(node.ReadBlock(*node.Tip()).vtx[0]->GetHash());
            if (paid.first_height == 0) paid.first_height = node.Tip()->nHeight;
        }
        node.SyncNotifications();
        const std::vector<bool> all(scripts.size(), true);
        EXPECT_EQ(Found(name, paid), all);
        const UniValue info{CallWallet(name, "getwalletinfo")};
        EXPECT_EQ(info.exists("incomplete_history"), c.owes) << info.write();
        if (c.owes) {
            EXPECT_EQ(info["incomplete_history"].write(), IncompleteFrom(paid.first_height));
        }

        // A restart: its load warns only when the wallet owes.
        Unload(wallet::GetWallet(context, name));
        const std::shared_ptr<CWallet> w{Load(name)};
        ASSERT_TRUE(w) << error.original;
        EXPECT_EQ(warnings.size(), c.owes ? 1U : 0U);
        if (c.owes && !warnings.empty()) {
            EXPECT_EQ(warnings[0].original, LockedWarning(paid.first_height));
        }

        // The unlock scans only what is owed, and afterwards nothing is.
        std::atomic<int> scans{0};
        wallet::SetRescanTestHook([&](P point, int) {
            if (point == P::OWED_RESERVED) ++scans;
        });
        Unlock(name, "pass", 600);
        w->WaitForBackgroundScan();
        wallet::SetRescanTestHook({});
        EXPECT_EQ(scans, c.owes ? 1 : 0);
        EXPECT_EQ(Found(name, paid), all);
        EXPECT_FALSE(CallWallet(name, "getwalletinfo").exists("incomplete_history"));
        CallWallet(name, "walletlock");
    }
}

/** A key-hash address of the key 0x11 00..00 42 and its known signature of "Trust no one": the same
 *  key and message as the message-signing fixtures, computed outside this code base. */
const std::string SIGNED_MESSAGE{"Trust no one"};
const std::string KEYHASH_SIGNATURE_COMPRESSED{"HzzKms3JtAxteojpnuT6u6xh2HO4zVOOePz6S1guTEhwbqQyCX2AK8dvRh14YYS3asm8F2JJprA9C3ylrQv9ZVM="};
const std::string KEYHASH_SIGNATURE_UNCOMPRESSED{"GzzKms3JtAxteojpnuT6u6xh2HO4zVOOePz6S1guTEhwbqQyCX2AK8dvRh14YYS3asm8F2JJprA9C3ylrQv9ZVM="};
//! The main network's key-hash address of that key.
const std::string MAIN_NETWORK_ADDRESS{"Fa1RbW1A7A2rUhZ91x9Rr5shE7abztmy5W"};

CKey FixtureKey(bool compressed)
{
    std::vector<unsigned char> secret(32, 0);
    secret[0] = 0x11;
    secret[31] = 0x42;
    CKey key;
    key.SetSecret(secret, compressed);
    return key;
}

/** Adds the descriptor text (with the private keys in it) to the wallet; its manager. */
wallet::DescriptorScriptPubKeyMan* AddSigningDescriptor(CWallet& w, const std::string& text)
{
    FlatSigningProvider keys;
    std::string parse_error;
    std::vector<std::unique_ptr<Descriptor>> parsed{ParseDescriptor(text, keys, parse_error)};
    EXPECT_EQ(parsed.size(), 1U) << parse_error;
    if (parsed.empty()) return nullptr;
    wallet::WalletDescriptor desc;
    desc.descriptor = std::move(parsed.front());
    desc.id = DescriptorIdHash(*desc.descriptor);
    LOCK(w.cs_wallet);
    return w.AddWalletDescriptor(desc, keys, "", /*internal=*/false);
}

TEST_F(WalletEncryptRpcTest, SignmessageFormatsByAddressKind)
{
    const std::shared_ptr<CWallet> w{Create("w", 0)};
    for (const bool compressed : {true, false}) {
        ASSERT_TRUE(AddSigningDescriptor(*w, "pkh(" + EncodeSecret(FixtureKey(compressed)) + ")"));
    }
    // Key hashes: the compact signature, equal to the fixture's for the same key and message.
    for (const bool compressed : {true, false}) {
        SCOPED_TRACE(compressed);
        const std::string address{EncodeAddress(PKHash{FixtureKey(compressed).GetPubKey()})};
        EXPECT_EQ(CallWallet("w", "signmessage", Params({address, SIGNED_MESSAGE})).get_str(),
                  compressed ? KEYHASH_SIGNATURE_COMPRESSED : KEYHASH_SIGNATURE_UNCOMPRESSED);
    }

    // Every other kind signs a proof that verifies for its message only; an empty message signs too.
    for (const OutputType type : {OutputType::BECH32, OutputType::MLDSA44, OutputType::MLDSA87}) {
        const util::Result<CTxDestination> dest{w->GetNewDestination(type, "")};
        ASSERT_TRUE(dest);
        const std::string address{EncodeAddress(*dest)};
        for (const std::string message : {"a message", ""}) {
            SCOPED_TRACE(FormatOutputType(type) + " '" + message + "'");
            const std::string signature{CallWallet("w", "signmessage", Params({address, message})).get_str()};
            EXPECT_EQ(VerifySignedMessage(address, signature, message), MessageVerifyResult::OK);
            EXPECT_NE(VerifySignedMessage(address, signature, message + "!"), MessageVerifyResult::OK);
        }
    }
}

TEST_F(WalletEncryptRpcTest, SignmessageRefusals)
{
    Create("locked", 0, "pass");
    const std::shared_ptr<CWallet> w{Create("w", 0)};
    const std::shared_ptr<CWallet> watch{Create("watch", wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
    const CKey foreign{GenerateRandomKey()};
    ASSERT_TRUE(AddSigningDescriptor(*watch, "pkh(" + HexStr(foreign.GetPubKey()) + ")"));
    const std::string foreign_address{EncodeAddress(PKHash{foreign.GetPubKey()})};
    const std::string foreign_segwit{EncodeAddress(WitnessV0KeyHash{foreign.GetPubKey()})};

    struct Case {
        std::string wallet;
        std::string address;
        std::pair<int, std::string> expected;
    };
    const std::vector<Case> cases{
        // The lock is tested before the address is read.
        {"locked", "not an address", {-13, LOCKED_TEXT}},
        {"w", "not an address", {-5, "Invalid address"}},
        {"w", MAIN_NETWORK_ADDRESS, {-5, "Invalid address"}},
        {"w", foreign_address, {-4, "Private key not available"}},
        {"w", foreign_segwit, {-4, "Private key not available"}},
        {"watch", foreign_address, {-4, "Private key not available"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wallet + " " + c.address);
        EXPECT_EQ(WalletError(c.wallet, "signmessage", Params({c.address, "text"})), c.expected);
    }
}

TEST_F(WalletEncryptRpcTest, HelpTextsAsWritten)
{
    for (RPCHelpMan (*command)() : {&wallet::encryptwallet, &wallet::walletpassphrase, &wallet::walletlock,
                                    &wallet::walletpassphrasechange, &wallet::signmessage}) {
        const RPCHelpMan help{command()};
        SCOPED_TRACE(help.m_name);
        EXPECT_EQ(help.ToString(), ReadHelpGolden(help.m_name));
    }
}

} // namespace
} // namespace wallet_rpc_encrypt_tests
