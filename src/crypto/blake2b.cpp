/*
 * Computes unkeyed BLAKE2b digests, either as a stream or for a batch of equal-length messages. A
 * stream runs init, then any number of updates, then one final; the shared state carries the
 * chaining words, byte counter, final flags and a one-block buffer between these calls. The batch
 * entry point picks multi-lane routines for the processor on first use, keeps them in process-wide
 * atomics and hands leftover messages to the one-shot hash. Newly installed routines are compared
 * with that portable hash, and a mismatch aborts the process.
 */
#include <crypto/blake2b.h>

#include <crypto/blake2b_impl.h>
#include <crypto/cleanse.h>
#include <crypto/common.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
using blake2b_detail::IV;
using blake2b_detail::SIGMA;

// n must lie in 1..63, since a shift by 64 is undefined for a 64-bit value.
inline uint64_t RotR(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline __attribute__((always_inline)) void G(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d, uint64_t x, uint64_t y)
{
    a = a + b + x;
    d = RotR(d ^ a, 32);
    c = c + d;
    b = RotR(b ^ c, 24);
    a = a + b + y;
    d = RotR(d ^ a, 16);
    c = c + d;
    b = RotR(b ^ c, 63);
}

// Counts message bytes in 128 bits. An unsigned sum smaller than its addend has wrapped: 2^64 -
// 128 plus 128 leaves t[0] = 0, which is below 128, so t[1] gains one.
inline void IncrementCounter(blake2b_state* S, uint64_t inc)
{
    S->t[0] += inc;
    S->t[1] += (S->t[0] < inc);
}
} // namespace

void blake2b_compress(blake2b_state* S, const uint8_t block[BLAKE2B_BLOCKBYTES])
{
    uint64_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = ReadLE64(block + 8 * i);
    uint64_t v0 = S->h[0], v1 = S->h[1], v2 = S->h[2], v3 = S->h[3], v4 = S->h[4], v5 = S->h[5], v6 = S->h[6], v7 = S->h[7];
    uint64_t v8 = IV[0], v9 = IV[1], v10 = IV[2], v11 = IV[3];
    // The counter and final flags enter the working state here, so callers must update both before
    // compressing.
    uint64_t v12 = IV[4] ^ S->t[0], v13 = IV[5] ^ S->t[1], v14 = IV[6] ^ S->f[0], v15 = IV[7] ^ S->f[1];
    // Twelve rounds, fully unrolled so every message index is a constant.
#pragma GCC unroll 12
    for (int r = 0; r < 12; ++r) {
        const uint8_t* s = SIGMA[r];
        G(v0, v4, v8, v12, m[s[0]], m[s[1]]);
        G(v1, v5, v9, v13, m[s[2]], m[s[3]]);
        G(v2, v6, v10, v14, m[s[4]], m[s[5]]);
        G(v3, v7, v11, v15, m[s[6]], m[s[7]]);
        // The first four calls mix the columns of the 4x4 state, these four its diagonals, so each
        // word reaches other columns within one round.
        G(v0, v5, v10, v15, m[s[8]], m[s[9]]);
        G(v1, v6, v11, v12, m[s[10]], m[s[11]]);
        G(v2, v7, v8, v13, m[s[12]], m[s[13]]);
        G(v3, v4, v9, v14, m[s[14]], m[s[15]]);
    }
    S->h[0] ^= v0 ^ v8;
    S->h[1] ^= v1 ^ v9;
    S->h[2] ^= v2 ^ v10;
    S->h[3] ^= v3 ^ v11;
    S->h[4] ^= v4 ^ v12;
    S->h[5] ^= v5 ^ v13;
    S->h[6] ^= v6 ^ v14;
    S->h[7] ^= v7 ^ v15;
}

int blake2b_init_param(blake2b_state* S, const blake2b_param* P)
{
    std::memset(S, 0, sizeof(*S));
    const uint8_t* p = reinterpret_cast<const uint8_t*>(P);
    // The parameter block is XORed in as eight little-endian words, so its fields must sit at
    // their exact byte offsets. The digest length is among them, which makes a 32-byte digest
    // differ from the first half of a 64-byte one.
    for (int i = 0; i < 8; ++i) S->h[i] = IV[i] ^ ReadLE64(p + 8 * i);
    S->outlen = P->digest_length;
    return 0;
}

