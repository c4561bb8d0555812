// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/blockchain_prune.h>

#include <chain.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <net.h>
#include <net_processing.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <rpc/blockchain.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <sync.h>
#include <txdb.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <validation.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

//! Values of "height" above this are UNIX times, not heights.
constexpr int PRUNE_HEIGHT_TIME_THRESHOLD{1'000'000'000};
//! A time given to pruneblockchain keeps the blocks of the last two hours before it.
constexpr int64_t PRUNE_TIME_MARGIN_SECONDS{7200};
//! A lock id that stands for every lock, for deleting only.
const std::string ALL_PRUNE_LOCKS{"*"};

// The JSON form that listprunelocks gives each lock. "height" has the shape that setprunelock
// accepts, so a listed range can be passed back unchanged: a lock on 100 to 200 gives [100, 200],
// and one from 100 without end gives [100].
UniValue PruneLockToJSON(const std::string& id, const node::PruneLockInfo& lock)
{
    UniValue heights{UniValue::VARR};
    heights.push_back(lock.height_first);
    // The largest uint64_t marks a range without an end. It is left out rather than printed, so a
    // reader tells an open range by the array having one element.
    if (lock.height_last != std::numeric_limits<uint64_t>::max()) heights.push_back(lock.height_last);
    UniValue obj{UniValue::VOBJ};
    obj.pushKV("id", id);
    obj.pushKV("desc", lock.desc);
    obj.pushKV("height", std::move(heights));
    obj.pushKV("temporary", lock.temporary);
    return obj;
}

} // namespace

// Turns the argument into a height, checks it against the active chain, lowers it to keep the last
// blocks, then has PruneBlockFilesManual delete the files and write the state. Each check that can
// refuse the request comes before that call, so such an error leaves the block files as they were.
// The answer comes from GetPruneHeight, not from the requested height.
RPCHelpMan pruneblockchain()
{
    return RPCHelpMan{
        "pruneblockchain",
        "\nDeletes block and undo data up to a given height or block time, as far as they may be pruned.\n"
        "The node must have been started with -prune. Deleted data cannot be restored locally, although some pruned blocks "
        "may be fetched again from peers (for example with getblockfrompeer).\n",
        {
            {"height", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
             "The height to prune up to. A value above 1000000000 is read as a UNIX epoch time instead: then the blocks whose "
             "block time is at least 2 hours older than that time are pruned."},
        },
        {RPCResult{RPCResult::Type::NUM, "", "Height of the last block pruned, or -1 when no block is pruned"}},
        CliHelpExample("pruneblockchain", "1000") + RpcHelpExample("pruneblockchain", "1000"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            // Tested before cs_main is taken, so a node without pruning answers without waiting
            // for the lock.
            if (!chainman.m_blockman.IsPruneMode()) {
                throw MakeJsonRpcError(RPC_MISC_ERROR, "Cannot prune blocks because node is not in prune mode.");
            }
            // Held to the end, flush included, so that the checked chain is the one pruned.
            LOCK(cs_main);
            Chainstate& active_chainstate{chainman.ActiveChainstate()};
            const CChain& active_chain{active_chainstate.m_chain};

            // A number that does not fit an int is refused by getInt, so neither heights nor times
            // above 2147483647 get any further.
            int height{request.params[0].getInt<int>()};
            if (height < 0) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Negative block height.");
            if (height == 0) return 0;
            // The comparison is strict: 1000000000 itself is still a height and 1000000001 is the
            // first value read as a time. Negative values are already refused, so from here on the
            // casts to unsigned keep the value.
            if (height > PRUNE_HEIGHT_TIME_THRESHOLD) {
                // For the time 1700000000 the search asks for the first block at or after
                // 1699992800, two hours earlier. That block's height then replaces the time and
                // goes through the same checks as a height given directly.
                const CBlockIndex* first{active_chain.FindFirstAtOrAfter(int64_t{height} - PRUNE_TIME_MARGIN_SECONDS, 0)};
                // No block of the active chain is recent enough, so there is no height to derive
                // from the time. Without this test the next step would dereference null.
                if (first == nullptr) {
                    throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Could not find block with at least the specified timestamp.");
                }
                height = first->nHeight;
            }

            // Unsigned to match the comparisons below, which would otherwise mix signed and
            // unsigned operands.
            const unsigned int chain_height{static_cast<unsigned int>(active_chain.Height())};
            if (chain_height < chainman.GetParams().PruneStartHeight()) {
                throw MakeJsonRpcError(RPC_MISC_ERROR, "Blockchain is too short for pruning.");
            }
            // A height equal to the tip passes here and is lowered by the next step; only one
            // above the tip is an error. A height found from a time is always in the active chain,
            // so this catches heights typed by the caller.
            if (static_cast<unsigned int>(height) > chain_height) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Blockchain is shorter than the attempted prune height.");
            }
            // Unsigned on purpose: on a chain shorter than the margin the height stays as asked, and the
            // block manager's own range still keeps the last blocks.
            const unsigned int keep_from{chain_height - static_cast<unsigned int>(MIN_BLOCKS_TO_KEEP)};
            // If the margin were 300 blocks and the tip at 5000, keep_from would be 4700 and a
            // request for 4900 would go on as 4700. The caller gets no error for this, only a
            // debug log line. On a chain of 100 blocks the subtraction would wrap to 4294967096,
            // which no int height exceeds.
            if (static_cast<unsigned int>(height) > keep_from) {
                LogDebug(VLog::RPC, "Attempt to prune blocks close to the tip.  Retaining the minimum number of blocks.\n");
                height = static_cast<int>(keep_from);
            }

            // A prune's write needs room only for itself; without even that the node refuses and goes
            // on, rather than stop once it has answered.
            if (const auto shortage{active_chainstate.CoinsWriteShortage(/*for_prune=*/true)}) {
                // Must stay ahead of PruneBlockFilesManual, since the message promises that
                // nothing was pruned.
                throw MakeJsonRpcError(RPC_MISC_ERROR, shortage->original + " Nothing was pruned.");
            }
            // A returned value means failure and an empty one success. cs_main is still held here,
            // so the height checked above belongs to the same chain that is pruned.
            if (const auto failure{PruneBlockFilesManual(active_chainstate, height)}) {
                throw MakeJsonRpcError(RPC_MISC_ERROR, strprintf("Failed to flush state after manual prune (%s)", *failure));
            }
            // Measured on the chain after pruning, so it may differ from the height asked for. If
            // blocks up to 5000 were already gone and 1000 is requested, the answer is 5000. If
            // block data was kept, for instance by a prune lock, it can be lower than the request.
            // No missing block at all gives -1.
            return GetPruneHeight(chainman.m_blockman, active_chain).value_or(-1);
        }};
}

