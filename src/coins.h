#ifndef TARNWICK_COINS_H
#define TARNWICK_COINS_H

#include <compressor.h>
#include <memusage.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <support/allocators/pool.h>
#include <uint256.h>
#include <util/check.h>
#include <util/hasher.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

/** Whether an output script can never be spent (it begins with OP_RETURN or is longer than
 *  MAX_SCRIPT_SIZE); such outputs are never kept in the UTXO set. An empty script is spendable. */
bool IsUnspendableScript(const CScript& script);

/**
 * One unspent transaction output: the output itself, the height of the block that created it and
 * whether it came from a coinbase. A coin whose amount is -1 (the null output) is spent.
 */
class Coin
{
public:
    CTxOut out;
    //! Whether the output belongs to a coinbase transaction.
    unsigned int fCoinBase : 1;
    //! Height of the block that created the output.
    uint32_t nHeight : 31;

    Coin() : fCoinBase(false), nHeight(0) {}
    Coin(CTxOut&& outIn, int nHeightIn, bool fCoinBaseIn)
        : out(std::move(outIn)), fCoinBase(fCoinBaseIn), nHeight(static_cast<uint32_t>(nHeightIn))
    {
    }
    Coin(const CTxOut& outIn, int nHeightIn, bool fCoinBaseIn)
        : out(outIn), fCoinBase(fCoinBaseIn), nHeight(static_cast<uint32_t>(nHeightIn))
    {
    }

    /** Marks the coin spent and gives its script's heap storage back. */
    void Clear()
    {
        out.SetNull();
        out.scriptPubKey = CScript();
        fCoinBase = false;
        nHeight = 0;
    }

    bool IsCoinBase() const { return fCoinBase; }
    bool IsSpent() const { return out.IsNull(); }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        Assert(!IsSpent());
        const uint32_t code = static_cast<uint32_t>(nHeight) * 2 + fCoinBase;
        ::Serialize(s, VARINT(code));
        ::Serialize(s, Using<TxOutCompression>(out));
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        uint32_t code = 0;
        ::Unserialize(s, VARINT(code));
        nHeight = code >> 1;
        fCoinBase = code & 1;
        ::Unserialize(s, Using<TxOutCompression>(out));
    }

    /** Heap bytes of the script (0 while its bytes are held inline). */
    size_t DynamicMemoryUsage() const { return memusage::DynamicUsage(out.scriptPubKey); }

    friend bool operator==(const Coin& a, const Coin& b)
    {
        return a.out == b.out && a.fCoinBase == b.fCoinBase && a.nHeight == b.nHeight;
    }
};

struct CoinCacheEntry;
using CoinsCachePair = std::pair<const COutPoint, CoinCacheEntry>;

/**
 * A coin in a cache, with its change flags and its links in the cache's list of flagged entries.
 *
 * DIRTY: the entry differs from the view below and must be written down.
 * FRESH: the view below holds no unspent coin for this outpoint, so once spent the entry can simply
 *        be forgotten instead of written.
 *
 * An entry joins the tail of the circular list (closed by a sentinel) when it gets its first flag and
 * leaves it when its flags are cleared or it is destroyed, so a flush visits only changed entries,
 * in the order in which they first changed.
 */
struct CoinCacheEntry {
private:
    CoinsCachePair* m_prev{nullptr};
    CoinsCachePair* m_next{nullptr};
    uint8_t m_flags{0};

