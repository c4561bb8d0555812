// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <httpserver.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <common/interface_ui.h>
#include <common/messages.h>
#include <consensus/flexcap.h>
#include <logging.h>
#include <logging/repeatlimit.h>
#include <netaddress.h>
#include <netbase.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/sock.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/syserror.h>
#include <util/threadnames.h>
#include <util/time.h>
#include <util/translation.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <event2/util.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/queue.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// libevent names no constant for it.
constexpr int HTTP_STATUS_FORBIDDEN{403};

/** A unit of work for the worker threads. */
class HTTPClosure
{
public:
    virtual void operator()() = 0;
    virtual ~HTTPClosure() = default;
};

/** A request with the handler that serves it; the handler is shared with the handler table, so
 *  unregistering it does not affect requests already queued, and queueing copies no handler. */
class HTTPWorkItem final : public HTTPClosure
{
public:
    HTTPWorkItem(std::unique_ptr<HTTPRequest> req_in, std::string path_in, std::shared_ptr<const HTTPRequestHandler> func_in)
        : req(std::move(req_in)), path(std::move(path_in)), func(std::move(func_in))
    {
    }
    void operator()() override { (*func)(req.get(), path); }

    // Declared first so that it is destroyed last: the handler and path go before the request
    // answers a forgotten reply.
    std::unique_ptr<HTTPRequest> req;

private:
    std::string path;
    std::shared_ptr<const HTTPRequestHandler> func;
};

/** How long a worker that found the queue empty keeps looking before it sleeps. Requests from a
 *  busy client follow each other closely; one worker looking meanwhile takes the next without the
 *  event thread paying for a wake-up. */
constexpr std::chrono::microseconds HTTP_WORKER_POLL_TIME{100};

/** Bounded first-in-first-out queue served by the worker threads. */
template <typename WorkItem>
class WorkQueue
{
public:
    explicit WorkQueue(size_t max_depth) : m_max_depth(max_depth) {}

    /** Takes the item unless the queue is halted or full; on false the caller keeps it. */
    bool Push(std::unique_ptr<WorkItem>& item) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        bool was_empty;
        {
            LOCK(m_mutex);
            if (!m_running || m_queue.size() >= m_max_depth) return false;
            was_empty = m_queue.empty();
            m_queue.emplace_back(std::move(item));
            m_size.store(m_queue.size());
        }
        // Only an empty queue needs a wake-up from here: a queue with items has a worker woken for
        // its first, and each worker that takes an item wakes the next one for what is left (see
        // Serve). Nor does a queue that a worker is polling: it takes the item without one. Waking
        // costs a system call, so this keeps most of them off the event thread that every request
        // passes through. Woken outside the lock: a worker woken while it is held would at once
        // block on it again, and releasing it would cost a second wake-up.
        if (was_empty && m_polling.load() == 0) m_cond.notify_one();
        return true;
    }

    /** Worker loop: runs items until the queue is halted and empty. */
    void Serve() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        while (true) {
            Poll();
            std::unique_ptr<WorkItem> item;
            bool more;
            {
                WAIT_LOCK(m_mutex, lock);
                m_cond.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return !m_running || !m_queue.empty(); });
                if (m_queue.empty()) break;
                item = std::move(m_queue.front());
                m_queue.pop_front();
                m_size.store(m_queue.size());
                more = !m_queue.empty();
            }
            // Items left behind get a worker of their own before this one starts a call that may
            // take long: nothing waits for a busy worker while another sleeps.
            if (more) m_cond.notify_one();
            (*item)();
        }
    }

    /** Refuses new items; workers finish what is queued, then leave. */
    void Halt() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        LOCK(m_mutex);
        m_running = false;
        m_halted.store(true);
        m_cond.notify_all();
    }

private:
    /** Watches an empty queue for a short while, so that Push need not wake anyone; one worker at
     *  a time, the others sleep. Returns once there is work, the queue halts, or the time is up. */
    void Poll() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        int idle{0};
        if (m_size.load() != 0 || !m_polling.compare_exchange_strong(idle, 1)) return;
        const auto deadline{std::chrono::steady_clock::now() + HTTP_WORKER_POLL_TIME};
        while (m_size.load() == 0 && !m_halted.load() && std::chrono::steady_clock::now() < deadline) {
            // Gives the core away meanwhile: on a busy machine the event thread may need it.
            std::this_thread::yield();
        }
        // An item pushed from here on wakes a worker; one pushed before is seen by the caller's
        // wait, which tests the queue under the lock before it sleeps.
        m_polling.store(0);
    }

    Mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<std::unique_ptr<WorkItem>> m_queue GUARDED_BY(m_mutex);
    bool m_running GUARDED_BY(m_mutex){true};
    const size_t m_max_depth;
    /** The queue's length and halt flag as last written under the lock, for polling without it. */
    std::atomic<size_t> m_size{0};
    std::atomic<bool> m_halted{false};
    /** 1 while a worker polls the queue. */
    std::atomic<int> m_polling{0};
};

struct HTTPHandlerEntry {
    std::string prefix;
    bool exactMatch;
    std::shared_ptr<const HTTPRequestHandler> handler;
};

