// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/wallet.h>

#include <key.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <test/util/wallet.h>
#include <test/util/walletdb.h>
#include <uint256.h>
#include <util/translation.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace wallet_keymanagers_tests {
namespace {

using wallet::CWallet;
using wallet::DescriptorScriptPubKeyMan;
using wallet::ScriptPubKeyMan;

/** A watch-only wpkh descriptor over a new random extended public key; ranged, public derivation. */
wallet::WalletDescriptor WatchOnlyDescriptor(bool internal)
{
    // A new key on each call gives each descriptor its own id, so a test can add two managers for
    // the same side and still tell them apart.
    const CKey seed{GenerateRandomKey()};
    CExtKey root;
    root.FromSeed(std::as_bytes(std::span{seed.begin(), seed.end()}));
    const std::string text{"wpkh(" + EncodeExtendedPubKey(root.ToExtPubKey()) + (internal ? "/1/*)" : "/0/*)")};
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptor(text, keys, error, /*require_checksum=*/false)};
    // A gtest ASSERT needs a function returning void, so this check cannot stop the helper; it
    // adds the parser's message to the failure.
    EXPECT_EQ(parsed.size(), 1U) << error;
    wallet::WalletDescriptor desc;
    // The id is computed before the next line moves the descriptor out, because the moved-from
    // pointer no longer refers to it.
    desc.id = DescriptorIdHash(*parsed.front());
    desc.descriptor = std::move(parsed.front());
    return desc;
}

/** A key manager whose answers the test sets, counting the top-ups it was asked for. */
class ScriptedManager final : public ScriptPubKeyMan
{
public:
    // The byte becomes the id through the same uint256 conversion the tests use, so a manager made
    // with 1 is later addressed as uint256{1}.
    ScriptedManager(wallet::WalletStorage& storage, unsigned char id) : ScriptPubKeyMan{storage}, m_id{id} {}
    uint256 GetID() const override { return m_id; }
    bool IsInActiveKeypool(const CScript&) const override { return false; }
    std::optional<int64_t> GetOldestKeyPoolTime() const override { return oldest; }
    bool TopUp(unsigned int) override
    {
        // Counted before the scripted result is returned, so a top-up that reports failure is
        // counted too.
        ++top_ups;
        return top_up_ok;
    }
    bool IsHD() const override { return hd; }
    bool CanGetAddresses(bool internal) const override { return internal ? can_get_change : can_get_receive; }
    unsigned int GetKeyPoolSize() const override { return pool_size; }
    bool HaveCryptedKeys() const override { return crypted; }
    int64_t GetTimeFirstKey() const override { return first_key_time; }
    bool Upgrade(int prev_version, int new_version, bilingual_str& error) override
    {
        // Recorded before the outcome is decided, so a refused upgrade also leaves its pair of
        // versions in the list.
        upgrades.emplace_back(prev_version, new_version);
        // The error is written only on refusal; a successful call leaves the caller's string as it
        // was.
        if (!upgrade_ok) error = Untranslated("refused by manager");
        return upgrade_ok;
    }

    std::optional<int64_t> oldest{0};
    bool top_up_ok{true};
    int top_ups{0};
    bool hd{true};
    bool can_get_receive{true};
    bool can_get_change{true};
    unsigned int pool_size{0};
    bool crypted{false};
    // The largest value is neutral when the wallet keeps a minimum: storing a manager with this
    // default leaves the wallet's birth time alone.
    int64_t first_key_time{std::numeric_limits<int64_t>::max()};
    bool upgrade_ok{true};
    // One pair per Upgrade call, oldest first: the version before, then the version asked for.
    std::vector<std::pair<int, int>> upgrades;

private:
    uint256 m_id;
};

