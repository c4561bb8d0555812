// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <kernel/coinstats.h>

#include <chain.h>
#include <coins.h>
#include <crypto/muhash.h>
#include <crypto/sha256.h>
#include <dbwrapper.h>
#include <hash.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <script/script.h>
#include <streams.h>
#include <sync.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <txdb.h>
#include <uint256.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using kernel::CoinStatsHashType;

/** A data directory with a block manager whose index knows the blocks the tests name, and a coins
 *  database in it. */
struct CoinStatsTestEnv {
    // Members are destroyed in reverse order of declaration, so the directory outlives the block
    // manager and the coins database, whose files lie under it. Keep it first.
    TempDir dir{"tw_coinstats"};
    util::SignalInterrupt interrupt;
    kernel::Notifications notifications;
    CRegTestParams params{CChainParams::RegTestOptions{}};
    std::unique_ptr<node::BlockManager> man;
    std::unique_ptr<CCoinsViewDB> db;

    CoinStatsTestEnv()
    {
        fs::create_directories(dir / "blocks");
        man = std::make_unique<node::BlockManager>(interrupt, node::BlockManager::Options{
                                                                  .chainparams = params,
                                                                  .blocks_dir = dir / "blocks",
                                                                  .notifications = notifications,
                                                                  .block_tree_db = DBParams{.db_path = dir / "blocks" / "index", .cache_size = 1 << 20},
                                                              });
        OpenDB();
    }
    // Closes the coins database while the block manager and the directory still exist. As db is
    // the last member, this agrees with the implicit order of destruction and holds even if the
    // members are moved.
    ~CoinStatsTestEnv() { db.reset(); }

    DBParams CoinsParams() const { return DBParams{.db_path = dir / "chainstate", .cache_size = 1 << 20, .obfuscate_values = true}; }
    // make_unique builds the new view before the old one is released, and LevelDB lets a database
    // be open once at a time. A test that reopens the database must therefore reset db first, as
    // SetWithoutBestBlockGivesNoResult does.
    void OpenDB() { db = std::make_unique<CCoinsViewDB>(CoinsParams(), CoinsDBWriteOptions{}); }

    /** The id of a block at the height, entered into the block index. */
    uint256 Block(int height)
    {
        // The height goes into bytes 1 and 2, low byte first: height 300 (0x012c) gives 0x2c,
        // 0x01. Ids are distinct for heights up to 65535, and asking for the same height again
        // gives the same id. The fixed first byte keeps the id of height 0 from being null.
        uint256 id;
        id.data()[0] = 0xb1;
        id.data()[1] = uint8_t(height);
        id.data()[2] = uint8_t(height >> 8);
        LOCK(cs_main);
        // The walk takes the height in its result from this entry. A view whose best block has no
        // entry stops the process, as the death test at the end shows.
        man->EntryForHash(id)->nHeight = height;
        return id;
    }

    /** One flush through a cache: adds (or replaces) and spends coins, then names the block. */
    void Flush(const std::vector<std::pair<COutPoint, Coin>>& add, const std::vector<COutPoint>& spend, const uint256& block)
    {
        // Spends run before adds, so an outpoint named in both lists ends up holding the added
        // coin. Nothing reaches the database until cache.Flush(), which hands over the coins and
        // the best block together.
        CCoinsViewCache cache{db.get()};
        for (const COutPoint& op : spend) cache.SpendCoin(op);
        for (const auto& [op, coin] : add) cache.AddCoin(op, Coin{coin}, /*possible_overwrite=*/true);
        cache.SetBestBlock(block);
        // The ASSERT macros of gtest return from the enclosing function, which is why this helper
        // returns void. A failure here ends the helper but not the test that called it.
        ASSERT_TRUE(cache.Flush());
    }

    std::optional<kernel::CCoinsStats> Stats(CoinStatsHashType type, const std::function<void()>& interrupt_cb = {})
    {
        // The callback runs once per coin during the walk, and whatever it throws passes through
        // to the caller. With the default empty function the walk runs uninterrupted.
        return kernel::ComputeUTXOStats(type, db.get(), *man, interrupt_cb);
    }
};

