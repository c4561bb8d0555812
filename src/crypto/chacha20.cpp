// Assertions here guard buffer sizes and must stay active in every build.
#undef NDEBUG
#include <crypto/chacha20.h>

#include <crypto/chacha20_impl.h>
#include <crypto/cleanse.h>
#include <crypto/common.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The arguments are pasted in several times and assigned to, so they must be plain variables. The
// expansion is a bare run of statements, so it cannot serve as the unbraced body of an if or a
// loop.
#define QUARTERROUND(a, b, c, d) \
    a += b; d = std::rotl(d ^ a, 16); \
    c += d; b = std::rotl(b ^ c, 12); \
    a += b; d = std::rotl(d ^ a, 8);  \
    c += d; b = std::rotl(b ^ c, 7);

// Four quarter rounds down the columns of the 4x4 word state, then four along its diagonals, so
// that each column's changes spread into the others. It works on variables named x0 to x15 in the
// enclosing scope.
#define DOUBLEROUND() \
    QUARTERROUND(x0, x4, x8, x12) \
    QUARTERROUND(x1, x5, x9, x13) \
    QUARTERROUND(x2, x6, x10, x14) \
    QUARTERROUND(x3, x7, x11, x15) \
    QUARTERROUND(x0, x5, x10, x15) \
    QUARTERROUND(x1, x6, x11, x12) \
    QUARTERROUND(x2, x7, x8, x13) \
    QUARTERROUND(x3, x4, x9, x14)

// "expand 32-byte k"
constexpr uint32_t C0 = 0x61707865, C1 = 0x3320646e, C2 = 0x79622d32, C3 = 0x6b206574;

/** Runs `blocks` blocks from the state in `input`, writing (or XORing `in` into) `out`, and stores
 *  the advanced counter and first nonce part back. */
inline void ChaChaBlocks(uint32_t* input, const unsigned char* in, unsigned char* out, size_t blocks)
{
    // The stored state leaves out the four constant words, so input[i] is word i + 4 of the ChaCha
    // state: key in words 4 to 11, block counter in 12, nonce in 13 to 15. Only words 12 and 13
    // change from block to block.
    const uint32_t j4 = input[0], j5 = input[1], j6 = input[2], j7 = input[3];
    const uint32_t j8 = input[4], j9 = input[5], j10 = input[6], j11 = input[7];
    uint32_t j12 = input[8], j13 = input[9];
    const uint32_t j14 = input[10], j15 = input[11];

    for (; blocks; --blocks) {
        uint32_t x0 = C0, x1 = C1, x2 = C2, x3 = C3;
        uint32_t x4 = j4, x5 = j5, x6 = j6, x7 = j7, x8 = j8, x9 = j9, x10 = j10, x11 = j11;
        uint32_t x12 = j12, x13 = j13, x14 = j14, x15 = j15;

        // Ten double rounds make the 20 rounds of ChaCha20.
        DOUBLEROUND() DOUBLEROUND() DOUBLEROUND() DOUBLEROUND() DOUBLEROUND()
        DOUBLEROUND() DOUBLEROUND() DOUBLEROUND() DOUBLEROUND() DOUBLEROUND()

        x0 += C0; x1 += C1; x2 += C2; x3 += C3;
        // The starting words are added back because the rounds alone are invertible: without this
        // step, a known keystream block could be run backwards to the key.
        x4 += j4; x5 += j5; x6 += j6; x7 += j7;
        x8 += j8; x9 += j9; x10 += j10; x11 += j11;
        x12 += j12; x13 += j13; x14 += j14; x15 += j15;

        // A null `in` selects raw keystream. Otherwise all 64 input bytes are read before any
        // output is written, so `in` and `out` may be the same buffer.
        if (in) {
            x0 ^= ReadLE32(in + 0); x1 ^= ReadLE32(in + 4); x2 ^= ReadLE32(in + 8); x3 ^= ReadLE32(in + 12);
            x4 ^= ReadLE32(in + 16); x5 ^= ReadLE32(in + 20); x6 ^= ReadLE32(in + 24); x7 ^= ReadLE32(in + 28);
            x8 ^= ReadLE32(in + 32); x9 ^= ReadLE32(in + 36); x10 ^= ReadLE32(in + 40); x11 ^= ReadLE32(in + 44);
            x12 ^= ReadLE32(in + 48); x13 ^= ReadLE32(in + 52); x14 ^= ReadLE32(in + 56); x15 ^= ReadLE32(in + 60);
            in += 64;
        }
        WriteLE32(out + 0, x0); WriteLE32(out + 4, x1); WriteLE32(out + 8, x2); WriteLE32(out + 12, x3);
        WriteLE32(out + 16, x4); WriteLE32(out + 20, x5); WriteLE32(out + 24, x6); WriteLE32(out + 28, x7);
        WriteLE32(out + 32, x8); WriteLE32(out + 36, x9); WriteLE32(out + 40, x10); WriteLE32(out + 44, x11);
        WriteLE32(out + 48, x12); WriteLE32(out + 52, x13); WriteLE32(out + 56, x14); WriteLE32(out + 60, x15);
        out += 64;

        // The counter and the nonce's first part form one 64-bit block counter, low word first.
        ++j12;
        // After a Seek to counter 0xffffffff with first nonce part 5, for example, the second
        // block runs with counter 0 and first part 6. Streams whose nonces differ only in that
        // first part are therefore stretches of one long sequence and overlap if one runs far
        // enough.
        if (j12 == 0) ++j13;
    }
    input[8] = j12;
    input[9] = j13;
}

