// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The PSVT commands on Base64 text: decoding, combining, joining, finalizing and analysing, which
// read no node state, and updating and descriptor processing, which look up the spent outputs.

#include <rpc/rawtransaction.h>

#include <base58.h>
#include <coins.h>
#include <consensus/amount.h>
#include <index/txindex.h>
#include <node/coin.h>
#include <node/context.h>
#include <node/psvt.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <random.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/keypath.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <zozo_io.h>

#include <algorithm>
#include <any>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace {

// Help texts shared by several commands: finalizepsvt and analyzepsvt describe their argument with
// the first, combinepsvt and joinpsvts their list with the second, and the third describes a
// returned PSVT. Changing one changes the help of each command that uses it.
const std::string PSVT_BASE64_TEXT{"A base64 string of a PSVT"};
const std::string PSVT_LIST_TEXT{"The base64 strings of partially signed transactions"};
const std::string PSVT_RESULT_TEXT{"The base64-encoded partially signed transaction"};

/** The text decoded as a PSVT; -22 with the reader's reason when it is not one. */
PartiallySignedTransaction DecodePsvtArg(const std::string& text)
{
    PartiallySignedTransaction psvt;
    std::string error;
    // The reader reports failure by its return value and puts the reason in error, which goes into
    // the message. psvt is returned only after a successful parse, so callers do not see a
    // half-read one.
    if (!ParsePsvtBase64(psvt, text, error)) {
        throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR, strprintf("TX decode failed %s", error));
    }
    return psvt;
}

/** Every element decoded, in order, before any is used: the first bad text ends the call. */
std::vector<PartiallySignedTransaction> DecodePsvtList(const UniValue& texts)
{
    std::vector<PartiallySignedTransaction> psvts;
    psvts.reserve(texts.size());
    // An element that is not a JSON string makes get_str throw, which ends the call just as a bad
    // Base64 text does. An empty array gives an empty vector, so callers that need a minimum count
    // test it themselves.
    for (size_t i{0}; i < texts.size(); ++i) psvts.push_back(DecodePsvtArg(texts[i].get_str()));
    return psvts;
}

// The inverse of DecodePsvtArg: the PSVT is serialized to raw bytes, and those bytes are encoded
// as one Base64 string.
std::string PsvtToBase64(const PartiallySignedTransaction& psvt)
{
    DataStream stream;
    SerializePSVT(psvt, stream);
    return Base64Encode(std::span{stream});
}

/** The merged PSVT of joinpsvts, inputs and outputs in argument order; -8 on an outpoint seen before. */
PartiallySignedTransaction MergeForJoin(std::vector<PartiallySignedTransaction>& psvts)
{
    // The starting values are the neutral ones for the maximum and minimum below: the version can
    // only rise from 1 and the lock time can only fall from the largest 32-bit value. PSVTs with
    // versions 1 and 2 and lock times 500 and 300 merge to version 2 and lock time 300.
    uint32_t version{1};
    uint32_t lock_time{std::numeric_limits<uint32_t>::max()};
    for (const PartiallySignedTransaction& psvt : psvts) {
        version = std::max(version, psvt.tx->version);
        lock_time = std::min(lock_time, psvt.tx->nLockTime);
    }
    CMutableTransaction tx;
    tx.version = version;
    tx.nLockTime = lock_time;
    // The transaction handed over has no inputs or outputs yet, so merged starts without records.
    // AddInput and AddOutput below then add each transaction entry together with its record, which
    // keeps the two lists parallel.
    PartiallySignedTransaction merged{tx};
    for (PartiallySignedTransaction& psvt : psvts) {
        for (size_t j{0}; j < psvt.tx->vin.size(); ++j) {
            const CTxIn& txin{psvt.tx->vin[j]};
            // The same outpoint twice would spend one output twice, whatever the sequence numbers say.
            const bool seen{std::any_of(merged.tx->vin.begin(), merged.tx->vin.end(),
                                        [&](const CTxIn& in) { return in.prevout == txin.prevout; })};
            // The search covers everything merged so far, so an outpoint repeated inside one PSVT
            // is refused like one shared by two. It must come before AddInput: seen cuts the
            // condition short, and a refused input is then not added at all. A refusal by AddInput
            // itself gives the same error.
            if (seen || !merged.AddInput(txin, psvt.inputs[j])) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("Input %s:%d exists in multiple PSVTs",
                                                                        txin.prevout.hash.ToString(), txin.prevout.n));
            }
        }
        // Each output travels with its own record under the same index j. No duplicate test is
        // made here, since two payments of the same amount to the same script are legitimate.
        for (size_t j{0}; j < psvt.tx->vout.size(); ++j) merged.AddOutput(psvt.tx->vout[j], psvt.outputs[j]);
        // Indexing by origin creates an empty set the first time an origin is met. Later PSVTs
        // with the same origin add to that set, and an extended key they share is kept once.
        for (const auto& [origin, xpubs] : psvt.global_xpubs) merged.global_xpubs[origin].insert(xpubs.begin(), xpubs.end());
        // Inserting into a map leaves an existing entry alone, so when two PSVTs carry the same
        // unknown key, the value from the earlier argument is the one that stays.
        merged.unknown.insert(psvt.unknown.begin(), psvt.unknown.end());
    }
    return merged;
}

/** 0 .. n-1 in a uniformly random order, from a generator of its own seeded from the process generator. */
std::vector<size_t> ShuffledIndexes(size_t n)
{
    // The vector is filled with each index once before shuffling, so the result is a permutation:
    // for n = 3 it might be 2, 0, 1. Callers that walk it therefore visit each record exactly
    // once, and n = 0 gives an empty order.
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    FastRandomContext rng{/*deterministic=*/false};
    Shuffle(order.begin(), order.end(), rng);
    return order;
}

// Describes the object InputAnalysisToJson builds, so a member added or renamed there has to be
// changed here too. "missing" and its four members are optional because that function leaves out
// whatever is not missing.
std::vector<RPCResult> AnalyzeInputMembers()
{
    return {
        {RPCResult::Type::BOOL, "has_utxo", "Whether a UTXO is provided"},
        {RPCResult::Type::BOOL, "is_final", "Whether the input is finalized"},
        {RPCResult::Type::OBJ, "missing", /*optional=*/true, "Things that are missing that are required to complete this input",
         {
             {RPCResult::Type::ARR, "pubkeys", /*optional=*/true, "",
              {
                  {RPCResult::Type::STR_HEX, "keyid", "Public key ID, hash160 of the public key, of a public key whose VEP 32 derivation path is missing"},
              }},
             {RPCResult::Type::ARR, "signatures", /*optional=*/true, "",
              {
                  {RPCResult::Type::STR_HEX, "keyid", "Public key ID, hash160 of the public key, of a public key whose signature is missing"},
              }},
             {RPCResult::Type::STR_HEX, "redeemscript", /*optional=*/true, "Hash160 of the redeem script that is missing"},
             {RPCResult::Type::STR_HEX, "witnessscript", /*optional=*/true, "SHA256 of the witness script that is missing"},
         }},
        {RPCResult::Type::STR, "next", /*optional=*/true, "Role of the next person that this input needs to go to"},
    };
}

// Used for missing public keys and missing signatures alike, as both are reported by key ID.
// HexStr writes the bytes in stored order.
UniValue KeyIdsToJson(const std::vector<CKeyID>& ids)
{
    UniValue list{UniValue::VARR};
    for (const CKeyID& id : ids) list.push_back(HexStr(id));
    return list;
}

// Turns one input's analysis into the object AnalyzeInputMembers documents. The first three
// members are written unconditionally; what is missing is gathered in a separate object first.
UniValue InputAnalysisToJson(const node::PSVTInputAnalysis& input)
{
    UniValue entry{UniValue::VOBJ};
    entry.pushKV("has_utxo", input.has_utxo);
    entry.pushKV("is_final", input.is_final);
    entry.pushKV("next", PSVTRoleName(input.next));
    UniValue missing{UniValue::VOBJ};
    if (!input.missing_pubkeys.empty()) missing.pushKV("pubkeys", KeyIdsToJson(input.missing_pubkeys));
    // A null hash means that no redeem script is missing; there is no separate flag. The witness
    // script on the next line follows the same convention, while the key lists signal the same by
    // being empty.
    if (!input.missing_redeem_script.IsNull()) missing.pushKV("redeemscript", HexStr(input.missing_redeem_script));
    if (!input.missing_witness_script.IsNull()) missing.pushKV("witnessscript", HexStr(input.missing_witness_script));
    if (!input.missing_sigs.empty()) missing.pushKV("signatures", KeyIdsToJson(input.missing_sigs));
    // This has to follow the four tests above, because it looks at what they collected. An input
    // that lacks nothing gets no "missing" member at all rather than an empty object.
    if (!missing.empty()) entry.pushKV("missing", std::move(missing));
    return entry;
}

} // namespace

