#ifndef TARNWICK_COMMON_SYSTEM_H
#define TARNWICK_COMMON_SYSTEM_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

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

//! Runs the command through the system shell and waits for it; a failure is logged, not raised.
void runCommand(const std::string& command);

//! Physical memory in bytes, worked out once; empty when the system cannot tell.
std::optional<uint64_t> TotalRamBytes();

#endif // TARNWICK_COMMON_SYSTEM_H
