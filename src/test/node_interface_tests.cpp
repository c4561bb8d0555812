// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <interfaces/node.h>

#include <banman.h>
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <common/args.h>
#include <common/init.h>
#include <init.h>
#include <common/interface_ui.h>
#include <consensus/consensus.h>
#include <interfaces/handler.h>
#include <interfaces/init.h>
#include <interfaces/wallet.h>
#include <kernel/warning.h>
#include <key.h>
#include <addresstype.h>
#include <logging.h>
#include <mapport.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <node/connection_types.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/transaction.h>
#include <node/warnings.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <rpc/command.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <scheduler.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/banman.h>
#include <test/util/chainselect.h>
#include <test/util/fake_signer.h>
#include <test/util/keyhash_spend.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/peerman_fixture.h>
#include <test/util/tempdir.h>
#include <test/util/wallet.h>
#include <txmempool.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/sock.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace node_interface_tests {
namespace {

using common::SettingsValue;

/** An argument manager knowing the options the node interface reads, parsed from `words`. */
void NodeInterfaceArgs(ArgsManager& args, const std::vector<std::string>& words)
{
    // The option names have to be registered before parsing, so a test that passes a new option
    // must add it here first. The names `-a`, `-b` and `-x` carry no meaning of their own; the
    // settings tests use them as plain keys, for instance `-noa` for a negated value.
    for (const char* name : {"-datadir", "-settings", "-signer", "-server", "-prune", "-a", "-b", "-x"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    }
    args.AddArg("-regtest", "", ArgsManager::ANY_VALUE, OptionsCategory::CHAIN_SELECTION);
    // The first element stands for the program name, so the words of the test start at index 1.
    // The pointers borrow from `words`, which outlives the parse call below.
    std::vector<const char*> argv{"tarnwickd"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    std::string error;
    // A failed ASSERT returns from this helper alone. The constructor that called it carries on
    // and still creates the node interface, so later failures in the same test may merely follow
    // from this one.
    ASSERT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
}

std::string NodeInterfaceReadFile(const fs::path& path)
{
    // Binary mode keeps the bytes as they are on disk. If the file cannot be opened the result is
    // an empty string, not an error, so a check that some text is absent would also pass for a
    // missing file; callers that look for absence should know from elsewhere that the file exists.
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

/** A bare context: only an argument manager and a shutdown signal of the test's own. */
struct BareNode {
    // Members are built from top to bottom and destroyed in reverse. The chain selection is
    // therefore in place before the arguments are parsed, and `node`, which works on `context`,
    // goes first, while the context, the signal and the arguments it points to still exist. Keep
    // this order when adding members.
    SelectedChain chain{ChainType::REGTEST};
    ArgsManager args;
    util::SignalInterrupt signal;
    node::NodeContext context;
    std::unique_ptr<interfaces::Node> node;

    explicit BareNode(const std::vector<std::string>& words = {})
    {
        NodeInterfaceArgs(args, words);
        context.args = &args;
        context.shutdown_signal = &signal;
        // The request is forwarded to the struct's own signal, and the bool the signal returns
        // becomes the answer. The lambda captures `this` and the context holds pointers into the
        // struct, so a BareNode must stay where it was built.
        context.shutdown_request = [this] { return signal(); };
        node = interfaces::CreateNodeInterface(context);
    }
};

TEST(NodeInterfaceTest, NeutralAnswersWithoutComponents)
{
    BareNode bare;
    interfaces::Node& node{*bare.node};
    EXPECT_EQ(node.context(), &bare.context);

    EXPECT_EQ(node.getNodeCount(ConnectionDirection::Both), 0u);
    // The vector starts with two elements so that the check below shows it being emptied even
    // though the call reports failure. The ban map further down behaves differently: on failure it
    // keeps the entry it had.
    interfaces::Node::NodesStats stats(2);
    EXPECT_FALSE(node.getNodesStats(stats));
    EXPECT_TRUE(stats.empty());
    banmap_t banned;
    banned[CSubNet{LookupHost("192.0.2.9", false).value()}] = CBanEntry{};
    EXPECT_FALSE(node.getBanned(banned));
    EXPECT_EQ(banned.size(), 1u) << "left as it was";
    const CNetAddr addr{LookupHost("192.0.2.1", false).value()};
    EXPECT_FALSE(node.ban(addr, 100));
    EXPECT_FALSE(node.unban(CSubNet{addr}));
    EXPECT_FALSE(node.disconnectByAddress(addr));
    EXPECT_FALSE(node.disconnectById(0));
    EXPECT_EQ(node.getTotalBytesRecv(), 0);
    EXPECT_EQ(node.getTotalBytesSent(), 0);
    EXPECT_EQ(node.getMempoolSize(), 0u);
    EXPECT_EQ(node.getMempoolDynamicUsage(), 0u);
    EXPECT_EQ(node.getMempoolMaxUsage(), 0u);
    // The same rate comes back in ChainAndPoolQueries from a real pool with untouched options, so
    // the fallback without a pool agrees with the pool's default.
    EXPECT_EQ(node.getDustRelayFee(), CFeeRate{250});
    // Switching the network on has nothing to act on without a connection manager. The call
    // returns quietly, and the state still reads as inactive.
    node.setNetworkActive(true);
    EXPECT_FALSE(node.getNetworkActive());

    // The table of our own addresses is not reported without a connection manager, even when it
    // holds an address.
    const CNetAddr own{LookupHost("203.0.113.7", false).value()};
    // The extra parentheses around the initializer are needed because WITH_LOCK is a macro: the
    // preprocessor would otherwise take the comma between `.m_score` and `.m_port` as an argument
    // separator.
    WITH_LOCK(g_local_addresses_mutex, g_local_addresses[own] = (LocalAddressInfo{.m_score = 4, .m_port = 1}));
    EXPECT_TRUE(node.getNetLocalAddresses().empty());
    // The address table is shared by the whole process, so the entry is taken out again before
    // other tests can see it.
    WITH_LOCK(g_local_addresses_mutex, g_local_addresses.erase(own));

    // The context can be swapped.
    node::NodeContext other;
    node.setContext(&other);
    EXPECT_EQ(node.context(), &other);
}

TEST(NodeInterfaceTest, EmptyChainAnswersWithGenesis)
{
    WalletTestNode chain_node{0, {.empty_chain = true}};
    std::unique_ptr<interfaces::Node> node{interfaces::CreateNodeInterface(chain_node.Context())};
    // With no tip at all the height is -1, which tells this state apart from a chain that holds
    // just the genesis block, where InProcessRegtestNode gets 0. The hash and time fall back to
    // the genesis block of the selected chain.
    EXPECT_EQ(node->getNumBlocks(), -1);
    EXPECT_EQ(node->getBestBlockHash(), Params().GenesisBlock().GetHash());
    EXPECT_EQ(node->getLastBlockTime(), Params().GenesisBlock().GetBlockTime());
    // The odd starting values 77 and 88 show that a false answer leaves both outputs untouched. A
    // caller must therefore look at the returned bool before using them.
    int height{77};
    int64_t time{88};
    EXPECT_FALSE(node->getHeaderTip(height, time));
    EXPECT_EQ(height, 77);
    EXPECT_EQ(time, 88);
    EXPECT_EQ(node->getVerificationProgress(), 0.0);
}

TEST(NodeInterfaceTest, ChainAndPoolQueries)
{
    // Three blocks on top of genesis put the tip at height 3, which both the block count and the
    // header tip must report below.
    WalletTestNode chain_node{3};
    node::NodeContext& context{chain_node.Context()};
    std::unique_ptr<interfaces::Node> node{interfaces::CreateNodeInterface(context)};
    const CBlockIndex* tip{chain_node.Tip()};
    EXPECT_EQ(node->getNumBlocks(), 3);
    EXPECT_EQ(node->getBestBlockHash(), tip->GetBlockHash());
    EXPECT_EQ(node->getLastBlockTime(), tip->GetBlockTime());
    int height{-5};
    int64_t time{0};
    ASSERT_TRUE(node->getHeaderTip(height, time));
    EXPECT_EQ(height, 3);
    EXPECT_EQ(time, tip->GetBlockTime());
    // The estimate is compared with the one the chain manager gives for the same tip, not with a
    // fixed number. The direct call is made under cs_main; the interface call needs no lock from
    // its caller.
    EXPECT_EQ(node->getVerificationProgress(),
              WITH_LOCK(::cs_main, return context.chainman->GuessVerificationProgress(tip)));
    EXPECT_EQ(node->isInitialBlockDownload(), context.chainman->IsInitialBlockDownload());

    EXPECT_FALSE(node->isLoadingBlocks());
    // Either condition alone counts as loading: first an import in progress with the files
    // indexed, then no import but the files not yet indexed. Each flag is put back before the next
    // check, so the two do not mask each other.
    context.chainman->m_blockman.m_importing = true;
    EXPECT_TRUE(node->isLoadingBlocks());
    context.chainman->m_blockman.m_importing = false;
    context.chainman->m_blockman.m_files_indexed = false;
    EXPECT_TRUE(node->isLoadingBlocks());
    context.chainman->m_blockman.m_files_indexed = true;

    // The coinbase of block 1 is unspent; an outpoint past its outputs and a foreign one are not.
    const CBlock block{chain_node.ReadBlock(*chain_node.At(1))};
    const COutPoint coinbase_out{block.vtx[0]->GetHash(), 0};
    // A found coin brings its output together with its origin: height 1, because the block read
    // above is block 1, and the coinbase mark. An outpoint that is not in the unspent set gives an
    // empty optional, whether its transaction is unknown or, as with index 99, it merely has no
    // such output.
    const std::optional<Coin> coin{node->getUnspentOutput(coinbase_out)};
    ASSERT_TRUE(coin.has_value());
    EXPECT_EQ(coin->out, block.vtx[0]->vout[0]);
    EXPECT_EQ(coin->nHeight, 1u);
    EXPECT_TRUE(coin->fCoinBase);
    EXPECT_FALSE(node->getUnspentOutput(COutPoint{block.vtx[0]->GetHash(), 99}).has_value());
    EXPECT_FALSE(node->getUnspentOutput(WalletTestForeignOutpoint(0x42)).has_value());

    // The pool as it stands, and the same object by reference.
    EXPECT_EQ(&node->getMempool(), context.mempool.get());
    EXPECT_EQ(node->getMempoolSize(), 0u);
    EXPECT_EQ(node->getMempoolDynamicUsage(), context.mempool->DynamicMemoryUsage());
    EXPECT_EQ(node->getMempoolMaxUsage(), 300'000'000u);
    // The limit is changed on the live pool after the interface was created. The new value shows
    // up at once, so the interface asks the pool on each call and keeps no copy; the dust rate
    // below is checked the same way.
    context.mempool->m_opts.max_size_bytes = 5'000'000;
    EXPECT_EQ(node->getMempoolMaxUsage(), 5'000'000u);
    EXPECT_EQ(node->getDustRelayFee(), CFeeRate{250});
    // The dust rate is written under the pool's own lock, unlike the size limit above. The query
    // that follows is made after the lock has been released.
    WITH_LOCK(context.mempool->cs_pool, context.mempool->m_opts.dust_relay_feerate = CFeeRate{1234});
    EXPECT_EQ(node->getDustRelayFee(), CFeeRate{1234});
}

TEST(NodeInterfaceTest, BroadcastPassesTheResultCode)
{
    SigningContextGuard signing;
    const CKey key{GenerateRandomKey()};
    const CScript mine{ScriptForDestination(WitnessV0KeyHash{key.GetPubKey()})};
    WalletTestNode chain_node;
    // The coinbase of block 1 is spent below, so it has to be mature. With the tip at
    // COINBASE_MATURITY + 2, the next block would have height COINBASE_MATURITY + 3, which puts
    // block 1 at a depth of COINBASE_MATURITY + 2, two more than needed.
    ASSERT_TRUE(chain_node.Mine(COINBASE_MATURITY + 2, mine));
    node::NodeContext& context{chain_node.Context()};
    PeermanFixture peers{context.connman, context.peerman, {}};
    peers.CreatePeerman(*context.chainman, *context.mempool, Params());
    std::unique_ptr<interfaces::Node> node{interfaces::CreateNodeInterface(context)};

    const CBlock block{chain_node.ReadBlock(*chain_node.At(1))};
    const CTxOut spent{block.vtx[0]->vout[0]};
    // The single output is worth 10'000 less than the input, so the fee is exactly 10'000. The
    // first case below depends on this number: its maximum of 9'999 is exceeded by one unit.
    CMutableTransaction mtx{*WalletTestTx({COutPoint{block.vtx[0]->GetHash(), 0}}, {{WalletTestForeignScript(0x22), spent.nValue - 10'000}})};
    // Signing comes after the outputs are fixed, since the signature commits to them. Changing the
    // amount or script after this line would make the transaction invalid.
    SignKeyHashWitnessInputs(mtx, {spent}, key);
    const CTransactionRef spend{MakeTransactionRef(std::move(mtx))};
    struct Case {
        const char* what;
        CTransactionRef tx;
        // Holds either an absolute amount or a fee rate, as the cases show. An absolute amount of
        // 0 means no limit: the second case passes with a fee of 10'000.
        node::MaxTxFee max_fee;
        node::TransactionError expected;
    };
    // The order matters, because the first two cases send the same transaction. The refused
    // attempt must come first: it leaves the transaction free to be accepted next, and the pool
    // must hold exactly one entry once the loop is done.
    const Case cases[]{
        {"fee above an absolute maximum", spend, CAmount{9'999}, node::TransactionError::FEE_ABOVE_MAXIMUM},
        {"accepted", spend, CAmount{0}, node::TransactionError::SUCCESS},
        {"missing input", WalletTestTx({WalletTestForeignOutpoint(0x33)}, {{WalletTestForeignScript(0x22), 1000}}),
         CFeeRate{0}, node::TransactionError::INPUTS_MISSING_OR_SPENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        // The returned code is what is compared; the error text is shown just when a case fails.
        EXPECT_EQ(node->broadcastTransaction(c.tx, c.max_fee, error), c.expected) << error;
    }
    EXPECT_EQ(node->getMempoolSize(), 1u);
    EXPECT_TRUE(context.mempool->exists(GenTxid::Txid(spend->GetHash())));
    peers.Release();
}

TEST(NodeInterfaceTest, PeersAndBans)
{
    SigningContextGuard signing;
    WalletTestNode chain_node{1};
    node::NodeContext& context{chain_node.Context()};
    PeermanFixture peers{context.connman, context.peerman, {}};
    peers.CreatePeerman(*context.chainman, *context.mempool, Params());
    TempDir dir{"tw_node_interface_bans"};
    context.banman = std::make_unique<BanMan>(dir / "banlist", &g_ui_notifier, 86400);
    std::unique_ptr<interfaces::Node> node{interfaces::CreateNodeInterface(context)};

    // Builds a peer address from the last octet, within a range reserved for documentation. The
    // peers below take octets 1 to 3, so `address(9)` later stands for somebody who is not
    // connected.
    const auto address = [](int i) { return CAddress{CService{LookupNumeric("198.51.100." + std::to_string(i), 0), 8333}, NODE_NETWORK}; };
    // Peer ids 0 and 1 are inbound and id 2 is outbound, which gives the counts 2, 1 and 3 below.
    // Id and last octet differ by one, so `address(3)` belongs to peer 2.
    peers.AddPeer(0, ConnectionType::INBOUND, address(1), 1);
    peers.AddPeer(1, ConnectionType::INBOUND, address(2), 2);
    peers.AddPeer(2, ConnectionType::OUTBOUND_FULL_RELAY, address(3), 3);
    EXPECT_EQ(node->getNodeCount(ConnectionDirection::In), 2u);
    EXPECT_EQ(node->getNodeCount(ConnectionDirection::Out), 1u);
    EXPECT_EQ(node->getNodeCount(ConnectionDirection::Both), 3u);

    interfaces::Node::NodesStats stats;
    ASSERT_TRUE(node->getNodesStats(stats));
    ASSERT_EQ(stats.size(), 3u);
    // The ids are gathered in a set because the order in which the peers are reported is not part
    // of what is tested.
    std::set<NodeId> ids;
    for (const auto& [peer, valid, state] : stats) {
        ids.insert(peer.m_node_id);
        EXPECT_TRUE(valid) << peer.m_node_id;
    }
    EXPECT_EQ(ids, (std::set<NodeId>{0, 1, 2}));

    // While another thread holds cs_main the peers are all there, without their state statistics.
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder{[&] {
        LOCK(::cs_main);
        held.set_value();
        release.get_future().wait();
    }};
    held.get_future().wait();
    stats.clear();
    // The query must not wait for cs_main: the holder lets go of it only after `release` is set on
    // the next line, so a blocking call here would hang the test. The result is stored and checked
    // after the join, because a fatal check that returned earlier would destroy a joinable thread
    // and end the process.
    const bool answered{node->getNodesStats(stats)};
    release.set_value();
    holder.join();
    EXPECT_TRUE(answered);
    ASSERT_EQ(stats.size(), 3u);
    for (const auto& [peer, valid, state] : stats) EXPECT_FALSE(valid) << peer.m_node_id;

    // Without a peer manager the statistics come without state as well.
    {
        // The manager is moved aside, not destroyed, so that the same object with its peers can be
        // put back at the end of the block. The interface notices the change at once because it
        // looks into the context on each call.
        std::unique_ptr<PeerManager> saved{std::move(context.peerman)};
        ASSERT_TRUE(node->getNodesStats(stats));
        ASSERT_EQ(stats.size(), 3u);
        for (const auto& [peer, valid, state] : stats) EXPECT_FALSE(valid) << peer.m_node_id;
        context.peerman = std::move(saved);
    }

    // Disconnecting answers whether a matching peer was found: id 1 and the address of peer 2
    // exist, while id 7 and `address(9)` match nobody.
    EXPECT_TRUE(node->disconnectById(1));
    EXPECT_FALSE(node->disconnectById(7));
    EXPECT_TRUE(node->disconnectByAddress(address(3)));
    EXPECT_FALSE(node->disconnectByAddress(address(9)));

    // Bans last for the offset from now.
    const CNetAddr banned_addr{LookupHost("192.0.2.1", false).value()};
    // The clock may advance between the calls, so the end of the ban is bracketed. With a start at
    // T and the check at T + 1, any end from T + 1000 to T + 1001 is accepted.
    const int64_t before{GetTime()};
    EXPECT_TRUE(node->ban(banned_addr, 1000));
    banmap_t banned;
    ASSERT_TRUE(node->getBanned(banned));
    ASSERT_EQ(banned.size(), 1u);
    EXPECT_EQ(banned.begin()->first, CSubNet{banned_addr});
    EXPECT_GE(banned.begin()->second.m_ban_until, before + 1000);
    EXPECT_LE(banned.begin()->second.m_ban_until, GetTime() + 1000);
    EXPECT_TRUE(node->unban(CSubNet{banned_addr}));
    ASSERT_TRUE(node->getBanned(banned));
    EXPECT_TRUE(banned.empty());

    EXPECT_TRUE(node->getNetworkActive());
    node->setNetworkActive(false);
    EXPECT_FALSE(node->getNetworkActive());
    node->setNetworkActive(true);
    EXPECT_TRUE(node->getNetworkActive());
    EXPECT_EQ(node->getTotalBytesRecv(), 0);

    // With a connection manager the table of our own addresses is reported as it stands.
    const CNetAddr own{LookupHost("203.0.113.8", false).value()};
    WITH_LOCK(g_local_addresses_mutex, g_local_addresses[own] = (LocalAddressInfo{.m_score = 4, .m_port = 8333}));
    // The answer is a copy, so the shared table can be cleaned up before the checks. A fatal check
    // that fails then leaves no entry behind for other tests.
    const std::map<CNetAddr, LocalAddressInfo> local{node->getNetLocalAddresses()};
    WITH_LOCK(g_local_addresses_mutex, g_local_addresses.erase(own));
    // Just the test's own address is looked up. The size of the table is not checked, because the
    // table belongs to the process and may hold other entries.
    ASSERT_EQ(local.count(own), 1u);
    EXPECT_EQ(local.at(own).m_score, 4);
    EXPECT_EQ(local.at(own).m_port, 8333);

    peers.Release();
}

TEST(NodeInterfaceTest, WarningsJoined)
{
    BareNode bare;
    bare.context.warnings = std::make_unique<node::Warnings>();
    EXPECT_TRUE(bare.node->getWarnings().empty());
    // The original and the translated text are joined separately. A single warning comes back
    // without a separator; with the second one set below, `<hr />` stands between the two in both
    // languages.
    bare.context.warnings->SetWarning(kernel::WarningKind::UnknownRulesActivated, bilingual_str{"first", "erste"});
    const bilingual_str one{bare.node->getWarnings()};
    EXPECT_EQ(one.original, "first");
    EXPECT_EQ(one.translated, "erste");
    bare.context.warnings->SetWarning(node::WarningKind::ClockOutOfSync, bilingual_str{"second", "zweite"});
    const bilingual_str two{bare.node->getWarnings()};
    EXPECT_EQ(two.original, "first<hr />second");
    EXPECT_EQ(two.translated, "erste<hr />zweite");
}

TEST(NodeInterfaceTest, Settings)
{
    TempDir dir{"tw_node_interface_settings"};
    // The three keys used below start in different states: `prune` has a command-line value, `a`
    // is negated there, and `b` is not mentioned at all.
    BareNode bare{{"-datadir=" + fs::PathToString(dir.path()), "-prune=1", "-noa"}};
    interfaces::Node& node{*bare.node};
    ArgsManager& args{bare.args};
    fs::path settings_path;
    fs::path backup_path;
    ASSERT_TRUE(args.SettingsFilePath(&settings_path));
    ASSERT_TRUE(args.SettingsFilePath(&backup_path, /*temp=*/false, /*backup=*/true));
    // The directory has to exist before the first update: writing does not create a missing one,
    // as SettingsWriteFailureReported shows.
    fs::create_directories(settings_path.parent_path());

    // A command-line value, negated or not, makes a persistent one ineffective.
    EXPECT_TRUE(node.isSettingIgnored("prune"));
    EXPECT_TRUE(node.isSettingIgnored("a"));
    EXPECT_FALSE(node.isSettingIgnored("b"));

    // Written at once; the command line still wins for the merged value, not the persistent one.
    ASSERT_TRUE(node.updateRwSetting("prune", SettingsValue{7}));
    ASSERT_TRUE(node.updateRwSetting("b", SettingsValue{"bee"}));
    EXPECT_EQ(node.getPersistentSetting("prune").write(), "7");
    EXPECT_EQ(args.GetInt("-prune", 0), 1);
    EXPECT_EQ(node.getPersistentSetting("b").write(), "\"bee\"");
    const std::string written{NodeInterfaceReadFile(settings_path)};
    EXPECT_NE(written.find("\"prune\": 7"), std::string::npos) << written;
    EXPECT_NE(written.find("\"b\": \"bee\""), std::string::npos) << written;

    // Null erases; for a missing name nothing changes, but the file is still written.
    ASSERT_TRUE(node.updateRwSetting("b", SettingsValue{}));
    EXPECT_TRUE(node.getPersistentSetting("b").isNull());
    // The file is deleted so that its return can come from nothing but the next update. That
    // update erases a name which was never set, yet it writes the complete settings again,
    // including the 7 for `prune`.
    fs::remove(settings_path);
    ASSERT_TRUE(node.updateRwSetting("never", SettingsValue{}));
    ASSERT_TRUE(fs::exists(settings_path));
    EXPECT_NE(NodeInterfaceReadFile(settings_path).find("\"prune\": 7"), std::string::npos);

    // Forced values win over every source, are not persistent, and go again with null.
    node.forceSetting("prune", SettingsValue{550});
    EXPECT_EQ(args.GetInt("-prune", 0), 550);
    EXPECT_EQ(node.getPersistentSetting("prune").write(), "7");
    // The check for absence means something here, because the file was just seen to exist with the
    // 7 in it.
    EXPECT_EQ(NodeInterfaceReadFile(settings_path).find("550"), std::string::npos);
    node.forceSetting("prune", SettingsValue{});
    EXPECT_EQ(args.GetInt("-prune", 0), 1);

    struct Case {
        const char* what;
        // The persistent settings to write before the reset. They have to appear in the backup in
        // full, whether the reset keeps them or not.
        std::vector<std::pair<std::string, SettingsValue>> before;
        // The names that must survive the reset in memory, in the order in which the settings
        // container lists them.
        std::vector<std::string> kept;
    };
    const Case cases[]{
        {"with consensusrules", {{"consensusrules", SettingsValue{"rdts"}}, {"x", SettingsValue{true}}}, {"consensusrules"}},
        {"without consensusrules", {{"x", SettingsValue{true}}, {"prune", SettingsValue{3}}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the earlier steps, or the case before, left in memory, such as the 7 for
        // `prune`. The list of survivors is compared exactly below, so nothing foreign may remain.
        args.LockSettings([](common::Settings& s) { s.rw_settings.clear(); });
        for (const auto& [name, value] : c.before) ASSERT_TRUE(node.updateRwSetting(name, value));
        // The reset keeps `consensusrules` and drops the rest, both in memory and in the file. In
        // the first case `x` and `consensusrules` go in and just the latter comes out; in the
        // second, `x` and `prune` go in and nothing is left.
        node.resetSettings();
        // The backup was written first, with what the reset threw away.
        const std::string backup{NodeInterfaceReadFile(backup_path)};
        for (const auto& [name, value] : c.before) {
            // Relies on the file's form of a quoted name, a colon, one space and then the value as
            // JSON. For `prune` with 3 the text looked for is `"prune": 3`.
            EXPECT_NE(backup.find("\"" + name + "\": " + value.write()), std::string::npos) << backup;
        }
        std::vector<std::string> kept;
        args.LockSettings([&](common::Settings& s) {
            for (const auto& [name, value] : s.rw_settings) kept.push_back(name);
        });
        EXPECT_EQ(kept, c.kept);
        const std::string after{NodeInterfaceReadFile(settings_path)};
        EXPECT_EQ(after.find("\"x\""), std::string::npos) << after;
        // Compares two truths: the entry is in the file exactly when the case expects a survivor.
        // One line thus covers both the kept and the empty outcome.
        EXPECT_EQ(after.find("\"consensusrules\": \"rdts\"") != std::string::npos, !c.kept.empty()) << after;
    }
}

TEST(NodeInterfaceTest, SettingsWriteFailureReported)
{
    TempDir dir{"tw_node_interface_settings_fail"};
    // The settings file would go into a directory that does not exist.
    BareNode bare{{"-datadir=" + fs::PathToString(dir.path()), "-settings=" + fs::PathToString(dir / "missing" / "s.json")}};
    LogCapture log;
    // A failed write is reported through the return value, with no exception. It does not roll the
    // change back, so memory and disk can differ after a false answer.
    EXPECT_FALSE(bare.node->updateRwSetting("b", SettingsValue{1}));
    // The value in memory stands.
    EXPECT_EQ(bare.node->getPersistentSetting("b").write(), "1");
}

TEST(NodeInterfaceTest, ExternalSigners)
{
    FakeSigner fake;
    UniValue reply{UniValue::VARR};
    // The first entry has the higher fingerprint and the later name. Sorting by either would swap
    // the two, so the expected order beta, alpha shows that the program's own order is kept.
    for (const auto& [fingerprint, model] : std::vector<std::pair<std::string, std::string>>{{"00000002", "beta"}, {"00000001", "alpha"}}) {
        UniValue entry{UniValue::VOBJ};
        entry.pushKV("fingerprint", fingerprint);
        entry.pushKV("model", model);
        reply.push_back(std::move(entry));
    }
    fake.ReplyJson("enumerate", reply);
    {
        // Without -signer nothing runs.
        BareNode bare{{"-regtest"}};
        // Without a signer command the answer is an empty list, not an error, and the call record
        // shows that the program was never started.
        EXPECT_TRUE(bare.node->listExternalSigners().empty());
        EXPECT_TRUE(fake.Calls().empty());
    }
    BareNode bare{{"-regtest", "-signer=" + fake.Command()}};
    const auto signers{bare.node->listExternalSigners()};
    std::vector<std::string> names;
    for (const auto& signer : signers) names.push_back(signer->getName());
    EXPECT_EQ(names, (std::vector<std::string>{"beta", "alpha"}));
    ASSERT_EQ(fake.Calls().size(), 1u);
    // One listing starts the program once, with `enumerate` as its sole argument. The chain chosen
    // by `-regtest` is not passed along.
    EXPECT_EQ(fake.Calls()[0].args, (std::vector<std::string>{"enumerate"}));

    // The program's failure comes through as the bridge raises it.
    fake.ReplyText("enumerate", "", "device unplugged\n", 3);
    try {
        bare.node->listExternalSigners();
        // Reached just when the call above did not throw; without this line a swallowed error
        // would let the test pass.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string{e.what()}.find("returned 3: device unplugged"), std::string::npos) << e.what();
    }
}

TEST(NodeInterfaceTest, MapPortMarksNatPmpRequested)
{
    // The mapping thread finds no gateway: no routing socket can be made, so nothing leaves the host.
    const SockFactory saved_factory{g_sock_factory};
    // The replacement holds the saved factory as its own copy. If it called through the global
    // variable instead, it would call itself without end for the sockets it passes on.
    g_sock_factory = [saved_factory](int domain, int type, int protocol) -> std::unique_ptr<Sock> {
        if (domain == AF_NETLINK) return nullptr;
        return saved_factory(domain, type, protocol);
    };
    const bool saved_flag{g_natpmp_explicitly_requested};
    LogCapture log;
    BareNode bare;
    struct Case {
        const char* what;
        bool upnp, natpmp;
        bool expect_flag;
    };
    // In order: each case starts from the switches the previous one left.
    const Case cases[]{
        {"NAT-PMP asked while off", false, true, true},
        {"NAT-PMP asked while already on", false, true, false},
        {"UPnP only", true, false, false},
        {"both while NAT-PMP off", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before each call, so the check below reports what this call did and not what an
        // earlier one left behind.
        g_natpmp_explicitly_requested = false;
        bare.node->mapPort(c.upnp, c.natpmp);
        EXPECT_EQ(g_natpmp_explicitly_requested, c.expect_flag);
        EXPECT_EQ(IsMapPortProtocolEnabled(Pcp), c.natpmp);
        EXPECT_EQ(IsMapPortProtocolEnabled(Upnp), c.upnp);
    }
    // The mapping thread is told to end and then waited for before the socket factory is restored.
    // Restoring it earlier would change the global under a running thread and give that thread
    // back the routing sockets it is denied here.
    InterruptMapPort();
    StopMapPort();
    g_natpmp_explicitly_requested = saved_flag;
    g_sock_factory = saved_factory;
}

/** A timer backend that counts the timers it made and those destroyed. */
class NodeInterfaceTimers : public RPCTimerInterface
{
public:
    struct Timer : RPCTimerBase {
        explicit Timer(std::atomic<int>& destroyed) : m_destroyed{destroyed} {}
        ~Timer() override { ++m_destroyed; }
        // Refers to the counter inside the backend that made the timer, so the backend must
        // outlive its timers.
        std::atomic<int>& m_destroyed;
    };
    const char* Name() override { return "node interface test"; }
    // The callback and the delay are ignored: these timers never fire, they are merely counted.
    // The raw pointer hands ownership to the caller, whose deletion of the timer is what
    // `destroyed` records.
    RPCTimerBase* NewTimer(std::function<void()>, int64_t) override
    {
        ++made;
        return new Timer{destroyed};
    }
    std::atomic<int> made{0};
    std::atomic<int> destroyed{0};
};

TEST(NodeInterfaceTest, StartShutdown)
{
    struct Case {
        const char* what;
        bool server;
        bool request_fails;
    };
    const Case cases[]{
        {"with -server", true, false},
        {"without -server", false, false},
        {"failing request with -server", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The RPC life cycle is state of the whole process, so each case starts from a fresh one,
        // whatever the case before left.
        rpc_server_detail::ResetRPCLifecycle();
        NodeInterfaceTimers timers;
        // The backend has to be in place before RPCRunLater, which throws when there is none, as
        // the end of ExecuteRpcAndTimers shows. The pending timer made here is what later tells
        // whether the server was really stopped.
        RPCSetTimerInterface(&timers);
        StartRPC();
        RPCRunLater("node_interface_test", [] {}, 3600);
        ASSERT_EQ(timers.made, 1);

        BareNode bare{{c.server ? "-server=1" : "-server=0"}};
        // Replaced after the node interface was created, yet it takes effect, because the request
        // function is looked up in the context at the time of the call.
        if (c.request_fails) bare.context.shutdown_request = [] { return false; };
        LogCapture log;
        bare.node->startShutdown();
        // The signal fires just when the request goes through. In the failing case it stays unset
        // and the failure goes to the log; `startShutdown` itself raises nothing.
        EXPECT_EQ(bare.node->shutdownRequested(), !c.request_fails);
        EXPECT_EQ(log.Contains("Failed to send shutdown signal\n"), c.request_fails);
        // With -server the server was interrupted and stopped: its pending timers are gone.
        EXPECT_EQ(IsRPCRunning(), !c.server);
        // Depends on `-server` alone. The third case shows that the RPC server is stopped even
        // though the shutdown request fails.
        EXPECT_EQ(timers.destroyed, c.server ? 1 : 0);
        if (!c.server) {
            // Without `-server` the interface left RPC running, so the test ends it itself,
            // interrupting before stopping, before the backend is withdrawn.
            InterruptRPC();
            StopRPC();
        }
        // The RPC code holds a plain pointer to `timers`, which goes out of scope at the end of
        // this pass, so it is withdrawn first.
        RPCUnsetTimerInterface(&timers);
    }
    rpc_server_detail::ResetRPCLifecycle();
}

TEST(NodeInterfaceTest, ExecuteRpcAndTimers)
{
    // Commands are refused while RPC is warming up. The warm-up state belongs to the process and
    // another test may have ended it already, hence the check before ending it.
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    BareNode bare;
    // Receives a copy of the request inside the command, so that its fields can still be examined
    // after the call has returned.
    JSONRPCRequest seen;
    const CRPCCommand record{"test", "nodeinterfacerecord",
                             [&](const JSONRPCRequest& request, UniValue& result, bool) {
                                 seen = request;
                                 result = UniValue{"recorded"};
                                 return true;
                             },
                             {}, 1};
    const CRPCCommand fail{"test", "nodeinterfacefail",
                           [](const JSONRPCRequest&, UniValue&, bool) -> bool {
                               // The error is thrown as a JSON object, not as a standard
                               // exception, which is why the catch further down takes a UniValue.
                               throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "refused");
                           },
                           {}, 2};
    // The table keeps pointers to these local records. They must be removed again before the test
    // returns, or the table would point to destroyed objects.
    g_rpc_command_table.appendCommand(record.name, &record);
    g_rpc_command_table.appendCommand(fail.name, &fail);

    UniValue params{UniValue::VARR};
    params.push_back(5);
    EXPECT_EQ(bare.node->executeRpc("nodeinterfacerecord", params, "/wallet/w1").get_str(), "recorded");
    // The id is present but null, which differs from having no id: in JSON-RPC 2.0 a request
    // without an id is a notification and gets no reply.
    ASSERT_TRUE(seen.id.has_value());
    EXPECT_TRUE(seen.id->isNull());
    EXPECT_EQ(seen.strMethod, "nodeinterfacerecord");
    EXPECT_EQ(seen.params.write(), "[5]");
    EXPECT_EQ(seen.mode, JSONRPCRequest::EXECUTE);
    EXPECT_EQ(seen.URI, "/wallet/w1");
    EXPECT_EQ(seen.authUser, "");
    EXPECT_EQ(seen.peerAddr, "");
    EXPECT_EQ(seen.m_wallet_restriction, "");
    EXPECT_EQ(seen.m_json_version, JsonRpcVersion::LEGACY);
    ASSERT_TRUE(seen.context.has_value());
    // The request carries the context as a plain pointer inside `std::any`. The cast has to name
    // exactly this pointer type, since any other makes it throw.
    EXPECT_EQ(std::any_cast<node::NodeContext*>(seen.context), &bare.context);

    try {
        bare.node->executeRpc("nodeinterfacefail", UniValue{UniValue::VARR}, "");
        ADD_FAILURE() << "no error";
    } catch (const UniValue& error) {
        EXPECT_EQ(error["code"].getInt<int>(), RPC_INVALID_PARAMETER);
        EXPECT_EQ(error["message"].get_str(), "refused");
    }

    const std::vector<std::string> commands{bare.node->listRpcCommands()};
    EXPECT_NE(std::find(commands.begin(), commands.end(), "nodeinterfacerecord"), commands.end());
    EXPECT_NE(std::find(commands.begin(), commands.end(), "nodeinterfacefail"), commands.end());
    g_rpc_command_table.removeCommand(record.name, &record);
    g_rpc_command_table.removeCommand(fail.name, &fail);

    // Installed only when none is; removed only by its owner.
    NodeInterfaceTimers first;
    NodeInterfaceTimers second;
    // Traced: `first` is installed and `second` ignored, so the first timer is counted as 1 and 0.
    // Unsetting `second` changes nothing, which brings `first` to 2 with the next timer. Unsetting
    // `first` leaves no backend, and scheduling then throws.
    bare.node->rpcSetTimerInterfaceIfUnset(&first);
    bare.node->rpcSetTimerInterfaceIfUnset(&second);
    RPCRunLater("node_interface_timer", [] {}, 3600);
    EXPECT_EQ(first.made, 1);
    EXPECT_EQ(second.made, 0);
    bare.node->rpcUnsetTimerInterface(&second);
    RPCRunLater("node_interface_timer", [] {}, 3600);
    EXPECT_EQ(first.made, 2);
    bare.node->rpcUnsetTimerInterface(&first);
    EXPECT_THROW(RPCRunLater("node_interface_timer", [] {}, 3600), UniValue);
    // The reset happens while `first` is still in scope; its timers refer to the counter inside
    // it.
    rpc_server_detail::ResetRPCLifecycle();
}

TEST(NodeInterfaceTest, HandlersReachTheFrontEndUntilDropped)
{
    WalletTestNode chain_node{2};
    std::unique_ptr<interfaces::Node> node{interfaces::CreateNodeInterface(chain_node.Context())};
    const CBlockIndex* tip{chain_node.Tip()};
    // The callbacks below capture these variables by reference, so they have to be declared before
    // any handler is connected.
    int calls{0};
    interfaces::BlockTip last_tip;
    double last_progress{-1};
    bool last_flag{false};

    struct Case {
        const char* what;
        // Connects a counting callback and returns the handler that keeps the connection alive.
        std::function<std::unique_ptr<interfaces::Handler>()> connect;
        // Fires the matching signal the way the node would, without going through the interface.
        std::function<void()> raise;
    };
    const Case cases[]{
        {"init message", [&] { return node->handleInitMessage([&](const std::string&) { ++calls; }); },
         [] { g_ui_notifier.InitMessage("loading"); }},
        {"message box",
         [&] { return node->handleMessageBox([&](const bilingual_str&, const std::string&, unsigned int) { ++calls; return true; }); },
         [] { g_ui_notifier.ThreadSafeMessageBox(Untranslated("m"), "", 0); }},
        {"question",
         [&] {
             return node->handleQuestion([&](const bilingual_str&, const std::string&, const std::string&, unsigned int) {
                 ++calls;
                 return true;
             });
         },
         [] { g_ui_notifier.ThreadSafeQuestion(Untranslated("q"), "n", "", 0); }},
        {"progress", [&] { return node->handleProgress([&](const std::string&, int, bool) { ++calls; }); },
         [] { g_ui_notifier.Progress("p", 50, false); }},
        {"wallet initialized", [&] { return node->handleWalletInitialized([&] { ++calls; }); },
         [] { g_ui_notifier.WalletInitialized(); }},
        {"connection count", [&] { return node->handleConnectionCountChanged([&](int) { ++calls; }); },
         [] { g_ui_notifier.ConnectionCountChanged(3); }},
        {"network active", [&] { return node->handleNetworkActiveChanged([&](bool) { ++calls; }); },
         [] { g_ui_notifier.NetworkActiveChanged(false); }},
        {"local address", [&] { return node->handleLocalAddressChanged([&] { ++calls; }); },
         [] { g_ui_notifier.LocalAddressChanged(); }},
        {"alert", [&] { return node->handleAlertChanged([&] { ++calls; }); }, [] { g_ui_notifier.AlertChanged(); }},
        {"ban list", [&] { return node->handleBanListChanged([&] { ++calls; }); }, [] { g_ui_notifier.BanListChanged(); }},
        {"block tip",
         [&] {
             return node->handleNotifyBlockTip([&](SynchronizationState, interfaces::BlockTip tip_in, double progress) {
                 ++calls;
                 last_tip = tip_in;
                 last_progress = progress;
             });
         },
         [&] { g_ui_notifier.BlockTipChanged(SynchronizationState::POST_INIT, tip); }},
        {"header tip",
         [&] {
             return node->handleNotifyHeaderTip([&](SynchronizationState, interfaces::BlockTip tip_in, bool presync) {
                 ++calls;
                 last_tip = tip_in;
                 last_flag = presync;
             });
         },
         [] { g_ui_notifier.HeaderTipChanged(SynchronizationState::INIT_DOWNLOAD, 12345, 1'700'000'000, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The count goes 1, 2 and stays at 2. The second raise shows that a connection is not used
        // up by its first event, and the third, after the handler is gone, that dropping the
        // handler is enough to disconnect.
        calls = 0;
        std::unique_ptr<interfaces::Handler> handler{c.connect()};
        c.raise();
        EXPECT_EQ(calls, 1);
        c.raise();
        EXPECT_EQ(calls, 2);
        handler.reset();
        c.raise();
        EXPECT_EQ(calls, 2) << "still connected after the handler was dropped";
    }

    // The answers of the front end's functions are the signals' answers.
    {
        // The handlers are kept in named variables because a connection lasts as long as its
        // handler. A discarded return value would disconnect at once, before the signal is raised.
        auto box{node->handleMessageBox([](const bilingual_str&, const std::string&, unsigned int) { return true; })};
        EXPECT_TRUE(g_ui_notifier.ThreadSafeMessageBox(Untranslated("m"), "", 0));
        auto question{node->handleQuestion([](const bilingual_str&, const std::string&, const std::string&, unsigned int) { return true; })};
        EXPECT_TRUE(g_ui_notifier.ThreadSafeQuestion(Untranslated("q"), "n", "", 0));
    }
    // With both handlers gone nobody answers, and the signal falls back to false. This also shows
    // that the true above came from the front end's function.
    EXPECT_FALSE(g_ui_notifier.ThreadSafeMessageBox(Untranslated("m"), "", 0));

    // The block tip carries the entry and its verification progress; a header tip an all-zero hash.
    auto block_handler{node->handleNotifyBlockTip([&](SynchronizationState, interfaces::BlockTip tip_in, double progress) {
        last_tip = tip_in;
        last_progress = progress;
    })};
    // Tip and progress are derived from the block index entry that the signal passes. The chain
    // has two blocks, hence height 2, and the progress must equal the chain manager's own estimate
    // for that entry.
    g_ui_notifier.BlockTipChanged(SynchronizationState::POST_INIT, tip);
    EXPECT_EQ(last_tip.block_height, 2);
    EXPECT_EQ(last_tip.block_time, tip->GetBlockTime());
    EXPECT_EQ(last_tip.block_hash, tip->GetBlockHash());
    EXPECT_EQ(last_progress, WITH_LOCK(::cs_main, return chain_node.Context().chainman->GuessVerificationProgress(tip)));
    block_handler.reset();
    auto header_handler{node->handleNotifyHeaderTip([&](SynchronizationState, interfaces::BlockTip tip_in, bool presync) {
        last_tip = tip_in;
        last_flag = presync;
    })};
    // Filled with a real hash first, so that the zero hash found afterwards must have been written
    // by the callback and is no leftover.
    last_tip.block_hash = tip->GetBlockHash();
    // A header tip is announced by height and time without a block index entry. That leaves no
    // hash to report, and the two numbers and the presync flag must arrive unchanged.
    g_ui_notifier.HeaderTipChanged(SynchronizationState::INIT_DOWNLOAD, 12345, 1'700'000'000, true);
    EXPECT_EQ(last_tip.block_height, 12345);
    EXPECT_EQ(last_tip.block_time, 1'700'000'000);
    EXPECT_EQ(last_tip.block_hash, uint256{});
    EXPECT_TRUE(last_flag);
}

TEST(NodeInterfaceTest, BanListHandlerStartsTheSweepsOnce)
{
    BareNode bare;
    // Without a ban manager it only connects.
    int calls{0};
    auto first{bare.node->handleBanListChanged([&] { ++calls; })};
    g_ui_notifier.BanListChanged();
    EXPECT_EQ(calls, 1);

    TempDir dir{"tw_node_interface_sweeps"};
    // Declared after `bare`, so it is destroyed before it. The ban manager inside `bare` gets a
    // pointer to this scheduler, which is why the manager is reset by hand at the end of the test.
    CScheduler scheduler;
    bare.context.banman = std::make_unique<BanMan>(dir / "banlist", &g_ui_notifier, 86400);
    BanManTestAccess access{*bare.context.banman};
    bare.context.banman->Ban(LookupHost("192.0.2.1", false).value(), 100);
    // Without a scheduler the sweeps cannot start.
    auto second{bare.node->handleBanListChanged([] {})};
    EXPECT_FALSE(access.SweepsStarted());

    bare.context.banman->SetScheduler(&scheduler);
    auto third{bare.node->handleBanListChanged([] {})};
    EXPECT_TRUE(access.SweepsStarted());
    // The generation counts the starts. It is 1 after the third connection and has to stay 1 after
    // the fourth, so further front-end handlers add no second series of sweeps.
    EXPECT_EQ(access.Generation(), 1u);
    auto fourth{bare.node->handleBanListChanged([] {})};
    EXPECT_EQ(access.Generation(), 1u) << "started a second time";
    // `bare` outlives both `scheduler` and `dir`. Destroying the ban manager here makes sure it
    // ends while its scheduler and the directory of its ban list still exist.
    bare.context.banman.reset();
}

/** The options of an in-process regtest node over `datadir` that stays off the network. */
std::vector<std::string> InProcessNodeWords(const fs::path& datadir)
{
    // Listening, outgoing connections, seeding, port mapping and address discovery are each
    // switched off explicitly. With `-regtest` the node works in the `regtest` subdirectory of
    // `datadir`, where the tests later look for its files.
    return {"-regtest", "-datadir=" + fs::PathToString(datadir), "-server=0", "-listen=0", "-connect=0", "-dnsseed=0",
            "-fixedseeds=0", "-natpmp=0", "-upnp=0", "-discover=0", "-printtoconsole=0"};
}

/** A front end's start: the daemon's init object, its node interface, the options parsed and the
 *  configuration read. */
std::unique_ptr<interfaces::Node> StartFrontEnd(node::NodeContext& context, std::unique_ptr<interfaces::Init>& init,
                                                const std::vector<std::string>& words)
{
    // The init object is handed back through the reference and belongs to the caller. Callers
    // declare the context first, then the init object, then the node, so destruction runs from the
    // node back to the context.
    init = interfaces::CreateDaemonInit(context);
    std::unique_ptr<interfaces::Node> node{init->makeNode()};
    EXPECT_TRUE(node);
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // above and a null pointer returned. Callers have to check it.
    if (!node) return node;
    EXPECT_EQ(node->context(), &context);
    // The context comes in freshly made, so its argument manager must have been set while the init
    // object was created. This line relies on that.
    ArgsManager& args{*context.args};
    RegisterDaemonOptions(args, init->ipcListenAllowed());
    std::vector<const char*> argv{"front-end"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    std::string error;
    EXPECT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    // The configuration is read after the command line, because `-datadir` and the chain, which
    // decide where to look, are given there.
    const auto config_error{common::InitConfig(args)};
    // The message is evaluated just when the check fails, that is, when there is an error, so the
    // dereference never touches an empty optional.
    EXPECT_FALSE(config_error.has_value()) << config_error->message.original;
    return node;
}

/** The names in a directory and, for subdirectories, "name/". */
std::set<std::string> NodeInterfaceListing(const fs::path& dir)
{
    // A directory is listed in no particular order, so the names go into a sorted set that can be
    // compared as a whole. The trailing slash makes a file and a directory of the same name count
    // as different.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator{dir}) {
        names.insert(fs::PathToString(entry.path().filename()) + (entry.is_directory() ? "/" : ""));
    }
    return names;
}

// What the daemon leaves in its network directory after a clean stop with the options above (taken
// from a tarnwickd run with them): no pid file, no cookie.
const std::set<std::string> DAEMON_STOPPED_FILES{".lock", "banlist.json", "blocks/", "chainstate/", "debug.log",
                                                "fee_estimates.dat", "mempool.dat", "peers.dat", "settings.json", "wallets/"};

TEST(NodeInterfaceTest, InProcessRegtestNode)
{
    // The process-wide shutdown signal, logger and RPC state stay in a child.
    RunTestInChild([] {
        TempDir dir{"tw_node_interface_node"};
        node::NodeContext context;
        std::unique_ptr<interfaces::Init> init;
        std::unique_ptr<interfaces::Node> node{StartFrontEnd(context, init, InProcessNodeWords(dir.path()))};
        ASSERT_TRUE(node);
        int wallet_initialized{0};
        std::vector<std::string> messages;
        // Connected before the start, because the events counted here are raised while the node
        // initializes. A handler connected after `appInitMain` would miss them.
        auto wallet_handler{node->handleWalletInitialized([&] { ++wallet_initialized; })};
        auto message_handler{node->handleInitMessage([&](const std::string& message) { messages.push_back(message); })};

        // The steps run in the order of a real start: logging, parameter interaction, base
        // initialization, then the main part. Base initialization fills the context members
        // checked below it, and the main part follows just when it succeeded.
        node->initLogging();
        node->initParameterInteraction();
        ASSERT_TRUE(node->baseInitialize());
        EXPECT_TRUE(context.warnings && context.kernel && context.ecc_context && context.chain && context.mining);
        interfaces::BlockAndHeaderTipInfo tip;
        ASSERT_TRUE(node->appInitMain(&tip));
        EXPECT_EQ(wallet_initialized, 1);
        EXPECT_NE(std::find(messages.begin(), messages.end(), "Done loading"), messages.end());
        EXPECT_EQ(node->getExitStatus(), 0);
        EXPECT_FALSE(node->shutdownRequested());

        const uint256 genesis{Params().GenesisBlock().GetHash()};
        // The tip structure was filled by `appInitMain`. A new regtest directory holds the genesis
        // block alone, which makes the height 0 and not the -1 of an empty chain.
        EXPECT_EQ(tip.block_height, 0);
        EXPECT_EQ(tip.block_time, Params().GenesisBlock().GetBlockTime());
        EXPECT_EQ(node->getNumBlocks(), 0);
        EXPECT_EQ(node->getBestBlockHash(), genesis);
        EXPECT_EQ(node->getNodeCount(ConnectionDirection::Both), 0u);
        EXPECT_TRUE(node->getNetworkActive());
        EXPECT_EQ(node->getMempoolSize(), 0u);
        EXPECT_EQ(node->getMempoolMaxUsage(), 300'000'000u);
        banmap_t banned;
        EXPECT_TRUE(node->getBanned(banned));

        // Commands run in process, and what they change the queries see.
        EXPECT_EQ(node->executeRpc("getblockcount", UniValue{UniValue::VARR}, "").getInt<int>(), 0);
        EXPECT_EQ(node->executeRpc("getbestblockhash", UniValue{UniValue::VARR}, "").get_str(), genesis.GetHex());
        UniValue params{UniValue::VARR};
        params.push_back(2);
        // A raw script in hex: `00` and `14` followed by 40 digits, which is a version 0 witness
        // program of 20 bytes, each of them 0x11. Blocks can be mined to it without a wallet,
        // which does not exist yet at this point.
        params.push_back("raw(0014" + std::string(40, '1') + ")");
        // The command returns one hash per block, so asking for two gives an array of size 2. The
        // direct queries and the RPC command must then agree on height 2.
        EXPECT_EQ(node->executeRpc("generatetodescriptor", params, "").size(), 2u);
        EXPECT_EQ(node->getNumBlocks(), 2);
        EXPECT_EQ(node->executeRpc("getblockcount", UniValue{UniValue::VARR}, "").getInt<int>(), 2);
        int header_height{0};
        int64_t header_time{0};
        EXPECT_TRUE(node->getHeaderTip(header_height, header_time));
        EXPECT_EQ(header_height, 2);
        EXPECT_EQ(header_time, node->getLastBlockTime());
        const std::vector<std::string> commands{node->listRpcCommands()};
        EXPECT_NE(std::find(commands.begin(), commands.end(), "getblockcount"), commands.end());

        // The front end's wallet: created through the loader, seen by a load callback and in the list.
        interfaces::WalletLoader& loader{node->walletLoader()};
        std::vector<std::string> loaded_names;
        // The callback owns the wallet object it is given. It keeps just the name and lets the
        // object go on return, so this connection does not hold the wallet open.
        auto load_handler{loader.handleLoadWallet([&](std::unique_ptr<interfaces::Wallet> wallet) {
            loaded_names.push_back(wallet->getWalletName());
        })};
        std::vector<bilingual_str> warnings;
        auto created{loader.createWallet("front", SecureString{}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
        ASSERT_TRUE(created) << util::ErrorString(created).original;
        EXPECT_EQ((*created)->getWalletName(), "front");
        // The name is already there when `createWallet` has returned, so the load callback ran
        // during the call and no waiting is needed.
        EXPECT_EQ(loaded_names, std::vector<std::string>{"front"});
        std::vector<std::string> listed;
        for (const auto& wallet : loader.getWallets()) listed.push_back(wallet->getWalletName());
        EXPECT_EQ(listed, std::vector<std::string>{"front"});
        // The front end gives up its wallet object and its load handler before shutdown. The log
        // check below expects the wallet to be released, which a handle still held here would
        // stand in the way of.
        created->reset();
        load_handler.reset();

        node->appShutdown();
        EXPECT_EQ(node->getExitStatus(), 0);
        // Compares the complete listing, so an extra file fails the test just as a missing one
        // does. The comparison is valid after `appShutdown` and not before, as some files appear
        // or vanish while stopping.
        EXPECT_EQ(NodeInterfaceListing(dir / "regtest"), DAEMON_STOPPED_FILES);
        EXPECT_EQ(wallet_initialized, 1);
        // Shutdown unloaded the wallet: its release is in the log, and it is in the start-up list.
        std::ifstream log{dir / "regtest" / "debug.log"};
        const std::string log_text{std::istreambuf_iterator<char>{log}, std::istreambuf_iterator<char>{}};
        EXPECT_NE(log_text.find("[front] Releasing wallet front.."), std::string::npos);
        EXPECT_TRUE(fs::exists(dir / "regtest" / "wallets" / "front" / "wallet.dat"));
        std::ifstream settings{dir / "regtest" / "settings.json"};
        const std::string settings_text{std::istreambuf_iterator<char>{settings}, std::istreambuf_iterator<char>{}};
        EXPECT_NE(settings_text.find("\"front\""), std::string::npos) << settings_text;
    });
}

TEST(NodeInterfaceTest, FailedStartSetsExitStatus)
{
    RunTestInChild([] {
        TempDir dir{"tw_node_interface_fail"};
        node::NodeContext context;
        std::unique_ptr<interfaces::Init> init;
        std::vector<std::string> words{InProcessNodeWords(dir.path())};
        // The pid file cannot be written: start-up stops at its third step.
        words.push_back("-pid=" + fs::PathToString(dir / "missing" / "tarnwickd.pid"));
        std::unique_ptr<interfaces::Node> node{StartFrontEnd(context, init, words)};
        ASSERT_TRUE(node);
        node->initLogging();
        node->initParameterInteraction();
        ASSERT_TRUE(node->baseInitialize());
        // Base initialization does not touch the pid file, so it succeeds and the status is still
        // 0. The failure belongs to the main part, which sets the status to 1.
        EXPECT_EQ(node->getExitStatus(), 0);
        // A null pointer is allowed for the tip structure; a front end that does not want the tip
        // may pass it.
        EXPECT_FALSE(node->appInitMain(nullptr));
        EXPECT_EQ(node->getExitStatus(), 1);
        // Shutdown is run after a failed start too, to take down what had been set up. It must not
        // reset the status, which the front end returns as its own exit code.
        node->appShutdown();
        EXPECT_EQ(node->getExitStatus(), 1);
    });
}

TEST(NodeInterfaceDeathTest, MissingRequiredMembersStop)
{
    // In this style the child process runs the test program again from the start, where a plain
    // fork could copy locks held by threads that no longer exist in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        // Gets both the interface and its context, so a case can first remove a member that
        // BareNode sets. The components BareNode never sets, such as the pool or the chain
        // manager, need no preparation.
        std::function<void(interfaces::Node&, node::NodeContext&)> call;
        // A regular expression matched against the error output of the dying process. Literal
        // parentheses therefore have to be escaped, as in the `initLogging` case.
        const char* assertion;
    };
    const Case cases[]{
        {"getMempool", [](interfaces::Node& n, node::NodeContext&) { n.getMempool(); }, "Assertion `m_context->mempool' failed"},
        {"walletLoader", [](interfaces::Node& n, node::NodeContext&) { n.walletLoader(); },
         "Assertion `m_context->wallet_loader' failed"},
        {"getWarnings", [](interfaces::Node& n, node::NodeContext&) { n.getWarnings(); }, "Assertion `m_context->warnings' failed"},
        {"getNumBlocks", [](interfaces::Node& n, node::NodeContext&) { n.getNumBlocks(); }, "Assertion `m_context->chainman' failed"},
        {"startShutdown",
         [](interfaces::Node& n, node::NodeContext& ctx) {
             ctx.shutdown_request = nullptr;
             n.startShutdown();
         },
         "Assertion `ctx.shutdown_request' failed"},
        {"initLogging without arguments",
         [](interfaces::Node& n, node::NodeContext& ctx) {
             ctx.args = nullptr;
             n.initLogging();
         },
         "Assertion `Assert\\(m_context\\)->args' failed"},
        {"getExitStatus without a context",
         [](interfaces::Node& n, node::NodeContext&) {
             // Detaches the interface alone; the BareNode keeps its context. The failing check is
             // then the one on the context pointer, not one on a member behind it.
             n.setContext(nullptr);
             n.getExitStatus();
         },
         "Assertion `m_context' failed"},
        {"baseInitialize without a context",
         [](interfaces::Node& n, node::NodeContext&) {
             n.setContext(nullptr);
             n.baseInitialize();
         },
         "Assertion `context\\(\\)' failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The node is built inside the statement, so it exists in the dying child and each case
        // gets a fresh one. What a case clears in its context cannot affect the next.
        EXPECT_DEATH(
            {
                BareNode bare;
                c.call(*bare.node, bare.context);
            },
            c.assertion);
    }
}

} // namespace
} // namespace node_interface_tests
