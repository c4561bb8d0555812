// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <init.h>

#include <clientversion.h>
#include <common/args.h>
#include <common/interface_ui.h>
#include <common/system.h>
#include <kernel/context.h>
#include <key.h>
#include <logging.h>
#include <node/context.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/result.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>

#include <csignal>
#include <exception>
#include <new>
#include <string>
#include <system_error>

std::atomic<bool> g_pid_file_written{false};

namespace {
void RegisterSignalHandler(int signal, void (*handler)(int))
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a blocking call interrupted by the signal returns EINTR, so waits see it.
    sa.sa_flags = 0;
    sigaction(signal, &sa, nullptr);
}
} // namespace

void HandleSIGTERM(int)
{
    // Only the atomic store and one pipe write: the main thread waits on the same signal and shuts down.
    (void)(*Assert(g_shutdown))();
}

void HandleSIGHUP(int)
{
    GetLogger().m_reopen_file.store(true);
}

void new_handler_terminate()
{
    // Logging may allocate; if that fails too, the process ends at once instead of recursing.
    std::set_new_handler(std::terminate);
    LogError("Out of memory. Terminating.\n");
    std::terminate();
}

bool AppInitProcessSetup(const ArgsManager& args)
{
    if (!InitNetworkingLayer()) {
        return ReportInitError(_("Initializing networking failed."));
    }
    RegisterSignalHandler(SIGTERM, HandleSIGTERM);
    RegisterSignalHandler(SIGINT, HandleSIGTERM);
    RegisterSignalHandler(SIGHUP, HandleSIGHUP);
    // A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::set_new_handler(new_handler_terminate);
    return true;
}

bool AppInitRunSanityChecks(const kernel::Context& kernel)
{
    if (auto result{kernel::RunSelfTests(kernel)}; !result) {
        ReportInitError(util::ErrorString(result));
        return ReportInitError(FormatBilingual(_("Initialization sanity check failed. %s is shutting down."), PACKAGE_NAME));
    }
    if (!KeySanityCheck()) {
        return ReportInitError(FormatBilingual(_("Elliptic curve cryptography sanity check failure. %s is shutting down."), PACKAGE_NAME));
    }
    // Only a probe: a background start forks after this, and a child does not inherit the locks.
    return LockDataDirectories(/*probe_only=*/true);
}

bool LockDirectory(const fs::path& dir, bool probe_only)
{
    switch (util::LockDirectory(dir, ".lock", probe_only)) {
    case util::LockResult::Success:
        return true;
    case util::LockResult::ErrorWrite:
        return ReportInitError(FormatBilingual(_("Cannot write to directory '%s'; check permissions."), fs::PathToString(dir)));
    case util::LockResult::ErrorLock:
        return ReportInitError(FormatBilingual(_("Cannot obtain a lock on directory %s. %s is probably already running."),
                                         fs::PathToString(dir), PACKAGE_NAME));
    }
    Assert(false);
    return false;
}

bool LockDataDirectories(bool probe_only)
{
    return LockDirectory(g_args_manager.DataDirPath(/*net_specific=*/true), probe_only) &&
           LockDirectory(g_args_manager.BlocksDirPath(), probe_only);
}

bool AppInitLockDataDirs()
{
    return LockDataDirectories(/*probe_only=*/false);
}

fs::path PidFilePath(const ArgsManager& args)
{
    return AbsolutePathForConfigValue(args, args.GetPath("-pid", "tarnwickd.pid"), /*net_specific=*/true);
}

void RemovePidFile(const ArgsManager& args)
{
    if (!g_pid_file_written) return;
    const fs::path pid_path{PidFilePath(args)};
    std::error_code error;
    if (!fs::remove(pid_path, error)) {
        const std::string reason{error ? error.message() : "File does not exist"};
        LogWarning("Unable to remove PID file (%s): %s\n", fs::PathToString(pid_path), reason);
    }
}
