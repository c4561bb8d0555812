#include <util/hasher.h>

#include <random.h>

namespace {
uint64_t RandomKey()
{
    // One generator per thread, seeded once from the strong source: the keys stay unpredictable to
    // outsiders without a strong-source draw for every table a caller builds.
    thread_local FastRandomContext rng;
    return rng.rand64();
}

// Fixed keys for deterministic outpoint tables; any constants will do, only reproducibility matters.
constexpr uint64_t DETERMINISTIC_K0 = 0x8e819f2607a18de6ULL;
constexpr uint64_t DETERMINISTIC_K1 = 0xf4020d2e3983b0ebULL;
} // namespace

SaltedIdHasher::SaltedIdHasher() : k0{RandomKey()}, k1{RandomKey()} {}

SaltedPrevoutHasher::SaltedPrevoutHasher(bool deterministic)
    : k0{deterministic ? DETERMINISTIC_K0 : RandomKey()},
      k1{deterministic ? DETERMINISTIC_K1 : RandomKey()}
{
}

SaltedBytesHasher::SaltedBytesHasher() : k0{RandomKey()}, k1{RandomKey()} {}

ByteVectorHasher::ByteVectorHasher() : k0{RandomKey()}, k1{RandomKey()} {}
