#include <headerssync.h>

#include <chain.h>
#include <crypto/siphash.h>
#include <logging.h>
#include <pow.h>
#include <random.h>
#include <util/check.h>
#include <util/time.h>

#include <chrono>
#include <limits>
#include <utility>

void PackedBitQueue::push_back(bool bit)
{
    if (m_back_gap == 0) {
        m_words.push_back(std::make_unique<Word>());
        m_back_gap = WORD_BITS;
    }
    const size_t pos = WORD_BITS - m_back_gap;
    Word& word = *m_words.back();
    const uint64_t mask = uint64_t{1} << (pos % 64);
    if (bit) {
        word[pos / 64] |= mask;
    } else {
        word[pos / 64] &= ~mask;
    }
    --m_back_gap;
}

bool PackedBitQueue::front() const
{
    Assert(!empty());
    const Word& word = *m_words.front();
    return (word[m_front_gap / 64] >> (m_front_gap % 64)) & 1;
}

void PackedBitQueue::pop_front()
{
    Assert(!empty());
    ++m_front_gap;
    if (empty()) {
        clear();
    } else if (m_front_gap == WORD_BITS) {
        m_words.pop_front();
        m_front_gap = 0;
    }
}

void PackedBitQueue::clear()
{
    // Swapping with a fresh deque frees the words and the deque's own blocks.
    std::deque<std::unique_ptr<Word>>{}.swap(m_words);
    m_front_gap = 0;
    m_back_gap = 0;
}

CompressedHeader::CompressedHeader(const CBlockHeader& header)
    : hashMerkleRoot{header.hashMerkleRoot},
      mmRhs{header.mmRhs},
      extraNonce{header.extraNonce},
      xorKey{header.xorKey},
      nVersion{header.nVersion},
      nTime{header.nTime},
      nBits{header.nBits},
      nNonce{header.nNonce},
      nNonce2{header.nNonce2},
      nNonce3{header.nNonce3},
      nTimeOffset{header.nTimeOffset},
      nTxCount{header.nTxCount},
      nHeaderFlags{header.nHeaderFlags},
      nXorKeyMaskClearBits{header.nXorKeyMaskClearBits},
      fHeaderV2{header.fHeaderV2}
{
}

CBlockHeader CompressedHeader::GetFullHeader(const uint256& hash_prev_block, int32_t height) const
{
    CBlockHeader header;
    header.fHeaderV2 = fHeaderV2;
    header.nVersion = nVersion;
    header.hashPrevBlock = hash_prev_block;
    header.hashMerkleRoot = hashMerkleRoot;
    header.nTime = nTime;
    header.nBits = nBits;
    header.nNonce = nNonce;
    header.nNonce2 = nNonce2;
    header.nNonce3 = nNonce3;
    header.extraNonce = extraNonce;
    header.nTimeOffset = nTimeOffset;
    header.nTxCount = nTxCount;
    header.nHeaderFlags = nHeaderFlags;
    header.nXorKeyMaskClearBits = nXorKeyMaskClearBits;
    header.xorKey = xorKey;
    header.nHeight = fHeaderV2 ? height : 0;
    header.mmRhs = mmRhs;
    return header;
}

HeadersSyncState::Salt HeadersSyncState::DrawSalt(FastRandomContext& rng)
{
    Salt salt{};
    // Rejection sampling keeps the offset uniform over 0..377.
    uint64_t offset;
    do {
        offset = rng.randbits(9);
    } while (offset >= static_cast<uint64_t>(COMMITMENT_PERIOD));
    salt.commit_offset = static_cast<uint32_t>(offset);
    salt.k0 = rng.rand64();
    salt.k1 = rng.rand64();
    return salt;
}

HeadersSyncState::HeadersSyncState(NodeId id, const Consensus::Params& consensus_params, const CBlockIndex* chain_start,
                                   const arith_uint256& minimum_required_work)
    : HeadersSyncState(id, consensus_params, chain_start, minimum_required_work, DrawSalt(FastRandomContext{}))
{
}