/** A descriptor wallet over a real store, and helpers that give it managers. */
class KeyManagersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        wallet = dir.MakeWallet("w");
        ASSERT_TRUE(wallet);
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        // Kept small, and set before any test adds a manager, since the top-up in AddBech32Manager
        // works with the wallet's size.
        wallet->m_keypool_size = 5;
    }

    /** A watch-only bech32 manager over a new key, loaded as from its record and topped up. */
    DescriptorScriptPubKeyMan& AddBech32Manager(bool internal) EXCLUSIVE_LOCKS_REQUIRED(wallet->cs_wallet)
    {
        const wallet::WalletDescriptor desc{WatchOnlyDescriptor(internal)};
        // The wallet owns the manager; the reference handed back is good only as long as the
        // wallet keeps it.
        DescriptorScriptPubKeyMan& spkm{wallet->LoadDescriptorScriptPubKeyMan(desc.id, desc)};
        // Topping up derives the scripts, without which FirstScript would have nothing to return.
        EXPECT_TRUE(spkm.TopUp());
        return spkm;
    }

    ScriptedManager& AddScripted(unsigned char id) EXCLUSIVE_LOCKS_REQUIRED(wallet->cs_wallet)
    {
        auto manager{std::make_unique<ScriptedManager>(*wallet, id)};
        // Taken before the move. Moving the unique_ptr passes on ownership but leaves the object
        // at its address, so the reference still holds once the wallet owns it.
        ScriptedManager& stored{*manager};
        wallet->StoreScriptPubKeyMan(uint256{id}, std::move(manager));
        return stored;
    }

    std::optional<uint256> StoredActive(OutputType type, bool internal)
    {
        // Reads the database itself, not the wallet's memory, so a test can compare the two. The
        // side selects the record name and the output type, as one byte, the rest of the key; with
        // no such record the result is nullopt.
        return ReadWalletRecordAs<uint256>(wallet->GetDatabase(), internal ? wallet::DBKeys::ACTIVEINTERNALSPK : wallet::DBKeys::ACTIVEEXTERNALSPK,
                                           static_cast<uint8_t>(type));
    }

    // Members are destroyed in reverse order, so the wallet goes first, then the directory it was
    // made in, and this guard last.
    SigningContextGuard signing;
    WalletTestDir dir;
    std::unique_ptr<CWallet> wallet;
};

// Any script of the manager will do, so the container's order does not matter. The result is a
// copy, because the local container ends with the call. The manager must have been topped up
// before.
CScript FirstScript(const DescriptorScriptPubKeyMan& spkm)
{
    const auto scripts{spkm.GetScriptPubKeys()};
    EXPECT_FALSE(scripts.empty());
    return *scripts.begin();
}

