/*
 * Verifies signatures over text messages in two schemes and creates those of the first: a compact
 * signature from which the public key is recovered, and a proof in which a virtual transaction
 * spends a zero-value output paying to the address. VerifySignedMessage tries the compact scheme
 * where the address type allows it. Whenever that gives no match it hands the bytes to
 * VerifyMessageProof, together with the result to report if they cannot be read as a proof either.
 * VerifyMessageProof gets the transaction pair from BuildMessageProofTransactions and runs the
 * script interpreter on it. MessageHash ties both schemes to the message, each under its own
 * prefix.
 */
#include <common/signmessage.h>

#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/sighash.h>
#include <script/verify.h>
#include <serialize.h>
#include <streams.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <zozo_io.h>

#include <ios>
#include <variant>

// The newline is part of the hashed text; changing any character invalidates every existing legacy
// signature.
const std::string SIGNED_MESSAGE_MAGIC = "Veldrin Signed Message:\n";

const HashWriter MESSAGE_PROOF_HASHER = TaggedHash("VEP0322-signed-message");

namespace {

using WitnessStack = std::vector<std::vector<unsigned char>>;

// Header byte ranges of a legacy signature: 27..34 plain, 35..38 a P2SH-wrapped witness key hash,
// 39..42 a native witness key hash.
constexpr uint8_t HEADER_MIN = 27;
constexpr uint8_t HEADER_P2SH_SEGWIT = 35;
constexpr uint8_t HEADER_BECH32 = 39;
constexpr uint8_t HEADER_MAX = 42;

// The txid of this transaction commits to both the message, through the hash in the input script,
// and the address, through the output script. A proof made for another message or address
// therefore names a different prevout.
CTransaction BuildToSpend(const std::string& message, const CScript& challenge)
{
    CMutableTransaction tx;
    tx.version = 0;
    tx.nLockTime = 0;
    const uint256 hash = MessageHash(message, MessageSignatureFormat::SIMPLE);
    CScript script_sig;
    script_sig << OP_0 << std::vector<unsigned char>(hash.begin(), hash.end());
    // A zero txid with index 0xFFFFFFFF is the null outpoint, so this transaction spends no real
    // coin.
    tx.vin.emplace_back(COutPoint{Txid{}, 0xFFFFFFFF}, script_sig, 0);
    tx.vout.emplace_back(0, challenge);
    return CTransaction{std::move(tx)};
}

// The input script stays empty here, so the spending condition has to be met by the witness alone.
// An address that needs an input script requires the whole-transaction form of the proof.
CMutableTransaction BuildToSign(const CTransaction& to_spend, WitnessStack witness)
{
    CMutableTransaction tx;
    tx.version = 0;
    tx.nLockTime = 0;
    tx.vin.emplace_back(COutPoint{to_spend.GetHash(), 0}, CScript{}, 0);
    tx.vin[0].scriptWitness.stack = std::move(witness);
    tx.vout.emplace_back(0, CScript{} << OP_RETURN);
    return tx;
}

// The match is exact: a script with data after OP_RETURN is refused.
bool IsProofOutput(const CTxOut& out)
{
    return out.nValue == 0 && out.scriptPubKey == (CScript{} << OP_RETURN);
}

} // namespace

uint256 MessageHash(const std::string& message, MessageSignatureFormat format)
{
    switch (format) {
    case MessageSignatureFormat::LEGACY: {
        HashWriter hasher{};
        // Streaming the strings serializes each with its length in front, unlike the raw write of
        // the proof format below.
        hasher << SIGNED_MESSAGE_MAGIC << message;
        return hasher.GetHash();
    }
    case MessageSignatureFormat::SIMPLE:
    case MessageSignatureFormat::FULL: {
        // The copy keeps the shared writer primed with the tag alone; writing into the original
        // would make each hash depend on earlier messages.
        HashWriter hasher = MESSAGE_PROOF_HASHER;
        hasher.write(MakeByteSpan(message));
        return hasher.GetSHA256();
    }
    }
    Assert(!"unknown message signature format");
    return {};
}

bool SignMessageWithKey(const CKey& privkey, const std::string& message, std::string& signature)
{
    std::vector<unsigned char> sig;
    // Signing goes into a local buffer so that a failure leaves the caller's string as it was.
    if (!privkey.SignCompact(MessageHash(message, MessageSignatureFormat::LEGACY), sig)) return false;
    signature = EncodeBase64(sig);
    return true;
}

std::optional<std::pair<CTransaction, CTransaction>> BuildMessageProofTransactions(
    const CTxDestination& destination, const std::string& message, MessageVerifyResult& result,
    std::optional<std::span<const uint8_t>> proof)
{
    const CScript challenge = ScriptForDestination(destination);
    if (challenge.empty()) return std::nullopt;

    CTransaction to_spend = BuildToSpend(message, challenge);

    if (proof) {
        CMutableTransaction full;
        // The whole-transaction reading is tried first. Bytes that do not parse that way are not
        // yet an error; they fall through and are read as a witness stack.
        if (DeserializeTxHeuristic(full, *proof, /*try_legacy=*/true, /*try_extended=*/true)) {
            if (full.vin.size() > 1) {
                result = MessageVerifyResult::PROOF_OF_FUNDS_UNSUPPORTED;
                return std::nullopt;
            }
            // The input count is tested first so that vin[0] exists; a transaction without inputs
            // ends here as invalid. Comparing the prevout with the freshly built to_spend is what
            // binds the proof to this message and address.
            if (full.vin.size() != 1 || full.vin[0].prevout != COutPoint{to_spend.GetHash(), 0} ||
                full.vout.size() != 1 || !IsProofOutput(full.vout[0])) {
                result = MessageVerifyResult::PROOF_INVALID;
                return std::nullopt;
            }
            return std::make_pair(std::move(to_spend), CTransaction{std::move(full)});
        }
    }

    WitnessStack witness;
    if (proof) {
        SpanReader reader{*proof};
        try {
            reader >> witness;
        } catch (const std::ios_base::failure&) {
            // The result keeps the caller's value here, so VerifyMessageProof reports its default
            // instead of an invalid proof.
            return std::nullopt;
        }
        // A stack that reads well but leaves bytes over is rejected, so one witness cannot be
        // presented with arbitrary data appended.
        if (!reader.empty()) {
            result = MessageVerifyResult::PROOF_INVALID;
            return std::nullopt;
        }
    }
    CTransaction to_sign{BuildToSign(to_spend, std::move(witness))};
    return std::make_pair(std::move(to_spend), std::move(to_sign));
}

