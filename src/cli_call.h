// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_CLI_CALL_H
#define TARNWICK_CLI_CALL_H

#include <univalue/univalue.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct evhttp_request;

/** What one run of the client sends, and how the reply becomes the object the driver prints. */
class BaseRequestHandler
{
public:
    virtual ~BaseRequestHandler() = default;
    /** The JSON value to send: one request object, or a batch of them. `method` is empty for the
     *  composite commands. */
    virtual UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) = 0;
    /** The object whose "result" and "error" the driver reads; it must have at least one member. */
    virtual UniValue HandleReply(const UniValue& reply) = 0;
};

/** A plain method call: JSON-RPC 2.0 with id 1, positional or (-named) named parameters. */
class DefaultRequestHandler : public BaseRequestHandler
{
public:
    UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) override;
    /** The reply itself; anything but an object throws the JSON type error. */
    UniValue HandleReply(const UniValue& reply) override;
};

/** A failure that -rpcwait may retry: the server could not be reached or is still warming up. */
class CConnectionFailed : public std::runtime_error
{
public:
    explicit CConnectionFailed(const std::string& msg) : std::runtime_error(msg) {}
};

/** What the HTTP callbacks learn during one attempt. */
struct HttpReplyCapture {
    int status{0}; //!< HTTP status; 0: no reply
    int error{-1}; //!< libevent's request error code; -1: none
    std::string body;
};

/**
 * Sends one request to the server named by -rpcconnect/-rpcport with Basic credentials from
 * -rpcuser/-rpcpassword or the cookie file, on "/" or, with a wallet, on "/wallet/<encoded name>",
 * and returns the handler's reply object. With -rpcwait, connection failures and warm-up replies
 * (-28) are retried once a second until -rpcwaittimeout passes (0: no limit), and so is a 401 while
 * the credentials come from the cookie file (the server may not have written its own yet); at the
 * deadline such a 401 ends the call with its authentication error, unwrapped.
 * Throws CConnectionFailed ("timeout on transient error: ...") when the server cannot be reached,
 * std::runtime_error with a fixed message for every other failure. Single-threaded: every libevent
 * object lives only within one attempt.
 */
UniValue CallRPC(BaseRequestHandler* rh, const std::string& method, const std::vector<std::string>& args,
                 const std::optional<std::string>& rpcwallet = {});

/** libevent's completion callback of the request: records status and body into the capture. */
void OnHttpRequestDone(evhttp_request* req, void* capture);
/** libevent's error callback of the request: records the error code into the capture. */
void OnHttpRequestError(int error, void* capture);

/**
 * libevent's log callback for the client (install with event_set_log_callback): a message of error
 * severity is kept, and the call that was running libevent raises it as "libevent error: <message>"
 * once libevent has returned, so no exception crosses libevent's frames.
 */
void OnLibeventLog(int severity, const char* msg);

/** The connection time-out of an attempt in seconds: -rpcclienttimeout (default 900), or about five
 *  years when it is 0 or less, libevent having no unlimited setting. */
int RpcClientTimeoutSeconds();

/** The name of a libevent request error code as shown after "Could not connect". */
std::string HttpErrorName(int code);

#endif // TARNWICK_CLI_CALL_H
