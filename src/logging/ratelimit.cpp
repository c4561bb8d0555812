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
    Usage& usage = m_usage[{loc.file ? loc.file : "", loc.line}];
    if (usage.suppressed) return Status::STILL_SUPPRESSED;
    if (usage.bytes + bytes > m_max_bytes) {
        usage.suppressed = true;
        m_any_suppressed = true;
        return Status::NEWLY_SUPPRESSED;
    }
    usage.bytes += bytes;
    return Status::UNSUPPRESSED;
}

void LogRateLimiter::Reset()
{
    std::lock_guard<std::mutex> lock{m_mutex};
    m_usage.clear();
    m_any_suppressed = false;
}

bool LogRateLimiter::SuppressionsActive() const
{
    std::lock_guard<std::mutex> lock{m_mutex};
    return m_any_suppressed;
}

Logger::RateLimitHook LogRateLimiter::MakeHook()
{
    // The caller keeps the limiter alive as long as the hook is installed.
    return [this](const SourceLocation& loc, const std::string& line) {
        return Consume(loc, line.size()) == Status::UNSUPPRESSED;
    };
}

} // namespace VLog
