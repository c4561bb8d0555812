// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/utxo_snapshot.h>

#include <kernel/chainparams.h>
#include <streams.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/check_failure.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <uint256.h>
#include <validation.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <csignal>
#include <cstdint>
#include <ios>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Network start bytes copied out of temporary params objects during static initialisation.
const MessageStartChars SNAPSHOT_TEST_MAIN{CMainParams{}.MessageStart()};
const MessageStartChars SNAPSHOT_TEST_REGTEST{CRegTestParams{CChainParams::RegTestOptions{}}.MessageStart()};
// Start bytes without a named network; they serve both as a record's network and as the node's
// own.
const MessageStartChars SNAPSHOT_TEST_UNKNOWN{0x01, 0x02, 0x03, 0x04};

// Fills the hash with consecutive bytes b, b+1, b+2 and so on, wrapping at 256, so that a reversed
// or shifted copy compares unequal.
uint256 SnapshotTestHash(uint8_t b)
{
    uint256 h;
    for (size_t i = 0; i < h.size(); ++i) h.data()[i] = uint8_t(b + i);
    return h;
}

// Returns the serialised record as hex, two digits per byte, which lets the tests cut and replace
// fields by their position in the string.
std::string SnapshotTestRecordHex(const MessageStartChars& start, const uint256& hash, uint64_t count)
{
    DataStream ss;
    ss << node::SnapshotMetadata{start, hash, count};
    return HexStr(std::span<const std::byte>{ss});
}

// An unreadable file gives a 12-character marker, which cannot equal the 32-byte contents the
// tests expect.
std::string SnapshotTestReadFile(const fs::path& p)
{
    const auto [ok, bytes] = ReadFileBytes(p);
    return ok ? bytes : std::string{"<unreadable>"};
}

} // namespace

TEST(SnapshotMetadataTest, RecordRoundTrip)
{
    const uint256 base{SnapshotTestHash(0x10)};
    const std::string hex{SnapshotTestRecordHex(SNAPSHOT_TEST_MAIN, base, 0x0102030405060708)};
    // The layout is 5 magic bytes, a 2-byte version, 4 network bytes, the 32-byte hash as stored
    // and an 8-byte count, 51 bytes in all. Version and count are little-endian, so version 2
    // appears as 0200.
    EXPECT_EQ(hex, "7574786fff" "0200" + HexStr(SNAPSHOT_TEST_MAIN) + HexStr(base) + "0807060504030201");
    EXPECT_EQ(hex.size(), 2u * 51);

    DataStream ss{ParseHex(hex)};
    // The reader is built with the node's own start bytes, since the network check happens while
    // the record is being read.
    node::SnapshotMetadata read{SNAPSHOT_TEST_MAIN};
    ss >> read;
    EXPECT_EQ(read.m_base_hash, base);
    EXPECT_EQ(read.m_coin_count, 0x0102030405060708u);
    EXPECT_TRUE(ss.empty());
    EXPECT_EQ(read.m_known_versions, (std::set<uint16_t>{2}));
}

