// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TXREQUEST_H
#define TARNWICK_TXREQUEST_H

#include <primitives/transaction.h>
#include <uint256.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

using NodeId = int64_t;

/**
 * Decides from which peer, and when, each announced transaction is requested.
 *
 * Every announcement (peer, hash) is a candidate until its request time passes; of the ready
 * candidates of one hash the one with the highest priority (preferred peers first, then a salted
 * hash of hash and peer) is chosen, requested, and on timeout or "notfound" the next one is. At most
 * one announcement per hash is requested at a time. A hash is forgotten once every announcement of
 * it is finished. Every operation is logarithmic in the number of announcements.
 *
 * Not thread-safe: the owner serialises all calls.
 */
class TxRequestTracker
{
    class Impl;
    const std::unique_ptr<Impl> m_impl;

public:
    /** deterministic: zero priority salt, so that choices among equals are reproducible. */
    explicit TxRequestTracker(bool deterministic = false);
    ~TxRequestTracker();

    TxRequestTracker(const TxRequestTracker&) = delete;
    TxRequestTracker& operator=(const TxRequestTracker&) = delete;

    /** Adds a delayed candidate unless the peer already announced the hash. */
    void AddAnnouncement(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime);

    /** Finishes and deletes every announcement of the peer. */
    void DropPeer(NodeId peer);

    /** Deletes every announcement of the hash. */
    void DropTxHash(const uint256& txhash);

    /** Advances time to now, then returns the peer's chosen hashes in announcement order; requests
     *  that expired (of any peer) are reported in expired when given. */
    std::vector<GenTxid> RequestableFor(NodeId peer, std::chrono::microseconds now,
                                        std::vector<std::pair<NodeId, GenTxid>>* expired = nullptr);

    /** The peer's candidate for the hash becomes requested until expiry. */
    void MarkRequested(NodeId peer, const uint256& txhash, std::chrono::microseconds expiry);

    /** The peer's announcement of the hash is finished (delivered or not found). */
    void MarkResponded(NodeId peer, const uint256& txhash);

    /** Appends the peer of every unfinished announcement of the hash. */
    void CandidatePeers(const uint256& txhash, std::vector<NodeId>& result_peers) const;

    size_t InFlightCount(NodeId peer) const;
    size_t CandidateCount(NodeId peer) const;
    size_t Count(NodeId peer) const;
    size_t Size() const;

    /** Aborts when a structural invariant is broken. */
    void SanityCheck() const;
    /** Aborts when a time invariant is broken after a time step to now. */
    void PostGetRequestableSanityCheck(std::chrono::microseconds now) const;
};

#endif // TARNWICK_TXREQUEST_H
