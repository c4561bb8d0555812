/*
 * Pins the byte format of the serialization code. Values are written to a DataStream and compared
 * as hex text, then often read back, while malformed bytes are read to compare the text of the
 * exception. Small helpers turn objects and exceptions into strings for these checks. Local
 * structs cover nesting, base classes, code that runs only on reading, and parameters carried by
 * the stream. Reading consumes a stream, so within a test the order of writes, size checks and
 * reads matters.
 */
#include <serialize.h>
#include <streams.h>
#include <uint256.h>

#include <crypto/hex_base.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Joins two digits into one byte, high digit first, so "8e" gives 8 * 16 + 14 = 142. An empty
// string gives no bytes, and an odd last digit is dropped because the loop needs i + 1 in range.
std::vector<unsigned char> ParseHexForTest(const std::string& hex)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(HexDigitValue(hex[i]) * 16 + HexDigitValue(hex[i + 1])));
    }
    return out;
}

// Takes ints so that literals such as 0xfd need no cast at the call; each value keeps its low 8
// bits.
std::vector<unsigned char> Bytes(std::initializer_list<int> il)
{
    std::vector<unsigned char> v;
    for (int b : il) v.push_back(static_cast<unsigned char>(b));
    return v;
}

// Serializes into a fresh stream, so the result holds the bytes of this object alone. Exceptions
// pass through, which lets ThrownText wrap a call to it.
template <typename T>
std::string HexOf(const T& obj)
{
    DataStream ds;
    ds << obj;
    return HexStr(std::span{ds.data(), ds.size()});
}

// Turns the outcome of f into text that can be compared. Just std::ios_base::failure is caught;
// another exception type escapes and fails the test.
template <typename F>
std::string ThrownText(F&& f)
{
    try {
        f();
    } catch (const std::ios_base::failure& e) {
        return e.what();
    }
    return "(no exception)";
}

TEST(SerializeTest, IntegersAreLittleEndian)
{
    EXPECT_EQ(HexOf(uint8_t{0xab}), "ab");
    // -2 is 0xfffe in 16-bit two's complement, and the low byte goes first.
    EXPECT_EQ(HexOf(int16_t{-2}), "feff");
    EXPECT_EQ(HexOf(uint16_t{0x1234}), "3412");
    EXPECT_EQ(HexOf(int32_t{-1}), "ffffffff");
    EXPECT_EQ(HexOf(uint32_t{0x01020304}), "04030201");
    EXPECT_EQ(HexOf(int64_t{-2}), "feffffffffffffff");
    EXPECT_EQ(HexOf(uint64_t{0x0102030405060708}), "0807060504030201");
    EXPECT_EQ(HexOf(true), "01");
    EXPECT_EQ(HexOf(false), "00");
    DataStream ds;
    // The fields are packed as 8 + 2 + 1 bytes without type marks, so the read below must use the
    // same types in the same order. The empty stream at the end shows that reading took exactly
    // what writing produced.
    ds << int64_t{-5} << uint16_t{7} << true;
    int64_t a;
    uint16_t b;
    bool c;
    ds >> a >> b >> c;
    EXPECT_EQ(a, -5);
    EXPECT_EQ(b, 7);
    EXPECT_TRUE(c);
    EXPECT_TRUE(ds.empty());
}

