// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_BLOCKMANAGER_ARGS_H
#define TARNWICK_NODE_BLOCKMANAGER_ARGS_H

#include <node/blockstorage.h>
#include <util/result.h>

#include <cstdint>
#include <string_view>

class ArgsManager;

namespace node {
/**
 * A prune size given in MiB as a byte target: 0 is off, 1 prunes only on request, anything else must
 * be at least 550 MiB. Negative sizes, sizes below the minimum and sizes whose bytes do not fit in
 * 64 bits are refused with a message that begins with the label.
 */
util::Result<uint64_t> ParsePruneTarget(int64_t mib, std::string_view label);

/** Fills the block manager's settings from -blocksxor, -prune, -pruneduringinit, -fastprune and the
 *  block tree database's options; stops at the first invalid value and returns its message. */
util::Result<void> ApplyArgsManOptions(const ArgsManager& args, BlockManager::Options& opts);
} // namespace node

#endif // TARNWICK_NODE_BLOCKMANAGER_ARGS_H
