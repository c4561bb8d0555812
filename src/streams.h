#ifndef TARNWICK_STREAMS_H
#define TARNWICK_STREAMS_H

#include <serialize.h>
#include <span.h>
#include <support/allocators/zeroafterfree.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class CScript;

/**
 * An 8-byte XOR key applied by position: the byte at offset p (counted from a start offset) is XORed
 * with key byte p mod 8. An all-zero key changes nothing and tests false. The eight byte rotations of
 * the key are kept so that whole words can be XORed from any starting offset.
 */
class Obfuscation
{
public:
    using KeyType = uint64_t;
    static constexpr size_t KEY_SIZE = sizeof(KeyType);

    Obfuscation() { SetRotations(0); }
    explicit Obfuscation(std::span<const std::byte, KEY_SIZE> key_bytes) { SetRotations(ToKey(key_bytes)); }
    explicit Obfuscation(std::span<const unsigned char, KEY_SIZE> key_bytes)
        : Obfuscation{std::span<const std::byte, KEY_SIZE>{std::as_bytes(key_bytes)}}
    {
    }

    explicit operator bool() const { return m_rotations[0] != 0; }

    /** XORs target in place; target[0] sits at key_offset in the keyed sequence. */
    void operator()(std::span<std::byte> target, size_t key_offset = 0) const
    {
        if (!*this) return;
        KeyType rot_key = m_rotations[key_offset % KEY_SIZE];
        // Bytes up to the buffer's next word boundary, then blocks of eight words, then single
        // words, then the tail: the result is that of the byte rule.
        const size_t misalignment = reinterpret_cast<uintptr_t>(target.data()) % KEY_SIZE;
        if (misalignment != 0) {
            const size_t head = std::min(KEY_SIZE - misalignment, target.size());
            XorWord(target.first(head), rot_key);
            target = target.subspan(head);
            rot_key = m_rotations[(key_offset + head) % KEY_SIZE];
        }
        constexpr size_t BLOCK = 8 * KEY_SIZE;
        while (target.size() >= BLOCK) {
            for (size_t i = 0; i < BLOCK; i += KEY_SIZE) XorFullWord(target.data() + i, rot_key);
            target = target.subspan(BLOCK);
        }
        while (target.size() >= KEY_SIZE) {
            XorFullWord(target.data(), rot_key);
            target = target.subspan(KEY_SIZE);
        }
        XorWord(target, rot_key);
    }

    /** The key bytes in order. */
    std::array<std::byte, KEY_SIZE> KeyBytes() const
    {
        std::array<std::byte, KEY_SIZE> out;
        const KeyType k = m_rotations[0];
        for (size_t i = 0; i < KEY_SIZE; ++i) out[i] = std::byte(uint8_t(k >> (8 * i)));
        return out;
    }

    std::string HexKey() const;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        const auto bytes = KeyBytes();
        WriteCompactSize(s, KEY_SIZE);
        s.write(std::span{bytes});
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        // The length is checked before anything is read into memory.
        const uint64_t len = ReadCompactSize(s);
        if (len != KEY_SIZE) {
            throw StreamError("Obfuscation key size should be exactly " + std::to_string(KEY_SIZE) + " bytes long");
        }
        std::array<std::byte, KEY_SIZE> bytes;
        s.read(std::span{bytes});
        SetRotations(ToKey(bytes));
    }

private:
    // rotation[i] is the key as seen from offset i: byte j of the word is key byte (i + j) mod 8.
    std::array<KeyType, KEY_SIZE> m_rotations;

    void SetRotations(KeyType key)
    {
        for (size_t i = 0; i < KEY_SIZE; ++i) {
            const unsigned shift = 8 * i;
            m_rotations[i] = shift == 0 ? key : (key >> shift) | (key << (64 - shift));
        }
    }

    static KeyType ToKey(std::span<const std::byte, KEY_SIZE> key_bytes)
    {
        KeyType k = 0;
        for (size_t i = 0; i < KEY_SIZE; ++i) k |= KeyType(uint8_t(key_bytes[i])) << (8 * i);
        return k;
    }

    //! One whole word, loaded and stored in little-endian order.
    static void XorFullWord(std::byte* target, KeyType key)
    {
        if constexpr (std::endian::native == std::endian::big) key = __builtin_bswap64(key);
        KeyType word;
        std::memcpy(&word, target, KEY_SIZE);
        word ^= key;
        std::memcpy(target, &word, KEY_SIZE);
    }

    static void XorWord(std::span<std::byte> target, KeyType key)
    {
        Assert(target.size() <= KEY_SIZE);
        if (target.empty()) return;
        for (size_t i = 0; i < target.size(); ++i) target[i] ^= std::byte(uint8_t(key >> (8 * i)));
    }
};

