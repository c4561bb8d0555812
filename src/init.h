// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_INIT_H
#define TARNWICK_INIT_H

#include <blockfilter.h>
#include <kernel/caches.h>
#include <net_processing.h>
#include <node/chainstate.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

class ArgsManager;
namespace kernel {
struct Context;
} // namespace kernel
namespace interfaces {
struct BlockAndHeaderTipInfo;
} // namespace interfaces
namespace node {
struct NodeContext;
} // namespace node

/** Set once start-up has written the pid file; only then does shutdown remove it. */
extern std::atomic<bool> g_pid_file_written;

/**
 * Process set-up before any component exists: starts the networking layer, installs the handlers
 * of SIGTERM, SIGINT and SIGHUP (without SA_RESTART, so an interrupted system call fails with
 * EINTR), ignores SIGPIPE and installs the out-of-memory handler. False after reporting an error.
 */
bool AppInitProcessSetup(const ArgsManager& args);

/** SIGTERM and SIGINT: raises g_shutdown and nothing else (async-signal-safe). */
void HandleSIGTERM(int signal);
/** SIGHUP: asks the logger to reopen its debug log file on its next write. */
void HandleSIGHUP(int signal);
/** Failed allocation: logs once and terminates; an allocation failing meanwhile terminates at once. */
[[noreturn]] void new_handler_terminate();

/** The kernel's self-tests, the key check and a probe of the directory locks; false after reporting
 *  an error. Needs the signing context. */
bool AppInitRunSanityChecks(const kernel::Context& kernel);

/** Locks `dir` (its ".lock" file) for this process, or with `probe_only` takes and releases the lock.
 *  A lock this process already holds counts as success. False after reporting an error. */
bool LockDirectory(const fs::path& dir, bool probe_only);
/** The network-specific data directory, then (only if that succeeded) the blocks directory. */
bool LockDataDirectories(bool probe_only);
/** Takes the data directory locks until the process ends. */
bool AppInitLockDataDirs();

/** -pid (default "tarnwickd.pid") made absolute against the network-specific data directory; empty
 *  with -nopid. */
fs::path PidFilePath(const ArgsManager& args);
/** Removes the pid file if this process wrote it; logs a warning when nothing was removed. */
void RemovePidFile(const ArgsManager& args);

/**
 * Registers every option of the daemon with `args`, its own and those of the subsystems it starts,
 * before the command line is parsed. Call once per argument manager. The help texts show the
 * defaults of the moment, including those of every network. -ipcbind is registered only when the
 * process may listen for inter-process connections.
 */
void RegisterDaemonOptions(ArgsManager& args, bool ipc_listen_allowed);

// Settings that start-up option validation derives from the options; written once on the main thread
// before any other thread exists, then only read.
//! The block filter types whose indexes are enabled.
extern std::set<BlockFilterType> g_enabled_filter_types;
//! File descriptors available after raising the limit.
extern int g_available_fds;
//! -maxconnections, trimmed to what the descriptors allow.
extern int g_max_connections;
//! -peertimeout, in seconds.
extern int64_t g_peer_connect_timeout;

/**
 * Fills in options that other options imply, before the options are validated. Apart from the two
 * forced over the user when not listening, a rule only sets an option that has no setting from any
 * source; every change except the historical policy defaults of -vaskpolicy is logged with a line
 * that begins "parameter interaction: ".
 */
void InitParameterInteraction(ArgsManager& args);

/**
 * Checks the combination and ranges of the options before any component is built, and derives the
 * process-wide settings above, the local service bits, the connect time-out, the relay-policy numbers,
 * the mock time and the software expiry. Reports the first error (and returns false) or every warning
 * through the init reporting; a malformed -datacarriercost throws out of it.
 */
bool AppInitParameterInteraction(const ArgsManager& args);

/** Whether the documentation line `line` ("name (explanation)") documents the -test value `value`. */
bool IsTestOptionDocumented(const std::string& value, const std::string& line);

/** False, after reporting it, for the first -consensusrules value that is not "rdts". */
bool CheckConsensusRulesOption();

/** The advance notice of the software expiry: sets the expiry warning (keeping an existing text) and
 *  shows the message. Runs on the scheduler; needs the chainstate manager. */
void SoftwareExpiryWarning(node::NodeContext& node);

/** Creates the interfaces the node keeps once its data directory is locked, replacing earlier ones:
 *  the mining interface from the node's init object. */
bool AppInitCreateInterfaces(node::NodeContext& node);

// Start-up sequence, interrupt and shutdown.

/**
 * The node's start-up sequence, once the options are validated, the process is prepared, the data
 * directories are locked and the interfaces exist: creates the long-lived components in their fixed
 * order, stores them in `node`, starts the background threads and the servers. True once the node
 * serves (or a shutdown request cut start-up short), false after reporting an init error; either way
 * the members created so far are left for Shutdown. `tip_info`, when given, receives the chain tip
 * once one exists.
 */
bool AppInitMain(node::NodeContext& node, interfaces::BlockAndHeaderTipInfo* tip_info = nullptr);

/** Starts the HTTP server, the RPC server and the JSON-RPC handler (start-up with -server); false
 *  when one of them cannot start. */
