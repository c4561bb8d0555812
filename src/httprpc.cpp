// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <httprpc.h>

#include <common/args.h>
#include <crypto/hex_base.h>
#include <crypto/hmac_sha256.h>
#include <httpserver.h>
#include <logging.h>
#include <netaddress.h>
#include <node/context.h>
#include <random.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <tinyformat.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>
#include <validationinterface.h>
#include <walletinitinterface.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <event2/util.h>

namespace {
// Built once on the start-up thread before any request arrives; read-only afterwards, so the
// worker threads read it without a lock.
std::vector<std::vector<std::string>> g_rpcauth;
// Keyed by user name. A key with an empty set means the user may call nothing, while a missing key
// leaves the decision to g_rpc_whitelist_default, so a lookup must not create entries by accident.
std::map<std::string, std::set<std::string>> g_rpc_whitelist;
bool g_rpc_whitelist_default{false};

// The salt is the HMAC key and the password the message. The salt goes in as the text it is stored
// as, not decoded from hex, so generated and configured entries are checked alike. The 32-byte
// digest becomes 64 hex characters.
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
    // Guards the modulo below, which would otherwise divide by zero for an empty b.
    if (b.empty()) return a.empty();
    // Seeding with the length difference keeps a repeated pattern from matching. For a = "abab"
    // and b = "ab" every wrapped byte comparison gives 0, but 4 ^ 2 = 6 stays in the accumulator
    // and the result is false.
    size_t accumulator = a.size() ^ b.size();
    for (size_t i = 0; i < a.size(); ++i) {
        // Differences are collected with OR and the loop runs to the end of a, so the position of
        // the first mismatch does not show in the running time. The index into b wraps because b
        // may be the shorter one.
        accumulator |= static_cast<size_t>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i % b.size()]));
    }
    return accumulator == 0;
}

// InitRPCAuthentication appends to the list and narrows existing whitelists, so leftovers of an
// earlier run would change its result. No lock is taken: no request may be in progress here.
void rpc_auth_detail::ClearRPCAuthentication()
{
    g_rpcauth.clear();
    g_rpc_whitelist.clear();
    g_rpc_whitelist_default = false;
}

