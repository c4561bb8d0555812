#include <base58.h>

#include <crypto/cleanse.h>
#include <hash.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

constexpr const char* BASE58_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<int8_t, 256> MakeReverseTable()
{
    std::array<int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 58; ++i) {
        table[static_cast<unsigned char>(BASE58_ALPHABET[i])] = static_cast<int8_t>(i);
    }
    return table;
}

constexpr std::array<int8_t, 256> BASE58_DIGIT = MakeReverseTable();

/** Wipes a work buffer when it goes out of scope: the bytes may be those of a secret key. */
class WipeOnExit
{
public:
    explicit WipeOnExit(std::vector<unsigned char>& buffer) : m_buffer(buffer) {}
    ~WipeOnExit() { CleanseMemory(m_buffer.data(), m_buffer.size()); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::vector<unsigned char>& m_buffer;
};

constexpr bool IsBase58Space(char c)
{
    return c == ' ' || (c >= 0x09 && c <= 0x0d);
}

} // namespace

std::string EncodeBase58(std::span<const unsigned char> input)
{
    size_t zeroes = 0;
    while (!input.empty() && input[0] == 0) {
        input = input.subspan(1);
        ++zeroes;
    }
    // log(256) / log(58) < 1.38, so this many base-58 digits always hold the number.
    const size_t size = input.size() * 138 / 100 + 1;
    std::vector<unsigned char> b58(size);
    const WipeOnExit wipe_b58{b58};
    size_t length = 0;
    for (const unsigned char byte : input) {
        int carry = byte;
        size_t i = 0;
        for (auto it = b58.rbegin(); (carry != 0 || i < length) && it != b58.rend(); ++it, ++i) {
            carry += 256 * (*it);
            *it = static_cast<unsigned char>(carry % 58);
            carry /= 58;
        }
        Assert(carry == 0);
        length = i;
    }
    auto it = b58.begin() + (size - length);
    while (it != b58.end() && *it == 0) ++it;

    std::string str;
    str.reserve(zeroes + static_cast<size_t>(b58.end() - it));
    str.assign(zeroes, '1');
    for (; it != b58.end(); ++it) str += BASE58_ALPHABET[*it];
    return str;
}

bool DecodeBase58(const char* psz, std::vector<unsigned char>& out, int max_ret_len)
{
    while (*psz && IsBase58Space(*psz)) ++psz;
    int zeroes = 0;
    while (*psz == '1') {
        ++zeroes;
        if (zeroes > max_ret_len) return false;
        ++psz;
    }
    // log(58) / log(256) < 0.733, so this many bytes always hold the number.
    const size_t size = std::strlen(psz) * 733 / 1000 + 1;
    std::vector<unsigned char> b256(size);
    const WipeOnExit wipe_b256{b256};
    int length = 0;
    while (*psz && !IsBase58Space(*psz)) {
        int carry = BASE58_DIGIT[static_cast<uint8_t>(*psz)];
        if (carry == -1) return false;
        int i = 0;
        for (auto it = b256.rbegin(); (carry != 0 || i < length) && it != b256.rend(); ++it, ++i) {
            carry += 58 * (*it);
            *it = static_cast<unsigned char>(carry % 256);
            carry /= 256;
        }
        Assert(carry == 0);
        length = i;
        // Refuse an over-long number before reading the rest of it.
        if (length + zeroes > max_ret_len) return false;
        ++psz;
    }
    while (IsBase58Space(*psz)) ++psz;
    if (*psz != 0) return false;

    auto it = b256.begin() + (size - static_cast<size_t>(length));
    while (it != b256.end() && *it == 0) ++it;
    std::vector<unsigned char> result;
    result.reserve(static_cast<size_t>(zeroes) + static_cast<size_t>(b256.end() - it));
    result.assign(static_cast<size_t>(zeroes), 0x00);
    result.insert(result.end(), it, b256.end());
    out = std::move(result);
    return true;
}

bool DecodeBase58(const std::string& str, std::vector<unsigned char>& out, int max_ret_len)
{
    if (str.find('\0') != std::string::npos) return false;
    return DecodeBase58(str.c_str(), out, max_ret_len);
}

std::string EncodeBase58WithChecksum(std::span<const unsigned char> input)
{
    std::vector<unsigned char> data;
    data.reserve(input.size() + 4);
    data.assign(input.begin(), input.end());
    const uint256 hash = Hash(input);
    data.insert(data.end(), hash.data(), hash.data() + 4);
    std::string text = EncodeBase58(data);
    CleanseMemory(data.data(), data.size());
    return text;
}

bool DecodeBase58WithChecksum(const std::string& str, std::vector<unsigned char>& out, int max_ret_len)
{
    if (str.find('\0') != std::string::npos) {
        out.clear();
        return false;
    }
    const int limit = max_ret_len > INT_MAX - 4 ? INT_MAX : max_ret_len + 4;
    if (!DecodeBase58(str.c_str(), out, limit) || out.size() < 4) {
        if (!out.empty()) CleanseMemory(out.data(), out.size());
        out.clear();
        return false;
    }
    const std::span<const unsigned char> payload{out.data(), out.size() - 4};
    const uint256 hash = Hash(payload);
    if (std::memcmp(hash.data(), out.data() + payload.size(), 4) != 0) {
        CleanseMemory(out.data(), out.size());
        out.clear();
        return false;
    }
    out.resize(out.size() - 4);
    return true;
}
