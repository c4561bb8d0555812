// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Wallet dump files: the writer's exact bytes (checksums checked against Python's hashlib), the
// reader's checks in order, and what a failed or killed export or import leaves on disk.

#include <wallet/dump.h>

#include <common/args.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <support/allocators/secure.h>
#include <streams.h>
#include <test/util/killed_child.h>
#include <test/util/tempdir.h>
#include <test/util/wallet.h>
#include <test/util/walletdb.h>
#include <util/durable_steps.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/migrate.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace wallet_dump_tests {

using Records = std::vector<std::pair<std::string, std::string>>;

const std::string HEADER{"VELDRIN_VASK_WALLET_DUMP,1\nformat,sqlite\n"};

//! The version record the load of a new wallet writes before the import (version 290601).
const std::pair<std::string, std::string> LOADED_VERSION{"\x07version", std::string{"\x29\x6f\x04\x00", 4}};

/** What a new wallet holds after importing records: the load's version record, then the records. */
Records AfterLoad(Records records)
{
    records.insert(records.begin(), LOADED_VERSION);
    return records;
}

/** The double SHA-256 of text, digest bytes in the order produced. */
std::string Sha256dHex(const std::string& text)
{
    HashWriter hasher;
    hasher.write(std::as_bytes(std::span{text}));
    return HexStr(hasher.GetHash());
}

/** body followed by its checksum line. */
std::string Checksummed(const std::string& body) { return body + "checksum," + Sha256dHex(body) + "\n"; }

