// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <torcontrol.h>

#include <chainparams.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <crypto/hmac_sha256.h>
#include <logging.h>
#include <net.h>
#include <netbase.h>
#include <random.h>
#include <tinyformat.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/thread.h>
#include <util/threadinterrupt.h>
#include <util/time.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <event2/util.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

// The port is appended as text, so the default has the same host:port form as a -torcontrol value
// and goes through the same lookup in Connect.
const std::string DEFAULT_TOR_CONTROL_TARGET{"127.0.0.1:" + std::to_string(DEFAULT_TOR_CONTROL_PORT)};

// These two HMAC keys keep the directions of the cookie handshake apart. Both hashes cover the
// same cookie and nonces, so with a single key the server's proof would equal the client's, and a
// peer could simply be echoed.
const std::string SAFECOOKIE_SERVER_KEY{"Tor safe cookie authentication server-to-controller hash"};
const std::string SAFECOOKIE_CLIENT_KEY{"Tor safe cookie authentication controller-to-server hash"};

// Upper limit on how long LaunchTor waits for the control port file. The event loop runs nothing
// else during that wait.
std::chrono::milliseconds g_tor_launch_timeout{std::chrono::seconds{60}};

namespace {

/** Reconnection delays, in seconds. */
constexpr float RECONNECT_TIMEOUT_START{1.0f};
// The delay is used first and multiplied afterwards: after a connection that had come up, the
// waits run 1, 1.5, 2.25, 3.375 seconds and so on.
constexpr float RECONNECT_TIMEOUT_EXP{1.5f};
// Growth stops here: sixteen steps from 1 second would give about 657 seconds, which is cut to
// 600.
constexpr float RECONNECT_TIMEOUT_MAX{600.0f};

/** Score of manually configured local addresses. */
constexpr int ONION_LOCAL_SCORE{4};

/** Lets the wait of a launch, which blocks the controller's loop, see a shutdown request. */
CThreadInterrupt g_tor_interrupt;
// Set by the first InterruptTorControl call, so that repeated calls do not queue further loop
// breaks. StartTorControl clears it for the next run.
std::atomic<bool> g_tor_interrupt_requested{false};

// Non-null from a successful StartTorControl until StopTorControl. The start, interrupt and stop
// functions also use it to tell whether there is anything to act on.
event_base* gBase{nullptr};
std::thread g_tor_thread;

// For commands whose outcome changes nothing. A handler must still be queued for them, because
// replies are matched to handlers purely by order.
void IgnoreReply(TorControlConnection&, const TorControlReply&) {}

// True just for a path proven to be absent. Other failures, such as a directory that may not be
// searched, give false, so the caller treats the file as possibly present.
bool NothingAt(const fs::path& path)
{
    // lstat does not follow links, so a symbolic link whose target is missing still counts as
    // something being there.
    struct stat st;
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

/** A line holding a byte that would end or split a control command, or a key word. */
bool HasBadKeyChar(std::string_view text)
{
    // The length is passed explicitly because the set contains a NUL, which would otherwise end
    // the literal after two characters and drop both the NUL and the space from the search.
    return text.find_first_of(std::string_view{"\r\n\0 ", 4}) != std::string_view::npos;
}

/** Status from the first three characters: optional minus and decimal digits, else 0. */
int ParseReplyStatus(std::string_view code)
{
    // Traced: "250" gives 250, "-12" gives -12, and "2x0", "-" and an empty string give 0. The
    // caller passes at most three characters, so the sum cannot overflow.
    size_t i{0};
    bool negative{false};
    if (!code.empty() && code[0] == '-') {
        negative = true;
        i = 1;
    }
    if (i == code.size()) return 0;
    int value{0};
    for (; i < code.size(); ++i) {
        if (code[i] < '0' || code[i] > '9') return 0;
        value = value * 10 + (code[i] - '0');
    }
    return negative ? -value : value;
}

/** The line as logged: nothing of a private key's value, and only safe characters. */
std::string RedactedReplyLine(const std::string& line)
{
    // The search runs on a copy. "PrivateKey=ED25519-V3:abc" is shown as "PrivateKey=", which
    // still tells a reader of the log that a key was present.
    std::string shown{line};
    const size_t key_at{shown.find("PrivateKey=")};
    if (key_at != std::string::npos) shown.resize(key_at + std::string_view{"PrivateKey="}.size());
    return FilterSafeChars(shown);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Control connection

TorControlConnection::TorControlConnection(event_base* base) : m_base{base} {}

// Frees the connection without running the disconnect callback. That callback belongs to the
// controller that owns this object, and it would otherwise run while the controller is being
// destroyed.
TorControlConnection::~TorControlConnection()
{
    if (m_bev) bufferevent_free(m_bev);
}

// Called by libevent when input arrives. It gathers lines in m_pending until a final line
// completes the reply, then hands the whole reply to the handler at the front of m_handlers.
void TorControlConnection::readcb(bufferevent* bev, void* ctx)
{
    auto* self{static_cast<TorControlConnection*>(ctx)};
    evbuffer* input{bufferevent_get_input(bev)};
    // One read event can bring several lines, even several replies, so the loop runs until no
    // whole line is left in the buffer.
    while (true) {
        size_t n_read{0};
        // Returns an allocated copy without the line end, or null while the line is incomplete.
        // The partial text then stays in the buffer for the next read event.
        char* raw{evbuffer_readln(input, &n_read, EVBUFFER_EOL_CRLF)};
        if (raw == nullptr) {
            // Refuse an over-long line before it is whole, so that memory stays bounded.
            if (evbuffer_get_length(input) >= MAX_LINE_LENGTH - 1) {
                LogWarning("tor: Disconnecting because MAX_LINE_LENGTH exceeded");
                self->Disconnect();
            }
            return;
        }
        std::string line(raw, n_read);
        // The buffer was allocated by libevent with malloc, so it is released with free once the
        // text has been copied.
        std::free(raw);
        if (line.size() >= MAX_LINE_LENGTH) {
            LogWarning("tor: Disconnecting because MAX_LINE_LENGTH exceeded");
            self->Disconnect();
            return;
        }
        if (self->m_pending.m_lines.size() >= MAX_REPLY_LINES) {
            LogWarning("Control port reply exceeded %d lines, disconnecting", int{MAX_REPLY_LINES});
            self->Disconnect();
            return;
        }
        // A reply line needs three status characters and a separator. Shorter lines are skipped,
        // which also keeps the accesses to line[3] and substr(4) below within range.
        if (line.size() < 4) continue;
        // Traced: "250-AUTH METHODS=NULL" sets status 250, stores "AUTH METHODS=NULL" and
        // continues because of the '-'. "250 OK" then stores "OK" and completes the reply. The
        // status of the last line is the one the handler sees.
        self->m_pending.m_status = ParseReplyStatus(std::string_view{line}.substr(0, 3));
        self->m_pending.m_lines.push_back(line.substr(4));
        if (line[3] != ' ') continue; // a continuation line

        // Statuses from 600 up are notices Tor sends on its own, not answers to a command. Giving
        // one to a handler would shift the later replies onto the wrong handlers.
        if (self->m_pending.m_status < 600) {
            if (!self->m_handlers.empty()) {
                // The handler may queue a new command: it joins the back before this one leaves.
                const ReplyCB handler{self->m_handlers.front()};
                handler(*self, self->m_pending);
                self->m_handlers.pop_front();
            } else {
                LogDebug(VLog::TOR, "Received unexpected sync reply %i\n", self->m_pending.m_status);
            }
        }
        // Cleared before the connection check below, so that a connection opened by the handler
        // does not start with the lines of this reply.
        self->m_pending.Clear();
        // A handler that dropped or replaced the connection ends this read.
        if (self->m_bev != bev) return;
    }
}

// Reports the outcome of the connection attempt begun in Connect, and later the loss of the
// connection. A refused connection and a closed one both end in Disconnect, so the controller has
// a single place to plan its next attempt.
void TorControlConnection::eventcb(bufferevent*, short what, void* ctx)
{
    auto* self{static_cast<TorControlConnection*>(ctx)};
    if (what & BEV_EVENT_CONNECTED) {
        LogDebug(VLog::TOR, "Successfully connected!\n");
        // A copy: the callback may reconnect, which replaces the stored one.
        const ConnectionCB cb{self->m_on_connected};
        if (cb) cb(*self);
    } else if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
        if (what & BEV_EVENT_ERROR) {
            LogDebug(VLog::TOR, "Error connecting to Tor control socket\n");
        } else {
            LogDebug(VLog::TOR, "End of stream\n");
        }
        self->Disconnect();
    }
}

// Closes and then tells the owner, unlike Close, which is silent. The connection is already gone
// when the callback runs, so the callback may call Connect at once. It is copied first because
// Connect overwrites the stored one.
void TorControlConnection::Disconnect()
{
    Close();
    const ConnectionCB cb{m_on_disconnected};
    if (cb) cb(*this);
}

// True means that the attempt has started, not that it succeeded. The result arrives later through
// eventcb, which runs one of the two callbacks from the event loop.
bool TorControlConnection::Connect(const std::string& target, const ConnectionCB& connected,
                                   const ConnectionCB& disconnected)
{
    // Close rather than Disconnect: an old connection dropped on purpose must not trigger the
    // disconnect callback, which would plan another attempt while this one is being made.
    if (m_bev) Close();

    const std::optional<CService> service{LookupService(target, DEFAULT_TOR_CONTROL_PORT, g_name_lookup)};
    if (!service) {
        LogWarning("tor: Failed to look up control center %s", target);
        return false;
    }
    sockaddr_storage addr{};
    socklen_t addr_len{sizeof(addr)};
    if (!service->FillSockAddr(reinterpret_cast<sockaddr*>(&addr), &addr_len)) {
        LogWarning("tor: Error parsing socket address %s", target);
        return false;
    }

    // With -1 libevent creates the socket itself when connecting. BEV_OPT_CLOSE_ON_FREE ties the
    // socket's lifetime to the bufferevent, so bufferevent_free is all the cleanup that is needed.
    m_bev = bufferevent_socket_new(m_base, -1, BEV_OPT_CLOSE_ON_FREE);
    if (!m_bev) return false;
    bufferevent_setcb(m_bev, readcb, nullptr, eventcb, this);
    bufferevent_enable(m_bev, EV_READ | EV_WRITE);
    // Stored before the connection attempt, so that both callbacks are in place whenever eventcb
    // first runs.
    m_on_connected = connected;
    m_on_disconnected = disconnected;

    if (bufferevent_socket_connect(m_bev, reinterpret_cast<sockaddr*>(&addr), addr_len) < 0) {
        LogWarning("tor: Error connecting to address %s", target);
        return false;
    }
    return true;
}

void TorControlConnection::Close()
{
    if (m_bev) {
        bufferevent_free(m_bev);
        m_bev = nullptr;
    }
}

// Queues the command and its handler and returns at once. True means accepted for sending. The
// handler runs later from readcb, and replies are matched to handlers in the order the commands
// were queued.
bool TorControlConnection::Command(const std::string& cmd, const ReplyCB& reply_handler)
{
    if (!m_bev) return false;
    evbuffer* output{bufferevent_get_output(m_bev)};
    if (!output) return false;
    // A line end inside would be read as a second command, and every later reply would reach the
    // wrong handler.
    if (cmd.find_first_of("\r\n") != std::string::npos) return false;
    // evbuffer_add copies the bytes, so callers may pass temporary strings.
    evbuffer_add(output, cmd.data(), cmd.size());
    evbuffer_add(output, "\r\n", 2);
    // Pushed once per command line written. Writing a line without queuing a handler, or the
    // reverse, would put later replies out of step.
    m_handlers.push_back(reply_handler);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reply parsing

std::pair<std::string, std::string> SplitTorReplyLine(const std::string& s)
{
    const size_t space{s.find(' ')};
    // A line without a space is all keyword: "OK" gives {"OK", ""}, whereas "AUTH METHODS=NULL"
    // gives {"AUTH", "METHODS=NULL"}.
    if (space == std::string::npos) return {s, std::string{}};
    return {s.substr(0, space), s.substr(space + 1)};
}

// Reads KEY=VALUE pairs separated by spaces, where a value may be quoted. Malformed input gives an
// empty map rather than the pairs read so far, so callers can treat an empty map as nothing
// usable. A repeated key keeps its last value.
std::map<std::string, std::string> ParseTorReplyMapping(const std::string& s)
{
    std::map<std::string, std::string> mapping;
    size_t ptr{0};
    while (ptr < s.size()) {
        std::string key;
        while (ptr < s.size() && s[ptr] != '=' && s[ptr] != ' ') key += s[ptr++];
        // The text ended inside a key with no '=', as with the closing "OK" line of a reply. That
        // is not a mapping, so earlier pairs are dropped too.
        if (ptr == s.size()) return {};
        if (s[ptr] == ' ') break; // optional arguments follow
        ++ptr;                    // the '='
        std::string value;
        if (ptr < s.size() && s[ptr] == '"') {
            ++ptr;
            // The first pass only finds the closing quote and keeps the backslashes. In "a\"b" the
            // backslash marks the next quote as escaped, so the value runs on to the last quote.
            // The second pass below removes the escapes.
            bool escape_next{false};
            while (ptr < s.size() && (escape_next || s[ptr] != '"')) {
                // A backslash escapes the next character unless it is escaped itself.
                escape_next = (s[ptr] == '\\' && !escape_next);
                value += s[ptr++];
            }
            // The closing quote is missing, so the value may be cut short and the whole line is
            // rejected.
            if (ptr == s.size()) return {};
            ++ptr; // the closing quote

            std::string decoded;
            decoded.reserve(value.size());
            for (size_t i = 0; i < value.size(); ++i) {
                if (value[i] != '\\') {
                    decoded += value[i];
                    continue;
                }
                ++i;
                if (i == value.size()) break; // cannot happen: the closing quote would be escaped
                const char c{value[i]};
                if (c == 'n') {
                    decoded += '\n';
                } else if (c == 't') {
                    decoded += '\t';
                } else if (c == 'r') {
                    decoded += '\r';
                } else if (c >= '0' && c <= '7') {
                    // One to three octal digits; three only when the first is 0-3.
                    const size_t max_digits{c <= '3' ? size_t{3} : size_t{2}};
                    // Here i stands on the first octal digit, and n counts the digits taken. For
                    // \101 the code goes 1, 8, 65, which is 'A'. For \477 the first digit allows
                    // just two, so \47 gives 39, an apostrophe, and the last 7 stays as text.
                    size_t n{0};
                    unsigned code{0};
                    while (n < max_digits && i + n < value.size() && value[i + n] >= '0' && value[i + n] <= '7') {
                        code = code * 8 + unsigned(value[i + n] - '0');
                        ++n;
                    }
                    // The digit limit already keeps the code at or below 377 octal, which is 255,
                    // so it fits one byte.
                    decoded += static_cast<char>(code % 256);
                    // Moves to the last digit used; the loop's own increment steps past it. At
                    // least one digit has matched by now, so n - 1 does not wrap.
                    i += n - 1;
                } else {
                    decoded += c;
                }
            }
            value = std::move(decoded);
        } else {
            while (ptr < s.size() && s[ptr] != ' ') value += s[ptr++];
        }
        // Steps over one separating space. At the end of the text there is none, and the outer
        // loop stops.
        if (ptr < s.size() && s[ptr] == ' ') ++ptr;
        mapping[key] = std::move(value);
    }
    return mapping;
}

// HMAC-SHA256 over cookie, client nonce and server nonce, in that order. Both ends must feed them
// in the same order or the hashes will not match. The key selects whose proof is computed.
std::vector<uint8_t> ComputeResponse(const std::string& key, const std::vector<uint8_t>& cookie,
                                     const std::vector<uint8_t>& client_nonce,
                                     const std::vector<uint8_t>& server_nonce)
{
    CHMAC_SHA256 hmac{reinterpret_cast<const unsigned char*>(key.data()), key.size()};
    std::vector<uint8_t> out(CHMAC_SHA256::OUTPUT_SIZE);
    hmac.Write(cookie.data(), cookie.size());
    hmac.Write(client_nonce.data(), client_nonce.size());
    hmac.Write(server_nonce.data(), server_nonce.size());
    hmac.Finalize(out.data());
    return out;
}

// Under the network-specific data directory, so that each network keeps an onion address of its
// own.
fs::path GetPrivateKeyFile()
{
    return g_args_manager.DataDirPath(/*net_specific=*/true) / "onion_v3_private_key";
}

// Loopback: Tor is expected to hand incoming onion connections to a listener on this same host.
CService DefaultOnionServiceTarget(uint16_t port)
{
    struct in_addr onion_service_target;
    onion_service_target.s_addr = htonl(INADDR_LOOPBACK);
    return {onion_service_target, port};
}

// ---------------------------------------------------------------------------------------------
// Controller

TorController::TorController(event_base* base, const std::string& tor_control_center, const CService& target,
                             const std::string& tor_command)
    : m_base{base}, m_configured_target{tor_control_center}, m_conn{base}, m_tor_command{tor_command},
      m_service_target{target}
{
    // A one-shot timer with no socket behind it. It stays idle until disconnected_cb arms it with
    // a delay, and must be armed anew for each retry.
    m_reconnect_ev = event_new(m_base, -1, 0, OnReconnectTimer, this);
    if (!m_reconnect_ev) {
        LogWarning("tor: Failed to create event for reconnection: out of memory?");
    }
    m_control_target = m_configured_target;
    // This starts the attempt before the key file is read. The order is harmless because the
    // callbacks that use the key run from the event loop, which is dispatched after the
    // constructor has returned.
    if (!Connect()) {
        LogWarning("tor: Initiating connection to Tor control port %s failed", m_control_target);
    }

    const fs::path key_file{GetPrivateKeyFile()};
    auto [read_ok, key_data] = ReadFileBytes(key_file);
    if (read_ok) {
        LogDebug(VLog::TOR, "Reading cached private key from %s\n", fs::PathToString(key_file));
        // A line end left by an editor would split ADD_ONION in two: cut trailing whitespace, and
        // never send a key that would still end or split the command.
        std::string key{std::move(key_data)};
        // Traced: "ED25519-V3:abc\r\n" is cut after the 'c'. A file holding nothing but whitespace
        // gives npos and an empty key, which auth_cb later replaces with a request for a new one.
        const size_t last{key.find_last_not_of(" \f\n\r\t\v")};
        key.resize(last == std::string::npos ? 0 : last + 1);
        if (HasBadKeyChar(key)) {
            LogWarning("tor: Ignoring malformed service private key in %s", fs::PathToString(key_file));
        } else {
            m_onion_key = std::move(key);
        }
    } else if (!NothingAt(key_file)) {
        // Our onion identity may still be there: a passing read error must not replace it.
        m_key_file_unreadable = true;
    }
}

TorController::~TorController()
{
    if (m_reconnect_ev) {
        event_free(m_reconnect_ev);
        m_reconnect_ev = nullptr;
    }
    // Stops advertising the address, since the service is not kept up by this controller any
    // longer.
    if (m_onion_addr.IsValid()) {
        RemoveLocal(m_onion_addr);
    }
    if (m_tor_process) {
        (void)m_conn.Command("SIGNAL SHUTDOWN", IgnoreReply);
        // Releasing closes Tor's standard input; it is neither waited for nor signalled.
        m_tor_process.reset();
    }
}

// The lambdas capture this, which works because m_conn is a member and its event callbacks end
// with it.
bool TorController::Connect()
{
    return m_conn.Connect(
        m_control_target,
        [this](TorControlConnection& conn) { connected_cb(conn); },
        [this](TorControlConnection& conn) { disconnected_cb(conn); });
}

void TorController::Reconnect()
{
    if (!Connect()) {
        LogWarning("tor: Re-initiating connection to Tor control port %s failed", m_control_target);
    }
}

void TorController::OnReconnectTimer(evutil_socket_t, short, void* arg)
{
    // libevent takes a plain function pointer, so the controller travels through the void pointer
    // given to event_new.
    static_cast<TorController*>(arg)->Reconnect();
}

// First step of the conversation on a new connection. Each later step is started by the reply to
// the one before: PROTOCOLINFO, then authentication (with a challenge first for SAFECOOKIE), then
// ADD_ONION.
void TorController::connected_cb(TorControlConnection& conn)
{
    // After a working connection is lost, the first reaction is a delayed retry of the configured
    // port. disconnected_cb then sets this again, so a launch is considered once that retry fails
    // as well.
    m_may_launch = false;
    m_reconnect_delay = RECONNECT_TIMEOUT_START;
    if (!conn.Command("PROTOCOLINFO 1", [this](TorControlConnection& c, const TorControlReply& r) { protocolinfo_cb(c, r); })) {
        LogWarning("tor: Error sending initial protocolinfo command");
    }
}

// Learns which authentication methods Tor offers and picks one. A configured password takes
// precedence, then NULL, then SAFECOOKIE. If none can be used, it logs why and sends nothing more.
void TorController::protocolinfo_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.m_status != 250) {
        LogWarning("tor: Requesting protocol info failed");
        return;
    }
    std::set<std::string> methods;
    std::string cookiefile;
    for (const std::string& line : reply.m_lines) {
        const auto [word, rest] = SplitTorReplyLine(line);
        if (word == "AUTH") {
            const auto m{ParseTorReplyMapping(rest)};
            if (auto it = m.find("METHODS"); it != m.end()) {
                // "NULL,SAFECOOKIE" becomes a set of two names, so the checks below match whole
                // names and not parts: HASHEDPASSWORD is not found by looking for PASSWORD.
                const std::vector<std::string> items{SplitOnAnyOf(it->second, ",")};
                methods = std::set<std::string>(items.begin(), items.end());
            }
            if (auto it = m.find("COOKIEFILE"); it != m.end()) cookiefile = it->second;
        } else if (word == "VERSION") {
            const auto m{ParseTorReplyMapping(rest)};
            if (auto it = m.find("Tor"); it != m.end()) {
                LogDebug(VLog::TOR, "Connected to Tor version %s\n", it->second);
            }
        }
    }
    for (const std::string& method : methods) {
        LogDebug(VLog::TOR, "Supported authentication method: %s\n", method);
    }

    const auto auth_handler{[this](TorControlConnection& c, const TorControlReply& r) { auth_cb(c, r); }};
    std::string password{g_args_manager.GetString("-torpassword", "")};
    if (!password.empty()) {
        if (methods.contains("HASHEDPASSWORD")) {
            LogDebug(VLog::TOR, "Using HASHEDPASSWORD authentication\n");
            // Inside a quoted string a backslash escapes too. A password with a line end is refused
            // by Command and never sent.
            ReplaceAllMatches(password, "\\", "\\\\");
            // Backslashes must be doubled before quotes are escaped. The password a"b becomes
            // a\"b; in the reverse order the new backslash would be doubled too, and the quote
            // would end the string early.
            ReplaceAllMatches(password, "\"", "\\\"");
            (void)conn.Command("AUTHENTICATE \"" + password + "\"", auth_handler);
        } else {
            LogWarning("tor: Password provided with -torpassword, but HASHEDPASSWORD authentication is not available");
        }
    } else if (methods.contains("NULL")) {
        LogDebug(VLog::TOR, "Using NULL authentication\n");
        (void)conn.Command("AUTHENTICATE", auth_handler);
    } else if (methods.contains("SAFECOOKIE")) {
        // The cookie itself is not sent. Reading it lets both sides prove that they know the same
        // file contents through the hashes in authchallenge_cb.
        LogDebug(VLog::TOR, "Using SAFECOOKIE authentication, reading cookie authentication from %s\n", cookiefile);
        auto [read_ok, cookie] = ReadFileBytes(fs::PathFromString(cookiefile), TOR_COOKIE_SIZE);
        if (!read_ok) {
            LogWarning("tor: Authentication cookie %s could not be opened (check permissions)", cookiefile);
        } else if (cookie.size() != TOR_COOKIE_SIZE) {
            LogWarning("tor: Authentication cookie %s is not exactly %i bytes, as is required by the spec", cookiefile, int{TOR_COOKIE_SIZE});
        } else {
            m_auth_cookie.assign(cookie.begin(), cookie.end());
            m_client_nonce.assign(TOR_NONCE_SIZE, 0);
            // A fresh nonce for each challenge keeps an earlier server proof from matching again.
            // It is kept in a member because authchallenge_cb needs the same bytes when the reply
            // comes.
            GetRandomBytes(m_client_nonce);
            (void)conn.Command("AUTHCHALLENGE SAFECOOKIE " + HexStr(m_client_nonce),
                               [this](TorControlConnection& c, const TorControlReply& r) { authchallenge_cb(c, r); });
        }
    } else if (methods.contains("HASHEDPASSWORD")) {
        LogWarning("tor: The only supported authentication mechanism left is password, but no password provided with -torpassword");
    } else {
        LogWarning("tor: No supported authentication method");
    }
}

// Checks Tor's proof, then answers with ours. Any missing or malformed part ends the exchange with
// a warning and without an AUTHENTICATE command.
void TorController::authchallenge_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.m_status != 250) {
        LogWarning("tor: SAFECOOKIE authentication challenge failed");
        return;
    }
    LogDebug(VLog::TOR, "SAFECOOKIE authentication challenge successful\n");
    if (reply.m_lines.empty()) {
        LogWarning("tor: AUTHCHALLENGE reply was empty");
        return;
    }
    const auto [word, rest] = SplitTorReplyLine(reply.m_lines[0]);
    if (word != "AUTHCHALLENGE") {
        LogWarning("tor: Invalid reply to AUTHCHALLENGE");
        return;
    }
    const auto m{ParseTorReplyMapping(rest)};
    if (m.empty()) {
        LogWarning("tor: Error parsing AUTHCHALLENGE parameters: %s", FilterSafeChars(rest));
        return;
    }
    // A missing key gives an empty string and so empty bytes below: without SERVERNONCE the length
    // check fails, and without SERVERHASH the comparison fails.
    const auto value_of{[&m](const std::string& key) {
        const auto it{m.find(key)};
        return it == m.end() ? std::string{} : it->second;
    }};
    const std::vector<uint8_t> server_hash{ParseHex(value_of("SERVERHASH"))};
    const std::vector<uint8_t> server_nonce{ParseHex(value_of("SERVERNONCE"))};
    LogDebug(VLog::TOR, "AUTHCHALLENGE ServerHash %s ServerNonce %s\n", HexStr(server_hash), HexStr(server_nonce));
    if (server_nonce.size() != TOR_NONCE_SIZE) {
        LogWarning("tor: ServerNonce is not 32 bytes, as required by spec");
        return;
    }
    // The server proves that it knows the cookie before anything derived from it leaves the node.
    const std::vector<uint8_t> expected{ComputeResponse(SAFECOOKIE_SERVER_KEY, m_auth_cookie, m_client_nonce, server_nonce)};
    if (expected != server_hash) {
        LogWarning("tor: ServerHash %s does not match expected ServerHash %s", HexStr(server_hash), HexStr(expected));
        return;
    }
    const std::vector<uint8_t> client_hash{ComputeResponse(SAFECOOKIE_CLIENT_KEY, m_auth_cookie, m_client_nonce, server_nonce)};
    (void)conn.Command("AUTHENTICATE " + HexStr(client_hash),
                       [this](TorControlConnection& c, const TorControlReply& r) { auth_cb(c, r); });
}

