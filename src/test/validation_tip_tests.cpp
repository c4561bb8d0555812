// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <validation.h>

#include <arith_uint256.h>
#include <chain.h>
#include <kernel/warning.h>
#include <node/warnings.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/logcapture.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/time.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace {

/** Records the warnings raised through the notifications. */
class TipTestNotifications : public TestChainmanNotifications
{
public:
    struct Raised {
        kernel::WarningKind kind;
        std::string text;
        bool update;
    };
    // Only ids that hold a kernel::WarningKind are accepted here: std::get throws for another
    // alternative. The text kept is the untranslated one, which the tests compare literally.
    void warningSet(node::WarningId id, const bilingual_str& message, bool update) override
    {
        std::lock_guard<std::mutex> lock{m_warn_mutex};
        m_raised.push_back({std::get<kernel::WarningKind>(id), message.original, update});
    }
    // Swapping in an empty list hands each warning out once, so a test sees just what was raised
    // since its previous call.
    std::vector<Raised> TakeRaised()
    {
        std::lock_guard<std::mutex> lock{m_warn_mutex};
        return std::exchange(m_raised, {});
    }

private:
    StdMutex m_warn_mutex;
    std::vector<Raised> m_raised;
};

/** A manager with one chainstate (coins in memory) over a header chain of n entries. */
struct TipTestSetup {
    // Members are destroyed in reverse order, so env and notifications, which the constructor puts
    // into chainman's options, are still there while chainman goes.
    TestChainmanEnv env;
    TipTestNotifications notifications;
    std::unique_ptr<TestChainstateManager> chainman;
    Chainstate* chainstate{nullptr};
    // Indexed by height: with n = 11 the entries are heights 0 to 10 and back() is the tip.
    std::vector<CBlockIndex*> chain;

    // n must be at least 1, since the last step takes chain.back(). cs_main is held only until the
    // constructor ends, so each test locks it again.
    explicit TipTestSetup(int n)
    {
        fs::create_directories(env.dir / "blocks");
        node::BlockManager::Options blockman = env.BlockmanOptions();
        chainman = std::make_unique<TestChainstateManager>(
            env.interrupt,
            ChainstateManager::Options{.chainparams = env.params, .datadir = env.dir.path(), .minimum_chain_work = arith_uint256{0},
                                       .notifications = notifications, .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20},
            blockman);
        LOCK(cs_main);
        chainstate = &chainman->AddChainstate();
        TestChainstateOpenCoins(*chainstate, /*in_memory=*/true, /*cache_bytes=*/1 << 20);
        chain = TestChainmanExtend(*chainman, nullptr, n);
        // Start with no version bit signalled, so that the warnings come from the versions a test
        // sets itself.
        for (CBlockIndex* entry : chain) entry->nVersion = VERSIONBITS_TOP_BITS;
        chainstate->m_chain.RebuildToTip(chain.back());
    }
};

/** Gives the newest `count` of the last 100 entries below and at the tip the version, the others the plain one. */
void TipTestVersions(std::vector<CBlockIndex*>& chain, int count, int32_t version)
{
    // i counts down from the tip, so the chain needs at least 100 entries or the index would wrap.
    // With 121 entries and count 51, indices 120 to 70 get the version and 69 to 21 the plain one.
    // The whole window is rewritten, so nothing of an earlier call remains in it.
    for (int i = 0; i < 100; ++i) {
        chain[chain.size() - 1 - static_cast<size_t>(i)]->nVersion = i < count ? version : VERSIONBITS_TOP_BITS;
    }
}

} // namespace