// Checks each activation both in the database and in memory, then moves one manager to the other
// side to show that it cannot hold both sides of a type.
TEST_F(KeyManagersTest, ActivationWritesTheRecordAndKeepsOneSidePerType)
{
    LOCK(wallet->cs_wallet);
    DescriptorScriptPubKeyMan& receive{AddBech32Manager(false)};
    DescriptorScriptPubKeyMan& change{AddBech32Manager(true)};
    int signals{0};
    wallet->NotifyCanGetAddressesChanged.connect([&] { ++signals; });

    LogCapture log;
    wallet->AddActiveScriptPubKeyMan(receive.GetID(), OutputType::BECH32, false);
    wallet->AddActiveScriptPubKeyMan(change.GetID(), OutputType::BECH32, true);
    // One signal for each of the two activations.
    EXPECT_EQ(signals, 2);
    EXPECT_TRUE(log.Contains(strprintf("[w] Setting spkMan to active: id = %s, type = bech32, internal = false", receive.GetID().ToString())));
    EXPECT_EQ(StoredActive(OutputType::BECH32, false), receive.GetID());
    EXPECT_EQ(StoredActive(OutputType::BECH32, true), change.GetID());

    EXPECT_EQ(wallet->GetScriptPubKeyMan(OutputType::BECH32, false), &receive);
    EXPECT_EQ(wallet->GetScriptPubKeyMan(OutputType::BECH32, true), &change);
    // A type with no active manager gives a null pointer, not an error.
    EXPECT_EQ(wallet->GetScriptPubKeyMan(OutputType::MLDSA87, false), nullptr);
    EXPECT_EQ(wallet->GetScriptPubKeyManById(change.GetID()), &change);
    EXPECT_EQ(wallet->GetScriptPubKeyManById(uint256{7}), nullptr);
    EXPECT_EQ(wallet->GetActiveScriptPubKeyMans(), (std::set<ScriptPubKeyMan*>{&receive, &change}));
    // The answer is an optional bool with three outcomes: false for receive, true for change, and
    // nullopt for a manager that is not active, as seen further down.
    EXPECT_EQ(wallet->IsInternalScriptPubKeyMan(&receive), false);
    EXPECT_EQ(wallet->IsInternalScriptPubKeyMan(&change), true);
    EXPECT_EQ(wallet->GetLegacyScriptPubKeyMan(), nullptr);
    EXPECT_EQ(wallet->GetLegacyDataSPKM(), nullptr);

    // The receive manager switched to the change side leaves the receive side of its type empty.
    wallet->LoadActiveScriptPubKeyMan(receive.GetID(), OutputType::BECH32, true);
    // The change side held the other manager until now; the load replaces it there and also clears
    // the receive entry.
    EXPECT_EQ(wallet->GetScriptPubKeyMan(OutputType::BECH32, true), &receive);
    EXPECT_EQ(wallet->GetScriptPubKeyMan(OutputType::BECH32, false), nullptr);
    EXPECT_FALSE(wallet->IsActiveScriptPubKeyMan(change));
    EXPECT_EQ(wallet->IsInternalScriptPubKeyMan(&change), std::nullopt);
    EXPECT_EQ(wallet->GetActiveScriptPubKeyMans(), (std::set<ScriptPubKeyMan*>{&receive}));

    // An id without a manager changes nothing.
    EXPECT_THROW(wallet->LoadActiveScriptPubKeyMan(uint256{9}, OutputType::MLDSA44, false), std::out_of_range);
    // The failed load must not leave an entry for its type behind.
    EXPECT_EQ(wallet->GetScriptPubKeyMan(OutputType::MLDSA44, false), nullptr);
    // Both managers still count: losing the active role does not remove a manager from the wallet.
    EXPECT_EQ(wallet->GetAllScriptPubKeyMans().size(), 2U);
}

TEST_F(KeyManagersTest, DeactivationErasesOnlyTheActiveOneAndScriptsStayFound)
{
    LOCK(wallet->cs_wallet);
    DescriptorScriptPubKeyMan& receive{AddBech32Manager(false)};
    DescriptorScriptPubKeyMan& other{AddBech32Manager(false)};
    wallet->AddActiveScriptPubKeyMan(receive.GetID(), OutputType::BECH32, false);
    // Connected after the activation above, so the count covers deactivations only: two from the
    // loop, then a third from the real one.
    int signals{0};
    wallet->NotifyCanGetAddressesChanged.connect([&] { ++signals; });

    // Not the active one of that type and side: nothing changes, the signal still comes.
    for (const auto& [id, internal] : {std::pair{other.GetID(), false}, std::pair{receive.GetID(), true}}) {
        // The first pair has the right side but the wrong id, the second the right id but the
        // wrong side. Both must match before anything is erased.
        wallet->DeactivateScriptPubKeyMan(id, OutputType::BECH32, internal);
        EXPECT_EQ(wallet->GetScriptPubKeyMan(OutputType::BECH32, false), &receive);
        EXPECT_EQ(StoredActive(OutputType::BECH32, false), receive.GetID());
    }
    EXPECT_EQ(signals, 2);

    const CScript script{FirstScript(receive)};
    LogCapture log;
    wallet->DeactivateScriptPubKeyMan(receive.GetID(), OutputType::BECH32, false);
    EXPECT_EQ(signals, 3);
    EXPECT_TRUE(log.Contains("Deactivate spkMan: id = " + receive.GetID().ToString() + ", type = bech32, internal = false"));
    EXPECT_EQ(wallet->GetScriptPubKeyMan(OutputType::BECH32, false), nullptr);
    EXPECT_EQ(StoredActive(OutputType::BECH32, false), std::nullopt);
    // Only the active entry is gone; the manager is still stored and can be found by its id.
    EXPECT_EQ(wallet->GetScriptPubKeyManById(receive.GetID()), &receive);

    // Cache entries are never removed by a deactivation.
    EXPECT_EQ(wallet->GetScriptPubKeyMansForScript(script), (std::set<ScriptPubKeyMan*>{&receive}));
    const std::vector<wallet::WalletDescriptor> parents{wallet->GetParentDescriptors(script)};
    ASSERT_EQ(parents.size(), 1U);
    EXPECT_EQ(parents[0].id, receive.GetID());
    // The same script that was just found through the cache is no longer in an active keypool,
    // since its manager is not active. The two questions have separate answers.
    EXPECT_FALSE(wallet->IsInActiveKeypool(script));
    EXPECT_TRUE(wallet->GetScriptPubKeyMansForScript(WalletTestForeignScript(3)).empty());
}