TEST(SerializeTest, CompactSizeBoundaries)
{
    // The rows sit on both sides of each change of length: one byte up to 252, then a marker fd,
    // fe or ff followed by 2, 4 or 8 little-endian bytes. So 252 is the single byte fc, while 253
    // becomes fd and then fd 00.
    struct Case {
        uint64_t n;
        std::string hex;
    };
    const Case cases[] = {
        {0, "00"},
        {252, "fc"},
        {253, "fdfd00"},
        {0xffff, "fdffff"},
        {0x10000, "fe00000100"},
        {0xffffffff, "feffffffff"},
        {0x100000000, "ff0000000001000000"},
        {std::numeric_limits<uint64_t>::max(), "ffffffffffffffffff"},
    };
    for (const auto& c : cases) {
        DataStream ds;
        WriteCompactSize(ds, c.n);
        EXPECT_EQ(HexStr(std::span{ds.data(), ds.size()}), c.hex) << c.n;
        EXPECT_EQ(GetSizeOfCompactSize(c.n), ds.size());
        // Counts bytes without storing them; the same write function must arrive at the length of
        // the real stream. This has to come before the read, which empties ds.
        SizeComputer sc;
        WriteCompactSize(sc, c.n);
        EXPECT_EQ(sc.size(), ds.size());
        // The range check is off because the last three values are above the size limit and would
        // be refused.
        EXPECT_EQ(ReadCompactSize(ds, /*range_check=*/false), c.n);
        EXPECT_TRUE(ds.empty());
    }
}

TEST(SerializeTest, CompactSizeRejectsNonCanonicalAndLarge)
{
    struct Case {
        std::vector<unsigned char> bytes;
        bool range_check;
        std::string error; // empty: accepted
    };
    // A value must use its shortest form: fd fc 00 codes 252, which fits in one byte, so it is
    // refused. The limit is inclusive: fe 00 00 00 02 is 0x02000000 and passes the range check,
    // one more fails it, and the same bytes pass with the check off. The last two rows end before
    // the number is complete.
    const Case cases[] = {
        {Bytes({0xfd, 0xfc, 0x00}), false, "non-canonical ReadCompactSize()"},
        {Bytes({0xfd, 0x00, 0x00}), false, "non-canonical ReadCompactSize()"},
        {Bytes({0xfe, 0xff, 0xff, 0x00, 0x00}), false, "non-canonical ReadCompactSize()"},
        {Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00}), false, "non-canonical ReadCompactSize()"},
        {Bytes({0xfe, 0x00, 0x00, 0x00, 0x02}), true, ""},
        {Bytes({0xfe, 0x01, 0x00, 0x00, 0x02}), true, "ReadCompactSize(): size too large"},
        {Bytes({0xfe, 0x01, 0x00, 0x00, 0x02}), false, ""},
        {Bytes({0xff, 0, 0, 0, 0, 1, 0, 0, 0}), true, "ReadCompactSize(): size too large"},
        {Bytes({0xfd, 0x00}), false, "DataStream::read(): end of data"},
        {Bytes({}), false, "DataStream::read(): end of data"},
    };
    for (const auto& c : cases) {
        DataStream ds{c.bytes};
        const std::string got = ThrownText([&] { ReadCompactSize(ds, c.range_check); });
        EXPECT_EQ(got, c.error.empty() ? "(no exception)" : c.error) << HexStr(c.bytes);
    }
    // The failures are std::ios_base::failure.
    DataStream ds{Bytes({0xfd, 0x01, 0x00})};
    EXPECT_THROW(ReadCompactSize(ds), std::ios_base::failure);
}

