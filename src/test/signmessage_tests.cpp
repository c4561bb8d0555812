/*
 * Checks message signing and verification for 65-byte legacy signatures and for proofs built on
 * two virtual transactions. For a proof, Unsigned builds to_spend and to_sign, ProofSighash
 * computes the hash, a key or MlDsaSigner turns it into a witness, and the result is serialized
 * and base64-encoded: the bare witness stack for SIMPLE, the whole to_sign for FULL.
 * VerifySignedMessage then gets address, signature and message and must return one exact result.
 * The fixture starts the elliptic-curve code once and selects the main chain before each test,
 * because addresses depend on the chain parameters.
 */
#include <common/signmessage.h>

#include <addresstype.h>
#include <chainparams.h>
#include <consensus/mldsa_spend.h>
#include <consensus/mldsa_seed.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <pubkey.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <script/sighash.h>
#include <serialize.h>
#include <streams.h>
#include <util/chaintype.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace signmessage_tests {

namespace {

using WitnessStack = std::vector<std::vector<unsigned char>>;

// Prints the bytes in memory order. The usual text form of a uint256 is reversed, so the two must
// not be mixed when adding known answers.
std::string Hex(const uint256& h) { return HexStr(std::span<const unsigned char>{h.data(), h.size()}); }

// Writes the item count and then each item with its length in front, the form of a SIMPLE proof.
// The stack {{1, 2, 3}, {}} becomes 02 03 01 02 03 00.
std::vector<unsigned char> SerializeStack(const WitnessStack& stack)
{
    DataStream s;
    s << stack;
    return {reinterpret_cast<const unsigned char*>(s.data()), reinterpret_cast<const unsigned char*>(s.data()) + s.size()};
}

// The witness is included, since a FULL proof carries its signatures there for witness addresses.
std::vector<unsigned char> SerializeTx(const CMutableTransaction& tx)
{
    DataStream s;
    s << TX_WITH_WITNESS(tx);
    return {reinterpret_cast<const unsigned char*>(s.data()), reinterpret_cast<const unsigned char*>(s.data()) + s.size()};
}

CKey KeyFromByte(unsigned char b, bool compressed = true)
{
    std::vector<unsigned char> secret(32, 0);
    secret[31] = b;
    // The fixed first byte keeps the secret non-zero for any b and below the curve order, while
    // the last byte makes the keys differ.
    secret[0] = 0x11;
    CKey key;
    key.SetSecret(secret, compressed);
    EXPECT_TRUE(key.IsValid());
    return key;
}

/** The unified message that the witness of to_sign must sign. */
uint256 ProofSighash(const CTransaction& to_spend, const CMutableTransaction& to_sign)
{
    // The checker keeps a pointer to this transaction, so it needs a named object that lives as
    // long as the checker.
    const CTransaction tx{to_sign};
    PrecomputedTransactionData txdata;
    // The spent output is supplied because the hash commits to it. The witness is still empty at
    // this point, so the precomputation is forced instead of depending on it.
    txdata.Init(tx, {to_spend.vout[0]}, /*force=*/true);
    // Input 0 is the one that spends the challenge; with REJECT, missing data makes the hash fail
    // instead of being ignored.
    const TransactionSignatureChecker checker{&tx, 0, to_spend.vout[0].nValue, txdata, MissingDataBehavior::REJECT};
    uint256 hash;
    EXPECT_TRUE(checker.UnifiedSighash(hash));
    return hash;
}

/** The virtual transactions of an unsigned proof. */
std::pair<CTransaction, CMutableTransaction> Unsigned(const CTxDestination& dest, const std::string& message)
{
    // The destination must have an output script, otherwise no transactions are built and there is
    // nothing to return.
    MessageVerifyResult result = MessageVerifyResult::OK;
    auto txs = BuildMessageProofTransactions(dest, message, result);
    EXPECT_TRUE(txs.has_value());
    // The second transaction is returned in mutable form so that callers can add a scriptSig or a
    // witness.
    return {txs->first, CMutableTransaction{txs->second}};
}

// Hides the parameter set behind data and a function pointer, so one test body can run with both
// ML-DSA sizes.
struct MlDsaSigner {
    // Key buffer as KeyFromSeed leaves it, with the public key in its first bytes.
    std::vector<uint8_t> key;
    std::vector<uint8_t> pubkey;
    CTxDestination dest;
    size_t sig_size;
    // Takes the key, the message and its length, then the signature buffer and its length. It is
    // called with a buffer of exactly sig_size bytes.
    bool (*sign)(const uint8_t*, const uint8_t*, size_t, uint8_t*, size_t);

