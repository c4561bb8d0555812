// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <logging.h>

#include <logging/ratelimit.h>

#include <util/check.h>
#include <util/threadnames.h>
#include <util/time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <system_error>

bool g_log_ips{false};

// The first call builds the logger; the language makes this initialization happen once even when
// several threads arrive together.
VLog::Logger& GetLogger()
{
    // Leaked on purpose: objects destroyed after it at exit may still log.
    static VLog::Logger* const logger{new VLog::Logger()};
    return *logger;
}

namespace VLog {
namespace {
// Set while this thread is inside the logger (for instance in a callback): the lock is held, so
// anything it logs is dropped instead of waiting on itself.
thread_local bool t_inside_logger{false};

// One row of the table that translates between category names and flags in both directions. ALL
// has no row and is handled by the lookup functions.
struct CategoryName {
    std::string_view name;
    LogFlags flag;
};

// In ascending byte order of the names, which ListCategories relies on.
constexpr std::array<CategoryName, 28> CATEGORY_NAMES{{
    {"addrman", ADDRMAN},
    {"bench", BENCH},
    {"blockstorage", BLOCKSTORAGE},
    {"cmpctblock", CMPCTBLOCK},
    {"coindb", COINDB},
    {"estimatefee", ESTIMATEFEE},
    {"http", HTTP},
    {"i2p", I2P},
    {"ipc", IPC},
    {"leveldb", LEVELDB},
    {"libevent", LIBEVENT},
    {"mempool", MEMPOOL},
    {"mempoolrej", MEMPOOLREJ},
    {"net", NET},
    {"proxy", PROXY},
    {"prune", PRUNE},
    {"qt", QT},
    {"rand", RAND},
    {"reindex", REINDEX},
    {"rpc", RPC},
    {"scan", SCAN},
    {"selectcoins", SELECTCOINS},
    {"tor", TOR},
    {"txpackages", TXPACKAGES},
    {"txreconciliation", TXRECONCILIATION},
    {"validation", VALIDATION},
    {"walletdb", WALLETDB},
    {"zmq", ZMQ},
}};

// Names are matched exactly, including case. An empty name counts as ALL, so an option given
// without a value selects everything.
std::optional<LogFlags> CategoryFromName(std::string_view name)
{
    if (name.empty() || name == "1" || name == "all") return ALL;
    for (const auto& c : CATEGORY_NAMES) {
        if (c.name == name) return c.flag;
    }
    return std::nullopt;
}

// Compares whole values, so a combination of several flags gives "unknown" and not a list.
std::string CategoryToName(LogFlags category)
{
    if (category == ALL) return "all";
    for (const auto& c : CATEGORY_NAMES) {
        if (c.flag == category) return std::string{c.name};
    }
    return "unknown";
}

// Warning and error are not offered because ShouldLog lets info and above through whatever the
// threshold is.
std::optional<Level> SettableLevelFromName(std::string_view name)
{
    if (name == "trace") return Level::Trace;
    if (name == "debug") return Level::Debug;
    if (name == "info") return Level::Info;
    return std::nullopt;
}

// Shortens a compiler-given source path to the part below the source root.
std::string_view SourceFileName(const char* file)
{
    if (file == nullptr) return "?";
    std::string_view f{file};
    // Takes the last match, so "/home/src/node/src/util/time.cpp" becomes "util/time.cpp". A path
    // without "/src/" is kept whole.
    const size_t pos = f.rfind("/src/");
    return pos == std::string_view::npos ? f : f.substr(pos + 5);
}

// Used both when a line enters the early buffer and when it leaves, so the result must depend only
// on what the buffer stores; otherwise m_buffer_bytes would drift. A 100-byte message from a
// thread with a 10-byte name counts as 174.
size_t BufferedBytes(const std::string& message, const std::string& thread_name)
{
    return message.size() + thread_name.size() + 64; // plus a rough fixed cost per entry
}
} // namespace

std::string LogLevelToStr(Level level)
{
    switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    }
    Assert(false && "unknown log level");
    return "";
}

// Kept in step by hand with the names that SettableLevelFromName accepts.
std::string SettableLogLevelsText()
{
    return "info, debug, trace";
}

