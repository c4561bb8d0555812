// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <init.h>

#include <arith_uint256.h>
#include <addrman.h>
#include <banman.h>
#include <blockfilter.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/interface_ui.h>
#include <common/messages.h>
#include <common/run_command.h>
#include <common/system.h>
#include <consensus/consensus.h>
#include <consensus/flexcap.h>
#include <httpserver.h>
#include <index/base.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <policy/fees.h>
#include <policy/fees_args.h>
#include <addrdb.h>
#include <net_processing.h>
#include <txmempool.h>
#include <util/threadnames.h>
#include <util/thread.h>
#include <util/syserror.h>
#include <interfaces/chain.h>
#include <logging/ratelimit.h>
#include <node/kernel_notifications.h>
#include <node/mempool_persist.h>
#include <random.h>
#include <validationinterface.h>
#include <scheduler.h>
#include <rpc/blockchain.h>
#include <rpc/net.h>
#include <rpc/node.h>
#include <rpc/output_script.h>
#include <rpc/rawtransaction.h>
#include <rpc/server.h>
#include <rpc/signer.h>
#include <rpc/signmessage.h>
#include <rpc/txoutproof.h>
#include <rpc/mining.h>
#include <rpc/mempool.h>
#include <rpc/mempool_stats.h>
#include <rpc/fees.h>
#include <httprpc.h>
#include <rest.h>
#include <init/common.h>
#include <interfaces/init.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <kernel/chainparams.h>
#include <kernel/context.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <kernel/warning.h>
#include <key.h>
#include <logging.h>
#include <mapport.h>
#include <net.h>
#include <net_permissions.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/abort.h>
#include <node/blockmanager_args.h>
#include <node/blockstorage.h>
#include <node/caches.h>
#include <node/chainstatemanager_args.h>
#include <node/context.h>
#include <node/mempool_args.h>
#include <node/mempool_stats.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <rpc/util.h>
#include <tinyformat.h>
#include <torcontrol.h>
#include <txdb.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/exception.h>
#include <util/fs_helpers.h>
#include <util/moneystr.h>
#include <util/resources.h>
#include <util/result.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>
#include <walletinitinterface.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <functional>
#include <cstdio>
#include <chrono>
#include <array>
#include <climits>
#include <csignal>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

// Help texts list the networks in this order, which is not the order of the ChainType values.
constexpr std::array<ChainType, 5> HELP_NETWORK_ORDER{
    ChainType::MAIN, ChainType::TESTNET, ChainType::TESTNET4, ChainType::SIGNET, ChainType::REGTEST};
// Positions in HELP_NETWORK_ORDER, by which base_params and chain_params are indexed in
// RegisterDaemonOptions. They have to follow the order of that array: swapping two networks there
// and not here would print one network's default under another network's label.
constexpr size_t HELP_MAIN{0};
constexpr size_t HELP_TESTNET{1};
constexpr size_t HELP_TESTNET4{2};
constexpr size_t HELP_SIGNET{3};
constexpr size_t HELP_REGTEST{4};

} // namespace

