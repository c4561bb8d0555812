// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TORCONTROL_H
#define TARNWICK_TORCONTROL_H

#include <netaddress.h>
#include <util/fs.h>
#include <util/subprocess.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct bufferevent;
struct event;
struct event_base;

/** Port of a Tor daemon's control interface, also used when -torcontrol names none. */
constexpr uint16_t DEFAULT_TOR_CONTROL_PORT{9051};
/** "127.0.0.1:" followed by the default control port. */
extern const std::string DEFAULT_TOR_CONTROL_TARGET;
/** Command that starts Tor when none is running. */
constexpr const char* DEFAULT_TOR_COMMAND{"tor"};
/** Tor's SOCKS port when the daemon names none. */
constexpr uint16_t DEFAULT_TOR_SOCKS_PORT{9050};

/** HMAC keys of Tor's safe-cookie authentication. */
extern const std::string SAFECOOKIE_SERVER_KEY;
extern const std::string SAFECOOKIE_CLIENT_KEY;

/** Sizes of the safe-cookie cookie and of both nonces. */
constexpr size_t TOR_COOKIE_SIZE{32};
constexpr size_t TOR_NONCE_SIZE{32};

/** Longest wait of a launch for the started Tor to name its control port. Tests shorten it. */
extern std::chrono::milliseconds g_tor_launch_timeout;

/** One reply of the Tor daemon: its status and every line without the four-character prefix. */
struct TorControlReply {
    int m_status{0};
    std::vector<std::string> m_lines;

    void Clear()
    {
        m_status = 0;
        m_lines.clear();
    }
};

/**
 * Client end of a Tor control port connection, living on one libevent base. Commands are answered
 * first in, first out; handlers and a partly received reply outlive a reconnection.
 */
class TorControlConnection
{
public:
    using ConnectionCB = std::function<void(TorControlConnection&)>;
    using ReplyCB = std::function<void(TorControlConnection&, const TorControlReply&)>;

    /** A received line of this many bytes or more ends the connection. */
    static constexpr size_t MAX_LINE_LENGTH{100000};
    /** A reply may hold at most this many lines. */
    static constexpr size_t MAX_REPLY_LINES{1000};

    explicit TorControlConnection(event_base* base);
    ~TorControlConnection();
    TorControlConnection(const TorControlConnection&) = delete;
    TorControlConnection& operator=(const TorControlConnection&) = delete;

    /**
     * Starts a non-blocking connect to "host", "host:port" or "[ipv6]:port" (port 9051 by default).
     * True when started: the outcome then arrives through one of the callbacks. False when it could
     * not be started; no callback runs for this attempt.
     */
    bool Connect(const std::string& target, const ConnectionCB& connected, const ConnectionCB& disconnected);

    /** Drops the connection without calling a callback; queued handlers stay. */
    void Close();

    /**
     * Sends one command line with its reply handler. False, queueing nothing, without a connection
     * or when the line holds a CR or LF (it would be read as several commands).
     */
    bool Command(const std::string& cmd, const ReplyCB& reply_handler);

    /** libevent callbacks of the bufferevent; ctx is the connection. */
    static void readcb(bufferevent* bev, void* ctx);
    static void eventcb(bufferevent* bev, short what, void* ctx);

private:
    void Disconnect();

    ConnectionCB m_on_connected;
    ConnectionCB m_on_disconnected;
    event_base* m_base;
    bufferevent* m_bev{nullptr};
    TorControlReply m_pending;
    std::deque<ReplyCB> m_handlers;
};

/** The first word of a reply line and the rest after the first space. */
std::pair<std::string, std::string> SplitTorReplyLine(const std::string& s);

/**
 * KEY=VALUE pairs with Tor's quoted-string rules; empty on malformed input. Anything after a
 * word without "=" is ignored.
 */
std::map<std::string, std::string> ParseTorReplyMapping(const std::string& s);

/** HMAC-SHA256 keyed with the key text over cookie, client nonce and server nonce. */
std::vector<uint8_t> ComputeResponse(const std::string& key, const std::vector<uint8_t>& cookie,
                                     const std::vector<uint8_t>& client_nonce,
                                     const std::vector<uint8_t>& server_nonce);

/** Path of the onion service's private key in the network's data directory. */
fs::path GetPrivateKeyFile();

/**
 * Makes the node reachable as an onion service through a Tor control port, launching Tor when
 * none answers and a command is configured. Lives on the "torcontrol" thread.
 */
class TorController
{
public:
    TorController(event_base* base, const std::string& tor_control_center, const CService& target,
                  const std::string& tor_command);
    ~TorController();
    TorController(const TorController&) = delete;
    TorController& operator=(const TorController&) = delete;

    /** Starts a new connection attempt to the current control target. */
    void Reconnect();

    /** The address of a newly started Tor's control port; throws on every failure. */
    std::string LaunchTor();

    /** Timer callback of the delayed reconnection; arg is the controller. */
    static void OnReconnectTimer(int fd, short what, void* arg);

private:
    void connected_cb(TorControlConnection& conn);
    void disconnected_cb(TorControlConnection& conn);
    void protocolinfo_cb(TorControlConnection& conn, const TorControlReply& reply);
    void authchallenge_cb(TorControlConnection& conn, const TorControlReply& reply);
    void auth_cb(TorControlConnection& conn, const TorControlReply& reply);
    void get_socks_cb(TorControlConnection& conn, const TorControlReply& reply);
    void add_onion_cb(TorControlConnection& conn, const TorControlReply& reply, bool pow_enabled);
    /** Kills and releases a held Tor process (unless it is known to have ended). */
    void KillTorProcess();
    bool Connect();

    event_base* m_base;
    const std::string m_configured_target;
    std::string m_control_target;
    TorControlConnection m_conn;
    std::string m_onion_key;
    std::string m_service_id;
    bool m_may_launch{true};
    event* m_reconnect_ev{nullptr};
    float m_reconnect_delay{1.0f};
    std::string m_tor_command;
    std::unique_ptr<subprocess::ChildProcess> m_tor_process;
    /** The key file exists but could not be read: it is never replaced. */
    bool m_key_file_unreadable{false};
    /** Whether the held process was found ended (it is then never signalled). */
    bool m_tor_process_ended{false};
    CService m_onion_addr;
    const CService m_service_target;
    std::vector<uint8_t> m_auth_cookie;
    std::vector<uint8_t> m_client_nonce;
};

/** Starts the "torcontrol" thread that publishes an onion service forwarding to target. */
void StartTorControl(CService onion_service_target);
/** Asks the controller's loop to end; also ends a launch's wait. Does nothing when not running. */
void InterruptTorControl();
/** Waits for the "torcontrol" thread and frees its event base. Does nothing when not running. */
void StopTorControl();

/** Body of the "torcontrol" thread: runs a controller on the loop until interrupted. */
void TorControlThread(CService onion_service_target);

/** 127.0.0.1 with the port. */
CService DefaultOnionServiceTarget(uint16_t port);

#endif // TARNWICK_TORCONTROL_H