// Reached from every authentication method. Once accepted, it may ask for Tor's SOCKS address and
// then requests the onion service. Commands are queued without waiting, and their replies come
// back in the same order.
void TorController::auth_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.m_status != 250) {
        LogWarning("tor: Authentication failed");
        return;
    }
    LogDebug(VLog::TOR, "Authentication successful\n");
    // Makes a Tor that we launched tie its life to this control connection, so that it exits when
    // the connection ends.
    if (m_tor_process) {
        (void)conn.Command("TAKEOWNERSHIP", IgnoreReply);
    }
    // Skipped when -onion names a proxy explicitly, and for a Tor we launched, whose configuration
    // has SOCKSPort 0 and therefore no listener to ask about.
    if (g_args_manager.GetString("-onion", "").empty() && !m_tor_process) {
        (void)conn.Command("GETINFO net/listeners/socks",
                           [this](TorControlConnection& c, const TorControlReply& r) { get_socks_cb(c, r); });
    }
    // With no stored key Tor is asked to create one, and add_onion_cb replaces this text with the
    // key it returns. Later connections then send that key and get the same onion address.
    if (m_onion_key.empty()) m_onion_key = "NEW:ED25519-V3";
    (void)conn.Command(strprintf("ADD_ONION %s%s Port=%i,%s", m_onion_key, " PoWDefensesEnabled=1",
                                 Params().DefaultP2PPort(), m_service_target.ToStringWithPort()),
                       [this](TorControlConnection& c, const TorControlReply& r) { add_onion_cb(c, r, /*pow_enabled=*/true); });
}

