// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// A process killed while a wallet imports or rescans (importdescriptors and the other imports,
// rescanblockchain): once the node is up again and the wallet loaded, its history is whole, and an
// import cut short can simply be repeated. Children are killed at the named steps of the scan, at the
// writes of each imported descriptor and at moments after the call started; each works on a fresh copy
// of one chain.

#include <wallet/rpc/wallet.h>

#include <consensus/consensus.h>
#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <sync.h>
#include <test/util/keyhash_spend.h>
#include <test/util/legacy_rpc_wallet.h>
#include <test/util/killed_child.h>
#include <test/util/tempdir.h>
#include <test/util/wallet.h>
#include <test/util/wallet_rpc_caller.h>
#include <test/util/walletdb.h>
#include <tinyformat.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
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

/** A fixed master key for the six descriptors of the import that is cut short. */
CExtKey Master()
{
    CExtKey master;
    master.FromSeed(std::vector<std::byte>(32, std::byte{0x6c}));
    return master;
}

/** The six descriptors (with private keys) of the import that is cut short: the key's own and five
 *  ranged ones of the master key, active, receiving and change, key-hash witness and ML-DSA. */
struct SixDescriptor {
    std::string text;
    bool internal;
};
std::vector<SixDescriptor> SixDescriptors()
{
    const std::string xprv{EncodeExtendedKey(Master())};
    return {{"wpkh(" + EncodeSecret(Key()) + ")", false},
            {"wpkh(" + xprv + "/84h/1h/0h/0/*)", false},
            {"wpkh(" + xprv + "/84h/1h/0h/1/*)", true},
            {"mldsa(" + xprv + "/44h/1h/0h/0/*)", false},
            {"mldsa87(" + xprv + "/87h/1h/0h/0/*)", false},
            {"mldsa87(" + xprv + "/87h/1h/0h/1/*)", true}};
}

std::unique_ptr<Descriptor> ParseSix(const std::string& text, FlatSigningProvider& keys)
{
    std::string error;
    std::vector<std::unique_ptr<Descriptor>> parsed{ParseDescriptor(text, keys, error, /*require_checksum=*/false)};
    return parsed.empty() ? nullptr : std::move(parsed.front());
}

/** importdescriptors' argument for the six, from the start of the chain; the ranged ones active. */
UniValue SixParams()
{
    UniValue requests{UniValue::VARR};
    for (const SixDescriptor& d : SixDescriptors()) {
        UniValue request{UniValue::VOBJ};
        request.pushKV("desc", AppendDescriptorChecksum(d.text));
        request.pushKV("timestamp", 0);
        if (d.text.find("/*") != std::string::npos) {
            request.pushKV("active", true);
            request.pushKV("internal", d.internal);
            request.pushKV("range", 2);
        }
        requests.push_back(std::move(request));
    }
    return WalletRpcCaller::Params({std::move(requests)});
}
constexpr const char* SIX_SUCCEEDED{R"([{"success":true},{"success":true},{"success":true},{"success":true},{"success":true},{"success":true}])"};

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

/**
 * A short chain for the imports cut short: a coinbase paying the key, then one paying each of the other
 * five of the six descriptors. Wallets: "ref6" imported the six without interruption (what it holds
 * goes to ref6); "w6" is blank (a child imports the six); "w" is blank, "da" a blank watch-only
 * descriptor wallet and "l" a legacy wallet (children import the key or its address there). The
 * key's dump file is "dump.txt" beside the node.
 */
