// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <script/sign.h>

#include <consensus/amount.h>
#include <consensus/mldsa_seed.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <key.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/descriptor_forms.h>
#include <script/descriptor_keys.h>
#include <script/interpreter.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <script/script_error.h>
#include <script/sighash.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <script/verify.h>
#include <support/allocators/secure.h>
#include <test/util/signing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace script_sign_tests {

using Bytes = std::vector<unsigned char>;
using Stack = std::vector<Bytes>;

using signing_testing::AddKey;
using signing_testing::AddPubKey;
using signing_testing::AddScript;
using signing_testing::KeyFromNumber;
using signing_testing::P2PKH;
using signing_testing::P2SH;
using signing_testing::P2TR;
using signing_testing::P2WPKH;
using signing_testing::P2WSH;
using signing_testing::Sha256;
using signing_testing::SigningContextTest;
using signing_testing::ToBytes;

// Drops the prefix byte of the compressed key and keeps the 32-byte X coordinate, the form taproot
// outputs and tapscript use. Two keys that differ only in the parity of Y give the same result.
XOnlyPubKey XOnly(const CKey& key) { return XOnlyPubKey{key.GetPubKey()}; }

// Copies the 20 bytes of a script id into a plain uint160, the type in which the tests compare a
// missing redeem script.
uint160 Id160(const CScriptID& id) { return uint160{std::span<const unsigned char>{id.begin(), id.end()}}; }

using signing_testing::Spend;

/** The items a push-only scriptSig pushes, in order. */
Stack PushedItems(const CScript& script)
{
    Stack items;
    std::vector<unsigned char> data;
    opcodetype op;
    // ReadScriptOp moves pc past the opcode and its data, so the loop has no step of its own and
    // ends when pc reaches the end.
    for (auto pc = script.begin(); pc < script.end();) {
        EXPECT_TRUE(ReadScriptOp(pc, script.end(), op, &data));
        // OP_0 pushes an empty item, which is kept so that it counts: a 2-of-3 scriptSig of OP_0
        // and two signatures gives three items.
        items.push_back(op == OP_0 ? Bytes{} : data);
    }
    return items;
}

/** An ML-DSA key made from a seed, as a provider stores it. */
struct MldsaKey {
    uint8_t kind_byte;
    CKeyingMaterial seed;
    Bytes pubkey;
    // Derived from pubkey; the provider files both the record and the seed under it.
    uint256 hash;

    // The seed is 32 equal bytes, so tests get distinct and repeatable keys by passing distinct
    // values for seed_byte.
    MldsaKey(uint8_t kind_byte_in, uint8_t seed_byte) : kind_byte{kind_byte_in}, seed(32, seed_byte)
    {
        const ModernSigKind* kind = ModernSigKindFor(MODERN_SCRIPT_VERSION, kind_byte);
        Bytes secret;
        // The order matters: KeyFromSeed fills pubkey, which KeyHash then reads, and && stops at
        // the first failure. The expanded secret is dropped, since the provider is given the seed
        // alone.
        Assert(kind && kind->KeyFromSeed(seed, pubkey, secret) && kind->KeyHash(pubkey, hash));
    }

    /** Gives the provider the key's record (under stored_kind) and, unless told not to, its seed. */
    void AddTo(FlatSigningProvider& provider, std::optional<uint8_t> stored_kind = std::nullopt, bool with_seed = true) const
    {
        // A stored_kind that disagrees with the key changes only this record; hash and seed stay
        // those of the real key.
        provider.mldsa_key_info[hash] = MldsaKeyInfo{stored_kind.value_or(kind_byte), CKeyID{}};
        if (with_seed) provider.mldsa_seeds[hash] = seed;
    }
};

/** Passes lookups through, counting them: shows which calls touch the provider. */
class CountingProvider : public SigningProvider
{
    const SigningProvider& m_inner;

public:
    // Mutable because the lookup methods are const and still have to count.
    mutable int calls{0};
    explicit CountingProvider(const SigningProvider& inner) : m_inner{inner} {}
    // The comma operator counts first and then returns the inner result, so failed lookups count
    // as well as successful ones. A lookup without such an override would reach the base class and
    // miss the wrapped provider.
    bool GetCScript(const CScriptID& id, CScript& script) const override { return ++calls, m_inner.GetCScript(id, script); }
    bool GetPubKey(const CKeyID& id, CPubKey& key) const override { return ++calls, m_inner.GetPubKey(id, key); }
    bool GetKey(const CKeyID& id, CKey& key) const override { return ++calls, m_inner.GetKey(id, key); }
    bool GetKeyOrigin(const CKeyID& id, KeyOriginInfo& info) const override { return ++calls, m_inner.GetKeyOrigin(id, info); }
    bool GetTaprootSpendData(const XOnlyPubKey& key, TaprootSpendData& data) const override
    {
        return ++calls, m_inner.GetTaprootSpendData(key, data);
    }
    bool GetTaprootBuilder(const XOnlyPubKey& key, TaprootBuilder& builder) const override
    {
        return ++calls, m_inner.GetTaprootBuilder(key, builder);
    }
    bool GetMldsaKeyInfo(const uint256& hash, uint8_t& kind, CKeyID& id) const override
    {
        return ++calls, m_inner.GetMldsaKeyInfo(hash, kind, id);
    }
    bool GetMldsaSeed(const uint256& hash, CKeyingMaterial& seed) const override { return ++calls, m_inner.GetMldsaSeed(hash, seed); }
};

/** A creator that signs through another, counting its signing calls. */
class CountingCreator : public BaseSignatureCreator
{
    const BaseSignatureCreator& m_inner;

public:
    mutable int calls{0};
    explicit CountingCreator(const BaseSignatureCreator& inner) : m_inner{inner} {}
    // Checker and signing mode come from the wrapped creator, so signing code sees the same
    // answers as without the wrapper. Reading them is not counted.
    const BaseSignatureChecker& Checker() const override { return m_inner.Checker(); }
    int32_t OptInSigningMode() const override { return m_inner.OptInSigningMode(); }
    bool CreateSig(const SigningProvider& provider, Bytes& sig, const CKeyID& id, const CScript& code, SigVersion v) const override
    {
        ++calls;
        return m_inner.CreateSig(provider, sig, id, code, v);
    }
    bool CreateSchnorrSig(const SigningProvider& provider, Bytes& sig, const XOnlyPubKey& key, const uint256* leaf,
                          const uint256* root, SigVersion v) const override
    {
        ++calls;
        return m_inner.CreateSchnorrSig(provider, sig, key, leaf, root, v);
    }
};

// Made on first use: checking a secret needs the signing context, which the fixtures start.
const CKey& K1() { static const CKey key = KeyFromNumber(1); return key; }
const CKey& K2() { static const CKey key = KeyFromNumber(2); return key; }
const CKey& K3() { static const CKey key = KeyFromNumber(3); return key; }
const CKey& K4() { static const CKey key = KeyFromNumber(4); return key; }
const CKey& K5() { static const CKey key = KeyFromNumber(5); return key; }
const CKey& K6() { static const CKey key = KeyFromNumber(6); return key; }
// Uses number 7, which none of the compressed keys K1 to K6 has, so its public key and id stay
// apart from theirs.
const CKey& U1() { static const CKey key = KeyFromNumber(7, /*compressed=*/false); return key; }

// The fixture classes add nothing of their own; they give each group of tests a suite name, while
// the base class provides the signing context the keys need.
class ProduceInputSignatureTest : public SigningContextTest
{
};
class SignMldsaTest : public SigningContextTest
{
};
class SignStepTest : public SigningContextTest
{
};
// GoogleTest runs suites whose name ends in DeathTest before the others, so that the process has
// as few threads as possible when the child is started.
class SignatureCreatorDeathTest : public SigningContextTest
{
};
class SignatureCreatorTest : public SigningContextTest
{
};

// ---- The creators ----

