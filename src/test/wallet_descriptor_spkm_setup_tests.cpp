// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/scriptpubkeyman_descriptor.h>

#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <script/descriptor.h>
#include <test/util/chainselect.h>
#include <test/util/exception_text.h>
#include <test/util/wallet.h>
#include <test/util/wallet_storage.h>
#include <test/util/walletdb.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wallet_descriptor_spkm_setup_tests {

using wallet::DescriptorScriptPubKeyMan;

// The master key made from the seed of 32 bytes 0x5a.
CExtKey SetupRoot()
{
    const std::vector<unsigned char> seed(32, 0x5a);
    CExtKey root;
    root.FromSeed(std::as_bytes(std::span{seed}));
    return root;
}

// The ML-DSA-44 descriptors of SetupRoot(), their checksums computed with an independent
// implementation of the checksum.
const std::map<std::pair<ChainType, bool>, std::string> MLDSA44_TEXTS{
    {{ChainType::REGTEST, false}, "mldsa(trB6nMbsSD2SBxuhNbnfhUERcxpcbLTqYDNK62gwRDen6toSs9GgRcqPtyAHq57P4XwDgk8GqZ2NwW73FNGD6p6a25VuhUUwHSQvr18f3pzRS2A/44h/1h/0h/0/*)#6wfgv0jq"},
    {{ChainType::REGTEST, true}, "mldsa(trB6nMbsSD2SBxuhNbnfhUERcxpcbLTqYDNK62gwRDen6toSs9GgRcqPtyAHq57P4XwDgk8GqZ2NwW73FNGD6p6a25VuhUUwHSQvr18f3pzRS2A/44h/1h/0h/1/*)#t6vf36zc"},
    {{ChainType::MAIN, false}, "mldsa(xqiMjkdBivJxiwzAZALaZATpLhCjYxXQBeX8bHRejMZwiKnCoJ8ezcH5Ju1RXeXPvrFvAQ5wTBS3bf5hvBt9qCmcjt8HbHgrsnNAbzR1DmapBBA/44h/0h/0h/0/*)#uexdxrdt"},
    {{ChainType::MAIN, true}, "mldsa(xqiMjkdBivJxiwzAZALaZATpLhCjYxXQBeX8bHRejMZwiKnCoJ8ezcH5Ju1RXeXPvrFvAQ5wTBS3bf5hvBt9qCmcjt8HbHgrsnNAbzR1DmapBBA/44h/0h/0h/1/*)#ddrvmkan"},
};

//! The records of the type added since before.
int Added(const std::map<std::string, int>& before, const std::map<std::string, int>& after, const std::string& type)
{
    // A type absent from the map counts as 0, so the first record of a type (no entry before, 1
    // after) gives 1. The result is negative if records of the type went away.
    const auto count = [&](const std::map<std::string, int>& counts) {
        const auto it{counts.find(type)};
        return it == counts.end() ? 0 : it->second;
    };
    return count(after) - count(before);
}

// The first four bytes of the key's id as 8 hex digits. DescriptorStringsPublicAndPrivate needs
// them to spell out the key origin that opens a public text, as in [fingerprint/84h/1h/0h].
std::string Fingerprint(const CExtKey& root)
{
    const CKeyID id{root.key.GetPubKey().GetID()};
    return HexStr(std::span{id.begin(), 4});
}

//! The extended key at the hardened path below root.
CExtKey Derived(const CExtKey& root, const std::vector<uint32_t>& hardened_steps)
{
    // Works on a copy, so root stays as it is, and an empty list of steps gives back the root
    // itself.
    CExtKey key{root};
    for (const uint32_t step : hardened_steps) {
        CExtKey child;
        // Setting the top bit marks the step as hardened: 84 (0x54) becomes 0x80000054, so callers
        // pass the plain numbers. A failed step is recorded without ending the function, since the
        // fatal ASSERT macros cannot be used in a function that returns a value.
        EXPECT_TRUE(key.Derive(child, step | 0x80000000U));
        key = child;
    }
    return key;
}

