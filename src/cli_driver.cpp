// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <cli_driver.h>

#include <chainparamsbase.h>
#include <cli_call.h>
#include <cli_convert.h>
#include <cli_getinfo.h>
#include <cli_netinfo.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/system.h>
#include <rpc/request.h>
#include <tinyformat.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/exception.h>
#include <util/strencodings.h>

#include <event2/event.h>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// This constant and the next four are used in this file for the help text alone. The values in
// effect are chosen where the options are read, so a change here must be matched there for the
// help to stay true.
constexpr const char* CLI_DEFAULT_RPCCONNECT{"127.0.0.1"};
constexpr int CLI_DEFAULT_HTTP_CLIENT_TIMEOUT{900};
constexpr int CLI_DEFAULT_WAIT_CLIENT_TIMEOUT{0};
constexpr bool CLI_DEFAULT_NAMED{false};
constexpr const char* CLI_DEFAULT_COLOR_SETTING{"auto"};
/** -generate's number of blocks when none is given, as the text the daemon receives. */
constexpr const char* CLI_DEFAULT_NBLOCKS{"1"};
/** generatetoaddress's own default of maxtries, shown in the -generate help. */
constexpr int CLI_DEFAULT_MAX_TRIES{1000000};
/** The reply code of a wallet call made without naming the wallet. */
constexpr int64_t CLI_RPC_WALLET_NOT_SPECIFIED{-19};

// AppInitRPC puts this between the version line and the option list. It is appended as plain text
// and not used as a format string, so a percent sign would need no doubling.
const char* const CLI_USAGE_INTRO =
    "\nThe tarnwick-cli utility provides a command line interface to interact with a Tarnwick RPC server.\n\n"
    "It can be used to query network information, manage wallets, create or broadcast transactions, and control the "
    "Tarnwick server.\n\n"
    "Use the \"help\" command to list all commands. Use \"help <command>\" to show help for that command.\n"
    "The -named option allows you to specify parameters using the key=value format, eliminating the need to pass "
    "unused positional parameters.\n\n"
    "Usage: tarnwick-cli [options] <command> [params]\n"
    "or:    tarnwick-cli [options] -named <command> [name=value]...\n"
    "or:    tarnwick-cli [options] help\n"
    "or:    tarnwick-cli [options] help <command>\n\n";

/** The wallet to address: absent without -rpcwallet or with -norpcwallet; "-rpcwallet=" names "". */
std::optional<std::string> CliWalletName()
{
    // Absent and empty are different answers: CommandLineRPC collects the balances of the loaded
    // wallets for -getinfo when the name is absent, but not when it is empty. The negated form is
    // tested on its own so that it reads as no wallet.
    if (!g_args_manager.HasSetting("-rpcwallet") || g_args_manager.IsNegated("-rpcwallet")) return std::nullopt;
    return g_args_manager.GetString("-rpcwallet", "");
}

/** The text with each byte that fits no UTF-8 sequence written as \xNN, to show where it is. */
std::string ShowNonUtf8(std::string_view text)
{
    std::string shown;
    size_t i{0};
    while (i < text.size()) {
        // ASCII bytes are settled here, so the helper is asked about the other bytes alone, and it
        // gets only the text that remains. A length of 0 marks a byte that starts no valid
        // sequence: the bytes 63 61 66 e9 are shown as caf\xe9.
        const size_t len{static_cast<unsigned char>(text[i]) < 0x80 ? 1 : Utf8SequenceLength(text.substr(i))};
        if (len == 0) {
            shown += strprintf("\\x%02x", static_cast<unsigned char>(text[i]));
            // Only the bad byte is skipped, so a valid character directly after it is still
            // recognised and copied whole.
            ++i;
        } else {
            shown.append(text.substr(i, len));
            i += len;
        }
    }
    return shown;
}

/** The node reads JSON text, which is UTF-8: an argument that is not (what a terminal in another
 *  encoding sends for a letter beyond ASCII) is refused here, by its position, instead of being
 *  sent. Its text is not shown, as it may be a passphrase or a key. */
