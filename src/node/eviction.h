// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_EVICTION_H
#define TARNWICK_NODE_EVICTION_H

#include <netaddress.h>
#include <node/connection_types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

using NodeId = int64_t;

/** What inbound eviction needs to know of one peer: a copy taken under the peer-list lock and then
 *  used without any lock. */
struct NodeEvictionCandidate {
    NodeId id{0};
    /** Seconds since the epoch. */
    int64_t m_connect_time{0};
    /** Microseconds; the largest value while no ping completed. */
    int64_t m_best_ping{0};
    /** Seconds; 0 when never. */
    int64_t m_last_novel_block_time{0};
    int64_t m_last_novel_tx_time{0};
    bool m_wanted_services{false};
    bool m_tx_relay{false};
    bool m_bloom_loaded{false};
    uint64_t m_keyed_netgroup{0};
    /** Discouraged when it connected. */
    bool m_evict_first{false};
    /** 0.0.0.0/8, 127.0.0.0/8 or ::1. */
    bool m_local_addr{false};
    /** Onion for a peer that came through our onion service, else the address's network class. */
    Network m_net{NET_UNROUTABLE};
    bool m_has_noban{false};
    ConnectionType m_connection_type{ConnectionType::INBOUND};
};

/** Strict weak order over candidates: least worth protecting first. */
using EvictionOrder = std::function<bool(const NodeEvictionCandidate&, const NodeEvictionCandidate&)>;

bool ByKeyedNetGroup(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b);
bool ByMinPingDescending(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b);
bool ByLastTxTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b);
bool ByBlockRelayOnly(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b);
bool ByLastBlockTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b);
bool ByConnectTimeDescending(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b);

/** A kind of disadvantaged peer kept by the ratio protection: peers with a local address, or the
 *  peers of one network. */
struct ProtectedNet {
    bool local_only{false};
    Network network{NET_UNROUTABLE};
    /** Candidates of that kind still in the list. */
    size_t count{0};

    bool Contains(const NodeEvictionCandidate& c) const { return local_only ? c.m_local_addr : c.m_net == network; }
};

/** Order that puts the members of the kind last, the longest-connected of them at the very end. */
EvictionOrder ByNetworkThenConnectTime(const ProtectedNet& kind);

/** Sorts by order, then removes (protects), among the last min(k, size) entries, those for which
 *  the predicate holds (all of them without a predicate). Returns how many were removed. */
size_t ProtectByOrder(std::vector<NodeEvictionCandidate>& candidates, const EvictionOrder& order, size_t k,
                      const std::function<bool(const NodeEvictionCandidate&)>& predicate = {});

/** Protects half of the candidates, a quarter of them reserved for local, onion, I2P and CJDNS peers
 *  (the longest-connected of each kind), the rest by connection time. */
void ProtectEvictionCandidatesByRatio(std::vector<NodeEvictionCandidate>& candidates);

/** The inbound peer to evict: the most recently connected peer of the most crowded network group
 *  among those no protection keeps. noban and outbound peers are never chosen. With force, a random
 *  inbound candidate is chosen when every one is protected. */
std::optional<NodeId> SelectNodeToEvict(std::vector<NodeEvictionCandidate> candidates, bool force);

#endif // TARNWICK_NODE_EVICTION_H