// Gives each test its own database, storage and master key. The members depend on their order: the
// database opens under wallet_path from the base class, storage is built on the open database, and
// destruction runs in reverse, so storage goes before the database it refers to.
class DescriptorSetupTest : public WalletDbTestDir, public ::testing::Test
{
protected:
    // Declared first so that it is in place before root is made and is torn down after every other
    // member.
    SigningContextGuard signing;
    std::unique_ptr<wallet::SQLiteDatabase> db{OpenTestSQLiteDatabase(wallet_path)};
    TestWalletStorage storage{*db};
    const CExtKey root{SetupRoot()};

    //! Sets up a new manager inside one committed transaction.
    std::unique_ptr<DescriptorScriptPubKeyMan> NewManager(OutputType type, bool internal, int64_t keypool = 3)
    {
        // The default keypool of 3 is what the tests' numbers rest on: a fresh manager covers the
        // indexes 0, 1 and 2 and announces three scripts.
        auto spkm{std::make_unique<DescriptorScriptPubKeyMan>(storage, keypool)};
        wallet::WalletBatch batch{*db};
        // Set-up writes several records through the caller's batch and leaves the transaction to
        // the caller. It must therefore be begun before and committed after, or the records would
        // not stand or fall together.
        EXPECT_TRUE(batch.TxnBegin());
        EXPECT_TRUE(spkm->SetupDescriptorGeneration(batch, root, type, internal));
        EXPECT_TRUE(batch.TxnCommit());
        return spkm;
    }

    // The descriptor as the manager holds it, with the master public key followed by the full
    // hardened path. GetDescriptorString gives another form, which starts from the account key.
    std::string PublicText(const DescriptorScriptPubKeyMan& spkm)
    {
        // The descriptor belongs to the state under cs_key_manager, so the lock is held until the
        // text has been made.
        LOCK(spkm.cs_key_manager);
        return spkm.GetWalletDescriptor().descriptor->ToString();
    }
};

} // namespace wallet_descriptor_spkm_setup_tests

using wallet_descriptor_spkm_setup_tests::DescriptorSetupTest;