namespace {

// Shared by the script members and the witness UTXO's scriptPubKey, so the list of type names
// comes from one place and follows GetAllOutputTypeNames.
std::string ScriptTypeText() { return "The type (one of: " + GetAllOutputTypeNames() + ")"; }

/** "asm", "hex" and "type" of a redeem or witness script; `what` is "redeem" or "witness". */
RPCResult ScriptMembersDoc(const std::string& key, const std::string& what)
{
    return {RPCResult::Type::OBJ, key, /*optional=*/true, "",
            {
                {RPCResult::Type::STR, "asm", "Disassembly of the " + what + " script"},
                {RPCResult::Type::STR_HEX, "hex", "The raw " + what + " script bytes, hex-encoded"},
                {RPCResult::Type::STR, "type", ScriptTypeText()},
            }};
}

// Documents the array DerivationsToJson produces. Inputs and outputs share the layout and differ
// only in the wording for the public key, which is why that text is a parameter.
RPCResult DerivationsDoc(const std::string& pubkey_text)
{
    return {RPCResult::Type::ARR, "vep32_derivs", /*optional=*/true, "",
            {
                {RPCResult::Type::OBJ, "", "",
                 {
                     {RPCResult::Type::STR, "pubkey", pubkey_text},
                     {RPCResult::Type::STR, "master_fingerprint", "The fingerprint of the master key"},
                     {RPCResult::Type::STR, "path", "The path"},
                 }},
            }};
}

// Documents TaprootDerivationsToJson. Unlike the plain derivations, each entry also has
// "leaf_hashes"; it is not optional because the array is written even when the key appears in no
// leaf.
RPCResult TaprootDerivationsDoc()
{
    return {RPCResult::Type::ARR, "taproot_vep32_derivs", /*optional=*/true, "",
            {
                {RPCResult::Type::OBJ, "", "",
                 {
                     {RPCResult::Type::STR, "pubkey", "The x-only public key this path corresponds to"},
                     {RPCResult::Type::STR, "master_fingerprint", "The fingerprint of the master key"},
                     {RPCResult::Type::STR, "path", "The path"},
                     {RPCResult::Type::ARR, "leaf_hashes", "The hashes of the leaves this pubkey appears in",
                      {
                          {RPCResult::Type::STR_HEX, "hash", "The hash of a leaf this pubkey appears in"},
                      }},
                 }},
            }};
}

// The caller chooses optional to match how the member is written. DecodePsvtToJson writes the
// global map even when it is empty, so it passes false there; input and output maps are left out
// when empty and are documented with true.
RPCResult UnknownDoc(bool optional, const std::string& text)
{
    return {RPCResult::Type::OBJ_USER_KEYS, "unknown", optional, text,
            {
                {RPCResult::Type::STR_HEX, "key", "(key-value pair) An unknown key-value pair"},
            }};
}

// Matches ProprietaryToJson member for member. As with UnknownDoc, optional is false for the
// global list, which is written even when empty, and true for the lists of inputs and outputs.
RPCResult ProprietaryDoc(bool optional, const std::string& text)
{
    return {RPCResult::Type::ARR, "proprietary", optional, text,
            {
                {RPCResult::Type::OBJ, "", "",
                 {
                     {RPCResult::Type::STR_HEX, "identifier", "The hex string for the proprietary identifier"},
                     {RPCResult::Type::NUM, "subtype", "The number for the subtype"},
                     {RPCResult::Type::STR_HEX, "key", "The hex for the key"},
                     {RPCResult::Type::STR_HEX, "value", "The hex for the value"},
                 }},
            }};
}

// One layout for the four preimage maps of an input, which differ only in the hash function named
// by the key. The shape is what PreimagesToJson writes: hash in hex as the member name, preimage
// in hex as its value.
RPCResult PreimagesDoc(const std::string& key)
{
    return {RPCResult::Type::OBJ_USER_KEYS, key, /*optional=*/true, "",
            {
                {RPCResult::Type::STR, "hash", "The hash and preimage that corresponds to it."},
            }};
}

// The documented form of what InputToJson and TaprootInputToJson write, so the three have to
// change together. Each member of an input is optional, because those functions skip a field that
// is not set; an input with nothing filled in decodes to an empty object.
RPCResult BuildInputsDoc()
{
    return {RPCResult::Type::ARR, "inputs", "",
            {
                {RPCResult::Type::OBJ, "", "",
                 {
                     {RPCResult::Type::OBJ, "non_witness_utxo", /*optional=*/true, "Decoded network transaction for non-witness UTXOs",
                      {
                          {RPCResult::Type::ELLIPSIS, "", ""},
                      }},
                     {RPCResult::Type::OBJ, "witness_utxo", /*optional=*/true, "Transaction output for witness UTXOs",
                      {
                          {RPCResult::Type::NUM, "amount", "The value in " + CURRENCY_UNIT},
                          {RPCResult::Type::OBJ, "scriptPubKey", "",
                           {
                               {RPCResult::Type::STR, "asm", "Disassembly of the output script"},
                               {RPCResult::Type::STR, "desc", "Inferred descriptor for the script"},
                               {RPCResult::Type::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
                               {RPCResult::Type::STR, "address", /*optional=*/true, "The Tarnwick address (only if a well-defined address exists)"},
                               {RPCResult::Type::STR, "type", ScriptTypeText()},
                           }},
                      }},
                     {RPCResult::Type::OBJ_USER_KEYS, "partial_signatures", /*optional=*/true, "",
                      {
                          {RPCResult::Type::STR, "pubkey", "The public key and signature that corresponds to it."},
                      }},
                     {RPCResult::Type::STR, "sighash", /*optional=*/true, "The sighash type to be used"},
                     ScriptMembersDoc("redeem_script", "redeem"),
                     ScriptMembersDoc("witness_script", "witness"),
                     DerivationsDoc("The public key with the derivation path as the value."),
                     {RPCResult::Type::OBJ, "final_scriptSig", /*optional=*/true, "",
                      {
                          {RPCResult::Type::STR, "asm", "Disassembly of the final signature script"},
                          {RPCResult::Type::STR_HEX, "hex", "The raw final signature script bytes, hex-encoded"},
                      }},
                     {RPCResult::Type::ARR, "final_scriptwitness", /*optional=*/true, "",
                      {
                          {RPCResult::Type::STR_HEX, "", "hex-encoded witness data (if any)"},
                      }},
                     PreimagesDoc("ripemd160_preimages"),
                     PreimagesDoc("sha256_preimages"),
                     PreimagesDoc("hash160_preimages"),
                     PreimagesDoc("hash256_preimages"),
                     {RPCResult::Type::STR_HEX, "taproot_key_path_sig", /*optional=*/true, "hex-encoded signature for the Taproot key path spend"},
                     {RPCResult::Type::ARR, "taproot_script_path_sigs", /*optional=*/true, "",
                      {
                          {RPCResult::Type::OBJ, "signature", /*optional=*/true, "The signature for the pubkey and leaf hash combination",
                           {
                               {RPCResult::Type::STR, "pubkey", "The x-only pubkey for this signature"},
                               {RPCResult::Type::STR, "leaf_hash", "The leaf hash for this signature"},
                               {RPCResult::Type::STR, "sig", "The signature itself"},
                           }},
                      }},
                     {RPCResult::Type::ARR, "taproot_scripts", /*optional=*/true, "",
                      {
                          {RPCResult::Type::OBJ, "", "",
                           {
                               {RPCResult::Type::STR_HEX, "script", "A leaf script"},
                               {RPCResult::Type::NUM, "leaf_ver", "The version number for the leaf script"},
                               {RPCResult::Type::ARR, "control_blocks", "The control blocks for this script",
                                {
                                    {RPCResult::Type::STR_HEX, "control_block", "A hex-encoded control block for this script"},
                                }},
                           }},
                      }},
                     TaprootDerivationsDoc(),
                     {RPCResult::Type::STR_HEX, "taproot_internal_key", /*optional=*/true, "The hex-encoded Taproot x-only internal key"},
                     {RPCResult::Type::STR_HEX, "taproot_merkle_root", /*optional=*/true, "The hex-encoded Taproot merkle root"},
                     UnknownDoc(/*optional=*/true, "The unknown input fields"),
                     ProprietaryDoc(/*optional=*/true, "The input proprietary map"),
                 }},
            }};
}

// The counterpart of BuildInputsDoc for OutputToJson. The members are again all optional, and an
// output about which the PSVT records nothing is shown as an empty object.
RPCResult BuildOutputsDoc()
{
    return {RPCResult::Type::ARR, "outputs", "",
            {
                {RPCResult::Type::OBJ, "", "",
                 {
                     ScriptMembersDoc("redeem_script", "redeem"),
                     ScriptMembersDoc("witness_script", "witness"),
                     DerivationsDoc("The public key this path corresponds to"),
                     {RPCResult::Type::STR_HEX, "taproot_internal_key", /*optional=*/true, "The hex-encoded Taproot x-only internal key"},
                     {RPCResult::Type::ARR, "taproot_tree", /*optional=*/true, "The tuples that make up the Taproot tree, in depth first search order",
                      {
                          {RPCResult::Type::OBJ, "tuple", /*optional=*/true, "A single leaf script in the taproot tree",
                           {
                               {RPCResult::Type::NUM, "depth", "The depth of this element in the tree"},
                               {RPCResult::Type::NUM, "leaf_ver", "The version of this leaf"},
                               {RPCResult::Type::STR, "script", "The hex-encoded script itself"},
                           }},
                      }},
                     TaprootDerivationsDoc(),
                     UnknownDoc(/*optional=*/true, "The unknown output fields"),
                     ProprietaryDoc(/*optional=*/true, "The output proprietary map"),
                 }},
            }};
}

} // namespace

// The description is built on the first call and kept for the rest of the program. Initialization
// of a function-local static is thread-safe in C++, and the returned reference stays valid after
// the call. It sits outside the unnamed namespace, so it has external linkage and can be used
// beyond this file.
const RPCResult& DecodePsvtInputsResultDoc()
{
    static const RPCResult doc{BuildInputsDoc()};
    return doc;
}

// Same arrangement as DecodePsvtInputsResultDoc: built once on first use, then handed out by
// reference.
const RPCResult& DecodePsvtOutputsResultDoc()
{
    static const RPCResult doc{BuildOutputsDoc()};
    return doc;
}

namespace {

/** Eight lowercase hex digits, first fingerprint byte first. */
std::string FingerprintHex(const KeyOriginInfo& origin) { return HexStr(std::span{origin.fingerprint}); }

// Used for the global, input and output records. The records come from a set, so they appear in
// the set's order, not in an order chosen here. An empty set gives an empty array; leaving the
// member out is the caller's decision.
UniValue ProprietaryToJson(const std::set<PSVTProprietary>& records)
{
    UniValue list{UniValue::VARR};
    for (const PSVTProprietary& record : records) {
        UniValue entry{UniValue::VOBJ};
        entry.pushKV("identifier", HexStr(record.identifier));
        entry.pushKV("subtype", record.subtype);
        entry.pushKV("key", HexStr(record.key));
        entry.pushKV("value", HexStr(record.value));
        list.push_back(std::move(entry));
    }
    return list;
}

// Keys and values are printed as raw hex because their meaning is not known here. Distinct map
// keys give distinct hex strings, so no member overwrites another.
UniValue UnknownToJson(const PSVTUnknownMap& records)
{
    UniValue object{UniValue::VOBJ};
    for (const auto& [key, value] : records) object.pushKV(HexStr(key), HexStr(value));
    return object;
}

// A template because the preimage maps may be keyed by different hash types. It needs no more than
// a map whose keys and values HexStr accepts.
template <typename Map>
UniValue PreimagesToJson(const Map& preimages)
{
    UniValue object{UniValue::VOBJ};
    for (const auto& [hash, preimage] : preimages) object.pushKV(HexStr(hash), HexStr(preimage));
    return object;
}

// Used for redeem and witness scripts. The address is switched off, which leaves the "asm", "hex"
// and "type" members that ScriptMembersDoc lists.
UniValue ScriptWithTypeToJson(const CScript& script)
{
    UniValue object{UniValue::VOBJ};
    ScriptToJsonObject(script, object, /*with_hex=*/true, /*with_address=*/false);
    return object;
}

// Writes one array entry per public key, in the map's key order. The origin supplies both the
// master fingerprint and the path; apostrophe=false selects the notation that does not mark
// hardened steps with an apostrophe.
UniValue DerivationsToJson(const std::map<CPubKey, KeyOriginInfo>& derivs)
{
    UniValue list{UniValue::VARR};
    for (const auto& [pubkey, origin] : derivs) {
        UniValue entry{UniValue::VOBJ};
        entry.pushKV("pubkey", HexStr(pubkey));
        entry.pushKV("master_fingerprint", FingerprintHex(origin));
        entry.pushKV("path", WriteHdKeypath(origin.path, /*apostrophe=*/false));
        list.push_back(std::move(entry));
    }
    return list;
}

// The map value is a pair: first holds the hashes of the leaves that use the key, second the key's
// origin. Fingerprint and path come from the latter, exactly as in DerivationsToJson.
UniValue TaprootDerivationsToJson(const std::map<XOnlyPubKey, TaprootKeyOrigin>& derivs)
{
    UniValue list{UniValue::VARR};
    for (const auto& [xonly, leaves_origin] : derivs) {
        UniValue entry{UniValue::VOBJ};
        entry.pushKV("pubkey", HexStr(xonly));
        entry.pushKV("master_fingerprint", FingerprintHex(leaves_origin.second));
        entry.pushKV("path", WriteHdKeypath(leaves_origin.second.path, /*apostrophe=*/false));
        UniValue leaf_hashes{UniValue::VARR};
        // HexStr prints the hash bytes in stored order. GetHex on a uint256 would print them
        // reversed, as is usual for transaction ids, so the two must not be swapped here without
        // changing the output.
        for (const uint256& leaf : leaves_origin.first) leaf_hashes.push_back(HexStr(leaf));
        entry.pushKV("leaf_hashes", std::move(leaf_hashes));
        list.push_back(std::move(entry));
    }
    return list;
}

// Shared by the PSVT's own transaction and by an input's whole previous transaction.
// with_hex=false leaves out the raw serialization and keeps only the decoded fields.
UniValue TxDetailsToJson(const CTransaction& tx)
{
    UniValue object{UniValue::VOBJ};
    TxToUniv(tx, /*block_id=*/uint256{}, object, /*with_hex=*/false);
    return object;
}

/** A running money total that gives up, for good, at the first amount or sum outside the money range. */
class MoneyTotal
{
public:
    // The amount is tested before the sum is formed, and the order matters: m_total is already
    // within the money range, so adding another value within it cannot overflow a 64-bit integer.
    // If the limit is M and the total is M - 1, adding 2 invalidates the total, while adding 1 is
    // still accepted.
    void Add(CAmount amount)
    {
        // Once the total is invalid, later amounts are ignored, so it cannot become valid again
        // through smaller or negative values.
        if (!m_valid) return;
        if (!MoneyRange(amount) || !MoneyRange(m_total + amount)) {
            m_valid = false;
            return;
        }
        m_total += amount;
    }
    // For an amount that is not known at all, such as an input without a UTXO. It has the same
    // lasting effect as an amount out of range.
    void Invalidate() { m_valid = false; }
    bool Valid() const { return m_valid; }
    // Meaningful only while Valid returns true. After a failure it still holds the sum from before
    // the failing amount, so callers have to test Valid first.
    CAmount Total() const { return m_total; }

private:
    // Stays within the money range at all times: it starts at 0, and Add stores a new sum only
    // after checking it.
    CAmount m_total{0};
    bool m_valid{true};
};

/** The input's spent amount, the whole previous transaction's first: nothing when neither UTXO is given. */
std::optional<CAmount> SpentAmount(const PSVTInput& input, const CTxIn& txin)
{
    // An index past the last output makes at() throw instead of reading outside the vector. The
    // whole transaction is asked first, so when both forms are present the witness UTXO's amount
    // is not consulted.
    if (input.non_witness_utxo) return input.non_witness_utxo->vout.at(txin.prevout.n).nValue;
    // A null output is how the record says that no witness UTXO was given; its amount must not be
    // taken for a real one.
    if (!input.witness_utxo.IsNull()) return input.witness_utxo.nValue;
    return std::nullopt;
}

// Adds the Taproot members to an object already begun by InputToJson. The object is taken by value
// and returned, so the caller moves it in and assigns the result back, and the members keep their
// place between the preimages and the proprietary records.
UniValue TaprootInputToJson(const PSVTInput& input, UniValue in)
{
    if (!input.taproot_key_path_sig.empty()) in.pushKV("taproot_key_path_sig", HexStr(input.taproot_key_path_sig));
    if (!input.taproot_script_path_sigs.empty()) {
        UniValue sigs{UniValue::VARR};
        // Signatures are keyed by a pair of x-only key and leaf hash, since one key may sign for
        // several leaves. Each pair becomes an entry of its own: one key with two leaves gives two
        // entries with the same "pubkey".
        for (const auto& [key_leaf, sig] : input.taproot_script_path_sigs) {
            UniValue entry{UniValue::VOBJ};
            entry.pushKV("pubkey", HexStr(key_leaf.first));
            entry.pushKV("leaf_hash", HexStr(key_leaf.second));
            entry.pushKV("sig", HexStr(sig));
            sigs.push_back(std::move(entry));
        }
        in.pushKV("taproot_script_path_sigs", std::move(sigs));
    }
    if (!input.taproot_scripts.empty()) {
        UniValue scripts{UniValue::VARR};
        // The map key is the pair of script and leaf version, and the value holds the control
        // blocks. A script placed at two positions in the tree has two control blocks, so they are
        // listed as an array under a single script entry.
        for (const auto& [leaf, control_blocks] : input.taproot_scripts) {
            UniValue entry{UniValue::VOBJ};
            entry.pushKV("script", HexStr(leaf.first));
            entry.pushKV("leaf_ver", leaf.second);
            UniValue blocks{UniValue::VARR};
            for (const std::vector<unsigned char>& block : control_blocks) blocks.push_back(HexStr(block));
            entry.pushKV("control_blocks", std::move(blocks));
            scripts.push_back(std::move(entry));
        }
        in.pushKV("taproot_scripts", std::move(scripts));
    }
    if (!input.taproot_vep32_derivs.empty()) in.pushKV("taproot_vep32_derivs", TaprootDerivationsToJson(input.taproot_vep32_derivs));
    if (!input.taproot_internal_key.IsNull()) in.pushKV("taproot_internal_key", HexStr(input.taproot_internal_key));
    if (!input.taproot_merkle_root.IsNull()) in.pushKV("taproot_merkle_root", HexStr(input.taproot_merkle_root));
    return in;
}

// Writes just the fields the record has, in a fixed order, and delegates the Taproot part. It only
// reports: a record with both kinds of UTXO shows both, and nothing is compared or verified here.
UniValue InputToJson(const PSVTInput& input)
{
    UniValue in{UniValue::VOBJ};
    if (!input.witness_utxo.IsNull()) {
        UniValue utxo{UniValue::VOBJ};
        utxo.pushKV("amount", AmountToJson(input.witness_utxo.nValue));
        UniValue script{UniValue::VOBJ};
        // This is an output script, so the address is asked for as well. The redeem and witness
        // scripts further down go through ScriptWithTypeToJson, which leaves it out.
        ScriptToJsonObject(input.witness_utxo.scriptPubKey, script, /*with_hex=*/true, /*with_address=*/true);
        utxo.pushKV("scriptPubKey", std::move(script));
        in.pushKV("witness_utxo", std::move(utxo));
    }
    if (input.non_witness_utxo) in.pushKV("non_witness_utxo", TxDetailsToJson(*input.non_witness_utxo));
    if (!input.partial_signatures.empty()) {
        UniValue sigs{UniValue::VOBJ};
        // The map is keyed by an id, but the public key needed for the output is stored beside the
        // signature in the value. The JSON member name is therefore taken from the value, and id
        // is not printed.
        for (const auto& [id, pubkey_sig] : input.partial_signatures) {
            sigs.pushKV(HexStr(pubkey_sig.first), HexStr(pubkey_sig.second));
        }
        in.pushKV("partial_signatures", std::move(sigs));
    }
    // The name lookup takes one byte, so the stored number is masked to its low eight bits first.
    // A stored 1 stays 1 and is named as ALL; a stored 0x181 would be looked up as 0x81.
    if (input.sighash) in.pushKV("sighash", SighashToName(static_cast<unsigned char>(*input.sighash & 0xff)));
    if (!input.redeem_script.empty()) in.pushKV("redeem_script", ScriptWithTypeToJson(input.redeem_script));
    if (!input.witness_script.empty()) in.pushKV("witness_script", ScriptWithTypeToJson(input.witness_script));
    if (!input.vep32_derivs.empty()) in.pushKV("vep32_derivs", DerivationsToJson(input.vep32_derivs));
    if (!input.final_scriptSig.empty()) {
        UniValue script_sig{UniValue::VOBJ};
        // With decode_sighash the type byte at the end of a signature is shown by name in the
        // text. The "hex" member beside it keeps the exact bytes.
        script_sig.pushKV("asm", ScriptToAsmText(input.final_scriptSig, /*decode_sighash=*/true));
        script_sig.pushKV("hex", HexStr(input.final_scriptSig));
        in.pushKV("final_scriptSig", std::move(script_sig));
    }
    // An empty stack is how an absent final witness is represented, so the member is left out in
    // that case. Otherwise the items are listed in stack order, and an item of zero length appears
    // as an empty string.
    if (!input.final_scriptwitness.stack.empty()) {
        UniValue stack{UniValue::VARR};
        for (const std::vector<unsigned char>& item : input.final_scriptwitness.stack) stack.push_back(HexStr(item));
        in.pushKV("final_scriptwitness", std::move(stack));
    }
    if (!input.ripemd160_preimages.empty()) in.pushKV("ripemd160_preimages", PreimagesToJson(input.ripemd160_preimages));
    if (!input.sha256_preimages.empty()) in.pushKV("sha256_preimages", PreimagesToJson(input.sha256_preimages));
    if (!input.hash160_preimages.empty()) in.pushKV("hash160_preimages", PreimagesToJson(input.hash160_preimages));
    if (!input.hash256_preimages.empty()) in.pushKV("hash256_preimages", PreimagesToJson(input.hash256_preimages));
    in = TaprootInputToJson(input, std::move(in));
    if (!input.proprietary.empty()) in.pushKV("proprietary", ProprietaryToJson(input.proprietary));
    if (!input.unknown.empty()) in.pushKV("unknown", UnknownToJson(input.unknown));
    return in;
}

// The output counterpart of InputToJson, again writing only what is set. The amount and the output
// script are not here: they belong to the unsigned transaction, which DecodePsvtToJson prints
// under "tx".
UniValue OutputToJson(const PSVTOutput& output)
{
    UniValue out{UniValue::VOBJ};
    if (!output.redeem_script.empty()) out.pushKV("redeem_script", ScriptWithTypeToJson(output.redeem_script));
    if (!output.witness_script.empty()) out.pushKV("witness_script", ScriptWithTypeToJson(output.witness_script));
    if (!output.vep32_derivs.empty()) out.pushKV("vep32_derivs", DerivationsToJson(output.vep32_derivs));
    if (!output.taproot_internal_key.IsNull()) out.pushKV("taproot_internal_key", HexStr(output.taproot_internal_key));
    if (!output.taproot_tree.empty()) {
        UniValue tree{UniValue::VARR};
        // The tuples must stay in their stored order, because the depths describe the tree only
        // when read in sequence: depths 1, 2, 2 mean one leaf on one side of the root and a pair
        // of leaves on the other. Sorting them would lose that shape.
        for (const auto& [depth, leaf_ver, script] : output.taproot_tree) {
            UniValue leaf{UniValue::VOBJ};
            leaf.pushKV("depth", depth);
            leaf.pushKV("leaf_ver", leaf_ver);
            leaf.pushKV("script", HexStr(script));
            tree.push_back(std::move(leaf));
        }
        out.pushKV("taproot_tree", std::move(tree));
    }
    if (!output.taproot_vep32_derivs.empty()) out.pushKV("taproot_vep32_derivs", TaprootDerivationsToJson(output.taproot_vep32_derivs));
    if (!output.proprietary.empty()) out.pushKV("proprietary", ProprietaryToJson(output.proprietary));
    if (!output.unknown.empty()) out.pushKV("unknown", UnknownToJson(output.unknown));
    return out;
}

// Builds the whole reply of decodepsvt: first the transaction and the global fields, then inputs
// and outputs. The two totals are gathered in the same loops that print the records, and the fee
// is decided at the end.
UniValue DecodePsvtToJson(const PartiallySignedTransaction& psvt)
{
    UniValue result{UniValue::VOBJ};
    result.pushKV("tx", TxDetailsToJson(CTransaction{*psvt.tx}));

    UniValue xpubs{UniValue::VARR};
    for (const auto& [origin, keys] : psvt.global_xpubs) {
        for (const CExtPubKey& xpub : keys) {
            // The buffer has the exact size EncodeWithVersion fills: the network version bytes
            // followed by the key data. Base58 with a checksum then turns it into the usual text
            // form of an extended public key.
            unsigned char encoded[VEP32_EXTKEY_WITH_VERSION_SIZE];
            xpub.EncodeWithVersion(encoded);
            UniValue entry{UniValue::VOBJ};
            entry.pushKV("xpub", EncodeBase58WithChecksum(std::span{encoded}));
            entry.pushKV("master_fingerprint", FingerprintHex(origin));
            entry.pushKV("path", WriteHdKeypath(origin.path, /*apostrophe=*/false));
            xpubs.push_back(std::move(entry));
        }
    }
    // The global members are written even when they hold nothing, and the result description lists
    // them as required. Skipping empty ones, as inputs and outputs do, would contradict it.
    result.pushKV("global_xpubs", std::move(xpubs));
    result.pushKV("psvt_version", psvt.GetVersion());
    result.pushKV("proprietary", ProprietaryToJson(psvt.proprietary));
    result.pushKV("unknown", UnknownToJson(psvt.unknown));

    MoneyTotal inputs_total;
    UniValue inputs{UniValue::VARR};
    // psvt.inputs and tx->vin are parallel: record i describes input i. The outpoint is needed as
    // well as the record, because SpentAmount uses its index to pick the output of a whole
    // previous transaction.
    for (size_t i{0}; i < psvt.inputs.size(); ++i) {
        inputs.push_back(InputToJson(psvt.inputs[i]));
        const std::optional<CAmount> spent{SpentAmount(psvt.inputs[i], psvt.tx->vin[i])};
        if (spent) {
            inputs_total.Add(*spent);
        } else {
            // One unknown amount makes the input sum, and so the fee, unknowable. The loop still
            // goes on, because the remaining inputs have to be printed.
            inputs_total.Invalidate();
        }
    }
    result.pushKV("inputs", std::move(inputs));

    MoneyTotal outputs_total;
    UniValue outputs{UniValue::VARR};
    for (size_t i{0}; i < psvt.outputs.size(); ++i) {
        outputs.push_back(OutputToJson(psvt.outputs[i]));
        // The amount comes from the transaction, not from the record, which does not carry it.
        // Amounts out of range only suppress the fee; the output itself is still shown.
        outputs_total.Add(psvt.tx->vout[i].nValue);
    }
    result.pushKV("outputs", std::move(outputs));
    // The fee appears only when each spent amount is known and both sums stayed in range. Inputs
    // of 70000 and 50000 units with outputs of 110000 give a fee of 10000. The difference is not
    // clamped, so outputs larger than the inputs show as a negative fee.
    if (inputs_total.Valid() && outputs_total.Valid()) {
        result.pushKV("fee", AmountToJson(inputs_total.Total() - outputs_total.Total()));
    }
    return result;
}


/** The caller's previous transactions by txid; -22 on a txid given twice, whether or not any input spends it. */
std::map<Txid, CTransactionRef> IndexPrevTxs(const std::vector<CTransactionRef>& prev_txs)
{
    // Keyed by txid so that AttachPrevTxs can look up an input's outpoint directly. A txid does
    // not cover witness data, so the same transaction given with and without its witness counts as
    // given twice.
    std::map<Txid, CTransactionRef> by_txid;
    for (const CTransactionRef& tx : prev_txs) {
        // emplace leaves the map unchanged when the key exists and says so in second. This reports
        // the repetition instead of silently keeping the first copy.
        if (!by_txid.emplace(tx->GetHash(), tx).second) {
            throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR, strprintf("Duplicate txids in prev_txs %s", tx->GetHash().GetHex()));
        }
    }
    return by_txid;
}

/** The whole previous transaction from the index or the pool, or null; one short of the spent output is not used. */
CTransactionRef FindPrevTxOnNode(const node::NodeContext& node, const COutPoint& prevout)
{
    CTransactionRef tx;
    uint256 block_hash;
    // The index is optional, so its pointer is tested before the search. After a failed search tx
    // is cleared explicitly, which makes the pool lookup depend on nothing the search may have
    // left in it.
    if (!(g_tx_index && g_tx_index->FindTx(prevout.hash.ToUint256(), block_hash, tx))) tx = nullptr;
    // The pool is the second source and covers transactions that are not yet in a block. It may be
    // absent too, in which case tx stays null and the caller falls back to the UTXO set.
    if (!tx && node.mempool) tx = node.mempool->get(prevout.hash);
    // A record whose previous transaction lacks the spent output is one the PSVT reader refuses; the
    // input is left to the UTXO-set pass instead.
    if (tx && prevout.n >= tx->vout.size()) return nullptr;
    return tx;
}

/** First pass: whole previous transactions, caller's first; the outpoints still unresolved are returned. */
std::map<COutPoint, Coin> AttachPrevTxs(const node::NodeContext& node, PartiallySignedTransaction& psvt,
                                        const std::map<Txid, CTransactionRef>& prev_txs)
{
    // Collects the outpoints for AttachCoins. The Coin values are empty at this stage; the keys
    // alone say what has to be looked up.
    std::map<COutPoint, Coin> coins;
    for (size_t i{0}; i < psvt.tx->vin.size(); ++i) {
        PSVTInput& record{psvt.inputs.at(i)};
        // A previous transaction already in the PSVT is kept, even if the caller passed one with
        // the same txid. Such an input needs no lookup and does not enter the returned map.
        if (record.non_witness_utxo) continue;
        const COutPoint& prevout{psvt.tx->vin[i].prevout};
        if (const auto given{prev_txs.find(prevout.hash)}; given != prev_txs.end()) {
            // A transaction from the caller that is too short is an error, while one found on the
            // node is just passed over, as FindPrevTxOnNode returns null for it. With two outputs,
            // index 1 is accepted and index 2 throws.
            if (prevout.n >= given->second->vout.size()) {
                throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR, strprintf("Previous tx has too few outputs for PSVT input %s",
                                                                            given->second->GetHash().GetHex()));
            }
            record.non_witness_utxo = given->second;
        } else if (CTransactionRef found{FindPrevTxOnNode(node, prevout)}) {
            record.non_witness_utxo = std::move(found);
        } else {
            // Neither the caller nor the node had the whole transaction. The outpoint is queued
            // for the single UTXO-set lookup instead of being searched for here, one input at a
            // time.
            coins.emplace(prevout, Coin{});
        }
    }
    return coins;
}