HeadersSyncState::HeadersSyncState(NodeId id, const Consensus::Params& consensus_params, const CBlockIndex* chain_start,
                                   const arith_uint256& minimum_required_work, FastRandomContext& rng)
    : HeadersSyncState(id, consensus_params, chain_start, minimum_required_work, DrawSalt(rng))
{
}

HeadersSyncState::HeadersSyncState(NodeId id, const Consensus::Params& consensus_params, const CBlockIndex* chain_start,
                                   const arith_uint256& minimum_required_work, const Salt& salt)
    : m_commit_offset{salt.commit_offset},
      m_id{id},
      m_consensus_params{consensus_params},
      m_chain_start{Assert(chain_start)},
      m_minimum_required_work{minimum_required_work},
      m_current_chain_work{chain_start->nChainWork},
      m_hasher_k0{salt.k0},
      m_hasher_k1{salt.k1},
      m_last_header_received{chain_start->GetBlockHeader()},
      m_current_height{chain_start->nHeight}
{
    // The chain can have grown by at most 6 headers a second since the chain start, up to two hours
    // into the future. Signed arithmetic: with the clock behind the chain start the numerator is
    // negative, and taken unsigned it would lift the bound on the memory a peer may fill.
    const auto since_start = NodeClock::now().time_since_epoch() - std::chrono::seconds{chain_start->MedianTimePast()};
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(since_start).count();
    const int64_t numerator = MAX_HEADERS_PER_SECOND * elapsed + MAX_HEADERS_PER_SECOND * MAX_FUTURE_SECONDS;
    m_max_commitments = numerator > 0 ? static_cast<uint64_t>(numerator / COMMITMENT_PERIOD) : 0;

    LogDebug(VLog::NET, "Initial headers sync started with peer=%d: height=%i, max_commitments=%i, min_work=%s\n", m_id,
             m_current_height, m_max_commitments, m_minimum_required_work.GetHex());
}

bool HeadersSyncState::CommitmentBit(const uint256& identity) const
{
    return SipHashHash256(m_hasher_k0, m_hasher_k1, identity) & 1;
}

void HeadersSyncState::Finish()
{
    m_header_commitments.clear();
    std::deque<CompressedHeader>{}.swap(m_redownloaded_headers);
    m_last_header_received.SetNull();
    m_redownload_buffer_last_hash.SetNull();
    m_redownload_buffer_first_prev_hash.SetNull();
    m_process_all_remaining_headers = false;
    m_current_height = 0;
    m_download_state = State::FINAL;
}

HeadersSyncState::ProcessingResult HeadersSyncState::ProcessNextHeaders(const std::vector<CBlockHeader>& received_headers,
                                                                        bool full_headers_message)
{
    ProcessingResult ret;
    if (received_headers.empty() || m_download_state == State::FINAL) return ret;

    if (m_download_state == State::PRESYNC) {
        ret.success = ValidateAndStoreHeadersCommitments(received_headers);
        if (ret.success) {
            if (full_headers_message || m_download_state == State::REDOWNLOAD) {
                // A batch that reached the minimum asks for the chain again, whatever its size.
                ret.request_more = true;
            } else {
                LogDebug(VLog::NET, "Initial headers sync aborted with peer=%d: incomplete headers message at height=%i (presync phase)\n",
                         m_id, m_current_height);
            }
        }
    } else if (m_download_state == State::REDOWNLOAD) {
        ret.success = true;
        for (const CBlockHeader& header : received_headers) {
            if (!ValidateAndStoreRedownloadedHeader(header)) {
                ret.success = false;
                break;
            }
        }
        if (ret.success) {
            // Released heights are computed in 32 bits; a chain past that range is refused whole.
            const int64_t last_height = m_redownload_buffer_last_height;
            if (last_height > std::numeric_limits<int32_t>::max() || last_height < std::numeric_limits<int32_t>::min() ||
                last_height < static_cast<int64_t>(m_redownloaded_headers.size())) {
                LogDebug(VLog::NET, "Initial headers sync aborted with peer=%d: invalid height range at height=%i (redownload phase)\n", m_id,
                         last_height);
            } else {
                ret.pow_validated_headers = ReleaseReadyHeaders();
                if (m_redownloaded_headers.empty() && m_process_all_remaining_headers) {
                    LogDebug(VLog::NET, "Initial headers sync complete with peer=%d: releasing all at height=%i (redownload phase)\n", m_id,
                             m_redownload_buffer_last_height);
                } else if (full_headers_message) {
                    ret.request_more = true;
                } else {
                    LogDebug(VLog::NET, "Initial headers sync aborted with peer=%d: incomplete headers message at height=%i (redownload phase)\n",
                             m_id, m_redownload_buffer_last_height);
                }
            }
        }
    }

    if (!(ret.success && ret.request_more)) Finish();
    return ret;
}

