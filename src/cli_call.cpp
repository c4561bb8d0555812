// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <cli_call.h>

#include <chainparamsbase.h>
#include <cli_convert.h>
#include <common/args.h>
#include <rpc/request.h>
#include <tinyformat.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

namespace {

/** libevent has no unlimited time-out: five years of 365.2425 days stands in for one. */
constexpr int CLIENT_TIMEOUT_UNLIMITED_SECONDS{157'784'760};
constexpr int64_t DEFAULT_HTTP_CLIENT_TIMEOUT{900};
/** Error code of a reply from a server that is still starting. */
constexpr int RPC_CODE_IN_WARMUP{-28};

std::mutex g_libevent_error_mutex;
std::optional<std::string> g_libevent_error;

std::optional<std::string> TakeLibeventError()
{
    std::lock_guard lock{g_libevent_error_mutex};
    std::optional<std::string> msg = std::move(g_libevent_error);
    g_libevent_error.reset();
    return msg;
}

/** Raises a libevent error logged while libevent ran, now that control is back in our frames. */
void RaiseLibeventError()
{
    if (std::optional<std::string> msg = TakeLibeventError()) {
        throw std::runtime_error(strprintf("libevent error: %s", *msg));
    }
}

struct EventBaseDeleter {
    void operator()(event_base* p) const { event_base_free(p); }
};
struct EvhttpConnectionDeleter {
    void operator()(evhttp_connection* p) const { evhttp_connection_free(p); }
};
struct EvhttpRequestDeleter {
    void operator()(evhttp_request* p) const { evhttp_request_free(p); }
};
struct MallocDeleter {
    void operator()(char* p) const { std::free(p); }
};

/**
 * A 401 answer. With cookie authentication it may only mean that the cookie this attempt read was
 * missing or left by an earlier run while the server was still writing its own, so -rpcwait tries
 * again; with a configured password the answer cannot change.
 */
class AuthorizationRefused : public std::runtime_error
{
public:
    AuthorizationRefused(const std::string& msg, bool cookie_auth) : std::runtime_error{msg}, m_cookie_auth{cookie_auth} {}
    bool CookieAuth() const { return m_cookie_auth; }

private:
    bool m_cookie_auth;
};

/** A port as -rpcport must give it: decimal digits only, 1 to 65535. */
std::optional<uint16_t> ParseRpcPort(const std::string& text)
{
    if (text.empty()) return std::nullopt;
    uint32_t value{0};
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) return std::nullopt; // leading zeros are fine, overflow is not
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

/** True for a reply whose error says the server is still warming up. */
bool IsWarmupReply(const UniValue& reply)
{
    if (!reply.isObject()) return false;
    const UniValue& error = reply.find_value("error");
    if (!error.isObject()) return false;
    const UniValue& code = error.find_value("code");
    return code.isNum() && code.getValStr() == strprintf("%d", RPC_CODE_IN_WARMUP);
}

UniValue CallRPCAttempt(BaseRequestHandler* rh, const std::string& method, const std::vector<std::string>& args,
                        const std::optional<std::string>& rpcwallet)
{
    // A message left over from an earlier attempt does not belong to this one.
    TakeLibeventError();

    uint16_t port{BaseParams().RpcPort()};
    std::string host;
    const std::string rpcconnect = g_args_manager.GetString("-rpcconnect", "127.0.0.1");
    uint16_t connect_port{0}; // 0: -rpcconnect names no port (a named port is never 0)
    if (!SplitHostAndPort(rpcconnect, connect_port, host)) {
        throw std::runtime_error(strprintf("Invalid port provided in -rpcconnect: %s", rpcconnect));
    }
    if (connect_port != 0) port = connect_port;
    if (const std::optional<std::string> rpcport = g_args_manager.GetStringOpt("-rpcport")) {
        const std::optional<uint16_t> parsed = ParseRpcPort(*rpcport);
        if (!parsed) throw std::runtime_error(strprintf("Invalid port provided in -rpcport: %s", *rpcport));
        port = *parsed;
        if (connect_port != 0) {
            tinyformat::format(std::cerr, "Warning: Port specified in both -rpcconnect and -rpcport. Using -rpcport %u\n", port);
        }
    }

    std::unique_ptr<event_base, EventBaseDeleter> base{event_base_new()};
    RaiseLibeventError();
    if (!base) throw std::runtime_error("cannot create event_base");
    std::unique_ptr<evhttp_connection, EvhttpConnectionDeleter> evcon{
        evhttp_connection_base_new(base.get(), nullptr, host.c_str(), port)};
    RaiseLibeventError();
    if (!evcon) throw std::runtime_error("create connection failed");
    evhttp_connection_set_timeout(evcon.get(), RpcClientTimeoutSeconds());

    HttpReplyCapture capture;
    std::unique_ptr<evhttp_request, EvhttpRequestDeleter> req{evhttp_request_new(OnHttpRequestDone, &capture)};
    if (!req) throw std::runtime_error("create http request failed");
    evhttp_request_set_error_cb(req.get(), [](evhttp_request_error error, void* arg) {
        OnHttpRequestError(static_cast<int>(error), arg);
    });

    // Read afresh at every attempt: a daemon started meanwhile has written a new cookie.
    std::string credentials;
    bool cookie_read_failed{false};
    // Whether a refusal may change with the cookie file's content; a disabled cookie file has none.
    bool cookie_auth{false};
    if (g_args_manager.GetString("-rpcpassword", "").empty()) {
        cookie_read_failed = !ReadAuthCookie(&credentials);
        cookie_auth = !AuthCookiePath().empty();
    } else {
        credentials = g_args_manager.GetString("-rpcuser", "") + ":" + g_args_manager.GetString("-rpcpassword", "");
    }

    evkeyvalq* headers = evhttp_request_get_output_headers(req.get());
    evhttp_add_header(headers, "Host", host.c_str());
    evhttp_add_header(headers, "Connection", "close");
    evhttp_add_header(headers, "Content-Type", "application/json");
    evhttp_add_header(headers, "Authorization", ("Basic " + Base64Encode(credentials)).c_str());

    const std::string body = rh->BuildRequest(method, args).write() + "\n";
    evbuffer* output = evhttp_request_get_output_buffer(req.get());
    if (evbuffer_add(output, body.data(), body.size()) != 0) {
        throw CConnectionFailed("send http request failed");
    }

    std::string path{"/"};
    if (rpcwallet) {
        std::unique_ptr<char, MallocDeleter> encoded{
            evhttp_uriencode(rpcwallet->data(), static_cast<ev_ssize_t>(rpcwallet->size()), /*space_to_plus=*/false)};
        if (!encoded) throw CConnectionFailed("uri-encode failed");
        path = "/wallet/" + std::string{encoded.get()};
    }

    // The connection owns the request from here on, also when sending fails (libevent frees it then).
    const int sent = evhttp_make_request(evcon.get(), req.release(), EVHTTP_REQ_POST, path.c_str());
    RaiseLibeventError();
    if (sent != 0) throw CConnectionFailed("send http request failed");

    event_base_dispatch(base.get());
    RaiseLibeventError();

    if (capture.status == 0) {
        std::string reason;
        if (capture.error != -1) reason = strprintf(" (error code %d - \"%s\")", capture.error, HttpErrorName(capture.error));
        throw CConnectionFailed(strprintf(
            "Could not connect to the server %s:%d%s\n\n"
            "Make sure the tarnwickd server is running and that you are connecting to the correct RPC port.\n"
            "Use \"tarnwick-cli -help\" for more info.",
            host, port, reason));
    }
    if (capture.status == 401) {
        if (cookie_read_failed) {
            throw AuthorizationRefused(
                strprintf("Could not locate RPC credentials. No authentication cookie could be found, and RPC password "
                          "is not set.  See -rpcpassword and -stdinrpcpass.  Configuration file: (%s)",
                          fs::PathToString(g_args_manager.GetConfigFilePath())),
                cookie_auth);
        }
        throw AuthorizationRefused("Authorization failed: Incorrect rpcuser or rpcpassword", cookie_auth);
    }
    if (capture.status == 503) throw std::runtime_error(strprintf("Server response: %s", capture.body));
    // 404 and 500 carry the error replies of the older JSON-RPC form, with a JSON body.
    if (capture.status > 400 && capture.status != 404 && capture.status != 500) {
        throw std::runtime_error(strprintf("server returned HTTP error %d", capture.status));
    }
    if (capture.body.empty()) throw std::runtime_error("no response from server");

    UniValue value;
    if (!value.read(capture.body)) throw std::runtime_error("couldn't parse reply from server");
    UniValue reply = rh->HandleReply(value);
    if (reply.empty()) throw std::runtime_error("expected reply to have result, error and id properties");
    return reply;
}

} // namespace

