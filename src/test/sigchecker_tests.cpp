/*
 * Exercises the transaction signature checkers: which message a signature must commit to, which
 * hash types and encodings are refused, and how lock times and missing data are handled. The
 * fixture builds a two-input transaction, the precomputed data for it and a key; its helpers
 * compute a message hash and sign it. The tests then pass the signature, often with a deliberately
 * wrong byte, to a checker and look at the verdict and, for Schnorr, the script error. The
 * precomputed data belongs to one exact transaction, so tests that need other field values work on
 * a copy. Calls expected to hit a fatal check run under a ChecksThrow guard.
 */
#include <script/sighash.h>

#include <hash.h>
#include <key.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/script_error.h>
#include <test/util/check_failure.h>
#include <uint256.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace sigchecker_tests {

namespace {

using Bytes = std::vector<unsigned char>;

// The secret is the byte b repeated 32 times, which makes keys reproducible. b must be neither
// 0x00 nor 0xff: a zero secret and one above the curve order are not valid keys, and the EXPECT
// would report it.
CKey KeyFromByte(unsigned char b)
{
    CKey key;
    key.SetSecret(Bytes(32, b), /*fCompressedIn=*/true);
    EXPECT_TRUE(key.IsValid());
    return key;
}

Bytes PubBytes(const CPubKey& pk) { return Bytes(pk.begin(), pk.end()); }

// OP_1 followed by a 32-byte push is the form of a version 1 witness program, which is what makes
// the output count as taproot.
const CScript TAPROOT_SPK = CScript() << OP_1 << Bytes(32, 0x11);

/** Two inputs (the first spending a taproot output), three outputs. */
CMutableTransaction MakeTx()
{
    CMutableTransaction mtx;
    mtx.version = 2;
    mtx.nLockTime = 100;
    for (uint32_t i = 0; i < 2; ++i) {
        uint256 h;
        // Gives the two inputs different previous transaction ids, beginning with 0x40 and 0x41,
        // so that a message for one input cannot pass for the other.
        h.data()[0] = static_cast<unsigned char>(0x40 + i);
        mtx.vin.emplace_back(Txid::FromUint256(h), i);
        // Gives 0xfffffffe and 0xfffffffd. Both are below 0xffffffff, so neither input is final
        // and the lock time stays enforceable.
        mtx.vin.back().nSequence = 0xfffffffe - i;
    }
    for (int i = 0; i < 3; ++i) mtx.vout.emplace_back(1000 * (i + 1), CScript() << OP_1);
    return mtx;
}

// Entry i is the coin spent by input i, so the order must follow the inputs. The first is fixed at
// 50000 with the taproot script; the caller chooses the script of the second, worth 70000.
std::vector<CTxOut> SpentOutputs(const CScript& second)
{
    return {CTxOut{50000, TAPROOT_SPK}, CTxOut{70000, second}};
}

class SigCheckerTest : public ::testing::Test
{
protected:
    // Signing and deriving public keys need the ECC context. This runs once before the first test
    // of the suite, so the context is there before any fixture object is built.
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    CMutableTransaction mtx{MakeTx()};
    // Holds digests of mtx as it was in SetUp. Changing mtx afterwards would leave them stale, and
    // signatures would then be made and checked over old data.
    PrecomputedTransactionData txdata;
    CKey key{KeyFromByte(0x17)};

    // The force flag matters: the inputs carry no witness, and data built without it makes the
    // unified check fail, as the end of UnifiedWitnessKeyHashSpend shows.
    void SetUp() override { txdata.Init(mtx, SpentOutputs(CScript() << OP_0 << Bytes(20, 0x33)), /*force=*/true); }

    // The hash-type byte is appended as given and is not compared with the type that hash was
    // computed for. Tests use this to attach a wrong type to an otherwise good signature.
    Bytes EcdsaSign(const uint256& hash, unsigned char hash_type) const
    {
        Bytes sig;
        EXPECT_TRUE(key.Sign(hash, sig));
        sig.push_back(hash_type);
        return sig;
    }

    uint256 Unified(unsigned int n_in, int32_t hash_type, SigVersion sv, const ScriptExecutionData* execdata = nullptr) const
    {
        uint256 h;
        // EXPECT is used since the fatal ASSERT macros work only in functions returning void.
        // After a failure h is still returned, and the test goes on with it. The script code is
        // empty, matching the CScript() that the tests pass to the checker.
        EXPECT_TRUE(SignatureHashUnified(h, CScript(), mtx, n_in, hash_type, sv, txdata, execdata, MissingDataBehavior::ABORT));
        return h;
    }

