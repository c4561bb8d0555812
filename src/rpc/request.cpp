// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/request.h>

#include <logging.h>
#include <util/strencodings.h>

#include <stdexcept>
#include <utility>

UniValue MakeJsonRpcError(int code, const std::string& message)
{
    UniValue error{UniValue::VOBJ};
    error.pushKV("code", code);
    error.pushKV("message", message);
    return error;
}

UniValue MakeJsonRpcRequest(const std::string& method, const UniValue& params, const UniValue& id)
{
    UniValue request{UniValue::VOBJ};
    request.pushKV("method", method);
    request.pushKV("params", params);
    request.pushKV("id", id);
    request.pushKV("jsonrpc", "2.0");
    return request;
}

UniValue MakeJsonRpcReply(UniValue result, UniValue error, std::optional<UniValue> id, JsonRpcVersion version)
{
    const bool legacy = version == JsonRpcVersion::LEGACY;
    UniValue reply{UniValue::VOBJ};
    if (!legacy) reply.pushKV("jsonrpc", "2.0");
    if (error.isNull()) {
        reply.pushKV("result", std::move(result));
        if (legacy) reply.pushKV("error", UniValue{});
    } else {
        if (legacy) reply.pushKV("result", UniValue{});
        reply.pushKV("error", std::move(error));
    }
    if (id) reply.pushKV("id", std::move(*id));
    return reply;
}

std::vector<UniValue> OrderBatchReply(const UniValue& batch)
{
    if (!batch.isArray()) throw std::runtime_error("Batch must be an array");
    const size_t num{batch.size()};
    std::vector<UniValue> ordered(num);
    for (const UniValue& member : batch.get_values()) {
        if (!member.isObject()) throw std::runtime_error("Batch member must be an object");
        // A negative id reads as a huge index, so it fails the size test below.
        const auto index{static_cast<size_t>(static_cast<unsigned int>(member["id"].getInt<int>()))};
        if (index >= num) throw std::runtime_error("Batch member id is larger than batch size");
        ordered[index] = member;
    }
    return ordered;
}

void JSONRPCRequest::parse(const UniValue& valRequest)
{
    if (!valRequest.isObject()) throw MakeJsonRpcError(RPC_INVALID_REQUEST, "Invalid Request object");
    const UniValue& request = valRequest;

    if (request.exists("id")) {
        id = request["id"];
    } else {
        id.reset();
    }

    m_json_version = JsonRpcVersion::LEGACY;
    const UniValue& version = request["jsonrpc"];
    if (version.isStr() && version.get_str() == "2.0") m_json_version = JsonRpcVersion::V2_0;

    const UniValue& method = request["method"];
    if (method.isNull()) throw MakeJsonRpcError(RPC_INVALID_REQUEST, "Missing method");
    if (!method.isStr()) throw MakeJsonRpcError(RPC_INVALID_REQUEST, "Method must be a string");
    strMethod = method.get_str();

    // The method name comes from the caller: keep only harmless characters in the log.
    if (g_log_ips) {
        LogDebug(VLog::RPC, "ThreadRPCServer method=%s user=%s peeraddr=%s\n", FilterSafeChars(strMethod), authUser, peerAddr);
    } else {
        LogDebug(VLog::RPC, "ThreadRPCServer method=%s user=%s\n", FilterSafeChars(strMethod), authUser);
    }

    const UniValue& call_params = request["params"];
    if (call_params.isArray() || call_params.isObject()) {
        params = call_params;
    } else if (call_params.isNull()) {
        params = UniValue{UniValue::VARR};
    } else {
        throw MakeJsonRpcError(RPC_INVALID_REQUEST, "Params must be an array or object");
    }
}