/** Connections with requests not yet completed, so that stopping can wait for their replies. */
class ActiveConnectionTable
{
public:
    void AddRequest(evhttp_request* req) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        evhttp_connection* conn = Assert(evhttp_request_get_connection(Assert(req)));
        LOCK(m_mutex);
        ++m_tracker[conn];
    }
    void RemoveRequest(evhttp_request* req) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        evhttp_connection* conn = Assert(evhttp_request_get_connection(Assert(req)));
        LOCK(m_mutex);
        auto it = m_tracker.find(conn);
        if (it != m_tracker.end() && it->second > 0) {
            if (--it->second == 0) RemoveAndNotify(it);
        }
    }
    void RemoveConnection(const evhttp_connection* conn) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        LOCK(m_mutex);
        auto it = m_tracker.find(Assert(conn));
        if (it != m_tracker.end()) RemoveAndNotify(it);
    }
    size_t ConnectionCount() const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex) { return WITH_LOCK(m_mutex, return m_tracker.size()); }
    void WaitUntilNoConnections() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        WAIT_LOCK(m_mutex, lock);
        m_cond.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_tracker.empty(); });
    }

private:
    using Map = std::unordered_map<const evhttp_connection*, uint64_t>;
    void RemoveAndNotify(Map::iterator it) EXCLUSIVE_LOCKS_REQUIRED(m_mutex)
    {
        m_tracker.erase(it);
        if (m_tracker.empty()) m_cond.notify_all();
    }

    mutable Mutex m_mutex;
    std::condition_variable m_cond;
    Map m_tracker GUARDED_BY(m_mutex);
};

bool LibeventNeedsReadStop();

/** Replies finished on worker threads, sent by the event thread, which alone may use libevent's
 *  connections. One wake-up of the event loop sends every reply that arrived meanwhile, and no reply
 *  needs an event of its own. */
class HTTPReplyDispatcher
{
public:
    explicit HTTPReplyDispatcher(event_base* base)
        : m_event{Assert(event_new(base, -1, 0, &HTTPReplyDispatcher::SendPending, this))}
    {
    }
    ~HTTPReplyDispatcher() { event_free(m_event); }
    HTTPReplyDispatcher(const HTTPReplyDispatcher&) = delete;
    HTTPReplyDispatcher& operator=(const HTTPReplyDispatcher&) = delete;

    void Post(evhttp_request* req, int status) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        bool was_empty;
        {
            LOCK(m_mutex);
            was_empty = m_pending.empty();
            m_pending.emplace_back(req, status);
        }
        // A list with replies already has an activation on its way that has not yet taken them.
        if (was_empty) event_active(m_event, 0, 0);
    }

private:
    static void SendPending(evutil_socket_t, short, void* arg)
    {
        auto* self = static_cast<HTTPReplyDispatcher*>(arg);
        std::vector<std::pair<evhttp_request*, int>> batch;
        {
            LOCK(self->m_mutex);
            batch.swap(self->m_pending);
        }
        for (const auto& [req, status] : batch) {
            evhttp_send_reply(req, status, nullptr, nullptr);
            if (LibeventNeedsReadStop()) {
                evhttp_connection* conn = evhttp_request_get_connection(req);
                if (conn) {
                    if (bufferevent* bev = evhttp_connection_get_bufferevent(conn)) bufferevent_enable(bev, EV_READ | EV_WRITE);
                }
            }
        }
    }

    event* const m_event;
    Mutex m_mutex;
    std::vector<std::pair<evhttp_request*, int>> m_pending GUARDED_BY(m_mutex);
};

/** Keeps each kept-alive connection's socket watched for reading while its request is served.
 *  The server's reader stops reading once a request with a body is complete and starts again with
 *  the reply; with nothing else watching, the socket leaves the poll set and comes back for every
 *  request, two of the four poll-set changes that a request otherwise costs the event thread. This
 *  watch keeps it in the set, so that only the write interest changes. Used on the event thread only.
 *  A watch that finds unread input while the reader is off (a client sending ahead of its reply,
 *  or closing) is dropped for good: nothing would drain that input, and a level-triggered watch
 *  would fire on every pass of the loop. */
class HTTPReadWatches
{
public:
    HTTPReadWatches() = default;
    HTTPReadWatches(const HTTPReadWatches&) = delete;
    HTTPReadWatches& operator=(const HTTPReadWatches&) = delete;
    ~HTTPReadWatches() { Clear(); }

    /** A request of the connection was read: watch it from now on, unless its watch was dropped. */
    void OnRequest(evhttp_connection* conn)
    {
        auto [it, added] = m_watches.try_emplace(conn);
        Watch& watch{it->second};
        watch.fired_since_request = false;
        if (!added) return;
        bufferevent* bev{evhttp_connection_get_bufferevent(conn)};
        const evutil_socket_t fd{bev ? bufferevent_getfd(bev) : -1};
        if (fd == -1) return;
        watch.owner = this;
        watch.conn = conn;
        watch.ev = event_new(bufferevent_get_base(bev), fd, EV_READ | EV_PERSIST, &HTTPReadWatches::OnReadable, &watch);
        if (watch.ev && event_add(watch.ev, nullptr) != 0) {
            event_free(watch.ev);
            watch.ev = nullptr;
        }
        if (watch.ev) m_active.fetch_add(1);
    }
    /** The connection is closing; its socket is still open. libevent calls the close callback
     *  first thing when it frees or resets a connection, before the buffered event is freed, and
     *  the socket itself is closed later still, by that buffered event's finaliser on this same
     *  thread. The watch's removal changes the poll set at once (the base has no change list), so
     *  no poll-set change is ever made for a descriptor number that has been closed and reused. */
    void OnClose(evhttp_connection* conn)
    {
        auto it = m_watches.find(conn);
        if (it == m_watches.end()) return;
        if (it->second.ev) Drop(it->second);
        m_watches.erase(it);
    }
    void Clear()
    {
        for (auto& [conn, watch] : m_watches) {
            if (watch.ev) Drop(watch);
        }
        m_watches.clear();
    }
    /** Connections with a watch in place; readable from any thread. */
    size_t ActiveCount() const { return m_active.load(); }

private:
    struct Watch {
        HTTPReadWatches* owner{nullptr};
        evhttp_connection* conn{nullptr};
        event* ev{nullptr};
        bool fired_since_request{false};
    };