TEST_F(KeyManagersTest, FailedActiveRecordWritesLeaveMemoryAsItWas)
{
    LOCK(wallet->cs_wallet);
    DescriptorScriptPubKeyMan& receive{AddBech32Manager(false)};
    DescriptorScriptPubKeyMan& other{AddBech32Manager(false)};
    wallet->AddActiveScriptPubKeyMan(receive.GetID(), OutputType::BECH32, false);
    // Installed after the setup above, whose activation has to reach the store. From here to the
    // end of the test the hook answers true at the write point, which makes both the write and the
    // erase below fail.
    ScopedSQLiteTestHook refuse{[](wallet::SQLiteTestPoint point) { return point == wallet::SQLiteTestPoint::WRITE; }};

    try {
        wallet->AddActiveScriptPubKeyMan(other.GetID(), OutputType::BECH32, false);
        // Reached only if nothing was thrown. The try block is used in place of EXPECT_THROW so
        // that the exact message can be compared.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, "AddActiveScriptPubKeyManWithDb: writing active ScriptPubKeyMan id failed");
    }
    // A caller that catches the error still finds the earlier manager active, not the one whose
    // record could not be written.
    EXPECT_EQ(wallet->GetScriptPubKeyMan(OutputType::BECH32, false), &receive);

    try {
        wallet->DeactivateScriptPubKeyMan(receive.GetID(), OutputType::BECH32, false);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, "DeactivateScriptPubKeyMan: erasing active ScriptPubKeyMan id failed");
    }
    EXPECT_EQ(wallet->GetScriptPubKeyMan(OutputType::BECH32, false), &receive);
}