/** Second pass: the spent outputs from the UTXO set in one lookup; only those spent through the witness are kept. */
void AttachCoins(const node::NodeContext& node, PartiallySignedTransaction& psvt, std::map<COutPoint, Coin>& coins,
                 const SigningProvider& provider)
{
    // With each input already resolved there is nothing to look up, so the UTXO set is not
    // touched.
    if (coins.empty()) return;
    // The coins are filled in place, under the outpoints that AttachPrevTxs put in the map.
    node::FindCoins(node, coins);
    for (size_t i{0}; i < psvt.tx->vin.size(); ++i) {
        PSVTInput& record{psvt.inputs.at(i)};
        if (record.non_witness_utxo) continue;
        const auto coin{coins.find(psvt.tx->vin[i].prevout)};
        // An outpoint that was not found still has its empty Coin, and an empty Coin counts as
        // spent, so this test covers both unknown and spent outputs. The input then simply stays
        // without a UTXO.
        if (coin == coins.end() || coin->second.IsSpent()) continue;
        // The output alone is enough only for witness spends, whose signatures commit to the
        // amount; an older style input needs the whole previous transaction and is left as it is.
        // The provider is passed because a script-hash output reveals a witness program only once
        // its redeem script is known.
        if (IsSegWitOutput(provider, coin->second.out.scriptPubKey)) record.witness_utxo = coin->second.out;
    }
}

