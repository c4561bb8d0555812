// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <logging/repeatlimit.h>

#include <tinyformat.h>

namespace VLog {

std::optional<std::string> RepeatedFailureLog::Record(MockSteadyClock::time_point now)
{
    LOCK(m_mutex);
    if (m_last_logged && now - *m_last_logged < m_interval) {
        ++m_unlogged;
        return std::nullopt;
    }
    m_last_logged = now;
    const uint64_t unlogged{m_unlogged};
    m_unlogged = 0;
    if (unlogged == 0) return std::string{};
    return strprintf(" (%u more since the last line)", unlogged);
}

} // namespace VLog
