// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Signing raw transactions with keys the caller passes in, and merging the signatures of several
// variants of one transaction, including the slot witnesses of ML-DSA policy outputs.

#include <rpc/rawtransaction.h>

#include <coins.h>
#include <consensus/amount.h>
#include <consensus/mldsa_spend.h>
#include <key.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <node/coin.h>
#include <node/context.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/interpreter.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <validation.h>
#include <zozo_io.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

//! The one message every slot of a policy witness signs is this long.
constexpr size_t SLOT_MESSAGE_SIZE = 32;
//! The hash type the merge pass builds ordinary inputs with; no key is at hand, so it only assembles.
constexpr int MERGE_HASH_TYPE = SIGHASH_ALL;

const std::string SLOT_COMBINE_ERROR{"Unable to combine Dilithium slot witnesses"};

using SlotParser = MlDsaSlotList (*)(const MlDsaWitnessStack&);
using SlotVerifier = bool (*)(const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t);

/** Both levels' combiner: parse, verify every filled slot, then merge slot by slot (earlier wins). */
std::optional<MlDsaWitnessStack> CombineSlotWitnesses(const std::vector<MlDsaWitnessStack>& stacks, const unsigned char* msg,
                                                      size_t msg_len, SlotParser parse, SlotVerifier verify)
{
    if (msg == nullptr || msg_len != SLOT_MESSAGE_SIZE) return std::nullopt;
    std::optional<MlDsaSlotList> merged;
    for (const MlDsaWitnessStack& stack : stacks) {
        MlDsaSlotList list{parse(stack)};
        if (!list.valid) return std::nullopt;
        for (const MlDsaSlot& slot : list.slots) {
            if (slot.present && !verify(slot.pubkey.data(), slot.pubkey.size(), slot.signature.data(), slot.signature.size(),
                                        msg, msg_len)) {
                return std::nullopt;
            }
        }
        if (!merged) {
            merged = std::move(list);
            continue;
        }
        if (list.slots.size() != merged->slots.size()) return std::nullopt;
        for (size_t k = 0; k < list.slots.size(); ++k) {
            MlDsaSlot& into{merged->slots[k]};
            MlDsaSlot& from{list.slots[k]};
            if (!from.present) continue;
            if (into.present) {
                // One slot belongs to one key; the first signature seen for it stays.
                if (into.key_hash != from.key_hash) return std::nullopt;
                continue;
            }
            into = std::move(from);
            ++merged->present_count;
        }
    }
    if (!merged) return std::nullopt;
    MlDsaWitnessStack result;
    result.reserve(merged->slots.size());
    for (const MlDsaSlot& slot : merged->slots) {
        std::vector<unsigned char>& item{result.emplace_back()};
        if (!slot.present) continue;
        item.reserve(slot.pubkey.size() + slot.signature.size());
        item.insert(item.end(), slot.pubkey.begin(), slot.pubkey.end());
        item.insert(item.end(), slot.signature.begin(), slot.signature.end());
    }
    return result;
}

/** Whether a variant has the base's inputs (outpoints, sequences) and outputs, so that the base's
 *  precomputed data describes it too. Scripts, witnesses, version and lock time do not count. */
bool SameSkeleton(const CMutableTransaction& variant, const CTransaction& base)
{
    if (variant.vin.size() != base.vin.size() || variant.vout.size() != base.vout.size()) return false;
    for (size_t i = 0; i < base.vin.size(); ++i) {
        if (variant.vin[i].prevout != base.vin[i].prevout || variant.vin[i].nSequence != base.vin[i].nSequence) return false;
    }
    for (size_t i = 0; i < base.vout.size(); ++i) {
        if (variant.vout[i].nValue != base.vout[i].nValue || variant.vout[i].scriptPubKey != base.vout[i].scriptPubKey) {
            return false;
        }
    }
    return true;
}

/** The variants of argument txs, decoded with witness data only; -22 naming the first that fails,
 *  then -22 for an empty list. */
std::vector<CMutableTransaction> DecodeVariants(const UniValue& txs)
{
    const std::vector<UniValue>& texts{txs.get_array().get_values()};
    std::vector<CMutableTransaction> variants(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        if (!DecodeTxHex(variants[i], texts[i].get_str(), /*try_legacy=*/false, /*try_extended=*/true)) {
            throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR,
                                   strprintf("TX decode failed for tx %d. Make sure the tx has at least one input.", i));
        }
    }
    if (variants.empty()) throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR, "Missing transactions");
    return variants;
}

/** Loads the coin of every input of tx into view, from the pool and then the chain tip, in one
 *  picture of both; the view is detached from the node again before the locks are released. */
void LoadCoinsOnce(const node::NodeContext& node, const CMutableTransaction& tx, CCoinsViewCache& view, CCoinsView& empty)
{
    const CTxMemPool& mempool{EnsureMemPool(node)};
    ChainstateManager& chainman{EnsureChainman(node)};
    LOCK2(cs_main, mempool.cs_pool);
    CCoinsViewMemPool pool_view{&chainman.ActiveChainstate().CoinsTip(), mempool};
    view.SetBackend(pool_view);
    for (const CTxIn& input : tx.vin) view.LookupCoin(input.prevout);
    view.SetBackend(empty);
}