/** The names in dir, sorted. */
std::vector<std::string> Names(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(fs::PathToString(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

/** Writes the records into a new SQLite wallet at path. */
void MakeSqliteWallet(const fs::path& path, const Records& records)
{
    auto db{OpenTestSQLiteDatabase(path)};
    ASSERT_TRUE(db);
    auto batch{db->MakeBatch()};
    ASSERT_TRUE(batch->TxnBegin());
    for (const auto& [key, value] : records) ASSERT_TRUE(batch->WriteKey(WalletDbStream(key), WalletDbStream(value)));
    ASSERT_TRUE(batch->TxnCommit());
}

/** count records of the size a wallet's transactions and keys have: a 21-byte key, a 100-byte value. */
Records ManyRecords(int count)
{
    Records records;
    for (int i = 0; i < count; ++i) {
        std::string key{"\x02tx"};
        for (int b = 0; b < 18; ++b) key.push_back(static_cast<char>((i >> (8 * (b % 4))) + b));
        records.emplace_back(key, std::string(100, static_cast<char>(i)));
    }
    return records;
}

/** The records stored in the SQLite wallet at path, in key order (none when it does not open). */
Records StoredRecords(const fs::path& path)
{
    auto db{OpenTestSQLiteDatabase(path)};
    if (!db) return {};
    return ReadAllWalletDbRecords(*db).records;
}

/** The result of an import. */
struct Imported {
    bool ok{false};
    bilingual_str error;
    std::vector<std::string> warnings;
};

Imported Import(const fs::path& dump, const std::string& name, const fs::path& wallet_path,
                const std::optional<std::string>& format = std::nullopt)
{
    ArgsManager args;
    args.ForceString("-dumpfile", fs::PathToString(dump));
    if (format) args.ForceString("-format", *format);
    Imported result;
    std::vector<bilingual_str> warnings;
    result.ok = wallet::CreateWalletFromDump(args, name, wallet_path, result.error, warnings);
    for (const bilingual_str& w : warnings) result.warnings.push_back(w.original);
    return result;
}

class WalletDumpTest : public ::testing::Test, protected WalletDbTestDir
{
protected:
    /** Dumps the database to dir/name; the file's bytes, or the error after a failure. */
    std::pair<bool, std::string> Dump(wallet::WalletDatabase& db, const std::string& name)
    {
        bilingual_str error;
        if (!wallet::WriteWalletDump(db, error, fs::PathToString(dir / name))) return {false, error.original};
        return {true, ReadFileBytes(dir / name).second};
    }
};

// ---- Killed children ----

const ChildReport* g_child_report{nullptr};

/** Stops the child where the export's temporary is complete and synced but not yet under its name. */
void ReportFileSync(util::DurableStep step, const fs::path&)
{
    if (step != util::DurableStep::FILE_SYNC) return;
    (*g_child_report)(1);
    while (true) pause();
}

/** args: the database path, the dump's name, and "sync" to stop at the sync of the temporary (report
 *  1), else report 1 at the start; report 2 once the dump is complete. */
void ExportInChild(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 3) _exit(2);
    const SelectedChain chain{ChainType::REGTEST};
    auto db{OpenTestSQLiteDatabase(fs::u8path(args[0]))};
    if (!db) _exit(3);
    g_child_report = &report;
    if (args[2] == "sync") {
        util::SetDurableStepObserver(ReportFileSync);
    } else {
        report(1);
    }
    bilingual_str error;
    if (!wallet::WriteWalletDump(*db, error, args[1])) _exit(4);
    report(2);
    while (true) pause();
}
const ChildPartRegistration EXPORT_CHILD{"WalletDumpTest.Export", &ExportInChild};

/** args: the dump file, the wallet path, and where to stop: "write" at the 100th record written,
 *  "commit" at the commit (both report 1 and block there), else report 2 after the import. */
void ImportInChild(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 3) _exit(2);
    const SelectedChain chain{ChainType::REGTEST};
    int writes{0};
    ScopedSQLiteTestHook hook{[&](wallet::SQLiteTestPoint point) {
        const bool stop{(args[2] == "write" && point == wallet::SQLiteTestPoint::WRITE && ++writes == 100) ||
                        (args[2] == "commit" && point == wallet::SQLiteTestPoint::TXN_COMMIT)};
        if (stop) {
            report(1);
            while (true) pause();
        }
        return false;
    }};
    if (!Import(fs::u8path(args[0]), "w", fs::u8path(args[1])).ok) _exit(4);
    report(2);
    while (true) pause();
}
const ChildPartRegistration IMPORT_CHILD{"WalletDumpTest.Import", &ImportInChild};

/** args: a directory; writes a wallet there, limits the file size to 64 KiB and dumps it to a name
 *  relative to that directory. Returns the result, the error and the directory's names. */
std::string DumpUnderFileSizeLimitInChild(const std::vector<std::string>& args)
{
    if (args.size() != 1) return {};
    const SelectedChain chain{ChainType::REGTEST};
    const fs::path dir{fs::u8path(args[0])};
    MakeSqliteWallet(dir / "w", ManyRecords(2000));
    auto db{OpenTestSQLiteDatabase(dir / "w")};
    if (!db) return "no database";
    // The write past the limit must fail with EFBIG rather than end the process.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 * 1024, 64 * 1024};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "no limit";
    // A relative name is taken from the current directory; messages show it absolute.
    if (chdir(dir.c_str()) != 0) return "no directory";
    bilingual_str error;
    const bool ok{wallet::WriteWalletDump(*db, error, "dump.txt")};
    std::string text{ok ? "written" : "failed"};
    text += "|" + error.original + "|";
    for (const std::string& name : Names(dir)) text += name + " ";
    return text;
}
const ChildTextPartRegistration FSIZE_CHILD{"WalletDumpTest.FileSizeLimit", &DumpUnderFileSizeLimitInChild};

/** True when text is a whole dump: it ends in a checksum line over everything before it. */
bool IsWholeDump(const std::string& text)
{
    const size_t at{text.rfind("checksum,")};
    if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) return false;
    return text.substr(at) == "checksum," + Sha256dHex(text.substr(0, at)) + "\n";
}

// ---- A wallet built through its own operations ----

const SecureString DUMP_PASSPHRASE{"dump test passphrase"};

/** Wallet "source": the default descriptor managers, encrypted, with labelled addresses, a locked coin
 *  and transactions inactive and confirmed; closed again when this returns. */
