/*
 * Computes and verifies the checksum that ends a descriptor text, and keeps the public results of
 * expanding descriptors. ComputeDescriptorChecksum holds the one calculation; appending, verifying
 * and looking up a checksum go through it, so they agree on the character table and the code.
 * Merging caches takes two passes: conflicts are looked for in all four maps, and only then are
 * entries inserted, so a conflict leaves the cache as it was. DescriptorIdHash takes the rendered
 * text, checksum included, as the identity of a descriptor.
 */
#include <script/descriptor.h>

#include <crypto/sha256.h>
#include <script/signingprovider.h>
#include <tinyformat.h>
#include <util/map.h>
#include <util/string.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- Checksum ----

/** The characters a descriptor may hold; a character's position is its value (group = value / 32). */
constexpr std::string_view INPUT_CHARSET =
    "0123456789()[],'/*abcdefgh@:$%{}"
    "IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~"
    "ijklmnopqrstuvwxyzABCDEFGH`#\"\\ ";
// Checksum values are positions, so a character added, lost or moved would change the checksums of
// texts that use the characters behind it. The length also keeps values at 0 to 94, which fit an
// int8_t beside the -1 marker.
static_assert(INPUT_CHARSET.size() == 95);

/** Value of each byte in INPUT_CHARSET, -1 outside it; built at compile time, so shared by all threads. */
constexpr std::array<int8_t, 256> INPUT_VALUES = [] {
    std::array<int8_t, 256> values{};
    values.fill(-1);
    for (size_t i = 0; i < INPUT_CHARSET.size(); ++i) values[static_cast<unsigned char>(INPUT_CHARSET[i])] = static_cast<int8_t>(i);
    return values;
}();

constexpr std::string_view CHECKSUM_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

/** Number of characters of a descriptor checksum. */
constexpr size_t CHECKSUM_LENGTH = 8;

/** One step of the checksum's BCH code over 40-bit states. */
uint64_t ChecksumPolyMod(uint64_t c, int value)
{
    static constexpr std::array<uint64_t, 5> GENERATOR{0xf5dee51989, 0xa9fdca3312, 0x1bab10e32d, 0x3706b1677a, 0x644d626ffd};
    // The top five of the 40 bits leave the state: the other 35 move up, value takes the low five
    // places, and each set bit that left folds its GENERATOR entry back in. value must be below
    // 32, or it would overlap the shifted state.
    const uint8_t top = static_cast<uint8_t>(c >> 35);
    c = ((c & 0x7ffffffff) << 5) ^ static_cast<uint64_t>(value);
    for (int i = 0; i < 5; ++i) {
        if (top & (1 << i)) c ^= GENERATOR[i];
    }
    return c;
}

} // namespace

// Feeds each character in two parts: its low five bits at once, and its group (0 to 2) packed with
// those of two neighbours as base-3 digits, which gives at most 26 and so fits one step. 'a' is
// value 18 and 'A' is 82: both feed 18, and only the groups 0 and 2 tell them apart.
std::string ComputeDescriptorChecksum(std::span<const char> text)
{
    uint64_t c = 1;
    int group = 0;
    int group_count = 0;
    for (const char ch : text) {
        // The cast keeps a byte above 127 from becoming a negative index where char is signed.
        const int value = INPUT_VALUES[static_cast<unsigned char>(ch)];
        if (value < 0) return {};
        c = ChecksumPolyMod(c, value & 31);
        group = group * 3 + (value >> 5);
        if (++group_count == 3) {
            c = ChecksumPolyMod(c, group);
            group = 0;
            group_count = 0;
        }
    }
    // A last group of one or two characters still gets its step. The test is on the count because
    // the packed groups may be zero.
    if (group_count > 0) c = ChecksumPolyMod(c, group);
    // Eight zero steps make room for the eight checksum symbols. These are then read from the top:
    // shift 35 for the first, 0 for the last.
    for (int i = 0; i < 8; ++i) c = ChecksumPolyMod(c, 0);
    c ^= 1;

    std::string checksum(CHECKSUM_LENGTH, ' ');
    for (size_t i = 0; i < CHECKSUM_LENGTH; ++i) checksum[i] = CHECKSUM_CHARSET[(c >> (5 * (CHECKSUM_LENGTH - 1 - i))) & 31];
    return checksum;
}

std::string AppendDescriptorChecksum(std::string_view text)
{
    return std::string{text} + "#" + ComputeDescriptorChecksum(text);
}

bool VerifyDescriptorChecksum(std::span<const char>& sp, bool require_checksum, std::string& error, std::string* checksum_out)
{
    // '#' belongs to the character table, so it is this split that keeps it out of the payload: a
    // second one is refused before a checksum is computed.
    const auto pieces = SplitSpan(sp, "#");
    if (pieces.size() > 2) {
        error = "Multiple '#' symbols";
        return false;
    }
    const bool has_checksum = pieces.size() == 2;
    if (!has_checksum && require_checksum) {
        error = "Missing checksum";
        return false;
    }
    if (has_checksum && pieces[1].size() != CHECKSUM_LENGTH) {
        error = strprintf("Expected 8 character checksum, not %u characters", pieces[1].size());
        return false;
    }
    // Without a checksum to compare or return, only the characters need checking.
    const bool checksum_wanted = has_checksum || checksum_out != nullptr;
    const std::string computed = checksum_wanted ? ComputeDescriptorChecksum(pieces[0]) : std::string{};
    // A computed checksum has eight characters even for an empty text, so an empty one can only
    // mean a bad character.
    const bool valid = checksum_wanted ? !computed.empty()
                                       : std::all_of(pieces[0].begin(), pieces[0].end(),
                                                     [](char ch) { return INPUT_VALUES[static_cast<unsigned char>(ch)] >= 0; });
    if (!valid) {
        error = "Invalid characters in payload";
        return false;
    }
    if (has_checksum) {
        const std::string_view given{pieces[1].data(), pieces[1].size()};
        if (given != computed) {
            error = strprintf("Provided checksum '%s' does not match computed checksum '%s'", given, computed);
            return false;
        }
    }
    if (checksum_out != nullptr) *checksum_out = computed;
    sp = pieces[0];
    return true;
}