    // Returns the bare 64 bytes; a caller that wants an explicit hash type appends it. No merkle
    // root is passed, so the key is not tweaked and the signature verifies under the x-only form
    // of the key itself.
    Bytes SchnorrSign(const uint256& hash) const
    {
        Bytes sig(64);
        EXPECT_TRUE(key.SignSchnorr(hash, sig, nullptr, uint256{}));
        return sig;
    }
};

/** A checker that counts calls of its verification hooks, as a caching checker would see them. */
class CountingChecker : public MutableTransactionSignatureChecker
{
public:
    using MutableTransactionSignatureChecker::MutableTransactionSignatureChecker;
    // Mutable because the hooks that count are const.
    mutable int ecdsa_calls{0};
    mutable int schnorr_calls{0};

protected:
    // Counts first and then defers to the base class, so the verdict stays the real one. A refusal
    // that comes before the verification leaves the counter alone.
    bool VerifyECDSASignature(const Bytes& sig, const CPubKey& pubkey, const uint256& sighash) const override
    {
        ++ecdsa_calls;
        return MutableTransactionSignatureChecker::VerifyECDSASignature(sig, pubkey, sighash);
    }
    bool VerifySchnorrSignature(std::span<const unsigned char> sig, const XOnlyPubKey& pubkey, const uint256& sighash) const override
    {
        ++schnorr_calls;
        return MutableTransactionSignatureChecker::VerifySchnorrSignature(sig, pubkey, sighash);
    }
};

} // namespace

TEST_F(SigCheckerTest, EcdsaVerifiesOnlyTheUnifiedMessage)
{
    const CTransaction tx{mtx};
    const Bytes pub = PubBytes(key.GetPubKey());
    for (unsigned int n_in : {0u, 1u}) {
        for (SigVersion sv : {SigVersion::BASE, SigVersion::WITNESS_V0}) {
            // 70000 is the amount of the second coin, yet it is passed for input 0 too, whose coin
            // is worth 50000. The checks still succeed, because the unified message takes its
            // amounts from txdata and not from this argument.
            const TransactionSignatureChecker checker(&tx, n_in, 70000, txdata, MissingDataBehavior::ABORT);
            const MutableTransactionSignatureChecker mchecker(&mtx, n_in, 70000, txdata, MissingDataBehavior::ABORT);
            // Each unified hash type verifies its own message, under the hard-fork rules only.
            for (unsigned char ht : {0x21, 0x22, 0x23, 0xa1, 0xa2, 0xa3, 0x20, 0x61}) {
                const Bytes sig = EcdsaSign(Unified(n_in, ht, sv), ht);
                EXPECT_TRUE(checker.CheckECDSASignature(sig, pub, CScript(), sv, SighashRules::ALLOW_UNIFIED)) << int(ht);
                EXPECT_TRUE(mchecker.CheckECDSASignature(sig, pub, CScript(), sv, SighashRules::ALLOW_UNIFIED)) << int(ht);
                EXPECT_FALSE(checker.CheckECDSASignature(sig, pub, CScript(), sv, SighashRules::TAPROOT_ONLY)) << int(ht);
                // The same signature under another hash-type byte commits to another message.
                Bytes other = sig;
                // Picks a unified type that differs from ht: 0x21 becomes 0x22, the rest become
                // 0x21. The byte itself is therefore acceptable, and the refusal has to come from
                // the changed message.
                other.back() = ht == 0x21 ? 0x22 : 0x21;
                EXPECT_FALSE(checker.CheckECDSASignature(other, pub, CScript(), sv, SighashRules::ALLOW_UNIFIED)) << int(ht);
            }
            // The other signature version's message does not verify.
            const SigVersion other_sv = sv == SigVersion::BASE ? SigVersion::WITNESS_V0 : SigVersion::BASE;
            // The hash type is right and the signature is well formed; the signature version is
            // the one thing that differs.
            EXPECT_FALSE(checker.CheckECDSASignature(EcdsaSign(Unified(n_in, 0x21, other_sv), 0x21), pub, CScript(), sv,
                                                     SighashRules::ALLOW_UNIFIED));
            // A signature of the legacy or segwit v0 message never verifies, whatever the rules.
            const uint256 legacy = SignatureHash(CScript(), mtx, n_in, SIGHASH_ALL, 70000, sv, &txdata);
            for (SighashRules rules : {SighashRules::TAPROOT_ONLY, SighashRules::ALLOW_UNIFIED}) {
                EXPECT_FALSE(checker.CheckECDSASignature(EcdsaSign(legacy, SIGHASH_ALL), pub, CScript(), sv, rules));
                // Not even with the unified bit: the message is still not the unified one.
                EXPECT_FALSE(checker.CheckECDSASignature(EcdsaSign(legacy, 0x21), pub, CScript(), sv, rules));
            }
        }
    }
}

