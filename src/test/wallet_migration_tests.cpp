// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Migrating legacy wallets: legacy files made from records this code writes (its keys, crypter and
// transactions) by the tests' writer of the legacy B-tree format, converted to SQLite and migrated.

#include <wallet/wallet.h>

#include <addresstype.h>
#include <key.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <test/util/wallet_storage.h>
#include <test/util/chainselect.h>
#include <test/util/forced_settings.h>
#include <test/util/killed_child.h>
#include <test/util/legacy_wallet.h>
#include <test/util/logcapture.h>
#include <test/util/python.h>
#include <test/util/tempdir.h>
#include <test/util/wallet.h>
#include <test/util/walletdb.h>
#include <util/fs.h>
#include <util/durable_steps.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <common/args.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/receive.h>
#include <wallet/migrate.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>
#include <wallet/loader.h>
#include <interfaces/wallet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace wallet_migration_tests {

using wallet::CWallet;
using Records = std::vector<std::pair<std::string, std::string>>;

const std::string LEGACY_WRITER{TW_TEST_DATA_DIR "/../util/legacy_wallet_writer.py"};

CKey MigrationKey(unsigned char fill)
{
    CKey key;
    key.SetSecret(std::vector<unsigned char>(32, fill), /*compressed=*/true);
    return key;
}

/** Every file name below dir, relative to it, sorted. */
std::vector<std::string> FilesBelow(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        names.push_back(fs::PathToString(fs::relative(entry.path(), dir)));
    }
    std::sort(names.begin(), names.end());
    return names;
}

Records Sorted(Records records)
{
    std::sort(records.begin(), records.end());
    return records;
}

/** A wallets directory (set as -walletdir) and legacy wallets written into it. */
class WalletMigrationTest : public ::testing::Test
{
protected:
    SelectedChain selected{ChainType::REGTEST};
    SigningContextGuard signing;
    TempDir dir{"tw_migration"};
    fs::path walletdir{dir / "wallets"};
    ForcedSettings settings;
    int scratch_count{0};
    //! The best block the fixtures store: a migration that loads its wallets needs its chain's genesis.
    uint256 best_block{uint256::ONE};

    WalletMigrationTest()
    {
        fs::create_directories(walletdir);
        settings.Force("-walletdir", fs::PathToString(walletdir));
    }

    std::unique_ptr<LegacyWalletMaker> Maker(int64_t keypool = 5)
    {
        return std::make_unique<LegacyWalletMaker>(dir / ("scratch" + std::to_string(scratch_count++)), keypool);
    }

    /** Writes the records as the legacy file at file (relative to the wallets directory). */
    fs::path WriteLegacy(const Records& records, const std::string& file, uint32_t page_size = 4096, bool big_endian = false)
    {
        const fs::path path{walletdir / file};
        fs::create_directories(path.parent_path());
        LegacyWalletMaker::WriteLegacyFile(records, path, LEGACY_WRITER, TestPythonInterpreter(), page_size, big_endian);
        return path;
    }

    /** The legacy wallet of name opened read-only and its records loaded, as a migration opens it. */
    std::unique_ptr<CWallet> OpenLegacy(const std::string& name)
    {
        wallet::DatabaseOptions options;
        options.require_existing = true;
        options.require_format = wallet::DatabaseFormat::BERKELEY_RO;
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db{wallet::MakeWalletDatabase(fsbridge::AbsPathJoin(walletdir, fs::PathFromString(name)), options, status, error)};
        if (!db) {
            ADD_FAILURE() << error.original;
            return nullptr;
        }
        auto w{std::make_unique<CWallet>(nullptr, name, std::move(db))};
        EXPECT_EQ(wallet::WalletBatch{w->GetDatabase()}.LoadWallet(w.get()), wallet::DBErrors::LOAD_OK);
        return w;
    }

    /** A side wallet as a migration makes one (descriptors, no private keys, blank) in the wallets
     *  directory, holding the descriptor texts. */
    std::shared_ptr<CWallet> SideWallet(const std::string& name, const std::vector<std::pair<std::string, int64_t>>& texts)
    {
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db{wallet::MakeSQLiteDatabase(walletdir / name, wallet::DatabaseOptions{}, status, error)};
        if (!db) {
            ADD_FAILURE() << error.original;
            return nullptr;
        }
        auto side{std::make_shared<CWallet>(nullptr, name, std::move(db))};
        side->InitWalletFlags(wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS | wallet::WALLET_FLAG_BLANK_WALLET | wallet::WALLET_FLAG_DESCRIPTORS);
        LOCK(side->cs_wallet);
        for (const auto& [text, time] : texts) {
            FlatSigningProvider keys;
            std::string parse_error;
            auto parsed{ParseDescriptor(text, keys, parse_error, /*require_checksum=*/true)};
            EXPECT_EQ(parsed.size(), 1U) << parse_error;
            wallet::WalletDescriptor desc;
            desc.id = DescriptorIdHash(*parsed.front());
            desc.descriptor = std::move(parsed.front());
            desc.creation_time = time;
            EXPECT_NE(side->AddWalletDescriptor(desc, keys, "", false), nullptr) << text;
        }
        return side;
    }

    /** Converts the loaded legacy wallet to SQLite, then applies its migration data in one transaction
     *  (committed only on success), with side wallets for its watched and solvable texts. The error
     *  text, "" on success. */
    std::string ConvertAndApply(CWallet& w, std::shared_ptr<CWallet>& watchonly, std::shared_ptr<CWallet>& solvables)
    {
        LOCK(w.cs_wallet);
        bilingual_str error;
        if (!w.MigrateToSQLite(error)) return error.original;
        std::optional<wallet::MigrationData> data{w.GetDescriptorsForLegacy(error)};
        if (!data) return error.original;
        if (!data->watched_descriptors.empty()) watchonly = data->watchonly_wallet = SideWallet("w_watchonly", data->watched_descriptors);
        if (!data->solvable_descriptors.empty()) solvables = data->solvables_wallet = SideWallet("w_solvables", data->solvable_descriptors);
        std::string apply_error;
        wallet::RunWithinTxn(w.GetDatabase(), "apply migration process", [&](wallet::WalletBatch& batch) {
            LOCK(w.cs_wallet);
            const util::Result<void> applied{w.ApplyMigrationData(batch, std::move(*data))};
            if (!applied) apply_error = util::ErrorString(applied).original;
            return bool{applied};
        });
        return apply_error;
    }