// Stores the parts in the order CheckRpcCredentials indexes them: name, salt, hash and, if given,
// wallet. For example, "alice:ab$cd:w1" becomes {"alice", "ab", "cd", "w1"}. Nothing is appended
// unless the whole text has the right shape.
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
    // The scheme is matched exactly, including its case and the one space. A value shorter than
    // the scheme compares unequal, so the substr below starts within the string.
    if (authorization.compare(0, SCHEME.size(), SCHEME) != 0) return false;
    const std::optional<std::vector<uint8_t>> decoded{
        Base64Decode(TrimStringView(std::string_view{authorization}.substr(SCHEME.size())))};
    if (!decoded) return false;
    const std::string credentials(decoded->begin(), decoded->end());
    // The first colon separates the two parts, so a password may hold colons itself: "alice:a:b"
    // gives user "alice" and password "a:b".
    const size_t colon = credentials.find(':');
    if (colon == std::string::npos) return false;
    // Set before the password is checked, so a name in the request does not prove that the caller
    // is authenticated; the return value does.
    request.authUser = credentials.substr(0, colon);
    const std::string password = credentials.substr(colon + 1);

    // A wrong password does not end the search, so several entries may share one user name, each
    // with its own password and wallet restriction. The first entry that matches both parts
    // decides the restriction.
    for (const auto& entry : g_rpcauth) {
        if (!rpc_auth_detail::TimingResistantEqual(entry[0], request.authUser)) continue;
        if (rpc_auth_detail::TimingResistantEqual(SaltedPasswordHash(entry[1], password), entry[2])) {
            // Assigned in both cases, so a restriction already in the request cannot outlive a
            // login through an entry without a wallet field.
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
    // A non-empty password selects this branch and no cookie is generated. A user name alone is
    // not enough and leaves the cookie in use.
    if (!args.GetString("-rpcpassword", "").empty()) {
        LogInfo("Using rpcuser/rpcpassword authentication.\n");
        LogWarning("The use of rpcuser/rpcpassword is less secure, because credentials are configured in plain "
                   "text. It is recommended that locally-run instances switch to cookie-based auth, or otherwise "
                   "to use hashed rpcauth credentials. See share/rpcauth in the source directory for more "
                   "information.\n");
        user_colon_pass = args.GetString("-rpcuser", "") + ":" + args.GetString("-rpcpassword", "");
    } else {
        // The first part is the parsed permission, the second records whether the option was given
        // at all. An empty value, "0" or "1" sets the second and leaves the first unset; other
        // text must parse, or start-up stops.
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
        // Failure and an empty result differ: false stops start-up, while true with an empty
        // string means that no cookie credential is to be added.
        if (!GenerateAuthCookie(&user_colon_pass, perms)) return false;
        if (user_colon_pass.empty()) {
            LogInfo("RPC authentication cookie file generation is disabled.\n");
        } else {
            LogInfo("Using random cookie authentication.\n");
        }
    }

    if (!user_colon_pass.empty()) {
        // Unlike a login, which splits at the first colon, this needs exactly one colon in the
        // text. A configured password "a:b" gives three pieces and is refused here.
        const std::vector<std::string> pieces{SplitString(user_colon_pass, ':')};
        if (pieces.size() != 2) {
            LogError("Unable to parse RPC credentials. The configured rpcuser or rpcpassword cannot contain a \":\".\n");
            return false;
        }
        // A fresh salt is drawn at each start. Its 16 bytes become 32 hex characters, and from
        // here on the credential has the same form as an -rpcauth entry, so one loop checks both.
        std::array<unsigned char, 16> salt_bytes;
        GetStrongRandBytes(salt_bytes);
        const std::string salt = HexStr(salt_bytes);
        g_rpcauth.push_back({pieces[0], salt, SaltedPasswordHash(salt, pieces[1])});
    }

    // Negating -rpcauth skips the credential files too, as both are handled inside this block. The
    // credential added above is not affected.
    if (!args.IsNegated("-rpcauth")) {
        const std::vector<std::string> auths = args.GetStrings("-rpcauth");
        const std::vector<std::string> auth_files = args.GetStrings("-rpcauthfile");
        if (!auths.empty() || !auth_files.empty()) {
            LogInfo("Using rpcauth authentication.\n");
            for (const std::string& value : auths) {
                if (value.empty()) continue;
                // A malformed option value stops start-up, whereas a malformed line in a file is
                // logged and skipped below. Entries appended before the failure remain in the
                // list.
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
                        // Logs the position, counted from 1, and not the text of the line, which
                        // may hold a credential's salt and hash.
                        LogInfo("WARNING: Invalid line %s in -rpcauthfile=%s; ignoring\n", line_number, path);
                    }
                }
            }
        }
    }

    const std::vector<std::string> whitelists = args.GetStrings("-rpcwhitelist");
    // Unless set explicitly, the default follows the configuration: once one whitelist is given,
    // users without a list are shut out; with none given, they may call everything.
    g_rpc_whitelist_default = args.GetBool("-rpcwhitelistdefault", !whitelists.empty());
    for (const std::string& value : whitelists) {
        const size_t colon = value.find(':');
        const std::string user = value.substr(0, colon);
        // Must be read before the operator[] below, which creates the entry and would make the
        // user look already known.
        const bool existed = g_rpc_whitelist.contains(user);
        std::set<std::string>& current = g_rpc_whitelist[user];
        // With no colon, the substr above took the whole value as the name. A new user keeps the
        // empty set just created, and a user with an earlier list keeps that list unchanged.
        if (colon == std::string::npos) continue;
        std::set<std::string> methods;
        for (std::string& method : SplitString(std::string_view{value}.substr(colon + 1), ", ")) {
            methods.insert(std::move(method));
        }
        // Repeated lists for one user narrow each other. "bob:a,b" followed by "bob:b,c" leaves
        // only b. A bare "bob" given first counts as an empty list, so a later "bob:a" leaves
        // nothing.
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
    // Uses find rather than operator[], which would insert an entry for an unknown user and so
    // change a map that worker threads read without a lock.
    const auto it = g_rpc_whitelist.find(user);
    return it != g_rpc_whitelist.end() && it->second.contains(method);
}

