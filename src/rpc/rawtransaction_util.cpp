// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/rawtransaction_util.h>

#include <common/optin_signing.h>
#include <crypto/sha256.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <policy/replaceability.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/script.h>
#include <script/sign.h>
#include <tinyformat.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <zozo_io.h>

#include <cstdint>
#include <set>
#include <string>

namespace {

/** Largest sequence and lock time: both are unsigned 32-bit fields. */
constexpr int64_t MAX_UINT32_FIELD = 0xFFFFFFFF;
/** The amount a previous output without "amount" gets; signing reports it as missing. */
constexpr CAmount UNKNOWN_AMOUNT = MAX_MONEY;

/** The sequence of an input given without one. */
uint32_t DefaultSequence(std::optional<bool> replaceable, uint32_t lock_time)
{
    // An unset option counts as replaceable here, so only an explicit false gets past this line.
    if (!replaceable.has_value() || *replaceable) return MAX_REPLACEABLE_SEQUENCE;
    // The lock time is ignored when every input carries SEQUENCE_FINAL (0xFFFFFFFF). With a lock
    // time of 500000 the input therefore gets 0xFFFFFFFE, which keeps the lock time in force
    // without signalling replacement; with lock time 0 it gets 0xFFFFFFFF.
    return lock_time != 0 ? CTxIn::SEQUENCE_FINAL - 1 : CTxIn::SEQUENCE_FINAL;
}

/** The script of a data-carrier output: OP_RETURN and one push of the data. */
CScript DataScript(const std::vector<unsigned char>& data) { return CScript() << OP_RETURN << data; }

/** The P2WSH output script of a witness script. */
CScript WitnessScriptHashOutput(const CScript& witness_script)
{
    uint256 hash;
    // A single SHA-256, as version 0 script programs require; a double hash would give an output
    // that the script cannot spend.
    CSHA256().Write(witness_script.data(), witness_script.size()).Finalize(hash.begin());
    // Pushed as a byte span, so the result is OP_0 and one 32-byte push, 34 bytes in all.
    return CScript() << OP_0 << std::span<const unsigned char>{hash.begin(), hash.end()};
}

/** The P2SH output script of a redeem script. */
CScript ScriptHashOutput(const CScript& redeem)
{
    // The id is the 20-byte HASH160 of the script, the value OP_HASH160 recomputes from the redeem
    // script at spending time.
    const CScriptID id{redeem};
    return CScript() << OP_HASH160 << std::span<const unsigned char>{id.begin(), id.end()} << OP_EQUAL;
}

/** Adds the redeem or witness script of a P2SH or P2WSH previous output to the provider, checked against its script. */
void AddPrevOutputScripts(const UniValue& prevout, const CScript& script_pubkey, FlatSigningProvider& provider)
{
    // Nulls are allowed so that either key may be absent; a present value of another type is
    // refused here, before it is read as a string below.
    CheckJsonObjectTypes(prevout, {{"redeemScript", UniValue::VSTR}, {"witnessScript", UniValue::VSTR}}, /*allow_null=*/true);
    const UniValue& redeem_value = prevout.find_value("redeemScript");
    const UniValue& witness_value = prevout.find_value("witnessScript");
    if (redeem_value.isNull() && witness_value.isNull()) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Missing redeemScript/witnessScript");
    }
    const bool has_witness = !witness_value.isNull();
    // The witness script wins when both are given. A lone redeemScript goes the same way, and may
    // hold a plain P2SH script or the script inside a P2WSH output.
    const std::vector<unsigned char> bytes = has_witness ? ParseHexField(prevout, "witnessScript") : ParseHexField(prevout, "redeemScript");
    const CScript script(bytes.begin(), bytes.end());
    // The id is RIPEMD-160 over the script's SHA-256, and a P2WSH program is that same SHA-256.
    // One entry can thus be found from a P2SH hash and, after one more RIPEMD-160, from a P2WSH
    // program.
    provider.scripts.emplace(CScriptID{script}, script);
    const CScript witness_output = WitnessScriptHashOutput(script);
    // The P2WSH form is stored too, because in a P2SH-P2WSH spend it is itself the redeem script
    // that the P2SH hash names.
    provider.scripts.emplace(CScriptID{witness_output}, witness_output);
    // Two different texts must be a nested pair, with the redeem script being the P2WSH output of
    // the witness script. Equal texts name one script twice and skip this test; the match against
    // the output script below still applies.
    if (has_witness && !redeem_value.isNull() && redeem_value.get_str() != witness_value.get_str()) {
        const std::vector<unsigned char> redeem = ParseHexField(prevout, "redeemScript");
        if (CScript(redeem.begin(), redeem.end()) != witness_output) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "redeemScript does not correspond to witnessScript");
        }
    }
    // A P2SH output may commit to the script directly or to its P2WSH form. The other branch is
    // P2WSH, since ParsePrevOutputs calls this for those two types alone, and there only the
    // script's own program fits.
    const bool matches = script_pubkey.IsPayToScriptHash()
                             ? (script_pubkey == ScriptHashOutput(script) || script_pubkey == ScriptHashOutput(witness_output))
                             : script_pubkey == witness_output;
    if (!matches) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "redeemScript/witnessScript does not match scriptPubKey");
}

