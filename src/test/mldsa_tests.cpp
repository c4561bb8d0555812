/*
 * Tests the ML-DSA algorithm layer from coefficient arithmetic up to whole signatures. The lower
 * tests give the dispatching functions and their portable forms the same pseudo-random and
 * boundary input and demand identical results. The upper tests go through a table of entry points
 * per parameter set: a seed is served to key generation as preset random bytes, and the resulting
 * pair signs and verifies, in part against stored vectors. The fast-path switch and the preset
 * both outlive a single call, so tests set the switch back to true and clear the preset when they
 * are done.
 */
#include <crypto/hex_base.h>
#include <crypto/mldsa.h>
#include <crypto/mldsa_poly.h>
#include <crypto/mldsa_random.h>
#include <crypto/shake.h>
#include <test/util/mldsa_vectors.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace mldsa_tests {

using mldsa_test::Hex;

namespace {

/** One parameter set's entry points and sizes. */
struct Level {
    int id;
    size_t pk_size, sk_size, sig_size;
    // Has no seed argument: the seed is drawn from the preset, and the call returns -1 when too
    // few bytes are there.
    int (*keypair)(uint8_t*, uint8_t*);
    int (*sign)(uint8_t*, size_t*, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*);
    int (*verify)(const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*);
    // The attached forms handle signature and message as one buffer, signature first.
    int (*sign_msg)(uint8_t*, size_t*, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*);
    int (*open_msg)(uint8_t*, size_t*, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*);
    // The noctx forms drop the context pointer and length and behave as if the context were empty.
    int (*sign_noctx)(uint8_t*, size_t*, const uint8_t*, size_t, const uint8_t*);
    int (*verify_noctx)(const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*);
    int (*sign_msg_noctx)(uint8_t*, size_t*, const uint8_t*, size_t, const uint8_t*);
    int (*open_msg_noctx)(uint8_t*, size_t*, const uint8_t*, size_t, const uint8_t*);
};

// The same function name stands in a context column and in a noctx column. These are overloads,
// and the compiler picks one by the pointer type of the member being initialised, so the columns
// must follow the order of Level.
const Level LEVELS[] = {
    {44, MLDSA44_PUBLICKEY_BYTES, MLDSA44_SECRETKEY_BYTES, MLDSA44_SIGNATURE_BYTES, MlDsa44GenerateKeyPair,
     MlDsa44CreateSignature, MlDsa44CheckSignature, MlDsa44SignMessage, MlDsa44OpenMessage, MlDsa44CreateSignature,
     MlDsa44CheckSignature, MlDsa44SignMessage, MlDsa44OpenMessage},
    {87, MLDSA87_PUBLICKEY_BYTES, MLDSA87_SECRETKEY_BYTES, MLDSA87_SIGNATURE_BYTES, MlDsa87GenerateKeyPair,
     MlDsa87CreateSignature, MlDsa87CheckSignature, MlDsa87SignMessage, MlDsa87OpenMessage, MlDsa87CreateSignature,
     MlDsa87CheckSignature, MlDsa87SignMessage, MlDsa87OpenMessage},
};

// The indices rely on the order of LEVELS, and an id other than "44" falls to the 87 entry.
const Level& LevelOf(const std::string& id) { return id == "44" ? LEVELS[0] : LEVELS[1]; }

std::string Digest(const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> out(32);
    fips202::Shake256Hash(out.data(), out.size(), data.data(), data.size());
    return HexStr(out);
}

struct KeyPair {
    std::vector<uint8_t> pk, sk;
};

/** Key generation with the seed served through the preset, as seeded key generation does it. */
KeyPair KeyFromSeed(const Level& lvl, const std::vector<uint8_t>& seed)
{
    KeyPair kp{std::vector<uint8_t>(lvl.pk_size), std::vector<uint8_t>(lvl.sk_size)};
    // The preset must be in place before keypair is called. The seed has to be used up exactly,
    // and the preset is cleared afterwards so that a failed draw leaves nothing for the next test.
    SetPresetRandomness(seed.data(), seed.size());
    // EXPECT and not ASSERT, because the fatal macros return without a value and so do not compile
    // in a function that returns a KeyPair.
    EXPECT_EQ(lvl.keypair(kp.pk.data(), kp.sk.data()), 0);
    EXPECT_EQ(PresetRandomRemaining(), 0u);
    SetPresetRandomness(nullptr, 0);
    return kp;
}

std::vector<uint8_t> Sign(const Level& lvl, const KeyPair& kp, const std::vector<uint8_t>& msg,
                          const std::vector<uint8_t>& ctx)
{
    // A signature has a fixed length per parameter set, so the buffer is sized beforehand and
    // siglen must come back equal to it.
    std::vector<uint8_t> sig(lvl.sig_size);
    size_t siglen = 0;
    EXPECT_EQ(lvl.sign(sig.data(), &siglen, msg.data(), msg.size(), ctx.data(), ctx.size(), kp.sk.data()), 0);
    EXPECT_EQ(siglen, lvl.sig_size);
    return sig;
}

// Returns 0 for an accepted signature and -1 for a refused one. The public key comes first here
// but last in the wrapped call.
int Verify(const Level& lvl, const std::vector<uint8_t>& pk, const std::vector<uint8_t>& sig,
           const std::vector<uint8_t>& msg, const std::vector<uint8_t>& ctx)
{
    return lvl.verify(sig.data(), sig.size(), msg.data(), msg.size(), ctx.data(), ctx.size(), pk.data());
}

/** Runs body once with the processor-specific paths and once with the portable ones. */
template <class F>
void BothPaths(F body)
{
    // An ASSERT that fails inside body returns from body alone, so the switch is still set back to
    // true after the loop.
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast paths allowed" : "portable paths");
        mldsa::SetFastPaths(fast);
        body();
    }
    mldsa::SetFastPaths(true);
}

} // namespace

