// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/wallet.h>

#include <addresstype.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <pubkey.h>
#include <script/script.h>
#include <test/util/chainselect.h>
#include <test/util/killed_child.h>
#include <test/util/tempdir.h>
#include <test/util/wallet.h>
#include <test/util/wallet_managers.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace wallet_addresses_tests {
namespace {

using wallet::CWallet;

// The order carries meaning. The change-type test expects the first type here that has a manager
// when the default has none, and the child process below steps through this list with i % 3.
const std::vector<OutputType> SERVED_TYPES{OutputType::MLDSA87, OutputType::MLDSA44, OutputType::BECH32};
// These are refused when an address is requested. The change-type rules can still name them as a
// result, as the tests further down show.
const std::vector<OutputType> REFUSED_TYPES{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32M};

/** Gives a new descriptor wallet its six default managers, with a small look-ahead. */
void SetUpDefaultManagers(CWallet& w)
{
    // Set first, so that the managers are created in a wallet already marked as a descriptor
    // wallet.
    w.InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
    // Has to precede the setup below, so that the managers start with this look-ahead and not with
    // the wallet's default size.
    w.m_keypool_size = 2;
    LOCK(w.cs_wallet);
    // Six managers are the three served types on two sides, receive and change.
    w.SetupDescriptorScriptPubKeyMans();
}

/** A new wallet object over the stored wallet, loaded from its records. */
std::unique_ptr<CWallet> Reload(const WalletTestDir& dir, const std::string& name)
{
    // Whoever used the database before must have let go of it: one test resets its wallet first,
    // and the kill test waits until the child is dead. With nullptr as the chain, the wallet knows
    // just what its records tell it.
    auto w{std::make_unique<CWallet>(nullptr, name, dir.OpenDatabase(name))};
    // EXPECT and not ASSERT, as the function returns a value. After a failed load the caller still
    // gets the wallet object, with the test already marked as failed.
    EXPECT_EQ(wallet::WalletBatch{w->GetDatabase()}.LoadWallet(w.get()), wallet::DBErrors::LOAD_OK);
    return w;
}

/** A descriptor wallet with its default managers. */
class AddressesTest : public ::testing::Test
{
protected:
    // Declared first and so destroyed last: the guard outlives the wallet, and the directory
    // outlives the database opened in it.
    SigningContextGuard signing;
    WalletTestDir dir;
    std::unique_ptr<CWallet> wallet{dir.MakeWallet("w")};

    void SetUp() override { SetUpDefaultManagers(*wallet); }
};

} // namespace
} // namespace wallet_addresses_tests

using wallet_addresses_tests::AddressesTest;

TEST_F(AddressesTest, NewAddressesOfEveryType)
{
    using namespace wallet_addresses_tests;
    for (const OutputType type : SERVED_TYPES) {
        SCOPED_TRACE(FormatOutputType(type));
        const auto dest{wallet->GetNewDestination(type, "receive")};
        // Stops here on an error, since the lines below read the destination. The error text is
        // added to make the cause visible.
        ASSERT_TRUE(dest) << util::ErrorString(dest).original;
        EXPECT_TRUE(DestinationHasOutputType(*dest, type));
        LOCK(wallet->cs_wallet);
        EXPECT_EQ(wallet->IsMine(*dest), wallet::ISMINE_SPENDABLE);
        // Handing out a receive address must also have labelled it, so a plain lookup that skips
        // change entries has to find it.
        const wallet::CAddressBookData* entry{wallet->FindAddressBookEntry(*dest)};
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->label, "receive");
        EXPECT_EQ(entry->purpose, wallet::AddressPurpose::RECEIVE);
        // The receive side gave it: the change manager of the type does not produce it.
        EXPECT_EQ(wallet->GetScriptPubKeyMan(type, /*internal=*/true)->IsMine(ScriptForDestination(*dest)), wallet::ISMINE_NO);

        // Change addresses of the type come from the change side, differ each time and get no entry.
        const auto change1{wallet->GetNewChangeDestination(type)};
        const auto change2{wallet->GetNewChangeDestination(type)};
        // Both are checked before they are dereferenced below.
        ASSERT_TRUE(change1 && change2);
        EXPECT_NE(*change1, *change2);
        EXPECT_TRUE(DestinationHasOutputType(*change1, type));
        EXPECT_EQ(wallet->GetScriptPubKeyMan(type, /*internal=*/true)->IsMine(ScriptForDestination(*change1)), wallet::ISMINE_SPENDABLE);
        // Change entries are allowed in the lookup, so this rules out a bare entry as well as a
        // labelled one.
        EXPECT_EQ(wallet->FindAddressBookEntry(*change1, /*allow_change=*/true), nullptr);
    }
    // Two requests never share an address.
    EXPECT_NE(*wallet->GetNewDestination(OutputType::MLDSA44, ""), *wallet->GetNewDestination(OutputType::MLDSA44, ""));
}

