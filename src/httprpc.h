// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_HTTPRPC_H
#define TARNWICK_HTTPRPC_H

#include <any>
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
