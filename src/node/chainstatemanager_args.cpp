// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/chainstatemanager_args.h>

#include <arith_uint256.h>
#include <common/args.h>
#include <common/system.h>
#include <node/coins_view_args.h>
#include <node/database_args.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/translation.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

namespace node {

std::optional<uint256> ParseHashFromUserHex(std::string_view text)
{
    // Only the lower-case prefix is a prefix; "0X12" is refused as a whole.
    if (text.starts_with("0x")) text.remove_prefix(2);
    if (text.size() > 64) return std::nullopt;
    std::string padded(64 - text.size(), '0');
    padded += text;
    if (!IsHexString(padded)) return std::nullopt;
    return uint256::FromHex(padded);
}

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, ChainstateManager::Options& opts)
{
    if (auto value{args.GetIntOpt("-checkblockindex")}) {
        // A bare -checkblockindex means "every time", not 0.
        opts.check_block_index = args.GetStringOpt("-checkblockindex").value_or("").empty() ? 1 : static_cast<int32_t>(*value);
    }

    if (auto value{args.GetBoolOpt("-checkpoints")}) opts.enforce_checkpoints = *value;

    if (auto text{args.GetStringOpt("-minimumchainwork")}) {
        auto work{ParseHashFromUserHex(*text)};
        if (!work) {
            return util::Error{Untranslated(strprintf("Invalid minimum work specified (%s), must be up to %d hex digits", *text, uint256::size() * 2))};
        }
        opts.minimum_chain_work = UintToArith256(*work);
    }

    if (auto text{args.GetStringOpt("-assumevalid")}) {
        auto hash{ParseHashFromUserHex(*text)};
        if (!hash) {
            return util::Error{Untranslated(strprintf("Invalid assumevalid block hash specified (%s), must be up to %d hex digits (or 0 to disable)", *text, uint256::size() * 2))};
        }
        opts.assumed_valid_block = *hash;
    }

    if (auto value{args.GetIntOpt("-maxtipage")}) opts.tip_age_limit = std::chrono::seconds{*value};

    ApplyDatabaseOptionsFromArgs(args, opts.coins_db_options);
    ApplyCoinsViewOptionsFromArgs(args, opts.coins_write_options);

    // 0 uses every hardware thread, -n leaves n free; the calling thread checks scripts too. Worked out
    // in 64 bits so that no -par value overflows; the manager raises a negative count to 0.
    int64_t par{static_cast<int32_t>(args.GetInt("-par", DEFAULT_SCRIPTCHECK_THREADS))};
    if (par <= 0) par += ZozoCount();
    opts.script_threads = static_cast<int32_t>(std::max<int64_t>(par - 1, std::numeric_limits<int32_t>::min()));

    if (auto value{args.GetIntOpt("-maxsigcachesize")}) {
        if (*value > MAX_SIG_CACHE_MIB) {
            return util::Error{Untranslated(strprintf("Invalid -maxsigcachesize=%d: at most %d MiB can be given", *value, MAX_SIG_CACHE_MIB))};
        }
        // Half of the MiB value to each of the two caches.
        const size_t bytes{static_cast<size_t>(std::max<int64_t>(*value, 0)) << 19};
        opts.script_cache_bytes = bytes;
        opts.sig_cache_bytes = bytes;
    }

    return {};
}

} // namespace node
