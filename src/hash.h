#ifndef TARNWICK_HASH_H
#define TARNWICK_HASH_H

#include <crypto/common.h>
#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <serialize.h>
#include <span.h>
#include <uint256.h>
#include <util/check.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

/** The 32-byte chain code of hierarchical key derivation. */
using ChainCode = uint256;

/** Double SHA-256 of the bytes written. */
class CHash256
{
private:
    CSHA256 sha;

public:
    static constexpr size_t OUTPUT_SIZE = CSHA256::OUTPUT_SIZE;

    void Finalize(std::span<unsigned char> output)
    {
        Assert(output.size() == OUTPUT_SIZE);
        unsigned char buf[CSHA256::OUTPUT_SIZE];
        sha.Finalize(buf);
        sha.Reset().Write(buf, CSHA256::OUTPUT_SIZE).Finalize(output.data());
    }

    CHash256& Write(std::span<const unsigned char> input)
    {
        sha.Write(input.data(), input.size());
        return *this;
    }

    CHash256& Reset()
    {
        sha.Reset();
        return *this;
    }
};

/** SHA-256 then RIPEMD-160 of the bytes written. */
class CHash160
{
private:
    CSHA256 sha;

public:
    static constexpr size_t OUTPUT_SIZE = CRIPEMD160::OUTPUT_SIZE;

    void Finalize(std::span<unsigned char> output)
    {
        Assert(output.size() == OUTPUT_SIZE);
        unsigned char buf[CSHA256::OUTPUT_SIZE];
        sha.Finalize(buf);
        CRIPEMD160().Write(buf, CSHA256::OUTPUT_SIZE).Finalize(output.data());
    }

    CHash160& Write(std::span<const unsigned char> input)
    {
        sha.Write(input.data(), input.size());
        return *this;
    }

    CHash160& Reset()
    {
        sha.Reset();
        return *this;
    }
};

/** Double SHA-256 of one byte range. */
template <typename T>
inline uint256 Hash(const T& in1)
{
    uint256 result;
    CHash256().Write(MakeUCharSpan(in1)).Finalize(std::span<unsigned char>{result.data(), result.size()});
    return result;
}

/** Double SHA-256 of two byte ranges, one after the other. */
template <typename T1, typename T2>
inline uint256 Hash(const T1& in1, const T2& in2)
{
    uint256 result;
    CHash256().Write(MakeUCharSpan(in1)).Write(MakeUCharSpan(in2)).Finalize(std::span<unsigned char>{result.data(), result.size()});
    return result;
}

/** SHA-256 then RIPEMD-160 of one byte range. */
template <typename T>
inline uint160 Hash160(const T& in1)
{
    uint160 result;
    CHash160().Write(MakeUCharSpan(in1)).Finalize(std::span<unsigned char>{result.data(), result.size()});
    return result;
}

/** A stream that hashes everything serialised into it. A copy carries the midstate along, so a
 *  writer that has absorbed a common prefix can be copied for every message sharing it. */
class HashWriter
{
private:
    CSHA256 ctx;

public:
    void write(std::span<const std::byte> src)
    {
        ctx.Write(UCharCast(src.data()), src.size());
    }

    /** Double SHA-256 of everything written. Finishes the writer. */
    uint256 GetHash()
    {
        uint256 result;
        ctx.Finalize(result.data());
        ctx.Reset().Write(result.data(), CSHA256::OUTPUT_SIZE).Finalize(result.data());
        return result;
    }

    /** Single SHA-256 of everything written. Finishes the writer. */
    uint256 GetSHA256()
    {
        uint256 result;
        ctx.Finalize(result.data());
        return result;
    }

    /** The first 8 bytes of GetHash(), little-endian. Finishes the writer. */
    uint64_t GetCheapHash()
    {
        const uint256 result = GetHash();
        return ReadLE64(result.data());
    }

    /** Bytes absorbed so far, a tagged writer's 64 prefix bytes included. */
    uint64_t BytesWritten() const { return ctx.bytes; }

    template <typename T>
    HashWriter& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
};

/** Reads from a source stream and hashes every byte read. */
template <typename Source>
class HashVerifier : public HashWriter
{
private:
    Source& m_source;

public:
    explicit HashVerifier(Source& source) : m_source{source} {}

    void read(std::span<std::byte> dst)
    {
        // A failed read throws before anything is hashed.
        m_source.read(dst);
        this->write(dst);
    }

    template <typename T>
    HashVerifier<Source>& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }
};

/** Writes to a sink stream and hashes every byte written. */
template <typename Source>
class HashedSourceWriter : public HashWriter
{
private:
    Source& m_source;

public:
    explicit HashedSourceWriter(Source& source) : HashWriter{}, m_source{source} {}

    void write(std::span<const std::byte> src)
    {
        m_source.write(src);
        HashWriter::write(src);
    }

    template <typename T>
    HashedSourceWriter& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
};

/** A writer that has absorbed SHA-256(tag) twice: exactly one compressed block. The tagged hash of
 *  a message is GetSHA256() of a copy after writing the message. */
HashWriter TaggedHash(const std::string& tag);

/** The process-wide pre-tagged writers. Built on first use and never written to afterwards; a
 *  caller copies one and continues on the copy. */
const HashWriter& TapSighashWriter();
const HashWriter& TapLeafWriter();
const HashWriter& TapBranchWriter();
const HashWriter& UnifiedSighashWriter();
const HashWriter& TapTweakWriter();
const HashWriter& MessageProofWriter();
const HashWriter& TxRelaySaltWriter();

/** Single SHA-256 of the 32 bytes of a uint256. */
uint256 SHA256Uint256(const uint256& input);

/** MurmurHash3, 32-bit x86 variant. */
unsigned int MurmurHash3(unsigned int nHashSeed, std::span<const unsigned char> vDataToHash);

/** HMAC-SHA512 keyed with the chain code over header, 32 data bytes and the big-endian child number. */
void ChildKeyHash(const ChainCode& chainCode, unsigned int nChild, unsigned char header, const unsigned char data[32], unsigned char output[64]);

#endif // TARNWICK_HASH_H