void CheckArgumentsUtf8(const std::vector<std::string>& args)
{
    for (size_t i = 0; i < args.size(); ++i) {
        // The number counts from 1 and, in an ordinary call, includes the command word: bad text
        // right after the command is reported as argument 2.
        if (!IsValidUtf8(args[i])) throw std::runtime_error(strprintf("argument %u is not UTF-8 text", i + 1));
    }
    // The wallet name is an option and not part of args, so it needs its own check. Its text does
    // appear in the message, with the bad bytes escaped to keep the message readable.
    if (const std::optional<std::string> wallet{CliWalletName()}; wallet && !IsValidUtf8(*wallet)) {
        throw std::runtime_error(strprintf("-rpcwallet is not UTF-8 text: %s", ShowNonUtf8(*wallet)));
    }
}

/** Reads one secret line from standard input, prompting only on a terminal with nothing typed ahead. */
std::string CliReadSecretLine(const char* prompt, const char* failure)
{
    // Input from a pipe or a file counts as ready, so scripts see no prompt. The prompt goes to
    // standard error, which leaves standard output for the result. Echo is the caller's concern:
    // both callers hold an EchoOffGuard during the call.
    if (!IsStdinReady()) {
        std::cerr << prompt;
        std::cerr.flush();
    }
    std::string line;
    // This fails when nothing at all can be read, for example at the end of the input. An empty
    // line is a success and gives an empty secret, and a last line without a line break is
    // accepted.
    if (!std::getline(std::cin, line)) throw std::runtime_error(failure);
    // The typed line break was not echoed: end the prompt's line.
    if (IsStdinTerminal()) std::cout << std::endl;
    return line;
}

} // namespace

// The method parameter has no name because the method is fixed here; CommandLineRPC passes an
// empty one for this handler.
UniValue AddrinfoRequestHandler::BuildRequest(const std::string&, const std::vector<std::string>& args)
{
    if (!args.empty()) throw std::runtime_error("-addrinfo takes no arguments");
    // 0 asks for every address the node will give.
    return MakeJsonRpcRequest("getnodeaddresses", ConvertPositionalParams("getnodeaddresses", {"0"}), UniValue{1});
}

// Turns the node's address list into one count per network and wraps it as a reply of the usual
// shape, so that CommandLineRPC prints it like the result of any other command.
UniValue AddrinfoRequestHandler::HandleReply(const UniValue& reply)
{
    if (!reply.find_value("error").isNull()) return reply;
    const UniValue& nodes = reply.find_value("result");
    if (!nodes.isObject()) nodes.get_array(); // anything else raises the type error
    // The first entry is taken as a sample for the whole list. An empty list skips the test and
    // gives zero for each network shown.
    if (!nodes.empty() && nodes[0].find_value("network").isNull()) {
        throw std::runtime_error("-addrinfo requires tarnwickd server to be running v0.21.1 or newer");
    }
    std::array<uint64_t, CLI_NETWORK_TABLE.size()> counts{};
    for (const UniValue& node : nodes.get_values()) {
        const int index = CliNetworkIndex(node.find_value("network").get_str());
        // A network name that is not in the table gives a negative index and is left out. The sign
        // has to be tested before the cast, because -1 as size_t would lie far beyond the array.
        if (index >= 0) ++counts[static_cast<size_t>(index)];
    }
    UniValue known{UniValue::VOBJ};
    uint64_t total{0};
    // Unroutable and internal addresses are counted but not shown.
    for (size_t i = 1; i + 1 < CLI_NETWORK_TABLE.size(); ++i) {
        // The names and their order come from the table. The loop bounds leave out its first and
        // last entries, so the total is the sum of the networks shown and not the length of the
        // node's list.
        known.pushKV(CLI_NETWORK_TABLE[i].name, counts[i]);
        total += counts[i];
    }
    known.pushKV("total", total);
    UniValue result{UniValue::VOBJ};
    result.pushKV("addresses_known", std::move(known));
    return MakeJsonRpcReply(std::move(result), UniValue{}, UniValue{1}, JsonRpcVersion::V2_0);
}

// CommandLineRPC has already put the arguments in the order blocks, address, tries. The address is
// kept for HandleReply, so both calls must be made on the same object, this one first.
UniValue GenerateToAddressRequestHandler::BuildRequest(const std::string&, const std::vector<std::string>& args)
{
    if (args.size() > 1) m_address = args[1];
    // Positions 0 and 2 are listed in the conversion table and position 1 is not: 4, the address
    // and 1000 become a number, a string and a number.
    return MakeJsonRpcRequest("generatetoaddress", ConvertPositionalParams("generatetoaddress", args), UniValue{1});
}

