// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/eviction.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

/** Strictly better than every EvictionWeak candidate under every fixed protection: 28 of them absorb
 *  the 4 + 8 + 4 + 8 + 4 fixed protections exactly. */
NodeEvictionCandidate EvictionStrong(NodeId id)
{
    NodeEvictionCandidate c;
    c.id = id;
    // Strong peers connect at 2000 to 2027, later than the weak ones (100 to 600), so age would
    // not save them; the other fields must.
    c.m_connect_time = 1'000 + id;
    c.m_best_ping = 10 + id;
    c.m_last_novel_block_time = 50'000 + id;
    c.m_last_novel_tx_time = 50'000 + id;
    c.m_wanted_services = true;
    c.m_tx_relay = false;
    c.m_keyed_netgroup = 1'000'000 + static_cast<uint64_t>(id);
    c.m_net = NET_IPV4;
    return c;
}

std::vector<NodeEvictionCandidate> EvictionStrongSet()
{
    std::vector<NodeEvictionCandidate> out;
    // Exactly 28 peers, with ids clear of weak ids such as 1 to 4 and 101 to 104. The noban test
    // erases the same number by position, so both counts must change together.
    for (NodeId id = 1000; id < 1028; ++id) out.push_back(EvictionStrong(id));
    return out;
}

// Age and netgroup are parameters because they decide between the peers left after the fixed
// protections. The novel block and tx times keep the type's defaults.
NodeEvictionCandidate EvictionWeak(NodeId id, int64_t connect_time, uint64_t netgroup)
{
    NodeEvictionCandidate c;
    c.id = id;
    c.m_connect_time = connect_time;
    c.m_best_ping = 1'000'000 + id;
    c.m_wanted_services = false;
    c.m_tx_relay = true;
    c.m_keyed_netgroup = netgroup;
    c.m_net = NET_IPV4;
    return c;
}

std::set<NodeId> EvictionIds(const std::vector<NodeEvictionCandidate>& candidates)
{
    std::set<NodeId> out;
    for (const auto& c : candidates) out.insert(c.id);
    return out;
}

} // namespace

// The 28 strong peers are absorbed, one of the two left is kept for its age and the other is
// chosen. Swapping connect times 100 and 200 between the ids shows that age decides, not id or
// position.
TEST(EvictionTest, TwoLeftAfterFixedProtectionsEvictsTheYounger)
{
    for (const bool first_is_older : {true, false}) {
        auto candidates{EvictionStrongSet()};
        candidates.push_back(EvictionWeak(1, first_is_older ? 100 : 200, 1));
        candidates.push_back(EvictionWeak(2, first_is_older ? 200 : 100, 2));
        EXPECT_EQ(SelectNodeToEvict(candidates, false), first_is_older ? NodeId{2} : NodeId{1});
    }
}

TEST(EvictionTest, NobanAndOutboundNeverChosenEvenForced)
{
    auto candidates{EvictionStrongSet()};
    NodeEvictionCandidate noban{EvictionWeak(1, 500, 1)};
    noban.m_has_noban = true;
    candidates.push_back(noban);
    for (ConnectionType type : {ConnectionType::OUTBOUND_FULL_RELAY, ConnectionType::MANUAL, ConnectionType::FEELER,
                                ConnectionType::BLOCK_RELAY_ONLY, ConnectionType::ADDR_FETCH}) {
        // Being the youngest weak peers here and sharing one netgroup, these would be the natural
        // choice if the connection type did not count.
        NodeEvictionCandidate out{EvictionWeak(10 + static_cast<NodeId>(type), 600, 2)};
        out.m_connection_type = type;
        candidates.push_back(out);
    }
    EXPECT_EQ(SelectNodeToEvict(candidates, false), std::nullopt);

    const std::set<NodeId> strong{EvictionIds(EvictionStrongSet())};
    std::set<NodeId> seen;
    // Forced selection must fall back on the strong peers. A random pick among them will
    // practically never repeat one id forty times, while a fixed choice would leave a single entry
    // in seen.
    for (int i = 0; i < 40; ++i) {
        const auto chosen{SelectNodeToEvict(candidates, true)};
        ASSERT_TRUE(chosen.has_value());
        EXPECT_TRUE(strong.contains(*chosen)) << *chosen;
        seen.insert(*chosen);
    }
    // The fallback is drawn, not fixed.
    EXPECT_GT(seen.size(), 1U);

    // Only noban and outbound peers: nothing, forced or not.
    candidates.erase(candidates.begin(), candidates.begin() + 28);
    // The erase above works by position: it needs the strong set pushed first and the vector left
    // in that order by the earlier calls.
    EXPECT_EQ(SelectNodeToEvict(candidates, false), std::nullopt);
    EXPECT_EQ(SelectNodeToEvict(candidates, true), std::nullopt);
    EXPECT_EQ(SelectNodeToEvict({}, true), std::nullopt);
}

