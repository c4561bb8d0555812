// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_KEY_DUMP_H
#define TARNWICK_WALLET_KEY_DUMP_H

#include <key.h>
#include <script/script.h>
#include <sync.h>
#include <wallet/wallet.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class NewFileWriter;

namespace wallet {
class LegacyScriptPubKeyMan;

// The wallet key dump file: a text file of a legacy wallet's private keys (with birth times, labels or
// roles, HD paths and addresses) and redeem scripts, written by dumpwallet and read by importwallet.
// Lines end in a single line feed; fields are separated by single spaces; "#" starts a comment line.

/** A label as a dump field: bytes 0x00-0x20, 0x80-0xFF and "%" as "%" and two lower-case hex digits,
 *  every other byte as it is, so that the field never holds a space or a line break. */
std::string EscapeDumpLabel(std::string_view label);

/** The label of a "label=" field: each "%" with at least two bytes after it and those two become one
 *  byte made of their nibble values (hex digits give their value; other bytes give whatever the
 *  nibble rule makes of them, nothing is refused); a "%" among the last two bytes stays. */
std::string UnescapeDumpLabel(std::string_view text);

/** A key line read back: the key (in locked memory), its time (0 when the field did not parse), and
 *  whether it is labelled, with which label. */
struct DumpedKey {
    CKey key;
    int64_t time{0};
    bool has_label{true};
    std::string label;
};

/** A script line read back: the script and its time (0 when the field did not parse). */
struct DumpedScript {
    CScript script;
    int64_t time{0};
};

/** What the lines of a dump file read so far hold, in file order. lowest_time starts at the caller's
 *  value and only goes down: to each key's time (0 included) and to each script time above 0. */
struct KeyDumpContents {
    std::vector<DumpedKey> keys;
    std::vector<DumpedScript> scripts;
    int64_t lowest_time{0};
};

/**
 * Reads one line (without its line feed; one carriage return at its end is dropped, so files edited
 * elsewhere keep their times) into contents. Empty lines, comment lines, lines of fewer than two
 * fields and lines whose first field is neither a secret key nor hex are skipped without notice: a
 * malformed line is never an error. The line's copies of secrets are wiped.
 */
void ReadKeyDumpLine(std::string_view line, KeyDumpContents& contents);

/**
 * Writes the whole dump of the wallet's legacy key manager to out: the header (client, version, now,
 * the last processed block and its time block_time), the master key line when the HD seed's key is
 * available, a line per key with a birth time whose private key the manager gives (sorted by time,
 * then key id), an empty line, a line per redeem script (by script id), an empty line and the
 * footer. Takes the manager's keystore lock. False when a write to out failed.
 */
bool WriteKeyDump(const CWallet& wallet, const LegacyScriptPubKeyMan& manager, int64_t block_time, NewFileWriter& out)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

} // namespace wallet

#endif // TARNWICK_WALLET_KEY_DUMP_H
