// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// A wallet process killed at any moment reloads with everything it had committed: the addresses it
// handed out (also of ML-DSA managers of an encrypted wallet reloaded locked), the transactions and
// best block it stored, and a file the load itself was bringing up to date.

#include <wallet/walletdb.h>

#include <clientversion.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <test/util/chainselect.h>
#include <test/util/killed_child.h>
#include <test/util/tempdir.h>
#include <test/util/walletdb.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace wallet_load_kill_tests {
namespace {

const SecureString PASSPHRASE{"kill test passphrase"};
//! The address types handed out in turn.
const std::vector<OutputType> HANDED_OUT_TYPES{OutputType::BECH32, OutputType::MLDSA44, OutputType::MLDSA87};
//! A child stops on its own after this many units of work.
constexpr uint32_t CHILD_MAX_UNITS{60};

[[noreturn]] void ChildFail(int code) { _exit(code); }
[[noreturn]] void ChildHold()
{
    while (true) pause();
}

/** The transaction numbered i: the same in the child that stores it and in the parent that looks for it. */
CTransactionRef NumberedTx(uint32_t i)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{1}), i});
    mtx.vout.emplace_back(1000 + i, CScript{} << OP_1);
    return MakeTransactionRef(std::move(mtx));
}

/** The locator stored after transaction i: one hash telling which. */
CBlockLocator NumberedLocator(uint32_t i)
{
    uint256 hash;
    hash.data()[0] = static_cast<unsigned char>(i);
    hash.data()[1] = 0x5a;
    return CBlockLocator{{hash}};
}

/**
 * The child: args are the wallet path, the addresses file and the work ("addresses" or "txs").
 * Addresses: an encrypted descriptor wallet with its default managers, unlocked, hands out addresses
 * of the three types in turn, appends each to the file, then reports the count. Transactions: a plain
 * wallet stores numbered transactions, each followed by its locator, then reports the count.
 */
void ChildWork(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 3) ChildFail(2);
    const SelectedChain chain{ChainType::REGTEST};
    SigningContextGuard signing;
    std::unique_ptr<wallet::WalletDatabase> db{OpenTestSQLiteDatabase(fs::u8path(args[0]))};
    if (!db) ChildFail(3);
    wallet::CWallet w{nullptr, "w", std::move(db)};
    w.InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
    w.m_keypool_size = 2;
    if (args[2] == "txs") {
        for (uint32_t i = 0; i < CHILD_MAX_UNITS; ++i) {
            if (!w.AddToWallet(NumberedTx(i), wallet::TxStateInactive{})) ChildFail(4);
            if (!wallet::WalletBatch{w.GetDatabase()}.WriteBestBlock(NumberedLocator(i))) ChildFail(5);
            report(i + 1);
        }
        return;
    }
    {
        LOCK(w.cs_wallet);
        w.SetupDescriptorScriptPubKeyMans();
    }
    if (!w.EncryptWallet(PASSPHRASE) || !w.Unlock(PASSPHRASE)) ChildFail(6);
    std::ofstream out{fs::u8path(args[1])};
    for (uint32_t i = 0; i < CHILD_MAX_UNITS; ++i) {
        const OutputType type{HANDED_OUT_TYPES[i % HANDED_OUT_TYPES.size()]};
        std::string address;
        {
            LOCK(w.cs_wallet);
            const auto dest{w.GetScriptPubKeyMan(type, /*internal=*/false)->GetNewDestination(type)};
            if (!dest) ChildFail(7);
            address = EncodeAddress(*dest);
        }
        out << address << std::endl;
        if (!out) ChildFail(8);
        report(i + 1);
    }
}
const ChildPartRegistration CHILD_WORK{"WalletLoadKill.Work", &ChildWork};

/**
 * The child that loads: args are the wallet path and the write at which it stops (0: none). It loads
 * the wallet, reporting the number of each write the load makes before that write runs, and reports
 * 1000 once the load returned.
 */
