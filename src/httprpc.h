// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_HTTPRPC_H
#define TARNWICK_HTTPRPC_H

#include <sync.h>

#include <any>
#include <condition_variable>
#include <cstddef>
#include <set>
#include <string>

class HTTPRequest;
class JSONRPCRequest;
class UniValue;
class WalletInitInterface;

/**
 * Builds the credential list (cookie or -rpcuser/-rpcpassword, then -rpcauth, then -rpcauthfile
 * lines), the per-user whitelists and the whitelist default. False stops start-up; the reason is
 * logged. Passwords are kept only as salted HMAC-SHA256.
 */
bool InitRPCAuthentication();

/** Appends one "user:salt$hash" or "user:salt$hash:wallet" credential; false when malformed. */
bool ParseRpcAuthEntry(const std::string& text);

/**
 * Checks an HTTP "authorization" value. Sets the request's user name once the credentials hold a
 * colon, and on success its wallet restriction.
 */
bool CheckRpcCredentials(const std::string& authorization, JSONRPCRequest& request);

/** Whether the user has a whitelist of its own (possibly empty). */
bool RpcUserHasWhitelist(const std::string& user);
/** Whether the user's whitelist holds the method; false for a user without one. */
bool RpcWhitelistAllows(const std::string& user, const std::string& method);
/** When on, users without a whitelist may call nothing. */
bool RpcWhitelistDefault();

/** The methods the user may call: its whitelist, nothing under the default, else every command. */
std::set<std::string> GetAllowedRPCMethods(const std::string& user);

// ---------------------------------------------------------------------------------------------
// The JSON-RPC transport

/**
 * Builds the credentials, registers the handler for "/" (and "/wallet/" with wallet support),
 * installs the "HTTP" timer backend and, when the context holds a node context with validation
 * signals, a listener that keeps the body limit in step with the block-weight limit. Called once
 * the HTTP server is initialised, before it serves; false means start-up must fail.
 */
bool StartHTTPRPC(const std::any& context);
/** The same with the wallet hook given, which says whether "/wallet/" is served. */
bool StartHTTPRPC(const std::any& context, const WalletInitInterface& wallet_init);
/** Shutdown's interruption step; nothing to interrupt beyond the HTTP server itself. */
void InterruptHTTPRPC();
/** Unregisters the handlers, the body-limit listener and the timer backend. */
void StopHTTPRPC();

/** Serves one JSON-RPC request; true when it was answered 200 or 204. */
bool HTTPReq_JSONRPC(const std::any& context, HTTPRequest* req);
/** Answers with the error reply of an error raised while reading or running a request:
 *  400 for -32600, 404 for -32601, else 500. */
void WriteJsonRpcErrorReply(HTTPRequest* req, const UniValue& error, const JSONRPCRequest& jreq);

namespace http_rpc_detail {
/** What one request may take in memory while it is read and run: this many times its body's size
 *  (the body, its value, and a copy of its params when they are named, which the call gets as
 *  positional ones), ... */
constexpr size_t RPC_REQUEST_MEMORY_FACTOR{40};
/** ... and at least this much, so that a small request of many small values is not refused. */
constexpr size_t RPC_REQUEST_MEMORY_MIN{size_t{4} << 20};
/** Bodies up to this size are held to RPC_REQUEST_MEMORY_MIN: they never wait at the memory gate. */
constexpr size_t RPC_SMALL_BODY{RPC_REQUEST_MEMORY_MIN / RPC_REQUEST_MEMORY_FACTOR};
/** Once a batch's answer holds this many bytes, its members still to come are not run: each is
 *  answered with an error that names this bound. */
constexpr size_t MAX_RPC_BATCH_ANSWER{size_t{8} << 20};
/** What the requests with bodies above RPC_SMALL_BODY may take together while they are read and run
 *  (RpcRequestMemoryLimit each); a request whose limit alone is more runs only alone. */
constexpr size_t RPC_LARGE_REQUESTS_MEMORY{size_t{1} << 30};

/** What a request of this body size may take while it is read and run; its answer is not counted:
 *  a batch's is bounded by MAX_RPC_BATCH_ANSWER. */
size_t RpcRequestMemoryLimit(size_t body_size);

/**
 * Admits the requests with large bodies while their costs together stay within a limit; the others
 * wait until enough of them have left. Requests with small bodies pass at once and are not counted,
 * so that a large request never waits for a small one, which may itself be waiting for something a
 * large one brings (a block, say). Safe from any thread.
 */
class RequestMemoryGate
{
public:
    /** Leaves the gate when destroyed. */
    class Pass
    {
    public:
        Pass() = default;
        Pass(Pass&& other) noexcept;
        Pass& operator=(Pass&&) = delete;
        ~Pass();

    private:
        friend class RequestMemoryGate;
        Pass(RequestMemoryGate* gate, size_t cost) : m_gate{gate}, m_cost{cost} {}
        RequestMemoryGate* m_gate{nullptr};
        size_t m_cost{0};
    };

    explicit RequestMemoryGate(size_t limit) : m_limit{limit} {}
    /** Waits until a request of this body size may run; it counts until the pass is destroyed. */
    Pass Enter(size_t body_size) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    /** The cost of the large requests admitted and not yet left. */
    size_t InFlight() const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    /** The number of requests waiting to be admitted. */
    size_t Waiting() const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

private:
    void Leave(size_t cost) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    const size_t m_limit;
    mutable Mutex m_mutex;
    std::condition_variable m_cond;
    size_t m_in_flight GUARDED_BY(m_mutex){0};
    size_t m_waiting GUARDED_BY(m_mutex){0};
};

/** What the handler answers: status, body and whether the body is JSON. */
struct JsonRpcHttpReply {
    int status;
    std::string body;
    bool json;
};
/** The handler's work once the caller is authenticated and the request's transport fields are
 *  set: parses the body, applies the caller's whitelist and runs the call or the batch. */
JsonRpcHttpReply HandleJsonRpcBody(JSONRPCRequest& jreq, const std::string& body);
/** The reply to an error raised while reading or running a request. */
JsonRpcHttpReply JsonRpcErrorReply(const UniValue& error, const JSONRPCRequest& jreq);
} // namespace http_rpc_detail

namespace rpc_auth_detail {
/** Empties the credential list and the whitelists, and turns the default off; for tests. */
void ClearRPCAuthentication();
/** The time of this comparison depends only on the two lengths. */
bool TimingResistantEqual(const std::string& a, const std::string& b);
} // namespace rpc_auth_detail

#endif // TARNWICK_HTTPRPC_H
