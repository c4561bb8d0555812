// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_BLOCKFILTERINDEX_H
#define TARNWICK_TEST_UTIL_BLOCKFILTERINDEX_H

#include <blockfilter.h>
#include <chain.h>
#include <hash.h>
#include <index/blockfilterindex.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <test/util/txindex_node.h>
#include <uint256.h>
#include <undo.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

/** A block filter index that can reach its database and drains the notification queue before it goes. */
class BlockFilterIndexProbe : public BlockFilterIndex
{
public:
    using BlockFilterIndex::BlockFilterIndex;
    using IndexDB = BaseIndex::DB;
    // A notification already running when the index unregisters must end before the index goes.
    ~BlockFilterIndexProbe() override
    {
        Interrupt();
        Stop();
        m_chain->context()->validation_signals->SyncWithValidationInterfaceQueue();
    }
    IndexDB& Db() const { return GetDB(); }
};

/** The filter and header of every block of the active chain, built from the block files alone. */
struct BlockFilterIndexExpected {
    std::vector<BlockFilter> filters;
    std::vector<uint256> headers;
};

inline BlockFilterIndexExpected BlockFilterIndexExpectedChain(TxIndexTestNode& n, BlockFilterType type)
{
    BlockFilterIndexExpected out;
    uint256 header;
    for (int height = 0; height <= n.Tip()->nHeight; ++height) {
        const CBlockIndex& index{*n.At(height)};
        CBlock block;
        EXPECT_TRUE(n.Chainman().m_blockman.ReadBlock(block, index));
        CBlockUndo undo;
        if (height > 0) {
            EXPECT_TRUE(n.Chainman().m_blockman.ReadBlockUndo(undo, index));
        }
        out.filters.emplace_back(type, block, undo);
        header = Hash(out.filters.back().GetHash(), header);
        out.headers.push_back(header);
    }
    return out;
}

/** Waits (bounded) until pred holds. */
inline bool BlockFilterIndexWaitFor(const std::function<bool()>& pred)
{
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{60}};
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

/** Every lookup of the index answers for the whole active chain what an unkilled build holds. */
inline void BlockFilterIndexExpectChain(BlockFilterIndex& index, TxIndexTestNode& n, const std::string& what)
{
    const BlockFilterIndexExpected expected{BlockFilterIndexExpectedChain(n, index.GetFilterType())};
    for (int height = 0; height <= n.Tip()->nHeight; ++height) {
        BlockFilter filter;
        ASSERT_TRUE(index.LookupFilter(n.At(height), filter)) << what << " height " << height;
        EXPECT_EQ(filter.GetBlockHash(), n.At(height)->GetBlockHash()) << what << " height " << height;
        EXPECT_EQ(filter.GetEncodedFilter(), expected.filters[height].GetEncodedFilter()) << what << " height " << height;
        uint256 header;
        ASSERT_TRUE(index.LookupFilterHeader(n.At(height), header)) << what << " height " << height;
        EXPECT_EQ(header, expected.headers[height]) << what << " height " << height;
    }
    std::vector<uint256> hashes;
    ASSERT_TRUE(index.LookupFilterHashRange(0, n.Tip(), hashes)) << what;
    ASSERT_EQ(hashes.size(), expected.filters.size()) << what;
    for (size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ(hashes[i], expected.filters[i].GetHash()) << what << " height " << i;
}

#endif // TARNWICK_TEST_UTIL_BLOCKFILTERINDEX_H
