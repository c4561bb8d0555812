// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_LOGGING_H
#define TARNWICK_LOGGING_H

#include <threadsafety.h>
#include <tinyformat.h>
#include <util/fs.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

/** Process-wide switch (-logips): when off, lines that would show a peer's address leave it out.
 *  The callers decide what to omit. */
extern bool g_log_ips;

/** Where a log call was made. */
struct SourceLocation {
    const char* file;
    int line;
    const char* function;
};

/**
 * A format and the place of the call that passed it, for a function that logs on its callers'
 * behalf (a wrapper that adds a prefix): each call of the wrapper is then a source location of its
 * own, as a macro's is, so that one busy caller cannot use up the others' rate limit. Take it by
 * value as the wrapper's first parameter: it is made from anything that converts to a string view,
 * at the caller's place (the compiler's builtins, as in VLog::Timer). The view is the caller's and
 * lives as long as the call's full expression.
 */
struct LogFormatAt {
    std::string_view fmt;
    SourceLocation loc;

    template <typename T>
        requires std::convertible_to<const T&, std::string_view>
    LogFormatAt(const T& format, const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                const char* function = __builtin_FUNCTION())
        : fmt{format}, loc{file, line, function}
    {
    }
};

namespace VLog {

/** Category bits. ALL (every bit) marks an uncategorised line. */
enum LogFlags : uint64_t {
    NONE = 0,
    NET = uint64_t{1} << 0,
    TOR = uint64_t{1} << 1,
    MEMPOOL = uint64_t{1} << 2,
    HTTP = uint64_t{1} << 3,
    BENCH = uint64_t{1} << 4,
    ZMQ = uint64_t{1} << 5,
    WALLETDB = uint64_t{1} << 6,
    RPC = uint64_t{1} << 7,
    ESTIMATEFEE = uint64_t{1} << 8,
    ADDRMAN = uint64_t{1} << 9,
    SELECTCOINS = uint64_t{1} << 10,
    REINDEX = uint64_t{1} << 11,
    CMPCTBLOCK = uint64_t{1} << 12,
    RAND = uint64_t{1} << 13,
    PRUNE = uint64_t{1} << 14,
    PROXY = uint64_t{1} << 15,
    MEMPOOLREJ = uint64_t{1} << 16,
    LIBEVENT = uint64_t{1} << 17,
    COINDB = uint64_t{1} << 18,
    QT = uint64_t{1} << 19,
    LEVELDB = uint64_t{1} << 20,
    VALIDATION = uint64_t{1} << 21,
    I2P = uint64_t{1} << 22,
    IPC = uint64_t{1} << 23,
    BLOCKSTORAGE = uint64_t{1} << 25,
    TXRECONCILIATION = uint64_t{1} << 26,
    SCAN = uint64_t{1} << 27,
    TXPACKAGES = uint64_t{1} << 28,
    ALL = ~uint64_t{0},
};

enum class Level {
    Trace = 0,
    Debug,
    Info,
    Warning,
    Error,
};

/** The global level used when a category has none of its own. */
constexpr Level DEFAULT_LOG_LEVEL{Level::Debug};
/** Bytes of early lines kept before logging starts. */
constexpr size_t MAX_EARLY_BUFFER_BYTES{1'000'000};
/** ShrinkDebugFile acts on files larger than this ... */
constexpr size_t SHRINK_THRESHOLD_BYTES{11'000'000};
/** ... and keeps this many of their last bytes. */
constexpr size_t SHRINK_KEEP_BYTES{10'000'000};

struct LogCategory {
    std::string category;
    bool active;
};

/** "trace", "debug", "info", "warning" or "error". Any other value is a fatal internal error. */
std::string LogLevelToStr(Level level);
/** The levels that can be set by name: "info, debug, trace". */
std::string SettableLogLevelsText();
/** Control bytes (0x00-0x1f, the line break among them, and 0x7f) as "\x%02x". */
std::string LogEscapeMessage(std::string_view str);
/** The text as a line of the log holds it: the line breaks at its end dropped, every other control
 *  byte escaped (LogEscapeMessage), then the one line break that ends the line. Bytes from 0x80 on
 *  are kept, so that UTF-8 stays readable. */
std::string LogEscapeLine(std::string_view str);
/** Writes each text to standard error as a line of its own, escaped as LogEscapeLine escapes it,
 *  all in one write so that lines raised on other threads do not come between them. Whatever a
 *  text holds, no part of it begins a line that the program did not begin. */
void WriteStderrLines(const std::vector<std::string>& texts);

class LogRateLimiter;

class Logger
{
public:
    using Callback = std::function<void(const std::string&)>;
    using CallbackHandle = std::list<Callback>::iterator;
    /** Consulted for each rate-limited line before it goes to the file; false suppresses it
     *  there. The console and the callbacks are not limited. */
    using RateLimitHook = std::function<bool(const SourceLocation&, const std::string& line)>;

    Logger() = default;
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Plain switches, written by start-up before logging starts.
    bool m_to_console{false};
    bool m_to_file{false};
    bool m_timestamps{true};
    bool m_time_micros{false};
    bool m_thread_names{false};
    bool m_source_locations{false};
    bool m_always_category_level{false};
    fs::path m_file_path;

