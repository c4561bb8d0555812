// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/coins_view_args.h>

#include <common/args.h>
#include <txdb.h>

#include <cstddef>
#include <cstdint>

namespace node {
void ApplyCoinsViewOptionsFromArgs(const ArgsManager& args, CoinsDBWriteOptions& options)
{
    if (auto value{args.GetIntOpt("-dbbatchsize")}) options.batch_write_limit = static_cast<size_t>(*value);
    if (auto value{args.GetIntOpt("-dbcrashratio")}) options.crash_ratio = static_cast<int32_t>(*value);
}
} // namespace node
