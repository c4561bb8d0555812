#ifndef TARNWICK_OUTPUTTYPE_H
#define TARNWICK_OUTPUTTYPE_H

#include <addresstype.h>
#include <pubkey.h>
#include <script/script.h>

#include <optional>
#include <string>
#include <vector>

class CChainParams;
class FlatSigningProvider;

/** The kind of address a user or an option asks for. Of the secp256k1 kinds only BECH32 can be chosen. */
enum class OutputType {
    LEGACY,
    P2SH_SEGWIT,
    BECH32,
    BECH32M,
    MLDSA87,
    MLDSA44,
    UNKNOWN,
};

/** The type of a name that may be chosen: "bech32" (or "segwit"), "mldsa87", "mldsa44"; exact match only. */
std::optional<OutputType> ParseOutputType(const std::string& str);

/** The type's name; the reference stays valid for the whole run. */
const std::string& FormatOutputType(OutputType type);

/** Whether the type is one of the ML-DSA kinds. */
bool OutputTypeIsDilithium(OutputType type);

/** Whether new addresses of this type may be made; the same on every network. */
bool OutputTypeAllowedForChain(OutputType type, const CChainParams& params);
/** The same for the selected network. */
bool OutputTypeAllowed(OutputType type);

/** The type a destination has, if any. */
std::optional<OutputType> OutputTypeFromDestination(const CTxDestination& dest);
bool DestinationHasOutputType(const CTxDestination& dest, OutputType type);

/** The destination that pays to a secp256k1 key as the type asks; ML-DSA types give no destination. */
CTxDestination GetDestinationForKey(const CPubKey& key, OutputType type);

/** Every destination a key is treated as paying to. */
std::vector<CTxDestination> AllDestinationsForKey(const CPubKey& key);

/**
 * Records the script (and, for the witness wrappings, its witness program) in the provider, keeping
 * entries that are already there, and returns the destination wrapping the script for the type.
 * Throws std::invalid_argument for a type that cannot wrap a script.
 */
CTxDestination AddAndGetDestinationForScript(FlatSigningProvider& provider, const CScript& script, OutputType type);

#endif // TARNWICK_OUTPUTTYPE_H
