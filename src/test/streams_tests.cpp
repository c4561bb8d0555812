/*
 * Checks in-memory readers and writers, position-based XOR keying, stdio-backed files and buffered
 * readers by comparing exact bytes, positions and error texts. Expected failures go through
 * ThrownText, and many tests then look at the size or position to pin what a failed call leaves
 * behind. Tests that need a file on disk each work in their own StreamsTempDir, so no test depends
 * on another. Within a test the order matters, since most steps start from the position the step
 * before them left.
 */
#include <streams.h>

#include <crypto/hex_base.h>
#include <script/script.h>
#include <util/fs_helpers.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Only std::ios_base::failure becomes text; another exception type escapes and fails the test. A
// call that throws nothing yields a text that matches none of the expected messages.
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

// Takes ints because std::byte has no implicit conversion from integer literals; an empty list
// gives an empty vector.
std::vector<std::byte> B(std::initializer_list<int> il)
{
    std::vector<std::byte> v;
    for (int b : il) v.push_back(std::byte(b));
    return v;
}

std::string Hex(std::span<const std::byte> s) { return HexStr(s); }

/** A fresh directory under the system temporary directory, removed at the end of the test. */
class StreamsTempDir
{
public:
    std::filesystem::path path;
    StreamsTempDir()
    {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // string that ends with them.
        std::string tmpl = (std::filesystem::temp_directory_path() / "tw_streams_XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    // Locals are destroyed in reverse order, so a test that declares its directory first has its
    // streams destroyed before the directory is removed.
    ~StreamsTempDir() { std::filesystem::remove_all(path); }
};

TEST(StreamsTest, DataStreamReadFailureConsumesNothing)
{
    DataStream ds{B({1, 2, 3})};
    std::array<std::byte, 4> buf{};
    // Four bytes are asked of three. The read is all or nothing, so the size stays 3 and the next
    // calls still see the first byte.
    EXPECT_EQ(ThrownText([&] { ds.read(buf); }), "DataStream::read(): end of data");
    EXPECT_EQ(ds.size(), 3u);
    EXPECT_EQ(ThrownText([&] { ds.ignore(4); }), "DataStream::ignore(): end of data");
    EXPECT_EQ(ds.size(), 3u);
    ds.ignore(1);
    EXPECT_EQ(ds.size(), 2u);
    // Indexing counts from the read position, not from the start of the storage.
    EXPECT_EQ(ds[0], std::byte{2});
    uint16_t v;
    // The bytes left are 02 03, read as little-endian: 0x02 + 0x03 * 256 = 0x0302.
    ds >> v;
    EXPECT_EQ(v, 0x0302);
    // Reading everything empties the buffer and resets the position.
    EXPECT_TRUE(ds.empty());
    ds << uint8_t{9};
    EXPECT_EQ(ds.size(), 1u);
    EXPECT_EQ(ds[0], std::byte{9});
    ds.reserve(100);
    EXPECT_GE(ds.capacity(), 100u);
    ds.clear();
    EXPECT_TRUE(ds.empty());
    EXPECT_EQ(ds.str(), "");
}

TEST(StreamsTest, DataStreamReadScript)
{
    struct Case {
        const char* name;
        std::vector<std::byte> bytes;
        const char* error; // empty: reads 51 52 53 and leaves one byte
    };
    // The prefix fd announces a 16-bit length, but 3 fits in a single byte, so that case is
    // rejected although the three script bytes are there. In the last case fe is followed by 01 00
    // 00 02, which is 0x02000001, one more than 2^25.
    const std::vector<Case> cases{
        {"script and a trailing byte", B({0x03, 0x51, 0x52, 0x53, 0x00}), ""},
        {"short script", B({0x05, 0x51, 0x52}), "DataStream::read(): end of data"},
        {"no length", B({}), "DataStream::read(): end of data"},
        {"non-canonical length", B({0xfd, 0x03, 0x00, 0x51, 0x52, 0x53}), "non-canonical ReadCompactSize()"},
        {"length above 2^25", B({0xfe, 0x01, 0x00, 0x00, 0x02}), "ReadCompactSize(): size too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataStream ds{c.bytes};
        CScript script;
        if (*c.error) {
            EXPECT_EQ(ThrownText([&] { ds.ReadScript(script); }), c.error);
            continue;
        }
        ds.ReadScript(script);
        EXPECT_EQ(HexStr(script), "515253");
        EXPECT_EQ(ds.size(), 1u);
    }

    // A declared length of 2^25 with ten bytes behind it: storage follows the bytes that arrive.
    std::vector<std::byte> lying = B({0xfe, 0x00, 0x00, 0x00, 0x02});
    // 0x02000000 is exactly 2^25 and passes the size check, so the failure below comes from the
    // missing data and not from the length.
    lying.resize(lying.size() + 10, std::byte{0x51});
    DataStream ds{lying};
    CScript script;
    EXPECT_EQ(ThrownText([&] { ds.ReadScript(script); }), "DataStream::read(): end of data");
    // Reserving the declared length up front would give a capacity of at least 33554432 and fail
    // here.
    EXPECT_LT(script.capacity(), 1000000u);
}

TEST(StreamsTest, SpanReaderAndVectorWriter)
{
    const std::vector<unsigned char> src{1, 2, 3, 4, 5};
    SpanReader r{src};
    uint32_t v;
    r >> v;
    EXPECT_EQ(v, 0x04030201u);
    EXPECT_EQ(r.size(), 1u);
    EXPECT_EQ(ThrownText([&] { r >> v; }), "SpanReader::read(): end of data");
    EXPECT_EQ(r.size(), 1u); // nothing consumed

    std::vector<unsigned char> out{0xaa, 0xbb, 0xcc};
    // Writing starts at index 1: 01 02 replace bb cc, then 03 04 extend the vector. The temporary
    // does all its writing in the constructor.
    VectorWriter{out, 1, uint16_t{0x0201}, uint16_t{0x0403}};
    EXPECT_EQ(out, (std::vector<unsigned char>{0xaa, 0x01, 0x02, 0x03, 0x04}));
    // Position 5 equals the size, so this only appends. 300 is 0x012c, too large for the one-byte
    // form, hence fd followed by 2c 01.
    WriteCompactSizeToVector(out, 5, 300);
    EXPECT_EQ(out, (std::vector<unsigned char>{0xaa, 0x01, 0x02, 0x03, 0x04, 0xfd, 0x2c, 0x01}));
    std::vector<unsigned char> small{1};
    // A start equal to the size is accepted, as above, but one beyond it would leave a gap and
    // aborts. The expected text is a regular expression, so its parentheses are escaped.
    EXPECT_DEATH(VectorWriter(small, 2), "m_pos <= m_data.size\\(\\)");
}

TEST(StreamsTest, ObfuscationIsByPosition)
{
    // Every key byte is different, so using the wrong key index changes the result.
    const auto key_bytes = B({0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80});
    const Obfuscation obf{std::span<const std::byte, 8>{key_bytes.data(), 8}};
    EXPECT_TRUE(obf);
    EXPECT_FALSE(Obfuscation{});
    EXPECT_EQ(obf.HexKey(), "0102040810204080");
    const std::array<unsigned char, 8> uchar_key{1, 2, 4, 8, 16, 32, 64, 128};
    EXPECT_EQ(Obfuscation{uchar_key}.HexKey(), obf.HexKey());
    // Every start offset and length: byte i is XORed with key byte (offset + i) mod 8.
    for (size_t offset = 0; offset < 16; ++offset) {
        // Lengths 0 to 20 cover the empty span, runs shorter than the key and runs of two whole
        // keys plus a remainder. With offset 3, byte 6 uses key byte (3 + 6) % 8 = 1.
        for (size_t len = 0; len < 21; ++len) {
            std::vector<std::byte> data(len, std::byte{0xff});
            obf(data, offset);
            for (size_t i = 0; i < len; ++i) {
                ASSERT_EQ(data[i], std::byte{0xff} ^ key_bytes[(offset + i) % 8]) << offset << " " << len << " " << i;
            }
        }
    }
    // An all-zero key changes nothing.
    std::vector<std::byte> data(5, std::byte{0x33});
    Obfuscation{}(data, 3);
    EXPECT_EQ(data, std::vector<std::byte>(5, std::byte{0x33}));

    DataStream ds{B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0})};
    ds.ignore(1);
    // The key starts at the first unread byte, not at the start of the storage: the nine zero
    // bytes left become the eight key bytes followed by the first one again.
    ds.ApplyObfuscation(obf);
    EXPECT_EQ(Hex(std::span{ds.data(), ds.size()}), "010204081020408001");
}

TEST(StreamsTest, ObfuscationSerialization)
{
    const auto key_bytes = B({1, 2, 3, 4, 5, 6, 7, 8});
    const Obfuscation obf{std::span<const std::byte, 8>{key_bytes.data(), 8}};
    DataStream ds;
    ds << obf;
    // The leading 08 is the length prefix; the key bytes follow in order.
    EXPECT_EQ(Hex(std::span{ds.data(), ds.size()}), "080102030405060708");
    Obfuscation back;
    ds >> back;
    EXPECT_EQ(back.HexKey(), obf.HexKey());
    for (int len : {7, 9, 0}) {
        // The prefix matches the bytes that follow, so the data itself is complete and only the
        // key length can cause the failure.
        DataStream bad;
        WriteCompactSize(bad, len);
        for (int i = 0; i < len; ++i) bad << uint8_t(i);
        EXPECT_EQ(ThrownText([&] { bad >> back; }), "Obfuscation key size should be exactly 8 bytes long") << len;
    }
}

TEST(StreamsTest, AutoFileObfuscationFollowsSeeks)
{
    StreamsTempDir dir;
    const auto path = dir.path / "data.bin";
    const auto key_bytes = B({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    const Obfuscation obf{std::span<const std::byte, 8>{key_bytes.data(), 8}};
    std::vector<std::byte> plain(40);
    // Each byte holds its own offset, so a read from the wrong place shows up as a wrong value.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = std::byte(i);
    {
        // The inner scope destroys this stream before the file is read back from disk below.
        AutoFile f{std::fopen(path.c_str(), "wb+"), obf};
        // 13 is not a multiple of 8, so the next write has to begin in the middle of the key, at
        // key byte 13 % 8 = 5.
        f.write(std::span{plain}.first(13));
        std::vector<std::byte> rest(plain.begin() + 13, plain.end());
        f.write_buffer(rest); // obfuscates the caller's buffer in place
        EXPECT_NE(rest[0], plain[13]);
        EXPECT_EQ(f.tell(), 40);
        // Overwrite the middle at an odd offset after a seek.
        f.seek(21, SEEK_SET);
        // These are the same plain bytes as before, starting at key byte 21 % 8 = 5. The file
        // stays unchanged only if the key followed the seek, which the check of the raw bytes at
        // the end confirms.
        f.write(std::span{plain}.subspan(21, 5));
        EXPECT_EQ(f.tell(), 26);
        EXPECT_TRUE(f.Commit());
        // The position becomes 40 - 30 = 10. C stdio also requires a flush or a reposition between
        // writing and reading on an update stream.
        f.seek(-30, SEEK_END);
        EXPECT_EQ(f.tell(), 10);
        std::array<std::byte, 7> got;
        f.read(got);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin() + 10));
        // The read ended at 17, so 3 more gives 20, and ignoring 2 gives 22.
        f.seek(3, SEEK_CUR);
        f.ignore(2);
        EXPECT_EQ(f.tell(), 22);
        f.read(got);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin() + 22));
        EXPECT_EQ(f.size(), 40);
        // Asking for the size must not move the position: 22 + 7 = 29.
        EXPECT_EQ(f.tell(), 29);
        // A VARINT appended at the end goes through the key as well.
        f.seek(0, SEEK_END);
        WriteVarIntToFile(f, uint64_t{300});
        f.seek(40, SEEK_SET);
        uint64_t v = 0;
        f >> VARINT(v);
        EXPECT_EQ(v, 300u);
        // Cuts off the appended VARINT, so the file is back to the 40 bytes compared below.
        EXPECT_TRUE(f.Truncate(40));
    }
    // On disk every byte is keyed by its absolute position.
    const auto [ok, raw] = ReadFileBytes(path);
    ASSERT_TRUE(ok);
    ASSERT_EQ(raw.size(), 40u);
    for (size_t i = 0; i < raw.size(); ++i) {
        EXPECT_EQ(std::byte(raw[i]), plain[i] ^ key_bytes[i % 8]) << i;
    }
    // Opening at an offset keys from that offset; setting the key afterwards applies from then on.
    std::FILE* fp = std::fopen(path.c_str(), "rb");
    ASSERT_EQ(std::fseek(fp, 9, SEEK_SET), 0);
    AutoFile f{fp};
    std::array<std::byte, 3> got;
    f.read(got);
    // No key is set yet, so the stored byte comes back as it is, keyed with byte 9 % 8 = 1.
    EXPECT_EQ(got[0], plain[9] ^ key_bytes[1]);
    f.SetObfuscation(obf);
    // The first read moved the position to 12, so decoding has to start at key byte 12 % 8 = 4.
    f.read(got);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin() + 12));
}

