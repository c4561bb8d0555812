#include <coins.h>

#include <logging.h>
#include <memusage.h>
#include <script/interpreter.h>
#include <script/script.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace {

/** What lookups that find nothing return. */
const Coin coinEmpty;

} // namespace

bool IsUnspendableScript(const CScript& script)
{
    return (!script.empty() && script[0] == OP_RETURN) || script.size() > MAX_SCRIPT_SIZE;
}

std::optional<Coin> CCoinsView::GetCoin(const COutPoint&) const { return std::nullopt; }
bool CCoinsView::HaveCoin(const COutPoint& outpoint) const { return GetCoin(outpoint).has_value(); }
uint256 CCoinsView::GetBestBlock() const { return uint256(); }
std::vector<uint256> CCoinsView::GetHeadBlocks() const { return {}; }
bool CCoinsView::BatchWrite(CoinsViewCacheCursor&, const uint256&) { return false; }
std::unique_ptr<CCoinsViewCursor> CCoinsView::Cursor() const { return nullptr; }

CCoinsViewBacked::CCoinsViewBacked(CCoinsView* viewIn) : base(viewIn) {}
std::optional<Coin> CCoinsViewBacked::GetCoin(const COutPoint& outpoint) const { return base->GetCoin(outpoint); }
bool CCoinsViewBacked::HaveCoin(const COutPoint& outpoint) const { return base->HaveCoin(outpoint); }
uint256 CCoinsViewBacked::GetBestBlock() const { return base->GetBestBlock(); }
std::vector<uint256> CCoinsViewBacked::GetHeadBlocks() const { return base->GetHeadBlocks(); }
void CCoinsViewBacked::SetBackend(CCoinsView& viewIn) { base = &viewIn; }
bool CCoinsViewBacked::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock)
{
    return base->BatchWrite(cursor, hashBlock);
}
std::unique_ptr<CCoinsViewCursor> CCoinsViewBacked::Cursor() const { return base->Cursor(); }
size_t CCoinsViewBacked::EstimateSize() const { return base->EstimateSize(); }

CCoinsViewCache::CCoinsViewCache(CCoinsView* baseIn, bool deterministic)
    : CCoinsViewBacked(baseIn),
      m_deterministic(deterministic),
      cacheCoins(0, SaltedPrevoutHasher{deterministic}, CCoinsMap::key_equal{}, &m_cache_coins_memory_resource)
{
    m_sentinel.second.SelfRef(m_sentinel);
}

size_t CCoinsViewCache::DynamicMemoryUsage() const
{
    // Each pool chunk counts with the list node that records it.
    const size_t chunk_usage = memusage::MallocUsage(m_cache_coins_memory_resource.ChunkSizeBytes()) +
                               memusage::MallocUsage(sizeof(void*) * 3);
    return m_cache_coins_memory_resource.NumAllocatedChunks() * chunk_usage +
           memusage::MallocUsage(sizeof(void*) * cacheCoins.bucket_count()) + cachedCoinsUsage;
}

CCoinsMap::iterator CCoinsViewCache::FetchEntry(const COutPoint& outpoint) const
{
    const auto [it, inserted] = cacheCoins.try_emplace(outpoint);
    if (!inserted) return it;
    std::optional<Coin> coin;
    try {
        coin = base->GetCoin(outpoint);
    } catch (...) {
        // A placeholder left behind would be a spent entry without a flag.
        cacheCoins.erase(it);
        throw;
    }
    if (!coin) {
        cacheCoins.erase(it);
        return cacheCoins.end();
    }
    it->second.coin = std::move(*coin);
    cachedCoinsUsage += it->second.coin.DynamicMemoryUsage();
    if (it->second.coin.IsSpent()) {
        // The view below holds only an empty record: once spent here the entry can be forgotten.
        CoinCacheEntry::SetFresh(*it, m_sentinel);
    }
    return it;
}