/** The inputs one update finished, and the spent outputs their final scripts were checked against. */
struct FinishedInputs {
    std::vector<bool> checked; //!< by input: final scripts written, and verified as they were built, by this update
    // The outputs that checked refers to. FinalizeAndExtractCopy compares them with what the PSVT
    // says later, because a verification result holds only for the same amounts and scripts.
    std::vector<CTxOut> spent_outputs;
};

/**
 * The PSVT in text, with the spent outputs the node knows attached, every unsigned input signed as far
 * as the provider allows, the outputs updated and the unneeded previous transactions dropped. Errors
 * (-22) for a text that is no PSVT and for faulty caller transactions; nothing else fails. With
 * finished, says which inputs it finished. mldsa_keys and pubkeys_from_keys pass on to the signer what
 * the call learnt while building provider (see SignPSVTInput).
 */
PartiallySignedTransaction UpdatePSVTFromNode(const std::string& text, const std::any& context, const SigningProvider& provider,
                                              int sighash_type, const std::vector<CTransactionRef>& prev_txs, bool finalize,
                                              FinishedInputs* finished = nullptr, MldsaKeyCache* mldsa_keys = nullptr,
                                              bool pubkeys_from_keys = false)
{
    // The text is decoded before anything else, so a malformed PSVT is reported without waiting
    // for the index or touching node state.
    PartiallySignedTransaction psvt{DecodePsvtArg(text)};
    // Waited for without any lock held: the queued notifications it waits on may take them. An index
    // still in its initial sync answers at once.
    if (g_tx_index) (void)g_tx_index->BlockUntilSyncedToCurrentChain();
    const node::NodeContext& node{EnsureAnyNodeContext(context)};

    // The caller's list is checked for duplicates before any input is looked at, so the error does
    // not depend on which inputs the PSVT has.
    const std::map<Txid, CTransactionRef> by_txid{IndexPrevTxs(prev_txs)};
    std::map<COutPoint, Coin> coins{AttachPrevTxs(node, psvt, by_txid)};
    AttachCoins(node, psvt, coins, provider);

    // Computed after both passes, since it takes in the spent outputs they attached. Computed
    // earlier, it would lack their amounts and scripts, and signatures that commit to them could
    // not be made or checked.
    const PrecomputedTransactionData txdata{PrecomputePSVTData(psvt)};
    // The caller's struct is replaced as a whole: each flag starts as false, and the spent outputs
    // are the very ones the signer uses below. Inputs skipped by the loop keep false.
    if (finished) *finished = {std::vector<bool>(psvt.tx->vin.size(), false), txdata.m_spent_outputs};
    for (size_t i{0}; i < psvt.tx->vin.size(); ++i) {
        // An input that arrives with final scripts is not signed again. Its checked flag stays
        // false, so FinalizeAndExtractCopy still verifies it rather than relying on what the PSVT
        // brought along.
        if (psvt.inputs.at(i).IsSigned()) continue;
        // An input that cannot be signed or completed stays as it is: the reply says what is missing.
        (void)SignPSVTInput(provider, psvt, static_cast<int>(i), &txdata, sighash_type, /*out_sigdata=*/nullptr, finalize, mldsa_keys,
                            pubkeys_from_keys);
        // Final scripts are only written once the whole spend verified against txdata.
        if (finished) finished->checked[i] = psvt.inputs[i].IsSigned();
    }
    // Outputs need no signature; this adds what the provider knows about their scripts and keys.
    // It is done for each output, whether or not the inputs could be signed.
    for (size_t i{0}; i < psvt.tx->vout.size(); ++i) UpdatePSVTOutput(provider, psvt, static_cast<int>(i));
    // Runs last so that the whole previous transactions are still present while the inputs are
    // signed. It is given SIGHASH_ALL here, whatever sighash_type the caller chose for signing.
    RemoveUnneededPrevTransactions(psvt, /*sighash_type=*/SIGHASH_ALL);
    return psvt;
}

