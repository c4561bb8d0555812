// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_BLOCKCHAIN_SNAPSHOT_H
#define TARNWICK_RPC_BLOCKCHAIN_SNAPSHOT_H

#include <kernel/coinstats.h>
#include <sync.h>
#include <util/fs.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class AutoFile;
class CBlockIndex;
class CCoinsViewCursor;
class Chainstate;
class COutPoint;
class Coin;
class RPCHelpMan;
class UniValue;
extern RecursiveMutex cs_main;

/** One column of a text dump of the UTXO set: its name and the text it shows for a coin. */
struct SnapshotTextField {
    std::string name;
    std::function<std::string(const COutPoint&, const Coin&)> format;
};

/** The six columns a text dump can hold ("txid", "vout", "value", "coinbase", "height",
 *  "scriptPubKey"), in their default order; built once and never changed. */
const std::vector<SnapshotTextField>& SnapshotTextFields();

/** What a dump is written from: the base block, a cursor over the coins database at that block and
 *  the database's statistics (with its serialized hash) taken at the same moment. */
struct SnapshotPrepareResult {
    const CBlockIndex* base{nullptr};
    std::unique_ptr<CCoinsViewCursor> cursor;
    kernel::CCoinsStats stats;
};

/**
 * Flushes the chainstate, walks its coins database for the statistics (interruption_point is called
 * before every coin and may throw) and opens a cursor over the same state. Throws -32603 "Unable to
 * read UTXO set" when the walk fails; a best block the block index lacks fails an internal check.
 */
SnapshotPrepareResult PrepareUTXOSnapshot(Chainstate& chainstate, const std::function<void()>& interruption_point)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/**
 * Writes the cursor's coins to file (open for writing at tmppath) and closes it. Binary: the
 * 51-byte snapshot header, then one group per txid (txid, CompactSize count, then CompactSize output
 * index and coin record per coin). Text: an optional "#(blockhash <hash> ) <names>" line, then one
 * line per coin with the fields joined by separator. A regular file is flushed and synced before it
 * is closed, so that a rename afterwards never exposes a short file; a pipe or device is not.
 * interruption_point is called every 5000 coins. Throws std::ios_base::failure on a write ("Error
 * writing %s: %s"), sync ("Error syncing %s: %s") or close ("Error closing %s: %s") failure, with
 * tmppath and the system's text, and fails an internal check when the written count differs from
 * the statistics'; the file is then left open for the caller to discard. The result holds
 * "coins_written", "base_hash", "base_height", "path" (path as given), "txoutset_hash" and
 * "nchaintx". Runs without cs_main.
 */
UniValue WriteUTXOSnapshot(bool text_mode, bool show_header, const std::string& separator,
                           const std::vector<SnapshotTextField>& fields, Chainstate& chainstate, CCoinsViewCursor& cursor,
                           const kernel::CCoinsStats& stats, const CBlockIndex& base, AutoFile&& file, const fs::path& path,
                           const fs::path& tmppath, const std::function<void()>& interruption_point);

/** Writes the active chainstate's UTXO set, at the tip or after a temporary rollback, to a file. */
RPCHelpMan dumptxoutset();
/** Loads a binary UTXO snapshot into a second chainstate that becomes the active one. */
RPCHelpMan loadtxoutset();

#endif // TARNWICK_RPC_BLOCKCHAIN_SNAPSHOT_H
