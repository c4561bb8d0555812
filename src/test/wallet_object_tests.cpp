// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/wallet.h>

#include <chain.h>
#include <key.h>
#include <logging.h>
#include <logging/ratelimit.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/debuglogfile.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <test/util/wallet.h>
#include <test/util/wallet_managers.h>
#include <test/util/walletdb.h>
#include <uint256.h>
#include <util/fs_helpers.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet_object_tests {
namespace {

using wallet::CWallet;

/** Lines of the capture that contain text. */
size_t CountLines(const LogCapture& log, const std::string& text)
{
    // Each line is counted once, however often the text occurs in it, and a match anywhere in the
    // line is enough. Log lines carry a wallet prefix and a newline, so a caller that wants one
    // wallet's message has to put the prefix into the text.
    return std::count_if(log.lines.begin(), log.lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

/** The stored flag word, or none without a "flags" record. */
std::optional<uint64_t> StoredFlags(CWallet& wallet)
{
    // The value comes from the database and not from the wallet object, so a test can set it
    // beside GetWalletFlags() and see whether memory and store agree after a failed or aborted
    // write.
    return ReadWalletRecordAs<uint64_t>(wallet.GetDatabase(), wallet::DBKeys::FLAGS);
}

// The stored minimum version, or none while no record exists. GetVersion() can be higher than
// this, because some versions are raised in memory without a record.
std::optional<int32_t> StoredMinVersion(CWallet& wallet)
{
    return ReadWalletRecordAs<int32_t>(wallet.GetDatabase(), wallet::DBKeys::MINVERSION);
}

// The next order position as stored, or none before the first allocation. It can lag behind
// m_next_order_pos when a write was refused or its transaction aborted.
std::optional<int64_t> StoredOrderPosNext(CWallet& wallet)
{
    return ReadWalletRecordAs<int64_t>(wallet.GetDatabase(), wallet::DBKeys::ORDERPOSNEXT);
}

/** Refuses every write of the SQLite layer while it lives. */
struct RefuseWrites : ScopedSQLiteTestHook {
    // The hook answers true for the write point alone, so reads still work while an instance is
    // alive. That lets a test read a record back under the refusal. Writing works again once the
    // instance is destroyed.
    RefuseWrites() : ScopedSQLiteTestHook{[](wallet::SQLiteTestPoint point) { return point == wallet::SQLiteTestPoint::WRITE; }} {}
};

/** A plain transaction spending one outpoint into one output. */
CTransactionRef SpendTx(unsigned char fill)
{
    // The fill byte determines the whole transaction: the same byte gives the same txid, so a test
    // can build the transaction again to look up its id, and different bytes give separate
    // records. The output script is OP_0 followed by a 20-byte push, which has the form of a
    // version 0 witness key hash.
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{fill}), 0});
    mtx.vout.emplace_back(1000, CScript() << OP_0 << std::vector<unsigned char>(20, fill));
    return MakeTransactionRef(std::move(mtx));
}

/** Puts a record into the wallet's map directly, as loading does before positions are assigned. */
wallet::CWalletTx& AddRecord(CWallet& wallet, const CTransactionRef& tx, const wallet::TxState& state) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    // The record is built in place from the transaction and its state; nothing is written to the
    // database. A second record with the same txid would fail the expectation and return the
    // existing entry. Tests keep the returned reference across later insertions, so the map must
    // not move its elements when it grows.
    const auto [it, inserted]{wallet.mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(tx->GetHash()),
                                                       std::forward_as_tuple(tx, state))};
    EXPECT_TRUE(inserted);
    return it->second;
}

// ---------------------------------------------------------------------------------------------
// The object

