// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <test/util/rawhttp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Lower-cases a copy for comparing header names and the chunked coding, so the text stored in a
// response keeps the case it came with.
std::string RawHttpLower(std::string_view s)
{
    std::string out{s};
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char above 127 can become.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

/** Binds a TCP socket of the family to the loopback address and port; -1 on failure. */
int RawHttpBindLoopback(int family, uint16_t port)
{
    // The socket is bound but never put to listen, which is enough to hold the port. Port 0 lets
    // the kernel pick one. On success the caller owns the descriptor.
    const int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int rc;
    if (family == AF_INET) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    } else {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        sa.sin6_addr = in6addr_loopback;
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::optional<std::string> RawHttpResponse::Header(std::string_view name) const
{
    // Headers are kept in wire order with duplicates, so a linear search returns the first match.
    const std::string lower{RawHttpLower(name)};
    for (const auto& [key, value] : headers) {
        if (RawHttpLower(key) == lower) return value;
    }
    return std::nullopt;
}

RawHttpClient::RawHttpClient(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                             const std::string& source)
    : m_timeout(timeout)
{
    sockaddr_storage ss{};
    socklen_t len;
    auto* sa4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* sa6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // Only numeric text parses here, with no name lookup: "::1" fails as IPv4 and then passes as
    // IPv6, while "localhost" throws.
    if (inet_pton(AF_INET, host.c_str(), &sa4->sin_addr) == 1) {
        sa4->sin_family = AF_INET;
        sa4->sin_port = htons(port);
        len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, host.c_str(), &sa6->sin6_addr) == 1) {
        sa6->sin6_family = AF_INET6;
        sa6->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
    } else {
        throw std::runtime_error("not a numeric address: " + host);
    }
    m_fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) throw std::runtime_error("socket failed");
    if (!source.empty()) {
        // The port stays 0, so the kernel chooses the local port and only the address is fixed. A
        // source works only with an IPv4 destination.
        sockaddr_in src{};
        src.sin_family = AF_INET;
        if (ss.ss_family != AF_INET || inet_pton(AF_INET, source.c_str(), &src.sin_addr) != 1 ||
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0) {
            ::close(m_fd);
            throw std::runtime_error("cannot bind the source address " + source);
        }
    }
    // The connection is made while the socket still blocks. It turns non-blocking afterwards,
    // which Send, Fill and WaitForClose need to keep to their deadlines.
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        // The reason is taken before close, which may change errno. The descriptor is closed by
        // hand since a constructor that throws never runs the destructor.
        const std::string reason{std::strerror(errno)};
        ::close(m_fd);
        throw std::runtime_error("connect to " + host + " failed: " + reason);
    }
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
}

RawHttpClient::~RawHttpClient()
{
    if (m_fd >= 0) ::close(m_fd);
}

uint16_t RawHttpClient::LocalPort() const
{
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
}

bool RawHttpClient::Send(std::string_view bytes)
{
    // One deadline covers the whole call, however many partial sends it takes.
    const auto deadline = std::chrono::steady_clock::now() + m_timeout;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the test process.
        const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // POLLIN is watched as well, so that a reply arriving while the send buffer is full ends
        // the wait at once.
        pollfd pfd{m_fd, POLLOUT | POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(left.count()));
        // A server that answers before reading everything (a refusal) has stopped reading.
        if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) return false;
    }
    return true;
}

// Appends what a single successful recv gives, so callers loop until they have enough. The
// deadline starts anew with each call.
bool RawHttpClient::Fill()
{
    const auto deadline = std::chrono::steady_clock::now() + m_timeout;
    while (true) {
        char chunk[65536];
        const ssize_t n = ::recv(m_fd, chunk, sizeof(chunk), 0);
        if (n > 0) {
            m_buffer.append(chunk, static_cast<size_t>(n));
            return true;
        }
        if (n == 0) return false;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{m_fd, POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(left.count()));
    }
}

