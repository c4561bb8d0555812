/*
 * Exercises the rebuilding of a block from its compact form. InitData matches the short ids of a
 * CBlockHeaderAndShortTxIDs against a pool and a list of extra transactions; FillBlock then takes
 * the transactions still missing, assembles the block and hands it to a mutation check. The
 * helpers build a deterministic block with a matching witness commitment, and ReconCase bundles it
 * with its compact form and an empty pool that each test fills. Determinism matters because short
 * ids depend on the header and the nonce, and two hard-coded lock times collide only under exactly
 * this block. Log lines and the serialized network message are checked as well.
 */
#include <blockencodings.h>

#include <consensus/amount.h>
#include <consensus/flexcap.h>
#include <consensus/merkle.h>
#include <hash.h>
#include <kernel/mempool_entry.h>
#include <logging.h>
#include <net.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <script/script.h>
#include <streams.h>
#include <sync.h>
#include <test/util/check_failure.h>
#include <test/util/logcapture.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/translation.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

/** A one-input transaction told apart by its seed; with witness data when asked. */
CTransactionRef ReconTx(uint32_t seed, bool witness)
{
    // The seed goes into the spent output's index, the value and the lock time, so different seeds
    // give different txids even without witness data.
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256{0x77}), seed));
    mtx.vout.emplace_back(2000 + seed, CScript() << OP_1);
    mtx.nLockTime = seed;
    // The witness item carries the low 16 bits of the seed. It changes the witness hash, from
    // which short ids are made, but not the txid.
    if (witness) mtx.vin[0].scriptWitness.stack.push_back({0x52, static_cast<uint8_t>(seed), static_cast<uint8_t>(seed >> 8)});
    return MakeTransactionRef(std::move(mtx));
}

/** Seals the block: the coinbase's witness commitment, the header's count and merkle root. */
void ReconSeal(CBlock& block)
{
    CMutableTransaction coinbase{*block.vtx[0]};
    // Dropping everything after the first output lets a block be sealed again: an earlier
    // commitment is replaced instead of a second one being added.
    coinbase.vout.resize(1);
    CScript commitment;
    // The root can be taken before the coinbase is rewritten, because the witness merkle tree uses
    // a zero leaf for the coinbase; the commitment therefore does not depend on itself.
    const uint256 root = WitnessMerkleRootOfBlock(block);
    // The second operand has to equal the 32-byte item that ReconBlock puts in the coinbase's
    // witness, since a verifier hashes the root together with that item.
    const uint256 hash = Hash(root, uint256{});
    std::vector<unsigned char> bytes{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
    bytes.insert(bytes.end(), hash.begin(), hash.end());
    coinbase.vout.emplace_back(0, CScript(bytes.begin(), bytes.end()));
    // The new coinbase must be in place before the merkle root is computed: its txid covers the
    // commitment output, so the other order would leave a root that does not match the block.
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    block.nTxCount = static_cast<uint32_t>(block.vtx.size());
    block.hashMerkleRoot = MerkleRootOfBlock(block);
}

/** A version-2 block of n transactions (every other one with witness data) and a witness commitment. */
CBlock ReconBlock(size_t n)
{
    CBlock block;
    block.fHeaderV2 = true;
    block.nVersion = 0x20000000;
    block.hashPrevBlock = uint256{0x21};
    block.nTime = 1750000000;
    block.nBits = 0x1d00ffff;
    block.nNonce = 99;
    block.nHeight = 1234;
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{});
    coinbase.vin[0].scriptSig = CScript().PushInteger(1234);
    // This item is the reserved value that goes into the commitment hash; changing it means
    // changing the second operand in ReconSeal too.
    coinbase.vin[0].scriptWitness.stack.push_back(std::vector<unsigned char>(32, 0));
    coinbase.vout.emplace_back(5000, CScript() << OP_1);
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    // The seed equals the position, so in an eight-transaction block positions 2, 4 and 6 carry
    // witness data and 1, 3, 5 and 7 do not. Rows that alter a witness must pick an even position.
    // With n = 1 the loop is skipped and only the coinbase remains.
    for (size_t i = 1; i < n; ++i) block.vtx.push_back(ReconTx(static_cast<uint32_t>(i), i % 2 == 0));
    ReconSeal(block);
    return block;
}

