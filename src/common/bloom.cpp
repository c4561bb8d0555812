/*
 * Answers whether a key was seen, using two hash-based sets that can give false positives. The
 * first is a plain bit array; matching a transaction tests its txid, output pushes, spent
 * outpoints and signature script pushes against it, and may add outpoints on the way. The second
 * stores a 2-bit generation code at each position, so that inserting also retires old keys. In
 * both, insertion and lookup must derive the same positions, so tweak, hash count and array size
 * have to stay fixed while keys are held.
 */
#include <common/bloom.h>

#include <hash.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/script.h>
#include <script/solver.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

constexpr double LN2SQUARED = 0.4804530139182014246671025263266649717305529515945455;
constexpr double LN2 = 0.6931471805599453094172321214581765680755001343602552;
/** Bits of the largest filter the sizing constructor makes. */
constexpr double MAX_SIZED_FILTER_BITS = MAX_BLOOM_FILTER_SIZE * 8.0;
/** Seed step between the hash functions. */
constexpr uint32_t HASH_SEED_STEP = 0xFBA4C795;

/** The 36 bytes that stand for an outpoint: txid, then the index little-endian. */
std::array<unsigned char, 36> OutpointKey(const COutPoint& outpoint)
{
    std::array<unsigned char, 36> key;
    std::copy(outpoint.hash.begin(), outpoint.hash.end(), key.begin());
    // Written byte by byte so the key does not depend on the machine's byte order: index 258
    // becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i) key[32 + i] = static_cast<unsigned char>(outpoint.n >> (8 * i));
    return key;
}

/** Calls found(push) for each non-empty push until it returns true or the script stops parsing. */
template <typename F>
bool AnyPush(const CScript& script, F found)
{
    std::vector<unsigned char> data;
    opcodetype opcode;
    auto pc = script.begin();
    while (pc < script.end()) {
        // A malformed push ends the scan without an error; the pushes before it have already been
        // offered to found.
        if (!ReadScriptOp(pc, script.end(), opcode, &data)) break;
        if (!data.empty() && found(data)) return true;
    }
    return false;
}

uint32_t SeededHash(uint32_t n_hash, uint32_t tweak, std::span<const unsigned char> key)
{
    // The seed wraps modulo 2^32, which is well defined for unsigned values.
    return MurmurHash3(n_hash * HASH_SEED_STEP + tweak, key);
}

} // namespace

BloomFilter::BloomFilter(uint32_t n_elements, double fp_rate, uint32_t tweak, uint8_t flags)
    : m_tweak{tweak}, m_flags{flags}
{
    // Degenerate sizes (no elements, a rate outside (0, 1)) give the empty, match-all filter.
    const double bits = -1.0 * n_elements * std::log(fp_rate) / LN2SQUARED;
    // The cap is applied while the size is still a double, since converting an out-of-range double
    // to an integer is undefined. Rounding down can leave nothing: one element at rate 0.5 needs
    // 1.44 bits, hence 0 bytes and a match-all filter.
    const size_t bytes = (n_elements > 0 && bits > 0) ? static_cast<size_t>(std::min(bits, MAX_SIZED_FILTER_BITS)) / 8 : 0;
    m_data.assign(bytes, 0);
    if (bytes > 0) {
        // Bits per element is a whole number before the factor ln 2: 10 elements at rate 0.01 give
        // 95 bits, 11 bytes, 88 / 10 = 8 and so 5 hash functions.
        const double per_element = static_cast<double>(static_cast<uint64_t>(bytes) * 8 / n_elements);
        m_hash_count = static_cast<uint32_t>(std::min(per_element * LN2, static_cast<double>(MAX_HASH_FUNCS)));
    }
}

// Requires data, or the remainder would divide by zero; Insert and Contains return early on an
// empty filter.
uint32_t BloomFilter::Hash(uint32_t n_hash, std::span<const unsigned char> key) const
{
    return SeededHash(n_hash, m_tweak, key) % (static_cast<uint32_t>(m_data.size()) * 8);
}

void BloomFilter::Insert(std::span<const unsigned char> key)
{
    if (m_data.empty()) return;
    for (uint32_t i = 0; i < m_hash_count; ++i) {
        const uint32_t bit = Hash(i, key);
        // Bit 19, for example, is bit 3 of byte 2.
        m_data[bit >> 3] |= static_cast<unsigned char>(1 << (bit & 7));
    }
}

void BloomFilter::InsertOutpoint(const COutPoint& outpoint)
{
    Insert(OutpointKey(outpoint));
}

bool BloomFilter::Contains(std::span<const unsigned char> key) const
{
    if (m_data.empty()) return true;
    for (uint32_t i = 0; i < m_hash_count; ++i) {
        const uint32_t bit = Hash(i, key);
        // One clear bit proves the key was not inserted; all bits set may be coincidence.
        if (!(m_data[bit >> 3] & (1 << (bit & 7)))) return false;
    }
    return true;
}

bool BloomFilter::ContainsOutpoint(const COutPoint& outpoint) const
{
    return Contains(OutpointKey(outpoint));
}

bool BloomFilter::IsWithinSizeConstraints() const
{
    return m_data.size() <= MAX_BLOOM_FILTER_SIZE && m_hash_count <= MAX_HASH_FUNCS;
}

