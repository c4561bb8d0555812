// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_WALLET_MANAGERS_H
#define TARNWICK_TEST_UTIL_WALLET_MANAGERS_H

#include <key.h>
#include <outputtype.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

/** A root extended key made from a seed of 32 equal bytes. */
inline CExtKey WalletTestRootKey(unsigned char fill)
{
    const std::vector<unsigned char> seed(32, fill);
    CExtKey root;
    root.FromSeed(std::as_bytes(std::span{seed}));
    return root;
}

/**
 * Adds real descriptor key managers to a descriptor wallet, stored and active, so that its ownership,
 * receive and change answers come from them. A wallet without flags is made a descriptor wallet.
 */
class WalletTestManagers
{
public:
    explicit WalletTestManagers(wallet::CWallet& wallet) : m_wallet{wallet}
    {
        if (!m_wallet.IsWalletFlagSet(wallet::WALLET_FLAG_DESCRIPTORS)) m_wallet.InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
    }

    /** The active receive (or change) manager of the type over root holding root's key, topped up to
     *  keypool scripts. */
    wallet::DescriptorScriptPubKeyMan& Add(OutputType type, const CExtKey& root, bool internal = false, int64_t keypool = 3)
    {
        auto spkm{std::make_unique<wallet::DescriptorScriptPubKeyMan>(
            m_wallet, wallet::GenerateWalletDescriptor(root.ToExtPubKey(), type, internal), keypool)};
        spkm->AddDescriptorKey(root.key, root.key.GetPubKey());
        wallet::DescriptorScriptPubKeyMan& added{*spkm};
        LOCK(m_wallet.cs_wallet);
        const uint256 id{spkm->GetID()};
        m_wallet.StoreScriptPubKeyMan(id, std::move(spkm));
        m_wallet.AddActiveScriptPubKeyMan(id, type, internal);
        EXPECT_TRUE(added.TopUp());
        return added;
    }

    /** A stored, inactive manager of the private descriptor text, holding its keys, topped up to
     *  keypool scripts. */
    wallet::DescriptorScriptPubKeyMan& AddText(const std::string& text, int64_t keypool = 3)
    {
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptor(text, keys, error)};
        EXPECT_EQ(parsed.size(), 1U) << error;
        wallet::WalletDescriptor desc;
        desc.id = DescriptorIdHash(*parsed.front());
        desc.descriptor = std::move(parsed.front());
        auto spkm{std::make_unique<wallet::DescriptorScriptPubKeyMan>(m_wallet, desc, keypool)};
        for (const auto& entry : keys.keys) spkm->AddDescriptorKey(entry.second, entry.second.GetPubKey());
        wallet::DescriptorScriptPubKeyMan& added{*spkm};
        LOCK(m_wallet.cs_wallet);
        m_wallet.StoreScriptPubKeyMan(added.GetID(), std::move(spkm));
        EXPECT_TRUE(added.TopUp());
        return added;
    }

    /** Some script the manager produces (the smallest, so the choice is stable). */
    static CScript AnyScript(const wallet::DescriptorScriptPubKeyMan& spkm)
    {
        const auto scripts{spkm.GetScriptPubKeys()};
        EXPECT_FALSE(scripts.empty());
        return *std::min_element(scripts.begin(), scripts.end());
    }

private:
    wallet::CWallet& m_wallet;
};

#endif // TARNWICK_TEST_UTIL_WALLET_MANAGERS_H
