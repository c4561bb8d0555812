// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <threadsafety.h>
#include <txdb.h>

#include <coins.h>
#include <dbwrapper.h>
#include <logging.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/script.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace txdb_tests {

namespace {

constexpr size_t CACHE = 1 << 20;

DBParams Params(const fs::path& path)
{
    return DBParams{.db_path = path, .cache_size = CACHE, .obfuscate_values = true};
}

uint256 Hash(uint8_t b) { return uint256{b}; }

COutPoint Out(uint32_t tx, uint32_t n)
{
    uint256 h;
    for (int i = 0; i < 4; ++i) h.data()[i] = uint8_t(tx >> (8 * i));
    h.data()[31] = 0x5a;
    return COutPoint{Txid::FromUint256(h), n};
}

Coin MakeCoin(uint32_t i)
{
    CScript script;
    script << OP_0 << std::vector<unsigned char>(20, uint8_t(i));
    return Coin{CTxOut{CAmount{1000 + i}, script}, int(i % 1000), i % 7 == 0};
}

using CoinSet = std::map<COutPoint, Coin>;

// Key bytes written as they are.
struct RawKey {
    std::vector<unsigned char> b;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(std::as_bytes(std::span{b}));
    }
};

/** Writes the changes as one flush through a cache over the view, towards `block`. */
void Flush(CCoinsViewDB& db, const CoinSet& add, const std::vector<COutPoint>& spend, const uint256& block)
{
    CCoinsViewCache cache{&db};
    for (const COutPoint& op : spend) cache.SpendCoin(op);
    for (const auto& [op, coin] : add) cache.AddCoin(op, Coin{coin}, /*possible_overwrite=*/true);
    cache.SetBestBlock(block);
    ASSERT_TRUE(cache.Flush());
}

CoinSet Walk(const CCoinsViewDB& db, uint256* best = nullptr)
{
    CoinSet out;
    auto cursor = db.Cursor();
    if (best) *best = cursor->GetBestBlock();
    for (; cursor->Valid(); cursor->Next()) {
        COutPoint op;
        Coin coin;
        EXPECT_TRUE(cursor->GetKey(op));
        EXPECT_TRUE(cursor->GetValue(coin));
        out.emplace(op, std::move(coin));
    }
    return out;
}

bool SameCoins(const CoinSet& a, const CoinSet& b)
{
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (!(ia->first == ib->first) || !(ia->second.out == ib->second.out) ||
            ia->second.nHeight != ib->second.nHeight || ia->second.fCoinBase != ib->second.fCoinBase) {
            return false;
        }
    }
    return true;
}

/** The raw 'B' and 'H' records, read through the wrapper after the view is closed. */
struct Markers {
    std::optional<uint256> best;
    std::optional<std::vector<uint256>> heads;
};
Markers ReadMarkers(const fs::path& path)
{
    CDBWrapper db{Params(path)};
    Markers m;
    uint256 b;
    if (db.Read(uint8_t{'B'}, b)) m.best = b;
    std::vector<uint256> h;
    if (db.Read(uint8_t{'H'}, h)) m.heads = h;
    return m;
}

void WriteRecord(const fs::path& path, uint8_t key, const std::vector<uint256>& heads)
{
    CDBWrapper db{Params(path)};
    db.Write(key, heads);
}

CoinSet Range(uint32_t first, uint32_t count, uint32_t outputs = 3)
{
    CoinSet set;
    for (uint32_t i = first; i < first + count; ++i) {
        for (uint32_t n = 0; n < outputs; ++n) set.emplace(Out(i, n), MakeCoin(i * 10 + n));
    }
    return set;
}

} // namespace

