// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <cli_getinfo.h>

#include <cli_call.h>
#include <common/args.h>
#include <consensus/amount.h>
#include <rpc/request.h>
#include <tinyformat.h>
#include <util/strencodings.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

/** The currency unit shown in the fee-rate lines. */
constexpr const char* GETINFO_CURRENCY_UNIT{"COIN"};

/** A value as the dashboard shows it: a string without quotes, a number as the server wrote it,
 *  nothing for null. */
const std::string& GetinfoText(const UniValue& v)
{
    // The returned reference points into v itself, so it lives only as long as that value does;
    // callers here keep the parsed reply or merged result alive while they use it.
    return v.getValStr();
}

/** The warnings text: a string as it is; an array (the server's default form) as its entries, one
 *  per line, as the string form would hold them. */
std::string GetinfoWarningsText(const UniValue& warnings)
{
    // The server may send warnings as one string or as an array. Null also takes this path and
    // gives empty text, which the dashboard later shows as "(none)".
    if (!warnings.isArray()) return GetinfoText(warnings);
    std::string text;
    for (const UniValue& w : warnings.get_values()) {
        if (!text.empty()) text += "\n";
        text += GetinfoText(w);
    }
    return text;
}

/** "Verification progress" bar: dark shades for the part done, light for the rest, then a space;
 *  nothing once the node is nearly synchronised. */
std::string GetinfoProgressBar(double progress)
{
    // From 0.99 upwards there is no bar and no trailing space, so the percentage follows its label
    // directly.
    if (progress >= 0.99) return {};
    std::string bar;
    // A value outside 0 to 1 draws no shades and leaves just the trailing space, which also bounds
    // both loops below to about twenty steps.
    if (progress >= 0 && progress <= 1) {
        constexpr double step{0.05};
        // Each loop rounds a partial step up. A progress of 0.42 gives 8.4 steps and so 9 dark
        // shades, then 0.58 gives 11.6 steps and 12 light ones: 21 characters, where 0.5 gives 10
        // and 10.
        for (int i = 0; i < progress / step; ++i) bar += "\u2592";
        for (int i = 0; i < (1 - progress) / step; ++i) bar += "\u2591";
    }
    bar += ' ';
    return bar;
}

/** Each proxy once, in order of first use, with the networks that use it. */
std::string GetinfoProxies(const UniValue& networks)
{
    // A vector of pairs rather than a map, because the output keeps the order in which the server
    // first mentions each proxy. The linear search is enough for a handful of networks.
    std::vector<std::pair<std::string, std::vector<std::string>>> proxies;
    if (!networks.isObject()) networks.get_array(); // anything else raises the type error
    for (const UniValue& network : networks.get_values()) {
        const std::string& proxy = GetinfoText(network["proxy"]);
        // Networks reached without a proxy have an empty string here and are not listed at all.
        if (proxy.empty()) continue;
        auto it = proxies.begin();
        while (it != proxies.end() && it->first != proxy) ++it;
        // The insertion returns an iterator to the new entry, so the line below works alike for a
        // proxy just added and for one found. With ipv4 and ipv6 on proxy A and onion on B the
        // text becomes "A (ipv4, ipv6), B (onion)".
        if (it == proxies.end()) it = proxies.insert(proxies.end(), {proxy, {}});
        it->second.push_back(GetinfoText(network["name"]));
    }
    if (proxies.empty()) return "n/a";
    std::string text;
    for (const auto& [proxy, names] : proxies) {
        if (!text.empty()) text += ", ";
        std::string joined;
        for (const std::string& name : names) {
            if (!joined.empty()) joined += ", ";
            joined += name;
        }
        text += strprintf("%s (%s)", proxy, joined);
    }
    return text;
}

/** A wallet name as shown: the empty name as two double quotes, so it stays visible. */
std::string GetinfoWalletName(const std::string& name)
{
    return name.empty() ? "\"\"" : name;
}

} // namespace

// The method name is unused, since the four calls are fixed. Each request carries its ID_ constant
// as id, and HandleReply finds the answers by the same constants, so a new call needs its own
// constant as well as a line here.
UniValue GetinfoRequestHandler::BuildRequest(const std::string&, const std::vector<std::string>& args)
{
    if (!args.empty()) throw std::runtime_error("-getinfo takes no arguments");
    UniValue batch{UniValue::VARR};
    batch.push_back(MakeJsonRpcRequest("getnetworkinfo", NullUniValue, UniValue{ID_NETWORKINFO}));
    batch.push_back(MakeJsonRpcRequest("getblockchaininfo", NullUniValue, UniValue{ID_BLOCKCHAININFO}));
    batch.push_back(MakeJsonRpcRequest("getwalletinfo", NullUniValue, UniValue{ID_WALLETINFO}));
    batch.push_back(MakeJsonRpcRequest("getbalances", NullUniValue, UniValue{ID_BALANCES}));
    return batch;
}

