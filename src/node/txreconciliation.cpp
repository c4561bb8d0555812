// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/txreconciliation.h>

#include <crypto/common.h>
#include <hash.h>
#include <logging.h>
#include <random.h>
#include <sync.h>

#include <algorithm>
#include <unordered_map>
#include <variant>

namespace {
const std::string RECON_SALT_TAG{"Tx Relay Salting"};
} // namespace

// Only the salts are hashed; is_initiator passes straight through, so both ends share k0 and k1
// while each keeps its own role.
ReconciliationPeerState ComputeReconciliationSalt(bool is_initiator, uint64_t salt1, uint64_t salt2)
{
    // Ordered by value so that both sides derive the same salt.
    const uint64_t lo = std::min(salt1, salt2), hi = std::max(salt1, salt2);
    HashWriter writer = TaggedHash(RECON_SALT_TAG);
    // With salts 9 and 4, either end hashes 4 and then 9, whichever of the two it generated
    // itself.
    writer << lo << hi;
    const uint256 full = writer.GetSHA256();
    // Bytes 0 to 7 of the 32-byte digest become k0 and bytes 8 to 15 k1, read as little-endian so
    // that the host's byte order does not matter.
    return ReconciliationPeerState{is_initiator, ReadLE64(full.data()), ReadLE64(full.data() + 8)};
}

// An entry in m_states moves one way: PreRegisterPeer stores our salt, RegisterPeer replaces it
// with the derived state, and ForgetPeer removes it at either stage. The variant's active
// alternative is the stage, so no separate flag has to be kept in step.
class TxReconciliationTracker::Impl
{
    mutable Mutex m_txreconciliation_mutex;
    const uint32_t m_recon_version;
    /** Pre-registered peers hold our salt; registered ones their fixed state. */
    std::unordered_map<NodeId, std::variant<uint64_t, ReconciliationPeerState>> m_states
        GUARDED_BY(m_txreconciliation_mutex);

public:
    explicit Impl(uint32_t recon_version) : m_recon_version{recon_version} {}

    uint64_t PreRegisterPeer(NodeId peer_id) EXCLUSIVE_LOCKS_REQUIRED(!m_txreconciliation_mutex)
    {
        LOCK(m_txreconciliation_mutex);
        LogDebug(VLog::TXRECONCILIATION, "Pre-register peer=%d\n", peer_id);
        const uint64_t local_salt{FastRandomContext().rand64()};
        m_states.emplace(peer_id, local_salt);
        return local_salt;
    }

    ReconciliationRegisterResult RegisterPeer(NodeId peer_id, bool is_peer_inbound, uint32_t peer_recon_version,
                                              uint64_t remote_salt) EXCLUSIVE_LOCKS_REQUIRED(!m_txreconciliation_mutex)
    {
        LOCK(m_txreconciliation_mutex);
        auto it = m_states.find(peer_id);
        if (it == m_states.end()) return ReconciliationRegisterResult::NotFound;
        // Must precede the std::get below, which throws once the variant holds the final state. It
        // also keeps a repeated offer from changing the salts.
        if (std::holds_alternative<ReconciliationPeerState>(it->second)) {
            return ReconciliationRegisterResult::AlreadyRegistered;
        }
        const uint64_t local_salt = std::get<uint64_t>(it->second);
        // The lower version wins: an offer of 3 against our 1 gives 1 and goes on, an offer of 0
        // gives 0 and is refused. A refusal leaves the entry pre-registered.
        const uint32_t version = std::min(peer_recon_version, m_recon_version);
        if (version < 1) return ReconciliationRegisterResult::ProtocolViolation;
        LogDebug(VLog::TXRECONCILIATION, "Register peer=%d (inbound=%i)\n", peer_id, is_peer_inbound);
        // We initiate only towards outbound peers. The assignment drops our own salt, which has
        // served its purpose once it is hashed in.
        it->second = ComputeReconciliationSalt(!is_peer_inbound, local_salt, remote_salt);
        return ReconciliationRegisterResult::Success;
    }

    void ForgetPeer(NodeId peer_id) EXCLUSIVE_LOCKS_REQUIRED(!m_txreconciliation_mutex)
    {
        LOCK(m_txreconciliation_mutex);
        if (m_states.erase(peer_id)) {
            LogDebug(VLog::TXRECONCILIATION, "Forget txreconciliation state of peer=%d\n", peer_id);
        }
    }

    std::optional<ReconciliationPeerState> GetPeerState(NodeId peer_id) const EXCLUSIVE_LOCKS_REQUIRED(!m_txreconciliation_mutex)
    {
        LOCK(m_txreconciliation_mutex);
        auto it = m_states.find(peer_id);
        if (it == m_states.end()) return std::nullopt;
        // Hands out a copy, since a pointer into the map would be unprotected after the lock is
        // released. A peer that is only pre-registered gives nullopt, just like an unknown one.
        if (const auto* state = std::get_if<ReconciliationPeerState>(&it->second)) return *state;
        return std::nullopt;
    }
};

TxReconciliationTracker::TxReconciliationTracker(uint32_t recon_version) : m_impl{std::make_unique<Impl>(recon_version)} {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
TxReconciliationTracker::~TxReconciliationTracker() = default;

uint64_t TxReconciliationTracker::PreRegisterPeer(NodeId peer_id) { return m_impl->PreRegisterPeer(peer_id); }
ReconciliationRegisterResult TxReconciliationTracker::RegisterPeer(NodeId peer_id, bool is_peer_inbound,
                                                                   uint32_t peer_recon_version, uint64_t remote_salt)
{
    return m_impl->RegisterPeer(peer_id, is_peer_inbound, peer_recon_version, remote_salt);
}
void TxReconciliationTracker::ForgetPeer(NodeId peer_id) { m_impl->ForgetPeer(peer_id); }
bool TxReconciliationTracker::IsRegistered(NodeId peer_id) const { return m_impl->GetPeerState(peer_id).has_value(); }
std::optional<ReconciliationPeerState> TxReconciliationTracker::GetPeerState(NodeId peer_id) const
{
    return m_impl->GetPeerState(peer_id);
}
