// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <addrdb.h>
#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <common/args.h>
#include <common/settings.h>
#include <hash.h>
#include <net_types.h>
#include <netaddress.h>
#include <netbase.h>
#include <netgroup.h>
#include <protocol.h>
#include <random.h>
#include <streams.h>
#include <test/util/addrman.h>
#include <test/util/chainselect.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <tinyformat.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Tests the files that keep peer addresses, anchors and bans: their exact bytes or text, and what
// loading does when a file is missing, damaged, too new or blocked by a directory. The fixture
// gives each test a data directory of its own on regtest. Most tests write a file through the code
// under test or by hand, change it on disk, load it again and compare the result with the captured
// log and the files left behind. The last test has a child process rewrite two of the files and
// kills it at random moments, to show that a reader finds a whole file each time.
NodeSeconds AddrDbNow() { return std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now()); }

std::string AddrDbReadAll(const fs::path& path)
{
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

void AddrDbWriteAll(const fs::path& path, const std::string& bytes)
{
    // The stream closes as the function returns, so the bytes are in the file before the caller
    // reads it. Truncation matters when a shorter text replaces a longer one, as in the cut-off
    // peers file.
    std::ofstream file{path, std::ios::binary | std::ios::trunc};
    file << bytes;
}

/** A hashed file around the payload: the selected network's message start, payload, checksum. */
std::string AddrDbHashedFile(const DataStream& payload)
{
    DataStream all;
    all << Params().MessageStart();
    all.write(std::span{payload.data(), payload.size()});
    // Hashed before the checksum is appended, so the checksum covers the message start as well as
    // the payload.
    const uint256 hash = Hash(std::span{UCharCast(all.data()), all.size()});
    all << hash;
    return all.str();
}

/** Files in the directory whose names start with the prefix. */
std::vector<std::string> AddrDbFilesStartingWith(const fs::path& dir, const std::string& prefix)
{
    std::vector<std::string> names;
    // Directory order is unspecified. The callers expect exactly one name, so they need no
    // sorting; a test expecting several would.
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = fs::PathToString(entry.path().filename());
        if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
}

/** A deterministic manager with a few new and tried entries. */
std::unique_ptr<AddrMan> AddrDbFilled(const NetGroupManager& netgroup, int count)
{
    auto addrman = std::make_unique<AddrMan>(netgroup, /*deterministic=*/true, 0);
    for (int i = 0; i < count; ++i) {
        const CService service = LookupNumeric(strprintf("%d.%d.3.4", 1 + i, 1 + i), 8333);
        addrman->Add({CAddress{service, NODE_NETWORK, AddrDbNow()}}, LookupNumeric(strprintf("%d.1.1.1", 2 + i), 0));
        // Marks one entry in five as good: with 50 entries these are 0, 5 and so on up to 45, ten
        // in all; with 5 it is just the first.
        if (i % 5 == 0) addrman->Good(service, AddrDbNow() - 1h);
    }
    return addrman;
}

//! The peers the killed writer writes.
constexpr int ADDRDB_KILLED_PEERS{200};

/** In a child: rewrites the peers file args[0] and the ban list of base args[1] (whose bans differ
 *  by round, args[2]) until it is killed; reports once it starts. */
void AddrDbRewriteUntilKilled(const std::vector<std::string>& args, const ChildReport& report)
{
    // The files start with the selected network's message start, so the child has to select the
    // same chain as the fixture, or the parent's read would fail on the magic number.
    const SelectedChain regtest{ChainType::REGTEST};
    const NetGroupManager netgroup{{}};
    const auto addrman = AddrDbFilled(netgroup, ADDRDB_KILLED_PEERS);
    const fs::path peers{fs::PathFromString(args.at(0))};
    const fs::path base{fs::PathFromString(args.at(1))};
    const int round{std::stoi(args.at(2))};
    // Sent after the manager is filled, so that the delay before the kill is spent on writing and
    // not on this preparation.
    report(1);
    banmap_t bans;
    for (uint32_t i = 0;; ++i) {
        // A failed write ends the child with an ordinary exit. The parent tells this from a kill
        // with WIFSIGNALED and fails the test.
        if (!SerializeFileDB("peers", peers, *addrman)) _exit(1);
        // Pass 0 bans 1.0.R.1 and pass 200 bans 1.1.R.1, where R is the round. A subnet repeats
        // only after 200 * 256 = 51200 passes, so until then the list, and the file, grows with
        // each pass.
        bans[CSubNet{LookupNumeric(strprintf("%d.%d.%d.1", 1 + i % 200, (i / 200) % 256, round), 0)}] =
            CBanEntry{.m_version = 1, .m_create_time = 1, .m_ban_until = 2'000'000'000};
        if (!CBanDB{base}.Write(bans)) _exit(1);
    }
}
// The name must equal the part given in the ChildCall of KilledWritersLeaveWholeFiles, since that
// string is what selects this function.
const ChildPartRegistration ADDRDB_REWRITE_UNTIL_KILLED{"AddrDbTest.RewriteUntilKilled", &AddrDbRewriteUntilKilled};

// Fixture built anew for each test, so no file or option carries over from one test to the next.
// The directory is the first member and is therefore destroyed last, after everything that may
// refer to paths in it.
class AddrDbTest : public ::testing::Test
{
protected:
    TempDir dir;
    const SelectedChain regtest{ChainType::REGTEST};
    NetGroupManager netgroup{{}};
    ArgsManager args;
    fs::path netdir;

    // Points -datadir at the temporary directory and creates the network's own subdirectory,
    // because several tests put files there before any code under test has run. A failed assertion
    // here keeps the test body from running.
    void SetUp() override
    {
        args.ForceString("-datadir", fs::PathToString(dir.path()));
        netdir = args.DataDirPath(/*net_specific=*/true);
        ASSERT_FALSE(netdir.empty());
        fs::create_directories(netdir);
    }

    std::unique_ptr<AddrMan> Filled(int count = 50) const { return AddrDbFilled(netgroup, count); }

    std::unique_ptr<AddrMan> Empty() const { return std::make_unique<AddrMan>(netgroup, false, 100); }

    /** The text of what ReadHashedFile throws, or "" on success. */
    std::string ReadError(const fs::path& path) const
    {
        // A fresh manager for every read, so a load that failed half way cannot influence the next
        // one.
        auto addrman = Empty();
        try {
            ReadHashedFile(path, *addrman);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

} // namespace

// Compares peers.dat byte for byte with a file assembled by hand, then damages the checksum, the
// message start and the length in turn to see which error each gives.
TEST_F(AddrDbTest, HashedFileLayoutAndChecks)
{
    const auto addrman = Filled();
    const fs::path path = netdir / "peers.dat";
    ASSERT_TRUE(SerializeFileDB("peers", path, *addrman));
    // Nothing but the target is left behind.
    EXPECT_EQ(AddrDbFilesStartingWith(netdir, "peers"), std::vector<std::string>{"peers.dat"});

    DataStream payload;
    // Serialises the manager a second time. The comparison with the file holds only while nothing
    // changes the manager between the two.
    payload << *addrman;
    const std::string bytes = AddrDbReadAll(path);
    ASSERT_EQ(bytes, AddrDbHashedFile(payload));
    EXPECT_EQ(bytes.substr(0, 4), std::string(reinterpret_cast<const char*>(Params().MessageStart().data()), 4));

    EXPECT_EQ(ReadError(path), "");
    auto loaded = Empty();
    ReadHashedFile(path, *loaded);
    EXPECT_EQ(loaded->Size(), addrman->Size());

    // Bytes after the checksum are never read.
    AddrDbWriteAll(path, bytes + "trailing garbage");
    EXPECT_EQ(ReadError(path), "");

    // The last byte belongs to the checksum, so the payload itself is intact and only the final
    // comparison can fail.
    std::string last_flipped = bytes;
    last_flipped.back() ^= 0x01;
    AddrDbWriteAll(path, last_flipped);
    EXPECT_EQ(ReadError(path), "Checksum mismatch, data corrupted");

    // Changing the first byte also makes the checksum wrong. Getting the magic number error shows
    // that the message start is checked first.
    std::string first_flipped = bytes;
    first_flipped.front() ^= 0x01;
    AddrDbWriteAll(path, first_flipped);
    EXPECT_EQ(ReadError(path), "Invalid network magic number");

    // Another network's file.
    {
        const SelectedChain main{ChainType::MAIN};
        EXPECT_EQ(ReadError(path), "Invalid network magic number");
    }

    // Leaves 22 of the checksum's 32 bytes. The error text is not pinned, only that there is one.
    AddrDbWriteAll(path, bytes.substr(0, bytes.size() - 10));
    EXPECT_NE(ReadError(path), "");

    auto none = Empty();
    // A missing file has an exception type of its own, which lets a caller create a new file in
    // this case and still refuse a corrupt one.
    EXPECT_THROW(ReadHashedFile(netdir / "missing.dat", *none), DbNotFoundError);
}

// Makes writes fail at different stages, at creating the temporary and at replacing the target,
// and checks that what stood at the target survives and no temporary stays behind.
TEST_F(AddrDbTest, FailedWritesKeepTheTarget)
{
    const auto addrman = Filled(5);
    {
        // The temporary cannot be created: its directory does not exist.
        LogCapture log;
        EXPECT_FALSE(SerializeFileDB("peers", netdir / "absent" / "peers.dat", *addrman));
        // The temporary sits beside its target and is named after the prefix plus four hexadecimal
        // digits. These vary from run to run, so the line is matched by pattern.
        const std::regex line{"SerializeFileDB: Failed to open file .*/absent/peers\\.[0-9a-f]{4}\n"};
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_TRUE(std::regex_search(log.lines[0], line)) << log.lines[0];
    }
    {
        // The target is a directory with something in it: the rename fails.
        const fs::path target = netdir / "peers.dat";
        // A regular file cannot be renamed over a directory. The temporary has been written by
        // then, so the listing below also proves that it was removed after the failure.
        fs::create_directories(target / "inside");
        LogCapture log;
        EXPECT_FALSE(SerializeFileDB("peers", target, *addrman));
        EXPECT_TRUE(log.Contains("SerializeFileDB: Rename-into-place failed\n"));
        EXPECT_TRUE(fs::is_directory(target / "inside"));
        EXPECT_EQ(AddrDbFilesStartingWith(netdir, "peers"), std::vector<std::string>{"peers.dat"});
    }
    {
        // A ban list whose target cannot be replaced keeps it and reports the failure.
        const fs::path base = netdir / "banlist";
        // The ban list adds .json to its base path, so the obstacle has to stand at banlist.json,
        // and the temporary to look for is banlist.json.tmp.
        fs::create_directories(netdir / "banlist.json" / "inside");
        CBanDB db{base};
        LogCapture log;
        EXPECT_FALSE(db.Write({}));
        EXPECT_TRUE(log.Contains("Unable to write settings file"));
        EXPECT_TRUE(fs::is_directory(netdir / "banlist.json" / "inside"));
        EXPECT_FALSE(fs::exists(netdir / "banlist.json.tmp"));
    }
}

// Covers a first start, which must log the creation and leave a readable empty file, and then a
// second start that loads what was saved in between.
TEST_F(AddrDbTest, LoadAddrmanCreatesAMissingFile)
{
    const fs::path path = netdir / "peers.dat";
    LogCapture log;
    auto result = LoadAddrman(netgroup, args);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)->Size(), 0u);
    EXPECT_TRUE(log.Contains(strprintf("Creating peers.dat because the file was not found (\"%s\")\n",
                                       fs::PathToString(path))));
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(ReadError(path), "");

    // Next start: the file is read.
    const auto filled = Filled();
    // Replaces the empty file that the first load created; the sizes compared below would differ
    // if the second load ignored it.
    ASSERT_TRUE(DumpPeerAddresses(args, *filled));
    LogCapture log2;
    auto again = LoadAddrman(netgroup, args);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->Size(), filled->Size());
    EXPECT_TRUE(log2.Contains(strprintf("Loaded %i addresses from peers.dat  ", filled->Size())));
}

// An incompatible file is not an error as long as it can be moved to peers.dat.bak: loading then
// continues with an empty manager. Only a failed move stops it.
TEST_F(AddrDbTest, LoadAddrmanSetsAnIncompatibleFileAside)
{
    const fs::path path = netdir / "peers.dat";
    DataStream payload;
    // The second byte is the compat value. 37 passes the minimum of 32, which the corrupt-file
    // test misses with 31, but is more than this reader supports, so the file counts as
    // incompatible and not as corrupt.
    payload << uint8_t{5} << uint8_t{37} << uint256::ONE;
    const std::string newer = AddrDbHashedFile(payload);

    // The backup cannot be put in place: start-up must stop with the message.
    AddrDbWriteAll(path, newer);
    // A directory with content in the backup's place makes the rename fail. It has to be removed
    // again before the second half can succeed.
    fs::create_directories(netdir / "peers.dat.bak" / "inside");
    auto blocked = LoadAddrman(netgroup, args);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(util::ErrorString(blocked).original,
              "Failed to rename invalid peers.dat file. Please move or delete it and try again.");
    EXPECT_EQ(AddrDbReadAll(path), newer);
    fs::remove_all(netdir / "peers.dat.bak");

    // An older backup is replaced.
    AddrDbWriteAll(netdir / "peers.dat.bak", "old backup");
    LogCapture log;
    auto result = LoadAddrman(netgroup, args);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)->Size(), 0u);
    // The backup holds the incompatible file unchanged, which also shows that the older backup was
    // overwritten and not kept under another name.
    EXPECT_EQ(AddrDbReadAll(netdir / "peers.dat.bak"), newer);
    EXPECT_TRUE(log.Contains(strprintf("Creating new peers.dat because the file version was not compatible (\"%s\"). "
                                       "Original backed up to peers.dat.bak\n",
                                       fs::PathToString(path))));
    EXPECT_EQ(ReadError(path), "");
}

