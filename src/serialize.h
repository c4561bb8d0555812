#ifndef TARNWICK_SERIALIZE_H
#define TARNWICK_SERIALIZE_H

#include <prevector.h>
#include <span.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <ios>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

/** Largest length or count a range-checked CompactSize may declare. */
static constexpr uint64_t MAX_SIZE = 0x02000000;

/**
 * Largest step, in bytes, by which a reader grows storage for a declared length. The storage for a
 * length read from the stream grows only as its data arrives, so a false length fails at the end of
 * the data instead of taking memory it never fills.
 */
static constexpr unsigned int MAX_VECTOR_ALLOCATE = 5000000;

/** First step of that growth; later steps double up to MAX_VECTOR_ALLOCATE. */
static constexpr unsigned int MIN_VECTOR_ALLOCATE = 4096;

/** Tag for constructors that read an object straight from a stream. */
struct deserialize_type {
};
constexpr deserialize_type deserialize{};

/**
 * The stream failure of this code base. It is a std::ios_base::failure whose what() is exactly the
 * message (the standard library would append the error category's text).
 */
class StreamError : public std::ios_base::failure
{
    std::string m_msg;

public:
    explicit StreamError(std::string msg) : std::ios_base::failure(msg), m_msg(std::move(msg)) {}
    const char* what() const noexcept override { return m_msg.c_str(); }
};

/** Throws the stream failure for arithmetic on sizes that left its range. */
[[noreturn]] inline void ThrowArithOutOfBounds()
{
    throw StreamError("math exceeds bounds, block cannot be validated, it may be time to fork");
}

/*
 * Fixed-width integers, little-endian unless the name says otherwise.
 */
