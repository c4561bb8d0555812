// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/utxo_snapshot.h>

#include <logging.h>
#include <streams.h>
#include <txdb.h>
#include <util/check.h>
#include <validation.h>
#include <util/fs_helpers.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace node {

// Unserialize calls this only after the message starts differ, so every path throws. The base hash
// and coin count have not been read at that point and keep their earlier values.
void SnapshotMetadata::CheckNetwork(const MessageStartChars& snapshot_message) const
{
    const std::optional<ChainType> snapshot_chain{ChainTypeForMessageStart(snapshot_message)};
    const std::optional<ChainType> node_chain{ChainTypeForMessageStart(m_message_start)};
    // A node whose own network has no name (a network with its own message start) cannot name
    // both sides of a mismatch; to it any other snapshot is of an unrecognized network.
    if (snapshot_chain && node_chain) {
        throw StreamError(strprintf("The network of the snapshot (%s) does not match the network of this node (%s).",
                                    ChainTypeToString(*snapshot_chain), ChainTypeToString(*node_chain)));
    }
    throw StreamError("This snapshot has been created for an unrecognized network. This could be a custom "
                      "signet, a new testnet or possibly caused by data corruption.");
}

std::optional<fs::path> FindSnapshotChainstateDir(const fs::path& data_dir)
{
    const fs::path dir{data_dir / fs::u8path(std::string{"chainstate"} + std::string{SNAPSHOT_CHAINSTATE_SUFFIX})};
    // Passing ec selects the overload that returns false on an error instead of throwing, so a
    // failed lookup also ends in nullopt.
    std::error_code ec;
    // Any file type counts: a stray file at that name must not be taken for "no snapshot".
    if (fs::exists(dir, ec)) return dir;
    return std::nullopt;
}

bool WriteSnapshotBaseBlockhash(const fs::path& chaindir, const uint256& base_blockhash)
{
    const fs::path path{chaindir / fs::u8path(std::string{SNAPSHOT_BLOCKHASH_FILENAME})};
    // A view of the hash's raw bytes in memory order, not its reversed hex form, with no length
    // prefix. ReadSnapshotBaseBlockhash deserializes exactly this layout, so the two must change
    // together.
    const std::string_view bytes{reinterpret_cast<const char*>(base_blockhash.data()), base_blockhash.size()};
    if (!WriteFileDurably(path, bytes)) {
        LogError("[snapshot] failed to open base blockhash file for writing: %s", fs::PathToString(path));
        return false;
    }
    return true;
}

bool WriteSnapshotBaseBlockhash(Chainstate& snapshot_chainstate)
{
    // cs_main must be held while the chainstate is inspected. Both optionals are asserted before
    // they are dereferenced below; a failure here is a programming error, unlike a failed write,
    // which returns false.
    AssertLockHeld(::cs_main);
    Assert(snapshot_chainstate.m_from_snapshot_blockhash);
    const std::optional<fs::path> chaindir = snapshot_chainstate.CoinsDB().StoragePath();
    Assert(chaindir);
    return WriteSnapshotBaseBlockhash(*chaindir, *snapshot_chainstate.m_from_snapshot_blockhash);
}

std::optional<uint256> ReadSnapshotBaseBlockhash(const fs::path& chaindir)
{
    // The directory, the file and the opening are tested one after another so that each failure
    // gets its own warning; the caller sees nullopt for all three.
    if (!fs::exists(chaindir)) {
        LogWarning("[snapshot] cannot read base blockhash: no chainstate dir exists at path %s", fs::PathToString(chaindir));
        return std::nullopt;
    }
    const fs::path path{chaindir / fs::u8path(std::string{SNAPSHOT_BLOCKHASH_FILENAME})};
    const std::string path_str{fs::PathToString(path)};
    if (!fs::exists(path)) {
        LogWarning("[snapshot] snapshot chainstate dir is malformed! no base blockhash file exists at path %s. "
                   "Try deleting %s and calling loadtxoutset again?",
                   path_str, fs::PathToString(chaindir));
        return std::nullopt;
    }
    AutoFile file{fsbridge::OpenFile(path, "rb")};
    // A file that exists may still fail to open, for example for lack of permission.
    if (file.IsNull()) {
        LogWarning("[snapshot] failed to open base blockhash file for reading: %s", path_str);
        return std::nullopt;
    }
    uint256 base_blockhash;
    file >> base_blockhash;

    // After the read the position is 32. A 32-byte file also ends at 32 and passes quietly; a
    // 40-byte file ends at 40, which logs the warning but still returns the hash.
    const int64_t position{file.tell()};
    file.seek(0, SEEK_END);
    if (position != file.tell()) {
        LogWarning("[snapshot] unexpected trailing data in %s", path_str);
    }
    return base_blockhash;
}

} // namespace node