// The varying byte comes first, so ascending b means ascending keys in the database, and tests may
// write the expected hash input in that order. The fixed last byte keeps the id for b = 0 from
// being null.
Txid CoinStatsTxid(uint8_t b)
{
    uint256 h;
    h.data()[0] = b;
    h.data()[31] = 0x77;
    return Txid::FromUint256(h);
}

Coin CoinStatsCoin(CAmount amount, CScript script, int height = 1, bool coinbase = false)
{
    return Coin{CTxOut{amount, std::move(script)}, height, coinbase};
}

// The default fill 0x51 is OP_1, so such a script does not start with OP_RETURN (0x6a). The tests
// care about the length, which feeds the bogo size and the length prefix of the serialized script.
CScript CoinStatsScript(size_t len, uint8_t fill = 0x51)
{
    const std::vector<unsigned char> bytes(len, fill);
    return CScript(bytes.begin(), bytes.end());
}

// Hex text of one coin as it enters the serialized hash. Tests join several of these strings and
// pass them to CoinStatsDoubleSha, so the expected hash depends on the entries and their order but
// not on the code that walks the view.
std::string CoinStatsEntryHex(const COutPoint& op, const Coin& coin)
{
    const DataStream ss{kernel::SerializeCoinEntry(op, coin)};
    return HexStr(std::span<const std::byte>{ss});
}

uint256 CoinStatsDoubleSha(const std::string& hex)
{
    const std::vector<unsigned char> bytes{ParseHex(hex)};
    uint256 out;
    // The second pass reads and overwrites the same 32 bytes. That works because Write takes its
    // input in before Finalize stores the result.
    CSHA256().Write(bytes.data(), bytes.size()).Finalize(out.data());
    CSHA256().Write(out.data(), out.size()).Finalize(out.data());
    return out;
}

/** A view whose cursor yields given records in the given order (a record may fail to read). */
class CoinStatsListView : public CCoinsView
{
public:
    struct Record {
        COutPoint key;
        Coin coin;
        bool readable{true};
    };
    uint256 best;
    std::vector<Record> records;

    class ListCursor : public CCoinsViewCursor
    {
    public:
        ListCursor(const uint256& best, const std::vector<Record>& records) : CCoinsViewCursor(best), m_records{records} {}
        bool GetKey(COutPoint& key) const override
        {
            // Neither GetKey nor GetValue checks the position, so they may be called only while
            // Valid() is true.
            key = m_records[m_pos].key;
            return true;
        }
        bool GetValue(Coin& coin) const override
        {
            // An unreadable record still hands over its coin and differs only in the return value,
            // so a caller that ignored the result would count the coin and fail the test.
            coin = m_records[m_pos].coin;
            return m_records[m_pos].readable;
        }
        bool Valid() const override { return m_pos < m_records.size(); }
        void Next() override { ++m_pos; }

    private:
        // A reference and not a copy: the view must outlive its cursors, and its records must not
        // be added or removed while a cursor is in use.
        const std::vector<Record>& m_records;
        size_t m_pos{0};
    };

    std::unique_ptr<CCoinsViewCursor> Cursor() const override { return std::make_unique<ListCursor>(best, records); }
    size_t EstimateSize() const override { return 4321; }
};

} // namespace

