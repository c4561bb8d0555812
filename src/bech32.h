#ifndef TARNWICK_BECH32_H
#define TARNWICK_BECH32_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// Bech32 and Bech32m: a human-readable part, the separator "1", 5-bit data symbols and a 6-symbol
// BCH checksum. The two variants differ only in the constant the checksum residue must equal. This
// codec knows nothing of addresses; the error locator names the positions of up to two wrong
// characters so that a user can be told where a typing mistake is.

namespace bech32 {

enum class Encoding {
    INVALID = 0, //!< Failed decoding.
    BECH32 = 1,  //!< The original checksum constant, 1.
    BECH32M = 2, //!< The constant 0x2bc830a3.
};

/** Number of checksum symbols. */
inline constexpr size_t CHECKSUM_SIZE = 6;

/** The 32 data characters; a symbol's value is its position. */
inline constexpr char CHARSET[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

/** Symbol value of a data character of either case, or -1. */
int SymbolOf(char c);

/**
 * Regroups values of FROM bits into values of TO bits, most significant first. With PAD the last
 * group is filled with zero bits; without, at most FROM - 1 leftover bits are allowed, all zero.
 */
template <int FROM, int TO, bool PAD>
bool ConvertBits(std::vector<uint8_t>& out, std::span<const uint8_t> in)
{
    constexpr uint32_t maxv = (1u << TO) - 1;
    constexpr uint32_t max_acc = (1u << (FROM + TO - 1)) - 1;
    uint32_t acc = 0;
    int bits = 0;
    for (const uint8_t v : in) {
        acc = ((acc << FROM) | v) & max_acc;
        bits += FROM;
        while (bits >= TO) {
            bits -= TO;
            out.push_back(static_cast<uint8_t>((acc >> bits) & maxv));
        }
    }
    if (PAD) {
        if (bits) out.push_back(static_cast<uint8_t>((acc << (TO - bits)) & maxv));
    } else if (bits >= FROM || ((acc << (TO - bits)) & maxv)) {
        return false;
    }
    return true;
}

struct DecodeOutcome {
    Encoding encoding{Encoding::INVALID};
    std::string hrp;           //!< Always lower case.
    std::vector<uint8_t> data; //!< Symbol values without the checksum.
};

/** The constant a valid text's residue equals; INVALID has none (aborts). */
uint32_t EncodingConstant(Encoding encoding);

/** The 30-bit BCH residue of a sequence of 5-bit values. */
uint32_t PolyMod(const std::vector<uint8_t>& values);

/** Text of the encoding; hrp must hold no upper-case letter and every value must be below 32. */
std::string Encode(Encoding encoding, const std::string& hrp, const std::vector<uint8_t>& values);

/** Decodes a text of at most limit characters; any problem gives the INVALID outcome. */
DecodeOutcome Decode(const std::string& str, size_t limit);

/**
 * Records the position of every byte outside 33..126 and of every letter whose case differs from
 * the first letter's. True when nothing was recorded.
 */
bool ScanCharacters(const std::string& str, std::vector<int>& errors);

/**
 * Why a text of at most limit characters does not decode, with the positions of the characters at
 * fault (0-based, ascending). The message is empty, with no positions, when the text is valid.
 */
std::pair<std::string, std::vector<int>> FindErrors(const std::string& str, size_t limit);

namespace internal {

/** hrp, "1", then the alphabet characters of the data and checksum symbols. */
std::string Encode(const std::string& hrp, const std::vector<uint8_t>& values, const std::vector<uint8_t>& checksum);

/**
 * Splits a text at its last "1" into the lower-cased hrp and the symbol values after it (checksum
 * included); none unless the characters are clean, the text is at most limit long, the hrp is
 * non-empty and at least checksum_len symbols follow, all in the alphabet.
 */
std::optional<std::pair<std::string, std::vector<uint8_t>>> Split(const std::string& str, size_t limit,
                                                                  size_t checksum_len);

/** The hrp as the checksum sees it: high three bits of each byte, a zero, then the low five bits. */
std::vector<uint8_t> ExpandHrp(const std::string& hrp);

} // namespace internal

} // namespace bech32

#endif // TARNWICK_BECH32_H
