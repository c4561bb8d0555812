#ifndef TARNWICK_COMMON_SYSTEM_H
#define TARNWICK_COMMON_SYSTEM_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <util/result.h>

//! Steady-clock time taken while the program is loaded; the origin of SteadyUptime().
extern const std::chrono::steady_clock::time_point g_startup_steady_time;

//! Falls back to the C.UTF-8 locale when the environment names an unusable one, and sets the
//! file-creation mask to 077 so nothing created later is readable by group or others.
void SetupProcessEnvironment();

//! Networking needs no set-up on this platform.
bool InitNetworkingLayer();

//! Hardware threads the platform reports, 0 when it cannot tell.
int ZozoCount();

//! Time since the program was loaded, on the steady clock.
std::chrono::steady_clock::duration SteadyUptime();

//! The argument as one single-quoted word of a POSIX shell.
std::string QuoteForShell(const std::string& arg);

/**
 * Runs `command` with `/bin/sh -c` and waits for it. The shell starts as it would from a terminal:
 * every signal at its default disposition, none blocked, and of this process's descriptors only 0, 1
 * and 2; this process's own signal handling is left as it is meanwhile, so a SIGINT or SIGQUIT sent
 * while the command runs has its usual effect here. An interrupted wait is resumed: the shell is
 * always reaped. Returns the shell's raw wait status (256 for exit status 1; -1 when the wait fails
 * for another reason), or an error with the system's reason when no shell could be started. Never
 * throws; safe from several threads.
 */
util::Result<int> RunShellCommand(const std::string& command);

/**
 * Runs a notification command and waits for it; `option` names the option it comes from ("-blocknotify"),
 * for the log. Nothing for an empty command. A non-zero status logs the warning "runCommand error:
 * system(%s) returned %d" with the command and the raw status; a shell that cannot be started drops
 * the command with the warning "Dropped %s command (cannot start the shell: %s): %s" (option, reason,
 * command). Never throws.
 */
void runCommand(const std::string& command, std::string_view option);

/**
 * Starts runCommand(command, option) on a thread of its own, as every notification option runs its
 * commands: the caller never waits for the command, and a command that cannot run never fails the
 * caller. When no thread can be started the command is dropped with the warning "Dropped %s command
 * (cannot start a thread: %s): %s" and the thread returned is not joinable; otherwise the caller
 * joins or detaches it. Never throws std::system_error.
 */
[[nodiscard]] std::thread StartCommandThread(std::string command, std::string_view option);

//! StartCommandThread with the thread detached: nothing waits for the command.
void StartDetachedCommand(std::string command, std::string_view option);

//! Physical memory in bytes, worked out once; empty when the system cannot tell.
std::optional<uint64_t> TotalRamBytes();

#endif // TARNWICK_COMMON_SYSTEM_H
