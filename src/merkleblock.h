#ifndef TARNWICK_MERKLEBLOCK_H
#define TARNWICK_MERKLEBLOCK_H

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>
#include <util/check.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

class BloomFilter;

/** The witness commitment output as proofs look for it: OP_RETURN, a 36-byte push and the aa21a9ed
 *  header, at least 38 bytes (the committed root in bytes 6 to 37). */
bool IsCommitmentOutput(const CTxOut& out);

/** Packs bits into bytes, least significant bit first; the last byte is padded with zeros. */
std::vector<unsigned char> BitVectorToBytes(const std::vector<bool>& bits);
/** Unpacks every byte into 8 bits, least significant bit first. */
std::vector<bool> BytesToBitVector(const std::vector<unsigned char>& bytes);

/**
 * A merkle tree pruned to what proves a set of its leaves. Nodes are visited depth first: one bit
 * per visited node tells whether a matched leaf lies below it; the hash of every node that is a
 * leaf or has no match below it is kept, and nothing below it is visited.
 *
 * Wire form: the leaf count (u32), the kept hashes, the bits packed into bytes.
 */
class CPartialMerkleTree
{
public:
    /** The tree over the leaves (txids or wtxids), keeping the paths to those whose match bit is set. */
    CPartialMerkleTree(const std::vector<uint256>& leaves, const std::vector<bool>& matches);
    /** The empty tree, which proves nothing. */
    CPartialMerkleTree() = default;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::SerializeMany(s, m_tx_count, m_hashes, BitVectorToBytes(m_bits));
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        std::vector<unsigned char> bytes;
        ::UnserializeMany(s, m_tx_count, m_hashes, bytes);
        m_bits = BytesToBitVector(bytes);
        m_bad = false;
    }

    /**
     * The root the proof commits to, with the matched leaves (cleared first) and their positions
     * (appended); zero for a proof that is inconsistent in any way. Callers compare the root with the
     * one they expect.
     */
    uint256 ExtractMatchingTxids(std::vector<uint256>& matches, std::vector<unsigned int>& positions);

    /** Hash of the node at the height and position, computed from all leaves (which must not be empty). */
    uint256 CalcHash(int height, unsigned int pos, const std::vector<uint256>& vTxid) const;

    uint32_t GetNumTransactions() const { return m_tx_count; }

    friend bool operator==(const CPartialMerkleTree&, const CPartialMerkleTree&) = default;

private:
    /** Nodes at the height: the leaf count divided by 2^height, rounded up. */
    uint64_t CalcTreeWidth(int height) const
    {
        return (static_cast<uint64_t>(m_tx_count) + (uint64_t{1} << height) - 1) >> height;
    }
    int TreeHeight() const;
    void TraverseAndBuild(int height, unsigned int pos, const std::vector<uint256>& leaves, const std::vector<bool>& matches);
    uint256 TraverseAndExtract(int height, unsigned int pos, size_t& bits_used, size_t& hashes_used, std::vector<uint256>& matches,
                               std::vector<unsigned int>& positions);

    uint32_t m_tx_count{0};
    std::vector<bool> m_bits;
    std::vector<uint256> m_hashes;
    //! Set when the last extraction found an inconsistency; a tree that was never built or read is bad.
    bool m_bad{true};
};

/**
 * A block header with a partial merkle tree proving selected transactions. The witness variant also
 * carries the coinbase, and, when it holds a witness commitment, a second tree over the wtxids that
 * proves the selected transactions by witness hash.
 */
class CMerkleBlock
{
public:
    CBlockHeader m_header;
    CPartialMerkleTree m_txn;
    //! Witness variant: the coinbase itself was selected.
    bool m_gentx_matched{false};
    //! Witness variant: the block's coinbase.
    CTransactionRef m_gentx;
    //! Witness variant with a commitment: the tree over the wtxids (the coinbase's counted as zero).
    CPartialMerkleTree m_witness_txn;
    //! Positions and txids of the transactions the filter matched, in block order; never serialized.
    std::vector<std::pair<uint32_t, Txid>> m_matched;

    /**
     * Selects the transactions whose txid is in the set when one is given, else those the filter
     * matches (updating it); with neither nothing is selected. The witness flag builds the witness
     * variant.
     */
    CMerkleBlock(const CBlock& block, BloomFilter* filter, const std::set<Txid>* txids, bool witness);
    CMerkleBlock() = default;

    /** The "merkleblock" form: header and tree. The witness variant has no such form. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        Assert(!m_gentx);
        ::SerializeMany(s, m_header, m_txn);
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        ::UnserializeMany(s, m_header, m_txn);
        m_gentx_matched = false;
        m_gentx.reset();
        m_witness_txn = CPartialMerkleTree{};
        m_matched.clear();
    }

    /** Markers that open the witness form: without and with the tree over the wtxids. */
    static constexpr int32_t WITNESS_FORM_NO_COMMITMENT = -1;
    static constexpr int32_t WITNESS_FORM_COMMITMENT = -2;

    /** The witness form: marker, header, tree, coinbase with witness, then the flag byte or the wtxid tree. */
    template <typename Stream>
    void SerializeWitnessForm(Stream& s) const
    {
        Assert(m_gentx);
        const bool commitment = m_witness_txn.GetNumTransactions() > 0;
        ::SerializeMany(s, commitment ? WITNESS_FORM_COMMITMENT : WITNESS_FORM_NO_COMMITMENT, m_header, m_txn,
                        TX_WITH_WITNESS(*m_gentx));
        if (commitment) {
            ::Serialize(s, m_witness_txn);
        } else {
            ::Serialize(s, m_gentx_matched);
        }
    }

    /** Reads the witness form; any other opening fails. */
    template <typename Stream>
    void UnserializeWitnessForm(Stream& s)
    {
        int32_t marker;
        ::Unserialize(s, marker);
        if (marker != WITNESS_FORM_NO_COMMITMENT && marker != WITNESS_FORM_COMMITMENT) {
            throw StreamError("unknown merkle block form");
        }
        CMutableTransaction gentx;
        ::UnserializeMany(s, m_header, m_txn, TX_WITH_WITNESS(gentx));
        m_gentx = MakeTransactionRef(std::move(gentx));
        m_matched.clear();
        m_gentx_matched = false;
        m_witness_txn = CPartialMerkleTree{};
        if (marker == WITNESS_FORM_COMMITMENT) {
            ::Unserialize(s, m_witness_txn);
        } else {
            ::Unserialize(s, m_gentx_matched);
        }
    }
};

#endif // TARNWICK_MERKLEBLOCK_H