TEST(WalletObject, FreshWalletDefaults)
{
    WalletTestDir dir;
    // The exact moment of construction is unknown, so the clock is read on both sides of it. The
    // bounds on m_next_resend below take the lower limit from the earlier reading and the upper
    // limit from the later one, which keeps them true however long construction takes.
    const auto before{NodeClock::now()};
    const auto wallet{dir.MakeWallet("w1")};
    const auto after{NodeClock::now()};
    ASSERT_TRUE(wallet);

    EXPECT_EQ(wallet->GetName(), "w1");
    for (const auto& [name, flag] : wallet::WALLET_FLAG_NAMES) EXPECT_FALSE(wallet->IsWalletFlagSet(flag)) << name;
    // A mask of all 64 bits also covers bits that have no entry in WALLET_FLAG_NAMES, which the
    // loop above cannot reach.
    EXPECT_FALSE(wallet->IsWalletFlagSet(~uint64_t{0}));
    EXPECT_EQ(wallet->GetWalletFlags(), 0U);
    EXPECT_FALSE(wallet->HasEncryptionKeys());
    EXPECT_FALSE(wallet->IsLocked());
    // The largest value stands for a birth time not known yet: whatever real time is passed to
    // UpdateBirthTimeIfEarlier() is earlier and replaces it.
    EXPECT_EQ(wallet->m_birth_time, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(wallet->m_keypool_size, 1000);
    EXPECT_EQ(wallet->m_confirm_target, 144U);
    EXPECT_EQ(wallet->m_default_address_type, OutputType::MLDSA87);
    EXPECT_FALSE(wallet->m_default_change_type.has_value());
    EXPECT_EQ(wallet->m_fallback_fee, CFeeRate{84});
    EXPECT_EQ(wallet->m_discard_rate, CFeeRate{10000});
    EXPECT_EQ(wallet->m_consolidate_feerate, CFeeRate{10000});
    EXPECT_EQ(wallet->m_min_fee, CFeeRate{0});
    EXPECT_EQ(wallet->m_pay_tx_fee, CFeeRate{0});
    EXPECT_EQ(wallet->m_default_max_tx_fee, 10'000'000);
    EXPECT_EQ(wallet->m_max_aps_fee, 0);
    EXPECT_TRUE(wallet->m_spend_zero_conf_change);
    EXPECT_TRUE(wallet->m_signal_rbf);
    EXPECT_TRUE(wallet->m_allow_fallback_fee);
    EXPECT_FALSE(wallet->m_broadcast_transactions);
    EXPECT_EQ(wallet->m_best_block_time, 0);
    EXPECT_FALSE(wallet->m_abort_rescan);
    EXPECT_FALSE(wallet->m_scanning);
    EXPECT_EQ(wallet->m_scanning_progress, 0.0);
    // The first resubmission comes 12 to 36 hours after construction.
    EXPECT_GE(wallet->m_next_resend, before + std::chrono::hours{12});
    EXPECT_LT(wallet->m_next_resend, after + std::chrono::hours{36});

    LOCK(wallet->cs_wallet);
    EXPECT_EQ(wallet->GetVersion(), wallet::FEATURE_BASE);
    EXPECT_TRUE(wallet->CanSupportFeature(wallet::FEATURE_BASE));
    EXPECT_FALSE(wallet->CanSupportFeature(wallet::FEATURE_ENCRYPTION));
    // With -1 here no confirmation counts as assumed, although every real height is above -1. A
    // marker of 0 or more switches the comparison on.
    EXPECT_EQ(wallet->m_background_validated_height, -1);
    EXPECT_EQ(wallet->m_next_order_pos, 0);
    EXPECT_TRUE(wallet->mapWallet.empty());
    EXPECT_TRUE(wallet->GetAllScriptPubKeyMans().empty());
    EXPECT_TRUE(wallet->GetActiveScriptPubKeyMans().empty());
    // Nothing was written: the object reads and writes nothing until loaded.
    EXPECT_FALSE(StoredFlags(*wallet));
}

TEST(WalletObject, DisplayNameAndLogPrefix)
{
    struct Case {
        std::string name;
        std::string display;
    };
    // The empty name and the literal name "default wallet" give the same display text, so the
    // display name cannot serve as a unique key for a wallet.
    const std::vector<Case> cases{
        {"", "[default wallet]"},
        {"default wallet", "[default wallet]"},
        {"w1", "[w1]"},
        {"a b", "[a b]"},
    };
    WalletTestDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The unnamed wallet lives in the directory itself; the others in a directory of their name.
        const CWallet wallet{nullptr, c.name, dir.MakeDatabase(c.name.empty() ? "unnamed" : c.name)};
        EXPECT_EQ(wallet.GetDisplayName(), c.display);
    }

    const auto w1{dir.MakeWallet("logged")};
    LogCapture log;
    // The call passes no wallet name. The prefix "[logged] " is put in front of the message by
    // WalletLogPrintf, and the result is captured as one line, including its newline.
    w1->WalletLogPrintf("Setting minversion to %d\n", 169900);
    ASSERT_EQ(log.lines.size(), 1U);
    EXPECT_EQ(log.lines[0], "[logged] Setting minversion to 169900\n");
}

TEST(WalletObject, EachLogCallSiteHasItsOwnRateLimit)
{
    const SigningContextGuard signing;
    WalletTestDir dir;
    const auto w{dir.MakeWallet("w")};
    wallet::DescriptorScriptPubKeyMan& spkm{WalletTestManagers{*w}.Add(OutputType::BECH32, WalletTestRootKey(3))};
    const TempDir log_dir{"tw_wallet_log"};
    const DebugLogFile log{log_dir / "debug.log"};
    // The budget is 4096 bytes an hour for one source location. The flood below logs more than
    // 1000 bytes a call, so it is used up by the fifth of the ten calls at the latest (5 * 1000 =
    // 5000).
    GetLogger().SetRateLimiter(std::make_shared<VLog::LogRateLimiter>(/*max_bytes=*/4096, std::chrono::hours{1}));

    // A long line from one place (a committed transaction's), repeated past the budget.
    const std::string big(1000, 'x');
    // The limiter reports the line of the logging call, so this constant has to stay directly
    // above the lambda; a line put between the two makes the expected text wrong. The lambda gives
    // all ten calls one source location.
    const int flood_line{__LINE__ + 1};
    const auto commit{[&] { w->WalletLogPrintf("CommitTransaction:\n%s\n", big); }};
    for (int i = 0; i < 10; ++i) commit();
    // These two messages come after the flood, from other lines, and one of them through the key
    // manager instead of the wallet. If the limiter took the location inside the shared helper
    // rather than the caller's, they would fall under the exhausted budget and be missing from the
    // file.
    w->WalletLogPrintf("Fee Calculation: %d\n", 1);
    spkm.WalletLogPrintf("keypool added %d keys\n", 3);

    const std::string text{ReadFileBytes(log_dir / "debug.log").second};
    EXPECT_NE(text.find(strprintf("Excessive logging detected from %s:%d", __FILE__, flood_line)), std::string::npos);
    // Ten complete messages would hold 10000 of these letters. Each dropped message takes away
    // 1000, so a lower count proves that the limiter held text back and did not just print its
    // notice.
    EXPECT_LT(std::count(text.begin(), text.end(), 'x'), 10 * 1000);
    EXPECT_NE(text.find("[w] Fee Calculation: 1\n"), std::string::npos);
    EXPECT_NE(text.find("[w] keypool added 3 keys\n"), std::string::npos);
}