// Puts the address used beside the daemon's result. An error reply is passed on unchanged for
// CommandLineRPC to format.
UniValue GenerateToAddressRequestHandler::HandleReply(const UniValue& reply)
{
    reply.get_obj(); // anything else raises the type error
    if (!reply.find_value("error").isNull()) return reply;
    UniValue result{UniValue::VOBJ};
    result.pushKV("address", m_address);
    result.pushKV("blocks", reply.find_value("result"));
    return MakeJsonRpcReply(std::move(result), UniValue{}, UniValue{1}, JsonRpcVersion::V2_0);
}

// Only registers the options, so it has to run before ParseCommandLine, as AppInitRPC does. The
// values are read later by the code that needs them.
void SetupClientArgs()
{
    ArgsManager& args{g_args_manager};
    RegisterHelpOptions(args);

    // These five objects are made for their port numbers in the -rpcport help. The help names the
    // default of each chain, so it does not depend on which one is selected.
    const auto main_params = CreateBaseChainParams(ChainType::MAIN);
    const auto testnet_params = CreateBaseChainParams(ChainType::TESTNET);
    const auto testnet4_params = CreateBaseChainParams(ChainType::TESTNET4);
    const auto signet_params = CreateBaseChainParams(ChainType::SIGNET);
    const auto regtest_params = CreateBaseChainParams(ChainType::REGTEST);

    constexpr unsigned int any{ArgsManager::ANY_VALUE};
    // For options whose "-no" form is to be refused, such as -nodatadir. -rpcwallet is registered
    // without this flag, and CliWalletName depends on -norpcwallet being accepted.
    constexpr unsigned int no_negation{ArgsManager::ANY_VALUE | ArgsManager::NEGATION_FORBIDDEN};
    const OptionsCategory opts{OptionsCategory::GENERAL};
    // The options in this category stand in for a command word: CommandLineRPC picks a handler for
    // each of them and leaves the method empty.
    const OptionsCategory cmds{OptionsCategory::CLI_COMMANDS};

    args.AddArg("-version", "Print version and exit", any, opts);
    args.AddArg("-conf=<file>", strprintf("Specify configuration file. Relative paths will be prefixed by datadir location. (default: %s)", TARNWICK_CONF_FILENAME), any, opts);
    args.AddArg("-confrw=<file>", strprintf("Specify read/write configuration file. Relative paths will be prefixed by the network-specific datadir location. (default: %s)", TARNWICK_RW_CONF_FILENAME), any, opts);
    args.AddArg("-datadir=<dir>", "Specify data directory", no_negation, opts);
    args.AddArg("-generate",
                strprintf("Generate blocks, equivalent to RPC getnewaddress followed by RPC generatetoaddress. Optional "
                          "positional integer arguments are number of blocks to generate (default: %s) and maximum "
                          "iterations to try (default: %s), equivalent to RPC generatetoaddress nblocks and maxtries "
                          "arguments. Example: tarnwick-cli -generate 4 1000",
                          CLI_DEFAULT_NBLOCKS, CLI_DEFAULT_MAX_TRIES),
                any, cmds);
    args.AddArg("-addrinfo",
                "Get the number of addresses known to the node, per network and total, after filtering for quality and "
                "recency. The total number of addresses known to the node may be higher.",
                any, cmds);
    args.AddArg("-getinfo",
                "Get general information from the remote server, including the total balance and the balances of each "
                "loaded wallet when in multiwallet mode. Note that -getinfo is the combined result of several RPCs "
                "(getnetworkinfo, getblockchaininfo, getwalletinfo, getbalances, and in multiwallet mode, listwallets), "
                "each with potentially different state.",
                any, cmds);
    args.AddArg("-netinfo",
                strprintf("Get network peer connection information from the remote server. An optional argument from 0 to %d "
                          "can be passed for different peers listings (default: 0). If a non-zero value is passed, an "
                          "additional \"outonly\" (or \"o\") argument can be passed to see outbound peers only. Pass "
                          "\"help\" (or \"h\") for detailed help documentation.",
                          int{NetinfoRequestHandler::MAX_DETAIL_LEVEL}),
                any, cmds);

    RegisterChainSelectionOptions(args);

    args.AddArg("-color=<when>",
                strprintf("Color setting for CLI output (default: %s). Valid values: always, auto (add color codes when "
                          "standard output is connected to a terminal and OS is not WIN32), never. Only applies to the "
                          "output of -getinfo.",
                          CLI_DEFAULT_COLOR_SETTING),
                no_negation, opts);
    args.AddArg("-named", strprintf("Pass named instead of positional arguments (default: %s)", CLI_DEFAULT_NAMED ? "true" : "false"), any, opts);
    args.AddArg("-rpcclienttimeout=<n>", strprintf("Timeout in seconds during HTTP requests, or 0 for no timeout. (default: %d)", CLI_DEFAULT_HTTP_CLIENT_TIMEOUT), any, opts);
    args.AddArg("-rpcconnect=<ip>", strprintf("Send commands to node running on <ip> (default: %s)", CLI_DEFAULT_RPCCONNECT), any, opts);
    args.AddArg("-rpccookiefile=<loc>", "Location of the auth cookie. Relative paths will be prefixed by a net-specific datadir location. (default: data dir)", any, opts);
    args.AddArg("-rpcpassword=<pw>", "Password for JSON-RPC connections", any, opts);
    args.AddArg("-rpcport=<port>",
                strprintf("Connect to JSON-RPC on <port> (default: %u, testnet: %u, testnet4: %u, signet: %u, regtest: %u)",
                          main_params->RpcPort(), testnet_params->RpcPort(), testnet4_params->RpcPort(),
                          signet_params->RpcPort(), regtest_params->RpcPort()),
                any | ArgsManager::NETWORK_SPECIFIC, opts);
    args.AddArg("-rpcuser=<user>", "Username for JSON-RPC connections", any, opts);
    args.AddArg("-rpcwait", "Wait for RPC server to start", any, opts);
    args.AddArg("-rpcwaittimeout=<n>", strprintf("Timeout in seconds to wait for the RPC server to start, or 0 for no timeout. (default: %d)", CLI_DEFAULT_WAIT_CLIENT_TIMEOUT), no_negation, opts);
    args.AddArg("-rpcwallet=<walletname>",
                "Send RPC for non-default wallet on RPC server (needs to exactly match corresponding -wallet option passed "
                "to tarnwickd). This changes the RPC endpoint used, e.g. http://127.0.0.1:<rpcport>/wallet/<walletname>",
                any, opts);
    // The three -stdin options share one input, and CommandLineRPC reads it in a fixed order: the
    // RPC password, then the wallet passphrase, then the remaining lines as arguments. These help
    // texts promise that order.
    args.AddArg("-stdin",
                "Read extra arguments from standard input, one per line until EOF/Ctrl-D (recommended for sensitive "
                "information such as passphrases). When combined with -stdinrpcpass, the first line from standard input "
                "is used for the RPC password.",
                any, opts);
    args.AddArg("-stdinrpcpass",
                "Read RPC password from standard input as a single line. When combined with -stdin, the first line from "
                "standard input is used for the RPC password. When combined with -stdinwalletpassphrase, -stdinrpcpass "
                "consumes the first line, and -stdinwalletpassphrase consumes the second.",
                any, opts);
    args.AddArg("-stdinwalletpassphrase",
                "Read wallet passphrase from standard input as a single line. When combined with -stdin, the first line "
                "from standard input is used for the wallet passphrase.",
                any, opts);
}