/** A real pool; entries go into its indexes and its list of all transactions. */
class ReconPool
{
public:
    ReconPool() : pool{kernel::MemPoolOptions{}, m_error} {}

    // Inserts directly into the pool's containers, without any acceptance checks, so transactions
    // spending made-up outputs can be added. Insertion order is kept in txns_randomized, and some
    // cases below depend on it.
    void Add(const CTransactionRef& tx)
    {
        LOCK(pool.cs_pool);
        const auto [it, inserted] = pool.mapTx.emplace(tx, CAmount{1000}, 0, 100u, 1u, CoinAgeCache{}, false, 0, 1, LockPoints{});
        ASSERT_TRUE(inserted);
        // Read before the push, the size is the index the transaction is about to get; this keeps
        // the entry and the list pointing at each other.
        it->m_random_index = pool.txns_randomized.size();
        pool.txns_randomized.push_back(tx);
    }

    CTxMemPool pool;

private:
    bilingual_str m_error;
};

//! Nonce of the compact blocks built here; the colliding pair below was searched under it.
constexpr uint64_t RECON_NONCE{0x0123456789abcdefULL};
//! Lock times of two transactions whose short ids are equal under ReconBlock(8) and RECON_NONCE
//! (found once by a birthday search over 2^25 lock times).
constexpr uint32_t RECON_COLLIDE_A{0x40000000u + 2913624u};
// The pair holds only for the exact header and nonce it was searched under. Any change to ReconTx,
// ReconBlock or ReconSeal that alters the header changes the short id keys, and a new pair has to
// be found.
constexpr uint32_t RECON_COLLIDE_B{0x40000000u + 22335045u};

/** The transaction of ReconTx(0) with another lock time. */
CTransactionRef ReconCollider(uint32_t lock_time)
{
    // Starts from seed 0, which no block transaction uses, so a collider differs from all of the
    // block's transactions and shares only a short id with the other collider.
    CMutableTransaction mtx{*ReconTx(0, false)};
    mtx.nLockTime = lock_time;
    return MakeTransactionRef(std::move(mtx));
}

/** The block, its compact form, a pool and the extra transactions of one reconstruction. */
struct ReconCase {
    // The compact form is built from the block, so the block must stay declared first; members are
    // initialised in declaration order.
    CBlock block{ReconBlock(8)};
    CBlockHeaderAndShortTxIDs cmpct{block, RECON_NONCE};
    ReconPool pool;
    std::vector<CTransactionRef> extra;
};

/** Distinct ids that all fall into one bucket of the reconstruction's table for `count` ids. */
std::vector<uint64_t> ReconOneBucketIds(size_t count)
{
    const std::unordered_map<uint64_t, uint32_t> table(count);
    std::vector<uint64_t> ids;
    // Relies on the standard library hashing an integer to itself and reducing it by the bucket
    // count. With 13 buckets the ids are 18, 31, 44 and so on, each leaving remainder 5. The
    // bucket count is read from a table built for the same number of ids, because it varies with
    // that number.
    for (size_t k = 1; k <= count; ++k) ids.push_back(k * table.bucket_count() + 5);
    return ids;
}

// Lists the filled slots in ascending order, so the result can be compared directly with a row's
// list. Meant for use between InitData and FillBlock, as FillBlock moves the transactions out.
std::vector<size_t> ReconAvailablePositions(const PartiallyDownloadedBlock& partial)
{
    std::vector<size_t> positions;
    for (size_t i = 0; i < partial.available.size(); ++i) {
        if (partial.IsTxAvailable(i)) positions.push_back(i);
    }
    return positions;
}

} // namespace