void ChildLoad(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 2) ChildFail(2);
    const SelectedChain chain{ChainType::REGTEST};
    SigningContextGuard signing;
    const uint32_t hold_at{static_cast<uint32_t>(std::stoul(args[1]))};
    std::unique_ptr<wallet::WalletDatabase> db{OpenTestSQLiteDatabase(fs::u8path(args[0]))};
    if (!db) ChildFail(3);
    wallet::CWallet w{nullptr, "w", std::move(db)};
    uint32_t writes{0};
    ScopedSQLiteTestHook hook{[&](wallet::SQLiteTestPoint point) {
        if (point != wallet::SQLiteTestPoint::WRITE) return false;
        report(++writes);
        if (writes == hold_at) ChildHold();
        return false;
    }};
    if (wallet::WalletBatch{w.GetDatabase()}.LoadWallet(&w) != wallet::DBErrors::LOAD_OK) ChildFail(4);
    report(1000);
}
const ChildPartRegistration CHILD_LOAD{"WalletLoadKill.Load", &ChildLoad};

/** A new wallet object over the store at path, loaded; none when it does not open. */
std::unique_ptr<wallet::CWallet> Reload(const fs::path& path, wallet::DBErrors& result)
{
    std::unique_ptr<wallet::WalletDatabase> db{OpenTestSQLiteDatabase(path)};
    EXPECT_TRUE(db);
    if (!db) return nullptr;
    auto w{std::make_unique<wallet::CWallet>(nullptr, "w", std::move(db))};
    result = wallet::WalletBatch{w->GetDatabase()}.LoadWallet(w.get());
    return w;
}

std::vector<std::string> ReadLines(const fs::path& file)
{
    std::vector<std::string> lines;
    std::ifstream in{file};
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

/** Kill points drawn with a fixed seed: the reports to wait for and the delay after the last one. */
std::vector<std::pair<uint32_t, std::chrono::microseconds>> KillPoints(uint64_t seed, int count, uint32_t max_reports,
                                                                      std::chrono::microseconds max_delay)
{
    std::mt19937_64 rng{seed};
    std::vector<std::pair<uint32_t, std::chrono::microseconds>> points;
    for (int i = 0; i < count; ++i) {
        const uint32_t reports{static_cast<uint32_t>(1 + rng() % max_reports)};
        points.emplace_back(reports, std::chrono::microseconds{static_cast<int64_t>(rng() % max_delay.count())});
    }
    return points;
}

TEST(WalletLoadKillTest, AddressesHandedOutAreRecognisedAfterReloadingLocked)
{
    const SelectedChain chain{ChainType::REGTEST};
    SigningContextGuard signing;
    // Right after a report, and at random moments inside the following hand-outs.
    auto points{KillPoints(/*seed=*/1, 4, 9, std::chrono::microseconds{4000})};
    points.emplace_back(4, std::chrono::microseconds{0});
    for (const auto& [reports, delay] : points) {
        SCOPED_TRACE(strprintf("after %u reports and %d us", reports, delay.count()));
        const TempDir dir{"tw_load_kill"};
        const fs::path addresses_file{dir / "addresses"};
        const KilledChild killed{RunAndKillChild({"WalletLoadKill.Work", {fs::PathToString(dir / "w"), fs::PathToString(addresses_file), "addresses"}},
                                                 reports, delay)};
        ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL) << "child status " << killed.status;
        ASSERT_GE(killed.last_report, reports);

        wallet::DBErrors result;
        std::unique_ptr<wallet::CWallet> w{Reload(dir / "w", result)};
        ASSERT_TRUE(w);
        ASSERT_EQ(result, wallet::DBErrors::LOAD_OK);
        EXPECT_TRUE(w->IsLocked());
        const std::vector<std::string> addresses{ReadLines(addresses_file)};
        ASSERT_GE(addresses.size(), killed.last_report);
        LOCK(w->cs_wallet);
        for (uint32_t i = 0; i < killed.last_report; ++i) {
            const CTxDestination dest{DecodeAddress(addresses[i])};
            ASSERT_TRUE(IsValidDestination(dest)) << addresses[i];
            EXPECT_NE(w->IsMine(dest), wallet::ISMINE_NO) << addresses[i];
        }
    }
}

