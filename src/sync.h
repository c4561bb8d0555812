// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_SYNC_H
#define TARNWICK_SYNC_H

#include <threadsafety.h> // IWYU pragma: export

#include <mutex>
#include <type_traits>

/**
 * Mutexes with lock annotations and per-thread tracking of the locks taken through them.
 *
 * Each thread records which of these mutexes it holds, so that AssertLockHeld and
 * AssertLockNotHeld can check a function's locking contract at run time, and so that taking a
 * non-recursive mutex the thread already holds aborts with a clear message instead of
 * deadlocking.
 */

namespace sync_detail {
void EnterLock(const void* cs, const char* name, const char* file, int line, bool recursive);
void LeaveLock(const void* cs);
bool HoldsLock(const void* cs);
/** Aborts when a non-recursive mutex about to be taken is already held by this thread. */
void CheckNotHeldBeforeLock(const void* cs, const char* name, const char* file, int line, bool recursive);
} // namespace sync_detail

void AssertLockHeldInternal(const char* name, const char* file, int line, const void* cs);
void AssertLockNotHeldInternal(const char* name, const char* file, int line, const void* cs);

template <typename PARENT>
class LOCKABLE AnnotatedMixin : public PARENT
{
public:
    using UnderlyingMutex = PARENT;
    static constexpr bool IS_RECURSIVE = std::is_same_v<PARENT, std::recursive_mutex>;

    AnnotatedMixin() = default;
    ~AnnotatedMixin() { TsanForgetMutex(this); }
    AnnotatedMixin(const AnnotatedMixin&) = delete;
    AnnotatedMixin& operator=(const AnnotatedMixin&) = delete;

    void lock() EXCLUSIVE_LOCK_FUNCTION()
    {
        sync_detail::CheckNotHeldBeforeLock(this, "mutex", __FILE__, __LINE__, IS_RECURSIVE);
        PARENT::lock();
        sync_detail::EnterLock(this, "mutex", __FILE__, __LINE__, IS_RECURSIVE);
    }
    void unlock() UNLOCK_FUNCTION()
    {
        sync_detail::LeaveLock(this);
        PARENT::unlock();
    }
    bool try_lock() EXCLUSIVE_TRYLOCK_FUNCTION(true)
    {
        sync_detail::CheckNotHeldBeforeLock(this, "mutex", __FILE__, __LINE__, IS_RECURSIVE);
        if (!PARENT::try_lock()) return false;
        sync_detail::EnterLock(this, "mutex", __FILE__, __LINE__, IS_RECURSIVE);
        return true;
    }
    /** For negative capabilities: EXCLUSIVE_LOCKS_REQUIRED(!m). */
    const AnnotatedMixin& operator!() const { return *this; }
};

/** A recursive mutex; the one main lock of the node is of this kind. */
using RecursiveMutex = AnnotatedMixin<std::recursive_mutex>;
/** A plain, non-recursive mutex. Prefer it wherever recursion is not needed. */
using Mutex = AnnotatedMixin<std::mutex>;
/** A mutex with static storage duration. */
using GlobalMutex = Mutex;

/**
 * Scoped lock of a Mutex or RecursiveMutex, taking it (or only trying, when asked) and recording
 * whether it holds it. It is a std::unique_lock of the underlying standard mutex, so it works with
 * std::condition_variable. A lock error raises std::system_error.
 */
template <typename MutexType>
class SCOPED_LOCKABLE UniqueLock : public std::unique_lock<typename MutexType::UnderlyingMutex>
{
    using Base = std::unique_lock<typename MutexType::UnderlyingMutex>;

public:
    UniqueLock(MutexType& mutex, const char* name, const char* file, int line, bool try_only = false)
        EXCLUSIVE_LOCK_FUNCTION(mutex)
        : Base{static_cast<typename MutexType::UnderlyingMutex&>(mutex), std::defer_lock},
          m_cs{&mutex}, m_name{name}, m_file{file}, m_line{line}
    {
        sync_detail::CheckNotHeldBeforeLock(m_cs, m_name, m_file, m_line, MutexType::IS_RECURSIVE);
        if (try_only) {
            if (Base::try_lock()) sync_detail::EnterLock(m_cs, m_name, m_file, m_line, MutexType::IS_RECURSIVE);
        } else {
            Base::lock();
            sync_detail::EnterLock(m_cs, m_name, m_file, m_line, MutexType::IS_RECURSIVE);
        }
    }
    ~UniqueLock() UNLOCK_FUNCTION()
    {
        if (Base::owns_lock()) sync_detail::LeaveLock(m_cs);
    }
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() EXCLUSIVE_LOCK_FUNCTION()
    {
        sync_detail::CheckNotHeldBeforeLock(m_cs, m_name, m_file, m_line, MutexType::IS_RECURSIVE);
        Base::lock();
        sync_detail::EnterLock(m_cs, m_name, m_file, m_line, MutexType::IS_RECURSIVE);
    }
    void unlock() UNLOCK_FUNCTION()
    {
        sync_detail::LeaveLock(m_cs);
        Base::unlock();
    }
    bool try_lock() EXCLUSIVE_TRYLOCK_FUNCTION(true)
    {
        sync_detail::CheckNotHeldBeforeLock(m_cs, m_name, m_file, m_line, MutexType::IS_RECURSIVE);
        if (!Base::try_lock()) return false;
        sync_detail::EnterLock(m_cs, m_name, m_file, m_line, MutexType::IS_RECURSIVE);
        return true;
    }

    /** True when the lock is held (for TRY_LOCK). */
    explicit operator bool() const { return Base::owns_lock(); }

private:
    const void* m_cs;
    const char* m_name;
    const char* m_file;
    int m_line;
};

#define TW_PASTE(x, y) x##y
#define TW_PASTE2(x, y) TW_PASTE(x, y)
#define TW_UNIQUE_NAME(name) TW_PASTE2(name, __COUNTER__)

/** Holds `cs` until the end of the enclosing scope. */
#define LOCK(cs) UniqueLock TW_UNIQUE_NAME(criticalblock)(cs, #cs, __FILE__, __LINE__)
/** Holds both mutexes, taken in the order given, until the end of the scope. */
#define LOCK2(cs1, cs2)                                                   \
    UniqueLock TW_UNIQUE_NAME(criticalblock)(cs1, #cs1, __FILE__, __LINE__); \
    UniqueLock TW_UNIQUE_NAME(criticalblock)(cs2, #cs2, __FILE__, __LINE__)
/** Tries `cs`; `name` converts to true when it was taken. */
#define TRY_LOCK(cs, name) UniqueLock name(cs, #cs, __FILE__, __LINE__, true)
/** Holds `cs` through the named lock `name`, which can be waited on with a condition variable. */
#define WAIT_LOCK(cs, name) UniqueLock name(cs, #cs, __FILE__, __LINE__)
/** Evaluates `code` (statements; may `return` a value) while holding `cs`. */
#define WITH_LOCK(cs, code) ([&]() -> decltype(auto) { LOCK(cs); code; }())

/** Aborts unless the calling thread holds `cs`. */
#define AssertLockHeld(cs) AssertLockHeldInternal(#cs, __FILE__, __LINE__, &(cs))
/** Aborts when the calling thread holds `cs`. */
#define AssertLockNotHeld(cs) AssertLockNotHeldInternal(#cs, __FILE__, __LINE__, &(cs))

#endif // TARNWICK_SYNC_H
