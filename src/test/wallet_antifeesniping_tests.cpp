// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/spend.h>

#include <chain.h>
#include <interfaces/chain.h>
#include <primitives/transaction.h>
#include <random.h>
#include <sync.h>
#include <test/util/wallet.h>
#include <uint256.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace wallet_antifeesniping_tests {
namespace {

/** Takes mock time back to the real clock when the test ends. */
struct SnipingMockTimeReset {
    ~SnipingMockTimeReset() { SetMockTime(0); }
};

/** A transaction whose inputs carry the sequences, with lock time 123 to show whether it changes. */
CMutableTransaction SnipingTxWithSequences(const std::vector<uint32_t>& sequences)
{
    CMutableTransaction tx;
    uint32_t n{0};
    for (const uint32_t sequence : sequences) tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{1}), n++}, CScript{}, sequence);
    tx.nLockTime = 123;
    return tx;
}

/**
 * A regtest chain of 60 blocks; the node is taken out of initial download with the clock at the tip's
 * time (it never goes back), except in tests that ask about initial download first.
 */
class AntiFeeSnipingTest : public ::testing::Test
{
protected:
    SnipingMockTimeReset mock_time_reset;
    WalletTestNode node{60};
    int64_t tip_time{node.Tip()->GetBlockTime()};

    void LeaveInitialDownload()
    {
        SetMockTime(tip_time);
        ASSERT_FALSE(WITH_LOCK(::cs_main, return node.Context().chainman->UpdateIBDStatus()));
        ASSERT_FALSE(node.Chain().isInitialBlockDownload());
    }

    /** Lock times of draws DiscourageFeeSniping calls at block_height (dated by the tip), one generator. */
    std::vector<uint32_t> Draws(int count, int block_height)
    {
        FastRandomContext rng{/*fDeterministic=*/true};
        std::vector<uint32_t> lock_times;
        for (int i = 0; i < count; ++i) {
            CMutableTransaction tx{SnipingTxWithSequences({0xfffffffd})};
            wallet::DiscourageFeeSniping(tx, rng, node.Chain(), node.Tip()->GetBlockHash(), block_height);
            lock_times.push_back(tx.nLockTime);
        }
        return lock_times;
    }
};

} // namespace
} // namespace wallet_antifeesniping_tests

using wallet_antifeesniping_tests::AntiFeeSnipingTest;
using wallet_antifeesniping_tests::SnipingTxWithSequences;


TEST_F(AntiFeeSnipingTest, InitialDownloadAndTipAge)
{
    // A node with only its (old) genesis block is in initial download: no height is given away, even
    // with the clock at the genesis block's own time.
    {
        WalletTestNode in_download{0};
        ASSERT_TRUE(in_download.Chain().isInitialBlockDownload());
        SetMockTime(in_download.Tip()->GetBlockTime());
        EXPECT_FALSE(wallet::IsCurrentForAntiFeeSniping(in_download.Chain(), in_download.Tip()->GetBlockHash()));
        FastRandomContext rng{/*fDeterministic=*/true};
        for (int i = 0; i < 20; ++i) {
            CMutableTransaction tx{SnipingTxWithSequences({0xfffffffd})};
            wallet::DiscourageFeeSniping(tx, rng, in_download.Chain(), in_download.Tip()->GetBlockHash(), 60);
            EXPECT_EQ(tx.nLockTime, 0U);
        }
    }

    LeaveInitialDownload();
    struct Case {
        int64_t age;
        bool current;
    };
    for (const Case& c : std::vector<Case>{{0, true}, {28800, true}, {28801, false}, {-600, true}}) {
        SCOPED_TRACE(c.age);
        SetMockTime(tip_time + c.age);
        EXPECT_EQ(wallet::IsCurrentForAntiFeeSniping(node.Chain(), node.Tip()->GetBlockHash()), c.current);
        const std::vector<uint32_t> lock_times{Draws(50, 60)};
        if (c.current) {
            EXPECT_TRUE(std::all_of(lock_times.begin(), lock_times.end(), [](uint32_t t) { return t <= 60; }));
            EXPECT_TRUE(std::count(lock_times.begin(), lock_times.end(), 60U) > 0);
        } else {
            EXPECT_EQ(lock_times, std::vector<uint32_t>(50, 0));
        }
    }
    // The age is that of the block asked about, not of the tip: the newest block older than the
    // limit (here the genesis block, the others being mined just now) is not current.
    SetMockTime(tip_time);
    int height{60};
    while (node.At(height)->GetBlockTime() >= tip_time - 28800) --height;
    ASSERT_GE(height, 0);
    EXPECT_FALSE(wallet::IsCurrentForAntiFeeSniping(node.Chain(), node.At(height)->GetBlockHash()));
    EXPECT_TRUE(wallet::IsCurrentForAntiFeeSniping(node.Chain(), node.At(height + 1)->GetBlockHash()));
}

