// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_TRANSACTION_H
#define TARNWICK_WALLET_TRANSACTION_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <wallet/scriptpubkeyman.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

//! Mined in a block of the active chain at a position; the height is -1 while unknown (right after loading).
struct TxStateConfirmed {
    uint256 confirmed_block_hash;
    int32_t confirmed_block_height;
    int32_t index_in_block;
    TxStateConfirmed(const uint256& block_hash, int32_t height, int32_t index)
        : confirmed_block_hash{block_hash}, confirmed_block_height{height}, index_in_block{index} {}
};

//! In the node's mempool.
struct TxStateInMempool {
};

//! A transaction of an active-chain block spends an output this one (or a wallet ancestor) also spends.
struct TxStateBlockConflicted {
    uint256 conflicting_block_hash;
    int32_t conflicting_block_height;
    TxStateBlockConflicted(const uint256& block_hash, int32_t height)
        : conflicting_block_hash{block_hash}, conflicting_block_height{height} {}
};

//! Neither confirmed, in the mempool nor block-conflicted; abandoned transactions are never rebroadcast.
struct TxStateInactive {
    bool abandoned;
    //! Abandoned by the wallet itself, with a coinbase it builds on whose block left the chain (not by
    //! the user): such a record comes back when that coinbase is confirmed again.
    bool with_coinbase;
    explicit TxStateInactive(bool abandoned_in = false, bool with_coinbase_in = false)
        : abandoned{abandoned_in}, with_coinbase{abandoned_in && with_coinbase_in} {}
};

//! A stored (hash, index) pair that no other state matches, kept as read so it is written back unchanged.
struct TxStateUnrecognized {
    uint256 block_hash;
    int32_t index;
    TxStateUnrecognized(const uint256& block_hash_in, int32_t index_in) : block_hash{block_hash_in}, index{index_in} {}
};

//! Where a wallet transaction stands; the alternatives' order is their fixed tag (0 to 4).
using TxState = std::variant<TxStateConfirmed, TxStateInMempool, TxStateBlockConflicted, TxStateInactive, TxStateUnrecognized>;

//! The states chain events deliver: tag 0 confirmed, 1 in mempool, 2 inactive.
using TxSyncState = std::variant<TxStateConfirmed, TxStateInMempool, TxStateInactive>;

//! The index stored with a conflicted or abandoned state.
constexpr int32_t TX_STATE_INDEX_NONE{-1};

/** The block hash a state is stored under: the mempool and a plain inactive state store zero, an
 *  abandoned one stores the value one. */
inline uint256 TxStateSerializedBlockHash(const TxState& state)
{
    return std::visit([](const auto& s) -> uint256 {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, TxStateConfirmed>) return s.confirmed_block_hash;
        if constexpr (std::is_same_v<T, TxStateBlockConflicted>) return s.conflicting_block_hash;
        if constexpr (std::is_same_v<T, TxStateInactive>) return s.abandoned ? uint256::ONE : uint256::ZERO;
        if constexpr (std::is_same_v<T, TxStateUnrecognized>) return s.block_hash;
        return uint256::ZERO;
    }, state);
}

/** The index a state is stored under. */
inline int32_t TxStateSerializedIndex(const TxState& state)
{
    return std::visit([](const auto& s) -> int32_t {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, TxStateConfirmed>) return s.index_in_block;
        if constexpr (std::is_same_v<T, TxStateBlockConflicted>) return TX_STATE_INDEX_NONE;
        if constexpr (std::is_same_v<T, TxStateInactive>) return s.abandoned ? TX_STATE_INDEX_NONE : 0;
        if constexpr (std::is_same_v<T, TxStateUnrecognized>) return s.index;
        return 0;
    }, state);
}

/** The state of a stored pair; never fails: a pair that matches nothing is kept as unrecognized.
 *  Heights are not stored and read back as -1. */
inline TxState TxStateFromSerialized(const uint256& block_hash, int32_t index)
{
    if (block_hash.IsNull()) {
        if (index == 0) return TxStateInactive{};
    } else if (block_hash == uint256::ONE) {
        if (index == TX_STATE_INDEX_NONE) return TxStateInactive{/*abandoned=*/true};
    } else if (index >= 0) {
        return TxStateConfirmed{block_hash, /*height=*/-1, index};
    } else if (index == TX_STATE_INDEX_NONE) {
        return TxStateBlockConflicted{block_hash, /*height=*/-1};
    }
    return TxStateUnrecognized{block_hash, index};
}

/** The state as log lines show it, e.g. "Confirmed (block=<hex>, height=5, index=1)" or "InMempool". */
std::string TxStateString(const TxState& state);

/** The wallet state of a state delivered by a chain event; the fields carry over. */
TxState ToTxState(const TxSyncState& state);

