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
 * Stops the node for a fault it cannot get past, as its cause: reports the message as an error (on
 * standard error, and in the log), sets the failure exit status and requests a shutdown (when a
 * request is given). A stop already under way for a reported failure writes the message to the log
 * only: what its cause leads to, the stop's own flush meeting the same full disk say, is not said
 * again. Safe from any thread; of two at once one is the cause.
 */
void StopNode(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status, const bilingual_str& message);

/**
 * Stops the node after an error it cannot get past: records the fatal warning (when `warnings` is
 * given) and stops it as StopNode does with "A fatal internal error occurred, see <log> for details:
 * <message>".
 */
void AbortNode(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status,
               const bilingual_str& message, Warnings* warnings);
} // namespace node

#endif // TARNWICK_NODE_ABORT_H