// Chooses the proxy for onion connections. A failed query does not stop here: the code falls
// through to the default SOCKS port on loopback.
void TorController::get_socks_cb(TorControlConnection&, const TorControlReply& reply)
{
    std::string socks_location;
    if (reply.m_status == 250) {
        static constexpr std::string_view PREFIX{"net/listeners/socks="};
        for (const std::string& line : reply.m_lines) {
            if (!line.starts_with(PREFIX)) continue;
            for (std::string item : SplitOnAnyOf(std::string_view{line}.substr(PREFIX.size()), " ")) {
                if (item.empty()) continue;
                if (item.size() >= 2 && (item.front() == '"' || item.front() == '\'') && item.back() == item.front()) {
                    item = item.substr(1, item.size() - 2);
                    if (item.empty()) continue;
                }
                socks_location = item;
                if (item.starts_with("127.0.0.1:")) break;
            }
        }
        if (socks_location.empty()) {
            LogWarning("tor: Get SOCKS port command returned nothing");
        } else {
            LogDebug(VLog::TOR, "Get SOCKS port command yielded %s\n", socks_location);
        }
    } else if (reply.m_status == 510) {
        LogWarning("tor: Get SOCKS port command failed with unrecognized command (You probably should upgrade Tor)");
    } else {
        LogWarning("tor: Get SOCKS port command failed; error code %d", reply.m_status);
    }

    CService resolved;
    // A listener that is not given as a numeric address leaves the result invalid, and the next
    // line then puts the loopback default in its place.
    if (!socks_location.empty()) resolved = LookupNumeric(socks_location, DEFAULT_TOR_SOCKS_PORT);
    if (!resolved.IsValid()) resolved = LookupNumeric("127.0.0.1", DEFAULT_TOR_SOCKS_PORT);

    LogDebug(VLog::TOR, "Configuring onion proxy for %s\n", resolved.ToStringWithPort());
    (void)SetProxy(NET_ONION, Proxy{resolved, /*randomize_credentials=*/true});

    const std::vector<std::string> onlynets{g_args_manager.GetStrings("-onlynet")};
    // Without -onlynet all networks are allowed. With it, onion must be among the names; otherwise
    // the proxy is set but the network is not marked reachable here.
    const bool onion_allowed{onlynets.empty() ||
                             std::any_of(onlynets.begin(), onlynets.end(),
                                         [](const std::string& n) { return ParseNetwork(n) == NET_ONION; })};
    if (onion_allowed) g_reachable_networks.Add(NET_ONION);
}