//! The memoised amounts of a wallet transaction, indexed into `CWalletTx::m_amount_cache`.
enum AmountKind { DEBIT = 0, CREDIT = 1, IMMATURE_CREDIT = 2, AVAILABLE_CREDIT = 3, AMOUNTTYPE_ENUM_ELEMENTS = 4 };

/** One memoised amount per ownership-filter value 0..7; bit f of the mask marks the amount of filter f valid. */
struct CachedAmount {
    static constexpr size_t FILTER_VALUES{8};
    uint8_t m_valid{0};
    std::array<CAmount, FILTER_VALUES> m_value{};

    /** The memoised amount of filter, or none when it is not valid. A filter above 7 throws
     *  std::out_of_range. */
    std::optional<CAmount> Get(unsigned int filter) const;
    /** Memoises amount for filter; a filter above 7 throws std::out_of_range. */
    void Set(unsigned int filter, CAmount amount);
    /** Marks every amount invalid; the stale values stay in memory but are never returned. */
    void Reset() { m_valid = 0; }
};

/** One output of a wallet transaction as history lists it. */
struct AmountEntry {
    CTxDestination destination;
    CAmount amount;
    int32_t output_index;
};

class CWallet;
class CWalletTx;
//! The wallet's insertion-order index: order position -> wallet transaction (ties keep insertion order).
using TxItems = std::multimap<int64_t, CWalletTx*>;

/**
 * A transaction that concerns the wallet, with its metadata, times, order position, memoised amounts and
 * state. Its stored form is the value of a "tx" record. Once the wallet holds it, it stays at one place in
 * memory (the order index points at it), so it is neither copied nor moved.
 */
class CWalletTx
{
public:
    //! Metadata; the stored form adds and strips "fromaccount", "n" and "timesmart".
    std::map<std::string, std::string> mapValue;
    std::vector<std::pair<std::string, std::string>> vOrderForm;
    uint32_t m_time_received_is_tx_time{0};
    uint32_t m_time_received{0}; //!< seconds since the epoch, local time first added
    uint32_t m_time_smart{0};    //!< the time shown; 0 = not computed
    bool m_from_me{false};
    int64_t m_order_pos{-1};     //!< -1 until assigned
    TxItems::iterator m_ordered_it{};

    // Amount memo; filled by the amount queries on a const record, under the wallet lock.
    mutable std::array<CachedAmount, AMOUNTTYPE_ENUM_ELEMENTS> m_amount_cache{};
    mutable bool m_cache_empty{true};
    mutable bool m_change_cached{false};
    mutable CAmount m_change_amount{0};

    CTransactionRef m_tx;
    TxState m_state;
    //! Mempool transactions spending an output this one (or an ancestor) spends; memory only.
    std::set<Txid> m_mempool_conflicts;

    CWalletTx(CTransactionRef tx, const TxState& state) : m_tx{std::move(tx)}, m_state{state} {}
    CWalletTx(const CWalletTx&) = delete;
    CWalletTx& operator=(const CWalletTx&) = delete;

    /** Takes over other's transaction, state and every stored field (metadata, times, order position);
     *  the amount memos start empty, as they depend on the wallet that holds the record. For a record
     *  copied into another wallet, which files it in its own order index. */
    void CopyFrom(const CWalletTx& other);

    const Txid& GetHash() const { return m_tx->GetHash(); }
    bool IsCoinBase() const { return m_tx->IsCoinBase(); }

    /** The state's alternative T, or null when the state is another one. */
    template <typename T>
    const T* state() const { return std::get_if<T>(&m_state); }
    template <typename T>
    T* state() { return std::get_if<T>(&m_state); }

    /** The time shown: the smart time when computed, else the received time. */
    int64_t GetTxTime() const;
    /** Marks every memoised amount and the change amount stale. */
    void MarkDirty();
    /** For a loaded confirmed or block-conflicted state: fills in the block's height, or makes the state
     *  inactive (not abandoned) when the block is unknown or off the active chain. Other states stay. */
    void RefreshStateFromChain(interfaces::Chain& chain);
    /**
     * Splits wtx for history: with a positive debit the fee (debit less the outputs, whose sum may throw
     * "GetValueOut: value out of range") and every output in sent, change only with include_change;
     * every output whose level passes filter in received. An output without a destination that is not
     * provably unspendable is logged and listed with an empty one. Takes the wallet lock.
     */
    static void GetAmounts(const CWallet& wallet, const CWalletTx& wtx, std::list<AmountEntry>& received,
                           std::list<AmountEntry>& sent, CAmount& fee, isminefilter filter, bool include_change);
    /** Whether the two transactions differ at most in their input scripts and witnesses. */
    bool IsEquivalentTo(const CWalletTx& other) const;

