// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <test/util/fake_tor.h>

#include <test/util/python.h>
#include <util/fs_helpers.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

// Starts a Python script that plays a Tor control port, and reads the log it writes. The log
// functions take a path, so they work on a log without a FakeTorControl object. The object itself
// launches the script with its log and cookie paths, waits for a ready line, and keeps the address
// given there. Later commands go through the child's standard input and are answered on its
// standard output, the same pipe that carried the ready line.
std::string FakeTorScript()
{
    return TW_TEST_DATA_DIR "/../../../test/functional/test_framework/fake_tor.py";
}

std::string FakeTorPython()
{
    return TestPythonInterpreter();
}

// Reads the whole file on each call and returns finished lines only: "A\nB" gives just "A". An
// unreadable file gives no lines.
std::vector<std::string> FakeTorLogLines(const fs::path& log)
{
    const auto [ok, text] = ReadFileBytes(log);
    std::vector<std::string> out;
    if (!ok) return out;
    size_t start{0};
    while (start < text.size()) {
        const size_t end{text.find('\n', start)};
        if (end == std::string::npos) break; // a line still being written
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Matches by prefix over the whole log, so a line written before the call counts too. The log is
// checked before the deadline is, hence at least once; between checks it sleeps 10 ms.
bool FakeTorWaitForLine(const fs::path& log, const std::string& prefix, std::chrono::milliseconds limit)
{
    const auto deadline{std::chrono::steady_clock::now() + limit};
    while (true) {
        for (const std::string& line : FakeTorLogLines(log)) {
            if (line.starts_with(prefix)) return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
}

std::vector<std::string> FakeTorRequests(const fs::path& log)
{
    std::vector<std::string> out;
    for (const std::string& line : FakeTorLogLines(log)) {
        if (!line.starts_with("REQ ")) continue;
        // The search starts after "REQ " to find the blank behind the next word: "REQ 2 GETINFO
        // version" gives "GETINFO version". With no such blank an empty string keeps the request's
        // place.
        const size_t sp{line.find(' ', 4)};
        out.push_back(sp == std::string::npos ? std::string{} : line.substr(sp + 1));
    }
    return out;
}

FakeTorControl::FakeTorControl(const std::vector<std::string>& options)
{
    m_child.args = {FakeTorPython(), FakeTorScript(), "--control", "--log", fs::PathToString(LogPath()),
                    "--cookie", fs::PathToString(m_dir / "control_auth_cookie")};
    // The caller's options follow the fixed ones on the command line.
    m_child.args.insert(m_child.args.end(), options.begin(), options.end());
    m_child.PipeStdin();
    m_child.PipeStdout();
    subprocess::SpawnChild(m_child);
    // Blocks until the script reports itself ready, so a test can connect as soon as the
    // constructor returns; 20 seconds without a full line throws.
    const std::string ready{ReadLine(std::chrono::seconds{20})};
    if (!ready.starts_with("READY ")) throw std::runtime_error("fake Tor did not start: " + ready);
    m_target = ready.substr(6);
}

FakeTorControl::~FakeTorControl()
{
    // Closing the input asks the child to exit. It gets about 5 seconds (100 waits of 50 ms)
    // before SIGKILL, and wait() then collects it.
    m_child.CloseInput();
    // It exits when its input closes; one stuck past that is not left behind.
    for (int i = 0; i < 100 && m_child.poll() == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds{50});
    if (m_child.poll() == -1) ::kill(m_child.pid, SIGKILL);
    m_child.wait();
}

std::vector<uint8_t> FakeTorControl::Cookie() const
{
    const auto [ok, bytes] = ReadFileBytes(m_dir / "control_auth_cookie");
    return {bytes.begin(), bytes.end()};
}

void FakeTorControl::DropConnections()
{
    static constexpr std::string_view CMD{"drop\n"};
    if (std::fwrite(CMD.data(), 1, CMD.size(), m_child.input) != CMD.size() || std::fflush(m_child.input) != 0) {
        throw std::runtime_error("fake Tor: cannot send a command");
    }
    // Waiting for "OK" orders the drop before whatever the test does next, and takes the answer
    // out of the pipe so that a later ReadLine() does not meet it.
    const std::string answer{ReadLine(std::chrono::seconds{10})};
    if (answer != "OK") throw std::runtime_error("fake Tor refused drop: " + answer);
}

// One deadline covers the whole line. Taking a single byte at a time leaves whatever follows the
// newline in the pipe for the next call.
std::string FakeTorControl::ReadLine(std::chrono::milliseconds limit)
{
    const auto deadline{std::chrono::steady_clock::now() + limit};
    std::string line;
    while (true) {
        const auto left{std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())};
        if (left.count() <= 0) throw std::runtime_error("fake Tor: no answer in time");
        pollfd pfd{m_child.output_fd, POLLIN, 0};
        const int r{::poll(&pfd, 1, static_cast<int>(left.count()))};
        // A timeout or an interrupted poll() goes back to the deadline check, which decides
        // whether to wait on.
        if (r <= 0) continue;
        char c;
        const ssize_t n{::read(m_child.output_fd, &c, 1)};
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 bytes means the child closed its output, so no newline can come; the partial
        // line goes into the error.
        if (n <= 0) throw std::runtime_error("fake Tor: output closed after \"" + line + "\"");
        if (c == '\n') return line;
        line += c;
    }
}
