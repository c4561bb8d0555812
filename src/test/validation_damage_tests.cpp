// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Blocks and undo data damaged on disk while the chain moves: never taken for invalid blocks, the
// chain and its candidates left consistent, the reason named with its file.

#include <validation.h>

#include <chain.h>
#include <coins.h>
#include <consensus/consensus.h>
#include <consensus/validation.h>
#include <flatfile.h>
#include <key.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <test/util/activation_chain.h>
#include <test/util/file_damage.h>
#include <test/util/keyhash_spend.h>
#include <test/util/logcapture.h>
#include <test/util/miner.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/time.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace validation_damage_tests {

/** Mock time late enough for every test block, before the software expiry. */
constexpr int64_t DAMAGE_TEST_TIME{1'800'000'000};

/** Damages the last byte of the coinbase's input script of the entry's stored block, the header left whole. */
void DamageCoinbase(TestActivationChain& chain, const CBlockIndex& entry)
{
    // The file offset of the script is not stored anywhere, so it is worked out: the block is
    // read, serialized again with its witness data, and searched for the script's bytes. The
    // position found there is also the position in the stored block, which starts at nDataOffset.
    node::BlockManager& blockman{chain.chainman->m_blockman};
    CBlock block;
    // An ASSERT in a helper returns from the helper alone; the calling test goes on with the
    // failure recorded.
    ASSERT_TRUE(blockman.ReadBlock(block, entry));
    DataStream stream;
    stream << TX_WITH_WITNESS(block);
    const CScript& script{block.vtx[0]->vin[0].scriptSig};
    const auto bytes{MakeUCharSpan(stream)};
    const auto at{std::search(bytes.begin(), bytes.end(), script.begin(), script.end())};
    ASSERT_NE(at, bytes.end());
    // The entry's position fields are read under cs_main, which is released again before the file
    // is touched.
    const FlatFilePos pos{WITH_LOCK(cs_main, return FlatFilePos(entry.nFile, entry.nDataOffset))};
    // The offset counts from the start of the stored block: a match at 130 with a script of 5
    // bytes damages byte 134. The script keeps its length, so the block still parses, but the
    // transaction's hash changes and no longer agrees with the merkle root in the header.
    FlipStoredBit(blockman.OpenBlockFile(pos), static_cast<uint64_t>(at - bytes.begin()) + script.size() - 1);
}

/** Damages the first byte of the entry's undo record. */
void DamageUndo(TestActivationChain& chain, const CBlockIndex& entry)
{
    node::BlockManager& blockman{chain.chainman->m_blockman};
    const FlatFilePos pos{WITH_LOCK(cs_main, return FlatFilePos(entry.nFile, entry.nUndoOffset))};
    // Offset 0 is the record's own first byte, as the file is opened at nUndoOffset.
    FlipStoredBit(blockman.OpenUndoFile(pos), 0);
}

/** The heights of the blocks connected and disconnected, as the listeners hear of them. */
class DamageListener : public CValidationInterface
{
public:
    void BlockConnected(kernel::ChainstateRole, const std::shared_ptr<const CBlock>&, const CBlockIndex* index) override
    {
        // The lock lets callbacks arrive on a thread other than the one that calls Events().
        std::lock_guard<std::mutex> lock{m_mutex};
        m_events.push_back(index->nHeight);
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>&, const CBlockIndex* index) override
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        // The sign carries the direction, so -6 is block 6 disconnected. Height 0 could not be
        // told apart this way, but genesis stays connected in the test that uses this listener.
        m_events.push_back(-index->nHeight);
    }
    //! Connected heights as they are, disconnected ones negative.
    std::vector<int> Events()
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        // Returns a copy, so the caller can go through it without holding the lock.
        return m_events;
    }

private:
    StdMutex m_mutex;
    std::vector<int> m_events;
};

std::string DamageFile(TestActivationChain& chain, const char* name)
{
    // Builds the path from the same directory the node uses, because the tests compare complete
    // messages with the file name inside.
    return fs::PathToString(chain.env.blocksdir / name);
}

