// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/wallet.h>

#include <chain.h>
#include <common/args.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <test/util/logcapture.h>
#include <test/util/wallet.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet_create_tests {
namespace {

using wallet::CWallet;
using wallet::DBErrors;
using wallet::WalletBatch;
namespace DBKeys = wallet::DBKeys;

// Runs CWallet::Create and CWallet::LoadWallet over small stores in a test directory and checks
// what comes back: the wallet or null, the error, the warnings in order, the log and the stored
// records. Most tests write chosen records or options first, then go through the fixture's create
// helper, which clears the previous messages and hands the store to the wallet. A store is opened
// again once the wallet holding it has been released, so unloading comes before reopening. Tests
// with a chain detach the wallet from it as part of that release.
constexpr uint64_t DESCRIPTOR_BLANK{wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET};

/** Writes one record as raw bytes. */
void PutRecord(wallet::WalletDatabase& db, DataStream key, DataStream value)
{
    // The key and value go in as given, with no typed writer between, so a test can store a record
    // that the wallet's own writers would not produce. The assertion returns from this helper
    // alone: the calling test is marked failed but goes on.
    ASSERT_TRUE(db.MakeBatch(/*flush_on_close=*/false)->WriteKey(std::move(key), std::move(value), /*overwrite=*/true));
}

// The fold over the comma operator streams the fields from left to right into one buffer. Nothing
// marks a field's type or width, so the argument's type decides the layout: int32_t{5} gives four
// bytes where int64_t{5} would give eight. The tests below use that to make a record too short.
template <typename... Fields>
DataStream Bytes(const Fields&... fields)
{
    DataStream s;
    ((s << fields), ...);
    return s;
}

/** A wallet context over options of the test's own and, when given, a node's chain. */
class CreateTest : public ::testing::Test
{
protected:
    // The context keeps a pointer, not a copy, so options forced into args later in a test still
    // reach the creation. Tests that point it at options of their own put this one back at the
    // end.
    CreateTest() { context.args = &args; }

    /** CWallet::Create over a new store (or the existing one) of name. */
    std::shared_ptr<CWallet> Create(const std::string& name, uint64_t flags, bool existing = false)
    {
        // Both are cleared before the store is opened, so what a test reads afterwards belongs to
        // its latest creation even when it makes several in a loop.
        error = {};
        warnings.clear();
        std::unique_ptr<wallet::WalletDatabase> db{existing ? dir.OpenDatabase(name) : dir.MakeDatabase(name)};
        // Returns null with error still empty, since the wallet code has not run yet and so has
        // not filled it.
        if (!db) return nullptr;
        return CWallet::Create(context, name, std::move(db), flags, error, warnings);
    }

    /** Lets go of a wallet attached to a chain: its registration there holds a reference too. */
    static void Drop(std::shared_ptr<CWallet>& wallet)
    {
        // Null is accepted so that a loop can pass on the result of a creation that was refused,
        // as the relay fee rows do.
        if (!wallet) return;
        // Detaching comes first because the reference held by the chain registration would
        // otherwise outlast the caller's, and the next call waits for the wallet to go. The
        // caller's pointer is given away there, so it has to be assigned anew before further use.
        wallet->DetachChainNotifications();
        wallet::UnloadWalletAndWait(std::move(wallet));
    }

    // Gives the untranslated texts in the order they were raised, so comparing the result with a
    // list checks the wording, the count and the order at once.
    std::vector<std::string> WarningTexts() const
    {
        std::vector<std::string> texts;
        for (const bilingual_str& w : warnings) texts.push_back(w.original);
        return texts;
    }

