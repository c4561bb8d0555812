// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_REQUEST_H
#define TARNWICK_RPC_REQUEST_H

#include <univalue/univalue.h>
#include <util/fs.h>

#include <any>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/** Codes of JSON-RPC error objects raised by the RPC framework. */
enum RPCErrorCode {
    RPC_PARSE_ERROR = -32700,      //!< request body or batch member is not valid JSON-RPC input
    RPC_INVALID_REQUEST = -32600,  //!< the call is not a valid request object
    RPC_METHOD_NOT_FOUND = -32601, //!< no such method, or a method refused to a wallet-restricted caller
    RPC_INTERNAL_ERROR = -32603,   //!< a missing node component, no timer backend

    RPC_MISC_ERROR = -1,              //!< any other failure of a command, with its text
    RPC_TYPE_ERROR = -3,              //!< a JSON value of the wrong type inside a command
    RPC_INVALID_PARAMETER = -8,       //!< invalid parameter, also in the named-parameter mapping
    RPC_CLIENT_NOT_CONNECTED = -9,    //!< "Shutting down"
    RPC_DATABASE_ERROR = -20,         //!< ban database not loaded
    RPC_IN_WARMUP = -28,              //!< the node is still starting
    RPC_METHOD_DEPRECATED = -32,      //!< a deprecated form of a call
    RPC_CLIENT_P2P_DISABLED = -31,    //!< peer-to-peer functionality or address manager missing
    RPC_CLIENT_MEMPOOL_DISABLED = -33, //!< mempool disabled

    RPC_INVALID_ADDRESS_OR_KEY = -5,     //!< an address, key or public key that is unusable
    RPC_DESERIALIZATION_ERROR = -22,     //!< a transaction or partially signed transaction that does not decode
    RPC_VERIFY_ERROR = -25,              //!< a transaction or verification failure of any other kind
    RPC_VERIFY_REJECTED = -26,           //!< the mempool refused the transaction
    RPC_VERIFY_ALREADY_IN_UTXO_SET = -27, //!< the transaction's outputs are already in the UTXO set

    RPC_INVALID_PARAMS = -32602,              //!< an invalid combination of parameters
    RPC_CLIENT_NODE_ALREADY_ADDED = -23,      //!< the node is already added, or the address or subnet already banned
    RPC_CLIENT_NODE_NOT_ADDED = -24,          //!< the node is not in the added-node list
    RPC_CLIENT_NODE_NOT_CONNECTED = -29,      //!< no connected peer matched
    RPC_CLIENT_NODE_CAPACITY_REACHED = -34,   //!< no free connection slot of the requested type
    RPC_CLIENT_INVALID_IP_OR_SUBNET = -30,    //!< an unusable address or subnet, or an unban of nothing

    RPC_WALLET_ERROR = -4,              //!< any failure of a wallet operation
    RPC_WALLET_INSUFFICIENT_FUNDS = -6, //!< the wallet could not create the transaction asked for
    RPC_WALLET_INVALID_LABEL_NAME = -11, //!< a label that may not be used
    RPC_WALLET_KEYPOOL_RAN_OUT = -12,   //!< no new address could be derived
    RPC_WALLET_UNLOCK_NEEDED = -13,     //!< the wallet is encrypted and locked
    RPC_WALLET_PASSPHRASE_INCORRECT = -14, //!< the passphrase given does not open the wallet
    RPC_WALLET_WRONG_ENC_STATE = -15,   //!< the wallet is encrypted when it must not be, or the other way round
    RPC_WALLET_ENCRYPTION_FAILED = -16, //!< a new wallet could not be encrypted, or unlocked after that
    RPC_WALLET_NOT_FOUND = -18,         //!< no such wallet loaded, or not one the caller may use
    RPC_WALLET_NOT_SPECIFIED = -19,     //!< several wallets are loaded and the call names none
    RPC_WALLET_ALREADY_LOADED = -35,    //!< the wallet is loaded already
    RPC_WALLET_ALREADY_EXISTS = -36,    //!< a wallet of that name exists already
};

enum class JsonRpcVersion {
    LEGACY = 0, //!< replies carry both "result" and "error"
    V2_0 = 1,   //!< "jsonrpc": "2.0"; replies carry one of "result" and "error"
};

