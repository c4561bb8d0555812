/*
 * Charges each line's bytes to its source location and cuts that location off once a line would
 * exceed the budget. The task that Create registers calls Reset, which clears the counts and then
 * logs a warning for each location that lost lines. One mutex guards the usage map and the
 * suppression flag.
 */
#include <logging/ratelimit.h>

#include <mutex>

namespace VLog {

std::shared_ptr<LogRateLimiter> LogRateLimiter::Create(const SchedulerFn& scheduler, uint64_t max_bytes, std::chrono::seconds window)
{
    auto limiter = std::make_shared<LogRateLimiter>(max_bytes, window);
    // The task holds the limiter weakly, so dropping the limiter ends its resets.
    std::weak_ptr<LogRateLimiter> weak{limiter};
    scheduler([weak] {
        if (auto l = weak.lock()) l->Reset();
    }, window);
    return limiter;
}

LogRateLimiter::Status LogRateLimiter::Consume(const SourceLocation& loc, size_t bytes)
{
    std::lock_guard<std::mutex> lock{m_mutex};
    // The first line from a location in a window inserts an entry with zero counts.
    Usage& usage = m_usage[{loc.file ? loc.file : "", loc.line}];
    if (usage.suppressed) {
        usage.dropped += bytes;
        return Status::STILL_SUPPRESSED;
    }
    // With a budget of 100 and 90 used, 10 bytes still pass, but 11 suppress the location, and
    // later even a 1-byte line is dropped.
    if (usage.bytes + bytes > m_max_bytes) {
        usage.suppressed = true;
        usage.dropped += bytes;
        usage.function = loc.function ? loc.function : "";
        m_any_suppressed = true;
        return Status::NEWLY_SUPPRESSED;
    }
    usage.bytes += bytes;
    return Status::UNSUPPRESSED;
}

std::vector<LogRateLimiter::Dropped> LogRateLimiter::ResetWindow()
{
    std::vector<Dropped> dropped;
    std::lock_guard<std::mutex> lock{m_mutex};
    for (const auto& [key, usage] : m_usage) {
        if (usage.suppressed) dropped.push_back(Dropped{key.first, key.second, usage.function, usage.dropped});
    }
    // Erasing the entries also lifts suppression, so the losses must be copied out first.
    m_usage.clear();
    m_any_suppressed = false;
    return dropped;
}

void LogRateLimiter::Reset()
{
    // Logged after the limiter's lock is released: the logger consults the limiter under its own lock.
    for (const Dropped& d : ResetWindow()) {
        // Exempt from rate limiting, so these reports use up no budget.
        LogPrintFormatted(SourceLocation{__FILE__, __LINE__, __func__}, ALL, Level::Warning, /*should_ratelimit=*/false,
                          "Restarting logging from %s:%d (%s): %d bytes were dropped during the last time window.\n",
                          d.file, d.line, d.function, d.bytes);
    }
}

bool LogRateLimiter::SuppressionsActive() const
{
    std::lock_guard<std::mutex> lock{m_mutex};
    return m_any_suppressed;
}

} // namespace VLog