TEST(SerializeTest, VarIntKnownFormsAndRoundTrips)
{
    // Each byte carries 7 bits, highest group first, with the top bit set on all but the last
    // byte. One is added for every continuation, so no number has two forms. Reading 81 00 gives
    // (1 + 1) * 128 + 0 = 256, and 80 7f gives (0 + 1) * 128 + 127 = 255.
    struct Case {
        uint64_t n;
        std::string hex;
    };
    const Case cases[] = {
        {0, "00"},          {127, "7f"},           {128, "8000"},
        {255, "807f"},      {256, "8100"},         {16383, "fe7f"},
        {16384, "ff00"},    {16511, "ff7f"},       {16512, "808000"},
        {0xffffffff, "8efefefe7f"}, {std::numeric_limits<uint64_t>::max(), "80fefefefefefefefe7f"},
    };
    for (const auto& c : cases) {
        DataStream ds;
        ds << VARINT(c.n);
        EXPECT_EQ(HexStr(std::span{ds.data(), ds.size()}), c.hex) << c.n;
        EXPECT_EQ(GetSerializeSize(VARINT(c.n)), ds.size());
        uint64_t back = 0;
        ds >> VARINT(back);
        EXPECT_EQ(back, c.n);
    }
    // Numeric order is byte order.
    std::string prev;
    for (uint32_t v : {0u, 1u, 127u, 128u, 255u, 256u, 70000u, 0xffffffffu}) {
        const std::string cur = HexOf(VARINT(v));
        EXPECT_LT(prev, cur);
        prev = cur;
    }
    int32_t s = 1234567;
    DataStream ds;
    ds << VARINT_MODE(s, VarIntMode::NONNEGATIVE_SIGNED);
    int32_t s_back = 0;
    ds >> VARINT_MODE(s_back, VarIntMode::NONNEGATIVE_SIGNED);
    EXPECT_EQ(s_back, s);
    // The format has no room for a sign, so a negative value is refused when it is written.
    const int32_t negative = -1;
    EXPECT_THROW(ds << VARINT_MODE(negative, VarIntMode::NONNEGATIVE_SIGNED), std::ios_base::failure);
}

TEST(SerializeTest, VarIntOverflowOnRead)
{
    struct Case {
        std::string hex;
        int width; // 32 or 64
        // Selects int32_t as the target; width is looked at only when this is false.
        bool signed32;
    };
    // Tracing 8e fe fe ff 00: 14 + 1 = 15, then 15 * 128 + 127 = 2047, then 262143, then 262143 *
    // 128 + 128 = 2^25, and the last step gives 2^25 * 128 = 2^32. The final row is the uint32
    // maximum, which is valid for uint32_t but too large for int32_t.
    const Case cases[] = {
        {"8efefeff00", 32, false},           // 2^32, one past uint32 max
        {"8ffefefe7f", 32, false},           // first-byte overflow before the shift
        {"80fefefefefefefeff00", 64, false}, // 2^64
        {"81fefefefefefefefe7f", 64, false},
        {"86fefeff00", 32, true},            // 2^31, one past int32 max
        {"8efefefe7f", 32, true},
    };
    for (const auto& c : cases) {
        const auto bytes = ParseHexForTest(c.hex);
        DataStream ds{bytes};
        const std::string got = ThrownText([&] {
            // The limit follows from the type of the variable that is read into, so each width
            // needs a branch with its own variable.
            if (c.signed32) {
                int32_t v;
                ds >> VARINT_MODE(v, VarIntMode::NONNEGATIVE_SIGNED);
            } else if (c.width == 32) {
                uint32_t v;
                ds >> VARINT(v);
            } else {
                uint64_t v;
                ds >> VARINT(v);
            }
        });
        EXPECT_EQ(got, "ReadVarInt(): size too large") << c.hex;
    }
    // The largest int32 still reads.
    DataStream ds;
    // Its form is 86 fe fe fe 7f, one below the refused 86 fe fe ff 00.
    const int32_t max32 = std::numeric_limits<int32_t>::max();
    ds << VARINT_MODE(max32, VarIntMode::NONNEGATIVE_SIGNED);
    int32_t back = 0;
    ds >> VARINT_MODE(back, VarIntMode::NONNEGATIVE_SIGNED);
    EXPECT_EQ(back, max32);
}