    // Members are built in this order and destroyed in reverse: the signing context is there
    // before the others and outlasts them, and args outlives the context that points to it.
    SigningContextGuard signing;
    WalletTestDir dir;
    ArgsManager args;
    wallet::WalletContext context;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
};

TEST_F(CreateTest, NodeOptions)
{
    struct Case {
        std::string name;
        // Option and value pairs, forced as strings in the given order into an options object that
        // is new for the row.
        std::vector<std::pair<std::string, std::string>> settings;
        //! Empty: the creation succeeds.
        std::string error{};
        // The full expected list, compared exactly. A row that leaves it out therefore also states
        // that its options raise no warning.
        std::vector<std::string> warnings{};
        // Run on the created wallet when the row has one. Rows that expect an error leave it
        // empty, as there is no wallet to look at.
        std::function<void(const CWallet&)> check{};
    };
    // Builds the head shared by the high-fee warnings, so a row spells out just the option and its
    // own explanation.
    const auto very_high{[](const std::string& option, const std::string& explanation) {
        return option + " is set very high! " + explanation;
    }};
    // Amounts are decimal coins of 100000000 units: "0.0001" reads as 10000 and "0.00010001" as
    // 10001. Rows at and just above a limit show that the limit itself does not warn. For
    // -maxapsfee, -1 is a valid setting while -2 is refused. "1.000000001" is refused because its
    // ninth decimal is finer than one unit, and "1e3" because exponents are not read. Key pool
    // sizes of 0 and -5 are both raised to 1.
    const std::vector<Case> cases{
        {"defaults", {}, "", {}, [](const CWallet& w) {
             EXPECT_EQ(w.m_keypool_size, 1000);
             EXPECT_TRUE(w.m_allow_fallback_fee);
             EXPECT_EQ(w.m_fallback_fee, CFeeRate{84});
             EXPECT_EQ(w.m_max_aps_fee, 0);
             // 10000000 units is 0.1 coin, well below the 1 coin that the rows for -maxtxfee show
             // as still free of a warning.
             EXPECT_EQ(w.m_default_max_tx_fee, 10000000);
             EXPECT_EQ(w.m_confirm_target, 144U);
             EXPECT_TRUE(w.m_spend_zero_conf_change);
             EXPECT_TRUE(w.m_signal_rbf);
             EXPECT_TRUE(w.m_broadcast_transactions);
             EXPECT_EQ(w.m_default_address_type, OutputType::MLDSA87);
             // With no option the change type stays unset instead of copying the address type, so
             // the two can be told apart later.
             EXPECT_EQ(w.m_default_change_type, std::nullopt);
             EXPECT_TRUE(w.m_notify_commands.empty());
         }},
        {"keypool 0", {{"-keypool", "0"}}, "", {}, [](const CWallet& w) { EXPECT_EQ(w.m_keypool_size, 1); }},
        {"keypool -5", {{"-keypool", "-5"}}, "", {}, [](const CWallet& w) { EXPECT_EQ(w.m_keypool_size, 1); }},
        {"keypool 7", {{"-keypool", "7"}}, "", {}, [](const CWallet& w) { EXPECT_EQ(w.m_keypool_size, 7); }},
        {"maxapsfee -1", {{"-maxapsfee", "-1"}}, "", {}, [](const CWallet& w) { EXPECT_EQ(w.m_max_aps_fee, -1); }},
        {"maxapsfee at the threshold", {{"-maxapsfee", "0.0001"}}, "", {}, [](const CWallet& w) { EXPECT_EQ(w.m_max_aps_fee, 10000); }},
        {"maxapsfee above the threshold", {{"-maxapsfee", "0.00010001"}}, "",
         {very_high("-maxapsfee", "This is the maximum transaction fee you pay (in addition to the normal fee) to prioritize partial "
                                  "spend avoidance over regular coin selection.")},
         [](const CWallet& w) { EXPECT_EQ(w.m_max_aps_fee, 10001); }},
        {"fallbackfee 0", {{"-fallbackfee", "0"}}, "", {}, [](const CWallet& w) { EXPECT_FALSE(w.m_allow_fallback_fee); }},
        {"fallbackfee high", {{"-fallbackfee", "0.01000001"}}, "",
         {very_high("-fallbackfee", "This is the transaction fee you may pay when fee estimates are not available.")},
         [](const CWallet& w) {
             // A nonzero rate keeps the fallback allowed, while the row above shows that a rate of
             // 0 turns it off.
             EXPECT_TRUE(w.m_allow_fallback_fee);
             // 0.01000001 coin is 1000001 units per kvB, one unit over 0.01, the smallest step
             // that brings the warning.
             EXPECT_EQ(w.m_fallback_fee, CFeeRate{1000001});
         }},
        {"mintxfee high", {{"-mintxfee", "0.02"}}, "", {very_high("-mintxfee", "This is the minimum transaction fee you pay on every transaction.")},
         [](const CWallet& w) { EXPECT_EQ(w.m_min_fee, CFeeRate{2000000}); }},
        {"mintxfee at the threshold", {{"-mintxfee", "0.01"}}, "", {}, [](const CWallet& w) { EXPECT_EQ(w.m_min_fee, CFeeRate{1000000}); }},
        {"discardfee high", {{"-discardfee", "0.03"}}, "",
         {very_high("-discardfee", "This is the transaction fee you may discard if change is smaller than dust at this level")},
         [](const CWallet& w) { EXPECT_EQ(w.m_discard_rate, CFeeRate{3000000}); }},
        {"paytxfee high", {{"-paytxfee", "0.04"}}, "", {very_high("-paytxfee", "This is the transaction fee you will pay if you send a transaction.")},
         [](const CWallet& w) { EXPECT_EQ(w.m_pay_tx_fee, CFeeRate(4000000, 1000)); }},
        {"paytxfee below any relay fee, offline", {{"-paytxfee", "0.000005"}}, "", {},
         [](const CWallet& w) { EXPECT_EQ(w.m_pay_tx_fee, CFeeRate(500, 1000)); }},
        {"maxtxfee 1.5", {{"-maxtxfee", "1.5"}}, "", {"-maxtxfee is set very high! Fees this large could be paid on a single transaction."},
         [](const CWallet& w) { EXPECT_EQ(w.m_default_max_tx_fee, 150000000); }},
        {"maxtxfee at the threshold", {{"-maxtxfee", "1"}}, "", {}, [](const CWallet& w) { EXPECT_EQ(w.m_default_max_tx_fee, 100000000); }},
        {"consolidatefeerate, never a warning", {{"-consolidatefeerate", "5"}}, "", {},
         [](const CWallet& w) { EXPECT_EQ(w.m_consolidate_feerate, CFeeRate{500000000}); }},
        {"warnings keep the option order", {{"-paytxfee", "0.02"}, {"-mintxfee", "0.02"}}, "",
         {very_high("-mintxfee", "This is the minimum transaction fee you pay on every transaction."),
          very_high("-paytxfee", "This is the transaction fee you will pay if you send a transaction.")}},
        {"mintxfee invalid", {{"-mintxfee", "abc"}}, "Invalid amount for -mintxfee=<amount>: 'abc'"},
        {"maxapsfee invalid", {{"-maxapsfee", "-2"}}, "Invalid amount for -maxapsfee=<amount>: '-2'"},
        {"fallbackfee invalid", {{"-fallbackfee", "1.000000001"}}, "Invalid amount for -fallbackfee=<amount>: '1.000000001'"},
        {"discardfee invalid", {{"-discardfee", "x"}}, "Invalid amount for -discardfee=<amount>: 'x'"},
        {"paytxfee invalid", {{"-paytxfee", ""}}, "Invalid amount for -paytxfee=<amount>: ''"},
        {"maxtxfee invalid", {{"-maxtxfee", "1e3"}}, "Invalid amount for -maxtxfee=<amount>: '1e3'"},
        {"consolidatefeerate invalid", {{"-consolidatefeerate", "-0.1"}}, "Invalid amount for -consolidatefeerate=<amount>: '-0.1'"},
        {"a warning stays after a later error", {{"-mintxfee", "0.02"}, {"-maxtxfee", "y"}}, "Invalid amount for -maxtxfee=<amount>: 'y'",
         {very_high("-mintxfee", "This is the minimum transaction fee you pay on every transaction.")}},
        {"addresstype legacy", {{"-addresstype", "legacy"}}, "Unknown address type 'legacy'"},
        {"changetype legacy", {{"-changetype", "legacy"}}, "Unknown change type 'legacy'"},
        {"address and change types", {{"-addresstype", "bech32"}, {"-changetype", "mldsa44"}}, "", {}, [](const CWallet& w) {
             // The two options are read separately: the row gives them different types and checks
             // that neither overwrites the other.
             EXPECT_EQ(w.m_default_address_type, OutputType::BECH32);
             EXPECT_EQ(w.m_default_change_type, OutputType::MLDSA44);
         }},
        {"boolean and count options", {{"-txconfirmtarget", "6"}, {"-spendzeroconfchange", "0"}, {"-walletrbf", "0"}, {"-walletbroadcast", "0"}},
         "", {}, [](const CWallet& w) {
             EXPECT_EQ(w.m_confirm_target, 6U);
             EXPECT_FALSE(w.m_spend_zero_conf_change);
             EXPECT_FALSE(w.m_signal_rbf);
             EXPECT_FALSE(w.m_broadcast_transactions);
         }},
    };
    int n{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new options object for the row keeps one row's settings from reaching the next. The
        // context points at it just for this pass of the loop.
        ArgsManager case_args;
        for (const auto& [option, value] : c.settings) case_args.ForceString(option, value);
        context.args = &case_args;
        // Capturing starts before the creation, since a refused wallet is released, and logs that,
        // before Create returns.
        LogCapture log;
        // The counter gives the row a store of its own (o0, o1 and so on), so the creation starts
        // from a new one.
        const std::string name{"o" + std::to_string(n++)};
        std::shared_ptr<CWallet> w{Create(name, DESCRIPTOR_BLANK)};
        EXPECT_EQ(error.original, c.error);
        EXPECT_EQ(WarningTexts(), c.warnings);
        if (c.error.empty()) {
            // Has to stop the test on null, because the check below dereferences the wallet.
            ASSERT_TRUE(w);
            if (c.check) c.check(*w);
        } else {
            EXPECT_FALSE(w);
            // The failed wallet is gone already: its store opens again.
            EXPECT_TRUE(log.Contains("[" + name + "] Releasing wallet " + name + ".."));
            EXPECT_TRUE(dir.OpenDatabase(name));
        }
    }
    // The last row's options object ended with the loop body, so the context would be left
    // pointing at a destroyed object without this.
    context.args = &args;
}

TEST_F(CreateTest, WalletNotifyCommandsAreKeptInOrder)
{
    // Uses the general setter because a string setter holds one value, and the option here is a
    // list. The lambda is called on the spot to build that list.
    args.ForceSetting("-walletnotify", [] {
        common::SettingsValue list{UniValue::VARR};
        list.push_back("echo %s");
        list.push_back("true %w");
        return list;
    }());
    std::shared_ptr<CWallet> w{Create("n", DESCRIPTOR_BLANK)};
    ASSERT_TRUE(w);
    // The placeholders are still in place: creation stores the commands as written and substitutes
    // nothing.
    EXPECT_EQ(w->m_notify_commands, (std::vector<std::string>{"echo %s", "true %w"}));
}

TEST_F(CreateTest, RelayFeeChecksNeedAChain)
{
    WalletTestNode node;
    node.Context().mempool->m_opts.min_relay_feerate = CFeeRate{1000};
    context.chain = &node.Chain();
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> settings;
        CAmount relay_fee;
        std::string error;
        std::vector<std::string> warnings{};
    };
    // 0.000005 coin is 500 units, under the relay fee of 1000, and is refused here, though the
    // same setting passes in the offline row of the options test. Exactly 1000 units passes for
    // both options, and 999 fails for -maxtxfee. For the relay fee itself, 1000000 is quiet and
    // 1000001 warns.
    const std::vector<Case> cases{
        {"paytxfee below the relay fee", {{"-paytxfee", "0.000005"}}, 1000,
         "Invalid amount for -paytxfee=<amount>: '0.000005' (must be at least 0.00001000 COIN/kvB)"},
        {"paytxfee at the relay fee", {{"-paytxfee", "0.00001"}}, 1000, ""},
        {"maxtxfee below the relay fee", {{"-maxtxfee", "0.00000999"}}, 1000,
         "Invalid amount for -maxtxfee=<amount>: '0.00000999' (must be at least the minrelay fee of 0.00001000 COIN/kvB to prevent stuck transactions)"},
        {"maxtxfee at the relay fee", {{"-maxtxfee", "0.00001"}}, 1000, ""},
        {"relay fee above 0.01 per kvB", {}, 1000001, "",
         {"-minrelaytxfee is set very high! The wallet will avoid paying less than the minimum relay fee."}},
        {"relay fee at 0.01 per kvB", {}, 1000000, ""},
    };
    int n{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the creation, which compares the options with the mempool's rate at that
        // moment.
        node.Context().mempool->m_opts.min_relay_feerate = CFeeRate{c.relay_fee};
        ArgsManager case_args;
        for (const auto& [option, value] : c.settings) case_args.ForceString(option, value);
        context.args = &case_args;
        std::shared_ptr<CWallet> w{Create("r" + std::to_string(n++), DESCRIPTOR_BLANK)};
        EXPECT_EQ(error.original, c.error);
        EXPECT_EQ(WarningTexts(), c.warnings);
        // Ties the two results together: the wallet is null exactly when the row expects an error,
        // and a warning alone does not stop the creation.
        EXPECT_EQ(w != nullptr, c.error.empty());
        // Releases the row's wallet while its options and the node still exist, before the next
        // row changes the relay fee.
        Drop(w);
    }
    context.args = &args;
}