bool RpcWhitelistDefault()
{
    return g_rpc_whitelist_default;
}

// Follows the same order as the check in HandleJsonRpcBody: the user's own list first, even an
// empty one, and the default only when there is none.
std::set<std::string> GetAllowedRPCMethods(const std::string& user)
{
    const auto it = g_rpc_whitelist.find(user);
    if (it != g_rpc_whitelist.end()) return it->second;
    if (g_rpc_whitelist_default) return {};
    const std::vector<std::string> commands = g_rpc_command_table.listCommands();
    return {commands.begin(), commands.end()};
}

// ---------------------------------------------------------------------------------------------
// The JSON-RPC transport

namespace {

/** The challenge that tells a client to send HTTP Basic credentials. */
constexpr std::string_view WWW_AUTH_HEADER_DATA{"Basic realm=\"jsonrpc\""};
/** How long a worker pauses on a wrong credential, to slow down password guessing. */
constexpr std::chrono::milliseconds RPC_AUTH_FAILURE_PAUSE{250};

/** A deadline timer on the HTTP event loop; destroying it cancels it. */
class HTTPRPCTimer : public RPCTimerBase
{
public:
    HTTPRPCTimer(event_base* base, std::function<void()> func, int64_t millis)
        : m_event{base, /*oneShot=*/false, std::move(func)}
    {
        timeval delay;
        // Splits the delay into whole seconds and leftover microseconds: 1500 ms gives tv_sec = 1
        // and tv_usec = 500000.
        delay.tv_sec = millis / 1000;
        delay.tv_usec = (millis % 1000) * 1000;
        m_event.Activate(&delay);
    }

private:
    HTTPEvent m_event;
};

class HTTPRPCTimerInterface : public RPCTimerInterface
{
public:
    explicit HTTPRPCTimerInterface(event_base* base) : m_base{base} {}
    const char* Name() override { return "HTTP"; }
    // Returns an owning raw pointer. The receiver has to delete it, and since that cancels the
    // timer, it must keep the object for as long as the callback is still wanted.
    RPCTimerBase* NewTimer(std::function<void()> func, int64_t millis) override
    {
        return new HTTPRPCTimer(m_base, std::move(func), millis);
    }

private:
    // Borrowed from the HTTP server and not freed here; it has to outlive the timers made from it.
    event_base* m_base;
};

/** Keeps the body limit in step with the block-weight limit as the chain grows. */
class HTTPBodyLimitUpdater final : public CValidationInterface
{
public:
    void UpdatedBlockTip(const CBlockIndex*, const CBlockIndex*, bool) override { RefreshHTTPMaxBodySize(); }
};

// Changed only by start-up and shutdown.
std::unique_ptr<HTTPRPCTimerInterface> g_http_rpc_timer_interface;
// Shared because it is registered as a shared validation interface. This reference is kept so that
// StopHTTPRPC can name the same object when unregistering it.
std::shared_ptr<HTTPBodyLimitUpdater> g_http_body_limit_updater;
ValidationSignals* g_http_rpc_validation_signals{nullptr};
// Remembers that "/wallet/" was registered, so that StopHTTPRPC, which is not given the wallet
// hook, removes only what was added.
bool g_http_rpc_wallet_handler{false};

} // namespace

