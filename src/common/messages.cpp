#include <common/messages.h>

#include <addresstype.h>
#include <consensus/tx_verify.h>
#include <key_io.h>
#include <script/script.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/fs_helpers.h>
#include <util/translation.h>

#include <cerrno>
#include <map>
#include <system_error>
#include <span>

namespace common {

bilingual_str PSVTErrorString(PSVTError code)
{
    switch (code) {
    case PSVTError::INPUTS_MISSING: return Untranslated("Inputs missing or spent");
    case PSVTError::SIGHASH_DIFFERS: return Untranslated("Specified sighash value does not match value stored in PSVT");
    case PSVTError::SIGNER_ABSENT: return Untranslated("External signer not found");
    case PSVTError::SIGNER_FAILED: return Untranslated("External signer failed to sign");
    case PSVTError::SIGNER_UNSUPPORTED: return Untranslated("Signer does not support PSVT");
    case PSVTError::SIGNER_OTHER_TRANSACTION: return Untranslated("External signer returned a different transaction than the one it was asked to sign");
    }
    Assert(false);
    return {};
}

bilingual_str TransactionErrorString(node::TransactionError code)
{
    using node::TransactionError;
    switch (code) {
    case TransactionError::SUCCESS: return Untranslated("No error");
    case TransactionError::INPUTS_MISSING_OR_SPENT: return Untranslated("Inputs missing or spent");
    case TransactionError::OUTPUTS_IN_UTXO_SET: return Untranslated("Transaction outputs already in utxo set");
    case TransactionError::REJECTED_BY_MEMPOOL: return Untranslated("Transaction rejected by mempool");
    case TransactionError::MEMPOOL_INTERNAL: return Untranslated("Mempool internal error");
    case TransactionError::FEE_ABOVE_MAXIMUM: return Untranslated("Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)");
    case TransactionError::BURN_ABOVE_MAXIMUM: return Untranslated("Unspendable output exceeds maximum configured by user (maxburnamount)");
    case TransactionError::PACKAGE_INVALID: return Untranslated("Transaction rejected due to invalid package");
    }
    Assert(false);
    return {};
}

const std::vector<std::pair<std::string, FeeEstimateMode>>& FeeModeTable()
{
    static const std::vector<std::pair<std::string, FeeEstimateMode>> table{
        {"unset", FeeEstimateMode::UNSET},
        {"economical", FeeEstimateMode::ECONOMICAL},
        {"conservative", FeeEstimateMode::CONSERVATIVE},
    };
    return table;
}

bool ParseFeeMode(const std::string& text, FeeEstimateMode& mode)
{
    const std::string upper = ToUpperAscii(text);
    for (const auto& [name, value] : FeeModeTable()) {
        if (ToUpperAscii(name) == upper) {
            mode = value;
            return true;
        }
    }
    return false;
}

std::string FeeModeList(const std::string& separator)
{
    std::string out;
    for (const auto& [name, value] : FeeModeTable()) {
        if (!out.empty()) out += separator;
        out += name;
    }
    return out;
}

std::string InvalidFeeModeMessage()
{
    return "Invalid estimate_mode parameter, must be one of: \"" + FeeModeList("\", \"") + "\"";
}

std::string FeeModeInfo(const std::pair<std::string, FeeEstimateMode>& entry, std::string& default_info)
{
    switch (entry.second) {
    case FeeEstimateMode::UNSET:
        return strprintf("%s means no mode set (%s). \n", entry.first, default_info);
    case FeeEstimateMode::ECONOMICAL:
        return strprintf("%s estimates use a shorter time horizon, making them more\n"
                         "responsive to short-term drops in the prevailing fee market. This mode\n"
                         "potentially returns a lower fee rate estimate.\n", entry.first);
    case FeeEstimateMode::CONSERVATIVE:
        return strprintf("%s estimates use a longer time horizon, making them\n"
                         "less responsive to short-term drops in the prevailing fee market. This mode\n"
                         "potentially returns a higher fee rate estimate.\n", entry.first);
    case FeeEstimateMode::COIN_KVB:
    case FeeEstimateMode::TOKEN_VB:
        break;
    }
    Assert(false);
    return {};
}

std::string FeeModesHelp(std::string default_info)
{
    std::string info;
    for (const auto& entry : FeeModeTable()) info += FeeModeInfo(entry, default_info);
    return strprintf("%s \n%s", FeeModeList(", "), info);
}

std::string FeeReasonString(FeeEstimateReason reason)
{
    static const std::map<FeeEstimateReason, std::string> labels{
        {FeeEstimateReason::REASON_NONE, "None"},
        {FeeEstimateReason::HALF_TARGET_60, "Half Target 60% Threshold"},
        {FeeEstimateReason::TARGET_85, "Target 85% Threshold"},
        {FeeEstimateReason::DOUBLE_TARGET_95, "Double Target 95% Threshold"},
        {FeeEstimateReason::CONSERVATIVE_LONGER, "Conservative Double Target longer horizon"},
        {FeeEstimateReason::MEMPOOL_MIN_FEE, "Mempool Min Fee"},
        {FeeEstimateReason::PAY_TX_FEE_SET, "PayTxFee set"},
        {FeeEstimateReason::FALLBACK_FEE, "Fallback fee"},
        {FeeEstimateReason::MIN_REQUIRED_FEE, "Minimum Required Fee"},
    };
    const auto it = labels.find(reason);
    return it == labels.end() ? "Unknown" : it->second;
}

bilingual_str AmountTooHighWarning(const std::string& option)
{
    return FormatBilingual(_("%s is set very high!"), option);
}

bilingual_str ResolveFailedMessage(const std::string& option, const std::string& value)
{
    return FormatBilingual(_("Cannot resolve -%s address: '%s'"), option, value);
}

bilingual_str InvalidPortMessage(const std::string& option, const std::string& value)
{
    return FormatBilingual(_("Invalid port specified in %s: '%s'"), option, value);
}

bilingual_str InvalidAmountMessage(const std::string& option, const std::string& value)
{
    return FormatBilingual(_("Invalid amount for -%s=<amount>: '%s'"), option, value);
}

bilingual_str OutOfRangeMessage(const std::string& option, const std::string& value, const std::string& min, const std::string& max)
{
    return FormatBilingual(_("Invalid value for -%s: %s (allowed: %s to %s)"), option, value, min, max);
}

bilingual_str DiskSpaceTooLowMessage(const fs::path& dir, uint64_t needed_bytes)
{
    constexpr uint64_t MIB{1024 * 1024};
    const uint64_t needed_mib{needed_bytes / MIB + (needed_bytes % MIB != 0 ? 1 : 0)};
    const std::optional<uint64_t> available{AvailableDiskSpace(dir)};
    if (!available) {
        return FormatBilingual(_("Disk space is too low for %s: its free space cannot be read (%s), at least %u MiB needed."),
                               QuotePath(fs::PathToString(dir)), std::generic_category().message(errno), needed_mib);
    }
    return FormatBilingual(_("Disk space is too low for %s: %u MiB free, at least %u MiB needed."), QuotePath(fs::PathToString(dir)),
                           *available / MIB, needed_mib);
}

std::optional<bilingual_str> DiskSpaceShortage(const fs::path& dir, uint64_t needed_bytes)
{
    const std::optional<uint64_t> available{AvailableDiskSpace(dir)};
    if (available && *available >= needed_bytes) return std::nullopt;
    return DiskSpaceTooLowMessage(dir, needed_bytes);
}

std::optional<bilingual_str> UnpayableOutputError(const CScript& script, bool in_coinbase)
{
    if (IsAllowedOutputScript(script, in_coinbase)) return std::nullopt;
    if (IsDataCarrier(script)) return _("Data outputs cannot be created on this chain");
    CTxDestination dest;
    if (ExtractDestination(script, dest)) {
        return FormatBilingual(_("Address %s cannot be paid on this chain: only key-hash witness and ML-DSA outputs are allowed"),
                               EncodeAddress(dest));
    }
    return FormatBilingual(_("Output script %s cannot be paid on this chain: only key-hash witness and ML-DSA outputs are allowed"),
                           HexStr(std::span<const unsigned char>{script.data(), script.size()}));
}

} // namespace common
