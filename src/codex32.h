#ifndef TARNWICK_CODEX32_H
#define TARNWICK_CODEX32_H

// codex32 seed strings: a checksummed seed, or one of k Shamir shares of it over GF(32).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace codex32 {

enum Error : int {
    OK = 0,
    BAD_CHECKSUM = 1,
    BECH32_DECODE = 2,
    INVALID_HRP = 3,
    INVALID_ID_LEN = 4,
    INVALID_ID_CHAR = 5,
    INVALID_LENGTH = 6,
    INVALID_K = 7,
    INVALID_SHARE_IDX = 8,
    TOO_FEW_SHARES = 9,
    DUPLICATE_SHARE = 10,
    MISMATCH_K = 11,
    MISMATCH_ID = 12,
    MISMATCH_LENGTH = 13,
};

/** The user-facing text of an error code; an unknown code is a broken invariant. */
std::string ErrorString(Error e);

/**
 * A parsed or derived codex32 string: error code, prefix and the data symbols (5-bit values)
 * without the checksum. Accessors other than IsValid/error require a valid result.
 */
class Result
{
public:
    /** Parses a codex32 string (all lower or all upper case). */
    explicit Result(const std::string& str);

    /** Builds a result from its parts; the payload bytes are regrouped into 5-bit symbols. */
    Result(std::string hrp, size_t k, const std::string& id, char share_idx, std::span<const uint8_t> payload);

    /**
     * Derives the share at index `output_idx` ('s' for the secret) from valid shares of one set,
     * by Lagrange interpolation over all the given shares.
     */
    Result(const std::vector<Result>& shares, char output_idx);

    bool IsValid() const { return m_error == OK; }
    Error error() const { return m_error; }

    size_t GetK() const;
    std::string GetIdString() const;
    char GetShareIndex() const;
    /** The payload symbols regrouped into bytes; leftover padding bits are dropped. */
    std::vector<uint8_t> GetPayload() const;
    const std::string& GetHrp() const { return m_hrp; }

    /** The lower-case codex32 string with a fresh checksum. */
    std::string Encode() const;

    bool operator==(const Result&) const = default;

private:
    Error m_error{OK};
    std::string m_hrp;
    std::vector<uint8_t> m_data;
};

} // namespace codex32

#endif // TARNWICK_CODEX32_H
