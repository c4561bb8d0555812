// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <test/util/net.h>

#include <cerrno>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Lets tests reach into a connection manager and its peers, and play the remote end of a
// connection over real sockets. The accessors that touch mutex-guarded state take the same mutex
// as the normal code, and they return copies or plain values, so no lock outlives the call. For
// traffic, a socket pair is made first, then the handshake helper pumps bytes both ways through it
// until both transports report V3 and fall silent. After that, messages can be framed with the
// peer's transport and written to its end of the pair.
void ConnmanTestAccess::AddNode(CConnman& connman, CNode& node)
{
    node.AddRef();
    LOCK(connman.m_nodes_mutex);
    connman.m_nodes.push_back(&node);
    if (node.IsManualOrFullOutboundConn() && !node.m_is_stale_outbound) {
        ++connman.m_network_conn_counts[node.m_addr.GetNetwork()];
    }
}

std::vector<CNode*> ConnmanTestAccess::Nodes(CConnman& connman)
{
    LOCK(connman.m_nodes_mutex);
    // Only the pointers are copied and no reference is added, so the caller must know that the
    // nodes outlive the returned vector.
    return connman.m_nodes;
}

int ConnmanTestAccess::NetworkCount(CConnman& connman, Network net)
{
    LOCK(connman.m_nodes_mutex);
    return connman.m_network_conn_counts[net];
}

std::vector<AddedNodeSpec> ConnmanTestAccess::AddedNodes(CConnman& connman)
{
    LOCK(connman.m_added_nodes_mutex);
    return connman.m_added_node_params;
}

ConnmanTestAccess::Slots ConnmanTestAccess::GetSlots(const CConnman& connman)
{
    return {connman.m_max_outbound_full_relay, connman.m_max_outbound_block_relay, connman.m_max_automatic_outbound,
            connman.m_max_inbound, connman.m_max_addnode, connman.m_max_feeler};
}

bool ConnmanTestAccess::HasI2PSession(CNode& node)
{
    LOCK(node.m_sock_mutex);
    return node.m_i2p_sam_session != nullptr;
}

void ConnmanTestAccess::SetI2PSession(CNode& node, std::unique_ptr<i2p::sam::Session> session)
{
    LOCK(node.m_sock_mutex);
    node.m_i2p_sam_session = std::move(session);
}

void ConnmanTestAccess::StopThreads(CConnman& connman)
{
    {
        // The flag changes under the mutex that goes with m_msgproc_cond, so a handler that has
        // just checked it and is about to wait can't miss the notification. Both interrupts are
        // raised before JoinThreads, which would otherwise wait for loops that were never told to
        // end.
        LOCK(connman.m_msgproc_mutex);
        connman.m_interrupt_msgproc = true;
    }
    connman.m_msgproc_cond.notify_all();
    connman.m_interrupt_net.Trigger();
    connman.JoinThreads();
}

std::pair<size_t, bool> ConnmanTestAccess::SocketSendData(CConnman& connman, CNode& node)
{
    LOCK(node.m_send_mutex);
    return connman.SocketSendData(node);
}

size_t ConnmanTestAccess::SendQueueSize(CNode& node)
{
    LOCK(node.m_send_mutex);
    return node.m_send_queue.size();
}

std::string ConnmanTestAccess::SendQueueFrontType(CNode& node)
{
    LOCK(node.m_send_mutex);
    // Calling front() on an empty queue is undefined, so an empty queue reads as an empty type.
    return node.m_send_queue.empty() ? std::string{} : node.m_send_queue.front().m_type;
}

size_t ConnmanTestAccess::SendMemoryUsage(CNode& node)
{
    LOCK(node.m_send_mutex);
    return node.m_send_memusage;
}

size_t ConnmanTestAccess::ProcessQueueSize(CNode& node)
{
    LOCK(node.m_process_queue_mutex);
    return node.m_process_queue_size;
}

uint64_t ConnmanTestAccess::SentBytesOfType(CNode& node, const std::string& type)
{
    LOCK(node.m_send_mutex);
    // Looks up with find, since operator[] would insert an entry for a type that was never sent
    // and so change the peer being observed.
    const auto it{node.mapSendBytesPerMsgType.find(type)};
    return it == node.mapSendBytesPerMsgType.end() ? 0 : it->second;
}

void TestNetEvents::FinalizeNode(const CNode& node)
{
    LOCK(m_mutex);
    // A new id starts at zero, so one finalization reads 1 and a repeated one shows up as 2.
    ++m_finalized[node.GetId()];
}

std::map<NodeId, int> TestNetEvents::Finalized() const
{
    LOCK(m_mutex);
    return m_finalized;
}

TestSocketPair MakeTestSocketPair()
{
    int fds[2];
    // Without SOCK_NONBLOCK both ends block, which the send and receive helpers rely on: they
    // treat EAGAIN like any other failure and throw.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair failed");
    return {std::make_shared<Sock>(fds[0]), std::make_unique<Sock>(fds[1])};
}

