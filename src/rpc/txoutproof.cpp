// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/txoutproof.h>

#include <chain.h>
#include <coins.h>
#include <consensus/flexcap.h>
#include <hash.h>
#include <index/txindex.h>
#include <kernel/chainparams.h>
#include <merkleblock.h>
#include <node/blockstorage.h>
#include <node/transaction.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <streams.h>
#include <sync.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <validation.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

//! The committed root follows the six bytes that open a witness commitment script.
constexpr size_t PROOF_COMMITMENT_ROOT_OFFSET{6};

/** The last witness commitment output of the coinbase, or null. */
const CTxOut* ProofCommitmentOutput(const CTransaction& coinbase)
{
    // Searches backwards from the last output, so with matching outputs at indexes 1 and 3 the one
    // at index 3 is taken. The pointer leads into coinbase.vout and is good only while that
    // transaction lives.
    const auto found{std::find_if(coinbase.vout.rbegin(), coinbase.vout.rend(), IsCommitmentOutput)};
    return found == coinbase.vout.rend() ? nullptr : &*found;
}

/** With a commitment: whether the wtxid tree reaches the committed root; its matches replace the txid tree's. */
bool VerifyWitnessCommitment(CMerkleBlock& proof, const CTxOut& commitment, TxoutProofMatches& matches)
{
    // A wtxid tree over fewer leaves than the block has could pass an inner node off as a leaf.
    if (proof.m_witness_txn.GetNumTransactions() != proof.m_txn.GetNumTransactions()) return false;
    // The lists arrive holding the txid tree's matches and are emptied so that the wtxid results
    // do not land behind them. On a false return they no longer hold either set in full, so the
    // caller has to drop them, as VerifyTxoutProofTrees does.
    matches.hashes.clear();
    matches.positions.clear();
    const uint256 root{proof.m_witness_txn.ExtractMatchingTxids(matches.hashes, matches.positions)};
    if (matches.hashes.empty()) return false;
    // The coinbase input carries one 32-byte witness item that is hashed together with the root,
    // so the root alone cannot be compared with the script. vin[0] exists because the caller has
    // checked that the coinbase has exactly one input.
    const std::vector<std::vector<unsigned char>>& stack{proof.m_gentx->vin[0].scriptWitness.stack};
    if (stack.size() != 1 || stack[0].size() != uint256::size()) return false;
    const uint256 committed{Hash(root, std::span<const unsigned char>{stack[0]})};
    const CScript& script{commitment.scriptPubKey};
    // Compares 32 bytes, so bytes 6 to 37 of the output script have to equal the hash; what
    // follows them plays no part.
    if (!std::equal(committed.begin(), committed.end(), script.begin() + PROOF_COMMITMENT_ROOT_OFFSET)) return false;
    if (matches.positions[0] == 0) {
        // The coinbase's leaf is zero by definition; the reply names it by its txid.
        if (!matches.hashes[0].IsNull()) return false;
        matches.hashes[0] = proof.m_gentx->GetHash().ToUint256();
    }
    return true;
}

} // namespace

// The txid tree is checked first because the rest leans on its result: it proves which coinbase
// the block has, and the coinbase in turn holds the commitment that the wtxid tree is checked
// against. A failure at either stage gives nullopt, so a caller sees no partial matches.
std::optional<TxoutProofMatches> VerifyTxoutProofTrees(CMerkleBlock& proof, bool witness)
{
    TxoutProofMatches matches;
    // The extraction call fills both lists as it computes the root, so the test for an empty list
    // has to stand after it in the condition. A proof with the right root but no match is refused
    // as well.
    if (proof.m_txn.ExtractMatchingTxids(matches.hashes, matches.positions) != proof.m_header.hashMerkleRoot ||
        matches.hashes.empty()) {
        return std::nullopt;
    }
    if (!witness) return matches;

    const CTransactionRef& gentx{proof.m_gentx};
    // The order of the tests matters: gentx is checked for null before it is read, and its input
    // count before vin[0] is. The hash comparison ties the full coinbase in the proof to the leaf
    // at position 0; without it a transaction from outside the block could supply the commitment.
    if (matches.positions[0] != 0 || !gentx || gentx->GetHash().ToUint256() != matches.hashes[0] || gentx->vin.size() != 1 ||
        !gentx->vin[0].prevout.IsNull()) {
        return std::nullopt;
    }
    if (const CTxOut* commitment{ProofCommitmentOutput(*gentx)}) {
        // VerifyWitnessCommitment rewrites matches in place, so what is returned after it comes
        // from the wtxid tree.
        if (!VerifyWitnessCommitment(proof, *commitment, matches)) return std::nullopt;
        return matches;
    }
    // Without a commitment the txids stand for the wtxids; the coinbase is there only to prove it.
    if (!proof.m_gentx_matched) {
        matches.hashes.erase(matches.hashes.begin());
        matches.positions.erase(matches.positions.begin());
    }
    return matches;
}