    static void AddFlags(uint8_t flags, CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept
    {
        Assume(flags & (DIRTY | FRESH));
        if (pair.second.m_flags == 0) {
            pair.second.m_prev = sentinel.second.m_prev;
            pair.second.m_next = &sentinel;
            sentinel.second.m_prev->second.m_next = &pair;
            sentinel.second.m_prev = &pair;
        }
        pair.second.m_flags |= flags;
    }

public:
    Coin coin;

    enum Flags : uint8_t {
        DIRTY = (1 << 0),
        FRESH = (1 << 1),
    };

    CoinCacheEntry() noexcept = default;
    explicit CoinCacheEntry(Coin&& coin_) noexcept : coin(std::move(coin_)) {}
    CoinCacheEntry(const CoinCacheEntry&) = delete;
    CoinCacheEntry& operator=(const CoinCacheEntry&) = delete;
    ~CoinCacheEntry() { SetClean(); }

    static void SetDirty(CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept { AddFlags(DIRTY, pair, sentinel); }
    static void SetFresh(CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept { AddFlags(FRESH, pair, sentinel); }

    /** Drops both flags and leaves the list. */
    void SetClean() noexcept
    {
        if (m_flags == 0) return;
        m_next->second.m_prev = m_prev;
        m_prev->second.m_next = m_next;
        m_flags = 0;
        m_prev = m_next = nullptr;
    }

    bool IsDirty() const noexcept { return m_flags & DIRTY; }
    bool IsFresh() const noexcept { return m_flags & FRESH; }

    CoinsCachePair* Next() const noexcept { return m_next; }
    CoinsCachePair* Prev() const noexcept { return m_prev; }

    /** Makes this entry the sentinel of an empty list (it carries no flag itself). */
    void SelfRef(CoinsCachePair& pair) noexcept
    {
        Assume(&pair.second == this);
        m_prev = &pair;
        m_next = &pair;
        m_flags = 0;
    }
};

/** Largest pooled block: one map node (an outpoint with its entry) plus room for the node's links. */
inline constexpr size_t COINS_CACHE_MAX_BLOCK_BYTES = sizeof(CoinsCachePair) + sizeof(void*) * 4;
/** The memory behind a cache's map. */
using CoinsCachePool = PoolResource<COINS_CACHE_MAX_BLOCK_BYTES, alignof(void*)>;

using CCoinsMap = std::unordered_map<COutPoint, CoinCacheEntry, SaltedPrevoutHasher, std::equal_to<COutPoint>,
                                     PoolAllocator<CoinsCachePair, COINS_CACHE_MAX_BLOCK_BYTES, alignof(void*)>>;

/** What a cache hands to BatchWrite of the view below it: its changed entries, walked in order. */
struct CoinsViewCacheCursor {
    /** With will_erase (drop mode) the cache discards its whole map after the write; otherwise
     *  (keep mode) walking the cursor erases written spent entries and cleans the others. */
    CoinsViewCacheCursor(size_t& usage, CoinsCachePair& sentinel, CCoinsMap& map, bool will_erase) noexcept
        : m_usage(usage), m_sentinel(sentinel), m_map(map), m_will_erase(will_erase)
    {
    }

    CoinsCachePair* First() const noexcept { return m_sentinel.second.Next(); }
    CoinsCachePair* End() const noexcept { return &m_sentinel; }

    /** The entry after current; in keep mode current is then erased (spent) or cleaned. */
    CoinsCachePair* NextEntry(CoinsCachePair& current) noexcept
    {
        CoinsCachePair* next_entry = current.second.Next();
        if (!m_will_erase) {
            if (current.second.coin.IsSpent()) {
                m_usage -= current.second.coin.DynamicMemoryUsage();
                // The key is copied out: erasing destroys the node that holds it.
                const COutPoint key = current.first;
                m_map.erase(key);
            } else {
                current.second.SetClean();
            }
        }
        return next_entry;
    }

    /** Whether the receiver may take the coin instead of copying it. */
    bool WillDrop(const CoinsCachePair& current) const noexcept
    {
        return m_will_erase || current.second.coin.IsSpent();
    }

private:
    size_t& m_usage;
    CoinsCachePair& m_sentinel;
    CCoinsMap& m_map;
    const bool m_will_erase;
};

/** Forward cursor over the coins of a view (implemented by the coins database). */
class CCoinsViewCursor
{
public:
    explicit CCoinsViewCursor(const uint256& hashBlockIn) : hashBlock(hashBlockIn) {}
    virtual ~CCoinsViewCursor() = default;

    virtual bool GetKey(COutPoint& key) const = 0;
    virtual bool GetValue(Coin& coin) const = 0;
    virtual bool Valid() const = 0;
    virtual void Next() = 0;

    /** The best block of the view when the cursor was made. */
    const uint256& GetBestBlock() const { return hashBlock; }

private:
    uint256 hashBlock;
};

/** A view of the unspent outputs. This base holds nothing. */
class CCoinsView
{
public:
    /** The unspent coin of an outpoint, if the view knows one. */
    virtual std::optional<Coin> GetCoin(const COutPoint& outpoint) const;

    /** Whether the view has an unspent coin for the outpoint. */
    virtual bool HaveCoin(const COutPoint& outpoint) const;

    /** The block up to which the view is consistent; all zeros when unknown. */
    virtual uint256 GetBestBlock() const;

    /** The blocks between which an interrupted write left the view (empty when consistent). */
    virtual std::vector<uint256> GetHeadBlocks() const;

    /** Takes the changed entries of the cache above; false when the view cannot store them. */
    virtual bool BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock);

    /** A cursor over every coin, when the view supports one. */
    virtual std::unique_ptr<CCoinsViewCursor> Cursor() const;

    virtual ~CCoinsView() = default;

    /** Estimated storage size in bytes. */
    virtual size_t EstimateSize() const { return 0; }
};

/** A view that passes every operation to another view. */
class CCoinsViewBacked : public CCoinsView
{
protected:
    CCoinsView* base;

public:
    explicit CCoinsViewBacked(CCoinsView* viewIn);

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    uint256 GetBestBlock() const override;
    std::vector<uint256> GetHeadBlocks() const override;
    bool BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock) override;
    std::unique_ptr<CCoinsViewCursor> Cursor() const override;
    size_t EstimateSize() const override;

    void SetBackend(CCoinsView& viewIn);
};

/** Coins of a backing view kept in memory, with the changes not yet written down. */
class CCoinsViewCache : public CCoinsViewBacked
{
private:
    const bool m_deterministic;

protected:
    /** The best block of the cached state; all zeros until known. */
    mutable uint256 hashBlock;
    // Declared in this order so that the map goes first, then the list sentinel, then the pool.
    mutable CoinsCachePool m_cache_coins_memory_resource{};
    mutable CoinsCachePair m_sentinel{std::piecewise_construct, std::forward_as_tuple(), std::forward_as_tuple()};
    mutable CCoinsMap cacheCoins;
    /** Heap bytes of all cached coins' scripts. */
    mutable size_t cachedCoinsUsage{0};

