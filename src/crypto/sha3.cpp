/*
 * Computes SHA3-256 by xoring input into a 25-lane state and permuting it with KeccakF whenever 17
 * lanes have been absorbed. Write takes whole 8-byte lanes straight from the input and keeps a
 * shorter tail in m_buffer for the next call. Finalize pads that tail, permutes once more and
 * emits the first four lanes. It leaves both counters as they were, so a new message needs Reset
 * first.
 */
#include <crypto/sha3.h>

#include <crypto/common.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {
// A zero offset occurs in RHO[0], and without the special case it would shift by 64, which is
// undefined.
inline uint64_t RotL(uint64_t x, int n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }

constexpr uint64_t RC[24] = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808aull, 0x8000000080008000ull,
    0x000000000000808bull, 0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull,
    0x000000000000008aull, 0x0000000000000088ull, 0x0000000080008009ull, 0x000000008000000aull,
    0x000000008000808bull, 0x800000000000008bull, 0x8000000000008089ull, 0x8000000000008003ull,
    0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800aull, 0x800000008000000aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull};

// Rotation offsets of rho, indexed by lane x + 5y.
constexpr int RHO[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};

[[noreturn]] void AssertFail(const char* file, int line, const char* func, const char* expr)
{
    std::fprintf(stderr, "%s:%d %s: Assertion `%s' failed.\n", file, line, func, expr);
    std::abort();
}
} // namespace

void KeccakF(uint64_t (&st)[25])
{
    for (int round = 0; round < 24; ++round) {
        // Theta.
        uint64_t c[5], d[5];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) c[x] = st[x] ^ st[x + 5] ^ st[x + 10] ^ st[x + 15] ^ st[x + 20];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ RotL(c[(x + 1) % 5], 1);
        // Rho and pi: lane (x, y) moves to (y, 2x + 3y).
        uint64_t b[25];
#pragma GCC unroll 25
        for (int i = 0; i < 25; ++i) {
            const int x = i % 5, y = i / 5;
            // Lane 6 (x = 1, y = 1) is rotated by 44 and lands in b[1]. The separate array is
            // needed because writing into st would destroy lanes not yet read.
            b[y + 5 * ((2 * x + 3 * y) % 5)] = RotL(st[i] ^ d[x], RHO[i]);
        }
        // Chi.
#pragma GCC unroll 25
        for (int i = 0; i < 25; ++i) {
            const int x = i % 5, row = i - x;
            // All three inputs come from b, so overwriting st in order does not disturb later
            // lanes of the row.
            st[i] = b[i] ^ (~b[row + (x + 1) % 5] & b[row + (x + 2) % 5]);
        }
        // Iota.
        st[0] ^= RC[round];
    }
}

SHA3_256& SHA3_256::Write(std::span<const unsigned char> data)
{
    // With 5 bytes held and 4 arriving, 3 complete the lane and 1 is left over. Input too short to
    // complete it skips to the append at the end.
    if (m_bufsize && data.size() >= sizeof(m_buffer) - m_bufsize) {
        // Complete the partial lane.
        const size_t take = sizeof(m_buffer) - m_bufsize;
        std::copy(data.begin(), data.begin() + take, m_buffer + m_bufsize);
        data = data.subspan(take);
        m_state[m_pos++] ^= ReadLE64(m_buffer);
        m_bufsize = 0;
        if (m_pos == RATE_BUFFERS) {
            KeccakF(m_state);
            m_pos = 0;
        }
    }
    // This loop runs only with an empty m_buffer: either nothing was held, or the step above has
    // just absorbed it.
    while (data.size() >= sizeof(m_buffer)) {
        // Whole lanes straight from the input.
        m_state[m_pos++] ^= ReadLE64(data.data());
        data = data.subspan(8);
        if (m_pos == RATE_BUFFERS) {
            KeccakF(m_state);
            m_pos = 0;
        }
    }
    if (!data.empty()) {
        std::copy(data.begin(), data.end(), m_buffer + m_bufsize);
        m_bufsize += data.size();
    }
    return *this;
}

SHA3_256& SHA3_256::Finalize(std::span<unsigned char> output)
{
    if (!(output.size() == OUTPUT_SIZE)) AssertFail(__FILE__, __LINE__, __func__, "output.size() == OUTPUT_SIZE");
    // At most 7 bytes are held here, so there is always room for the padding byte; zeroing clears
    // stale bytes behind the tail.
    std::fill(m_buffer + m_bufsize, m_buffer + sizeof(m_buffer), 0);
    m_buffer[m_bufsize] ^= 0x06;
    m_state[m_pos] ^= ReadLE64(m_buffer);
    // Sets the last bit of the rate. If m_pos is 16, both padding marks fall in this lane and xor
    // keeps both.
    m_state[RATE_BUFFERS - 1] ^= 0x8000000000000000ull;
    KeccakF(m_state);
    for (unsigned i = 0; i < 4; ++i) WriteLE64(output.data() + 8 * i, m_state[i]);
    return *this;
}

SHA3_256& SHA3_256::Reset()
{
    std::fill(std::begin(m_state), std::end(m_state), 0);
    m_bufsize = 0;
    m_pos = 0;
    return *this;
}
