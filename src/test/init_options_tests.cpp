#include <init.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <init/common.h>
#include <walletinitinterface.h>

#include <test/util/logcapture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace init_options_tests {

namespace {

constexpr unsigned ANY{ArgsManager::ANY_VALUE};
constexpr unsigned X{ArgsManager::NEGATION_FORBIDDEN};
constexpr unsigned V{ArgsManager::VALUE_REQUIRED};
constexpr unsigned D{ArgsManager::HELP_DEBUG_ONLY};
constexpr unsigned N{ArgsManager::NETWORK_SPECIFIC};
constexpr unsigned S{ArgsManager::SENSITIVE_VALUE};

const std::string OPTIONS_TITLE{"Options:"};
const std::string CONNECTION_TITLE{"Connection options:"};
const std::string DEBUG_TITLE{"Debugging/Testing options:"};
const std::string CHAIN_TITLE{"Chain selection options:"};
const std::string RELAY_TITLE{"Node relay options:"};
const std::string BLOCK_TITLE{"Block creation options:"};
const std::string RPC_TITLE{"RPC server options:"};
const std::string IPC_TITLE{"IPC interprocess connection options:"};
const std::string WALLET_TITLE{"Wallet options:"};
const std::string WALLET_DEBUG_TITLE{"Wallet debugging/testing options:"};
const std::string STATS_TITLE{"Statistic options:"};

struct InitOptionsRow {
    std::string name; //!< with its argument form, as the help shows it
    std::string title;
    unsigned flags;
};

// The daemon's own options, as registered: everything but what the registrars it calls bring.
const std::vector<InitOptionsRow> INIT_OPTIONS_TABLE{
    // General options.
    {"-version", OPTIONS_TITLE, ANY},
    {"-alertnotify=<cmd>", OPTIONS_TITLE, ANY},
    {"-assumevalid=<hex>", OPTIONS_TITLE, ANY},
    {"-blocksdir=<dir>", OPTIONS_TITLE, ANY},
    {"-blocksxor", OPTIONS_TITLE, ANY},
    {"-blocknotify=<cmd>", OPTIONS_TITLE, ANY},
    {"-blockreconstructionextratxn=<n>", OPTIONS_TITLE, ANY},
    {"-blockreconstructionextratxnsize=<n>", OPTIONS_TITLE, ANY},
    {"-blocksonly", OPTIONS_TITLE, ANY},
    {"-coinstatsindex", OPTIONS_TITLE, ANY},
    {"-conf=<file>", OPTIONS_TITLE, ANY},
    {"-confrw=<file>", OPTIONS_TITLE, ANY},
    {"-vaskpolicy", OPTIONS_TITLE, ANY},
    {"-datadir=<dir>", OPTIONS_TITLE, ANY | X},
    {"-dbbatchsize", OPTIONS_TITLE, ANY | D},
    {"-dbcache=<n>", OPTIONS_TITLE, ANY},
    {"-dbfilesize", OPTIONS_TITLE, ANY | D},
    {"-includeconf=<file>", OPTIONS_TITLE, ANY},
    {"-allowignoredconf", OPTIONS_TITLE, ANY},
    {"-loadblock=<file>", OPTIONS_TITLE, ANY},
    {"-lowmem=<n>", OPTIONS_TITLE, ANY},
    {"-maxmempool=<n>", OPTIONS_TITLE, ANY},
    {"-maxorphantx=<n>", OPTIONS_TITLE, ANY},
    {"-mempoolexpiry=<n>", OPTIONS_TITLE, ANY},
    {"-minimumchainwork=<hex>", OPTIONS_TITLE, ANY | D},
    {"-par=<n>", OPTIONS_TITLE, ANY},
    {"-persistmempool", OPTIONS_TITLE, ANY},
    {"-persistmempoolv1", OPTIONS_TITLE, ANY},
    {"-pid=<file>", OPTIONS_TITLE, ANY},
    {"-prune=<n>", OPTIONS_TITLE, ANY},
    {"-pruneduringinit=<n>", OPTIONS_TITLE, ANY},
    {"-reindex", OPTIONS_TITLE, ANY},
    {"-reindex-chainstate", OPTIONS_TITLE, ANY},
    {"-settings=<file>", OPTIONS_TITLE, ANY},
    {"-softwareexpiry", OPTIONS_TITLE, ANY | D},
    {"-startupnotify=<cmd>", OPTIONS_TITLE, ANY},
    {"-shutdownnotify=<cmd>", OPTIONS_TITLE, ANY},
    {"-txindex", OPTIONS_TITLE, ANY},
    {"-blockfilterindex=<type>", OPTIONS_TITLE, ANY},
    {"-daemon", OPTIONS_TITLE, ANY},
    {"-daemonwait", OPTIONS_TITLE, ANY},
    // Connection options.
    {"-addnode=<ip>", CONNECTION_TITLE, ANY | N},
    {"-asmap=<file>", CONNECTION_TITLE, ANY},
    {"-bantime=<n>", CONNECTION_TITLE, ANY},
    {"-bind=<addr>[:<port>][=onion]", CONNECTION_TITLE, ANY | N},
    {"-cjdnsreachable", CONNECTION_TITLE, ANY},
    {"-connect=<ip>", CONNECTION_TITLE, ANY | N},
    {"-discover", CONNECTION_TITLE, ANY},
    {"-dns", CONNECTION_TITLE, ANY},
    {"-dnsseed", CONNECTION_TITLE, ANY},
    {"-externalip=<ip>", CONNECTION_TITLE, ANY},
    {"-feefilter", CONNECTION_TITLE, ANY | D},
    {"-fixedseeds", CONNECTION_TITLE, ANY},
    {"-forcednsseed", CONNECTION_TITLE, ANY},
    {"-listen", CONNECTION_TITLE, ANY},
    {"-listenonion", CONNECTION_TITLE, ANY},
    {"-maxconnections=<n>", CONNECTION_TITLE, ANY},
    {"-maxstaleoutbound=<n>", CONNECTION_TITLE, ANY},
    {"-maxreceivebuffer=<n>", CONNECTION_TITLE, ANY},
    {"-maxsendbuffer=<n>", CONNECTION_TITLE, ANY},
    {"-maxuploadtarget=<n>", CONNECTION_TITLE, ANY},
    {"-onion=<ip:port|path>", CONNECTION_TITLE, ANY},
    {"-i2psam=<ip:port>", CONNECTION_TITLE, ANY},
    {"-i2pacceptincoming", CONNECTION_TITLE, ANY},
    {"-onlynet=<net>", CONNECTION_TITLE, ANY},
    {"-v2onlyclearnet", CONNECTION_TITLE, ANY | D},
    {"-peerbloomfilters", CONNECTION_TITLE, ANY},
    {"-peerblockfilters", CONNECTION_TITLE, ANY},
    {"-txreconciliation", CONNECTION_TITLE, ANY | D},
    {"-port=<port>", CONNECTION_TITLE, ANY | N},
    {"-proxy=<ip>[:<port>]|unix:<path>[=<network>]", CONNECTION_TITLE, ANY | V},
    {"-proxyrandomize", CONNECTION_TITLE, ANY},
    {"-seednode=<ip>", CONNECTION_TITLE, ANY},
    {"-networkactive", CONNECTION_TITLE, ANY},
    {"-timeout=<n>", CONNECTION_TITLE, ANY},
    {"-peertimeout=<n>", CONNECTION_TITLE, ANY | D},
    {"-torcontrol=<ip>:<port>", CONNECTION_TITLE, ANY},
    {"-torexecute=<command>", CONNECTION_TITLE, ANY},
    {"-torpassword=<pass>", CONNECTION_TITLE, ANY | S},
    {"-natpmp", CONNECTION_TITLE, ANY},
    {"-whitebind=<[permissions@]addr>", CONNECTION_TITLE, ANY},
    {"-whitelist=<[permissions@]IP address or network>", CONNECTION_TITLE, ANY},
    {"-uaappend=<uafragment>", CONNECTION_TITLE, ANY},
    {"-uacomment=<cmt>", CONNECTION_TITLE, ANY},
    {"-uaspoof=<ua>", CONNECTION_TITLE, ANY | D},
    // Relay policy options.
    {"-acceptnonstddatacarrier", RELAY_TITLE, ANY},
    {"-acceptnonstdtxn", RELAY_TITLE, ANY},
    {"-acceptunknownwitness", RELAY_TITLE, ANY},
    {"-incrementalrelayfee=<amt>", RELAY_TITLE, ANY | D},
    {"-dustrelayfee=<amt>", RELAY_TITLE, ANY},
    {"-dustdynamic=off|[<multiplier>*]target:<blocks>|[<multiplier>*]mempool:<kvB>", RELAY_TITLE, ANY},
    {"-bytespersigop", RELAY_TITLE, ANY},
    {"-bytespersigopstrict", RELAY_TITLE, ANY},
    {"-datacarrier", RELAY_TITLE, ANY},
    {"-datacarriercost", RELAY_TITLE, ANY},
    {"-datacarrierfullcount", RELAY_TITLE, ANY | D},
    {"-datacarriersize", RELAY_TITLE, ANY},
    {"-maxscriptsize", RELAY_TITLE, ANY},
    {"-maxtxlegacysigops", RELAY_TITLE, ANY},
    {"-mempoolfullrbf", RELAY_TITLE, ANY},
    {"-mempoolreplacement", RELAY_TITLE, ANY},
    {"-mempooltruc", RELAY_TITLE, ANY},
    {"-permitbareanchor", RELAY_TITLE, ANY},
    {"-permitbaredatacarrier", RELAY_TITLE, ANY},
    {"-permitbarepubkey", RELAY_TITLE, ANY},
    {"-permitbaremultisig", RELAY_TITLE, ANY},
    {"-permitephemeral=<options>", RELAY_TITLE, ANY},
    {"-minrelaycoinblocks=<n>", RELAY_TITLE, ANY},
    {"-minrelaymaturity=<n>", RELAY_TITLE, ANY},
    {"-minrelaytxfee=<amt>", RELAY_TITLE, ANY},
    {"-rejectparasites", RELAY_TITLE, ANY},
    {"-rejecttokens", RELAY_TITLE, ANY},
    {"-subdustfeepenalty", RELAY_TITLE, ANY},
    {"-spkreuse=<policy>", RELAY_TITLE, ANY},
    {"-whitelistforcerelay", RELAY_TITLE, ANY},
    {"-whitelistrelay", RELAY_TITLE, ANY},
    // Block creation options.
    {"-blockmaxsize=<n>", BLOCK_TITLE, ANY},
    {"-blockmaxweight=<n>", BLOCK_TITLE, ANY},
    {"-blockreservedweight=<n>", BLOCK_TITLE, ANY},
    {"-blockmintxfee=<amt>", BLOCK_TITLE, ANY},
    {"-blockprioritysize=<n>", BLOCK_TITLE, ANY},
    {"-blockversion=<n>", BLOCK_TITLE, ANY | D},
    // Debugging and testing options.
    {"-help-debug", DEBUG_TITLE, ANY},
    {"-fastprune", DEBUG_TITLE, ANY | D},
    {"-checkblocks=<n>", DEBUG_TITLE, ANY | D},
    {"-checklevel=<n>", DEBUG_TITLE, ANY | D},
    {"-checkblockindex", DEBUG_TITLE, ANY | D},
    {"-checkaddrman=<n>", DEBUG_TITLE, ANY | D},
    {"-checkmempool=<n>", DEBUG_TITLE, ANY | D},
    {"-checkpoints", DEBUG_TITLE, ANY | D},
    {"-deprecatedrpc=<method>", DEBUG_TITLE, ANY | D},
    {"-stopafterblockimport", DEBUG_TITLE, ANY | D},
    {"-stopatheight", DEBUG_TITLE, ANY | D},
    {"-limitancestorcount=<n>", DEBUG_TITLE, ANY | D},
    {"-limitancestorsize=<n>", DEBUG_TITLE, ANY | D},
    {"-limitdescendantcount=<n>", DEBUG_TITLE, ANY | D},
    {"-limitdescendantsize=<n>", DEBUG_TITLE, ANY | D},
    {"-test=<option>", DEBUG_TITLE, ANY | D},
    {"-capturemessages", DEBUG_TITLE, ANY | D},
    {"-mocktime=<n>", DEBUG_TITLE, ANY | D},
    {"-maxsigcachesize=<n>", DEBUG_TITLE, ANY | D},
    {"-maxtipage=<n>", DEBUG_TITLE, ANY | D},
    {"-printpriority", DEBUG_TITLE, ANY | D},
    {"-acceptstalefeeestimates", DEBUG_TITLE, ANY | D},
    // Chain selection.
    {"-consensusrules=<rules>", CHAIN_TITLE, ANY},
    // RPC server options.
    {"-rest", RPC_TITLE, ANY},
    {"-rpcallowip=<ip>", RPC_TITLE, ANY},
    {"-rpcauth=<userpw>[:wallet]", RPC_TITLE, ANY | S},
    {"-rpcauthfile=<userpw>", RPC_TITLE, ANY},
    {"-rpcbind=<addr>[:port]", RPC_TITLE, ANY | N},
    {"-rpcdoccheck", RPC_TITLE, ANY | D},
    {"-rpccookiefile=<loc>", RPC_TITLE, ANY},
    {"-rpccookieperms=<readable-by>", RPC_TITLE, ANY},
    {"-rpcpassword=<pw>", RPC_TITLE, ANY | S},
    {"-rpcport=<port>", RPC_TITLE, ANY | N},
    {"-rpcservertimeout=<n>", RPC_TITLE, ANY | D},
    {"-rpcthreads=<n>", RPC_TITLE, ANY},
    {"-rpcuser=<user>", RPC_TITLE, ANY | S},
    {"-rpcwhitelist=<whitelist>", RPC_TITLE, ANY},
    {"-rpcwhitelistdefault", RPC_TITLE, ANY},
    {"-rpcworkqueue=<n>", RPC_TITLE, ANY | D},
    {"-server", RPC_TITLE, ANY},
};

const std::vector<std::string> INIT_OPTIONS_HIDDEN{
    "-dbcrashratio", "-forcecompactdb", "-choosedatadir", "-lang", "-min", "-resetguisettings", "-splash",
    "-uiplatform", "-upnp", "-zmqpubhashblock", "-zmqpubhashtx", "-zmqpubhashwallettx", "-zmqpubrawblock",
    "-zmqpubrawtx", "-zmqpubrawwallettx", "-zmqpubsequence", "-zmqpubhashblockhwm", "-zmqpubhashtxhwm",
    "-zmqpubhashwallettxhwm", "-zmqpubrawblockhwm", "-zmqpubrawtxhwm", "-zmqpubrawwallettxhwm",
    "-zmqpubsequencehwm"};

//! One listed option: the line naming it and its help paragraph unwrapped.
struct InitOptionsEntry {
    std::string option;
    std::string help;
};

struct InitOptionsSection {
    std::string title;
    std::vector<InitOptionsEntry> entries;
};

//! Splits the help output back into titles, option lines and help texts; a wrapped help paragraph
//! is joined again at the spaces it was broken at.
std::vector<InitOptionsSection> InitOptionsParseHelp(const std::string& text)
{
    std::vector<InitOptionsSection> sections;
    std::istringstream in{text};
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line.rfind("       ", 0) == 0) {
            std::string& help{sections.back().entries.back().help};
            if (!help.empty()) help += ' ';
            help += line.substr(7);
        } else if (line.rfind("  ", 0) == 0) {
            sections.back().entries.push_back({line.substr(2), ""});
        } else {
            sections.push_back({line, {}});
        }
    }
    return sections;
}