/** One entry of the "errors" array. */
UniValue InputErrorEntry(const CTxIn& input, const std::string& message)
{
    UniValue entry(UniValue::VOBJ);
    entry.pushKV("txid", input.prevout.hash.GetHex());
    entry.pushKV("vout", static_cast<uint64_t>(input.prevout.n));
    // An input without a witness yields an empty array, so the key is present in every entry.
    UniValue witness(UniValue::VARR);
    for (const auto& item : input.scriptWitness.stack) witness.push_back(HexStr(item));
    entry.pushKV("witness", std::move(witness));
    entry.pushKV("scriptSig", HexStr(std::span<const unsigned char>{input.scriptSig.data(), input.scriptSig.size()}));
    entry.pushKV("sequence", static_cast<uint64_t>(input.nSequence));
    entry.pushKV("error", message);
    return entry;
}

} // namespace

// Brings both accepted forms to one object for ParseJsonOutputs. The array [{"a": 1}, {"b": 2}]
// becomes {"a": 1, "b": 2} in the same order, an object passes through unchanged, and an empty
// array gives an empty object and so no outputs.
UniValue NormalizeOutputsParam(const UniValue& outputs)
{
    if (outputs.isNull()) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, output argument must be non-null");
    if (outputs.isObject()) return outputs;
    UniValue joined(UniValue::VOBJ);
    for (const UniValue& element : outputs.get_array().get_values()) {
        if (!element.isObject()) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, key-value pair not an object as expected");
        }
        // The [0] accesses below rely on this: an empty object would have nothing to read, and
        // further keys would be dropped silently.
        if (element.size() != 1) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, key-value pair must contain exactly one key");
        }
        // Appended as they come: a repeated key is for the parser to refuse.
        joined.pushKVEnd(element.get_keys()[0], element.get_values()[0]);
    }
    return joined;
}

// Walks keys and values in step and keeps their order, which becomes the output order of the
// transaction. The first bad entry throws, so the caller gets a complete list or none.
std::vector<std::pair<CTxDestination, CAmount>> ParseJsonOutputs(const UniValue& outputs)
{
    std::vector<std::pair<CTxDestination, CAmount>> parsed;
    std::set<CTxDestination> seen;
    bool has_data{false};
    const std::vector<std::string>& keys = outputs.get_keys();
    const std::vector<UniValue>& values = outputs.get_values();
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string& key = keys[i];
        if (key == "data") {
            if (has_data) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, duplicate key: data");
            has_data = true;
            // The value's text whatever its JSON type: the number 1234 reads as the hex "1234".
            const std::vector<unsigned char> data = ParseHexValue(UniValue(values[i].getValStr()), "Data");
            // The finished script travels inside a CNoDestination, so data outputs share the list
            // with addresses until AddJsonOutputs asks for their scripts. They carry amount 0 and
            // bypass the address checks below.
            parsed.emplace_back(CNoDestination{DataScript(data)}, 0);
            continue;
        }
        const CTxDestination dest = DecodeAddress(key);
        // Read before the address is judged, so an entry with both a bad amount and a bad address
        // reports the amount.
        const CAmount amount = AmountFromJson(values[i]);
        if (!IsValidDestination(dest)) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Veldrin address: " + key);
        // Compared as decoded destinations, not as text, so two spellings of one address still
        // count as a duplicate.
        if (!seen.insert(dest).second) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, duplicated address: " + key);
        parsed.emplace_back(dest, amount);
    }
    return parsed;
}