TEST(WalletObject, BirthTimeOnlyMovesEarlier)
{
    WalletTestDir dir;
    const auto wallet{dir.MakeWallet("w")};
    // A fresh wallet holds the largest int64 value, so 2000 is earlier and is taken. The later
    // 3000 must leave it alone, and 1000 moves it again.
    wallet->UpdateBirthTimeIfEarlier(2000);
    EXPECT_EQ(wallet->m_birth_time, 2000);
    wallet->UpdateBirthTimeIfEarlier(3000);
    EXPECT_EQ(wallet->m_birth_time, 2000);
    wallet->UpdateBirthTimeIfEarlier(1000);
    EXPECT_EQ(wallet->m_birth_time, 1000);
}

TEST(WalletObject, TipNotificationStoresNodeTime)
{
    WalletTestDir dir;
    const auto wallet{dir.MakeWallet("w")};
    // A fixed clock allows an exact comparison. The clock is reset before the check, so the
    // expected value can come only from a time copied during updatedBlockTip(), not from a clock
    // read afterwards.
    SetMockTimeSeconds(1'800'000'123);
    wallet->updatedBlockTip();
    SetMockTimeSeconds(0);
    EXPECT_EQ(wallet->m_best_block_time, 1'800'000'123);
}

TEST(WalletObject, EncryptionViewOfAnUnencryptedWallet)
{
    WalletTestDir dir;
    const auto wallet{dir.MakeWallet("w")};
    // The start value 99 is one the callback cannot leave behind for an empty key, so a size of 0
    // afterwards shows that the callback really ran.
    size_t key_size{99};
    EXPECT_TRUE(wallet->WithEncryptionKey([&](const CKeyingMaterial& key) {
        key_size = key.size();
        AssertLockHeld(wallet->cs_wallet);
        return true;
    }));
    EXPECT_EQ(key_size, 0U);
    // The callback's own result is handed back, so false here means that the callback refused and
    // not that a key was missing.
    EXPECT_FALSE(wallet->WithEncryptionKey([](const CKeyingMaterial&) { return false; }));
}

TEST(WalletObject, EncryptionViewOfALockedWallet)
{
    WalletTestDir dir;
    const auto wallet{dir.MakeWallet("w")};
    // A master-key record makes the wallet encrypted; no key was decrypted, so it is locked.
    WITH_LOCK(wallet->cs_wallet, wallet->m_master_keys.emplace(1, wallet::CMasterKey{}));
    EXPECT_TRUE(wallet->HasEncryptionKeys());
    EXPECT_TRUE(wallet->IsLocked());
    // The callback runs on a locked wallet too, and gets an empty key just as on an unencrypted
    // one. Code that has to tell the two apart must ask HasEncryptionKeys() or IsLocked(), since
    // the key's size does not show it.
    EXPECT_TRUE(wallet->WithEncryptionKey([](const CKeyingMaterial& key) { return key.empty(); }));
}

TEST(WalletObject, HashContainersHaveKeysOfTheirOwn)
{
    WalletTestDir dir;
    const auto a{dir.MakeWallet("a")};
    const auto b{dir.MakeWallet("b")};
    // Equal hashes of both values under two independent random keys happen with chance 2^-128.
    const Txid txid{SpendTx(1)->GetHash()};
    // A second value keeps the test from failing by chance: both values have to collide between
    // the two wallets before an expectation fails, and a match on one alone is accepted.
    const Txid other{SpendTx(2)->GetHash()};
    LOCK2(a->cs_wallet, b->cs_wallet);
    EXPECT_FALSE(a->mapWallet.hash_function()(txid) == b->mapWallet.hash_function()(txid) &&
                 a->mapWallet.hash_function()(other) == b->mapWallet.hash_function()(other));
    const COutPoint outpoint{txid, 0};
    EXPECT_FALSE(a->m_tx_spends.hash_function()(outpoint) == b->m_tx_spends.hash_function()(outpoint) &&
                 a->m_tx_spends.hash_function()(COutPoint{other, 0}) == b->m_tx_spends.hash_function()(COutPoint{other, 0}));
}

TEST(WalletObject, DetachWithoutHandlerReturnsAtOnce)
{
    // Without a chain: a wait would need the chain, which would stop the process.
    WalletTestDir dir;
    // The second call checks that detaching can be repeated when there is nothing left to detach.
    const auto offline{dir.MakeWallet("offline")};
    offline->DetachChainNotifications();
    offline->DetachChainNotifications();

    WalletTestNode node{/*blocks=*/1};
    const auto online{dir.MakeWallet("online", &node.Chain())};
    // This wallet has a chain, so a wait would be possible, but no handler was attached and there
    // is nothing to wait for. Five seconds is a loose limit that leaves room for a slow machine.
    // The chain pointer has to survive the detach.
    const auto start{SteadyClock::now()};
    online->DetachChainNotifications();
    EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds{5});
    EXPECT_EQ(&online->chain(), &node.Chain());
}

TEST(WalletObjectDeathTest, BrokenPreconditionsStopTheProcess)
{
    // In this style the test program is started again for each death statement and runs the test
    // up to that point, so the code before the statement is executed in the child as well. This
    // avoids forking a process that may already have several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    WalletTestDir dir;
    // The second argument is matched against the child's error output, so the test asks for the
    // particular check that failed, not just for some crash. Here the wallet is destroyed while a
    // receiver is still connected to NotifyUnload.
    EXPECT_DEATH(
        {
            auto wallet{dir.MakeWallet("listened")};
            wallet->NotifyUnload.connect([] {});
            wallet.reset();
        },
        "NotifyUnload");
    // The wallet is made without a chain pointer, so chain() has nothing to return a reference to
    // and stops.
    EXPECT_DEATH(
        {
            const auto wallet{dir.MakeWallet("chainless")};
            wallet->chain();
        },
        "m_chain");
    // The lock is taken first so that the missing height is the one precondition broken. Without a
    // call to SetLastBlockProcessedInMem() the wallet has no height to give.
    EXPECT_DEATH(
        {
            const auto wallet{dir.MakeWallet("unprocessed")};
            LOCK(wallet->cs_wallet);
            wallet->GetLastBlockHeight();
        },
        "m_last_block_processed_height");
}

TEST(WalletObject, ReceiverDisconnectedBeforeDestructionIsFine)
{
    WalletTestDir dir;
    auto wallet{dir.MakeWallet("w")};
    int calls{0};
    // The connection has to be kept, because destroying the wallet requires that no receiver is
    // left. With the reset before the disconnect the process would stop, as the death test above
    // shows.
    boost::signals2::connection connection{wallet->NotifyUnload.connect([&] { ++calls; })};
    wallet->NotifyUnload();
    connection.disconnect();
    wallet.reset();
    EXPECT_EQ(calls, 1);
}

// ---------------------------------------------------------------------------------------------
// Flags

TEST(WalletFlags, LoadKeepsTheWordOrRefusesIt)
{
    struct Case {
        uint64_t flags;
        bool accepted;
    };
    // An unknown bit among the low 32 is tolerated, while an unknown bit among the high 32 makes
    // the whole word unacceptable, even beside known flags. For example 0x1400000000 is
    // 0x1000000000 (bit 36, unknown) plus 0x400000000 (bit 34, the descriptors flag), and it is
    // refused as a whole.
    const std::vector<Case> cases{
        {0x0, true},
        {0x80000000, true},   // unassigned low bit: kept
        {0xF00000007, true},  // every known flag
        {0x7FFFFFF8, true},   // every unassigned low bit
        {0x1000000000, false}, // bit 36
        {0x8000000000000000, false},
        {0x1400000000, false}, // bit 36 beside a known flag
    };
    WalletTestDir dir;
    const auto wallet{dir.MakeWallet("w")};
    // This acceptable word is loaded before each case and differs from every word in the table.
    // After a refusal the wallet must still show it, which proves that a refused word is not taken
    // over in part.
    constexpr uint64_t EARLIER{0x100000001};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        ASSERT_TRUE(wallet->LoadWalletFlags(EARLIER));
        EXPECT_EQ(wallet->LoadWalletFlags(c.flags), c.accepted);
        EXPECT_EQ(wallet->GetWalletFlags(), c.accepted ? c.flags : EARLIER);
    }
    // Loading writes nothing.
    EXPECT_FALSE(StoredFlags(*wallet));
}

