#include <chain.h>

#include <tinyformat.h>
#include <util/check.h>
#include <util/time.h>

#include <algorithm>
#include <limits>
#include <ostream>

RecursiveMutex cs_main;

namespace {
constexpr int32_t ClearLowestBit(int32_t n) { return n & (n - 1); }

/** Height that the skip link of an entry at height h points to. */
constexpr int32_t SkipHeight(int32_t h)
{
    if (h < 2) return 0;
    // Odd heights skip a little less far, so a walk can alternate between long and short skips.
    return (h & 1) ? ClearLowestBit(ClearLowestBit(h - 1)) + 1 : ClearLowestBit(h);
}

// The skip heights are fixed by the tree layout; keep them from drifting.
static_assert(SkipHeight(0) == 0 && SkipHeight(1) == 0 && SkipHeight(2) == 0 && SkipHeight(16) == 0);
static_assert(SkipHeight(3) == 1 && SkipHeight(6) == 4 && SkipHeight(10) == 8 && SkipHeight(14) == 12 && SkipHeight(15) == 9);
} // namespace

arith_uint256 WorkFromScale(const arith_uint256& s)
{
    if (s == arith_uint256{0}) AssertionFail("./consensus/work/retarget.cpp", __LINE__, "WorkFromScale", "s != 0");
    return s;
}

arith_uint256 BlockIndexWork(const CBlockIndex& block)
{
    return WorkFromScale(block.nWorkScale);
}

CBlockIndex::CBlockIndex(const CBlockHeader& block)
    : fHeaderV2{block.fHeaderV2},
      nVersion{block.nVersion},
      hashMerkleRoot{block.hashMerkleRoot},
      nTime{block.nTime},
      nBits{block.nBits},
      nNonce{block.nNonce},
      nNonce2{block.nNonce2},
      nNonce3{block.nNonce3},
      extraNonce{block.extraNonce},
      nHeaderFlags{block.nHeaderFlags},
      nTimeOffset{block.nTimeOffset},
      nXorKeyMaskClearBits{block.nXorKeyMaskClearBits},
      xorKey{block.xorKey},
      mmRhs{block.mmRhs},
      nTxCount{block.nTxCount}
{
}

CBlockHeader CBlockIndex::GetBlockHeader() const
{
    CBlockHeader block;
    block.fHeaderV2 = fHeaderV2;
    block.nVersion = nVersion;
    if (pprev) block.hashPrevBlock = pprev->GetBlockHash();
    block.hashMerkleRoot = hashMerkleRoot;
    block.nTime = nTime;
    block.nBits = nBits;
    block.nNonce = nNonce;
    block.nNonce2 = nNonce2;
    block.nNonce3 = nNonce3;
    block.extraNonce = extraNonce;
    block.nTimeOffset = nTimeOffset;
    block.nTxCount = nTxCount;
    block.nHeaderFlags = nHeaderFlags;
    block.nXorKeyMaskClearBits = nXorKeyMaskClearBits;
    block.xorKey = xorKey;
    block.nHeight = fHeaderV2 ? nHeight : 0;
    block.mmRhs = mmRhs;
    return block;
}

uint256 CBlockIndex::GetBlockHash() const
{
    if (phashBlock == nullptr) AssertionFail("./chain.h", __LINE__, __func__, "phashBlock != nullptr");
    return *phashBlock;
}

int64_t CBlockIndex::MedianTimePast() const
{
    std::array<int64_t, nMedianTimeSpan> times;
    size_t count = 0;
    for (const CBlockIndex* index = this; index != nullptr && count < times.size(); index = index->pprev) {
        times[count++] = index->GetBlockTime();
    }
    std::sort(times.begin(), times.begin() + count);
    return times[count / 2];
}

void CBlockIndex::LinkSkip()
{
    if (pprev) pskip = pprev->GetAncestor(SkipHeight(nHeight));
}

const CBlockIndex* CBlockIndex::GetAncestor(int32_t height) const
{
    if (height < 0 || height > nHeight) return nullptr;

    const CBlockIndex* walk = this;
    int32_t hw = nHeight;
    while (hw > height) {
        const int32_t hs = SkipHeight(hw);
        const int32_t hsp = SkipHeight(hw - 1);
        // Take the skip unless the predecessor's skip gets closer without overshooting.
        if (walk->pskip != nullptr && (hs == height || (hs > height && !(hsp < hs - 2 && hsp >= height)))) {
            walk = walk->pskip;
            hw = hs;
        } else {
            if (walk->pprev == nullptr) AssertionFail("./chain.cpp", __LINE__, __func__, "pindexWalk->pprev");
            walk = walk->pprev;
            --hw;
        }
    }
    return walk;
}

CBlockIndex* CBlockIndex::GetAncestor(int32_t height)
{
    return const_cast<CBlockIndex*>(static_cast<const CBlockIndex*>(this)->GetAncestor(height));
}

std::string CBlockIndex::ToString() const
{
    return strprintf("CBlockIndex(pprev=%p, nHeight=%d, merkle=%s, hashBlock=%s)",
                     static_cast<const void*>(pprev), nHeight, hashMerkleRoot.ToString(), GetBlockHash().ToString());
}

