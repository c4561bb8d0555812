/*
 * Maps each removal reason to a fixed lower-case word through one switch.
 */
#include <kernel/mempool_removal_reason.h>

#include <util/check.h>

std::string RemovalReasonToString(MemPoolRemovalReason reason) noexcept
{
    // Leaving out a default case lets the compiler warn about an enumerator without one.
    switch (reason) {
    case MemPoolRemovalReason::Expiry: return "expiry";
    case MemPoolRemovalReason::SizeLimit: return "sizelimit";
    case MemPoolRemovalReason::Reorg: return "reorg";
    case MemPoolRemovalReason::Block: return "block";
    case MemPoolRemovalReason::Conflict: return "conflict";
    case MemPoolRemovalReason::Replaced: return "replaced";
    }
    Assert(false);
    return {};
}