    void Drop(Watch& watch)
    {
        event_free(watch.ev);
        watch.ev = nullptr;
        m_active.fetch_sub(1);
    }

    static void OnReadable(evutil_socket_t fd, short, void* arg)
    {
        auto& watch{*static_cast<Watch*>(arg)};
        // The usual case: the next request arrived, and the reader takes it in this same pass,
        // before or after this call.
        if (!watch.fired_since_request) {
            watch.fired_since_request = true;
            return;
        }
        // Fired again since the last request: it only matters if input is really waiting (this
        // watch may have been activated in a pass whose reader then took everything).
        char byte;
        if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        watch.owner->Drop(watch);
    }

    // Node-based: each watch's address is its event's argument.
    std::unordered_map<evhttp_connection*, Watch> m_watches;
    std::atomic<size_t> m_active{0};
};

// Written before any server thread exists and by StopHTTPServer; read from any thread (refreshes,
// replies), hence atomic. The server object's pointer is cleared on the event thread.
std::atomic<event_base*> g_event_base{nullptr};
std::atomic<evhttp*> g_http{nullptr};

std::vector<CSubNet> g_rpc_allow_subnets;
std::vector<evhttp_bound_socket*> g_bound_sockets;

GlobalMutex g_handlers_mutex;
std::vector<HTTPHandlerEntry> g_handlers GUARDED_BY(g_handlers_mutex);

std::unique_ptr<WorkQueue<HTTPClosure>> g_work_queue;
// Lives as long as the event base; created before any server thread exists.
std::unique_ptr<HTTPReplyDispatcher> g_reply_dispatcher;
// Touched only by the event thread while it runs, and after it has been joined.
HTTPReadWatches g_read_watches;
std::thread g_thread_http;
std::vector<std::thread> g_thread_http_workers;
ActiveConnectionTable g_requests;

std::atomic<uint64_t> g_last_applied_ceiling{0};
std::atomic<uint64_t> g_body_limit_updates{0};

/** Failed accepts on the RPC endpoints, logged at most once a second. */
VLog::RepeatedFailureLog g_http_accept_failures;
/** A listener that ran out of descriptors or memory rests until this timer fires (libevent would
 *  otherwise try it again on every pass of its loop); null before the server is bound and once it
 *  stops. The callbacks run on the event thread, the stop on another. */
GlobalMutex g_accept_rest_mutex;
event* g_accept_rest_timer GUARDED_BY(g_accept_rest_mutex){nullptr};
std::vector<evconnlistener*> g_resting_listeners GUARDED_BY(g_accept_rest_mutex);

void http_accept_rest_end_cb(evutil_socket_t, short, void*)
{
    LOCK(g_accept_rest_mutex);
    for (evconnlistener* listener : g_resting_listeners) evconnlistener_enable(listener);
    g_resting_listeners.clear();
}

/** libevent's listener calls it for every failed accept that it would not simply retry. */
void http_accept_error_cb(evconnlistener* listener, void*)
{
    const int err{EVUTIL_SOCKET_ERROR()};
    if (const auto more{g_http_accept_failures.Record()}) LogInfo("HTTP server accept failed: %s%s\n", SocketErrorString(err), *more);
    if (!IsAcceptResourceError(err)) return;
    LOCK(g_accept_rest_mutex);
    if (!g_accept_rest_timer) return;
    evconnlistener_disable(listener);
    g_resting_listeners.push_back(listener);
    if (!event_pending(g_accept_rest_timer, EV_TIMEOUT, nullptr)) {
        const timeval rest{MillisecondsToTimeval(ACCEPT_RESOURCE_REST)};
        event_add(g_accept_rest_timer, &rest);
    }
}

/** Puts the failed-accept handling on every bound endpoint. */
void WatchHTTPAcceptFailures(event_base* base)
{
    LOCK(g_accept_rest_mutex);
    g_accept_rest_timer = Assert(event_new(base, -1, 0, http_accept_rest_end_cb, nullptr));
    for (evhttp_bound_socket* socket : g_bound_sockets) {
        evconnlistener_set_error_cb(evhttp_bound_socket_get_listener(socket), http_accept_error_cb);
    }
}