// Drives two scripted managers through changing answers and roles to show how the wallet combines
// them. The steps build on each other: roles and flags set early still count in the later sums, so
// moving a line changes the expected numbers.
TEST_F(KeyManagersTest, WalletWideAnswersOverTheManagers)
{
    // Without managers.
    EXPECT_EQ(wallet->GetOldestKeyPoolTime(), std::nullopt);
    EXPECT_FALSE(wallet->CanGetAddresses(false));
    EXPECT_FALSE(wallet->CanGetAddresses(true));
    // Needed from here on, as AddScripted requires the lock; the three queries above run without
    // it.
    LOCK(wallet->cs_wallet);
    EXPECT_FALSE(wallet->IsHD());
    // With nothing to top up, nothing has failed, so the answer is true, whereas IsHD answers
    // false for the same empty set.
    EXPECT_TRUE(wallet->TopUpKeyPool());

    ScriptedManager& first{AddScripted(1)};
    ScriptedManager& second{AddScripted(2)};
    first.oldest = 500;
    second.oldest = 300;
    // The smaller of 500 and 300. Neither manager is active yet, so stored managers count here.
    EXPECT_EQ(wallet->GetOldestKeyPoolTime(), 300);
    first.oldest = std::nullopt;
    // One manager without a time makes the whole answer unknown, even though the other still
    // reports 300.
    EXPECT_EQ(wallet->GetOldestKeyPoolTime(), std::nullopt);

    // Managers that are stored but not active give no addresses and are not HD-checked.
    EXPECT_FALSE(wallet->CanGetAddresses(false));
    EXPECT_FALSE(wallet->IsHD());
    wallet->LoadActiveScriptPubKeyMan(uint256{1}, OutputType::BECH32, false);
    // Already the default; stated so that the false answer for change below can only come from the
    // missing active change manager.
    first.can_get_change = true;
    EXPECT_TRUE(wallet->CanGetAddresses(false));
    EXPECT_FALSE(wallet->CanGetAddresses(true)); // no active change manager
    first.can_get_receive = false;
    EXPECT_FALSE(wallet->CanGetAddresses(false));
    // A type the wallet does not serve is never asked.
    wallet->LoadActiveScriptPubKeyMan(uint256{2}, OutputType::LEGACY, false);
    // The second manager would still say yes for receive, so asking it would have turned this
    // answer to true.
    EXPECT_FALSE(wallet->CanGetAddresses(false));

    // The second manager now fills two roles, legacy receive and MLDSA44 change, which matters for
    // the counts below.
    wallet->LoadActiveScriptPubKeyMan(uint256{2}, OutputType::MLDSA44, true);
    EXPECT_TRUE(wallet->IsHD());
    second.hd = false;
    // A single active manager that is not HD is enough to make the wallet's answer false.
    EXPECT_FALSE(wallet->IsHD());

    // Every active manager is topped up, also after the first one failed.
    first.top_up_ok = false;
    EXPECT_FALSE(wallet->TopUpKeyPool(7));
    EXPECT_EQ(first.top_ups, 1);
    // One call, not two, although this manager is active in two roles.
    EXPECT_EQ(second.top_ups, 1);

    first.pool_size = 4;
    second.pool_size = 6;
    // 4 + 6: the second manager's pool is added once despite its two roles.
    EXPECT_EQ(wallet->SumActiveKeyPoolSizes(), 10U);
    EXPECT_EQ(wallet->CountExternalKeypool(), 10U); // second is on the receive side of legacy too
    wallet->DeactivateScriptPubKeyMan(uint256{2}, OutputType::LEGACY, false);
    // Without its legacy role the second manager is active for change only, leaving the first
    // one's 4.
    EXPECT_EQ(wallet->CountExternalKeypool(), 4U);

    EXPECT_FALSE(wallet->AnyManagerHasCryptedKeys());
    second.crypted = true;
    EXPECT_TRUE(wallet->AnyManagerHasCryptedKeys());
    // An active manager of another kind than descriptor has no side to tell.
    EXPECT_THROW(wallet->IsInternalScriptPubKeyMan(&first), std::runtime_error);
}

TEST_F(KeyManagersTest, StoringReplacesByIdAndLowersTheBirthTime)
{
    LOCK(wallet->cs_wallet);
    ScriptedManager& first{AddScripted(1)};
    // The stored manager reports the largest value as its first key time, so the birth time has
    // not moved.
    EXPECT_EQ(wallet->m_birth_time.load(), std::numeric_limits<int64_t>::max());
    wallet->LoadActiveScriptPubKeyMan(uint256{1}, OutputType::BECH32, false);
    const CScript script{WalletTestForeignScript(1)};
    // Puts an entry in the script cache that points at the first manager, so that the replacement
    // below has something to clear.
    wallet->CacheScriptsOfManager({script}, &first);

    auto successor{std::make_unique<ScriptedManager>(*wallet, 1)};
    successor->first_key_time = 1000;
    // Taken before the move, which leaves the unique_ptr null.
    ScriptedManager* stored{successor.get()};
    // Storing under an id already in use destroys the earlier manager, so the reference to the
    // first one must not be used after this line.
    wallet->StoreScriptPubKeyMan(uint256{1}, std::move(successor));
    EXPECT_EQ(wallet->m_birth_time.load(), 1000);
    EXPECT_EQ(wallet->GetAllScriptPubKeyMans(), (std::set<ScriptPubKeyMan*>{stored}));
    // Nothing points at the destroyed manager: the active entry follows the id, the cache forgets it.
    EXPECT_EQ(wallet->GetScriptPubKeyMan(OutputType::BECH32, false), stored);
    EXPECT_TRUE(wallet->GetScriptPubKeyMansForScript(script).empty());

    // A later first key never raises the birth time.
    auto later{std::make_unique<ScriptedManager>(*wallet, 2)};
    later->first_key_time = 2000;
    wallet->StoreScriptPubKeyMan(uint256{2}, std::move(later));
    // The smaller of 1000 and 2000 stays.
    EXPECT_EQ(wallet->m_birth_time.load(), 1000);
}

