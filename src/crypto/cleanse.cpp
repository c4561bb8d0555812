#include <crypto/cleanse.h>

#include <cstring>

void CleanseMemory(void* ptr, size_t len)
{
    if (len == 0) return;
    std::memset(ptr, 0, len);
    // The barrier tells the compiler the zeroed memory may be read, so the memset is never elided,
    // even when this function is inlined by link-time optimisation.
    __asm__ __volatile__("" : : "r"(ptr) : "memory");
}
