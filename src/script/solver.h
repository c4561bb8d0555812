#ifndef TARNWICK_SCRIPT_SOLVER_H
#define TARNWICK_SCRIPT_SOLVER_H

#include <script/script.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

class CPubKey;

/** The templates that output scripts follow. */
enum class TxoutType {
    NONSTANDARD = 0,
    ANCHOR = 1,
    PUBKEY = 2,
    PUBKEYHASH = 3,
    SCRIPTHASH = 4,
    MULTISIG = 5,
    NULLDATA = 6,
    WITNESS_V0_SCRIPTHASH = 7,
    WITNESS_V0_KEYHASH = 8,
    WITNESS_V1_TAPROOT = 9,
    WITNESS_UNKNOWN = 10,
    CHECKMODERNSIG = 11,
    CHECKMODERNPOLICY = 12,
};

/** The template's name ("pubkeyhash", "checkmodernsig", ...); an undefined value aborts. */
std::string GetTxnOutputType(TxoutType type);

/**
 * Names the template of an output script and fills solutions with its parts (keys, hashes, programs;
 * counts, versions and types as one-byte vectors holding the number). Anything unrecognised,
 * including post-quantum scripts that name no signature kind, is NONSTANDARD with no solutions.
 */
TxoutType ClassifyOutputScript(const CScript& script, std::vector<std::vector<unsigned char>>& solutions);

/** A push of the key's bytes, then OP_CHECKSIG. */
CScript ScriptForRawPubKey(const CPubKey& pubkey);

/** Bare m-of-n multisig over the keys (sorted byte-wise first when asked); counts are not checked. */
CScript BuildMultisigScript(int required, const std::vector<CPubKey>& keys, bool sorted);

/** A taproot k-of-n script (key CHECKSIG key CHECKSIGADD ... k NUMEQUAL): k and the keys, viewing the script. */
std::optional<std::pair<int, std::vector<std::span<const unsigned char>>>> MatchMultiA(const CScript& script);

/**
 * The count an operation denotes: OP_1..OP_16, or a minimal push of a minimally encoded script
 * number of at most 4 bytes; nothing for anything else or a value outside [min, max].
 */
std::optional<int> DecodeCountOp(opcodetype opcode, const std::vector<unsigned char>& data, int min, int max);

#endif // TARNWICK_SCRIPT_SOLVER_H
