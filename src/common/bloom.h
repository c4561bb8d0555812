#ifndef TARNWICK_COMMON_BLOOM_H
#define TARNWICK_COMMON_BLOOM_H

#include <serialize.h>

#include <cstdint>
#include <span>
#include <vector>

class COutPoint;
class CTransaction;

/** Largest filter a peer may load, in bytes. */
static constexpr unsigned int MAX_BLOOM_FILTER_SIZE = 36000;
/** Largest number of hash functions a peer's filter may use. */
static constexpr unsigned int MAX_HASH_FUNCS = 50;

/** What a match adds to the filter: the low two bits of its flags. */
enum bloomflags : uint8_t {
    BLOOM_UPDATE_NONE = 0,
    BLOOM_UPDATE_ALL = 1,
    //! Only outputs paying to a public key or a bare multisig add their outpoint.
    BLOOM_UPDATE_P2PUBKEY_ONLY = 2,
    BLOOM_UPDATE_MASK = 3,
};

/**
 * The filter a light client loads into its peer: the node then relays and serves only what matches.
 * A filter without data matches everything and stays empty.
 */
class BloomFilter
{
public:
    /** Sized for n elements at the false-positive rate; no path of the node builds one itself. */
    BloomFilter(uint32_t n_elements, double fp_rate, uint32_t tweak, uint8_t flags);
    /** The empty filter, which matches everything; a payload read replaces it. */
    BloomFilter() = default;

    SERIALIZE_METHODS(BloomFilter, obj) { READWRITE(obj.m_data, obj.m_hash_count, obj.m_tweak, obj.m_flags); }

    void Insert(std::span<const unsigned char> key);
    void InsertOutpoint(const COutPoint& outpoint);
    bool Contains(std::span<const unsigned char> key) const;
    bool ContainsOutpoint(const COutPoint& outpoint) const;

    /** Whether the filter is within what a peer may load (36,000 bytes, 50 hash functions). */
    bool IsWithinSizeConstraints() const;

    /**
     * Whether the transaction concerns the filter's owner: its txid, a push in one of its output
     * scripts, an outpoint it spends or a push in a signature script. A matched output's outpoint is
     * added as the update mode says, so that its later spend matches too. Witnesses are not read.
     */
    bool MatchAndUpdate(const CTransaction& tx);

private:
    uint32_t Hash(uint32_t n_hash, std::span<const unsigned char> key) const;

    std::vector<unsigned char> m_data;
    uint32_t m_hash_count{0};
    uint32_t m_tweak{0};
    uint8_t m_flags{0};
};

/** Reads a "filterload" payload. */
template <typename Stream>
void UnserializeBloomFilter(Stream& s, BloomFilter& filter)
{
    s >> filter;
}

/**
 * Remembers about the last N keys at a fixed false-positive rate in fixed memory: keys go into one of
 * three generations of (N + 1) / 2 entries, and starting a new generation forgets the oldest one.
 * Each bit position holds a 2-bit generation code spread over a pair of words.
 */
class RollingBloomFilter
{
public:
    /** Remembers at least the last n_elements keys; fp_rate must lie strictly between 0 and 1. */
    RollingBloomFilter(uint32_t n_elements, double fp_rate);

    void Insert(std::span<const unsigned char> key);
    bool Contains(std::span<const unsigned char> key) const;

    /** Forgets everything and draws a new tweak. */
    void Reset();

    int HashCount() const { return m_hash_count; }
    size_t WordCount() const { return m_words.size(); }
    uint32_t PerGeneration() const { return m_per_generation; }

private:
    uint32_t m_per_generation;
    uint32_t m_in_generation{0};
    uint32_t m_generation{1};
    std::vector<uint64_t> m_words;
    uint32_t m_tweak{0};
    int m_hash_count;
};

#endif // TARNWICK_COMMON_BLOOM_H