TEST(MlDsaTests, TransformRoundTripAndFastPathsAgree)
{
    // InvNttToMont(Ntt(a)) is a * 2^32 mod q; the fast forms give the very same coefficients.
    mldsa::Poly a, b;
    // A fixed start value gives the same sequence on each run, so a failing index can be
    // reproduced.
    uint32_t x = 12345;
    for (int i = 0; i < mldsa::N; ++i) {
        x = x * 1103515245u + 12345u;
        // x % (2q - 1) lies in 0..2q - 2, so the coefficient lies in -(q - 1)..q - 1 and both
        // signs occur.
        a.coeffs[i] = static_cast<int32_t>(x % (2 * mldsa::Q - 1)) - (mldsa::Q - 1);
        x = x * 1103515245u + 12345u;
        b.coeffs[i] = static_cast<int32_t>(x % (2 * mldsa::Q - 1)) - (mldsa::Q - 1);
    }
    // With q = 8380417, 2^32 is 512 * q + 4193792, so r is 4193792.
    const int64_t r = (int64_t{1} << 32) % mldsa::Q;
    for (bool fast : {true, false}) {
        mldsa::SetFastPaths(fast);
        mldsa::Poly t = a;
        mldsa::Ntt(t);
        mldsa::Poly portable = a;
        mldsa::NttPortable(portable);
        for (int i = 0; i < mldsa::N; ++i) ASSERT_EQ(t.coeffs[i], portable.coeffs[i]) << i;
        for (int i = 0; i < mldsa::N; ++i) t.coeffs[i] = mldsa::Reduce32(t.coeffs[i]);
        // Both inverse forms need the same reduced input, so inv is copied before t itself is
        // transformed in place.
        mldsa::Poly inv = t;
        mldsa::InvNttToMont(inv);
        mldsa::InvNttToMontPortable(t);
        for (int i = 0; i < mldsa::N; ++i) {
            ASSERT_EQ(inv.coeffs[i], t.coeffs[i]) << i;
            // The remainder of a negative number is negative or zero, so q is added and the
            // remainder taken again to reach 0..q - 1: -3 becomes q - 3. The product stays below
            // 2^46 and fits 64 bits.
            const int64_t want = ((a.coeffs[i] * r) % mldsa::Q + mldsa::Q) % mldsa::Q;
            ASSERT_EQ((int64_t{inv.coeffs[i]} % mldsa::Q + mldsa::Q) % mldsa::Q, want) << i;
        }
        mldsa::Poly p1, p2;
        mldsa::PointwiseMontgomery(p1, a, b);
        mldsa::PointwiseMontgomeryPortable(p2, a, b);
        for (int i = 0; i < mldsa::N; ++i) ASSERT_EQ(p1.coeffs[i], p2.coeffs[i]);
        // The accumulated sum is a*b + b*b + a*a per coefficient. The inputs need not be
        // transformed polynomials, since only agreement between the two forms is checked.
        const mldsa::Poly va[3] = {a, b, a}, vb[3] = {b, b, a};
        mldsa::PointwiseAccMontgomery(p1, va, vb, 3);
        mldsa::PointwiseAccMontgomeryPortable(p2, va, vb, 3);
        for (int i = 0; i < mldsa::N; ++i) ASSERT_EQ(p1.coeffs[i], p2.coeffs[i]);
    }
    mldsa::SetFastPaths(true);
}