// Handles both the first attempt and the retry without PoW defenses; pow_enabled tells which one
// this reply answers. On success it learns the service name, stores the key and starts advertising
// the address.
void TorController::add_onion_cb(TorControlConnection& conn, const TorControlReply& reply, bool pow_enabled)
{
    if (reply.m_status == 250) {
        LogDebug(VLog::TOR, "ADD_ONION successful (PoW defenses %s)\n", pow_enabled ? "enabled" : "disabled");
        for (const std::string& line : reply.m_lines) {
            const auto m{ParseTorReplyMapping(line)};
            // The data lines each hold one pair, such as ServiceID=abc, while the final "OK"
            // parses to an empty map. PrivateKey comes back when Tor made a new key; otherwise
            // m_onion_key keeps the key that was sent.
            if (auto it = m.find("ServiceID"); it != m.end()) m_service_id = it->second;
            if (auto it = m.find("PrivateKey"); it != m.end()) m_onion_key = it->second;
        }
        if (m_service_id.empty()) {
            LogWarning("tor: Error parsing ADD_ONION parameters:");
            for (const std::string& line : reply.m_lines) {
                LogWarning("    %s", RedactedReplyLine(line));
            }
            return;
        }
        m_onion_addr = LookupNumeric(m_service_id + ".onion", Params().DefaultP2PPort());
        LogInfo("Got tor service ID %s, advertising service %s\n", m_service_id, m_onion_addr.ToStringWithPort());
        const fs::path key_file{GetPrivateKeyFile()};
        // Replaced whole or not at all and readable by us alone; a key file we could not read may
        // still hold our address and is left alone.
        if (!m_key_file_unreadable && WriteFileDurably(key_file, m_onion_key, /*private_file=*/true)) {
            LogDebug(VLog::TOR, "Cached service private key to %s\n", fs::PathToString(key_file));
        } else {
            LogWarning("tor: Error writing service private key to %s", fs::PathToString(key_file));
        }
        // Done even if the key could not be saved: the service works for this run. disconnected_cb
        // and the destructor take the address back.
        AddLocal(m_onion_addr, ONION_LOCAL_SCORE);
    } else if (reply.m_status == 510) {
        LogWarning("tor: Add onion failed with unrecognized command (You probably need to upgrade Tor)");
    } else if (reply.m_status == 512 && pow_enabled) {
        // The retry passes pow_enabled as false, so a second 512 falls through to the error below
        // instead of causing another retry.
        LogDebug(VLog::TOR, "ADD_ONION failed with PoW defenses, retrying without\n");
        (void)conn.Command(strprintf("ADD_ONION %s%s Port=%i,%s", m_onion_key, "",
                                     Params().DefaultP2PPort(), m_service_target.ToStringWithPort()),
                           [this](TorControlConnection& c, const TorControlReply& r) { add_onion_cb(c, r, /*pow_enabled=*/false); });
    } else {
        LogWarning("tor: Add onion failed; error code %d", reply.m_status);
    }
}