template <typename Stream>
inline void ser_writedata8(Stream& s, uint8_t obj)
{
    s.write(AsBytes(std::span{&obj, 1}));
}
template <typename Stream>
inline void ser_writedata16(Stream& s, uint16_t obj)
{
    const uint8_t b[2] = {uint8_t(obj), uint8_t(obj >> 8)};
    s.write(std::as_bytes(std::span{b}));
}
template <typename Stream>
inline void ser_writedata16be(Stream& s, uint16_t obj)
{
    const uint8_t b[2] = {uint8_t(obj >> 8), uint8_t(obj)};
    s.write(std::as_bytes(std::span{b}));
}
template <typename Stream>
inline void ser_writedata32(Stream& s, uint32_t obj)
{
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(obj >> (8 * i));
    s.write(std::as_bytes(std::span{b}));
}
template <typename Stream>
inline void ser_writedata32be(Stream& s, uint32_t obj)
{
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(obj >> (8 * (3 - i)));
    s.write(std::as_bytes(std::span{b}));
}
template <typename Stream>
inline void ser_writedata64(Stream& s, uint64_t obj)
{
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(obj >> (8 * i));
    s.write(std::as_bytes(std::span{b}));
}
template <typename Stream>
inline uint8_t ser_readdata8(Stream& s)
{
    uint8_t obj;
    s.read(AsWritableBytes(std::span{&obj, 1}));
    return obj;
}
template <typename Stream>
inline uint16_t ser_readdata16(Stream& s)
{
    uint8_t b[2];
    s.read(std::as_writable_bytes(std::span{b}));
    return uint16_t(b[0] | (b[1] << 8));
}
template <typename Stream>
inline uint16_t ser_readdata16be(Stream& s)
{
    uint8_t b[2];
    s.read(std::as_writable_bytes(std::span{b}));
    return uint16_t((b[0] << 8) | b[1]);
}
template <typename Stream>
inline uint32_t ser_readdata32(Stream& s)
{
    uint8_t b[4];
    s.read(std::as_writable_bytes(std::span{b}));
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}
template <typename Stream>
inline uint32_t ser_readdata32be(Stream& s)
{
    uint8_t b[4];
    s.read(std::as_writable_bytes(std::span{b}));
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | b[i];
    return v;
}
template <typename Stream>
inline uint64_t ser_readdata64(Stream& s)
{
    uint8_t b[8];
    s.read(std::as_writable_bytes(std::span{b}));
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

class SizeComputer;

/*
 * Serialize / Unserialize for the fundamental types. Every overload is declared before the
 * container templates below so that they find one another.
 */
// clang-format off
template <typename Stream> void Serialize(Stream& s, std::byte a) { ser_writedata8(s, uint8_t(a)); }
template <typename Stream> void Serialize(Stream& s, char a) { ser_writedata8(s, uint8_t(a)); }
template <typename Stream> void Serialize(Stream& s, int8_t a) { ser_writedata8(s, uint8_t(a)); }
template <typename Stream> void Serialize(Stream& s, uint8_t a) { ser_writedata8(s, a); }
template <typename Stream> void Serialize(Stream& s, int16_t a) { ser_writedata16(s, uint16_t(a)); }
template <typename Stream> void Serialize(Stream& s, uint16_t a) { ser_writedata16(s, a); }
template <typename Stream> void Serialize(Stream& s, int32_t a) { ser_writedata32(s, uint32_t(a)); }
template <typename Stream> void Serialize(Stream& s, uint32_t a) { ser_writedata32(s, a); }
template <typename Stream> void Serialize(Stream& s, int64_t a) { ser_writedata64(s, uint64_t(a)); }
template <typename Stream> void Serialize(Stream& s, uint64_t a) { ser_writedata64(s, a); }
template <typename Stream> void Serialize(Stream& s, bool a) { ser_writedata8(s, uint8_t(a ? 1 : 0)); }

template <typename Stream> void Unserialize(Stream& s, std::byte& a) { a = std::byte(ser_readdata8(s)); }
template <typename Stream> void Unserialize(Stream& s, char& a) { a = char(ser_readdata8(s)); }
template <typename Stream> void Unserialize(Stream& s, int8_t& a) { a = int8_t(ser_readdata8(s)); }
template <typename Stream> void Unserialize(Stream& s, uint8_t& a) { a = ser_readdata8(s); }
template <typename Stream> void Unserialize(Stream& s, int16_t& a) { a = int16_t(ser_readdata16(s)); }
template <typename Stream> void Unserialize(Stream& s, uint16_t& a) { a = ser_readdata16(s); }
template <typename Stream> void Unserialize(Stream& s, int32_t& a) { a = int32_t(ser_readdata32(s)); }
template <typename Stream> void Unserialize(Stream& s, uint32_t& a) { a = ser_readdata32(s); }
template <typename Stream> void Unserialize(Stream& s, int64_t& a) { a = int64_t(ser_readdata64(s)); }
template <typename Stream> void Unserialize(Stream& s, uint64_t& a) { a = ser_readdata64(s); }
template <typename Stream> void Unserialize(Stream& s, bool& a) { a = ser_readdata8(s) != 0; }
// clang-format on

/** Element types whose serialized form is their single byte. */
template <typename T>
concept ByteType = std::same_as<T, unsigned char> || std::same_as<T, char> || std::same_as<T, signed char> ||
                   std::same_as<T, std::byte>;

// Fixed-size byte arrays and spans: the bytes themselves, no length.
template <typename Stream, ByteType B, size_t N>
void Serialize(Stream& s, const B (&a)[N])
{
    s.write(std::as_bytes(std::span{a}));
}
template <typename Stream, ByteType B, size_t N>
void Serialize(Stream& s, const std::array<B, N>& a)
{
    s.write(std::as_bytes(std::span{a}));
}
template <typename Stream, ByteType B, size_t N>
void Serialize(Stream& s, std::span<B, N> span)
{
    s.write(std::as_bytes(span));
}
template <typename Stream, ByteType B, size_t N>
void Unserialize(Stream& s, B (&a)[N])
{
    s.read(std::as_writable_bytes(std::span{a}));
}
template <typename Stream, ByteType B, size_t N>
void Unserialize(Stream& s, std::array<B, N>& a)
{
    s.read(std::as_writable_bytes(std::span{a}));
}
template <typename Stream, ByteType B, size_t N>
void Unserialize(Stream& s, std::span<B, N> span)
{
    s.read(std::as_writable_bytes(span));
}

/*
 * CompactSize: the length prefix.
 *   n < 253          1 byte
 *   n <= 0xffff      0xfd, then 2 bytes
 *   n <= 0xffffffff  0xfe, then 4 bytes
 *   otherwise        0xff, then 8 bytes
 */
constexpr unsigned int GetSizeOfCompactSize(uint64_t n)
{
    if (n < 253) return 1;
    if (n <= 0xffff) return 3;
    if (n <= 0xffffffffU) return 5;
    return 9;
}

template <typename Stream>
void WriteCompactSize(Stream& os, uint64_t n)
{
    if (n < 253) {
        ser_writedata8(os, uint8_t(n));
    } else if (n <= 0xffff) {
        ser_writedata8(os, 253);
        ser_writedata16(os, uint16_t(n));
    } else if (n <= 0xffffffffU) {
        ser_writedata8(os, 254);
        ser_writedata32(os, uint32_t(n));
    } else {
        ser_writedata8(os, 255);
        ser_writedata64(os, n);
    }
}

/**
 * Reads a CompactSize. Forms that a shorter one could hold are rejected; with the range check,
 * values above MAX_SIZE are rejected too.
 */
template <typename Stream>
uint64_t ReadCompactSize(Stream& is, bool range_check = true)
{
    const uint8_t chSize = ser_readdata8(is);
    uint64_t nSizeRet = 0;
    if (chSize < 253) {
        nSizeRet = chSize;
    } else if (chSize == 253) {
        nSizeRet = ser_readdata16(is);
        if (nSizeRet < 253) throw StreamError("non-canonical ReadCompactSize()");
    } else if (chSize == 254) {
        nSizeRet = ser_readdata32(is);
        if (nSizeRet < 0x10000u) throw StreamError("non-canonical ReadCompactSize()");
    } else {
        nSizeRet = ser_readdata64(is);
        if (nSizeRet < 0x100000000ULL) throw StreamError("non-canonical ReadCompactSize()");
    }
    if (range_check && nSizeRet > MAX_SIZE) throw StreamError("ReadCompactSize(): size too large");
    return nSizeRet;
}

/*
 * VARINT: base-128 digits, most significant first, bit 7 set on every byte but the last. One is
 * subtracted from the rest of the value before each further digit, so every value has exactly one
 * form (127 = 7f, 128 = 80 00, 255 = 80 7f) and byte order follows numeric order.
 */
enum class VarIntMode { DEFAULT, NONNEGATIVE_SIGNED };

template <VarIntMode Mode, typename I>
constexpr void CheckVarIntMode()
{
    static_assert(Mode != VarIntMode::DEFAULT || std::is_unsigned_v<I>, "unsigned type for VarIntMode::DEFAULT");
    static_assert(Mode != VarIntMode::NONNEGATIVE_SIGNED || std::is_signed_v<I>, "signed type for NONNEGATIVE_SIGNED");
}

template <VarIntMode Mode, typename I>
inline unsigned int GetSizeOfVarInt(I n)
{
    CheckVarIntMode<Mode, I>();
    unsigned int nRet = 0;
    while (true) {
        nRet++;
        if (n <= 0x7F) break;
        n = (n >> 7) - 1;
    }
    return nRet;
}

template <typename Stream, VarIntMode Mode, typename I>
void WriteVarInt(Stream& os, I n)
{
    CheckVarIntMode<Mode, I>();
    if constexpr (Mode == VarIntMode::NONNEGATIVE_SIGNED) {
        if (n < 0) throw StreamError("WriteVarInt(): negative value");
    }
    unsigned char tmp[(sizeof(n) * 8 + 6) / 7];
    int len = 0;
    while (true) {
        tmp[len] = static_cast<unsigned char>((n & 0x7F) | (len ? 0x80 : 0x00));
        if (n <= 0x7F) break;
        n = (n >> 7) - 1;
        len++;
    }
    do {
        ser_writedata8(os, tmp[len]);
    } while (len--);
}

template <typename Stream, VarIntMode Mode, typename I>
inline I ReadVarInt(Stream& is)
{
    CheckVarIntMode<Mode, I>();
    I n = 0;
    while (true) {
        const unsigned char chData = ser_readdata8(is);
        // Both the shift and the +1 must stay inside the type: test before doing either.
        if (n > (std::numeric_limits<I>::max() >> 7)) throw StreamError("ReadVarInt(): size too large");
        n = (n << 7) | (chData & 0x7F);
        if (chData & 0x80) {
            if (n == std::numeric_limits<I>::max()) throw StreamError("ReadVarInt(): size too large");
            n++;
        } else {
            return n;
        }
    }
}

namespace ser_detail {
/** The integer value of an integer or enumeration. */
template <typename I>
constexpr auto AsInteger(I v)
{
    if constexpr (std::is_enum_v<I>) {
        return static_cast<std::underlying_type_t<I>>(v);
    } else {
        return v;
    }
}

/** Next number of elements to make room for: doubling from a small start, never more than one step. */
inline size_t NextAllocation(size_t have, uint64_t total, size_t elem_size)
{
    const size_t min_elems = std::max<size_t>(1, MIN_VECTOR_ALLOCATE / elem_size);
    const size_t max_elems = std::max<size_t>(1, MAX_VECTOR_ALLOCATE / elem_size);
    const size_t step = std::min(std::max(have, min_elems), max_elems);
    return static_cast<size_t>(std::min<uint64_t>(total, have + step));
}

/** Reads `size` bytes into a resizable byte container, growing it only as the bytes arrive. */
template <typename Stream, typename Container>
void ReadBytesChunked(Stream& is, Container& v, uint64_t size)
{
    v.clear();
    size_t have = 0;
    while (have < size) {
        const size_t next = NextAllocation(have, size, 1);
        if constexpr (requires { v.resize_uninitialized(next); }) {
            v.resize_uninitialized(next);
        } else {
            v.resize(next);
        }
        is.read(std::as_writable_bytes(std::span{v.data() + have, next - have}));
        have = next;
    }
}
} // namespace ser_detail

/*
 * Formatters: a class with static Ser(stream, value) and Unser(stream, value) that serializes a value
 * in a form other than its default. Using<Formatter>(obj) applies one to an object.
 */
template <typename Formatter, typename T>
class Wrapper
{
    static_assert(std::is_lvalue_reference_v<T>, "Wrapper holds a reference");

protected:
    T m_object;

public:
    explicit Wrapper(T obj) : m_object(obj) {}
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        Formatter().Ser(s, m_object);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        Formatter().Unser(s, m_object);
    }
};