    /** An HD legacy wallet's records: keypool, two labels and a received transaction. */
    Records SmallHdWallet()
    {
        auto maker{Maker()};
        maker->SetSeed(MigrationKey(0x41));
        CWallet& w{maker->Wallet()};
        const CTxDestination receive{*maker->Manager().GetNewDestination(OutputType::BECH32)};
        w.SetAddressBook(receive, "salary", wallet::AddressPurpose::RECEIVE);
        w.SetAddressBook(WitnessV0KeyHash{MigrationKey(0x70).GetPubKey()}, "shop", wallet::AddressPurpose::SEND);
        maker->AddTx(WalletTestTx({WalletTestForeignOutpoint(1)}, {{ScriptForDestination(receive), 50'000}}),
                     wallet::TxStateConfirmed{uint256::ONE, 10, 1});
        maker->SetBestBlock(best_block);
        return maker->Records();
    }
};

TEST_F(WalletMigrationTest, ConversionCopiesEveryRecordToTheWalletsPlace)
{
    const Records records{SmallHdWallet()};
    struct Case {
        std::string name;
        std::string legacy_file;
        uint32_t page_size;
        bool big_endian;
        //! What the wallets directory holds afterwards.
        std::vector<std::string> files;
    };
    const std::vector<Case> cases{
        {"w", "w/wallet.dat", 4096, false, {"w", "w/wallet.dat"}},
        // A plain file becomes a directory of the same name.
        {"plain", "plain", 512, true, {"plain", "plain/wallet.dat"}},
        // The unnamed wallet stays in the wallets directory's "wallet.dat".
        {"", "wallet.dat", 512, false, {"wallet.dat"}},
        {"sub/deep", "sub/deep/wallet.dat", 1024, true, {"sub", "sub/deep", "sub/deep/wallet.dat"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legacy_file);
        fs::remove_all(walletdir);
        fs::create_directories(walletdir);
        WriteLegacy(records, c.legacy_file, c.page_size, c.big_endian);
        std::unique_ptr<CWallet> w{OpenLegacy(c.name)};
        ASSERT_TRUE(w);
        bilingual_str error;
        LOCK(w->cs_wallet);
        ASSERT_TRUE(w->MigrateToSQLite(error)) << error.original;
        EXPECT_EQ(w->GetDatabase().Format(), "sqlite");
        EXPECT_EQ(FilesBelow(walletdir), c.files);
        EXPECT_TRUE(wallet::IsSQLiteFile(walletdir / (c.name.empty() ? "wallet.dat" : c.name + "/wallet.dat")));
        // Byte for byte, and exactly as many as the legacy file held.
        const WalletDbRecords copied{ReadAllWalletDbRecords(w->GetDatabase())};
        EXPECT_FALSE(copied.failed);
        EXPECT_EQ(Sorted(copied.records), Sorted(records));
    }
}

TEST_F(WalletMigrationTest, ConversionKeepsRecordsThisCodeDoesNotKnow)
{
    Records records{SmallHdWallet()};
    // A record kind no loader reads, and an item long enough for an overflow chain.
    records.emplace_back(std::string{"\x09unknownkd"} + "key", std::string(3000, '\x5a'));
    WriteLegacy(records, "w/wallet.dat", 512);
    std::unique_ptr<CWallet> w{OpenLegacy("w")};
    ASSERT_TRUE(w);
    bilingual_str error;
    LOCK(w->cs_wallet);
    ASSERT_TRUE(w->MigrateToSQLite(error)) << error.original;
    EXPECT_EQ(Sorted(ReadAllWalletDbRecords(w->GetDatabase()).records), Sorted(records));
}

TEST_F(WalletMigrationTest, ConversionRefusesAnSQLiteWallet)
{
    WalletTestDir sqlite_dir;
    std::unique_ptr<CWallet> w{sqlite_dir.MakeWallet("s")};
    ASSERT_TRUE(w);
    const auto before{FilesBelow(sqlite_dir.Path())};
    bilingual_str error;
    LOCK(w->cs_wallet);
    EXPECT_FALSE(w->MigrateToSQLite(error));
    EXPECT_EQ(error.original, "Error: This wallet already uses SQLite");
    EXPECT_EQ(FilesBelow(sqlite_dir.Path()), before);
}

TEST_F(WalletMigrationTest, FailedWriteLeavesTheLegacyFileAndNoTemporaryStore)
{
    const Records records{SmallHdWallet()};
    struct Case {
        std::string name;
        std::string legacy_file;
        wallet::SQLiteTestPoint point;
        int occurrence;
    };
    const std::vector<Case> cases{
        {"w", "w/wallet.dat", wallet::SQLiteTestPoint::WRITE, 3},
        {"plain", "plain", wallet::SQLiteTestPoint::WRITE, 1},
        {"w", "w/wallet.dat", wallet::SQLiteTestPoint::TXN_BEGIN, 1},
        {"plain", "plain", wallet::SQLiteTestPoint::TXN_COMMIT, 1},
        {"", "wallet.dat", wallet::SQLiteTestPoint::TXN_COMMIT, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legacy_file + " " + std::to_string(static_cast<int>(c.point)));
        fs::remove_all(walletdir);
        fs::create_directories(walletdir);
        const fs::path legacy{WriteLegacy(records, c.legacy_file)};
        const auto [read, legacy_bytes]{ReadFileBytes(legacy)};
        ASSERT_TRUE(read);
        const auto files_before{FilesBelow(walletdir)};
        std::unique_ptr<CWallet> w{OpenLegacy(c.name)};
        ASSERT_TRUE(w);
        bilingual_str error;
        {
            int seen{0};
            ScopedSQLiteTestHook hook{[&](wallet::SQLiteTestPoint point) { return point == c.point && ++seen == c.occurrence; }};
            LOCK(w->cs_wallet);
            EXPECT_FALSE(w->MigrateToSQLite(error));
        }
        EXPECT_EQ(error.original, "Error: Unable to write the wallet's records to its new SQLite database");
        EXPECT_EQ(w->GetDatabase().Format(), "bdb_ro");
        EXPECT_EQ(FilesBelow(walletdir), files_before);
        EXPECT_EQ(ReadFileBytes(legacy).second, legacy_bytes);
    }
}

TEST_F(WalletMigrationTest, EncryptedLegacyKeysConvertOnlyOnceUnlocked)
{
    for (const SecureString& passphrase : {SecureString{"correct horse"}, SecureString{"zero\0inside", 11}}) {
        SCOPED_TRACE(passphrase.size());
        fs::remove_all(walletdir);
        fs::create_directories(walletdir);
        auto maker{Maker()};
        maker->SetSeed(MigrationKey(0x41));
        const CTxDestination receive{*maker->Manager().GetNewDestination(OutputType::BECH32)};
        ASSERT_TRUE(maker->Wallet().EncryptWallet(passphrase));
        maker->SetBestBlock(uint256::ONE);
        const Records records{maker->Records()};
        // The file holds only encrypted keys.
        EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const auto& r) { return r.first.starts_with("\x03key"); }), 0);
        EXPECT_GT(std::count_if(records.begin(), records.end(), [](const auto& r) { return r.first.starts_with("\x04" "ckey"); }), 0);
        WriteLegacy(records, "w/wallet.dat", 512, /*big_endian=*/passphrase.size() % 2 == 0);

        std::unique_ptr<CWallet> w{OpenLegacy("w")};
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->IsLocked());
        bilingual_str error;
        {
            LOCK(w->cs_wallet);
            ASSERT_TRUE(w->MigrateToSQLite(error)) << error.original;
            EXPECT_FALSE(w->GetDescriptorsForLegacy(error));
            EXPECT_EQ(error.original, "Error: Unable to produce descriptors for this legacy wallet. Make sure to provide the wallet's "
                                      "passphrase if it is encrypted.");
        }
        // A passphrase cut at its zero byte is another passphrase.
        EXPECT_FALSE(w->Unlock(SecureString{"wrong"}));
        if (passphrase.find('\0') != SecureString::npos) {
            EXPECT_FALSE(w->Unlock(SecureString{passphrase.c_str()}));
        }
        EXPECT_TRUE(w->IsLocked());
        ASSERT_TRUE(w->Unlock(passphrase));
        LOCK(w->cs_wallet);
        std::optional<wallet::MigrationData> data{w->GetDescriptorsForLegacy(error)};
        ASSERT_TRUE(data) << error.original;
        EXPECT_TRUE(data->hd_master_key.key.IsValid());
        EXPECT_FALSE(data->spendable_managers.empty());
        const bool owned{std::any_of(data->spendable_managers.begin(), data->spendable_managers.end(), [&](const auto& m) {
            return m->IsMine(ScriptForDestination(receive)) != wallet::ISMINE_NO;
        })};
        EXPECT_TRUE(owned);
    }
}

TEST_F(WalletMigrationTest, ImportedKeysWithoutSeedGetDescriptorsFromANewSeed)
{
    auto maker{Maker(/*keypool=*/0)};
    const CKey imported{MigrationKey(0x55)};
    {
        LOCK(maker->Wallet().cs_wallet);
        ASSERT_TRUE(maker->Wallet().ImportPrivKeys({{imported.GetPubKey().GetID(), imported}}, 1'650'000'000));
    }
    maker->SetBestBlock(uint256::ONE);
    WriteLegacy(maker->Records(), "w/wallet.dat");
    std::unique_ptr<CWallet> w{OpenLegacy("w")};
    ASSERT_TRUE(w);
    std::shared_ptr<CWallet> watchonly, solvables;
    ASSERT_EQ(ConvertAndApply(*w, watchonly, solvables), "");
    LOCK(w->cs_wallet);
    // Six new active managers over a new seed; the imported key keeps its own converted manager.
    const std::set<wallet::ScriptPubKeyMan*> active{w->GetActiveScriptPubKeyMans()};
    EXPECT_EQ(active.size(), 6U);
    EXPECT_EQ(w->GetAllScriptPubKeyMans().size(), 7U);
    EXPECT_NE(w->IsMine(ScriptForDestination(WitnessV0KeyHash{imported.GetPubKey()})), wallet::ISMINE_NO);
    for (wallet::ScriptPubKeyMan* m : active) {
        auto* desc{dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(m)};
        ASSERT_NE(desc, nullptr);
        LOCK(desc->cs_key_manager);
        EXPECT_EQ(desc->GetKeys().count(imported.GetPubKey().GetID()), 0U);
    }
}

TEST_F(WalletMigrationTest, LoadingAReadOnlyLegacyWalletGivesItADataOnlyManager)
{
    WriteLegacy(SmallHdWallet(), "w/wallet.dat");
    std::unique_ptr<CWallet> w{OpenLegacy("w")};
    ASSERT_TRUE(w);
    LOCK(w->cs_wallet);
    wallet::LegacyDataSPKM* data{w->GetLegacyDataSPKM()};
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(w->GetLegacyScriptPubKeyMan(), nullptr);
    EXPECT_EQ(w->GetAllScriptPubKeyMans().size(), 1U);
    for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}) {
        EXPECT_EQ(w->GetScriptPubKeyMan(type, false), data);
        EXPECT_EQ(w->GetScriptPubKeyMan(type, true), data);
    }
    // A second set-up does nothing.
    w->SetupLegacyKeyManager();
    EXPECT_EQ(w->GetOrCreateLegacyDataSPKM(), data);
    EXPECT_EQ(w->GetAllScriptPubKeyMans().size(), 1U);
}

/** A legacy wallet holding every kind of history a migration splits. */
struct MixedLegacyWallet {
    Records records;
    CTxDestination receive;     //!< an own HD address, labelled
    CTxDestination shop;        //!< a foreign "send" entry
    CTxDestination watched;     //!< a watched script's address, labelled as received
    CTxDestination solvable;    //!< a multisig the wallet can solve but does not watch
    Txid paid;                  //!< pays receive
    Txid watched_only;          //!< pays only the watched script
    Txid both;                  //!< spends the watched output and pays receive
};

