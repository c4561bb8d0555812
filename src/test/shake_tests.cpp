/*
 * Checks the Keccak-based hash functions against fixed answers, against themselves when the same
 * data is fed in pieces, and four instances at a time against single ones. OneShot and Incremental
 * turn a function name into a call and return raw bytes, which the tests compare as hex. The
 * incremental route absorbs, finalizes and then squeezes, in that order. The four-way test flips a
 * switch that outlives it and has to put it back.
 */
#include <crypto/hex_base.h>
#include <crypto/shake.h>
#include <test/util/mldsa_vectors.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace shake_tests {

using mldsa_test::Hex;

namespace {

// The SHA3 calls take no output length, so outlen must be the digest size: 32, 48 or 64 bytes. A
// name that matches no line gives back zero bytes.
std::vector<uint8_t> OneShot(const std::string& fn, const std::vector<uint8_t>& in, size_t outlen)
{
    std::vector<uint8_t> out(outlen);
    if (fn == "shake128") fips202::Shake128Hash(out.data(), outlen, in.data(), in.size());
    if (fn == "shake256") fips202::Shake256Hash(out.data(), outlen, in.data(), in.size());
    if (fn == "sha3_256") fips202::Sha3_256Hash(out.data(), in.data(), in.size());
    if (fn == "sha3_384") fips202::Sha3_384Hash(out.data(), in.data(), in.size());
    if (fn == "sha3_512") fips202::Sha3_512Hash(out.data(), in.data(), in.size());
    return out;
}

/** Absorbs in pieces of the given sizes (cycled) and squeezes in pieces of the given sizes (cycled). */
template <class H>
std::vector<uint8_t> Pieces(const std::vector<uint8_t>& in, size_t outlen, const std::vector<size_t>& steps)
{
    H h;
    size_t pos = 0, s = 0;
    while (pos < in.size()) {
        // The index s runs on from absorbing into squeezing: with steps {7, 13, 1} and 20 input
        // bytes, 7 and 13 are absorbed and the first squeeze takes 1. steps must not be empty,
        // since its size is the divisor, and needs a nonzero value or the loop would not end.
        const size_t n = std::min(steps[s++ % steps.size()], in.size() - pos);
        h.Absorb(in.data() + pos, n);
        pos += n;
    }
    // A copy taken before finalizing continues independently of the original.
    H copy(h);
    h.Finalize();
    std::vector<uint8_t> out(outlen);
    pos = 0;
    while (pos < outlen) {
        const size_t n = std::min(steps[s++ % steps.size()], outlen - pos);
        h.Squeeze(out.data() + pos, n);
        pos += n;
    }
    // Finalized only after the original has been squeezed, so state shared between the two would
    // show up as a difference in the output.
    copy.Finalize();
    std::vector<uint8_t> whole(outlen);
    copy.Squeeze(whole.data(), outlen);
    EXPECT_EQ(HexStr(whole), HexStr(out));
    return out;
}

std::vector<uint8_t> Incremental(const std::string& fn, const std::vector<uint8_t>& in, size_t outlen,
                                 const std::vector<size_t>& steps)
{
    if (fn == "shake128") return Pieces<fips202::Shake128>(in, outlen, steps);
    if (fn == "shake256") return Pieces<fips202::Shake256>(in, outlen, steps);
    if (fn == "sha3_256") return Pieces<fips202::Sha3_256>(in, outlen, steps);
    if (fn == "sha3_384") return Pieces<fips202::Sha3_384>(in, outlen, steps);
    return Pieces<fips202::Sha3_512>(in, outlen, steps);
}

} // namespace