bool BloomFilter::MatchAndUpdate(const CTransaction& tx)
{
    if (m_data.empty()) return true;
    const Txid& txid = tx.GetHash();
    bool found = Contains(std::span{txid.begin(), txid.end()});
    const uint8_t mode = m_flags & BLOOM_UPDATE_MASK;
    // There is no early exit, even after a txid match, because each matching output may have to
    // add its own outpoint. A txid match alone adds none, and neither does mode value 3.
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        const CScript& script = tx.vout[i].scriptPubKey;
        if (!AnyPush(script, [&](const std::vector<unsigned char>& push) { return Contains(push); })) continue;
        found = true;
        if (mode == BLOOM_UPDATE_ALL) {
            InsertOutpoint(COutPoint{txid, i});
        } else if (mode == BLOOM_UPDATE_P2PUBKEY_ONLY) {
            std::vector<std::vector<unsigned char>> solutions;
            const TxoutType type = ClassifyOutputScript(script, solutions);
            if (type == TxoutType::PUBKEY || type == TxoutType::MULTISIG) InsertOutpoint(COutPoint{txid, i});
        }
    }
    // Inputs decide only the result and change nothing, so from here the first match can end the
    // search.
    if (found) return true;
    for (const CTxIn& in : tx.vin) {
        if (ContainsOutpoint(in.prevout)) return true;
        if (AnyPush(in.scriptSig, [&](const std::vector<unsigned char>& push) { return Contains(push); })) return true;
    }
    return false;
}

RollingBloomFilter::RollingBloomFilter(uint32_t n_elements, double fp_rate)
{
    // Sizes come from the node's own constants; anything else is a programming error.
    Assert(n_elements > 0);
    Assert(fp_rate > 0.0 && fp_rate < 1.0);
    const double log_rate = std::log(fp_rate);
    // Rate 0.001 gives 9.97, rounded to 10 hash functions.
    m_hash_count = std::clamp(static_cast<int>(std::lround(log_rate / std::log(0.5))), 1, static_cast<int>(MAX_HASH_FUNCS));
    // Rounded up so that two full generations cover n_elements: 5 keys give 3 per generation.
    m_per_generation = (n_elements + 1) / 2;
    const uint32_t max_elements = m_per_generation * 3;
    // Sized for three full generations, the most held at once: 100 elements at rate 0.001 give 150
    // keys, 2157 bits and 34 word pairs.
    const uint32_t bits = static_cast<uint32_t>(std::ceil(-1.0 * m_hash_count * max_elements / std::log(1.0 - std::exp(log_rate / m_hash_count))));
    // Word pairs: each position has one bit in either word of its pair.
    m_words.assign((static_cast<uint64_t>(bits) + 63) / 64 * 2, 0);
    Reset();
}

namespace {
/** Maps a 32-bit hash onto [0, n) by multiply and shift. */
inline uint32_t FastRange32(uint32_t h, uint32_t n)
{
    // The result follows the high bits of h, while callers take the bit index from the low six: h
    // = 0x80000000 with n = 10 gives 5.
    return static_cast<uint32_t>((static_cast<uint64_t>(h) * n) >> 32);
}
} // namespace

void RollingBloomFilter::Insert(std::span<const unsigned char> key)
{
    if (m_in_generation == m_per_generation) {
        m_in_generation = 0;
        ++m_generation;
        // Code 0 marks an empty position, so the codes run 1, 2, 3 and back to 1.
        if (m_generation == 4) m_generation = 1;
        const uint64_t m1 = (m_generation & 1) ? ~uint64_t{0} : 0;
        const uint64_t m2 = (m_generation & 2) ? ~uint64_t{0} : 0;
        // Empty every position whose code is the new generation's: the oldest entries.
        for (size_t p = 0; p < m_words.size(); p += 2) {
            const uint64_t w1 = m_words[p];
            const uint64_t w2 = m_words[p + 1];
            // A mask bit is 0 only where both words equal the new code. For generation 1 that is
            // first word 1, second word 0; codes 2 and 3 survive.
            const uint64_t mask = (w1 ^ m1) | (w2 ^ m2);
            m_words[p] = w1 & mask;
            m_words[p + 1] = w2 & mask;
        }
    }
    ++m_in_generation;
    const uint32_t n_words = static_cast<uint32_t>(m_words.size());
    for (int i = 0; i < m_hash_count; ++i) {
        const uint32_t h = SeededHash(static_cast<uint32_t>(i), m_tweak, key);
        const int bit = h & 0x3F;
        const uint32_t pos = FastRange32(h, n_words);
        uint64_t& first = m_words[pos & ~uint32_t{1}];
        uint64_t& second = m_words[pos | 1];
        // Clearing before setting replaces an older code, so inserting a key again renews it.
        first = (first & ~(uint64_t{1} << bit)) | (static_cast<uint64_t>(m_generation & 1) << bit);
        second = (second & ~(uint64_t{1} << bit)) | (static_cast<uint64_t>(m_generation >> 1) << bit);
    }
}

bool RollingBloomFilter::Contains(std::span<const unsigned char> key) const
{
    const uint32_t n_words = static_cast<uint32_t>(m_words.size());
    for (int i = 0; i < m_hash_count; ++i) {
        const uint32_t h = SeededHash(static_cast<uint32_t>(i), m_tweak, key);
        const int bit = h & 0x3F;
        const uint32_t pos = FastRange32(h, n_words);
        // Any nonzero code counts as present, whichever generation wrote it.
        if (!(((m_words[pos & ~uint32_t{1}] | m_words[pos | 1]) >> bit) & 1)) return false;
    }
    return true;
}

void RollingBloomFilter::Reset()
{
    // The tweak may change only together with clearing the words, as keys stored under the old one
    // could no longer be found.
    m_tweak = FastRandomContext().rand32();
    m_in_generation = 0;
    m_generation = 1;
    std::fill(m_words.begin(), m_words.end(), 0);
}
