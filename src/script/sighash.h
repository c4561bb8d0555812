#ifndef TARNWICK_SCRIPT_SIGHASH_H
#define TARNWICK_SCRIPT_SIGHASH_H

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/script_error.h>
#include <uint256.h>

#include <cstdint>
#include <span>
#include <vector>

/** Signature hash types. The low five bits select the outputs, bit 0x80 the inputs, bit 0x20 the unified message. */
enum {
    SIGHASH_DEFAULT = 0x00, //!< Schnorr only (no hash-type byte): commits like ALL
    SIGHASH_ALL = 0x01,
    SIGHASH_NONE = 0x02,
    SIGHASH_SINGLE = 0x03,
    SIGHASH_UNIFIED = 0x20,
    SIGHASH_ANYONECANPAY = 0x80,

    SIGHASH_OUTPUT_MASK = 0x1f, //!< output mode of the legacy, segwit v0 and unified messages
    SIGHASH_INPUT_MASK = 0x80,
};

/** What a hash or a check does when data it needs was never supplied. */
enum class MissingDataBehavior {
    ABORT = 0,  //!< consensus checking: missing data is a programming error and stops the process
    REJECT = 1, //!< the hash or check fails
};

/** Returns false for REJECT; stops the process for ABORT and for any other value. */
bool HandleMissingData(MissingDataBehavior mdb);

/**
 * Digests of one transaction (and of the outputs it spends) that every input's signature message
 * reuses, so hashing stays linear in the transaction size. Filled by Init, then read-only and safe
 * to share between the threads checking the transaction's inputs.
 */
struct PrecomputedTransactionData {
    //! Single SHA-256 digests; valid when m_taproot_ready (the first three also when m_segwit_v0_ready).
    uint256 m_prevouts_sha256;
    uint256 m_sequences_sha256;
    uint256 m_outputs_sha256;
    uint256 m_spent_amounts_sha256;
    uint256 m_spent_scripts_sha256;
    bool m_taproot_ready = false;

    //! Double SHA-256 digests of the segwit v0 message.
    uint256 m_prevouts_dsha256;
    uint256 m_sequences_dsha256;
    uint256 m_outputs_dsha256;
    bool m_segwit_v0_ready = false;

    //! The output each input spends, in input order.
    std::vector<CTxOut> m_spent_outputs;
    bool m_spent_outputs_ready = false;

    PrecomputedTransactionData() = default;

    /** Same as Init(tx, {}, false). */
    template <class T>
    explicit PrecomputedTransactionData(const T& tx);

    /**
     * Takes over spent_outputs (empty, or one per input) and computes the digests the inputs can
     * use; with force every digest that the data allows. The unified message needs the spent-output
     * digests for every input, so callers checking under the hard-fork rules pass force = true.
     * Stops the process when the spent outputs were already set or their count is wrong.
     */
    template <class T>
    void Init(const T& tx, std::vector<CTxOut> spent_outputs, bool force = false);
};

/** Single SHA-256 of every input's outpoint (32-byte txid, 4-byte index). */
template <class T>
uint256 GetPrevoutsSHA256(const T& tx);
/** Single SHA-256 of every input's sequence (4 bytes each). */
template <class T>
uint256 GetSequencesSHA256(const T& tx);
/** Single SHA-256 of every output in its serialised form. */
template <class T>
uint256 GetOutputsSHA256(const T& tx);
/** Single SHA-256 of the amounts (8 bytes each) of the spent outputs. */
uint256 GetSpentAmountsSHA256(const std::vector<CTxOut>& outputs_spent);
/** Single SHA-256 of the scripts (compact-size length and bytes) of the spent outputs. */
uint256 GetSpentScriptsSHA256(const std::vector<CTxOut>& outputs_spent);

/**
 * The legacy (BASE) or segwit version 0 message hash, double SHA-256. Used by signers that sign
 * without the unified bit; never by verification. BASE with SINGLE and no matching output gives the
 * value one. cache may be null.
 */
template <class T>
uint256 SignatureHash(const CScript& script_code, const T& tx_to, unsigned int n_in, int32_t hash_type,
                      const CAmount& amount, SigVersion sigversion, const PrecomputedTransactionData* cache = nullptr);

