#ifndef TARNWICK_CRYPTO_BLAKE2B_H
#define TARNWICK_CRYPTO_BLAKE2B_H

// BLAKE2b (RFC 7693), unkeyed, with digests of 1 to 64 bytes: one message at a time, or many
// messages of one length side by side in vector lanes. The blake2b_* functions return 0 on success
// and -1 when they refuse their arguments; a refused call writes no output.

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t BLAKE2B_BLOCKBYTES = 128;
constexpr size_t BLAKE2B_OUTBYTES = 64;

struct blake2b_state {
    uint64_t h[8];
    uint64_t t[2];
    uint64_t f[2];
    uint8_t buf[BLAKE2B_BLOCKBYTES];
    size_t buflen;
    size_t outlen;
    uint8_t last_node;
};

/** The 64-byte parameter block; only digest length, fan-out 1 and depth 1 are ever set. */
struct blake2b_param {
    uint8_t digest_length;
    uint8_t key_length;
    uint8_t fanout;
    uint8_t depth;
    uint8_t leaf_length[4];
    uint8_t node_offset[4];
    uint8_t xof_length[4];
    uint8_t node_depth;
    uint8_t inner_length;
    uint8_t reserved[14];
    uint8_t salt[16];
    uint8_t personal[16];
};
static_assert(sizeof(blake2b_param) == 64);

int blake2b_init(blake2b_state* S, size_t outlen);
int blake2b_init_param(blake2b_state* S, const blake2b_param* P);
int blake2b_update(blake2b_state* S, const void* in, size_t inlen);
int blake2b_final(blake2b_state* S, void* out, size_t outlen);
void blake2b_compress(blake2b_state* S, const uint8_t block[BLAKE2B_BLOCKBYTES]);

/** One-shot digest of in[0..inlen) with digest length outlen (1 to 64). */
int blake2b_nokey(void* out, size_t outlen, const void* in, size_t inlen);

/**
 * One-shot digests of `count` independent messages of the same length, several at a time where the
 * processor allows: message i is in[i * inlen .. (i + 1) * inlen), its digest of outlen bytes (1 to
 * 64) goes to out + i * outlen. The results equal blake2b_nokey of each message. Safe from several
 * threads at once.
 */
int blake2b_nokey_lanes(void* out, size_t outlen, const void* in, size_t inlen, size_t count);

namespace blake2b_implementation {
/** Which processor-specific multi-lane routines the selection may install (a set of bits). */
enum UseImplementation : uint8_t {
    STANDARD = 0,
    ALLOW_AVX2 = 1 << 0,
    ALLOW_AVX512 = 1 << 1,
    ALLOW_ALL = ALLOW_AVX2 | ALLOW_AVX512,
};
} // namespace blake2b_implementation

/**
 * Installs the fastest allowed multi-lane routines behind blake2b_nokey_lanes that the processor
 * supports, proves them against the portable routine (aborting on a mismatch) and returns a
 * description of the choice ("standard", "avx2(4way)", "avx512(8way)" or "avx512(8way);avx2(4way)").
 * Until it is first called, the first blake2b_nokey_lanes call makes the choice with ALLOW_ALL. Call
 * it before other threads hash, as a later call changes the routines under them.
 */
std::string Blake2bAutoDetect(blake2b_implementation::UseImplementation use = blake2b_implementation::ALLOW_ALL);

#endif // TARNWICK_CRYPTO_BLAKE2B_H
