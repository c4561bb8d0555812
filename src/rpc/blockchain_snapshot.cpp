// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/blockchain_snapshot.h>

#include <chain.h>
#include <coins.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <logging/timer.h>
#include <net.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/utxo_snapshot.h>
#include <protocol.h>
#include <util/result.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat.h>
#include <txdb.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>
#include <validation.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ios>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace {

//! How many coins a dump writes between two calls of the interruption point.
constexpr uint64_t SNAPSHOT_INTERRUPT_INTERVAL{5000};

/** The failure of a step on the dump's file ("writing", "syncing", "closing"): the file and the
 *  system's reason, err being the errno the step left. */
StreamError SnapshotFileError(std::string_view step, const fs::path& tmppath, int err)
{
    // A step that fails without setting errno passes 0, and the text then ends in "unknown error"
    // instead of the system's message for code 0, which would read like success.
    return StreamError(strprintf("Error %s %s: %s", step, fs::PathToString(tmppath), err != 0 ? SystemErrorText(err) : "unknown error"));
}

/** The dump's file as a stream: a write that fails names the file and the system's reason rather
 *  than only that it failed. */
class SnapshotFile
{
    // Both members are references, so the wrapper must not outlive the file or the path it was
    // made with. It neither closes nor flushes the file; FinishSnapshotFile does that.
    AutoFile& m_file;
    const fs::path& m_tmppath;

public:
    SnapshotFile(AutoFile& file, const fs::path& tmppath) : m_file{file}, m_tmppath{tmppath} {}

    // Every byte of a dump goes through here, whether it comes from operator<<, from
    // WriteCompactSize or from WriteSnapshotText, so the error text is the same for header, coins
    // and text lines.
    void write(std::span<const std::byte> src)
    {
        // Cleared first: what the handler finds is the failed write's reason (nothing on the way from
        // it makes a system call), or nothing.
        errno = 0;
        try {
            // The write may only reach a buffer, so a full disk can show up later, at the flush in
            // FinishSnapshotFile, which reports it as "writing" too.
            m_file.write(src);
        } catch (const std::ios_base::failure&) {
            throw SnapshotFileError("writing", m_tmppath, errno);
        }
    }

    // Serialize calls back into write() for each piece of the object, which is what lets the
    // metadata, txids and coins use their ordinary serialization and still get the named errors.
    template <typename T>
    SnapshotFile& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
};

/** Writes one coin group of a binary snapshot: txid, count, then index and coin record each. */
void WriteSnapshotGroup(SnapshotFile& file, const Txid& txid, const std::vector<std::pair<uint32_t, Coin>>& coins,
                        uint64_t& written)
{
    // The txid is stored once per group and not per coin. A transaction with outputs 0 and 300
    // unspent gives the 32-byte txid, count 02, index 00 with its coin, then index fd 2c 01 with
    // its coin.
    file << txid;
    // The count comes before the coins, so the whole group must be collected before this is
    // called.
    WriteCompactSize(file, coins.size());
    for (const auto& [n, coin] : coins) {
        WriteCompactSize(file, n);
        file << coin;
        // The total is raised coin by coin across groups, and WriteUTXOSnapshot compares it with
        // the statistics at the end.
        ++written;
    }
}

void WriteSnapshotText(SnapshotFile& file, std::string_view text)
{
    // The bytes go out as they are, with no length in front and no terminator, so the caller
    // supplies the newline.
    file.write(std::as_bytes(std::span{text.data(), text.size()}));
}

/** Hands the buffered bytes to the system, syncs a regular file (pipes and devices have nothing to
 *  sync) and closes the file; each failure names the file and the reason. */
void FinishSnapshotFile(AutoFile& file, const fs::path& tmppath)
{
    // The flush must come before the sync: a sync covers only what the system already holds, not
    // what is still in the stream's buffer.
    if (!file.Flush()) throw SnapshotFileError("writing", tmppath, errno);
    std::error_code ec;
    // The file type is looked up by path through the error-code overload, so a lookup that fails
    // counts as "not regular" and skips the sync instead of throwing.
    if (fs::is_regular_file(tmppath, ec) && !file.Commit()) throw SnapshotFileError("syncing", tmppath, errno);
    // The result of the close is checked because some file systems report a delayed write error
    // only here. Ignoring it would let a damaged dump be moved into place.
    if (file.fclose() != 0) throw SnapshotFileError("closing", tmppath, errno);
}

