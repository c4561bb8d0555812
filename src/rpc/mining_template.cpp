// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/mining.h>

#include <arith_uint256.h>
#include <chain.h>
#include <clientversion.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <consensus/flexcap.h>
#include <consensus/params.h>
#include <consensus/validation.h>
#include <consensus/work/kind.h>
#include <crypto/hex_base.h>
#include <deploymentinfo.h>
#include <interfaces/mining.h>
#include <net.h>
#include <node/context.h>
#include <node/miner.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <serialize.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/overflow.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>
#include <versionbits.h>
#include <zozo_io.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace {

/** Reply code of a node still catching up with the chain. */
constexpr int GBT_RPC_IN_INITIAL_DOWNLOAD{-10};

/** The cached default template; every member is guarded by cs_main. */
struct GbtTemplateCache {
    // The cache owns the template, and TemplateToJSON borrows it as a raw pointer for the length
    // of one call. Replacing or resetting it frees the old template, which is why that happens
    // under cs_main: no other call can be formatting the old one at that moment.
    std::unique_ptr<interfaces::BlockTemplate> block_template;
    //! The tip it was built on; cleared first on a rebuild so that a failed one leaves no usable cache.
    const CBlockIndex* pindexPrev{nullptr};
    //! The pool's update counter read just before it was built.
    uint32_t tx_updated_last{0};
    //! Node time (seconds) when it was built.
    int64_t time_start{0};
};

// The cache is a function-local static, so it is built on first use and lasts until the process
// ends, longer than a node that is torn down within it. The reference stays valid after cs_main is
// released, but the members behind it may then change.
GbtTemplateCache& GbtCache() EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    static GbtTemplateCache cache;
    return cache;
}

uint64_t GbtCheckedAdd(uint64_t a, uint64_t b)
{
    // A sum that does not fit raises the stream failure instead of wrapping to a small number:
    // 2^64 - 1 plus 1 throws and never yields 0. The size and weight sums below rely on this and
    // need no range checks of their own.
    const std::optional<uint64_t> sum{CheckedAdd(a, b)};
    if (!sum) ThrowArithOutOfBounds();
    return *sum;
}

/** Every field compared, the coinbase script byte by byte. */
bool GbtSameOptions(const node::BlockAssembler::Options& a, const node::BlockAssembler::Options& b)
{
    // The handler uses this comparison twice: to decide whether a request may be served from the
    // cache, and to guard the rebuild of that cache. A field added to the options must be added
    // here too, or a request that differs only in that field would silently get the default
    // template.
    return a.include_mempool_txs == b.include_mempool_txs && a.block_reserved_size == b.block_reserved_size &&
           a.block_reserved_weight == b.block_reserved_weight &&
           a.coinbase_output_max_additional_sigops == b.coinbase_output_max_additional_sigops &&
           a.coinbase_payout_script == b.coinbase_payout_script && a.nBlockMaxWeight == b.nBlockMaxWeight &&
           a.nBlockMaxSize == b.nBlockMaxSize && a.min_package_fee_rate == b.min_package_fee_rate &&
           a.check_validity == b.check_validity && a.log_priority == b.log_priority && a.work_kind == b.work_kind;
}

/** The coinbase as templates mark it: one input spending the null outpoint. */
bool GbtIsCoinbase(const CTransaction& tx)
{
    // All three conditions are needed. A null hash alone is not the null outpoint, because the
    // index must also be 0xffffffff, and a second input rules a coinbase out whatever its first
    // one spends.
    return tx.vin.size() == 1 && tx.vin[0].prevout.hash.IsNull() && tx.vin[0].prevout.n == 0xffffffff;
}

std::string GbtWorkKindName(const CBlockHeader& header, const Consensus::Params& consensus)
{
    // Both steps can come up empty: the header may map to no index, and the index to no kind.
    // Either way the reply carries the default name, so the work_kind key is never blank.
    if (const std::optional<uint8_t> index{WorkKindIndexOf(header, consensus)}) {
        if (const Consensus::WorkKind* kind{Consensus::WorkKindByIndex(*index)}) return kind->Name();
    }
    return "blake2b";
}

} // namespace

std::string DeploymentRuleName(Consensus::DeploymentPos pos)
{
    const VBDeploymentInfo& info{VersionBitsDeploymentNames.at(pos)};
    std::string name{info.name};
    // The prefix follows forceInTemplate, the same flag that TemplateToJSON tests before it
    // refuses a client that has not declared an active rule. A name with "!" is thus one whose
    // absence from the client's rules leads to an error once the deployment is active.
    if (!info.forceInTemplate) name.insert(name.begin(), '!');
    return name;
}

