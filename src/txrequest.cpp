// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <txrequest.h>

#include <crypto/siphash.h>
#include <random.h>
#include <util/check.h>

#include <boost/multi_index/indexed_by.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>

namespace {

/** Announcement states; the order matters for the ByTxHash index. */
enum class State : uint8_t {
    // Waits until m_time is reached; AdvanceTime then promotes it.
    CANDIDATE_DELAYED,
    // Its time has come, but another announcement of the hash is selected. It stands by as a
    // replacement.
    CANDIDATE_READY,
    // The ready announcement chosen for its hash, which RequestableFor returns to the peer.
    CANDIDATE_BEST,
    // Asked for and not yet answered; m_time now holds the expiry.
    REQUESTED,
    // Finished, but kept while other announcements of the hash are open, so that the peer cannot
    // announce it again.
    COMPLETED,
};

using SequenceNumber = uint64_t;
using Priority = uint64_t;

// The sequence takes the low 59 bits of m_bits. Bit 59 is the preferred flag, bit 60 the wtxid
// flag, and bits 61 to 63 hold the state.
constexpr uint64_t SEQ_MASK = (uint64_t{1} << 59) - 1;

/** One (peer, hash) announcement. The sequence, preferred bit, wtxid bit and state share one word. */
struct Announcement {
    const uint256 m_txhash;
    // Request time for a candidate, expiry for a request. It is part of the ByDueTime key, so
    // inside the index it may change only through modify().
    std::chrono::microseconds m_time;
    const NodeId m_peer;
    uint64_t m_bits;

    // Starts out delayed even when reqtime has already passed; the next AdvanceTime promotes it.
    Announcement(const GenTxid& gtxid, NodeId peer, bool preferred, std::chrono::microseconds reqtime, SequenceNumber seq)
        : m_txhash(gtxid.GetHash()), m_time(reqtime), m_peer(peer),
          m_bits((seq & SEQ_MASK) | (uint64_t{preferred} << 59) | (uint64_t{gtxid.IsWtxid()} << 60) |
                 (uint64_t{static_cast<uint8_t>(State::CANDIDATE_DELAYED)} << 61))
    {
    }

    SequenceNumber Seq() const { return m_bits & SEQ_MASK; }
    bool Preferred() const { return (m_bits >> 59) & 1; }
    bool IsWtxid() const { return (m_bits >> 60) & 1; }
    State GetState() const { return static_cast<State>(m_bits >> 61); }
    // Clears the three state bits before setting the new ones and leaves the rest alone. The state
    // is part of all three index keys, so an indexed element must be changed inside modify().
    void SetState(State s) { m_bits = (m_bits & ~(uint64_t{7} << 61)) | (uint64_t{static_cast<uint8_t>(s)} << 61); }

    // The three groups overlap: CANDIDATE_BEST is both selected and selectable, REQUESTED both
    // selected and waiting. COMPLETED belongs to none of them.
    bool IsSelected() const { return GetState() == State::CANDIDATE_BEST || GetState() == State::REQUESTED; }
    bool IsWaiting() const { return GetState() == State::CANDIDATE_DELAYED || GetState() == State::REQUESTED; }
    bool IsSelectable() const { return GetState() == State::CANDIDATE_READY || GetState() == State::CANDIDATE_BEST; }
    GenTxid ToGenTxid() const { return IsWtxid() ? GenTxid::Wtxid(m_txhash) : GenTxid::Txid(m_txhash); }
};

class PriorityComputer
{
    const uint64_t m_k0, m_k1;

public:
    PriorityComputer(uint64_t k0, uint64_t k1) : m_k0{k0}, m_k1{k1} {}

