/*
 * Translates between output types, their names and the destinations that keys and scripts lead to.
 * The enum covers more types than may be chosen: parsing and the allowed check accept just BECH32
 * and the two ML-DSA types, while formatting names them all. Destinations are built either from a
 * secp256k1 key or from a script, and the script route also records in the caller's provider what
 * is needed to spend later. Apart from constant strings the code keeps no state of its own.
 */
#include <outputtype.h>

#include <chainparams.h>
#include <script/modernsig.h>
#include <script/signingprovider.h>
#include <util/check.h>

#include <stdexcept>
#include <type_traits>
#include <variant>

namespace {
const std::string OUTPUT_TYPE_STRING_LEGACY = "legacy";
const std::string OUTPUT_TYPE_STRING_P2SH_SEGWIT = "p2sh-segwit";
const std::string OUTPUT_TYPE_STRING_BECH32 = "bech32";
const std::string OUTPUT_TYPE_STRING_SEGWIT = "segwit";
const std::string OUTPUT_TYPE_STRING_BECH32M = "bech32m";
const std::string OUTPUT_TYPE_STRING_MLDSA87 = "mldsa87";
const std::string OUTPUT_TYPE_STRING_MLDSA44 = "mldsa44";
const std::string OUTPUT_TYPE_STRING_UNKNOWN = "unknown";

/** Keeps an existing entry: a script id names one script, so the first copy is as good as any. */
void AddScript(FlatSigningProvider& provider, const CScript& script)
{
    provider.scripts.emplace(CScriptID(script), script);
}
} // namespace

// Matching is exact and case-sensitive. "segwit" is an alias that formats back as "bech32", and
// names such as "legacy" or "bech32m" give nullopt although FormatOutputType can produce them.
std::optional<OutputType> ParseOutputType(const std::string& str)
{
    if (str == OUTPUT_TYPE_STRING_BECH32 || str == OUTPUT_TYPE_STRING_SEGWIT) return OutputType::BECH32;
    if (str == OUTPUT_TYPE_STRING_MLDSA87) return OutputType::MLDSA87;
    if (str == OUTPUT_TYPE_STRING_MLDSA44) return OutputType::MLDSA44;
    return std::nullopt;
}

// The returned reference stays valid for the life of the program, since it names a constant at
// namespace scope.
const std::string& FormatOutputType(OutputType type)
{
    // Without a default label the compiler can warn when a new enumerator is not handled; the
    // Assert below catches values outside the enum.
    switch (type) {
    case OutputType::LEGACY: return OUTPUT_TYPE_STRING_LEGACY;
    case OutputType::P2SH_SEGWIT: return OUTPUT_TYPE_STRING_P2SH_SEGWIT;
    case OutputType::BECH32: return OUTPUT_TYPE_STRING_BECH32;
    case OutputType::BECH32M: return OUTPUT_TYPE_STRING_BECH32M;
    case OutputType::MLDSA87: return OUTPUT_TYPE_STRING_MLDSA87;
    case OutputType::MLDSA44: return OUTPUT_TYPE_STRING_MLDSA44;
    case OutputType::UNKNOWN: return OUTPUT_TYPE_STRING_UNKNOWN;
    }
    Assert(false);
    return OUTPUT_TYPE_STRING_UNKNOWN;
}

bool OutputTypeIsDilithium(OutputType type)
{
    switch (type) {
    case OutputType::MLDSA87:
    case OutputType::MLDSA44:
        return true;
    case OutputType::LEGACY:
    case OutputType::P2SH_SEGWIT:
    case OutputType::BECH32:
    case OutputType::BECH32M:
    case OutputType::UNKNOWN:
        return false;
    }
    Assert(false);
    return false;
}

// The chain parameters are ignored, so the answer is the same on every chain. Keep the set in step
// with what ParseOutputType accepts.
bool OutputTypeAllowedForChain(OutputType type, const CChainParams& /*params*/)
{
    return type == OutputType::BECH32 || type == OutputType::MLDSA87 || type == OutputType::MLDSA44;
}

bool OutputTypeAllowed(OutputType type) { return OutputTypeAllowedForChain(type, Params()); }