uint64_t CheckedSerializedSize(const CTransaction& tx, bool with_witness)
{
    // Asking for witness data on a transaction without any gives the stripped size, since the two
    // marker bytes and the stacks are left out together. Example: one input with an empty
    // scriptSig and one output with a 22-byte script take 4 + 1 + 41 + 1 + 31 + 4 = 82 bytes. A
    // witness of two items of 72 and 33 bytes adds 2 + 1 + 73 + 34 = 110, for 192 in total.
    const bool witness{with_witness && tx.HasWitness()};
    uint64_t size{4}; // version
    if (witness) size = GbtCheckedAdd(size, 2);
    size = GbtCheckedAdd(size, GetSizeOfCompactSize(tx.vin.size()));
    for (const CTxIn& in : tx.vin) {
        size = GbtCheckedAdd(size, 32 + 4);
        size = GbtCheckedAdd(size, GetSizeOfCompactSize(in.scriptSig.size()));
        size = GbtCheckedAdd(size, in.scriptSig.size());
        size = GbtCheckedAdd(size, 4);
    }
    size = GbtCheckedAdd(size, GetSizeOfCompactSize(tx.vout.size()));
    for (const CTxOut& out : tx.vout) {
        size = GbtCheckedAdd(size, 8);
        size = GbtCheckedAdd(size, GetSizeOfCompactSize(out.scriptPubKey.size()));
        size = GbtCheckedAdd(size, out.scriptPubKey.size());
    }
    if (witness) {
        // The number of stacks is not written, as it equals the number of inputs. Each input
        // therefore contributes at least its item count, so an input with no witness still costs
        // one byte when another input has one.
        for (const CTxIn& in : tx.vin) {
            const std::vector<std::vector<unsigned char>>& stack{in.scriptWitness.stack};
            size = GbtCheckedAdd(size, GetSizeOfCompactSize(stack.size()));
            for (const std::vector<unsigned char>& item : stack) {
                size = GbtCheckedAdd(size, GetSizeOfCompactSize(item.size()));
                size = GbtCheckedAdd(size, item.size());
            }
        }
    }
    return GbtCheckedAdd(size, 4); // lock time
}

