// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Transaction relay, sending side: announcement passes, serving requested transactions, fee filters,
// "mempool" and the unbroadcast retry, against a real chainstate and mempool with in-process peers.

#include <addrman.h>
#include <banman.h>
#include <chain.h>
#include <coins.h>
#include <common/args.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <kernel/mempool_options.h>
#include <kernel/mempool_removal_reason.h>
#include <key.h>
#include <logging.h>
#include <net.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/context.h>
#include <node/transaction.h>
#include <node/warnings.h>
#include <policy/feerate.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <random.h>
#include <scheduler.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <test/util/chainman.h>
#include <test/util/chainselect.h>
#include <test/util/forced_settings.h>
#include <test/util/keyhash_spend.h>
#include <test/util/logcapture.h>
#include <test/util/net.h>
#include <test/util/peerman_fixture.h>
#include <test/util/sent_messages.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net_processing_txrelay_tests {

// Height of the header-only chain every node is built on. The starting clock is computed from the
// same constant, so a new height moves both together.
constexpr int32_t TXRELAY_TIP_HEIGHT{200};

/**
 * A node context over a regtest chain of header-only entries whose coins are seeded directly, with a
 * real mempool, a connection manager that is not started and a peer manager; peers are registered by
 * hand and what the node sends them is read through the capture hook.
 */
struct TxRelayNode {
    // Members are constructed in declaration order and destroyed in reverse: regtest has to be
    // selected before `env` is built, and `node` has to exist before `peers`, which is initialised
    // from its members.
    const SelectedChain chain{ChainType::REGTEST};
    TestChainmanEnv env;
    node::NodeContext node;
    // Its connection and peer managers live in the node context, where local broadcast finds them.
    PeermanFixture peers{node.connman, node.peerman, std::vector<VLog::LogFlags>{}};
    // Not owned: it points into `node.chainman` and dangles once the destructor has reset that.
    Chainstate* chainstate{nullptr};
    SigningContextGuard signing;
    CKey key;
    CScript spk;
    // Makes the hash of each seeded coin distinct. Only its low 16 bits go into the hash, so a
    // node can seed 65,535 coins before the bytes repeat.
    uint32_t seed_counter{0};
    // The mock time in seconds. Tests multiply it by 1,000,000 to compare it with the microsecond
    // times of the relay state.
    int64_t now{0};

    // With `leave_ibd` false the node stays in initial block download until a test calls LeaveIbd.
    // A `max_outbound_limit` of 0 means no upload target.
    explicit TxRelayNode(bool leave_ibd = true, uint64_t max_outbound_limit = 0)
    {
        // Ten minutes past the point where evenly spaced headers would put the tip. The tip has to
        // look recent by this clock, or the node could not leave initial block download.
        now = env.params.GenesisBlock().GetBlockTime() + int64_t{TXRELAY_TIP_HEIGHT} * TEST_HEADER_CHAIN_SPACING + 600;
        SetMockTime(now);
        // The pool numbers its entries through the notifications, so it needs the signals.
        node.scheduler = std::make_unique<CScheduler>();
        CScheduler& scheduler{*node.scheduler};
        // The thread uses the scheduler by reference, so the object must stay alive until stop()
        // has joined the thread.
        scheduler.m_service_thread = std::thread{[&scheduler] { scheduler.RunServiceLoop(); }};
        node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
        kernel::MemPoolOptions opts;
        // Makes the pool check its own consistency every time a check is requested, so a broken
        // pool state shows up in these tests.
        opts.check_ratio = 1;
        // In units per 1,000 virtual bytes. The fee filter tests expect exactly this 1,000 as the
        // lowest real filter.
        opts.min_relay_feerate = CFeeRate{1000};
        // A raw pointer, which is why the destructor frees the pool before the signals.
        opts.signals = node.validation_signals.get();
        bilingual_str error;
        node.mempool = std::make_unique<CTxMemPool>(opts, error);
        node.chainman = env.Make();
        {
            LOCK(::cs_main);
            // The chainstate is tied to the pool here, its coins are opened next, and the headers
            // are added last. Seed later writes to those coins directly.
            chainstate = &node.chainman->InitializeChainstate(node.mempool.get());
            TestChainstateOpenCoins(*chainstate);
            TestChainstateOnHeaders(*node.chainman, *chainstate, TXRELAY_TIP_HEIGHT, /*salt=*/9);
        }
        if (leave_ibd) LeaveIbd();
        // A fixed secret keeps scripts and transactions the same from run to run. The public key
        // is compressed (`true`), as standard witness key hash spends require.
        key.SetSecret(std::vector<unsigned char>(32, 0x4d), true);
        const CKeyID id{key.GetPubKey().GetID()};
        // A witness key hash output: version 0 and the 20-byte key hash. Spending it puts the
        // signature in the witness, so txid and wtxid differ and a test can tell which of the two
        // was announced.
        spk = CScript() << OP_0 << std::vector<unsigned char>(id.begin(), id.end());

        peers.m_banman = std::make_unique<BanMan>(env.dir / "banlist", nullptr, 86400);
        // Comes last because the peer manager works on the chainstate manager and the pool created
        // above, and uses the ban manager set just before.
        peers.CreatePeerman(*node.chainman, *node.mempool, env.params,
                            {.seed0 = 0x71, .seed1 = 0x72, .send_buffer_max_size = 100'000'000,
                             .max_outbound_limit = max_outbound_limit});
    }

