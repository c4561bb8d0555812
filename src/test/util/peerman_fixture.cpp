// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <test/util/peerman_fixture.h>

#include <netaddress.h>
#include <netbase.h>
#include <sync.h>
#include <gtest/gtest.h>
#include <test/util/net.h>
#include <util/time.h>

#include <mutex>
#include <utility>

// Runs a peer manager against a connection manager whose peers are added by hand, and records what
// it sends. CreatePeerman builds and links the two managers, AddPeer registers peers, and Receive,
// Process and Send then drive the message code on the calling thread under g_msg_processing_mutex.
// Sent messages land in a process-wide list through a capture hook, from which the Sent functions
// pick those for one peer's address. The hook and the address-logging flag are globals, saved on
// construction and put back on destruction.
PeermanFixture::PeermanFixture(std::vector<VLog::LogFlags> categories)
    : PeermanFixture(m_own_connman, m_own_peerman, std::move(categories))
{
}

// The managers live in the caller's pointers, held here by reference, so a test can keep them in
// slots that other code also reads. The slots must outlive the fixture, whose destructor resets
// them.
PeermanFixture::PeermanFixture(std::unique_ptr<CConnman>& connman_slot, std::unique_ptr<PeerManager>& peerman_slot,
                               std::vector<VLog::LogFlags> categories)
    : m_connman{connman_slot},
      m_peerman{peerman_slot},
      m_categories{std::move(categories)},
      m_saved_log_ips{g_log_ips},
      m_saved_capture{CConnman::CaptureMessage}
{
    for (const auto category : m_categories) GetLogger().EnableCategory(category);
    g_log_ips = false;
    CConnman::CaptureMessage = StartSentMessageCapture();
    // The list is shared by the whole process, so messages captured for an earlier fixture could
    // otherwise appear as this one's.
    ClearSent();
}

PeermanFixture::~PeermanFixture()
{
    // The managers are torn down while the capture hook and log settings are still in place; only
    // then are the globals restored.
    Release();
    CConnman::CaptureMessage = m_saved_capture;
    for (const auto category : m_categories) GetLogger().DisableCategory(category);
    g_log_ips = m_saved_log_ips;
}

void PeermanFixture::CreatePeerman(ChainstateManager& chainman, CTxMemPool& pool, const CChainParams& params,
                                   PeermanFixtureOptions opts)
{
    // Clearing first allows repeated calls within one test. Captured messages are kept across
    // calls until ClearSent.
    Reset();
    m_connman = std::make_unique<CConnman>(opts.seed0, opts.seed1, m_addrman, m_netgroup, params);
    // Set after the options are taken, so it overrides whatever the caller chose.
    opts.peerman.deterministic_rng = true;
    m_peerman = PeerManager::Create(*m_connman, m_addrman, m_banman.get(), chainman, pool, m_warnings, opts.peerman);
    CConnman::Options copts;
    // A raw pointer without ownership, so the peer manager has to exist before Init. Init is
    // called but not Start, which leaves the test to drive each step.
    copts.m_msgproc = m_peerman.get();
    copts.m_max_automatic_connections = opts.max_connections;
    copts.m_peer_connect_timeout = opts.peer_connect_timeout;
    copts.m_send_buffer_max_size = opts.send_buffer_max_size;
    copts.m_capture_messages = opts.capture_messages;
    copts.m_max_outbound_limit = opts.max_outbound_limit;
    m_connman->Init(copts);
}

void PeermanFixture::Reset()
{
    // The connection manager goes first because it holds that raw pointer to the peer manager and
    // may still call it while shutting down.
    m_connman.reset();
    m_peerman.reset();
    // A destroyed manager triggers the process-wide proxy interrupt; later tests need it clear.
    g_proxy_interrupt.Reset();
}

void PeermanFixture::Release()
{
    Reset();
    // The peer manager was given a raw pointer to the ban manager, so this one goes last. A
    // CreatePeerman after Release passes a null ban manager.
    m_banman.reset();
}

