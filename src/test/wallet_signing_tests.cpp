// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/wallet.h>

#include <addresstype.h>
#include <chain.h>
#include <coins.h>
#include <common/messages.h>
#include <common/signmessage.h>
#include <interfaces/chain.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <psvt.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/script_error.h>
#include <script/signingprovider.h>
#include <test/util/exception_text.h>
#include <test/util/fake_signer.h>
#include <test/util/forced_settings.h>
#include <test/util/signing.h>
#include <test/util/tempdir.h>
#include <test/util/wallet.h>
#include <test/util/wallet_managers.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wallet_signing_tests {
namespace {

using wallet::CWallet;

/** The spends of every output of parent, in order, into one foreign output. */
CMutableTransaction SpendAll(const CTransaction& parent)
{
    // Input n of the result spends output n of parent. Callers rely on this order when they pass
    // parent->vout as the list of spent outputs.
    std::vector<COutPoint> outpoints;
    CAmount total{0};
    for (uint32_t n = 0; n < parent.vout.size(); ++n) {
        outpoints.emplace_back(parent.GetHash(), n);
        total += parent.vout[n].nValue;
    }
    // The 10000 left over is the fee. Three outputs of COIN give one output of 3 * COIN - 10000. A
    // parent worth less than 10000 in total would make the amount negative.
    return CMutableTransaction{*WalletTestTx(outpoints, {{WalletTestForeignScript(0x51), total - 10000}})};
}

// The entries of spent must line up with tx.vin, so that spent[n] is the output that input n
// consumes. A transaction without inputs returns true.
bool AllInputsVerify(const CMutableTransaction& tx, const std::vector<CTxOut>& spent)
{
    bool all{true};
    for (unsigned int n = 0; n < tx.vin.size(); ++n) {
        ScriptError error;
        // The full list of spent outputs goes in along with the index n, not just the one output
        // that input n spends.
        const bool ok{signing_testing::InputVerifies(tx, spent, n, &error)};
        EXPECT_TRUE(ok) << "input " << n << ": " << ScriptErrorText(error);
        // The loop goes on after a failure, so one run names each bad input with its script error,
        // while the result stays false.
        all = all && ok;
    }
    return all;
}

// Checks both places a signature can go: the scriptSig for legacy spends and the witness for
// segregated ones.
bool InputIsBare(const CTxIn& in) { return in.scriptSig.empty() && in.scriptWitness.IsNull(); }

/** A descriptor wallet (no chain) with active mldsa87, mldsa44 and bech32 receive managers. */
class SigningTest : public ::testing::Test
{
protected:
    // Members are built in this order and destroyed in reverse. The wallet therefore goes away
    // before the directory it was made in, and the references below are bound after the managers
    // object that supplies them.
    SigningContextGuard signing;
    WalletTestDir dir;
    std::unique_ptr<CWallet> wallet{dir.MakeWallet("w")};
    WalletTestManagers managers{*wallet};
    // The root key numbers 1, 2 and 3 keep the three managers' keys apart.
    // KeyLookupsOfADescriptorWallet builds root key 3 again to find the bech32 manager's key, so
    // the numbers there and here must agree.
    wallet::DescriptorScriptPubKeyMan& mldsa87{managers.Add(OutputType::MLDSA87, WalletTestRootKey(1))};
    wallet::DescriptorScriptPubKeyMan& mldsa44{managers.Add(OutputType::MLDSA44, WalletTestRootKey(2))};
    wallet::DescriptorScriptPubKeyMan& bech32{managers.Add(OutputType::BECH32, WalletTestRootKey(3))};

    /** A stored wallet transaction from a foreign coin paying value to each script. */
    CTransactionRef Receive(const std::vector<CScript>& scripts, CAmount value = COIN, unsigned char fill = 0x11)
    {
        // Output n pays scripts[n], which lets tests address an output by the position of its
        // script.
        std::vector<std::pair<CScript, CAmount>> outputs;
        for (const CScript& script : scripts) outputs.emplace_back(script, value);
        CTransactionRef tx{WalletTestTx({WalletTestForeignOutpoint(fill)}, outputs)};
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns one.
        EXPECT_NE(wallet->AddToWallet(tx, wallet::TxStateInactive{}), nullptr);
        return tx;
    }
    std::vector<CScript> OneOfEachKind() const
    {
        // The order fixes the output indexes in the tests: 0 is mldsa87, 1 is mldsa44 and 2 is
        // bech32.
        return {WalletTestManagers::AnyScript(mldsa87), WalletTestManagers::AnyScript(mldsa44), WalletTestManagers::AnyScript(bech32)};
    }
};

} // namespace
} // namespace wallet_signing_tests

