// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/blockstorage.h>

#include <chain.h>
#include <consensus/work/kind.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <sync.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <tinyformat.h>
#include <txdb.h>
#include <uint256.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/syserror.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

/** Regression-test parameters to which a test can add known snapshots. */
class BlockManTestChainParams : public CRegTestParams
{
public:
    BlockManTestChainParams() : CRegTestParams{RegTestOptions{}} {}
    void AddSnapshot(int32_t height, const uint256& hash, uint64_t chain_tx)
    {
        // The snapshot's UTXO hash is left at zero because these tests only load the block index;
        // height, block hash and transaction count are the fields their expectations use. Entries
        // are appended, so one test can add several snapshots between two managers.
        assumeutxoData.push_back(AssumeutxoSnapshot{.height = height, .blockhash = hash, .hash_serialized = uint256{}, .m_chain_tx_count = chain_tx});
    }
};

/** The main network's parameters, where minimum-difficulty blocks are not allowed. */
class BlockManTestMainParams : public CMainParams
{
};

// Collects fatal errors in a list so that a test can count them and compare their text. The
// untranslated form is kept, which makes the comparison independent of any language setting.
struct BlockManTestNotifications : kernel::Notifications {
    std::vector<std::string> fatal;
    void fatalError(const bilingual_str& message) override { fatal.push_back(message.original); }
};

/** Reaches the file statistics and cursors that the block-file code owns. */
class BlockManTestManager : public node::BlockManager
{
public:
    using node::BlockManager::BlockManager;

    // Places a file's statistics directly, without writing blocks. It takes cs_LastBlockFile
    // itself, so callers must not hold that lock; they may hold cs_main, which is then the outer
    // lock of the two. With dirty set, the next WriteBlockIndexDB has to sync and record the file.
    void SetFileInfo(int file, const CBlockFileInfo& info, bool dirty)
    {
        LOCK(cs_LastBlockFile);
        // A vector shorter than file + 1 is grown first, and the gap is filled with default
        // records. For file 2 the size must be at least 3; a longer vector is left as it is, so
        // files can be set in any order.
        if (m_blockfile_info.size() <= size_t(file)) m_blockfile_info.resize(size_t(file) + 1);
        m_blockfile_info[size_t(file)] = info;
        if (dirty) m_dirty_blockfiles.insert(file);
    }
    // Passing nullopt removes the cursor of that type. The tests use this to see which last file
    // number is recorded when no cursor is left.
    void SetCursor(node::BlockfileType type, std::optional<node::BlockfileCursor> cursor)
    {
        LOCK(cs_LastBlockFile);
        m_blockfile_cursors[size_t(type)] = cursor;
    }
    // Counts files whose statistics still wait to be written: 0 after a successful
    // WriteBlockIndexDB, unchanged after a failed one.
    size_t DirtyFiles()
    {
        LOCK(cs_LastBlockFile);
        return m_dirty_blockfiles.size();
    }
};

/** The options of a manager over the blocks directory blocks. */
node::BlockManager::Options BlockManTestOptions(const fs::path& blocks, const CChainParams& params, kernel::Notifications& notifications,
                                                bool wipe = false, uint64_t prune = 0, bool use_xor = true)
{
    // The notifications object is used in place, not copied: the tests read fatal errors from the
    // very object passed here. It must therefore outlive the manager built from these options. The
    // index database lies inside the blocks directory, so a test can tell from the existence of
    // "index" whether construction got as far as opening it.
    return node::BlockManager::Options{
        .chainparams = params,
        .use_xor = use_xor,
        .prune_target_bytes = prune,
        .blocks_dir = blocks,
        .notifications = notifications,
        .block_tree_db = DBParams{.db_path = blocks / "index", .cache_size = 8 << 20, .wipe_existing = wipe},
    };
}

/** A data directory with a blocks directory, and what a block manager needs around it. */
struct BlockManTestEnv {
    // Members are initialized in this order and destroyed in reverse. The directory has to come
    // before the path derived from it, and it goes last, after everything that may still refer to
    // it. Managers refer to the members below, so a test declares its environment before its
    // managers.
    TempDir dir{"tw_blockman"};
    fs::path blocks{dir / "blocks"};
    util::SignalInterrupt interrupt;
    BlockManTestNotifications notifications;
    BlockManTestChainParams params;

    BlockManTestEnv() { fs::create_directories(blocks); }

    // A null chain selects the environment's own regtest parameters. Another network's parameters
    // can be passed for a test that needs rules regtest does not have; that object must then
    // outlive the manager as well.
    node::BlockManager::Options Opts(bool wipe = false, uint64_t prune = 0, bool use_xor = true, const CChainParams* chain = nullptr)
    {
        return BlockManTestOptions(blocks, chain ? *chain : params, notifications, wipe, prune, use_xor);
    }
    // Each call opens the same blocks directory again, which is how the tests imitate a restart.
    // The earlier manager has to be destroyed first, so that its index database is closed before
    // the next one opens it.
    std::unique_ptr<BlockManTestManager> Make(bool wipe = false, uint64_t prune = 0)
    {
        return std::make_unique<BlockManTestManager>(interrupt, Opts(wipe, prune));
    }
};

/** A header of the kind on top of prev that passes its work on regtest. */
CBlockHeader BlockManTestHeader(const CBlockIndex* prev, const Consensus::Params& params, uint32_t salt = 0, uint8_t kind = 0)
{
    // Builds the header from the parent's hash, height and a salt, then searches a nonce. A
    // non-null prev needs phashBlock and nHeight set, but need not be in any index. Different
    // salts give different siblings under one parent, since the salt enters both the merkle root
    // and the time: height 2 with salt 3 gets time 1'800'000'000 + 1200 + 3.
    CBlockHeader h;
    h.nVersion = 0x20000004;
    h.SetWorkKind(kind);
    if (prev) h.hashPrevBlock = prev->GetBlockHash();
    h.hashMerkleRoot = uint256{static_cast<uint8_t>(salt + 1)};
    h.nHeight = prev ? prev->nHeight + 1 : 0;
    h.nTime = 1'800'000'000 + 600 * uint32_t(h.nHeight) + salt;
    h.nBits = 0x207fffff;
    // The check runs before the increment, so a header that already passes keeps nonce 0. The
    // bound stops the loop when a change to the work rules makes the easy target unreachable.
    for (int tries = 0; tries < 1000 && !CheckProofOfWork(h, params); ++tries) ++h.nNonce;
    // EXPECT and not ASSERT: the fatal form returns without a value and does not compile in a
    // function that returns a header. After a failure here the caller still gets a header, one
    // without valid work.
    EXPECT_TRUE(CheckProofOfWork(h, params));
    return h;
}

/** A chain of n entries from the network's genesis, added to the manager. */
std::vector<CBlockIndex*> BlockManTestChain(node::BlockManager& man, const CChainParams& chain, int n, CBlockIndex*& best)
    EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    // The genesis entry is added whatever n is, so the result is never empty, and out[h] is the
    // entry at height h. The caller passes best on from call to call; as each entry adds work to
    // its parent's, it ends at the last one.
    std::vector<CBlockIndex*> out{man.AddToBlockIndex(chain.GenesisBlock(), best)};
    while (int(out.size()) < n) out.push_back(man.AddToBlockIndex(BlockManTestHeader(out.back(), chain.GetConsensus()), best));
    return out;
}

// A read failure gives a marker text in place of an exception, so a comparison with the expected
// bytes fails and shows what happened.
std::string BlockManTestRead(const fs::path& p)
{
    const auto [ok, bytes] = ReadFileBytes(p);
    return ok ? bytes : std::string{"<unreadable>"};
}

// Lists the direct children only, directories included, which is why "index" appears in the
// expected sets. A set makes the comparison independent of the order in which the file system
// returns names.
std::set<std::string> BlockManTestNames(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator{dir}) names.insert(fs::PathToString(e.path().filename()));
    return names;
}

} // namespace