std::string InitOptionsName(const std::string& option) { return option.substr(0, option.find('=')); }

//! Parses the command line into `args`; the error text, empty on success.
std::string InitOptionsParse(ArgsManager& args, std::vector<std::string> words)
{
    words.insert(words.begin(), "tarnwickd");
    std::vector<const char*> argv;
    for (const auto& word : words) argv.push_back(word.c_str());
    std::string error;
    const bool ok{args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)};
    EXPECT_EQ(ok, error.empty()) << error;
    return ok ? std::string{} : error;
}

std::vector<InitOptionsSection> InitOptionsHelp(ArgsManager& args, bool debug)
{
    EXPECT_EQ(InitOptionsParse(args, debug ? std::vector<std::string>{"-help-debug"} : std::vector<std::string>{}), "");
    return InitOptionsParseHelp(args.HelpMessage());
}

//! The daemon's option table. Registration also puts the statistics options on the process-wide
//! manager, which allows one registration per process: the tests share this one.
ArgsManager& InitOptionsDaemonArgs()
{
    static ArgsManager args;
    static const bool registered{(RegisterDaemonOptions(args, /*ipc_listen_allowed=*/false), true)};
    (void)registered;
    return args;
}

//! What the registrars the daemon calls register on their own (statistics options excepted), and
//! -help-debug so that the debugging help can be asked for.
ArgsManager& InitOptionsRegistrarArgs()
{
    static ArgsManager args;
    static const bool registered{[] {
        RegisterHelpOptions(args);
        args.AddArg("-help-debug", "", ANY, OptionsCategory::DEBUG_TESTING);
        init::RegisterLoggingOptions(args);
        RegisterChainSelectionOptions(args);
        g_wallet_init_interface.AddWalletOptions(args);
        return true;
    }()};
    (void)registered;
    return args;
}