/** The rollback a dump began and whether it suspended networking; Undo puts both back (the chain
 *  first, as a rollback needs the chain without the network). */
struct SnapshotRollback {
    // The struct has no destructor that undoes anything: whoever fills it in must call Undo on the
    // success path and on the failure path.
    ChainstateManager& chainman;
    // Null until the dump has looked it up. Undo dereferences it only when network_suspended is
    // set, and RollBackForSnapshot sets that only after asserting the pointer.
    CConnman* connman{nullptr};
    // Stays false when networking was already off before the dump, so that Undo does not switch on
    // a network the operator had turned off.
    bool network_suspended{false};
    // Empty for a dump at the tip and after Undo. The hash in its first member is the block Undo
    // names in its log message.
    std::optional<TemporaryRollback> begun;

    /** Ends the rollback (its marks cleared and written) and resumes networking; the error object
     *  when the chain could not be restored. */
    std::optional<UniValue> Undo()
    {
        std::optional<UniValue> error;
        // The value is taken out before it is used, so a second call to Undo finds nothing and
        // does nothing.
        const std::optional<TemporaryRollback> rollback{std::exchange(begun, std::nullopt)};
        if (rollback) {
            // An exception is turned into an error object here. If it escaped, the line that
            // resumes networking would be skipped, and in the dump's catch block it would replace
            // the dump's own error.
            try {
                BlockValidationState state;
                if (!chainman.ActiveChainstate().EndTemporaryRollback(state, *rollback)) {
                    error = MakeJsonRpcError(RPC_DATABASE_ERROR, state.ToString());
                }
            } catch (const std::exception& e) {
                error = MakeJsonRpcError(RPC_MISC_ERROR, e.what());
            }
        }
        // Networking comes back even when the chain could not be restored.
        if (std::exchange(network_suspended, false)) connman->SetNetworkActive(true);
        if (error) {
            // Reading rollback is fine here because error is set only inside the branch where
            // rollback holds a value.
            LogError("dumptxoutset could not reconsider block %s (%s); the chain stays rolled back until "
                     "`reconsiderblock %s` succeeds\n",
                     rollback->first.GetHex(), find_value(*error, "message").getValStr(), rollback->first.GetHex());
        }
        return error;
    }
};

/** The target block of a dump, from the type and the "rollback" option. */
const CBlockIndex* SnapshotTarget(const std::string& type, const UniValue& options, const CBlockIndex* tip, ChainstateManager& chainman)
{
    // The option decides the target by itself. The type may then be empty or "rollback", but
    // "latest" contradicts it and is refused.
    if (options.exists("rollback")) {
        if (!type.empty() && type != "rollback") {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("Invalid snapshot type \"%s\" specified with rollback option", type));
        }
        return ParseHashOrHeight(options.find_value("rollback"), chainman);
    }
    if (type == "rollback") {
        std::vector<int> snapshot_heights;
        // All listed heights are collected and the largest is taken below, so the order of the
        // list does not matter: 840000, 880000 and 860000 would give 880000.
        for (const AssumeutxoSnapshot& snapshot : chainman.GetParams().AssumeutxoData()) snapshot_heights.push_back(snapshot.height);
        // A network may list no snapshot heights (none does today): then the caller must name the block.
        if (snapshot_heights.empty()) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                                   "No snapshot heights are listed for this network; give the rollback option a height or block hash");
        }
        return ParseHashOrHeight(UniValue{*std::max_element(snapshot_heights.begin(), snapshot_heights.end())}, chainman);
    }
    // An empty type without the rollback option passes this test by and ends in the error below,
    // so a caller has to name one or the other.
    if (type == "latest") return tip;
    throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                           strprintf("Invalid snapshot type \"%s\" specified. Please specify \"rollback\" or \"latest\"", type));
}

