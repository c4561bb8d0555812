#include <consensus/mldsa_seed.h>

#include <crypto/blake2b.h>
#include <crypto/cleanse.h>
#include <crypto/common.h>

#include <cstring>
#include <vector>

namespace Consensus {

bool DeriveMlDsaSeed(const uint8_t* input, size_t input_len, uint8_t kind_byte, uint32_t index, uint8_t out[32])
{
    if (input == nullptr || input_len == 0) return false;
    std::vector<uint8_t> preimage(MLDSA_SEED_DOMAIN_SIZE + input_len + 1 + 4);
    uint8_t* p = preimage.data();
    std::memcpy(p, MLDSA_SEED_DOMAIN, MLDSA_SEED_DOMAIN_SIZE);
    p += MLDSA_SEED_DOMAIN_SIZE;
    std::memcpy(p, input, input_len);
    p += input_len;
    *p++ = kind_byte;
    WriteLE32(p, index);
    uint8_t seed[32];
    const bool ok = blake2b_nokey(seed, sizeof(seed), preimage.data(), preimage.size()) == 0;
    CleanseMemory(preimage.data(), preimage.size());
    if (ok) std::memcpy(out, seed, sizeof(seed));
    CleanseMemory(seed, sizeof(seed));
    return ok;
}

} // namespace Consensus