// For a cookie stream -1 reports a read error, whereas 0 would mean end of file and lead to a
// different message.
ssize_t FailingRead(void*, char*, size_t) { return -1; }
// An absolute seek reports success at position 0 whatever offset was asked for. The comma
// expression stores that position and then yields 0, the success code.
int SeekOnlyAbsolute(void*, off64_t* pos, int whence) { return whence == SEEK_SET ? (*pos = 0, 0) : -1; }

TEST(StreamsTest, AutoFileErrorTexts)
{
    StreamsTempDir dir;
    const auto path = dir.path / "short.bin";
    ASSERT_TRUE(WriteFileBytes(path, "abc"));
    const auto key_bytes = B({1, 1, 1, 1, 1, 1, 1, 1});
    const Obfuscation obf{std::span<const std::byte, 8>{key_bytes.data(), 8}};
    std::array<std::byte, 4> buf{};
    std::vector<std::byte> data(2);

    {
        AutoFile null_file{nullptr};
        EXPECT_TRUE(null_file.IsNull());
        EXPECT_EQ(ThrownText([&] { null_file.read(buf); }), "AutoFile::read: file handle is nullptr");
        EXPECT_EQ(ThrownText([&] { null_file.ignore(1); }), "AutoFile::ignore: file handle is nullptr");
        EXPECT_EQ(ThrownText([&] { null_file.write(data); }), "AutoFile::write: file handle is nullptr");
        EXPECT_EQ(ThrownText([&] { null_file.write_buffer(data); }), "AutoFile::write_buffer: file handle is nullptr");
        EXPECT_EQ(ThrownText([&] { null_file.seek(0, SEEK_SET); }), "AutoFile::seek: file handle is nullptr");
        EXPECT_EQ(ThrownText([&] { null_file.tell(); }), "AutoFile::tell: position unknown");
        // Commit and fclose do not throw on a null handle: the first reports failure, and the
        // second returns 0 as there is nothing to close.
        EXPECT_FALSE(null_file.Commit());
        EXPECT_EQ(null_file.fclose(), 0);
    }
    {
        // Short read: the bytes that were there stay in the buffer.
        AutoFile f{std::fopen(path.c_str(), "rb")};
        buf.fill(std::byte{0});
        EXPECT_EQ(ThrownText([&] { f.read(buf); }), "AutoFile::read: end of file");
        EXPECT_EQ(buf[0], std::byte{'a'});
        EXPECT_EQ(buf[2], std::byte{'c'});
        // Unlike DataStream, a short file read does consume what was there, so the position is 3.
        EXPECT_EQ(f.tell(), 3);
        f.seek(1, SEEK_SET);
        EXPECT_EQ(ThrownText([&] { f.ignore(5); }), "AutoFile::ignore: end of file");
        // Writing to a read-only stream fails.
        EXPECT_EQ(ThrownText([&] { f.write(data); }), "AutoFile::write: write failed");
    }
    {
        // A new stream keeps the error state left by the failed write above out of this check.
        AutoFile f{std::fopen(path.c_str(), "rb")};
        EXPECT_EQ(ThrownText([&] { f.write_buffer(data); }), "AutoFile::write_buffer: write failed");
    }
    {
        // A pipe has no position: reads with a key, and seeks, fail.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(::write(fds[1], "xyzw", 4), 4);
        // With the write end closed, the reader meets end of file after four bytes instead of
        // waiting for more.
        close(fds[1]);
        AutoFile f{fdopen(fds[0], "rb"), obf};
        EXPECT_EQ(ThrownText([&] { f.read(buf); }), "AutoFile::read: position unknown");
        EXPECT_EQ(ThrownText([&] { f.tell(); }), "AutoFile::tell: position unknown");
        EXPECT_EQ(ThrownText([&] { f.seek(1, SEEK_SET); }), "AutoFile::seek: fseek failed");
        f.SetObfuscation(Obfuscation{});
        f.read(buf); // without a key the position is not needed
        // Seeing the fourth byte here shows that the failed keyed read above took nothing from the
        // pipe.
        EXPECT_EQ(buf[3], std::byte{'w'});
    }
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        AutoFile f{fdopen(fds[1], "wb"), obf};
        // Flushing bytes into a pipe with no reader would raise SIGPIPE; both writes are expected
        // to throw for want of a position instead.
        close(fds[0]);
        EXPECT_EQ(ThrownText([&] { f.write(data); }), "AutoFile::write: position unknown");
        EXPECT_EQ(ThrownText([&] { f.write_buffer(data); }), "AutoFile::write_buffer: obfuscation position unknown");
    }
    {
        // A stream whose reads fail, and whose relative seeks (position queries) fail.
        cookie_io_functions_t io{};
        io.read = FailingRead;
        io.seek = SeekOnlyAbsolute;
        AutoFile f{fopencookie(nullptr, "r", io)};
        EXPECT_EQ(ThrownText([&] { f.read(buf); }), "AutoFile::read: fread failed");
        EXPECT_EQ(ThrownText([&] { f.ignore(1); }), "AutoFile::ignore: fread failed");
        // The absolute seek itself succeeds here; it is the position query after it that fails,
        // which has its own message.
        EXPECT_EQ(ThrownText([&] { f.seek(0, SEEK_SET); }), "AutoFile::seek: ftell failed");
        EXPECT_EQ(ThrownText([&] { f.tell(); }), "AutoFile::tell: position unknown");
    }
}