void BuildEncryptedWallet(const WalletTestDir& wallets, WalletTestNode& node)
{
    std::unique_ptr<wallet::CWallet> w{wallets.MakeWallet("source", &node.Chain())};
    ASSERT_TRUE(w);
    w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
    // A few keys per manager: ML-DSA keys are slow to make, and a few show the round trip as well.
    w->m_keypool_size = 3;
    {
        LOCK(w->cs_wallet);
        w->SetupDescriptorScriptPubKeyMans();
    }
    ASSERT_TRUE(w->EncryptWallet(DUMP_PASSPHRASE));
    ASSERT_TRUE(w->Unlock(DUMP_PASSPHRASE));
    LOCK(w->cs_wallet);
    std::vector<CTxDestination> dests;
    for (const OutputType type : {OutputType::BECH32, OutputType::MLDSA44}) {
        auto dest{w->GetScriptPubKeyMan(type, /*internal=*/false)->GetNewDestination(type)};
        ASSERT_TRUE(dest);
        dests.push_back(*dest);
        ASSERT_TRUE(w->SetAddressBook(*dest, "label " + FormatOutputType(type), wallet::AddressPurpose::RECEIVE));
    }
    const CBlockIndex* tip{node.Tip()};
    const std::vector<wallet::TxState> states{wallet::TxStateConfirmed{tip->GetBlockHash(), tip->nHeight, 1}, wallet::TxStateInactive{}};
    for (size_t i = 0; i < states.size(); ++i) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{static_cast<uint8_t>(i + 1)}), 0});
        mtx.vout.emplace_back(1000 * (i + 1), ScriptForDestination(dests[i]));
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        ASSERT_TRUE(w->AddToWallet(tx, states[i]));
        if (i == 0) {
            ASSERT_TRUE(w->LockCoin(COutPoint{tx->GetHash(), 0}));
        }
    }
    ASSERT_TRUE(w->Lock());
}

/** What a load gave the wallet, as comparable texts. */
std::map<std::string, std::string> LoadedWallet(wallet::CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet)
{
    std::map<std::string, std::string> items;
    items["flags"] = std::to_string(w.GetWalletFlags());
    items["locked"] = w.IsLocked() ? "yes" : "no";
    for (const auto& [id, key] : w.m_master_keys) {
        DataStream s;
        s << key;
        items["master key " + std::to_string(id)] = HexStr(s);
    }
    for (const auto& [dest, entry] : w.m_address_book) items["book " + EncodeAddress(dest)] = entry.label.value_or("");
    for (const auto& [txid, wtx] : w.mapWallet) {
        DataStream s;
        s << wtx;
        items["tx " + txid.ToString()] = HexStr(s);
    }
    for (const COutPoint& locked : w.m_locked_coins) items["coin lock " + locked.ToString()] = "";
    for (const wallet::ScriptPubKeyMan* m : w.GetAllScriptPubKeyMans()) {
        items["manager " + m->GetID().ToString()] = strprintf("%d scripts", m->GetScriptPubKeys().size());
    }
    return items;
}

/** Opens and loads the wallet at path; LOAD_OK and what it holds, or the load's error. */
std::pair<wallet::DBErrors, std::map<std::string, std::string>> OpenAndLoad(const fs::path& path, WalletTestNode& node)
{
    wallet::DatabaseOptions options;
    options.require_existing = true;
    wallet::DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<wallet::WalletDatabase> db{wallet::MakeWalletDatabase(path, options, status, error)};
    if (!db) return {wallet::DBErrors::LOAD_FAIL, {{"error", error.original}}};
    wallet::CWallet w{&node.Chain(), fs::PathToString(path.filename()), std::move(db)};
    LOCK(w.cs_wallet);
    const wallet::DBErrors result{wallet::WalletBatch{w.GetDatabase()}.LoadWallet(&w)};
    return {result, LoadedWallet(w)};
}

} // namespace wallet_dump_tests

using wallet_dump_tests::Checksummed;
using wallet_dump_tests::HEADER;
using wallet_dump_tests::Names;
using wallet_dump_tests::Records;
using wallet_dump_tests::WalletDumpTest;

