// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_COINSTATSINDEX_H
#define TARNWICK_TEST_UTIL_COINSTATSINDEX_H

#include <crypto/common.h>
#include <index/coinstatsindex.h>
#include <index/db_key.h>
#include <interfaces/chain.h>
#include <interfaces/types.h>
#include <node/context.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

/** The coin statistics index with its database and hooks within a test's reach. */
class CoinStatsProbe : public CoinStatsIndex
{
public:
    using CoinStatsIndex::CoinStatsIndex;
    // A notification already running when the index unregisters must end before the index goes.
    ~CoinStatsProbe() override
    {
        Interrupt();
        Stop();
        m_chain->context()->validation_signals->SyncWithValidationInterfaceQueue();
    }

    std::vector<std::pair<interfaces::BlockRef, interfaces::BlockRef>> rewinds;

    bool Append(const interfaces::BlockInfo& block) { return CustomAppend(block); }

    //! The stored bytes of a height record: the block hash, then the 128-byte record.
    using HeightValue = std::array<unsigned char, 160>;
    HeightValue ReadHeightValue(int height) const
    {
        HeightValue value{};
        EXPECT_TRUE(GetDB().Read(index_util::DBHeightKey{height}, value)) << height;
        return value;
    }
    //! Rewrites a height record in place while the index runs, as a damaged database could hand it back.
    void WriteHeightValue(int height, const HeightValue& value) { ASSERT_TRUE(GetDB().Write(index_util::DBHeightKey{height}, value)); }
    void EraseHeightValue(int height) { ASSERT_TRUE(GetDB().Erase(index_util::DBHeightKey{height})); }

    //! Where fields of the record lie in a height record's stored bytes.
    static constexpr size_t AT_MUHASH{32};
    static constexpr size_t AT_OUTPUT_COUNT{64};
    static constexpr size_t AT_TOTAL_AMOUNT{80};
    static constexpr size_t AT_TOTAL_SUBSIDY{88};
    static constexpr size_t AT_UNSPENDABLES_SCRIPTS{144};

    //! Adds delta to the little-endian 64-bit word at offset of the height record, in place.
    void RaiseHeightField(int height, size_t offset, uint64_t delta)
    {
        HeightValue value{ReadHeightValue(height)};
        WriteLE64(value.data() + offset, ReadLE64(value.data() + offset) + delta);
        WriteHeightValue(height, value);
    }

protected:
    bool CustomRewind(const interfaces::BlockRef& current_tip, const interfaces::BlockRef& new_tip) override
    {
        rewinds.emplace_back(current_tip, new_tip);
        return CoinStatsIndex::CustomRewind(current_tip, new_tip);
    }
};

#endif // TARNWICK_TEST_UTIL_COINSTATSINDEX_H