TEST_F(SigCheckerTest, EcdsaFailsBeforeHashingOnBadInput)
{
    // A checker without precomputed data and with ABORT would stop the process if it reached the hash:
    // each of these fails earlier.
    const MutableTransactionSignatureChecker checker(&mtx, 0, 1000, MissingDataBehavior::ABORT);
    // A valid signature, so the failures in the loop below can be put down to the public key
    // alone.
    const Bytes good_sig = EcdsaSign(Unified(0, 0x21, SigVersion::BASE), 0x21);
    const CPubKey pubkey = key.GetPubKey();
    // The first byte of a key announces its length: 0x02 and 0x03 mean 33 bytes, 0x04 means 65.
    // The cases are 33 bytes claiming 65, 65 bytes claiming 33, a header that announces no length,
    // and an empty key.
    Bytes compressed_as_04 = PubBytes(pubkey);
    compressed_as_04[0] = 0x04;
    Bytes long_as_02(65, 0x02);
    Bytes unknown_header = PubBytes(pubkey);
    unknown_header[0] = 0x05;
    for (const Bytes& pub : {compressed_as_04, long_as_02, unknown_header, Bytes{}}) {
        EXPECT_FALSE(checker.CheckECDSASignature(good_sig, pub, CScript(), SigVersion::BASE, SighashRules::ALLOW_UNIFIED));
    }
    // An empty signature has no last byte to read a hash type from, so it must be refused before
    // that byte is looked at.
    EXPECT_FALSE(checker.CheckECDSASignature(Bytes{}, PubBytes(pubkey), CScript(), SigVersion::BASE, SighashRules::ALLOW_UNIFIED));
    // Rules without the hard fork, and a hash type without the unified bit.
    EXPECT_FALSE(checker.CheckECDSASignature(good_sig, PubBytes(pubkey), CScript(), SigVersion::BASE, SighashRules::TAPROOT_ONLY));
    Bytes no_bit = good_sig;
    no_bit.back() = 0x01;
    EXPECT_FALSE(checker.CheckECDSASignature(no_bit, PubBytes(pubkey), CScript(), SigVersion::BASE, SighashRules::ALLOW_UNIFIED));
    // With everything in order the missing data is reached: REJECT fails, ABORT stops.
    const MutableTransactionSignatureChecker reject(&mtx, 0, 1000, MissingDataBehavior::REJECT);
    EXPECT_FALSE(reject.CheckECDSASignature(good_sig, PubBytes(pubkey), CScript(), SigVersion::BASE, SighashRules::ALLOW_UNIFIED));
    // Created only now, so that the calls above run with the normal behavior of a failed check.
    // While it is in scope the failed check arrives as a NonFatalCheckError that the test can
    // catch.
    ChecksThrow guard;
    EXPECT_THROW(checker.CheckECDSASignature(good_sig, PubBytes(pubkey), CScript(), SigVersion::BASE, SighashRules::ALLOW_UNIFIED),
                 NonFatalCheckError);
}

TEST_F(SigCheckerTest, EcdsaNegativeAmountAtWitnessV0IsMissingData)
{
    const Bytes pub = PubBytes(key.GetPubKey());
    const Bytes sig_v0 = EcdsaSign(Unified(1, 0x21, SigVersion::WITNESS_V0), 0x21);
    const Bytes sig_base = EcdsaSign(Unified(1, 0x21, SigVersion::BASE), 0x21);
    // The amount of -1 stands for an unknown amount. At witness version 0 that counts as missing
    // data even though txdata is complete, so the outcome depends on the MissingDataBehavior.
    const MutableTransactionSignatureChecker reject(&mtx, 1, -1, txdata, MissingDataBehavior::REJECT);
    EXPECT_FALSE(reject.CheckECDSASignature(sig_v0, pub, CScript(), SigVersion::WITNESS_V0, SighashRules::ALLOW_UNIFIED));
    // The amount plays no part in the base check.
    EXPECT_TRUE(reject.CheckECDSASignature(sig_base, pub, CScript(), SigVersion::BASE, SighashRules::ALLOW_UNIFIED));
    const MutableTransactionSignatureChecker abort(&mtx, 1, -1, txdata, MissingDataBehavior::ABORT);
    ChecksThrow guard;
    EXPECT_THROW(abort.CheckECDSASignature(sig_v0, pub, CScript(), SigVersion::WITNESS_V0, SighashRules::ALLOW_UNIFIED),
                 NonFatalCheckError);
}

