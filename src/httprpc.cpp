// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <httprpc.h>

#include <common/args.h>
#include <crypto/hex_base.h>
#include <crypto/hmac_sha256.h>
#include <logging.h>
#include <random.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <array>
#include <fstream>
#include <map>
#include <vector>

namespace {
// Built once on the start-up thread before any request arrives; read-only afterwards, so the
// worker threads read it without a lock.
std::vector<std::vector<std::string>> g_rpcauth;
std::map<std::string, std::set<std::string>> g_rpc_whitelist;
bool g_rpc_whitelist_default{false};

std::string SaltedPasswordHash(const std::string& salt, const std::string& password)
{
    std::array<unsigned char, CHMAC_SHA256::OUTPUT_SIZE> out;
    CHMAC_SHA256{reinterpret_cast<const unsigned char*>(salt.data()), salt.size()}
        .Write(reinterpret_cast<const unsigned char*>(password.data()), password.size())
        .Finalize(out.data());
    return HexStr(out);
}
} // namespace

bool rpc_auth_detail::TimingResistantEqual(const std::string& a, const std::string& b)
{
    if (b.empty()) return a.empty();
    size_t accumulator = a.size() ^ b.size();
    for (size_t i = 0; i < a.size(); ++i) {
        accumulator |= static_cast<size_t>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i % b.size()]));
    }
    return accumulator == 0;
}

void rpc_auth_detail::ClearRPCAuthentication()
{
    g_rpcauth.clear();
    g_rpc_whitelist.clear();
    g_rpc_whitelist_default = false;
}

bool ParseRpcAuthEntry(const std::string& text)
{
    std::vector<std::string> fields{SplitString(text, ':')};
    if (fields.size() < 2 || fields.size() > 3) return false;
    const std::vector<std::string> salt_hashed{SplitString(fields[1], '$')};
    if (salt_hashed.size() != 2) return false;
    std::vector<std::string> entry{fields[0], salt_hashed[0], salt_hashed[1]};
    if (fields.size() == 3) entry.push_back(fields[2]);
    g_rpcauth.push_back(std::move(entry));
    return true;
}

bool CheckRpcCredentials(const std::string& authorization, JSONRPCRequest& request)
{
    static constexpr std::string_view SCHEME{"Basic "};
    if (authorization.compare(0, SCHEME.size(), SCHEME) != 0) return false;
    const std::optional<std::vector<uint8_t>> decoded{
        Base64Decode(TrimStringView(std::string_view{authorization}.substr(SCHEME.size())))};
    if (!decoded) return false;
    const std::string credentials(decoded->begin(), decoded->end());
    const size_t colon = credentials.find(':');
    if (colon == std::string::npos) return false;
    request.authUser = credentials.substr(0, colon);
    const std::string password = credentials.substr(colon + 1);

    for (const auto& entry : g_rpcauth) {
        if (!rpc_auth_detail::TimingResistantEqual(entry[0], request.authUser)) continue;
        if (rpc_auth_detail::TimingResistantEqual(SaltedPasswordHash(entry[1], password), entry[2])) {
            request.m_wallet_restriction = entry.size() > 3 ? entry[3] : std::string{};
            return true;
        }
    }
    return false;
}

