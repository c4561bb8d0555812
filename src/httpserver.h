// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_HTTPSERVER_H
#define TARNWICK_HTTPSERVER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

struct event;
struct event_base;
struct evhttp;
struct evhttp_request;
struct timeval;
class CService;

namespace util {
class SignalInterrupt;
} // namespace util

/** Default number of worker threads that run request handlers (-rpcthreads). */
static constexpr int DEFAULT_HTTP_THREADS{16};
/** Default number of requests that may wait for a worker (-rpcworkqueue). */
static constexpr int DEFAULT_HTTP_WORKQUEUE{64};
/** Default connection time-out in seconds (-rpcservertimeout). */
static constexpr int DEFAULT_HTTP_SERVER_TIMEOUT{30};
/** Bound on the size of a request's headers. */
static constexpr size_t MAX_HEADERS_SIZE{8192};

/**
 * Builds the server: allow list, event base, evhttp object with its bounds, listening sockets and
 * work queue. Starts no thread. The interrupt (the process's shutdown signal) must outlive the server.
 */
bool InitHTTPServer(const util::SignalInterrupt& interrupt);
/** Starts the event thread and the workers; once, after a successful InitHTTPServer. */
void StartHTTPServer();
/** Stops taking new work: new requests get 503, the queue takes nothing more. */
void InterruptHTTPServer();
/** Joins every thread and frees everything; waits for requests in progress to be answered. */
void StopHTTPServer();

/** Switches libevent's own debug logging on or off. */
void SetHTTPServerDebugLogging(bool enable);

/** Schedules an update of the body limit when the flex-cap ceiling has changed since the last one. */
void RefreshHTTPMaxBodySize();

/** The largest accepted request body: 2 x W + 4096 with W one growth step above the flex-cap
 *  ceiling; nothing when that does not fit below 2^63. */
std::optional<uint64_t> ComputeHTTPMaxBodySize();

/** The event base of the server, null when there is none. */
struct event_base* GetHTTPEventBase();

class HTTPRequest;

/** Handler for requests under a URI prefix: (request, URI after the prefix). The result is unused. */
using HTTPRequestHandler = std::function<bool(HTTPRequest* req, const std::string& path)>;

/** Adds a handler; lookups walk the handlers in registration order. */
void RegisterHTTPHandler(const std::string& prefix, bool exactMatch, const HTTPRequestHandler& handler);
/** Removes the first handler registered with exactly this prefix and flag, if any. */
void UnregisterHTTPHandler(const std::string& prefix, bool exactMatch);

/**
 * One HTTP request and its single reply. Handlers run on worker threads; the reply is handed to the
 * event thread, which sends it. A request destroyed without a reply answers 500 by itself.
 */
class HTTPRequest
{
public:
    enum RequestMethod {
        UNKNOWN,
        GET,
        POST,
        HEAD,
        PUT,
    };

    explicit HTTPRequest(struct evhttp_request* req, const util::SignalInterrupt& interrupt, bool replySent = false);
    ~HTTPRequest();
    HTTPRequest(const HTTPRequest&) = delete;
    HTTPRequest& operator=(const HTTPRequest&) = delete;

    /** The request URI as sent: path and, when present, "?" and the query. */
    std::string GetURI() const;
    /** The client's address and port; an empty service when the connection is gone. */
    CService GetPeer() const;
    RequestMethod GetRequestMethod() const;
    /** The value of the first query parameter named key; throws on a URI that cannot be parsed. */
    std::optional<std::string> GetQueryParameter(std::string_view key) const;
    /** (true, value) for a header the client sent, else (false, ""). */
    std::pair<bool, std::string> GetHeader(const std::string& hdr) const;
    /** The whole body; it is drained, so a second call gives "". */
    std::string ReadBody();

    void WriteHeader(const std::string& hdr, const std::string& value);
    /** Sends the reply; exactly once, and nothing else may be called afterwards. */
    void WriteReply(int nStatus, std::span<const std::byte> reply);
    void WriteReply(int nStatus, std::string_view reply = {})
    {
        WriteReply(nStatus, std::as_bytes(std::span{reply.data(), reply.size()}));
    }
    /** Whether the reply has been written; a caller that catches a handler's failure checks it
     *  before answering, since a second reply is not allowed. */
    bool ReplySent() const { return replySent; }

private:
    struct evhttp_request* req;
    const util::SignalInterrupt& m_interrupt;
    bool replySent;
};

/** "unknown", "GET", "POST", "HEAD" or "PUT". */
std::string RequestMethodString(HTTPRequest::RequestMethod m);

/** The value of the first query parameter of the URI named key; throws on a URI that cannot be parsed. */
std::optional<std::string> ParseURIQueryParameter(std::string_view uri, std::string_view key);

/** A function run on the event thread. A one-shot event deletes itself after running. */
class HTTPEvent
{
public:
    /** The base must exist and outlive the event. */
    HTTPEvent(struct event_base* base, bool oneShot, const std::function<void()>& function);
    ~HTTPEvent();
    HTTPEvent(const HTTPEvent&) = delete;
    HTTPEvent& operator=(const HTTPEvent&) = delete;

    /** Runs the function on the next loop pass (null delay) or once the delay has passed. */
    void Activate(struct timeval* delay);

    bool m_one_shot;
    std::function<void()> m_function;

private:
    struct event* ev;
};

namespace http_detail {
/** Body-limit updates scheduled by RefreshHTTPMaxBodySize since the process started. */
uint64_t BodyLimitUpdatesScheduled();
/** Number of connections that have a request in progress. */
size_t ActiveConnectionCount();
/** Number of connections whose socket the event thread keeps watched between their requests. */
size_t ReadWatchCount();
} // namespace http_detail

/** HTTP status codes the server and its handlers answer with. */
enum HTTPStatusCode {
    HTTP_OK = 200,
    HTTP_NO_CONTENT = 204,
    HTTP_BAD_REQUEST = 400,
    HTTP_UNAUTHORIZED = 401,
    HTTP_FORBIDDEN = 403,
    HTTP_NOT_FOUND = 404,
    HTTP_BAD_METHOD = 405,
    HTTP_INTERNAL_SERVER_ERROR = 500,
    HTTP_SERVICE_UNAVAILABLE = 503,
};

#endif // TARNWICK_HTTPSERVER_H