/** Ends the handling before the endpoints go: no listener rests or is woken any more. */
void UnwatchHTTPAcceptFailures()
{
    event* timer;
    {
        LOCK(g_accept_rest_mutex);
        timer = std::exchange(g_accept_rest_timer, nullptr);
        g_resting_listeners.clear();
    }
    // Outside the lock: freeing waits for a running timer callback, which takes it.
    if (timer) event_free(timer);
}

/** libevent 2.1.6 to 2.1.8 act on a connection while its reply is pending; reading stays off
 *  meanwhile there. */
bool LibeventNeedsReadStop()
{
    const auto version = event_get_version_number();
    return version > 0x020105FF && version <= 0x020108FF;
}

bool ClientAllowed(const CNetAddr& netaddr)
{
    if (!netaddr.IsValid()) return false;
    for (const CSubNet& subnet : g_rpc_allow_subnets) {
        if (subnet.Match(netaddr)) return true;
    }
    return false;
}

bool InitHTTPAllowList()
{
    g_rpc_allow_subnets.clear();
    g_rpc_allow_subnets.emplace_back(*Assert(LookupHost("127.0.0.1", false)), 8);
    g_rpc_allow_subnets.emplace_back(*Assert(LookupHost("::1", false)));
    for (const std::string& strAllow : g_args_manager.GetStrings("-rpcallowip")) {
        const CSubNet subnet{LookupSubNet(strAllow)};
        if (!subnet.IsValid()) {
            g_ui_notifier.ThreadSafeMessageBox(
                Untranslated(strprintf("Invalid -rpcallowip subnet specification: %s. Valid values are a single IP (e.g. 1.2.3.4), a network/netmask (e.g. 1.2.3.4/255.255.255.0), a network/CIDR (e.g. 1.2.3.4/24), all ipv4 (0.0.0.0/0), or all ipv6 (::/0). RFC4193 is allowed only if -cjdnsreachable=0.", strAllow)),
                "", UiNotifier::MSG_ERROR);
            return false;
        }
        g_rpc_allow_subnets.push_back(subnet);
    }
    std::string strAllowed;
    for (const CSubNet& subnet : g_rpc_allow_subnets) strAllowed += subnet.ToString() + " ";
    LogDebug(VLog::HTTP, "Allowing HTTP connections from: %s\n", strAllowed);
    return true;
}

bool ApplyHTTPMaxBodySize(evhttp* http)
{
    if (!http) return false;
    const std::optional<uint64_t> limit{ComputeHTTPMaxBodySize()};
    if (!limit) {
        LogError("%s", "math exceeds bounds, block cannot be validated, it may be time to fork");
        return false;
    }
    evhttp_set_max_body_size(http, static_cast<ev_ssize_t>(*limit));
    return true;
}

void libevent_log_cb(int severity, const char* msg)
{
    VLog::Level level;
    switch (severity) {
    case EVENT_LOG_DEBUG: level = VLog::Level::Debug; break;
    case EVENT_LOG_MSG: level = VLog::Level::Info; break;
    case EVENT_LOG_WARN: level = VLog::Level::Warning; break;
    default: level = VLog::Level::Error; break; // EVENT_LOG_ERR and anything unexpected
    }
    // libevent's debug output names every header it handles with its value: a client's password
    // must not reach the log, whoever switched the category on.
    LogPrintLevel(VLog::LIBEVENT, level, "%s\n", RedactCredentialHeaders(msg ? msg : ""));
}

void http_reject_request_cb(evhttp_request* req, void*)
{
    LogDebug(VLog::HTTP, "Rejecting request while shutting down\n");
    evhttp_send_error(req, HTTP_SERVUNAVAIL, nullptr);
}

void http_request_cb(evhttp_request* req, void* arg)
{
    const auto& interrupt = *static_cast<const util::SignalInterrupt*>(arg);

    evhttp_connection* conn = evhttp_request_get_connection(req);
    g_requests.AddRequest(req);
    evhttp_request_set_on_complete_cb(req, [](evhttp_request* r, void*) { g_requests.RemoveRequest(r); }, nullptr);
    evhttp_connection_set_closecb(conn, [](evhttp_connection* c, void*) {
        g_read_watches.OnClose(c);
        g_requests.RemoveConnection(c);
    }, nullptr);
    if (conn) g_read_watches.OnRequest(conn);

    if (LibeventNeedsReadStop() && conn) {
        if (bufferevent* bev = evhttp_connection_get_bufferevent(conn)) bufferevent_disable(bev, EV_READ);
    }

    auto hreq{std::make_unique<HTTPRequest>(req, interrupt)};

    // The allow test comes before anything looks at the method or the path.
    const CService peer{hreq->GetPeer()};
    if (!ClientAllowed(peer)) {
        LogDebug(VLog::HTTP, "HTTP request from %s rejected: Client network is not allowed RPC access\n",
                 peer.ToStringWithPort());
        hreq->WriteReply(HTTP_STATUS_FORBIDDEN);
        return;
    }

    if (hreq->GetRequestMethod() == HTTPRequest::UNKNOWN) {
        LogDebug(VLog::HTTP, "HTTP request from %s rejected: Unknown HTTP request method\n", peer.ToStringWithPort());
        hreq->WriteReply(HTTP_BADMETHOD);
        return;
    }

    LogDebug(VLog::HTTP, "Received a %s request for %s from %s\n", RequestMethodString(hreq->GetRequestMethod()),
             FilterSafeChars(hreq->GetURI(), SAFE_CHARS_URI).substr(0, 100), peer.ToStringWithPort());

    const std::string uri{hreq->GetURI()};
    LOCK(g_handlers_mutex);
    for (const HTTPHandlerEntry& entry : g_handlers) {
        const bool match = entry.exactMatch ? uri == entry.prefix : uri.starts_with(entry.prefix);
        if (!match) continue;
        std::unique_ptr<HTTPClosure> item{
            std::make_unique<HTTPWorkItem>(std::move(hreq), uri.substr(entry.prefix.size()), entry.handler)};
        Assert(g_work_queue);
        // Keep a raw view for the refusal below: Push leaves the item with us when it fails.
        auto* work = static_cast<HTTPWorkItem*>(item.get());
        if (!g_work_queue->Push(item)) {
            LogWarning("Request rejected because http work queue depth exceeded, it can be increased with the -rpcworkqueue= setting");
            work->req->WriteReply(HTTP_SERVUNAVAIL, "Work queue depth exceeded");
        }
        return;
    }
    hreq->WriteReply(HTTP_NOTFOUND);
}