TEST_F(WalletDumpTest, WriterKnownAnswers)
{
    // Checksums computed with Python's hashlib: sha256(sha256(text before the checksum line)).
    struct Case {
        std::string name;
        Records records;
        std::string body;
        std::string checksum;
    };
    const std::vector<Case> cases{
        {"empty", {}, HEADER, "920c22ff768be9c9ba5f01044df928bde31e337449c42b535445d43a2228a166"},
        // The cursor gives the records in the order they were stored, and so does the file.
        {"records in cursor order",
         {{std::string{"\xff\x00", 2}, std::string{"\x00\x11\x22\x33\xaa\xbb\xcc\xdd", 8}}, {"\x01\x03", ""}, {"\x01\x02", "\xff"}},
         HEADER + "ff00,00112233aabbccdd\n0103,\n0102,ff\n",
         "183cb7a7d50a0bbc0acd4397c6db36c26fb592f2654a443c745c65053c8cb894"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c{cases[i]};
        SCOPED_TRACE(c.name);
        const fs::path path{dir / ("db" + std::to_string(i))};
        wallet_dump_tests::MakeSqliteWallet(path, c.records);
        auto db{OpenTestSQLiteDatabase(path)};
        ASSERT_TRUE(db);
        const std::string name{"dump" + std::to_string(i)};
        EXPECT_EQ(Dump(*db, name), std::make_pair(true, c.body + "checksum," + c.checksum + "\n"));
        EXPECT_EQ(fs::status(dir / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    // Nothing but the databases and the dumps: no temporary is left.
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"db0", "db1", "dump0", "dump1"}));
}

TEST_F(WalletDumpTest, WriterNamesALegacyFileBdb)
{
    wallet::DatabaseStatus status;
    bilingual_str error;
    const auto db{wallet::MakeBerkeleyRODatabase(fs::PathFromString(TW_TEST_DATA_DIR "/legacy_wallet/simple_le.dat"), {}, status, error)};
    ASSERT_TRUE(db) << error.original;
    ASSERT_EQ(db->Format(), "bdb_ro");
    const auto [ok, text] = Dump(*db, "legacy.dump");
    ASSERT_TRUE(ok) << text;
    // The five records of the fixture in key order; checksum from Python's hashlib over the 1898 bytes.
    EXPECT_EQ(text.substr(0, 38), "VELDRIN_VASK_WALLET_DUMP,1\nformat,bdb\n");
    EXPECT_EQ(text.size(), 1898U + 74U);
    EXPECT_EQ(text.substr(1898), "checksum,c66e457a752c2aa7705443c8f1b581c2821ca34d427776ebd3d3bc824471f544\n");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
}

TEST_F(WalletDumpTest, WriterNeverReplacesNorLeavesAPartialFile)
{
    wallet_dump_tests::MakeSqliteWallet(wallet_path, {{"\x01", "\x02"}});
    auto db{OpenTestSQLiteDatabase(wallet_path)};
    ASSERT_TRUE(db);
    const std::string exists_tail{" already exists. If you are sure this is what you want, move it out of the way first."};

    ASSERT_TRUE(WriteFileBytes(dir / "taken", "keep me"));
    EXPECT_EQ(Dump(*db, "taken"), std::make_pair(false, "File " + fs::PathToString(dir / "taken") + exists_tail));
    EXPECT_EQ(ReadFileBytes(dir / "taken").second, "keep me");
    // A link, even a dangling one, is something at the name: never followed.
    fs::create_symlink(dir / "target", dir / "link");
    EXPECT_EQ(Dump(*db, "link"), std::make_pair(false, "File " + fs::PathToString(dir / "link") + exists_tail));
    EXPECT_FALSE(fs::exists(dir / "target"));

    const fs::path missing{dir / "missing" / "dump"};
    bilingual_str error;
    EXPECT_FALSE(wallet::WriteWalletDump(*db, error, fs::PathToString(missing)));
    EXPECT_EQ(error.original, "Unable to open " + fs::PathToString(missing) + " for writing");

    // A cursor that fails part way leaves no file, under the name or a temporary one.
    {
        ScopedSQLiteTestHook hook{[](wallet::SQLiteTestPoint point) { return point == wallet::SQLiteTestPoint::CURSOR_STEP; }};
        EXPECT_EQ(Dump(*db, "cursor"), std::make_pair(false, std::string{"Error reading next record from wallet database"}));
    }
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"link", "taken", "w"}));

    // A write failing on a full file: the limit is set in a child, which reports what it saw.
    const TempDir child_dir{"tw_wallet_dump_fsize"};
    const std::string text{RunChildForText(ChildCall{.part = "WalletDumpTest.FileSizeLimit", .args = {fs::PathToString(child_dir.path())}})};
    EXPECT_EQ(text, "failed|Error: Unable to write to " + fs::PathToString(child_dir / "dump.txt") + "|w ");
}