std::optional<Coin> CCoinsViewCache::GetCoin(const COutPoint& outpoint) const
{
    const auto it = FetchEntry(outpoint);
    if (it != cacheCoins.end() && !it->second.coin.IsSpent()) return it->second.coin;
    return std::nullopt;
}

void CCoinsViewCache::AddCoin(const COutPoint& outpoint, Coin&& coin, bool possible_overwrite)
{
    Assert(!coin.IsSpent());
    if (IsUnspendableScript(coin.out.scriptPubKey)) return;
    const auto [it, inserted] = cacheCoins.try_emplace(outpoint);
    bool fresh = false;
    if (!possible_overwrite) {
        if (!it->second.coin.IsSpent()) {
            throw std::logic_error("Attempted to overwrite an unspent coin (when possible_overwrite is false)");
        }
        // A spent entry that is not DIRTY has nothing below it to overwrite (it is either new or
        // FRESH), so the new coin stays FRESH. A spent DIRTY entry may be hiding an unspent coin of
        // the view below, so it must not be marked FRESH.
        fresh = !it->second.IsDirty();
    }
    if (!inserted) cachedCoinsUsage -= it->second.coin.DynamicMemoryUsage();
    it->second.coin = std::move(coin);
    CoinCacheEntry::SetDirty(*it, m_sentinel);
    if (fresh) CoinCacheEntry::SetFresh(*it, m_sentinel);
    cachedCoinsUsage += it->second.coin.DynamicMemoryUsage();
}

void CCoinsViewCache::EmplaceCoinDirty(COutPoint&& outpoint, Coin&& coin)
{
    const size_t mem_usage = coin.DynamicMemoryUsage();
    const auto [it, inserted] = cacheCoins.try_emplace(std::move(outpoint), std::move(coin));
    if (inserted) {
        CoinCacheEntry::SetDirty(*it, m_sentinel);
        cachedCoinsUsage += mem_usage;
    }
}

void AddCoins(CCoinsViewCache& cache, const CTransaction& tx, int nHeight, bool check_for_overwrite)
{
    const bool fCoinbase = tx.IsCoinBase();
    const Txid& txid = tx.GetHash();
    for (size_t i = 0; i < tx.vout.size(); ++i) {
        const COutPoint outpoint(txid, static_cast<uint32_t>(i));
        const bool overwrite = check_for_overwrite ? cache.HaveCoin(outpoint) : fCoinbase;
        // A coinbase can always overwrite: early chains allowed duplicate coinbase transactions.
        cache.AddCoin(outpoint, Coin(tx.vout[i], nHeight, fCoinbase), overwrite);
    }
}

bool CCoinsViewCache::SpendCoin(const COutPoint& outpoint, Coin* moveout)
{
    const auto it = FetchEntry(outpoint);
    if (it == cacheCoins.end()) return false;
    cachedCoinsUsage -= it->second.coin.DynamicMemoryUsage();
    if (moveout) *moveout = std::move(it->second.coin);
    if (it->second.IsFresh()) {
        cacheCoins.erase(it);
    } else {
        CoinCacheEntry::SetDirty(*it, m_sentinel);
        it->second.coin.Clear();
    }
    return true;
}

const Coin& CCoinsViewCache::LookupCoin(const COutPoint& outpoint) const
{
    const auto it = FetchEntry(outpoint);
    if (it == cacheCoins.end()) return coinEmpty;
    return it->second.coin;
}

bool CCoinsViewCache::HaveCoin(const COutPoint& outpoint) const
{
    const auto it = FetchEntry(outpoint);
    return it != cacheCoins.end() && !it->second.coin.IsSpent();
}

bool CCoinsViewCache::HasCachedUnspentCoin(const COutPoint& outpoint) const
{
    const auto it = cacheCoins.find(outpoint);
    return it != cacheCoins.end() && !it->second.coin.IsSpent();
}

uint256 CCoinsViewCache::GetBestBlock() const
{
    if (hashBlock.IsNull()) hashBlock = base->GetBestBlock();
    return hashBlock;
}

void CCoinsViewCache::SetBestBlock(const uint256& hashBlockIn) { hashBlock = hashBlockIn; }