TEST(WalletFlags, InitWritesFirstThenSetsTheWord)
{
    WalletTestDir dir;
    const auto wallet{dir.MakeWallet("w")};
    // The two flags are 0x400000000 and 0x200000000, together 0x600000000. Memory and store must
    // both hold that sum.
    wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET);
    EXPECT_EQ(wallet->GetWalletFlags(), 0x600000000U);
    EXPECT_EQ(StoredFlags(*wallet), 0x600000000U);
    EXPECT_TRUE(wallet->IsWalletFlagSet(wallet::WALLET_FLAG_BLANK_WALLET));
    EXPECT_FALSE(wallet->IsWalletFlagSet(wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS));

    const auto refused{dir.MakeWallet("refused")};
    {
        // The inner block limits the refusal to this one call, so that the second attempt below
        // can write. The ADD_FAILURE after the call is needed because a call that returned
        // normally would otherwise pass unnoticed.
        RefuseWrites hook;
        try {
            refused->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, "InitWalletFlags: writing wallet flags failed");
        }
    }
    EXPECT_EQ(refused->GetWalletFlags(), 0U);
    EXPECT_FALSE(StoredFlags(*refused));
    // The word is still 0, so creation may try again.
    refused->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
    EXPECT_EQ(StoredFlags(*refused), 0x400000000U);
}

TEST(WalletFlagsDeathTest, InitPreconditions)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    WalletTestDir dir;
    // Loading answers false to a word with bit 36, but creation treats the same word as a caller's
    // error and stops the process.
    EXPECT_DEATH(
        {
            const auto wallet{dir.MakeWallet("too_new")};
            wallet->InitWalletFlags(0x1000000000);
        },
        "IsAcceptableWalletFlagWord");
    // The first call leaves a nonzero word in memory, and that alone stops the second, although it
    // asks for the very same flags.
    EXPECT_DEATH(
        {
            const auto wallet{dir.MakeWallet("twice")};
            wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
            wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        },
        "m_wallet_flags == 0");
}