TEST_F(WalletDumpTest, ImportChecksInOrder)
{
    const std::string missing_tail{"Failed to open database path '%s'. Build does not support Berkeley DB database format."};
    const std::string bdb_warning{"Warning: BDB-backed wallets have a wallet id that is not currently restored."};
    const std::string plus_body{"VELDRIN_VASK_WALLET_DUMP,+1\nformat,sqlite\n0102,ff\n"};
    const std::string one_body{HEADER + "0102,ff\n"};
    const std::string empty_fields_body{HEADER + "0102,\n,ff\n,\n0304,05\n"};
    const std::string zeros(64, '0');
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> format;
        std::string error; // "%s" stands for the wallet path; empty: success
        Records records{};
        std::vector<std::string> warnings{};
    };
    const std::vector<Case> cases{
        {"records", Checksummed(HEADER + "0102,ff\nff00,00112233\n"), {}, "", {{"\x01\x02", "\xff"}, {std::string{"\xff\x00", 2}, std::string{"\x00\x11\x22\x33", 4}}}},
        {"a later line overwrites", Checksummed(HEADER + "0102,ff\n0102,ee\n"), "sqlite", "", {{"\x01\x02", "\xee"}}},
        {"uppercase hex, hashed as written", Checksummed(HEADER + "0A0B,FF\n"), {}, "", {{"\x0a\x0b", "\xff"}}},
        {"plus one, hashed as written", Checksummed(plus_body), {}, "", {{"\x01\x02", "\xff"}}},
        {"plus one hashed as one", plus_body + "checksum," + wallet_dump_tests::Sha256dHex(one_body) + "\n", {},
         "Error: Dumpfile checksum does not match. Computed " + wallet_dump_tests::Sha256dHex(plus_body) + ", expected " + wallet_dump_tests::Sha256dHex(one_body)},
        {"empty fields skipped", Checksummed(empty_fields_body), {}, "", {{"\x03\x04", "\x05"}}},
        {"empty fields hashed", empty_fields_body + "checksum," + wallet_dump_tests::Sha256dHex(HEADER + "0304,05\n") + "\n", {},
         "Error: Dumpfile checksum does not match. Computed " + wallet_dump_tests::Sha256dHex(empty_fields_body) + ", expected " + wallet_dump_tests::Sha256dHex(HEADER + "0304,05\n")},
        {"text after the checksum ignored", Checksummed(one_body) + "zz,zz\nno comma", {}, "", {{"\x01\x02", "\xff"}}},
        {"file format other than asked", Checksummed("VELDRIN_VASK_WALLET_DUMP,1\nformat,bdb\n0102,ff\n"), "sqlite", "", {{"\x01\x02", "\xff"}},
         {bdb_warning, "Warning: Dumpfile wallet format \"bdb\" does not match command line specified format \"sqlite\"."}},
        {"crlf lines", "VELDRIN_VASK_WALLET_DUMP,1\r\nformat,sqlite\r\n", {}, "Error: Unable to parse version 1\r as a uint32_t"},
        {"empty file", "", {}, "Error: Dumpfile identifier record is incorrect. Got \"\", expected \"VELDRIN_VASK_WALLET_DUMP\"."},
        {"wrong identifier", Checksummed("VELDRIN_DUMP,1\nformat,sqlite\n"), {}, "Error: Dumpfile identifier record is incorrect. Got \"VELDRIN_DUMP\", expected \"VELDRIN_VASK_WALLET_DUMP\"."},
        {"version 2", Checksummed("VELDRIN_VASK_WALLET_DUMP,2\nformat,sqlite\n"), {}, "Error: Dumpfile version is not supported. This version of Tarnwick only supports version 1 dumpfiles. Got dumpfile with version 2"},
        {"version out of range", "VELDRIN_VASK_WALLET_DUMP,4294967297\n", {}, "Error: Unable to parse version 4294967297 as a uint32_t"},
        {"format record missing", Checksummed("VELDRIN_VASK_WALLET_DUMP,1\n0102,ff\n"), {}, "Error: Dumpfile format record is incorrect. Got \"0102\", expected \"format\"."},
        {"no format anywhere", Checksummed("VELDRIN_VASK_WALLET_DUMP,1\nformat,\n"), {}, "No wallet file format provided. To use createfromdump, -format=<format> must be provided."},
        {"unknown format", Checksummed(one_body), "mysql", "Unknown wallet file format \"mysql\" provided. Please provide one of \"bdb\" or \"sqlite\"."},
        {"bdb refused by the opening", Checksummed("VELDRIN_VASK_WALLET_DUMP,1\nformat,bdb\n"), {}, missing_tail, {}, {bdb_warning}},
        {"bdb_swap refused by the opening", Checksummed(one_body), "bdb_swap", missing_tail, {},
         {bdb_warning, "Warning: Dumpfile wallet format \"sqlite\" does not match command line specified format \"bdb_swap\"."}},
        {"line without a comma", Checksummed(HEADER + "abcd\n0102,ff\n"), {}, "Error: Got key that was not hex: abcd\n0102"},
        {"odd key", Checksummed(HEADER + "012,ff\n"), {}, "Error: Got key that was not hex: 012"},
        {"value not hex", Checksummed(HEADER + "0102,fg\n"), {}, "Error: Got value that was not hex: fg"},
        {"missing checksum", one_body, {}, "Error: Missing checksum"},
        {"zero checksum", one_body + "checksum," + zeros + "\n", {}, "Error: Missing checksum"},
        {"short checksum", one_body + "checksum," + zeros.substr(2) + "\n", {}, "Error: Checksum is not the correct size"},
        {"bad checksum", one_body + "checksum," + std::string(64, 'a') + "\n", {},
         "Error: Dumpfile checksum does not match. Computed " + wallet_dump_tests::Sha256dHex(one_body) + ", expected " + std::string(64, 'a')},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c{cases[i]};
        SCOPED_TRACE(c.name);
        const TempDir case_dir{"tw_wallet_dump_case"};
        const fs::path dump{case_dir / "dump.txt"};
        ASSERT_TRUE(WriteFileBytes(dump, c.text));
        const fs::path path{case_dir / "w"};
        const wallet_dump_tests::Imported r{wallet_dump_tests::Import(dump, "w", path, c.format)};
        EXPECT_EQ(r.warnings, c.warnings);
        EXPECT_EQ(ReadFileBytes(dump).second, c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok) << r.error.original;
            EXPECT_EQ(wallet_dump_tests::StoredRecords(path), wallet_dump_tests::AfterLoad(c.records));
        } else {
            EXPECT_FALSE(r.ok);
            std::string expected{c.error};
            if (const size_t at{expected.find("%s")}; at != std::string::npos) expected.replace(at, 2, fs::PathToString(path));
            EXPECT_EQ(r.error.original, expected);
            // Only what the import made is gone again.
            EXPECT_EQ(Names(case_dir.path()), std::vector<std::string>{"dump.txt"});
        }
    }
}