/** The error object {"code": code, "message": message}. Errors are raised by throwing it as is. */
UniValue MakeJsonRpcError(int code, const std::string& message);

/** {"method": method, "params": params, "id": id, "jsonrpc": "2.0"}, members in this order. */
UniValue MakeJsonRpcRequest(const std::string& method, const UniValue& params, const UniValue& id);

/**
 * A reply object. V2_0: "jsonrpc", then "result" or "error"; LEGACY: "result" and "error", one of
 * them null. "id" comes last and only when the id is present (a present null id is written as
 * null). The result is dropped when the error is not null.
 */
UniValue MakeJsonRpcReply(UniValue result, UniValue error, std::optional<UniValue> id, JsonRpcVersion version);

/**
 * The members of a batch reply placed by their ids: element i is the member whose id is i (the last
 * one when several share it), null where no member has that id. Throws std::runtime_error on a
 * malformed batch: not an array, a member that is not an object, an id outside the batch (negative
 * ids included), an id that is no JSON integer.
 */
std::vector<UniValue> OrderBatchReply(const UniValue& batch);

/** One JSON-RPC call as the server handles it. */
class JSONRPCRequest
{
public:
    enum Mode { EXECUTE, HELP, ARG_MAP };

    /** Absent when the call has no "id" member; a present null id is a different thing. */
    std::optional<UniValue> id = UniValue::VNULL;
    std::string strMethod;
    /** After parse(): an array (positional) or an object (named parameters). */
    UniValue params;
    Mode mode = EXECUTE;
    std::string URI;
    std::string authUser;
    /** Empty: any wallet; "-": none; else the one wallet the caller may use. */
    std::string m_wallet_restriction{"-"};
    std::string peerAddr;
    /** Normally a node::NodeContext*; copies of the request share the pointee. */
    std::any context;
    JsonRpcVersion m_json_version = JsonRpcVersion::LEGACY;

    /**
     * Reads id, version, method and params from one call, in that order, and logs the call (category
     * "rpc"). Throws a -32600 error object on a malformed call; what was read before the failing
     * step stays set, so that the error reply can carry the call's id and version. The transport
     * fields (mode, URI, user, wallet restriction, peer address, context) are left alone.
     */
    void parse(const UniValue& valRequest);
    /** The same, taking the params out of the call instead of copying them. */
    void parse(UniValue&& valRequest);

    /** A copy of this request with other params; this request's params are not copied. */
    JSONRPCRequest WithParams(UniValue new_params) const;

    /** When the caller may not use every wallet (an empty restriction), copies the restriction
     *  ("-" for none, else the one wallet's name) into the text and returns true; otherwise leaves
     *  the text alone and returns false. */
    bool GetWalletRestriction(std::string& wallet_name) const;

    /** A 2.0 call without an id: it gets no reply. */
    bool IsNotification() const { return !id.has_value() && m_json_version == JsonRpcVersion::V2_0; }
};

/** Permission bits for the cookie file (absent: the creation mask decides) and whether
 *  -rpccookieperms was given at all. */
using CookiePermissions = std::pair<std::optional<fs::perms>, bool>;

/** The cookie file's path (-rpccookiefile, default ".cookie", below the network-specific data
 *  directory unless absolute), or its temporary sibling; empty when the cookie file is disabled. */
fs::path AuthCookiePath(bool temp = false);

/**
 * Writes a fresh cookie "__cookie__:<64 hex digits>" through a temporary file renamed into place,
 * and gives it back. True without writing anything when the cookie file is disabled.
 */
bool GenerateAuthCookie(std::string* cookie_out, const CookiePermissions& cookie_perms);

/** Reads the first line of the cookie file. False only when the file cannot be opened. */
bool ReadAuthCookie(std::string* cookie_out);

/** Removes the cookie file, but only while it still holds the cookie this process wrote. */
void DeleteAuthCookie();

namespace rpc_cookie_detail {
/**
 * Creates the file afresh, owner-only, never through a symbolic link, applies the bits when given
 * and returns the open descriptor; -1 (errno set) on failure, with nothing left behind by a failed
 * create. A failure to apply the bits returns -2 and leaves the empty file.
 */
int CreateCookieTemp(const fs::path& path, const std::optional<fs::perms>& perms);
} // namespace rpc_cookie_detail

#endif // TARNWICK_RPC_REQUEST_H
