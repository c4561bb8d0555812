// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Building a wallet object over an opened store: reading the store, the first-run set-up, the node's
// wallet options and attaching to the chain.

#include <wallet/wallet.h>

#include <addresstype.h>
#include <common/args.h>
#include <common/messages.h>
#include <config/tarnwick-config.h>
#include <interfaces/chain.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

namespace wallet {

namespace {

//! The record type whose records a rewrite drops: the serialized string "pool".
constexpr const char* KEYPOOL_RECORD_PREFIX{"\x04pool"};

/** The message of a load result, and whether it stops the load; none for a clean load. */
struct LoadOutcome {
    // Create looks at fatal only when a message is present, so a result that must stop the load
    // needs a message as well.
    std::optional<bilingual_str> message;
    bool fatal{false};
};

// Turns the store's verdict into text for the user and a decision for Create: a fatal message
// becomes its error, a non-fatal one is added to its warnings and the load goes on. The wallet
// itself is not touched here.
LoadOutcome DescribeLoadResult(DBErrors result, const std::string& wallet_file)
{
    // The switch has no default, which lets the compiler warn when a new enumerator is not
    // handled. A value without a case of its own ends at the generic fatal message below, so an
    // unknown result stops the load.
    switch (result) {
    case DBErrors::LOAD_OK:
        return {};
    // The warning is half of the handling: Create tests for this same result again and passes it
    // on as rescan_required, which reaches AttachChain.
    case DBErrors::NEED_RESCAN:
        return {FormatBilingual(_("Error reading %s! Transaction data may be missing or incorrect. Rescanning wallet."), wallet_file), false};
    case DBErrors::NONCRITICAL_ERROR:
        return {FormatBilingual(_("Error reading %s! All keys read correctly, but transaction data or address metadata may be missing or incorrect."), wallet_file), false};
    // LoadWallet has already attempted the rewrite when this result arrives. It returns
    // NEED_REWRITE whether or not that succeeded, so this load ends here and the wallet has to be
    // opened again.
    case DBErrors::NEED_REWRITE:
        return {FormatBilingual(_("Wallet needed to be rewritten: restart %s to complete"), PACKAGE_NAME), true};
    case DBErrors::EXTERNAL_SIGNER_SUPPORT_REQUIRED:
        return {FormatBilingual(_("Error loading %s: External signer wallet being loaded without external signer support compiled"), wallet_file), true};
    case DBErrors::TOO_NEW:
        return {FormatBilingual(_("Error loading %s: Wallet requires newer version of %s"), wallet_file, PACKAGE_NAME), true};
    case DBErrors::UNKNOWN_DESCRIPTOR:
        return {FormatBilingual(_("Unrecognized descriptor found. Loading wallet %s\n\n"
                                  "The wallet might have been created on a newer version.\n"
                                  "Please try running the latest software version.\n"),
                                wallet_file),
                true};
    case DBErrors::UNEXPECTED_LEGACY_ENTRY:
        return {FormatBilingual(_("Unexpected legacy entry in descriptor wallet found. Loading wallet %s\n\n"
                                  "The wallet might have been tampered with or created with malicious intent.\n"),
                                wallet_file),
                true};
    case DBErrors::CORRUPT:
        return {FormatBilingual(_("Error loading %s: Wallet corrupted"), wallet_file), true};
    case DBErrors::LOAD_FAIL:
        break;
    }
    return {FormatBilingual(_("Error loading %s"), wallet_file), true};
}

/** "<option> is set very high! <explanation>". */
bilingual_str HighAmountWarning(const std::string& option, const bilingual_str& explanation)
{
    return common::AmountTooHighWarning(option) + Untranslated(" ") + explanation;
}

/** The fee options in their order: the first error ends the creation. */
bool ApplyFeeOptions(CWallet& wallet, const ArgsManager& args, interfaces::Chain* chain, bilingual_str& error,
                     std::vector<bilingual_str>& warnings)
{
    // This and the option blocks below follow one pattern: an option that is not set leaves the
    // wallet's member as it was, and text that does not parse ends the function. Options applied
    // before the failing one stay in the wallet, which does no harm to the caller because Create
    // then gives the whole object up.
    if (args.HasSetting("-mintxfee")) {
        const std::string value{args.GetString("-mintxfee", "")};
        const std::optional<CAmount> amount{ParseAmount(value)};
        if (!amount) {
            error = common::InvalidAmountMessage("mintxfee", value);
            return false;
        }
        // The comparison is strict, so an amount equal to the threshold gives no warning. A
        // warning does not change the outcome: the high amount is still applied below.
        if (*amount > HIGH_TX_FEE_PER_KB) {
            warnings.push_back(HighAmountWarning("-mintxfee", _("This is the minimum transaction fee you pay on every transaction.")));
        }
        wallet.m_min_fee = CFeeRate{*amount};
    }

    if (args.HasSetting("-maxapsfee")) {
        const std::string value{args.GetString("-maxapsfee", "")};
        // The exact text "-1" is matched before any parsing and stored as the number -1. Another
        // spelling, such as "-1.0", goes through ParseAmount like an ordinary amount.
        if (value == "-1") {
            wallet.m_max_aps_fee = -1;
        } else {
            const std::optional<CAmount> amount{ParseAmount(value)};
            if (!amount) {
                error = common::InvalidAmountMessage("maxapsfee", value);
                return false;
            }
            if (*amount > HIGH_APS_FEE) {
                warnings.push_back(HighAmountWarning("-maxapsfee", _("This is the maximum transaction fee you pay (in addition to the normal fee) "
                                                                     "to prioritize partial spend avoidance over regular coin selection.")));
            }
            wallet.m_max_aps_fee = *amount;
        }
    }

    // m_allow_fallback_fee is worked out after this block, not inside it, so it also follows the
    // member's existing rate when the option is not given. With -fallbackfee=0 the rate is 0 and
    // the flag becomes false; with a positive rate per 1000 bytes it becomes true.
    if (args.HasSetting("-fallbackfee")) {
        const std::string value{args.GetString("-fallbackfee", "")};
        const std::optional<CAmount> amount{ParseAmount(value)};
        if (!amount) {
            error = FormatBilingual(_("Invalid amount for %s=<amount>: '%s'"), "-fallbackfee", value);
            return false;
        }
        if (*amount > HIGH_TX_FEE_PER_KB) {
            warnings.push_back(HighAmountWarning("-fallbackfee", _("This is the transaction fee you may pay when fee estimates are not available.")));
        }
        wallet.m_fallback_fee = CFeeRate{*amount};
    }
    // A zero fallback fee means: never fall back.
    wallet.m_allow_fallback_fee = wallet.m_fallback_fee.GetFeePerK() != 0;

    if (args.HasSetting("-discardfee")) {
        const std::string value{args.GetString("-discardfee", "")};
        const std::optional<CAmount> amount{ParseAmount(value)};
        if (!amount) {
            error = FormatBilingual(_("Invalid amount for %s=<amount>: '%s'"), "-discardfee", value);
            return false;
        }
        if (*amount > HIGH_TX_FEE_PER_KB) {
            warnings.push_back(HighAmountWarning("-discardfee", _("This is the transaction fee you may discard if change is smaller than dust at this level")));
        }
        wallet.m_discard_rate = CFeeRate{*amount};
    }

    if (args.HasSetting("-paytxfee")) {
        const std::string value{args.GetString("-paytxfee", "")};
        const std::optional<CAmount> amount{ParseAmount(value)};
        if (!amount) {
            error = common::InvalidAmountMessage("paytxfee", value);
            return false;
        }
        if (*amount > HIGH_TX_FEE_PER_KB) {
            warnings.push_back(HighAmountWarning("-paytxfee", _("This is the transaction fee you will pay if you send a transaction.")));
        }
        // The amount is read as the fee for 1000 bytes, the same unit as the relay minimum it is
        // compared with next. The member is set before that check, so on failure it holds the
        // refused rate until the wallet is released.
        wallet.m_pay_tx_fee = CFeeRate{*amount, 1000};
        // Without a chain there is no node to ask for a minimum, so the check is skipped. A rate
        // equal to the minimum passes.
        if (chain && wallet.m_pay_tx_fee < chain->relayMinFee()) {
            error = FormatBilingual(_("Invalid amount for %s=<amount>: '%s' (must be at least %s)"), "-paytxfee", value,
                                    chain->relayMinFee().ToString());
            return false;
        }
    }

    if (args.HasSetting("-maxtxfee")) {
        const std::string value{args.GetString("-maxtxfee", "")};
        const std::optional<CAmount> amount{ParseAmount(value)};
        if (!amount) {
            error = common::InvalidAmountMessage("maxtxfee", value);
            return false;
        }
        if (*amount > HIGH_MAX_TX_FEE) {
            warnings.push_back(FormatBilingual(_("%s is set very high! Fees this large could be paid on a single transaction."), "-maxtxfee"));
        }
        // The option is a total for one transaction, not a rate, so it is tested as if it paid for
        // 1000 bytes. With a relay minimum of 1000 per 1000 bytes, a maximum of 999 is refused and
        // 1000 is accepted.
        if (chain && CFeeRate{*amount, 1000} < chain->relayMinFee()) {
            error = FormatBilingual(_("Invalid amount for %s=<amount>: '%s' (must be at least the minrelay fee of %s to prevent stuck transactions)"),
                                    "-maxtxfee", value, chain->relayMinFee().ToString());
            return false;
        }
        // Stored as a plain amount: SubmitTxMemoryPoolAndRelay hands it to the node as the fee
        // limit with each transaction it offers.
        wallet.m_default_max_tx_fee = *amount;
    }

    if (args.HasSetting("-consolidatefeerate")) {
        const std::string value{args.GetString("-consolidatefeerate", "")};
        const std::optional<CAmount> amount{ParseAmount(value)};
        if (!amount) {
            error = common::InvalidAmountMessage("consolidatefeerate", value);
            return false;
        }
        // Unlike the other rates, this one is taken as given once it parses, with neither a
        // high-amount warning nor a comparison with the relay minimum.
        wallet.m_consolidate_feerate = CFeeRate{*amount};
    }

    // This looks at the node's setting rather than a wallet option, so it runs even when no fee
    // option was given. It adds a warning and cannot fail the creation.
    if (chain && chain->relayMinFee().GetFeePerK() > HIGH_TX_FEE_PER_KB) {
        warnings.push_back(HighAmountWarning("-minrelaytxfee", _("The wallet will avoid paying less than the minimum relay fee.")));
    }
    return true;
}

} // namespace

// Fills a freshly built object from its store, so it must run before anything adds key managers or
// sets flags; the two checks below enforce that. The result is returned unchanged for Create to
// interpret.
DBErrors CWallet::LoadWallet(do_init_used_flag flag)
{
    LOCK(cs_wallet);
    CHECK_NONFATAL(m_spk_managers.empty());
    CHECK_NONFATAL(m_wallet_flags == 0);

    // The batch is a temporary that is destroyed at the end of this statement, so it is closed
    // before Rewrite works on the same database below.
    const DBErrors result{WalletBatch{GetDatabase(), /*flush_on_close=*/true}.LoadWallet(this)};

    if (result == DBErrors::NEED_REWRITE) {
        // The key managers are told only after a rewrite that succeeded, because only then are the
        // pool records gone from the store.
        if (GetDatabase().Rewrite(KEYPOOL_RECORD_PREFIX)) {
            for (const auto& [id, spk_man] : m_spk_managers) spk_man->HandleDatabaseRewrite();
        }
        // With no key managers loaded, control goes on to the consistency checks below and still
        // returns NEED_REWRITE at the end.
        if (!m_spk_managers.empty()) return result;
    }

    // The external and internal maps name the active managers, so neither may have an entry when
    // no manager was loaded at all.
    if (m_spk_managers.empty()) {
        Assert(m_external_spk_managers.empty());
        Assert(m_internal_spk_managers.empty());
    }

    // Runs after a clean load only: a result that merely warns, such as NEED_RESCAN, skips this
    // step although Create continues with the wallet.
    if (result == DBErrors::LOAD_OK && flag == do_init_used_flag::Init) {
        MarkAllPaidDestinations();
    }
    return result;
}

// First-run set-up, called by Create for a store with no key managers and no stored flags. On
// false, error holds the reason and Create drops the wallet.
bool CWallet::SetupNewWallet(uint64_t flags, bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    LOCK(cs_wallet);
    SetMinVersion(FEATURE_LATEST);
    // The flags must be in place before the IsWalletFlagSet calls below, which choose between
    // descriptors and the legacy key manager.
    InitWalletFlags(flags);
    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) SetupLegacyKeyManager();