/** Allocator that remembers the largest block asked for. */
struct AllocStats {
    // In bytes, not elements.
    size_t largest{0};
    // Sum of all requests in bytes. Freeing does not lower it, so the blocks given up while a
    // vector grows still count.
    size_t total{0};
};
// Passes requests on to std::allocator and records them in stats, which it does not own. All
// copies share that object, so it must outlive the container; the tests declare it first for this
// reason.
template <typename T>
struct CountingAllocator {
    using value_type = T;
    AllocStats* stats;
    explicit CountingAllocator(AllocStats* s) : stats{s} {}
    // Containers may rebind the allocator to another element type; the converted one keeps
    // reporting to the same stats.
    template <typename U>
    CountingAllocator(const CountingAllocator<U>& o) : stats{o.stats}
    {
    }
    T* allocate(size_t n)
    {
        stats->largest = std::max(stats->largest, n * sizeof(T));
        stats->total += n * sizeof(T);
        return std::allocator<T>{}.allocate(n);
    }
    void deallocate(T* p, size_t n) { std::allocator<T>{}.deallocate(p, n); }
    // Equal allocators must be able to free each other's blocks. That holds for any two here, as
    // the memory comes from std::allocator; comparing stats keeps the counts apart.
    template <typename U>
    bool operator==(const CountingAllocator<U>& o) const
    {
        return stats == o.stats;
    }
};

TEST(SerializeTest, FalseCountFailsWithoutLargeAllocation)
{
    // A count of 2^25 followed by only five bytes.
    const auto bytes = Bytes({0xfe, 0x00, 0x00, 0x00, 0x02, 1, 2, 3, 4, 5});
    {
        AllocStats stats;
        std::vector<uint256, CountingAllocator<uint256>> v{CountingAllocator<uint256>{&stats}};
        DataStream ds{bytes};
        EXPECT_EQ(ThrownText([&] { ds >> v; }), "DataStream::read(): end of data");
        // Reserving for the claimed count would take 2^25 * 32 bytes, which is 1 GiB. Staying
        // within 64 KiB shows that the count alone does not decide how much is allocated.
        EXPECT_LE(stats.total, 64u * 1024);
    }
    {
        AllocStats stats;
        std::vector<unsigned char, CountingAllocator<unsigned char>> v{CountingAllocator<unsigned char>{&stats}};
        DataStream ds{bytes};
        EXPECT_EQ(ThrownText([&] { ds >> v; }), "DataStream::read(): end of data");
        // With one-byte elements the claimed count would stand for 32 MiB.
        EXPECT_LE(stats.total, 64u * 1024);
    }
    {
        // One past the limit is refused before anything is allocated.
        AllocStats stats;
        std::vector<unsigned char, CountingAllocator<unsigned char>> v{CountingAllocator<unsigned char>{&stats}};
        DataStream ds{Bytes({0xfe, 0x01, 0x00, 0x00, 0x02, 0})};
        EXPECT_EQ(ThrownText([&] { ds >> v; }), "ReadCompactSize(): size too large");
        EXPECT_EQ(stats.total, 0u);
    }
}

