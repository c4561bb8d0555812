/*
 * Maps a header's version word to one of four proof-of-work kinds and runs that kind's test.
 * CheckWorkForHeader is the main path: the kind is decoded, its height window and forbidden fields
 * are checked, and then its virtual CheckWork compares a digest with the target. The kinds are
 * constant objects without state, held in a table by index, and the same index selects their
 * limits and base targets in the network parameters. In the other direction, KindBitsFromScale
 * turns a work scale into compact bits.
 */
#include <consensus/work/kind.h>

#include <crypto/fp8gym.h>
#include <crypto/poseidon2.h>
#include <hash.h>
#include <streams.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <span>

namespace {

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

bool AllZero(const uint256& value) { return value.IsNull(); }

// Keeps the byte order, so the last byte is the most significant once the value is read as a
// little-endian number.
uint256 DigestFromBytes(const std::array<uint8_t, 32>& bytes)
{
    uint256 out;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

/** The 166-byte wire form that the fp8gym and poseidon2 digests read. */
std::array<uint8_t, BLOCK_HEADER_V2_SERIALIZED_SIZE> WireFormV2(const CBlockHeader& header)
{
    const std::vector<uint8_t> ser = SerializeHeaderV2(header);
    // The copy below takes its length from ser, so a longer form would write past the array. A
    // version-1 header, which serializes to 80 bytes, fails here too; callers must pass a
    // version-2 header.
    if (ser.size() != BLOCK_HEADER_V2_SERIALIZED_SIZE) {
        AssertionFail("./consensus/work/kind.cpp", __LINE__, __func__, "ser.size() == BLOCK_HEADER_V2_SERIALIZED_SIZE");
    }
    std::array<uint8_t, BLOCK_HEADER_V2_SERIALIZED_SIZE> out;
    std::copy(ser.begin(), ser.end(), out.begin());
    return out;
}

} // namespace

namespace Consensus {

bool WorkKind::IsAllowedAtHeight(int32_t height) const
{
    // The window is half open: from 100 to an end of 200, height 199 is allowed and 200 is not.
    // The four kinds here return 0 for both ends, so they refuse only negative heights.
    if (height < FirstHeight()) return false;
    return EndHeight() == 0 || height < EndHeight();
}

uint32_t WorkKind::BitsFromScale(const arith_uint256& scale, const Params& params) const
{
    return KindBitsFromScale(scale, params, Index());
}

namespace {

/** Common case of the kinds whose test is a plain digest-against-target comparison. */
bool CheckDigestWork(const WorkKind& kind, const CBlockHeader& header, uint32_t nBits, const Params& params)
{
    return CheckDigestAgainstBits(kind.WorkDigest(header), nBits, params.nKindTargetLimit[kind.Index()]);
}

class Blake2bWork final : public WorkKind
{
public:
    uint8_t Index() const override { return 0; }
    const char* Name() const override { return "blake2b"; }
    int32_t FirstHeight() const override { return 0; }
    int32_t EndHeight() const override { return 0; }
    uint256 WorkDigest(const CBlockHeader& header) const override { return header.GetHash(); }
    bool HasValidKindFields(const CBlockHeader&) const override { return true; }
    void ClearKindFields(CBlockHeader& header) const override
    {
        // HasValidKindFields accepts any values in these two fields for this kind, so leaving them
        // set would not make a header invalid there.
        header.nXorKeyMaskClearBits = 0;
        header.xorKey.fill(0);
    }
    bool CheckWork(const CBlockHeader& header, uint32_t nBits, const Params& params) const override
    {
        return CheckDigestWork(*this, header, nBits, params);
    }
    uint64_t TargetFactorA() const override { return 1; }
    uint64_t TargetFactorB() const override { return 1; }
};

class Sha256dWork final : public WorkKind
{
public:
    uint8_t Index() const override { return 1; }
    const char* Name() const override { return "sha256d"; }
    int32_t FirstHeight() const override { return 0; }
    int32_t EndHeight() const override { return 0; }
    uint256 WorkDigest(const CBlockHeader& header) const override
    {
        const std::array<uint8_t, BLOCK_HEADER_V2_SERIALIZED_SIZE> ser = WireFormV2(header);
        // Only the leading version-1 length of the wire form is hashed, so a field serialized
        // after it does not affect this digest.
        return Hash(std::span<const uint8_t>{ser.data(), BLOCK_HEADER_V1_SERIALIZED_SIZE});
    }
    bool HasValidKindFields(const CBlockHeader& h) const override
    {
        // This list must match ClearKindFields: a field required to be zero here but not cleared
        // there would let a template fail its own check.
        return h.nNonce2 == 0 && h.nNonce3 == 0 && AllZero(h.extraNonce) && h.nHeaderFlags == 0 && h.nTimeOffset == 0 &&
               h.nXorKeyMaskClearBits == 0 && AllZero(h.xorKey) && AllZero(h.mmRhs);
    }
    void ClearKindFields(CBlockHeader& h) const override
    {
        h.nNonce2 = 0;
        h.nNonce3 = 0;
        h.extraNonce.fill(0);
        h.nHeaderFlags = 0;
        h.nTimeOffset = 0;
        h.nXorKeyMaskClearBits = 0;
        h.xorKey.fill(0);
        h.mmRhs.SetNull();
    }
    bool CheckWork(const CBlockHeader& header, uint32_t nBits, const Params& params) const override
    {
        return CheckDigestWork(*this, header, nBits, params);
    }
    uint64_t TargetFactorA() const override { return 1; }
    uint64_t TargetFactorB() const override { return 1; }
};

class Fp8GymWork final : public WorkKind
{
public:
    uint8_t Index() const override { return 2; }
    const char* Name() const override { return "fp8gym"; }
    int32_t FirstHeight() const override { return 0; }
    int32_t EndHeight() const override { return 0; }
    uint256 WorkDigest(const CBlockHeader& header) const override
    {
        const auto digest = Fp8GymDigest(WireFormV2(header));
        // An absent digest becomes zero, the lowest possible number, which would pass any valid
        // target. CheckWork therefore tests the optional itself instead of going through
        // WorkDigest.
        return digest ? DigestFromBytes(*digest) : uint256{};
    }
    bool HasValidKindFields(const CBlockHeader& h) const override
    {
        // Unlike sha256d, this kind leaves nNonce2, nNonce3 and extraNonce free.
        return h.nHeaderFlags == 0 && h.nTimeOffset == 0 && h.nXorKeyMaskClearBits == 0 && AllZero(h.xorKey) && AllZero(h.mmRhs);
    }
    void ClearKindFields(CBlockHeader& h) const override
    {
        h.nHeaderFlags = 0;
        h.nTimeOffset = 0;
        h.nXorKeyMaskClearBits = 0;
        h.xorKey.fill(0);
        h.mmRhs.SetNull();
    }
    bool CheckWork(const CBlockHeader& header, uint32_t nBits, const Params& params) const override
    {
        // The digest costs a 256 x 256 matrix product: settle everything the bits alone decide first.
        bool negative{false};
        bool overflow{false};
        arith_uint256 target;
        target.SetCompact(nBits, &negative, &overflow);
        // These tests mirror CheckDigestAgainstBits and must stay in step with it; they are
        // repeated because that function needs a digest already computed.
        if (negative || overflow || target == 0) return false;
        if (target > params.nKindTargetLimit[Index()]) return false;
        const auto digest = Fp8GymDigest(WireFormV2(header));
        if (!digest) return false;
        return UintToArith256(DigestFromBytes(*digest)) < target;
    }
    uint64_t TargetFactorA() const override { return 1; }
    uint64_t TargetFactorB() const override { return 79256; }
};

class Poseidon2Work final : public WorkKind
{
public:
    uint8_t Index() const override { return 3; }
    const char* Name() const override { return "poseidon2"; }
    int32_t FirstHeight() const override { return 0; }
    int32_t EndHeight() const override { return 0; }
    uint256 WorkDigest(const CBlockHeader& header) const override
    {
        const std::array<uint8_t, 32> hash = Poseidon2WorkHash(WireFormV2(header));
        uint256 out;
        // The target test reads the result as little-endian, so reversing makes the first hash
        // byte the most significant. A hash that starts with zero bytes thus becomes a small
        // number.
        std::reverse_copy(hash.begin(), hash.end(), out.begin());
        return out;
    }
    bool HasValidKindFields(const CBlockHeader& h) const override
    {
        // The time offset and mmRhs may be set for this kind, as may the extra nonces.
        return h.nHeaderFlags == 0 && h.nXorKeyMaskClearBits == 0 && AllZero(h.xorKey);
    }
    void ClearKindFields(CBlockHeader& h) const override
    {
        h.nHeaderFlags = 0;
        h.nXorKeyMaskClearBits = 0;
        h.xorKey.fill(0);
    }
    bool CheckWork(const CBlockHeader& header, uint32_t nBits, const Params& params) const override
    {
        return CheckDigestWork(*this, header, nBits, params);
    }
    uint64_t TargetFactorA() const override { return 32; }
    uint64_t TargetFactorB() const override { return 1; }
};

const Blake2bWork g_blake2b_work;
const Sha256dWork g_sha256d_work;
const Fp8GymWork g_fp8gym_work;
const Poseidon2Work g_poseidon2_work;

// Each position must equal the object's Index(): lookup goes by position, while the work test
// picks its limit by Index().
const std::array<const WorkKind*, WORK_KIND_COUNT> g_work_kinds{&g_blake2b_work, &g_sha256d_work, &g_fp8gym_work, &g_poseidon2_work};

} // namespace

const WorkKind* WorkKindByIndex(unsigned index)
{
    return index < g_work_kinds.size() ? g_work_kinds[index] : nullptr;
}

} // namespace Consensus

std::optional<uint8_t> DecodeWorkKind(uint32_t version_word, uint32_t reserved_mask)
{
    if ((version_word & CBlockHeader::VERSION_WORD_V2_BIT) == 0) return std::nullopt;
    if ((version_word & reserved_mask) != 0) return std::nullopt;
    // The mask of 3 yields 0 to 3, so each decoded value has an entry in the kind table. For
    // example, 0x80000200 has bit 31 set and 2 in bits 8-9, which selects fp8gym.
    return static_cast<uint8_t>((version_word >> 8) & 3);
}

std::optional<uint8_t> WorkKindIndexOf(const CBlockHeader& header, const Consensus::Params& params)
{
    // With an unlock height of 1000, a header at 999 must keep the reserved bits clear, while at
    // 1000 the mask becomes 0 and refuses nothing. A negative height counts as reserved whatever
    // the unlock height is.
    const bool reserved = header.nHeight < 0 || header.nHeight < params.nVersionReservedUnlockHeight;
    return DecodeWorkKind(header.GetVersionWord(), reserved ? RESERVED_VERSION_BITS_MASK : 0);
}

std::vector<uint8_t> SerializeHeaderV2(const CBlockHeader& header)
{
    std::vector<uint8_t> out;
    out.reserve(BLOCK_HEADER_V2_SERIALIZED_SIZE);
    // The earlier reserve sets capacity only, so the vector's size is the number of bytes written,
    // which WireFormV2 relies on for its length check.
    VectorWriter{out, 0, header};
    return out;
}

bool CheckDigestAgainstBits(const uint256& digest, uint32_t nBits, const arith_uint256& limit)
{
    bool negative{false};
    bool overflow{false};
    arith_uint256 target;
    target.SetCompact(nBits, &negative, &overflow);
    // Compact bits can encode a negative number or one wider than 256 bits; the flags must be read
    // because the decoded target alone would not reveal either.
    if (negative || target == 0 || overflow) return false;
    if (target > limit) return false;
    return UintToArith256(digest) < target;
}

uint32_t KindBitsFromScale(const arith_uint256& scale, const Consensus::Params& params, unsigned kind_index)
{
    if (kind_index >= WORK_KIND_COUNT) return 0;
    // Scale 0 would divide by zero. With a base target of 1000, scale 4 gives 250, while scale
    // 5000 gives 0 and is raised to 1, as a zero target could never be met.
    const arith_uint256 s = scale == 0 ? arith_uint256{1} : scale;
    arith_uint256 t = params.nKindBaseTarget[kind_index] / s;
    if (t == 0) t = 1;
    if (t > params.nKindTargetLimit[kind_index]) t = params.nKindTargetLimit[kind_index];
    // The compact form drops low-order digits by truncation, so the encoded target cannot end up
    // above the limit applied before it.
    return t.GetCompact();
}

std::optional<arith_uint256> ScaleTargetByFactors(const arith_uint256& target, uint64_t factor_a, uint64_t factor_b)
{
    if (factor_a == 0 || factor_b == 0 || target == 0) return std::nullopt;
    const arith_uint256 max = ~arith_uint256{0};
    // The products would wrap modulo 2^256, so each is tested by division first; the zero test
    // above also keeps the divisors nonzero. On an 8-bit scale with maximum 255, 60 times 4 passes
    // since 60 is at most 63, but 240 times 2 is refused since 240 exceeds 127.
    if (target > max / arith_uint256{factor_a}) return std::nullopt;
    const arith_uint256 product = target * arith_uint256{factor_a};
    if (product > max / arith_uint256{factor_b}) return std::nullopt;
    return product * arith_uint256{factor_b};
}

bool CheckHeaderWorkKind(const CBlockHeader& header, const Consensus::Params& params)
{
    // Version-1 headers are refused before any kind is looked up, which keeps them away from
    // digests that need the 166-byte form.
    if (!header.fHeaderV2) return false;
    const std::optional<uint8_t> index = WorkKindIndexOf(header, params);
    if (!index) return false;
    const Consensus::WorkKind* kind = Consensus::WorkKindByIndex(*index);
    if (kind == nullptr) return false;
    if (!kind->IsAllowedAtHeight(header.nHeight)) return false;
    return kind->HasValidKindFields(header);
}

bool CheckWorkForHeader(const CBlockHeader& header, const Consensus::Params& params)
{
    // The inexpensive field checks run before any hashing.
    if (!CheckHeaderWorkKind(header, params)) return false;
    // CheckHeaderWorkKind established that the kind decodes and exists.
    const Consensus::WorkKind* kind = Consensus::WorkKindByIndex(*WorkKindIndexOf(header, params));
    // The target is the header's own nBits; whether that is the value the chain requires at this
    // height is not examined here.
    return kind->CheckWork(header, header.nBits, params);
}

bool CheckBlockWorkAndTxCount(const CBlock& block, const Consensus::Params& params)
{
    if (!CheckWorkForHeader(block, params)) return false;
    if (!WorkKindIndexOf(block, params)) return false;
    // The count is compared after the work passes, and both failures return the same false, so a
    // caller cannot tell them apart.
    return block.vtx.size() == block.nTxCount;
}

uint256 WorkBlockIdentity(const CBlockHeader& header)
{
    // Neither the work nor the kind fields are checked here before the identity is requested.
    return GetBlockIdentity(header);
}