// Starts from a range of directory contents and checks which get a random key. Expected is one
// where the switch is on and nothing but the dot files .lock or .xor.dat.tmp is present. A
// directory counts as content even when its name starts with a dot. Each case also checks that the
// stored file, the returned key and the log line agree.
TEST(BlockManagerXorKeyTest, KeyChoiceAndStorage)
{
    struct Case {
        const char* name;
        std::vector<std::string> files; // names created before start-up (a trailing '/' makes a directory)
        bool use_xor;
        bool random_key;
    };
    const Case cases[]{
        {"only .lock", {".lock"}, true, true},
        {"empty", {}, true, true},
        {"block file present", {".lock", "blk00000.dat"}, true, false},
        {"subdirectory present", {"index/"}, true, false},
        {"dot directory present", {".cache/"}, true, false},
        {"xor off in a new directory", {".lock"}, false, false},
        {"killed before the rename", {".lock", ".xor.dat.tmp"}, true, true},
    };
    for (const Case& c : cases) {
        BlockManTestEnv env;
        for (const std::string& f : c.files) {
            // "index/" becomes the directory "index". Other names become files of three bytes, too
            // short to hold a block record, so the choice of key rests on the names being present
            // and not on what the files contain.
            if (f.ends_with('/')) {
                fs::create_directories(env.blocks / f.substr(0, f.size() - 1));
            } else {
                ASSERT_TRUE(WriteFileBytes(env.blocks / f, "abc"));
            }
        }
        // The capture has to exist before the key is chosen, because the log line checked below is
        // written during that call.
        LogCapture log;
        const Obfuscation key = node::InitBlocksdirXorKey(env.Opts(false, 0, c.use_xor));
        EXPECT_EQ(bool(key), c.random_key) << c.name;
        const std::string stored = BlockManTestRead(env.blocks / "xor.dat");
        const auto bytes = key.KeyBytes();
        // The file holds the raw key bytes with no length or text form around them, and it is
        // written in the cases without a random key too. That is what lets a later start find a
        // key instead of choosing again.
        EXPECT_EQ(stored, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())) << c.name;
        EXPECT_TRUE(log.Contains("Using obfuscation key for blocksdir *.dat files (" + fs::PathToString(env.blocks) + "): '" +
                                 key.HexKey() + "'"))
            << c.name;
        EXPECT_EQ(key.HexKey() == "0000000000000000", !c.random_key) << c.name;
        // The temporary name must be gone in every case, including the one that begins with a
        // leftover from a start that was killed before its rename.
        EXPECT_FALSE(fs::exists(env.blocks / ".xor.dat.tmp")) << c.name;

        // The stored key wins at every later start, whatever the directory holds by then.
        ASSERT_TRUE(WriteFileBytes(env.blocks / "blk00001.dat", "x"));
        // This start has the switch on even for the case that began with it off, and it finds a
        // one-byte block file that was not there before. Neither may change the key once it is
        // stored.
        EXPECT_EQ(node::InitBlocksdirXorKey(env.Opts()).HexKey(), key.HexKey()) << c.name;
    }
}

// Turning the switch off while a non-zero key is stored has to stop the start. Going on without
// the key would make the existing block files unreadable. The test also covers a stored zero key,
// which agrees with the switch being off, and a key file that is too short.
TEST(BlockManagerXorKeyTest, DisablingAStoredKeyAndBrokenKeyFiles)
{
    BlockManTestEnv env;
    const std::string hex = node::InitBlocksdirXorKey(env.Opts()).HexKey();
    ASSERT_NE(hex, "0000000000000000");
    try {
        (void)node::InitBlocksdirXorKey(env.Opts(false, 0, /*use_xor=*/false));
        FAIL() << "a stored key was disabled";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, "The blocksdir XOR-key can not be disabled when a random key was already stored! Stored key: '" +
                                             hex + "', stored path: '" + fs::PathToString(env.blocks / "xor.dat") + "'.");
    }
    // The manager's construction fails the same way, touching no block file.
    EXPECT_THROW(BlockManTestManager(env.interrupt, env.Opts(false, 0, false)), std::runtime_error);
    // The key is settled before the index database is opened, so a refused start leaves no "index"
    // directory behind.
    EXPECT_FALSE(fs::exists(env.blocks / "index"));

    // A stored zero key may be used with the switch off.
    BlockManTestEnv zero;
    ASSERT_TRUE(WriteFileBytes(zero.blocks / "xor.dat", std::string(8, '\0')));
    EXPECT_FALSE(node::InitBlocksdirXorKey(zero.Opts(false, 0, false)));

    // A key file cut short cannot be read.
    BlockManTestEnv shortkey;
    // Three bytes where the key takes eight. The error type is the one for key files, which
    // callers can tell apart from the runtime_error caught above.
    ASSERT_TRUE(WriteFileBytes(shortkey.blocks / "xor.dat", "abc"));
    EXPECT_THROW(node::InitBlocksdirXorKey(shortkey.Opts()), node::BlocksDirKeyError);
}

namespace {

// None of the bytes is zero. The string is built from a C string, which ends at the first zero
// byte, so a key containing one would come out shorter than eight bytes; keys with zeros are built
// below by count or by assignment.
const std::string BLOCKMAN_KEY{"\x11\x22\x33\x44\x55\x66\x77\x88"};

/** A block record in the clear: message start, length, then the network's genesis block with a
 *  coinbase input script of `filler` bytes. */
std::string BlockManTestRecord(const CChainParams& params, size_t filler)
{
    // Lays out a record as 4 bytes of message start, 8 bytes of length and the serialized block.
    // The coinbase is replaced through a mutable copy because a transaction in a block is
    // immutable. The header is not recomputed for the new coinbase, so the record serves tests of
    // layout and length, not of block validity.
    CBlock block{params.GenesisBlock()};
    CMutableTransaction coinbase{*block.vtx[0]};
    coinbase.vin[0].scriptSig = CScript() << std::vector<unsigned char>(filler, 0x5a);
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    DataStream body;
    body << TX_WITH_WITNESS(block);
    std::string record(reinterpret_cast<const char*>(params.MessageStart().data()), 4);
    // The length goes out lowest byte first, whatever the byte order of the machine: a body of 300
    // bytes (0x012c) gives 2c 01 and then six zero bytes.
    for (int i = 0; i < 8; ++i) record.push_back(static_cast<char>(uint64_t{body.size()} >> (8 * i)));
    return record + std::string(reinterpret_cast<const char*>(body.data()), body.size());
}

/** Block-file bytes as stored under the key: one block record per element of `fillers` (the length
 *  of its coinbase input script), `garbage` bytes before them and `zeros` unwritten bytes after them. */
std::string BlockManTestBlockFile(const CChainParams& params, const std::string& key, std::vector<size_t> fillers,
                                  size_t garbage = 0, size_t zeros = 0)
{
    // The garbage is part of the text that gets XORed, and the key position follows the offset in
    // the file, not in the record. With 7 garbage bytes the first record starts at offset 7 and
    // its first byte meets key[7].
    std::string plain(garbage, '\xa5');
    for (const size_t filler : fillers) plain += BlockManTestRecord(params, filler);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(plain[i] ^ key[i % 8]);
    // The zeros are added after the XOR. Unwritten space in a real file reads as plain zero bytes,
    // and XORing them would make the space look like written data.
    return plain + std::string(zeros, '\0');
}

} // namespace