    Priority operator()(const uint256& txhash, NodeId peer, bool preferred) const
    {
        // The shift frees bit 63 for the preferred flag. A preferred peer thus scores at least
        // 2^63 and beats every other peer, whose score stays below that.
        const uint64_t low = CSipHasher(m_k0, m_k1)
                                 .WriteBytes(std::span<const unsigned char>{txhash.data(), 32})
                                 .Write(static_cast<uint64_t>(peer))
                                 .Finalize() >> 1;
        return low | (uint64_t{preferred} << 63);
    }
    Priority operator()(const Announcement& ann) const { return (*this)(ann.m_txhash, ann.m_peer, ann.Preferred()); }
};

struct ByPeerBest {};
using ByPeerBestView = std::tuple<NodeId, bool, const uint256&>;
// Puts a peer's CANDIDATE_BEST announcements in one run at the end of its range, where
// RequestableFor reads them. Because the bool is part of the key, finding a (peer, hash) pair in
// an unknown state takes two lookups.
struct ByPeerBestExtractor {
    using result_type = ByPeerBestView;
    result_type operator()(const Announcement& ann) const
    {
        return ByPeerBestView{ann.m_peer, ann.GetState() == State::CANDIDATE_BEST, ann.m_txhash};
    }
};

struct ByTxHash {};
using ByTxHashView = std::tuple<const uint256&, State, Priority>;
// Sorts the announcements of one hash as delayed, ready by rising priority, selected, completed.
// The strongest ready one therefore stands directly before the selected one, so promotion and
// reselection need to look at one neighbour only.
class ByTxHashExtractor
{
    const PriorityComputer& m_computer;

public:
    explicit ByTxHashExtractor(const PriorityComputer& computer) : m_computer(computer) {}
    using result_type = ByTxHashView;
    result_type operator()(const Announcement& ann) const
    {
        // Only ready announcements need ranking among themselves. The rest get 0, which saves the
        // hashing and lets a lower_bound with priority 0 find the first announcement of a given
        // state.
        const Priority prio = (ann.GetState() == State::CANDIDATE_READY) ? m_computer(ann) : 0;
        return ByTxHashView{ann.m_txhash, ann.GetState(), prio};
    }
};

// Waiting announcements sort to the front, earliest first, and selectable ones to the back, latest
// last. AdvanceTime can therefore work from the two ends; completed ones lie in between.
enum class WaitState : uint8_t { FUTURE_EVENT = 0, NO_EVENT = 1, PAST_EVENT = 2 };

WaitState GetWaitState(const Announcement& ann)
{
    if (ann.IsWaiting()) return WaitState::FUTURE_EVENT;
    if (ann.IsSelectable()) return WaitState::PAST_EVENT;
    return WaitState::NO_EVENT;
}

struct ByDueTime {};
using ByDueTimeView = std::pair<WaitState, std::chrono::microseconds>;
struct ByDueTimeExtractor {
    using result_type = ByDueTimeView;
    result_type operator()(const Announcement& ann) const { return ByDueTimeView{GetWaitState(ann), ann.m_time}; }
};

using Index = boost::multi_index_container<
    Announcement,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<boost::multi_index::tag<ByPeerBest>, ByPeerBestExtractor>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByTxHash>, ByTxHashExtractor>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByDueTime>, ByDueTimeExtractor>>>;

template <typename Tag>
using Iter = typename Index::index<Tag>::type::iterator;

// Running counts per peer, so that the count queries need not walk the index. An entry exists only
// while m_total is above zero.
struct PeerInfo {
    size_t m_total = 0;
    size_t m_completed = 0;
    size_t m_requested = 0;
    friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

// Rebuilds the counts from nothing for SanityCheck to compare. A peer without announcements gets
// no entry, which matches Erase dropping the entry at zero.
std::unordered_map<NodeId, PeerInfo> RecomputePeerInfo(const Index& index)
{
    std::unordered_map<NodeId, PeerInfo> ret;
    for (const Announcement& ann : index) {
        PeerInfo& info = ret[ann.m_peer];
        ++info.m_total;
        info.m_requested += (ann.GetState() == State::REQUESTED);
        info.m_completed += (ann.GetState() == State::COMPLETED);
    }
    return ret;
}

/** Per-hash counts for SanityCheck. */
struct TxHashTally {
    size_t m_candidate_delayed = 0;
    size_t m_candidate_ready = 0;
    size_t m_candidate_best = 0;
    size_t m_requested = 0;
    Priority m_priority_candidate_best = std::numeric_limits<Priority>::max();
    Priority m_priority_best_candidate_ready = std::numeric_limits<Priority>::min();
    std::vector<NodeId> m_peers;
};

uint64_t FreshKey()
{
    FastRandomContext rng;
    return rng.rand64();
}

} // namespace

class TxRequestTracker::Impl
{
    // Grows only when an announcement is really added, and so gives the arrival order across all
    // peers.
    SequenceNumber m_next_seq{0};
    // Must be declared before m_index: members are built in declaration order, and the ByTxHash
    // extractor keeps a reference to this object.
    const PriorityComputer m_computer;
    Index m_index;
    // Must stay in step with m_index, so elements are added, erased or given a new state only
    // through AddAnnouncement, Erase and Modify.
    std::unordered_map<NodeId, PeerInfo> m_peerinfo;

public:
    // The container takes one (extractor, comparator) tuple per index, in the order listed in
    // Index.
    explicit Impl(bool deterministic)
        : m_computer(deterministic ? 0 : FreshKey(), deterministic ? 0 : FreshKey()),
          m_index(boost::make_tuple(boost::make_tuple(ByPeerBestExtractor(), std::less<ByPeerBestView>()),
                                    boost::make_tuple(ByTxHashExtractor(m_computer), std::less<ByTxHashView>()),
                                    boost::make_tuple(ByDueTimeExtractor(), std::less<ByDueTimeView>())))
    {
    }

