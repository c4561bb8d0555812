// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <external_signer.h>

#include <common/run_command.h>
#include <psvt.h>
#include <streams.h>
#include <tinyformat.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

//! The fingerprint text every signer must report: exactly 4 bytes in hex.
constexpr size_t FINGERPRINT_HEX_LENGTH{8};

bool HasFingerprint(const KeyOriginInfo& origin, const std::vector<uint8_t>& fingerprint)
{
    return fingerprint.size() == sizeof(origin.fingerprint) &&
           std::memcmp(origin.fingerprint, fingerprint.data(), sizeof(origin.fingerprint)) == 0;
}

//! Whether an input record holds a plain or taproot derivation starting at the fingerprint.
bool InputHasFingerprint(const PSVTInput& input, const std::vector<uint8_t>& fingerprint)
{
    return std::ranges::any_of(input.vep32_derivs, [&](const auto& entry) { return HasFingerprint(entry.second, fingerprint); }) ||
           std::ranges::any_of(input.taproot_vep32_derivs, [&](const auto& entry) { return HasFingerprint(entry.second.second, fingerprint); });
}

} // namespace

ExternalSigner::ExternalSigner(std::string command, std::string chain, std::string fingerprint, std::string name)
    : m_command{std::move(command)}, m_chain{std::move(chain)}, m_fingerprint{std::move(fingerprint)}, m_name{std::move(name)}
{
}

std::string ExternalSigner::NetworkArg() const
{
    return " --chain " + m_chain;
}

bool ExternalSigner::ListSigners(const std::string& command, std::vector<ExternalSigner>& signers, const std::string& chain)
{
    const UniValue result{RunCommandParseJSON(command + " enumerate")};
    if (!result.isArray()) {
        throw std::runtime_error(strprintf("'%s' received invalid response, expected array of signers", command));
    }
    for (const UniValue& element : result.get_values()) {
        const UniValue& error{element.find_value("error")};
        if (!error.isNull()) {
            if (error.isStr()) throw std::runtime_error(strprintf("'%s' error: %s", command, error.get_str()));
            throw std::runtime_error(strprintf("'%s' error", command));
        }
        const UniValue& fingerprint_value{element.find_value("fingerprint")};
        if (fingerprint_value.isNull()) {
            throw std::runtime_error(strprintf("'%s' received invalid response, missing signer fingerprint", command));
        }
        const std::string& fingerprint{fingerprint_value.get_str()};
        if (fingerprint.size() != FINGERPRINT_HEX_LENGTH || !IsHex(fingerprint)) {
            throw std::runtime_error(strprintf("'%s' received invalid fingerprint: must be exactly 8 hex characters", command));
        }
        // A device listed twice ends the listing; what follows it is not looked at.
        if (std::ranges::any_of(signers, [&](const ExternalSigner& signer) { return signer.m_fingerprint == fingerprint; })) {
            return true;
        }
        const UniValue& model{element.find_value("model")};
        signers.emplace_back(command, chain, fingerprint, model.isStr() ? model.get_str() : std::string{});
    }
    return true;
}

UniValue ExternalSigner::DisplayAddress(const std::string& descriptor) const
{
    // The command line is split at blanks and tabs: such a character would let the descriptor text
    // add arguments of its own. No valid descriptor holds one.
    if (descriptor.find_first_of(" \t") != std::string::npos) {
        throw std::runtime_error("Descriptor text holds a blank or tab: not passed to the signer");
    }
    return RunCommandParseJSON(m_command + " --fingerprint " + m_fingerprint + NetworkArg() + " displayaddress --desc " + descriptor);
}

UniValue ExternalSigner::GetDescriptors(int account) const
{
    return RunCommandParseJSON(m_command + " --fingerprint " + m_fingerprint + NetworkArg() + " getdescriptors --account " + strprintf("%d", account));
}

ExternalSigner::SignResult ExternalSigner::SignPsvt(PartiallySignedTransaction& psvt, std::string& error) const
{
    DataStream stream;
    SerializePSVT(psvt, stream);
    const std::string psvt_text{Base64Encode(std::span<const std::byte>{stream.data(), stream.size()})};

    const std::vector<uint8_t> fingerprint{ParseHex(m_fingerprint)};
    if (!std::ranges::any_of(psvt.inputs, [&](const PSVTInput& input) { return InputHasFingerprint(input, fingerprint); })) {
        error = "Signer fingerprint " + m_fingerprint + " does not match any of the inputs:\n" + psvt_text;
        return SignResult::FAILED;
    }

    const UniValue reply{RunCommandParseJSON(m_command + " --stdin --fingerprint " + m_fingerprint + NetworkArg(), "signtx " + psvt_text)};
    if (const UniValue& reply_error{reply.find_value("error")}; reply_error.isStr()) {
        error = reply_error.get_str();
        return SignResult::FAILED;
    }
    const UniValue& signed_text{reply.find_value("psvt")};
    if (!signed_text.isStr()) {
        error = "Unexpected result from signer";
        return SignResult::FAILED;
    }
    PartiallySignedTransaction signed_psvt;
    std::string decode_error;
    if (!ParsePsvtBase64(signed_psvt, signed_text.get_str(), decode_error)) {
        error = strprintf("TX decode failed %s", decode_error);
        return SignResult::FAILED;
    }
    // The answer is not trusted: a PSVT of another transaction is refused, and of one of this
    // transaction only what signing adds is taken.
    if (!TakeSignatures(psvt, signed_psvt)) {
        error = strprintf("Signer returned a PSVT of a different transaction: txid %s, sent %s",
                          signed_psvt.tx->GetHash().GetHex(), psvt.tx->GetHash().GetHex());
        return SignResult::OTHER_TRANSACTION;
    }
    return SignResult::SIGNED;
}