/** Three blocks on genesis and, received later with the same work, a stored branch of three whose
 *  middle block's coinbase is then damaged on disk (its sound copy kept). */
struct DamagedSideBranch {
    // Owns the block index that the entry pointers below point into, so they are valid only as
    // long as this struct.
    TestActivationChain chain;
    std::vector<CBlockIndex*> main;
    std::vector<CBlockIndex*> side;
    CBlock sound;

    DamagedSideBranch()
    {
        // Has to come before Start() and the mining, so that the blocks are made and checked under
        // the fixed time.
        SetMockTime(DAMAGE_TEST_TIME);
        CBlockIndex* genesis{chain.Start()};
        // Both branches start from the same parent; the different salts keep their blocks, and so
        // their hashes, apart.
        main = chain.Grow(genesis, 3, /*salt=*/1);
        side = chain.Grow(genesis, 3, /*salt=*/2);
        // With equal work the branch received first stays the tip, so the second one is stored
        // without being connected.
        EXPECT_EQ(chain.Tip(), main.back());
        // The copy must be read before the damage; afterwards the block can no longer be read
        // back. side[1] is the block at height 2.
        EXPECT_TRUE(chain.chainman->m_blockman.ReadBlock(sound, *side[1]));
        DamageCoinbase(chain, *side[1]);
    }
    ~DamagedSideBranch() { SetMockTime(0); }
};

// Covers the recoverable case from the loss to the repair: the damaged copy is dropped from the
// index, the old chain stays, and the block is accepted once more when it arrives again.
TEST(DamagedBlocks, ASideBranchBlockDamagedOnDiskIsSetAsideAndDownloadedAgainNotMarked)
{
    DamagedSideBranch branch;
    TestActivationChain& chain{branch.chain};
    const std::vector<CBlockIndex*>& main{branch.main};
    const std::vector<CBlockIndex*>& side{branch.side};
    // Makes the notifications report that some peer can supply the block, which is what keeps the
    // loss from being fatal.
    chain.notifications.peer_has_lost_blocks = true;

    // The branch preferred: connecting it meets the damage, and the caller hears of it.
    LogCapture log;
    BlockValidationState state;
    // The return value and the state say different things: true because the node can carry on,
    // while the state holds the error that explains why the branch was not taken.
    EXPECT_TRUE(chain.chainstate->PreciousBlock(state, side.back())) << "the node goes on";
    const std::string set_aside{strprintf("Block %s at height 2 cannot be read back from %s: the data there is damaged or missing. It is "
                                          "downloaded again from a peer that has it.",
                                          side[1]->GetBlockHash().ToString(), DamageFile(chain, "blk00000.dat"))};
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetRejectReason(), set_aside);
    EXPECT_EQ(chain.Tip(), main.back()) << "back on the chain it had";
    EXPECT_EQ(chain.notifications.Lost(), std::vector<int>{2});
    EXPECT_TRUE(chain.notifications.Fatal().empty());
    EXPECT_TRUE(log.Contains(set_aside)) << log.Text();
    EXPECT_TRUE(log.Contains(strprintf("ReadBlock: block %s at height 2 is damaged on disk in %s", side[1]->GetBlockHash().ToString(),
                                       DamageFile(chain, "blk00000.dat"))))
        << log.Text();
    // The mismatch with the merkle root is the evidence of damage and appears only in the log. It
    // must not become a verdict on the block, whose header and hash are still good.
    EXPECT_TRUE(log.Contains("bad-txnmrklroot")) << log.Text();
    EXPECT_FALSE(log.Contains("InvalidChainFound")) << log.Text();
    {
        LOCK(cs_main);
        for (const CBlockIndex* entry : side) EXPECT_EQ(entry->nStatus & BLOCK_FAILED_MASK, 0U);
        // Without the data flag and the transaction count, the entry is back to a known header
        // whose block has still to be fetched.
        EXPECT_FALSE(side[1]->nStatus & BLOCK_HAVE_DATA);
        EXPECT_EQ(side[1]->nTx, 0U);
        EXPECT_TRUE(side[2]->nStatus & BLOCK_HAVE_DATA);
        // side[2] keeps its own data, but its chain total is reset because an ancestor now lacks
        // data. For the same reason it leaves the candidates; left there, it would be tried again
        // without a complete branch below it.
        EXPECT_EQ(side[2]->m_chain_tx_count, 0U);
        EXPECT_FALSE(chain.chainstate->setBlockIndexCandidates.contains(side[2]));
        EXPECT_EQ(chain.chainman->m_best_invalid_block, nullptr);
        // The entry has to be dirty for its changed state to reach the stored index at the next
        // write.
        EXPECT_TRUE(chain.chainman->m_blockman.m_dirty_index_entries.contains(side[1]));
    }

    // The block downloaded again: the branch that waited for it can win.
    ASSERT_TRUE(chain.Process(branch.sound));
    EXPECT_TRUE(WITH_LOCK(cs_main, return side[2]->m_chain_tx_count != 0));
    // Now the branch has four blocks against three and wins on work alone, with no need for a
    // preference.
    const std::vector<CBlockIndex*> top{chain.Grow(side.back(), 1, /*salt=*/2)};
    EXPECT_EQ(chain.Tip(), top[0]);
}

