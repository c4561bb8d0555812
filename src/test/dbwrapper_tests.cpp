// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <dbwrapper.h>

#include <logging.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <leveldb/db.h>
#include <leveldb/options.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr size_t CACHE = 1 << 20;

DBParams Params(const fs::path& path, bool obfuscate, bool wipe = false)
{
    return DBParams{.db_path = path, .cache_size = CACHE, .in_memory = false, .wipe_existing = wipe,
                    .obfuscate_values = obfuscate};
}

// Bytes written as they are, with no length prefix.
struct RawBytes {
    std::vector<std::byte> bytes;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(std::span{bytes});
    }
};

// The key record as it lies on disk: CompactSize 14, then "\0obfuscate_key".
const std::string KEY_RECORD{"\x0e\x00obfuscate_key", 15};

// Every record of the database at path, read through LevelDB's own API.
std::map<std::string, std::string> RawRecords(const fs::path& path)
{
    leveldb::DB* db = nullptr;
    leveldb::Options options;
    EXPECT_TRUE(leveldb::DB::Open(options, fs::PathToString(path), &db).ok());
    std::map<std::string, std::string> out;
    std::unique_ptr<leveldb::Iterator> it{db->NewIterator({})};
    for (it->SeekToFirst(); it->Valid(); it->Next()) out[it->key().ToString()] = it->value().ToString();
    it.reset();
    delete db;
    return out;
}

void RawPut(const fs::path& path, const std::string& key, const std::string& value)
{
    leveldb::DB* db = nullptr;
    leveldb::Options options;
    options.create_if_missing = true;
    ASSERT_TRUE(leveldb::DB::Open(options, fs::PathToString(path), &db).ok());
    ASSERT_TRUE(db->Put({}, key, value).ok());
    delete db;
}

template <typename T>
std::string Ser(const T& obj)
{
    DataStream s;
    s << obj;
    return s.str();
}

std::string LineWith(const LogCapture& log, const std::string& prefix)
{
    const std::string text = log.Text();
    const size_t pos = text.find(prefix);
    if (pos == std::string::npos) return "";
    return text.substr(pos + prefix.size(), text.find('\n', pos) - pos - prefix.size());
}

} // namespace

TEST(DBWrapperTest, ObfuscatedValuesOnDiskAreKeyXoredPlainBytes)
{
    TempDir dir;
    const fs::path path = dir / "db";
    std::string key_hex;
    // Values of many lengths, so that every tail length and key offset is seen.
    std::map<std::string, std::vector<std::byte>> plain;
    {
        LogCapture log;
        CDBWrapper db{Params(path, /*obfuscate=*/true)};
        key_hex = LineWith(log, "Wrote new obfuscation key for " + fs::PathToString(path) + ": ");
        ASSERT_EQ(key_hex.size(), 16u);
        EXPECT_NE(key_hex, std::string(16, '0'));
        EXPECT_TRUE(log.Contains("Using obfuscation key for " + fs::PathToString(path) + ": " + key_hex));
        EXPECT_EQ(db.ObfuscationKey().HexKey(), key_hex);
        for (size_t len = 0; len <= 70; ++len) {
            std::vector<std::byte> v(len);
            for (size_t i = 0; i < len; ++i) v[i] = std::byte(uint8_t(i * 37 + len));
            const std::string k = "v" + std::to_string(len);
            db.Write(k, RawBytes{v});
            plain[Ser(k)] = v;
        }
        db.Write(uint8_t{'B'}, uint256::ONE);
        const auto one = std::as_bytes(std::span{uint256::ONE.begin(), uint256::ONE.end()});
        plain[Ser(uint8_t{'B'})] = std::vector<std::byte>(one.begin(), one.end());
    }
    const auto key_bytes = ParseHex(key_hex);
    const auto raw = RawRecords(path);
    ASSERT_EQ(raw.size(), plain.size() + 1);
    const std::string& record = raw.at(KEY_RECORD);
    ASSERT_EQ(record.size(), 9u);
    EXPECT_EQ(uint8_t(record[0]), 0x08);
    EXPECT_EQ(HexStr(MakeUCharSpan(record).subspan(1)), key_hex);
    for (const auto& [k, v] : plain) {
        const std::string& stored = raw.at(k);
        ASSERT_EQ(stored.size(), v.size()) << k;
        for (size_t i = 0; i < v.size(); ++i) {
            EXPECT_EQ(uint8_t(stored[i]), uint8_t(v[i]) ^ key_bytes[i % 8]) << k << " byte " << i;
        }
    }
    {
        LogCapture log;
        CDBWrapper db{Params(path, /*obfuscate=*/true)};
        EXPECT_FALSE(log.Contains("Wrote new obfuscation key"));
        EXPECT_TRUE(log.Contains("Using obfuscation key for " + fs::PathToString(path) + ": " + key_hex));
        uint256 b;
        ASSERT_TRUE(db.Read(uint8_t{'B'}, b));
        EXPECT_EQ(b, uint256::ONE);
    }
    {
        // A wipe removes the key record with everything else: the next key is new.
        LogCapture log;
        CDBWrapper db{Params(path, /*obfuscate=*/true, /*wipe=*/true)};
        EXPECT_TRUE(log.Contains("Wiping LevelDB in " + fs::PathToString(path)));
        const std::string new_hex = LineWith(log, "Wrote new obfuscation key for " + fs::PathToString(path) + ": ");
        EXPECT_EQ(new_hex.size(), 16u);
        EXPECT_NE(new_hex, key_hex);
        EXPECT_FALSE(db.Exists(uint8_t{'B'}));
    }
}