// Appends to whatever inputs tx already has. tx.nLockTime must be final before the call, because
// DefaultSequence reads it for inputs without a sequence of their own.
void AddJsonInputs(CMutableTransaction& tx, const UniValue& inputs, std::optional<bool> replaceable)
{
    if (inputs.isNull()) return;
    for (const UniValue& element : inputs.get_array().get_values()) {
        const UniValue& input = element.get_obj();
        const Txid txid = Txid::FromUint256(ParseHashField(input, "txid"));
        const UniValue& vout_value = input.find_value("vout");
        if (!vout_value.isNum()) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, missing vout key");
        // Read as a signed int, so the largest index accepted is 2147483647; once negatives are
        // refused, the cast to uint32_t below loses nothing.
        const int vout = vout_value.getInt<int>();
        if (vout < 0) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, vout cannot be negative");
        uint32_t sequence = DefaultSequence(replaceable, tx.nLockTime);
        const UniValue& sequence_value = input.find_value("sequence");
        // A numeric sequence overrides the default even if it contradicts the replaceable option;
        // BuildRawTransaction checks that once all inputs are in.
        if (sequence_value.isNum()) {
            // Sixty-four bits hold the full range and what lies just outside it: 4294967295 is
            // accepted, while -1 and 4294967296 are seen as such and refused rather than wrapped.
            const int64_t given = sequence_value.getInt<int64_t>();
            if (given < 0 || given > MAX_UINT32_FIELD) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, sequence number is out of range");
            }
            sequence = static_cast<uint32_t>(given);
        }
        tx.vin.emplace_back(COutPoint(txid, static_cast<uint32_t>(vout)), CScript(), sequence);
    }
}

void AddJsonOutputs(CMutableTransaction& tx, const UniValue& outputs)
{
    // The whole list is parsed before the first output is appended, so a parse error leaves
    // tx.vout as it was.
    for (const auto& [dest, amount] : ParseJsonOutputs(NormalizeOutputsParam(outputs))) {
        tx.vout.emplace_back(amount, ScriptForDestination(dest));
    }
}

CMutableTransaction BuildRawTransaction(const UniValue& inputs, const UniValue& outputs, const UniValue& locktime,
                                        std::optional<bool> replaceable)
{
    CMutableTransaction tx;
    if (!locktime.isNull()) {
        const int64_t value = locktime.getInt<int64_t>();
        if (value < 0 || value > MAX_UINT32_FIELD) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, locktime out of range");
        tx.nLockTime = static_cast<uint32_t>(value);
    }
    // The lock time is set first: it decides the default sequences.
    AddJsonInputs(tx, inputs, replaceable);
    AddJsonOutputs(tx, outputs);
    // Only an explicit true is checked. One signalling input is enough, so this throws when, say,
    // all given sequences are 4294967295. A transaction without inputs has nothing to signal with
    // and passes.
    if (replaceable.value_or(false) && !tx.vin.empty() && !SignalsReplaceability(tx)) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter combination: Sequence number(s) contradict replaceable option");
    }
    return tx;
}

