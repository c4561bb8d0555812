// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/context.h>

#include <addrman.h>
#include <banman.h>
#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/init.h>
#include <interfaces/mining.h>
#include <kernel/context.h>
#include <key.h>
#include <net.h>
#include <net_processing.h>
#include <netgroup.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <policy/fees.h>
#include <scheduler.h>
#include <sync.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <validation.h>
#include <validationinterface.h>

std::optional<util::SignalInterrupt> g_shutdown;

namespace node {
NodeContext::NodeContext() = default;
NodeContext::~NodeContext() = default;
} // namespace node

void InitContext(node::NodeContext& node)
{
    Assert(!g_shutdown);
    // An uncaught exception when the pipe cannot be made: nothing can run without it.
    g_shutdown.emplace();
    node.args = &g_args_manager;
    node.shutdown_signal = &*g_shutdown;
    node.shutdown_request = [&node] {
        Assert(node.shutdown_signal);
        if (!(*node.shutdown_signal)()) return false;
        // Threads waiting for a new tip (RPC waits, the mining interface) look at the signal too.
        if (node.notifications) {
            LOCK(node.notifications->m_tip_mutex);
            node.notifications->m_tip_changed.notify_all();
        }
        return true;
    };
}

bool ShutdownRequested(node::NodeContext& node)
{
    return Assert(node.shutdown_signal)->IsInterrupted();
}