/** The columns a text dump asked for: each name looked up exactly, repeats kept; all six when none. */
std::vector<SnapshotTextField> SnapshotFieldsOf(const UniValue& names)
{
    // The map below keeps pointers into this vector. They stay valid because it is a static that
    // is never changed.
    const std::vector<SnapshotTextField>& all{SnapshotTextFields()};
    std::unordered_map<std::string, const SnapshotTextField*> by_name;
    for (const SnapshotTextField& field : all) by_name.emplace(field.name, &field);
    std::vector<SnapshotTextField> fields;
    for (const UniValue& name : names.get_array().get_values()) {
        const auto it{by_name.find(name.get_str())};
        // Names are matched with case, so "scriptpubkey" is refused while "scriptPubKey" is found.
        if (it == by_name.end()) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "unable to find item '" + name.get_str() + "'");
        // Columns follow the order of the request: ["vout","txid","vout"] gives three columns,
        // with vout first and last.
        fields.push_back(*it->second);
    }
    // This is how an empty array comes to mean every column. A null never gets here, as the caller
    // calls this only in text mode.
    if (fields.empty()) return all;
    return fields;
}

/** Rolls the chain back to target (suspending networking first) and refuses what cannot be done. */
void RollBackForSnapshot(SnapshotRollback& rollback, const CBlockIndex& target, const CBlockIndex& tip)
{
    ChainstateManager& chainman{rollback.chainman};
    // Disconnecting blocks needs their stored data, so a pruned node is checked before the network
    // or the chain is touched.
    if (chainman.m_blockman.IsPruneMode()) {
        LOCK(::cs_main);
        const CBlockIndex* first{chainman.m_blockman.GetFirstBlock(tip, BLOCK_HAVE_MASK)};
        // The first block still stored is itself an allowed target: if it is at height 800, a
        // target of 800 passes and 799 is refused.
        if (target.nHeight < first->nHeight) {
            throw MakeJsonRpcError(RPC_MISC_ERROR, "Could not roll back to requested height since necessary block data is already pruned.");
        }
    }
    CConnman& connman{*Assert(rollback.connman)};
    if (connman.GetNetworkActive()) {
        // The network goes quiet before the chain moves, so that peers do not feed the node blocks
        // while it is being rolled back.
        connman.SetNetworkActive(false);
        if (connman.GetNetworkActive()) throw MakeJsonRpcError(RPC_MISC_ERROR, "Network activity could not be suspended.");
        // Set only once the suspension is confirmed and before the chain is changed, so that any
        // later failure still leads Undo to resume networking.
        rollback.network_suspended = true;
    }
    // Invalidating the block after the target makes the target the tip. With the tip at 105 and a
    // target of 100, next is block 101 and blocks 101 to 105 are disconnected.
    CBlockIndex* next{WITH_LOCK(::cs_main, return chainman.ActiveChain().Successor(&target))};
    // The caller has checked that the target is in the active chain and is not the tip, so a
    // successor is expected. The lock was released since then, which is why it is checked again.
    CHECK_NONFATAL(next);
    // Recorded before anything changes: a start after a crash from here on ends the rollback itself.
    // Nothing begun (the block left the active chain meanwhile) fails at the tip check.
    BlockValidationState state;
    // Stored before the state is looked at: if the rollback began but then failed, the caller's
    // Undo still knows what to end.
    rollback.begun = chainman.ActiveChainstate().BeginTemporaryRollback(state, *next);
    if (!state.IsValid()) throw MakeJsonRpcError(RPC_DATABASE_ERROR, state.ToString());
}

UniValue SnapshotExampleColumns()
{
    UniValue columns{UniValue::VARR};
    columns.push_back("txid");
    columns.push_back("vout");
    return columns;
}

} // namespace

const std::vector<SnapshotTextField>& SnapshotTextFields()
{
    // This one list drives the help text, the name lookup and the default columns, so a column
    // added, renamed or moved here changes all three. Each formatter returns plain text without
    // quoting; value is the raw integer amount, and coinbase is "1" or "0".
    static const std::vector<SnapshotTextField> fields{
        {"txid", [](const COutPoint& k, const Coin&) { return k.hash.GetHex(); }},
        {"vout", [](const COutPoint& k, const Coin&) { return std::to_string(k.n); }},
        {"value", [](const COutPoint&, const Coin& c) { return std::to_string(c.out.nValue); }},
        {"coinbase", [](const COutPoint&, const Coin& c) { return std::string{c.fCoinBase ? "1" : "0"}; }},
        {"height", [](const COutPoint&, const Coin& c) { return std::to_string(c.nHeight); }},
        {"scriptPubKey", [](const COutPoint&, const Coin& c) { return HexStr(c.out.scriptPubKey); }},
    };
    return fields;
}