// Returns -1 when the caller should go on with the command, and otherwise the exit status of the
// process. Help and version requests are answered before the data directory and the configuration
// are looked at, so they work even when those are unusable.
int AppInitRPC(int argc, char* argv[])
{
    SetupClientArgs();
    std::string error;
    if (!g_args_manager.ParseCommandLine(argc, argv, error)) {
        tinyformat::format(std::cerr, "Error parsing command line arguments: %s\n", error);
        return 1;
    }
    if (argc < 2 || g_args_manager.IsHelpRequested() || g_args_manager.GetBool("-version", false)) {
        std::string text{"Tarnwick RPC client version " + FullVersionString() + "\n"};
        // When both help and version are asked for, the version text wins.
        if (g_args_manager.GetBool("-version", false)) {
            text += FormatParagraph(FormatLicenseText());
        } else {
            text += CLI_USAGE_INTRO;
            text += "\n" + g_args_manager.HelpMessage();
        }
        tinyformat::format(std::cout, "%s", text);
        // Flushed so that the help comes before the error line below when both streams go to the
        // same terminal.
        std::cout.flush();
        if (argc < 2) {
            std::cerr << "Error: too few parameters\n";
            return 1;
        }
        return 0;
    }
    if (!g_args_manager.DataDirOptionIsValid()) {
        tinyformat::format(std::cerr, "Error: Specified data directory \"%s\" does not exist.\n", g_args_manager.GetString("-datadir", ""));
        return 1;
    }
    // An invalid chain choice can also surface while includes are resolved: the same line either way.
    try {
        if (!g_args_manager.ReadConfigFiles(error, true)) {
            tinyformat::format(std::cerr, "Error reading configuration file: %s\n", error);
            return 1;
        }
    } catch (const std::exception& e) {
        tinyformat::format(std::cerr, "Error reading configuration file: %s\n", e.what());
        return 1;
    }
    return -1;
}