//! Every listed option line (with its section title) of a help output.
std::map<std::string, std::pair<std::string, std::string>> InitOptionsByName(const std::vector<InitOptionsSection>& help)
{
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& section : help) {
        for (const auto& entry : section.entries) {
            EXPECT_TRUE(out.emplace(InitOptionsName(entry.option), std::make_pair(section.title, entry.option)).second) << entry.option;
        }
    }
    return out;
}

std::string InitOptionsHelpText(const std::vector<InitOptionsSection>& help, const std::string& name)
{
    for (const auto& section : help) {
        for (const auto& entry : section.entries) {
            if (InitOptionsName(entry.option) == name) return entry.help;
        }
    }
    ADD_FAILURE() << name << " is not listed";
    return "";
}

bool InitOptionsIsStats(const std::string& name) { return name == "-statsenable" || name == "-statsmaxmemorytarget"; }

//! Registers with IPC listening allowed: -ipcbind is then accepted and listed under its own heading.
bool InitOptionsIpcRegistrationOk()
{
    ArgsManager args;
    RegisterDaemonOptions(args, /*ipc_listen_allowed=*/true);
    const char* argv[]{"tarnwickd", "-help-debug", "-ipcbind=unix"};
    std::string error;
    if (!args.ParseCommandLine(3, argv, error)) return false;
    const auto help{InitOptionsParseHelp(args.HelpMessage())};
    const auto it{std::find_if(help.begin(), help.end(), [](const auto& s) { return s.title == IPC_TITLE; })};
    return args.GetArgFlags("-ipcbind") == ANY && it != help.end() && it->entries.size() == 1 &&
           it->entries[0].option == "-ipcbind=<address>" && args.GetString("-ipcbind", "") == "unix";
}

} // namespace

