#ifndef TARNWICK_PREVECTOR_H
#define TARNWICK_PREVECTOR_H

#include <util/check.h>

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

/**
 * A vector that keeps up to N elements inside the object and moves to the heap beyond that.
 *
 * The size word holds the element count while the elements are inline (0..N) and count + N + 1
 * while they are on the heap, so the one word tells both the size and the form. Growth beyond the
 * capacity for an append or insert reserves S + S/2 for a needed size S; copies and assignments
 * allocate exactly what they need. Only trivially copyable elements are supported: they are moved
 * with memmove.
 */
template <unsigned int N, typename T, typename Size = uint32_t, typename Diff = int32_t>
class prevector
{
    static_assert(std::is_trivially_copyable_v<T>, "prevector moves its elements as raw bytes");
    static_assert(N > 0);

public:
    using size_type = Size;
    using difference_type = Diff;
    using value_type = T;
    using reference = value_type&;
    using const_reference = const value_type&;
    using pointer = value_type*;
    using const_pointer = const value_type*;
    using iterator = T*;
    using const_iterator = const T*;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

private:
    union direct_or_indirect {
        alignas(T) unsigned char direct[sizeof(T) * N];
        struct {
            T* indirect;
            size_type capacity;
        } heap;
    } m_union{}; // zeroed so no path can read an indeterminate pointer
    size_type m_size{0};

    bool is_direct() const { return m_size <= N; }
    T* direct_ptr(difference_type pos) { return reinterpret_cast<T*>(m_union.direct) + pos; }
    const T* direct_ptr(difference_type pos) const { return reinterpret_cast<const T*>(m_union.direct) + pos; }
    T* indirect_ptr(difference_type pos) { return m_union.heap.indirect + pos; }
    const T* indirect_ptr(difference_type pos) const { return m_union.heap.indirect + pos; }
    T* item_ptr(difference_type pos) { return is_direct() ? direct_ptr(pos) : indirect_ptr(pos); }
    const T* item_ptr(difference_type pos) const { return is_direct() ? direct_ptr(pos) : indirect_ptr(pos); }

    /** Moves the elements into storage of exactly new_capacity (inline when it fits). */
    void change_capacity(size_type new_capacity)
    {
        if (new_capacity <= N) {
            if (!is_direct()) {
                T* indirect = indirect_ptr(0);
                const size_type count = m_size - N - 1;
                std::memcpy(static_cast<void*>(m_union.direct), indirect, count * sizeof(T));
                std::free(indirect);
                m_size = count;
            }
            return;
        }
        if (!is_direct()) {
            // The count stays; only the block changes.
            T* p = static_cast<T*>(std::realloc(m_union.heap.indirect, sizeof(T) * size_t{new_capacity}));
            Assert(p);
            m_union.heap.indirect = p;
            m_union.heap.capacity = new_capacity;
        } else {
            T* p = static_cast<T*>(std::malloc(sizeof(T) * size_t{new_capacity}));
            Assert(p);
            const size_type count = m_size;
            std::memcpy(static_cast<void*>(p), direct_ptr(0), count * sizeof(T));
            m_union.heap.indirect = p;
            m_union.heap.capacity = new_capacity;
            m_size = count + N + 1;
        }
    }

    /** Sets the count without touching the elements; the storage must already hold it. */
    void set_size(size_type count) { m_size = is_direct() ? count : count + N + 1; }

    /** Makes room for `needed` elements, growing by half again when an append or insert outgrows it. */
    void grow_for(size_type needed)
    {
        if (needed > capacity()) change_capacity(needed + needed / 2);
    }

    template <typename InputIt>
    void fill_range(T* dst, InputIt first, InputIt last)
    {
        for (; first != last; ++first, ++dst) new (static_cast<void*>(dst)) T(*first);
    }

    void fill_n(T* dst, ptrdiff_t count, const T& value = T{})
    {
        for (ptrdiff_t i = 0; i < count; ++i) new (static_cast<void*>(dst + i)) T(value);
    }

public:
    prevector() = default;
    explicit prevector(size_type n) { resize(n); }
    prevector(size_type n, const T& val)
    {
        change_capacity(n);
        set_size(n);
        fill_n(item_ptr(0), n, val);
    }

    template <std::input_iterator InputIt>
    prevector(InputIt first, InputIt last)
    {
        assign(first, last);
    }

    prevector(std::initializer_list<T> il) { assign(il.begin(), il.end()); }

    /** Inline when the source fits, else a heap block of exactly the source's size. */
    prevector(const prevector& other)
    {
        const size_type n = other.size();
        change_capacity(n);
        set_size(n);
        if (n) std::memcpy(static_cast<void*>(item_ptr(0)), other.item_ptr(0), n * sizeof(T));
    }

    prevector(prevector&& other) noexcept : m_union(other.m_union), m_size(other.m_size)
    {
        other.m_size = 0;
    }

    ~prevector()
    {
        if (!is_direct()) std::free(m_union.heap.indirect);
    }

    prevector& operator=(const prevector& other)
    {
        if (&other == this) return *this;
        assign(other.begin(), other.end());
        return *this;
    }

    prevector& operator=(prevector&& other) noexcept
    {
        if (&other == this) return *this;
        if (!is_direct()) std::free(m_union.heap.indirect);
        m_union = other.m_union;
        m_size = other.m_size;
        other.m_size = 0;
        return *this;
    }

    /** Replaces the contents; keeps heap storage that is large enough, else allocates exactly n. */
    void assign(size_type n, const T& val)
    {
        clear();
        if (capacity() < n) change_capacity(n);
        set_size(n);
        fill_n(item_ptr(0), n, val);
    }