// Unlike an incompatible file, a corrupt one is neither moved nor replaced: loading fails with a
// message that names the cause and the path.
TEST_F(AddrDbTest, LoadAddrmanRefusesACorruptFile)
{
    const fs::path path = netdir / "peers.dat";
    const auto filled = Filled();
    ASSERT_TRUE(DumpPeerAddresses(args, *filled));
    std::string bytes = AddrDbReadAll(path);
    bytes.back() ^= 0x10;
    AddrDbWriteAll(path, bytes);

    auto result = LoadAddrman(netgroup, args);
    ASSERT_FALSE(result);
    EXPECT_EQ(util::ErrorString(result).original,
              strprintf("Invalid or corrupt peers.dat (Checksum mismatch, data corrupted). If you believe this is a "
                        "bug, please report it to https://tarnwick.invalid/issues. As a workaround, you can move the "
                        "file (\"%s\") out of the way (rename, move, or delete) to have a new one created on the next "
                        "start.",
                        fs::PathToString(path)));
    // The file is left for the user to look at.
    EXPECT_EQ(AddrDbReadAll(path), bytes);

    // A payload error reaches the message with its own text.
    DataStream payload;
    // 31 is one below the lowest compat value allowed. The file around it carries a correct
    // checksum, so the payload is the only thing wrong with it.
    payload << uint8_t{4} << uint8_t{31};
    AddrDbWriteAll(path, AddrDbHashedFile(payload));
    auto low = LoadAddrman(netgroup, args);
    ASSERT_FALSE(low);
    EXPECT_NE(util::ErrorString(low).original.find(
                  "Invalid or corrupt peers.dat (Corrupted addrman database: The compat value (31) is lower than the "
                  "expected minimum value 32.)"),
              std::string::npos);
}