    void SanityCheck() const
    {
        Assert(m_peerinfo == RecomputePeerInfo(m_index));

        std::map<uint256, TxHashTally> table;
        for (const Announcement& ann : m_index) {
            TxHashTally& info = table[ann.m_txhash];
            info.m_candidate_delayed += (ann.GetState() == State::CANDIDATE_DELAYED);
            info.m_candidate_ready += (ann.GetState() == State::CANDIDATE_READY);
            info.m_candidate_best += (ann.GetState() == State::CANDIDATE_BEST);
            info.m_requested += (ann.GetState() == State::REQUESTED);
            if (ann.GetState() == State::CANDIDATE_BEST) info.m_priority_candidate_best = m_computer(ann);
            if (ann.GetState() == State::CANDIDATE_READY) {
                info.m_priority_best_candidate_ready = std::max(info.m_priority_best_candidate_ready, m_computer(ann));
            }
            info.m_peers.push_back(ann.m_peer);
        }
        for (auto& [hash, info] : table) {
            // MakeCompleted deletes a hash together with its last open announcement, so one with
            // completed announcements alone must not exist.
            Assert(info.m_candidate_delayed + info.m_candidate_ready + info.m_candidate_best + info.m_requested > 0);
            Assert(info.m_candidate_best + info.m_requested <= 1);
            if (info.m_candidate_ready > 0) {
                // A ready announcement without a selected one would be stuck, since RequestableFor
                // returns only CANDIDATE_BEST.
                Assert(info.m_candidate_best + info.m_requested == 1);
                if (info.m_candidate_best) {
                    Assert(info.m_priority_candidate_best >= info.m_priority_best_candidate_ready);
                }
            }
            std::sort(info.m_peers.begin(), info.m_peers.end());
            // The unique ByPeerBest key alone does not rule out a repeated peer, because two
            // entries could differ in the bool.
            Assert(std::adjacent_find(info.m_peers.begin(), info.m_peers.end()) == info.m_peers.end());
        }
    }