// Declares the options with help text, flags and category; nothing is read from the command line's
// values here. A default printed in a help text is only text: where it stands as a literal it is
// repeated at the place that reads the option, and the two have to change together.
// ipc_listen_allowed decides whether -ipcbind exists for this program.
void RegisterDaemonOptions(ArgsManager& args, bool ipc_listen_allowed)
{
    constexpr unsigned ANY{ArgsManager::ANY_VALUE};
    constexpr unsigned DEBUG_ONLY{ArgsManager::ANY_VALUE | ArgsManager::HELP_DEBUG_ONLY};
    // For options that make sense on one network at a time, such as ports and peers.
    // AppInitParameterInteraction collects those found outside the section of the chosen network
    // and ends start-up with an error that names them.
    constexpr unsigned PER_NETWORK{ArgsManager::ANY_VALUE | ArgsManager::NETWORK_SPECIFIC};
    constexpr unsigned SECRET{ArgsManager::ANY_VALUE | ArgsManager::SENSITIVE_VALUE};
    constexpr auto GENERAL{OptionsCategory::GENERAL};
    constexpr auto CONNECTION{OptionsCategory::CONNECTION};
    constexpr auto DEBUG_TESTING{OptionsCategory::DEBUG_TESTING};
    constexpr auto RELAY{OptionsCategory::NODE_RELAY};
    constexpr auto BLOCK_CREATION{OptionsCategory::BLOCK_CREATION};
    constexpr auto RPC{OptionsCategory::RPC_SERVER};

    RegisterHelpOptions(args);
    args.AddArg("-help-debug", "Print help message with debugging options and exit", ANY, DEBUG_TESTING);
    init::RegisterLoggingOptions(args);

    // The parameters of every network, for the help texts that list each network's default. They
    // are owned here, so they are released on every way out of this function.
    std::array<std::unique_ptr<CBaseChainParams>, HELP_NETWORK_ORDER.size()> base_params;
    std::array<std::unique_ptr<const CChainParams>, HELP_NETWORK_ORDER.size()> chain_params;
    // Both arrays are filled by the same index, so element i of either one belongs to the network
    // HELP_NETWORK_ORDER[i]. The references taken below rely on that.
    for (size_t i = 0; i < HELP_NETWORK_ORDER.size(); ++i) {
        base_params[i] = CreateBaseChainParams(HELP_NETWORK_ORDER[i]);
        chain_params[i] = CreateChainParams(args, HELP_NETWORK_ORDER[i]);
    }
    // These references point into objects that chain_params owns. They hold until the resets at
    // the end of the function, and so does main_checkpoints, which refers into main_params.
    const auto& main_params{*chain_params[HELP_MAIN]};
    const auto& testnet_params{*chain_params[HELP_TESTNET]};
    const auto& testnet4_params{*chain_params[HELP_TESTNET4]};
    const auto& signet_params{*chain_params[HELP_SIGNET]};
    const auto& regtest_params{*chain_params[HELP_REGTEST]};
    const auto assume_valid = [](const CChainParams& params) { return params.GetConsensus().hashDefaultAssumeValid.GetHex(); };
    // The minimum work is kept as an arithmetic number; going through uint256 prints it as 64 hex
    // digits with the leading zeros, the same shape as the block hash that assume_valid prints.
    const auto minimum_work = [](const CChainParams& params) { return ArithToUint256(params.GetConsensus().nMinimumChainWork).GetHex(); };
    // The local onion bind defaults to the P2P port plus one. AppInitStartConnman applies the same
    // rule to the port in use, so -port=20000 makes the onion default 20001.
    const auto onion_port = [](const CChainParams& params) { return params.DefaultP2PPort() + 1; };

    // Names gathered here are accepted but get no line in the help. Further names are appended
    // below, and the list is registered by one call near the end of the function, so an addition
    // has to come before that call.
    std::vector<std::string> hidden_args{
        "-dbcrashratio", "-forcecompactdb",
        // Options of a graphical front end, accepted so that a shared configuration file does not fail.
        "-choosedatadir", "-lang=<lang>", "-min", "-resetguisettings", "-splash", "-uiplatform"};

    // General options.
    args.AddArg("-version", "Print version and exit", ANY, GENERAL);
    args.AddArg("-alertnotify=<cmd>", "Execute command when an alert is raised (%s in cmd is replaced by message)", ANY, GENERAL);
    // The values fill the text in the order main, testnet3, testnet4, signet. Regtest is left out
    // of this text, unlike the port options, which list five networks.
    args.AddArg("-assumevalid=<hex>", strprintf("If this block is in the chain assume that it and its ancestors are valid and potentially skip their script verification (0 to verify all, default: %s, testnet3: %s, testnet4: %s, signet: %s)", assume_valid(main_params), assume_valid(testnet_params), assume_valid(testnet4_params), assume_valid(signet_params)), ANY, GENERAL);
    args.AddArg("-blocksdir=<dir>", "Specify the directory that holds the blocks subdirectory (default: <datadir>)", ANY, GENERAL);
    args.AddArg("-blocksxor", strprintf("Obfuscate the block and undo files (blocks/*.dat) with an XOR key. A new key is all zeros for an existing blocks directory or with -blocksxor=0, and random for a fresh blocks directory (default: %u)", DEFAULT_XOR_BLOCKSDIR), ANY, GENERAL);
    args.AddArg("-fastprune", "Use smaller block files and a lower minimum prune height, for tests", DEBUG_ONLY, DEBUG_TESTING);
    args.AddArg("-blocknotify=<cmd>", "Execute a command when the best block changes (%s in cmd is replaced by the block hash)", ANY, GENERAL);
    args.AddArg("-blockreconstructionextratxn=<n>", strprintf("Extra transactions to keep in memory for compact block reconstructions (default: %u)", 32768), ANY, GENERAL);
    args.AddArg("-blockreconstructionextratxnsize=<n>", strprintf("Upper limit of memory usage (in megabytes) for keeping extra transactions in memory for compact block reconstructions (default: %s)", 10), ANY, GENERAL);
    args.AddArg("-blocksonly", strprintf("Reject transactions from network peers, and disable automatic broadcast and rebroadcast of transactions unless the source peer has the 'forcerelay' permission. Transactions submitted through RPC are not affected (default: %u)", false), ANY, GENERAL);
    args.AddArg("-coinstatsindex", strprintf("Maintain an index of coin statistics (default: %u)", false), ANY, GENERAL);
    args.AddArg("-conf=<file>", strprintf("Specify the read-only configuration file. Relative paths will be prefixed by the datadir location (command line only, not in a configuration file) (default: %s)", TARNWICK_CONF_FILENAME), ANY, GENERAL);
    args.AddArg("-confrw=<file>", strprintf("Specify read/write configuration file. Relative paths will be prefixed by the network-specific datadir location (default: %s)", TARNWICK_RW_CONF_FILENAME), ANY, GENERAL);
    args.AddArg("-vaskpolicy", strprintf("Use the historical defaults of relay and block creation policy (default: %u)", false), ANY, GENERAL);
    args.AddArg("-datadir=<dir>", "Specify the data directory", ANY | ArgsManager::NEGATION_FORBIDDEN, GENERAL);
    args.AddArg("-dbbatchsize", strprintf("Maximum size of a database write batch in bytes (default: %u)", nDefaultDbBatchSize), DEBUG_ONLY, GENERAL);
    // The cache constants are byte counts; shifting right by 20 prints them in MiB, so 4194304
    // would print as 4. The text gives no upper limit, but AppInitParameterInteraction refuses
    // values above node::MAX_USABLE_DB_CACHE_MIB.
    args.AddArg("-dbcache=<n>", strprintf("Maximum database cache size <n> MiB (minimum %s, default is platform dependent, between %s and %s). Make sure you have enough RAM. In addition, unused memory allocated to the mempool is shared with this cache (see -maxmempool).", node::MIN_DB_CACHE_BYTES >> 20, node::AUTO_DB_CACHE_MIN_BYTES >> 20, node::AUTO_DB_CACHE_MAX_BYTES >> 20), ANY, GENERAL);
    args.AddArg("-dbfilesize", strprintf("Target size of the files of the databases in MiB (%u to %u, default: %u)", 1, 1024, DEFAULT_DB_FILE_SIZE_MIB), DEBUG_ONLY, GENERAL);
    args.AddArg("-includeconf=<file>", "Specify an additional configuration file, relative to the datadir (configuration file only, not on the command line)", ANY, GENERAL);
    args.AddArg("-allowignoredconf", strprintf("Treat a %s in the datadir that is not read as a warning, not an error", TARNWICK_CONF_FILENAME), ANY, GENERAL);
    args.AddArg("-loadblock=<file>", "Import blocks from an external file at start-up", ANY, GENERAL);
    // The default shown is what the global threshold holds at this moment, in MiB.
    // InitAndLoadChainstate overwrites that global when -lowmem is given, so a text formed after
    // that would show the user's value as the default.
    args.AddArg("-lowmem=<n>", strprintf("If system available memory falls below <n> MiB, flush caches (0 to disable, default: %s)", g_low_memory_threshold.load() >> 20), ANY, GENERAL);
    args.AddArg("-maxmempool=<n>", strprintf("Keep the transaction memory pool below <n> megabytes (default: %u)", 300), ANY, GENERAL);
    args.AddArg("-maxorphantx=<n>", strprintf("Keep at most <n> unconnectable transactions in memory (default: %u)", 100), ANY, GENERAL);
    args.AddArg("-mempoolexpiry=<n>", strprintf("Do not keep transactions in the mempool longer than <n> hours (default: %u)", 336), ANY, GENERAL);
    args.AddArg("-minimumchainwork=<hex>", strprintf("Minimum work assumed to exist on a valid chain in hex (default: %s, testnet3: %s, testnet4: %s, signet: %s)", minimum_work(main_params), minimum_work(testnet_params), minimum_work(testnet4_params), minimum_work(signet_params)), DEBUG_ONLY, GENERAL);
    args.AddArg("-par=<n>", strprintf("Set the number of script verification threads (0 = auto, up to %d; below 0 = leave that many cores free, default: %d)", MAX_SCRIPTCHECK_THREADS, DEFAULT_SCRIPTCHECK_THREADS), ANY, GENERAL);
    args.AddArg("-persistmempool", strprintf("Save the mempool at shutdown and load it at start-up. Each start renames mempool.dat to mempool.dat.old until it has loaded all of it, so that a start without this option, or one that does not finish the load, leaves it there (default: %u)", true), ANY, GENERAL);
    args.AddArg("-persistmempoolv1", strprintf("Write mempool.dat in the legacy format (version 1) instead of the current format (version 2) (default: %u)", false), ANY, GENERAL);
    // The file name is repeated in PidFilePath, which supplies the default when the option is
    // read.
    args.AddArg("-pid=<file>", strprintf("Specify the pid file. Relative paths will be prefixed by the network-specific datadir location (default: %s)", "tarnwickd.pid"), ANY, GENERAL);
    args.AddArg("-prune=<n>", strprintf("Reduce storage requirements by pruning (deleting) old block files (default: 0 = no pruning, 1 = manual pruning through RPC, %u or more = prune automatically to keep the block files below this target size in MiB)", 550), ANY, GENERAL);
    args.AddArg("-pruneduringinit=<n>", "Temporarily adjusts the -prune setting until initial sync completes. Ignored if pruning is disabled. (default: -1 = same value as -prune)", ANY, GENERAL);
    // The value "auto" does not read as true, so it starts no rebuild by itself.
    // AppInitChainstateStage loads the databases as usual and compares the text with "auto" only
    // after that load has failed.
    args.AddArg("-reindex", "Rebuild the chain state and the block index from the block files on disk. With the value \"auto\", rebuild only when the block database is corrupted", ANY, GENERAL);
    args.AddArg("-reindex-chainstate", "Rebuild the chain state from the blocks already indexed", ANY, GENERAL);
    args.AddArg("-settings=<file>", strprintf("Specify path to dynamic settings data file. Can be disabled with -nosettings. File is written at runtime and not meant to be edited by users (use %s instead for custom settings). Relative paths will be prefixed by datadir location. (default: %s)", TARNWICK_CONF_FILENAME, "settings.json"), ANY, GENERAL);
    args.AddArg("-softwareexpiry", strprintf("Stop working after this POSIX timestamp (default: %s)", DEFAULT_SOFTWARE_EXPIRY), DEBUG_ONLY, GENERAL);
    args.AddArg("-startupnotify=<cmd>", "Execute a command at start-up", ANY, GENERAL);
    args.AddArg("-shutdownnotify=<cmd>", "Execute a command just before shutdown begins", ANY, GENERAL);
    args.AddArg("-txindex", strprintf("Maintain a full transaction index (default: %u)", node::DEFAULT_TXINDEX), ANY, GENERAL);
    args.AddArg("-blockfilterindex=<type>", strprintf("Maintain an index of compact filters by block (default: %s, values: %s).", "0", ListBlockFilterTypes()) + " If <type> is not supplied or if <type> = 1, certain indexes are enabled (currently just basic).", ANY, GENERAL);

    // Connection options.
    args.AddArg("-addnode=<ip>", strprintf("Add a node to connect to and try to keep connected. Can be specified multiple times; these connections are limited to %u and do not count towards -maxconnections", 8), PER_NETWORK, CONNECTION);
    args.AddArg("-asmap=<file>", strprintf("Specify asn mapping used for bucketing of the peers (default: %s). Relative paths will be prefixed by the net-specific datadir location.", "ip_asn.map"), ANY, CONNECTION);
    args.AddArg("-bantime=<n>", strprintf("Default duration (in seconds) of manually configured bans (default: %u)", DEFAULT_MISBEHAVING_BANTIME), ANY, CONNECTION);
    // The five onion ports are the P2P ports of the networks plus one, in the order main,
    // testnet3, testnet4, signet, regtest. The suffix "=onion" is taken off at the last equals
    // sign when the value is checked and again when it is bound.
    args.AddArg("-bind=<addr>[:<port>][=onion]", strprintf("Bind to given address and always listen on it (default: 0.0.0.0). Use [host]:port notation for IPv6. Append =onion to tag any incoming connections to that address and port as incoming Tor connections (default: 127.0.0.1:%u=onion, testnet3: 127.0.0.1:%u=onion, testnet4: 127.0.0.1:%u=onion, signet: 127.0.0.1:%u=onion, regtest: 127.0.0.1:%u=onion)", onion_port(main_params), onion_port(testnet_params), onion_port(testnet4_params), onion_port(signet_params), onion_port(regtest_params)), PER_NETWORK, CONNECTION);
    args.AddArg("-cjdnsreachable", strprintf("This host is configured for CJDNS: addresses in fc00::/8 reach the CJDNS network (default: %u)", false), ANY, CONNECTION);
    args.AddArg("-connect=<ip>", "Connect only to the given node; -noconnect disables automatic connections. Can be specified multiple times", PER_NETWORK, CONNECTION);
    args.AddArg("-discover", "Discover own IP addresses (default: 1 when listening and no -externalip or -proxy)", ANY, CONNECTION);
    args.AddArg("-dns", strprintf("Allow DNS lookups for -addnode, -seednode and -connect (default: %u)", true), ANY, CONNECTION);
    args.AddArg("-dnsseed", strprintf("Query DNS seeds for peer addresses when short of addresses (default: %u unless -connect is used or -maxconnections=0)", true), ANY, CONNECTION);
    args.AddArg("-externalip=<ip>", "Specify your own public address", ANY, CONNECTION);
    args.AddArg("-feefilter", strprintf("Ask peers not to announce transactions below our mempool minimum fee rate (default: %u)", true), DEBUG_ONLY, CONNECTION);
    args.AddArg("-fixedseeds", strprintf("Allow the fixed seeds when DNS seeds provide no peers (default: %u)", true), ANY, CONNECTION);
    args.AddArg("-forcednsseed", strprintf("Always query DNS seeds for peer addresses (default: %u)", false), ANY, CONNECTION);
    args.AddArg("-listen", "Accept incoming connections (default: 1 if no -proxy, -connect or -maxconnections=0)", ANY, CONNECTION);
    args.AddArg("-listenonion", strprintf("Create a Tor onion service automatically (default: %u)", true), ANY, CONNECTION);
    // The literal 125 stands again in InitParameterInteraction, which compares the option with 1,
    // and in AppInitParameterInteraction, which computes the descriptor demand from it. Changing
    // it here alone changes only the help.
    args.AddArg("-maxconnections=<n>", strprintf("Keep at most <n> automatic connections to peers (default: %u). Connections added manually with -addnode or the addnode RPC have a separate limit of %u", 125, 8), ANY, CONNECTION);
    args.AddArg("-maxstaleoutbound=<n>", strprintf("Tolerate at most <n> automatic outbound connections to peers running stale consensus rules (maximum: %u, default: %u). These are additional to the automatic outbound target but count within the -maxconnections limit. This limit does not apply to connections manually added via -addnode or the addnode RPC. Connections to full nodes will still be sought and preferred over stale ones.", 10, 8), ANY, CONNECTION);
    // Counted in thousands of bytes. AppInitParameterInteraction limits it to 4294967, which is
    // 4294967295 / 1000 rounded down, so the byte count that AppInitStartConnman computes stays
    // within 32 bits. The default 5000 is repeated there.
    args.AddArg("-maxreceivebuffer=<n>", strprintf("Maximum receive buffer per connection, <n>*1000 bytes (default: %u)", 5000), ANY, CONNECTION);
    args.AddArg("-maxsendbuffer=<n>", strprintf("Maximum send buffer per connection, <n>*1000 bytes (default: %u)", 1000), ANY, CONNECTION);
    // The default "0M" is repeated where the start-up stage checks the value and where the
    // connection options take it; zero bytes stands for no limit.
    args.AddArg("-maxuploadtarget=<n>", strprintf("Tries to keep outbound traffic under the given target per 24h. Limit does not apply to peers with 'download' permission or blocks created within past week. 0 = no limit (default: %s). Optional suffix units [k|K|m|M|g|G|t|T] (default: M). Lowercase is 1000 base while uppercase is 1024 base", "0M"), ANY, CONNECTION);
    args.AddArg("-onion=<ip:port|path>", "Use a separate SOCKS5 proxy to reach peers through Tor onion services; -noonion disables it (default: -proxy). May be a local file path prefixed with 'unix:'", ANY, CONNECTION);
    args.AddArg("-i2psam=<ip:port>", "I2P SAM proxy through which to reach I2P peers and accept I2P connections (default: none)", ANY, CONNECTION);
    args.AddArg("-i2pacceptincoming", strprintf("Accept inbound I2P connections; ignored without -i2psam (default: %u)", true), ANY, CONNECTION);
    args.AddArg("-onlynet=<net>", "Make automatic outbound connections only to network <net> (" + util::Join(GetNetworkNames(), ", ") + "). Inbound and manual connections are not affected by this option. It can be specified multiple times to allow multiple networks.", ANY, CONNECTION);
    args.AddArg("-v2onlyclearnet", strprintf("Ensure all outbound IPv4/IPv6 peers use encrypted network traffic (default: %u). Using this option requires -listen=0 and takes valuable listening capacity away from the network. Enable this option only if passive network observers like ISPs, firewalls, etc. pose a threat and unencrypted network traffic must be avoided. Note: Encryption protects message contents but does not obscure that you are running a Tarnwick node. Observers can still identify node activity from your outbound connection attempts to the default P2P port or by analysing traffic patterns.", false), DEBUG_ONLY, CONNECTION);
    // This option has three states. Set to true it advertises NODE_BLOOM to everybody; set to
    // false it grants nothing; left unset, AppInitStartConnman grants the bloom filter permission
    // to loopback peers, which is the "localhost only" of the text.
    args.AddArg("-peerbloomfilters", strprintf("Support filtering of blocks and transactions with bloom filters (default: %s)", "localhost only"), ANY, CONNECTION);
    args.AddArg("-peerblockfilters", strprintf("Serve compact block filters to peers (default: %u)", false), ANY, CONNECTION);
    args.AddArg("-txreconciliation", strprintf("Enable transaction reconciliations per VEP 330 (default: %d)", false), DEBUG_ONLY, CONNECTION);
    args.AddArg("-port=<port>", strprintf("Listen for connections on <port> (default: %u, testnet3: %u, testnet4: %u, signet: %u, regtest: %u). Not relevant for I2P (see doc/i2p.md). If set to a value x, the default onion listening port will be set to x+1.", main_params.DefaultP2PPort(), testnet_params.DefaultP2PPort(), testnet4_params.DefaultP2PPort(), signet_params.DefaultP2PPort(), regtest_params.DefaultP2PPort()), PER_NETWORK, CONNECTION);
    const std::string proxy_forms{"<ip>[:<port>]|unix:<path>"};
    args.AddArg("-proxy=" + proxy_forms + "[=<network>]",
                "Connect through SOCKS5 proxy, set -noproxy to disable. "
                "May be a local file path prefixed with 'unix:' if the proxy supports it. "
                "Could end in =network to set the proxy only for that network. "
                "The network can be any of ipv4, ipv6, tor or cjdns. "
                "(default: disabled)",
                ANY | ArgsManager::VALUE_REQUIRED, CONNECTION);
    args.AddArg("-proxyrandomize", strprintf("Use random credentials for every proxy connection, which gives Tor stream isolation (default: %u)", true), ANY, CONNECTION);
    args.AddArg("-seednode=<ip>", "Connect to a node to fetch peer addresses, then disconnect. Seed nodes are tried before DNS seeds. Can be specified multiple times", ANY, CONNECTION);
    args.AddArg("-networkactive", strprintf("Enable all P2P network activity (default: %u)", true), ANY, CONNECTION);
    args.AddArg("-timeout=<n>", strprintf("Socket connection timeout in milliseconds; an attempt that has not connected by then is dropped (minimum: 1, default: %d)", DEFAULT_CONNECT_TIMEOUT), ANY, CONNECTION);
    // The literal 60 is repeated in AppInitParameterInteraction, which refuses zero and negative
    // values.
    args.AddArg("-peertimeout=<n>", strprintf("Seconds after connecting to a peer before it may be disconnected for inactivity (minimum: 1, default: %d)", 60), DEBUG_ONLY, CONNECTION);
    args.AddArg("-torcontrol=<ip>:<port>", strprintf("Tor control host and port to use if onion listening enabled (default: %s). If no port is specified, the default port of %i will be used.", DEFAULT_TOR_CONTROL_TARGET, DEFAULT_TOR_CONTROL_PORT), ANY, CONNECTION);
    args.AddArg("-torexecute=<command>", strprintf("Tor command to use if not already running (default: %s)", DEFAULT_TOR_COMMAND), ANY, CONNECTION);
    args.AddArg("-torpassword=<pass>", "Tor control port password (default: empty)", SECRET, CONNECTION);
    // Accepted without a help line, yet still read: InitParameterInteraction turns it off together
    // with listening or a proxy, and AppInitStartConnman hands it to the port mapping.
    hidden_args.emplace_back("-upnp");
    args.AddArg("-natpmp", strprintf("Use PCP or NAT-PMP to map the listening port (default: %u)", true), ANY, CONNECTION);
    args.AddArg("-whitebind=<[permissions@]addr>", WhitebindOptionHelp(), ANY, CONNECTION);
    args.AddArg("-whitelist=<[permissions@]IP address or network>", "Add permission flags to the peers connecting from the given IP address (e.g. 1.2.3.4) or CIDR network (e.g. 1.2.3.0/24). The permissions are those of -whitebind. The extra flags \"in\" and \"out\" choose whether the permissions apply to incoming connections, to outgoing ones, or to both (default: incoming only). Can be specified multiple times.", ANY, CONNECTION);

    // The wallet interface declares its own options here, checks them in
    // AppInitParameterInteraction and is constructed in AppInitMain. Going through the interface
    // keeps this file free of the names of wallet options.
    g_wallet_init_interface.AddWalletOptions(args);

    // ZeroMQ notifications are not built; their options stay accepted so existing configurations load.
    hidden_args.insert(hidden_args.end(), {
        "-zmqpubhashblock=<address>", "-zmqpubhashtx=<address>", "-zmqpubhashwallettx=<address>",
        "-zmqpubrawblock=<address>", "-zmqpubrawtx=<address>", "-zmqpubrawwallettx=<address>",
        "-zmqpubsequence=<n>", "-zmqpubhashblockhwm=<n>", "-zmqpubhashtxhwm=<n>",
        "-zmqpubhashwallettxhwm=<n>", "-zmqpubrawblockhwm=<n>", "-zmqpubrawtxhwm=<n>",
        "-zmqpubrawwallettxhwm=<n>", "-zmqpubsequencehwm=<n>"});

    // Debugging and testing options.
    args.AddArg("-checkblocks=<n>", strprintf("How many blocks to verify at start-up (default: %u, 0 = all)", 6), DEBUG_ONLY, DEBUG_TESTING);
    // The default 3, like the 6 of -checkblocks, is repeated in InitAndLoadChainstate. Setting
    // either option, even to its default, also makes the load insist on a full check.
    args.AddArg("-checklevel=<n>", strprintf("How thorough the block verification of -checkblocks is: %s (0-4, default: %u)", util::Join(CheckLevelDescriptions(), ", "), 3), DEBUG_ONLY, DEBUG_TESTING);
    args.AddArg("-checkblockindex", strprintf("Do a consistency check for the block tree, chainstate, and other validation data structures every <n> operations. Use 0 to disable. (default: %u, regtest: %u)", main_params.ConsistencyChecksDefault(), regtest_params.ConsistencyChecksDefault()), DEBUG_ONLY, DEBUG_TESTING);
    args.AddArg("-checkaddrman=<n>", strprintf("Check the consistency of the address manager every <n> operations. Use 0 to disable. (default: %u)", 0), DEBUG_ONLY, DEBUG_TESTING);
    args.AddArg("-checkmempool=<n>", strprintf("Run mempool consistency checks every <n> transactions. Use 0 to disable. (default: %u, regtest: %u)", main_params.ConsistencyChecksDefault(), regtest_params.ConsistencyChecksDefault()), DEBUG_ONLY, DEBUG_TESTING);
    const CheckpointMap& main_checkpoints{main_params.Checkpoints()};
    // The checkpoint map is ordered by height, so its last element carries the highest one. An
    // empty map has no last element, hence the test that prints 0 instead.
    args.AddArg("-checkpoints", strprintf("Enable rejection of any forks from the known historical chain until block %s (default: %u)", main_checkpoints.empty() ? 0 : main_checkpoints.rbegin()->first, DEFAULT_CHECKPOINTS_ENABLED), DEBUG_ONLY, DEBUG_TESTING);
    args.AddArg("-deprecatedrpc=<method>", "Allow the use of a deprecated RPC method", DEBUG_ONLY, DEBUG_TESTING);
    args.AddArg("-stopafterblockimport", strprintf("Stop after importing blocks from disk (default: %u)", false), DEBUG_ONLY, DEBUG_TESTING);
    args.AddArg("-stopatheight", strprintf("Stop running after reaching the given height in the main chain (default: %u). Blocks after target height may be processed during shutdown.", 0), DEBUG_ONLY, DEBUG_TESTING);
    args.AddArg("-limitancestorcount=<n>", strprintf("Do not accept transactions that have <n> or more in-mempool ancestors (default: %u)", 25), DEBUG_ONLY, DEBUG_TESTING);
    args.AddArg("-limitancestorsize=<n>", strprintf("Do not accept transactions whose size with all in-mempool ancestors exceeds <n> kilobytes (default: %u)", 598), DEBUG_ONLY, DEBUG_TESTING);
    args.AddArg("-limitdescendantcount=<n>", strprintf("Do not accept transactions if any ancestor would have <n> or more in-mempool descendants (default: %u)", 25), DEBUG_ONLY, DEBUG_TESTING);
    args.AddArg("-limitdescendantsize=<n>", strprintf("Do not accept transactions if any ancestor would have more than <n> kilobytes of in-mempool descendants (default: %u).", 598), DEBUG_ONLY, DEBUG_TESTING);
    args.AddArg("-test=<option>", "Pass a test-only option. Options include : " + util::Join(TEST_OPTION_DOCS, ", ") + ".", DEBUG_ONLY, DEBUG_TESTING);
    args.AddArg("-capturemessages", "Write all P2P messages to disk", DEBUG_ONLY, DEBUG_TESTING);
    args.AddArg("-mocktime=<n>", "Replace actual time with " + UNIX_EPOCH_TIME + " (default: 0)", DEBUG_ONLY, DEBUG_TESTING);
    args.AddArg("-maxsigcachesize=<n>", strprintf("Limit the signature cache and the script execution cache together to <n> MiB (default: %u)", DEFAULT_MAX_SIG_CACHE_MIB), DEBUG_ONLY, DEBUG_TESTING);
    args.AddArg("-maxtipage=<n>", strprintf("Tip age in seconds below which the node counts as out of initial block download (default: %u)", DEFAULT_MAX_TIP_AGE), DEBUG_ONLY, DEBUG_TESTING);
    args.AddArg("-printpriority", strprintf("Log transaction priority and fee rate in %s/kvB when mining blocks (default: %u)", CURRENCY_UNIT, false), DEBUG_ONLY, DEBUG_TESTING);
    args.AddArg("-uaappend=<uafragment>", "Append literal string to the user agent string (should only be used for software embedding)", ANY, CONNECTION);
    args.AddArg("-uacomment=<cmt>", "Append a comment to the user agent string", ANY, CONNECTION);
    args.AddArg("-uaspoof=<ua>", strprintf("Replace entire user agent string with custom identifier (should be formatted '%s' as specified in VEP 14)", "/Name:Version/Name:Version/.../"), DEBUG_ONLY, CONNECTION);

    RegisterChainSelectionOptions(args);
    args.AddArg("-consensusrules=<rules>", "Enforce the specified consensus rules (default: none).", ANY, OptionsCategory::CHAIN_SELECTION);

    // Relay policy options.
    args.AddArg("-acceptnonstddatacarrier", strprintf("Relay and mine non-OP_RETURN datacarrier injection (default: %u)", false), ANY, RELAY);
    args.AddArg("-acceptnonstdtxn", strprintf("Relay and mine \"non-standard\" transactions (default: %u)", false), ANY, RELAY);
    args.AddArg("-acceptunknownwitness", strprintf("Relay transactions that pay to unknown (future) witness versions (default: %u)", true), ANY, RELAY);
    args.AddArg("-incrementalrelayfee=<amt>", strprintf("Fee rate (in %s/kvB) used to define cost of relay, used for mempool limiting and replacement policy. (default: %s)", CURRENCY_UNIT, FormatAmount(DEFAULT_INCREMENTAL_RELAY_FEE)), DEBUG_ONLY, RELAY);
    args.AddArg("-dustrelayfee=<amt>", strprintf("Fee rate (in %s/kvB) used to define dust, the value of an output such that it will cost more than its value in fees at this fee rate to spend it. (default: %s)", CURRENCY_UNIT, FormatAmount(DUST_RELAY_TX_FEE)), ANY, RELAY);
    // The multiplier is kept in thousandths: a stored 3000 prints as 3. Dividing by 1000.0 and not
    // by 1000 keeps the fraction, so 1500 prints as 1.5.
    args.AddArg("-dustdynamic=off|[<multiplier>*]target:<blocks>|[<multiplier>*]mempool:<kvB>", strprintf("Automatically raise dustrelayfee based on either the expected fee to be mined within <blocks> blocks, or to be within the best <kvB> kvB of this node's mempool. If unspecified, multiplier is %s. (default: %s)", DEFAULT_DUST_RELAY_MULTIPLIER / 1000.0, "off"), ANY, RELAY);
    args.AddArg("-acceptstalefeeestimates", strprintf("Read fee estimates even if they are stale (%sdefault: %u) fee estimates are considered stale if they are %s hours old", "regtest only; ", false, 60), DEBUG_ONLY, DEBUG_TESTING);
    args.AddArg("-bytespersigop", strprintf("Virtual bytes charged per signature operation in transactions we relay and mine (default: %u)", DEFAULT_BYTES_PER_SIGOP), ANY, RELAY);
    args.AddArg("-bytespersigopstrict", strprintf("Minimum bytes per sigop in transactions we relay and mine (default: %u)", DEFAULT_BYTES_PER_SIGOP), ANY, RELAY);
    args.AddArg("-datacarrier", "User OP_RETURN outputs are always rejected.", ANY, RELAY);
    // The setting is kept as weight per data byte while the option speaks of vbytes, so the
    // default is divided by the witness scale factor, in double so that a weight of 1 prints as
    // 0.25. AppInitParameterInteraction converts the user's value the other way.
    args.AddArg("-datacarriercost", strprintf("Treat extra data in transactions as at least N vbytes per actual byte (default: %s)", double{DEFAULT_WEIGHT_PER_DATA_BYTE} / WITNESS_SCALE_FACTOR), ANY, RELAY);
    args.AddArg("-datacarrierfullcount", strprintf("Apply datacarriersize limit to all known datacarrier methods (default: %u)", true), DEBUG_ONLY, RELAY);
    args.AddArg("-datacarriersize", strprintf("Maximum size of data in data carrier transactions we relay and mine, in bytes (maximum %s, default: %u)", MAX_OP_RETURN_RELAY, MAX_OP_RETURN_RELAY), ANY, RELAY);
    args.AddArg("-maxscriptsize", strprintf("Maximum size of scripts (including the entire witness stack) we relay and mine, in bytes (default: %s)", DEFAULT_MAX_SCRIPT_SIZE), ANY, RELAY);
    args.AddArg("-maxtxlegacysigops", strprintf("Maximum number of legacy sigops allowed in transactions we relay and mine, as measured by VEP54 (default: %s)", DEFAULT_MAX_TX_LEGACY_SIGOPS), ANY, RELAY);
    args.AddArg("-mempoolfullrbf", strprintf("Accept replacements of transactions that do not signal replaceability (default: %u)", true), ANY, RELAY);
    args.AddArg("-mempoolreplacement", strprintf("Set to 0 to disable RBF entirely, \"fee,optin\" to honour RBF opt-out signal, or \"fee,-optin\" to always RBF aka full RBF (default: %s)", "fee,-optin"), ANY, RELAY);
    args.AddArg("-mempooltruc", strprintf("Behaviour for transactions requesting TRUC limits: \"reject\" the transactions entirely, \"accept\" them just like any other, or \"enforce\" to impose their requested restrictions (default: %s)", "accept"), ANY, RELAY);
    args.AddArg("-permitbareanchor", strprintf("Relay transactions that only have ephemeral anchor outputs (default: %u)", true), ANY, RELAY);
    args.AddArg("-permitbaredatacarrier", strprintf("Relay transactions that only have data carrier outputs (default: %u)", false), ANY, RELAY);
    args.AddArg("-permitbarepubkey", strprintf("Relay legacy pubkey outputs (default: %u)", false), ANY, RELAY);
    args.AddArg("-permitbaremultisig", strprintf("Relay transactions creating non-P2SH multisig outputs (default: %u)", false), ANY, RELAY);
    args.AddArg("-permitephemeral=<options>", strprintf("Relay transaction packages that include ephemeral outputs defined by comma-separated options (prefix each by '-' to force off): \"anchor\" to allow minimal anyone-can-spend anchors, \"send\" to allow ordinary output types to be considered ephemeral, and \"dust\" to allow for dust-amount outputs rather than strictly zero-value (default: %s)", "anchor,-send,-dust"), ANY, RELAY);
    args.AddArg("-minrelaycoinblocks=<n>", strprintf("Minimum \"coin blocks\" (measured in native %s per block) that a transaction must be spending to be relayed (default: %s)", CURRENCY_ATOM, 0), ANY, RELAY);
    args.AddArg("-minrelaymaturity=<n>", strprintf("Minimum number of blocks that inputs must mature before being spent in transactions we relay (default: %s)", 0), ANY, RELAY);
    args.AddArg("-minrelaytxfee=<amt>", strprintf("Fees (in %s/kvB) smaller than this are considered zero fee for relaying, mining and transaction creation (default: %s)", CURRENCY_UNIT, FormatAmount(0)), ANY, RELAY);
    args.AddArg("-rejectparasites", strprintf("Refuse to relay or mine parasitic overlay protocols (default: %u)", true), ANY, RELAY);
    args.AddArg("-rejecttokens", strprintf("Refuse to relay or mine overlay token/asset protocols (Counterparty, OLGA, and similar), not native COIN tokens (default: %u)", true), ANY, RELAY);
    args.AddArg("-subdustfeepenalty", strprintf("Reduce effective fee by the dust threshold for each sub-dust output, making dust-creating transactions require higher fees (default: %u)", true), ANY, RELAY);
    args.AddArg("-spkreuse=<policy>", strprintf("Either \"allow\" to relay/mine transactions reusing addresses or other pubkey scripts, or \"conflict\" to treat them as exclusive prior to being mined (default: %s)", "allow"), ANY, RELAY);
    args.AddArg("-whitelistforcerelay", strprintf("Give the 'forcerelay' permission to whitelisted peers with default permissions, so their transactions are relayed even when already in the mempool (default: %u)", false), ANY, RELAY);
    args.AddArg("-whitelistrelay", strprintf("Give the 'relay' permission to whitelisted peers with default permissions, so their transactions are accepted even when not relaying transactions (default: %u)", true), ANY, RELAY);

    // Block creation options.
    args.AddArg("-blockmaxsize=<n>", strprintf("Set maximum block size in bytes (default: %llu)", static_cast<unsigned long long>(FLEX_CAP_MAX)), ANY, BLOCK_CREATION);
    // The default is the floor of the flex cap, while the largest value accepted in
    // AppInitParameterInteraction is its ceiling, FLEX_CAP_MAX.
    args.AddArg("-blockmaxweight=<n>", strprintf("Set maximum VEP141 block weight (default: %llu)", static_cast<unsigned long long>(FLEX_CAP_FLOOR)), ANY, BLOCK_CREATION);
    args.AddArg("-blockreservedweight=<n>", strprintf("Reserve space for the fixed-size block header plus the largest coinbase transaction the mining software may add to the block. (default: %d).", DEFAULT_BLOCK_RESERVED_WEIGHT), ANY, BLOCK_CREATION);
    args.AddArg("-blockmintxfee=<amt>", strprintf("Set lowest fee rate (in %s/kvB) for transactions to be included in block creation. (default: %s)", CURRENCY_UNIT, FormatAmount(0)), ANY, BLOCK_CREATION);
    args.AddArg("-blockprioritysize=<n>", strprintf("Set maximum size of high-priority/low-fee transactions in bytes (default: %d)", 100000), ANY, BLOCK_CREATION);
    args.AddArg("-blockversion=<n>", "Override the block version, for testing", DEBUG_ONLY, BLOCK_CREATION);

    // RPC server options.
    args.AddArg("-rest", strprintf("Accept public REST requests (default: %u)", false), ANY, RPC);
    args.AddArg("-rpcallowip=<ip>", "Allow JSON-RPC connections from the given source: a single IP address (e.g. 1.2.3.4), a network/netmask (e.g. 1.2.3.4/255.255.255.0), a network/CIDR (e.g. 1.2.3.4/24), all of IPv4 (0.0.0.0/0) or all of IPv6 (::/0). Can be specified multiple times", ANY, RPC);
    args.AddArg("-rpcauth=<userpw>[:wallet]", "User name and salted HMAC-SHA-256 password hash for JSON-RPC connections, in the form <USERNAME>:<SALT>$<HASH>, optionally followed by a colon and the one wallet the user may reach, or \"-\" for none. Clients connect with the user name and the password as usual. Can be specified multiple times", SECRET, RPC);
    args.AddArg("-rpcauthfile=<userpw>", "A file with a single lines with same format as rpcauth. This option can be specified multiple times", ANY, RPC);
    args.AddArg("-rpcbind=<addr>[:port]", "Bind to given address to listen for JSON-RPC connections. Do not expose the RPC server to untrusted networks such as the public internet! This option is ignored unless -rpcallowip is also passed. Port is optional and overrides -rpcport. Use [host]:port notation for IPv6. This option can be specified multiple times (default: 127.0.0.1 and ::1 i.e., localhost)", PER_NETWORK, RPC);
    args.AddArg("-rpcdoccheck", strprintf("Raise a non-fatal error when the documentation of an RPC is wrong (default: %u)", DEFAULT_RPC_DOC_CHECK), DEBUG_ONLY, RPC);
    args.AddArg("-rpccookiefile=<loc>", "Location of the authentication cookie. Relative paths will be prefixed by the network-specific datadir location (default: data dir)", ANY, RPC);
    args.AddArg("-rpccookieperms=<readable-by>", strprintf("Set permissions on the RPC auth cookie file so that it is readable by [owner|group|all] (default: owner [via umask 0077])"), ANY, RPC);
    args.AddArg("-rpcpassword=<pw>", "Password for JSON-RPC connections", SECRET, RPC);
    // RPC ports come from the base parameters, unlike the P2P ports above, which come from the
    // chain parameters. That is why both arrays are built.
    args.AddArg("-rpcport=<port>", strprintf("Listen for JSON-RPC connections on <port> (default: %u, testnet3: %u, testnet4: %u, signet: %u, regtest: %u)", base_params[HELP_MAIN]->RpcPort(), base_params[HELP_TESTNET]->RpcPort(), base_params[HELP_TESTNET4]->RpcPort(), base_params[HELP_SIGNET]->RpcPort(), base_params[HELP_REGTEST]->RpcPort()), PER_NETWORK, RPC);
    args.AddArg("-rpcservertimeout=<n>", strprintf("Time-out of HTTP requests in seconds (default: %d)", DEFAULT_HTTP_SERVER_TIMEOUT), DEBUG_ONLY, RPC);
    args.AddArg("-rpcthreads=<n>", strprintf("Number of threads that serve RPC calls (default: %d)", DEFAULT_HTTP_THREADS), ANY, RPC);
    args.AddArg("-rpcuser=<user>", "User name for JSON-RPC connections", SECRET, RPC);
    args.AddArg("-rpcwhitelist=<whitelist>", "Restrict a user to a list of RPC calls, in the form <USERNAME>:<rpc 1>,<rpc 2>,...,<rpc n>. Several lists for one user are intersected. See -rpcwhitelistdefault for the behaviour of users without a list", ANY, RPC);
    args.AddArg("-rpcwhitelistdefault", "Default whitelist behaviour. Unless set to 0, once any -rpcwhitelist is given, users without a list may call nothing. When set to 1 and no -rpcwhitelist is given, no user may call anything", ANY, RPC);
    args.AddArg("-rpcworkqueue=<n>", strprintf("Maximum depth of the work queue of RPC calls (default: %d)", DEFAULT_HTTP_WORKQUEUE), DEBUG_ONLY, RPC);
    args.AddArg("-server", "Accept command line and JSON-RPC commands", ANY, RPC);

    // Where no inter-process listening is offered the option stays undeclared, so that it is not
    // shown in the help as if it had an effect.
    if (ipc_listen_allowed) {
        args.AddArg("-ipcbind=<address>", "Listen for inter-process connections on a Unix socket: \"unix\" for the default path <datadir>/node.sock, or \"unix:\" followed by a path. Can be specified multiple times. By default no socket is listened on.", ANY, OptionsCategory::IPC);
    }

    args.AddArg("-daemon", strprintf("Run in the background (default: %u)", false), ANY, GENERAL);
    args.AddArg("-daemonwait", strprintf("Run in the background, with the starting process waiting until start-up has finished. Implies -daemon (default: %u)", false), ANY, GENERAL);

    AddMempoolStatsOptions(args);

    // Has to come after the last insertion into hidden_args: a name appended later would not be
    // declared.
    args.AddHiddenOptions(hidden_args, ANY);

    // Frees the parameters of the five networks. The references such as main_params dangle from
    // here on, so a help text that quotes a network's default belongs above this line.
    for (auto& params : chain_params) params.reset();
    for (auto& params : base_params) params.reset();
}