// Checks that a key is accepted only when the block files can be read with it, and that a refusal
// changes nothing on disk. The cases pair a key file (right, wrong, short, empty or absent) with
// block files that are whole, damaged, unwritten or cut short. Damage to some records must not be
// taken for a wrong key.
TEST(BlockManagerXorKeyTest, KeyMustFitTheBlockFiles)
{
    const std::string zero(8, '\0');
    // Differs from the right key in a single bit of byte 0, so the very first byte of the message
    // start already reads wrong.
    std::string other{BLOCKMAN_KEY};
    other[0] = '\x10';
    std::string high_half_wrong{BLOCKMAN_KEY};
    // Offset 5 is the second byte of the length field. A zero there leaves 0x66 unremoved, so a
    // length whose second byte is 0 or 1 reads 102 * 256 = 26112 too large.
    high_half_wrong[5] = '\x00'; // the message start still reads; the length does not fit the file
    const std::string missing_hint{"Put the original xor.dat back and start again"};
    struct Case {
        std::string name;
        std::optional<std::string> key_file; //!< nullopt: no xor.dat
        std::vector<std::pair<std::string, std::string>> files;
        std::string error; //!< the start of the BlocksDirKeyError text; empty when the key is used
    };
    BlockManTestChainParams params;
    const auto file{[&](const std::string& key, std::vector<size_t> sizes, size_t garbage = 0, size_t zeros = 0) {
        return BlockManTestBlockFile(params, key, std::move(sizes), garbage, zeros);
    }};
    // A first record cut short by a kill: its header and the start of its block, then unwritten space.
    std::string cut_short{BlockManTestRecord(params, 300)};
    // The cut is made on the clear record before the XOR, and the unwritten space is added after
    // it. The length field therefore still states the full block, while the bytes behind the cut
    // are zeros.
    cut_short.resize(cut_short.size() / 2);
    for (size_t i = 0; i < cut_short.size(); ++i) cut_short[i] = static_cast<char>(cut_short[i] ^ BLOCKMAN_KEY[i % 8]);
    cut_short += std::string(4096, '\0');
    // A first record whose block does not take the length its header states, sound records after it.
    std::string first_damaged{file(BLOCKMAN_KEY, {100, 30, 70}, 0, 512)};
    // Flipping bits in the stored byte flips the same bits in the clear one, because the key is
    // applied by XOR. A count of 1 therefore reads as 2, and parsing runs past the end of the
    // block. The records behind it are untouched and still show that the key fits.
    first_damaged[STORAGE_HEADER_BYTES + BLOCK_HEADER_V1_SERIALIZED_SIZE] ^= 0x03; // its transaction count
    std::vector<Case> cases{
        {"stored key, its files", BLOCKMAN_KEY, {{"blk00000.dat", file(BLOCKMAN_KEY, {100, 40}, 0, 16)}}, ""},
        {"no key file, plain files", std::nullopt, {{"blk00000.dat", file(zero, {100})}}, ""},
        {"no key file, nothing written yet", std::nullopt, {{"blk00000.dat", std::string(64, '\0')}}, ""},
        {"no key file, files too short to tell", std::nullopt, {{"blk00000.dat", "abc"}}, ""},
        {"no key file, obfuscated files", std::nullopt, {{"blk00000.dat", file(BLOCKMAN_KEY, {100})}}, "The block files in "},
        {"wrong key", other, {{"blk00000.dat", file(BLOCKMAN_KEY, {100})}}, "The block files' key file "},
        {"key with a wrong second half", high_half_wrong, {{"blk00000.dat", file(BLOCKMAN_KEY, {100})}}, "The block files' key file "},
        {"key file cut short", "abc", {{"blk00000.dat", file(BLOCKMAN_KEY, {100})}}, "The block files' key file "},
        {"empty key file", "", {}, "The block files' key file "},
        // A damaged first record does not hide the fit; nor does a first file that was never written.
        {"damaged first record", BLOCKMAN_KEY, {{"blk00000.dat", file(BLOCKMAN_KEY, {100, 30}, 7)}}, ""},
        {"unwritten first file", BLOCKMAN_KEY,
         {{"blk00000.dat", std::string(64, '\0')}, {"blk00001.dat", file(BLOCKMAN_KEY, {50})}}, ""},
        {"unwritten first file, wrong key", other,
         {{"blk00000.dat", std::string(64, '\0')}, {"blk00001.dat", file(BLOCKMAN_KEY, {50})}}, "The block files' key file "},
        {"first file garbage", BLOCKMAN_KEY, {{"blk00000.dat", std::string(300, 'g')}, {"blk00001.dat", file(BLOCKMAN_KEY, {50})}}, ""},
        {"first record cut short", BLOCKMAN_KEY, {{"blk00000.dat", cut_short}}, ""},
        {"first block damaged", BLOCKMAN_KEY, {{"blk00000.dat", first_damaged}}, ""},
        {"a later file's first record cut short", BLOCKMAN_KEY,
         {{"blk00000.dat", file(BLOCKMAN_KEY, {100, 30}, 0, 256)}, {"blk00001.dat", cut_short}}, ""},
    };
    // A key one bit off in any byte: records of several sizes, so that they start at every offset
    // modulo the key's size, then pre-allocated space. The message start of the first record may still
    // read, and its length may still lie within the file.
    for (size_t byte = 0; byte < 8; ++byte) {
        // The lowest and the highest bit of each of the 8 key bytes give 16 more cases. A small
        // error can be hard to see: the lowest bit of key byte 4 meets the first length byte of a
        // record at offset 0 and changes the length by just 1.
        for (const char bit : {'\x01', '\x80'}) {
            std::string flipped{BLOCKMAN_KEY};
            flipped[byte] = static_cast<char>(flipped[byte] ^ bit);
            // The 65536 zero bytes behind the records matter: in a file without them, many wrong
            // lengths would run past the end and be noticed for that reason alone. Here the key
            // has to be rejected by what the records contain.
            cases.push_back({strprintf("key byte %u flipped by %02x", byte, static_cast<unsigned char>(bit)), flipped,
                             {{"blk00000.dat", file(BLOCKMAN_KEY, {100, 37, 250, 61, 3, 1000}, 0, 1 << 16)}}, "The block files' key file "});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockManTestEnv env;
        // No value and an empty string are different cases: the first leaves xor.dat out, the
        // second creates it with zero bytes in it.
        if (c.key_file) {
            ASSERT_TRUE(WriteFileBytes(env.blocks / "xor.dat", *c.key_file));
        }
        for (const auto& [name, bytes] : c.files) {
            ASSERT_TRUE(WriteFileBytes(env.blocks / name, bytes));
        }
        // An accepted key must equal the stored one. Where there was no key file, the zero key is
        // used and has to be written to xor.dat, so the next start no longer has to decide.
        if (c.error.empty()) {
            const Obfuscation key{node::InitBlocksdirXorKey(env.Opts())};
            const auto bytes{key.KeyBytes()};
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), c.key_file.value_or(zero));
            EXPECT_EQ(BlockManTestRead(env.blocks / "xor.dat"), c.key_file.value_or(zero));
            continue;
        }
        // The same environment serves both rounds. That works because a refused start leaves the
        // directory as it was, which the checks at the end of the round confirm.
        for (const bool wipe : {false, true}) {
            // Construction fails before anything is touched, for a reindex too.
            try {
                // A whole manager is built here, not just the key read, because it is the
                // construction that would create the index or, with wipe, empty it.
                BlockManTestManager man{env.interrupt, env.Opts(wipe)};
                ADD_FAILURE() << "the key was used";
            } catch (const node::BlocksDirKeyError& e) {
                const std::string what{e.what()};
                EXPECT_TRUE(what.starts_with(c.error)) << what;
                EXPECT_NE(what.find(fs::PathToString(env.blocks / "xor.dat")), std::string::npos) << what;
                // The advice either closes the message with a full stop or is followed by a colon
                // and a reason, as in the text for a missing key file. Both forms are accepted
                // here; KeyFileErrorTexts compares the exact wording.
                EXPECT_TRUE(what.ends_with(missing_hint + ".") || what.find(missing_hint + ":") != std::string::npos) << what;
            }
            EXPECT_FALSE(fs::exists(env.blocks / "index"));
            // When the key file is missing, the refused start must not create one: a zero key
            // stored now would be taken for the real key next time.
            EXPECT_EQ(fs::exists(env.blocks / "xor.dat"), c.key_file.has_value());
            for (const auto& [name, bytes] : c.files) EXPECT_EQ(BlockManTestRead(env.blocks / name), bytes) << name;
        }
    }
}

// Walks one directory through five states of xor.dat: missing, 3 bytes long, 8 wrong bytes, a
// directory, and correct. The block file stays the same throughout, so each message depends on the
// key file alone.
TEST(BlockManagerXorKeyTest, KeyFileErrorTexts)
{
    BlockManTestChainParams params;
    BlockManTestEnv env;
    const std::string key_path{fs::PathToString(env.blocks / "xor.dat")};
    const std::string dir{fs::PathToString(env.blocks)};
    ASSERT_TRUE(WriteFileBytes(env.blocks / "blk00000.dat", BlockManTestBlockFile(params, BLOCKMAN_KEY, {100})));
    // Returns the message of a key error, or "no error" when the key is used. Other exception
    // types are not caught and fail the test.
    const auto error_of{[&] {
        try {
            (void)node::InitBlocksdirXorKey(env.Opts());
        } catch (const node::BlocksDirKeyError& e) {
            return std::string{e.what()};
        }
        return std::string{"no error"};
    }};
    EXPECT_EQ(error_of(), "The block files in " + dir + " are obfuscated, but their key file " + key_path +
                              " is missing. Put the original xor.dat back and start again: without it no block can be read, "
                              "and -reindex cannot rebuild from them either.");
    ASSERT_TRUE(WriteFileBytes(env.blocks / "xor.dat", "abc"));
    EXPECT_EQ(error_of(), "The block files' key file " + key_path + " holds 3 bytes instead of 8. Put the original xor.dat back and start again.");
    ASSERT_TRUE(WriteFileBytes(env.blocks / "xor.dat", std::string(8, 'k')));
    EXPECT_EQ(error_of(), "The block files' key file " + key_path + " does not fit the block files in " + dir +
                              ": read with it, none of them begins with a whole block of this network. Put the original xor.dat "
                              "back and start again.");
    // The regular file has to go first, since a directory cannot be created under a name that a
    // file holds. Opening a directory for reading then provokes a system error, whose text ends up
    // in the message.
    fs::remove(env.blocks / "xor.dat");
    fs::create_directories(env.blocks / "xor.dat");
    EXPECT_EQ(error_of(), "Cannot read the block files' key file " + key_path + ": " + SystemErrorText(EISDIR) +
                              ". Put the original xor.dat back and start again.");
    fs::remove(env.blocks / "xor.dat");
    ASSERT_TRUE(WriteFileBytes(env.blocks / "xor.dat", BLOCKMAN_KEY));
    // With the right key back in place the start succeeds, which shows that the four failures
    // before it left the block file usable.
    EXPECT_EQ(error_of(), "no error");
}

