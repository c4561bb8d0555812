// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_INTERFACES_CHAIN_H
#define TARNWICK_INTERFACES_CHAIN_H

#include <interfaces/types.h>
#include <uint256.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>

class CScheduler;
struct CBlockLocator;
namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

/**
 * A component that attaches to the node's chain interface (the wallet loader). The node owns its
 * clients and drives them from its start-up and shutdown thread: registerRpcs, verify, load and
 * start at start-up; flush and then stop at shutdown.
 */
class ChainClient
{
public:
    virtual ~ChainClient() = default;

    //! Points an RPC request's context holder at the client's own context. Does nothing by default.
    virtual void attachContext(std::any& context) {}

    //! Adds the client's RPC commands to the node's command table.
    virtual void registerRpcs() = 0;

    //! Checks what the client will load; false stops start-up.
    virtual bool verify() = 0;

    //! Loads the client's state; false stops start-up.
    virtual bool load() = 0;

    //! Starts the client's periodic work on the node's scheduler.
    virtual void start(CScheduler& scheduler) = 0;

    //! Writes what the client holds in memory.
    virtual void flush() = 0;

    //! Stops the client and releases what it loaded.
    virtual void stop() = 0;

    //! Sets the mock time (seconds; 0 clears it).
    virtual void setMockTime(int64_t time) = 0;

    //! Moves the client's scheduled work forward by `delta`.
    virtual void schedulerMockForward(std::chrono::seconds delta) = 0;
};

/**
 * Which facts about a block a caller wants: each setter stores an out-pointer and returns the
 * record, so one chained expression asks for several facts. Only the facts asked for are written.
 */
class FoundBlock
{
public:
    FoundBlock& hash(uint256& hash) { m_hash = &hash; return *this; }
    FoundBlock& height(int& height) { m_height = &height; return *this; }
    FoundBlock& locator(CBlockLocator& locator) { m_locator = &locator; return *this; }

    uint256* m_hash{nullptr};
    int* m_height{nullptr};
    CBlockLocator* m_locator{nullptr};
    //! Set by the filler when the block exists.
    mutable bool found{false};
};

/** The node as its chain clients and indexes see it. */
class Chain
{
public:
    virtual ~Chain() = default;

    //! Hash of the active chain's block at that height; the height must lie within the chain.
    virtual uint256 getBlockHash(int height) = 0;

    //! Fills the facts `block` asks for about the block with that hash; false when it is unknown.
    virtual bool findBlock(const uint256& hash, const FoundBlock& block) = 0;

    //! The node context the interface was made over.
    virtual node::NodeContext* context() = 0;
};

/** A chain interface over the node; the context must outlive it. */
std::unique_ptr<Chain> CreateChainInterface(node::NodeContext& node);

} // namespace interfaces

#endif // TARNWICK_INTERFACES_CHAIN_H