    // An external signer gets its managers even when private keys are disabled; otherwise either
    // of the other two flags skips key set-up. For example, descriptors alone sets up keys,
    // descriptors with blank does not, and disabled private keys with an external signer does.
    if ((flags & WALLET_FLAG_EXTERNAL_SIGNER) || !(flags & (WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK_WALLET))) {
        if (IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
            SetupDescriptorScriptPubKeyMans(&warnings);
        } else {
            // This loop walks managers that already exist, which is why the legacy key manager is
            // set up above; with none active it would generate nothing and still succeed.
            for (ScriptPubKeyMan* spk_man : GetActiveScriptPubKeyMans()) {
                if (!spk_man->SetupGeneration()) {
                    error = Untranslated("Unable to generate initial keys");
                    return false;
                }
            }
        }
    }

    // A new wallet has no past to look for: it starts at the tip instead of scanning the chain.
    if (m_chain) {
        // A chain that has no tip yet gives no height, and the wallet's last processed block is
        // then left as it was.
        if (const std::optional<int> tip_height{m_chain->tipHeight()}) {
            SetLastBlockProcessed(*tip_height, m_chain->getBlockHash(*tip_height));
        }
    }
    return true;
}

// Builds the wallet, loads the store, tells a new store from an existing or half-created one, then
// applies options and attaches to the chain. It returns null with error set when one of these
// steps reports failure; warnings may be filled in either case. The database belongs to the wallet
// from construction on.
std::shared_ptr<CWallet> CWallet::Create(WalletContext& context, const std::string& name, std::unique_ptr<WalletDatabase> database,
                                         uint64_t wallet_creation_flags, bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    // The arguments are required, while the chain may be null: a wallet can be created without a
    // node, and the later steps test for that.
    const ArgsManager& args{*CHECK_NONFATAL(context.args)};
    interfaces::Chain* const chain{context.chain};
    // Copied before the database pointer is moved into the wallet below, after which it can no
    // longer be used here.
    const std::string wallet_file{database->Filename()};
    const SteadyClock::time_point start{SteadyClock::now()};

    // From here on every failure releases the wallet through its deleter.
    std::shared_ptr<CWallet> wallet(new CWallet(chain, name, std::move(database)), ReleaseWallet);
    CWallet& w{*wallet};

    // The pool size is never below 1: -keypool=0 and -keypool=-5 both give 1, while 50 stays 50.
    w.m_keypool_size = std::max<int64_t>(args.GetInt("-keypool", DEFAULT_KEYPOOL_SIZE), 1);

    // A load stopped by a write the store refused (a full disk, say) is not a damaged wallet: the
    // store's reason is the error.
    const uint64_t write_failures_before{GetWriteFailures(w.GetDatabase()).count};
    const auto write_failure{[&]() -> std::optional<bilingual_str> {
        const WriteFailures failures{GetWriteFailures(w.GetDatabase())};
        // Only failures since the count was taken matter. If it was 0 before the load and is 1
        // now, the last reason is reported; if it is unchanged, the caller keeps its own message.
        if (failures.count == write_failures_before) return std::nullopt;
        return FormatBilingual(_("Error loading %s: a write to the wallet file failed: %s"), wallet_file, failures.last_reason);
    }};
    const DBErrors load_result{w.LoadWallet(do_init_used_flag::Init)};
    const LoadOutcome outcome{DescribeLoadResult(load_result, wallet_file)};
    if (outcome.message) {
        if (outcome.fatal) {
            // A refused write takes precedence over the load result's text, so a full disk is not
            // reported as a corrupted wallet.
            error = write_failure().value_or(*outcome.message);
            return nullptr;
        }
        warnings.push_back(*outcome.message);
    }
    const bool rescan_required{load_result == DBErrors::NEED_RESCAN};

    bool first_run;
    {
        LOCK(w.cs_wallet);
        // Having no key managers is not enough to count as new, since a wallet with private keys
        // disabled or a blank one can properly have none; its stored flags account for that.
        first_run = w.m_spk_managers.empty() && !w.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK_WALLET);
    }
    // Only a new store gets the first-run set-up: one whose flags were stored, or that is loaded rather
    // than created, yet has no key managers was left by a creation that did not finish.
    if (first_run && (w.GetWalletFlags() != 0 || wallet_creation_flags == 0)) {
        // For example, an empty store with the descriptors creation flag has stored flags 0 and
        // goes on to SetupNewWallet, while the same store opened with creation flags 0 is refused
        // here.
        error = FormatBilingual(_("Error loading %s: the wallet file holds no keys or descriptors, as its creation did not finish. "
                                  "Move the file away, then create the wallet again."),
                                wallet_file);
        return nullptr;
    }
    if (!first_run) {
        // On a store that is already set up, this is the one creation flag that is examined; the
        // others have no effect, as only SetupNewWallet applies them.
        if (wallet_creation_flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS) {
            error = FormatBilingual(_("Error loading %s: Private keys can only be disabled during creation"), wallet_file);
            return nullptr;
        }
        if (w.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
            LOCK(w.cs_wallet);
            for (const ScriptPubKeyMan* spk_man : w.GetActiveScriptPubKeyMans()) {
                if (spk_man->HavePrivateKeys()) {
                    warnings.push_back(FormatBilingual(_("Warning: Private keys detected in wallet {%s} with disabled private keys"), wallet_file));
                    // One manager with private keys is enough for the warning, so it appears at
                    // most once per load.
                    break;
                }
            }
        }
    } else if (!w.SetupNewWallet(wallet_creation_flags, error, warnings)) {
        return nullptr;
    }

    if (!ApplyOptionsAndAttach(context, wallet, rescan_required, start, error, warnings)) return nullptr;
    return wallet;
}