// Replaces each control byte by a backslash, an x and two hex digits: a tab becomes \x09 and a
// line feed \x0a. Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
std::string LogEscapeMessage(std::string_view str)
{
    std::string out;
    out.reserve(str.size());
    for (const char ch : str) {
        // Where char is signed, a byte such as 0xc3 would be negative and pass for a control byte
        // in the comparison below.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            static constexpr char HEX[] = "0123456789abcdef";
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 0xf];
        } else {
            out += ch;
        }
    }
    return out;
}

// Every trailing line feed is dropped and exactly one put back, while those inside are escaped:
// "a\nb\n\n" becomes "a\x0ab" and one line feed. Empty text gives a blank line.
std::string LogEscapeLine(std::string_view str)
{
    while (!str.empty() && str.back() == '\n') str.remove_suffix(1);
    std::string line = LogEscapeMessage(str);
    line += '\n';
    return line;
}

void WriteStderrLines(const std::vector<std::string>& texts)
{
    std::string out;
    for (const std::string& text : texts) out += LogEscapeLine(text);
    // The lines go out in one write, not one write for each text.
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

// Does not run for the instance of GetLogger, which is never destroyed. Its file is unbuffered, so
// no written line waits for the close.
Logger::~Logger()
{
    StdLockGuard lock(m_cs);
    if (m_fileout) std::fclose(m_fileout);
}

bool Logger::Enabled() const
{
    // Must come before the lock: this thread already holds m_cs while it is inside the logger and
    // would wait for itself.
    if (t_inside_logger) return false;
    StdLockGuard lock(m_cs);
    // Buffering counts as an output, since StartLogging later replays the buffered lines.
    return m_buffering || m_to_console || m_to_file || !m_callbacks.empty();
}

Logger::CallbackHandle Logger::PushBackCallback(Callback fun)
{
    StdLockGuard lock(m_cs);
    m_callbacks.push_back(std::move(fun));
    return std::prev(m_callbacks.end());
}

// Callbacks run with m_cs held, so once this returns the callback is neither running nor called
// again. For the same reason a callback must not remove itself from within its own call.
void Logger::DeleteCallback(CallbackHandle it)
{
    StdLockGuard lock(m_cs);
    m_callbacks.erase(it);
}

void Logger::SetRateLimitHook(RateLimitHook hook)
{
    StdLockGuard lock(m_cs);
    m_rate_limit_hook = std::move(hook);
}

// An empty pointer switches the limiter off; the hook is independent of it and still applies.
void Logger::SetRateLimiter(std::shared_ptr<LogRateLimiter> limiter)
{
    StdLockGuard lock(m_cs);
    m_limiter = std::move(limiter);
}

bool Logger::EnableCategoryByName(std::string_view name)
{
    const auto flag = CategoryFromName(name);
    if (!flag) return false;
    EnableCategory(*flag);
    return true;
}

bool Logger::DisableCategoryByName(std::string_view name)
{
    const auto flag = CategoryFromName(name);
    if (!flag) return false;
    DisableCategory(*flag);
    return true;
}

bool Logger::SetLogLevelByName(std::string_view level)
{
    const auto parsed = SettableLevelFromName(level);
    if (!parsed) return false;
    SetLogLevel(*parsed);
    return true;
}

// Both names are checked before anything is stored, so a wrong level does not leave the category
// half changed.
bool Logger::SetCategoryLevelByName(std::string_view category, std::string_view level)
{
    const auto flag = CategoryFromName(category);
    const auto parsed = SettableLevelFromName(level);
    if (!flag || !parsed) return false;
    SetCategoryLogLevel(*flag, *parsed);
    return true;
}

void Logger::SetCategoryLogLevel(LogFlags category, Level level)
{
    StdLockGuard lock(m_cs);
    m_category_levels[category] = level;
}

// Info and above always pass, even for a disabled category. Below that the category must be
// enabled, and its own level, if it has one, replaces the global one. With the global level at
// debug and net set to trace, a trace line of net passes while one of another enabled category
// does not.
bool Logger::ShouldLog(LogFlags category, Level level) const
{
    if (level >= Level::Info) return true;
    if (!CategoryEnabled(category) || t_inside_logger) return false;
    Level threshold = LogLevel();
    {
        StdLockGuard lock(m_cs);
        if (const auto it = m_category_levels.find(category); it != m_category_levels.end()) threshold = it->second;
    }
    return level >= threshold;
}

std::vector<LogCategory> Logger::ListCategories() const
{
    std::vector<LogCategory> result;
    result.reserve(CATEGORY_NAMES.size());
    for (const auto& c : CATEGORY_NAMES) result.push_back(LogCategory{std::string{c.name}, CategoryEnabled(c.flag)});
    return result;
}

std::string Logger::CategoryListText() const
{
    std::string text;
    for (const auto& c : ListCategories()) {
        if (!text.empty()) text += ", ";
        text += c.category;
    }
    return text;
}

// Time, mock time and thread name are parameters because StartLogging formats buffered lines long
// after they were logged, perhaps from another thread. The switches for timestamps, names and
// locations are those in force when the line is formatted.
std::string Logger::FormatPrefix(std::chrono::system_clock::time_point time, std::chrono::seconds mocktime,
                                 const std::string& thread_name, const SourceLocation& loc, LogFlags category,
                                 Level level) const
{
    std::string prefix;
    if (m_timestamps) {
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
        const int64_t secs = micros / 1'000'000;
        std::string stamp = FormatISO8601DateTime(secs);
        // The emptiness test guards back(). With 5000042 microseconds, secs is 5 and the remainder
        // 42, so a stamp ending in "05Z" becomes "05.000042Z".
        if (m_time_micros && !stamp.empty() && stamp.back() == 'Z') {
            stamp.pop_back();
            stamp += tinyformat::format(".%06dZ", micros % 1'000'000);
        }
        prefix += stamp;
        if (mocktime.count() != 0) prefix += " (mocktime: " + FormatISO8601DateTime(mocktime.count()) + ")";
        prefix += ' ';
    }
    if (m_thread_names) {
        prefix += '[';
        // The prefix is added after the message was escaped, so the thread name needs its own
        // escaping.
        prefix += thread_name.empty() ? std::string{"unknown"} : LogEscapeMessage(thread_name);
        prefix += "] ";
    }
    if (m_source_locations) {
        prefix += '[';
        prefix += SourceFileName(loc.file);
        prefix += ':';
        prefix += std::to_string(loc.line);
        prefix += "] [";
        prefix += loc.function ? loc.function : "?";
        prefix += "] ";
    }
    // A debug line of net gets "[net:debug] ". Without a category, a warning gets "[warning] " and
    // an info line nothing, unless m_always_category_level asks for "[all:info] ".
    if (category != ALL) {
        prefix += '[' + CategoryToName(category) + ':' + LogLevelToStr(level) + "] ";
    } else if (m_always_category_level) {
        prefix += "[all:" + LogLevelToStr(level) + "] ";
    } else if (level != Level::Info) {
        prefix += '[' + LogLevelToStr(level) + "] ";
    }
    return prefix;
}

void Logger::LogPrintStr(std::string_view str, const SourceLocation& loc, LogFlags category, Level level,
                         bool should_ratelimit)
{
    if (t_inside_logger) return;
    // Set before the lock is taken and cleared after it is released. The catch below swallows
    // every exception, so the flag cannot stay set and silence this thread for good.
    t_inside_logger = true;
    try {
        StdLockGuard lock(m_cs);
        LogPrintStr_(str, loc, category, level, should_ratelimit);
    } catch (...) {
        // Logging never raises into the caller; a line that cannot be built or written is lost.
    }
    t_inside_logger = false;
}

// The caller must hold m_cs. LogPrintStr takes it first, and StartLogging calls this directly
// because it already has the lock.
void Logger::LogPrintStr_(std::string_view str, const SourceLocation& loc, LogFlags category, Level level,
                          bool should_ratelimit)
{
    // The line breaks that end a message are the logger's own: one ends the line. Any other, like
    // every control byte, is escaped: no text that a message carries (a method, wallet or file name,
    // a peer's string) can begin a line of the log that looks like one the node wrote.
    std::string message = LogEscapeLine(str);
    const auto now = std::chrono::system_clock::now();
    const auto mocktime = GetMockTime();
    const std::string& thread_name = util::ThreadGetInternalName();

    if (m_buffering) {
        // Measured before the message is moved into the buffer on the next line, which would leave
        // nothing reliable to count.
        const size_t bytes = BufferedBytes(message, thread_name);
        // The wish for rate limiting is not stored: replayed lines are written without a limit.
        m_buffer.push_back(BufferedLine{now, mocktime, std::move(message), thread_name, loc, category, level});
        m_buffer_bytes += bytes;
        // The oldest lines go first, so the most recent history before start-up is kept.
        while (m_buffer_bytes > MAX_EARLY_BUFFER_BYTES && !m_buffer.empty()) {
            // Subtracted while the entry still exists. A single line larger than the whole limit
            // is itself discarded, which leaves the buffer empty and the count at zero.
            m_buffer_bytes -= BufferedBytes(m_buffer.front().message, m_buffer.front().thread_name);
            m_buffer.pop_front();
            ++m_buffer_lines_discarded;
        }
        return;
    }
    WriteLine(FormatPrefix(now, mocktime, thread_name, loc, category, level), message, loc, should_ratelimit);
}

// Decides about the log file only; console and callbacks receive the line regardless. A line
// refused by the hook returns before the limiter and so uses up none of its budget.
bool Logger::AllowToFile(const std::string& line, const SourceLocation& loc, bool should_ratelimit,
                         std::string& notice, bool& marked)
{
    // Only lines that asked for it are limited, so enabled debug output is never cut.
    if (should_ratelimit && m_rate_limit_hook && !m_rate_limit_hook(loc, line)) return false;
    if (!m_limiter) return true;
    if (should_ratelimit) {
        switch (m_limiter->Consume(loc, line.size())) {
        case LogRateLimiter::Status::UNSUPPRESSED:
            break;
        // The line that exhausts the budget is itself held back, and the notice is written in its
        // place.
        case LogRateLimiter::Status::NEWLY_SUPPRESSED: {
            const uint64_t budget = m_limiter->MaxBytes();
            constexpr uint64_t MIB{1024 * 1024};
            // 1048576 is shown as "1 MiB" and 1500000 as "1500000 bytes". Zero is divisible too,
            // so it is excluded to read "0 bytes".
            const std::string amount = budget % MIB == 0 && budget > 0 ? tinyformat::format("%d MiB", budget / MIB)
                                                                       : tinyformat::format("%d bytes", budget);
            notice = tinyformat::format(
                "Excessive logging detected from %s:%d (%s): >%s logged during the last time window. "
                "Excess logging will be suppressed for the rest of this time window.\n",
                loc.file ? loc.file : "", loc.line, loc.function ? loc.function : "", amount);
            marked = true;
            return false;
        }
        case LogRateLimiter::Status::STILL_SUPPRESSED:
            return false;
        }
    }
    // Tells the reader of the file that lines are missing around this one.
    marked = m_limiter->SuppressionsActive();
    return true;
}

void Logger::WriteLine(const std::string& prefix, const std::string& message, const SourceLocation& loc,
                       bool should_ratelimit)
{
    const std::string line = prefix + message;
    if (m_fileout) {
        // Reads and clears the request in one step, so a request made during the reopening is kept
        // for the next line. A failed attempt is not repeated until it is asked for again.
        if (m_reopen_file.exchange(false)) {
            // Reopen by name so that a file moved away is recreated; keep the old handle on failure.
            if (FILE* reopened = fsbridge::fopen(m_file_path, "a")) {
                // setbuf has to be called before anything else is done with the stream.
                std::setbuf(reopened, nullptr);
                std::fclose(m_fileout);
                m_fileout = reopened;
            }
        }
        std::string notice;
        bool marked = false;
        const bool write = AllowToFile(line, loc, should_ratelimit, notice, marked);
        const std::string mark = marked ? "[*] " : "";
        if (!notice.empty()) {
            // The notice carries the prefix of the line that caused it and brings its own line
            // feed.
            const std::string out = mark + prefix + notice;
            std::fwrite(out.data(), 1, out.size(), m_fileout);
        }
        if (write) {
            const std::string out = mark + line;
            std::fwrite(out.data(), 1, out.size(), m_fileout);
        }
    }
    if (m_to_console) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    // Callbacks get the line with its prefix but without the mark. They run with m_cs held and
    // must not call Logger methods that take it.
    for (const auto& cb : m_callbacks) cb(line);
}

bool Logger::StartLogging()
{
    StdLockGuard lock(m_cs);
    // Logging starts once; only DisconnectTestLogger brings back the buffering state that allows
    // another start.
    Assert(m_buffering);
    if (m_to_file) {
        Assert(!m_file_path.empty());
        m_fileout = fsbridge::fopen(m_file_path, "a");
        // Buffering is still on and the buffer untouched, so after a failure lines go on being
        // collected.
        if (!m_fileout) return false;
        std::setbuf(m_fileout, nullptr); // unbuffered: every line reaches the file at once
        std::fputs("\n\n\n\n\n", m_fileout);
    }
    // Has to precede the overflow notice, which would otherwise go into the buffer itself. Written
    // directly, it stands ahead of the replayed lines, where the gap is.
    m_buffering = false;
    if (m_buffer_lines_discarded > 0) {
        LogPrintStr_(tinyformat::format("Early logging buffer overflowed, %d log lines discarded.\n",
                                        m_buffer_lines_discarded),
                     TW_LOG_LOCATION, ALL, Level::Info, false);
    }
    for (const auto& b : m_buffer) {
        WriteLine(FormatPrefix(b.time, b.mocktime, b.thread_name, b.loc, b.category, b.level), b.message, b.loc,
                  false);
    }
    m_buffer.clear();
    m_buffer_bytes = 0;
    m_buffer_lines_discarded = 0;
    if (m_to_console) std::fflush(stdout);
    return true;
}

// Goes back to the buffering state so that StartLogging can run again. Handles from
// PushBackCallback become invalid, while the chosen outputs, categories and levels stay as they
// are.
void Logger::DisconnectTestLogger()
{
    StdLockGuard lock(m_cs);
    m_buffering = true;
    if (m_fileout) std::fclose(m_fileout);
    // Without this a later call or the destructor would close the same handle again.
    m_fileout = nullptr;
    m_callbacks.clear();
    m_buffer.clear();
    m_buffer_bytes = 0;
    m_buffer_lines_discarded = 0;
    m_rate_limit_hook = nullptr;
    m_limiter = nullptr;
}

// Keeps the end of a file that has outgrown the threshold by reading the tail into memory and
// writing it back as the whole file. Must not be called with m_cs held, as the failure message
// goes through LogPrintStr.
void Logger::ShrinkDebugFile()
{
    Assert(!m_file_path.empty());
    FILE* file = fsbridge::fopen(m_file_path, "r");
    if (!file) return; // nothing to shrink

    std::error_code ec;
    const uintmax_t size = fs::file_size(m_file_path, ec);
    if (ec || size <= SHRINK_THRESHOLD_BYTES) {
        std::fclose(file);
        return;
    }
    // The cast stands before the minus because negating an unsigned value would wrap around to a
    // huge offset.
    if (std::fseek(file, -static_cast<long>(SHRINK_KEEP_BYTES), SEEK_END) != 0) {
        std::fclose(file);
        LogPrintStr("Failed to shrink debug log file: fseek(...) failed", TW_LOG_LOCATION, ALL, Level::Warning, true);
        return;
    }
    std::vector<char> tail(SHRINK_KEEP_BYTES);
    const size_t got = std::fread(tail.data(), 1, tail.size(), file);
    std::fclose(file);

    // Opening with "w" empties the file, so the tail has to be in memory by now. Only the bytes
    // actually read are written back, and the first line may start in the middle because the cut
    // is made by byte count.
    if (FILE* out = fsbridge::fopen(m_file_path, "w")) {
        std::fwrite(tail.data(), 1, got, out);
        std::fclose(out);
    }
}

} // namespace VLog
