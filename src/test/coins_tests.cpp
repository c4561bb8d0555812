/*
 * Checks the layers through which coins are read and written: the plain view, a view that
 * forwards, the write-back cache and the catcher for read errors. Most tests stack caches on a
 * map-based view, bring an entry into a chosen flag state, run one operation, and compare state,
 * value, counted memory and reads from below. DIRTY marks a change the layer below has not
 * received; FRESH marks that the layer below has no unspent coin for the entry, so a spend can
 * simply forget it. Tables pin each flag transition, and a random run then compares a whole stack
 * with a simple model.
 */
#include <coins.h>

#include <crypto/hex_base.h>
#include <logging.h>
#include <memusage.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/script.h>
#include <streams.h>
#include <test/util/logcapture.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** A backing view over a plain map; it may hold spent coins to stand for empty records. */
class MapCoinsView : public CCoinsView
{
public:
    std::map<COutPoint, Coin> coins;
    uint256 best;
    // The counters are mutable because reads are const. Tests compare them to prove whether a
    // cache answered by itself or asked below.
    mutable int get_calls{0};
    mutable int best_calls{0};
    int batch_writes{0};

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override
    {
        ++get_calls;
        const auto it = coins.find(outpoint);
        if (it == coins.end()) return std::nullopt;
        return it->second;
    }
    uint256 GetBestBlock() const override
    {
        ++best_calls;
        return best;
    }
    bool BatchWrite(CoinsViewCacheCursor& cursor, const uint256& block) override
    {
        ++batch_writes;
        // Walking with NextEntry is part of the receiver's duty: in keep mode it is the step that
        // clears or erases entries, and Sync throws if unspent ones stay flagged.
        for (CoinsCachePair* it = cursor.First(); it != cursor.End(); it = cursor.NextEntry(*it)) {
            // A flagged entry can be FRESH without being DIRTY, when a spent record was loaded; it
            // holds no change to store.
            if (!it->second.IsDirty()) continue;
            if (it->second.coin.IsSpent()) {
                // Removes the record instead of storing a spent one, so that after a full write
                // the map holds unspent coins only.
                coins.erase(it->first);
            } else if (cursor.WillDrop(*it)) {
                // The sender is about to discard this entry, so its coin may be moved out. In the
                // other branch the sender keeps using the coin and it has to be copied.
                coins[it->first] = std::move(it->second.coin);
            } else {
                coins[it->first] = it->second.coin;
            }
        }
        // A null hash means the sender does not know its best block, so the stored one is kept.
        if (!block.IsNull()) best = block;
        return true;
    }
};

/** Entry states: bit 0 DIRTY, bit 1 FRESH, bit 2 spent (as the cache's own invariant check counts). */
constexpr int ABSENT = -1;
// Same content as the layer below, so it can be dropped without loss.
constexpr int CLEAN = 0;
constexpr int DIRTY = 1;
// 1 + 2: a new coin that the layer below does not have.
constexpr int DIRTY_FRESH = 3;
// 1 + 4: a spend that still has to reach the layer below, where the coin may exist.
constexpr int SPENT_DIRTY = 5;
// 2 + 4: a spent record loaded from below. There is nothing to write, as no unspent coin exists
// there either.
constexpr int SPENT_FRESH = 6;

std::string StateName(int state)
{
    switch (state) {
    case ABSENT: return "absent";
    case CLEAN: return "clean";
    case DIRTY: return "dirty";
    case DIRTY_FRESH: return "dirty+fresh";
    case SPENT_DIRTY: return "spent+dirty";
    case SPENT_FRESH: return "spent+fresh";
    }
    // Reached for combinations without a name, such as 2 or 4.
    return "attr " + std::to_string(state);
}

/** A 40-byte script: longer than the inline capacity, so every coin has heap bytes to account for. */
CScript HeapScript(uint8_t fill)
{
    const std::vector<unsigned char> bytes(40, fill);
    return CScript(bytes.begin(), bytes.end());
}

Coin MakeCoin(CAmount value, int height = 1, bool coinbase = false)
{
    // A negative value asks for a spent coin, so the tables can use -1 for a spent record.
    if (value < 0) return Coin();
    // The mask keeps the fill byte at 0x3f or less. It can therefore never be OP_RETURN (0x6a),
    // which as first byte would make AddCoin skip the coin.
    return Coin(CTxOut(value, HeapScript(static_cast<uint8_t>(value & 0x3f))), height, coinbase);
}

/** A cache whose internals the tests can set up and inspect. */
class TestCache : public CCoinsViewCache
{
public:
    using CCoinsViewCache::CCoinsViewCache;

    int State(const COutPoint& op) const
    {
        const auto it = cacheCoins.find(op);
        if (it == cacheCoins.end()) return ABSENT;
        // Builds the same bit pattern as the constants above, so a result compares directly with a
        // table column.
        return (it->second.IsDirty() ? 1 : 0) | (it->second.IsFresh() ? 2 : 0) | (it->second.coin.IsSpent() ? 4 : 0);
    }
    CAmount Value(const COutPoint& op) const
    {
        const auto it = cacheCoins.find(op);
        // Returns -2 for no entry, which stays distinct from the -1 that a spent coin has as its
        // value.
        return it == cacheCoins.end() ? -2 : it->second.coin.out.nValue;
    }
    /** Puts an entry in a given state directly, as earlier operations would have left it. */
    void Put(const COutPoint& op, int state, CAmount value)
    {
        // Has to come first: ABSENT is -1 with all bits set, and the bit tests below would take it
        // for spent, DIRTY and FRESH.
        if (state == ABSENT) return;
        Coin coin = (state & 4) ? Coin() : MakeCoin(value);
        const auto [it, inserted] = cacheCoins.try_emplace(op);
        EXPECT_TRUE(inserted);
        it->second.coin = std::move(coin);
        // Writing to the map directly bypasses the cache's own accounting, so the coin's heap
        // bytes are added by hand. Otherwise later subtractions and SanityCheck would not add up.
        cachedCoinsUsage += it->second.coin.DynamicMemoryUsage();
        // The setters get the sentinel because a flagged entry is also linked into the list that
        // starts there, which is what a write walks.
        if (state & 1) CoinCacheEntry::SetDirty(*it, m_sentinel);
        if (state & 2) CoinCacheEntry::SetFresh(*it, m_sentinel);
    }
    size_t Usage() const { return cachedCoinsUsage; }
    size_t Chunks() const { return m_cache_coins_memory_resource.NumAllocatedChunks(); }
    size_t BucketCount() const { return cacheCoins.bucket_count(); }
    size_t Bucket(const COutPoint& op) const { return cacheCoins.bucket(op); }
    size_t HashOf(const COutPoint& op) const { return cacheCoins.hash_function()(op); }
    std::vector<COutPoint> FlaggedOrder() const
    {
        std::vector<COutPoint> out;
        // The list is circular, so reaching the sentinel again marks its end; an empty list ends
        // at once.
        for (const CoinsCachePair* it = m_sentinel.second.Next(); it != &m_sentinel; it = it->second.Next()) {
            out.push_back(it->first);
        }
        return out;
    }
};

