#ifndef TARNWICK_ATTRIBUTES_H
#define TARNWICK_ATTRIBUTES_H

/** Marks a parameter whose referent must outlive the returned reference or view. */
#if defined(__clang__)
#define LIFETIMEBOUND [[clang::lifetimebound]]
#else
#define LIFETIMEBOUND
#endif

#if defined(__GNUC__)
#define ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define ALWAYS_INLINE inline
#endif

#endif // TARNWICK_ATTRIBUTES_H
