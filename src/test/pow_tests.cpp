/*
 * Checks the proof-of-work rules end to end: decoding a work kind from the version word, computing
 * that kind's digest, comparing it with compact bits, and retargeting a work scale shared by all
 * kinds. The scale is the stored quantity; a kind's bits come from dividing its base target by the
 * scale, and ScaleFromBits goes back the other way, so many tests run both directions against each
 * other. MakeHeader supplies fixed headers and TestChain supplies linked predecessors, while each
 * test adjusts its own copy of the consensus parameters. The last test uses the real chain
 * parameters to pin the exemption of each network's genesis header.
 */
#include <arith_uint256.h>
#include <chain.h>
#include <consensus/params.h>
#include <consensus/work/kind.h>
#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <crypto/poseidon2.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <test/util/powparams.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using test_pow::EASY_BITS;
using test_pow::EasyPowParams;
using test_pow::MainPowParams;

// Drops the negative and overflow flags that SetCompact can report, so use it only for words known
// to be well formed. For example 0x03000001 gives 1 and 0x1d00ffff gives 0xffff shifted left by
// 208 bits. Tests of malformed bits pass the raw word to the function under test instead.
arith_uint256 FromCompact(uint32_t bits)
{
    arith_uint256 t;
    t.SetCompact(bits);
    return t;
}

// Rounds down: only the top three bytes of the value survive, so FromCompact(Compact(x)) can be
// smaller than x but never larger.
uint32_t Compact(const arith_uint256& value) { return value.GetCompact(); }

// Prints the bytes in storage order. uint256's own GetHex prints them reversed, so the two strings
// are not interchangeable in a known-answer test.
std::string Hex(const uint256& value) { return HexStr(std::span<const uint8_t>{value.data(), value.size()}); }

// Builds the same header for the same arguments, which the known digest in WorkDigests and the
// pass counts over a few nonces depend on; changing a field here changes those results. The fields
// not set here keep their defaults, which satisfy the field rules of all four kinds. The height 42
// lies below the main network's unlock height of 1787, so reserved version bits are still refused
// for an unmodified header.
CBlockHeader MakeHeader(uint8_t kind, uint32_t nonce = 0)
{
    CBlockHeader h;
    h.nVersion = 0x20000004;
    // Also marks the header as version 2. The low byte 4 set just above survives the call, so kind
    // 1 gives nVersion 0x20000104.
    h.SetWorkKind(kind);
    for (uint8_t i = 0; i < 32; ++i) {
        // The two hashes together hold the byte values 0 to 63, each once, so a swapped or shifted
        // byte in the serialized form changes the digest.
        h.hashPrevBlock.data()[i] = i;
        h.hashMerkleRoot.data()[i] = static_cast<uint8_t>(32 + i);
    }
    h.nTime = 1700000000;
    h.nBits = 0x1d00ffff;
    h.nNonce = nonce;
    // Matches the three transactions that BlockWorkAndTransactionCount adds to its block.
    h.nTxCount = 3;
    h.nHeight = 42;
    return h;
}

/** A linear chain of index entries with the given times; entry i has height i. */
struct TestChain {
    // Owned through pointers so that an entry keeps its address while the vector grows; pprev and
    // the pointers handed out by At rely on that.
    std::vector<std::unique_ptr<CBlockIndex>> entries;

    // time_at receives the height and may return times that stand still or go backwards, which the
    // retarget tests use. Every entry gets the same scale, even across a retarget height, because
    // NextWorkScale is tested on the last entry only.
    explicit TestChain(size_t length, const std::function<uint32_t(int32_t)>& time_at, const arith_uint256& scale = 1)
    {
        for (size_t i = 0; i < length; ++i) {
            auto e = std::make_unique<CBlockIndex>();
            e->nHeight = static_cast<int32_t>(i);
            // Must be read before the new entry is pushed, while back() is still the parent. Entry
            // 0 has no parent.
            e->pprev = entries.empty() ? nullptr : entries.back().get();
            e->nTime = time_at(e->nHeight);
            e->nWorkScale = scale;
            e->LinkSkip();
            entries.push_back(std::move(e));
        }
    }
    // Throws std::out_of_range for a height past the end. The pointer is valid only as long as the
    // chain object lives.
    CBlockIndex* At(size_t height) { return entries.at(height).get(); }
};

// --- Kind decoding --------------------------------------------------------------------------------

TEST(PowKindTest, DecodeWorkKindFromVersionWord)
{
    struct Case {
        uint32_t word;
        uint32_t mask;
        std::optional<uint8_t> kind;
    };
    // Bit 31 says that a kind is present and bits 8-9 hold its index: 0xA0000304 has bit 31 set
    // and (0x304 >> 8) & 3 = 3. A mask does not strip the bits it names, it rejects the word if
    // one of them is set, so 0x80000704 is kind 3 without the mask and no kind with it.
    const Case cases[] = {
        {0x00000000, 0, std::nullopt},                          // version 1
        {0x00000304, 0, std::nullopt},                          // bits 8-9 without bit 31 mean nothing
        {0x80000004, 0, 0},
        {0x80000104, 0, 1},
        {0x80000204, 0, 2},
        {0xA0000304, 0, 3},
        {0x80000704, 0, 3},                                     // bit 10 is free without a mask
        {0x80000704, RESERVED_VERSION_BITS_MASK, std::nullopt}, // ... and reserved with it
        {0x88000004, RESERVED_VERSION_BITS_MASK, std::nullopt}, // bit 27
        {0x90000104, RESERVED_VERSION_BITS_MASK, 1},            // bit 28 is never reserved
        {0x800030FF, RESERVED_VERSION_BITS_MASK, 0},            // bits 0-7 and 12-13 are never reserved
        {0x80002000, RESERVED_VERSION_BITS_MASK, 0},
        {0x80004000, RESERVED_VERSION_BITS_MASK, std::nullopt}, // bit 14
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeWorkKind(c.word, c.mask), c.kind) << std::hex << c.word << " mask " << c.mask;
    }
}

TEST(PowKindTest, ReservedBitsFollowTheHeadersOwnHeight)
{
    const Consensus::Params params = MainPowParams(); // unlock height 1787
    struct Case {
        int32_t height;
        int32_t version;
        std::optional<uint8_t> kind;
    };
    // 0x400 is bit 10, a reserved bit, and 0x20000604 is kind 2 plus that bit. The height -1 rows
    // show that decoding itself does not refuse a negative height: a word without reserved bits
    // still yields kind 0. Refusing the height is left to IsAllowedAtHeight, as HeaderKindChecks
    // shows.
    const Case cases[] = {
        {1786, 0x20000404, std::nullopt}, {1787, 0x20000404, 0}, {1786, 0x20000104, 1}, {1, 0x20000604, std::nullopt},
        {5000, 0x2FFFCF04, 3},            {-1, 0x20000004, 0},   {-1, 0x20000404, std::nullopt},
    };
    for (const Case& c : cases) {
        CBlockHeader h;
        // Needed because nVersion is assigned directly here. SetWorkKind would raise the flag, but
        // it would also rewrite the kind bits under test.
        h.fHeaderV2 = true;
        h.nVersion = c.version;
        h.nHeight = c.height;
        EXPECT_EQ(WorkKindIndexOf(h, params), c.kind) << c.height << " " << std::hex << c.version;
    }

    // A negative height uses the mask even when the network unlocked the bits from its start.
    Consensus::Params unlocked = params;
    unlocked.nVersionReservedUnlockHeight = 0;
    CBlockHeader h;
    h.fHeaderV2 = true;
    h.nVersion = 0x20000404;
    h.nHeight = -5;
    EXPECT_EQ(WorkKindIndexOf(h, unlocked), std::nullopt);
    h.nHeight = 0;
    EXPECT_EQ(WorkKindIndexOf(h, unlocked), std::optional<uint8_t>{0});
    // A version-1 header has no kind.
    h.fHeaderV2 = false;
    EXPECT_EQ(WorkKindIndexOf(h, unlocked), std::nullopt);
}

