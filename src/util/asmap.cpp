/*
 * Reads, checks and runs a compact bit program that maps the leading bits of an address to an AS
 * number. DecodeAsmap unpacks a file into bits and returns them only if CheckAsmapProgram accepts
 * them. InterpretPacked walks such a program, using up input bits at Jump and Match until a Return
 * or a failed Match gives the answer; Interpret packs its bit vectors and runs the same walk. The
 * checker and the interpreter have separate decoders for one number format, so the two must change
 * together.
 */
#include <util/asmap.h>

#include <logging.h>
#include <streams.h>
#include <util/check.h>

#include <cstddef>
#include <utility>

namespace {

// With these widths the bits 0 mean Return, 10 Jump, 110 Match and 111 Default; the last class has
// no continuation bit.
const std::vector<uint8_t> TYPE_BIT_SIZES{0, 0, 1};
const std::vector<uint8_t> ASN_BIT_SIZES{15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
const std::vector<uint8_t> MATCH_BIT_SIZES{1, 2, 3, 4, 5, 6, 7, 8};
const std::vector<uint8_t> JUMP_BIT_SIZES{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                                          24, 25, 26, 27, 28, 29, 30};

enum class AsmapInstruction : uint32_t {
    RETURN = 0,
    JUMP = 1,
    MATCH = 2,
    DEFAULT = 3,
};

using BitIter = std::vector<bool>::const_iterator;

AsmapInstruction DecodeType(BitIter& pos, const BitIter& end)
{
    // A failed decode yields ASMAP_INVALID, which is none of the four instructions.
    return static_cast<AsmapInstruction>(DecodeAsmapBits(pos, end, 0, TYPE_BIT_SIZES));
}

// Results run from 1 to 33521664, so a decoded number cannot be mistaken for ASMAP_INVALID.
uint32_t DecodeASN(BitIter& pos, const BitIter& end) { return DecodeAsmapBits(pos, end, 1, ASN_BIT_SIZES); }
uint32_t DecodeMatch(BitIter& pos, const BitIter& end) { return DecodeAsmapBits(pos, end, 2, MATCH_BIT_SIZES); }
// The smallest jump, 17, is the length of the shortest Return: 1 type bit plus 16 bits of number.
uint32_t DecodeJump(BitIter& pos, const BitIter& end) { return DecodeAsmapBits(pos, end, 17, JUMP_BIT_SIZES); }

/** Number of input bits a match value compares: its bit width less the leading 1. */
int MatchLength(uint32_t match)
{
    // For match 6, binary 110, the width is 3 and the length 2. Callers rule out ASMAP_INVALID
    // first, because its top bit would drive the shift to 32, which is undefined for this type.
    int width = 0;
    while (match >> width) ++width;
    return width - 1;
}

} // namespace

uint32_t DecodeAsmapBits(BitIter& pos, const BitIter& end, uint32_t minimum, const std::vector<uint8_t>& size_classes)
{
    uint32_t value = minimum;
    for (auto it = size_classes.begin(); it != size_classes.end(); ++it) {
        bool bit = false;
        // The last class has no continuation bit, as there is no further class to move on to.
        if (std::next(it) != size_classes.end()) {
            if (pos == end) return ASMAP_INVALID;
            bit = *pos;
            ++pos;
        }
        // A 1 skips this class, so all its values are added. With minimum 2 and MATCH_BIT_SIZES,
        // bits 1010 give 2 + 2 for the skipped class, then the mantissa 10 adds 2, making 6.
        if (bit) {
            value += uint32_t{1} << *it;
            continue;
        }
        for (int b = 0; b < *it; ++b) {
            if (pos == end) return ASMAP_INVALID;
            if (*pos) value += uint32_t{1} << (*it - 1 - b);
            ++pos;
        }
        return value;
    }
    return ASMAP_INVALID;
}

namespace {

/** Bits of a packed map: byte i holds bits 8i .. 8i+7, least significant first. */
struct PackedBits {
    std::span<const uint8_t> bytes;
    // Number of valid bits, which may end inside the last byte; the index operator does not check
    // it, so callers compare first.
    size_t size;
    bool operator[](size_t i) const { return (bytes[i >> 3] >> (i & 7)) & 1; }
};

/** DecodeAsmapBits over a packed map by index; the interpreter's hot path. */
inline uint32_t DecodePacked(const PackedBits& map, size_t& pos, uint32_t minimum, std::span<const uint8_t> classes)
{
    uint32_t value = minimum;
    for (size_t k = 0; k < classes.size(); ++k) {
        const uint8_t size = classes[k];
        if (k + 1 != classes.size()) {
            if (pos == map.size) return ASMAP_INVALID;
            if (map[pos++]) {
                value += uint32_t{1} << size;
                continue;
            }
        }
        // pos never passes map.size, so the subtraction cannot wrap, and this one test covers the
        // whole mantissa.
        if (map.size - pos < size) return ASMAP_INVALID;
        for (int b = size - 1; b >= 0; --b) value += uint32_t{map[pos++]} << b;
        return value;
    }
    return ASMAP_INVALID;
}

// These tables must equal the vectors used by the checker; otherwise a map could pass the check
// and then be read differently here.
constexpr uint8_t TYPE_SIZES_A[]{0, 0, 1};
constexpr uint8_t ASN_SIZES_A[]{15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
constexpr uint8_t MATCH_SIZES_A[]{1, 2, 3, 4, 5, 6, 7, 8};
constexpr uint8_t JUMP_SIZES_A[]{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                                 24, 25, 26, 27, 28, 29, 30};

} // namespace

// ip must hold at least ip_bits bits, since only the map's length is asserted.
uint32_t InterpretPacked(std::span<const uint8_t> asmap_bytes, size_t asmap_bits, std::span<const uint8_t> ip, int ip_bits)
{
    // Later reads are bounded by asmap_bits alone, so it must not exceed what the bytes hold.
    Assert(asmap_bits <= asmap_bytes.size() * 8);
    const PackedBits map{asmap_bytes, asmap_bits};
    // Bit i of the input: byte i / 8, most significant bit first.
    const auto input_bit = [&](int i) -> uint32_t { return (ip[static_cast<size_t>(i) / 8] >> (7 - i % 8)) & 1; };
    size_t pos = 0;
    // The counter is 8 bits wide; inputs are at most 255 bits.
    uint8_t bits = static_cast<uint8_t>(ip_bits);
    // Stays 0 until a Default runs, so a Match that fails before then returns 0.
    uint32_t default_asn = 0;
    while (pos != map.size) {
        const uint32_t opcode = DecodePacked(map, pos, 0, TYPE_SIZES_A);
        if (opcode == uint32_t(AsmapInstruction::RETURN)) {
            const uint32_t asn = DecodePacked(map, pos, 1, ASN_SIZES_A);
            if (asn == ASMAP_INVALID) break;
            return asn;
        } else if (opcode == uint32_t(AsmapInstruction::JUMP)) {
            const uint32_t jump = DecodePacked(map, pos, 17, JUMP_SIZES_A);
            if (jump == ASMAP_INVALID) break;
            if (bits == 0) break;
            // A target equal to the map's end is refused too, because no instruction could follow
            // there.
            if (jump >= map.size - pos) break;
            // ip_bits - bits is the index of the next unread input bit: with 120 of 128 left, it
            // is bit 8. A 1 moves on by jump bits, counted from the end of the operand; a 0 falls
            // through to the next instruction.
            if (input_bit(ip_bits - bits)) pos += jump;
            --bits;
        } else if (opcode == uint32_t(AsmapInstruction::MATCH)) {
            const uint32_t match = DecodePacked(map, pos, 2, MATCH_SIZES_A);
            if (match == ASMAP_INVALID) break;
            const int matchlen = MatchLength(match);
            if (bits < matchlen) break;
            for (int i = 0; i < matchlen; ++i) {
                // The pattern is compared from its highest bit below the leading 1, so match 6
                // wants input bits 1, then 0. The first difference ends the whole lookup with the
                // current default.
                if (input_bit(ip_bits - bits) != ((match >> (matchlen - 1 - i)) & 1)) return default_asn;
                --bits;
            }
        } else if (opcode == uint32_t(AsmapInstruction::DEFAULT)) {
            default_asn = DecodePacked(map, pos, 1, ASN_SIZES_A);
            if (default_asn == ASMAP_INVALID) break;
        } else {
            break;
        }
    }
    // Only checked maps are interpreted, and those always end in a Return.
    Assert(false && "asmap program broken");
    return 0;
}

std::vector<uint8_t> PackAsmap(const std::vector<bool>& asmap)
{
    // Rounded up to whole bytes: 17 bits take 3 bytes, and the 7 unused high bits of the last stay
    // zero.
    std::vector<uint8_t> bytes((asmap.size() + 7) / 8);
    for (size_t i = 0; i < asmap.size(); ++i) bytes[i / 8] |= static_cast<uint8_t>(asmap[i] << (i % 8));
    return bytes;
}

uint32_t Interpret(const std::vector<bool>& asmap, const std::vector<bool>& ip)
{
    // InterpretPacked counts the remaining bits in a uint8_t, where 256 would wrap to 0.
    Assert(ip.size() <= 255);
    std::vector<uint8_t> bytes((ip.size() + 7) / 8);
    for (size_t i = 0; i < ip.size(); ++i) bytes[i / 8] |= static_cast<uint8_t>(ip[i] << (7 - i % 8));
    return InterpretPacked(PackAsmap(asmap), asmap.size(), bytes, static_cast<int>(ip.size()));
}

bool CheckAsmapProgram(const std::vector<bool>& asmap, int bits)
{
    const auto begin = asmap.begin();
    const auto end = asmap.end();
    auto pos = begin;
    std::vector<std::pair<uint32_t, int>> jumps; // (target offset, input bits left there)
    // Each pending jump has used one input bit, so the nesting depth cannot exceed bits.
    jumps.reserve(bits > 0 ? static_cast<size_t>(bits) : 0);
    // Stands for "no Default or Match came before", which is also true at the start of each jump
    // target.
    AsmapInstruction prevopcode = AsmapInstruction::JUMP;
    bool had_incomplete_match = false;
    while (pos != end) {
        const auto offset = static_cast<uint32_t>(pos - begin);
        // Code that runs when a jump is not taken must end with a Return exactly at the jump target.
        if (!jumps.empty() && offset >= jumps.back().first) return false;
        const AsmapInstruction opcode = DecodeType(pos, end);
        if (opcode == AsmapInstruction::RETURN) {
            if (prevopcode == AsmapInstruction::DEFAULT) return false; // Default straight before Return is dead
            if (DecodeASN(pos, end) == ASMAP_INVALID) return false;
            if (jumps.empty()) {
                // The rest is byte padding: fewer than 8 bits, all zero.
                if (end - pos > 7) return false;
                while (pos != end) {
                    if (*pos) return false;
                    ++pos;
                }
                return true;
            }
            // Anything between here and the jump target would be unreachable.
            if (static_cast<uint32_t>(pos - begin) != jumps.back().first) return false;
            // The branch now starting is reached only by taking the jump, so it has the input bits
            // that were left at the jump, whatever the other branch used.
            bits = jumps.back().second;
            jumps.pop_back();
            prevopcode = AsmapInstruction::JUMP;
        } else if (opcode == AsmapInstruction::JUMP) {
            const uint32_t jump = DecodeJump(pos, end);
            if (jump == ASMAP_INVALID) return false;
            if (int64_t{jump} > end - pos) return false;
            if (bits == 0) return false;
            --bits;
            // The shortest Jump takes 8 bits, so at offset 0 with jump 17 the target is 25, just
            // past a 17-bit Return.
            const auto jump_offset = static_cast<uint32_t>(pos - begin) + jump;
            if (!jumps.empty() && jump_offset >= jumps.back().first) return false; // jumps must nest
            jumps.emplace_back(jump_offset, bits);
            prevopcode = AsmapInstruction::JUMP;
        } else if (opcode == AsmapInstruction::MATCH) {
            const uint32_t match = DecodeMatch(pos, end);
            if (match == ASMAP_INVALID) return false;
            const int matchlen = MatchLength(match);
            if (prevopcode != AsmapInstruction::MATCH) had_incomplete_match = false;
            // In a run of Matches only one may compare fewer than 8 bits; two short ones would be one.
            if (matchlen < 8 && had_incomplete_match) return false;
            // Describes just the preceding Match: lengths 3 then 3 are refused, 8 then 3 are
            // accepted.
            had_incomplete_match = (matchlen < 8);
            if (bits < matchlen) return false;
            bits -= matchlen;
            prevopcode = AsmapInstruction::MATCH;
        } else if (opcode == AsmapInstruction::DEFAULT) {
            if (prevopcode == AsmapInstruction::DEFAULT) return false; // two Defaults in a row
            if (DecodeASN(pos, end) == ASMAP_INVALID) return false;
            prevopcode = AsmapInstruction::DEFAULT;
        } else {
            return false;
        }
    }
    return false; // no final Return
}

std::vector<bool> DecodeAsmap(const fs::path& path)
{
    std::vector<bool> bits;
    AutoFile file{fsbridge::OpenFile(path, "rb")};
    if (file.IsNull()) {
        LogInfo("Failed to open asmap file from disk\n");
        return bits;
    }
    file.seek(0, SEEK_END);
    const int length = static_cast<int>(file.tell());
    LogInfo("Opened asmap file %s (%d bytes) from disk\n", QuotePath(fs::PathToString(path)), length);
    file.seek(0, SEEK_SET);
    bits.reserve(static_cast<size_t>(length > 0 ? length : 0) * 8);
    for (int i = 0; i < length; ++i) {
        uint8_t cur_byte;
        file >> cur_byte;
        // Least significant bit first, the order PackAsmap writes, so packing the result gives
        // back the file's bytes.
        for (int bit = 0; bit < 8; ++bit) bits.push_back((cur_byte >> bit) & 1);
    }
    // An accepted map may use up to 128 input bits, so a lookup with fewer can run out and hit the
    // assertion in InterpretPacked.
    if (!CheckAsmapProgram(bits, 128)) {
        LogInfo("Sanity check of asmap file %s failed\n", QuotePath(fs::PathToString(path)));
        // A malformed map gives the same empty result as a file that cannot be opened; only the
        // log tells them apart.
        return {};
    }
    return bits;
}
