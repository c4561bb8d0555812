// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_WARNINGS_H
#define TARNWICK_NODE_WARNINGS_H

#include <kernel/warning.h>
#include <sync.h>
#include <util/translation.h>

#include <cstdint>
#include <map>
#include <variant>
#include <vector>

class UniValue;

namespace node {
/** Warnings that the node outside validation raises. */
enum class WarningKind : int32_t {
    ClockOutOfSync = 0,
    FatalInternalError = 2,
    TipStalled = 3,
};

/** A warning's identity; every kernel kind orders before every node kind. */
using WarningId = std::variant<kernel::WarningKind, node::WarningKind>;

/** The warnings in force now, each with its text; every change raises the alert-changed signal. */
class Warnings
{
public:
    Warnings() = default;
    Warnings(const Warnings&) = delete;
    Warnings& operator=(const Warnings&) = delete;

    /**
     * With `update` false, adds the warning only when absent (an existing text stays); with `update`
     * true, adds or replaces its text. Returns whether the registry changed.
     */
    bool SetWarning(WarningId id, bilingual_str message, bool update = false) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    /** Removes the warning; returns whether it was in force. */
    bool UnsetWarning(WarningId id) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    /** Every text in force, kernel kinds first. */
    std::vector<bilingual_str> AllMessages() const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    /** The untranslated texts for RPC replies: an array, or one string joined with "\n". */
    UniValue ListMessages(bool joined) const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

private:
    mutable Mutex m_mutex;
    std::map<WarningId, bilingual_str> m_entries GUARDED_BY(m_mutex);
};

/** Sets the stall warning when the tip is older than 36 minutes (`seconds` of age), clears it otherwise. */
void UpdateStallWarning(Warnings& warnings, int64_t seconds);
} // namespace node

#endif // TARNWICK_NODE_WARNINGS_H