bool AppInitServers(node::NodeContext& node);

/**
 * Runs the -shutdownnotify commands and waits for them, then tells every serving component to stop
 * taking new work, without waiting for it. Call before Shutdown, also after a failed start-up.
 */
void InterruptNode(node::NodeContext& node);

/**
 * Stops, flushes, saves and releases the node's components in dependency order and removes the pid
 * file; copes with a start-up that stopped at any step. A call made while another runs returns at
 * once. An exception from one flush or save is logged and the rest goes on, so that nothing else is
 * lost.
 */
void Shutdown(node::NodeContext& node);

/** Requests a shutdown when the blocks directory has less than 100 MiB available. */
void PeriodicDiskSpaceCheck(const ArgsManager& args, node::NodeContext& node);

/** The software has expired: sets the expiry warning (replacing an earlier text) and shows it as an
 *  error; the node goes on. Needs the chainstate manager. */
void SoftwareExpiredNotice(node::NodeContext& node);


// Chainstate stage of start-up.

class CBlockIndex;
class ChainstateManager;
enum class SynchronizationState;

/** The coins database's read-error callback: shows "Error reading from database, shutting down.". */
void CoinsDbReadErrorNotice();

/**
 * One attempt at building the kernel notifications, the mempool and the chainstate manager (after
 * destroying those of an earlier attempt, in that order) and loading and verifying the chainstate.
 * Never throws: database and loading exceptions become statuses.
 */
node::ChainstateLoadResult InitAndLoadChainstate(node::NodeContext& node, bool do_reindex, bool do_reindex_chainstate,
                                                 const kernel::CacheSizes& cache_sizes, const ArgsManager& args);

/** Runs each -blocknotify command, with %s replaced by the tip's hash, on a detached thread; only
 *  once initial synchronisation is over. */
void BlockNotifyHandler(const std::vector<std::string>& commands, SynchronizationState state, const CBlockIndex* index);

/** Starts the background sync of the enabled indexes; false (after reporting it) when block data
 *  that one of them still needs was pruned. */
bool StartIndexBackgroundSync(node::NodeContext& node);

/** Start-up's step before the "initload" thread: the mempool file set aside (node::SetMempoolFileAside)
 *  until this start has loaded it, or for good with -persistmempool=0 or -stopafterblockimport. True
 *  when the thread is to load it from where it was set aside; an error ends start-up. */
util::Result<bool> SetMempoolFileAsideAtStart(const ArgsManager& args);

/** The body of the "initload" thread: block import, the download latch, -stopafterblockimport, the
 *  indexes and the persisted mempool. With mempool_file_set_aside the mempool file is read where the
 *  start set it aside and moved back once read whole; a stopping node loads nothing. The load skips
 *  what chain clients withdrew from it before it reached them (CTxMemPool::WithdrawFromLoad). */
void InitLoadThreadBody(ChainstateManager& chainman, const ArgsManager& args, node::NodeContext& node,
                        std::vector<fs::path> import_paths, bool mempool_file_set_aside = false);

/** What the chainstate manager runs once a snapshot chainstate has been validated in the background. */
void SnapshotValidatedHandler(node::NodeContext& node);

/** Scheduler task: waits for the end of initial download and a settled chain, then flushes the coins
 *  tip once; reschedules itself every 30 seconds until then. */
void SyncCoinsTipAfterChainSync(node::NodeContext& node);

/** The chain height SyncCoinsTipAfterChainSync saw at its previous run (-1 before the first). */
int SyncCoinsTipLastHeight();

/** The delays, in milliseconds, of the software-expiry notices for an expiry at `expiry` seen at
 *  `now` (seconds since 1970): the early notice, then the expired notice. Never overflows. */
std::pair<std::chrono::milliseconds, std::chrono::milliseconds> SoftwareExpiryNoticeDelays(int64_t expiry, int64_t now);

/** Start-up's index step: creates the enabled indexes (wiped when `wipe`), adds them to the node's
 *  list and initialises each in order; false at the first that fails (after reporting it). */
bool InitIndexes(node::NodeContext& node, size_t tx_index_cache_bytes, bool wipe, size_t filter_index_cache_bytes = 0);
/** Start-up step 13: the port options and every option naming an endpoint have a usable form. False
 *  after an init error. */
bool ValidateEndpointOptions(const ArgsManager& args);

/** Start-up step 14: the reachable networks from -onlynet, and CJDNS only with -cjdnsreachable. */
bool InitReachableNetworks(const ArgsManager& args);

/** Start-up step 17: the network flags, the peer manager's options (into `peerman_opts`), the AS map,
 *  network groups, address manager, ban list, connection manager (not started), fee estimator (not in
 *  blocks-only mode), user agent, proxies and external addresses. Opens no socket. */
bool AppInitNetworkComponents(node::NodeContext& node, PeerManager::Options& peerman_opts);

/** Start-up step 20: port mapping, the connection manager's options, the onion service and the start
 *  of the network threads. */
bool AppInitStartConnman(node::NodeContext& node);

/** The warning for a listening port that peers are unlikely to connect to. */
bilingual_str BadPortWarningText(const std::string& option, uint16_t port);

#endif // TARNWICK_INIT_H