SnapshotPrepareResult PrepareUTXOSnapshot(Chainstate& chainstate, const std::function<void()>& interruption_point)
{
    // The lock has to cover the flush, the statistics and the opening of the cursor together. A
    // block connected between them would make the statistics describe another set of coins than
    // the cursor walks.
    AssertLockHeld(::cs_main);
    // Both the statistics and the cursor read the coins database directly, underneath the
    // in-memory cache, so changes still held in the cache must be written down first.
    if (const auto failure{chainstate.ForceFlushStateToDisk()}) {
        throw MakeJsonRpcError(RPC_MISC_ERROR, strprintf("Failed to force flush state (%s)", *failure));
    }
    // This is a full pass over the coins, made before any coin is written, because the binary
    // header needs the coin count up front. A dump therefore reads the set twice.
    const std::optional<kernel::CCoinsStats> maybe_stats{kernel::ComputeUTXOStats(
        kernel::CoinStatsHashType::HASH_SERIALIZED, &chainstate.CoinsDB(), chainstate.m_blockman, interruption_point)};
    if (!maybe_stats) throw MakeJsonRpcError(RPC_INTERNAL_ERROR, "Unable to read UTXO set");
    std::unique_ptr<CCoinsViewCursor> cursor{chainstate.CoinsDB().Cursor()};
    // The base is taken from the block the statistics were computed for, not from the chain's tip,
    // so the hash and the count belong to the block that is reported.
    const CBlockIndex* base{CHECK_NONFATAL(chainstate.m_blockman.LookupBlockIndex(maybe_stats->hashBlock))};
    return {base, std::move(cursor), *maybe_stats};
}

UniValue WriteUTXOSnapshot(bool text_mode, bool show_header, const std::string& separator,
                           const std::vector<SnapshotTextField>& fields, Chainstate& chainstate, CCoinsViewCursor& cursor,
                           const kernel::CCoinsStats& stats, const CBlockIndex& base, AutoFile&& file, const fs::path& path,
                           const fs::path& tmppath, const std::function<void()>& interruption_point)
{
    // The timer logs the duration when it goes out of scope, which also happens when the dump ends
    // by an exception.
    VLog::Timer<std::chrono::seconds> timer{
        "WriteUTXOSnapshot", strprintf("writing UTXO snapshot at height %s (%s) to file %s (via %s)", base.nHeight,
                                       base.GetBlockHash().GetHex(), fs::PathToString(path), fs::PathToString(tmppath))};

    // The wrapper is used for all output below, while FinishSnapshotFile gets the underlying file.
    // Both act on the same stream.
    SnapshotFile out{file, tmppath};
    if (!text_mode) {
        // The count is a promise made before the coins are written. The output is only ever
        // appended to and may be a pipe, so it can't be corrected afterwards; the check after the
        // loop holds the dump to it.
        out << node::SnapshotMetadata{chainstate.m_chainman.GetParams().MessageStart(), base.GetBlockHash(), stats.coins_count};
    } else if (show_header) {
        std::string header{"#(blockhash " + base.GetBlockHash().GetHex() + " ) "};
        // The separator goes before every name but the first. With txid and vout and ":" the line
        // ends in "txid:vout".
        for (size_t i = 0; i < fields.size(); ++i) header += (i == 0 ? "" : separator) + fields[i].name;
        WriteSnapshotText(out, header + "\n");
    }

    COutPoint key;
    Txid last_hash;
    // Starting from the first coin's txid keeps that coin from looking like a change of
    // transaction, which would write an empty group at the front. With no coins at all the loop
    // and the final group are both skipped.
    if (cursor.Valid() && cursor.GetKey(key)) last_hash = key.hash;
    std::vector<std::pair<uint32_t, Coin>> group;
    uint64_t written_coins_count{0};
    Coin coin;
    std::string line;
    for (uint64_t step = 0; cursor.Valid(); ++step, cursor.Next()) {
        // The step counts cursor positions, skipped ones included, so the call comes at steps 0,
        // 5000, 10000 and so on. It may throw, which ends the dump.
        if (step % SNAPSHOT_INTERRUPT_INTERVAL == 0) interruption_point();
        // Records that cannot be read are skipped; the count check below catches a short dump.
        if (!cursor.GetKey(key) || !cursor.GetValue(coin)) continue;
        if (text_mode) {
            // Clearing keeps the string's capacity, so the buffer is reused from coin to coin.
            line.clear();
            for (size_t i = 0; i < fields.size(); ++i) {
                if (i != 0) line += separator;
                line += fields[i].format(key, coin);
            }
            line += '\n';
            WriteSnapshotText(out, line);
            ++written_coins_count;
            continue;
        }
        // Grouping relies on the cursor giving all coins of one txid in a row; only the current
        // transaction's coins are held in memory. For coins A:0, A:2, B:1 the third one writes
        // group A with two coins and starts group B.
        if (key.hash != last_hash) {
            WriteSnapshotGroup(out, last_hash, group, written_coins_count);
            last_hash = key.hash;
            group.clear();
        }
        // The coin is moved from and left in an unspecified state, which does no harm because
        // GetValue fills it again before its next use.
        group.emplace_back(key.n, std::move(coin));
    }
    // A group is written only when the next txid appears, so the last one is still waiting here.
    // In text mode the group is always empty.
    if (!group.empty()) WriteSnapshotGroup(out, last_hash, group, written_coins_count);

    // Checked before the file is finished: a mismatch throws while the file still has its
    // temporary name, and the caller deletes it.
    CHECK_NONFATAL(written_coins_count == stats.coins_count);

    FinishSnapshotFile(file, tmppath);

    UniValue result{UniValue::VOBJ};
    result.pushKV("coins_written", written_coins_count);
    result.pushKV("base_hash", base.GetBlockHash().GetHex());
    result.pushKV("base_height", base.nHeight);
    // This is the final name, not the temporary one the bytes went to. The rename is left to the
    // caller, so the result holds true only once that has succeeded.
    result.pushKV("path", fs::PathToString(path));
    result.pushKV("txoutset_hash", stats.set_hash.GetHex());
    result.pushKV("nchaintx", base.m_chain_tx_count);
    return result;
}