// Second half of Create, for new and loaded wallets alike. The order matters: options first, then
// the key pool, then the birth time, and the chain last, so that the wallet is configured before
// it is attached.
bool CWallet::ApplyOptionsAndAttach(WalletContext& context, const std::shared_ptr<CWallet>& wallet, bool rescan_required,
                                    SteadyClock::time_point start, bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    const ArgsManager& args{*CHECK_NONFATAL(context.args)};
    interfaces::Chain* const chain{context.chain};
    CWallet& w{*wallet};
    const std::string wallet_file{w.GetDatabase().Filename()};
    // Watches writes from this point on, so the top-up's error handling below does not blame a
    // failure that happened during the load.
    const WriteFailureWatch watch{w.GetDatabase()};
    w.m_notify_commands = args.GetStrings("-walletnotify");

    // An option that is absent or given as empty text leaves the default address type unchanged.
    if (const std::string type_name{args.GetString("-addresstype", "")}; !type_name.empty()) {
        const std::optional<OutputType> parsed{ParseOutputType(type_name)};
        if (!parsed) {
            error = FormatBilingual(_("Unknown address type '%s'"), type_name);
            return false;
        }
        // A name can be a known type and still not be allowed on the active chain, hence two
        // separate errors.
        if (!OutputTypeAllowed(*parsed)) {
            error = Untranslated("Address type is not valid on this chain.");
            return false;
        }
        w.m_default_address_type = *parsed;
    }
    if (const std::string type_name{args.GetString("-changetype", "")}; !type_name.empty()) {
        const std::optional<OutputType> parsed{ParseOutputType(type_name)};
        if (!parsed) {
            error = FormatBilingual(_("Unknown change type '%s'"), type_name);
            return false;
        }
        if (!OutputTypeAllowed(*parsed)) {
            error = Untranslated("Address type is not valid on this chain.");
            return false;
        }
        w.m_default_change_type = *parsed;
    }

    if (!ApplyFeeOptions(w, args, chain, error, warnings)) return false;

    w.m_confirm_target = static_cast<unsigned int>(args.GetInt("-txconfirmtarget", DEFAULT_TX_CONFIRM_TARGET));
    w.m_spend_zero_conf_change = args.GetBool("-spendzeroconfchange", DEFAULT_SPEND_ZEROCONF_CHANGE);
    w.m_signal_rbf = args.GetBool("-walletrbf", DEFAULT_WALLET_RBF);

    // The time is counted from the start of Create and leaves out the key pool top-up and the
    // chain attachment, which come later.
    w.WalletLogPrintf("Wallet completed loading in %15dms\n", Ticks<std::chrono::milliseconds>(SteadyClock::now() - start));

    try {
        // Done before the managers' first key times are read below, so they are read from
        // topped-up managers. Only std::runtime_error is turned into an error text here; other
        // exceptions pass to the caller.
        w.TopUpKeyPool();
    } catch (const std::runtime_error& e) {
        // A top-up that a full disk stopped is named as such, not by the step that saw it.
        error = watch.Failed() ? FormatBilingual(_("Error loading %s: a write to the wallet file failed: %s"), wallet_file,
                                                 GetWriteFailures(w.GetDatabase()).last_reason)
                               : Untranslated(e.what());
        return false;
    }

    {
        LOCK(w.cs_wallet);
        // A wallet made before the output rule may have such a descriptor active (topped up above,
        // so its scripts can be told).
        if (w.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) w.DeactivateUnpayableScriptPubKeyMans(warnings);
        if (!w.m_spk_managers.empty()) {
            // The search for the minimum starts at the largest value: managers with times
            // 1700000000 and 1600000000 give 1600000000. The check for an empty map keeps that
            // starting value from being passed on as a birth time.
            int64_t first_key_time{std::numeric_limits<int64_t>::max()};
            for (const ScriptPubKeyMan* spk_man : w.GetAllScriptPubKeyMans()) {
                first_key_time = std::min(first_key_time, spk_man->GetTimeFirstKey());
            }
            w.UpdateBirthTimeIfEarlier(first_key_time);
        }
    }

    // Without a chain, this step is skipped and the wallet is still returned as usable.
    if (chain && !AttachChain(wallet, *chain, rescan_required, error, warnings)) {
        // A failed attachment must not leave chain notifications aimed at a wallet that Create is
        // about to give up.
        w.DetachChainNotifications();
        return false;
    }

    {
        LOCK(w.cs_wallet);
        // Set only once the chain is attached. While it is false, CommitTransaction still stores
        // transactions, but neither it nor the resubmission passes offer them to the node.
        w.m_broadcast_transactions = args.GetBool("-walletbroadcast", DEFAULT_WALLETBROADCAST);
        w.WalletLogPrintf("setKeyPool.size() = %u\n", w.SumActiveKeyPoolSizes());
        w.WalletLogPrintf("mapWallet.size() = %u\n", w.mapWallet.size());
        w.WalletLogPrintf("m_address_book.size() = %u\n", w.m_address_book.size());
    }
    return true;
}

} // namespace wallet