// Lays the caller's outputs over the coins already looked up, so call it after that lookup. With a
// null provider the coins are still set, but redeem and witness scripts are neither read nor
// checked.
void ParsePrevOutputs(const UniValue& prevtxs, FlatSigningProvider* provider, std::map<COutPoint, Coin>& coins)
{
    if (prevtxs.isNull()) return;
    for (const UniValue& prevout : prevtxs.get_array().get_values()) {
        if (!prevout.isObject()) {
            throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR, "expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}");
        }
        CheckJsonObjectTypes(prevout, {{"scriptPubKey", UniValue::VSTR}, {"txid", UniValue::VSTR}, {"vout", UniValue::VNUM}});
        const Txid txid = Txid::FromUint256(ParseHashField(prevout, "txid"));
        const int vout = prevout.find_value("vout").getInt<int>();
        if (vout < 0) throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR, "vout cannot be negative");
        const COutPoint outpoint(txid, static_cast<uint32_t>(vout));
        const std::vector<unsigned char> script_bytes = ParseHexField(prevout, "scriptPubKey");
        const CScript script_pubkey(script_bytes.begin(), script_bytes.end());

        // Only an unspent coin can conflict. The empty placeholders signrawtransactionwithkey
        // creates for its inputs count as spent and are simply filled. An outpoint listed twice
        // meets its own first entry here, so its scripts must agree, and the later amount wins.
        if (const auto it = coins.find(outpoint); it != coins.end() && !it->second.IsSpent() &&
                                                   it->second.out.scriptPubKey != script_pubkey) {
            throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR,
                                   "Previous output scriptPubKey mismatch:\n" + ScriptToAsmText(it->second.out.scriptPubKey) +
                                       "\nvs:\n" + ScriptToAsmText(script_pubkey));
        }
        CTxOut out(UNKNOWN_AMOUNT, script_pubkey);
        // A present "amount" is parsed even when null.
        if (prevout.exists("amount")) out.nValue = AmountFromJson(prevout.find_value("amount"));
        // Replaces the whole coin, so the caller's amount takes precedence over the one found by
        // lookup. The coin is entered at height 1 and as not from a coinbase.
        coins[outpoint] = Coin(std::move(out), 1, false);

        if (provider && (script_pubkey.IsPayToScriptHash() || script_pubkey.IsPayToWitnessScriptHash())) {
            AddPrevOutputScripts(prevout, script_pubkey, *provider);
        }
    }
}

// Signs tx in place, then reports on the signed result; the reply must be built second because it
// encodes and measures the transaction with its new signatures.
void SignTransactionWithKeys(CMutableTransaction& tx, const FlatSigningProvider& provider,
                             const std::map<COutPoint, Coin>& coins, const UniValue& sighash, UniValue& reply)
{
    // An omitted hash type becomes 0, the value of SIGHASH_DEFAULT.
    const int hash_type = ParseSighashArg(sighash).value_or(0);
    const int mode = OptInSigningEnabled();
    std::map<int, bilingual_str> input_errors;
    // Stays empty unless signing fills it in, and the reply then leaves out fee and feerate.
    std::optional<CAmount> total;
    const bool complete = SignAllInputs(tx, provider, coins, hash_type, input_errors, &total, mode);
    SignTransactionForRPC(tx, complete, coins, input_errors, reply, total);
}

