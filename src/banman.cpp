// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <banman.h>

#include <common/interface_ui.h>
#include <logging.h>
#include <netaddress.h>
#include <scheduler.h>
#include <sync.h>
#include <util/overflow.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace {

/** One dump at a time across every ban manager of the process. */
Mutex g_dump_banlist_mutex;

// Uses the steady clock, so a change of the system time cannot distort the logged durations.
int64_t ElapsedMillisSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

BanMan::BanMan(fs::path ban_file, UiNotifier* ui, int64_t default_ban_time)
    : m_ui{ui}, m_ban_file{std::move(ban_file)}, m_default_ban_seconds{default_ban_time}
{
    std::string load_error;
    const bool loaded{LoadBanlist(load_error)};
    // After a failed load the map is empty and dirty, so this call tries to write a fresh file;
    // after a good load it writes only if the sweep removed something.
    DumpBanlist();
    // Still dirty: the fresh file could not be written either, so no ban would outlive this run.
    if (!loaded && WITH_LOCK(m_ban_mutex, return m_dirty)) m_unusable_file_error = std::move(load_error);
}

BanMan::~BanMan()
{
    // Saves what an earlier failed write left dirty, and removes bans that have run out since.
    DumpBanlist();
}

bool BanMan::LoadBanlist(std::string& error)
{
    LOCK(m_ban_mutex);

    if (m_ui) m_ui->InitMessage(_("Loading banlist…").translated);

    const auto start{std::chrono::steady_clock::now()};
    if (m_ban_file.Read(m_ban_map, &error)) {
        SweepBanned();
        LogDebug(VLog::NET, "Loaded %d banned node addresses/subnets  %dms\n", m_ban_map.size(),
                 ElapsedMillisSince(start));
        return true;
    }
    LogInfo("Recreating the banlist database\n");
    // A failed read may have left entries behind; the dirty flag makes the next dump replace the
    // file.
    m_ban_map.clear();
    m_dirty = true;
    return false;
}

std::optional<std::string> BanMan::UnusableFileError() const
{
    return m_unusable_file_error;
}

// Writes the list only when it has changed. The dump mutex is taken before m_ban_mutex and held
// throughout, so an older snapshot cannot overwrite a newer one.
void BanMan::DumpBanlist()
{
    LOCK(g_dump_banlist_mutex);

    banmap_t banmap;
    {
        LOCK(m_ban_mutex);
        SweepBanned();
        if (!m_dirty) return;
        // The file is written from a copy, so ban lookups need not wait for the disk.
        banmap = m_ban_map;
        // Cleared together with taking the copy: a ban made during the write sets the flag again
        // and is not lost.
        m_dirty = false;
    }

    const auto start{std::chrono::steady_clock::now()};
    if (!m_ban_file.Write(banmap)) {
        LOCK(m_ban_mutex);
        // The next dump then retries, and the constructor reads this flag to detect an unusable
        // file.
        m_dirty = true;
    }
    LogDebug(VLog::NET, "Flushed %d banned node addresses/subnets to disk  %dms\n", banmap.size(),
             ElapsedMillisSince(start));
}

void BanMan::ClearBanned()
{
    {
        LOCK(m_ban_mutex);
        m_ban_map.clear();
        m_dirty = true;
    }
    DumpBanlist();
    if (m_ui) m_ui->BanListChanged();
}

bool BanMan::IsDiscouraged(const CNetAddr& net_addr)
{
    LOCK(m_ban_mutex);
    return m_discouraged_filter.Contains(net_addr.GetAddrBytes());
}

bool BanMan::IsBanned(const CNetAddr& net_addr)
{
    const int64_t current_time{GetTimeSeconds()};
    LOCK(m_ban_mutex);
    // Any stored range may cover the address, so the whole map is scanned. Expired entries that no
    // sweep has removed yet are ignored.
    for (const auto& [sub_net, ban_entry] : m_ban_map) {
        if (current_time < ban_entry.m_ban_until && sub_net.Match(net_addr)) return true;
    }
    return false;
}

bool BanMan::IsBanned(const CSubNet& sub_net)
{
    const int64_t current_time{GetTimeSeconds()};
    LOCK(m_ban_mutex);
    // An exact key lookup: a subnet inside a wider banned range is not reported as banned.
    const auto it{m_ban_map.find(sub_net)};
    return it != m_ban_map.end() && current_time < it->second.m_ban_until;
}

void BanMan::Ban(const CNetAddr& net_addr, int64_t ban_time_offset, bool since_unix_epoch)
{
    Ban(CSubNet{net_addr}, ban_time_offset, since_unix_epoch);
}

void BanMan::Discourage(const CNetAddr& net_addr)
{
    LOCK(m_ban_mutex);
    // Kept apart from m_ban_map, so dumps do not save it and ClearBanned does not reset it.
    m_discouraged_filter.Insert(net_addr.GetAddrBytes());
}

