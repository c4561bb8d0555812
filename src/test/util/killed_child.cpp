// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <test/util/killed_child.h>

#include <test/util/tempdir.h>
#include <util/durable_steps.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

//! What a re-run of the test program is for: the name of a registered part, or of the test whose
//! body it runs; then the descriptor it reports on and the part's arguments.
constexpr std::string_view ENV_PART{"TW_TEST_CHILD_PART"};
constexpr std::string_view ENV_TEST{"TW_TEST_CHILD_TEST"};
constexpr std::string_view ENV_FD{"TW_TEST_CHILD_FD"};
constexpr std::string_view ENV_ARGC{"TW_TEST_CHILD_ARGC"};
constexpr std::string_view ENV_ARG{"TW_TEST_CHILD_ARG"};
//! The child's end of the report pipe, placed at a fixed descriptor by the spawn.
constexpr int CHILD_REPORT_FD{3};
//! Exit codes of a re-run that could not start its part.
constexpr int EXIT_NO_PART{120};
constexpr int EXIT_BAD_SETUP{121};
constexpr int EXIT_REPORT_LOST{122};

//! A registered part as the child runs it: its arguments and the descriptor it writes to.
using ChildEntry = std::function<void(const std::vector<std::string>& args, int fd)>;

std::map<std::string, ChildEntry, std::less<>>& Parts()
{
    static std::map<std::string, ChildEntry, std::less<>> parts;
    return parts;
}

void AddPart(std::string name, ChildEntry entry)
{
    const bool added{Parts().emplace(std::move(name), std::move(entry)).second};
    if (!added) std::abort(); // two parts of one name: the child could run the wrong one
}

/** Writes all of data to fd; false when the pipe is gone. */
bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n{write(fd, data, size)};
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string Env(std::string_view name)
{
    const char* value{std::getenv(std::string{name}.c_str())};
    return value ? std::string{value} : std::string{};
}

std::optional<int> ParseInt(const std::string& text)
{
    int n{0};
    const auto [end, ec]{std::from_chars(text.data(), text.data() + text.size(), n)};
    if (ec != std::errc{} || end != text.data() + text.size() || n < 0) return std::nullopt;
    return n;
}

/** In a re-run of the test program as a child: readies the report pipe and, for a registered part,
 *  runs it and ends the process before any test runs, once every global environment is set up (the
 *  part runs in the process the tests would). */
class ChildPartDispatch : public ::testing::EmptyTestEventListener
{
public:
    void OnEnvironmentsSetUpEnd(const ::testing::UnitTest&) override
    {
        if (Env(ENV_FD).empty()) return;
        const auto fd{ParseInt(Env(ENV_FD))};
        // Processes the child starts must not hold the pipe open past the child's end.
        if (!fd || fcntl(*fd, F_SETFD, FD_CLOEXEC) != 0) _exit(EXIT_BAD_SETUP);
        const std::string name{Env(ENV_PART)};
        if (name.empty()) return;
        const auto argc{ParseInt(Env(ENV_ARGC))};
        if (!argc) _exit(EXIT_BAD_SETUP);
        const auto part{Parts().find(name)};
        if (part == Parts().end()) _exit(EXIT_NO_PART);
        std::vector<std::string> args;
        for (int i = 0; i < *argc; ++i) args.push_back(Env(std::string{ENV_ARG} + std::to_string(i)));
        part->second(args, *fd);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(0);
    }
};

[[maybe_unused]] const bool g_child_part_dispatch{[] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ChildPartDispatch);
    return true;
}()};

/** A child process, the read end of the pipe it reports on, and the temporary directory it makes its
 *  own under, which goes with the last holder once the child was reaped. */
struct Child {
    pid_t pid{-1};
    int fd{-1};
    std::shared_ptr<const TempDir> temp_dir{};
};

/** The full name of the running test, for a re-run to select it. */
std::string CurrentTestName()
{
    const ::testing::TestInfo* info{::testing::UnitTest::GetInstance()->current_test_info()};
    if (!info) return {};
    return std::string{info->test_suite_name()} + "." + info->name();
}

/** Starts the test program again on the running test, with the variables of extra added to (and
 *  replacing the child variables of) this process's environment. */
