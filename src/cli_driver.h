// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_CLI_DRIVER_H
#define TARNWICK_CLI_DRIVER_H

#include <cli_call.h>
#include <univalue/univalue.h>

#include <string>
#include <vector>

/** Registers every option of the client into the process-wide argument registry. */
void SetupClientArgs();

/** Options, help and version screens, configuration files and network selection.
 *  0: end successfully; 1: end with failure; -1: go on with CommandLineRPC. */
int AppInitRPC(int argc, char* argv[]);

/** One run of the client: standard input, the call, the printed result and the exit status. */
int CommandLineRPC(int argc, char* argv[]);

/** The whole program: what main returns. */
int CliMain(int argc, char* argv[]);

/**
 * Turns the "error" member of a reply into the text printed on standard error and the exit status.
 * The status is |code| taken in 64 bits, or 1 when its low eight bits are 0 (the shell would read
 * those as success); an error without an integer code keeps its text and gives 1.
 */
void FormatRpcError(const UniValue& error, std::string& print_text, int& exit_status);

/** -addrinfo: the node's known addresses (getnodeaddresses 0) counted per network, with a total. */
class AddrinfoRequestHandler : public BaseRequestHandler
{
public:
    UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) override;
    UniValue HandleReply(const UniValue& reply) override;
};

/**
 * -generate: generatetoaddress with the address the driver got from getnewaddress, answered as
 * {"address", "blocks"}. A failed generatetoaddress goes back as its reply, so the driver reports
 * the daemon's error with its code instead of printing "blocks": null as a success.
 */
class GenerateToAddressRequestHandler : public BaseRequestHandler
{
public:
    /** args: the number of blocks, the address and, when given, the maximum tries. */
    UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) override;
    UniValue HandleReply(const UniValue& reply) override;

    std::string m_address;
};

/** Standard input is a terminal. */
bool IsStdinTerminal();
/** Standard input has data ready (always true when it is not a terminal). */
bool IsStdinReady();
/** Switches the terminal's echo on or off; nothing happens when standard input is no terminal. */
void SetTerminalEcho(bool enable);

/** Echo off for the lifetime of the guard, on again on every exit from its scope. */
class EchoOffGuard
{
public:
    EchoOffGuard() { SetTerminalEcho(false); }
    ~EchoOffGuard() { SetTerminalEcho(true); }
    EchoOffGuard(const EchoOffGuard&) = delete;
    EchoOffGuard& operator=(const EchoOffGuard&) = delete;
};

#endif // TARNWICK_CLI_DRIVER_H