namespace {

/** The requested txids, ordered by their stored bytes; -8 for an empty list or a repeated hash. */
std::set<Txid> ProofRequestedTxids(const UniValue& txids)
{
    // gettxoutproof relies on at least one entry: it passes on *txids.begin(), which an empty set
    // does not have.
    if (txids.empty()) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Parameter 'txids' cannot be empty");
    std::set<Txid> set;
    for (const UniValue& element : txids.get_values()) {
        const Txid txid{Txid::FromUint256(ParseHashValue(element, "txid"))};
        // insert reports false when the txid is already there. Refusing repeats keeps the set as
        // large as the request, so the later comparison with the number found speaks for the whole
        // request.
        if (!set.insert(txid).second) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, duplicated txid: " + element.get_str());
        }
    }
    return set;
}

/** A boolean member of an options argument, false when the options or the member are absent or null. */
bool ProofOption(const UniValue& options, const std::string& key)
{
    if (options.isNull()) return false;
    const UniValue& value{options.get_obj().find_value(key)};
    return value.isNull() ? false : value.get_bool();
}

/** The block that holds an unspent output of one of the txids (the first in set order that has one),
 *  or null. */
const CBlockIndex* ProofBlockFromCoins(ChainstateManager& chainman, const std::set<Txid>& txids)
    EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    Chainstate& chainstate{chainman.ActiveChainstate()};
    const CChain& chain{chainstate.m_chain};
    // An empty chain reports height -1, which is raised to 0 so that the limit is derived from a
    // valid height.
    const int32_t tip_height{std::max(chain.Height(), 0)};
    // No transaction of any chain this long has more outputs than this.
    const uint64_t bound{
        DeriveBlockLimits(FlexCapAfterGrowth(tip_height, chainman.GetConsensus().nHalvingInterval)).max_outputs};
    for (const Txid& txid : txids) {
        const Coin& coin{FindCoinByTxid(chainstate.CoinsTip(), txid, bound)};
        // The coins and the chain are both read under cs_main, so the height stored with the coin
        // picks the block of the active chain that created the output. One hit ends the search,
        // because the requested txids must share a block anyway.
        if (!coin.IsSpent()) return chain[static_cast<int32_t>(coin.nHeight)];
    }
    return nullptr;
}

/** The block of the smallest txid through the transaction index; -5 or -32603 when there is none. */
const CBlockIndex* ProofBlockFromIndex(ChainstateManager& chainman, const Txid& txid)
{
    uint256 block_hash;
    const CTransactionRef tx{node::LookupTransaction(nullptr, nullptr, txid, block_hash, chainman.m_blockman)};
    if (!tx || block_hash.IsNull()) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Transaction not yet in block");
    LOCK(cs_main);
    const CBlockIndex* pindex{chainman.m_blockman.LookupBlockIndex(block_hash)};
    if (pindex == nullptr) throw MakeJsonRpcError(RPC_INTERNAL_ERROR, "Transaction index corrupt");
    return pindex;
}

} // namespace

