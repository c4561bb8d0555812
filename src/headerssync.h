#ifndef TARNWICK_HEADERSSYNC_H
#define TARNWICK_HEADERSSYNC_H

#include <arith_uint256.h>
#include <consensus/params.h>
#include <primitives/block.h>
#include <uint256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

class CBlockIndex;
class FastRandomContext;

/** Signed 64-bit peer identifier handed out by the connection manager. */
using NodeId = int64_t;

/**
 * A double-ended queue of bits, packed 32,768 to a word. Bits come out in the order they were
 * pushed. Not safe for concurrent use.
 */
class PackedBitQueue
{
public:
    static constexpr size_t WORD_BITS = 32768;

    void push_back(bool bit);
    /** The oldest bit. The queue must not be empty. */
    bool front() const;
    /** Removes the oldest bit. The queue must not be empty. */
    void pop_front();
    size_t size() const { return m_words.size() * WORD_BITS - m_front_gap - m_back_gap; }
    bool empty() const { return size() == 0; }
    /** Removes every bit and gives the words' memory back. */
    void clear();
    /** Bytes held on the heap for the words (not counting the deque's own bookkeeping). */
    size_t WordBytes() const { return m_words.size() * sizeof(Word); }

private:
    static constexpr size_t LIMBS = WORD_BITS / 64;
    using Word = std::array<uint64_t, LIMBS>;

    std::deque<std::unique_ptr<Word>> m_words;
    /** Unused bit positions before the oldest bit, in the first word. */
    size_t m_front_gap{0};
    /** Unused bit positions after the newest bit, in the last word. */
    size_t m_back_gap{0};
};

/**
 * Every field of a block header except the previous-block hash and the version-2 height, which the
 * headers sync knows from a header's position and sets again when it releases the header.
 */
struct CompressedHeader {
    uint256 hashMerkleRoot;
    uint256 mmRhs;
    std::array<uint8_t, 16> extraNonce{};
    std::array<uint8_t, 16> xorKey{};
    int32_t nVersion{0};
    uint32_t nTime{0};
    uint32_t nBits{0};
    uint32_t nNonce{0};
    uint32_t nNonce2{0};
    uint32_t nNonce3{0};
    uint32_t nTimeOffset{0};
    uint32_t nTxCount{0};
    uint8_t nHeaderFlags{0};
    uint8_t nXorKeyMaskClearBits{0};
    bool fHeaderV2{false};

    CompressedHeader() = default;
    explicit CompressedHeader(const CBlockHeader& header);

    /** The version with bit 31 set for the version-2 form, as the header carries it on the wire. */
    uint32_t GetVersionWord() const
    {
        return (static_cast<uint32_t>(nVersion) & ~CBlockHeader::VERSION_WORD_V2_BIT) | (fHeaderV2 ? CBlockHeader::VERSION_WORD_V2_BIT : 0);
    }

    /** The full header, with the given previous-block hash and, in the version-2 form, height (0 otherwise). */
    CBlockHeader GetFullHeader(const uint256& hash_prev_block, int32_t height) const;
};

/**
 * Downloads a peer's header chain twice without storing it while its work is below the minimum:
 * the first pass (presync) sums the chain's work and keeps one salted bit for every 378th header;
 * once the work suffices the peer is asked for the same chain again (redownload), each header is
 * checked against the kept bits, and headers are released only with enough checked headers behind
 * them. Memory stays bounded however long the offered chain is. One instance per peer; not safe for
 * concurrent use.
 */
class HeadersSyncState
{
public:
    enum class State {
        /** Summing the chain's work and storing commitments. */
        PRESYNC = 0,
        /** Checking the resent chain against the commitments and releasing headers. */
        REDOWNLOAD = 1,
        /** Done (finished or aborted); the object is not used again. */
        FINAL = 2,
    };

    struct ProcessingResult {
        /** Headers released for header acceptance, oldest first. */
        std::vector<CBlockHeader> pow_validated_headers;
        bool success{false};
        bool request_more{false};
    };

