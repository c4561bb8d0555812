// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_INDEX_BASE_H
#define TARNWICK_INDEX_BASE_H

#include <dbwrapper.h>
#include <interfaces/chain.h>
#include <sync.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/threadinterrupt.h>
#include <util/translation.h>
#include <validationinterface.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

class CBlock;
class CBlockIndex;
class Chainstate;
struct CBlockLocator;

namespace interfaces {
struct BlockInfo;
} // namespace interfaces

/** An index's status as RPC reports it. */
struct IndexSummary {
    std::string name;
    bool synced{false};
    int best_block_height{0};
    uint256 best_block_hash;
};

/** The text of an index database that LevelDB cannot open or read: the index, the database's
 *  directory, LevelDB's reason (the leading "Fatal LevelDB error: " of `error` dropped) and the
 *  remedy. */
std::string IndexDBErrorText(std::string_view index_name, const fs::path& db_path, std::string_view error);

/** An index database that LevelDB cannot open; what() is IndexDBErrorText. A dbwrapper_error, so that
 *  whoever handles those handles it too. */
class IndexDBError : public dbwrapper_error
{
public:
    using dbwrapper_error::dbwrapper_error;
};

/**
 * Keeps an index database in step with the chain of one chainstate: a background thread catches
 * up from the stored best block to the tip, then the index follows the chain through the
 * validation notifications. A concrete index supplies the per-block work through the Custom*
 * hooks; the hooks of one index never run at once.
 */
class BaseIndex : public CValidationInterface
{
protected:
    /** The index database with its best-block locator record (key 'B'). */
    class DB : public CDBWrapper
    {
    public:
        //! Opens the database of the index named index_name at path; IndexDBError when LevelDB cannot.
        DB(std::string_view index_name, const fs::path& path, size_t n_cache_size, bool f_memory = false, bool f_wipe = false,
           bool f_obfuscate = false);

        //! Reads the stored locator; an absent or unreadable record leaves it empty.
        bool ReadBestBlock(CBlockLocator& locator) const;

        //! Puts the locator record into the batch, which the caller writes.
        void WriteBestBlock(CDBBatch& batch, const CBlockLocator& locator);
    };

private:
    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_synced{false};
    std::atomic<const CBlockIndex*> m_best_block_index{nullptr};
    std::thread m_sync_thread;
    CThreadInterrupt m_interrupt;
    //! Set by the first fatal error or stop on damage: the notifications then change nothing, so
    //! that neither a later block nor a commit builds on a step that failed part-way. Cleared by
    //! Init, which reads the stored state again.
    std::atomic<bool> m_stopped_following_chain{false};
    mutable Mutex m_damage_mutex;
    //! Why the index stopped on stored data of its own that does not fit; cleared by Init.
    std::optional<std::string> m_damage GUARDED_BY(m_damage_mutex);

    //! Writes the hooks' state and the best-block locator in one batch.
    bool Commit();

    //! Rewinds from current_tip to its ancestor new_tip.
    bool Rewind(const CBlockIndex* current_tip, const CBlockIndex* new_tip);

    //! CustomAppend of the block at index.
    bool Append(const interfaces::BlockInfo& block, const CBlockIndex& index);

    /**
     * Runs step, which changes the index database (an append, a rewind or a commit), and returns its
     * result. No exception leaves it: one out of step (a write the database refused) is a fatal error
     * "Index \"<name>\" could not store <what>: <the failure>", and the result is then false.
     */
    bool Store(const std::function<std::string()>& what, const std::function<bool()>& step);

    //! The body of the sync thread.
    void Sync();

    //! Sync's loop; an exception from a hook escapes it to Sync.
    void SyncLoop();

    //! Whether the best block is the followed chainstate's last completed flush or its ancestor,
    //! so that a restarted node finds it in its block index.
    bool BestBlockFlushed(const CBlockIndex* best) const;

protected:
    std::unique_ptr<interfaces::Chain> m_chain;
    Chainstate* m_chainstate{nullptr};
    const std::string m_name;