Child SpawnTestProgram(const std::vector<std::pair<std::string, std::string>>& extra)
{
    const std::string test{CurrentTestName()};
    if (test.empty()) {
        ADD_FAILURE() << "a child run of the test program needs a running test";
        return {};
    }
    // A killed child never removes the temporary directories it made: they go under one of the
    // parent's, which the parent removes.
    auto temp_dir{std::make_shared<const TempDir>("tw_child")};
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string_view var{*e};
        if (var.starts_with("TW_TEST_CHILD_") || var.starts_with("TMPDIR=")) continue;
        env_text.emplace_back(var);
    }
    for (const auto& [name, value] : extra) env_text.push_back(name + "=" + value);
    env_text.push_back("TMPDIR=" + fs::PathToString(temp_dir->path()));
    env_text.push_back(std::string{ENV_FD} + "=" + std::to_string(CHILD_REPORT_FD));
    // A child for RunTestInChild leaves its test body by an exception that the test program catches.
    std::vector<std::string> arg_text{"test_tarnwick", "--gtest_filter=" + test, "--gtest_brief=1", "--gtest_catch_exceptions=1"};

    auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> out;
        for (std::string& t : texts) out.push_back(t.data());
        out.push_back(nullptr);
        return out;
    };
    std::vector<char*> argv{pointers(arg_text)};
    std::vector<char*> envp{pointers(env_text)};

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 onto the fixed descriptor leaves the copy open across exec; the originals close.
    int write_end{fds[1]};
    if (write_end == CHILD_REPORT_FD) write_end = fcntl(fds[1], F_DUPFD_CLOEXEC, CHILD_REPORT_FD + 1);
    posix_spawn_file_actions_adddup2(&actions, write_end, CHILD_REPORT_FD);
    // The re-run's own test output would read as this test's; the child's failures go to stderr.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid{-1};
    const int rc{posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data())};
    posix_spawn_file_actions_destroy(&actions);
    if (write_end != fds[1]) close(write_end);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        ADD_FAILURE() << "spawning the test program: " << std::strerror(rc);
        return {};
    }
    return Child{pid, fds[0], std::move(temp_dir)};
}

/** Reads up to size bytes from fd, waiting at most deadline for the first; 0 at the child's end,
 *  -1 when the deadline passed. */
ssize_t ReadWithin(int fd, void* buf, size_t size, std::chrono::milliseconds deadline)
{
    const auto until{std::chrono::steady_clock::now() + deadline};
    for (;;) {
        const auto left{std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())};
        if (left.count() <= 0) return -1;
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        const int ready{poll(&p, 1, static_cast<int>(left.count()))};
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return ready == 0 ? -1 : 0;
        const ssize_t n{read(fd, buf, size)};
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? 0 : n;
    }
}