// Settles on one block, reads it, checks that it holds the requested transactions and builds the
// merkle proof over it. The block comes from the blockhash argument, else from an unspent output,
// else from the transaction lookup. With prove_witness the reply is an object with the proof and
// what it proves, otherwise a bare hex string.
RPCHelpMan gettxoutproof()
{
    return RPCHelpMan{
        "gettxoutproof",
        "\nReturns a hex-encoded proof that \"txid\" was included in a block.\n"
        "\nNOTE: By default this function only works sometimes. This is when there is an\n"
        "unspent output in the utxo for this transaction. To make it always work,\n"
        "you need to maintain a transaction index, using the -txindex command line option or\n"
        "specify the block in which the transaction is included manually (by blockhash).\n",
        {
            {"txids", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "The txids to filter",
             {
                 {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "A transaction id"},
             }},
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "If specified, looks for txid in the block with this hash"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "",
             {
                 {"prove_witness", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "If true, proves the associated wtxid/hash of the specified transactions instead of txid"},
             }},
        },
        {
            RPCResult{"if prove_witness is false or unspecified", RPCResult::Type::STR, "data",
                      "A string that is a serialized, hex-encoded data for the proof."},
            RPCResult{"if prove_witness is true", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::STR_HEX, "proof", "The produced txout proof, hex-encoded."},
                          {RPCResult::Type::OBJ, "proven", "Information about the proof.",
                           {
                               {RPCResult::Type::STR_HEX, "blockhash", "The block hash the proof links to"},
                               {RPCResult::Type::NUM, "blockheight", "The height of the block the proof links to"},
                               {RPCResult::Type::ARR, "tx", "Information about transactions",
                                {
                                    {RPCResult::Type::OBJ, "", "",
                                     {
                                         {RPCResult::Type::STR_HEX, "txid", "Transaction id this is for (parameter; NOT proven by proof)"},
                                         {RPCResult::Type::STR_HEX, "wtxid", "Wtxid/hash of a transaction"},
                                         {RPCResult::Type::NUM, "blockindex", "Index of transaction in block"},
                                     }},
                                }},
                           }},
                      }},
        },
        "",
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::set<Txid> txids{ProofRequestedTxids(request.params[0].get_array())};
            const bool prove_witness{ProofOption(request.params[2], "prove_witness")};
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};

            const CBlockIndex* pindex{nullptr};
            // A given blockhash is final: when it is unknown the call fails with -5 and no other
            // way of finding the block is tried.
            if (!request.params[1].isNull()) {
                LOCK(cs_main);
                pindex = chainman.m_blockman.LookupBlockIndex(ParseHashValue(request.params[1], "blockhash"));
                if (pindex == nullptr) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
            } else {
                pindex = WITH_LOCK(cs_main, return ProofBlockFromCoins(chainman, txids));
                // The wait may need queued notifications that take cs_main, so it runs without the lock.
                if (pindex == nullptr && g_tx_index) g_tx_index->BlockUntilSyncedToCurrentChain();
            }
            // One txid is enough to find the block, because a proof covers a single block. Should
            // the other txids lie elsewhere, the count further down catches it.
            if (pindex == nullptr) pindex = ProofBlockFromIndex(chainman, *txids.begin());

            WITH_LOCK(cs_main, RequireBlockDataAvailable(chainman.m_blockman, *pindex, /*undo=*/false));
            CBlock block;
            node::BlockReadStatus status;
            if (!chainman.m_blockman.ReadBlock(block, *pindex, /*low_priority=*/false, &status)) {
                if (status == node::BlockReadStatus::DAMAGED) throw BlockReadError(chainman.m_blockman, *pindex, status);
                throw MakeJsonRpcError(RPC_INTERNAL_ERROR, "Can't read block from disk");
            }

            size_t found{0};
            UniValue proven_txs{UniValue::VARR};
            // Goes through the whole block in order, so the rows in proven_txs come out by rising
            // blockindex and not in the order of the request. Without prove_witness only the count
            // is needed.
            for (size_t i{0}; i < block.vtx.size(); ++i) {
                const CTransaction& tx{*block.vtx[i]};
                if (!txids.contains(tx.GetHash())) continue;
                ++found;
                if (!prove_witness) continue;
                UniValue entry{UniValue::VOBJ};
                entry.pushKV("txid", tx.GetHash().GetHex());
                entry.pushKV("wtxid", tx.GetWitnessHash().GetHex());
                entry.pushKV("blockindex", uint64_t{i});
                proven_txs.push_back(std::move(entry));
            }
            // Both sides count distinct txids, so equal numbers mean that no requested one is
            // missing. With three requested and two in the block, 2 != 3 and the call fails before
            // a proof is built.
            if (found != txids.size()) {
                throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Not all transactions found in specified or retrieved block");
            }

            const CMerkleBlock merkle_block{block, /*filter=*/nullptr, &txids, prove_witness};
            DataStream stream;
            if (!prove_witness) {
                stream << merkle_block;
                return HexStr(stream);
            }
            merkle_block.SerializeWitnessForm(stream);
            UniValue proven{UniValue::VOBJ};
            proven.pushKV("blockhash", GetBlockIdentity(block).GetHex());
            proven.pushKV("blockheight", pindex->nHeight);
            proven.pushKV("tx", std::move(proven_txs));
            UniValue result{UniValue::VOBJ};
            result.pushKV("proof", HexStr(stream));
            result.pushKV("proven", std::move(proven));
            return result;
        },
    };
}

