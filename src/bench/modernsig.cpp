/*
 * Times the verification of a 2-of-3 policy spend for two signature kinds and the classification
 * of a 6-of-12 policy script. PolicyFixture prepares keys, hashes and signatures up front, so the
 * spend benchmarks measure VerifyPolicySpend alone.
 */
#include <script/modernsig.h>
#include <script/solver.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

struct PolicyFixture {
    std::vector<uint256> hashes;
    std::vector<std::vector<unsigned char>> items;
    std::vector<unsigned char> msg = std::vector<unsigned char>(32, 0x5a);
    const ModernSigKind* kind;

    PolicyFixture(uint32_t type, unsigned int n, unsigned int m) : kind{ModernSigKindFor(1, type)}
    {
        struct Key {
            std::vector<unsigned char> pubkey, secret;
            uint256 hash;
        };
        std::vector<Key> keys(n);
        for (unsigned int i = 0; i < n; ++i) {
            // Seeds are 32 copies of 1, 2, 3 and so on, distinct for n up to 256 and the same on
            // every run.
            const std::vector<unsigned char> seed(32, static_cast<unsigned char>(i + 1));
            kind->KeyFromSeed(seed, keys[i].pubkey, keys[i].secret);
            kind->KeyHash(keys[i].pubkey, keys[i].hash);
        }
        // Sorting comes before the hashes and items are filled, so that both follow one order and
        // item i belongs to hash i.
        std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.hash < b.hash; });
        for (unsigned int i = 0; i < n; ++i) {
            hashes.push_back(keys[i].hash);
            std::vector<unsigned char> item;
            // The first m keys in hash order sign, each item being the public key followed by its
            // signature; the rest get an empty item. With n = 3 and m = 2 only the last item is
            // empty.
            if (i < m) {
                std::vector<unsigned char> sig;
                kind->Sign(keys[i].secret, msg, sig);
                item = keys[i].pubkey;
                item.insert(item.end(), sig.begin(), sig.end());
            }
            items.push_back(std::move(item));
        }
    }
};

void BenchPolicySpend(benchmark::State& state, uint32_t type)
{
    const PolicyFixture f(type, 3, 2);
    for (auto _ : state) {
        // The threshold 2 has to match the m given to the fixture above.
        benchmark::DoNotOptimize(f.kind->VerifyPolicySpend(2, f.hashes, f.items, f.msg));
    }
}

void ModernPolicySpend44(benchmark::State& state) { BenchPolicySpend(state, 1); }
void ModernPolicySpend87(benchmark::State& state) { BenchPolicySpend(state, 2); }

void ClassifyModernPolicyScript(benchmark::State& state)
{
    std::vector<uint256> hashes;
    for (uint8_t i = 1; i <= 12; ++i) hashes.push_back(uint256{i});
    const CScript script = *ModernPolicyScript(6, hashes, 1, 1);
    std::vector<std::vector<unsigned char>> solutions;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ClassifyOutputScript(script, solutions));
    }
}

} // namespace

BENCHMARK(ModernPolicySpend44);
BENCHMARK(ModernPolicySpend87);
BENCHMARK(ClassifyModernPolicyScript);