TEST(CoinsViewDBTest, FirstWriteAndEmptyWrite)
{
    TempDir dir;
    // Enough coins for several table blocks, so that the size estimate sees them.
    const CoinSet coins = Range(0, 300);
    {
        CCoinsViewDB db{Params(dir / "cs"), {}};
        EXPECT_TRUE(db.GetBestBlock().IsNull());
        EXPECT_TRUE(db.GetHeadBlocks().empty());
        uint256 best = Hash(9);
        EXPECT_TRUE(Walk(db, &best).empty());
        EXPECT_TRUE(best.IsNull());
        Flush(db, coins, {}, Hash(1));
        EXPECT_EQ(db.GetBestBlock(), Hash(1));
        EXPECT_TRUE(db.GetHeadBlocks().empty());
        for (const auto& [op, coin] : coins) {
            EXPECT_TRUE(db.HaveCoin(op));
            const auto got = db.GetCoin(op);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->out, coin.out);
            EXPECT_EQ(got->nHeight, coin.nHeight);
            EXPECT_EQ(got->fCoinBase, coin.fCoinBase);
        }
        EXPECT_FALSE(db.GetCoin(Out(999, 0)));
        EXPECT_FALSE(db.HaveCoin(Out(999, 0)));
        // A flush without changes still moves the best block and leaves no marker.
        Flush(db, {}, {}, Hash(2));
        EXPECT_EQ(db.GetBestBlock(), Hash(2));
        EXPECT_TRUE(db.GetHeadBlocks().empty());
        // Spending erases the record.
        Flush(db, {}, {Out(3, 1)}, Hash(3));
        EXPECT_FALSE(db.HaveCoin(Out(3, 1)));
        EXPECT_EQ(Walk(db).size(), coins.size() - 1);
        // Sizes are known once the records are in tables: the coins (about 40 bytes each) make
        // up most of the one table.
        db.CompactFull().get();
        EXPECT_GT(db.EstimateSize(), coins.size() * 20);
        EXPECT_LT(db.EstimateSize(), coins.size() * 80);
    }
    const Markers m = ReadMarkers(dir / "cs");
    EXPECT_EQ(m.best, Hash(3));
    EXPECT_FALSE(m.heads);
}

TEST(CoinsViewDBTest, PartialBatchesAndTheirLogLines)
{
    TempDir dir;
    LogCapture log;
    GetLogger().EnableCategory(VLog::COINDB);
    struct Case {
        size_t limit;
        size_t partials; // expected partial batches for 12 dirty entries
    };
    // Below 12 even an empty batch is over the limit: a partial batch after every entry.
    const Case cases[] = {{0, 12}, {11, 12}, {1 << 20, 0}};
    int run = 0;
    for (const Case& c : cases) {
        log.lines.clear();
        CCoinsViewDB db{Params(dir / ("cs" + std::to_string(run++))), {.batch_write_limit = c.limit}};
        Flush(db, Range(0, 4), {}, Hash(1));
        size_t partial = 0, final = 0, committed = 0;
        for (const std::string& line : log.lines) {
            partial += line.find("Writing partial batch of ") != std::string::npos;
            final += line.find("Writing final batch of ") != std::string::npos;
            committed += line.find("Committed 12 changed transaction outputs (out of 12) to coin database...") !=
                         std::string::npos;
        }
        EXPECT_EQ(partial, c.partials) << c.limit;
        EXPECT_EQ(final, 1u);
        EXPECT_EQ(committed, 1u);
        EXPECT_EQ(db.GetBestBlock(), Hash(1));
        EXPECT_TRUE(SameCoins(Walk(db), Range(0, 4)));
    }
    GetLogger().DisableCategory(VLog::COINDB);
}

namespace {
/** Runs a flush with crash_ratio 1 and a limit of 0 in a child: it ends right after the first
 *  partial batch. */
void LogToStderr()
{
    GetLogger().PushBackCallback([](const std::string& s) { std::fputs(s.c_str(), stderr); });
    GetLogger().StartLogging();
}

void FlushThenExit(const fs::path& path, const CoinsDBWriteOptions& options, const CoinSet& add, const uint256& block)
{
    LogToStderr();
    CCoinsViewDB db{Params(path), options};
    Flush(db, add, {}, block);
    std::fputs("flush returned\n", stderr);
    std::_Exit(3);
}

void CrashAfterFirstBatch(const fs::path& path, const uint256& block)
{
    const CoinsDBWriteOptions options{.batch_write_limit = 0, .crash_ratio = 1};
    EXPECT_EXIT(FlushThenExit(path, options, Range(100, 5), block), testing::ExitedWithCode(0),
                "Simulating a crash. Goodbye.");
}
} // namespace