MixedLegacyWallet MakeMixedLegacyWallet(LegacyWalletMaker& maker, bool with_seed, const uint256& best_block = uint256::ONE)
{
    MixedLegacyWallet m;
    CWallet& w{maker.Wallet()};
    wallet::LegacyScriptPubKeyMan& man{maker.Manager()};
    if (with_seed) {
        maker.SetSeed(MigrationKey(0x41));
        m.receive = *man.GetNewDestination(OutputType::BECH32);
        w.SetAddressBook(m.receive, "salary", wallet::AddressPurpose::RECEIVE);
    }
    m.shop = WitnessV0KeyHash{MigrationKey(0x70).GetPubKey()};
    w.SetAddressBook(m.shop, "shop", wallet::AddressPurpose::SEND);

    const CScript watched_script{ScriptForDestination(WitnessV0KeyHash{MigrationKey(0x71).GetPubKey()})};
    {
        LOCK(man.cs_KeyStore);
        wallet::WalletBatch batch{w.GetDatabase()};
        EXPECT_TRUE(man.AddWatchOnlyWithDB(batch, watched_script, 1'600'000'000));
    }
    ExtractDestination(watched_script, m.watched);
    w.SetAddressBook(m.watched, "watched", wallet::AddressPurpose::RECEIVE);

    const CScript multisig{CScript{} << OP_1 << std::span<const unsigned char>{MigrationKey(0x72).GetPubKey()} << std::span<const unsigned char>{MigrationKey(0x73).GetPubKey()} << OP_2
                          << OP_CHECKMULTISIG};
    EXPECT_TRUE(man.AddCScript(multisig));
    m.solvable = ScriptHash{multisig};

    std::vector<std::pair<CScript, CAmount>> to_receive;
    if (with_seed) to_receive.emplace_back(ScriptForDestination(m.receive), 40'000);
    const CTransactionRef paid{WalletTestTx({WalletTestForeignOutpoint(1)}, {{WalletTestForeignScript(9), 1}})};
    const CTransactionRef watched_only{WalletTestTx({WalletTestForeignOutpoint(2)}, {{watched_script, 30'000}})};
    std::vector<std::pair<CScript, CAmount>> both_outputs{{WalletTestForeignScript(8), 5'000}};
    both_outputs.insert(both_outputs.end(), to_receive.begin(), to_receive.end());
    const CTransactionRef both{WalletTestTx({COutPoint{watched_only->GetHash(), 0}}, both_outputs)};
    if (with_seed) {
        const CTransactionRef own{WalletTestTx({WalletTestForeignOutpoint(1)}, to_receive)};
        maker.AddTx(own, wallet::TxStateConfirmed{uint256::ONE, 5, 1});
        m.paid = own->GetHash();
    }
    maker.AddTx(watched_only, wallet::TxStateConfirmed{uint256::ONE, 5, 2});
    maker.AddTx(both, wallet::TxStateInactive{});
    m.watched_only = watched_only->GetHash();
    m.both = both->GetHash();
    maker.SetBestBlock(best_block);
    m.records = maker.Records();
    return m;
}

std::set<Txid> TxidsOf(const CWallet& w)
{
    LOCK(w.cs_wallet);
    std::set<Txid> txids;
    for (const auto& [txid, wtx] : w.mapWallet) txids.insert(txid);
    return txids;
}

std::map<std::string, std::string> LabelsOf(const CWallet& w)
{
    LOCK(w.cs_wallet);
    std::map<std::string, std::string> labels;
    for (const auto& [dest, entry] : w.m_address_book) labels[EncodeAddress(dest)] = entry.label.value_or("-");
    return labels;
}

TEST_F(WalletMigrationTest, MigrationDataSplitsHistoryBetweenTheWallets)
{
    auto maker{Maker()};
    const MixedLegacyWallet m{MakeMixedLegacyWallet(*maker, /*with_seed=*/true)};
    WriteLegacy(m.records, "w/wallet.dat", 512, /*big_endian=*/true);
    std::unique_ptr<CWallet> w{OpenLegacy("w")};
    ASSERT_TRUE(w);
    std::shared_ptr<CWallet> watchonly, solvables;
    ASSERT_EQ(ConvertAndApply(*w, watchonly, solvables), "");
    ASSERT_TRUE(watchonly);
    ASSERT_TRUE(solvables);

    EXPECT_TRUE(w->IsWalletFlagSet(wallet::WALLET_FLAG_DESCRIPTORS));
    {
        LOCK(w->cs_wallet);
        EXPECT_EQ(w->GetLegacyDataSPKM(), nullptr);
        // New active descriptors from the legacy seed, for every type and side.
        CExtKey master;
        const CKey seed{MigrationKey(0x41)};
        master.FromSeed(std::as_bytes(std::span{seed.begin(), seed.size()}));
        for (const OutputType type : wallet::WALLET_OUTPUT_TYPES) {
            for (const bool internal : {false, true}) {
                const auto* active{dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(w->GetScriptPubKeyMan(type, internal))};
                ASSERT_NE(active, nullptr);
                if (type != OutputType::BECH32) continue;
                LOCK(active->cs_key_manager);
                EXPECT_NE(active->GetWalletDescriptor().descriptor->ToString().find(EncodeExtendedPubKey(master.ToExtPubKey())),
                          std::string::npos) << active->GetWalletDescriptor().descriptor->ToString();
            }
        }
        EXPECT_NE(w->IsMine(m.receive), wallet::ISMINE_NO);
        EXPECT_EQ(w->IsMine(m.watched), wallet::ISMINE_NO);
    }
    // The transaction paying only the watched script moved; the one that also pays us was copied.
    EXPECT_EQ(TxidsOf(*w), (std::set<Txid>{m.paid, m.both}));
    EXPECT_EQ(TxidsOf(*watchonly), (std::set<Txid>{m.watched_only, m.both}));
    EXPECT_TRUE(TxidsOf(*solvables).empty());
    // A received entry the wallet no longer owns follows its owner; entries that stay are also copied
    // into every side wallet.
    const std::map<std::string, std::string> kept{{EncodeAddress(m.receive), "salary"}, {EncodeAddress(m.shop), "shop"}};
    std::map<std::string, std::string> watch_labels{kept};
    watch_labels[EncodeAddress(m.watched)] = "watched";
    EXPECT_EQ(LabelsOf(*w), kept);
    EXPECT_EQ(LabelsOf(*watchonly), watch_labels);
    // The solvable script's own entry comes from adding its descriptor.
    std::map<std::string, std::string> solvable_labels{kept};
    solvable_labels[EncodeAddress(m.solvable)] = "";
    EXPECT_EQ(LabelsOf(*solvables), solvable_labels);
    {
        LOCK(solvables->cs_wallet);
        EXPECT_NE(solvables->IsMine(m.solvable), wallet::ISMINE_NO);
    }

    // Durable: no legacy record is left, and the side wallets' records were committed.
    const std::map<std::string, int> counts{WalletRecordTypeCounts(w->GetDatabase())};
    for (const std::string& type : wallet::DBKeys::LEGACY_TYPES) EXPECT_EQ(counts.count(type), 0U) << type;
    EXPECT_EQ(counts.at("tx"), 2);
    const std::map<std::string, int> watch_counts{WalletRecordTypeCounts(watchonly->GetDatabase())};
    EXPECT_EQ(watch_counts.at("tx"), 2);
    EXPECT_EQ(watch_counts.at("name"), 3);
    EXPECT_EQ(watch_counts.count("bestblock_nomerkle"), 1U);
}

TEST_F(WalletMigrationTest, MigrationDataRefusesHistoryNoWalletOwns)
{
    auto maker{Maker()};
    maker->SetSeed(MigrationKey(0x41));
    const CTransactionRef foreign{WalletTestTx({WalletTestForeignOutpoint(3)}, {{WalletTestForeignScript(7), 1'000}})};
    maker->AddTx(foreign, wallet::TxStateInactive{});
    maker->SetBestBlock(uint256::ONE);
    WriteLegacy(maker->Records(), "w/wallet.dat");
    std::unique_ptr<CWallet> w{OpenLegacy("w")};
    ASSERT_TRUE(w);
    std::shared_ptr<CWallet> watchonly, solvables;
    EXPECT_EQ(ConvertAndApply(*w, watchonly, solvables),
              "Error: Transaction " + foreign->GetHash().GetHex() + " in wallet cannot be identified to belong to migrated wallets");
    // The aborted transaction kept the converted records as they were.
    EXPECT_EQ(WalletRecordTypeCounts(w->GetDatabase()).count("hdchain"), 1U);
}

TEST_F(WalletMigrationTest, WatchOnlyWalletWithoutSpendableMaterialEndsEmpty)
{
    struct Case {
        std::string name;
        bool with_send_entry;
        std::string error;
    };
    const std::vector<Case> cases{
        {"only received entries", false, ""},
        // A send entry is copied to the side wallets and also stays: the migrated wallet is not empty.
        {"with a send entry", true, "Error: Not all address book records were migrated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(walletdir);
        fs::create_directories(walletdir);
        auto maker{Maker(/*keypool=*/0)};
        MixedLegacyWallet m{MakeMixedLegacyWallet(*maker, /*with_seed=*/false)};
        if (!c.with_send_entry) {
            std::erase_if(m.records, [&](const auto& record) { return record.first.find(EncodeAddress(m.shop)) != std::string::npos; });
        }
        WriteLegacy(m.records, "w/wallet.dat", 512);
        std::unique_ptr<CWallet> w{OpenLegacy("w")};
        ASSERT_TRUE(w);
        std::shared_ptr<CWallet> watchonly, solvables;
        EXPECT_EQ(ConvertAndApply(*w, watchonly, solvables), c.error);
        if (!c.error.empty()) continue;
        LOCK(w->cs_wallet);
        EXPECT_TRUE(w->GetAllScriptPubKeyMans().empty());
        EXPECT_TRUE(w->m_address_book.empty());
        EXPECT_TRUE(w->mapWallet.empty());
        EXPECT_EQ(TxidsOf(*watchonly), (std::set<Txid>{m.watched_only, m.both}));
    }
}

// ---- A conversion killed at each of its steps ----

//! The child's report function, for the durable-step observer (a plain function).
ChildReport g_migration_child_report;
//! The report at which the child stops to be killed.
uint32_t g_migration_hold_at{0};

[[noreturn]] void MigrationChildHold()
{
    while (true) pause();
}

void MigrationChildStep(uint32_t n)
{
    g_migration_child_report(n);
    if (n == g_migration_hold_at) MigrationChildHold();
}

//! Reports: 1 before the new store's commit, 2 once it is committed, 3 once it is renamed into place,
//! 4 once its directory is synced, 5 when the conversion returned.
void MigrationChildObserve(util::DurableStep step, const fs::path&)
{
    if (step == util::DurableStep::SYNCED_BATCH) MigrationChildStep(2);
    if (step == util::DurableStep::RENAME) MigrationChildStep(3);
    if (step == util::DurableStep::DIRECTORY_SYNC) MigrationChildStep(4);
}

/** The child: args are the wallets directory, the wallet name and the report to stop at. It opens the
 *  legacy wallet read-only and converts it to SQLite. */
void ChildConvert(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 3) _exit(2);
    const SelectedChain chain{ChainType::REGTEST};
    SigningContextGuard signing;
    g_args_manager.ForceSetting("-walletdir", args[0]);
    g_migration_child_report = report;
    g_migration_hold_at = static_cast<uint32_t>(std::stoul(args[2]));
    wallet::DatabaseOptions options;
    options.require_existing = true;
    options.require_format = wallet::DatabaseFormat::BERKELEY_RO;
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db{wallet::MakeWalletDatabase(fsbridge::AbsPathJoin(fs::PathFromString(args[0]), fs::PathFromString(args[1])), options, status, error)};
    if (!db) _exit(3);
    auto w{std::make_unique<CWallet>(nullptr, args[1], std::move(db))};
    if (wallet::WalletBatch{w->GetDatabase()}.LoadWallet(w.get()) != wallet::DBErrors::LOAD_OK) _exit(4);
    ScopedSQLiteTestHook hook{[](wallet::SQLiteTestPoint point) {
        if (point == wallet::SQLiteTestPoint::TXN_COMMIT) MigrationChildStep(1);
        return false;
    }};
    util::SetDurableStepObserver(MigrationChildObserve);
    LOCK(w->cs_wallet);
    if (!w->MigrateToSQLite(error)) _exit(5);
    MigrationChildStep(5);
    MigrationChildHold();
}
const ChildPartRegistration CHILD_CONVERT{"WalletMigration.Convert", &ChildConvert};

/** The records the wallet's name holds, in either format; none when it holds no wallet. */
std::optional<Records> RecordsUnderName(const fs::path& walletdir, const std::string& name)
{
    const fs::path path{fsbridge::AbsPathJoin(walletdir, fs::PathFromString(name))};
    wallet::DatabaseOptions options;
    options.require_existing = true;
    const bool legacy{wallet::IsBDBFile(wallet::LegacyWalletFile(path))};
    if (legacy) options.require_format = wallet::DatabaseFormat::BERKELEY_RO;
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db{wallet::MakeWalletDatabase(path, options, status, error)};
    if (!db) return std::nullopt;
    return Sorted(ReadAllWalletDbRecords(*db).records);
}

TEST_F(WalletMigrationTest, KilledConversionLeavesTheLegacyRecordsOrTheirCopy)
{
    const Records records{SmallHdWallet()};
    for (const auto& [name, file] : std::vector<std::pair<std::string, std::string>>{{"w", "w/wallet.dat"}, {"plain", "plain"}}) {
        for (uint32_t kill_at = 1; kill_at <= 5; ++kill_at) {
            SCOPED_TRACE(file + " killed at " + std::to_string(kill_at));
            fs::remove_all(walletdir);
            fs::create_directories(walletdir);
            WriteLegacy(records, file, 512, /*big_endian=*/kill_at % 2 == 0);
            const KilledChild killed{RunAndKillChildOnReport({"WalletMigration.Convert", {fs::PathToString(walletdir), name, std::to_string(kill_at)}},
                                                             [&](uint32_t report) { return report == kill_at; }, std::chrono::microseconds{0})};
            ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.status;
            ASSERT_EQ(killed.last_report, kill_at);
            const std::optional<Records> held{RecordsUnderName(walletdir, name)};
            ASSERT_TRUE(held);
            EXPECT_EQ(*held, Sorted(records));
            // Before the rename the legacy file is in place; from it on, the complete copy.
            const fs::path path{walletdir / name};
            EXPECT_EQ(wallet::IsBDBFile(wallet::LegacyWalletFile(path)), kill_at < 3);
            EXPECT_EQ(wallet::IsSQLiteFile(wallet::SqliteWalletFile(path)), kill_at >= 3);
        }
    }
}

// ---- Whole migrations, in a node ----

//! The mock time of the whole-migration tests, in every backup's name.
constexpr int64_t MIGRATION_NOW{1'700'000'123};

/** The keys (hex) of the records only one side holds, or holds with another value; for failure messages. */
std::string RecordDifference(const Records& got, const Records& expected)
{
    std::map<std::string, std::string> a(got.begin(), got.end());
    std::map<std::string, std::string> b(expected.begin(), expected.end());
    std::string text;
    for (const auto& [key, value] : a) {
        if (!b.contains(key)) text += "extra " + HexStr(std::as_bytes(std::span{key})) + "\n";
        else if (b.at(key) != value) text += "changed " + HexStr(std::as_bytes(std::span{key})) + "\n";
    }
    for (const auto& [key, value] : b) {
        if (!a.contains(key)) text += "missing " + HexStr(std::as_bytes(std::span{key})) + "\n";
    }
    return text;
}

/** The labelled address-book entries of a wallet. */
std::map<std::string, std::string> LabelledOf(const CWallet& w)
{
    std::map<std::string, std::string> labels{LabelsOf(w)};
    LOCK(w.cs_wallet);
    for (const auto& [dest, entry] : w.m_address_book) {
        if (!entry.label) labels.erase(EncodeAddress(dest));
    }
    return labels;
}

size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t count{0};
    for (size_t at{text.find(part)}; at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

std::string BackupName(const std::string& prefix)
{
    return prefix + "_" + std::to_string(MIGRATION_NOW) + ".legacy.bak";
}

/** A node with a data directory for its settings, a wallet context over it, the wallets directory of
 *  WalletMigrationTest and a mock clock; fixtures store the node's genesis block as their best block. */
class WholeMigrationTest : public WalletMigrationTest
{
protected:
    WalletTestNode node{1};
    ::TempDir data_dir{"tw_migration_data"};
    ArgsManager args;
    wallet::WalletContext context;

    WholeMigrationTest()
    {
        node.Context().args->ForceString("-datadir", fs::PathToString(data_dir.path()));
        fs::create_directories(node.Context().args->DataDirPath(/*net_specific=*/true));
        args.ForceString("-keypool", "3");
        // The node has no peers to hand the fixtures' unconfirmed transactions to.
        args.ForceString("-walletbroadcast", "0");
        context.args = &args;
        context.chain = &node.Chain();
        best_block = node.Chain().getBlockHash(0);
        SetMockTime(MIGRATION_NOW);
    }
    ~WholeMigrationTest() override
    {
        UnloadAll();
        SetMockTime(0);
    }

    void UnloadAll() { EXPECT_TRUE(UnloadAllWallets(context)); }

    /** Drops the result's handles (they stay loaded in the node). */
    static void Release(util::Result<wallet::MigrationResult>& res)
    {
        if (!res) return;
        res->wallet.reset();
        res->watchonly_wallet.reset();
        res->solvables_wallet.reset();
    }

    /** Empties the wallets directory and the node's wallets, for the next case. */
    void Reset()
    {
        UnloadAll();
        fs::remove_all(walletdir);
        fs::create_directories(walletdir);
    }

    std::string StartupList() { return node.Chain().getRwSetting("wallet").write(); }

    std::set<std::string> LoadedNames()
    {
        std::set<std::string> names;
        for (const auto& w : wallet::GetWallets(context)) names.insert(w->GetName());
        return names;
    }

    std::string Bytes(const fs::path& file)
    {
        const auto [read, bytes]{ReadFileBytes(file)};
        EXPECT_TRUE(read) << fs::PathToString(file);
        return bytes;
    }

    Records BlankWallet()
    {
        auto maker{Maker(/*keypool=*/0)};
        maker->Wallet().InitWalletFlags(wallet::WALLET_FLAG_BLANK_WALLET);
        maker->SetBestBlock(best_block);
        return maker->Records();
    }

    /** No keys, scripts, watched scripts or history: only a legacy metadata record (of a key it does
     *  not hold), which gives it its legacy key store. */
    Records EmptyWallet()
    {
        auto maker{Maker(/*keypool=*/0)};
        wallet::CKeyMetadata meta;
        meta.nCreateTime = 1'600'000'000;
        if (!maker->Batch().WriteKeyMetadata(meta, MigrationKey(0x66).GetPubKey(), /*overwrite=*/true)) ADD_FAILURE();
        maker->SetBestBlock(best_block);
        return maker->Records();
    }

    /** Not even that: no legacy record at all. */
    Records BareWallet()
    {
        auto maker{Maker(/*keypool=*/0)};
        maker->SetBestBlock(best_block);
        return maker->Records();
    }

    /** Watched and solvable scripts only, no keys, no send entry: the migrated wallet ends empty. */
    Records WatchOnlyWallet()
    {
        auto maker{Maker(/*keypool=*/0)};
        MixedLegacyWallet m{MakeMixedLegacyWallet(*maker, /*with_seed=*/false, best_block)};
        std::erase_if(m.records, [&](const auto& record) { return record.first.find(EncodeAddress(m.shop)) != std::string::npos; });
        return m.records;
    }
};

TEST_F(WholeMigrationTest, EachLegacyFixtureMigratesAndLoads)
{
    struct Case {
        std::string label;
        std::string name;
        std::string legacy_file;
        Records records;
        //! Expected: the result's wallet name and whether it holds a wallet; side wallets' names ("" none).
        std::string wallet_name;
        bool has_wallet;
        std::string watchonly;
        std::string solvables;
        //! Expected places, relative to the wallets directory: the backup, the migrated store ("" deleted).
        std::string backup;
        std::string store;
    };
    const Records hd{SmallHdWallet()};
    auto mixed_maker{Maker()};
    const Records mixed{MakeMixedLegacyWallet(*mixed_maker, /*with_seed=*/true, best_block).records};
    const std::vector<Case> cases{
        {"named HD wallet", "w", "w/wallet.dat", hd, "w", true, "", "", "w/" + BackupName("w"), "w/wallet.dat"},
        {"unnamed wallet", "", "wallet.dat", mixed, "", true, "default_wallet_watchonly", "default_wallet_solvables",
         BackupName("default_wallet"), "wallet.dat"},
        // A plain file becomes a directory, and the backup moves into it.
        {"plain file", "plain", "plain", hd, "plain", true, "", "", "plain/" + BackupName("plain"), "plain/wallet.dat"},
        {"name with .. and a trailing separator", "sub/../named/", "named/wallet.dat", hd, "sub/../named/", true, "", "",
         "named/" + BackupName("named"), "named/wallet.dat"},
        {"blank", "b", "b/wallet.dat", BlankWallet(), "b", true, "", "", "b/" + BackupName("b"), "b/wallet.dat"},
        // Nothing to migrate: the migrated wallet is deleted and only the backup is reported.
        {"empty", "e", "e/wallet.dat", EmptyWallet(), "", false, "", "", "e/" + BackupName("e"), ""},
        // The watch-only wallet takes the place of the deleted migrated wallet.
        {"watched scripts only", "wo", "wo/wallet.dat", WatchOnlyWallet(), "wo_watchonly", true, "", "wo_solvables",
         "wo/" + BackupName("wo"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Reset();
        // The ".." of a name steps out of a directory that exists.
        fs::create_directories(walletdir / "sub");
        // Small pages for the larger fixtures, to make overflow chains; a file must span at least the usual page.
        const uint32_t page_size{c.records.size() > 30 ? 512U : 4096U};
        const fs::path legacy{WriteLegacy(c.records, c.legacy_file, page_size, /*big_endian=*/c.name.size() % 2 == 1)};
        const std::string legacy_bytes{Bytes(legacy)};

        util::Result<wallet::MigrationResult> res{wallet::MigrateLegacyToDescriptorByName(c.name, {}, context)};
        ASSERT_TRUE(res) << util::ErrorString(res).original;
        EXPECT_EQ(res->wallet_name, c.wallet_name);
        ASSERT_EQ(bool{res->wallet}, c.has_wallet);
        EXPECT_EQ(res->watchonly_wallet ? res->watchonly_wallet->GetName() : "", c.watchonly);
        EXPECT_EQ(res->solvables_wallet ? res->solvables_wallet->GetName() : "", c.solvables);
        // The backup is a byte-for-byte copy of the legacy file.
        EXPECT_EQ(res->backup_path.lexically_normal(), walletdir / fs::PathFromString(c.backup));
        EXPECT_EQ(Bytes(res->backup_path), legacy_bytes);

        std::set<std::string> loaded;
        for (const auto* w : {&res->wallet, &res->watchonly_wallet, &res->solvables_wallet}) {
            if (!*w) continue;
            loaded.insert((*w)->GetName());
            EXPECT_TRUE((*w)->IsWalletFlagSet(wallet::WALLET_FLAG_DESCRIPTORS));
            EXPECT_EQ((*w)->GetDatabase().Format(), "sqlite");
            EXPECT_TRUE((*w)->HaveChain());
        }
        EXPECT_EQ(LoadedNames(), loaded);
        if (c.store.empty()) {
            EXPECT_FALSE(fs::exists(legacy));
        } else {
            EXPECT_TRUE(wallet::IsSQLiteFile(walletdir / fs::PathFromString(c.store)));
            EXPECT_EQ(fs::PathFromString(res->wallet->GetDatabase().Filename()).lexically_normal(), walletdir / fs::PathFromString(c.store));
        }
        // Side wallets are listed for loading at start-up.
        for (const std::string& side : {c.watchonly, c.solvables}) {
            if (side.empty()) continue;
            EXPECT_NE(StartupList().find("\"" + side + "\""), std::string::npos) << StartupList();
        }
        if (c.label == "blank") {
            LOCK(res->wallet->cs_wallet);
            EXPECT_TRUE(res->wallet->GetAllScriptPubKeyMans().empty());
            EXPECT_TRUE(res->wallet->IsWalletFlagSet(wallet::WALLET_FLAG_BLANK_WALLET));
        } else if (c.has_wallet && c.wallet_name == c.name) {
            // Active descriptors for every output type, from the legacy seed.
            LOCK(res->wallet->cs_wallet);
            for (const OutputType type : wallet::WALLET_OUTPUT_TYPES) EXPECT_NE(res->wallet->GetScriptPubKeyMan(type, false), nullptr);
        }
        Release(res);
    }
}

TEST_F(WholeMigrationTest, HistoryLabelsAndBalancesFollowTheirScripts)
{
    auto maker{Maker()};
    MixedLegacyWallet m{MakeMixedLegacyWallet(*maker, /*with_seed=*/true, best_block)};
    // Coinbases paying the own address and the watched script, in the node's chain: balances to split.
    // (Blocks are mined at the real time.)
    SetMockTime(0);
    const auto coinbase_to{[&](const CTxDestination& dest) {
        const std::optional<interfaces::BlockRef> block{node.Mine(1, ScriptForDestination(dest))};
        EXPECT_TRUE(block);
        return node.ReadBlock(*node.Tip()).vtx.at(0);
    }};
    const CTransactionRef own_coinbase{coinbase_to(m.receive)};
    const CTransactionRef watched_coinbase{coinbase_to(m.watched)};
    SetMockTime(MIGRATION_NOW);
    WriteLegacy(m.records, "w/wallet.dat", 1024);

    util::Result<wallet::MigrationResult> res{wallet::MigrateLegacyToDescriptorByName("w", {}, context)};
    ASSERT_TRUE(res) << util::ErrorString(res).original;
    ASSERT_TRUE(res->wallet && res->watchonly_wallet && res->solvables_wallet);
    EXPECT_EQ(res->wallet_name, "w");
    EXPECT_EQ(res->watchonly_wallet->GetName(), "w_watchonly");
    EXPECT_EQ(res->solvables_wallet->GetName(), "w_solvables");
    EXPECT_EQ(StartupList(), "[\"w_watchonly\",\"w_solvables\"]");
    {
        // The active descriptors derive from the legacy HD seed.
        CExtKey master;
        const CKey seed{MigrationKey(0x41)};
        master.FromSeed(std::as_bytes(std::span{seed.begin(), seed.size()}));
        LOCK(res->wallet->cs_wallet);
        const auto* active{dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(res->wallet->GetScriptPubKeyMan(OutputType::BECH32, false))};
        ASSERT_NE(active, nullptr);
        LOCK(active->cs_key_manager);
        EXPECT_NE(active->GetWalletDescriptor().descriptor->ToString().find(EncodeExtendedPubKey(master.ToExtPubKey())), std::string::npos);
    }

    // Records copied from the legacy file, plus what loading found in the chain.
    std::set<Txid> own{m.paid, m.both, own_coinbase->GetHash()};
    std::set<Txid> watched{m.watched_only, m.both, watched_coinbase->GetHash()};
    EXPECT_EQ(TxidsOf(*res->wallet), own);
    EXPECT_EQ(TxidsOf(*res->watchonly_wallet), watched);
    EXPECT_TRUE(TxidsOf(*res->solvables_wallet).empty());

    const std::map<std::string, std::string> kept{{EncodeAddress(m.receive), "salary"}, {EncodeAddress(m.shop), "shop"}};
    std::map<std::string, std::string> watch_labels{kept};
    watch_labels[EncodeAddress(m.watched)] = "watched";
    // (Loading marks the destinations the history pays to, without labels.)
    EXPECT_EQ(LabelledOf(*res->wallet), kept);
    EXPECT_EQ(LabelledOf(*res->watchonly_wallet), watch_labels);

    const CAmount subsidy_own{own_coinbase->vout.at(0).nValue};
    const CAmount subsidy_watched{watched_coinbase->vout.at(0).nValue};
    const wallet::WalletBalances main_balance{wallet::GetBalance(*res->wallet)};
    const wallet::WalletBalances watch_balance{wallet::GetBalance(*res->watchonly_wallet)};
    const wallet::WalletBalances solvable_balance{wallet::GetBalance(*res->solvables_wallet)};
    EXPECT_EQ(main_balance.mine_immature, subsidy_own);
    EXPECT_EQ(main_balance.watch_immature, 0);
    // A wallet without private keys counts its scripts as its own.
    EXPECT_EQ(watch_balance.mine_immature + watch_balance.watch_immature, subsidy_watched);
    EXPECT_EQ(solvable_balance.mine_immature + solvable_balance.watch_immature, 0);
    Release(res);
}

TEST_F(WholeMigrationTest, SideWalletsOweWhatTheMigratedWalletOwed)
{
    // A coinbase to the watched script that the legacy wallet never recorded: it owes the blocks from
    // there on, while its best block is the tip (so no catch-up at a load would find it).
    SetMockTime(0);
    struct Case {
        std::string label;
        bool readable;
    };
    for (const Case& c : {Case{"a readable record", true}, Case{"an undecodable record", false}}) {
        SCOPED_TRACE(c.label);
        Reset();
        auto maker{Maker()};
        MixedLegacyWallet m{MakeMixedLegacyWallet(*maker, /*with_seed=*/true, best_block)};
        ASSERT_TRUE(node.Mine(1, WalletTestForeignScript(3)));
        const int owed_from{node.Tip()->nHeight + 1};
        ASSERT_TRUE(node.Mine(1, ScriptForDestination(m.watched)));
        const Txid watched_coinbase{node.ReadBlock(*node.Tip()).vtx.at(0)->GetHash()};
        ASSERT_TRUE(node.Mine(1, WalletTestForeignScript(3)));
        ASSERT_TRUE(maker->Batch().WriteBestBlock(node.Chain().blockLocator(node.Tip()->GetBlockHash())));
        Records records{maker->Records()};
        DataStream key, value;
        key << wallet::DBKeys::RESCAN_FROM;
        if (c.readable) {
            value << wallet::PendingRescan{CBlockLocator{std::vector<uint256>{node.At(owed_from)->GetBlockHash()}}, -1};
        } else {
            value << uint8_t{0x80};
        }
        records.emplace_back(key.str(), value.str());
        std::sort(records.begin(), records.end());
        WriteLegacy(records, "w/wallet.dat", 1024);

        util::Result<wallet::MigrationResult> res{wallet::MigrateLegacyToDescriptorByName("w", {}, context)};
        ASSERT_TRUE(res) << util::ErrorString(res).original;
        ASSERT_TRUE(res->wallet && res->watchonly_wallet && res->solvables_wallet);
        // The watched script moved to the watch-only wallet, which found its payment when it loaded.
        EXPECT_TRUE(TxidsOf(*res->watchonly_wallet).contains(watched_coinbase));
        EXPECT_FALSE(TxidsOf(*res->wallet).contains(watched_coinbase));
        for (const auto* w : {&res->wallet, &res->watchonly_wallet, &res->solvables_wallet}) {
            SCOPED_TRACE((*w)->GetName());
            EXPECT_FALSE(WITH_LOCK((*w)->cs_wallet, return (*w)->GetIncompleteHistory()).has_value());
            EXPECT_FALSE(ReadWalletRecord((*w)->GetDatabase(), wallet::DBKeys::RESCAN_FROM));
        }
        Release(res);
    }
    SetMockTime(MIGRATION_NOW);
}

TEST_F(WholeMigrationTest, EncryptedWalletNeedsItsPassphrase)
{
    const SecureString plain{"correct horse"};
    const SecureString with_zero{"zero\0inside", 11};
    const std::string short_message{"Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect."};
    const std::string long_message{"Error: Wallet decryption failed, the wallet passphrase entered was incorrect. The passphrase contains a "
                                   "null character (ie - a zero byte). If this passphrase was set with a version of this software "
                                   "prior to 25.0, please try again with only the characters up to \xE2\x80\x94 but not including "
                                   "\xE2\x80\x94 the first null character."};
    struct Case {
        std::string label;
        SecureString set;
        SecureString given;
        std::string error; //!< "" for success
    };
    const std::vector<Case> cases{
        {"right passphrase", plain, plain, ""},
        {"right passphrase with a zero byte", with_zero, with_zero, ""},
        {"wrong passphrase", plain, SecureString{"wrong"}, short_message},
        {"no passphrase", plain, SecureString{}, short_message},
        {"cut at its zero byte", with_zero, SecureString{"zero"}, short_message},
        {"wrong passphrase with a zero byte", plain, SecureString{"correct\0horse", 13}, long_message},
    };
    std::map<std::string, Records> fixtures;
    for (const SecureString& passphrase : {plain, with_zero}) {
        auto maker{Maker()};
        maker->SetSeed(MigrationKey(0x41));
        maker->Wallet().SetAddressBook(*maker->Manager().GetNewDestination(OutputType::BECH32), "salary", wallet::AddressPurpose::RECEIVE);
        ASSERT_TRUE(maker->Wallet().EncryptWallet(passphrase));
        maker->SetBestBlock(best_block);
        fixtures[std::string{passphrase.begin(), passphrase.end()}] = maker->Records();
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Reset();
        const fs::path legacy{WriteLegacy(fixtures.at(std::string{c.set.begin(), c.set.end()}), "w/wallet.dat")};
        const std::string legacy_bytes{Bytes(legacy)};
        util::Result<wallet::MigrationResult> res{wallet::MigrateLegacyToDescriptorByName("w", c.given, context)};
        if (!c.error.empty()) {
            ASSERT_FALSE(res);
            EXPECT_EQ(util::ErrorString(res).original, c.error);
            EXPECT_EQ(util::ErrorString(res).translated, c.error);
            // Nothing changed but the backup beside the legacy file.
            EXPECT_EQ(Bytes(legacy), legacy_bytes);
            EXPECT_EQ(Bytes(walletdir / "w" / BackupName("w")), legacy_bytes);
            EXPECT_EQ(FilesBelow(walletdir), (std::vector<std::string>{"w", "w/" + BackupName("w"), "w/wallet.dat"}));
            EXPECT_TRUE(LoadedNames().empty());
            continue;
        }
        ASSERT_TRUE(res) << util::ErrorString(res).original;
        ASSERT_TRUE(res->wallet);
        // The migrated keys stay encrypted under the same passphrase.
        EXPECT_TRUE(res->wallet->IsCrypted());
        EXPECT_TRUE(res->wallet->IsLocked());
        EXPECT_TRUE(res->wallet->Unlock(c.set));
        EXPECT_EQ(LabelledOf(*res->wallet).size(), 1U);
        Release(res);
    }
}

TEST_F(WholeMigrationTest, RefusesWhatItCannotMigrate)
{
    // A descriptor wallet on disk, and one loaded in the node.
    wallet::DatabaseOptions create;
    create.require_create = true;
    create.create_flags = wallet::WALLET_FLAG_DESCRIPTORS;
    wallet::DatabaseStatus status;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    for (const std::string name : {"on_disk", "loaded"}) {
        ASSERT_TRUE(wallet::CreateWallet(context, name, std::nullopt, create, status, error, warnings)) << error.original;
    }
    std::shared_ptr<CWallet> on_disk{wallet::GetWallet(context, "on_disk")};
    ASSERT_TRUE(wallet::RemoveWallet(context, on_disk, std::nullopt));
    wallet::UnloadWalletAndWait(std::move(on_disk));
    fs::create_directories(walletdir / "sub");
    std::ofstream{walletdir / "sub" / "inner.dat"} << "x";
    // A legacy file without a single legacy record holds no wallet to load: it is refused naming it.
    WriteLegacy(BareWallet(), "bare/wallet.dat");
    // A legacy file cut short after its first page: recognised, then refused by the reader.
    const fs::path cut{WriteLegacy(SmallHdWallet(), "cut/wallet.dat")};
    fs::resize_file(cut, 4096 + 100);
    wallet::DatabaseStatus read_status;
    bilingual_str read_error;
    ASSERT_FALSE(wallet::MakeBerkeleyRODatabase(walletdir / "cut", {}, read_status, read_error));
    ASSERT_FALSE(read_error.original.empty());
    const auto files_before{FilesBelow(walletdir)};

    struct Case {
        std::string name;
        std::string error;
    };
    const std::vector<Case> cases{
        {"missing", "Error: Wallet does not exist"},
        {"on_disk", "Error: This wallet is already a descriptor wallet"},
        {"loaded", "Error: This wallet is already a descriptor wallet"},
        {"sub/inner.dat", util::ErrorString(wallet::ResolveWalletPath("sub/inner.dat")).original},
        {"bare", "Wallet loading failed. Error loading " + fs::PathToString(walletdir / "bare" / "wallet.dat") +
                     ": the wallet file holds no keys or descriptors, as its creation did not finish. Move the file away, "
                     "then create the wallet again."},
        {"cut", "Wallet file verification failed. " + read_error.original},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const util::Result<wallet::MigrationResult> res{wallet::MigrateLegacyToDescriptorByName(c.name, {}, context)};
        ASSERT_FALSE(res);
        EXPECT_EQ(util::ErrorString(res).original, c.error);
        EXPECT_EQ(FilesBelow(walletdir), files_before);
        // The loaded wallet was not unloaded.
        EXPECT_EQ(LoadedNames(), std::set<std::string>{"loaded"});
    }
}

TEST_F(WholeMigrationTest, ADescriptorWalletHandedOverIsLoadedAgain)
{
    wallet::DatabaseOptions create;
    create.require_create = true;
    create.create_flags = wallet::WALLET_FLAG_DESCRIPTORS;
    wallet::DatabaseStatus status;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    std::shared_ptr<CWallet> w{wallet::CreateWallet(context, "d", std::nullopt, create, status, error, warnings)};
    ASSERT_TRUE(w) << error.original;
    ASSERT_TRUE(wallet::RemoveWallet(context, w, std::nullopt));
    wallet::UnloadWalletAndWait(std::move(w));
    for (const bool was_loaded : {false, true}) {
        SCOPED_TRACE(was_loaded);
        // Opened as a migration opens a wallet: in a context of its own.
        wallet::WalletContext private_context;
        private_context.args = &args;
        wallet::DatabaseOptions options;
        options.require_existing = true;
        auto db{wallet::MakeWalletDatabase(std::string{"d"}, options, status, error)};
        ASSERT_TRUE(db);
        std::shared_ptr<CWallet> local{CWallet::Create(private_context, "d", std::move(db), 0, error, warnings)};
        ASSERT_TRUE(local) << error.original;
        EXPECT_FALSE(local->HaveChain());
        const util::Result<wallet::MigrationResult> res{wallet::MigrateLegacyToDescriptor(std::move(local), {}, context, was_loaded)};
        ASSERT_FALSE(res);
        EXPECT_EQ(util::ErrorString(res).original, "Error: This wallet is already a descriptor wallet");
        EXPECT_EQ(LoadedNames(), was_loaded ? std::set<std::string>{"d"} : std::set<std::string>{});
        UnloadAll();
    }
}

TEST_F(WholeMigrationTest, FailureAfterTheConversionRestoresTheLegacyWallet)
{
    auto maker{Maker()};
    MixedLegacyWallet m{MakeMixedLegacyWallet(*maker, /*with_seed=*/true, best_block)};
    const CTransactionRef foreign{WalletTestTx({WalletTestForeignOutpoint(3)}, {{WalletTestForeignScript(7), 1'000}})};
    maker->AddTx(foreign, wallet::TxStateInactive{});
    const Records unowned{maker->Records()};
    auto other_chain_maker{Maker()};
    const Records other_chain{MakeMixedLegacyWallet(*other_chain_maker, /*with_seed=*/true, uint256::ONE).records};

    const std::string unowned_error{"Error: Transaction " + foreign->GetHash().GetHex() +
                                    " in wallet cannot be identified to belong to migrated wallets"};
    struct Case {
        std::string label;
        Records records;
        //! A file of someone else's in the watch-only wallet's directory, made before the migration.
        bool foreign_file;
        //! A wallet of the side wallet's name, made before the migration.
        bool taken_name;
        //! The migrated wallet's transaction fails to commit (after the side wallets' did).
        bool fail_commit;
        std::string error;
        //! Files below the wallets directory afterwards, besides the legacy file and the backup.
        std::vector<std::string> others;
    };
    const std::string exists_error{"Wallet file creation failed: Failed to create database path '" +
                                   fs::PathToString(walletdir / "w_watchonly") + "'. Database already exists."};
    const std::vector<Case> cases{
        {"transaction no wallet owns", unowned, false, false, false, unowned_error, {}},
        {"foreign file in a side wallet's directory", unowned, true, false, false, unowned_error, {"w_watchonly", "w_watchonly/notes.txt"}},
        {"side wallet name taken", m.records, false, true, false, exists_error, {"w_watchonly", "w_watchonly/wallet.dat"}},
        // A transaction that cannot commit leaves the error as it was: its cause is only logged.
        {"migrated wallet's transaction fails to commit", m.records, false, false, true, "", {}},
        {"migrated wallet fails to load",  other_chain, false, false, false,
         "Wallet loading failed. Wallet files should not be reused across chains. Restart tarnwickd with -walletcrosschain to override.", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Reset();
        if (c.foreign_file) {
            fs::create_directories(walletdir / "w_watchonly");
            std::ofstream{walletdir / "w_watchonly" / "notes.txt"} << "mine";
        }
        if (c.taken_name) {
            bilingual_str error;
            auto db{OpenTestWalletDatabase(walletdir / "w_watchonly", /*create=*/true, error)};
            ASSERT_TRUE(db) << error.original;
            CWallet taken{nullptr, "w_watchonly", std::move(db)};
            taken.InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        }
        const fs::path legacy{WriteLegacy(c.records, "w/wallet.dat")};
        const std::string legacy_bytes{Bytes(legacy)};
        LogCapture log;
        ScopedSQLiteTestHook hook{[&](wallet::SQLiteTestPoint point) {
            return c.fail_commit && point == wallet::SQLiteTestPoint::TXN_COMMIT && log.Contains("Wallet migration complete.");
        }};
        const util::Result<wallet::MigrationResult> res{wallet::MigrateLegacyToDescriptorByName("w", {}, context)};
        ASSERT_FALSE(res);
        EXPECT_EQ(util::ErrorString(res).original, c.error);
        // The legacy file is back under its name, the backup stays, and nothing else the migration made.
        EXPECT_EQ(Bytes(legacy), legacy_bytes);
        EXPECT_EQ(Bytes(walletdir / "w" / BackupName("w")), legacy_bytes);
        std::vector<std::string> expected{"w", "w/" + BackupName("w"), "w/wallet.dat"};
        expected.insert(expected.end(), c.others.begin(), c.others.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(FilesBelow(walletdir), expected);
        EXPECT_TRUE(LoadedNames().empty());
        EXPECT_EQ(log.Contains("Failed migration cleanup: Directory " + fs::PathToString(walletdir / "w_watchonly") +
                               " is not empty; leaving it alone"),
                  c.foreign_file);
        if (c.label == "migrated wallet fails to load") {
            EXPECT_TRUE(log.Contains("Failed to load wallet 'w' after migration. Rolling back migration to preserve consistency. "
                                     "Error cause: Wallet loading failed."));
        }
    }
}

TEST_F(WholeMigrationTest, RolledBackPlainFileIsRestoredInsideItsDirectory)
{
    auto maker{Maker()};
    maker->SetSeed(MigrationKey(0x41));
    const CTransactionRef foreign{WalletTestTx({WalletTestForeignOutpoint(3)}, {{WalletTestForeignScript(7), 1'000}})};
    maker->AddTx(foreign, wallet::TxStateInactive{});
    maker->SetBestBlock(best_block);
    const std::string legacy_bytes{Bytes(WriteLegacy(maker->Records(), "plain"))};
    const std::string error{"Error: Transaction " + foreign->GetHash().GetHex() + " in wallet cannot be identified to belong to migrated wallets"};
    // The name then holds the legacy wallet as a directory, which migrates (and fails) the same way again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const util::Result<wallet::MigrationResult> res{wallet::MigrateLegacyToDescriptorByName("plain", {}, context)};
        ASSERT_FALSE(res);
        EXPECT_EQ(util::ErrorString(res).original, error);
        EXPECT_EQ(FilesBelow(walletdir), (std::vector<std::string>{"plain", "plain/" + BackupName("plain"), "plain/wallet.dat"}));
        EXPECT_EQ(Bytes(walletdir / "plain" / "wallet.dat"), legacy_bytes);
        EXPECT_EQ(Bytes(walletdir / "plain" / BackupName("plain")), legacy_bytes);
    }
}

TEST_F(WholeMigrationTest, RollbackThatCannotRestoreSaysSo)
{
    auto maker{Maker()};
    const MixedLegacyWallet m{MakeMixedLegacyWallet(*maker, /*with_seed=*/true, best_block)};
    WriteLegacy(m.records, "w/wallet.dat");
    LogCapture log;
    // The backup disappears (by someone else's hand) and the migrated wallet's transaction fails.
    ScopedSQLiteTestHook hook{[&](wallet::SQLiteTestPoint point) {
        if (point != wallet::SQLiteTestPoint::TXN_COMMIT || !log.Contains("Wallet migration complete.")) return false;
        fs::remove(walletdir / "w" / BackupName("w"));
        return true;
    }};
    const util::Result<wallet::MigrationResult> res{wallet::MigrateLegacyToDescriptorByName("w", {}, context)};
    ASSERT_FALSE(res);
    EXPECT_EQ(util::ErrorString(res).original, "Backup file does not exist\nUnable to restore backup of wallet.");
    EXPECT_TRUE(LoadedNames().empty());
}

TEST_F(WholeMigrationTest, SideWalletFailingToLoadUnloadsTheMigratedWallet)
{
    auto maker{Maker()};
    const MixedLegacyWallet m{MakeMixedLegacyWallet(*maker, /*with_seed=*/true, best_block)};
    const fs::path legacy{WriteLegacy(m.records, "w/wallet.dat")};
    const std::string legacy_bytes{Bytes(legacy)};
    LogCapture log;
    // Reading the watch-only wallet's records fails once the migrated wallet is in the node.
    // (The wallet's creation in the migration's own context logged its last line once already.)
    ScopedSQLiteTestHook hook{[&](wallet::SQLiteTestPoint point) {
        return point == wallet::SQLiteTestPoint::CURSOR_STEP && log.Contains("Loading new wallets after migration") &&
               Occurrences(log.Text(), "[w] m_address_book.size()") == 2;
    }};
    const util::Result<wallet::MigrationResult> res{wallet::MigrateLegacyToDescriptorByName("w", {}, context)};
    ASSERT_FALSE(res);
    EXPECT_TRUE(util::ErrorString(res).original.starts_with("Wallet loading failed.")) << util::ErrorString(res).original;
    EXPECT_TRUE(log.Contains("Failed to load wallet 'w_watchonly' after migration."));
    EXPECT_TRUE(LoadedNames().empty());
    EXPECT_EQ(Bytes(legacy), legacy_bytes);
    EXPECT_EQ(FilesBelow(walletdir), (std::vector<std::string>{"w", "w/" + BackupName("w"), "w/wallet.dat"}));
    // The unloaded wallet lost its start-up entry; the side wallets, never loaded, keep theirs.
    EXPECT_EQ(StartupList(), "[\"w_watchonly\",\"w_solvables\"]");
}

// ---- A whole migration killed at each of its steps ----

//! The whole-migration child's progress, for its durable-step observer and database hook.
struct WholeMigrationChildState {
    LogCapture* log{nullptr};
    bool store_started{false};
    bool converted{false};
    bool conversion_synced{false};
    bool applied_commit_seen{false};
    bool after_commit_reported{false};
};
WholeMigrationChildState g_whole_migration;

//! Reports: 1 when the conversion begins its new store (the backup is written; nothing of the legacy
//! wallet's own database is touched before), 2 once that store is committed under its temporary name,
//! 3 once it is in place, 4 when the migrated wallet's transaction is about to commit (the side
//! wallets' have), 5 once it has committed, 6 when the migration returned.
void WholeMigrationChildObserve(util::DurableStep step, const fs::path&)
{
    WholeMigrationChildState& st{g_whole_migration};
    if (step == util::DurableStep::SYNCED_BATCH) {
        st.converted = true;
        MigrationChildStep(2);
    }
    if (step == util::DurableStep::DIRECTORY_SYNC && st.converted && !st.conversion_synced) {
        st.conversion_synced = true;
        MigrationChildStep(3);
    }
}

bool WholeMigrationChildHook(wallet::SQLiteTestPoint point)
{
    WholeMigrationChildState& st{g_whole_migration};
    // The legacy wallet is read without SQLite: the first call is the conversion's new store.
    if (!st.store_started) {
        st.store_started = true;
        MigrationChildStep(1);
    }
    // The first database call after the migrated wallet's commit: loading it.
    if (st.applied_commit_seen && !st.after_commit_reported) {
        st.after_commit_reported = true;
        MigrationChildStep(5);
    }
    if (point == wallet::SQLiteTestPoint::TXN_COMMIT && !st.applied_commit_seen && st.log->Contains("Wallet migration complete.")) {
        st.applied_commit_seen = true;
        MigrationChildStep(4);
    }
    return false;
}

/** The child: args are the wallets directory, the node's data directory, the wallet name and the report
 *  to stop at. It migrates the legacy wallet in a node of its own. */
void ChildMigrateWhole(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 4) _exit(2);
    const SelectedChain chain{ChainType::REGTEST};
    SigningContextGuard signing;
    g_args_manager.ForceSetting("-walletdir", args[0]);
    WalletTestNode node{1};
    fs::create_directories(fs::PathFromString(args[1]));
    node.Context().args->ForceString("-datadir", args[1]);
    fs::create_directories(node.Context().args->DataDirPath(/*net_specific=*/true));
    ArgsManager wallet_args;
    wallet_args.ForceString("-keypool", "3");
    wallet_args.ForceString("-walletbroadcast", "0");
    wallet::WalletContext context;
    context.args = &wallet_args;
    context.chain = &node.Chain();
    SetMockTime(MIGRATION_NOW);
    LogCapture log;
    g_whole_migration.log = &log;
    g_migration_child_report = report;
    g_migration_hold_at = static_cast<uint32_t>(std::stoul(args[3]));
    util::SetDurableStepObserver(WholeMigrationChildObserve);
    ScopedSQLiteTestHook hook{WholeMigrationChildHook};
    util::Result<wallet::MigrationResult> res{wallet::MigrateLegacyToDescriptorByName(args[2], {}, context)};
    if (!res) _exit(5);
    MigrationChildStep(6);
    MigrationChildHold();
}
const ChildPartRegistration CHILD_MIGRATE_WHOLE{"WalletMigration.Whole", &ChildMigrateWhole};

TEST_F(WholeMigrationTest, KilledMigrationLeavesTheLegacyRecordsOrTheirMigration)
{
    auto maker{Maker()};
    const MixedLegacyWallet m{MakeMixedLegacyWallet(*maker, /*with_seed=*/true, best_block)};
    const Records legacy_records{Sorted(m.records)};
    for (uint32_t kill_at = 1; kill_at <= 6; ++kill_at) {
        SCOPED_TRACE("killed at " + std::to_string(kill_at));
        Reset();
        const fs::path legacy{WriteLegacy(m.records, "w/wallet.dat", 512, /*big_endian=*/kill_at % 2 == 0)};
        const std::string legacy_bytes{Bytes(legacy)};
        const KilledChild killed{RunAndKillChildOnReport(
            {"WalletMigration.Whole", {fs::PathToString(walletdir), fs::PathToString(data_dir / "child"), "w", std::to_string(kill_at)}},
            [&](uint32_t report) { return report == kill_at; }, std::chrono::microseconds{0})};
        ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.status;
        ASSERT_EQ(killed.last_report, kill_at);

        // The backup is complete from the first report on, and restores every record.
        const fs::path backup{walletdir / "w" / BackupName("w")};
        EXPECT_EQ(Bytes(backup), legacy_bytes);
        {
            wallet::DatabaseStatus status;
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            EXPECT_FALSE(wallet::RestoreWallet(context, backup, "restored", std::nullopt, status, error, warnings,
                                               /*load_after_restore=*/false));
            EXPECT_TRUE(error.empty()) << error.original;
            EXPECT_EQ(RecordsUnderName(walletdir, "restored"), legacy_records);
        }

        // Under the name: the legacy records, in either format, until the migrated wallet commits.
        const std::optional<Records> held{RecordsUnderName(walletdir, "w")};
        ASSERT_TRUE(held);
        if (kill_at <= 4) {
            // Every legacy record byte for byte; from the conversion on, beside the converted
            // descriptors' records, which count for nothing until the descriptor flag is committed.
            Records legacy_part{*held};
            std::erase_if(legacy_part, [&](const auto& record) {
                return kill_at >= 3 && record.first.size() > 1 && record.first.substr(1).starts_with("walletdescriptor");
            });
            EXPECT_TRUE(legacy_part == legacy_records) << RecordDifference(legacy_part, legacy_records);
            EXPECT_EQ(wallet::IsBDBFile(legacy), kill_at <= 2);
            if (kill_at <= 2) {
                // What the killed run left beside the legacy file does not stand in the way of another.
                util::Result<wallet::MigrationResult> again{wallet::MigrateLegacyToDescriptorByName("w", {}, context)};
                ASSERT_TRUE(again) << util::ErrorString(again).original;
                EXPECT_EQ(TxidsOf(*again->wallet), (std::set<Txid>{m.paid, m.both}));
                Release(again);
            } else {
                wallet::DatabaseOptions options;
                options.require_existing = true;
                wallet::DatabaseStatus status;
                bilingual_str error;
                std::vector<bilingual_str> warnings;
                std::shared_ptr<CWallet> w{wallet::LoadWallet(context, "w", std::nullopt, options, status, error, warnings)};
                ASSERT_TRUE(w) << error.original;
                LOCK(w->cs_wallet);
                EXPECT_NE(w->IsMine(m.receive), wallet::ISMINE_NO);
            }
            continue;
        }
        // From then on its migration, which a restart loads with its history.
        wallet::DatabaseOptions options;
        options.require_existing = true;
        wallet::DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        std::shared_ptr<CWallet> w{wallet::LoadWallet(context, "w", std::nullopt, options, status, error, warnings)};
        ASSERT_TRUE(w) << error.original;
        EXPECT_TRUE(w->IsWalletFlagSet(wallet::WALLET_FLAG_DESCRIPTORS));
        EXPECT_EQ(TxidsOf(*w), (std::set<Txid>{m.paid, m.both}));
        const std::map<std::string, int> counts{WalletRecordTypeCounts(w->GetDatabase())};
        for (const std::string& type : wallet::DBKeys::LEGACY_TYPES) EXPECT_EQ(counts.count(type), 0U) << type;
        w.reset();
        std::shared_ptr<CWallet> watchonly{wallet::LoadWallet(context, "w_watchonly", std::nullopt, options, status, error, warnings)};
        ASSERT_TRUE(watchonly) << error.original;
        EXPECT_EQ(TxidsOf(*watchonly), (std::set<Txid>{m.watched_only, m.both}));
    }
}

TEST_F(WholeMigrationTest, LoaderMigratesByNameAndNamesOnlyTheSideWalletsMade)
{
    const auto loader{wallet::MakeWalletLoader(node.Chain(), args, {})};
    struct Case {
        std::string label;
        std::string name;
        Records records;
        std::optional<std::string> watchonly;
        std::optional<std::string> solvables;
    };
    auto mixed_maker{Maker()};
    const std::vector<Case> cases{
        {"no side wallets", "w", SmallHdWallet(), std::nullopt, std::nullopt},
        {"both side wallets", "m", MakeMixedLegacyWallet(*mixed_maker, /*with_seed=*/true, best_block).records, "m_watchonly", "m_solvables"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path legacy{WriteLegacy(c.records, c.name + "/wallet.dat")};
        const std::string legacy_bytes{Bytes(legacy)};
        util::Result<interfaces::WalletMigrationResult> res{loader->migrateWallet(c.name, {})};
        ASSERT_TRUE(res) << util::ErrorString(res).original;
        ASSERT_TRUE(res->wallet);
        EXPECT_EQ(res->wallet->getWalletName(), c.name);
        EXPECT_EQ(res->watchonly_wallet_name, c.watchonly);
        EXPECT_EQ(res->solvables_wallet_name, c.solvables);
        EXPECT_EQ(Bytes(res->backup_path), legacy_bytes);
        // The migrated wallets are the loader's.
        std::set<std::string> loaded;
        for (const auto& w : loader->getWallets()) loaded.insert(w->getWalletName());
        EXPECT_TRUE(loaded.contains(c.name));
    }
    const util::Result<interfaces::WalletMigrationResult> missing{loader->migrateWallet("nothing", {})};
    ASSERT_FALSE(missing);
    EXPECT_FALSE(util::ErrorString(missing).original.empty());
}

} // namespace wallet_migration_tests