TEST(PowKindTest, SetWorkKind)
{
    struct Case {
        int32_t version;
        uint8_t kind;
        int32_t expected;
    };
    // The kind replaces bits 8-9, and in these rows a result below 4 becomes exactly 4. So 3 with
    // kind 0 gives 4 and not 7, while 1 with kind 1 is already 0x101 and keeps its low byte.
    const Case cases[] = {
        {1, 0, 4},
        {1, 1, 0x101},
        {0, 0, 4},
        {3, 0, 4},
        {0x300, 0, 4},               // the old kind bits go; nothing else is left
        {0x302, 2, 0x202},           // bits 8-9 set: low byte kept
        {7, 0, 7},                   // bit 2 set: low byte kept
        {0x20000000, 3, 0x20000300}, // other bits kept
        {0x20000304, 1, 0x20000104},
        {0x7FFFFFFF, 0, 0x7FFFFCFF},
    };
    for (const Case& c : cases) {
        CBlockHeader h;
        h.nVersion = c.version;
        h.SetWorkKind(c.kind);
        EXPECT_TRUE(h.fHeaderV2);
        EXPECT_EQ(h.nVersion, c.expected) << std::hex << c.version << " kind " << int{c.kind};
        // Decoded with mask 0 because the call keeps reserved bits: 0x7FFFFCFF still has bits 10
        // and 14 set, and the reserved mask would reject it.
        EXPECT_EQ(DecodeWorkKind(h.GetVersionWord(), 0), std::optional<uint8_t>{c.kind});
    }
}

TEST(PowKindTest, KindRegistry)
{
    // The position in these arrays is the two-bit index in the version word, so the order is part
    // of the block format. The factors say how much easier a kind's base target is than the common
    // initial target: 79256 times for fp8gym and 32 times for poseidon2.
    const char* names[] = {"blake2b", "sha256d", "fp8gym", "poseidon2"};
    const uint64_t factor_a[] = {1, 1, 1, 32};
    const uint64_t factor_b[] = {1, 1, 79256, 1};
    for (unsigned k = 0; k < WORK_KIND_COUNT; ++k) {
        const Consensus::WorkKind* kind = Consensus::WorkKindByIndex(k);
        ASSERT_NE(kind, nullptr);
        EXPECT_EQ(kind->Index(), k);
        EXPECT_EQ(std::string{kind->Name()}, names[k]);
        EXPECT_EQ(kind->TargetFactorA(), factor_a[k]);
        EXPECT_EQ(kind->TargetFactorB(), factor_b[k]);
        EXPECT_FALSE(kind->IsAllowedAtHeight(-1));
        EXPECT_TRUE(kind->IsAllowedAtHeight(0));
        EXPECT_TRUE(kind->IsAllowedAtHeight(2147483647));
    }
    // An index past the last kind gives null rather than a fallback, so a caller with an unchecked
    // index has to test the pointer, as MainNetworkBitsFromScale does.
    EXPECT_EQ(Consensus::WorkKindByIndex(4), nullptr);
    EXPECT_EQ(Consensus::WorkKindByIndex(255), nullptr);
}

// --- Kind fields ----------------------------------------------------------------------------------

TEST(PowKindTest, KindFieldRules)
{
    // One row changes one header field to a value other than the one MakeHeader leaves, and
    // allowed is indexed by kind. The last two rows are fields that every kind accepts.
    struct Field {
        const char* name;
        std::function<void(CBlockHeader&)> set;
        bool allowed[4]; // blake2b, sha256d, fp8gym, poseidon2
    };
    const Field fields[] = {
        {"nNonce2", [](CBlockHeader& h) { h.nNonce2 = 1; }, {true, false, true, true}},
        {"nNonce3", [](CBlockHeader& h) { h.nNonce3 = 1; }, {true, false, true, true}},
        {"extraNonce", [](CBlockHeader& h) { h.extraNonce[15] = 1; }, {true, false, true, true}},
        {"nHeaderFlags", [](CBlockHeader& h) { h.nHeaderFlags = 4; }, {true, false, false, false}},
        {"nTimeOffset", [](CBlockHeader& h) { h.nTimeOffset = 1; }, {true, false, false, true}},
        {"nXorKeyMaskClearBits", [](CBlockHeader& h) { h.nXorKeyMaskClearBits = 1; }, {true, false, false, false}},
        {"xorKey", [](CBlockHeader& h) { h.xorKey[0] = 1; }, {true, false, false, false}},
        {"mmRhs", [](CBlockHeader& h) { h.mmRhs.data()[31] = 1; }, {true, false, false, true}},
        {"nTxCount", [](CBlockHeader& h) { h.nTxCount = 99; }, {true, true, true, true}},
        {"nHeight", [](CBlockHeader& h) { h.nHeight = 7; }, {true, true, true, true}},
    };
    const Consensus::Params params = EasyPowParams();
    for (unsigned k = 0; k < WORK_KIND_COUNT; ++k) {
        const Consensus::WorkKind* kind = Consensus::WorkKindByIndex(k);
        for (const Field& f : fields) {
            CBlockHeader h = MakeHeader(static_cast<uint8_t>(k));
            // Establishes that the untouched header passes, so a refusal after set can only come
            // from the one field that changed.
            ASSERT_TRUE(kind->HasValidKindFields(h));
            f.set(h);
            EXPECT_EQ(kind->HasValidKindFields(h), f.allowed[k]) << kind->Name() << " " << f.name;
            EXPECT_EQ(CheckHeaderWorkKind(h, params), f.allowed[k]) << kind->Name() << " " << f.name;

            // Clearing makes any header acceptable to the kind and touches nothing it allows.
            const CBlockHeader before = h;
            kind->ClearKindFields(h);
            EXPECT_TRUE(kind->HasValidKindFields(h)) << kind->Name() << " " << f.name;
            // Kind 0 is left out because its clearing also resets fields it allows, which the
            // block after the loops checks separately.
            if (f.allowed[k] && k != 0) { EXPECT_EQ(h, before) << kind->Name() << " " << f.name; }
        }
    }
    // blake2b allows everything yet still clears the XOR mask fields.
    CBlockHeader h = MakeHeader(0);
    h.nXorKeyMaskClearBits = 9;
    h.xorKey.fill(0xAB);
    h.nNonce2 = 5;
    Consensus::WorkKindByIndex(0)->ClearKindFields(h);
    EXPECT_EQ(h.nXorKeyMaskClearBits, 0);
    EXPECT_EQ(h.xorKey, (std::array<uint8_t, 16>{}));
    EXPECT_EQ(h.nNonce2, 5u);
}

