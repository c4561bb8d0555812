// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/mempool_args.h>

#include <common/args.h>
#include <common/interface_ui.h>
#include <common/messages.h>
#include <common/settings.h>
#include <kernel/mempool_options.h>
#include <logging.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <tinyformat.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/translation.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace {

//! Separators of the items in the list-valued policy options.
constexpr std::string_view ITEM_SEPARATORS{",+"};

// Stricter than a plain number parse: no sign, space or other character passes, and neither does
// empty text, so "target:" with nothing after it is refused.
bool IsAllDigits(std::string_view text)
{
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

using DustDynamicMode = std::pair<int32_t, int32_t>;

/** "off", "0", or an optional "<multiplier>*" then "target:<blocks>" or "mempool:<kvB>". */
std::variant<DustDynamicMode, bilingual_str> ParseDustDynamicMode(std::string_view text, unsigned int max_target)
{
    // A first value of 0 means off. ParseDustDynamicMode packs the mode into its sign: negative
    // for a block target, positive for a mempool position.
    if (text == "off" || text == "0") return DustDynamicMode{0, DEFAULT_DUST_RELAY_MULTIPLIER};

    int32_t multiplier{DEFAULT_DUST_RELAY_MULTIPLIER};
    std::string_view rest{text};
    // Cuts at the first star. In "2*3*target:6" the rest is "3*target:6", which matches neither
    // prefix and is refused.
    if (const size_t star{text.find('*')}; star != std::string_view::npos) {
        int64_t parsed;
        // The multiplier is kept in thousandths: "1.5*" gives 1500. The smallest accepted is
        // 0.001, stored as 1, and the largest is 2147483.647, the most an int32_t can hold.
        if (!ParseDecimalFixedPoint(text.substr(0, star), 3, &parsed) || parsed < 1 ||
            parsed > std::numeric_limits<int32_t>::max()) {
            return _("failed to parse multiplier");
        }
        multiplier = static_cast<int32_t>(parsed);
        rest = text.substr(star + 1);
    }
    // Shorter than "target:", so no prefix can match. The error is just the quoted text, as the
    // caller puts "Invalid mode for dustdynamic:" in front of it.
    if (rest.size() < 7) return Untranslated(strprintf("\"%s\"", rest));

    if (rest.starts_with("target:")) {
        const std::string_view digits{rest.substr(7)};
        const auto blocks{IsAllDigits(digits) ? ToIntegral<uint32_t>(digits) : std::nullopt};
        // A number too big for 32 bits comes back empty and one above 65535 is caught by the
        // comparison; both get the same message. The bound also keeps the negation below well
        // within int32_t.
        if (!blocks || *blocks > 65535) return _("failed to parse target block count");
        if (*blocks < 2) return _("target must be at least 2 blocks");
        // A max_target of 0 switches this limit off. With 100, "target:100" passes and
        // "target:101" is refused.
        if (max_target != 0 && max_target < *blocks) {
            return FormatBilingual(_("target can only be at most %s blocks"), max_target);
        }
        // Stored negative to tell it from a mempool position: "target:6" gives -6, "mempool:6"
        // gives 6.
        return DustDynamicMode{-static_cast<int32_t>(*blocks), multiplier};
    }
    if (rest.starts_with("mempool:")) {
        const std::string_view number{rest.substr(8)};
        const std::string_view digits{number.starts_with('-') ? number.substr(1) : number};
        // The digits are checked without their minus sign, but the number is parsed with it. So
        // "mempool:-5" parses as -5 and gets the "at least 1 kB" message below, while "mempool:5x"
        // fails to parse.
        const auto kvb{IsAllDigits(digits) ? ToIntegral<int32_t>(number) : std::nullopt};
        if (!kvb) return _("failed to parse mempool position");
        if (*kvb <= 0) return _("mempool position must be at least 1 kB");
        return DustDynamicMode{*kvb, multiplier};
    }
    return Untranslated(strprintf("\"%s\"", rest));
}

/** The three ephemeral-output permissions from the merged setting of -permitephemeral. */
void ParsePermitEphemeral(const common::SettingsValue& setting, kernel::MemPoolOptions& options)
{
    const bool base{SettingToBoolOrDefault(setting, false)};
    const std::string text{SettingToStringOrDefault(setting, "")};
    // A setting that reads as true counts as naming all three permissions and granting them; the
    // items can then take some away.
    bool anchor_set{base}, dust_set{base}, send_set{base};
    bool anchor{base}, dust{base}, send{base};
    for (std::string_view item : SplitOnAnyOf(text, ITEM_SEPARATORS)) {
        // A leading minus turns an item round: "-dust" names dust and refuses it. Unknown items
        // are skipped without an error.
        const bool positive{!item.starts_with('-')};
        if (!positive) item.remove_prefix(1);
        if (item == "anchor") {
            anchor_set = true;
            anchor = positive;
        } else if (item == "dust") {
            dust_set = true;
            dust = positive;
        } else if (item == "send") {
            send_set = true;
            send = positive;
        } else if (item == "reject" || item == "0") {
            anchor_set = dust_set = send_set = true;
            // "reject" names all three and refuses them; "-reject" grants all three.
            anchor = dust = send = !positive;
        }
    }
    // Anchors are permitted unless they were named and refused, so "dust" alone leaves them on.
    options.permit_ephemeral_anchor = anchor_set ? anchor : true;
    // An explicit "send" item decides by itself. Otherwise "dust" gives true, "anchor,dust" gives
    // false and "-anchor,dust" gives true.
    if (send_set) {
        options.permit_ephemeral_send = send;
    } else if (dust_set && dust) {
        // Dust outputs alone imply ordinary ones, unless the anchors were named explicitly.
        options.permit_ephemeral_send = anchor_set ? !anchor : true;
    } else {
        options.permit_ephemeral_send = false;
    }
    // Dust follows its own item first, then the "send" item, and is otherwise refused: "send"
    // alone permits dust, "anchor" alone does not.
    options.permit_ephemeral_dust = dust_set ? dust : send_set ? send : false;
}

// Combines two options into one policy. The policy already in options is the default: it is left
// alone when neither option is given, and two of the branches below depend on it.
void ApplyReplacementPolicy(const ArgsManager& args, kernel::MemPoolOptions& options)
{
    const bool has_replacement{args.HasSetting("-mempoolreplacement")};
    if (!has_replacement && !args.HasSetting("-mempoolfullrbf")) return;

    // A value that reads as true counts as "fee", in which case the list is not searched for items
    // at all.
    bool fee{args.GetBool("-mempoolreplacement", false)};
    bool optin_seen{false};
    bool optin{false};
    if (!fee) {
        for (const std::string& item : SplitOnAnyOf(args.GetString("-mempoolreplacement", ""), ITEM_SEPARATORS)) {
            if (item == "optin") {
                optin_seen = optin = true;
            } else if (item == "-optin") {
                optin_seen = true;
                // Keeps optin_seen true: refusing opt-in is a statement of its own and is treated
                // differently from not mentioning it.
                optin = false;
            } else if (item == "fee") {
                fee = true;
            }
        }
    }
    // Opt-in wins over everything else, including "fee" in the same list and a true
    // -mempoolfullrbf.
    if (optin_seen && optin) {
        options.rbf_policy = RbfPolicy::OptIn;
        return;
    }
    // The default of false means that this branch needs -mempoolfullrbf to be given and true. The
    // two options clash only when -mempoolreplacement is given with neither "fee" nor an opt-in
    // item, and then the stricter policy is taken.
    if (args.GetBool("-mempoolfullrbf", false)) {
        if (has_replacement && !optin_seen && !fee) {
            ReportInitWarning(_("False mempoolreplacement option contradicts true mempoolfullrbf; disallowing all RBF"));
            options.rbf_policy = RbfPolicy::Never;
        } else {
            options.rbf_policy = RbfPolicy::Always;
        }
    } else if (optin_seen) {
        // Reached with "-optin": "fee,-optin" gives Always and "-optin" alone gives Never.
        options.rbf_policy = fee ? RbfPolicy::Always : RbfPolicy::Never;
    } else if (!fee) {
        // Replacement given without "fee" or opt-in means Never. Otherwise only a false
        // -mempoolfullrbf was given, which lowers Always to OptIn and leaves the other policies as
        // they are.
        if (has_replacement) {
            options.rbf_policy = RbfPolicy::Never;
        } else if (options.rbf_policy == RbfPolicy::Always) {
            options.rbf_policy = RbfPolicy::OptIn;
        }
    } else if (!args.GetBool("-mempoolfullrbf", true)) {
        options.rbf_policy = RbfPolicy::OptIn;
    } else if (options.rbf_policy == RbfPolicy::Never) {
        options.rbf_policy = RbfPolicy::Always;
    }
}

// The list can name a mode (enforce or not) and a verdict (accept or reject), which are collected
// apart and weighed at the end. If no item is recognised and the setting does not read as true,
// the policy stays as it was.
void ApplyTrucPolicy(const ArgsManager& args, kernel::MemPoolOptions& options)
{
    if (!args.HasSetting("-mempooltruc")) return;
    const bool base{args.GetBool("-mempooltruc", false)};
    bool mode_seen{base}, enforce{base};
    bool verdict_seen{false}, accept{false};
    for (const std::string& item : SplitOnAnyOf(args.GetString("-mempooltruc", ""), ITEM_SEPARATORS)) {
        if (item == "optin" || item == "enforce") {
            mode_seen = enforce = true;
        } else if (item == "-optin" || item == "-enforce") {
            mode_seen = true;
            enforce = false;
        } else if (item == "accept") {
            verdict_seen = accept = true;
        } else if (item == "reject" || item == "0") {
            verdict_seen = true;
            accept = false;
        }
    }
    // A final verdict of reject beats any mode: "enforce,reject" gives Reject. The last verdict
    // counts, so "reject,accept" gives Accept.
    if (verdict_seen && !accept) {
        options.truc_policy = TrucPolicy::Reject;
    } else if (mode_seen) {
        // The mode is more specific than "accept": "accept,enforce" gives Enforce, while
        // "-enforce" gives Accept.
        options.truc_policy = enforce ? TrucPolicy::Enforce : TrucPolicy::Accept;
    } else if (verdict_seen) {
        options.truc_policy = TrucPolicy::Accept;
    }
}

/** The option's value when given and within [min, max]; the option's default `current` when not given. */
template <typename T>
util::Result<T> ReadBounded(const ArgsManager& args, const std::string& name, T current, int64_t min, int64_t max)
{
    // An out-of-range value is an error and is not clamped. Both bounds are inclusive and must fit
    // T, or the cast at the end would change the value.
    const std::optional<int64_t> value{args.GetIntOpt(name)};
    if (!value) return current;
    if (*value < min || *value > max) {
        // substr(1) drops the leading dash, so the message names the option without it.
        return util::Error{common::OutOfRangeMessage(name.substr(1), args.GetString(name, ""), ToString(min), ToString(max))};
    }
    return static_cast<T>(*value);
}

/** A given value times `scale`, refused when the product would not fit 64 bits; nothing when not given. */
util::Result<std::optional<int64_t>> ReadScaled(const ArgsManager& args, const std::string& name, int64_t scale)
{
    const std::optional<int64_t> value{args.GetIntOpt(name)};
    if (!value) return std::optional<int64_t>{};
    // The limits are divided instead of multiplying the value, so the test itself cannot overflow.
    // The scale must be positive. With 1'000'000 the largest accepted value is 9223372036854.
    const int64_t max{std::numeric_limits<int64_t>::max() / scale};
    const int64_t min{std::numeric_limits<int64_t>::min() / scale};
    if (*value < min || *value > max) {
        return util::Error{common::OutOfRangeMessage(name.substr(1), args.GetString(name, ""), ToString(min), ToString(max))};
    }
    // Two layers for the caller to unwrap: the result tells whether reading succeeded, the
    // optional inside whether the option was given.
    return std::optional<int64_t>{*value * scale};
}

/** A fee rate option, when it has a setting, parsed as an amount per 1000 virtual bytes. */
util::Result<void> ReadFeeRate(const ArgsManager& args, const std::string& name, CFeeRate& field)
{
    if (!args.HasSetting(name)) return {};
    const std::string text{args.GetString(name, "")};
    const std::optional<CAmount> amount{ParseAmount(text)};
    // An error leaves the field as it was, since it is written only after the amount has parsed.
    if (!amount) return util::Error{common::InvalidAmountMessage(name.substr(1), text)};
    field = CFeeRate{*amount};
    return {};
}

} // namespace