TEST_F(KeyManagersTest, LoadedDescriptorsBecomeTheWalletsKindOfManager)
{
    // Shared by both wallets in the loop but never loaded into the fixture's own wallet, which is
    // why the lookup at the end finds nothing.
    const wallet::WalletDescriptor desc{WatchOnlyDescriptor(false)};
    for (const bool signer : {false, true}) {
        SCOPED_TRACE(signer);
        std::unique_ptr<CWallet> w{dir.MakeWallet(signer ? "signer" : "plain")};
        // Both arms are converted to uint64_t so that the conditional has a single type to combine
        // with the descriptor flag.
        w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | (signer ? uint64_t{wallet::WALLET_FLAG_EXTERNAL_SIGNER} : uint64_t{0}));
        w->m_keypool_size = 3;
        LOCK(w->cs_wallet);
        DescriptorScriptPubKeyMan& spkm{w->LoadDescriptorScriptPubKeyMan(desc.id, desc)};
        // The pointer cast gives null for any other class, so the comparison checks both
        // directions: the external signer kind with the flag, and not that kind without it.
        EXPECT_EQ(dynamic_cast<wallet::ExternalSignerScriptPubKeyMan*>(&spkm) != nullptr, signer);
        EXPECT_EQ(w->FindDescriptorScriptPubKeyMan(desc), &spkm);
        EXPECT_TRUE(spkm.TopUp());
        // The keypool size given to the manager is the wallet's.
        EXPECT_EQ(spkm.GetKeyPoolSize(), 3U);
        // The script can be looked up although the manager was never made active.
        EXPECT_EQ(w->GetScriptPubKeyMansForScript(FirstScript(spkm)), (std::set<ScriptPubKeyMan*>{&spkm}));
    }
    LOCK(wallet->cs_wallet);
    EXPECT_EQ(wallet->FindDescriptorScriptPubKeyMan(desc), nullptr);
}

TEST_F(KeyManagersTest, NotifiersOfActiveManagersAreForwarded)
{
    LOCK(wallet->cs_wallet);
    ScriptedManager& active{AddScripted(1)};
    ScriptedManager& inactive{AddScripted(2)};
    wallet->LoadActiveScriptPubKeyMan(uint256{1}, OutputType::MLDSA87, false);
    // Called after the activation above, so the first manager is connected and the second, merely
    // stored, is not.
    wallet->ConnectScriptPubKeyManNotifiers();
    int can_get{0};
    std::vector<bool> watchonly;
    wallet->NotifyCanGetAddressesChanged.connect([&] { ++can_get; });
    // Keeps the values received, so the check below covers both the number of calls and the
    // argument passed on.
    wallet->NotifyWatchonlyChanged.connect([&](bool have) { watchonly.push_back(have); });

    active.NotifyCanGetAddressesChanged();
    active.NotifyWatchonlyChanged(true);
    active.NotifyFirstKeyTimeChanged(&active, 1234);
    inactive.NotifyCanGetAddressesChanged();
    // 5 is lower than 1234, so the birth time would drop to it if this signal were forwarded; the
    // final check would then fail.
    inactive.NotifyFirstKeyTimeChanged(&inactive, 5);
    EXPECT_EQ(can_get, 1);
    EXPECT_EQ(watchonly, std::vector<bool>{true});
    EXPECT_EQ(wallet->m_birth_time.load(), 1234);
}