TEST(PowKindTest, HeaderKindChecks)
{
    Consensus::Params params = MainPowParams();
    CBlockHeader h = MakeHeader(1);
    EXPECT_TRUE(CheckHeaderWorkKind(h, params));
    h.fHeaderV2 = false;
    EXPECT_FALSE(CheckHeaderWorkKind(h, params));
    EXPECT_FALSE(CheckWorkForHeader(h, params));

    h = MakeHeader(1);
    h.nVersion |= 0x400; // reserved below height 1787
    EXPECT_FALSE(CheckHeaderWorkKind(h, params));
    h.nHeight = 1787;
    EXPECT_TRUE(CheckHeaderWorkKind(h, params));
    h.nHeight = -1; // no kind is allowed at a negative height
    // Bit 10 is removed as well, since at a negative height it would be reserved and would fail
    // the header by itself, hiding the height rule tested here.
    h.nVersion &= ~0x400;
    EXPECT_FALSE(CheckHeaderWorkKind(h, params));
}

// --- Digests and the work test --------------------------------------------------------------------

TEST(PowKindTest, WorkDigests)
{
    // The sha256d kind hashes the 80-byte prefix of the wire form (known answer computed independently).
    const CBlockHeader h1 = MakeHeader(1, 0x12345678);
    // The version word is nVersion with bit 31 added for a version-2 header: 0x20000104 becomes
    // 0xA0000104.
    ASSERT_EQ(h1.GetVersionWord(), 0xA0000104u);
    const std::vector<uint8_t> wire = SerializeHeaderV2(h1);
    ASSERT_EQ(wire.size(), BLOCK_HEADER_V2_SERIALIZED_SIZE);
    EXPECT_EQ(Hex(Consensus::WorkKindByIndex(1)->WorkDigest(h1)), "06a6b60562829d340cd0fde6035348e5de63c58aecf9ea32637e704421dca4be");
    EXPECT_NE(Consensus::WorkKindByIndex(1)->WorkDigest(h1), h1.GetHash());

    CBlockHeader v1 = h1;
    v1.fHeaderV2 = false;
    EXPECT_EQ(SerializeHeaderV2(v1).size(), BLOCK_HEADER_V1_SERIALIZED_SIZE);
    // The first four bytes are skipped because the version words differ in bit 31. The remaining
    // 76 bytes of the common prefix must agree. The temporary vector on the right lives until the
    // whole expression has been evaluated, so its iterator stays valid during the comparison.
    EXPECT_TRUE(std::equal(wire.begin() + 4, wire.begin() + 80, SerializeHeaderV2(v1).begin() + 4));

    // The wire time, not the in-memory time, enters the wire form.
    CBlockHeader offset = MakeHeader(0);
    offset.nHeaderFlags = CBlockHeader::HEADER_FLAG_TIME_OFFSET;
    offset.nTimeOffset = 100;
    const std::vector<uint8_t> offset_wire = SerializeHeaderV2(offset);
    // Offset 68 is the 4-byte version plus two 32-byte hashes. With the flag set, the wire holds
    // 1700000000 - 100 = 1699999900 while nTime keeps the full value, so code that hashes or
    // stores a header has to take the time from the wire form.
    EXPECT_EQ(ReadLE32(offset_wire.data() + 68), offset.nTime - 100);

    // blake2b is the header hash; poseidon2 is the sponge output reversed.
    const CBlockHeader h0 = MakeHeader(0, 7);
    EXPECT_EQ(Consensus::WorkKindByIndex(0)->WorkDigest(h0), h0.GetHash());
    const CBlockHeader h3 = MakeHeader(3, 7);
    const std::vector<uint8_t> wire3 = SerializeHeaderV2(h3);
    const std::array<uint8_t, 32> sponge = Poseidon2WorkHash(std::span<const uint8_t, 166>{wire3.data(), 166});
    const uint256 d3 = Consensus::WorkKindByIndex(3)->WorkDigest(h3);
    // uint256 is compared as a little-endian number, so the reversal makes the first byte of the
    // sponge output the most significant one.
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ(d3.data()[i], sponge[31 - i]);
}

TEST(PowKindTest, DigestAgainstBits)
{
    const arith_uint256 limit = FromCompact(0x1d00ffff);
    const arith_uint256 target = FromCompact(0x1c0ffff0);
    struct Case {
        arith_uint256 digest;
        uint32_t bits;
        bool ok;
    };
    // Most rows use a zero digest, which would beat any usable target, so a refusal there must
    // come from the bits alone. The comparison is strict: a digest equal to the target fails. For
    // 0x03000001 the target is 1, so digest 0 is the only one that passes.
    const Case cases[] = {
        {target, 0x1c0ffff0, false},                   // equal fails
        {target - 1, 0x1c0ffff0, true},                // one below passes
        {arith_uint256{0}, 0x1c0ffff0, true},
        {target + 1, 0x1c0ffff0, false},
        {arith_uint256{0}, 0x1d00ffff, true},          // at the limit
        {arith_uint256{0}, 0x1d010000, false},         // above the limit
        {arith_uint256{0}, 0x1c8fffff, false},         // negative
        {arith_uint256{0}, 0x1d000000, false},         // zero target
        {arith_uint256{0}, 0x00000000, false},
        {arith_uint256{0}, 0xff123456, false},         // overflow
        {arith_uint256{0}, 0x03800001, false},         // sign bit with a mantissa
        {arith_uint256{0}, 0x03000001, true},          // target 1
        {arith_uint256{1}, 0x03000001, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckDigestAgainstBits(ArithToUint256(c.digest), c.bits, limit), c.ok)
            << std::hex << c.bits << " " << c.digest.GetHex();
    }
    // One above the kind limit fails even for a zero digest.
    const arith_uint256 odd_limit = FromCompact(0x1c0ffff0) - 1;
    EXPECT_FALSE(CheckDigestAgainstBits(uint256{}, 0x1c0ffff0, odd_limit));
    EXPECT_TRUE(CheckDigestAgainstBits(uint256{}, 0x1c0ffff0, odd_limit + 1));
}

TEST(PowKindTest, CheckWorkComparesEachKindsDigestWithItsBits)
{
    Consensus::Params params = EasyPowParams();
    for (unsigned k = 0; k < WORK_KIND_COUNT; ++k) {
        const Consensus::WorkKind* kind = Consensus::WorkKindByIndex(k);
        // Kind 2 gets two digests only, too few to expect both outcomes, so the pass counts after
        // the loop leave it out.
        const int tries = k == 2 ? 2 : 12;
        int passes = 0;
        for (int nonce = 0; nonce < tries; ++nonce) {
            CBlockHeader h = MakeHeader(static_cast<uint8_t>(k), static_cast<uint32_t>(nonce));
            h.nBits = EASY_BITS;
            const arith_uint256 digest = UintToArith256(kind->WorkDigest(h));
            // Worked out here from the digest alone, then required from three levels: the kind's
            // own check, the header check that picks the kind, and the public entry point.
            const bool expected = digest < FromCompact(EASY_BITS);
            passes += expected;
            EXPECT_EQ(kind->CheckWork(h, h.nBits, params), expected) << kind->Name() << " nonce " << nonce;
            EXPECT_EQ(CheckWorkForHeader(h, params), expected) << kind->Name() << " nonce " << nonce;
            EXPECT_EQ(CheckProofOfWork(h, params), expected) << kind->Name() << " nonce " << nonce;

            if (k != 2) {
                // The compact target just at or below the digest fails; the next one up passes.
                const uint32_t at = Compact(digest);
                const arith_uint256 below = FromCompact(at);
                ASSERT_LE(below, digest);
                const unsigned size = at >> 24;
                // One step of the compact mantissa. For at = 0x1f123456 the size is 31, the unit
                // is 1 << 224 and the next word up is 0x1f123457. A mantissa of 0x7fffff carries
                // to 0x800000, which GetCompact rewrites as 0x008000 with the size raised by one,
                // so adding to the full number is right where adding 1 to the word would set the
                // sign bit.
                const arith_uint256 unit = size > 3 ? arith_uint256{1} << (8 * (size - 3)) : arith_uint256{1};
                const uint32_t up = Compact(below + unit);
                ASSERT_GT(FromCompact(up), digest);
                EXPECT_FALSE(kind->CheckWork(h, at, params)) << kind->Name();
                EXPECT_TRUE(kind->CheckWork(h, up, params)) << kind->Name();
            }
        }
        // The headers are fixed, so the outcome does not vary between runs. A different EASY_BITS
        // or MakeHeader could leave twelve nonces with no pass or no failure, and then the
        // comparisons above would have covered one outcome only.
        if (k != 2) { EXPECT_GT(passes, 0) << kind->Name(); }
        if (k != 2) { EXPECT_LT(passes, tries) << kind->Name(); }

        // A target above the kind's limit fails whatever the digest.
        Consensus::Params tight = params;
        tight.nKindTargetLimit[k] = FromCompact(EASY_BITS) - 1;
        CBlockHeader h = MakeHeader(static_cast<uint8_t>(k));
        EXPECT_FALSE(kind->CheckWork(h, EASY_BITS, tight)) << kind->Name();
        // The word is 0x20807fff: the sign bit over a mantissa of 0x007fff. It stands for a
        // negative target, which is refused even under the easy limits.
        EXPECT_FALSE(kind->CheckWork(h, 0x20800000 | 0x7fff, params)) << kind->Name();
    }
}