COutPoint OutPoint(uint8_t tag, uint32_t n = 0)
{
    uint256 h;
    h.data()[0] = tag;
    // Byte 31 is set so that tag 0 also yields a hash that is not null.
    h.data()[31] = 0x5a;
    return COutPoint(Txid::FromUint256(h), n);
}

std::string Hex(const DataStream& s)
{
    return HexStr(std::span<const unsigned char>{reinterpret_cast<const unsigned char*>(s.data()), s.size()});
}

} // namespace

TEST(CoinsTest, CoinBasics)
{
    const Coin empty;
    EXPECT_TRUE(empty.IsSpent());
    EXPECT_EQ(empty.out.nValue, -1);
    EXPECT_TRUE(empty.out.scriptPubKey.empty());
    EXPECT_EQ(empty.nHeight, 0u);
    EXPECT_FALSE(empty.IsCoinBase());
    EXPECT_EQ(empty.DynamicMemoryUsage(), 0u);

    // Scripts up to 36 bytes are inline; beyond that the heap block is counted as rounded.
    struct Case {
        size_t script_size;
        size_t usage;
    };
    // The counted size is the length plus 31, rounded down to a multiple of 16: 37 gives 68 and so
    // 64, 49 gives 80, and 10000 gives 10031 and so 10016.
    const Case cases[] = {{0, 0}, {25, 0}, {36, 0}, {37, 64}, {40, 64}, {49, 80}, {10000, 10016}};
    for (const auto& c : cases) {
        const std::vector<unsigned char> bytes(c.script_size, 0x51);
        Coin coin(CTxOut(1, CScript(bytes.begin(), bytes.end())), 7, true);
        EXPECT_EQ(coin.DynamicMemoryUsage(), c.usage) << c.script_size;
        EXPECT_FALSE(coin.IsSpent());
        EXPECT_TRUE(coin.IsCoinBase());
        // Clear has to bring back every property of a default coin, including height and coinbase
        // flag, and not just mark it spent.
        coin.Clear();
        EXPECT_TRUE(coin.IsSpent());
        EXPECT_TRUE(coin.out.scriptPubKey.empty());
        EXPECT_EQ(coin.out.scriptPubKey.allocated_memory(), 0u); // heap storage released
        EXPECT_EQ(coin.DynamicMemoryUsage(), 0u);
        EXPECT_EQ(coin.nHeight, 0u);
        EXPECT_FALSE(coin.IsCoinBase());
    }
    // The height keeps 31 bits.
    const Coin high(CTxOut(1, CScript()), 0x7fffffff, false);
    // 0x7fffffff is the largest value that fits into 31 bits, so a narrower field or a sign error
    // would show here.
    EXPECT_EQ(high.nHeight, 0x7fffffffu);
}