TEST(CoinStatsTest, SerializedCoinLayout)
{
    // The index has four different bytes so that their order shows: 0x01020304 is expected as
    // 04030201, little-endian.
    const COutPoint op{CoinStatsTxid(0xaa), 0x01020304};
    const std::string txid_hex{HexStr(op.hash)};
    struct Case {
        const char* name;
        Coin coin;
        std::string tail; // the bytes after txid and index
    };
    // The first four bytes hold height * 2 + coinbase, little-endian: 100 * 2 + 1 = 201 = 0xc9,
    // and 0x7fffffff * 2 + 1 just fills 32 bits. The amount follows in eight bytes of two's
    // complement, so -2 starts with fe. The script's length prefix grows from one byte to three
    // between 252 (fc) and 253 (fdfd00).
    const Case cases[]{
        {"coinbase at height 100", CoinStatsCoin(1, CScript{}, 100, true), "c9000000" "0100000000000000" "00"},
        {"non-coinbase at height 0", CoinStatsCoin(-2, CoinStatsScript(1), 0, false), "00000000" "feffffffffffffff" "0151"},
        {"script of 252 bytes", CoinStatsCoin(0, CoinStatsScript(252), 1), "02000000" "0000000000000000" "fc" + HexStr(std::vector<unsigned char>(252, 0x51))},
        {"script of 253 bytes", CoinStatsCoin(0, CoinStatsScript(253), 1), "02000000" "0000000000000000" "fdfd00" + HexStr(std::vector<unsigned char>(253, 0x51))},
        {"highest height, coinbase", CoinStatsCoin(5'000'000'000, CScript{}, 0x7fffffff, true), "ffffffff" "00f2052a01000000" "00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CoinStatsEntryHex(op, c.coin), txid_hex + "04030201" + c.tail) << c.name;
    }
    EXPECT_EQ(GetBogoSize(CScript{}), 50u);
    // The size is 50 plus the script's length, 50 + 253 = 303. The longer length prefix of a
    // 253-byte script adds nothing.
    EXPECT_EQ(GetBogoSize(CoinStatsScript(253)), 303u);
}

TEST(CoinStatsTest, EmptyViewForEveryHashKind)
{
    CoinStatsTestEnv env;
    const uint256 block{env.Block(5)};
    // A flush without coins still records the best block. Without it the walk would return no
    // result instead of the zero counts checked below.
    env.Flush({}, {}, block);
    struct Case {
        CoinStatsHashType type;
        // Compared with HexStr, which prints the bytes in memory order. uint256's own text form
        // prints them reversed and would not match.
        std::string hash_bytes;
    };
    const Case cases[]{
        // The double SHA-256 of the empty string.
        {CoinStatsHashType::HASH_SERIALIZED, "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456"},
        // SHA-256 of the number 1 in 384 little-endian bytes.
        {CoinStatsHashType::MUHASH, "c85525462fdcf30a2c18d6f4b92923000974355c2477f59594d2c205a1d25add"},
        {CoinStatsHashType::NONE, std::string(64, '0')},
    };
    for (const Case& c : cases) {
        const auto stats = env.Stats(c.type);
        ASSERT_TRUE(stats);
        EXPECT_EQ(stats->height, 5);
        EXPECT_EQ(stats->hashBlock, block);
        EXPECT_EQ(stats->transaction_count, 0u);
        EXPECT_EQ(stats->output_count, 0u);
        EXPECT_EQ(stats->bogo_size, 0u);
        EXPECT_EQ(stats->coins_count, 0u);
        // The total is optional, and an empty one means overflow. An empty set must therefore give
        // a present zero.
        ASSERT_TRUE(stats->total_amount);
        EXPECT_EQ(*stats->total_amount, 0);
        EXPECT_FALSE(stats->from_index);
        EXPECT_EQ(stats->disk_size, env.db->EstimateSize());
        EXPECT_EQ(HexStr(stats->set_hash), c.hash_bytes);
    }
}

TEST(CoinStatsTest, BothHashesMatchIndependentlyComputedFixture)
{
    std::ifstream in{std::string(TW_TEST_DATA_DIR) + "/coinstats_set.txt"};
    ASSERT_TRUE(in);
    std::vector<std::pair<COutPoint, Coin>> coins;
    std::map<std::string, std::string> expected;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields{line};
        std::string tag;
        fields >> tag;
        if (tag == "coin") {
            std::string txid, script;
            uint32_t n, height;
            int coinbase;
            int64_t amount;
            fields >> txid >> n >> height >> coinbase >> amount >> script;
            // The fixture gives the txid's bytes in order; FromHex reads the reversed text form.
            uint256 raw;
            const std::vector<unsigned char> bytes{ParseHex(txid)};
            std::copy(bytes.begin(), bytes.end(), raw.data());
            const std::vector<unsigned char> s{ParseHex(script)};
            coins.emplace_back(COutPoint{Txid::FromUint256(raw), n}, Coin{CTxOut{amount, CScript(s.begin(), s.end())}, int(height), coinbase != 0});
        } else {
            fields >> expected[tag];
        }
    }
    // Stops the test if the fixture was read short, before the hashes are compared and fail with a
    // less telling message.
    ASSERT_EQ(coins.size(), 6u);

    CoinStatsTestEnv env;
    const uint256 block{env.Block(300)};
    env.Flush(coins, {}, block);
    const auto serialized = env.Stats(CoinStatsHashType::HASH_SERIALIZED);
    const auto muhash = env.Stats(CoinStatsHashType::MUHASH);
    ASSERT_TRUE(serialized && muhash);
    EXPECT_EQ(HexStr(serialized->set_hash), expected["hash_serialized_3"]);
    EXPECT_EQ(HexStr(muhash->set_hash), expected["muhash"]);
    // The kind of hash must not influence the counts, so both results go through the same checks.
    for (const auto* stats : {&*serialized, &*muhash}) {
        EXPECT_EQ(stats->height, 300);
        EXPECT_EQ(std::to_string(stats->transaction_count), expected["transaction_count"]);
        EXPECT_EQ(std::to_string(stats->output_count), expected["output_count"]);
        EXPECT_EQ(std::to_string(stats->coins_count), expected["output_count"]);
        EXPECT_EQ(std::to_string(stats->bogo_size), expected["bogo_size"]);
        ASSERT_TRUE(stats->total_amount);
        EXPECT_EQ(std::to_string(*stats->total_amount), expected["total_amount"]);
    }

    // The running form kept by the statistics index: insert all, take two away.
    MuHash3072 acc;
    for (const auto& [op, coin] : coins) kernel::MuHashInsertCoin(acc, op, coin);
    // MuHash does not depend on order, and a removal cancels the matching insertion. The digest
    // must equal that of a set which never held the first two coins, even though the coins were
    // inserted in the fixture's order and not the database's.
    for (size_t i = 0; i < 2; ++i) kernel::MuHashRemoveCoin(acc, coins[i].first, coins[i].second);
    uint256 digest;
    acc.Finalize(digest);
    EXPECT_EQ(HexStr(digest), expected["muhash_without_first_two"]);
}

TEST(CoinStatsTest, OutputsOfOneTransactionAreHashedInAscendingIndex)
{
    CoinStatsTestEnv env;
    const COutPoint out0{CoinStatsTxid(1), 0}, out1{CoinStatsTxid(1), 1};
    const Coin coin0{CoinStatsCoin(10, CoinStatsScript(3))}, coin1{CoinStatsCoin(20, CoinStatsScript(4))};
    // The outputs are handed over with index 1 first. The expected hash below starts with index 0,
    // so it matches only if the walk sorts by index.
    env.Flush({{out1, coin1}, {out0, coin0}}, {}, env.Block(1));
    const auto stats = env.Stats(CoinStatsHashType::HASH_SERIALIZED);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->set_hash, CoinStatsDoubleSha(CoinStatsEntryHex(out0, coin0) + CoinStatsEntryHex(out1, coin1)));
    EXPECT_EQ(stats->transaction_count, 1u);

    // The same through the writer helper, fed the map in any order.
    HashWriter w;
    kernel::HashTxOutputs(w, CoinStatsTxid(1), kernel::TxOutputMap{{1, coin1}, {0, coin0}});
    EXPECT_EQ(w.GetHash(), stats->set_hash);
}