TEST_F(WalletDumpTest, ImportNeedsItsFile)
{
    ArgsManager args;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    EXPECT_FALSE(wallet::CreateWalletFromDump(args, "w", wallet_path, error, warnings));
    EXPECT_EQ(error.original, "No dump file provided. To use createfromdump, -dumpfile=<filename> must be provided.");
    const wallet_dump_tests::Imported r{wallet_dump_tests::Import(dir / "none", "w", wallet_path)};
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.original, "Dump file " + fs::PathToString(dir / "none") + " does not exist.");
    EXPECT_TRUE(Names(dir.path()).empty());
}

TEST_F(WalletDumpTest, FailedImportRemovesOnlyWhatItMade)
{
    const fs::path dump{dir / "dump.txt"};
    ASSERT_TRUE(WriteFileBytes(dump, Checksummed(HEADER + "0102,ff\n0304,05\n")));
    struct Case {
        std::string name;
        wallet::SQLiteTestPoint point;
        int fail_at; // the point's 1-based occurrence that fails
    };
    const std::vector<Case> cases{
        {"begin", wallet::SQLiteTestPoint::TXN_BEGIN, 1},
        {"second record", wallet::SQLiteTestPoint::WRITE, 2},
        {"commit", wallet::SQLiteTestPoint::TXN_COMMIT, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wallet_dump_tests::Imported r;
        {
            int seen{0};
            ScopedSQLiteTestHook hook{[&](wallet::SQLiteTestPoint point) { return point == c.point && ++seen == c.fail_at; }};
            r = wallet_dump_tests::Import(dump, "w", wallet_path);
        }
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error.original, "Error: Unable to write record to new wallet");
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"dump.txt"});
    }

    // A wallet directory that was there before stays; so does the directory of the unnamed wallet.
    const std::string bad{Checksummed(HEADER + "0102,fg\n")};
    const fs::path bad_dump{dir / "bad.txt"};
    ASSERT_TRUE(WriteFileBytes(bad_dump, bad));
    fs::create_directory(wallet_path);
    EXPECT_FALSE(wallet_dump_tests::Import(bad_dump, "w", wallet_path).ok);
    EXPECT_TRUE(fs::is_directory(wallet_path));
    EXPECT_TRUE(Names(wallet_path).empty());
    const fs::path unnamed{dir / "walletdir"};
    EXPECT_FALSE(wallet_dump_tests::Import(bad_dump, "", unnamed).ok);
    EXPECT_TRUE(Names(unnamed).empty());

    // An existing database is never imported into, and stays whole.
    wallet_dump_tests::MakeSqliteWallet(dir / "old", {{"\x09", "\x09"}});
    const wallet_dump_tests::Imported r{wallet_dump_tests::Import(dump, "old", dir / "old")};
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.original, "Failed to create database path '" + fs::PathToString(dir / "old") + "'. Database already exists.");
    EXPECT_EQ(wallet_dump_tests::StoredRecords(dir / "old"), (Records{{"\x09", "\x09"}}));
}

