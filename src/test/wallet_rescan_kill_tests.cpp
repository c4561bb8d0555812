// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// A process killed while a wallet rescans (the rescan of importdescriptors, rescanblockchain): once
// the node is up again and the wallet loaded, its history is whole. Children are killed at the named
// steps of the scan and at moments after the call started; each works on a fresh copy of one chain.

#include <wallet/rpc/wallet.h>

#include <consensus/consensus.h>
#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/keyhash_spend.h>
#include <test/util/killed_child.h>
#include <test/util/tempdir.h>
#include <test/util/wallet.h>
#include <test/util/wallet_rpc_caller.h>
#include <tinyformat.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace wallet_rescan_kill_tests {
namespace {

using wallet::CWallet;

//! Coinbases paying the key; the first SPENDS of them are spent once mature, one block each.
constexpr int PAID_BLOCKS{COINBASE_MATURITY + 10};
constexpr int SPENDS{40};
//! Where the children stop for "progress": the first progress saved at or above this height.
constexpr int PROGRESS_STOP_HEIGHT{PAID_BLOCKS / 2};

CKey Key()
{
    CKey key;
    key.SetSecret(std::vector<unsigned char>(32, 0x6b), true);
    return key;
}
CScript KeyScript()
{
    const CKeyID id{Key().GetPubKey().GetID()};
    return CScript() << OP_0 << std::vector<unsigned char>(id.begin(), id.end());
}

/** importdescriptors' argument: the key's witness key-hash descriptor at the timestamp. */
UniValue ImportParams(UniValue timestamp)
{
    UniValue request{UniValue::VOBJ};
    request.pushKV("desc", AppendDescriptorChecksum("wpkh(" + EncodeSecret(Key()) + ")"));
    request.pushKV("timestamp", std::move(timestamp));
    UniValue requests{UniValue::VARR};
    requests.push_back(std::move(request));
    return WalletRpcCaller::Params({std::move(requests)});
}

std::set<Txid> Txids(const CWallet& wallet)
{
    std::set<Txid> txids;
    LOCK(wallet.cs_wallet);
    for (const auto& [txid, wtx] : wallet.mapWallet) txids.insert(txid);
    return txids;
}

/** A wallet command table over the node kept in dir ("node"), its wallets beside the chain. */
WalletTestNode::Options NodeIn(const fs::path& dir)
{
    return WalletTestNode::Options{.datadir = dir / "node"};
}

/** What a wallet holds of the chain: its transactions and getbalances' "mine". */
struct ChainWallet {
    std::set<Txid> txids;
    std::string balances;
};

/**
 * The chain every run copies, under dir: coinbases paying the key, then spends of them, each paying
 * the key again and elsewhere. Wallets: "ref" found it all by a scan from the start (what it holds
 * goes to ref); "w" is blank (a child imports the key); "r" holds the key but none of its history,
 * taken out again after its import (a child runs rescanblockchain).
 */

void MakeChain(const fs::path& dir, ChainWallet& ref)
{
    WalletRpcCaller fixture{0, NodeIn(dir)};
    WalletTestNode& node{fixture.node};
    ASSERT_TRUE(node.Mine(PAID_BLOCKS, KeyScript()));
    for (int i = 0; i < SPENDS; ++i) {
        const CTransactionRef coinbase{node.ReadBlock(*node.At(1 + i)).vtx[0]};
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{coinbase->GetHash(), 0});
        mtx.vout.emplace_back(coinbase->vout[0].nValue / 2, KeyScript());
        mtx.vout.emplace_back(coinbase->vout[0].nValue / 4, WalletTestForeignScript(0x31));
        SignKeyHashWitnessInputs(mtx, {coinbase->vout[0]}, Key());
        // Through the pool and the mining interface: blocks of the test miner run ahead of the clock.
        ASSERT_TRUE(node.AddToMempool(MakeTransactionRef(std::move(mtx))));
        ASSERT_TRUE(node.Mine(1, WalletTestForeignScript(0x32)));
    }
    node.SyncNotifications();
    const uint64_t blank{wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET};
    for (const char* name : {"ref", "w", "r"}) ASSERT_TRUE(fixture.CreateNew(name, blank)) << fixture.error.original;
    ASSERT_EQ(fixture.CallWallet("ref", "importdescriptors", ImportParams(0)).write(), R"([{"success":true}])");
    ASSERT_EQ(fixture.CallWallet("r", "importdescriptors", ImportParams(0)).write(), R"([{"success":true}])");
    // A history lost: every transaction taken out of "r" again.
    const std::shared_ptr<CWallet> r{wallet::GetWallet(fixture.context, "r")};
    ASSERT_TRUE(r);
    const std::set<Txid> found{Txids(*r)};
    ASSERT_TRUE(r->RemoveTxs(std::vector<Txid>(found.begin(), found.end())));
    ASSERT_EQ(fixture.CallWallet("ref", "getwalletinfo")["txcount"].getInt<int>(), PAID_BLOCKS + SPENDS);
    ASSERT_EQ(fixture.CallWallet("r", "getwalletinfo")["txcount"].getInt<int>(), 0);
    ref.txids = Txids(*Assert(wallet::GetWallet(fixture.context, "ref")));
    ref.balances = fixture.CallWallet("ref", "getbalances")["mine"].write();
    node.Flush();
}

[[noreturn]] void HoldForKill()
{
    while (true) pause();
}

/**
 * args: the run's directory, the wallet ("w": importdescriptors of the key from 0; "r":
 * rescanblockchain) and where to stop: "recorded", "progress" or "scanned" (report 1 there and wait),
 * or "start" (report 1 before the call, 2 once the scan's range is owed, 3 after the call).
 */