UniValue TemplateToJSON(const Consensus::Params& consensusParams, ChainstateManager& chainman, interfaces::BlockTemplate* block_template,
                        const CBlockIndex* pindexPrev, const std::set<std::string>& setClientRules, uint32_t nTransactionsUpdatedLast)
{
    // This has to come before the references below are bound, because they reach into the
    // template. They stay valid just as long as the caller keeps the template alive, so nothing
    // here may trigger a rebuild of the cache.
    if (!block_template) throw NonFatalCheckError("block_template", __FILE__, __LINE__, "TemplateToJSON");
    const CBlock& block{block_template->getBlock()};
    const std::vector<CAmount>& tx_fees{block_template->getTxFees()};
    const std::vector<int64_t>& tx_sigops{block_template->getTxSigops()};
    const std::vector<double>& tx_priorities{block_template->getTxPriorities()};

    // The template is for the block after pindexPrev; a null pindexPrev stands for an empty chain
    // and gives height 0. The segwit, deployment and block limit decisions below use this height,
    // not that of the tip.
    const int32_t height{pindexPrev ? pindexPrev->nHeight + 1 : 0};
    const bool fPreSegWit{height < consensusParams.nSegwitHeight};

    UniValue aCaps{UniValue::VARR};
    aCaps.push_back("proposal");
    aCaps.push_back("work_kind");

    UniValue transactions{UniValue::VARR};
    std::map<Txid, int64_t> setTxIndex;
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        const CTransaction& tx{*block.vtx[i]};
        // The index is recorded before the coinbase is skipped, so the coinbase takes position 0
        // and the listed transactions count from 1, as the "depends" field promises. Example: in a
        // block of coinbase, A and B, where B spends A, the entry of B has depends [1].
        setTxIndex[tx.GetHash()] = static_cast<int64_t>(i);
        if (GbtIsCoinbase(tx)) continue;

        UniValue entry{UniValue::VOBJ};
        entry.pushKV("data", EncodeTxHex(tx));
        entry.pushKV("txid", tx.GetHash().GetHex());
        entry.pushKV("hash", tx.GetWitnessHash().GetHex());

        UniValue deps{UniValue::VARR};
        // Only transactions already passed by the loop, and the current one, are in the map, so
        // this relies on the block placing parents before children. Inputs spending outputs
        // confirmed in earlier blocks find nothing and add nothing. A parent spent through two
        // inputs is listed twice.
        for (const CTxIn& in : tx.vin) {
            const auto found{setTxIndex.find(in.prevout.hash)};
            if (found != setTxIndex.end()) deps.push_back(found->second);
        }
        entry.pushKV("depends", std::move(deps));

        // Fees and sigops run parallel to block.vtx with the coinbase included, so the block
        // position i is the right index, not the position in the reply. A list that is too short
        // makes at() throw rather than read past its end.
        entry.pushKV("fee", tx_fees.at(i));
        int64_t nTxSigOps{tx_sigops.at(i)};
        // The template counts sigops in scaled cost units, while clients before segwit expect
        // plain sigops. The count must be a multiple of the factor; a remainder means that witness
        // operations were counted before segwit, and raises an internal error instead of being
        // rounded away.
        if (fPreSegWit) {
            CHECK_NONFATAL(nTxSigOps % WITNESS_SCALE_FACTOR == 0);
            nTxSigOps /= WITNESS_SCALE_FACTOR;
        }
        entry.pushKV("sigops", nTxSigOps);

        // Weight is three times the stripped size plus the full size, so witness bytes count once
        // and all others four times. The transaction of 82 stripped and 192 full bytes weighs 3 *
        // 82 + 192 = 438. The multiplication is checked as well, and the result must fit a signed
        // 64-bit integer before it goes into the reply.
        const std::optional<uint64_t> stripped_x3{CheckedMul<uint64_t>(3, CheckedSerializedSize(tx, /*with_witness=*/false))};
        if (!stripped_x3) ThrowArithOutOfBounds();
        const uint64_t weight{GbtCheckedAdd(CheckedSerializedSize(tx, /*with_witness=*/true), *stripped_x3)};
        if (weight > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) ThrowArithOutOfBounds();
        entry.pushKV("weight", weight);

        // An empty priority list means the template carries no priorities, and the optional key is
        // left out of every entry. Once the list is filled it is indexed by block position, like
        // the fees.
        if (i != 0 && !tx_priorities.empty()) entry.pushKV("priority", tx_priorities.at(i));
        transactions.push_back(std::move(entry));
    }

    UniValue aux{UniValue::VOBJ};

    // A private copy: the template may be the cached one, shared between calls.
    CBlockHeader header{block};
    // The time, the bits and the target of the reply are read from this copy after the update, so
    // they all describe one header. Reading some of them from `block` instead could mix values
    // from before and after the refresh.
    node::UpdateBlockTime(&header, consensusParams, pindexPrev);
    header.nNonce = 0;
    // Expiry is judged by the time the new block would carry, not by the clock directly, so miners
    // get no work for a block dated past the end of this software's life.
    if (IsSoftwareExpired(header.GetBlockTime())) {
        throw MakeJsonRpcError(RPC_CLIENT_NOT_CONNECTED, "node software has expired");
    }

    arith_uint256 hashTarget;
    // Expands the compact form into the full 256-bit number. Bits of 1d00ffff become a target
    // shown as 00000000ffff followed by 52 zeros; the reply carries both forms.
    hashTarget.SetCompact(header.nBits);

    UniValue aMutable{UniValue::VARR};
    aMutable.push_back("time");
    aMutable.push_back("transactions");
    aMutable.push_back("prevblock");

    UniValue aRules{UniValue::VARR};
    aRules.push_back("csv");
    if (!fPreSegWit) aRules.push_back("!segwit");
    if (consensusParams.fSignetBlocks) aRules.push_back("!signet");
    // Version 2 headers bring the work kind rules into the list, but "blake2b" is the one a client
    // has to declare, whichever kind the template is for. Because of the exception, no partial
    // reply leaves this function.
    if (block.fHeaderV2) {
        for (const char* kind_rule : {"!blake2b", "!sha256d", "!fp8gym", "!poseidon2"}) aRules.push_back(kind_rule);
        if (!setClientRules.contains("blake2b")) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Support for 'blake2b' rule requires explicit client support");
        }
    }

    // The version is handled as unsigned so that masks can set and clear its top bits without sign
    // effects. It starts from what the template's header already signals, and the loop then adds
    // or removes bits per deployment.
    uint32_t version{static_cast<uint32_t>(header.nVersion)};
    UniValue vbavailable{UniValue::VOBJ};
    uint32_t vbrequired{0};
    const int32_t window{static_cast<int32_t>(consensusParams.nMinerConfirmationWindow)};
    for (int j = 0; j < static_cast<int>(Consensus::MAX_VERSION_BITS_DEPLOYMENTS); ++j) {
        const auto pos{static_cast<Consensus::DeploymentPos>(j)};
        const VBDeploymentInfo& info{VersionBitsDeploymentNames[pos]};
        // The state is the one that holds for the block after pindexPrev. Deployments that are
        // defined, failed or expired leave no trace in the reply; locked in and started ones go to
        // vbavailable, and active ones to the rules.
        const ThresholdState state{chainman.m_deployment_cache.State(pindexPrev, consensusParams, pos)};
        switch (state) {
        case ThresholdState::DEFINED:
        case ThresholdState::FAILED:
        case ThresholdState::EXPIRED:
            break;
        case ThresholdState::LOCKED_IN:
        case ThresholdState::STARTED: {
            // For a locked in deployment the bit is set in the version whether or not the client
            // knows the rule. Below the unlock height the constant strips the reserved bits first:
            // a deployment on bit 1 keeps its mask 0x2, while one on bit 15 has its mask 0x8000
            // reduced to 0 and is then not signalled.
            uint32_t mask{VersionBitsCache::Mask(consensusParams, pos)};
            if (state == ThresholdState::LOCKED_IN) {
                // Reserved bits must stay clear until their unlock height.
                if (height < 0 || height < consensusParams.nVersionReservedUnlockHeight) mask &= 0xf00033ffu;
                version |= mask;
            }
            vbavailable.pushKV(DeploymentRuleName(pos), consensusParams.deployments[pos].bit);
            if (state == ThresholdState::STARTED) {
                // Signalling becomes mandatory in the second to last window before the maximum
                // activation height. With a window of 2016 and a maximum height of 20160, this
                // covers heights 16128 to 18143. The sums use 64 bits so that doubling the window
                // or subtracting it cannot overflow.
                const int32_t max_height{consensusParams.deployments[pos].max_activation_height};
                if (max_height != Consensus::VersionBitsDeployment::NO_MAX_ACTIVATION_HEIGHT &&
                    static_cast<int64_t>(height) >= static_cast<int64_t>(max_height) - 2 * int64_t{window} &&
                    static_cast<int64_t>(height) < static_cast<int64_t>(max_height) - window) {
                    vbrequired |= VersionBitsCache::Mask(consensusParams, pos);
                }
                // A started deployment that the client does not know is not signalled on its
                // behalf, unless the rule may be ignored. It remains listed in vbavailable, so the
                // client can still learn about it.
                if (!setClientRules.contains(info.name) && !info.forceInTemplate) {
                    version &= ~VersionBitsCache::Mask(consensusParams, pos);
                }
            }
            break;
        }
        case ThresholdState::ACTIVE:
            // An active rule is binding, so a client that neither declared it nor may ignore it
            // gets an error naming the rule, not a template it could build an invalid block from.
            aRules.push_back(DeploymentRuleName(pos));
            if (!setClientRules.contains(info.name) && !info.forceInTemplate) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("Support for '%s' rule requires explicit client support", info.name));
            }
            break;
        }
    }
    if (pindexPrev) aRules.push_back("reduced_data");

    // The cap for the new block follows from the counters stored with its predecessor and from its
    // own height. Without a predecessor there are no counters, and the default cap applies.
    const uint64_t flex_cap{pindexPrev ? FlexCapForHeight(pindexPrev->nFlexCap, pindexPrev->nFlexNearFullCount, pindexPrev->nFlexSmallCount,
                                                          height, consensusParams.nHalvingInterval)
                                             .cap
                                       : DEFAULT_BLOCK_FLEX_CAP};
    const BlockLimits limits{DeriveBlockLimits(flex_cap)};
    // The limits are unsigned 64-bit values and may exceed the signed range, so they are capped
    // before the cast, which could otherwise turn a huge limit into a negative one.
    int64_t nSigOpLimit{static_cast<int64_t>(std::min<uint64_t>(limits.max_sigops_cost, std::numeric_limits<int64_t>::max()))};
    int64_t nSizeLimit{static_cast<int64_t>(std::min<uint64_t>(limits.max_serialized_size, std::numeric_limits<int64_t>::max()))};
    // Before segwit both limits are given in unscaled units, matching the sigops of the
    // transaction entries above. The two conversions must stay together, or a client would compare
    // plain counts with a scaled limit.
    if (fPreSegWit) {
        CHECK_NONFATAL(nSigOpLimit % WITNESS_SCALE_FACTOR == 0);
        nSigOpLimit /= WITNESS_SCALE_FACTOR;
        CHECK_NONFATAL(nSizeLimit % WITNESS_SCALE_FACTOR == 0);
        nSizeLimit /= WITNESS_SCALE_FACTOR;
    }

    // The version 2 bit is taken from the header's flag alone: it is cleared first, then set if
    // the flag is set, so whatever the deployment loop did to that bit has no effect.
    const uint32_t version_word{(version & ~CBlockHeader::VERSION_WORD_V2_BIT) | (header.fHeaderV2 ? CBlockHeader::VERSION_WORD_V2_BIT : 0)};
    // The number of blocks between difficulty adjustments, for example 1209600 / 600 = 2016. A
    // spacing of zero or less gives 0 instead of a division by zero.
    const int64_t retarget_interval{consensusParams.nTargetSpacing > 0 ? consensusParams.nTargetTimespan / consensusParams.nTargetSpacing : 0};

    UniValue result{UniValue::VOBJ};
    result.pushKV("capabilities", std::move(aCaps));
    result.pushKV("version", uint64_t{version_word});
    result.pushKV("rules", std::move(aRules));
    result.pushKV("vbavailable", std::move(vbavailable));
    result.pushKV("vbrequired", uint64_t{vbrequired});
    result.pushKV("previousblockhash", block.hashPrevBlock.GetHex());
    result.pushKV("work_kind", GbtWorkKindName(block, consensusParams));
    result.pushKV("transactions", std::move(transactions));
    result.pushKV("coinbaseaux", std::move(aux));
    // The first output of the block's first transaction must exist and hold the amount the miner
    // may claim. Further coinbase outputs, if there are any, are not added to it.
    result.pushKV("coinbasevalue", block.vtx.at(0)->vout.at(0).nValue);
    // The hash always takes 64 hex digits, so the counter can follow without a separator: a
    // counter of 57 gives the hash with "57" appended. getblocktemplate_handler splits the id at
    // position 64, so the two places have to change together.
    result.pushKV("longpollid", (pindexPrev ? pindexPrev->GetBlockHash() : uint256{}).GetHex() + strprintf("%u", nTransactionsUpdatedLast));
    result.pushKV("target", ArithToUint256(hashTarget).GetHex());
    result.pushKV("mintime", node::MedianTimePastForSpacing(pindexPrev, retarget_interval));
    result.pushKV("mutable", std::move(aMutable));
    result.pushKV("noncerange", "00000000ffffffff");
    result.pushKV("sigoplimit", nSigOpLimit);
    result.pushKV("sizelimit", nSizeLimit);
    if (!fPreSegWit) {
        // A cap above the signed 64-bit range is sent as decimal text to keep it exact: 2^63
        // becomes the string "9223372036854775808". Before segwit the key is missing altogether,
        // and sizelimit is the limit to follow.
        if (flex_cap <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            result.pushKV("weightlimit", flex_cap);
        } else {
            result.pushKV("weightlimit", strprintf("%llu", static_cast<unsigned long long>(flex_cap)));
        }
    }
    result.pushKV("curtime", header.GetBlockTime());
    result.pushKV("bits", strprintf("%08x", header.nBits));
    result.pushKV("height", height);
    if (consensusParams.fSignetBlocks) result.pushKV("signet_challenge", HexStr(consensusParams.signetChallenge));
    const std::vector<unsigned char>& commitment{block_template->getCoinbaseCommitment()};
    if (!commitment.empty()) result.pushKV("default_witness_commitment", HexStr(commitment));
    return result;
}

