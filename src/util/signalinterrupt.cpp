// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <util/signalinterrupt.h>

#include <ios>
#include <optional>

namespace util {

namespace {
/** The byte written when the signal is raised. */
constexpr uint8_t RAISE_TOKEN{'x'};
} // namespace

// Raising from a signal handler must not take a lock.
static_assert(std::atomic<bool>::is_always_lock_free);

SignalInterrupt::SignalInterrupt()
{
    std::optional<TokenPipe> pipe{TokenPipe::Make()};
    if (!pipe) throw std::ios_base::failure("Could not create TokenPipe");
    m_pipe_r = pipe->TakeReadEnd();
    m_pipe_w = pipe->TakeWriteEnd();
}

bool SignalInterrupt::operator()() noexcept
{
    // The exchange lets only the first of several concurrent raisers write the token.
    if (m_flag.exchange(true, std::memory_order_acq_rel)) return true;
    return m_pipe_w.TokenWrite(RAISE_TOKEN) == 0;
}

bool SignalInterrupt::Reset() noexcept
{
    if (m_flag.load(std::memory_order_acquire) && !Wait()) return false;
    m_flag.store(false, std::memory_order_release);
    return true;
}

bool SignalInterrupt::Wait() noexcept
{
    return m_pipe_r.TokenRead() == RAISE_TOKEN;
}

} // namespace util