// Overwrites both outputs, whatever they held. The status it sets is never 0, and CommandLineRPC
// relies on that to skip the main request after a failed getnewaddress.
void FormatRpcError(const UniValue& error, std::string& print_text, int& exit_status)
{
    // Points into the error without copying it, and stays null when the error is not an object.
    // The status part below tests for that.
    const UniValue* code{nullptr};
    print_text.clear();
    if (error.isObject()) {
        code = &error.find_value("code");
        const UniValue& message = error.find_value("message");
        if (!code->isNull()) {
            // Numbers and strings are shown as their bare text, so a string code has no quotes;
            // any other kind is written as JSON.
            print_text = "error code: " + (code->isNum() || code->isStr() ? code->getValStr() : code->write()) + "\n";
        }
        if (message.isStr()) print_text += "error message:\n" + message.get_str();
        // Comparing the text needs no conversion that could throw. The code must be a number, so
        // the string "-19" gets no hint. The hint starts with a space because it continues the
        // server's message on the same line.
        if (code->isNum() && code->getValStr() == strprintf("%d", CLI_RPC_WALLET_NOT_SPECIFIED)) {
            print_text += " Or for the CLI, specify the \"-rpcwallet=<walletname>\" option before the command";
            print_text += " (run \"tarnwick-cli -h\" for help or \"tarnwick-cli listwallets\" to see which wallets are currently loaded).";
        }
    }
    // Not an object, or an object with nothing to show: the error itself, so it never goes unseen.
    if (print_text.empty()) print_text = "error: " + error.write();

    // An error must never read as success: without an integer code, or when the shell would keep
    // only zero bits of |code|, the status is 1.
    exit_status = 1;
    // The status is already 1 at this point, so each early return from here on keeps it.
    if (code == nullptr || !code->isNum()) return;
    int64_t value{0};
    try {
        // Throws for a number that is not a 64-bit integer, such as 1.5 or one with too many
        // digits.
        value = code->getInt<int64_t>();
    } catch (const std::exception&) {
        return;
    }
    // The smallest 64-bit value has no positive counterpart, so negating it below would overflow.
    // It has to be sorted out first.
    if (value == std::numeric_limits<int64_t>::min()) return;
    const uint64_t magnitude = static_cast<uint64_t>(value < 0 ? -value : value);
    // A shell sees the low eight bits of the status. A code of -256 would arrive there as 0 and
    // look like success, so it stays 1.
    if ((magnitude & 0xff) == 0) return;
    // A code of -19 gives 19. A code of -32601 gives 32601, of which a shell sees 89. A magnitude
    // too large for int, such as 4294967301, is cut to its low byte, here 5.
    exit_status = magnitude <= static_cast<uint64_t>(std::numeric_limits<int>::max())
                      ? static_cast<int>(magnitude)
                      : static_cast<int>(magnitude & 0xff);
}

