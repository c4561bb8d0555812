// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The periodic flush pass over the loaded wallets of a context, under mock time and across threads.

#include <wallet/walletdb.h>

#include <sync.h>
#include <threadsafety.h>
#include <test/util/wallet.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wallet_flush_tests {

using namespace std::chrono_literals;

/** Whether and how a pass asked a database to flush, told from the database's side. */
struct FlushProbe {
    //! What PeriodicFlush answers.
    std::atomic<bool> answer{false};
    std::atomic<int> asks{0};
    //! While set, the first PeriodicFlush to come waits until it is cleared.
    StdMutex mutex;
    std::condition_variable cv;
    bool hold{false};
    bool held{false};
    std::atomic<bool> destroyed{false};
};

/**
 * A real SQLite store whose periodic flush is observed: the SQLite store's own answer is always "no
 * flush", so a probe is the only way to see which databases a pass asks.
 */
class ProbedDatabase final : public wallet::WalletDatabase
{
public:
    ProbedDatabase(std::unique_ptr<wallet::WalletDatabase> db, FlushProbe& probe) : m_db{std::move(db)}, m_probe{probe} {}
    ~ProbedDatabase() override { m_probe.destroyed = true; }

    void Open() override { m_db->Open(); }
    void AddRef() override { m_db->AddRef(); }
    void RemoveRef() override { m_db->RemoveRef(); }
    bool Rewrite(const char* skip) override { return m_db->Rewrite(skip); }
    bool Backup(const std::string& dest) const override { return m_db->Backup(dest); }
    void Flush() override { m_db->Flush(); }
    void Close() override { m_db->Close(); }
    bool PeriodicFlush() override
    {
        ++m_probe.asks;
        std::unique_lock<std::mutex> lock{m_probe.mutex};
        // Only one caller is held, so that an overlapping pass would show instead of waiting too.
        if (m_probe.hold && !m_probe.held) {
            m_probe.held = true;
            m_probe.cv.notify_all();
            m_probe.cv.wait(lock, [this] { return !m_probe.hold; });
            m_probe.held = false;
        }
        return m_db->PeriodicFlush() || m_probe.answer;
    }
    void IncrementUpdateCounter() override { ++update_counter; }
    void Reload() override { m_db->Reload(); }
    std::string Filename() const override { return m_db->Filename(); }
    std::vector<fs::path> Files() const override { return m_db->Files(); }
    std::string Format() const override { return m_db->Format(); }
    std::unique_ptr<wallet::DatabaseBatch> MakeBatch(bool flush_on_close) override { return m_db->MakeBatch(flush_on_close); }

private:
    std::unique_ptr<wallet::WalletDatabase> m_db;
    FlushProbe& m_probe;
};

/** Mock time in milliseconds since the epoch. */
void SetMockMillis(int64_t millis)
{
    SetMockTimeMicros(std::chrono::milliseconds{millis});
}

} // namespace wallet_flush_tests

class FlushPassTest : public ::testing::Test
{
protected:
    ~FlushPassTest() override { SetMockTime(0); }

    /** A probe that outlives every wallet of the context, which may still hold its database at teardown. */
    wallet_flush_tests::FlushProbe& NewProbe() { return probes.emplace_back(); }

    /** A wallet over a probed new store, registered in the context. */
    std::shared_ptr<wallet::CWallet> AddProbedWallet(const std::string& name, wallet_flush_tests::FlushProbe& probe)
    {
        auto db{std::make_unique<wallet_flush_tests::ProbedDatabase>(dir.MakeDatabase(name), probe)};
        auto wallet{std::make_shared<wallet::CWallet>(nullptr, name, std::move(db))};
        LOCK(context.wallets_mutex);
        context.wallets.push_back(wallet);
        return wallet;
    }

    /** One counted write on the wallet's store. */
    static void Write(wallet::CWallet& wallet, const std::string& address)
    {
        wallet::WalletBatch batch{wallet.GetDatabase()};
        ASSERT_TRUE(batch.WriteName(address, "label"));
    }

    WalletTestDir dir;
    std::deque<wallet_flush_tests::FlushProbe> probes;
    wallet::WalletContext context;
};