TEST_F(SignatureCreatorTest, EcdsaHashTypesAndRefusals)
{
    // One row is one CreateSig call. Mode 0 is the legacy family and mode 1 opts in to the unified
    // sighash; a hash_type of 0 leaves the choice of type to the creator.
    struct Case {
        std::string name;
        CKey key;
        SigVersion sigversion;
        int hash_type;
        int mode;
        CAmount amount;
        bool with_txdata;
        std::optional<unsigned char> last_byte; // none: refused
    };
    // Opt-in mode sets bit 0x20 on the resulting type: 0 becomes ALL, 0x01, and then 0x21, while
    // 0x83 becomes 0xa3. The rows on amounts stand at the edges: for segwit v0 MAX_MONEY passes,
    // MAX_MONEY + 1 and -1 do not, and base signing takes even -1.
    const std::vector<Case> cases{
        {"legacy default type signs ALL", K1(), SigVersion::BASE, 0, 0, 1000, true, 0x01},
        {"opt-in default type signs ALL|UNIFIED", K1(), SigVersion::BASE, 0, 1, 1000, true, 0x21},
        {"legacy refuses the UNIFIED flag", K1(), SigVersion::BASE, 0x21, 0, 1000, true, std::nullopt},
        {"opt-in keeps an explicit 0x21", K1(), SigVersion::WITNESS_V0, 0x21, 1, 1000, true, 0x21},
        {"opt-in adds the flag to SINGLE|ANYONECANPAY", K1(), SigVersion::WITNESS_V0, 0x83, 1, 1000, true, 0xa3},
        {"legacy segwit v0 without precomputed data", K1(), SigVersion::WITNESS_V0, 0, 0, 1000, false, 0x01},
        {"opt-in without precomputed data", K1(), SigVersion::BASE, 0, 1, 1000, false, std::nullopt},
        {"segwit v0 refuses an uncompressed key", U1(), SigVersion::WITNESS_V0, 0, 1, 1000, true, std::nullopt},
        {"base accepts an uncompressed key", U1(), SigVersion::BASE, 0, 1, 1000, true, 0x21},
        {"segwit v0 accepts the money limit", K1(), SigVersion::WITNESS_V0, 0, 1, MAX_MONEY, true, 0x21},
        {"segwit v0 refuses one above the money limit", K1(), SigVersion::WITNESS_V0, 0, 1, MAX_MONEY + 1, true, std::nullopt},
        {"segwit v0 refuses a negative amount", K1(), SigVersion::WITNESS_V0, 0, 1, -1, true, std::nullopt},
        {"base ignores the amount", K1(), SigVersion::BASE, 0, 1, -1, true, 0x21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CScript script = P2PKH(c.key.GetPubKey());
        Spend spend({script});
        FlatSigningProvider provider;
        AddKey(provider, c.key);
        // The creator gets a pointer to spend.txdata, so spend has to stay alive as long as it
        // does; a null pointer stands for signing without precomputed data.
        MutableTransactionSignatureCreator creator(spend.tx, 0, c.amount, c.with_txdata ? &spend.txdata : nullptr, c.hash_type);
        creator.SetOptInSigningMode(c.mode);
        Bytes sig;
        const bool made = creator.CreateSig(provider, sig, c.key.GetPubKey().GetID(), script, c.sigversion);
        ASSERT_EQ(made, c.last_byte.has_value());
        if (!made) continue;
        // The hash type travels as one byte after the DER part. With R and S of 32 bytes each the
        // DER part is 2 + 34 + 34 = 70 bytes, which gives the limit of 71 below.
        EXPECT_EQ(sig.back(), *c.last_byte);
        // Low R: never the 73-byte form, and the signature verifies against its own message.
        EXPECT_LE(sig.size(), 71u);
        uint256 hash;
        const Bytes der(sig.begin(), sig.end() - 1);
        // The message is built again with the type byte found in the signature, not with
        // c.hash_type, because a requested 0 has become 0x01 or 0x21 by now. The unified digest
        // gets an empty script although CreateSig got the real one, so in these rows that argument
        // must not influence the message.
        if (c.mode == 1) {
            ASSERT_TRUE(SignatureHashUnified(hash, CScript{}, spend.tx, 0, sig.back(), c.sigversion, spend.txdata, nullptr,
                                             MissingDataBehavior::REJECT));
        } else {
            // The older digest does commit to the script code, and under segwit v0 to the amount,
            // so both must equal what the creator was given.
            hash = SignatureHash(script, spend.tx, 0, sig.back(), c.amount, c.sigversion);
        }
        EXPECT_TRUE(c.key.GetPubKey().Verify(hash, der));
    }

    // No key: false.
    Spend spend({P2PKH(K1().GetPubKey())});
    MutableTransactionSignatureCreator creator(spend.tx, 0, 1000, &spend.txdata, 0);
    Bytes sig;
    EXPECT_FALSE(creator.CreateSig(EmptySigningProvider, sig, K1().GetPubKey().GetID(), CScript{}, SigVersion::BASE));
}

TEST_F(SignatureCreatorTest, SchnorrHashTypesAndLeaves)
{
    struct Case {
        std::string name;
        int hash_type;
        int mode;
        SigVersion sigversion;
        bool with_leaf;
        // The length carries meaning: 64 bytes imply the default hash type, and any other type is
        // appended as a 65th byte.
        std::optional<size_t> size;
        std::optional<unsigned char> last_byte;
    };
    // In opt-in mode both 0 and 0x20 end as 0x21, and SINGLE, 0x03, becomes 0x23. Among these rows
    // only the legacy default keeps the 64-byte form. A tapscript signature commits to the leaf
    // hash, so without one it is refused.
    const std::vector<Case> cases{
        {"legacy default key path: 64 bytes", 0, 0, SigVersion::TAPROOT, false, 64, std::nullopt},
        {"opt-in default key path: 65 bytes ending 0x21", 0, 1, SigVersion::TAPROOT, false, 65, 0x21},
        {"opt-in 0x20 becomes 0x21", 0x20, 1, SigVersion::TAPROOT, false, 65, 0x21},
        {"opt-in SINGLE gains the flag", 0x03, 1, SigVersion::TAPROOT, false, 65, 0x23},
        {"legacy ALL appends 0x01", 0x01, 0, SigVersion::TAPROOT, false, 65, 0x01},
        {"legacy refuses an undefined hash type", 0x04, 0, SigVersion::TAPROOT, false, std::nullopt, std::nullopt},
        {"tapscript with a leaf hash", 0, 1, SigVersion::TAPSCRIPT, true, 65, 0x21},
        {"tapscript without a leaf hash", 0, 1, SigVersion::TAPSCRIPT, false, std::nullopt, std::nullopt},
    };
    const XOnlyPubKey internal = XOnly(K1());
    // The hash of a pk(K1) leaf, though the output spent has no such leaf: creating the signature
    // needs the hash, not the tree.
    const uint256 leaf = TapLeafHash(TAPROOT_LEAF_TAPSCRIPT, ToBytes(CScript() << ToBytes(internal) << OP_CHECKSIG));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Spend spend({P2TR(internal)});
        FlatSigningProvider provider;
        AddKey(provider, K1());
        MutableTransactionSignatureCreator creator(spend.tx, 0, 100000, &spend.txdata, c.hash_type);
        creator.SetOptInSigningMode(c.mode);
        Bytes sig;
        // The merkle root is null, so the key signs untweaked; that fits the output, which was
        // made from the internal key itself.
        const bool made = creator.CreateSchnorrSig(provider, sig, internal, c.with_leaf ? &leaf : nullptr, nullptr, c.sigversion);
        ASSERT_EQ(made, c.size.has_value());
        if (!made) continue;
        EXPECT_EQ(sig.size(), *c.size);
        if (c.last_byte) {
            EXPECT_EQ(sig.back(), *c.last_byte);
        }
    }

    // The odd-prefixed candidate id finds the key too; a key path needs the spent outputs.
    const CKey odd = [] {
        // Tries 1, 2, 3 and so on until the compressed public key starts with 0x03, the prefix for
        // an odd Y. About half of all keys qualify, so the search ends after a few steps.
        for (uint8_t n = 1;; ++n) {
            CKey key = KeyFromNumber(n);
            if (key.GetPubKey()[0] == 0x03) return key;
        }
    }();
    Spend spend({P2TR(XOnly(odd))});
    FlatSigningProvider provider;
    AddKey(provider, odd);
    MutableTransactionSignatureCreator creator(spend.tx, 0, 100000, &spend.txdata, 0);
    Bytes sig;
    // The output stores only X, while the key's own id comes from its 0x03 form, so signing has to
    // try the ids of both parities.
    EXPECT_TRUE(creator.CreateSchnorrSig(provider, sig, XOnly(odd), nullptr, nullptr, SigVersion::TAPROOT));
    // Transaction data initialised without spent outputs. The default taproot message commits to
    // the amounts and scripts being spent, so it cannot be computed from this.
    PrecomputedTransactionData no_outputs;
    no_outputs.Init(spend.tx, {}, true);
    MutableTransactionSignatureCreator blind(spend.tx, 0, 100000, &no_outputs, 0);
    EXPECT_FALSE(blind.CreateSchnorrSig(provider, sig, XOnly(odd), nullptr, nullptr, SigVersion::TAPROOT));
    MutableTransactionSignatureCreator none(spend.tx, 0, 100000, 0);
    EXPECT_FALSE(none.CreateSchnorrSig(provider, sig, XOnly(odd), nullptr, nullptr, SigVersion::TAPROOT));
}

