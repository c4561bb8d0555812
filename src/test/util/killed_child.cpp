// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <test/util/killed_child.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

/** Forks `work`, reads its reports until `enough` holds for what was read (or the child ends), then
 *  sleeps for `delay` and kills it. */
KilledChild RunAndKillChildWhen(const std::function<void(const std::function<void(uint32_t)>& report)>& work,
                                const std::function<bool(const KilledChild&)>& enough, std::chrono::microseconds delay)
{
    KilledChild result;
    int fds[2];
    if (pipe(fds) != 0) return result;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        work([&](uint32_t n) {
            if (write(fds[1], &n, sizeof(n)) != sizeof(n)) _exit(2);
        });
        _exit(0);
    }
    close(fds[1]);
    uint32_t n;
    while (!enough(result) && read(fds[0], &n, sizeof(n)) == sizeof(n)) {
        result.last_report = n;
        result.reports.push_back(n);
    }
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    waitpid(pid, &result.status, 0);
    // Reports still in the pipe were sent before the kill: their writes completed.
    while (read(fds[0], &n, sizeof(n)) == sizeof(n)) {
        result.last_report = n;
        result.reports.push_back(n);
    }
    close(fds[0]);
    return result;
}

} // namespace

KilledChild RunAndKillChildOnReport(const std::function<void(const std::function<void(uint32_t)>& report)>& work,
                                    const std::function<bool(uint32_t)>& kill_on, std::chrono::microseconds delay)
{
    return RunAndKillChildWhen(
        work, [&](const KilledChild& so_far) { return !so_far.reports.empty() && kill_on(so_far.reports.back()); }, delay);
}

KilledChild RunAndKillChild(const std::function<void(const std::function<void(uint32_t)>& report)>& work,
                            uint32_t reports_before_kill, std::chrono::microseconds delay)
{
    return RunAndKillChildWhen(
        work, [&](const KilledChild& so_far) { return so_far.reports.size() >= reports_before_kill; }, delay);
}

std::string RunChildForText(const std::function<std::string()>& fn)
{
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return {};
    }
    if (pid == 0) {
        close(fds[0]);
        const std::string text{fn()};
        const bool ok = write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status{0};
    waitpid(pid, &status, 0);
    return out;
}

void RunTestInChild(const std::function<void()>& body)
{
    constexpr std::string_view PASSED{"passed"};
    const std::string outcome{RunChildForText([&] {
        body();
        const bool failed{::testing::Test::HasFailure()};
        // The child ends without flushing its streams: its failure messages must be out first.
        std::fflush(stdout);
        std::fflush(stderr);
        return std::string{failed ? "failed" : PASSED};
    })};
    EXPECT_EQ(outcome, PASSED) << "the child's failures, or how it ended, are printed above";
}