namespace {
// Used twice by dumptxoutset: early, before the long work starts, and again when the finished file
// is moved and the name has been taken in the meantime.
UniValue SnapshotTargetExists(const fs::path& path)
{
    return MakeJsonRpcError(RPC_INVALID_PARAMETER, fs::PathToString(path) +
                                                       " already exists. If you are sure this is what you want, move it out of the way first");
}
} // namespace

RPCHelpMan dumptxoutset()
{
    std::vector<RPCArg> items;
    // The same argument list describes the columns in the positional array and in the "format"
    // option, so the help can't drift from the columns that exist.
    for (const SnapshotTextField& field : SnapshotTextFields()) {
        items.emplace_back(field.name, RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "Info to write for a given UTXO");
    }
    return RPCHelpMan{
        "dumptxoutset",
        "Write the current UTXO set to a file. As a side effect, this leads to a file that loadtxoutset can load if\n"
        "the snapshot height is supported by the chain parameters. Unless the \"latest\" type is requested, the node\n"
        "will roll back to the requested height and network activity will be suspended during this process.\n"
        "Because of this it is discouraged to interact with the node in any other way during the execution of this\n"
        "call to avoid inconsistent results and race conditions, particularly RPCs that interact with blockstorage.\n\n"
        "This call may take several minutes. Make sure to use no RPC timeout (tarnwick-cli -rpcclienttimeout=0)",
        {
            {"path", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "Path to the output file. If relative, will be prefixed by datadir."},
            {"type|format", {RPCArg::Type::STR, RPCArg::Type::ARR}, RPCArg::Default{""},
             "The type of snapshot to create. Can be \"latest\" to create a snapshot of the current UTXO set or \"rollback\" to "
             "temporarily roll back the state of the node to a historical block before creating the snapshot of a historical UTXO "
             "set. This parameter can be omitted if a separate \"rollback\" named parameter is specified indicating the height or "
             "hash of a specific historical block. If \"rollback\" is specified and separate \"rollback\" named parameter is not "
             "specified, this will roll back to the latest valid snapshot block that can currently be loaded with loadtxoutset.",
             items},
            {"options|show_header", {RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Type::BOOL}, RPCArg::Presence::MAY_OMIT, "",
             {
                 {"format", RPCArg::Type::ARR, RPCArg::DefaultText{"compact serialized format"},
                  "If no argument is provided, a compact binary serialized format is used; otherwise only requested items available "
                  "below are written in ASCII format (if an empty array is provided, all items are written in ASCII).",
                  items, RPCArgOpts{.oneline_description = "format", .also_positional = true}},
                 {"rollback", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT,
                  "Height or hash of the block to roll back to before creating the snapshot. Note: The further this number is from "
                  "the tip, the longer this process will take. Consider setting a higher -rpcclienttimeout value in this case.",
                  RPCArgOpts{.no_type_check = true, .type_text = {"", "string or numeric"}}},
                 {"show_header", RPCArg::Type::BOOL, RPCArg::Default{true},
                  "Whether to include the header line in non-serialized (ASCII) mode", RPCArgOpts{.also_positional = true}},
                 {"separator", RPCArg::Type::STR, RPCArg::Default{","}, "Field separator to use in non-serialized (ASCII) mode",
                  RPCArgOpts{.also_positional = true}},
             }},
            {"separator", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "Field separator (positional form)",
             RPCArgOpts{.hide_in_help = true}},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "coins_written", "the number of coins written in the snapshot"},
                      {RPCResult::Type::STR_HEX, "base_hash", "the hash of the base of the snapshot"},
                      {RPCResult::Type::NUM, "base_height", "the height of the base of the snapshot"},
                      {RPCResult::Type::STR, "path", "the absolute path that the snapshot was written to"},
                      {RPCResult::Type::STR_HEX, "txoutset_hash", "the hash of the UTXO set contents"},
                      {RPCResult::Type::NUM, "nchaintx", "the number of transactions in the chain up to and including the base block"},
                  }}},
        CliHelpExampleNamed("dumptxoutset", {{"path", "utxo.dat"}, {"type", "latest"}}) +
            CliHelpExampleNamed("dumptxoutset", {{"path", "utxo.dat"}, {"rollback", 853456}}) +
            CliHelpExampleNamed("dumptxoutset", {{"path", "utxo.dat"},
                                                 {"type", "latest"},
                                                 {"format", SnapshotExampleColumns()},
                                                 {"show_header", false},
                                                 {"separator", ":"}}),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            EnsureNotWalletRestricted(request);
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureChainman(node)};
            // The tip is read once and kept. "latest" resolves to this very block, and the later
            // check under the lock compares the chain with it again.
            const CBlockIndex* tip{WITH_LOCK(::cs_main, return chainman.ActiveChain().Tip())};

            // When the third argument is absent or a plain boolean, an empty object stands in, so
            // the lookups below need no special case.
            const UniValue options{request.params[2].isObject() ? request.params[2] : UniValue{UniValue::VOBJ}};
            // The older positional form: an array of columns in place of the type.
            const bool positional_columns{!options.exists("format") && request.params[1].isArray()};
            // Kept only for the positional column form, which has no place for a type. Otherwise
            // an omitted type becomes the empty string, which SnapshotTarget accepts only together
            // with the rollback option.
            std::string type{"latest"};
            if (!positional_columns) type = request.params[1].isNull() ? "" : request.params[1].get_str();
            const UniValue columns{positional_columns ? request.params[1] : options.find_value("format")};
            // Null means binary. An empty array is not null, so it selects text with all columns.
            const bool text_mode{!columns.isNull()};

            bool show_header{true};
            if (options.exists("show_header")) {
                // The named option wins over a positional boolean. That boolean counts only in
                // text mode; in a binary dump it falls through to get_obj below, which rejects it
                // as the wrong type.
                show_header = options.find_value("show_header").get_bool();
            } else if (text_mode && request.params[2].isBool()) {
                show_header = request.params[2].get_bool();
            } else if (!request.params[2].isNull()) {
                (void)request.params[2].get_obj();
            }

            std::string separator{","};
            if (!options.exists("separator") && text_mode && request.params[3].isStr()) {
                separator = request.params[3].get_str();
            } else {
                // A fourth argument is refused with the help text when it can't be used: in a
                // binary dump, when the separator is also given by name, or when it is not a
                // string.
                if (!request.params[3].isNull()) throw std::runtime_error(self.ToString());
                if (options.exists("separator")) separator = options.find_value("separator").get_str();
            }

            const CBlockIndex* target{CHECK_NONFATAL(SnapshotTarget(type, options, tip, chainman))};
            // Only a block of the active chain has a successor to invalidate.
            if (!WITH_LOCK(::cs_main, return chainman.ActiveChain().Includes(target))) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Block is not in main chain");
            }
            // Column names are resolved before any file is created or the chain is moved, so a
            // misspelt name costs nothing.
            const std::vector<SnapshotTextField> fields{text_mode ? SnapshotFieldsOf(columns) : std::vector<SnapshotTextField>{}};

            const fs::path data_dir{EnsureAnyArgsman(request.context).DataDirPath(/*net_specific=*/true)};
            const std::string path_text{request.params[0].get_str()};
            const fs::path path{fsbridge::AbsPathJoin(data_dir, fs::u8path(path_text))};
            std::error_code ec;
            const fs::file_status status{fs::status(path, ec)};
            // A pipe is written straight into: there is nothing to rename and nothing to make durable.
            const bool is_fifo{fs::is_fifo(status)};
            // The temporary name sits beside the final one, as utxo.dat.incomplete does beside
            // utxo.dat, so the later move stays within one directory.
            const fs::path tmppath{is_fifo ? path : fsbridge::AbsPathJoin(data_dir, fs::u8path(path_text + ".incomplete"))};
            // Refusing here spares the caller a rollback and a long dump that could not be put in
            // place. It doesn't reserve the name, which is why the move checks again.
            if (fs::exists(status) && !is_fifo) {
                throw SnapshotTargetExists(path);
            }

            // The dump goes into a file of its own making, never through a link or into a file that
            // stood at the temporary name (removed first, a link itself and not what it points to),
            // and into a pipe only while a pipe is what stands there.
            AutoFile afile{is_fifo ? OpenPipeForWriting(tmppath) : CreateNewFileStream(tmppath, IfPresent::REMOVE)};
            if (afile.IsNull()) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Couldn't open file " + fs::PathToString(tmppath) + " for writing.");
            }

            // Declared outside the try block so that both the handler and the success path can
            // call Undo on it.
            SnapshotRollback rollback{.chainman = chainman, .connman = nullptr, .network_suspended = false, .begun = {}};
            UniValue result;
            // From here on the temporary file exists, so every failure has to pass through the
            // handler below. The order inside is rollback, preparation under the lock, writing
            // without it, then the move.
            try {
                // Looked up inside the try block, since an error from it must also remove the file
                // just created.
                rollback.connman = &EnsureConnman(node);
                if (target != tip) RollBackForSnapshot(rollback, *target, *tip);
                SnapshotPrepareResult prepared;
                {
                    // One lock spans the tip check and the preparation, so the chain can't move
                    // between them. It is released before the writing, which is the long part and
                    // needs only the cursor and the copied statistics.
                    LOCK(::cs_main);
                    // This also covers a rollback that ended on another block and a tip that
                    // changed after it was read above, even when no rollback was asked for.
                    if (chainman.ActiveChain().Tip() != target) {
                        LogWarning("dumptxoutset failed to roll back to requested height, reverting to tip.\n");
                        throw MakeJsonRpcError(RPC_MISC_ERROR, "Could not roll back to requested height.");
                    }
                    prepared = PrepareUTXOSnapshot(chainman.ActiveChainstate(), node.rpc_interruption_point);
                }
                // The std::move only binds afile to an rvalue reference; WriteUTXOSnapshot does
                // not take the stream over, so after a failure afile still holds it and the
                // handler can close it.
                result = WriteUTXOSnapshot(text_mode, show_header, separator, fields, chainman.ActiveChainstate(), *prepared.cursor,
                                           prepared.stats, *prepared.base, std::move(afile), path, tmppath, node.rpc_interruption_point);
                if (!is_fifo) {
                    // A file that appeared under the name while the dump ran is someone else's: never replace it.
                    if (const int err{MoveNoReplace(tmppath, path)}; err == EEXIST) {
                        throw SnapshotTargetExists(path);
                    } else if (err != 0) {
                        throw fs::filesystem_error("cannot move the dump into place", tmppath, path, std::error_code{err, std::generic_category()});
                    }
                    // The new name must survive a crash as the bytes did.
                    SyncDirectory(path.parent_path());
                }
            } catch (...) {
                // Nothing of a failed dump stays behind to take the space, which the rollback's undo
                // may need; a pipe is the caller's own. The dump's own error is the reply; a failed
                // reconsideration is only logged then.
                if (!is_fifo) {
                    (void)afile.fclose();
                    std::error_code ignored;
                    // The error-code overload keeps a failed removal from throwing, which would
                    // skip the Undo below and hide the original error.
                    fs::remove(tmppath, ignored);
                }
                (void)rollback.Undo();
                throw;
            }
            // The file is complete, but a chain left rolled back must not be reported as success.
            if (std::optional<UniValue> error{rollback.Undo()}) throw *error;
            return result;
        },
    };
}

