#include <logging.h>
#include <pubkey.h>
#include <random.h>
#include <script/sigcache.h>
#include <uint256.h>

#include <test/util/logcapture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Captures the process-wide log for one test and puts the logger back afterwards.
class SigCacheLogTest : public ::testing::Test
{
protected:
    LogCapture m_log;
    std::vector<std::string>& lines{m_log.lines};
};

std::vector<unsigned char> Bytes(FastRandomContext& rng, size_t n, unsigned char first)
{
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>(rng.randbits(8));
    if (n) v[0] = first;
    return v;
}

uint256 RandomHash(FastRandomContext& rng)
{
    const auto v = Bytes(rng, 32, 0);
    return uint256{std::span<const unsigned char>{v}};
}

} // namespace

TEST_F(SigCacheLogTest, SizingLine)
{
    struct Case {
        size_t bytes;
        uint32_t capacity;
        std::string line;
    };
    const Case cases[] = {
        {size_t{32} << 20, 1048576, "Using 32 MiB out of 32 MiB requested for signature cache, able to store 1048576 elements\n"},
        {63, 2, "Using 0 MiB out of 0 MiB requested for signature cache, able to store 2 elements\n"},
        {0, 2, "Using 0 MiB out of 0 MiB requested for signature cache, able to store 2 elements\n"},
        {(size_t{3} << 20) + 100, 98307, "Using 3 MiB out of 3 MiB requested for signature cache, able to store 98307 elements\n"},
    };
    for (const auto& c : cases) {
        lines.clear();
        SignatureCache cache{c.bytes};
        EXPECT_EQ(cache.Capacity(), c.capacity);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    }
}

TEST(SigCache, EntriesAreSaltedAndSeparatedByKind)
{
    FastRandomContext rng{/*deterministic=*/true};
    SignatureCache a{1 << 16}, b{1 << 16};
    const uint256 hash{RandomHash(rng)};
    const auto key_bytes = Bytes(rng, 33, 0x02);
    const CPubKey pubkey{key_bytes};
    ASSERT_TRUE(pubkey.IsValid());
    const XOnlyPubKey xonly{pubkey};
    const auto sig64 = Bytes(rng, 64, 0x30);

    uint256 ecdsa_a, ecdsa_a2, ecdsa_b, schnorr_a, schnorr_a2;
    a.EcdsaEntry(ecdsa_a, hash, sig64, pubkey);
    a.EcdsaEntry(ecdsa_a2, hash, sig64, pubkey);
    b.EcdsaEntry(ecdsa_b, hash, sig64, pubkey);
    a.SchnorrEntry(schnorr_a, hash, sig64, xonly);
    a.SchnorrEntry(schnorr_a2, hash, sig64, xonly);
    EXPECT_EQ(ecdsa_a, ecdsa_a2);
    EXPECT_EQ(schnorr_a, schnorr_a2);
    EXPECT_NE(ecdsa_a, ecdsa_b); // different nonces
    EXPECT_NE(ecdsa_a, schnorr_a); // different separator blocks
    EXPECT_FALSE(ecdsa_a.IsNull());

    // Every field enters the entry.
    uint256 other;
    a.EcdsaEntry(other, RandomHash(rng), sig64, pubkey);
    EXPECT_NE(other, ecdsa_a);
    a.EcdsaEntry(other, hash, std::span<const unsigned char>{sig64}.first(63), pubkey);
    EXPECT_NE(other, ecdsa_a);
    auto key2 = key_bytes;
    key2[0] = 0x03;
    a.EcdsaEntry(other, hash, sig64, CPubKey{key2});
    EXPECT_NE(other, ecdsa_a);
    const auto long_key = Bytes(rng, 65, 0x04);
    a.EcdsaEntry(other, hash, sig64, CPubKey{long_key});
    EXPECT_NE(other, ecdsa_a);
    auto sig2 = sig64;
    sig2[63] ^= 1;
    a.SchnorrEntry(other, hash, sig2, xonly);
    EXPECT_NE(other, schnorr_a);
}

TEST(SigCache, LookupAndAdd)
{
    FastRandomContext rng{/*deterministic=*/true};
    SignatureCache cache{1 << 16};
    const uint256 hash{RandomHash(rng)};
    const CPubKey pubkey{Bytes(rng, 33, 0x03)};
    const auto sig = Bytes(rng, 71, 0x30);
    uint256 entry, schnorr_entry;
    cache.EcdsaEntry(entry, hash, sig, pubkey);
    cache.SchnorrEntry(schnorr_entry, hash, std::span<const unsigned char>{sig}.first(64), XOnlyPubKey{pubkey});

    EXPECT_FALSE(cache.Lookup(entry, false));
    cache.Add(entry);
    EXPECT_TRUE(cache.Lookup(entry, false));
    EXPECT_FALSE(cache.Lookup(schnorr_entry, false));
    // A hit with erase leaves the entry findable until the slot is reused.
    EXPECT_TRUE(cache.Lookup(entry, true));
    EXPECT_TRUE(cache.Lookup(entry, false));
    EXPECT_TRUE(cache.Lookup(entry, true));
}

TEST(SigCache, ConcurrentLookupsAndAdds)
{
    FastRandomContext rng{/*deterministic=*/true};
    SignatureCache cache{1 << 16};
    std::vector<uint256> entries;
    for (int i = 0; i < 256; ++i) entries.push_back(RandomHash(rng));
    for (int i = 0; i < 128; ++i) cache.Add(entries[i]);
    std::atomic<int> misses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                if (t == 0) {
                    // Marks 0..63 collectable; later adds may take their slots.
                    for (int i = 0; i < 64; ++i) cache.Lookup(entries[i], /*erase=*/true);
                } else {
                    for (int i = 64; i < 128; ++i) {
                        if (!cache.Lookup(entries[i], /*erase=*/false)) ++misses;
                    }
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 128; i < 256; ++i) cache.Add(entries[i]);
    });
    for (auto& th : threads) th.join();
    // 2048 slots hold 256 entries and no epoch ends: only collectable slots are reused.
    EXPECT_EQ(misses.load(), 0);
    for (size_t i = 64; i < entries.size(); ++i) EXPECT_TRUE(cache.Lookup(entries[i], false)) << i;
}