TEST(DamagedBlocks, ReconsideringTheBlockBelowADamagedOneAnswersWhyTheChainStopsAboveIt)
{
    // The repro's shape: the block below the damaged one invalidated, then reconsidered, so that the
    // pass after the loss finds nothing more to connect.
    SetMockTime(DAMAGE_TEST_TIME);
    TestActivationChain chain;
    CBlockIndex* genesis{chain.Start()};
    const std::vector<CBlockIndex*> blocks{chain.Grow(genesis, 3, /*salt=*/1)};
    chain.notifications.peer_has_lost_blocks = true;
    BlockValidationState state;
    // Takes the chain back to genesis. The damage is done only afterwards, since disconnecting
    // blocks[1] needs its stored data intact.
    ASSERT_TRUE(chain.chainstate->InvalidateBlock(state, blocks[0]));
    ASSERT_TRUE(chain.chainstate->ActivateBestChain(state));
    ASSERT_EQ(chain.Tip(), genesis);
    DamageCoinbase(chain, *blocks[1]);
    {
        LOCK(cs_main);
        // Clearing the flags makes the three blocks eligible again; the best header is recomputed
        // after that, so that it can take them into account.
        chain.chainstate->ClearBlockFailureFlags(blocks[0]);
        chain.chainman->RecomputeBestHeader();
    }
    // The first pass connects height 1 and meets the damage at height 2. The following pass has
    // nothing left to do, and its success must not wipe the error from the state.
    EXPECT_TRUE(chain.chainstate->ActivateBestChain(state)) << "the node goes on";
    EXPECT_EQ(chain.Tip(), blocks[0]);
    EXPECT_EQ(chain.notifications.Lost(), std::vector<int>{2});
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetRejectReason(), strprintf("Block %s at height 2 cannot be read back from %s: the data there is damaged or missing. "
                                                 "It is downloaded again from a peer that has it.",
                                                 blocks[1]->GetBlockHash().ToString(), DamageFile(chain, "blk00000.dat")));
    SetMockTime(0);
}

