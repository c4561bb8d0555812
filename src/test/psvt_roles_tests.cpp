// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <psvt.h>

#include <chainparams.h>
#include <consensus/amount.h>
#include <consensus/mldsa_seed.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <support/allocators/secure.h>
#include <test/util/signing.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace psvt_roles_tests {

using Bytes = std::vector<unsigned char>;

using signing_testing::AddKey;
using signing_testing::AddPubKey;
using signing_testing::AddScript;
using signing_testing::InputVerifies;
using signing_testing::KeyFromNumber;
using signing_testing::P2PKH;
using signing_testing::P2SH;
using signing_testing::P2TR;
using signing_testing::P2WPKH;
using signing_testing::P2WSH;
using signing_testing::Sha256;
using signing_testing::ToBytes;

// The function-local static makes the key on the first call, inside a running test and so after
// SetUpTestSuite has called ECC_Start. A namespace-scope constant would be built during static
// initialization, before that call. Later calls return the same object.
const CKey& K1() { static const CKey key = KeyFromNumber(21); return key; }
const CKey& K2() { static const CKey key = KeyFromNumber(22); return key; }
const CKey& K3() { static const CKey key = KeyFromNumber(23); return key; }

// Fixed keys in a fixed order give the same script on each call, so tests can rebuild it and
// compare with ==. K1 alone leaves it one signature short of the threshold of two.
CScript Multisig2of3() { return BuildMultisigScript(2, {K1().GetPubKey(), K2().GetPubKey(), K3().GetPubKey()}, false); }

/** How a test input's spent output is given to the PSVT. */
struct InputSpec {
    // Rows below fill these members by position, so their order matters. {script} alone gives a
    // witness UTXO and no full transaction, {script, false, true} the full transaction alone, and
    // {script, false, false} no spent output at all.
    CScript script;
    bool witness_utxo{true};
    bool full_tx{false};
    CAmount amount{100000};
};

/** An ML-DSA-44 key made from a seed byte, with its single-key output script. */
struct Mldsa {
    // Kept because AddTo hands out the seed, not the expanded secret key; the constructor's pub
    // and secret are discarded.
    CKeyingMaterial seed;
    uint256 hash;
    CScript script;

    // The seed is 32 copies of one byte, so equal bytes give the same key and script. Tests that
    // need two keys have to pass different bytes, such as 0x46 and 0x47.
    explicit Mldsa(uint8_t seed_byte) : seed(32, seed_byte)
    {
        const uint8_t kind_byte = Consensus::MlDsa44Kind::KIND_BYTE;
        const ModernSigKind* kind = ModernSigKindFor(MODERN_SCRIPT_VERSION, kind_byte);
        Bytes pub;
        Bytes secret;
        // The order of the && chain matters: kind is tested for null before it is used, and
        // KeyFromSeed has to fill pub before KeyHash reads it. The script on the next line needs
        // the resulting hash.
        Assert(kind && kind->KeyFromSeed(seed, pub, secret) && kind->KeyHash(pub, hash));
        script = ModernSigScript(hash, MODERN_SCRIPT_VERSION, kind_byte);
    }
    // Both maps are filed under the same hash that the output script was built from, which ties
    // the key's kind and seed to that script.
    void AddTo(FlatSigningProvider& provider) const
    {
        provider.mldsa_key_info[hash] = MldsaKeyInfo{Consensus::MlDsa44Kind::KIND_BYTE, CKeyID{}};
        provider.mldsa_seeds[hash] = seed;
    }
};

/** A PSVT spending one previous transaction per entry of specs (its output 0), with one output of 1000 per entry of outputs. */
struct Fixture {
    // Index i means the same input in psvt.inputs, spent, prevs and the constructor's specs. The
    // spent and prevs copies stay as built when a test alters the PSVT, so they serve as the
    // reference.
    PartiallySignedTransaction psvt;
    std::vector<CTxOut> spent;
    std::vector<CTransactionRef> prevs;

    explicit Fixture(const std::vector<InputSpec>& specs, size_t outputs = 1)
    {
        CMutableTransaction tx;
        for (size_t i = 0; i < specs.size(); ++i) {
            CMutableTransaction prev;
            // The made-up outpoint differs per entry (0x70, 0x71, 0x72 and so on) so that equal
            // specs still give different previous txids. The key cache test spends the same script
            // and amount at inputs 0 and 2; without this, both inputs would name the same
            // outpoint.
            prev.vin.emplace_back(COutPoint(Txid::FromUint256(uint256{static_cast<uint8_t>(0x70 + i)}), 0));
            prev.vout.emplace_back(specs[i].amount, specs[i].script);
            prevs.push_back(MakeTransactionRef(std::move(prev)));
            // Read back from prevs because prev has just been moved from.
            spent.push_back(prevs.back()->vout[0]);
            tx.vin.emplace_back(COutPoint(prevs.back()->GetHash(), 0));
        }
        for (size_t i = 0; i < outputs; ++i) tx.vout.emplace_back(1000, CScript() << OP_1);
        psvt = PartiallySignedTransaction(tx);
        // The loop below and Finished index the records by input position, so there must be one
        // record per vin entry, and likewise one per vout entry.
        psvt.inputs.resize(tx.vin.size());
        psvt.outputs.resize(tx.vout.size());
        for (size_t i = 0; i < specs.size(); ++i) {
            // The two flags act independently. With both false the record is left without a spent
            // output, which is how tests build an input whose amount and script are unknown.
            if (specs[i].witness_utxo) psvt.inputs[i].witness_utxo = spent[i];
            if (specs[i].full_tx) psvt.inputs[i].non_witness_utxo = prevs[i];
        }
    }