template <typename Formatter, typename T>
static inline Wrapper<Formatter, T&> Using(T&& t)
{
    return Wrapper<Formatter, T&>(t);
}

#define VARINT_MODE(obj, mode) Using<VarIntFormatter<mode>>(obj)
#define VARINT(obj) Using<VarIntFormatter<VarIntMode::DEFAULT>>(obj)
#define COMPACTSIZE(obj) Using<CompactSizeFormatter<true>>(obj)
#define LIMITED_STRING(obj, n) Using<LimitedStringFormatter<n>>(obj)

/** VARINT form of an integer. */
template <VarIntMode Mode>
struct VarIntFormatter {
    template <typename Stream, typename I>
    void Ser(Stream& s, I v)
    {
        WriteVarInt<Stream, Mode, std::remove_cv_t<I>>(s, v);
    }
    template <typename Stream, typename I>
    void Unser(Stream& s, I& v)
    {
        v = ReadVarInt<Stream, Mode, std::remove_cv_t<I>>(s);
    }
};

/** An unsigned integer in exactly Bytes bytes, little-endian unless BigEndian. */
template <int Bytes, bool BigEndian = false>
struct CustomUintFormatter {
    static_assert(Bytes > 0 && Bytes <= 8, "CustomUintFormatter Bytes out of range");
    static constexpr uint64_t MAX = 0xffffffffffffffff >> (8 * (8 - Bytes));