// The id and version come from however much of the request was parsed before the error, so a
// failure before that point is answered with the request's initial values.
http_rpc_detail::JsonRpcHttpReply http_rpc_detail::JsonRpcErrorReply(const UniValue& error, const JSONRPCRequest& jreq)
{
    int status{HTTP_INTERNAL_SERVER_ERROR};
    // Compared as text: a command may raise an error object whose code no integer type holds.
    const UniValue& code{error.find_value("code")};
    if (code.isNum() && code.getValStr() == std::to_string(RPC_INVALID_REQUEST)) status = HTTP_BAD_REQUEST;
    if (code.isNum() && code.getValStr() == std::to_string(RPC_METHOD_NOT_FOUND)) status = HTTP_NOT_FOUND;
    return {status, MakeJsonRpcReply(UniValue{}, error, jreq.id, jreq.m_json_version).write() + "\n", /*json=*/true};
}

void WriteJsonRpcErrorReply(HTTPRequest* req, const UniValue& error, const JSONRPCRequest& jreq)
{
    const http_rpc_detail::JsonRpcHttpReply reply{http_rpc_detail::JsonRpcErrorReply(error, jreq)};
    req->WriteHeader("Content-Type", "application/json");
    req->WriteReply(reply.status, reply.body);
}

// The division tests for overflow before the multiplication can wrap. A body of 1,000 bytes gets
// the 4 MiB floor, as 40,000 is less; one of 1,000,000 bytes gets 40,000,000.
size_t http_rpc_detail::RpcRequestMemoryLimit(size_t body_size)
{
    if (body_size > SIZE_MAX / RPC_REQUEST_MEMORY_FACTOR) return SIZE_MAX;
    return std::max(RPC_REQUEST_MEMORY_MIN, body_size * RPC_REQUEST_MEMORY_FACTOR);
}

http_rpc_detail::RequestMemoryGate::Pass http_rpc_detail::RequestMemoryGate::Enter(size_t body_size)
{
    // An empty pass holds no gate, so its destructor does nothing. The threshold is 4194304 / 40 =
    // 104857 bytes, the largest size whose scaled cost does not exceed the floor.
    if (body_size <= RPC_SMALL_BODY) return Pass{};
    const size_t cost{RpcRequestMemoryLimit(body_size)};
    WAIT_LOCK(m_mutex, lock);
    ++m_waiting;
    // A request larger than the whole limit runs alone; small ones never wait, so a large request
    // waits only for large ones, which wait for nothing.
    m_cond.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_in_flight == 0 || cost <= m_limit - std::min(m_limit, m_in_flight); });
    --m_waiting;
    m_in_flight += cost;
    return Pass{this, cost};
}

void http_rpc_detail::RequestMemoryGate::Leave(size_t cost)
{
    {
        LOCK(m_mutex);
        m_in_flight -= cost;
    }
    // Wakes all waiters because their costs differ: the room just freed may suit one and not
    // another, and may suit several. Notifying after the lock is released lets a woken thread take
    // the mutex at once.
    m_cond.notify_all();
}

size_t http_rpc_detail::RequestMemoryGate::InFlight() const
{
    LOCK(m_mutex);
    return m_in_flight;
}

size_t http_rpc_detail::RequestMemoryGate::Waiting() const
{
    LOCK(m_mutex);
    return m_waiting;
}

http_rpc_detail::RequestMemoryGate::Pass::~Pass()
{
    if (m_gate) m_gate->Leave(m_cost);
}

// Clearing the source's gate hands over the duty to leave. If both objects kept it, the cost would
// be subtracted twice and m_in_flight would wrap below zero.
http_rpc_detail::RequestMemoryGate::Pass::Pass(Pass&& other) noexcept
    : m_gate{std::exchange(other.m_gate, nullptr)}, m_cost{other.m_cost} {}

namespace {
// One gate for the whole process, shared by the worker threads. A body of 104858 bytes, the
// smallest that is counted, costs 4194320, so 255 of them fit into 1 GiB together.
http_rpc_detail::RequestMemoryGate g_request_memory_gate{http_rpc_detail::RPC_LARGE_REQUESTS_MEMORY};

/** Whether the call, or any call of the batch, names its params: those are copied to be run. */
bool HasNamedParams(const UniValue& body)
{
    // Positional or absent params are not objects and give false. In a batch, one member with
    // named params is enough to apply the stricter bound to the whole body.
    if (body.isObject()) return body.find_value("params").isObject();
    if (!body.isArray()) return false;
    for (const UniValue& member : body.get_values()) {
        if (member.isObject() && member.find_value("params").isObject()) return true;
    }
    return false;
}
} // namespace