/** The witness stacks of input i, one per variant that has it, in variant order. */
std::vector<MlDsaWitnessStack> StacksOfInput(const std::vector<CMutableTransaction>& variants, size_t i)
{
    std::vector<MlDsaWitnessStack> stacks;
    for (const CMutableTransaction& variant : variants) {
        if (i < variant.vin.size()) stacks.push_back(variant.vin[i].scriptWitness.stack);
    }
    return stacks;
}

/** The slot witness of a policy input, combined at whichever level verifies; -25 when neither does,
 *  when both do but disagree, or when the input's unified hash cannot be computed. */
MlDsaWitnessStack CombinePolicyInput(const std::vector<CMutableTransaction>& variants, const CTransaction& base, size_t i,
                                     const PrecomputedTransactionData& txdata)
{
    const std::vector<MlDsaWitnessStack> stacks{StacksOfInput(variants, i)};
    if (!txdata.m_spent_outputs_ready) throw MakeJsonRpcError(RPC_VERIFY_ERROR, SLOT_COMBINE_ERROR);
    uint256 hash;
    if (!SignatureHashUnified(hash, CScript{}, base, static_cast<unsigned int>(i), SIGHASH_DEFAULT_UNIFIED, SigVersion::WITNESS_V0,
                              txdata, nullptr, MissingDataBehavior::REJECT)) {
        throw MakeJsonRpcError(RPC_VERIFY_ERROR, SLOT_COMBINE_ERROR);
    }
    std::optional<MlDsaWitnessStack> level87{CombineMlDsa87SlotWitnesses(stacks, hash.begin(), hash.size())};
    std::optional<MlDsaWitnessStack> level44{CombineMlDsa44SlotWitnesses(stacks, hash.begin(), hash.size())};
    // Only stacks of empty items parse at both levels; then both results are those same empty items.
    if (level87 && level44 && *level87 != *level44) throw MakeJsonRpcError(RPC_VERIFY_ERROR, SLOT_COMBINE_ERROR);
    if (level87) return std::move(*level87);
    if (level44) return std::move(*level44);
    throw MakeJsonRpcError(RPC_VERIFY_ERROR, SLOT_COMBINE_ERROR);
}

/** The ordinary merge of input i: every variant's signature data, assembled without keys. */
void MergeOrdinaryInput(const std::vector<CMutableTransaction>& variants, const CTransaction& base, size_t i,
                        const CTxOut& spent, const PrecomputedTransactionData& txdata, CMutableTransaction& merged)
{
    SignatureData sigdata;
    const auto n_in{static_cast<unsigned int>(i)};
    for (const CMutableTransaction& variant : variants) {
        if (i >= variant.vin.size()) continue;
        // Signatures over every spent output can be read back only from variants the base's data describes.
        const PrecomputedTransactionData* data{txdata.m_spent_outputs_ready && SameSkeleton(variant, base) ? &txdata : nullptr};
        sigdata.MergeSignatureData(DataFromTransaction(variant, n_in, spent, data));
    }
    const MutableTransactionSignatureCreator creator{merged, n_in, spent.nValue, MERGE_HASH_TYPE};
    ProduceInputSignature(EmptySigningProvider, creator, spent.scriptPubKey, sigdata);
    UpdateInputFromSignatureData(merged.vin[i], sigdata);
}

/** Replaces an ML-DSA input's spending data with a witness. */
void SetWitness(CTxIn& input, MlDsaWitnessStack stack)
{
    input.scriptSig.clear();
    input.scriptWitness.stack = std::move(stack);
}

/** Merges the variants into one transaction; variant 0 decides inputs, outputs, version and lock time. */
CMutableTransaction CombineVariants(const std::vector<CMutableTransaction>& variants, const node::NodeContext& node)
{
    CMutableTransaction merged{variants.front()};
    CCoinsView empty;
    CCoinsViewCache view{&empty};
    LoadCoinsOnce(node, merged, view, empty);

    const CTransaction base{merged};
    std::vector<CTxOut> spent_outputs;
    for (const CTxIn& input : merged.vin) {
        const Coin& coin{view.LookupCoin(input.prevout)};
        if (coin.IsSpent()) break;
        spent_outputs.push_back(coin.out);
    }
    PrecomputedTransactionData txdata;
    if (spent_outputs.size() == merged.vin.size()) txdata.Init(base, std::move(spent_outputs), /*force=*/true);

    for (size_t i = 0; i < merged.vin.size(); ++i) {
        const Coin coin{view.LookupCoin(merged.vin[i].prevout)};
        if (coin.IsSpent()) throw MakeJsonRpcError(RPC_VERIFY_ERROR, "Input not found or already spent");
        const CScript& script{coin.out.scriptPubKey};
        if (MatchModernPolicyScript(script)) {
            SetWitness(merged.vin[i], CombinePolicyInput(variants, base, i, txdata));
        } else if (MatchModernSigScript(script)) {
            // Taken unverified: consensus judges the single-key spend.
            for (const CMutableTransaction& variant : variants) {
                if (i < variant.vin.size() && variant.vin[i].scriptWitness.stack.size() == 2) {
                    SetWitness(merged.vin[i], variant.vin[i].scriptWitness.stack);
                    break;
                }
            }
        } else {
            MergeOrdinaryInput(variants, base, i, coin.out, txdata, merged);
        }
    }
    return merged;
}