TEST_F(AddressesTest, TypesTheChainRefusesFailBeforeAnyManagerIsAsked)
{
    using namespace wallet_addresses_tests;
    // The error is the chain's, not the missing manager's: the chain check comes first.
    int availability_signals{0};
    // Counts the signals that a manager's state change would raise through the wallet. It has to
    // be connected before the loop to see them.
    auto connection{wallet->NotifyCanGetAddressesChanged.connect([&] { ++availability_signals; })};
    for (const OutputType type : REFUSED_TYPES) {
        SCOPED_TRACE(FormatOutputType(type));
        const auto dest{wallet->GetNewDestination(type, "x")};
        // ASSERT, because the error string read next exists only if the call failed.
        ASSERT_FALSE(dest);
        EXPECT_EQ(util::ErrorString(dest).original, "Address type is not valid on this chain.");
        EXPECT_EQ(util::ErrorString(dest).translated, "Address type is not valid on this chain.");
        const auto change{wallet->GetNewChangeDestination(type)};
        ASSERT_FALSE(change);
        EXPECT_EQ(util::ErrorString(change).original, "Address type is not valid on this chain.");
    }
    // Six failed requests, two for each of three types, raised no signal.
    EXPECT_EQ(availability_signals, 0);
    LOCK(wallet->cs_wallet);
    // The label "x" passed with each receive request must not leave an entry behind when there is
    // no address to attach it to.
    EXPECT_TRUE(wallet->m_address_book.empty());
}

TEST(AddressesMissingManagerTest, NoManagerOfTheTypeOnTheSide)
{
    using namespace wallet_addresses_tests;
    SigningContextGuard signing;
    const WalletTestDir dir;
    // A bare wallet and not the fixture's, which would come with a manager for each served type on
    // both sides.
    std::unique_ptr<CWallet> w{dir.MakeWallet("w")};
    WalletTestManagers managers{*w};
    // One type per side: ML-DSA-87 for receiving and ML-DSA-44 for change. The requests below ask
    // for each type on the opposite side, so a lookup that mixed up the sides would wrongly
    // succeed.
    managers.Add(OutputType::MLDSA87, WalletTestRootKey(1));
    managers.Add(OutputType::MLDSA44, WalletTestRootKey(2), /*internal=*/true);

    const auto receive{w->GetNewDestination(OutputType::MLDSA44, "")};
    ASSERT_FALSE(receive);
    EXPECT_EQ(util::ErrorString(receive).original, "Error: No mldsa44 addresses available.");
    const auto change{w->GetNewChangeDestination(OutputType::MLDSA87)};
    ASSERT_FALSE(change);
    EXPECT_EQ(util::ErrorString(change).original, "Error: No mldsa87 addresses available.");
    LOCK(w->cs_wallet);
    // A reservation reports the missing manager in the same words as a direct request. Bech32 has
    // no manager on either side here.
    wallet::ReserveDestination reserve{w.get(), OutputType::BECH32};
    const auto reserved{reserve.GetReservedDestination(/*internal=*/false)};
    ASSERT_FALSE(reserved);
    EXPECT_EQ(util::ErrorString(reserved).original, "Error: No bech32 addresses available.");
    // The sides that exist work.
    EXPECT_TRUE(w->GetNewDestination(OutputType::MLDSA87, ""));
    EXPECT_TRUE(w->GetNewChangeDestination(OutputType::MLDSA44));
}

TEST_F(AddressesTest, ManagerErrorsPassThrough)
{
    const SecureString passphrase{"addresses"};
    // Encrypting leaves the wallet locked, so the request below fails without an explicit lock
    // call.
    ASSERT_TRUE(wallet->EncryptWallet(passphrase));
    // Locked: new ML-DSA indexes need the master secret; secp256k1 ones do not.
    const auto locked{wallet->GetNewDestination(OutputType::MLDSA87, "")};
    ASSERT_FALSE(locked);
    EXPECT_EQ(util::ErrorString(locked).original, "Error: Wallet locked. Unlock with walletpassphrase to derive more Dilithium addresses.");
    EXPECT_TRUE(wallet->GetNewDestination(OutputType::BECH32, ""));
    // The request that failed is repeated once the secret is available. Its success shows that the
    // failure did not leave the manager stuck.
    ASSERT_TRUE(wallet->Unlock(passphrase));
    EXPECT_TRUE(wallet->GetNewDestination(OutputType::MLDSA87, ""));
}