TEST(InitOptionsTest, EveryOwnOptionWithFormCategoryAndFlags)
{
    ArgsManager& args{InitOptionsDaemonArgs()};
    const auto listed{InitOptionsByName(InitOptionsHelp(args, /*debug=*/true))};
    const auto registrars{InitOptionsByName(InitOptionsHelp(InitOptionsRegistrarArgs(), /*debug=*/true))};

    std::set<std::string> own;
    for (const auto& row : INIT_OPTIONS_TABLE) {
        const std::string name{InitOptionsName(row.name)};
        EXPECT_TRUE(own.insert(name).second) << "table lists " << name << " twice";
        const auto it{listed.find(name)};
        ASSERT_NE(it, listed.end()) << name;
        EXPECT_EQ(it->second.first, row.title) << name;
        EXPECT_EQ(it->second.second, row.name);
        EXPECT_EQ(args.GetArgFlags(name), row.flags) << name;
        EXPECT_TRUE(name == "-help-debug" || !registrars.contains(name)) << name << " belongs to a registrar";
    }
    // Nothing listed beyond the table but what the registrars bring.
    for (const auto& [name, where] : listed) {
        if (own.contains(name) || InitOptionsIsStats(name)) continue;
        const auto it{registrars.find(name)};
        ASSERT_NE(it, registrars.end()) << "unexpected option " << where.second;
        EXPECT_EQ(it->second, where) << name;
    }
    EXPECT_EQ(own.size(), 162U);
    EXPECT_FALSE(args.GetArgFlags("-ipcbind"));
}

TEST(InitOptionsTest, HiddenNamesAcceptedAndNeverListed)
{
    ArgsManager& args{InitOptionsDaemonArgs()};
    std::string help_text{args.HelpMessage()};
    ASSERT_EQ(InitOptionsParse(args, {"-help-debug"}), "");
    help_text += args.HelpMessage();
    const auto registrars_hidden = [](const std::string& name) { return name == "-h" || name == "-?"; };
    EXPECT_EQ(INIT_OPTIONS_HIDDEN.size(), 23U);
    for (const std::string& name : INIT_OPTIONS_HIDDEN) {
        EXPECT_EQ(args.GetArgFlags(name), ANY) << name;
        EXPECT_EQ(help_text.find("  " + name + "\n"), std::string::npos) << name;
        EXPECT_EQ(help_text.find("  " + name + "="), std::string::npos) << name;
        EXPECT_EQ(InitOptionsParse(args, {name + "=1"}), "") << name;
        EXPECT_FALSE(registrars_hidden(name));
    }
    EXPECT_EQ(InitOptionsParse(args, {"-upnp=1", "-zmqpubrawtx=tcp-address", "-lang=de"}), "");
    EXPECT_EQ(args.GetString("-zmqpubrawtx", ""), "tcp-address");
    EXPECT_TRUE(args.GetBool("-upnp", false));
}

