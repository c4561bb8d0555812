// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_KILLED_CHILD_H
#define TARNWICK_TEST_UTIL_KILLED_CHILD_H

#include <util/fs.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TempDir;

/** What a child killed in the middle of its work had reported, and how it ended. */
struct KilledChild {
    //! The last count the child reported as durably done (0: none), including reports still in the pipe.
    uint32_t last_report{0};
    //! The wait status: killed by SIGKILL, or the child's own exit when it ended first.
    int status{0};
    //! Every report in the order sent, those still in the pipe at the kill included.
    std::vector<uint32_t> reports{};
    //! The child's temporary directory (its TMPDIR), kept for the test to look into while this lives.
    std::shared_ptr<const TempDir> temp_dir{};
};

//! How long the parent waits for a child's next report (or its end) before it kills the child and
//! fails the test: a stuck child must not hold the test until the runner's own timeout.
inline constexpr std::chrono::seconds CHILD_REPORT_DEADLINE{120};

using ChildReport = std::function<void(uint32_t)>;
/** The part of a test that runs in a killed child. It starts in a fresh run of the test program, with
 *  no thread, lock or memory of the parent: everything it needs (paths, hashes, where to stop) comes
 *  in args. It reports with report(n) and returns (exit 0) or ends itself with _exit on a failure.
 *  Its standard output is discarded (the re-run's own test output would read as the parent's); its
 *  standard error is the parent's. Its temporary directory (TMPDIR) is a fresh one of the parent's,
 *  removed once the child was reaped and the parent holds nothing of it. */
using ChildPart = void (*)(const std::vector<std::string>& args, const ChildReport& report);

/** Makes part runnable as a child under name (unique in the program); a namespace-scope object of the
 *  test file that uses it. */
struct ChildPartRegistration {
    ChildPartRegistration(std::string name, ChildPart part);
};

/** Which registered part a child runs, with what, and how long the parent waits for each report. */
struct ChildCall {
    std::string part;
    std::vector<std::string> args{};
    std::chrono::seconds report_deadline{CHILD_REPORT_DEADLINE};
};

/**
 * Runs the test program again, in the calling test, as a child that runs call.part(call.args, report)
 * and exits; report(n) tells the parent that n units of its work are durable. The parent waits for
 * reports_before_kill reports (fewer when the child ends first), sleeps for delay, kills the child
 * with SIGKILL and reaps it. A child that neither reports nor ends within call.report_deadline is
 * killed and fails the calling test. For crash-consistency tests of what a completed write must leave.
 * The child is a new process, not a fork: it is safe whatever threads the parent runs.
 */
KilledChild RunAndKillChild(const ChildCall& call, uint32_t reports_before_kill, std::chrono::microseconds delay);

/** As RunAndKillChild above, but kills once kill_on(report) holds for a report (or the child ends).
 *  kill_on runs here as each report arrives: a test may check there what holds while the child
 *  stands where it reported. */
KilledChild RunAndKillChildOnReport(const ChildCall& call, const std::function<bool(uint32_t)>& kill_on,
                                    std::chrono::microseconds delay);

/** Blocks the calling child for ever, for its parent to kill it there. */
[[noreturn]] void HoldChildForKill();

/**
 * In a child: makes the durable step named stop ("sync", "rename" or "dirsync", see util::DurableStep)
 * of the first file under dir to reach it report 1 and hold the child there for the kill; any other
 * stop reports 1 at once and installs nothing. report must outlive the child's work.
 */
void StopChildAtDurableStep(const std::string& stop, const fs::path& dir, const ChildReport& report);

/** The part of a test that runs in a child for the text it returns, as ChildPart (args, output and
 *  all) but with no reports: for work whose effects must stay out of this process, such as a changed
 *  user or limit, or a memory peak measured on its own. */
using ChildTextPart = std::string (*)(const std::vector<std::string>& args);

/** Makes part runnable as a text child under name (unique in the program, among ChildParts too). */
struct ChildTextPartRegistration {
    ChildTextPartRegistration(std::string name, ChildTextPart part);
};

/**
 * Runs the registered text part call.part(call.args) in a new run of the test program, waits for it
 * and returns the text it returned (what it wrote before it died, when it died first). A child that
 * does not end within call.report_deadline is killed and fails the calling test.
 */
std::string RunChildForText(const ChildCall& call);

/**
 * Runs body in a child and fails the calling test unless every check of
 * the child passed; the child's failures are printed on stderr when its body returns. For a test that changes
 * process-wide state nothing can undo, such as the proxies, which the tests after it in the same
 * process would otherwise inherit. The child is a fresh run of the test program that runs the calling
 * test again and runs body where the test calls this, counting the calls of the test (the calls
 * before it pass in the child without running): what the test does before the call runs in the
 * child as well and must be repeatable. After body the child leaves the test body by an exception
 * (call this from the test body's own thread, outside any catch-all) and runs the fixture's
 * tear-down, whose failures fail the calling test too: the threads a fixture started are stopped
 * in the child as in any test.
 */
void RunTestInChild(const std::function<void()>& body);

#endif // TARNWICK_TEST_UTIL_KILLED_CHILD_H