TEST(StreamsTest, AutoFileCommitTruncateCloseRelease)
{
    StreamsTempDir dir;
    const auto path = dir.path / "t.bin";
    AutoFile f{std::fopen(path.c_str(), "wb")};
    f << uint64_t{1} << uint64_t{2};
    // The 16 bytes written may still sit in the stdio buffer. They have to reach the file before
    // it is cut, or a later flush would make it longer than 5 bytes again.
    EXPECT_TRUE(f.Truncate(5));
    EXPECT_TRUE(f.Commit());
    EXPECT_EQ(std::filesystem::file_size(path), 5u);
    std::FILE* raw = f.release();
    EXPECT_TRUE(f.IsNull());
    ASSERT_NE(raw, nullptr);
    // After release the caller owns the handle; passing it to a second AutoFile means it is still
    // closed exactly once.
    AutoFile g{raw};
    EXPECT_EQ(g.fclose(), 0);
    EXPECT_TRUE(g.IsNull());
}

TEST(StreamsTest, BufferedReaderPassesThroughAndRefills)
{
    StreamsTempDir dir;
    const auto path = dir.path / "r.bin";
    std::string content;
    // 13 is odd, so the pattern repeats only after 256 bytes, and a block misplaced by the 64-byte
    // buffer size would be noticed.
    for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>(i * 13));
    ASSERT_TRUE(WriteFileBytes(path, content));
    BufferedReader reader{AutoFile{std::fopen(path.c_str(), "rb")}, 64};
    std::vector<std::byte> got;
    // Reads of varied sizes, smaller and larger than the buffer.
    for (size_t n : {1, 63, 2, 200, 64, 5, 600}) {
        // The sizes 1 and 63 use up one buffer exactly, and 200 and 600 exceed it. Together they
        // make 935 bytes.
        std::vector<std::byte> part(n);
        reader.read(part);
        got.insert(got.end(), part.begin(), part.end());
    }
    ASSERT_EQ(got.size(), 935u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), MakeByteSpan(content).begin()));
    std::vector<std::byte> tail(100);
    // Only 1000 - 935 = 65 bytes are left for a read of 100.
    EXPECT_EQ(ThrownText([&] { reader.read(tail); }), "AutoFile::read: end of file");
}