TEST(DBWrapperTest, UnobfuscatedDatabaseKeepsZeroKey)
{
    TempDir dir;
    const fs::path path = dir / "plain";
    const std::string zero_line = "Using obfuscation key for " + fs::PathToString(path) + ": 0000000000000000";
    {
        LogCapture log;
        CDBWrapper db{Params(path, /*obfuscate=*/false)};
        EXPECT_TRUE(log.Contains(zero_line));
        EXPECT_FALSE(db.ObfuscationKey());
        db.Write(std::string{"k"}, uint32_t{0x01020304});
    }
    EXPECT_EQ(RawRecords(path).at(Ser(std::string{"k"})), std::string("\x04\x03\x02\x01", 4));
    {
        // Records written without a key stay readable: no key is made for a non-empty database.
        LogCapture log;
        CDBWrapper db{Params(path, /*obfuscate=*/true)};
        EXPECT_TRUE(log.Contains(zero_line));
        EXPECT_FALSE(log.Contains("Wrote new obfuscation key"));
        uint32_t v = 0;
        EXPECT_TRUE(db.Read(std::string{"k"}, v));
        EXPECT_EQ(v, 0x01020304u);
    }
}

TEST(DBWrapperTest, KeyRecordOfWrongSizeLeavesKeyZero)
{
    TempDir dir;
    const fs::path path = dir / "seven";
    RawPut(path, KEY_RECORD, std::string("\x07\x01\x02\x03\x04\x05\x06\x07", 8));
    RawPut(path, Ser(std::string{"k"}), std::string("\x2a\x00\x00\x00", 4));
    LogCapture log;
    CDBWrapper db{Params(path, /*obfuscate=*/true)};
    EXPECT_FALSE(db.ObfuscationKey());
    EXPECT_TRUE(log.Contains("Using obfuscation key for " + fs::PathToString(path) + ": 0000000000000000"));
    uint32_t v = 0;
    EXPECT_TRUE(db.Read(std::string{"k"}, v));
    EXPECT_EQ(v, 42u);
}

TEST(DBWrapperTest, BatchSizeEstimates)
{
    CDBWrapper db{DBParams{.db_path = "mem", .cache_size = CACHE, .in_memory = true, .obfuscate_values = true}};
    CDBBatch batch{db};
    EXPECT_EQ(batch.SizeEstimate(), 12u);
    struct Step {
        size_t key_len; // serialized key bytes
        std::optional<size_t> value_len; // nothing: an erase
        size_t added;
    };
    const Step steps[] = {
        {33, 40, 76},
        {1, std::nullopt, 3},
        {200, 200, 405},
        {127, 127, 257},
        {128, std::nullopt, 131},
    };
    size_t expected = 12;
    for (const Step& step : steps) {
        const RawBytes key{std::vector<std::byte>(step.key_len, std::byte{'k'})};
        if (step.value_len) {
            batch.Write(key, RawBytes{std::vector<std::byte>(*step.value_len, std::byte{1})});
        } else {
            batch.Erase(key);
        }
        expected += step.added;
        EXPECT_EQ(batch.SizeEstimate(), expected) << step.key_len;
    }
    db.WriteBatch(batch);
    // Writing does not clear the batch; Clear does.
    EXPECT_EQ(batch.SizeEstimate(), expected);
    batch.Clear();
    EXPECT_EQ(batch.SizeEstimate(), 12u);
}

TEST(DBWrapperTest, ReadsOfAbsentAndShortRecords)
{
    TempDir dir;
    CDBWrapper db{Params(dir / "db", /*obfuscate=*/true)};
    db.Write(uint8_t{'s'}, RawBytes{std::vector<std::byte>(31, std::byte{7})});
    db.Write(uint8_t{'f'}, RawBytes{std::vector<std::byte>(33, std::byte{7})});
    LogCapture log;
    uint256 value;
    EXPECT_FALSE(db.Read(uint8_t{'a'}, value));
    EXPECT_FALSE(db.Exists(uint8_t{'a'}));
    EXPECT_TRUE(log.lines.empty());
    // One byte short: no value, no error; trailing bytes are ignored.
    EXPECT_FALSE(db.Read(uint8_t{'s'}, value));
    EXPECT_TRUE(db.Exists(uint8_t{'s'}));
    EXPECT_TRUE(db.Read(uint8_t{'f'}, value));
    EXPECT_EQ(value, uint256{std::vector<unsigned char>(32, 7)});
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(db.Erase(uint8_t{'f'}));
    EXPECT_FALSE(db.Exists(uint8_t{'f'}));
}