void MakeImportChain(const fs::path& dir, ChainWallet& ref6)
{
    WalletRpcCaller fixture{0, NodeIn(dir)};
    WalletTestNode& node{fixture.node};
    ASSERT_TRUE(node.Mine(1, KeyScript()));
    const std::vector<SixDescriptor> six{SixDescriptors()};
    for (size_t i = 1; i < six.size(); ++i) {
        FlatSigningProvider keys;
        const std::unique_ptr<Descriptor> parsed{ParseSix(six[i].text, keys)};
        ASSERT_TRUE(parsed);
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        ASSERT_TRUE(parsed->Expand(1, keys, scripts, out));
        ASSERT_TRUE(node.Mine(1, scripts.front()));
    }
    node.SyncNotifications();
    const uint64_t blank{wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET};
    for (const char* name : {"ref6", "w6", "w"}) ASSERT_TRUE(fixture.CreateNew(name, blank)) << fixture.error.original;
    ASSERT_TRUE(fixture.CreateNew("da", blank | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS)) << fixture.error.original;
    // With a seed of its own: a legacy store without keys or flags is no wallet to load.
    ASSERT_NO_THROW(AddLegacyRpcWallet(fixture, "l", GenerateRandomKey()));
    {
        std::ofstream file{dir / "dump.txt"};
        file << EncodeSecret(Key()) << " x label=\n" << HexStr(KeyScript()) << " 0\n";
    }
    ASSERT_EQ(fixture.CallWallet("ref6", "importdescriptors", SixParams()).write(), SIX_SUCCEEDED);
    ref6.txids = Txids(*Assert(wallet::GetWallet(fixture.context, "ref6")));
    ASSERT_EQ(ref6.txids.size(), six.size());
    ref6.balances = fixture.CallWallet("ref6", "getbalances")["mine"].write();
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

/**
 * args: the run's directory, where to stop ("begin", "write" or "commit") and which descriptor (0 to
 * 5) of the import of the six into "w6": at the start of its database transaction, at the second
 * write inside it, or as it is about to be committed; or "started" and any number: once all six are
 * stored, as the rescan begins. Reports 1 there and waits.
 */
void ImportSixInChild(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 3) _exit(2);
    const std::string& stop{args[1]};
    const int descriptor{std::stoi(args[2])};
    WalletRpcCaller fixture{0, NodeIn(fs::u8path(args[0]))};
    if (!fixture.Load("w6")) _exit(3);
    const auto hold{[&] {
        report(1);
        HoldForKill();
    }};
    // Only the importing thread's transactions: the i-th one stores descriptor i.
    const std::thread::id importing{std::this_thread::get_id()};
    int transactions{0};
    bool in_transaction{false};
    int writes{0};
    const ScopedSQLiteTestHook sqlite_hook{[&](wallet::SQLiteTestPoint point) {
        if (std::this_thread::get_id() != importing) return false;
        using P = wallet::SQLiteTestPoint;
        const bool this_one{transactions == descriptor + (point == P::TXN_BEGIN ? 0 : 1)};
        if (point == P::TXN_BEGIN) {
            if (stop == "begin" && this_one) hold();
            ++transactions;
            in_transaction = true;
            writes = 0;
        } else if (point == P::WRITE && in_transaction) {
            if (stop == "write" && this_one && ++writes == 2) hold();
        } else if (point == P::TXN_COMMIT || point == P::TXN_ABORT) {
            if (stop == "commit" && point == P::TXN_COMMIT && this_one) hold();
            in_transaction = false;
        }
        return false;
    }};
    wallet::SetRescanTestHook([&](wallet::RescanTestPoint point, int) {
        if (stop == "started" && point == wallet::RescanTestPoint::STARTED) hold();
    });
    fixture.CallWallet("w6", "importdescriptors", SixParams());
    _exit(4);
}
const ChildPartRegistration IMPORT_SIX_CHILD{"WalletRescanKill.ImportSix", &ImportSixInChild};