TEST_F(SigCheckerTest, SchnorrSizesHashTypesAndRules)
{
    const XOnlyPubKey xonly{key.GetPubKey()};
    const std::span<const unsigned char> pub{xonly.begin(), xonly.end()};
    const MutableTransactionSignatureChecker checker(&mtx, 0, 50000, txdata, MissingDataBehavior::ABORT);
    ScriptExecutionData execdata;
    execdata.m_annex_init = true;
    auto taproot_hash = [&](uint8_t ht) {
        uint256 h;
        // Hashing works on a copy, so anything the function writes into the execution data cannot
        // leak into later calls that share execdata.
        ScriptExecutionData e = execdata;
        EXPECT_TRUE(SignatureHashSchnorr(h, e, mtx, 0, ht, SigVersion::TAPROOT, txdata, MissingDataBehavior::ABORT));
        return h;
    };
    // Takes the signature by value, so sig_default and sig_all can be reused as a base for several
    // variants.
    auto with_type = [](Bytes sig, unsigned char ht) {
        sig.push_back(ht);
        return sig;
    };
    auto check = [&](const Bytes& sig, SighashRules rules) {
        ScriptError err = SCRIPT_ERR_OK;
        const bool ok = checker.CheckSchnorrSignature(sig, pub, SigVersion::TAPROOT, execdata, &err, rules);
        // Success and a clean error code must go together. This holds here because the checker has
        // its data; with missing data a check can fail and leave the code at SCRIPT_ERR_OK, as
        // SchnorrWithoutPrecomputedData expects.
        EXPECT_EQ(ok, err == SCRIPT_ERR_OK);
        return err;
    };
    const Bytes sig_default = SchnorrSign(taproot_hash(0x00));
    const Bytes sig_all = with_type(SchnorrSign(taproot_hash(0x01)), 0x01);
    // 0x83 is SINGLE (0x03) combined with ANYONECANPAY (0x80).
    const Bytes sig_single_acp = with_type(SchnorrSign(taproot_hash(0x83)), 0x83);
    const Bytes sig_unified = with_type(SchnorrSign(Unified(0, 0x21, SigVersion::TAPROOT, &execdata)), 0x21);
    for (SighashRules rules : {SighashRules::TAPROOT_ONLY, SighashRules::ALLOW_UNIFIED}) {
        EXPECT_EQ(check(sig_default, rules), SCRIPT_ERR_OK);
        EXPECT_EQ(check(sig_all, rules), SCRIPT_ERR_OK);
        EXPECT_EQ(check(sig_single_acp, rules), SCRIPT_ERR_OK);
        // The DEFAULT type may not be written out; sizes other than 64 and 65 fail.
        EXPECT_EQ(check(with_type(sig_default, 0x00), rules), SCRIPT_ERR_SCHNORR_SIG_HASHTYPE);
        // sig_all already ends in its type byte, so one more makes 66 bytes and the size check
        // answers before the hash type matters.
        EXPECT_EQ(check(with_type(sig_all, 0x01), rules), SCRIPT_ERR_SCHNORR_SIG_SIZE);
        EXPECT_EQ(check(Bytes(63, 1), rules), SCRIPT_ERR_SCHNORR_SIG_SIZE);
        EXPECT_EQ(check(Bytes{}, rules), SCRIPT_ERR_SCHNORR_SIG_SIZE);
        EXPECT_EQ(check(with_type(sig_default, 0x04), rules), SCRIPT_ERR_SCHNORR_SIG_HASHTYPE);
        // A valid signature under a different hash type than the one it signed.
        EXPECT_EQ(check(with_type(sig_default, 0x01), rules), SCRIPT_ERR_SCHNORR_SIG);
        // One flipped bit keeps the size and the type valid, so the failure is the verification
        // itself, with its own error code.
        Bytes flipped = sig_default;
        flipped[10] ^= 1;
        EXPECT_EQ(check(flipped, rules), SCRIPT_ERR_SCHNORR_SIG);
    }
    // 0x21 selects the unified message under the hard-fork rules only.
    EXPECT_EQ(check(sig_unified, SighashRules::ALLOW_UNIFIED), SCRIPT_ERR_OK);
    EXPECT_EQ(check(sig_unified, SighashRules::TAPROOT_ONLY), SCRIPT_ERR_SCHNORR_SIG_HASHTYPE);
    // Hash types the taproot message accepts but the unified one refuses (bit 0x40).
    EXPECT_EQ(check(with_type(sig_default, 0x61), SighashRules::ALLOW_UNIFIED), SCRIPT_ERR_SCHNORR_SIG_HASHTYPE);
    // A null error pointer is fine.
    EXPECT_FALSE(checker.CheckSchnorrSignature(Bytes(66, 1), pub, SigVersion::TAPROOT, execdata, nullptr, SighashRules::ALLOW_UNIFIED));
}

