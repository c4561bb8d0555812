// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_FILE_DAMAGE_H
#define TARNWICK_TEST_UTIL_FILE_DAMAGE_H

#include <streams.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>

/** Damages one byte of a file in place: the byte at `offset` XORed with `mask`. False when the file
 *  could not be read or written there. */
inline bool XorFileByte(const fs::path& path, uint64_t offset, uint8_t mask)
{
    std::fstream f{path, std::ios::in | std::ios::out | std::ios::binary};
    char byte{0};
    f.seekg(static_cast<std::streamoff>(offset));
    f.read(&byte, 1);
    byte = static_cast<char>(static_cast<uint8_t>(byte) ^ mask);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(&byte, 1);
    return f.good();
}

/** Flips the lowest bit of the stored byte at offset from where the file stands (a block or undo
 *  file opened by the block manager at a record's position, so that its key applies), then closes
 *  the file. */
inline void FlipStoredBit(AutoFile file, uint64_t offset)
{
    ASSERT_FALSE(file.IsNull());
    file.seek(static_cast<int64_t>(offset), SEEK_CUR);
    uint8_t byte{0};
    file >> byte;
    file.seek(-1, SEEK_CUR);
    file << static_cast<uint8_t>(byte ^ 0x01);
    ASSERT_EQ(file.fclose(), 0);
}

#endif // TARNWICK_TEST_UTIL_FILE_DAMAGE_H