    // Holds directly after AdvanceTime with the same now. Adding an announcement whose time has
    // already passed breaks it until the next time step.
    void PostGetRequestableSanityCheck(std::chrono::microseconds now) const
    {
        for (const Announcement& ann : m_index) {
            if (ann.IsWaiting()) {
                Assert(ann.m_time > now);
            } else if (ann.IsSelectable()) {
                Assert(ann.m_time <= now);
            }
        }
    }

private:
    // Updates the counts while the element still exists and returns its successor in the Tag
    // index, so loops can delete as they go. It selects no replacement: callers either complete
    // the announcement first or delete the whole hash.
    template <typename Tag>
    Iter<Tag> Erase(Iter<Tag> it)
    {
        auto peerit = m_peerinfo.find(it->m_peer);
        peerit->second.m_completed -= it->GetState() == State::COMPLETED;
        peerit->second.m_requested -= it->GetState() == State::REQUESTED;
        if (--peerit->second.m_total == 0) m_peerinfo.erase(peerit);
        return m_index.get<Tag>().erase(it);
    }

    // Takes the old state out of the counts and adds the new one after the change. The element may
    // move in all three indexes; the iterator stays valid, but its neighbours can differ
    // afterwards.
    template <typename Tag>
    void Modify(Iter<Tag> it, State new_state)
    {
        auto peerit = m_peerinfo.find(it->m_peer);
        peerit->second.m_completed -= it->GetState() == State::COMPLETED;
        peerit->second.m_requested -= it->GetState() == State::REQUESTED;
        m_index.get<Tag>().modify(it, [new_state](Announcement& ann) { ann.SetState(new_state); });
        peerit->second.m_completed += it->GetState() == State::COMPLETED;
        peerit->second.m_requested += it->GetState() == State::REQUESTED;
    }

    void PromoteCandidateReady(Iter<ByTxHash> it)
    {
        Assert(it != m_index.get<ByTxHash>().end());
        Assert(it->GetState() == State::CANDIDATE_DELAYED);
        Modify<ByTxHash>(it, State::CANDIDATE_READY);
        // Now that it is sorted among the ready ones, the successor decides. If none of this hash
        // is open after it, no selected one exists and it takes the slot. If a REQUESTED or
        // stronger ready one follows, it stays ready.
        auto it_next = std::next(it);
        if (it_next == m_index.get<ByTxHash>().end() || it_next->m_txhash != it->m_txhash ||
            it_next->GetState() == State::COMPLETED) {
            Modify<ByTxHash>(it, State::CANDIDATE_BEST);
        } else if (it_next->GetState() == State::CANDIDATE_BEST) {
            const Priority priority_old = m_computer(*it_next);
            const Priority priority_new = m_computer(*it);
            // On a tie the current best stays. A preferred newcomer displaces a best that is not
            // preferred, whatever their hashes. Demoting first avoids two selected announcements
            // at once.
            if (priority_new > priority_old) {
                Modify<ByTxHash>(it_next, State::CANDIDATE_READY);
                Modify<ByTxHash>(it, State::CANDIDATE_BEST);
            }
        }
    }

    void ChangeAndReselect(Iter<ByTxHash> it, State new_state)
    {
        Assert(new_state == State::COMPLETED || new_state == State::CANDIDATE_DELAYED);
        Assert(it != m_index.get<ByTxHash>().end());
        // The slot passes to the strongest ready announcement, which stands directly before the
        // selected one. With A and B ready and C requested, in that order, completing C makes B
        // the best. This comes before the state change, which would move C away from B.
        if (it->IsSelected() && it != m_index.get<ByTxHash>().begin()) {
            auto it_prev = std::prev(it);
            if (it_prev->m_txhash == it->m_txhash && it_prev->GetState() == State::CANDIDATE_READY) {
                Modify<ByTxHash>(it_prev, State::CANDIDATE_BEST);
            }
        }
        Modify<ByTxHash>(it, new_state);
    }