TEST(InitOptionsTest, HelpCategoriesInOrderAndNamesSorted)
{
    ArgsManager& args{InitOptionsDaemonArgs()};
    const bool stats_here{args.GetArgFlags("-statsenable").has_value()};
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "-help-debug" : "-help");
        const auto help{InitOptionsHelp(args, debug)};
        std::vector<std::string> titles;
        for (const auto& section : help) titles.push_back(section.title);
        std::vector<std::string> expected{OPTIONS_TITLE, CONNECTION_TITLE, WALLET_TITLE, DEBUG_TITLE, CHAIN_TITLE,
                                          RELAY_TITLE, BLOCK_TITLE, RPC_TITLE};
        // The wallet's debugging heading only with -help-debug.
        if (debug) expected.insert(expected.begin() + 3, WALLET_DEBUG_TITLE);
        if (stats_here) expected.push_back(STATS_TITLE);
        // No ZeroMQ or IPC heading while nothing registers such options.
        EXPECT_EQ(titles, expected);
        for (const auto& section : help) {
            for (size_t i = 1; i < section.entries.size(); ++i) {
                EXPECT_LT(InitOptionsName(section.entries[i - 1].option), InitOptionsName(section.entries[i].option))
                    << section.title;
            }
        }
        // Listed last-registered, yet sorted before -datadir.
        const auto& general{help.front().entries};
        const auto position = [&](const std::string& name) {
            return std::find_if(general.begin(), general.end(), [&](const auto& e) { return InitOptionsName(e.option) == name; }) - general.begin();
        };
        EXPECT_LT(position("-daemon"), position("-daemonwait"));
        EXPECT_LT(position("-daemonwait"), position("-datadir"));
        EXPECT_LT(position("-datadir"), static_cast<long>(general.size()));
    }
}

TEST(InitOptionsTest, DebugOnlyOptionsNeedHelpDebug)
{
    ArgsManager& args{InitOptionsDaemonArgs()};
    const auto plain{InitOptionsByName(InitOptionsHelp(args, /*debug=*/false))};
    for (const auto& row : INIT_OPTIONS_TABLE) {
        EXPECT_EQ(plain.contains(InitOptionsName(row.name)), (row.flags & D) == 0) << row.name;
    }
    // Without -help-debug, the debugging heading holds -help-debug and the logging options that
    // are not debug-only.
    std::set<std::string> expected{"-help-debug"};
    for (const auto& section : InitOptionsHelp(InitOptionsRegistrarArgs(), /*debug=*/false)) {
        if (section.title != DEBUG_TITLE) continue;
        for (const auto& entry : section.entries) expected.insert(InitOptionsName(entry.option));
    }
    std::set<std::string> listed;
    for (const auto& section : InitOptionsHelp(args, /*debug=*/false)) {
        if (section.title != DEBUG_TITLE) continue;
        for (const auto& entry : section.entries) listed.insert(InitOptionsName(entry.option));
    }
    EXPECT_EQ(listed, expected);
    EXPECT_FALSE(listed.contains("-loglevel"));
}

