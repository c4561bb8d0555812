/*
 * Times key generation, signing and verification for two ML-DSA parameter sets, with and without
 * the processor-specific code paths. Each registered benchmark hands Run a table of sizes and
 * function pointers and the operation to time; Run makes a key and a signature first, so that
 * signing and verification have their input ready. The benchmark argument selects the paths
 * through a global switch, which Run turns back on at its end for the benchmarks that follow.
 */
#include <consensus/mldsa_spend.h>
#include <crypto/mldsa_poly.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace {

struct Ops {
    size_t pubkey_size, key_size, sig_size;
    bool (*key_from_seed)(const uint8_t*, size_t, uint8_t*);
    bool (*sign)(const uint8_t*, const uint8_t*, size_t, uint8_t*, size_t);
    bool (*verify)(const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t);
};

const Ops OPS44{Consensus::MlDsa44Kind::PUBKEY_SIZE, Consensus::MlDsa44Kind::KEY_BUFFER_SIZE,
                Consensus::MlDsa44Kind::SIGNATURE_SIZE, Consensus::MlDsa44KeyFromSeed, Consensus::MlDsa44Sign, Consensus::MlDsa44Verify};
const Ops OPS87{Consensus::MlDsa87Kind::PUBKEY_SIZE, Consensus::MlDsa87Kind::KEY_BUFFER_SIZE, Consensus::MlDsa87Kind::SIGNATURE_SIZE,
                Consensus::MlDsa87KeyFromSeed, Consensus::MlDsa87Sign, Consensus::MlDsa87Verify};

uint64_t Ticks()
{
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    // Without a time-stamp counter the tsc_cycles figure comes out as zero; per_second does not
    // depend on it.
    return 0;
#endif
}

enum class Op { KEYGEN, SIGN, VERIFY };

/** state.range(0): 1 = processor-specific paths allowed, 0 = portable paths only. */
void Run(benchmark::State& state, const Ops& ops, Op op)
{
    mldsa::SetFastPaths(state.range(0) != 0);
    std::vector<uint8_t> seed(32, 0x5c), key(ops.key_size), sig(ops.sig_size), msg(32, 0xa7);
    if (!ops.key_from_seed(seed.data(), seed.size(), key.data())) state.SkipWithError("key generation failed");
    if (!ops.sign(key.data(), msg.data(), msg.size(), sig.data(), sig.size())) state.SkipWithError("signing failed");
    uint64_t ticks = 0;
    for (auto _ : state) {
        const uint64_t start = Ticks();
        switch (op) {
        case Op::KEYGEN:
            // The byte wraps after 255, so the rounds cycle through 256 seeds, the first timed one
            // starting with 0x5d.
            ++seed[0];
            benchmark::DoNotOptimize(ops.key_from_seed(seed.data(), seed.size(), key.data()));
            break;
        case Op::SIGN:
            // Signing retries until a candidate passes its bounds, and the number of tries depends
            // on the message; changing it each round averages over that instead of timing one
            // lucky or unlucky case.
            ++msg[0];
            benchmark::DoNotOptimize(ops.sign(key.data(), msg.data(), msg.size(), sig.data(), sig.size()));
            break;
        case Op::VERIFY:
            // The public key sits at the front of the key buffer, so only the first pubkey_size
            // bytes are passed. The same signature is checked each round.
            benchmark::DoNotOptimize(ops.verify(key.data(), ops.pubkey_size, sig.data(), sig.size(), msg.data(), msg.size()));
            break;
        }
        ticks += Ticks() - start;
    }
    state.counters["tsc_cycles"] = benchmark::Counter(static_cast<double>(ticks) / static_cast<double>(state.iterations()));
    state.counters["per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    mldsa::SetFastPaths(true);
}

void MlDsa44KeyGen(benchmark::State& state) { Run(state, OPS44, Op::KEYGEN); }
void MlDsa44Sign(benchmark::State& state) { Run(state, OPS44, Op::SIGN); }
void MlDsa44Verify(benchmark::State& state) { Run(state, OPS44, Op::VERIFY); }
void MlDsa87KeyGen(benchmark::State& state) { Run(state, OPS87, Op::KEYGEN); }
void MlDsa87Sign(benchmark::State& state) { Run(state, OPS87, Op::SIGN); }
void MlDsa87Verify(benchmark::State& state) { Run(state, OPS87, Op::VERIFY); }

} // namespace

BENCHMARK(MlDsa44KeyGen)->Arg(1)->Arg(0);
BENCHMARK(MlDsa44Sign)->Arg(1)->Arg(0);
BENCHMARK(MlDsa44Verify)->Arg(1)->Arg(0);
BENCHMARK(MlDsa87KeyGen)->Arg(1)->Arg(0);
BENCHMARK(MlDsa87Sign)->Arg(1)->Arg(0);
BENCHMARK(MlDsa87Verify)->Arg(1)->Arg(0);