TEST(MlDsaTests, CoefficientHelpersPathsAgree)
{
    using mldsa::Poly;
    using mldsa::Q;
    // Coefficients in [0, q) around the rounding edges of both gamma2 values, plus pseudo-random ones.
    std::vector<int32_t> values{0, 1, Q - 1, Q - 2, (Q - 1) / 2, (Q + 1) / 2};
    // With q = 8380417 these are 95232 and 261888, the gamma2 values of parameter sets 44 and 87.
    for (int32_t g2 : {(Q - 1) / 88, (Q - 1) / 32}) {
        // m * 2 * gamma2 is the centre of a rounding interval whose edges lie gamma2 to either
        // side, so the offsets d hit the centre, both edges and their neighbours. For 95232, m
        // takes 7 values from 1 to 43; for 261888 it takes 1, 8 and 15.
        for (int32_t m = 1; m * 2 * g2 < Q + 2 * g2; m += 7) {
            for (int32_t d : {-g2 - 1, -g2, -g2 + 1, -1, 0, 1, g2 - 1, g2, g2 + 1}) {
                const int64_t v = int64_t{m} * 2 * g2 + d;
                if (v >= 0 && v < Q) values.push_back(static_cast<int32_t>(v));
            }
        }
    }
    uint32_t x = 7;
    // Fills up to whole polynomials: 6 fixed values and 10 * 9 edge values make 96, so 160 more
    // are added to reach 256. Without this the block loop below would read past the end.
    while (values.size() % mldsa::N != 0) {
        x = x * 1103515245u + 12345u;
        values.push_back(static_cast<int32_t>(x % Q));
    }
    for (size_t base = 0; base < values.size(); base += mldsa::N) {
        Poly a, h, signed_a, other;
        for (int i = 0; i < mldsa::N; ++i) {
            a.coeffs[i] = values[base + i];
            h.coeffs[i] = (i * 7 + static_cast<int>(base)) % 3 == 0;
            // Moves [0, q) to the centred range -(q - 1) / 2..(q - 1) / 2. The other operand runs
            // through the same block backwards, so sums and differences pair different values.
            signed_a.coeffs[i] = values[base + i] - (Q - 1) / 2;
            other.coeffs[i] = values[base + mldsa::N - 1 - i] - (Q - 1) / 2;
        }
        for (int32_t g2 : {(Q - 1) / 88, (Q - 1) / 32}) {
            Poly f1, f0, p1, p0;
            mldsa::SetFastPaths(true);
            mldsa::PolyDecompose(f1, f0, a, g2);
            mldsa::PolyDecomposePortable(p1, p0, a, g2);
            for (int i = 0; i < mldsa::N; ++i) {
                ASSERT_EQ(f1.coeffs[i], p1.coeffs[i]) << a.coeffs[i];
                ASSERT_EQ(f0.coeffs[i], p0.coeffs[i]) << a.coeffs[i];
                // a = a1 * 2 * gamma2 + a0 mod q, with a0 centred.
                ASSERT_EQ(((int64_t{p1.coeffs[i]} * 2 * g2 + p0.coeffs[i]) % Q + Q) % Q, a.coeffs[i]);
                // Values close to q wrap to the high part 0: q - 1 splits into a1 = 0 and a0 = -1,
                // which the sum modulo q above turns back into q - 1.
                ASSERT_LE(p0.coeffs[i], g2);
                // The lower limit itself is reached: q - gamma2 lies in the wrapping interval and
                // gives a1 = 0, a0 = -gamma2. A strict comparison would fail there.
                ASSERT_GE(p0.coeffs[i], -g2);
            }
            // Overwrites the high parts in f1 and p1, which the checks above no longer need.
            mldsa::PolyUseHint(f1, a, h, g2);
            mldsa::PolyUseHintPortable(p1, a, h, g2);
            for (int i = 0; i < mldsa::N; ++i) ASSERT_EQ(f1.coeffs[i], p1.coeffs[i]) << a.coeffs[i];
            // Low parts exactly at +-gamma2 exercise the edge rule of the hints.
            Poly w0 = p0, ct0;
            // Repeats the pattern 0, 1, -1, -1, so the low parts meet a zero, a positive and a
            // negative correction.
            for (int i = 0; i < mldsa::N; ++i) ct0.coeffs[i] = (i % 4 == 0) ? 0 : (i % 4 == 1 ? 1 : -1);
            // Both calls take p1, by now the output of PolyUseHintPortable, as the high part. w0
            // had to be a copy, because p0 becomes the output of the second call.
            const int n1 = mldsa::PolyMakeHint(f1, w0, ct0, p1, g2);
            const int n2 = mldsa::PolyMakeHintPortable(p0, w0, ct0, p1, g2);
            ASSERT_EQ(n1, n2);
            for (int i = 0; i < mldsa::N; ++i) ASSERT_EQ(f1.coeffs[i], p0.coeffs[i]);
        }
        // The two largest bounds are (q - 1) / 8 = 1047552 and one above it; both forms must give
        // the same answer on either side of that step.
        for (int32_t bound : {1, 1 << 17, (Q - 1) / 8, (Q - 1) / 8 + 1}) {
            mldsa::SetFastPaths(true);
            EXPECT_EQ(mldsa::PolyExceedsNorm(signed_a, bound), mldsa::PolyExceedsNormPortable(signed_a, bound));
        }
        Poly f, p;
        mldsa::PolyAddReduce(f, signed_a, other);
        mldsa::PolyAddReducePortable(p, signed_a, other);
        for (int i = 0; i < mldsa::N; ++i) ASSERT_EQ(f.coeffs[i], p.coeffs[i]);
        mldsa::PolySubReduce(f, signed_a, other);
        mldsa::PolySubReducePortable(p, signed_a, other);
        for (int i = 0; i < mldsa::N; ++i) ASSERT_EQ(f.coeffs[i], p.coeffs[i]);
        // Works in place on the differences just found equal, so both forms start from the same
        // input.
        mldsa::PolyCAddQ(f);
        mldsa::PolyCAddQPortable(p);
        for (int i = 0; i < mldsa::N; ++i) ASSERT_EQ(f.coeffs[i], p.coeffs[i]);
    }
    // A norm bound is met exactly at |a| = bound - 1 and exceeded at bound.
    Poly edge{};
    // The other coefficients are zero from the initialiser, so this one alone decides, and being
    // negative it counts only if the absolute value is taken.
    edge.coeffs[17] = -99;
    for (bool fast : {true, false}) {
        mldsa::SetFastPaths(fast);
        EXPECT_FALSE(mldsa::PolyExceedsNorm(edge, 100));
        EXPECT_TRUE(mldsa::PolyExceedsNorm(edge, 99));
    }
    mldsa::SetFastPaths(true);
}