    /** Set (for example by a SIGHUP handler) to have the next write reopen the debug log file,
     *  so that it can be moved away and recreated. */
    std::atomic<bool> m_reopen_file{false};

    /** Writes one line to the outputs, or keeps it until StartLogging: the message's control bytes
     *  escaped, line breaks too except those at its end, which become the one that ends the line.
     *  Never throws. */
    void LogPrintStr(std::string_view str, const SourceLocation& loc, LogFlags category, Level level,
                     bool should_ratelimit) EXCLUSIVE_LOCKS_REQUIRED(!m_cs);

    /** True while buffering or when any output exists. */
    bool Enabled() const EXCLUSIVE_LOCKS_REQUIRED(!m_cs);

    /** Ends buffering: opens the debug log file when m_to_file (false, still buffering, when it
     *  cannot be opened), then writes the buffered lines to every output. */
    bool StartLogging() EXCLUSIVE_LOCKS_REQUIRED(!m_cs);
    /** Closes the file, drops callbacks and buffered lines and starts buffering again. For tests. */
    void DisconnectTestLogger() EXCLUSIVE_LOCKS_REQUIRED(!m_cs);
    /** Cuts a debug log file larger than 11,000,000 bytes to its last 10,000,000 bytes. */
    void ShrinkDebugFile() EXCLUSIVE_LOCKS_REQUIRED(!m_cs);

    CallbackHandle PushBackCallback(Callback fun) EXCLUSIVE_LOCKS_REQUIRED(!m_cs);
    void DeleteCallback(CallbackHandle it) EXCLUSIVE_LOCKS_REQUIRED(!m_cs);

    void SetRateLimitHook(RateLimitHook hook) EXCLUSIVE_LOCKS_REQUIRED(!m_cs);
    /** Installs (or, with null, removes) the per-location byte budget for rate-limited lines in
     *  the file. A location that crosses it gets one notice and then nothing until its window
     *  ends; while any location is suppressed, the lines that do reach the file start "[*] ". */
    void SetRateLimiter(std::shared_ptr<LogRateLimiter> limiter) EXCLUSIVE_LOCKS_REQUIRED(!m_cs);

    // Categories. The mask is read and changed atomically, without the lock.
    void EnableCategory(LogFlags flag) { m_categories.fetch_or(flag, std::memory_order_relaxed); }
    void DisableCategory(LogFlags flag) { m_categories.fetch_and(~uint64_t{flag}, std::memory_order_relaxed); }
    /** "", "1" and "all" mean every category; other names are looked up exactly. False (and no
     *  change) for an unknown name. */
    bool EnableCategoryByName(std::string_view name);
    bool DisableCategoryByName(std::string_view name);
    /** True when any bit of `mask` is enabled. */
    bool CategoryEnabled(uint64_t mask) const { return (m_categories.load(std::memory_order_relaxed) & mask) != 0; }
    uint64_t GetCategoryMask() const { return m_categories.load(std::memory_order_relaxed); }
    bool NoCategoriesEnabled() const { return m_categories.load(std::memory_order_relaxed) == 0; }

    // Levels.
    Level LogLevel() const { return m_log_level.load(std::memory_order_relaxed); }
    void SetLogLevel(Level level) { m_log_level.store(level, std::memory_order_relaxed); }
    /** Accepts only "trace", "debug" and "info". */
    bool SetLogLevelByName(std::string_view level);
    /** Sets a category's own level; the category follows the enable rules, the level those of
     *  SetLogLevelByName. */
    bool SetCategoryLevelByName(std::string_view category, std::string_view level) EXCLUSIVE_LOCKS_REQUIRED(!m_cs);
    void SetCategoryLogLevel(LogFlags category, Level level) EXCLUSIVE_LOCKS_REQUIRED(!m_cs);

    /** Info and above always; lower levels only for an enabled category at or above its own level
     *  (or the global one). */
    bool ShouldLog(LogFlags category, Level level) const EXCLUSIVE_LOCKS_REQUIRED(!m_cs);

    /** Every named category with whether it is enabled, in ascending name order. */
    std::vector<LogCategory> ListCategories() const;
    /** The category names joined by ", ". */
    std::string CategoryListText() const;

    static std::string LogLevelToStr(Level level) { return VLog::LogLevelToStr(level); }

private:
    struct BufferedLine {
        std::chrono::system_clock::time_point time;
        std::chrono::seconds mocktime;
        std::string message; // escaped, ending in a line break
        std::string thread_name;
        SourceLocation loc;
        LogFlags category;
        Level level;
    };

    mutable StdMutex m_cs;
    FILE* m_fileout GUARDED_BY(m_cs){nullptr};
    bool m_buffering GUARDED_BY(m_cs){true};
    std::list<BufferedLine> m_buffer GUARDED_BY(m_cs);
    size_t m_buffer_bytes GUARDED_BY(m_cs){0};
    size_t m_buffer_lines_discarded GUARDED_BY(m_cs){0};
    std::list<Callback> m_callbacks GUARDED_BY(m_cs);
    RateLimitHook m_rate_limit_hook GUARDED_BY(m_cs);
    std::shared_ptr<LogRateLimiter> m_limiter GUARDED_BY(m_cs);
    std::unordered_map<uint64_t, Level> m_category_levels GUARDED_BY(m_cs);