UniValue GetinfoRequestHandler::HandleReply(const UniValue& reply)
{
    // Batch members may arrive in any order; after this call the position in the vector is the
    // request id, which is what slot relies on.
    const std::vector<UniValue> ordered = OrderBatchReply(reply);
    // A server that answers fewer members than were sent leaves the rest null; never read past the end.
    const auto slot = [&ordered](int id) -> const UniValue& {
        return static_cast<size_t>(id) < ordered.size() ? ordered[id] : NullUniValue;
    };
    // The whole member is returned, not just its error, so the caller sees an ordinary failed
    // reply. When both calls failed, the getnetworkinfo error is the one reported.
    if (!slot(ID_NETWORKINFO)["error"].isNull()) return slot(ID_NETWORKINFO);
    if (!slot(ID_BLOCKCHAININFO)["error"].isNull()) return slot(ID_BLOCKCHAININFO);

    const UniValue& network = slot(ID_NETWORKINFO)["result"];
    const UniValue& chain = slot(ID_BLOCKCHAININFO)["result"];
    // A failed or absent wallet call leaves null here, and reading a member of a null value yields
    // null again rather than throwing.
    const UniValue& wallet = slot(ID_WALLETINFO)["result"];
    const UniValue& balances = slot(ID_BALANCES)["result"];

    UniValue result{UniValue::VOBJ};
    result.pushKV("version", network["version"]);
    result.pushKV("blocks", chain["blocks"]);
    result.pushKV("headers", chain["headers"]);
    result.pushKV("verificationprogress", chain["verificationprogress"]);
    result.pushKV("timeoffset", network["timeoffset"]);

    UniValue connections{UniValue::VOBJ};
    connections.pushKV("in", network["connections_in"]);
    connections.pushKV("out", network["connections_out"]);
    connections.pushKV("total", network["connections"]);
    result.pushKV("connections", std::move(connections));

    result.pushKV("networks", network["networks"]);
    result.pushKV("difficulty", chain["difficulty"]);
    result.pushKV("chain", chain["chain"]);
    // "has_wallet" is pushed only in this branch, so FormatGetinfoDashboard tests for its presence
    // and not for its value.
    if (!wallet.isNull()) {
        result.pushKV("has_wallet", true);
        result.pushKV("keypoolsize", wallet["keypoolsize"]);
        result.pushKV("walletname", wallet["walletname"]);
        // Left out when the server sends no such member, so that the dashboard prints no "Unlocked
        // until" line for it.
        if (!wallet["unlocked_until"].isNull()) result.pushKV("unlocked_until", wallet["unlocked_until"]);
        result.pushKV("paytxfee", wallet["paytxfee"]);
    }
    // Tested apart from the wallet block, because getbalances can fail while getwalletinfo
    // succeeds.
    if (!balances.isNull()) result.pushKV("balance", balances["mine"]["trusted"]);
    result.pushKV("relayfee", network["relayfee"]);
    result.pushKV("warnings", network["warnings"]);
    return MakeJsonRpcReply(std::move(result), UniValue{}, UniValue{1}, JsonRpcVersion::V2_0);
}

// Runs its own calls after the batch: one listwallets, then one getbalances per wallet, each
// addressed by wallet name. The result is written only after the loop, so an exception on a bad
// amount leaves it unchanged.
void FetchWalletBalances(UniValue& result)
{
    DefaultRequestHandler rh;
    const UniValue listwallets = CallRPC(&rh, "listwallets", {}, std::nullopt);
    if (!listwallets["error"].isNull()) return;
    const UniValue& wallets = listwallets["result"];
    // With one wallet the batch's own getbalances already names its balance.
    if (wallets.size() < 2) return;

    UniValue balances{UniValue::VOBJ};
    uint64_t total{0};
    for (const UniValue& wallet : wallets.get_values()) {
        const std::string& name = wallet.get_str();
        const UniValue reply = CallRPC(&rh, "getbalances", {}, name);
        // A skipped wallet is missing from the total too, so "total_balance" is the sum of the
        // wallets listed in "balances" and not necessarily of all loaded ones.
        if (!reply["error"].isNull()) continue;
        const UniValue& balance = reply["result"]["mine"]["trusted"];
        int64_t amount{0};
        // The amount is parsed from its decimal text into whole units of the eighth decimal, which
        // avoids floating-point rounding in the sum: "1.5" becomes 150000000.
        if (!ParseDecimalFixedPoint(GetinfoText(balance), 8, &amount)) throw std::runtime_error("Invalid amount");
        // Read unsigned, so a negative amount is out of range too.
        const auto units = static_cast<uint64_t>(amount);
        if (units > static_cast<uint64_t>(MAX_MONEY)) throw std::runtime_error("Amount out of range");
        // Thousands of full wallets could overflow the sum; no real sum comes near.
        if (total > std::numeric_limits<uint64_t>::max() - units) throw std::runtime_error("Amount out of range");
        total += units;
        // The server's own value is stored rather than the parsed integer, so the listing shows
        // the digits as they were sent.
        balances.pushKV(name, balance);
    }
    result.pushKV("balances", std::move(balances));
    const auto coin = static_cast<uint64_t>(COIN);
    // Quotient and remainder rebuild the decimal text without a double. With a COIN of 100000000,
    // a total of 150000000 prints as "1.50000000"; the zero padding keeps a remainder of 5 from
    // reading as ".5".
    result.pushKV("total_balance", UniValue{UniValue::VNUM, strprintf("%d.%08d", total / coin, total % coin)});
}