TEST(WalletFlags, SetAndUnsetWriteTheWholeWord)
{
    WalletTestDir dir;
    const auto wallet{dir.MakeWallet("w")};
    // An unassigned low bit from the stored word travels with every later write.
    ASSERT_TRUE(wallet->LoadWalletFlags(0x80000000 | wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET));

    // The loaded word is 0x80000000 + 0x400000000 + 0x200000000 = 0x680000000. Setting the reuse
    // flag adds 1, unsetting it takes the 1 away, and clearing the blank flag removes 0x200000000,
    // which leaves 0x480000000. The bit 0x80000000 stays through all three writes.
    wallet->SetWalletFlag(wallet::WALLET_FLAG_AVOID_ADDRESS_REUSE);
    EXPECT_EQ(StoredFlags(*wallet), 0x680000001U);
    wallet->UnsetWalletFlag(wallet::WALLET_FLAG_AVOID_ADDRESS_REUSE);
    EXPECT_EQ(StoredFlags(*wallet), 0x680000000U);
    {
        wallet::WalletBatch batch{wallet->GetDatabase()};
        wallet->UnsetBlankWalletFlag(batch);
    }
    EXPECT_EQ(StoredFlags(*wallet), 0x480000000U);
    EXPECT_FALSE(wallet->IsWalletFlagSet(wallet::WALLET_FLAG_BLANK_WALLET));

    // A refused write names the operation, and memory keeps the stored word.
    struct Case {
        const char* text;
        void (*run)(CWallet&);
    };
    // The first two rows call the forms without a batch and still expect the names ending in
    // WithDB, because those forms pass the work on. Every row would change the word 0x480000000 if
    // it succeeded: two set a flag that is clear, one clears a flag that is set. An update of
    // memory before the write would therefore show.
    const std::vector<Case> cases{
        {"SetWalletFlagWithDB: writing wallet flags failed", [](CWallet& w) { w.SetWalletFlag(wallet::WALLET_FLAG_EXTERNAL_SIGNER); }},
        {"UnsetWalletFlagWithDB: writing wallet flags failed", [](CWallet& w) { w.UnsetWalletFlag(wallet::WALLET_FLAG_DESCRIPTORS); }},
        {"SetWalletFlagWithDB: writing wallet flags failed", [](CWallet& w) {
             wallet::WalletBatch batch{w.GetDatabase()};
             w.SetWalletFlagWithDB(batch, wallet::WALLET_FLAG_BLANK_WALLET);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RefuseWrites hook;
        try {
            c.run(*wallet);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, c.text);
        }
        EXPECT_EQ(wallet->GetWalletFlags(), 0x480000000U);
    }
    EXPECT_EQ(StoredFlags(*wallet), 0x480000000U);
}

TEST(WalletFlags, LegacyAndLowRFollowTheirFlags)
{
    struct Case {
        uint64_t flags;
        bool legacy;
        bool grind;
    };
    // Two independent rules: a wallet is legacy while the descriptors flag is clear, and it grinds
    // for low R while the external signer flag is clear. The fourth row has the signer flag alone
    // and separates the two; the last shows that the blank and reuse flags affect neither.
    const std::vector<Case> cases{
        {0, true, true},
        {wallet::WALLET_FLAG_DESCRIPTORS, false, true},
        {wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS | wallet::WALLET_FLAG_EXTERNAL_SIGNER, false, false},
        {wallet::WALLET_FLAG_EXTERNAL_SIGNER, true, false},
        {wallet::WALLET_FLAG_BLANK_WALLET | wallet::WALLET_FLAG_AVOID_ADDRESS_REUSE, true, true},
    };
    WalletTestDir dir;
    const auto wallet{dir.MakeWallet("w")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        ASSERT_TRUE(wallet->LoadWalletFlags(c.flags));
        EXPECT_EQ(wallet->IsLegacy(), c.legacy);
        EXPECT_EQ(wallet->CanGrindLowR(), c.grind);
    }
}

// ---------------------------------------------------------------------------------------------
// Versions

TEST(WalletVersions, SetMinVersionRaisesAndWritesAboveEncryption)
{
    struct Case {
        int start;
        wallet::WalletFeature version;
        int after;
        std::optional<int32_t> record;
        bool logged;
    };
    // The version moves only upward, and a record is written only for a raise above 40000. From
    // 10500, a raise to 40000 is logged but leaves no record, while a raise to 60000 is logged and
    // stored. A request at or below the current version changes nothing and logs nothing.
    const std::vector<Case> cases{
        {10500, wallet::FEATURE_ENCRYPTION, 40000, std::nullopt, true},
        {10500, wallet::FEATURE_COMPRESSED_KEYS, 60000, 60000, true},
        {169900, wallet::FEATURE_BASE, 169900, std::nullopt, false},
        {60000, wallet::FEATURE_COMPRESSED_KEYS, 60000, std::nullopt, false},
        {10500, wallet::FEATURE_LATEST, 169900, 169900, true},
    };
    WalletTestDir dir;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c{cases[i]};
        SCOPED_TRACE(i);
        const auto wallet{dir.MakeWallet("w" + std::to_string(i))};
        // The start version without a record, as a load takes it.
        WITH_LOCK(wallet->cs_wallet, wallet->LoadMinVersion(c.start));
        // The capture starts after the version is loaded, so it holds what SetMinVersion() logs
        // and nothing from the setup.
        LogCapture log;
        wallet->SetMinVersion(c.version);
        EXPECT_EQ(WITH_LOCK(wallet->cs_wallet, return wallet->GetVersion()), c.after);
        EXPECT_EQ(StoredMinVersion(*wallet), c.record);
        EXPECT_EQ(CountLines(log, strprintf("[w%d] Setting minversion to %d\n", i, static_cast<int>(c.version))), c.logged ? 1U : 0U);
        if (!c.logged) {
            EXPECT_TRUE(log.lines.empty());
        }
    }

    // A record the store refuses leaves the version as it was, so that none is shown that a restart
    // would not find; one that needs no record is raised all the same.
    const auto wallet{dir.MakeWallet("refused")};
    // The refusal lasts to the end of the test and so covers both calls. The first needs a record
    // and stays at 10500; the second, to 40000, needs none and goes through.
    RefuseWrites hook;
    LogCapture log;
    wallet->SetMinVersion(wallet::FEATURE_LATEST);
    EXPECT_EQ(WITH_LOCK(wallet->cs_wallet, return wallet->GetVersion()), wallet::FEATURE_BASE);
    EXPECT_EQ(CountLines(log, "[refused] Storing minversion 169900 failed; the version stays 10500\n"), 1U);
    wallet->SetMinVersion(wallet::FEATURE_ENCRYPTION);
    EXPECT_EQ(WITH_LOCK(wallet->cs_wallet, return wallet->GetVersion()), wallet::FEATURE_ENCRYPTION);
    EXPECT_EQ(StoredMinVersion(*wallet), std::nullopt);
}