TEST_F(AddressesTest, ReservationsAreKeptOrReturnedOnce)
{
    using namespace wallet_addresses_tests;
    for (const OutputType type : SERVED_TYPES) {
        SCOPED_TRACE(FormatOutputType(type));
        // Lives outside the block, because the address has to be compared after the reservation
        // that gave it is gone.
        CTxDestination returned;
        {
            // Taken before the reservation is made, so that it is released after it: the
            // destructor gives the address back while the lock is still held.
            LOCK(wallet->cs_wallet);
            wallet::ReserveDestination reserve{wallet.get(), type};
            const auto first{reserve.GetReservedDestination(/*internal=*/true)};
            const auto again{reserve.GetReservedDestination(/*internal=*/true)};
            ASSERT_TRUE(first && again);
            // While an address is held, asking again returns the same one and does not use up
            // another.
            EXPECT_EQ(*first, *again);
            returned = *first;
            // Dropped without keeping: the address goes back.
        }
        CTxDestination kept;
        {
            LOCK(wallet->cs_wallet);
            wallet::ReserveDestination reserve{wallet.get(), type};
            const auto next{reserve.GetReservedDestination(/*internal=*/true)};
            ASSERT_TRUE(next);
            // The address dropped by the block above is the next one out, so an unused reservation
            // leaves no gap.
            EXPECT_EQ(*next, returned);
            reserve.KeepDestination();
            kept = *next;
            // Keeping empties the object: the next call reserves a new address.
            const auto after_keep{reserve.GetReservedDestination(/*internal=*/true)};
            ASSERT_TRUE(after_keep);
            EXPECT_NE(*after_keep, kept);
            // The first call gives back the address reserved after the keep. The second finds the
            // object empty and must do nothing; if it went back one step more, the kept address
            // would be free again.
            reserve.ReturnDestination();
            reserve.ReturnDestination();
        }
        {
            LOCK(wallet->cs_wallet);
            wallet::ReserveDestination reserve{wallet.get(), type};
            const auto next{reserve.GetReservedDestination(/*internal=*/true)};
            ASSERT_TRUE(next);
            // Checks the outcome of the double return: a new reservation does not give the kept
            // address.
            EXPECT_NE(*next, kept);
        }
    }

    // What was kept stays used in the store; what was returned is handed out again after reloading.
    std::set<CTxDestination> kept_before;
    {
        LOCK(wallet->cs_wallet);
        for (const OutputType type : SERVED_TYPES) {
            wallet::ReserveDestination keep{wallet.get(), type};
            // Dereferenced without a check, since the loop above has already had addresses of each
            // of these types from the change side.
            kept_before.insert(*keep.GetReservedDestination(/*internal=*/true));
            keep.KeepDestination();
        }
    }
    std::map<OutputType, CTxDestination> returned_before;
    {
        LOCK(wallet->cs_wallet);
        for (const OutputType type : SERVED_TYPES) {
            wallet::ReserveDestination hold{wallet.get(), type};
            // The address is noted and then given back when hold goes out of scope at the end of
            // the iteration. It is therefore the next one due for its type.
            returned_before[type] = *hold.GetReservedDestination(/*internal=*/true);
        }
    }
    // Closes the old wallet before its database is opened again, so the new object can learn the
    // state from the store alone.
    wallet.reset();
    const std::unique_ptr<CWallet> reloaded{Reload(dir, "w")};
    LOCK(reloaded->cs_wallet);
    for (const OutputType type : SERVED_TYPES) {
        SCOPED_TRACE(FormatOutputType(type));
        wallet::ReserveDestination reserve{reloaded.get(), type};
        const auto next{reserve.GetReservedDestination(/*internal=*/true)};
        ASSERT_TRUE(next);
        EXPECT_EQ(kept_before.count(*next), 0U);
        // Stricter than not being a kept address: it must be the very one returned before the
        // reload. A store that saved reservations but not their return would skip ahead here.
        EXPECT_EQ(*next, returned_before.at(type));
    }
}