TEST_F(AntiFeeSnipingTest, UnknownBlockIsAnInternalError)
{
    LeaveInitialDownload();
    EXPECT_THROW(wallet::IsCurrentForAntiFeeSniping(node.Chain(), uint256{7}), NonFatalCheckError);
    CMutableTransaction tx{SnipingTxWithSequences({0xfffffffe})};
    FastRandomContext rng{/*fDeterministic=*/true};
    EXPECT_THROW(wallet::DiscourageFeeSniping(tx, rng, node.Chain(), uint256{7}, 60), NonFatalCheckError);
}

TEST_F(AntiFeeSnipingTest, EarlierLockTimeDraws)
{
    LeaveInitialDownload();
    // About one draw in ten goes below the height, never by more than 99.
    const std::vector<uint32_t> high{Draws(10000, 1000)};
    const auto below{std::count_if(high.begin(), high.end(), [](uint32_t t) { return t < 1000; })};
    EXPECT_GT(below, 850);
    EXPECT_LT(below, 1150);
    EXPECT_EQ(*std::max_element(high.begin(), high.end()), 1000U);
    EXPECT_GE(*std::min_element(high.begin(), high.end()), 901U);
    // The offsets cover the whole range 0 to 99.
    EXPECT_EQ(std::set<uint32_t>(high.begin(), high.end()).size(), 100U);

    // At height 50 an offset above 50 stops at 0 instead of wrapping below it.
    const std::vector<uint32_t> low{Draws(10000, 50)};
    EXPECT_TRUE(std::all_of(low.begin(), low.end(), [](uint32_t t) { return t <= 50; }));
    const auto zeros{std::count(low.begin(), low.end(), 0U)};
    // Offsets 50 to 99 of the one draw in ten: about 500.
    EXPECT_GT(zeros, 350);
    EXPECT_LT(zeros, 650);
}

TEST_F(AntiFeeSnipingTest, NeverTheLockTimeThePolicyRefuses)
{
    LeaveInitialDownload();
    // Lock time 21 is refused by the default relay policy ("parasite-cat21"). At height 21 the wallet
    // dates one block earlier; above it a lowered draw that would land on 21 takes 22, so every lock
    // time stays within 99 of the height.
    struct Case {
        int height;
        uint32_t moved_to; // where the draws that would give 21 go (0: none can)
        long min_moved;    // at least this many of 5000 draws give moved_to
        long max_moved;
    };
    const std::vector<Case> cases{
        // Nine draws in ten keep the height.
        {21, 20, 4000, 5000},
        {20, 20, 4000, 5000},
        // Offsets 0 and 1 both give 22 here.
        {22, 22, 4000, 5000},
        // One offset of a hundred, one draw in ten: about five in 5000, besides the offset to 22 itself.
        {60, 22, 2, 40},
        {120, 22, 2, 40},
        {121, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        const std::vector<uint32_t> lock_times{Draws(5000, c.height)};
        EXPECT_EQ(std::count(lock_times.begin(), lock_times.end(), 21U), 0);
        EXPECT_TRUE(std::all_of(lock_times.begin(), lock_times.end(),
                                [&](uint32_t t) { return t <= uint32_t(c.height) && t + 99 >= uint32_t(c.height); }));
        if (c.moved_to == 0) continue;
        const long moved{static_cast<long>(std::count(lock_times.begin(), lock_times.end(), c.moved_to))};
        EXPECT_GE(moved, c.min_moved);
        EXPECT_LE(moved, c.max_moved);
    }
}

TEST_F(AntiFeeSnipingTest, ApplyOnlyToDefaultSequences)
{
    LeaveInitialDownload();
    WalletTestDir dir;
    std::unique_ptr<wallet::CWallet> wallet{dir.MakeWallet("w", &node.Chain())};
    // The wallet has processed block 40 only: its height counts, not the node's tip.
    const CBlockIndex* last{node.At(40)};
    WITH_LOCK(wallet->cs_wallet, wallet->SetLastBlockProcessedInMem(40, last->GetBlockHash()));

    struct Case {
        const char* name;
        std::vector<uint32_t> sequences;
        bool applied;
    };
    const std::vector<Case> cases{
        {"final input", {0xffffffff}, false},
        {"sequence 0", {0}, false},
        {"one final among default ones", {0xfffffffd, 0xffffffff}, false},
        {"relative lock", {0xfffffffd, 10}, false},
        {"no inputs", {}, false},
        {"replaceable", {0xfffffffd}, true},
        {"both defaults", {0xfffffffd, 0xfffffffe}, true},
        {"not replaceable", {0xfffffffe, 0xfffffffe}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 30; ++i) {
            CMutableTransaction tx{SnipingTxWithSequences(c.sequences)};
            const CMutableTransaction before{tx};
            wallet::ApplyAntiFeeSniping(*wallet, tx);
            if (c.applied) {
                EXPECT_LE(tx.nLockTime, 40U);
            } else {
                EXPECT_EQ(tx.nLockTime, 123U);
            }
            EXPECT_EQ(CTransaction{tx}.GetHash() == CTransaction{before}.GetHash(), !c.applied);
        }
    }
}
