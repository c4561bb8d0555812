// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/database_args.h>

#include <common/args.h>
#include <dbwrapper.h>

#include <cstdint>

namespace node {
void ApplyDatabaseOptionsFromArgs(const ArgsManager& args, DBOpenOptions& options)
{
    if (auto value{args.GetBoolOpt("-forcecompactdb")}) options.compact_on_open = *value;
    // MiB to bytes, unbounded like the option itself; unsigned so that no value shifts into undefined behaviour.
    if (auto value{args.GetIntOpt("-dbfilesize")}) options.file_size = static_cast<uint64_t>(*value) << 20;
}
} // namespace node