// Runs after a failed attempt as well as after a lost connection. It withdraws the onion address,
// then either launches Tor and connects to it or arms the timer for the configured port.
void TorController::disconnected_cb(TorControlConnection&)
{
    if (m_onion_addr.IsValid()) RemoveLocal(m_onion_addr);
    // Reset to an invalid address, so that a further failed attempt or the destructor does not
    // remove it a second time.
    m_onion_addr = CService{};

    if (m_may_launch && !m_tor_command.empty()) {
        LogDebug(VLog::TOR, "tor: Not connected to Tor control port %s, trying to launch via %s\n", m_control_target, m_tor_command);
        try {
            // LaunchTor reports failure by throwing, and then the assignment does not happen. On
            // success the target is the port Tor chose for itself.
            m_control_target = LaunchTor();
            Reconnect();
            return;
        } catch (...) {
            // Fall back to a delayed attempt on the configured port.
        }
    }

    LogDebug(VLog::TOR, "Not connected to Tor control port %s, retrying in %.2f s\n", m_control_target, m_reconnect_delay);
    // A launched Tor's port may be different next time, so the delayed retry goes back to the
    // address the user configured.
    m_control_target = m_configured_target;
    m_may_launch = true;
    if (m_reconnect_ev) {
        // Converted from seconds to whole milliseconds: 2.25 becomes 2250.
        const struct timeval time{MillisecondsToTimeval(static_cast<int64_t>(double{m_reconnect_delay} * 1000.0))};
        event_add(m_reconnect_ev, &time);
    }
    m_reconnect_delay = std::min(m_reconnect_delay * RECONNECT_TIMEOUT_EXP, RECONNECT_TIMEOUT_MAX);
}