std::vector<RPCArg> PrevTxsMembers()
{
    return {
        {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
        {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
        {"scriptPubKey", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "output script"},
        {"redeemScript", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "(required for P2SH) redeem script"},
        {"witnessScript", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT,
         "(required for P2WSH or P2SH-P2WSH) witness script"},
        {"amount", RPCArg::Type::AMOUNT, RPCArg::Presence::MAY_OMIT, "(required for Segwit inputs) the amount spent"},
    };
}

} // namespace

std::optional<MlDsaWitnessStack> CombineMlDsa44SlotWitnesses(const std::vector<MlDsaWitnessStack>& stacks,
                                                              const unsigned char* msg, size_t msg_len)
{
    return CombineSlotWitnesses(stacks, msg, msg_len, &MlDsa44PubKeysFromBytes, &Consensus::MlDsa44Verify);
}

std::optional<MlDsaWitnessStack> CombineMlDsa87SlotWitnesses(const std::vector<MlDsaWitnessStack>& stacks,
                                                              const unsigned char* msg, size_t msg_len)
{
    return CombineSlotWitnesses(stacks, msg, msg_len, &MlDsa87PubKeysFromBytes, &Consensus::MlDsa87Verify);
}

RPCHelpMan combinerawtransaction()
{
    return RPCHelpMan{
        "combinerawtransaction",
        "\nCombine multiple partially signed transactions into one transaction.\n"
        "The combined transaction may be another partially signed transaction or a \n"
        "fully signed transaction.",
        {
            {"txs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "The hex strings of partially signed transactions",
             {
                 {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "A hex-encoded raw transaction"},
             }},
        },
        std::vector<RPCResult>{{RPCResult::Type::STR, "", "The hex-encoded raw transaction with signature(s)"}},
        CliHelpExample("combinerawtransaction", R"('["myhex1", "myhex2", "myhex3"]')"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::vector<CMutableTransaction> variants{DecodeVariants(request.params[0])};
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            return EncodeTxHex(CTransaction{CombineVariants(variants, node)});
        },
    };
}

RPCHelpMan signrawtransactionwithkey()
{
    return RPCHelpMan{
        "signrawtransactionwithkey",
        "\nSign inputs for raw transaction (serialized, hex-encoded).\n"
        "The second argument is an array of base58-encoded private\n"
        "keys that will be the only keys used to sign the transaction.\n"
        "The third optional argument (may be null) is an array of previous transaction outputs that\n"
        "this transaction depends on but may not yet be in the block chain.\n",
        {
            {"hexstring", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The transaction hex string"},
            {"privkeys", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "The base58-encoded private keys for signing",
             {
                 {"privatekey", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "private key in base58-encoding"},
             }},
            {"prevtxs", RPCArg::Type::ARR, RPCArg::Presence::MAY_OMIT, "The previous dependent transaction outputs",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "", PrevTxsMembers()},
             }},
            {"sighashtype", RPCArg::Type::STR, RPCArg::Default{"DEFAULT for Taproot, ALL otherwise"},
             SighashNamesHelp("The signature hash type. Must be one of:\n") + "\n"},
        },
        std::vector<RPCResult>{{RPCResult::Type::OBJ, "", "", SigningResultDoc()}},
        CliHelpExample("signrawtransactionwithkey", R"("myhex" "[\"key1\",\"key2\"]")") +
            RpcHelpExample("signrawtransactionwithkey", R"("myhex", ["key1","key2"])"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CMutableTransaction mtx;
            if (!DecodeTxHex(mtx, request.params[0].get_str(), /*try_legacy=*/false, /*try_extended=*/true)) {
                throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR, "TX decode failed. Make sure the tx has at least one input.");
            }
            FlatSigningProvider keystore;
            for (const UniValue& text : request.params[1].get_array().get_values()) {
                // The key's secret stays in locked memory and is wiped when this copy goes out of scope.
                const CKey key{DecodeSecret(text.get_str())};
                if (!key.IsValid()) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key");
                const CPubKey pubkey{key.GetPubKey()};
                const CKeyID id{pubkey.GetID()};
                keystore.pubkeys.emplace(id, pubkey);
                InsertSecureKey(keystore.keys, id, key);
            }
            std::map<COutPoint, Coin> coins;
            for (const CTxIn& input : mtx.vin) coins[input.prevout];
            node::FindCoins(EnsureAnyNodeContext(request.context), coins);
            ParsePrevOutputs(request.params[2], &keystore, coins);
            UniValue result{UniValue::VOBJ};
            SignTransactionWithKeys(mtx, keystore, coins, request.params[3], result);
            return result;
        },
    };
}
