// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/kernel_notifications.h>

#include <chain.h>
#include <common/args.h>
#include <common/interface_ui.h>
#include <common/system.h>
#include <logging.h>
#include <node/abort.h>
#include <node/warnings.h>
#include <util/strencodings.h>
#include <util/string.h>

namespace {
/** Runs each -alertnotify command on its own detached thread, the alert text quoted in for "%s". */
void AlertNotify(const std::vector<std::string>& commands, const std::string& message)
{
    if (commands.empty()) return;
    // Only the safe characters reach the shell, inside double quotes, so the text cannot change the command.
    const std::string quoted{"\"" + FilterSafeChars(message) + "\""};
    for (const std::string& command : commands) {
        std::string cmd{command};
        ReplaceAllMatches(cmd, "%s", quoted);
        StartDetachedCommand(std::move(cmd), "-alertnotify");
    }
}
} // namespace

namespace node {
kernel::InterruptResult KernelNotifications::blockTip(SynchronizationState state, CBlockIndex& index)
{
    {
        LOCK(m_tip_mutex);
        m_tip_hash = index.GetBlockHash();
        m_tip_changed.notify_all();
    }
    g_ui_notifier.BlockTipChanged(state, &index);
    if (m_stop_height != 0 && index.nHeight >= m_stop_height) {
        if (!m_shutdown_request()) {
            LogError("Failed to send shutdown signal after reaching stop height\n");
        }
        return kernel::Interrupted{};
    }
    return {};
}

void KernelNotifications::headerTip(SynchronizationState state, int64_t height, int64_t timestamp, bool presync)
{
    g_ui_notifier.HeaderTipChanged(state, height, timestamp, presync);
}

void KernelNotifications::progress(const bilingual_str& title, int progress_percent, bool resume_possible)
{
    g_ui_notifier.Progress(title.translated, progress_percent, resume_possible);
}

void KernelNotifications::warningSet(node::WarningId id, const bilingual_str& message, bool update)
{
    if (m_warnings.SetWarning(id, message, update)) {
        AlertNotify(m_alert_notify_commands, message.original);
    }
}

void KernelNotifications::warningUnset(node::WarningId id)
{
    m_warnings.UnsetWarning(id);
}

void KernelNotifications::flushError(const bilingual_str& message)
{
    AbortNode(m_shutdown_request, m_exit_code, message, &m_warnings);
}

void KernelNotifications::fatalError(const bilingual_str& message)
{
    AbortNode(m_shutdown_on_fatal ? m_shutdown_request : std::function<bool()>{}, m_exit_code, message, &m_warnings);
}

bool KernelNotifications::blockDataLost(const CBlockIndex& index, const bilingual_str& no_peer_error)
{
    LOCK(m_refetch_mutex);
    if (m_block_refetcher) return m_block_refetcher(index, no_peer_error);
    if (!m_refetcher_follows || m_refetcher_ended) return false;
    // Met while the chainstate loads (a start after a kill replays the chain): the peers wait for it
    // once they exist. A failed load takes these notifications, and the entries, with it.
    m_lost_early.emplace_back(&index, no_peer_error);
    return true;
}

void KernelNotifications::SetBlockRefetcher(BlockRefetcher refetcher)
{
    // cs_main first, as when validation reports a loss.
    LOCK2(::cs_main, m_refetch_mutex);
    m_block_refetcher = std::move(refetcher);
    if (!m_block_refetcher) {
        m_refetcher_ended = true;
        m_lost_early.clear();
        return;
    }
    for (const auto& [index, no_peer_error] : m_lost_early) {
        // Stored again or marked invalid meanwhile: nothing to ask for.
        if (index->nStatus & (BLOCK_HAVE_DATA | BLOCK_FAILED_MASK)) continue;
        (void)m_block_refetcher(*index, no_peer_error);
    }
    m_lost_early.clear();
}

void ReadNotificationOptions(const ArgsManager& args, KernelNotifications& notifications)
{
    if (const auto value{args.GetIntOpt("-stopatheight")}) notifications.m_stop_height = static_cast<int32_t>(*value);
    notifications.m_alert_notify_commands = args.GetStrings("-alertnotify");
}
} // namespace node