    /** The PSVT's transaction with every record's final scripts. */
    CMutableTransaction Finished() const
    {
        // Works on a copy, so the PSVT's own transaction stays unsigned. An input that is not
        // final yet simply gets its empty final fields.
        CMutableTransaction tx = *psvt.tx;
        for (size_t i = 0; i < tx.vin.size(); ++i) {
            tx.vin[i].scriptSig = psvt.inputs[i].final_scriptSig;
            tx.vin[i].scriptWitness = psvt.inputs[i].final_scriptwitness;
        }
        return tx;
    }
};

// Comparing this text before and after a call checks every serialized field at once, so a test can
// show that nothing changed without naming the fields.
std::string Hex(const PartiallySignedTransaction& psvt)
{
    DataStream s;
    SerializePSVT(psvt, s);
    return HexStr(std::span<const uint8_t>{reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// Precomputes the data afresh from the PSVT's current records on each call. txdata is a local, so
// its address is good only while SignPSVTInput runs. Tests that need a null txdata or a key cache
// call SignPSVTInput directly.
bool SignWithData(const SigningProvider& provider, PartiallySignedTransaction& psvt, int index, int sighash, bool finalize,
                  SignatureData* out = nullptr)
{
    const PrecomputedTransactionData txdata = PrecomputePSVTData(psvt);
    return SignPSVTInput(provider, psvt, index, &txdata, sighash, out, finalize);
}

class PsvtRolesTest : public ::testing::Test
{
protected:
    // Runs once before the suite's first test, not once per test, so the ECC state and the chosen
    // chain are shared by the tests and released together in TearDownTestSuite.
    static void SetUpTestSuite()
    {
        ECC_Start();
        SelectChainParams(ChainType::REGTEST);
    }
    static void TearDownTestSuite() { ECC_Stop(); }
};

// ---- Spent outputs and precomputed data ----

TEST_F(PsvtRolesTest, GetInputUTXO)
{
    const CScript wpkh = P2WPKH(K1().GetPubKey());
    // A marker value: utxo starts as this, so a failed lookup that still wrote to its output
    // parameter would show up.
    const CTxOut other(5, CScript() << OP_2);
    struct Case {
        const char* name;
        bool full_tx;
        bool witness_utxo;
        // A plain function pointer, so the lambdas in the table cannot capture anything; whatever
        // they need must come from the Fixture they are given.
        void (*spoil)(Fixture&);
        bool found;
        bool from_witness_record;
    };
    const std::vector<Case> cases{
        {"full transaction", true, false, nullptr, true, false},
        {"witness UTXO alone", false, true, nullptr, true, true},
        {"both: the full transaction wins", true, true, [](Fixture& f) { f.psvt.inputs[0].witness_utxo = CTxOut(5, CScript() << OP_2); }, true, false},
        {"neither", false, false, nullptr, false, false},
        {"txid mismatch: the witness UTXO is not consulted", true, true,
         [](Fixture& f) { f.psvt.inputs[0].non_witness_utxo = f.prevs[1]; }, false, false},
        {"index beyond the outputs", true, false, [](Fixture& f) { f.psvt.tx->vin[0].prevout.n = 1; }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second input is there so that prevs[1] can supply a full transaction with the wrong
        // txid for input 0. The lookup itself is made for input 0 alone.
        Fixture f({{wpkh, c.witness_utxo, c.full_tx}, {wpkh}});
        if (c.spoil) c.spoil(f);
        CTxOut utxo = other;
        EXPECT_EQ(f.psvt.GetInputUTXO(utxo, 0), c.found);
        if (!c.found) {
            EXPECT_EQ(utxo, other); // untouched
        } else {
            // In the row with both sources the witness record was changed to an amount of 5, so a
            // match with spent[0] shows that the output came from the full transaction.
            EXPECT_EQ(utxo, c.from_witness_record ? f.psvt.inputs[0].witness_utxo : f.spent[0]);
        }
    }
}

TEST_F(PsvtRolesTest, PrecomputePSVTData)
{
    const CScript wpkh = P2WPKH(K1().GetPubKey());
    // One input gives its output through a witness UTXO and the other through the full
    // transaction. The collected list must equal spent in input order whichever source was used.
    Fixture all({{wpkh}, {P2PKH(K2().GetPubKey()), false, true}});
    const PrecomputedTransactionData full = PrecomputePSVTData(all.psvt);
    EXPECT_TRUE(full.m_spent_outputs_ready);
    EXPECT_EQ(full.m_spent_outputs, all.spent);
    EXPECT_TRUE(full.m_taproot_ready);

    // Input 0's output is known here, yet the list must come back empty rather than one entry
    // long: a single gap withholds all spent outputs.
    Fixture one_missing({{wpkh}, {wpkh, false, false}});
    const PrecomputedTransactionData partial = PrecomputePSVTData(one_missing.psvt);
    EXPECT_FALSE(partial.m_spent_outputs_ready);
    EXPECT_TRUE(partial.m_spent_outputs.empty());
    // The forced form still has the digests that need no spent output.
    EXPECT_TRUE(partial.m_segwit_v0_ready);
}

// ---- Records and signature data ----

TEST_F(PsvtRolesTest, InputFillAndWriteBack)
{
    const CPubKey pub = K1().GetPubKey();
    const XOnlyPubKey xonly{K2().GetPubKey()};
    const KeyOriginInfo origin{{1, 2, 3, 4}, {7}};
    PSVTInput in;
    in.redeem_script = CScript() << OP_1;
    in.witness_script = CScript() << OP_2;
    in.vep32_derivs[pub] = origin;
    // These two bytes are not a well-formed signature. They pass through unchanged because filling
    // and writing back copy signatures without checking them.
    in.partial_signatures[pub.GetID()] = {pub, Bytes{0x30, 0x01}};
    in.taproot_key_path_sig = Bytes(64, 0x05);
    in.taproot_internal_key = xonly;
    in.taproot_merkle_root = uint256{0x09};
    in.taproot_vep32_derivs[xonly] = {{uint256{0x01}}, origin};
    in.sha256_preimages[uint256{0x0a}] = Bytes{0x0b};

    SignatureData data;
    in.FillSignatureData(data);
    EXPECT_FALSE(data.complete);
    EXPECT_EQ(data.redeem_script, in.redeem_script);
    EXPECT_EQ(data.witness_script, in.witness_script);
    EXPECT_EQ(data.signatures, in.partial_signatures);
    ASSERT_EQ(data.known_pubkeys.count(pub.GetID()), 1u);
    EXPECT_EQ(data.known_pubkeys.at(pub.GetID()).second, origin);
    EXPECT_EQ(data.taproot_key_path_sig, in.taproot_key_path_sig);
    EXPECT_EQ(data.taproot_spend_data.internal_key, xonly);
    EXPECT_EQ(data.taproot_spend_data.merkle_root, uint256{0x09});
    EXPECT_EQ(data.taproot_known_keys.count(xonly), 1u);
    // The id is Hash160 over the 32 x-only bytes, so it differs from K2().GetPubKey().GetID(),
    // which hashes the serialized public key with its prefix byte.
    const CKeyID xonly_id{Hash160(std::span<const unsigned char>{xonly.begin(), xonly.end()})};
    ASSERT_EQ(data.taproot_pubkey_ids.count(xonly_id), 1u);
    EXPECT_EQ(data.taproot_pubkey_ids.at(xonly_id), xonly);
    ASSERT_EQ(data.sha256_preimages.size(), 1u);
    // The map's key changes type on the way: a uint256 in the record, a byte vector in the
    // signature data.
    EXPECT_EQ(data.sha256_preimages.begin()->first, ToBytes(uint256{0x0a}));

    // A final field is copied alone and makes the data complete.
    PSVTInput final_in = in;
    // A stack holding one empty element is not an empty stack, so this alone is enough to make the
    // record final.
    final_in.final_scriptwitness.stack = {Bytes{}};
    SignatureData final_data;
    final_in.FillSignatureData(final_data);
    EXPECT_TRUE(final_data.complete);
    EXPECT_EQ(final_data.witness_stack, final_in.final_scriptwitness.stack);
    EXPECT_TRUE(final_data.signatures.empty());
    EXPECT_TRUE(final_data.redeem_script.empty());
    EXPECT_TRUE(final_data.sha256_preimages.empty());

    // Incomplete write-back adds, keeping what the record has; preimages are not taken back.
    PSVTInput back;
    // Conflicts on purpose with the OP_1 script in data, to show which side wins when both have a
    // value.
    back.redeem_script = CScript() << OP_3;
    data.sha256_preimages[ToBytes(uint256{0x0c})] = Bytes{0x0d};
    back.FromSignatureData(data);
    EXPECT_EQ(back.redeem_script, CScript() << OP_3);
    EXPECT_EQ(back.witness_script, in.witness_script);
    EXPECT_EQ(back.partial_signatures, in.partial_signatures);
    EXPECT_EQ(back.vep32_derivs, in.vep32_derivs);
    EXPECT_EQ(back.taproot_key_path_sig, in.taproot_key_path_sig);
    EXPECT_EQ(back.taproot_internal_key, xonly);
    EXPECT_EQ(back.taproot_merkle_root, uint256{0x09});
    EXPECT_EQ(back.taproot_vep32_derivs, in.taproot_vep32_derivs);
    EXPECT_TRUE(back.sha256_preimages.empty());

    // Complete write-back empties the partial fields and sets the final ones, nothing else.
    data.complete = true;
    data.script_sig = CScript() << OP_4;
    data.witness_stack = {Bytes{0x01}};
    back.FromSignatureData(data);
    EXPECT_TRUE(back.partial_signatures.empty());
    EXPECT_TRUE(back.vep32_derivs.empty());
    EXPECT_TRUE(back.redeem_script.empty());
    EXPECT_TRUE(back.witness_script.empty());
    EXPECT_EQ(back.final_scriptSig, CScript() << OP_4);
    EXPECT_EQ(back.final_scriptwitness.stack, data.witness_stack);
    EXPECT_EQ(back.taproot_key_path_sig, in.taproot_key_path_sig);
}

TEST_F(PsvtRolesTest, OutputFillNeedsAValidInternalKey)
{
    const Bytes leaf = ToBytes(CScript() << ToBytes(XOnlyPubKey{K1().GetPubKey()}) << OP_CHECKSIG);
    const XOnlyPubKey valid{K2().GetPubKey()};
    // 32 bytes of 0xff exceed the secp256k1 field prime, so this cannot be the x coordinate of a
    // point.
    const XOnlyPubKey off_curve{Bytes(32, 0xff)};
    struct Case {
        const char* name;
        XOnlyPubKey key;
        bool spend_data;
    };
    const std::vector<Case> cases{
        {"valid key", valid, true},
        {"all-zero key", XOnlyPubKey{}, false},
        {"off-curve key", off_curve, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.key.IsFullyValid(), c.spend_data);
        PSVTOutput out;
        out.taproot_internal_key = c.key;
        // Each tuple is depth, leaf version and script. Two leaves at depth 1 form a complete
        // tree, so the two scripts and a Merkle root are expected when the key is valid. With an
        // invalid key the same good tree must yield nothing.
        out.taproot_tree = {{1, 0xc0, leaf}, {1, 0xc0, ToBytes(CScript() << OP_1)}};
        SignatureData data;
        out.FillSignatureData(data);
        EXPECT_EQ(data.taproot_spend_data.internal_key, c.spend_data ? c.key : XOnlyPubKey{});
        EXPECT_EQ(data.taproot_spend_data.scripts.size(), c.spend_data ? 2u : 0u);
        EXPECT_EQ(data.taproot_spend_data.merkle_root.IsNull(), !c.spend_data);
    }
}

// ---- Signing one input ----

TEST_F(PsvtRolesTest, SignPSVTInputCases)
{
    const Mldsa mldsa(0x44);
    FlatSigningProvider keys;
    AddKey(keys, K1());
    mldsa.AddTo(keys);
    const FlatSigningProvider nothing;
    const CScript wpkh = P2WPKH(K1().GetPubKey());
    const CScript pkh = P2PKH(K1().GetPubKey());
    struct Case {
        const char* name;
        InputSpec input;
        bool with_keys;
        int sighash;
        bool finalize;
        // Says whether signing succeeded, not whether the record is final: with finalize false a
        // row can expect true here and false in final_after.
        bool result;
        // The wpkh and pkh rows record the requested type with bit 0x20 added: 0x01 becomes 0x21
        // and 0x83 becomes 0xA3. Type 0 is recorded as 0x21, the same as type 1. The ML-DSA rows
        // leave the field unset.
        std::optional<int> sighash_after;
        bool final_after;
        // Counts entries in partial_signatures after the call. It drops to 0 once the input is
        // final, because completing a record clears them.
        size_t partial_sigs;
        // When true, the whole PSVT is compared with its earlier serialization and the four
        // expectations after result are not read.
        bool unchanged;
    };
    const std::vector<Case> cases{
        {"wpkh, type 1", {wpkh}, true, 0x01, true, true, 0x21, true, 0, false},
        {"wpkh, type 0", {wpkh}, true, 0x00, true, true, 0x21, true, 0, false},
        // A key-hash witness spend verifies only under ALL: the signature is kept, the input stays open.
        {"wpkh, type 0x83", {wpkh}, true, 0x83, true, false, 0xA3, false, 1, false},
        {"wpkh, finalize false", {wpkh}, true, 0x01, false, true, 0x21, false, 1, false},
        {"pkh with the full transaction", {pkh, false, true}, true, 0x01, true, true, 0x21, true, 0, false},
        {"pkh with only a witness UTXO", {pkh}, true, 0x01, true, false, std::nullopt, false, 0, true},
        {"no key", {wpkh}, false, 0x01, true, false, std::nullopt, false, 0, true},
        {"no spent output", {wpkh, false, false}, true, 0x01, true, false, std::nullopt, false, 0, true},
        {"ML-DSA, finalize false", {mldsa.script, false, true}, true, 0x01, false, true, std::nullopt, false, 0, false},
        {"ML-DSA, finalize true", {mldsa.script, false, true}, true, 0x01, true, true, std::nullopt, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f({c.input});
        const std::string before = Hex(f.psvt);
        EXPECT_EQ(SignWithData(c.with_keys ? keys : nothing, f.psvt, 0, c.sighash, c.finalize), c.result);
        const PSVTInput& in = f.psvt.inputs[0];
        if (c.unchanged) {
            EXPECT_EQ(Hex(f.psvt), before);
            continue;
        }
        EXPECT_EQ(in.sighash, c.sighash_after);
        EXPECT_EQ(in.IsSigned(), c.final_after);
        EXPECT_EQ(in.partial_signatures.size(), c.partial_sigs);
        // A witness spend records its spent output; the full transaction stays.
        EXPECT_EQ(in.witness_utxo.IsNull(), c.input.script == pkh);
        EXPECT_EQ(in.non_witness_utxo != nullptr, c.input.full_tx);
        if (c.final_after) {
            EXPECT_TRUE(InputVerifies(f.Finished(), f.spent, 0));
            // Computed again from the signed PSVT, so the check relies on what the finished
            // records hold and not on data left over from signing.
            const PrecomputedTransactionData txdata = PrecomputePSVTData(f.psvt);
            EXPECT_TRUE(PSVTInputSignedAndVerified(f.psvt, 0, &txdata));
        }
    }
}

TEST_F(PsvtRolesTest, SignPSVTInputLeavesAVerifiedInputAlone)
{
    FlatSigningProvider keys;
    AddKey(keys, K1());
    Fixture f({{P2WPKH(K1().GetPubKey())}});
    ASSERT_TRUE(SignWithData(keys, f.psvt, 0, 0x01, true));
    // The baseline for both steps below. Signing again under 0x83 would be visible here, since
    // that type is recorded as 0xA3 instead of 0x21.
    const std::string signed_hex = Hex(f.psvt);
    // Another type and finalize false change nothing: the final witness already verifies.
    EXPECT_TRUE(SignWithData(keys, f.psvt, 0, 0x83, false));
    EXPECT_EQ(Hex(f.psvt), signed_hex);
    // Finalizing adds no signature and keeps the recorded type.
    EXPECT_TRUE(FinalizePSVT(f.psvt));
    EXPECT_EQ(f.psvt.inputs[0].sighash, 0x21);

    // The opt-in key-hash form is recognised only with precomputed data.
    EXPECT_FALSE(PSVTInputSignedAndVerified(f.psvt, 0, nullptr));
    const PrecomputedTransactionData txdata = PrecomputePSVTData(f.psvt);
    EXPECT_TRUE(PSVTInputSignedAndVerified(f.psvt, 0, &txdata));
}

TEST_F(PsvtRolesTest, SignPSVTInputWithAKeyCache)
{
    const Mldsa a(0x46);
    const Mldsa b(0x47);
    FlatSigningProvider keys;
    a.AddTo(keys);
    b.AddTo(keys);
    const ModernSigKind* kind = ModernSigKindFor(MODERN_SCRIPT_VERSION, Consensus::MlDsa44Kind::KIND_BYTE);
    ASSERT_NE(kind, nullptr);
    // The first key is used twice, at inputs 0 and 2, so its cache entry is looked up again after
    // another key has been used in between.
    const std::vector<InputSpec> specs{{a.script}, {b.script}, {a.script}};

    Fixture plain(specs);
    // The uncached result is the reference. Comparing it byte for byte with the cached one works
    // only because signing the same input with the same seed gives the same signature.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(SignWithData(keys, plain.psvt, i, 0x01, true));

    // A cache holding under a's hash the key of b's seed, and b's own key: signing uses only keys
    // built from the seed filed under the hash being signed for, so the result is the same.
    MldsaKeyCache cache;
    cache.Store(a.hash, *MldsaKeyCache::Build(*kind, b.seed));
    cache.Store(b.hash, *MldsaKeyCache::Build(*kind, b.seed));
    Fixture cached(specs);
    // Computed once for the three calls, unlike in SignWithData. It stays valid between them
    // because signing changes neither the unsigned transaction nor the outputs being spent.
    const PrecomputedTransactionData txdata = PrecomputePSVTData(cached.psvt);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(SignPSVTInput(keys, cached.psvt, i, &txdata, 0x01, nullptr, /*finalize=*/true, &cache));
    }
    EXPECT_EQ(Hex(cached.psvt), Hex(plain.psvt));
    const CMutableTransaction tx = cached.Finished();
    for (unsigned int i = 0; i < 3; ++i) EXPECT_TRUE(InputVerifies(tx, cached.spent, i));
    // The wrong entry was replaced by a's own key.
    const MldsaKeyCache::Entry* entry = cache.Find(a.hash, *kind, a.seed);
    ASSERT_NE(entry, nullptr);
    uint256 hash;
    // Hashing the entry's public key again shows that the stored key belongs to a, and not merely
    // that something is filed under a's hash.
    ASSERT_TRUE(kind->KeyHash(entry->pubkey, hash));
    EXPECT_EQ(hash, a.hash);
    // Still two entries: the correct key took the place of the misfiled one instead of being added
    // beside it.
    EXPECT_EQ(cache.Size(), 2u);
}

TEST_F(PsvtRolesTest, FinalScriptsThatDoNotVerify)
{
    // Stale final scripts are trusted with the full transaction, not with a witness UTXO alone: no
    // signature is made for them, so nothing vouches for the amount.
    struct Case {
        const char* name;
        InputSpec input;
        bool witness;
        // The expected return of both SignPSVTInput and FinalizePSVT. It follows from which form
        // of the spent output is present, not from script verification, which fails in all four
        // rows.
        bool complete;
    };
    const CScript pkh = P2PKH(K1().GetPubKey());
    const CScript wpkh = P2WPKH(K1().GetPubKey());
    const std::vector<Case> cases{
        {"scriptSig, full transaction", {pkh, false, true}, false, true},
        {"scriptSig, witness UTXO alone", {pkh, true, false}, false, false},
        {"witness, full transaction", {wpkh, false, true}, true, true},
        {"witness, witness UTXO alone", {wpkh, true, false}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f({c.input});
        if (c.witness) {
            // Neither element is a real signature or public key, so this witness cannot satisfy
            // the key-hash script; the lone OP_0 below cannot satisfy its script either.
            f.psvt.inputs[0].final_scriptwitness.stack = {Bytes{0x01}, Bytes{0x02}};
        } else {
            f.psvt.inputs[0].final_scriptSig = CScript() << OP_0;
        }
        const std::string before = Hex(f.psvt);
        EXPECT_FALSE(PSVTInputSignedAndVerified(f.psvt, 0, nullptr));
        // The provider is empty, so a true result cannot come from a new signature. A caller that
        // needs proof the scripts verify has to ask PSVTInputSignedAndVerified, which has just
        // returned false.
        EXPECT_EQ(SignWithData(EmptySigningProvider, f.psvt, 0, 0x01, true), c.complete);
        EXPECT_EQ(Hex(f.psvt), before);
        EXPECT_EQ(FinalizePSVT(f.psvt), c.complete);
    }
}

TEST_F(PsvtRolesTest, SignPSVTInputReportsWhatIsMissing)
{
    const CScript ms = Multisig2of3();
    FlatSigningProvider one_key;
    AddKey(one_key, K1());
    AddPubKey(one_key, K2().GetPubKey());
    AddPubKey(one_key, K3().GetPubKey());
    // Copied before AddScript, so one_key goes on lacking the multisig script while both providers
    // hold K1's private key and the other two public keys.
    FlatSigningProvider with_script = one_key;
    AddScript(with_script, ms);

    for (const bool full_tx : {true, false}) {
        SCOPED_TRACE(full_tx ? "full transaction" : "witness UTXO alone");
        // Without the witness script: its hash is reported.
        Fixture f({{P2WSH(ms), true, full_tx}});
        SignatureData out;
        out.redeem_script = CScript() << OP_5; // other fields of out are left as they were
        EXPECT_FALSE(SignWithData(one_key, f.psvt, 0, 0x01, true, &out));
        // A P2WSH output commits to the SHA-256 of its witness script, so the reported hash tells
        // a caller which script to look for.
        EXPECT_EQ(out.missing_witness_script_hash, Sha256(ToBytes(ms)));
        EXPECT_EQ(out.redeem_script, CScript() << OP_5);

        // With it and one key: one signature made, the other two keys' signatures missing.
        SignatureData out2;
        EXPECT_FALSE(SignWithData(with_script, f.psvt, 0, 0x01, true, &out2));
        EXPECT_TRUE(out2.missing_witness_script_hash.IsNull());
        EXPECT_EQ(f.psvt.inputs[0].partial_signatures.size(), 1u);
        EXPECT_EQ(f.psvt.inputs[0].witness_script, ms);
        EXPECT_EQ(f.psvt.inputs[0].sighash, 0x21);
        // Both unsigned keys are reported although one more signature would reach the threshold of
        // 2. Sorting both lists keeps the comparison free of any particular order.
        std::vector<CKeyID> missing = out2.missing_sig_ids;
        std::sort(missing.begin(), missing.end());
        std::vector<CKeyID> expected{K2().GetPubKey().GetID(), K3().GetPubKey().GetID()};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(missing, expected);
    }
}

TEST_F(PsvtRolesTest, UnfinishedWitnessSpendWithAWitnessUtxoAlone)
{
    // An updater's provider: public keys with origins, scripts, no private key. What the walk learns
    // of a witness spend is kept even though it made no signature; a legacy spend keeps nothing.
    const KeyOriginInfo origin{{0x01, 0x02, 0x03, 0x04}, {0x80000054, 0}};
    FlatSigningProvider public_only;
    AddPubKey(public_only, K1().GetPubKey());
    public_only.origins[K1().GetPubKey().GetID()] = {K1().GetPubKey(), origin};
    const CScript wpkh = P2WPKH(K1().GetPubKey());
    // Needed by the P2SH row: without the inner script in the provider, the walk could not get
    // from the script hash to K1's key hash.
    AddScript(public_only, wpkh);
    const CKeyID k1 = K1().GetPubKey().GetID();
    struct Case {
        const char* name;
        CScript script;
        bool learnt;
        std::vector<CKeyID> missing_sigs;
    };
    const std::vector<Case> cases{
        {"P2WPKH", wpkh, true, {k1}},
        {"P2SH-P2WPKH", P2SH(wpkh), true, {k1}},
        {"P2PKH", P2PKH(K1().GetPubKey()), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f({{c.script}});
        const std::string before = Hex(f.psvt);
        SignatureData out;
        EXPECT_FALSE(SignWithData(public_only, f.psvt, 0, 0x01, true, &out));
        // The P2PKH row expects an empty list although K1's signature is missing there too: with a
        // witness UTXO alone, the legacy spend reports nothing.
        EXPECT_EQ(out.missing_sig_ids, c.missing_sigs);
        const PSVTInput& in = f.psvt.inputs[0];
        if (!c.learnt) {
            EXPECT_EQ(Hex(f.psvt), before);
            continue;
        }
        ASSERT_EQ(in.vep32_derivs.count(K1().GetPubKey()), 1u);
        EXPECT_EQ(in.vep32_derivs.at(K1().GetPubKey()), origin);
        // Only the P2SH row has a redeem script to learn; for the bare P2WPKH output the field has
        // to stay empty.
        EXPECT_EQ(in.redeem_script, c.script.IsPayToScriptHash() ? wpkh : CScript());
        EXPECT_TRUE(in.partial_signatures.empty());
        EXPECT_FALSE(in.sighash); // no signature was added
        EXPECT_FALSE(in.IsSigned());
    }
}

TEST_F(PsvtRolesTest, BadIndexesThrow)
{
    // One input and one output, so index 1 is just past the end of both. The -1 case matters
    // because the input index is a signed int. The final comparison shows that the throw comes
    // before any change to the PSVT.
    Fixture f({{P2WPKH(K1().GetPubKey())}});
    const std::string before = Hex(f.psvt);
    const PrecomputedTransactionData txdata = PrecomputePSVTData(f.psvt);
    EXPECT_THROW(SignPSVTInput(EmptySigningProvider, f.psvt, 1, &txdata, 1, nullptr, true), std::out_of_range);
    EXPECT_THROW(SignPSVTInput(EmptySigningProvider, f.psvt, -1, &txdata, 1, nullptr, true), std::out_of_range);
    EXPECT_THROW(UpdatePSVTOutput(EmptySigningProvider, f.psvt, 1), std::out_of_range);
    EXPECT_EQ(Hex(f.psvt), before);
}

// ---- Dropping previous transactions ----

TEST_F(PsvtRolesTest, RemoveUnneededPrevTransactions)
{
    const CScript tr = P2TR(XOnlyPubKey{K1().GetPubKey()});
    const CScript wpkh = P2WPKH(K2().GetPubKey());
    const Mldsa mldsa(0x45);
    struct Case {
        const char* name;
        std::vector<InputSpec> inputs;
        int sighash;
        // One answer for the whole PSVT: a single input that does not qualify keeps the full
        // transactions of the others too, as in the row with one segwit v0 input between two
        // taproot ones.
        bool removed;
    };
    const std::vector<Case> cases{
        {"all taproot", {{tr, true, true}, {tr, true, true}}, 0x01, true},
        {"all taproot, type 0", {{tr, true, true}, {tr, true, false}}, 0x00, true},
        {"ANYONECANPAY", {{tr, true, true}, {tr, true, true}}, 0x81, false},
        {"ANYONECANPAY in the low byte only", {{tr, true, true}}, 0x181, false},
        {"one segwit v0 among taproot", {{tr, true, true}, {wpkh, true, true}, {tr, true, true}}, 0x01, false},
        {"one without witness UTXO", {{tr, true, true}, {tr, false, true}}, 0x01, false},
        {"one legacy", {{tr, true, true}, {P2PKH(K1().GetPubKey()), true, true}}, 0x01, false},
        {"one ML-DSA", {{tr, true, true}, {mldsa.script, true, true}}, 0x01, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.inputs);
        // The ANYONECANPAY bit is looked for in the low byte: 0x181 & 0x80 is 0x80, just as for
        // 0x81, so both types keep the full transactions.
        RemoveUnneededPrevTransactions(f.psvt, c.sighash);
        for (size_t i = 0; i < c.inputs.size(); ++i) {
            SCOPED_TRACE(i);
            // An input that had no full transaction to begin with expects null either way, which
            // covers the second input of the type 0 row.
            EXPECT_EQ(f.psvt.inputs[i].non_witness_utxo != nullptr, c.inputs[i].full_tx && !c.removed);
        }
    }
}

// ---- Finalizing and extracting ----

TEST_F(PsvtRolesTest, FinalizeWithoutInputs)
{
    // With no inputs there is nothing left to sign, so finalizing succeeds at once and extraction
    // returns the transaction as it was.
    Fixture f({}, 2);
    const CMutableTransaction unsigned_tx = *f.psvt.tx;
    EXPECT_TRUE(FinalizePSVT(f.psvt));
    CMutableTransaction result;
    EXPECT_TRUE(FinalizeAndExtractPSVT(f.psvt, result));
    EXPECT_EQ(CTransaction(result).GetHash(), CTransaction(unsigned_tx).GetHash());
    EXPECT_EQ(result.vout, unsigned_tx.vout);
}

TEST_F(PsvtRolesTest, FinalizeAndExtractWithAMissingSignature)
{
    FlatSigningProvider keys;
    AddKey(keys, K1());
    Fixture f({{P2WPKH(K1().GetPubKey())}, {P2WPKH(K2().GetPubKey())}});
    ASSERT_TRUE(SignWithData(keys, f.psvt, 0, 0x01, false)); // signed, left for the finalizer
    ASSERT_FALSE(f.psvt.inputs[0].IsSigned());

    CMutableTransaction result;
    // A marker: if a failed extraction assigned to result, this 77 would be replaced by the PSVT's
    // own lock time.
    result.nLockTime = 77;
    EXPECT_FALSE(FinalizeAndExtractPSVT(f.psvt, result));
    EXPECT_EQ(result.nLockTime, 77u);
    EXPECT_TRUE(result.vin.empty());
    // Every input was visited: the first is final now.
    EXPECT_TRUE(f.psvt.inputs[0].IsSigned());
    EXPECT_FALSE(f.psvt.inputs[1].IsSigned());

    AddKey(keys, K2());
    // Signs input 1 alone. Input 0 needs no further work because the failed extraction above
    // already finalized it.
    ASSERT_TRUE(SignWithData(keys, f.psvt, 1, 0x01, true));
    EXPECT_TRUE(FinalizeAndExtractPSVT(f.psvt, result));
    EXPECT_EQ(result.nLockTime, f.psvt.tx->nLockTime);
    for (unsigned int i = 0; i < 2; ++i) EXPECT_TRUE(InputVerifies(result, f.spent, i));
}

// ---- Updating outputs ----

TEST_F(PsvtRolesTest, UpdatePSVTOutput)
{
    const CScript ms = Multisig2of3();
    const KeyOriginInfo origin{{0xaa, 0xbb, 0xcc, 0xdd}, {1, 2}};
    FlatSigningProvider provider;
    AddScript(provider, ms);
    // Both layers are needed: the output's script hash leads to the P2WSH script, and that
    // script's hash leads to the multisig script.
    AddScript(provider, P2WSH(ms));
    for (const CKey* key : {&K1(), &K2(), &K3()}) {
        AddPubKey(provider, key->GetPubKey());
        provider.origins[key->GetPubKey().GetID()] = {key->GetPubKey(), origin};
    }
    AddKey(provider, K1()); // a private key changes nothing: the signature is not kept

    // The pass with no inputs shows that updating an output does not depend on the transaction
    // having anything to spend.
    for (const size_t inputs : {size_t{1}, size_t{0}}) {
        SCOPED_TRACE(inputs);
        std::vector<InputSpec> specs(inputs, InputSpec{P2WPKH(K1().GetPubKey())});
        Fixture f(specs, 2);
        // Output 0 keeps its OP_1 script, and its record must still be null at the end, so an
        // update aimed at the wrong index would be noticed.
        f.psvt.tx->vout[1].scriptPubKey = P2SH(P2WSH(ms));

        // A provider that knows nothing leaves the record as it was.
        const std::string before = Hex(f.psvt);
        UpdatePSVTOutput(EmptySigningProvider, f.psvt, 1);
        EXPECT_EQ(Hex(f.psvt), before);

        UpdatePSVTOutput(provider, f.psvt, 1);
        const PSVTOutput& out = f.psvt.outputs[1];
        EXPECT_EQ(out.redeem_script, P2WSH(ms));
        EXPECT_EQ(out.witness_script, ms);
        EXPECT_EQ(out.vep32_derivs.size(), 3u);
        for (const auto& [pub, got] : out.vep32_derivs) EXPECT_EQ(got, origin);
        EXPECT_TRUE(f.psvt.outputs[0].IsNull());
    }
}

TEST_F(PsvtRolesTest, UpdatePSVTOutputTaprootTree)
{
    const XOnlyPubKey internal{K1().GetPubKey()};
    const CScript leaf_a = CScript() << ToBytes(XOnlyPubKey{K2().GetPubKey()}) << OP_CHECKSIG;
    const CScript leaf_b = CScript() << ToBytes(XOnlyPubKey{K3().GetPubKey()}) << OP_CHECKSIG;
    TaprootBuilder builder;
    // Finalize has to come before GetOutputKey, because the output key is derived from the
    // internal key and the Merkle root of the two leaves.
    builder.Add(1, ToBytes(leaf_a), 0xc0).Add(1, ToBytes(leaf_b), 0xc0).Finalize(internal);
    FlatSigningProvider provider;
    // Filed under the output key, the one key visible in the output's script; the internal key and
    // the leaves cannot be worked out from that script.
    provider.tr_trees[builder.GetOutputKey()] = builder;

    Fixture f({{P2WPKH(K1().GetPubKey())}});
    f.psvt.tx->vout[0].scriptPubKey = P2TR(builder.GetOutputKey());
    UpdatePSVTOutput(provider, f.psvt, 0);
    const PSVTOutput& out = f.psvt.outputs[0];
    EXPECT_EQ(out.taproot_internal_key, internal);
    ASSERT_EQ(out.taproot_tree.size(), 2u);
    EXPECT_EQ(out.taproot_tree, builder.GetTreeTuples());

    // Filled back, the record gives the same spend data.
    SignatureData data;
    out.FillSignatureData(data);
    // The root is rebuilt from the record's own internal key and leaf tuples, so a match shows
    // that the record holds enough to recreate the tree without the provider.
    EXPECT_EQ(data.taproot_spend_data.merkle_root, builder.GetSpendData().merkle_root);
}

} // namespace psvt_roles_tests