// Runs 2 chains x 6 types x 2 sides, 24 managers in all, against a single database. Records pile
// up from case to case, which is why each check compares counts taken before and after rather than
// absolute ones.
TEST_F(DescriptorSetupTest, SetupWritesKeyDescriptorCacheAndFlagForEveryType)
{
    using namespace wallet_descriptor_spkm_setup_tests;
    struct Case {
        OutputType type;
        std::string prefix, purpose, suffix;
        bool mldsa;
    };
    const std::vector<Case> cases{
        {OutputType::LEGACY, "pkh(", "/44h", ")", false},
        {OutputType::P2SH_SEGWIT, "sh(wpkh(", "/49h", "))", false},
        {OutputType::BECH32, "wpkh(", "/84h", ")", false},
        {OutputType::BECH32M, "tr(", "/86h", ")", false},
        {OutputType::MLDSA87, "mldsa87(", "/87h", ")", true},
        {OutputType::MLDSA44, "mldsa(", "/44h", ")", true},
    };
    for (const ChainType chain : {ChainType::MAIN, ChainType::REGTEST}) {
        // The chain has to be selected before the manager is made and before the expected text is
        // built: the encoding of the extended key and the coin step (0h on main, 1h on regtest)
        // both follow it.
        const SelectedChain selected{chain};
        for (const Case& c : cases) {
            for (const bool internal : {false, true}) {
                SCOPED_TRACE(FormatOutputType(c.type) + (internal ? " change on " : " receive on ") + ChainTypeToString(chain));
                const auto before{WalletRecordTypeCounts(*db)};
                // Set again for every case, because the set-up before it cleared the flag. Without
                // this the check that the flag is gone would prove nothing after the first case.
                storage.m_flags |= wallet::WALLET_FLAG_BLANK_WALLET;
                // The announcements are keyed by the manager's address. The manager of the
                // previous case has been destroyed and a new one may get the same address, so old
                // entries could be mistaken for its own.
                storage.m_announced.clear();
                const auto spkm{NewManager(c.type, internal)};
                const std::string expected{AppendDescriptorChecksum(c.prefix + EncodeExtendedPubKey(root.ToExtPubKey()) + c.purpose +
                                                                    (chain == ChainType::MAIN ? "/0h" : "/1h") + "/0h" +
                                                                    (internal ? "/1" : "/0") + "/*" + c.suffix)};
                EXPECT_EQ(PublicText(*spkm), expected);
                // The expected text above goes through the same key encoding and checksum code as
                // the manager. The fixed texts do not, so they also catch a change that would
                // alter both sides alike.
                if (const auto fixed{MLDSA44_TEXTS.find({chain, internal})}; c.type == OutputType::MLDSA44 && fixed != MLDSA44_TEXTS.end()) {
                    EXPECT_EQ(PublicText(*spkm), fixed->second);
                }

                // One key, one descriptor (with the derived range), the cache of the derived indexes
                // and the flag word without the blank flag, all committed together.
                const auto after{WalletRecordTypeCounts(*db)};
                EXPECT_EQ(Added(before, after, wallet::DBKeys::WALLETDESCRIPTORKEY), 1);
                EXPECT_EQ(Added(before, after, wallet::DBKeys::WALLETDESCRIPTOR), 1);
                // ML-DSA keys are cached one record per index, so a keypool of 3 gives 3 records.
                // The other types add none of this kind.
                EXPECT_EQ(Added(before, after, wallet::DBKeys::WALLETDESCRIPTORMLDSACACHE), c.mldsa ? 3 : 0);
                // One record whatever the keypool size: the three indexes share the key at the end
                // of the hardened steps.
                EXPECT_EQ(Added(before, after, wallet::DBKeys::WALLETDESCRIPTORLHCACHE), 1);
                EXPECT_FALSE(storage.IsWalletFlagSet(wallet::WALLET_FLAG_BLANK_WALLET));
                // Compares the stored flag word with the one in memory, so a flag cleared only in
                // memory would fail here.
                EXPECT_EQ(ReadWalletRecordAs<uint64_t>(*db, wallet::DBKeys::FLAGS), storage.m_flags);
                const auto stored{ReadWalletRecordAs<wallet::WalletDescriptor>(*db, wallet::DBKeys::WALLETDESCRIPTOR, spkm->GetID())};
                ASSERT_TRUE(stored);
                // The end is exclusive: 3 means that the indexes 0, 1 and 2 are covered, matching
                // the three scripts announced.
                EXPECT_EQ(stored->range_end, 3);
                EXPECT_EQ(stored->descriptor->ToString(), expected);
                EXPECT_EQ(storage.m_announced[spkm.get()].size(), 3U);
                EXPECT_TRUE(spkm->HavePrivateKeys());

                // A second set-up is refused and writes nothing.
                const auto full{WalletRecordTypeCounts(*db)};
                wallet::WalletBatch batch{*db};
                // Asks for another type or side than the manager has, since internal is flipped,
                // so a set-up that wrongly went through would show in the text compared below.
                EXPECT_FALSE(spkm->SetupDescriptorGeneration(batch, SetupRoot(), OutputType::BECH32, !internal));
                EXPECT_EQ(WalletRecordTypeCounts(*db), full);
                EXPECT_EQ(PublicText(*spkm), expected);
            }
        }
    }
    // The other tests of this fixture expect the coin step 1h, as in the path 84h/1h/0h, so
    // regtest must be the selected chain when this one ends.
    SelectChainParams(ChainType::REGTEST);
}