    // The public key goes first and the signature second, the reverse of the order in
    // KeyHashWitness.
    WitnessStack Sign(const uint256& hash) const
    {
        std::vector<uint8_t> sig(sig_size);
        EXPECT_TRUE(sign(key.data(), hash.data(), hash.size(), sig.data(), sig.size()));
        return {pubkey, sig};
    }
};

// The seed is one repeated byte, so the same argument gives the same signer and a different one
// gives another address.
MlDsaSigner MlDsa44Signer(uint8_t seed_byte)
{
    using K = Consensus::MlDsa44Kind;
    const std::vector<uint8_t> seed(K::SEED_SIZE, seed_byte);
    MlDsaSigner s;
    // Sized beforehand, because KeyFromSeed writes through a raw pointer and cannot grow the
    // vector.
    s.key.resize(K::KEY_BUFFER_SIZE);
    EXPECT_TRUE(Consensus::MlDsa44KeyFromSeed(seed.data(), seed.size(), s.key.data()));
    s.pubkey.assign(s.key.begin(), s.key.begin() + K::PUBKEY_SIZE);
    // The address commits to the hash of the public key and to the kind byte, so a witness must
    // reveal this very key.
    s.dest = ModernSigDestination{ModernSigScript(Consensus::MlDsa44KeyHash(s.pubkey), 1, K::KIND_BYTE)};
    s.sig_size = K::SIGNATURE_SIZE;
    s.sign = Consensus::MlDsa44Sign;
    return s;
}

// Same steps as for the smaller set, but sizes, hash function and kind byte must all come from the
// one kind; mixing them would give an address the signature does not fit.
MlDsaSigner MlDsa87Signer(uint8_t seed_byte)
{
    using K = Consensus::MlDsa87Kind;
    const std::vector<uint8_t> seed(K::SEED_SIZE, seed_byte);
    MlDsaSigner s;
    s.key.resize(K::KEY_BUFFER_SIZE);
    EXPECT_TRUE(Consensus::MlDsa87KeyFromSeed(seed.data(), seed.size(), s.key.data()));
    s.pubkey.assign(s.key.begin(), s.key.begin() + K::PUBKEY_SIZE);
    s.dest = ModernSigDestination{ModernSigScript(Consensus::MlDsa87KeyHash(s.pubkey), 1, K::KIND_BYTE)};
    s.sig_size = K::SIGNATURE_SIZE;
    s.sign = Consensus::MlDsa87Sign;
    return s;
}

/** Base64 SIMPLE proof of an ML-DSA address. */
std::string MlDsaProof(const MlDsaSigner& signer, const std::string& message)
{
    auto [to_spend, to_sign] = Unsigned(signer.dest, message);
    // The hash is taken from the unsigned to_sign, which works because a signature does not cover
    // the witness that holds it.
    return EncodeBase64(SerializeStack(signer.Sign(ProofSighash(to_spend, to_sign))));
}

/** Base64 SIMPLE proof of a witness key-hash address. */
WitnessStack KeyHashWitness(const CKey& key, const CTransaction& to_spend, const CMutableTransaction& to_sign)
{
    std::vector<unsigned char> sig;
    EXPECT_TRUE(key.Sign(ProofSighash(to_spend, to_sign), sig));
    // Verification takes the last byte of the signature item as the hash type, so it has to be
    // appended after signing.
    sig.push_back(0x21); // ALL with the unified message
    const CPubKey pub = key.GetPubKey();
    return {sig, std::vector<unsigned char>(pub.begin(), pub.end())};
}

// Succeeds without a signature, so tests can change fields of to_sign and see the effect of the
// field alone, not of a broken signature.
const CScript TRUE_REDEEM = CScript{} << OP_1;

/** to_sign spending a pay-to-script-hash challenge with the given redeem script, as a FULL proof. */
CMutableTransaction P2shToSign(const std::string& message, const CScript& redeem)
{
    auto [to_spend, to_sign] = Unsigned(ScriptHash{redeem}, message);
    // The scriptSig is a single push of the redeem script, which is all that pay-to-script-hash
    // needs when the script itself takes no arguments.
    to_sign.vin[0].scriptSig = CScript{} << std::vector<unsigned char>(redeem.begin(), redeem.end());
    return to_sign;
}

class SignMessageTest : public ::testing::Test
{
protected:
    // Runs once for the whole suite, before the first key is made; the matching stop follows the
    // last test.
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }
    void SetUp() override { SelectChainParams(ChainType::MAIN); }
};

} // namespace

TEST_F(SignMessageTest, MessageHashesKnownAnswers)
{
    struct Case {
        std::string message;
        std::string legacy;
        std::string proof;
    };
    const std::vector<Case> cases{
        {"", "f033b88ed67ad70d1ae259f3326cda0f10187636e7f348c6eb2d637b19fff1cf",
         "4cbccfcbd3ba2b1b0839d51c3294cdff4b0be542fb0c52fb266b4c4c0bb9ac92"},
        {"Hello World", "a06d46245bde13873be2cf6b1bd51fa6a58b07a0706047743a4449abbbfe76d8",
         "32e496295b1aa4a010a4598d34c1d6d29b8cf157c10417384ec221052cfc1879"},
        // Above 252 bytes the legacy length prefix takes three bytes.
        {std::string(300, 'a'), "58821aa66d9129956a97486d485b6e15643442f81bb2022cde9d14c3707bea5b",
         "6f03e1d51c0a1e948b889e875446264312fa49659ac377515941c0263d92320b"},
    };
    EXPECT_EQ(SIGNED_MESSAGE_MAGIC.size(), 24u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.size());
        EXPECT_EQ(Hex(MessageHash(c.message, MessageSignatureFormat::LEGACY)), c.legacy);
        // SIMPLE and FULL differ in how the proof is encoded, not in what is hashed, so both give
        // the same message hash.
        EXPECT_EQ(Hex(MessageHash(c.message, MessageSignatureFormat::SIMPLE)), c.proof);
        EXPECT_EQ(Hex(MessageHash(c.message, MessageSignatureFormat::FULL)), c.proof);
    }
}