std::string DescriptorChecksumOf(std::string_view descriptor)
{
    std::span<const char> sp{descriptor.data(), descriptor.size()};
    std::string checksum;
    std::string error;
    if (!VerifyDescriptorChecksum(sp, /*require_checksum=*/false, error, &checksum)) return {};
    return checksum;
}

// ---- DescriptorCache ----

void DescriptorCache::StoreParentXpub(uint32_t key_index, const CExtPubKey& xpub) { m_parent_xpubs[key_index] = xpub; }
void DescriptorCache::StoreLastHardenedXpub(uint32_t key_index, const CExtPubKey& xpub) { m_last_hardened_xpubs[key_index] = xpub; }
void DescriptorCache::StoreDerivedXpub(uint32_t key_index, uint32_t pos, const CExtPubKey& xpub) { m_derived_xpubs[key_index][pos] = xpub; }
void DescriptorCache::StoreMldsaKeyEntry(uint32_t entry_index, const uint256& key_hash, uint8_t kind)
{
    m_mldsa_entries[entry_index] = {key_hash, kind};
}

namespace {
/** Whether merging entries into map would replace one it holds by another value. */
template <typename M>
bool Conflicts(const M& map, const M& entries)
{
    return std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
        const auto it = map.find(entry.first);
        return it != map.end() && !(it->second == entry.second);
    });
}

/** Adds to map, and to diff, every entry of entries that map lacks. */
template <typename M>
void MergeNew(M& map, const M& entries, M& diff)
{
    for (const auto& entry : entries) {
        // emplace leaves an existing entry in place and reports it, so diff gets only what was
        // inserted.
        if (map.emplace(entry).second) diff.emplace(entry);
    }
}

constexpr std::string_view MERGE_PREFIX{"MergeAndDiff"};
} // namespace

bool DescriptorCache::GetParentXpub(uint32_t key_index, CExtPubKey& xpub) const { return CopyMapValue(m_parent_xpubs, key_index, xpub); }
bool DescriptorCache::GetLastHardenedXpub(uint32_t key_index, CExtPubKey& xpub) const
{
    return CopyMapValue(m_last_hardened_xpubs, key_index, xpub);
}
bool DescriptorCache::GetDerivedXpub(uint32_t key_index, uint32_t pos, CExtPubKey& xpub) const
{
    const auto it = m_derived_xpubs.find(key_index);
    return it != m_derived_xpubs.end() && CopyMapValue(it->second, pos, xpub);
}
bool DescriptorCache::GetMldsaKeyEntry(uint32_t entry_index, uint256& key_hash, uint8_t& kind) const
{
    const auto it = m_mldsa_entries.find(entry_index);
    if (it == m_mldsa_entries.end()) return false;
    key_hash = it->second.first;
    kind = it->second.second;
    return true;
}

DescriptorCache DescriptorCache::MergeAndDiff(const DescriptorCache& other)
{
    // Every entry is checked before anything is merged, in the order parent, derived, last hardened, ML-DSA.
    if (Conflicts(m_parent_xpubs, other.m_parent_xpubs)) {
        throw std::runtime_error(std::string{MERGE_PREFIX} + ": New cached parent xpub does not match already cached parent xpub");
    }
    for (const auto& [key_index, derived] : other.m_derived_xpubs) {
        const auto it = m_derived_xpubs.find(key_index);
        // A key index this cache lacks cannot conflict, whatever positions it brings.
        if (it != m_derived_xpubs.end() && Conflicts(it->second, derived)) {
            throw std::runtime_error(std::string{MERGE_PREFIX} + ": New cached derived xpub does not match already cached derived xpub");
        }
    }
    if (Conflicts(m_last_hardened_xpubs, other.m_last_hardened_xpubs)) {
        throw std::runtime_error(std::string{MERGE_PREFIX} + ": New cached last hardened xpub does not match already cached last hardened xpub");
    }
    if (Conflicts(m_mldsa_entries, other.m_mldsa_entries)) {
        throw std::runtime_error(std::string{MERGE_PREFIX} + ": New cached Dilithium program does not match already cached program");
    }

    DescriptorCache diff;
    MergeNew(m_parent_xpubs, other.m_parent_xpubs, diff.m_parent_xpubs);
    for (const auto& [key_index, derived] : other.m_derived_xpubs) {
        ExtPubKeyMap added;
        // operator[] creates the inner map for a key index seen for the first time; added is kept
        // apart so that diff gets no empty inner map when every position was known.
        MergeNew(m_derived_xpubs[key_index], derived, added);
        if (!added.empty()) diff.m_derived_xpubs.emplace(key_index, std::move(added));
    }
    MergeNew(m_last_hardened_xpubs, other.m_last_hardened_xpubs, diff.m_last_hardened_xpubs);
    MergeNew(m_mldsa_entries, other.m_mldsa_entries, diff.m_mldsa_entries);
    return diff;
}

uint256 DescriptorIdHash(const Descriptor& descriptor)
{
    // The identifier follows the rendered text byte for byte: a change to how a form prints itself
    // would file the same descriptor under another identifier.
    const std::string text = descriptor.ToString(/*compat_format=*/true);
    uint256 id;
    CSHA256().Write(reinterpret_cast<const unsigned char*>(text.data()), text.size()).Finalize(id.begin());
    return id;
}