TEST(InitOptionsTest, QuotedHelpTexts)
{
    const auto help{InitOptionsHelp(InitOptionsDaemonArgs(), /*debug=*/true)};
    const std::vector<std::pair<std::string, std::string>> cases{
        {"-port", "Listen for connections on <port> (default: 53333, testnet3: 35333, testnet4: 45333, signet: 26333, regtest: 25444). Not relevant for I2P (see doc/i2p.md). If set to a value x, the default onion listening port will be set to x+1."},
        {"-bind", "Bind to given address and always listen on it (default: 0.0.0.0). Use [host]:port notation for IPv6. Append =onion to tag any incoming connections to that address and port as incoming Tor connections (default: 127.0.0.1:53334=onion, testnet3: 127.0.0.1:35334=onion, testnet4: 127.0.0.1:45334=onion, signet: 127.0.0.1:26334=onion, regtest: 127.0.0.1:25445=onion)"},
        {"-rpcport", "Listen for JSON-RPC connections on <port> (default: 53332, testnet3: 35332, testnet4: 45332, signet: 26332, regtest: 25443)"},
        {"-checkblockindex", "Do a consistency check for the block tree, chainstate, and other validation data structures every <n> operations. Use 0 to disable. (default: 0, regtest: 1)"},
        {"-checkmempool", "Run mempool consistency checks every <n> transactions. Use 0 to disable. (default: 0, regtest: 1)"},
        {"-dustrelayfee", "Fee rate (in COIN/kvB) used to define dust, the value of an output such that it will cost more than its value in fees at this fee rate to spend it. (default: 0.0000025)"},
        {"-minrelaytxfee", "Fees (in COIN/kvB) smaller than this are considered zero fee for relaying, mining and transaction creation (default: 0.00)"},
        {"-blockmintxfee", "Set lowest fee rate (in COIN/kvB) for transactions to be included in block creation. (default: 0.00)"},
        {"-incrementalrelayfee", "Fee rate (in COIN/kvB) used to define cost of relay, used for mempool limiting and replacement policy. (default: 0.00001)"},
        {"-dustdynamic", "Automatically raise dustrelayfee based on either the expected fee to be mined within <blocks> blocks, or to be within the best <kvB> kvB of this node's mempool. If unspecified, multiplier is 3. (default: off)"},
        {"-datacarriercost", "Treat extra data in transactions as at least N vbytes per actual byte (default: 1)"},
        {"-datacarrier", "User OP_RETURN outputs are always rejected."},
        {"-datacarriersize", "Maximum size of data in data carrier transactions we relay and mine, in bytes (maximum 38, default: 38)"},
        {"-acceptnonstdtxn", "Relay and mine \"non-standard\" transactions (default: 0)"},
        {"-acceptstalefeeestimates", "Read fee estimates even if they are stale (regtest only; default: 0) fee estimates are considered stale if they are 60 hours old"},
        {"-blockmaxsize", "Set maximum block size in bytes (default: 87841638446235)"},
        {"-blockmaxweight", "Set maximum VEP141 block weight (default: 2400000)"},
        {"-blockreservedweight", "Reserve space for the fixed-size block header plus the largest coinbase transaction the mining software may add to the block. (default: 8000)."},
        {"-minrelaycoinblocks", "Minimum \"coin blocks\" (measured in native token per block) that a transaction must be spending to be relayed (default: 0)"},
        {"-mempoolreplacement", "Set to 0 to disable RBF entirely, \"fee,optin\" to honour RBF opt-out signal, or \"fee,-optin\" to always RBF aka full RBF (default: fee,-optin)"},
        {"-printpriority", "Log transaction priority and fee rate in COIN/kvB when mining blocks (default: 0)"},
        {"-checklevel", "How thorough the block verification of -checkblocks is: level 0 reads the blocks from disk, level 1 verifies block validity, level 2 verifies undo data, level 3 checks disconnection of tip blocks, level 4 tries to reconnect the blocks, each level includes the checks of the previous levels (0-4, default: 3)"},
        {"-checkpoints", "Enable rejection of any forks from the known historical chain until block 0 (default: 1)"},
        {"-consensusrules", "Enforce the specified consensus rules (default: none)."},
        {"-limitdescendantsize", "Do not accept transactions if any ancestor would have more than <n> kilobytes of in-mempool descendants (default: 598)."},
        {"-test", "Pass a test-only option. Options include : addrman (use deterministic addrman), reindex_after_failure_noninteractive_yes (When asked for a reindex after failure interactively, simulate as-if answered with 'yes'), vep94 (enforce VEP94 consensus rules)."},
        {"-mocktime", "Replace actual time with UNIX epoch time (default: 0)"},
        {"-rpccookieperms", "Set permissions on the RPC auth cookie file so that it is readable by [owner|group|all] (default: owner [via umask 0077])"},
        {"-rpcauthfile", "A file with a single lines with same format as rpcauth. This option can be specified multiple times"},
        {"-proxy", "Connect through SOCKS5 proxy, set -noproxy to disable. May be a local file path prefixed with 'unix:' if the proxy supports it. Could end in =network to set the proxy only for that network. The network can be any of ipv4, ipv6, tor or cjdns. (default: disabled)"},
        {"-onlynet", "Make automatic outbound connections only to network <net> (ipv4, ipv6, onion, i2p, cjdns). Inbound and manual connections are not affected by this option. It can be specified multiple times to allow multiple networks."},
        {"-whitebind", "Bind to the given address and add permission flags to the peers connecting to it. Use [host]:port notation for IPv6. Allowed permissions: bloomfilter (allow requesting VEP37 filtered blocks and transactions), blockfilters (serve compact block filters to peers per VEP157), noban (do not ban for misbehavior; implies download), forcerelay (relay transactions that are already in the mempool; implies relay), relay (relay even in -blocksonly mode, and unlimited transaction announcements), mempool (allow requesting VEP35 mempool contents), download (allow getheaders during IBD, no disconnect after maxuploadtarget limit), addr (responses to GETADDR avoid hitting the cache and contain random records with the most up-to-date info), forceinbound (when connections are full, attempt to evict a random unprotected inbound peer to open a slot; implies noban). Specify multiple permissions separated by commas (default: download,noban,mempool,relay). Can be specified multiple times."},
        {"-torcontrol", "Tor control host and port to use if onion listening enabled (default: 127.0.0.1:9051). If no port is specified, the default port of 9051 will be used."},
        {"-torexecute", "Tor command to use if not already running (default: tor)"},
        {"-uaspoof", "Replace entire user agent string with custom identifier (should be formatted '/Name:Version/Name:Version/.../' as specified in VEP 14)"},
        {"-natpmp", "Use PCP or NAT-PMP to map the listening port (default: 1)"},
        {"-maxuploadtarget", "Tries to keep outbound traffic under the given target per 24h. Limit does not apply to peers with 'download' permission or blocks created within past week. 0 = no limit (default: 0M). Optional suffix units [k|K|m|M|g|G|t|T] (default: M). Lowercase is 1000 base while uppercase is 1024 base"},
        {"-peerbloomfilters", "Support filtering of blocks and transactions with bloom filters (default: localhost only)"},
        {"-maxstaleoutbound", "Tolerate at most <n> automatic outbound connections to peers running stale consensus rules (maximum: 10, default: 8). These are additional to the automatic outbound target but count within the -maxconnections limit. This limit does not apply to connections manually added via -addnode or the addnode RPC. Connections to full nodes will still be sought and preferred over stale ones."},
        {"-softwareexpiry", "Stop working after this POSIX timestamp (default: 1857151480)"},
        {"-lowmem", "If system available memory falls below <n> MiB, flush caches (0 to disable, default: 0)"},
        {"-confrw", "Specify read/write configuration file. Relative paths will be prefixed by the network-specific datadir location (default: tarnwick_rw.conf)"},
        {"-settings", "Specify path to dynamic settings data file. Can be disabled with -nosettings. File is written at runtime and not meant to be edited by users (use tarnwick.conf instead for custom settings). Relative paths will be prefixed by datadir location. (default: settings.json)"},
        {"-dbcache", "Maximum database cache size <n> MiB (minimum 4, default is platform dependent, between 100 and 2048). Make sure you have enough RAM. In addition, unused memory allocated to the mempool is shared with this cache (see -maxmempool)."},
        {"-blockfilterindex", "Maintain an index of compact filters by block (default: 0, values: basic, v0). If <type> is not supplied or if <type> = 1, certain indexes are enabled (currently just basic)."},
        {"-blockreconstructionextratxnsize", "Upper limit of memory usage (in megabytes) for keeping extra transactions in memory for compact block reconstructions (default: 10)"},
        {"-pruneduringinit", "Temporarily adjusts the -prune setting until initial sync completes. Ignored if pruning is disabled. (default: -1 = same value as -prune)"},
        {"-rejecttokens", "Refuse to relay or mine overlay token/asset protocols (Counterparty, OLGA, and similar), not native COIN tokens (default: 1)"},
        {"-permitephemeral", "Relay transaction packages that include ephemeral outputs defined by comma-separated options (prefix each by '-' to force off): \"anchor\" to allow minimal anyone-can-spend anchors, \"send\" to allow ordinary output types to be considered ephemeral, and \"dust\" to allow for dust-amount outputs rather than strictly zero-value (default: anchor,-send,-dust)"},
        {"-uaappend", "Append literal string to the user agent string (should only be used for software embedding)"},
        {"-asmap", "Specify asn mapping used for bucketing of the peers (default: ip_asn.map). Relative paths will be prefixed by the net-specific datadir location."},
        {"-bantime", "Default duration (in seconds) of manually configured bans (default: 86400)"},
        {"-txreconciliation", "Enable transaction reconciliations per VEP 330 (default: 0)"},
        {"-stopatheight", "Stop running after reaching the given height in the main chain (default: 0). Blocks after target height may be processed during shutdown."},
        {"-alertnotify", "Execute command when an alert is raised (%s in cmd is replaced by message)"},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_EQ(InitOptionsHelpText(help, name), text) << name;
    }
}