bool HTTPReq_JSONRPC(const std::any& context, HTTPRequest* req)
{
    if (req->GetRequestMethod() != HTTPRequest::POST) {
        req->WriteReply(HTTP_BAD_METHOD, "JSONRPC server handles only POST requests");
        return false;
    }
    const auto [has_auth, authorization] = req->GetHeader("authorization");
    if (!has_auth) {
        req->WriteHeader("WWW-Authenticate", std::string{WWW_AUTH_HEADER_DATA});
        req->WriteReply(HTTP_UNAUTHORIZED);
        return false;
    }

    JSONRPCRequest jreq;
    jreq.context = context;
    jreq.peerAddr = req->GetPeer().ToStringWithPort();
    if (!CheckRpcCredentials(authorization, jreq)) {
        LogWarning("ThreadRPCServer incorrect password attempt from %s\n", jreq.peerAddr);
        // Blocks this worker thread for the pause, before the reply is sent. A request with no
        // authorization header was already answered above without a pause.
        SleepUninterrupted(RPC_AUTH_FAILURE_PAUSE);
        req->WriteHeader("WWW-Authenticate", std::string{WWW_AUTH_HEADER_DATA});
        req->WriteReply(HTTP_UNAUTHORIZED);
        return false;
    }

    jreq.URI = req->GetURI();
    // The body is read only after the credentials have been accepted, and the gate is entered once
    // its size is known. The wait at the gate therefore happens with the body already in memory.
    const std::string body{req->ReadBody()};
    // Held until the reply is handed on, so that the large requests in flight stay within their bound.
    const http_rpc_detail::RequestMemoryGate::Pass pass{g_request_memory_gate.Enter(body.size())};
    const http_rpc_detail::JsonRpcHttpReply reply{http_rpc_detail::HandleJsonRpcBody(jreq, body)};
    if (reply.json) req->WriteHeader("Content-Type", "application/json");
    req->WriteReply(reply.status, reply.body);
    return reply.status == HTTP_OK || reply.status == HTTP_NO_CONTENT;
}