    // The order matters. Queued callbacks are drained while everything they may touch still
    // exists, then the service thread is stopped. The connection and peer managers go before the
    // chainstate manager and pool they use, the chainstate manager before the pool its chainstate
    // refers to, the pool before the signals it points at, and the scheduler last, since the task
    // runner refers to it. Resetting the mock time gives later tests the real clock again.
    ~TxRelayNode()
    {
        node.validation_signals->SyncWithValidationInterfaceQueue();
        node.scheduler->stop();
        peers.Release();
        node.chainman.reset();
        node.mempool.reset();
        node.validation_signals.reset();
        node.scheduler.reset();
        SetMockTime(0);
    }
    TxRelayNode(const TxRelayNode&) = delete;
    TxRelayNode& operator=(const TxRelayNode&) = delete;

    // Re-evaluates the download state from the current tip and clock. The constructor calls it by
    // default; a test that starts in initial block download calls it later to make the switch
    // happen at a moment of its choosing.
    void LeaveIbd()
    {
        LOCK(::cs_main);
        node.chainman->UpdateIBDStatus();
    }

    PeerManager& Peerman() { return *node.peerman; }

    // The defaults describe a peer that relays transactions, announces by wtxid and has finished
    // the handshake, without permissions. Version 70016 is the first protocol version with
    // "wtxidrelay", so a test that lowers `version` also has to clear `wtxid`.
    struct PeerSetup {
        NetPermissionFlags perms{NetPermissionFlags::None};
        bool relay{true};
        bool wtxid{true};
        ServiceFlags our_services{ServiceFlags(NODE_NETWORK | NODE_WITNESS)};
        uint64_t network_key{0};
        bool verack{true};
        int32_t version{70016};
    };

    /** An inbound peer at an address of its own, past "version" (and "verack" unless told not to). */
    CNode& Add(const PeerSetup& setup)
    {
        // The id gives every peer its own address and port: id 3 ends in 13 and uses port 20003.
        // The last octet stays valid up to id 245.
        const NodeId id{peers.m_next_id++};
        const CAddress addr{CService{LookupNumeric("1.2.3." + std::to_string(10 + id), 0), static_cast<uint16_t>(20000 + id)},
                            NODE_NETWORK};
        // The local nonce and the nonce in the peer's "version" come from separate ranges, so for
        // the small ids used here they never meet. An inbound peer that sends back one of the
        // node's own nonces is taken for a connection to itself.
        CNode* peer{&peers.AddPeer(id, ConnectionType::INBOUND, addr, /*local_nonce=*/0xcde000 + id,
                                   {.perms = setup.perms, .our_services = setup.our_services, .network_key = setup.network_key})};
        Receive(*peer, "version",
                PeermanFixture::VersionPayload({.version = setup.version, .services = NODE_NETWORK | NODE_WITNESS,
                                                .nonce = static_cast<uint64_t>(0x5150 + id), .user_agent = "/Relay:1.0/",
                                                .relay = uint8_t{setup.relay}}));
        // Has to arrive between "version" and "verack", because the choice of announcement hash is
        // fixed once the handshake ends.
        if (setup.wtxid) Receive(*peer, "wtxidrelay");
        // Without "verack" the peer is returned in mid-handshake, and the test sends the message
        // itself when it wants the connection completed.
        if (setup.verack) {
            Receive(*peer, "verack");
            EXPECT_TRUE(peer->m_successfully_connected);
        }
        return *peer;
    }
    CNode& Add() { return Add(PeerSetup{}); }

    // Delivers the message and lets the node act on it, so tests check the resulting state or
    // replies straight afterwards without calling Process.
    void Receive(CNode& peer, const std::string& type, DataStream payload = DataStream{})
    {
        peers.Receive(peer, type, std::move(payload));
    }
    // Runs the send step for this one peer. Announcements and fee filters go out in it if they are
    // due, so nothing is announced to a peer until a test calls this.
    void Send(CNode& peer) { peers.Send(peer); }
    void Process(CNode& peer) { peers.Process(peer); }
    // Only moves the clock; whatever becomes due waits for the next Send. Tests advance 600
    // seconds to get well past the randomly drawn time of a peer's next pass.
    void Advance(int64_t seconds)
    {
        now += seconds;
        SetMockTime(now);
    }

    // The capture collects messages until it is cleared, so the readers below return everything
    // since the last call and not just the result of the latest Send.
    static void Clear() { PeermanFixture::ClearSent(); }
    static std::vector<CapturedSentMessage> Sent(const CNode& peer, const std::string& type)
    {
        return PeermanFixture::Sent(peer, type);
    }
    /** The items of every message of the type (an inventory list) sent to the peer. */
    static std::vector<CInv> Items(const CNode& peer, const std::string& type)
    {
        std::vector<CInv> items;
        // Lists are joined in sending order, so a test can compare the order of announcements even
        // when they are spread over several messages.
        for (const auto& msg : Sent(peer, type)) {
            DataStream s{msg.data};
            std::vector<CInv> part;
            s >> part;
            items.insert(items.end(), part.begin(), part.end());
        }
        return items;
    }
    /** The fee filters sent to the peer. */
    static std::vector<CAmount> FeeFilters(const CNode& peer)
    {
        std::vector<CAmount> out;
        for (const auto& msg : Sent(peer, "feefilter")) {
            DataStream s{msg.data};
            CAmount v;
            s >> v;
            out.push_back(v);
        }
        return out;
    }

