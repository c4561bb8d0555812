// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_KILLED_CHILD_H
#define TARNWICK_TEST_UTIL_KILLED_CHILD_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/** What a child killed in the middle of its work had reported, and how it ended. */
struct KilledChild {
    //! The last count the child reported as durably done (0: none), including reports still in the pipe.
    uint32_t last_report{0};
    //! The wait status: killed by SIGKILL, or the child's own exit when it ended first.
    int status{0};
    //! Every report in the order sent, those still in the pipe at the kill included.
    std::vector<uint32_t> reports{};
};

/**
 * Forks a child that runs work(report) and then exits with 0 (or ends itself with _exit on a failure
 * of its own); report(n) tells the parent that n units of its work are durable. The parent waits for
 * reports_before_kill reports (fewer when the child ends first), sleeps for delay, kills the child
 * with SIGKILL and reaps it. For crash-consistency tests of what a completed write must leave.
 * The child is a fork without exec: it has none of the parent's other threads. LevelDB starts its
 * background thread once per process, so in a child whose parent has used LevelDB no database ever
 * compacts, and a write that finds its memtable and the one before it both full waits forever: a
 * child's databases need write buffers that hold everything it writes.
 */
KilledChild RunAndKillChild(const std::function<void(const std::function<void(uint32_t)>& report)>& work,
                            uint32_t reports_before_kill, std::chrono::microseconds delay);

/**
 * As above, but the parent reads reports until kill_on(report) holds for one (or the child ends),
 * then sleeps for delay and kills. A child that reports where it stands and then waits is killed
 * exactly there, whatever it reported before.
 */
KilledChild RunAndKillChildOnReport(const std::function<void(const std::function<void(uint32_t)>& report)>& work,
                                    const std::function<bool(uint32_t)>& kill_on, std::chrono::microseconds delay);

/**
 * Forks a child that runs fn and exits, waits for it, and returns the text fn returned (empty when the
 * child died first). For work whose effects must stay out of this process: a changed user or limit,
 * a memory peak measured on its own.
 */
std::string RunChildForText(const std::function<std::string()>& fn);

/**
 * Runs body in a forked child (as RunChildForText) and fails the calling test unless every check of
 * the child passed; the child's failures are printed as they happen. For a test that changes
 * process-wide state nothing can undo, such as the proxies, which the tests after it in the same
 * process would otherwise inherit. A child that starts threads cannot run under ThreadSanitizer:
 * such a test goes into the tsan_skip list of contrib/test.sh.
 */
void RunTestInChild(const std::function<void()>& body);

#endif // TARNWICK_TEST_UTIL_KILLED_CHILD_H
