// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <crypto/siphash.h>
#include <random.h>
#include <txrequest.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace {

using std::chrono::microseconds;

// Only the first byte varies, so equal n gives equal hashes and different n gives different ones.
uint256 TxReqHash(uint8_t n)
{
    uint256 h;
    h.data()[0] = n;
    h.data()[31] = 0x5a;
    return h;
}

/** Priority of an announcement in a deterministic tracker, computed independently. */
uint64_t TxReqPriority(const uint256& hash, NodeId peer, bool preferred)
{
    CSipHasher hasher(0, 0);
    hasher.WriteBytes(std::span<const unsigned char>{hash.data(), 32});
    hasher.Write(static_cast<uint64_t>(peer));
    // The shift frees the top bit for the preferred flag, so a preferred announcement outranks any
    // that is not, and the hash decides among equals. A hash of 0x8000000000000001 becomes
    // 0x4000000000000000, or 0xC000000000000000 when preferred.
    return (hasher.Finalize() >> 1) | (uint64_t{preferred} << 63);
}

// Pass the same time as in the latest RequestableFor call. The second check is about the state
// which that call leaves behind, so it does not fit after other changes or for another time.
void TxReqCheck(const TxRequestTracker& tr, microseconds now)
{
    tr.SanityCheck();
    tr.PostGetRequestableSanityCheck(now);
}

TEST(TxRequestTest, DuplicateAnnouncementChangesNothing)
{
    TxRequestTracker tr(true);
    const auto h = TxReqHash(1);
    tr.AddAnnouncement(7, GenTxid::Txid(h), false, microseconds{100});
    // An announcement is identified by peer and hash, whether the hash is a txid or a wtxid. This
    // one differs in type, preference and time, and none of these may replace the first values.
    tr.AddAnnouncement(7, GenTxid::Wtxid(h), true, microseconds{0});
    EXPECT_EQ(tr.Size(), 1u);
    EXPECT_EQ(tr.Count(7), 1u);
    // Still the first one: not ready at 50, ready (as a txid) at 100.
    EXPECT_TRUE(tr.RequestableFor(7, microseconds{50}).empty());
    auto req = tr.RequestableFor(7, microseconds{100});
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0], GenTxid::Txid(h));
    TxReqCheck(tr, microseconds{100});
}

TEST(TxRequestTest, PreferredWinsWhateverTheOrder)
{
    for (bool preferred_first : {true, false}) {
        // Preference must win whatever the salt, so random trackers are tried as well. Both
        // announcements are ready by 20, which leaves preference as the deciding factor.
        for (bool deterministic : {true, false}) {
            TxRequestTracker tr(deterministic);
            const auto h = TxReqHash(2);
            if (preferred_first) tr.AddAnnouncement(1, GenTxid::Wtxid(h), true, microseconds{10});
            tr.AddAnnouncement(2, GenTxid::Wtxid(h), false, microseconds{5});
            if (!preferred_first) tr.AddAnnouncement(1, GenTxid::Wtxid(h), true, microseconds{10});
            EXPECT_TRUE(tr.RequestableFor(2, microseconds{20}).empty());
            EXPECT_EQ(tr.RequestableFor(1, microseconds{20}).size(), 1u);
            TxReqCheck(tr, microseconds{20});
        }
    }
    // Once the non-preferred one is requested, the preferred one waits until that request ends.
    TxRequestTracker tr(true);
    const auto h = TxReqHash(3);
    tr.AddAnnouncement(2, GenTxid::Wtxid(h), false, microseconds{5});
    ASSERT_EQ(tr.RequestableFor(2, microseconds{6}).size(), 1u);
    tr.MarkRequested(2, h, microseconds{1000});
    tr.AddAnnouncement(1, GenTxid::Wtxid(h), true, microseconds{7});
    // Peer 1 is preferred and ready since 7, but a hash has at most one request in flight. It
    // stays a candidate until peer 2 responds.
    EXPECT_TRUE(tr.RequestableFor(1, microseconds{8}).empty());
    EXPECT_EQ(tr.InFlightCount(2), 1u);
    EXPECT_EQ(tr.CandidateCount(1), 1u);
    TxReqCheck(tr, microseconds{8});
    tr.MarkResponded(2, h);
    EXPECT_EQ(tr.RequestableFor(1, microseconds{9}).size(), 1u);
    TxReqCheck(tr, microseconds{9});
}