TEST_F(SignatureCreatorDeathTest, WrongSignatureVersions)
{
    // The threadsafe style starts the test binary again for the child instead of only forking, so
    // threads running in the parent cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Spend spend({P2WPKH(K1().GetPubKey())});
    FlatSigningProvider provider;
    AddKey(provider, K1());
    MutableTransactionSignatureCreator creator(spend.tx, 0, 100000, &spend.txdata, 0);
    Bytes sig;
    // The pattern is a regular expression matched against the child's error output; the pipes of
    // the C++ condition are escaped, as a bare one would mean alternation.
    EXPECT_DEATH(creator.CreateSig(provider, sig, K1().GetPubKey().GetID(), CScript{}, SigVersion::TAPROOT),
                 "sigversion == SigVersion::BASE \\|\\| sigversion == SigVersion::WITNESS_V0");
    // Each method has its own pair of versions. Passing one from the other pair is a programming
    // error and aborts instead of returning false.
    EXPECT_DEATH(creator.CreateSchnorrSig(provider, sig, XOnly(K1()), nullptr, nullptr, SigVersion::WITNESS_V0),
                 "sigversion == SigVersion::TAPROOT \\|\\| sigversion == SigVersion::TAPSCRIPT");
}

TEST_F(SignatureCreatorTest, DummyPlaceholdersAndChecker)
{
    Bytes sig;
    ASSERT_TRUE(PlainDummySignatureCreator.CreateSig(EmptySigningProvider, sig, CKeyID{}, CScript{}, SigVersion::BASE));
    // Builds the placeholder by hand: 0x30, length 0x44 = 68, then twice 0x02 0x20 and a 32-byte
    // number of 0x01 and 31 zeros, then hash type 0x01. The bytes add up as 5 + 31 + 3 + 31 + 1 =
    // 71. The numbers start with 0x01 because a needless leading zero would break strict DER.
    Bytes expected{0x30, 0x44, 0x02, 0x20, 0x01};
    expected.resize(expected.size() + 31, 0);
    expected.insert(expected.end(), {0x02, 0x20, 0x01});
    expected.resize(expected.size() + 31, 0);
    expected.push_back(0x01);
    EXPECT_EQ(sig, expected);
    EXPECT_EQ(sig.size(), 71u);
    EXPECT_TRUE(IsStrictDerSignature(sig));
    Bytes optin_sig;
    ASSERT_TRUE(OptInDummySignatureCreator.CreateSig(EmptySigningProvider, optin_sig, CKeyID{}, CScript{}, SigVersion::WITNESS_V0));
    EXPECT_EQ(optin_sig, expected);

    ASSERT_TRUE(PlainDummySignatureCreator.CreateSchnorrSig(EmptySigningProvider, sig, XOnlyPubKey{}, nullptr, nullptr, SigVersion::TAPROOT));
    EXPECT_EQ(sig, Bytes(64, 0));
    ASSERT_TRUE(OptInDummySignatureCreator.CreateSchnorrSig(EmptySigningProvider, sig, XOnlyPubKey{}, nullptr, nullptr, SigVersion::TAPSCRIPT));
    // For Schnorr the mode alters the length: an opt-in signature carries 0x21 as a 65th byte, and
    // a 64-byte placeholder would make a size estimate one byte too small.
    Bytes expected_schnorr(64, 0);
    expected_schnorr.push_back(0x21);
    EXPECT_EQ(sig, expected_schnorr);

    EXPECT_EQ(PlainDummySignatureCreator.OptInSigningMode(), 0);
    EXPECT_EQ(OptInDummySignatureCreator.OptInSigningMode(), 1);
    EXPECT_EQ(&PlainDummySignatureCreator.Checker(), &DummyChecker);
    EXPECT_EQ(&OptInDummySignatureCreator.Checker(), &DummyChecker);

    ScriptExecutionData execdata;
    // In these calls only emptiness counts: one byte without any public key passes, and an empty
    // signature with a valid key fails, so an empty item still marks a key that did not sign.
    EXPECT_TRUE(DummyChecker.CheckECDSASignature({0x01}, {}, CScript{}, SigVersion::BASE, SighashRules::ALLOW_UNIFIED));
    EXPECT_FALSE(DummyChecker.CheckECDSASignature({}, ToBytes(K1().GetPubKey()), CScript{}, SigVersion::BASE, SighashRules::ALLOW_UNIFIED));
    const Bytes one{0x01};
    EXPECT_TRUE(DummyChecker.CheckSchnorrSignature(one, {}, SigVersion::TAPROOT, execdata, nullptr, SighashRules::ALLOW_UNIFIED));
    EXPECT_FALSE(DummyChecker.CheckSchnorrSignature({}, {}, SigVersion::TAPROOT, execdata, nullptr, SighashRules::ALLOW_UNIFIED));
    EXPECT_TRUE(DummyChecker.CheckLockTime(CScriptNum(500000000)));
    EXPECT_TRUE(DummyChecker.CheckSequence(CScriptNum(0xffff)));
    EXPECT_TRUE(DummyChecker.CheckUnifiedWitnessSpend({}, {}));
    uint256 hash;
    EXPECT_FALSE(DummyChecker.UnifiedSighash(hash));
}

TEST_F(SignatureCreatorTest, CreateSigReusesAndRecords)
{
    const CPubKey pub = K1().GetPubKey();
    const CKeyID id = pub.GetID();
    Spend spend({P2PKH(pub)});
    MutableTransactionSignatureCreator creator(spend.tx, 0, 100000, &spend.txdata, 0);
    creator.SetOptInSigningMode(1);

    // A signature already held is returned without asking the creator, even one that could not sign.
    SignatureData held;
    // Two arbitrary bytes that are no signature: getting them back proves that the held entry was
    // used without being checked.
    held.signatures[id] = {pub, Bytes{0xaa, 0xbb}};
    CountingCreator counting(creator);
    Bytes sig;
    EXPECT_TRUE(CreateSig(counting, held, EmptySigningProvider, sig, pub, CScript{}, SigVersion::BASE));
    EXPECT_EQ(sig, (Bytes{0xaa, 0xbb}));
    EXPECT_EQ(counting.calls, 0);

    // Every failed attempt is listed; an origin found first stays recorded.
    FlatSigningProvider origins_only;
    KeyOriginInfo origin;
    origin.fingerprint[0] = 0x12;
    origin.path = {0x8000002c, 1};
    // The provider knows the origin but holds no private key, so the call can record the origin
    // and still fail to sign.
    origins_only.origins[id] = {pub, origin};
    SignatureData failed;
    EXPECT_FALSE(CreateSig(creator, failed, origins_only, sig, pub, CScript{}, SigVersion::BASE));
    EXPECT_FALSE(CreateSig(creator, failed, origins_only, sig, pub, CScript{}, SigVersion::BASE));
    // The id appears twice after two attempts; duplicates are kept, so the length counts attempts
    // and not distinct keys.
    EXPECT_EQ(failed.missing_sig_ids, (std::vector<CKeyID>{id, id}));
    ASSERT_EQ(failed.known_pubkeys.count(id), 1u);
    EXPECT_TRUE(failed.known_pubkeys.at(id).second == origin);
    EXPECT_TRUE(failed.signatures.empty());

    // A success is recorded under the key id.
    FlatSigningProvider provider;
    AddKey(provider, K1());
    SignatureData made;
    ASSERT_TRUE(CreateSig(creator, made, provider, sig, pub, CScript{}, SigVersion::BASE));
    ASSERT_EQ(made.signatures.count(id), 1u);
    EXPECT_EQ(made.signatures.at(id).second, sig);
    EXPECT_TRUE(made.missing_sig_ids.empty());
}

TEST_F(SignatureCreatorTest, CreateTapscriptSigReusesAndRecordsLeaves)
{
    const XOnlyPubKey key = XOnly(K1());
    // Any two distinct values will do, as the hash only enters the signed message and no leaf is
    // looked up.
    const uint256 leaf_a{0x0a};
    const uint256 leaf_b{0x0b};
    Spend spend({P2TR(key)});
    MutableTransactionSignatureCreator creator(spend.tx, 0, 100000, &spend.txdata, 0);
    creator.SetOptInSigningMode(1);
    FlatSigningProvider provider;
    AddKey(provider, K1());
    KeyOriginInfo origin;
    origin.fingerprint[1] = 0x34;
    // An x-only key has one candidate id for each parity of Y; the origin is filed under the
    // first, next to the even form of the key.
    provider.origins[key.CandidateKeyIds()[0]] = {key.EvenCompressedPubKey(), origin};

    SignatureData data;
    Bytes sig_a;
    Bytes sig_b;
    ASSERT_TRUE(CreateTapscriptSig(creator, data, provider, sig_a, key, leaf_a));
    ASSERT_TRUE(CreateTapscriptSig(creator, data, provider, sig_b, key, leaf_b));
    EXPECT_EQ(sig_a.size(), 65u);
    // Same key and same transaction, but the leaf hash is part of the message, so a signature for
    // one leaf is of no use in the other.
    EXPECT_NE(sig_a, sig_b);
    EXPECT_EQ(data.taproot_script_path_sigs.size(), 2u);
    ASSERT_EQ(data.taproot_known_keys.count(key), 1u);
    EXPECT_EQ(data.taproot_known_keys.at(key).first, (std::set<uint256>{leaf_a, leaf_b}));
    EXPECT_TRUE(data.taproot_known_keys.at(key).second == origin);

    // Held signatures are reused without signing.
    CountingCreator counting(creator);
    Bytes again;
    EXPECT_TRUE(CreateTapscriptSig(counting, data, EmptySigningProvider, again, key, leaf_a));
    EXPECT_EQ(again, sig_a);
    EXPECT_EQ(counting.calls, 0);
    // No key, no signature, nothing recorded.
    EXPECT_FALSE(CreateTapscriptSig(creator, data, EmptySigningProvider, again, key, uint256{0x0c}));
    EXPECT_EQ(data.taproot_script_path_sigs.size(), 2u);
}

