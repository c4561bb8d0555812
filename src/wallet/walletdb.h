// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_WALLETDB_H
#define TARNWICK_WALLET_WALLETDB_H

#include <util/fs.h>
#include <util/translation.h>
#include <wallet/db.h>

#include <memory>

namespace wallet {

/**
 * Opens the wallet database at path: an SQLite database (created when nothing, or an empty directory,
 * is there) or, only when options.require_format asks for BERKELEY_RO, the read-only legacy reader.
 * Null on refusal, with the status and the reason as untranslated text; when an implementation was
 * asked to open, its result, status and error are handed back unchanged. Only reads the file system
 * before that; holds no lock and may run on any thread.
 */
std::unique_ptr<WalletDatabase> MakeWalletDatabase(const fs::path& path, const DatabaseOptions& options,
                                                   DatabaseStatus& status, bilingual_str& error);

} // namespace wallet

#endif // TARNWICK_WALLET_WALLETDB_H