TEST_F(CreateTest, LoadResultsGiveTheirMessages)
{
    // The two spend different outpoints and so have different ids. That lets one row file the
    // first under the id of the second.
    const CTransactionRef tx{WalletTestTx({WalletTestForeignOutpoint(1)}, {{WalletTestForeignScript(2), 1000}})};
    const CTransactionRef other{WalletTestTx({WalletTestForeignOutpoint(3)}, {{WalletTestForeignScript(4), 2000}})};
    struct Case {
        std::string name;
        std::function<void(wallet::WalletDatabase&)> write;
        //! The message with "FILE" for the store's file name; empty: none.
        std::string message;
        // Decides where the message is expected. If true there is no wallet and the text is in the
        // error, with no warnings; if false the wallet loads and the text, if there is one, is the
        // single warning.
        bool fatal;
    };
    const std::vector<Case> cases{
        {"clean", [](auto&) {}, "", false},
        {"transaction under another id", [&](auto& db) {
             // The value is a well-formed transaction; what is wrong is that the id in the key is
             // not its own. The load reports this as a warning and goes on.
             PutRecord(db, Bytes(DBKeys::TX, other->GetHash()), Bytes(wallet::CWalletTx{tx, wallet::TxStateInactive{}}));
         }, "Error reading FILE! Transaction data may be missing or incorrect. Rescanning wallet.", false},
        {"short next order position", [](auto& db) { PutRecord(db, Bytes(DBKeys::ORDERPOSNEXT), Bytes(int32_t{5})); },
         "Error reading FILE! All keys read correctly, but transaction data or address metadata may be missing or incorrect.", false},
        {"minversion 169901", [](auto& db) { ASSERT_TRUE(WalletBatch{db}.WriteMinVersion(169901)); },
         "Error loading FILE: Wallet requires newer version of Tarnwick", true},
        {"unknown descriptor", [](auto& db) {
             // The flags go in first so that the store counts as a descriptor wallet and the
             // failure comes from the descriptor text below.
             ASSERT_TRUE(WalletBatch{db}.WriteWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS));
             PutRecord(db, Bytes(DBKeys::WALLETDESCRIPTOR, uint256{4}),
                       Bytes(std::string{"wpkh(nonsense)#00000000"}, uint64_t{1}, int32_t{0}, int32_t{0}, int32_t{0}));
         }, "Unrecognized descriptor found. Loading wallet FILE\n\nThe wallet might have been created on a newer version.\n"
            "Please try running the latest software version.\n", true},
        {"legacy record in a descriptor wallet", [](auto& db) {
             // This flag is what makes the key record out of place: the row is about the mix of
             // the two kinds, not about the key's contents.
             ASSERT_TRUE(WalletBatch{db}.WriteWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS));
             PutRecord(db, Bytes(DBKeys::KEY, int64_t{1}), Bytes(uint8_t{0}));
         }, "Unexpected legacy entry in descriptor wallet found. Loading wallet FILE\n\n"
            "The wallet might have been tampered with or created with malicious intent.\n", true},
        {"corrupt transaction record", [&](auto& db) {
             std::string bytes{Bytes(wallet::CWalletTx{tx, wallet::TxStateInactive{}}).str()};
             // Cuts the end off a valid serialization, so reading it runs out of data. The key
             // below carries the right id, which leaves the short value as the one thing wrong.
             bytes.resize(bytes.size() - 3);
             DataStream value;
             // Appends the bytes raw. Streaming the string instead would put its length in front,
             // and the record would be broken in a different way.
             value.write(std::as_bytes(std::span{bytes}));
             PutRecord(db, Bytes(DBKeys::TX, tx->GetHash()), std::move(value));
         }, "Error loading FILE: Wallet corrupted", true},
        {"unsupported old key record", [](auto& db) { PutRecord(db, Bytes(DBKeys::OLD_KEY, uint8_t{0}), Bytes(uint8_t{0})); },
         "Error loading FILE", true},
    };
    int n{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name{"l" + std::to_string(n++)};
        std::string file;
        {
            // The inner scope closes the store before Create opens it again below. The file name
            // is taken while it is still open.
            std::unique_ptr<wallet::WalletDatabase> db{dir.MakeDatabase(name)};
            ASSERT_TRUE(db);
            file = db->Filename();
            c.write(*db);
        }
        std::string expected{c.message};
        // Puts the real file name in place of the four letters of the marker. The message of the
        // clean row is empty, so the search finds nothing and it stays empty.
        if (const size_t at{expected.find("FILE")}; at != std::string::npos) expected.replace(at, 4, file);
        LogCapture log;
        std::shared_ptr<CWallet> w{Create(name, DESCRIPTOR_BLANK, /*existing=*/true)};
        if (c.fatal) {
            EXPECT_FALSE(w);
            EXPECT_EQ(error.original, expected);
            EXPECT_TRUE(warnings.empty());
            EXPECT_TRUE(log.Contains("Releasing wallet " + name + ".."));
        } else {
            ASSERT_TRUE(w) << error.original;
            // An empty message stands for an empty list, which is not the same as a list holding
            // one empty text.
            EXPECT_EQ(WarningTexts(), expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
        }
    }
    // The file name in the messages is the store's own.
    EXPECT_NE(dir.MakeDatabase("probe")->Filename().find("wallet.dat"), std::string::npos);
}

