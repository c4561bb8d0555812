// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_LOGGING_TIMER_H
#define TARNWICK_LOGGING_TIMER_H

#include <logging.h>

#include <chrono>
#include <string>
#include <type_traits>

namespace VLog {

/**
 * Logs when a scope starts and how long it took when it ends. Lines go to `category` at debug
 * level when that category is enabled, or at info level when the category is ALL.
 * TimeType is std::chrono::milliseconds or std::chrono::seconds.
 */
template <typename TimeType>
class Timer
{
    static_assert(std::is_same_v<TimeType, std::chrono::milliseconds> || std::is_same_v<TimeType, std::chrono::seconds>,
                  "Timer reports milliseconds or seconds");

public:
    // The caller's place comes from the compiler's builtins rather than std::source_location, which
    // not every compiler this code is built with supports with this standard library.
    Timer(std::string prefix, std::string end_msg, LogFlags category = ALL, bool msg_on_completion = true,
          const char* file = __builtin_FILE(), int line = __builtin_LINE(), const char* function = __builtin_FUNCTION())
        : m_prefix{std::move(prefix)}, m_title{std::move(end_msg)}, m_category{category},
          m_message_on_completion{msg_on_completion}, m_loc{file, line, function}
    {
        Log(m_title + " started");
        m_start = std::chrono::steady_clock::now();
    }

    ~Timer()
    {
        try {
            LogCompletion();
        } catch (...) {
            // Never let a log line end the process from a destructor.
        }
    }

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

private:
    void LogCompletion() const
    {
        const std::string what = m_message_on_completion ? m_title + " completed" : std::string{"completed"};
        const auto elapsed = std::chrono::steady_clock::now() - m_start;
        if constexpr (std::is_same_v<TimeType, std::chrono::milliseconds>) {
            Log(tinyformat::format("%s (%.2fms)", what, std::chrono::duration<double, std::milli>(elapsed).count()));
        } else {
            Log(tinyformat::format("%s (%.2fs)", what, std::chrono::duration<double>(elapsed).count()));
        }
    }

    void Log(const std::string& msg) const
    {
        const Level level = m_category == ALL ? Level::Info : Level::Debug;
        if (!GetLogger().ShouldLog(m_category, level)) return;
        LogPrintFormatted(m_loc, m_category, level, level >= Level::Info, "%s\n",
                          tinyformat::format("%s: %s", m_prefix, msg));
    }

    std::string m_prefix;
    std::string m_title;
    LogFlags m_category;
    bool m_message_on_completion;
    SourceLocation m_loc;
    std::chrono::steady_clock::time_point m_start;
};

} // namespace VLog

#endif // TARNWICK_LOGGING_TIMER_H
