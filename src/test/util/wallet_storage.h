// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_WALLET_STORAGE_H
#define TARNWICK_TEST_UTIL_WALLET_STORAGE_H

#include <script/script.h>
#include <support/allocators/secure.h>
#include <test/util/walletdb.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

/**
 * The wallet side of key managers under test, over a real store: a flag word whose blank flag is
 * cleared (and the word written) through the caller's batch, a wallet version for the feature test, an
 * optional master key with a lock, and the scripts announced by each manager. Set the members directly.
 */
class TestWalletStorage final : public wallet::WalletStorage
{
public:
    explicit TestWalletStorage(wallet::WalletDatabase& db) : m_db{db} {}
    std::string GetDisplayName() const override { return "[test]"; }
    wallet::WalletDatabase& GetDatabase() const override { return m_db; }
    bool IsWalletFlagSet(uint64_t flag) const override { return (m_flags & flag) != 0; }
    void UnsetBlankWalletFlag(wallet::WalletBatch& batch) override
    {
        m_flags &= ~uint64_t{wallet::WALLET_FLAG_BLANK_WALLET};
        batch.WriteWalletFlags(m_flags);
    }
    bool CanSupportFeature(wallet::WalletFeature feature) const override { return m_version >= feature; }
    void SetMinVersion(wallet::WalletFeature, wallet::WalletBatch*) override {}
    bool WithEncryptionKey(std::function<bool(const CKeyingMaterial&)> cb) const override { return cb(m_master_key); }
    bool HasEncryptionKeys() const override { return m_encrypted; }
    bool IsLocked() const override { return m_encrypted && m_master_key.empty(); }
    void TopUpCallback(const std::set<CScript>& scripts, wallet::ScriptPubKeyMan* manager) override
    {
        m_announced[manager].insert(scripts.begin(), scripts.end());
    }

    uint64_t m_flags{wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET};
    int m_version{wallet::FEATURE_LATEST};
    bool m_encrypted{false};
    CKeyingMaterial m_master_key;
    std::map<const wallet::ScriptPubKeyMan*, std::set<CScript>> m_announced;

private:
    wallet::WalletDatabase& m_db;
};

/** The number of records of each type in the store (the type is the length-prefixed string each key starts with). */
inline std::map<std::string, int> WalletRecordTypeCounts(wallet::WalletDatabase& db)
{
    std::map<std::string, int> counts;
    for (const auto& [key, value] : ReadAllWalletDbRecords(db).records) {
        if (key.empty()) continue;
        const size_t length{static_cast<unsigned char>(key[0])};
        ++counts[key.substr(1, length)];
    }
    return counts;
}

#endif // TARNWICK_TEST_UTIL_WALLET_STORAGE_H
