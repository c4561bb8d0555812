#ifndef TARNWICK_MEMUSAGE_H
#define TARNWICK_MEMUSAGE_H

#include <prevector.h>
#include <streams.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

/**
 * Estimates of the heap memory held by containers, for caches that keep themselves under a limit.
 * They model the allocator as rounding each block up with a small header: 0 for 0 bytes, else
 * ((n + 31) / 16) * 16.
 */
namespace memusage {

/** The estimated heap usage of one block of `alloc` bytes. */
constexpr size_t MallocUsage(size_t alloc)
{
    if (alloc == 0) return 0;
    return ((alloc + 31) >> 4) << 4;
}

// Objects with no heap part.
template <typename X>
    requires std::is_arithmetic_v<X> || std::is_enum_v<X> || std::is_pointer_v<X>
constexpr size_t DynamicUsage(const X&)
{
    return 0;
}

// Layout models of the standard containers' nodes.
template <typename X>
struct stl_tree_node {
private:
    int color;
    void* parent;
    void* left;
    void* right;
    X x;
};

/** A list node counts as its value plus two links: three pointers' worth for a pointer-sized value. */
template <typename X>
struct list_node {
private:
    void* next;
    void* prev;
    X x;
};

template <typename X>
struct unordered_node : private X {
private:
    void* ptr;
};

struct stl_shared_counter {
    /* Reference counts and the deleter's vtable pointer. */
    void* class_type;
    size_t use_count;
    size_t weak_count;
};

template <typename T, typename A>
size_t DynamicUsage(const std::vector<T, A>& v)
{
    return MallocUsage(v.capacity() * sizeof(T));
}

template <unsigned int N, typename X, typename S, typename D>
size_t DynamicUsage(const prevector<N, X, S, D>& v)
{
    return MallocUsage(v.allocated_memory());
}

template <typename C, typename T, typename A>
size_t DynamicUsage(const std::basic_string<C, T, A>& s)
{
    // Up to the capacity of an empty string the characters live inside the object (15 bytes' worth
    // here, less than the object's size); beyond it the library allocates the capacity and a terminator.
    if (s.capacity() <= std::basic_string<C, T, A>{}.capacity()) return 0;
    return MallocUsage((s.capacity() + 1) * sizeof(C));
}

template <typename X, typename Y>
size_t DynamicUsage(const std::set<X, Y>& s)
{
    return MallocUsage(sizeof(stl_tree_node<X>)) * s.size();
}

template <typename X, typename Y>
size_t IncrementalDynamicUsage(const std::set<X, Y>&)
{
    return MallocUsage(sizeof(stl_tree_node<X>));
}

template <typename X, typename Y, typename Z>
size_t DynamicUsage(const std::map<X, Y, Z>& m)
{
    return MallocUsage(sizeof(stl_tree_node<std::pair<const X, Y>>)) * m.size();
}

template <typename X, typename Y, typename Z>
size_t IncrementalDynamicUsage(const std::map<X, Y, Z>&)
{
    return MallocUsage(sizeof(stl_tree_node<std::pair<const X, Y>>));
}

template <typename X>
size_t DynamicUsage(const std::list<X>& l)
{
    return MallocUsage(sizeof(list_node<X>)) * l.size();
}

template <typename X>
size_t DynamicUsage(const std::unique_ptr<X>& p)
{
    return p ? MallocUsage(sizeof(X)) : 0;
}

template <typename X>
size_t DynamicUsage(const std::shared_ptr<X>& p)
{
    // Made with make_shared: one block holding the counter and the object.
    return p ? MallocUsage(sizeof(X)) + MallocUsage(sizeof(stl_shared_counter)) : 0;
}

template <typename X>
size_t IncrementalDynamicUsage(const std::shared_ptr<X>& p)
{
    return DynamicUsage(p);
}

template <typename X, typename Y, typename Z>
size_t DynamicUsage(const std::unordered_set<X, Y, Z>& s)
{
    return MallocUsage(sizeof(unordered_node<X>)) * s.size() + MallocUsage(sizeof(void*) * s.bucket_count());
}

template <typename X, typename Y, typename Z, typename W>
size_t DynamicUsage(const std::unordered_map<X, Y, Z, W>& m)
{
    return MallocUsage(sizeof(unordered_node<std::pair<const X, Y>>)) * m.size() +
           MallocUsage(sizeof(void*) * m.bucket_count());
}

} // namespace memusage

/** The estimated heap usage of one block of n bytes: 0 for 0, else ((n + 31) / 16) * 16. */
constexpr size_t HeapBlockUsage(size_t n) { return memusage::MallocUsage(n); }

/** A payload stream's record size plus the heap block of its buffer, by capacity. */
inline size_t DataStreamMemoryUsage(const DataStream& s) { return sizeof(s) + memusage::MallocUsage(s.capacity()); }

#endif // TARNWICK_MEMUSAGE_H