TEST(CoinsViewDBTest, CrashRatioOneLeavesTheMarker)
{
    TempDir dir;
    const fs::path path = dir / "cs";
    // A first write: the marker holds [target, zero].
    { CCoinsViewDB db{Params(path), {}}; }
    CrashAfterFirstBatch(path, Hash(7));
    Markers m = ReadMarkers(path);
    EXPECT_FALSE(m.best);
    ASSERT_TRUE(m.heads);
    EXPECT_EQ(*m.heads, (std::vector<uint256>{Hash(7), uint256{}}));

    // Resumed towards the same block: ends consistent with it.
    {
        CCoinsViewDB db{Params(path), {}};
        EXPECT_TRUE(db.GetBestBlock().IsNull());
        EXPECT_EQ(db.GetHeadBlocks(), (std::vector<uint256>{Hash(7), uint256{}}));
        Flush(db, Range(100, 5), {}, Hash(7));
        EXPECT_TRUE(SameCoins(Walk(db), Range(100, 5)));
    }
    m = ReadMarkers(path);
    EXPECT_EQ(m.best, Hash(7));
    EXPECT_FALSE(m.heads);
}

TEST(CoinsViewDBTest, HeadBlocksMarkerRules)
{
    TempDir dir;
    struct Case {
        std::vector<uint256> heads;
        uint256 target;
        std::vector<uint256> marker_during_write;
    };
    // [X, Y] resumes towards X with old tip Y; one or three hashes are ignored (old tip zero).
    const Case cases[] = {
        {{Hash(10), Hash(11)}, Hash(10), {Hash(10), Hash(11)}},
        {{Hash(20)}, Hash(21), {Hash(21), uint256{}}},
        {{Hash(30), Hash(31), Hash(32)}, Hash(33), {Hash(33), uint256{}}},
    };
    int run = 0;
    for (const Case& c : cases) {
        const fs::path path = dir / ("cs" + std::to_string(run++));
        WriteRecord(path, 'H', c.heads);
        CrashAfterFirstBatch(path, c.target);
        Markers m = ReadMarkers(path);
        EXPECT_FALSE(m.best);
        EXPECT_EQ(m.heads, c.marker_during_write);
        {
            CCoinsViewDB db{Params(path), {}};
            Flush(db, {}, {}, c.target);
        }
        m = ReadMarkers(path);
        EXPECT_EQ(m.best, c.target);
        EXPECT_FALSE(m.heads);
    }
}

TEST(CoinsViewDBTest, WriteTowardsAnotherBlockStopsTheProcess)
{
    TempDir dir;
    const fs::path path = dir / "cs";
    WriteRecord(path, 'H', {Hash(10), Hash(11)});
    EXPECT_EXIT(FlushThenExit(path, {}, Range(0, 2), Hash(12)), testing::ExitedWithCode(EXIT_FAILURE),
        "The coins database detected an inconsistent state, likely due to a previous crash or shutdown. You "
        "will need to restart tarnwickd with the -reindex-chainstate or -reindex configuration option.");
    // Nothing was written.
    CCoinsViewDB db{Params(path), {}};
    EXPECT_EQ(db.GetHeadBlocks(), (std::vector<uint256>{Hash(10), Hash(11)}));
    EXPECT_TRUE(db.GetBestBlock().IsNull());
    EXPECT_TRUE(Walk(db).empty());
}