using wallet_signing_tests::SigningTest;

// Signs the same spend through both overloads. The first gets no coins and depends on the parent
// that Receive stored in the wallet; the second is handed the spent outputs by the caller.
TEST_F(SigningTest, OneCallSignsMldsaAndSecp256k1InputsThatVerify)
{
    using namespace wallet_signing_tests;
    const CTransactionRef parent{Receive(OneOfEachKind())};
    CMutableTransaction tx{SpendAll(*parent)};
    LOCK(wallet->cs_wallet);
    ASSERT_TRUE(wallet->SignTransaction(tx));
    EXPECT_TRUE(AllInputsVerify(tx, parent->vout));

    // The form with coins gives the same complete result, no errors, and the spent total.
    CMutableTransaction again{SpendAll(*parent)};
    std::map<COutPoint, Coin> coins;
    // Keys the coins by the outpoints that SpendAll uses. Height 0 and false describe a coin that
    // does not come from a coinbase.
    for (uint32_t n = 0; n < 3; ++n) coins[{parent->GetHash(), n}] = Coin{parent->vout[n], 0, false};
    std::map<int, bilingual_str> errors;
    std::optional<CAmount> total;
    ASSERT_TRUE(wallet->SignTransaction(again, coins, /*sighash=*/0, errors, &total));
    EXPECT_TRUE(errors.empty());
    // The total counts what the inputs spend, 3 * COIN, and not the output amount, which is lower
    // by the fee of 10000.
    EXPECT_EQ(total, 3 * COIN);
    EXPECT_TRUE(AllInputsVerify(again, parent->vout));
}

// Shows that the wallet carries signatures from one manager over to the next: neither half can
// finish the 2-of-2 input, but together they do.
TEST_F(SigningTest, KeysOfSeveralManagersCompleteOneInput)
{
    using namespace wallet_signing_tests;
    // Two managers produce the same 2-of-2 script, each holding one of its private keys (the key
    // origins tell their descriptors apart).
    const CKey key_a{signing_testing::KeyFromNumber(7)};
    const CKey key_b{signing_testing::KeyFromNumber(8)};
    const std::string pub_a{HexStr(key_a.GetPubKey())};
    const std::string pub_b{HexStr(key_b.GetPubKey())};
    // The private key of key_a stands beside the bare public key of key_b, and the next descriptor
    // reverses this. Key order inside multi is part of the script, so both texts list a before b;
    // swapping them in one would give a different script and address.
    wallet::DescriptorScriptPubKeyMan& half_a{managers.AddText("sh(multi(2,[aaaaaaaa]" + EncodeSecret(key_a) + "," + pub_b + "))")};
    managers.AddText("sh(multi(2," + pub_a + ",[bbbbbbbb]" + EncodeSecret(key_b) + "))");
    const CScript multisig{WalletTestManagers::AnyScript(half_a)};
    // The second output belongs to a third manager, so the wallet has to combine signatures across
    // inputs as well as within input 0.
    const CTransactionRef parent{Receive({multisig, WalletTestManagers::AnyScript(mldsa44)})};

    std::map<COutPoint, Coin> coins;
    for (uint32_t n = 0; n < 2; ++n) coins[{parent->GetHash(), n}] = Coin{parent->vout[n], 0, false};
    {
        // One manager alone cannot complete the multisig input.
        CMutableTransaction tx{SpendAll(*parent)};
        std::map<int, bilingual_str> errors;
        // Calls the manager directly, bypassing the wallet's merging. The error key is the input
        // index, and 0 is the multisig input.
        EXPECT_FALSE(half_a.SignTransaction(tx, coins, 0, errors));
        EXPECT_EQ(errors.count(0), 1U);
    }
    // A fresh transaction, so that nothing half_a may have left in the one above can help this
    // call.
    CMutableTransaction tx{SpendAll(*parent)};
    std::map<int, bilingual_str> errors;
    LOCK(wallet->cs_wallet);
    const bool signed_all{wallet->SignTransaction(tx, coins, 0, errors)};
    // Reports the reason for each failed input before the assertion below ends the test.
    for (const auto& [n, error] : errors) ADD_FAILURE() << "input " << n << ": " << error.original;
    ASSERT_TRUE(signed_all);
    EXPECT_TRUE(AllInputsVerify(tx, parent->vout));
}

