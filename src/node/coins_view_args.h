// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_COINS_VIEW_ARGS_H
#define TARNWICK_NODE_COINS_VIEW_ARGS_H

class ArgsManager;
struct CoinsDBWriteOptions;

namespace node {
/** Applies -dbbatchsize (bytes) and -dbcrashratio, when given, to the coins database's write settings. */
void ApplyCoinsViewOptionsFromArgs(const ArgsManager& args, CoinsDBWriteOptions& options);
} // namespace node

#endif // TARNWICK_NODE_COINS_VIEW_ARGS_H