TEST(CoinsTest, CoinSerialization)
{
    const std::string hash20 = "00112233445566778899aabbccddeeff00112233";
    const std::vector<unsigned char> p2pkh = ParseHex("76a914" + hash20 + "88ac");
    const std::vector<unsigned char> p2wpkh = ParseHex("0014" + hash20);
    struct Case {
        Coin coin;
        std::string hex;
    };
    // Each record is a code of height * 2 plus the coinbase flag, the compressed amount, and the
    // script. A script with no special form is stored as its length plus 6 and its bytes: 22 bytes
    // give 28, or 0x1c, and an empty script gives 06.
    const Case cases[] = {
        // height 100 coinbase: code 201 = VARINT 80 49; fifty coins: amount code 50; key hash: type 0
        {Coin(CTxOut(5'000'000'000, CScript(p2pkh.begin(), p2pkh.end())), 100, true), "8049" "32" "00" + hash20},
        // height 0, not coinbase, zero amount, empty script
        {Coin(CTxOut(0, CScript()), 0, false), "00" "00" "06"},
        // height 1, not coinbase: code 2
        {Coin(CTxOut(1, CScript(p2wpkh.begin(), p2wpkh.end())), 1, false), "02" "01" "1c" "0014" + hash20},
        // the largest height with the coinbase flag: code 0xffffffff
        {Coin(CTxOut(100'000'000, CScript()), 0x7fffffff, true), "8efefefe7f" "09" "06"},
    };
    for (const auto& c : cases) {
        DataStream ss;
        ss << c.coin;
        EXPECT_EQ(Hex(ss), c.hex);
        Coin back;
        ss >> back;
        // Nothing may be left over, since a record that reads too little would shift whatever
        // follows it in a stream.
        EXPECT_TRUE(ss.empty());
        EXPECT_EQ(back, c.coin) << c.hex;
    }
    // A declared script longer than 10,000 bytes reads as OP_RETURN and its bytes are skipped.
    for (unsigned int k : {1u, 7u}) {
        DataStream ss;
        // Code 10 stands for height 5 without the coinbase flag.
        ss << VARINT(uint32_t{10}) << VARINT(CompressAmount(1234));
        // The written number is the length plus 6, so this declares a script of 10,000 + k bytes,
        // just past the limit for k = 1.
        ss << VARINT(uint32_t{10'006 + k});
        ss.write(MakeByteSpan(std::vector<unsigned char>(10'000 + k, 0xcc)));
        Coin coin;
        ss >> coin;
        // Shows that the oversized bytes were consumed, although none of them ends up in the coin.
        EXPECT_TRUE(ss.empty());
        EXPECT_EQ(coin.nHeight, 5u);
        EXPECT_FALSE(coin.IsCoinBase());
        EXPECT_EQ(coin.out.nValue, 1234);
        EXPECT_EQ(HexStr(std::span<const unsigned char>{coin.out.scriptPubKey.data(), coin.out.scriptPubKey.size()}), "6a");
    }
    // Cut short anywhere: the stream's end-of-data error.
    DataStream full;
    full << cases[0].coin;
    const std::string bytes = Hex(full);
    // Tries each proper prefix, from no bytes to all but the last. Two hex digits make one byte,
    // hence the division and the factor 2.
    for (size_t len = 0; len < bytes.size() / 2; ++len) {
        DataStream ss{ParseHex(bytes.substr(0, 2 * len))};
        Coin coin;
        EXPECT_THROW(ss >> coin, std::ios_base::failure) << len;
    }
}

TEST(CoinsDeathTest, SerializingSpentCoinAborts)
{
    // In this style the child process runs the test binary again up to the statement, instead of
    // going on from a plain fork, which is unreliable when threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            DataStream ss;
            ss << Coin();
        },
        "!IsSpent\\(\\)");
}

TEST(CoinsTest, BaseAndBackedViews)
{
    CCoinsView base;
    const COutPoint op = OutPoint(1);
    EXPECT_FALSE(base.GetCoin(op).has_value());
    EXPECT_FALSE(base.HaveCoin(op));
    EXPECT_TRUE(base.GetBestBlock().IsNull());
    EXPECT_TRUE(base.GetHeadBlocks().empty());
    EXPECT_EQ(base.Cursor(), nullptr);
    EXPECT_EQ(base.EstimateSize(), 0u);
    {
        TestCache child(&base);
        child.AddCoin(op, MakeCoin(5), false);
        // The plain view stores nothing: Flush reports false and keeps the entries.
        EXPECT_FALSE(child.Flush());
        // The coin has to survive the refused write, or a failed flush would lose it.
        EXPECT_EQ(child.State(op), DIRTY_FRESH);
        child.SanityCheck();
    }

    // The two views differ in coin value and best block, so the checks after SetBackend can tell
    // which one answered.
    MapCoinsView a, b;
    a.coins[op] = MakeCoin(10);
    a.best = uint256::ONE;
    b.coins[op] = MakeCoin(20);
    CCoinsViewBacked backed(&a);
    EXPECT_EQ(backed.GetCoin(op)->out.nValue, 10);
    EXPECT_TRUE(backed.HaveCoin(op));
    EXPECT_FALSE(backed.HaveCoin(OutPoint(2)));
    EXPECT_EQ(backed.GetBestBlock(), uint256::ONE);
    backed.SetBackend(b);
    EXPECT_EQ(backed.GetCoin(op)->out.nValue, 20);
    EXPECT_TRUE(backed.GetBestBlock().IsNull());
}

TEST(CoinsTest, FreshCacheMemoryUsage)
{
    CCoinsView base;
    TestCache cache(&base);
    // The pool takes its first chunk on construction, so even an empty cache has a memory cost,
    // worked out below.
    EXPECT_EQ(cache.Chunks(), 1u);
    EXPECT_EQ(cache.BucketCount(), 1u);
    // One chunk: usage(262,144) + usage(3 pointers) = 262,160 + 48; one bucket pointer: 32.
    EXPECT_EQ(cache.DynamicMemoryUsage(), 262'160u + 48u + 32u);
    EXPECT_EQ(cache.CacheEntryCount(), 0u);
    EXPECT_TRUE(cache.GetBestBlock().IsNull());
}

TEST(CoinsTest, AddCoinFlagTable)
{
    struct Case {
        int before;
        bool possible_overwrite;
        int after; // ABSENT here means: logic error, nothing changed
    };
    // FRESH is granted only to a new entry whose caller rules out an overwrite. A SPENT_DIRTY
    // entry must not gain it: the layer below may still hold the old coin, and a later spend would
    // erase the entry and let that coin reappear. Without the overwrite flag, any unspent entry is
    // an error, whatever its other flags.
    const Case cases[] = {
        {ABSENT, false, DIRTY_FRESH},
        {ABSENT, true, DIRTY},
        {SPENT_FRESH, false, DIRTY_FRESH},
        {SPENT_FRESH, true, DIRTY_FRESH}, // existing FRESH is kept
        {SPENT_DIRTY, false, DIRTY},
        {SPENT_DIRTY, true, DIRTY},
        {CLEAN, false, ABSENT},
        {CLEAN, true, DIRTY},
        {DIRTY, false, ABSENT},
        {DIRTY, true, DIRTY},
        {DIRTY_FRESH, false, ABSENT},
        {DIRTY_FRESH, true, DIRTY_FRESH},
    };
    const COutPoint op = OutPoint(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(StateName(c.before) + (c.possible_overwrite ? " overwrite" : " no overwrite"));
        MapCoinsView base;
        TestCache cache(&base);
        // The value 100 matters only for unspent states; Put stores an empty coin for spent ones.
        cache.Put(op, c.before, 100);
        const size_t usage_before = cache.Usage();
        if (c.after == ABSENT) {
            try {
                cache.AddCoin(op, MakeCoin(300), c.possible_overwrite);
                ADD_FAILURE() << "no error";
            } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(), "Attempted to overwrite an unspent coin (when possible_overwrite is false)");
            }
            // The throw has to come before any change, so state, value and memory count must all
            // be as they were.
            EXPECT_EQ(cache.State(op), c.before);
            EXPECT_EQ(cache.Value(op), 100);
            EXPECT_EQ(cache.Usage(), usage_before);
        } else {
            cache.AddCoin(op, MakeCoin(300), c.possible_overwrite);
            EXPECT_EQ(cache.State(op), c.after);
            // 300 and not 100 shows that the new coin replaced the old one.
            EXPECT_EQ(cache.Value(op), 300);
            EXPECT_EQ(cache.Usage(), 64u); // exactly the new coin's heap block
        }
        cache.SanityCheck();
        EXPECT_EQ(base.get_calls, 0); // AddCoin never reads the backing view
    }
}

TEST(CoinsTest, AddCoinSkipsUnspendableOutputs)
{
    MapCoinsView base;
    TestCache cache(&base);
    // Script sizes on both sides of the limit: 10,000 bytes is still stored, one more is not.
    const std::vector<unsigned char> big(10'001, 0x51), limit(10'000, 0x51);
    const CScript op_return = CScript() << OP_RETURN << std::vector<unsigned char>(40, 0x01);
    struct Case {
        CScript script;
        bool stored;
    };
    const Case cases[] = {
        {op_return, false},
        {CScript(big.begin(), big.end()), false},
        {CScript(limit.begin(), limit.end()), true},
        {CScript() << OP_1 << OP_RETURN, true}, // OP_RETURN later in the script does not count
    };
    uint32_t n = 0;
    for (const auto& c : cases) {
        // Gives each case its own output index, so that stored coins stay in the cache together
        // and the total below adds up.
        const COutPoint op = OutPoint(9, n++);
        const size_t usage_before = cache.Usage();
        // An inline script allocates nothing and counts as 0, so the expected growth also holds
        // for the short scripts.
        const size_t expect_usage = memusage::MallocUsage(c.script.allocated_memory());
        cache.AddCoin(op, Coin(CTxOut(5, c.script), 1, false), false);
        EXPECT_EQ(cache.State(op), c.stored ? DIRTY_FRESH : ABSENT) << n;
        EXPECT_EQ(cache.Usage(), usage_before + (c.stored ? expect_usage : 0)) << n;
    }
    // Only the 10,000-byte script has a heap block; the two-opcode script is inline and the other
    // two were skipped.
    EXPECT_EQ(cache.Usage(), 10'016u);
    cache.SanityCheck();
}

TEST(CoinsDeathTest, AddingSpentCoinAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CCoinsView base;
            CCoinsViewCache cache(&base);
            cache.AddCoin(OutPoint(1), Coin(), true);
        },
        "!coin.IsSpent\\(\\)");
}

TEST(CoinsTest, SpendCoinFlagTable)
{
    struct Case {
        int cached;         // state in the cache
        CAmount below;      // coin in the backing view: -2 none, -1 spent record, else unspent
        bool result;
        int after;
    };
    // A spend leaves a SPENT_DIRTY entry unless the entry was FRESH. Dropping the entry in the
    // CLEAN or DIRTY case would hide the spend from the layer below, while a FRESH coin is unknown
    // there and can be forgotten.
    const Case cases[] = {
        {ABSENT, -2, false, ABSENT}, // unknown: no entry is left behind
        {ABSENT, 100, true, SPENT_DIRTY},
        {ABSENT, -1, true, ABSENT}, // loaded as spent FRESH, then forgotten
        {CLEAN, -2, true, SPENT_DIRTY},
        {DIRTY, -2, true, SPENT_DIRTY},
        {DIRTY_FRESH, -2, true, ABSENT},
        {SPENT_DIRTY, -2, true, SPENT_DIRTY},
        {SPENT_FRESH, -2, true, ABSENT},
    };
    const COutPoint op = OutPoint(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(StateName(c.cached) + " below " + std::to_string(c.below));
        MapCoinsView base;
        // A value of -1 stores a spent record and -2 stores nothing; to the cache these are
        // different answers from below.
        if (c.below >= -1) base.coins[op] = MakeCoin(c.below);
        TestCache cache(&base);
        cache.Put(op, c.cached, 100);
        Coin moved;
        EXPECT_EQ(cache.SpendCoin(op, &moved), c.result);
        EXPECT_EQ(cache.State(op), c.after);
        if (c.result) {
            // The test for ABSENT comes first because -1 also has the spent bit set. An entry
            // loaded from below returns that coin's value, a spent one -1, and an unspent cached
            // one 100.
            const CAmount expect = c.cached == ABSENT ? c.below : ((c.cached & 4) ? -1 : 100);
            EXPECT_EQ(moved.out.nValue, expect);
        }
        // Holds in every row: a spent coin has no heap bytes, so the 64 bytes of an unspent one
        // must have been taken off the count.
        EXPECT_EQ(cache.Usage(), 0u);
        cache.SanityCheck();
    }
}

TEST(CoinsTest, FetchMarksLoadedSpentCoinsFresh)
{
    MapCoinsView base;
    const COutPoint unspent = OutPoint(1), spent = OutPoint(2), none = OutPoint(3);
    base.coins[unspent] = MakeCoin(11);
    base.coins[spent] = Coin();
    TestCache cache(&base);

    EXPECT_TRUE(cache.HaveCoin(unspent));
    EXPECT_EQ(cache.State(unspent), CLEAN);
    EXPECT_EQ(cache.Usage(), 64u);
    EXPECT_FALSE(cache.HaveCoin(spent));
    // FRESH is justified because a spent record below is no unspent coin. The entry may later be
    // forgotten without writing anything.
    EXPECT_EQ(cache.State(spent), SPENT_FRESH);
    EXPECT_FALSE(cache.GetCoin(none).has_value());
    EXPECT_EQ(cache.State(none), ABSENT);
    EXPECT_EQ(base.get_calls, 3);

    // Cached answers do not ask again; spent entries answer from the cache as well.
    EXPECT_EQ(cache.GetCoin(unspent)->out.nValue, 11);
    EXPECT_TRUE(cache.LookupCoin(spent).IsSpent());
    EXPECT_EQ(base.get_calls, 3);
    // A miss is not remembered.
    EXPECT_TRUE(cache.LookupCoin(none).IsSpent());
    // The repeated lookup of the unknown outpoint is the one extra read, from 3 to 4.
    EXPECT_EQ(base.get_calls, 4);

    // HasCachedUnspentCoin never asks the backing view.
    const COutPoint other = OutPoint(4);
    base.coins[other] = MakeCoin(12);
    EXPECT_FALSE(cache.HasCachedUnspentCoin(other));
    EXPECT_FALSE(cache.HasCachedUnspentCoin(spent));
    EXPECT_TRUE(cache.HasCachedUnspentCoin(unspent));
    EXPECT_EQ(base.get_calls, 4);
    // Only the loaded coin and the loaded spent record are cached; the unknown outpoint and the
    // unasked one left nothing.
    EXPECT_EQ(cache.CacheEntryCount(), 2u);
    cache.SanityCheck();

    // A spent record that still carries script bytes is counted while cached and uncounted when a
    // keep-mode write erases it.
    const COutPoint spent_with_script = OutPoint(5);
    Coin record = MakeCoin(13);
    // IsSpent goes by the value -1 alone, so the coin counts as spent while its 40-byte script
    // still occupies heap memory.
    record.out.nValue = -1;
    base.coins[spent_with_script] = record;
    EXPECT_FALSE(cache.HaveCoin(spent_with_script));
    EXPECT_EQ(cache.State(spent_with_script), SPENT_FRESH);
    EXPECT_EQ(cache.Usage(), 2u * 64u);
    // The entry is not DIRTY, so the base view skips it; it is the walk over the flagged list that
    // erases it and must give its 64 bytes back.
    EXPECT_TRUE(cache.Sync());
    EXPECT_EQ(cache.State(spent_with_script), ABSENT);
    EXPECT_EQ(cache.Usage(), 64u);
    cache.SanityCheck();
}

TEST(CoinsTest, FailingBackingReadLeavesNoEntry)
{
    class ThrowingView : public CCoinsView
    {
    public:
        std::optional<Coin> GetCoin(const COutPoint&) const override { throw std::runtime_error("read failed"); }
    } base;
    TestCache cache(&base);
    EXPECT_THROW(cache.HaveCoin(OutPoint(1)), std::runtime_error);
    // A leftover entry would hold a default coin, which reads as spent, and so would claim that
    // the coin does not exist although the read merely failed.
    EXPECT_EQ(cache.State(OutPoint(1)), ABSENT);
    EXPECT_EQ(cache.CacheEntryCount(), 0u);
    cache.SanityCheck();
}

TEST(CoinsTest, BatchWriteFlagTable)
{
    struct Case {
        int parent;
        int child;
        int parent_after; // ABSENT with error set: logic error
        CAmount value_after;
        bool error;
    };
    // Parent coins have value 100 and child coins 200, so the value column tells which one
    // survived. A spend reaching a FRESH parent entry erases it, since nothing below needs to hear
    // of it. A FRESH child coin over an unspent parent coin is an error: the child claimed that
    // the parent had none.
    const Case cases[] = {
        // A child entry that is not DIRTY changes nothing.
        {ABSENT, CLEAN, ABSENT, -2, false},
        {DIRTY, CLEAN, DIRTY, 100, false},
        {ABSENT, SPENT_FRESH, ABSENT, -2, false},
        {SPENT_DIRTY, SPENT_FRESH, SPENT_DIRTY, -1, false},
        {SPENT_FRESH, SPENT_FRESH, SPENT_FRESH, -1, false},
        // Spent and DIRTY in the child.
        {ABSENT, SPENT_DIRTY, SPENT_DIRTY, -1, false},
        {CLEAN, SPENT_DIRTY, SPENT_DIRTY, -1, false},
        {DIRTY, SPENT_DIRTY, SPENT_DIRTY, -1, false},
        {DIRTY_FRESH, SPENT_DIRTY, ABSENT, -2, false},
        {SPENT_DIRTY, SPENT_DIRTY, SPENT_DIRTY, -1, false},
        {SPENT_FRESH, SPENT_DIRTY, ABSENT, -2, false},
        // Unspent and DIRTY in the child.
        {ABSENT, DIRTY, DIRTY, 200, false},
        {CLEAN, DIRTY, DIRTY, 200, false},
        {DIRTY, DIRTY, DIRTY, 200, false},
        {DIRTY_FRESH, DIRTY, DIRTY_FRESH, 200, false},
        {SPENT_DIRTY, DIRTY, DIRTY, 200, false},
        {SPENT_FRESH, DIRTY, DIRTY_FRESH, 200, false},
        // Unspent, DIRTY and FRESH in the child: FRESH carries only onto a new entry.
        {ABSENT, DIRTY_FRESH, DIRTY_FRESH, 200, false},
        {CLEAN, DIRTY_FRESH, CLEAN, 100, true},
        {DIRTY, DIRTY_FRESH, DIRTY, 100, true},
        {DIRTY_FRESH, DIRTY_FRESH, DIRTY_FRESH, 100, true},
        {SPENT_DIRTY, DIRTY_FRESH, DIRTY, 200, false},
        {SPENT_FRESH, DIRTY_FRESH, DIRTY_FRESH, 200, false},
    };
    const COutPoint op = OutPoint(5);
    // Both ways of writing must have the same effect on the parent; they differ only in what the
    // child keeps.
    for (const bool sync : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(sync ? "Sync" : "Flush") + ": parent " + StateName(c.parent) + ", child " +
                         StateName(c.child));
            MapCoinsView base;
            TestCache parent(&base);
            TestCache child(&parent);
            parent.Put(op, c.parent, 100);
            child.Put(op, c.child, 200);
            const uint256 block = uint256::ONE;
            child.SetBestBlock(block);
            if (c.error) {
                try {
                    sync ? child.Sync() : child.Flush();
                    ADD_FAILURE() << "no error";
                } catch (const std::logic_error& e) {
                    EXPECT_STREQ(e.what(), "FRESH flag misapplied to coin that exists in parent cache");
                }
            } else {
                EXPECT_TRUE(sync ? child.Sync() : child.Flush());
                EXPECT_EQ(parent.GetBestBlock(), block);
            }
            // Checked for error rows too: a refused write leaves the parent's coin and flags as
            // they were.
            EXPECT_EQ(parent.State(op), c.parent_after);
            EXPECT_EQ(parent.Value(op), c.value_after);
            parent.SanityCheck();
            child.SanityCheck();
            // After an error only the child's invariants are checked, not what it still holds.
            if (c.error) continue;
            if (!sync) {
                EXPECT_EQ(child.CacheEntryCount(), 0u);
                EXPECT_EQ(child.Usage(), 0u);
            } else {
                // Keep mode: written spent entries are erased, unspent ones stay clean.
                const int child_after = (c.child & 4) ? ABSENT : CLEAN;
                EXPECT_EQ(child.State(op), child_after);
                if (child_after == CLEAN) {
                    EXPECT_EQ(child.Value(op), 200);
                }
                EXPECT_TRUE(child.FlaggedOrder().empty());
            }
            // A write stops at the next layer, so the view under the parent sees it only when the
            // parent itself is written.
            EXPECT_EQ(base.batch_writes, 0); // nothing goes further down
        }
    }
}

TEST(CoinsTest, FlaggedListKeepsFirstChangeOrder)
{
    MapCoinsView base;
    const COutPoint loaded = OutPoint(1);
    base.coins[loaded] = MakeCoin(1);
    TestCache cache(&base);
    const COutPoint a = OutPoint(10), b = OutPoint(11), c = OutPoint(12);
    cache.AddCoin(b, MakeCoin(2), false);
    cache.AddCoin(a, MakeCoin(3), false);
    // Loading sets no flag, so this coin does not take a place in the list yet.
    EXPECT_TRUE(cache.HaveCoin(loaded));
    cache.AddCoin(c, MakeCoin(4), false);
    // The spend is the first change to the loaded coin, which puts it at the end, behind c,
    // although it was cached earlier.
    EXPECT_TRUE(cache.SpendCoin(loaded));
    cache.AddCoin(b, MakeCoin(5), true); // already flagged: keeps its place
    EXPECT_EQ(cache.FlaggedOrder(), (std::vector<COutPoint>{b, a, c, loaded}));
    EXPECT_TRUE(cache.SpendCoin(a)); // FRESH: erased, unlinked
    EXPECT_EQ(cache.FlaggedOrder(), (std::vector<COutPoint>{b, c, loaded}));
    cache.SanityCheck();

    // The receiver sees the entries in that order.
    class OrderView : public CCoinsView
    {
    public:
        std::vector<COutPoint> seen;
        bool BatchWrite(CoinsViewCacheCursor& cursor, const uint256&) override
        {
            for (auto* it = cursor.First(); it != cursor.End(); it = cursor.NextEntry(*it)) seen.push_back(it->first);
            return true;
        }
    } order;
    // Swaps the backing view for one that only records the order in which entries arrive.
    cache.SetBackend(order);
    EXPECT_TRUE(cache.Sync());
    EXPECT_EQ(order.seen, (std::vector<COutPoint>{b, c, loaded}));
    EXPECT_EQ(cache.State(b), CLEAN);
    // The written spend is erased, while b stays cached as CLEAN.
    EXPECT_EQ(cache.State(loaded), ABSENT);
    cache.SanityCheck();
}

TEST(CoinsTest, FlushAndSyncWriteDown)
{
    MapCoinsView base;
    const COutPoint kept = OutPoint(1), spent = OutPoint(2);
    base.coins[kept] = MakeCoin(1);
    base.coins[spent] = MakeCoin(2);
    TestCache cache(&base);
    // Enough coins to need several pool chunks.
    for (uint32_t i = 0; i < 6000; ++i) cache.AddCoin(OutPoint(50, i), MakeCoin(i % 1000 + 1), false);
    EXPECT_TRUE(cache.HaveCoin(kept));
    EXPECT_TRUE(cache.SpendCoin(spent));
    EXPECT_GT(cache.Chunks(), 1u);
    // 6000 new coins and the loaded one have 64 bytes each; the spent one has none left.
    EXPECT_EQ(cache.Usage(), (6000u + 1u) * 64u);
    // Each chunk counts as its own block of 262,160 bytes plus 48 for the list node that tracks
    // it. The bucket array has one 8-byte pointer per bucket.
    const size_t expect_usage = cache.Chunks() * (262'160 + 48) + memusage::MallocUsage(8 * cache.BucketCount()) + cache.Usage();
    EXPECT_EQ(cache.DynamicMemoryUsage(), expect_usage);
    cache.SanityCheck();

    // Sync: everything written, spent entries gone, unspent entries kept and clean.
    cache.SetBestBlock(uint256::ONE);
    EXPECT_TRUE(cache.Sync());
    // The 6000 added coins and the kept one; the spent one was removed from the map.
    EXPECT_EQ(base.coins.size(), 6001u);
    EXPECT_EQ(base.coins.count(spent), 0u);
    EXPECT_EQ(base.best, uint256::ONE);
    EXPECT_EQ(cache.CacheEntryCount(), 6001u);
    EXPECT_EQ(cache.State(spent), ABSENT);
    EXPECT_EQ(cache.State(OutPoint(50, 17)), CLEAN);
    EXPECT_TRUE(cache.FlaggedOrder().empty());
    cache.SanityCheck();

    // Flush: changes written, the map emptied and its memory returned.
    EXPECT_TRUE(cache.SpendCoin(OutPoint(50, 17)));
    cache.AddCoin(OutPoint(60), MakeCoin(9), false);
    EXPECT_TRUE(cache.Flush());
    EXPECT_EQ(base.coins.count(OutPoint(50, 17)), 0u);
    EXPECT_EQ(base.coins.at(OutPoint(60)).out.nValue, 9);
    // Coins were added with value i % 1000 + 1, so output 18 holds 19.
    EXPECT_EQ(base.coins.at(OutPoint(50, 18)).out.nValue, 19);
    EXPECT_EQ(cache.CacheEntryCount(), 0u);
    EXPECT_EQ(cache.Usage(), 0u);
    // Chunks are returned only when the map is re-created; erasing the entries alone would leave
    // the pool at its full size.
    EXPECT_EQ(cache.Chunks(), 1u);
    EXPECT_EQ(cache.BucketCount(), 1u);
    EXPECT_EQ(cache.DynamicMemoryUsage(), 262'160u + 48u + 32u);
    cache.SanityCheck();
    // The cache stays usable.
    EXPECT_EQ(cache.LookupCoin(OutPoint(50, 18)).out.nValue, 19);
    // Emptying the map does not forget the best block.
    EXPECT_EQ(cache.GetBestBlock(), uint256::ONE);
}

TEST(CoinsTest, SyncReceiverThatSkipsEntries)
{
    class LazyView : public CCoinsView
    {
    public:
        // Claims success without walking the cursor, so no entry is cleared. Sync must not take
        // such changes for written.
        bool BatchWrite(CoinsViewCacheCursor&, const uint256&) override { return true; }
    } lazy;
    TestCache cache(&lazy);
    cache.AddCoin(OutPoint(1), MakeCoin(1), false);
    try {
        cache.Sync();
        ADD_FAILURE() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Not all unspent flagged entries were cleared");
    }
}

TEST(CoinsTest, EmplaceCoinDirty)
{
    MapCoinsView base;
    TestCache cache(&base);
    const COutPoint op = OutPoint(1);
    cache.EmplaceCoinDirty(COutPoint(op), MakeCoin(10));
    // DIRTY without FRESH: nothing is claimed about the layer below, so a later spend of this coin
    // is still passed down.
    EXPECT_EQ(cache.State(op), DIRTY);
    EXPECT_EQ(cache.Usage(), 64u);
    cache.EmplaceCoinDirty(COutPoint(op), MakeCoin(20));
    // A second coin for the same outpoint is ignored. The first value stays, and the memory count
    // must not grow for the rejected coin.
    EXPECT_EQ(cache.Value(op), 10);
    EXPECT_EQ(cache.Usage(), 64u);
    // No unspendability check: a snapshot's coins are taken as they are.
    const COutPoint ret = OutPoint(2);
    cache.EmplaceCoinDirty(COutPoint(ret), Coin(CTxOut(0, CScript() << OP_RETURN), 1, false));
    EXPECT_EQ(cache.State(ret), DIRTY);
    EXPECT_EQ(base.get_calls, 0);
    cache.SanityCheck();
}

TEST(CoinsTest, DropCleanEntry)
{
    MapCoinsView base;
    const COutPoint clean = OutPoint(1), dirty = OutPoint(2), fresh = OutPoint(3), spent_fresh = OutPoint(4);
    base.coins[clean] = MakeCoin(1);
    base.coins[spent_fresh] = Coin();
    TestCache cache(&base);
    EXPECT_TRUE(cache.HaveCoin(clean));
    EXPECT_FALSE(cache.HaveCoin(spent_fresh));
    cache.Put(dirty, DIRTY, 2);
    cache.Put(fresh, DIRTY_FRESH, 3);
    // None of these may have an effect. Dropping a DIRTY entry would lose a change that has not
    // been written, and an outpoint without an entry is simply ignored.
    for (const COutPoint& op : {dirty, fresh, spent_fresh, OutPoint(9)}) cache.DropCleanEntry(op);
    EXPECT_EQ(cache.State(dirty), DIRTY);
    EXPECT_EQ(cache.State(fresh), DIRTY_FRESH);
    EXPECT_EQ(cache.State(spent_fresh), SPENT_FRESH);
    // The coins clean, dirty and fresh hold 64 bytes each; the spent record holds none.
    EXPECT_EQ(cache.Usage(), 3u * 64u);
    cache.DropCleanEntry(clean);
    EXPECT_EQ(cache.State(clean), ABSENT);
    EXPECT_EQ(cache.Usage(), 2u * 64u);
    cache.SanityCheck();
}

TEST(CoinsTest, BestBlock)
{
    MapCoinsView base;
    TestCache cache(&base);
    // Unknown below: all zeros, asked again next time.
    EXPECT_TRUE(cache.GetBestBlock().IsNull());
    EXPECT_TRUE(cache.GetBestBlock().IsNull());
    // Two calls to the cache caused two reads below, as a null answer is not remembered.
    EXPECT_EQ(base.best_calls, 2);
    base.best = uint256::ONE;
    EXPECT_EQ(cache.GetBestBlock(), uint256::ONE);
    base.best = uint256();
    EXPECT_EQ(cache.GetBestBlock(), uint256::ONE); // remembered once known
    EXPECT_EQ(base.best_calls, 3);
    uint256 other;
    other.data()[0] = 2;
    cache.SetBestBlock(other);
    EXPECT_EQ(cache.GetBestBlock(), other);
    // Setting the best block replaces the remembered one without another read.
    EXPECT_EQ(base.best_calls, 3);
}

TEST(CoinsTest, CursorNotSupported)
{
    CCoinsView base;
    CCoinsViewCache cache(&base);
    try {
        cache.Cursor();
        ADD_FAILURE() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "CCoinsViewCache cursor iteration not supported.");
    }
}

TEST(CoinsTest, AddCoinsAndInputs)
{
    MapCoinsView base;
    TestCache cache(&base);

    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    // A single input with a null prevout is what makes the transaction a coinbase.
    coinbase.vin[0].prevout.SetNull();
    coinbase.vout.emplace_back(50, HeapScript(1));
    coinbase.vout.emplace_back(0, CScript() << OP_RETURN);
    const CTransaction cb(coinbase);
    EXPECT_TRUE(cb.IsCoinBase());
    EXPECT_TRUE(cache.HasAllInputs(cb)); // coinbase: true on an empty cache
    EXPECT_EQ(base.get_calls, 0);

    AddCoins(cache, cb, 10);
    const COutPoint cb0(cb.GetHash(), 0), cb1(cb.GetHash(), 1);
    EXPECT_EQ(cache.State(cb0), DIRTY);        // a coinbase may overwrite: not FRESH
    EXPECT_EQ(cache.State(cb1), ABSENT);       // unspendable output not stored
    EXPECT_TRUE(cache.LookupCoin(cb0).IsCoinBase());
    EXPECT_EQ(cache.LookupCoin(cb0).nHeight, 10u);
    // The same coinbase again replaces its coin.
    AddCoins(cache, cb, 11);
    EXPECT_EQ(cache.LookupCoin(cb0).nHeight, 11u);

    CMutableTransaction spend;
    spend.vin.emplace_back(cb0);
    spend.vin.emplace_back(OutPoint(77));
    spend.vout.emplace_back(20, HeapScript(2));
    spend.vout.emplace_back(25, HeapScript(3));
    const CTransaction tx(spend);
    EXPECT_FALSE(cache.HasAllInputs(tx));
    base.coins[OutPoint(77)] = MakeCoin(5);
    // The same question now succeeds because the earlier miss for this outpoint left no entry in
    // the cache.
    EXPECT_TRUE(cache.HasAllInputs(tx));

    AddCoins(cache, tx, 12);
    const COutPoint t0(tx.GetHash(), 0), t1(tx.GetHash(), 1);
    EXPECT_EQ(cache.State(t0), DIRTY_FRESH);
    EXPECT_FALSE(cache.LookupCoin(t0).IsCoinBase());
    // Adding it again without the overwrite check is a caller error.
    EXPECT_THROW(AddCoins(cache, tx, 12), std::logic_error);
    // With the check, outputs the cache has are overwritten and the rest are added as FRESH.
    EXPECT_TRUE(cache.SpendCoin(t1));
    const int calls = base.get_calls;
    AddCoins(cache, tx, 13, /*check_for_overwrite=*/true);
    EXPECT_EQ(cache.LookupCoin(t0).nHeight, 13u);
    // Overwriting keeps an existing FRESH flag, since the layer below still has no such coin.
    EXPECT_EQ(cache.State(t0), DIRTY_FRESH);
    EXPECT_EQ(cache.State(t1), DIRTY_FRESH);
    EXPECT_EQ(base.get_calls, calls + 1); // only t1 (no longer cached) was asked below
    cache.SanityCheck();
}

TEST(CoinsTest, FindCoinByTxid)
{
    MapCoinsView base;
    const Txid txid = OutPoint(42).hash;
    base.coins[COutPoint(txid, 0)] = Coin();
    base.coins[COutPoint(txid, 2)] = MakeCoin(22);
    base.coins[COutPoint(txid, 3)] = MakeCoin(33);
    TestCache cache(&base);
    cache.AddCoin(COutPoint(txid, 1), MakeCoin(11), false);
    // A FRESH coin is erased when spent, so index 1 is no longer cached and the search has to ask
    // for it again.
    EXPECT_TRUE(cache.SpendCoin(COutPoint(txid, 1)));

    // The last argument is the index at which the search stops, itself excluded. With 0 nothing is
    // looked at and a spent coin comes back.
    EXPECT_TRUE(FindCoinByTxid(cache, txid, 0).IsSpent());
    EXPECT_EQ(base.get_calls, 0); // the FRESH coin above was spent without asking below
    // Covers indexes 0 and 1, one spent and one gone; the unspent coin at index 2 is just out of
    // range.
    EXPECT_TRUE(FindCoinByTxid(cache, txid, 2).IsSpent());
    const Coin& found = FindCoinByTxid(cache, txid, 4'000'000 / 36);
    // The search passes the spent record and the gap and ends at the first unspent output, so
    // index 3 is never loaded, as the states below confirm.
    EXPECT_EQ(found.out.nValue, 22);
    // Lookups loaded what the backing view knows.
    EXPECT_EQ(cache.State(COutPoint(txid, 0)), SPENT_FRESH);
    EXPECT_EQ(cache.State(COutPoint(txid, 2)), CLEAN);
    EXPECT_EQ(cache.State(COutPoint(txid, 3)), ABSENT);
    EXPECT_TRUE(FindCoinByTxid(cache, OutPoint(43).hash, 50).IsSpent());
    cache.SanityCheck();
}

TEST(CoinsTest, DeterministicHashing)
{
    CCoinsView base;
    std::vector<COutPoint> ops;
    for (uint32_t i = 0; i < 200; ++i) ops.push_back(OutPoint(static_cast<uint8_t>(i), i));
    TestCache a(&base, true), b(&base, true);
    for (const auto& op : ops) {
        a.AddCoin(op, MakeCoin(1), false);
        b.AddCoin(op, MakeCoin(1), false);
    }
    // Bucket numbers can be compared only when both maps have the same number of buckets, hence
    // the fatal check first.
    ASSERT_EQ(a.BucketCount(), b.BucketCount());
    for (const auto& op : ops) EXPECT_EQ(a.Bucket(op), b.Bucket(op));
    // A deterministic cache keeps its keys across re-creation.
    const size_t h = a.HashOf(ops[0]);
    EXPECT_TRUE(a.Flush() == false); // plain base view: not written, entries kept
    MapCoinsView store;
    a.SetBackend(store);
    EXPECT_TRUE(a.Flush());
    // Flush re-created the map in between, so equal hashes mean that the keys are fixed and not
    // merely kept in the old map.
    EXPECT_EQ(a.HashOf(ops[0]), h);

    // Random caches draw new keys whenever the map is re-created.
    TestCache r(&store);
    std::set<size_t> hashes;
    for (int i = 0; i < 4; ++i) {
        hashes.insert(r.HashOf(ops[0]));
        // Flushing an empty cache still re-creates the map, which is what draws the next keys.
        EXPECT_TRUE(r.Flush());
    }
    // Four different values are expected because two random keys giving the same 64-bit hash is
    // too unlikely to matter.
    EXPECT_EQ(hashes.size(), 4u);
}

TEST(CoinsTest, ErrorCatcherForwards)
{
    MapCoinsView base;
    base.coins[OutPoint(1)] = MakeCoin(5);
    base.best = uint256::ONE;
    CCoinsViewErrorCatcher catcher(&base);
    int called = 0;
    catcher.AddReadErrorCallback([&] { ++called; });
    EXPECT_EQ(catcher.GetCoin(OutPoint(1))->out.nValue, 5);
    EXPECT_TRUE(catcher.HaveCoin(OutPoint(1)));
    EXPECT_FALSE(catcher.HaveCoin(OutPoint(2)));
    EXPECT_EQ(catcher.GetBestBlock(), uint256::ONE);
    EXPECT_EQ(called, 0);

    // Only runtime errors end the process; anything else passes through.
    class LogicErrorView : public CCoinsView
    {
    public:
        std::optional<Coin> GetCoin(const COutPoint&) const override { throw std::logic_error("bug"); }
    } bad;
    CCoinsViewErrorCatcher logic(&bad);
    logic.AddReadErrorCallback([&] { ++called; });
    EXPECT_THROW(logic.GetCoin(OutPoint(1)), std::logic_error);
    EXPECT_THROW(logic.HaveCoin(OutPoint(1)), std::logic_error);
    // The callback must not run either, since it is meant for read errors alone.
    EXPECT_EQ(called, 0);
}

TEST(CoinsDeathTest, ErrorCatcherEndsProcessOnReadError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    class FailingView : public CCoinsView
    {
    public:
        std::optional<Coin> GetCoin(const COutPoint&) const override { throw std::runtime_error("disk on fire"); }
        // Overridden with its own text, so the two patterns below prove that HaveCoin and GetCoin
        // are each guarded.
        bool HaveCoin(const COutPoint&) const override { throw std::runtime_error("disk still on fire"); }
    };
    const auto run = [](bool have) {
        LogCapture capture;
        // A death test matches against the stderr of the child process, so log lines are sent
        // there as well.
        GetLogger().PushBackCallback([](const std::string& line) { std::fputs(line.c_str(), stderr); });
        FailingView failing;
        CCoinsViewErrorCatcher catcher(&failing);
        catcher.AddReadErrorCallback([] { std::fputs("first callback\n", stderr); });
        catcher.AddReadErrorCallback([] { std::fputs("second callback\n", stderr); });
        if (have) {
            catcher.HaveCoin(OutPoint(1));
        } else {
            catcher.GetCoin(OutPoint(1));
        }
    };
    // The pattern fixes the sequence too: callbacks in the order they were added, then the logged
    // message with the exception's text.
    EXPECT_DEATH(run(false), "first callback\nsecond callback\n.*Error reading from database: disk on fire");
    EXPECT_DEATH(run(true), "first callback\nsecond callback\n.*Error reading from database: disk still on fire");
}

// Put writes the states directly, as an operation that keeps the rules would not leave them
// behind. The third forbidden value, 7, is spent, DIRTY and FRESH at once: such an entry has
// nothing to tell the layer below and has to be erased instead.
TEST(CoinsDeathTest, SanityCheckCatchesBrokenInvariants)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A spent entry without a flag (attr 4).
    EXPECT_DEATH(
        {
            CCoinsView base;
            TestCache cache(&base);
            cache.Put(OutPoint(1), 4, 0);
            cache.SanityCheck();
        },
        "attr != 2 && attr != 4 && attr != 7");
    // FRESH on an unspent entry that is not DIRTY (attr 2).
    EXPECT_DEATH(
        {
            CCoinsView base;
            TestCache cache(&base);
            cache.Put(OutPoint(1), 2, 5);
            cache.SanityCheck();
        },
        "attr != 2 && attr != 4 && attr != 7");
}

// Re-creating the map with entries in it would silently lose changes that were never written, so
// the cache must be flushed or emptied first.
TEST(CoinsDeathTest, ReallocateNeedsEmptyMap)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CCoinsView base;
            CCoinsViewCache cache(&base);
            cache.AddCoin(OutPoint(1), MakeCoin(1), false);
            cache.ReallocateCache();
        },
        "cacheCoins.size\\(\\) == 0");
}