TEST_F(KeyManagersTest, UpgradeAsksEveryActiveManagerWithTheRequestedVersion)
{
    // Pointers, not references, because they are set inside the locked block and used after it.
    // The block ends before UpgradeWallet, so that call is made without the lock held here.
    ScriptedManager* active;
    ScriptedManager* inactive;
    {
        LOCK(wallet->cs_wallet);
        active = &AddScripted(1);
        inactive = &AddScripted(2);
        wallet->LoadActiveScriptPubKeyMan(uint256{1}, OutputType::BECH32, false);
        // Fixes the starting version, which the manager should then receive as the previous
        // version.
        wallet->SetMinVersion(wallet::FEATURE_HD_SPLIT);
    }
    bilingual_str error;
    // The manager gets the version asked for, not the known version it rounds down to.
    EXPECT_TRUE(wallet->UpgradeWallet(165000, error));
    EXPECT_EQ(active->upgrades, (std::vector<std::pair<int, int>>{{wallet::FEATURE_HD_SPLIT, 165000}}));
    EXPECT_TRUE(inactive->upgrades.empty());
    // The wallet itself moves to the known version, while the manager was given 165000.
    EXPECT_EQ(WITH_LOCK(wallet->cs_wallet, return wallet->GetVersion()), wallet::FEATURE_PRE_LATEST);

    active->upgrade_ok = false;
    EXPECT_FALSE(wallet->UpgradeWallet(0, error));
    // The manager's own text reaches the caller.
    EXPECT_EQ(error.original, "refused by manager");
    // A request for 0 arrives at the manager as FEATURE_LATEST, and the previous version is the
    // one left by the first upgrade. The last entry is read because the first call's pair is still
    // in the list.
    EXPECT_EQ(active->upgrades.back(), (std::pair<int, int>{wallet::FEATURE_PRE_LATEST, wallet::FEATURE_LATEST}));
}

TEST_F(KeyManagersTest, MarkDirtyInvalidatesEveryTransactionsMemos)
{
    LOCK(wallet->cs_wallet);
    for (const unsigned char fill : {1, 2}) {
        CMutableTransaction mtx;
        // The fill byte gives each transaction a different input and script, hence a different
        // txid. With equal ids the second emplace would insert nothing and only one transaction
        // would be tested.
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{fill}), 0});
        mtx.vout.emplace_back(1000, WalletTestForeignScript(fill));
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        // Piecewise construction builds the wallet transaction in place inside the map, from the
        // transaction and its state.
        auto [it, inserted]{wallet->mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(tx->GetHash()),
                                                      std::forward_as_tuple(tx, wallet::TxStateInactive{}))};
        // Both flags are set to the opposite of what MarkDirty should leave, so neither check can
        // pass on a value that was there before.
        it->second.m_cache_empty = false;
        it->second.m_change_cached = true;
    }
    wallet->MarkDirty();
    for (const auto& [txid, wtx] : wallet->mapWallet) {
        EXPECT_TRUE(wtx.m_cache_empty);
        EXPECT_FALSE(wtx.m_change_cached);
    }
}

TEST_F(KeyManagersTest, BackupCopiesTheStore)
{
    {
        LOCK(wallet->cs_wallet);
        DescriptorScriptPubKeyMan& receive{AddBech32Manager(false)};
        // Activation writes a record, so the copy is compared with a store that has wallet data in
        // it.
        wallet->AddActiveScriptPubKeyMan(receive.GetID(), OutputType::BECH32, false);
    }
    const fs::path copy_dir{dir.Path() / "copy"};
    // The target directory has to exist before the backup writes its file there.
    fs::create_directories(copy_dir);
    EXPECT_TRUE(wallet->BackupWallet(fs::PathToString(wallet::SqliteWalletFile(copy_dir))));
    // Opened as a database of its own from the new directory, so the records compared below come
    // from the copied file and not from the wallet's connection.
    std::unique_ptr<wallet::SQLiteDatabase> copy{OpenTestSQLiteDatabase(copy_dir)};
    ASSERT_TRUE(copy);
    EXPECT_EQ(ReadAllWalletDbRecords(*copy).records, ReadAllWalletDbRecords(wallet->GetDatabase()).records);
}

} // namespace
} // namespace wallet_keymanagers_tests