void TestSendAll(const Sock& sock, std::span<const uint8_t> bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; the default SIGPIPE
        // would kill the whole test process.
        const ssize_t n{sock.Send(bytes.data(), bytes.size(), MSG_NOSIGNAL)};
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("send failed");
        // A send may take only part of the data: if 600 of 1000 bytes go out, the next pass offers
        // the remaining 400.
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
}

std::vector<uint8_t> TestRecvExactly(const Sock& sock, size_t n)
{
    std::vector<uint8_t> out(n);
    size_t got{0};
    while (got < n) {
        const ssize_t r{sock.Recv(out.data() + got, n - got, 0)};
        if (r < 0 && errno == EINTR) continue;
        // Zero means the other side closed before n bytes came, so a short result is never
        // returned. With n at 0 the loop is skipped and the socket isn't touched.
        if (r <= 0) throw std::runtime_error("recv failed");
        got += static_cast<size_t>(r);
    }
    return out;
}

namespace {
/** Moves what the sending transport has ready through the socket pair; the bytes received. */
std::vector<uint8_t> TestMoveBytes(Transport& from, const Sock& from_sock, const Sock& to_sock)
{
    const auto [bytes, more, type]{from.GetBytesToSend(/*have_next_message=*/false)};
    if (bytes.empty()) return {};
    // The size is kept because the view may no longer be valid once MarkBytesSent has moved the
    // transport on. One thread writes the whole batch before reading it back, so a batch has to
    // fit in the socket buffers.
    const size_t n{bytes.size()};
    TestSendAll(from_sock, bytes);
    from.MarkBytesSent(n);
    return TestRecvExactly(to_sock, n);
}
} // namespace

bool TestCompleteHandshake(CNode& node, Transport& peer, const TestSocketPair& socks)
{
    // The bound turns a stalled handshake into false instead of an endless loop. Either side may
    // speak first, as an empty batch in one direction is simply passed over.
    for (int round = 0; round < 16; ++round) {
        const std::vector<uint8_t> to_node{TestMoveBytes(peer, *socks.peer_side, *socks.node_side)};
        if (!to_node.empty()) {
            bool complete{false};
            if (!node.ReceiveMsgBytes(to_node, complete)) return false;
        }
        const std::vector<uint8_t> to_peer{TestMoveBytes(*node.m_transport, *socks.node_side, *socks.peer_side)};
        std::span<const uint8_t> view{to_peer};
        while (!view.empty()) {
            // ReceivedBytes shortens the view by what it consumed, so one batch may need several
            // calls.
            if (!peer.ReceivedBytes(view)) return false;
        }
        // Reporting V3 isn't enough while bytes are still moving. If round 3 carries the last
        // bytes, round 4 finds both directions empty and returns true, so the final bytes must
        // have moved by the fifteenth round.
        if (to_node.empty() && to_peer.empty() &&
            node.m_transport->GetInfo().transport_type == TransportProtocolType::V3 &&
            peer.GetInfo().transport_type == TransportProtocolType::V3) {
            return true;
        }
    }
    return false;
}

std::vector<uint8_t> TestMessageBytes(Transport& peer, const std::string& type, std::vector<uint8_t> payload)
{
    CSerializedNetMsg msg;
    msg.m_type = type;
    msg.data = std::move(payload);
    if (!peer.SetMessageToSend(msg)) throw std::runtime_error("message not taken");
    std::vector<uint8_t> out;
    while (true) {
        // The transport may hand out a message in several pieces. Each must be marked sent before
        // the next is offered, and an empty piece ends the message.
        const auto [bytes, more, msg_type]{peer.GetBytesToSend(/*have_next_message=*/false)};
        if (bytes.empty()) break;
        out.insert(out.end(), bytes.begin(), bytes.end());
        peer.MarkBytesSent(bytes.size());
    }
    return out;
}

size_t ConnmanTestAccess::UnusedI2PSessions(CConnman& connman)
{
    LOCK(connman.m_unused_i2p_sessions_mutex);
    return connman.m_unused_i2p_sessions.size();
}

TestBacklogListener::TestBacklogListener(const std::string& ip, uint16_t port)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets a fixed port be bound again while old connections on it are still in
    // TIME_WAIT.
    const int one{1};
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    addr.sin_port = htons(port);
    // A failed bind or listen doesn't throw; it only leaves m_ok false, so tests check Ok() before
    // using the port.
    m_ok = ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(m_fd, 128) == 0;
    // With port 0 the system picks one during bind, so the address is read back to learn the
    // actual port.
    socklen_t len{sizeof(addr)};
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
}

TestBacklogListener::~TestBacklogListener() { ::close(m_fd); }