// Prepares a store that has an encrypted key and an old version number, which together make the
// load ask for a rewrite. Create then returns null and asks for a restart, so a caller cannot go
// on with the wallet in the same run.
TEST_F(CreateTest, NeedRewriteIsAnErrorEvenAfterTheRewrite)
{
    const CKey key{GenerateRandomKey()};
    {
        std::unique_ptr<wallet::WalletDatabase> db{dir.MakeDatabase("rw")};
        ASSERT_TRUE(db);
        DataStream k{Bytes(DBKeys::CRYPTED_KEY)};
        // The public key completes the record's key after the type name, so the record is found by
        // type and then by public key.
        k << Using<wallet::PubKeyFormatter>(key.GetPubKey());
        const std::vector<unsigned char> crypted(48, 0x5a);
        DataStream value{Bytes(crypted)};
        // The hash of the encrypted bytes follows them as a checksum, so the filler bytes pass as
        // an intact record. They need not decrypt to a key, because nothing here unlocks the
        // wallet.
        value << Hash(crypted);
        PutRecord(*db, std::move(k), std::move(value));
        ASSERT_TRUE(WalletBatch{*db}.WriteKeyMetadata(wallet::CKeyMetadata{100}, key.GetPubKey(), /*overwrite=*/true));
        ASSERT_TRUE(db->MakeBatch()->Write(DBKeys::VERSION, 50000));
    }
    std::shared_ptr<CWallet> w{Create("rw", 0, /*existing=*/true)};
    EXPECT_FALSE(w);
    EXPECT_EQ(error.original, "Wallet needed to be rewritten: restart Tarnwick to complete");
}