void ThreadHTTP(event_base* base)
{
    RenameThread("http");
    LogDebug(VLog::HTTP, "Entering http event loop\n");
    event_base_dispatch(base);
    LogDebug(VLog::HTTP, "Exited http event loop\n");
}

void RunHTTPWorker(WorkQueue<HTTPClosure>* queue, int worker_num)
{
    RenameThread(strprintf("httpworker.%i", worker_num));
    queue->Serve();
}

/** Opens a listening socket for one endpoint and hands it to the server. On a null result errno
 *  holds the reason; `interface_unavailable` marks resolution failures that show the address family
 *  or interface to be missing. */
evhttp_bound_socket* my_bind_socket_with_handle(evhttp* http, const char* address, uint16_t port,
                                                bool& interface_unavailable)
{
    interface_unavailable = false;
    evutil_socket_t fd;
    evutil_addrinfo* aitop{nullptr};
    if (address == nullptr && port == 0) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd == -1) {
            LogInfo("libevent: socket: %s\n", std::strerror(errno));
            return nullptr;
        }
    } else {
        evutil_addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = EVUTIL_AI_PASSIVE | EVUTIL_AI_ADDRCONFIG;
        const std::string strport{strprintf("%d", port)};
        const int ai_result = evutil_getaddrinfo(address, strport.c_str(), &hints, &aitop);
        if (ai_result == 0) {
            if (aitop == nullptr) return nullptr;
            fd = ::socket(aitop->ai_family, SOCK_STREAM, 0);
            if (fd == -1) {
                evutil_freeaddrinfo(aitop);
                return nullptr;
            }
            evutil_make_listen_socket_reuseable(fd);
        } else {
            switch (ai_result) {
            case EAI_SYSTEM:
                LogInfo("libevent: getaddrinfo\n");
                break;
            case EAI_ADDRFAMILY:
            case EAI_SOCKTYPE:
            case EAI_FAMILY:
                interface_unavailable = true;
                break;
            case EAI_NODATA:
                LogInfo("evutil_getaddrinfo doesn't support IPv6; cannot bind %s:%d\n", address ? address : "", port);
                interface_unavailable = true;
                break;
            default:
                LogInfo("libevent: getaddrinfo: %s\n", evutil_gai_strerror(ai_result));
                break;
            }
            return nullptr;
        }
    }

    const int on{1};
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));

    const auto fail = [&]() -> evhttp_bound_socket* {
        const int saved_errno = errno;
        evutil_closesocket(fd);
        if (aitop) evutil_freeaddrinfo(aitop);
        errno = saved_errno;
        return nullptr;
    };
    if (evutil_make_socket_nonblocking(fd) < 0) return fail();
    if (evutil_make_socket_closeonexec(fd) < 0) return fail();
    if (aitop && ::bind(fd, aitop->ai_addr, aitop->ai_addrlen) == -1) return fail();
    if (::listen(fd, 128) == -1) {
        const int listen_errno = errno;
        LogInfo("libevent: %s: listen\n", "my_bind_socket_with_handle");
        errno = listen_errno;
        return fail();
    }
    if (aitop) evutil_freeaddrinfo(aitop);

    evhttp_bound_socket* handle = evhttp_accept_socket_with_handle(http, fd);
    if (handle == nullptr) {
        const int saved_errno = errno;
        evutil_closesocket(fd);
        errno = saved_errno;
        return nullptr;
    }
    LogDebug(VLog::LIBEVENT, "libevent: Bound to port %d - Awaiting connections ... \n", port);
    return handle;
}