TEST_F(FlushPassTest, AsksOnlyAfterTheCountStoodStillTwoWholeSeconds)
{
    using namespace wallet_flush_tests;
    FlushProbe& refusing{NewProbe()};
    FlushProbe& flushing{NewProbe()};
    FlushProbe& idle{NewProbe()};
    flushing.answer = true;
    const auto a{AddProbedWallet("refusing", refusing)};
    const auto b{AddProbedWallet("flushing", flushing)};
    const auto c{AddProbedWallet("idle", idle)};
    EXPECT_EQ(wallet::GetWallets(context), (std::vector<std::shared_ptr<wallet::CWallet>>{a, b, c}));

    struct Step {
        const char* label;
        int64_t millis;
        bool write; // a counted write on the first two wallets before the pass
        int refusing_asks;
        int flushing_asks;
        int64_t last_wallet_update;
        uint32_t refusing_flushed;
        uint32_t flushing_flushed;
    };
    const std::vector<Step> steps{
        {"new count only recorded", 1'000'900, true, 0, 0, 1000, 0, 0},
        {"1.1 s later, one whole second", 1'001'999, false, 0, 0, 1000, 0, 0},
        {"two whole seconds", 1'002'000, false, 1, 1, 1000, 0, 1},
        {"flushed count not asked again", 1'003'000, false, 2, 1, 1000, 0, 1},
        {"a refused flush is asked again", 1'004'000, false, 3, 1, 1000, 0, 1},
        {"a new count starts over", 1'010'500, true, 3, 1, 1010, 0, 1},
        {"still too soon", 1'011'999, false, 3, 1, 1010, 0, 1},
        {"asked for the new count", 1'012'000, false, 4, 2, 1010, 0, 2},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.label);
        if (s.write) {
            Write(*a, std::string{"a"} + s.label);
            Write(*b, std::string{"b"} + s.label);
        }
        SetMockMillis(s.millis);
        wallet::MaybeFlushWalletDatabases(context);
        EXPECT_EQ(refusing.asks, s.refusing_asks);
        EXPECT_EQ(flushing.asks, s.flushing_asks);
        for (const auto& w : {a, b}) {
            EXPECT_EQ(w->GetDatabase().last_seen, w->GetDatabase().update_counter.load());
            EXPECT_EQ(w->GetDatabase().last_wallet_update, s.last_wallet_update);
        }
        EXPECT_EQ(a->GetDatabase().last_flushed, s.refusing_flushed);
        EXPECT_EQ(b->GetDatabase().last_flushed, s.flushing_flushed);
        // Never written: its count equals what was "flushed" at the start.
        EXPECT_EQ(idle.asks, 0);
        EXPECT_EQ(c->GetDatabase().last_wallet_update, 0);
    }
}

TEST_F(FlushPassTest, PassesNeverOverlapAndKeepTheirWalletsAlive)
{
    using namespace wallet_flush_tests;
    FlushProbe& blocking{NewProbe()};
    FlushProbe& later{NewProbe()};
    auto first{AddProbedWallet("blocking", blocking)};
    auto second{AddProbedWallet("later", later)};
    SetMockMillis(2'000'000);
    Write(*first, "x");
    wallet::MaybeFlushWalletDatabases(context);
    SetMockMillis(2'005'000);
    {
        std::lock_guard<std::mutex> lock{blocking.mutex};
        blocking.hold = true;
    }
    std::thread pass{[this] { wallet::MaybeFlushWalletDatabases(context); }};
    {
        std::unique_lock<std::mutex> lock{blocking.mutex};
        ASSERT_TRUE(blocking.cv.wait_for(lock, 60s, [&] { return blocking.held; }));
    }

    // The running pass holds the first wallet; the second one has a change it has not reached yet.
    Write(*second, "y");
    wallet::MaybeFlushWalletDatabases(context);
    EXPECT_EQ(second->GetDatabase().last_seen, 0U);
    EXPECT_EQ(second->GetDatabase().last_wallet_update, 0);
    EXPECT_EQ(blocking.asks, 1);

    // Unloaded while the pass runs: the pass's own copies keep both alive.
    {
        LOCK(context.wallets_mutex);
        context.wallets.clear();
    }
    first.reset();
    second.reset();
    EXPECT_FALSE(blocking.destroyed);
    EXPECT_FALSE(later.destroyed);
    {
        std::lock_guard<std::mutex> lock{blocking.mutex};
        blocking.hold = false;
    }
    blocking.cv.notify_all();
    pass.join();
    EXPECT_TRUE(blocking.destroyed);
    EXPECT_TRUE(later.destroyed);
    EXPECT_EQ(later.asks, 0);

    // The pass ended, so the next one runs.
    const auto again{AddProbedWallet("again", later)};
    Write(*again, "z");
    wallet::MaybeFlushWalletDatabases(context);
    EXPECT_EQ(again->GetDatabase().last_seen, 1U);
}

TEST_F(FlushPassTest, RunsWhileWalletsAreWritten)
{
    using namespace wallet_flush_tests;
    std::vector<std::shared_ptr<wallet::CWallet>> wallets;
    for (const char* name : {"busy1", "busy2"}) {
        auto wallet{std::shared_ptr<wallet::CWallet>{dir.MakeWallet(name)}};
        ASSERT_TRUE(wallet);
        LOCK(context.wallets_mutex);
        context.wallets.push_back(wallet);
        wallets.push_back(std::move(wallet));
    }
    constexpr int WRITES{200};
    SetMockMillis(3'000'000);
    std::atomic<bool> writing{true};
    std::thread flusher{[&] {
        int64_t millis{3'000'000};
        while (writing) {
            millis += 700;
            SetMockMillis(millis);
            wallet::MaybeFlushWalletDatabases(context);
        }
    }};
    std::vector<std::thread> writers;
    for (const auto& wallet : wallets) {
        writers.emplace_back([&wallet] {
            for (int i = 0; i < WRITES; ++i) Write(*wallet, "w" + std::to_string(i));
        });
    }
    for (std::thread& t : writers) t.join();
    writing = false;
    flusher.join();

    // A last pass sees the final counts.
    wallet::MaybeFlushWalletDatabases(context);
    for (const auto& wallet : wallets) {
        EXPECT_EQ(wallet->GetDatabase().update_counter.load(), static_cast<uint32_t>(WRITES));
        EXPECT_EQ(wallet->GetDatabase().last_seen, static_cast<uint32_t>(WRITES));
        EXPECT_EQ(wallet->GetDatabase().last_flushed, 0U);
    }
}