TEST(AddressesSwitchTest, AHeldAddressStaysWithItsManager)
{
    using namespace wallet_addresses_tests;
    SigningContextGuard signing;
    const WalletTestDir dir;
    std::unique_ptr<CWallet> w{dir.MakeWallet("w")};
    WalletTestManagers managers{*w};
    wallet::DescriptorScriptPubKeyMan& first{managers.Add(OutputType::BECH32, WalletTestRootKey(1), /*internal=*/true)};
    // Held for the rest of the test, so the reservation made below is also destroyed under it.
    LOCK(w->cs_wallet);
    CTxDestination held;
    {
        wallet::ReserveDestination reserve{w.get(), OutputType::BECH32};
        held = *reserve.GetReservedDestination(/*internal=*/true);
        // Another change manager becomes active while the address is held.
        wallet::DescriptorScriptPubKeyMan& second{managers.Add(OutputType::BECH32, WalletTestRootKey(2), /*internal=*/true)};
        // Makes sure that the switch took place. If the wallet still answered with the first
        // manager, the checks below would pass without showing anything.
        ASSERT_EQ(w->GetScriptPubKeyMan(OutputType::BECH32, /*internal=*/true), &second);
        const auto again{reserve.GetReservedDestination(/*internal=*/true)};
        ASSERT_TRUE(again);
        // The reservation answers from what it holds and does not ask the manager that is active
        // now.
        EXPECT_EQ(*again, held);
        // Given back on destruction, to the manager it came from.
    }
    // Asks the first manager directly, because the wallet would now turn to the second. Had the
    // address not come back to it, this call would give a different one.
    const auto from_first{first.GetNewDestination(OutputType::BECH32)};
    ASSERT_TRUE(from_first);
    EXPECT_EQ(*from_first, held);
}

TEST(AddressesChangeTypeTest, ChangeTypeRules)
{
    using namespace wallet_addresses_tests;
    SigningContextGuard signing;
    // One key serves for the version-0, the key-hash and the taproot recipient, since the choice
    // depends on the kind of destination and not on the key.
    const CKeyID key_id{WalletTestRootKey(9).key.GetPubKey().GetID()};
    const CTxDestination wpkh{WitnessV0KeyHash{key_id}};
    const CTxDestination pkh{PKHash{key_id}};
    const CTxDestination sh{ScriptHash{CScript{} << OP_1}};
    const CTxDestination taproot{WitnessV1Taproot{XOnlyPubKey{WalletTestRootKey(9).key.GetPubKey()}}};

    struct Case {
        std::string name;
        OutputType default_type;
        // The types that get a manager on the change side. No receive manager is added, so the
        // result can't rest on one.
        std::vector<OutputType> change_managers;
        std::vector<CTxDestination> recipients;
        std::optional<OutputType> explicit_type;
        OutputType expected;
    };
    // An explicit type is returned even if it has no manager: the first row asks for bech32 with
    // just an ML-DSA-87 manager present. Otherwise the default is taken if it has a change
    // manager. If not, the order of types decides and not the order in which managers were added:
    // with bech32 added before ML-DSA-44, the result is ML-DSA-44. With no manager at all the
    // default comes back, although nothing could serve it.
    const std::vector<Case> cases{
        {"explicit type wins", OutputType::MLDSA87, {OutputType::MLDSA87}, {wpkh}, OutputType::BECH32, OutputType::BECH32},
        {"no recipients: default", OutputType::MLDSA87, {OutputType::MLDSA87, OutputType::BECH32}, {}, std::nullopt, OutputType::MLDSA87},
        {"key-hash recipients, ML-DSA default", OutputType::MLDSA87, {OutputType::MLDSA87, OutputType::BECH32}, {wpkh, wpkh}, std::nullopt, OutputType::MLDSA87},
        {"key-hash recipients, bech32 default", OutputType::BECH32, {OutputType::MLDSA87, OutputType::BECH32}, {wpkh}, std::nullopt, OutputType::BECH32},
        {"bech32 default without its manager", OutputType::BECH32, {OutputType::MLDSA44}, {wpkh}, std::nullopt, OutputType::MLDSA44},
        {"taproot recipient, bech32m default", OutputType::BECH32M, {OutputType::BECH32M, OutputType::MLDSA87}, {taproot}, std::nullopt, OutputType::BECH32M},
        {"taproot recipient, other default", OutputType::MLDSA44, {OutputType::BECH32M, OutputType::MLDSA44}, {taproot}, std::nullopt, OutputType::MLDSA44},
        {"no default manager: first served type", OutputType::MLDSA87, {OutputType::BECH32, OutputType::MLDSA44}, {sh, pkh}, std::nullopt, OutputType::MLDSA44},
        {"only bech32", OutputType::MLDSA87, {OutputType::BECH32}, {}, std::nullopt, OutputType::BECH32},
        {"no change manager", OutputType::MLDSA44, {}, {wpkh}, std::nullopt, OutputType::MLDSA44},
    };
    const WalletTestDir dir;
    int n{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter gives each row its own wallet, c0, c1 and so on, because they share one
        // directory.
        std::unique_ptr<CWallet> w{dir.MakeWallet("c" + std::to_string(n++))};
        WalletTestManagers managers{*w};
        unsigned char fill{1};
        // Each manager gets a key of its own, starting again from 1 in each row.
        for (const OutputType type : c.change_managers) managers.Add(type, WalletTestRootKey(fill++), /*internal=*/true);
        w->m_default_address_type = c.default_type;
        std::vector<wallet::CRecipient> recipients;
        // The amount and the flag are the same throughout; the rows differ in their destinations.
        for (const CTxDestination& dest : c.recipients) recipients.push_back({dest, COIN, false});
        LOCK(w->cs_wallet);
        // Compares the names of the types, so that a failure prints readable text.
        EXPECT_EQ(FormatOutputType(w->TransactionChangeType(c.explicit_type, recipients)), FormatOutputType(c.expected));
    }
}