TEST(InitOptionsTest, DefaultsShownInOwnWording)
{
    // Options whose wording is free: the default each shows is not.
    const auto help{InitOptionsHelp(InitOptionsDaemonArgs(), /*debug=*/true)};
    const std::vector<std::pair<std::string, std::string>> cases{
        {"-blocksxor", "(default: 1)"}, {"-blockreconstructionextratxn", "(default: 32768)"},
        {"-blocksonly", "(default: 0)"}, {"-coinstatsindex", "(default: 0)"},
        {"-conf", "(default: tarnwick.conf)"}, {"-vaskpolicy", "(default: 0)"},
        {"-dbbatchsize", "(default: 67108864)"}, {"-dbfilesize", "(1 to 1024, default: 64)"},
        {"-maxmempool", "(default: 300)"}, {"-maxorphantx", "(default: 100)"}, {"-mempoolexpiry", "(default: 336)"},
        {"-par", "up to 15;"}, {"-par", "default: 0)"}, {"-persistmempool", "(default: 1)"},
        {"-persistmempoolv1", "(default: 0)"}, {"-pid", "(default: tarnwickd.pid)"}, {"-prune", "550 or more"},
        {"-txindex", "(default: 0)"}, {"-daemon", "(default: 0)"}, {"-daemonwait", "(default: 0)"},
        {"-allowignoredconf", "tarnwick.conf"},
        {"-addnode", "limited to 8"},
        {"-cjdnsreachable", "(default: 0)"}, {"-dns", "(default: 1)"}, {"-dnsseed", "(default: 1 unless -connect"},
        {"-discover", "(default: 1 when listening and no -externalip or -proxy)"},
        {"-listen", "(default: 1 if no -proxy, -connect or -maxconnections=0)"},
        {"-feefilter", "(default: 1)"}, {"-fixedseeds", "(default: 1)"}, {"-forcednsseed", "(default: 0)"},
        {"-listenonion", "(default: 1)"}, {"-maxconnections", "(default: 125)"}, {"-maxconnections", "limit of 8"},
        {"-maxreceivebuffer", "(default: 5000)"}, {"-maxsendbuffer", "(default: 1000)"},
        {"-onion", "(default: -proxy)"}, {"-i2psam", "(default: none)"}, {"-i2pacceptincoming", "(default: 1)"},
        {"-peerblockfilters", "(default: 0)"},
        {"-proxyrandomize", "(default: 1)"}, {"-networkactive", "(default: 1)"},
        {"-timeout", "(minimum: 1, default: 5000)"}, {"-peertimeout", "(minimum: 1, default: 60)"},
        {"-torpassword", "(default: empty)"},
        {"-checkblocks", "(default: 6, 0 = all)"}, {"-checkaddrman", "(default: 0)"},
        {"-stopafterblockimport", "(default: 0)"},
        {"-limitancestorcount", "(default: 25)"}, {"-limitancestorsize", "(default: 598)"},
        {"-limitdescendantcount", "(default: 25)"}, {"-maxsigcachesize", "(default: 32)"},
        {"-maxtipage", "(default: 86400)"},
        {"-acceptunknownwitness", "(default: 1)"}, {"-bytespersigop", "(default: 20)"},
        {"-bytespersigopstrict", "(default: 20)"}, {"-datacarrierfullcount", "(default: 1)"},
        {"-maxscriptsize", "(default: 1650)"}, {"-maxtxlegacysigops", "(default: 2500)"},
        {"-mempoolfullrbf", "(default: 1)"}, {"-mempooltruc", "(default: accept)"},
        {"-permitbareanchor", "(default: 1)"}, {"-permitbaredatacarrier", "(default: 0)"},
        {"-permitbarepubkey", "(default: 0)"}, {"-permitbaremultisig", "(default: 0)"},
        {"-minrelaymaturity", "(default: 0)"}, {"-rejectparasites", "(default: 1)"},
        {"-subdustfeepenalty", "(default: 1)"}, {"-spkreuse", "(default: allow)"},
        {"-whitelistforcerelay", "(default: 0)"}, {"-whitelistrelay", "(default: 1)"},
        {"-blockprioritysize", "(default: 100000)"},
        {"-rest", "(default: 0)"}, {"-rpcdoccheck", "(default: 0)"}, {"-rpcservertimeout", "(default: 30)"},
        {"-rpcthreads", "(default: 16)"}, {"-rpcworkqueue", "(default: 64)"}, {"-rpccookiefile", "(default: data dir)"},
        {"-blocksdir", "(default: <datadir>)"},
    };
    for (const auto& [name, fragment] : cases) {
        const std::string text{InitOptionsHelpText(help, name)};
        EXPECT_NE(text.find(fragment), std::string::npos) << name << ": " << text;
    }
}