TEST_F(WalletDumpTest, RecordsSurviveTheRoundTrip)
{
    // Every byte value in keys and values, empty-free, with keys sharing prefixes; the file's version
    // record takes the place of the one the new wallet's load wrote.
    Records records{wallet_dump_tests::ManyRecords(300)};
    records.insert(records.begin(), {"\x07version", std::string{"\xac\x97\x02\x00", 4}});
    std::string all_bytes;
    for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
    records.emplace_back("\x03key" + all_bytes, all_bytes + all_bytes);
    records.emplace_back("\x03key", std::string(1, '\0'));
    wallet_dump_tests::MakeSqliteWallet(dir / "source", records);
    auto source{OpenTestSQLiteDatabase(dir / "source")};
    ASSERT_TRUE(source);
    const auto [ok, text] = Dump(*source, "first.txt");
    ASSERT_TRUE(ok) << text;
    const Records stored{ReadAllWalletDbRecords(*source).records};
    ASSERT_EQ(stored.size(), records.size());
    source.reset();

    const wallet_dump_tests::Imported r{wallet_dump_tests::Import(dir / "first.txt", "copy", dir / "copy")};
    ASSERT_TRUE(r.ok) << r.error.original;
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(wallet_dump_tests::StoredRecords(dir / "copy"), stored);
    auto copy{OpenTestSQLiteDatabase(dir / "copy")};
    ASSERT_TRUE(copy);
    EXPECT_EQ(Dump(*copy, "second.txt"), std::make_pair(true, text));
}

TEST_F(WalletDumpTest, KilledExportLeavesNothingUnderTheName)
{
    wallet_dump_tests::MakeSqliteWallet(wallet_path, wallet_dump_tests::ManyRecords(30000));
    const auto on_report = [](uint32_t r) { return r >= 1; };
    // At the sync of the complete temporary: the move has not happened.
    {
        const fs::path dump{dir / "synced.txt"};
        const ChildCall call{.part = "WalletDumpTest.Export", .args = {fs::PathToString(wallet_path), fs::PathToString(dump), "sync"}};
        const KilledChild killed{RunAndKillChildOnReport(call, on_report, std::chrono::microseconds{0})};
        ASSERT_EQ(killed.last_report, 1U) << "child status " << killed.status;
        EXPECT_FALSE(fs::exists(fs::symlink_status(dump)));
    }
    // At moments during the export: nothing, or the whole file; the whole file once the child said so.
    for (const int delay_us : {0, 500, 2000, 8000, 30000, 100000}) {
        SCOPED_TRACE(delay_us);
        const fs::path dump{dir / ("moment" + std::to_string(delay_us) + ".txt")};
        const ChildCall call{.part = "WalletDumpTest.Export", .args = {fs::PathToString(wallet_path), fs::PathToString(dump), "start"}};
        const KilledChild killed{RunAndKillChildOnReport(call, on_report, std::chrono::microseconds{delay_us})};
        ASSERT_GE(killed.last_report, 1U) << "child status " << killed.status;
        if (killed.last_report == 2) {
            EXPECT_TRUE(fs::exists(dump));
        }
        if (fs::exists(fs::symlink_status(dump))) {
            EXPECT_TRUE(wallet_dump_tests::IsWholeDump(ReadFileBytes(dump).second));
        }
    }
}