TEST_F(SignMessageTest, ResultTextsAndFlags)
{
    EXPECT_EQ(SigningResultString(SigningResult::OK), "No error");
    EXPECT_EQ(SigningResultString(SigningResult::NO_PRIVATE_KEY), "Private key not available");
    EXPECT_EQ(SigningResultString(SigningResult::SIGN_FAILED), "Sign failed");

    // Written out flag by flag, so that adding a flag to the constant or dropping one fails here.
    const uint32_t required = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_STRICT_ENCODING | SCRIPT_VERIFY_LOW_S_SIGNATURES |
                              SCRIPT_VERIFY_MINIMAL_PUSHES | SCRIPT_VERIFY_CLEAN_STACK | SCRIPT_VERIFY_WITNESS |
                              SCRIPT_VERIFY_MINIMAL_IF | SCRIPT_VERIFY_EMPTY_FAILED_SIGS |
                              SCRIPT_VERIFY_FIXED_SCRIPTCODE | SCRIPT_VERIFY_TAPROOT | SCRIPT_VERIFY_HARDFORK;
    // Breaking one of these rules alone makes a proof inconclusive rather than invalid, as the
    // upgradable NOP case further down shows.
    const uint32_t upgradable = SCRIPT_VERIFY_REJECT_RESERVED_NOPS | SCRIPT_VERIFY_REJECT_RESERVED_WITNESS_VERSIONS |
                                SCRIPT_VERIFY_REJECT_RESERVED_TAPROOT_VERSIONS | SCRIPT_VERIFY_REJECT_OP_SUCCESS |
                                SCRIPT_VERIFY_REJECT_RESERVED_PUBKEY_VERSIONS;
    EXPECT_EQ(MESSAGE_PROOF_REQUIRED_FLAGS, required);
    EXPECT_EQ(MESSAGE_PROOF_UPGRADABLE_FLAGS, upgradable);
}

TEST_F(SignMessageTest, LegacySignaturesKnownAnswers)
{
    // Deterministic (RFC 6979) recoverable signatures with low S, computed independently; the header
    // is 27 + recovery id, plus 4 for a compressed key.
    struct Case {
        std::string message;
        bool compressed;
        std::string signature;
    };
    // Each pair of rows shares one signature apart from the header, because the secret and the
    // message hash are the same. The leading Hz decodes to header 31 and Gz to 27, both recovery
    // id 0.
    const std::vector<Case> cases{
        {"Trust no one", true, "HzzKms3JtAxteojpnuT6u6xh2HO4zVOOePz6S1guTEhwbqQyCX2AK8dvRh14YYS3asm8F2JJprA9C3ylrQv9ZVM="},
        {"Trust no one", false, "GzzKms3JtAxteojpnuT6u6xh2HO4zVOOePz6S1guTEhwbqQyCX2AK8dvRh14YYS3asm8F2JJprA9C3ylrQv9ZVM="},
        {"", true, "IMseco2shjyL0NE310QQqRyAQlkjx5DJulwVZk7ZPHbVSoq4pVwSAD2KadeloqlK+xek8V/IwRMSbWkvpcGVgZ4="},
        {"", false, "HMseco2shjyL0NE310QQqRyAQlkjx5DJulwVZk7ZPHbVSoq4pVwSAD2KadeloqlK+xek8V/IwRMSbWkvpcGVgZ4="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signature);
        const CKey key = KeyFromByte(0x42, c.compressed);
        std::string b64;
        ASSERT_TRUE(SignMessageWithKey(key, c.message, b64));
        EXPECT_EQ(b64, c.signature);
        EXPECT_EQ(VerifySignedMessage(EncodeAddress(PKHash{key.GetPubKey()}), c.signature, c.message),
                  MessageVerifyResult::OK);
    }

    // Without a key nothing is signed and the output is left alone.
    std::string out = "unchanged";
    // A default CKey is invalid, which stands for a missing key.
    EXPECT_FALSE(SignMessageWithKey(CKey{}, "m", out));
    EXPECT_EQ(out, "unchanged");
}

