// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/signmessage.h>

#include <addresstype.h>
#include <chainparams.h>
#include <common/signmessage.h>
#include <consensus/mldsa_spend.h>
#include <consensus/mldsa_seed.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <script/sighash.h>
#include <serialize.h>
#include <streams.h>
#include <support/lockedpool.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace rpc_signmessage_tests {
namespace {

// Fixtures computed outside this code base: the key 0x11 00..00 42 on the main network as
// secret-key texts and key-hash addresses, and its deterministic signatures of "Trust no one".
const std::string WIF_COMPRESSED{"RGfTRU3AFhV3fA7rgqb1Yky4yptT7gSYaq2abeNDmNjrLYeTomwr"};
// The same secret marked for an uncompressed public key, so it belongs to ADDRESS_UNCOMPRESSED and
// SIG_UNCOMPRESSED.
const std::string WIF_UNCOMPRESSED{"6VvaB5KAM6YjHoUP8fecU8hLw7KTJpuTe7oaSXDWdLRfNDBJMsG"};
const std::string WIF_TEST_NETWORK{"Zzsf9zJEamYA9guBKJshX2YofTjwNNSSBtnGcSoojcCqx5JyygJs"};
// Differs from WIF_COMPRESSED in the last character only.
const std::string WIF_BAD_CHECKSUM{"RGfTRU3AFhV3fA7rgqb1Yky4yptT7gSYaq2abeNDmNjrLYeTomwa"};
const std::string WIF_FLAG_TWO{"RGfTRU3AFhV3fA7rgqb1Yky4yptT7gSYaq2abeNDmNjrLYkfS3e9"};
const std::string ADDRESS_COMPRESSED{"Fa1RbW1A7A2rUhZ91x9Rr5shE7abztmy5W"};
const std::string ADDRESS_UNCOMPRESSED{"FjpVZfxKeyeVecw7uJrKKtiamBEyN1ZHmU"};
const std::string ADDRESS_TEST_NETWORK{"fJx1gub9zoNYjGnFThoETUw7MsnFw49Vkm"};
const std::string MESSAGE{"Trust no one"};
const std::string SIG_COMPRESSED{"HzzKms3JtAxteojpnuT6u6xh2HO4zVOOePz6S1guTEhwbqQyCX2AK8dvRh14YYS3asm8F2JJprA9C3ylrQv9ZVM="};
// Differs from SIG_COMPRESSED in the first character only. That character falls in the header
// byte, which records whether the public key is compressed; the signature proper is the same
// because key, message and nonce are.
const std::string SIG_UNCOMPRESSED{"GzzKms3JtAxteojpnuT6u6xh2HO4zVOOePz6S1guTEhwbqQyCX2AK8dvRh14YYS3asm8F2JJprA9C3ylrQv9ZVM="};

using SignMsgStack = std::vector<std::vector<unsigned char>>;

/** The reply of a call run as the server runs it; a raised error object is returned as the reply. */
UniValue SignMsgCall(RPCHelpMan (*factory)(), const UniValue& params)
{
    // Wrapping the factory in a command lets RunCommandHandler apply the framework's own argument
    // handling, so named arguments, wrong types and missing arguments can be tested without a
    // table.
    const CRPCCommand command{"util", factory};
    JSONRPCRequest request;
    request.strMethod = command.name;
    request.params = params;
    UniValue result;
    try {
        RunCommandHandler(command, request, result, /*last_handler=*/true);
    } catch (const UniValue& error) {
        // Callers tell the outcomes apart by type: a signature is a string, a verification result
        // a bool and an error an object.
        return error;
    }
    return result;
}

// Builds a positional parameter array in which every value is a string; a test that needs another
// type has to build its own array.
UniValue SignMsgArgs(const std::vector<std::string>& args)
{
    UniValue params{UniValue::VARR};
    for (const std::string& arg : args) params.push_back(arg);
    return params;
}

// Gives the serialized form of an error object. The tests compare text, so code has to be pushed
// before message.
std::string SignMsgError(int code, const std::string& message)
{
    UniValue error{UniValue::VOBJ};
    error.pushKV("code", code);
    error.pushKV("message", message);
    return error.write();
}

// Makes a compressed key from the secret 0x11, thirty zero bytes and the given last byte. 0x42
// gives the key behind the fixtures above; other values give unrelated keys.
CKey SignMsgKey(unsigned char last)
{
    std::vector<unsigned char> secret(32, 0);
    secret[0] = 0x11;
    secret[31] = last;
    CKey key;
    key.SetSecret(secret, /*compressed=*/true);
    return key;
}

/** The hash the witness of a proof's to_sign signs. */
uint256 SignMsgProofSighash(const CTransaction& to_spend, const CMutableTransaction& to_sign)
{
    const CTransaction tx{to_sign};
    PrecomputedTransactionData txdata;
    // The only input spends output 0 of to_spend, so that output is the whole list of spent
    // outputs. The input has no witness yet at signing time, and force asks for the precomputed
    // data regardless.
    txdata.Init(tx, {to_spend.vout[0]}, /*force=*/true);
    // The checker keeps a pointer to tx and refers to txdata, so both are locals that outlive it.
    const TransactionSignatureChecker checker{&tx, 0, to_spend.vout[0].nValue, txdata, MissingDataBehavior::REJECT};
    uint256 hash;
    EXPECT_TRUE(checker.UnifiedSighash(hash));
    return hash;
}

// Builds the two transactions behind a message proof. They depend on both address and message, so
// a proof for one message fails for another. The second comes back mutable because callers fill in
// its scriptSig or alter its fields.
std::pair<CTransaction, CMutableTransaction> SignMsgUnsigned(const CTxDestination& dest, const std::string& message)
{
    MessageVerifyResult result{MessageVerifyResult::OK};
    auto txs{BuildMessageProofTransactions(dest, message, result)};
    EXPECT_TRUE(txs.has_value());
    return {txs->first, CMutableTransaction{txs->second}};
}

// Encodes a simple proof, which carries just the witness stack; the verifier has to rebuild the
// transactions from the address and message.
std::string SignMsgStackProof(const SignMsgStack& stack)
{
    DataStream s;
    s << stack;
    // The stream holds std::byte, while the encoder is given unsigned char, hence the cast.
    return EncodeBase64(std::span{reinterpret_cast<const unsigned char*>(s.data()), s.size()});
}

// Encodes a full proof, which carries the whole signing transaction with any witness it has. This
// is what lets a test submit a transaction of the wrong shape.
std::string SignMsgTxProof(const CMutableTransaction& tx)
{
    DataStream s;
    s << TX_WITH_WITNESS(tx);
    return EncodeBase64(std::span{reinterpret_cast<const unsigned char*>(s.data()), s.size()});
}

/** A simple proof of a witness key-hash address. */
std::string SignMsgKeyHashProof(const CKey& key, const std::string& message)
{
    const CTxDestination dest{WitnessV0KeyHash{key.GetPubKey()}};
    auto [to_spend, to_sign] = SignMsgUnsigned(dest, message);
    std::vector<unsigned char> sig;
    EXPECT_TRUE(key.Sign(SignMsgProofSighash(to_spend, to_sign), sig));
    // Sign yields only the signature, so the hash type byte is added afterwards and is not itself
    // part of the signed bytes.
    sig.push_back(0x21); // all outputs, with the unified message
    const CPubKey pub{key.GetPubKey()};
    // A witness key-hash spend expects the signature first and the public key second.
    return SignMsgStackProof({sig, std::vector<unsigned char>(pub.begin(), pub.end())});
}

/** An ML-DSA address and a simple proof of the message for it. */
std::pair<std::string, std::string> SignMsgMlDsaProof(const std::string& message)
{
    using K = Consensus::MlDsa44Kind;
    // A fixed seed gives the same key, and so the same address, on each run.
    const std::vector<uint8_t> seed(K::SEED_SIZE, 0x5a);
    std::vector<uint8_t> key(K::KEY_BUFFER_SIZE);
    EXPECT_TRUE(Consensus::MlDsa44KeyFromSeed(seed.data(), seed.size(), key.data()));
    // The public key is the leading part of the key buffer, so it is copied from there.
    const std::vector<uint8_t> pubkey(key.begin(), key.begin() + K::PUBKEY_SIZE);
    const CTxDestination dest{ModernSigDestination{ModernSigScript(Consensus::MlDsa44KeyHash(pubkey), 1, K::KIND_BYTE)}};
    auto [to_spend, to_sign] = SignMsgUnsigned(dest, message);
    const uint256 hash{SignMsgProofSighash(to_spend, to_sign)};
    // The signer writes into a buffer supplied by the caller, so it is sized in full beforehand.
    std::vector<uint8_t> sig(K::SIGNATURE_SIZE);
    EXPECT_TRUE(Consensus::MlDsa44Sign(key.data(), hash.data(), hash.size(), sig.data(), sig.size()));
    // The stack order is the reverse of the key-hash proof: public key first, then the signature,
    // with no hash type byte added.
    return {EncodeAddress(dest), SignMsgStackProof({pubkey, sig})};
}

/** A full proof for the script-hash address of `redeem`, spending it with the redeem script alone. */
CMutableTransaction SignMsgScriptHashToSign(const CScript& redeem, const std::string& message)
{
    auto [to_spend, to_sign] = SignMsgUnsigned(ScriptHash{redeem}, message);
    // Copying the script into a byte vector makes it a single data push. The script-hash spend
    // then runs it as the redeem script, so OP_1 alone succeeds and OP_0 alone fails, with no key
    // involved.
    to_sign.vin[0].scriptSig = CScript{} << std::vector<unsigned char>(redeem.begin(), redeem.end());
    return to_sign;
}

// Elliptic-curve support is started once for the suite, since signing and verifying need it. The
// chain is process-wide state that another test may have changed, so each test selects the main
// network again; the fixture keys and addresses depend on it.
class RpcSignMessageTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }
    void SetUp() override { SelectChainParams(ChainType::MAIN); }
};