TEST(AddressesChangeTypeTest, LegacyWalletFollowsTheRecipients)
{
    using namespace wallet_addresses_tests;
    SigningContextGuard signing;
    const WalletTestDir dir;
    std::unique_ptr<CWallet> w{dir.MakeWallet("legacy")};
    LOCK(w->cs_wallet);
    w->SetupLegacyKeyManager();
    // Precondition of the table: the rules tested here apply to a wallet that has the legacy
    // manager.
    ASSERT_NE(w->GetLegacyScriptPubKeyMan(), nullptr);
    const CKeyID key_id{WalletTestRootKey(9).key.GetPubKey().GetID()};
    struct Case {
        std::string name;
        OutputType default_type;
        std::vector<CTxDestination> recipients;
        OutputType expected;
    };
    // Unlike in the descriptor wallet above, recipients can outweigh the default here. A
    // script-hash recipient turns a bech32 default into P2SH_SEGWIT, and a key-hash recipient
    // turns an ML-DSA-87 default into LEGACY. A legacy default stays whatever the recipient is.
    // With a version-0 and a key-hash recipient together, the result is bech32. Without
    // recipients, a default that has no manager falls back to bech32.
    const std::vector<Case> cases{
        {"legacy default", OutputType::LEGACY, {WitnessV0KeyHash{key_id}}, OutputType::LEGACY},
        {"script-hash recipient", OutputType::BECH32, {ScriptHash{CScript{} << OP_1}}, OutputType::P2SH_SEGWIT},
        {"key-hash recipient", OutputType::MLDSA87, {PKHash{key_id}}, OutputType::LEGACY},
        {"version-0 key hash, bech32 default", OutputType::BECH32, {WitnessV0KeyHash{key_id}, PKHash{key_id}}, OutputType::BECH32},
        {"ML-DSA default without its manager", OutputType::MLDSA87, {}, OutputType::BECH32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one wallet, so the default has to be set again for each; nothing else in
        // the wallet changes between them.
        w->m_default_address_type = c.default_type;
        std::vector<wallet::CRecipient> recipients;
        for (const CTxDestination& dest : c.recipients) recipients.push_back({dest, COIN, false});
        EXPECT_EQ(FormatOutputType(w->TransactionChangeType(std::nullopt, recipients)), FormatOutputType(c.expected));
    }
}

namespace wallet_addresses_tests {
namespace {

// Ends the process at once, without running destructors or exit handlers. The code tells the step
// that failed: 2 for the arguments, 3 for the database, 4 for an address and 5 for the file.
[[noreturn]] void ChildFail(int code) { _exit(code); }

/** The child: args are the wallets directory and the addresses file. It makes a wallet with its
 *  default managers, then hands out addresses of the three types in turn, appending each to the file
 *  once returned and then reporting the count. */
void ChildHandOut(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 2) ChildFail(2);
    // The child selects the chain itself, the same one as the parent, which has to decode the
    // addresses it writes.
    const SelectedChain chain{ChainType::REGTEST};
    SigningContextGuard signing;
    bilingual_str error;
    // Does not create the database: the parent must have made it before, otherwise the child ends
    // with code 3.
    std::unique_ptr<wallet::WalletDatabase> db{OpenTestWalletDatabase(fs::u8path(args[0]) / "w", /*create=*/false, error)};
    if (!db) ChildFail(3);
    CWallet w{nullptr, "w", std::move(db)};
    SetUpDefaultManagers(w);
    std::ofstream out{fs::u8path(args[1])};
    // Far more rounds than the latest kill point of seven reports, so the child should still be
    // busy when the signal arrives. If it finished first, the parent would see a normal exit and
    // fail.
    for (uint32_t i = 0; i < 200; ++i) {
        const OutputType type{SERVED_TYPES[i % SERVED_TYPES.size()]};
        const auto dest{w.GetNewDestination(type, "k")};
        if (!dest) ChildFail(4);
        // std::endl flushes the line to the operating system, where it survives the kill of this
        // process. Text left in the stream's buffer would be lost.
        out << FormatOutputType(type) << ' ' << EncodeAddress(*dest) << std::endl;
        if (!out) ChildFail(5);
        // Comes after the line is flushed, so the file holds at least as many addresses as were
        // reported. Reporting first would break the parent's count.
        report(i + 1);
    }
}
// The parent starts the child by this name, so the string must match the one passed to
// RunAndKillChild.
const ChildPartRegistration CHILD_HAND_OUT{"WalletAddresses.HandOut", &ChildHandOut};

} // namespace
} // namespace wallet_addresses_tests

