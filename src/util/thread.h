// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_UTIL_THREAD_H
#define TARNWICK_UTIL_THREAD_H

#include <functional>
#include <string_view>

namespace util {
/** The body of every named thread: names the thread, logs its start and exit around `thread_func`,
 *  and reports an exception that escapes it before passing it on (which ends the process). */
void TraceThread(std::string_view thread_name, std::function<void()> thread_func);
} // namespace util

#endif // TARNWICK_UTIL_THREAD_H