TEST(MlDsaTests, UniformSamplingPathsAgree)
{
    // Byte streams with many rejected groups (top bytes 0x7f/0xff give values >= q) and lengths that
    // end inside a group, for outputs short and long.
    std::vector<uint8_t> buf(840);
    uint32_t x = 99;
    for (size_t i = 0; i < buf.size(); ++i) {
        x = x * 1103515245u + 12345u;
        // The third byte of a group is its top byte; it becomes 0xFF when the upper three bits of
        // x are zero, about one time in eight. A group is read low byte first with the top bit
        // dropped: 01 E0 FF gives 0x7FE001, which is q and is rejected, while 00 E0 FF gives q - 1
        // and is kept.
        buf[i] = (i % 3 == 2 && (x >> 29) == 0) ? 0xFF : static_cast<uint8_t>(x >> 16);
    }
    for (int len : {1, 7, 8, 9, 100, 256}) {
        // 0 and 2 bytes hold no whole group, and 31 and 32 hold ten groups with one or two bytes
        // over. 840 is five times 168, or 280 groups.
        for (int buflen : {0, 2, 3, 31, 32, 57, 168, 840}) {
            // The eight extra entries are a guard behind the output. -1 serves as the marker
            // because an accepted value is never negative.
            std::vector<int32_t> fast(len + 8, -1), portable(len + 8, -1);
            mldsa::SetFastPaths(true);
            const int n1 = mldsa::RejUniform(fast.data(), len, buf.data(), buflen);
            const int n2 = mldsa::RejUniformPortable(portable.data(), len, buf.data(), buflen);
            ASSERT_EQ(n1, n2) << len << " " << buflen;
            ASSERT_LE(n1, len);
            // Only the n1 accepted entries are compared; entries between n1 and len carry no
            // promise.
            for (int i = 0; i < n1; ++i) {
                ASSERT_EQ(fast[i], portable[i]);
                ASSERT_GE(fast[i], 0);
                ASSERT_LT(fast[i], mldsa::Q);
            }
            for (int i = len; i < len + 8; ++i) ASSERT_EQ(fast[i], -1) << "wrote past the output";
        }
    }
    // All 840 bytes kept below q: 280 candidates, of which the first 256 are taken.
    std::vector<uint8_t> low(840, 0x01);
    std::vector<int32_t> out(256);
    EXPECT_EQ(mldsa::RejUniform(out.data(), 256, low.data(), 840), 256);
    // The bytes 01 01 01 give 0x010101 = 65793, below q, so no group is rejected and the last slot
    // is filled by the 256th group.
    EXPECT_EQ(out[255], 0x010101);
}