// The same damage as on the recoverable path, but peer_has_lost_blocks keeps its default, so the
// loss is reported as fatal.
TEST(DamagedBlocks, ABlockNoPeerHasStopsTheNodeNamingItsFileAndIsSetAsideForTheNextStart)
{
    DamagedSideBranch branch;
    TestActivationChain& chain{branch.chain};
    const std::vector<CBlockIndex*>& side{branch.side};

    // Mined but not yet handed over. On top of side.back() it has height 4 against the tip's 3, so
    // processing it forces the reorganisation through the damaged block.
    const CBlock top{TestMineBlock(*side.back(), chain.env.params.GetConsensus(), chain.script, {}, {.salt = 2})};
    EXPECT_FALSE(chain.Process(top));
    const std::vector<std::string> fatal{chain.notifications.Fatal()};
    ASSERT_EQ(fatal.size(), 1U);
    EXPECT_EQ(fatal[0], strprintf("Block %s at height 2 cannot be read back from %s: the data there is damaged or missing, and no "
                                  "connected peer has the block. Its stored copy is set aside: restart the node connected to a peer "
                                  "that has the block to download it again.",
                                  side[1]->GetBlockHash().ToString(), DamageFile(chain, "blk00000.dat")));
    // Stopped part-way down the reorganisation, the index still agrees with the chain it left.
    chain.chainman->CheckBlockIndex();
    LOCK(cs_main);
    for (const CBlockIndex* entry : side) EXPECT_EQ(entry->nStatus & BLOCK_FAILED_MASK, 0U);
    // The stored copy is given up in the fatal case too, and the entry is marked for writing, so
    // that a restarted node asks for the block.
    EXPECT_FALSE(side[1]->nStatus & BLOCK_HAVE_DATA);
    EXPECT_TRUE(chain.chainman->m_blockman.m_dirty_index_entries.contains(side[1]));
}

// The damage sits in the old chain's undo data, so the failure comes while stepping back, after
// some blocks are already disconnected. Those have to be connected again before the node stops.
TEST(DamagedBlocks, AFailedDisconnectInAReorganisationReconnectsTheOldChainAndStops)
{
    SetMockTime(DAMAGE_TEST_TIME);
    TestActivationChain chain;
    DamageListener listener;
    chain.signals.RegisterValidationInterface(&listener);
    CBlockIndex* genesis{chain.Start()};
    // main[i] has height i + 1, so main[1] is the fork point at height 2 and main[2] is the first
    // block above it.
    const std::vector<CBlockIndex*> main{chain.Grow(genesis, 6, /*salt=*/1)};
    // From height 2, as much work as the chain: stored, not connected.
    const std::vector<CBlockIndex*> side{chain.Grow(main[1], 4, /*salt=*/2)};
    ASSERT_EQ(chain.Tip(), main.back());
    // The block at height 3 is the last one to be disconnected on the way to the fork, so three
    // blocks come off before the failure.
    DamageUndo(chain, *main[2]);
    // Remembers how many events the set-up caused, so that the comparison below sees only those of
    // the reorganisation.
    const size_t events_before{listener.Events().size()};

    // Gives the side branch height 7 against 6, which starts the reorganisation when the block is
    // processed.
    const CBlock top{TestMineBlock(*side.back(), chain.env.params.GetConsensus(), chain.script, {}, {.salt = 2})};
    LogCapture log;
    EXPECT_FALSE(chain.Process(top));
    const std::vector<std::string> fatal{chain.notifications.Fatal()};
    ASSERT_EQ(fatal.size(), 1U);
    const std::string undo_file{DamageFile(chain, "rev00000.dat")};
    EXPECT_EQ(fatal[0], strprintf("Failed to disconnect block %s at height 3: its undo data in %s is damaged or missing, or does not fit "
                                  "the chain state. Please restart with -reindex to rebuild the block index, the undo data and the "
                                  "chain state from the block files.",
                                  main[2]->GetBlockHash().ToString(), undo_file));
    EXPECT_TRUE(log.Contains("DisconnectBlock(): failure reading undo data")) << log.Text();

    // Back where it was, nothing marked, the index consistent; the listeners saw every move.
    EXPECT_EQ(chain.Tip(), main.back());
    chain.chainman->CheckBlockIndex();
    const std::vector<int> events{listener.Events()};
    // Heights 6, 5 and 4 come off, 3 fails without an event, and 4, 5 and 6 go back on in
    // ascending order.
    EXPECT_EQ(std::vector<int>(events.begin() + static_cast<std::ptrdiff_t>(events_before), events.end()),
              (std::vector<int>{-6, -5, -4, 4, 5, 6}));
    {
        LOCK(cs_main);
        for (const auto& [_, entry] : chain.chainman->m_blockman.m_block_index) EXPECT_EQ(entry.nStatus & BLOCK_FAILED_MASK, 0U);
        // The better branch remains a candidate, because its blocks are not at fault. This is why
        // the next activation tries the same move and meets the same failure.
        EXPECT_TRUE(chain.chainstate->setBlockIndexCandidates.contains(chain.Lookup(top)));
    }
    // Asked again, it fails again the same way.
    BlockValidationState state;
    EXPECT_FALSE(chain.chainstate->ActivateBestChain(state));
    EXPECT_EQ(state.GetRejectReason(), fatal[0]);
    EXPECT_EQ(chain.Tip(), main.back());
    // The listener is a local object destroyed before chain, so it must be taken off the signals
    // while it still exists.
    chain.signals.UnregisterValidationInterface(&listener);
    SetMockTime(0);
}