TEST_F(WalletDumpTest, KilledImportKeepsAllRecordsOrNone)
{
    Records records{wallet_dump_tests::ManyRecords(500)};
    records.insert(records.begin(), {"\x07version", std::string{"\xac\x97\x02\x00", 4}});
    wallet_dump_tests::MakeSqliteWallet(dir / "source", records);
    {
        auto source{OpenTestSQLiteDatabase(dir / "source")};
        ASSERT_TRUE(source);
        ASSERT_TRUE(Dump(*source, "dump.txt").first);
    }
    const std::string dump_bytes{ReadFileBytes(dir / "dump.txt").second};
    const Records stored{wallet_dump_tests::StoredRecords(dir / "source")};
    struct Case {
        std::string stop;
        uint32_t report;
        bool all;
    };
    for (const Case& c : std::vector<Case>{{"write", 1, false}, {"commit", 1, false}, {"after", 2, true}}) {
        SCOPED_TRACE(c.stop);
        const fs::path path{dir / ("w-" + c.stop)};
        const ChildCall call{.part = "WalletDumpTest.Import", .args = {fs::PathToString(dir / "dump.txt"), fs::PathToString(path), c.stop}};
        const uint32_t wanted{c.report};
        const KilledChild killed{RunAndKillChildOnReport(call, [wanted](uint32_t r) { return r == wanted; }, std::chrono::microseconds{0})};
        ASSERT_EQ(killed.last_report, c.report) << "child status " << killed.status;
        EXPECT_EQ(wallet_dump_tests::StoredRecords(path), c.all ? stored : Records{wallet_dump_tests::LOADED_VERSION});
        EXPECT_EQ(ReadFileBytes(dir / "dump.txt").second, dump_bytes);
    }
}

TEST_F(WalletDumpTest, EncryptedWalletLoadsEqualAfterTheRoundTrip)
{
    const SigningContextGuard signing;
    WalletTestNode node{3};
    const WalletTestDir wallets;
    wallet_dump_tests::BuildEncryptedWallet(wallets, node);
    const auto [source_result, source] = wallet_dump_tests::OpenAndLoad(wallets.Path() / "source", node);
    ASSERT_EQ(source_result, wallet::DBErrors::LOAD_OK);
    ASSERT_EQ(source.at("locked"), "yes");
    ASSERT_EQ(source.count("master key 1"), 1U);

    const fs::path first{dir / "first.txt"};
    {
        wallet::DatabaseOptions options;
        options.require_existing = true;
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db{wallet::MakeWalletDatabase(wallets.Path() / "source", options, status, error)};
        ASSERT_TRUE(db) << error.original;
        ASSERT_TRUE(wallet::WriteWalletDump(*db, error, fs::PathToString(first))) << error.original;
    }
    const wallet_dump_tests::Imported r{wallet_dump_tests::Import(first, "copy", wallets.Path() / "copy")};
    ASSERT_TRUE(r.ok) << r.error.original;
    // Byte for byte the same records, in the same order.
    {
        auto copy{OpenTestSQLiteDatabase(wallets.Path() / "copy")};
        ASSERT_TRUE(copy);
        EXPECT_EQ(Dump(*copy, "second.txt"), std::make_pair(true, ReadFileBytes(first).second));
    }
    const auto [copy_result, copy] = wallet_dump_tests::OpenAndLoad(wallets.Path() / "copy", node);
    EXPECT_EQ(copy_result, wallet::DBErrors::LOAD_OK);
    EXPECT_EQ(copy, source);
}

TEST_F(WalletDumpTest, ANewWalletThatDoesNotLoadIsKept)
{
    const fs::path dump{dir / "dump.txt"};
    ASSERT_TRUE(WriteFileBytes(dump, Checksummed(HEADER + "0102,ff\n")));
    wallet_dump_tests::Imported r;
    {
        // The load's first read of the new database fails: it reports the database as corrupt.
        bool failed{false};
        ScopedSQLiteTestHook hook{[&failed](wallet::SQLiteTestPoint point) {
            if (point != wallet::SQLiteTestPoint::CURSOR_STEP || failed) return false;
            return failed = true;
        }};
        r = wallet_dump_tests::Import(dump, "w", wallet_path);
    }
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.original, "Error creating w");
    EXPECT_TRUE(fs::exists(wallet_path / "wallet.dat"));
    for (const auto& [key, value] : wallet_dump_tests::StoredRecords(wallet_path)) EXPECT_NE(key, "\x01\x02");
}