int blake2b_init(blake2b_state* S, size_t outlen)
{
    if (outlen == 0 || outlen > BLAKE2B_OUTBYTES) return -1;
    blake2b_param P;
    std::memset(&P, 0, sizeof(P));
    P.digest_length = static_cast<uint8_t>(outlen);
    P.key_length = 0;
    // Fanout 1 and depth 1 select plain sequential hashing rather than a tree.
    P.fanout = 1;
    P.depth = 1;
    return blake2b_init_param(S, &P);
}

// Leaves 1 to 128 bytes buffered after any non-empty input. With 100 bytes held and 50 arriving,
// 28 complete the block, which is compressed, and 22 remain.
int blake2b_update(blake2b_state* S, const void* pin, size_t inlen)
{
    if (inlen == 0) return 0;
    const uint8_t* in = static_cast<const uint8_t*>(pin);
    const size_t left = S->buflen;
    const size_t fill = BLAKE2B_BLOCKBYTES - left;
    // A block is compressed only once more input is known to follow it: the last block always
    // waits for final, which must mark it.
    if (inlen > fill) {
        S->buflen = 0;
        std::memcpy(S->buf + left, in, fill);
        IncrementCounter(S, BLAKE2B_BLOCKBYTES);
        blake2b_compress(S, S->buf);
        in += fill;
        inlen -= fill;
        // Strictly greater, so a remainder of exactly 128 bytes goes to the buffer instead of
        // being compressed as a non-final block.
        while (inlen > BLAKE2B_BLOCKBYTES) {
            IncrementCounter(S, BLAKE2B_BLOCKBYTES);
            blake2b_compress(S, in);
            in += BLAKE2B_BLOCKBYTES;
            inlen -= BLAKE2B_BLOCKBYTES;
        }
    }
    std::memcpy(S->buf + S->buflen, in, inlen);
    S->buflen += inlen;
    return 0;
}

// Writes the length chosen at init, even if outlen is larger. The set final flag makes a second
// call return -1.
int blake2b_final(blake2b_state* S, void* out, size_t outlen)
{
    if (out == nullptr || outlen < S->outlen) return -1;
    if (S->f[0] != 0) return -1;

    // Adds only the real bytes, before zero padding; the padding must not be counted.
    IncrementCounter(S, S->buflen);
    if (S->last_node) S->f[1] = ~uint64_t{0};
    S->f[0] = ~uint64_t{0};
    std::memset(S->buf + S->buflen, 0, BLAKE2B_BLOCKBYTES - S->buflen);
    blake2b_compress(S, S->buf);

    // Serialized in full first because the digest length need not be a multiple of eight.
    uint8_t buffer[BLAKE2B_OUTBYTES];
    for (int i = 0; i < 8; ++i) WriteLE64(buffer + 8 * i, S->h[i]);
    std::memcpy(out, buffer, S->outlen);
    CleanseMemory(buffer, sizeof(buffer));
    return 0;
}

int blake2b_nokey(void* out, size_t outlen, const void* in, size_t inlen)
{
    if (in == nullptr && inlen > 0) return -1;
    if (out == nullptr) return -1;
    if (outlen == 0 || outlen > BLAKE2B_OUTBYTES) return -1;
    blake2b_state S;
    // The results can be ignored: the checks above cover every failure init and final can report
    // here, and update has none.
    blake2b_init(&S, outlen);
    blake2b_update(&S, in, inlen);
    blake2b_final(&S, out, outlen);
    return 0;
}