bool InitRPCAuthentication()
{
    ArgsManager& args = g_args_manager;
    std::string user_colon_pass;
    if (!args.GetString("-rpcpassword", "").empty()) {
        LogInfo("Using rpcuser/rpcpassword authentication.\n");
        LogWarning("The use of rpcuser/rpcpassword is less secure, because credentials are configured in plain "
                   "text. It is recommended that locally-run instances switch to cookie-based auth, or otherwise "
                   "to use hashed rpcauth credentials. See share/rpcauth in the source directory for more "
                   "information.\n");
        user_colon_pass = args.GetString("-rpcuser", "") + ":" + args.GetString("-rpcpassword", "");
    } else {
        CookiePermissions perms{std::nullopt, false};
        if (const std::optional<std::string> text = args.GetStringOpt("-rpccookieperms")) {
            perms.second = true;
            if (!(text->empty() || *text == "0" || *text == "1")) {
                perms.first = ParsePermissionOption(*text);
                if (!perms.first) {
                    LogError("Invalid -rpccookieperms=%s; must be one of 'owner', 'group', or 'all'.\n", *text);
                    return false;
                }
            }
        }
        if (!GenerateAuthCookie(&user_colon_pass, perms)) return false;
        if (user_colon_pass.empty()) {
            LogInfo("RPC authentication cookie file generation is disabled.\n");
        } else {
            LogInfo("Using random cookie authentication.\n");
        }
    }

    if (!user_colon_pass.empty()) {
        const std::vector<std::string> pieces{SplitString(user_colon_pass, ':')};
        if (pieces.size() != 2) {
            LogError("Unable to parse RPC credentials. The configured rpcuser or rpcpassword cannot contain a \":\".\n");
            return false;
        }
        std::array<unsigned char, 16> salt_bytes;
        GetStrongRandBytes(salt_bytes);
        const std::string salt = HexStr(salt_bytes);
        g_rpcauth.push_back({pieces[0], salt, SaltedPasswordHash(salt, pieces[1])});
    }

    if (!args.IsNegated("-rpcauth")) {
        const std::vector<std::string> auths = args.GetStrings("-rpcauth");
        const std::vector<std::string> auth_files = args.GetStrings("-rpcauthfile");
        if (!auths.empty() || !auth_files.empty()) {
            LogInfo("Using rpcauth authentication.\n");
            for (const std::string& value : auths) {
                if (value.empty()) continue;
                if (!ParseRpcAuthEntry(value)) {
                    LogWarning("Invalid -rpcauth argument.\n");
                    return false;
                }
            }
            for (const std::string& path : auth_files) {
                std::ifstream file{fs::PathFromString(path), std::ios::binary};
                if (!file.is_open()) continue;
                std::string line;
                for (int line_number = 1; std::getline(file, line); ++line_number) {
                    if (!ParseRpcAuthEntry(line)) {
                        LogInfo("WARNING: Invalid line %s in -rpcauthfile=%s; ignoring\n", line_number, path);
                    }
                }
            }
        }
    }

    const std::vector<std::string> whitelists = args.GetStrings("-rpcwhitelist");
    g_rpc_whitelist_default = args.GetBool("-rpcwhitelistdefault", !whitelists.empty());
    for (const std::string& value : whitelists) {
        const size_t colon = value.find(':');
        const std::string user = value.substr(0, colon);
        const bool existed = g_rpc_whitelist.contains(user);
        std::set<std::string>& current = g_rpc_whitelist[user];
        if (colon == std::string::npos) continue;
        std::set<std::string> methods;
        for (std::string& method : SplitString(std::string_view{value}.substr(colon + 1), ", ")) {
            methods.insert(std::move(method));
        }
        if (existed) {
            std::set<std::string> both;
            for (const std::string& method : methods) {
                if (current.contains(method)) both.insert(method);
            }
            methods = std::move(both);
        }
        current = std::move(methods);
    }
    return true;
}

bool RpcUserHasWhitelist(const std::string& user)
{
    return g_rpc_whitelist.contains(user);
}

bool RpcWhitelistAllows(const std::string& user, const std::string& method)
{
    const auto it = g_rpc_whitelist.find(user);
    return it != g_rpc_whitelist.end() && it->second.contains(method);
}

bool RpcWhitelistDefault()
{
    return g_rpc_whitelist_default;
}

std::set<std::string> GetAllowedRPCMethods(const std::string& user)
{
    const auto it = g_rpc_whitelist.find(user);
    if (it != g_rpc_whitelist.end()) return it->second;
    if (g_rpc_whitelist_default) return {};
    const std::vector<std::string> commands = g_rpc_command_table.listCommands();
    return {commands.begin(), commands.end()};
}
