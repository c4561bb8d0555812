// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_WAIT_H
#define TARNWICK_TEST_UTIL_WAIT_H

#include <chrono>
#include <thread>

//! How long a test waits for an event it brought about before it takes the event for lost. Only a
//! hang gets this far: no load on the machine should come near it.
inline constexpr std::chrono::seconds TEST_EVENT_DEADLINE{120};

//! How long work of a known size may go without any progress before a test takes it for stuck.
inline constexpr std::chrono::seconds TEST_STALL_LIMIT{60};

/** Polls until done() holds; false once limit has passed without it. */
template <typename Done>
bool WaitUntil(Done done, std::chrono::milliseconds limit = TEST_EVENT_DEADLINE)
{
    const auto deadline{std::chrono::steady_clock::now() + limit};
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

/** Polls until done() holds, for as long as progress() keeps changing; false once it has kept one
 *  value for stall_limit. Long work then fails a test when it stops, not when a loaded machine makes
 *  it slow. */
template <typename Done, typename Progress>
bool WaitWhileProgressing(Done done, Progress progress, std::chrono::milliseconds stall_limit = TEST_STALL_LIMIT)
{
    auto last{progress()};
    auto deadline{std::chrono::steady_clock::now() + stall_limit};
    while (!done()) {
        const auto now{std::chrono::steady_clock::now()};
        auto current{progress()};
        if (current != last) {
            last = std::move(current);
            deadline = now + stall_limit;
        } else if (now > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

#endif // TARNWICK_TEST_UTIL_WAIT_H