// Opens the same directory four times in a row, each in a scope of its own so that one manager is
// gone before the next starts: a new index, a normal restart, a wipe, and a restart after a wipe
// that was never completed.
TEST(BlockManagerTest, ConstructionWithAndWithoutWipe)
{
    BlockManTestEnv env;
    CBlockIndex* best{nullptr};
    {
        auto man = env.Make();
        EXPECT_TRUE(man->m_files_indexed);
        EXPECT_FALSE(man->m_importing);
        LOCK(cs_main);
        // Starts with the value the test does not expect. If the call left the variable alone, the
        // check below would fail instead of passing by accident; the wipe case does the same with
        // false.
        bool marker{true};
        man->m_tree_db->HasReindexMarker(marker);
        EXPECT_FALSE(marker);
        EXPECT_EQ(man->GetCursor(node::BlockfileType::NORMAL)->ToString(), "BlockfileCursor(file_num=0, undo_height=0)");
        EXPECT_FALSE(man->GetCursor(node::BlockfileType::ASSUMED));
        EXPECT_EQ(man->BlockFileSeq().FileName(FlatFilePos{1, 0}), env.blocks / "blk00001.dat");
        EXPECT_EQ(man->UndoFileSeq().FileName(FlatFilePos{1, 0}), env.blocks / "rev00001.dat");
        BlockManTestChain(*man, env.params, 3, best);
        ASSERT_TRUE(man->WriteBlockIndexDB());
    }
    {
        auto man = env.Make();
        LOCK(cs_main);
        ASSERT_TRUE(man->LoadBlockIndexDB(std::nullopt));
        EXPECT_EQ(man->m_block_index.size(), 3u);
        EXPECT_TRUE(man->m_files_indexed);
    }
    {
        // A wipe (a reindex) empties the database and leaves the marker until the reindex ends.
        auto man = env.Make(/*wipe=*/true);
        EXPECT_FALSE(man->m_files_indexed);
        LOCK(cs_main);
        bool marker{false};
        man->m_tree_db->HasReindexMarker(marker);
        EXPECT_TRUE(marker);
        // An empty index loads successfully: having no entries is the normal state after a wipe
        // and not an error.
        ASSERT_TRUE(man->LoadBlockIndexDB(std::nullopt));
        EXPECT_TRUE(man->m_block_index.empty());
    }
    {
        auto man = env.Make();
        // The constructor alone does not look at a marker left by an earlier run, so the flag is
        // still true here. It turns false in LoadBlockIndexDB, and code that relies on it has to
        // load the index first.
        EXPECT_TRUE(man->m_files_indexed);
        LOCK(cs_main);
        ASSERT_TRUE(man->LoadBlockIndexDB(std::nullopt));
        EXPECT_FALSE(man->m_files_indexed);
    }
}

// With pruning on, a reindex can use block files only as far as they run without a gap from the
// first one. In the first case file 2 is missing, so 0 and 1 stay while 3 and 4 go. The undo files
// go in both cases, even those of block files that stay. In the second case there is no file 0, so
// 1 and 2 go.
TEST(BlockManagerTest, ReindexWithPruneRemovesUnusableFiles)
{
    struct Case {
        std::vector<std::string> files;
        std::set<std::string> kept;
    };
    // Names that look similar but must survive: one digit too few or too many, another extension,
    // a directory with a matching name, and the two entries the manager creates itself.
    const std::set<std::string> untouched{"blk0000.dat", "blk000000.dat", "blk00009.txt", "rev00008.dat", "xor.dat", "index"};
    const Case cases[]{
        {{"blk00000.dat", "blk00001.dat", "blk00003.dat", "blk00004.dat", "rev00000.dat", "rev00001.dat", "rev00004.dat"},
         {"blk00000.dat", "blk00001.dat"}},
        {{"blk00001.dat", "blk00002.dat", "blkxxxxx.dat", "blkyyyyy.dat", "rev00001.dat"}, {"blkxxxxx.dat"}},
    };
    for (const Case& c : cases) {
        BlockManTestEnv env;
        node::InitBlocksdirXorKey(env.Opts()); // xor.dat first, as at a first start
        for (const std::string& f : c.files) ASSERT_TRUE(WriteFileBytes(env.blocks / f, "data"));
        for (const char* f : {"blk0000.dat", "blk000000.dat", "blk00009.txt"}) ASSERT_TRUE(WriteFileBytes(env.blocks / f, "x"));
        fs::create_directories(env.blocks / "rev00008.dat"); // not a regular file

        // Without pruning a reindex keeps every file.
        env.Make(/*wipe=*/true).reset();
        // The same wipe without a prune target comes first. It shows that the removal below is due
        // to pruning and not to the reindex.
        std::set<std::string> all = untouched;
        all.insert(c.files.begin(), c.files.end());
        EXPECT_EQ(BlockManTestNames(env.blocks), all);

        LogCapture log;
        // The target is 600 << 20 bytes, that is 600 MiB; any non-zero value differs from the
        // default of 0 used above. The log capture is made first because the removal happens
        // inside the constructor.
        auto man = env.Make(/*wipe=*/true, /*prune=*/600 << 20);
        EXPECT_TRUE(log.Contains("Removing unusable blk?????.dat and rev?????.dat files for -reindex with -prune"));
        std::set<std::string> want = untouched;
        want.insert(c.kept.begin(), c.kept.end());
        EXPECT_EQ(BlockManTestNames(env.blocks), want);
    }
}

// Follows new headers into the index one situation at a time: genesis, a child, a known header, a
// sibling of equal work, a child of a failed parent, and a child that arrives before its parent.
// Entries pile up in one manager, and the count at the end depends on every step.
TEST(BlockManagerTest, AddToBlockIndex)
{
    BlockManTestEnv env;
    auto man = env.Make();
    const Consensus::Params& params = env.params.GetConsensus();
    LOCK(cs_main);
    CBlockIndex* best{nullptr};

    CBlockIndex* genesis = man->AddToBlockIndex(env.params.GenesisBlock(), best);
    EXPECT_EQ(genesis->GetBlockHash(), params.hashGenesisBlock);
    // The entry does not own its hash but points at the key of its own map element. The map must
    // therefore never move its elements while entries exist.
    EXPECT_EQ(genesis->phashBlock, &man->m_block_index.find(params.hashGenesisBlock)->first);
    EXPECT_EQ(best, genesis);
    EXPECT_EQ(genesis->nHeight, 0);
    EXPECT_EQ(genesis->pprev, nullptr);
    EXPECT_EQ(genesis->nSequenceId, 1);
    EXPECT_EQ(genesis->nStatus, uint32_t{BLOCK_VALID_TREE});
    EXPECT_EQ(genesis->nFlexCap, DEFAULT_BLOCK_FLEX_CAP);
    EXPECT_TRUE(man->m_dirty_index_entries.contains(genesis));

    // Parent first: the child is linked under it.
    CBlockHeader h1 = BlockManTestHeader(genesis, params);
    h1.nTime = genesis->nTime - 5; // earlier than its parent: the maximum time stays the parent's
    // The time is part of the hashed header, so changing it undoes the work found before and a new
    // nonce is needed.
    ASSERT_TRUE(GrindHeaderNonce(h1, params));
    CBlockIndex* e1 = man->AddToBlockIndex(h1, best);
    EXPECT_EQ(e1->pprev, genesis);
    EXPECT_EQ(e1->nHeight, 1);
    EXPECT_EQ(e1->pskip, genesis);
    // The larger of the parent's maximum and the entry's own time counts. The child is 5 seconds
    // earlier than genesis, so the maximum stays at the genesis time and never falls along a
    // chain.
    EXPECT_EQ(e1->nMaxChainTime, genesis->nTime);
    EXPECT_EQ(e1->nChainWork, genesis->nChainWork + BlockIndexWork(*e1));
    EXPECT_EQ(e1->GetBlockHeader(), h1);
    EXPECT_EQ(best, e1);

    // A known header changes nothing, not even a best header that points elsewhere.
    CBlockIndex* other_best = genesis;
    // The best header passed in is behind e1 in work. A repeated header must return the existing
    // entry early, before the step that would move the best header forward.
    EXPECT_EQ(man->AddToBlockIndex(h1, other_best), e1);
    EXPECT_EQ(other_best, genesis);

    // A sibling with the same work does not take the best header.
    CBlockIndex* sibling = man->AddToBlockIndex(BlockManTestHeader(genesis, params, /*salt=*/9), best);
    EXPECT_EQ(sibling->nChainWork, e1->nChainWork);
    // Only more work replaces the best header. With equal work the first one seen stays, so the
    // order of arrival decides.
    EXPECT_EQ(best, e1);

    // A failed parent passes nothing on: the child is a valid tree entry.
    genesis->nStatus |= BLOCK_FAILED_VALID;
    CBlockIndex* under_failed = man->AddToBlockIndex(BlockManTestHeader(genesis, params, /*salt=*/7), best);
    // Failure is not inherited when an entry is added; an entry below a failed one gets its
    // failed-child mark when the index is loaded, as WriteReopenLoadRestoresTheIndex shows. The
    // flag is taken off genesis again so that the following steps build on a valid chain.
    EXPECT_EQ(under_failed->nStatus, uint32_t{BLOCK_VALID_TREE});
    genesis->nStatus &= ~uint32_t{BLOCK_FAILED_VALID};

    // Child before parent: the child stays a parentless entry at height 0.
    const CBlockHeader p2 = BlockManTestHeader(e1, params);
    // A local entry that never enters the index. It carries the hash, parent and height that the
    // helper needs to build a header at height 3 whose parent the manager does not know yet. The
    // hash lives in p2_id, which has to stay in scope as long as the entry points at it.
    CBlockIndex p2_entry{p2};
    const uint256 p2_id = GetBlockIdentity(p2);
    p2_entry.phashBlock = &p2_id;
    p2_entry.pprev = e1;
    p2_entry.nHeight = 2;
    const CBlockHeader c3 = BlockManTestHeader(&p2_entry, params);
    CBlockIndex* child = man->AddToBlockIndex(c3, best);
    EXPECT_EQ(child->pprev, nullptr);
    // The height comes from the parent entry, not from the header, which itself states 3. Without
    // a known parent the entry gets 0.
    EXPECT_EQ(child->nHeight, 0);
    CBlockIndex* parent = man->AddToBlockIndex(p2, best);
    EXPECT_EQ(parent->pprev, e1);
    // Adding the parent later does not go back to link the child. Callers that want connected
    // entries have to add headers parent first.
    EXPECT_EQ(child->pprev, nullptr);
    EXPECT_EQ(man->LookupBlockIndex(p2_id), parent);
    EXPECT_EQ(man->LookupBlockIndex(uint256{7}), nullptr);
    // Genesis, h1, its two siblings, the early child and its late parent make six. The repeated h1
    // added nothing.
    EXPECT_EQ(man->m_dirty_index_entries.size(), 6u);
}