// Covers the two ways of failing: with a coins map the wallet reports errors by input, while the
// form without coins gives up as a whole and leaves the transaction as it was.
TEST_F(SigningTest, UnsignableInputsAreReported)
{
    using namespace wallet_signing_tests;
    const CTransactionRef parent{Receive(OneOfEachKind())};
    LOCK(wallet->cs_wallet);
    {
        // No coins given: the merged path still runs, and every input is reported.
        CMutableTransaction tx{SpendAll(*parent)};
        std::map<int, bilingual_str> errors;
        // Starts with a value so that the check below proves the failing call clears it, rather
        // than just leaving it unset.
        std::optional<CAmount> total{5};
        EXPECT_FALSE(wallet->SignTransaction(tx, {}, 0, errors, &total));
        EXPECT_EQ(errors.size(), 3U);
        EXPECT_FALSE(total.has_value());
    }
    {
        // One wallet output and one foreign one: nothing is signed.
        CMutableTransaction tx{*WalletTestTx({{parent->GetHash(), 0}, WalletTestForeignOutpoint(0x22)}, {{WalletTestForeignScript(0x51), COIN}})};
        // The copy is compared by witness hash, which covers scriptSigs and witnesses alike, so a
        // signature added in either place would change it.
        const CMutableTransaction before{tx};
        EXPECT_FALSE(wallet->SignTransaction(tx));
        EXPECT_EQ(CTransaction{tx}.GetWitnessHash(), CTransaction{before}.GetWitnessHash());
        // Input 0 is the one the wallet could have signed by itself, as the first test shows, so
        // this is where a partial result would appear.
        EXPECT_TRUE(InputIsBare(tx.vin[0]));
        // An index beyond the parent's outputs counts as foreign too.
        CMutableTransaction beyond{*WalletTestTx({{parent->GetHash(), 3}}, {{WalletTestForeignScript(0x51), COIN}})};
        // The parent has outputs 0 to 2, so index 3 is the first past the end. Knowing the
        // transaction id is not enough; the index has to be checked before the output is read.
        EXPECT_FALSE(wallet->SignTransaction(beyond));
        EXPECT_TRUE(InputIsBare(beyond.vin[0]));
    }
}

// The same signing call on a wallet with a legacy key manager, which holds single imported keys
// instead of descriptors.
TEST(SigningLegacyTest, LegacyManagerSignsItsKeys)
{
    using namespace wallet_signing_tests;
    SigningContextGuard signing;
    const WalletTestDir dir;
    std::unique_ptr<CWallet> w{dir.MakeWallet("legacy")};
    const CKey key{signing_testing::KeyFromNumber(9)};
    const CScript script{signing_testing::P2PKH(key.GetPubKey())};
    // This parent is never added to the wallet, so the spent output reaches the signer through the
    // coins map alone. Output 0 pays the imported key and output 1 a foreign script.
    const CTransactionRef parent{WalletTestTx({WalletTestForeignOutpoint(0x33)}, {{script, COIN}, {WalletTestForeignScript(0x52), COIN}})};
    LOCK(w->cs_wallet);
    // The legacy manager has to exist before keys are imported, and the key has to be there before
    // signing.
    w->SetupLegacyKeyManager();
    ASSERT_TRUE(w->ImportPrivKeys({{key.GetPubKey().GetID(), key}}, /*timestamp=*/1));
    std::map<COutPoint, Coin> coins{{{parent->GetHash(), 0}, Coin{parent->vout[0], 0, false}}};
    CMutableTransaction tx{*WalletTestTx({{parent->GetHash(), 0}}, {{WalletTestForeignScript(0x51), COIN / 2}})};
    std::map<int, bilingual_str> errors;
    ASSERT_TRUE(w->SignTransaction(tx, coins, 0, errors));
    EXPECT_TRUE(AllInputsVerify(tx, {parent->vout[0]}));
    // A coin of a key the manager lacks: false, with the input reported.
    CMutableTransaction foreign{*WalletTestTx({{parent->GetHash(), 1}}, {{WalletTestForeignScript(0x51), COIN / 2}})};
    std::map<COutPoint, Coin> foreign_coins{{{parent->GetHash(), 1}, Coin{parent->vout[1], 0, false}}};
    // Empties the map shared with the call above, so that the entry counted below can come only
    // from the foreign spend.
    errors.clear();
    EXPECT_FALSE(w->SignTransaction(foreign, foreign_coins, 0, errors));
    EXPECT_EQ(errors.count(0), 1U);
}