TEST(MlDsaTests, KeyGenerationKnownAnswers)
{
    // Fields of a vector: 1 parameter set, 2 seed, 3 and 4 digests of the public and secret key.
    const auto vectors = mldsa_test::Vectors("keygen");
    ASSERT_EQ(vectors.size(), 6u);
    // Running the vectors on both paths ties each path to the stored answers and not merely to the
    // other path.
    BothPaths([&] {
        for (const auto& v : vectors) {
            SCOPED_TRACE("ML-DSA-" + v[1] + " seed " + v[2]);
            const KeyPair kp = KeyFromSeed(LevelOf(v[1]), Hex(v[2]));
            EXPECT_EQ(Digest(kp.pk), v[3]);
            EXPECT_EQ(Digest(kp.sk), v[4]);
        }
    });
}

TEST(MlDsaTests, KeyGenerationNeedsServedSeed)
{
    const std::vector<uint8_t> short_seed(31, 7);
    for (const Level& lvl : LEVELS) {
        SCOPED_TRACE(lvl.id);
        std::vector<uint8_t> pk(lvl.pk_size, 0xAA), sk(lvl.sk_size, 0xAA);
        // No preset: the all-zero seed's key pair must not come out as a success.
        EXPECT_EQ(lvl.keypair(pk.data(), sk.data()), -1);
        // The buffers started as 0xAA, so the zeros were written by the failed call itself.
        EXPECT_EQ(pk, std::vector<uint8_t>(lvl.pk_size, 0));
        EXPECT_EQ(sk, std::vector<uint8_t>(lvl.sk_size, 0));
        // Too few bytes are not served in part, and the preset is left alone.
        SetPresetRandomness(short_seed.data(), short_seed.size());
        EXPECT_EQ(lvl.keypair(pk.data(), sk.data()), -1);
        // A request served in part would have left fewer than 31 bytes.
        EXPECT_EQ(PresetRandomRemaining(), 31u);
        SetPresetRandomness(nullptr, 0);
    }
}

