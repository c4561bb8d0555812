// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_LEGACY_WALLET_H
#define TARNWICK_TEST_UTIL_LEGACY_WALLET_H

#include <key.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <sync.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <util/subprocess.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

/**
 * A legacy wallet made by this code, for migration tests and benchmarks: a wallet without the
 * descriptor flag over a scratch SQLite store (scratch_dir, which must not exist yet), whose full legacy
 * key manager, transactions and address book write their records in the legacy layouts. WriteLegacyFile
 * then hands every record to the tests' writer of the legacy B-tree format. Fails by throwing
 * std::runtime_error; needs the network selected.
 */
class LegacyWalletMaker
{
public:
    LegacyWalletMaker(const fs::path& scratch_dir, int64_t keypool_size)
    {
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db{wallet::MakeSQLiteDatabase(scratch_dir, wallet::DatabaseOptions{}, status, error)};
        if (!db) throw std::runtime_error("scratch store: " + error.original);
        m_wallet = std::make_unique<wallet::CWallet>(nullptr, "legacy", std::move(db));
        m_wallet->m_keypool_size = keypool_size;
        LOCK(m_wallet->cs_wallet);
        m_wallet->SetMinVersion(wallet::FEATURE_LATEST);
        m_manager = m_wallet->GetOrCreateLegacyScriptPubKeyMan();
        if (m_manager == nullptr) throw std::runtime_error("no legacy manager");
    }

    wallet::CWallet& Wallet() { return *m_wallet; }
    wallet::LegacyScriptPubKeyMan& Manager() { return *m_manager; }

    /** Makes seed the wallet's HD seed and fills the keypool from it. */
    void SetSeed(const CKey& seed)
    {
        m_manager->SetHDSeed(m_manager->DeriveNewSeed(seed));
        if (!m_manager->NewKeyPool()) throw std::runtime_error("keypool");
    }

    /** Stores a wallet transaction record at the order position (the next one by default). */
    void AddTx(const CTransactionRef& tx, const wallet::TxState& state, uint32_t time = 1'700'000'000)
    {
        wallet::CWalletTx wtx{tx, state};
        wtx.m_order_pos = m_next_order_pos++;
        wtx.m_time_received = time;
        wtx.m_time_smart = time;
        if (!Batch().WriteTx(wtx) || !Batch().WriteOrderPosNext(m_next_order_pos)) throw std::runtime_error("tx record");
    }

    void SetBestBlock(const uint256& hash)
    {
        if (!Batch().WriteBestBlock(CBlockLocator{std::vector<uint256>{hash}})) throw std::runtime_error("best block");
    }

    /** Every record of the scratch store, as (key, value) byte texts in key order. */
    std::vector<std::pair<std::string, std::string>> Records()
    {
        std::vector<std::pair<std::string, std::string>> records;
        auto batch{m_wallet->GetDatabase().MakeBatch(/*flush_on_close=*/false)};
        auto cursor{batch->GetNewCursor()};
        if (!cursor) throw std::runtime_error("cursor");
        while (true) {
            DataStream key;
            DataStream value;
            const auto status{cursor->Next(key, value)};
            if (status == wallet::DatabaseCursor::Status::DONE) break;
            if (status != wallet::DatabaseCursor::Status::MORE) throw std::runtime_error("cursor failed");
            records.emplace_back(key.str(), value.str());
        }
        return records;
    }

    /**
     * Writes the records (all of them by default) as a legacy wallet file at out: pages of page_size
     * bytes in the byte order asked for, items over a quarter page in overflow chains. writer is the
     * path of legacy_wallet_writer.py, python the interpreter.
     */
    static void WriteLegacyFile(const std::vector<std::pair<std::string, std::string>>& records, const fs::path& out,
                                const std::string& writer, const std::string& python = "python3", uint32_t page_size = 4096,
                                bool big_endian = false)
    {
        const fs::path pairs{fs::PathFromString(fs::PathToString(out) + ".pairs")};
        {
            std::ofstream f{pairs};
            for (const auto& [key, value] : records) {
                f << HexStr(std::span{reinterpret_cast<const uint8_t*>(key.data()), key.size()}) << ' '
                  << HexStr(std::span{reinterpret_cast<const uint8_t*>(value.data()), value.size()}) << '\n';
            }
            if (!f) throw std::runtime_error("pairs file");
        }
        subprocess::ChildProcess child;
        child.args = {python, writer, "pairs", fs::PathToString(pairs), fs::PathToString(out), std::to_string(page_size),
                      big_endian ? "be" : "le"};
        subprocess::SpawnChild(child);
        const int code{child.wait()};
        fs::remove(pairs);
        if (code != 0) throw std::runtime_error("the legacy wallet writer failed");
    }

    /** The batch AddTx and SetBestBlock write through; a caller writing many records wraps them in one
     *  transaction of it. */
    wallet::WalletBatch& Batch()
    {
        if (!m_batch) m_batch = std::make_unique<wallet::WalletBatch>(m_wallet->GetDatabase());
        return *m_batch;
    }

private:

    std::unique_ptr<wallet::CWallet> m_wallet;
    wallet::LegacyScriptPubKeyMan* m_manager{nullptr};
    std::unique_ptr<wallet::WalletBatch> m_batch;
    int64_t m_next_order_pos{0};
};

#endif // TARNWICK_TEST_UTIL_LEGACY_WALLET_H
