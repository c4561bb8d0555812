#ifndef TARNWICK_KERNEL_MEMPOOL_ENTRY_H
#define TARNWICK_KERNEL_MEMPOOL_ENTRY_H

#include <consensus/amount.h>
#include <policy/policy.h>
#include <primitives/transaction.h>

#include <cstdint>
#include <utility>

/** What listeners learn of a transaction that entered the pool. */
struct NewMempoolTransactionInfo {
    CTransactionRef m_tx;
    //! Fee without operator deltas.
    CAmount m_fee{0};
    int64_t m_virtual_transaction_size{0};
    //! Tip height when the transaction was staged.
    int32_t m_entry_height{0};
    //! The reject reasons the submitter asked to ignore.
    ignore_rejects_type m_ignore_rejects;
    bool m_submitted_in_package{false};
    //! Whether the chainstate was current enough for fee estimation when it was accepted.
    bool m_chainstate_is_current{false};
    bool m_has_no_mempool_parents{false};

    NewMempoolTransactionInfo(CTransactionRef tx, CAmount fee, int64_t virtual_transaction_size, int32_t entry_height,
                              ignore_rejects_type ignore_rejects, bool submitted_in_package,
                              bool chainstate_is_current, bool has_no_mempool_parents)
        : m_tx{std::move(tx)}, m_fee{fee}, m_virtual_transaction_size{virtual_transaction_size},
          m_entry_height{entry_height}, m_ignore_rejects{std::move(ignore_rejects)},
          m_submitted_in_package{submitted_in_package}, m_chainstate_is_current{chainstate_is_current},
          m_has_no_mempool_parents{has_no_mempool_parents}
    {
    }
};

/** A pool transaction that a connected block confirmed, as the pool held it. */
struct RemovedMempoolTransactionInfo {
    CTransactionRef m_tx;
    //! Fee without operator deltas.
    CAmount m_fee{0};
    int64_t m_virtual_transaction_size{0};
    uint32_t m_entry_height{0};

    RemovedMempoolTransactionInfo(CTransactionRef tx, CAmount fee, int64_t virtual_transaction_size, uint32_t entry_height)
        : m_tx{std::move(tx)}, m_fee{fee}, m_virtual_transaction_size{virtual_transaction_size}, m_entry_height{entry_height}
    {
    }
};

#endif // TARNWICK_KERNEL_MEMPOOL_ENTRY_H
