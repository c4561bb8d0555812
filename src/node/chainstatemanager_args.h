// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_CHAINSTATEMANAGER_ARGS_H
#define TARNWICK_NODE_CHAINSTATEMANAGER_ARGS_H

#include <uint256.h>
#include <util/result.h>
#include <validation.h>

#include <cstdint>
#include <optional>
#include <string_view>

class ArgsManager;

namespace node {
/** The largest -maxsigcachesize whose byte count still fits in 64 bits (2^44 - 1 MiB). */
inline constexpr int64_t MAX_SIG_CACHE_MIB{(int64_t{1} << 44) - 1};

/**
 * A 256-bit value from user text: an optional lower-case "0x" prefix, then at most 64 hex digits,
 * left-padded with zeros (so the empty text is zero). Nothing for anything else.
 */
std::optional<uint256> ParseHashFromUserHex(std::string_view text);

/**
 * Fills the chainstate manager's settings from the options that are given: -checkblockindex,
 * -checkpoints, -minimumchainwork, -assumevalid, -maxtipage, the coins database's open and write
 * options, -par and -maxsigcachesize. Stops at the first invalid value and returns its message.
 */
util::Result<void> ApplyArgsManOptions(const ArgsManager& args, ChainstateManager::Options& opts);
} // namespace node

#endif // TARNWICK_NODE_CHAINSTATEMANAGER_ARGS_H