// Copies the locks into JSON while cs_main is held and builds the reply object afterwards. The
// order is that of the block manager's container, so callers should look locks up by id and not by
// position.
RPCHelpMan listprunelocks()
{
    return RPCHelpMan{
        "listprunelocks",
        "\nReturns the prune locks: named ranges of heights whose block data pruning keeps.\n",
        {},
        {RPCResult{RPCResult::Type::OBJ, "", "",
                   {
                       {RPCResult::Type::ARR, "prune_locks", "the prune locks, in no particular order",
                        {
                            {RPCResult::Type::OBJ, "", "",
                             {
                                 {RPCResult::Type::STR, "id", "the lock's id"},
                                 {RPCResult::Type::STR, "desc", "the purpose of the lock"},
                                 {RPCResult::Type::ARR_TUPLE, "height", "the heights whose block data is kept",
                                  {
                                      {RPCResult::Type::NUM, "", "first height"},
                                      {RPCResult::Type::NUM, "", /*optional=*/true, "last height (absent when the range is open)"},
                                  }},
                                 {RPCResult::Type::BOOL, "temporary", "whether the lock is gone after a restart of the node"},
                             }},
                        }},
                   }}},
        CliHelpExample("listprunelocks", "") + RpcHelpExample("listprunelocks", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            UniValue locks{UniValue::VARR};
            {
                // Guards the map during the whole loop: a lock added or deleted by another thread
                // in the middle could invalidate the iteration. The JSON values own their data, so
                // they can be used once the lock is released.
                LOCK(cs_main);
                for (const auto& [id, lock] : chainman.m_blockman.m_named_prune_locks) {
                    locks.push_back(PruneLockToJSON(id, lock));
                }
            }
            UniValue result{UniValue::VOBJ};
            result.pushKV("prune_locks", std::move(locks));
            return result;
        }};
}

