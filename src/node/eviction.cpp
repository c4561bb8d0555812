// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/eviction.h>

#include <random.h>

#include <algorithm>
#include <array>
#include <map>

// Picks an inbound peer to disconnect by elimination: SelectNodeToEvict drops peers that must not
// be evicted, protection passes then take out those worth keeping, and the victim comes from the
// rest. The orderings put the peers to keep last, because ProtectByOrder removes from the tail.
// Each pass sees just what earlier ones left, so their sequence affects the result.
bool ByKeyedNetGroup(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    return a.m_keyed_netgroup < b.m_keyed_netgroup;
}

bool ByMinPingDescending(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    return a.m_best_ping > b.m_best_ping;
}

// On equal times, transaction-relaying peers sort nearer the protected end, then peers without a
// bloom filter, then the longest connected.
bool ByLastTxTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    if (a.m_last_novel_tx_time != b.m_last_novel_tx_time) return a.m_last_novel_tx_time < b.m_last_novel_tx_time;
    if (a.m_tx_relay != b.m_tx_relay) return b.m_tx_relay;
    if (a.m_bloom_loaded != b.m_bloom_loaded) return a.m_bloom_loaded;
    return a.m_connect_time > b.m_connect_time;
}

// Peers that do not relay transactions come last, so they fill the tail that the caller's
// predicate then filters.
bool ByBlockRelayOnly(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    if (a.m_tx_relay != b.m_tx_relay) return a.m_tx_relay;
    if (a.m_last_novel_block_time != b.m_last_novel_block_time) return a.m_last_novel_block_time < b.m_last_novel_block_time;
    if (a.m_wanted_services != b.m_wanted_services) return b.m_wanted_services;
    return a.m_connect_time > b.m_connect_time;
}

bool ByLastBlockTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    if (a.m_last_novel_block_time != b.m_last_novel_block_time) return a.m_last_novel_block_time < b.m_last_novel_block_time;
    if (a.m_wanted_services != b.m_wanted_services) return b.m_wanted_services;
    return a.m_connect_time > b.m_connect_time;
}

bool ByConnectTimeDescending(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    return a.m_connect_time > b.m_connect_time;
}

// Members of the kind sort last, the longest connected at the very end. The lambda copies the kind
// because it outlives the reference.
EvictionOrder ByNetworkThenConnectTime(const ProtectedNet& kind)
{
    return [kind](const NodeEvictionCandidate& a, const NodeEvictionCandidate& b) {
        const bool a_in{kind.Contains(a)};
        const bool b_in{kind.Contains(b)};
        if (a_in != b_in) return b_in;
        return a.m_connect_time > b.m_connect_time;
    };
}

// The predicate is tested on the last k only; matches further forward stay. With 10 candidates, k
// = 4 and 3 matches in the tail, 7 remain and 3 is returned.
size_t ProtectByOrder(std::vector<NodeEvictionCandidate>& candidates, const EvictionOrder& order, size_t k,
                      const std::function<bool(const NodeEvictionCandidate&)>& predicate)
{
    std::sort(candidates.begin(), candidates.end(), order);
    const size_t size{candidates.size()};
    const auto tail{candidates.begin() + static_cast<std::ptrdiff_t>(size - std::min(k, size))};
    const auto removed_from{predicate ? std::remove_if(tail, candidates.end(), predicate) : tail};
    const size_t removed{static_cast<size_t>(candidates.end() - removed_from)};
    candidates.erase(removed_from, candidates.end());
    return removed;
}