std::string FormatGetinfoDashboard(const UniValue& result)
{
    // The terminal test sets the default, which stands when -color is absent or "auto"; "always"
    // and "never" override it.
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    bool colour{terminal};
    if (g_args_manager.HasSetting("-color")) {
        const std::string setting = g_args_manager.GetString("-color", "auto");
        if (setting == "always") {
            colour = true;
        } else if (setting == "never") {
            colour = false;
        } else if (setting != "auto") {
            throw std::runtime_error("Invalid value for -color option. Valid values: always, auto, never.");
        }
    }
    // Without colour these are empty strings, so the format calls below need no second variant.
    // Each coloured label must be closed with reset, or the colour would run on into later lines.
    const char* const reset{colour ? "\x1b[0m" : ""};
    const char* const green{colour ? "\x1b[32m" : ""};
    const char* const blue{colour ? "\x1b[34m" : ""};
    const char* const yellow{colour ? "\x1b[33m" : ""};
    const char* const magenta{colour ? "\x1b[35m" : ""};
    const char* const cyan{colour ? "\x1b[36m" : ""};

    // get_real throws when the member is missing or not a number, so a merged result without
    // "verificationprogress" produces no dashboard at all.
    const double progress = result["verificationprogress"].get_real();
    const UniValue& connections = result["connections"];

    std::string text;
    text += strprintf("%sChain: %s%s\n", blue, GetinfoText(result["chain"]), reset);
    text += strprintf("Blocks: %s\n", GetinfoText(result["blocks"]));
    text += strprintf("Headers: %s\n", GetinfoText(result["headers"]));
    // The bar brings its own trailing space. A progress of 0.5 prints as "50.0000%" after ten dark
    // and ten light shades.
    text += strprintf("Verification progress: %s%.4f%%\n", GetinfoProgressBar(progress), progress * 100);
    text += strprintf("Difficulty: %s\n\n", GetinfoText(result["difficulty"]));
    text += strprintf("%sNetwork: in %s, out %s, total %s%s\n", green, GetinfoText(connections["in"]),
                      GetinfoText(connections["out"]), GetinfoText(connections["total"]), reset);
    text += strprintf("Version: %s\n", GetinfoText(result["version"]));
    text += strprintf("Time offset (s): %s\n", GetinfoText(result["timeoffset"]));
    text += strprintf("Proxies: %s\n", GetinfoProxies(result["networks"]));
    text += strprintf("Min tx relay fee rate (%s/kvB): %s\n\n", GETINFO_CURRENCY_UNIT, GetinfoText(result["relayfee"]));

    if (!result["has_wallet"].isNull()) {
        text += strprintf("%sWallet: %s%s\n", magenta, GetinfoWalletName(GetinfoText(result["walletname"])), reset);
        text += strprintf("Keypool size: %s\n", GetinfoText(result["keypoolsize"]));
        if (!result["unlocked_until"].isNull()) {
            text += strprintf("Unlocked until: %s\n", GetinfoText(result["unlocked_until"]));
        }
        text += strprintf("Transaction fee rate (-paytxfee) (%s/kvB): %s\n\n", GETINFO_CURRENCY_UNIT,
                          GetinfoText(result["paytxfee"]));
    }
    // The single balance and the "balances" table below are tested independently, as they come
    // from different steps: HandleReply and FetchWalletBalances.
    if (!result["balance"].isNull()) {
        text += strprintf("%sBalance:%s %s\n\n", cyan, reset, GetinfoText(result["balance"]));
    }
    const UniValue& balances = result["balances"];
    if (!balances.isNull()) {
        // Balances are right-aligned to the longest one, but to no fewer than 10 characters. As
        // the width is the maximum over the same values, the subtraction in the padding cannot
        // wrap below zero.
        size_t width{10};
        for (const UniValue& balance : balances.get_values()) width = std::max(width, GetinfoText(balance).size());
        text += strprintf("%sBalances%s\n", cyan, reset);
        // Keys and values of an object are parallel vectors in insertion order, so one index pairs
        // each name with its balance.
        const std::vector<std::string>& names = balances.get_keys();
        const std::vector<UniValue>& values = balances.get_values();
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string& balance = GetinfoText(values[i]);
            text += std::string(width - balance.size(), ' ') + balance + " " + GetinfoWalletName(names[i]) + "\n";
        }
        text += "\n";
        text += strprintf("%sTotal balance:%s %s\n\n", cyan, reset, GetinfoText(result["total_balance"]));
    }
    const std::string warnings = GetinfoWarningsText(result["warnings"]);
    text += strprintf("%sWarnings:%s %s", yellow, reset, warnings.empty() ? "(none)" : warnings);
    return text;
}