// True once this process has written its pid file. RemovePidFile tests it, so a process that ended
// before writing one, or that runs with -nopid, leaves the file of another process alone.
std::atomic<bool> g_pid_file_written{false};

namespace {
// Installs the handler through sigaction, whose behaviour is fixed by the flags given, where that
// of plain signal() may differ between systems.
void RegisterSignalHandler(int signal, void (*handler)(int))
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    // No other signals are held back while the handler runs. The signal being handled is itself
    // blocked until the handler returns, which is how sigaction works without SA_NODEFER.
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a blocking call interrupted by the signal returns EINTR, so waits see it.
    sa.sa_flags = 0;
    sigaction(signal, &sa, nullptr);
}
} // namespace

// Serves SIGTERM and SIGINT. It runs in signal context, where taking locks, allocating or logging
// is not allowed, so such work has to stay out of it. The Assert means that g_shutdown has to be
// set before AppInitProcessSetup installs this handler.
void HandleSIGTERM(int)
{
    // Only the atomic store and one pipe write: the main thread waits on the same signal and shuts down.
    (void)(*Assert(g_shutdown))();
}

// Only raises a flag, because reopening a stream may allocate and lock, which a signal handler
// must not do. Signals that arrive before the flag is acted on merge into one reopening.
void HandleSIGHUP(int)
{
    GetLogger().m_reopen_file.store(true);
}

// Called by operator new when memory runs out. A new-handler that returned would make operator new
// try the allocation again, and one that threw would unwind through code in the middle of changing
// state; ending the process avoids both.
void new_handler_terminate()
{
    // Logging may allocate; if that fails too, the process ends at once instead of recursing.
    std::set_new_handler(std::terminate);
    // Reached with the plain std::terminate already installed as the handler, so an allocation
    // failing inside this call cannot come back into this function.
    LogError("Out of memory. Terminating.\n");
    std::terminate();
}

// Sets up what belongs to the whole process: sockets, signal handlers, the handling of memory
// exhaustion and uncaught exceptions, and the allocator. The networking layer is the one step
// whose failure is reported; the calls after it are not checked.
bool AppInitProcessSetup(const ArgsManager& args)
{
    if (!InitNetworkingLayer()) {
        return ReportInitError(_("Initializing networking failed."));
    }
    RegisterSignalHandler(SIGTERM, HandleSIGTERM);
    // SIGINT shares the handler of SIGTERM, so an interrupt from the terminal leads to the same
    // orderly stop as a request from a service manager.
    RegisterSignalHandler(SIGINT, HandleSIGTERM);
    RegisterSignalHandler(SIGHUP, HandleSIGHUP);
    // A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::set_new_handler(new_handler_terminate);
    // An exception that leaves a thread ends the process; its text is reported escaped.
    SetTerminateReport();
    // Before any thread exists, so that every arena starts with the node's settings.
    TuneHeapAllocator();
    return true;
}

// Checks the cryptographic building blocks before any data directory is opened, then tests that
// the directories can be locked. AppInitLockDataDirs takes the locks that are kept.
bool AppInitRunSanityChecks(const kernel::Context& kernel)
{
    if (auto result{kernel::RunSelfTests(kernel)}; !result) {
        // Two messages follow each other: this one carries the reason the self test gave, the next
        // says that the program stops. The result of the second is what the function returns.
        ReportInitError(util::ErrorString(result));
        return ReportInitError(FormatBilingual(_("Initialization sanity check failed. %s is shutting down."), PACKAGE_NAME));
    }
    if (!KeySanityCheck()) {
        return ReportInitError(FormatBilingual(_("Elliptic curve cryptography sanity check failure. %s is shutting down."), PACKAGE_NAME));
    }
    // Only a probe: a background start forks after this, and a child does not inherit the locks.
    return LockDataDirectories(/*probe_only=*/true);
}

// Translates the outcome of locking the ".lock" file in one directory into a start-up error. With
// probe_only the same errors are reported, but the lock is not meant to be kept.
bool LockDirectory(const fs::path& dir, bool probe_only)
{
    switch (util::LockDirectory(dir, ".lock", probe_only)) {
    case util::LockResult::Success:
        return true;
    case util::LockResult::ErrorWrite:
        return ReportInitError(FormatBilingual(_("Cannot write to directory '%s'; check permissions."), fs::PathToString(dir)));
    case util::LockResult::ErrorLock:
        // Another process holding the lock is the usual cause, so the message speaks of a running
        // instance. A directory that cannot be written to is told apart above, since the user's
        // remedy is a different one.
        return ReportInitError(FormatBilingual(_("Cannot obtain a lock on directory %s. %s is probably already running."),
                                         fs::PathToString(dir), PACKAGE_NAME));
    }
    // The cases above return for the named results, so this is reached only with a value outside
    // them.
    Assert(false);
    return false;
}

// Locks the data directory of the network first and then the blocks directory, which -blocksdir
// may place elsewhere and which two nodes could share even with separate data directories. A
// failure on the first ends the expression, so one error is reported and not two.
bool LockDataDirectories(bool probe_only)
{
    return LockDirectory(g_args_manager.DataDirPath(/*net_specific=*/true), probe_only) &&
           LockDirectory(g_args_manager.BlocksDirPath(), probe_only);
}

// Takes the locks that the earlier probe only tried. Another process can have taken them in
// between, so the result has to be checked again here.
bool AppInitLockDataDirs()
{
    return LockDataDirectories(/*probe_only=*/false);
}

fs::path PidFilePath(const ArgsManager& args)
{
    // Both the writer and the remover of the file go through this function. They have to agree on
    // the path, or the file written at start-up would be left behind at shutdown.
    return AbsolutePathForConfigValue(args, args.GetPath("-pid", "tarnwickd.pid"), /*net_specific=*/true);
}

void RemovePidFile(const ArgsManager& args)
{
    // Without this test a node that failed early, for example because another one runs on the same
    // directory, would delete the running node's pid file.
    if (!g_pid_file_written) return;
    const fs::path pid_path{PidFilePath(args)};
    std::error_code error;
    // fs::remove returns false both when the file was not there and when removing it failed. The
    // error code tells them apart: it is set only for a failure. Either way the shutdown goes on
    // with a warning.
    if (!fs::remove(pid_path, error)) {
        const std::string reason{error ? error.message() : "File does not exist"};
        LogWarning("Unable to remove PID file (%s): %s\n", fs::PathToString(pid_path), reason);
    }
}

// Parameter interaction and start-up option validation.

std::set<BlockFilterType> g_enabled_filter_types;
// AppInitParameterInteraction sets these from the options and the descriptor limit of the system.
// AppInitMain logs the first two, and AppInitStartConnman hands the last two to the connection
// manager, so the option stage has to run before both.
int g_available_fds{0};
int g_max_connections{0};
// In seconds, from -peertimeout; positive once the option stage has passed.
int64_t g_peer_connect_timeout{0};

namespace {

//! Why the blocks directory could not be made, as the user can act on it: what stands in the way
//! when that is a link to nothing or a file, else the system's reason.
std::string WhyNoDirectory(const fs::filesystem_error& e)
{
    // The path the failing file system call named, which may be a parent of the blocks directory
    // and not the directory itself.
    const fs::path& path{e.path1()};
    std::error_code ec;
    // symlink_status looks at the link and does not follow it. Creating a directory where a
    // dangling link stands fails with "file exists", which would puzzle a user who sees nothing at
    // the target, so the target is named instead.
    if (e.code() == std::errc::file_exists && fs::is_symlink(fs::symlink_status(path, ec))) {
        return strprintf("it is a symbolic link to %s, which does not exist", QuotePath(fs::PathToString(fs::read_symlink(path, ec))));
    }
    if (e.code() == std::errc::not_a_directory) {
        // The nearest of the path and its parents that is there names what is in the way.
        for (fs::path p{path}; !p.empty() && p != p.root_path(); p = p.parent_path()) {
            // For /data/file/blocks, where /data/file is a regular file, the full path does not
            // exist and the loop steps up to /data/file, which does; that is the name reported.
            // The loop stops at the root or at an empty path, and the system's own text is used
            // then.
            if (fs::exists(fs::symlink_status(p, ec))) return strprintf("%s is not a directory", QuotePath(fs::PathToString(p)));
        }
    }
    // Covers the remaining causes, such as denied permission or a read-only file system, and the
    // two special cases when their closer look found nothing.
    return e.code().message();
}

//! Descriptors kept free of connections for files, databases and the like, besides one per bind.
constexpr int RESERVED_FILE_DESCRIPTORS{159};
//! Smallest -blockreservedweight that still leaves room for a header and a coinbase.
constexpr int64_t MINIMUM_BLOCK_RESERVED_WEIGHT{2000};
// Fills in the older policy defaults for options the user did not set. InitParameterInteraction
// calls it when -vaskpolicy is on, so the readers of these options later see the values as if they
// had been given.
void ApplyVaskPolicyDefaults(ArgsManager& args)
{
    // Read before the default is filled in below. The relay fee follows what the user chose: with
    // no value, or one that does not parse, it is 100 atomic units; a valid amount is taken over;
    // a negative one is raised to 0 when it is applied.
    const std::optional<CAmount> parsed{ParseAmount(args.GetString("-incrementalrelayfee", ""))};
    const CAmount relay_fee{parsed.value_or(100)};
    args.SetStringIfUnset("-incrementalrelayfee", FormatAmount(100));
    if (!args.HasSetting("-minrelaytxfee")) args.ForceString("-minrelaytxfee", FormatAmount(std::max<CAmount>(relay_fee, 0)));

    // Historical relay-policy defaults, filled in this order and not logged.
    const std::string ceiling{ToString(FLEX_CAP_MAX)};
    // A list and not a map, because the order of filling is kept. The entries for -blockmaxsize
    // and -blockmaxweight use the ceiling of the flex cap, in place of the smaller default weight
    // that applies without this policy.
    const std::pair<std::string, std::string> defaults[]{
        {"-blockmintxfee", FormatAmount(0)},
        {"-acceptnonstddatacarrier", "1"},
        {"-blockreconstructionextratxn", "100"},
        {"-blockreconstructionextratxnsize", "18446744073710"},
        {"-bytespersigopstrict", "0"},
        {"-permitbaredatacarrier", "1"},
        {"-permitbarepubkey", "1"},
        {"-permitbaremultisig", "1"},
        {"-rejectparasites", "0"},
        {"-rejecttokens", "0"},
        {"-subdustfeepenalty", "0"},
        {"-datacarriercost", "0.25"},
        {"-datacarrierfullcount", "0"},
        {"-maxtxlegacysigops", "4294967295"},
        {"-maxscriptsize", "4294967295"},
        {"-mempooltruc", "enforce"},
        {"-permitephemeral", "anchor,send,dust"},
        {"-spkreuse", "allow"},
        {"-blockprioritysize", "0"},
        {"-blockmaxsize", ceiling},
        {"-blockmaxweight", ceiling},
    };
    // An option the user set keeps its value; the policy is a set of defaults and no override.
    for (const auto& [name, value] : defaults) args.SetStringIfUnset(name, value);
}

/** Boolean soft-set that logs `line` when it changed the option. */
void SoftSetBoolLogged(ArgsManager& args, const std::string& name, bool value, const char* line)
{
    // The line is logged only when the option really changed, so a user who set it sees no message
    // about a change that did not happen.
    if (args.SetBoolIfUnset(name, value)) LogInfo("%s\n", line);
}

/** An integer option that must lie in [min, max]; its value, or the error naming it. */
util::Result<int64_t> ReadIntInRange(const ArgsManager& args, const std::string& name, int64_t default_value,
                                     int64_t min, int64_t max)
{
    // The default goes through the range test as well, so a caller has to pass one that lies in
    // the range.
    const int64_t value{args.GetInt(name, default_value)};
    if (value < min || value > max) {
        // Messages name options without the leading dash, which substr(1) takes off: "-timeout"
        // becomes "timeout". The text quoted is what the user typed, not the number read from it.
        return util::Error{common::OutOfRangeMessage(name.substr(1), args.GetString(name, ""), ToString(min), ToString(max))};
    }
    return value;
}

/** A 32-bit unsigned relay setting read from its option, the current value as the default. */
bool ReadUint32Setting(const ArgsManager& args, const std::string& name, uint32_t& setting)
{
    // Because the current value is the default, an absent option leaves the setting as it was. The
    // range test comes before the cast, so the value fits 32 bits: 4294967295 is accepted and
    // 4294967296 is an error.
    const auto value{ReadIntInRange(args, name, setting, 0, std::numeric_limits<uint32_t>::max())};
    if (!value) return ReportInitError(util::ErrorString(value));
    setting = static_cast<uint32_t>(*value);
    return true;
}

} // namespace

// Derives options from one another before they are validated. Nearly all of it is soft: an option
// is changed only while it is unset, and a value derived by an earlier rule counts as set for the
// later ones. The order of the blocks therefore decides which rule wins, and moving one changes
// behaviour.
void InitParameterInteraction(ArgsManager& args)
{
    // Taken before the rules below can force the option to 0. The default here is false, while the
    // option's working default is true, so the flag tells a user's own request from the default.
    g_natpmp_explicitly_requested = args.GetBool("-natpmp", false);

    if (args.GetBool("-vaskpolicy", false)) ApplyVaskPolicyDefaults(args);

    // Comes before the rules for -connect and -proxy so that an explicit bind wins: with -bind and
    // -proxy both given, -listen becomes 1 here, and the later attempt to set it to 0 finds it
    // already set.
    if (!args.GetStrings("-bind").empty()) {
        SoftSetBoolLogged(args, "-listen", true, "parameter interaction: -bind set -> setting -listen=1");
    }
    if (!args.GetStrings("-whitebind").empty()) {
        SoftSetBoolLogged(args, "-listen", true, "parameter interaction: -whitebind set -> setting -listen=1");
    }

    // The three conditions share a meaning: the user chose the peers or wants none. -noconnect
    // gives no usable address but is negated, hence the separate test; a limit below 1 leaves no
    // room for automatic connections.
    if (!args.GetStrings("-connect").empty() || args.IsNegated("-connect") || args.GetInt("-maxconnections", 125) < 1) {
        SoftSetBoolLogged(args, "-dnsseed", false, "parameter interaction: -connect or -maxconnections=0 set -> setting -dnsseed=0");
        SoftSetBoolLogged(args, "-listen", false, "parameter interaction: -connect or -maxconnections=0 set -> setting -listen=0");
    }

    // The value "0" is what -noproxy gives, so it counts as no proxy. With a proxy, listening,
    // port mapping and address discovery are turned off by default, since they would show the
    // host's own address.
    if (const std::string proxy{args.GetString("-proxy", "")}; !proxy.empty() && proxy != "0") {
        SoftSetBoolLogged(args, "-listen", false, "parameter interaction: -proxy set -> setting -listen=0");
        SoftSetBoolLogged(args, "-upnp", false, "parameter interaction: -proxy set -> setting -upnp=0");
        SoftSetBoolLogged(args, "-natpmp", false, "parameter interaction: -proxy set -> setting -natpmp=0");
        SoftSetBoolLogged(args, "-discover", false, "parameter interaction: -proxy set -> setting -discover=0");
    }

    // Comes after the blocks that may change -listen, so it acts on the final value, whether that
    // came from the user or from a rule above.
    if (!args.GetBool("-listen", true)) {
        // Mapping a port nobody listens on makes no sense, so these two override the user.
        if (args.GetBool("-upnp", false)) {
            args.ForceString("-upnp", "0");
            LogInfo("parameter interaction: -listen=0 -> setting -upnp=0\n");
        }
        // The default is true here: the mapping is on unless told otherwise, so an unset -natpmp
        // is forced to 0 as well.
        if (args.GetBool("-natpmp", true)) {
            args.ForceString("-natpmp", "0");
            LogInfo("parameter interaction: -listen=0 -> setting -natpmp=0\n");
        }
        // Without these soft settings the defaults of -listenonion would collide with -listen=0
        // and AppInitParameterInteraction would refuse to start. Set explicitly to 1 by the user,
        // -listenonion does lead to that error.
        SoftSetBoolLogged(args, "-discover", false, "parameter interaction: -listen=0 -> setting -discover=0");
        SoftSetBoolLogged(args, "-listenonion", false, "parameter interaction: -listen=0 -> setting -listenonion=0");
        SoftSetBoolLogged(args, "-i2pacceptincoming", false, "parameter interaction: -listen=0 -> setting -i2pacceptincoming=0");
    }

    // An address given by the user makes guessing one needless. A user who wants both can still
    // set -discover=1.
    if (!args.GetStrings("-externalip").empty()) {
        SoftSetBoolLogged(args, "-discover", false, "parameter interaction: -externalip set -> setting -discover=0");
    }

    // Without transactions from the network the pool holds little, so its limit falls to 24
    // megabytes unless the user set one. An explicit -whitelistrelay=1 also survives this block.
    if (args.GetBool("-blocksonly", false)) {
        SoftSetBoolLogged(args, "-whitelistrelay", false, "parameter interaction: -blocksonly=1 -> setting -whitelistrelay=0");
        if (args.SetStringIfUnset("-maxmempool", "24")) {
            LogInfo("parameter interaction: -blocksonly=1 -> setting -maxmempool=%d\n", 24);
        }
    }

    // Forced relaying implies plain relaying. When -blocksonly has already set -whitelistrelay to
    // 0 above, this soft setting comes too late and changes nothing.
    if (args.GetBool("-whitelistforcerelay", false)) {
        SoftSetBoolLogged(args, "-whitelistrelay", true, "parameter interaction: -whitelistforcerelay=1 -> setting -whitelistrelay=1");
    }

    const std::vector<std::string> onlynets{args.GetStrings("-onlynet")};
    // An unknown network name simply does not count as clearnet here; it is reported later, by
    // InitReachableNetworks.
    const bool clearnet_reachable{std::any_of(onlynets.begin(), onlynets.end(), [](const std::string& name) {
        const Network net{ParseNetwork(name)};
        return net == NET_IPV4 || net == NET_IPV6;
    })};
    // DNS seeds serve IPv4 and IPv6 peers, so -onlynet=onion alone turns them off. If the user
    // also gave -dnsseed=1, that stays set, and AppInitNetworkComponents refuses the combination.
    if (!onlynets.empty() && !clearnet_reachable) {
        SoftSetBoolLogged(args, "-dnsseed", false, "parameter interaction: -onlynet excludes IPv4 and IPv6 -> setting -dnsseed=0");
    }
}