// Adds the same header, whose parent is unknown, on two networks. Where minimum-difficulty blocks
// are allowed the scale is computed from the header's own bits; otherwise it falls back to 1. No
// nonce is searched for, since the entry is expected whatever the header's work is.
TEST(BlockManagerTest, WorkScaleOfNewEntries)
{
    // On a network with minimum-difficulty blocks a header gets the scale of its own bits.
    BlockManTestEnv env;
    BlockManTestMainParams main;
    struct Case {
        const CChainParams* chain;
        bool own_bits;
    };
    for (const Case& c : {Case{&env.params, true}, Case{&main, false}}) {
        BlockManTestManager man{env.interrupt, env.Opts(false, 0, true, c.chain)};
        const Consensus::Params& params = c.chain->GetConsensus();
        CBlockHeader h;
        h.nVersion = 0x20000004;
        h.SetWorkKind(1);
        h.hashPrevBlock = uint256{0xab}; // unknown parent
        h.nBits = 0x2007ffff;          // a sixteenth of the regtest target
        const std::optional<uint8_t> kind = WorkKindIndexOf(h, params);
        ASSERT_TRUE(kind);
        const std::optional<arith_uint256> scale = ScaleFromBits(h.nBits, *kind, params);
        LOCK(cs_main);
        CBlockIndex* best{nullptr};
        CBlockIndex* e = man.AddToBlockIndex(h, best);
        EXPECT_EQ(e->pprev, nullptr);
        EXPECT_EQ(e->nHeight, 0);
        if (c.own_bits) {
            ASSERT_TRUE(scale);
            // A scale above 1 is needed for the test to mean anything: with exactly 1 the two
            // networks would give the same result.
            EXPECT_GT(*scale, arith_uint256{1});
            EXPECT_EQ(e->nWorkScale, *scale);
        } else {
            EXPECT_EQ(e->nWorkScale, arith_uint256{1});
        }
        // With no parent there is no earlier work to add, so the chain work equals the scale of
        // this one entry.
        EXPECT_EQ(e->nChainWork, e->nWorkScale);
    }
}

// The first half checks the two orderings on bare entries, the second the queries that walk or
// search the index: waiting blocks by parent, the first block of an unbroken run with data, the
// latest known checkpoint, creation by hash, and the file type for a height.
TEST(BlockManagerTest, OrderingsUnlinkedAndFirstBlock)
{
    // Work order: less work first; equal work: larger sequence id first, then higher address.
    CBlockIndex pair[2];
    // Both entries are elements of one array, so the language guarantees that the address of low
    // is below that of high. The tie-break by address could not be tested reliably with two
    // separate objects.
    CBlockIndex& low = pair[0];
    CBlockIndex& high = pair[1];
    struct Case {
        uint64_t low_work, high_work;
        int32_t low_seq, high_seq;
        bool low_first;
    };
    for (const Case& c : {Case{1, 2, 0, 0, true}, Case{2, 1, 0, 0, false}, Case{5, 5, 3, 2, true}, Case{5, 5, 2, 3, false},
                          Case{5, 5, 4, 4, false}}) {
        low.nChainWork = c.low_work;
        high.nChainWork = c.high_work;
        low.nSequenceId = c.low_seq;
        high.nSequenceId = c.high_seq;
        EXPECT_EQ(CompareBlockIndexByWork(&low, &high), c.low_first);
        // For two different entries exactly one direction may hold, even with equal work and equal
        // sequence ids. A sorted set would otherwise treat the two as the same and drop one.
        EXPECT_EQ(CompareBlockIndexByWork(&high, &low), !c.low_first);
    }
    EXPECT_FALSE(CompareBlockIndexByWork(&low, &low));
    low.nHeight = 3;
    high.nHeight = 4;
    EXPECT_TRUE(CompareBlockIndexByHeight(&low, &high));
    EXPECT_FALSE(CompareBlockIndexByHeight(&high, &low));

    BlockManTestEnv env;
    auto man = env.Make();
    LOCK(cs_main);
    CBlockIndex* best{nullptr};
    const std::vector<CBlockIndex*> chain = BlockManTestChain(*man, env.params, 6, best);

    man->AddUnlinkedBlock(chain[3]);
    man->AddUnlinkedBlock(chain[3]);
    // A second child of the same parent; the salt of 5 keeps its header different from that of
    // chain[3].
    CBlockIndex* sibling = man->AddToBlockIndex(BlockManTestHeader(chain[2], env.params.GetConsensus(), 5), best);
    man->AddUnlinkedBlock(sibling);
    std::vector<CBlockIndex*> children;
    for (auto [it, end] = man->UnlinkedBlocksEqualRange(chain[2]); it != end; ++it) children.push_back(it->second);
    EXPECT_EQ(children, (std::vector<CBlockIndex*>{chain[3], sibling}));
    // Adding chain[3] twice counts once, so the two waiting blocks are chain[3] and its sibling.
    EXPECT_EQ(man->m_unlinked_blocks.size(), 2u);

    // Heights 2 to 5 get data while 0 and 1 stay without. The walk back from height 5 therefore
    // ends at chain[2], the last one before the gap, unless a lower bound such as chain[4] stops
    // it earlier.
    for (int h = 2; h < 6; ++h) chain[size_t(h)]->nStatus |= BLOCK_HAVE_DATA;
    EXPECT_EQ(man->GetFirstBlock(*chain[5], BLOCK_HAVE_DATA), chain[2]);
    EXPECT_EQ(man->GetFirstBlock(*chain[5], BLOCK_HAVE_DATA, chain[4]), chain[4]);
    EXPECT_EQ(man->GetFirstBlock(*chain[5], BLOCK_HAVE_DATA, chain[5]), chain[5]);
    EXPECT_EQ(man->GetFirstBlock(*chain[5], BLOCK_VALID_TREE), chain[0]);
    EXPECT_TRUE(man->HasBlockDataDownTo(*chain[5], *chain[2]));
    EXPECT_TRUE(man->HasBlockDataDownTo(*chain[5], *chain[5]));
    EXPECT_FALSE(man->HasBlockDataDownTo(*chain[5], *chain[1]));
    // The upper block itself has no data here, so the answer is already no before any ancestor is
    // looked at.
    EXPECT_FALSE(man->HasBlockDataDownTo(*chain[1], *chain[0]));

    // The highest checkpoint that the index holds wins. The one at height 5 has an unknown hash
    // and is passed over, which leaves height 3. With no known checkpoint the result is null.
    EXPECT_EQ(man->FindLastCheckpointIndex({{0, chain[0]->GetBlockHash()}, {3, chain[3]->GetBlockHash()}, {5, uint256{9}}}), chain[3]);
    EXPECT_EQ(man->FindLastCheckpointIndex({}), nullptr);
    EXPECT_EQ(man->FindLastCheckpointIndex({{1, uint256{9}}}), nullptr);

    // The null hash means "no parent" and must not create an entry. Any other unknown hash does
    // create one, and asking again returns that same entry.
    EXPECT_EQ(man->EntryForHash(uint256{}), nullptr);
    const size_t before = man->m_block_index.size();
    CBlockIndex* fresh = man->EntryForHash(uint256{0x77});
    EXPECT_EQ(man->m_block_index.size(), before + 1);
    EXPECT_EQ(*fresh->phashBlock, uint256{0x77});
    EXPECT_EQ(fresh->nWorkScale, arith_uint256{1});
    EXPECT_EQ(man->EntryForHash(uint256{0x77}), fresh);
    EXPECT_EQ(man->AllBlockIndexEntries().size(), before + 1);

    EXPECT_EQ(man->BlockfileTypeAt(1'000'000), node::BlockfileType::NORMAL);
    man->m_snapshot_height = 10;
    // The snapshot height itself already belongs to the assumed files: 9 is normal, 10 is assumed.
    // Before a snapshot height is set, even a very large height is normal.
    EXPECT_EQ(man->BlockfileTypeAt(9), node::BlockfileType::NORMAL);
    EXPECT_EQ(man->BlockfileTypeAt(10), node::BlockfileType::ASSUMED);
    std::ostringstream os;
    os << node::BlockfileType::NORMAL << ',' << node::BlockfileType::ASSUMED;
    EXPECT_EQ(os.str(), "normal,assumed");
    os << static_cast<node::BlockfileType>(7);
    // A value outside the enumeration prints nothing useful and sets the stream's fail state, so
    // the error can be noticed by whoever reads the stream.
    EXPECT_TRUE(os.fail());
}