TEST(SerializeTest, LargeVectorsRoundTripAcrossGrowthSteps)
{
    // More than one growth step (5,000,000 bytes) in both forms.
    std::vector<unsigned char> bytes(5'000'123);
    // The pattern repeats every 256 bytes and 5,000,000 is not a multiple of 256, so data that
    // lands one growth step off does not match.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    // 200,000 * 32 = 6,400,000 bytes, also more than one step.
    std::vector<uint256> blobs(200'000);
    for (size_t i = 0; i < blobs.size(); ++i) blobs[i].data()[i % 32] = static_cast<unsigned char>(i);
    DataStream ds;
    ds << bytes << blobs;
    EXPECT_EQ(ds.size(), GetSerializeSize(bytes) + GetSerializeSize(blobs));
    // Both targets start with old elements, which reading must replace and not extend.
    std::vector<unsigned char> bytes_back{9, 9};
    std::vector<uint256> blobs_back(3);
    ds >> bytes_back >> blobs_back;
    EXPECT_EQ(bytes_back, bytes);
    EXPECT_EQ(blobs_back, blobs);
}

TEST(SerializeTest, StringsContainersAndLimits)
{
    EXPECT_EQ(HexOf(std::string{"abc"}), "03616263");
    // Count 02, then each element as two little-endian bytes.
    EXPECT_EQ(HexOf(std::vector<uint16_t>{1, 2}), "0201000200");
    EXPECT_EQ(HexOf(std::pair<uint8_t, uint32_t>{1, 2}), "0102000000");
    const std::array<unsigned char, 3> arr{1, 2, 3};
    EXPECT_EQ(HexOf(arr), "010203"); // fixed arrays carry no length
    prevector<4, unsigned char> pv{1, 2, 3, 4, 5};
    EXPECT_EQ(HexOf(pv), "050102030405");

    DataStream ds;
    ds << std::string(11, 'x');
    std::string s;
    // The limit is inclusive: 11 characters are refused here and 10 are accepted below. The second
    // case gets its own stream because this one has already been partly read.
    EXPECT_EQ(ThrownText([&] { ds >> LIMITED_STRING(s, 10); }), "String length limit exceeded");
    DataStream ds2;
    ds2 << std::string(10, 'x');
    ds2 >> LIMITED_STRING(s, 10);
    EXPECT_EQ(s, std::string(10, 'x'));
}

TEST(SerializeTest, MapAndSetReplaceContentsAndKeepFirstKey)
{
    uint256 k1, k2;
    k1.data()[0] = 1;
    k2.data()[0] = 2;
    // Three entries, the key k1 twice: the first value stays.
    DataStream ds;
    WriteCompactSize(ds, 3);
    ds << k1 << int64_t{100} << k2 << int64_t{200} << k1 << int64_t{300};
    // The entry with value 5 must be gone after reading.
    std::map<uint256, int64_t> m{{uint256::ONE, 5}};
    ds >> m;
    EXPECT_EQ(m, (std::map<uint256, int64_t>{{k1, 100}, {k2, 200}}));
    // The repeated key was dropped, so the count written back is 2, not 3. Entries follow in key
    // order, with 100 as 64 and 200 as c8 in the low byte.
    EXPECT_EQ(HexOf(m), "02" + HexOf(k1) + "6400000000000000" + HexOf(k2) + "c800000000000000");

    DataStream ds2;
    WriteCompactSize(ds2, 3);
    // Out of order and with a repeat; writing the set again gives k1 before k2, once each.
    ds2 << k2 << k1 << k2;
    std::set<uint256> set{uint256::ONE};
    ds2 >> set;
    EXPECT_EQ(set, (std::set<uint256>{k1, k2}));
    EXPECT_EQ(HexOf(set), "02" + HexOf(k1) + HexOf(k2));
}

// One method body serves both writing and reading, and the order inside READWRITE is the order of
// the bytes.
struct Inner {
    uint16_t a{0};
    std::vector<unsigned char> b;
    SERIALIZE_METHODS(Inner, obj) { READWRITE(obj.a, obj.b); }
};

struct Outer {
    uint32_t version{0};
    Inner inner;
    uint64_t count{0};
    // Not listed in READWRITE, so it adds no bytes. It records that the read-only statement below
    // ran.
    uint32_t read_marker{0};
    SERIALIZE_METHODS(Outer, obj)
    {
        READWRITE(obj.version, obj.inner, VARINT(obj.count));
        SER_READ(obj, obj.read_marker = 1);
    }
};

TEST(SerializeTest, SerializeMethodsNestAndReadBack)
{
    Outer o;
    o.version = 2;
    o.inner.a = 0x0102;
    o.inner.b = {0xaa, 0xbb};
    o.count = 300;
    // Grouped by field: version, inner.a, inner.b with its count, and count as a varint, where 81
    // 2c is (1 + 1) * 128 + 44 = 300.
    EXPECT_EQ(HexOf(o), "02000000" "0201" "02aabb" "812c");
    EXPECT_EQ(GetSerializeSize(o), 4u + 2 + 3 + 2);
    DataStream ds;
    ds << o;
    Outer back;
    ds >> back;
    EXPECT_EQ(back.version, 2u);
    EXPECT_EQ(back.inner.a, 0x0102);
    EXPECT_EQ(back.inner.b, o.inner.b);
    EXPECT_EQ(back.count, 300u);
    EXPECT_EQ(back.read_marker, 1u);
    // Writing o must not have run the read-only statement.
    EXPECT_EQ(o.read_marker, 0u);
}

struct Base {
    uint16_t x{0};
    SERIALIZE_METHODS(Base, obj) { READWRITE(obj.x); }
};
// Writes the base fields first, through the base's own method, and then y, so x = 0x0201 and y = 3
// give 01 02 03.
struct Derived : Base {
    uint8_t y{0};
    SERIALIZE_METHODS(Derived, obj) { READWRITE(AsBase<Base>(obj), obj.y); }
};

TEST(SerializeTest, DerivedThroughBaseAndNamedReaders)
{
    Derived d;
    d.x = 0x0201;
    d.y = 3;
    EXPECT_EQ(HexOf(d), "010203");
    DataStream ds;
    ds << d;
    Derived back;
    ds >> back;
    EXPECT_EQ(back.x, 0x0201);
    EXPECT_EQ(back.y, 3);

    // Two vectors in a row: 02 aa bb, then 01 with the 16-bit element 07 00. The two readers take
    // them in this order and replace the old contents, so the third read finds no count left and
    // fails.
    DataStream bytes{Bytes({0x02, 0xaa, 0xbb, 0x01, 0x07, 0x00})};
    std::vector<unsigned char> out{1, 2, 3, 4};
    ReadByteVector(bytes, out);
    EXPECT_EQ(out, Bytes({0xaa, 0xbb}));
    std::vector<uint16_t> words{9, 9, 9};
    UnserializeVector(bytes, words);
    EXPECT_EQ(words, std::vector<uint16_t>{7});
    EXPECT_EQ(ThrownText([&] { ReadByteVector(bytes, out); }), "DataStream::read(): end of data");
}

// The macro supplies the call operator used below, where with(items) ties these parameters to an
// object.
struct WitnessParams {
    bool allow{false};
    SER_PARAMS_OPFUNC
};

// Adds 100 to the written value when allow is set, so the bytes reveal which parameters reached
// it: 7 becomes 107, or 6b. Reading takes the 100 off again.
struct ParamUser {
    uint8_t v{7};
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        // The free function used next is written with a leading :: because the member of the same
        // name would hide it.
        const auto& p = s.template GetParams<WitnessParams>();
        ::Serialize(s, uint8_t(p.allow ? v + 100 : v));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        const auto& p = s.template GetParams<WitnessParams>();
        uint8_t raw;
        ::Unserialize(s, raw);
        v = p.allow ? uint8_t(raw - 100) : raw;
    }
};

