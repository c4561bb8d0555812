// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <chain.h>
#include <coins.h>
#include <common/args.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <crypto/muhash.h>
#include <dbwrapper.h>
#include <hash.h>
#include <index/base.h>
#include <index/coinstatsindex.h>
#include <init.h>
#include <interfaces/chain.h>
#include <kernel/coinstats.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <tinyformat.h>
#include <sync.h>
#include <test/util/coinstatsindex.h>
#include <test/util/duplicate_coinbase.h>
#include <test/util/keyhash_spend.h>
#include <test/util/logcapture.h>
#include <test/util/miner.h>
#include <test/util/tempdir.h>
#include <test/util/txindex_node.h>
#include <txdb.h>
#include <uint256.h>
#include <undo.h>
#include <util/fs.h>
#include <validation.h>

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// With in_memory a second index can run beside the one on disk, as a reference built from scratch.
// Nothing is wiped, so a probe made over an existing directory finds the records and the committed
// state left there.
std::unique_ptr<CoinStatsProbe> MakeCoinStatsProbe(TxIndexTestNode& n, bool in_memory = false)
{
    // The notifications of blocks mined so far run before the index registers: one still queued
    // would step a synced index back for a block it holds, a rewind the test did not cause.
    n.node.validation_signals->SyncWithValidationInterfaceQueue();
    return std::make_unique<CoinStatsProbe>(interfaces::CreateChainInterface(n.node), 1 << 20, in_memory, /*f_wipe=*/false);
}

// Polls every 2 ms for up to 60 seconds. The condition is tested before the deadline, so one that
// already holds returns true without sleeping.
bool CoinStatsWaitFor(const std::function<bool()>& pred)
{
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{60}};
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
    return true;
}

// The sync runs on a background thread, so StartBackgroundSync returns before the records exist,
// and the poll waits for them. BlockUntilSyncedToCurrentChain then covers blocks that reach the
// index by notification. A failed ASSERT leaves this helper but not the calling test.
void CoinStatsStartAndSync(CoinStatsIndex& index)
{
    ASSERT_TRUE(index.Init());
    ASSERT_TRUE(index.StartBackgroundSync());
    ASSERT_TRUE(CoinStatsWaitFor([&] { return index.GetSummary().synced; }));
    ASSERT_TRUE(index.BlockUntilSyncedToCurrentChain());
}

// The raw readers below open this path. The damage messages name its parent, because the operator
// is told to remove the whole directory of the index.
fs::path CoinStatsDbPath() { return g_args_manager.DataDirPath(/*net_specific=*/true) / "indexes" / "coinstats" / "db"; }

/** The statistics of the coins database as flushed now, walked coin by coin. */
kernel::CCoinsStats CoinStatsOfCoinsDb(TxIndexTestNode& n)
{
    // The walk reads the database beneath the cache, so coins not yet flushed would be missing
    // from the result.
    n.Flush();
    // cs_main is held just to fetch the pointer and not during the walk. The test must not connect
    // blocks while the view is being read.
    CCoinsView* view{WITH_LOCK(cs_main, return &n.Chainman().ActiveChainstate().CoinsDB())};
    const std::optional<kernel::CCoinsStats> stats{kernel::ComputeUTXOStats(kernel::CoinStatsHashType::MUHASH, view, n.Chainman().m_blockman)};
    EXPECT_TRUE(stats.has_value());
    // The function returns a value, so it cannot use ASSERT. A failed walk is recorded by the
    // EXPECT above, and the caller gets empty statistics that it can still compare.
    return stats.value_or(kernel::CCoinsStats{});
}

/** The totals a block-by-block reading of the chain gives, kept by the test itself. */
struct CoinStatsTally {
    // The coins unspent after the last applied block. Whole coins are kept and not just amounts,
    // because height and coinbase flag are part of what the set's digest covers.
    std::map<COutPoint, Coin> spendable;
    // Sums since genesis, which is why Apply must see each block exactly once and in order of
    // height.
    CAmount subsidy{0}, prevout_spent{0}, new_outputs_ex_coinbase{0}, coinbase{0}, genesis{0}, scripts{0}, unclaimed{0};