TEST_F(SigCheckerTest, SchnorrTapscriptCommitsToLeafAndSeparator)
{
    const XOnlyPubKey xonly{key.GetPubKey()};
    const std::span<const unsigned char> pub{xonly.begin(), xonly.end()};
    const MutableTransactionSignatureChecker checker(&mtx, 0, 50000, txdata, MissingDataBehavior::ABORT);
    ScriptExecutionData execdata;
    execdata.m_annex_init = true;
    execdata.m_tapleaf_hash_init = true;
    execdata.m_tapleaf_hash = uint256{Bytes(32, 0x5a)};
    execdata.m_codeseparator_pos_init = true;
    // 0xffffffff is the position that means no OP_CODESEPARATOR has been executed yet. The leaf
    // hash and this position both enter the tapscript message, and their init flags have to be set
    // before hashing.
    execdata.m_codeseparator_pos = 0xffffffff;
    uint256 h;
    ScriptExecutionData copy = execdata;
    ASSERT_TRUE(SignatureHashSchnorr(h, copy, mtx, 0, 0x00, SigVersion::TAPSCRIPT, txdata, MissingDataBehavior::ABORT));
    const Bytes sig = SchnorrSign(h);
    ScriptError err;
    EXPECT_TRUE(checker.CheckSchnorrSignature(sig, pub, SigVersion::TAPSCRIPT, execdata, &err, SighashRules::TAPROOT_ONLY));
    // Not valid for the key path, nor after a later separator.
    EXPECT_FALSE(checker.CheckSchnorrSignature(sig, pub, SigVersion::TAPROOT, execdata, &err, SighashRules::TAPROOT_ONLY));
    EXPECT_EQ(err, SCRIPT_ERR_SCHNORR_SIG);
    // The signature stays as it was and only the position moves, so the checker computes another
    // message and verification fails.
    execdata.m_codeseparator_pos = 2;
    EXPECT_FALSE(checker.CheckSchnorrSignature(sig, pub, SigVersion::TAPSCRIPT, execdata, &err, SighashRules::TAPROOT_ONLY));
    EXPECT_EQ(err, SCRIPT_ERR_SCHNORR_SIG);
}

TEST_F(SigCheckerTest, SchnorrWithoutPrecomputedData)
{
    const XOnlyPubKey xonly{key.GetPubKey()};
    const std::span<const unsigned char> pub{xonly.begin(), xonly.end()};
    ScriptExecutionData execdata;
    execdata.m_annex_init = true;
    const MutableTransactionSignatureChecker reject(&mtx, 0, 50000, MissingDataBehavior::REJECT);
    ScriptError err = SCRIPT_ERR_OK;
    // The signature is junk on purpose: the missing data is met before any verification, so its
    // content plays no part.
    EXPECT_FALSE(reject.CheckSchnorrSignature(Bytes(64, 1), pub, SigVersion::TAPROOT, execdata, &err, SighashRules::ALLOW_UNIFIED));
    EXPECT_EQ(err, SCRIPT_ERR_OK); // missing data sets no error code
    // A data object that lacks the taproot digests makes the hash fail.
    PrecomputedTransactionData legacy_only;
    // Initialized without spent outputs and without force, so the object exists but has no taproot
    // digests.
    legacy_only.Init(mtx, {}, false);
    const MutableTransactionSignatureChecker partial(&mtx, 0, 50000, legacy_only, MissingDataBehavior::REJECT);
    EXPECT_FALSE(partial.CheckSchnorrSignature(Bytes(64, 1), pub, SigVersion::TAPROOT, execdata, &err, SighashRules::ALLOW_UNIFIED));
    // Differs from the case above: without a data object the check fails and sets no code, while
    // data without the digests makes the hash computation fail, which is reported as a hash-type
    // error.
    EXPECT_EQ(err, SCRIPT_ERR_SCHNORR_SIG_HASHTYPE);
    // Unserved versions and key sizes are programming errors.
    ChecksThrow guard;
    // REJECT softens missing data only. A signature version that is neither TAPROOT nor TAPSCRIPT,
    // or a key that is not 32 bytes, still trips a check.
    EXPECT_THROW(reject.CheckSchnorrSignature(Bytes(64, 1), pub, SigVersion::WITNESS_V0, execdata, &err, SighashRules::ALLOW_UNIFIED),
                 NonFatalCheckError);
    EXPECT_THROW(reject.CheckSchnorrSignature(Bytes(64, 1), pub.first(31), SigVersion::TAPROOT, execdata, &err,
                                              SighashRules::ALLOW_UNIFIED),
                 NonFatalCheckError);
}