    template <typename Stream, typename I>
    void Ser(Stream& s, I v)
    {
        const auto u = ser_detail::AsInteger(v);
        if (!std::in_range<uint64_t>(u) || static_cast<uint64_t>(u) > MAX) {
            throw StreamError("CustomUintFormatter value out of range");
        }
        uint8_t b[8];
        for (int i = 0; i < Bytes; ++i) {
            const int shift = BigEndian ? 8 * (Bytes - 1 - i) : 8 * i;
            b[i] = uint8_t(static_cast<uint64_t>(u) >> shift);
        }
        s.write(std::as_bytes(std::span{b, size_t(Bytes)}));
    }

    template <typename Stream, typename I>
    void Unser(Stream& s, I& v)
    {
        using U = typename std::conditional_t<std::is_enum_v<I>, std::underlying_type<I>, std::common_type<I>>::type;
        static_assert(std::numeric_limits<U>::max() >= MAX && std::numeric_limits<U>::min() <= 0, "type too small");
        uint8_t b[8];
        s.read(std::as_writable_bytes(std::span{b, size_t(Bytes)}));
        uint64_t raw = 0;
        for (int i = 0; i < Bytes; ++i) {
            const int shift = BigEndian ? 8 * (Bytes - 1 - i) : 8 * i;
            raw |= uint64_t(b[i]) << shift;
        }
        v = static_cast<I>(raw);
    }
};

template <int Bytes>
using BigEndianFormatter = CustomUintFormatter<Bytes, true>;

/** An integer as a CompactSize (range-checked on reading when RangeCheck). */
template <bool RangeCheck>
struct CompactSizeFormatter {
    template <typename Stream, typename I>
    void Unser(Stream& s, I& v)
    {
        const uint64_t n = ReadCompactSize<Stream>(s, RangeCheck);
        if (!std::in_range<I>(n)) throw StreamError("CompactSize exceeds limit of type");
        v = static_cast<I>(n);
    }

    template <typename Stream, typename I>
    void Ser(Stream& s, I v)
    {
        static_assert(std::is_unsigned_v<I>, "CompactSize holds unsigned values");
        WriteCompactSize<Stream>(s, v);
    }
};

/** A string read with an upper bound on its length. */
template <size_t Limit>
struct LimitedStringFormatter {
    template <typename Stream>
    void Unser(Stream& s, std::string& v)
    {
        const uint64_t size = ReadCompactSize(s);
        if (size > Limit) throw StreamError("String length limit exceeded");
        ser_detail::ReadBytesChunked(s, v, size);
    }

