#include <consensus/params.h>
#include <consensus/validation.h>
#include <consensus/work/kind.h>
#include <pow.h>
#include <primitives/block.h>
#include <test/util/powparams.h>
#include <uint256.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pow_memo_tests {
namespace {

using test_pow::EasyPowParams;
using test_pow::MinedHeader;

uint64_t Computed(const VerifiedWorkMemo& memo)
{
    const VerifiedWorkMemo::Counts counts{memo.GetCounts()};
    uint64_t total{0};
    for (const uint64_t n : counts.computed) total += n;
    return total;
}

} // namespace

TEST(VerifiedWorkMemo, MutatedTwinsAreCheckedOnTheirOwnBytes)
{
    // A sha256d identity covers the first 80 bytes only: twins that differ after them share it, and
    // the memo must tell them apart. nNonce2 is a field sha256d forbids; nTxCount is no kind field.
    const Consensus::Params params{EasyPowParams()};
    const CBlockHeader honest{MinedHeader(/*kind=*/1, 7, params).value()};
    CBlockHeader forbidden{honest};
    forbidden.nNonce2 = 1;
    CBlockHeader recounted{honest};
    recounted.nTxCount = 2;
    ASSERT_EQ(GetBlockIdentity(forbidden), GetBlockIdentity(honest));
    ASSERT_EQ(GetBlockIdentity(recounted), GetBlockIdentity(honest));

    struct Case {
        const char* name;
        std::vector<std::pair<const CBlockHeader*, bool>> checks; // in order: header, expected result
        uint64_t computed;
        uint64_t answered;
    };
    const Case cases[] = {
        {"the twin after the honest header", {{&honest, true}, {&forbidden, false}, {&honest, true}, {&forbidden, false}}, 3, 1},
        {"the honest header after the twin", {{&forbidden, false}, {&honest, true}, {&honest, true}}, 2, 1},
        // Valid work of its own, but other bytes: digested afresh, then answered.
        {"a twin with valid work", {{&honest, true}, {&recounted, true}, {&recounted, true}}, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VerifiedWorkMemo memo{64};
        for (const auto& [header, want] : c.checks) EXPECT_EQ(CheckProofOfWork(*header, params, &memo), want);
        EXPECT_EQ(Computed(memo), c.computed);
        EXPECT_EQ(memo.GetCounts().answered, c.answered);
    }

    // The same through the header check of block validation.
    VerifiedWorkMemo memo{64};
    BlockValidationState state;
    EXPECT_TRUE(CheckBlockHeader(honest, state, params, /*check_pow=*/true, &memo));
    EXPECT_FALSE(CheckBlockHeader(forbidden, state, params, /*check_pow=*/true, &memo));
    EXPECT_EQ(state.GetRejectReason(), "high-hash");
}

TEST(VerifiedWorkMemo, FailedWorkIsNeverRemembered)
{
    const Consensus::Params params{EasyPowParams()};
    for (const uint8_t kind : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{3}}) {
        SCOPED_TRACE(static_cast<int>(kind));
        CBlockHeader weak{MinedHeader(kind, 100 + kind, params).value()};
        weak.nBits = 0x03000001; // a target of 1: only the digest can tell
        VerifiedWorkMemo memo{64};
        EXPECT_FALSE(CheckProofOfWork(weak, params, &memo));
        EXPECT_FALSE(CheckProofOfWork(weak, params, &memo));
        EXPECT_FALSE(memo.Contains(memo.KeyOf(weak)));
        EXPECT_EQ(memo.GetCounts().computed[kind], 2u);
        EXPECT_EQ(memo.GetCounts().answered, 0u);
    }
}

TEST(VerifiedWorkMemo, HoldsNoMoreThanItsSlots)
{
    const Consensus::Params params{EasyPowParams()};
    VerifiedWorkMemo memo{64};
    ASSERT_EQ(memo.Capacity(), 64u);
    std::vector<uint256> keys;
    for (uint32_t i = 0; i < 640; ++i) {
        CBlockHeader h{MinedHeader(/*kind=*/0, 1000 + i, params).value()};
        ASSERT_TRUE(CheckProofOfWork(h, params, &memo));
        keys.push_back(memo.KeyOf(h));
    }
    size_t held{0};
    for (const uint256& key : keys) held += memo.Contains(key) ? 1 : 0;
    EXPECT_LE(held, memo.Capacity());
    // The newest entries are the ones kept.
    EXPECT_TRUE(memo.Contains(keys.back()));
    // Keys are salted per memo: another memo files the same header elsewhere.
    const VerifiedWorkMemo other{64};
    EXPECT_NE(other.KeyOf(MinedHeader(0, 1000, params).value()), keys.front());
}

TEST(VerifiedWorkMemo, BatchOnSeveralThreadsRemembersEveryValidHeader)
{
    const Consensus::Params params{EasyPowParams()};
    std::vector<CBlockHeader> headers;
    for (uint32_t i = 0; i < 48; ++i) headers.push_back(MinedHeader(static_cast<uint8_t>(i % 2 ? 3 : i % 4), 2000 + i, params).value());
    headers.push_back(MinedHeader(/*kind=*/2, 3000, params).value());
    VerifiedWorkMemo memo{1024};
    ASSERT_TRUE(pow_detail::CheckProofOfWorkBatchWith(headers, params, 4, /*workers_used=*/nullptr, &memo));
    for (const CBlockHeader& h : headers) EXPECT_TRUE(memo.Contains(memo.KeyOf(h)));
    EXPECT_EQ(Computed(memo), headers.size());
    // A second batch of the same headers digests nothing.
    ASSERT_TRUE(pow_detail::CheckProofOfWorkBatchWith(headers, params, 4, /*workers_used=*/nullptr, &memo));
    EXPECT_EQ(Computed(memo), headers.size());
    EXPECT_EQ(memo.GetCounts().answered, headers.size());
    // A failing header still fails the batch.
    std::vector<CBlockHeader> failing{headers};
    failing[5].nBits = 0x03000001;
    EXPECT_FALSE(pow_detail::CheckProofOfWorkBatchWith(failing, params, 4, /*workers_used=*/nullptr, &memo));
}

} // namespace pow_memo_tests