TEST(WalletLoadKillTest, StoredTransactionsAndBestBlockReloadAsCommitted)
{
    const SelectedChain chain{ChainType::REGTEST};
    SigningContextGuard signing;
    auto points{KillPoints(/*seed=*/2, 4, 20, std::chrono::microseconds{3000})};
    points.emplace_back(3, std::chrono::microseconds{0});
    for (const auto& [reports, delay] : points) {
        SCOPED_TRACE(strprintf("after %u reports and %d us", reports, delay.count()));
        const TempDir dir{"tw_load_kill"};
        const KilledChild killed{RunAndKillChild({"WalletLoadKill.Work", {fs::PathToString(dir / "w"), "", "txs"}}, reports, delay)};
        ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL) << "child status " << killed.status;

        wallet::DBErrors result;
        std::unique_ptr<wallet::CWallet> w{Reload(dir / "w", result)};
        ASSERT_TRUE(w);
        ASSERT_EQ(result, wallet::DBErrors::LOAD_OK);
        uint32_t stored{0};
        {
            LOCK(w->cs_wallet);
            while (w->mapWallet.count(NumberedTx(stored)->GetHash())) ++stored;
            // Nothing beyond a gap: each transaction was stored after the one before.
            EXPECT_EQ(w->mapWallet.size(), stored);
        }
        // Every reported transaction, and at most the one being stored at the kill.
        EXPECT_GE(stored, killed.last_report);
        EXPECT_LE(stored, killed.last_report + 1);
        CBlockLocator locator;
        ASSERT_TRUE(wallet::WalletBatch{w->GetDatabase()}.ReadBestBlock(locator));
        ASSERT_EQ(locator.vHave.size(), 1U);
        const uint32_t best{locator.vHave[0].data()[0]};
        EXPECT_GE(best + 1, killed.last_report);
        EXPECT_LE(best + 1, stored);
    }
}

/** A wallet whose load rewrites records: an old client version, a transaction in an old form and one
 *  without order position, and a descriptor cache not upgraded yet. */
void PrepareOutdatedWallet(const fs::path& path)
{
    std::unique_ptr<wallet::WalletDatabase> db{OpenTestSQLiteDatabase(path)};
    ASSERT_TRUE(db);
    wallet::CWallet w{nullptr, "w", std::move(db)};
    w.InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
    w.m_keypool_size = 2;
    LOCK(w.cs_wallet);
    w.SetupDescriptorScriptPubKeyMans();
    auto batch{w.GetDatabase().MakeBatch()};
    ASSERT_TRUE(batch->Write(wallet::DBKeys::VERSION, 280000));
    for (uint32_t i = 0; i < 2; ++i) {
        wallet::CWalletTx wtx{NumberedTx(i), wallet::TxStateInactive{}};
        wtx.m_time_received_is_tx_time = i == 0 ? 31500 : 0;
        wtx.m_order_pos = i == 0 ? 0 : -1;
        DataStream key;
        key << wallet::DBKeys::TX << wtx.GetHash();
        DataStream value;
        value << wtx;
        if (i == 0) value << uint8_t{1} << uint8_t{0} << std::string{};
        ASSERT_TRUE(batch->WriteKey(std::move(key), std::move(value), /*overwrite=*/true));
    }
}

TEST(WalletLoadKillTest, LoadKilledDuringItsRewritesReloadsClean)
{
    const SelectedChain chain{ChainType::REGTEST};
    SigningContextGuard signing;
    bool finished{false};
    for (uint32_t hold_at = 1; !finished; ++hold_at) {
        SCOPED_TRACE(strprintf("killed before write %u", hold_at));
        ASSERT_LT(hold_at, 100U) << "the load never finished";
        const TempDir dir{"tw_load_kill"};
        PrepareOutdatedWallet(dir / "w");
        const KilledChild killed{RunAndKillChild({"WalletLoadKill.Load", {fs::PathToString(dir / "w"), std::to_string(hold_at)}},
                                                 hold_at, std::chrono::microseconds{0})};
        finished = killed.last_report == 1000;
        if (!finished) {
            ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL) << "child status " << killed.status;
            ASSERT_EQ(killed.last_report, hold_at);
        }

        wallet::DBErrors result;
        std::unique_ptr<wallet::CWallet> w{Reload(dir / "w", result)};
        ASSERT_TRUE(w);
        EXPECT_EQ(result, wallet::DBErrors::LOAD_OK);
        // After the clean reload the file is current.
        int32_t version{0};
        EXPECT_TRUE(w->GetDatabase().MakeBatch()->Read(wallet::DBKeys::VERSION, version));
        EXPECT_EQ(version, CLIENT_VERSION);
        LOCK(w->cs_wallet);
        EXPECT_EQ(w->mapWallet.at(NumberedTx(0)->GetHash()).m_time_received_is_tx_time, 1U);
        EXPECT_NE(w->mapWallet.at(NumberedTx(1)->GetHash()).m_order_pos, -1);
        EXPECT_TRUE(w->IsWalletFlagSet(wallet::WALLET_FLAG_HARDENED_XPUBS_CACHED));
    }
}

} // namespace
} // namespace wallet_load_kill_tests