/** Every scan object's keys and scripts (and with expand_priv its private keys) in one provider; the
 *  ML-DSA keys built on the way go into mldsa_keys, when given. */
FlatSigningProvider ProviderFromScanObjects(const UniValue& descriptors, bool expand_priv, MldsaKeyCache* mldsa_keys = nullptr)
{
    // One provider collects the results of all scan objects, so a key from one descriptor can
    // serve a script from another. An omitted list gives an empty provider, with which an update
    // can still attach UTXOs.
    FlatSigningProvider provider;
    if (descriptors.isNull()) return provider;
    for (const UniValue& scanobject : descriptors.get_array().get_values()) {
        (void)ScriptsFromScanObject(scanobject, provider, expand_priv, mldsa_keys);
    }
    return provider;
}

/**
 * FinalizeAndExtractPSVT of a copy, without verifying again the inputs the update has just finished over
 * the same spent outputs (a second check of each signature would double the cost of the command).
 * Every other input is finalized and checked as FinalizePSVT does; when there is none, nothing is copied.
 */
bool FinalizeAndExtractCopy(const PartiallySignedTransaction& psvt, const FinishedInputs& finished, CMutableTransaction& mtx)
{
    // The spent outputs as the record gives them now, all of them or none, as precomputed data takes them.
    std::vector<CTxOut> spent(psvt.tx->vin.size());
    // Set to false at the first input without a UTXO, which also ends the loop. A partly filled
    // vector is not used afterwards, because the next test leaves the function in that case.
    bool have_all{true};
    for (size_t i{0}; i < spent.size() && have_all; ++i) have_all = psvt.GetInputUTXO(spent[i], static_cast<int>(i));
    // The flags in finished hold only if the outputs are the ones the update verified against. If
    // one is missing or differs, the flags are disregarded and the ordinary path finalizes and
    // verifies the whole PSVT.
    if (!have_all || spent != finished.spent_outputs) {
        PartiallySignedTransaction psvtx_copy{psvt};
        // Finalizing writes into the PSVT it is given, hence the copy. The caller's PSVT, whose
        // text is already in its reply, stays unchanged.
        return FinalizeAndExtractPSVT(psvtx_copy, mtx);
    }
    // The update verified each input itself, so all that remains is to put the final scripts into
    // the transaction. all_of is true for an empty list, so a PSVT without inputs also takes this
    // way.
    if (std::all_of(finished.checked.begin(), finished.checked.end(), [](bool checked) { return checked; })) {
        mtx = TransactionWithFinalScripts(psvt);
        return true;
    }
    PartiallySignedTransaction psvtx_copy{psvt};
    PrecomputedTransactionData txdata;
    // spent is moved because it is not needed again. force makes the hashes be computed even
    // though the unsigned transaction carries no witness that would show they are needed.
    txdata.Init(*psvtx_copy.tx, std::move(spent), /*force=*/true);
    bool complete{true};
    for (size_t i{0}; i < psvtx_copy.tx->vin.size(); ++i) {
        // Only the unverified inputs go on to SignPSVTInput. With flags true, false, true, the
        // second input alone is processed, and the other two keep the final scripts from the
        // update.
        if (finished.checked.at(i)) continue;
        // The empty provider holds no keys, so no new signature can arise: the call can only
        // complete and check what the record already has. One failure makes complete false for
        // good, but the loop still handles the inputs after it.
        complete &= SignPSVTInput(EmptySigningProvider, psvtx_copy, static_cast<int>(i), &txdata, SIGHASH_ALL, nullptr, /*finalize=*/true);
    }
    // On failure mtx is left as the caller passed it, so its content must not be used after a
    // false return.
    if (!complete) return false;
    mtx = TransactionWithFinalScripts(psvtx_copy);
    return true;
}