TEST_F(SignatureCreatorTest, CheckerReusesOnlyExactSignaturesItMade)
{
    FlatSigningProvider provider;
    AddKey(provider, K1());
    // Finalized without a leaf, so the output key is K1 tweaked with no script tree. The provider
    // files the builder under the output key, not the internal one.
    TaprootBuilder builder;
    builder.Finalize(XOnly(K1()));
    provider.tr_trees[builder.GetOutputKey()] = builder;
    // Two inputs on purpose: the first is the one checked with ECDSA, the second lends a message
    // that belongs elsewhere and later serves the Schnorr case.
    Spend spend({P2WPKH(K1().GetPubKey()), P2TR(builder.GetOutputKey())});
    const Bytes k1 = ToBytes(K1().GetPubKey());
    const Bytes k2 = ToBytes(K2().GetPubKey());
    const auto ecdsa = [](const BaseSignatureChecker& checker, const Bytes& sig, const Bytes& pubkey) {
        return checker.CheckECDSASignature(sig, pubkey, CScript{}, SigVersion::WITNESS_V0, SighashRules::ALLOW_UNIFIED);
    };

    // What the creator makes verifies through its own checker, and the result is what a plain checker says.
    MutableTransactionSignatureCreator creator(spend.tx, 0, spend.spent[0].nValue, &spend.txdata, SIGHASH_DEFAULT);
    creator.SetOptInSigningMode(1);
    const MutableTransactionSignatureChecker plain(&spend.tx, 0, spend.spent[0].nValue, spend.txdata, MissingDataBehavior::REJECT);
    Bytes sig;
    ASSERT_TRUE(creator.CreateSig(provider, sig, K1().GetPubKey().GetID(), CScript{}, SigVersion::WITNESS_V0));
    EXPECT_TRUE(ecdsa(creator.Checker(), sig, k1));
    EXPECT_TRUE(ecdsa(plain, sig, k1));

    // A remembered triple is answered from memory (this signature signs another input's message, so the
    // curve check alone would refuse it); any other key, signature or message gets the full check.
    uint256 message;
    // The message of input 1; signing it gives a well-formed signature that is wrong for input 0.
    ASSERT_TRUE(SignatureHashUnified(message, CScript{}, spend.tx, 1, SIGHASH_DEFAULT_UNIFIED, SigVersion::WITNESS_V0,
                                     spend.txdata, nullptr, MissingDataBehavior::REJECT));
    Bytes foreign;
    ASSERT_TRUE(K1().Sign(message, foreign));
    const CreatorSignatureChecker memo(&spend.tx, 0, spend.spent[0].nValue, spend.txdata, MissingDataBehavior::REJECT);
    uint256 own_message;
    ASSERT_TRUE(SignatureHashUnified(own_message, CScript{}, spend.tx, 0, SIGHASH_DEFAULT_UNIFIED, SigVersion::WITNESS_V0,
                                     spend.txdata, nullptr, MissingDataBehavior::REJECT));
    // Stores the foreign signature under the message of input 0. The triple is accepted as given,
    // so a caller must pass only signatures made for that very message; the test breaks this rule
    // to make the memory visible.
    memo.RememberECDSA(own_message, K1().GetPubKey(), foreign);
    Bytes flipped = foreign;
    // Byte 8 lies inside R, which starts at offset 4, so the DER frame stays intact and only the
    // value differs.
    flipped[8] ^= 0x01;
    struct Case {
        std::string name;
        Bytes der;
        Bytes pubkey;
        int hash_type;
        bool accepted;
    };
    // The memory matches on message, key and signature together. Each later row changes one of the
    // three; the last does it through the hash type, which is part of the message.
    const std::vector<Case> cases{
        {"remembered", foreign, k1, SIGHASH_DEFAULT_UNIFIED, true},
        {"another key", foreign, k2, SIGHASH_DEFAULT_UNIFIED, false},
        {"another signature", flipped, k1, SIGHASH_DEFAULT_UNIFIED, false},
        {"another hash type, so another message", foreign, k1, SIGHASH_ALL | SIGHASH_ANYONECANPAY | SIGHASH_UNIFIED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes with_type = c.der;
        with_type.push_back(static_cast<unsigned char>(c.hash_type));
        EXPECT_EQ(ecdsa(memo, with_type, c.pubkey), c.accepted);
        // The plain checker refuses the remembered row as well, which proves that only the memory
        // accepted it.
        EXPECT_FALSE(ecdsa(plain, with_type, c.pubkey));
    }

    // Schnorr: the key-path signature the creator makes verifies through its checker; changed, it does not.
    MutableTransactionSignatureCreator tr(spend.tx, 1, spend.spent[1].nValue, &spend.txdata, SIGHASH_DEFAULT);
    tr.SetOptInSigningMode(1);
    // Passing a pointer to an empty root, in place of a null pointer, asks for the taproot tweak,
    // so the signature fits the output key and not the bare internal key.
    const uint256 no_tree;
    Bytes schnorr;
    ASSERT_TRUE(tr.CreateSchnorrSig(provider, schnorr, XOnly(K1()), nullptr, &no_tree, SigVersion::TAPROOT));
    const Bytes output = ToBytes(builder.GetOutputKey());
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed);
        Bytes candidate = schnorr;
        if (changed) candidate[5] ^= 0x01;
        ScriptExecutionData execdata;
        // The checker is called without a script run that would settle whether there is an annex,
        // so the test marks that question as settled.
        execdata.m_annex_init = true;
        ScriptError error = SCRIPT_ERR_OK;
        EXPECT_EQ(tr.Checker().CheckSchnorrSignature(candidate, output, SigVersion::TAPROOT, execdata, &error,
                                                     SighashRules::ALLOW_UNIFIED),
                  !changed);
    }
}