    bool isConfirmed() const { return state<TxStateConfirmed>() != nullptr; }
    bool InMempool() const { return state<TxStateInMempool>() != nullptr; }
    bool isBlockConflicted() const { return state<TxStateBlockConflicted>() != nullptr; }
    bool isInactive() const { return state<TxStateInactive>() != nullptr; }
    bool isAbandoned() const
    {
        const auto* inactive{state<TxStateInactive>()};
        return inactive != nullptr && inactive->abandoned;
    }
    //! Abandoned by the wallet along with a coinbase whose block left the chain.
    bool isAbandonedWithCoinbase() const
    {
        const auto* inactive{state<TxStateInactive>()};
        return inactive != nullptr && inactive->abandoned && inactive->with_coinbase;
    }
    bool isMempoolConflicted() const { return !m_mempool_conflicts.empty(); }
    bool isUnconfirmed() const { return !isAbandoned() && !isBlockConflicted() && !isMempoolConflicted() && !isConfirmed(); }

    //! Metadata keys the stored form uses for itself; never kept in memory.
    static constexpr const char* KEY_FROM_ACCOUNT{"fromaccount"};
    static constexpr const char* KEY_SPENT{"spent"};
    static constexpr const char* KEY_ORDER_POS{"n"};
    static constexpr const char* KEY_TIME_SMART{"timesmart"};
    //! "1" on a record the wallet abandoned along with a coinbase; the abandoned state alone cannot say
    //! who abandoned it, and older readers keep the key as metadata.
    static constexpr const char* KEY_ABANDONED_WITH_COINBASE{"abandoned_with_coinbase"};

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        Assert(m_tx);
        std::map<std::string, std::string> map_value{mapValue};
        map_value[KEY_FROM_ACCOUNT] = std::string{};
        if (m_order_pos != -1) map_value[KEY_ORDER_POS] = DecimalText(m_order_pos);
        if (m_time_smart != 0) map_value[KEY_TIME_SMART] = DecimalText(m_time_smart);
        if (isAbandonedWithCoinbase()) map_value[KEY_ABANDONED_WITH_COINBASE] = "1";

        const uint8_t old_spent{0};
        s << TX_WITH_WITNESS(*m_tx) << TxStateSerializedBlockHash(m_state);
        WriteCompactSize(s, 0); // old branch list
        s << TxStateSerializedIndex(m_state);
        WriteCompactSize(s, 0); // old ancestor list
        s << map_value << vOrderForm << m_time_received_is_tx_time << m_time_received << m_from_me << old_spent;
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        ResetStoredFields();
        uint256 block_hash;
        int32_t index{0};
        std::vector<uint256> old_branch;
        uint8_t old_spent{0};
        m_tx = std::make_shared<const CTransaction>(deserialize, TX_WITH_WITNESS, s);
        s >> block_hash >> old_branch >> index;
        SkipOldAncestors(s);
        s >> mapValue >> vOrderForm >> m_time_received_is_tx_time >> m_time_received >> m_from_me >> old_spent;

        m_state = TxStateFromSerialized(block_hash, index);
        const auto order_pos{mapValue.find(KEY_ORDER_POS)};
        m_order_pos = order_pos == mapValue.end() ? -1 : ParseIntegerTrimmed(order_pos->second);
        const auto time_smart{mapValue.find(KEY_TIME_SMART)};
        m_time_smart = time_smart == mapValue.end() ? 0 : static_cast<uint32_t>(ParseIntegerTrimmed(time_smart->second));
        // Meaningful only on an abandoned state: an older program may have written the record back
        // with another state and the key still in it.
        if (auto* inactive{state<TxStateInactive>()}) inactive->with_coinbase = inactive->abandoned && mapValue.count(KEY_ABANDONED_WITH_COINBASE) > 0;
        for (const char* key : {KEY_FROM_ACCOUNT, KEY_SPENT, KEY_ORDER_POS, KEY_TIME_SMART, KEY_ABANDONED_WITH_COINBASE}) mapValue.erase(key);
    }

private:
    template <typename Int>
    static std::string DecimalText(Int value)
    {
        char buf[24];
        const auto result{std::to_chars(buf, buf + sizeof(buf), value)};
        return std::string(buf, result.ptr);
    }

    //! What a read starts from, so nothing of an earlier value survives.
    void ResetStoredFields()
    {
        mapValue.clear();
        vOrderForm.clear();
        m_time_received_is_tx_time = 0;
        m_time_received = 0;
        m_time_smart = 0;
        m_from_me = false;
        m_change_cached = false;
        m_change_amount = 0;
        m_order_pos = -1;
    }

    //! Old values carried a list of ancestors (transaction, block hash, branch, index); read and dropped.
    template <typename Stream>
    static void SkipOldAncestors(Stream& s)
    {
        const uint64_t count{ReadCompactSize(s)};
        for (uint64_t i = 0; i < count; ++i) {
            const CMutableTransaction tx{deserialize, TX_WITH_WITNESS, s};
            uint256 block_hash;
            std::vector<uint256> branch;
            int32_t index;
            s >> block_hash >> branch >> index;
        }
    }
};

} // namespace wallet

#endif // TARNWICK_WALLET_TRANSACTION_H