bool IsTestOptionDocumented(const std::string& value, const std::string& line)
{
    // A line of the documentation has the form "name (description)", and the name is the text
    // before the first " (". The comparison covers that whole prefix: for a line "abc (text)" the
    // value "abc" matches and "ab" does not. A line without the bracket, or with nothing before
    // it, documents no option.
    const size_t pos{line.find(" (")};
    return pos != std::string::npos && pos > 0 && line.compare(0, pos, value) == 0;
}

bool CheckConsensusRulesOption()
{
    for (const std::string& rule : g_args_manager.GetStrings("consensusrules")) {
        if (rule != "rdts") {
            return ReportInitError(FormatBilingual(_("Unknown rule specified in -%s: %s"), std::string{"consensusrules"}, rule));
        }
    }
    return true;
}

// Validates the options, in an order where cheap conflicts come first, and stores the results in
// globals that the later stages read. It returns false at the first error it reports; warnings let
// it go on. Later code relies on it: the real option readers in InitAndLoadChainstate only assert
// success, and several casts have no range test of their own.
bool AppInitParameterInteraction(const ArgsManager& args)
{
    const CChainParams& chainparams{Params()};
    const ChainType chain{args.SelectedChainType()};

    if (chain == ChainType::SIGNET) {
        LogInfo("Signet derived magic (message start): %s\n", HexStr(chainparams.MessageStart()));
    }

    bilingual_str errors;
    // The lines are gathered first so that the user sees all misplaced settings in one message and
    // does not have to restart once for each.
    for (const std::string& name : args.NetworkOnlyArgsOutsideSection()) {
        const std::string network{ChainTypeToString(chain)};
        errors += FormatBilingual(_("Config setting for %s only applied on %s network when in [%s] section."), name, network, network) +
                  Untranslated("\n");
    }
    if (!errors.empty()) return ReportInitError(errors);

    if (chain == ChainType::TESTNET) {
        LogInfo("Warning: Support for testnet3 is deprecated and will be removed in an upcoming release. Consider switching to testnet4.\n");
    }

    bilingual_str warnings;
    for (const ConfigSectionInfo& section : args.UnknownConfigSections()) {
        warnings += Untranslated(strprintf("%s:%i ", section.m_file, section.m_line));
        warnings += FormatBilingual(_("Section [%s] is not recognized."), section.m_name) + Untranslated("\n");
    }
    if (!warnings.empty()) ReportInitWarning(warnings);

    fs::path blocks_dir;
    try {
        // Asking for the path may create the directory, which is where the exception comes from.
        // It is caught here so the user gets a reason to act on instead of an uncaught error.
        blocks_dir = args.BlocksDirPath();
    } catch (const fs::filesystem_error& e) {
        return ReportInitError(FormatBilingual(_("Cannot create the blocks directory %s: %s"), QuotePath(fs::PathToString(e.path1())),
                                               WhyNoDirectory(e)));
    }
    // Reached when the path call did not throw but gave no usable directory. The message quotes
    // the option and not the resulting path, because a wrong -blocksdir is what the user can
    // correct.
    if (!fs::is_directory(blocks_dir)) {
        return ReportInitError(FormatBilingual(_("Specified blocks directory \"%s\" does not exist."), args.GetString("-blocksdir", "")));
    }

    // Block filter indexes.
    const std::string filter_index{args.GetString("-blockfilterindex", "0")};
    // A bare -blockfilterindex gives an empty text and means the same as "1": the basic filter.
    // "0" leaves the set empty. Other texts are taken as names of filter types, and then every
    // value given is looked up. The container is a set, so naming a type twice enables it once.
    if (filter_index.empty() || filter_index == "1") {
        g_enabled_filter_types.insert(BlockFilterType::BASIC);
    } else if (filter_index != "0") {
        for (const std::string& name : args.GetStrings("-blockfilterindex")) {
            BlockFilterType type;
            if (!BlockFilterTypeByName(name, type)) {
                return ReportInitError(FormatBilingual(_("Unknown -blockfilterindex value %s."), name));
            }
            g_enabled_filter_types.insert(type);
        }
    }

    AddLocalServices(NODE_P2P_V3);

    // Serving filters needs the index they are read from, so the service bit is advertised only
    // after the basic type is known to be enabled. The enabled set has to be filled before this
    // test.
    if (args.GetBool("-peerblockfilters", false)) {
        if (!g_enabled_filter_types.contains(BlockFilterType::BASIC)) {
            return ReportInitError(_("Cannot set -peerblockfilters without -blockfilterindex."));
        }
        AddLocalServices(NODE_COMPACT_FILTERS);
    }

    // A manual setting of 1 counts as pruning too. The transaction index points into the block
    // files and so cannot work when old ones are deleted; rebuilding only the chain state needs
    // the blocks from the start, which a pruned node no longer has.
    if (args.GetInt("-prune", 0) != 0) {
        if (args.GetBool("-txindex", false)) return ReportInitError(_("Prune mode is incompatible with -txindex."));
        if (args.GetBool("-reindex-chainstate", false)) {
            return ReportInitError(_("Prune mode is incompatible with -reindex-chainstate. Use full -reindex instead."));
        }
    }

    if (args.GetBool("-forcednsseed", false) && !args.GetBool("-dnsseed", true)) {
        return ReportInitError(_("Cannot set -forcednsseed to true when setting -dnsseed to false."));
    }

    const bool listen{args.GetBool("-listen", true)};
    // Counts plain and whitelisted binds together, both for the conflict with -listen=0 and for
    // the descriptor budget below. An unset -listen has been turned on for a bind by
    // InitParameterInteraction, so the error is left for an explicit -listen=0.
    const size_t user_binds{args.GetStrings("-bind").size() + args.GetStrings("-whitebind").size()};
    if (user_binds != 0 && !listen) return ReportInitError(_("Cannot set -bind or -whitebind together with -listen=0"));
    if (!listen && args.GetBool("-listenonion", true)) return ReportInitError(_("Cannot set -listen=0 together with -listenonion=1"));
    // Outbound encryption would not cover inbound connections, so the option is accepted only when
    // the node does not listen. -listen defaults to true, which makes -listen=0 a required
    // companion.
    if (args.GetBool("-v2onlyclearnet", false) && listen) {
        return ReportInitError(_("Cannot set -v2onlyclearnet=1 with listen=1. See -help for details on -v2onlyclearnet."));
    }

    // Connections and descriptors. The bind count is bounded by the command line, but stay in int anyway.
    const int min_fds{static_cast<int>(std::min<size_t>(std::max<size_t>(user_binds, 1), INT_MAX - RESERVED_FILE_DESCRIPTORS)) +
                      RESERVED_FILE_DESCRIPTORS};
    // Read as 64 bits and narrowed only after both limits are checked. The upper limit is what
    // keeps the sum with min_fds within int in the call that raises the descriptor limit.
    const int64_t requested_connections{args.GetInt("-maxconnections", 125)};
    if (requested_connections < 0) return ReportInitError(_("-maxconnections must be greater or equal than zero"));
    // The descriptor count asked for must stay an int.
    if (requested_connections > INT_MAX - min_fds) {
        return ReportInitError(common::OutOfRangeMessage("maxconnections", args.GetString("-maxconnections", ""), "0", ToString(INT_MAX - min_fds)));
    }
    const int max_connections{static_cast<int>(requested_connections)};
    // Asks for room for the connections and the reserve together. With the default of 125
    // connections and no bind the reserve is 1 + 159 = 160, so 285 descriptors are asked for.
    g_available_fds = RaiseFileDescriptorLimit(max_connections + min_fds);
    if (g_available_fds < min_fds) {
        return ReportInitError(FormatBilingual(_("Not enough file descriptors available. %d available, %d required."), g_available_fds, min_fds));
    }
    // Connections get what is left after the reserve. With 285 wanted and 200 available, 200 - 160
    // = 40 connections remain, and the warning below reports the reduction from 125 to 40. The
    // test above guarantees that the difference is not negative.
    g_max_connections = std::min(max_connections, g_available_fds - min_fds);
    if (g_max_connections < max_connections) {
        ReportInitWarning(FormatBilingual(_("Reducing -maxconnections from %d to %d, because of system limitations."), max_connections, g_max_connections));
    }

    // Categories are applied before levels, and both before the dry runs further down. A bad name
    // in either ends start-up here and is not silently ignored.
    if (auto result{init::ApplyLogCategoryOptions(args)}; !result) return ReportInitError(util::ErrorString(result));
    if (auto result{init::ApplyLogLevelOptions(args)}; !result) return ReportInitError(util::ErrorString(result));

    const auto timeout{ReadIntInRange(args, "-timeout", DEFAULT_CONNECT_TIMEOUT, INT_MIN, INT_MAX)};
    if (!timeout) return ReportInitError(util::ErrorString(timeout));
    // Zero and negative values fall back to the default and are not errors; the range test before
    // only makes the cast to int fit.
    g_connect_timeout = *timeout <= 0 ? DEFAULT_CONNECT_TIMEOUT : static_cast<int>(*timeout);

    g_peer_connect_timeout = args.GetInt("-peertimeout", 60);
    if (g_peer_connect_timeout <= 0) return ReportInitError(_("peertimeout must be a positive integer."));

    // The buffer sizes are counted in thousands of bytes and must stay 32-bit byte counts.
    for (const char* name : {"-maxsendbuffer", "-maxreceivebuffer"}) {
        // An unset option has a default known to fit, so only given values are tested.
        if (!args.HasSetting(name)) continue;
        // 4294967295 / 1000 gives 4294967 as the largest value; times 1000 that is 4294967000,
        // which still fits. 4294968 would wrap in the 32-bit buffer size that AppInitStartConnman
        // computes. The 0 passed as default is not used, because the option is known to be set.
        const auto size{ReadIntInRange(args, name, 0, 0, std::numeric_limits<uint32_t>::max() / 1000)};
        if (!size) return ReportInitError(util::ErrorString(size));
    }

    // Larger caches would take the byte counts they are shared and compared in beyond 64 bits.
    if (const std::optional<int64_t> dbcache{args.GetIntOpt("-dbcache")}; dbcache && *dbcache > node::MAX_USABLE_DB_CACHE_MIB) {
        return ReportInitError(FormatBilingual(_("Invalid value for -dbcache: %s (allowed: at most %s MiB)"),
                                               args.GetString("-dbcache", ""), node::MAX_USABLE_DB_CACHE_MIB));
    }

    if (args.HasSetting("-blockmintxfee")) {
        const std::string text{args.GetString("-blockmintxfee", "")};
        // Only the form is checked and the amount is dropped; the option is parsed again where
        // blocks are built.
        if (!ParseAmount(text)) return ReportInitError(common::InvalidAmountMessage("blockmintxfee", text));
    }

    if (args.HasSetting("-blockmaxweight")) {
        // The cast to unsigned lets one comparison catch both ends: -1 becomes
        // 18446744073709551615 and is refused as too large.
        const uint64_t weight{static_cast<uint64_t>(args.GetInt("-blockmaxweight", FLEX_CAP_FLOOR))};
        if (weight > FLEX_CAP_MAX) {
            return ReportInitError(FormatBilingual(_("Specified -blockmaxweight (%llu) exceeds consensus maximum block weight"),
                                                   static_cast<unsigned long long>(weight)));
        }
    }

    if (args.HasSetting("-blockmaxsize")) {
        const int64_t size{args.GetInt("-blockmaxsize", static_cast<int64_t>(FLEX_CAP_MAX))};
        // The sign is tested on its own before the cast. The limit is derived from the largest
        // flex cap, so the option is measured against the biggest block the rules can ever allow
        // and not against the cap that applies at the moment.
        if (size < 0 || static_cast<uint64_t>(size) > DeriveBlockLimits(FLEX_CAP_MAX).max_serialized_size) {
            return ReportInitError(FormatBilingual(_("Specified -blockmaxsize (%llu) exceeds consensus maximum block size"),
                                                   static_cast<unsigned long long>(size)));
        }
    }

    if (args.HasSetting("-blockreservedweight")) {
        const int64_t reserved{args.GetInt("-blockreservedweight", static_cast<int64_t>(DEFAULT_BLOCK_RESERVED_WEIGHT))};
        // A negative value turns into a huge unsigned one and is refused here, so the lower limit
        // below sees values from 0 up.
        if (static_cast<uint64_t>(reserved) > FLEX_CAP_MAX) {
            return ReportInitError(FormatBilingual(_("Specified -blockreservedweight (%d) exceeds the flex cap ceiling"), reserved));
        }
        if (reserved < MINIMUM_BLOCK_RESERVED_WEIGHT) {
            return ReportInitError(FormatBilingual(_("Specified -blockreservedweight (%d) is lower than minimum safety value of (%d)"),
                                                   reserved, MINIMUM_BLOCK_RESERVED_WEIGHT));
        }
        // Allowed with a warning only: the cap may rise above its floor later, and templates then
        // have room for transactions again.
        if (static_cast<uint64_t>(reserved) > FLEX_CAP_FLOOR) {
            ReportInitWarning(FormatBilingual(_("Specified -blockreservedweight (%d) exceeds the flex cap floor (%d); block templates contain no transactions while the live cap is at that floor"),
                                              reserved, FLEX_CAP_FLOOR));
        }
    }

    // Throws for a value that is not a number with at most two decimals.
    if (const std::optional<int64_t> cost{args.GetFixedPoint("-datacarriercost", 2)}) {
        // In hundredths; the weight per byte, four per unit of cost rounded up, must fit its 32-bit setting.
        constexpr int64_t MAX_COST{int64_t{std::numeric_limits<uint32_t>::max()} * 25};
        if (*cost < 0 || *cost > MAX_COST) {
            return ReportInitError(common::OutOfRangeMessage("datacarriercost", args.GetString("-datacarriercost", ""), "0",
                                                             strprintf("%d.%02d", MAX_COST / 100, MAX_COST % 100)));
        }
        // Adding 99 before dividing by 100 rounds up. A cost of 0.25 is 25 hundredths: 4 * 25 + 99
        // = 199, which gives 1. A cost of 1 gives 499 / 100 = 4, and 0.26 gives 203 / 100 = 2. At
        // MAX_COST the result is exactly 4294967295, the largest value the setting holds.
        g_weight_per_data_byte = static_cast<uint32_t>((4 * *cost + 99) / 100);
    }

    // These three write straight into the global policy settings. An absent option leaves the
    // built-in value, and the first bad one ends start-up with its message already shown.
    if (!ReadUint32Setting(args, "-maxscriptsize", g_max_script_size)) return false;
    if (!ReadUint32Setting(args, "-bytespersigop", g_bytes_per_sigop)) return false;
    if (!ReadUint32Setting(args, "-bytespersigopstrict", g_bytes_per_sigop_strict)) return false;

    // The wallet reports its own errors, so false is passed on without another message. The
    // node-level interactions have been applied by now, and the wallet sees their results.
    if (!g_wallet_init_interface.ParameterInteraction()) return false;

    // Anything but "allow" or a true value rejects reuse ("conflict" reads as false).
    g_reject_spk_reuse = args.GetString("-spkreuse", "allow") != "allow" && !args.GetBool("-spkreuse", false);

    const auto mocktime{ReadIntInRange(args, "-mocktime", 0, 0, MAX_MOCK_TIME_SECONDS)};
    if (!mocktime) return ReportInitError(util::ErrorString(mocktime));
    // Has to come before the expiry test below, which asks GetTime: with a mock time set, expiry
    // is judged by that time and not by the real clock.
    SetMockTime(*mocktime);

    const int64_t expiry{args.GetInt("-softwareexpiry", DEFAULT_SOFTWARE_EXPIRY)};
    // A negative time would never stop the node but would still announce an expiry.
    if (expiry < 0) {
        return ReportInitError(common::OutOfRangeMessage("softwareexpiry", args.GetString("-softwareexpiry", ""), "0",
                                                         ToString(std::numeric_limits<int64_t>::max())));
    }
    // Stored first, because IsSoftwareExpired and the later notices read the stored value.
    // AppInitCompletion schedules notices only for a value above 0.
    SetSoftwareExpiry(expiry);
    if (IsSoftwareExpired(GetTime())) {
        return ReportInitError(_("This software is expired, and may be out of consensus. You must choose to upgrade or override this expiration."));
    }

    // The default is false here, so an unset option does not advertise the service.
    // AppInitStartConnman reads the same option with the default true and then serves loopback
    // peers only.
    if (args.GetBool("-peerbloomfilters", false)) AddLocalServices(NODE_BLOOM);

    const std::vector<std::string> test_options{args.GetStrings("-test")};
    if (!test_options.empty()) {
        // Any -test value outside regtest is an error, while an unknown name on regtest only draws
        // a warning.
        if (chain != ChainType::REGTEST) return ReportInitError(_("-test=<option> can only be used with regtest"));
        for (const std::string& option : test_options) {
            const bool documented{std::any_of(TEST_OPTION_DOCS.begin(), TEST_OPTION_DOCS.end(),
                                              [&](const std::string& line) { return IsTestOptionDocumented(option, line); })};
            if (!documented) ReportInitWarning(FormatBilingual(_("Unrecognised option \"%s\" provided in -test=<option>."), option));
        }
    }

    // -lowmem is counted in MiB; its byte count must fit the 64-bit threshold.
    if (args.HasSetting("-lowmem")) {
        // The lower limit is the smallest 64-bit number, so negative values pass;
        // InitAndLoadChainstate raises them to 0. The upper limit is 17592186044415, the largest
        // count whose shift left by 20 bits still fits an unsigned 64-bit number.
        const auto lowmem{ReadIntInRange(args, "-lowmem", 0, std::numeric_limits<int64_t>::min(),
                                         static_cast<int64_t>(std::numeric_limits<uint64_t>::max() >> 20))};
        if (!lowmem) return ReportInitError(util::ErrorString(lowmem));
    }

    // Dry runs of the component option readers, so that their errors surface before anything is built.
    kernel::Notifications dummy_notifications;
    // Options only: no manager or pool is built from these objects, and they are dropped at the
    // end of the function. The notifications object is there because the option structures need
    // something to refer to.
    const fs::path datadir{args.DataDirPath(/*net_specific=*/true)};
    ChainstateManager::Options chainman_opts{.chainparams = chainparams, .datadir = datadir, .notifications = dummy_notifications};
    // InitAndLoadChainstate applies the same readers again and wraps them in Assert. A reader
    // whose errors were not caught here would turn a mistyped option into a crash there.
    if (auto result{node::ApplyArgsManOptions(args, chainman_opts)}; !result) return ReportInitError(util::ErrorString(result));

    // The database parameters are placeholders: the cache size is 0 and nothing is wiped. The real
    // values, which depend on the cache split and on -reindex, are filled in by
    // InitAndLoadChainstate.
    node::BlockManager::Options blockman_opts{
        .chainparams = chainparams,
        .blocks_dir = args.BlocksDirPath(),
        .notifications = dummy_notifications,
        .block_tree_db = DBParams{.db_path = datadir / "blocks" / "index", .cache_size = 0, .in_memory = false, .wipe_existing = false},
    };
    if (auto result{node::ApplyArgsManOptions(args, blockman_opts)}; !result) return ReportInitError(util::ErrorString(result));

    kernel::MemPoolOptions mempool_opts{};
    // Adjustments are not logged in this run, because the pool's options are applied once more
    // when the pool is built.
    if (auto result{ApplyArgsManOptions(args, chainparams, mempool_opts, /*log_adjustments=*/false)}; !result) {
        return ReportInitError(util::ErrorString(result));
    }

    return ApplyMempoolStatsArgs(args);
}

// The first of two notices, scheduled by AppInitCompletion about 28 days ahead of the expiry, or
// shortly after start-up when less time than that is left.
void SoftwareExpiryWarning(node::NodeContext& node)
{
    const bilingual_str message{FormatBilingual(
        _("This software expires soon, and may fall out of consensus. Before %s, you must choose to upgrade or override this expiration."),
        FormatIsoDate(GetSoftwareExpiry()))};
    // With update false this opens the warning; SoftwareExpiredNotice later uses the same kind
    // with update true, so the text is replaced and not added to.
    Assert(node.chainman)->GetNotifications().warningSet(kernel::WarningKind::SoftwareExpiry, message, /*update=*/false);
    g_ui_notifier.ThreadSafeMessageBox(message, "Warning", UiNotifier::ICON_WARNING | UiNotifier::BTN_OK);
}

// Builds the chain and mining interfaces from the program's init object. This has to happen before
// anything that reaches the node through node.chain or node.mining.
bool AppInitCreateInterfaces(node::NodeContext& node)
{
    node.chain = Assert(node.init)->makeChain();
    node.mining = Assert(node.init)->makeMining();
    return true;
}

// Start-up sequence, interrupt and shutdown.