TEST_F(SigCheckerTest, RequireSighashAll)
{
    MutableTransactionSignatureChecker checker(&mtx, 0, 50000, txdata, MissingDataBehavior::ABORT);
    // Narrows what the checker accepts: of the unified ECDSA types tried below, 0x21 passes, while
    // 0xa1, 0x22 and 0x23 fail although their signatures match their messages.
    checker.m_require_sighash_all = true;
    const Bytes pub = PubBytes(key.GetPubKey());
    EXPECT_TRUE(checker.CheckECDSASignature(EcdsaSign(Unified(0, 0x21, SigVersion::BASE), 0x21), pub, CScript(), SigVersion::BASE,
                                            SighashRules::ALLOW_UNIFIED));
    for (unsigned char ht : {0x81, 0xa1, 0x22, 0x23}) {
        // The OR with 0x20 matters for 0x81 alone, which is signed as 0xa1 but labelled 0x81; the
        // other three already have the bit. 0x81 also lacks the unified bit that ECDSA needs here.
        EXPECT_FALSE(checker.CheckECDSASignature(EcdsaSign(Unified(0, ht | 0x20, SigVersion::BASE), ht), pub, CScript(),
                                                 SigVersion::BASE, SighashRules::ALLOW_UNIFIED))
            << int(ht);
    }

    const XOnlyPubKey xonly{key.GetPubKey()};
    const std::span<const unsigned char> xpub{xonly.begin(), xonly.end()};
    ScriptExecutionData execdata;
    execdata.m_annex_init = true;
    uint256 h;
    ScriptExecutionData e = execdata;
    ASSERT_TRUE(SignatureHashSchnorr(h, e, mtx, 0, 0x00, SigVersion::TAPROOT, txdata, MissingDataBehavior::ABORT));
    Bytes sig = SchnorrSign(h);
    ScriptError err = SCRIPT_ERR_OK;
    // 64 bytes carry no hash-type byte and pass; a written 0x00 fails with the general hash-type error.
    EXPECT_TRUE(checker.CheckSchnorrSignature(sig, xpub, SigVersion::TAPROOT, execdata, &err, SighashRules::ALLOW_UNIFIED));
    sig.push_back(0x00);
    // SchnorrSizesHashTypesAndRules gets SCRIPT_ERR_SCHNORR_SIG_HASHTYPE for the same written
    // 0x00. The other code here shows that the requirement is tested before the usual Schnorr
    // hash-type rule.
    EXPECT_FALSE(checker.CheckSchnorrSignature(sig, xpub, SigVersion::TAPROOT, execdata, &err, SighashRules::ALLOW_UNIFIED));
    EXPECT_EQ(err, SCRIPT_ERR_SIG_HASHTYPE);
    sig.back() = 0x81;
    EXPECT_FALSE(checker.CheckSchnorrSignature(sig, xpub, SigVersion::TAPROOT, execdata, &err, SighashRules::ALLOW_UNIFIED));
    EXPECT_EQ(err, SCRIPT_ERR_SIG_HASHTYPE);
    Bytes unified = SchnorrSign(Unified(0, 0x21, SigVersion::TAPROOT, &execdata));
    unified.push_back(0x21);
    // A written 0x21 meets the requirement for Schnorr as well, since it is ALL with the unified
    // bit.
    EXPECT_TRUE(checker.CheckSchnorrSignature(unified, xpub, SigVersion::TAPROOT, execdata, &err, SighashRules::ALLOW_UNIFIED));
}