http_rpc_detail::JsonRpcHttpReply http_rpc_detail::HandleJsonRpcBody(JSONRPCRequest& jreq, const std::string& text)
{
    const auto refuse_method{[&](const std::string& method) -> JsonRpcHttpReply {
        LogWarning("RPC User %s not allowed to call method %s\n", jreq.authUser, method);
        return {HTTP_FORBIDDEN, "", false};
    }};

    try {
        // The body is held while its value is read and run, and named params are copied once
        // more: what the value takes may be the limit less the body, or half that when named.
        const size_t limit{RpcRequestMemoryLimit(text.size())};
        // For a body of 1,000,000 bytes the limit is 40,000,000, which leaves 39,000,000 for the
        // value, or 19,500,000 when params are named. The min keeps the result at 0 or above.
        const size_t value_limit{limit - std::min(limit, text.size())};
        const auto refuse_cost{[&] {
            return MakeJsonRpcError(RPC_INVALID_REQUEST, strprintf("Request refused: it would take more than %u bytes of memory to read and run", limit));
        }};
        UniValue body;
        size_t value_memory{0};
        switch (body.read(text, UniValue::ReadOptions{.max_memory = value_limit, .memory_used = &value_memory})) {
        case UniValue::ReadResult::OK:
            break;
        case UniValue::ReadResult::OVER_MEMORY:
            throw refuse_cost();
        case UniValue::ReadResult::SYNTAX_ERROR:
            throw MakeJsonRpcError(RPC_PARSE_ERROR, "Parse error");
        }
        // Can be tested only after reading, since the names are not known before. Until then the
        // value may have grown to the full value_limit.
        if (HasNamedParams(body) && value_memory > value_limit / 2) throw refuse_cost();

        const bool user_has_whitelist{RpcUserHasWhitelist(jreq.authUser)};
        // Reached only for a body that parsed, so a user shut out by the default still gets a
        // parse error for malformed text and a 403 otherwise.
        if (!user_has_whitelist && RpcWhitelistDefault()) {
            LogWarning("RPC User %s not allowed to call any methods\n", jreq.authUser);
            return {HTTP_FORBIDDEN, "", false};
        }

        if (body.isObject()) {
            // The params move into the request: a large call is not held twice.
            jreq.parse(std::move(body));
            // The method checked here is the one executed: both come from this one lookup.
            if (user_has_whitelist && !RpcWhitelistAllows(jreq.authUser, jreq.strMethod)) return refuse_method(jreq.strMethod);
            // Errors of a legacy call answer with an HTTP error status; a 2.0 call gets them in its reply.
            const UniValue reply{JSONRPCExecOne(jreq, jreq.m_json_version == JsonRpcVersion::V2_0)};
            if (jreq.IsNotification()) return {HTTP_NO_CONTENT, "", false};
            return {HTTP_OK, reply.write() + "\n", true};
        }
        if (!body.isArray()) throw MakeJsonRpcError(RPC_PARSE_ERROR, "Top-level object parse error");

        // A batch runs only when the caller may call every member.
        if (user_has_whitelist) {
            // This loop finishes before the first member runs, so a forbidden or malformed member
            // in last place refuses the batch with nothing executed. Without a whitelist the loop
            // is skipped, and a malformed member fails alone in the run below.
            for (const UniValue& member : body.get_values()) {
                if (!member.isObject()) throw MakeJsonRpcError(RPC_INVALID_REQUEST, "Invalid Request object");
                const std::string& method{member.find_value("method").get_str()};
                if (!RpcWhitelistAllows(jreq.authUser, method)) return refuse_method(method);
            }
        }
        std::vector<UniValue> members{body.take_values()};
        // Each member's reply is written as soon as it is made, so that the batch holds the text of
        // its answer and never the values of all its replies; once that text has reached its
        // bound, the members still to come are answered with an error and not run.
        std::string answer{"["};
        bool answered{false};
        for (UniValue& member : members) {
            // A fresh object per member: its reply carries its own id and version, and a member
            // that fails before its id is read answers with a null id.
            JSONRPCRequest member_req;
            member_req.context = jreq.context;
            member_req.peerAddr = jreq.peerAddr;
            member_req.authUser = jreq.authUser;
            member_req.m_wallet_restriction = jreq.m_wallet_restriction;
            member_req.URI = jreq.URI;
            UniValue member_reply;
            try {
                member_req.parse(std::move(member));
                // Checked after the parse, so the refusal carries the member's own id and a
                // notification still gets no answer. The bound is not exact: the reply that
                // crosses 8388608 bytes is kept whole, and the error replies after it are added
                // too.
                if (answer.size() >= MAX_RPC_BATCH_ANSWER) {
                    throw MakeJsonRpcError(RPC_INVALID_REQUEST, strprintf("Batch answer limit of %u bytes reached; this call was not run", MAX_RPC_BATCH_ANSWER));
                }
                member_reply = JSONRPCExecOne(member_req, /*catch_errors=*/true);
            } catch (const UniValue& error) {
                member_reply = MakeJsonRpcReply(UniValue{}, error, member_req.id, member_req.m_json_version);
            } catch (const std::exception& e) {
                member_reply = MakeJsonRpcReply(UniValue{}, MakeJsonRpcError(RPC_PARSE_ERROR, e.what()),
                                                member_req.id, member_req.m_json_version);
            }
            // Releases the member and its params before the next one runs, so finished calls do
            // not hold memory for the rest of the batch.
            member = UniValue{};
            member_req.params = UniValue{};
            // The call has been run by now, or refused at the bound; only its reply is dropped,
            // errors included.
            if (member_req.IsNotification()) continue;
            // Depends on what was written, not on the index: if the first member is a
            // notification, the second must not start with a comma.
            if (answered) answer += ',';
            answer += member_reply.write();
            answered = true;
        }
        // A batch of notifications alone gets 204 with no body. An empty batch has no members
        // either way and is answered with "[]" and 200.
        if (!answered && !members.empty()) return {HTTP_NO_CONTENT, "", false};
        answer += "]\n";
        return {HTTP_OK, std::move(answer), true};
    } catch (const UniValue& error) {
        return JsonRpcErrorReply(error, jreq);
    } catch (const std::exception& e) {
        return JsonRpcErrorReply(MakeJsonRpcError(RPC_PARSE_ERROR, e.what()), jreq);
    }
}