bool CCoinsViewCache::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlockIn)
{
    for (CoinsCachePair* it = cursor.First(); it != cursor.End(); it = cursor.NextEntry(*it)) {
        // Entries that are not DIRTY (spent FRESH entries loaded from below) change nothing here.
        if (!it->second.IsDirty()) continue;
        const auto itUs = cacheCoins.find(it->first);
        if (itUs == cacheCoins.end()) {
            // A coin created and spent in the child never has to reach this cache.
            if (it->second.IsFresh() && it->second.coin.IsSpent()) continue;
            const auto [created, inserted] = cacheCoins.try_emplace(it->first);
            Assume(inserted);
            CoinCacheEntry& entry = created->second;
            if (cursor.WillDrop(*it)) {
                entry.coin = std::move(it->second.coin);
            } else {
                entry.coin = it->second.coin;
            }
            cachedCoinsUsage += entry.coin.DynamicMemoryUsage();
            CoinCacheEntry::SetDirty(*created, m_sentinel);
            // FRESH carries over: this cache's backing view does not have the coin either.
            if (it->second.IsFresh()) CoinCacheEntry::SetFresh(*created, m_sentinel);
            continue;
        }
        // The child called a coin FRESH although this cache holds it unspent: a caller bug.
        if (it->second.IsFresh() && !itUs->second.coin.IsSpent()) {
            throw std::logic_error("FRESH flag misapplied to coin that exists in parent cache");
        }
        if (itUs->second.IsFresh() && it->second.coin.IsSpent()) {
            // Spent, and the views below never had it: forget it.
            cachedCoinsUsage -= itUs->second.coin.DynamicMemoryUsage();
            cacheCoins.erase(itUs);
        } else {
            cachedCoinsUsage -= itUs->second.coin.DynamicMemoryUsage();
            if (cursor.WillDrop(*it)) {
                itUs->second.coin = std::move(it->second.coin);
            } else {
                itUs->second.coin = it->second.coin;
            }
            cachedCoinsUsage += itUs->second.coin.DynamicMemoryUsage();
            // This entry's own FRESH stays as it was; the child's FRESH says nothing about the
            // views below this one.
            CoinCacheEntry::SetDirty(*itUs, m_sentinel);
        }
    }
    hashBlock = hashBlockIn;
    return true;
}

namespace {
size_t RecomputeUsage(const CCoinsMap& map)
{
    size_t usage = 0;
    for (const auto& [outpoint, entry] : map) usage += entry.coin.DynamicMemoryUsage();
    return usage;
}
} // namespace

bool CCoinsViewCache::Flush()
{
    CoinsViewCacheCursor cursor(cachedCoinsUsage, m_sentinel, cacheCoins, /*will_erase=*/true);
    bool ok = false;
    try {
        ok = base->BatchWrite(cursor, hashBlock);
    } catch (...) {
        // The receiver may have taken coins out already: keep the usage total true to what is left.
        cachedCoinsUsage = RecomputeUsage(cacheCoins);
        throw;
    }
    if (ok) {
        cacheCoins.clear();
        ReallocateCache();
        cachedCoinsUsage = 0;
    } else {
        cachedCoinsUsage = RecomputeUsage(cacheCoins);
    }
    return ok;
}

bool CCoinsViewCache::Sync()
{
    CoinsViewCacheCursor cursor(cachedCoinsUsage, m_sentinel, cacheCoins, /*will_erase=*/false);
    const bool ok = base->BatchWrite(cursor, hashBlock);
    if (ok && m_sentinel.second.Next() != &m_sentinel) {
        throw std::logic_error("Not all unspent flagged entries were cleared");
    }
    return ok;
}

void CCoinsViewCache::DropCleanEntry(const COutPoint& hash)
{
    const auto it = cacheCoins.find(hash);
    if (it != cacheCoins.end() && !it->second.IsDirty() && !it->second.IsFresh()) {
        cachedCoinsUsage -= it->second.coin.DynamicMemoryUsage();
        cacheCoins.erase(it);
    }
}

