#ifndef TARNWICK_KERNEL_MEMPOOL_REMOVAL_REASON_H
#define TARNWICK_KERNEL_MEMPOOL_REMOVAL_REASON_H

#include <string>

/** Why a transaction left the pool. The values are shared with listeners of the removal signal. */
enum class MemPoolRemovalReason {
    Expiry = 0,    //!< older than the expiry time
    SizeLimit = 1, //!< evicted to meet the size limit, or over the ancestor limits after a reorganisation
    Reorg = 2,     //!< no longer final or mature after a reorganisation
    Block = 3,     //!< included in a connected block
    Conflict = 4,  //!< spends an input that a block transaction spends
    Replaced = 5,  //!< replaced by an accepted transaction or package
};

/** "expiry", "sizelimit", "reorg", "block", "conflict" or "replaced"; any other value aborts. */
std::string RemovalReasonToString(MemPoolRemovalReason reason) noexcept;

#endif // TARNWICK_KERNEL_MEMPOOL_REMOVAL_REASON_H