// A user's invalidation that cannot finish fails as a command and not as a fatal error. It leaves
// the chain part-way down, with failure marks that match where it stopped.
TEST(DamagedBlocks, InvalidatingThroughDamagedUndoDataSaysWhyAndKeepsTheIndexConsistent)
{
    SetMockTime(DAMAGE_TEST_TIME);
    TestActivationChain chain;
    CBlockIndex* genesis{chain.Start()};
    const std::vector<CBlockIndex*> main{chain.Grow(genesis, 10, /*salt=*/1)};
    // main[5] has height 6. The target, main[1] at height 2, lies below it, so the way down has to
    // pass the damaged record.
    DamageUndo(chain, *main[5]);

    BlockValidationState state;
    EXPECT_FALSE(chain.chainstate->InvalidateBlock(state, main[1]));
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetRejectReason(),
              strprintf("Failed to disconnect block %s at height 6: its undo data in %s is damaged or missing, or does not fit the chain "
                        "state. Please restart with -reindex to rebuild the block index, the undo data and the chain state from the "
                        "block files.",
                        main[5]->GetBlockHash().ToString(), DamageFile(chain, "rev00000.dat")));
    EXPECT_TRUE(chain.notifications.Fatal().empty()) << "the user's command fails, the node goes on";
    // Down to the damaged block: what was disconnected is marked, the block asked for is not.
    EXPECT_EQ(chain.Tip(), main[5]);
    EXPECT_EQ(chain.Failure(main[1]), 0U);
    EXPECT_EQ(chain.Failure(main[5]), 0U);
    // The lowest disconnected block, at height 7, carries the mark itself, and the three above it
    // are marked as its descendants. A mark on main[1] would put a failed block into the active
    // chain.
    EXPECT_EQ(chain.Failure(main[6]), uint32_t{BLOCK_FAILED_VALID});
    for (int i : {7, 8, 9}) EXPECT_EQ(chain.Failure(main[i]), uint32_t{BLOCK_FAILED_CHILD}) << i;
    EXPECT_EQ(WITH_LOCK(cs_main, return chain.chainman->m_failed_block_set), (std::set<CBlockIndex*>{main[6]}));
    chain.chainman->CheckBlockIndex();

    // Reconsidering brings the chain back.
    WITH_LOCK(cs_main, chain.chainstate->ClearBlockFailureFlags(main[1]));
    ASSERT_TRUE(chain.Activate());
    EXPECT_EQ(chain.Tip(), main.back());
    SetMockTime(0);
}

/**
 * Blocks A and B on one parent, each with one transaction of one input: A's spends a 1.5 coin, B's
 * a 50 coin coinbase. A was connected and invalidated, B is the tip. Both records lie in one undo
 * file and pass each other's checksum, which binds only the parent.
 */