    // Unspendable are scripts longer than 10,000 bytes and those starting with OP_RETURN (0x6a). A
    // script of exactly 10,000 bytes and an empty one are spendable; the size test keeps script[0]
    // from being read on an empty script.
    static bool Unspendable(const CScript& script) { return script.size() > 10'000 || (script.size() > 0 && script[0] == 0x6a); }

    void Apply(const CBlock& block, int height, const Consensus::Params& params)
    {
        const CAmount block_subsidy{GetBlockSubsidy(height, params)};
        subsidy += block_subsidy;
        // The genesis outputs can never be spent. The whole subsidy is booked as unspendable and
        // no coin is added, so the other sums stay at zero.
        if (height == 0) {
            genesis += block_subsidy;
            return;
        }
        CAmount fees{0};
        CAmount claimed{0};
        for (const CTransactionRef& tx : block.vtx) {
            const bool is_coinbase{tx->IsCoinBase()};
            CAmount in{0};
            if (!is_coinbase) {
                for (const CTxIn& txin : tx->vin) {
                    const auto it{spendable.find(txin.prevout)};
                    // Inputs are looked up among the coins left by earlier transactions, including
                    // those of the same block, so transactions must be taken in block order. The
                    // check returns before the end iterator could be dereferenced.
                    ASSERT_NE(it, spendable.end());
                    in += it->second.out.nValue;
                    spendable.erase(it);
                }
            }
            CAmount out{0};
            for (uint32_t j = 0; j < tx->vout.size(); ++j) {
                const CTxOut& txout{tx->vout[j]};
                // Added before the test for unspendable scripts: an output that nobody can spend
                // still uses up the inputs' value, so it must lower the fee and count as claimed
                // in a coinbase.
                out += txout.nValue;
                if (Unspendable(txout.scriptPubKey)) {
                    scripts += txout.nValue;
                    continue;
                }
                spendable[COutPoint{tx->GetHash(), j}] = Coin{txout, height, is_coinbase};
                (is_coinbase ? coinbase : new_outputs_ex_coinbase) += txout.nValue;
            }
            prevout_spent += in;
            if (is_coinbase) {
                claimed = out;
            } else {
                fees += in - out;
            }
        }
        // What the coinbase could have taken but did not. If the fees are 100,000 and the coinbase
        // pays out just the subsidy, this grows by 100,000.
        unclaimed += block_subsidy + fees - claimed;
    }

    //! The set's columns, from the coins the test holds.
    void ExpectSet(const kernel::CCoinsStats& stats, const std::string& what) const
    {
        // Computed anew from the coins held at each call, so a mistake in the index's running
        // digest cannot carry over. The map's order does not matter to MuHash.
        MuHash3072 muhash;
        uint64_t bogo{0};
        CAmount amount{0};
        for (const auto& [outpoint, coin] : spendable) {
            kernel::MuHashInsertCoin(muhash, outpoint, coin);
            // The same measure as GetBogoSize: 50 plus the script's length.
            bogo += 50 + coin.out.scriptPubKey.size();
            amount += coin.out.nValue;
        }
        uint256 digest;
        muhash.Finalize(digest);
        EXPECT_EQ(stats.set_hash, digest) << what;
        EXPECT_EQ(stats.output_count, spendable.size()) << what;
        EXPECT_EQ(stats.bogo_size, bogo) << what;
        EXPECT_EQ(stats.total_amount, amount) << what;
    }

    void ExpectTotals(const kernel::CCoinsStats& stats, const std::string& what) const
    {
        EXPECT_EQ(stats.total_subsidy, subsidy) << what;
        EXPECT_EQ(stats.total_prevout_spent, prevout_spent) << what;
        EXPECT_EQ(stats.total_new_outputs_ex_coinbase, new_outputs_ex_coinbase) << what;
        EXPECT_EQ(stats.total_coinbase, coinbase) << what;
        EXPECT_EQ(stats.total_unspendables_genesis_block, genesis) << what;
        // No block given to Apply has the duplicate coinbase treatment, so this part must be zero,
        // and the sum below leaves it out. The test of that case compares records directly and
        // does not use this tally.
        EXPECT_EQ(stats.total_unspendables_vep30, 0) << what;
        EXPECT_EQ(stats.total_unspendables_scripts, scripts) << what;
        EXPECT_EQ(stats.total_unspendables_unclaimed_rewards, unclaimed) << what;
        EXPECT_EQ(stats.total_unspendable_amount, genesis + scripts + unclaimed) << what;
    }
};

/** The set columns of the index against the coins database's own walk. */
void CoinStatsExpectSameSet(const kernel::CCoinsStats& index_stats, const kernel::CCoinsStats& db_stats, const std::string& what)
{
    EXPECT_TRUE(index_stats.from_index) << what;
    EXPECT_EQ(index_stats.hashBlock, db_stats.hashBlock) << what;
    EXPECT_EQ(index_stats.height, db_stats.height) << what;
    EXPECT_EQ(index_stats.set_hash, db_stats.set_hash) << what;
    EXPECT_EQ(index_stats.output_count, db_stats.output_count) << what;
    EXPECT_EQ(index_stats.bogo_size, db_stats.bogo_size) << what;
    EXPECT_EQ(index_stats.total_amount, db_stats.total_amount) << what;
}

/** Every statistic of two records alike. */
void CoinStatsExpectEqual(const kernel::CCoinsStats& a, const kernel::CCoinsStats& b, const std::string& what)
{
    EXPECT_EQ(a.hashBlock, b.hashBlock) << what;
    EXPECT_EQ(a.set_hash, b.set_hash) << what;
    EXPECT_EQ(a.output_count, b.output_count) << what;
    EXPECT_EQ(a.bogo_size, b.bogo_size) << what;
    EXPECT_EQ(a.total_amount, b.total_amount) << what;
    EXPECT_EQ(a.total_subsidy, b.total_subsidy) << what;
    EXPECT_EQ(a.total_unspendable_amount, b.total_unspendable_amount) << what;
    EXPECT_EQ(a.total_prevout_spent, b.total_prevout_spent) << what;
    EXPECT_EQ(a.total_new_outputs_ex_coinbase, b.total_new_outputs_ex_coinbase) << what;
    EXPECT_EQ(a.total_coinbase, b.total_coinbase) << what;
    EXPECT_EQ(a.total_unspendables_genesis_block, b.total_unspendables_genesis_block) << what;
    EXPECT_EQ(a.total_unspendables_vep30, b.total_unspendables_vep30) << what;
    EXPECT_EQ(a.total_unspendables_scripts, b.total_unspendables_scripts) << what;
    EXPECT_EQ(a.total_unspendables_unclaimed_rewards, b.total_unspendables_unclaimed_rewards) << what;
}

/** A block on the tip whose first transaction spends the coinbase maturing with it into outputs of
 *  every kind (unspendable by first byte and by length, empty and 10,000-byte scripts, an ordinary
 *  one) and whose second spends the ordinary one inside the block; the coinbase claims no fees. */
std::shared_ptr<const CBlock> CoinStatsSpecialBlock(TxIndexTestNode& n)
{
    const CBlockIndex* tip{n.Tip()};
    // The new block will stand at tip + 1, and a coinbase may be spent COINBASE_MATURITY blocks
    // after its own. With the tip at COINBASE_MATURITY + 1 this picks the coinbase of height 2.
    const CBlockIndex* mature{tip->GetAncestor(tip->nHeight + 1 - COINBASE_MATURITY)};
    CBlock mature_block;
    Assert(n.Chainman().m_blockman.ReadBlock(mature_block, *Assert(mature)));
    const CTxOut& spent{mature_block.vtx[0]->vout[0]};

    CMutableTransaction kinds;
    kinds.vin.emplace_back(COutPoint{mature_block.vtx[0]->GetHash(), 0});
    kinds.vout.emplace_back(1'000, CScript() << OP_RETURN << std::vector<unsigned char>{1, 2, 3});
    kinds.vout.emplace_back(2'000, CScript{});
    const std::vector<unsigned char> long_script(10'000, OP_1);
    kinds.vout.emplace_back(3'000, CScript(long_script.begin(), long_script.end()));
    const std::vector<unsigned char> too_long_script(10'001, OP_1);
    kinds.vout.emplace_back(4'000, CScript(too_long_script.begin(), too_long_script.end()));
    // The four outputs above take 10,000 together. Taking off another 70,000 leaves exactly that
    // as the fee of this transaction.
    kinds.vout.emplace_back(spent.nValue - 10'000 - 70'000, n.script);
    // Signed once the outputs are complete, since the signature commits to them. An output added
    // afterwards would make it invalid.
    SignKeyHashWitnessInputs(kinds, {spent}, n.key);
    const CTransactionRef kinds_ref{MakeTransactionRef(std::move(kinds))};

    CMutableTransaction respend;
    // Output 4 is the ordinary one. The first transaction has to be final before this point,
    // because its txid is named here.
    respend.vin.emplace_back(COutPoint{kinds_ref->GetHash(), 4});
    respend.vout.emplace_back(kinds_ref->vout[4].nValue - 30'000, n.script);
    // The output being spent is passed along because a witness signature commits to its value and
    // script. The 30,000 missing from this transaction's output are its fee.
    SignKeyHashWitnessInputs(respend, {kinds_ref->vout[4]}, n.key);

    return std::make_shared<const CBlock>(TestMineBlock(*tip, n.Chainman().GetParams().GetConsensus(), n.script,
                                                        {kinds_ref, MakeTransactionRef(std::move(respend))}));
}

// ---- Independent reading of the database files, from the record tables alone. ----

std::map<std::string, std::string> CoinStatsReadRaw(const fs::path& path)
{
    std::map<std::string, std::string> out;
    leveldb::DB* raw{nullptr};
    const leveldb::Status status{leveldb::DB::Open(leveldb::Options{}, fs::PathToString(path), &raw)};
    EXPECT_TRUE(status.ok()) << status.ToString();
    if (!status.ok()) return out;
    std::unique_ptr<leveldb::DB> db{raw};
    // Declared after db and therefore destroyed before it; LevelDB requires iterators to be gone
    // before their database is deleted.
    std::unique_ptr<leveldb::Iterator> it{db->NewIterator(leveldb::ReadOptions{})};
    for (it->SeekToFirst(); it->Valid(); it->Next()) out[it->key().ToString()] = it->value().ToString();
    return out;
}

// Replaces the value of one key. The index must be closed before the call, and the database is
// closed again on return, so an index can open it next.
void CoinStatsWriteRaw(const fs::path& path, const std::string& key, const std::string& value)
{
    leveldb::DB* raw{nullptr};
    const leveldb::Status status{leveldb::DB::Open(leveldb::Options{}, fs::PathToString(path), &raw)};
    ASSERT_TRUE(status.ok()) << status.ToString();
    std::unique_ptr<leveldb::DB> db{raw};
    ASSERT_TRUE(db->Put(leveldb::WriteOptions{}, key, value).ok());
}

// The letter is followed by the height in big-endian order, so that LevelDB's bytewise order is
// also the order of heights. Height 258 gives the bytes 00 00 01 02.
std::string CoinStatsHeightKeyBytes(int height)
{
    const auto h{static_cast<uint32_t>(height)};
    return std::string{"t"} + static_cast<char>(h >> 24) + static_cast<char>((h >> 16) & 0xFF) + static_cast<char>((h >> 8) & 0xFF) +
           static_cast<char>(h & 0xFF);
}

// The hash goes in as its 32 bytes in memory order, not as the reversed text form.
std::string CoinStatsHashKeyBytes(const uint256& hash)
{
    return std::string{"s"} + std::string{reinterpret_cast<const char*>(hash.begin()), 32};
}

int64_t CoinStatsLe64(const std::string& bytes, size_t offset)
{
    uint64_t v{0};
    // Starts at the highest byte and shifts the lower ones in, so 05 01 followed by six zero bytes
    // gives 1 * 256 + 5 = 261. The cast to unsigned char prevents sign extension of bytes above
    // 0x7f, and at() throws if the record is too short.
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(offset + static_cast<size_t>(i)));
    return static_cast<int64_t>(v);
}

/** The 128-byte record as the record table lays it out. */
kernel::CCoinsStats CoinStatsDecodeRecord(const std::string& bytes, const uint256& block_hash)
{
    EXPECT_EQ(bytes.size(), 128u);
    kernel::CCoinsStats s;
    s.hashBlock = block_hash;
    // The digest fills the first 32 bytes. Twelve numbers of eight bytes follow, the last at
    // offset 120, which makes 32 + 12 * 8 = 128 bytes. The height is not part of the record and
    // stays unset.
    std::copy(bytes.begin(), bytes.begin() + 32, reinterpret_cast<char*>(s.set_hash.begin()));
    s.output_count = static_cast<uint64_t>(CoinStatsLe64(bytes, 32));
    s.bogo_size = static_cast<uint64_t>(CoinStatsLe64(bytes, 40));
    s.total_amount = CoinStatsLe64(bytes, 48);
    s.total_subsidy = CoinStatsLe64(bytes, 56);
    s.total_unspendable_amount = CoinStatsLe64(bytes, 64);
    s.total_prevout_spent = CoinStatsLe64(bytes, 72);
    s.total_new_outputs_ex_coinbase = CoinStatsLe64(bytes, 80);
    s.total_coinbase = CoinStatsLe64(bytes, 88);
    s.total_unspendables_genesis_block = CoinStatsLe64(bytes, 96);
    s.total_unspendables_vep30 = CoinStatsLe64(bytes, 104);
    s.total_unspendables_scripts = CoinStatsLe64(bytes, 112);
    s.total_unspendables_unclaimed_rewards = CoinStatsLe64(bytes, 120);
    return s;
}

/** The height record's 160 bytes: block hash, then the record. */
kernel::CCoinsStats CoinStatsDecodeHeightValue(const std::string& bytes)
{
    EXPECT_EQ(bytes.size(), 160u);
    uint256 hash;
    std::copy(bytes.begin(), bytes.begin() + 32, reinterpret_cast<char*>(hash.begin()));
    // The first 32 of the 160 bytes are taken off here, which leaves the same 128-byte record that
    // is stored under a hash key.
    return CoinStatsDecodeRecord(bytes.substr(32), hash);
}

uint256 CoinStatsDigestOfState(const std::string& bytes)
{
    // The state is the running MuHash itself, two numbers of 384 bytes, and not its digest. It has
    // to be finalized before it can be compared with a record's set_hash.
    EXPECT_EQ(bytes.size(), 768u);
    std::array<unsigned char, 768> raw{};
    // The copy is capped at the array's size. A value of the wrong length is reported above and
    // still cannot write past the end.
    std::copy(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 768), raw.begin());
    MuHash3072 muhash{MuHash3072::FromBytes(raw)};
    uint256 digest;
    muhash.Finalize(digest);
    return digest;
}

/** Rewrites a block's undo record in place with the given content and a valid checksum, as a
 *  faulty or hostile store could hand it back. */
void CoinStatsRewriteUndo(TxIndexTestNode& n, const CBlockIndex& block, const CBlockUndo& undo)
{
    const FlatFilePos pos{WITH_LOCK(cs_main, return FlatFilePos(block.nFile, block.nUndoOffset))};
    AutoFile file{n.Chainman().m_blockman.OpenUndoFile(pos, /*fReadOnly=*/false)};
    ASSERT_FALSE(file.IsNull());
    HashWriter hasher{};
    // The checksum covers the previous block's hash and then the undo data. With it correct,
    // ReadBlockUndo accepts the record, and the mismatch is left for the index to notice.
    hasher << block.pprev->GetBlockHash() << undo;
    file << undo << hasher.GetHash();
    // Output is buffered, so a write error may show only on closing. The record must also be on
    // file before the test reads it back.
    ASSERT_EQ(file.fclose(), 0);
}

} // namespace

TEST(CoinStatsIndexRecords, MatchCoinsDatabaseAndBlockSumsAfterEveryBlock)
{
    ::TempDir dir{"tw_coinstats_records"};
    // Declared outside the inner block so that the records outlive the index. The files can be
    // read raw once the index has closed them.
    std::vector<kernel::CCoinsStats> by_height;
    {
        TxIndexTestNode n{dir.path()};
        ASSERT_TRUE(n.Load());
        n.txs_per_block = 2;
        const Consensus::Params& params{n.Chainman().GetParams().GetConsensus()};
        auto index{MakeCoinStatsProbe(n)};
        CoinStatsStartAndSync(*index);
        EXPECT_EQ(index->GetDisableHint().original, "set -coinstatsindex=0");

        CoinStatsTally tally;
        CBlock genesis;
        ASSERT_TRUE(n.Chainman().m_blockman.ReadBlock(genesis, *n.At(0)));
        // The tally starts empty and the loop below starts at height 1, so genesis is applied by
        // hand.
        tally.Apply(genesis, 0, params);
        // Compares three independent sources at the tip: the index's record, a walk of the coins
        // database, and the tally built from the blocks. The tally must already include the tip
        // when this is called.
        const auto check_tip{[&](const std::string& what) {
            ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
            const std::optional<kernel::CCoinsStats> stats{index->LookUpStats(*n.Tip())};
            ASSERT_TRUE(stats.has_value()) << what;
            CoinStatsExpectSameSet(*stats, CoinStatsOfCoinsDb(n), what);
            tally.ExpectSet(*stats, what);
            tally.ExpectTotals(*stats, what);
            by_height.push_back(*stats);
        }};
        check_tip("genesis");
        // Ordinary blocks until coinbases mature, then ordinary spends, chained inside their blocks.
        // Every coinbase claims its subsidy without the fees and carries a zero-valued 0x6a output.
        for (int i = 0; i < COINBASE_MATURITY + 6; ++i) {
            ASSERT_TRUE(n.Mine(1));
            CBlock block;
            ASSERT_TRUE(n.Chainman().m_blockman.ReadBlock(block, *n.Tip()));
            tally.Apply(block, n.Tip()->nHeight, params);
            check_tip("height " + std::to_string(n.Tip()->nHeight));
            // An ASSERT inside the lambda leaves just the lambda. This check ends the test at the
            // first bad height, as the running sums would repeat the same error at each later one.
            if (::testing::Test::HasFailure()) return;
        }
        // Shows that the chain really contained fees and spends. Otherwise the comparisons of
        // those columns would have passed on zeros.
        EXPECT_GT(tally.unclaimed, 0);
        EXPECT_GT(tally.prevout_spent, 0);
        n.Flush();
        // The flush lets the index commit its state, and that work runs from the notification
        // queue. Waiting for the queue puts the state of the last tip on disk before the index is
        // destroyed.
        n.node.validation_signals->SyncWithValidationInterfaceQueue();
    }

    // The files, read without the index: height keys, record bytes, and the committed state
    // whose digest is the tip's.
    const std::map<std::string, std::string> raw{CoinStatsReadRaw(CoinStatsDbPath())};
    for (size_t height = 0; height < by_height.size(); ++height) {
        const auto it{raw.find(CoinStatsHeightKeyBytes(static_cast<int>(height)))};
        ASSERT_NE(it, raw.end()) << height;
        CoinStatsExpectEqual(CoinStatsDecodeHeightValue(it->second), by_height[height], "raw height " + std::to_string(height));
    }
    const auto state{raw.find("M")};
    ASSERT_NE(state, raw.end());
    // Height records are checked for each block, but the running state is kept for the committed
    // block alone, so its digest is compared with the last record.
    EXPECT_EQ(CoinStatsDigestOfState(state->second), by_height.back().set_hash);
    // Nothing was disconnected: no hash records.
    for (const auto& [key, value] : raw) EXPECT_NE(key.at(0), 's');
}

// Consensus admits none of these output kinds after genesis, so the block is stored without being
// connected, with the undo data its spends would have, and appended by the index directly.
TEST(CoinStatsIndexRecords, EveryOutputKindOfAStoredBlock)
{
    ::TempDir dir{"tw_coinstats_kinds"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    n.txs_per_block = 2;
    // The special block comes next, at height COINBASE_MATURITY + 2, where the coinbase of height
    // 2 becomes spendable.
    ASSERT_TRUE(n.Mine(COINBASE_MATURITY + 1));
    const Consensus::Params& params{n.Chainman().GetParams().GetConsensus()};
    auto index{MakeCoinStatsProbe(n)};
    CoinStatsStartAndSync(*index);

    CoinStatsTally tally;
    for (int height = 0; height <= n.Tip()->nHeight; ++height) {
        CBlock block;
        ASSERT_TRUE(n.Chainman().m_blockman.ReadBlock(block, *n.At(height)));
        tally.Apply(block, height, params);
    }
    // The mined blocks have already added to these sums, so the amounts of the special block are
    // checked as differences.
    const CAmount scripts_before{tally.scripts};
    const CAmount unclaimed_before{tally.unclaimed};

    const std::shared_ptr<const CBlock> block{CoinStatsSpecialBlock(n)};
    const CBlockIndex* tip{n.Tip()};
    CBlockUndo undo;
    // The coinbase spends nothing and has no undo entry, so vtxundo[i - 1] belongs to vtx[i].
    for (size_t i = 1; i < block->vtx.size(); ++i) {
        CTxUndo& tx_undo{undo.vtxundo.emplace_back()};
        for (const CTxIn& txin : block->vtx[i]->vin) {
            // The second transaction spends an output of the first, inside the block.
            const auto it{tally.spendable.find(txin.prevout)};
            // The tally does not yet hold this block. A coin it does not know must come from the
            // first transaction, and is built with the new block's height and without the coinbase
            // flag.
            tx_undo.vprevout.push_back(it != tally.spendable.end() ? it->second : Coin{block->vtx[1]->vout[txin.prevout.n], tip->nHeight + 1, false});
        }
    }
    CBlockIndex* entry{nullptr};
    {
        LOCK(cs_main);
        entry = n.Chainman().m_blockman.AddToBlockIndex(*block, n.Chainman().m_best_header);
        const FlatFilePos pos{n.Chainman().m_blockman.WriteBlock(*block, entry->nHeight)};
        ASSERT_FALSE(pos.IsNull());
        // The file number has to be in the entry before WriteBlockUndo runs, since undo data goes
        // into the undo file with the same number as the block file.
        entry->nFile = pos.nFile;
        entry->nDataOffset = pos.nPos;
        entry->nStatus |= BLOCK_HAVE_DATA;
        BlockValidationState state;
        ASSERT_TRUE(n.Chainman().m_blockman.WriteBlockUndo(undo, state, *entry));
    }
    // Applied after the undo data was put together, because Apply removes the spent coins from
    // which that data was copied.
    tally.Apply(*block, entry->nHeight, params);
    // The block was never connected, so no notification will bring it to the index, and the test
    // hands it over directly.
    ASSERT_TRUE(index->Append(kernel::MakeBlockInfo(entry, block.get())));

    const std::optional<kernel::CCoinsStats> stats{index->LookUpStats(*entry)};
    ASSERT_TRUE(stats.has_value());
    tally.ExpectSet(*stats, "stored block");
    tally.ExpectTotals(*stats, "stored block");
    // The 0x6a output and the 10,001-byte one; the empty and the 10,000-byte scripts stay spendable.
    EXPECT_EQ(tally.scripts - scripts_before, 1'000 + 4'000);
    // Outputs 1 and 2 are the empty script and the one of exactly 10,000 bytes, the two that lie
    // just on the spendable side of the rule.
    EXPECT_EQ(tally.spendable.count(COutPoint{block->vtx[1]->GetHash(), 1}), 1u);
    EXPECT_EQ(tally.spendable.count(COutPoint{block->vtx[1]->GetHash(), 2}), 1u);
    // The unclaimed fees of both transactions.
    EXPECT_EQ(tally.unclaimed - unclaimed_before, 70'000 + 30'000);
}

TEST(CoinStatsIndexRecords, GenesisValuesAndBlocksNeverIndexed)
{
    ::TempDir dir{"tw_coinstats_genesis"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    ASSERT_TRUE(n.Mine(3));
    auto index{MakeCoinStatsProbe(n)};
    CoinStatsStartAndSync(*index);

    const std::optional<kernel::CCoinsStats> genesis{index->LookUpStats(*n.At(0))};
    ASSERT_TRUE(genesis.has_value());
    // The genesis subsidy appears in three columns: as subsidy, as the genesis part of the
    // unspendable amount, and as that amount's total. The coin set itself stays empty.
    const CAmount subsidy{GetBlockSubsidy(0, n.Chainman().GetParams().GetConsensus())};
    EXPECT_EQ(genesis->height, 0);
    EXPECT_EQ(genesis->hashBlock, n.At(0)->GetBlockHash());
    EXPECT_TRUE(genesis->from_index);
    EXPECT_EQ(genesis->output_count, 0u);
    EXPECT_EQ(genesis->bogo_size, 0u);
    EXPECT_EQ(genesis->total_amount, 0);
    EXPECT_EQ(genesis->total_subsidy, subsidy);
    EXPECT_EQ(genesis->total_unspendable_amount, subsidy);
    EXPECT_EQ(genesis->total_unspendables_genesis_block, subsidy);
    EXPECT_EQ(genesis->total_prevout_spent, 0);
    EXPECT_EQ(genesis->total_new_outputs_ex_coinbase, 0);
    EXPECT_EQ(genesis->total_coinbase, 0);
    EXPECT_EQ(genesis->total_unspendables_vep30, 0);
    EXPECT_EQ(genesis->total_unspendables_scripts, 0);
    EXPECT_EQ(genesis->total_unspendables_unclaimed_rewards, 0);
    MuHash3072 empty;
    uint256 empty_digest;
    empty.Finalize(empty_digest);
    // The digest of an empty set is a proper hash value and not a null one.
    EXPECT_EQ(genesis->set_hash, empty_digest);

    // A block of equal work that never became active, at a height whose record names another block.
    const CBlockIndex* side{n.Mine(1, n.At(2), /*salt=*/99)};
    ASSERT_NE(side, nullptr);
    // The side block reaches the tip's height without passing it, so the block seen first stays
    // active and the index is never told to append the other.
    ASSERT_NE(side, n.Tip());
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    // The record at this height belongs to the active block. Looking it up by height alone would
    // return another block's numbers, so the hash in the record has to be compared.
    EXPECT_FALSE(index->LookUpStats(*side).has_value());
    // A block above the index's records.
    ASSERT_TRUE(index->LookUpStats(*n.Tip()).has_value());
    CBlockIndex unknown{};
    const uint256 unknown_hash{uint256::ONE};
    // The entry stores a pointer to its hash, so unknown_hash must live as long as the entry is
    // used.
    unknown.phashBlock = &unknown_hash;
    unknown.nHeight = 1000;
    EXPECT_FALSE(index->LookUpStats(unknown).has_value());
}

TEST(CoinStatsIndexRecords, DuplicateCoinbaseBlockAddsOnlyItsSubsidyAndReversesExactly)
{
    ::TempDir dir{"tw_coinstats_dupcb"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    ASSERT_TRUE(n.Mine(4));
    const CBlockIndex* listed{n.At(3)};
    const CAmount subsidy{GetBlockSubsidy(3, n.Chainman().GetParams().GetConsensus())};
    // Set before the index exists, because the sync decides how to treat block 3 when it appends
    // it. Setting it later would leave an ordinary record there.
    SetUnspendableDuplicateCoinbaseBlocksForTesting(std::vector<std::pair<int32_t, uint256>>{{3, listed->GetBlockHash()}});
    // The fixed list comes back however the test ends: other tests' chains have the same blocks.
    const struct RestoreList {
        ~RestoreList() { SetUnspendableDuplicateCoinbaseBlocksForTesting(std::nullopt); }
    } restore_list;

    auto index{MakeCoinStatsProbe(n)};
    CoinStatsStartAndSync(*index);
    const kernel::CCoinsStats before{*index->LookUpStats(*n.At(2))};
    // Both records are taken before the reorganisation, after which height 3 describes another
    // block.
    const kernel::CCoinsStats at{*index->LookUpStats(*listed)};
    EXPECT_EQ(before.total_unspendables_vep30, 0);
    EXPECT_EQ(at.total_unspendables_vep30, subsidy);
    // Its coinbase outputs are neither counted nor in the set, and nothing is left unclaimed.
    EXPECT_EQ(at.total_coinbase, before.total_coinbase);
    EXPECT_EQ(at.output_count, before.output_count);
    EXPECT_EQ(at.set_hash, before.set_hash);
    EXPECT_EQ(at.total_unspendables_unclaimed_rewards, before.total_unspendables_unclaimed_rewards);
    // The whole subsidy moves into the unspendable amount through a single part. The set, the
    // coinbase sum and the unclaimed rewards stay as they were at block 2.
    EXPECT_EQ(at.total_unspendable_amount, before.total_unspendable_amount + subsidy);

    // Disconnecting it undoes exactly that (the reversal checks every field against block 2's record).
    ASSERT_TRUE(n.Mine(3, n.At(2), /*salt=*/7));
    // Three blocks on height 2 reach height 5, past the old tip at 4, so the chain switches and
    // blocks 4 and 3 are reversed.
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    ASSERT_EQ(index->rewinds.size(), 1u);
    EXPECT_EQ(index->rewinds[0].second.height, 2);
    // The new block at height 3 has a different hash, so it is not on the list and is counted as
    // an ordinary block.
    EXPECT_EQ(index->LookUpStats(*n.At(3))->total_unspendables_vep30, 0);
    CoinStatsExpectSameSet(*index->LookUpStats(*n.Tip()), CoinStatsOfCoinsDb(n), "after the reorganisation");
}

TEST(CoinStatsIndexRewind, TwoBlockReorganisationKeepsAbandonedRecords)
{
    ::TempDir dir{"tw_coinstats_reorg"};
    std::map<uint256, kernel::CCoinsStats> abandoned;
    uint256 fork_hash;
    {
        TxIndexTestNode n{dir.path()};
        ASSERT_TRUE(n.Load());
        n.txs_per_block = 2;
        ASSERT_TRUE(n.Mine(COINBASE_MATURITY + 3));
        auto index{MakeCoinStatsProbe(n)};
        CoinStatsStartAndSync(*index);

        // Two blocks below the tip. The three blocks mined on it later outweigh the two they
        // replace.
        const CBlockIndex* fork{n.At(n.Tip()->nHeight - 2)};
        fork_hash = fork->GetBlockHash();
        // Saved before the reorganisation overwrites the height records. The fork point is
        // included because the rewind stores its record under its hash as well.
        for (const CBlockIndex* b : std::vector<const CBlockIndex*>{fork, n.At(fork->nHeight + 1), n.Tip()}) abandoned[b->GetBlockHash()] = *index->LookUpStats(*b);
        std::vector<const CBlockIndex*> old_blocks{n.At(fork->nHeight + 1), n.Tip()};

        ASSERT_TRUE(n.Mine(3, fork, /*salt=*/5));
        ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
        // One rewind covers both blocks, from the old tip straight to the fork point, and not one
        // rewind for each block.
        ASSERT_EQ(index->rewinds.size(), 1u);
        EXPECT_EQ(index->rewinds[0].first.hash, old_blocks.back()->GetBlockHash());
        EXPECT_EQ(index->rewinds[0].second.hash, fork_hash);

        // Disconnected blocks still answer, with what they had.
        for (const CBlockIndex* b : old_blocks) {
            const std::optional<kernel::CCoinsStats> stats{index->LookUpStats(*b)};
            ASSERT_TRUE(stats.has_value());
            CoinStatsExpectEqual(*stats, abandoned[b->GetBlockHash()], "abandoned " + std::to_string(b->nHeight));
        }
        // The heights now describe the new blocks.
        for (int height = fork->nHeight + 1; height <= n.Tip()->nHeight; ++height) {
            const std::optional<kernel::CCoinsStats> stats{index->LookUpStats(*n.At(height))};
            ASSERT_TRUE(stats.has_value());
            EXPECT_EQ(stats->hashBlock, n.At(height)->GetBlockHash());
        }
        CoinStatsExpectSameSet(*index->LookUpStats(*n.Tip()), CoinStatsOfCoinsDb(n), "new tip");
        // Every running value was back at the fork point's record: the new branch's first block
        // built on it exactly as a fresh build does.
        auto fresh{MakeCoinStatsProbe(n, /*in_memory=*/true)};
        // The fresh index reads only the chain as it is now and never rewinds, so it shows what
        // the records would be without the reorganisation.
        CoinStatsStartAndSync(*fresh);
        for (int height = 0; height <= n.Tip()->nHeight; ++height) {
            CoinStatsExpectEqual(*index->LookUpStats(*n.At(height)), *fresh->LookUpStats(*n.At(height)), "height " + std::to_string(height));
        }
        n.Flush();
        n.node.validation_signals->SyncWithValidationInterfaceQueue();
    }

    // The fork point and both abandoned blocks were copied under their hashes, byte for byte.
    const std::map<std::string, std::string> raw{CoinStatsReadRaw(CoinStatsDbPath())};
    // Three entries are expected, the fork point and the two abandoned blocks. They are found by
    // hash key, as their heights above the fork now describe other blocks.
    for (const auto& [hash, stats] : abandoned) {
        const auto it{raw.find(CoinStatsHashKeyBytes(hash))};
        ASSERT_NE(it, raw.end()) << hash.ToString();
        CoinStatsExpectEqual(CoinStatsDecodeRecord(it->second, hash), stats, "hash record");
    }
}

TEST(CoinStatsIndexRewind, RestartAfterUncleanStopResumesAndRewindsFromAbandonedBlock)
{
    ::TempDir dir{"tw_coinstats_restart"};
    uint256 committed;
    {
        TxIndexTestNode n{dir.path()};
        ASSERT_TRUE(n.Load());
        n.txs_per_block = 2;
        ASSERT_TRUE(n.Mine(COINBASE_MATURITY + 3));
        auto index{MakeCoinStatsProbe(n)};
        CoinStatsStartAndSync(*index);
        // Committed at the tip by the flush.
        n.Flush();
        // The commit runs from the notification queue, so the queue is drained before this tip is
        // noted as the committed block.
        n.node.validation_signals->SyncWithValidationInterfaceQueue();
        committed = n.Tip()->GetBlockHash();
        // A reorganisation, then more blocks over the abandoned heights, never committed.
        ASSERT_TRUE(n.Mine(4, n.At(n.Tip()->nHeight - 2), /*salt=*/3));
        ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
        // The new branch ends two blocks above the old tip and has overwritten the two abandoned
        // heights. The committed state still belongs to the old tip, whose record is now found
        // under its hash alone.
        ASSERT_EQ(index->rewinds.size(), 1u);
        // The index goes before the chainstate's flush could let it commit: as if killed.
        index.reset();
        // The chainstate is written without the index, so after the restart the chain is on the
        // new branch while the index's state is on the old one.
        n.Flush();
    }
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    LogCapture log;
    auto index{MakeCoinStatsProbe(n)};
    ASSERT_TRUE(index->Init());
    // Init goes back to the committed block and not to the last block appended, although records
    // of the new branch are already in the database.
    EXPECT_EQ(index->GetSummary().best_block_hash, committed);
    ASSERT_TRUE(index->StartBackgroundSync());
    ASSERT_TRUE(CoinStatsWaitFor([&] { return index->GetSummary().synced; }));
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    // The rewind ran again from the committed block, finding the old records by hash.
    ASSERT_EQ(index->rewinds.size(), 1u);
    EXPECT_EQ(index->rewinds[0].first.hash, committed);
    // The rewind first reads the record by height and finds a block of the new branch there, which
    // gives this warning. It then succeeds by hash, so the "not found" message must be absent.
    EXPECT_TRUE(log.Contains("WARNING: previous block header belongs to unexpected block"));
    EXPECT_FALSE(log.Contains("previous block header not found"));
    CoinStatsExpectSameSet(*index->LookUpStats(*n.Tip()), CoinStatsOfCoinsDb(n), "after restart");
}

TEST(CoinStatsIndexInit, DamagedStateOrDigestMismatchFailsInit)
{
    ::TempDir dir{"tw_coinstats_damaged"};
    {
        TxIndexTestNode n{dir.path()};
        ASSERT_TRUE(n.Load());
        ASSERT_TRUE(n.Mine(4));
        auto index{MakeCoinStatsProbe(n)};
        CoinStatsStartAndSync(*index);
        n.Flush();
        n.node.validation_signals->SyncWithValidationInterfaceQueue();
    }
    // Read with the index closed. This one state serves as the source of the damaged cases and is
    // written back unchanged for the intact one.
    const std::string good_state{CoinStatsReadRaw(CoinStatsDbPath()).at("M")};
    ASSERT_EQ(good_state.size(), 768u);
    std::string empty_set_state(768, '\0');
    // Numerator and denominator are both 1, each the lowest byte of a 384-byte little-endian
    // number. That is a well-formed state of the empty set, so only comparing its digest with the
    // best block's record can reveal it.
    empty_set_state[0] = 1;
    empty_set_state[384] = 1;

    struct Case {
        std::string name;
        std::string state;
        bool fails;
    };
    const std::vector<Case> cases{
        {"truncated state", good_state.substr(0, 700), true},
        {"state of another set", empty_set_state, true},
        {"intact state", good_state, false},
    };
    // The intact state comes last. Its success shows that the earlier failures came from the state
    // alone and that a failed Init left the rest of the database usable.
    for (const Case& c : cases) {
        // Written while no index is open: the one from the previous pass was destroyed at the end
        // of the loop body.
        CoinStatsWriteRaw(CoinStatsDbPath(), "M", c.state);
        TxIndexTestNode n{dir.path()};
        ASSERT_TRUE(n.Load());
        LogCapture log;
        auto index{MakeCoinStatsProbe(n)};
        EXPECT_EQ(index->Init(), !c.fails) << c.name;
        EXPECT_EQ(log.Contains("CustomInit: Cannot read current coinstatsindex state; index may be corrupted"), c.fails) << c.name;
    }
}

TEST(CoinStatsIndexInit, UndoDataNotFittingTheBlockFailsTheAppend)
{
    struct Case {
        std::string name;
        std::function<void(CBlockUndo&)> damage;
    };
    const std::vector<Case> cases{
        {"entry removed", [](CBlockUndo& u) { u.vtxundo.pop_back(); }},
        {"coin removed", [](CBlockUndo& u) { u.vtxundo.back().vprevout.pop_back(); }},
        {"coin added", [](CBlockUndo& u) {
             const Coin extra{u.vtxundo.front().vprevout.front()};
             u.vtxundo.front().vprevout.push_back(extra);
         }},
    };
    for (const Case& c : cases) {
        ::TempDir dir{"tw_coinstats_undo"};
        TxIndexTestNode n{dir.path()};
        ASSERT_TRUE(n.Load());
        n.txs_per_block = 2;
        ASSERT_TRUE(n.Mine(COINBASE_MATURITY + 2));
        n.Flush();
        // The tip's undo record was the last one written, so a rewritten record that is longer
        // does not run into that of another block.
        const CBlockIndex* damaged{n.Tip()};
        CBlockUndo undo;
        ASSERT_TRUE(n.Chainman().m_blockman.ReadBlockUndo(undo, *damaged));
        // One entry for each of the two transactions besides the coinbase. The damage functions
        // rely on the entries and their coins being there.
        ASSERT_EQ(undo.vtxundo.size(), 2u);
        c.damage(undo);
        CoinStatsRewriteUndo(n, *damaged, undo);
        CBlockUndo reread;
        // The damaged record still reads without error, so the failure below comes from comparing
        // it with the block and not from its checksum.
        ASSERT_TRUE(n.Chainman().m_blockman.ReadBlockUndo(reread, *damaged)) << c.name;

        LogCapture log;
        auto index{MakeCoinStatsProbe(n)};
        ASSERT_TRUE(index->Init());
        ASSERT_TRUE(index->StartBackgroundSync());
        // StartBackgroundSync succeeds, since the bad block is met later on the sync thread. The
        // failure appears as a request to shut the node down.
        ASSERT_TRUE(CoinStatsWaitFor([&] { return n.shutdown.IsInterrupted(); })) << c.name;
        // Ends the sync thread before the log and the messages are looked at.
        index->Stop();
        EXPECT_TRUE(log.Contains("does not fit block " + damaged->GetBlockHash().ToString() + " at height ")) << c.name;
        EXPECT_TRUE(n.UiShown("Failed to write block " + damaged->GetBlockHash().ToString())) << c.name;
        EXPECT_FALSE(index->GetSummary().synced) << c.name;
        // Undo data that does not fit its block is fatal to the node. A bad record of the index's
        // own, tested further down, stops just the index.
        EXPECT_EQ(n.node.exit_status.load(), EXIT_FAILURE) << c.name;
    }
}

// ---- Stored records that do not fit. ----

namespace {

// Builds the complete expected message so that tests compare it exactly, including the path to
// remove, which is the directory above the database.
std::string CoinStatsDamageText(const CBlockIndex& block, const std::string& fault)
{
    return strprintf("its record of block %s at height %d %s: the index is damaged. Remove %s and restart the node so that the "
                     "index is built again.",
                     block.GetBlockHash().ToString(), block.nHeight, fault, fs::PathToString(CoinStatsDbPath().parent_path()));
}

const std::string COINSTATS_AMOUNT_FAULT{"does not balance (total_amount is not the outputs created less those spent)"};

} // namespace

TEST(CoinStatsIndexDamage, RecordsThatDoNotBalanceAreNeverAnswered)
{
    ::TempDir dir{"tw_coinstats_balance"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    n.txs_per_block = 2;
    ASSERT_TRUE(n.Mine(COINBASE_MATURITY + 3));
    auto index{MakeCoinStatsProbe(n)};
    CoinStatsStartAndSync(*index);
    // Not the tip, so there is a record above it to show that the damage stays confined to one
    // height.
    const CBlockIndex& damaged{*n.At(COINBASE_MATURITY + 1)};
    // The untouched value, written back after each case so that the cases do not add up.
    const CoinStatsProbe::HeightValue sound{index->ReadHeightValue(damaged.nHeight)};

    struct Case {
        std::string name;
        size_t offset;
        std::string fault;
    };
    const std::vector<Case> cases{
        {"total amount raised by a coin", CoinStatsProbe::AT_TOTAL_AMOUNT, COINSTATS_AMOUNT_FAULT},
        {"subsidy raised by a coin", CoinStatsProbe::AT_TOTAL_SUBSIDY,
         "does not balance (the outputs spent and the subsidy are not the outputs created and the unspendable amount)"},
        {"unspendable scripts raised by a coin", CoinStatsProbe::AT_UNSPENDABLES_SCRIPTS,
         "does not balance (total_unspendable_amount is not the sum of its parts)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a single field by one coin and so breaks one of the sums that tie the
        // columns together. The expected fault names that sum.
        index->RaiseHeightField(damaged.nHeight, c.offset, COIN);
        std::string damage;
        EXPECT_FALSE(index->LookUpStats(damaged, &damage).has_value());
        EXPECT_EQ(damage, CoinStatsDamageText(damaged, c.fault));
        // Its neighbours still answer, and the index goes on.
        EXPECT_TRUE(index->LookUpStats(*n.At(damaged.nHeight + 1)).has_value());
        // A failed lookup refuses the one answer and does not stop the index, so no damage is
        // recorded for the index as a whole.
        EXPECT_FALSE(index->DamageText().has_value());
        index->WriteHeightValue(damaged.nHeight, sound);
        // Cleared first, because a successful lookup should leave the text alone and the previous
        // message would otherwise still be in it.
        damage.clear();
        EXPECT_TRUE(index->LookUpStats(damaged, &damage).has_value());
        EXPECT_EQ(damage, "");
    }

    // The best block's record that does not balance is a start-up failure, as a damaged state is:
    // every record built on it would carry its error.
    index->RaiseHeightField(n.Tip()->nHeight, CoinStatsProbe::AT_TOTAL_AMOUNT, COIN);
    n.Flush();
    // Lets the index commit at the tip, so that the restart meets a good state beside a record
    // that does not balance.
    n.node.validation_signals->SyncWithValidationInterfaceQueue();
    // The old index has to release the database before another one can open it.
    index.reset();
    LogCapture log;
    auto restarted{MakeCoinStatsProbe(n)};
    EXPECT_FALSE(restarted->Init());
    EXPECT_TRUE(log.Contains("CustomInit: Cannot read current coinstatsindex state; index may be corrupted"));
}

TEST(CoinStatsIndexDamage, ARecordThatDoesNotFitStopsTheIndexAndNotTheNode)
{
    // A chain of six blocks; the damaged record is that of height 4, or of the tip when a block is
    // connected on it. A reorganisation onto a branch from height 4 reverses blocks 6 and 5, the
    // last of which must give back record 4.
    constexpr int FORK_HEIGHT{4};
    constexpr int TIP_HEIGHT{6};
    enum class Step { REORG, APPEND };
    struct Case {
        std::string name;
        Step step;
        std::function<void(CoinStatsProbe&, int)> damage;
        //! The fault the stop names, given block 5 (whose reversal meets record 4).
        std::function<std::string(const CBlockIndex&)> fault;
        //! The text is about the records of a range, not of one block.
        bool range{false};
    };
    // The parameters are captured by value, because the returned function runs long after this
    // call has ended.
    const auto raise = [](size_t offset, uint64_t delta) {
        return [offset, delta](CoinStatsProbe& index, int height) { index.RaiseHeightField(height, offset, delta); };
    };
    // For faults whose text does not depend on the reversed block.
    const auto fixed = [](const std::string& fault) { return [fault](const CBlockIndex&) { return fault; }; };
    // A changed total breaks the balance of the record and is reported as such. An output count or
    // a digest takes part in no such sum, so it is noticed only when compared with the statistics
    // computed by reversing block 5 or kept at the tip.
    const std::vector<Case> cases{
        {"reorganisation over a total amount raised by a coin", Step::REORG, raise(CoinStatsProbe::AT_TOTAL_AMOUNT, COIN),
         fixed(COINSTATS_AMOUNT_FAULT)},
        {"reorganisation over an output count raised by one", Step::REORG, raise(CoinStatsProbe::AT_OUTPUT_COUNT, 1),
         [](const CBlockIndex& reversed) {
             return "differs in transaction_output_count from the statistics that reversing block " + reversed.GetBlockHash().ToString() +
                    " gives";
         }},
        {"reorganisation over a digest with a byte changed", Step::REORG, raise(CoinStatsProbe::AT_MUHASH, 1),
         [](const CBlockIndex& reversed) {
             return "differs in muhash from the statistics that reversing block " + reversed.GetBlockHash().ToString() + " gives";
         }},
        {"reorganisation over a removed record", Step::REORG, [](CoinStatsProbe& index, int height) { index.EraseHeightValue(height); },
         fixed(strprintf("its records of heights %d to %d cannot all be read", FORK_HEIGHT, TIP_HEIGHT)), /*range=*/true},
        {"block on a tip whose output count was raised", Step::APPEND, raise(CoinStatsProbe::AT_OUTPUT_COUNT, 1),
         fixed("differs from the statistics the index reached there in transaction_output_count")},
        {"block on a tip whose total amount was raised", Step::APPEND, raise(CoinStatsProbe::AT_TOTAL_AMOUNT, COIN), fixed(COINSTATS_AMOUNT_FAULT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::TempDir dir{"tw_coinstats_stop"};
        TxIndexTestNode n{dir.path()};
        ASSERT_TRUE(n.Load());
        ASSERT_TRUE(n.Mine(TIP_HEIGHT));
        auto index{MakeCoinStatsProbe(n)};
        CoinStatsStartAndSync(*index);
        const CBlockIndex& damaged{*n.At(c.step == Step::REORG ? FORK_HEIGHT : TIP_HEIGHT)};
        const CBlockIndex& reversed{*n.At(FORK_HEIGHT + 1)};
        // Done after the sync, so the index's running values are right and just the stored record
        // is wrong. The next step has to read that record to find out.
        c.damage(*index, damaged.nHeight);

        LogCapture log;
        // Three blocks on height 4 reach height 7 and replace the old tip at 6, which forces the
        // rewind. In the other case one block on the damaged tip is enough.
        ASSERT_TRUE(c.step == Step::REORG ? n.Mine(3, &damaged, /*salt=*/7) : n.Mine(1));
        // The index meets the damage while handling the notification, so the queue must be empty
        // before its effects are checked.
        n.node.validation_signals->SyncWithValidationInterfaceQueue();
        const std::string text{c.range ? strprintf("%s: the index is damaged. Remove %s and restart the node so that the index is built again.",
                                                   c.fault(reversed), fs::PathToString(CoinStatsDbPath().parent_path()))
                                       : CoinStatsDamageText(damaged, c.fault(reversed))};
        EXPECT_EQ(index->DamageText(), text);
        EXPECT_TRUE(log.Contains("coinstatsindex is stopped: " + text)) << log.Text();
        // The node goes on: no fatal error, and the chain moves as ever.
        EXPECT_FALSE(n.shutdown.IsInterrupted());
        EXPECT_NE(n.node.exit_status.load(), EXIT_FAILURE);
        EXPECT_FALSE(n.UiShown("A fatal internal error occurred"));
        EXPECT_FALSE(index->GetSummary().synced);
        // The height stays that of the last good state: neither the rewind nor the new block was
        // taken over.
        EXPECT_EQ(index->GetSummary().best_block_height, TIP_HEIGHT);
        // Stopped: later blocks reach it no more.
        ASSERT_TRUE(n.Mine(1));
        n.node.validation_signals->SyncWithValidationInterfaceQueue();
        EXPECT_FALSE(index->LookUpStats(*n.Tip()).has_value());
        EXPECT_EQ(index->GetSummary().best_block_height, TIP_HEIGHT);
        // The first fault is kept, and the block that came afterwards did not replace it.
        EXPECT_EQ(index->DamageText(), text);
    }
}

// ---- Start-up and shutdown steps. ----

TEST(CoinStatsIndexStartup, OptionBuildsIndexUnderPruningAndShutdownReleasesIt)
{
    ::TempDir dir{"tw_coinstats_startup"};
    // Set before the node is built, since the block manager takes its prune mode from the settings
    // when it is created.
    g_args_manager.ForceSetting("-prune", 550);
    {
        TxIndexTestNode n{dir.path()};
        ASSERT_TRUE(n.Load());
        ASSERT_TRUE(n.Chainman().m_blockman.IsPruneMode());
        ASSERT_TRUE(n.Mine(5));
        n.Flush();
        g_args_manager.ForceSetting("-coinstatsindex", true);
        LogCapture log;
        ASSERT_TRUE(InitIndexes(n.node, 1 << 20, /*wipe=*/false));
        ASSERT_TRUE(g_coin_stats_index);
        ASSERT_EQ(n.node.indexes.size(), 1u);
        EXPECT_TRUE(fs::is_directory(CoinStatsDbPath()));
        ASSERT_TRUE(StartIndexBackgroundSync(n.node));
        // The sync runs in the background. The log line tells that it has finished, so the lookup
        // that follows finds the tip's record.
        ASSERT_TRUE(CoinStatsWaitFor([&] { return log.Contains("coinstatsindex is enabled at height 5"); }));
        EXPECT_TRUE(g_coin_stats_index->LookUpStats(*n.Tip()).has_value());

        // Interrupting comes before Shutdown, so that background work has been told to end when
        // Shutdown releases it.
        InterruptNode(n.node);
        Shutdown(n.node);
        EXPECT_FALSE(g_coin_stats_index);
        // The node's list holds plain pointers, so it must be emptied along with the global index
        // that owned the object.
        EXPECT_TRUE(n.node.indexes.empty());
    }
    // The settings are global to the process and would otherwise reach the tests that run after
    // this one.
    g_args_manager.ForceSetting("-coinstatsindex", false);
    g_args_manager.ForceSetting("-prune", 0);
}

TEST(CoinStatsIndexStartup, PrunedBlockDataStopsTheStart)
{
    ::TempDir dir{"tw_coinstats_pruned"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    ASSERT_TRUE(n.Mine(5));
    n.Flush();
    g_args_manager.ForceSetting("-coinstatsindex", true);
    ASSERT_TRUE(InitIndexes(n.node, 1 << 20, /*wipe=*/false));
    // As if the data of block 2 had been pruned.
    WITH_LOCK(cs_main, n.At(2)->nStatus &= ~BLOCK_HAVE_DATA);
    // Creating the index succeeded above. The missing data is found when the sync is about to
    // start, and the start is refused.
    EXPECT_FALSE(StartIndexBackgroundSync(n.node));
    EXPECT_TRUE(n.UiShown("Index \"coinstatsindex\" needs block data that has been pruned.\nRestart with -reindex to rebuild (re-downloading "
                          "the entire blockchain), or set -coinstatsindex=0 to disable."));
    // Puts the flag back so that the block index again agrees with the data on disk when the node
    // closes.
    WITH_LOCK(cs_main, n.At(2)->nStatus |= BLOCK_HAVE_DATA);
    for (auto* index : n.node.indexes) index->Stop();
    // The order matters: the indexes are stopped through the node's pointers first, then the
    // object is destroyed, and the list is cleared so that no pointer to it remains.
    g_coin_stats_index.reset();
    n.node.indexes.clear();
    g_args_manager.ForceSetting("-coinstatsindex", false);
}