// Writes a chain with a hole in its transaction counts and a failed side branch, then loads it in
// a new manager. It separates what is stored, such as offsets and status, from what loading has to
// rebuild: parent and skip links, cumulative counts, maximum times, the waiting blocks and the
// failed-child marks.
TEST(BlockManagerTest, WriteReopenLoadRestoresTheIndex)
{
    BlockManTestEnv env;
    std::vector<uint256> ids;
    std::vector<arith_uint256> work;
    uint256 unlinked_id, failed_child_id;
    {
        auto man = env.Make();
        LOCK(cs_main);
        CBlockIndex* best{nullptr};
        std::vector<CBlockIndex*> chain = BlockManTestChain(*man, env.params, 8, best);
        for (CBlockIndex* e : chain) {
            e->nTx = 2;
            e->nStatus = BLOCK_VALID_SCRIPTS | BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO;
            e->nFile = 0;
            // Each height gets its own offsets, so a mix-up between entries shows: height 3 has
            // data at 3012 and undo at 312.
            e->nDataOffset = 12 + 1000 * uint64_t(e->nHeight);
            e->nUndoOffset = 12 + 100 * uint64_t(e->nHeight);
            ids.push_back(e->GetBlockHash());
            work.push_back(e->nChainWork);
        }
        // Height 4 has no transactions yet: height 5 waits for it.
        chain[4]->nTx = 0;
        chain[4]->nStatus = BLOCK_VALID_TREE;
        unlinked_id = chain[5]->GetBlockHash();
        // A failed block in a side branch; its child learns it at load.
        CBlockIndex* bad = man->AddToBlockIndex(BlockManTestHeader(chain[6], env.params.GetConsensus(), 3), best);
        // The bad block sits at height 7 beside chain[7], and its child at height 8. Only the bad
        // one is marked before the write; the child's mark has to come from the load.
        bad->nStatus |= BLOCK_FAILED_VALID;
        CBlockIndex* child = man->AddToBlockIndex(BlockManTestHeader(bad, env.params.GetConsensus(), 3), best);
        failed_child_id = child->GetBlockHash();
        // Pre-allocated space only: the file is present, and no key would read anything else in it.
        ASSERT_TRUE(WriteFileBytes(env.blocks / "blk00000.dat", std::string(100, '\0')));
        ASSERT_TRUE(man->WriteBlockIndexDB());
        EXPECT_TRUE(man->m_dirty_index_entries.empty());
    }
    auto man = env.Make();
    LOCK(cs_main);
    LogCapture log;
    ASSERT_TRUE(man->LoadBlockIndexDB(std::nullopt));
    EXPECT_TRUE(log.Contains("LoadBlockIndexDB: last block file = 0"));
    EXPECT_TRUE(log.Contains("LoadBlockIndexDB: last block file info: CBlockFileInfo(blocks=0"));
    EXPECT_TRUE(log.Contains("Checking all blk files are present..."));
    // Eight blocks of the main branch and the two of the side branch.
    ASSERT_EQ(man->m_block_index.size(), 10u);
    for (size_t h = 0; h < ids.size(); ++h) {
        const CBlockIndex* e = man->LookupBlockIndex(ids[h]);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->nHeight, int32_t(h));
        EXPECT_EQ(e->nChainWork, work[h]);
        EXPECT_EQ(e->pprev ? e->pprev->GetBlockHash() : uint256{}, h ? ids[h - 1] : uint256{});
        if (h >= 2) {
            EXPECT_NE(e->pskip, nullptr);
        }
        // Two transactions per block add up to 2 * (h + 1), so height 3 has 8. Height 4 has no
        // transactions of its own, so its total is unknown, and so are the totals of the blocks
        // above it; unknown is stored as 0.
        const uint64_t want_count = h < 4 ? 2 * (h + 1) : 0;
        EXPECT_EQ(e->m_chain_tx_count, want_count) << h;
        EXPECT_EQ(e->nMaxChainTime, e->nTime);
        EXPECT_EQ(e->nDataOffset, h == 4 ? 0 : 12 + 1000 * h); // height 4 has no data to place
    }
    const CBlockIndex* waiting = man->LookupBlockIndex(unlinked_id);
    EXPECT_EQ(man->m_unlinked_blocks.count(waiting->pprev), 1u);
    EXPECT_EQ(man->m_unlinked_blocks.size(), 3u); // heights 5, 6 and 7 all wait on the missing count
    CBlockIndex* child = man->LookupBlockIndex(failed_child_id);
    EXPECT_EQ(child->nStatus & BLOCK_FAILED_MASK, uint32_t{BLOCK_FAILED_CHILD});
    // The mark derived at load differs from what is on disk, so the entry has to be queued for the
    // next write.
    EXPECT_TRUE(man->m_dirty_index_entries.contains(child));
    EXPECT_TRUE(man->m_files_indexed);
    EXPECT_FALSE(man->m_have_pruned);
    // Closes the index before the next manager opens it. The pointers taken from this manager must
    // not be used after this.
    man.reset();

    // A block file that holds indexed data must be there.
    auto again = env.Make();
    // The file is removed after construction and before the load, so the failure comes from the
    // load's own check that files with indexed data are present.
    fs::remove(env.blocks / "blk00000.dat");
    LogCapture missing;
    EXPECT_FALSE(again->LoadBlockIndexDB(std::nullopt));
    EXPECT_TRUE(missing.Contains("Unable to open file " + fs::PathToString(env.blocks / "blk00000.dat")));
}

// Three kinds of damaged index, each in a new directory: a missing height, an impossible last file
// number and a record without valid work. Each time the load must return false and name the cause
// in the log.
TEST(BlockManagerTest, LoadFailures)
{
    // Heights 0, 1 and 3: the missing height is named.
    {
        BlockManTestEnv env;
        {
            auto man = env.Make();
            LOCK(cs_main);
            CBlockIndex* best{nullptr};
            const auto chain = BlockManTestChain(*man, env.params, 4, best);
            // Only entries in the dirty set are written. Taking height 2 out leaves a gap on disk
            // while the chain in memory is complete.
            man->m_dirty_index_entries.erase(chain[2]);
            ASSERT_TRUE(man->WriteBlockIndexDB());
        }
        auto man = env.Make();
        LOCK(cs_main);
        LogCapture log;
        EXPECT_FALSE(man->LoadBlockIndexDB(std::nullopt));
        EXPECT_TRUE(log.Contains("LoadBlockIndex: block index is non-contiguous, index of height 2 missing"));
    }
    // A negative last block file number is corruption.
    {
        BlockManTestEnv env;
        auto man = env.Make();
        LOCK(cs_main);
        // Writes the last-file record directly under its database key, as the manager's own write
        // path has no way to be given a negative number.
        ASSERT_TRUE(man->m_tree_db->Write(uint8_t{'l'}, int32_t{-1}));
        LogCapture log;
        EXPECT_FALSE(man->LoadBlockIndexDB(std::nullopt));
        EXPECT_TRUE(log.Contains("LoadBlockIndexDB: invalid last block file number -1"));
    }
    // A record failing its work stops loading; the network's genesis needs none.
    {
        BlockManTestEnv env;
        {
            auto man = env.Make();
            LOCK(cs_main);
            CBlockIndex* best{nullptr};
            const auto chain = BlockManTestChain(*man, env.params, 3, best);
            // Genesis passes only as the network's genesis, not by any work of its own.
            Consensus::Params elsewhere = env.params.GetConsensus();
            elsewhere.hashGenesisBlock = uint256{1};
            ASSERT_FALSE(CheckProofOfWork(chain[0]->GetBlockHeader(), elsewhere));
            // In compact form this is a target of 1, which no hash can be expected to meet. The
            // entry is changed in memory and then written, so the failure shows only at the next
            // load, when the work is checked again.
            chain[2]->nBits = 0x03000001;
            ASSERT_TRUE(man->WriteBlockIndexDB());
        }
        auto man = env.Make();
        LOCK(cs_main);
        LogCapture log;
        EXPECT_FALSE(man->LoadBlockIndexDB(std::nullopt));
        EXPECT_TRUE(log.Contains("LoadBlockIndexGuts: CheckProofOfWork failed: CBlockIndex(pprev=")) << log.Text();
        EXPECT_TRUE(log.Contains("nHeight=2"));
    }
}

