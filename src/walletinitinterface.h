// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLETINITINTERFACE_H
#define TARNWICK_WALLETINITINTERFACE_H

class ArgsManager;

namespace node {
struct NodeContext;
} // namespace node

/**
 * How node start-up reaches the wallet: whether it is built in, its options, its share of the
 * parameter interaction, and the creation of its loader in the node context. The process holds
 * exactly one implementation, reached through g_wallet_init_interface.
 */
class WalletInitInterface
{
public:
    /** Whether the process has wallet support (the RPC server then serves "/wallet/"). */
    virtual bool HasWalletSupport() const = 0;
    /** Registers the wallet's options; called once, before the command line is parsed. */
    virtual void AddWalletOptions(ArgsManager& argsman) const = 0;
    /** Adjusts options that depend on node options; false would stop start-up. */
    virtual bool ParameterInteraction() const = 0;
    /** Creates the wallet loader among the node's chain clients. */
    virtual void Construct(node::NodeContext& node) const = 0;

    virtual ~WalletInitInterface() = default;
};

/** The process's wallet hook, defined by the wallet. */
extern const WalletInitInterface& g_wallet_init_interface;

#endif // TARNWICK_WALLETINITINTERFACE_H