// Lays the given options over the values already in options and stops at the first error. Fields
// handled before the error keep their new values, so after a failure the struct is half updated
// and should not be used. log_adjustments only controls log lines here: the adjustments are made
// either way.
util::Result<void> ApplyArgsManOptions(const ArgsManager& args, const CChainParams& /*chainparams*/,
                                       kernel::MemPoolOptions& options, bool log_adjustments)
{
    constexpr int64_t I32_MIN{std::numeric_limits<int32_t>::min()};
    constexpr int64_t I32_MAX{std::numeric_limits<int32_t>::max()};

    auto check_ratio{ReadBounded<int32_t>(args, "-checkmempool", options.check_ratio, I32_MIN, I32_MAX)};
    if (!check_ratio) return util::Error{util::ErrorString(check_ratio)};
    options.check_ratio = *check_ratio;

    auto max_size{ReadScaled(args, "-maxmempool", 1'000'000)};
    if (!max_size) return util::Error{util::ErrorString(max_size)};
    // The inner optional is empty when -maxmempool is not given, and the preset limit stays. A
    // value of 300 becomes 300000000.
    if (*max_size) options.max_size_bytes = **max_size;

    auto expiry{ReadScaled(args, "-mempoolexpiry", 3600)};
    if (!expiry) return util::Error{util::ErrorString(expiry)};
    if (*expiry) options.expiry = **expiry;

    options.min_relay_coin_blocks = args.GetInt("-minrelaycoinblocks", options.min_relay_coin_blocks);
    auto maturity{ReadBounded<int32_t>(args, "-minrelaymaturity", options.min_relay_maturity, I32_MIN, I32_MAX)};
    if (!maturity) return util::Error{util::ErrorString(maturity)};
    options.min_relay_maturity = *maturity;

    if (auto res{ReadFeeRate(args, "-incrementalrelayfee", options.incremental_relay_feerate)}; !res) return res;
    if (auto res{ReadFeeRate(args, "-minrelaytxfee", options.min_relay_feerate)}; !res) return res;
    // Both fee rates must be read before this. The minimum is raised only if the user did not set
    // it: with a default of 1000 and an incremental rate of 5000 it becomes 5000, while an
    // explicit lower minimum is kept.
    if (!args.HasSetting("-minrelaytxfee") && args.HasSetting("-incrementalrelayfee") &&
        options.incremental_relay_feerate > options.min_relay_feerate) {
        options.min_relay_feerate = options.incremental_relay_feerate;
        if (log_adjustments) LogInfo("Increasing minrelaytxfee to %s to match incrementalrelayfee\n", options.min_relay_feerate.ToString());
    }
    if (auto res{ReadFeeRate(args, "-dustrelayfee", options.dust_relay_feerate)}; !res) return res;

    if (args.HasSetting("-dustdynamic")) {
        // An estimator gives the furthest block target it can answer for; without one a fixed
        // bound is used.
        const unsigned int max_target{options.estimator ? options.estimator->HighestTargetTracked(FeeEstimateHorizon::Long)
                                                        : DUST_DYNAMIC_TARGET_BOUND_WITHOUT_ESTIMATOR};
        const auto mode{ParseDustDynamicMode(args.GetString("-dustdynamic", "off"), max_target)};
        if (const auto* error{std::get_if<bilingual_str>(&mode)}) {
            return util::Error{FormatBilingual(_("Invalid mode for dustdynamic: %s"), *error)};
        }
        // Target and multiplier are set together, so "off" also puts the multiplier back to its
        // default.
        std::tie(options.dust_relay_target, options.dust_relay_multiplier) = std::get<DustDynamicMode>(mode);
    }

    auto sigops{ReadBounded<uint32_t>(args, "-maxtxlegacysigops", options.max_tx_legacy_sigops, 0,
                                      std::numeric_limits<uint32_t>::max())};
    if (!sigops) return util::Error{util::ErrorString(sigops)};
    options.max_tx_legacy_sigops = *sigops;

    options.permit_bare_anchor = args.GetBool("-permitbareanchor", options.permit_bare_anchor);
    // From here to the sub-dust penalty the defaults are fixed values, so a field is overwritten
    // even when its option is absent. Those that pass the current field as default keep what the
    // caller put there.
    options.permit_bare_pubkey = args.GetBool("-permitbarepubkey", false);
    options.permit_bare_multisig = args.GetBool("-permitbaremultisig", false);
    options.reject_parasites = args.GetBool("-rejectparasites", true);
    options.reject_tokens = args.GetBool("-rejecttokens", true);
    options.subdust_fee_penalty = args.GetBool("-subdustfeepenalty", true);

    if (args.GetBool("-datacarrier", true)) {
        // Read as an unsigned 32-bit number: -1 and other wrapped values end at the ceiling like any large one.
        uint32_t size{static_cast<uint32_t>(args.GetInt("-datacarriersize", MAX_OP_RETURN_RELAY))};
        if (size > MAX_OP_RETURN_RELAY) {
            if (log_adjustments) LogWarning("Limiting datacarriersize to %s", MAX_OP_RETURN_RELAY);
            size = MAX_OP_RETURN_RELAY;
        }
        options.max_datacarrier_bytes = size;
    } else {
        // An empty optional is not the same as a limit of 0, which -datacarriersize=0 produces.
        options.max_datacarrier_bytes = std::nullopt;
    }
    options.datacarrier_fullcount = args.GetBool("-datacarrierfullcount", true);
    options.accept_nonstd_datacarrier = args.GetBool("-acceptnonstddatacarrier", false);
    options.permit_bare_datacarrier = args.GetBool("-permitbaredatacarrier", options.permit_bare_datacarrier);
    // The option and the field have opposite senses, hence the negation.
    options.require_standard = !args.GetBool("-acceptnonstdtxn", false);
    options.accept_unknown_witness = args.GetBool("-acceptunknownwitness", options.accept_unknown_witness);

    ApplyReplacementPolicy(args, options);
    ApplyTrucPolicy(args, options);
    // Takes the merged setting itself, because the parser reads it both as a bool and as text.
    if (args.HasSetting("-permitephemeral")) ParsePermitEphemeral(args.MergedSetting("-permitephemeral"), options);
    options.persist_v1_dat = args.GetBool("-persistmempoolv1", options.persist_v1_dat);

    options.limits.ancestor_count = args.GetInt("-limitancestorcount", options.limits.ancestor_count);
    options.limits.descendant_count = args.GetInt("-limitdescendantcount", options.limits.descendant_count);
    auto ancestor_size{ReadScaled(args, "-limitancestorsize", 1000)};
    if (!ancestor_size) return util::Error{util::ErrorString(ancestor_size)};
    // Given in thousands of virtual bytes: 101 is stored as 101000. The descendant size below
    // works the same way.
    if (*ancestor_size) options.limits.ancestor_size_vbytes = **ancestor_size;
    auto descendant_size{ReadScaled(args, "-limitdescendantsize", 1000)};
    if (!descendant_size) return util::Error{util::ErrorString(descendant_size)};
    if (*descendant_size) options.limits.descendant_size_vbytes = **descendant_size;
    return {};
}