// Checks the options LoadAddrman reads: -checkaddrman is limited to the range 0 to 1,000,000, and
// -test=addrman makes the salt predictable.
TEST_F(AddrDbTest, LoadAddrmanSettings)
{
    struct Case {
        int64_t option;
        int32_t ratio;
    };
    // -5 is raised to 0, 7 passes unchanged, and 5,000,000,000, which does not fit the 32-bit
    // ratio, ends at the upper limit. The first pass creates peers.dat and the later ones read it,
    // so the ratio is checked on both paths.
    for (const Case& c : {Case{-5, 0}, Case{0, 0}, Case{7, 7}, Case{1'000'000, 1'000'000}, Case{5'000'000'000, 1'000'000}}) {
        args.ForceSetting("-checkaddrman", c.option);
        auto result = LoadAddrman(netgroup, args);
        ASSERT_TRUE(result);
        EXPECT_EQ(AddrManTestAccess{**result}.CheckRatio(), c.ratio) << c.option;
    }
    args.ForceSetting("-checkaddrman", 0);

    const AddrMan deterministic{netgroup, /*deterministic=*/true, 0};
    // With the file gone, LoadAddrman has to set up a new manager, so the salt compared below is
    // freshly chosen. The same removal is needed before the -test case.
    fs::remove(netdir / "peers.dat");
    auto random_salt = LoadAddrman(netgroup, args);
    ASSERT_TRUE(random_salt);
    EXPECT_NE(AddrManTestAccess{**random_salt}.Salt(), AddrManTestAccess{const_cast<AddrMan&>(deterministic)}.Salt());

    // The option holds a list of names, hence the array even for one value. With "addrman" in it,
    // the salt equals that of a manager built as deterministic.
    UniValue tests{UniValue::VARR};
    tests.push_back("addrman");
    args.ForceSetting("-test", tests);
    fs::remove(netdir / "peers.dat");
    auto fixed = LoadAddrman(netgroup, args);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(AddrManTestAccess{**fixed}.Salt(), AddrManTestAccess{const_cast<AddrMan&>(deterministic)}.Salt());
}

// Reading anchors deletes the file whether or not its content is usable, so every further case has
// to write it again first.
TEST_F(AddrDbTest, AnchorsAreReadOnce)
{
    const fs::path path = netdir / "anchors.dat";
    std::vector<CAddress> anchors;
    for (int i = 1; i <= 4; ++i) {
        anchors.emplace_back(LookupNumeric(strprintf("%d.2.3.4", i), 8333 + i), ServiceFlags(NODE_NETWORK | NODE_WITNESS),
                             NodeSeconds{std::chrono::seconds{1700000000 + i}});
    }
    CNetAddr onion;
    // A Tor address made from a 32-byte key. It does not fit the older 16-byte address form, so
    // the list survives only if the records use addrv2.
    ASSERT_TRUE(onion.SetSpecial(EncodeOnionName(std::vector<uint8_t>(32, 9))));
    anchors.emplace_back(CService{onion, 9050}, NODE_NETWORK, NodeSeconds{1700000100s});
    {
        LogCapture log;
        DumpAnchors(path, anchors);
        EXPECT_TRUE(log.Contains("DumpAnchors: Flush 5 outbound block-relay-only peer addresses to anchors.dat started\n"));
        EXPECT_TRUE(log.Contains("DumpAnchors: Flush 5 outbound block-relay-only peer addresses to anchors.dat completed ("));
    }
    // The payload: a count and the records in the addrv2 disk form.
    DataStream payload;
    payload << CAddress::V2_DISK(anchors);
    // The count 5 takes a single byte, at index 0. Indexes 1 and 4 are thus the first and fourth
    // bytes of the first record.
    EXPECT_EQ(payload[1], std::byte{0x60});
    EXPECT_EQ(payload[4], std::byte{0x20});
    EXPECT_EQ(AddrDbReadAll(path), AddrDbHashedFile(payload));

    LogCapture log;
    const std::vector<CAddress> read = ReadAnchors(path);
    ASSERT_EQ(read.size(), 5u);
    for (size_t i = 0; i < read.size(); ++i) {
        // The cast limits the comparison to address and port; services and time follow on their
        // own lines, so a failure names the field that was lost.
        EXPECT_EQ(static_cast<const CService&>(read[i]), static_cast<const CService&>(anchors[i]));
        EXPECT_EQ(read[i].nServices, anchors[i].nServices);
        EXPECT_EQ(read[i].nTime, anchors[i].nTime);
    }
    EXPECT_TRUE(log.Contains("Loaded 5 addresses from \"anchors.dat\"\n"));
    EXPECT_FALSE(fs::exists(path));

    // A wrong hash: nothing, silently, and the file is gone too.
    DumpAnchors(path, anchors);
    std::string bytes = AddrDbReadAll(path);
    // The fifth byte from the end lies inside the 32-byte checksum, so the records are whole and
    // only the hash is wrong.
    bytes[bytes.size() - 5] ^= 0x40;
    AddrDbWriteAll(path, bytes);
    LogCapture quiet;
    EXPECT_TRUE(ReadAnchors(path).empty());
    EXPECT_TRUE(quiet.Text().empty()) << quiet.Text();
    EXPECT_FALSE(fs::exists(path));

    // A missing file.
    EXPECT_TRUE(ReadAnchors(path).empty());

    // A count far beyond the data allocates nothing for it and fails.
    DataStream huge;
    // The count is followed by no records, while the checksum is correct, so the missing records
    // are the only reason for the read to fail.
    WriteCompactSize(huge, 30'000'000);
    AddrDbWriteAll(path, AddrDbHashedFile(huge));
    EXPECT_TRUE(ReadAnchors(path).empty());
    EXPECT_FALSE(fs::exists(path));
}

// Pins the text of banlist.json down to indentation and key order, first for an empty list and
// then for two bans, and reads the second one back.
TEST_F(AddrDbTest, BanListFileText)
{
    const fs::path base = netdir / "banlist";
    CBanDB db{base};
    const std::string warning{"    \"_warning_\": \"This file is automatically generated and updated by Tarnwick. Please do "
                              "not edit this file while the node is running, as any changes might be ignored or "
                              "overwritten.\",\n"};
    ASSERT_TRUE(db.Write({}));
    EXPECT_EQ(AddrDbReadAll(netdir / "banlist.json"), "{\n" + warning + "    \"banned_nets\": [\n    ]\n}\n");

    banmap_t bans;
    bans[LookupSubNet("10.0.0.0/8")] = CBanEntry{.m_version = 1, .m_create_time = 1700000000, .m_ban_until = 1700086400};
    // Inserted second but written first, because the file follows the order of the map's keys. A
    // bare address becomes a /32 subnet. The end time is the largest 64-bit signed value and must
    // come back without rounding.
    bans[LookupSubNet("1.2.3.4")] = CBanEntry{.m_version = 1, .m_create_time = 1700000001, .m_ban_until = 9223372036854775807};
    ASSERT_TRUE(db.Write(bans));
    EXPECT_EQ(AddrDbReadAll(netdir / "banlist.json"),
              "{\n" + warning +
                  "    \"banned_nets\": [\n"
                  "        {\n"
                  "            \"version\": 1,\n"
                  "            \"ban_created\": 1700000001,\n"
                  "            \"banned_until\": 9223372036854775807,\n"
                  "            \"address\": \"1.2.3.4/32\"\n"
                  "        },\n"
                  "        {\n"
                  "            \"version\": 1,\n"
                  "            \"ban_created\": 1700000000,\n"
                  "            \"banned_until\": 1700086400,\n"
                  "            \"address\": \"10.0.0.0/8\"\n"
                  "        }\n"
                  "    ]\n"
                  "}\n");
    EXPECT_FALSE(fs::exists(netdir / "banlist.json.tmp"));

    banmap_t read;
    ASSERT_TRUE(db.Read(read));
    ASSERT_EQ(read.size(), 2u);
    for (const auto& [subnet, entry] : bans) {
        ASSERT_TRUE(read.contains(subnet));
        EXPECT_EQ(read[subnet].m_create_time, entry.m_create_time);
        EXPECT_EQ(read[subnet].m_ban_until, entry.m_ban_until);
        EXPECT_EQ(read[subnet].m_version, 1);
    }
}

// Separates two kinds of bad input: an entry with an unknown version or an unparseable address is
// dropped and the rest is kept, while a wrong JSON type or structure makes the whole read fail.
TEST_F(AddrDbTest, BanListReadingDropsAndRefuses)
{
    const fs::path base = netdir / "banlist";
    const fs::path json = netdir / "banlist.json";
    CBanDB db{base};
    banmap_t bans;
    EXPECT_FALSE(db.Read(bans)); // missing

    // The legacy file is only reported, and stays.
    AddrDbWriteAll(netdir / "banlist.dat", "old");
    AddrDbWriteAll(json, R"({"banned_nets": [
        {"version": 2, "ban_created": 1, "banned_until": 2, "address": "1.1.1.1"},
        {"version": 1, "ban_created": 1, "banned_until": 2, "address": "not an address"},
        {"version": 1, "ban_created": 5, "banned_until": 6, "address": "2.2.2.0/24"}]})");
    {
        LogCapture log;
        ASSERT_TRUE(db.Read(bans));
        EXPECT_TRUE(log.Contains(strprintf("banlist.dat ignored because it can only be read by Tarnwick version 22.x. "
                                           "Remove \"%s\" to silence this warning.\n",
                                           fs::PathToString(netdir / "banlist.dat"))));
        EXPECT_TRUE(log.Contains("Dropping entry with unknown version (2) from ban list\n"));
        EXPECT_TRUE(log.Contains("Dropping entry with unparseable address or subnet (not an address) from ban list\n"));
        // Three entries went in; the first fails on its version and the second on its address,
        // which leaves the /24.
        ASSERT_EQ(bans.size(), 1u);
        EXPECT_EQ(bans.begin()->first.ToString(), "2.2.2.0/24");
        EXPECT_TRUE(fs::exists(netdir / "banlist.dat"));
    }

    struct Case {
        std::string text;
        std::string line;
        std::string error; //!< the start of what the reader hands back
    };
    // The first two texts load as JSON objects and fail when the bans are taken out of them, so
    // the log says "Cannot parse". The other two fail earlier, as settings files, and are logged
    // as "Cannot load".
    const std::vector<Case> cases{
        {R"({"banned_nets": [{"version": 1, "ban_created": 1, "banned_until": 2, "address": 7}]})",
         strprintf("Cannot parse banlist %s: JSON value of type number is not of expected type string\n", fs::PathToString(json)),
         "JSON value of type number is not of expected type string"},
        {R"({"other": 1})",
         strprintf("Cannot parse banlist %s: JSON value is not an object or array as expected\n", fs::PathToString(json)),
         "JSON value is not an object or array as expected"},
        {R"([1, 2])", strprintf("Cannot load banlist %s: Found non-object value [1,2] in settings file %s\n",
                                fs::PathToString(json), fs::PathToString(json)),
         "Found non-object value [1,2] in settings file " + fs::PathToString(json)},
        {"{\"banned_nets\": [", strprintf("Cannot load banlist %s: Settings file %s does not contain valid JSON.",
                                         fs::PathToString(json), fs::PathToString(json)),
         "Settings file " + fs::PathToString(json) + " does not contain valid JSON."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        AddrDbWriteAll(json, c.text);
        LogCapture log;
        banmap_t out;
        std::string error;
        EXPECT_FALSE(db.Read(out, &error));
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        // Only the start is compared, since the reader may add further detail after it.
        EXPECT_TRUE(error.starts_with(c.error)) << error;
    }

    // A directory in the file's place can be replaced no more than read: the ban manager reports it
    // rather than run with a list that no stop would keep.
    fs::remove(json);
    fs::create_directories(json / "inside");
    {
        std::string error;
        banmap_t out;
        EXPECT_FALSE(db.Read(out, &error));
        // The reason is built from EISDIR because its wording belongs to the system library.
        EXPECT_EQ(error, "Failed reading settings file " + fs::PathToString(json) + ": " + std::generic_category().message(EISDIR));
        BanMan banman{base, nullptr, DEFAULT_MISBEHAVING_BANTIME};
        EXPECT_EQ(banman.UnusableFileError(), error);
    }
    fs::remove_all(json);
    {
        std::string error;
        banmap_t out;
        EXPECT_FALSE(db.Read(out, &error));
        // A missing file also gives false, so this text is what sets it apart from one that exists
        // but cannot be used.
        EXPECT_EQ(error, "it is missing");
    }

    // The ban manager replaces such a file with an empty list.
    AddrDbWriteAll(json, cases[0].text);
    fs::remove(netdir / "banlist.dat");
    {
        LogCapture log;
        BanMan banman{base, nullptr, DEFAULT_MISBEHAVING_BANTIME};
        EXPECT_TRUE(log.Contains("Recreating the banlist database\n"));
        // Here the unusable file could be replaced, so no error remains, in contrast to the
        // directory above.
        EXPECT_EQ(banman.UnusableFileError(), std::nullopt);
        banmap_t out;
        banman.GetBanned(out);
        EXPECT_TRUE(out.empty());
    }
    banmap_t after;
    // Read after the ban manager is destroyed, so this checks what really stays on disk for the
    // next start.
    ASSERT_TRUE(db.Read(after));
    EXPECT_TRUE(after.empty());
    EXPECT_NE(AddrDbReadAll(json).find("\"banned_nets\": [\n    ]"), std::string::npos);
}

// Kills a writer 25 times and requires both files to load after each kill. Whether the old or the
// new content is found does not matter, as long as it is complete.
TEST_F(AddrDbTest, KilledWritersLeaveWholeFiles)
{
    const fs::path peers = netdir / "peers.dat";
    const fs::path base = netdir / "banlist";
    const auto addrman = Filled(ADDRDB_KILLED_PEERS);
    CBanDB db{base};
    // Both files must exist before the first round: a child killed before its first replacement
    // leaves whatever was there, and a missing file would count as a failed read.
    ASSERT_TRUE(SerializeFileDB("peers", peers, *addrman));
    ASSERT_TRUE(db.Write({}));

    FastRandomContext rng;
    for (int round = 0; round < 25; ++round) {
        // The child rewrites both files until it is killed, some time after it started writing.
        const ChildCall call{.part = "AddrDbTest.RewriteUntilKilled",
                             .args = {fs::PathToString(peers), fs::PathToString(base), std::to_string(round)}};
        // The delay is 1000 to 40999 microseconds, drawn anew each round, so that the kills fall
        // at different points of writing and replacing.
        const KilledChild child{RunAndKillChild(call, 1, std::chrono::microseconds{1000 + rng.randrange(40'000)})};
        ASSERT_EQ(child.reports.size(), 1u) << "the writer did not start";
        // Without this check a child that had stopped on a write error would pass for a killed
        // one, and the round would prove nothing.
        ASSERT_TRUE(WIFSIGNALED(child.status)) << "the writer failed before it was killed";

        EXPECT_EQ(ReadError(peers), "") << "round " << round;
        banmap_t bans;
        EXPECT_TRUE(db.Read(bans)) << "round " << round;
    }
}