TEST_F(SignMldsaTest, KindsSeedsAndKeyHashes)
{
    const MldsaKey key44(Consensus::MlDsa44Kind::KIND_BYTE, 0x11);
    const MldsaKey key87(Consensus::MlDsa87Kind::KIND_BYTE, 0x22);
    const MldsaKey other44(Consensus::MlDsa44Kind::KIND_BYTE, 0x33);
    const uint256 message{0x5c};

    struct Case {
        std::string name;
        const MldsaKey* key;
        std::optional<uint8_t> stored_kind;
        std::optional<CKeyingMaterial> seed; // replaces the key's own seed
        bool with_info;
        std::optional<size_t> sig_size; // none: fails
    };
    // The record may name the kind by its type byte or by its level, 44 or 87. ML-DSA signature
    // sizes are fixed: 2420 bytes for level 44 and 4627 for 87. A seed must have exactly 32 bytes,
    // so 31 and 33 are the nearest misses, and it must lead to the key whose hash was asked for.
    const std::vector<Case> cases{
        {"ML-DSA-44 by its type byte", &key44, std::nullopt, std::nullopt, true, 2420},
        {"ML-DSA-87 by its type byte", &key87, std::nullopt, std::nullopt, true, 4627},
        {"level byte 44", &key44, uint8_t{44}, std::nullopt, true, 2420},
        {"level byte 87", &key87, uint8_t{87}, std::nullopt, true, 4627},
        {"byte 3 names no kind", &key44, uint8_t{3}, std::nullopt, true, std::nullopt},
        {"a kind that does not match the key", &key44, uint8_t{2}, std::nullopt, true, std::nullopt},
        {"seed of 31 bytes", &key44, std::nullopt, CKeyingMaterial(31, 0x11), true, std::nullopt},
        {"seed of 33 bytes", &key44, std::nullopt, CKeyingMaterial(33, 0x11), true, std::nullopt},
        {"seed of another key", &key44, std::nullopt, other44.seed, true, std::nullopt},
        {"no key record", &key44, std::nullopt, std::nullopt, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatSigningProvider provider;
        // AddTo writes record and seed, so the row without a record has no seed either.
        if (c.with_info) c.key->AddTo(provider, c.stored_kind);
        // Runs after AddTo, which would otherwise put the key's own seed back.
        if (c.seed) provider.mldsa_seeds[c.key->hash] = *c.seed;
        // A marker item tells the outcomes apart: on failure it must still be there, on success it
        // must be gone, as the result replaces the stack and is not appended.
        Stack out{{0x99}};
        const bool made = SignMldsa(provider, c.key->hash, message.begin(), message.size(), out);
        ASSERT_EQ(made, c.sig_size.has_value());
        if (!made) {
            EXPECT_EQ(out, (Stack{{0x99}})); // untouched
            continue;
        }
        ASSERT_EQ(out.size(), 2u);
        // The public key comes first and the signature second, the order in which a single-key
        // witness holds them.
        EXPECT_EQ(out[0], c.key->pubkey);
        EXPECT_EQ(out[1].size(), *c.sig_size);
        const ModernSigKind* kind = ModernSigKindFor(MODERN_SCRIPT_VERSION, c.key->kind_byte);
        EXPECT_TRUE(kind->Verify(out[0], out[1], message));
    }

    // A provider that hides secrets gives no seed.
    FlatSigningProvider provider;
    key44.AddTo(provider);
    const HidingSigningProvider hiding(&provider, /*hide_secret=*/true, /*hide_origin=*/false);
    Stack out;
    EXPECT_FALSE(SignMldsa(hiding, key44.hash, message.begin(), message.size(), out));
}

// ---- Input signing ----

/** 2-of-3 multisig over K1, K2, K3. */
CScript Multisig2of3() { return BuildMultisigScript(2, {K1().GetPubKey(), K2().GetPubKey(), K3().GetPubKey()}, false); }

/** and_v(v:pk(K1),pkh(K2)): not a template, so only miniscript can satisfy it. */
CScript MiniscriptPkPkh()
{
    // The script holds the hash of K2's key, not the key, so the witness has to bring that public
    // key along.
    const CKeyID id2 = K2().GetPubKey().GetID();
    return CScript() << ToBytes(K1().GetPubKey()) << OP_CHECKSIGVERIFY << OP_DUP << OP_HASH160
                     << std::span<const unsigned char>{id2.begin(), id2.end()} << OP_EQUALVERIFY << OP_CHECKSIG;
}

/** and_v(v:sha256(H),pk(K1)) for the preimage of 32 bytes of 0x42. */
CScript MiniscriptHashLock()
{
    const uint256 hash = Sha256(Bytes(32, 0x42));
    CScript script;
    // The size check comes first, so only a 32-byte preimage gets as far as the hash. The witness
    // needs the preimage on top and the signature for K1 below it.
    script << OP_SIZE;
    script.PushInteger(32);
    script << OP_EQUALVERIFY << OP_SHA256 << ToBytes(hash) << OP_EQUALVERIFY << ToBytes(K1().GetPubKey()) << OP_CHECKSIG;
    return script;
}

/** A taproot output of internal key K4 with leaves pk(K5) and pk(K6), and its tree. */
std::pair<XOnlyPubKey, TaprootBuilder> TwoLeafTree(const XOnlyPubKey& internal)
{
    // Two leaves at depth 1 fill the tree. Finalize comes after both, because the output key
    // commits to the tree.
    TaprootBuilder builder;
    builder.Add(1, ToBytes(CScript() << ToBytes(XOnly(K5())) << OP_CHECKSIG), TAPROOT_LEAF_TAPSCRIPT);
    builder.Add(1, ToBytes(CScript() << ToBytes(XOnly(K6())) << OP_CHECKSIG), TAPROOT_LEAF_TAPSCRIPT);
    builder.Finalize(internal);
    return {builder.GetOutputKey(), builder};
}

TEST_F(ProduceInputSignatureTest, EveryOutputKindVerifies)
{
    struct Case {
        std::string name;
        CScript script_pubkey;
        FlatSigningProvider provider;
        size_t script_sig_items;
        size_t witness_items;
        int mode{1};
    };
    std::vector<Case> cases;
    const auto add = [&cases](std::string name, CScript spk, std::vector<CKey> keys, std::vector<CScript> scripts,
                              size_t sig_items, size_t wit_items, int mode = 1) {
        Case c{std::move(name), std::move(spk), {}, sig_items, wit_items, mode};
        for (const CKey& k : keys) AddKey(c.provider, k);
        for (const CScript& s : scripts) AddScript(c.provider, s);
        cases.push_back(std::move(c));
    };
    const CScript ms = Multisig2of3();
    const CScript wpkh = P2WPKH(K1().GetPubKey());
    // The counts follow from the form: a signature for P2PK, signature and key for P2PKH, dummy
    // and two signatures for the 2-of-3, and the redeem script as fourth item under P2SH.
    // P2SH-P2WPKH has one push in the scriptSig, with signature and key in the witness.
    add("P2PK", ScriptForRawPubKey(K1().GetPubKey()), {K1()}, {}, 1, 0);
    add("P2PK uncompressed", ScriptForRawPubKey(U1().GetPubKey()), {U1()}, {}, 1, 0);
    add("P2PKH", P2PKH(K1().GetPubKey()), {K1()}, {}, 2, 0);
    add("bare 2-of-3 multisig with keys 1 and 3", ms, {K1(), K3()}, {}, 3, 0);
    add("P2SH multisig", P2SH(ms), {K2(), K3()}, {ms}, 4, 0);
    add("P2WPKH", wpkh, {K1()}, {}, 0, 2);
    add("P2SH-P2WPKH", P2SH(wpkh), {K1()}, {wpkh}, 1, 2);
    add("anchor", CScript() << OP_1 << Bytes{0x4e, 0x73}, {}, {}, 0, 0);
    {
        const auto [output, builder] = TwoLeafTree(XOnly(K4()));
        Case c{"taproot key path with a tree", P2TR(output), {}, 0, 1};
        AddKey(c.provider, K4());
        c.provider.tr_trees[output] = builder;
        cases.push_back(c);
        c.name = "taproot key path with a tree, legacy family";
        c.mode = 0;
        cases.push_back(std::move(c));
    }
    {
        // Even without leaves the provider gets the builder, since it links the output key to the
        // internal key K4 that signs.
        TaprootBuilder key_only;
        key_only.Finalize(XOnly(K4()));
        Case c{"taproot key path without a tree", P2TR(key_only.GetOutputKey()), {}, 0, 1};
        AddKey(c.provider, K4());
        c.provider.tr_trees[key_only.GetOutputKey()] = key_only;
        cases.push_back(std::move(c));
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Spend spend({c.script_pubkey});
        SignatureData data;
        ASSERT_TRUE(spend.Sign(c.provider, 0, data, c.mode));
        EXPECT_TRUE(data.complete);
        ScriptError error;
        EXPECT_TRUE(spend.Verifies(0, data, &error)) << ScriptErrorText(error);
        EXPECT_EQ(PushedItems(data.script_sig).size(), c.script_sig_items);
        EXPECT_EQ(data.witness_stack.size(), c.witness_items);
        EXPECT_EQ(data.is_witness, c.witness_items > 0);
        // Signing again changes nothing and asks the provider nothing.
        const SignatureData before = data;
        const CountingProvider counting(c.provider);
        // The data is complete by now, so a second call has to succeed from it alone; a counter at
        // 0 also rules out a lookup whose result was thrown away.
        EXPECT_TRUE(spend.Sign(counting, 0, data, c.mode));
        EXPECT_EQ(counting.calls, 0);
        EXPECT_EQ(data.script_sig, before.script_sig);
        EXPECT_EQ(data.witness_stack, before.witness_stack);
    }
}

TEST_F(ProduceInputSignatureTest, ScriptHashWitnessesAreBuiltButNeverVerify)
{
    // Under the standard flags a version 0 script-hash spend is decided by the unified witness check,
    // which no such spend passes: signing builds the witness, records every signature, and leaves the
    // input incomplete. The dummy checker accepts the same shapes.
    struct Case {
        std::string name;
        CScript script_pubkey;
        std::vector<CKey> keys;
        std::vector<CScript> scripts;
        size_t script_sig_items;
        size_t witness_items;
    };
    const CScript ms = Multisig2of3();
    const CScript wsh_ms = P2WSH(ms);
    // Each row has four witness items: dummy, two signatures and script for the multisig; for the
    // miniscript the signature and key of K2, the signature of K1, and the script.
    const std::vector<Case> cases{
        {"P2WSH multisig with all keys", wsh_ms, {K1(), K2(), K3()}, {ms}, 0, 4},
        {"P2WSH miniscript with a key hash", P2WSH(MiniscriptPkPkh()), {K1(), K2()}, {MiniscriptPkPkh()}, 0, 4},
        {"P2SH-P2WSH multisig with keys 1 and 3", P2SH(wsh_ms), {K1(), K3()}, {ms, wsh_ms}, 1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatSigningProvider provider;
        for (const CKey& k : c.keys) AddKey(provider, k);
        for (const CScript& script : c.scripts) AddScript(provider, script);
        Spend spend({c.script_pubkey});
        SignatureData data;
        EXPECT_FALSE(spend.Sign(provider, 0, data));
        EXPECT_FALSE(data.complete);
        EXPECT_TRUE(data.is_witness);
        EXPECT_EQ(PushedItems(data.script_sig).size(), c.script_sig_items);
        ASSERT_EQ(data.witness_stack.size(), c.witness_items);
        EXPECT_EQ(CScript(data.witness_stack.back().begin(), data.witness_stack.back().end()), data.witness_script);
        // As many signatures as keys given: three in the first row, though its witness uses two.
        EXPECT_EQ(data.signatures.size(), c.keys.size());
        // The witness script itself is satisfied, which shows that the refusal comes from the
        // check around it and not from a bad signature.
        EXPECT_TRUE(spend.WitnessScriptRuns(0, data));
        ScriptError error;
        EXPECT_FALSE(spend.Verifies(0, data, &error));
        EXPECT_EQ(error, SCRIPT_ERR_EVAL_FALSE);

        // With the dummy creators a witness of the same shape is built and accepted, so its size
        // can be found although the real check refuses the spend.
        for (const BaseSignatureCreator* dummy : {&PlainDummySignatureCreator, &OptInDummySignatureCreator}) {
            SignatureData shaped;
            EXPECT_TRUE(ProduceInputSignature(provider, *dummy, c.script_pubkey, shaped));
            EXPECT_EQ(shaped.witness_stack.size(), c.witness_items);
        }
    }
}

TEST_F(ProduceInputSignatureTest, WitnessShapes)
{
    // P2WSH multisig: the empty item, the signatures in key order (keys 1 and 3), the witness script.
    {
        const CScript ms = Multisig2of3();
        Spend spend({P2WSH(ms)});
        FlatSigningProvider provider;
        AddKey(provider, K1());
        AddKey(provider, K3());
        AddScript(provider, ms);
        SignatureData data;
        EXPECT_FALSE(spend.Sign(provider, 0, data));
        EXPECT_TRUE(spend.WitnessScriptRuns(0, data));
        ASSERT_EQ(data.witness_stack.size(), 4u);
        // OP_CHECKMULTISIG takes one item more than it uses, and this item has to be empty.
        EXPECT_TRUE(data.witness_stack[0].empty());
        // Signatures must follow the order of the keys in the script, since the check walks both
        // lists once in the same direction.
        EXPECT_EQ(data.witness_stack[1], data.signatures.at(K1().GetPubKey().GetID()).second);
        EXPECT_EQ(data.witness_stack[2], data.signatures.at(K3().GetPubKey().GetID()).second);
        EXPECT_EQ(data.witness_stack[3], ToBytes(ms));
        EXPECT_EQ(data.witness_script, ms);
        EXPECT_TRUE(data.script_sig.empty());
        EXPECT_EQ(data.witness_stack[1].back(), 0x21);
    }
    // Every key of a multisig is asked, so a signature past the threshold is recorded too.
    {
        const CScript ms = Multisig2of3();
        Spend spend({ms});
        FlatSigningProvider provider;
        for (const CKey& k : {K1(), K2(), K3()}) AddKey(provider, k);
        SignatureData data;
        ASSERT_TRUE(spend.Sign(provider, 0, data));
        EXPECT_EQ(data.signatures.size(), 3u);
        // Three signatures are recorded but only two are pushed after the empty dummy, 1 + 2 = 3
        // items. A surplus one would shift what OP_CHECKMULTISIG reads as the dummy.
        EXPECT_EQ(PushedItems(data.script_sig).size(), 3u);
    }
    // P2SH-P2WPKH: the scriptSig pushes the redeem script alone.
    {
        const CScript wpkh = P2WPKH(K1().GetPubKey());
        Spend spend({P2SH(wpkh)});
        FlatSigningProvider provider;
        AddKey(provider, K1());
        AddScript(provider, wpkh);
        SignatureData data;
        ASSERT_TRUE(spend.Sign(provider, 0, data));
        // A witness program under P2SH requires a scriptSig that is exactly the push of the redeem
        // script, so nothing else may stand here.
        EXPECT_EQ(data.script_sig, CScript() << ToBytes(wpkh));
        EXPECT_EQ(data.redeem_script, wpkh);
        EXPECT_EQ(data.witness_stack[1], ToBytes(K1().GetPubKey()));
    }
    // A hash lock takes its preimage from the signature data only.
    {
        const CScript ms = MiniscriptHashLock();
        Spend spend({P2WSH(ms)});
        FlatSigningProvider provider;
        AddKey(provider, K1());
        AddScript(provider, ms);
        SignatureData without;
        EXPECT_FALSE(spend.Sign(provider, 0, without));
        EXPECT_EQ(without.witness_stack, (Stack{ToBytes(ms)})); // no satisfaction: the script alone
        SignatureData with;
        const Bytes preimage(32, 0x42);
        const uint256 hash = Sha256(preimage);
        with.sha256_preimages[Bytes(hash.begin(), hash.end())] = preimage;
        // False with the preimage too, since a version 0 script-hash spend does not pass the outer
        // check. The difference shows in the witness: signature, preimage and script, against the
        // script alone.
        EXPECT_FALSE(spend.Sign(provider, 0, with));
        EXPECT_TRUE(spend.WitnessScriptRuns(0, with));
        ASSERT_EQ(with.witness_stack.size(), 3u);
        EXPECT_EQ(with.witness_stack[1], preimage);
    }
}

TEST_F(ProduceInputSignatureTest, TaprootPaths)
{
    // Two leaves of equal witness size: the leaf whose script sorts first is used, both are signed.
    {
        // The private key of K4 is not given, so the key path cannot be signed and the leaves have
        // to serve.
        const auto [output, builder] = TwoLeafTree(XOnly(K4()));
        Spend spend({P2TR(output)});
        FlatSigningProvider provider;
        AddKey(provider, K5());
        AddKey(provider, K6());
        provider.tr_trees[output] = builder;
        SignatureData data;
        ASSERT_TRUE(spend.Sign(provider, 0, data));
        EXPECT_TRUE(spend.Verifies(0, data));
        ASSERT_EQ(data.witness_stack.size(), 3u);
        const Bytes leaf5 = ToBytes(CScript() << ToBytes(XOnly(K5())) << OP_CHECKSIG);
        const Bytes leaf6 = ToBytes(CScript() << ToBytes(XOnly(K6())) << OP_CHECKSIG);
        // std::min compares byte by byte. The scripts have the same length and differ only in the
        // key, so the key bytes decide, whatever the order of insertion.
        EXPECT_EQ(data.witness_stack[1], std::min(leaf5, leaf6));
        EXPECT_EQ(data.taproot_script_path_sigs.size(), 2u);
        EXPECT_TRUE(data.taproot_key_path_sig.empty());
        ASSERT_TRUE(data.taproot_builder.has_value());
        EXPECT_EQ(data.taproot_spend_data.internal_key, XOnly(K4()));
    }
    // A smaller leaf wins over one that sorts first.
    {
        TaprootBuilder builder;
        // Needs two signatures and 68 script bytes, against one signature and 34 bytes for the
        // small leaf. Both can be signed, so the size decides.
        const CScript big = CScript() << ToBytes(XOnly(K5())) << OP_CHECKSIGVERIFY << ToBytes(XOnly(K6())) << OP_CHECKSIG;
        const CScript small = CScript() << ToBytes(XOnly(K6())) << OP_CHECKSIG;
        builder.Add(1, ToBytes(big), TAPROOT_LEAF_TAPSCRIPT).Add(1, ToBytes(small), TAPROOT_LEAF_TAPSCRIPT).Finalize(XOnly(K4()));
        Spend spend({P2TR(builder.GetOutputKey())});
        FlatSigningProvider provider;
        AddKey(provider, K5());
        AddKey(provider, K6());
        provider.tr_trees[builder.GetOutputKey()] = builder;
        SignatureData data;
        ASSERT_TRUE(spend.Sign(provider, 0, data));
        EXPECT_EQ(data.witness_stack[1], ToBytes(small));
    }
    // A key-path signature already held is the whole witness; nothing is signed.
    {
        const auto [output, builder] = TwoLeafTree(XOnly(K4()));
        Spend spend({P2TR(output)});
        FlatSigningProvider provider;
        AddKey(provider, K5());
        provider.tr_trees[output] = builder;
        SignatureData data;
        // 65 bytes that are no real signature: the witness is built from them and then fails the
        // check, so the call returns false while the counter stays at 0.
        data.taproot_key_path_sig = Bytes(65, 0x07);
        MutableTransactionSignatureCreator creator(spend.tx, 0, 100000, &spend.txdata, 0);
        creator.SetOptInSigningMode(1);
        CountingCreator counting(creator);
        EXPECT_FALSE(ProduceInputSignature(provider, counting, spend.spent[0].scriptPubKey, data));
        EXPECT_EQ(counting.calls, 0);
        EXPECT_EQ(data.witness_stack, (Stack{Bytes(65, 0x07)}));
        EXPECT_TRUE(data.is_witness);
    }
    // A leaf of another version is never signed.
    {
        TaprootBuilder builder;
        // 0xc2 is not the tapscript leaf version, so the leaf is passed over even though it reads
        // like pk(K5) and that key is present.
        builder.Add(0, ToBytes(CScript() << ToBytes(XOnly(K5())) << OP_CHECKSIG), 0xc2).Finalize(XOnly(K4()));
        Spend spend({P2TR(builder.GetOutputKey())});
        FlatSigningProvider provider;
        AddKey(provider, K5());
        provider.tr_trees[builder.GetOutputKey()] = builder;
        SignatureData data;
        EXPECT_FALSE(spend.Sign(provider, 0, data));
        EXPECT_TRUE(data.taproot_script_path_sigs.empty());
        EXPECT_TRUE(data.witness_stack.empty());
        // The input counts as a witness spend even with an empty witness, as a taproot output can
        // be spent in no other way.
        EXPECT_TRUE(data.is_witness);
    }
}

TEST_F(ProduceInputSignatureTest, MldsaForms)
{
    const uint8_t t44 = Consensus::MlDsa44Kind::KIND_BYTE;
    const uint8_t t87 = Consensus::MlDsa87Kind::KIND_BYTE;
    // Single keys: [public key, signature].
    for (const auto& [type, pub_size, sig_size] : {std::tuple{t44, size_t{1312}, size_t{2420}}, std::tuple{t87, size_t{2592}, size_t{4627}}}) {
        // Converted to int, since a uint8_t would be printed as a character.
        SCOPED_TRACE(int{type});
        const MldsaKey key(type, 0x51);
        FlatSigningProvider provider;
        key.AddTo(provider);
        Spend spend({ModernSigScript(key.hash, MODERN_SCRIPT_VERSION, type)});
        SignatureData data;
        ASSERT_TRUE(spend.Sign(provider, 0, data));
        EXPECT_TRUE(spend.Verifies(0, data));
        EXPECT_TRUE(data.is_witness);
        EXPECT_TRUE(data.script_sig.empty());
        ASSERT_EQ(data.witness_stack.size(), 2u);
        EXPECT_EQ(data.witness_stack[0], key.pubkey);
        EXPECT_EQ(data.witness_stack[0].size(), pub_size);
        EXPECT_EQ(data.witness_stack[1].size(), sig_size);
    }

    // A 2-of-3 policy: the first two signable keys in script order, each item key || signature.
    const std::vector<MldsaKey> keys{MldsaKey(t44, 0x61), MldsaKey(t44, 0x62), MldsaKey(t44, 0x63)};
    const std::vector<uint256> hashes{keys[0].hash, keys[1].hash, keys[2].hash};
    const CScript policy = *ModernPolicyScript(2, hashes, MODERN_SCRIPT_VERSION, t44);
    // The script may hold the keys in another order than the list given, so the order is read back
    // from the script. key_at then goes from a script position to the key with that hash.
    const auto match = MatchModernPolicyScript(policy);
    ASSERT_TRUE(match);
    const auto key_at = [&](size_t script_pos) -> const MldsaKey& {
        return *std::find_if(keys.begin(), keys.end(), [&](const MldsaKey& k) { return k.hash == match->key_hashes[script_pos]; });
    };
    struct Case {
        std::string name;
        std::vector<size_t> seeds; // script positions whose seeds the provider holds
        std::vector<bool> filled;
    };
    // The threshold is 2. With seeds for positions 0 and 2 the middle item is empty; with all
    // three, two items are filled and the last is empty.
    const std::vector<Case> cases{
        {"keys 1 and 3", {0, 2}, {true, false, true}},
        {"all three: the third stays empty", {0, 1, 2}, {true, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatSigningProvider provider;
        for (size_t pos : c.seeds) key_at(pos).AddTo(provider);
        Spend spend({policy});
        SignatureData data;
        ASSERT_TRUE(spend.Sign(provider, 0, data));
        EXPECT_TRUE(spend.Verifies(0, data));
        ASSERT_EQ(data.witness_stack.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            if (!c.filled[i]) {
                EXPECT_TRUE(data.witness_stack[i].empty());
                continue;
            }
            // A policy item is one string of 1312 bytes of public key and 2420 of signature, 3732
            // together, unlike the two separate items of a single key.
            ASSERT_EQ(data.witness_stack[i].size(), 1312u + 2420u);
            EXPECT_TRUE(std::equal(key_at(i).pubkey.begin(), key_at(i).pubkey.end(), data.witness_stack[i].begin()));
        }
    }
    // One signable key of two needed: incomplete, nothing written.
    FlatSigningProvider one;
    key_at(1).AddTo(one);
    Spend spend({policy});
    SignatureData data;
    EXPECT_FALSE(spend.Sign(one, 0, data));
    // An unfinished policy leaves no partial witness behind, unlike a bare multisig, which leaves
    // empty pushes in the scriptSig.
    EXPECT_TRUE(data.witness_stack.empty());
    EXPECT_FALSE(data.is_witness);
}

TEST_F(ProduceInputSignatureTest, IncompleteRecordsWhatIsMissing)
{
    const CPubKey p1 = K1().GetPubKey();
    const CKeyID id1 = p1.GetID();
    const CKeyID id2 = K2().GetPubKey().GetID();
    const CKeyID id3 = K3().GetPubKey().GetID();
    const MldsaKey mldsa(Consensus::MlDsa44Kind::KIND_BYTE, 0x71);
    const CScript mldsa_script = ModernSigScript(mldsa.hash, MODERN_SCRIPT_VERSION, Consensus::MlDsa44Kind::KIND_BYTE);
    const CScript ms3 = BuildMultisigScript(3, {p1, K2().GetPubKey(), K3().GetPubKey()}, false);
    const CScript inner_p2sh = P2SH(ScriptForRawPubKey(p1));
    const CScript missing_ws = Multisig2of3();

    enum class Creator { REAL, REAL_NO_TXDATA, PLAIN_DUMMY, OPTIN_DUMMY };
    struct Case {
        std::string name;
        CScript script_pubkey;
        FlatSigningProvider provider;
        Creator creator;
        int mode;
        bool is_witness;
        Stack witness;
        CScript script_sig;
        std::vector<CKeyID> missing_pubkeys;
        std::vector<CKeyID> missing_sigs;
        uint160 missing_redeem;
        uint256 missing_witness_script;
    };
    std::vector<Case> cases;
    // In opt-in mode an unknown public key leaves no trace: no missing id and no witness flag. The
    // legacy row further down, with the same output, lists the id and sets the flag.
    cases.push_back({"opt-in P2WPKH, public key nowhere", P2WPKH(p1), {}, Creator::REAL, 1, false, {}, {}, {}, {}, {}, {}});
    {
        // With the public key known, what is missing is the signature, so the id stands in the
        // list of signatures instead of public keys. is_witness depends on the mode: set here,
        // clear in the opt-in row with the same key.
        Case c{"legacy P2WPKH, public key known, no private key", P2WPKH(p1), {}, Creator::REAL, 0, true, {}, {}, {}, {id1}, {}, {}};
        AddPubKey(c.provider, p1);
        cases.push_back(std::move(c));
    }
    cases.push_back({"legacy P2WPKH, public key unknown", P2WPKH(p1), {}, Creator::REAL, 0, true, {}, {}, {id1}, {}, {}, {}});
    {
        Case c{"opt-in P2WPKH, public key known, no private key", P2WPKH(p1), {}, Creator::REAL, 1, false, {}, {}, {}, {id1}, {}, {}};
        AddPubKey(c.provider, p1);
        cases.push_back(std::move(c));
    }
    // A partial scriptSig is kept: the dummy and one empty push for the one signature needed. Both
    // ids are listed in key order, since each key is tried.
    cases.push_back({"1-of-2 bare multisig without keys", BuildMultisigScript(1, {p1, K2().GetPubKey()}, false), {}, Creator::REAL, 1,
                     false, {}, CScript() << OP_0 << OP_0, {}, {id1, id2}, {}, {}});
    cases.push_back({"3-of-3 bare multisig without keys", ms3, {}, Creator::REAL, 1, false, {}, CScript() << OP_0 << OP_0 << OP_0, {},
                     {id1, id2, id3}, {}, {}});
    {
        // The outer hash is resolved, so the scriptSig already holds the inner script. The script
        // behind the inner hash was not added, so its id is reported, and the private key at hand
        // does not help.
        Case c{"P2SH wrapping P2SH", P2SH(inner_p2sh), {}, Creator::REAL, 1, false, {}, CScript() << ToBytes(inner_p2sh), {}, {},
               Id160(CScriptID{ScriptForRawPubKey(p1)}), {}};
        AddKey(c.provider, K1());
        AddScript(c.provider, inner_p2sh);
        cases.push_back(std::move(c));
    }
    cases.push_back({"P2SH without its redeem script", P2SH(ms3), {}, Creator::REAL, 1, false, {}, {}, {}, {}, Id160(CScriptID{ms3}), {}});
    cases.push_back({"P2WSH without its witness script", P2WSH(missing_ws), {}, Creator::REAL, 1, false, {}, {}, {}, {}, {},
                     Sha256(ToBytes(missing_ws))});
    // Record and seed are present, so the creator is all that is lacking: without precomputed
    // data, or with a dummy, there is no digest to sign.
    for (const Creator creator : {Creator::REAL_NO_TXDATA, Creator::PLAIN_DUMMY, Creator::OPTIN_DUMMY}) {
        Case c{"ML-DSA without a capable creator", mldsa_script, {}, creator, 1, false, {}, {}, {}, {}, {}, {}};
        mldsa.AddTo(c.provider);
        cases.push_back(std::move(c));
    }

    for (const Case& c : cases) {
        // Three rows share one name, so the creator's number is added to tell them apart.
        SCOPED_TRACE(c.name + " / creator " + std::to_string(static_cast<int>(c.creator)));
        Spend spend({c.script_pubkey});
        MutableTransactionSignatureCreator real(spend.tx, 0, 100000, c.creator == Creator::REAL ? &spend.txdata : nullptr, 0);
        real.SetOptInSigningMode(c.mode);
        const BaseSignatureCreator& creator = c.creator == Creator::PLAIN_DUMMY   ? PlainDummySignatureCreator
                                              : c.creator == Creator::OPTIN_DUMMY ? OptInDummySignatureCreator
                                                                                  : real;
        SignatureData data;
        data.witness_stack = {{0x01, 0x02}}; // a stale witness is cleared unless the input is a witness spend
        EXPECT_FALSE(ProduceInputSignature(c.provider, creator, c.script_pubkey, data));
        EXPECT_FALSE(data.complete);
        EXPECT_EQ(data.is_witness, c.is_witness);
        EXPECT_EQ(data.witness_stack, c.witness);
        EXPECT_EQ(data.script_sig, c.script_sig);
        EXPECT_EQ(data.missing_pubkey_ids, c.missing_pubkeys);
        EXPECT_EQ(data.missing_sig_ids, c.missing_sigs);
        EXPECT_EQ(data.missing_redeem_script_id, c.missing_redeem);
        EXPECT_EQ(data.missing_witness_script_hash, c.missing_witness_script);
    }
}

TEST_F(ProduceInputSignatureTest, DummySizesMatchTheDescriptors)
{
    const auto key = [](const CKey& k) { return std::make_unique<ConstPubkeyProvider>(0, k.GetPubKey(), false); };
    // Called twice, once for the bare form and once inside wsh. Each call makes new objects,
    // because a descriptor takes over its key providers by move.
    const auto multi = [&] {
        std::vector<std::unique_ptr<PubkeyProvider>> keys;
        for (const CKey& k : {K1(), K2(), K3()}) keys.push_back(key(k));
        return std::make_unique<MultisigDescriptor>(2, std::move(keys));
    };
    std::vector<std::pair<std::string, std::unique_ptr<DescriptorImpl>>> descs;
    descs.emplace_back("pk", std::make_unique<PKDescriptor>(key(K1())));
    descs.emplace_back("pkh", std::make_unique<PKHDescriptor>(key(K1())));
    descs.emplace_back("wpkh", std::make_unique<WPKHDescriptor>(key(K1())));
    descs.emplace_back("multi", multi());
    descs.emplace_back("wsh(multi)", std::make_unique<WSHDescriptor>(multi()));
    for (const auto& [name, desc] : descs) {
        SCOPED_TRACE(name);
        std::vector<CScript> scripts;
        FlatSigningProvider provider;
        // Expand yields the output script and fills the provider with what solving needs. No
        // private key is involved, which is enough for a dummy creator.
        ASSERT_TRUE(desc->Expand(0, EmptySigningProvider, scripts, provider));
        ASSERT_EQ(scripts.size(), 1u);
        SignatureData data;
        EXPECT_TRUE(ProduceInputSignature(provider, PlainDummySignatureCreator, scripts[0], data));
        // Each item counts its bytes and 1 for its length. For pkh this is 71 + 1 + 33 + 1 = 106;
        // for wsh(multi) it is 1 for the dummy, 2 * 72 for the signatures and 105 + 1 for the
        // script, 251 in all. One length byte is enough for items this short.
        int64_t size{0};
        for (const Bytes& item : PushedItems(data.script_sig)) size += static_cast<int64_t>(item.size()) + 1;
        for (const Bytes& item : data.witness_stack) size += static_cast<int64_t>(item.size()) + 1;
        EXPECT_EQ(size, desc->MaxSatisfactionSize(false));
    }
}

TEST_F(SignStepTest, LookupsAndKinds)
{
    // Scripts come from the provider, else from the data's own redeem and witness scripts.
    const CScript ms = Multisig2of3();
    const CScript wsh = P2WSH(ms);
    SignatureData data;
    // The provider passed below is empty, so both hits can come only from these two fields.
    data.redeem_script = wsh;
    data.witness_script = ms;
    CScript found;
    EXPECT_TRUE(LookupSigningScript(EmptySigningProvider, data, CScriptID{wsh}, found));
    EXPECT_EQ(found, wsh);
    EXPECT_TRUE(LookupSigningScript(EmptySigningProvider, data, CScriptID{ms}, found));
    EXPECT_EQ(found, ms);
    EXPECT_FALSE(LookupSigningScript(EmptySigningProvider, data, CScriptID{P2WPKH(K1().GetPubKey())}, found));

    // Keys in order: signatures, known keys, x-only ids, then the provider.
    SignatureData keys;
    keys.signatures[K1().GetPubKey().GetID()] = {K1().GetPubKey(), {}};
    keys.known_pubkeys[K2().GetPubKey().GetID()] = {K2().GetPubKey(), {}};
    // An x-only entry has lost the parity, so the lookup can give back only the form with the even
    // prefix, which need not be K3's own.
    const CPubKey even = XOnly(K3()).EvenCompressedPubKey();
    keys.taproot_pubkey_ids[even.GetID()] = XOnly(K3());
    FlatSigningProvider provider;
    AddPubKey(provider, K4().GetPubKey());
    CPubKey pub;
    // Each key sits in one source alone, so a hit shows that this source is read; K5 sits in none.
    for (const CPubKey& want : {K1().GetPubKey(), K2().GetPubKey(), even, K4().GetPubKey()}) {
        EXPECT_TRUE(LookupSigningPubKey(provider, keys, want.GetID(), pub));
        EXPECT_EQ(pub, want);
    }
    EXPECT_FALSE(LookupSigningPubKey(provider, keys, K5().GetPubKey().GetID(), pub));

    // Kinds that are never solved, and the anchor that needs nothing.
    struct Case {
        CScript script;
        TxoutType kind;
        bool solved;
    };
    // OP_2 with 32 bytes is a witness program of a version that is not solved here, and a lone
    // OP_1 fits no template. The anchor is solved with an empty result.
    const std::vector<Case> cases{
        {CScript() << OP_RETURN << Bytes{0x01}, TxoutType::NULLDATA, false},
        {CScript() << OP_1, TxoutType::NONSTANDARD, false},
        {CScript() << OP_2 << Bytes(32, 0x01), TxoutType::WITNESS_UNKNOWN, false},
        {CScript() << OP_1 << Bytes{0x4e, 0x73}, TxoutType::ANCHOR, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(GetTxnOutputType(c.kind));
        // Starts with a leftover item, which must be gone afterwards whether or not the script was
        // solved.
        Stack result{{0x01}};
        TxoutType kind;
        SignatureData d;
        EXPECT_EQ(SignStep(provider, PlainDummySignatureCreator, c.script, result, kind, SigVersion::BASE, d), c.solved);
        // The kind is set on failure too, so a caller can tell what sort of script was not solved.
        EXPECT_EQ(kind, c.kind);
        EXPECT_TRUE(result.empty());
    }
}

} // namespace script_sign_tests
