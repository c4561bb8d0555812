#ifndef TARNWICK_SIGNET_H
#define TARNWICK_SIGNET_H

#include <primitives/transaction.h>

#include <array>
#include <optional>

class CBlock;
class CScript;

namespace Consensus {
struct Params;
}

/** Marks the push in the coinbase's witness commitment output that carries the block's solution. */
inline constexpr std::array<unsigned char, 4> SIGNET_SOLUTION_TAG{0xec, 0xc7, 0xda, 0xa2};

/**
 * Whether the block is signed as the network's challenge demands. The genesis block needs no
 * solution. Any thread may call it.
 */
bool CheckSignetBlockSolution(const CBlock& block, const Consensus::Params& consensus_params);

/**
 * The two transactions whose spend proves a signet block: the first pays nothing to the challenge
 * and commits to the block without its solution, the second spends it with the solution.
 */
class SignetTxs
{
    SignetTxs(const CMutableTransaction& challenge_tx, const CMutableTransaction& solution_tx)
        : m_challenge_tx{challenge_tx}, m_solution_tx{solution_tx}
    {
    }

public:
    /** None when the block has no transactions, no witness commitment output or an unreadable solution. */
    static std::optional<SignetTxs> Create(const CBlock& block, const CScript& challenge);

    const CTransaction m_challenge_tx;
    const CTransaction m_solution_tx;
};

#endif // TARNWICK_SIGNET_H