/** Reads one whole report; false at the child's end or the deadline (timed_out tells which). */
bool ReadReport(int fd, uint32_t& n, std::chrono::milliseconds deadline, bool& timed_out)
{
    auto* bytes{reinterpret_cast<char*>(&n)};
    size_t got{0};
    while (got < sizeof(n)) {
        const ssize_t r{ReadWithin(fd, bytes + got, sizeof(n) - got, deadline)};
        if (r < 0) timed_out = true;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

/** Reads child's reports until enough holds for what was read (or the child ends), then sleeps for
 *  delay and kills it; a child silent for deadline is killed and fails the calling test. */
KilledChild KillChildWhen(const Child& child, const std::function<bool(const KilledChild&)>& enough,
                          std::chrono::microseconds delay, std::chrono::milliseconds deadline)
{
    KilledChild result;
    if (child.pid < 0) return result;
    result.temp_dir = child.temp_dir;
    uint32_t n;
    bool timed_out{false};
    while (!enough(result) && ReadReport(child.fd, n, deadline, timed_out)) {
        result.last_report = n;
        result.reports.push_back(n);
    }
    if (!timed_out) std::this_thread::sleep_for(delay);
    kill(child.pid, SIGKILL);
    waitpid(child.pid, &result.status, 0);
    // Reports still in the pipe were sent before the kill: their writes completed.
    while (read(child.fd, &n, sizeof(n)) == sizeof(n)) {
        result.last_report = n;
        result.reports.push_back(n);
    }
    close(child.fd);
    if (timed_out) {
        ADD_FAILURE() << "the child sent no report and did not end within " << deadline.count() << " ms after "
                      << result.reports.size() << " reports: killed";
    }
    return result;
}

Child SpawnPart(const ChildCall& call)
{
    std::vector<std::pair<std::string, std::string>> env{{std::string{ENV_PART}, call.part},
                                                         {std::string{ENV_ARGC}, std::to_string(call.args.size())}};
    for (size_t i = 0; i < call.args.size(); ++i) env.emplace_back(std::string{ENV_ARG} + std::to_string(i), call.args[i]);
    return SpawnTestProgram(env);
}

bool EnoughReports(const KilledChild& so_far, uint32_t count) { return so_far.reports.size() >= count; }

bool KillOn(const KilledChild& so_far, const std::function<bool(uint32_t)>& kill_on)
{
    return !so_far.reports.empty() && kill_on(so_far.reports.back());
}

} // namespace

ChildPartRegistration::ChildPartRegistration(std::string name, ChildPart part)
{
    AddPart(std::move(name), [part](const std::vector<std::string>& args, int fd) {
        part(args, [fd](uint32_t n) {
            if (!WriteAll(fd, reinterpret_cast<const char*>(&n), sizeof(n))) _exit(EXIT_REPORT_LOST);
        });
    });
}

ChildTextPartRegistration::ChildTextPartRegistration(std::string name, ChildTextPart part)
{
    AddPart(std::move(name), [part](const std::vector<std::string>& args, int fd) {
        const std::string text{part(args)};
        if (!WriteAll(fd, text.data(), text.size())) _exit(EXIT_REPORT_LOST);
    });
}

KilledChild RunAndKillChild(const ChildCall& call, uint32_t reports_before_kill, std::chrono::microseconds delay)
{
    return KillChildWhen(
        SpawnPart(call), [&](const KilledChild& so_far) { return EnoughReports(so_far, reports_before_kill); }, delay,
        call.report_deadline);
}

KilledChild RunAndKillChildOnReport(const ChildCall& call, const std::function<bool(uint32_t)>& kill_on,
                                    std::chrono::microseconds delay)
{
    return KillChildWhen(
        SpawnPart(call), [&](const KilledChild& so_far) { return KillOn(so_far, kill_on); }, delay, call.report_deadline);
}

std::string RunChildForText(const ChildCall& call)
{
    const Child child{SpawnPart(call)};
    if (child.pid < 0) return {};
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ReadWithin(child.fd, buf, sizeof(buf), call.report_deadline)) > 0) out.append(buf, static_cast<size_t>(n));
    if (n < 0) {
        ADD_FAILURE() << "the child did not end within " << call.report_deadline.count() << " s: killed";
        kill(child.pid, SIGKILL);
        out.clear();
    }
    close(child.fd);
    int status{0};
    waitpid(child.pid, &status, 0);
    return out;
}

namespace {

/** What a re-run for RunTestInChild knows of its test once the body ran: the rest of the test body
 *  is skipped, while the fixture's tear-down still runs and may fail it. */
struct TestInChildState {
    bool body_done{false};
    bool body_failed{false};
    bool tearing_down{false};
    bool tear_down_failed{false};
};

TestInChildState& InChild()
{
    static TestInChildState state;
    return state;
}

//! Ends the calling test's body once its child's body ran; the test's tear-down still runs.
constexpr std::string_view BODY_DONE_TEXT{"the body of this test's child ran; the rest of the test body is skipped"};

struct ChildBodyDone : std::exception {
    const char* what() const noexcept override { return BODY_DONE_TEXT.data(); }
};

/** In a re-run for RunTestInChild: ends the process once the test ran to its end, set-up, tear-down
 *  and the fixture's destruction included, so that the threads the fixture started were stopped as
 *  in any test. The checks that count are the body's and, after it, the tear-down's; those that
 *  fail while the test's body unwinds from the call (one that expected the call's failure, say)
 *  are the parent's to make. */
class TestInChildEnd : public ::testing::EmptyTestEventListener
{
public:
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        TestInChildState& state{InChild()};
        if (!state.body_done || !result.failed()) return;
        if (!state.tearing_down) {
            // gtest reports the exception that ended the body; what follows is the tear-down's.
            state.tearing_down = std::string_view{result.message()}.find(BODY_DONE_TEXT) != std::string_view::npos;
            return;
        }
        state.tear_down_failed = true;
        std::fprintf(stderr, "%s:%d: failure in the child's tear-down\n%s\n", result.file_name() ? result.file_name() : "?",
                     result.line_number(), result.message());
    }
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        const TestInChildState& state{InChild()};
        if (!state.body_done) return;
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(state.body_failed || state.tear_down_failed || !state.tearing_down ? 1 : 0);
    }
};