    template <typename Stream>
    void Ser(Stream& s, const std::string& v)
    {
        s << v;
    }
};

/** The default form of a value; useful inside other formatters. */
struct DefaultFormatter {
    template <typename Stream, typename T>
    static void Ser(Stream& s, const T& t)
    {
        Serialize(s, t);
    }
    template <typename Stream, typename T>
    static void Unser(Stream& s, T& t)
    {
        Unserialize(s, t);
    }
};

/*
 * Declarations of the container forms, so that nested containers find each other.
 */
template <typename Stream, typename C>
void Serialize(Stream& os, const std::basic_string<char, std::char_traits<char>, C>& str);
template <typename Stream, typename C>
void Unserialize(Stream& is, std::basic_string<char, std::char_traits<char>, C>& str);
template <typename Stream>
void Serialize(Stream& os, std::string_view str);
template <typename Stream, unsigned int N, typename T>
void Serialize(Stream& os, const prevector<N, T>& v);
template <typename Stream, unsigned int N, typename T>
void Unserialize(Stream& is, prevector<N, T>& v);
template <typename Stream, typename T, typename A>
void Serialize(Stream& os, const std::vector<T, A>& v);
template <typename Stream, typename T, typename A>
void Unserialize(Stream& is, std::vector<T, A>& v);
template <typename Stream, typename K, typename T>
void Serialize(Stream& os, const std::pair<K, T>& item);
template <typename Stream, typename K, typename T>
void Unserialize(Stream& is, std::pair<K, T>& item);
template <typename Stream, typename K, typename T, typename Pred, typename A>
void Serialize(Stream& os, const std::map<K, T, Pred, A>& m);
template <typename Stream, typename K, typename T, typename Pred, typename A>
void Unserialize(Stream& is, std::map<K, T, Pred, A>& m);
template <typename Stream, typename K, typename Pred, typename A>
void Serialize(Stream& os, const std::set<K, Pred, A>& m);
template <typename Stream, typename K, typename Pred, typename A>
void Unserialize(Stream& is, std::set<K, Pred, A>& m);
template <typename Stream, typename T>
void Serialize(Stream& os, const std::shared_ptr<const T>& p);
template <typename Stream, typename T>
void Unserialize(Stream& os, std::shared_ptr<const T>& p);
template <typename Stream, typename T>
void Serialize(Stream& os, const std::unique_ptr<const T>& p);
template <typename Stream, typename T>
void Unserialize(Stream& os, std::unique_ptr<const T>& p);
template <typename Stream, typename T, size_t N>
    requires(!ByteType<T>)
void Serialize(Stream& os, const std::array<T, N>& a);
template <typename Stream, typename T, size_t N>
    requires(!ByteType<T>)
void Unserialize(Stream& is, std::array<T, N>& a);

/** Objects with their own Serialize / Unserialize members. */
template <typename Stream, typename T>
    requires requires(const T& t, Stream& s) { t.Serialize(s); }
void Serialize(Stream& os, const T& a)
{
    a.Serialize(os);
}

template <typename Stream, typename T>
    requires requires(T& t, Stream& s) { t.Unserialize(s); }
void Unserialize(Stream& is, T&& a)
{
    a.Unserialize(is);
}


/**
 * A vector of elements, each in the element formatter's form, after a CompactSize count. Reading
 * replaces the contents; storage grows only as elements arrive.
 */
template <class Formatter>
struct VectorFormatter {
    template <typename Stream, typename V>
    void Ser(Stream& s, const V& v)
    {
        Formatter formatter;
        WriteCompactSize(s, v.size());
        for (const auto& elem : v) formatter.Ser(s, elem);
    }

    template <typename Stream, typename V>
    void Unser(Stream& s, V& v)
    {
        Formatter formatter;
        v.clear();
        const uint64_t size = ReadCompactSize(s);
        size_t have = 0;
        while (have < size) {
            const size_t next = ser_detail::NextAllocation(have, size, sizeof(typename V::value_type));
            v.reserve(next);
            for (; have < next; ++have) {
                v.emplace_back();
                formatter.Unser(s, v.back());
            }
        }
    }
};