// One command both sets and deletes, and the presence of a height decides which. The arguments are
// first brought to a pair of first and last height, where null means not given. With either
// present the named lock is written through UpdatePruneLock; with neither, the lock, or every lock
// for "*", is deleted.
RPCHelpMan setprunelock()
{
    return RPCHelpMan{
        "setprunelock",
        "\nSets, changes or deletes a prune lock: a named range of heights whose block data pruning keeps.\n",
        {
            {"id", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The id of the lock to change, or \"*\" to delete every lock"},
            {"lock_info", RPCArg::Type::OBJ, RPCArg::Presence::REQUIRED, "The lock as it should be",
             {
                 {"desc", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "What the lock is for"},
                 {"height", RPCArg::Type::RANGE, RPCArg::DefaultText{"deletes the lock"},
                  "The heights to keep: a height (kept from there on, without end), or [first] or [first, last]"},
                 {"sync", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "If true, success means that the change is already stored on disk (for a lock that is not temporary); "
                  "if false, a crash before the next block index write may lose it"},
                 {"temporary", RPCArg::Type::BOOL, RPCArg::Default{false}, "If true, the lock is not kept across a restart"},
             }},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "",
                   {
                       {RPCResult::Type::BOOL, "success", "whether the change was made"},
                   }}},
        CliHelpExample("setprunelock", "\"mylock\" '{\"desc\": \"backup\", \"height\": [100, 200]}'") +
            RpcHelpExample("setprunelock", "\"mylock\", {\"desc\": \"backup\", \"height\": [100, 200]}"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            node::BlockManager& blockman{chainman.m_blockman};
            const UniValue& lock_info{request.params[1]};
            // Absent keys pass because null is allowed, while a misspelt key is refused instead of
            // being silently ignored; a mistyped "height" would otherwise turn a change into a
            // deletion. "height" may have any type here because it can be a number or an array, so
            // its elements are checked by hand below.
            CheckJsonObjectTypes(lock_info,
                                 {
                                     {"desc", UniValue::VSTR},
                                     {"height", UniValueType()},
                                     {"sync", UniValue::VBOOL},
                                     {"temporary", UniValue::VBOOL},
                                 },
                                 /*allow_null=*/true, /*strict=*/true);
            const std::string& id{request.params[0].get_str()};

            UniValue heights{lock_info.find_value("height")};
            // Wraps a lone value so that one path handles both forms: 100 becomes [100]. An absent
            // height becomes [null], which counts as not given and so leads to deletion.
            if (!heights.isArray()) {
                UniValue single{UniValue::VARR};
                single.push_back(std::move(heights));
                heights = std::move(single);
            }
            // Only the first two elements count; a missing one is null.
            const UniValue first{heights.size() > 0 ? heights[0] : UniValue{}};
            const UniValue last{heights.size() > 1 ? heights[1] : UniValue{}};

            bool success{false};
            // Examples of the choice: [100] and [100, 200] set a lock; [], [null] and an absent
            // height delete. [null, 200] also comes in here, so that it fails on its start height
            // instead of deleting the lock.
            if (!first.isNull() || !last.isNull()) {
                // "*" is reserved as the name for all locks. A lock stored under it could not be
                // deleted on its own, as deleting "*" removes every lock.
                if (id == ALL_PRUNE_LOCKS) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "id \"*\" only makes sense when deleting");
                node::PruneLockInfo lock;
                if (!first.isNum()) throw MakeJsonRpcError(RPC_TYPE_ERROR, "Invalid start height");
                // Reading as uint64_t makes getInt throw for negative or fractional numbers, so
                // those never reach the block manager.
                lock.height_first = first.getInt<uint64_t>();
                // Without a last height the field keeps the value a new PruneLockInfo starts with.
                if (!last.isNull()) {
                    if (!last.isNum()) throw MakeJsonRpcError(RPC_TYPE_ERROR, "Invalid end height");
                    lock.height_last = last.getInt<uint64_t>();
                }
                lock.desc = lock_info.find_value("desc").get_str();
                const UniValue& temporary{lock_info.find_value("temporary")};
                // The null test must come first, because get_bool throws on a value that is not a
                // boolean. An absent key therefore means false, and the same holds for "sync"
                // below.
                lock.temporary = !temporary.isNull() && temporary.get_bool();
                const UniValue& sync{lock_info.find_value("sync")};
                // Taken only once the lock is fully parsed, so argument errors are thrown without
                // holding up validation.
                LOCK(cs_main);
                success = blockman.UpdatePruneLock(id, lock, /*sync=*/!sync.isNull() && sync.get_bool());
            } else {
                // Covers the existence test and the deletion together, so no other thread can
                // change the locks between them.
                LOCK(cs_main);
                if (id == ALL_PRUNE_LOCKS) {
                    // The ids are copied first because DeletePruneLock removes entries from the
                    // map. Deleting while iterating over it, or passing a reference to a key
                    // inside the entry being erased, would leave dangling references.
                    std::vector<std::string> ids;
                    ids.reserve(blockman.m_named_prune_locks.size());
                    for (const auto& entry : blockman.m_named_prune_locks) ids.push_back(entry.first);
                    // A failed erase is logged by the block manager; the locks are gone from memory all the same.
                    for (const std::string& each : ids) (void)blockman.DeletePruneLock(each);
                    // Set whatever the single deletions returned, and also when there were no
                    // locks: after the loop none is left in memory, which is what "*" asks for.
                    success = true;
                } else if (blockman.PruneLockExists(id)) {
                    // Reports the block manager's own result. An id that does not exist never gets
                    // here, so success stays false and the caller receives that instead of an
                    // error.
                    success = blockman.DeletePruneLock(id);
                }
            }
            UniValue result{UniValue::VOBJ};
            result.pushKV("success", success);
            return result;
        }};
}

