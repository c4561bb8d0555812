// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_KERNEL_NOTIFICATIONS_H
#define TARNWICK_NODE_KERNEL_NOTIFICATIONS_H

#include <kernel/notifications_interface.h>
#include <sync.h>
#include <uint256.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class ArgsManager;

namespace node {
class Warnings;

/** The node's answer to kernel notifications: user-interface signals, the stop height, the tip
 *  for waiters, the warning registry, -alertnotify commands and the abort path. */
class KernelNotifications : public kernel::Notifications
{
public:
    KernelNotifications(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status, node::Warnings& warnings)
        : m_shutdown_request{shutdown_request}, m_exit_code{exit_status}, m_warnings{warnings} {}

    [[nodiscard]] kernel::InterruptResult blockTip(SynchronizationState state, CBlockIndex& index) override EXCLUSIVE_LOCKS_REQUIRED(!m_tip_mutex);
    void headerTip(SynchronizationState state, int64_t height, int64_t timestamp, bool presync) override;
    void progress(const bilingual_str& title, int progress_percent, bool resume_possible) override;
    void warningSet(node::WarningId id, const bilingual_str& message, bool update) override;
    void warningUnset(node::WarningId id) override;
    void flushError(const bilingual_str& message) override;
    void fatalError(const bilingual_str& message) override;
    /** Hands the download to the refetcher. Before there is one (while the chainstate loads, before
     *  the peers exist) the block is kept for it and the answer is true when one follows; once it is
     *  cleared, or when none follows, false. */
    [[nodiscard]] bool blockDataLost(const CBlockIndex& index, const bilingual_str& no_peer_error) override
        EXCLUSIVE_LOCKS_REQUIRED(!m_refetch_mutex);

    /** Who blockDataLost hands the download to (the peers, once they exist), with its answer; called
     *  with cs_main held. Setting one hands it the blocks kept so far; clearing it (at shutdown) makes
     *  every later loss fatal at once. Takes cs_main. */
    using BlockRefetcher = std::function<bool(const CBlockIndex&, const bilingual_str&)>;
    void SetBlockRefetcher(BlockRefetcher refetcher) EXCLUSIVE_LOCKS_REQUIRED(!m_refetch_mutex);

    //! Stop after the tip reaches this height; 0 for never.
    int32_t m_stop_height{0};
    //! When false, fatal errors do not request a shutdown.
    bool m_shutdown_on_fatal{true};
    //! A refetcher is set once the peers exist: blocks lost before are kept for it.
    bool m_refetcher_follows{false};
    //! The -alertnotify commands, read with the other options.
    std::vector<std::string> m_alert_notify_commands;

    Mutex m_tip_mutex;
    //! Notified whenever blockTip records a tip.
    std::condition_variable m_tip_changed;
    //! The last tip reported, empty before the first.
    std::optional<uint256> TipHash() EXCLUSIVE_LOCKS_REQUIRED(m_tip_mutex) { return m_tip_hash; }

private:
    const std::function<bool()>& m_shutdown_request;
    std::atomic<int>& m_exit_code;
    node::Warnings& m_warnings;
    std::optional<uint256> m_tip_hash GUARDED_BY(m_tip_mutex);
    Mutex m_refetch_mutex;
    BlockRefetcher m_block_refetcher GUARDED_BY(m_refetch_mutex);
    //! A refetcher was set and cleared again: no peer will ask for a block any more.
    bool m_refetcher_ended GUARDED_BY(m_refetch_mutex){false};
    //! Blocks lost before there was a refetcher, with their no-peer errors, in the order lost.
    std::vector<std::pair<const CBlockIndex*, bilingual_str>> m_lost_early GUARDED_BY(m_refetch_mutex);
};

/** Reads -stopatheight and -alertnotify into the notifications. */
void ReadNotificationOptions(const ArgsManager& args, KernelNotifications& notifications);
} // namespace node

#endif // TARNWICK_NODE_KERNEL_NOTIFICATIONS_H
