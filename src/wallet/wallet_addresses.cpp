// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Handing out receiving and change addresses, and choosing the change type of a new transaction.

#include <wallet/wallet.h>

#include <addresstype.h>
#include <outputtype.h>
#include <util/translation.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <variant>

namespace wallet {

namespace {
bilingual_str TypeNotAllowedError() { return Untranslated("Address type is not valid on this chain."); }
bilingual_str NoAddressesError(OutputType type)
{
    return FormatBilingual(_("Error: No %s addresses available."), FormatOutputType(type));
}
bilingual_str WrongTypeError() { return Untranslated("Error: Generated address is not the requested type."); }

template <typename T>
bool AnyRecipientIs(const std::vector<CRecipient>& recipients)
{
    return std::any_of(recipients.begin(), recipients.end(),
                       [](const CRecipient& r) { return std::holds_alternative<T>(r.destination); });
}
bool HasChangeManager(const CWallet& wallet, OutputType type) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    return wallet.GetScriptPubKeyMan(type, /*internal=*/true) != nullptr;
}
} // namespace

ReserveDestination::~ReserveDestination()
{
    ReturnDestination();
}

util::Result<CTxDestination> ReserveDestination::GetReservedDestination(bool internal)
{
    // A held address stays with the manager it came from, even when another one became active since:
    // keeping or returning it must reach that manager.
    if (m_index != -1) return m_address;
    LOCK(m_wallet->cs_wallet);
    m_spk_man = m_wallet->GetScriptPubKeyMan(m_type, internal);
    if (!m_spk_man) return util::Error{NoAddressesError(m_type)};
    CKeyPool keypool;
    int64_t index{-1};
    auto reserved{m_spk_man->GetReservedDestination(m_type, internal, index, keypool)};
    if (!reserved) return reserved;
    m_index = index;
    m_address = *reserved;
    m_internal = keypool.fInternal;
    return m_address;
}

void ReserveDestination::KeepDestination()
{
    if (m_index != -1) m_spk_man->KeepDestination(m_index, m_type);
    m_index = -1;
    m_address = CNoDestination{};
}

void ReserveDestination::ReturnDestination()
{
    if (m_index != -1) m_spk_man->ReturnDestination(m_index, m_internal, m_address);
    m_index = -1;
    m_address = CNoDestination{};
}

util::Result<CTxDestination> CWallet::GetNewDestination(OutputType type, const std::string& label)
{
    LOCK(cs_wallet);
    if (!OutputTypeAllowed(type)) return util::Error{TypeNotAllowedError()};
    ScriptPubKeyMan* spk_man{GetScriptPubKeyMan(type, /*internal=*/false)};
    if (!spk_man) return util::Error{NoAddressesError(type)};
    auto dest{spk_man->GetNewDestination(type)};
    if (!dest) return dest;
    // The manager has handed the address out already; a wrong one is neither labelled nor given back.
    if (!DestinationHasOutputType(*dest, type)) return util::Error{WrongTypeError()};
    const WriteFailureWatch watch{GetDatabase()};
    if (!SetAddressBook(*dest, label, AddressPurpose::RECEIVE)) {
        // Handed out, but not given to the caller: without its stored entry it would lose its label.
        return util::Error{Untranslated("Error: The label of the new address could not be stored: " + watch.FailureText(GetDisplayName()))};
    }
    return dest;
}

util::Result<CTxDestination> CWallet::GetNewChangeDestination(OutputType type)
{
    LOCK(cs_wallet);
    if (!OutputTypeAllowed(type)) return util::Error{TypeNotAllowedError()};
    ReserveDestination reserve{this, type};
    auto dest{reserve.GetReservedDestination(/*internal=*/true)};
    if (!dest) return dest;
    // On this failure the reservation goes back to the manager with the object.
    if (!DestinationHasOutputType(*dest, type)) return util::Error{WrongTypeError()};
    reserve.KeepDestination();
    return dest;
}

OutputType CWallet::TransactionChangeType(const std::optional<OutputType>& change_type, const std::vector<CRecipient>& recipients) const
{
    AssertLockHeld(cs_wallet);
    if (change_type) return *change_type;
    if (m_default_address_type == OutputType::LEGACY && HasChangeManager(*this, OutputType::LEGACY)) return OutputType::LEGACY;

    // Only these kinds of recipients sway the choice; ML-DSA destinations and the others set nothing.
    const bool any_taproot{AnyRecipientIs<WitnessV1Taproot>(recipients)};
    const bool any_wpkh{AnyRecipientIs<WitnessV0KeyHash>(recipients)};
    const bool any_sh{AnyRecipientIs<ScriptHash>(recipients)};
    const bool any_pkh{AnyRecipientIs<PKHash>(recipients)};

    if (HasChangeManager(*this, OutputType::BECH32M) && any_taproot && m_default_address_type == OutputType::BECH32M) return OutputType::BECH32M;
    if (HasChangeManager(*this, OutputType::BECH32) && any_wpkh && m_default_address_type == OutputType::BECH32) return OutputType::BECH32;
    if (HasChangeManager(*this, OutputType::P2SH_SEGWIT) && any_sh) return OutputType::P2SH_SEGWIT;
    if (HasChangeManager(*this, OutputType::LEGACY) && any_pkh) return OutputType::LEGACY;
    if (HasChangeManager(*this, m_default_address_type)) return m_default_address_type;
    for (const OutputType type : WALLET_OUTPUT_TYPES) {
        if (HasChangeManager(*this, type)) return type;
    }
    return m_default_address_type;
}

} // namespace wallet