TEST(MlDsaTests, PresetRandomness)
{
    const std::vector<uint8_t> data{1, 2, 3, 4, 5};
    uint8_t out[4] = {9, 9, 9, 9};
    // Relies on an empty preset at the start, so a test that ran earlier on this thread must have
    // cleared its own.
    EXPECT_EQ(PresetRandomRemaining(), 0u);
    EXPECT_EQ(PresetRandomBytes(out, 2), -1);
    // A failed request zeroes the bytes asked for and no more: the first two become 00, the other
    // two keep 09.
    EXPECT_EQ(HexStr(out), "00000909");
    SetPresetRandomness(data.data(), data.size());
    EXPECT_EQ(PresetRandomBytes(out, 2), 0);
    EXPECT_EQ(HexStr(std::span{out, 2}), "0102");
    EXPECT_EQ(PresetRandomRemaining(), 3u);
    // With 4 bytes asked for and 3 left, the output is zeroed but the position does not move, so
    // the next request for 3 still gets 03 04 05.
    EXPECT_EQ(PresetRandomBytes(out, 4), -1); // not served in part
    EXPECT_EQ(HexStr(out), "00000000");
    EXPECT_EQ(PresetRandomRemaining(), 3u);
    EXPECT_EQ(PresetRandomBytes(out, 3), 0);
    EXPECT_EQ(HexStr(std::span{out, 3}), "030405");
    EXPECT_EQ(PresetRandomRemaining(), 0u);
    SetPresetRandomness(nullptr, 0);
    EXPECT_EQ(PresetRandomRemaining(), 0u);
}

TEST(MlDsaTests, DeterministicSigningKnownAnswers)
{
    // Fields of a vector: 1 parameter set, 2 seed, 3 message, 4 context, 5 digest of the
    // signature.
    const auto vectors = mldsa_test::Vectors("sign");
    ASSERT_EQ(vectors.size(), 8u);
    BothPaths([&] {
        for (const auto& v : vectors) {
            const Level& lvl = LevelOf(v[1]);
            const auto msg = Hex(v[3]), ctx = Hex(v[4]);
            SCOPED_TRACE("ML-DSA-" + v[1] + " message " + v[3] + " context length " + std::to_string(ctx.size()));
            const KeyPair kp = KeyFromSeed(lvl, Hex(v[2]));
            // KeyFromSeed has cleared the preset by now, so signing has to succeed without preset
            // bytes.
            const auto sig = Sign(lvl, kp, msg, ctx);
            EXPECT_EQ(Digest(sig), v[5]);
            EXPECT_EQ(Verify(lvl, kp.pk, sig, msg, ctx), 0);
            if (ctx.empty()) {
                // The context-free forms are the empty context.
                std::vector<uint8_t> sig2(lvl.sig_size);
                size_t len = 0;
                EXPECT_EQ(lvl.sign_noctx(sig2.data(), &len, msg.data(), msg.size(), kp.sk.data()), 0);
                EXPECT_EQ(sig2, sig);
                EXPECT_EQ(lvl.verify_noctx(sig.data(), sig.size(), msg.data(), msg.size(), kp.pk.data()), 0);
            }
        }
    });
}

