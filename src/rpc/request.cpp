// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/request.h>

#include <common/args.h>
#include <crypto/hex_base.h>
#include <logging.h>
#include <random.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/syserror.h>

#include <array>
#include <cerrno>
#include <fstream>

#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {
/** Reads id, version and method into the request and checks the params' kind; true when the call
 *  has params to take (an array or an object), false when it has none. */
bool ParseCallFields(const UniValue& request, JSONRPCRequest& out)
{
    if (!request.isObject()) throw MakeJsonRpcError(RPC_INVALID_REQUEST, "Invalid Request object");

    if (request.exists("id")) {
        out.id = request["id"];
    } else {
        out.id.reset();
    }

    out.m_json_version = JsonRpcVersion::LEGACY;
    const UniValue& version = request["jsonrpc"];
    if (version.isStr() && version.get_str() == "2.0") out.m_json_version = JsonRpcVersion::V2_0;

    const UniValue& method = request["method"];
    if (method.isNull()) throw MakeJsonRpcError(RPC_INVALID_REQUEST, "Missing method");
    if (!method.isStr()) throw MakeJsonRpcError(RPC_INVALID_REQUEST, "Method must be a string");
    out.strMethod = method.get_str();

    // The method name comes from the caller: keep only harmless characters in the log.
    if (g_log_ips) {
        LogDebug(VLog::RPC, "ThreadRPCServer method=%s user=%s peeraddr=%s\n", FilterSafeChars(out.strMethod), out.authUser, out.peerAddr);
    } else {
        LogDebug(VLog::RPC, "ThreadRPCServer method=%s user=%s\n", FilterSafeChars(out.strMethod), out.authUser);
    }

    const UniValue& call_params = request["params"];
    if (call_params.isArray() || call_params.isObject()) return true;
    if (!call_params.isNull()) throw MakeJsonRpcError(RPC_INVALID_REQUEST, "Params must be an array or object");
    out.params = UniValue{UniValue::VARR};
    return false;
}
} // namespace

void JSONRPCRequest::parse(const UniValue& valRequest)
{
    if (ParseCallFields(valRequest, *this)) params = valRequest["params"];
}

void JSONRPCRequest::parse(UniValue&& valRequest)
{
    if (!ParseCallFields(valRequest, *this)) return;
    const size_t at{*valRequest.find_key_index("params")};
    params = std::move(valRequest.take_values()[at]);
}

JSONRPCRequest JSONRPCRequest::WithParams(UniValue new_params) const
{
    // Every member but params, which may be the bulk of the request.
    JSONRPCRequest copy;
    copy.id = id;
    copy.strMethod = strMethod;
    copy.params = std::move(new_params);
    copy.mode = mode;
    copy.URI = URI;
    copy.authUser = authUser;
    copy.m_wallet_restriction = m_wallet_restriction;
    copy.peerAddr = peerAddr;
    copy.context = context;
    copy.m_json_version = m_json_version;
    return copy;
}

bool JSONRPCRequest::GetWalletRestriction(std::string& wallet_name) const
{
    if (m_wallet_restriction.empty()) return false;
    wallet_name = m_wallet_restriction;
    return true;
}

namespace {
const std::string COOKIEAUTH_USER{"__cookie__"};
const char* const COOKIEAUTH_FILE{".cookie"};

//! The cookie this process last moved into place; only that one is removed at stop.
std::optional<std::string> g_generated_cookie;

bool WriteAllAndClose(int fd, const std::string& data)
{
    size_t done = 0;
    bool ok = true;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    return ok;
}
} // namespace

int rpc_cookie_detail::CreateCookieTemp(const fs::path& path, const std::optional<fs::perms>& perms)
{
    // A file or link planted at the name after it was cleared makes the creation fail instead of
    // sending the secret through it.
    const int fd = CreateNewFile(path, IfPresent::FAIL, /*private_file=*/true);
    if (fd < 0) return -1;
    if (perms && ::fchmod(fd, static_cast<mode_t>(*perms) & 07777) != 0) {
        ::close(fd);
        return -2;
    }
    return fd;
}

fs::path AuthCookiePath(bool temp)
{
    fs::path path = g_args_manager.GetPath("-rpccookiefile", COOKIEAUTH_FILE);
    if (path.empty()) return {};
    if (temp) path += ".tmp";
    return AbsolutePathForConfigValue(g_args_manager, path, /*net_specific=*/true);
}

bool GenerateAuthCookie(std::string* cookie_out, const CookiePermissions& cookie_perms)
{
    std::array<unsigned char, 32> rand_pwd;
    GetRandomBytes(rand_pwd);
    const std::string cookie = COOKIEAUTH_USER + ":" + HexStr(rand_pwd);

    const fs::path filepath_tmp = AuthCookiePath(/*temp=*/true);
    if (filepath_tmp.empty()) return true; // cookie file disabled

    std::error_code ec;
    fs::remove(filepath_tmp, ec);

    const int fd = rpc_cookie_detail::CreateCookieTemp(filepath_tmp, cookie_perms.first);
    if (fd == -1) {
        LogWarning("Unable to open cookie authentication file %s for writing\n", fs::PathToString(filepath_tmp));
        return false;
    }
    if (fd < 0) {
        LogWarning("Unable to set permissions on cookie authentication file %s\n", fs::PathToString(filepath_tmp));
        return false;
    }
    if (!WriteAllAndClose(fd, cookie)) {
        // Not to be renamed into place half written.
        LogWarning("Unable to open cookie authentication file %s for writing\n", fs::PathToString(filepath_tmp));
        return false;
    }

    const fs::path filepath = AuthCookiePath(/*temp=*/false);
    fs::remove(filepath, ec);
    if (!ReplaceFile(filepath_tmp, filepath)) {
        LogWarning("Unable to rename cookie authentication file %s to %s\n", fs::PathToString(filepath_tmp),
                   fs::PathToString(filepath));
        return false;
    }
    g_generated_cookie = cookie;
    LogInfo("Generated RPC authentication cookie %s\n", fs::PathToString(filepath));
    const fs::file_status status = fs::status(filepath, ec);
    LogInfo("Permissions used for cookie%s: %s\n",
            cookie_perms.first && cookie_perms.second ? " (set by -rpccookieperms)" : "",
            FormatPermissions(ec ? fs::perms::none : status.permissions()));

    if (cookie_out) *cookie_out = cookie;
    return true;
}

bool ReadAuthCookie(std::string* cookie_out)
{
    const fs::path filepath = AuthCookiePath();
    if (filepath.empty()) return true; // cookie file disabled
    std::ifstream file{filepath, std::ios::binary};
    if (!file.is_open()) return false;
    std::string cookie;
    std::getline(file, cookie);
    if (cookie_out) *cookie_out = std::move(cookie);
    return true;
}

void DeleteAuthCookie()
{
    try {
        std::string cookie;
        if (ReadAuthCookie(&cookie) && g_generated_cookie && cookie == *g_generated_cookie) {
            fs::remove(AuthCookiePath());
        }
    } catch (const fs::filesystem_error& e) {
        LogInfo("%s: Unable to remove random auth cookie file %s: %s\n", "DeleteAuthCookie",
                fs::PathToString(e.path1()), FilesystemErrorMessage(e));
    }
}
