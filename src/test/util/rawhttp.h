// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_RAWHTTP_H
#define TARNWICK_TEST_UTIL_RAWHTTP_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/** One HTTP/1.1 response as read off the wire. */
struct RawHttpResponse {
    int status{0};
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    /** The first header of that name (compared without case), if any. */
    std::optional<std::string> Header(std::string_view name) const;
};

/**
 * A blocking TCP client for HTTP tests that sends exactly the bytes it is given, so malformed,
 * partial and oversized requests can be written. Every wait is bounded by the time-out.
 */
class RawHttpClient
{
public:
    /** Connects to a numeric IPv4 or IPv6 address, from the given local address when one is
     *  named; throws std::runtime_error on failure. */
    RawHttpClient(const std::string& host, uint16_t port,
                  std::chrono::milliseconds timeout = std::chrono::seconds{10}, const std::string& source = {});
    ~RawHttpClient();
    RawHttpClient(const RawHttpClient&) = delete;
    RawHttpClient& operator=(const RawHttpClient&) = delete;

    /** Sends all bytes; false when the peer has closed, has answered (stopping early), or the
     *  time-out passed. */
    bool Send(std::string_view bytes);
    /** Reads one response (body by Content-Length, chunks, or up to the close); nothing when the
     *  connection closes or times out before a whole response arrived. For a reply to HEAD pass
     *  `no_body`. */
    std::optional<RawHttpResponse> ReadResponse(bool no_body = false);
    /** Sends a request, or as much as the server takes before it answers, and reads the response. */
    std::optional<RawHttpResponse> Request(std::string_view bytes, bool no_body = false);
    /** The local port of the connection. */
    uint16_t LocalPort() const;
    /** True when the peer closes the connection within the wait (any bytes are discarded). */
    bool WaitForClose(std::chrono::milliseconds wait);

private:
    /** Reads more bytes into the buffer; false at end of stream, on error or time-out. */
    bool Fill();

    int m_fd{-1};
    std::chrono::milliseconds m_timeout;
    std::string m_buffer;
};

/** A request text: method, target, the given header lines (without line ends), and the body with
 *  its Content-Length when it is not empty. */
std::string RawHttpRequestText(std::string_view method, std::string_view target, std::string_view body = {},
                               const std::vector<std::string>& headers = {});

/** A TCP port that was free on 127.0.0.1 (and ::1 where present) a moment ago. */
uint16_t RawHttpFreePort();

/** A non-loopback IPv4 address of this machine, if it has one. */
std::optional<std::string> RawHttpLocalNonLoopbackIPv4();

#endif // TARNWICK_TEST_UTIL_RAWHTTP_H
