#ifndef TARNWICK_CUCKOOCACHE_H
#define TARNWICK_CUCKOOCACHE_H

#include <crypto/common.h>
#include <uint256.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

/** Hashes of a cache entry that is already a salted hash: its eight 32-bit little-endian words. */
struct CuckooEntryHasher {
    std::array<uint32_t, 8> operator()(const uint256& entry) const noexcept
    {
        std::array<uint32_t, 8> h;
        const unsigned char* p = entry.data();
        for (int k = 0; k < 8; ++k) h[k] = ReadLE32(p + 4 * k);
        return h;
    }
};

/**
 * Fixed-size set of validation results. Nothing is allocated after Setup. When
 * full it overwrites collectable entries, relocates residents along a short
 * cuckoo path, and ages entries by epochs so that entries still in use survive.
 *
 * Contains() may run from several threads at once (its only write is an atomic
 * bit operation); Insert() and Setup() must be exclusive of every other call.
 */
template <typename Element, typename Hash = CuckooEntryHasher>
class CuckooCache
{
public:
    CuckooCache() = default;
    CuckooCache(const CuckooCache&) = delete;
    CuckooCache& operator=(const CuckooCache&) = delete;

    /** Size the cache to max(2, new_size) slots, all collectable. Returns the slot count. */
    uint32_t Setup(uint32_t new_size)
    {
        m_size = std::max<uint32_t>(2, new_size);
        m_depth_limit = static_cast<uint8_t>(std::log2(static_cast<float>(m_size)));
        m_table.resize(m_size);
        m_collection_flags = std::make_unique<std::atomic<uint8_t>[]>((m_size + 7) / 8);
        for (uint32_t i = 0; i < (m_size + 7) / 8; ++i) m_collection_flags[i].store(0xff);
        m_epoch_flags.resize(m_size);
        // 45 * size wraps in 32 bits for huge tables; kept as is so sizing stays reproducible.
        const uint32_t scaled = static_cast<uint32_t>(45u * m_size);
        m_epoch_size = std::max<uint32_t>(1, scaled / 100);
        m_epoch_heuristic_counter = m_epoch_size;
        return m_size;
    }

    /** Setup with as many 32-byte slots as the byte budget holds. */
    uint32_t SetupBytes(size_t bytes)
    {
        const size_t slots = bytes / sizeof(Element);
        const uint32_t n = slots > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                       : static_cast<uint32_t>(slots);
        return Setup(n);
    }

    /** True if the entry is held; with erase, its slot becomes collectable (the entry stays findable). */
    bool Contains(const Element& e, bool erase) const
    {
        const auto locs = Locations(e);
        for (uint32_t loc : locs) {
            if (m_table[loc] == e) {
                if (erase) AllowErase(loc);
                return true;
            }
        }
        return false;
    }

    /** Add an entry. Never fails; at worst one entry (new or relocated) is dropped. */
    void Insert(Element e)
    {
        EpochCheck();
        auto locs = Locations(e);
        for (uint32_t loc : locs) {
            if (m_table[loc] == e) {
                PleaseKeep(loc);
                m_epoch_flags[loc] = true;
                return;
            }
        }
        bool last_epoch = true;
        std::optional<uint32_t> last_loc;
        for (uint8_t depth = 0; depth < m_depth_limit; ++depth) {
            for (uint32_t loc : locs) {
                if (IsCollectable(loc)) {
                    m_table[loc] = std::move(e);
                    PleaseKeep(loc);
                    m_epoch_flags[loc] = last_epoch;
                    return;
                }
            }
            size_t victim_pos = 1;
            if (last_loc) {
                const auto it = std::find(locs.begin(), locs.end(), *last_loc);
                if (it != locs.end()) victim_pos = (static_cast<size_t>(it - locs.begin()) + 1) % locs.size();
            }
            const uint32_t victim = locs[victim_pos];
            std::swap(m_table[victim], e);
            const bool victim_epoch = m_epoch_flags[victim];
            m_epoch_flags[victim] = last_epoch;
            last_epoch = victim_epoch;
            last_loc = victim;
            locs = Locations(e);
        }
        // Depth limit used up: the entry in hand is dropped.
    }

    /** The aging step Insert runs first. */
    void EpochCheck()
    {
        if (m_epoch_heuristic_counter != 0) {
            --m_epoch_heuristic_counter;
            return;
        }
        uint32_t live = 0;
        for (uint32_t i = 0; i < m_size; ++i) {
            live += (m_epoch_flags[i] && !IsCollectable(i)) ? 1 : 0;
        }
        if (live < m_epoch_size) {
            m_epoch_heuristic_counter = std::max<uint32_t>(m_epoch_size / 16, m_epoch_size - live);
            return;
        }
        for (uint32_t i = 0; i < m_size; ++i) {
            if (m_epoch_flags[i]) {
                m_epoch_flags[i] = false;
            } else {
                AllowErase(i);
            }
        }
        m_epoch_heuristic_counter = m_epoch_size;
    }

    uint32_t Size() const { return m_size; }
    uint8_t DepthLimit() const { return m_depth_limit; }
    uint32_t EpochSize() const { return m_epoch_size; }

    /** Slot indexes of an entry, in hash order (they may coincide). */
    std::array<uint32_t, 8> Locations(const Element& e) const
    {
        const auto h = m_hasher(e);
        std::array<uint32_t, 8> locs;
        for (size_t k = 0; k < 8; ++k) {
            locs[k] = static_cast<uint32_t>((static_cast<uint64_t>(h[k]) * static_cast<uint64_t>(m_size)) >> 32);
        }
        return locs;
    }

    /** Whether a slot may be overwritten. */
    bool IsCollectable(uint32_t slot) const
    {
        return (m_collection_flags[slot >> 3].load() >> (slot & 7)) & 1;
    }

private:
    void AllowErase(uint32_t slot) const
    {
        m_collection_flags[slot >> 3].fetch_or(static_cast<uint8_t>(1u << (slot & 7)));
    }
    void PleaseKeep(uint32_t slot) const
    {
        m_collection_flags[slot >> 3].fetch_and(static_cast<uint8_t>(~(1u << (slot & 7))));
    }

    std::vector<Element> m_table;
    uint32_t m_size{0};
    std::unique_ptr<std::atomic<uint8_t>[]> m_collection_flags;
    std::vector<bool> m_epoch_flags;
    uint32_t m_epoch_heuristic_counter{0};
    uint32_t m_epoch_size{0};
    uint8_t m_depth_limit{0};
    Hash m_hasher;
};

#endif // TARNWICK_CUCKOOCACHE_H