TEST(MlDsaTests, VerificationCases)
{
    std::map<std::string, std::vector<std::string>> full;
    // Keeps one complete signature per parameter set, looked up by the set's id; fields 2 and 5
    // are its seed and its bytes. The cases below start from a copy of it.
    for (const auto& v : mldsa_test::Vectors("sigfull")) full[v[1]] = v;
    ASSERT_EQ(full.size(), 2u);
    const auto vectors = mldsa_test::Vectors("verify");
    ASSERT_GE(vectors.size(), 30u);
    BothPaths([&] {
        // Fields of a case: 2 message, 3 context, 4 the change made to the signature, 5 "1" if the
        // result must be accepted.
        for (const auto& v : vectors) {
            const Level& lvl = LevelOf(v[1]);
            const auto& base = full.at(v[1]);
            const KeyPair kp = KeyFromSeed(lvl, Hex(base[2]));
            std::vector<uint8_t> sig = Hex(base[5]);
            const std::string mutation = v[4];
            SCOPED_TRACE("ML-DSA-" + v[1] + " " + mutation + " context " + v[3]);
            if (mutation == "len:-1") {
                sig.pop_back();
            } else if (mutation == "len:+1") {
                sig.push_back(0);
            } else if (mutation.rfind("set:", 0) == 0) {
                // After the prefix come offset:byte pairs split by commas, with a decimal offset
                // and a hex byte. For example, set:0:ff,5:00 puts 0xFF at index 0 and 0x00 at
                // index 5.
                std::stringstream changes(mutation.substr(4));
                for (std::string change; std::getline(changes, change, ',');) {
                    const size_t colon = change.find(':');
                    // at() throws when the offset lies outside the signature, so a faulty vector
                    // fails the test instead of writing elsewhere.
                    sig.at(std::stoul(change.substr(0, colon))) = Hex(change.substr(colon + 1)).at(0);
                }
            } else {
                // Without this check a misspelt change would be run as an unchanged signature.
                ASSERT_EQ(mutation, "none");
            }
            const int expected = v[5] == "1" ? 0 : -1;
            EXPECT_EQ(Verify(lvl, kp.pk, sig, Hex(v[2]), Hex(v[3])), expected);
        }
    });
}

TEST(MlDsaTests, ContextLengthLimit)
{
    // The context length enters the signed data as a single byte, so 255 is the largest that fits;
    // 256 would wrap to 0.
    const std::vector<uint8_t> msg{1, 2, 3}, ctx255(255, 0x5a), ctx256(256, 0x5a);
    for (const Level& lvl : LEVELS) {
        SCOPED_TRACE(lvl.id);
        const KeyPair kp = KeyFromSeed(lvl, std::vector<uint8_t>(32, 0x11));
        std::vector<uint8_t> sig(lvl.sig_size);
        size_t siglen = 0;
        EXPECT_EQ(lvl.sign(sig.data(), &siglen, msg.data(), msg.size(), ctx256.data(), ctx256.size(), kp.sk.data()), -1);
        // Replaces the buffer of the refused call with a valid signature under the longest allowed
        // context.
        sig = Sign(lvl, kp, msg, ctx255);
        EXPECT_EQ(Verify(lvl, kp.pk, sig, msg, ctx255), 0);
        // The same bytes under a 256-byte context are refused outright.
        EXPECT_EQ(Verify(lvl, kp.pk, sig, msg, ctx256), -1);
    }
}