TEST(CoinsViewDBTest, CursorOrderAndEnd)
{
    TempDir dir;
    const fs::path path = dir / "cs";
    CoinSet coins;
    // Output indexes across VARINT lengths, so that byte order must equal numeric order.
    for (uint32_t n : {0u, 1u, 127u, 128u, 300u, 16511u, 16512u, 70000u}) {
        coins.emplace(Out(2, n), MakeCoin(n));
        coins.emplace(Out(1, n), MakeCoin(n + 1));
    }
    {
        CCoinsViewDB db{Params(path), {}};
        Flush(db, coins, {}, Hash(4));
        auto cursor = db.Cursor();
        EXPECT_EQ(cursor->GetBestBlock(), Hash(4));
        std::vector<COutPoint> order;
        for (; cursor->Valid(); cursor->Next()) {
            COutPoint op;
            ASSERT_TRUE(cursor->GetKey(op));
            order.push_back(op);
        }
        COutPoint dummy;
        EXPECT_FALSE(cursor->GetKey(dummy));
        // Grouped by txid in the byte order of the txid, then in the byte order of the index's
        // VARINT: numeric within one encoded length (0, 1, 127, then 128 and 300, ...), but a longer
        // encoding can sort before a shorter one (16512 is 80 80 00, before 300 at 81 2c and
        // 16511 at ff 7f).
        const std::vector<uint32_t> index_order{0, 1, 127, 128, 16512, 300, 70000, 16511};
        std::vector<COutPoint> expected;
        for (uint32_t tx : {1u, 2u}) {
            for (uint32_t n : index_order) expected.push_back(Out(tx, n));
        }
        EXPECT_EQ(order, expected);
    }
    // The cursor stops at the 'H' record, and at a coin key whose txid is cut short.
    {
        CDBWrapper raw{Params(path)};
        raw.Write(uint8_t{'H'}, std::vector<uint256>{Hash(1), Hash(2)});
    }
    {
        CCoinsViewDB db{Params(path), {}};
        EXPECT_EQ(Walk(db).size(), coins.size());
    }
    // A coin key whose txid is cut short ends the walk where it stands.
    {
        CDBWrapper raw{Params(path)};
        raw.Write(RawKey{{'C', 0x01, 0xff}}, uint8_t{0}); // after the coins of Out(1, .), before Out(2, .)
    }
    {
        CCoinsViewDB db{Params(path), {}};
        const CoinSet walked = Walk(db);
        EXPECT_EQ(walked.size(), 8u);
        for (const auto& [op, coin] : walked) EXPECT_EQ(op.hash, Out(1, 0).hash);
    }
    {
        CDBWrapper raw{Params(path)};
        raw.Write(RawKey{{'C', 0x00}}, uint8_t{0}); // the first coin key
    }
    {
        CCoinsViewDB db{Params(path), {}};
        auto cursor = db.Cursor();
        EXPECT_FALSE(cursor->Valid());
        EXPECT_EQ(cursor->GetBestBlock(), Hash(4));
    }
}

TEST(CoinsViewDBTest, CursorIsOneSnapshot)
{
    TempDir dir;
    CCoinsViewDB db{Params(dir / "cs"), {}};
    Flush(db, Range(0, 10), {}, Hash(1));
    auto cursor = db.Cursor();
    // A flush after the cursor was made changes neither its best block nor the coins it walks.
    std::vector<COutPoint> spend;
    for (const auto& [op, coin] : Range(0, 5)) spend.push_back(op);
    Flush(db, Range(50, 10), spend, Hash(2));
    EXPECT_EQ(cursor->GetBestBlock(), Hash(1));
    CoinSet walked;
    for (; cursor->Valid(); cursor->Next()) {
        COutPoint op;
        Coin coin;
        ASSERT_TRUE(cursor->GetKey(op));
        ASSERT_TRUE(cursor->GetValue(coin));
        walked.emplace(op, coin);
    }
    EXPECT_TRUE(SameCoins(walked, Range(0, 10)));
    cursor.reset();
    uint256 best;
    CoinSet now = Walk(db, &best);
    EXPECT_EQ(best, Hash(2));
    EXPECT_EQ(now.size(), Range(5, 5).size() + Range(50, 10).size());
}