    // A snapshot of the peer's relay state. Its `known` has one flag per entry of `probes`, in the
    // same order, telling whether the peer is recorded as having that hash.
    PeerTxRelayTestAccess::State State(const CNode& peer, const std::vector<uint256>& probes = {})
    {
        return PeerTxRelayTestAccess::Get(*node.peerman, peer.GetId(), probes);
    }

    // Places an unspent output of the key straight into the coins cache, with no block or
    // transaction behind it, and returns its outpoint.
    COutPoint Seed(CAmount value)
    {
        LOCK(::cs_main);
        uint256 hash;
        hash.data()[0] = 0x3c;
        // The counter is stored low byte first: the 258th coin gets bytes 2 and 1. It is raised
        // before use, so the first coin gets 1.
        hash.data()[1] = static_cast<uint8_t>(++seed_counter);
        hash.data()[2] = static_cast<uint8_t>(seed_counter >> 8);
        const COutPoint out{Txid::FromUint256(hash), 0};
        // Recorded at height 100 and not as a coinbase, so no maturity rule delays spending it.
        // The last argument promises that no unspent coin exists at this outpoint, which holds
        // because of the counter.
        chainstate->CoinsTip().AddCoin(out, Coin{CTxOut{value, spk}, 100, false}, false);
        return out;
    }

    /** Spends one output (of `value`) to `outputs` outputs to the key, paying `fee`. */
    CTransactionRef Spend(const COutPoint& in, CAmount value, CAmount fee, int outputs = 1)
    {
        CMutableTransaction mtx;
        mtx.version = 2;
        // This sequence number signals replaceability and, having its top bit set, imposes no
        // relative lock time.
        mtx.vin.emplace_back(in, CScript{}, 0xfffffffd);
        // Integer division may leave a remainder, which the last output absorbs so that the fee is
        // exact. With 100,000 in, a fee of 1,000 and 7 outputs, six get 14,142 and the last gets
        // 14,148. `outputs` must be at least 1.
        const CAmount part{(value - fee) / outputs};
        for (int i = 0; i < outputs; ++i) mtx.vout.emplace_back(i + 1 == outputs ? value - fee - part * (outputs - 1) : part, spk);
        // Signing follows the outputs because the signature covers them. It also covers the spent
        // amount, so `value` must equal that of the coin or the transaction is invalid.
        SignKeyHashWitnessInputs(mtx, {CTxOut{value, spk}}, key);
        return MakeTransactionRef(std::move(mtx));
    }