// ---------------------------------------------------------------------------------------------
// Launcher

void TorController::KillTorProcess()
{
    if (!m_tor_process) return;
    // A process already seen to have ended is not signalled, because its id may by now belong to
    // an unrelated process.
    if (!m_tor_process_ended && m_tor_process->child_created && m_tor_process->pid > 0) {
        ::kill(m_tor_process->pid, SIGKILL);
    }
    m_tor_process.reset();
    m_tor_process_ended = false;
}

// Writes a configuration, starts Tor with it and waits for Tor to write the port it picked into a
// file. Returns that address, or throws if the process cannot start, ends early, takes too long or
// writes something unexpected.
std::string TorController::LaunchTor()
{
    const fs::path tor_dir{g_args_manager.DataDirPath(/*net_specific=*/true) / "tor"};
    const fs::path port_file{tor_dir / "controlport.env"};
    const fs::path config_file{tor_dir / "generated_config"};

    // A port file left by an earlier run would end the wait below at once and give an outdated
    // port.
    fs::remove(port_file);
    if (!fs::is_directory(tor_dir)) fs::create_directories(tor_dir);
    {
        // The enclosing block closes the stream, which flushes the text to disk before Tor is
        // started and reads it.
        std::ofstream config{config_file, std::ios::out | std::ios::trunc};
        config << "# This config file is autogenerated at startup, DO NOT MODIFY!\n"
               << "SOCKSPort 0\n"
               << "DataDirectory " << fs::PathToString(tor_dir) << "\n"
               << "ControlPort auto\n"
               << "ControlPortWriteToFile " << fs::PathToString(port_file) << "\n"
               << "CookieAuthentication 1\n";
    }

    // An earlier Tor of ours uses the same data directory, so it has to go before another one is
    // started there.
    KillTorProcess();

    auto process{std::make_unique<subprocess::ChildProcess>()};
    try {
        // The words of the command become the program and its first arguments, and ours follow:
        // "tor" ends up as tor -f with the path of the generated file.
        process->args = SplitOnAnyOf(m_tor_command, " \t");
        process->args.emplace_back("-f");
        process->args.push_back(fs::PathToString(config_file));
        // Tor's end of the pipe is its standard input: it sees end of file once we let go of it.
        process->PipeStdin();
        process->close_fds = true;
        subprocess::SpawnChild(*process);
    } catch (...) {
        LogDebug(VLog::TOR, "tor: Failed to execute Tor process\n");
        throw;
    }
    // Handed to the member once the spawn has worked. From here on KillTorProcess can reach the
    // process if the wait fails.
    m_tor_process = std::move(process);
    m_tor_process_ended = false;

    // The loop is held up meanwhile: the wait is bounded and gives way to a shutdown request.
    const auto deadline{std::chrono::steady_clock::now() + g_tor_launch_timeout};
    while (!fs::exists(port_file)) {
        if (m_tor_process->child_created && m_tor_process->poll() != -1) {
            // poll has already collected the exit status, so KillTorProcess must not signal this
            // id later.
            m_tor_process_ended = true;
            LogDebug(VLog::TOR, "tor: Tor process died before making control port file\n");
            throw std::runtime_error("tor process died");
        }
        const auto left{deadline - std::chrono::steady_clock::now()};
        if (g_tor_interrupt.IsInterrupted() || left <= std::chrono::steady_clock::duration::zero()) {
            KillTorProcess();
            throw std::runtime_error("tor launch wait ended");
        }
        // Sleeps for at most a second, or for what is left if that is less, so that the port file
        // or an early exit is noticed soon. A false result means a shutdown was requested during
        // the sleep.
        if (!g_tor_interrupt.SleepFor(std::min<std::chrono::steady_clock::duration>(left, std::chrono::seconds{1}))) {
            KillTorProcess();
            throw std::runtime_error("tor launch wait ended");
        }
    }

    std::string word;
    {
        std::ifstream file{port_file};
        // Takes the first whitespace-delimited word, which also drops the line end. An empty or
        // unreadable file leaves it empty and fails the prefix check.
        file >> word;
    }
    static constexpr std::string_view PORT_PREFIX{"PORT="};
    if (word.starts_with(PORT_PREFIX)) return word.substr(PORT_PREFIX.size());

    LogDebug(VLog::TOR, "tor: Unrecognized control port line in file\n");
    KillTorProcess();
    throw std::runtime_error("port line unrecognized");
}

