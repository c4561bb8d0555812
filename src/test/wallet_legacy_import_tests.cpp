// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/wallet.h>

#include <addresstype.h>
#include <key.h>
#include <outputtype.h>
#include <script/script.h>
#include <script/solver.h>
#include <test/util/wallet.h>
#include <test/util/walletdb.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet_legacy_import_tests {
namespace {

using wallet::CWallet;

// Checks how CWallet passes legacy imports on to its legacy script manager, and how a wallet with
// the descriptors flag refuses them. The tests build wallets in a test directory through the
// fixture, take the wallet lock, create the legacy manager, import through the wallet and then
// read the result back from the manager and the address book. The manager is created before the
// imports because they end up in it. A descriptor wallet goes through the same kinds of call as
// the counterpart, where nothing may be created or labelled.
class LegacyImportTest : public ::testing::Test
{
protected:
    // Returns null if MakeWallet does, without touching any flags, so callers assert the pointer
    // before they lock cs_wallet.
    std::unique_ptr<CWallet> NewWallet(const std::string& name, uint64_t flags)
    {
        std::unique_ptr<CWallet> w{dir.MakeWallet(name)};
        if (w) w->InitWalletFlags(flags);
        return w;
    }

    SigningContextGuard signing;
    // Tests keep their wallets as locals, so those are destroyed before this directory is.
    WalletTestDir dir;
};

TEST_F(LegacyImportTest, LegacyWalletGetsOneManagerOnEveryLegacySlot)
{
    std::unique_ptr<CWallet> wallet{NewWallet("legacy", wallet::WALLET_FLAG_BLANK_WALLET)};
    ASSERT_TRUE(wallet);
    LOCK(wallet->cs_wallet);
    wallet::LegacyScriptPubKeyMan* legacy{wallet->GetOrCreateLegacyScriptPubKeyMan()};
    ASSERT_NE(legacy, nullptr);
    // Three types times two directions make six lookups, and all must give the same pointer.
    for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}) {
        for (const bool internal : {false, true}) EXPECT_EQ(wallet->GetScriptPubKeyMan(type, internal), legacy);
    }
    EXPECT_EQ(wallet->GetScriptPubKeyMan(OutputType::MLDSA44, false), nullptr);
    // Six filled slots still count as one manager: the list holds distinct managers, not slots.
    EXPECT_EQ(wallet->GetAllScriptPubKeyMans().size(), 1U);
    // Asking again makes no second one.
    EXPECT_EQ(wallet->GetOrCreateLegacyScriptPubKeyMan(), legacy);
    EXPECT_EQ(wallet->GetOrCreateLegacyDataSPKM(), legacy);
    EXPECT_EQ(wallet->GetAllScriptPubKeyMans().size(), 1U);

    std::unique_ptr<CWallet> descriptors{NewWallet("descriptors", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET)};
    ASSERT_TRUE(descriptors);
    LOCK(descriptors->cs_wallet);
    // Both calls return null, and the empty list below shows that neither left a manager behind.
    EXPECT_EQ(descriptors->GetOrCreateLegacyScriptPubKeyMan(), nullptr);
    EXPECT_EQ(descriptors->GetOrCreateLegacyDataSPKM(), nullptr);
    EXPECT_TRUE(descriptors->GetAllScriptPubKeyMans().empty());
}

TEST_F(LegacyImportTest, ImportsReachTheLegacyManagerAndLabelValidDestinations)
{
    // Separate random keys keep the imports apart: the first goes in with its private key, the
    // second by public key, the third only through its witness script.
    const CKey key{GenerateRandomKey()};
    const CPubKey watched{GenerateRandomKey().GetPubKey()};
    const CPubKey labelled{GenerateRandomKey().GetPubKey()};
    const CScript redeem{ScriptForDestination(PKHash{watched})};
    const CScript p2wpkh{ScriptForDestination(WitnessV0KeyHash{labelled})};
    const CScript no_address{CScript{} << OP_RETURN};

    // A descriptor wallet has no legacy manager: every import refuses.
    std::unique_ptr<CWallet> descriptors{NewWallet("descriptors", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET)};
    ASSERT_TRUE(descriptors);
    {
        LOCK(descriptors->cs_wallet);
        EXPECT_FALSE(descriptors->ImportScripts({redeem}, 100));
        EXPECT_FALSE(descriptors->ImportPrivKeys({{key.GetPubKey().GetID(), key}}, 100));
        EXPECT_FALSE(descriptors->ImportPubKeys({{watched.GetID(), false}}, {{watched.GetID(), watched}}, {}, false, 100));
        EXPECT_FALSE(descriptors->ImportScriptPubKeys("label", {p2wpkh}, false, true, 100));
        // The last call asked for a label, but a refused import must leave the address book empty.
        EXPECT_TRUE(descriptors->m_address_book.empty());
    }

    std::unique_ptr<CWallet> wallet{NewWallet("legacy", wallet::WALLET_FLAG_BLANK_WALLET)};
    ASSERT_TRUE(wallet);
    LOCK(wallet->cs_wallet);
    wallet::LegacyScriptPubKeyMan* legacy{wallet->GetOrCreateLegacyScriptPubKeyMan()};
    ASSERT_NE(legacy, nullptr);

    EXPECT_TRUE(wallet->ImportScripts({redeem}, 100));
    EXPECT_TRUE(legacy->HaveCScript(CScriptID{redeem}));
    EXPECT_TRUE(wallet->ImportPrivKeys({{key.GetPubKey().GetID(), key}}, 100));
    EXPECT_TRUE(legacy->HaveKey(key.GetPubKey().GetID()));
    EXPECT_EQ(wallet->IsMine(ScriptForDestination(PKHash{key.GetPubKey()})), wallet::ISMINE_SPENDABLE);
    EXPECT_TRUE(wallet->ImportPubKeys({{watched.GetID(), false}}, {{watched.GetID(), watched}}, {}, false, 100));
    EXPECT_TRUE(legacy->HaveWatchOnly(ScriptForRawPubKey(watched)));
    // Only the public key was imported, so the wallet recognises the script without being able to
    // spend from it.
    EXPECT_EQ(wallet->IsMine(ScriptForRawPubKey(watched)), wallet::ISMINE_WATCH_ONLY);

    // A failed manager import labels nothing.
    {
        // The guard lives only in this block, so the same import can succeed further down.
        SQLiteWriteCounter refuse_first{{1}};
        EXPECT_FALSE(wallet->ImportScriptPubKeys("label", {p2wpkh}, false, true, 100));
    }
    EXPECT_EQ(wallet->FindAddressBookEntry(WitnessV0KeyHash{labelled}), nullptr);

    // Without apply_label the scripts are watched but get no entry.
    EXPECT_TRUE(wallet->ImportScriptPubKeys("label", {p2wpkh}, false, false, 100));
    EXPECT_TRUE(legacy->HaveWatchOnly(p2wpkh));
    EXPECT_TRUE(wallet->m_address_book.empty());

    // With it, only the script that has a valid destination gets a receive entry.
    EXPECT_TRUE(wallet->ImportScriptPubKeys("label", {p2wpkh, no_address}, false, true, 100));
    // p2wpkh is already watched from the call before; importing it again still returns true and
    // now adds the label. Two scripts went in and one entry came out.
    ASSERT_EQ(wallet->m_address_book.size(), 1U);
    const wallet::CAddressBookData* entry{wallet->FindAddressBookEntry(WitnessV0KeyHash{labelled})};
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->label, "label");
    EXPECT_EQ(entry->purpose, wallet::AddressPurpose::RECEIVE);
}

} // namespace
} // namespace wallet_legacy_import_tests