TEST(WalletVersions, SetMinVersionThroughTheGivenBatch)
{
    WalletTestDir dir;
    const auto wallet{dir.MakeWallet("w")};
    {
        wallet::WalletBatch batch{wallet->GetDatabase()};
        ASSERT_TRUE(batch.TxnBegin());
        // The version in memory is raised once the write into the batch has succeeded. Aborting
        // the transaction later does not lower it again, so a caller that aborts is left with a
        // version that is not in the store.
        wallet->SetMinVersion(wallet::FEATURE_HD, &batch);
        ASSERT_TRUE(batch.TxnAbort());
    }
    // The record went into the aborted transaction; memory keeps the version.
    EXPECT_EQ(StoredMinVersion(*wallet), std::nullopt);
    EXPECT_EQ(WITH_LOCK(wallet->cs_wallet, return wallet->GetVersion()), wallet::FEATURE_HD);
}

TEST(WalletVersions, UpgradeWalletCases)
{
    // A requested version of 0 stands for the newest. The log line is written here without its
    // wallet prefix, and record stays empty where the upgrade must not store anything.
    struct Case {
        const char* name;
        int start;
        int requested;
        bool ok;
        int after;
        std::optional<int32_t> record;
        std::string error;
        std::string log_line;
        //! The store refuses the upgrade's writes.
        bool refused{false};
    };
    // The order of the rows matters: wallets are named after their index, and the "not stored" row
    // expects "[u1]" in its error text, so a row put before it breaks that text. A request between
    // known versions falls to the one below: 165000 ends at 159900, though the log shows the
    // number asked for. A request below the current version is reported as a downgrade, even 100,
    // which matches no version at all.
    const std::vector<Case> cases{
        {"newest on the newest", 169900, 0, true, 169900, std::nullopt, "", "Performing wallet upgrade to 169900\n"},
        {"not stored", 139900, 0, false, 139900, std::nullopt,
         "Error: The upgrade could not be stored: a write to the wallet file of [u1] failed: disk I/O error",
         "Performing wallet upgrade to 169900\n", true},
        {"pre-split keypool needed", 130000, 150000, false, 130000, std::nullopt,
         "Cannot upgrade a non HD split wallet from version 130000 to version 150000 without upgrading to support pre-split keypool. Please use version 169900 or no version specified.",
         "Allowing wallet upgrade up to 150000\n"},
        {"known version", 139900, 159900, true, 159900, 159900, "", "Allowing wallet upgrade up to 159900\n"},
        {"rounded down", 139900, 165000, true, 159900, 159900, "", "Allowing wallet upgrade up to 165000\n"},
        {"downgrade", 169900, 100000, false, 169900, std::nullopt,
         "Cannot downgrade wallet from version 169900 to version 100000. Wallet version unchanged.",
         "Allowing wallet upgrade up to 100000\n"},
        {"newest from the base", 10500, 0, true, 169900, 169900, "", "Performing wallet upgrade to 169900\n"},
        {"split wallet to the newest", 139900, 169900, true, 169900, 169900, "", "Allowing wallet upgrade up to 169900\n"},
        {"below every version", 10500, 100, false, 10500, std::nullopt,
         "Cannot downgrade wallet from version 10500 to version 100. Wallet version unchanged.", "Allowing wallet upgrade up to 100\n"},
    };
    WalletTestDir dir;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c{cases[i]};
        SCOPED_TRACE(c.name);
        const auto wallet{dir.MakeWallet("u" + std::to_string(i))};
        WITH_LOCK(wallet->cs_wallet, wallet->LoadMinVersion(c.start));
        LogCapture log;
        bilingual_str error;
        // The optional lets a single row install the refusal, and it is removed right after the
        // upgrade so that the checks run on a normal store.
        std::optional<RefuseWrites> refused;
        if (c.refused) refused.emplace();
        EXPECT_EQ(wallet->UpgradeWallet(c.requested, error), c.ok);
        refused.reset();
        EXPECT_EQ(error.original, c.error);
        EXPECT_EQ(error.translated, c.error);
        EXPECT_EQ(WITH_LOCK(wallet->cs_wallet, return wallet->GetVersion()), c.after);
        EXPECT_EQ(StoredMinVersion(*wallet), c.record);
        // The check on an empty capture has to stop the test, because the next line reads the
        // first element. Later log lines are not compared.
        ASSERT_FALSE(log.lines.empty());
        EXPECT_EQ(log.lines[0], strprintf("[u%d] %s", i, c.log_line));
    }
}

TEST(WalletVersions, AssignMissingOrderPositionsWorkedExample)
{
    WalletTestDir dir;
    const auto wallet{dir.MakeWallet("w")};
    LOCK(wallet->cs_wallet);
    struct Record {
        unsigned char fill;
        uint32_t time;
        int64_t pos;
        int64_t expected;
    };
    // A position of -1 means none was assigned. By time received, the record of time 100 comes
    // first and gets 0, which pushes the stored 0 of time 200 up to 1; time 300 then gets 2, and
    // the next free position is 3. The records are listed out of time order so that insertion
    // order cannot give the same result.
    const std::vector<Record> records{{1, 200, 0, 1}, {2, 300, -1, 2}, {3, 100, -1, 0}};
    for (const Record& r : records) {
        wallet::CWalletTx& wtx{AddRecord(*wallet, SpendTx(r.fill), wallet::TxStateInactive{})};
        wtx.m_time_received = r.time;
        wtx.m_order_pos = r.pos;
    }
    EXPECT_EQ(wallet->AssignMissingOrderPositions(), wallet::DBErrors::LOAD_OK);
    EXPECT_EQ(wallet->m_next_order_pos, 3);
    EXPECT_EQ(StoredOrderPosNext(*wallet), 3);
    for (const Record& r : records) {
        SCOPED_TRACE(int{r.fill});
        const Txid txid{SpendTx(r.fill)->GetHash()};
        EXPECT_EQ(wallet->GetWalletTx(txid)->m_order_pos, r.expected);
        // Every record was rewritten with its new position.
        wallet::CWalletTx stored{nullptr, wallet::TxStateInactive{}};
        // Reading the record back from the database shows that the new position was stored and not
        // just set in memory. The object is created with a null transaction because reading the
        // value fills it in.
        std::optional<DataStream> value{ReadWalletRecord(wallet->GetDatabase(), wallet::DBKeys::TX, txid)};
        ASSERT_TRUE(value);
        *value >> stored;
        EXPECT_EQ(stored.m_order_pos, r.expected);
        EXPECT_EQ(stored.m_time_received, r.time);
    }
}

