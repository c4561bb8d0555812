#ifndef TARNWICK_SUPPORT_ALLOCATORS_ZEROAFTERFREE_H
#define TARNWICK_SUPPORT_ALLOCATORS_ZEROAFTERFREE_H

#include <crypto/cleanse.h>

#include <cstddef>
#include <memory>
#include <vector>

/** Allocator that overwrites a block with zeros before giving it back, so freed data does not linger. */
template <typename T>
struct zero_after_free_allocator {
    using value_type = T;

    zero_after_free_allocator() noexcept = default;
    template <typename U>
    zero_after_free_allocator(const zero_after_free_allocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }

    void deallocate(T* p, std::size_t n)
    {
        if (p != nullptr) CleanseMemory(p, sizeof(T) * n);
        std::allocator<T>{}.deallocate(p, n);
    }

    template <typename U>
    friend bool operator==(const zero_after_free_allocator&, const zero_after_free_allocator<U>&) noexcept
    {
        return true;
    }
};

/** Byte buffer of the serialization streams, wiped when freed. */
using SerializeData = std::vector<std::byte, zero_after_free_allocator<std::byte>>;

#endif // TARNWICK_SUPPORT_ALLOCATORS_ZEROAFTERFREE_H