// Errors are collected before anything is written to reply, so the throw for a missing amount
// leaves it untouched.
void SignTransactionForRPC(const CMutableTransaction& tx, bool complete, const std::map<COutPoint, Coin>& coins,
                           const std::map<int, bilingual_str>& input_errors, UniValue& reply, std::optional<CAmount> total)
{
    UniValue errors(UniValue::VARR);
    for (const auto& [index, message] : input_errors) {
        const CTxIn& input = tx.vin.at(static_cast<size_t>(index));
        // A missing amount fails the whole call instead of becoming an entry. The untranslated
        // text is compared, so the test does not depend on the user's language.
        if (message.original == "Missing amount") {
            throw MakeJsonRpcError(RPC_TYPE_ERROR, strprintf("Missing amount for %s", coins.at(input.prevout).out.ToString()));
        }
        errors.push_back(InputErrorEntry(input, message.original));
    }
    const CTransaction final_tx(tx);
    reply.pushKV("hex", EncodeTxHex(final_tx));
    reply.pushKV("complete", complete);
    if (total) {
        CAmount outputs{0};
        for (const CTxOut& out : tx.vout) outputs += out.nValue;
        // With inputs of 100000, outputs of 99000 and a virtual size of 200, the fee is 1000 and
        // the rate 5000 per 1000 virtual bytes. The size is that of the transaction as signed so
        // far, so signatures added later lower the rate.
        const CAmount fee = *total - outputs;
        reply.pushKV("fee", AmountToJson(fee));
        const auto vsize = static_cast<uint32_t>(TxVirtualSize(final_tx, 0, 0));
        reply.pushKV("feerate", AmountToJson(CFeeRate(fee, vsize).GetFeePerK()));
    }
    if (!errors.empty()) {
        // Entries already in the reply are kept: they are copied behind the new ones before pushKV
        // replaces the array they came from. Without new errors the key is not touched.
        const UniValue& existing = reply.find_value("errors");
        if (existing.isArray()) {
            for (const UniValue& entry : existing.get_values()) errors.push_back(entry);
        }
        reply.pushKV("errors", std::move(errors));
    }
}

// The lead has to end its own line, as the names follow directly. The text returned has no final
// newline; signrawtransactionwithkey adds one itself.
std::string SighashNamesHelp(const std::string& lead)
{
    std::string text{lead};
    for (const char* name : {"DEFAULT", "ALL", "NONE", "SINGLE", "ALL|ANYONECANPAY", "NONE|ANYONECANPAY", "SINGLE|ANYONECANPAY"}) {
        text += strprintf("       \"%s\"\n", name);
    }
    return text + "       Append \"|UNIFIED\" for the unified signature hash";
}

std::string PsvtSighashHelp()
{
    return SighashNamesHelp("The signature hash type to sign with if not specified by the PSVT. Must be one of\n");
}

// Has to follow what SignTransactionForRPC and InputErrorEntry push. The optional fields are the
// ones they leave out: fee and feerate without a known input total, errors when there are none.
std::vector<RPCResult> SigningResultDoc()
{
    return {
        {RPCResult::Type::STR_HEX, "hex", "The hex-encoded raw transaction with signature(s)"},
        {RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
        {RPCResult::Type::AMOUNT, "fee", /*optional=*/true, "The fee (input amounts minus output amounts), if known"},
        {RPCResult::Type::AMOUNT, "feerate", /*optional=*/true, "The fee rate (in " + CURRENCY_UNIT + "/kB), if fee is known"},
        {RPCResult::Type::ARR, "errors", /*optional=*/true, "Script verification errors (if there are any)",
         {
             {RPCResult::Type::OBJ, "", "",
              {
                  {RPCResult::Type::STR_HEX, "txid", "The hash of the referenced, previous transaction"},
                  {RPCResult::Type::NUM, "vout", "The index of the output to spent and used as input"},
                  {RPCResult::Type::ARR, "witness", "",
                   {
                       {RPCResult::Type::STR_HEX, "witness", ""},
                   }},
                  {RPCResult::Type::STR_HEX, "scriptSig", "The hex-encoded signature script"},
                  {RPCResult::Type::NUM, "sequence", "Script sequence number"},
                  {RPCResult::Type::STR, "error", "Verification or signing error related to the input"},
              }},
         }},
    };
}

// The bool is false when the id was taken, and the iterator then points to the key already there.
// The id is not checked against the key, so the caller must derive it from that key's public key,
// as signrawtransactionwithkey does; a key passed twice there is stored once.
std::pair<std::map<CKeyID, CKey>::iterator, bool> InsertSecureKey(std::map<CKeyID, CKey>& keys, const CKeyID& id,
                                                                   const CKey& key)
{
    // The secret of a stored key lives in locked memory (CKey's allocator) and is wiped when freed;
    // nothing is copied when the id is taken already.
    return keys.try_emplace(id, key);
}