void ResetBlockTemplateCache()
{
    // The lock is taken here, while GbtCache itself only requires it. Clearing pindexPrev matters
    // most: the static cache outlives the node's block index, and the next request would otherwise
    // follow a pointer into an index that is gone. With it null, that request counts as not built
    // on the tip.
    LOCK(::cs_main);
    GbtTemplateCache& cache{GbtCache()};
    cache.pindexPrev = nullptr;
    cache.block_template.reset();
    cache.tx_updated_last = 0;
    cache.time_start = 0;
}

namespace {

/** The proposal mode: whether the block would be valid on the tip, never stored. */
UniValue GbtProposal(ChainstateManager& chainman, const UniValue& oparam, const uint256& tip_hash) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    const UniValue& dataval{oparam.find_value("data")};
    // Covers a missing key as well as one of another type, so the decoder below sees nothing but
    // strings.
    if (!dataval.isStr()) throw MakeJsonRpcError(RPC_TYPE_ERROR, "Missing data String key for proposal");

    CBlock block;
    if (!DecodeBlockHex(block, dataval.get_str())) throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR, "Block decode failed");

    const CBlockIndex* pindex{chainman.m_blockman.LookupBlockIndex(GetBlockIdentity(block))};
    if (pindex) {
        // An identity may not cover the whole header (sha256d covers 80 bytes): another header
        // under a known identity is not that block.
        if (!HeaderMatchesEntry(block, *pindex)) return "bad-header-mutated";
        // The order of the answers matters. A failed block may have passed some stages before
        // failing, so failure is tested first. The masked bits form an ordered level: from the
        // scripts level up the block was fully checked, and below it the node knows the header or
        // data but has no verdict yet.
        if (pindex->nStatus & BLOCK_FAILED_MASK) return "duplicate-invalid";
        if ((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_SCRIPTS) return "duplicate";
        return "duplicate-inconclusive";
    }

    // Validity can be tested only against the chain state at the tip, so a block on any other
    // parent gets an inconclusive answer, not a rejection. Past this line the parent is the tip,
    // which the block index holds.
    if (block.hashPrevBlock != tip_hash) return "inconclusive-not-best-prevblk";
    CBlockIndex* prev{chainman.m_blockman.LookupBlockIndex(block.hashPrevBlock)};
    BlockValidationState state;
    // Proof of work is not checked because a proposal is sent before it is solved, but the merkle
    // root must already be right. The verdict comes back through `state`, which becomes null, a
    // reject reason or an error.
    TestBlockValidity(state, chainman.GetParams(), chainman.ActiveChainstate(), block, prev, /*check_pow=*/false,
                      /*check_merkle_root=*/true);
    return BlockValidationResultToJSON(state);
}