// Takes one command from its words to the exit status and expects AppInitRPC to have returned -1
// before. Standard exceptions end as an "error: " line with status 1; anything else is reported
// and passed on to CliMain.
int CommandLineRPC(int argc, char* argv[])
{
    std::string print_text;
    int exit_status{0};
    try {
        // The parser has read the options; after the first word, "-5" is an ordinary argument.
        while (argc > 1 && argv[1][0] == '-') {
            // Moving argv along makes argv[1] the next word each time. When there are only
            // options, argc ends at 1 and the argument list below is empty.
            --argc;
            ++argv;
        }
        if (g_args_manager.GetBool("-stdinrpcpass", false)) {
            EchoOffGuard echo_off;
            // Stored as the option's value, so it has to happen before the first CallRPC below,
            // the one for getnewaddress included.
            g_args_manager.ForceString("-rpcpassword", CliReadSecretLine("RPC password> ", "-stdinrpcpass specified but failed to read from standard input"));
        }
        std::vector<std::string> args(&argv[1], &argv[argc]);
        // Checked before the passphrase prompt, so a bad command line is refused before the user
        // types that secret.
        CheckArgumentsUtf8(args);
        if (g_args_manager.GetBool("-stdinwalletpassphrase", false)) {
            EchoOffGuard echo_off;
            // 16 is the length of "walletpassphrase", so this is a prefix test that also accepts
            // walletpassphrasechange. The test for an empty list must come first, as args[0] would
            // not exist.
            if (args.empty() || args[0].compare(0, 16, "walletpassphrase") != 0) {
                throw std::runtime_error("-stdinwalletpassphrase is only applicable for walletpassphrase(change)");
            }
            std::string passphrase = CliReadSecretLine("Wallet passphrase> ", "-stdinwalletpassphrase specified but failed to read from standard input");
            if (!IsValidUtf8(passphrase)) throw std::runtime_error("the wallet passphrase is not UTF-8 text");
            // The passphrase becomes the first parameter: walletpassphrase 60 turns into
            // walletpassphrase, the passphrase, 60. The timeout is then at position 1, where the
            // conversion table lists it as a number.
            args.insert(args.begin() + 1, std::move(passphrase));
        }
        if (g_args_manager.GetBool("-stdin", false)) {
            // Each line becomes one argument as it stands: spaces do not split it and an empty
            // line counts. Without a command word on the command line, the first line read here
            // takes its place.
            std::string line;
            while (std::getline(std::cin, line)) args.push_back(line);
            if (IsStdinTerminal()) std::cout << std::endl;
            // The check runs over the whole list again, so lines from standard input are numbered
            // on from the words of the command line.
            CheckArgumentsUtf8(args);
        }
        // Comes before a handler is chosen, because the chain below takes the first option that is
        // set and ignores the others.
        g_args_manager.CheckSingleCliCommand();

        std::unique_ptr<BaseRequestHandler> rh;
        std::string method;
        if (g_args_manager.GetBool("-getinfo", false)) {
            rh = std::make_unique<GetinfoRequestHandler>();
        } else if (g_args_manager.GetBool("-netinfo", false)) {
            // The help is answered here, without contacting the server.
            if (!args.empty() && (args[0] == "h" || args[0] == "help")) {
                tinyformat::format(std::cout, "%s\n", NetinfoRequestHandler().m_help_doc);
                return 0;
            }
            rh = std::make_unique<NetinfoRequestHandler>();
        } else if (g_args_manager.GetBool("-generate", false)) {
            // The address comes first, so a refused argument list still leaves it in the wallet.
            DefaultRequestHandler address_handler;
            const UniValue address_reply = CallRPC(&address_handler, "getnewaddress", {}, CliWalletName());
            const UniValue& address_error = address_reply.find_value("error");
            if (!address_error.isNull()) {
                // The non-zero status set here also keeps the code below from using the handler
                // pointer, which is still empty on this path.
                FormatRpcError(address_error, print_text, exit_status);
            } else {
                const std::string address = address_reply.find_value("result").get_str();
                if (args.size() > 2) throw std::runtime_error("too many arguments (maximum 2 for nblocks and maxtries)");
                if (args.empty()) {
                    args.emplace_back(CLI_DEFAULT_NBLOCKS);
                } else if (args[0] == "0") {
                    // Only the exact text: anything else, "00" included, is the daemon's to judge.
                    throw std::runtime_error(strprintf("the first argument (number of blocks to generate, default: %s) "
                                                       "must be an integer value greater than zero",
                                                       CLI_DEFAULT_NBLOCKS));
                }
                // The address goes to position 1: 4 1000 becomes 4, the address, 1000. The list
                // cannot be empty here, since the default block count was added above.
                args.insert(args.begin() + 1, address);
                rh = std::make_unique<GenerateToAddressRequestHandler>();
            }
        } else if (g_args_manager.GetBool("-addrinfo", false)) {
            rh = std::make_unique<AddrinfoRequestHandler>();
        } else {
            rh = std::make_unique<DefaultRequestHandler>();
            if (args.empty()) throw std::runtime_error("too few parameters (need at least command)");
            // Copied out before the erase, after which the first parameter is at index 0, as the
            // conversion table counts.
            method = args.front();
            args.erase(args.begin());
        }

        // A failed preparation (-generate's getnewaddress) has its error ready and sends nothing more.
        if (exit_status == 0) {
            const std::optional<std::string> wallet_name = CliWalletName();
            const UniValue reply = CallRPC(rh.get(), method, args, wallet_name);
            // The result is copied because -getinfo changes it below. The error remains a
            // reference into the reply, which lives until the end of this block.
            UniValue result = reply.find_value("result");
            const UniValue& error = reply.find_value("error");
            if (error.isNull() && g_args_manager.GetBool("-getinfo", false)) {
                // A named wallet is the only one asked about; otherwise every loaded wallet is listed.
                if (!wallet_name) FetchWalletBalances(result);
                result = FormatGetinfoDashboard(result);
            }
            if (!error.isNull()) {
                FormatRpcError(error, print_text, exit_status);
            } else if (result.isNull()) {
                // A null result prints nothing, not even an empty line, and the status stays 0.
                print_text.clear();
            } else if (result.isStr()) {
                // A string is printed without quotes or JSON escapes, so a script can use an
                // address or a hash directly. Other kinds are written as indented JSON.
                print_text = result.get_str();
            } else {
                print_text = result.write(2);
            }
        }
    } catch (const std::exception& e) {
        print_text = std::string{"error: "} + e.what();
        exit_status = 1;
    } catch (...) {
        PrintExceptionContinue(nullptr, "CommandLineRPC()");
        throw;
    }
    if (!print_text.empty()) {
        // Results go to standard output and failures to standard error, so redirected output does
        // not pick up error text.
        tinyformat::format(exit_status == 0 ? std::cout : std::cerr, "%s\n", print_text);
    }
    return exit_status;
}

