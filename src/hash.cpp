#include <hash.h>

#include <crypto/common.h>
#include <crypto/hmac_sha512.h>

#include <bit>

unsigned int MurmurHash3(unsigned int nHashSeed, std::span<const unsigned char> vDataToHash)
{
    uint32_t h1 = nHashSeed;
    const uint32_t c1 = 0xcc9e2d51;
    const uint32_t c2 = 0x1b873593;

    const size_t nblocks = vDataToHash.size() / 4;
    const unsigned char* blocks = vDataToHash.data();
    for (size_t i = 0; i < nblocks; ++i) {
        uint32_t k1 = ReadLE32(blocks + 4 * i);
        k1 *= c1;
        k1 = std::rotl(k1, 15);
        k1 *= c2;
        h1 ^= k1;
        h1 = std::rotl(h1, 13);
        h1 = h1 * 5 + 0xe6546b64;
    }

    const unsigned char* tail = vDataToHash.data() + nblocks * 4;
    uint32_t k1 = 0;
    switch (vDataToHash.size() & 3) {
    case 3:
        k1 ^= uint32_t(tail[2]) << 16;
        [[fallthrough]];
    case 2:
        k1 ^= uint32_t(tail[1]) << 8;
        [[fallthrough]];
    case 1:
        k1 ^= tail[0];
        k1 *= c1;
        k1 = std::rotl(k1, 15);
        k1 *= c2;
        h1 ^= k1;
    }

    // Finalisation: mix in the length, then avalanche.
    h1 ^= static_cast<uint32_t>(vDataToHash.size());
    h1 ^= h1 >> 16;
    h1 *= 0x85ebca6b;
    h1 ^= h1 >> 13;
    h1 *= 0xc2b2ae35;
    h1 ^= h1 >> 16;
    return h1;
}

void ChildKeyHash(const ChainCode& chainCode, unsigned int nChild, unsigned char header, const unsigned char data[32], unsigned char output[64])
{
    unsigned char num[4];
    WriteBE32(num, nChild);
    CHMAC_SHA512(chainCode.data(), chainCode.size()).Write(&header, 1).Write(data, 32).Write(num, 4).Finalize(output);
}

uint256 SHA256Uint256(const uint256& input)
{
    uint256 result;
    CSHA256().Write(input.data(), input.size()).Finalize(result.data());
    return result;
}

HashWriter TaggedHash(const std::string& tag)
{
    HashWriter writer{};
    uint256 taghash;
    CSHA256().Write(reinterpret_cast<const unsigned char*>(tag.data()), tag.size()).Finalize(taghash.data());
    writer.write(MakeByteSpan(taghash));
    writer.write(MakeByteSpan(taghash));
    return writer;
}

// Function-local statics: built on first use under the language's thread-safe initialisation, so
// no other static initialiser depends on the order in which translation units start.
const HashWriter& TapSighashWriter()
{
    static const HashWriter writer{TaggedHash("TapSighash")};
    return writer;
}
const HashWriter& TapLeafWriter()
{
    static const HashWriter writer{TaggedHash("TapLeaf")};
    return writer;
}
const HashWriter& TapBranchWriter()
{
    static const HashWriter writer{TaggedHash("TapBranch")};
    return writer;
}
const HashWriter& UnifiedSighashWriter()
{
    static const HashWriter writer{TaggedHash("UnifiedSighash")};
    return writer;
}
const HashWriter& TapTweakWriter()
{
    static const HashWriter writer{TaggedHash("TapTweak")};
    return writer;
}
const HashWriter& MessageProofWriter()
{
    static const HashWriter writer{TaggedHash("VEP0322-signed-message")};
    return writer;
}
const HashWriter& TxRelaySaltWriter()
{
    static const HashWriter writer{TaggedHash("Tx Relay Salting")};
    return writer;
}
