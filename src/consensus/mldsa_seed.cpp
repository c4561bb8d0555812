#include <consensus/mldsa_seed.h>

#include <crypto/blake2b.h>
#include <crypto/cleanse.h>
#include <crypto/common.h>

#include <cstring>

namespace Consensus {

bool DeriveMlDsaSeed(const uint8_t* input, size_t input_len, uint8_t kind_byte, uint32_t index, uint8_t out[32])
{
    if (input == nullptr || input_len == 0) return false;
    // The preimage (domain text, input, kind byte, index) is streamed through the hash rather than
    // copied, so the secret is never duplicated in memory; the hash state is wiped afterwards.
    uint8_t trailer[5];
    trailer[0] = kind_byte;
    WriteLE32(trailer + 1, index);
    blake2b_state state;
    uint8_t seed[32];
    bool ok = blake2b_init(&state, sizeof(seed)) == 0;
    ok = ok && blake2b_update(&state, MLDSA_SEED_DOMAIN, MLDSA_SEED_DOMAIN_SIZE) == 0;
    ok = ok && blake2b_update(&state, input, input_len) == 0;
    ok = ok && blake2b_update(&state, trailer, sizeof(trailer)) == 0;
    ok = ok && blake2b_final(&state, seed, sizeof(seed)) == 0;
    CleanseMemory(&state, sizeof(state));
    if (ok) std::memcpy(out, seed, sizeof(seed));
    CleanseMemory(seed, sizeof(seed));
    return ok;
}

} // namespace Consensus