TEST(CoinsViewDBTest, UndecodableRecordsCountAsAbsent)
{
    TempDir dir;
    const fs::path path = dir / "cs";
    {
        CCoinsViewDB db{Params(path), {}};
        Flush(db, Range(0, 1, 1), {}, Hash(1));
    }
    {
        CDBWrapper raw{Params(path)};
        raw.Write(uint8_t{'B'}, uint8_t{1});
        raw.Write(uint8_t{'H'}, uint8_t{1});
        // The coin's value cut short: the code only.
        DataStream key;
        key << uint8_t{'C'} << Out(0, 0).hash << VARINT(Out(0, 0).n);
        raw.Write(RawKey{std::vector<unsigned char>(UCharCast(key.data()), UCharCast(key.data()) + key.size())},
                  uint8_t{4});
    }
    CCoinsViewDB db{Params(path), {}};
    EXPECT_TRUE(db.GetBestBlock().IsNull());
    EXPECT_TRUE(db.GetHeadBlocks().empty());
    EXPECT_FALSE(db.GetCoin(Out(0, 0)));
    EXPECT_TRUE(db.HaveCoin(Out(0, 0)));
    auto cursor = db.Cursor();
    ASSERT_TRUE(cursor->Valid());
    Coin coin;
    EXPECT_FALSE(cursor->GetValue(coin));
}

TEST(CoinsViewDBTest, NeedsUpgrade)
{
    TempDir dir;
    const fs::path path = dir / "cs";
    {
        CCoinsViewDB db{Params(path), {}};
        Flush(db, Range(0, 3), {}, Hash(1));
        EXPECT_FALSE(db.NeedsUpgrade());
    }
    WriteRecord(path, 'H', {Hash(1), Hash(2)});
    {
        CCoinsViewDB db{Params(path), {}};
        EXPECT_FALSE(db.NeedsUpgrade());
    }
    {
        CDBWrapper raw{Params(path)};
        raw.Write(std::make_pair(uint8_t{'c'}, Hash(5)), uint8_t{0});
    }
    CCoinsViewDB db{Params(path), {}};
    EXPECT_TRUE(db.NeedsUpgrade());
}

TEST(CoinsViewDBTest, ResizeCacheKeepsRecordsAndKey)
{
    TempDir dir;
    const fs::path path = dir / "cs";
    LogCapture log;
    CCoinsViewDB db{Params(path), {}};
    Flush(db, Range(0, 10), {}, Hash(1));
    const std::string key_line = "Using obfuscation key for " + fs::PathToString(path) + ": ";
    const std::string text = log.Text();
    const size_t at = text.find(key_line);
    ASSERT_NE(at, std::string::npos);
    const std::string key_hex = text.substr(at + key_line.size(), 16);
    EXPECT_NE(key_hex, std::string(16, '0'));
    log.lines.clear();
    db.ResizeCache(4 << 20);
    EXPECT_TRUE(log.Contains(key_line + key_hex));
    EXPECT_TRUE(log.Contains("Opening LevelDB in " + fs::PathToString(path)));
    EXPECT_TRUE(log.Contains("Opened LevelDB successfully"));
    EXPECT_FALSE(log.Contains("Wiping LevelDB"));
    EXPECT_FALSE(log.Contains("Wrote new obfuscation key"));
    EXPECT_EQ(db.GetBestBlock(), Hash(1));
    EXPECT_TRUE(SameCoins(Walk(db), Range(0, 10)));

    // In memory: nothing happens.
    CCoinsViewDB mem{DBParams{.db_path = dir / "mem", .cache_size = CACHE, .in_memory = true}, {}};
    Flush(mem, Range(0, 2), {}, Hash(2));
    log.lines.clear();
    mem.ResizeCache(4 << 20);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(mem.GetBestBlock(), Hash(2));
}

TEST(CoinsViewDBTest, ResizeWhileACursorLivesWaitsForIt)
{
    TempDir dir;
    const fs::path path = dir / "cs";
    CCoinsViewDB db{Params(path), {}};
    Flush(db, Range(0, 10), {}, Hash(1));
    LogCapture log;
    auto cursor = db.Cursor();
    auto second = db.Cursor();
    ASSERT_TRUE(cursor->Valid());
    db.ResizeCache(4 << 20);
    EXPECT_FALSE(log.Contains("Opening LevelDB"));
    // The database stays open under the cursors.
    size_t walked = 0;
    for (; cursor->Valid(); cursor->Next()) {
        Coin coin;
        ASSERT_TRUE(cursor->GetValue(coin));
        ++walked;
    }
    EXPECT_EQ(walked, 30u);
    EXPECT_TRUE(db.HaveCoin(Out(0, 0)));
    cursor.reset();
    EXPECT_FALSE(log.Contains("Opening LevelDB"));
    second.reset();
    EXPECT_TRUE(log.Contains("Opening LevelDB in " + fs::PathToString(path)));
    EXPECT_EQ(db.GetBestBlock(), Hash(1));
    EXPECT_EQ(Walk(db).size(), 30u);
}