std::optional<RawHttpResponse> RawHttpClient::ReadResponse(bool no_body)
{
    size_t head_end;
    while ((head_end = m_buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill()) return std::nullopt;
    }
    RawHttpResponse resp;
    const std::string head{m_buffer.substr(0, head_end)};
    // Bytes after the blank line stay buffered as the start of the body. For "HTTP/1.1 200 OK",
    // CRLF, "A: b" and the blank line, head_end is 21 and 25 bytes go.
    m_buffer.erase(0, head_end + 4);

    size_t line_end = head.find("\r\n");
    const std::string status_line{head.substr(0, line_end)};
    // "HTTP/1.1 200 OK"
    const size_t sp = status_line.find(' ');
    if (sp == std::string::npos) return std::nullopt;
    // With the space at index 8, atoi reads "200 OK" and stops after the digits, giving 200.
    resp.status = std::atoi(status_line.c_str() + sp + 1);
    while (line_end != std::string::npos) {
        const size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        // The last header line has no CRLF within head, so npos here means taking the rest, and
        // the loop then ends.
        const std::string line{head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start)};
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value{line.substr(colon + 1)};
        // For a value that is empty or all spaces the search gives npos, which erases everything
        // and leaves an empty value.
        value.erase(0, value.find_first_not_of(' '));
        resp.headers.emplace_back(line.substr(0, colon), value);
    }
    // These replies carry no body even if a length is announced; reading on would wait for bytes
    // that never come.
    if (no_body || resp.status == 204 || resp.status == 304) return resp;

    if (const auto length = resp.Header("Content-Length")) {
        const size_t want = std::stoul(*length);
        while (m_buffer.size() < want) {
            if (!Fill()) return std::nullopt;
        }
        resp.body = m_buffer.substr(0, want);
        // Only this body is removed, so a following response on the same connection remains for
        // the next call.
        m_buffer.erase(0, want);
    } else if (const auto te = resp.Header("Transfer-Encoding"); te && RawHttpLower(*te) == "chunked") {
        while (true) {
            size_t eol;
            while ((eol = m_buffer.find("\r\n")) == std::string::npos) {
                if (!Fill()) return std::nullopt;
            }
            // The size is hexadecimal, "1a" being 26, and parsing stops at the first other
            // character, such as the ";" before a chunk extension.
            const size_t size = std::stoul(m_buffer.substr(0, eol), nullptr, 16);
            // Size line, its CRLF, the data and the data's CRLF: for "5", CRLF, "hello", CRLF that
            // is 1 + 2 + 5 + 2 = 10 bytes.
            while (m_buffer.size() < eol + 2 + size + 2) {
                if (!Fill()) return std::nullopt;
            }
            resp.body += m_buffer.substr(eol + 2, size);
            m_buffer.erase(0, eol + 2 + size + 2);
            if (size == 0) break;
        }
    } else {
        while (Fill()) {
        }
        resp.body = std::move(m_buffer);
        // A moved-from string has an unspecified value, so it is cleared explicitly.
        m_buffer.clear();
    }
    return resp;
}

std::optional<RawHttpResponse> RawHttpClient::Request(std::string_view bytes, bool no_body)
{
    // A refusal may arrive before the whole request is sent; read it all the same.
    Send(bytes);
    // Send's result can be ignored because a dead connection shows up here as an empty result.
    return ReadResponse(no_body);
}

bool RawHttpClient::WaitForClose(std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        char chunk[4096];
        const ssize_t n = ::recv(m_fd, chunk, sizeof(chunk), 0);
        if (n == 0) return true;
        // A hard error such as a connection reset counts as closed too.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // After discarding data it reads again at once and polls only when nothing was waiting.
        // The deadline is checked either way, so a steady sender cannot prolong the wait.
        if (n < 0) {
            pollfd pfd{m_fd, POLLIN, 0};
            ::poll(&pfd, 1, static_cast<int>(left.count()));
        }
    }
}

std::string RawHttpRequestText(std::string_view method, std::string_view target, std::string_view body,
                               const std::vector<std::string>& headers)
{
    std::string text{std::string{method} + " " + std::string{target} + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"};
    for (const std::string& h : headers) text += h + "\r\n";
    // The length is counted from the body: "abc" gives "Content-Length: 3". An empty body adds no
    // such line.
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    return text;
}

uint16_t RawHttpFreePort()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd4 = RawHttpBindLoopback(AF_INET, 0);
        if (fd4 < 0) continue;
        sockaddr_in sa{};
        socklen_t len = sizeof(sa);
        ::getsockname(fd4, reinterpret_cast<sockaddr*>(&sa), &len);
        const uint16_t port = ntohs(sa.sin_port);
        // The IPv4 socket stays open during this test, so the port remains held while its IPv6
        // twin is tried.
        const int fd6 = RawHttpBindLoopback(AF_INET6, port);
        // Only a port in use rejects the candidate. Where IPv6 is absent the bind fails with
        // another error, and the port is accepted.
        const bool v6_busy = fd6 < 0 && errno == EADDRINUSE;
        if (fd6 >= 0) ::close(fd6);
        ::close(fd4);
        if (!v6_busy) return port;
    }
    throw std::runtime_error("no free port");
}

std::optional<std::string> RawHttpLocalNonLoopbackIPv4()
{
    ifaddrs* list{nullptr};
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
        // An interface may have no address at all, so null is checked before the family is read.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        const auto* sa = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if ((ntohl(sa->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &sa->sin_addr, text, sizeof(text))) found = text;
    }
    ::freeifaddrs(list);
    return found;
}
