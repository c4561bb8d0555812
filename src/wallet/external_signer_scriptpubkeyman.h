// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H
#define TARNWICK_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H

#include <external_signer.h>
#include <util/result.h>
#include <wallet/scriptpubkeyman_descriptor.h>

#include <memory>
#include <optional>
#include <vector>

namespace wallet {

/**
 * The key manager of wallets whose keys live on an external signer (the -signer program): a descriptor
 * manager set up from a descriptor the signer supplied, holding no private key. It derives, answers
 * ownership and adds public data to PSVTs like its base; signing a PSVT and showing an address go to
 * the signer program, which runs synchronously on the calling thread.
 */
class ExternalSignerScriptPubKeyMan : public DescriptorScriptPubKeyMan
{
public:
    using DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan;

    /**
     * Takes the signer's descriptor (created now, nothing derived yet) and writes it, its derived-ahead
     * cache entries and the cleared blank flag through the caller's batch. No private key is stored.
     * Throws std::runtime_error when the descriptor record cannot be written.
     */
    bool SetupDescriptor(WalletBatch& batch, std::unique_ptr<Descriptor> desc);

    //! The one signer the -signer command reports for the selected network, or why there is none.
    static util::Result<ExternalSigner> FindExternalSigner();
    //! FindExternalSigner's signer; throws std::runtime_error with the reason when there is none.
    static ExternalSigner RequireExternalSigner();

    /** Has the signer show the destination's address; fails when it reports an error, echoes another
     *  address (compared exactly) or echoes none. */
    util::Result<void> ShowAddressOnSigner(const CTxDestination& dest, const ExternalSigner& signer) const;

    /**
     * Without sign, as the base (public data only). With sign, unless every input is signed already,
     * hands the PSVT to the signer and takes the signatures of its answer: SIGNER_ABSENT when no
     * single signer is found, SIGNER_FAILED when it does not sign (its program failing included),
     * SIGNER_OTHER_TRANSACTION when it answers with a PSVT of another transaction; psvt is unchanged
     * on each. The signer signs under the legacy rules: while the opt-in rules are on, a warning says
     * so (logged, and appended to warnings). A signer program that a stop of the node ends throws
     * RunCommandInterrupted, as a failing listing of the signers throws its error.
     */
    std::optional<common::PSVTError> FillPSVT(PartiallySignedTransaction& psvt, const PrecomputedTransactionData& txdata,
                                              int sighash_type = 1, bool sign = true, bool vep32derivs = false,
                                              int* n_signed = nullptr, bool finalize = true,
                                              std::vector<bilingual_str>* warnings = nullptr) const override;
};

} // namespace wallet

#endif // TARNWICK_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H