TEST(CoinStatsTest, GroupsFollowTheCursorOrder)
{
    CoinStatsTestEnv env;
    CoinStatsListView view;
    view.best = env.Block(9);
    const Txid a{CoinStatsTxid(1)}, b{CoinStatsTxid(2)};
    // a's outputs split by b's; a repeated index replaces the earlier coin of its group.
    view.records = {
        {COutPoint{a, 0}, CoinStatsCoin(1, CoinStatsScript(1))},
        {COutPoint{b, 0}, CoinStatsCoin(2, CoinStatsScript(2))},
        {COutPoint{a, 1}, CoinStatsCoin(3, CoinStatsScript(3))},
        {COutPoint{a, 1}, CoinStatsCoin(4, CoinStatsScript(4))},
    };
    const auto stats = kernel::ComputeUTXOStats(CoinStatsHashType::HASH_SERIALIZED, &view, *env.man);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->height, 9);
    // A group ends when the txid changes from one record to the next. The records form the groups
    // a, b and a again: three transactions from two txids. Within the last group the coin of
    // amount 4 replaces that of amount 3, which leaves three outputs and the sum 1 + 2 + 4, while
    // coins_count counts the four records read.
    EXPECT_EQ(stats->transaction_count, 3u);
    EXPECT_EQ(stats->output_count, 3u);
    EXPECT_EQ(stats->coins_count, 4u);
    EXPECT_EQ(*stats->total_amount, 1 + 2 + 4);
    EXPECT_EQ(stats->bogo_size, 51u + 52u + 54u);
    EXPECT_EQ(stats->disk_size, 4321u);
    EXPECT_EQ(stats->set_hash, CoinStatsDoubleSha(CoinStatsEntryHex(COutPoint{a, 0}, view.records[0].coin) +
                                                  CoinStatsEntryHex(COutPoint{b, 0}, view.records[1].coin) +
                                                  CoinStatsEntryHex(COutPoint{a, 1}, view.records[3].coin)));

    // An unreadable record ends the walk with the error line and no result.
    view.records[2].readable = false;
    LogCapture log;
    EXPECT_FALSE(kernel::ComputeUTXOStats(CoinStatsHashType::MUHASH, &view, *env.man));
    EXPECT_TRUE(log.Contains("ComputeUTXOStats: unable to read value"));
}

