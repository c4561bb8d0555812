// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Whole wallets in and out of files: backupwallet and restorewallet, the key dump file, dumpwallet and
// importwallet, called through the wallet command table as the server calls them, over an in-process
// regtest node and real SQLite wallets; and what a process killed in the middle of each leaves.

#include <wallet/key_dump.h>
#include <wallet/rpc/backup_file.h>

#include <addresstype.h>
#include <clientversion.h>
#include <key.h>
#include <key_io.h>
#include <common/interface_ui.h>
#include <outputtype.h>
#include <pubkey.h>
#include <rpc/request.h>
#include <script/script.h>
#include <script/solver.h>
#include <support/allocators/secure.h>
#include <sync.h>
#include <test/util/chainselect.h>
#include <test/util/killed_child.h>
#include <test/util/legacy_rpc_wallet.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <test/util/wallet.h>
#include <test/util/walletdb.h>
#include <test/util/wallet_requests.h>
#include <test/util/wallet_rpc_caller.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>
#include <wallet/walletdb.h>
#include <crypto/common.h>
#include <wallet/context.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <boost/signals2/connection.hpp>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace wallet_rpc_backup_file_tests {
namespace {

using wallet::CWallet;

const std::pair<int, std::string> SUCCEEDED{0, "no error"};
const std::pair<int, std::string> RESTRICTED{-32601, "Method not available for wallet-restricted RPC users"};
const std::pair<int, std::string> LEGACY_ONLY{-4, "Only legacy wallets are supported by this command"};
const std::pair<int, std::string> LOCKED{-13, "Error: Please enter the wallet passphrase with walletpassphrase first."};
const std::pair<int, std::string> CANNOT_OPEN{-8, "Cannot open wallet dump file"};
const std::pair<int, std::string> SOME_FAILED{-4, "Error adding some keys/scripts to wallet"};
//! The mock time the tests' legacy wallets make their keys at.
constexpr int64_t KEY_TIME{1'700'000'000};

CKey FixedKey(unsigned char fill, bool compressed = true)
{
    CKey key;
    key.SetSecret(std::vector<unsigned char>(32, fill), compressed);
    return key;
}

/** The names in a directory. */
std::set<std::string> Entries(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(fs::PathToString(entry.path().filename()));
    return names;
}

std::string FileText(const fs::path& path) { return ReadFileBytes(path).second; }

/** What the UI progress signal showed, as "title percent" lines, while it lives. */
class ProgressRecorder
{
public:
    ProgressRecorder()
        : m_connection{g_ui_notifier.Progress_connect([this](const std::string& title, int percent, bool resume) {
              LOCK(m_mutex);
              m_seen.emplace_back(title, percent, resume);
          })}
    {
    }
    struct Shown {
        std::string title;
        int percent;
        bool resume;
        Shown(std::string t, int p, bool r) : title{std::move(t)}, percent{p}, resume{r} {}
    };
    std::vector<Shown> Seen()
    {
        LOCK(m_mutex);
        return m_seen;
    }

private:
    Mutex m_mutex;
    std::vector<Shown> m_seen GUARDED_BY(m_mutex);
    boost::signals2::scoped_connection m_connection;
};

/** A legacy wallet of the fixture's context (see AddLegacyRpcWallet), with an HD seed of seed_fill
 *  bytes (0: none). */
std::shared_ptr<CWallet> MakeLegacyWallet(WalletRequestFixture& fixture, const std::string& name, unsigned char seed_fill,
                                          uint64_t flags = 0, const std::string& passphrase = "", int64_t keypool = 1)
{
    return AddLegacyRpcWallet(fixture, name, seed_fill != 0 ? std::optional<CKey>{FixedKey(seed_fill)} : std::nullopt, flags,
                              passphrase, keypool);
}

/**
 * A regtest node of a few blocks, wallets in a context and the wallet command table over them. Legacy
 * wallets (which the node never creates) are built here over SQLite stores in the wallets directory,
 * attached to the chain and registered as loading would.
 */
class BackupFileRpcTest : public ::testing::Test, protected WalletRpcCaller
{
protected:
    explicit BackupFileRpcTest(const WalletTestNode::Options& options = {}) : WalletRpcCaller{3, options} {}
    void TearDown() override { SetMockTime(0); }

    std::shared_ptr<CWallet> MakeLegacy(const std::string& name, unsigned char seed_fill, uint64_t flags = 0,
                                        const std::string& passphrase = "", int64_t keypool = 1)
    {
        return MakeLegacyWallet(*this, name, seed_fill, flags, passphrase, keypool);
    }

    static wallet::LegacyScriptPubKeyMan& Manager(CWallet& w) { return *Assert(WITH_LOCK(w.cs_wallet, return w.GetLegacyScriptPubKeyMan())); }

    /** The request as a caller restricted to the wallet it addresses would send it. */
    std::pair<int, std::string> RestrictedError(const std::string& wallet_name, const std::string& method, UniValue params)
    {
        JSONRPCRequest request{WalletRequest(wallet_name, method, std::move(params))};
        request.m_wallet_restriction = wallet_name;
        try {
            caller.Table().execute(request);
        } catch (const UniValue& e) {
            return {e["code"].getInt<int>(), e["message"].get_str()};
        }
        return SUCCEEDED;
    }

    //! A directory for the files the tests write and read.
    fs::path Files()
    {
        const fs::path dir{data_dir / "files"};
        fs::create_directories(dir);
        return dir;
    }
};

// ---------------------------------------------------------------------------------------------
// The key dump file's fields

TEST(KeyDumpFormat, LabelEscapesAndTheLenientUnescape)
{
    EXPECT_EQ(wallet::EscapeDumpLabel(std::string{"a b%c\xe9"}), "a%20b%25c%e9");
    EXPECT_EQ(wallet::EscapeDumpLabel(std::string{"\n\x00\x7f!~", 5}), "%0a%00\x7f!~");
    EXPECT_EQ(wallet::EscapeDumpLabel(""), "");
    // Every byte reads back as itself, and no escaped label holds a space or a line break.
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string escaped{wallet::EscapeDumpLabel(all)};
    EXPECT_EQ(escaped.find_first_of(" \n\r"), std::string::npos);
    EXPECT_EQ(wallet::UnescapeDumpLabel(escaped), all);

    struct Case {
        std::string text;
        std::string label;
    };
    const std::vector<Case> cases{
        {"a%20b%25c%e9", "a b%c\xe9"},
        {"%41%4a%4A", "AJJ"},
        // A "%" among the last two bytes stays, with what follows it.
        {"ab%4", "ab%4"},
        {"ab%", "ab%"},
        {"%%", "%%"},
        // Two bytes after a "%" always make one byte through the nibble rule, hex or not.
        {"%zz", "3"},
        {"%G0", std::string{"\0", 1}},
        {"%\xff\xff", "f"},
        {"%%41", "T1"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(wallet::UnescapeDumpLabel(c.text), c.label);
    }
}

TEST(KeyDumpFormat, ReaderLines)
{
    const SelectedChain chain{ChainType::REGTEST};
    const SigningContextGuard signing;
    const CKey key{FixedKey(7)};
    const CKey uncompressed{FixedKey(8, /*compressed=*/false)};
    const std::string wif{EncodeSecret(key)};
    const std::string wif_u{EncodeSecret(uncompressed)};
    const std::string t{"2021-02-03T04:05:06Z"};
    const int64_t secs{1612325106};
    const std::string script_hex{"0014" + std::string(40, 'a')};
    constexpr int64_t START{2'000'000'000};

    struct Key {
        bool compressed;
        int64_t time;
        bool has_label;
        std::string label;
    };
    struct Case {
        std::string line;
        std::vector<Key> keys;
        std::vector<std::pair<std::string, int64_t>> scripts; //!< hex, time
        int64_t lowest;
    };
    const std::vector<Case> cases{
        {wif + " " + t + " label=a%20b # addr=x", {{true, secs, true, "a b"}}, {}, secs},
        {wif_u + " " + t + " label= # addr=x", {{false, secs, true, ""}}, {}, secs},
        // The role fields, in order, until a field that starts with "#".
        {wif + " " + t + " change=1 label=x", {{true, secs, true, "x"}}, {}, secs},
        {wif + " " + t + " label=x change=1", {{true, secs, false, "x"}}, {}, secs},
        {wif + " " + t + " label=x reserve=1", {{true, secs, false, "x"}}, {}, secs},
        {wif + " " + t + " label=x label=y", {{true, secs, true, "y"}}, {}, secs},
        {wif + " " + t + " label=x #label=y", {{true, secs, true, "x"}}, {}, secs},
        {wif + " " + t + " reserve=1 # label=y", {{true, secs, false, ""}}, {}, secs},
        {wif + " " + t + " hdseed=1 hdkeypath=s hdseedid=00 # addr=x", {{true, secs, true, ""}}, {}, secs},
        {wif + " " + t + " inactivehdseed=1", {{true, secs, true, ""}}, {}, secs},
        {wif + " " + t, {{true, secs, true, ""}}, {}, secs},
        // Times other than the exact 20-character form are 0, and so is the lowest time then.
        {wif + " 2021-02-03 04:05:06 label=x", {{true, 0, true, "x"}}, {}, 0},
        {wif + " 2021-02-30T04:05:06Z", {{true, 0, true, ""}}, {}, 0},
        {wif + " 2021-02-03T04:05:06", {{true, 0, true, ""}}, {}, 0},
        {wif + "  " + t + " label=x", {{true, 0, true, "x"}}, {}, 0},
        // One carriage return at the line's end is dropped; a second one stays in the time field.
        {wif + " " + t + "\r", {{true, secs, true, ""}}, {}, secs},
        {wif + " " + t + " label=a\r", {{true, secs, true, "a"}}, {}, secs},
        {wif + " " + t + "\r\r", {{true, 0, true, ""}}, {}, 0},
        // Script lines: the time lowers the lowest time only when above 0.
        {script_hex + " " + t + " script=1 # addr=x", {}, {{script_hex, secs}}, secs},
        {script_hex + " 0 script=1 # addr=x", {}, {{script_hex, 0}}, START},
        {script_hex + " 2099-01-01T00:00:00Z script=1", {}, {{script_hex, 4070908800}}, START},
        {"00 x", {}, {{"00", 0}}, START},
        // Skipped lines.
        {"", {}, {}, START},
        {"\r", {}, {}, START},
        {wif, {}, {}, START},
        {"# " + wif + " " + t, {}, {}, START},
        {"# extended private masterkey: tprv8ZgxMBicQKsPd", {}, {}, START},
        {"# End of dump", {}, {}, START},
        {" " + wif + " " + t, {}, {}, START},
        {"0014abc " + t, {}, {}, START},
        {"zz " + t, {}, {}, START},
        {wif + "x " + t, {}, {}, START},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        wallet::KeyDumpContents contents;
        contents.lowest_time = START;
        wallet::ReadKeyDumpLine(c.line, contents);
        ASSERT_EQ(contents.keys.size(), c.keys.size());
        for (size_t i = 0; i < c.keys.size(); ++i) {
            const wallet::DumpedKey& got{contents.keys[i]};
            EXPECT_EQ(got.key, c.keys[i].compressed ? key : uncompressed);
            EXPECT_EQ(got.time, c.keys[i].time);
            EXPECT_EQ(got.has_label, c.keys[i].has_label);
            EXPECT_EQ(got.label, c.keys[i].label);
        }
        ASSERT_EQ(contents.scripts.size(), c.scripts.size());
        for (size_t i = 0; i < c.scripts.size(); ++i) {
            EXPECT_EQ(HexStr(contents.scripts[i].script), c.scripts[i].first);
            EXPECT_EQ(contents.scripts[i].time, c.scripts[i].second);
        }
        EXPECT_EQ(contents.lowest_time, c.lowest);
    }
}

// ---------------------------------------------------------------------------------------------
// dumpwallet

/** The golden dump with the values of this run's chain and build put in. */
std::string GoldenDump(const std::string& name, int height, const std::string& hash, int64_t block_time)
{
    std::string text{FileText(fs::PathFromString(std::string{TW_TEST_DATA_DIR}) / "key_dump" / name)};
    const std::vector<std::pair<std::string, std::string>> fields{
        {"@VERSION@", FullVersionString()},
        {"@HEIGHT@", std::to_string(height)},
        {"@HASH@", hash},
        {"@MINED@", FormatIsoDateTime(block_time)},
    };
    for (const auto& [placeholder, value] : fields) {
        for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
            text.replace(at, placeholder.size(), value);
        }
    }
    return text;
}

TEST_F(BackupFileRpcTest, DumpwalletWritesTheGoldenFile)
{
    // Keys of every role: the active seed, an earlier seed, pool keys, keys taken from the pool with and
    // without a label, imported keys (no key path), an uncompressed one labelled; two redeem scripts.
    SetMockTime(KEY_TIME);
    const auto w{MakeLegacy("golden", 1)};
    ASSERT_TRUE(w);
    w->m_default_address_type = OutputType::BECH32;
    {
        LOCK(w->cs_wallet);
        wallet::LegacyScriptPubKeyMan& manager{Manager(*w)};
        // The first seed's pool keys leave the pool with the new seed, which gets pools of its own.
        SetMockTime(KEY_TIME + 10);
        manager.SetHDSeed(manager.DeriveNewSeed(FixedKey(2)));
        ASSERT_TRUE(manager.NewKeyPool());
        ASSERT_TRUE(w->GetNewDestination(OutputType::BECH32, std::string{"a b%c\xe9"}));
        ASSERT_TRUE(w->ImportPrivKeys({{FixedKey(3).GetPubKey().GetID(), FixedKey(3)}}, KEY_TIME - 100));
        const CKey plain{FixedKey(4, /*compressed=*/false)};
        ASSERT_TRUE(w->ImportPrivKeys({{plain.GetPubKey().GetID(), plain}}, KEY_TIME - 50));
        ASSERT_TRUE(w->SetAddressBook(PKHash{plain.GetPubKey()}, "plain", wallet::AddressPurpose::RECEIVE));
        ASSERT_TRUE(w->ImportScripts({BuildMultisigScript(1, {FixedKey(3).GetPubKey(), FixedKey(5).GetPubKey()}, /*sorted=*/false)}, KEY_TIME + 20));
        ASSERT_TRUE(manager.AddCScript(ScriptForDestination(WitnessV0KeyHash{FixedKey(6).GetPubKey()})));
    }
    SetMockTime(KEY_TIME + 3600);
    const fs::path path{Files() / "golden.txt"};
    const UniValue reply{CallWallet("golden", "dumpwallet", Params({fs::PathToString(path)}))};
    EXPECT_EQ(reply["filename"].get_str(), fs::PathToString(path));

    const CBlockIndex* tip{node.Tip()};
    EXPECT_EQ(FileText(path), GoldenDump("legacy_hd.txt", tip->nHeight, tip->GetBlockHash().ToString(), tip->GetBlockTime()));
    struct stat st{};
    ASSERT_EQ(stat(fs::PathToString(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    // Nothing but the file is left in its directory.
    EXPECT_EQ(Entries(Files()), std::set<std::string>{"golden.txt"});
}

TEST_F(BackupFileRpcTest, DumpwalletOfAWalletWithoutSeed)
{
    // No master key line; an unlabelled key has no address of the default type (ML-DSA) to show.
    SetMockTime(KEY_TIME);
    const auto w{MakeLegacy("plain", 0)};
    ASSERT_TRUE(w);
    const CKey key{FixedKey(9)};
    ASSERT_TRUE(WITH_LOCK(w->cs_wallet, return w->ImportPrivKeys({{key.GetPubKey().GetID(), key}}, KEY_TIME)));
    const fs::path path{Files() / "plain.txt"};
    CallWallet("plain", "dumpwallet", Params({fs::PathToString(path)}));
    const std::string text{FileText(path)};
    EXPECT_EQ(text.find("masterkey"), std::string::npos);
    EXPECT_NE(text.find(EncodeSecret(key) + " 2023-11-14T22:13:20Z change=1 # addr=\n\n\n# End of dump\n"), std::string::npos) << text;
}

TEST_F(BackupFileRpcTest, DumpwalletRefusals)
{
    ASSERT_TRUE(MakeLegacy("legacy", 1));
    ASSERT_TRUE(MakeLegacy("locked", 1, 0, "pass phrase"));
    ASSERT_TRUE(CreateNew("desc", wallet::WALLET_FLAG_DESCRIPTORS));
    const fs::path dir{Files()};
    ASSERT_TRUE(WriteFileBytes(dir / "taken.txt", "mine"));
    fs::create_directories(dir / "taken_dir");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    const auto exists{[](const fs::path& p) {
        return std::make_pair(-8, fs::PathToString(p) + " already exists. If you are sure this is what you want, move it out of the way first");
    }};

    struct Case {
        std::string wallet;
        fs::path file;
        std::pair<int, std::string> error;
    };
    const std::vector<Case> cases{
        {"legacy", dir / "taken.txt", exists(dir / "taken.txt")},
        {"legacy", dir / "taken_dir", exists(dir / "taken_dir")},
        {"legacy", dir / "dangling", exists(dir / "dangling")},
        {"legacy", dir / "missing" / "dump.txt", CANNOT_OPEN},
        // The lock state before the name, the wallet kind before both.
        {"locked", dir / "taken.txt", LOCKED},
        {"locked", dir / "new.txt", LOCKED},
        {"desc", dir / "taken.txt", LEGACY_ONLY},
        {"desc", dir / "new.txt", LEGACY_ONLY},
    };
    const std::set<std::string> before{Entries(dir)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wallet + " " + fs::PathToString(c.file));
        EXPECT_EQ(WalletError(c.wallet, "dumpwallet", Params({fs::PathToString(c.file)})), c.error);
        EXPECT_EQ(Entries(dir), before);
    }
    EXPECT_EQ(FileText(dir / "taken.txt"), "mine");
    // A caller restricted to the very wallet it addresses is refused before anything else.
    EXPECT_EQ(RestrictedError("desc", "dumpwallet", Params({fs::PathToString(dir / "new.txt")})), RESTRICTED);
    EXPECT_EQ(RestrictedError("legacy", "dumpwallet", Params({fs::PathToString(dir / "new.txt")})), RESTRICTED);
    EXPECT_EQ(Entries(dir), before);
}

TEST_F(BackupFileRpcTest, DumpwalletTakesARelativeNameFromTheWorkingDirectory)
{
    ASSERT_TRUE(MakeLegacy("legacy", 1));
    const fs::path cwd{fs::current_path()};
    fs::current_path(Files());
    const std::pair<int, std::string> error{WalletError("legacy", "dumpwallet", Params({"relative.txt"}))};
    UniValue reply;
    if (error == SUCCEEDED) reply = CallWallet("legacy", "dumpwallet", Params({"second.txt"}));
    fs::current_path(cwd);
    EXPECT_EQ(error, SUCCEEDED);
    EXPECT_TRUE(fs::is_regular_file(Files() / "relative.txt"));
    EXPECT_EQ(reply["filename"].get_str(), fs::PathToString(fs::absolute(Files() / "second.txt")));
}

TEST_F(BackupFileRpcTest, NoSecretReachesTheLog)
{
    const auto w{MakeLegacy("legacy", 1)};
    ASSERT_TRUE(w);
    ASSERT_TRUE(MakeLegacy("other", 0));
    const fs::path path{Files() / "dump.txt"};
    LogCapture log;
    CallWallet("legacy", "dumpwallet", Params({fs::PathToString(path)}));
    CallWallet("other", "importwallet", Params({fs::PathToString(path)}));
    const std::string text{FileText(path)};
    size_t secrets{0};
    for (const std::string& line : SplitString(text, '\n')) {
        if (line.empty() || line[0] == '#') continue;
        const std::string secret{line.substr(0, line.find(' '))};
        ++secrets;
        EXPECT_FALSE(log.Contains(secret)) << "a secret key was logged";
    }
    EXPECT_GT(secrets, 0U);
    const size_t master_at{text.find("masterkey: ")};
    ASSERT_NE(master_at, std::string::npos);
    EXPECT_FALSE(log.Contains(text.substr(master_at + 11, 40)));
    EXPECT_TRUE(log.Contains("[other] Importing "));
}

// ---------------------------------------------------------------------------------------------
// importwallet

TEST_F(BackupFileRpcTest, DumpThenImportElsewhereKeepsKeysAndLabels)
{
    const auto source{MakeLegacy("source", 1, 0, "", /*keypool=*/3)};
    ASSERT_TRUE(source);
    const std::string label{"a b%c\xe9"};
    const CTxDestination labelled{*Assert(WITH_LOCK(source->cs_wallet, return source->GetNewDestination(OutputType::BECH32, label)))};
    const CScript redeem{BuildMultisigScript(1, {FixedKey(3).GetPubKey(), FixedKey(5).GetPubKey()}, /*sorted=*/false)};
    ASSERT_TRUE(WITH_LOCK(source->cs_wallet, return source->ImportScripts({redeem}, KEY_TIME)));
    const fs::path path{Files() / "dump.txt"};
    CallWallet("source", "dumpwallet", Params({fs::PathToString(path)}));

    const auto target{MakeLegacy("target", 0)};
    ASSERT_TRUE(target);
    ProgressRecorder progress;
    EXPECT_TRUE(CallWallet("target", "importwallet", Params({fs::PathToString(path)})).isNull());

    const std::set<CKeyID> source_keys{WITH_LOCK(Manager(*source).cs_KeyStore, return Manager(*source).GetKeys())};
    {
        LOCK(target->cs_wallet);
        wallet::LegacyScriptPubKeyMan& manager{Manager(*target)};
        for (const CKeyID& id : source_keys) {
            SCOPED_TRACE(id.ToString());
            CKey a, b;
            ASSERT_TRUE(Manager(*source).GetKey(id, a));
            ASSERT_TRUE(manager.GetKey(id, b));
            EXPECT_EQ(a, b);
        }
        EXPECT_EQ(WITH_LOCK(manager.cs_KeyStore, return manager.GetKeys()), source_keys);
        EXPECT_TRUE(manager.HaveCScript(CScriptID{redeem}));
        // The label lands on the key-hash destination of the key; the HD chain is not set up again.
        const CKeyID labelled_id{KeyIdOfWitnessKeyHash(std::get<WitnessV0KeyHash>(labelled))};
        const wallet::CAddressBookData* entry{target->FindAddressBookEntry(PKHash{labelled_id})};
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->label, label);
        EXPECT_EQ(entry->purpose, wallet::AddressPurpose::RECEIVE);
        EXPECT_TRUE(WITH_LOCK(manager.cs_KeyStore, return manager.GetHDChain().seed_id.IsNull()));
    }

    // Progress: the title at 0, then up from 1 to 50 while reading and on to 75 while importing, then
    // 100 twice; the exact steps are checked below on a file of known lines.
    const std::vector<ProgressRecorder::Shown> shown{progress.Seen()};
    ASSERT_GE(shown.size(), 5U);
    EXPECT_EQ(shown[0].title, "[target] Importing…");
    EXPECT_EQ(shown[0].percent, 0);
    int last{1};
    for (size_t i = 1; i + 2 < shown.size(); ++i) {
        EXPECT_EQ(shown[i].title, "");
        EXPECT_GE(shown[i].percent, last);
        EXPECT_LE(shown[i].percent, 75);
        last = shown[i].percent;
    }
    EXPECT_GE(last, 50);
    EXPECT_EQ(shown[shown.size() - 2].percent, 100);
    EXPECT_EQ(shown[shown.size() - 1].percent, 100);
    for (const ProgressRecorder::Shown& s : shown) EXPECT_FALSE(s.resume);

    // Again: every key is already there and still counts as imported.
    EXPECT_EQ(WalletError("target", "importwallet", Params({fs::PathToString(path)})), SUCCEEDED);
}

TEST_F(BackupFileRpcTest, ImportwalletProgressSteps)
{
    // A comment and four key lines, the last without a line feed: before each line the share of the file
    // read so far (at least 1); before each key the share imported, from 50 (held at 75); then 100 twice.
    SetMockTime(KEY_TIME);
    const SelectedChain chain{ChainType::REGTEST};
    std::string text{"# a comment\n"};
    for (unsigned char fill = 20; fill < 24; ++fill) text += EncodeSecret(FixedKey(fill)) + " 2023-11-14T22:13:20Z label=k\n";
    text.pop_back();
    const fs::path path{Files() / "four.txt"};
    ASSERT_TRUE(WriteFileBytes(path, text));
    ASSERT_TRUE(MakeLegacy("target", 0));
    ProgressRecorder progress;
    EXPECT_EQ(WalletError("target", "importwallet", Params({fs::PathToString(path)})), SUCCEEDED);

    std::vector<int> percents;
    for (const ProgressRecorder::Shown& s : progress.Seen()) percents.push_back(s.percent);
    const size_t size{text.size()};
    std::vector<int> expected{0, 1};
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        expected.push_back(std::min(static_cast<int>((at + 1) * 100 / size), 50));
    }
    ASSERT_EQ(expected.size(), 6U);
    for (const int p : {50, 75, 75, 75, 100, 100}) expected.push_back(p);
    EXPECT_EQ(percents, expected);
}

TEST_F(BackupFileRpcTest, ImportwalletRefusals)
{
    const SelectedChain chain{ChainType::REGTEST};
    ASSERT_TRUE(MakeLegacy("legacy", 0));
    ASSERT_TRUE(MakeLegacy("locked", 1, 0, "pass phrase"));
    ASSERT_TRUE(MakeLegacy("watch", 0, wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS));
    ASSERT_TRUE(CreateNew("desc", wallet::WALLET_FLAG_DESCRIPTORS));
    const fs::path dir{Files()};
    const CKey key{FixedKey(30)};
    const std::string script_line{HexStr(ScriptForDestination(WitnessV0KeyHash{FixedKey(31).GetPubKey()})) + " 0 script=1\n"};
    ASSERT_TRUE(WriteFileBytes(dir / "keys.txt", EncodeSecret(key) + " 2023-11-14T22:13:20Z label=x\n" + script_line));
    ASSERT_TRUE(WriteFileBytes(dir / "scripts.txt", script_line));
    // A redeem script over 520 bytes cannot be stored.
    ASSERT_TRUE(WriteFileBytes(dir / "long.txt", std::string(1042, 'a') + " 0 script=1\n" + EncodeSecret(FixedKey(32)) + " 0\n"));

    struct Case {
        std::string wallet;
        fs::path file;
        std::pair<int, std::string> error;
    };
    const std::vector<Case> cases{
        {"legacy", dir / "missing.txt", CANNOT_OPEN},
        {"legacy", dir, CANNOT_OPEN},
        {"locked", dir / "missing.txt", LOCKED},
        {"desc", dir / "missing.txt", LEGACY_ONLY},
        {"watch", dir / "keys.txt", {-4, "Importing wallets is disabled when private keys are disabled"}},
        {"watch", dir / "scripts.txt", SUCCEEDED},
        {"legacy", dir / "long.txt", SOME_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wallet + " " + fs::PathToString(c.file));
        EXPECT_EQ(WalletError(c.wallet, "importwallet", Params({fs::PathToString(c.file)})), c.error);
    }
    // The refused keys never arrived; the key after the failed script did.
    const auto watch{wallet::GetWallet(context, "watch")};
    EXPECT_FALSE(WITH_LOCK(Manager(*watch).cs_KeyStore, return Manager(*watch).HaveKey(key.GetPubKey().GetID())));
    const auto legacy{wallet::GetWallet(context, "legacy")};
    EXPECT_TRUE(WITH_LOCK(Manager(*legacy).cs_KeyStore, return Manager(*legacy).HaveKey(FixedKey(32).GetPubKey().GetID())));
    EXPECT_EQ(RestrictedError("legacy", "importwallet", Params({fs::PathToString(dir / "keys.txt")})), RESTRICTED);
}

TEST_F(BackupFileRpcTest, ImportwalletReportsAFailedKeyAfterImportingTheRest)
{
    const SelectedChain chain{ChainType::REGTEST};
    const auto w{MakeLegacy("legacy", 0)};
    ASSERT_TRUE(w);
    const CKey first{FixedKey(40)};
    const CKey second{FixedKey(41)};
    const fs::path path{Files() / "two.txt"};
    ASSERT_TRUE(WriteFileBytes(path, EncodeSecret(first) + " 0\n" + EncodeSecret(second) + " 0\n"));
    LogCapture log;
    {
        // The first key's first record cannot be written (after the rescan owed and the wallet's flags).
        SQLiteWriteCounter writes{{3}};
        EXPECT_EQ(WalletError("legacy", "importwallet", Params({fs::PathToString(path)})), SOME_FAILED);
    }
    EXPECT_TRUE(log.Contains("[legacy] Error importing key for " + EncodeAddress(PKHash{first.GetPubKey()})));
    EXPECT_TRUE(WITH_LOCK(Manager(*w).cs_KeyStore, return Manager(*w).HaveKey(second.GetPubKey().GetID())));
}

/** The same over a pruning node. */
class PrunedImportTest : public BackupFileRpcTest
{
protected:
    PrunedImportTest() : BackupFileRpcTest{WalletTestNode::Options{.prune = true}} {}
};

TEST_F(PrunedImportTest, ImportwalletNeedsTheBlocksOfItsOldestKey)
{
    // The wallet follows the chain over enough blocks to fill several small block files, of which the
    // first are then pruned.
    const auto w{MakeLegacy("legacy", 0)};
    ASSERT_TRUE(w);
    ASSERT_TRUE(node.Mine(600, WalletTestForeignScript(1)));
    node.SyncNotifications();
    node.PruneUpTo(300);
    ASSERT_TRUE(node.Chain().havePruned());
    const fs::path path{Files() / "old.txt"};
    const CKey key{FixedKey(50)};
    ASSERT_TRUE(WriteFileBytes(path, EncodeSecret(key) + " 1970-01-01T00:00:00Z label=old\n"));
    EXPECT_EQ(WalletError("legacy", "importwallet", Params({fs::PathToString(path)})),
              std::make_pair(-4, std::string{"Pruned blocks from height 0 required to import keys. Use RPC call "
                                             "getblockchaininfo to determine your pruned height."}));
    EXPECT_FALSE(WITH_LOCK(Manager(*w).cs_KeyStore, return Manager(*w).HaveKey(key.GetPubKey().GetID())));
    // A file whose keys are younger than the pruned blocks by more than the rescan window passes.
    SetMockTime(node.Tip()->GetBlockTime() + 86400);
    ASSERT_TRUE(node.Mine(3, WalletTestForeignScript(1)));
    node.SyncNotifications();
    const int64_t recent{node.Tip()->GetBlockTime()};
    ASSERT_TRUE(WriteFileBytes(path, EncodeSecret(key) + " " + FormatIsoDateTime(recent) + " label=new\n"));
    EXPECT_EQ(WalletError("legacy", "importwallet", Params({fs::PathToString(path)})), SUCCEEDED);
}

// ---------------------------------------------------------------------------------------------
// backupwallet and restorewallet

/** A descriptor wallet "src" paid by two coinbases, with a label: what a restore must bring back. */
class BackupRestoreTest : public BackupFileRpcTest
{
protected:
    void SetUp() override
    {
        src = CreateNew("src", wallet::WALLET_FLAG_DESCRIPTORS);
        ASSERT_TRUE(src) << error.original;
        const CTxDestination dest{*Assert(WITH_LOCK(src->cs_wallet, return src->GetNewDestination(OutputType::BECH32, "paid")))};
        ASSERT_TRUE(node.Mine(2, ScriptForDestination(dest)));
        node.SyncNotifications();
    }
    void TearDown() override
    {
        src.reset();
        BackupFileRpcTest::TearDown();
    }

    /** What a wallet shows of itself that a restore must keep. */
    std::string Contents(const std::string& name)
    {
        const UniValue balances{CallWallet(name, "getbalances")};
        return CallWallet(name, "listdescriptors", Params({true}))["descriptors"].write() + balances["mine"].write() +
               CallWallet(name, "listtransactions", Params({"*", 100})).write() + CallWallet(name, "getaddressesbylabel", Params({"paid"})).write();
    }

    std::vector<std::string> Loaded()
    {
        std::vector<std::string> names;
        for (const auto& w : wallet::GetWallets(context)) names.push_back(w->GetName());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::shared_ptr<CWallet> src;
};

TEST_F(BackupRestoreTest, BackupThenRestoreUnderAnotherName)
{
    const fs::path backup{Files() / "backup.dat"};
    EXPECT_TRUE(CallWallet("src", "backupwallet", Params({fs::PathToString(backup)})).isNull());
    // A second backup over the first replaces it whole.
    EXPECT_TRUE(CallWallet("src", "backupwallet", Params({fs::PathToString(backup)})).isNull());
    EXPECT_EQ(Entries(Files()), std::set<std::string>{"backup.dat"});

    const std::string startup_before{StartupList()};
    const UniValue reply{CallWallet("", "restorewallet", Params({"copy", fs::PathToString(backup)}))};
    EXPECT_EQ(reply.write(), R"({"name":"copy"})");
    EXPECT_EQ(Contents("copy"), Contents("src"));
    // Omitted: the start-up list stays as it was; true: the name joins it once.
    EXPECT_EQ(StartupList(), startup_before);
    EXPECT_EQ(CallWallet("", "restorewallet", Params({"kept", fs::PathToString(backup), true})).write(), R"({"name":"kept"})");
    EXPECT_NE(StartupList().find("\"kept\""), std::string::npos);
    EXPECT_EQ(Contents("kept"), Contents("src"));
    EXPECT_EQ(Loaded(), (std::vector<std::string>{"copy", "kept", "src"}));
    // The restored wallet is whole on disk under its own name.
    EXPECT_TRUE(fs::is_regular_file(wallet_dir / "copy" / "wallet.dat"));
}

TEST_F(BackupRestoreTest, BackupwalletDestinations)
{
    // A directory cannot be the destination of the store's copy.
    fs::create_directories(Files() / "dir");
    EXPECT_EQ(WalletError("src", "backupwallet", Params({fs::PathToString(Files() / "dir")})),
              std::make_pair(-4, std::string{"Error: Wallet backup failed!"}));
    EXPECT_TRUE(fs::is_empty(Files() / "dir"));
    // A relative name is taken against the working directory.
    const fs::path cwd{fs::current_path()};
    fs::current_path(Files());
    const std::pair<int, std::string> relative{WalletError("src", "backupwallet", Params({"relative.dat"}))};
    fs::current_path(cwd);
    EXPECT_EQ(relative, SUCCEEDED);
    EXPECT_TRUE(fs::is_regular_file(Files() / "relative.dat"));
    // Callers restricted to one wallet, even the one addressed, are refused before anything is read.
    EXPECT_EQ(RestrictedError("src", "backupwallet", Params({fs::PathToString(Files() / "r.dat")})), RESTRICTED);
    EXPECT_EQ(RestrictedError("src", "restorewallet", Params({"r", fs::PathToString(Files() / "relative.dat")})), RESTRICTED);
    EXPECT_FALSE(fs::exists(Files() / "r.dat"));
    EXPECT_FALSE(fs::exists(wallet_dir / "r"));
}

/** args: a wallet's database file. Whether another process can open it: "opened", or the error. */
std::string OpenInChild(const std::vector<std::string>& args)
{
    const SelectedChain chain{ChainType::REGTEST};
    try {
        const fs::path file{fs::u8path(args.at(0))};
        const wallet::SQLiteDatabase db{file.parent_path(), file, wallet::DatabaseOptions{}};
        return "opened";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}
const ChildTextPartRegistration OPEN_CHILD{"BackupFileRpc.Open", &OpenInChild};

TEST_F(BackupRestoreTest, BackupwalletNeverReplacesAWalletsDatabase)
{
    // Beside "src": a loaded wallet paid by a block, a wallet in the directory that is not loaded, and
    // a legacy file of the directory whose name a backup's temporary would take.
    std::shared_ptr<CWallet> other{CreateNew("other", wallet::WALLET_FLAG_DESCRIPTORS)};
    ASSERT_TRUE(other) << error.original;
    const CTxDestination paid{*Assert(WITH_LOCK(other->cs_wallet, return other->GetNewDestination(OutputType::BECH32, "")))};
    ASSERT_TRUE(node.Mine(1, ScriptForDestination(paid)));
    node.SyncNotifications();
    Unload(Assert(CreateNew("idle", wallet::WALLET_FLAG_DESCRIPTORS)));
    std::string legacy_bytes(4096, '\0');
    legacy_bytes.replace(12, 4, "\x62\x31\x05\x00", 4);
    ASSERT_TRUE(WriteFileBytes(wallet_dir / "old.tmp", legacy_bytes));

    const fs::path files{Files()};
    fs::create_symlink(wallet_dir / "other" / "wallet.dat", files / "link.dat");
    fs::create_directory_symlink(wallet_dir / "other", files / "dirlink");
    fs::create_hard_link(wallet_dir / "idle" / "wallet.dat", files / "hard.dat");

    struct Case {
        std::string destination;
        std::string wallet;
    };
    const std::vector<Case> cases{
        {fs::PathToString(wallet_dir / "src" / "wallet.dat"), "[src]"},
        {fs::PathToString(wallet_dir / "other" / "wallet.dat"), "[other]"},
        {fs::PathToString(wallet_dir / "other" / "wallet.dat-journal"), "[other]"},
        {fs::PathToString(wallet_dir / "idle" / "wallet.dat"), "[idle]"},
        {fs::PathToString(wallet_dir / "idle" / ".." / "other" / "wallet.dat"), "[other]"},
        {fs::PathToString(files / "link.dat"), "[other]"},
        {fs::PathToString(files / "dirlink" / "wallet.dat"), "[other]"},
        {fs::PathToString(files / "hard.dat"), "[idle]"},
        {fs::PathToString(wallet_dir / "old"), "[old.tmp]"},
        // Relative, from the working directory (the daemon's), as the copy takes it.
        {"other/wallet.dat", "[other]"},
    };
    // The loaded wallets through their own stores (reading their files here would drop their locks),
    // the others as bytes.
    const auto contents{[&] {
        std::vector<std::string> texts;
        for (const char* loaded : {"src", "other"}) {
            for (const auto& [key, value] : ReadAllWalletDbRecords(wallet::GetWallet(context, loaded)->GetDatabase()).records) {
                texts.push_back(key + value);
            }
        }
        texts.push_back(FileText(wallet_dir / "idle" / "wallet.dat"));
        texts.push_back(FileText(wallet_dir / "old.tmp"));
        return texts;
    }};
    const std::vector<std::string> before{contents()};
    const std::string balances{CallWallet("other", "getbalances")["mine"].write()};
    ASSERT_NE(CallWallet("other", "getbalances")["mine"]["immature"].getValStr(), "0.00000000");
    const fs::path cwd{fs::current_path()};
    fs::current_path(wallet_dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        EXPECT_EQ(WalletError("src", "backupwallet", Params({c.destination})),
                  std::make_pair(-8, "Error: " + c.destination + " is the database file of the wallet " + c.wallet +
                                         ", which a backup must not replace. Choose another destination."));
    }
    fs::current_path(cwd);
    // Looking at the files kept every loaded wallet's lock: no other process can open one.
    for (const char* loaded : {"src", "other"}) {
        SCOPED_TRACE(loaded);
        EXPECT_EQ(RunChildForText({.part = "BackupFileRpc.Open", .args = {fs::PathToString(wallet_dir / loaded / "wallet.dat")}}),
                  "SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used by another instance of Tarnwick?\n");
    }
    EXPECT_EQ(contents(), before);
    EXPECT_FALSE(fs::exists(wallet_dir / "old"));
    // The wallet whose file was aimed at keeps its coin, after a restart too.
    Unload(std::move(other));
    other = Load("other");
    ASSERT_TRUE(other) << error.original;
    EXPECT_EQ(CallWallet("other", "getbalances")["mine"].write(), balances);
    // A file beside them is no wallet's.
    EXPECT_EQ(WalletError("src", "backupwallet", Params({fs::PathToString(wallet_dir / "other" / "copy.dat")})), SUCCEEDED);
}

TEST_F(BackupRestoreTest, BackupwalletNeverReplacesAWalletLinkedIntoTheDirectory)
{
    // Wallet c lives outside the wallets directory, linked in as wallets/c, holds coinbases and is not
    // loaded; a link that leads back to the directory itself, round in a loop, is there too.
    std::shared_ptr<CWallet> c{CreateNew("c", wallet::WALLET_FLAG_DESCRIPTORS)};
    ASSERT_TRUE(c) << error.original;
    const CTxDestination own{*Assert(WITH_LOCK(c->cs_wallet, return c->GetNewDestination(OutputType::BECH32, "own")))};
    ASSERT_TRUE(node.Mine(3, ScriptForDestination(own)));
    node.SyncNotifications();
    const std::string balances{CallWallet("c", "getbalances")["mine"].write()};
    Unload(std::move(c));
    const fs::path real{Files() / "elsewhere" / "c"};
    fs::create_directories(real.parent_path());
    fs::rename(wallet_dir / "c", real);
    fs::create_directory_symlink(real, wallet_dir / "c");
    fs::create_directories(wallet_dir / "deep");
    fs::create_directory_symlink(wallet_dir, wallet_dir / "deep" / "loop");
    const std::string before{FileText(real / "wallet.dat")};
    ASSERT_FALSE(before.empty());
    EXPECT_NE(CallWallet("", "listwalletdir")["wallets"].write().find(R"({"name":"c"})"), std::string::npos);

    struct Case {
        fs::path destination;
        std::string wallet;
    };
    const std::vector<Case> cases{
        {wallet_dir / "c" / "wallet.dat", "[c]"},
        {real / "wallet.dat", "[c]"},
        {wallet_dir / "c" / "wallet.dat-journal", "[c]"},
        {real / "wallet.dat-journal", "[c]"},
        {wallet_dir / "deep" / "loop" / "c" / "wallet.dat", "[c]"},
        {wallet_dir / "deep" / "loop" / "src" / "wallet.dat", "[src]"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(fs::PathToString(t.destination));
        const std::string destination{fs::PathToString(t.destination)};
        EXPECT_EQ(WalletError("src", "backupwallet", Params({destination})),
                  std::make_pair(-8, "Error: " + destination + " is the database file of the wallet " + t.wallet +
                                         ", which a backup must not replace. Choose another destination."));
    }
    EXPECT_EQ(FileText(real / "wallet.dat"), before);
    EXPECT_FALSE(fs::exists(real / "wallet.dat-journal"));
    // Beside it, a file that is no wallet's takes the copy.
    EXPECT_EQ(WalletError("src", "backupwallet", Params({fs::PathToString(real / "copy.dat")})), SUCCEEDED);

    // c loads with its coins and knows its own address.
    ASSERT_TRUE(Load("c")) << error.original;
    EXPECT_EQ(CallWallet("c", "getbalances")["mine"].write(), balances);
    EXPECT_TRUE(CallWallet("c", "getaddressinfo", Params({EncodeAddress(own)}))["ismine"].get_bool());
}

TEST_F(BackupRestoreTest, RefusedRestoresChangeNothing)
{
    const fs::path files{Files()};
    const fs::path backup{files / "backup.dat"};
    ASSERT_EQ(WalletError("src", "backupwallet", Params({fs::PathToString(backup)})), SUCCEEDED);
    const std::string bytes{FileText(backup)};
    ASSERT_TRUE(WriteFileBytes(files / "random.dat", std::string(8192, '\x5a')));
    ASSERT_TRUE(WriteFileBytes(files / "truncated.dat", bytes.substr(0, bytes.size() / 2)));
    {
        sqlite3* db{nullptr};
        ASSERT_EQ(sqlite3_open(fs::PathToString(files / "other.sqlite").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    fs::create_directories(files / "a_directory");
    fs::create_directories(wallet_dir / "taken");
    ASSERT_TRUE(WriteFileBytes(wallet_dir / "taken" / "wallet.dat", "theirs"));
    ASSERT_TRUE(WriteFileBytes(wallet_dir / "plainfile", "theirs"));

    struct Case {
        std::string name;
        fs::path backup;
        int code;
        std::string message; //!< the message, or its start when it ends in "…"
    };
    const std::vector<Case> cases{
        {"new", files / "missing.dat", -8, "Backup file does not exist"},
        {"taken", backup, -36, "Failed to restore wallet. Database file exists in '" + fs::PathToString(wallet_dir / "taken" / "wallet.dat") + "'."},
        {"plainfile", backup, -36, "Failed to restore wallet. Database file exists '" + fs::PathToString(wallet_dir / "plainfile") + "'."},
        {"new", files / "random.dat", -18, "Wallet file verification failed. …"},
        {"new", files / "truncated.dat", -4, "Wallet file verification failed. …"},
        {"new", files / "other.sqlite", -18, "Wallet file verification failed. …"},
        // An exception inside the restore (here: the copy cannot read a directory) is a wallet error.
        {"new", files / "a_directory", -4, "Unexpected exception: Could not copy the backup to " +
                                               fs::PathToString(wallet_dir / "new" / "wallet.dat")},
    };
    const std::set<std::string> listing{Entries(wallet_dir)};
    const std::string startup{StartupList()};
    const std::vector<std::string> loaded{Loaded()};
    for (const Case& c : cases) {
        for (const bool load_on_startup : {false, true}) {
            SCOPED_TRACE(c.name + " " + fs::PathToString(c.backup) + (load_on_startup ? " startup" : ""));
            UniValue params{Params({c.name, fs::PathToString(c.backup)})};
            if (load_on_startup) params.push_back(true);
            const auto [code, message]{WalletError("", "restorewallet", params)};
            EXPECT_EQ(code, c.code) << message;
            if (c.message.ends_with("…")) {
                EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - std::string{"…"}.size()))) << message;
            } else {
                EXPECT_EQ(message, c.message);
            }
            EXPECT_EQ(Entries(wallet_dir), listing);
            EXPECT_EQ(StartupList(), startup);
            EXPECT_EQ(Loaded(), loaded);
        }
    }
    EXPECT_EQ(FileText(wallet_dir / "taken" / "wallet.dat"), "theirs");
}

TEST_F(BackupRestoreTest, RestoreIntoAnEmptyDirectory)
{
    const fs::path backup{Files() / "backup.dat"};
    ASSERT_EQ(WalletError("src", "backupwallet", Params({fs::PathToString(backup)})), SUCCEEDED);
    ASSERT_TRUE(WriteFileBytes(Files() / "random.dat", std::string(8192, '\x5a')));
    // A failed load takes its copied file away again and leaves the directory that was there.
    fs::create_directories(wallet_dir / "empty");
    EXPECT_EQ(WalletError("", "restorewallet", Params({"empty", fs::PathToString(Files() / "random.dat")})).first, -18);
    EXPECT_TRUE(fs::is_directory(wallet_dir / "empty"));
    EXPECT_TRUE(fs::is_empty(wallet_dir / "empty"));
    // The same directory then takes a good backup.
    EXPECT_EQ(CallWallet("", "restorewallet", Params({"empty", fs::PathToString(backup)})).write(), R"({"name":"empty"})");
    EXPECT_EQ(Contents("empty"), Contents("src"));
    struct stat st{};
    ASSERT_EQ(stat(fs::PathToString(wallet_dir / "empty" / "wallet.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
}

// ---------------------------------------------------------------------------------------------
// Processes killed while they write a backup, a dump or a restored wallet

/** args: a store, the backup's name, and "pages" to stop once the pages are copied and before the file
 *  is written (report 1), else report 1 at the start; report 2 once the backup returned. */
void BackupInChild(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 3) _exit(2);
    const SelectedChain chain{ChainType::REGTEST};
    bilingual_str error;
    auto db{OpenTestWalletDatabase(fs::u8path(args[0]), /*create=*/false, error)};
    if (!db) _exit(3);
    std::optional<ScopedSQLiteTestHook> hook;
    if (args[2] == "pages") {
        hook.emplace([&report](wallet::SQLiteTestPoint point) {
            if (point == wallet::SQLiteTestPoint::BACKUP) {
                report(1);
                HoldChildForKill();
            }
            return false;
        });
    } else {
        report(1);
    }
    if (!db->Backup(args[1])) _exit(4);
    report(2);
    HoldChildForKill();
}
const ChildPartRegistration BACKUP_CHILD{"BackupFileRpc.Backup", &BackupInChild};

/** args: the dump's name and where to stop ("sync", "rename", "dirsync" or "start"). Builds a node and a
 *  legacy wallet of a few hundred keys, then dumps it; report 2 once dumpwallet returned. */
void DumpInChild(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 2) _exit(2);
    WalletRpcCaller fixture{1};
    if (!MakeLegacyWallet(fixture, "big", 1, 0, "", /*keypool=*/200)) _exit(3);
    const fs::path path{fs::u8path(args[0])};
    StopChildAtDurableStep(args[1], path.parent_path(), report);
    if (fixture.WalletError("big", "dumpwallet", WalletRpcCaller::Params({args[0]})) != SUCCEEDED) _exit(4);
    report(2);
    HoldChildForKill();
}
const ChildPartRegistration DUMP_CHILD{"BackupFileRpc.Dump", &DumpInChild};

/** args: a file to write the child's data directory to, the backup and where to stop ("sync", "rename"
 *  or "dirsync"). Restores the backup as "restored" with load_on_startup; report 2 once it returned. */
void RestoreInChild(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 3) _exit(2);
    WalletRpcCaller fixture{1};
    if (!WriteFileBytes(fs::u8path(args[0]), fs::PathToString(fixture.data_dir.path()))) _exit(3);
    StopChildAtDurableStep(args[2], fixture.wallet_dir, report);
    if (fixture.WalletError("", "restorewallet", WalletRpcCaller::Params({"restored", args[1], true})) != SUCCEEDED) _exit(4);
    report(2);
    HoldChildForKill();
}
const ChildPartRegistration RESTORE_CHILD{"BackupFileRpc.Restore", &RestoreInChild};

/** Where a child is killed: at its named step, then at moments after its report at the start. */
struct KillRun {
    std::string stop;
    int delay_us;
};
std::vector<KillRun> KillRuns(const std::string& named_step)
{
    std::vector<KillRun> runs{{named_step, 0}};
    for (const int delay : {0, 300, 1000, 3000, 10000, 30000, 100000}) runs.push_back({"start", delay});
    return runs;
}

TEST_F(BackupRestoreTest, KilledBackupLeavesTheOldOrTheWholeNewFile)
{
    // A wallet of many records, backed up once; one more record after that tells the backups apart.
    std::shared_ptr<CWallet> big{CreateNew("big", wallet::WALLET_FLAG_DESCRIPTORS)};
    ASSERT_TRUE(big) << error.original;
    {
        wallet::WalletBatch batch{big->GetDatabase()};
        ASSERT_TRUE(batch.TxnBegin());
        for (uint32_t i = 1; i <= 20000; ++i) {
            uint160 hash;
            WriteLE32(hash.begin(), i);
            ASSERT_TRUE(batch.WriteName(EncodeAddress(PKHash{hash}), "filler"));
        }
        ASSERT_TRUE(batch.TxnCommit());
    }
    const fs::path old_backup{Files() / "old.dat"};
    ASSERT_EQ(WalletError("big", "backupwallet", Params({fs::PathToString(old_backup)})), SUCCEEDED);
    const std::string old_bytes{FileText(old_backup)};
    const std::string marker{EncodeAddress(PKHash{uint160{}})};
    ASSERT_EQ(WalletError("big", "setlabel", Params({marker, "marker"})), SUCCEEDED);
    Unload(std::move(big));

    int n{0};
    for (const KillRun& run : KillRuns("pages")) {
        SCOPED_TRACE(run.stop + " " + std::to_string(run.delay_us));
        const fs::path dest{Files() / ("backup" + std::to_string(n) + ".dat")};
        ASSERT_TRUE(WriteFileBytes(dest, old_bytes));
        const ChildCall call{.part = "BackupFileRpc.Backup", .args = {fs::PathToString(wallet_dir / "big"), fs::PathToString(dest), run.stop}};
        const KilledChild killed{RunAndKillChildOnReport(call, [](uint32_t r) { return r >= 1; }, std::chrono::microseconds{run.delay_us})};
        ASSERT_GE(killed.last_report, 1U) << "child status " << killed.status;
        const bool old{FileText(dest) == old_bytes};
        if (run.stop == "pages") {
            EXPECT_TRUE(old);
        }
        if (killed.last_report == 2) {
            EXPECT_FALSE(old);
        }
        // Either way the file restores, to the wallet it was taken of.
        const std::string name{"r" + std::to_string(n++)};
        ASSERT_EQ(WalletError("", "restorewallet", Params({name, fs::PathToString(dest)})), SUCCEEDED);
        EXPECT_EQ(WalletError(name, "getaddressesbylabel", Params({"marker"})).first, old ? -11 : 0);
        EXPECT_EQ(CallWallet(name, "getaddressesbylabel", Params({"filler"})).get_keys().size(), 20000U);
    }
}

TEST_F(BackupFileRpcTest, KilledDumpLeavesNothingAtTheName)
{
    int n{0};
    for (const KillRun& run : KillRuns("sync")) {
        const std::string& stop{run.stop};
        SCOPED_TRACE(stop + " " + std::to_string(run.delay_us));
        const fs::path dump{Files() / ("dump" + std::to_string(n++) + ".txt")};
        const ChildCall call{.part = "BackupFileRpc.Dump", .args = {fs::PathToString(dump), stop}};
        const KilledChild killed{RunAndKillChildOnReport(call, [](uint32_t r) { return r >= 1; }, std::chrono::microseconds{run.delay_us})};
        ASSERT_GE(killed.last_report, 1U) << "child status " << killed.status;
        if (stop == "sync") {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dump)));
        }
        if (killed.last_report == 2) {
            EXPECT_TRUE(fs::exists(dump));
        }
        if (fs::exists(fs::symlink_status(dump))) {
            EXPECT_TRUE(FileText(dump).ends_with("\n\n# End of dump\n"));
        }
    }
}

TEST_F(BackupRestoreTest, KilledRestoreLeavesNothingToLoadAtStartup)
{
    const fs::path backup{Files() / "backup.dat"};
    ASSERT_EQ(WalletError("src", "backupwallet", Params({fs::PathToString(backup)})), SUCCEEDED);
    const std::string bytes{FileText(backup)};
    for (const std::string stop : {"sync", "rename", "dirsync"}) {
        SCOPED_TRACE(stop);
        const fs::path where{Files() / ("datadir-" + stop)};
        const ChildCall call{.part = "BackupFileRpc.Restore", .args = {fs::PathToString(where), fs::PathToString(backup), stop}};
        const KilledChild killed{RunAndKillChildOnReport(call, [](uint32_t r) { return r >= 1; }, std::chrono::microseconds{0})};
        ASSERT_EQ(killed.last_report, 1U) << "child status " << killed.status;
        const fs::path child_dir{fs::u8path(FileText(where))};
        ASSERT_TRUE(fs::is_directory(child_dir));
        // No start-up list names the wallet, and its file is absent or the whole backup.
        for (const auto& entry : fs::recursive_directory_iterator(child_dir)) {
            if (entry.path().filename() == "settings.json") {
                EXPECT_EQ(FileText(entry.path()).find("restored"), std::string::npos);
            }
        }
        const fs::path file{child_dir / "wallets" / "restored" / "wallet.dat"};
        if (stop == "sync") {
            EXPECT_FALSE(fs::exists(file));
        } else {
            EXPECT_EQ(FileText(file), bytes);
        }
        fs::remove_all(child_dir);
    }
}

} // namespace
} // namespace wallet_rpc_backup_file_tests
