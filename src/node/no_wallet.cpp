// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <walletinitinterface.h>

// The hook of a process without a wallet. It stands alone in its object file so that a linked wallet,
// which defines g_wallet_init_interface itself, keeps this file out of the program.
namespace {

class NoWalletInit final : public WalletInitInterface
{
public:
    bool HasWalletSupport() const override { return false; }
    void AddWalletOptions(ArgsManager&) const override {}
    bool ParameterInteraction() const override { return true; }
    void Construct(node::NodeContext&) const override {}
};

const NoWalletInit g_no_wallet_init;

} // namespace

const WalletInitInterface& g_wallet_init_interface = g_no_wallet_init;