    /** The entry of an outpoint, loading it from the backing view when not cached; end() if none. */
    CCoinsMap::iterator FetchEntry(const COutPoint& outpoint) const;

public:
    /** With deterministic set the map hashes with fixed keys (reproducible layouts for tests). */
    explicit CCoinsViewCache(CCoinsView* baseIn, bool deterministic = false);

    CCoinsViewCache(const CCoinsViewCache&) = delete;
    CCoinsViewCache& operator=(const CCoinsViewCache&) = delete;

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    uint256 GetBestBlock() const override;
    void SetBestBlock(const uint256& hashBlock);
    bool BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock) override;
    /** A cache cannot be iterated; always throws std::logic_error. */
    std::unique_ptr<CCoinsViewCursor> Cursor() const override;

    /** Whether an unspent coin for the outpoint is already cached (the backing view is not asked). */
    bool HasCachedUnspentCoin(const COutPoint& outpoint) const;

    /**
     * The cached coin of an outpoint (possibly spent), or the empty coin. The reference stays valid
     * only until the cache next changes.
     */
    const Coin& LookupCoin(const COutPoint& outpoint) const;

    /**
     * Adds an unspent coin. Without possible_overwrite, replacing a cached unspent coin is a caller
     * error and throws std::logic_error. Unspendable outputs are not stored.
     */
    void AddCoin(const COutPoint& outpoint, Coin&& coin, bool possible_overwrite);

    /** Inserts a coin as DIRTY (never FRESH) when the outpoint is not cached; used to load snapshots. */
    void EmplaceCoinDirty(COutPoint&& outpoint, Coin&& coin);

    /** Spends a coin, moving it to moveout when given. False when no coin is known for the outpoint. */
    bool SpendCoin(const COutPoint& outpoint, Coin* moveout = nullptr);

    /** Writes every change down and empties the cache, giving its memory back. */
    bool Flush();

    /** Writes every change down but keeps the unspent coins cached (clean). */
    bool Sync();

    /** Forgets an outpoint's entry if it carries no change. */
    void DropCleanEntry(const COutPoint& hash);

    /** Number of entries in the map. */
    unsigned int CacheEntryCount() const;

    /** Bytes held by the cache: pool chunks, bucket array and coin scripts. */
    size_t DynamicMemoryUsage() const;

    /** Whether every input of tx spends a coin this view has (always true for a coinbase). */
    bool HasAllInputs(const CTransaction& tx) const;

    /** Replaces the (empty) map and its pool by fresh ones, returning all pool memory. */
    void ReallocateCache();

    /** Aborts the process when a flag, list or usage invariant does not hold. */
    void SanityCheck() const;
};

/**
 * Adds every output of tx to the cache at the given height. With check_for_overwrite an existing
 * unspent coin may be replaced only if the cache has it; otherwise only a coinbase may replace one.
 */
void AddCoins(CCoinsViewCache& cache, const CTransaction& tx, int nHeight, bool check_for_overwrite = false);

/** The first unspent coin among outputs 0 .. bound - 1 of txid, or the empty coin. */
const Coin& FindCoinByTxid(const CCoinsViewCache& cache, const Txid& txid, uint64_t bound);

/**
 * Sits below a chainstate's cache: a failing read of the view below (a database error) cannot be
 * recovered from, so the registered callbacks run, the error is logged and the process ends.
 */
class CCoinsViewErrorCatcher final : public CCoinsViewBacked
{
public:
    explicit CCoinsViewErrorCatcher(CCoinsView* view) : CCoinsViewBacked(view) {}

    void AddReadErrorCallback(std::function<void()> f) { m_err_callbacks.emplace_back(std::move(f)); }

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;

private:
    /** Run in order, in the failing thread, just before the process ends. */
    std::vector<std::function<void()>> m_err_callbacks;
};

#endif // TARNWICK_COINS_H
