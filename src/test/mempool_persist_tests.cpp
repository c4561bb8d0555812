// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/mempool_persist.h>

#include <chain.h>
#include <coins.h>
#include <common/args.h>
#include <consensus/amount.h>
#include <key.h>
#include <kernel/mempool_options.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <pow.h>
#include <primitives/transaction.h>
#include <scheduler.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/sighash.h>
#include <streams.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/chainselect.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/serfloat.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using PersistBytes = std::vector<unsigned char>;

constexpr int32_t PERSIST_TIP_HEIGHT{200};

PersistBytes PersistReadFile(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return PersistBytes{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

void PersistWriteFile(const fs::path& path, const PersistBytes& bytes)
{
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

/** A pool with no chain: enough for dumping deltas and the empty pool. */
std::unique_ptr<CTxMemPool> PersistBarePool(bool v1 = false)
{
    kernel::MemPoolOptions opts;
    opts.persist_v1_dat = v1;
    bilingual_str error;
    auto pool{std::make_unique<CTxMemPool>(opts, error)};
    EXPECT_TRUE(error.empty());
    return pool;
}

Txid PersistTxid(unsigned char first, unsigned char last = 0)
{
    uint256 h;
    h.data()[0] = first;
    h.data()[31] = last;
    return Txid::FromUint256(h);
}

/** The pool's options as a test adjusts them (checked on every change), the clock just after the tip. */
TestChainstate::Options PersistTestSettings(const std::function<void(kernel::MemPoolOptions&)>& adjust)
{
    kernel::MemPoolOptions opts;
    opts.check_ratio = 1;
    if (adjust) adjust(opts);
    return TestChainstate::Options{.mempool = opts,
                                   .mock_time_after_genesis = int64_t{PERSIST_TIP_HEIGHT} * TEST_HEADER_CHAIN_SPACING + 600,
                                   .validation_signals = true};
}

/**
 * A regtest chainstate 200 blocks high (index entries whose coins are seeded directly) with a pool.
 * Coins are seeded deterministically, so a second instance seeded alike stands for the node after a
 * restart: it holds the same coins and an empty pool.
 */
struct PersistTestChain : TestChainstate {
    SigningContextGuard signing;
    CKey key;
    CPubKey pub;
    CScript spk;
    uint32_t seed_counter{0};
    int64_t start_time{0};

    explicit PersistTestChain(const std::function<void(kernel::MemPoolOptions&)>& adjust = {})
        : TestChainstate{PersistTestSettings(adjust)}
    {
        start_time = GetTime(); // the clock as mocked above
        EXPECT_TRUE(mempool_error.empty());
        StartOnHeaders(PERSIST_TIP_HEIGHT, /*salt=*/5);
        key.SetSecret(PersistBytes(32, 0x6d), true);
        pub = key.GetPubKey();
        const CKeyID id{pub.GetID()};
        spk = CScript() << OP_0 << PersistBytes(id.begin(), id.end());
    }
    ~PersistTestChain() { SetMockTime(0); }
    PersistTestChain(const PersistTestChain&) = delete;
    PersistTestChain& operator=(const PersistTestChain&) = delete;

    /** The next deterministic coin of 100,000 paying to the key. */
    COutPoint Seed()
    {
        LOCK(::cs_main);
        uint256 hash;
        hash.data()[0] = 0x7e;
        hash.data()[1] = static_cast<uint8_t>(++seed_counter);
        const COutPoint out{Txid::FromUint256(hash), 0};
        chainstate->CoinsTip().AddCoin(out, Coin{CTxOut{100'000, spk}, 100, false}, false);
        return out;
    }
    void SeedMany(int n)
    {
        for (int i = 0; i < n; ++i) Seed();
    }

    /** Spends one output (value given) to the outputs, signed. */
    CTransactionRef Spend(const COutPoint& in, CAmount in_value, const std::vector<CTxOut>& outs)
    {
        CMutableTransaction mtx;
        mtx.version = 2;
        mtx.vin.emplace_back(in, CScript{}, 0xfffffffd);
        mtx.vout = outs;
        PrecomputedTransactionData data;
        data.Init(mtx, {CTxOut{in_value, spk}}, true);
        uint256 hash;
        EXPECT_TRUE(SignatureHashUnified(hash, CScript(), mtx, 0, 0x21, SigVersion::WITNESS_V0, data, nullptr, MissingDataBehavior::ABORT));
        PersistBytes sig;
        EXPECT_TRUE(key.Sign(hash, sig));
        sig.push_back(0x21);
        mtx.vin[0].scriptWitness.stack = {sig, PersistBytes(pub.begin(), pub.end())};
        return MakeTransactionRef(std::move(mtx));
    }
    /** A plain spend of a 100,000 coin paying a fee of 1,000 to two outputs. */
    CTransactionRef Pay(const COutPoint& in) { return Spend(in, 100'000, {CTxOut{49'500, spk}, CTxOut{49'500, spk}}); }

    bool Submit(const CTransactionRef& tx)
    {
        LOCK(::cs_main);
        return chainman->SubmitToMempool(tx, false, {}).m_result_type == MempoolAcceptResult::ResultType::ACCEPTED;
    }

    bool Load(const fs::path& path, node::ImportMempoolOptions opts = {})
    {
        const bool ok{node::LoadMempool(*mempool, path, *chainstate, std::move(opts))};
        LOCK(::cs_main);
        mempool->check(chainstate->CoinsTip(), chainstate->m_chain.Height() + 1);
        return ok;
    }

    int64_t EntryTime(const Txid& txid)
    {
        LOCK(mempool->cs_pool);
        const CTxMemPoolEntry* entry{mempool->GetEntry(txid)};
        return entry ? entry->GetTime() : -1;
    }
    CAmount ModifiedFee(const Txid& txid)
    {
        LOCK(mempool->cs_pool);
        const CTxMemPoolEntry* entry{mempool->GetEntry(txid)};
        return entry ? entry->GetModifiedFee() : -1;
    }
    std::map<Txid, std::pair<double, CAmount>> Deltas()
    {
        LOCK(mempool->cs_pool);
        return mempool->m_tx_deltas;
    }
};

std::string PersistImportedLine(int ok, int failed, int expired, int there, int unbroadcast)
{
    return strprintf("Imported mempool transactions from file: %i succeeded, %i failed, %i expired, %i already there, %i waiting for initial broadcast",
                     ok, failed, expired, there, unbroadcast);
}

} // namespace

TEST(MempoolPersist, EmptyPoolDumpsExactBytesInBothVersions)
{
    TempDir dir{"tw_mempool_persist"};
    const fs::path path{dir / "mempool.dat"};

    ASSERT_TRUE(node::DumpMempool(*PersistBarePool(/*v1=*/true), path));
    EXPECT_EQ(PersistReadFile(path), PersistBytes({1, 0, 0, 0, 0, 0, 0, 0, /*count*/ 0, 0, 0, 0, 0, 0, 0, 0, /*deltas*/ 0, /*unbroadcast*/ 0}));

    const auto pool{PersistBarePool()};
    ASSERT_TRUE(node::DumpMempool(*pool, path));
    const PersistBytes first{PersistReadFile(path)};
    ASSERT_EQ(first.size(), 27U);
    EXPECT_EQ(PersistBytes(first.begin(), first.begin() + 9), PersistBytes({2, 0, 0, 0, 0, 0, 0, 0, 8}));
    // Everything after the key is zero before the XOR, so it shows the key by file offset mod 8.
    for (size_t p = 17; p < first.size(); ++p) EXPECT_EQ(first[p], first[9 + p % 8]) << p;

    ASSERT_TRUE(node::DumpMempool(*pool, path));
    const PersistBytes second{PersistReadFile(path)};
    ASSERT_EQ(second.size(), 27U);
    EXPECT_NE(PersistBytes(first.begin() + 9, first.begin() + 17), PersistBytes(second.begin() + 9, second.begin() + 17));
    EXPECT_NE(PersistBytes(first.begin() + 17, first.end()), PersistBytes(second.begin() + 17, second.end()));
    EXPECT_FALSE(fs::exists(dir / "mempool.dat.new"));
    EXPECT_FALSE(fs::exists(dir / "mempool-tansy.dat"));
}

TEST(MempoolPersist, SideFileHoldsPriorityDeltasAndGoesWhenThereAreNone)
{
    TempDir dir{"tw_mempool_persist"};
    const fs::path path{dir / "mempool.dat"};
    const fs::path side{dir / "mempool-tansy.dat"};
    const auto pool{PersistBarePool(/*v1=*/true)};
    const Txid a{PersistTxid(0x02)}, b{PersistTxid(0x01, 0xff)}, c{PersistTxid(0x03)};
    pool->PrioritiseTransaction(a, 1.5, CAmount{700});
    pool->PrioritiseTransaction(b, -2.25, CAmount{0});
    pool->PrioritiseTransaction(c, 0.0, CAmount{-40});
    // A left-over from an interrupted dump is neither read nor kept.
    PersistWriteFile(dir / "mempool.dat.new", PersistBytes(50, 0xee));
    ASSERT_TRUE(node::DumpMempool(*pool, path));
    EXPECT_FALSE(fs::exists(dir / "mempool.dat.new"));
    EXPECT_FALSE(fs::exists(dir / "mempool-tansy.dat.new"));

    // Main file (v1, plain): only the fee deltas, ascending by stored bytes.
    PersistBytes expect_main{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const auto append_id = [](PersistBytes& out, const Txid& id) { out.insert(out.end(), id.begin(), id.end()); };
    const auto append_u64 = [](PersistBytes& out, uint64_t v) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    append_id(expect_main, a);
    append_u64(expect_main, 700);
    append_id(expect_main, c);
    append_u64(expect_main, static_cast<uint64_t>(int64_t{-40}));
    expect_main.push_back(0);
    EXPECT_EQ(PersistReadFile(path), expect_main);

    PersistBytes expect_side{0, 0, 0, 0, 0, 0, 0, 0, 2};
    append_id(expect_side, b);
    append_u64(expect_side, DoubleToBits(-2.25));
    append_id(expect_side, a);
    append_u64(expect_side, DoubleToBits(1.5));
    EXPECT_EQ(PersistReadFile(side), expect_side);

    // The side file is read back into priority deltas only.
    const auto other{PersistBarePool()};
    EXPECT_TRUE(node::LoadMempoolTansy(*other, side));
    {
        LOCK(other->cs_pool);
        EXPECT_EQ(other->m_tx_deltas, (std::map<Txid, std::pair<double, CAmount>>{{a, {1.5, 0}}, {b, {-2.25, 0}}}));
    }
    // A side file of another version, or none at all, is refused quietly.
    PersistBytes bad_version{expect_side};
    bad_version[0] = 1;
    PersistWriteFile(dir / "other.dat", bad_version);
    EXPECT_FALSE(node::LoadMempoolTansy(*other, dir / "other.dat"));
    EXPECT_FALSE(node::LoadMempoolTansy(*other, dir / "missing.dat"));
    {
        LogCapture log;
        PersistWriteFile(dir / "short.dat", PersistBytes(expect_side.begin(), expect_side.end() - 3));
        EXPECT_FALSE(node::LoadMempoolTansy(*other, dir / "short.dat"));
        EXPECT_TRUE(log.Contains("Failed to deserialize mempool-tansy data on file: AutoFile::read: end of file. Continuing anyway."))
            << log.Text();
    }

    // Without priority deltas the side file goes.
    pool->PrioritiseTransaction(a, -1.5, CAmount{0});
    pool->PrioritiseTransaction(b, 2.25, CAmount{0});
    ASSERT_TRUE(node::DumpMempool(*pool, path));
    EXPECT_FALSE(fs::exists(side));
}

TEST(MempoolPersist, DumpFailsWhenTheFilesCannotBeOpened)
{
    TempDir dir{"tw_mempool_persist"};
    const auto pool{PersistBarePool()};
    pool->PrioritiseTransaction(PersistTxid(9), 3.0, CAmount{0});
    const fs::path path{dir / "mempool.dat"};
    const auto refuse_side = [](const fs::path& p, const char* mode) -> FILE* {
        if (fs::PathToString(p.filename()) == "mempool-tansy.dat.new") return nullptr;
        return fsbridge::fopen(p, mode);
    };
    EXPECT_FALSE(node::DumpMempool(*pool, path, refuse_side));
    // The main file stays under its temporary name; nothing was moved into place.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists(dir / "mempool.dat.new"));
    EXPECT_FALSE(node::DumpMempool(*pool, path, [](const fs::path&, const char*) -> FILE* { return nullptr; }));
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(node::DumpMempool(*pool, path));
    EXPECT_FALSE(fs::exists(dir / "mempool.dat.new"));
    EXPECT_TRUE(fs::exists(dir / "mempool-tansy.dat"));
}

TEST(MempoolPersist, RoundTripRestoresEntriesDeltasAndUnbroadcastSet)
{
    TempDir dir{"tw_mempool_persist"};
    const fs::path path{dir / "mempool.dat"};
    const fs::path path2{dir / "second" / "mempool.dat"};
    fs::create_directories(path2.parent_path());
    std::vector<CTransactionRef> txs;
    std::vector<int64_t> times;
    const Txid absent{PersistTxid(0x44)};
    {
        PersistTestChain chain;
        chain.SeedMany(2);
        for (int i = 0; i < 2; ++i) {
            uint256 hash;
            hash.data()[0] = 0x7e;
            hash.data()[1] = static_cast<uint8_t>(i + 1);
            txs.push_back(chain.Pay(COutPoint{Txid::FromUint256(hash), 0}));
            ASSERT_TRUE(chain.Submit(txs.back()));
            times.push_back(GetTime());
            SetMockTime(GetTime() + 37);
        }
        txs.push_back(chain.Spend(COutPoint{txs[0]->GetHash(), 0}, 49'500, {CTxOut{48'000, chain.spk}}));
        ASSERT_TRUE(chain.Submit(txs.back()));
        times.push_back(GetTime());
        chain.mempool->PrioritiseTransaction(txs[1]->GetHash(), 4.5, CAmount{250});
        chain.mempool->PrioritiseTransaction(txs[2]->GetHash(), -1.0, CAmount{0});
        chain.mempool->PrioritiseTransaction(absent, 0.0, CAmount{-90});
        chain.mempool->AddUnbroadcast(txs[2]->GetHash());
        ASSERT_TRUE(node::DumpMempool(*chain.mempool, path));
        ASSERT_TRUE(node::DumpMempool(*chain.mempool, path2));
    }
    EXPECT_NE(PersistReadFile(path), PersistReadFile(path2));
    EXPECT_EQ(PersistReadFile(path).size(), PersistReadFile(path2).size());

    for (const fs::path& file : {path, path2}) {
        SCOPED_TRACE(fs::PathToString(file));
        PersistTestChain chain;
        chain.SeedMany(2);
        SetMockTime(chain.start_time + 1000);
        LogCapture log;
        ASSERT_TRUE(chain.Load(file));
        EXPECT_EQ(chain.mempool->size(), 3U);
        for (size_t i = 0; i < txs.size(); ++i) EXPECT_EQ(chain.EntryTime(txs[i]->GetHash()), times[i]) << i;
        EXPECT_EQ(chain.ModifiedFee(txs[1]->GetHash()), 1'000 + 250);
        EXPECT_EQ(chain.ModifiedFee(txs[2]->GetHash()), 1'500);
        EXPECT_EQ(chain.Deltas(), (std::map<Txid, std::pair<double, CAmount>>{
                                      {txs[1]->GetHash(), {4.5, 250}}, {txs[2]->GetHash(), {-1.0, 0}}, {absent, {0.0, -90}}}));
        EXPECT_EQ(chain.mempool->UnbroadcastCopy(), std::set<Txid>{txs[2]->GetHash()});
        const std::vector<std::string> expected{
            "Loading 3 mempool transactions from file...",
            "Progress loading mempool transactions from file: 33% (tried 1, 2 remaining)",
            "Progress loading mempool transactions from file: 66% (tried 2, 1 remaining)",
            PersistImportedLine(3, 0, 0, 0, 1),
        };
        std::vector<std::string> seen;
        for (std::string line : log.lines) {
            if (!line.empty() && line.back() == '\n') line.pop_back();
            if (line.find("mempool transactions") != std::string::npos || line.find("Progress loading") != std::string::npos) seen.push_back(line);
        }
        EXPECT_EQ(seen, expected) << log.Text();

        // Loading the same file again finds every transaction there already.
        LogCapture again;
        ASSERT_TRUE(chain.Load(file));
        EXPECT_TRUE(again.Contains(PersistImportedLine(0, 0, 0, 3, 1))) << again.Text();
    }
}

TEST(MempoolPersist, LoadCountsExpiredFailedAndAppliesDeltaBeforeExpiry)
{
    TempDir dir{"tw_mempool_persist"};
    const fs::path path{dir / "mempool.dat"};
    CTransactionRef old_tx, new_tx;
    {
        PersistTestChain chain;
        chain.SeedMany(2);
        old_tx = chain.Pay(COutPoint{Txid::FromUint256(uint256{"00000000000000000000000000000000000000000000000000000000000001" "7e"}), 0});
        ASSERT_TRUE(chain.Submit(old_tx));
        SetMockTime(GetTime() + 3600);
        new_tx = chain.Pay(COutPoint{Txid::FromUint256(uint256{"00000000000000000000000000000000000000000000000000000000000002" "7e"}), 0});
        ASSERT_TRUE(chain.Submit(new_tx));
        chain.mempool->PrioritiseTransaction(old_tx->GetHash(), 0.0, CAmount{77});
        ASSERT_TRUE(node::DumpMempool(*chain.mempool, path));
    }
    {
        // Expiry of 2 hours, loaded 2.5 hours after the first entry: it expires, but its delta stays.
        PersistTestChain chain{[](kernel::MemPoolOptions& o) { o.expiry = 7200; }};
        chain.SeedMany(2);
        SetMockTime(chain.start_time + 9000);
        LogCapture log;
        ASSERT_TRUE(chain.Load(path));
        EXPECT_TRUE(log.Contains(PersistImportedLine(1, 0, 1, 0, 0))) << log.Text();
        EXPECT_FALSE(chain.mempool->exists(GenTxid::Txid(old_tx->GetHash())));
        EXPECT_TRUE(chain.mempool->exists(GenTxid::Txid(new_tx->GetHash())));
        EXPECT_EQ(chain.Deltas().at(old_tx->GetHash()).second, 77);
    }
    {
        // The current time for every entry, but an expiry of 0 still expires all (strictly greater).
        PersistTestChain chain{[](kernel::MemPoolOptions& o) { o.expiry = 0; }};
        chain.SeedMany(2);
        LogCapture log;
        ASSERT_TRUE(chain.Load(path, node::ImportMempoolOptions{.use_current_time = true}));
        EXPECT_TRUE(log.Contains(PersistImportedLine(0, 0, 2, 0, 0))) << log.Text();
    }
    {
        // With the current time, entries get it as their entry time; without the deltas applied.
        PersistTestChain chain;
        chain.SeedMany(2);
        SetMockTime(chain.start_time + 5000);
        ASSERT_TRUE(chain.Load(path, node::ImportMempoolOptions{.use_current_time = true, .apply_fee_delta_priority = false}));
        EXPECT_EQ(chain.EntryTime(old_tx->GetHash()), chain.start_time + 5000);
        EXPECT_TRUE(chain.Deltas().empty());
    }
    {
        // Coins missing: each entry fails.
        PersistTestChain chain;
        chain.SeedMany(1);
        LogCapture log;
        ASSERT_TRUE(chain.Load(path));
        EXPECT_TRUE(log.Contains(PersistImportedLine(1, 1, 0, 0, 0))) << log.Text();
    }
    {
        // An interrupt ends the load after the entry in hand; what was accepted stays.
        PersistTestChain chain;
        chain.SeedMany(2);
        ASSERT_TRUE(chain.env.interrupt());
        EXPECT_FALSE(chain.Load(path));
        EXPECT_EQ(chain.mempool->size(), 1U);
    }
}

TEST(MempoolPersist, BadFilesLoadNothingAndNeverStopTheNode)
{
    TempDir dir{"tw_mempool_persist"};
    PersistTestChain chain;
    const fs::path path{dir / "mempool.dat"};
    struct Case {
        std::string name;
        PersistBytes bytes;
        std::string log_line; // empty: no deserialization line
    };
    const std::string key_text{"Failed to deserialize mempool data on file: Obfuscation key size should be exactly 8 bytes long. Continuing anyway."};
    PersistBytes key7{2, 0, 0, 0, 0, 0, 0, 0, 7, 1, 2, 3, 4, 5, 6, 7};
    PersistBytes key9{2, 0, 0, 0, 0, 0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (PersistBytes* k : {&key7, &key9}) k->insert(k->end(), 10, 0);
    const std::vector<Case> cases{
        {"version 0", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ""},
        {"version 3", {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ""},
        {"key of 7", key7, key_text},
        {"key of 9", key9, key_text},
        {"short", {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, "Failed to deserialize mempool data on file: AutoFile::read: end of file. Continuing anyway."},
        {"non-canonical size", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfd, 1, 0, 0},
         "Failed to deserialize mempool data on file: non-canonical ReadCompactSize(). Continuing anyway."},
        {"huge size", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0, 0, 0, 0, 0, 0, 0, 0x10},
         "Failed to deserialize mempool data on file: ReadCompactSize(): size too large. Continuing anyway."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PersistWriteFile(path, c.bytes);
        LogCapture log;
        EXPECT_FALSE(chain.Load(path));
        EXPECT_FALSE(log.Contains("Imported mempool transactions")) << log.Text();
        if (c.log_line.empty()) {
            EXPECT_FALSE(log.Contains("Failed to deserialize")) << log.Text();
        } else {
            EXPECT_TRUE(log.Contains(c.log_line)) << log.Text();
        }
        EXPECT_EQ(chain.mempool->size(), 0U);
    }
    {
        LogCapture log;
        EXPECT_FALSE(chain.Load(dir / "missing.dat"));
        EXPECT_TRUE(log.Contains("Failed to open mempool file. Continuing anyway.")) << log.Text();
    }
    {
        // Persistence off: nothing is even opened.
        bool opened{false};
        EXPECT_FALSE(chain.Load(fs::path{}, node::ImportMempoolOptions{.open_file = [&](const fs::path& p, const char* m) {
                                              opened = true;
                                              return fsbridge::fopen(p, m);
                                          }}));
        EXPECT_FALSE(opened);
    }
    {
        // An empty file of either version reports its (zero) counts.
        for (bool v1 : {true, false}) {
            ASSERT_TRUE(node::DumpMempool(*PersistBarePool(v1), path));
            LogCapture log;
            EXPECT_TRUE(chain.Load(path));
            EXPECT_TRUE(log.Contains(PersistImportedLine(0, 0, 0, 0, 0))) << log.Text();
            EXPECT_FALSE(log.Contains("Progress loading")) << log.Text();
        }
    }
}

TEST(MempoolPersist, SubDustPenaltyIsNotCompoundedByRestarts)
{
    TempDir dir{"tw_mempool_persist"};
    const fs::path path{dir / "mempool.dat"};
    const auto nonstandard = [](kernel::MemPoolOptions& o) { o.require_standard = false; };
    CAmount expected_fee{0};
    Txid txid;
    {
        PersistTestChain chain{nonstandard};
        chain.SeedMany(1);
        const CTransactionRef tx{chain.Spend(COutPoint{Txid::FromUint256(uint256{"00000000000000000000000000000000000000000000000000000000000001" "7e"}), 0},
                                             100'000, {CTxOut{10, chain.spk}, CTxOut{98'990, chain.spk}})};
        txid = tx->GetHash();
        chain.mempool->PrioritiseTransaction(txid, 0.0, CAmount{500});
        ASSERT_TRUE(chain.Submit(tx));
        expected_fee = chain.ModifiedFee(txid);
        const CAmount penalty{DustThreshold(tx->vout[0], CFeeRate{DUST_RELAY_TX_FEE}) - 10};
        ASSERT_GT(penalty, 0);
        ASSERT_EQ(expected_fee, 1'000 + 500 - penalty);
        ASSERT_TRUE(node::DumpMempool(*chain.mempool, path));
    }
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE(restart);
        PersistTestChain chain{nonstandard};
        chain.SeedMany(1);
        ASSERT_TRUE(chain.Load(path));
        EXPECT_EQ(chain.ModifiedFee(txid), expected_fee);
        EXPECT_EQ(chain.Deltas(), (std::map<Txid, std::pair<double, CAmount>>{{txid, {0.0, 500}}}));
        ASSERT_TRUE(node::DumpMempool(*chain.mempool, path));
    }
}

// The start-up load submits none of what was withdrawn from it before it got there (a payment a
// wallet abandoned), logging each; what spends a withdrawn payment then fails for want of its inputs
// and everything else loads as before. A withdrawal once the load has ended, or of what the pool holds
// already, changes nothing, and importmempool (without skip_withdrawn) reads every entry.
TEST(MempoolPersist, TheStartUpLoadSkipsWhatWasWithdrawnFromIt)
{
    TempDir dir{"tw_mempool_persist"};
    const fs::path whole{dir / "mempool.dat"};
    const fs::path payment_only{dir / "payment" / "mempool.dat"};
    fs::create_directories(payment_only.parent_path());
    const auto seeded{[](int n) {
        uint256 hash;
        hash.data()[0] = 0x7e;
        hash.data()[1] = static_cast<uint8_t>(n);
        return COutPoint{Txid::FromUint256(hash), 0};
    }};
    //! The payment D, its child C, an unrelated payment X, and an id the file does not hold.
    enum Tx { D, C, X, ABSENT };
    std::vector<CTransactionRef> txs;
    {
        PersistTestChain chain;
        chain.SeedMany(2);
        txs.push_back(chain.Pay(seeded(1)));
        txs.push_back(chain.Spend(COutPoint{txs[D]->GetHash(), 0}, 49'500, {CTxOut{48'000, chain.spk}}));
        for (const CTransactionRef& tx : txs) ASSERT_TRUE(chain.Submit(tx));
        // D first, then C: the entry read when a stop comes at once is D.
        ASSERT_TRUE(node::DumpMempool(*chain.mempool, payment_only));
        txs.push_back(chain.Pay(seeded(2)));
        ASSERT_TRUE(chain.Submit(txs[X]));
        ASSERT_TRUE(node::DumpMempool(*chain.mempool, whole));
    }
    const Txid absent{PersistTxid(0x45)};
    const auto txid{[&](int tx) { return tx == ABSENT ? absent : txs[tx]->GetHash(); }};
    const auto skipped_line{[&](int tx) { return "Skipped mempool transaction " + txid(tx).ToString() + " from file: it was abandoned before the mempool was loaded"; }};

    struct Case {
        const char* name;
        std::vector<int> withdrawn;
        //! When: before the load (the default), after it has ended, or with D in the pool already.
        enum { BEFORE, AFTER_THE_LOAD, IN_THE_POOL } when;
        //! skip_withdrawn, as the start-up load passes it; importmempool does not.
        bool skip;
        //! A stop requested before the load: it ends after the entry in hand, D of the payment's file.
        bool stopped;
        std::set<int> loaded;
        std::set<int> skipped;
        //! The counts of the final line: succeeded, failed, already there.
        int succeeded, failed, there;
    };
    const std::vector<Case> cases{
        {"nothing withdrawn", {}, Case::BEFORE, true, false, {D, C, X}, {}, 3, 0, 0},
        {"the payment: its child fails for want of its inputs", {D}, Case::BEFORE, true, false, {X}, {D}, 1, 2, 0},
        {"its child alone", {C}, Case::BEFORE, true, false, {D, X}, {C}, 2, 1, 0},
        {"the payment and its child", {D, C}, Case::BEFORE, true, false, {X}, {D, C}, 1, 2, 0},
        {"an id the file does not hold", {ABSENT}, Case::BEFORE, true, false, {D, C, X}, {}, 3, 0, 0},
        {"the payment, once the load has ended", {D}, Case::AFTER_THE_LOAD, true, false, {D, C, X}, {}, 3, 0, 0},
        {"the payment, in the pool already", {D}, Case::IN_THE_POOL, true, false, {D, C, X}, {}, 2, 0, 1},
        {"the payment, read by importmempool", {D}, Case::BEFORE, false, false, {D, C, X}, {}, 3, 0, 0},
        {"the payment, a stop coming as it is read", {D}, Case::BEFORE, true, true, {}, {D}, 0, 0, 0},
        {"nothing withdrawn, a stop coming as the payment is read", {}, Case::BEFORE, true, true, {D}, {}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PersistTestChain chain;
        chain.SeedMany(2);
        if (c.when == Case::AFTER_THE_LOAD) chain.mempool->SetLoadFinished(true);
        if (c.when == Case::IN_THE_POOL) {
            ASSERT_TRUE(chain.Submit(txs[D]));
        }
        for (int tx : c.withdrawn) {
            LOCK(::cs_main);
            EXPECT_EQ(chain.mempool->WithdrawFromLoad(txid(tx)), c.when != Case::IN_THE_POOL);
            EXPECT_EQ(chain.mempool->IsWithdrawnFromLoad(txid(tx)), c.when == Case::BEFORE);
        }
        if (c.stopped) {
            ASSERT_TRUE(chain.env.interrupt());
        }

        LogCapture log;
        EXPECT_EQ(chain.Load(c.stopped ? payment_only : whole, node::ImportMempoolOptions{.skip_withdrawn = c.skip}), !c.stopped);
        for (int tx : {D, C, X}) {
            SCOPED_TRACE(tx);
            EXPECT_EQ(chain.mempool->exists(GenTxid::Txid(txid(tx))), c.loaded.count(tx) == 1);
        }
        for (int tx : {D, C, X, ABSENT}) EXPECT_EQ(log.Contains(skipped_line(tx)), c.skipped.count(tx) == 1) << tx << log.Text();
        EXPECT_EQ(log.Contains(PersistImportedLine(c.succeeded, c.failed, 0, c.there, 0)), !c.stopped) << log.Text();
    }
}

namespace {

Txid PersistKillToggled() { return PersistTxid(0xab, 0xcd); }

/** The killed-dump test's version 1 pool: 20000 deltas, and the toggled one at +5 when toggled_on. */
std::unique_ptr<CTxMemPool> PersistKillPool(bool toggled_on)
{
    auto pool{PersistBarePool(/*v1=*/true)};
    for (int i = 0; i < 20'000; ++i) pool->PrioritiseTransaction(PersistTxid(static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8)), 0.0, CAmount{i + 1});
    if (toggled_on) pool->PrioritiseTransaction(PersistKillToggled(), 0.0, CAmount{5});
    return pool;
}

/** The child: dumps the pool to args[0] again and again, toggling one delta, until it is killed. */
void PersistDumpUntilKilled(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 1) _exit(2);
    const fs::path path{fs::u8path(args[0])};
    const auto pool{PersistKillPool(/*toggled_on=*/true)};
    uint32_t opened{0};
    // Tells the parent when a dump opens the main file for writing, so that the kill
    // lands while that file is being written.
    const auto open_and_report = [&](const fs::path& p, const char* mode) -> FILE* {
        FILE* file{fsbridge::fopen(p, mode)};
        if (fs::PathToString(p.filename()).starts_with("mempool.dat")) report(++opened);
        return file;
    };
    for (uint32_t n = 1; n < 1000; ++n) {
        pool->PrioritiseTransaction(PersistKillToggled(), 0.0, CAmount{n % 2 == 1 ? -5 : 5});
        // Without the sync the write itself takes most of the time.
        if (!node::DumpMempool(*pool, path, open_and_report, /*skip_file_commit=*/true)) _exit(3);
    }
}
const ChildPartRegistration PERSIST_DUMP_UNTIL_KILLED{"MempoolPersist.DumpUntilKilled", &PersistDumpUntilKilled};

} // namespace

TEST(MempoolPersist, KilledDumpLeavesTheOldOrTheNewFile)
{
    TempDir dir{"tw_mempool_persist"};
    const fs::path path{dir / "mempool.dat"};
    // Version 1 files are deterministic, so every complete file is one of two known byte strings.
    const auto pool{PersistKillPool(/*toggled_on=*/false)};
    const Txid toggled{PersistKillToggled()};
    ASSERT_TRUE(node::DumpMempool(*pool, path));
    const PersistBytes without{PersistReadFile(path)};
    pool->PrioritiseTransaction(toggled, 0.0, CAmount{5});
    ASSERT_TRUE(node::DumpMempool(*pool, path));
    const PersistBytes with{PersistReadFile(path)};
    ASSERT_NE(without, with);

    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const KilledChild killed{RunAndKillChild(ChildCall{.part = "MempoolPersist.DumpUntilKilled", .args = {fs::PathToString(path)}},
                                                 /*reports_before_kill=*/3, std::chrono::microseconds{round * 150})};
        EXPECT_GE(killed.last_report, 3U);
        const PersistBytes now{PersistReadFile(path)};
        EXPECT_TRUE(now == without || now == with) << now.size();
        // The next dump replaces whatever temporary file the kill left behind.
        pool->PrioritiseTransaction(toggled, 0.0, CAmount{0});
        ASSERT_TRUE(node::DumpMempool(*pool, path));
        EXPECT_FALSE(fs::exists(dir / "mempool.dat.new"));
        EXPECT_EQ(PersistReadFile(path), with);
    }
}

TEST(MempoolPersist, PathAndSwitchFromTheArguments)
{
    TempDir dir{"tw_mempool_persist"};
    SelectedChain regtest{ChainType::REGTEST};
    ArgsManager args;
    args.ForceString("-datadir", fs::PathToString(dir.path()));
    EXPECT_EQ(node::MempoolFilePath(args), dir.path() / "regtest" / "mempool.dat");
    EXPECT_TRUE(node::PersistMempoolEnabled(args));
    args.ForceString("-persistmempool", "0");
    EXPECT_FALSE(node::PersistMempoolEnabled(args));
    args.ForceString("-persistmempool", "1");
    EXPECT_TRUE(node::PersistMempoolEnabled(args));
}

// A start renames the file to "mempool.dat.old" (replacing an older one), for good when it does not
// load it and until it has loaded it otherwise, leaves the side file, and says which; a rename that
// fails names both files and the system's reason and leaves the file where it was.
TEST(MempoolPersist, SetAsideRenamesTheFileOrNamesWhyNot)
{
    struct Case {
        const char* name;
        bool file;
        //! What stands at "mempool.dat.old" before: nothing, an older file or a non-empty directory.
        enum { NONE, OLDER_FILE, DIRECTORY } old;
        bool moved;
    };
    const Case cases[]{
        {"no file", false, Case::NONE, false},
        {"file", true, Case::NONE, true},
        {"file over an older one", true, Case::OLDER_FILE, true},
        {"a directory in the way", true, Case::DIRECTORY, false},
    };
    struct Reason {
        node::MempoolFileAside why;
        const char* name;
        //! The log line's text after the two names.
        const char* logged;
        //! The error's text around the two names, up to the system's reason.
        const char* refused_before;
        const char* refused_between;
        const char* refused_after;
    };
    const Reason reasons[]{
        {node::MempoolFileAside::NOT_LOADED, "not loaded",
         ", which this start does not load, so that no later start takes it for the current mempool",
         "This start does not load the mempool file ", ", and renaming it to ", " failed: "},
        {node::MempoolFileAside::UNTIL_LOADED, "until loaded",
         " until this start has loaded it, so that no later start takes it for the current mempool if this one does not",
         "This start moves the mempool file ", " to ", " until it has loaded it, and the rename failed: "},
    };
    const PersistBytes current{2, 0, 0, 0, 0, 0, 0, 0, 0x11};
    const PersistBytes side{0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (const Reason& reason : reasons) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string{c.name} + ", " + reason.name);
            TempDir dir{"tw_mempool_set_aside"};
            const fs::path path{dir / "mempool.dat"};
            const fs::path old_path{dir / "mempool.dat.old"};
            EXPECT_EQ(node::MempoolFileAsidePath(path), old_path);
            if (c.file) PersistWriteFile(path, current);
            PersistWriteFile(dir / "mempool-tansy.dat", side);
            if (c.old == Case::OLDER_FILE) PersistWriteFile(old_path, PersistBytes{1, 0, 0, 0, 0, 0, 0, 0, 0});
            if (c.old == Case::DIRECTORY) {
                fs::create_directories(old_path);
                PersistWriteFile(old_path / "kept", side);
            }

            LogCapture log;
            const util::Result<bool> result{node::SetMempoolFileAside(path, reason.why)};
            const std::string renamed{"Renamed " + fs::PathToString(path) + " to " + fs::PathToString(old_path) + reason.logged};
            EXPECT_EQ(log.Contains(renamed), c.moved) << log.Text();
            EXPECT_EQ(fs::exists(path), c.file && !c.moved);
            EXPECT_EQ(PersistReadFile(dir / "mempool-tansy.dat"), side);
            if (c.moved) {
                EXPECT_EQ(PersistReadFile(old_path), current);
            }
            if (c.old != Case::DIRECTORY) {
                ASSERT_TRUE(result);
                EXPECT_EQ(*result, c.moved);
                continue;
            }
            ASSERT_FALSE(result);
            const std::string error{util::ErrorString(result).original};
            const std::string refused{reason.refused_before + QuotePath(fs::PathToString(path)) + reason.refused_between +
                                      QuotePath(fs::PathToString(old_path)) + reason.refused_after};
            EXPECT_EQ(error.rfind(refused, 0), 0u) << error;
            EXPECT_NE(error.find(". Remove the file, then start again."), std::string::npos) << error;
            EXPECT_EQ(PersistReadFile(path), current);
            EXPECT_EQ(PersistReadFile(old_path / "kept"), side);
        }
    }
}

// Once a start has loaded the file it set aside, the file is back under its name, replacing nothing
// but what stands there; a rename that fails is logged and leaves the file aside, where no start
// loads it.
TEST(MempoolPersist, RestoreMovesTheLoadedFileBackOrLeavesItAside)
{
    const PersistBytes loaded{2, 0, 0, 0, 0, 0, 0, 0, 0x22};
    {
        TempDir dir{"tw_mempool_restore"};
        const fs::path path{dir / "mempool.dat"};
        PersistWriteFile(node::MempoolFileAsidePath(path), loaded);
        LogCapture log;
        EXPECT_TRUE(node::RestoreMempoolFile(path));
        EXPECT_TRUE(log.Contains("Renamed " + fs::PathToString(node::MempoolFileAsidePath(path)) + " back to " + fs::PathToString(path) +
                                 ", which this start has loaded"))
            << log.Text();
        EXPECT_EQ(PersistReadFile(path), loaded);
        EXPECT_FALSE(fs::exists(node::MempoolFileAsidePath(path)));
    }
    {
        // A non-empty directory under the name cannot be replaced.
        TempDir dir{"tw_mempool_restore_blocked"};
        const fs::path path{dir / "mempool.dat"};
        PersistWriteFile(node::MempoolFileAsidePath(path), loaded);
        fs::create_directories(path);
        PersistWriteFile(path / "kept", loaded);
        LogCapture log;
        EXPECT_FALSE(node::RestoreMempoolFile(path));
        EXPECT_TRUE(log.Contains("Could not rename " + fs::PathToString(node::MempoolFileAsidePath(path)) + " back to " +
                                 fs::PathToString(path) + " once loaded: "))
            << log.Text();
        EXPECT_TRUE(log.Contains(". No start loads it from there; the next dump writes the current mempool")) << log.Text();
        EXPECT_EQ(PersistReadFile(node::MempoolFileAsidePath(path)), loaded);
        EXPECT_EQ(PersistReadFile(path / "kept"), loaded);
    }
}