TEST_F(RpcSignMessageTest, SignWithPrivateKeyKnownAnswersAndBadKeys)
{
    // Replies are kept as JSON text, so a signature appears in quotes and an error as an object.
    // Every unusable key gives the same error, whether it is for another network, damaged or
    // really an address.
    const struct {
        std::string key;
        std::string reply;
    } cases[]{
        {WIF_COMPRESSED, UniValue{SIG_COMPRESSED}.write()},
        {WIF_UNCOMPRESSED, UniValue{SIG_UNCOMPRESSED}.write()},
        {WIF_TEST_NETWORK, SignMsgError(-5, "Invalid private key")},
        {WIF_BAD_CHECKSUM, SignMsgError(-5, "Invalid private key")},
        {WIF_FLAG_TWO, SignMsgError(-5, "Invalid private key")},
        {"", SignMsgError(-5, "Invalid private key")},
        {ADDRESS_COMPRESSED, SignMsgError(-5, "Invalid private key")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SignMsgCall(&signmessagewithprivkey, SignMsgArgs({c.key, MESSAGE})).write(), c.reply) << c.key;
    }
    // Named arguments give the same signature; a missing one is the framework's help error.
    UniValue named{UniValue::VOBJ};
    named.pushKV("message", MESSAGE);
    named.pushKV("privkey", WIF_COMPRESSED);
    // The names are pushed in the opposite order to the positional form, so this passes only if
    // arguments are matched by name.
    EXPECT_EQ(SignMsgCall(&signmessagewithprivkey, named).get_str(), SIG_COMPRESSED);
    EXPECT_EQ(SignMsgCall(&signmessagewithprivkey, SignMsgArgs({WIF_COMPRESSED}))["code"].getInt<int>(), -1);
    UniValue number{UniValue::VARR};
    number.push_back(WIF_COMPRESSED);
    number.push_back(5);
    // A number where a string is expected is a type error, -3, unlike the missing argument's -1.
    EXPECT_EQ(SignMsgCall(&signmessagewithprivkey, number)["code"].getInt<int>(), -3);
}