// Covers two ways for a set-up to come to nothing: the caller aborts after it succeeded, and the
// key cannot be encrypted because no master key is there. The last part shows that the manager
// refused in the second way can still be set up.
TEST_F(DescriptorSetupTest, SetupIsOneTransactionAndLeavesNoTraceWhenItFails)
{
    using namespace wallet_descriptor_spkm_setup_tests;
    // Aborting the caller's transaction leaves the store as it was.
    const auto empty{WalletRecordTypeCounts(*db)};
    {
        // Lives in this block only. The abort undoes the records and not the state in memory, so
        // the rest of the test goes on with a new manager.
        DescriptorScriptPubKeyMan spkm{storage, 3};
        wallet::WalletBatch batch{*db};
        ASSERT_TRUE(batch.TxnBegin());
        ASSERT_TRUE(spkm.SetupDescriptorGeneration(batch, root, OutputType::MLDSA44, false));
        ASSERT_TRUE(batch.TxnAbort());
    }
    EXPECT_EQ(WalletRecordTypeCounts(*db), empty);

    // Locked encrypted wallet: the key cannot be stored.
    storage.m_encrypted = true;
    // Made while storage says encrypted but has no master key, which is how these tests express a
    // locked wallet.
    DescriptorScriptPubKeyMan spkm{storage, 3};
    {
        wallet::WalletBatch batch{*db};
        EXPECT_EQ(ExceptionText([&] { spkm.SetupDescriptorGeneration(batch, root, OutputType::BECH32, false); }),
                  "SetupDescriptorGeneration: writing descriptor master private key failed");
    }
    // The failed call must leave neither a descriptor nor a key behind, because a manager that has
    // a descriptor refuses to be set up again.
    EXPECT_TRUE(spkm.GetID().IsNull());
    EXPECT_FALSE(spkm.HavePrivateKeys());

    // Unlocks the wallet. The parentheses matter: they give 32 bytes of 0x42, where braces would
    // give the two bytes 32 and 0x42.
    storage.m_master_key = CKeyingMaterial(32, 0x42);
    {
        wallet::WalletBatch batch{*db};
        EXPECT_TRUE(spkm.SetupDescriptorGeneration(batch, root, OutputType::BECH32, false));
    }
    // Counted from the empty store, so exactly 1 also shows that neither the aborted nor the
    // refused attempt left an encrypted key record.
    EXPECT_EQ(Added(empty, WalletRecordTypeCounts(*db), wallet::DBKeys::WALLETDESCRIPTORCKEY), 1);
    EXPECT_TRUE(spkm.HaveCryptedKeys());
}

// Fails one chosen write in the middle of a set-up, then repeats the set-up on the same manager
// and counts what reached the database.
TEST_F(DescriptorSetupTest, FailedDescriptorWriteKeepsNoKeySoARetryStoresIt)
{
    using namespace wallet_descriptor_spkm_setup_tests;
    // The descriptor record fails (the write after the key's) and the wallet aborts its transaction:
    // nothing may stay in memory either, or a second attempt would take the key as stored already.
    const auto empty{WalletRecordTypeCounts(*db)};
    DescriptorScriptPubKeyMan spkm{storage, 3};
    {
        wallet::WalletBatch batch{*db};
        ASSERT_TRUE(batch.TxnBegin());
        int writes{0};
        // Returning true makes the write fail. Because of the &&, the counter moves only at WRITE
        // points: the first write (the key) passes, the second (the descriptor) fails and later
        // ones pass again. The counter is captured by reference and so has to be declared before
        // the hook.
        ScopedSQLiteTestHook hook{[&](wallet::SQLiteTestPoint p) { return p == wallet::SQLiteTestPoint::WRITE && ++writes == 2; }};
        EXPECT_EQ(ExceptionText([&] { spkm.SetupDescriptorGeneration(batch, root, OutputType::MLDSA87, false); }),
                  "SetupDescriptorGeneration: writing descriptor failed");
        // The exception does not end the transaction. The caller has to abort it, or the key
        // record written first would still be pending.
        EXPECT_TRUE(batch.TxnAbort());
    }
    EXPECT_TRUE(spkm.GetID().IsNull());
    EXPECT_FALSE(spkm.HavePrivateKeys());
    EXPECT_EQ(WalletRecordTypeCounts(*db), empty);

    {
        wallet::WalletBatch batch{*db};
        ASSERT_TRUE(batch.TxnBegin());
        EXPECT_TRUE(spkm.SetupDescriptorGeneration(batch, root, OutputType::MLDSA87, false));
        ASSERT_TRUE(batch.TxnCommit());
    }
    const auto after{WalletRecordTypeCounts(*db)};
    // The count must be 1 and not 0: had the manager kept the key in memory after the failure, the
    // retry would have stored a descriptor without its key.
    EXPECT_EQ(Added(empty, after, wallet::DBKeys::WALLETDESCRIPTORKEY), 1);
    EXPECT_EQ(Added(empty, after, wallet::DBKeys::WALLETDESCRIPTOR), 1);
    EXPECT_EQ(Added(empty, after, wallet::DBKeys::WALLETDESCRIPTORMLDSACACHE), 3);
}