    void BlockConnected(kernel::ChainstateRole role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindex) override;
    void ChainStateFlushed(kernel::ChainstateRole role, const CBlockLocator& locator) override;

    //! Whether the index may run while the block store prunes.
    virtual bool AllowPrune() const = 0;

    //! Called once by Init with the stored best block, or none.
    [[nodiscard]] virtual bool CustomInit(const std::optional<interfaces::BlockRef>& block) { return true; }

    //! Adds one block to the index.
    [[nodiscard]] virtual bool CustomAppend(const interfaces::BlockInfo& block) { return true; }

    //! Puts the index's own state into the commit batch.
    virtual bool CustomCommit(CDBBatch& batch) { return true; }

    //! Undoes the index's effects from current_tip back to its ancestor new_tip.
    [[nodiscard]] virtual bool CustomRewind(const interfaces::BlockRef& current_tip, const interfaces::BlockRef& new_tip) { return true; }

    virtual DB& GetDB() const = 0;

    //! Sets the prune lock, then the best block as the last step.
    void SetBestBlockIndex(const CBlockIndex* block);

    //! Ends the node with the message through the fatal-error path and stops the index following the
    //! chain. Only the first fatal error of the index is shown; later ones (the report of a step that
    //! already reported its failure) are only logged.
    template <typename... Args>
    void FatalError(std::string_view fmt, const Args&... args)
    {
        FatalErrorMessage(strprintf(fmt, args...));
    }
    void FatalErrorMessage(const std::string& message);

    /**
     * Stops the index until Init runs again because stored data of its own does not fit the chain or
     * itself: a damaged database, which no restart mends. Logged at error level as "<name> is
     * stopped: <text>"; from then on the notifications change nothing, nothing is committed (the
     * stored state stays that of the last sound commit) and DamageText() holds the text, which names
     * what does not fit and the remedy. The node goes on. The hook that met the damage then returns
     * false: the framework's report of that failure is only logged. The first text is kept.
     */
    void StopOnDamage(const std::string& text) EXCLUSIVE_LOCKS_REQUIRED(!m_damage_mutex);

    //! The text for StopOnDamage: "<what>: the index is damaged. Remove <dir> and restart the node so
    //! that the index is built again." dir is the directory that holds all of the index's files.
    static std::string DamagedDataText(std::string_view what, const fs::path& dir);

public:
    BaseIndex(std::unique_ptr<interfaces::Chain> chain, std::string name);
    virtual ~BaseIndex();

    BaseIndex(const BaseIndex&) = delete;
    BaseIndex& operator=(const BaseIndex&) = delete;

    const std::string& GetName() const { return m_name; }

    //! The option change that switches the index off, for the user.
    virtual bilingual_str GetDisableHint() const = 0;

    //! False when the index is not synced; otherwise waits until every notification up to the
    //! current tip has reached it. The caller must not hold cs_main.
    bool BlockUntilSyncedToCurrentChain() const;

    void Interrupt();

    //! Reads the stored best block and registers for notifications; false after an init error (a
    //! database that cannot be read included: the error names the index, its directory and the remedy).
    bool Init() EXCLUSIVE_LOCKS_REQUIRED(!m_damage_mutex);

    //! Starts the sync thread; throws when Init has not succeeded.
    [[nodiscard]] bool StartBackgroundSync();

    //! Unregisters from the notifications and joins the sync thread.
    void Stop();

    //! Not synced while the index is stopped on damage.
    IndexSummary GetSummary() const EXCLUSIVE_LOCKS_REQUIRED(!m_damage_mutex);

    //! The text of StopOnDamage when the index stopped so; its lookups must not be answered then.
    std::optional<std::string> DamageText() const EXCLUSIVE_LOCKS_REQUIRED(!m_damage_mutex);
};

/** The locator of the block with that hash; the block must be known. */
CBlockLocator GetLocator(interfaces::Chain& chain, const uint256& block_hash);

#endif // TARNWICK_INDEX_BASE_H