TEST(CoinStatsTest, OverflowEmptiesTheTotalOnly)
{
    CoinStatsTestEnv env;
    // One such amount fits into 64 signed bits, whose maximum is about 9.22e18, but the sum of two
    // is 18e18. The second coin thus empties the total, and the third must not restart it at 5.
    const CAmount big{9'000'000'000'000'000'000};
    const COutPoint o1{CoinStatsTxid(1), 0}, o2{CoinStatsTxid(2), 0}, o3{CoinStatsTxid(3), 0};
    env.Flush({{o1, CoinStatsCoin(big, CoinStatsScript(1))}, {o2, CoinStatsCoin(big, CoinStatsScript(2))},
               {o3, CoinStatsCoin(5, CoinStatsScript(3))}},
              {}, env.Block(2));
    const auto stats = env.Stats(CoinStatsHashType::HASH_SERIALIZED);
    ASSERT_TRUE(stats);
    EXPECT_FALSE(stats->total_amount);
    EXPECT_EQ(stats->transaction_count, 3u);
    EXPECT_EQ(stats->output_count, 3u);
    EXPECT_EQ(stats->bogo_size, 51u + 52u + 53u);
    EXPECT_EQ(stats->coins_count, 3u);
    EXPECT_EQ(stats->set_hash, CoinStatsDoubleSha(CoinStatsEntryHex(o1, CoinStatsCoin(big, CoinStatsScript(1))) +
                                                  CoinStatsEntryHex(o2, CoinStatsCoin(big, CoinStatsScript(2))) +
                                                  CoinStatsEntryHex(o3, CoinStatsCoin(5, CoinStatsScript(3)))));

    // Either direction, and an emptied total stays empty even when a later amount would bring the
    // sum back into range.
    constexpr CAmount MAX{std::numeric_limits<CAmount>::max()}, MIN{std::numeric_limits<CAmount>::min()};
    struct Case {
        const char* name;
        std::vector<CAmount> amounts;
        std::optional<CAmount> total;
    };
    const Case cases[]{
        {"upwards", {MAX, 1}, std::nullopt},
        {"downwards", {MIN, -1}, std::nullopt},
        {"back into range later", {MAX, 1, -5}, std::nullopt},
        {"exactly the maximum", {MAX - 1, 1}, MAX},
    };
    for (const Case& c : cases) {
        kernel::CCoinsStats s{1, uint256{}};
        for (size_t i = 0; i < c.amounts.size(); ++i) {
            // Each call stands for one transaction with one output, under a txid of its own. For
            // {MAX, 1, -5} the second call overflows and the third finds the total already empty,
            // while both counts still reach 3.
            kernel::ApplyStats(s, CoinStatsTxid(uint8_t(i)), kernel::TxOutputMap{{0, CoinStatsCoin(c.amounts[i], CScript{})}});
        }
        EXPECT_EQ(s.total_amount, c.total) << c.name;
        EXPECT_EQ(s.output_count, c.amounts.size()) << c.name;
        EXPECT_EQ(s.transaction_count, c.amounts.size()) << c.name;
    }
}

