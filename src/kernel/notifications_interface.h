// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_KERNEL_NOTIFICATIONS_INTERFACE_H
#define TARNWICK_KERNEL_NOTIFICATIONS_INTERFACE_H

#include <node/warnings.h>
#include <util/translation.h>

#include <cstdint>
#include <variant>

class CBlockIndex;
enum class SynchronizationState;

namespace kernel {
/** The answer to a tip notification: go on, or stop the current work. */
struct Interrupted {
    bool operator==(const Interrupted&) const = default;
};
using InterruptResult = std::variant<std::monostate, Interrupted>;

/** How validation and block storage report to their host; every operation does nothing by default. */
class Notifications
{
public:
    virtual ~Notifications() = default;

    [[nodiscard]] virtual InterruptResult blockTip(SynchronizationState /*state*/, CBlockIndex& /*index*/) { return {}; }
    virtual void headerTip(SynchronizationState /*state*/, int64_t /*height*/, int64_t /*timestamp*/, bool /*presync*/) {}
    virtual void progress(const bilingual_str& /*title*/, int /*progress_percent*/, bool /*resume_possible*/) {}
    virtual void warningSet(node::WarningId /*id*/, const bilingual_str& /*message*/, bool /*update*/) {}
    virtual void warningUnset(node::WarningId /*id*/) {}
    /** An error while flushing to disk; the node cannot go on safely. */
    virtual void flushError(const bilingual_str& /*message*/) {}
    /** An error that leaves the chain state unusable. */
    virtual void fatalError(const bilingual_str& /*message*/) {}
    /** The stored copy of a block that the chain needs could not be read back and was set aside, as if
     *  it had never arrived (cs_main held). True when the host takes the download over: the block is
     *  asked of the peers that may have it, and when none has it after a bounded wait the host stops
     *  with no_peer_error. False when nobody can download it: the caller stops at once. */
    [[nodiscard]] virtual bool blockDataLost(const CBlockIndex& /*index*/, const bilingual_str& /*no_peer_error*/) { return false; }
};
} // namespace kernel

#endif // TARNWICK_KERNEL_NOTIFICATIONS_INTERFACE_H