#undef DOUBLEROUND
#undef QUARTERROUND

/** A routine for runs of whole blocks that may stop short of the end (returns the blocks done). */
using BlocksRoutine = size_t (*)(uint32_t* input, const unsigned char* in, unsigned char* out, size_t blocks);

/** The processor-specific routine, or null for the portable one alone. Set only by ChaCha20AutoDetect. */
BlocksRoutine g_chacha20_blocks{nullptr};

// The installed routine takes as many blocks as it can and the portable one finishes the rest. If
// it does 16 of 19 blocks, the pointers move on by 1024 bytes and 3 blocks remain. This relies on
// the routine leaving the advanced counter in `input`, since ChaChaBlocks resumes from there.
inline void RunBlocks(uint32_t* input, const unsigned char* in, unsigned char* out, size_t blocks)
{
    if (g_chacha20_blocks) {
        const size_t done = g_chacha20_blocks(input, in, out, blocks);
        // A null `in` must stay null, as it is what tells ChaChaBlocks to write plain keystream.
        if (in) in += done * 64;
        out += done * 64;
        blocks -= done;
    }
    if (blocks) ChaChaBlocks(input, in, out, blocks);
}

#if defined(__x86_64__) || defined(__i386__)
bool HaveAVX2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool HaveAVX512VL()
{
    __builtin_cpu_init();
    // The runtime checks that the operating system saves the 512-bit and mask state too.
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
}
#endif

/** Whether the installed routine agrees with the portable one, across the counter's 32-bit wrap,
 *  for keystream and XOR, on unaligned buffers and with a remainder that is not a whole batch. */
bool SelfTest()
{
    // Two batches of eight and three blocks over, so an eight-way routine meets both full batches
    // and a remainder.
    constexpr size_t BLOCKS = 19;
    uint32_t state_fast[12], state_ref[12];
    for (uint32_t i = 0; i < 12; ++i) state_fast[i] = state_ref[i] = 0x9e3779b9u * (i + 1);
    state_fast[8] = state_ref[8] = 0xfffffff7u; // wraps after 9 blocks
    // The spare byte lets each buffer be used from offset 1, which breaks any vector alignment.
    unsigned char in[1 + BLOCKS * 64], fast[1 + BLOCKS * 64], ref[1 + BLOCKS * 64];
    for (size_t i = 0; i < sizeof(in); ++i) in[i] = static_cast<unsigned char>(i * 7 + 3);
    for (const bool xor_input : {false, true}) {
        const unsigned char* src = xor_input ? in + 1 : nullptr;
        RunBlocks(state_fast, src, fast + 1, BLOCKS);
        ChaChaBlocks(state_ref, src, ref + 1, BLOCKS);
        if (std::memcmp(fast + 1, ref + 1, BLOCKS * 64) != 0) return false;
        // The stored state must match as well as the output: a wrong counter would only show in
        // the following call, as repeated or skipped keystream.
        if (std::memcmp(state_fast, state_ref, sizeof(state_fast)) != 0) return false;
    }
    return true;
}

