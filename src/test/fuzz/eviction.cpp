// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Candidate sets built from peer-controlled values: the selection never picks a noban or outbound
// peer, only picks a listed id, and answers whenever an unprotected inbound peer must remain.

#include <test/fuzz/fuzz.h>

#include <node/eviction.h>

#include <algorithm>
#include <cstdint>
#include <vector>

TW_FUZZ_TARGET(eviction)
{
    FuzzInput input{buffer};
    const bool force{input.Bool()};
    std::vector<NodeEvictionCandidate> candidates;
    NodeId next_id{0};
    while (!input.Empty() && candidates.size() < 200) {
        NodeEvictionCandidate c;
        c.id = next_id++;
        c.m_connect_time = input.Integral<int64_t>();
        c.m_best_ping = input.Integral<int64_t>();
        c.m_last_novel_block_time = input.Integral<int64_t>();
        c.m_last_novel_tx_time = input.Integral<int64_t>();
        const uint8_t bits{input.Integral<uint8_t>()};
        c.m_wanted_services = bits & 1;
        c.m_tx_relay = bits & 2;
        c.m_bloom_loaded = bits & 4;
        c.m_evict_first = bits & 8;
        c.m_local_addr = bits & 16;
        c.m_has_noban = bits & 32;
        c.m_keyed_netgroup = input.Integral<uint8_t>();
        c.m_net = static_cast<Network>(input.Integral<uint8_t>() % NET_MAX);
        c.m_connection_type = static_cast<ConnectionType>(input.Integral<uint8_t>() % 6);
        candidates.push_back(c);
    }

    const auto eligible = [](const NodeEvictionCandidate& c) {
        return !c.m_has_noban && c.m_connection_type == ConnectionType::INBOUND;
    };
    const size_t eligible_count{static_cast<size_t>(std::count_if(candidates.begin(), candidates.end(), eligible))};
    const auto chosen{SelectNodeToEvict(candidates, force)};
    if (chosen) {
        const auto it{std::find_if(candidates.begin(), candidates.end(),
                                   [&](const NodeEvictionCandidate& c) { return c.id == *chosen; })};
        FUZZ_ASSERT(it != candidates.end());
        FUZZ_ASSERT(eligible(*it));
    }
    // At most 28 fixed protections, then half of the rest: with more eligible peers one is left.
    if (eligible_count > 28 || (force && eligible_count > 0)) FUZZ_ASSERT(chosen.has_value());
    if (eligible_count == 0) FUZZ_ASSERT(!chosen.has_value());

    std::vector<NodeEvictionCandidate> copy{candidates};
    ProtectEvictionCandidatesByRatio(copy);
    FUZZ_ASSERT(copy.size() == candidates.size() - candidates.size() / 2);
}
