// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_INTERFACES_CHAIN_H
#define TARNWICK_INTERFACES_CHAIN_H

#include <any>
#include <chrono>
#include <cstdint>

class CScheduler;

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

} // namespace interfaces

#endif // TARNWICK_INTERFACES_CHAIN_H