TEST(PowKindTest, BlockWorkAndTransactionCount)
{
    Consensus::Params params = EasyPowParams();
    CBlock block{MakeHeader(0)};
    block.nBits = EASY_BITS;
    ASSERT_TRUE(GrindHeaderNonce(block, params));
    EXPECT_TRUE(CheckProofOfWork(block, params));
    // Transactions are not hashed with the header, so adding them after grinding leaves the work
    // valid. The count then agrees with nTxCount, and after the pop_back below, 2 against 3 is the
    // only thing wrong with the block.
    for (uint32_t n = 0; n < 3; ++n) block.vtx.push_back(MakeTransactionRef(CMutableTransaction{}));
    EXPECT_EQ(block.nTxCount, 3u);
    EXPECT_TRUE(CheckBlockWorkAndTxCount(block, params));
    block.vtx.pop_back();
    EXPECT_FALSE(CheckBlockWorkAndTxCount(block, params));
    EXPECT_EQ(WorkBlockIdentity(block), GetBlockIdentity(block));
}

// --- Targets and scales ---------------------------------------------------------------------------

TEST(PowScaleTest, ScaleTargetByFactors)
{
    const arith_uint256 initial = FromCompact(0x1b0961eb);
    // The target is 0x0961eb shifted left by 192 bits. 614891 * 79256 = 48733801096 = 0xb58c2ca88,
    // and the 48 zero digits are those 192 bits. With factor 32 the product is 19676512 =
    // 0x12c3d60.
    EXPECT_EQ(ScaleTargetByFactors(initial, 1, 79256)->GetHex(), "0000000b58c2ca88" + std::string(48, '0'));
    EXPECT_EQ(ScaleTargetByFactors(initial, 32, 1)->GetHex(), "00000000012c3d60" + std::string(48, '0'));
    EXPECT_EQ(ScaleTargetByFactors(initial, 1, 1), initial);
    EXPECT_EQ(ScaleTargetByFactors(arith_uint256{3}, 5, 7), arith_uint256{105});

    // max is 2^256 - 1 and odd, so max / 2 doubled is max - 1, the largest even result, while one
    // more would reach 2^256 and is refused. Each multiplication is checked: (max / 6 + 1) * 3
    // still fits, but doubling that does not. Zero inputs also give no value, so a returned target
    // is never zero.
    const arith_uint256 max = ~arith_uint256{0};
    EXPECT_EQ(ScaleTargetByFactors(initial, 0, 1), std::nullopt);
    EXPECT_EQ(ScaleTargetByFactors(initial, 1, 0), std::nullopt);
    EXPECT_EQ(ScaleTargetByFactors(arith_uint256{0}, 1, 1), std::nullopt);
    EXPECT_EQ(ScaleTargetByFactors(max, 1, 1), max);
    EXPECT_EQ(ScaleTargetByFactors(max, 2, 1), std::nullopt);
    EXPECT_EQ(ScaleTargetByFactors(max / 2, 1, 2), max - 1);
    EXPECT_EQ(ScaleTargetByFactors(max / 2 + 1, 1, 2), std::nullopt);
    EXPECT_EQ(ScaleTargetByFactors(max / 6, 2, 3), (max / 6) * 6);
    EXPECT_EQ(ScaleTargetByFactors(max / 6 + 1, 3, 2), std::nullopt); // second factor overflows
    // The regression-test target overflows for fp8gym and poseidon2.
    const arith_uint256 regtest = FromCompact(0x207fffff);
    EXPECT_EQ(ScaleTargetByFactors(regtest, 1, 79256), std::nullopt);
    EXPECT_EQ(ScaleTargetByFactors(regtest, 32, 1), std::nullopt);
}

TEST(PowScaleTest, MainNetworkBitsFromScale)
{
    const Consensus::Params params = MainPowParams();
    struct Case {
        uint64_t scale;
        unsigned kind;
        uint32_t bits;
    };
    // Bits encode the base target divided by the scale, cut to three mantissa bytes: for scale 2,
    // 0x0961eb / 2 becomes 0x04b0f5. A scale of 0 is treated as 1, which avoids a division by
    // zero, and an index without a kind gives 0, which is not a usable target.
    const Case cases[] = {
        {1, 0, 0x1b0961eb}, {1, 1, 0x1b0961eb}, {1, 2, 0x1d0b58c2}, {1, 3, 0x1c012c3d},
        {0, 0, 0x1b0961eb}, {2, 0, 0x1b04b0f5}, {1, 4, 0},          {1, 200, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KindBitsFromScale(arith_uint256{c.scale}, params, c.kind), c.bits) << c.scale << " kind " << c.kind;
        if (const Consensus::WorkKind* kind = Consensus::WorkKindByIndex(c.kind)) {
            EXPECT_EQ(kind->BitsFromScale(arith_uint256{c.scale}, params), c.bits);
        }
    }
    // A scale beyond the base target gives the smallest target, 1.
    const arith_uint256 huge = params.nKindBaseTarget[0] + 1;
    EXPECT_EQ(KindBitsFromScale(huge, params, 0), arith_uint256{1}.GetCompact());
    EXPECT_EQ(KindBitsFromScale(~arith_uint256{0}, params, 2), 0x01010000u);
    // A base target above the kind's limit is capped to it.
    Consensus::Params capped = params;
    capped.nKindTargetLimit[2] = FromCompact(0x1c7fffff);
    EXPECT_EQ(KindBitsFromScale(arith_uint256{1}, capped, 2), 0x1c7fffffu);
}