// Checks the rule for replacing a descriptor: same id, and for a ranged one a new range that
// contains the current one. Refusals must give the same reason from CheckDescriptorUpdate and, as
// an exception, from UpdateWalletDescriptor.
TEST_F(DescriptorSetupTest, UpdateTakesOnlyTheSameDescriptorWithAWiderRange)
{
    using namespace wallet_descriptor_spkm_setup_tests;
    wallet::WalletDescriptor current{wallet::GenerateWalletDescriptor(root.ToExtPubKey(), OutputType::BECH32, false)};
    current.range_start = 0;
    // The end is exclusive, so the messages below speak of [0,999].
    current.range_end = 1000;
    DescriptorScriptPubKeyMan spkm{storage, current, 3};

    FlatSigningProvider keys;
    std::string error;
    // A plain public key has no wildcard, so the parsed descriptor is not ranged. The last
    // argument lets the text come without a checksum.
    auto fixed_desc{ParseDescriptor("wpkh(" + HexStr(root.key.GetPubKey()) + ")", keys, error, false)};
    ASSERT_EQ(fixed_desc.size(), 1U) << error;
    wallet::WalletDescriptor fixed;
    // The id has to be computed before the next line moves the descriptor out of the vector and
    // leaves a null pointer there.
    fixed.id = DescriptorIdHash(*fixed_desc.front());
    fixed.descriptor = std::move(fixed_desc.front());
    fixed.range_end = 1;

    // An empty error stands for an update that must be accepted.
    struct Case {
        std::string name;
        bool same;
        int32_t start, end;
        std::string error;
    };
    const std::vector<Case> cases{
        {"wider", true, 0, 1200, ""},
        {"same range", true, 0, 1000, ""},
        {"later start", true, 10, 1200, "new range must include current range = [0,999]"},
        {"earlier end", true, 0, 500, "new range must include current range = [0,999]"},
        {"other descriptor", false, 0, 1200, "can only update matching descriptor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wallet::WalletDescriptor update{c.same ? current : wallet::GenerateWalletDescriptor(root.ToExtPubKey(), OutputType::BECH32, true)};
        update.range_start = c.start;
        update.range_end = c.end;
        std::string why;
        EXPECT_EQ(spkm.CheckDescriptorUpdate(update, why), c.error.empty());
        EXPECT_EQ(why, c.error);
        if (!c.error.empty()) {
            // Only refused updates are applied. An accepted one would widen the range to [0,1200)
            // and change what the later cases are measured against, whereas a refused one leaves
            // the current range at [0,999].
            EXPECT_EQ(ExceptionText([&] { spkm.UpdateWalletDescriptor(update); }), "UpdateWalletDescriptor: " + c.error);
        }
    }

    // A descriptor that is not ranged is taken whatever its range.
    DescriptorScriptPubKeyMan single{storage, fixed, 3};
    wallet::WalletDescriptor moved{fixed};
    // The range [5,6) does not contain the current [0,1), so a ranged descriptor would be refused
    // here.
    moved.range_start = 5;
    moved.range_end = 6;
    std::string why;
    EXPECT_TRUE(single.CheckDescriptorUpdate(moved, why));
    EXPECT_TRUE(why.empty());
}

// Follows an update through its stages: the scripts are dropped at once, come back with the next
// top-up, and the stored record changes only when something writes it.
TEST_F(DescriptorSetupTest, UpdateForgetsDerivedScriptsKeepsKeysAndAnnouncesItsTime)
{
    using namespace wallet_descriptor_spkm_setup_tests;
    const auto spkm{NewManager(OutputType::BECH32, false)};
    // A copy, so that announcements made by the later top-up cannot change the set being checked.
    const std::set<CScript> derived{storage.m_announced[spkm.get()]};
    ASSERT_EQ(derived.size(), 3U);
    std::optional<int64_t> announced_time;
    // The slot writes to a local variable by reference, and the value is read right after the
    // update, so the signal has to be raised before UpdateWalletDescriptor returns. An empty
    // optional would mean that it never was.
    spkm->NotifyFirstKeyTimeChanged.connect([&](const wallet::ScriptPubKeyMan* who, int64_t time) {
        EXPECT_EQ(who, spkm.get());
        announced_time = time;
    });

    wallet::WalletDescriptor update;
    {
        LOCK(spkm->cs_key_manager);
        update = spkm->GetWalletDescriptor();
    }
    update.range_end = 5;
    update.creation_time = 1234;
    spkm->UpdateWalletDescriptor(update);
    EXPECT_EQ(announced_time, 1234);
    EXPECT_EQ(spkm->GetTimeFirstKey(), 1234);
    // Between the update and the next top-up the manager does not recognize even its own earlier
    // scripts, so a caller must not leave out the top-up.
    for (const CScript& script : derived) EXPECT_EQ(spkm->IsMine(script), wallet::ISMINE_NO);
    EXPECT_TRUE(spkm->HavePrivateKeys());

    // The wallet tops up next; the scripts come back from the kept keys and cache, now to the new end.
    EXPECT_TRUE(spkm->TopUp());
    for (const CScript& script : derived) EXPECT_EQ(spkm->IsMine(script), wallet::ISMINE_SPENDABLE);
    // Five, not the keypool size of 3: the top-up covers the whole range [0,5) set by the update.
    EXPECT_EQ(spkm->GetScriptPubKeys().size(), 5U);

    // The record follows only when written.
    update.creation_time = 99;
    update.range_end = 6;
    spkm->UpdateWalletDescriptor(update);
    // The 1234 reached the database with the top-up. The second update has changed only the
    // descriptor in memory.
    EXPECT_EQ(ReadWalletRecordAs<wallet::WalletDescriptor>(*db, wallet::DBKeys::WALLETDESCRIPTOR, spkm->GetID())->creation_time, 1234);
    spkm->WriteDescriptor();
    EXPECT_EQ(ReadWalletRecordAs<wallet::WalletDescriptor>(*db, wallet::DBKeys::WALLETDESCRIPTOR, spkm->GetID())->creation_time, 99);
    // Fails every write until the end of the test, so nothing that needs the database may follow.
    ScopedSQLiteTestHook hook{[](wallet::SQLiteTestPoint p) { return p == wallet::SQLiteTestPoint::WRITE; }};
    EXPECT_EQ(ExceptionText([&] { spkm->WriteDescriptor(); }), "WriteDescriptor: writing descriptor failed");
}

// Compares the two forms of text for a manager with keys, without keys, encrypted and without a
// descriptor.
TEST_F(DescriptorSetupTest, DescriptorStringsPublicAndPrivate)
{
    using namespace wallet_descriptor_spkm_setup_tests;
    const auto spkm{NewManager(OutputType::BECH32, false)};
    const CExtKey account{Derived(root, {84, 1, 0})};

    // The public text names the account key with its origin, read from the cache.
    std::string text;
    ASSERT_TRUE(spkm->GetDescriptorString(text, /*priv=*/false));
    EXPECT_EQ(text, AppendDescriptorChecksum("wpkh([" + Fingerprint(root) + "/84h/1h/0h]" + EncodeExtendedPubKey(account.ToExtPubKey()) + "/0/*)"));
    // The private text names the master private key.
    ASSERT_TRUE(spkm->GetDescriptorString(text, /*priv=*/true));
    EXPECT_EQ(text, AppendDescriptorChecksum("wpkh(" + EncodeExtendedKey(root) + "/84h/1h/0h/0/*)"));

    // Watch-only: public only.
    wallet::WalletDescriptor watched;
    {
        LOCK(spkm->cs_key_manager);
        watched = spkm->GetWalletDescriptor();
    }
    // The copied descriptor brings its cache along, which is why the public text works although
    // this manager has no key.
    DescriptorScriptPubKeyMan watch_only{storage, watched, 3};
    EXPECT_TRUE(watch_only.GetDescriptorString(text, false));
    EXPECT_FALSE(watch_only.GetDescriptorString(text, true));

    // Encrypted: private only while unlocked.
    storage.m_encrypted = true;
    storage.m_master_key = CKeyingMaterial(32, 0x42);
    DescriptorScriptPubKeyMan encrypted{storage, watched, 3};
    // Has to happen while the master key is set, since the key is encrypted as it is added.
    encrypted.AddDescriptorKey(root.key, root.key.GetPubKey());
    EXPECT_TRUE(encrypted.GetDescriptorString(text, true));
    EXPECT_EQ(text, AppendDescriptorChecksum("wpkh(" + EncodeExtendedKey(root) + "/84h/1h/0h/0/*)"));
    // Clearing the master key locks the wallet again. The private text is then refused, while the
    // public one still comes from the cache.
    storage.m_master_key.clear();
    EXPECT_FALSE(encrypted.GetDescriptorString(text, true));
    EXPECT_TRUE(encrypted.GetDescriptorString(text, false));

    // A manager without a descriptor has no text.
    DescriptorScriptPubKeyMan empty{storage, 3};
    EXPECT_FALSE(empty.GetDescriptorString(text, false));
}

TEST_F(DescriptorSetupTest, UpgradeDescriptorCacheOnceAndOnlyWhenUnlocked)
{
    using namespace wallet_descriptor_spkm_setup_tests;
    // Builds a manager straight from a generated descriptor, with neither set-up nor top-up. Its
    // cache starts empty, so the upgrade has something to do.
    const auto make = [&](OutputType type, bool with_key) {
        auto spkm{std::make_unique<DescriptorScriptPubKeyMan>(storage, wallet::GenerateWalletDescriptor(root.ToExtPubKey(), type, false), 3)};
        if (with_key) spkm->AddDescriptorKey(root.key, root.key.GetPubKey());
        return spkm;
    };
    // The lambda returns by value, so the result can be used after the lock is released.
    const auto hardened = [](const DescriptorScriptPubKeyMan& spkm) {
        LOCK(spkm.cs_key_manager);
        return spkm.GetWalletDescriptor().cache.LastHardenedXpubs();
    };
    // Indexing the temporary map gives 0 for a type without records, so no separate lookup is
    // needed.
    const auto lh_records = [&] { return WalletRecordTypeCounts(*db)[wallet::DBKeys::WALLETDESCRIPTORLHCACHE]; };

    const auto spkm{make(OutputType::BECH32, true)};
    // Flag set: nothing happens.
    storage.m_flags |= wallet::WALLET_FLAG_HARDENED_XPUBS_CACHED;
    spkm->UpgradeDescriptorCache();
    EXPECT_TRUE(hardened(*spkm).empty());
    // The complement is taken at 64 bits, so just this one flag is cleared and the upgrade can
    // run.
    storage.m_flags &= ~uint64_t{wallet::WALLET_FLAG_HARDENED_XPUBS_CACHED};

    // Upgrade: the account key is cached and written.
    spkm->UpgradeDescriptorCache();
    const auto cached{hardened(*spkm)};
    ASSERT_EQ(cached.size(), 1U);
    EXPECT_EQ(cached.begin()->second, Derived(root, {84, 1, 0}).ToExtPubKey());
    EXPECT_EQ(lh_records(), 1);
    // Once cached, a second run writes nothing.
    const auto records{WalletRecordTypeCounts(*db)};
    spkm->UpgradeDescriptorCache();
    EXPECT_EQ(WalletRecordTypeCounts(*db), records);

    // Without the key the hardened steps cannot be taken.
    EXPECT_EQ(ExceptionText([&] { make(OutputType::MLDSA44, false)->UpgradeDescriptorCache(); }), "Unable to expand descriptor");

    // A failed write throws and leaves the cache without the entry.
    const auto failing{make(OutputType::MLDSA87, true)};
    {
        // Limited to this block, so that writes work again for the encrypted manager below.
        ScopedSQLiteTestHook hook{[](wallet::SQLiteTestPoint p) { return p == wallet::SQLiteTestPoint::WRITE; }};
        EXPECT_EQ(ExceptionText([&] { failing->UpgradeDescriptorCache(); }), "UpgradeDescriptorCache: writing cache items failed");
    }
    EXPECT_TRUE(hardened(*failing).empty());

    // Locked: nothing happens until the next unlock.
    storage.m_encrypted = true;
    storage.m_master_key = CKeyingMaterial(32, 0x42);
    // Made while the master key is set, because adding the key needs it; the wallet is locked only
    // afterwards.
    const auto encrypted{make(OutputType::BECH32M, true)};
    storage.m_master_key.clear();
    // A locked wallet is no error: the call returns without throwing and can be repeated after the
    // unlock.
    encrypted->UpgradeDescriptorCache();
    EXPECT_TRUE(hardened(*encrypted).empty());
    storage.m_master_key = CKeyingMaterial(32, 0x42);
    encrypted->UpgradeDescriptorCache();
    EXPECT_EQ(hardened(*encrypted).size(), 1U);
}

TEST_F(DescriptorSetupTest, WatchOnlyManagerDerivesFromExtendedPublicKeys)
{
    using namespace wallet_descriptor_spkm_setup_tests;
    // A descriptor of public keys alone (as an external signer gives): a top-up derives from the
    // extended public key and caches it, while an ML-DSA one cannot derive without the secret.
    const std::string account{EncodeExtendedPubKey(Derived(root, {84, 1, 0}).ToExtPubKey())};
    struct Case {
        std::string text;
        bool derives;
    };
    const std::vector<Case> cases{
        {"wpkh(" + account + "/0/*)", true},
        {"tr(" + account + "/1/*)", true},
        {"mldsa(" + account + "/0/*)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptor(c.text, keys, error, /*require_checksum=*/false)};
        ASSERT_EQ(parsed.size(), 1U) << error;
        wallet::WalletDescriptor wd;
        // Taken before the move, which empties the pointer it reads through.
        wd.id = DescriptorIdHash(*parsed.front());
        wd.descriptor = std::move(parsed.front());
        DescriptorScriptPubKeyMan spkm{storage, wd, 3};
        const auto before{WalletRecordTypeCounts(*db)};
        EXPECT_EQ(spkm.TopUp(), c.derives);
        EXPECT_EQ(spkm.GetScriptPubKeys().size(), c.derives ? 3U : 0U);
        // One record serves all three scripts, since the steps below the cached key are not
        // hardened. The failed ML-DSA top-up must write nothing.
        EXPECT_EQ(Added(before, WalletRecordTypeCounts(*db), wallet::DBKeys::WALLETDESCRIPTORCACHE), c.derives ? 1 : 0);
    }
}