CNode& PeermanFixture::AddPeer(NodeId id, ConnectionType type, const CAddress& addr, uint64_t local_nonce,
                               PeermanPeerOptions opts)
{
    CNodeOptions node_opts;
    node_opts.permission_flags = opts.perms;
    CNode* node{new CNode(id, std::move(opts.sock), addr, 0, local_nonce, CService{}, "", type, opts.inbound_onion,
                          opts.network_key, std::move(node_opts))};
    if (type != ConnectionType::INBOUND && type != ConnectionType::MANUAL) {
        // Automatic outbound peers try for a slot as real ones do. With try_only, a full semaphore
        // leaves the grant empty instead of blocking the test.
        node->m_outbound_grant = CSemaphoreGrant{m_sem, /*try_only=*/true};
    }
    ConnmanTestAccess::AddNode(*m_connman, *node);
    m_peerman->RegisterPeer(*node, opts.our_services);
    return *node;
}

DataStream PeermanFixture::VersionPayload(const PeermanVersionFields& fields)
{
    DataStream s;
    // The stream carries no field names, so order and integer widths are the format. Both address
    // records are filler: zero services and an empty address.
    s << fields.version << fields.services << GetTime() << uint64_t{0} << CNetAddr::V1(CService{}) << uint64_t{0}
      << CNetAddr::V1(CService{}) << fields.nonce << fields.user_agent << fields.height << fields.relay;
    return s;
}

void PeermanFixture::Receive(CNode& node, const std::string& type, DataStream payload,
                             std::optional<std::chrono::microseconds> time)
{
    LOCK(g_msg_processing_mutex);
    // Hands the payload straight to the handler, skipping the transport and the peer's receive
    // queue, which Process goes through instead.
    m_peerman->ProcessMessage(node, type, payload, time.value_or(GetTime<std::chrono::microseconds>()), m_interrupt);
}

bool PeermanFixture::Send(CNode& node)
{
    LOCK(g_msg_processing_mutex);
    return m_peerman->SendMessages(&node);
}

bool PeermanFixture::Process(CNode& node)
{
    LOCK(g_msg_processing_mutex);
    return m_peerman->ProcessMessages(&node, m_interrupt);
}

void PeermanFixture::ClearSent()
{
    std::lock_guard<std::mutex> lock{SentMessages().mutex};
    SentMessages().messages.clear();
}

std::vector<CapturedSentMessage> PeermanFixture::Sent(const CNode& node)
{
    std::lock_guard<std::mutex> lock{SentMessages().mutex};
    std::vector<CapturedSentMessage> out;
    for (const auto& msg : SentMessages().messages) {
        // Messages are matched by address and port, not by id, so peers in one test need distinct
        // addresses or they see each other's messages.
        if (msg.addr == node.m_addr.ToStringWithPort()) out.push_back(msg);
    }
    return out;
}

std::vector<CapturedSentMessage> PeermanFixture::Sent(const CNode& node, const std::string& type)
{
    std::lock_guard<std::mutex> lock{SentMessages().mutex};
    std::vector<CapturedSentMessage> out;
    for (const auto& msg : SentMessages().messages) {
        if (msg.addr == node.m_addr.ToStringWithPort() && msg.type == type) out.push_back(msg);
    }
    return out;
}

std::vector<std::string> PeermanFixture::SentTypes(const CNode& node)
{
    std::vector<std::string> types;
    // Sent locks the list and returns a copy. The mutex isn't recursive, so it must not be held
    // here.
    for (const auto& msg : Sent(node)) types.push_back(msg.type);
    return types;
}

PeerSyncStats PeermanFixture::Stats(const CNode& node)
{
    PeerSyncStats stats;
    // An unknown peer fails the test but doesn't stop it; the caller then gets default stats, and
    // Score reads from those.
    EXPECT_TRUE(m_peerman->CopyNodeStats(node.GetId(), stats));
    return stats;
}

int PeermanFixture::Score(const CNode& node) { return Stats(node).m_misbehavior_score; }

void PeermanFixture::Remove(CNode& node)
{
    // DisconnectNodes isn't told which peer to drop, so the flag has to be set first. The node may
    // be gone afterwards, so the caller's reference shouldn't be used again.
    node.m_disconnect = true;
    m_connman->DisconnectNodes();
}