TEST_F(RpcSignMessageTest, SigningLeavesNoKeyInLockedMemory)
{
    // Every exit of the handler returns the key's block to the pool.
    const auto used{[] { return LockedPoolManager::Instance().GetStats().used; }};
    // A first signature, so that lazily made signing state is not counted below.
    SignMsgCall(&signmessagewithprivkey, SignMsgArgs({WIF_COMPRESSED, MESSAGE}));
    // The baseline has to be read after the warm-up signature; otherwise memory that stays
    // allocated for signing would look like a leaked key.
    const size_t before{used()};
    // Two keys that sign and two that are refused, so both the success path and the error path are
    // measured.
    for (const std::string& key : {WIF_COMPRESSED, WIF_UNCOMPRESSED, WIF_TEST_NETWORK, WIF_FLAG_TWO}) {
        SignMsgCall(&signmessagewithprivkey, SignMsgArgs({key, MESSAGE}));
        EXPECT_EQ(used(), before) << key;
    }
}

TEST_F(RpcSignMessageTest, VerifyMapsEveryOutcome)
{
    // The same key as in the fixtures, so ADDRESS_COMPRESSED is its key-hash address and
    // witness_key_hash its witness address.
    const CKey key{SignMsgKey(0x42)};
    const std::string other_key_hash{EncodeAddress(PKHash{SignMsgKey(0x43).GetPubKey()})};
    const std::string witness_key_hash{EncodeAddress(WitnessV0KeyHash{key.GetPubKey()})};
    const CScript true_redeem{CScript{} << OP_1};
    const CScript false_redeem{CScript{} << OP_0};
    const std::string true_script_address{EncodeAddress(ScriptHash{true_redeem})};
    // The address and proof are made once and used by two cases, one of which changes the message.
    const auto [mldsa_address, mldsa_proof] = SignMsgMlDsaProof(MESSAGE);

    auto two_inputs{SignMsgScriptHashToSign(true_redeem, MESSAGE)};
    two_inputs.vin.push_back(two_inputs.vin[0]);
    // Without a new index both inputs would spend the same output, which is a different defect
    // from having one input too many.
    two_inputs.vin[1].prevout.n = 1;
    auto version_one{SignMsgScriptHashToSign(true_redeem, MESSAGE)};
    // Apart from its version this is the proof that the "full proof" case accepts, so the version
    // alone causes the refusal.
    version_one.version = 1;

    // Well-formed Base64 whose first byte is neither a compact signature header nor readable as a proof.
    std::vector<unsigned char> junk(65, 0xee);
    // Read as a witness stack, 0x05 announces five items and the next byte, 0xee, a first item of
    // 238 bytes, but only 63 bytes remain.
    junk[0] = 0x05;

    // This and the next error share code -3, so only the text tells an undecodable signature from
    // a proof of an unsupported shape.
    const std::string malformed{SignMsgError(-3, "Malformed base64 encoding")};
    const std::string unsupported{SignMsgError(-3, "This signature is not yet supported")};
    // A well-formed signature that does not match gives false, while input that cannot be judged
    // gives an error. The uncompressed signature fails for the compressed address although the
    // secret is the same, because the two encodings of the public key hash differently. Likewise a
    // proof whose script fails gives false, whereas one with two inputs or version 1 is reported
    // as unsupported.
    const struct {
        std::string name;
        std::string address;
        std::string signature;
        std::string message;
        std::string reply;
    } cases[]{
        {"compressed key", ADDRESS_COMPRESSED, SIG_COMPRESSED, MESSAGE, "true"},
        {"uncompressed key", ADDRESS_UNCOMPRESSED, SIG_UNCOMPRESSED, MESSAGE, "true"},
        {"changed message", ADDRESS_COMPRESSED, SIG_COMPRESSED, MESSAGE + ".", "false"},
        {"other key hash", other_key_hash, SIG_COMPRESSED, MESSAGE, "false"},
        {"uncompressed signature, compressed key's address", ADDRESS_COMPRESSED, SIG_UNCOMPRESSED, MESSAGE, "false"},
        {"other network's address", ADDRESS_TEST_NETWORK, SIG_COMPRESSED, MESSAGE, SignMsgError(-5, "Invalid address")},
        {"not an address", "nonsense", SIG_COMPRESSED, MESSAGE, SignMsgError(-5, "Invalid address")},
        {"empty signature", ADDRESS_COMPRESSED, "", MESSAGE, malformed},
        {"not Base64", ADDRESS_COMPRESSED, "not base64!", MESSAGE, malformed},
        {"junk Base64 for a key hash", ADDRESS_COMPRESSED, EncodeBase64(junk), MESSAGE, malformed},
        {"witness script hash", EncodeAddress(WitnessV0ScriptHash{true_redeem}), SIG_COMPRESSED, MESSAGE,
         SignMsgError(-3, "Address does not refer to key")},
        {"simple proof, witness key hash", witness_key_hash, SignMsgKeyHashProof(key, MESSAGE), MESSAGE, "true"},
        {"simple proof by another key", witness_key_hash, SignMsgKeyHashProof(SignMsgKey(0x44), MESSAGE), MESSAGE, "false"},
        {"simple proof, ML-DSA", mldsa_address, mldsa_proof, MESSAGE, "true"},
        {"ML-DSA proof, changed message", mldsa_address, mldsa_proof, MESSAGE + ".", "false"},
        {"full proof", true_script_address, SignMsgTxProof(SignMsgScriptHashToSign(true_redeem, MESSAGE)), MESSAGE, "true"},
        {"full proof, failing script", EncodeAddress(ScriptHash{false_redeem}),
         SignMsgTxProof(SignMsgScriptHashToSign(false_redeem, MESSAGE)), MESSAGE, "false"},
        {"full proof, two inputs", true_script_address, SignMsgTxProof(two_inputs), MESSAGE, unsupported},
        {"full proof, version 1", true_script_address, SignMsgTxProof(version_one), MESSAGE, unsupported},
    };
    for (const auto& c : cases) {
        const UniValue positional{SignMsgCall(&verifymessage, SignMsgArgs({c.address, c.signature, c.message}))};
        EXPECT_EQ(positional.write(), c.reply) << c.name;
        // Each case runs again with named arguments in reverse order and must give the identical
        // reply, errors included.
        UniValue named{UniValue::VOBJ};
        named.pushKV("message", c.message);
        named.pushKV("signature", c.signature);
        named.pushKV("address", c.address);
        EXPECT_EQ(SignMsgCall(&verifymessage, named).write(), c.reply) << c.name;
    }
}