UniValue DefaultRequestHandler::BuildRequest(const std::string& method, const std::vector<std::string>& args)
{
    UniValue params = g_args_manager.GetBool("-named", false) ? ConvertNamedParams(method, args)
                                                               : ConvertPositionalParams(method, args);
    return MakeJsonRpcRequest(method, params, UniValue{1});
}

UniValue DefaultRequestHandler::HandleReply(const UniValue& reply)
{
    return reply.get_obj();
}

void OnHttpRequestDone(evhttp_request* req, void* capture_ptr)
{
    auto* capture = static_cast<HttpReplyCapture*>(capture_ptr);
    if (req == nullptr) {
        // The connection failed; the error callback has recorded why.
        capture->status = 0;
        return;
    }
    capture->status = evhttp_request_get_response_code(req);
    if (evbuffer* input = evhttp_request_get_input_buffer(req)) {
        const size_t size = evbuffer_get_length(input);
        const unsigned char* data = evbuffer_pullup(input, static_cast<ev_ssize_t>(size));
        if (data != nullptr) capture->body.assign(reinterpret_cast<const char*>(data), size);
        evbuffer_drain(input, size);
    }
}

void OnHttpRequestError(int error, void* capture_ptr)
{
    static_cast<HttpReplyCapture*>(capture_ptr)->error = error;
}