struct SiblingUndo {
    TestActivationChain chain;
    // Declared before the key and the signing done in the constructor, since members are
    // initialised in this order.
    SigningContextGuard signing;
    CKey key;
    CScript spk;
    CBlockIndex* parent{nullptr};
    CBlockIndex* a{nullptr};
    CBlockIndex* b{nullptr};
    COutPoint coin_a, coin_b;
    CTxOut out_a, out_b;
    CBlock block_a, block_b;

    SiblingUndo()
    {
        SetMockTime(DAMAGE_TEST_TIME);
        key.SetSecret(std::vector<unsigned char>(32, 0x4d), true);
        const CKeyID id{key.GetPubKey().GetID()};
        // A version 0 witness program holding the key's hash: the script that coinbases and spends
        // in this fixture pay to.
        spk = CScript() << OP_0 << std::vector<unsigned char>(id.begin(), id.end());
        const CBlock first{Mine(*chain.Start(), {}, 1)};
        const CBlock second{Mine(*chain.Lookup(first), {}, 2)};
        // Puts the parent at height 3 + COINBASE_MATURITY. The coinbases of heights 1 and 2 are
        // then old enough to be spent, the first by the parent and the second by block B.
        const CBlockIndex* matured{chain.Grow(chain.Lookup(second), COINBASE_MATURITY, /*salt=*/3).back()};

        // The first coinbase split into a coin of 1.5 and the rest.
        const CTxOut& split_from{first.vtx[0]->vout[0]};
        CMutableTransaction split;
        split.vin.emplace_back(COutPoint{first.vtx[0]->GetHash(), 0});
        split.vout.emplace_back(150'000'000, spk);
        // The remainder less a fee of 1,000 units: 5,000,000,000 - 150,000,000 - 1,000 =
        // 4,849,999,000.
        split.vout.emplace_back(split_from.nValue - 150'000'000 - 1'000, spk);
        // Signing comes after the outputs are set, because the signatures commit to them.
        SignKeyHashWitnessInputs(split, {split_from}, key);
        const CTransactionRef split_tx{MakeTransactionRef(std::move(split))};
        parent = chain.Lookup(Mine(*matured, {split_tx}, 4));

        coin_a = COutPoint{split_tx->GetHash(), 0};
        // The spent outputs are copied here because signing needs the amount, and
        // ExpectCoinsUntouched() later compares the coin with it.
        out_a = split_tx->vout[0];
        coin_b = COutPoint{second.vtx[0]->GetHash(), 0};
        out_b = second.vtx[0]->vout[0];
        block_a = Mine(*parent, {Spend(coin_a, out_a)}, 5);
        // B is built but held back, so that A connects first and has its undo record written.
        block_b = Mine(*parent, {Spend(coin_b, out_b)}, 6, /*process=*/false);
        a = chain.Lookup(block_a);
        EXPECT_EQ(chain.Tip(), a);
        BlockValidationState state;
        // A has to go before B can become the tip, since both have the same work and A came first.
        // A's entry still names its undo record afterwards, which the tests rely on.
        EXPECT_TRUE(chain.chainstate->InvalidateBlock(state, a));
        EXPECT_TRUE(chain.Activate());
        EXPECT_TRUE(chain.Process(block_b));
        b = chain.Lookup(block_b);
        EXPECT_EQ(chain.Tip(), b);
    }
    ~SiblingUndo() { SetMockTime(0); }

    // Returns the block whether or not it was handed to the node; with process set to false the
    // caller decides when that happens.
    CBlock Mine(const CBlockIndex& prev, std::vector<CTransactionRef> txs, int64_t salt, bool process = true)
    {
        const CBlock block{TestMineBlock(prev, chain.env.params.GetConsensus(), spk, std::move(txs), {.salt = salt})};
        if (process) {
            EXPECT_TRUE(chain.Process(block));
        }
        return block;
    }
    CTransactionRef Spend(const COutPoint& prevout, const CTxOut& spent) const
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(prevout);
        // One output worth the spent coin less a fee of 1,000 units, so a spend of B's coin needs
        // nearly all of its value. The misfit test depends on this.
        mtx.vout.emplace_back(spent.nValue - 1'000, spk);
        SignKeyHashWitnessInputs(mtx, {spent}, key);
        return MakeTransactionRef(std::move(mtx));
    }
    /** The damage: B's entry given A's undo position. */
    void MoveUndoOfBOntoA() { WITH_LOCK(cs_main, b->nUndoOffset = a->nUndoOffset); }
    std::string DisconnectFailure() const
    {
        return strprintf("Failed to disconnect block %s at height %d: its undo data in %s is damaged or missing, or does not fit the chain "
                         "state. Please restart with -reindex to rebuild the block index, the undo data and the chain state from the "
                         "block files.",
                         b->GetBlockHash().ToString(), b->nHeight, fs::PathToString(chain.env.blocksdir / "rev00000.dat"));
    }
    /** B's spend still spent and its output there, A's coin as A left it: nothing was restored. */
    void ExpectCoinsUntouched()
    {
        LOCK(cs_main);
        CCoinsViewCache& coins{chain.chainstate->CoinsTip()};
        // B spent this coin, so its presence would mean that a disconnect had gone through.
        EXPECT_FALSE(coins.HaveCoin(coin_b));
        // Transaction 0 is the coinbase, so index 1 is the spend; its output would vanish if B
        // were undone.
        EXPECT_TRUE(coins.HaveCoin(COutPoint{block_b.vtx[1]->GetHash(), 0}));
        // A is disconnected, so its coin is unspent. Applying A's record for B would write to this
        // coin instead of restoring B's.
        EXPECT_EQ(coins.LookupCoin(coin_a).out, out_a);
        EXPECT_EQ(coins.GetBestBlock(), b->GetBlockHash());
    }
};

// Here A's entry still names the record, so the clash is found by comparing index entries, before
// the record is used.
TEST(DamagedUndo, ASiblingsUndoRecordIsNeverRestoredByInvalidateblock)
{
    SiblingUndo sib;
    sib.MoveUndoOfBOntoA();
    LogCapture log;
    BlockValidationState state;
    EXPECT_FALSE(sib.chain.chainstate->InvalidateBlock(state, sib.b));
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetRejectReason(), sib.DisconnectFailure());
    EXPECT_TRUE(sib.chain.notifications.Fatal().empty()) << "the user's command fails, the node goes on";
    // The message names both blocks and the position they share, so that the log shows whose
    // record was about to be used.
    EXPECT_TRUE(log.Contains(strprintf("ReadBlockUndo: blocks %s at height %d and %s at height %d both name the undo record at "
                                       "FlatFilePos(nFile=0, nPos=%u) in %s",
                                       sib.b->GetBlockHash().ToString(), sib.b->nHeight, sib.a->GetBlockHash().ToString(), sib.a->nHeight,
                                       sib.a->nUndoOffset, fs::PathToString(sib.chain.env.blocksdir / "rev00000.dat"))))
        << log.Text();
    EXPECT_EQ(sib.chain.Tip(), sib.b);
    // The block is left unmarked: the invalidation failed, and B is still the tip.
    EXPECT_EQ(sib.chain.Failure(sib.b), 0U);
    sib.ExpectCoinsUntouched();
    sib.chain.chainman->CheckBlockIndex();
}