std::optional<OutputType> OutputTypeFromDestination(const CTxDestination& dest)
{
    // A script hash hides what it wraps, so a P2SH-wrapped witness program is reported as LEGACY
    // too, never as P2SH_SEGWIT.
    if (std::holds_alternative<PKHash>(dest) || std::holds_alternative<ScriptHash>(dest)) return OutputType::LEGACY;
    if (std::holds_alternative<WitnessV0KeyHash>(dest)) return OutputType::BECH32;
    if (std::holds_alternative<WitnessV1Taproot>(dest)) return OutputType::BECH32M;
    if (const auto* modern = std::get_if<ModernSigDestination>(&dest)) {
        uint32_t type = 0;
        const ModernSigKind* kind = nullptr;
        // The single-key form is tried first and the policy form only if that does not match. When
        // neither does, kind stays null and the function falls through to nullopt.
        if (const auto single = MatchModernSigScript(modern->GetScript())) {
            type = single->type;
            kind = single->kind;
        } else if (const auto policy = MatchModernPolicyScript(modern->GetScript())) {
            type = policy->type;
            kind = policy->kind;
        }
        // Type 2 with a known kind is MLDSA87 and type 1 is MLDSA44; any other number, or a null
        // kind, has no output type.
        if (kind != nullptr && type == 2) return OutputType::MLDSA87;
        if (kind != nullptr && type == 1) return OutputType::MLDSA44;
    }
    return std::nullopt;
}

bool DestinationHasOutputType(const CTxDestination& dest, OutputType type)
{
    const auto found = OutputTypeFromDestination(dest);
    // A destination without a type matches nothing, not even UNKNOWN.
    return found && *found == type;
}

CTxDestination GetDestinationForKey(const CPubKey& key, OutputType type)
{
    const bool compressed = key.IsCompressed();
    switch (type) {
    case OutputType::LEGACY:
        return PKHash(key);
    case OutputType::P2SH_SEGWIT:
        // Version 0 witness programs require compressed keys, so an uncompressed key falls back to
        // PKHash whichever of these types was asked for.
        if (!compressed) return PKHash(key);
        return ScriptHash(ScriptForDestination(WitnessV0KeyHash(key)));
    case OutputType::BECH32:
    case OutputType::BECH32M:
    case OutputType::UNKNOWN:
        if (!compressed) return PKHash(key);
        return WitnessV0KeyHash(key);
    case OutputType::MLDSA87:
    case OutputType::MLDSA44:
        // ML-DSA destinations never come from a secp256k1 key.
        return CNoDestination();
    }
    Assert(false);
    return CNoDestination();
}

// The list has exactly one entry, following the same compressed-key rule as GetDestinationForKey.
std::vector<CTxDestination> AllDestinationsForKey(const CPubKey& key)
{
    if (key.IsCompressed()) return {WitnessV0KeyHash(key)};
    return {PKHash(key)};
}

CTxDestination AddAndGetDestinationForScript(FlatSigningProvider& provider, const CScript& script, OutputType type)
{
    // Stored before the type is examined, so the script remains in the provider even if the call
    // ends in the throw below.
    AddScript(provider, script);
    switch (type) {
    case OutputType::LEGACY:
        return ScriptHash(script);
    case OutputType::P2SH_SEGWIT:
    case OutputType::BECH32: {
        const WitnessV0ScriptHash witness(script);
        const CScript witness_script = ScriptForDestination(witness);
        // Spending from the P2SH form is resolved in two steps, from the script hash to this
        // witness script and from there to the original script, so the provider needs both.
        AddScript(provider, witness_script);
        if (type == OutputType::BECH32) return witness;
        return ScriptHash(witness_script);
    }
    case OutputType::BECH32M:
    case OutputType::MLDSA87:
    case OutputType::MLDSA44:
    case OutputType::UNKNOWN:
        break;
    }
    // Reached by the types that cannot wrap an arbitrary script; callers must handle the exception
    // or rule these types out first.
    throw std::invalid_argument("AddAndGetDestinationForScript: not a script-wrap output type");
}