bool HTTPBindAddresses(evhttp* http)
{
    const uint16_t http_port{static_cast<uint16_t>(g_args_manager.GetInt("-rpcport", BaseParams().RpcPort()))};
    std::vector<std::pair<std::string, uint16_t>> endpoints;

    const std::vector<std::string> allow_ips{g_args_manager.GetStrings("-rpcallowip")};
    const std::vector<std::string> bind_addrs{g_args_manager.GetStrings("-rpcbind")};
    const bool default_binding{allow_ips.empty() || bind_addrs.empty()};
    if (default_binding) {
        endpoints.emplace_back("::1", http_port);
        endpoints.emplace_back("127.0.0.1", http_port);
        if (!allow_ips.empty()) {
            LogWarning("Option -rpcallowip was specified without -rpcbind; this doesn't usually make sense");
        }
        if (!bind_addrs.empty()) {
            ReportInitWarning(_("Option -rpcbind was ignored because -rpcallowip was not specified, refusing to allow everyone to connect\n"));
        }
    } else {
        for (const std::string& strRPCBind : bind_addrs) {
            uint16_t port{http_port};
            std::string host;
            if (!SplitHostAndPort(strRPCBind, port, host)) {
                LogError("%s\n", common::InvalidPortMessage("-rpcbind", strRPCBind).original);
                return false;
            }
            endpoints.emplace_back(host, port);
        }
    }

    int num_failed{0};
    for (const auto& [host, port] : endpoints) {
        LogInfo("Binding RPC on address %s port %i\n", host, port);
        bool interface_unavailable{false};
        evhttp_bound_socket* bind_handle =
            my_bind_socket_with_handle(http, host.empty() ? nullptr : host.c_str(), port, interface_unavailable);
        const int err{errno};
        if (bind_handle) {
            const std::optional<CNetAddr> addr{LookupHost(host, false)};
            if (host.empty() || (addr && addr->IsBindAny())) {
                LogWarning("The RPC server is not safe to expose to untrusted networks such as the public internet");
            }
            // Accepted sockets inherit it; without it a reply written in pieces can wait for
            // delayed acknowledgements.
            const int one{1};
            if (setsockopt(evhttp_bound_socket_get_fd(bind_handle), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == -1) {
                LogInfo("WARNING: Unable to set TCP_NODELAY on RPC server socket, continuing anyway\n");
            }
            g_bound_sockets.push_back(bind_handle);
        } else if (default_binding && (err == ENOENT || err == EOPNOTSUPP || err == EADDRNOTAVAIL || interface_unavailable)) {
            LogInfo("Binding RPC on address %s port %i failed, error ignored because interface was unavailable.\n", host, port);
        } else {
            LogWarning("Binding RPC on address %s port %i failed (Error: %s).", host, port, SocketErrorString(err));
            ++num_failed;
        }
    }

    if (num_failed > 0) {
        for (evhttp_bound_socket* socket : g_bound_sockets) evhttp_del_accept_socket(http, socket);
        g_bound_sockets.clear();
        return false;
    }
    return true;
}

} // namespace

std::optional<uint64_t> ComputeHTTPMaxBodySize()
{
    const uint64_t weight{DeriveBlockLimits(FlexCapGrow(FlexCapCeiling(), 1)).max_weight};
    if (weight >= (uint64_t{1} << 62) - 2048) return std::nullopt;
    return 2 * weight + 4096;
}

bool InitHTTPServer(const util::SignalInterrupt& interrupt)
{
    if (!InitHTTPAllowList()) return false;

    event_set_log_callback(&libevent_log_cb);
    SetHTTPServerDebugLogging(LogCategoryEnabled(VLog::LIBEVENT));

    // Replies are activated from worker threads.
    evthread_use_pthreads();

    // No epoll change list: it defers the removal of a closed connection's descriptor to the next
    // loop pass, by when another thread of the process may have been given the same number. The
    // read watches rely on it too: each is removed just before its socket closes.
    event_base* base = event_base_new();
    if (!base) throw std::runtime_error("cannot create event_base");

    evhttp* http = evhttp_new(base);
    if (!http) {
        LogError("Couldn't create evhttp. Exiting.");
        event_base_free(base);
        return false;
    }

    evhttp_set_timeout(http, static_cast<int>(g_args_manager.GetInt("-rpcservertimeout", DEFAULT_HTTP_SERVER_TIMEOUT)));
    evhttp_set_max_headers_size(http, MAX_HEADERS_SIZE);
    if (!ApplyHTTPMaxBodySize(http)) {
        evhttp_free(http);
        event_base_free(base);
        return false;
    }
    evhttp_set_gencb(http, http_request_cb, const_cast<util::SignalInterrupt*>(&interrupt));

    if (!HTTPBindAddresses(http)) {
        LogError("Unable to bind all endpoints for RPC server");
        evhttp_free(http);
        event_base_free(base);
        return false;
    }

    LogDebug(VLog::HTTP, "Initialized HTTP server\n");
    const int64_t work_queue_depth{std::max(g_args_manager.GetInt("-rpcworkqueue", DEFAULT_HTTP_WORKQUEUE), int64_t{1})};
    LogDebug(VLog::HTTP, "creating work queue of depth %d\n", work_queue_depth);
    g_work_queue = std::make_unique<WorkQueue<HTTPClosure>>(static_cast<size_t>(work_queue_depth));

    g_reply_dispatcher = std::make_unique<HTTPReplyDispatcher>(base);
    WatchHTTPAcceptFailures(base);
    g_event_base.store(base);
    g_http.store(http);
    return true;
}

void SetHTTPServerDebugLogging(bool enable)
{
    event_enable_debug_logging(enable ? EVENT_DBG_ALL : EVENT_DBG_NONE);
}