/**
 * The taproot key-path or tapscript message hash ("TapSighash"). False for a hash type outside
 * 0x00..0x03 and 0x81..0x83, for SINGLE without a matching output, and (REJECT) for missing data.
 * Fills execdata.m_single_output_hash when SINGLE needs it.
 */
template <class T>
bool SignatureHashSchnorr(uint256& hash_out, ScriptExecutionData& execdata, const T& tx_to, uint32_t in_pos,
                          uint8_t hash_type, SigVersion sigversion, const PrecomputedTransactionData& cache,
                          MissingDataBehavior mdb);

/**
 * The unified message hash ("UnifiedSighash"), one layout for every signature version. Needs the
 * taproot digests and the spent outputs; execdata is needed (and read only) for TAPROOT and TAPSCRIPT.
 * False for a hash type without 0x20, for a hash type the taproot versions do not accept, for SINGLE
 * without a matching output, and (REJECT) for missing data.
 */
template <class T>
bool SignatureHashUnified(uint256& hash_out, const CScript& script_code, const T& tx_to, unsigned int n_in,
                          int32_t hash_type, SigVersion sigversion, const PrecomputedTransactionData& cache,
                          const ScriptExecutionData* execdata, MissingDataBehavior mdb);

/**
 * A witness version 0 key-hash spend: script_pubkey must be a 20-byte version 0 program and witness
 * [DER signature + 0x21, compressed key] signing the input's unified message with hash type 0x21.
 */
template <class T>
bool VerifyUnifiedKeyHashSpend(const CScript& script_pubkey, const std::vector<std::vector<unsigned char>>& witness,
                               const T& tx, unsigned int n_in, const PrecomputedTransactionData& txdata);

/**
 * The checker of one input of one transaction. The transaction and the precomputed data are not
 * owned and must outlive the checker. ECDSA signatures verify only against the unified message.
 */
template <class T>
class GenericTransactionSignatureChecker : public BaseSignatureChecker
{
private:
    const T* txTo;
    const MissingDataBehavior m_mdb;
    unsigned int nIn;
    const CAmount amount;
    const PrecomputedTransactionData* txdata;

public:
    //! When set, only hash types ALL and ALL|UNIFIED are accepted.
    bool m_require_sighash_all = false;

    GenericTransactionSignatureChecker(const T* tx_to, unsigned int n_in, const CAmount& amount_in, MissingDataBehavior mdb)
        : txTo{tx_to}, m_mdb{mdb}, nIn{n_in}, amount{amount_in}, txdata{nullptr}
    {
    }
    GenericTransactionSignatureChecker(const T* tx_to, unsigned int n_in, const CAmount& amount_in,
                                       const PrecomputedTransactionData& txdata_in, MissingDataBehavior mdb)
        : txTo{tx_to}, m_mdb{mdb}, nIn{n_in}, amount{amount_in}, txdata{&txdata_in}
    {
    }

    bool CheckECDSASignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey,
                             const CScript& script_code, SigVersion sigversion, SighashRules rules) const override;
    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                               SigVersion sigversion, ScriptExecutionData& execdata, ScriptError* serror,
                               SighashRules rules) const override;
    bool CheckLockTime(const CScriptNum& lock_time) const override;
    bool CheckSequence(const CScriptNum& sequence) const override;
    bool CheckUnifiedWitnessSpend(std::span<const unsigned char> program,
                                  const std::vector<std::vector<unsigned char>>& witness) const override;
    bool UnifiedSighash(uint256& hash_out) const override;

    ~GenericTransactionSignatureChecker() override = default;

protected:
    /** DER signature without its hash-type byte over the 32-byte hash. */
    virtual bool VerifyECDSASignature(const std::vector<unsigned char>& sig, const CPubKey& pubkey, const uint256& sighash) const;
    /** 64-byte Schnorr signature over the 32-byte hash. */
    virtual bool VerifySchnorrSignature(std::span<const unsigned char> sig, const XOnlyPubKey& pubkey, const uint256& sighash) const;
};

using TransactionSignatureChecker = GenericTransactionSignatureChecker<CTransaction>;
using MutableTransactionSignatureChecker = GenericTransactionSignatureChecker<CMutableTransaction>;

#endif // TARNWICK_SCRIPT_SIGHASH_H