TEST(SnapshotMetadataTest, RecordsAreCheckedInOrderBeforeHashAndCount)
{
    const std::string good{SnapshotTestRecordHex(SNAPSHOT_TEST_REGTEST, SnapshotTestHash(1), 77)};
    // 22 hex digits are the 11 bytes of magic, version and network. In the same way substr(10)
    // below skips the magic, and substr(14) the magic and the version.
    const std::string tail{good.substr(22)}; // base hash and count
    const std::string unrecognized{"This snapshot has been created for an unrecognized network. This could be a custom "
                                   "signet, a new testnet or possibly caused by data corruption."};
    struct Case {
        const char* name;
        std::string record;
        MessageStartChars node;
        std::string error;
        size_t consumed; // bytes read before the failure
    };
    // Each row spoils one field and keeps the rest valid, so that only the named check can fail.
    // Version 512 is written 0002, low byte first; read the other way round it would pass as the
    // supported version 2.
    const Case cases[]{
        {"magic ending 0xfe", "7574786ffe" + good.substr(10), SNAPSHOT_TEST_REGTEST,
         "Invalid UTXO set snapshot magic bytes. Please check if this is indeed a snapshot file or if you are using "
         "an outdated snapshot format.",
         5},
        {"version 1", "7574786fff0100" + good.substr(14), SNAPSHOT_TEST_REGTEST,
         "Version of snapshot 1 does not match any of the supported versions.", 7},
        {"version 3", "7574786fff0300" + good.substr(14), SNAPSHOT_TEST_REGTEST,
         "Version of snapshot 3 does not match any of the supported versions.", 7},
        {"version 512", "7574786fff0002" + good.substr(14), SNAPSHOT_TEST_REGTEST,
         "Version of snapshot 512 does not match any of the supported versions.", 7},
        {"another known network", good, SNAPSHOT_TEST_MAIN,
         "The network of the snapshot (regtest) does not match the network of this node (main).", 11},
        {"an unknown network", "7574786fff0200" + HexStr(SNAPSHOT_TEST_UNKNOWN) + tail, SNAPSHOT_TEST_MAIN, unrecognized, 11},
        {"a node whose own network has no name", good, SNAPSHOT_TEST_UNKNOWN, unrecognized, 11},
    };
    for (const Case& c : cases) {
        DataStream ss{ParseHex(c.record)};
        node::SnapshotMetadata read{c.node};
        try {
            ss >> read;
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const std::ios_base::failure& e) {
            // Only the beginning is compared, because the standard library may append its own text
            // to the message of a failure.
            EXPECT_EQ(std::string{e.what()}.substr(0, c.error.size()), c.error) << c.name;
        }
        // Each field is checked as soon as it is read: a bad magic leaves 51 - 5 = 46 bytes in the
        // stream, a bad network 51 - 11 = 40.
        EXPECT_EQ(ss.size(), 51 - c.consumed) << c.name;
        // A refused record leaves the hash and the count at their defaults, so nothing from it can
        // be mistaken for a result.
        EXPECT_TRUE(read.m_base_hash.IsNull()) << c.name;
        EXPECT_EQ(read.m_coin_count, 0u) << c.name;
    }

    // The same record is accepted by a node of its own network, including one whose network has no
    // name.
    for (const MessageStartChars& start : {SNAPSHOT_TEST_REGTEST, SNAPSHOT_TEST_UNKNOWN}) {
        DataStream ss{ParseHex(SnapshotTestRecordHex(start, SnapshotTestHash(1), 77))};
        node::SnapshotMetadata read{start};
        ss >> read;
        EXPECT_EQ(read.m_coin_count, 77u);
    }
}

TEST(SnapshotMetadataTest, RecordCutInsideTheCountFailsWithTheFilesEndOfFile)
{
    TempDir dir{"tw_snapmeta"};
    const std::vector<unsigned char> bytes{ParseHex(SnapshotTestRecordHex(SNAPSHOT_TEST_MAIN, SnapshotTestHash(3), 9))};
    const fs::path path{dir / "utxo.dat"};
    // The count starts at byte 5 + 2 + 4 + 32 = 43, so 47 bytes leave four of its eight. All the
    // earlier fields are whole and pass their checks, and the failure comes from the file layer.
    ASSERT_TRUE(WriteFileBytes(path, std::string(bytes.begin(), bytes.begin() + 47)));
    AutoFile file{fsbridge::fopen(path, "rb")};
    ASSERT_FALSE(file.IsNull());
    node::SnapshotMetadata read{SNAPSHOT_TEST_MAIN};
    try {
        file >> read;
        ADD_FAILURE() << "no failure";
    } catch (const std::ios_base::failure& e) {
        EXPECT_EQ(std::string{e.what()}.substr(0, 25), "AutoFile::read: end of fi");
    }
}

TEST(SnapshotChainstateDirTest, FoundWhateverItsFileType)
{
    TempDir dir{"tw_snapdir"};
    // Neither an empty data directory nor one holding only the normal chainstate counts as having
    // a snapshot.
    EXPECT_EQ(node::FindSnapshotChainstateDir(dir.path()), std::nullopt);
    fs::create_directories(dir / "chainstate");
    EXPECT_EQ(node::FindSnapshotChainstateDir(dir.path()), std::nullopt);

    // A regular file of that name is found as well, so a result does not tell the caller that the
    // path is a directory.
    ASSERT_TRUE(WriteFileBytes(dir / "chainstate_snapshot", "x"));
    EXPECT_EQ(node::FindSnapshotChainstateDir(dir.path()), dir / "chainstate_snapshot");
    fs::remove(dir / "chainstate_snapshot");
    fs::create_directories(dir / "chainstate_snapshot");
    EXPECT_EQ(node::FindSnapshotChainstateDir(dir.path()), dir / "chainstate_snapshot");
}