TEST(DamagedUndo, ASiblingsUndoDataThatNoOtherEntryNamesIsCaughtByItsMisfit)
{
    SiblingUndo sib;
    sib.MoveUndoOfBOntoA();
    // A's entry no longer naming its record either: only the record's content can tell.
    WITH_LOCK(cs_main, sib.a->nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_UNDO));
    LogCapture log;
    BlockValidationState state;
    EXPECT_FALSE(sib.chain.chainstate->InvalidateBlock(state, sib.b));
    EXPECT_EQ(state.GetRejectReason(), sib.DisconnectFailure());
    // A's record offers 150,000,000 units, while B's spend pays out 5,000,000,000 - 1,000 =
    // 4,999,999,000. A transaction cannot create value, so the record must belong to another
    // block.
    EXPECT_TRUE(log.Contains(strprintf("does not fit block %s at height %d, so it is not that block's: the coins transaction %s spends "
                                       "(150000000) pay less than its outputs (%d)",
                                       sib.b->GetBlockHash().ToString(), sib.b->nHeight, sib.block_b.vtx[1]->GetHash().ToString(),
                                       sib.out_b.nValue - 1'000)))
        << log.Text();
    EXPECT_TRUE(log.Contains("DisconnectBlock(): failure reading undo data")) << log.Text();
    sib.ExpectCoinsUntouched();
}

TEST(DamagedUndo, AReorganisationOrAPreferredSiblingStopsTheNodeWithTheChainAsItWas)
{
    // Two ways of making the node leave B on its own account: a branch with more work, and a
    // preference between equals. Both have to end with the same error and the same chain.
    for (const bool precious : {false, true}) {
        SCOPED_TRACE(precious ? "preciousblock of the sibling" : "a longer branch on the sibling");
        SiblingUndo sib;
        sib.MoveUndoOfBOntoA();
        // The fixture left A marked as failed; until that is cleared, neither A nor a block on top
        // of it can compete with B.
        WITH_LOCK(cs_main, sib.chain.chainstate->ClearBlockFailureFlags(sib.a));
        if (precious) {
            BlockValidationState state;
            EXPECT_FALSE(sib.chain.chainstate->PreciousBlock(state, sib.a));
            EXPECT_EQ(state.GetRejectReason(), sib.DisconnectFailure());
        } else {
            // One block on top of A gives that branch more work than B has, so processing it
            // requires B to be disconnected.
            const CBlock longer{TestMineBlock(*sib.a, sib.chain.env.params.GetConsensus(), sib.spk, {}, {.salt = 7})};
            EXPECT_FALSE(sib.chain.Process(longer));
        }
        // Fatal in both cases, whereas a failed InvalidateBlock() leaves this list empty.
        EXPECT_EQ(sib.chain.notifications.Fatal(), std::vector<std::string>{sib.DisconnectFailure()});
        EXPECT_EQ(sib.chain.Tip(), sib.b);
        sib.ExpectCoinsUntouched();
        sib.chain.chainman->CheckBlockIndex();
    }
}

TEST(DamagedUndo, StartUpVerificationFindsASiblingsUndoRecord)
{
    SiblingUndo sib;
    sib.MoveUndoOfBOntoA();
    // Checks that each of these levels reaches the undo data and reports the misplaced record as a
    // corrupted block database.
    for (const int level : {2, 3, 4}) {
        SCOPED_TRACE(level);
        LogCapture log;
        LOCK(cs_main);
        Chainstate& chainstate{*sib.chain.chainstate};
        // A depth of 3 includes the tip, which is B, the block with the misplaced record.
        EXPECT_EQ(CVerifyDB{sib.chain.notifications}.VerifyDB(chainstate, sib.chain.env.params.GetConsensus(), chainstate.CoinsTip(),
                                                              level, /*nCheckDepth=*/3),
                  VerifyDBResult::CorruptedBlockDb);
        EXPECT_TRUE(log.Contains(strprintf("Verification error: found bad undo data at %d, hash=%s", sib.b->nHeight,
                                           sib.b->GetBlockHash().ToString())))
            << log.Text();
    }
    // Below the undo level nothing reads it.
    LOCK(cs_main);
    Chainstate& chainstate{*sib.chain.chainstate};
    // The same depth at level 1 succeeds, because the blocks themselves are intact and only B's
    // undo position is wrong.
    EXPECT_EQ(CVerifyDB{sib.chain.notifications}.VerifyDB(chainstate, sib.chain.env.params.GetConsensus(), chainstate.CoinsTip(), 1, 3),
              VerifyDBResult::Success);
}

} // namespace validation_damage_tests