// The two alternatives for one element of a descriptor array: the bare descriptor text, or an
// object that adds a range. Both utxoupdatepsvt and descriptorprocesspsvt use it, so their help
// stays the same.
std::vector<RPCArg> DescriptorArgElements()
{
    return {
        {"", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "An output descriptor"},
        {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "An object with an output descriptor and extra information",
         {
             {"desc", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "An output descriptor"},
             {"range", RPCArg::Type::RANGE, RPCArg::Default{1000}, "Up to what index HD chains should be explored (either end or [begin,end])"},
         }},
    };
}

// Used as a positional argument by utxoupdatepsvt and as an entry of the options object by
// descriptorprocesspsvt. Both parse the value with ParseTxHexArray.
RPCArg PrevTxsArg()
{
    return {"prevtxs", RPCArg::Type::ARR, RPCArg::Presence::MAY_OMIT, "An array of dependant serialized transactions as hex",
            {
                {"", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "A serialized previous transaction in hex"},
            }};
}

/** What descriptorprocesspsvt's third to fifth arguments settle. */
struct ProcessOptions {
    // 0 means that the caller named no type. The help gives the effect as DEFAULT for Taproot and
    // ALL otherwise. The other defaults here likewise apply when an argument is left out.
    int sighash_type{0};
    bool vep32derivs{true};
    bool finalize{true};
    // Filled from the options object alone; the positional form has no place for previous
    // transactions and leaves this empty.
    std::vector<CTransactionRef> prev_txs;
};

/** The positional form (a sighash name or null, then two flags) or the options object, checked strictly. */
ProcessOptions ParseProcessOptions(const RPCHelpMan& self, const JSONRPCRequest& request)
{
    ProcessOptions options;
    const UniValue& third{request.params[2]};
    // The type of the third argument decides which form the call uses. An omitted argument reads
    // as null, which is not an object, and so counts as the positional form with its default.
    if (!third.isObject()) {
        // Both null and a sighash name arrive here. When the parser yields no type, value_or
        // supplies 0, the value that stands for no choice.
        options.sighash_type = ParseSighashArg(third).value_or(0);
        if (!request.params[3].isNull()) options.vep32derivs = request.params[3].get_bool();
        if (!request.params[4].isNull()) options.finalize = request.params[4].get_bool();
        return options;
    }
    // strict refuses a key that is not in the list, so a misspelt option gives an error instead of
    // being ignored. allow_null lets keys be absent, and the exists tests below then leave the
    // defaults in place.
    CheckJsonObjectTypes(third,
                         {
                             {"vep32derivs", UniValueType(UniValue::VBOOL)},
                             {"finalize", UniValueType(UniValue::VBOOL)},
                             {"prevtxs", UniValueType(UniValue::VARR)},
                             {"sighashtype", UniValueType(UniValue::VSTR)},
                         },
                         /*allow_null=*/true, /*strict=*/true);
    if (third.exists("vep32derivs")) options.vep32derivs = third["vep32derivs"].get_bool();
    if (third.exists("finalize")) options.finalize = third["finalize"].get_bool();
    if (third.exists("prevtxs")) options.prev_txs = ParseTxHexArray(third["prevtxs"]);
    if (third.exists("sighashtype")) options.sighash_type = ParseSighashArg(third["sighashtype"]).value_or(0);
    // The flags come either in the object or as positions 4 and 5, never both.
    if (request.params.size() > 3) throw std::runtime_error(self.ToString());
    return options;
}

} // namespace