TEST(WalletVersions, AssignMissingOrderPositionsKeepsSpacedPositions)
{
    WalletTestDir dir;
    const auto wallet{dir.MakeWallet("w")};
    LOCK(wallet->cs_wallet);
    // Positions 4 and 9 stay; nothing is newly assigned, so no record changes and the next is 10.
    wallet::CWalletTx& a{AddRecord(*wallet, SpendTx(1), wallet::TxStateInactive{})};
    // The gaps before 4 and between 4 and 9 are not closed. The next position is one above the
    // highest in use, 9 + 1 = 10. AddRecord() writes nothing, so a stored transaction record
    // afterwards could come only from a needless rewrite.
    a.m_time_received = 10;
    a.m_order_pos = 4;
    wallet::CWalletTx& b{AddRecord(*wallet, SpendTx(2), wallet::TxStateInactive{})};
    b.m_time_received = 20;
    b.m_order_pos = 9;
    EXPECT_EQ(wallet->AssignMissingOrderPositions(), wallet::DBErrors::LOAD_OK);
    EXPECT_EQ(a.m_order_pos, 4);
    EXPECT_EQ(b.m_order_pos, 9);
    EXPECT_EQ(wallet->m_next_order_pos, 10);
    EXPECT_FALSE(ReadWalletRecord(wallet->GetDatabase(), wallet::DBKeys::TX, a.GetHash()));

    // A missing position before them shifts both; a refused rewrite fails the load.
    wallet::CWalletTx& c{AddRecord(*wallet, SpendTx(3), wallet::TxStateInactive{})};
    // No position is set here, so the new record still counts as missing one. Its time 5 places it
    // before the other two, which forces rewrites that the hook then refuses.
    c.m_time_received = 5;
    {
        RefuseWrites hook;
        EXPECT_EQ(wallet->AssignMissingOrderPositions(), wallet::DBErrors::LOAD_FAIL);
    }
}

// ---------------------------------------------------------------------------------------------
// Wallet transactions

TEST(WalletTransactions, DepthAndMaturity)
{
    WalletTestNode node;
    const CScript payout{WalletTestForeignScript(0x44)};
    ASSERT_TRUE(node.Mine(1, payout));
    const CBlockIndex* mined{node.Tip()};
    const CBlock block{node.ReadBlock(*mined)};
    WalletTestDir dir;
    const auto wallet{dir.MakeWallet("w", &node.Chain())};
    LOCK(wallet->cs_wallet);
    // Depth is counted from the wallet's own last processed block, so this has to be set before
    // the first depth call; otherwise the process stops. The node's tip is not followed by itself
    // here, which is why the test sets it again after mining.
    wallet->SetLastBlockProcessedInMem(mined->nHeight, mined->GetBlockHash());

    // Depth is the last processed height minus the block's height plus one, so the newest block
    // has depth 1. A coinbase needs depth 101 to be spendable, which leaves 101 - 1 = 100 blocks.
    wallet::CWalletTx& coinbase{AddRecord(*wallet, block.vtx.at(0), wallet::TxStateConfirmed{mined->GetBlockHash(), mined->nHeight, 0})};
    EXPECT_EQ(wallet->GetTxDepthInMainChain(coinbase), 1);
    EXPECT_EQ(wallet->GetTxBlocksToMaturity(coinbase), 100);
    EXPECT_TRUE(wallet->IsTxImmatureCoinBase(coinbase));

    struct Case {
        const char* name;
        wallet::TxState state;
        int depth;
    };
    // A conflict with a block gives a negative depth, counted the same way from the conflicting
    // block. States without a usable block give 0, so 0 alone does not tell a mempool transaction
    // from an abandoned one.
    const std::vector<Case> cases{
        {"confirmed in the last block", wallet::TxStateConfirmed{mined->GetBlockHash(), mined->nHeight, 1}, 1},
        {"conflicted by the last block", wallet::TxStateBlockConflicted{mined->GetBlockHash(), mined->nHeight}, -1},
        {"in mempool", wallet::TxStateInMempool{}, 0},
        {"inactive", wallet::TxStateInactive{false}, 0},
        {"abandoned", wallet::TxStateInactive{true}, 0},
        {"unrecognized", wallet::TxStateUnrecognized{uint256::ONE, 5}, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The offset by index gives each case its own txid; with a repeated one the map would
        // refuse the insertion. None of these is a coinbase, so blocks to maturity is 0 even at
        // depth 1 or below.
        const wallet::CWalletTx& wtx{AddRecord(*wallet, SpendTx(static_cast<unsigned char>(10 + i)), cases[i].state)};
        EXPECT_EQ(wallet->GetTxDepthInMainChain(wtx), cases[i].depth);
        EXPECT_EQ(wallet->GetTxBlocksToMaturity(wtx), 0);
        EXPECT_FALSE(wallet->IsTxImmatureCoinBase(wtx));
    }

    // A hundred blocks on, the coinbase is at depth 101 and mature.
    ASSERT_TRUE(node.Mine(100, WalletTestForeignScript(0x11)));
    wallet->SetLastBlockProcessedInMem(node.Tip()->nHeight, node.Tip()->GetBlockHash());
    EXPECT_EQ(wallet->GetTxDepthInMainChain(coinbase), 101);
    EXPECT_EQ(wallet->GetTxBlocksToMaturity(coinbase), 0);
    EXPECT_FALSE(wallet->IsTxImmatureCoinBase(coinbase));
    // One block earlier it still waits for one.
    wallet->SetLastBlockProcessedInMem(node.Tip()->nHeight - 1, node.Tip()->pprev->GetBlockHash());
    EXPECT_EQ(wallet->GetTxBlocksToMaturity(coinbase), 1);
}

TEST(WalletTransactionsDeathTest, DepthNeedsKnownHeights)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    WalletTestDir dir;
    // The last processed height is set, so the stop comes from the transaction's own height of -1.
    // Without the check the formula would give 10 - (-1) + 1 = 12, a plausible but wrong depth.
    EXPECT_DEATH(
        {
            const auto wallet{dir.MakeWallet("loaded")};
            LOCK(wallet->cs_wallet);
            wallet->SetLastBlockProcessedInMem(10, uint256::ONE);
            // A loaded state whose height was never refreshed.
            const wallet::CWalletTx& wtx{AddRecord(*wallet, SpendTx(1), wallet::TxStateConfirmed{uint256::ONE, -1, 0})};
            wallet->GetTxDepthInMainChain(wtx);
        },
        "confirmed_block_height >= 0");
}