TEST(CoinStatsTest, InterruptionReachesTheCaller)
{
    CoinStatsTestEnv env;
    std::vector<std::pair<COutPoint, Coin>> coins;
    for (uint8_t i = 0; i < 5; ++i) coins.emplace_back(COutPoint{CoinStatsTxid(i), 0}, CoinStatsCoin(1, CoinStatsScript(1)));
    env.Flush(coins, {}, env.Block(1));
    struct CoinStatsStop : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    int calls{0};
    const auto cb = [&] {
        // Throws on the third of five coins. The count staying at 3 shows that the walk made no
        // further call after the exception.
        if (++calls == 3) throw CoinStatsStop{"stop"};
    };
    EXPECT_THROW(env.Stats(CoinStatsHashType::MUHASH, cb), CoinStatsStop);
    EXPECT_EQ(calls, 3);

    // Called once per coin when it never throws.
    calls = -100;
    // Counting up from -100, five calls end at -95 and never meet the 3 that throws, so the same
    // callback can be used again.
    ASSERT_TRUE(env.Stats(CoinStatsHashType::NONE, cb));
    EXPECT_EQ(calls, -95);
}

TEST(CoinStatsTest, SetWithoutBestBlockGivesNoResult)
{
    CoinStatsTestEnv env;
    env.Flush({{COutPoint{CoinStatsTxid(1), 0}, CoinStatsCoin(1, CoinStatsScript(1))}}, {}, env.Block(1));
    // Leave the database as an interrupted write does: 'B' gone, the head-blocks marker present.
    env.db.reset();
    {
        // The raw handle lives in its own block so that it is closed before OpenDB opens the
        // database again. It uses the same parameters as the view, and the coin stays in place, so
        // the missing best block is what makes the walk fail.
        CDBWrapper raw{env.CoinsParams()};
        ASSERT_TRUE(raw.Erase(uint8_t{'B'}, /*fSync=*/true));
        ASSERT_TRUE(raw.Write(uint8_t{'H'}, std::vector<uint256>{env.Block(2), env.Block(1)}, /*fSync=*/true));
    }
    env.OpenDB();
    LogCapture log;
    for (const auto type : {CoinStatsHashType::HASH_SERIALIZED, CoinStatsHashType::MUHASH, CoinStatsHashType::NONE}) {
        EXPECT_FALSE(env.Stats(type));
    }
    EXPECT_TRUE(log.Contains("ComputeUTXOStats: unable to read value"));
}

