// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <headerssync.h>

#include <arith_uint256.h>
#include <chain.h>
#include <consensus/validation.h>
#include <pow.h>
#include <primitives/block.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/miner.h>
#include <uint256.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace {

/** A regtest manager with its genesis stored, and a mined chain of headers above it that is not yet known to it. */
struct PresyncAcceptanceChain {
    TestChainmanEnv env;
    std::unique_ptr<TestChainstateManager> chainman;
    std::vector<CBlockHeader> headers;
    arith_uint256 chain_work;

    explicit PresyncAcceptanceChain(size_t length)
    {
        const CScript script{CScript() << OP_0 << std::vector<unsigned char>(20, 0x22)};
        const Consensus::Params& params{env.params.GetConsensus()};
        // Headers mined off to the side, linked through scratch entries so each one's bits and height are right.
        std::vector<std::unique_ptr<CBlockIndex>> scratch;
        std::vector<uint256> hashes;
        hashes.reserve(length + 1);
        hashes.push_back(env.params.GenesisBlock().GetHash());
        auto genesis = std::make_unique<CBlockIndex>(env.params.GenesisBlock());
        genesis->phashBlock = &hashes.back();
        genesis->nChainWork = HeaderWorkFromBits(env.params.GenesisBlock(), params);
        const CBlockIndex* prev{genesis.get()};
        scratch.push_back(std::move(genesis));
        for (size_t i = 0; i < length; ++i) {
            // Work kinds rotate so that every kind's bits pass through the sync and the acceptance; kind 2
            // is the slow one to grind, so it comes only now and then.
            const uint8_t kind{i % 500 == 250 ? uint8_t{2} : std::array<uint8_t, 3>{0, 1, 3}[i % 3]};
            const CBlock block{TestMineBlock(*prev, params, script, {}, {.work_kind = kind})};
            headers.push_back(block.GetBlockHeader());
            hashes.push_back(GetBlockIdentity(block));
            auto entry = std::make_unique<CBlockIndex>(block);
            entry->phashBlock = &hashes.back();
            entry->pprev = const_cast<CBlockIndex*>(prev);
            entry->nHeight = prev->nHeight + 1;
            entry->nChainWork = prev->nChainWork + HeaderWorkFromBits(block, params);
            entry->LinkSkip();
            prev = entry.get();
            scratch.push_back(std::move(entry));
        }
        chain_work = prev->nChainWork;
        // The clock stands just after the last header, so none is from the future.
        SetMockTime(headers.back().nTime + 60);
        env.params.SetMinimumChainWork(chain_work);
        // The index check walks the whole index after every header; over ten thousand headers it is the whole cost.
        env.params.SetConsistencyChecksDefault(false);
        chainman = env.Make();
        {
            LOCK(cs_main);
            Chainstate& chainstate{chainman->AddChainstate()};
            TestChainstateOpenCoins(chainstate, /*in_memory=*/true, /*cache_bytes=*/1 << 20);
        }
        EXPECT_TRUE(chainman->ProcessNewBlock(std::make_shared<const CBlock>(env.params.GenesisBlock()), true, true, nullptr));
    }
    ~PresyncAcceptanceChain() { SetMockTime(0); }

    const CBlockIndex* Genesis() { return WITH_LOCK(cs_main, return chainman->m_blockman.LookupBlockIndex(env.params.GenesisBlock().GetHash())); }
    size_t IndexSize() { return WITH_LOCK(cs_main, return chainman->m_blockman.m_block_index.size()); }

    /** Runs a whole sync from the genesis in batches of at most 2,000 and returns what it released. */
    std::vector<CBlockHeader> Sync(const arith_uint256& min_work)
    {
        HeadersSyncState sync{/*id=*/3, env.params.GetConsensus(), Genesis(), min_work};
        std::vector<CBlockHeader> released;
        for (int pass = 0; pass < 2 && sync.GetState() != HeadersSyncState::State::FINAL; ++pass) {
            for (size_t from = 0; from < headers.size(); from += 2000) {
                const size_t to = std::min(headers.size(), from + 2000);
                const std::vector<CBlockHeader> batch{headers.begin() + static_cast<std::ptrdiff_t>(from),
                                                      headers.begin() + static_cast<std::ptrdiff_t>(to)};
                const auto result = sync.ProcessNextHeaders(batch, to - from == 2000);
                EXPECT_TRUE(result.success) << pass << " " << from;
                released.insert(released.end(), result.pow_validated_headers.begin(), result.pow_validated_headers.end());
            }
        }
        EXPECT_EQ(sync.GetState(), HeadersSyncState::State::FINAL);
        return released;
    }
};

} // namespace

TEST(HeadersSyncAcceptance, ReleasedHeadersAreAcceptedWithTheMinimumWorkFlag)
{
    // More headers than the redownload buffer holds, so they come out in two releases.
    PresyncAcceptanceChain chain{HeadersSyncState::REDOWNLOAD_BUFFER_SIZE + 1500};
    const std::vector<CBlockHeader> released{chain.Sync(chain.chain_work)};
    ASSERT_EQ(released.size(), chain.headers.size());

    // Without the flag the low-work chain is refused and nothing is stored.
    BlockValidationState refused;
    EXPECT_FALSE(chain.chainman->ProcessNewBlockHeaders(std::vector<CBlockHeader>{released.front()}, false, refused));
    EXPECT_EQ(refused.GetRejectReason(), "too-little-chainwork");
    EXPECT_EQ(chain.IndexSize(), 1U);

    // With it, the released headers enter the index as they come out of the sync, in batches of 2,000.
    const CBlockIndex* last{nullptr};
    for (size_t from = 0; from < released.size(); from += 2000) {
        const size_t to = std::min(released.size(), from + 2000);
        BlockValidationState state;
        ASSERT_TRUE(chain.chainman->ProcessNewBlockHeaders(
            std::span<const CBlockHeader>{released.data() + from, to - from}, true, state, &last))
            << state.ToString();
    }
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->GetBlockHash(), GetBlockIdentity(chain.headers.back()));
    EXPECT_EQ(last->nHeight, static_cast<int>(chain.headers.size()));
    EXPECT_EQ(last->nChainWork, chain.chain_work);
    EXPECT_EQ(chain.IndexSize(), chain.headers.size() + 1);
    EXPECT_EQ(WITH_LOCK(cs_main, return chain.chainman->m_best_header), last);
}