TEST(CoinsViewDBTest, FailedReopenMakesEveryOperationThrow)
{
    TempDir dir;
    const fs::path path = dir / "cs";
    CCoinsViewDB db{Params(path), {}};
    Flush(db, Range(0, 3), {}, Hash(1));
    // LevelDB reads CURRENT only when it opens: the open database is unaffected.
    {
        std::ofstream current(path / "CURRENT", std::ios::trunc);
        current << "garbage";
    }
    EXPECT_TRUE(db.HaveCoin(Out(0, 0)));
    EXPECT_THROW(db.ResizeCache(2 << 20), dbwrapper_error);
    EXPECT_THROW(db.GetCoin(Out(0, 0)), dbwrapper_error);
    EXPECT_THROW(db.HaveCoin(Out(0, 0)), dbwrapper_error);
    EXPECT_THROW(db.GetBestBlock(), dbwrapper_error);
    EXPECT_THROW(db.GetHeadBlocks(), dbwrapper_error);
    EXPECT_THROW(db.Cursor(), dbwrapper_error);
    EXPECT_THROW(db.EstimateSize(), dbwrapper_error);
    EXPECT_THROW(db.NeedsUpgrade(), dbwrapper_error);
    EXPECT_THROW(db.QueryProperty("leveldb.stats"), dbwrapper_error);
    CCoinsViewCache cache{&db};
    cache.SetBestBlock(Hash(2));
    EXPECT_THROW(cache.Flush(), dbwrapper_error);
    // A failed compaction is logged and completes normally.
    LogCapture log;
    EXPECT_NO_THROW(db.CompactFull().get());
    EXPECT_TRUE(log.Contains("Failed chainstate compaction (Fatal LevelDB error: "));
}

namespace {
/**
 * Holds the compaction thread at its first log line until released. Made on the heap: the thread
 * sanitizer keys a mutex by its address and forgets a freed heap mutex, but not one on a stack
 * frame that has returned, so a later test's stack mutex at the same address would be taken for
 * this one and its lock order for a deadlock.
 */
struct CompactionGate {
    StdMutex m;
    std::condition_variable cv;
    bool entered{false};
    bool open{false};
    std::atomic<int> starts{0};
    VLog::Logger::CallbackHandle handle;

    CompactionGate()
    {
        handle = GetLogger().PushBackCallback([this](const std::string& line) {
            if (line.find("Starting chainstate compaction of ") == std::string::npos) return;
            ++starts;
            std::unique_lock<std::mutex> lock{m};
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return open; });
        });
    }
    ~CompactionGate() { GetLogger().DeleteCallback(handle); }
    void WaitEntered()
    {
        std::unique_lock<std::mutex> lock{m};
        cv.wait(lock, [&] { return entered; });
    }
    void Open()
    {
        std::lock_guard lock{m};
        open = true;
        cv.notify_all();
    }
};
} // namespace

TEST(CoinsViewDBTest, CompactFullReusesARunningCompaction)
{
    TempDir dir;
    LogCapture log;
    GetLogger().EnableCategory(VLog::COINDB);
    CCoinsViewDB db{Params(dir / "cs"), {}};
    Flush(db, Range(0, 50), {}, Hash(1));
    {
        auto gate_owner = std::make_unique<CompactionGate>();
        CompactionGate& gate = *gate_owner;
        auto first = db.CompactFull();
        gate.WaitEntered();
        auto again = db.CompactFull();
        EXPECT_NE(again.wait_for(std::chrono::seconds{0}), std::future_status::ready);
        gate.Open();
        first.get();
        again.get();
        EXPECT_EQ(gate.starts.load(), 1);
        // Finished: the next call starts another.
        db.CompactFull().get();
        EXPECT_EQ(gate.starts.load(), 2);
    }
    EXPECT_TRUE(log.Contains("Finished chainstate compaction of " + fs::PathToString(dir / "cs")));
    EXPECT_TRUE(SameCoins(Walk(db), Range(0, 50)));
    GetLogger().DisableCategory(VLog::COINDB);
}