TEST(PowScaleTest, ScaleFromBitsAndHeaderWork)
{
    const Consensus::Params params = MainPowParams();
    struct Case {
        uint32_t bits;
        unsigned kind;
        std::optional<uint64_t> scale;
    };
    // The scale is the base target divided by the target, rounded down. 0x1b04b0f5 was itself
    // rounded down, so the exact quotient is slightly above 2 and still yields 2, which makes the
    // round trip hold. A target easier than the base would give 0, and that is reported as no
    // scale.
    const Case cases[] = {
        {0x1b0961eb, 0, 1},
        {0x1b04b0f5, 0, 2},
        {0x1d0b58c2, 2, 1},
        {0x1c012c3d, 3, 1},
        {0x1b0961eb, 2, 79256},     // the blake2b bits are 79256 times harder for fp8gym
        {0x1b0961eb, 4, std::nullopt},
        {0x1b8961eb, 0, std::nullopt}, // negative
        {0x1b000000, 0, std::nullopt}, // zero
        {0xff0961eb, 0, std::nullopt}, // overflow
        {0x20800000 | 0x7fffff, 0, std::nullopt}, // negative and above the limit
        {0x207fffff, 0, std::nullopt}, // above the kind limit
        {0x1d0b58c3, 0, std::nullopt}, // easier than the base target: scale 0
        {0x207fff00, 0, std::nullopt}, // at the limit, but easier than the base target
    };
    for (const Case& c : cases) {
        const std::optional<arith_uint256> s = ScaleFromBits(c.bits, c.kind, params);
        EXPECT_EQ(s.has_value(), c.scale.has_value()) << std::hex << c.bits << " kind " << c.kind;
        if (s && c.scale) { EXPECT_EQ(*s, arith_uint256{*c.scale}) << std::hex << c.bits << " kind " << c.kind; }
    }
    Consensus::Params no_base = params;
    no_base.nKindBaseTarget[1] = 0;
    EXPECT_EQ(ScaleFromBits(0x1b0961eb, 1, no_base), std::nullopt);

    CBlockHeader h = MakeHeader(0);
    h.nBits = 0x1b04b0f5;
    EXPECT_EQ(HeaderWorkFromBits(h, params), arith_uint256{2});
    h.nBits = 0x1b0961eb;
    h.SetWorkKind(2);
    // The same bits now count 79256 times as much, because they are measured against the larger
    // base target of kind 2. Below, bits or headers that give no scale count as zero work instead
    // of an empty result.
    EXPECT_EQ(HeaderWorkFromBits(h, params), arith_uint256{79256});
    h.nBits = 0x207fffff;
    EXPECT_EQ(HeaderWorkFromBits(h, params), arith_uint256{0});
    h.nBits = 0x1b0961eb;
    h.fHeaderV2 = false;
    EXPECT_EQ(HeaderWorkFromBits(h, params), arith_uint256{0});
}

TEST(PowScaleTest, DeriveTargetAndBareHashCheck)
{
    Consensus::Params params = MainPowParams();
    const arith_uint256 target = FromCompact(0x1d00ffff);
    EXPECT_EQ(DeriveTarget(0x1d00ffff, params.nPowLimit), target);
    EXPECT_EQ(DeriveTarget(0x207fff00, params.nPowLimit), params.nPowLimit);
    EXPECT_EQ(DeriveTarget(0x207fff01, params.nPowLimit), std::nullopt);
    // The same word was refused above under the network limit by a similar value, so here only the
    // wider limit lets it in. Negative, zero and overflowing words stay refused whatever the
    // limit.
    EXPECT_EQ(DeriveTarget(0x207fffff, ~arith_uint256{0}), FromCompact(0x207fffff));
    EXPECT_EQ(DeriveTarget(0x1d800001, params.nPowLimit), std::nullopt);
    EXPECT_EQ(DeriveTarget(0x1d000000, params.nPowLimit), std::nullopt);
    EXPECT_EQ(DeriveTarget(0xff00ffff, ~arith_uint256{0}), std::nullopt);

    // The bare-hash form accepts a hash equal to the target.
    EXPECT_TRUE(CheckProofOfWork(ArithToUint256(target), 0x1d00ffff, params));
    EXPECT_TRUE(CheckProofOfWork(ArithToUint256(target - 1), 0x1d00ffff, params));
    EXPECT_FALSE(CheckProofOfWork(ArithToUint256(target + 1), 0x1d00ffff, params));
    EXPECT_FALSE(CheckProofOfWork(uint256{}, 0x207fffff, params));
}

TEST(PowScaleTest, RescaleWorkScale)
{
    struct Case {
        arith_uint256 scale;
        int64_t expected;
        int64_t actual;
        std::optional<arith_uint256> result;
    };
    const arith_uint256 max = ~arith_uint256{0};
    // The result is scale * expected / actual: faster blocks raise the scale. Multiplying first
    // keeps precision, since 7 * 3 / 2 is 10 while 7 / 2 * 3 would be 9. The cost is a possible
    // overflow, and a product past 2^256 - 1 gives no value even if the final quotient would fit,
    // as in the last row.
    const Case cases[] = {
        {1000, 1209600, 604800, arith_uint256{2000}},
        {1000, 1209600, 4838400, arith_uint256{250}},
        {1, 100, 400, arith_uint256{1}}, // never below 1
        {7, 3, 2, arith_uint256{10}},    // multiply first: 21 / 2
        {0, 100, 100, std::nullopt},
        {1, 0, 100, std::nullopt},
        {1, 100, 0, std::nullopt},
        {1, -5, 100, std::nullopt},
        {1, 100, -5, std::nullopt},
        {max / 4, 4, 8, max / 4 * 4 / 8},
        {max / 4 + 1, 4, 8, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RescaleWorkScale(c.scale, c.expected, c.actual), c.result)
            << c.scale.GetHex() << " " << c.expected << " " << c.actual;
    }
    EXPECT_EQ(UnitWorkScale(), arith_uint256{1});
}

// --- Retargeting ----------------------------------------------------------------------------------

