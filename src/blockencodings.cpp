#include <blockencodings.h>

#include <crypto/common.h>
#include <crypto/siphash.h>
#include <hash.h>

CBlockHeaderAndShortTxIDs::CBlockHeaderAndShortTxIDs(const CBlock& block, uint64_t nonce_in)
    : header{block.GetBlockHeader()}, nonce{nonce_in}, short_ids(block.vtx.empty() ? 0 : block.vtx.size() - 1)
{
    if (!block.vtx.empty()) prefilled.push_back(PrefilledTx{0, block.vtx[0]});
    DeriveShortIdKeys();
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        short_ids[i - 1] = ShortIdOf(block.vtx[i]->GetWitnessHash());
    }
}

void CBlockHeaderAndShortTxIDs::DeriveShortIdKeys()
{
    // The whole wire header counts, the version-2 tail included, so no field can be changed
    // without changing every short id.
    HashWriter hasher;
    hasher << header << nonce;
    const uint256 digest = hasher.GetSHA256();
    sip_key0 = ReadLE64(digest.begin());
    sip_key1 = ReadLE64(digest.begin() + 8);
}

uint64_t CBlockHeaderAndShortTxIDs::ShortIdOf(const Wtxid& wtxid) const
{
    return SipHashHash256(sip_key0, sip_key1, wtxid.ToUint256()) & SHORTTXID_MASK;
}
