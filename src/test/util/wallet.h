// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_WALLET_H
#define TARNWICK_TEST_UTIL_WALLET_H

#include <chain.h>
#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/mining.h>
#include <node/context.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <test/util/chainman.h>
#include <test/util/chainselect.h>
#include <test/util/tempdir.h>
#include <test/util/walletdb.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/**
 * An in-process regtest node for wallet tests: a chainstate over a data directory of its own with a
 * pool, a running scheduler and validation queue, and the chain and mining interfaces over them.
 * Blocks come from the mining interface with a coinbase paying a chosen script; blocks of a competing
 * branch come from the test miner on any block.
 */
class WalletTestNode
{
public:
    struct Options {
        //! Manual pruning with small block files (-prune=1 -fastprune).
        bool prune{false};
        //! No genesis block: a node before its first block (mining is then impossible).
        bool empty_chain{false};
        //! A fee estimator fed by the pool and the connected blocks, as a running node wires it.
        bool fee_estimator{false};
        //! The node's directory ("blocks", "chainstate") when not empty: it may hold a chain already,
        //! which the node loads, and it stays when the node goes, so that a test can stop and start a
        //! node over it (in another process too).
        fs::path datadir{};
    };

    explicit WalletTestNode(int blocks = 0) : WalletTestNode{blocks, Options{}} {}
    WalletTestNode(int blocks, const Options& options);
    ~WalletTestNode();
    WalletTestNode(const WalletTestNode&) = delete;
    WalletTestNode& operator=(const WalletTestNode&) = delete;

    interfaces::Chain& Chain() { return *m_chain; }

    /** Mines n blocks on the tip paying to script; the new tip, or none when a block was refused. */
    std::optional<interfaces::BlockRef> Mine(int n, const CScript& script);
    /** Mines n blocks on from paying to script (salt tells apart twins), making a branch that becomes
     *  active once it has more work; its last block, or null when one was refused. */
    const CBlockIndex* MineBranch(const CBlockIndex& from, int n, const CScript& script, int64_t salt);

    /** Mines one block on from (the tip when null) holding txs after a coinbase paying to script; the
     *  block, or null when it was refused. */
    const CBlockIndex* MineBlock(const CScript& script, std::vector<CTransactionRef> txs, const CBlockIndex* from = nullptr, int64_t salt = 0);
    /** Flushes the coins and prunes every block file whose blocks all lie at or below height. */
    void PruneUpTo(int height);
    /** Submits tx to the pool; false (with the reason logged) when refused. */
    bool AddToMempool(const CTransactionRef& tx);
    node::NodeContext& Context() { return m_node; }
    /** The chain's transaction count estimate, on which verification progress is based (none on regtest). */
    void SetTxCountEstimate(const ChainTxData& data) { m_params.SetTxCountEstimate(data); }

    const CBlockIndex* Tip();
    const CBlockIndex* At(int height);
    /** The block data of an active-chain block. */
    CBlock ReadBlock(const CBlockIndex& index);
    /** Offers the transaction to the pool; the reject reason, empty when it was accepted. */
    std::string SubmitToPool(const CTransactionRef& tx);
    /** Waits until the validation queue has delivered every event so far. */
    void SyncNotifications();
    /** Writes the chain state and block index to disk, as a node's clean stop does. */
    void Flush();

private:
    SelectedChain m_selected{ChainType::REGTEST};
    ::TempDir m_temp_dir{"tw_wallet_node"};
    //! m_temp_dir, or the directory the options named.
    fs::path m_dir;
    TestChainmanParams m_params;
    util::SignalInterrupt m_interrupt;
    util::SignalInterrupt m_shutdown;
    ArgsManager m_args;
    node::NodeContext m_node;
    std::unique_ptr<interfaces::Chain> m_chain;
};

/** A script that no wallet owns, for coinbases that should pay elsewhere. */
CScript WalletTestForeignScript(unsigned char fill);
/** An outpoint of a transaction no wallet knows. */
COutPoint WalletTestForeignOutpoint(unsigned char fill);
/** A transaction spending the outpoints (every input with the sequence) into the (script, value)
 *  outputs. */
CTransactionRef WalletTestTx(const std::vector<COutPoint>& spends, const std::vector<std::pair<CScript, CAmount>>& outputs,
                             uint32_t lock_time = 0, uint32_t sequence = CTxIn::SEQUENCE_FINAL);

namespace wallet {
struct WalletContext;
} // namespace wallet

/** Unloads every wallet of the context, one at a time and holding no other copy (an unload waits for
 *  the last reference); false when a wallet could not be removed from the context. */
bool UnloadAllWallets(wallet::WalletContext& context);

/** Attaches a built wallet to the chain as loading would, its birth time cleared so that no block is
 *  taken for one before the wallet's keys existed; the failure carries the attach error's text. */
testing::AssertionResult AttachTestWallet(const std::shared_ptr<wallet::CWallet>& wallet, interfaces::Chain& chain,
                                          bool rescan_required = false);

/** Opens the SQLite wallet store at path, new (create) or existing; null with error set when it cannot. */
std::unique_ptr<wallet::WalletDatabase> OpenTestWalletDatabase(const fs::path& path, bool create, bilingual_str& error);

/**
 * A temporary wallets directory of real SQLite stores: each wallet named N lives in directory N.
 */
class WalletTestDir
{
public:
    WalletTestDir() = default;

    const fs::path& Path() const { return m_dir.path(); }
    fs::path WalletFile(const std::string& name) const { return m_dir / name / "wallet.dat"; }

    /** A new store for wallet name (created, verified); fails the test when it cannot be made. */
    std::unique_ptr<wallet::WalletDatabase> MakeDatabase(const std::string& name) const;
    /** The existing store of wallet name, opened again; fails the test when it cannot be opened. */
    std::unique_ptr<wallet::WalletDatabase> OpenDatabase(const std::string& name) const;
    /** A wallet object over a new store for name, with chain (may be null); nothing loaded. */
    std::unique_ptr<wallet::CWallet> MakeWallet(const std::string& name, interfaces::Chain* chain = nullptr) const;
    /** MakeWallet, then the new wallet's flag word set to flags; null when the store cannot be made. */
    std::unique_ptr<wallet::CWallet> MakeWalletWithFlags(const std::string& name, uint64_t flags, interfaces::Chain* chain = nullptr) const;

private:
    std::unique_ptr<wallet::WalletDatabase> Database(const std::string& name, bool create) const;

    SelectedChain m_selected{ChainType::REGTEST};
    ::TempDir m_dir{"tw_wallets"};
};

/** The value of the record whose key serializes key_parts (the record type first), read through a batch
 *  of its own on the store; none when there is no such record. */
template <typename... KeyParts>
std::optional<DataStream> ReadWalletRecord(wallet::WalletDatabase& db, const KeyParts&... key_parts)
{
    DataStream key;
    (key << ... << key_parts);
    DataStream value;
    if (!db.MakeBatch(/*flush_on_close=*/false)->ReadKey(std::move(key), value)) return std::nullopt;
    return value;
}

/** A record's value decoded as T; none when the record is missing. */
template <typename T, typename... KeyParts>
std::optional<T> ReadWalletRecordAs(wallet::WalletDatabase& db, const KeyParts&... key_parts)
{
    std::optional<DataStream> value{ReadWalletRecord(db, key_parts...)};
    if (!value) return std::nullopt;
    T decoded;
    *value >> decoded;
    return decoded;
}

#endif // TARNWICK_TEST_UTIL_WALLET_H
