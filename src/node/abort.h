// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_ABORT_H
#define TARNWICK_NODE_ABORT_H

#include <util/translation.h>

#include <atomic>
#include <functional>

namespace node {
class Warnings;

/**
 * Stops the node after an error it cannot get past: records the fatal warning (when `warnings` is
 * given), reports the message, sets the failure exit status and requests a shutdown (when a
 * request is given).
 */
void AbortNode(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status,
               const bilingual_str& message, Warnings* warnings);
} // namespace node

#endif // TARNWICK_NODE_ABORT_H