    /** Local broadcast, relayed, as an RPC call makes it. */
    void Broadcast(const CTransactionRef& tx)
    {
        std::string err;
        // A maximum fee of 0 switches the fee cap off, which lets tests pay a large share of the
        // value as fee. Success means accepted to the pool and queued for the peers that are
        // ready; nothing is sent until their next pass.
        ASSERT_EQ(node::BroadcastTransaction(node, tx, err, CAmount{0}, /*relay=*/true, /*wait_callback=*/false, {}),
                  node::TransactionError::SUCCESS)
            << err;
    }
    /** A fresh transaction of the key in the pool and queued for relay. */
    CTransactionRef BroadcastNew(CAmount fee = 1'000)
    {
        // One input and one output come to about 110 virtual bytes, so the default fee of 1,000 is
        // roughly 9,000 per 1,000 virtual bytes, well over the pool's minimum.
        const CTransactionRef tx{Spend(Seed(100'000), 100'000, fee)};
        Broadcast(tx);
        return tx;
    }
};

// The payload of a "getdata": a count followed by the items, the same layout that Items reads back
// from "inv" and "notfound".
DataStream TxRelayGetData(const std::vector<CInv>& items)
{
    DataStream s;
    s << items;
    return s;
}

// The exact bytes expected in a "tx" message. A request by plain txid is answered without witness
// data, so the two forms differ for the signed transactions used here.
std::vector<unsigned char> TxRelayWire(const CTransaction& tx, bool witness)
{
    DataStream s;
    if (witness) {
        s << TX_WITH_WITNESS(tx);
    } else {
        s << TX_NO_WITNESS(tx);
    }
    const auto bytes{std::span{s}};
    return {reinterpret_cast<const unsigned char*>(bytes.data()), reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()};
}

// The item by which a peer that sent "wtxidrelay" hears of the transaction; other peers get the
// TxRelayTx form below.
CInv TxRelayWtx(const CTransactionRef& tx) { return CInv{INV_WTX, tx->GetWitnessHash().ToUint256()}; }
CInv TxRelayTx(const CTransactionRef& tx) { return CInv{INV_TX, tx->GetHash().ToUint256()}; }

TEST(TxRelaySend, TransactionAcceptedDuringTheHandshakeIsNeverAnnounced)
{
    TxRelayNode n;
    CNode& ready{n.Add()};
    // Nothing is queued for a peer before its first announcement pass. This Send gives `ready`
    // that pass; `early` has had none when the transaction arrives, so only `ready` gets it.
    n.Send(ready);
    TxRelayNode::PeerSetup handshaking;
    handshaking.verack = false;
    CNode& early{n.Add(handshaking)};

    const CTransactionRef before{n.BroadcastNew()};
    EXPECT_TRUE(n.State(early).pending.empty());
    n.Receive(early, "verack");
    ASSERT_TRUE(early.m_successfully_connected);
    // Makes both peers due, so the empty result for `early` comes from its empty queue and not
    // from waiting, with `ready` as the control.
    n.Advance(600);
    n.Send(early);
    n.Send(ready);
    EXPECT_TRUE(TxRelayNode::Items(early, "inv").empty());
    EXPECT_EQ(TxRelayNode::Items(ready, "inv"), std::vector<CInv>{TxRelayWtx(before)});

    // Past its first pass the peer gets what is accepted later, but never the earlier one.
    TxRelayNode::Clear();
    const CTransactionRef after{n.BroadcastNew()};
    n.Advance(600);
    n.Send(early);
    EXPECT_EQ(TxRelayNode::Items(early, "inv"), std::vector<CInv>{TxRelayWtx(after)});
}

TEST(TxRelaySend, AnnouncementsFollowThePeerModeWithParentsFirst)
{
    TxRelayNode n;
    CNode& by_wtxid{n.Add()};
    TxRelayNode::PeerSetup txid_spec;
    txid_spec.wtxid = false;
    CNode& by_txid{n.Add(txid_spec)};
    n.Send(by_wtxid);
    n.Send(by_txid);

    // The child pays far more, but has an ancestor in the pool: its parent goes first.
    const CTransactionRef parent{n.Spend(n.Seed(100'000), 100'000, 1'000, 2)};
    n.Broadcast(parent);
    // The parent's 99,000 is split into two outputs of 49,500, and the child spends the first,
    // keeping 29,500. The parent has to be in the pool already or the child's input would not be
    // found.
    const CTransactionRef child{n.Spend(COutPoint{parent->GetHash(), 0}, parent->vout[0].nValue, 20'000)};
    n.Broadcast(child);
    TxRelayNode::Clear();
    n.Advance(600);
    n.Send(by_wtxid);
    n.Send(by_txid);
    EXPECT_EQ(TxRelayNode::Items(by_wtxid, "inv"), (std::vector<CInv>{TxRelayWtx(parent), TxRelayWtx(child)}));
    EXPECT_EQ(TxRelayNode::Items(by_txid, "inv"), (std::vector<CInv>{TxRelayTx(parent), TxRelayTx(child)}));
    // Announced hashes are known to the peer and not queued again.
    EXPECT_EQ(n.State(by_wtxid, {parent->GetWitnessHash().ToUint256()}).known, std::vector<bool>{true});
    // Offers the parent a second time. The pass recorded its hash as known to the peer, and that
    // is what keeps it out of the queue.
    n.Peerman().QueueTxForRelay(parent->GetHash(), parent->GetWitnessHash());
    EXPECT_TRUE(n.State(by_wtxid).pending.empty());
}

TEST(TxRelaySend, NobanPeersGetAPassOnEverySend)
{
    TxRelayNode n;
    TxRelayNode::PeerSetup noban_spec;
    noban_spec.perms = NetPermissionFlags::NoBan;
    CNode& noban{n.Add(noban_spec)};
    CNode& plain{n.Add()};
    n.Send(noban);
    n.Send(plain);

    // The clock stands still from here to the second pair of sends. The plain peer used up its due
    // pass before the broadcast and has to wait, while the noban peer is served at once.
    const CTransactionRef tx{n.BroadcastNew()};
    n.Send(noban);
    n.Send(plain);
    EXPECT_EQ(TxRelayNode::Items(noban, "inv"), std::vector<CInv>{TxRelayWtx(tx)});
    EXPECT_TRUE(TxRelayNode::Items(plain, "inv").empty());
    // Waiting does not lose the hash: it stays pending until a pass is due.
    EXPECT_EQ(n.State(plain).pending.size(), 1U);
    n.Advance(600);
    n.Send(plain);
    EXPECT_EQ(TxRelayNode::Items(plain, "inv"), std::vector<CInv>{TxRelayWtx(tx)});
}

TEST(TxRelaySend, InboundPeersOfOneNetworkKeyShareTheirPassTimes)
{
    TxRelayNode n;
    TxRelayNode::PeerSetup key_a;
    key_a.network_key = 0xa;
    TxRelayNode::PeerSetup key_b;
    key_b.network_key = 0xb;
    CNode& first{n.Add(key_a)};
    CNode& second{n.Add(key_a)};
    CNode& other{n.Add(key_b)};
    n.Send(first);
    n.Send(second);
    n.Send(other);
    // The clock does not move during the three sends, so the time shared by one network key cannot
    // expire between the first peer and the second.
    const auto next_first{n.State(first).next_inv_time};
    EXPECT_GT(next_first, std::chrono::microseconds{n.now * 1'000'000});
    EXPECT_EQ(n.State(second).next_inv_time, next_first);
    EXPECT_NE(n.State(other).next_inv_time, next_first);
}

TEST(TxRelaySend, PassLimitGrowsWithThePendingHashes)
{
    // The limit is 70 plus 5 for each full 1,000 pending, capped at 1,000. So 1,999 gives 70 + 5 =
    // 75, 186,000 gives 70 + 930 = 1,000, and 200,000 would give 1,070 and is cut back.
    const struct {
        size_t pending;
        size_t limit;
    } cases[]{{0, 70}, {999, 70}, {1'000, 75}, {1'999, 75}, {2'000, 80}, {186'000, 1'000}, {200'000, 1'000}};
    for (const auto& c : cases) EXPECT_EQ(PeerTxRelayTestAccess::PassLimit(c.pending), c.limit) << c.pending;

    // 1,999 pending, 80 of them in the pool: the hashes that are not in the pool come first and are
    // dropped, then 75 are announced and the rest wait.
    TxRelayNode n;
    CNode& peer{n.Add()};
    n.Send(peer);
    // Fees run from 1,000 to 8,900 in steps of 100 for transactions of the same shape, so fee
    // order is also fee rate order.
    for (int i = 0; i < 80; ++i) n.BroadcastNew(1'000 + 100 * i);
    // Queues 1,919 hashes that match no pool entry. Two counter bytes keep them distinct, which
    // the count of 1,999 below depends on.
    for (uint32_t i = 0; i < 1'999 - 80; ++i) {
        uint256 junk;
        junk.data()[0] = 0xee;
        junk.data()[1] = static_cast<uint8_t>(i);
        junk.data()[2] = static_cast<uint8_t>(i >> 8);
        n.Peerman().QueueTxForRelay(Txid::FromUint256(junk), Wtxid::FromUint256(junk));
    }
    ASSERT_EQ(n.State(peer).pending.size(), 1'999U);
    TxRelayNode::Clear();
    n.Advance(600);
    n.Send(peer);
    const std::vector<CInv> sent{TxRelayNode::Items(peer, "inv")};
    // The limit follows the queue length at the start of the pass, dropped hashes included: 1,999
    // gives 75, where the 80 real ones alone would give 70. Dropped hashes do not use up any of
    // the 75.
    EXPECT_EQ(sent.size(), 75U);
    EXPECT_EQ(n.State(peer).pending.size(), 5U);
    // The best-paying transactions go first.
    for (const CInv& inv : sent) {
        // The five left waiting are the cheapest, with fees 1,000 to 1,400, so the lowest
        // announced fee is that of the sixth, 1,500.
        EXPECT_GE(n.node.mempool->LookupInfo(GenTxid::Wtxid(inv.hash)).fee, 1'500);
    }
}

TEST(TxRelaySend, GetDataServesOnlyWhatWasAnnouncedOrIsInTheLatestBlock)
{
    TxRelayNode n;
    CNode& peer{n.Add()};
    n.Send(peer);
    // The order decides what may be served: this one is accepted before the pass below, `newer`
    // after it. The peer may fetch pool transactions that were accepted before its last pass.
    const CTransactionRef announced{n.BroadcastNew()};
    n.Advance(600);
    n.Send(peer);
    ASSERT_EQ(TxRelayNode::Items(peer, "inv").size(), 1U);
    // In the pool, but accepted after the last pass to this peer.
    const CTransactionRef newer{n.BroadcastNew()};
    // Never in the pool, but in the most recent block.
    const CTransactionRef in_block{n.Spend(n.Seed(100'000), 100'000, 1'000)};
    {
        auto block{std::make_shared<CBlock>()};
        CMutableTransaction coinbase;
        coinbase.vin.emplace_back(COutPoint{}, CScript() << std::vector<unsigned char>{0xc9, 0x00} << OP_0);
        coinbase.vout.emplace_back(0, n.spk);
        // The block goes directly to the peer manager and is not connected to the chain.
        // `in_block` is never broadcast, so the block is the one place it can be served from.
        block->vtx = {MakeTransactionRef(std::move(coinbase)), in_block};
        const CBlockIndex* tip{WITH_LOCK(::cs_main, return n.chainstate->m_chain.Tip())};
        PeerManagerTestAccess::NewPoWValidBlock(n.Peerman(), tip, block);
    }

    const struct {
        const char* name;
        CInv item;
        const char* reply;  // "tx" or "notfound"
        CTransactionRef tx;
        bool witness;
    } cases[]{
        {"announced, by wtxid", TxRelayWtx(announced), "tx", announced, true},
        {"announced, by txid", TxRelayTx(announced), "tx", announced, false},
        {"announced, by txid with witness", CInv{INV_WITNESS_TX, announced->GetHash().ToUint256()}, "tx", announced, true},
        {"too new for the peer", TxRelayWtx(newer), "notfound", nullptr, false},
        {"latest block, by wtxid", TxRelayWtx(in_block), "tx", in_block, true},
        {"latest block, by txid", TxRelayTx(in_block), "tx", in_block, false},
    };
    for (const auto& c : cases) {
        TxRelayNode::Clear();
        // One request per case on a cleared capture, so the replies counted below belong to this
        // item alone.
        n.Receive(peer, "getdata", TxRelayGetData({c.item}));
        const auto txs{TxRelayNode::Sent(peer, "tx")};
        const auto not_found{TxRelayNode::Items(peer, "notfound")};
        // Converted to a string because comparing two character pointers would compare addresses,
        // not text.
        if (std::string{c.reply} == "tx") {
            ASSERT_EQ(txs.size(), 1U) << c.name;
            EXPECT_EQ(txs[0].data, TxRelayWire(*c.tx, c.witness)) << c.name;
            EXPECT_TRUE(not_found.empty()) << c.name;
        } else {
            EXPECT_TRUE(txs.empty()) << c.name;
            // The refusal repeats the requested item unchanged, type and hash, so the peer can
            // match it to its request.
            EXPECT_EQ(not_found, std::vector<CInv>{c.item}) << c.name;
        }
    }
    // Several items: the transactions in order, the missing ones in one "notfound" in request order.
    TxRelayNode::Clear();
    const CInv unknown{INV_WTX, uint256::ONE};
    n.Receive(peer, "getdata", TxRelayGetData({unknown, TxRelayWtx(announced), TxRelayWtx(newer)}));
    EXPECT_EQ(TxRelayNode::Sent(peer, "tx").size(), 1U);
    EXPECT_EQ(TxRelayNode::Items(peer, "notfound"), (std::vector<CInv>{unknown, TxRelayWtx(newer)}));

    // After the next pass the newer one is served too.
    n.Advance(600);
    n.Send(peer);
    TxRelayNode::Clear();
    n.Receive(peer, "getdata", TxRelayGetData({TxRelayWtx(newer)}));
    EXPECT_EQ(TxRelayNode::Sent(peer, "tx").size(), 1U);
}

TEST(TxRelaySend, PeersOutsideTransactionRelayGetNoAnswer)
{
    TxRelayNode n;
    CNode& relaying{n.Add()};
    TxRelayNode::PeerSetup silent_spec;
    // The peer asks in its "version" for no transaction relay, and the node then keeps no relay
    // state for it, as the `has_relay` check confirms.
    silent_spec.relay = false;
    CNode& silent{n.Add(silent_spec)};
    n.Send(relaying);
    n.Send(silent);
    ASSERT_FALSE(n.State(silent).has_relay);
    const CTransactionRef tx{n.BroadcastNew()};
    n.Advance(600);
    n.Send(relaying);
    n.Send(silent);
    EXPECT_TRUE(TxRelayNode::Items(silent, "inv").empty());
    // One item a relaying peer would be served and one it would be refused. Neither a "tx" nor a
    // "notfound" comes back, so the whole request is passed over.
    n.Receive(silent, "getdata", TxRelayGetData({TxRelayWtx(tx), CInv{INV_WTX, uint256::ONE}}));
    EXPECT_TRUE(TxRelayNode::Sent(silent, "tx").empty());
    EXPECT_TRUE(TxRelayNode::Sent(silent, "notfound").empty());
}

TEST(TxRelaySend, ReceivedFeeFilterIsKeptWithinTheMoneyRange)
{
    TxRelayNode n;
    CNode& peer{n.Add()};
    GetLogger().EnableCategory(VLog::NET);
    // The rows run in order against one peer and each builds on the one before. A rejected value
    // leaves the stored rate alone: -1 keeps the 1,000 of the first row, and MAX_MONEY + 1 keeps
    // MAX_MONEY, which is itself still in range.
    const struct {
        int64_t value;
        CAmount stored;
        bool logged;
    } cases[]{
        {1'000, 1'000, true},
        {-1, 1'000, false},
        {std::numeric_limits<int64_t>::min(), 1'000, false},
        {0, 0, true},
        {MAX_MONEY, MAX_MONEY, true},
        {MAX_MONEY + 1, MAX_MONEY, false},
        {std::numeric_limits<int64_t>::max(), MAX_MONEY, false},
    };
    for (const auto& c : cases) {
        // A new capture for each row, so a log line from an accepted value cannot satisfy the
        // check of a later one.
        LogCapture log;
        DataStream s;
        s << c.value;
        n.Receive(peer, "feefilter", std::move(s));
        EXPECT_EQ(n.State(peer).peer_feerate, c.stored) << c.value;
        if (c.logged) {
            EXPECT_TRUE(log.Contains(strprintf("received: feefilter of %s from peer=%d", CFeeRate{c.value}.ToString(), peer.GetId())))
                << c.value;
        }
        // The words "feefilter of" single out the line for an accepted filter from the general
        // line logged for any received message.
        EXPECT_EQ(log.Contains("received: feefilter of "), c.logged) << c.value;
    }
    GetLogger().DisableCategory(VLog::NET);
}

TEST(TxRelaySend, AnnouncementsRespectThePeerFeeFilter)
{
    TxRelayNode n;
    CNode& choosy{n.Add()};
    CNode& modest{n.Add()};
    CNode& maximal{n.Add()};
    n.Send(choosy);
    n.Send(modest);
    n.Send(maximal);
    // The filters arrive after the transaction has been queued, so this also shows that the filter
    // is applied when the pass is made and not when the hash is queued.
    const auto filter = [&n](CNode& peer, CAmount value) {
        DataStream s;
        s << value;
        n.Receive(peer, "feefilter", std::move(s));
    };
    // About 9,000 per 1,000 virtual bytes.
    const CTransactionRef tx{n.BroadcastNew(1'000)};
    filter(choosy, 20'000);
    filter(modest, 1'000);
    // The largest rate times the size overflows nothing: it only filters.
    filter(maximal, MAX_MONEY);
    n.Advance(600);
    n.Send(choosy);
    n.Send(modest);
    n.Send(maximal);
    EXPECT_TRUE(TxRelayNode::Items(choosy, "inv").empty());
    EXPECT_EQ(TxRelayNode::Items(modest, "inv"), std::vector<CInv>{TxRelayWtx(tx)});
    EXPECT_TRUE(TxRelayNode::Items(maximal, "inv").empty());
    // A filtered hash leaves the queue.
    EXPECT_TRUE(n.State(choosy).pending.empty());
}

TEST(TxRelaySend, FeeFilterIsTheMaximumDuringInitialDownloadThenTheRealOne)
{
    TxRelayNode n{/*leave_ibd=*/false};
    ASSERT_TRUE(n.node.chainman->IsInitialBlockDownload());
    CNode& peer{n.Add()};
    n.Send(peer);
    const std::vector<CAmount> during{TxRelayNode::FeeFilters(peer)};
    ASSERT_EQ(during.size(), 1U);
    // The money-range maximum, quantized: the largest step of the quantizer, far above any real rate.
    EXPECT_GE(during[0], 1'000'000);
    EXPECT_EQ(n.State(peer).feefilter_sent, during[0]);

    // No time passes: the next send step after the download ends brings the real filter.
    n.LeaveIbd();
    ASSERT_FALSE(n.node.chainman->IsInitialBlockDownload());
    TxRelayNode::Clear();
    // The clock has not moved since the first filter, and the last check of this test shows that a
    // repeat is normally held back. So it is the end of the download that makes this one due.
    n.Send(peer);
    const std::vector<CAmount> after{TxRelayNode::FeeFilters(peer)};
    ASSERT_EQ(after.size(), 1U);
    // An empty pool's minimum is raised to the minimum relay fee rate.
    EXPECT_EQ(after[0], 1'000);
    // Not due again until the interval has passed.
    TxRelayNode::Clear();
    n.Send(peer);
    EXPECT_TRUE(TxRelayNode::FeeFilters(peer).empty());
    EXPECT_GT(n.State(peer).next_feefilter_time, std::chrono::microseconds{n.now * 1'000'000});
}

TEST(TxRelaySend, FeeFilterIsNotSentWhereItHasNoUse)
{
    // Declared before the node so that it is destroyed after it.
    ForcedSettings settings;
    TxRelayNode n;
    TxRelayNode::PeerSetup old_spec;
    // One below 70013, the first protocol version that knows "feefilter". "wtxidrelay" needs a
    // later version still, so it is left out too.
    old_spec.version = 70012;
    old_spec.wtxid = false;
    CNode& old_peer{n.Add(old_spec)};
    TxRelayNode::PeerSetup force_spec;
    force_spec.perms = NetPermissionFlags::ForceRelay;
    CNode& forcerelay{n.Add(force_spec)};
    CNode& plain{n.Add()};
    n.Send(old_peer);
    n.Send(forcerelay);
    EXPECT_TRUE(TxRelayNode::FeeFilters(old_peer).empty());
    EXPECT_TRUE(TxRelayNode::FeeFilters(forcerelay).empty());
    settings.Force("-feefilter", false);
    // The setting is read at each send step. While it is off nothing goes out and the filter stays
    // due, so the same peer gets it in the next Send once the setting is cleared.
    n.Send(plain);
    EXPECT_TRUE(TxRelayNode::FeeFilters(plain).empty());
    settings.Clear();
    n.Send(plain);
    EXPECT_EQ(TxRelayNode::FeeFilters(plain), std::vector<CAmount>{1'000});
}

TEST(TxRelaySend, MempoolRequestIsAnsweredOnlyWhereAllowed)
{
    const ServiceFlags plain_services{ServiceFlags(NODE_NETWORK | NODE_WITNESS)};
    const ServiceFlags bloom_services{ServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_BLOOM)};
    // A request is granted to a peer with the mempool permission, or to anyone if bloom service is
    // offered and the upload target is not reached. A refused peer is disconnected unless it has
    // noban, in which case the request is just ignored.
    const struct {
        const char* name;
        ServiceFlags ours;
        NetPermissionFlags perms;
        uint64_t upload_target;
        bool disconnect;
        bool answered;
    } cases[]{
        {"bloom offered", bloom_services, NetPermissionFlags::None, 0, false, true},
        {"mempool permission", plain_services, NetPermissionFlags::Mempool, 0, false, true},
        {"neither", plain_services, NetPermissionFlags::None, 0, true, false},
        {"neither, noban", plain_services, NetPermissionFlags::NoBan, 0, false, false},
        {"over the upload target", bloom_services, NetPermissionFlags::None, 1, true, false},
        {"over the upload target, noban", bloom_services, NetPermissionFlags::NoBan, 1, false, false},
        {"over the upload target, mempool permission", bloom_services, NetPermissionFlags::Mempool, 1, false, true},
    };
    // One node per upload target; each case is a fresh peer of it.
    for (const uint64_t upload_target : {uint64_t{0}, uint64_t{1}}) {
        TxRelayNode n{true, upload_target};
        // Puts the node 1,000 bytes past its target of 1. With a target of 0 there is no limit to
        // exceed.
        if (upload_target != 0) n.node.connman->RecordBytesSent(upload_target + 1'000);
        // Both transactions enter the pool before any peer of this node exists, so an announcement
        // below can come only from the "mempool" request.
        const CTransactionRef cheap{n.BroadcastNew(1'000)};
        const CTransactionRef dear{n.BroadcastNew(5'000)};
        for (const auto& c : cases) {
            if (c.upload_target != upload_target) continue;
            TxRelayNode::PeerSetup setup;
            setup.our_services = c.ours;
            setup.perms = c.perms;
            CNode& peer{n.Add(setup)};
            GetLogger().EnableCategory(VLog::NET);
            LogCapture log;
            n.Receive(peer, "mempool");
            GetLogger().DisableCategory(VLog::NET);
            EXPECT_EQ(peer.m_disconnect, c.disconnect) << c.name;
            // The text is the common start of the refusal messages, and a noban peer that is
            // refused without being disconnected does not produce it.
            EXPECT_EQ(log.Contains("mempool request with"), c.disconnect) << c.name;
            EXPECT_EQ(n.State(peer).mempool_asked, c.answered) << c.name;
            // A disconnected peer has no further pass to check.
            if (c.disconnect) continue;
            // The answer goes out at the first pass, best first, and was never queued before.
            n.Send(peer);
            // A new peer's first pass is due at once, so no clock change is needed. The fee of
            // 5,000 puts `dear` before `cheap`.
            const std::vector<CInv> expected{TxRelayWtx(dear), TxRelayWtx(cheap)};
            EXPECT_EQ(TxRelayNode::Items(peer, "inv"), c.answered ? expected : std::vector<CInv>{}) << c.name;
            // The request is used up by the pass that answers it, so one "mempool" message brings
            // one answer.
            EXPECT_FALSE(n.State(peer).mempool_asked) << c.name;
        }
    }
}

TEST(TxRelaySend, MempoolAnswerAppliesThePeerFeeFilter)
{
    TxRelayNode n;
    const CTransactionRef cheap{n.BroadcastNew(1'000)};
    const CTransactionRef dear{n.BroadcastNew(20'000)};
    TxRelayNode::PeerSetup setup;
    setup.our_services = ServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_BLOOM);
    CNode& peer{n.Add(setup)};
    DataStream s;
    // Lies between the two rates: at about 110 virtual bytes, fees of 1,000 and 20,000 come to
    // roughly 9,000 and 180,000 per 1,000 virtual bytes.
    s << CAmount{50'000};
    n.Receive(peer, "feefilter", std::move(s));
    n.Receive(peer, "mempool");
    n.Send(peer);
    EXPECT_EQ(TxRelayNode::Items(peer, "inv"), std::vector<CInv>{TxRelayWtx(dear)});
    // The filtered transaction is not recorded as known, so the peer is not taken to have
    // something it was never told about.
    EXPECT_EQ(n.State(peer, {dear->GetWitnessHash().ToUint256(), cheap->GetWitnessHash().ToUint256()}).known,
              (std::vector<bool>{true, false}));
}

TEST(TxRelaySend, UnbroadcastRetryAnnouncesUntilAPeerFetchesTheTransaction)
{
    TxRelayNode n;
    CScheduler scheduler;  // never started: the retry's next run only waits in its queue
    // Accepted while no peer is connected: nobody gets it queued.
    const CTransactionRef tx{n.BroadcastNew()};
    // A local broadcast marks the transaction as unbroadcast, and the retry goes through these
    // marks.
    ASSERT_TRUE(n.node.mempool->UnbroadcastCopy().contains(tx->GetHash()));
    CNode& first{n.Add()};
    n.Send(first);
    EXPECT_TRUE(n.State(first).pending.empty());

    PeerTxRelayTestAccess::RetryUnbroadcastTxs(n.Peerman(), scheduler);
    EXPECT_EQ(n.State(first).pending, std::vector<uint256>{tx->GetWitnessHash().ToUint256()});
    n.Advance(600);
    n.Send(first);
    EXPECT_EQ(TxRelayNode::Items(first, "inv"), std::vector<CInv>{TxRelayWtx(tx)});

    // Still unfetched: a retry reaches a peer connected since, not the one that has it.
    CNode& second{n.Add()};
    // As everywhere here, the new peer needs its first pass before anything can be queued for it,
    // so the retry comes after this Send.
    n.Send(second);
    PeerTxRelayTestAccess::RetryUnbroadcastTxs(n.Peerman(), scheduler);
    EXPECT_TRUE(n.State(first).pending.empty());
    EXPECT_EQ(n.State(second).pending.size(), 1U);

    // A peer fetches it: the mark goes, and later retries reach nobody.
    n.Receive(first, "getdata", TxRelayGetData({TxRelayWtx(tx)}));
    ASSERT_EQ(TxRelayNode::Sent(first, "tx").size(), 1U);
    EXPECT_FALSE(n.node.mempool->UnbroadcastCopy().contains(tx->GetHash()));
    CNode& third{n.Add()};
    n.Send(third);
    PeerTxRelayTestAccess::RetryUnbroadcastTxs(n.Peerman(), scheduler);
    EXPECT_TRUE(n.State(third).pending.empty());

    // A marked transaction that leaves the pool loses its mark and is never queued again.
    const CTransactionRef gone{n.BroadcastNew()};
    ASSERT_TRUE(n.node.mempool->UnbroadcastCopy().contains(gone->GetHash()));
    n.Advance(600);
    // Announces `gone` to a peer that does not fetch it, so the mark is still set when the
    // transaction is removed.
    n.Send(third);
    n.node.mempool->removeRecursive(*gone, MemPoolRemovalReason::Expiry);
    // Empty altogether: the first transaction lost its mark when it was fetched, this one when it
    // left the pool.
    EXPECT_TRUE(n.node.mempool->UnbroadcastCopy().empty());
    CNode& fourth{n.Add()};
    n.Send(fourth);
    PeerTxRelayTestAccess::RetryUnbroadcastTxs(n.Peerman(), scheduler);
    EXPECT_TRUE(n.State(fourth).pending.empty());
}

} // namespace net_processing_txrelay_tests