TEST(InitOptionsTest, PerNetworkHashesListFourNetworks)
{
    const auto help{InitOptionsHelp(InitOptionsDaemonArgs(), /*debug=*/true)};
    for (const std::string name : {"-assumevalid", "-minimumchainwork"}) {
        const std::string text{InitOptionsHelpText(help, name)};
        size_t pos{text.find("default: ")};
        ASSERT_NE(pos, std::string::npos) << name;
        for (const std::string label : {"default: ", ", testnet3: ", ", testnet4: ", ", signet: "}) {
            ASSERT_EQ(text.compare(pos, label.size(), label), 0) << name << " at " << label;
            pos += label.size();
            const std::string hex{text.substr(pos, 64)};
            EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << name << ": " << hex;
            pos += 64;
        }
        EXPECT_EQ(text.substr(pos), ")") << name;
        EXPECT_EQ(text.find("regtest"), std::string::npos) << name;
    }
}

TEST(InitOptionsTest, ParsingOfFlaggedAndUnregisteredNames)
{
    ArgsManager& args{InitOptionsDaemonArgs()};
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"-nodatadir"}, "Negating of -datadir is meaningless and therefore forbidden"},
        {{"-datadir=/tmp/x"}, ""},
        {{"-proxy"}, "Can not set -proxy with no value. Please specify value with -proxy=value."},
        {{"-noproxy"}, ""},
        {{"-proxy=127.0.0.1:9050"}, ""},
        {{"-dbbatchsize=1000"}, ""},
        {{"-ipcbind=unix"}, "Invalid parameter -ipcbind=unix"},
        {{"-upnp=1", "-zmqpubrawtx=tcp-address"}, ""},
        {{"-nohelp"}, "Negating of -help is meaningless and therefore forbidden"},
    };
    for (const auto& [words, error] : cases) {
        EXPECT_EQ(InitOptionsParse(args, words), error) << words.front();
    }
    ASSERT_EQ(InitOptionsParse(args, {"-dbbatchsize=1000"}), "");
    EXPECT_EQ(args.GetInt("-dbbatchsize", 0), 1000);
}

TEST(InitOptionsTest, SecretsLoggedMasked)
{
    ArgsManager& args{InitOptionsDaemonArgs()};
    ASSERT_EQ(InitOptionsParse(args, {"-rpcpassword=hunter2", "-torpassword=opensesame", "-rpcuser=alice",
                                      "-rpcauth=alice:salt$hash", "-rpcport=1234"}),
              "");
    LogCapture log;
    args.LogArgs();
    const std::string text{log.Text()};
    for (const std::string name : {"rpcpassword", "torpassword", "rpcuser", "rpcauth"}) {
        EXPECT_NE(text.find("Command-line arg: " + name + "=****"), std::string::npos) << name;
    }
    for (const std::string secret : {"hunter2", "opensesame", "alice", "salt$hash"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(text.find("Command-line arg: rpcport=\"1234\""), std::string::npos);
}

TEST(InitOptionsTest, StatisticsOptionsRegistered)
{
    ArgsManager& args{InitOptionsDaemonArgs()};
    // The statistics register on the process-wide manager, or on the one given: either way once.
    ArgsManager& holder{args.GetArgFlags("-statsenable") ? args : g_args_manager};
    EXPECT_EQ(holder.GetArgFlags("-statsenable"), ANY);
    EXPECT_EQ(holder.GetArgFlags("-statsmaxmemorytarget"), ANY);
    const auto help{InitOptionsHelp(holder, /*debug=*/false)};
    const auto it{std::find_if(help.begin(), help.end(), [](const auto& s) { return s.title == STATS_TITLE; })};
    ASSERT_NE(it, help.end());
    ASSERT_EQ(it->entries.size(), 2U);
    EXPECT_EQ(it->entries[0].option, "-statsenable");
    EXPECT_EQ(it->entries[0].help, "Enable statistics (default: 1 for GUI, 0 otherwise)");
    EXPECT_EQ(it->entries[1].option, "-statsmaxmemorytarget=<n>");
    EXPECT_EQ(it->entries[1].help, "Set the memory limit target for statistics in bytes (default: 10485760)");
}

TEST(InitOptionsDeathTest, IpcBindOnlyWhenListeningAllowed)
{
    // A registration of its own, in a fresh child process: the statistics options may go to the
    // process-wide manager, which takes them once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(InitOptionsIpcRegistrationOk() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(InitOptionsTest, NetworkParametersReleasedWhenRegistrationThrows)
{
    // The signet parameters refuse this value after main, testnet3 and testnet4 are built; the
    // exception reaches the caller before the statistics options are registered anywhere, and the
    // leak checker of the sanitizer build sees anything left behind.
    ArgsManager args;
    args.ForceSetting("-signetchallenge", "not hex");
    try {
        RegisterDaemonOptions(args, /*ipc_listen_allowed=*/false);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, "-signetchallenge must be hex, not 'not hex'.");
    }
    // The registrars of the steps before it did run.
    EXPECT_TRUE(args.GetArgFlags("-help-debug").has_value());
    EXPECT_FALSE(args.GetArgFlags("-version").has_value());
}

TEST(InitOptionsTest, WalletHook)
{
    // The programs link the wallet: its hook answers, and registers the wallet's own rows.
    EXPECT_TRUE(g_wallet_init_interface.HasWalletSupport());
    EXPECT_TRUE(g_wallet_init_interface.ParameterInteraction());
    ArgsManager args;
    g_wallet_init_interface.AddWalletOptions(args);
    const std::string help{args.HelpMessage()};
    EXPECT_NE(help.find("Wallet options:"), std::string::npos);
    EXPECT_NE(help.find("  -walletdir=<dir>"), std::string::npos);
    EXPECT_EQ(help.find("-unsafesqlitesync"), std::string::npos);
    EXPECT_EQ(help.find("-flushwallet"), std::string::npos);
}

} // namespace init_options_tests