TEST_F(SignMessageTest, LegacySignaturesVerifyForEachKeyAddressKind)
{
    const std::string message = "Trust no one";
    for (const bool compressed : {true, false}) {
        SCOPED_TRACE(compressed);
        const CKey key = KeyFromByte(0x42, compressed);
        const CPubKey pub = key.GetPubKey();
        std::string b64;
        ASSERT_TRUE(SignMessageWithKey(key, message, b64));
        const auto sig = *DecodeBase64(b64);
        // One header byte, then 32 bytes for R and 32 for S.
        ASSERT_EQ(sig.size(), 65u);
        // Four recovery ids give the ranges 27 to 30 for uncompressed and 31 to 34 for compressed
        // keys.
        EXPECT_GE(sig[0], compressed ? 31 : 27);
        EXPECT_LE(sig[0], compressed ? 34 : 30);

        const std::string p2pkh = EncodeAddress(PKHash{pub});
        EXPECT_EQ(VerifySignedMessage(p2pkh, b64, message), MessageVerifyResult::OK);
        EXPECT_EQ(VerifySignedMessage(p2pkh, b64, message + "."), MessageVerifyResult::NOT_SIGNED);
        const std::string other = EncodeAddress(PKHash{KeyFromByte(0x43, compressed).GetPubKey()});
        EXPECT_EQ(VerifySignedMessage(other, b64, message), MessageVerifyResult::NOT_SIGNED);
        // The witness address kinds that follow are defined for compressed keys, so the
        // uncompressed pass ends here.
        if (!compressed) continue;

        // A plain header verifies against the address kind given; +4 and +8 name the witness kinds.
        const std::string p2wpkh = EncodeAddress(WitnessV0KeyHash{pub});
        const std::string p2sh_p2wpkh = EncodeAddress(GetDestinationForKey(pub, OutputType::P2SH_SEGWIT));
        // Works on a copy of the signature and changes nothing but the header. Header 31 becomes
        // 35 with add 4 and 39 with add 8.
        auto with_header = [&](int add) {
            auto s = sig;
            s[0] = static_cast<unsigned char>(s[0] + add);
            return EncodeBase64(s);
        };
        struct Case {
            int add;
            std::string address;
            MessageVerifyResult expected;
        };
        // Without an addition the header does not restrict the address kind. With one, the
        // signature counts for the named kind alone, although the same key is recovered in all
        // rows.
        for (const auto& [add, address, expected] : std::vector<Case>{
                 {0, p2wpkh, MessageVerifyResult::OK},
                 {0, p2sh_p2wpkh, MessageVerifyResult::OK},
                 {8, p2wpkh, MessageVerifyResult::OK},
                 {8, p2pkh, MessageVerifyResult::NOT_SIGNED},
                 {8, p2sh_p2wpkh, MessageVerifyResult::NOT_SIGNED},
                 {4, p2sh_p2wpkh, MessageVerifyResult::OK},
                 {4, p2pkh, MessageVerifyResult::NOT_SIGNED},
                 {4, p2wpkh, MessageVerifyResult::NOT_SIGNED},
             }) {
            SCOPED_TRACE(std::to_string(add) + " " + address);
            EXPECT_EQ(VerifySignedMessage(address, with_header(add), message), expected);
        }
    }
}

TEST_F(SignMessageTest, HeaderByteThirtyOneAndThirtyNine)
{
    // A signature produced with header 31 verifies as P2PKH; rewritten to 39 it verifies only as the
    // native witness key hash.
    const std::string message = "header";
    // The recovery id follows from key and message and cannot be chosen, so keys are tried until
    // one gives header 31, which is 27 + 0 + 4.
    for (unsigned char b = 1; b < 40; ++b) {
        const CKey key = KeyFromByte(b);
        std::string b64;
        ASSERT_TRUE(SignMessageWithKey(key, message, b64));
        auto sig = *DecodeBase64(b64);
        if (sig[0] != 31) continue;
        const CPubKey pub = key.GetPubKey();
        EXPECT_EQ(VerifySignedMessage(EncodeAddress(PKHash{pub}), b64, message), MessageVerifyResult::OK);
        // 39 is 31 + 8, the header that names a native witness key hash; R and S stay as they
        // were.
        sig[0] = 39;
        EXPECT_EQ(VerifySignedMessage(EncodeAddress(WitnessV0KeyHash{pub}), EncodeBase64(sig), message),
                  MessageVerifyResult::OK);
        EXPECT_EQ(VerifySignedMessage(EncodeAddress(PKHash{pub}), EncodeBase64(sig), message),
                  MessageVerifyResult::NOT_SIGNED);
        // One matching key is enough. Reaching the end of the loop without one fails the test
        // instead of passing it silently.
        return;
    }
    FAIL() << "no key gave recovery id 0";
}