TEST_F(SigCheckerTest, LockTime)
{
    struct Case {
        uint32_t tx_lock_time;
        int64_t wanted;
        uint32_t sequence;
        bool ok;
    };
    // Values below 500000000 are block heights, the rest are times, and the two kinds never
    // satisfy each other. Within one kind the wanted value may not exceed that of the transaction:
    // 100 against 100 passes, 101 fails. 0x100000000 does not fit in 32 bits, so the comparison
    // must not truncate it to 0.
    const std::vector<Case> cases{
        {100, 100, 0, true},
        {100, 99, 0, true},
        {100, 0, 0, true},
        {100, 101, 0, false},
        {499999999, 500000000, 0, false}, // height against time
        {500000000, 499999999, 0, false}, // time against height
        {500000000, 500000000, 0, true},
        {0xffffffff, 0xffffffff, 0, true},
        {0xffffffff, 0x100000000, 0, false},
        {100, 100, 0xffffffff, false}, // a final input leaves the lock time unenforced
        {100, 100, 0xfffffffe, true},
    };
    for (const Case& c : cases) {
        // A copy for each case keeps mtx in step with the digests in txdata.
        CMutableTransaction t = mtx;
        t.nLockTime = c.tx_lock_time;
        t.vin[1].nSequence = c.sequence;
        // Has no precomputed data and uses ABORT, which is fine because the lock-time check reads
        // transaction fields and computes no message.
        const MutableTransactionSignatureChecker checker(&t, 1, 0, MissingDataBehavior::ABORT);
        EXPECT_EQ(checker.CheckLockTime(CScriptNum(c.wanted)), c.ok) << c.tx_lock_time << " " << c.wanted << " " << c.sequence;
    }
}

TEST_F(SigCheckerTest, Sequence)
{
    struct Case {
        uint32_t version;
        uint32_t sequence;
        int64_t wanted;
        bool ok;
    };
    // Bit 31 disables the lock, bit 22 (0x00400000) selects time over height, and the low 16 bits
    // hold the value. The other bits are masked off: 0x7fbf0005 and 0x100000005 both reduce to 5.
    // For 0x00400005 against 0x00400006 the kinds agree, but 6 is more than 5, so it fails.
    const std::vector<Case> cases{
        {2, 5, 5, true},
        {2, 5, 4, true},
        {2, 5, 6, false},
        {1, 5, 5, false},          // relative locks need version 2
        {0xffffffff, 5, 5, true},  // the version is read unsigned
        {2, 0x80000000, 0, false}, // disabled on the input
        {2, 0x00000005, 0x00400001, false}, // time wanted, height given
        {2, 0x00400005, 0x00000001, false}, // height wanted, time given
        {2, 0x00400005, 0x00400005, true},
        {2, 0x00400005, 0x00400006, false},
        {2, 0x7fbf0005, 0x00000005, true},  // bits outside the mask are ignored on the input
        {2, 0x00000005, 0x7fbf0005, true},  // and on the operand
        {2, 0x00000005, 0x100000005, true}, // including bits above 32
    };
    for (const Case& c : cases) {
        CMutableTransaction t = mtx;
        // Read as a signed number, 0xffffffff would be -1 and fall below the minimum of 2; the
        // case expects it to pass.
        t.version = c.version;
        t.vin[0].nSequence = c.sequence;
        const MutableTransactionSignatureChecker checker(&t, 0, 0, MissingDataBehavior::ABORT);
        EXPECT_EQ(checker.CheckSequence(CScriptNum(c.wanted)), c.ok) << c.version << " " << c.sequence << " " << c.wanted;
    }
}