void StartHTTPServer()
{
    const int rpc_threads{static_cast<int>(std::max(g_args_manager.GetInt("-rpcthreads", DEFAULT_HTTP_THREADS), int64_t{1}))};
    LogInfo("Starting HTTP server with %d worker threads\n", rpc_threads);
    g_thread_http = std::thread(ThreadHTTP, g_event_base.load());
    for (int i = 0; i < rpc_threads; i++) {
        g_thread_http_workers.emplace_back(RunHTTPWorker, g_work_queue.get(), i);
    }
}

void InterruptHTTPServer()
{
    LogDebug(VLog::HTTP, "Interrupting HTTP server\n");
    if (evhttp* http = g_http.load()) {
        evhttp_set_gencb(http, http_reject_request_cb, nullptr);
    }
    if (g_work_queue) g_work_queue->Halt();
}

void StopHTTPServer()
{
    LogDebug(VLog::HTTP, "Stopping HTTP server\n");
    if (g_work_queue) {
        LogDebug(VLog::HTTP, "Waiting for HTTP worker threads to exit\n");
        for (std::thread& thread : g_thread_http_workers) thread.join();
        g_thread_http_workers.clear();
    }
    evhttp* http = g_http.load();
    UnwatchHTTPAcceptFailures();
    for (evhttp_bound_socket* socket : g_bound_sockets) evhttp_del_accept_socket(http, socket);
    g_bound_sockets.clear();

    if (const size_t n = g_requests.ConnectionCount(); n != 0) {
        LogDebug(VLog::HTTP, "Waiting for %d connections to stop HTTP server\n", n);
    }
    g_requests.WaitUntilNoConnections();

    event_base* base = g_event_base.load();
    if (http) {
        if (g_thread_http.joinable()) {
            // Freed on the event thread, which owns every connection of the server; once done the
            // loop has nothing left and ends.
            event_base_once(base, -1, EV_TIMEOUT, [](evutil_socket_t, short, void*) {
                evhttp_free(g_http.exchange(nullptr));
            }, nullptr, nullptr);
        } else {
            // The loop never ran: nothing else can touch the server, and a callback queued on the
            // base would never run, so free it here.
            evhttp_free(g_http.exchange(nullptr));
        }
    }
    if (base) {
        LogDebug(VLog::HTTP, "Waiting for HTTP event thread to exit\n");
        if (g_thread_http.joinable()) g_thread_http.join();
        // The loop can end on its own, with nothing left to wait for, before the free above was
        // queued; the queued callback then never runs. The loop is gone, so free the server here.
        if (evhttp* left = g_http.exchange(nullptr)) evhttp_free(left);
        // Freeing the server closed every connection and with it every watch; none may outlive the
        // event base.
        g_read_watches.Clear();
        g_reply_dispatcher.reset();
        event_base_free(g_event_base.exchange(nullptr));
    }
    g_work_queue.reset();
    LogDebug(VLog::HTTP, "Stopped HTTP server\n");
}

event_base* GetHTTPEventBase()
{
    return g_event_base.load();
}

void RefreshHTTPMaxBodySize()
{
    event_base* base = g_event_base.load();
    if (!base || !g_http.load()) return;
    const uint64_t ceiling{FlexCapCeiling()};
    if (g_last_applied_ceiling.exchange(ceiling) == ceiling) return;
    g_body_limit_updates.fetch_add(1);
    auto* update = new HTTPEvent(base, /*oneShot=*/true, [] {
        if (evhttp* http = g_http.load()) ApplyHTTPMaxBodySize(http);
    });
    update->Activate(nullptr);
}

void RegisterHTTPHandler(const std::string& prefix, bool exactMatch, const HTTPRequestHandler& handler)
{
    LogDebug(VLog::HTTP, "Registering HTTP handler for %s (exactmatch %d)\n", prefix, exactMatch);
    LOCK(g_handlers_mutex);
    g_handlers.push_back({prefix, exactMatch, std::make_shared<const HTTPRequestHandler>(handler)});
}

void UnregisterHTTPHandler(const std::string& prefix, bool exactMatch)
{
    LOCK(g_handlers_mutex);
    auto it = std::find_if(g_handlers.begin(), g_handlers.end(), [&](const HTTPHandlerEntry& entry) {
        return entry.prefix == prefix && entry.exactMatch == exactMatch;
    });
    if (it != g_handlers.end()) {
        LogDebug(VLog::HTTP, "Unregistering HTTP handler for %s (exactmatch %d)\n", prefix, exactMatch);
        g_handlers.erase(it);
    }
}

// HTTPEvent

namespace {
void httpevent_callback_fn(evutil_socket_t, short, void* data)
{
    auto* self = static_cast<HTTPEvent*>(data);
    self->m_function();
    if (self->m_one_shot) delete self;
}
} // namespace

HTTPEvent::HTTPEvent(event_base* base, bool oneShot, const std::function<void()>& function)
    : m_one_shot(oneShot), m_function(function)
{
    ev = Assert(event_new(base, -1, 0, httpevent_callback_fn, this));
}

HTTPEvent::~HTTPEvent()
{
    event_free(ev);
}

void HTTPEvent::Activate(timeval* delay)
{
    if (delay == nullptr) {
        event_active(ev, 0, 0);
    } else {
        event_add(ev, delay);
    }
}

// HTTPRequest

