// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_WALLET_MANAGERS_H
#define TARNWICK_TEST_UTIL_WALLET_MANAGERS_H

#include <key.h>
#include <outputtype.h>
#include <script/script.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <memory>
#include <span>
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
 * Descriptor key managers that announce their scripts to a wallet through its top-up callback, so the
 * wallet's ownership answers come from real managers. The test keeps them; the wallet only points at them,
 * so declare this after the wallet.
 */
class WalletTestManagers
{
public:
    explicit WalletTestManagers(wallet::CWallet& wallet) : m_wallet{wallet} {}

    /** A receive manager of the type over root holding root's key, topped up to keypool scripts. */
    wallet::DescriptorScriptPubKeyMan& Add(OutputType type, const CExtKey& root, int64_t keypool = 3)
    {
        auto spkm{std::make_unique<wallet::DescriptorScriptPubKeyMan>(
            m_wallet, wallet::GenerateWalletDescriptor(root.ToExtPubKey(), type, /*internal=*/false), keypool)};
        spkm->AddDescriptorKey(root.key, root.key.GetPubKey());
        {
            LOCK(m_wallet.cs_wallet);
            EXPECT_TRUE(spkm->TopUp());
        }
        m_managers.push_back(std::move(spkm));
        return *m_managers.back();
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
    std::vector<std::unique_ptr<wallet::DescriptorScriptPubKeyMan>> m_managers;
};

#endif // TARNWICK_TEST_UTIL_WALLET_MANAGERS_H