bool HeadersSyncState::ValidateAndStoreHeadersCommitments(const std::vector<CBlockHeader>& headers)
{
    if (headers.empty()) return true;
    if (m_download_state != State::PRESYNC) return false;

    if (headers[0].hashPrevBlock != GetBlockIdentity(m_last_header_received)) {
        LogDebug(VLog::NET, "Initial headers sync aborted with peer=%d: non-continuous headers at height=%i (presync phase)\n", m_id,
                 m_current_height);
        return false;
    }

    // Links inside the message were checked by the caller, together with each header's work.
    for (const CBlockHeader& header : headers) {
        if (!ValidateAndProcessSingleHeader(header)) return false;
    }

    if (m_current_chain_work >= m_minimum_required_work) {
        std::deque<CompressedHeader>{}.swap(m_redownloaded_headers);
        m_redownload_buffer_last_height = m_chain_start->nHeight;
        m_redownload_buffer_first_prev_hash = m_chain_start->GetBlockHash();
        m_redownload_buffer_last_hash = m_chain_start->GetBlockHash();
        m_redownload_chain_work = m_chain_start->nChainWork;
        m_download_state = State::REDOWNLOAD;
        LogDebug(VLog::NET, "Initial headers sync transition with peer=%d: reached sufficient work at height=%i, redownloading from height=%i\n",
                 m_id, m_current_height, m_redownload_buffer_last_height);
    }
    return true;
}

bool HeadersSyncState::ValidateAndProcessSingleHeader(const CBlockHeader& current)
{
    if (m_download_state != State::PRESYNC) return false;
    const int64_t next_height = m_current_height + 1;

    if (!PermittedBitsTransition(m_consensus_params, next_height, m_last_header_received.nBits, m_last_header_received.GetVersionWord(),
                                 current.nBits, current.GetVersionWord())) {
        LogDebug(VLog::NET, "Initial headers sync aborted with peer=%d: invalid difficulty transition at height=%i (presync phase)\n", m_id,
                 next_height);
        return false;
    }

    if (next_height % COMMITMENT_PERIOD == m_commit_offset) {
        m_header_commitments.push_back(CommitmentBit(GetBlockIdentity(current)));
        if (m_header_commitments.size() > m_max_commitments) {
            // More headers than the time since the chain start allows: the peer is feeding an endless chain.
            LogDebug(VLog::NET, "Initial headers sync aborted with peer=%d: exceeded max commitments at height=%i (presync phase)\n", m_id,
                     next_height);
            return false;
        }
    }

    m_current_chain_work += HeaderWorkFromBits(current, m_consensus_params);
    m_last_header_received = current;
    m_current_height = next_height;
    return true;
}