// Reads its one argument and formats it, with no state in between. The input and output parts of
// the description come from the shared documents, which have to match the members InputToJson and
// OutputToJson write.
RPCHelpMan decodepsvt()
{
    return RPCHelpMan{
        "decodepsvt",
        "Return a JSON object representing the serialized, base64-encoded partially signed Tarnwick transaction.",
        {
            {"psvt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The PSVT base64 string"},
        },
        std::vector<RPCResult>{
            {RPCResult::Type::OBJ, "", "",
             {
                 {RPCResult::Type::OBJ, "tx", "The decoded network-serialized unsigned transaction.",
                  {
                      {RPCResult::Type::ELLIPSIS, "", "The layout is the same as the output of decoderawtransaction."},
                  }},
                 {RPCResult::Type::ARR, "global_xpubs", "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::STR, "xpub", "The extended public key this path corresponds to"},
                           {RPCResult::Type::STR_HEX, "master_fingerprint", "The fingerprint of the master key"},
                           {RPCResult::Type::STR, "path", "The path"},
                       }},
                  }},
                 {RPCResult::Type::NUM, "psvt_version", "The PSVT version number. Not to be confused with the unsigned transaction version"},
                 ProprietaryDoc(/*optional=*/false, "The global proprietary map"),
                 UnknownDoc(/*optional=*/false, "The unknown global fields"),
                 DecodePsvtInputsResultDoc(),
                 DecodePsvtOutputsResultDoc(),
                 {RPCResult::Type::AMOUNT, "fee", /*optional=*/true, "The transaction fee paid if all UTXOs slots in the PSVT have been filled."},
             }},
        },
        CliHelpExample("decodepsvt", "\"psvt\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // DecodePsvtArg throws on a bad text, so the formatter is reached only with a PSVT
            // that was read completely.
            return DecodePsvtToJson(DecodePsvtArg(request.params[0].get_str()));
        },
    };
}

// All arguments must describe the same transaction: records for the same inputs and outputs are
// merged, and nothing is added to the transaction. To bring different transactions together,
// joinpsvts is the command.
RPCHelpMan combinepsvt()
{
    return RPCHelpMan{
        "combinepsvt",
        "\nCombine multiple partially signed Tarnwick transactions into one transaction.\n"
        "Implements the Combiner role.\n",
        {
            {"txs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, PSVT_LIST_TEXT,
             {
                 {"psvt", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "A base64 string of a PSVT"},
             }},
        },
        std::vector<RPCResult>{{RPCResult::Type::STR, "", PSVT_RESULT_TEXT}},
        CliHelpExample("combinepsvt", R"('["mybase64_1", "mybase64_2", "mybase64_3"]')"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& texts{request.params[0].get_array()};
            // Tested before decoding, because CombinePsvts needs at least one PSVT to take the
            // transaction from. A single one is accepted.
            if (texts.empty()) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Parameter 'txs' cannot be empty");
            const std::vector<PartiallySignedTransaction> psvts{DecodePsvtList(texts)};
            PartiallySignedTransaction combined;
            // A false result means that the transactions differ. combined is encoded only after
            // success, so a partial merge is not returned.
            if (!CombinePsvts(combined, psvts)) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "PSVTs not compatible (different transactions)");
            }
            return PsvtToBase64(combined);
        },
    };
}