TEST(DBWrapperTest, IteratorsSeekDecodeAndEstimate)
{
    TempDir dir;
    CDBWrapper db{Params(dir / "db", /*obfuscate=*/true)};
    EXPECT_FALSE(db.IsEmpty()); // the key record
    for (uint8_t k = 'a'; k <= 'e'; ++k) db.Write(k, uint32_t{k} * 1000);
    std::unique_ptr<CDBIterator> it{db.NewIterator()};
    it->Seek(uint8_t{'c'});
    std::vector<std::pair<uint8_t, uint32_t>> seen;
    for (; it->Valid(); it->Next()) {
        uint8_t k = 0;
        uint32_t v = 0;
        ASSERT_TRUE(it->GetKey(k));
        ASSERT_TRUE(it->GetValue(v));
        seen.emplace_back(k, v);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<uint8_t, uint32_t>>{{'c', 99000}, {'d', 100000}, {'e', 101000}}));
    it->SeekToFirst();
    ASSERT_TRUE(it->Valid());
    uint256 too_long;
    EXPECT_FALSE(it->GetKey(too_long));
    EXPECT_EQ(db.EstimateSize(uint8_t{'b'}, uint8_t{'b'}), 0u);
    EXPECT_FALSE(db.QueryProperty("leveldb.no-such-property"));
    EXPECT_TRUE(db.QueryProperty("leveldb.stats"));
    EXPECT_GT(db.DynamicMemoryUsage(), 0u);

    CDBWrapper empty{DBParams{.db_path = dir / "empty", .cache_size = CACHE, .in_memory = true}};
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_FALSE(fs::exists(dir / "empty"));
}

TEST(DBWrapperTest, CompactOnOpenKeepsRecords)
{
    TempDir dir;
    {
        CDBWrapper db{Params(dir / "db", /*obfuscate=*/true)};
        for (uint32_t i = 0; i < 500; ++i) db.Write(i, uint256{std::vector<unsigned char>(32, uint8_t(i))});
    }
    DBParams params = Params(dir / "db", true);
    params.db_options.compact_on_open = true;
    LogCapture log;
    CDBWrapper db{params};
    EXPECT_TRUE(log.Contains("Starting database compaction of " + fs::PathToString(dir / "db")));
    EXPECT_TRUE(log.Contains("Finished database compaction of " + fs::PathToString(dir / "db")));
    uint256 v;
    ASSERT_TRUE(db.Read(uint32_t{499}, v));
    EXPECT_EQ(v, uint256{std::vector<unsigned char>(32, uint8_t(499))});
}

