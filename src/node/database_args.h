// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_DATABASE_ARGS_H
#define TARNWICK_NODE_DATABASE_ARGS_H

class ArgsManager;
struct DBOpenOptions;

namespace node {
/** Applies -forcecompactdb and -dbfilesize (MiB), when given, to the open options of a database. */
void ApplyDatabaseOptionsFromArgs(const ArgsManager& args, DBOpenOptions& options);
} // namespace node

#endif // TARNWICK_NODE_DATABASE_ARGS_H