TEST_F(CreateTest, FirstRunOnAChainStartsAtTheTip)
{
    WalletTestNode node{5};
    context.chain = &node.Chain();
    // A small pool keeps key generation short and fixes the number checked in the log: 6 managers
    // with 2 keys each give the 12 in setKeyPool.size().
    args.ForceString("-keypool", "2");
    LogCapture log;
    std::shared_ptr<CWallet> w{Create("first", wallet::WALLET_FLAG_DESCRIPTORS)};
    ASSERT_TRUE(w) << error.original;
    EXPECT_TRUE(warnings.empty());
    {
        // The lock covers just the reads in this block and is let go before the wallet is dropped
        // at the end of the test.
        LOCK(w->cs_wallet);
        EXPECT_EQ(w->GetLastBlockHeight(), 5);
        EXPECT_EQ(w->GetLastBlockHash(), node.Tip()->GetBlockHash());
        EXPECT_EQ(w->GetVersion(), wallet::FEATURE_LATEST);
        EXPECT_EQ(w->GetAllScriptPubKeyMans().size(), 6U);
        EXPECT_EQ(w->GetWalletFlags(), wallet::WALLET_FLAG_DESCRIPTORS);
    }
    // The tip is stored as the best block, and nothing before it was scanned.
    const std::optional<CBlockLocator> stored{ReadWalletRecordAs<CBlockLocator>(w->GetDatabase(), DBKeys::BESTBLOCK_NOMERKLE)};
    ASSERT_TRUE(stored && !stored->vHave.empty());
    // Read back from the store, not from the wallet's memory, so it shows that the position was
    // saved. A locator lists its newest block first, hence the comparison with the front.
    EXPECT_EQ(stored->vHave.front(), node.Tip()->GetBlockHash());
    EXPECT_FALSE(log.Contains("Rescanning last"));
    EXPECT_LT(w->m_birth_time.load(), std::numeric_limits<int64_t>::max());
    for (const char* line : {"[first] Wallet completed loading in ", "[first] setKeyPool.size() = 12", "[first] mapWallet.size() = 0",
                             "[first] m_address_book.size() = 0"}) {
        EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.Text();
    }
    // The node is local to this test and is destroyed when it returns, so the wallet has to leave
    // the chain before that.
    Drop(w);
}