TEST(CoinsViewDBTest, DestructorWaitsForTheCompaction)
{
    TempDir dir;
    LogCapture log;
    GetLogger().EnableCategory(VLog::COINDB);
    std::shared_future<void> future;
    {
        auto gate_owner = std::make_unique<CompactionGate>();
        CompactionGate& gate = *gate_owner;
        auto db = std::make_unique<CCoinsViewDB>(Params(dir / "cs"), CoinsDBWriteOptions{});
        Flush(*db, Range(0, 20), {}, Hash(1));
        future = db->CompactFull();
        gate.WaitEntered();
        std::thread opener{[&] {
            std::this_thread::sleep_for(std::chrono::milliseconds{50});
            gate.Open();
        }};
        db.reset();
        EXPECT_EQ(future.wait_for(std::chrono::seconds{0}), std::future_status::ready);
        opener.join();
    }
    EXPECT_TRUE(log.Contains("Waiting for background chainstate compaction of " + fs::PathToString(dir / "cs")));
    EXPECT_TRUE(log.Contains("Finished chainstate compaction of "));
    GetLogger().DisableCategory(VLog::COINDB);
}

TEST(CoinsViewDBTest, ConcurrentReadsCursorsCompactionAndResizes)
{
    TempDir dir;
    CCoinsViewDB db{Params(dir / "cs"), {}};
    const CoinSet coins = Range(0, 100);
    Flush(db, coins, {}, Hash(1));
    std::atomic<bool> stop{false};
    std::atomic<size_t> reads{0}, walks{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            uint32_t i = t;
            while (!stop) {
                const COutPoint op = Out(i % 100, i % 3);
                const auto coin = db.GetCoin(op);
                EXPECT_TRUE(coin && coin->out == coins.at(op).out);
                ++i;
                ++reads;
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            uint256 best;
            EXPECT_EQ(Walk(db, &best).size(), coins.size());
            EXPECT_EQ(best, Hash(1));
            ++walks;
        }
    });
    for (int round = 0; round < 4; ++round) {
        db.CompactFull();
        db.ResizeCache(size_t(1 + round % 3) << 20);
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    db.CompactFull().get();
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_GT(reads.load(), 0u);
    EXPECT_GT(walks.load(), 0u);
    EXPECT_EQ(db.GetBestBlock(), Hash(1));
}

namespace {

const uint256 OLD_TIP = uint256{0x0d};
const uint256 NEW_TIP = uint256{0x0e};

struct Changes {
    CoinSet old_set, add, new_set;
    std::vector<COutPoint> spend;
};

Changes MakeChanges()
{
    Changes c;
    c.old_set = Range(0, 800, 2);
    for (const auto& [op, coin] : Range(0, 400, 2)) c.spend.push_back(op);
    c.add = Range(5000, 800, 2);
    c.new_set = Range(400, 400, 2);
    c.new_set.insert(c.add.begin(), c.add.end());
    return c;
}

//! What the flushing child reports: about to flush, and flushed.
constexpr uint32_t FLUSH_STARTS{1};
constexpr uint32_t FLUSH_DONE{2};

/** In a child: writes the changes to the database at args[0] in small batches, reporting just
 *  before the flush starts and once it completed. */
void ChildFlush(const std::vector<std::string>& args, const ChildReport& report)
{
    const Changes c = MakeChanges();
    // A write buffer large enough that the flush never waits for LevelDB's background compaction:
    // an undisturbed flush takes what the calibration measured.
    DBParams params = Params(fs::PathFromString(args.at(0)));
    params.cache_size = 64 << 20;
    // Left open: the child is killed or ends without closing, as a killed node does.
    auto* db = new CCoinsViewDB{params, {.batch_write_limit = 2048}};
    auto* cache = new CCoinsViewCache{db};
    for (const COutPoint& op : c.spend) cache->SpendCoin(op);
    for (const auto& [op, coin] : c.add) cache->AddCoin(op, Coin{coin}, /*possible_overwrite=*/true);
    cache->SetBestBlock(NEW_TIP);
    report(FLUSH_STARTS);
    if (!cache->Flush()) _exit(3);
    report(FLUSH_DONE);
}
const ChildPartRegistration CHILD_FLUSH{"CoinsViewDBKillTest.ChildFlush", &ChildFlush};

ChildCall FlushCall(const fs::path& path) { return ChildCall{.part = "CoinsViewDBKillTest.ChildFlush", .args = {fs::PathToString(path)}}; }

void WriteOldSet(const fs::path& path, const Changes& c)
{
    CCoinsViewDB db{Params(path), {}};
    Flush(db, c.old_set, {}, OLD_TIP);
}

} // namespace

