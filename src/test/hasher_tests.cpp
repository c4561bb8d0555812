#include <crypto/siphash.h>
#include <uint256.h>
#include <util/hasher.h>

#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

namespace {
struct TestOutPoint {
    uint256 hash;
    uint32_t n;
};
} // namespace

TEST(SaltedHashers, StableWithinAnInstanceAndSaltedAcross)
{
    const uint256 a{uint256::FromHex("00000000000000000000000000000000000000000000000000000000000000ff").value()};
    const uint256 b{uint256::FromHex("0000000000000000000000000000000000000000000000000000000000000100").value()};

    SaltedIdHasher h1, h2;
    EXPECT_EQ(h1(a), h1(a));
    EXPECT_NE(h1(a), h1(b));
    EXPECT_NE(h1(a), h2(a)); // two random key pairs: a collision has probability 2^-64

    SaltedPrevoutHasher p1, p2;
    const TestOutPoint o{a, 1};
    EXPECT_EQ(p1(o), p1(o));
    EXPECT_NE(p1(o), p1(TestOutPoint{a, 2}));
    EXPECT_NE(p1(o), p2(o));

    SaltedBytesHasher s1, s2;
    const std::vector<unsigned char> script{0x76, 0xa9, 0x14};
    EXPECT_EQ(s1(script), s1(script));
    EXPECT_NE(s1(script), s2(script));
    ByteVectorHasher v1, v2;
    EXPECT_EQ(v1(script), v1(script));
    EXPECT_NE(v1(script), v2(script));

    // Usable as the hash of standard containers.
    std::unordered_set<uint256, SaltedIdHasher> set;
    set.insert(a);
    set.insert(b);
    set.insert(a);
    EXPECT_EQ(set.size(), 2u);
}

TEST(SaltedHashers, DeterministicPrevoutHasherIsStable)
{
    const uint256 id{uint256::FromHex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20").value()};
    SaltedPrevoutHasher d1{true}, d2{true};
    const TestOutPoint o{id, 7};
    EXPECT_EQ(d1(o), d2(o));
    // It is SipHash of the 32 bytes and the index under the fixed keys.
    EXPECT_EQ(d1(o), SipHashHash256WithExtra(0x8e819f2607a18de6ULL, 0xf4020d2e3983b0ebULL, id, 7));
    // The 32-byte shortcut accepts the value type directly and equals the general form.
    CSipHasher h{1, 2};
    h.WriteBytes(std::span<const unsigned char>{id.data(), 32});
    EXPECT_EQ(SipHashHash256(1, 2, id), h.Finalize());
}
