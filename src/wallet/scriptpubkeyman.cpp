// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/scriptpubkeyman.h>

#include <common/optin_signing.h>
#include <script/sighash.h>
#include <serialize.h>
#include <streams.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/time.h>

namespace wallet {

namespace {
//! Message proofs are signed with SIGHASH_ALL under the opt-in (replay-protected) rules.
constexpr int MESSAGE_PROOF_SIGHASH{1};
constexpr int MESSAGE_PROOF_OPT_IN_MODE{1};
} // namespace

// Decides whether an input's sighash type satisfies the requested one. Outside mode 1, or when
// neither side carries SIGHASH_UNIFIED, the values must be identical, so DEFAULT and ALL do not
// match each other there. In mode 1, once either side has the flag, it is masked off and only the
// base types are compared.
bool SighashTypesMatch(int input_sighash, int requested_sighash, int opt_in_mode)
{
    const bool input_unified{(input_sighash & SIGHASH_UNIFIED) != 0};
    const bool requested_unified{(requested_sighash & SIGHASH_UNIFIED) != 0};
    if (opt_in_mode != 1 || (!input_unified && !requested_unified)) return input_sighash == requested_sighash;
    if (input_unified) {
        // A request of DEFAULT means ALL.
        if (requested_sighash == SIGHASH_DEFAULT) return (input_sighash & ~SIGHASH_UNIFIED) == SIGHASH_ALL;
        return (input_sighash & ~SIGHASH_UNIFIED) == (requested_sighash & ~SIGHASH_UNIFIED);
    }
    // Only the request is unified here. An input of DEFAULT counts as ALL, so DEFAULT against ALL
    // | UNIFIED compares 1 with 1 and matches, while NONE against it compares 2 with 1 and fails.
    const int input_base{input_sighash == SIGHASH_DEFAULT ? SIGHASH_ALL : input_sighash};
    return input_base == (requested_sighash & ~SIGHASH_UNIFIED);
}

bool SighashTypesMatch(int input_sighash, int requested_sighash)
{
    return SighashTypesMatch(input_sighash, requested_sighash, OptInSigningEnabled());
}

std::optional<int64_t> ScriptPubKeyMan::GetOldestKeyPoolTime() const
{
    // Gives the current time rather than any key's age, so this base version never returns
    // nullopt.
    return GetTimeSeconds();
}

// On any failure str_sig is left as the caller passed it.
SigningResult ScriptPubKeyMan::SignMessageVEP322(MessageSignatureFormat format, const SigningProvider& provider,
                                                 const std::string& message, const CTxDestination& dest,
                                                 std::string& str_sig) const
{
    Assume(format != MessageSignatureFormat::LEGACY);
    MessageVerifyResult unused{MessageVerifyResult::OK};
    const auto txs{BuildMessageProofTransactions(dest, message, unused)};
    // A destination without an output script has no proof to sign.
    if (!Assume(txs.has_value())) return SigningResult::SIGN_FAILED;
    const auto& [to_spend, to_sign] = *txs;

    CMutableTransaction signing{to_sign};
    // The coin is built from output 0 of to_spend instead of being looked up, since the proof's
    // input spends that constructed transaction.
    const std::map<COutPoint, Coin> coins{{signing.vin.at(0).prevout, Coin{to_spend.vout.at(0), /*nHeightIn=*/0, /*fCoinBaseIn=*/false}}};
    std::map<int, bilingual_str> input_errors;
    // The mode is passed explicitly, not taken from OptInSigningEnabled(). Details in input_errors
    // are dropped; the caller sees only SIGN_FAILED.
    if (!SignAllInputs(signing, provider, coins, MESSAGE_PROOF_SIGHASH, input_errors, /*total=*/nullptr, MESSAGE_PROOF_OPT_IN_MODE)) {
        return SigningResult::SIGN_FAILED;
    }

    DataStream proof;
    const CTxIn& input{signing.vin.at(0)};
    // The simple form holds just the witness stack, so an input with a scriptSig, or without a
    // witness, falls through to the whole transaction even when SIMPLE was requested.
    if (format == MessageSignatureFormat::SIMPLE && input.scriptSig.empty() && !input.scriptWitness.stack.empty()) {
        proof << input.scriptWitness.stack;
    } else {
        proof << TX_WITH_WITNESS(signing);
    }
    str_sig = Base64Encode(std::span<const std::byte>{proof});
    return SigningResult::OK;
}

} // namespace wallet