TEST_F(CreateTest, FirstRunDecision)
{
    struct Case {
        std::string name;
        uint64_t flags;
        // The number of key managers expected after the creation and again after the reload, so a
        // reload that set up keys of its own would show.
        size_t managers;
    };
    // A first run sets up keys unless the flags disable them or ask for a blank wallet; an external
    // signer would bring its own (it is not reachable here, so it has no row).
    const std::vector<Case> cases{
        {"descriptor", wallet::WALLET_FLAG_DESCRIPTORS, 6},
        {"descriptor blank", DESCRIPTOR_BLANK, 0},
        {"descriptor without private keys", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS, 0},
    };
    // One key per pool keeps the rows quick. The number of managers does not depend on it: the
    // chain test above gets the same 6 with a pool of 2.
    args.ForceString("-keypool", "1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<CWallet> w{Create(c.name, c.flags)};
        ASSERT_TRUE(w) << error.original;
        // Copied now because the wallet is released below, while the error at the end of the row
        // still needs the name.
        const std::string file{w->GetDatabase().Filename()};
        EXPECT_EQ(w->GetWalletFlags(), c.flags);
        EXPECT_EQ(WITH_LOCK(w->cs_wallet, return w->GetAllScriptPubKeyMans().size()), c.managers);
        // No chain is attached, so there is no registration to undo. Waiting for the release
        // matters, as the same store is opened again straight after.
        wallet::UnloadWalletAndWait(std::move(w));

        // Loaded again with no creation flags it is not a first run: nothing changes.
        w = Create(c.name, 0, /*existing=*/true);
        ASSERT_TRUE(w) << error.original;
        // The load's one-time cache upgrade may add its own flag; nothing else changes.
        EXPECT_EQ(w->GetWalletFlags() & ~wallet::WALLET_FLAG_HARDENED_XPUBS_CACHED, c.flags);
        EXPECT_EQ(WITH_LOCK(w->cs_wallet, return w->GetAllScriptPubKeyMans().size()), c.managers);
        wallet::UnloadWalletAndWait(std::move(w));

        // Disabling private keys is refused once the wallet exists.
        w = Create(c.name, wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS, /*existing=*/true);
        // The refusal also holds for the row created with private keys disabled: what counts is
        // the flag being passed for an existing wallet, not whether the store has it already.
        EXPECT_FALSE(w);
        EXPECT_EQ(error.original, "Error loading " + file + ": Private keys can only be disabled during creation");
    }
}