UniValue getblocktemplate_handler(const RPCHelpMan&, const JSONRPCRequest& request)
{
    node::NodeContext& node{EnsureAnyNodeContext(request.context)};
    ChainstateManager& chainman{EnsureChainman(node)};
    interfaces::Mining& miner{EnsureMining(node)};
    // The lock is held from before the tip is read until the reply is built, except during the
    // long poll. It is a named lock, not a plain scoped one, so that the poll can release and
    // retake it.
    WAIT_LOCK(::cs_main, cs_main_lock);
    uint256 tip{CHECK_NONFATAL(miner.getTip())->hash};

    node::BlockAssembler::Options options;
    node::ApplyArgsManOptions(*CHECK_NONFATAL(node.args), options);
    // This is the baseline for deciding whether a request is custom. It is clamped because the
    // request's options are clamped before the comparison; a request whose values clamp to the
    // configured ones then still uses the cache.
    const node::BlockAssembler::Options options_def{node::Clamped(options)};

    std::string strMode{"template"};
    UniValue lpval{UniValue::VNULL};
    std::set<std::string> setClientRules;
    bool custom_options{false};
    const UniValue& oparam{request.params[0]};
    if (!oparam.isNull()) {
        const UniValue& modeval{oparam.find_value("mode")};
        if (modeval.isStr()) {
            strMode = modeval.get_str();
        } else if (!modeval.isNull()) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid mode");
        }
        lpval = oparam.find_value("longpollid");

        // Proposals return here, ahead of the rules, peer and sync checks, so a block can be
        // tested on a node without peers and without declaring any rule.
        if (strMode == "proposal") return GbtProposal(chainman, oparam, tip);

        const UniValue& aClientRules{oparam.find_value("rules")};
        // A value that is no array is ignored and leaves the set empty, which the segwit check
        // further down then refuses. An element that is not a string raises a type error from
        // get_str.
        if (aClientRules.isArray()) {
            for (size_t i = 0; i < aClientRules.size(); ++i) setClientRules.insert(aClientRules[i].get_str());
        }

        // A missing key and an explicit null both mean "keep the configured value". Any other
        // value must be readable as an unsigned 64-bit integer, so text or a negative number
        // raises an error.
        const auto read_option{[&](const char* key) -> std::optional<uint64_t> {
            const UniValue& value{oparam.find_value(key)};
            if (value.isNull()) return std::nullopt;
            return value.getInt<uint64_t>();
        }};
        // The ceiling is tested on the value as given, before clamping, so that a client asking
        // for too much is told so instead of quietly getting a smaller block. The weight below is
        // treated the same way.
        if (const auto value{read_option("blockmaxsize")}) {
            options.nBlockMaxSize = *value;
            if (options.nBlockMaxSize > node::FLEX_CAP_WEIGHT_CEILING) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                                       strprintf("Specified blockmaxsize (%llu) exceeds consensus maximum block size",
                                                 static_cast<unsigned long long>(options.nBlockMaxSize)));
            }
        }
        if (const auto value{read_option("blockmaxweight")}) {
            options.nBlockMaxWeight = *value;
            if (options.nBlockMaxWeight > node::FLEX_CAP_WEIGHT_CEILING) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                                       strprintf("Specified blockmaxweight (%llu) exceeds consensus maximum block weight",
                                                 static_cast<unsigned long long>(options.nBlockMaxWeight)));
            }
        }
        if (const auto value{read_option("blockreservedsize")}) options.block_reserved_size = *value;
        if (const auto value{read_option("blockreservedweight")}) options.block_reserved_weight = *value;
        if (const auto value{read_option("blockreservedsigops")}) options.coinbase_output_max_additional_sigops = *value;

        const UniValue& minfeerate{oparam.find_value("minfeerate")};
        // A rate of 1.5 is read as 150,000,000 over 100,000,000 virtual bytes, which is 1,500 per
        // 1,000 virtual bytes.
        if (!minfeerate.isNull()) {
            // Smallest units per virtual byte with 8 decimals, kept per 1000 virtual bytes.
            options.min_package_fee_rate = CFeeRate{AmountFromJson(minfeerate), 100'000'000};
        }

        const UniValue& work_kind{oparam.find_value("work_kind")};
        if (!work_kind.isNull()) {
            // A value that is no string leaves `kind` empty and ends in the same error as an
            // unknown name. The loop dereferences each lookup, so every index below
            // WORK_KIND_COUNT must have a kind.
            std::optional<uint8_t> kind;
            if (work_kind.isStr()) {
                for (unsigned k = 0; k < WORK_KIND_COUNT; ++k) {
                    if (work_kind.get_str() == Consensus::WorkKindByIndex(k)->Name()) kind = static_cast<uint8_t>(k);
                }
            }
            if (!kind) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "work_kind must be blake2b, sha256d, fp8gym, or poseidon2");
            options.work_kind = *kind;
        }

        options = node::Clamped(options);
        custom_options = !GbtSameOptions(options, options_def);

        // After the comparison: skipping the test alone does not make a request custom.
        const UniValue& aClientCaps{oparam.find_value("capabilities")};
        if (aClientCaps.isArray()) {
            for (size_t i = 0; i < aClientCaps.size(); ++i) {
                const UniValue& cap{aClientCaps[i]};
                if (cap.isStr() && cap.get_str() == "skip_validity_test") options.check_validity = false;
            }
        }
    }

    // Still needed after the parsing above, which accepts any string as a mode. Since "proposal"
    // has already returned, "template" is all that may pass.
    if (strMode != "template") throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid mode");

    // Off the test chains, a template from a node without peers or one still catching up would be
    // work on a chain the network may have left behind. Test chains skip both checks so that a
    // lone node can mine.
    if (!miner.isTestChain()) {
        const CConnman& connman{EnsureConnman(node)};
        if (connman.CountPeers(ConnectionDirection::Both) == 0) {
            throw MakeJsonRpcError(RPC_CLIENT_NOT_CONNECTED, "Tarnwick is not connected!");
        }
        if (miner.isInitialBlockDownload()) {
            throw MakeJsonRpcError(GBT_RPC_IN_INITIAL_DOWNLOAD, "Tarnwick is in initial sync and waiting for blocks...");
        }
    }

    const CTxMemPool& mempool{EnsureMemPool(node)};
    GbtTemplateCache& cache{GbtCache()};

    if (!lpval.isNull()) {
        uint256 hashWatchedChain;
        uint32_t nTransactionsUpdatedLastLP;
        if (lpval.isStr()) {
            // The id is the tip's hash followed by the pool's update counter in decimal.
            const std::string& lpstr{lpval.get_str()};
            hashWatchedChain = ParseHashValue(UniValue{lpstr.substr(0, 64)}, "longpollid");
            // The length test guards the view, as taking a substring that starts beyond the end
            // would throw an exception unrelated to the request.
            nTransactionsUpdatedLastLP = static_cast<uint32_t>(ParseIntegerTrimmed(lpstr.size() > 64 ? std::string_view{lpstr}.substr(64) : std::string_view{}));
        } else {
            // An id of another type than string means "wait from now": the present tip is watched
            // together with the counter of the cached template.
            hashWatchedChain = tip;
            nTransactionsUpdatedLastLP = cache.tx_updated_last;
        }

        // Blocks must be able to connect while this call waits.
        cs_main_lock.unlock();
        // The first wait lasts up to a minute, later ones ten seconds. The pool's counter is
        // looked at only after a wait returns, so new transactions alone do not end the call
        // during the first minute. If the pool stood at 57 and reaches 58 after 20 seconds, the
        // call goes on at 60. An id for an older tip skips the loop.
        double timeout_ms{60'000};
        while (tip == hashWatchedChain && IsRPCRunning()) {
            const std::optional<interfaces::BlockRef> maybe_tip{miner.waitTipChanged(hashWatchedChain, timeout_ms)};
            if (!maybe_tip) break; // shutting down
            tip = maybe_tip->hash;
            if (mempool.TransactionsUpdatedCount() != nTransactionsUpdatedLastLP) break;
            timeout_ms = 10'000;
        }
        cs_main_lock.lock();
        // The chain may have moved between the end of the wait and the lock, so the tip is read
        // again; the template must be built on the tip as it is under this lock. The cache is
        // inspected after this point for the same reason, as other calls may have rebuilt it
        // meanwhile.
        tip = CHECK_NONFATAL(miner.getTip())->hash;
        if (!IsRPCRunning()) throw MakeJsonRpcError(RPC_CLIENT_NOT_CONNECTED, "Shutting down");
    }

    const Consensus::Params& consensusParams{chainman.GetParams().GetConsensus()};
    // Signet comes before segwit so that a client which sent no rules at all learns about both
    // from a single error.
    if (consensusParams.fSignetBlocks && !setClientRules.contains("signet")) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                               "getblocktemplate must be called with the signet rule set (call with {\"rules\": [\"segwit\", \"signet\"]})");
    }
    if (!setClientRules.contains("segwit")) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                               "getblocktemplate must be called with the segwit rule set (call with {\"rules\": [\"segwit\"]})");
    }

    // Serves custom or unchecked requests without touching the cache. The counter is read before
    // the build, so a pool change during it makes the long poll id look old and the client returns
    // sooner, not later. The template is freed on return, once the reply has been made from it.
    const auto one_off{[&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
        const uint32_t tx_updated{mempool.TransactionsUpdatedCount()};
        const CBlockIndex* prev{chainman.m_blockman.LookupBlockIndex(tip)};
        const std::unique_ptr<interfaces::BlockTemplate> tmpl{miner.buildBlockTemplate(options)};
        CHECK_NONFATAL(tmpl);
        return TemplateToJSON(consensusParams, chainman, tmpl.get(), prev, setClientRules, tx_updated);
    }};
    const auto rebuild{[&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
        // Later calls trust the cache to hold a validity-tested template with the configured
        // options. A path that reached this point with other options would hand one client's
        // choices to everybody, so it fails instead.
        if (!GbtSameOptions(options, options_def)) {
            throw NonFatalCheckError("options == options_def", __FILE__, __LINE__, __func__);
        }
        cache.pindexPrev = nullptr;
        cache.tx_updated_last = mempool.TransactionsUpdatedCount();
        const CBlockIndex* prev{chainman.m_blockman.LookupBlockIndex(tip)};
        cache.time_start = GetTime();
        std::unique_ptr<interfaces::BlockTemplate>& block_template{cache.block_template};
        block_template = miner.createNewBlock(node::BlockAssembler::Options{});
        CHECK_NONFATAL(block_template);
        // Set last, after the build succeeded. If the build throws or returns nothing, pindexPrev
        // stays null and the next call starts over, whatever the other members hold.
        cache.pindexPrev = prev;
    }};

    // The null test must come first, as it covers a cache that was never filled, was reset or
    // failed to build. The comparison is by hash because the tip is known here only by its hash.
    const bool built_on_tip{cache.pindexPrev != nullptr && cache.pindexPrev->GetBlockHash() == tip};
    if (built_on_tip) {
        if (custom_options) return one_off();
        // Both conditions must hold: the pool changed and the template is more than 5 seconds old.
        // One built at second 100 is still served at 105 and replaced at 106, which keeps frequent
        // callers from forcing a build for each new transaction. An unchanged pool never causes a
        // rebuild on the same tip.
        if (mempool.TransactionsUpdatedCount() != cache.tx_updated_last && GetTime() - cache.time_start > 5) {
            // A request that skips the validity test may use a cached template, which was tested
            // already, but must not create one. When a new build is due, it gets a template of its
            // own.
            if (!options.check_validity) return one_off();
            rebuild();
        }
    } else {
        if (custom_options || !options.check_validity) return one_off();
        rebuild();
    }
    const CBlockIndex* pindexPrev{cache.pindexPrev};
    // Either the cache was already on the tip or a rebuild has just filled it. Null here means the
    // tip was not found in the block index, and the call fails before the template is formatted
    // for the wrong height.
    CHECK_NONFATAL(pindexPrev);
    // The counter passed is the one stored with the template, not the current one. If the pool has
    // moved on since the build, a long poll with the returned id will notice that.
    return TemplateToJSON(consensusParams, chainman, cache.block_template.get(), pindexPrev, setClientRules, cache.tx_updated_last);
}

} // namespace

