// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_FILE_DAMAGE_H
#define TARNWICK_TEST_UTIL_FILE_DAMAGE_H

#include <util/fs.h>

#include <cstdint>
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

#endif // TARNWICK_TEST_UTIL_FILE_DAMAGE_H
