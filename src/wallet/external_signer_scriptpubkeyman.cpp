// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/external_signer_scriptpubkeyman.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/optin_signing.h>
#include <common/run_command.h>
#include <key_io.h>
#include <logging.h>
#include <psvt.h>
#include <script/descriptor.h>
#include <tinyformat.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace wallet {

// The new descriptor replaces the manager's state in memory first, then the descriptor record, the
// top-up and the blank flag go through the batch in that order. The result is true or an
// exception, never false, and a throw at the write leaves m_wallet_descriptor already replaced.
bool ExternalSignerScriptPubKeyMan::SetupDescriptor(WalletBatch& batch, std::unique_ptr<Descriptor> desc)
{
    LOCK(cs_key_manager);
    Assume(m_storage.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    Assume(m_storage.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER));

    WalletDescriptor wallet_descriptor;
    // The id is hashed while desc still owns the descriptor; after the move below the pointer is
    // null. Assert stops on a null argument.
    wallet_descriptor.id = DescriptorIdHash(*Assert(desc));
    wallet_descriptor.descriptor = std::move(desc);
    wallet_descriptor.creation_time = GetTimeSeconds();
    m_wallet_descriptor = std::move(wallet_descriptor);

    // A failed write ends the setup here, before the top-up runs or the blank flag is cleared.
    if (!batch.WriteDescriptor(GetID(), m_wallet_descriptor)) {
        throw std::runtime_error(std::string{__func__} + ": writing descriptor failed");
    }
    // The signer's descriptors carry extended public keys: the top-up derives from public data.
    TopUpWithDB(batch);
    m_storage.UnsetBlankWalletFlag(batch);
    return true;
}

util::Result<ExternalSigner> ExternalSignerScriptPubKeyMan::FindExternalSigner()
{
    // An unset -signer and one set to nothing both give an empty string and the same error.
    const std::string command{g_args_manager.GetString("-signer", "")};
    if (command.empty()) return util::Error{Untranslated("restart tarnwickd with -signer=<cmd>")};
    std::vector<ExternalSigner> signers;
    ExternalSigner::ListSigners(command, signers, ChainTypeToString(Params().GetChainType()));
    if (signers.empty()) return util::Error{Untranslated("No external signers found")};
    // Nothing here could choose between several signers, so two or more are refused instead of
    // taking the first.
    if (signers.size() > 1) return util::Error{Untranslated("More than one external signer found. Please connect only one at a time.")};
    return std::move(signers.front());
}

ExternalSigner ExternalSignerScriptPubKeyMan::RequireExternalSigner()
{
    util::Result<ExternalSigner> signer{FindExternalSigner()};
    // The exception carries the untranslated text of the error.
    if (!signer) throw std::runtime_error(util::ErrorString(signer).original);
    return std::move(*signer);
}

// The signer is sent a descriptor inferred from the script, and the address it echoes is compared
// with the one encoded here. Success therefore means that both sides arrived at the same address.
util::Result<void> ExternalSignerScriptPubKeyMan::ShowAddressOnSigner(const CTxDestination& dest, const ExternalSigner& signer) const
{
    const CScript script{ScriptForDestination(dest)};
    const std::unique_ptr<SigningProvider> provider{GetSolvingProvider(script)};
    // A script of another manager is still shown, as its address or raw form.
    const std::unique_ptr<Descriptor> desc{InferDescriptorForScript(script, provider ? *provider : EmptySigningProvider)};
    const UniValue reply{signer.DisplayAddress(desc->ToString())};

    // An error string decides the result even when the reply also holds an address. An error field
    // that is not a string is passed over.
    if (const UniValue& error{reply.find_value("error")}; error.isStr()) {
        return util::Error{FormatBilingual(_("Signer returned error: %s"), error.get_str())};
    }
    if (const UniValue& address{reply.find_value("address")}; address.isStr()) {
        if (address.get_str() != EncodeAddress(dest)) {
            return util::Error{FormatBilingual(_("Signer echoed unexpected address %s"), address.get_str())};
        }
        return {};
    }
    return util::Error{_("Signer did not echo address")};
}

std::optional<common::PSVTError> ExternalSignerScriptPubKeyMan::FillPSVT(PartiallySignedTransaction& psvt, const PrecomputedTransactionData& txdata,
                                                                         int sighash_type, bool sign, bool vep32derivs, int* n_signed,
                                                                         bool finalize, std::vector<bilingual_str>* warnings) const
{
    if (!sign) {
        return DescriptorScriptPubKeyMan::FillPSVT(psvt, txdata, sighash_type, /*sign=*/false, vep32derivs, n_signed, finalize, warnings);
    }
    // This comes before the signer is looked up, so a PSVT with no inputs, or with every input
    // signed, succeeds with no signer connected. One unsigned input among signed ones is enough to
    // go on.
    if (psvt.inputs.empty() || std::ranges::all_of(psvt.inputs, [](const PSVTInput& input) { return input.IsSigned(); })) {
        return std::nullopt;
    }

    // The warning does not stop the signing, and it is given even when no signer is found
    // afterwards.
    if (OptInSigningEnabled() == 1) {
        const bilingual_str warning{_("External signer cannot produce an opt-in signature. Signing under the legacy rules, so this transaction carries no replay protection.")};
        LogWarning("%s\n", warning.original);
        if (warnings) warnings->push_back(warning);
    }

    const util::Result<ExternalSigner> signer{FindExternalSigner()};
    if (!signer) {
        LogWarning("%s\n", util::ErrorString(signer).original);
        return common::PSVTError::SIGNER_ABSENT;
    }
    std::string failure;
    // Starting from FAILED lets a caught exception, which leaves result unassigned, end in the
    // same branch as a signer that refused.
    ExternalSigner::SignResult result{ExternalSigner::SignResult::FAILED};
    try {
        result = signer->SignPsvt(psvt, failure);
    } catch (const RunCommandInterrupted&) {
        // Not the signer's failure: the node is stopping, and the caller is told so.
        throw;
    } catch (const std::exception& e) {
        // A signer program that cannot be run, exits with an error or answers no JSON failed to sign
        // like one that says so.
        failure = e.what();
    }
    if (result != ExternalSigner::SignResult::SIGNED) {
        LogWarning("Failed to sign: %s\n", failure);
        return result == ExternalSigner::SignResult::OTHER_TRANSACTION ? common::PSVTError::SIGNER_OTHER_TRANSACTION
                                                                       : common::PSVTError::SIGNER_FAILED;
    }
    // The outcome of finalizing is not reported: nullopt says that the signer signed, not that the
    // transaction is complete. Without finalize the signatures stay in the PSVT as the signer's
    // answer left them.
    if (finalize) FinalizePSVT(psvt);
    return std::nullopt;
}

} // namespace wallet
