#ifndef TARNWICK_CRYPTO_BLAKE2B_H
#define TARNWICK_CRYPTO_BLAKE2B_H

// BLAKE2b (RFC 7693), unkeyed and sequential, with digests of 1 to 64 bytes. All functions return
// 0 on success and -1 when they refuse their arguments; a refused call writes no output.

#include <cstddef>
#include <cstdint>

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

#endif // TARNWICK_CRYPTO_BLAKE2B_H