    /** One commitment bit for every header whose height modulo this equals the commitment offset. */
    static constexpr int64_t COMMITMENT_PERIOD = 378;
    /** Headers are released only while more than this many redownloaded headers are buffered. */
    static constexpr size_t REDOWNLOAD_BUFFER_SIZE = 8609;
    /** Seconds a chain may run ahead of the node's clock. */
    static constexpr int64_t MAX_FUTURE_SECONDS = 7200;
    /** Headers a chain can grow by per second at most. */
    static constexpr int64_t MAX_HEADERS_PER_SECOND = 6;

    /**
     * Starts a sync after chain_start (the last block both sides know), which must outlive the
     * object, as must consensus_params.
     */
    HeadersSyncState(NodeId id, const Consensus::Params& consensus_params, const CBlockIndex* chain_start,
                     const arith_uint256& minimum_required_work);

    HeadersSyncState(const HeadersSyncState&) = delete;
    HeadersSyncState& operator=(const HeadersSyncState&) = delete;

    State GetState() const { return m_download_state; }
    int64_t GetPresyncHeight() const { return m_current_height; }
    uint32_t GetPresyncTime() const { return m_last_header_received.nTime; }
    arith_uint256 GetPresyncWork() const { return m_current_chain_work; }

    /**
     * Takes the next headers message of the peer; full_headers_message tells whether it held as many
     * headers as a message may. Any failure moves the object to FINAL; an empty batch or a call in
     * FINAL returns an empty, unsuccessful result and changes nothing.
     */
    ProcessingResult ProcessNextHeaders(const std::vector<CBlockHeader>& received_headers, bool full_headers_message);

    /** Locator of the next getheaders request; empty in FINAL. */
    CBlockLocator NextHeadersRequestLocator() const;

protected:
    /** As above, with the commitment offset and the commitment salt drawn from rng. */
    HeadersSyncState(NodeId id, const Consensus::Params& consensus_params, const CBlockIndex* chain_start,
                     const arith_uint256& minimum_required_work, FastRandomContext& rng);

private:
    /** What is drawn once per sync and never shown: the commitment offset and the SipHash keys. */
    struct Salt {
        uint32_t commit_offset;
        uint64_t k0;
        uint64_t k1;
    };
    static Salt DrawSalt(FastRandomContext& rng);
    static Salt DrawSalt(FastRandomContext&& rng) { return DrawSalt(rng); }

    HeadersSyncState(NodeId id, const Consensus::Params& consensus_params, const CBlockIndex* chain_start,
                     const arith_uint256& minimum_required_work, const Salt& salt);

    bool ValidateAndStoreHeadersCommitments(const std::vector<CBlockHeader>& headers);
    bool ValidateAndProcessSingleHeader(const CBlockHeader& current);
    bool ValidateAndStoreRedownloadedHeader(const CBlockHeader& header);
    std::vector<CBlockHeader> ReleaseReadyHeaders();
    /** The commitment bit of a header with the given identity. */
    bool CommitmentBit(const uint256& identity) const;
    void Finish();

    const uint32_t m_commit_offset;
    const NodeId m_id;
    const Consensus::Params& m_consensus_params;
    const CBlockIndex* m_chain_start;
    const arith_uint256 m_minimum_required_work;
    arith_uint256 m_current_chain_work;
    const uint64_t m_hasher_k0;
    const uint64_t m_hasher_k1;
    PackedBitQueue m_header_commitments;
    uint64_t m_max_commitments{0};
    CBlockHeader m_last_header_received;
    int64_t m_current_height{0};
    std::deque<CompressedHeader> m_redownloaded_headers;
    int64_t m_redownload_buffer_last_height{0};
    uint256 m_redownload_buffer_last_hash;
    uint256 m_redownload_buffer_first_prev_hash;
    arith_uint256 m_redownload_chain_work;
    bool m_process_all_remaining_headers{false};
    State m_download_state{State::PRESYNC};
};

#endif // TARNWICK_HEADERSSYNC_H