/**
 * Random work on a stack of caches over a map view, checked against a model of the unspent set:
 * every layer must agree with the model after each step, and every invariant must hold.
 */
TEST(CoinsTest, RandomStackMatchesModel)
{
    // A fixed seed repeats the same sequence of steps on each run, so a failure can be reproduced.
    FastRandomContext rng(/*fDeterministic=*/true);
    MapCoinsView base;
    std::map<COutPoint, CAmount> model; // what the top of the stack must show
    // Each cache keeps a pointer to the one under it. Holding them by unique_ptr keeps those
    // addresses stable when the vector grows.
    std::vector<std::unique_ptr<TestCache>> stack;
    stack.push_back(std::make_unique<TestCache>(&base, rng.randbool()));
    std::vector<COutPoint> universe;
    // 150 outpoints on only 7 hashes: few enough that 6000 steps hit the same ones repeatedly,
    // with many differing just in their output index.
    for (uint32_t i = 0; i < 150; ++i) universe.push_back(OutPoint(static_cast<uint8_t>(i % 7), i));

    // Reads through GetCoin, so the check itself loads entries into the caches. A fatal assertion
    // leaves only this lambda, not the test.
    const auto check_top = [&](TestCache& top) {
        for (const auto& op : universe) {
            const auto it = model.find(op);
            const std::optional<Coin> coin = top.GetCoin(op);
            ASSERT_EQ(coin.has_value(), it != model.end());
            if (coin) {
                ASSERT_EQ(coin->out.nValue, it->second);
            }
        }
    };

    for (int step = 0; step < 6000; ++step) {
        TestCache& top = *stack.back();
        const COutPoint& op = universe[rng.randrange(universe.size())];
        const uint64_t action = rng.randrange(100);
        if (action < 40) {
            const CAmount value = static_cast<CAmount>(rng.randrange(1000));
            const bool have = model.count(op) > 0;
            // Without the overwrite flag an unspent coin cannot be replaced.
            const bool overwrite = have || rng.randbool();
            if (!have && !overwrite && rng.randbool()) top.HaveCoin(op); // sometimes load it first
            // The fill byte is at most 99 (0x63), below OP_RETURN (0x6a), so each coin is really
            // stored and the model stays right.
            top.AddCoin(op, Coin(CTxOut(value, HeapScript(static_cast<uint8_t>(value % 100))), step, false), overwrite);
            model[op] = value;
        } else if (action < 75) {
            Coin out;
            const bool had = model.count(op) > 0;
            const bool spent = top.SpendCoin(op, &out);
            if (had) {
                ASSERT_TRUE(spent);
                ASSERT_EQ(out.out.nValue, model[op]);
            } else if (spent) {
                ASSERT_TRUE(out.IsSpent());
            }
            model.erase(op);
        } else if (action < 82) {
            // Dropping may cost another read later but must never change what the top shows, so
            // the model is left alone.
            top.DropCleanEntry(op);
        } else if (action < 88) {
            // At most four layers. A new one starts empty and has to show the same coins as the
            // layer under it.
            if (stack.size() < 4) stack.push_back(std::make_unique<TestCache>(stack.back().get(), rng.randbool()));
        } else if (action < 94) {
            if (stack.size() > 1 || rng.randbool()) {
                ASSERT_TRUE(rng.randbool() ? top.Flush() : top.Sync());
                // A layer is removed only right after its changes were written, and the lowest one
                // always stays.
                if (stack.size() > 1 && rng.randbool()) stack.pop_back();
            }
        } else {
            top.HaveCoin(op);
        }
        // A full check reads all 150 outpoints, so it runs every 200 steps and after writes,
        // removed layers and plain loads.
        if (step % 200 == 0 || action >= 88) {
            for (const auto& cache : stack) cache->SanityCheck();
            // Takes the top from the stack again, since the cache that top refers to may just have
            // been destroyed.
            check_top(*stack.back());
            // Needed because a fatal assertion in the lambda does not stop this loop.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    // Write everything down: the map view then holds exactly the model.
    while (!stack.empty()) {
        // Works from the top down: each layer writes into the one below, which is then written in
        // its turn. Another order would leave changes stranded in a layer above.
        ASSERT_TRUE(stack.back()->Flush());
        stack.pop_back();
    }
    std::map<COutPoint, CAmount> stored;
    for (const auto& [op, coin] : base.coins) {
        ASSERT_FALSE(coin.IsSpent());
        stored[op] = coin.out.nValue;
    }
    EXPECT_EQ(stored, model);
}