TEST_F(CreateTest, PrivateKeysInAWalletWithoutThem)
{
    args.ForceString("-keypool", "1");
    std::shared_ptr<CWallet> w{Create("keys", wallet::WALLET_FLAG_DESCRIPTORS)};
    ASSERT_TRUE(w);
    const std::string file{w->GetDatabase().Filename()};
    // Set after the keys exist, because a creation with this flag sets up no managers and would
    // leave nothing to detect. It is stored, and the next load finds keys and flag together.
    w->SetWalletFlag(wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    wallet::UnloadWalletAndWait(std::move(w));

    // The contradiction is reported and not fatal: the wallet still loads.
    w = Create("keys", 0, /*existing=*/true);
    ASSERT_TRUE(w) << error.original;
    // One warning however many managers hold keys.
    EXPECT_EQ(WarningTexts(), std::vector<std::string>{"Warning: Private keys detected in wallet {" + file + "} with disabled private keys"});
}

TEST_F(CreateTest, RescanOnlyWhenTheStoreAsksForIt)
{
    WalletTestNode node{3};
    context.chain = &node.Chain();
    args.ForceString("-keypool", "1");
    std::shared_ptr<CWallet> w{Create("scan", wallet::WALLET_FLAG_DESCRIPTORS)};
    ASSERT_TRUE(w) << error.original;
    const CTxDestination dest{*Assert(w->GetNewDestination(OutputType::BECH32, ""))};
    // The wallet leaves the chain before the blocks are mined. Still attached, it would be told of
    // them and would record the payments itself.
    Drop(w);
    // Payments the wallet never saw while its stored best block says it is at the tip: only a rescan
    // finds them.
    ASSERT_TRUE(node.Mine(2, ScriptForDestination(dest)));
    {
        std::unique_ptr<wallet::WalletDatabase> db{dir.OpenDatabase("scan")};
        ASSERT_TRUE(db);
        // The locator starts at the new tip, height 3 + 2 = 5, and ends at the first block. To the
        // next load the wallet looks up to date, which hides the two payments from ordinary
        // catching up.
        ASSERT_TRUE(WalletBatch{*db}.WriteBestBlock(CBlockLocator{{node.Tip()->GetBlockHash(), node.At(0)->GetBlockHash()}}));
    }
    const CTransactionRef tx{WalletTestTx({WalletTestForeignOutpoint(1)}, {{WalletTestForeignScript(2), 1000}})};
    const CTransactionRef other{WalletTestTx({WalletTestForeignOutpoint(3)}, {{WalletTestForeignScript(4), 2000}})};

    struct Case {
        std::string name;
        std::function<void(wallet::WalletDatabase&)> write;
        std::string warning;
        bool rescans;
    };
    // Both rows work on the same store, so their order matters. The second makes the wallet find
    // the payments, after which the first row's count of 0 transactions would no longer hold.
    const std::vector<Case> cases{
        {"non-critical error: a warning, no rescan", [](auto& db) { PutRecord(db, Bytes(DBKeys::ORDERPOSNEXT), Bytes(int32_t{5})); },
         "All keys read correctly", false},
        {"rescan needed", [&](auto& db) {
             // Replaces the four-byte record that the first row wrote, so that the misfiled
             // transaction is the one fault left to report.
             ASSERT_TRUE(WalletBatch{db}.WriteOrderPosNext(0));
             PutRecord(db, Bytes(DBKeys::TX, other->GetHash()), Bytes(wallet::CWalletTx{tx, wallet::TxStateInactive{}}));
         }, "Transaction data may be missing or incorrect. Rescanning wallet.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::unique_ptr<wallet::WalletDatabase> db{dir.OpenDatabase("scan")};
            ASSERT_TRUE(db);
            c.write(*db);
        }
        LogCapture log;
        w = Create("scan", 0, /*existing=*/true);
        ASSERT_TRUE(w) << error.original;
        ASSERT_EQ(warnings.size(), 1U);
        EXPECT_NE(warnings[0].original.find(c.warning), std::string::npos) << warnings[0].original;
        EXPECT_EQ(log.Contains("Rescanning last"), c.rescans);
        // After the rescan the count is 2, one payment from each mined block. The transaction
        // filed under the wrong id is not among them.
        EXPECT_EQ(WITH_LOCK(w->cs_wallet, return w->mapWallet.size()), c.rescans ? 2U : 0U);
        // The height is 5 in both rows, so it cannot tell whether a scan took place; the log line
        // and the count above do that.
        EXPECT_EQ(WITH_LOCK(w->cs_wallet, return w->GetLastBlockHeight()), 5);
        Drop(w);
    }
}

TEST_F(CreateTest, LoadingMarksPaidDestinations)
{
    const CTxDestination paid{WitnessV0KeyHash{GenerateRandomKey().GetPubKey()}};
    // The second output is an OP_RETURN script, which has no destination. It checks that such an
    // output is passed over without an entry.
    const CTransactionRef tx{WalletTestTx({WalletTestForeignOutpoint(1)}, {{ScriptForDestination(paid), 1000}, {CScript{} << OP_RETURN, 0}})};
    {
        std::unique_ptr<wallet::WalletDatabase> db{dir.MakeDatabase("paid")};
        ASSERT_TRUE(db);
        ASSERT_TRUE(WalletBatch{*db}.WriteWalletFlags(DESCRIPTOR_BLANK));
        ASSERT_TRUE(WalletBatch{*db}.WriteTx(wallet::CWalletTx{tx, wallet::TxStateInactive{}}));
    }
    // The order carries part of the test: Skip runs second on the same store and finds an empty
    // address book, so the entry that Init added was not written to the store.
    for (const wallet::do_init_used_flag flag : {wallet::do_init_used_flag::Init, wallet::do_init_used_flag::Skip}) {
        SCOPED_TRACE(static_cast<int>(flag));
        // Built directly, with no chain, so that LoadWallet runs alone and its flag can be chosen.
        // The object ends with the loop body, which frees the store for the second pass.
        CWallet w{nullptr, "paid", dir.OpenDatabase("paid")};
        EXPECT_EQ(w.LoadWallet(flag), DBErrors::LOAD_OK);
        LOCK(w.cs_wallet);
        if (flag == wallet::do_init_used_flag::Init) {
            // Only the output with a destination gets an entry, without label or purpose.
            ASSERT_EQ(w.m_address_book.size(), 1U);
            const wallet::CAddressBookData& entry{w.m_address_book.at(paid)};
            EXPECT_TRUE(entry.paid_to);
            EXPECT_FALSE(entry.label);
            EXPECT_FALSE(entry.purpose);
        } else {
            EXPECT_TRUE(w.m_address_book.empty());
        }
    }
}

TEST_F(CreateTest, LoadingMarksEveryDestinationOfManyRecordsOnce)
{
    // Destinations paid by several records and in no sorted order, one of them labelled already.
    std::vector<CTxDestination> dests;
    for (int i = 0; i < 6; ++i) dests.emplace_back(WitnessV0KeyHash{GenerateRandomKey().GetPubKey()});
    // A second kind of destination, so that the entries are not all of one type when they are
    // gathered and compared.
    dests.emplace_back(PKHash{GenerateRandomKey().GetPubKey()});
    // Each inner list holds the destinations paid by one record, as indexes into dests. 0, 3, 5
    // and 6 appear in two records, 1 and 2 in one and 4 in none, so six entries are expected.
    const std::vector<std::vector<size_t>> paid_by_record{{3, 0}, {5, 3, 6}, {1}, {0, 5}, {6, 2}};
    {
        std::unique_ptr<wallet::WalletDatabase> db{dir.MakeDatabase("many")};
        ASSERT_TRUE(db);
        WalletBatch batch{*db};
        ASSERT_TRUE(batch.WriteWalletFlags(DESCRIPTOR_BLANK));
        // Destination 5 is also paid by two records, so its entry exists before the marking
        // starts. The load has to mark that entry and keep its label.
        ASSERT_TRUE(batch.WriteName(EncodeAddress(dests[5]), "kept"));
        for (size_t r = 0; r < paid_by_record.size(); ++r) {
            std::vector<std::pair<CScript, CAmount>> outputs;
            for (const size_t d : paid_by_record[r]) outputs.emplace_back(ScriptForDestination(dests[d]), 1000);
            // The outpoint number differs from record to record, so the transactions have
            // different ids and do not spend the same input.
            const CTransactionRef tx{WalletTestTx({WalletTestForeignOutpoint(static_cast<unsigned char>(r + 1))}, outputs)};
            ASSERT_TRUE(batch.WriteTx(wallet::CWalletTx{tx, wallet::TxStateInactive{}}));
        }
    }
    CWallet w{nullptr, "many", dir.OpenDatabase("many")};
    ASSERT_EQ(w.LoadWallet(wallet::do_init_used_flag::Init), DBErrors::LOAD_OK);
    LOCK(w.cs_wallet);
    // Destination 4 is paid by no record.
    EXPECT_EQ(w.m_address_book.size(), dests.size() - 1);
    for (size_t d = 0; d < dests.size(); ++d) {
        SCOPED_TRACE(d);
        const auto found{w.m_address_book.find(dests[d])};
        if (d == 4) {
            EXPECT_EQ(found, w.m_address_book.end());
            continue;
        }
        ASSERT_NE(found, w.m_address_book.end());
        EXPECT_TRUE(found->second.paid_to);
        // The label is expected where it was stored. An entry made by the marking alone has no
        // label at all, which differs from an empty one.
        EXPECT_EQ(found->second.label, d == 5 ? std::optional<std::string>{"kept"} : std::nullopt);
    }
}

TEST_F(CreateTest, LoadingFilesRecordsByOrderPosition)
{
    // Stored positions out of txid order, two of them equal: those keep the order they load in (txid order).
    const std::vector<int64_t> positions{7, 2, 9, 2, 0, 4};
    std::vector<std::pair<int64_t, Txid>> expected;
    {
        std::unique_ptr<wallet::WalletDatabase> db{dir.MakeDatabase("order")};
        ASSERT_TRUE(db);
        WalletBatch batch{*db};
        ASSERT_TRUE(batch.WriteWalletFlags(DESCRIPTOR_BLANK));
        // The next free position lies above the highest one used below, 9, so the stored positions
        // are consistent with it.
        ASSERT_TRUE(batch.WriteOrderPosNext(10));
        for (size_t i = 0; i < positions.size(); ++i) {
            const CTransactionRef tx{WalletTestTx({WalletTestForeignOutpoint(static_cast<unsigned char>(i + 1))},
                                                  {{WalletTestForeignScript(2), 1000}})};
            wallet::CWalletTx wtx{tx, wallet::TxStateInactive{}};
            wtx.m_order_pos = positions[i];
            ASSERT_TRUE(batch.WriteTx(wtx));
            expected.emplace_back(positions[i], tx->GetHash());
        }
    }
    // Pairs compare by position first and by id on a tie. Positions 7, 2, 9, 2, 0, 4 become 0, 2,
    // 2, 4, 7, 9, with the two at 2 in id order.
    std::sort(expected.begin(), expected.end());
    CWallet w{nullptr, "order", dir.OpenDatabase("order")};
    ASSERT_EQ(w.LoadWallet(wallet::do_init_used_flag::Skip), DBErrors::LOAD_OK);
    LOCK(w.cs_wallet);
    std::vector<std::pair<int64_t, Txid>> filed;
    for (const auto& [pos, wtx] : w.m_ordered_txs) {
        filed.emplace_back(pos, wtx->GetHash());
        // Each record knows its own entry, which removing it relies on.
        EXPECT_EQ(wtx->m_ordered_it->second, wtx);
    }
    EXPECT_EQ(filed, expected);
}

TEST_F(CreateTest, LoadingTwiceIntoOneObjectIsRefused)
{
    CWallet w{nullptr, "twice", dir.MakeDatabase("twice")};
    // Setting the flags is enough for the object to count as set up, so the single load below is
    // already refused. The other direct loads in these tests start from an object whose flags were
    // not set.
    w.InitWalletFlags(DESCRIPTOR_BLANK);
    // The refusal is an exception and not an abort, so the process goes on and a caller can catch
    // it.
    EXPECT_THROW(w.LoadWallet(wallet::do_init_used_flag::Init), NonFatalCheckError);
}

} // namespace
} // namespace wallet_create_tests