// ---------------------------------------------------------------------------------------------
// Thread

void TorControlThread(CService onion_service_target)
{
    // An empty command means that Tor is not launched by us. A negated option or "0" gives that,
    // while "1" or no option gives the default command.
    std::string tor_command;
    if (!g_args_manager.IsNegated("-torexecute")) {
        tor_command = g_args_manager.GetString("-torexecute", DEFAULT_TOR_COMMAND);
        if (tor_command == "1") tor_command = DEFAULT_TOR_COMMAND;
        if (tor_command == "0") tor_command.clear();
    }
    const std::string control_target{g_args_manager.GetString("-torcontrol", DEFAULT_TOR_CONTROL_TARGET)};

    // A local of the thread that runs the loop: it is destroyed after the dispatch returns and
    // before StopTorControl frees the base that its events belong to.
    TorController controller{gBase, control_target, onion_service_target, tor_command};
    event_base_dispatch(gBase);
}

void StartTorControl(CService onion_service_target)
{
    // One run at a time: StopTorControl must have finished before this is called again.
    assert(!gBase);
    // Has to come before event_base_new, because libevent gives locks to the bases created after
    // it. InterruptTorControl uses the base from another thread and depends on them.
    evthread_use_pthreads();
    gBase = event_base_new();
    if (!gBase) {
        LogWarning("tor: Unable to create event_base");
        return;
    }
    // Reset before the thread exists, so that a trigger from a previous run cannot cut short a
    // launch in this one.
    g_tor_interrupt.Reset();
    g_tor_interrupt_requested = false;
    g_tor_thread = std::thread(&util::TraceThread, "torcontrol", [onion_service_target] {
        TorControlThread(onion_service_target);
    });
}

// Asks the thread to end without waiting for it; StopTorControl does the waiting. May be called
// repeatedly, or when nothing was started.
void InterruptTorControl()
{
    if (!gBase) return;
    if (g_tor_interrupt_requested.exchange(true)) return;
    LogInfo("tor: Thread interrupt\n");
    // Wakes a wait inside LaunchTor. While that wait blocks the loop, the break queued below
    // cannot run.
    g_tor_interrupt.Trigger();
    // The break is queued as an event rather than called directly, because a loop that has not
    // started yet would forget a direct request on entry. With no timeout given, it fires as soon
    // as the loop runs.
    event_base_once(
        gBase, -1, EV_TIMEOUT,
        [](evutil_socket_t, short, void* base) { event_base_loopbreak(static_cast<event_base*>(base)); },
        gBase, nullptr);
}

// Call after InterruptTorControl, since the join lasts until the loop has returned. The base is
// freed after the join because the thread and its controller use it to the end.
void StopTorControl()
{
    if (!gBase) return;
    if (g_tor_thread.joinable()) g_tor_thread.join();
    event_base_free(gBase);
    gBase = nullptr;
}