// Decodes the proof, checks it on its own and only then against the chain under cs_main. A proof
// that does not hold gives an empty reply, while one that holds but whose block is not in the
// active chain gives an error.
RPCHelpMan verifytxoutproof()
{
    return RPCHelpMan{
        "verifytxoutproof",
        "\nVerifies that a proof points to a transaction in a block, returning the transaction it commits to\n"
        "and throwing an RPC error if the block is not in our best chain\n",
        {
            {"proof", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The hex-encoded proof generated by gettxoutproof"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "",
             {
                 {"verify_witness", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "If true, also verifies the associated wtxid/hash of the specified transactions (if included in proof)"},
             }},
        },
        {
            RPCResult{"if verify_witness is false or unspecified", RPCResult::Type::ARR, "", "",
                      {
                          {RPCResult::Type::STR_HEX, "txid",
                           "The txid(s) which the proof commits to, or empty array if the proof cannot be validated."},
                      }},
            RPCResult{"if verify_witness is true", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::STR_HEX, "blockhash", "The block hash this proof links to"},
                          {RPCResult::Type::NUM, "blockheight", "The height of the block this proof links to"},
                          {RPCResult::Type::NUM, "confirmations", /*optional=*/true,
                           "Number of blocks (including the one with the transactions) confirming these transactions"},
                          {RPCResult::Type::NUM, "confirmations_assumed", /*optional=*/true,
                           "The number of unverified blocks confirming these transactions (eg, in an assumed-valid UTXO set)"},
                          {RPCResult::Type::ARR, "tx", "Information about transactions",
                           {
                               {RPCResult::Type::OBJ, "", "Information about a transaction",
                                {
                                    {RPCResult::Type::STR_HEX, "wtxid", "Wtxid/hash of a transaction"},
                                    {RPCResult::Type::NUM, "blockindex", "Index of transaction in block"},
                                }},
                           }},
                      }},
        },
        "",
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const bool verify_witness{ProofOption(request.params[1], "verify_witness")};
            const std::vector<unsigned char> bytes{ParseHexValue(request.params[0], "proof")};
            // The form is the one asked for, never guessed from the bytes; what follows the proof is ignored.
            DataStream stream{bytes};
            CMerkleBlock proof;
            if (verify_witness) {
                proof.UnserializeWitnessForm(stream);
            } else {
                stream >> proof;
            }
            const UniValue empty{verify_witness ? UniValue::VOBJ : UniValue::VARR};
            const std::optional<TxoutProofMatches> matches{VerifyTxoutProofTrees(proof, verify_witness)};
            if (!matches) return empty;

            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            const uint256 block_id{GetBlockIdentity(proof.m_header)};
            UniValue result{UniValue::VOBJ};
            {
                LOCK(cs_main);
                const CBlockIndex* pindex{chainman.m_blockman.LookupBlockIndex(block_id)};
                // The proof only shows that transactions belong to the header inside it; this ties
                // the header to a block of the active chain. A block whose nTx is 0 has no
                // transaction count to hold the proof against and is reported as not found.
                if (pindex == nullptr || !chainman.ActiveChain().Includes(pindex) || pindex->nTx == 0) {
                    throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Block not found in chain");
                }
                // The number of leaves comes from the proof itself and fixes the depth of the
                // tree, so a wrong number could let an inner node pass for a txid. The chain's own
                // count settles it, and a difference gives the empty reply.
                if (pindex->nTx != proof.m_txn.GetNumTransactions()) return empty;
                if (verify_witness) {
                    result.pushKV("blockheight", pindex->nHeight);
                    const CBlockIndex* pindex_tip{chainman.ActiveChain().Tip()};
                    CHECK_NONFATAL(pindex_tip);
                    // Counts the block itself: with the tip at height 105 and the block at 100
                    // this gives 105 - 100 + 1 = 6. The tip is read under the same lock that
                    // showed the block to be in the chain, so the result is at least 1.
                    const int64_t confirmations{int64_t{pindex_tip->nHeight} - pindex->nHeight + 1};
                    const std::optional<int> base_height{chainman.GetSnapshotBaseHeight()};
                    // Below the base of a loaded snapshot the depth is reported as assumed and the
                    // confirmed count as 0. With the base at 200, the block at 150 and the tip at
                    // 210, that is 0 confirmations and 61 assumed.
                    if (base_height && pindex->nHeight < *base_height) {
                        result.pushKV("confirmations", 0);
                        result.pushKV("confirmations_assumed", confirmations);
                    } else {
                        result.pushKV("confirmations", confirmations);
                    }
                }
            }
            if (!verify_witness) {
                UniValue txids{UniValue::VARR};
                for (const uint256& hash : matches->hashes) txids.push_back(hash.GetHex());
                return txids;
            }
            result.pushKV("blockhash", block_id.GetHex());
            UniValue txs{UniValue::VARR};
            // The two lists are index for index, so one counter serves both. The hash shown as
            // wtxid is a txid for the coinbase, and for all entries when the coinbase has no
            // commitment.
            for (size_t i{0}; i < matches->hashes.size(); ++i) {
                UniValue entry{UniValue::VOBJ};
                entry.pushKV("wtxid", matches->hashes[i].GetHex());
                entry.pushKV("blockindex", uint64_t{matches->positions[i]});
                txs.push_back(std::move(entry));
            }
            result.pushKV("tx", std::move(txs));
            return result;
        },
    };
}

void RegisterTxoutProofRPCs(RPCCommandTable& table)
{
    // Built on the first call and kept: the table holds plain pointers.
    static const CRPCCommand commands[]{
        {"blockchain", &gettxoutproof},
        {"blockchain", &verifytxoutproof},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