TEST(SnapshotBaseBlockhashTest, WriteReadAndDamagedFiles)
{
    TempDir dir{"tw_snapbase"};
    const fs::path chaindir{dir / "chainstate_snapshot"};
    const fs::path file{chaindir / "base_blockhash"};
    const std::string file_str{fs::PathToString(file)}, dir_str{fs::PathToString(chaindir)};
    {
        LogCapture log;
        EXPECT_EQ(node::ReadSnapshotBaseBlockhash(chaindir), std::nullopt);
        EXPECT_TRUE(log.Contains("[snapshot] cannot read base blockhash: no chainstate dir exists at path " + dir_str));
        // Nothing to write into: reported, not thrown.
        EXPECT_FALSE(node::WriteSnapshotBaseBlockhash(chaindir, SnapshotTestHash(1)));
        EXPECT_TRUE(log.Contains("[snapshot] failed to open base blockhash file for writing: " + file_str));
    }
    fs::create_directories(chaindir);
    {
        LogCapture log;
        // A directory without the file gives nullopt and a log line, just like a missing
        // directory; only the wording of the log tells the two apart.
        EXPECT_EQ(node::ReadSnapshotBaseBlockhash(chaindir), std::nullopt);
        EXPECT_TRUE(log.Contains("[snapshot] snapshot chainstate dir is malformed! no base blockhash file exists at path " +
                                 file_str + ". Try deleting " + dir_str + " and calling loadtxoutset again?"));
    }

    // Exactly the 32 bytes as stored, replaced whole by a second write.
    const uint256 a{SnapshotTestHash(0x20)}, b{SnapshotTestHash(0x40)};
    ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(chaindir, a));
    // The file holds the raw bytes in memory order, with no length prefix and no hex.
    EXPECT_EQ(SnapshotTestReadFile(file), std::string(reinterpret_cast<const char*>(a.data()), 32));
    ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(chaindir, b));
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(chaindir), b);
    // No temporary may remain beside the file after a completed write.
    EXPECT_FALSE(fs::exists(chaindir / "base_blockhash.tmp"));

    // 33 bytes: the first 32, with a warning.
    {
        ASSERT_TRUE(WriteFileBytes(file, std::string(reinterpret_cast<const char*>(a.data()), 32) + "z"));
        LogCapture log;
        EXPECT_EQ(node::ReadSnapshotBaseBlockhash(chaindir), a);
        EXPECT_TRUE(log.Contains("[snapshot] unexpected trailing data in " + file_str));
    }
    // 31 bytes: the read fails.
    {
        // A short file throws, unlike a missing one, which gives nullopt: callers have to be ready
        // for both.
        ASSERT_TRUE(WriteFileBytes(file, std::string(reinterpret_cast<const char*>(a.data()), 31)));
        try {
            (void)node::ReadSnapshotBaseBlockhash(chaindir);
            ADD_FAILURE() << "no failure";
        } catch (const std::ios_base::failure& e) {
            EXPECT_EQ(std::string{e.what()}.substr(0, 25), "AutoFile::read: end of fi");
        }
    }
}

namespace {

// The two hashes run from 0x01 to 0x20 and from 0x81 to 0xa0. They differ at each byte position,
// so a file mixed from both would match neither.
uint256 SnapshotKillA() { return SnapshotTestHash(0x01); }
uint256 SnapshotKillB() { return SnapshotTestHash(0x81); }

/** The child: writes the two hashes in turn as the base hash of the directory args[0] until killed. */
void SnapshotWriteUntilKilled(const std::vector<std::string>& args, const ChildReport& report)
{
    // The exit codes tell a wrong call (2) from a failed write (3). Either one makes the parent's
    // WIFSIGNALED check fail, and the printed status shows which it was.
    if (args.size() != 1) _exit(2);
    const fs::path chaindir{fs::u8path(args[0])};
    const uint256 a{SnapshotKillA()}, b{SnapshotKillB()};
    // Sent before the first write, so the parent starts its countdown to the kill only when the
    // loop is about to run.
    report(1);
    for (uint64_t i = 0;; ++i) {
        // Round 0 writes b over the a that the parent stored; after that the two alternate, so
        // each write changes the contents.
        if (!node::WriteSnapshotBaseBlockhash(chaindir, i % 2 ? a : b)) _exit(3);
    }
}
// The parent starts this part by the same string in its ChildCall, so the two names must change
// together.
const ChildPartRegistration SNAPSHOT_WRITE_UNTIL_KILLED{"SnapshotBaseBlockhashTest.WriteUntilKilled", &SnapshotWriteUntilKilled};

} // namespace

