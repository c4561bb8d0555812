// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_BANMAN_H
#define TARNWICK_BANMAN_H

#include <addrdb.h>
#include <common/bloom.h>
#include <net_types.h>
#include <sync.h>
#include <threadsafety.h>
#include <util/fs.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

class CNetAddr;
class CScheduler;
class CSubNet;
class UiNotifier;

/** Ban duration when -bantime is not given: one day. */
static constexpr int64_t DEFAULT_MISBEHAVING_BANTIME{60 * 60 * 24};
/** How often start-up has the ban list written: every 15 minutes. */
static constexpr std::chrono::minutes DUMP_BANS_INTERVAL{15};

/**
 * The node's two lists of unwanted peers.
 *
 * Bans: subnets banned until a time (seconds since the epoch, in force while now < that time),
 * set by the operator and kept in the ban list file. Expired bans are swept whenever the list is
 * reported or written and, once timed sweeps are started, by one scheduler task due at the
 * earliest expiry (a newer task supersedes older ones through a generation number).
 *
 * Discouragement: addresses of misbehaving peers in a rolling filter, in memory only, with a small
 * rate of false positives.
 *
 * All state is guarded by m_ban_mutex. The file is written outside it, one dump at a time across
 * the process. The ban-list-changed notification of a sweep is sent with the lock held, so its
 * handlers must not call back into the ban manager.
 */
class BanMan
{
public:
    /** Loads the list from "<ban_file>.json" (recreating it when unreadable) and writes it if needed.
     *  `ui` may be null. */
    BanMan(fs::path ban_file, UiNotifier* ui, int64_t default_ban_time);
    /** Writes the list if it changed. The scheduler must run no task of this object afterwards. */
    ~BanMan();

    BanMan(const BanMan&) = delete;
    BanMan& operator=(const BanMan&) = delete;

    /**
     * Bans until now + ban_time_offset, or until ban_time_offset itself when since_unix_epoch; a
     * non-positive offset bans for the default duration from now. A ban is never shortened: an
     * existing one that lasts at least as long is left as it is, without a notification or a write.
     * End times saturate at the largest 64-bit value.
     */
    void Ban(const CNetAddr& net_addr, int64_t ban_time_offset = 0, bool since_unix_epoch = false)
        EXCLUSIVE_LOCKS_REQUIRED(!m_ban_mutex);
    void Ban(const CSubNet& sub_net, int64_t ban_time_offset = 0, bool since_unix_epoch = false)
        EXCLUSIVE_LOCKS_REQUIRED(!m_ban_mutex);
    void Discourage(const CNetAddr& net_addr) EXCLUSIVE_LOCKS_REQUIRED(!m_ban_mutex);
    void ClearBanned() EXCLUSIVE_LOCKS_REQUIRED(!m_ban_mutex);

    /** Whether a ban in force covers the address (any subnet containing it). */
    bool IsBanned(const CNetAddr& net_addr) EXCLUSIVE_LOCKS_REQUIRED(!m_ban_mutex);
    /** Whether this exact subnet has a ban in force. */
    bool IsBanned(const CSubNet& sub_net) EXCLUSIVE_LOCKS_REQUIRED(!m_ban_mutex);
    bool IsDiscouraged(const CNetAddr& net_addr) EXCLUSIVE_LOCKS_REQUIRED(!m_ban_mutex);

    /** Removes the ban of exactly this subnet; false when it had none. */
    bool Unban(const CNetAddr& net_addr) EXCLUSIVE_LOCKS_REQUIRED(!m_ban_mutex);
    bool Unban(const CSubNet& sub_net) EXCLUSIVE_LOCKS_REQUIRED(!m_ban_mutex);

    /** Sweeps, then copies the bans. */
    void GetBanned(banmap_t& banmap) EXCLUSIVE_LOCKS_REQUIRED(!m_ban_mutex);

    /** Sweeps and writes the file when the list changed; a failed write is retried by the next dump. */
    void DumpBanlist() EXCLUSIVE_LOCKS_REQUIRED(!m_ban_mutex);

    /** Set when construction could neither load the file nor write a new one in its place: why the
     *  load failed. Bans would then be lost at every stop. */
    std::optional<std::string> UnusableFileError() const;

    /** The scheduler timed sweeps will use; it must outlive this object or stop first. */
    void SetScheduler(CScheduler* scheduler) EXCLUSIVE_LOCKS_REQUIRED(!m_ban_mutex);
    /** Starts timed sweeps; does nothing without a scheduler or after the first effective call. */
    void StartScheduledSweeps() EXCLUSIVE_LOCKS_REQUIRED(!m_ban_mutex);

    friend class BanManTestAccess;

private:
    /** False (with the reason in `error`) when the file could not be used: the list starts empty and dirty. */
    bool LoadBanlist(std::string& error) EXCLUSIVE_LOCKS_REQUIRED(!m_ban_mutex);
    /** Removes expired and invalid entries, notifying when any went. */
    void SweepBanned() EXCLUSIVE_LOCKS_REQUIRED(m_ban_mutex);
    /** Queues the one current timed sweep for the earliest expiry, if any. */
    void ScheduleNextSweep() EXCLUSIVE_LOCKS_REQUIRED(m_ban_mutex);
    void SweepAndReschedule() EXCLUSIVE_LOCKS_REQUIRED(m_ban_mutex);
    /** A queued sweep: runs only if no later one replaced it. */
    void OnScheduledSweep(uint64_t generation) EXCLUSIVE_LOCKS_REQUIRED(!m_ban_mutex);
    /** Queues OnScheduledSweep(generation) for the node time `until`. */
    void QueueSweep(int64_t until, int64_t now, uint64_t generation) EXCLUSIVE_LOCKS_REQUIRED(m_ban_mutex);

    Mutex m_ban_mutex;
    CScheduler* m_scheduler GUARDED_BY(m_ban_mutex){nullptr};
    bool m_sweeps_started GUARDED_BY(m_ban_mutex){false};
    int64_t m_next_sweep_time GUARDED_BY(m_ban_mutex){std::numeric_limits<int64_t>::max()};
    uint64_t m_sweep_generation GUARDED_BY(m_ban_mutex){0};
    banmap_t m_ban_map GUARDED_BY(m_ban_mutex);
    bool m_dirty GUARDED_BY(m_ban_mutex){false};
    UiNotifier* const m_ui;
    CBanDB m_ban_file;
    const int64_t m_default_ban_seconds;
    //! Written by the constructor only.
    std::optional<std::string> m_unusable_file_error;
    RollingBloomFilter m_discouraged_filter GUARDED_BY(m_ban_mutex){50000, 0.000001};
};

#endif // TARNWICK_BANMAN_H
