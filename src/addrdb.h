// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_ADDRDB_H
#define TARNWICK_ADDRDB_H

#include <net_types.h>
#include <protocol.h>
#include <util/fs.h>
#include <util/result.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

class AddrMan;
class ArgsManager;
class NetGroupManager;

/**
 * Hashed files (peers.dat, anchors.dat): the selected network's 4-byte message start, the payload,
 * and the double SHA-256 of both. Nothing after those bytes is read.
 */

/** A hashed file could not be opened for reading. */
class DbNotFoundError : public std::exception
{
public:
    const char* what() const noexcept override { return "file not found"; }
};

/**
 * Writes a hashed file: to "<prefix>.<4 hex digits>" (a random 16-bit suffix) in the target's
 * directory, synced, then renamed over `path` in one step. On any failure the error line is
 * logged, the temporary is removed, the target is left as it was and false is returned.
 */
bool SerializeFileDB(const std::string& prefix, const fs::path& path, const AddrMan& addrman);
/** The same for a list of addresses in the addrv2 disk form (anchors). */
bool SerializeFileDB(const std::string& prefix, const fs::path& path, const std::vector<CAddress>& anchors);

/**
 * Reads and checks a hashed file. Throws DbNotFoundError when it cannot be opened,
 * std::runtime_error "Invalid network magic number" or "Checksum mismatch, data corrupted", and
 * the payload's own errors (std::ios_base::failure and its subclasses).
 */
void ReadHashedFile(const fs::path& path, AddrMan& addrman);
void ReadHashedFile(const fs::path& path, std::vector<CAddress>& anchors);

/** Writes the address manager to the network data directory's peers.dat. */
bool DumpPeerAddresses(const ArgsManager& args, const AddrMan& addrman);

/**
 * The address manager of peers.dat in the network data directory. A missing file gives an empty
 * manager and a new file; a file for a newer reader is moved to peers.dat.bak and replaced; any
 * other failure is an error message for the user, and start-up must not go on.
 */
util::Result<std::unique_ptr<AddrMan>> LoadAddrman(const NetGroupManager& netgroupman, const ArgsManager& args);

/** Writes the block-relay-only anchors (anchors.dat). */
void DumpAnchors(const fs::path& anchors_db_path, const std::vector<CAddress>& anchors);

/** Reads the anchors and deletes the file; an unreadable or corrupt file gives none, silently. */
std::vector<CAddress> ReadAnchors(const fs::path& anchors_db_path);

/** The ban list file "<base>.json"; an old "<base>.dat" beside it is never opened, only reported. */
class CBanDB
{
public:
    explicit CBanDB(fs::path ban_list_path);

    /**
     * Replaces the file with the bans: written to a temporary name, synced and renamed over the
     * file, so that a crash leaves the old list or the new one whole. False (logged) on failure.
     */
    bool Write(const banmap_t& banSet);

    /**
     * Reads the bans into banSet. False when the file is missing, unreadable, not a JSON object or
     * of the wrong shape (each cause logged, and the first put into `error` when given); bans read
     * before a shape error stay in banSet.
     */
    bool Read(banmap_t& banSet, std::string* error = nullptr);

private:
    const fs::path m_legacy_path;
    const fs::path m_json_path;
};

#endif // TARNWICK_ADDRDB_H
