// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/scriptpubkeyman_descriptor.h>

#include <addresstype.h>
#include <common/signmessage.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <psvt.h>
#include <script/descriptor.h>
#include <script/script_error.h>
#include <script/sign.h>
#include <test/util/chainselect.h>
#include <test/util/signing.h>
#include <test/util/wallet_storage.h>
#include <test/util/walletdb.h>
#include <util/strencodings.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wallet_descriptor_spkm_signing_tests {

using wallet::DescriptorScriptPubKeyMan;

// The same fill byte gives the same master key on every run, so derived scripts and paths are
// repeatable.
CExtKey SigningRoot(unsigned char fill)
{
    const std::vector<unsigned char> seed(32, fill);
    CExtKey root;
    root.FromSeed(std::as_bytes(std::span{seed}));
    return root;
}

//! The one script a manager derived at index.
CScript ScriptAt(const DescriptorScriptPubKeyMan& spkm, int32_t index)
{
    LOCK(spkm.cs_key_manager);
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    const wallet::WalletDescriptor wd{spkm.GetWalletDescriptor()};
    // Needs no private key, so it also works for a locked or watch-only manager, but the index
    // must be one the manager has already cached. With a keypool of 3 the tests stay within 0 to
    // 2.
    EXPECT_TRUE(wd.descriptor->ExpandFromCache(index, wd.cache, scripts, out));
    // If the expansion failed and left the vector empty, at() throws here, and the test ends
    // instead of going on with a script that does not exist.
    return scripts.at(0);
}

// Gives each test its own database, storage and master key. Managers made in one test share all
// three and differ by type or text. The order of the members counts: storage refers to the
// database, so it is declared after it and destroyed before it.
class DescriptorSigningTest : public WalletDbTestDir, public ::testing::Test
{
protected:
    SigningContextGuard signing;
    std::unique_ptr<wallet::SQLiteDatabase> db{OpenTestSQLiteDatabase(wallet_path)};
    TestWalletStorage storage{*db};
    const CExtKey root{SigningRoot(0x31)};

    // Set-up writes through the caller's batch, so the transaction is opened and committed here.
    // The manager comes back with the indexes 0, 1 and 2 derived and ready for ScriptAt.
    std::unique_ptr<DescriptorScriptPubKeyMan> NewManager(OutputType type, bool internal = false)
    {
        auto spkm{std::make_unique<DescriptorScriptPubKeyMan>(storage, 3)};
        wallet::WalletBatch batch{*db};
        EXPECT_TRUE(batch.TxnBegin());
        EXPECT_TRUE(spkm->SetupDescriptorGeneration(batch, root, type, internal));
        EXPECT_TRUE(batch.TxnCommit());
        return spkm;
    }

    //! A manager of the private descriptor text, holding its keys, topped up.
    std::unique_ptr<DescriptorScriptPubKeyMan> FromText(const std::string& text)
    {
        FlatSigningProvider keys;
        std::string error;
        // The private keys found in the text land in keys, separate from the descriptor, which is
        // why they are handed to the manager below.
        auto parsed{ParseDescriptor(text, keys, error, /*require_checksum=*/false)};
        EXPECT_EQ(parsed.size(), 1U) << error;
        wallet::WalletDescriptor wd;
        // Has to come before the move below, which leaves the vector with a null pointer.
        wd.id = DescriptorIdHash(*parsed.front());
        wd.descriptor = std::move(parsed.front());
        auto spkm{std::make_unique<DescriptorScriptPubKeyMan>(storage, wd, 3)};
        // The keys must be in before the top-up, because ML-DSA keys cannot be derived without the
        // secret.
        for (const auto& [id, key] : keys.keys) spkm->AddDescriptorKey(key, key.GetPubKey());
        EXPECT_TRUE(spkm->TopUp());
        return spkm;
    }
};

} // namespace wallet_descriptor_spkm_signing_tests

using wallet_descriptor_spkm_signing_tests::DescriptorSigningTest;