TEST(EvictionTest, LargestGroupLosesItsYoungestAndEvictFirstWins)
{
    struct Case {
        const char* name;
        // (id, connect time, group, evict first) of the weak peers; 4 old ones are added and protected.
        std::vector<std::tuple<NodeId, int64_t, uint64_t, bool>> young;
        NodeId expected;
    };
    // In the first case group 7 has three members and loses its youngest, peer 2 at 210, although
    // peer 4 at 230 is younger overall. Between equal groups the one holding the youngest peer is
    // taken. An evict-first flag narrows the choice before groups are compared: in the last case
    // peers 1 and 3 remain, one per group, and 3 is chosen, 205 being later than 200.
    const std::vector<Case> cases{
        {"largest group", {{1, 200, 7, false}, {2, 210, 7, false}, {3, 205, 7, false}, {4, 230, 8, false}}, 2},
        {"equal groups, B youngest", {{1, 200, 7, false}, {2, 210, 7, false}, {3, 205, 8, false}, {4, 220, 8, false}}, 4},
        {"equal groups, A youngest", {{1, 200, 7, false}, {2, 230, 7, false}, {3, 205, 8, false}, {4, 220, 8, false}}, 2},
        {"evict first in small group", {{1, 200, 7, false}, {2, 210, 7, false}, {3, 205, 7, false}, {4, 230, 8, true}}, 4},
        {"evict first, two groups", {{1, 200, 7, true}, {2, 210, 7, false}, {3, 205, 8, true}, {4, 230, 8, false}}, 3},
    };
    for (const Case& tc : cases) {
        auto candidates{EvictionStrongSet()};
        // Connect times 101 to 104 precede those of the table, which start at 200, so these four
        // use up the age protection. Their groups have one member each and never become the
        // largest.
        for (NodeId id = 101; id <= 104; ++id) candidates.push_back(EvictionWeak(id, id, 50 + static_cast<uint64_t>(id)));
        for (const auto& [id, time, group, evict_first] : tc.young) {
            NodeEvictionCandidate c{EvictionWeak(id, time, group)};
            c.m_evict_first = evict_first;
            candidates.push_back(c);
        }
        EXPECT_EQ(SelectNodeToEvict(candidates, false), tc.expected) << tc.name;
    }
}