TEST(CoinStatsTest, WalkNamesTheBlockOfTheSetItHashedWhileAnotherThreadFlushes)
{
    CoinStatsTestEnv env;
    std::vector<std::pair<COutPoint, Coin>> first;
    for (uint8_t i = 0; i < 50; ++i) first.emplace_back(COutPoint{CoinStatsTxid(i), i % 3u}, CoinStatsCoin(100 + i, CoinStatsScript(1 + i)));
    const uint256 block1{env.Block(1)}, block2{env.Block(2)};
    env.Flush(first, {}, block1);
    const auto before = env.Stats(CoinStatsHashType::HASH_SERIALIZED);
    ASSERT_TRUE(before);

    bool flushed{false};
    const auto during = env.Stats(CoinStatsHashType::HASH_SERIALIZED, [&] {
        // The callback runs for each coin, but the flush must happen once. The flag is set before
        // the thread starts, and the later calls return here.
        if (flushed) return;
        flushed = true;
        // A whole flush to the next block lands while the walk is under way.
        std::thread other{[&] {
            env.Flush({{COutPoint{CoinStatsTxid(200), 0}, CoinStatsCoin(7, CoinStatsScript(2))}},
                      {first[0].first, first[10].first}, block2);
        }};
        // The join makes the flush finish before the walk takes its next coin. If flushing had to
        // wait for the walk, the test would hang here. The walk must go on reading the state its
        // cursor was opened on.
        other.join();
    });
    ASSERT_TRUE(during);
    EXPECT_EQ(during->hashBlock, block1);
    EXPECT_EQ(during->height, 1);
    EXPECT_EQ(during->set_hash, before->set_hash);
    EXPECT_EQ(during->output_count, 50u);

    const auto after = env.Stats(CoinStatsHashType::HASH_SERIALIZED);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->hashBlock, block2);
    EXPECT_EQ(after->height, 2);
    // 50 coins, less the two spent, plus the one added.
    EXPECT_EQ(after->output_count, 49u);
    EXPECT_NE(after->set_hash, before->set_hash);
}

TEST(CoinStatsTest, WalkCompletesDuringARequestedResize)
{
    CoinStatsTestEnv env;
    std::vector<std::pair<COutPoint, Coin>> coins;
    for (uint8_t i = 0; i < 40; ++i) coins.emplace_back(COutPoint{CoinStatsTxid(i), 0}, CoinStatsCoin(i, CoinStatsScript(2)));
    env.Flush(coins, {}, env.Block(4));
    const auto before = env.Stats(CoinStatsHashType::MUHASH);
    ASSERT_TRUE(before);

    int calls{0};
    const auto during = env.Stats(CoinStatsHashType::MUHASH, [&] {
        if (++calls != 2) return;
        std::thread other{[&] { env.db->ResizeCache(2 << 20); }};
        // Joining inside the callback shows that the resize request returns while the cursor is
        // still open. If it waited for the cursor to go, neither thread could continue.
        other.join();
    });
    ASSERT_TRUE(during);
    EXPECT_EQ(during->set_hash, before->set_hash);
    EXPECT_EQ(during->coins_count, 40u);
    // The database reopened with its new size once the walk's cursor was gone, and still serves.
    const auto after = env.Stats(CoinStatsHashType::MUHASH);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->set_hash, before->set_hash);
}

TEST(CoinStatsDeathTest, BrokenInvariantsStopTheProcess)
{
    CoinStatsTestEnv env;
    CoinStatsListView unknown_block;
    unknown_block.best = uint256{0x42};
    // The best block of this view was never entered into the block index, so looking it up yields
    // no entry and the assertion on pindex fires.
    EXPECT_DEATH(kernel::ComputeUTXOStats(CoinStatsHashType::NONE, &unknown_block, *env.man), "pindex");
    CCoinsView no_cursor;
    EXPECT_DEATH(kernel::ComputeUTXOStats(CoinStatsHashType::NONE, &no_cursor, *env.man), "pcursor");
    // This view would also fail on its unknown block. That the message is "false" and not "pindex"
    // shows that the hash kind is checked first.
    EXPECT_DEATH(kernel::ComputeUTXOStats(static_cast<CoinStatsHashType>(7), &unknown_block, *env.man), "false");
    // ApplyStats requires at least one output per transaction. The expected text is a regular
    // expression, hence the escaped parentheses.
    EXPECT_DEATH(kernel::ApplyStats(*std::make_unique<kernel::CCoinsStats>(), CoinStatsTxid(1), {}), "!outputs.empty\\(\\)");
}
