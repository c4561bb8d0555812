#ifndef TARNWICK_LOGGING_RATELIMIT_H
#define TARNWICK_LOGGING_RATELIMIT_H

#include <threadsafety.h>
#include <logging.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace VLog {

/**
 * Per-source-location budget of bytes written to the debug log in one time window, so a line
 * that an outsider can trigger at will cannot fill the disk. Counts start afresh every window.
 */
class LogRateLimiter
{
public:
    //! Registers a repeating task with the caller's scheduler.
    using SchedulerFn = std::function<void(std::function<void()>, std::chrono::seconds)>;

    enum class Status {
        UNSUPPRESSED,     //!< within the budget: write it
        NEWLY_SUPPRESSED, //!< this line crossed the budget: drop it, and say so once
        STILL_SUPPRESSED, //!< the location is over its budget in this window: drop it
    };

    //! A limiter whose counts are reset every `window` through `scheduler`.
    static std::shared_ptr<LogRateLimiter> Create(const SchedulerFn& scheduler, uint64_t max_bytes, std::chrono::seconds window);

    LogRateLimiter(uint64_t max_bytes, std::chrono::seconds window) : m_max_bytes{max_bytes}, m_window{window} {}

    //! What one location lost to suppression in the window that just ended.
    struct Dropped {
        std::string file;
        int line;
        std::string function;
        uint64_t bytes;
    };

    //! Charges `bytes` to the location and says whether the line may be written. Bytes of a
    //! suppressed line are counted as dropped.
    Status Consume(const SourceLocation& loc, size_t bytes);
    //! Starts a new window: every location gets its whole budget back. Returns, per suppressed
    //! location, how many bytes it lost, without logging anything.
    std::vector<Dropped> ResetWindow();
    //! ResetWindow, then logs one line per suppressed location to the process-wide logger.
    void Reset();
    //! Some location is over its budget in this window.
    bool SuppressionsActive() const;

    uint64_t MaxBytes() const { return m_max_bytes; }
    std::chrono::seconds Window() const { return m_window; }

private:
    struct Usage {
        uint64_t bytes{0};
        uint64_t dropped{0};
        std::string function;
        bool suppressed{false};
    };
    const uint64_t m_max_bytes;
    const std::chrono::seconds m_window;
    mutable StdMutex m_mutex;
    std::map<std::pair<std::string, int>, Usage> m_usage;
    bool m_any_suppressed{false};
};

} // namespace VLog

#endif // TARNWICK_LOGGING_RATELIMIT_H