namespace {

//! Start-up steps 2 and 3: the upload target and the pid file.
bool InitUploadTargetAndPidFile(const ArgsManager& args)
{
    // Read and parsed again in AppInitStartConnman, which falls back to 0 for a bad text. That
    // fallback cannot hide an error from the user, since this check has ended start-up by then.
    const std::string upload_target{args.GetString("-maxuploadtarget", "0M")};
    // A number without a suffix is counted in M, the 1024-based megabyte: "500" means 500 *
    // 1048576 = 524288000 bytes. Only the parse result is tested here.
    const std::optional<uint64_t> upload_bytes{ParseSizeWithUnit(upload_target, ByteUnit::M)};
    if (!upload_bytes) {
        return ReportInitError(FormatBilingual(_("Unable to parse -maxuploadtarget: '%s'"), args.GetString("-maxuploadtarget", "")));
    }
    // The connection manager, started in the network stage, takes the byte count as its limit.

    if (args.IsNegated("-pid")) return true;
    // Start-up creates the file after the directories are locked in a normal start, and mode "w"
    // truncates what an earlier process left in it, so a stale number does not survive.
    const fs::path pid_path{PidFilePath(args)};
    std::FILE* file{fsbridge::fopen(pid_path, "w")};
    if (!file) {
        return ReportInitError(FormatBilingual(_("Unable to create the PID file '%s': %s"), fs::PathToString(pid_path),
                                               SystemErrorText(errno)));
    }
    // Write and close errors leave a short file, which is no reason to refuse start-up.
    std::fprintf(file, "%d\n", static_cast<int>(getpid()));
    std::fclose(file);
    // Set once the file exists under this process's name, even if writing its content failed, so
    // that shutdown removes it in either case.
    g_pid_file_written = true;
    return true;
}

//! Start-up step 6: the scheduler thread and the node's own repeating tasks.
void InitScheduler(const ArgsManager& args, node::NodeContext& node)
{
    // A scheduler from an earlier run has to be gone: replacing one whose service thread still
    // runs would end the process in the thread's destructor. Shutdown stops and releases it.
    Assert(!node.scheduler);
    node.scheduler = std::make_unique<CScheduler>();
    CScheduler& scheduler{*node.scheduler};
    // The thread works on the scheduler object by reference, so the object has to outlive it.
    // Shutdown calls stop() well before it resets the pointer.
    scheduler.m_service_thread = std::thread{&util::TraceThread, "scheduler", [&scheduler] { scheduler.RunServiceLoop(); }};
    scheduler.scheduleEvery([] { AddPeriodicEntropy(); }, std::chrono::milliseconds{60'000});
    // Runs every five minutes. The task refers to args and node and does not own them, so both
    // have to live until the scheduler is stopped.
    scheduler.scheduleEvery([&args, &node] { PeriodicDiskSpaceCheck(args, node); }, std::chrono::milliseconds{300'000});
}

//! Start-up step 7: the log rate limiter, whose window the scheduler resets.
void InitLogRateLimiter(const ArgsManager& args, CScheduler& scheduler)
{
    // Without a limiter installed the logger has nothing to consult, so returning early is all it
    // takes to turn the limit off.
    if (!args.GetBool("-logratelimit", true)) {
        LogInfo("Log rate limiting disabled");
        return;
    }
    // The limiter does not know the scheduler: it gets a function with which it registers its own
    // reset for every window. With these numbers a window is one hour and its allowance is 1048576
    // bytes.
    auto limiter{VLog::LogRateLimiter::Create(
        [&scheduler](std::function<void()> reset, std::chrono::seconds window) {
            scheduler.scheduleEvery(std::move(reset), std::chrono::duration_cast<std::chrono::milliseconds>(window));
        },
        /*max_bytes=*/1'048'576, std::chrono::seconds{3600})};
    // Installed after the repeating reset has been scheduled, so the logger never uses a limiter
    // whose windows would not end.
    GetLogger().SetRateLimiter(std::move(limiter));
}

//! Start-up step 12: the command groups, in their fixed order, then the chain clients' commands.
void RegisterNodeRPCCommands(node::NodeContext& node)
{
    // Runs before the HTTP server is started in step 15, so the table is complete when the first
    // request is looked up in it.
    RegisterBlockchainRPCs(g_rpc_command_table);
    RegisterFeeRPCs(g_rpc_command_table);
    RegisterMempoolRPCs(g_rpc_command_table);
    RegisterMiningRPCs(g_rpc_command_table);
    RegisterNodeRPCCommands(g_rpc_command_table);
    RegisterNetRPCCommands(g_rpc_command_table);
    RegisterOutputScriptRPCs(g_rpc_command_table);
    RegisterRawTransactionRPCCommands(g_rpc_command_table);
    RegisterSignMessageRPCCommands(g_rpc_command_table);
    RegisterSignerRPCCommands(g_rpc_command_table);
    RegisterTxoutProofRPCs(g_rpc_command_table);
    RegisterMempoolStatsCommands(g_rpc_command_table);
    // Chain clients such as wallets were created in step 9. That step has to come earlier, or
    // their commands would be absent from the table.
    for (const auto& client : node.chain_clients) client->registerRpcs();
}

//! Start-up step 21: the end of the warm-up and the work that runs once the node serves.
bool AppInitCompletion(node::NodeContext& node)
{
    // Until this call RPC clients are answered with the warm-up status. It is the first act of the
    // last stage, after the network has started, so commands can rely on the components being in
    // place.
    SetRPCWarmupFinished();
    g_ui_notifier.InitMessage(_("Done loading").translated);
    CScheduler& scheduler{*Assert(node.scheduler)};
    if (const int64_t expiry{GetSoftwareExpiry()}; expiry > 0) {
        // Both delays are measured from now and already clamped, and the early notice is due
        // before the expired one even when the expiry is near. An expiry of 0 schedules nothing.
        const auto [early, expired] = SoftwareExpiryNoticeDelays(expiry, GetTimeSeconds());
        scheduler.scheduleAfter([&node] { SoftwareExpiryWarning(node); }, early);
        scheduler.scheduleAfter([&node] { SoftwareExpiredNotice(node); }, expired);
    }
    // Clients have been verified and loaded in earlier stages; from here they may schedule
    // repeating work of their own.
    for (const auto& client : node.chain_clients) client->start(scheduler);
    if (node.banman) {
        BanMan* banman{node.banman.get()};
        // Saves the list every 15 minutes. The task holds a plain pointer, which stays good
        // because Shutdown stops the scheduler before it releases the ban manager.
        scheduler.scheduleEvery([banman] { banman->DumpBanlist(); }, std::chrono::milliseconds{900'000});
        banman->SetScheduler(&scheduler);
    }
    if (node.peerman) node.peerman->StartScheduledTasks(scheduler);
    // The commands run detached, so start-up neither waits for them nor looks at their result. The
    // strings belong to the temporary list and can be moved out of it.
    for (std::string& command : node.args->GetStrings("-startupnotify")) {
        StartDetachedCommand(std::move(command), "-startupnotify");
    }
    // A node that is already in sync needs no extra flush. Otherwise the check runs after 30
    // seconds and schedules itself again until the sync has settled.
    if (node.chainman && node.chainman->IsInitialBlockDownload()) {
        scheduler.scheduleAfter([&node] { SyncCoinsTipAfterChainSync(node); }, std::chrono::milliseconds{30'000});
    }
    return true;
}

//! Start-up steps 18 and 19: caches, chainstate with the rebuild offer, service bit, pruning, disk
//! space, block notifications, the "initload" thread and the wait for a tip. Empty to go on, else
//! the result start-up ends with.
std::optional<bool> AppInitChainstateStage(node::NodeContext& node, interfaces::BlockAndHeaderTipInfo* tip_info,
                                           const PeerManager::Options& peerman_opts)
{
    // The function is the point of no return for options: from here the databases are opened, and
    // what fails may have to be answered with a rebuild.
    const ArgsManager& args{*Assert(node.args)};

    // Step 18.
    if (args.HasSetting("-dbcache")) {
        node::WarnOversizedDbCache(args);
    } else {
        node::LogAutoDbCacheSettings();
    }
    // The number of filter indexes goes into the split because each of them gets a share of the
    // cache. InitIndexes is later given the shares computed here.
    const node::DbCacheSizes cache_sizes{node::CalculateDbCacheSizes(args, g_enabled_filter_types.size())};
    constexpr double TO_MIB{1.0 / 1048576.0};
    LogInfo("Cache configuration:");
    LogInfo("* Using %.1f MiB for block index database", static_cast<double>(cache_sizes.kernel.block_tree_db_bytes) * TO_MIB);
    if (args.GetBool("-txindex", node::DEFAULT_TXINDEX)) {
        LogInfo("* Using %.1f MiB for transaction index database", static_cast<double>(cache_sizes.tx_index_bytes) * TO_MIB);
    }
    for (const BlockFilterType filter_type : g_enabled_filter_types) {
        LogInfo("* Using %.1f MiB for %s block filter index database", static_cast<double>(cache_sizes.filter_index_bytes) * TO_MIB,
                BlockFilterTypeName(filter_type));
    }
    LogInfo("* Using %.1f MiB for chain state database", static_cast<double>(cache_sizes.kernel.coins_db_bytes) * TO_MIB);

    assert(!node.mempool);
    assert(!node.chainman);
    // Not const, since an accepted rebuild sets it below. Code after that point sees the same
    // state as if -reindex had been given: indexes are wiped and the disk space warning is
    // skipped.
    bool do_reindex{args.GetBool("-reindex", false)};
    const bool do_reindex_chainstate{args.GetBool("-reindex-chainstate", false)};
    // status and error are assigned again by the steps below, and the last values decide how the
    // stage ends.
    auto [status, error] = InitAndLoadChainstate(node, do_reindex, do_reindex_chainstate, cache_sizes.kernel, args);
    // Runs only on a chain state that was loaded and not rebuilt: a rebuild validates the blocks
    // anew anyway. A failure is turned into a load failure, so it goes through the same offer of a
    // rebuild.
    if (status == node::ChainstateLoadStatus::SUCCESS && !ShutdownRequested(node) && !do_reindex && !do_reindex_chainstate) {
        bilingual_str correction_error;
        if (!node.chainman->ActiveChainstate().CorrectRdtsInvalidBlocks(correction_error)) {
            status = node::ChainstateLoadStatus::FAILURE;
            error = correction_error;
        }
    }
    // FATAL results skip this block on purpose: they describe problems that a rebuild cannot cure,
    // such as an unreadable key of the blocks directory. A run that was already reindexing does
    // not get the offer a second time either.
    if (status == node::ChainstateLoadStatus::FAILURE && !do_reindex && !ShutdownRequested(node)) {
        if (args.GetString("-reindex", "0") == "auto") {
            LogInfo("Automatically running a reindex.\n");
        } else {
            const std::vector<std::string> tests{args.GetStrings("-test")};
            // Lets a test take the rebuild path without anyone to answer the question. -test is
            // refused outside regtest, so this does not act on other networks.
            const bool auto_yes{std::find(tests.begin(), tests.end(), "reindex_after_failure_noninteractive_yes") != tests.end()};
            if (!auto_yes) {
                // The hint goes into the text for runs without a user to ask. A pruned node is
                // told only about -reindex, because -reindex-chainstate is refused together with
                // -prune.
                const char* restart_hint{args.GetInt("-prune", 0) != 0 ? ".\nPlease restart with -reindex to recover."
                                                                                 : ".\nPlease restart with -reindex or -reindex-chainstate to recover."};
                const bool rebuild{g_ui_notifier.ThreadSafeQuestion(
                    error + Untranslated(".\n\n") + _("Do you want to rebuild the databases now?"), error.original + restart_hint, "",
                    UiNotifier::MSG_ERROR | UiNotifier::BTN_ABORT)};
                // The question has already shown the error, so the stage ends with false and no
                // second message. The value goes into the optional, which tells the caller to stop
                // start-up with failure.
                if (!rebuild) return false;
            }
        }
        assert(node.shutdown_signal);
        // The new manager watches the same signal, so a request raised while the question was open
        // is cleared before the second attempt. A failure to clear it is only logged.
        if (!node.shutdown_signal->Reset()) LogError("Internal error: failed to reset shutdown signal.\n");
        do_reindex = true;
        // One more attempt and no loop: if it fails too, the error below is final. do_reindex is
        // now true, so the block tree and coins databases are wiped.
        std::tie(status, error) = InitAndLoadChainstate(node, do_reindex, do_reindex_chainstate, cache_sizes.kernel, args);
    }
    // An interrupted load is no error; it passes on to the shutdown test below.
    if (status != node::ChainstateLoadStatus::SUCCESS && status != node::ChainstateLoadStatus::INTERRUPTED) {
        return ReportInitError(error);
    }
    // Follows the load, so the limit is refreshed once the loaded chain is there to derive it
    // from.
    if (args.GetBool("-server", false)) RefreshHTTPMaxBodySize();
    if (ShutdownRequested(node)) {
        LogInfo("Shutdown requested. Exiting.\n");
        // True means that start-up ended without an error. The caller leaves its sequence with
        // this value, and the program goes on to its normal shutdown.
        return true;
    }

    // Step 19. The indexes join with the index framework.
    ChainstateManager& chainman{*Assert(node.chainman)};
    assert(node.notifications);
    Assert(!node.peerman);
    // Created only now because each load attempt above builds a new pool and a new chain manager;
    // a peer manager made earlier would refer to discarded ones. The connection, address and ban
    // managers come from the network stage before this one.
    node.peerman = PeerManager::Create(*Assert(node.connman), *Assert(node.addrman), node.banman.get(), chainman,
                                       *Assert(node.mempool), *Assert(node.warnings), peerman_opts);
    // From here the peer manager hears about validation events. Shutdown unregisters it before the
    // object is released.
    Assert(node.validation_signals)->RegisterValidationInterface(node.peerman.get());
    // A block whose stored copy turns out damaged is downloaded again from the peers that have it.
    node.notifications->SetBlockRefetcher(
        [&peerman = *node.peerman](const CBlockIndex& index, const bilingual_str& no_peer_error) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
            peerman.RequestBlockAgain(index, no_peer_error);
            return true;
        });
    // do_reindex is passed as the wipe flag: a rebuild of the block database also rebuilds the
    // indexes, while -reindex-chainstate alone keeps them.
    if (!InitIndexes(node, cache_sizes.tx_index_bytes, do_reindex, cache_sizes.filter_index_bytes)) return false;
    // Loading comes after the chain state and the indexes exist, because a wallet may have to
    // compare its last known block with the chain. The files themselves were verified in step 16.
    for (const auto& client : node.chain_clients) {
        if (!client->load()) return false;
    }

    if (!chainman.m_blockman.IsPruneMode()) {
        // Both chainstates usable: the snapshot's history is still being validated.
        const bool snapshot_background_sync{WITH_LOCK(cs_main, return chainman.GetAll().size() == 2)};
        if (!snapshot_background_sync) {
            LogInfo("Setting NODE_NETWORK in non-prune mode");
            AddLocalServices(NODE_NETWORK);
        } else {
            LogInfo("Running node in NODE_NETWORK_LIMITED mode until snapshot background sync completes\n");
        }
    } else if (chainman.m_blockman.m_files_indexed.load()) {
        // Taken only in prune mode and once the block files are fully indexed; before that,
        // deleting files would take away blocks that are still to be read.
        LOCK(cs_main);
        for (Chainstate* chainstate : chainman.GetAll()) {
            g_ui_notifier.InitMessage(_("Pruning blockstore…").translated);
            chainstate->PruneAndFlush();
        }
    }

    const fs::path data_dir{args.DataDirPath(/*net_specific=*/true)};
    const fs::path blocks_dir{args.BlocksDirPath()};
    // The two paths may lie on different file systems, so each is measured. This is the same
    // reserve that PeriodicDiskSpaceCheck watches later, with 50 MiB added there.
    for (const fs::path& dir : {data_dir, blocks_dir}) {
        if (auto shortage{common::DiskSpaceShortage(dir, MIN_DISK_SPACE_FREE)}) return ReportInitError(*shortage);
    }
    const int active_height{WITH_LOCK(cs_main, return chainman.ActiveChain().Height())};
    // Only a chain that has hardly begun is compared with the expected size. A node that already
    // holds blocks needs just the rest, and the warning would mislead.
    if (!do_reindex && !do_reindex_chainstate && active_height <= 1) {
        constexpr uint64_t GB_BYTES{1'000'000'000};
        uint64_t needed{chainman.GetParams().AssumedBlockchainSize() * GB_BYTES};
        // A pruned node keeps no more than its target, so the smaller number counts.
        if (chainman.m_blockman.IsPruneMode()) needed = std::min(needed, chainman.m_blockman.GetOptions().prune_target_bytes);
        if (!HasFreeDiskSpace(blocks_dir, needed)) {
            // The size is rounded up to whole gigabytes: a target of 576716800 bytes gives
            // (576716800 + 999999999) / 1000000000 = 1. This is a warning only, since the estimate
            // may be wrong and space may be freed.
            ReportInitWarning(FormatBilingual(
                _("Disk space for %s may not accommodate the block files. Approximately %u GB of data will be stored in this directory."),
                QuotePath(fs::PathToString(blocks_dir)), (needed + GB_BYTES - 1) / GB_BYTES));
        }
    }

    if (args.HasSetting("-blocknotify")) {
        // Connected after the chain state is loaded, so the blocks touched by loading start no
        // commands. The commands are copied into the handler, which therefore does not depend on
        // args.
        g_ui_notifier.BlockTipChanged_connect(
            [commands = args.GetStrings("-blocknotify")](SynchronizationState state, const CBlockIndex* index) {
                BlockNotifyHandler(commands, state, index);
            });
    }

    // Has to come before the initload thread starts, which may connect blocks and later loads the
    // file from where this call put it. The result tells that thread which of the two paths to
    // read.
    const util::Result<bool> mempool_file_set_aside{SetMempoolFileAsideAtStart(args)};
    if (!mempool_file_set_aside) return ReportInitError(util::ErrorString(mempool_file_set_aside));

    std::vector<fs::path> import_paths;
    for (const std::string& file : args.GetStrings("-loadblock")) import_paths.push_back(fs::PathFromString(file));
    assert(!node.background_init_thread.joinable());
    // chainman, args and node are held by reference and the paths by copy. Shutdown joins the
    // thread before it releases the chain manager, which is what keeps these references good.
    node.background_init_thread = std::thread{&util::TraceThread, "initload",
                                              [&chainman, &args, &node, import_paths, set_aside = *mempool_file_set_aside] {
        InitLoadThreadBody(chainman, args, node, import_paths, set_aside);
        // A signal only raises the shutdown flag, waking nobody: when it cut a reindex short before
        // genesis was connected, the wait for a tip below would otherwise never end.
        LOCK(node.notifications->m_tip_mutex);
        // Notified under the mutex the waiter uses, so the wake-up cannot fall between its test of
        // the condition and its going to sleep.
        node.notifications->m_tip_changed.notify_all();
    }};

    {
        WAIT_LOCK(node.notifications->m_tip_mutex, lock);
        // Everything after needs a tip. On a new node or during a reindex the tip appears only
        // when the other thread connects the genesis block; otherwise the condition holds at once.
        node.notifications->m_tip_changed.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(node.notifications->m_tip_mutex) {
            return node.notifications->TipHash() || ShutdownRequested(node);
        });
    }
    if (ShutdownRequested(node)) return true;

    {
        LOCK(cs_main);
        const CBlockIndex* tip{chainman.ActiveChain().Tip()};
        // The wait above ended without a shutdown, so a tip was announced and the active chain
        // cannot be empty.
        assert(tip);
        LogInfo("block tree size = %u\n", chainman.m_blockman.m_block_index.size());
        // The caller passes null when it has no use for the figures, as a program without a
        // display would.
        if (tip_info) {
            tip_info->block_height = tip->nHeight;
            tip_info->block_time = tip->GetBlockTime();
            tip_info->verification_progress = chainman.GuessVerificationProgress(tip);
            // The best header may be ahead of the tip, and it may be unset; the header fields then
            // keep what the caller put in them.
            if (chainman.m_best_header) {
                tip_info->header_height = chainman.m_best_header->nHeight;
                tip_info->header_time = chainman.m_best_header->GetBlockTime();
            }
        }
        LogInfo("nBestHeight = %d\n", tip->nHeight);
        // Runs before the connection manager starts, so the peer manager knows the height and time
        // of the tip when the first peer connects.
        if (node.peerman) node.peerman->SetBestBlockInfo(tip->nHeight, std::chrono::seconds{tip->GetBlockTime()});
    }
    // No value means that start-up continues, unlike true, which ends it without an error.
    return std::nullopt;
}

} // namespace

// Runs the start-up stages in their fixed order. A stage that fails has reported its own error, so
// false is passed on as it is; components created so far stay in the node context, and Shutdown
// copes with a partly built node by testing each pointer. tip_info may be null.
bool AppInitMain(node::NodeContext& node, interfaces::BlockAndHeaderTipInfo* tip_info)
{
    // Step 1.
    const ArgsManager& args{*Assert(node.args)};

    // Steps 2 and 3.
    if (!InitUploadTargetAndPidFile(args)) return false;

    // Step 4.
    if (!init::StartLogging(args)) return false;
    // These two numbers were computed by the option stage, before logging had started, which is
    // why they are written to the log only now.
    LogInfo("Using at most %i automatic connections (%i file descriptors available)\n", g_max_connections, g_available_fds);

    // Step 5.
    if (const auto datadir{args.GetStringOpt("-datadir")}; datadir && !fs::PathFromString(*datadir).is_absolute()) {
        LogWarning("Relative datadir option '%s' specified, which will be interpreted relative to the current working "
                   "directory '%s'. This is fragile, because if tarnwickd is started in the future from a different "
                   "location, it will be unable to locate the current data files. There could also be data loss if "
                   "tarnwickd is started while in a temporary directory.\n",
                   *datadir, fs::PathToString(fs::current_path()));
    }

    // Step 6.
    InitScheduler(args, node);

    // Step 7.
    InitLogRateLimiter(args, *node.scheduler);

    // Step 8.
    Assert(!node.validation_signals);
    // Validation events are queued on the scheduler thread, so the scheduler has to exist first.
    // Shutdown keeps the reverse order and releases the signals before the scheduler.
    node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(*node.scheduler));

    // Step 9.
    g_wallet_init_interface.Construct(node);
    // Told after construction, so listeners find the wallet's part of the node in place.
    g_ui_notifier.WalletInitialized();

    // Step 10.
    if (!CheckConsensusRulesOption()) return false;

    // Step 11: the daemon's init object offers no inter-process channel, so nothing listens here.

    // Step 12.
    RegisterNodeRPCCommands(node);

    // Step 13.
    if (!ValidateEndpointOptions(args)) return false;

    // Step 14.
    if (!InitReachableNetworks(args)) return false;

    // Step 15.
    if (args.GetBool("-server", false)) {
        // Connected before the servers start, so each progress message from the stages that follow
        // also becomes the text that RPC clients get while the node warms up.
        g_ui_notifier.InitMessage_connect(SetRPCWarmupStatus);
        if (!AppInitServers(node)) {
            return ReportInitError(_("Unable to start HTTP server. See debug log for details."));
        }
    }

    // Step 16.
    for (const auto& client : node.chain_clients) {
        // Wallet files are checked before the long chain load, so a bad wallet ends start-up early
        // and not after minutes of work.
        if (!client->verify()) return false;
    }

    // Step 17.
    PeerManager::Options peerman_opts;
    // Fills peerman_opts too. The peer manager needs the chain state and can be created only in
    // the next stage, so its options travel there through this variable.
    if (!AppInitNetworkComponents(node, peerman_opts)) return false;

    // Steps 18 and 19.
    if (const std::optional<bool> ended{AppInitChainstateStage(node, tip_info, peerman_opts)}) return *ended;

    // Step 20.
    if (!AppInitStartConnman(node)) return false;

    // Step 21.
    return AppInitCompletion(node);
}

// The first half of a stop: it wakes whatever waits and tells the components to take no more work,
// while Shutdown then joins threads and releases objects. Node members are tested for null where a
// stop during start-up can find them unset.
void InterruptNode(node::NodeContext& node)
{
    // Every command has finished before anything stops taking work.
    std::vector<std::thread> notify_threads;
    // One thread per command lets them run side by side. Joining all of them below means that the
    // commands still find a working node, its RPC server included.
    for (std::string& command : Assert(node.args)->GetStrings("-shutdownnotify")) {
        notify_threads.push_back(StartCommandThread(std::move(command), "-shutdownnotify"));
    }
    for (std::thread& thread : notify_threads) {
        if (thread.joinable()) thread.join();
    }

    if (node.notifications) {
        // The lock closes the gap in which a waiter has tested its condition but does not sleep
        // yet; a notification sent without it could be lost. The waiters then see the shutdown
        // request.
        LOCK(node.notifications->m_tip_mutex);
        node.notifications->m_tip_changed.notify_all();
    }
    // The servers are interrupted before the connection manager and the indexes, so that no new
    // request adds work to them while they wind down.
    InterruptHTTPServer();
    InterruptHTTPRPC();
    InterruptRPC();
    InterruptREST();
    InterruptTorControl();
    // A call waiting on an external program (a signer) would hold up the stop for as long as it runs.
    InterruptRunningCommands();
    InterruptMapPort();
    if (node.connman) node.connman->Interrupt();
    // Tells the sync threads to end but does not wait for them; Shutdown calls Stop, which does.
    for (BaseIndex* index : node.indexes) index->Interrupt();
}

namespace {
//! Held for the whole of one Shutdown: an overlapping call returns at once.
Mutex g_shutdown_once_mutex;

//! Runs one flush or save of Shutdown; an exception is logged and the remaining steps still run.
void RunShutdownStep(const char* what, const std::function<void()>& step)
{
    // The steps passed in save data independently of each other: a failed write of the fee
    // estimates must not keep the chain state from being flushed. An exception escaping from here
    // would end the process with the rest unsaved.
    try {
        step();
    } catch (const std::exception& e) {
        LogError("Shutdown: %s failed: %s\n", what, e.what());
    } catch (...) {
        LogError("Shutdown: %s failed with an unknown exception\n", what);
    }
}

//! Flushes the coins of every chainstate that still has them; with `release` then drops its views.
void FlushChainstates(ChainstateManager& chainman, bool release)
{
    // Held across the flush of every chainstate, because the list and the chain state are guarded
    // by it. The validation queue must not be drained while it is held, which is why
    // FlushCallbacks is called between two uses of this function.
    LOCK(cs_main);
    for (Chainstate* chainstate : chainman.GetAll()) {
        // A chainstate that was never fully set up, or whose views are already gone, has nothing
        // to write.
        if (!chainstate->CanFlushToDisk()) continue;
        RunShutdownStep("chainstate flush", [&] { chainstate->ForceFlushStateToDisk(); });
        // Dropped even when the flush failed, since the step swallows the exception: the views
        // have to go before the databases and the chain manager are released.
        if (release) chainstate->ResetCoinsViews();
    }
}
} // namespace

// Takes the node down from the outside in: servers, clients, network, background threads, then
// files, and last the objects in the reverse of how they depend on each other. It also serves a
// start-up that failed halfway, so pointers may be null. InterruptNode is expected to have run, or
// a thread that is joined here may keep it waiting.
void Shutdown(node::NodeContext& node)
{
    // Step 1.
    TRY_LOCK(g_shutdown_once_mutex, lock_shutdown);
    // A second caller leaves and does not wait, so it cannot release what the first one is still
    // using. Its return does not mean that the shutdown is complete.
    if (!lock_shutdown) return;
    LogInfo("%s: In progress...\n", "Shutdown");
    const ArgsManager& args{*Assert(node.args)};
    RenameThread("shutoff");
    if (node.mempool) node.mempool->BumpUpdateCounter(1);

    // Step 6: the servers first, so that no request reaches a component being taken down.
    StopHTTPRPC();
    // The stops mirror the interrupts that InterruptNode has given. The HTTP server goes last,
    // after the parts that answer through it have let go of it.
    StopREST();
    StopRPC();
    StopHTTPServer();

    // Step 7.
    for (auto& client : node.chain_clients) {
        // Clients are flushed one and all before the first is stopped, so a wallet's state is
        // written even if stopping another one fails.
        RunShutdownStep("chain client flush", [&] { client->flush(); });
    }
    for (auto& client : node.chain_clients) {
        RunShutdownStep("chain client stop", [&] { client->stop(); });
    }

    // Steps 8 to 11.
    StopMapPort();
    if (node.peerman && node.validation_signals) node.validation_signals->UnregisterValidationInterface(node.peerman.get());
    if (node.connman) {
        // The message threads use the peer manager, so they are joined before it is released
        // below. Only then are the remaining connections closed.
        node.connman->JoinThreads();
        node.connman->StopNodes();
    }
    StopTorControl();

    // Steps 12 and 13: from here on no task and no queued validation event runs on another thread.
    if (node.background_init_thread.joinable()) node.background_init_thread.join();
    // The thread that loads the chain has been joined on the line before, so nothing is left that
    // could hand the scheduler further work from there. Repeating tasks that hold plain pointers,
    // to the ban manager or the fee estimator, cannot run after this.
    if (node.scheduler) node.scheduler->stop();

    // Step 14: the ban list is written when its manager is released.
    if (node.notifications) node.notifications->SetBlockRefetcher({});
    // The refetcher, which refers to the peer manager, is cleared first. The others follow in the
    // reverse of their construction: the peer manager refers to the connection, address and ban
    // managers, the connection manager to the address manager, and the address manager to the net
    // groups.
    node.peerman.reset();
    node.connman.reset();
    node.banman.reset();
    node.addrman.reset();
    node.netgroupman.reset();

    // Step 15.
    if (node.mempool && node.mempool->IsLoadFinished() && node::PersistMempoolEnabled(args)) {
        // Saved only if the load at start-up was completed. A pool that was loaded in part would
        // otherwise overwrite the file and lose the transactions that had not been read yet.
        RunShutdownStep("mempool save", [&] { node::DumpMempool(*node.mempool, node::MempoolFilePath(args)); });
    }

    // Step 16.
    if (node.fee_estimator) {
        // The estimates are written before the estimator leaves the validation signals; it is
        // released further down, after the pool that was given a pointer to it.
        RunShutdownStep("fee estimates flush", [&] { node.fee_estimator->FlushAll(); });
        if (node.validation_signals) node.validation_signals->UnregisterValidationInterface(node.fee_estimator.get());
    }

    // Steps 17 and 18.
    if (node.chainman) FlushChainstates(*node.chainman, /*release=*/false);
    if (node.validation_signals) {
        // The first flush put the chain state on disk before the queued events are delivered, so
        // wallets and indexes do not record a block that the stored chain does not have yet. With
        // the scheduler stopped, the queue is emptied on this thread.
        RunShutdownStep("validation event flush", [&] { node.validation_signals->FlushCallbacks(); });
    }

    // Step 19.
    for (BaseIndex* index : node.indexes) index->Stop();
    // The sync threads ended with the Stop calls above, so the databases can be closed now.
    g_tx_index.reset();
    g_coin_stats_index.reset();
    DestroyAllBlockFilterIndexes();
    // node.indexes holds plain pointers to the indexes just destroyed. They dangle until this
    // line, so nothing that walks the list may be placed in between.
    node.indexes.clear();

    // Step 20: what the listeners changed while the queue drained is flushed too.
    if (node.chainman) FlushChainstates(*node.chainman, /*release=*/true);

    // Step 21.
    for (auto& client : node.chain_clients) client.reset();
    // Clients are released after the second flush and before the signals, because a wallet may
    // still be registered as a listener.
    node.chain_clients.clear();

    // Step 22.
    if (node.validation_signals) node.validation_signals->UnregisterAll();

    // Step 23.
    node.mempool.reset();
    // The pool went first, as it holds pointers to the estimator, the signals and the scheduler.
    // The chain manager comes before the signals it reports to, and the kernel context goes last,
    // under everything that was built on it.
    node.fee_estimator.reset();
    node.chainman.reset();
    node.validation_signals.reset();
    node.scheduler.reset();
    node.ecc_context.reset();
    node.kernel.reset();
    // The programs the interrupt ended belonged to this node, whose wallets are gone: a node started
    // again in this process runs its own.
    ResetRunningCommandsInterrupt();

    // Step 24.
    RemovePidFile(args);
    // Written after the pid file is removed, so a script waiting for that file may see it vanish
    // slightly before this line.
    LogInfo("%s: done\n", "Shutdown");
}

// Runs on the scheduler thread every five minutes and asks for an orderly stop when the disk is
// nearly full, while there is still room to write the caches out.
void PeriodicDiskSpaceCheck(const ArgsManager& args, node::NodeContext& node)
{
    // A blocks directory that went away would seem to have no space: its own check says what happened.
    if (node.chainman && !node.chainman->m_blockman.BlocksDirIntact()) return;
    // 50 MiB above the 50 MiB always kept free, so that the stop's own flush still has room.
    const fs::path blocks_dir{args.BlocksDirPath()};
    const auto shortage{common::DiskSpaceShortage(blocks_dir, MIN_DISK_SPACE_FREE + 52'428'800)};
    if (!shortage) return;
    // The shutdown is only requested here. Shutdown itself stops the scheduler and so must not run
    // on this thread.
    LogError("Shutting down due to lack of disk space!\n");
    // A failed stop: under a service manager a clean exit would only start the node again.
    node::StopNode({}, node.exit_status, *shortage);
    // A failed request leaves the node running; the next run of the check finds the same shortage
    // and tries again.
    if (!Assert(node.shutdown_request)()) {
        LogError("Failed to send shutdown signal after disk space check\n");
    }
}

// The second notice, due when the expiry time is reached. It informs and does not stop the node.
void SoftwareExpiredNotice(node::NodeContext& node)
{
    const bilingual_str message{
        _("This software is expired, and may be out of consensus. You must choose to upgrade or override this expiration.")};
    // With update true the text replaces the earlier "expires soon" warning, so the two are not
    // shown together. Both notices share one warning kind for that reason.
    Assert(node.chainman)->GetNotifications().warningSet(kernel::WarningKind::SoftwareExpiry, message, /*update=*/true);
    g_ui_notifier.ThreadSafeMessageBox(message, "Error", UiNotifier::ICON_ERROR | UiNotifier::BTN_OK);
}

// Brings the servers up while the node is still loading; commands are answered with the warm-up
// status until AppInitCompletion ends it. The order matters: listen, start the RPC layer, attach
// the handlers, and only then begin to read requests.
bool AppInitServers(node::NodeContext& node)
{
    Assert(node.args);
    Assert(node.shutdown_signal);
    // The port listens from here on, but no request is read before StartHTTPServer, by when the
    // cookie is written; a request sent meanwhile carries no cookie or an old one and gets 401,
    // which the client's -rpcwait tries again.
    if (!InitHTTPServer(*node.shutdown_signal)) return false;
    StartRPC();
    // Gives code that waits inside a command a way to notice that the RPC server is stopping.
    node.rpc_interruption_point = RpcInterruptionPoint;
    if (!StartHTTPRPC(&node)) return false;
    if (node.args->GetBool("-rest", false)) StartREST(std::any{&node});
    // Last, so that a request finds the RPC and REST handlers attached and does not get a "not
    // found" reply in the first moments.
    StartHTTPServer();
    return true;
}

// Chainstate stage of start-up.

void CoinsDbReadErrorNotice()
{
    // Tells the user why the node is about to stop; the error itself is handled where the coins
    // database was read.
    g_ui_notifier.ThreadSafeMessageBox(_("Error reading from database, shutting down."), "", UiNotifier::MSG_ERROR);
}

// Builds the notifications, the pool and the chain manager, then loads and checks the databases.
// AppInitChainstateStage may call it twice, the second time with do_reindex true. FAILURE means
// that a rebuild may help and is offered; FATAL means it would not; INTERRUPTED means that a stop
// was requested.
node::ChainstateLoadResult InitAndLoadChainstate(node::NodeContext& node, bool do_reindex, bool do_reindex_chainstate,
                                                 const kernel::CacheSizes& cache_sizes, const ArgsManager& args)
{
    // Each attempt starts from scratch; the pool and the manager hold references to the notifications.
    node.notifications.reset();
    node.mempool.reset();
    node.chainman.reset();

    const CChainParams& chainparams{Params()};
    Assert(!node.notifications);
    Assert(node.warnings);
    Assert(node.shutdown_request);
    // Built first because the chain manager's options and the block manager's options below hold
    // references to this object.
    node.notifications = std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_status, *node.warnings);
    node::ReadNotificationOptions(args, *node.notifications);
    // The peer manager, created once the chainstate is loaded, downloads what the load found damaged.
    node.notifications->m_refetcher_follows = true;

    kernel::MemPoolOptions mempool_opts{};
    // Null when the network stage made no estimator, which it does when incoming transactions are
    // ignored.
    mempool_opts.estimator = node.fee_estimator.get();
    mempool_opts.scheduler = node.scheduler.get();
    mempool_opts.signals = node.validation_signals.get();
    // Checks run on every transaction where the network's parameters ask for consistency checks by
    // default, and not at all elsewhere. The options are applied after this line, so -checkmempool
    // can still change it.
    mempool_opts.check_ratio = chainparams.ConsistencyChecksDefault() ? 1 : 0;
    // Cannot fail on user input, because AppInitParameterInteraction has already run the same
    // reader and reported its errors.
    Assert(ApplyArgsManOptions(args, chainparams, mempool_opts));
    bilingual_str mempool_error;
    Assert(!node.mempool);
    node.mempool = std::make_unique<CTxMemPool>(mempool_opts, mempool_error);
    // A pool that cannot be set up is a matter of its settings, so the result is FATAL and no
    // rebuild is offered.
    if (!mempool_error.empty()) return {node::ChainstateLoadStatus::FATAL, mempool_error};
    LogInfo("* Using %.1f MiB for in-memory UTXO set (plus up to %.1f MiB of unused mempool space)\n",
            static_cast<double>(cache_sizes.coins_cache_bytes) * (1.0 / 1048576.0),
            static_cast<double>(mempool_opts.max_size_bytes) * (1.0 / 1048576.0));

    if (args.HasSetting("-lowmem")) {
        // Option validation bounded it, so the byte count fits.
        const int64_t lowmem_mib{std::max<int64_t>(args.GetInt("-lowmem", 0), 0)};
        g_low_memory_threshold = static_cast<uint64_t>(lowmem_mib) << 20;
    }
    // Reads the global and not the option, so a default threshold is logged too when -lowmem is
    // not given.
    if (const uint64_t threshold{g_low_memory_threshold.load()}; threshold != 0) {
        LogInfo("* Flushing caches if available system memory drops below %s MiB\n", threshold >> 20);
    }

    ChainstateManager::Options chainman_opts{
        .chainparams = chainparams,
        .datadir = args.DataDirPath(/*net_specific=*/true),
        .notifications = *node.notifications,
        .signals = node.validation_signals.get(),
    };
    Assert(node::ApplyArgsManOptions(args, chainman_opts));

    // Unlike in the dry run, the cache share is real here, and do_reindex makes the block tree
    // database start empty. The block files themselves are kept, as they are what a reindex reads.
    node::BlockManager::Options blockman_opts{
        .chainparams = chainparams,
        .blocks_dir = args.BlocksDirPath(),
        .notifications = *node.notifications,
        .block_tree_db = DBParams{.db_path = args.DataDirPath(/*net_specific=*/true) / "blocks" / "index",
                                  .cache_size = static_cast<size_t>(cache_sizes.block_tree_db_bytes),
                                  .in_memory = false,
                                  .wipe_existing = do_reindex},
    };
    Assert(node::ApplyArgsManOptions(args, blockman_opts));

    Assert(!node.chainman);
    Assert(node.shutdown_signal);
    try {
        // Opens the block tree database, and the three handlers below sort its failures. The order
        // of the handlers matters: the general one comes last, since it would catch the more
        // special exceptions as well.
        node.chainman = std::make_unique<ChainstateManager>(*node.shutdown_signal, chainman_opts, blockman_opts);
    } catch (const dbwrapper_error& e) {
        LogError("%s", e.what());
        // The user gets a short text and the log the details. FAILURE is right here because a
        // damaged block database is what a reindex replaces.
        return {node::ChainstateLoadStatus::FAILURE, _("Error opening block database")};
    } catch (const node::BlocksDirKeyError& e) {
        // Fatal, never a reason to offer a rebuild: a reindex cannot read the block files either.
        return {node::ChainstateLoadStatus::FATAL, Untranslated(e.what())};
    } catch (const std::exception& e) {
        return {node::ChainstateLoadStatus::FATAL, Untranslated(strprintf("Failed to initialize ChainstateManager: %s", e.what()))};
    }
    ChainstateManager& chainman{*node.chainman};
    // A stop during construction is reported before the long load begins. No error text goes with
    // it.
    if (chainman.m_interrupt) return {node::ChainstateLoadStatus::INTERRUPTED, {}};

    // Called when the history below a snapshot has been validated, which can be long after this
    // function has returned; node therefore has to outlive the chain manager.
    chainman.m_snapshot_done_callback = [&node] { SnapshotValidatedHandler(node); };

    node::ChainstateLoadOptions options;
    options.mempool = node.mempool.get();
    options.coins_in_memory = false;
    // Either kind of rebuild starts with an empty coins database, whereas the block tree database
    // above is wiped only by a full reindex.
    options.wipe_coins_db = do_reindex || do_reindex_chainstate;
    options.prune_enabled = chainman.m_blockman.IsPruneMode();
    options.verify_depth = args.GetInt("-checkblocks", 6);
    options.verify_level = args.GetInt("-checklevel", 3);
    // A user who names a depth or level wants exactly that check, so one that could not be carried
    // out in full does not pass. With the defaults a shorter check is accepted.
    options.require_full_check = args.HasSetting("-checkblocks") || args.HasSetting("-checklevel");
    options.on_coins_read_error = CoinsDbReadErrorNotice;
    g_ui_notifier.InitMessage(_("Loading block index…").translated);

    // Wraps each of the load steps so that an exception becomes a FAILURE with a general text.
    // Start-up can then offer a rebuild, where an escaping exception would end the process.
    const auto guarded_load{[](const std::function<node::ChainstateLoadResult()>& step) -> node::ChainstateLoadResult {
        try {
            return step();
        } catch (const std::exception& e) {
            LogError("%s\n", e.what());
            return {node::ChainstateLoadStatus::FAILURE, _("Error loading databases")};
        }
    }};
    auto result{guarded_load([&] { return node::LoadChainstate(chainman, cache_sizes, options); })};
    if (result.first == node::ChainstateLoadStatus::SUCCESS) {
        g_ui_notifier.InitMessage(_("Verifying blocks…").translated);
        // A pruned node may not have as many blocks as the check asks for. The check still runs on
        // those available, and the warning explains why it covers less.
        if (WITH_LOCK(cs_main, return chainman.m_blockman.m_have_pruned) && options.verify_depth > MIN_BLOCKS_TO_KEEP) {
            LogWarning("pruned datadir may not have more than %d blocks; only checking available blocks\n", MIN_BLOCKS_TO_KEEP);
        }
        // Runs only after a successful load, since it walks the loaded chain. Its result replaces
        // that of the load.
        result = guarded_load([&] { return node::CheckLoadedChainstate(chainman, options); });
        // Blocks stored after the last flush lie in the block files but not in the index: they are taken
        // in now, before the import, a peer or a miner writes a block over them (with an empty index the
        // genesis block was written again where it lay: the same bytes). A rebuilt chainstate starts
        // from the blocks the index records.
        if (result.first == node::ChainstateLoadStatus::SUCCESS && !options.wipe_coins_db) {
            result = guarded_load([&]() -> node::ChainstateLoadResult {
                // Guarded like the steps before, so a failure to take the blocks in also leads to
                // the offer of a rebuild.
                if (chainman.RecoverUnflushedBlocks()) return {node::ChainstateLoadStatus::SUCCESS, {}};
                return {node::ChainstateLoadStatus::FAILURE, _("Error loading block database")};
            });
        }
        if (result.first == node::ChainstateLoadStatus::SUCCESS) LogInfo("Block index and chainstate loaded");
    }
    return result;
}

void BlockNotifyHandler(const std::vector<std::string>& commands, SynchronizationState state, const CBlockIndex* index)
{
    // Blocks connected during a reindex or the initial download start no commands; otherwise a
    // sync would launch one process per block. A null index has no hash to report.
    if (state != SynchronizationState::POST_INIT || !index) return;
    const std::string hash{index->GetBlockHash().GetHex()};
    // Each command is copied, because the replacement changes it and the list is used again for
    // the next block. The inserted hash is hex digits only, so it cannot change how the shell
    // reads the command.
    for (std::string command : commands) {
        ReplaceAllMatches(command, "%s", hash);
        StartDetachedCommand(std::move(command), "-blocknotify");
    }
}

// Starts the indexes' own threads once the block data they need is known to be present. The test
// is made once, for the index that is furthest behind: if its blocks are there, so are those the
// others need.
bool StartIndexBackgroundSync(node::NodeContext& node)
{
    ChainstateManager& chainman{*Assert(node.chainman)};
    const CBlockIndex* start_block{nullptr};
    const BaseIndex* start_index{nullptr};
    {
        LOCK(cs_main);
        const CChain& index_chain{chainman.ChainstateForIndexing().m_chain};
        for (const BaseIndex* index : node.indexes) {
            const IndexSummary summary{index->GetSummary()};
            if (summary.synced) continue;
            // An index that was never built has no known best block, so the lookup gives null and
            // the index has to begin at genesis.
            const CBlockIndex* block{chainman.m_blockman.LookupBlockIndex(summary.best_block_hash)};
            // The index stopped on a branch that is no longer in the chain. It rewinds to the fork
            // point first, so the blocks needed start from there.
            if (block != nullptr && !index_chain.Includes(block)) block = index_chain.FindForkPoint(block);
            if (block == nullptr) {
                // Nothing lies below genesis, so the search can end here; the remaining indexes
                // cannot need an earlier block.
                start_block = chainman.ActiveChain().Genesis();
                start_index = index;
                break;
            }
            // Keeps the lowest start. With one index at height 500 and another at 300, the second
            // is kept, and its name appears in the message if blocks above 300 have been pruned.
            if (start_block == nullptr || block->nHeight < start_block->nHeight) {
                start_block = block;
                start_index = index;
            }
        }
        // If every index is synced, start_index is still null and there is nothing to test.
        // Otherwise the data has to be present for the whole stretch from the tip down to the
        // start block.
        if (start_index != nullptr && start_block != nullptr && index_chain.Tip() != nullptr &&
            !chainman.m_blockman.HasBlockDataDownTo(*index_chain.Tip(), *start_block)) {
            return ReportInitError(FormatBilingual(
                _("Index \"%s\" needs block data that has been pruned.\nRestart with -reindex to rebuild (re-downloading the entire blockchain), or %s to disable."),
                start_index->GetName(), start_index->GetDisableHint()));
        }
    }
    // Outside the lock on cs_main, which the starting threads may need themselves. Synced indexes
    // are started as well.
    for (BaseIndex* index : node.indexes) {
        if (!index->StartBackgroundSync()) return false;
    }
    return true;
}

// Decides what happens to the saved pool of the last run and moves the file out of the way. The
// bool says whether there is an aside copy that this start is going to load; an error ends
// start-up.
util::Result<bool> SetMempoolFileAsideAtStart(const ArgsManager& args)
{
    // Before anything can change what the file describes, and until this start has loaded all of it:
    // a later start would otherwise bring back a mempool that this run never had.
    const bool loads{node::PersistMempoolEnabled(args) && !args.GetBool("-stopafterblockimport", false)};
    const util::Result<bool> set_aside{node::SetMempoolFileAside(
        node::MempoolFilePath(args), loads ? node::MempoolFileAside::UNTIL_LOADED : node::MempoolFileAside::NOT_LOADED)};
    if (!set_aside) return util::Error{util::ErrorString(set_aside)};
    // A file set aside without being loaded gives false: it was moved, but the load thread must
    // not read it.
    return loads && *set_aside;
}

// The body of the "initload" thread: import blocks, start the indexes, load the pool, in that
// order. It runs while the node already starts up its network, and ends early on a failure or when
// only an import was wanted. Shutdown joins it.
void InitLoadThreadBody(ChainstateManager& chainman, const ArgsManager& args, node::NodeContext& node,
                        std::vector<fs::path> import_paths, bool mempool_file_set_aside)
{
    // Lowers the scheduling priority of this thread, since its work is long and must not slow down
    // the threads that serve peers and users.
    ScheduleBatchPriority();
    node::ImportBlocks(chainman, import_paths);
    // The import may have brought the chain up to date, and the cached answer to "still in initial
    // download" is brought in line before anything depends on it.
    WITH_LOCK(cs_main, (void)chainman.UpdateIBDStatus());
    if (args.GetBool("-stopafterblockimport", false)) {
        LogInfo("Stopping after block import\n");
        // The request ends the node through the usual shutdown. The pool's load is never marked
        // finished on this path, so Shutdown does not write an empty pool over a saved one.
        if (!Assert(node.shutdown_request)()) LogError("Failed to send shutdown signal after finishing block import\n");
        return;
    }
    if (!StartIndexBackgroundSync(node)) {
        // The mempool file, not loaded, stays where the start set it aside.
        chainman.GetNotifications().fatalError(_("Failed to start indexes, shutting down.."));
        return;
    }
    Chainstate& chainstate{chainman.ActiveChainstate()};
    // A chainstate may come without a pool; there is nothing to load then. The pointer is fetched
    // under the lock, but the load runs without it.
    if (CTxMemPool* pool{WITH_LOCK(cs_main, return chainstate.GetMempool())}) {
        // Empty when the pool is not kept across runs. mempool_file_set_aside is true only when it
        // is kept, as SetMempoolFileAsideAtStart requires that, so the aside path is not formed
        // from the empty one.
        const fs::path path{node::PersistMempoolEnabled(args) ? node::MempoolFilePath(args) : fs::path{}};
        // A stopping node starts no load (an import or reindex cut short): what it accepted now would
        // reach the wallets, which could take an abandoned payment for pending again. For the same
        // reason what a wallet abandoned before the load reached it stays out (skip_withdrawn).
        const bool read_whole{!chainman.m_interrupt &&
                              node::LoadMempool(*pool, mempool_file_set_aside ? node::MempoolFileAsidePath(path) : path, chainstate,
                                                node::ImportMempoolOptions{.open_file = fsbridge::fopen,
                                                                           .use_current_time = false,
                                                                           .apply_fee_delta_priority = true,
                                                                           .apply_unbroadcast_set = true,
                                                                           .load_tansy_file = true,
                                                                           .skip_withdrawn = true})};
        // The interrupt is read again, as it may have been raised during the load. A load cut
        // short must not count as finished.
        const bool finished{!chainman.m_interrupt};
        // Back under its name before anything may dump the pool over it. A file read only in part (a
        // stop during the load, damage) stays aside; a finished run still writes its pool at shutdown.
        if (finished && read_whole && mempool_file_set_aside) (void)node::RestoreMempoolFile(path);
        // This flag is what Shutdown tests before it dumps the pool. Left false, it keeps the
        // saved file from being replaced by a partial pool.
        pool->SetLoadFinished(finished);
    }
}

// Called once the blocks below a loaded snapshot have been validated. The node then has the full
// history, so it may offer it to peers, and the indexes have to move to the chain that remains.
void SnapshotValidatedHandler(node::NodeContext& node)
{
    // A pruned node does not keep the full history even now, so it does not gain the bit. This
    // matches the rule in AppInitChainstateStage.
    if (!Assert(node.chainman)->m_blockman.IsPruneMode()) {
        LogInfo("[snapshot] re-enabling NODE_NETWORK services\n");
        // The connection manager may already be gone, or not be there yet, when the validation
        // ends.
        if (node.connman) node.connman->AddLocalServices(NODE_NETWORK);
    }
    LogInfo("[snapshot] restarting indexes\n");
    // Old indexes must have no queued work before they restart on the new chain.
    Assert(node.validation_signals)->SyncWithValidationInterfaceQueue();
    for (BaseIndex* index : node.indexes) {
        // Interrupt has to precede Stop, which waits for the thread: without the signal it would
        // wait for the whole sync. Init then reads the index's position afresh before the sync
        // starts again.
        index->Interrupt();
        index->Stop();
        if (!(index->Init() && index->StartBackgroundSync())) {
            // One index failing to restart does not hold back the others, and the node runs on
            // without it.
            LogWarning("[snapshot] Failed to restart index %s on snapshot chain", index->GetName());
        }
    }
}

namespace {
//! Touched only on the scheduler thread, under cs_main.
int g_sync_coins_tip_last_height{-1};
} // namespace

// Reads the height under the lock that guards it, for callers on other threads.
int SyncCoinsTipLastHeight() { return WITH_LOCK(cs_main, return g_sync_coins_tip_last_height); }

// Writes the coins to disk once the initial sync has settled, so that a crash soon afterwards does
// not cost hours of work. It calls itself again every 30 seconds until the download is over, the
// height has stood still between two checks and no peer is sending blocks.
void SyncCoinsTipAfterChainSync(node::NodeContext& node)
{
    LOCK(cs_main);
    ChainstateManager& chainman{*Assert(node.chainman)};
    // The new task takes a reference to node and runs on the scheduler thread, outside the lock
    // held now. Shutdown stops the scheduler, which ends the chain of calls.
    const auto reschedule{[&node] {
        Assert(node.scheduler)->scheduleAfter([&node] { SyncCoinsTipAfterChainSync(node); }, std::chrono::milliseconds{30'000});
    }};
    if (chainman.IsInitialBlockDownload()) {
        LogDebug(VLog::COINDB, "Node is still in IBD, rescheduling post-IBD chainstate disk sync...\n");
        reschedule();
        return;
    }
    const int height{chainman.ActiveChain().Height()};
    // The stored height starts at -1, so the first check after the sync only records the height.
    // If it records 800 and the next check finds 800 again, the flush may go ahead; at 801 the
    // wait begins anew.
    if (height != g_sync_coins_tip_last_height) {
        LogDebug(VLog::COINDB, "Chain height updated since last check, rescheduling post-IBD chainstate disk sync...\n");
        g_sync_coins_tip_last_height = height;
        reschedule();
        return;
    }
    // The height can stand still while a large block is on its way, so open downloads delay the
    // flush as well.
    if (node.peerman && node.peerman->PeersDownloadingFromCount() > 0) {
        LogDebug(VLog::COINDB, "Still downloading blocks from peers, rescheduling post-IBD chainstate disk sync...\n");
        reschedule();
        return;
    }
    LogDebug(VLog::COINDB, "Finished syncing to tip, syncing chainstate to disk\n");
    // Reached once: no new task is scheduled on this path.
    chainman.ActiveChainstate().ForceFlushStateToDisk();
}

// Computes how long to wait for the early and for the final notice. Both delays are positive and
// the early one is not the later of the two, whatever the clock says.
std::pair<std::chrono::milliseconds, std::chrono::milliseconds> SoftwareExpiryNoticeDelays(int64_t expiry, int64_t now)
{
    // Seconds are clamped before they become milliseconds, and far enough below the steady clock's
    // range that the scheduler's "now + delay" cannot overflow either (about 146 years).
    constexpr int64_t MAX_SECONDS{std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max()).count() / 2};
    // Works in 128 bits, because the difference of two 64-bit times can exceed 64 bits. After the
    // clamp the product with 1000 fits 64 bits again.
    const auto to_ms{[](__int128 seconds, int64_t floor) {
        const __int128 clamped{std::clamp<__int128>(seconds, floor, MAX_SECONDS)};
        return std::chrono::milliseconds{static_cast<int64_t>(clamped) * 1000};
    }};
    const __int128 remaining{static_cast<__int128>(expiry) - now};
    // 2419200 seconds are 28 days. With 10 days left, remaining is 864000: the early delay would
    // be -1555200 and is raised to 1 second, and the final one is 864000000 ms. For an expiry
    // already past the floors give 1 and 2 seconds, which keeps the notices in order.
    return {to_ms(remaining - 2'419'200, 1), to_ms(remaining, 2)};
}

// Creates the enabled indexes and opens their state; their threads start later, in
// StartIndexBackgroundSync. The globals own the objects, while node.indexes lists plain pointers
// for the steps that treat them alike. With wipe set the databases start empty.
bool InitIndexes(node::NodeContext& node, size_t tx_index_cache_bytes, bool wipe, size_t filter_index_cache_bytes)
{
    const ArgsManager& args{*Assert(node.args)};
    try {
        if (args.GetBool("-txindex", node::DEFAULT_TXINDEX)) {
            // The old object is released before the new one is made, because both would open the
            // same database directory, which only one can hold at a time.
            g_tx_index.reset();
            g_tx_index = std::make_unique<TxIndex>(interfaces::CreateChainInterface(node), tx_index_cache_bytes, /*f_memory=*/false, wipe);
            // The list does not own the index. Shutdown destroys the owners first and then clears
            // the list.
            node.indexes.push_back(g_tx_index.get());
        }
        for (const BlockFilterType filter_type : g_enabled_filter_types) {
            (void)InitBlockFilterIndex([&node] { return interfaces::CreateChainInterface(node); }, filter_type, filter_index_cache_bytes,
                                       /*f_memory=*/false, wipe);
            // The call before creates the index for this type, so looking it up has to succeed.
            node.indexes.push_back(Assert(GetBlockFilterIndex(filter_type)));
        }
        if (args.GetBool("-coinstatsindex", false)) {
            g_coin_stats_index.reset();
            // The cache size is 0: this index gets no share of the configured cache, in contrast
            // to the two kinds above.
            g_coin_stats_index = std::make_unique<CoinStatsIndex>(interfaces::CreateChainInterface(node), /*n_cache_size=*/0, /*f_memory=*/false, wipe);
            node.indexes.push_back(g_coin_stats_index.get());
        }
    } catch (const IndexDBError& e) {
        // An index database that cannot be opened stops the start with what to do about it.
        return ReportInitError(Untranslated(e.what()));
    }
    for (BaseIndex* index : node.indexes) {
        // Runs after all indexes have been built, and after the catch block: a failure here is
        // reported by the index itself, so false is returned without a further message.
        if (!index->Init()) return false;
    }
    return true;
}

// Network stages of start-up.

bilingual_str BadPortWarningText(const std::string& option, uint16_t port)
{
    // One text for -bind and -port, so that the option named is the one the user has to change.
    return FormatBilingual(_("%s request to listen on port %u. This port is considered \"bad\" and thus it is unlikely "
                             "that any peer will connect to it. See doc/p2p-bad-ports.md for details and a full list."),
                           option, port);
}

namespace {
// Describes how to read one endpoint option, so that ValidateEndpointOptions can check them all in
// one loop. A new option with a port needs only a row in the table.
struct InitEndpointOption {
    const char* name;
    // True when the value may also be a path of a local socket, which has no port to check.
    bool unix_socket_form;
    // True when the value may end in "=" and a word, as in -bind's "=onion" or the network of
    // -proxy; that part is cut off before the port is read.
    bool suffix;
};

// Every option that names an endpoint, in the order they are checked.
constexpr std::array<InitEndpointOption, 14> INIT_ENDPOINT_OPTIONS{{
    {"-i2psam", false, false},
    {"-onion", true, false},
    {"-proxy", true, true},
    {"-bind", false, true},
    {"-rpcbind", false, false},
    {"-torcontrol", false, false},
    {"-whitebind", false, false},
    {"-zmqpubhashblock", true, false},
    {"-zmqpubhashtx", true, false},
    {"-zmqpubrawblock", true, false},
    {"-zmqpubrawtx", true, false},
    {"-zmqpubsequence", true, false},
    {"-zmqpubhashwallettx", true, false},
    {"-zmqpubrawwallettx", true, false},
}};

//! Whether the host and port part of an endpoint value has a usable or no port.
bool InitEndpointPortPasses(std::string_view text)
{
    // The host and port are parsed only for the sake of the result and then dropped.
    uint16_t port{0};
    std::string host;
    return SplitHostAndPort(text, port, host);
}

//! The text before the last "=", or the whole text without one.
std::string_view InitBeforeLastEquals(std::string_view text)
{
    const size_t pos{text.rfind('=')};
    return pos == std::string_view::npos ? text : text.substr(0, pos);
}
} // namespace

// Checks the form of ports early, before servers, wallets or databases are touched. Names are not
// resolved here; that is left to the network stages.
bool ValidateEndpointOptions(const ArgsManager& args)
{
    for (const char* option : {"-port", "-rpcport"}) {
        if (!args.HasSetting(option)) continue;
        const std::string text{args.GetString(option, "")};
        // The whole text has to be a number that fits 16 bits, so "80x" and "70000" are refused. 0
        // is refused too, since it would mean a port chosen by the system. AppInitStartConnman
        // casts -port to 16 bits and relies on this.
        const std::optional<uint16_t> port{ParseUInt16Strict(text)};
        if (!port || *port == 0) return ReportInitError(common::InvalidPortMessage(option, text));
    }
    for (const InitEndpointOption& option : INIT_ENDPOINT_OPTIONS) {
        for (const std::string& value : args.GetStrings(option.name)) {
            // The view refers to value, which lives as long as the loop body.
            const std::string_view endpoint{option.suffix ? InitBeforeLastEquals(value) : std::string_view{value}};
            if (InitEndpointPortPasses(endpoint)) continue;
            // Tested only after the port check failed, and only for options that take socket
            // paths; for the others "unix:" is an error like any other bad text.
            if (option.unix_socket_form && (value.starts_with("unix:") || value.starts_with("ipc:"))) continue;
            return ReportInitError(common::InvalidPortMessage(option.name, value));
        }
    }
    return true;
}

// Restricts the networks for automatic connections to those of -onlynet; without the option the
// set stays as it was. It has to run before AppInitNetworkComponents, which installs proxies
// according to this set and removes networks that cannot be reached.
bool InitReachableNetworks(const ArgsManager& args)
{
    const std::vector<std::string> onlynets{args.GetStrings("-onlynet")};
    if (!onlynets.empty()) {
        // The set starts out filled, so it is emptied before the named networks are added. An
        // unknown name ends start-up, so the half-filled set is not used.
        g_reachable_networks.RemoveAll();
        for (const std::string& name : onlynets) {
            const Network net{ParseNetwork(name)};
            if (net == NET_UNROUTABLE) {
                return ReportInitError(FormatBilingual(_("Unknown network specified in -onlynet: '%s'"), name));
            }
            g_reachable_networks.Add(net);
        }
    }
    // A false -cjdnsreachable says this host has no CJDNS, as no setting does: fc00::/8 then stays
    // an ordinary private IPv6 range (an RPC allow entry in it included).
    if (!args.GetBool("-cjdnsreachable", false)) {
        // Asking for CJDNS alone on a host without it would leave the user wondering why nothing
        // connects, so the contradiction is an error. Without -onlynet the network is just removed
        // from the set.
        if (!onlynets.empty() && g_reachable_networks.Contains(NET_CJDNS)) {
            return ReportInitError(
                _("Outbound connections restricted to CJDNS (-onlynet=cjdns) but -cjdnsreachable is not provided"));
        }
        g_reachable_networks.Remove(NET_CJDNS);
    }
    return true;
}

namespace {
//! The user agent from the comment, spoof and append options; empty after an init error.
std::optional<std::string> InitBuildUserAgent(const ArgsManager& args)
{
    // Only comments that survive the filter unchanged are kept, so the agent string cannot be
    // broken up by characters that have a meaning in it. The comparison refuses a bad comment and
    // does not silently strip it.
    std::vector<std::string> comments;
    for (const std::string& comment : args.GetStrings("-uacomment")) {
        if (comment != FilterSafeChars(comment, SAFE_CHARS_UA_COMMENT)) {
            ReportInitError(FormatBilingual(_("User Agent comment (%s) contains unsafe characters."), comment));
            return std::nullopt;
        }
        comments.push_back(comment);
    }
    std::string user_agent{FormatUserAgent("Tovin", CLIENT_VERSION, comments)};

    // The spoof and append options are read from the process-wide manager, whereas the comments
    // above come from args.
    const ArgsManager& process_args{g_args_manager};
    if (process_args.HasSetting("-uaspoof")) {
        const std::string spoof{process_args.GetString("-uaspoof", "")};
        // The value "1" is what a bare -uaspoof gives: it selects the base form of the node's own
        // agent. An empty text and "0" leave the agent with its comments, and other texts replace
        // it as a whole.
        if (spoof == "1") {
            user_agent = FormatUserAgent("Tovin", CLIENT_VERSION, comments, /*base_only=*/true);
        } else if (!spoof.empty() && spoof != "0") {
            // An unusual format is allowed and only warned about.
            if (!spoof.starts_with("/")) {
                ReportInitWarning(FormatBilingual(
                    _("Specified %s option is not in VEP 14 format. User-agent strings should look like '%s'."), "uaspoof",
                    "/Name:Version/Name:Version/.../"));
            }
            if (!comments.empty()) {
                ReportInitWarning(
                    _("Both uaspoof and uacomment(s) are specified, but uacomment(s) are ignored when uaspoof is in use."));
            }
            user_agent = spoof;
        }
    }
    for (std::string fragment : process_args.GetStrings("-uaappend")) {
        // An agent string ends with a slash, so each fragment gets one if it lacks it: "Foo:1" is
        // appended as "Foo:1/". The fragments are added to a spoofed agent as well.
        if (!fragment.ends_with("/")) fragment += '/';
        user_agent += fragment;
    }
    constexpr size_t MAX_USER_AGENT_BYTES{256};
    // Measured last, so that comments, a spoofed text and appended fragments count together.
    if (user_agent.size() > MAX_USER_AGENT_BYTES) {
        ReportInitError(FormatBilingual(
            _("Total length of network version string (%i) exceeds maximum length (%i). Reduce the number or size of uacomments."),
            user_agent.size(), MAX_USER_AGENT_BYTES));
        return std::nullopt;
    }
    return user_agent;
}

//! The proxies of -proxy and -onion installed, the onion network dropped when nothing reaches it.
bool InitProxies(const ArgsManager& args)
{
    // With random credentials each connection logs in differently, which makes Tor use separate
    // circuits. The flag goes into every proxy built here.
    const bool randomize{args.GetBool("-proxyrandomize", true)};
    // Default-built proxies are not valid, and only valid ones are installed at the end. They are
    // gathered first so that a later -proxy can replace an earlier one without anything having
    // been set yet.
    Proxy ipv4, ipv6, name, onion, cjdns;
    for (const std::string& value : args.GetStrings("-proxy")) {
        const size_t eq{value.rfind('=')};
        std::string address{value};
        std::string network;
        if (eq != std::string::npos) {
            // "address=" names no network. It is refused, since reading it as "for all networks"
            // would go beyond what the user wrote.
            if (eq + 1 == value.size()) {
                return ReportInitError(FormatBilingual(_("Invalid -proxy address or hostname, ends with '=': '%s'"), value));
            }
            address = value.substr(0, eq);
            network = ToLower(value.substr(eq + 1));
        }
        Proxy proxy;
        // An empty address or "0" leaves the proxy invalid, and assigning that clears the entry.
        // So "-proxy=0=tor" after a general -proxy takes the proxy away for Tor alone.
        if (!address.empty() && address != "0") {
            if (IsUnixSocketPath(address)) {
                proxy = Proxy{address, randomize};
            } else {
                // 9050, Tor's usual SOCKS port, is used when none is given. The lookup obeys
                // g_name_lookup, so the caller has to set that before this function runs.
                const std::optional<CService> service{LookupService(address, 9050, g_name_lookup)};
                if (!service) return ReportInitError(FormatBilingual(_("Invalid -proxy address or hostname: '%s'"), address));
                proxy = Proxy{*service, randomize};
            }
            if (!proxy.IsValid()) {
                return ReportInitError(FormatBilingual(_("Invalid -proxy address or hostname: '%s'"), address));
            }
        }
        if (network.empty()) {
            // A value without a network sets all five, including those an earlier value set for
            // one network. A general proxy therefore has to stand before the specific ones:
            // "-proxy=A -proxy=B=tor" sends onion traffic to B, and the other order sends it to A.
            onion = cjdns = name = ipv6 = ipv4 = proxy;
        } else if (network == "ipv4") {
            // Host names are resolved through the proxy given last for IPv4 or IPv6, as name
            // follows either of them.
            name = ipv4 = proxy;
        } else if (network == "ipv6") {
            name = ipv6 = proxy;
        } else if (network == "tor" || network == "onion") {
            onion = proxy;
        } else if (network == "cjdns") {
            cjdns = proxy;
        } else {
            return ReportInitError(FormatBilingual(_("Unrecognized network in -proxy='%s': '%s'"), value, network));
        }
    }
    // Only valid proxies are installed, so a network without one keeps direct connections.
    if (ipv4.IsValid()) SetProxy(NET_IPV4, ipv4);
    if (ipv6.IsValid()) SetProxy(NET_IPV6, ipv6);
    if (name.IsValid()) SetNameProxy(name);
    if (cjdns.IsValid()) SetProxy(NET_CJDNS, cjdns);

    // True when the user named networks and the onion network is among them. Other networks may be
    // listed as well, in spite of the name.
    const bool tor_only{!args.GetStrings("-onlynet").empty() && g_reachable_networks.Contains(NET_ONION)};
    const std::string onion_text{args.GetString("-onion", "")};
    if (onion_text == "0") {
        // -noonion gives "0" and overrides the onion proxy that -proxy may have set above.
        onion = Proxy{};
        if (tor_only) {
            return ReportInitError(_("Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching "
                                     "the Tor network is explicitly forbidden: -onion=0"));
        }
    } else if (IsUnixSocketPath(onion_text)) {
        // -onion replaces what -proxy chose for the onion network, for a socket path here and for
        // a host and port below. An empty text keeps the choice of -proxy.
        onion = Proxy{onion_text, randomize};
    } else if (!onion_text.empty()) {
        const std::optional<CService> service{LookupService(onion_text, 9050, g_name_lookup)};
        if (!service || !service->IsValid()) {
            return ReportInitError(FormatBilingual(_("Invalid -onion address or hostname: '%s'"), onion_text));
        }
        onion = Proxy{*service, randomize};
    }
    if (onion.IsValid()) {
        // With a proxy the network stays reachable, if -onlynet did not exclude it.
        SetProxy(NET_ONION, onion);
    } else if (!args.GetBool("-listenonion", true) && tor_only) {
        return ReportInitError(_("Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the "
                                 "Tor network is not provided: none of -proxy, -onion or -listenonion is given"));
    } else {
        // The Tor controller may still install a proxy for it.
        g_reachable_networks.Remove(NET_ONION);
    }
    return true;
}
} // namespace

// Builds what connections need but opens none: net groups, address manager, ban list, connection
// manager and fee estimator, then the user agent and the proxies. The objects refer to each other,
// so the order of construction is fixed; Shutdown releases them in reverse. peerman_opts is handed
// back for the next stage.
bool AppInitNetworkComponents(node::NodeContext& node, PeerManager::Options& peerman_opts)
{
    const ArgsManager& args{*Assert(node.args)};
    g_listen = args.GetBool("-listen", true);
    g_discover = args.GetBool("-discover", true);

    // Reset first, so that the options come from the arguments alone and not from what the caller
    // left in the object.
    peerman_opts = PeerManager::Options{};
    ApplyArgsManOptions(args, peerman_opts);

    std::vector<bool> asmap;
    if (args.HasSetting("-asmap") && !args.IsNegated("-asmap")) {
        const std::string value{args.GetString("-asmap", "")};
        // A relative name lies under the network's data directory, and an absolute one replaces
        // it, by the rule of the path operator. A bare -asmap gives an empty text and selects the
        // default name.
        const fs::path asmap_path{args.DataDirPath(/*net_specific=*/true) / fs::PathFromString(value.empty() ? "ip_asn.map" : value)};
        if (!fs::exists(asmap_path)) {
            return ReportInitError(FormatBilingual(_("Could not find asmap file %s"), QuotePath(fs::PathToString(asmap_path))));
        }
        asmap = DecodeAsmap(asmap_path);
        // An empty result stands for a file that could not be read or decoded. Going on would
        // silently group peers by address prefix although the user asked for the map.
        if (asmap.empty()) {
            return ReportInitError(FormatBilingual(_("Could not parse asmap file %s"), QuotePath(fs::PathToString(asmap_path))));
        }
    }
    Assert(!node.netgroupman);
    // Comes before the address manager, which sorts addresses into buckets by these groups and
    // keeps a reference to this object.
    node.netgroupman = std::make_unique<NetGroupManager>(std::move(asmap));
    if (node.netgroupman->UsingASMap()) {
        LogInfo("Using asmap version %s for IP bucketing\n", node.netgroupman->GetAsmapVersion().ToString());
    } else {
        LogInfo("Using /16 prefix for IP bucketing\n");
    }

    Assert(!node.addrman);
    g_ui_notifier.InitMessage(_("Loading P2P addresses…").translated);
    // Returns the error as a result. A damaged address file is thus reported and not replaced
    // behind the user's back.
    auto addrman{LoadAddrman(*node.netgroupman, args)};
    if (!addrman) return ReportInitError(util::ErrorString(addrman));
    node.addrman = std::move(*addrman);

    Assert(!node.banman);
    node.banman = std::make_unique<BanMan>(args.DataDirPath(/*net_specific=*/true) / "banlist", &g_ui_notifier,
                                           args.GetInt("-bantime", 86400));
    // Start-up goes on when the file can at least be written, since the list can then be saved
    // anew. When neither works, bans would be lost without notice at every stop.
    if (const std::optional<std::string> error{node.banman->UnusableFileError()}) {
        return ReportInitError(FormatBilingual(_("The ban list file %s can be neither read (%s) nor written. Move it out of the way and start again."),
                                               fs::PathToString(args.DataDirPath(/*net_specific=*/true) / "banlist.json"), *error));
    }

    Assert(!node.connman);
    FastRandomContext seed_rng;
    // Two random numbers per run seed the connection manager's hashing, so values derived from
    // them cannot be predicted from outside or compared across runs.
    const uint64_t seed0{seed_rng.rand64()};
    const uint64_t seed1{seed_rng.rand64()};
    node.connman = std::make_unique<CConnman>(seed0, seed1, *node.addrman, *node.netgroupman, Params(),
                                              args.GetBool("-networkactive", true));

    Assert(!node.fee_estimator);
    // Without incoming transactions there is nothing to estimate from, so the pointer stays null.
    // Users of the estimator have to test it, as Shutdown does.
    if (!peerman_opts.ignore_incoming_txs) {
        node.fee_estimator = std::make_unique<CBlockPolicyEstimator>(FeeEstimatesFilePath(args),
                                                                     args.GetBool("-acceptstalefeeestimates", false));
        CBlockPolicyEstimator* fee_estimator{node.fee_estimator.get()};
        // Writes the estimates once an hour. The plain pointer is good for as long as the task can
        // run, because Shutdown stops the scheduler before it releases the estimator.
        Assert(node.scheduler)->scheduleEvery([fee_estimator] { fee_estimator->FlushFeeEstimates(); },
                                              std::chrono::milliseconds{3'600'000});
        Assert(node.validation_signals)->RegisterValidationInterface(fee_estimator);
    }

    for (const std::string& bind : args.GetStrings("-bind")) {
        if (!InitEndpointPortPasses(InitBeforeLastEquals(bind))) {
            return ReportInitError(common::InvalidPortMessage("-bind", bind));
        }
    }

    const std::optional<std::string> user_agent{InitBuildUserAgent(args)};
    if (!user_agent) return false;
    // Set before the connection manager starts, so the first version message already carries it.
    g_user_agent = *user_agent;

    // InitParameterInteraction turns the seeds off softly for such networks, so an explicit
    // -dnsseed=1 is what leads here.
    if (args.HasSetting("-dnsseed") && args.GetBool("-dnsseed", true) && !g_reachable_networks.Contains(NET_IPV4) &&
        !g_reachable_networks.Contains(NET_IPV6)) {
        return ReportInitError(_("Incompatible options: -dnsseed=1 was explicitly specified, but -onlynet forbids "
                                 "connections to IPv4/IPv6"));
    }

    // Has to be set before InitProxies and the external addresses below, which pass it to their
    // lookups: with -dns=0 they accept numeric addresses only.
    g_name_lookup = args.GetBool("-dns", true);

    if (!InitProxies(args)) return false;

    for (const std::string& external : args.GetStrings("-externalip")) {
        // An address without a port gets the port the node listens on. A name that does not
        // resolve is an error and not skipped, as the user asked for this address to be announced.
        const std::optional<CService> addr{LookupService(external, GetListenPort(), g_name_lookup)};
        if (!addr || !addr->IsValid()) return ReportInitError(common::ResolveFailedMessage("externalip", external));
        (void)AddLocal(*addr, MANUAL);
    }
    return true;
}

// Gathers the connection options, starts the Tor controller and then opens the sockets and
// threads. It runs after the chain state stage, because peers can arrive the moment Start returns
// and need the peer manager and a tip.
bool AppInitStartConnman(node::NodeContext& node)
{
    const ArgsManager& args{*Assert(node.args)};
    CConnman& connman{*Assert(node.connman)};

    // The defaults differ: UPnP is off and NAT-PMP on. InitParameterInteraction has turned both
    // off when the node does not listen.
    StartMapPort(args.GetBool("-upnp", false), args.GetBool("-natpmp", true));

    CConnman::Options options;
    // A copy of the service bits as they stand now. NODE_NETWORK is added in the chain state
    // stage, so reading them earlier would miss it; SnapshotValidatedHandler later goes through
    // the connection manager for the same reason.
    options.m_local_services = g_node_local_services.load();
    options.m_max_automatic_connections = g_max_connections;
    options.m_client_interface = &g_ui_notifier;
    // The connection manager uses the peer and ban managers without owning them. Shutdown joins
    // its threads before these objects are released.
    options.m_msgproc = node.peerman.get();
    options.m_banman = node.banman.get();
    // Option validation bounded both, so the products fit.
    options.m_send_buffer_max_size = static_cast<uint32_t>(1000 * args.GetInt("-maxsendbuffer", 1000));
    options.m_receive_flood_size = static_cast<uint32_t>(1000 * args.GetInt("-maxreceivebuffer", 5000));
    options.m_added_nodes = args.GetStrings("-addnode");
    // The text has been checked in InitUploadTargetAndPidFile, so the fallback to 0 does not come
    // into play for a running node.
    options.m_max_outbound_limit = ParseSizeWithUnit(args.GetString("-maxuploadtarget", "0M"), ByteUnit::M).value_or(0);
    options.m_peer_connect_timeout = g_peer_connect_timeout;
    options.m_whitelist_forcerelay = args.GetBool("-whitelistforcerelay", false);
    options.m_whitelist_relay = args.GetBool("-whitelistrelay", true);
    options.m_capture_messages = args.GetBool("-capturemessages", false);
    options.m_v2_only_clearnet = args.GetBool("-v2onlyclearnet", false);

    // The cast loses nothing, since ValidateEndpointOptions has refused ports outside 1 to 65535.
    const uint16_t listen_port{static_cast<uint16_t>(args.GetInt("-port", Params().DefaultP2PPort()))};
    const uint16_t onion_port{static_cast<uint16_t>(listen_port + 1)};
    // Binds are numeric: a name here would make start-up wait on DNS.
    for (const std::string& bind : args.GetStrings("-bind")) {
        const size_t eq{bind.rfind('=')};
        if (eq == std::string::npos) {
            if (const std::optional<CService> addr{LookupService(bind, listen_port, /*allow_lookup=*/false)}) {
                // A plain bind without a port takes the listening port. A port known to be avoided
                // by other nodes is allowed, with a warning.
                options.m_binds.push_back(*addr);
                if (IsBadPort(addr->GetPort())) ReportInitWarning(BadPortWarningText("-bind", addr->GetPort()));
                continue;
            }
        } else if (std::string_view{bind}.substr(eq + 1) == "onion") {
            if (const std::optional<CService> addr{LookupService(bind.substr(0, eq), onion_port, /*allow_lookup=*/false)}) {
                // Binds marked "=onion" go into their own list, with the onion port as default.
                // Connections that arrive there are treated as coming from Tor.
                options.m_onion_binds.push_back(*addr);
                continue;
            }
        }
        // Reached when the address did not parse or the word after "=" is not "onion"; the two
        // accepted forms continue the loop before this line.
        return ReportInitError(common::ResolveFailedMessage("bind", bind));
    }

    NetPermissionFlags granted{NetPermissionFlags::None};
    for (const std::string& whitebind : args.GetStrings("-whitebind")) {
        WhitebindEntry entry;
        bilingual_str error;
        if (!ParseWhitebindEntry(whitebind, entry, error)) return ReportInitError(error);
        // The permissions granted by whitelisted binds are summed up here and by -whitelist
        // entries below, for the one test on block filters that follows both loops.
        granted = granted | entry.m_permissions;
        options.m_white_binds.push_back(entry);
    }

    // With no bind of either kind the node listens on all interfaces. A single "=onion" bind
    // counts as a bind too and turns this off.
    options.m_bind_on_any = args.GetStrings("-bind").empty() && args.GetStrings("-whitebind").empty();
    if (options.m_bind_on_any && args.HasSetting("-port")) {
        // The warning is given for a port the user chose. With explicit binds, the port of each
        // one has been looked at in the loop above.
        const uint16_t port{static_cast<uint16_t>(args.GetInt("-port", 0))};
        if (IsBadPort(port)) ReportInitWarning(BadPortWarningText("-port", port));
    }
    options.m_listen_onion = args.GetBool("-listenonion", true);

    CService onion_target;
    if (!options.m_onion_binds.empty()) {
        // Choice of the address Tor forwards to: the first onion bind if there is one, else the
        // first plain bind, else a default on loopback. The first two reuse a socket the user
        // configured.
        onion_target = options.m_onion_binds.front();
    } else if (!options.m_binds.empty()) {
        onion_target = options.m_binds.front();
        if (options.m_listen_onion) {
            std::string kind{"clearnet"};
            std::string qualifier;
            if (onion_target.IsBindAny()) {
                // On an "any" address only connections from the same host are taken for Tor, and
                // the text says so. On one fixed address that is not local there is no such
                // restriction to mention.
                qualifier = " from localhost";
            } else if (onion_target.IsLocal()) {
                kind = "local";
            }
            ReportInitWarning(FormatBilingual(
                _("You are using a common listening port (%s) for both Tor and %s connections. All connections to this "
                  "port%s will be assumed to be Tor connections, and will be denied any whitelist permissions. If this is "
                  "not your intent, setup a separate -bind=<addr>[:<port>]=onion configuration, or set -listenonion=0."),
                onion_target.ToStringWithPort(), kind, qualifier));
        }
    } else if (options.m_listen_onion) {
        // Only the automatic onion service needs the default target; without it the port (the P2P
        // port + 1) is left to whoever uses it, the RPC server say.
        onion_target = DefaultOnionServiceTarget(onion_port);
        options.m_onion_binds.push_back(onion_target);
    }
    if (options.m_listen_onion) {
        // A service points to one target, so the others listen but are not announced by the
        // automatic service.
        if (options.m_onion_binds.size() > 1) {
            ReportInitWarning(FormatBilingual(
                _("More than one onion bind address is provided. Using %s for the automatically created Tor onion service."),
                onion_target.ToStringWithPort()));
        }
        if (onion_target.IsBindAny()) {
            // Tor reaches the service over loopback, not over "any".
            const char* loopback{onion_target.ToStringAddr() == "0.0.0.0" ? "127.0.0.1" : "[::1]"};
            onion_target = *Assert(LookupService(loopback, onion_target.GetPort(), /*allow_lookup=*/false));
        }
        // Started with the final target. It may still install a proxy for the onion network, which
        // is why InitProxies tolerates a Tor-only setup as long as -listenonion is on.
        StartTorControl(onion_target);
    }

    // Looking for own addresses makes sense only when the node listens on all of them; explicit
    // binds name the addresses themselves.
    if (options.m_bind_on_any) Discover();

    std::vector<std::string> whitelists{args.GetStrings("-whitelist")};
    // Three cases: set to true, the service bit is there and the entries are not needed; set to
    // false, nobody gets the filter; unset, the default true adds the two loopback ranges, so
    // local programs can use it without the node advertising it.
    if (!(g_node_local_services.load() & NODE_BLOOM) && args.GetBool("-peerbloomfilters", true)) {
        whitelists.emplace_back("in,out,bloomfilter@127.0.0.0/8");
        whitelists.emplace_back("in,out,bloomfilter@[::1]/128");
    }
    for (const std::string& whitelist : whitelists) {
        WhitelistEntry entry;
        WhitelistDirection direction{WhitelistDirection::None};
        bilingual_str error;
        if (!ParseWhitelistEntry(whitelist, entry, direction, error)) return ReportInitError(error);
        granted = granted | entry.m_permissions;
        const auto bits{static_cast<uint8_t>(direction)};
        // The direction is a set of bits, so "in,out" puts one entry into both lists.
        if (bits & static_cast<uint8_t>(WhitelistDirection::In)) options.m_whitelisted_range_incoming.push_back(entry);
        if (bits & static_cast<uint8_t>(WhitelistDirection::Out)) options.m_whitelisted_range_outgoing.push_back(entry);
    }
    // Tested after both kinds of entries are parsed. Without the basic filter index, a peer with
    // this permission would ask for filters that do not exist.
    if (HasPermission(granted, NetPermissionFlags::BlockFilters) && !g_enabled_filter_types.contains(BlockFilterType::BASIC)) {
        return ReportInitError(_("Cannot grant blockfilters permission without -blockfilterindex."));
    }

    options.m_seed_nodes = args.GetStrings("-seednode");
    const std::vector<std::string> connect{args.GetStrings("-connect")};
    if (!connect.empty() || args.IsNegated("-connect")) {
        // With -connect or -noconnect the node picks no peers from the address manager.
        options.m_use_addrman_outgoing = false;
        // -connect=0 and -noconnect mean no automatic connection at all, so the list stays empty.
        // With several values the list is taken as it is.
        if (!(connect.size() == 1 && connect.front() == "0")) options.m_specified_outgoing = connect;
        if (!options.m_specified_outgoing.empty() && !options.m_seed_nodes.empty()) {
            // Both options at once are accepted: the list of -connect settles the peers, and the
            // log says which option loses.
            LogInfo("-seednode is ignored when -connect is used\n");
        }
        if (args.HasSetting("-dnsseed") && args.GetBool("-dnsseed", true) && args.HasSetting("-proxy")) {
            LogInfo("-dnsseed is ignored when -connect is used and -proxy is specified\n");
        }
    }

    const std::string i2psam{args.GetString("-i2psam", "")};
    if (!i2psam.empty()) {
        // 7656 is the usual port of the I2P SAM bridge and is used when none is given.
        const std::optional<CService> addr{LookupService(i2psam, 7656, g_name_lookup)};
        if (!addr || !addr->IsValid()) {
            return ReportInitError(FormatBilingual(_("Invalid -i2psam address or hostname: '%s'"), i2psam));
        }
        // I2P is reached through this bridge and not through a SOCKS proxy, so there are no
        // credentials to vary.
        SetProxy(NET_I2P, Proxy{*addr, /*randomize_credentials_in=*/false});
    } else if (!args.GetStrings("-onlynet").empty() && g_reachable_networks.Contains(NET_I2P)) {
        return ReportInitError(_("Outbound connections restricted to i2p (-onlynet=i2p) but -i2psam is not provided"));
    } else {
        // Without a bridge the network cannot be reached, so it is taken out of the set and no
        // connection attempts are wasted on it. With -onlynet=i2p that would leave nothing, hence
        // the error above.
        g_reachable_networks.Remove(NET_I2P);
    }
    options.m_i2p_accept_incoming = args.GetBool("-i2pacceptincoming", true);

    // Binding happens inside Start, so a port already in use shows up as a false result here and
    // ends start-up.
    return connman.Start(*Assert(node.scheduler), options);
}
