#ifndef TARNWICK_BASE58_H
#define TARNWICK_BASE58_H

#include <span>
#include <string>
#include <vector>

// Base58: the text form of legacy addresses, private keys in import format and extended keys.
// The alphabet leaves out 0, O, I and l; every leading zero byte is written as "1".

/** The Base58 text of the bytes; empty input gives the empty text. */
std::string EncodeBase58(std::span<const unsigned char> input);

/**
 * Decodes a NUL-terminated Base58 text, allowing whitespace before and after (never inside).
 * Fails as soon as the result would exceed max_ret_len bytes; out is replaced only on success.
 */
[[nodiscard]] bool DecodeBase58(const char* psz, std::vector<unsigned char>& out, int max_ret_len);

/** As above for a text of any bytes; a text holding a NUL byte fails. */
[[nodiscard]] bool DecodeBase58(const std::string& str, std::vector<unsigned char>& out, int max_ret_len);

/** Base58 of the payload followed by the first 4 bytes of its double SHA-256. */
std::string EncodeBase58WithChecksum(std::span<const unsigned char> input);

/**
 * Decodes a checksummed text whose payload (checksum excluded) is at most max_ret_len bytes.
 * On success out holds the payload; on any failure out is empty.
 */
[[nodiscard]] bool DecodeBase58WithChecksum(const std::string& str, std::vector<unsigned char>& out, int max_ret_len);

#endif // TARNWICK_BASE58_H