// Works on the signatures and scripts the PSVT already holds; no keys or descriptors are given to
// it. Inputs that cannot be completed are no error: the reply then has the PSVT and "complete" set
// to false.
RPCHelpMan finalizepsvt()
{
    return RPCHelpMan{
        "finalizepsvt",
        "Finalize the inputs of a PSVT. If the transaction is fully signed, it will produce a\n"
        "network serialized transaction which can be broadcast with sendrawtransaction. Otherwise a PSVT will be\n"
        "created which has the final_scriptSig and final_scriptwitness fields filled for inputs that are complete.\n"
        "Implements the Finalizer and Extractor roles.\n",
        {
            {"psvt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, PSVT_BASE64_TEXT},
            {"extract", RPCArg::Type::BOOL, RPCArg::Default{true},
             "If true and the transaction is complete,\n"
             "                             extract and return the complete transaction in normal network serialization instead of the PSVT."},
        },
        std::vector<RPCResult>{
            {RPCResult::Type::OBJ, "", "",
             {
                 {RPCResult::Type::STR, "psvt", /*optional=*/true, "The base64-encoded partially signed transaction if not extracted"},
                 {RPCResult::Type::STR_HEX, "hex", /*optional=*/true, "The hex-encoded network transaction if extracted"},
                 {RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
             }},
        },
        CliHelpExample("finalizepsvt", "\"psvt\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            PartiallySignedTransaction psvt{DecodePsvtArg(request.params[0].get_str())};
            // An omitted argument counts as true, in line with the documented default. Testing for
            // null first is required, since get_bool throws on a null value.
            const bool extract{request.params[1].isNull() || request.params[1].get_bool()};
            CMutableTransaction finished;
            // psvt is not const because it is finalized in place. The inputs that could be
            // completed keep their final scripts, and the PSVT returned below shows that progress
            // even when the whole is incomplete.
            const bool complete{FinalizeAndExtractPSVT(psvt, finished)};
            UniValue result{UniValue::VOBJ};
            // "hex" and "psvt" exclude each other. A complete transaction with extract=false is
            // returned as a PSVT, with "complete" still true, so callers should read that flag and
            // not infer it from which member is present.
            if (complete && extract) {
                std::vector<unsigned char> bytes;
                VectorWriter writer{bytes, 0};
                SerializeTransactionToVector(finished, writer, /*allow_witness=*/true);
                result.pushKV("hex", HexStr(bytes));
            } else {
                result.pushKV("psvt", PsvtToBase64(psvt));
            }
            result.pushKV("complete", complete);
            return result;
        },
    };
}

// Works in two steps: MergeForJoin collects everything in argument order and checks for repeated
// outpoints, then a second PSVT is filled from it in random order.
RPCHelpMan joinpsvts()
{
    return RPCHelpMan{
        "joinpsvts",
        "\nJoins multiple distinct PSVTs with different inputs and outputs into one PSVT with inputs and outputs from all "
        "of the PSVTs\n"
        "No input in any of the PSVTs can be in more than one of the PSVTs.\n",
        {
            {"txs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, PSVT_LIST_TEXT,
             {
                 {"psvt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "A base64 string of a PSVT"},
             }},
        },
        std::vector<RPCResult>{{RPCResult::Type::STR, "", PSVT_RESULT_TEXT}},
        CliHelpExample("joinpsvts", R"('["mybase64_1", "mybase64_2"]')"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& texts{request.params[0].get_array()};
            // Only the count is tested here; whether the PSVTs are really distinct comes out in
            // MergeForJoin, which fails on the first shared input. Passing the same PSVT twice
            // therefore gives an error if it has any input.
            if (texts.size() < 2) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "At least two PSVTs are required to join PSVTs.");
            }
            std::vector<PartiallySignedTransaction> psvts{DecodePsvtList(texts)};
            const PartiallySignedTransaction merged{MergeForJoin(psvts)};

            // The second transaction takes over only version and lock time. Inputs and outputs are
            // left out on purpose, because the loops below add them in their new order together
            // with their records.
            CMutableTransaction tx;
            tx.version = merged.tx->version;
            tx.nLockTime = merged.tx->nLockTime;
            PartiallySignedTransaction joined{tx};
            // The transaction input and its record are taken with the same index, so they stay
            // together while their position changes. The new order no longer shows which inputs
            // came from the same PSVT.
            for (const size_t i : ShuffledIndexes(merged.inputs.size())) {
                // merged is const, so the record is copied into a modifiable one before it is
                // handed to AddInput.
                PSVTInput record{merged.inputs[i]};
                joined.AddInput(merged.tx->vin[i], record);
            }
            // Outputs get an order of their own, drawn independently of the inputs. Using one
            // order for both would not work anyway, as the two counts can differ.
            for (const size_t i : ShuffledIndexes(merged.outputs.size())) {
                joined.AddOutput(merged.tx->vout[i], merged.outputs[i]);
            }
            // The global fields are not tied to a position, so they are copied as they are.
            // Without these two lines what MergeForJoin collected from the arguments would be
            // lost.
            joined.unknown = merged.unknown;
            joined.global_xpubs = merged.global_xpubs;
            return PsvtToBase64(joined);
        },
    };
}

// Decodes the PSVT, lets node::AnalyzePSVT judge it and translates the result. The many optional
// members follow from that analysis: each is written only when it has a value.
RPCHelpMan analyzepsvt()
{
    return RPCHelpMan{
        "analyzepsvt",
        "\nAnalyzes and provides information about the current status of a PSVT and its inputs\n",
        {
            {"psvt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, PSVT_BASE64_TEXT},
        },
        std::vector<RPCResult>{
            {RPCResult::Type::OBJ, "", "",
             {
                 {RPCResult::Type::ARR, "inputs", /*optional=*/true, "",
                  {
                      {RPCResult::Type::OBJ, "", "", AnalyzeInputMembers()},
                  }},
                 {RPCResult::Type::NUM, "estimated_vsize", /*optional=*/true, "Estimated vsize of the final signed transaction"},
                 {RPCResult::Type::AMOUNT, "estimated_feerate", /*optional=*/true,
                  "Estimated feerate of the final signed transaction in " + CURRENCY_UNIT +
                      "/kvB. Shown only if all UTXO slots in the PSVT have been filled"},
                 {RPCResult::Type::AMOUNT, "fee", /*optional=*/true,
                  "The transaction fee paid. Shown only if all UTXO slots in the PSVT have been filled"},
                 {RPCResult::Type::STR, "next", "Role of the next person that this psvt needs to go to"},
                 {RPCResult::Type::STR, "error", /*optional=*/true, "Error message (if there is one)"},
             }},
        },
        CliHelpExample("analyzepsvt", "\"psvt\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The analysis uses nothing but the PSVT itself. An unspent output that the node knows
            // but the PSVT lacks therefore counts as missing until a command such as
            // utxoupdatepsvt attaches it.
            const node::PSVTAnalysis analysis{node::AnalyzePSVT(DecodePsvtArg(request.params[0].get_str()))};
            UniValue result{UniValue::VOBJ};
            UniValue inputs{UniValue::VARR};
            for (const node::PSVTInputAnalysis& input : analysis.inputs) inputs.push_back(InputAnalysisToJson(input));
            // An empty list is left out, which is why "inputs" is documented as optional. "next"
            // below is the one member written in each reply.
            if (!inputs.empty()) result.pushKV("inputs", std::move(inputs));
            if (analysis.estimated_vsize) result.pushKV("estimated_vsize", static_cast<int>(*analysis.estimated_vsize));
            // GetFeePerK gives the amount for 1000 virtual bytes, which agrees with the /kvB unit
            // in the description. A fee of 300 units for 150 virtual bytes is shown as an amount
            // of 2000 units.
            if (analysis.estimated_feerate) result.pushKV("estimated_feerate", AmountToJson(analysis.estimated_feerate->GetFeePerK()));
            if (analysis.fee) result.pushKV("fee", AmountToJson(*analysis.fee));
            result.pushKV("next", PSVTRoleName(analysis.next));
            if (!analysis.error.empty()) result.pushKV("error", analysis.error);
            return result;
        },
    };
}

// Shares UpdatePSVTFromNode with descriptorprocesspsvt but calls it with secrets hidden and
// finalizing off. The result is the enriched PSVT alone, with no word on whether it is complete.
RPCHelpMan utxoupdatepsvt()
{
    return RPCHelpMan{
        "utxoupdatepsvt",
        "\nUpdates all segwit inputs and outputs in a PSVT with data from output descriptors, provided dependant "
        "transactions, the UTXO set, txindex, or the mempool.\n",
        {
            {"psvt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, PSVT_BASE64_TEXT},
            {"descriptors", RPCArg::Type::ARR, RPCArg::Presence::MAY_OMIT, "An array of either strings or objects", DescriptorArgElements()},
            PrevTxsArg(),
        },
        std::vector<RPCResult>{{RPCResult::Type::STR, "", "The base64-encoded partially signed transaction with inputs updated"}},
        CliHelpExample("utxoupdatepsvt", "\"psvt\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Descriptors are expanded before the PSVT text is read, so an error in them is
            // reported first. If they are omitted, the provider is empty and the UTXO lookups
            // still take place.
            const FlatSigningProvider provider{ProviderFromScanObjects(request.params[1], /*expand_priv=*/false)};
            const std::vector<CTransactionRef> prev_txs{request.params[2].isNull() ? std::vector<CTransactionRef>{}
                                                                                   : ParseTxHexArray(request.params[2])};
            // Private keys a descriptor carries stay hidden: this command never signs.
            const HidingSigningProvider hiding{&provider, /*hide_secret=*/true, /*hide_origin=*/false};
            // hiding refers to provider by pointer, so provider has to live until this call is
            // over; both are locals of the same function. Key origins are not hidden, so
            // derivation paths still reach the PSVT.
            const PartiallySignedTransaction psvt{UpdatePSVTFromNode(request.params[0].get_str(), request.context, hiding,
                                                                     SIGHASH_ALL, prev_txs, /*finalize=*/false)};
            return PsvtToBase64(psvt);
        },
    };
}

// Runs in stages that depend on each other: expand the descriptors with their private keys, update
// and sign through UpdatePSVTFromNode, then extract the transaction if each input has final
// scripts. What the update verified is carried in finished to the extraction.
RPCHelpMan descriptorprocesspsvt()
{
    return RPCHelpMan{
        "descriptorprocesspsvt",
        "\nUpdate all segwit inputs in a PSVT with information from output descriptors, the UTXO set or the mempool. \n"
        "Then, sign the inputs we are able to with information from the output descriptors. ",
        {
            {"psvt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The transaction base64 string"},
            {"descriptors", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "An array of either strings or objects", DescriptorArgElements()},
            {"options|sighashtype", {RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Type::STR}, RPCArg::Presence::MAY_OMIT, "",
             {
                 {"sighashtype", RPCArg::Type::STR, RPCArg::DefaultText{"DEFAULT for Taproot, ALL otherwise"}, PsvtSighashHelp(),
                  RPCArgOpts{.also_positional = true}},
                 {"vep32derivs", RPCArg::Type::BOOL, RPCArg::Default{true}, "Include VEP 32 derivation paths for public keys if we know them",
                  RPCArgOpts{.also_positional = true}},
                 {"finalize", RPCArg::Type::BOOL, RPCArg::Default{true}, "Also finalize inputs if possible",
                  RPCArgOpts{.also_positional = true}},
                 PrevTxsArg(),
             },
             RPCArgOpts{.oneline_description = "options"}},
            {"vep32derivs", RPCArg::Type::BOOL, RPCArg::Default{true}, "for backwards compatibility", RPCArgOpts{.hide_in_help = true}},
            {"finalize", RPCArg::Type::BOOL, RPCArg::Default{true}, "for backwards compatibility", RPCArgOpts{.hide_in_help = true}},
        },
        std::vector<RPCResult>{
            {RPCResult::Type::OBJ, "", "",
             {
                 {RPCResult::Type::STR, "psvt", PSVT_RESULT_TEXT},
                 {RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
                 {RPCResult::Type::STR_HEX, "hex", /*optional=*/true, "The hex-encoded network transaction if complete"},
             }},
        },
        CliHelpExample("descriptorprocesspsvt", "\"psvt\" \"[\\\"descriptor1\\\", \\\"descriptor2\\\"]\"") +
            CliHelpExample("descriptorprocesspsvt", "\"psvt\" \"[{\\\"desc\\\":\\\"mydescriptor\\\", \\\"range\\\":21}]\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            // ML-DSA keys built while expanding are signed with as they are; all are wiped on return. Every
            // public key the descriptors give was derived from its private key, when they hold one.
            MldsaKeyCache mldsa_keys;
            // The descriptors are required here, and get_array throws on null or another type.
            // expand_priv brings the private keys into the provider, without which no input could
            // be signed.
            const FlatSigningProvider provider{ProviderFromScanObjects(request.params[1].get_array(), /*expand_priv=*/true, &mldsa_keys)};
            const ProcessOptions options{ParseProcessOptions(self, request)};
            // Secrets stay visible because this command signs. Origins are hidden when vep32derivs
            // is false, which keeps fingerprints and derivation paths from being added; the keys
            // themselves remain usable.
            const HidingSigningProvider hiding{&provider, /*hide_secret=*/false, /*hide_origin=*/!options.vep32derivs};
            FinishedInputs finished;
            // A fresh finished and the key cache built above are handed over together. The cache
            // must be the one filled while this provider was expanded, as its keys belong to these
            // descriptors.
            const PartiallySignedTransaction psvt{UpdatePSVTFromNode(request.params[0].get_str(), request.context, hiding,
                                                                     options.sighash_type, options.prev_txs, options.finalize,
                                                                     &finished, &mldsa_keys, /*pubkeys_from_keys=*/true)};

            // Only the presence of final scripts is looked at here; the extraction below relies on them.
            const bool complete{std::all_of(psvt.inputs.begin(), psvt.inputs.end(), [](const PSVTInput& input) { return input.IsSigned(); })};
            UniValue result{UniValue::VOBJ};
            // The PSVT is returned in both cases, unlike in finalizepsvt, where the extracted
            // transaction takes its place. "hex" comes in addition when the transaction is
            // complete.
            result.pushKV("psvt", PsvtToBase64(psvt));
            result.pushKV("complete", complete);
            if (complete) {
                CMutableTransaction mtx;
                // The internal error names the check callers know.
                if (!FinalizeAndExtractCopy(psvt, finished, mtx)) {
                    // Reached when final scripts are present but extraction fails, for instance
                    // when those an input arrived with do not verify. This is raised as an
                    // internal error, and the reply built so far is not sent.
                    throw NonFatalCheckError{"FinalizeAndExtractPSVT(psvtx_copy, mtx)", __FILE__, __LINE__, __func__};
                }
                std::vector<unsigned char> bytes;
                VectorWriter writer{bytes, 0};
                // The witness has to be included, since the inputs' final witnesses are part of
                // what is broadcast. Without it a witness spend would be serialized without its
                // signatures.
                SerializeTransactionToVector(mtx, writer, /*allow_witness=*/true);
                result.pushKV("hex", HexStr(bytes));
            }
            return result;
        },
    };
}