/** A single import of the key (or its address) with its rescan, into the wallet it works on. */
struct SingleImport {
    std::string wallet;
    std::string method;
    std::function<UniValue(const fs::path& dir)> params;
};
std::vector<SingleImport> SingleImports()
{
    // Made in the child, where the signing context is up.
    const auto address{[] { return EncodeAddress(WitnessV0KeyHash{Key().GetPubKey()}); }};
    return {
        {"l", "importprivkey", [](const fs::path&) { return WalletRpcCaller::Params({EncodeSecret(Key())}); }},
        {"l", "importpubkey", [](const fs::path&) { return WalletRpcCaller::Params({HexStr(Key().GetPubKey())}); }},
        {"l", "importaddress", [address](const fs::path&) { return WalletRpcCaller::Params({address()}); }},
        {"l", "importmulti", [](const fs::path&) {
             UniValue request{UniValue::VOBJ};
             request.pushKV("scriptPubKey", HexStr(KeyScript()));
             request.pushKV("keys", WalletRpcCaller::Params({EncodeSecret(Key())}));
             request.pushKV("timestamp", 0);
             return WalletRpcCaller::Params({WalletRpcCaller::Params({std::move(request)})});
         }},
        {"l", "importwallet", [](const fs::path& dir) { return WalletRpcCaller::Params({fs::PathToString(dir / "dump.txt")}); }},
        {"da", "importaddress", [address](const fs::path&) { return WalletRpcCaller::Params({address()}); }},
        {"w", "importdescriptors", [](const fs::path&) { return ImportParams(0); }},
    };
}

/** args: the run's directory and the index of the single import to run; reports 1 when its rescan
 *  begins (everything stored, nothing scanned) and waits there. */
void SingleImportInChild(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 2) _exit(2);
    const fs::path dir{fs::u8path(args[0])};
    const SingleImport import{SingleImports().at(std::stoul(args[1]))};
    WalletRpcCaller fixture{0, NodeIn(dir)};
    if (!fixture.Load(import.wallet)) _exit(3);
    wallet::SetRescanTestHook([&](wallet::RescanTestPoint point, int) {
        if (point != wallet::RescanTestPoint::STARTED) return;
        report(1);
        HoldForKill();
    });
    fixture.CallWallet(import.wallet, import.method, import.params(dir));
    _exit(4);
}
const ChildPartRegistration SINGLE_IMPORT_CHILD{"WalletRescanKill.SingleImport", &SingleImportInChild};

/** The chain make() made once for every test of the suite, with what the reference wallet found;
 *  each run copies it. */
template <void (*make)(const fs::path&, ChainWallet&)>
class ChainCopyTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<::TempDir>("tw_rescan_kill");
        make(s_dir->path() / "chain", s_ref);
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

    static inline std::unique_ptr<::TempDir> s_dir;
    static inline int s_runs{0};
    static inline ChainWallet s_ref;
};

class RescanKillTest : public ChainCopyTest<&MakeChain>
{
protected:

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
};

using ImportKillTest = ChainCopyTest<&MakeImportChain>;

TEST_F(RescanKillTest, ImportdescriptorsKilledWhileItRescans)
{
    KillAndLoad("w");
}

TEST_F(RescanKillTest, RescanblockchainKilledWhileItScans)
{
    KillAndLoad("r");
}