int64_t WorkEquivalentTime(const CBlockIndex& to, const CBlockIndex& from, const CBlockIndex& tip, const Consensus::Params& params)
{
    arith_uint256 r;
    int sign = 1;
    if (to.nChainWork > from.nChainWork) {
        r = to.nChainWork - from.nChainWork;
    } else {
        r = from.nChainWork - to.nChainWork;
        sign = -1;
    }
    const arith_uint256 tip_work = BlockIndexWork(tip);
    if (params.nTargetSpacing <= 0) return 0;
    const arith_uint256 spacing{static_cast<uint64_t>(params.nTargetSpacing)};
    // Multiply first for precision; divide first only when the product would not fit in 256 bits.
    if (r <= ~arith_uint256{0} / spacing) {
        r = r * spacing / tip_work;
    } else {
        r = r / tip_work;
        if (r.bits() > 63) return sign * std::numeric_limits<int64_t>::max();
        r *= spacing;
    }
    if (r.bits() > 63) return sign * std::numeric_limits<int64_t>::max();
    return sign * static_cast<int64_t>(r.GetLow64());
}

const CBlockIndex* LastCommonAncestor(const CBlockIndex* pa, const CBlockIndex* pb)
{
    if (pa->nHeight > pb->nHeight) {
        pa = pa->GetAncestor(pb->nHeight);
    } else if (pb->nHeight > pa->nHeight) {
        pb = pb->GetAncestor(pa->nHeight);
    }
    while (pa != pb && pa && pb) {
        pa = pa->pprev;
        pb = pb->pprev;
    }
    // Both reaching null together means the entries share no ancestor: they are of different trees.
    if (pa != pb || pa == nullptr) AssertionFail("./chain.cpp", __LINE__, __func__, "pa == pb");
    return pa;
}

std::vector<uint256> LocatorHashes(const CBlockIndex* index)
{
    std::vector<uint256> have;
    if (index == nullptr) return have;
    have.reserve(32);
    // 64-bit so that doubling past the largest height cannot overflow.
    int64_t step = 1;
    while (index) {
        have.push_back(index->GetBlockHash());
        if (index->nHeight == 0) break;
        const int32_t height = static_cast<int32_t>(std::max<int64_t>(index->nHeight - step, 0));
        index = index->GetAncestor(height);
        // Dense near the tip, then exponentially sparser.
        if (have.size() > 10) step *= 2;
    }
    return have;
}

std::string CBlockFileInfo::ToString() const
{
    return strprintf("CBlockFileInfo(blocks=%u, size=%llu, heights=%u...%u, time=%s...%s)",
                     nBlocks, static_cast<unsigned long long>(nSize), nHeightFirst, nHeightLast,
                     FormatIsoDate(static_cast<int64_t>(nTimeFirst)), FormatIsoDate(static_cast<int64_t>(nTimeLast)));
}

void CChain::RebuildToTip(CBlockIndex* tip)
{
    if (tip == nullptr) {
        vChain.clear();
        return;
    }
    vChain.resize(static_cast<size_t>(tip->nHeight) + 1);
    for (CBlockIndex* index = tip; index != nullptr && vChain[static_cast<size_t>(index->nHeight)] != index; index = index->pprev) {
        vChain[static_cast<size_t>(index->nHeight)] = index;
    }
}

std::vector<uint256> CChain::TipLocatorHashes() const
{
    return LocatorHashes(Tip());
}

const CBlockIndex* CChain::FindForkPoint(const CBlockIndex* index) const
{
    if (index == nullptr) return nullptr;
    if (index->nHeight > Height()) index = index->GetAncestor(Height());
    while (index && !Includes(index)) index = index->pprev;
    return index;
}

CBlockIndex* CChain::FindFirstAtOrAfter(int64_t time, int32_t height) const
{
    const auto it = std::lower_bound(vChain.begin(), vChain.end(), std::pair{time, height},
                                     [](const CBlockIndex* index, const std::pair<int64_t, int32_t>& key) {
                                         return int64_t{index->nMaxChainTime} < key.first || index->nHeight < key.second;
                                     });
    return it == vChain.end() ? nullptr : *it;
}

namespace kernel {
interfaces::BlockInfo MakeBlockInfo(const CBlockIndex* index, const CBlock* data)
{
    static const uint256 zero_hash{};
    interfaces::BlockInfo info{index ? *Assert(index->phashBlock) : zero_hash};
    if (index) {
        info.prevBlockHash = index->pprev ? index->pprev->phashBlock : nullptr;
        info.height = index->nHeight;
        info.maxChainTime = index->nMaxChainTime;
        LOCK(::cs_main);
        info.fileNumber = index->nFile;
        info.dataPos = static_cast<uint32_t>(index->nDataOffset);
    }
    info.blockData = data;
    return info;
}

std::ostream& ChainstateRoleName(std::ostream& os, ChainstateRole role)
{
    switch (role) {
    case ChainstateRole::NORMAL: return os << "normal";
    case ChainstateRole::BACKGROUND: return os << "background";
    case ChainstateRole::ASSUMEDVALID: return os << "assumedvalid";
    }
    os.setstate(std::ios_base::failbit);
    return os;
}
} // namespace kernel