// Answers from a copy of the file's record, so the command takes no lock of its own and all five
// numbers come from that one copy. A file number without a record is an invalid parameter, not an
// empty result.
RPCHelpMan getblockfileinfo()
{
    return RPCHelpMan{
        "getblockfileinfo",
        "\nRetrieves information about a certain block file.\n",
        {
            {"file_number", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "block file number"},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "",
                   {
                       {RPCResult::Type::NUM, "blocks_num", "the number of blocks stored in the file"},
                       {RPCResult::Type::NUM, "lowest_block", "the height of the lowest block inside the file"},
                       {RPCResult::Type::NUM, "highest_block", "the height of the highest block inside the file"},
                       {RPCResult::Type::NUM, "data_size", "the number of used bytes in the block file"},
                       {RPCResult::Type::NUM, "undo_size", "the number of used bytes in the undo file"},
                   }}},
        CliHelpExample("getblockfileinfo", "0") + RpcHelpExample("getblockfileinfo", "0"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const int file_number{request.params[0].getInt<int>()};
            if (file_number < 0) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid block number");
            const std::optional<CBlockFileInfo> info{EnsureChainman(node).m_blockman.BlockFileInfoCopy(file_number)};
            if (!info) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "block file not found");
            UniValue result{UniValue::VOBJ};
            // The braces widen to uint64_t and would not compile if the conversion could lose a
            // value.
            result.pushKV("blocks_num", uint64_t{info->nBlocks});
            result.pushKV("lowest_block", uint64_t{info->nHeightFirst});
            result.pushKV("highest_block", uint64_t{info->nHeightLast});
            result.pushKV("data_size", info->nSize);
            result.pushKV("undo_size", info->nUndoSize);
            return result;
        }};
}