TEST(TxRequestTest, TimeoutReportsOnceAndPromotesNext)
{
    TxRequestTracker tr(true);
    const auto h = TxReqHash(4);
    tr.AddAnnouncement(1, GenTxid::Txid(h), true, microseconds{0});
    tr.AddAnnouncement(2, GenTxid::Txid(h), false, microseconds{0});
    ASSERT_EQ(tr.RequestableFor(1, microseconds{1}).size(), 1u);
    tr.MarkRequested(1, h, microseconds{60});
    std::vector<std::pair<NodeId, GenTxid>> expired;
    // One microsecond before the expiry of 60 the request still blocks peer 2. At exactly 60 it
    // has expired, and the same call both reports it and offers the hash to peer 2.
    EXPECT_TRUE(tr.RequestableFor(2, microseconds{59}, &expired).empty());
    EXPECT_TRUE(expired.empty());
    auto req = tr.RequestableFor(2, microseconds{60}, &expired);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].first, 1);
    EXPECT_EQ(expired[0].second, GenTxid::Txid(h));
    ASSERT_EQ(req.size(), 1u);
    TxReqCheck(tr, microseconds{60});
    // The vector still holds the entry from the previous call. Finding it empty shows that
    // RequestableFor clears it first and does not report an expiry twice.
    tr.RequestableFor(2, microseconds{61}, &expired);
    EXPECT_TRUE(expired.empty());
    EXPECT_EQ(tr.Count(1), 1u); // kept as completed while peer 2's announcement lives
    EXPECT_EQ(tr.CandidateCount(1), 0u);
}

TEST(TxRequestTest, RespondedDeletesWhenLast)
{
    TxRequestTracker tr(true);
    const auto h = TxReqHash(5);
    tr.AddAnnouncement(1, GenTxid::Txid(h), true, microseconds{0});
    // A response is accepted even though nothing was requested. With no unfinished announcement
    // left for the hash, its record is deleted.
    tr.MarkResponded(1, h);
    EXPECT_EQ(tr.Size(), 0u);
    EXPECT_EQ(tr.Count(1), 0u);

    tr.AddAnnouncement(1, GenTxid::Txid(h), true, microseconds{0});
    tr.AddAnnouncement(2, GenTxid::Txid(h), true, microseconds{0});
    tr.MarkResponded(1, h);
    // Peer 1's announcement is completed but kept while peer 2 may still be asked, so that peer 1
    // is not tried again for this hash.
    EXPECT_EQ(tr.Size(), 2u);
    tr.SanityCheck();
    tr.MarkResponded(2, h);
    EXPECT_EQ(tr.Size(), 0u);
    tr.SanityCheck();
}

TEST(TxRequestTest, ClockBackwardsDemotesBest)
{
    TxRequestTracker tr(true);
    const auto h = TxReqHash(6);
    tr.AddAnnouncement(1, GenTxid::Txid(h), true, microseconds{100});
    ASSERT_EQ(tr.RequestableFor(1, microseconds{100}).size(), 1u);
    // Readiness follows the time passed in, so going from 100 back to 99 makes the announcement
    // wait again.
    EXPECT_TRUE(tr.RequestableFor(1, microseconds{99}).empty());
    TxReqCheck(tr, microseconds{99});

    // With another ready candidate, that one takes over.
    tr.AddAnnouncement(2, GenTxid::Txid(h), false, microseconds{50});
    ASSERT_EQ(tr.RequestableFor(1, microseconds{100}).size(), 1u);
    EXPECT_TRUE(tr.RequestableFor(2, microseconds{100}).empty());
    // At 60 peer 1, due at 100, is no longer ready, while peer 2 has been ready since 50. The
    // choice moves to peer 2 although peer 1 is preferred.
    EXPECT_EQ(tr.RequestableFor(2, microseconds{60}).size(), 1u);
    EXPECT_TRUE(tr.RequestableFor(1, microseconds{60}).empty());
    TxReqCheck(tr, microseconds{60});
}

