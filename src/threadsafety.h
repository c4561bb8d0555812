// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_THREADSAFETY_H
#define TARNWICK_THREADSAFETY_H

#include <mutex>

// Lock annotations, checked at compile time by clang's thread-safety analysis
// (-Wthread-safety). Other compilers see nothing.
#ifdef __clang__
#define TW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TW_THREAD_ANNOTATION(x)
#endif

#define LOCKABLE TW_THREAD_ANNOTATION(lockable)
#define SCOPED_LOCKABLE TW_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TW_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TW_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) TW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TW_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define EXCLUSIVE_LOCK_FUNCTION(...) TW_THREAD_ANNOTATION(exclusive_lock_function(__VA_ARGS__))
#define SHARED_LOCK_FUNCTION(...) TW_THREAD_ANNOTATION(shared_lock_function(__VA_ARGS__))
#define EXCLUSIVE_TRYLOCK_FUNCTION(...) TW_THREAD_ANNOTATION(exclusive_trylock_function(__VA_ARGS__))
#define SHARED_TRYLOCK_FUNCTION(...) TW_THREAD_ANNOTATION(shared_trylock_function(__VA_ARGS__))
#define UNLOCK_FUNCTION(...) TW_THREAD_ANNOTATION(unlock_function(__VA_ARGS__))
#define LOCK_RETURNED(x) TW_THREAD_ANNOTATION(lock_returned(x))
#define LOCKS_EXCLUDED(...) TW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define EXCLUSIVE_LOCKS_REQUIRED(...) TW_THREAD_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
#define SHARED_LOCKS_REQUIRED(...) TW_THREAD_ANNOTATION(shared_locks_required(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TW_THREAD_ANNOTATION(no_thread_safety_analysis)
#define ASSERT_EXCLUSIVE_LOCK(...) TW_THREAD_ANNOTATION(assert_exclusive_lock(__VA_ARGS__))

// g++ says a build is thread-sanitized by __SANITIZE_THREAD__; clang before 15 only through
// __has_feature.
#if defined(__SANITIZE_THREAD__)
#define TW_SANITIZE_THREAD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TW_SANITIZE_THREAD 1
#endif
#endif

#if defined(TW_SANITIZE_THREAD)
#include <sanitizer/tsan_interface.h>
/**
 * Tells the thread sanitizer that the mutex at this address is gone. A standard mutex ends without
 * a call the sanitizer sees, and the sanitizer knows a mutex by its address: a later mutex at the
 * same stack address would inherit the old one's lock order, and a lock-order report would follow
 * that no real order justifies.
 */
inline void TsanForgetMutex(void* mutex) { __tsan_mutex_destroy(mutex, 0); }
#else
inline void TsanForgetMutex(void*) {}
#endif

/** A plain std::mutex visible to the analysis, for low-level code that must not use the tracked
 *  locks of sync.h (the logger, the lock tracking itself). */
class LOCKABLE StdMutex : public std::mutex
{
public:
    StdMutex() = default;
    ~StdMutex() { TsanForgetMutex(this); }
    StdMutex(const StdMutex&) = delete;
    StdMutex& operator=(const StdMutex&) = delete;
    void lock() EXCLUSIVE_LOCK_FUNCTION() { std::mutex::lock(); }
    void unlock() UNLOCK_FUNCTION() { std::mutex::unlock(); }
    bool try_lock() EXCLUSIVE_TRYLOCK_FUNCTION(true) { return std::mutex::try_lock(); }
    /** For negative capabilities: EXCLUSIVE_LOCKS_REQUIRED(!m). */
    const StdMutex& operator!() const { return *this; }
};

/** Scoped holder of a StdMutex. */
class SCOPED_LOCKABLE StdLockGuard : public std::lock_guard<StdMutex>
{
public:
    explicit StdLockGuard(StdMutex& cs) EXCLUSIVE_LOCK_FUNCTION(cs) : std::lock_guard<StdMutex>(cs) {}
    ~StdLockGuard() UNLOCK_FUNCTION() = default;
};

#endif // TARNWICK_THREADSAFETY_H