// Protects half of the candidates, up to half of that share by network kind. Of 20, with 1 I2P and
// 3 onion peers, 10 are protected: 5 slots are reserved, the kinds use 4, and the 6
// longest-connected others follow.
void ProtectEvictionCandidatesByRatio(std::vector<NodeEvictionCandidate>& candidates)
{
    const size_t total_protect{candidates.size() / 2};
    const size_t reserved{total_protect / 2};

    std::array<ProtectedNet, 4> kinds{{
        {.local_only = false, .network = NET_CJDNS},
        {.local_only = false, .network = NET_I2P},
        {.local_only = true, .network = NET_UNROUTABLE},
        {.local_only = false, .network = NET_ONION},
    }};
    for (ProtectedNet& kind : kinds) {
        kind.count = static_cast<size_t>(std::count_if(candidates.begin(), candidates.end(),
                                                       [&](const NodeEvictionCandidate& c) { return kind.Contains(c); }));
    }
    // The rarest kind goes first; on equal counts the fixed order above decides.
    std::stable_sort(kinds.begin(), kinds.end(), [](const ProtectedNet& a, const ProtectedNet& b) { return a.count < b.count; });

    size_t protected_count{0};
    while (protected_count < reserved) {
        const size_t kinds_left{static_cast<size_t>(
            std::count_if(kinds.begin(), kinds.end(), [](const ProtectedNet& kind) { return kind.count > 0; }))};
        if (kinds_left == 0) break;
        // At least 1, since 2 slots over 3 kinds would round to 0; the check below stops once the
        // reserve is used up.
        const size_t per_kind{std::max<size_t>((reserved - protected_count) / kinds_left, 1)};
        bool progress{false};
        bool done{false};
        for (ProtectedNet& kind : kinds) {
            if (kind.count == 0) continue;
            const size_t removed{ProtectByOrder(candidates, ByNetworkThenConnectTime(kind), per_kind,
                                                [&kind](const NodeEvictionCandidate& c) { return kind.Contains(c); })};
            if (removed == 0) continue;
            progress = true;
            protected_count += removed;
            if (protected_count >= reserved) {
                done = true;
                break;
            }
            kind.count -= removed;
        }
        // A round that removes nothing must end the loop, or it would repeat for ever.
        if (done || !progress) break;
    }

    // Slots the kinds left unused go to the longest connected. This call also sorts the survivors
    // newest first, which SelectNodeToEvict relies on, even when nothing is removed.
    ProtectByOrder(candidates, ByConnectTimeDescending, total_protect - std::min(protected_count, total_protect));
}

std::optional<NodeId> SelectNodeToEvict(std::vector<NodeEvictionCandidate> candidates, bool force)
{
    std::erase_if(candidates, [](const NodeEvictionCandidate& c) { return c.m_has_noban; });
    std::erase_if(candidates, [](const NodeEvictionCandidate& c) { return c.m_connection_type != ConnectionType::INBOUND; });
    if (candidates.empty()) return std::nullopt;

    // Drawn before the protections run, since they may remove everyone; a forced call then still
    // gets a peer.
    std::optional<NodeId> fallback;
    if (force) {
        FastRandomContext rng;
        fallback = candidates[rng.randrange(candidates.size())].id;
    }

    // Each protection keeps peers an attacker finds hard to imitate: diverse network groups, low
    // latency, recent novel transactions and blocks.
    ProtectByOrder(candidates, ByKeyedNetGroup, 4);
    ProtectByOrder(candidates, ByMinPingDescending, 8);
    ProtectByOrder(candidates, ByLastTxTime, 4);
    ProtectByOrder(candidates, ByBlockRelayOnly, 8,
                   [](const NodeEvictionCandidate& c) { return !c.m_tx_relay && c.m_wanted_services; });
    ProtectByOrder(candidates, ByLastBlockTime, 4);
    ProtectEvictionCandidatesByRatio(candidates);

    if (candidates.empty()) return fallback;

    // Narrow the list only if such a peer survived; otherwise the erase would empty it.
    if (std::any_of(candidates.begin(), candidates.end(), [](const NodeEvictionCandidate& c) { return c.m_evict_first; })) {
        std::erase_if(candidates, [](const NodeEvictionCandidate& c) { return !c.m_evict_first; });
    }

    // The groups point into the candidates, so that vector must not change from here on.
    std::map<uint64_t, std::vector<const NodeEvictionCandidate*>> groups;
    const std::vector<const NodeEvictionCandidate*>* best{nullptr};
    size_t best_size{0};
    int64_t best_time{0};
    for (const NodeEvictionCandidate& c : candidates) {
        std::vector<const NodeEvictionCandidate*>& group{groups[c.m_keyed_netgroup]};
        group.push_back(&c);
        // Candidates arrive newest first, so the front is the group's most recent connection.
        const int64_t group_time{group.front()->m_connect_time};
        // The largest group wins, a tie going to the one with the newest member. With connect
        // times 90 and 50 in one group and 80 and 70 in another, the first wins and 90 is evicted.
        if (group.size() > best_size || (group.size() == best_size && group_time > best_time)) {
            best = &group;
            best_size = group.size();
            best_time = group_time;
        }
    }
    return best->front()->id;
}