/** Non-owning reader over a byte span. */
class SpanReader
{
    std::span<const std::byte> m_data;

public:
    explicit SpanReader(std::span<const unsigned char> data) : m_data{std::as_bytes(data)} {}
    explicit SpanReader(std::span<const std::byte> data) : m_data{data} {}

    template <typename T>
    SpanReader& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }

    size_t size() const { return m_data.size(); }
    bool empty() const { return m_data.empty(); }

    /** Copies dst.size() bytes out, or throws without consuming anything. */
    void read(std::span<std::byte> dst)
    {
        if (dst.empty()) return;
        if (dst.size() > m_data.size()) throw StreamError("SpanReader::read(): end of data");
        std::memcpy(dst.data(), m_data.data(), dst.size());
        m_data = m_data.subspan(dst.size());
    }

    void ignore(size_t n)
    {
        if (n > m_data.size()) throw StreamError("SpanReader::ignore(): end of data");
        m_data = m_data.subspan(n);
    }
};

/** Writes into a caller's byte vector from a position: overwriting first, then appending. */
class VectorWriter
{
    std::vector<unsigned char>& m_data;
    size_t m_pos;

public:
    VectorWriter(std::vector<unsigned char>& data, size_t pos) : m_data{data}, m_pos{pos}
    {
        Assert(m_pos <= m_data.size());
    }

    /** Serializes args into data starting at pos. */
    template <typename... Args>
    VectorWriter(std::vector<unsigned char>& data, size_t pos, Args&&... args) : VectorWriter{data, pos}
    {
        ::SerializeMany(*this, std::forward<Args>(args)...);
    }

    void write(std::span<const std::byte> src)
    {
        Assert(m_pos <= m_data.size());
        const size_t overwrite = std::min(src.size(), m_data.size() - m_pos);
        if (overwrite) std::memcpy(m_data.data() + m_pos, src.data(), overwrite);
        if (overwrite < src.size()) {
            const auto* rest = UCharCast(src.data() + overwrite);
            m_data.insert(m_data.end(), rest, UCharCast(src.data() + src.size()));
        }
        m_pos += src.size();
    }

    template <typename T>
    VectorWriter& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
};

/** Writes a CompactSize into a byte vector at a position. */
inline void WriteCompactSizeToVector(std::vector<unsigned char>& data, size_t pos, uint64_t n)
{
    VectorWriter w{data, pos};
    WriteCompactSize(w, n);
}

/**
 * In-memory byte stream: writes append at the end, reads consume from a read position. The buffer is
 * wiped when freed. size(), empty() and iteration cover the unread bytes only.
 */
class DataStream
{
protected:
    using vector_type = SerializeData;
    vector_type vch;
    vector_type::size_type m_read_pos{0};

public:
    using allocator_type = vector_type::allocator_type;
    using size_type = vector_type::size_type;
    using difference_type = vector_type::difference_type;
    using reference = vector_type::reference;
    using const_reference = vector_type::const_reference;
    using value_type = vector_type::value_type;
    using iterator = vector_type::iterator;
    using const_iterator = vector_type::const_iterator;
    using reverse_iterator = vector_type::reverse_iterator;

    explicit DataStream() = default;
    explicit DataStream(std::span<const uint8_t> sp) : DataStream{std::as_bytes(sp)} {}
    explicit DataStream(std::span<const value_type> sp) : vch(sp.data(), sp.data() + sp.size()) {}
    /** Takes over a buffer without copying it. */
    explicit DataStream(vector_type&& data) noexcept : vch(std::move(data)) {}

    std::string str() const { return std::string{UCharCast(data()), UCharCast(data()) + size()}; }

    const_iterator begin() const { return vch.begin() + m_read_pos; }
    iterator begin() { return vch.begin() + m_read_pos; }
    const_iterator end() const { return vch.end(); }
    iterator end() { return vch.end(); }
    size_type size() const { return vch.size() - m_read_pos; }
    bool empty() const { return vch.size() == m_read_pos; }
    void resize(size_type n, value_type c = value_type{}) { vch.resize(n + m_read_pos, c); }
    /** Room for n bytes beyond the read position. */
    void reserve(size_type n) { vch.reserve(n + m_read_pos); }
    const_reference operator[](size_type pos) const { return vch[pos + m_read_pos]; }
    reference operator[](size_type pos) { return vch[pos + m_read_pos]; }
    void clear()
    {
        vch.clear();
        m_read_pos = 0;
    }
    value_type* data() { return vch.data() + m_read_pos; }
    const value_type* data() const { return vch.data() + m_read_pos; }
    /** Allocated bytes of the buffer (for memory accounting). */
    size_t capacity() const { return vch.capacity(); }

