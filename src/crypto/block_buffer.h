#ifndef TARNWICK_CRYPTO_BLOCK_BUFFER_H
#define TARNWICK_CRYPTO_BLOCK_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

/**
 * Absorbs len bytes into a hash that compresses fixed-size blocks: completes the pending partial block
 * held in buf, hands whole blocks to transform(blocks, count) straight from the caller's memory, and
 * keeps the remaining tail in buf. bytes counts everything absorbed. No allocation.
 */
template <size_t BLOCK, typename Transform>
inline void AbsorbBlocks(unsigned char (&buf)[BLOCK], uint64_t& bytes, const unsigned char* data, size_t len,
                         Transform&& transform)
{
    const unsigned char* end = data + len;
    size_t fill = bytes % BLOCK;
    if (fill && fill + len >= BLOCK) {
        std::memcpy(buf + fill, data, BLOCK - fill);
        bytes += BLOCK - fill;
        data += BLOCK - fill;
        transform(buf, size_t{1});
        fill = 0;
    }
    if (static_cast<size_t>(end - data) >= BLOCK) {
        const size_t blocks = static_cast<size_t>(end - data) / BLOCK;
        transform(data, blocks);
        data += BLOCK * blocks;
        bytes += BLOCK * blocks;
    }
    if (end > data) {
        std::memcpy(buf + fill, data, end - data);
        bytes += end - data;
    }
}

#endif // TARNWICK_CRYPTO_BLOCK_BUFFER_H