namespace {
using blake2b_detail::LanesRoutine;

/** The multi-lane routines in use; null means the portable loop alone. Set by Blake2bAutoDetect. */
std::atomic<LanesRoutine> g_lanes8{nullptr};
std::atomic<LanesRoutine> g_lanes4{nullptr};
std::atomic<bool> g_lanes_selected{false};

// The acquire load pairs with the release store in Blake2bAutoDetect, so a thread that sees true
// also sees the routine pointers. The static initializer runs once even with concurrent callers,
// and its second check keeps a selection already made explicitly.
void EnsureLanesSelected()
{
    if (g_lanes_selected.load(std::memory_order_acquire)) return;
    static const bool selected = [] {
        if (!g_lanes_selected.load(std::memory_order_acquire)) Blake2bAutoDetect();
        return true;
    }();
    (void)selected;
}

#if defined(__x86_64__)
bool HaveAVX2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool HaveAVX512F()
{
    __builtin_cpu_init();
    // The runtime checks that the operating system saves the 512-bit and mask state too.
    return __builtin_cpu_supports("avx512f");
}
#endif

/** Runs `count` messages through the installed routines, eight, then four at a time, the rest one by one. */
void RunLanes(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen, size_t count)
{
    // With both routines installed, 15 messages split into 8, 4 and 3 single ones; with only the
    // four-way one, 4, 4, 4 and 3.
    if (const LanesRoutine eight = g_lanes8.load(std::memory_order_relaxed)) {
        for (; count >= 8; count -= 8, in += 8 * inlen, out += 8 * outlen) eight(out, outlen, in, inlen);
    }
    if (const LanesRoutine four = g_lanes4.load(std::memory_order_relaxed)) {
        for (; count >= 4; count -= 4, in += 4 * inlen, out += 4 * outlen) four(out, outlen, in, inlen);
    }
    for (; count; --count, in += inlen, out += outlen) blake2b_nokey(out, outlen, in, inlen);
}

/** Whether the installed routines agree with the portable one on messages of one, several and a
 *  partial block, with a count that leaves a remainder for every routine. */
bool LanesSelfTest()
{
    constexpr size_t COUNT = 15;
    // 300 bytes is two full blocks plus 44 bytes; 128 is one exactly full final block.
    constexpr size_t LENGTHS[] = {0, 40, 128, 300};
    uint8_t in[COUNT * 300];
    for (size_t i = 0; i < sizeof(in); ++i) in[i] = static_cast<uint8_t>(i * 131 + 7);
    for (const size_t inlen : LENGTHS) {
        for (const size_t outlen : {size_t{64}, size_t{32}, size_t{1}}) {
            uint8_t fast[COUNT * 64], ref[COUNT * 64];
            RunLanes(fast, outlen, in, inlen, COUNT);
            for (size_t i = 0; i < COUNT; ++i) blake2b_nokey(ref + i * outlen, outlen, in + i * inlen, inlen);
            if (std::memcmp(fast, ref, COUNT * outlen) != 0) return false;
        }
    }
    return true;
}
} // namespace

std::string Blake2bAutoDetect(blake2b_implementation::UseImplementation use)
{
    LanesRoutine eight{nullptr}, four{nullptr};
    std::string description{"standard"};
#if defined(__x86_64__)
    if ((use & blake2b_implementation::ALLOW_AVX512) && HaveAVX512F()) {
        eight = blake2b_avx512::Hash8;
        description = "avx512(8way)";
    }
    if ((use & blake2b_implementation::ALLOW_AVX2) && HaveAVX2()) {
        four = blake2b_avx2::Hash4;
        description = eight ? description + ";avx2(4way)" : "avx2(4way)";
    }
#else
    (void)use;
#endif
    g_lanes8.store(eight, std::memory_order_relaxed);
    g_lanes4.store(four, std::memory_order_relaxed);
    // Must follow both pointer stores, since it publishes them.
    g_lanes_selected.store(true, std::memory_order_release);
    // A routine that disagrees with the portable one must never serve: stop here.
    if (!LanesSelfTest()) {
        std::fprintf(stderr, "%s:%d %s: Assertion `%s' failed.\n", __FILE__, __LINE__, __func__, "LanesSelfTest()");
        std::abort();
    }
    return description;
}

// Messages lie back to back, inlen bytes apart, and digests outlen bytes apart in the same order.
// A zero count succeeds before any pointer is checked.
int blake2b_nokey_lanes(void* out, size_t outlen, const void* in, size_t inlen, size_t count)
{
    if (count == 0) return 0;
    if (in == nullptr && inlen > 0) return -1;
    if (out == nullptr) return -1;
    if (outlen == 0 || outlen > BLAKE2B_OUTBYTES) return -1;
    EnsureLanesSelected();
    RunLanes(static_cast<uint8_t*>(out), outlen, static_cast<const uint8_t*>(in), inlen, count);
    return 0;
}
