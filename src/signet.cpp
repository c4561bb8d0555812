/*
 * Checks a block's solution by building two virtual transactions and running the script
 * interpreter on the spend between them. Create works on a copy of the coinbase, cuts the solution
 * out of its witness commitment output and computes a merkle root over the altered copy, so what
 * is signed never contains its own signature. That root and some header fields go into the first
 * transaction, while the cut-out bytes fill the input of the second. CheckSignetBlockSolution then
 * verifies the second against the challenge, and a parse failure and a failed script both end in
 * false.
 */
#include <signet.h>

#include <consensus/merkle.h>
#include <consensus/params.h>
#include <crypto/common.h>
#include <logging.h>
#include <primitives/block.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/sighash.h>
#include <script/verify.h>
#include <streams.h>
#include <uint256.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

namespace {

constexpr unsigned char WITNESS_COMMITMENT_HEADER[6] = {0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
// A script of this length holds all six header bytes, so the comparison below cannot run past its
// end.
constexpr size_t MIN_WITNESS_COMMITMENT_SIZE = 38;
// Version at offset 0 (4 bytes), previous block hash at 4 (32), merkle root at 36 (32) and time at
// 68 (4) add up to 72.
constexpr size_t BLOCK_COMMITMENT_SIZE = 72;

// P2SH, strict DER, empty multisig dummy, witness and the post-quantum script rules: enough for
// any challenge a network operator may choose, including bare ML-DSA scripts.
constexpr uint32_t SIGNET_SCRIPT_FLAGS = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DER_SIGNATURES |
                                         SCRIPT_VERIFY_EMPTY_MULTISIG_DUMMY | SCRIPT_VERIFY_WITNESS |
                                         SCRIPT_VERIFY_HARDFORK;
// Stops the build if the set of flags or the number behind one of them changes, since either could
// change which blocks pass.
static_assert(SIGNET_SCRIPT_FLAGS == 0x00400815);

/** Index of the last output that looks like a witness commitment, if any. */
std::optional<size_t> FindWitnessCommitmentOutput(const CTransaction& coinbase)
{
    std::optional<size_t> found;
    for (size_t i = 0; i < coinbase.vout.size(); ++i) {
        const CScript& script = coinbase.vout[i].scriptPubKey;
        if (script.size() >= MIN_WITNESS_COMMITMENT_SIZE &&
            std::equal(std::begin(WITNESS_COMMITMENT_HEADER), std::end(WITNESS_COMMITMENT_HEADER), script.begin())) {
            // The loop goes on after a match: if outputs 1 and 3 both qualify, the result is 3.
            found = i;
        }
    }
    return found;
}

/**
 * Moves the solution out of the first tagged push, leaving the tag behind. Pushes are rewritten in
 * their shortest form, because that is the form the signer committed to.
 */
std::optional<std::vector<unsigned char>> ExtractSolution(CScript& script)
{
    std::optional<std::vector<unsigned char>> solution;
    CScript replacement;
    const CScript& source = script;
    CScriptBase::const_iterator pc = source.begin();
    opcodetype opcode;
    std::vector<unsigned char> data;
    while (pc < source.end()) {
        // An unreadable operation ends the walk. If a solution was found before it, the
        // replacement ends there too.
        if (!ReadScriptOp(pc, source.end(), opcode, &data)) break;
        if (opcode <= OP_PUSHDATA4 && !data.empty()) {
            // The push must be longer than the tag, so a bare tag is no solution. A 14-byte tagged
            // push yields 10 solution bytes and stays behind as a 4-byte push; later tagged pushes
            // are copied whole.
            if (!solution && data.size() > SIGNET_SOLUTION_TAG.size() &&
                std::equal(SIGNET_SOLUTION_TAG.begin(), SIGNET_SOLUTION_TAG.end(), data.begin())) {
                solution.emplace(data.begin() + SIGNET_SOLUTION_TAG.size(), data.end());
                data.resize(SIGNET_SOLUTION_TAG.size());
            }
            replacement << data;
        } else {
            replacement << opcode;
        }
    }
    // Assigned only after the walk, because source and pc refer to script itself. Without a
    // solution the script keeps its exact bytes, even where its pushes were not in shortest form.
    if (solution) script = std::move(replacement);
    return solution;
}

} // namespace

std::optional<SignetTxs> SignetTxs::Create(const CBlock& block, const CScript& challenge)
{
    CMutableTransaction challenge_tx;
    challenge_tx.version = 0;
    challenge_tx.nLockTime = 0;
    challenge_tx.vin.emplace_back(COutPoint(), CScript() << OP_0, 0);
    challenge_tx.vout.emplace_back(0, challenge);

    CMutableTransaction solution_tx;
    solution_tx.version = 0;
    solution_tx.nLockTime = 0;
    solution_tx.vin.emplace_back(COutPoint(), CScript(), 0);
    solution_tx.vout.emplace_back(0, CScript() << OP_RETURN);

    if (block.vtx.empty()) return std::nullopt;

    CMutableTransaction modified_coinbase(*block.vtx[0]);
    const std::optional<size_t> commitment_index = FindWitnessCommitmentOutput(*block.vtx[0]);
    if (!commitment_index) return std::nullopt;

    const std::optional<std::vector<unsigned char>> solution =
        ExtractSolution(modified_coinbase.vout[*commitment_index].scriptPubKey);
    if (solution) {
        // Without a solution the input stays empty, so a challenge such as OP_TRUE needs none.
        try {
            SpanReader reader{std::span<const unsigned char>{*solution}};
            reader >> solution_tx.vin[0].scriptSig;
            reader >> solution_tx.vin[0].scriptWitness.stack;
            // The script and the witness stack must use up the solution exactly; trailing bytes
            // make it unreadable.
            if (!reader.empty()) return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    std::vector<uint256> leaves;
    leaves.reserve(block.vtx.size());
    // Leaf 0 is the altered coinbase, so once a solution has been cut out this root differs from
    // the one over the block's own transactions.
    leaves.push_back(modified_coinbase.GetHash().ToUint256());
    for (size_t i = 1; i < block.vtx.size(); ++i) leaves.push_back(block.vtx[i]->GetHash().ToUint256());
    const uint256 merkle_root = MerkleRootOfHashes(std::move(leaves));

    std::vector<unsigned char> commitment(BLOCK_COMMITMENT_SIZE);
    WriteLE32(commitment.data(), static_cast<uint32_t>(block.nVersion));
    std::copy(block.hashPrevBlock.begin(), block.hashPrevBlock.end(), commitment.begin() + 4);
    std::copy(merkle_root.begin(), merkle_root.end(), commitment.begin() + 36);
    // The nonce is not among the committed fields, so it can still change after signing.
    WriteLE32(commitment.data() + 68, block.nTime);
    challenge_tx.vin[0].scriptSig << commitment;

    // Must follow the commitment push above: the hash covers that scriptSig, and taking it earlier
    // would point the spend at a different transaction.
    solution_tx.vin[0].prevout = COutPoint(challenge_tx.GetHash(), 0);

    return SignetTxs{challenge_tx, solution_tx};
}

bool CheckSignetBlockSolution(const CBlock& block, const Consensus::Params& consensus_params)
{
    if (block.GetHash() == consensus_params.hashGenesisBlock) return true;

    const CScript challenge(consensus_params.signetChallenge.begin(), consensus_params.signetChallenge.end());
    const std::optional<SignetTxs> signet_txs = SignetTxs::Create(block, challenge);
    if (!signet_txs) {
        LogDebug(VLog::VALIDATION, "CheckSignetBlockSolution: Errors in block (block solution parse failure)\n");
        return false;
    }

    const CTransaction& challenge_tx = signet_txs->m_challenge_tx;
    const CTransaction& solution_tx = signet_txs->m_solution_tx;
    const CTxOut& challenge_out = challenge_tx.vout[0];

    PrecomputedTransactionData txdata;
    txdata.Init(solution_tx, {challenge_out}, /*force=*/true);
    const TransactionSignatureChecker checker(&solution_tx, /*n_in=*/0, challenge_out.nValue, txdata,
                                              MissingDataBehavior::ABORT);

    // A block without a solution gets here with an empty scriptSig and witness, and the challenge
    // alone decides whether that is enough.
    if (!VerifyScript(solution_tx.vin[0].scriptSig, challenge_out.scriptPubKey, &solution_tx.vin[0].scriptWitness,
                      SIGNET_SCRIPT_FLAGS, checker)) {
        LogDebug(VLog::VALIDATION, "CheckSignetBlockSolution: Errors in block (block solution invalid)\n");
        return false;
    }
    return true;
}