// One stored index is loaded under changing conditions: without a snapshot, with a known one, with
// a hash that has no snapshot data, and with snapshot data for a block not in the index. The file
// records are written straight to the database so that their heights can be chosen freely.
TEST(BlockManagerTest, FileInfosCursorsFlagsAndSnapshots)
{
    BlockManTestEnv env;
    std::vector<uint256> ids;
    {
        auto man = env.Make();
        LOCK(cs_main);
        CBlockIndex* best{nullptr};
        for (CBlockIndex* e : BlockManTestChain(*man, env.params, 5, best)) {
            e->nTx = 1;
            ids.push_back(e->GetBlockHash());
        }
        ASSERT_TRUE(man->WriteBlockIndexDB());
        // File records 0 to 5 behind a last-file record of 3; file heights decide the cursors.
        std::vector<CBlockFileInfo> infos(6);
        const uint32_t last_heights[]{2, 4, 1, 0, 3, 2};
        std::vector<std::pair<int, const CBlockFileInfo*>> files;
        for (int i = 0; i < 6; ++i) {
            infos[size_t(i)].nBlocks = uint32_t(i + 1);
            infos[size_t(i)].nHeightLast = last_heights[i];
            // The pointers stay valid because the vector got its full size of 6 above and does not
            // grow in this loop.
            files.emplace_back(i, &infos[size_t(i)]);
        }
        ASSERT_TRUE(man->m_tree_db->WriteBatchSync(files, 3, {}, {}));
        ASSERT_TRUE(man->m_tree_db->WriteFlag("prunedblockfiles", true));
    }
    {
        auto man = env.Make();
        LOCK(cs_main);
        LogCapture log;
        ASSERT_TRUE(man->LoadBlockIndexDB(std::nullopt));
        const auto infos = man->BlockFileInfos();
        // The last-file record says 3, yet files 4 and 5 are found as well: loading goes on past
        // that number as long as records exist. The log line still describes file 3, the one with
        // 4 blocks.
        ASSERT_EQ(infos.size(), 6u);
        EXPECT_EQ(infos[5].nBlocks, 6u);
        EXPECT_TRUE(log.Contains("LoadBlockIndexDB: last block file info: CBlockFileInfo(blocks=4"));
        // Without a snapshot all files are normal, and the cursor goes to the highest file number,
        // not to the file with the greatest height, which is 1.
        EXPECT_EQ(man->GetCursor(node::BlockfileType::NORMAL)->file_num, 5);
        EXPECT_FALSE(man->GetCursor(node::BlockfileType::ASSUMED));
        EXPECT_TRUE(man->m_have_pruned);
        EXPECT_TRUE(log.Contains("LoadBlockIndexDB(): Block files have previously been pruned"));
        EXPECT_FALSE(man->m_snapshot_height);
    }

    // With a snapshot at height 3, files whose last height is 3 or more belong to the assumed cursor.
    env.params.AddSnapshot(3, ids[3], 500);
    {
        auto man = env.Make();
        LOCK(cs_main);
        LogCapture log;
        ASSERT_TRUE(man->LoadBlockIndexDB(ids[3]));
        EXPECT_EQ(man->m_snapshot_height, 3);
        EXPECT_EQ(man->LookupBlockIndex(ids[3])->m_chain_tx_count, 500u);
        // The snapshot gives its base block a total of 500 and later blocks add to that: one
        // transaction makes 501. Blocks below the base are still counted from genesis, so height 2
        // has 3.
        EXPECT_EQ(man->LookupBlockIndex(ids[4])->m_chain_tx_count, 501u);
        EXPECT_EQ(man->LookupBlockIndex(ids[2])->m_chain_tx_count, 3u);
        EXPECT_TRUE(log.Contains("[snapshot] set m_chain_tx_count=500 for " + ids[3].ToString()));
        EXPECT_EQ(man->GetCursor(node::BlockfileType::NORMAL)->file_num, 5);
        // The last heights are 2, 4, 1, 0, 3, 2. Files 1 and 4 reach height 3, so they are assumed
        // and 4 is the higher number; of the normal files 0, 2, 3 and 5 it is 5.
        EXPECT_EQ(man->GetCursor(node::BlockfileType::ASSUMED)->file_num, 4);
    }
    // An id without snapshot data: a fatal error.
    {
        auto man = env.Make();
        LOCK(cs_main);
        EXPECT_FALSE(man->LoadBlockIndexDB(ids[2]));
        // All managers of this test share the environment's list, so a size of 1 also shows that
        // the earlier loads reported no fatal error.
        ASSERT_EQ(env.notifications.fatal.size(), 1u);
        EXPECT_EQ(env.notifications.fatal[0], "Assumeutxo data not found for the given blockhash '" + ids[2].ToString() + "'.");
    }
    // Snapshot data for a block the index does not hold.
    env.params.AddSnapshot(9, uint256{0x99}, 900);
    {
        auto man = env.Make();
        LOCK(cs_main);
        LogCapture log;
        EXPECT_FALSE(man->LoadBlockIndexDB(uint256{0x99}));
        EXPECT_TRUE(log.Contains("LoadBlockIndex: snapshot base block " + uint256{0x99}.ToString() + " is not in the block index"));
    }
}

// Checks the order inside WriteBlockIndexDB: block and undo files are synced before the database
// refers to them. The first part covers files with both parts, with blocks only and with nothing;
// the second covers a missing cursor, the third a sync that fails.
TEST(BlockManagerTest, WriteSyncsDirtyFilesAndRecordsTheLastFile)
{
    BlockManTestEnv env;
    auto man = env.Make();
    CBlockFileInfo used;
    used.nBlocks = 1;
    used.nSize = 100;
    used.nUndoSize = 50;
    CBlockFileInfo blocks_only = used;
    blocks_only.nUndoSize = 0;
    bool out_of_space{false};
    // Space is reserved in whole chunks, so asking for 100 bytes reserves a full chunk. The later
    // size check relies on this to show that syncing did not trim the file.
    ASSERT_EQ(man->BlockFileSeq().Allocate(FlatFilePos{1, 0}, 100, out_of_space), BLOCKFILE_CHUNK_SIZE);
    ASSERT_EQ(man->UndoFileSeq().Allocate(FlatFilePos{1, 0}, 50, out_of_space), UNDOFILE_CHUNK_SIZE);
    ASSERT_TRUE(WriteFileBytes(env.blocks / "blk00002.dat", std::string(100, 'x')));
    man->SetFileInfo(1, used, /*dirty=*/true);
    man->SetFileInfo(2, blocks_only, /*dirty=*/true);
    man->SetFileInfo(0, CBlockFileInfo{}, /*dirty=*/true);
    man->SetCursor(node::BlockfileType::NORMAL, node::BlockfileCursor{2, 0});
    man->SetCursor(node::BlockfileType::ASSUMED, node::BlockfileCursor{5, 0});
    LOCK(cs_main);
    ASSERT_TRUE(man->WriteBlockIndexDB());
    EXPECT_EQ(man->DirtyFiles(), 0u);
    // Synced, not finalized: the pre-allocated space stays; nothing is made for empty parts.
    EXPECT_EQ(fs::file_size(env.blocks / "blk00001.dat"), BLOCKFILE_CHUNK_SIZE);
    EXPECT_EQ(fs::file_size(env.blocks / "rev00001.dat"), UNDOFILE_CHUNK_SIZE);
    EXPECT_FALSE(fs::exists(env.blocks / "rev00002.dat"));
    EXPECT_FALSE(fs::exists(env.blocks / "blk00000.dat"));
    int last{-1};
    ASSERT_TRUE(man->m_tree_db->ReadLastFileNumber(last));
    // The larger of the two cursors, 2 and 5, is recorded, even though no statistics were set for
    // file 5.
    EXPECT_EQ(last, 5);
    CBlockFileInfo back;
    ASSERT_TRUE(man->m_tree_db->ReadFileInfo(1, back));
    EXPECT_EQ(back.nUndoSize, 50u);
    // File 0 is empty, so no file is created for it, but its dirty record is written all the same.
    EXPECT_TRUE(man->m_tree_db->ReadFileInfo(0, back));

    // No cursor at all: last file 0.
    man->SetCursor(node::BlockfileType::NORMAL, std::nullopt);
    man->SetCursor(node::BlockfileType::ASSUMED, std::nullopt);
    ASSERT_TRUE(man->WriteBlockIndexDB());
    ASSERT_TRUE(man->m_tree_db->ReadLastFileNumber(last));
    EXPECT_EQ(last, 0);

    // A file that cannot be synced stops the write: the index never points at data not on disk.
    fs::create_directories(env.blocks / "blk00003.dat");
    man->SetFileInfo(3, used, /*dirty=*/true);
    man->SetCursor(node::BlockfileType::NORMAL, node::BlockfileCursor{3, 0});
    CBlockIndex* best{nullptr};
    CBlockIndex* g = man->AddToBlockIndex(env.params.GenesisBlock(), best);
    // On failure nothing reaches the database, neither the file record nor the genesis entry, and
    // both stay marked as dirty. A later call can therefore write them once the file can be
    // synced.
    EXPECT_FALSE(man->WriteBlockIndexDB());
    EXPECT_FALSE(man->m_tree_db->ReadFileInfo(3, back));
    EXPECT_FALSE(man->m_tree_db->Exists(std::make_pair(uint8_t{'b'}, g->GetBlockHash())));
    EXPECT_EQ(man->DirtyFiles(), 1u);
    EXPECT_TRUE(man->m_dirty_index_entries.contains(g));
}