TEST_F(SigCheckerTest, UnifiedWitnessKeyHashSpend)
{
    const CPubKey pubkey = key.GetPubKey();
    const CKeyID id = pubkey.GetID();
    const Bytes program(id.begin(), id.end());
    const CScript spk = CScript() << OP_0 << program;
    PrecomputedTransactionData data;
    // Built afresh because the txdata of the fixture names a different script for the second coin.
    // Here that script is the key-hash program of the signing key.
    data.Init(mtx, SpentOutputs(spk), true);
    const CTransaction tx{mtx};
    uint256 h;
    ASSERT_TRUE(SignatureHashUnified(h, CScript(), tx, 1, 0x21, SigVersion::WITNESS_V0, data, nullptr, MissingDataBehavior::ABORT));
    // The order is fixed: the signature with its type byte first, then the public key. Swapping
    // the two is refused below.
    const std::vector<Bytes> witness{EcdsaSign(h, 0x21), PubBytes(pubkey)};

    const TransactionSignatureChecker checker(&tx, 1, 70000, data, MissingDataBehavior::ABORT);
    EXPECT_TRUE(checker.CheckUnifiedWitnessSpend(program, witness));
    EXPECT_TRUE(VerifyUnifiedKeyHashSpend(spk, witness, mtx, 1, data));
    // The same checker computes the same message for the modern opcodes.
    uint256 opcode_hash;
    // Must give the hash that was signed by hand above, so a signature made for this spend also
    // fits opcodes that ask the checker for the message.
    ASSERT_TRUE(checker.UnifiedSighash(opcode_hash));
    EXPECT_EQ(opcode_hash, h);

    // Bound to another input, another key hash, another shape or another hash type: no spend.
    const TransactionSignatureChecker other_input(&tx, 0, 70000, data, MissingDataBehavior::ABORT);
    EXPECT_FALSE(other_input.CheckUnifiedWitnessSpend(program, witness));
    Bytes other_program = program;
    // The signature and key are still good; one changed bit means that the hash of the key no
    // longer equals the program.
    other_program[0] ^= 1;
    EXPECT_FALSE(checker.CheckUnifiedWitnessSpend(other_program, witness));
    Bytes long_program = program;
    long_program.resize(32, 0);
    EXPECT_FALSE(checker.CheckUnifiedWitnessSpend(long_program, witness)); // script-hash programs have no unified spend
    EXPECT_FALSE(checker.CheckUnifiedWitnessSpend(Bytes{}, witness));
    EXPECT_FALSE(checker.CheckUnifiedWitnessSpend(Bytes(41, 1), witness));
    EXPECT_FALSE(checker.CheckUnifiedWitnessSpend(program, {witness[0], witness[1], Bytes{}}));
    EXPECT_FALSE(checker.CheckUnifiedWitnessSpend(program, {witness[1], witness[0]}));
    Bytes sig_01 = witness[0];
    sig_01.back() = 0x01;
    EXPECT_FALSE(checker.CheckUnifiedWitnessSpend(program, {sig_01, witness[1]}));
    // The whole script has to be OP_0 and the program. Another version opcode is refused here, and
    // a trailing opcode in the next line.
    EXPECT_FALSE(VerifyUnifiedKeyHashSpend(CScript() << OP_1 << program, witness, mtx, 1, data));
    EXPECT_FALSE(VerifyUnifiedKeyHashSpend(CScript() << OP_0 << program << OP_1, witness, mtx, 1, data));

    // Without precomputed data (or with data lacking the digests) it fails rather than stops.
    const TransactionSignatureChecker no_data(&tx, 1, 70000, MissingDataBehavior::ABORT);
    // ABORT is set, yet no guard is needed: unlike CheckECDSASignature, this path treats missing
    // data as an ordinary failure.
    EXPECT_FALSE(no_data.CheckUnifiedWitnessSpend(program, witness));
    EXPECT_FALSE(no_data.UnifiedSighash(opcode_hash));
    PrecomputedTransactionData unforced;
    // The spent outputs are complete and differ from data in the force flag alone, so the flag
    // decides whether the digests are there.
    unforced.Init(mtx, SpentOutputs(spk), false);
    const TransactionSignatureChecker partial(&tx, 1, 70000, unforced, MissingDataBehavior::ABORT);
    EXPECT_FALSE(partial.CheckUnifiedWitnessSpend(program, witness));
}

TEST_F(SigCheckerTest, VerificationGoesThroughTheHooks)
{
    CountingChecker checker(&mtx, 0, 50000, txdata, MissingDataBehavior::ABORT);
    const Bytes sig = EcdsaSign(Unified(0, 0x21, SigVersion::BASE), 0x21);
    EXPECT_TRUE(checker.CheckECDSASignature(sig, PubBytes(key.GetPubKey()), CScript(), SigVersion::BASE, SighashRules::ALLOW_UNIFIED));
    // Rejected before any verification.
    EXPECT_FALSE(checker.CheckECDSASignature(sig, PubBytes(key.GetPubKey()), CScript(), SigVersion::BASE, SighashRules::TAPROOT_ONLY));
    // Two checks were made, but the one under TAPROOT_ONLY was refused on its hash type, so the
    // hook ran once. A caching checker overriding the same hook would not be consulted for such a
    // signature.
    EXPECT_EQ(checker.ecdsa_calls, 1);

    const XOnlyPubKey xonly{key.GetPubKey()};
    ScriptExecutionData execdata;
    execdata.m_annex_init = true;
    uint256 h;
    ScriptExecutionData e = execdata;
    ASSERT_TRUE(SignatureHashSchnorr(h, e, mtx, 0, 0x00, SigVersion::TAPROOT, txdata, MissingDataBehavior::ABORT));
    EXPECT_TRUE(checker.CheckSchnorrSignature(SchnorrSign(h), std::span<const unsigned char>{xonly.begin(), xonly.end()},
                                              SigVersion::TAPROOT, execdata, nullptr, SighashRules::TAPROOT_ONLY));
    // Shows that Schnorr verification also goes through its overridable hook, once for one check.
    EXPECT_EQ(checker.schnorr_calls, 1);
}

} // namespace sigchecker_tests