TEST(SerializeTest, ParamsReachNestedSerializers)
{
    const WitnessParams with{true}, without{false};
    std::vector<ParamUser> items(2);
    DataStream ds;
    // Both forms go into one stream, so they must be read back in this order with matching
    // parameters.
    ds << with(items) << without(items);
    EXPECT_EQ(HexStr(std::span{ds.data(), ds.size()}), "026b6b" "020707");
    EXPECT_EQ(GetSerializeSize(with, items), 3u);
    std::vector<ParamUser> back;
    ds >> with(back);
    EXPECT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].v, 7);
    // Wraps ds instead of copying it, so reading through ps drains ds. With the wrong parameters 7
    // would come back as 7 - 100, which is 163 in a uint8_t.
    ParamsStream ps{ds, without};
    ps >> back;
    EXPECT_EQ(back[1].v, 7);
    EXPECT_TRUE(ds.empty());
}

TEST(SerializeTest, SizeComputerOverflowThrows)
{
    SizeComputer sc;
    // Starts 2 below the maximum. One more byte still fits, but 253 needs three bytes and would
    // pass the maximum, which must throw and not wrap to a small size.
    sc.seek(std::numeric_limits<uint64_t>::max() - 2);
    WriteCompactSize(sc, 1);
    EXPECT_EQ(sc.size(), std::numeric_limits<uint64_t>::max() - 1);
    EXPECT_EQ(ThrownText([&] { WriteCompactSize(sc, 253); }),
              "math exceeds bounds, block cannot be validated, it may be time to fork");
    EXPECT_EQ(ThrownText([] { ThrowArithOutOfBounds(); }),
              "math exceeds bounds, block cannot be validated, it may be time to fork");
    // Caught by hand because ThrownText keeps the message but not the error code.
    try {
        ThrowArithOutOfBounds();
    } catch (const std::ios_base::failure& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::io_errc::stream));
    }
}