TEST_F(SignMessageTest, MalformedInputs)
{
    const CKey key = KeyFromByte(7);
    const std::string address = EncodeAddress(PKHash{key.GetPubKey()});
    std::string good;
    ASSERT_TRUE(SignMessageWithKey(key, "m", good));
    const auto sig = *DecodeBase64(good);

    auto b64 = [](std::vector<unsigned char> v) { return EncodeBase64(v); };
    // Keeps R and S valid, so the answer depends on the header byte alone.
    auto header = [&](unsigned char h) {
        auto s = sig;
        s[0] = h;
        return EncodeBase64(s);
    };
    // 65 bytes that read as a witness stack of 26 items: 25 empty, one of 38 bytes.
    std::vector<unsigned char> readable(1, 26);
    // Each zero is the length of an empty item. The count, 25 lengths, one more length and 38
    // bytes add up to 1 + 25 + 1 + 38 = 65, the size of a legacy signature.
    readable.insert(readable.end(), 25, 0);
    readable.push_back(38);
    readable.insert(readable.end(), 38, 0xab);
    ASSERT_EQ(readable.size(), 65u);
    // Header 31 with R out of range: no key is recovered, and the bytes do not read as a proof.
    std::vector<unsigned char> unrecoverable(65, 0xff);
    // 31 lies in the legacy range, so recovery is tried before the bytes are considered as a
    // proof.
    unrecoverable[0] = 31;

    struct Case {
        std::string name;
        std::string address;
        std::string signature;
        MessageVerifyResult expected;
    };
    // Rows 26 and 43 lie just outside the legacy headers 27 to 42. The signature text is judged
    // before the address, so a bad pair reports the signature. A script address gives NOT_SIGNED
    // because it might wrap a key hash, which a plain header may match, whereas a witness script
    // address has no key to compare with.
    const std::vector<Case> cases{
        {"not base64", address, "not base64!", MessageVerifyResult::MALFORMED_SIGNATURE},
        {"bad padding", address, good.substr(0, good.size() - 1), MessageVerifyResult::MALFORMED_SIGNATURE},
        {"empty", address, "", MessageVerifyResult::MALFORMED_SIGNATURE},
        {"bad signature wins over bad address", "nonsense", "", MessageVerifyResult::MALFORMED_SIGNATURE},
        {"bad address", "nonsense", good, MessageVerifyResult::INVALID_ADDRESS},
        {"address with a bad checksum", address + "x", good, MessageVerifyResult::INVALID_ADDRESS},
        {"header 26 unreadable", address, header(26), MessageVerifyResult::MALFORMED_SIGNATURE},
        {"header 43 unreadable", address, header(43), MessageVerifyResult::MALFORMED_SIGNATURE},
        {"header 26 read as a failing proof", address, b64(readable), MessageVerifyResult::PROOF_INVALID},
        {"key not recovered", address, b64(unrecoverable), MessageVerifyResult::KEY_NOT_RECOVERED},
        {"short legacy signature", address, b64({31, 1, 2, 3}), MessageVerifyResult::KEY_NOT_RECOVERED},
        {"legacy signature for a script address", EncodeAddress(ScriptHash{TRUE_REDEEM}), good,
         MessageVerifyResult::NOT_SIGNED},
        {"legacy signature for a witness script address", EncodeAddress(WitnessV0ScriptHash{TRUE_REDEEM}), good,
         MessageVerifyResult::ADDRESS_HAS_NO_KEY},
        // Version 1 witness addresses are not payable on this network.
        {"taproot address", EncodeAddress(WitnessV1Taproot{XOnlyPubKey{key.GetPubKey()}}), good,
         MessageVerifyResult::INVALID_ADDRESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VerifySignedMessage(c.address, c.signature, "m"), c.expected);
    }
}