inline const unsigned char* UC(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
inline unsigned char* UC(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

} // namespace

std::string ChaCha20AutoDetect(chacha20_implementation::UseImplementation use)
{
    // Starting from null lets a later call with fewer permissions return to the portable routine.
    // SelfTest goes through RunBlocks, so the choice has to be installed before it is tested.
    g_chacha20_blocks = nullptr;
    std::string description{"standard"};
#if defined(__x86_64__) || defined(__i386__)
    if ((use & chacha20_implementation::ALLOW_AVX512) && HaveAVX512VL()) {
        g_chacha20_blocks = chacha20_avx512::Blocks8;
        description = "avx512vl(8way)";
    } else if ((use & chacha20_implementation::ALLOW_AVX2) && HaveAVX2()) {
        g_chacha20_blocks = chacha20_avx2::Blocks8;
        description = "avx2(8way)";
    }
#else
    (void)use;
#endif
    // A routine that disagrees with the portable one must never serve: stop here.
    if (!SelfTest()) {
        std::fprintf(stderr, "%s:%d %s: Assertion `%s' failed.\n", __FILE__, __LINE__, __func__, "SelfTest()");
        std::abort();
    }
    return description;
}

ChaCha20Aligned::ChaCha20Aligned(std::span<const std::byte> key) noexcept
{
    SetKey(key);
}

ChaCha20Aligned::~ChaCha20Aligned()
{
    CleanseMemory(input, sizeof(input));
}

void ChaCha20Aligned::SetKey(std::span<const std::byte> key) noexcept
{
    // Checked before the loop below reads 32 bytes from the span.
    assert(key.size() == KEYLEN);
    for (int i = 0; i < 8; ++i) input[i] = ReadLE32(UC(key.data()) + 4 * i);
    input[8] = 0;
    input[9] = 0;
    input[10] = 0;
    input[11] = 0;
}

void ChaCha20Aligned::Seek(Nonce96 nonce, uint32_t block_counter) noexcept
{
    input[8] = block_counter;
    input[9] = nonce.first;
    // The second nonce part is stored low half first: 0x0000000100000002 gives input[10] = 2 and
    // input[11] = 1.
    input[10] = static_cast<uint32_t>(nonce.second);
    input[11] = static_cast<uint32_t>(nonce.second >> 32);
}

void ChaCha20Aligned::Keystream(std::span<std::byte> output) noexcept
{
    const size_t blocks = output.size() / BLOCKLEN;
    // A partial block is refused, not rounded: the state counts whole blocks only and could not
    // resume in the middle of one. ChaCha20 adds that ability on top.
    assert(blocks * BLOCKLEN == output.size());
    if (blocks == 0) return;
    RunBlocks(input, nullptr, UC(output.data()), blocks);
}

void ChaCha20Aligned::Crypt(std::span<const std::byte> in_bytes, std::span<std::byte> out_bytes) noexcept
{
    assert(in_bytes.size() == out_bytes.size());
    const size_t blocks = out_bytes.size() / BLOCKLEN;
    assert(blocks * BLOCKLEN == out_bytes.size());
    // An empty span may hold a null pointer, which RunBlocks would take as a request for
    // keystream.
    if (blocks == 0) return;
    RunBlocks(input, UC(in_bytes.data()), UC(out_bytes.data()), blocks);
}

ChaCha20::~ChaCha20()
{
    // Leftover keystream would reveal the plaintext of whatever it was later used on. The key
    // itself is wiped by the destructor of m_aligned.
    CleanseMemory(m_buffer.data(), m_buffer.size());
    CleanseMemory(&m_bufleft, sizeof(m_bufleft));
}

void ChaCha20::SetKey(std::span<const std::byte> key) noexcept
{
    m_aligned.SetKey(key);
    // Leftover bytes belong to the old key; if they stayed available, the next request would start
    // with them.
    m_bufleft = 0;
    CleanseMemory(m_buffer.data(), m_buffer.size());
}

// Serves a request in three steps: leftover bytes, whole blocks straight into the output, then one
// buffered block for the tail. From a fresh key, 100 bytes take 64 directly and 36 from the
// buffer, leaving 28. A further 40 bytes use those 28, then 12 of a new block, leaving 52.
// Splitting a request differently thus gives the same bytes.
void ChaCha20::Keystream(std::span<std::byte> output) noexcept
{
    if (output.empty()) return;
    if (m_bufleft) {
        const size_t take = std::min<size_t>(m_bufleft, output.size());
        std::memcpy(output.data(), m_buffer.data() + ChaCha20Aligned::BLOCKLEN - m_bufleft, take);
        m_bufleft -= take;
        output = output.subspan(take);
    }
    if (output.size() >= ChaCha20Aligned::BLOCKLEN) {
        const size_t whole = output.size() - output.size() % ChaCha20Aligned::BLOCKLEN;
        m_aligned.Keystream(output.first(whole));
        output = output.subspan(whole);
    }
    if (!output.empty()) {
        // Reached only with m_bufleft at 0, since leftovers are used up before any output remains,
        // so no unused keystream is overwritten.
        m_aligned.Keystream(m_buffer);
        std::memcpy(output.data(), m_buffer.data(), output.size());
        m_bufleft = ChaCha20Aligned::BLOCKLEN - output.size();
    }
}

// Follows the same three steps as Keystream and moves the position equally, so calls to the two
// can be mixed on one stream.
void ChaCha20::Crypt(std::span<const std::byte> input, std::span<std::byte> output) noexcept
{
    assert(input.size() == output.size());
    if (input.empty()) return;
    if (m_bufleft) {
        const size_t take = std::min<size_t>(m_bufleft, input.size());
        const std::byte* ks = m_buffer.data() + ChaCha20Aligned::BLOCKLEN - m_bufleft;
        for (size_t i = 0; i < take; ++i) output[i] = input[i] ^ ks[i];
        m_bufleft -= take;
        input = input.subspan(take);
        output = output.subspan(take);
    }
    if (input.size() >= ChaCha20Aligned::BLOCKLEN) {
        const size_t whole = input.size() - input.size() % ChaCha20Aligned::BLOCKLEN;
        m_aligned.Crypt(input.first(whole), output.first(whole));
        input = input.subspan(whole);
        output = output.subspan(whole);
    }
    if (!input.empty()) {
        m_aligned.Keystream(m_buffer);
        for (size_t i = 0; i < input.size(); ++i) output[i] = input[i] ^ m_buffer[i];
        m_bufleft = ChaCha20Aligned::BLOCKLEN - input.size();
    }
}

FSChaCha20::FSChaCha20(std::span<const std::byte> key, uint32_t rekey_interval) noexcept
    : m_chacha20(key), m_rekey_interval(rekey_interval)
{
    assert(key.size() == KEYLEN);
}

// Both ends must split the data into the same calls, because calls are counted, not bytes. An
// empty message uses no keystream but still counts towards the next key change.
void FSChaCha20::Crypt(std::span<const std::byte> input, std::span<std::byte> output) noexcept
{
    assert(input.size() == output.size());
    m_chacha20.Crypt(input, output);
    if (++m_chunk_counter == m_rekey_interval) {
        // The next 32 bytes of this very stream become the key; they never encrypt anything.
        std::byte new_key[KEYLEN];
        // Takes leftover bytes of the current block first, so the key directly follows the last
        // message's keystream. SetKey then discards whatever remains of that block.
        m_chacha20.Keystream(new_key);
        m_chacha20.SetKey(new_key);
        CleanseMemory(new_key, sizeof(new_key));
        ++m_rekey_counter;
        // Has to follow SetKey, which zeroes the nonce. The counter was raised just before, so the
        // first replacement key runs with nonce (0, 1) and the initial key alone uses (0, 0).
        m_chacha20.Seek({0, m_rekey_counter}, 0);
        m_chunk_counter = 0;
    }
}