TEST(MlDsaTests, AttachedForm)
{
    const std::vector<uint8_t> msg{'a', 't', 't', 'a', 'c', 'h', 'e', 'd'}, ctx{'c'};
    for (const Level& lvl : LEVELS) {
        SCOPED_TRACE(lvl.id);
        const KeyPair kp = KeyFromSeed(lvl, std::vector<uint8_t>(32, 0x22));
        // Signing is deterministic, so this signature can be compared byte by byte with the front
        // of the attached form.
        const auto detached = Sign(lvl, kp, msg, ctx);

        // The message may already lie behind the signature area.
        std::vector<uint8_t> sm(lvl.sig_size + msg.size());
        std::copy(msg.begin(), msg.end(), sm.begin() + lvl.sig_size);
        size_t smlen = 0;
        // The message pointer lies inside the output buffer, exactly where the message has to end
        // up, so the call must not overwrite it before it has been read.
        ASSERT_EQ(lvl.sign_msg(sm.data(), &smlen, sm.data() + lvl.sig_size, msg.size(), ctx.data(), ctx.size(),
                               kp.sk.data()), 0);
        EXPECT_EQ(smlen, lvl.sig_size + msg.size());
        EXPECT_TRUE(std::equal(detached.begin(), detached.end(), sm.begin()));
        EXPECT_TRUE(std::equal(msg.begin(), msg.end(), sm.begin() + lvl.sig_size));

        // Sized for the whole input and not just the 8 message bytes, because a failed open clears
        // as many bytes as sm has.
        std::vector<uint8_t> out(sm.size(), 0xEE);
        size_t mlen = 99;
        ASSERT_EQ(lvl.open_msg(out.data(), &mlen, sm.data(), sm.size(), ctx.data(), ctx.size(), kp.pk.data()), 0);
        EXPECT_EQ(mlen, msg.size());
        EXPECT_TRUE(std::equal(msg.begin(), msg.end(), out.begin()));

        // A tampered message fails, reports length 0 and zeroes as many bytes as the input had.
        sm.back() ^= 1;
        // Both markers are set again, so the zero length and the cleared bytes cannot be left over
        // from the successful call.
        mlen = 99;
        std::fill(out.begin(), out.end(), 0xEE);
        EXPECT_EQ(lvl.open_msg(out.data(), &mlen, sm.data(), sm.size(), ctx.data(), ctx.size(), kp.pk.data()), -1);
        EXPECT_EQ(mlen, 0u);
        EXPECT_EQ(out, std::vector<uint8_t>(sm.size(), 0));

        // One byte shorter than a signature.
        std::vector<uint8_t> short_out(lvl.sig_size, 0xEE);
        mlen = 99;
        EXPECT_EQ(lvl.open_msg(short_out.data(), &mlen, sm.data(), lvl.sig_size - 1, ctx.data(), ctx.size(),
                               kp.pk.data()), -1);
        EXPECT_EQ(mlen, 0u);
        // The input has sig_size - 1 bytes, so indices 0 to sig_size - 2 are cleared and the last
        // byte keeps its 0xEE.
        EXPECT_EQ(short_out[0], 0);
        EXPECT_EQ(short_out[lvl.sig_size - 2], 0);
        EXPECT_EQ(short_out[lvl.sig_size - 1], 0xEE);

        // The context-free attached forms are the empty context.
        const std::vector<uint8_t> empty;
        const auto empty_sig = Sign(lvl, kp, msg, empty);
        std::vector<uint8_t> sm2(lvl.sig_size + msg.size());
        // Here the message comes from a separate buffer, unlike the overlapping call above.
        ASSERT_EQ(lvl.sign_msg_noctx(sm2.data(), &smlen, msg.data(), msg.size(), kp.sk.data()), 0);
        EXPECT_TRUE(std::equal(empty_sig.begin(), empty_sig.end(), sm2.begin()));
        mlen = 0;
        ASSERT_EQ(lvl.open_msg_noctx(out.data(), &mlen, sm2.data(), sm2.size(), kp.pk.data()), 0);
        EXPECT_EQ(mlen, msg.size());
        // The same bytes were accepted just before without a context; under the one-byte context
        // they must fail.
        EXPECT_EQ(lvl.open_msg(out.data(), &mlen, sm2.data(), sm2.size(), ctx.data(), ctx.size(), kp.pk.data()), -1);
    }
}

} // namespace mldsa_tests