TEST_F(ImportKillTest, ImportOfSixDescriptorsKilledAtEachOfTheirWritesIsRepeated)
{
    std::vector<uint256> ids;
    {
        // Parsing the extended private keys derives their public keys.
        const SigningContextGuard signing;
        for (const SixDescriptor& d : SixDescriptors()) {
            FlatSigningProvider keys;
            ids.push_back(DescriptorIdHash(*Assert(ParseSix(d.text, keys))));
        }
    }
    struct Run {
        std::string stop;
        int descriptor;
        //! The descriptors stored whole when the child dies: the first so many.
        size_t stored;
    };
    // Before the first descriptor's writes; between two writes of each, and after all of its writes,
    // as it is about to be committed (a committed one is whole in the runs of the later ones); and after
    // the last one committed.
    std::vector<Run> runs{{"begin", 0, 0}};
    for (int d = 0; d < 6; ++d) {
        for (const char* stop : {"write", "commit"}) runs.push_back({stop, d, static_cast<size_t>(d)});
    }
    runs.push_back({"started", 0, 6});
    for (const Run& run : runs) {
        SCOPED_TRACE(strprintf("%s of descriptor %d", run.stop, run.descriptor));
        const fs::path dir{CopyChain()};
        const ChildCall call{.part = "WalletRescanKill.ImportSix", .args = {fs::PathToString(dir), run.stop, std::to_string(run.descriptor)}};
        const KilledChild killed{RunAndKillChildOnReport(call, [](uint32_t r) { return r >= 1; }, std::chrono::microseconds{0})};
        ASSERT_EQ(killed.last_report, 1U) << "child status " << killed.status;
        {
            WalletRpcCaller fixture{0, NodeIn(dir)};
            const std::shared_ptr<CWallet> loaded{fixture.Load("w6")};
            ASSERT_TRUE(loaded) << fixture.error.original;
            // Each descriptor whole or absent: the absent ones left no record at all.
            std::set<uint256> held;
            for (const wallet::ScriptPubKeyMan* m : WITH_LOCK(loaded->cs_wallet, return loaded->GetAllScriptPubKeyMans())) held.insert(m->GetID());
            EXPECT_EQ(held, std::set<uint256>(ids.begin(), ids.begin() + run.stored));
            const WalletDbRecords records{ReadAllWalletDbRecords(loaded->GetDatabase())};
            for (size_t i = run.stored; i < ids.size(); ++i) {
                const std::string id(reinterpret_cast<const char*>(ids[i].data()), ids[i].size());
                for (const auto& [key, value] : records.records) EXPECT_EQ(key.find(id), std::string::npos) << "descriptor " << i;
            }
            // The same import again: every descriptor, and the history of all six.
            EXPECT_EQ(fixture.CallWallet("w6", "importdescriptors", SixParams()).write(), SIX_SUCCEEDED);
            EXPECT_EQ(fixture.CallWallet("w6", "listdescriptors")["descriptors"].size(), 6U);
            EXPECT_EQ(Txids(*loaded), s_ref.txids);
            EXPECT_EQ(fixture.CallWallet("w6", "getbalances")["mine"].write(), s_ref.balances);
            EXPECT_FALSE(fixture.CallWallet("w6", "getwalletinfo").exists("incomplete_history"));
        }
        fs::remove_all(dir);
    }
}

TEST_F(ImportKillTest, EachImportKilledBetweenStoringAndScanningHasItsPastFoundAtTheNextLoad)
{
    const std::vector<SingleImport> imports{SingleImports()};
    for (size_t i = 0; i < imports.size(); ++i) {
        const SingleImport& import{imports[i]};
        SCOPED_TRACE(import.method + " into " + import.wallet);
        const fs::path dir{CopyChain()};
        const ChildCall call{.part = "WalletRescanKill.SingleImport", .args = {fs::PathToString(dir), std::to_string(i)}};
        const KilledChild killed{RunAndKillChildOnReport(call, [](uint32_t r) { return r >= 1; }, std::chrono::microseconds{0})};
        ASSERT_EQ(killed.last_report, 1U) << "child status " << killed.status;
        {
            WalletRpcCaller fixture{0, NodeIn(dir)};
            const std::shared_ptr<CWallet> loaded{fixture.Load(import.wallet)};
            ASSERT_TRUE(loaded) << fixture.error.original;
            // The load completed what the import owed: the key's payments are there, and a scan of the
            // whole chain finds nothing more.
            const std::set<Txid> found{Txids(*loaded)};
            EXPECT_FALSE(found.empty());
            EXPECT_FALSE(fixture.CallWallet(import.wallet, "getwalletinfo").exists("incomplete_history"));
            EXPECT_FALSE(ReadWalletRecord(loaded->GetDatabase(), wallet::DBKeys::RESCAN_FROM));
            EXPECT_EQ(fixture.WalletError(import.wallet, "rescanblockchain").first, 0);
            EXPECT_EQ(Txids(*loaded), found);
        }
        fs::remove_all(dir);
    }
}

} // namespace
} // namespace wallet_rescan_kill_tests
