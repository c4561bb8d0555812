// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_FAKE_SAM_H
#define TARNWICK_TEST_UTIL_FAKE_SAM_H

#include <netbase.h>
#include <test/util/tempdir.h>
#include <util/subprocess.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

/**
 * The fake I2P SAM bridge (test/functional/test_framework/fake_sam.py) run as a child process, on
 * 127.0.0.1 or on a UNIX socket. Commands change its answers while it runs (see the script); its
 * event log tells what it was asked. The child ends with this object.
 */
class FakeSamBridge
{
public:
    explicit FakeSamBridge(bool unix_socket = false);
    ~FakeSamBridge();
    FakeSamBridge(const FakeSamBridge&) = delete;
    FakeSamBridge& operator=(const FakeSamBridge&) = delete;

    /** Where the node reaches the bridge. */
    const Proxy& Endpoint() const { return m_proxy; }

    /** Sends one JSON command and waits until the bridge has it in force; throws on failure. */
    void Command(const std::string& json);
    /** The next `times` requests starting with `match` get `reply` (none when empty and close); the
     *  first `skip` of them that no earlier override takes are answered as usual. */
    void Override(const std::string& match, const std::string& reply, int times = 1, bool close = false,
                  bool drop_control = false, int skip = 0);

    /** The event log so far, one entry a line (see the script). */
    std::vector<std::string> Events() const;
    /** The request lines received so far, in order (without the connection number). */
    std::vector<std::string> Requests() const;
    /** The requests starting with prefix. */
    std::vector<std::string> RequestsStartingWith(const std::string& prefix) const;
    /** The sessions created so far: identifier and address ("?" when the key holds none). */
    std::vector<std::pair<std::string, std::string>> Sessions() const;
    /** The private keys made so far, in I2P base64. */
    std::vector<std::string> GeneratedKeys() const;
    /** Every private key the bridge made or was sent, in I2P base64. */
    std::vector<std::string> KnownKeys() const;
    /** The address NAMING LOOKUP resolves to and accepted streams come from. */
    std::string PeerName() const;
    /** Whether the event is logged within the time limit. */
    bool WaitForEvent(const std::string& event, std::chrono::milliseconds limit = std::chrono::seconds{10}) const;

private:
    std::string ReadLine(std::chrono::milliseconds limit);

    TempDir m_dir{"tw_fake_sam"};
    subprocess::ChildProcess m_child;
    Proxy m_proxy;
};

#endif // TARNWICK_TEST_UTIL_FAKE_SAM_H