TEST(AddressesKillTest, AnAddressHandedOutIsTheWalletsAfterAKill)
{
    using namespace wallet_addresses_tests;
    const SelectedChain selected{ChainType::REGTEST};
    SigningContextGuard signing;
    // Right after an address was returned, and a moment into the following hand-outs.
    const std::vector<std::pair<uint32_t, std::chrono::microseconds>> points{
        {1, std::chrono::microseconds{0}}, {5, std::chrono::microseconds{0}}, {7, std::chrono::microseconds{1500}}};
    for (const auto& [reports, delay] : points) {
        SCOPED_TRACE(strprintf("after %u reports and %d us", reports, delay.count()));
        const WalletTestDir dir;
        const fs::path file{dir.Path() / "addresses"};
        // Creates the database and closes it at once, since the child opens an existing one and
        // the parent must not keep it open meanwhile.
        dir.MakeDatabase("w").reset();
        const KilledChild killed{RunAndKillChild({"WalletAddresses.HandOut", {fs::PathToString(dir.Path()), fs::PathToString(file)}}, reports, delay)};
        // The child must have died of the kill. A normal exit would mean that it failed with one
        // of its codes or ran out of rounds, and the checks below would then prove nothing.
        ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL) << "child status " << killed.status;

        std::vector<std::pair<std::string, CTxDestination>> handed_out;
        std::ifstream in{file};
        // Reads pairs of type and address, and stops at the end of the file or at a line that has
        // no address yet.
        for (std::string type, address; in >> type >> address;) handed_out.emplace_back(type, DecodeAddress(address));
        // At least and not exactly: the child may have written further addresses between its last
        // report and the kill.
        ASSERT_GE(handed_out.size(), killed.last_report);

        const std::unique_ptr<CWallet> w{Reload(dir, "w")};
        for (const auto& [type_name, dest] : handed_out) {
            SCOPED_TRACE(EncodeAddress(dest));
            LOCK(w->cs_wallet);
            // An address that was returned may already have been given to a payer. The wallet's
            // records must therefore cover it by the time GetNewDestination returns, even if the
            // process dies right after.
            EXPECT_EQ(w->IsMine(dest), wallet::ISMINE_SPENDABLE);
        }
        for (const OutputType type : SERVED_TYPES) {
            const auto next{w->GetNewDestination(type, "")};
            ASSERT_TRUE(next) << util::ErrorString(next).original;
            // Recognising the old addresses is not enough: the position must have been stored too,
            // or the reloaded wallet would hand out one of them a second time.
            for (const auto& [type_name, dest] : handed_out) EXPECT_NE(*next, dest);
        }
    }
}