RPCHelpMan loadtxoutset()
{
    return RPCHelpMan{
        "loadtxoutset",
        "Load the serialized UTXO set from a file.\n"
        "Once this snapshot is loaded, its contents will be deserialized into a second chainstate data structure, which is then "
        "used to sync to the network's tip. Meanwhile, the original chainstate will complete the initial block download "
        "process in the background, eventually validating up to the block that the snapshot is based upon.\n\n"
        "The result is a usable node that is fully synced in a matter of minutes rather than hours or days.\n\n"
        "Snapshots may be obtained from any source: their contents are checked against a hash the node knows.\n\n"
        "You can find more information on this process in the `assumeutxo` design document.",
        {
            {"path", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "path to the snapshot file. If relative, will be prefixed by datadir."},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "",
                   {
                       {RPCResult::Type::NUM, "coins_loaded", "the number of coins loaded from the snapshot"},
                       {RPCResult::Type::STR_HEX, "tip_hash", "the hash of the base of the snapshot"},
                       {RPCResult::Type::NUM, "base_height", "the height of the base of the snapshot"},
                       {RPCResult::Type::STR, "path", "the absolute path that the snapshot was loaded from"},
                   }}},
        CliHelpExample("-rpcclienttimeout=0 loadtxoutset", "utxo.dat"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            EnsureNotWalletRestricted(request);
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureChainman(node)};
            // A relative path is resolved against the network's own data directory, the same place
            // dumptxoutset writes to, so a bare file name works for both calls.
            const fs::path path{AbsolutePathForConfigValue(EnsureArgsman(node), fs::PathFromUtf8Text(request.params[0].get_str()),
                                                           /*net_specific=*/true)};

            AutoFile afile{fsbridge::fopen(path, "rb")};
            if (afile.IsNull()) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Couldn't open file " + fs::PathToString(path) + " for reading.");
            }

            // Built with this network's message start, the same value a dump puts at the head of
            // its file.
            node::SnapshotMetadata metadata{chainman.GetParams().MessageStart()};
            try {
                // Only the header is read here. The stream is left at the first coin group, and
                // ActivateSnapshot continues from that position.
                afile >> metadata;
            } catch (const std::ios_base::failure& e) {
                throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR, strprintf("Unable to parse metadata: %s", e.what()));
            }

            // The lambda keeps ownership of the file, which is closed when afile goes out of
            // scope, whether activation succeeds or fails.
            const util::Result<CBlockIndex*> activation_result{chainman.ActivateSnapshot(afile, metadata, /*in_memory=*/false)};
            if (!activation_result) {
                throw MakeJsonRpcError(RPC_INTERNAL_ERROR, strprintf("Unable to load UTXO snapshot: %s. (%s)",
                                                                     util::ErrorString(activation_result).original, fs::PathToString(path)));
            }

            // Blocks below the base are not on disk until the background chainstate has them.
            if (node.connman) {
                // NODE_NETWORK tells peers that the full block history can be fetched from this
                // node; NODE_NETWORK_LIMITED promises only recent blocks. This is done only after
                // activation succeeded, so a refused snapshot leaves the services as they were.
                node.connman->RemoveLocalServices(NODE_NETWORK);
                node.connman->AddLocalServices(NODE_NETWORK_LIMITED);
            }

            const CBlockIndex& snapshot_index{*CHECK_NONFATAL(*activation_result)};
            UniValue result{UniValue::VOBJ};
            // This is the count stated in the file's header, not one taken here.
            result.pushKV("coins_loaded", metadata.m_coin_count);
            result.pushKV("tip_hash", snapshot_index.GetBlockHash().GetHex());
            result.pushKV("base_height", snapshot_index.nHeight);
            result.pushKV("path", fs::PathToString(path));
            return result;
        },
    };
}
