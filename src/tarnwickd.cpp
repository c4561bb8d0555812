// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <clientversion.h>
#include <common/args.h>
#include <common/init.h>
#include <common/interface_ui.h>
#include <common/system.h>
#include <init.h>
#include <init/common.h>
#include <interfaces/init.h>
#include <kernel/context.h>
#include <key.h>
#include <logging.h>
#include <node/context.h>
#include <node/warnings.h>
#include <noui.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/exception.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/syserror.h>
#include <util/threadnames.h>
#include <util/tokenpipe.h>
#include <util/translation.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <iostream>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace {

/**
 * Detaches the process: forks, and the child leaves the controlling terminal, optionally moves to
 * "/" and puts its standard streams on /dev/null. The parent gets the read end of a report pipe in
 * `endpoint` and the child's process id once the child has detached; the child gets the write end
 * and 0. -1 when the pipe or the fork fails, or the child died before detaching.
 */
int fork_daemon(bool nochdir, bool noclose, TokenPipeEnd& endpoint)
{
    std::optional<TokenPipe> umbilical{TokenPipe::Make()};
    if (!umbilical) return -1;

    const int pid{fork()};
    if (pid < 0) return -1;
    if (pid != 0) {
        endpoint = umbilical->TakeReadEnd();
        umbilical->Close();
        // The child says it has detached; end of stream means it died first.
        if (endpoint.TokenRead() != 0) {
            endpoint.Close();
            return -1;
        }
        return pid;
    }

    endpoint = umbilical->TakeWriteEnd();
    umbilical->Close();
    // A child that cannot detach ends here; the parent reads end of stream.
    if (setsid() < 0) _exit(EXIT_FAILURE);
    if (!nochdir && chdir("/") != 0) _exit(EXIT_FAILURE);
    if (!noclose) {
        const int fd{open("/dev/null", O_RDWR)};
        if (fd < 0) _exit(EXIT_FAILURE);
        if (dup2(fd, STDIN_FILENO) < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(EXIT_FAILURE);
        if (fd > STDERR_FILENO) close(fd);
    }
    (void)endpoint.TokenWrite(0);
    return 0;
}

/** Registers the options, parses the command line and reads the configuration; false after
 *  reporting why. */
bool ParseArgs(node::NodeContext& node, int argc, char* argv[])
{
    ArgsManager& args{*Assert(node.args)};
    RegisterDaemonOptions(args, Assert(node.init)->ipcListenAllowed());
    std::string error;
    if (!args.ParseCommandLine(argc, argv, error)) {
        return ReportInitError(FormatBilingual(Untranslated("Error parsing command line arguments: %s"), error));
    }
    if (auto config_error{common::InitConfig(args)}) {
        return ReportInitErrorDetails(config_error->message, config_error->details);
    }
    // Options begin with "-": anything else is most likely a value that lost its "=".
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') {
            return ReportInitError(FormatBilingual(
                Untranslated("Command line contains unexpected token '%s', see tarnwickd -h for a list of options."), argv[i]));
        }
    }
    return true;
}

/** Answers -help and -version on standard output; false when neither was asked. */
bool ProcessInitCommands(const ArgsManager& args)
{
    if (!args.IsHelpRequested() && !args.GetBool("-version", false)) return false;
    std::string text{"Tarnwick daemon version " + FullVersionString() + "\n"};
    if (args.GetBool("-version", false)) {
        text += FormatParagraph(FormatLicenseText());
    } else {
        text += "\n"
                "The Tarnwick daemon (tarnwickd) is a headless program that connects to the Tarnwick network to validate "
                "and relay transactions and blocks, as well as relaying addresses.\n\n"
                "It provides the backbone of the Tarnwick network and its RPC, REST and ZMQ services can provide various "
                "transaction, block and address-related services.\n\n"
                "There is an optional wallet component which provides transaction services.\n\n"
                "It can be used in a headless environment or as part of a server setup.\n\n"
                "Usage: tarnwickd [options]\n\n";
        text += args.HelpMessage();
    }
    tinyformat::format(std::cout, "%s", text);
    std::cout.flush();
    return true;
}

/** Start-up up to a serving node, in the foreground or detached; false after a failed start-up. */
bool AppInit(node::NodeContext& node)
{
    bool ok{false};
    ArgsManager& args{*Assert(node.args)};
    // The report pipe to a parent waiting with -daemonwait; closed in every other case.
    TokenPipeEnd daemon_ep;
    try {
        args.SetBoolIfUnset("-server", true);
        init::ApplyLoggingOptions(args);
        init::LogPackageVersion();
        InitParameterInteraction(args);
        if (!AppInitProcessSetup(args)) return false;
        if (!AppInitParameterInteraction(args)) return false;

        node.warnings = std::make_unique<node::Warnings>();
        node.kernel = std::make_unique<kernel::Context>();
        node.ecc_context = std::make_unique<SigningContextGuard>();
        if (!AppInitRunSanityChecks(*node.kernel)) return false;

        if (args.GetBool("-daemon", false) || args.GetBool("-daemonwait", false)) {
            // Flushed before the fork: otherwise both processes would hold the line in their buffers.
            tinyformat::format(std::cout, "Tarnwick starting\n");
            std::cout.flush();
            std::fflush(stdout);
            switch (fork_daemon(/*nochdir=*/true, /*noclose=*/false, daemon_ep)) {
            case 0:
                if (!args.GetBool("-daemonwait", false)) {
                    (void)daemon_ep.TokenWrite(1);
                    daemon_ep.Close();
                }
                break;
            case -1:
                return ReportInitError(FormatBilingual(Untranslated("fork_daemon() failed: %s"), SystemErrorText(errno)));
            default: {
                // The parent: only the child's report decides its status; it never shuts a node down.
                const int token{daemon_ep.TokenRead()};
                if (token > 0) std::exit(EXIT_SUCCESS);
                VLog::WriteStderrLines({strprintf("Error during initialization - check %s for details",
                                                  fs::PathToString(GetLogger().m_file_path.filename()))});
                std::exit(EXIT_FAILURE);
            }
            }
        }
        if (!AppInitLockDataDirs()) return false;
        ok = AppInitCreateInterfaces(node) && AppInitMain(node, /*tip_info=*/nullptr);
    } catch (const SettingValueError& e) {
        ReportInitError(e.Message());
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "AppInit()");
    } catch (...) {
        PrintExceptionContinue(nullptr, "AppInit()");
    }
    if (daemon_ep.IsOpen()) {
        (void)daemon_ep.TokenWrite(ok ? 1 : 0);
        daemon_ep.Close();
    }
    return ok;
}

} // namespace

int main(int argc, char* argv[])
{
    node::NodeContext node;
    std::unique_ptr<interfaces::Init> init{interfaces::CreateDaemonInit(node)};

    SetupProcessEnvironment();
    noui_ConnectHandlers();
    SetThreadLabel("init");

    if (!ParseArgs(node, argc, argv)) return EXIT_FAILURE;
    try {
        if (ProcessInitCommands(*node.args)) return EXIT_SUCCESS;
    } catch (const SettingValueError& e) {
        ReportInitError(e.Message());
        return EXIT_FAILURE;
    }

    if (!AppInit(node)) {
        node.exit_status.store(EXIT_FAILURE);
    } else if (!Assert(node.shutdown_signal)->Wait()) {
        node.exit_status.store(EXIT_FAILURE);
    }
    // Also after a failed start-up: both cope with a node that stopped part way.
    InterruptNode(node);
    Shutdown(node);
    return node.exit_status.load();
}
