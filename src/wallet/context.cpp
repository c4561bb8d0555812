// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/context.h>

#include <wallet/wallet.h>

namespace wallet {

// Out of line, where the wallet type is complete.
WalletContext::WalletContext() = default;
WalletContext::~WalletContext() = default;

std::vector<std::shared_ptr<CWallet>> GetWallets(WalletContext& context)
{
    LOCK(context.wallets_mutex);
    return context.wallets;
}

} // namespace wallet