    bool IsOnlyNonCompleted(Iter<ByTxHash> it)
    {
        Assert(it != m_index.get<ByTxHash>().end());
        Assert(it->GetState() != State::COMPLETED);
        // Completed announcements sort last, so anything of this hash before an open one is open
        // too. The successor, in contrast, needs its state checked.
        if (it != m_index.get<ByTxHash>().begin() && std::prev(it)->m_txhash == it->m_txhash) return false;
        if (std::next(it) != m_index.get<ByTxHash>().end() && std::next(it)->m_txhash == it->m_txhash &&
            std::next(it)->GetState() != State::COMPLETED) {
            return false;
        }
        return true;
    }

    /** Returns whether the announcement still exists. */
    bool MakeCompleted(Iter<ByTxHash> it)
    {
        Assert(it != m_index.get<ByTxHash>().end());
        if (it->GetState() == State::COMPLETED) return true;
        if (IsOnlyNonCompleted(it)) {
            // A copy, because the loop's first pass destroys the element it is read from.
            const uint256 txhash = it->m_txhash;
            // Nothing of this hash stands before the iterator here, so going forward reaches all
            // of its announcements.
            do {
                it = Erase<ByTxHash>(it);
            } while (it != m_index.get<ByTxHash>().end() && it->m_txhash == txhash);
            return false;
        }
        ChangeAndReselect(it, State::COMPLETED);
        return true;
    }

    void AdvanceTime(std::chrono::microseconds now, std::vector<std::pair<NodeId, GenTxid>>* expired)
    {
        if (expired) expired->clear();
        // Each pass changes or removes the front element, so begin() is fetched afresh. An expired
        // request hands its slot on through MakeCompleted.
        while (!m_index.empty()) {
            auto it = m_index.get<ByDueTime>().begin();
            if (it->GetState() == State::CANDIDATE_DELAYED && it->m_time <= now) {
                PromoteCandidateReady(m_index.project<ByTxHash>(it));
            } else if (it->GetState() == State::REQUESTED && it->m_time <= now) {
                // Has to come before MakeCompleted, which may delete the element.
                if (expired) expired->emplace_back(it->m_peer, it->ToGenTxid());
                MakeCompleted(m_index.project<ByTxHash>(it));
            } else {
                break;
            }
        }
        while (!m_index.empty()) {
            // The clock went back: selectable announcements whose time lies ahead wait again.
            auto it = std::prev(m_index.get<ByDueTime>().end());
            if (it->IsSelectable() && it->m_time > now) {
                // The replacement selected here may lie ahead too and is then put off by a later
                // pass. With now 50, a best at 70 and a ready one at 60, first 70 and then 60
                // become delayed.
                ChangeAndReselect(m_index.project<ByTxHash>(it), State::CANDIDATE_DELAYED);
            } else {
                break;
            }
        }
    }

public:
    void DropPeer(NodeId peer)
    {
        auto& index = m_index.get<ByPeerBest>();
        auto it = index.lower_bound(ByPeerBestView{peer, false, uint256::ZERO});
        while (it != index.end() && it->m_peer == peer) {
            // Chosen in advance because the current element is about to be deleted. A successor of
            // the same peer survives: it has a different hash, and MakeCompleted touches one hash
            // only.
            auto it_next = std::next(it);
            // An element of another peer may share the hash and be deleted along with it, so it
            // must not be kept as the successor.
            if (it_next == index.end() || it_next->m_peer != peer) it_next = index.end();
            // Completing first lets another peer's announcement take over the slot. A false result
            // means that the element is already gone.
            if (MakeCompleted(m_index.project<ByTxHash>(it))) Erase<ByPeerBest>(it);
            it = it_next;
        }
    }

    void DropTxHash(const uint256& txhash)
    {
        // The smallest possible key of this hash. Since all its announcements go, no replacement
        // has to be selected.
        auto it = m_index.get<ByTxHash>().lower_bound(ByTxHashView{txhash, State::CANDIDATE_DELAYED, 0});
        while (it != m_index.get<ByTxHash>().end() && it->m_txhash == txhash) {
            it = Erase<ByTxHash>(it);
        }
    }