// Initialises the process first, then lets AppInitRPC decide whether there is a command to run.
// Exceptions from either stage are reported here and end with status 1.
int CliMain(int argc, char* argv[])
{
    SetupProcessEnvironment();
    if (!InitNetworkingLayer()) {
        std::cerr << "Error: Initializing networking failed\n";
        return 1;
    }
    // Set before any request is made, so that libevent's messages go through OnLibeventLog from
    // the start.
    event_set_log_callback(OnLibeventLog);

    try {
        const int ret = AppInitRPC(argc, argv);
        if (ret != -1) return ret;
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "AppInitRPC()");
        return 1;
    } catch (...) {
        PrintExceptionContinue(nullptr, "AppInitRPC()");
        return 1;
    }

    try {
        return CommandLineRPC(argc, argv);
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "CommandLineRPC()");
    } catch (...) {
        PrintExceptionContinue(nullptr, "CommandLineRPC()");
    }
    // Reached only after one of the handlers above has reported an exception.
    return 1;
}

bool IsStdinTerminal()
{
    return isatty(STDIN_FILENO) != 0;
}

bool IsStdinReady()
{
    // A pipe or a file is never waited on by a user at a prompt, so it counts as ready without
    // asking poll.
    if (!IsStdinTerminal()) return true;
    pollfd fds{};
    fds.fd = STDIN_FILENO;
    fds.events = POLLIN;
    // The timeout of 0 makes poll return at once. It gives 1 when input is waiting; 0 for none and
    // -1 for a failure both read as not ready, so the prompt is shown.
    return poll(&fds, 1, 0) == 1;
}

// Reads the current settings, changes the echo bit and writes them back, which leaves the other
// terminal settings alone. Without a terminal it does nothing. Failures are reported on standard
// error but not thrown, so the caller carries on.
void SetTerminalEcho(bool enable)
{
    if (!IsStdinTerminal()) return;
    termios attrs{};
    if (tcgetattr(STDIN_FILENO, &attrs) != 0) {
        std::cerr << "tcgetattr failed\n";
        return;
    }
    if (enable) {
        attrs.c_lflag |= ECHO;
    } else {
        attrs.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    }
    // TCSANOW applies the change at once, without waiting for pending output.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &attrs) != 0) std::cerr << "tcsetattr failed\n";
}