    /** Drops the bytes already read. */
    void Compact()
    {
        vch.erase(vch.begin(), vch.begin() + m_read_pos);
        m_read_pos = 0;
    }

    /** Copies dst.size() bytes out, or throws without consuming anything. */
    void read(std::span<value_type> dst)
    {
        if (dst.empty()) return;
        if (dst.size() > size()) throw StreamError("DataStream::read(): end of data");
        std::memcpy(dst.data(), &vch[m_read_pos], dst.size());
        const size_type next = m_read_pos + dst.size();
        if (next == vch.size()) {
            // Everything has been read: start over so the buffer does not keep growing.
            m_read_pos = 0;
            vch.clear();
            return;
        }
        m_read_pos = next;
    }

    void ignore(size_t num_ignore)
    {
        if (num_ignore > size()) throw StreamError("DataStream::ignore(): end of data");
        const size_type next = m_read_pos + num_ignore;
        if (next == vch.size()) {
            m_read_pos = 0;
            vch.clear();
            return;
        }
        m_read_pos = next;
    }

    void write(std::span<const value_type> src) { vch.insert(vch.end(), src.begin(), src.end()); }

    /**
     * Reads a range-checked CompactSize length and that many bytes into script, which grows only as
     * the bytes arrive. Defined with the script type, above this layer.
     */
    void ReadScript(CScript& script);

    template <typename T>
    DataStream& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }

    template <typename T>
    DataStream& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }

    /** XORs the unread bytes, the first of them with key byte 0. */
    void ApplyObfuscation(const Obfuscation& obfuscation) { obfuscation(std::span{data(), size()}); }
};

/**
 * Owner of a C stdio file with an optional obfuscation key. It closes the file when it goes away.
 * The file position is tracked so that the key is applied by absolute position, also across seeks.
 */
class AutoFile
{
protected:
    std::FILE* m_file;
    Obfuscation m_obfuscation;
    std::optional<int64_t> m_position;

public:
    explicit AutoFile(std::FILE* file, const Obfuscation& obfuscation = {});
    ~AutoFile();

    AutoFile(const AutoFile&) = delete;
    AutoFile& operator=(const AutoFile&) = delete;
    AutoFile(AutoFile&& other) noexcept
        : m_file{std::exchange(other.m_file, nullptr)}, m_obfuscation{other.m_obfuscation}, m_position{other.m_position}
    {
    }

    /** Whether the stream reports end of file (false without a file). */
    bool feof() const { return m_file != nullptr && std::feof(m_file) != 0; }

    /** Closes the file; the C result (0 on success). Without a file, 0. */
    int fclose();

    /** Hands the file over to the caller, who must close it. */
    std::FILE* release() { return std::exchange(m_file, nullptr); }

    bool IsNull() const { return m_file == nullptr; }

    /** Sets the key; bytes written from now on are keyed by their position. */
    void SetObfuscation(const Obfuscation& obfuscation) { m_obfuscation = obfuscation; }

    /** Reads up to dst.size() bytes, de-obfuscated; the number read. */
    std::size_t detail_fread(std::span<std::byte> dst);

    void seek(int64_t offset, int origin);
    int64_t tell();
    /** The file's size in bytes; the position is kept. */
    int64_t size();

    /** Flushes and syncs the data to stable storage. */
    bool Commit();
    /** Hands the buffered bytes to the system without syncing them; false on an error. */
    bool Flush();
    /** Cuts or extends the file to size bytes. */
    bool Truncate(unsigned size);

    void read(std::span<std::byte> dst);
    void ignore(size_t nSize);
    void write(std::span<const std::byte> src);
    /** Like write, but obfuscates the caller's buffer in place instead of copying it. */
    void write_buffer(std::span<std::byte> src);

    template <typename T>
    AutoFile& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }

    template <typename T>
    AutoFile& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }
};

/** Writes n as a VARINT to a file (through its obfuscation key, when set). */
template <typename I>
void WriteVarIntToFile(AutoFile& file, I n)
{
    WriteVarInt<AutoFile, VarIntMode::DEFAULT, I>(file, n);
}

/**
 * Reading front with a buffer (65,536 bytes unless told otherwise) over a stream that offers
 * detail_fread and read. Errors of the stream come through unchanged.
 */
template <typename S>
class BufferedReader
{
    S m_src;
    SerializeData m_buf;
    size_t m_buf_pos{0};
    size_t m_buf_end{0};

public:
    explicit BufferedReader(S&& file, size_t size = 1 << 16) : m_src{std::move(file)}, m_buf(size) {}