void OnLibeventLog(int severity, const char* msg)
{
    if (severity < EVENT_LOG_ERR) return;
    std::lock_guard lock{g_libevent_error_mutex};
    // The first message is the cause; later ones follow from it.
    // The message is shown to the user and may be kept in a script's log: no header value of ours in it.
    if (!g_libevent_error) g_libevent_error = RedactCredentialHeaders(msg ? msg : "");
}

int RpcClientTimeoutSeconds()
{
    const int timeout = static_cast<int>(g_args_manager.GetInt("-rpcclienttimeout", DEFAULT_HTTP_CLIENT_TIMEOUT));
    return timeout > 0 ? timeout : CLIENT_TIMEOUT_UNLIMITED_SECONDS;
}

std::string HttpErrorName(int code)
{
    switch (code) {
    case EVREQ_HTTP_TIMEOUT: return "timeout reached";
    case EVREQ_HTTP_EOF: return "EOF reached";
    case EVREQ_HTTP_INVALID_HEADER: return "error while reading header, or invalid header";
    case EVREQ_HTTP_BUFFER_ERROR: return "error encountered while reading or writing";
    case EVREQ_HTTP_REQUEST_CANCEL: return "request was canceled";
    case EVREQ_HTTP_DATA_TOO_LONG: return "response body is larger than allowed";
    default: return "unknown";
    }
}

UniValue CallRPC(BaseRequestHandler* rh, const std::string& method, const std::vector<std::string>& args,
                 const std::optional<std::string>& rpcwallet)
{
    const bool wait = g_args_manager.GetBool("-rpcwait", false);
    const int wait_timeout = static_cast<int>(g_args_manager.GetInt("-rpcwaittimeout", 0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{wait_timeout};
    const auto may_retry = [&] {
        return wait && (wait_timeout <= 0 || std::chrono::steady_clock::now() < deadline);
    };
    while (true) {
        try {
            UniValue reply = CallRPCAttempt(rh, method, args, rpcwallet);
            if (wait && IsWarmupReply(reply)) throw CConnectionFailed("server in warmup");
            return reply;
        } catch (const CConnectionFailed& e) {
            if (!may_retry()) throw CConnectionFailed(strprintf("timeout on transient error: %s", e.what()));
        } catch (const AuthorizationRefused& e) {
            // A starting server binds its port before it writes its cookie: a request sent in
            // between carries no cookie or an old one. At the deadline the refusal is the error.
            if (!e.CookieAuth() || !may_retry()) throw;
        }
        SleepUninterrupted(std::chrono::seconds{1});
    }
}