MessageVerifyResult VerifyMessageProof(const CTxDestination& destination, std::span<const uint8_t> proof,
                                       const std::string& message, MessageVerifyResult default_result)
{
    // Starts as the default because some failures of the builder leave it unchanged.
    MessageVerifyResult result = default_result;
    const auto txs = BuildMessageProofTransactions(destination, message, result, proof);
    if (!txs) return result;
    const auto& [to_spend, to_sign] = *txs;

    const CTxOut& spent = to_spend.vout[0];
    PrecomputedTransactionData txdata;
    // The spent output is supplied because signature hashes can commit to its amount and script.
    txdata.Init(to_sign, {spent}, /*force=*/true);
    // The proof comes from outside: missing data must fail the check, never stop the process.
    const TransactionSignatureChecker checker{&to_sign, 0, spent.nValue, txdata, MissingDataBehavior::REJECT};
    const CTxIn& input = to_sign.vin[0];

    // This pass decides validity, so it comes before the version test: a failing script is invalid
    // whatever the transaction version.
    if (!VerifyScript(input.scriptSig, spent.scriptPubKey, &input.scriptWitness, MESSAGE_PROOF_REQUIRED_FLAGS, checker)) {
        return MessageVerifyResult::PROOF_INVALID;
    }
    // Only a proof given as a whole transaction can get here with another version, since
    // BuildToSign sets 0.
    if (to_sign.version != 0 && to_sign.version != 2) return MessageVerifyResult::INCONCLUSIVE;
    // The upgradable-feature rules are checked on top of the required ones: alone they would leave
    // out the witness and modern-script rules, and post-quantum outputs could then never verify.
    if (!VerifyScript(input.scriptSig, spent.scriptPubKey, &input.scriptWitness,
                      MESSAGE_PROOF_REQUIRED_FLAGS | MESSAGE_PROOF_UPGRADABLE_FLAGS, checker)) {
        return MessageVerifyResult::INCONCLUSIVE;
    }
    return MessageVerifyResult::OK;
}

MessageVerifyResult VerifySignedMessage(const std::string& address, const std::string& signature,
                                        const std::string& message)
{
    auto decoded = DecodeBase64(signature);
    // The empty case must end here, because sig[0] is read further down.
    if (!decoded || decoded->empty()) return MessageVerifyResult::MALFORMED_SIGNATURE;
    std::vector<unsigned char>& sig = *decoded;

    const CTxDestination destination = DecodeAddress(address);
    if (!IsValidDestination(destination)) return MessageVerifyResult::INVALID_ADDRESS;

    OutputType type;
    // The type starts as the address's own form, and headers 27 to 34 leave it so. Other kinds of
    // address cannot match a single recovered key hash and go straight to the script-based check.
    if (std::holds_alternative<PKHash>(destination)) {
        type = OutputType::LEGACY;
    } else if (std::holds_alternative<ScriptHash>(destination)) {
        type = OutputType::P2SH_SEGWIT;
    } else if (std::holds_alternative<WitnessV0KeyHash>(destination)) {
        type = OutputType::BECH32;
    } else {
        return VerifyMessageProof(destination, sig, message, MessageVerifyResult::ADDRESS_HAS_NO_KEY);
    }

    const uint8_t header = sig[0];
    // The first byte separates the schemes. A proof holding a two-item witness stack begins with
    // the count 2, which is below 27, and is sent on from here.
    if (header < HEADER_MIN || header > HEADER_MAX) {
        return VerifyMessageProof(destination, sig, message, MessageVerifyResult::MALFORMED_SIGNATURE);
    }
    // The highest range is tested first, as its headers also pass the test for the lower one. Both
    // shifts land in 31 to 34, the headers for compressed keys: 40 becomes 32, and so does 36.
    if (header >= HEADER_BECH32) {
        sig[0] = header - 8;
        type = OutputType::BECH32;
    } else if (header >= HEADER_P2SH_SEGWIT) {
        sig[0] = header - 4;
        type = OutputType::P2SH_SEGWIT;
    }

    CPubKey pubkey;
    if (!pubkey.RecoverCompact(MessageHash(message, MessageSignatureFormat::LEGACY), sig)) {
        return VerifyMessageProof(destination, sig, message, MessageVerifyResult::KEY_NOT_RECOVERED);
    }
    // Recovery yields some key for almost any well-formed signature, so only this comparison with
    // the address proves who signed.
    if (GetDestinationForKey(pubkey, type) == destination) return MessageVerifyResult::OK;
    return VerifyMessageProof(destination, sig, message, MessageVerifyResult::NOT_SIGNED);
}

std::string SigningResultString(SigningResult res)
{
    switch (res) {
    case SigningResult::OK: return "No error";
    case SigningResult::NO_PRIVATE_KEY: return "Private key not available";
    case SigningResult::SIGN_FAILED: return "Sign failed";
    }
    // Reached only by a value outside the enumerators, since each case returns.
    Assert(!"unknown signing result");
    return {};
}