// Looks the block up once, then follows the links to previous blocks, adding one location per step
// until enough are collected or the genesis block is done. The start may be any entry of the block
// index, so a block off the active chain yields its own ancestors.
RPCHelpMan getblocklocations()
{
    return RPCHelpMan{
        "getblocklocations",
        "\nEXPERIMENTAL warning: this call may be removed or changed in future releases.\n"
        "\nReturns the location in the file system of the block and undo data of 'blockhash'.\n"
        "With 'nblocks' > 1 the locations of the blocks before it are returned too.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The block hash"},
            {"nblocks", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
             "The maximum number of locations to return (the walk stops at the genesis block)"},
        },
        {RPCResult{RPCResult::Type::ARR, "", "the block first, then its ancestors by decreasing height",
                   {
                       {RPCResult::Type::OBJ, "", "",
                        {
                            {RPCResult::Type::NUM, "file", "the number of the block and undo files"},
                            {RPCResult::Type::NUM, "data", "the position of the block data in the block file"},
                            {RPCResult::Type::NUM, "undo", /*optional=*/true,
                             "the position of the undo data in the undo file (absent when there is none)"},
                            {RPCResult::Type::STR_HEX, "prev", "the hash of the previous block (64 zeros for the genesis block)"},
                        }},
                   }}},
        CliHelpExample("getblocklocations", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\" 10") +
            RpcHelpExample("getblocklocations", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\", 10"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            // Pruning deletes block files, so positions handed out in that mode could point to
            // data that is gone. The command refuses at once rather than return some of them.
            if (chainman.m_blockman.IsPruneMode()) {
                throw MakeJsonRpcError(RPC_MISC_ERROR, "Block locations are not available in prune mode");
            }
            const uint256 hash{ParseHashValue(request.params[0], "blockhash")};
            const uint64_t nblocks{request.params[1].getInt<uint64_t>()};

            // The lock covers only the look-up. The pointer is kept beyond it because index
            // entries stay valid after cs_main is released, while their fields that may change are
            // read under the lock again below.
            const CBlockIndex* entry{WITH_LOCK(cs_main, return chainman.m_blockman.LookupBlockIndex(hash))};
            if (entry == nullptr) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");

            UniValue locations{UniValue::VARR};
            while (entry != nullptr) {
                int32_t file;
                uint64_t data_pos;
                uint64_t undo_pos;
                const CBlockIndex* prev;
                {
                    // Taken per entry, so that a long walk never keeps validation waiting.
                    LOCK(cs_main);
                    // All four values are copied in one locked stretch, so file and positions
                    // belong together. Building the JSON then works on the copies without the
                    // lock.
                    file = entry->nFile;
                    data_pos = entry->nDataOffset;
                    undo_pos = entry->nUndoOffset;
                    prev = entry->pprev;
                }
                UniValue location{UniValue::VOBJ};
                location.pushKV("file", file);
                location.pushKV("data", data_pos);
                // Position 0 stands for no undo data, so the key is left out instead of showing 0
                // as a position.
                if (undo_pos != 0) location.pushKV("undo", undo_pos);
                // The genesis block has no previous entry, so an all-zero hash is written and the
                // key is present in every location.
                location.pushKV("prev", prev != nullptr ? prev->GetBlockHash().GetHex() : uint256{}.GetHex());
                locations.push_back(std::move(location));
                // Tested after the push and before the step back. Starting at height 1 with
                // nblocks 10, the walk adds heights 1 and 0, then prev is null and the loop ends
                // with two locations.
                if (locations.size() >= nblocks) break;
                entry = prev;
            }
            return locations;
        }};
}

// Only schedules the request: the block, if the peer sends it, arrives after the command has
// returned. The checks here cover the block's presence, while whether the peer can be asked is
// left to FetchBlock.
RPCHelpMan getblockfrompeer()
{
    return RPCHelpMan{
        "getblockfrompeer",
        "\nAttempts to fetch a block from a given peer.\n"
        "\nThe block arrives without undo data, which limits its use where undo data is needed.\n"
        "A later call for the same block may make the node ignore the answer of the peer asked earlier.\n"
        "Peers generally ignore requests for a stale block that they never fully verified, or for one older than a month.\n"
        "A peer that does not answer with the block is disconnected.\n"
        "On a pruned node the block may be pruned again as soon as it arrives.\n"
        "\nReturns an empty JSON object when the request was scheduled.",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The hash of the block to fetch"},
            {"peer_id|nodeid", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The peer to fetch it from (see getpeerinfo for peer ids)"},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "an empty object", {}}},
        CliHelpExample("getblockfrompeer", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\" 0") +
            RpcHelpExample("getblockfrompeer", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\", 0"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureChainman(node)};
            PeerManager& peerman{EnsurePeerman(node)};

            const uint256 hash{ParseHashValue(request.params[0], "blockhash")};
            const NodeId peer_id{request.params[1].getInt<int64_t>()};

            // An unknown hash is still asked for, by hash alone.
            const CBlockIndex* entry{WITH_LOCK(cs_main, return chainman.m_blockman.LookupBlockIndex(hash))};
            // A known entry may have only its header, or may have lost its data to pruning; both
            // go on to the request. The status is read under cs_main because it can change as
            // blocks arrive or are pruned. The null test comes first, so an unknown hash skips the
            // status.
            if (entry != nullptr && WITH_LOCK(cs_main, return (entry->nStatus & BLOCK_HAVE_DATA) != 0)) {
                throw MakeJsonRpcError(RPC_MISC_ERROR, "Block already downloaded");
            }
            // A returned text is the reason for refusal and goes to the caller unchanged; an empty
            // result means that the request was made. entry is null here for a hash the node does
            // not know.
            if (const std::optional<std::string> refusal{peerman.FetchBlock(peer_id, hash, entry)}) {
                throw MakeJsonRpcError(RPC_MISC_ERROR, *refusal);
            }
            return UniValue{UniValue::VOBJ};
        }};
}