TEST(WalletTransactions, ConfirmationAssumedAboveTheBackgroundHeight)
{
    WalletTestDir dir;
    const auto wallet{dir.MakeWallet("w")};
    LOCK(wallet->cs_wallet);
    const wallet::CWalletTx& at5{AddRecord(*wallet, SpendTx(1), wallet::TxStateConfirmed{uint256::ONE, 5, 0})};
    const wallet::CWalletTx& at6{AddRecord(*wallet, SpendTx(2), wallet::TxStateConfirmed{uint256::ONE, 6, 0})};
    const wallet::CWalletTx& pool{AddRecord(*wallet, SpendTx(3), wallet::TxStateInMempool{})};
    const wallet::CWalletTx& conflicted{AddRecord(*wallet, SpendTx(4), wallet::TxStateBlockConflicted{uint256::ONE, 9})};

    struct Case {
        int marker;
        bool at5, at6;
    };
    // A confirmation is assumed when its height is strictly above the marker: with 5, the block at
    // height 6 is assumed and the one at 5 is not. With -1 the answer is false for all. The
    // conflicted record has height 9, above every marker used, and still answers false because it
    // is not confirmed.
    for (const Case& c : std::vector<Case>{{-1, false, false}, {5, false, true}, {0, true, true}, {6, false, false}}) {
        SCOPED_TRACE(c.marker);
        wallet->m_background_validated_height = c.marker;
        EXPECT_EQ(wallet->IsTxConfirmationAssumed(at5), c.at5);
        EXPECT_EQ(wallet->IsTxConfirmationAssumed(at6), c.at6);
        EXPECT_FALSE(wallet->IsTxConfirmationAssumed(pool));
        EXPECT_FALSE(wallet->IsTxConfirmationAssumed(conflicted));
    }
}

TEST(WalletTransactions, LookupAndOrderPositions)
{
    WalletTestDir dir;
    const auto wallet{dir.MakeWallet("w")};
    LOCK(wallet->cs_wallet);
    EXPECT_EQ(wallet->GetWalletTx(SpendTx(1)->GetHash()), nullptr);
    const wallet::CWalletTx& wtx{AddRecord(*wallet, SpendTx(1), wallet::TxStateInMempool{})};
    // The addresses are compared, not the contents: the lookup has to give the map's own record,
    // so a change to that record is visible through every pointer to it.
    EXPECT_EQ(wallet->GetWalletTx(SpendTx(1)->GetHash()), &wtx);

    // Without a batch: each allocation stores the next position at once.
    EXPECT_EQ(wallet->AllocateOrderPos(), 0);
    EXPECT_EQ(StoredOrderPosNext(*wallet), 1);
    EXPECT_EQ(wallet->AllocateOrderPos(), 1);
    EXPECT_EQ(StoredOrderPosNext(*wallet), 2);

    // With a batch: the write belongs to the batch's transaction.
    {
        wallet::WalletBatch batch{wallet->GetDatabase()};
        ASSERT_TRUE(batch.TxnBegin());
        // The counter in memory advances even though the transaction is aborted: the store stays
        // at 2 while memory moves to 3. Position 2 is not handed out again by this wallet object.
        EXPECT_EQ(wallet->AllocateOrderPos(&batch), 2);
        ASSERT_TRUE(batch.TxnAbort());
    }
    EXPECT_EQ(StoredOrderPosNext(*wallet), 2);
    EXPECT_EQ(wallet->m_next_order_pos, 3);
    {
        wallet::WalletBatch batch{wallet->GetDatabase()};
        ASSERT_TRUE(batch.TxnBegin());
        // The batch stores the whole counter and not a step, so one committed write brings the
        // store from 2 straight to 4 and makes up for the aborted one.
        EXPECT_EQ(wallet->AllocateOrderPos(&batch), 3);
        ASSERT_TRUE(batch.TxnCommit());
    }
    EXPECT_EQ(StoredOrderPosNext(*wallet), 4);

    // A failed write is not reported: the position is still handed out.
    {
        RefuseWrites hook;
        // Position 4 is returned and memory moves to 5, while the store still names 4 as the next
        // position. The caller gets no sign of this difference.
        EXPECT_EQ(wallet->AllocateOrderPos(), 4);
    }
    EXPECT_EQ(StoredOrderPosNext(*wallet), 4);
    EXPECT_EQ(wallet->m_next_order_pos, 5);
}

} // namespace
} // namespace wallet_object_tests