TEST(SnapshotBaseBlockhashTest, KilledWriterLeavesTheOldOrTheNewFile)
{
    TempDir dir{"tw_snapkill"};
    const fs::path chaindir{dir / "chainstate_snapshot"};
    fs::create_directories(chaindir);
    const uint256 a{SnapshotKillA()}, b{SnapshotKillB()};
    // A complete file exists before the first kill, so each later read has to find a value;
    // nullopt would mean that a write had removed the old file too early.
    ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(chaindir, a));
    // A fixed seed repeats the same delays in each run, though where a kill lands still depends on
    // scheduling.
    std::mt19937_64 rng{42};
    for (int round = 0; round < 12; ++round) {
        // The kill comes 0 to 2,999 microseconds after the report. All rounds share one directory,
        // so whatever a killed child leaves behind is there when the next one starts.
        const KilledChild child = RunAndKillChild(ChildCall{.part = "SnapshotBaseBlockhashTest.WriteUntilKilled", .args = {fs::PathToString(chaindir)}},
                                                  /*reports_before_kill=*/1, std::chrono::microseconds{rng() % 3000});
        ASSERT_EQ(child.last_report, 1u) << "round " << round;
        ASSERT_TRUE(WIFSIGNALED(child.status)) << "round " << round << " status " << child.status;
        const std::optional<uint256> got{node::ReadSnapshotBaseBlockhash(chaindir)};
        ASSERT_TRUE(got) << "round " << round;
        EXPECT_TRUE(*got == a || *got == b) << "round " << round;
        // The size is checked separately because the reader accepts trailing bytes with just a
        // warning, so a correct hash alone would not prove an intact file.
        EXPECT_EQ(SnapshotTestReadFile(chaindir / "base_blockhash").size(), 32u) << "round " << round;
    }
    // A temporary left by a killed writer does not stand in the way of the next write.
    ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(chaindir, b));
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(chaindir), b);
}

// A snapshot chainstate's base hash goes into its own coins database's directory.
TEST(SnapshotBaseBlockhashTest, WrittenForASnapshotChainstate)
{
    TestChainmanEnv env;
    auto chainman = env.Make();
    LOCK(cs_main);
    const uint256 base{uint256{0x77}};
    Chainstate& snapshot = chainman->AddChainstate(base);
    // The base hash given to AddChainstate marks this as a snapshot chainstate, and its database
    // goes to "chainstate_snapshot" although the name passed here is "chainstate".
    snapshot.InitCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false, "chainstate");
    ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(snapshot));
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(env.dir / "chainstate_snapshot"), base);
    EXPECT_FALSE(fs::exists(env.dir / "chainstate" / "base_blockhash"));

    // Without a snapshot base, or without a directory, the caller broke an invariant.
    Chainstate& normal = chainman->AddChainstate();
    normal.InitCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);
    // The failure text must name the violated condition, here the missing base hash. The lambda
    // carries its own lock annotation because the thread-safety analysis does not extend the lock
    // held outside into its body.
    EXPECT_NE(CheckFailureText([&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { (void)node::WriteSnapshotBaseBlockhash(normal); }).find("snapshot_chainstate.m_from_snapshot_blockhash"),
              std::string::npos);
    // A second environment with its own directory is needed: the first already has a
    // "chainstate_snapshot" on disk, which would defeat the last check.
    TestChainmanEnv mem_env;
    auto mem_chainman = mem_env.Make();
    Chainstate& in_memory = mem_chainman->AddChainstate(base);
    in_memory.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
    // A database in memory has no directory, so the check on the path fails even though a base
    // hash is set.
    EXPECT_NE(CheckFailureText([&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { (void)node::WriteSnapshotBaseBlockhash(in_memory); }).find("chaindir"), std::string::npos);
    EXPECT_FALSE(fs::exists(mem_env.dir / "chainstate_snapshot"));
}
