// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <test/util/fake_sam.h>

#include <util/fs_helpers.h>
#include <util/string.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Runs a Python script as a child process that plays an I2P SAM bridge, and talks to it over two
// channels. Commands go as JSON lines to the child's standard input, each confirmed by a line on
// its standard output, so they have to be sent one at a time. What the bridge saw comes back
// through a log file in the object's temporary directory: Events() reads it afresh on each call,
// and the other queries filter what Events() returns. The constructor waits for the child's ready
// line, which also tells where it listens.
const char* const FAKE_SAM_SCRIPT{TW_TEST_DATA_DIR "/../../../test/functional/test_framework/fake_sam.py"};

/** JSON string literal of text (the commands carry only printable text). */
std::string FakeSamJsonString(const std::string& text)
{
    // Escapes only the quote and the backslash: a"b becomes "a\"b". A control character would pass
    // unescaped and make invalid JSON.
    std::string out{"\""};
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

FakeSamBridge::FakeSamBridge(bool unix_socket)
{
    const fs::path log{m_dir / "events.log"};
    // The system's interpreter when there is one: a wrapper found first in the search path can cost
    // more than the test.
    m_child.args = {::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3", FAKE_SAM_SCRIPT, "--log", fs::PathToString(log)};
    const std::string socket_path{fs::PathToString(m_dir / "sam.sock")};
    if (unix_socket) {
        m_child.args.insert(m_child.args.end(), {"--unix", socket_path});
    } else {
        m_child.args.emplace_back("--tcp");
    }
    // Both pipes are asked for before the spawn: input carries the commands and, by closing, the
    // order to exit; output carries the ready line and the answers.
    m_child.PipeStdin();
    m_child.PipeStdout();
    subprocess::SpawnChild(m_child);
    const std::string ready{ReadLine(std::chrono::seconds{20})};
    if (!ready.starts_with("READY ")) throw std::runtime_error("fake SAM bridge did not start: " + ready);
    const std::string where{ready.substr(6)};
    if (unix_socket) {
        m_proxy = Proxy{where};
    } else {
        m_proxy = Proxy{LookupNumeric(where)};
    }
}

FakeSamBridge::~FakeSamBridge()
{
    // Allows 100 waits of 50 ms, about 5 seconds, for a voluntary exit before the kill. The final
    // wait() collects the child in either case.
    m_child.CloseInput();
    // It exits when its input closes; a bridge stuck past that is not left behind.
    for (int i = 0; i < 100 && m_child.poll() == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds{50});
    if (m_child.poll() == -1) ::kill(m_child.pid, SIGKILL);
    m_child.wait();
}

// Reads byte by byte, so that nothing after the newline is taken from the pipe and lost to the
// next call. The limit covers the whole line, not each byte.
std::string FakeSamBridge::ReadLine(std::chrono::milliseconds limit)
{
    const auto deadline{std::chrono::steady_clock::now() + limit};
    std::string line;
    while (true) {
        const auto left{std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())};
        // Also keeps a negative timeout from poll(), which would take it as waiting without end.
        if (left.count() <= 0) throw std::runtime_error("fake SAM bridge: no answer in time");
        pollfd pfd{m_child.output_fd, POLLIN, 0};
        const int r{::poll(&pfd, 1, static_cast<int>(left.count()))};
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char c;
        const ssize_t n{::read(m_child.output_fd, &c, 1)};
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("fake SAM bridge: output closed after \"" + line + "\"");
        if (c == '\n') return line;
        line += c;
    }
}

// The newline ends the command, so json itself has to be a single line. The flush is needed
// because the stream is buffered: without it the bridge could see nothing while ReadLine() waits
// for its answer.
void FakeSamBridge::Command(const std::string& json)
{
    const std::string line{json + "\n"};
    if (std::fwrite(line.data(), 1, line.size(), m_child.input) != line.size() || std::fflush(m_child.input) != 0) {
        throw std::runtime_error("fake SAM bridge: cannot send a command");
    }
    const std::string answer{ReadLine(std::chrono::seconds{10})};
    if (answer != "OK") throw std::runtime_error("fake SAM bridge refused " + json + ": " + answer);
}

void FakeSamBridge::Override(const std::string& match, const std::string& reply, int times, bool close,
                             bool drop_control, int skip)
{
    // An empty reply turns into JSON null only together with close; without close it is sent as
    // the empty string "". So Override("HELLO", "", 1, true) sends "reply": null, "times": 1,
    // "close": true.
    Command("{\"cmd\": \"override\", \"match\": " + FakeSamJsonString(match) +
            ", \"reply\": " + (reply.empty() && close ? std::string{"null"} : FakeSamJsonString(reply)) +
            ", \"times\": " + std::to_string(times) + ", \"close\": " + (close ? "true" : "false") +
            ", \"drop_control\": " + (drop_control ? "true" : "false") + ", \"skip\": " + std::to_string(skip) + "}");
}

std::vector<std::string> FakeSamBridge::Events() const
{
    const auto [ok, text] = ReadFileBytes(m_dir / "events.log");
    std::vector<std::string> out;
    // A log that cannot be read, such as one not created yet, counts as no events.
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

std::vector<std::string> FakeSamBridge::Requests() const
{
    std::vector<std::string> out;
    for (const std::string& e : Events()) {
        if (!e.starts_with("REQ ")) continue;
        // Searches from index 4, past "REQ ", for the blank after the connection number: "REQ 3
        // HELLO VERSION" gives "HELLO VERSION". An entry without that blank still yields an empty
        // string, so the count of requests holds.
        const size_t sp{e.find(' ', 4)};
        out.push_back(sp == std::string::npos ? std::string{} : e.substr(sp + 1));
    }
    return out;
}

std::vector<std::string> FakeSamBridge::RequestsStartingWith(const std::string& prefix) const
{
    std::vector<std::string> out;
    for (std::string& r : Requests()) {
        if (r.starts_with(prefix)) out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> FakeSamBridge::Sessions() const
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& e : Events()) {
        const std::vector<std::string> w{util::SplitString(e, ' ')};
        if (w.size() == 3 && w[0] == "SESSION") out.emplace_back(w[1], w[2]);
    }
    return out;
}

std::vector<std::string> FakeSamBridge::GeneratedKeys() const
{
    std::vector<std::string> out;
    for (const std::string& e : Events()) {
        if (e.starts_with("GENERATED ")) out.push_back(e.substr(10));
    }
    return out;
}

// Lists generated keys first, then those sent in SESSION CREATE requests. A generated key that is
// later sent appears twice. TRANSIENT asks for a new key and is no key itself, so it is skipped.
std::vector<std::string> FakeSamBridge::KnownKeys() const
{
    std::vector<std::string> out{GeneratedKeys()};
    for (const std::string& r : RequestsStartingWith("SESSION CREATE ")) {
        for (const std::string& w : util::SplitString(r, ' ')) {
            if (w.starts_with("DESTINATION=") && w != "DESTINATION=TRANSIENT") out.push_back(w.substr(12));
        }
    }
    return out;
}

std::string FakeSamBridge::PeerName() const
{
    for (const std::string& e : Events()) {
        if (e.starts_with("PEER ")) return e.substr(5);
    }
    return {};
}

// Compares whole entries and looks at the log from its start, so an event logged before the call
// returns true at once, and a repeat cannot be told from the first. The log is read at least once,
// even with a limit of zero.
bool FakeSamBridge::WaitForEvent(const std::string& event, std::chrono::milliseconds limit) const
{
    const auto deadline{std::chrono::steady_clock::now() + limit};
    while (true) {
        for (const std::string& e : Events()) {
            if (e == event) return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
}
