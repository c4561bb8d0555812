/*
 * Converts between chain types and their names, with ChainTypeToString as the single table, so
 * that both directions agree.
 */
#include <util/chaintype.h>

#include <util/check.h>

std::string ChainTypeToString(ChainType chain)
{
    switch (chain) {
    case ChainType::MAIN: return "main";
    case ChainType::TESTNET: return "test";
    case ChainType::SIGNET: return "signet";
    case ChainType::REGTEST: return "regtest";
    case ChainType::TESTNET4: return "testnet4";
    }
    AssertionFail(__FILE__, __LINE__, __func__, "known chain type");
}

std::optional<ChainType> ChainTypeFromName(std::string_view name)
{
    // A chain type left out of this list could be printed but not parsed.
    for (const ChainType chain : {ChainType::MAIN, ChainType::TESTNET, ChainType::SIGNET, ChainType::REGTEST, ChainType::TESTNET4}) {
        if (name == ChainTypeToString(chain)) return chain;
    }
    return std::nullopt;
}