// Checks the matching rule on plain numbers, with the mode passed in, so it needs neither wallet
// nor database.
TEST(DescriptorSighashTypesMatch, UnifiedFlagRules)
{
    // Whether the opt-in rules run is read from the chain's parameters.
    const SelectedChain chain{ChainType::REGTEST};
    // The input member is the type recorded in the input and requested the one the caller asks
    // for. Mode 1 applies the opt-in rules, mode 0 asks for plain equality.
    struct Case {
        int input, requested, mode;
        bool match;
    };
    // Under the opt-in rules the match does not carry over: 0x01 matches 0x21 and 0x21 matches
    // 0x00, yet 0x01 does not match 0x00. Mapping both sides to one common value and comparing
    // would therefore give wrong answers. The flag must also leave the base type intact: 0x22
    // matches 0x02, but 0x21 does not.
    const std::vector<Case> cases{
        // Opt-in rules: ALL with the unified flag stands for ALL and DEFAULT.
        {0x21, 0x00, 1, true},
        {0x21, 0x01, 1, true},
        {0x21, 0x21, 1, true},
        {0x21, 0x02, 1, false},
        {0x21, 0x22, 1, false},
        {0x20, 0x00, 1, false},
        {0x22, 0x02, 1, true},
        {0x00, 0x21, 1, true},
        {0x01, 0x21, 1, true},
        {0x02, 0x21, 1, false},
        {0x02, 0x22, 1, true},
        {0x01, 0x00, 1, false},
        {0x01, 0x01, 1, true},
        // Without them only equal types match.
        {0x21, 0x01, 0, false},
        {0x01, 0x21, 0, false},
        {0x21, 0x21, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(strprintf("input %#x requested %#x mode %d", c.input, c.requested, c.mode));
        EXPECT_EQ(wallet::SighashTypesMatch(c.input, c.requested, c.mode), c.match);
    }
    // This program runs the opt-in rules.
    EXPECT_TRUE(wallet::SighashTypesMatch(0x21, 0x00));
}

// Passes one transaction through six managers in turn, each adding signatures for its own input.
// Then it covers a transaction that a single manager can finish and one that a manager without
// keys cannot.
TEST_F(DescriptorSigningTest, SignTransactionSignsOwnedInputsOfEveryKind)
{
    using namespace wallet_descriptor_spkm_signing_tests;
    std::vector<std::unique_ptr<DescriptorScriptPubKeyMan>> managers;
    for (const OutputType type : {OutputType::BECH32, OutputType::BECH32M, OutputType::MLDSA44, OutputType::MLDSA87}) {
        managers.push_back(NewManager(type));
    }
    const std::string xprv{EncodeExtendedKey(root)};
    // The policies take unhardened branches of the master key, 7 to 10, each used once, so no two
    // of them share a derived key.
    managers.push_back(FromText("mldsapolicy(2," + xprv + "/7/*," + xprv + "/8/*)"));
    managers.push_back(FromText("mldsapolicy87(1," + xprv + "/9/*," + xprv + "/10/*)"));

    // One input per manager (its index 1), then one paying a key no manager holds.
    std::vector<CScript> scripts;
    for (const auto& spkm : managers) scripts.push_back(ScriptAt(*spkm, 1));
    const CKey foreign{signing_testing::KeyFromNumber(9)};
    scripts.push_back(signing_testing::P2WPKH(foreign.GetPubKey()));
    // The spend has one input per script in the same order, so input i belongs to managers[i], and
    // the last input, 6, is the foreign one.
    const signing_testing::Spend spend{scripts};
    std::map<COutPoint, Coin> coins;
    // Every manager gets all the coins, also those it does not own, because a taproot signature
    // commits to the amounts and scripts of all inputs. The coins are given height 1 and are not
    // coinbase outputs.
    for (size_t i = 0; i < scripts.size(); ++i) coins.emplace(spend.tx.vin[i].prevout, Coin{spend.spent[i], 1, false});

    CMutableTransaction tx{spend.tx};
    std::map<int, bilingual_str> errors;
    for (const auto& spkm : managers) {
        std::optional<CAmount> total;
        // False means that the transaction is not complete, not that nothing was signed. The
        // foreign input keeps each call at false, even the last one, and the total is left unset.
        EXPECT_FALSE(spkm->SignTransaction(tx, coins, SIGHASH_DEFAULT, errors, &total));
        EXPECT_FALSE(total.has_value());
    }
    // Every owned input verifies; the foreign one keeps its error.
    for (size_t i = 0; i < managers.size(); ++i) {
        SCOPED_TRACE(i);
        ScriptError error{};
        EXPECT_TRUE(signing_testing::InputVerifies(tx, spend.spent, i, &error)) << ScriptErrorText(error);
    }
    EXPECT_FALSE(signing_testing::InputVerifies(tx, spend.spent, managers.size()));
    // Six calls shared this map, and just one entry may remain: an input signed by any of the
    // managers must not keep an error from a call that did not own it.
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors.begin()->first, static_cast<int>(managers.size()));

    // A transaction of owned inputs only is signed whole, with the total of its spent amounts.
    const std::vector<CScript> own{ScriptAt(*managers[0], 2), ScriptAt(*managers[0], 0)};
    const signing_testing::Spend mine{own, 70000};
    std::map<COutPoint, Coin> own_coins;
    for (size_t i = 0; i < own.size(); ++i) own_coins.emplace(mine.tx.vin[i].prevout, Coin{mine.spent[i], 1, false});
    CMutableTransaction own_tx{mine.tx};
    std::map<int, bilingual_str> no_errors;
    std::optional<CAmount> total;
    EXPECT_TRUE(managers[0]->SignTransaction(own_tx, own_coins, SIGHASH_DEFAULT, no_errors, &total));
    EXPECT_TRUE(no_errors.empty());
    // Two inputs of 70000 each. The total is set only now that every input is signed.
    EXPECT_EQ(total, 140000);
    for (unsigned int i = 0; i < own.size(); ++i) EXPECT_TRUE(signing_testing::InputVerifies(own_tx, mine.spent, i));

    // A watch-only manager of the same descriptor signs nothing.
    wallet::WalletDescriptor watched;
    {
        LOCK(managers[0]->cs_key_manager);
        watched = managers[0]->GetWalletDescriptor();
    }
    // Has the descriptor and its cache but no key, so it can derive the scripts and recognize the
    // inputs without being able to sign them.
    DescriptorScriptPubKeyMan watch_only{storage, watched, 3};
    watch_only.TopUp();
    CMutableTransaction unsigned_tx{mine.tx};
    std::map<int, bilingual_str> watch_errors;
    EXPECT_FALSE(watch_only.SignTransaction(unsigned_tx, own_coins, SIGHASH_DEFAULT, watch_errors));
    // One error for each of the two inputs.
    EXPECT_EQ(watch_errors.size(), 2U);
}