/** Increasing 16-bit values stored as differences (each minus the previous plus one) in CompactSize. */
class DifferenceFormatter
{
    uint64_t m_shift = 0;

public:
    template <typename Stream, typename I>
    void Ser(Stream& s, I v)
    {
        if (!std::in_range<uint64_t>(v) || uint64_t(v) < m_shift || uint64_t(v) >= std::numeric_limits<uint64_t>::max()) {
            throw StreamError("differential value overflow");
        }
        WriteCompactSize(s, v - m_shift);
        m_shift = uint64_t(v) + 1;
    }
    template <typename Stream, typename I>
    void Unser(Stream& s, I& v)
    {
        const uint64_t n = ReadCompactSize(s);
        m_shift += n;
        if (m_shift < n || m_shift >= std::numeric_limits<uint64_t>::max() || !std::in_range<I>(m_shift)) {
            throw StreamError("differential value overflow");
        }
        v = I(m_shift++);
    }
};

/*
 * Container definitions.
 */
template <typename Stream, typename C>
void Serialize(Stream& os, const std::basic_string<char, std::char_traits<char>, C>& str)
{
    WriteCompactSize(os, str.size());
    if (!str.empty()) os.write(MakeByteSpan(str));
}

template <typename Stream, typename C>
void Unserialize(Stream& is, std::basic_string<char, std::char_traits<char>, C>& str)
{
    ser_detail::ReadBytesChunked(is, str, ReadCompactSize(is));
}

template <typename Stream>
void Serialize(Stream& os, std::string_view str)
{
    WriteCompactSize(os, str.size());
    if (!str.empty()) os.write(MakeByteSpan(str));
}

template <typename Stream, unsigned int N, typename T>
void Serialize(Stream& os, const prevector<N, T>& v)
{
    if constexpr (ByteType<T>) {
        WriteCompactSize(os, v.size());
        if (!v.empty()) os.write(std::as_bytes(std::span{v.data(), v.size()}));
    } else {
        Serialize(os, Using<VectorFormatter<DefaultFormatter>>(v));
    }
}

template <typename Stream, unsigned int N, typename T>
void Unserialize(Stream& is, prevector<N, T>& v)
{
    if constexpr (ByteType<T>) {
        ser_detail::ReadBytesChunked(is, v, ReadCompactSize(is));
    } else {
        Unserialize(is, Using<VectorFormatter<DefaultFormatter>>(v));
    }
}

template <typename Stream, typename T, typename A>
void Serialize(Stream& os, const std::vector<T, A>& v)
{
    if constexpr (ByteType<T>) {
        WriteCompactSize(os, v.size());
        if (!v.empty()) os.write(std::as_bytes(std::span{v.data(), v.size()}));
    } else if constexpr (std::is_same_v<T, bool>) {
        // vector<bool> has no contiguous storage: one byte per element.
        WriteCompactSize(os, v.size());
        for (bool elem : v) ::Serialize(os, elem);
    } else {
        Serialize(os, Using<VectorFormatter<DefaultFormatter>>(v));
    }
}

template <typename Stream, typename T, typename A>
void Unserialize(Stream& is, std::vector<T, A>& v)
{
    if constexpr (ByteType<T>) {
        ser_detail::ReadBytesChunked(is, v, ReadCompactSize(is));
    } else {
        Unserialize(is, Using<VectorFormatter<DefaultFormatter>>(v));
    }
}

template <typename Stream, typename K, typename T>
void Serialize(Stream& os, const std::pair<K, T>& item)
{
    Serialize(os, item.first);
    Serialize(os, item.second);
}

template <typename Stream, typename K, typename T>
void Unserialize(Stream& is, std::pair<K, T>& item)
{
    Unserialize(is, item.first);
    Unserialize(is, item.second);
}

template <typename Stream, typename K, typename T, typename Pred, typename A>
void Serialize(Stream& os, const std::map<K, T, Pred, A>& m)
{
    WriteCompactSize(os, m.size());
    for (const auto& entry : m) Serialize(os, entry);
}

/** Reading clears the map first; of repeated keys the first one stays. */
template <typename Stream, typename K, typename T, typename Pred, typename A>
void Unserialize(Stream& is, std::map<K, T, Pred, A>& m)
{
    m.clear();
    const uint64_t nSize = ReadCompactSize(is);
    auto mi = m.begin();
    for (uint64_t i = 0; i < nSize; i++) {
        std::pair<std::remove_const_t<K>, T> item;
        Unserialize(is, item);
        mi = m.insert(mi, std::move(item));
    }
}

template <typename Stream, typename K, typename Pred, typename A>
void Serialize(Stream& os, const std::set<K, Pred, A>& m)
{
    WriteCompactSize(os, m.size());
    for (const K& k : m) Serialize(os, k);
}