namespace {

/** The child: starts a reindex of the blocks directory args[0] (the index wiped) and dies at once. */
void BlockManStartReindexAndDie(const std::vector<std::string>& args, const ChildReport&)
{
    // Runs in a separate process, so a wrong call is reported through the exit code. _exit skips
    // the exit handlers and static destructors inherited from the test program.
    if (args.size() != 1) _exit(2);
    util::SignalInterrupt interrupt;
    BlockManTestNotifications notifications;
    BlockManTestChainParams params;
    BlockManTestManager man{interrupt, BlockManTestOptions(fs::u8path(args[0]), params, notifications, /*wipe=*/true)};
    // SIGKILL cannot be caught, so the manager's destructor does not run. Whatever the next start
    // finds was on disk when the constructor returned.
    raise(SIGKILL);
}
// The name is the link between parent and child: it must match the part named in the ChildCall of
// the test below.
const ChildPartRegistration BLOCKMAN_START_REINDEX_AND_DIE{"BlockManagerKillTest.StartReindexAndDie", &BlockManStartReindexAndDie};

//! The index writer's chain: 400 headers from genesis, and the entries it writes per batch.
constexpr int BLOCKMAN_KILL_HEADERS{400};
// 400 headers in batches of 10 make 40 writes and as many reports.
constexpr size_t BLOCKMAN_KILL_BATCH{10};

std::vector<CBlockHeader> BlockManKillHeaders(const CChainParams& params)
{
    // Uses no randomness or clock, so the child and the test compute identical headers on their
    // own and nothing has to be passed between the processes. A single reused entry plays the
    // parent: its height and hash are moved forward after each header.
    std::vector<CBlockHeader> headers{params.GenesisBlock()};
    CBlockIndex prev_entry;
    uint256 prev_id = GetBlockIdentity(headers[0]);
    prev_entry.phashBlock = &prev_id;
    std::vector<uint256> ids;
    // prev_entry points into this vector. Reserving room up front keeps those pointers valid,
    // since the 399 additions never force the storage to move.
    ids.reserve(BLOCKMAN_KILL_HEADERS);
    for (int h = 1; h < BLOCKMAN_KILL_HEADERS; ++h) {
        prev_entry.nHeight = h - 1;
        headers.push_back(BlockManTestHeader(&prev_entry, params.GetConsensus()));
        ids.push_back(GetBlockIdentity(headers.back()));
        prev_entry.phashBlock = &ids.back();
    }
    return headers;
}

/** A manager whose write buffer is large enough that a writer never waits for a compaction. */
node::BlockManager::Options BlockManKillOptions(const fs::path& blocks, const CChainParams& params, kernel::Notifications& notifications)
{
    node::BlockManager::Options opts{BlockManTestOptions(blocks, params, notifications, /*wipe=*/false)};
    opts.block_tree_db.cache_size = 64 << 20;
    return opts;
}

/** The child: writes the chain's entries to the index of the blocks directory args[0], a batch at a
 *  time, reporting the entries written after each batch. */
void BlockManWriteIndexUntilKilled(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 1) _exit(2);
    util::SignalInterrupt interrupt;
    BlockManTestNotifications notifications;
    BlockManTestChainParams params;
    const std::vector<CBlockHeader> headers{BlockManKillHeaders(params)};
    node::BlockManager man{interrupt, BlockManKillOptions(fs::u8path(args[0]), params, notifications)};
    LOCK(cs_main);
    CBlockIndex* best{nullptr};
    // The inner loop advances done as well, so the outer loop has no step of its own. The second
    // condition lets a last batch be shorter than the others.
    for (size_t done = 0; done < headers.size();) {
        for (size_t i = 0; i < BLOCKMAN_KILL_BATCH && done < headers.size(); ++i, ++done) {
            CBlockIndex* e = man.AddToBlockIndex(headers[done], best);
            // Transaction count and undo offset are derived from the position, so the test can
            // recompute them for each entry without further data from the child.
            e->nTx = uint32_t(done + 1);
            e->nStatus |= BLOCK_HAVE_UNDO;
            e->nUndoOffset = 12 * done;
        }
        // The report is sent after the write has returned successfully. A number the parent has
        // seen therefore stands for entries that must survive the kill; reporting earlier would
        // make the test's claim too strong.
        if (!man.WriteBlockIndexDB()) _exit(3);
        report(uint32_t(done));
    }
}
const ChildPartRegistration BLOCKMAN_WRITE_INDEX_UNTIL_KILLED{"BlockManagerKillTest.WriteIndexUntilKilled", &BlockManWriteIndexUntilKilled};

} // namespace

// Stores two entries, lets a child begin a reindex and die, then starts normally. The old entries
// must be gone and the load must still see the reindex as unfinished, which proves that the marker
// was on disk before the wipe could be mistaken for an empty new index.
TEST(BlockManagerKillTest, KilledRightAfterAReindexStartsRestartsReindexing)
{
    BlockManTestEnv env;
    {
        auto man = env.Make();
        LOCK(cs_main);
        CBlockIndex* best{nullptr};
        BlockManTestChain(*man, env.params, 2, best);
        ASSERT_TRUE(man->WriteBlockIndexDB());
    }
    const KilledChild child{RunAndKillChild(ChildCall{.part = "BlockManagerKillTest.StartReindexAndDie", .args = {fs::PathToString(env.blocks)}},
                                            /*reports_before_kill=*/1, std::chrono::microseconds{0})};
    // The child kills itself and sends no report, so this checks that it ended by the signal and
    // not early through an exit code.
    ASSERT_TRUE(WIFSIGNALED(child.status));
    ASSERT_EQ(WTERMSIG(child.status), SIGKILL);
    auto man = env.Make();
    LOCK(cs_main);
    ASSERT_TRUE(man->LoadBlockIndexDB(std::nullopt));
    EXPECT_FALSE(man->m_files_indexed);
    EXPECT_TRUE(man->m_block_index.empty());
}

// Kills a writer at four different moments and checks that each batch it had reported is complete
// in the index. The seeds are fixed, so the chosen moments are the same in each run, although the
// exact point the child has reached still varies with timing.
TEST(BlockManagerKillTest, KilledIndexWriterLeavesItsLastCompletedWrite)
{
    BlockManTestEnv env;
    const std::vector<CBlockHeader> headers{BlockManKillHeaders(env.params)};
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        // Each round gets an empty directory of its own, as entries left by an earlier round would
        // hide a loss.
        const fs::path blocks = env.blocks / ("run" + std::to_string(seed));
        fs::create_directories(blocks);
        std::mt19937_64 rng{seed};
        // Waits for 1 to 20 of the 40 reports and then up to 1999 microseconds more, so the kill
        // tends to fall while a later batch is being prepared or written.
        const uint32_t reports_before_kill = uint32_t(1 + rng() % 20);
        const std::chrono::microseconds delay{rng() % 2000};
        const KilledChild child = RunAndKillChild(
            ChildCall{.part = "BlockManagerKillTest.WriteIndexUntilKilled", .args = {fs::PathToString(blocks)}}, reports_before_kill, delay);
        const uint32_t completed = child.last_report;
        ASSERT_GT(completed, 0u);

        node::BlockManager man{env.interrupt, BlockManKillOptions(blocks, env.params, env.notifications)};
        LOCK(cs_main);
        ASSERT_TRUE(man.LoadBlockIndexDB(std::nullopt)) << seed;
        // More entries than reported are allowed: a batch can be on disk before its report has
        // arrived. Fewer would mean that a completed write was lost.
        ASSERT_GE(man.m_block_index.size(), completed) << seed;
        for (size_t i = 0; i < completed; ++i) {
            const CBlockIndex* e = man.LookupBlockIndex(GetBlockIdentity(headers[i]));
            ASSERT_NE(e, nullptr) << seed << " entry " << i;
            EXPECT_EQ(e->nHeight, int32_t(i));
            EXPECT_EQ(e->nTx, i + 1);
            EXPECT_EQ(e->nUndoOffset, 12 * i);
            // Entry i carries i + 1 transactions, so the total is the sum from 1 to i + 1: for i =
            // 3 that is 1 + 2 + 3 + 4 = 4 * 5 / 2 = 10. A missing or damaged ancestor would break
            // the sum for the entries above it.
            EXPECT_EQ(e->m_chain_tx_count, (i + 1) * (i + 2) / 2);
        }
    }
}
