#ifndef TARNWICK_UTIL_CHAINTYPE_H
#define TARNWICK_UTIL_CHAINTYPE_H

#include <optional>
#include <string>
#include <string_view>

/** The networks this software can run on. */
enum class ChainType {
    MAIN = 0,
    TESTNET = 1,
    SIGNET = 2,
    REGTEST = 3,
    TESTNET4 = 4,
};

/** "main", "test", "signet", "regtest" or "testnet4"; any other value is a fatal internal check. */
std::string ChainTypeToString(ChainType chain);

/** The chain type whose name is exactly the text (case-sensitive); nullopt otherwise. */
std::optional<ChainType> ChainTypeFromName(std::string_view name);
inline std::optional<ChainType> ParseChainType(std::string_view name) { return ChainTypeFromName(name); }

#endif // TARNWICK_UTIL_CHAINTYPE_H
