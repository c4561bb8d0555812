// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <i2p.h>

#include <crypto/sha256.h>
#include <logging.h>
#include <random.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <array>
#include <cerrno>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <sys/stat.h>

namespace i2p {

std::string TranslateI2PBase64(std::string_view s)
{
    std::string out{s};
    for (char& c : out) {
        switch (c) {
        case '-': c = '+'; break;
        case '~': c = '/'; break;
        case '+': c = '-'; break;
        case '/': c = '~'; break;
        default: break;
        }
    }
    return out;
}

Binary I2PBase64Decode(std::string_view s)
{
    auto decoded{Base64Decode(TranslateI2PBase64(s))};
    if (!decoded) throw std::runtime_error(strprintf("Cannot decode Base64: \"%s\"", s));
    return std::move(*decoded);
}

std::string I2PBase64Encode(const Binary& bytes)
{
    return TranslateI2PBase64(Base64Encode(std::span<const unsigned char>{bytes.data(), bytes.size()}));
}

CNetAddr I2PAddressFromDestination(const Binary& dest)
{
    std::array<unsigned char, CSHA256::OUTPUT_SIZE> hash;
    CSHA256().Write(dest.data(), dest.size()).Finalize(hash.data());
    const std::string name{Base32Encode(hash, /*pad=*/false) + ".b32.i2p"};
    CNetAddr addr;
    if (!addr.SetSpecial(name)) throw std::runtime_error(strprintf("Cannot parse I2P address: \"%s\"", name));
    return addr;
}

namespace sam {

namespace {

/** The path as a message shows it: in double quotes, with "&" escaping a quote or an ampersand. */
std::string QuotedKeyPath(const fs::path& path)
{
    std::ostringstream out;
    out << std::quoted(fs::PathToString(path), '"', '&');
    return out.str();
}

/** True only when nothing at all stands at the path (not even a dangling link). */
bool NothingAt(const fs::path& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

} // namespace

SamReply::SamReply(const std::string& request, std::string line_in) : line{std::move(line_in)}
{
    // Keep the key a session request carries out of every message.
    static constexpr std::string_view SESSION_CREATE{"SESSION CREATE"};
    request_text = request.compare(0, SESSION_CREATE.size(), SESSION_CREATE) == 0 ? "SESSION CREATE ..." : request;

    size_t start{0};
    while (true) {
        const size_t end{line.find(' ', start)};
        const std::string_view word{std::string_view{line}.substr(start, end == std::string::npos ? std::string::npos : end - start)};
        const size_t eq{word.find('=')};
        std::string key{word.substr(0, eq)};
        std::optional<std::string> value;
        if (eq != std::string_view::npos) value = std::string{word.substr(eq + 1)};
        fields.try_emplace(std::move(key), std::move(value));
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

std::string SamReply::Value(const std::string& key) const
{
    const auto it{fields.find(key)};
    if (it == fields.end() || !it->second) {
        throw std::runtime_error(strprintf("Missing %s= in the reply to \"%s\"", key, request_text));
    }
    return *it->second;
}

Session::Session(const fs::path& key_path, const Proxy& bridge, CThreadInterrupt* stop)
    : m_key_path{key_path}, m_bridge{bridge}, m_stop{stop}, m_is_transient{false}
{
}

Session::Session(const Proxy& bridge, CThreadInterrupt* stop)
    : m_bridge{bridge}, m_stop{stop}, m_is_transient{true}
{
}

Session::~Session()
{
    LOCK(m_lock);
    Disconnect();
}

bool Session::Listen(Connection& conn)
{
    try {
        LOCK(m_lock);
        CreateIfNotCreatedAlready();
        conn.local = m_local_addr;
        conn.stream = StreamAccept();
        return true;
    } catch (const std::exception& e) {
        LogPrintLevel(VLog::I2P, VLog::Level::Error, "Couldn't listen: %s\n", e.what());
        CheckControlSock();
    }
    return false;
}

bool Session::Accept(Connection& conn)
{
    std::string error;
    bool close_session{false};
    while (!m_stop->IsInterrupted()) {
        Sock::Event occurred{0};
        if (!conn.stream || !conn.stream->Wait(SAM_IO_TIMEOUT, Sock::RECV, &occurred)) {
            error = "wait on socket failed";
            break;
        }
        if (occurred == 0) continue; // nothing yet: look at the interrupt again

        std::string line;
        try {
            line = conn.stream->RecvUntilTerminator('\n', SAM_IO_TIMEOUT, *m_stop, SAM_MAX_LINE);
        } catch (const std::exception& e) {
            error = e.what();
            break;
        }

        try {
            conn.remote = CService(I2PAddressFromDestination(I2PBase64Decode(line)), I2P_STREAM_PORT);
            return true;
        } catch (const std::exception& e) {
            if (line.find("RESULT=I2P_ERROR") != std::string::npos) {
                error = strprintf("unexpected reply that hints the session is unusable: %s", line);
                close_session = true;
            } else {
                error = e.what();
            }
            break;
        }
    }

    if (m_stop->IsInterrupted()) {
        LogDebug(VLog::I2P, "Accept was interrupted\n");
    } else {
        LogDebug(VLog::I2P, "Error accepting%s: %s\n", close_session ? " (will close the session)" : "", error);
    }
    if (close_session) {
        LOCK(m_lock);
        Disconnect();
    } else {
        CheckControlSock();
    }
    return false;
}

bool Session::Connect(const CService& to, Connection& conn, bool& proxy_error)
{
    if (to.GetPort() != I2P_STREAM_PORT) {
        LogDebug(VLog::I2P, "Error connecting to %s, connection refused due to arbitrary port %s\n",
                 to.ToStringWithPort(), to.GetPort());
        proxy_error = false;
        return false;
    }

    proxy_error = true;
    conn.remote = to;

    try {
        std::string session_id;
        std::unique_ptr<Sock> sock;
        {
            LOCK(m_lock);
            CreateIfNotCreatedAlready();
            session_id = m_id;
            conn.local = m_local_addr;
            sock = OpenBridge();
        }

        // The bridge conversation runs without the lock so that connects do not wait on each other.
        const SamReply lookup{RequestReply(*sock, strprintf("NAMING LOOKUP NAME=%s", to.ToStringAddr()), true)};
        const std::string peer_dest{lookup.Value("VALUE")};

        const SamReply reply{RequestReply(
            *sock, strprintf("STREAM CONNECT ID=%s DESTINATION=%s SILENT=false", session_id, peer_dest), false)};
        const std::string result{reply.Value("RESULT")};

        if (result == "OK") {
            conn.stream = std::move(sock);
            return true;
        }
        if (result == "INVALID_ID") {
            {
                LOCK(m_lock);
                Disconnect();
            }
            throw std::runtime_error("Invalid session id");
        }
        if (result == "CANT_REACH_PEER" || result == "TIMEOUT") proxy_error = false;
        throw std::runtime_error(strprintf("\"%s\"", reply.line));
    } catch (const std::exception& e) {
        LogDebug(VLog::I2P, "Error connecting to %s: %s\n", to.ToStringWithPort(), e.what());
        CheckControlSock();
        return false;
    }
}

SamReply Session::RequestReply(const Sock& sock, const std::string& request, bool check_result_ok) const
{
    sock.SendComplete(request + "\n", SAM_IO_TIMEOUT, *m_stop);
    SamReply reply{request, sock.RecvUntilTerminator('\n', SAM_REPLY_TIMEOUT, *m_stop, SAM_MAX_LINE)};
    if (check_result_ok && reply.Value("RESULT") != "OK") {
        throw std::runtime_error(strprintf("Reply to \"%s\": had a RESULT not equal to OK.", reply.request_text));
    }
    return reply;
}

std::unique_ptr<Sock> Session::OpenBridge() const
{
    std::unique_ptr<Sock> sock{m_bridge.Connect()};
    if (!sock) throw std::runtime_error(strprintf("Cannot connect to %s", m_bridge.ToString()));
    RequestReply(*sock, "HELLO VERSION MIN=3.1 MAX=3.1", true);
    return sock;
}

void Session::CheckControlSock()
{
    LOCK(m_lock);
    std::string errmsg;
    if (m_control && !m_control->IsConnected(errmsg)) {
        LogDebug(VLog::I2P, "Control socket error: %s\n", errmsg);
        Disconnect();
    }
}

void Session::GenerateKey(const Sock& sock)
{
    const SamReply reply{RequestReply(sock, "DEST GENERATE SIGNATURE_TYPE=7", false)};
    m_key = I2PBase64Decode(reply.Value("PRIV"));
}

void Session::GenerateAndStoreKey(const Sock& sock)
{
    GenerateKey(sock);
    // Replaced whole or not at all, readable by us alone: a crash never leaves a cut key behind.
    const std::string_view bytes{reinterpret_cast<const char*>(m_key.data()), m_key.size()};
    if (!WriteFileDurably(m_key_path, bytes, /*private_file=*/true)) {
        throw std::runtime_error(strprintf("Cannot save I2P private key to %s", QuotedKeyPath(m_key_path)));
    }
}

void Session::CreateIfNotCreatedAlready()
{
    std::string errmsg;
    if (m_control && m_control->IsConnected(errmsg)) return;

    const std::string kind{m_is_transient ? "transient" : "persistent"};
    std::array<unsigned char, 32> random;
    GetRandomBytes(random);
    const std::string session_id{uint256{random}.GetHex().substr(0, 10)};

    LogDebug(VLog::I2P, "Creating %s SAM session %s with %s\n", kind, session_id, m_bridge.ToString());

    std::unique_ptr<Sock> sock{OpenBridge()};

    if (m_is_transient) {
        const SamReply reply{RequestReply(
            *sock,
            strprintf("SESSION CREATE STYLE=STREAM ID=%s DESTINATION=TRANSIENT SIGNATURE_TYPE=7 "
                      "i2cp.leaseSetEncType=4,0 inbound.quantity=1 outbound.quantity=1",
                      session_id),
            true)};
        // The bridge hands the new transient private key back under this name.
        m_key = I2PBase64Decode(reply.Value("DESTINATION"));
    } else {
        auto [read_ok, data] = ReadFileBytes(m_key_path);
        if (read_ok) {
            m_key.assign(data.begin(), data.end());
        } else if (NothingAt(m_key_path)) {
            GenerateAndStoreKey(*sock);
        } else {
            // A key that exists but cannot be read now (permissions, a passing I/O error) is still
            // our address: never replace it.
            throw std::runtime_error(strprintf("Cannot save I2P private key to %s", QuotedKeyPath(m_key_path)));
        }
        RequestReply(*sock,
                     strprintf("SESSION CREATE STYLE=STREAM ID=%s DESTINATION=%s "
                               "i2cp.leaseSetEncType=4,0 inbound.quantity=3 outbound.quantity=3",
                               session_id, I2PBase64Encode(m_key)),
                     true);
    }

    m_local_addr = CService(I2PAddressFromDestination(MyDestination()), I2P_STREAM_PORT);
    m_id = session_id;
    m_control = std::move(sock);

    LogPrintLevel(VLog::I2P, VLog::Level::Info, "%s SAM session %s created, my address=%s\n",
                  CapitalizeFirst(kind), m_id, m_local_addr.ToStringWithPort());
}

std::unique_ptr<Sock> Session::StreamAccept()
{
    std::unique_ptr<Sock> sock{OpenBridge()};
    const SamReply reply{RequestReply(*sock, strprintf("STREAM ACCEPT ID=%s SILENT=false", m_id), false)};
    const std::string result{reply.Value("RESULT")};
    if (result == "OK") return sock;
    if (result == "INVALID_ID") Disconnect();
    throw std::runtime_error(strprintf("\"%s\"", reply.line));
}

void Session::Disconnect()
{
    if (m_control) {
        if (m_id.empty()) {
            LogPrintLevel(VLog::I2P, VLog::Level::Info, "Destroying incomplete SAM session\n");
        } else {
            LogPrintLevel(VLog::I2P, VLog::Level::Info, "Destroying SAM session %s\n", m_id);
        }
        m_control.reset();
    }
    m_id.clear();
}

Binary Session::MyDestination() const
{
    if (m_key.size() < DESTINATION_BASE_SIZE) {
        throw std::runtime_error(strprintf("The private key is too short (%d < %d)", m_key.size(), DESTINATION_BASE_SIZE));
    }
    const size_t cert_len{(size_t{m_key[385]} << 8) | m_key[386]};
    const size_t dest_len{DESTINATION_BASE_SIZE + cert_len};
    if (m_key.size() < dest_len) {
        throw std::runtime_error(strprintf(
            "Certificate length (%d) designates that the private key should be %d bytes, but it is only %d bytes",
            cert_len, dest_len, m_key.size()));
    }
    return Binary(m_key.begin(), m_key.begin() + dest_len);
}

} // namespace sam
} // namespace i2p