// Runs message signing through the wallet for an address it owns and one it does not, then
// verifies the proofs from address, signature and text alone, without help from the wallet.
TEST_F(SigningTest, SignMessageWithTheManagerThatKnowsTheAddress)
{
    using namespace wallet_signing_tests;
    CTxDestination own;
    ASSERT_TRUE(ExtractDestination(WalletTestManagers::AnyScript(bech32), own));
    CTxDestination foreign;
    ASSERT_TRUE(ExtractDestination(WalletTestForeignScript(0x44), foreign));
    struct Case {
        std::string name;
        CTxDestination dest;
        MessageSignatureFormat format;
        SigningResult expected;
    };
    const std::vector<Case> cases{
        {"own address, simple proof", own, MessageSignatureFormat::SIMPLE, SigningResult::OK},
        {"own address, full proof", own, MessageSignatureFormat::FULL, SigningResult::OK},
        {"address of no manager", foreign, MessageSignatureFormat::SIMPLE, SigningResult::NO_PRIVATE_KEY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string signature;
        const SigningResult result{wallet->SignMessage(c.format, "a message", c.dest, signature)};
        EXPECT_EQ(result, c.expected);
        // Only a successful call yields a signature worth verifying; the foreign address stops at
        // the result code.
        if (result == SigningResult::OK) {
            EXPECT_EQ(VerifySignedMessage(EncodeAddress(c.dest), signature, "a message"), MessageVerifyResult::OK);
            // The same signature must fail for other text, which shows that it commits to the
            // message and not just to the address.
            EXPECT_NE(VerifySignedMessage(EncodeAddress(c.dest), signature, "another message"), MessageVerifyResult::OK);
        }
    }
    EXPECT_EQ(SigningResultString(SigningResult::NO_PRIVATE_KEY), "Private key not available");
}

// Looks up private keys by id and collects the wallet's extended public keys, comparing both with
// what the fixture's root keys and descriptors give.
TEST_F(SigningTest, KeyLookupsOfADescriptorWallet)
{
    using namespace wallet_signing_tests;
    LOCK(wallet->cs_wallet);
    // The bech32 manager's first key, found by its id; an unknown id finds nothing.
    const auto provider{bech32.GetSigningProvider(WalletTestManagers::AnyScript(bech32), /*include_private=*/true)};
    ASSERT_TRUE(provider);
    // Guards the begin() below, since dereferencing it on an empty map is undefined behavior.
    ASSERT_FALSE(provider->keys.empty());
    const CKeyID keyid{provider->keys.begin()->first};
    // Derived keys are not stored; the descriptor's own key is.
    EXPECT_FALSE(wallet->GetKey(keyid));
    // Rebuilds the root key that the fixture gave to the bech32 manager. The lookup must return
    // this very key, so the public keys are compared too.
    const CKey root_key{WalletTestRootKey(3).key};
    const std::optional<CKey> found{wallet->GetKey(root_key.GetPubKey().GetID())};
    ASSERT_TRUE(found);
    EXPECT_EQ(found->GetPubKey(), root_key.GetPubKey());
    EXPECT_FALSE(wallet->GetKey(signing_testing::KeyFromNumber(77).GetPubKey().GetID()));

    // One extended key per active descriptor, each from its own root.
    const std::set<CExtPubKey> xpubs{wallet->GetActiveHDPubKeys()};
    std::set<CExtPubKey> expected;
    for (const wallet::DescriptorScriptPubKeyMan* m : {&mldsa87, &mldsa44, &bech32}) {
        std::set<CPubKey> pubkeys;
        std::set<CExtPubKey> ext;
        // Reads the descriptor under the manager's own lock, in addition to cs_wallet held above.
        // GetPubKeys fills two sets, and only the extended keys are used here.
        WITH_LOCK(m->cs_key_manager, m->GetWalletDescriptor().descriptor->GetPubKeys(pubkeys, ext));
        expected.merge(ext);
    }
    // Without this check two empty sets would compare equal and the test would pass without having
    // compared anything.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(xpubs, expected);
}

namespace wallet_signing_tests {
namespace {

/** A descriptor wallet on an in-process regtest node whose first block pays the wallet's bech32 script. */
class SigningNodeTest : public ::testing::Test
{
protected:
    // The node is declared before the wallet because the wallet is given the node's chain
    // interface. Reverse destruction then ends the wallet first.
    SigningContextGuard signing;
    WalletTestNode node;
    WalletTestDir dir;
    std::unique_ptr<CWallet> wallet{dir.MakeWallet("w", &node.Chain())};
    WalletTestManagers managers{*wallet};
    wallet::DescriptorScriptPubKeyMan& bech32{managers.Add(OutputType::BECH32, WalletTestRootKey(3))};
    // Initialized from bech32, so it has to stay below that member.
    CScript mine{WalletTestManagers::AnyScript(bech32)};
    COutPoint coinbase_out;
    CTxOut coinbase_txout;

    void SetUp() override
    {
        // The block at height 1 pays mine, and its coinbase is the first transaction of the block.
        // Tests then spend output 0 of that coinbase.
        ASSERT_TRUE(node.Mine(1, mine));
        const CTransactionRef coinbase{node.ReadBlock(*node.At(1)).vtx[0]};
        coinbase_out = {coinbase->GetHash(), 0};
        coinbase_txout = coinbase->vout[0];
    }

    /** A PSVT spending the outpoints into one output paying to script; no input record holds anything. */
    static PartiallySignedTransaction Psvt(const std::vector<COutPoint>& spends, const CScript& script)
    {
        return PartiallySignedTransaction{CMutableTransaction{*WalletTestTx(spends, {{script, COIN}})}};
    }
};

} // namespace
} // namespace wallet_signing_tests

using wallet_signing_tests::SigningNodeTest;

// The PSVT starts with no data about the coin it spends. FillPSVT has to look the output up, store
// it in the input record, sign it and report the result in one call.
TEST_F(SigningNodeTest, FillPsvtFetchesASpentOutputFromTheNode)
{
    using namespace wallet_signing_tests;
    PartiallySignedTransaction psvt{Psvt({coinbase_out}, WalletTestForeignScript(0x51))};
    bool complete{false};
    // A start value that no correct call could return for one input, so the 1 expected below
    // proves the counter was written.
    uint64_t n_signed{99};
    ASSERT_EQ(wallet->FillPSVT(psvt, complete, /*sighash_type=*/0, /*sign=*/true, /*vep32derivs=*/true, &n_signed), std::nullopt);
    EXPECT_EQ(psvt.inputs[0].witness_utxo, coinbase_txout);
    EXPECT_TRUE(psvt.inputs[0].IsSigned());
    EXPECT_TRUE(complete);
    EXPECT_EQ(n_signed, 1U);
    const CMutableTransaction final_tx{TransactionWithFinalScripts(psvt)};
    // The check sees the transaction and the spent output but no chain, so the young age of the
    // coinbase plays no part.
    EXPECT_TRUE(signing_testing::InputVerifies(final_tx, {coinbase_txout}, 0));
}

TEST_F(SigningNodeTest, FillPsvtAsksNoManagerWhenAnOutputIsMissing)
{
    using namespace wallet_signing_tests;
    // The second input is known nowhere; the output pays the wallet, whose managers would describe it.
    PartiallySignedTransaction psvt{Psvt({coinbase_out, WalletTestForeignOutpoint(0x66)}, mine)};
    // Set to true beforehand because the error return leaves this flag alone, as the check below
    // expects. A caller must therefore look at the returned error before trusting complete. The
    // signed count, by contrast, is reset from 99 to 0.
    bool complete{true};
    uint64_t n_signed{99};
    const auto error{wallet->FillPSVT(psvt, complete, 0, /*sign=*/true, /*vep32derivs=*/true, &n_signed)};
    ASSERT_EQ(error, common::PSVTError::INPUTS_MISSING);
    EXPECT_EQ(common::PSVTErrorString(*error).original, "Inputs missing or spent");
    EXPECT_TRUE(complete);
    EXPECT_EQ(n_signed, 0U);
    // The node's output was stored all the same, but nothing was signed or described.
    EXPECT_EQ(psvt.inputs[0].witness_utxo, coinbase_txout);
    // Input 0 could be signed, as the previous test shows. The missing second output stops the
    // work before that point, so no signature and no key path is added.
    EXPECT_FALSE(psvt.inputs[0].IsSigned());
    EXPECT_TRUE(psvt.inputs[0].partial_signatures.empty());
    EXPECT_TRUE(psvt.outputs[0].vep32_derivs.empty());

    // Without signing the missing output is no error: the managers add what they know, and the PSVT is
    // not complete.
    PartiallySignedTransaction unsigned_psvt{Psvt({WalletTestForeignOutpoint(0x66)}, mine)};
    // Set to true again, so that the false expected below must come from this call.
    complete = true;
    ASSERT_EQ(wallet->FillPSVT(unsigned_psvt, complete, 0, /*sign=*/false, /*vep32derivs=*/true, &n_signed), std::nullopt);
    EXPECT_FALSE(complete);
    EXPECT_TRUE(unsigned_psvt.inputs[0].witness_utxo.IsNull());
    // The key paths of an output depend on its script alone, so they can be added even though the
    // input's coin is unknown.
    EXPECT_FALSE(unsigned_psvt.outputs[0].vep32_derivs.empty());
}

// Here the spent output can come only from the wallet's own records. Signing and describing are
// tried on separate PSVTs, so the second starts without data from the first.
TEST_F(SigningNodeTest, FillPsvtTakesPreviousTransactionsFromTheWallet)
{
    using namespace wallet_signing_tests;
    // A stored, unconfirmed wallet transaction that the node does not know.
    const CTransactionRef parent{WalletTestTx({WalletTestForeignOutpoint(0x77)}, {{WalletTestForeignScript(0x53), COIN}, {mine, 2 * COIN}})};
    // The wallet's output sits at index 1, behind a foreign one at index 0, so a lookup that
    // ignored the index would pick a script the wallet cannot sign for.
    ASSERT_NE(wallet->AddToWallet(parent, wallet::TxStateInactive{}), nullptr);
    PartiallySignedTransaction psvt{Psvt({{parent->GetHash(), 1}}, WalletTestForeignScript(0x51))};
    bool complete{false};
    ASSERT_EQ(wallet->FillPSVT(psvt, complete, 0, /*sign=*/true, /*vep32derivs=*/false), std::nullopt);
    EXPECT_TRUE(complete);
    EXPECT_TRUE(signing_testing::InputVerifies(TransactionWithFinalScripts(psvt), {parent->vout[1]}, 0));
    // Without keys (key paths only) the previous transaction stays in the record.
    PartiallySignedTransaction described{Psvt({{parent->GetHash(), 1}}, WalletTestForeignScript(0x51))};
    // The flag is still true from the signing call above, so the false checked at the end shows
    // that this call overwrote it.
    ASSERT_EQ(wallet->FillPSVT(described, complete, 0, /*sign=*/false, /*vep32derivs=*/true), std::nullopt);
    ASSERT_TRUE(described.inputs[0].non_witness_utxo);
    // A PSVT input that carries the full previous transaction must match the id in its outpoint,
    // and the hash comparison checks this.
    EXPECT_EQ(described.inputs[0].non_witness_utxo->GetHash(), parent->GetHash());
    EXPECT_FALSE(described.inputs[0].vep32_derivs.empty());
    EXPECT_FALSE(complete);
}

// Follows an address from the wallet to the manager that owns it and on to a scripted signer, and
// covers two failures: no signer configured, which throws, and no owning manager, which returns an
// error result.
TEST(SigningDisplayAddressTest, ShownOnTheSignerOfTheAddress)
{
    using namespace wallet_signing_tests;
    SigningContextGuard signing;
    const WalletTestDir dir;
    std::unique_ptr<CWallet> w{dir.MakeWallet("signer")};
    w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_EXTERNAL_SIGNER | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    FakeSigner fake;
    ForcedSettings settings;

    // The device's bech32 account, held by an external-signer manager of the wallet.
    const CExtKey root{WalletTestRootKey(5)};
    // The fingerprint comes from the same root as the descriptor parsed below. The device listed
    // by the fake signer thus matches the one the manager's keys belong to.
    const std::string fingerprint{FakeSignerFingerprint(root)};
    FlatSigningProvider keys;
    std::string parse_error;
    auto parsed{ParseDescriptor(FakeSignerAccountDescriptor(root, /*internal=*/false), keys, parse_error)};
    // Parsing returns a list, which is empty on error. The test needs exactly one descriptor
    // because it moves the front element out below.
    ASSERT_EQ(parsed.size(), 1U) << parse_error;
    CTxDestination shown;
    {
        LOCK(w->cs_wallet);
        auto spkm{std::make_unique<wallet::ExternalSignerScriptPubKeyMan>(*w, 3)};
        wallet::WalletBatch batch{w->GetDatabase()};
        // The descriptor setup writes through this batch, so it is enclosed in one database
        // transaction and takes effect at the commit.
        ASSERT_TRUE(batch.TxnBegin());
        ASSERT_TRUE(spkm->SetupDescriptor(batch, std::move(parsed.front())));
        ASSERT_TRUE(batch.TxnCommit());
        ASSERT_TRUE(ExtractDestination(WalletTestManagers::AnyScript(*spkm), shown));
        // The id is read before the pointer is moved. In a single call the order of the arguments
        // is unspecified, so GetID could run on an already emptied pointer.
        const uint256 id{spkm->GetID()};
        w->StoreScriptPubKeyMan(id, std::move(spkm));
    }
    CTxDestination unknown;
    ASSERT_TRUE(ExtractDestination(WalletTestForeignScript(0x45), unknown));

    // Without a configured signer the manager's refusal propagates.
    EXPECT_EQ(ExceptionText([&] { (void)w->DisplayAddress(shown); }), "restart tarnwickd with -signer=<cmd>");

    // Set only after the check above, which needs the wallet to have no signer command.
    settings.Force("-signer", fake.Command());
    UniValue device{UniValue::VOBJ};
    device.pushKV("fingerprint", fingerprint);
    UniValue devices{UniValue::VARR};
    devices.push_back(device);
    fake.ReplyJson("enumerate", devices);
    UniValue echo{UniValue::VOBJ};
    // The canned reply repeats the address that was asked for, as a device does when it shows the
    // right one.
    echo.pushKV("address", EncodeAddress(shown));
    fake.ReplyJson("displayaddress", echo);
    const util::Result<void> ok{w->DisplayAddress(shown)};
    EXPECT_TRUE(ok) << util::ErrorString(ok).original;
    const auto calls{fake.Calls()};
    ASSERT_FALSE(calls.empty());
    // Searches the arguments of the last call, because listing the devices can produce calls
    // before it.
    EXPECT_NE(std::find(calls.back().args.begin(), calls.back().args.end(), "displayaddress"), calls.back().args.end());

    // The signer is still configured and would answer, so this failure comes from the search for a
    // manager and not from the device.
    const util::Result<void> none{w->DisplayAddress(unknown)};
    ASSERT_FALSE(none);
    EXPECT_EQ(util::ErrorString(none).original, "There is no ScriptPubKeyManager for this address");
}

// Checks how birth times are worked out for keys imported with and without a timestamp, as the
// wallet's last processed height changes while its keys and payments stay the same.
TEST(SigningKeyBirthTest, BirthTimesOfLegacyKeys)
{
    using namespace wallet_signing_tests;
    SigningContextGuard signing;
    WalletTestNode node{200};
    const WalletTestDir dir;
    std::unique_ptr<CWallet> w{dir.MakeWallet("legacy", &node.Chain())};
    const CKey with_time{signing_testing::KeyFromNumber(11)};
    const CKey never_seen{signing_testing::KeyFromNumber(12)};
    const CKey paid_late{signing_testing::KeyFromNumber(13)};
    const CKey paid_early{signing_testing::KeyFromNumber(14)};
    LOCK(w->cs_wallet);
    w->SetupLegacyKeyManager();
    ASSERT_TRUE(w->ImportPrivKeys({{with_time.GetPubKey().GetID(), with_time}}, /*timestamp=*/123456));
    // A timestamp of 0 marks the time as unknown, so the birth times of these three keys have to
    // be derived from blocks.
    ASSERT_TRUE(w->ImportPrivKeys({{never_seen.GetPubKey().GetID(), never_seen},
                                   {paid_late.GetPubKey().GetID(), paid_late},
                                   {paid_early.GetPubKey().GetID(), paid_early}},
                                  /*timestamp=*/0));
    // Confirmed payments: paid_late at 40 and 30 (the earlier one counts), paid_early at 20.
    const auto confirm{[&](const CTransactionRef& tx, int height) {
        // A failed ASSERT in here leaves only the lambda, and the test body carries on.
        const CBlockIndex* block{node.At(height)};
        ASSERT_NE(w->AddToWallet(tx, wallet::TxStateConfirmed{block->GetBlockHash(), height, 1}), nullptr);
    }};
    confirm(WalletTestTx({WalletTestForeignOutpoint(1)}, {{signing_testing::P2PKH(paid_late.GetPubKey()), COIN}}), 40);
    confirm(WalletTestTx({WalletTestForeignOutpoint(2)}, {{signing_testing::P2PKH(paid_late.GetPubKey()), COIN}}), 30);
    confirm(WalletTestTx({WalletTestForeignOutpoint(3)}, {{signing_testing::P2PKH(paid_early.GetPubKey()), COIN}}), 20);
    // An unconfirmed payment does not count.
    ASSERT_NE(w->AddToWallet(WalletTestTx({WalletTestForeignOutpoint(4)}, {{signing_testing::P2PKH(never_seen.GetPubKey()), COIN}}),
                             wallet::TxStateInactive{}),
              nullptr);

    struct Case {
        std::string name;
        int last_height;
        std::map<CKeyID, int64_t> expected;
    };
    // A key without a time starts from the block 144 below the last processed height, and a
    // confirmed payment can only move it earlier. At 200 that block is 56, so never_seen gets 56,
    // paid_late 30 and paid_early 20. At 199 the start is 55. At 144 it is block 0, and payments
    // at 20 and 30 are later than that, so all three use genesis. The block time is then lowered
    // by 7200 seconds.
    const std::vector<Case> cases{
        {"tip at 200", 200,
         {{with_time.GetPubKey().GetID(), 123456},
          {never_seen.GetPubKey().GetID(), node.At(56)->GetBlockTime() - 7200},
          {paid_late.GetPubKey().GetID(), node.At(30)->GetBlockTime() - 7200},
          {paid_early.GetPubKey().GetID(), node.At(20)->GetBlockTime() - 7200}}},
        {"last processed at 144: genesis fallback", 144,
         {{with_time.GetPubKey().GetID(), 123456},
          {never_seen.GetPubKey().GetID(), node.At(0)->GetBlockTime() - 7200},
          {paid_late.GetPubKey().GetID(), node.At(0)->GetBlockTime() - 7200},
          {paid_early.GetPubKey().GetID(), node.At(0)->GetBlockTime() - 7200}}},
        {"last processed one below the tip", 199,
         {{with_time.GetPubKey().GetID(), 123456},
          {never_seen.GetPubKey().GetID(), node.At(55)->GetBlockTime() - 7200},
          {paid_late.GetPubKey().GetID(), node.At(30)->GetBlockTime() - 7200},
          {paid_early.GetPubKey().GetID(), node.At(20)->GetBlockTime() - 7200}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Moves only the wallet's idea of the last block; the node keeps its 200 blocks. The hash
        // must belong to the same height.
        w->SetLastBlockProcessedInMem(c.last_height, node.At(c.last_height)->GetBlockHash());
        // The map goes in with a stale entry that no expected map contains, so the comparison
        // passes only if the call clears its output first.
        std::map<CKeyID, int64_t> birth{{CKeyID{}, 1}};
        w->GetKeyBirthTimes(birth);
        EXPECT_EQ(birth, c.expected);
    }
}