    void AddAnnouncement(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime)
    {
        // The new entry is not a best one, so the unique key in emplace would miss an existing
        // CANDIDATE_BEST of the same peer and hash. Other duplicates are refused by emplace. The
        // txid or wtxid kind is not compared.
        if (m_index.get<ByPeerBest>().count(ByPeerBestView{peer, true, gtxid.GetHash()})) return;
        auto ret = m_index.get<ByPeerBest>().emplace(gtxid, peer, preferred, reqtime, m_next_seq);
        if (!ret.second) return;
        ++m_peerinfo[peer].m_total;
        ++m_next_seq;
    }

    std::vector<GenTxid> RequestableFor(NodeId peer, std::chrono::microseconds now,
                                        std::vector<std::pair<NodeId, GenTxid>>* expired)
    {
        AdvanceTime(now, expired);
        std::vector<const Announcement*> selected;
        // Starting at true skips the peer's announcements that are not the best of their hash.
        auto it_peer = m_index.get<ByPeerBest>().lower_bound(ByPeerBestView{peer, true, uint256::ZERO});
        while (it_peer != m_index.get<ByPeerBest>().end() && it_peer->m_peer == peer &&
               it_peer->GetState() == State::CANDIDATE_BEST) {
            selected.emplace_back(&*it_peer);
            ++it_peer;
        }
        // The index delivers them by hash; the sequence restores arrival order.
        std::sort(selected.begin(), selected.end(),
                  [](const Announcement* a, const Announcement* b) { return a->Seq() < b->Seq(); });
        std::vector<GenTxid> ret;
        ret.reserve(selected.size());
        for (const Announcement* ann : selected) ret.push_back(ann->ToGenTxid());
        return ret;
    }

    void MarkRequested(NodeId peer, const uint256& txhash, std::chrono::microseconds expiry)
    {
        // If the peer holds the CANDIDATE_BEST, nothing else of this hash is selected and no
        // demotion is needed.
        auto it = m_index.get<ByPeerBest>().find(ByPeerBestView{peer, true, txhash});
        if (it == m_index.get<ByPeerBest>().end()) {
            // An announcement that is already requested or completed leads to the return below, so
            // a repeated call does not extend the expiry.
            it = m_index.get<ByPeerBest>().find(ByPeerBestView{peer, false, txhash});
            if (it == m_index.get<ByPeerBest>().end() || (it->GetState() != State::CANDIDATE_DELAYED &&
                                                         it->GetState() != State::CANDIDATE_READY)) {
                return;
            }
            // Keep at most one selected announcement: demote whichever is selected now.
            auto it_old = m_index.get<ByTxHash>().lower_bound(ByTxHashView{txhash, State::CANDIDATE_BEST, 0});
            if (it_old != m_index.get<ByTxHash>().end() && it_old->m_txhash == txhash) {
                if (it_old->GetState() == State::CANDIDATE_BEST) {
                    // Ready fits as long as time moves forward; after a step back, AdvanceTime
                    // makes it delayed again.
                    Modify<ByTxHash>(it_old, State::CANDIDATE_READY);
                } else if (it_old->GetState() == State::REQUESTED) {
                    // Plain Modify, not MakeCompleted: the slot goes to the announcement named by
                    // the caller, so no other may be selected for it.
                    Modify<ByTxHash>(it_old, State::COMPLETED);
                }
            }
        }
        Modify<ByPeerBest>(it, State::REQUESTED);
        // With an expiry of 100, the request times out in the first AdvanceTime whose now is 100
        // or later.
        m_index.get<ByPeerBest>().modify(it, [expiry](Announcement& ann) { ann.m_time = expiry; });
    }