/** Reading clears the set first; repeated keys are kept once. */
template <typename Stream, typename K, typename Pred, typename A>
void Unserialize(Stream& is, std::set<K, Pred, A>& m)
{
    m.clear();
    const uint64_t nSize = ReadCompactSize(is);
    auto it = m.begin();
    for (uint64_t i = 0; i < nSize; i++) {
        K key;
        Unserialize(is, key);
        it = m.insert(it, std::move(key));
    }
}

template <typename Stream, typename T>
void Serialize(Stream& os, const std::shared_ptr<const T>& p)
{
    Serialize(os, *p);
}

template <typename Stream, typename T>
void Unserialize(Stream& is, std::shared_ptr<const T>& p)
{
    p = std::make_shared<const T>(deserialize, is);
}

template <typename Stream, typename T>
void Serialize(Stream& os, const std::unique_ptr<const T>& p)
{
    Serialize(os, *p);
}

template <typename Stream, typename T>
void Unserialize(Stream& is, std::unique_ptr<const T>& p)
{
    p.reset(new T(deserialize, is));
}

template <typename Stream, typename T, size_t N>
    requires(!ByteType<T>)
void Serialize(Stream& os, const std::array<T, N>& a)
{
    for (const T& elem : a) Serialize(os, elem);
}

template <typename Stream, typename T, size_t N>
    requires(!ByteType<T>)
void Unserialize(Stream& is, std::array<T, N>& a)
{
    for (T& elem : a) Unserialize(is, elem);
}

/** Reads a vector: a range-checked CompactSize count, then the elements; replaces the contents. */
template <typename Stream, typename T, typename A>
void UnserializeVector(Stream& is, std::vector<T, A>& v)
{
    Unserialize(is, v);
}

/** Reads a CompactSize-prefixed byte string into v, replacing its contents. */
template <typename Stream, typename A>
void ReadByteVector(Stream& is, std::vector<unsigned char, A>& v)
{
    Unserialize(is, v);
}

/** The base-class part of an object, for serializing a class through its base. */
template <typename Out, typename In>
Out& AsBase(In& x)
{
    static_assert(std::is_base_of_v<Out, In>);
    return x;
}
template <typename Out, typename In>
const Out& AsBase(const In& x)
{
    static_assert(std::is_base_of_v<Out, In>);
    return x;
}

/*
 * Field lists: SERIALIZE_METHODS(cls, obj) { READWRITE(obj.a, obj.b); } gives a class both
 * directions from one list.
 */
struct ActionSerialize {
    static constexpr bool ForRead() { return false; }

    template <typename Stream, typename... Args>
    static void SerReadWriteMany(Stream& s, const Args&... args)
    {
        (::Serialize(s, args), ...);
    }

    template <typename Stream, typename Type, typename Fn>
    static void SerRead(Stream&, Type&&, Fn&&)
    {
    }

    template <typename Stream, typename Type, typename Fn>
    static void SerWrite(Stream& s, Type&& obj, Fn&& fn)
    {
        fn(s, std::forward<Type>(obj));
    }
};

struct ActionUnserialize {
    static constexpr bool ForRead() { return true; }

    template <typename Stream, typename... Args>
    static void SerReadWriteMany(Stream& s, Args&&... args)
    {
        (::Unserialize(s, args), ...);
    }

    template <typename Stream, typename Type, typename Fn>
    static void SerRead(Stream& s, Type&& obj, Fn&& fn)
    {
        fn(s, std::forward<Type>(obj));
    }

    template <typename Stream, typename Type, typename Fn>
    static void SerWrite(Stream&, Type&&, Fn&&)
    {
    }
};

#define READWRITE(...) (ser_action.SerReadWriteMany(s, __VA_ARGS__))
/** Runs code only when reading (obj is the object being read). */
#define SER_READ(obj, code) ser_action.SerRead(s, obj, [&](Stream& s, std::remove_const_t<Type>& obj) { code; })
/** Runs code only when writing (obj is the object being written). */
#define SER_WRITE(obj, code) ser_action.SerWrite(s, obj, [&](Stream& s, const Type& obj) { code; })

/** Static Ser/Unser for a formatter or class, from one field list written after the macro. */
#define FORMATTER_METHODS(cls, obj)                                                                  \
    template <typename Stream>                                                                       \
    static void Ser(Stream& s, const cls& obj)                                                       \
    {                                                                                                \
        SerializationOps(obj, s, ActionSerialize{});                                                 \
    }                                                                                                \
    template <typename Stream>                                                                       \
    static void Unser(Stream& s, cls& obj)                                                           \
    {                                                                                                \
        SerializationOps(obj, s, ActionUnserialize{});                                               \
    }                                                                                                \
    template <typename Stream, typename Type, typename Operation>                                    \
    static void SerializationOps(Type& obj, Stream& s, Operation ser_action)