TEST(ShakeTests, PublishedAnswers)
{
    // FIPS 202 example values.
    EXPECT_EQ(HexStr(OneShot("sha3_256", Hex("616263"), 32)),
              "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
    EXPECT_EQ(HexStr(OneShot("shake128", {}, 32)), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
    EXPECT_EQ(HexStr(OneShot("shake256", {}, 64)),
              "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
              "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be");
}

TEST(ShakeTests, KnownAnswersAllForms)
{
    size_t checked = 0;
    for (const char* fn : {"shake128", "shake256", "sha3_256", "sha3_384", "sha3_512"}) {
        for (const auto& v : mldsa_test::Vectors(fn)) {
            // ASSERT rather than EXPECT, because v[1] to v[3] are indexed right below and a short
            // row would be read out of bounds.
            ASSERT_EQ(v.size(), 4u);
            const auto in = Hex(v[1]);
            const size_t outlen = std::stoul(v[2]);
            const std::string expected = v[3];
            SCOPED_TRACE(std::string{fn} + " input length " + std::to_string(in.size()) + " output " + v[2]);
            EXPECT_EQ(HexStr(OneShot(fn, in, outlen)), expected);
            // Piece sizes that straddle lane and block boundaries.
            for (const std::vector<size_t>& steps : {std::vector<size_t>{1}, {7, 13, 1}, {168}, {135, 137, 300}}) {
                // SHAKE128 has a 168-byte block, SHAKE256 and SHA3-256 one of 136. Steps 135 and
                // 137 stop one byte short of a 136-byte block and then land exactly on the end of
                // the second, 272.
                EXPECT_EQ(HexStr(Incremental(fn, in, outlen, steps)), expected);
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 0u);
}

TEST(ShakeTests, SqueezeBlocksAndReset)
{
    const auto in = Hex("0102030405");
    std::vector<uint8_t> expected(3 * 168);
    fips202::Shake128Hash(expected.data(), expected.size(), in.data(), in.size());
    fips202::Shake128 h;
    h.Absorb(Hex("ff").data(), 1);
    // Has to wipe the absorbed 0xff, or the output would be that of ff0102030405.
    h.Reset();
    h.Absorb(in.data(), in.size()).Finalize();
    std::vector<uint8_t> out(3 * 168);
    h.SqueezeBlocks(out.data(), 1);
    h.SqueezeBlocks(out.data() + 168, 2);
    EXPECT_EQ(HexStr(out), HexStr(expected));
}

TEST(ShakeTests, FourWayMatchesSingle)
{
    for (bool fast : {true, false}) {
        fips202::SetKeccak4xAVX2Allowed(fast);
        SCOPED_TRACE(fast ? "fast path allowed" : "portable path");
        uint8_t in[4][66];
        const uint8_t* ins[4];
        for (int j = 0; j < 4; ++j) {
            // Values wrap modulo 256. The rows start at 0, 31, 62 and 93, so instances that got
            // mixed up would give different output, except at input length 0, where the four
            // agree.
            for (int i = 0; i < 66; ++i) in[j][i] = static_cast<uint8_t>(i * 7 + j * 31);
            ins[j] = in[j];
        }
        for (size_t inlen : {size_t{0}, size_t{34}, size_t{66}}) {
            std::vector<uint8_t> out128[4], out256[4];
            uint8_t* o128[4];
            uint8_t* o256[4];
            for (int j = 0; j < 4; ++j) {
                out128[j].resize(3 * 168);
                out256[j].resize(3 * 136);
                o128[j] = out128[j].data();
                o256[j] = out256[j].data();
            }
            fips202::Shake128x4 x128(ins, inlen);
            x128.SqueezeBlocks(o128, 2);
            for (int j = 0; j < 4; ++j) o128[j] += 2 * 168;
            x128.SqueezeBlocks(o128, 1);
            fips202::Shake256x4 x256(ins, inlen);
            x256.SqueezeBlocks(o256, 3);
            for (int j = 0; j < 4; ++j) {
                std::vector<uint8_t> e128(3 * 168), e256(3 * 136);
                fips202::Shake128Hash(e128.data(), e128.size(), in[j], inlen);
                fips202::Shake256Hash(e256.data(), e256.size(), in[j], inlen);
                EXPECT_EQ(HexStr(out128[j]), HexStr(e128));
                EXPECT_EQ(HexStr(out256[j]), HexStr(e256));
            }

            // Squeezing a subset of the instances: the others' outputs are not written.
            std::vector<uint8_t> sub[4];
            uint8_t* o[4];
            for (int j = 0; j < 4; ++j) {
                sub[j].assign(3 * 168, 0xEE);
                o[j] = sub[j].data();
            }
            fips202::Shake128x4 partial(ins, inlen);
            // The mask selects instances by bit: 0x5 is 0 and 2, the 0x1 below is 0 alone.
            // Instance 2 therefore ends with 336 bytes of output, and its byte 336 must still be
            // the 0xEE filler.
            partial.SqueezeBlocks(o, 2, 0x5);
            for (int j = 0; j < 4; ++j) o[j] += 2 * 168;
            partial.SqueezeBlocks(o, 1, 0x1);
            EXPECT_EQ(HexStr(sub[0]), HexStr(out128[0]));
            EXPECT_EQ(HexStr(std::span{sub[2]}.first(2 * 168)), HexStr(std::span{out128[2]}.first(2 * 168)));
            EXPECT_EQ(sub[2][2 * 168], 0xEE);
            EXPECT_EQ(sub[1], std::vector<uint8_t>(3 * 168, 0xEE));
            EXPECT_EQ(sub[3], std::vector<uint8_t>(3 * 168, 0xEE));
        }
    }
    // Restores the setting for tests that run later in the same process. The EXPECT checks above
    // do not return early, so this is reached after a mismatch too.
    fips202::SetKeccak4xAVX2Allowed(true);
}

} // namespace shake_tests