    void read(std::span<std::byte> dst)
    {
        // Serve what the buffer has, then refill; reads longer than the buffer go straight through.
        while (!dst.empty()) {
            if (m_buf_pos < m_buf_end) {
                const size_t n = std::min(dst.size(), m_buf_end - m_buf_pos);
                std::memcpy(dst.data(), m_buf.data() + m_buf_pos, n);
                m_buf_pos += n;
                dst = dst.subspan(n);
                continue;
            }
            if (dst.size() >= m_buf.size()) {
                m_src.read(dst);
                return;
            }
            m_buf_pos = 0;
            m_buf_end = m_src.detail_fread(m_buf);
            // Nothing more: let the stream raise its own end-of-file or read error.
            if (m_buf_end == 0) m_src.read(dst);
        }
    }

    template <typename T>
    BufferedReader& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }
};

/**
 * Reader with a ring buffer over a file so that a scan can step back within the recently read bytes
 * (the rewind allowance), with an optional read limit.
 */
class BufferedFile
{
    AutoFile& m_src;
    uint64_t nSrcPos{0};   //!< bytes read from the file so far
    uint64_t m_read_pos{0}; //!< logical read position
    uint64_t nReadLimit;   //!< reads may not go beyond this position
    uint64_t nRewind;      //!< bytes before the read position that must stay available
    // Left uninitialised: only bytes read from the file are ever read back, and a buffer sized for a
    // whole block file would otherwise be cleared (and touched page by page) for nothing.
    std::unique_ptr<std::byte[]> m_buf;
    size_t m_buf_size;

    bool Fill();
    void AdvanceStream(std::span<std::byte>* dst, size_t len);

public:
    BufferedFile(AutoFile& file, uint64_t nBufSize, uint64_t nRewindIn);

    /** True when everything from the file has been read and the file reports its end. */
    bool eof() const { return m_read_pos == nSrcPos && m_src.feof(); }

    void read(std::span<std::byte> dst) { AdvanceStream(&dst, dst.size()); }

    /** Reads and discards up to file_pos, which must not be behind the read position. */
    void SkipTo(uint64_t file_pos);

    uint64_t GetPos() const { return m_read_pos; }

    /** Moves the read position within the buffered window; false when it had to be clamped. */
    bool SetPos(uint64_t nPos);

    /** Limits reads to before nPos; the default lifts the limit. False when nPos is already passed. */
    bool SetLimit(uint64_t nPos = std::numeric_limits<uint64_t>::max());

    /** Advances the read position to the next occurrence of byte. */
    void FindByte(std::byte byte);

    template <typename T>
    BufferedFile& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }
};

/** Reads bit fields, most significant bit first, from a byte stream; a byte is fetched only when needed. */
template <typename IStream>
class BitStreamReader
{
    IStream& m_istream;
    uint8_t m_buffer{0};
    //! Bits of m_buffer not yet read; 8 means a new byte must be fetched.
    int m_offset{8};

public:
    explicit BitStreamReader(IStream& istream) : m_istream{istream} {}

    /** Reads nbits (0 to 64) bits as the low bits of the result. */
    uint64_t Read(int nbits)
    {
        if (nbits < 0 || nbits > 64) throw std::out_of_range("nbits must be between 0 and 64");
        uint64_t data{0};
        while (nbits > 0) {
            if (m_offset == 8) {
                std::byte b;
                m_istream.read(std::span{&b, 1});
                m_buffer = static_cast<uint8_t>(b);
                m_offset = 0;
            }
            const int bits{std::min(8 - m_offset, nbits)};
            data <<= bits;
            data |= static_cast<uint8_t>(m_buffer << m_offset) >> (8 - bits);
            m_offset += bits;
            nbits -= bits;
        }
        return data;
    }
};

/** Writes bit fields, most significant bit first, to a byte stream; Flush pads the last byte with zero bits. */
template <typename OStream>
class BitStreamWriter
{
    OStream& m_ostream;
    uint8_t m_buffer{0};
    //! Bits of m_buffer already filled.
    int m_offset{0};

public:
    explicit BitStreamWriter(OStream& ostream) : m_ostream{ostream} {}
    ~BitStreamWriter() { Flush(); }

    /** Writes the low nbits (0 to 64) bits of data. */
    void Write(uint64_t data, int nbits)
    {
        if (nbits < 0 || nbits > 64) throw std::out_of_range("nbits must be between 0 and 64");
        while (nbits > 0) {
            const int bits{std::min(8 - m_offset, nbits)};
            m_buffer |= static_cast<uint8_t>((data << (64 - nbits)) >> (64 - 8 + m_offset));
            m_offset += bits;
            nbits -= bits;
            if (m_offset == 8) Flush();
        }
    }

    /** Emits a partly filled byte, its unused low bits zero. */
    void Flush()
    {
        if (m_offset == 0) return;
        const std::byte b{m_buffer};
        m_ostream.write(std::span{&b, 1});
        m_buffer = 0;
        m_offset = 0;
    }
};

#endif // TARNWICK_STREAMS_H