/** Serialize and Unserialize members from one field list written after the macro. */
#define SERIALIZE_METHODS(cls, obj)                                                                  \
    template <typename Stream>                                                                       \
    void Serialize(Stream& s) const                                                                  \
    {                                                                                                \
        static_assert(std::is_same_v<const cls&, decltype(*this)>, "Serialize type mismatch");       \
        Ser(s, *this);                                                                               \
    }                                                                                                \
    template <typename Stream>                                                                       \
    void Unserialize(Stream& s)                                                                      \
    {                                                                                                \
        static_assert(std::is_same_v<cls&, decltype(*this)>, "Unserialize type mismatch");           \
        Unser(s, *this);                                                                             \
    }                                                                                                \
    FORMATTER_METHODS(cls, obj)

/** Writes several values in order. */
template <typename Stream, typename... Args>
void SerializeMany(Stream& s, const Args&... args)
{
    (::Serialize(s, args), ...);
}

/** Reads several values in order. */
template <typename Stream, typename... Args>
inline void UnserializeMany(Stream& s, Args&&... args)
{
    (::Unserialize(s, args), ...);
}

/**
 * A sink that only counts the bytes written to it. Additions are checked: a size that leaves the
 * 64-bit range throws the arithmetic failure.
 */
class SizeComputer
{
protected:
    uint64_t m_size{0};

public:
    SizeComputer() = default;

    void write(std::span<const std::byte> src) { seek(src.size()); }

    /** Adds n bytes without writing them. */
    void seek(uint64_t n)
    {
        if (n > std::numeric_limits<uint64_t>::max() - m_size) ThrowArithOutOfBounds();
        m_size += n;
    }

    template <typename T>
    SizeComputer& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }

    uint64_t size() const { return m_size; }
};
using SizeCounter = SizeComputer;

inline void WriteCompactSize(SizeComputer& s, uint64_t n) { s.seek(GetSizeOfCompactSize(n)); }

/** Number of bytes of the serialized form. */
template <typename T>
uint64_t GetSerializeSize(const T& t)
{
    return (SizeComputer() << t).size();
}

template <typename... T>
uint64_t GetSerializeSizeMany(const T&... t)
{
    SizeComputer sc;
    (sc << ... << t);
    return sc.size();
}

/*
 * Serialization parameters: a value such as the transaction witness flag or the address encoding,
 * carried with the stream to the nested serializers that ask for it.
 */
template <typename SubStream, typename Params>
class ParamsStream
{
    const Params& m_params;
    SubStream& m_substream;

public:
    ParamsStream(SubStream& substream, const Params& params) : m_params{params}, m_substream{substream} {}

    template <typename U>
    ParamsStream& operator<<(const U& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
    template <typename U>
    ParamsStream& operator>>(U&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }

    void write(std::span<const std::byte> src) { m_substream.write(src); }
    void read(std::span<std::byte> dst) { m_substream.read(dst); }
    void ignore(size_t num) { m_substream.ignore(num); }
    bool empty() const { return m_substream.empty(); }
    size_t size() const { return m_substream.size(); }

    /** The parameters of type P: these, or those of an enclosing parameter stream. */
    template <typename P>
    const auto& GetParams() const
    {
        if constexpr (std::is_convertible_v<const Params&, const P&>) {
            return static_cast<const P&>(m_params);
        } else {
            return m_substream.template GetParams<P>();
        }
    }

    SubStream& GetStream() { return m_substream; }
    const SubStream& GetStream() const { return m_substream; }
};

/** Counts bytes like SizeComputer while giving nested serializers their parameters. */
template <typename Params, typename T>
uint64_t GetSerializeSize(const Params& params, const T& t)
{
    SizeComputer sc;
    ParamsStream ps{sc, params};
    ::Serialize(ps, t);
    return sc.size();
}

/** An object together with the parameters to serialize it with. */
template <typename Params, typename T>
class ParamsWrapper
{
    const Params& m_params;
    T& m_object;

public:
    explicit ParamsWrapper(const Params& params, T& obj) : m_params{params}, m_object{obj} {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ParamsStream ss{s, m_params};
        ::Serialize(ss, m_object);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        ParamsStream ss{s, m_params};
        ::Unserialize(ss, m_object);
    }
};

/**
 * Gives a parameter class a call operator that wraps an object: TX_WITH_WITNESS(tx) style. Put it
 * inside the class body.
 */
#define SER_PARAMS_OPFUNC                                                                  \
    template <typename T>                                                                  \
    auto operator()(T&& t) const                                                           \
    {                                                                                      \
        return ParamsWrapper{*this, t};                                                    \
    }

#endif // TARNWICK_SERIALIZE_H