    void MarkResponded(NodeId peer, const uint256& txhash)
    {
        // The state is unknown here, so both values of the bool are tried. An unknown pair is
        // ignored.
        auto it = m_index.get<ByPeerBest>().find(ByPeerBestView{peer, false, txhash});
        if (it == m_index.get<ByPeerBest>().end()) {
            it = m_index.get<ByPeerBest>().find(ByPeerBestView{peer, true, txhash});
        }
        if (it != m_index.get<ByPeerBest>().end()) MakeCompleted(m_index.project<ByTxHash>(it));
    }

    void CandidatePeers(const uint256& txhash, std::vector<NodeId>& result_peers) const
    {
        auto it = m_index.get<ByTxHash>().lower_bound(ByTxHashView{txhash, State::CANDIDATE_DELAYED, 0});
        // Completed announcements sort last, so the first one ends the walk. Earlier contents of
        // result_peers are kept.
        while (it != m_index.get<ByTxHash>().end() && it->m_txhash == txhash && it->GetState() != State::COMPLETED) {
            result_peers.push_back(it->m_peer);
            ++it;
        }
    }

    size_t CountInFlight(NodeId peer) const
    {
        auto it = m_peerinfo.find(peer);
        return it == m_peerinfo.end() ? 0 : it->second.m_requested;
    }

    size_t CountCandidates(NodeId peer) const
    {
        auto it = m_peerinfo.find(peer);
        // A total of 5 with 1 requested and 2 completed leaves 2 candidates.
        return it == m_peerinfo.end() ? 0 : it->second.m_total - it->second.m_requested - it->second.m_completed;
    }

    size_t Count(NodeId peer) const
    {
        auto it = m_peerinfo.find(peer);
        return it == m_peerinfo.end() ? 0 : it->second.m_total;
    }

    // Includes completed announcements that are still kept.
    size_t Size() const { return m_index.size(); }
};

TxRequestTracker::TxRequestTracker(bool deterministic) : m_impl{std::make_unique<Impl>(deterministic)} {}
// Defined here because unique_ptr needs the complete Impl to delete it.
TxRequestTracker::~TxRequestTracker() = default;

void TxRequestTracker::AddAnnouncement(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime)
{
    m_impl->AddAnnouncement(peer, gtxid, preferred, reqtime);
}
void TxRequestTracker::DropPeer(NodeId peer) { m_impl->DropPeer(peer); }
void TxRequestTracker::DropTxHash(const uint256& txhash) { m_impl->DropTxHash(txhash); }
std::vector<GenTxid> TxRequestTracker::RequestableFor(NodeId peer, std::chrono::microseconds now,
                                                      std::vector<std::pair<NodeId, GenTxid>>* expired)
{
    return m_impl->RequestableFor(peer, now, expired);
}
void TxRequestTracker::MarkRequested(NodeId peer, const uint256& txhash, std::chrono::microseconds expiry)
{
    m_impl->MarkRequested(peer, txhash, expiry);
}
void TxRequestTracker::MarkResponded(NodeId peer, const uint256& txhash) { m_impl->MarkResponded(peer, txhash); }
void TxRequestTracker::CandidatePeers(const uint256& txhash, std::vector<NodeId>& result_peers) const
{
    m_impl->CandidatePeers(txhash, result_peers);
}
size_t TxRequestTracker::InFlightCount(NodeId peer) const { return m_impl->CountInFlight(peer); }
size_t TxRequestTracker::CandidateCount(NodeId peer) const { return m_impl->CountCandidates(peer); }
size_t TxRequestTracker::Count(NodeId peer) const { return m_impl->Count(peer); }
size_t TxRequestTracker::Size() const { return m_impl->Size(); }
void TxRequestTracker::SanityCheck() const { m_impl->SanityCheck(); }
void TxRequestTracker::PostGetRequestableSanityCheck(std::chrono::microseconds now) const
{
    m_impl->PostGetRequestableSanityCheck(now);
}