TEST(TxRequestTest, AnnouncementOrderNotHashOrder)
{
    TxRequestTracker tr(true);
    // The values are out of numeric order, so results sorted by hash would come back as 1, 3, 7, 9
    // and fail.
    const std::vector<uint8_t> order{9, 3, 7, 1};
    for (uint8_t n : order) tr.AddAnnouncement(4, GenTxid::Wtxid(TxReqHash(n)), false, microseconds{0});
    auto req = tr.RequestableFor(4, microseconds{0});
    ASSERT_EQ(req.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(req[i].GetHash(), TxReqHash(order[i]));
}

TEST(TxRequestTest, DropPeerEffects)
{
    TxRequestTracker tr(true);
    const auto a = TxReqHash(10), b = TxReqHash(11), c = TxReqHash(12);
    // a: only peer 1 unfinished (peer 2 completed) -> hash deleted entirely.
    tr.AddAnnouncement(1, GenTxid::Txid(a), true, microseconds{0});
    tr.AddAnnouncement(2, GenTxid::Txid(a), true, microseconds{0});
    tr.MarkResponded(2, a);
    // b: peer 1 requested, peer 3 ready -> peer 3 becomes best.
    tr.AddAnnouncement(1, GenTxid::Txid(b), true, microseconds{0});
    tr.AddAnnouncement(3, GenTxid::Txid(b), false, microseconds{0});
    tr.RequestableFor(1, microseconds{1});
    // The expiry of 100 lies far beyond the final query at 2, so peer 3 can get b only because
    // peer 1 was dropped, not through a timeout.
    tr.MarkRequested(1, b, microseconds{100});
    // c: peer 3 only.
    tr.AddAnnouncement(3, GenTxid::Txid(c), false, microseconds{0});
    tr.RequestableFor(3, microseconds{1});
    tr.DropPeer(1);
    tr.SanityCheck();
    EXPECT_EQ(tr.Count(1), 0u);
    // Peer 2 was not dropped, but its completed announcement for a was the last one left, so it
    // went with the hash.
    EXPECT_EQ(tr.Count(2), 0u);
    EXPECT_EQ(tr.Count(3), 2u);
    std::vector<NodeId> peers;
    tr.CandidatePeers(a, peers);
    EXPECT_TRUE(peers.empty());
    auto req = tr.RequestableFor(3, microseconds{2});
    EXPECT_EQ(req.size(), 2u);
    TxReqCheck(tr, microseconds{2});
}

TEST(TxRequestTest, DeterministicSaltReproducesChoice)
{
    const auto h = TxReqHash(20);
    const NodeId expected = TxReqPriority(h, 1, false) > TxReqPriority(h, 2, false) ? 1 : 2;
    for (int round = 0; round < 3; ++round) {
        TxRequestTracker tr(true);
        tr.AddAnnouncement(1, GenTxid::Txid(h), false, microseconds{0});
        tr.AddAnnouncement(2, GenTxid::Txid(h), false, microseconds{0});
        // The result is ignored. The call makes both announcements ready and lets the tracker
        // choose, whichever peer it asks about.
        tr.RequestableFor(1, microseconds{0});
        EXPECT_EQ(tr.RequestableFor(expected, microseconds{0}).size(), 1u);
        // With peers 1 and 2, 3 - expected is the other peer.
        EXPECT_TRUE(tr.RequestableFor(3 - expected, microseconds{0}).empty());
    }
}

/** A naive reference: per hash, its announcements; the chosen one derived from scratch. */
class TxReqModel
{
public:
    // DELAYED and READY are both candidates and differ only by the clock. REQUESTED means in
    // flight, and COMPLETED marks a peer that is not to be asked again for the hash.
    enum class St { DELAYED, READY, REQUESTED, COMPLETED };
    struct Ann {
        bool is_wtxid;
        bool preferred;
        // This has two meanings: the time from which the peer may be asked, and, once Requested
        // has run, the expiry of the request.
        microseconds time;
        uint64_t seq;
        St st;
    };
    // Between calls a hash is present only while it has at least one announcement that is not
    // COMPLETED. Cleanup and DropPeer keep this true.
    std::map<uint256, std::map<NodeId, Ann>> m_hashes;
    uint64_t m_seq{0};

    void Add(NodeId peer, const GenTxid& g, bool pref, microseconds t)
    {
        auto& anns = m_hashes[g.GetHash()];
        if (anns.count(peer)) return;
        // A new entry starts as DELAYED even if its time has passed, and Advance makes it READY.
        // The sequence number is used up only for entries really added.
        anns[peer] = Ann{g.IsWtxid(), pref, t, m_seq++, St::DELAYED};
    }

    // The hash must be present, because at() throws otherwise. A request in flight means no choice
    // at all, and the result is also empty when nothing is READY.
    std::optional<NodeId> Chosen(const uint256& h) const
    {
        const auto& anns = m_hashes.at(h);
        std::optional<NodeId> best;
        uint64_t best_prio = 0;
        for (const auto& [peer, a] : anns) {
            if (a.st == St::REQUESTED) return std::nullopt;
            if (a.st != St::READY) continue;
            const uint64_t p = TxReqPriority(h, peer, a.preferred);
            // The test for an empty best is needed because a priority may be zero, which would not
            // beat the starting value.
            if (!best || p > best_prio) {
                best = peer;
                best_prio = p;
            }
        }
        return best;
    }

    void Cleanup(const uint256& h)
    {
        auto it = m_hashes.find(h);
        if (it == m_hashes.end()) return;
        for (const auto& [peer, a] : it->second) {
            if (a.st != St::COMPLETED) return;
        }
        m_hashes.erase(it);
    }

    // Moves every announcement to its state at the given time, in either direction, with one
    // change at most per entry. A time equal to now counts as reached, both for becoming ready and
    // for expiring.
    std::vector<std::pair<NodeId, GenTxid>> Advance(microseconds now)
    {
        std::vector<std::pair<NodeId, GenTxid>> expired;
        std::vector<uint256> touched;
        for (auto& [h, anns] : m_hashes) {
            for (auto& [peer, a] : anns) {
                if (a.st == St::REQUESTED && a.time <= now) {
                    a.st = St::COMPLETED;
                    expired.emplace_back(peer, a.is_wtxid ? GenTxid::Wtxid(h) : GenTxid::Txid(h));
                    touched.push_back(h);
                } else if (a.st == St::DELAYED && a.time <= now) {
                    a.st = St::READY;
                } else if (a.st == St::READY && a.time > now) {
                    a.st = St::DELAYED;
                }
            }
        }
        // Erasing a hash inside the loop above would invalidate its iterator, so the affected
        // hashes are collected and cleaned up afterwards.
        for (const auto& h : touched) Cleanup(h);
        return expired;
    }

    // Reads the states as they stand, so Advance must have run for the wanted time. Results follow
    // the order of announcing, not the map's hash order.
    std::vector<GenTxid> Requestable(NodeId peer) const
    {
        std::vector<std::pair<uint64_t, GenTxid>> out;
        for (const auto& [h, anns] : m_hashes) {
            // An empty optional compares unequal to any peer, so hashes without a choice are
            // passed over.
            if (Chosen(h) == peer) {
                const Ann& a = anns.at(peer);
                out.emplace_back(a.seq, a.is_wtxid ? GenTxid::Wtxid(h) : GenTxid::Txid(h));
            }
        }
        std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        std::vector<GenTxid> ret;
        for (const auto& [s, g] : out) ret.push_back(g);
        return ret;
    }

    void Requested(NodeId peer, const uint256& h, microseconds expiry)
    {
        auto it = m_hashes.find(h);
        if (it == m_hashes.end()) return;
        auto pit = it->second.find(peer);
        if (pit == it->second.end()) return;
        // A finished or already requested announcement is left alone, so a second call cannot
        // extend the expiry.
        if (pit->second.st != St::DELAYED && pit->second.st != St::READY) return;
        // Any other request for the hash is completed first, which keeps at most one in flight.
        // After the assignment below, this loop would complete the new request too.
        for (auto& [p, a] : it->second) {
            if (a.st == St::REQUESTED) a.st = St::COMPLETED;
        }
        pit->second.st = St::REQUESTED;
        pit->second.time = expiry;
    }

    void Responded(NodeId peer, const uint256& h)
    {
        auto it = m_hashes.find(h);
        // The check comes before operator[], which would otherwise insert a default entry for an
        // unknown peer.
        if (it == m_hashes.end() || !it->second.count(peer)) return;
        it->second[peer].st = St::COMPLETED;
        Cleanup(h);
    }

    void DropHash(const uint256& h) { m_hashes.erase(h); }

    // Removing a peer can leave a hash with no entries or only completed ones, and both cases
    // delete it. Deletion waits until the walk over the outer map is done.
    void DropPeer(NodeId peer)
    {
        std::vector<uint256> hashes;
        for (auto& [h, anns] : m_hashes) {
            if (anns.erase(peer)) hashes.push_back(h);
        }
        for (const auto& h : hashes) {
            if (m_hashes[h].empty()) m_hashes.erase(h);
            else Cleanup(h);
        }
    }

    struct Counts {
        size_t total = 0, requested = 0, candidates = 0;
    };
    // Completed announcements count in the total alone, so the total can exceed requested plus
    // candidates.
    Counts CountsFor(NodeId peer) const
    {
        Counts c;
        for (const auto& [h, anns] : m_hashes) {
            auto it = anns.find(peer);
            if (it == anns.end()) continue;
            ++c.total;
            if (it->second.st == St::REQUESTED) ++c.requested;
            if (it->second.st == St::DELAYED || it->second.st == St::READY) ++c.candidates;
        }
        return c;
    }
    size_t Size() const
    {
        size_t n = 0;
        for (const auto& [h, anns] : m_hashes) n += anns.size();
        return n;
    }
};

TEST(TxRequestTest, RandomizedAgainstReference)
{
    FastRandomContext rng(true);
    for (int run = 0; run < 20; ++run) {
        TxRequestTracker tr(true);
        TxReqModel model;
        microseconds now{1000000};
        // Just 72 pairs of peer and hash over 1500 steps make duplicates, competing peers and
        // repeated requests frequent.
        constexpr int PEERS = 6, HASHES = 12;
        for (int step = 0; step < 1500; ++step) {
            const NodeId peer = rng.randrange(PEERS);
            const uint256 h = TxReqHash(static_cast<uint8_t>(rng.randrange(HASHES)));
            switch (rng.randrange(8)) {
            case 0:
            case 1: {
                const bool wtxid = rng.randbool();
                const bool pref = rng.randbool();
                // Times run from 10 before now to 29 after it, so some announcements are due at
                // once and others must wait.
                const microseconds t = now + microseconds{static_cast<int64_t>(rng.randrange(40)) - 10};
                const GenTxid g = wtxid ? GenTxid::Wtxid(h) : GenTxid::Txid(h);
                tr.AddAnnouncement(peer, g, pref, t);
                model.Add(peer, g, pref, t);
                break;
            }
            case 2: {
                // Mostly forward, sometimes backwards.
                now += microseconds{static_cast<int64_t>(rng.randrange(30)) - 8};
                std::vector<std::pair<NodeId, GenTxid>> expired;
                auto got = tr.RequestableFor(peer, now, &expired);
                // The model must advance before Requestable is asked, as RequestableFor does both
                // in one call. Expired lists are sorted because their order is not under test,
                // while the order of requestable hashes is compared as returned.
                auto want_expired = model.Advance(now);
                std::sort(expired.begin(), expired.end());
                std::sort(want_expired.begin(), want_expired.end());
                ASSERT_EQ(expired, want_expired);
                ASSERT_EQ(got, model.Requestable(peer));
                tr.PostGetRequestableSanityCheck(now);
                break;
            }
            case 3:
            case 4: {
                // The expiry may equal now, in which case the request has run out by the next
                // query even if the clock has not moved.
                const microseconds expiry = now + microseconds{static_cast<int64_t>(rng.randrange(20))};
                // The pair is random and may be unknown, completed or in flight, so this also
                // checks that both sides ignore the same calls.
                tr.MarkRequested(peer, h, expiry);
                model.Requested(peer, h, expiry);
                break;
            }
            case 5:
                tr.MarkResponded(peer, h);
                model.Responded(peer, h);
                break;
            case 6:
                // A hash is dropped in a quarter of these steps and a peer in 3/16, since the
                // second draw happens only after the first fails. Rarer drops let state build up.
                if (rng.randrange(4) == 0) {
                    tr.DropTxHash(h);
                    model.DropHash(h);
                } else if (rng.randrange(4) == 0) {
                    tr.DropPeer(peer);
                    model.DropPeer(peer);
                }
                break;
            case 7: {
                std::vector<NodeId> got;
                tr.CandidatePeers(h, got);
                std::vector<NodeId> want;
                // at() throws for a hash the model does not hold, so that case leaves an empty
                // list to compare with.
                if (model.m_hashes.count(h)) {
                    for (const auto& [p, a] : model.m_hashes.at(h)) {
                        if (a.st != TxReqModel::St::COMPLETED) want.push_back(p);
                    }
                }
                std::sort(got.begin(), got.end());
                // The expected list needs no sorting because the inner map is already ordered by
                // peer.
                ASSERT_EQ(got, want);
                break;
            }
            }
            tr.SanityCheck();
            ASSERT_EQ(tr.Size(), model.Size());
            for (NodeId p = 0; p < PEERS; ++p) {
                const auto c = model.CountsFor(p);
                ASSERT_EQ(tr.Count(p), c.total);
                ASSERT_EQ(tr.InFlightCount(p), c.requested);
                // The model may not have advanced since the clock or times changed, but waiting
                // and ready entries are both counted as candidates, so the numbers still have to
                // agree.
                ASSERT_EQ(tr.CandidateCount(p), c.candidates);
            }
        }
        // With all six peers dropped no announcement has an owner, so anything left would be a
        // leaked entry.
        for (NodeId p = 0; p < PEERS; ++p) tr.DropPeer(p);
        EXPECT_EQ(tr.Size(), 0u);
    }
}

} // namespace