HTTPRequest::HTTPRequest(evhttp_request* req_in, const util::SignalInterrupt& interrupt, bool replySent_in)
    : req(req_in), m_interrupt(interrupt), replySent(replySent_in)
{
}

HTTPRequest::~HTTPRequest()
{
    if (!replySent) {
        LogWarning("Unhandled HTTP request");
        WriteReply(HTTP_INTERNAL, "Unhandled request");
    }
}

std::pair<bool, std::string> HTTPRequest::GetHeader(const std::string& hdr) const
{
    const evkeyvalq* headers = Assert(evhttp_request_get_input_headers(req));
    const char* val = evhttp_find_header(headers, hdr.c_str());
    if (val) return {true, val};
    return {false, ""};
}

std::string HTTPRequest::ReadBody()
{
    evbuffer* buf = evhttp_request_get_input_buffer(req);
    if (!buf) return "";
    const size_t size = evbuffer_get_length(buf);
    // Contiguous in one piece; null only for an empty buffer.
    const char* data = reinterpret_cast<const char*>(evbuffer_pullup(buf, static_cast<ev_ssize_t>(size)));
    if (!data) return "";
    std::string body(data, size);
    evbuffer_drain(buf, size);
    return body;
}

void HTTPRequest::WriteHeader(const std::string& hdr, const std::string& value)
{
    evkeyvalq* headers = Assert(evhttp_request_get_output_headers(req));
    evhttp_add_header(headers, hdr.c_str(), value.c_str());
}

void HTTPRequest::WriteReply(int nStatus, std::span<const std::byte> reply)
{
    Assert(!replySent && req);
    if (m_interrupt.IsInterrupted()) WriteHeader("Connection", "close");
    evbuffer* evb = Assert(evhttp_request_get_output_buffer(req));
    evbuffer_add(evb, reply.data(), reply.size());
    // libevent sends only from the event thread; this object lets go of the request before the
    // event thread can send it.
    evhttp_request* req_copy = req;
    replySent = true;
    req = nullptr;
    Assert(g_reply_dispatcher)->Post(req_copy, nStatus);
}

CService HTTPRequest::GetPeer() const
{
    evhttp_connection* con = evhttp_request_get_connection(req);
    if (!con) return CService{};
    // The address the connection was accepted from, read directly: turning libevent's text form
    // back into an address cost more than the rest of the request's dispatch on the event thread.
    if (const sockaddr* sa = evhttp_connection_get_addr(con)) {
        const socklen_t len{sa->sa_family == AF_INET6 ? socklen_t{sizeof(sockaddr_in6)} : socklen_t{sizeof(sockaddr_in)}};
        if (CService peer; peer.SetSockAddr(sa, len)) return MapFc00ToCJDNS(peer);
    }
    // The text is numeric and owned by the connection.
    char* address{nullptr};
    uint16_t port{0};
    evhttp_connection_get_peer(con, &address, &port);
    if (!address) return CService{};
    return MapFc00ToCJDNS(LookupNumeric(address, port));
}

std::string HTTPRequest::GetURI() const
{
    return evhttp_request_get_uri(req);
}

HTTPRequest::RequestMethod HTTPRequest::GetRequestMethod() const
{
    switch (evhttp_request_get_command(req)) {
    case EVHTTP_REQ_GET: return GET;
    case EVHTTP_REQ_POST: return POST;
    case EVHTTP_REQ_HEAD: return HEAD;
    case EVHTTP_REQ_PUT: return PUT;
    default: return UNKNOWN;
    }
}

std::optional<std::string> HTTPRequest::GetQueryParameter(std::string_view key) const
{
    return ParseURIQueryParameter(GetURI(), key);
}

std::optional<std::string> ParseURIQueryParameter(std::string_view uri, std::string_view key)
{
    const std::string uri_str{uri};
    evhttp_uri* uri_parsed = evhttp_uri_parse(uri_str.c_str());
    if (!uri_parsed) {
        throw std::runtime_error("URI parsing failed, it likely contained RFC 3986 invalid characters");
    }
    const char* query_char = evhttp_uri_get_query(uri_parsed);
    std::optional<std::string> result;
    if (query_char) {
        evkeyvalq params_q;
        TAILQ_INIT(&params_q);
        // A query that libevent refuses to split leaves the list empty.
        evhttp_parse_query_str(query_char, &params_q);
        for (const evkeyval* param = params_q.tqh_first; param != nullptr; param = param->next.tqe_next) {
            if (param->key == key) {
                result = param->value;
                break;
            }
        }
        evhttp_clear_headers(&params_q);
    }
    evhttp_uri_free(uri_parsed);
    return result;
}

std::string RequestMethodString(HTTPRequest::RequestMethod m)
{
    switch (m) {
    case HTTPRequest::UNKNOWN: return "unknown";
    case HTTPRequest::GET: return "GET";
    case HTTPRequest::POST: return "POST";
    case HTTPRequest::HEAD: return "HEAD";
    case HTTPRequest::PUT: return "PUT";
    }
    NONFATAL_UNREACHABLE();
}

uint64_t http_detail::BodyLimitUpdatesScheduled()
{
    return g_body_limit_updates.load();
}

size_t http_detail::ActiveConnectionCount()
{
    return g_requests.ConnectionCount();
}

size_t http_detail::ReadWatchCount()
{
    return g_read_watches.ActiveCount();
}