// Signs with managers of three types in three formats and checks every signature through the
// public verifier. Two kinds of refusal are kept apart: no key for the destination, and a known
// script that cannot be signed.
TEST_F(DescriptorSigningTest, SignMessageLegacyAndProofs)
{
    using namespace wallet_descriptor_spkm_signing_tests;
    const auto legacy{NewManager(OutputType::LEGACY)};
    const auto bech32{NewManager(OutputType::BECH32)};
    const auto mldsa{NewManager(OutputType::MLDSA44)};
    const std::string message{"a message to sign"};
    // Index 0 is derived by every manager made here, so its destination is one the manager knows.
    const auto dest_of = [](const DescriptorScriptPubKeyMan& spkm) {
        CTxDestination dest;
        EXPECT_TRUE(ExtractDestination(ScriptAt(spkm, 0), dest));
        return dest;
    };

    std::string signature;
    ASSERT_EQ(legacy->SignMessage(MessageSignatureFormat::LEGACY, message, dest_of(*legacy), signature), SigningResult::OK);
    EXPECT_EQ(VerifySignedMessage(EncodeAddress(dest_of(*legacy)), signature, message), MessageVerifyResult::OK);
    // The same signature must fail for other text, or the check above would also pass for a
    // verifier that accepts everything.
    EXPECT_NE(VerifySignedMessage(EncodeAddress(dest_of(*legacy)), signature, "another message"), MessageVerifyResult::OK);

    struct Case {
        std::string name;
        const DescriptorScriptPubKeyMan* spkm;
        MessageSignatureFormat format;
        SigningResult result;
    };
    const std::vector<Case> cases{
        {"legacy format, witness key hash", bech32.get(), MessageSignatureFormat::LEGACY, SigningResult::NO_PRIVATE_KEY},
        {"legacy format, ML-DSA", mldsa.get(), MessageSignatureFormat::LEGACY, SigningResult::NO_PRIVATE_KEY},
        {"simple proof, witness key hash", bech32.get(), MessageSignatureFormat::SIMPLE, SigningResult::OK},
        {"full proof, witness key hash", bech32.get(), MessageSignatureFormat::FULL, SigningResult::OK},
        {"simple proof, ML-DSA", mldsa.get(), MessageSignatureFormat::SIMPLE, SigningResult::OK},
        {"full proof, ML-DSA", mldsa.get(), MessageSignatureFormat::FULL, SigningResult::OK},
        {"full proof, key hash", legacy.get(), MessageSignatureFormat::FULL, SigningResult::OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CTxDestination dest{dest_of(*c.spkm)};
        // A marker value: a refused request must leave the caller's string as it was, which an
        // empty string could not show.
        std::string sig{"untouched"};
        EXPECT_EQ(c.spkm->SignMessage(c.format, message, dest, sig), c.result);
        if (c.result != SigningResult::OK) {
            EXPECT_EQ(sig, "untouched");
            continue;
        }
        EXPECT_EQ(VerifySignedMessage(EncodeAddress(dest), sig, message), MessageVerifyResult::OK);
    }

    // A destination of another manager, or of no manager, has no key here.
    EXPECT_EQ(bech32->SignMessage(MessageSignatureFormat::SIMPLE, message, dest_of(*mldsa), signature), SigningResult::NO_PRIVATE_KEY);
    // A watch-only manager finds the script but cannot sign the proof.
    wallet::WalletDescriptor watched;
    {
        LOCK(bech32->cs_key_manager);
        watched = bech32->GetWalletDescriptor();
    }
    DescriptorScriptPubKeyMan watch_only{storage, watched, 3};
    watch_only.TopUp();
    // SIGN_FAILED and not NO_PRIVATE_KEY: the script belongs to this manager, and it is the
    // signing that fails for lack of a secret.
    EXPECT_EQ(watch_only.SignMessage(MessageSignatureFormat::SIMPLE, message, dest_of(*bech32), signature), SigningResult::SIGN_FAILED);
}

// Works on three inputs, of which the BECH32 manager owns 0 and 2 and the ML-DSA manager owns 1,
// and covers updating without signing, signing, sighash conflicts and an unusable previous
// transaction.
TEST_F(DescriptorSigningTest, FillPsvtUpdatesSignsAndReportsErrors)
{
    using namespace wallet_descriptor_spkm_signing_tests;
    const auto spkm{NewManager(OutputType::BECH32)};
    const auto mldsa{NewManager(OutputType::MLDSA87)};
    const std::vector<CScript> scripts{ScriptAt(*spkm, 0), ScriptAt(*mldsa, 0), ScriptAt(*spkm, 1)};
    const signing_testing::Spend spend{scripts};
    // Builds a new transaction for each check, since FillPSVT changes the one it is given. Output
    // 0 pays the BECH32 manager's index 2, so that there is an output whose key path can be filled
    // in. An empty CTxOut makes the third input one without a known output.
    const auto fresh = [&](bool third_without_utxo) {
        PartiallySignedTransaction psvt{spend.tx};
        psvt.tx->vout[0].scriptPubKey = ScriptAt(*spkm, 2);
        for (size_t i = 0; i < scripts.size(); ++i) psvt.inputs[i].witness_utxo = spend.spent[i];
        if (third_without_utxo) psvt.inputs[2].witness_utxo = CTxOut{};
        return psvt;
    };

    // Without signing: every input with a known output is counted, nothing is signed, no secret is
    // shown, and key paths come only when asked.
    for (const bool paths : {false, true}) {
        SCOPED_TRACE(paths);
        PartiallySignedTransaction psvt{fresh(/*third_without_utxo=*/true)};
        const PrecomputedTransactionData txdata{PrecomputePSVTData(psvt)};
        // Starts at a value that no count can have, so a call that never set it would be noticed.
        int n_signed{-1};
        EXPECT_EQ(spkm->FillPSVT(psvt, txdata, SIGHASH_DEFAULT, /*sign=*/false, paths, &n_signed), std::nullopt);
        // These are inputs 0 and 1. Without signing, ownership plays no part: input 1 belongs to
        // the other manager and is counted, while input 2 has no known output and is not.
        EXPECT_EQ(n_signed, 2);
        for (const PSVTInput& input : psvt.inputs) {
            EXPECT_FALSE(input.IsSigned());
            EXPECT_TRUE(input.partial_signatures.empty());
        }
        EXPECT_EQ(psvt.inputs[0].vep32_derivs.size(), paths ? 1U : 0U);
        EXPECT_EQ(psvt.outputs[0].vep32_derivs.size(), paths ? 1U : 0U);
    }

    // Signing: the owned inputs are signed and verify; the count says how many.
    {
        PartiallySignedTransaction psvt{fresh(false)};
        const PrecomputedTransactionData txdata{PrecomputePSVTData(psvt)};
        int n_signed{0};
        EXPECT_EQ(spkm->FillPSVT(psvt, txdata, SIGHASH_DEFAULT, true, false, &n_signed), std::nullopt);
        // These are inputs 0 and 2, the ones this manager owns.
        EXPECT_EQ(n_signed, 2);
        EXPECT_EQ(mldsa->FillPSVT(psvt, txdata, SIGHASH_DEFAULT, true, false, &n_signed), std::nullopt);
        // The count is set anew by each call and not added up: 1 for the single ML-DSA input, not
        // 3.
        EXPECT_EQ(n_signed, 1);
        for (unsigned int i = 0; i < scripts.size(); ++i) EXPECT_TRUE(PSVTInputSignedAndVerified(psvt, i, &txdata)) << i;

        // A signed input is skipped and not counted, whatever sighash it records.
        psvt.inputs[0].sighash = SIGHASH_NONE;
        EXPECT_EQ(spkm->FillPSVT(psvt, txdata, SIGHASH_ALL, true, false, &n_signed), std::nullopt);
        EXPECT_EQ(n_signed, 0);
    }

    // A recorded sighash type that the request does not match refuses signing.
    struct Case {
        int recorded, requested;
        std::optional<common::PSVTError> result;
    };
    // Follows SighashTypesMatch: 0x21 goes with DEFAULT, ALL and itself, but not with NONE or
    // 0x22, and 0x20 does not go with DEFAULT.
    const std::vector<Case> cases{
        {0x21, SIGHASH_DEFAULT, std::nullopt},
        {0x21, SIGHASH_ALL, std::nullopt},
        {0x21, 0x21, std::nullopt},
        {0x21, SIGHASH_NONE, common::PSVTError::SIGHASH_DIFFERS},
        {0x21, 0x22, common::PSVTError::SIGHASH_DIFFERS},
        {0x20, SIGHASH_DEFAULT, common::PSVTError::SIGHASH_DIFFERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(strprintf("%#x for %#x", c.recorded, c.requested));
        PartiallySignedTransaction psvt{fresh(false)};
        psvt.inputs[0].sighash = c.recorded;
        const PrecomputedTransactionData txdata{PrecomputePSVTData(psvt)};
        EXPECT_EQ(spkm->FillPSVT(psvt, txdata, c.requested, true, false), c.result);
        // Without signing the recorded type does not matter.
        EXPECT_EQ(spkm->FillPSVT(psvt, txdata, c.requested, false, false), std::nullopt);
    }

    // A previous transaction without the spent output: inputs missing.
    {
        CMutableTransaction prev;
        prev.vout.emplace_back(1000, scripts[0]);
        prev.vout.emplace_back(1000, scripts[0]);
        CMutableTransaction spending;
        // The previous transaction has the outputs 0 and 1, so index 2 is one past the end. The
        // hash is the right one, which leaves the index as the only thing wrong.
        spending.vin.emplace_back(COutPoint{CTransaction{prev}.GetHash(), 2});
        spending.vout.emplace_back(500, CScript() << OP_1);
        PartiallySignedTransaction psvt{spending};
        psvt.inputs[0].non_witness_utxo = MakeTransactionRef(prev);
        const PrecomputedTransactionData txdata{PrecomputePSVTData(psvt)};
        // Reported even though signing is off, because the spent output is needed just to update
        // the input.
        EXPECT_EQ(spkm->FillPSVT(psvt, txdata, SIGHASH_DEFAULT, false, false), common::PSVTError::INPUTS_MISSING);
    }
}

// Shows that a key path in the input is enough for the manager to sign a script it does not track.
// The same input is tried first without the path and then with it.
TEST_F(DescriptorSigningTest, FillPsvtSignsForeignScriptsByKeyPath)
{
    using namespace wallet_descriptor_spkm_signing_tests;
    // A key-hash script of a key of the bech32 manager: not one of its scripts, but its key path
    // names one of its keys.
    const auto spkm{NewManager(OutputType::BECH32)};
    const auto provider{spkm->GetSolvingProvider(ScriptAt(*spkm, 0))};
    ASSERT_TRUE(provider);
    // The cast gives null for any other provider type, and the assertion below stops the test
    // before the pointer is used.
    const auto* flat{dynamic_cast<const FlatSigningProvider*>(provider.get())};
    // A single key is expected, since the script at one index of this descriptor has one. That
    // makes begin() below the key of index 0.
    ASSERT_TRUE(flat && flat->pubkeys.size() == 1);
    const CPubKey pubkey{flat->pubkeys.begin()->second};
    KeyOriginInfo origin;
    ASSERT_TRUE(flat->GetKeyOrigin(pubkey.GetID(), origin));

    const CScript p2pkh{signing_testing::P2PKH(pubkey)};
    CMutableTransaction prev;
    prev.vout.emplace_back(50000, p2pkh);
    CMutableTransaction spending;
    spending.vin.emplace_back(COutPoint{CTransaction{prev}.GetHash(), 0});
    spending.vout.emplace_back(40000, CScript() << OP_1);
    PartiallySignedTransaction psvt{spending};
    // The whole previous transaction is attached, from which the spent output is read. Its hash
    // has to agree with the prevout set above.
    psvt.inputs[0].non_witness_utxo = MakeTransactionRef(prev);
    const PrecomputedTransactionData txdata{PrecomputePSVTData(psvt)};

    // Without the key path nothing names the key.
    PartiallySignedTransaction bare{psvt};
    // Success without a signature: an input that the manager cannot relate to its keys is no
    // error, so callers have to look at the input itself.
    EXPECT_EQ(spkm->FillPSVT(bare, txdata, SIGHASH_ALL, true, false), std::nullopt);
    EXPECT_FALSE(bare.inputs[0].IsSigned());

    // The origin gives the master fingerprint and the path to the key, from which the manager can
    // tell that the key is one of its own.
    psvt.inputs[0].vep32_derivs.emplace(pubkey, origin);
    int n_signed{0};
    EXPECT_EQ(spkm->FillPSVT(psvt, txdata, SIGHASH_ALL, true, false, &n_signed), std::nullopt);
    EXPECT_EQ(n_signed, 1);
    EXPECT_TRUE(PSVTInputSignedAndVerified(psvt, 0, &txdata));
}

// Looks up metadata by destination for a change address and a taproot address and checks the key
// path reported for each.
TEST_F(DescriptorSigningTest, MetadataCarriesKeyOriginAndCreationTime)
{
    using namespace wallet_descriptor_spkm_signing_tests;
    const auto spkm{NewManager(OutputType::BECH32, /*internal=*/true)};
    CTxDestination dest;
    ASSERT_TRUE(ExtractDestination(ScriptAt(*spkm, 2), dest));
    const auto meta{spkm->GetMetadata(dest)};
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->nVersion, 12);
    EXPECT_EQ(meta->nCreateTime, spkm->GetTimeFirstKey());
    EXPECT_TRUE(meta->has_key_origin);
    // The path is reported in key_origin alone, so code that reads the text path or the seed id
    // finds nothing there.
    EXPECT_TRUE(meta->hdKeypath.empty());
    EXPECT_TRUE(meta->hd_seed_id.IsNull());
    const CKeyID root_id{root.key.GetPubKey().GetID()};
    // The fingerprint is the first four bytes of the master key's id.
    EXPECT_TRUE(std::equal(root_id.begin(), root_id.begin() + 4, meta->key_origin.fingerprint));
    // Reads as 84h/1h/0h/1/2: 84 is 0x54 with the hardened bit set, 1h is the coin step on
    // regtest, 0h the account, 1 the change side and 2 the index passed to ScriptAt.
    EXPECT_EQ(meta->key_origin.path, (std::vector<uint32_t>{0x80000054, 0x80000001, 0x80000000, 1, 2}));

    // The taproot output key names its key through the one key expanded.
    const auto tr{NewManager(OutputType::BECH32M)};
    ASSERT_TRUE(ExtractDestination(ScriptAt(*tr, 1), dest));
    const auto tr_meta{tr->GetMetadata(dest)};
    ASSERT_TRUE(tr_meta);
    // Reads as 86h/1h/0h/0/1: 86 is 0x56, then the receive side and index 1.
    EXPECT_EQ(tr_meta->key_origin.path, (std::vector<uint32_t>{0x80000056, 0x80000001, 0x80000000, 0, 1}));

    // Not one of its destinations.
    EXPECT_EQ(spkm->GetMetadata(CTxDestination{PKHash{uint160{}}}), nullptr);
}