// Every way InitData refuses or accepts a compact block, and what it fills from the pool and the
// extra transactions.
TEST(BlockReconstruction, InitDataOutcomes)
{
    const uint64_t limit = DeriveBlockLimits(FlexCapCeiling()).max_serializable_transactions;
    const auto fill_to = [](CBlockHeaderAndShortTxIDs& cmpct, uint64_t total) {
        // The limit applies to short ids and prefilled transactions together, so the prefilled
        // ones are subtracted first. The ids become 1, 2, 3 and so on: distinct and spread over
        // the buckets, so neither the duplicate check nor the bucket check decides the outcome.
        cmpct.short_ids.resize(total - cmpct.prefilled.size());
        for (size_t i = 0; i < cmpct.short_ids.size(); ++i) cmpct.short_ids[i] = i + 1;
    };
    const auto pool_holds = [](ReconCase& c, std::vector<size_t> positions) {
        for (size_t p : positions) c.pool.Add(c.block.vtx[p]);
    };
    struct Row {
        const char* name;
        std::function<void(ReconCase&)> setup;
        ReadStatus status;
        // The counts and the list matter only for rows expecting Ok; the loop skips them for
        // refused messages, which is why those rows leave the defaults.
        size_t mempool_count{0};
        size_t extra_count{0};
        std::vector<size_t> available{};
    };
    // A prefilled index is the gap since the previous prefilled position. With 7 ids and one
    // prefilled transaction there are 8 slots, so a first index of 7 is the last slot and 8 is
    // outside. With two prefilled there are 9 slots: after position 0, a gap of 7 gives 0 + 1 + 7
    // = 8, the last slot, and a gap of 8 gives 9, which is outside.
    const std::vector<Row> rows{
        {"null header", [](ReconCase& c) { c.cmpct.header.nBits = 0; }, ReadStatus::Invalid},
        {"no ids and nothing prefilled", [](ReconCase& c) { c.cmpct.short_ids.clear(); c.cmpct.prefilled.clear(); }, ReadStatus::Invalid},
        {"count at the limit", [&](ReconCase& c) { fill_to(c.cmpct, limit); }, ReadStatus::Ok, 0, 0, {0}},
        {"count one above the limit", [&](ReconCase& c) { fill_to(c.cmpct, limit + 1); }, ReadStatus::Invalid},
        {"null prefilled pointer", [](ReconCase& c) { c.cmpct.prefilled[0].tx = nullptr; }, ReadStatus::Invalid},
        {"prefilled without inputs and outputs",
         [](ReconCase& c) { c.cmpct.prefilled[0].tx = MakeTransactionRef(CMutableTransaction{}); }, ReadStatus::Invalid},
        {"first prefilled at the bound", [](ReconCase& c) { c.cmpct.prefilled[0].index = 7; }, ReadStatus::Ok, 0, 0, {7}},
        {"first prefilled past the bound", [](ReconCase& c) { c.cmpct.prefilled[0].index = 8; }, ReadStatus::Invalid},
        {"second prefilled at the bound",
         [](ReconCase& c) { c.cmpct.prefilled.push_back({7, c.block.vtx[1]}); }, ReadStatus::Ok, 0, 0, {0, 8}},
        {"second prefilled past the bound",
         [](ReconCase& c) { c.cmpct.prefilled.push_back({8, c.block.vtx[1]}); }, ReadStatus::Invalid},
        {"prefilled positions past 32 bits",
         [](ReconCase& c) {
             // The first position is already far beyond the nine slots. The second would be
             // 0xffffffff + 1 + 0xffffffff = 0x1ffffffff, which does not fit in 32 bits.
             c.cmpct.prefilled[0].index = 0xffffffffu;
             c.cmpct.prefilled.push_back({0xffffffffu, c.block.vtx[1]});
         },
         ReadStatus::Invalid},
        {"duplicate ids", [](ReconCase& c) { c.cmpct.short_ids[4] = c.cmpct.short_ids[1]; }, ReadStatus::Failed},
        {"twelve ids in one bucket", [](ReconCase& c) { c.cmpct.short_ids = ReconOneBucketIds(12); }, ReadStatus::Ok, 0, 0, {0}},
        {"thirteen ids in one bucket", [](ReconCase& c) { c.cmpct.short_ids = ReconOneBucketIds(13); }, ReadStatus::Failed},
        {"all from the pool", [&](ReconCase& c) { pool_holds(c, {1, 2, 3, 4, 5, 6, 7}); }, ReadStatus::Ok, 7, 0,
         {0, 1, 2, 3, 4, 5, 6, 7}},
        {"pool and extra, one transaction in both",
         [&](ReconCase& c) {
             // Three pool matches plus positions 5 and 6 from the extra list give a mempool_count
             // of 5, as extra matches are counted there too, and an extra_count of 2. Position 3
             // is found twice with the same witness hash, which is no collision, and the null
             // entries are passed over.
             pool_holds(c, {1, 2, 3});
             c.extra = {nullptr, c.block.vtx[3], c.block.vtx[5], nullptr, c.block.vtx[6]};
         },
         ReadStatus::Ok, 5, 2, {0, 1, 2, 3, 5, 6}},
        {"two pool transactions on one id",
         [&](ReconCase& c) {
             pool_holds(c, {1, 2});
             c.pool.Add(ReconCollider(RECON_COLLIDE_A));
             c.pool.Add(ReconCollider(RECON_COLLIDE_B));
             // The coinbase is prefilled at slot 0, so short_ids[2] belongs to slot 3. The first
             // collider fills that slot, the second empties it again and takes back its count,
             // leaving 2.
             c.cmpct.short_ids[2] = c.cmpct.ShortIdOf(ReconCollider(RECON_COLLIDE_A)->GetWitnessHash());
         },
         ReadStatus::Ok, 2, 0, {0, 1, 2}},
        {"pass stops once every id has a transaction",
         [&](ReconCase& c) {
             pool_holds(c, {1, 2, 4, 5, 6, 7});
             // Order decides here: six matches come first, collider A brings the count to 7, the
             // number of ids, and the pass ends before B could empty slot 3.
             c.pool.Add(ReconCollider(RECON_COLLIDE_A));
             c.pool.Add(ReconCollider(RECON_COLLIDE_B));
             c.cmpct.short_ids[2] = c.cmpct.ShortIdOf(ReconCollider(RECON_COLLIDE_A)->GetWitnessHash());
         },
         ReadStatus::Ok, 7, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"a pool and a different extra transaction on one id",
         [&](ReconCase& c) {
             // Collider A fills slot 3 from the pool, block transaction 1 comes from the extra
             // list, then B empties slot 3. The mempool_count goes 1, 2, 1, while extra_count
             // stays at 1 because the transaction removed came from the pool.
             c.pool.Add(ReconCollider(RECON_COLLIDE_A));
             c.extra = {c.block.vtx[1], ReconCollider(RECON_COLLIDE_B)};
             c.cmpct.short_ids[2] = c.cmpct.ShortIdOf(ReconCollider(RECON_COLLIDE_A)->GetWitnessHash());
         },
         ReadStatus::Ok, 1, 1, {0, 1}},
        {"two different extra transactions on one id",
         [&](ReconCase& c) {
             // Both counts rise to 2 with A and block transaction 7, then fall to 1 when B empties
             // slot 3, since this time the removed transaction came from the extra list.
             c.extra = {ReconCollider(RECON_COLLIDE_A), c.block.vtx[7], ReconCollider(RECON_COLLIDE_B)};
             c.cmpct.short_ids[2] = c.cmpct.ShortIdOf(ReconCollider(RECON_COLLIDE_A)->GetWitnessHash());
         },
         ReadStatus::Ok, 1, 1, {0, 7}},
        {"one-transaction block",
         [](ReconCase& c) {
             c.block.vtx.resize(1);
             // The commitment, count and merkle root still describe eight transactions after the
             // resize, so the block is sealed again before its compact form is rebuilt. The result
             // has no short ids, only the prefilled coinbase.
             ReconSeal(c.block);
             c.cmpct = CBlockHeaderAndShortTxIDs{c.block, RECON_NONCE};
         },
         ReadStatus::Ok, 0, 0, {0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new case for each row keeps one setup's changes to the message or the pool from
        // reaching the next.
        ReconCase c;
        row.setup(c);
        PartiallyDownloadedBlock partial{&c.pool.pool, IsBlockMutated};
        EXPECT_EQ(partial.InitData(c.cmpct, c.extra), row.status);
        if (row.status != ReadStatus::Ok) continue;
        EXPECT_EQ(partial.prefilled_count, c.cmpct.prefilled.size());
        EXPECT_EQ(partial.mempool_count, row.mempool_count);
        EXPECT_EQ(partial.extra_count, row.extra_count);
        EXPECT_EQ(ReconAvailablePositions(partial), row.available);
    }
}

TEST(BlockReconstruction, InitDataOnlyOnce)
{
    ReconCase c;
    PartiallyDownloadedBlock used{&c.pool.pool, IsBlockMutated};
    ASSERT_EQ(used.InitData(c.cmpct, {}), ReadStatus::Ok);
    // The same message was accepted a moment ago, so the refusal comes from the object's state and
    // not from the message.
    EXPECT_EQ(used.InitData(c.cmpct, {}), ReadStatus::Invalid);

    // A failure after the header was taken leaves the object initialised too.
    CBlockHeaderAndShortTxIDs duplicated{c.cmpct};
    duplicated.short_ids[1] = duplicated.short_ids[0];
    PartiallyDownloadedBlock failed{&c.pool.pool, IsBlockMutated};
    ASSERT_EQ(failed.InitData(duplicated, {}), ReadStatus::Failed);
    EXPECT_EQ(failed.InitData(c.cmpct, {}), ReadStatus::Invalid);
}

TEST(BlockReconstruction, InitDataLogsTheBlockAndThePayloadSize)
{
    LogCapture capture;
    GetLogger().EnableCategory(VLog::CMPCTBLOCK);
    ReconCase c;
    PartiallyDownloadedBlock partial{&c.pool.pool, IsBlockMutated};
    ASSERT_EQ(partial.InitData(c.cmpct, {}), ReadStatus::Ok);
    // The logged size is that of the whole serialized compact block, so the expected number is
    // obtained by serializing the same message.
    DataStream payload;
    payload << c.cmpct;
    EXPECT_TRUE(capture.Contains("Initialized PartiallyDownloadedBlock for block " + GetBlockIdentity(c.block).ToString() +
                                 " using a cmpctblock of size " + std::to_string(payload.size())))
        << capture.Text();
}

// The slot loop, the checks after it and the log lines, from a pool holding positions 1 to 7 but
// the ones named missing.
TEST(BlockReconstruction, FillBlockOutcomes)
{
    struct Row {
        const char* name;
        // Block positions kept out of the pool. Position 0 does not belong here, as the coinbase
        // is prefilled.
        std::vector<size_t> missing;
        //! Given to FillBlock in place of the missing positions' transactions, when set.
        std::function<std::vector<CTransactionRef>(const CBlock&)> supplied;
        ReadStatus status;
        std::vector<std::string> lines;
        std::vector<std::string> absent_lines{};
    };
    // InitData gets no extra transactions in this test, hence the 0 from the extra pool. Two
    // missing positions leave 7 - 2 = 5 from the pool and get a line per requested transaction;
    // with five missing, those lines are expected to be absent.
    const std::vector<Row> rows{
        {"nothing missing", {}, nullptr, ReadStatus::Ok,
         {"with 1 txn prefilled, 7 txn from mempool (incl at least 0 from extra pool) and 0 txn requested"},
         {"required tx"}},
        {"two missing", {2, 6}, nullptr, ReadStatus::Ok,
         {"with 1 txn prefilled, 5 txn from mempool (incl at least 0 from extra pool) and 2 txn requested", "required tx"}},
        {"five missing, no per-transaction lines", {1, 2, 3, 4, 5}, nullptr, ReadStatus::Ok,
         {"and 5 txn requested"}, {"required tx"}},
        {"wrong transaction supplied", {3}, [](const CBlock& b) { return std::vector<CTransactionRef>{b.vtx[4]}; },
         ReadStatus::Failed, {"Block mutated: bad-txnmrklroot, hashMerkleRoot mismatch"}, {"Successfully reconstructed"}},
        {"other witness for the same txid", {2},
         [](const CBlock& b) {
             // A txid leaves out witness data, so the merkle root still matches and only the
             // witness commitment can reveal the change. Position 2 is used because it has a
             // witness item to extend.
             CMutableTransaction mtx{*b.vtx[2]};
             mtx.vin[0].scriptWitness.stack[0].push_back(0x00);
             return std::vector<CTransactionRef>{MakeTransactionRef(std::move(mtx))};
         },
         ReadStatus::Failed, {"Block mutated: bad-witness-merkle-match, CheckWitnessMalleation : witness merkle commitment mismatch"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture capture;
        GetLogger().EnableCategory(VLog::CMPCTBLOCK);
        GetLogger().EnableCategory(VLog::VALIDATION);
        ReconCase c;
        std::vector<CTransactionRef> missing;
        // Walking the positions in ascending order leaves the missing transactions in block order,
        // the order in which FillBlock assigns them to empty slots.
        for (size_t p = 1; p < c.block.vtx.size(); ++p) {
            if (std::find(row.missing.begin(), row.missing.end(), p) == row.missing.end()) {
                c.pool.Add(c.block.vtx[p]);
            } else {
                missing.push_back(c.block.vtx[p]);
            }
        }
        // Only the list given to FillBlock is replaced; the pool still lacks the positions named
        // in the row.
        if (row.supplied) missing = row.supplied(c.block);
        PartiallyDownloadedBlock partial{&c.pool.pool, IsBlockMutated};
        ASSERT_EQ(partial.InitData(c.cmpct, {}), ReadStatus::Ok);
        for (size_t p : row.missing) EXPECT_FALSE(partial.IsTxAvailable(p));
        CBlock out;
        EXPECT_EQ(partial.FillBlock(out, missing, /*check_witness_root=*/true), row.status);
        if (row.status == ReadStatus::Ok) {
            EXPECT_EQ(out.GetHash(), c.block.GetHash());
            EXPECT_EQ(out.vtx, c.block.vtx);
        }
        for (const std::string& line : row.lines) EXPECT_TRUE(capture.Contains(line)) << line << "\n" << capture.Text();
        for (const std::string& line : row.absent_lines) EXPECT_FALSE(capture.Contains(line)) << line;
        // Selects the two-missing row alone, where the exact line for each requested txid can be
        // checked.
        if (row.missing.size() == 2 && row.status == ReadStatus::Ok) {
            for (size_t p : row.missing) {
                EXPECT_TRUE(capture.Contains("Reconstructed block " + GetBlockIdentity(c.block).ToString() + " required tx " +
                                             c.block.vtx[p]->GetHash().ToString()));
            }
        }
        // Used whatever the outcome once past the slot loop.
        EXPECT_TRUE(partial.header.IsNull());
        // Even a repeat with the same transactions is refused, because the cleared header marks
        // the object as uninitialised.
        EXPECT_EQ(partial.FillBlock(out, missing, true), ReadStatus::Invalid);
    }
}

TEST(BlockReconstruction, FillBlockWithTooManyOrTooFewMissing)
{
    ReconCase c;
    // Positions 1 to 6 are in the pool, so exactly one transaction, the one at position 7, has to
    // be supplied.
    for (size_t p = 1; p < 7; ++p) c.pool.Add(c.block.vtx[p]);

    PartiallyDownloadedBlock too_many{&c.pool.pool, IsBlockMutated};
    ASSERT_EQ(too_many.InitData(c.cmpct, {}), ReadStatus::Ok);
    CBlock out;
    // The first transaction fills slot 7 and the second is left over, which is noticed only after
    // the slot loop. The object is used up by then, so the correct list on the next line is
    // refused as well.
    EXPECT_EQ(too_many.FillBlock(out, {c.block.vtx[7], c.block.vtx[1]}, true), ReadStatus::Invalid);
    EXPECT_EQ(too_many.FillBlock(out, {c.block.vtx[7]}, true), ReadStatus::Invalid);
    for (size_t p = 0; p < 8; ++p) EXPECT_FALSE(too_many.IsTxAvailable(p));

    // Stopped inside the slot loop: the header stays, the filled slots have gone to the block.
    PartiallyDownloadedBlock too_few{&c.pool.pool, IsBlockMutated};
    ASSERT_EQ(too_few.InitData(c.cmpct, {}), ReadStatus::Ok);
    // Slots 0 to 6 are moved out before slot 7 finds nothing supplied, so the call ends early with
    // the header still set.
    EXPECT_EQ(too_few.FillBlock(out, {}, true), ReadStatus::Invalid);
    EXPECT_FALSE(too_few.header.IsNull());
    EXPECT_EQ(out.vtx[3], c.block.vtx[3]);
}

TEST(BlockReconstruction, CollidingPoolTransactionsLeaveTheSlotToBeRequested)
{
    ReconCase c;
    // Ahead of the block's transactions: the pass stops as soon as every id has a transaction.
    c.pool.Add(ReconCollider(RECON_COLLIDE_B));
    c.pool.Add(ReconCollider(RECON_COLLIDE_A));
    for (size_t p = 1; p < 8; ++p) {
        if (p != 3) c.pool.Add(c.block.vtx[p]);
    }
    // Guards the hard-coded lock times: if the block or nonce changes and the pair no longer
    // collides, the test stops here instead of failing later for a less obvious reason.
    ASSERT_EQ(c.cmpct.ShortIdOf(ReconCollider(RECON_COLLIDE_A)->GetWitnessHash()),
              c.cmpct.ShortIdOf(ReconCollider(RECON_COLLIDE_B)->GetWitnessHash()));
    // The peer's id at position 3 is the colliders' (as if its transaction collided with both).
    c.cmpct.short_ids[2] = c.cmpct.ShortIdOf(ReconCollider(RECON_COLLIDE_A)->GetWitnessHash());
    PartiallyDownloadedBlock partial{&c.pool.pool, IsBlockMutated};
    ASSERT_EQ(partial.InitData(c.cmpct, {}), ReadStatus::Ok);
    EXPECT_FALSE(partial.IsTxAvailable(3));
    // Positions 1, 2, 4, 5, 6 and 7 are counted; the collider that briefly held slot 3 is not.
    EXPECT_EQ(partial.mempool_count, 6u);
    CBlock out;
    // The supplied transaction does not have the short id that the altered message gives for
    // position 3. The fill still succeeds, as the finished block is judged by its merkle root and
    // witness commitment.
    EXPECT_EQ(partial.FillBlock(out, {c.block.vtx[3]}, true), ReadStatus::Ok);
    EXPECT_EQ(out.GetHash(), c.block.GetHash());
}

TEST(BlockReconstruction, ReplacedMutationCheckDecides)
{
    for (const bool flag : {false, true}) {
        ReconCase c;
        for (size_t p = 1; p < 8; ++p) c.pool.Add(c.block.vtx[p]);
        PartiallyDownloadedBlock partial{&c.pool.pool, IsBlockMutated};
        std::vector<bool> seen_flags;
        // Returning true means mutated, so a sound block is refused here. The size test also shows
        // that the check receives the block with all eight slots filled.
        partial.mutation_check = [&](const CBlock& block, bool check_witness_root) {
            seen_flags.push_back(check_witness_root);
            return block.vtx.size() == 8;
        };
        ASSERT_EQ(partial.InitData(c.cmpct, {}), ReadStatus::Ok);
        CBlock out;
        EXPECT_EQ(partial.FillBlock(out, {}, flag), ReadStatus::Failed);
        // Comparing with a one-element vector shows both that the check ran exactly once and that
        // the caller's flag reached it unchanged.
        EXPECT_EQ(seen_flags, std::vector<bool>{flag});
    }

    // Without a check no rebuilt block is trusted, sound as it may be.
    ReconCase c;
    for (size_t p = 1; p < 8; ++p) c.pool.Add(c.block.vtx[p]);
    // A null check is accepted by the constructor and by InitData; it has an effect only once
    // FillBlock needs a verdict.
    PartiallyDownloadedBlock unchecked{&c.pool.pool, nullptr};
    ASSERT_EQ(unchecked.InitData(c.cmpct, {}), ReadStatus::Ok);
    CBlock out;
    EXPECT_EQ(unchecked.FillBlock(out, {}, true), ReadStatus::Failed);
}

TEST(BlockReconstruction, UninitialisedObject)
{
    ReconPool pool;
    PartiallyDownloadedBlock partial{&pool.pool, IsBlockMutated};
    EXPECT_FALSE(partial.IsTxAvailable(0));
    // The null header is tested before the index, so even a huge index gives false here, whereas
    // the same call after InitData must stay within the slots.
    EXPECT_FALSE(partial.IsTxAvailable(1'000'000));
    CBlock out;
    EXPECT_EQ(partial.FillBlock(out, {}, true), ReadStatus::Invalid);

    ReconCase c;
    // The refused FillBlock above did not use the object up; it can still be initialised.
    ASSERT_EQ(partial.InitData(c.cmpct, {}), ReadStatus::Ok);
    // Index 8 is the first one past the eight slots, so it triggers the range check.
    const std::string text = CheckFailureText([&] { (void)partial.IsTxAvailable(8); });
    EXPECT_NE(text.find("index < txn_available.size()"), std::string::npos) << text;
}

TEST(BlockReconstruction, CmpctBlockMessage)
{
    // One transaction gives a message with no short ids: 166 + 8 + 1 + 0 + 1 + 1 = 177 bytes
    // before the coinbase. Eight transactions add seven 6-byte ids, which makes 219. Both counts
    // and the prefilled index are small enough to take one byte each.
    for (const size_t n : {1u, 8u}) {
        const CBlock block = ReconBlock(n);
        const CBlockHeaderAndShortTxIDs cmpct{block, RECON_NONCE};
        const CSerializedNetMsg msg = MakeCmpctBlockMsg(cmpct);
        EXPECT_EQ(msg.m_type, "cmpctblock");
        DataStream expected;
        expected << cmpct;
        EXPECT_EQ(msg.data.size(), expected.size());
        EXPECT_TRUE(std::equal(msg.data.begin(), msg.data.end(), UCharCast(expected.data())));
        // 166-byte header, nonce, count and 6 bytes per id, then the prefilled coinbase.
        EXPECT_EQ(msg.data.size(), 166 + 8 + 1 + 6 * (n - 1) + 1 + 1 + GetSerializeSize(TX_WITH_WITNESS(*block.vtx[0])));
        DataStream in{msg.data};
        CBlockHeaderAndShortTxIDs read;
        in >> read;
        EXPECT_EQ(read.short_ids, cmpct.short_ids);
        // The key is not part of the serialized bytes, so equality shows that reading derives it
        // again from the header and nonce; without that, the ids read could not be matched to
        // transactions.
        EXPECT_EQ(read.sip_key0, cmpct.sip_key0);
    }
}