TEST(EvictionTest, RatioProtectionShares)
{
    struct Peer {
        NodeId id;
        Network net;
        bool local;
    };
    struct Case {
        const char* name;
        int count;                       // ids 1..count, connect time = id, IPv4 unless listed
        std::vector<Peer> special;
        std::set<NodeId> remaining;
    };
    // Half the peers, rounded down, are protected, and up to half of that share is reserved for
    // onion, I2P, CJDNS and local peers. Of 16 peers 8 are protected, 4 of them reserved: the
    // first pass offers two slots to each of the two kinds, onion uses one (12), local takes 13
    // and 14, and the second pass gives the spare slot to 15. Peers 1 to 4 are kept for age, which
    // leaves 5 to 11 and 16.
    const std::vector<Case> cases{
        {"no disadvantaged peers", 8, {}, {5, 6, 7, 8}},
        {"onion takes the reserved quarter", 8, {{6, NET_ONION, false}, {7, NET_ONION, false}, {8, NET_ONION, false}}, {3, 4, 5, 8}},
        {"rarest kinds first, one each",
         12,
         {{9, NET_ONION, false}, {10, NET_I2P, false}, {11, NET_CJDNS, false}, {12, NET_ONION, false}},
         {4, 5, 6, 7, 8, 12}},
        {"second pass for the local peers",
         16,
         {{12, NET_ONION, false}, {13, NET_IPV4, true}, {14, NET_IPV4, true}, {15, NET_IPV4, true}, {16, NET_IPV4, true}},
         {5, 6, 7, 8, 9, 10, 11, 16}},
        {"more kinds than reserved slots: fixed order decides",
         8,
         {{5, NET_IPV4, true}, {6, NET_ONION, false}, {7, NET_I2P, false}, {8, NET_CJDNS, false}},
         {3, 4, 5, 6}},
        {"single candidate", 1, {}, {1}},
    };
    for (const Case& tc : cases) {
        std::vector<NodeEvictionCandidate> candidates;
        for (NodeId id = 1; id <= tc.count; ++id) {
            NodeEvictionCandidate c;
            c.id = id;
            c.m_connect_time = id;
            c.m_net = NET_IPV4;
            for (const Peer& p : tc.special) {
                if (p.id == id) {
                    c.m_net = p.net;
                    c.m_local_addr = p.local;
                }
            }
            candidates.push_back(c);
        }
        // The call shrinks the vector in place to the peers it does not protect, so the ids
        // compared are those still open to eviction.
        ProtectEvictionCandidatesByRatio(candidates);
        EXPECT_EQ(EvictionIds(candidates), tc.remaining) << tc.name;
    }
}

TEST(EvictionTest, RandomSetsMatchIndependentTranscription)
{
    std::ifstream in{std::string(TW_TEST_DATA_DIR) + "/eviction_cases.txt"};
    ASSERT_TRUE(in.good());
    std::string line;
    size_t rows{0};
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream row{line};
        int64_t expected;
        std::string cells;
        // Extraction stops at whitespace, so the cells of a row must hold no blanks. A negative
        // first column means that nobody is to be evicted.
        ASSERT_TRUE(row >> expected >> cells);
        std::vector<NodeEvictionCandidate> candidates;
        std::istringstream cell_stream{cells};
        std::string cell;
        while (std::getline(cell_stream, cell, ';')) {
            std::vector<std::string> f;
            std::istringstream fs{cell};
            std::string v;
            while (std::getline(fs, v, ',')) f.push_back(v);
            // Keeps the indexing below in range. An empty last field is dropped by getline and
            // therefore fails here too.
            ASSERT_EQ(f.size(), 14U) << cell;
            NodeEvictionCandidate c;
            c.id = std::stoll(f[0]);
            c.m_connect_time = std::stoll(f[1]);
            c.m_best_ping = std::stoll(f[2]);
            c.m_last_novel_block_time = std::stoll(f[3]);
            c.m_last_novel_tx_time = std::stoll(f[4]);
            c.m_wanted_services = f[5] == "1";
            c.m_tx_relay = f[6] == "1";
            c.m_bloom_loaded = f[7] == "1";
            c.m_keyed_netgroup = std::stoull(f[8]);
            c.m_evict_first = f[9] == "1";
            c.m_local_addr = f[10] == "1";
            // The data holds numeric enumerator values, so renumbering Network or ConnectionType
            // changes what the rows mean.
            c.m_net = static_cast<Network>(std::stoi(f[11]));
            c.m_has_noban = f[12] == "1";
            c.m_connection_type = static_cast<ConnectionType>(std::stoi(f[13]));
            candidates.push_back(c);
        }
        const auto got{SelectNodeToEvict(candidates, /*force=*/false)};
        if (expected < 0) {
            EXPECT_EQ(got, std::nullopt) << "row " << rows;
        } else {
            EXPECT_EQ(got, std::optional<NodeId>{expected}) << "row " << rows;
        }
        ++rows;
    }
    // Without this, a data file holding no rows would pass with nothing checked.
    EXPECT_GT(rows, 0U);
}