[[maybe_unused]] const bool g_test_in_child_end{[] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestInChildEnd);
    return true;
}()};

/** The test name and number of this call of RunTestInChild within the running test, from 0. */
std::string TestInChildCall()
{
    static std::string last_test;
    static int calls{0};
    const std::string test{CurrentTestName()};
    if (test.empty()) return {};
    if (test != last_test) {
        last_test = test;
        calls = 0;
    }
    return test + "#" + std::to_string(calls++);
}

} // namespace

void RunTestInChild(const std::function<void()>& body)
{
    const std::string call{TestInChildCall()};
    const std::string in_child{Env(ENV_TEST)};
    if (!in_child.empty() && !call.empty()) {
        // A re-run runs only its own call's body; the calls before it passed in the parent.
        if (call != in_child) return;
        // This is the re-run; its test ends with the body.
        // Only the body's checks count: the re-run also meets the other calls, which it skips, and a
        // check around one of those (one that expects its failure) fails here. Both reporters: one
        // for this thread, ahead of any the test set around this call, one for the body's threads.
        ::testing::TestPartResultArray results;
        {
            const ::testing::ScopedFakeTestPartResultReporter other_threads{
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results};
            const ::testing::ScopedFakeTestPartResultReporter this_thread{
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results};
            body();
        }
        TestInChildState& state{InChild()};
        for (int i = 0; i < results.size(); ++i) {
            const ::testing::TestPartResult& r{results.GetTestPartResult(i)};
            if (!r.failed()) continue;
            state.body_failed = true;
            std::fprintf(stderr, "%s:%d: failure in the child\n%s\n", r.file_name() ? r.file_name() : "?", r.line_number(),
                         r.message());
        }
        // The rest of the test body is the parent's; the fixture's tear-down runs here too, and the
        // process ends at the test's end (TestInChildEnd).
        state.body_done = true;
        throw ChildBodyDone{};
    }
    const Child child{SpawnTestProgram({{std::string{ENV_TEST}, call}})};
    if (child.pid < 0) return;
    char byte;
    const ssize_t n{ReadWithin(child.fd, &byte, 1, CHILD_REPORT_DEADLINE)};
    if (n < 0) kill(child.pid, SIGKILL);
    close(child.fd);
    int status{0};
    waitpid(child.pid, &status, 0);
    EXPECT_GE(n, 0) << "the child did not end within " << CHILD_REPORT_DEADLINE.count() << " s: killed";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child's failures, or how it ended (status " << status << "), are printed above";
}

void HoldChildForKill()
{
    while (true) pause();
}

namespace {
const ChildReport* g_stop_report{nullptr};
util::DurableStep g_stop_step{util::DurableStep::FILE_SYNC};
fs::path g_stop_dir;

/** Stops the child at its chosen step of a file under the watched directory (report 1). */
void StopAtStep(util::DurableStep step, const fs::path& path)
{
    if (step != g_stop_step) return;
    const std::string p{fs::PathToString(path)};
    if (p.compare(0, fs::PathToString(g_stop_dir).size(), fs::PathToString(g_stop_dir)) != 0) return;
    (*g_stop_report)(1);
    HoldChildForKill();
}

/** "sync", "rename" or "dirsync" as the durable step of the same meaning. */
std::optional<util::DurableStep> StepNamed(const std::string& name)
{
    if (name == "sync") return util::DurableStep::FILE_SYNC;
    if (name == "rename") return util::DurableStep::RENAME;
    if (name == "dirsync") return util::DurableStep::DIRECTORY_SYNC;
    return std::nullopt;
}
} // namespace

void StopChildAtDurableStep(const std::string& stop, const fs::path& dir, const ChildReport& report)
{
    g_stop_report = &report;
    if (const auto step{StepNamed(stop)}) {
        g_stop_step = *step;
        g_stop_dir = dir;
        util::SetDurableStepObserver(StopAtStep);
    } else {
        report(1);
    }
}