bool HeadersSyncState::ValidateAndStoreRedownloadedHeader(const CBlockHeader& header)
{
    if (m_download_state != State::REDOWNLOAD) return false;
    const int64_t next_height = m_redownload_buffer_last_height + 1;

    if (header.hashPrevBlock != m_redownload_buffer_last_hash) {
        LogDebug(VLog::NET, "Initial headers sync aborted with peer=%d: non-continuous headers at height=%i (redownload phase)\n", m_id,
                 next_height);
        return false;
    }

    uint32_t previous_bits;
    uint32_t previous_version_word;
    if (m_redownloaded_headers.empty()) {
        previous_bits = m_chain_start->nBits;
        previous_version_word = m_chain_start->GetBlockHeader().GetVersionWord();
    } else {
        previous_bits = m_redownloaded_headers.back().nBits;
        previous_version_word = m_redownloaded_headers.back().GetVersionWord();
    }
    if (!PermittedBitsTransition(m_consensus_params, next_height, previous_bits, previous_version_word, header.nBits, header.GetVersionWord())) {
        LogDebug(VLog::NET, "Initial headers sync aborted with peer=%d: invalid difficulty transition at height=%i (redownload phase)\n", m_id,
                 next_height);
        return false;
    }

    m_redownload_chain_work += HeaderWorkFromBits(header, m_consensus_params);
    if (m_redownload_chain_work >= m_minimum_required_work) m_process_all_remaining_headers = true;

    const uint256 identity = GetBlockIdentity(header);
    // Once the resent chain has the work on its own, the commitments have done their job.
    if (!m_process_all_remaining_headers && next_height % COMMITMENT_PERIOD == m_commit_offset) {
        if (m_header_commitments.empty()) {
            LogDebug(VLog::NET, "Initial headers sync aborted with peer=%d: commitment overrun at height=%i (redownload phase)\n", m_id,
                     next_height);
            return false;
        }
        const bool expected = m_header_commitments.front();
        m_header_commitments.pop_front();
        if (CommitmentBit(identity) != expected) {
            LogDebug(VLog::NET, "Initial headers sync aborted with peer=%d: commitment mismatch at height=%i (redownload phase)\n", m_id,
                     next_height);
            return false;
        }
    }

    m_redownloaded_headers.emplace_back(header);
    m_redownload_buffer_last_height = next_height;
    m_redownload_buffer_last_hash = identity;
    return true;
}

std::vector<CBlockHeader> HeadersSyncState::ReleaseReadyHeaders()
{
    std::vector<CBlockHeader> ret;
    if (m_download_state != State::REDOWNLOAD) return ret;
    while (m_redownloaded_headers.size() > REDOWNLOAD_BUFFER_SIZE ||
           (!m_redownloaded_headers.empty() && m_process_all_remaining_headers)) {
        // The caller's height-range check keeps both values within 32 bits.
        const int32_t height = static_cast<int32_t>(m_redownload_buffer_last_height) -
                               static_cast<int32_t>(m_redownloaded_headers.size()) + 1;
        ret.push_back(m_redownloaded_headers.front().GetFullHeader(m_redownload_buffer_first_prev_hash, height));
        m_redownloaded_headers.pop_front();
        m_redownload_buffer_first_prev_hash = GetBlockIdentity(ret.back());
    }
    return ret;
}

CBlockLocator HeadersSyncState::NextHeadersRequestLocator() const
{
    if (m_download_state == State::FINAL) return {};

    std::vector<uint256> have;
    if (m_download_state == State::PRESYNC) {
        have.push_back(GetBlockIdentity(m_last_header_received));
    } else {
        have.push_back(m_redownload_buffer_last_hash);
    }
    // The chain start's own locator lets the peer find the fork however the chain has moved since.
    const std::vector<uint256> start_locator = LocatorHashes(m_chain_start);
    have.insert(have.end(), start_locator.begin(), start_locator.end());
    return CBlockLocator{std::move(have)};
}
