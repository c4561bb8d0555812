// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_UTIL_THREADNAMES_H
#define TARNWICK_UTIL_THREADNAMES_H

#include <string>
#include <string_view>

namespace util {
/** Longest internal thread label kept, in bytes. */
static constexpr size_t MAX_THREAD_LABEL_LENGTH = 127;

/** Names the calling thread: the operating system sees "b-" + name (cut to the system's 15-byte
 *  limit), and the internal label used in log lines becomes `name`. */
void ThreadRename(std::string_view name);
/** Sets only the calling thread's internal label (at most 127 bytes kept); the operating
 *  system's name is unchanged. */
void ThreadSetInternalName(std::string_view name);
/** The calling thread's internal label; empty when none was set. */
const std::string& ThreadGetInternalName();
} // namespace util

inline void RenameThread(std::string_view name) { util::ThreadRename(name); }
inline void SetThreadLabel(std::string_view name) { util::ThreadSetInternalName(name); }
inline const std::string& GetThreadLabel() { return util::ThreadGetInternalName(); }

#endif // TARNWICK_UTIL_THREADNAMES_H
