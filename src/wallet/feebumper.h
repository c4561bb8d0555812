// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_FEEBUMPER_H
#define TARNWICK_WALLET_FEEBUMPER_H

#include <common/messages.h>
#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/deferring_checker.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <uint256.h>
#include <util/translation.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct PrecomputedTransactionData;

namespace wallet {
class CCoinControl;

namespace feebumper {

/** What a fee-bump operation reports; the callers turn the failures into their own error codes. */
enum class BumpStatus {
    OK = 0,
    UNKNOWN_TRANSACTION = 1,
    REQUEST_ERROR = 2,
    PARAMETER_ERROR = 3,
    WALLET_ERROR = 4,
    OTHER_ERROR = 5,
};

/** The rate (per 1000 virtual bytes) the wallet adds at least to a replaced transaction's rate. */
static constexpr CAmount WALLET_INCREMENTAL_RELAY_FEE{5'000};

/** The largest ECDSA signature with its hash-type byte; a re-signed input is assumed to need it. */
static constexpr int64_t MAX_ECDSA_SIGNATURE_SIZE{72};

/** The ECDSA signatures found in one input, each weighted by where it sits (4 outside the witness, 1 inside). */
struct SignatureWeights {
    //! Tallied signatures, each counted with its weight scale.
    int32_t m_sigs_count{0};
    //! Sum of scale times length (hash-type byte included) over the tallied signatures.
    int64_t m_sigs_weight{0};

    /** Tallies a signature of size bytes checked under sigversion; the taproot versions never carry ECDSA. */
    void AddSigWeight(size_t size, SigVersion sigversion);
    /** The weight a re-signed input may need beyond its current weight. */
    int64_t GetAllowance() const;
};

/**
 * Forwards every question to a transaction checker and tallies each ECDSA signature that verifies,
 * including the one of a witness key-hash spend. Both references are borrowed: the caller keeps
 * them alive for the checker's life.
 */
class SignatureWeightChecker : public DeferringSignatureChecker
{
    SignatureWeights& m_weights;

public:
    SignatureWeightChecker(SignatureWeights& weights, const BaseSignatureChecker& checker)
        : DeferringSignatureChecker(checker), m_weights{weights} {}

    bool CheckECDSASignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey,
                             const CScript& script_code, SigVersion sigversion, SighashRules rules) const override;
    bool CheckUnifiedWitnessSpend(std::span<const unsigned char> program,
                                  const std::vector<std::vector<unsigned char>>& witness) const override;
};

/**
 * Weight of an input whose scriptSig has script_sig_size bytes and whose witness items have the
 * given sizes: four times the size without witness plus the serialized witness. Throws
 * std::ios_base::failure when the weight leaves the 64-bit range.
 */
int64_t ExternalInputBaseWeight(uint64_t script_sig_size, std::span<const uint64_t> witness_item_sizes);

/**
 * The estimated signed weight of input index of tx, which spends coin: its current weight plus room
 * for every ECDSA signature in it to be re-signed at the largest size. precomputed must be
 * initialised with all of tx's spent outputs. Throws std::ios_base::failure when the weight
 * overflows.
 */
int64_t EstimateExternalInputWeight(const CTransaction& tx, unsigned int index, const CTxOut& coin,
                                    const PrecomputedTransactionData& precomputed);

/** The checks every bump makes on the transaction to replace; the first failing one appends its message. */
BumpStatus CheckBumpPreconditions(const CWallet& wallet, const CWalletTx& wtx, bool require_mine, std::vector<bilingual_str>& errors)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

/**
 * The rate a replacement pays when the caller gives none: the rate of wtx (paying old_fee) plus 1,
 * plus the greater of the node's incremental relay rate and WALLET_INCREMENTAL_RELAY_FEE, at least
 * the wallet's minimum rate for coin_control.
 */
CFeeRate EstimateBumpFeeRate(const CWallet& wallet, const CWalletTx& wtx, CAmount old_fee, const CCoinControl& coin_control)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

/** Whether the wallet transaction txid may be bumped with all its inputs the wallet's. Takes cs_wallet. */
bool CanBump(const CWallet& wallet, const uint256& txid);

/**
 * Builds the unsigned replacement of txid: every old input, confirmed inputs added as needed, the
 * old outputs (or outputs) with the change recycled (by original_change_index, else by ownership),
 * at coin_control's rate after checks, else at the estimated bump rate. outputs together with
 * original_change_index are refused before anything else (errors is not cleared then); otherwise
 * errors is cleared first and on failure holds the messages. Changes nothing in the wallet. Takes
 * cs_wallet. Throws std::ios_base::failure when an external input's weight overflows.
 */
BumpStatus CreateBumpTransaction(CWallet& wallet, const uint256& txid, const CCoinControl& coin_control,
                                 std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee,
                                 CMutableTransaction& mtx, bool require_mine, const std::vector<CTxOut>& outputs,
                                 std::optional<uint32_t> original_change_index = std::nullopt);

/**
 * Signs mtx in place, through the wallet's external signer when it has one; true when completely
 * signed. When signing through the signer fails, mtx is unchanged and signer_error, when given,
 * receives the PSVT error (SIGNER_OTHER_TRANSACTION for an answer of another transaction). Takes
 * cs_wallet.
 */
bool SignBumpTransaction(CWallet& wallet, CMutableTransaction& mtx, std::optional<common::PSVTError>* signer_error = nullptr);

/**
 * Stores and broadcasts the signed replacement mtx of txid ("replaces_txid" in its metadata) and marks
 * txid replaced by it, after checking the preconditions again. Does nothing when errors is not empty
 * on entry. Broadcast and marking failures are appended to errors with status OK. The wallet's commit
 * exceptions pass through (an input whose previous transaction is not a wallet record: std::out_of_range
 * after storing). Takes cs_wallet.
 */
BumpStatus CommitBumpTransaction(CWallet& wallet, const uint256& txid, CMutableTransaction&& mtx,
                                 std::vector<bilingual_str>& errors, uint256& bumped_txid);

} // namespace feebumper
} // namespace wallet

#endif // TARNWICK_WALLET_FEEBUMPER_H