void BanMan::Ban(const CSubNet& sub_net, int64_t ban_time_offset, bool since_unix_epoch)
{
    const int64_t now{GetTimeSeconds()};
    int64_t until;
    // A zero or negative offset selects the default duration from now, even when since_unix_epoch
    // is set.
    if (ban_time_offset <= 0) {
        until = SaturatingAdd(now, m_default_ban_seconds);
    } else if (since_unix_epoch) {
        until = ban_time_offset;
    } else {
        until = SaturatingAdd(now, ban_time_offset);
    }

    {
        LOCK(m_ban_mutex);
        CBanEntry& entry{m_ban_map[sub_net]};
        // A ban is only ever extended: with one ending at 2000 in place, a request ending at 1500
        // changes nothing, neither file nor UI.
        if (entry.m_ban_until >= until) return;
        entry = CBanEntry{.m_version = CBanEntry::CURRENT_VERSION, .m_create_time = now, .m_ban_until = until};
        m_dirty = true;
        // Only a ban that ends before the pending sweep needs a new one. Raising the generation
        // turns the pending task into a no-op.
        if (m_sweeps_started && until < m_next_sweep_time) {
            m_next_sweep_time = until;
            QueueSweep(until, now, ++m_sweep_generation);
        }
    }
    if (m_ui) m_ui->BanListChanged();
    DumpBanlist();
}

bool BanMan::Unban(const CNetAddr& net_addr)
{
    return Unban(CSubNet{net_addr});
}

bool BanMan::Unban(const CSubNet& sub_net)
{
    {
        LOCK(m_ban_mutex);
        if (m_ban_map.erase(sub_net) == 0) return false;
        m_dirty = true;
    }
    if (m_ui) m_ui->BanListChanged();
    DumpBanlist();
    return true;
}

void BanMan::GetBanned(banmap_t& banmap)
{
    LOCK(m_ban_mutex);
    SweepBanned();
    banmap = m_ban_map;
}

void BanMan::SweepBanned()
{
    AssertLockHeld(m_ban_mutex);

    const int64_t now{GetTimeSeconds()};
    bool notify_ui{false};
    // The end time itself counts as expired, matching the strict comparison in IsBanned.
    for (auto it{m_ban_map.begin()}; it != m_ban_map.end();) {
        const CSubNet& sub_net{it->first};
        if (!sub_net.IsValid() || now >= it->second.m_ban_until) {
            // Logged before the erase, because sub_net refers to the key inside the map.
            LogDebug(VLog::NET, "Removed banned node address/subnet: %s\n", sub_net.ToString());
            it = m_ban_map.erase(it);
            m_dirty = true;
            notify_ui = true;
        } else {
            ++it;
        }
    }
    if (notify_ui && m_ui) m_ui->BanListChanged();
}

// Turns a wall-clock end time into a steady-clock due time. An end time already reached gives a
// delay of 0. The task captures this, so the manager must still exist whenever the scheduler runs
// it.
void BanMan::QueueSweep(int64_t until, int64_t now, uint64_t generation)
{
    AssertLockHeld(m_ban_mutex);
    if (m_scheduler == nullptr) return;
    using steady = std::chrono::steady_clock;
    const steady::time_point steady_now{steady::now()};
    int64_t delay_seconds{0};
    if (until > now) {
        // The difference leaves the 64-bit range only when now is negative.
        constexpr int64_t max_seconds{std::numeric_limits<int64_t>::max()};
        delay_seconds = (now < 0 && until > max_seconds + now) ? max_seconds : until - now;
    }
    // An end time centuries ahead would leave the steady clock's range: such a sweep waits for ever.
    const auto room{std::chrono::duration_cast<std::chrono::seconds>(steady::time_point::max() - steady_now)};
    const steady::time_point due{delay_seconds >= room.count() ? steady::time_point::max()
                                                               : steady_now + std::chrono::seconds{delay_seconds}};
    m_scheduler->schedule([this, generation] { OnScheduledSweep(generation); }, due);
}

void BanMan::ScheduleNextSweep()
{
    AssertLockHeld(m_ban_mutex);
    // With no bans left this maximum stays, so the next ban with an earlier end queues a sweep of
    // its own.
    m_next_sweep_time = std::numeric_limits<int64_t>::max();
    if (m_scheduler == nullptr || m_ban_map.empty()) return;
    int64_t earliest{std::numeric_limits<int64_t>::max()};
    for (const auto& [sub_net, entry] : m_ban_map) earliest = std::min(earliest, entry.m_ban_until);
    m_next_sweep_time = earliest;
    QueueSweep(earliest, GetTimeSeconds(), ++m_sweep_generation);
}

void BanMan::SweepAndReschedule()
{
    AssertLockHeld(m_ban_mutex);
    SweepBanned();
    ScheduleNextSweep();
}

void BanMan::OnScheduledSweep(uint64_t generation)
{
    LOCK(m_ban_mutex);
    // An outdated generation means a later call has queued its own sweep. If the wall clock was
    // set back meanwhile, the sweep removes nothing yet and the rescheduling waits out the rest.
    if (generation == m_sweep_generation) SweepAndReschedule();
}

void BanMan::SetScheduler(CScheduler* scheduler)
{
    LOCK(m_ban_mutex);
    m_scheduler = scheduler;
}

void BanMan::StartScheduledSweeps()
{
    LOCK(m_ban_mutex);
    // Without a scheduler the started flag stays unset, so a later call can still start the
    // sweeps; repeated calls do nothing.
    if (m_scheduler == nullptr || m_sweeps_started) return;
    m_sweeps_started = true;
    SweepAndReschedule();
}