TEST(CoinsViewDBKillTest, KilledFlushLeavesOldNewOrResumableState)
{
    const Changes c = MakeChanges();
    TempDir dir;

    // How long an undisturbed flush takes, from the moment the child is ready.
    std::chrono::microseconds duration{};
    {
        const fs::path path = dir / "calibrate";
        WriteOldSet(path, c);
        std::chrono::steady_clock::time_point start, end;
        const KilledChild child{RunAndKillChildOnReport(
            FlushCall(path),
            [&](uint32_t report) {
                (report == FLUSH_STARTS ? start : end) = std::chrono::steady_clock::now();
                return report == FLUSH_DONE;
            },
            std::chrono::microseconds{0})};
        ASSERT_EQ(child.reports, (std::vector<uint32_t>{FLUSH_STARTS, FLUSH_DONE})) << "status " << child.status;
        duration = std::chrono::duration_cast<std::chrono::microseconds>(end - start);
        CCoinsViewDB db{Params(path), {}};
        EXPECT_EQ(db.GetBestBlock(), NEW_TIP);
        EXPECT_TRUE(SameCoins(Walk(db), c.new_set));
    }

    int old_states = 0, new_states = 0, interrupted = 0;
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        const fs::path path = dir / ("kill" + std::to_string(seed));
        WriteOldSet(path, c);
        std::mt19937_64 rng{seed};
        const auto delay = std::chrono::microseconds{rng() % (uint64_t(duration.count()) + 1)};
        const KilledChild child{RunAndKillChild(FlushCall(path), /*reports_before_kill=*/1, delay)};
        ASSERT_FALSE(child.reports.empty()) << "the flush did not start, status " << child.status;

        const Markers m = ReadMarkers(path);
        CCoinsViewDB db{Params(path), {}};
        const CoinSet found = Walk(db);
        if (m.best == OLD_TIP && !m.heads) {
            EXPECT_TRUE(SameCoins(found, c.old_set)) << seed;
            ++old_states;
        } else if (m.best == NEW_TIP && !m.heads) {
            EXPECT_TRUE(SameCoins(found, c.new_set)) << seed;
            ++new_states;
        } else {
            EXPECT_FALSE(m.best) << seed;
            EXPECT_EQ(m.heads, (std::vector<uint256>{NEW_TIP, OLD_TIP})) << seed;
            // Every coin found belongs to the old or the new set.
            for (const auto& [op, coin] : found) EXPECT_TRUE(c.old_set.contains(op) || c.new_set.contains(op));
            ++interrupted;
        }
        // Writing the same changes again ends with exactly the new set.
        Flush(db, c.add, c.spend, NEW_TIP);
        EXPECT_EQ(db.GetBestBlock(), NEW_TIP);
        EXPECT_TRUE(db.GetHeadBlocks().empty());
        EXPECT_TRUE(SameCoins(Walk(db), c.new_set)) << seed;
    }
    EXPECT_EQ(old_states + new_states + interrupted, 8);
    std::printf("killed flushes: %d before the first batch, %d complete, %d interrupted\n", old_states, new_states,
                interrupted);
}

} // namespace txdb_tests