TEST_F(SignMessageTest, VirtualTransactionsHaveTheirFixedShape)
{
    const CKey key = KeyFromByte(9);
    const CTxDestination dest = WitnessV0KeyHash{key.GetPubKey()};
    // Starts with a value other than OK so the test can see that a successful build leaves it
    // alone.
    MessageVerifyResult result = MessageVerifyResult::NOT_SIGNED;
    const auto txs = BuildMessageProofTransactions(dest, "Hello World", result);
    ASSERT_TRUE(txs.has_value());
    EXPECT_EQ(result, MessageVerifyResult::NOT_SIGNED);
    const auto& [to_spend, to_sign] = *txs;

    EXPECT_EQ(to_spend.version, 0u);
    EXPECT_EQ(to_spend.nLockTime, 0u);
    ASSERT_EQ(to_spend.vin.size(), 1u);
    EXPECT_TRUE(to_spend.vin[0].prevout.hash.IsNull());
    EXPECT_EQ(to_spend.vin[0].prevout.n, 0xFFFFFFFFu);
    EXPECT_EQ(to_spend.vin[0].nSequence, 0u);
    EXPECT_TRUE(to_spend.vin[0].scriptWitness.IsNull());
    // The script is OP_0 followed by a 32-byte push of the message hash. It is the proof hash
    // expected for the same text in the known-answer test.
    EXPECT_EQ(HexStr(to_spend.vin[0].scriptSig),
              "0020" "32e496295b1aa4a010a4598d34c1d6d29b8cf157c10417384ec221052cfc1879");
    ASSERT_EQ(to_spend.vout.size(), 1u);
    EXPECT_EQ(to_spend.vout[0].nValue, 0);
    EXPECT_EQ(to_spend.vout[0].scriptPubKey, ScriptForDestination(dest));

    EXPECT_EQ(to_sign.version, 0u);
    EXPECT_EQ(to_sign.nLockTime, 0u);
    ASSERT_EQ(to_sign.vin.size(), 1u);
    // This link ties a signature to message and address: to_sign names the hash of to_spend, which
    // covers the message hash in its input and the address script in its output.
    EXPECT_EQ(to_sign.vin[0].prevout, (COutPoint{to_spend.GetHash(), 0}));
    EXPECT_EQ(to_sign.vin[0].nSequence, 0u);
    EXPECT_TRUE(to_sign.vin[0].scriptSig.empty());
    EXPECT_TRUE(to_sign.vin[0].scriptWitness.IsNull());
    ASSERT_EQ(to_sign.vout.size(), 1u);
    EXPECT_EQ(to_sign.vout[0].nValue, 0);
    // 6a is OP_RETURN on its own, with no data after it.
    EXPECT_EQ(HexStr(to_sign.vout[0].scriptPubKey), "6a");

    // A different message gives a different to_spend.
    const auto other = BuildMessageProofTransactions(dest, "Hello World!", result);
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->first.GetHash(), to_spend.GetHash());

    // No output script: no transactions, result untouched.
    EXPECT_FALSE(BuildMessageProofTransactions(CNoDestination{}, "x", result).has_value());
    EXPECT_EQ(result, MessageVerifyResult::NOT_SIGNED);

    // A witness stack proof is placed into the built to_sign.
    const WitnessStack stack{{1, 2, 3}, {}};
    // Six bytes: 02 03 01 02 03 00. The last one is the length of the empty second item.
    const auto bytes = SerializeStack(stack);
    const auto with_proof = BuildMessageProofTransactions(dest, "Hello World", result, std::span{bytes});
    ASSERT_TRUE(with_proof.has_value());
    EXPECT_EQ(with_proof->second.vin[0].scriptWitness.stack, stack);
    EXPECT_EQ(with_proof->second.vin[0].prevout, (COutPoint{to_spend.GetHash(), 0}));

    // An unreadable stack gives nothing and keeps the result; trailing bytes make the proof invalid.
    const std::vector<unsigned char> truncated{bytes.begin(), bytes.end() - 1};
    // Without the final 00 the count promises two items but the data ends after the first, so
    // reading fails.
    EXPECT_FALSE(BuildMessageProofTransactions(dest, "Hello World", result, std::span{truncated}).has_value());
    EXPECT_EQ(result, MessageVerifyResult::NOT_SIGNED);
    auto trailing = bytes;
    trailing.push_back(0);
    EXPECT_FALSE(BuildMessageProofTransactions(dest, "Hello World", result, std::span{trailing}).has_value());
    // Here the stack itself was readable, so the input counts as a proof and the failure is
    // reported as such.
    EXPECT_EQ(result, MessageVerifyResult::PROOF_INVALID);
}