TEST(TipUpdate, LogLineAndTheVersionViolationDuringInitialDownload)
{
    // Ten steps of 600 seconds give the time of the tip at height 10, which is why the expected
    // line can print now as its date.
    const int64_t now{1'800'000'000 + 600 * 10};
    SetMockTime(now);
    TipTestSetup setup{11};
    LogCapture log;
    LOCK(cs_main);
    ASSERT_TRUE(setup.chainman->IsInitialBlockDownload());
    CBlockIndex* tip = setup.chain.back();
    tip->m_chain_tx_count = 11;
    setup.chainstate->UpdateTip(tip);
    // Work and cache size are read back from the objects, as they depend on the test chain and on
    // memory use. The version is the plain 0x20000000 with bit 31 on top.
    const std::string expected{strprintf(
        "UpdateTip: new best=%s height=10 version=0xa0000000 log2_work=%f tx=11 date='%s' progress=1.000000 cache=%.1fMiB(0txo)",
        tip->GetBlockHash().ToString(), std::log2(tip->nChainWork.getdouble()), FormatISO8601DateTime(now),
        static_cast<double>(setup.chainstate->CoinsTip().DynamicMemoryUsage()) / (1 << 20))};
    ASSERT_EQ(log.lines.size(), 1U) << log.Text();
    EXPECT_EQ(log.lines[0].substr(log.lines[0].find("UpdateTip")), expected + "\n");
    EXPECT_EQ(tip->fHeaderV2, true) << "the printed bit 31 is the header-version-2 flag";

    // A version bit this node does not expect, above bit 12: the warning text ends the line even
    // during initial download, and nothing is raised.
    tip->nVersion = VERSIONBITS_TOP_BITS | (1 << 13);
    setup.chainstate->UpdateTip(tip);
    // Only the version field differs from the first line: bit 13 is 0x2000, so 0xa0000000 becomes
    // 0xa0002000, and the text around it is reused.
    EXPECT_EQ(log.lines.back().substr(log.lines.back().find("UpdateTip")),
              strprintf("%s warning='Miner violated version bit protocol'\n", expected.substr(0, expected.find("version=")) +
                                                                               "version=0xa0002000" +
                                                                               expected.substr(expected.find(" log2_work"))));
    EXPECT_TRUE(setup.notifications.TakeRaised().empty());
    SetMockTime(0);
}

TEST(TipUpdate, VersionViolationLooksAtTheVersionBitsFieldOnly)
{
    // Past the first signalling period the test deployment's bit is expected in every block.
    SetMockTime(1'800'000'000);
    TipTestSetup setup{122};
    LogCapture log;
    LOCK(cs_main);
    ASSERT_TRUE(setup.chainman->IsInitialBlockDownload());
    CBlockIndex* tip = setup.chain.back();
    // The version expected of a block built on tip->pprev, which is to say at the tip's own
    // height.
    const int32_t expected{setup.chainman->m_deployment_cache.ComputeBlockVersion(tip->pprev, setup.env.params.GetConsensus())};
    // The mask covers bits 13 to 28. With none of them set, the signalling and the non-signalling
    // cases would test the same version.
    ASSERT_NE(expected & 0x1FFFE000, 0) << "a deployment signals at this height";
    struct Case {
        int kind;
        bool signalling;
        int32_t stray_bits;
        bool warned;
    };
    std::vector<Case> cases;
    // Twelve cases, three for each kind. Leaving out an expected bit earns no warning; the stray
    // bit 20 does, whatever the kind.
    for (int kind = 0; kind < 4; ++kind) {
        for (const bool signalling : {true, false}) cases.push_back({kind, signalling, 0, false});
        cases.push_back({kind, true, 1 << 20, true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(strprintf("kind %d, signalling %d, stray bits 0x%x", c.kind, c.signalling, c.stray_bits));
        CBlockHeader header;
        header.nVersion = (c.signalling ? expected : VERSIONBITS_TOP_BITS) | c.stray_bits;
        // Has to follow the assignment of nVersion: the kind is written into bits of the version,
        // which that assignment would overwrite.
        header.SetWorkKind(static_cast<uint8_t>(c.kind));
        tip->nVersion = header.nVersion;
        setup.chainstate->UpdateTip(tip);
        EXPECT_EQ(log.lines.back().find("Miner violated version bit protocol") != std::string::npos, c.warned) << log.lines.back();
    }
    SetMockTime(0);
}

TEST(TipUpdate, BackgroundChainstateLogsEvery2000Blocks)
{
    TipTestSetup setup{4002};
    LOCK(cs_main);
    // Adding a chainstate based on the block at height 4001 turns the first one into the
    // background one, whose lines carry the prefix checked below.
    Chainstate& snapshot = setup.chainman->AddChainstate(setup.chain[4001]->GetBlockHash());
    TestChainstateOpenCoins(snapshot, /*in_memory=*/true, /*cache_bytes=*/1 << 20);
    LogCapture log;
    // 4000 is a multiple of 2000 and gets a line; 4001 is not and stays silent.
    setup.chainstate->UpdateTip(setup.chain[4000]);
    setup.chainstate->UpdateTip(setup.chain[4001]);
    std::vector<std::string> tip_lines;
    for (const std::string& line : log.lines) {
        if (line.find("UpdateTip") != std::string::npos) tip_lines.push_back(line);
    }
    ASSERT_EQ(tip_lines.size(), 1U) << log.Text();
    EXPECT_NE(tip_lines[0].find(strprintf("[background validation] UpdateTip: new best=%s height=4000 ",
                                          setup.chain[4000]->GetBlockHash().ToString())),
              std::string::npos);
}

// The warned bits and the unrecognised version are kept for the life of the process, so the whole
// sequence runs in this one test (each test has a process of its own).
TEST(TipUpdate, UnknownVersionWarningsBuildUpAndStay)
{
    const int64_t now{1'800'000'000 + 600 * 120};
    SetMockTime(now);
    TipTestSetup setup{121};
    LogCapture log;
    LOCK(cs_main);
    // The raised warnings need initial download to be over. The mock time is that of the tip at
    // height 120, so the tip is recent enough.
    ASSERT_FALSE(setup.chainman->UpdateIBDStatus());
    CBlockIndex* tip = setup.chain.back();
    const std::string unrecognised{"Warning: Unrecognised block version (0x60000000) is being mined! Unknown rules may or may not be in effect"};
    // Repeats the update on the same tip; the results differ through the versions set in between
    // and through what earlier calls left behind.
    const auto raise = [&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
        setup.chainstate->UpdateTip(tip);
        return setup.notifications.TakeRaised();
    };

    // 50 of 100 blocks of an unknown version scheme, then 51.
    TipTestVersions(setup.chain, 50, 0x60000000);
    EXPECT_TRUE(raise().empty());
    TipTestVersions(setup.chain, 51, 0x60000000);
    auto raised = raise();
    ASSERT_EQ(raised.size(), 1U);
    EXPECT_EQ(raised[0].kind, kernel::WarningKind::UnknownBlockVersions);
    EXPECT_EQ(raised[0].text, unrecognised);
    EXPECT_TRUE(raised[0].update);
    EXPECT_TRUE(log.lines.back().ends_with(" warning='" + unrecognised + "'\n")) << log.lines.back();

    // Bits 8 and 9 (the work kind) are never counted; bit 5 needs 51 of 100, bit 13 needs 76.
    const std::string bits_prefix{"Warning: Miners are attempting to activate unknown new rules (bit "};
    const std::string bits_suffix{")! You may or may not need to act to remain secure"};
    TipTestVersions(setup.chain, 100, VERSIONBITS_TOP_BITS | 0x300);
    EXPECT_EQ(raise().size(), 1U) << "only the kept unrecognised version";
    TipTestVersions(setup.chain, 50, VERSIONBITS_TOP_BITS | (1 << 5) | (1 << 13));
    EXPECT_EQ(raise().size(), 1U);
    // Both bits now have 51 blocks, which is enough for bit 5 alone. The rules warning comes
    // first, the kept version warning second.
    TipTestVersions(setup.chain, 51, VERSIONBITS_TOP_BITS | (1 << 5) | (1 << 13));
    raised = raise();
    ASSERT_EQ(raised.size(), 2U);
    EXPECT_EQ(raised[0].kind, kernel::WarningKind::UnknownRulesSignalled);
    EXPECT_EQ(raised[0].text, bits_prefix + "5" + bits_suffix);
    EXPECT_TRUE(raised[0].update);
    // Bit 5 is no longer set in any of the 100 blocks yet stays in the text, while 75 is one short
    // for bit 13.
    TipTestVersions(setup.chain, 75, VERSIONBITS_TOP_BITS | (1 << 13));
    EXPECT_EQ(raise()[0].text, bits_prefix + "5" + bits_suffix);
    TipTestVersions(setup.chain, 76, VERSIONBITS_TOP_BITS | (1 << 13));
    raised = raise();
    ASSERT_EQ(raised.size(), 2U);
    EXPECT_EQ(raised[0].text, bits_prefix + "5, 13" + bits_suffix);
    EXPECT_EQ(raised[1].text, unrecognised);
    // The tip's own unexpected bit 13 also earns the violation text at the end of the line.
    EXPECT_TRUE(log.lines.back().ends_with(
        strprintf(" warning='%s, %s, Miner violated version bit protocol'\n", bits_prefix + "5, 13" + bits_suffix, unrecognised)))
        << log.lines.back();

    // A second unrecognised version among more than 50: the plural form, for good.
    TipTestVersions(setup.chain, 51, 0x70000000);
    raised = raise();
    ASSERT_EQ(raised.size(), 2U);
    EXPECT_EQ(raised[1].text, "Warning: Unrecognised block versions are being mined! Unknown rules may or may not be in effect");
    TipTestVersions(setup.chain, 51, 0x60000000);
    EXPECT_EQ(raise()[1].text, "Warning: Unrecognised block versions are being mined! Unknown rules may or may not be in effect");
    SetMockTime(0);
}