TEST(PowRetargetTest, NextWorkScale)
{
    const Consensus::Params params = MainPowParams(); // interval 1680
    EXPECT_EQ(NextWorkScale(nullptr, params), arith_uint256{1});

    struct Case {
        uint32_t scale;
        int64_t actual; // time from block 0 to block 1679
        size_t prev_height;
        uint32_t expected_scale;
    };
    // The measured time is held between a quarter and four times the 1209600 s timespan, that is
    // 302400 to 4838400. With 0 s the result is 1000 * 1209600 / 302400 = 4000. A retarget happens
    // when the next height is a multiple of 1680, so only a predecessor at 1679 triggers one here;
    // the others pass on their own scale, with 0 read as 1.
    const Case cases[] = {
        {1000, 604800, 1679, 2000},
        {1000, 1209600, 1679, 1000},
        {1000, 4838400, 1679, 250},
        {1000, 20000000, 1679, 250}, // ten times and more: clamped to a quarter
        {1000, 12096000, 1679, 250},
        {1000, 0, 1679, 4000},       // no time at all: fourfold
        {1000, -5000, 1679, 4000},   // times going backwards: fourfold
        {1000, 100, 1679, 4000},
        {1, 12096000, 1679, 1},      // never below 1
        {3, 12096000, 1679, 1},
        {0, 604800, 1679, 2},        // a stored zero counts as 1
        {0, 604800, 1677, 1},
        {1000, 604800, 1678, 1000},  // next height 1679: no retarget
        {1000, 604800, 1680, 1000},
    };
    for (const Case& c : cases) {
        const uint32_t t0 = 1'000'000'000;
        TestChain chain(c.prev_height + 1, [&](int32_t h) {
            if (h == 0) return t0;
            // Added in signed 64-bit arithmetic so that a negative time difference moves the last
            // block before the first. The blocks between the two ends do not influence the result.
            if (h == 1679) return static_cast<uint32_t>(int64_t{t0} + c.actual);
            return t0 + static_cast<uint32_t>(h) * 720;
        }, arith_uint256{c.scale});
        EXPECT_EQ(NextWorkScale(chain.At(c.prev_height), params), arith_uint256{c.expected_scale})
            << c.scale << " " << c.actual << " at " << c.prev_height;
    }

    // Without retargeting the scale never changes.
    Consensus::Params fixed = params;
    fixed.fNoRetargeting = true;
    TestChain chain(1680, [](int32_t h) { return 1000u + static_cast<uint32_t>(h); }, arith_uint256{1000});
    // The chain spans only 1679 s, so it would retarget to 4000 under the normal parameters, as
    // the next line confirms. The unchanged 1000 therefore comes from the flag.
    EXPECT_EQ(NextWorkScale(chain.At(1679), fixed), arith_uint256{1000});
    EXPECT_EQ(NextWorkScale(chain.At(1679), params), arith_uint256{4000});

    // Times are unsigned 32-bit values subtracted as signed 64-bit ones.
    TestChain wrap(1680, [](int32_t h) { return h == 0 ? 0xFFFFFFF0u : 10u; }, arith_uint256{1000});
    // 10 - 0xFFFFFFF0 is -4294967270 as a signed value and is raised to the lower bound, hence
    // fourfold. Taken as unsigned 64-bit, it would be huge and would quarter the scale instead.
    EXPECT_EQ(NextWorkScale(wrap.At(1679), params), arith_uint256{4000});

    // A small interval: regression-test timing retargets every 120 blocks.
    Consensus::Params small = params;
    small.nTargetTimespan = 86400;
    TestChain quick(120, [](int32_t h) { return 5000u + static_cast<uint32_t>(h) * 360; }, arith_uint256{10});
    // 119 intervals of 360 s = 42840 s against 86400 s.
    EXPECT_EQ(NextWorkScale(quick.At(119), small), arith_uint256{10 * 86400 / 42840});
}