void RescanInChild(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 3) _exit(2);
    const std::string& name{args[1]};
    const std::string& stop{args[2]};
    WalletRpcCaller fixture{0, NodeIn(fs::u8path(args[0]))};
    if (!fixture.Load(name)) _exit(3);
    // For "progress", a steady clock that moves a minute per block: the scan saves its progress after
    // each. Otherwise no progress is saved in so short a scan, and what was owed stays until the end.
    std::chrono::milliseconds steady{std::chrono::hours{1}};
    if (stop == "progress") MockSteadyClock::SetMockTime(steady);
    wallet::SetRescanTestHook([&](wallet::RescanTestPoint point, int height) {
        using P = wallet::RescanTestPoint;
        if (stop == "progress" && point == P::BLOCK_SCANNED) MockSteadyClock::SetMockTime(steady += std::chrono::seconds{61});
        if (stop == "start" && point == P::RECORDED) report(2);
        const bool here{(stop == "recorded" && point == P::RECORDED) ||
                        (stop == "progress" && point == P::PROGRESS_SAVED && height >= PROGRESS_STOP_HEIGHT) ||
                        (stop == "scanned" && point == P::SCANNED)};
        if (!here) return;
        report(1);
        HoldForKill();
    });
    if (stop == "start") report(1);
    if (name == "w") {
        if (fixture.CallWallet(name, "importdescriptors", ImportParams(0)).write() != R"([{"success":true}])") _exit(4);
    } else if (fixture.WalletError(name, "rescanblockchain").first != 0) {
        _exit(5);
    }
    report(3);
    HoldForKill();
}
const ChildPartRegistration RESCAN_CHILD{"WalletRescanKill.Rescan", &RescanInChild};

/** The chain made once for every test of the suite; each run copies it. */
class RescanKillTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<::TempDir>("tw_rescan_kill");
        MakeChain(s_dir->path() / "chain", s_ref);
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    void SetUp() override { ASSERT_TRUE(fs::exists(s_dir->path() / "chain" / "node")) << "the chain could not be made"; }

    /** A fresh copy of the chain and its wallets, for one run. */
    fs::path CopyChain()
    {
        const fs::path run{s_dir->path() / strprintf("run%d", s_runs++)};
        fs::copy(s_dir->path() / "chain", run, fs::copy_options::recursive);
        return run;
    }

    /**
     * Kills a child that rescans wallet name at each named step (where its owed rescan must be
     * stored) and at moments after its call started, then loads the wallet in a node over what the
     * child left: it holds what "ref" holds, with the same balances, and owes nothing any more. Only
     * a child killed before its scan's range was owed may leave the wallet as it was made, without
     * any transaction (a rescanblockchain that never began; nothing imported yet).
     */
    void KillAndLoad(const std::string& name)
    {
        struct Run {
            std::string stop;
            int delay_us;
        };
        std::vector<Run> runs{{"recorded", 0}, {"progress", 0}, {"scanned", 0}};
        for (const int delay : {3000, 100000}) runs.push_back({"start", delay});
        for (const Run& run : runs) {
            SCOPED_TRACE(run.stop + " " + std::to_string(run.delay_us));
            const fs::path dir{CopyChain()};
            const ChildCall call{.part = "WalletRescanKill.Rescan", .args = {fs::PathToString(dir), name, run.stop}};
            const KilledChild killed{RunAndKillChildOnReport(call, [](uint32_t r) { return r >= 1; }, std::chrono::microseconds{run.delay_us})};
            ASSERT_GE(killed.last_report, 1U) << "child status " << killed.status;
            if (run.stop != "start") {
                bilingual_str error;
                const auto db{OpenTestWalletDatabase(dir / "node" / "wallets" / name, /*create=*/false, error)};
                ASSERT_TRUE(db) << error.original;
                EXPECT_TRUE(ReadWalletRecord(*db, wallet::DBKeys::RESCAN_FROM)) << "nothing owed at a step the scan had not got through";
            }

            {
                WalletRpcCaller fixture{0, NodeIn(dir)};
                const std::shared_ptr<CWallet> loaded{fixture.Load(name)};
                ASSERT_TRUE(loaded) << fixture.error.original;
                const std::set<Txid> found{Txids(*loaded)};
                const bool imported{fixture.CallWallet(name, "listdescriptors")["descriptors"].size() == 1};
                if (run.stop != "start" || killed.last_report >= 2 || !found.empty() || (name == "w" && imported)) {
                    EXPECT_EQ(found, s_ref.txids);
                    EXPECT_EQ(fixture.CallWallet(name, "getbalances")["mine"].write(), s_ref.balances);
                }
                EXPECT_FALSE(ReadWalletRecord(loaded->GetDatabase(), wallet::DBKeys::RESCAN_FROM));
                EXPECT_FALSE(fixture.CallWallet(name, "getwalletinfo").exists("incomplete_history"));
            }
            fs::remove_all(dir);
        }
    }

    static std::unique_ptr<::TempDir> s_dir;
    static int s_runs;
    static ChainWallet s_ref;
};
std::unique_ptr<::TempDir> RescanKillTest::s_dir;
int RescanKillTest::s_runs{0};
ChainWallet RescanKillTest::s_ref;

TEST_F(RescanKillTest, ImportdescriptorsKilledWhileItRescans)
{
    KillAndLoad("w");
}

TEST_F(RescanKillTest, RescanblockchainKilledWhileItScans)
{
    KillAndLoad("r");
}

} // namespace
} // namespace wallet_rescan_kill_tests