    template <std::input_iterator InputIt>
    void assign(InputIt first, InputIt last)
    {
        if constexpr (std::forward_iterator<InputIt>) {
            const auto n = static_cast<size_type>(std::distance(first, last));
            clear();
            if (capacity() < n) change_capacity(n);
            set_size(n);
            fill_range(item_ptr(0), first, last);
        } else {
            clear();
            for (; first != last; ++first) push_back(*first);
        }
    }

    size_type size() const { return is_direct() ? m_size : m_size - N - 1; }
    bool empty() const { return size() == 0; }
    size_t capacity() const { return is_direct() ? N : m_union.heap.capacity; }

    iterator begin() { return item_ptr(0); }
    const_iterator begin() const { return item_ptr(0); }
    iterator end() { return item_ptr(size()); }
    const_iterator end() const { return item_ptr(size()); }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

    T& operator[](size_type pos) { return *item_ptr(pos); }
    const T& operator[](size_type pos) const { return *item_ptr(pos); }
    T* data() { return item_ptr(0); }
    const T* data() const { return item_ptr(0); }
    T& front() { return *item_ptr(0); }
    const T& front() const { return *item_ptr(0); }
    T& back() { return *item_ptr(size() - 1); }
    const T& back() const { return *item_ptr(size() - 1); }

    /** Sets the size; new elements are value-initialised. Grows to exactly new_size when needed. */
    void resize(size_type new_size)
    {
        const size_type cur = size();
        if (cur == new_size) return;
        if (cur > new_size) {
            set_size(new_size);
            return;
        }
        if (new_size > capacity()) change_capacity(new_size);
        const auto added = static_cast<ptrdiff_t>(new_size - cur);
        set_size(new_size);
        fill_n(item_ptr(cur), added);
    }

    /** Like resize but leaves new elements as they are; for readers that overwrite them at once. */
    void resize_uninitialized(size_type new_size)
    {
        if (new_size > capacity()) change_capacity(new_size);
        set_size(new_size);
    }

    void reserve(size_type new_capacity)
    {
        if (new_capacity > capacity()) change_capacity(new_capacity);
    }

    void shrink_to_fit() { change_capacity(size()); }

    /** Removes every element; storage is kept. */
    void clear() { set_size(0); }

    iterator insert(iterator pos, const T& value)
    {
        const size_type p = static_cast<size_type>(pos - begin());
        const T copy = value; // value may live inside this vector
        const size_type new_size = size() + 1;
        grow_for(new_size);
        T* ptr = item_ptr(p);
        std::memmove(static_cast<void*>(ptr + 1), ptr, (size() - p) * sizeof(T));
        set_size(new_size);
        new (static_cast<void*>(ptr)) T(copy);
        return ptr;
    }

    void insert(iterator pos, size_type count, const T& value)
    {
        const size_type p = static_cast<size_type>(pos - begin());
        const T copy = value;
        const size_type new_size = size() + count;
        grow_for(new_size);
        T* ptr = item_ptr(p);
        std::memmove(static_cast<void*>(ptr + count), ptr, (size() - p) * sizeof(T));
        set_size(new_size);
        fill_n(ptr, count, copy);
    }

    template <std::forward_iterator InputIt>
    void insert(iterator pos, InputIt first, InputIt last)
    {
        const size_type p = static_cast<size_type>(pos - begin());
        const auto count = static_cast<size_type>(std::distance(first, last));
        if (count == 0) return;
        const size_type new_size = size() + count;
        const size_type old_size = size();
        // The source may be part of this vector, which growth would move: copy it out first then.
        bool aliased = false;
        if constexpr (std::contiguous_iterator<InputIt>) {
            const T* b = begin();
            const auto* src = std::to_address(first);
            aliased = src >= b && src < b + old_size;
        }
        if (aliased) {
            prevector tmp(first, last);
            insert(pos, tmp.begin(), tmp.end());
            return;
        }
        grow_for(new_size);
        T* ptr = item_ptr(p);
        std::memmove(static_cast<void*>(ptr + count), ptr, (old_size - p) * sizeof(T));
        set_size(new_size);
        fill_range(ptr, first, last);
    }


    iterator erase(iterator pos) { return erase(pos, pos + 1); }

    iterator erase(iterator first, iterator last)
    {
        const auto count = last - first;
        T* e = end();
        std::memmove(static_cast<void*>(first), last, static_cast<size_t>(e - last) * sizeof(T));
        set_size(static_cast<size_type>(size() - count));
        return first;
    }

    template <typename... Args>
    void emplace_back(Args&&... args)
    {
        const size_type new_size = size() + 1;
        T value(std::forward<Args>(args)...);
        grow_for(new_size);
        new (static_cast<void*>(item_ptr(size()))) T(std::move(value));
        set_size(new_size);
    }

    void push_back(const T& value) { emplace_back(value); }

    void pop_back() { set_size(size() - 1); }

    void swap(prevector& other) noexcept
    {
        std::swap(m_union, other.m_union);
        std::swap(m_size, other.m_size);
    }

    bool operator==(const prevector& other) const
    {
        return size() == other.size() && std::equal(begin(), end(), other.begin());
    }

    bool operator<(const prevector& other) const
    {
        if (size() != other.size()) return size() < other.size();
        return std::lexicographical_compare(begin(), end(), other.begin(), other.end());
    }

    /** Heap bytes held (0 while inline). */
    size_t allocated_memory() const { return is_direct() ? 0 : sizeof(T) * m_union.heap.capacity; }

    /** Whether the elements are inline (exposed for memory accounting and tests). */
    bool is_inline() const { return is_direct(); }
};

#endif // TARNWICK_PREVECTOR_H
