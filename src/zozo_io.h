#ifndef TARNWICK_ZOZO_IO_H
#define TARNWICK_ZOZO_IO_H

#include <consensus/amount.h>
#include <script/script.h>
#include <univalue/univalue.h>
#include <util/moneystr.h> // AmountToJson: amounts as JSON numbers with exactly eight decimals
#include <util/result.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

class CBlock;
class CBlockHeader;
class CFeeRate;
class CTransaction;
class CTxUndo;
class SigningProvider;
class uint256;
struct CMutableTransaction;

/** How much of a transaction TxToUniv writes. */
enum class TxVerbosity {
    SHOW_IDS_ONLY = 0, //!< ids only; for callers that list transactions, TxToUniv refuses it
    SHOW_DETAILS = 1,  //!< the full description
    SHOW_PREVOUTS = 2, //!< the full description plus the spent output of every input (needs undo data)
};

// ---- Readers: text and hex into scripts, transactions, headers and blocks ----

/**
 * Reads script assembly: words separated by space, tab or newline; decimal numbers (within
 * -0xFFFFFFFF..0xFFFFFFFF), raw bytes as "0x" + hex, 'quoted' data pushes and opcode names (with or
 * without the "OP_" prefix). Throws std::runtime_error on a bad word.
 */
CScript ParseScriptAsm(std::string_view text);

/** The signature-hash type of an exact name such as "ALL|ANYONECANPAY", or an error message. */
util::Result<int> ParseSighashName(const std::string& name);

/** Whole-text decimal integer: optional "-", then digits only, within the signed 64-bit range. */
std::optional<int64_t> ParseDecimalInt64(std::string_view text);

/** True when no input (a coinbase's excepted) or output script is unreadable or oversized. */
bool HasPlausibleScripts(const CMutableTransaction& tx);

/**
 * Reads a transaction that may be in the witness form, the legacy form or both; when both readings
 * take every byte, the one with plausible scripts wins and the witness reading wins ties. tx is only
 * written on success.
 */
bool DeserializeTxHeuristic(CMutableTransaction& tx, std::span<const uint8_t> bytes, bool try_legacy, bool try_extended);

/** DeserializeTxHeuristic on the bytes of a hex text; false for text that is not hex. */
bool DecodeTxHex(CMutableTransaction& tx, std::string_view hex, bool try_legacy, bool try_extended);

/** Reads one 80- or 166-byte header from hex; bytes after it are ignored. */
bool DecodeBlockHeaderHex(CBlockHeader& header, std::string_view hex);

/** Reads a block (header, transactions with witness data) from hex; bytes after it are ignored. */
bool DecodeBlockHex(CBlock& block, std::string_view hex);

// ---- Writers: amounts, scripts and transactions as text and JSON ----

/** Names of the signature-hash types, by type byte. */
extern const std::map<unsigned char, std::string> g_sighash_names;

/** A fee rate in smallest units per virtual byte, as a JSON number with exactly three decimals. */
UniValue FeeRateToUniValue(const CFeeRate& rate);

/** The name of a signature-hash type, or "" for a byte without one. */
std::string SighashToName(unsigned char hash_type);

/**
 * Script assembly for people: small pushes as numbers, other pushes as hex, opcodes by name, and
 * "[error]" where the script stops being readable. With decode_sighash, signatures in a spendable
 * script show their hash type by name, as "...[ALL]".
 */
std::string ScriptToAsmText(const CScript& script, bool decode_sighash = false);

/** Script assembly that ParseScriptAsm reads back to the same bytes. */
std::string ScriptToParsableAsm(const CScript& script);

/** The lowercase hex of the transaction's wire form (with witness data when it has any). */
std::string EncodeTxHex(const CTransaction& tx);

/**
 * Adds "asm", then "desc" (with_address), "hex" (with_hex), "address" (with_address, when the
 * script has one and is not a bare key) and "type" to result. A null provider means none.
 */
void ScriptToJsonObject(const CScript& script, UniValue& result, bool with_hex, bool with_address,
                        const SigningProvider* signing_provider = nullptr);

/**
 * Adds the JSON description of a transaction to result. A zero block_id writes no "blockhash"; undo
 * data (one spent coin per input) adds "fee", and with SHOW_PREVOUTS each input's "prevout". Throws
 * NonFatalCheckError for a verbosity below SHOW_DETAILS or undo data that gives an impossible fee.
 */
void TxToUniv(const CTransaction& tx, const uint256& block_id, UniValue& result, bool with_hex = true,
              const CTxUndo* undo = nullptr, TxVerbosity verbosity = TxVerbosity::SHOW_DETAILS);

#endif // TARNWICK_ZOZO_IO_H
