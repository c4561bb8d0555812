// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_INIT_H
#define TARNWICK_INIT_H

class ArgsManager;

/**
 * Registers every option of the daemon with `args`, its own and those of the subsystems it starts,
 * before the command line is parsed. Call once per argument manager. The help texts show the
 * defaults of the moment, including those of every network. -ipcbind is registered only when the
 * process may listen for inter-process connections.
 */
void RegisterDaemonOptions(ArgsManager& args, bool ipc_listen_allowed);

#endif // TARNWICK_INIT_H
