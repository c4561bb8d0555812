// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <kernel/context.h>

#include <crypto/routines.h>
#include <dbwrapper.h>
#include <logging.h>
#include <random.h>
#include <util/translation.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace kernel {
namespace {
std::once_flag g_kernel_init_once;

/** Checks that the generated code computes what the source says on values the compiler cannot see. */
bool CompilerSanityCheck()
{
    volatile uint64_t seed{0x0123456789abcdefULL};
    const uint64_t x{seed};
    // Wrapping arithmetic, shifts and byte copies as the hashing and serialization code relies on.
    if (x * 0x9e3779b97f4a7c15ULL != 0x0c93a7b79aeda89bULL) return false;
    if ((x >> 60) != 0x0 || (x << 60) != 0xf000000000000000ULL) return false;
    uint8_t bytes[8];
    std::memcpy(bytes, &x, sizeof(x));
    uint64_t copy{0};
    std::memcpy(&copy, bytes, sizeof(copy));
    return copy == x;
}
} // namespace

Context::Context()
{
    std::call_once(g_kernel_init_once, [] {
        const CryptoRoutines routines{SelectCryptoRoutines()};
        LogInfo("Using the '%s' SHA256 implementation\n", routines.sha256);
        ReportHardwareRand();
    });
}

SelfTestChecks DefaultSelfTestChecks()
{
    return SelfTestChecks{
        .database = []() -> util::Result<void> {
            if (DatabaseSanityCheck()) return {};
            return util::Error{};
        },
        .compiler = CompilerSanityCheck,
        .random_source = [] { return CheckRandomSourceSanity(); },
    };
}

util::Result<void> RunSelfTests(const Context&)
{
    return RunSelfTests(DefaultSelfTestChecks());
}

util::Result<void> RunSelfTests(const SelfTestChecks& checks)
{
    if (auto result{checks.database()}; !result) {
        bilingual_str error{util::ErrorString(result)};
        error += Untranslated("\nDatabase sanity check failure. Aborting.");
        return util::Error{error};
    }
    if (!checks.compiler()) {
        return util::Error{Untranslated("Compiler optimization sanity check failure. Aborting.")};
    }
    if (!checks.random_source()) {
        return util::Error{Untranslated("OS cryptographic RNG sanity check failure. Aborting.")};
    }
    return {};
}
} // namespace kernel
