// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/init.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/init.h>
#include <interfaces/wallet.h>
#include <logging.h>
#include <node/context.h>
#include <util/check.h>
#include <wallet/wallet.h>

#include <memory>
#include <utility>

namespace wallet {

void WalletInit::AddWalletOptions(ArgsManager& argsman) const { wallet::AddWalletOptions(argsman); }

bool WalletInit::ParameterInteraction() const { return WalletParameterInteraction(g_args_manager); }

void WalletInit::Construct(node::NodeContext& node) const
{
    ArgsManager& args{*Assert(node.args)};
    if (args.GetBool("-disablewallet", DEFAULT_DISABLE_WALLET)) {
        LogInfo("Wallet disabled!\n");
        return;
    }
    std::unique_ptr<interfaces::WalletLoader> loader{Assert(node.init)->makeWalletLoader(*Assert(node.chain))};
    // An init object that offers no loader leaves the node without wallets.
    if (!loader) return;
    node.wallet_loader = loader.get();
    node.chain_clients.emplace_back(std::move(loader));
}

} // namespace wallet

namespace {
const wallet::WalletInit g_wallet_init;
} // namespace

const WalletInitInterface& g_wallet_init_interface = g_wallet_init;