RPCHelpMan getblocktemplate()
{
    // Describes the entries that TemplateToJSON builds for each transaction, so the two must
    // change together. The priority is marked optional because it is missing when the template
    // carries none.
    const std::vector<RPCResult> tx_entry{
        {RPCResult::Type::STR_HEX, "data", "transaction data encoded in hexadecimal (byte-for-byte)"},
        {RPCResult::Type::STR_HEX, "txid", "transaction hash excluding witness data, shown in byte-reversed hex"},
        {RPCResult::Type::STR_HEX, "hash", "transaction hash including witness data, shown in byte-reversed hex"},
        {RPCResult::Type::ARR, "depends",
         "transactions before this one (by 1-based index in 'transactions' list) that must be present in the final block if this one is",
         {
             {RPCResult::Type::NUM, "", "transactions before this one (by 1-based index in 'transactions' list) that must be present in the final block if this one is"},
         }},
        {RPCResult::Type::NUM, "fee",
         "difference in value between transaction inputs and outputs (in tokens); for coinbase transactions, this is a negative Number of the total collected block fees (ie, not including the block subsidy); if key is not present, fee is unknown and clients MUST NOT assume there isn't one"},
        {RPCResult::Type::NUM, "priority", /*optional=*/true, "transaction coin-age priority (non-standard)"},
        {RPCResult::Type::NUM, "sigops",
         "total SigOps cost, as counted for purposes of block limits; if key is not present, sigop cost is unknown and clients MUST NOT assume it is zero"},
        {RPCResult::Type::NUM, "weight", "total transaction weight, as counted for purposes of block limits"},
    };
    // The three results match the ways the handler returns: null or a reason string from
    // GbtProposal, and the object from TemplateToJSON. A key added to or made conditional in that
    // object needs the same change here, since keys not marked optional are promised in every
    // template reply.
    return RPCHelpMan{
        "getblocktemplate",
        "\nIf the request parameters include a 'mode' key, that is used to explicitly select between the default 'template' request or a 'proposal'.\n"
        "It returns data needed to construct a block to work on.\n"
        "For full specification, see VEPs 22, 23, 9 & 145:\n"
        "    vep-0022.mediawiki\n"
        "    vep-0023.mediawiki\n"
        "    vep-0009.mediawiki#getblocktemplate_changes\n"
        "    vep-0145.mediawiki\n",
        {
            {"template_request", RPCArg::Type::OBJ, RPCArg::Presence::REQUIRED, "Format of the template",
             {
                 {"mode", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "This must be set to \"template\", \"proposal\" (see VEP 23), or omitted"},
                 {"blockmaxsize", RPCArg::Type::NUM, RPCArg::DefaultText{"set by -blockmaxsize"}, "limit returned block to specified size (disables template cache)"},
                 {"blockmaxweight", RPCArg::Type::NUM, RPCArg::DefaultText{"set by -blockmaxweight"}, "limit returned block to specified weight (disables template cache)"},
                 {"blockreservedsigops", RPCArg::Type::NUM, RPCArg::Default{400}, "reserve specified number of sigops in returned block for generation transaction (disables template cache)"},
                 {"blockreservedsize", RPCArg::Type::NUM, RPCArg::Default{1000}, "reserve specified size in returned block for generation transaction (disables template cache)"},
                 {"blockreservedweight", RPCArg::Type::NUM, RPCArg::Default{8000}, "reserve specified weight in returned block for generation transaction (disables template cache)"},
                 {"capabilities", RPCArg::Type::ARR, RPCArg::Presence::MAY_OMIT, "A list of strings",
                  {
                      {"str", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "client side supported feature, 'longpoll', 'coinbasevalue', 'proposal', 'skip_validity_test', 'serverlist', 'workid'"},
                  }},
                 {"rules", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED,
                  "A list of strings: the rules the client supports. \"segwit\" and \"blake2b\" are required, and \"signet\" too on signet",
                  {
                      {"segwit", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "(literal) indicates client side segwit support"},
                      {"blake2b", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "(literal) indicates client side BLAKE2b header support"},
                      {"str", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "other client side supported softfork deployment"},
                  }},
                 {"longpollid", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "delay processing request until the result would vary significantly from the \"longpollid\" of a prior template"},
                 {"minfeerate", RPCArg::Type::NUM, RPCArg::DefaultText{"set by -blockmintxfee"}, "only include transactions with a minimum motes/vbyte (disables template cache)"},
                 {"work_kind", RPCArg::Type::STR, RPCArg::Default{"blake2b"}, "Work kind: blake2b, sha256d, fp8gym, or poseidon2"},
                 {"data", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "proposed block data to check, encoded in hexadecimal; valid only for mode=\"proposal\""},
             },
             RPCArgOpts{.oneline_description = "template_request"}},
        },
        {
            RPCResult{"If the proposal was accepted with mode=='proposal'", RPCResult::Type::JSON_NULL, "", ""},
            RPCResult{"If the proposal was not accepted with mode=='proposal'", RPCResult::Type::STR, "", "According to VEP22"},
            RPCResult{"Otherwise", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::NUM, "version", "The preferred block version"},
                          {RPCResult::Type::ARR, "rules", "specific block rules that are to be enforced",
                           {
                               {RPCResult::Type::STR, "", "name of a rule the client must understand to some extent; see VEP 9 for format"},
                           }},
                          {RPCResult::Type::OBJ_USER_KEYS, "vbavailable", "set of pending, supported versionbit (VEP 9) softfork deployments",
                           {
                               {RPCResult::Type::NUM, "rulename", "identifies the bit number as indicating acceptance and readiness for the named softfork rule"},
                           }},
                          {RPCResult::Type::ARR, "capabilities", "",
                           {
                               {RPCResult::Type::STR, "value", "A supported feature, for example 'proposal'"},
                           }},
                          {RPCResult::Type::NUM, "vbrequired", "bit mask of versionbits the server requires set in submissions"},
                          {RPCResult::Type::STR, "previousblockhash", "The hash of current highest block"},
                          {RPCResult::Type::STR, "work_kind", "Work kind for this template: blake2b, sha256d, fp8gym, or poseidon2"},
                          {RPCResult::Type::ARR, "transactions", "contents of non-coinbase transactions that should be included in the next block",
                           {
                               {RPCResult::Type::OBJ, "", "", tx_entry},
                           }},
                          {RPCResult::Type::OBJ_USER_KEYS, "coinbaseaux", "data that should be included in the coinbase's scriptSig content",
                           {
                               {RPCResult::Type::STR_HEX, "key", "values must be in the coinbase (keys may be ignored)"},
                           }},
                          {RPCResult::Type::NUM, "coinbasevalue",
                           "maximum allowable input to coinbase transaction, including the generation award and transaction fees (in tokens)"},
                          {RPCResult::Type::STR, "longpollid", "an id to include with a request to longpoll on an update to this template"},
                          {RPCResult::Type::STR, "target", "The hash target"},
                          {RPCResult::Type::NUM_TIMESTAMP, "mintime",
                           "The minimum timestamp appropriate for the next block time, expressed in " + UNIX_EPOCH_TIME +
                               ". Adjusted for the proposed VEP94 timewarp rule."},
                          {RPCResult::Type::ARR, "mutable", "list of ways the block template may be changed",
                           {
                               {RPCResult::Type::STR, "value", "A way the block template may be changed, e.g. 'time', 'transactions', 'prevblock'"},
                           }},
                          {RPCResult::Type::STR, "noncerange", "A range of valid nonces"},
                          {RPCResult::Type::NUM, "sigoplimit", "limit of sigops in blocks"},
                          {RPCResult::Type::NUM, "sizelimit", "limit of block size"},
                          // A number up to 2^63 - 1, a decimal string above.
                          {RPCResult::Type::NUM, "weightlimit", /*optional=*/true, "limit of block weight", {}, /*no_type_check=*/true},
                          {RPCResult::Type::NUM_TIMESTAMP, "curtime", "current timestamp in " + UNIX_EPOCH_TIME},
                          {RPCResult::Type::STR, "bits", "compressed target of next block"},
                          {RPCResult::Type::NUM, "height", "The height of the next block"},
                          {RPCResult::Type::STR_HEX, "signet_challenge", /*optional=*/true, "Only on signet"},
                          {RPCResult::Type::STR_HEX, "default_witness_commitment", /*optional=*/true,
                           "a valid witness commitment for the unmodified block template"},
                      }},
        },
        CliHelpExample("getblocktemplate", "'{\"rules\": [\"segwit\", \"blake2b\"]}'") +
            RpcHelpExample("getblocktemplate", "{\"rules\": [\"segwit\", \"blake2b\"]}"),
        getblocktemplate_handler,
    };
}
