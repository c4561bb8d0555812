// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <util/signalinterrupt.h>
#include <util/tokenpipe.h>

#include <test/util/killed_child.h>
#include <test/util/signals.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ios>
#include <cstdlib>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

/** The descriptors this process has open now. */
std::set<int> OpenDescriptors()
{
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        fds.insert(std::atoi(entry->d_name));
    }
    fds.erase(dirfd(dir));
    closedir(dir);
    return fds;
}

/** The two descriptors of a pipe made between two snapshots of OpenDescriptors. */
struct PipeFds {
    int read_fd{-1};
    int write_fd{-1};
};

std::optional<PipeFds> NewPipe(const std::set<int>& before, const std::set<int>& after)
{
    std::vector<int> added;
    for (int fd : after) {
        if (!before.contains(fd)) added.push_back(fd);
    }
    if (added.size() != 2) return std::nullopt;
    PipeFds pipe;
    for (int fd : added) {
        const int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
        (mode == O_WRONLY ? pipe.write_fd : pipe.read_fd) = fd;
    }
    if (pipe.read_fd == -1 || pipe.write_fd == -1) return std::nullopt;
    return pipe;
}

bool IsCloseOnExec(int fd)
{
    const int flags = fcntl(fd, F_GETFD);
    return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

/** Bytes waiting in a pipe, read from its read end without consuming them. */
int Pending(int read_fd)
{
    int count = -1;
    if (ioctl(read_fd, FIONREAD, &count) != 0) return -1;
    return count;
}

/** Replaces a descriptor by one of /dev/null opened with the given mode, closing what it was. */
void ReplaceWithDevNull(int fd, int mode)
{
    const int null_fd = open("/dev/null", mode | O_CLOEXEC);
    ASSERT_NE(null_fd, -1);
    ASSERT_EQ(dup2(null_fd, fd), fd);
    close(null_fd);
}

std::atomic<int> g_signals_seen{0};
void CountSignal(int)
{
    g_signals_seen.fetch_add(1);
}

/** Sends a few signals to a thread that should be blocked in a system call by then, each once the
 *  previous one was handled: a signal sent while the same one is still pending is merged into it,
 *  which a loaded machine makes likely. */
void InterruptRepeatedly(pthread_t thread, int sig)
{
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(20ms);
        const int seen{g_signals_seen.load()};
        pthread_kill(thread, sig);
        const auto deadline{std::chrono::steady_clock::now() + 30s};
        while (g_signals_seen.load() == seen && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);
}

TEST(TokenPipeTest, EndsAreCloseOnExecAndPassEveryByte)
{
    const auto before = OpenDescriptors();
    {
        auto pipe = TokenPipe::Make();
        ASSERT_TRUE(pipe.has_value());
        const auto fds = NewPipe(before, OpenDescriptors());
        ASSERT_TRUE(fds.has_value());
        EXPECT_TRUE(IsCloseOnExec(fds->read_fd));
        EXPECT_TRUE(IsCloseOnExec(fds->write_fd));

        TokenPipeEnd reader = pipe->TakeReadEnd();
        TokenPipeEnd writer = pipe->TakeWriteEnd();
        EXPECT_TRUE(reader.IsOpen());
        EXPECT_TRUE(writer.IsOpen());
        // Taken ends are gone from the pipe: taking again gives closed ends.
        EXPECT_FALSE(pipe->TakeReadEnd().IsOpen());
        EXPECT_FALSE(pipe->TakeWriteEnd().IsOpen());

        for (int token : {0, 1, int{'x'}, 127, 128, 255}) {
            ASSERT_EQ(writer.TokenWrite(static_cast<uint8_t>(token)), 0);
            EXPECT_EQ(reader.TokenRead(), token);
        }

        // End of stream once every write end is closed; the closed end itself reports errors.
        EXPECT_EQ(writer.Close(), 0);
        EXPECT_FALSE(writer.IsOpen());
        EXPECT_EQ(writer.Close(), 0); // closing twice is harmless
        EXPECT_EQ(writer.TokenWrite('x'), TokenPipeEnd::TS_ERR);
        EXPECT_EQ(reader.TokenRead(), TokenPipeEnd::TS_EOS);
        EXPECT_EQ(reader.Close(), 0);
        EXPECT_EQ(reader.TokenRead(), TokenPipeEnd::TS_ERR);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(TokenPipeTest, OwnershipMovesAndNothingLeaks)
{
    const auto before = OpenDescriptors();
    {
        // Ends never taken are closed with the pipe.
        auto pipe = TokenPipe::Make();
        ASSERT_TRUE(pipe.has_value());
        EXPECT_EQ(OpenDescriptors().size(), before.size() + 2);
    }
    EXPECT_EQ(OpenDescriptors(), before);
    {
        auto pipe = TokenPipe::Make();
        ASSERT_TRUE(pipe.has_value());
        TokenPipe moved{std::move(*pipe)};
        TokenPipeEnd writer = moved.TakeWriteEnd();
        EXPECT_FALSE(pipe->TakeReadEnd().IsOpen()); // the moved-from pipe holds nothing
        TokenPipeEnd reader;
        EXPECT_FALSE(reader.IsOpen());
        reader = moved.TakeReadEnd();
        TokenPipeEnd reader2{std::move(reader)};
        EXPECT_FALSE(reader.IsOpen());
        ASSERT_EQ(writer.TokenWrite('a'), 0);
        EXPECT_EQ(reader2.TokenRead(), 'a');
        // Assigning over an open end closes it.
        auto other = TokenPipe::Make();
        ASSERT_TRUE(other.has_value());
        writer = other->TakeWriteEnd();
        EXPECT_EQ(reader2.TokenRead(), TokenPipeEnd::TS_EOS);
        moved = std::move(*other); // closes nothing of moved (both taken) and takes other's read end
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(TokenPipeTest, ReadAndWriteRetryWhenASignalInterruptsThem)
{
    ScopedSignalHandler handler{SIGUSR1, CountSignal};
    const auto before = OpenDescriptors();
    auto pipe = TokenPipe::Make();
    ASSERT_TRUE(pipe.has_value());
    const auto fds = NewPipe(before, OpenDescriptors());
    ASSERT_TRUE(fds.has_value());
    TokenPipeEnd reader = pipe->TakeReadEnd();
    TokenPipeEnd writer = pipe->TakeWriteEnd();

    // A reader blocked on an empty pipe.
    g_signals_seen = 0;
    std::atomic<int> read_result{-100};
    std::thread read_thread{[&] { read_result = reader.TokenRead(); }};
    InterruptRepeatedly(read_thread.native_handle(), SIGUSR1);
    EXPECT_EQ(read_result.load(), -100); // still waiting, not failed
    ASSERT_EQ(writer.TokenWrite(42), 0);
    read_thread.join();
    EXPECT_EQ(read_result.load(), 42);
    EXPECT_EQ(g_signals_seen.load(), 3);

    // A writer blocked on a full pipe.
    ASSERT_EQ(writer.TokenWrite(1), 0);
    const int write_fd = fds->write_fd;
    const int flags = fcntl(write_fd, F_GETFL);
    ASSERT_EQ(fcntl(write_fd, F_SETFL, flags | O_NONBLOCK), 0);
    const char fill[4096]{};
    while (write(write_fd, fill, sizeof(fill)) > 0) {
    }
    while (write(write_fd, fill, 1) > 0) {
    }
    ASSERT_EQ(fcntl(write_fd, F_SETFL, flags), 0);
    g_signals_seen = 0;
    std::atomic<int> write_result{-100};
    std::thread write_thread{[&] { write_result = writer.TokenWrite(7); }};
    InterruptRepeatedly(write_thread.native_handle(), SIGUSR1);
    EXPECT_EQ(write_result.load(), -100);
    EXPECT_EQ(reader.TokenRead(), 1);
    // Pipes free room a page at a time: drain more than a page so the writer can go on.
    char drain[8192];
    ASSERT_EQ(read(fds->read_fd, drain, sizeof(drain)), static_cast<ssize_t>(sizeof(drain)));
    write_thread.join();
    EXPECT_EQ(write_result.load(), 0);
    EXPECT_EQ(g_signals_seen.load(), 3);
}

TEST(SignalInterruptTest, RaiseWritesOneTokenThatResetConsumes)
{
    const auto before = OpenDescriptors();
    {
        util::SignalInterrupt interrupt;
        const auto fds = NewPipe(before, OpenDescriptors());
        ASSERT_TRUE(fds.has_value());
        EXPECT_TRUE(IsCloseOnExec(fds->read_fd));
        EXPECT_TRUE(IsCloseOnExec(fds->write_fd));

        EXPECT_FALSE(interrupt.IsInterrupted());
        EXPECT_FALSE(interrupt);
        EXPECT_EQ(Pending(fds->read_fd), 0);
        // Not raised: Reset reads nothing (it would block otherwise) and succeeds.
        EXPECT_TRUE(interrupt.Reset());

        EXPECT_TRUE(interrupt());
        EXPECT_TRUE(interrupt.IsInterrupted());
        EXPECT_TRUE(interrupt);
        EXPECT_TRUE(interrupt()); // a second raise only reports that it is raised
        EXPECT_EQ(Pending(fds->read_fd), 1);

        EXPECT_TRUE(interrupt.Reset());
        EXPECT_FALSE(interrupt.IsInterrupted());
        EXPECT_EQ(Pending(fds->read_fd), 0);

        // Raised again after the reset: a new token, which Wait takes.
        EXPECT_TRUE(interrupt());
        EXPECT_EQ(Pending(fds->read_fd), 1);
        EXPECT_TRUE(interrupt.Wait());
        EXPECT_EQ(Pending(fds->read_fd), 0);
        EXPECT_TRUE(interrupt.IsInterrupted()); // waiting does not clear the flag
    }
    EXPECT_EQ(OpenDescriptors(), before); // destruction closes both ends
}

TEST(SignalInterruptTest, WaitIsTrueOnlyForTheRaiseToken)
{
    const auto before = OpenDescriptors();
    util::SignalInterrupt interrupt;
    const auto fds = NewPipe(before, OpenDescriptors());
    ASSERT_TRUE(fds.has_value());

    // Any other byte is not a raise.
    const char other = 'y';
    ASSERT_EQ(write(fds->write_fd, &other, 1), 1);
    EXPECT_FALSE(interrupt.Wait());

    // Once the write end is closed, waiting ends at once with false.
    ReplaceWithDevNull(fds->write_fd, O_WRONLY);
    EXPECT_FALSE(interrupt.Wait());

    // A raise whose token never reaches the pipe leaves Reset unable to consume it.
    EXPECT_TRUE(interrupt());
    EXPECT_FALSE(interrupt.Reset());
    EXPECT_TRUE(interrupt.IsInterrupted());
}

TEST(SignalInterruptTest, RaiseReportsAFailedWrite)
{
    const auto before = OpenDescriptors();
    util::SignalInterrupt interrupt;
    const auto fds = NewPipe(before, OpenDescriptors());
    ASSERT_TRUE(fds.has_value());
    ReplaceWithDevNull(fds->write_fd, O_RDONLY); // writes now fail
    EXPECT_FALSE(interrupt());
    EXPECT_TRUE(interrupt.IsInterrupted()); // the flag is set all the same
    EXPECT_TRUE(interrupt());               // and later raises see it
}

/** In a child, whose descriptor limit can be lowered without touching the test process: "passed" when
 *  an interrupt cannot be made without two free descriptors and leaves none open, else what failed. */
std::string ConstructWithoutFreeDescriptors(const std::vector<std::string>&)
{
    const int lowest_free = open("/dev/null", O_RDONLY);
    if (lowest_free < 0) return "no descriptor at all";
    close(lowest_free);
    // First room for exactly one descriptor (the pipe needs two), then for none.
    struct rlimit original {};
    if (getrlimit(RLIMIT_NOFILE, &original) != 0) return "getrlimit failed";
    for (const rlim_t room : {rlim_t{1}, rlim_t{0}}) {
        const std::string with{" with room for " + std::to_string(room)};
        struct rlimit limit{original};
        limit.rlim_cur = static_cast<rlim_t>(lowest_free) + room;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed" + with;
        try {
            util::SignalInterrupt interrupt;
            return "constructed although no pipe could be made" + with;
        } catch (const std::ios_base::failure& e) {
            // The limit goes back first: sanitizers' checks of the exception object need descriptors.
            if (setrlimit(RLIMIT_NOFILE, &original) != 0) return "restoring the limit failed" + with;
            if (std::strstr(e.what(), "Could not create TokenPipe") == nullptr) return std::string{"thrown: "} + e.what() + with;
        } catch (...) {
            return "something else thrown" + with;
        }
        if (room == 1) {
            // The one free slot is still free: nothing was left open half-way.
            const int fd = open("/dev/null", O_RDONLY);
            if (fd != lowest_free) return "a descriptor was left open";
            close(fd);
        }
    }
    return "passed";
}
const ChildTextPartRegistration CONSTRUCT_WITHOUT_FREE_DESCRIPTORS{"SignalInterruptTest.ConstructWithoutFreeDescriptors",
                                                                   &ConstructWithoutFreeDescriptors};

TEST(SignalInterruptTest, ConstructionWithoutFreeDescriptorsThrowsAndLeaksNone)
{
    // A child that dies before it returns leaves no text: it fails too.
    EXPECT_EQ(RunChildForText(ChildCall{.part = "SignalInterruptTest.ConstructWithoutFreeDescriptors"}), "passed");
}

std::atomic<util::SignalInterrupt*> g_interrupt_for_handler{nullptr};

/** What a daemon's SIGTERM handler does: raise the shutdown signal and nothing else. */
void RaiseOnSignal(int)
{
    const int saved_errno = errno;
    if (util::SignalInterrupt* interrupt = g_interrupt_for_handler.load()) (void)(*interrupt)();
    errno = saved_errno;
}

TEST(SignalInterruptTest, SigtermHandlerWakesTheWaiter)
{
    util::SignalInterrupt interrupt;
    g_interrupt_for_handler = &interrupt;
    ScopedSignalHandler handler{SIGTERM, RaiseOnSignal};
    std::thread sender{[] {
        // Keep the signal off this thread, so that it lands on the waiter and interrupts its read.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::this_thread::sleep_for(50ms);
        kill(getpid(), SIGTERM);
    }};
    EXPECT_TRUE(interrupt.Wait());
    sender.join();
    EXPECT_TRUE(interrupt.IsInterrupted());
    g_interrupt_for_handler = nullptr;
}

TEST(SignalInterruptTest, ConcurrentRaisersWriteOneToken)
{
    const auto before = OpenDescriptors();
    util::SignalInterrupt interrupt;
    const auto fds = NewPipe(before, OpenDescriptors());
    ASSERT_TRUE(fds.has_value());
    constexpr int THREADS{16};
    for (int round = 0; round < 20; ++round) {
        std::latch start{THREADS};
        std::atomic<int> succeeded{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                if (interrupt()) succeeded.fetch_add(1);
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(succeeded.load(), THREADS);
        ASSERT_EQ(Pending(fds->read_fd), 1) << "round " << round;
        ASSERT_TRUE(interrupt.Reset());
        EXPECT_EQ(Pending(fds->read_fd), 0);
    }
}

} // namespace