bool StartHTTPRPC(const std::any& context)
{
    return StartHTTPRPC(context, g_wallet_init_interface);
}

bool StartHTTPRPC(const std::any& context, const WalletInitInterface& wallet_init)
{
    LogDebug(VLog::RPC, "Starting HTTP RPC server\n");
    // Runs before the handlers are registered, so no request can reach the credential list while
    // it is being built, and a failure leaves no handler behind.
    if (!InitRPCAuthentication()) return false;

    // Captures the context by copy, so the handler does not depend on the caller's reference after
    // this function returns.
    const HTTPRequestHandler handler{[context](HTTPRequest* req, const std::string&) { return HTTPReq_JSONRPC(context, req); }};
    RegisterHTTPHandler("/", /*exactMatch=*/true, handler);
    if (wallet_init.HasWalletSupport()) {
        // The wallet's name stays in the URI, where the wallet commands read it.
        RegisterHTTPHandler("/wallet/", /*exactMatch=*/false, handler);
        g_http_rpc_wallet_handler = true;
    }

    event_base* base{Assert(GetHTTPEventBase())};
    g_http_rpc_timer_interface = std::make_unique<HTTPRPCTimerInterface>(base);
    RPCSetTimerInterface(g_http_rpc_timer_interface.get());

    // The pointer form of any_cast gives null for another type instead of throwing. The three
    // tests cover a context of another type, a null node pointer and a node without validation
    // signals; in these cases the server starts without the listener.
    if (const auto* node = std::any_cast<node::NodeContext*>(&context); node && *node && (*node)->validation_signals) {
        g_http_rpc_validation_signals = (*node)->validation_signals.get();
        g_http_body_limit_updater = std::make_shared<HTTPBodyLimitUpdater>();
        g_http_rpc_validation_signals->RegisterSharedValidationInterface(g_http_body_limit_updater);
    }
    return true;
}

void InterruptHTTPRPC()
{
    LogDebug(VLog::RPC, "Interrupting HTTP RPC server\n");
}

void StopHTTPRPC()
{
    LogDebug(VLog::RPC, "Stopping HTTP RPC server\n");
    UnregisterHTTPHandler("/", /*exactMatch=*/true);
    // The flag is reset with the removal, so a second call does not unregister the path again. The
    // pointers below are cleared for the same reason.
    if (g_http_rpc_wallet_handler) {
        UnregisterHTTPHandler("/wallet/", /*exactMatch=*/false);
        g_http_rpc_wallet_handler = false;
    }
    if (g_http_rpc_validation_signals && g_http_body_limit_updater) {
        g_http_rpc_validation_signals->UnregisterSharedValidationInterface(g_http_body_limit_updater);
        // A notification queued before the unregistration may still be on its way.
        g_http_rpc_validation_signals->SyncWithValidationInterfaceQueue();
    }
    g_http_body_limit_updater.reset();
    g_http_rpc_validation_signals = nullptr;
    if (g_http_rpc_timer_interface) {
        // The RPC side was given a raw pointer, so it has to forget the interface before reset
        // destroys it.
        RPCUnsetTimerInterface(g_http_rpc_timer_interface.get());
        g_http_rpc_timer_interface.reset();
    }
}
