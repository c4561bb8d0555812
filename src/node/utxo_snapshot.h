// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_UTXO_SNAPSHOT_H
#define TARNWICK_NODE_UTXO_SNAPSHOT_H

#include <kernel/chainparams.h>
#include <sync.h>
#include <serialize.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/chaintype.h>
#include <util/fs.h>

#include <array>
#include <cstdint>
#include <ios>
#include <optional>
#include <set>
#include <span>
#include <string_view>

class Chainstate;
extern RecursiveMutex cs_main;

namespace node {

//! The first five bytes of every snapshot file: "utxo" and 0xff.
inline constexpr std::array<uint8_t, 5> SNAPSHOT_MAGIC_BYTES{'u', 't', 'x', 'o', 0xff};

/**
 * The record at the start of a UTXO snapshot file (51 bytes): magic, version (LE16), the message
 * start of the network it was made on, the base block hash and the coin count (LE64).
 *
 * Reading checks magic, version and network in that order and only then reads the hash and the
 * count, so that a foreign or outdated file is refused with a message the user can act on.
 */
class SnapshotMetadata
{
    inline static constexpr uint16_t VERSION{2};

public:
    const std::set<uint16_t> m_known_versions{VERSION};
    //! The message start of the network this node runs.
    const MessageStartChars m_message_start;
    uint256 m_base_hash{};
    uint64_t m_coin_count{0};

    //! For reading a record.
    explicit SnapshotMetadata(const MessageStartChars& message_start) : m_message_start{message_start} {}
    //! For writing a record.
    SnapshotMetadata(const MessageStartChars& message_start, const uint256& base_hash, uint64_t coin_count)
        : m_message_start{message_start}, m_base_hash{base_hash}, m_coin_count{coin_count} {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(std::as_bytes(std::span{SNAPSHOT_MAGIC_BYTES}));
        s << VERSION;
        s.write(std::as_bytes(std::span{m_message_start}));
        s << m_base_hash;
        s << m_coin_count;
    }

    /** Fills the hash and the count, or throws a StreamError whose text is a message for the user
     *  (or the stream's own failure when the record is cut short). */
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        std::array<uint8_t, SNAPSHOT_MAGIC_BYTES.size()> magic;
        s.read(std::as_writable_bytes(std::span{magic}));
        if (magic != SNAPSHOT_MAGIC_BYTES) {
            throw StreamError("Invalid UTXO set snapshot magic bytes. Please check if this is indeed a "
                              "snapshot file or if you are using an outdated snapshot format.");
        }

        uint16_t version;
        s >> version;
        if (!m_known_versions.contains(version)) {
            throw StreamError(strprintf("Version of snapshot %s does not match any of the supported versions.", version));
        }

        MessageStartChars message;
        s.read(std::as_writable_bytes(std::span{message}));
        if (message != m_message_start) {
            CheckNetwork(message);
        }

        s >> m_base_hash;
        s >> m_coin_count;
    }

private:
    /** Throws the message for a snapshot made on another network than this node's. */
    [[noreturn]] void CheckNetwork(const MessageStartChars& snapshot_message) const;
};

//! Appended to "chainstate" for the directory of the snapshot chainstate's coins database.
inline constexpr std::string_view SNAPSHOT_CHAINSTATE_SUFFIX{"_snapshot"};
//! The file in that directory that holds the snapshot's base block hash (32 raw bytes).
inline constexpr std::string_view SNAPSHOT_BLOCKHASH_FILENAME{"base_blockhash"};

/** The snapshot chainstate directory of the data directory when anything exists at that path (of
 *  any file type), else nothing. */
std::optional<fs::path> FindSnapshotChainstateDir(const fs::path& data_dir);

/**
 * Stores the base block hash in chaindir durably: the 32 bytes go to a temporary that is synced and
 * renamed over "base_blockhash", and the directory is synced, so that a crash leaves the old file or
 * the new one, never a short one. False (logged) when it cannot be written.
 */
bool WriteSnapshotBaseBlockhash(const fs::path& chaindir, const uint256& base_blockhash);

/** The same for a snapshot chainstate: its base hash into its coins database's directory. A
 *  chainstate without a snapshot base or without an on-disk database is a broken invariant. */
bool WriteSnapshotBaseBlockhash(Chainstate& snapshot_chainstate) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** The base block hash stored in chaindir; nothing (with a warning) when the directory or the file
 *  is missing or cannot be opened. Bytes after the first 32 are reported and ignored; a file shorter
 *  than 32 bytes throws the stream's read failure. */
std::optional<uint256> ReadSnapshotBaseBlockhash(const fs::path& chaindir);

} // namespace node

#endif // TARNWICK_NODE_UTXO_SNAPSHOT_H
