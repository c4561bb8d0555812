// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_I2P_H
#define TARNWICK_I2P_H

#include <netaddress.h>
#include <netbase.h>
#include <sync.h>
#include <threadsafety.h>
#include <util/fs.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace i2p {

/** Raw bytes: keys and destinations. */
using Binary = std::vector<uint8_t>;

/** A stream to or from an I2P peer, filled in by the session. */
struct Connection {
    /** The connected stream, or the socket that waits for (and then carries) an incoming one. */
    std::unique_ptr<Sock> stream;
    /** Our own I2P address (port 0). */
    CService local;
    /** The peer's I2P address (port 0). */
    CService remote;
};

/** Swaps "+" with "-" and "/" with "~"; its own inverse, so it converts either way between the
 *  standard and the I2P base64 alphabets. */
std::string TranslateI2PBase64(std::string_view s);

/** I2P base64 (padded) to bytes; throws std::runtime_error "Cannot decode Base64: \"<s>\"". */
Binary I2PBase64Decode(std::string_view s);

/** Bytes to I2P base64 (padded). */
std::string I2PBase64Encode(const Binary& bytes);

/** The ".b32.i2p" address of a destination; throws std::runtime_error when it cannot be parsed. */
CNetAddr I2PAddressFromDestination(const Binary& dest);

namespace sam {

/** Time to send one request line; also the wait step and the line timeout of Accept. */
static constexpr std::chrono::milliseconds SAM_IO_TIMEOUT{1000};
/** Time the bridge has to answer a request. */
static constexpr std::chrono::milliseconds SAM_REPLY_TIMEOUT{180000};
/** Longest reply line accepted. */
static constexpr size_t SAM_MAX_LINE{65536};
/** The only port an I2P address may carry. */
static constexpr uint16_t I2P_STREAM_PORT{0};
/** Public key, signing key and the three-byte certificate header of a destination. */
static constexpr size_t DESTINATION_BASE_SIZE{387};

/** One reply line of the bridge, split into its words. */
struct SamReply {
    /** Splits line at single spaces: the text before a word's first "=" maps to the text after it
     *  (possibly empty); a word without "=" maps to no value; the first of two equal keys wins. */
    SamReply(const std::string& request, std::string line_in);

    /** The line as received, without its terminator. */
    std::string line;
    /** The request that produced it, for messages; a session request stands as "SESSION CREATE ..."
     *  so that the private key inside it never reaches a message. */
    std::string request_text;
    std::unordered_map<std::string, std::optional<std::string>> fields;

    /** The key's value (possibly empty); throws std::runtime_error "Missing <key>= in the reply to
     *  \"<request>\"" when the key is absent or has no value. */
    std::string Value(const std::string& key) const;
};

/**
 * A SAM 3.1 session with a local I2P router's bridge. One control connection holds the session (our
 * I2P identity); every outgoing stream and every wait for an incoming one uses a fresh bridge
 * connection naming the session. A persistent session keeps its private key in a file so that the
 * address survives restarts; a transient one gets a new key, and so a new address, each time it is
 * created. Runs no thread: Connect may be called from several threads at once, while one other
 * thread calls Listen and Accept.
 */
class Session
{
public:
    /** A persistent session whose key lives at key_path. Makes no connection. `stop` must outlive
     *  the session; every blocking send and receive gives up when it is triggered. */
    Session(const fs::path& key_path, const Proxy& bridge, CThreadInterrupt* stop);
    /** A transient session. Makes no connection. */
    Session(const Proxy& bridge, CThreadInterrupt* stop);
    ~Session();

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /** Creates the session when needed and opens a bridge connection that waits for one incoming
     *  stream: sets conn.local and conn.stream. False on any failure (logged). */
    bool Listen(Connection& conn) EXCLUSIVE_LOCKS_REQUIRED(!m_lock);

    /** After a successful Listen with the same conn: waits for a peer and sets conn.remote. False on
     *  interruption or failure (logged); Listen then starts over. */
    bool Accept(Connection& conn) EXCLUSIVE_LOCKS_REQUIRED(!m_lock);

    /**
     * Opens a stream to the I2P address `to`: fills conn and returns true. On failure returns false
     * with proxy_error false when the fault lies with the destination (a port other than 0, a peer
     * that cannot be reached, a time-out towards it) and true otherwise. Never throws.
     */
    bool Connect(const CService& to, Connection& conn, bool& proxy_error) EXCLUSIVE_LOCKS_REQUIRED(!m_lock);

private:
    SamReply RequestReply(const Sock& sock, const std::string& request, bool check_result_ok) const;
    std::unique_ptr<Sock> OpenBridge() const;
    void CheckControlSock() EXCLUSIVE_LOCKS_REQUIRED(!m_lock);
    void GenerateKey(const Sock& sock) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    void GenerateAndStoreKey(const Sock& sock) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    void CreateIfNotCreatedAlready() EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    std::unique_ptr<Sock> StreamAccept() EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    void Disconnect() EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    Binary MyDestination() const EXCLUSIVE_LOCKS_REQUIRED(m_lock);

    const fs::path m_key_path;
    const Proxy m_bridge;
    CThreadInterrupt* const m_stop;
    const bool m_is_transient;

    mutable Mutex m_lock;
    /** The private key as the bridge made it: the destination, then the key material. */
    Binary m_key GUARDED_BY(m_lock);
    /** The connection that holds the session; null when there is none. */
    std::unique_ptr<Sock> m_control GUARDED_BY(m_lock);
    CService m_local_addr GUARDED_BY(m_lock);
    /** Empty when no session exists or it was torn down. */
    std::string m_id GUARDED_BY(m_lock);
};

} // namespace sam
} // namespace i2p

#endif // TARNWICK_I2P_H
