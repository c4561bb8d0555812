#include <script/inputcheck.h>

#include <crypto/cleanse.h>
#include <crypto/common.h>
#include <logging.h>
#include <random.h>

#include <array>

ValidationCache::ValidationCache(size_t script_execution_cache_bytes, size_t signature_cache_bytes)
    : m_signature_cache{signature_cache_bytes}
{
    std::array<unsigned char, 32> nonce;
    GetRandomBytes(nonce);
    // Written twice so the first block is compressed once here and not per key.
    m_script_execution_cache_hasher.Write(nonce.data(), nonce.size()).Write(nonce.data(), nonce.size());
    CleanseMemory(nonce.data(), nonce.size());

    const size_t n = m_script_execution_cache.SetupBytes(script_execution_cache_bytes);
    LogInfo("Using %zu MiB out of %zu MiB requested for script execution cache, able to store %zu elements\n",
            (n * sizeof(uint256)) >> 20, script_execution_cache_bytes >> 20, n);
}

uint256 ValidationCache::ScriptExecutionCacheKey(const Wtxid& wtxid, uint32_t flags) const
{
    unsigned char flag_bytes[4];
    WriteLE32(flag_bytes, flags);
    uint256 key;
    CSHA256 hasher = m_script_execution_cache_hasher;
    hasher.Write(wtxid.data(), 32).Write(flag_bytes, sizeof(flag_bytes)).Finalize(key.data());
    return key;
}