TEST(SerializeTest, CustomUintAndDifferenceFormatters)
{
    uint64_t six = 0x0000aabbccddeeff;
    EXPECT_EQ(HexOf(Using<CustomUintFormatter<6>>(six)), "ffeeddccbbaa");
    // Bit 40 falls in the sixth byte, which is where the second 01 appears in the expected hex.
    enum Flags : uint64_t { FLAG_A = 1, FLAG_HIGH = uint64_t{1} << 40 };
    Flags flags = Flags(FLAG_A | FLAG_HIGH);
    EXPECT_EQ(HexOf(Using<CustomUintFormatter<8>>(flags)), "0100000000010000");
    DataStream fs;
    fs << Using<CustomUintFormatter<8>>(flags);
    Flags flags_back = FLAG_A;
    fs >> Using<CustomUintFormatter<8>>(flags_back);
    EXPECT_EQ(flags_back, flags);
    uint16_t port = 8333;
    // 8333 is 0x208d, written here with the high byte first.
    EXPECT_EQ(HexOf(Using<BigEndianFormatter<2>>(port)), "208d");
    // 2^48 is the smallest value that does not fit in six bytes.
    uint64_t too_big = 0x0001000000000000;
    EXPECT_EQ(ThrownText([&] { HexOf(Using<CustomUintFormatter<6>>(too_big)); }),
              "CustomUintFormatter value out of range");
    uint16_t cs = 300;
    EXPECT_EQ(HexOf(COMPACTSIZE(cs)), "fd2c01");
    DataStream cs_stream;
    cs_stream << COMPACTSIZE(cs);
    // 300 is a valid CompactSize but above the 255 that a uint8_t can hold.
    uint8_t small = 0;
    EXPECT_EQ(ThrownText([&] { cs_stream >> COMPACTSIZE(small); }), "CompactSize exceeds limit of type");
    std::vector<uint16_t> idx{1, 2, 5};
    // After the count comes the first value, then each gap less one: 2 - 1 - 1 = 0 and 5 - 2 - 1 =
    // 2. Only strictly increasing lists have such a form, so the repeated 5 below is refused.
    EXPECT_EQ(HexOf(Using<VectorFormatter<DifferenceFormatter>>(idx)), "03010002");
    DataStream ds{Bytes({0x03, 0x01, 0x00, 0x02})};
    std::vector<uint16_t> back;
    ds >> Using<VectorFormatter<DifferenceFormatter>>(back);
    EXPECT_EQ(back, idx);
    std::vector<uint16_t> bad{5, 5};
    EXPECT_EQ(ThrownText([&] { HexOf(Using<VectorFormatter<DifferenceFormatter>>(bad)); }),
              "differential value overflow");
    // The first element is 65535, so the next would be 65535 + 1 + 1 = 65537, beyond uint16_t.
    DataStream ds2{Bytes({0x02, 0xfd, 0xff, 0xff, 0x01})};
    EXPECT_EQ(ThrownText([&] { ds2 >> Using<VectorFormatter<DifferenceFormatter>>(back); }),
              "differential value overflow");
}

} // namespace
