// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_DUMP_H
#define TARNWICK_WALLET_DUMP_H

#include <util/fs.h>
#include <util/translation.h>

#include <cstdint>
#include <string>
#include <vector>

class ArgsManager;

namespace wallet {

class WalletDatabase;

// ---- Wallet dump files ----
//
// A dump is a text export of every record of a wallet database, copied byte for byte without being
// interpreted, to move a wallet between database formats and installations. Each line ends in one
// line feed and holds two fields split at the first comma:
//   VELDRIN_VASK_WALLET_DUMP,1        identifier and dump version
//   format,<name>                     the database format ("sqlite", or "bdb" for a legacy file)
//   <hex key>,<hex value>             one line per record, lowercase, in the cursor's order
//   checksum,<64 hex digits>          double SHA-256 of every byte before this line, digest bytes in
//                                     the order produced (not reversed)
// Dumps hold private keys of unencrypted wallets: files are created private, and the record bytes
// live only in buffers wiped when freed.

inline constexpr const char* DUMP_MAGIC{"VELDRIN_VASK_WALLET_DUMP"};
inline constexpr uint32_t DUMP_VERSION{1};

/**
 * Writes every record of db to a new file at dump_filename (relative names are taken from the current
 * directory). Never replaces anything: an existing name fails at once, and the file is built under a
 * temporary name beside it (mode 0600, every write checked, synced) and moved to the name only when
 * complete, checksum included. On failure returns false with error set and leaves no file behind.
 */
bool WriteWalletDump(WalletDatabase& db, bilingual_str& error, const std::string& dump_filename);

/**
 * Creates the wallet database at wallet_path from the dump file named by "-dumpfile", in the format
 * "-format" names (else the one the file names), writing every record in one transaction. True only
 * when the new database holds every record and the file's checksum matched. Warnings (a legacy
 * format, a format that differs from the file's) are appended to warnings and never stop the import.
 * The new database is first loaded as a wallet; when that fails ("Error creating <name>") it is left
 * in place, empty. On any later failure its files are deleted again, and the wallet's directory too
 * when this call created it (an error while deleting is thrown as fs::filesystem_error). The dump
 * file is only read.
 */
bool CreateWalletFromDump(const ArgsManager& args, const std::string& name, const fs::path& wallet_path,
                          bilingual_str& error, std::vector<bilingual_str>& warnings);

} // namespace wallet

#endif // TARNWICK_WALLET_DUMP_H