TEST(PowRetargetTest, NextWorkRequiredOnTheMainNetwork)
{
    const Consensus::Params params = MainPowParams();
    const uint32_t scale1[] = {0x1b0961eb, 0x1b0961eb, 0x1d0b58c2, 0x1c012c3d};
    for (uint32_t scale : {1u, 2u}) {
        TestChain chain(11, [](int32_t h) { return 1'600'000'000u + static_cast<uint32_t>(h) * 720; }, arith_uint256{scale});
        for (uint8_t k = 0; k < 4; ++k) {
            CBlockHeader next = MakeHeader(k);
            next.nTime = chain.At(10)->nTime + 100000; // lateness matters only with minimum-difficulty blocks
            const uint32_t bits = NextWorkRequired(chain.At(10), next, params);
            if (scale == 1) { EXPECT_EQ(bits, scale1[k]) << int{k}; }
            // All kinds share the scale of the predecessor, whichever kind that block used; only
            // the candidate's own kind decides which base target is divided.
            EXPECT_EQ(bits, KindBitsFromScale(arith_uint256{scale}, params, k)) << int{k};
        }
        CBlockHeader next = MakeHeader(0);
        if (scale == 2) { EXPECT_EQ(NextWorkRequired(chain.At(10), next, params), 0x1b04b0f5u); }
        // No kind: version 1, or a reserved bit below the unlock height (judged at prev + 1).
        next.fHeaderV2 = false;
        EXPECT_EQ(NextWorkRequired(chain.At(10), next, params), 0u);
        next.fHeaderV2 = true;
        next.nVersion |= 0x400;
        next.nHeight = 5000; // the header's own height does not count here
        EXPECT_EQ(NextWorkRequired(chain.At(10), next, params), 0u);
    }
    // From height 1787 on the reserved bits are free.
    TestChain chain(1787, [](int32_t h) { return 1'600'000'000u + static_cast<uint32_t>(h) * 720; });
    CBlockHeader next = MakeHeader(1);
    next.nVersion |= 0x400;
    next.nHeight = 0;
    EXPECT_EQ(NextWorkRequired(chain.At(1786), next, params), 0x1b0961ebu);
    EXPECT_EQ(NextWorkRequired(chain.At(1785), next, params), 0u);
    // Without a predecessor there are no required bits, although NextWorkScale answers 1 for the
    // same null pointer.
    EXPECT_EQ(NextWorkRequired(nullptr, next, params), 0u);
}

TEST(PowRetargetTest, MinimumDifficultyBlocks)
{
    Consensus::Params params = MainPowParams();
    params.fAllowMinDifficultyBlocks = true;
    for (unsigned k = 0; k < 4; ++k) params.nKindMinDifficultyTarget[k] = params.nKindBaseTarget[k] * 16;
    TestChain chain(11, [](int32_t h) { return 1'600'000'000u + static_cast<uint32_t>(h) * 720; }, arith_uint256{4});
    const CBlockIndex* prev = chain.At(10);

    struct Case {
        uint8_t kind;
        int64_t delay;
        uint32_t bits;
    };
    // With scale 4 a block on time needs base / 4, and a late one needs base * 16 / 4 = base * 4.
    // The larger target is still divided by the chain's scale and does not replace the result
    // outright. Late means strictly more than twice the 720 s spacing.
    const Case cases[] = {
        {0, 1440, KindBitsFromScale(4, params, 0)},                        // exactly twice the spacing: normal
        {0, 1441, Compact(params.nKindBaseTarget[0] * 16 / 4)},     // later: from the minimum-difficulty target
        {2, 1441, Compact(params.nKindBaseTarget[2] * 16 / 4)},
        {3, 0, KindBitsFromScale(4, params, 3)},
    };
    for (const Case& c : cases) {
        CBlockHeader next = MakeHeader(c.kind);
        next.nTime = static_cast<uint32_t>(int64_t{prev->nTime} + c.delay);
        EXPECT_EQ(NextWorkRequired(prev, next, params), c.bits) << int{c.kind} << " " << c.delay;
    }

    // The minimum-difficulty target is itself capped by the kind limit ...
    Consensus::Params limited = params;
    limited.nKindTargetLimit[0] = params.nKindBaseTarget[0] * 2;
    CBlockHeader late = MakeHeader(0);
    late.nTime = prev->nTime + 5000;
    // The cap is applied after the division by the scale: base * 16 / 4 = base * 4, cut to base *
    // 2. Capping first would give base / 2.
    EXPECT_EQ(NextWorkRequired(prev, late, limited), Compact(params.nKindBaseTarget[0] * 2));

    // ... and no required target is ever easier than the minimum-difficulty target.
    Consensus::Params strict = MainPowParams();
    strict.nKindMinDifficultyTarget[1] = params.nKindBaseTarget[1] / 8;
    CBlockHeader next = MakeHeader(1);
    next.nTime = prev->nTime + 720;
    // Scale 4 alone would give base / 4, which is easier than base / 8, so the smaller target wins
    // even though the header is on time.
    EXPECT_EQ(NextWorkRequired(prev, next, strict), Compact(params.nKindBaseTarget[1] / 8));
}

TEST(PowRetargetTest, PermittedBitsTransition)
{
    const Consensus::Params main = MainPowParams();
    // These are full version words with bit 31, not nVersion values; v1 lacks that bit and so
    // carries no kind.
    const uint32_t v_blake = 0xA0000004, v_sha = 0xA0000104, v_fp8 = 0xA0000204, v1 = 0x20000004;
    struct Case {
        int64_t height;
        uint32_t old_bits, old_word, new_bits, new_word;
        bool ok;
    };
    // The rule compares scales, not bits, so different bits are fine when the kinds differ. Each
    // word is decoded at its own height, the new one at height and the old one at height - 1,
    // which is why an old word with a reserved bit is accepted only from 1788 on.
    const Case main_cases[] = {
        {100, 0x1b0961eb, v_blake, 0x1d0b58c2, v_fp8, true},   // same scale, different kinds and bits
        {100, 0x1b0961eb, v_blake, 0x1b0961eb, v_sha, true},
        {100, 0x1b0961eb, v_blake, 0x1b04b0f5, v_blake, false}, // scale 1 to 2 off a retarget height
        {1680, 0x1b0961eb, v_blake, 0x1b04b0f5, v_blake, true},
        {1680, 0x1b04b0f5, v_blake, 0x1b0961eb, v_blake, true},
        {100, 0x1b0961eb, v1, 0x1b0961eb, v_blake, false},      // a header without a kind
        {100, 0x1b0961eb, v_blake, 0x1b0961eb, v1, false},
        {100, 0x207fffff, v_blake, 0x207fffff, v_blake, false}, // bits above the kind limit give no scale
        {100, 0x1b0961eb, v_blake | 0x400, 0x1b0961eb, v_blake, false}, // reserved bit below the unlock height
        {1787, 0x1b0961eb, v_blake | 0x400, 0x1b0961eb, v_blake, false}, // the predecessor (1786) is still masked
        {1788, 0x1b0961eb, v_blake | 0x400, 0x1b0961eb, v_blake, true},
        {1786, 0x1b0961eb, v_blake, 0x1b0961eb, v_blake | 0x400, false},
        {1787, 0x1b0961eb, v_blake, 0x1b0961eb, v_blake | 0x400, true},
    };
    for (const Case& c : main_cases) {
        EXPECT_EQ(PermittedBitsTransition(main, c.height, c.old_bits, c.old_word, c.new_bits, c.new_word), c.ok)
            << c.height << " " << std::hex << c.old_bits << " " << c.new_bits;
    }

    // A power-of-two base target makes exact scales easy to state.
    Consensus::Params p = main;
    p.nVersionReservedUnlockHeight = 0;
    for (unsigned k = 0; k < 4; ++k) {
        p.nKindBaseTarget[k] = arith_uint256{1} << 200;
        p.nKindTargetLimit[k] = arith_uint256{1} << 255;
    }
    // Checks the round trip before a scale is used, because three mantissa bytes can hold only so
    // much of the quotient. Without this a rounded scale could blur the difference between 4096
    // and 4097.
    auto bits_of = [&](uint64_t scale) {
        const uint32_t bits = KindBitsFromScale(arith_uint256{scale}, p, 0);
        EXPECT_EQ(ScaleFromBits(bits, 0, p), arith_uint256{scale}) << scale;
        return bits;
    };
    struct ScaleCase {
        int64_t height;
        uint64_t s1, s2;
        bool ok;
    };
    // At a multiple of 1680, including 0 and -1680, the step may be up to fourfold either way with
    // both ends included: 1024 to 4096 passes and 4097 does not, 4096 to 1024 passes and 1023 does
    // not. At other heights the scale has to stay equal.
    const ScaleCase scale_cases[] = {
        {1680, 1024, 4096, true},  {1680, 1024, 4097, false}, {1680, 4096, 1024, true}, {1680, 4096, 1023, false},
        {1680, 1024, 1024, true},  {3360, 1024, 3000, true},  {1679, 1024, 1025, false}, {0, 1024, 4096, true},
        {-1680, 1024, 4096, true}, {1681, 1024, 1024, true},
    };
    for (const ScaleCase& c : scale_cases) {
        EXPECT_EQ(PermittedBitsTransition(p, c.height, bits_of(c.s1), v_blake, bits_of(c.s2), v_fp8), c.ok)
            << c.height << " " << c.s1 << " -> " << c.s2;
    }
    // A fourfold step whose product would pass 2^256 - 1 is refused.
    Consensus::Params wide = p;
    for (unsigned k = 0; k < 4; ++k) wide.nKindBaseTarget[k] = ~arith_uint256{0};
    const uint32_t one = 0x03000001; // target 1: the largest scale
    const uint32_t two = 0x03000002;
    // Target 2 gives a scale of about half the maximum, so four times it no longer fits in 256
    // bits and the step is refused although it is only a doubling. Equal scales pass without
    // needing that product.
    EXPECT_FALSE(PermittedBitsTransition(wide, 1680, two, v_blake, one, v_blake));
    EXPECT_FALSE(PermittedBitsTransition(wide, 1680, one, v_blake, two, v_blake));
    EXPECT_TRUE(PermittedBitsTransition(wide, 1680, one, v_blake, one, v_blake));

    // Networks that do not retarget, or allow minimum-difficulty blocks, accept any change.
    Consensus::Params easy = main;
    easy.fAllowMinDifficultyBlocks = true;
    // Bits of 0 and words without a kind are accepted, so on such networks this call says nothing
    // about whether the bits are usable.
    EXPECT_TRUE(PermittedBitsTransition(easy, 100, 0x1b0961eb, v1, 0, v1));
    easy = main;
    easy.fNoRetargeting = true;
    EXPECT_TRUE(PermittedBitsTransition(easy, 100, 0x1b0961eb, v1, 0, v1));
    // A retarget interval below one block refuses every change.
    Consensus::Params broken = main;
    // The interval is the timespan divided by the spacing, which rounds down to 0 here. Even an
    // unchanged scale is refused.
    broken.nTargetSpacing = broken.nTargetTimespan + 1;
    EXPECT_FALSE(PermittedBitsTransition(broken, 100, 0x1b0961eb, v_blake, 0x1b0961eb, v_blake));
}

TEST(PowRetargetTest, CheckHeadersNextWork)
{
    const Consensus::Params params = MainPowParams();
    // Blocks 0-1677 came in half the expected time; block 1679 closes the interval.
    TestChain chain(1678, [](int32_t h) { return 1'600'000'000u + static_cast<uint32_t>(h) * 360; });
    const CBlockIndex* prev = chain.At(1677);

    std::vector<CBlockHeader> headers;
    for (int i = 0; i < 4; ++i) {
        CBlockHeader h = MakeHeader(static_cast<uint8_t>(i));
        h.nTime = prev->nTime + 360 * static_cast<uint32_t>(i + 1);
        h.nHeight = 1678 + i;
        headers.push_back(h);
    }
    const uint32_t scale1[] = {0x1b0961eb, 0x1b0961eb, 0x1d0b58c2, 0x1c012c3d};
    headers[0].nBits = scale1[0]; // height 1678
    headers[1].nBits = scale1[1]; // height 1679
    // Height 1680 retargets from the times of heights 0 and 1679: (1679 * 360) s against 1209600 s.
    const arith_uint256 s2 = *RescaleWorkScale(1, 1209600, 1679 * 360);
    ASSERT_EQ(s2, arith_uint256{2});
    headers[2].nBits = KindBitsFromScale(s2, params, 2);
    headers[3].nBits = KindBitsFromScale(s2, params, 3);

    EXPECT_TRUE(CheckHeadersNextWork(headers.data(), headers.size(), prev, params));
    EXPECT_TRUE(CheckHeadersNextWork(headers.data(), 0, prev, params));
    // An empty range passes without either pointer being needed, but headers without a predecessor
    // fail.
    EXPECT_TRUE(CheckHeadersNextWork(nullptr, 0, nullptr, params));
    EXPECT_FALSE(CheckHeadersNextWork(headers.data(), headers.size(), nullptr, params));
    for (size_t wrong = 0; wrong < headers.size(); ++wrong) {
        std::vector<CBlockHeader> bad = headers;
        // The first two headers already carry the scale-1 bits, so theirs are lowered by one. The
        // last two get the scale-1 bits, as if the retarget had been missed.
        bad[wrong].nBits = scale1[wrong] == bad[wrong].nBits ? bad[wrong].nBits - 1 : scale1[wrong];
        EXPECT_FALSE(CheckHeadersNextWork(bad.data(), bad.size(), prev, params)) << wrong;
        // The headers before the altered one still pass, which ties the failure above to that
        // header.
        EXPECT_TRUE(CheckHeadersNextWork(bad.data(), wrong, prev, params)) << wrong;
    }

    // On minimum-difficulty networks a late header's easy bits set the scale the next one builds on.
    Consensus::Params testnet = params;
    testnet.fAllowMinDifficultyBlocks = true;
    for (unsigned k = 0; k < 4; ++k) testnet.nKindMinDifficultyTarget[k] = params.nKindBaseTarget[k] * 16;
    // Scale 64 against a minimum-difficulty target of base * 16 gives a late header base * 16 / 64
    // = base / 4. Read back against the plain base target, those bits mean scale 4, and the
    // following header continues from there.
    TestChain short_chain(11, [](int32_t h) { return 1'600'000'000u + static_cast<uint32_t>(h) * 720; }, arith_uint256{64});
    std::vector<CBlockHeader> late(2, MakeHeader(0));
    late[0].nTime = short_chain.At(10)->nTime + 5000;
    late[0].nBits = NextWorkRequired(short_chain.At(10), late[0], testnet);
    ASSERT_EQ(late[0].nBits, Compact(params.nKindBaseTarget[0] * 16 / 64));
    const std::optional<arith_uint256> late_scale = ScaleFromBits(late[0].nBits, 0, testnet);
    ASSERT_EQ(late_scale, arith_uint256{4});
    late[1].nTime = late[0].nTime + 10; // on time: the scale of late[0]'s own bits, not the chain's 64
    late[1].nBits = KindBitsFromScale(*late_scale, testnet, 0);
    EXPECT_TRUE(CheckHeadersNextWork(late.data(), late.size(), short_chain.At(10), testnet));
    late[1].nBits = KindBitsFromScale(64, testnet, 0);
    EXPECT_FALSE(CheckHeadersNextWork(late.data(), late.size(), short_chain.At(10), testnet));
    // Without minimum-difficulty blocks the late header's easy bits are wrong.
    EXPECT_FALSE(CheckHeadersNextWork(late.data(), 1, short_chain.At(10), params));
}

TEST(PowRetargetTest, GrindHeaderNonce)
{
    const Consensus::Params params = EasyPowParams();
    for (uint8_t k : {uint8_t{0}, uint8_t{1}, uint8_t{3}}) {
        CBlockHeader h = MakeHeader(k, 0xFFFFFFF0); // the nonce wraps if it has to
        h.nBits = 0x2000ffff;                       // about one in 128 digests pass
        ASSERT_TRUE(GrindHeaderNonce(h, params)) << int{k};
        EXPECT_TRUE(CheckProofOfWork(h, params)) << int{k};
        CBlockHeader earlier = h;
        bool earlier_passed = false;
        // Walks the nonces from the starting value up to the one found, wrapping from 0xFFFFFFFF
        // to 0, and expects none of them to pass. This pins that grinding starts at the header's
        // current nonce, moves up by one and stops at the first success. If the first nonce
        // passes, the loop body does not run.
        for (earlier.nNonce = 0xFFFFFFF0; earlier.nNonce != h.nNonce; ++earlier.nNonce) {
            earlier_passed |= CheckProofOfWork(earlier, params);
        }
        EXPECT_FALSE(earlier_passed) << int{k};
    }
}

} // namespace

#include <chainparams.h>
#include <common/args.h>

namespace {

TEST(PowGenesisTest, OnlyTheNetworksGenesisSkipsWork)
{
    const ArgsManager args;
    const std::vector<ChainType> chains{ChainType::MAIN, ChainType::TESTNET, ChainType::TESTNET4, ChainType::SIGNET, ChainType::REGTEST};
    std::vector<CBlockHeader> geneses;
    // Kept in the same order as chains, since the loops below use one index for both.
    for (const ChainType chain : chains) geneses.push_back(CreateChainParams(args, chain)->GenesisBlock().GetBlockHeader());

    for (size_t i = 0; i < chains.size(); ++i) {
        SCOPED_TRACE(ChainTypeToString(chains[i]));
        // Has to stay alive for the whole iteration, because params is a reference into it.
        const auto chain_params = CreateChainParams(args, chains[i]);
        const Consensus::Params& params = chain_params->GetConsensus();
        const CBlockHeader& genesis = geneses[i];
        // The genesis header does not meet its own target, so only the exemption lets it pass.
        EXPECT_FALSE(CheckWorkForHeader(genesis, params));
        EXPECT_TRUE(CheckProofOfWork(genesis, params));
        const std::vector<CBlockHeader> pair{genesis, genesis};
        // The batch path must grant the same exemption as the single check, here for both entries.
        EXPECT_TRUE(pow_detail::CheckProofOfWorkBatchWith(pair, params, 2));

        // Other networks' genesis headers have a null predecessor too, but another identity.
        for (size_t j = 0; j < chains.size(); ++j) {
            if (j != i) {
                EXPECT_FALSE(CheckProofOfWork(geneses[j], params)) << ChainTypeToString(chains[j]);
            }
        }
        // Any change to the genesis header makes it an ordinary header again, judged by its work.
        CBlockHeader changed = genesis;
        // Changing the nonce could by luck produce a header that does meet its target, most easily
        // on a network with an easy one. The loop moves on until the work fails, so the refusal
        // below is certain, and it always changes the nonce at least once.
        do {
            ++changed.nNonce;
        } while (CheckWorkForHeader(changed, params));
        EXPECT_FALSE(CheckProofOfWork(changed, params));
        const std::vector<CBlockHeader> mixed{genesis, changed};
        EXPECT_FALSE(pow_detail::CheckProofOfWorkBatchWith(mixed, params, 2));
    }

    // A header with a null predecessor that is not the genesis needs real work: found by grinding.
    const auto regtest = CreateChainParams(args, ChainType::REGTEST);
    const Consensus::Params& params = regtest->GetConsensus();
    CBlockHeader header = regtest->GenesisBlock().GetBlockHeader();
    // Gives the header another identity, so it no longer matches hashGenesisBlock and has to pass
    // on its work.
    header.nTime += 1;
    ASSERT_TRUE(GrindHeaderNonce(header, params));
    ASSERT_NE(GetBlockIdentity(header), params.hashGenesisBlock);
    EXPECT_TRUE(CheckWorkForHeader(header, params));
    EXPECT_TRUE(CheckProofOfWork(header, params));
    // Without an identity to match, the genesis header itself is judged by its work.
    Consensus::Params no_identity = params;
    no_identity.hashGenesisBlock.SetNull();
    EXPECT_FALSE(CheckProofOfWork(regtest->GenesisBlock().GetBlockHeader(), no_identity));
}

} // namespace
