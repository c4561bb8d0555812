// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_FAKE_TOR_H
#define TARNWICK_TEST_UTIL_FAKE_TOR_H

#include <test/util/tempdir.h>
#include <util/fs.h>
#include <util/subprocess.h>

#include <chrono>
#include <string>
#include <vector>

/** Path of the fake Tor script (test/functional/test_framework/fake_tor.py). */
std::string FakeTorScript();
/** The Python interpreter that runs it. */
std::string FakeTorPython();

/** The complete lines of a fake Tor's event log (none when it does not exist yet). */
std::vector<std::string> FakeTorLogLines(const fs::path& log);
/** Whether a line of the log starts with the prefix within the time limit. */
bool FakeTorWaitForLine(const fs::path& log, const std::string& prefix,
                        std::chrono::milliseconds limit = std::chrono::seconds{10});
/** The request lines of the log (without the connection number), in order. */
std::vector<std::string> FakeTorRequests(const fs::path& log);

/**
 * The fake Tor as a plain control port on 127.0.0.1, run as a child process with the given options
 * (see the script). The child ends with this object.
 */
class FakeTorControl
{
public:
    explicit FakeTorControl(const std::vector<std::string>& options = {});
    ~FakeTorControl();
    FakeTorControl(const FakeTorControl&) = delete;
    FakeTorControl& operator=(const FakeTorControl&) = delete;

    /** "127.0.0.1:<port>", for -torcontrol. */
    const std::string& Target() const { return m_target; }
    /** The cookie the fake wrote. */
    std::vector<uint8_t> Cookie() const;
    fs::path LogPath() const { return m_dir / "events.log"; }
    std::vector<std::string> Requests() const { return FakeTorRequests(LogPath()); }
    bool WaitForLine(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds{10}) const
    {
        return FakeTorWaitForLine(LogPath(), prefix, limit);
    }
    /** Closes every control connection. */
    void DropConnections();

private:
    std::string ReadLine(std::chrono::milliseconds limit);

    TempDir m_dir{"tw_fake_tor"};
    subprocess::ChildProcess m_child;
    std::string m_target;
};

#endif // TARNWICK_TEST_UTIL_FAKE_TOR_H