TEST_F(SignMessageTest, FullProofsOfScriptAddresses)
{
    const std::string message = "full proof";
    // OP_NOP10 does nothing under the required rules but is refused by the rule against reserved
    // NOPs, so the proof is neither valid nor plainly invalid.
    const CScript nop_redeem = CScript{} << OP_NOP10 << OP_1;
    // Leaves a false value on the stack, so the script fails under the required rules themselves.
    const CScript false_redeem = CScript{} << OP_0;

    auto proof = [](const CMutableTransaction& tx) { return EncodeBase64(SerializeTx(tx)); };
    // Builds a fresh transaction per call, so the version is the single difference between the
    // rows that use it.
    auto versioned = [&](uint32_t version) {
        auto tx = P2shToSign(message, TRUE_REDEEM);
        tx.version = version;
        return tx;
    };
    auto two_inputs = P2shToSign(message, TRUE_REDEEM);
    two_inputs.vin.push_back(two_inputs.vin[0]);
    // A copied input would spend the same output twice; the other index makes the two inputs
    // distinct.
    two_inputs.vin[1].prevout.n = 1;
    auto wrong_prevout = P2shToSign(message, TRUE_REDEEM);
    wrong_prevout.vin[0].prevout.n = 1;
    auto paying = P2shToSign(message, TRUE_REDEEM);
    paying.vout[0].nValue = 1;
    auto other_output = P2shToSign(message, TRUE_REDEEM);
    // Still an OP_RETURN script but one byte longer than the fixed one, which shows that the
    // script must match exactly.
    other_output.vout[0].scriptPubKey = CScript{} << OP_RETURN << OP_0;
    auto two_outputs = P2shToSign(message, TRUE_REDEEM);
    two_outputs.vout.push_back(two_outputs.vout[0]);
    auto no_outputs = P2shToSign(message, TRUE_REDEEM);
    no_outputs.vout.clear();
    auto no_inputs = P2shToSign(message, TRUE_REDEEM);
    // With an empty input list and one output the serialized counts read 00 01, the same bytes as
    // the witness marker and flag.
    no_inputs.vin.clear();
    // Fields that are not checked when reading: lock time, sequence.
    auto relocked = P2shToSign(message, TRUE_REDEEM);
    relocked.nLockTime = 500;
    relocked.vin[0].nSequence = 7;

    const std::string true_address = EncodeAddress(ScriptHash{TRUE_REDEEM});
    struct Case {
        std::string name;
        std::string address;
        std::string signature;
        std::string message;
        MessageVerifyResult expected;
    };
    // Versions 0 and 2 are accepted and 1 and 3 are inconclusive. Changing the message fails
    // without a signature being involved, because the rebuilt to_spend has another hash and the
    // prevout no longer matches.
    const std::vector<Case> cases{
        {"version 0", true_address, proof(versioned(0)), message, MessageVerifyResult::OK},
        {"version 2", true_address, proof(versioned(2)), message, MessageVerifyResult::OK},
        {"version 1", true_address, proof(versioned(1)), message, MessageVerifyResult::INCONCLUSIVE},
        {"version 3", true_address, proof(versioned(3)), message, MessageVerifyResult::INCONCLUSIVE},
        {"lock time and sequence set", true_address, proof(relocked), message, MessageVerifyResult::OK},
        {"upgradable NOP", EncodeAddress(ScriptHash{nop_redeem}), proof(P2shToSign(message, nop_redeem)), message,
         MessageVerifyResult::INCONCLUSIVE},
        {"failing script", EncodeAddress(ScriptHash{false_redeem}), proof(P2shToSign(message, false_redeem)), message,
         MessageVerifyResult::PROOF_INVALID},
        {"other message", true_address, proof(versioned(0)), message + "?", MessageVerifyResult::PROOF_INVALID},
        {"two inputs", true_address, proof(two_inputs), message, MessageVerifyResult::PROOF_OF_FUNDS_UNSUPPORTED},
        {"wrong prevout", true_address, proof(wrong_prevout), message, MessageVerifyResult::PROOF_INVALID},
        {"output pays", true_address, proof(paying), message, MessageVerifyResult::PROOF_INVALID},
        {"other output script", true_address, proof(other_output), message, MessageVerifyResult::PROOF_INVALID},
        {"two outputs", true_address, proof(two_outputs), message, MessageVerifyResult::PROOF_INVALID},
        {"no outputs", true_address, proof(no_outputs), message, MessageVerifyResult::PROOF_INVALID},
        {"no inputs", true_address, proof(no_inputs), message, MessageVerifyResult::PROOF_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VerifySignedMessage(c.address, c.signature, c.message), c.expected);
    }
}

TEST_F(SignMessageTest, SimpleProofOfWitnessKeyHash)
{
    const std::string message = "witness";
    const CKey key = KeyFromByte(21);
    const CTxDestination dest = WitnessV0KeyHash{key.GetPubKey()};
    const std::string address = EncodeAddress(dest);
    auto [to_spend, to_sign] = Unsigned(dest, message);
    const WitnessStack witness = KeyHashWitness(key, to_spend, to_sign);
    const auto simple = SerializeStack(witness);

    EXPECT_EQ(VerifySignedMessage(address, EncodeBase64(simple), message), MessageVerifyResult::OK);
    // The last argument is the result to fall back on when the bytes are not readable as a proof.
    // This proof is readable, so the answer replaces it.
    EXPECT_EQ(VerifyMessageProof(dest, simple, message, MessageVerifyResult::NOT_SIGNED), MessageVerifyResult::OK);
    EXPECT_EQ(VerifySignedMessage(address, EncodeBase64(simple), message + "!"), MessageVerifyResult::PROOF_INVALID);

    // The same witness inside the whole to_sign is a FULL proof.
    to_sign.vin[0].scriptWitness.stack = witness;
    EXPECT_EQ(VerifySignedMessage(address, EncodeBase64(SerializeTx(to_sign)), message), MessageVerifyResult::OK);

    // One extra byte after the stack.
    auto extra = simple;
    extra.push_back(0);
    // Trailing data turns a proof that passed above into an invalid one, so one witness cannot be
    // presented in several encodings.
    EXPECT_EQ(VerifySignedMessage(address, EncodeBase64(extra), message), MessageVerifyResult::PROOF_INVALID);

    // Another key's witness.
    auto [spend2, sign2] = Unsigned(dest, message);
    // The signature is correct for this hash, but key 22 does not hash to the address, so the
    // script rejects the public key.
    const auto foreign = SerializeStack(KeyHashWitness(KeyFromByte(22), spend2, sign2));
    EXPECT_EQ(VerifySignedMessage(address, EncodeBase64(foreign), message), MessageVerifyResult::PROOF_INVALID);
}