TEST(DBWrapperTest, CorruptTableThrowsWithBothLogLines)
{
    TempDir dir;
    const fs::path path = dir / "db";
    {
        CDBWrapper db{Params(path, /*obfuscate=*/false)};
        for (uint32_t i = 0; i < 200; ++i) db.Write(i, std::vector<unsigned char>(100, uint8_t(i)));
        db.CompactAll();
    }
    // Damage every table file in the middle of its data blocks.
    int damaged = 0;
    for (const auto& entry : fs::directory_iterator(path)) {
        if (entry.path().extension() != ".ldb") continue;
        std::fstream f(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        const std::string junk(200, '\xa5');
        f.write(junk.data(), junk.size());
        ++damaged;
    }
    ASSERT_GT(damaged, 0);
    CDBWrapper db{Params(path, /*obfuscate=*/false)};
    LogCapture log;
    std::vector<unsigned char> v;
    try {
        db.Read(uint32_t{1}, v);
        FAIL() << "no error";
    } catch (const dbwrapper_error& e) {
        EXPECT_EQ(std::string{e.what()}.rfind("Fatal LevelDB error: ", 0), 0u) << e.what();
    }
    EXPECT_TRUE(log.Contains("LevelDB read failure: "));
    EXPECT_TRUE(log.Contains("Fatal LevelDB error: "));
    EXPECT_TRUE(log.Contains("You can use -debug=leveldb to get more complete diagnostic messages"));
    EXPECT_THROW(db.Exists(uint32_t{1}), dbwrapper_error);
}

namespace dbwrapper_tests {
/** Opens the database at args[0], reports and holds it until killed. */
void HoldDatabase(const std::vector<std::string>& args, const ChildReport& report)
{
    CDBWrapper db{Params(fs::PathFromString(args.at(0)), true)};
    report(1);
    for (;;) pause();
}
const ChildPartRegistration HOLD_DATABASE{"DBWrapperTest.HoldDatabase", &HoldDatabase};
} // namespace dbwrapper_tests

TEST(DBWrapperTest, DatabaseHeldByAnotherProcessFailsToOpen)
{
    TempDir dir;
    const fs::path path = dir / "held";
    { CDBWrapper db{Params(path, true)}; }
    bool tried{false};
    // Tried while the other process holds the database, then that process is killed.
    const KilledChild child{RunAndKillChildOnReport(
        ChildCall{.part = "DBWrapperTest.HoldDatabase", .args = {fs::PathToString(path)}},
        [&](uint32_t) {
            tried = true;
            LogCapture log;
            try {
                CDBWrapper db{Params(path, true)};
                ADD_FAILURE() << "opened a database held by another process";
            } catch (const dbwrapper_error& e) {
                const std::string msg = e.what();
                EXPECT_EQ(msg.rfind("Fatal LevelDB error: ", 0), 0u) << msg;
                EXPECT_NE(msg.find("lock"), std::string::npos) << msg;
                EXPECT_TRUE(log.Contains(msg));
            }
            EXPECT_TRUE(log.Contains("You can use -debug=leveldb to get more complete diagnostic messages"));
            return true;
        },
        std::chrono::microseconds{0})};
    ASSERT_TRUE(tried) << "the holder ended before it held the database, status " << child.status;
    ASSERT_TRUE(WIFSIGNALED(child.status));
    // Once the holder is gone the database opens again.
    EXPECT_NO_THROW(CDBWrapper(Params(path, true)));
}

namespace {
void CallLogv(CVeldrinLevelDBLogger& logger, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    logger.Logv(format, ap);
    va_end(ap);
}
} // namespace

TEST(DBWrapperTest, LevelDBMessagesBecomeOneLine)
{
    LogCapture log;
    CVeldrinLevelDBLogger logger;
    // Not formatted at all while the category is off.
    CallLogv(logger, "%s", "hidden");
    EXPECT_TRUE(log.lines.empty());
    GetLogger().EnableCategory(VLog::LEVELDB);
    struct Case {
        size_t length;
        std::string suffix;
        size_t logged;
    };
    const Case cases[] = {{0, "", 0}, {10, "", 10}, {10, "\n", 10}, {499, "", 499}, {600, "", 600},
                          {600, "\n", 600}, {29'999, "", 29'999}, {40'000, "", 29'999}};
    for (const Case& c : cases) {
        log.lines.clear();
        const std::string body(c.length, 'x');
        CallLogv(logger, "%s%s", body.c_str(), c.suffix.c_str());
        ASSERT_EQ(log.lines.size(), 1u) << c.length;
        const std::string& line = log.lines[0];
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        const size_t xs = std::count(line.begin(), line.end(), 'x');
        EXPECT_EQ(xs, c.logged) << c.length;
        EXPECT_NE(line.find("leveldb"), std::string::npos);
    }
    GetLogger().DisableCategory(VLog::LEVELDB);
}

TEST(DBWrapperTest, DestroyDatabaseFilesRemovesTheDatabase)
{
    TempDir dir;
    {
        CDBWrapper db{Params(dir / "db", true)};
        db.Write(uint8_t{1}, uint8_t{2});
    }
    EXPECT_TRUE(DestroyDatabaseFiles(dir / "db"));
    CDBWrapper db{Params(dir / "db", false)};
    EXPECT_TRUE(db.IsEmpty());
    EXPECT_TRUE(DatabaseSanityCheck());
}

TEST(DBWrapperTest, WordWiseXorEqualsTheByteRule)
{
    const auto key_bytes = NewObfuscationKeyBytes();
    const Obfuscation key{key_bytes};
    std::vector<std::byte> buffer(256 + 16);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = std::byte(uint8_t(i * 131 + 7));
    // Every start address within a word, every key offset, and lengths across the block sizes.
    for (size_t misalign = 0; misalign < 8; ++misalign) {
        for (size_t offset = 0; offset < 8; ++offset) {
            for (size_t len = 0; len <= 200; len += (len < 80 ? 1 : 13)) {
                std::vector<std::byte> work = buffer;
                const std::span<std::byte> target{work.data() + misalign, len};
                key(target, offset);
                for (size_t i = 0; i < work.size(); ++i) {
                    const bool inside = i >= misalign && i < misalign + len;
                    const std::byte expected =
                        inside ? buffer[i] ^ key_bytes[(offset + i - misalign) % 8] : buffer[i];
                    ASSERT_EQ(work[i], expected) << misalign << " " << offset << " " << len << " " << i;
                }
            }
        }
    }
}
