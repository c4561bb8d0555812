// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <common/handler.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/init.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <node/context.h>
#include <util/check.h>

#include <memory>

namespace init {
namespace {
/** The daemon's init object: one process, so no inter-process channel and no listening for one. */
class VeldrindInit : public interfaces::Init
{
public:
    explicit VeldrindInit(node::NodeContext& node) : m_node(node) {}

    std::unique_ptr<interfaces::Node> makeNode() override { return interfaces::CreateNodeInterface(m_node); }
    std::unique_ptr<interfaces::Chain> makeChain() override { return interfaces::CreateChainInterface(m_node); }
    std::unique_ptr<interfaces::Mining> makeMining() override { return interfaces::CreateMiningInterface(m_node); }
    std::unique_ptr<interfaces::WalletLoader> makeWalletLoader(interfaces::Chain& chain) override
    {
        return interfaces::MakeWalletLoader(chain, *Assert(m_node.args));
    }
    std::unique_ptr<interfaces::Echo> makeEcho() override { return common::MakeEcho(); }
    ipc::Ipc* getIpc() override { return nullptr; }
    bool ipcListenAllowed() override { return false; }

    //! Not owned: the entry point keeps the context on its stack.
    node::NodeContext& m_node;
};
} // namespace
} // namespace init

namespace interfaces {
std::unique_ptr<Init> CreateDaemonInit(node::NodeContext& node)
{
    auto init = std::make_unique<init::VeldrindInit>(node);
    InitContext(node);
    node.init = init.get();
    return init;
}
} // namespace interfaces