TEST_F(RpcSignMessageTest, SignedThenVerifiedRoundTrip)
{
    // Covers an empty message, one with a line break and one of 300 characters, which is past the
    // 252 that a one-byte compact size can express.
    for (const std::string& message : {std::string{}, std::string{"line\none"}, std::string(300, 'x')}) {
        const std::string sig{SignMsgCall(&signmessagewithprivkey, SignMsgArgs({WIF_UNCOMPRESSED, message})).get_str()};
        // Signing again must give the same text, since the nonce is derived from key and message
        // instead of being random.
        EXPECT_EQ(SignMsgCall(&signmessagewithprivkey, SignMsgArgs({WIF_UNCOMPRESSED, message})).get_str(), sig);
        EXPECT_TRUE(SignMsgCall(&verifymessage, SignMsgArgs({ADDRESS_UNCOMPRESSED, sig, message})).get_bool());
        // The address comes from the same secret, but the signature is marked as made with an
        // uncompressed key, so the hashes differ.
        EXPECT_FALSE(SignMsgCall(&verifymessage, SignMsgArgs({ADDRESS_COMPRESSED, sig, message})).get_bool());
    }
}

TEST_F(RpcSignMessageTest, HelpExampleSignatureVerifies)
{
    // The examples show an address of a kind the wallet makes and a signature that verifies for it.
    EXPECT_TRUE(std::holds_alternative<WitnessV0KeyHash>(DecodeAddress(EXAMPLE_MESSAGE_ADDRESS)));
    EXPECT_TRUE(SignMsgCall(&verifymessage, SignMsgArgs({EXAMPLE_MESSAGE_ADDRESS, EXAMPLE_MESSAGE_SIGNATURE, "my message"})).get_bool());
    // One added character gives a plain false, not an error.
    EXPECT_FALSE(SignMsgCall(&verifymessage, SignMsgArgs({EXAMPLE_MESSAGE_ADDRESS, EXAMPLE_MESSAGE_SIGNATURE, "my message!"})).get_bool());
    // Built from the same constants that were verified above, so the help text cannot show a
    // different signature from the one tested.
    const std::string example{"> tarnwick-cli verifymessage \"" + EXAMPLE_MESSAGE_ADDRESS + "\" \"" + EXAMPLE_MESSAGE_SIGNATURE + "\" \"my message\"\n"};
    EXPECT_NE(verifymessage().ToString().find(example), std::string::npos);
    // The signing command's help shows the verify example too.
    EXPECT_NE(signmessagewithprivkey().ToString().find(example), std::string::npos);
}

// Uses no fixture: it only lists commands and prints help, so no key is signed with or parsed.
TEST(RpcSignMessageTable, RegistersBothUtilCommands)
{
    RPCCommandTable table;
    RegisterSignMessageRPCCommands(table);
    EXPECT_EQ(table.listCommands(), (std::vector<std::string>{"signmessagewithprivkey", "verifymessage"}));
    JSONRPCRequest request;
    // The listing is matched in full: the heading, one usage line per command in this order and no
    // newline at the end.
    EXPECT_EQ(table.help("", request),
              "== Util ==\nsignmessagewithprivkey \"privkey\" \"message\"\nverifymessage \"address\" \"signature\" \"message\"");
}

} // namespace
} // namespace rpc_signmessage_tests