    std::atomic<uint64_t> m_categories{0};
    std::atomic<Level> m_log_level{DEFAULT_LOG_LEVEL};

    void LogPrintStr_(std::string_view str, const SourceLocation& loc, LogFlags category, Level level,
                      bool should_ratelimit) EXCLUSIVE_LOCKS_REQUIRED(m_cs);
    std::string FormatPrefix(std::chrono::system_clock::time_point time, std::chrono::seconds mocktime,
                             const std::string& thread_name, const SourceLocation& loc, LogFlags category,
                             Level level) const;
    void WriteLine(const std::string& prefix, const std::string& message, const SourceLocation& loc,
                   bool should_ratelimit) EXCLUSIVE_LOCKS_REQUIRED(m_cs);
    /** Whether the line goes to the file, and how: false drops it; `notice` may be filled with a
     *  line to write first; `marked` asks for the suppression mark. */
    bool AllowToFile(const std::string& line, const SourceLocation& loc, bool should_ratelimit,
                     std::string& notice, bool& marked) EXCLUSIVE_LOCKS_REQUIRED(m_cs);
};

} // namespace VLog

/** The process-wide logger: created on first use (also from static initialisers), never destroyed. */
VLog::Logger& GetLogger();

inline bool LogCategoryEnabled(VLog::LogFlags category) { return GetLogger().CategoryEnabled(category); }
inline std::string SettableLogLevelsText() { return VLog::SettableLogLevelsText(); }

/** Formats a line and hands it to the process-wide logger. A format error never reaches the
 *  caller: the line then names the error and the raw format. */
template <typename... Args>
void LogPrintFormatted(const SourceLocation& loc, VLog::LogFlags category, VLog::Level level, bool should_ratelimit,
                       std::string_view fmt, const Args&... args)
{
    VLog::Logger& logger = GetLogger();
    if (!logger.Enabled()) return;
    std::string msg;
    try {
        msg = tinyformat::format(fmt, args...);
    } catch (const std::exception& e) {
        try {
            msg = std::string{"Error \""} + e.what() + "\" while formatting log message: " + std::string{fmt};
        } catch (...) {
            return;
        }
    }
    logger.LogPrintStr(msg, loc, category, level, should_ratelimit);
}

#define TW_LOG_LOCATION (SourceLocation{__FILE__, __LINE__, __func__})

/** A line of `category` at `level`, rate-limited at info level and above. The arguments are only
 *  evaluated when the line will be logged. */
#define LogPrintLevel(category, level, ...)                                                          \
    do {                                                                                             \
        if (GetLogger().ShouldLog((category), (level))) {                                            \
            const VLog::Level tw_log_level_ = (level);                                               \
            LogPrintFormatted(TW_LOG_LOCATION, (category), tw_log_level_,                            \
                              tw_log_level_ >= VLog::Level::Info, __VA_ARGS__);                      \
        }                                                                                            \
    } while (0)

/** The same without the rate limit, for the few lines that must never be suppressed. */
#define LogPrintLevelNoRateLimit(category, level, ...)                                               \
    do {                                                                                             \
        if (GetLogger().ShouldLog((category), (level))) {                                            \
            LogPrintFormatted(TW_LOG_LOCATION, (category), (level), false, __VA_ARGS__);             \
        }                                                                                            \
    } while (0)

#define LogInfo(...) LogPrintFormatted(TW_LOG_LOCATION, VLog::ALL, VLog::Level::Info, true, __VA_ARGS__)
#define LogInfoNoRateLimit(...) LogPrintFormatted(TW_LOG_LOCATION, VLog::ALL, VLog::Level::Info, false, __VA_ARGS__)
#define LogWarning(...) LogPrintFormatted(TW_LOG_LOCATION, VLog::ALL, VLog::Level::Warning, true, __VA_ARGS__)
#define LogError(...) LogPrintFormatted(TW_LOG_LOCATION, VLog::ALL, VLog::Level::Error, true, __VA_ARGS__)

/** Debug and trace lines of an enabled category; never rate-limited, so that output the operator
 *  asked for is not lost. */
#define LogDebug(category, ...)                                                                      \
    do {                                                                                             \
        if (GetLogger().ShouldLog((category), VLog::Level::Debug)) {                                 \
            LogPrintFormatted(TW_LOG_LOCATION, (category), VLog::Level::Debug, false, __VA_ARGS__);  \
        }                                                                                            \
    } while (0)
#define LogTrace(category, ...)                                                                      \
    do {                                                                                             \
        if (GetLogger().ShouldLog((category), VLog::Level::Trace)) {                                 \
            LogPrintFormatted(TW_LOG_LOCATION, (category), VLog::Level::Trace, false, __VA_ARGS__);  \
        }                                                                                            \
    } while (0)

#endif // TARNWICK_LOGGING_H
