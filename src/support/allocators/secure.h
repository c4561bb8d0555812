#ifndef TARNWICK_SUPPORT_ALLOCATORS_SECURE_H
#define TARNWICK_SUPPORT_ALLOCATORS_SECURE_H

#include <crypto/cleanse.h>
#include <support/lockedpool.h>

#include <cstddef>
#include <new>
#include <string>
#include <vector>

/**
 * Allocator for secrets: blocks come from the process-wide locked pool (kept out of swap) and are
 * overwritten with zeros before they go back.
 */
template <typename T>
struct secure_allocator {
    using value_type = T;

    secure_allocator() noexcept = default;
    template <typename U>
    secure_allocator(const secure_allocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t n)
    {
        if (n == 0) return nullptr;
        if (n > LockedPool::ARENA_SIZE / sizeof(T)) throw std::bad_alloc();
        T* p = static_cast<T*>(LockedPoolManager::Instance().alloc(sizeof(T) * n));
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }

    void deallocate(T* p, std::size_t n)
    {
        if (p != nullptr) CleanseMemory(p, sizeof(T) * n);
        LockedPoolManager::Instance().free(p);
    }

    template <typename U>
    friend bool operator==(const secure_allocator&, const secure_allocator<U>&) noexcept
    {
        return true;
    }
};

/** Text in locked memory (passphrases), wiped when released. */
using SecureString = std::basic_string<char, std::char_traits<char>, secure_allocator<char>>;

/** Bytes in locked memory (master keys, derived keys, decrypted secrets), wiped when released. */
using CKeyingMaterial = std::vector<unsigned char, secure_allocator<unsigned char>>;

/** Size of the secret buffers that SecureFree releases. */
static constexpr size_t SECURE_SECRET_SIZE = 32;

/** Allocates a 32-byte secret buffer from the locked pool; throws std::bad_alloc when there is none. */
inline unsigned char* SecureAlloc32()
{
    void* p = LockedPoolManager::Instance().alloc(SECURE_SECRET_SIZE);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<unsigned char*>(p);
}

/** Zeroes a 32-byte secret buffer and returns it to the locked pool; null is ignored. */
inline void SecureFree(void* ptr)
{
    if (ptr == nullptr) return;
    CleanseMemory(ptr, SECURE_SECRET_SIZE);
    LockedPoolManager::Instance().free(ptr);
}

#endif // TARNWICK_SUPPORT_ALLOCATORS_SECURE_H
