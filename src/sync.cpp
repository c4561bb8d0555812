// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <sync.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {
// Keeps a per-thread list of the mutexes taken through the wrappers and turns a locking mistake
// into an abort that prints the locks held. The wrappers check the list before they block, add to
// it once the mutex is taken and remove from it just before release. Since the list is
// thread-local, it needs no lock of its own, and HoldsLock answers for the calling thread only.
struct HeldLock {
    const void* cs;
    const char* name;
    const char* file;
    int line;
};

// The locks of the calling thread, innermost last. A recursive mutex appears once per level.
std::vector<HeldLock>& HeldLocks()
{
    thread_local std::vector<HeldLock> held;
    return held;
}

[[noreturn]] void LockFailure(const char* what, const char* name, const char* file, int line)
{
    std::fprintf(stderr, "%s: %s at %s:%d\n", what, name, file, line);
    for (const auto& h : HeldLocks()) {
        std::fprintf(stderr, "  held: %s taken at %s:%d\n", h.name, h.file, h.line);
    }
    std::fflush(stderr);
    std::abort();
}
} // namespace

namespace sync_detail {
void EnterLock(const void* cs, const char* name, const char* file, int line, bool recursive)
{
    HeldLocks().push_back(HeldLock{cs, name, file, line});
}

void LeaveLock(const void* cs)
{
    auto& held = HeldLocks();
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if (it->cs == cs) {
            // A reverse iterator's base() lies one element after it, hence std::next. Searching
            // from the back removes the innermost level of a recursive mutex, so HoldsLock stays
            // true until the last level goes.
            held.erase(std::next(it).base());
            return;
        }
    }
}

bool HoldsLock(const void* cs)
{
    for (const auto& h : HeldLocks()) {
        if (h.cs == cs) return true;
    }
    return false;
}

void CheckNotHeldBeforeLock(const void* cs, const char* name, const char* file, int line, bool recursive)
{
    if (!recursive && HoldsLock(cs)) {
        LockFailure("Deadlock: non-recursive mutex already held by this thread", name, file, line);
    }
}
} // namespace sync_detail

void AssertLockHeldInternal(const char* name, const char* file, int line, const void* cs)
{
    if (!sync_detail::HoldsLock(cs)) LockFailure("Assertion failed: lock not held", name, file, line);
}

void AssertLockNotHeldInternal(const char* name, const char* file, int line, const void* cs)
{
    if (sync_detail::HoldsLock(cs)) LockFailure("Assertion failed: lock held", name, file, line);
}