TEST_F(SignMessageTest, SimpleProofsOfPostQuantumAddressesVerify)
{
    const std::string message = "post-quantum";
    // One signer per parameter set, with different seed bytes. The trace prints the public key
    // size, which tells them apart.
    for (const MlDsaSigner& signer : {MlDsa44Signer(3), MlDsa87Signer(4)}) {
        SCOPED_TRACE(signer.pubkey.size());
        const std::string address = EncodeAddress(signer.dest);
        ASSERT_FALSE(address.empty());
        // The address has to survive encoding and decoding, since verification starts from its
        // text.
        ASSERT_TRUE(IsValidDestination(DecodeAddress(address)));
        const std::string proof = MlDsaProof(signer, message);

        // Checked under the required rules together with the upgradable-feature rules, a plain
        // post-quantum spend uses no upgradable feature and is valid.
        EXPECT_EQ(VerifySignedMessage(address, proof, message), MessageVerifyResult::OK);
        EXPECT_EQ(VerifySignedMessage(address, proof, message + "."), MessageVerifyResult::PROOF_INVALID);

        // A signature over another message, and a corrupted signature.
        EXPECT_EQ(VerifySignedMessage(address, MlDsaProof(signer, "other"), message), MessageVerifyResult::PROOF_INVALID);
        auto bytes = *DecodeBase64(proof);
        // The tenth byte from the end lies inside the signature, the last item of the stack. The
        // lengths stay intact, so the proof is still readable and fails in the signature check.
        bytes[bytes.size() - 10] ^= 1;
        EXPECT_EQ(VerifySignedMessage(address, EncodeBase64(bytes), message), MessageVerifyResult::PROOF_INVALID);

        // Unreadable bytes keep the address's default result.
        EXPECT_EQ(VerifySignedMessage(address, EncodeBase64(std::vector<unsigned char>{5}), message),
                  MessageVerifyResult::ADDRESS_HAS_NO_KEY);
        // A legacy signature is no proof for this address.
        std::string legacy;
        ASSERT_TRUE(SignMessageWithKey(KeyFromByte(1), message, legacy));
        // The legacy bytes do not read as a witness stack here, so the answer is the default for
        // an address that has no recoverable key.
        EXPECT_EQ(VerifySignedMessage(address, legacy, message), MessageVerifyResult::ADDRESS_HAS_NO_KEY);
    }
    // Another signer's proof does not verify for this address.
    const MlDsaSigner a = MlDsa44Signer(5), b = MlDsa44Signer(6);
    auto [to_spend, to_sign] = Unsigned(a.dest, message);
    // The signer b signs the hash made for a's address. The signature matches b's key, but that
    // key does not match the hash in the address.
    const auto stolen = EncodeBase64(SerializeStack(b.Sign(ProofSighash(to_spend, to_sign))));
    EXPECT_EQ(VerifySignedMessage(EncodeAddress(a.dest), stolen, message), MessageVerifyResult::PROOF_INVALID);
}

TEST_F(SignMessageTest, SimpleProofOfPostQuantumPolicyAddress)
{
    const std::string message = "one of two";
    const MlDsaSigner a = MlDsa44Signer(7), b = MlDsa44Signer(8);
    std::vector<uint256> hashes{Consensus::MlDsa44KeyHash(a.pubkey), Consensus::MlDsa44KeyHash(b.pubkey)};
    const auto script = ModernPolicyScript(1, hashes, 1, Consensus::MlDsa44Kind::KIND_BYTE);
    ASSERT_TRUE(script.has_value());
    const CTxDestination dest = ModernSigDestination{*script};
    const std::string address = EncodeAddress(dest);
    ASSERT_TRUE(IsValidDestination(DecodeAddress(address)));

    // One witness item per key hash in ascending order: public key and signature, or empty.
    auto [to_spend, to_sign] = Unsigned(dest, message);
    const uint256 sighash = ProofSighash(to_spend, to_sign);
    const WitnessStack signed_by_a = a.Sign(sighash);
    // In a policy witness the public key and signature are joined into one item, whereas a
    // single-key address takes them as two.
    std::vector<unsigned char> item = signed_by_a[0];
    item.insert(item.end(), signed_by_a[1].begin(), signed_by_a[1].end());
    // The position of an item tells which hash it answers, so the test has to find out whether a's
    // hash sorts before b's.
    const bool a_first = hashes[0] < hashes[1];
    const WitnessStack witness = a_first ? WitnessStack{item, {}} : WitnessStack{{}, item};
    // The same item in the other position is compared with b's key hash, which it cannot match.
    const WitnessStack swapped = a_first ? WitnessStack{{}, item} : WitnessStack{item, {}};

    EXPECT_EQ(VerifySignedMessage(address, EncodeBase64(SerializeStack(witness)), message), MessageVerifyResult::OK);
    EXPECT_EQ(VerifySignedMessage(address, EncodeBase64(SerializeStack(swapped)), message),
              MessageVerifyResult::PROOF_INVALID);
    // An empty item means that this key did not sign. Two of them supply no signature at all,
    // fewer than the one the policy asks for.
    EXPECT_EQ(VerifySignedMessage(address, EncodeBase64(SerializeStack(WitnessStack{{}, {}})), message),
              MessageVerifyResult::PROOF_INVALID);
}

} // namespace signmessage_tests