TEST(StreamsTest, BufferedFileRewindLimitAndFind)
{
    StreamsTempDir dir;
    const auto path = dir.path / "b.bin";
    std::string content;
    // Byte values equal their offsets, so each value read below also tells the position it came
    // from.
    for (int i = 0; i < 100; ++i) content.push_back(static_cast<char>(i));
    ASSERT_TRUE(WriteFileBytes(path, content));
    AutoFile file{std::fopen(path.c_str(), "rb")};
    EXPECT_EQ(ThrownText([&] { BufferedFile(file, 10, 10); }), "Rewind limit must be less than buffer size");
    // A 25-byte buffer of which 10 bytes are kept for stepping back; the line above shows that the
    // two sizes may not be equal.
    BufferedFile bf{file, 25, 10};
    uint8_t b;
    bf >> b;
    EXPECT_EQ(b, 0);
    bf.SkipTo(20);
    bf >> b;
    EXPECT_EQ(b, 20);
    // Step back within the rewind allowance.
    EXPECT_TRUE(bf.SetPos(15));
    bf >> b;
    EXPECT_EQ(b, 15);
    // Too far back or ahead: clamped.
    bf.SkipTo(40);
    EXPECT_FALSE(bf.SetPos(0));
    // At position 40 a 25-byte buffer cannot hold anything older than offset 40 - 25 = 15.
    EXPECT_GE(bf.GetPos(), 15u);
    EXPECT_FALSE(bf.SetPos(1000));
    EXPECT_TRUE(bf.SetPos(40));
    EXPECT_TRUE(bf.SetLimit(42));
    uint16_t w;
    bf >> w;
    // Bytes 40 and 41 are 0x28 and 0x29, read as little-endian. That reaches the limit of 42, so
    // one more byte is refused although the file goes on.
    EXPECT_EQ(w, 0x2928);
    EXPECT_EQ(ThrownText([&] { bf >> b; }), "Attempt to position past buffer limit");
    EXPECT_TRUE(bf.SetLimit());
    bf.FindByte(std::byte{77});
    // The search stops on the matching byte without consuming it, so the next read returns 77.
    EXPECT_EQ(bf.GetPos(), 77u);
    bf >> b;
    EXPECT_EQ(b, 77);
    EXPECT_FALSE(bf.eof());
    // The file holds only the values 0 to 99, so the search runs through the rest of it and fails
    // when no more data can be loaded.
    EXPECT_EQ(ThrownText([&] { bf.FindByte(std::byte{200}); }), "BufferedFile::Fill: end of file");
    EXPECT_TRUE(bf.eof());
}

} // namespace