unsigned int CCoinsViewCache::CacheEntryCount() const { return static_cast<unsigned int>(cacheCoins.size()); }

bool CCoinsViewCache::HasAllInputs(const CTransaction& tx) const
{
    if (tx.IsCoinBase()) return true;
    for (const CTxIn& in : tx.vin) {
        if (!HaveCoin(in.prevout)) return false;
    }
    return true;
}

void CCoinsViewCache::ReallocateCache()
{
    Assert(cacheCoins.size() == 0);
    // Destroying the pool hands every chunk back to the system; the new map draws new hash keys
    // unless the cache is deterministic.
    std::destroy_at(&cacheCoins);
    std::destroy_at(&m_cache_coins_memory_resource);
    std::construct_at(&m_cache_coins_memory_resource);
    std::construct_at(&cacheCoins, 0, SaltedPrevoutHasher{m_deterministic}, CCoinsMap::key_equal{},
                      &m_cache_coins_memory_resource);
}

void CCoinsViewCache::SanityCheck() const
{
    size_t recomputed_usage = 0;
    size_t count_flagged = 0;
    for (const auto& [_, entry] : cacheCoins) {
        unsigned attr = 0;
        if (entry.IsDirty()) attr |= 1;
        if (entry.IsFresh()) attr |= 2;
        if (entry.coin.IsSpent()) attr |= 4;
        // Fresh unspent but not dirty, spent without a flag, and dirty fresh spent cannot happen.
        Assert(attr != 2 && attr != 4 && attr != 7);
        recomputed_usage += entry.coin.DynamicMemoryUsage();
        if (entry.IsDirty() || entry.IsFresh()) ++count_flagged;
    }
    size_t count_linked = 0;
    for (const CoinsCachePair* it = m_sentinel.second.Next(); it != &m_sentinel; it = it->second.Next()) {
        Assert(it->second.Next()->second.Prev() == it);
        Assert(it->second.Prev()->second.Next() == it);
        Assert(it->second.IsDirty() || it->second.IsFresh());
        ++count_linked;
    }
    Assert(count_linked == count_flagged);
    Assert(recomputed_usage == cachedCoinsUsage);
}

std::unique_ptr<CCoinsViewCursor> CCoinsViewCache::Cursor() const
{
    throw std::logic_error("CCoinsViewCache cursor iteration not supported.");
}

const Coin& FindCoinByTxid(const CCoinsViewCache& cache, const Txid& txid, uint64_t bound)
{
    // The caller's bound is the most outputs one block can hold; indexes fit in 32 bits.
    for (uint64_t n = 0; n < bound && n <= COutPoint::NULL_INDEX; ++n) {
        const Coin& alternate = cache.LookupCoin(COutPoint(txid, static_cast<uint32_t>(n)));
        if (!alternate.IsSpent()) return alternate;
    }
    return coinEmpty;
}

namespace {
template <typename ReturnType, typename Func>
ReturnType ExecuteBackedWrapper(Func func, const std::vector<std::function<void()>>& err_callbacks)
{
    try {
        return func();
    } catch (const std::runtime_error& e) {
        for (const auto& f : err_callbacks) f();
        LogError("Error reading from database: %s\n", e.what());
        // Going on with a view that may be wrong could corrupt the chainstate; no shutdown sequence
        // can write anything trustworthy either.
        std::abort();
    }
}
} // namespace

std::optional<Coin> CCoinsViewErrorCatcher::GetCoin(const COutPoint& outpoint) const
{
    return ExecuteBackedWrapper<std::optional<Coin>>([&]() { return CCoinsViewBacked::GetCoin(outpoint); },
                                                     m_err_callbacks);
}

bool CCoinsViewErrorCatcher::HaveCoin(const COutPoint& outpoint) const
{
    return ExecuteBackedWrapper<bool>([&]() { return CCoinsViewBacked::HaveCoin(outpoint); }, m_err_callbacks);
}
