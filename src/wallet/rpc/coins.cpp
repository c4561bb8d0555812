// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/rpc/coins.h>

#include <addresstype.h>
#include <crypto/ripemd160.h>
#include <key_io.h>
#include <outputtype.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <sync.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>
#include <wallet/receive.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/spend.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

// Answers wallet RPC commands about coins: amounts received, balances, the list of unspent outputs
// and the set of locked ones. Each command pairs its help text and argument table with a handler
// that finds the wallet for the request, takes cs_wallet and turns wallet figures into JSON.
// Handlers whose answer depends on the chain first wait for the wallet to catch up, before they
// take the lock. The two received-amount commands share one handler that ends in this function,
// while listunspent builds its entries through the script helpers. Only lockunspent changes wallet
// state; the others hold a const wallet.
CAmount GetReceivedTotal(const CWallet& wallet, const UniValue& params, bool by_label)
{
    // Both modes fill this one list, by label with every matching address and by address with a
    // single entry, so that the ownership test and the summing below need no second version.
    std::vector<CTxDestination> candidates;
    if (by_label) {
        const std::string label{ParseLabel(params[0])};
        candidates = wallet.ListAddrBookAddresses(CWallet::AddrBookFilter{label, /*ignore_change=*/true});
        // A label without addresses gets its own message here. Without this check it would fall
        // through to the empty script set and be reported as an unknown address.
        if (candidates.empty()) throw MakeJsonRpcError(RPC_WALLET_ERROR, "Label not found in wallet");
    } else {
        const CTxDestination dest{DecodeAddress(params[0].get_str())};
        // Only the form of the address is judged here. A well-formed address that belongs to
        // someone else passes and is refused further down, once no script of the wallet's own is
        // left.
        if (!IsValidDestination(dest)) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Veldrin address");
        candidates.push_back(dest);
    }

    // Two addresses of one label may pay to the same script; the set counts its outputs once.
    std::set<CScript> scripts;
    for (const CTxDestination& dest : candidates) {
        CScript script{ScriptForDestination(dest)};
        // Any answer other than ISMINE_NO counts as the wallet's own. A label may also name
        // foreign addresses; those are dropped quietly as long as at least one address of the
        // wallet remains.
        if (wallet.IsMine(script) != ISMINE_NO) scripts.insert(std::move(script));
    }
    if (scripts.empty()) throw MakeJsonRpcError(RPC_WALLET_ERROR, "Address not found in wallet");

    // The position is the same for both commands because their argument tables differ only in the
    // first entry. A missing value means 1, so unconfirmed transactions count only when the caller
    // passes 0 or less.
    const int min_depth{params[1].isNull() ? 1 : params[1].getInt<int>()};
    const bool include_immature_coinbase{params[2].isNull() ? false : params[2].get_bool()};

    CAmount amount{0};
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        // Depth belongs to the whole transaction, so it is looked up once and not for each output.
        // With minconf 6, a transaction at depth 5 is skipped and one at depth 6 is counted.
        const int depth{wallet.GetTxDepthInMainChain(wtx)};
        if (depth < min_depth) continue;
        // A coinbase outside the chain will never be worth anything, whatever minconf allows.
        if (wtx.IsCoinBase() && depth < 1) continue;
        // Coinbase outputs that are in the chain but not yet mature are left out unless the caller
        // asked for them. Meeting minconf is not enough: a coinbase at depth 6 passes the depth
        // test above and can still be dropped here.
        if (wallet.IsTxImmatureCoinBase(wtx) && !include_immature_coinbase) continue;
        for (const CTxOut& txout : wtx.m_tx->vout) {
            // Nothing here looks at whether an output was spent later, so this is a total of
            // receipts and not a balance. If an address got 2 and 3 coins and the 3 were spent
            // since, the result is still 5. A transaction that pays the same script in two outputs
            // adds both.
            if (scripts.contains(txout.scriptPubKey)) amount += txout.nValue;
        }
    }
    return amount;
}

namespace {

//! The arguments shared by the two received-amount commands, after their first one.
std::vector<RPCArg> ReceivedCommandTailArgs()
{
    // GetReceivedTotal reads these two by position, as params[1] and params[2]. Changing their
    // order, or putting more than one argument in front of them, would make it read the wrong
    // values. The defaults shown here are repeated there by hand and have to agree.
    return {
        {"minconf", RPCArg::Type::NUM, RPCArg::Default{1}, "Only include transactions confirmed at least this many times."},
        {"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false}, "Include immature coinbase transactions."},
    };
}

/** The handler of both received-amount commands. */
UniValue ReceivedCommandReply(const JSONRPCRequest& request, bool by_label)
{
    // The shared pointer keeps the wallet object alive until the reply is built, even if the
    // wallet is unloaded meanwhile.
    const std::shared_ptr<const CWallet> wallet{GetWalletForJSONRPCRequest(request)};
    // The wait comes before the lock on purpose. The wallet needs cs_wallet to take in pending
    // blocks, so waiting for that while holding it could block for good.
    wallet->BlockUntilSyncedToCurrentChain();
    LOCK(wallet->cs_wallet);
    // GetReceivedTotal takes no lock itself. It walks mapWallet, so cs_wallet has to be held for
    // the whole call.
    return AmountToJson(GetReceivedTotal(*wallet, request.params, by_label));
}

/** The script id under which a provider keeps the witness script of a version-0 script-hash program. */
CScriptID CoinsWitnessScriptId(const WitnessV0ScriptHash& program)
{
    // A version-0 script-hash program is the SHA256 of the witness script, and a script id is the
    // RIPEMD160 of the SHA256 of a script. Hashing the 32-byte program once more with RIPEMD160
    // therefore gives the 20-byte id of the witness script, without having the script itself.
    uint160 id;
    CRIPEMD160().Write(program.begin(), program.size()).Finalize(id.begin());
    return CScriptID{id};
}

/** Writes "witnessScript" when the provider knows the script behind program. */
void PushCoinWitnessScript(const SigningProvider& provider, const WitnessV0ScriptHash& program, UniValue& entry)
{
    CScript witness_script;
    // When the provider lacks the script the key is simply left out. The reply documents it as
    // optional, so an unknown script is no error.
    if (provider.GetCScript(CoinsWitnessScriptId(program), witness_script)) {
        entry.pushKVEnd("witnessScript", HexStr(witness_script));
    }
}

/** Writes "redeemScript" and "witnessScript" where the wallet knows them for the output script. */
void PushCoinScripts(const CWallet& wallet, const CScript& script, const CTxDestination& address, UniValue& entry)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    // A null provider means that the wallet knows nothing about solving this script, so neither
    // key can be written.
    const std::unique_ptr<SigningProvider> provider{wallet.GetSolvingProvider(script)};
    if (!provider) return;
    // Two shapes carry a script behind a hash. Pay-to-script-hash gives a redeem script, and a
    // witness script as well if the redeem script is itself a witness script-hash program. Native
    // pay-to-witness-script-hash gives the witness script only. Any other output script leaves the
    // entry unchanged.
    if (script.IsPayToScriptHash()) {
        const ScriptHash* hash{std::get_if<ScriptHash>(&address)};
        CScript redeem_script;
        // The redeem script is needed both for its own key and to see what is nested inside it. If
        // it can't be found the function stops here, having written nothing.
        if (!hash || !provider->GetCScript(ScriptIdOfScriptHash(*hash), redeem_script)) return;
        entry.pushKVEnd("redeemScript", HexStr(redeem_script));
        // In the nested case the output script holds only the hash of the redeem script, and the
        // redeem script holds the witness program. The program must therefore be extracted from
        // the redeem script, since address names just the outer hash.
        if (redeem_script.IsPayToWitnessScriptHash()) {
            CTxDestination witness_dest;
            const bool extracted{ExtractDestination(redeem_script, witness_dest)};
            // The line above has already established the form of the redeem script, so extraction
            // should succeed. If it ever did not, this raises an error for the one request and
            // does not abort the node.
            CHECK_NONFATAL(extracted);
            const WitnessV0ScriptHash* program{std::get_if<WitnessV0ScriptHash>(&witness_dest)};
            if (program) PushCoinWitnessScript(*provider, *program, entry);
        }
    } else if (script.IsPayToWitnessScriptHash()) {
        // Here the address itself carries the witness program, so no further extraction is needed.
        // The get_if guards against an address of another kind, in which case nothing is written.
        if (const WitnessV0ScriptHash* program{std::get_if<WitnessV0ScriptHash>(&address)}) {
            PushCoinWitnessScript(*provider, *program, entry);
        }
    }
}

/** The options of listunspent applied to the coin filter; -3 for a wrong kind, an unknown key or a
 *  bad amount. */
void ApplyListUnspentOptions(const UniValue& options, CoinListFilter& filter)
{
    // The amounts are listed without a fixed kind because AmountFromJson does its own checking of
    // what it is given. Count and flag are pinned to number and boolean. With allow_null a key may
    // be absent, and with strict a key outside this list is refused, so a misspelled option can't
    // be ignored unnoticed.
    CheckJsonObjectTypes(options,
                         {
                             {"minimumAmount", UniValueType()},
                             {"maximumAmount", UniValueType()},
                             {"minimumSumAmount", UniValueType()},
                             {"maximumCount", UniValueType(UniValue::VNUM)},
                             {"include_immature_coinbase", UniValueType(UniValue::VBOOL)},
                         },
                         /*allow_null=*/true, /*strict=*/true);
    // Every option is copied only when present, so an absent one leaves the value that the caller
    // of this function had already put in the filter.
    if (options.exists("minimumAmount")) filter.min_amount = AmountFromJson(options["minimumAmount"]);
    if (options.exists("maximumAmount")) filter.max_amount = AmountFromJson(options["maximumAmount"]);
    if (options.exists("minimumSumAmount")) filter.min_sum_amount = AmountFromJson(options["minimumSumAmount"]);
    // A negative count wraps to a count no wallet reaches.
    if (options.exists("maximumCount")) filter.max_count = static_cast<uint64_t>(options["maximumCount"].getInt<int64_t>());
    if (options.exists("include_immature_coinbase")) filter.include_immature_coinbase = options["include_immature_coinbase"].get_bool();
}

/** The destinations of the "addresses" argument; -5 for one that does not decode, -8 for one given twice. */
std::set<CTxDestination> ParseListUnspentAddresses(const UniValue& addresses)
{
    std::set<CTxDestination> destinations;
    // An empty set stands for "no address filter" and not for "match nothing". An omitted argument
    // and an explicit empty array therefore both list the coins of all addresses.
    if (addresses.isNull()) return destinations;
    for (const UniValue& input : addresses.get_array().get_values()) {
        const std::string& text{input.get_str()};
        const CTxDestination dest{DecodeAddress(text)};
        // The offending text goes into the message, so a caller who passes many addresses can tell
        // which one failed. The first bad one ends the call.
        if (!IsValidDestination(dest)) {
            throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Veldrin address: " + text);
        }
        // The second member of the result of insert is false when the value was already in the
        // set. Decoded destinations are compared, not texts, so two different spellings of one
        // address also count as a duplicate.
        if (!destinations.insert(dest).second) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, duplicated address: " + text);
        }
    }
    return destinations;
}

/** One listunspent entry, in the order the reply has it. */
UniValue ListUnspentEntry(const CWallet& wallet, const COutput& out, bool has_address, const CTxDestination& address,
                          bool avoid_reuse) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    const CScript& script{out.txout.scriptPubKey};
    UniValue entry{UniValue::VOBJ};
    // Eighteen is the size of the fullest entry, with every optional key present. The keys are
    // appended with pushKVEnd, which does not look for an existing key of the same name, so each
    // key must be written at most once per entry. Adding a key means raising this number too, or
    // the object may have to grow while it is filled.
    entry.reserve(18);
    entry.pushKVEnd("txid", out.outpoint.hash.GetHex());
    entry.pushKVEnd("vout", static_cast<int>(out.outpoint.n));
    // Some output scripts have no address form. For these address holds nothing usable, so the
    // address, the label and the scripts behind it are all skipped, while the raw scriptPubKey
    // below is still reported.
    if (has_address) {
        entry.pushKVEnd("address", EncodeAddress(address));
        // An address without an address book entry gets no "label" key at all. An address that has
        // an entry but no label set gets an empty string, so callers can tell the two cases apart.
        if (const CAddressBookData* book{wallet.FindAddressBookEntry(address)}) {
            entry.pushKVEnd("label", book->label.value_or(""));
        }
        PushCoinScripts(wallet, script, address, entry);
    }
    entry.pushKVEnd("scriptPubKey", HexStr(script));
    entry.pushKVEnd("amount", AmountToJson(out.txout.nValue));
    entry.pushKVEnd("confirmations", out.depth);
    // Mempool ancestry has a meaning only for an unconfirmed transaction, so the lookup is skipped
    // for every other depth.
    if (out.depth == 0) {
        size_t ancestor_count{0};
        size_t descendant_count{0};
        size_t ancestor_size{0};
        CAmount ancestor_fees{0};
        wallet.chain().getTransactionAncestry(out.outpoint.hash, ancestor_count, descendant_count, &ancestor_size, &ancestor_fees);
        // The counters start at zero and the count includes the transaction itself, so a
        // transaction in the mempool gives at least 1. Zero then means that the mempool does not
        // hold it, and the three keys are left out instead of being reported as zeros.
        if (ancestor_count) {
            entry.pushKVEnd("ancestorcount", uint64_t{ancestor_count});
            entry.pushKVEnd("ancestorsize", uint64_t{ancestor_size});
            // Unlike "amount", this figure is not passed through AmountToJson. It goes out as a
            // whole number of the smallest currency unit, which is what the help text promises for
            // this key.
            entry.pushKVEnd("ancestorfees", static_cast<uint64_t>(ancestor_fees));
        }
    }
    entry.pushKVEnd("spendable", out.spendable);
    entry.pushKVEnd("solvable", out.solvable);
    // A descriptor is inferred only for outputs that were marked solvable when the coin was
    // listed. The provider is fetched afresh here, and if none is returned the key is omitted,
    // just as for an unsolvable output.
    if (out.solvable) {
        if (const std::unique_ptr<SigningProvider> provider{wallet.GetSolvingProvider(script)}) {
            entry.pushKVEnd("desc", InferDescriptorForScript(script, *provider)->ToString());
        }
    }
    PushParentDescriptors(wallet, script, entry);
    // The key is present only on wallets with the address-reuse flag, and there for both true and
    // false. On other wallets its absence means that the question was not asked.
    if (avoid_reuse) entry.pushKVEnd("reused", wallet.IsScriptDestinationUsed(script));
    entry.pushKVEnd("safe", out.safe);
    return entry;
}

//! The "amount" result shared by the commands that reply one figure.
RPCResult CoinsAmountResult(const std::string& what)
{
    // The caller supplies the end of the sentence, such as "at this address", so that the wording
    // and the result type are the same in all commands that use it.
    return RPCResult{RPCResult::Type::AMOUNT, "amount", "The total amount in " + CURRENCY_UNIT + " received " + what + "."};
}

//! One balance group of getbalances; with_used adds the avoid-reuse figure.
std::vector<RPCResult> BalanceGroupResults(bool with_used)
{
    // These names must match the keys that the getbalances handler writes, since this table is the
    // documented shape of its reply.
    std::vector<RPCResult> results{
        {RPCResult::Type::AMOUNT, "trusted", "trusted balance (outputs created by the wallet or confirmed outputs)"},
        {RPCResult::Type::AMOUNT, "untrusted_pending", "untrusted pending balance (outputs created by others that are in the mempool)"},
        {RPCResult::Type::AMOUNT, "immature", "balance from immature coinbase outputs"},
    };
    // Only the "mine" group asks for this figure. It is marked optional because the handler writes
    // it just for wallets that have the reuse flag set.
    if (with_used) {
        results.push_back({RPCResult::Type::AMOUNT, "used", /*optional=*/true,
                           "(only present if avoid_reuse is set) balance from coins sent to addresses that were previously "
                           "spent from (potentially privacy violating)"});
    }
    return results;
}

} // namespace

// Works in two modes chosen by the first argument. Without it the result is the trusted balance,
// optionally leaving out reused addresses; with "*" it is a figure computed for a minimum depth.
// Options that make sense in only one mode are refused in the other, not ignored.
RPCHelpMan getbalance()
{
    return RPCHelpMan{
        "getbalance",
        "\nReturns the total available balance.\n"
        "The available balance is what the wallet considers currently spendable, and is\n"
        "thus affected by options which limit spendability such as -spendzeroconfchange.\n",
        {
            {"dummy|account", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT,
             "Set to null to only account for trusted transactions, or \"*\" to account for all transactions."},
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{1},
             "Only include incoming transactions confirmed at least this many times. (Requires dummy=\"*\")"},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::DefaultText{"true for watch-only wallets, otherwise false"},
             "Also include balance in watch-only addresses (see 'importaddress')"},
            {"avoid_reuse", RPCArg::Type::BOOL, RPCArg::Default{true},
             "(only available if avoid_reuse wallet flag is set) Do not include balance in dirty outputs; addresses are "
             "considered dirty if they have previously been used in a transaction."},
        },
        {CoinsAmountResult("for this wallet")},
        "\nThe total amount in the wallet with 0 or more confirmations\n" + CliHelpExample("getbalance", "") +
            "\nThe total amount in the wallet with at least 6 confirmations\n" + CliHelpExample("getbalance", "\"*\" 6") +
            "\nAs a JSON-RPC call\n" + RpcHelpExample("getbalance", "\"*\", 6"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            wallet->BlockUntilSyncedToCurrentChain();
            LOCK(wallet->cs_wallet);

            // The pointer is null when the argument was left out, which is different from an empty
            // string. An empty string is not "*", so it is refused below like any other text.
            const std::string* dummy{self.MaybeArg<const std::string*>(0)};
            if (dummy && *dummy != "*") {
                throw MakeJsonRpcError(RPC_METHOD_DEPRECATED, "dummy first argument must be excluded or set to \"*\".");
            }
            // In "*" mode ArgValue supplies the documented default of 1 when minconf is missing.
            // In the other mode the value is not used, and a minconf given there is refused
            // further down.
            const int min_depth{dummy ? self.ArgValue<int>(1) : 0};
            const bool include_watchonly{ParseIncludeWatchonly(request.params[2], *wallet)};
            const bool avoid_reuse{GetAvoidReuseFlag(*wallet, request.params[3])};

            if (dummy) {
                // The depth-based figure has no way to leave out reused addresses, as
                // GetBalanceWithMinDepth takes only a filter and a depth. Refusing the combination
                // keeps the caller from mistaking the full figure for the reduced one.
                if (avoid_reuse) {
                    throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                                           "getbalance avoid_reuse flag is not supported if dummy is set to \"*\"");
                }
                const isminefilter filter = include_watchonly ? ISMINE_ALL : ISMINE_SPENDABLE;
                return AmountToJson(GetBalanceWithMinDepth(*wallet, filter, min_depth));
            }
            // The raw parameter is tested here because ArgValue would return the default and hide
            // whether the caller gave a value. A call with null and 6 fails, while one with "*"
            // and 6 gives the balance at six confirmations.
            if (!request.params[1].isNull()) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                                       "getbalance minconf option is only currently supported if dummy is set to \"*\"");
            }
            const WalletBalances balances{GetBalance(*wallet, /*min_depth=*/0, avoid_reuse)};
            // Only trusted amounts are added up; pending and immature coins are not part of this
            // result and are reported by getbalances. With 4 trusted coins of its own and 1
            // trusted watch-only coin, the reply is 5 with include_watchonly and 4 without it.
            return AmountToJson(balances.mine_trusted + (include_watchonly ? balances.watch_trusted : 0));
        }};
}

// Kept as a shortcut to one field of getbalances. Both commands call GetBalance with the same
// default arguments, so the figures agree for the same wallet state.
RPCHelpMan getunconfirmedbalance()
{
    return RPCHelpMan{
        "getunconfirmedbalance",
        "DEPRECATED\nIdentical to getbalances().mine.untrusted_pending\n",
        {},
        {RPCResult{RPCResult::Type::NUM, "", "The balance"}},
        "",
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            wallet->BlockUntilSyncedToCurrentChain();
            LOCK(wallet->cs_wallet);
            return AmountToJson(GetBalance(*wallet).mine_pending);
        }};
}

// Reports the groups that getbalance folds into one number. The lock is held from the first figure
// to the last-processed block, so all parts of the reply describe the same wallet state.
RPCHelpMan getbalances()
{
    return RPCHelpMan{
        "getbalances",
        "Returns an object with all balances in " + CURRENCY_UNIT + ".\n",
        {},
        {RPCResult{RPCResult::Type::OBJ, "", "",
                   {
                       {RPCResult::Type::OBJ, "mine", "balances from outputs that the wallet can sign", BalanceGroupResults(true)},
                       {RPCResult::Type::OBJ, "watchonly", /*optional=*/true,
                        "watchonly balances (not present if wallet does not watch anything)", BalanceGroupResults(false)},
                       LAST_PROCESSED_BLOCK_RESULT,
                   }}},
        CliHelpExample("getbalances", "") + RpcHelpExample("getbalances", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            wallet->BlockUntilSyncedToCurrentChain();
            LOCK(wallet->cs_wallet);

            // Called with its defaults, which on a wallet with the reuse flag leave out coins at
            // addresses already spent from. The separate "used" figure below makes up the
            // difference.
            const WalletBalances balances{GetBalance(*wallet)};
            UniValue mine{UniValue::VOBJ};
            mine.pushKV("trusted", AmountToJson(balances.mine_trusted));
            mine.pushKV("untrusted_pending", AmountToJson(balances.mine_pending));
            mine.pushKV("immature", AmountToJson(balances.mine_immature));
            if (wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_ADDRESS_REUSE)) {
                // What the reuse-avoiding figures leave out: coins at addresses already spent from.
                const WalletBalances full{GetBalance(*wallet, /*min_depth=*/0, /*avoid_reuse=*/false)};
                // The total of trusted and pending with reuse allowed, less the same total with
                // reuse avoided. With 5 trusted and 2 pending in full, against 3 and 1 in the
                // reduced figures, the result is 5 + 2 - 3 - 1 = 3. Both calls run under one lock,
                // so no transaction can slip in between them and distort the difference. Immature
                // coins are not part of it.
                mine.pushKV("used", AmountToJson(full.mine_trusted + full.mine_pending - balances.mine_trusted -
                                                 balances.mine_pending));
            }
            UniValue reply{UniValue::VOBJ};
            reply.pushKV("mine", std::move(mine));
            const LegacyScriptPubKeyMan* legacy{wallet->GetLegacyScriptPubKeyMan()};
            // The group needs both a legacy script manager and at least one watch-only entry in
            // it. If either is missing the whole object is left out, so callers must not expect
            // zeros in its place.
            if (legacy && legacy->HaveWatchOnly()) {
                UniValue watchonly{UniValue::VOBJ};
                watchonly.pushKV("trusted", AmountToJson(balances.watch_trusted));
                watchonly.pushKV("untrusted_pending", AmountToJson(balances.watch_pending));
                watchonly.pushKV("immature", AmountToJson(balances.watch_immature));
                reply.pushKV("watchonly", std::move(watchonly));
            }
            // Written while the lock is still held, so that the block named is the one the figures
            // above belong to.
            PushLastProcessedBlock(reply, *wallet);
            return reply;
        }};
}

// The argument table is built in a vector first because its tail comes from the helper shared with
// getreceivedbylabel. The handler only selects the address mode.
RPCHelpMan getreceivedbyaddress()
{
    std::vector<RPCArg> args{
        {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The tarnwick address for transactions."},
    };
    // The loop works on a temporary vector that lives until the loop ends, so moving its elements
    // out is fine. The address has to be in args already, as the shared code expects the tail at
    // positions 1 and 2.
    for (RPCArg& arg : ReceivedCommandTailArgs()) args.push_back(std::move(arg));
    return RPCHelpMan{
        "getreceivedbyaddress",
        "\nReturns the total amount received by the given address in transactions with at least minconf confirmations.\n",
        std::move(args),
        {CoinsAmountResult("at this address")},
        "\nThe amount from transactions with at least 1 confirmation\n" +
            CliHelpExample("getreceivedbyaddress", "\"" + EXAMPLE_ADDRESS[0] + "\"") +
            "\nThe amount including unconfirmed transactions, zero confirmations\n" +
            CliHelpExample("getreceivedbyaddress", "\"" + EXAMPLE_ADDRESS[0] + "\" 0") +
            "\nThe amount with at least 6 confirmations\n" +
            CliHelpExample("getreceivedbyaddress", "\"" + EXAMPLE_ADDRESS[0] + "\" 6") +
            "\nThe amount with at least 6 confirmations including immature coinbase outputs\n" +
            CliHelpExample("getreceivedbyaddress", "\"" + EXAMPLE_ADDRESS[0] + "\" 6 true") +
            "\nAs a JSON-RPC call\n" + RpcHelpExample("getreceivedbyaddress", "\"" + EXAMPLE_ADDRESS[0] + "\", 6"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The flag decides how the first parameter is read. Here it is decoded as an address,
            // so a label passed by mistake is reported as an invalid address.
            return ReceivedCommandReply(request, /*by_label=*/false);
        }};
}

// Differs from getreceivedbyaddress in the meaning of the first argument and in the error for an
// unknown one. An output is counted once even if several addresses under the label lead to the
// same script.
RPCHelpMan getreceivedbylabel()
{
    std::vector<RPCArg> args{
        {"label", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The selected label, may be the default label using \"\"."},
    };
    for (RPCArg& arg : ReceivedCommandTailArgs()) args.push_back(std::move(arg));
    return RPCHelpMan{
        "getreceivedbylabel",
        "\nReturns the total amount received by addresses with <label> in transactions with at least [minconf] confirmations.\n",
        std::move(args),
        {CoinsAmountResult("for this label")},
        "\nAmount received by the default label with at least 1 confirmation\n" +
            CliHelpExample("getreceivedbylabel", "\"\"") +
            "\nAmount received at the tabby label including unconfirmed amounts with zero confirmations\n" +
            CliHelpExample("getreceivedbylabel", "\"tabby\" 0") +
            "\nThe amount with at least 6 confirmations\n" + CliHelpExample("getreceivedbylabel", "\"tabby\" 6") +
            "\nThe amount with at least 6 confirmations including immature coinbase outputs\n" +
            CliHelpExample("getreceivedbylabel", "\"tabby\" 6 true") + "\nAs a JSON-RPC call\n" +
            RpcHelpExample("getreceivedbylabel", "\"tabby\", 6, true"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // With this flag the first parameter goes through ParseLabel and is looked up in the
            // address book with change left out, so change addresses add nothing to the total.
            return ReceivedCommandReply(request, /*by_label=*/true);
        }};
}

// Runs in two passes over the given outputs: the first checks them all and collects them, the
// second changes the locks. The lock on the wallet spans both, so what was checked still holds
// when the change is made.
RPCHelpMan lockunspent()
{
    const std::string lock_json{"[{\"txid\":\"" + EXAMPLE_TXID + "\",\"vout\":1}]"};
    // The command-line example needs the JSON quoted for a shell, while the JSON-RPC example takes
    // lock_json as it is. Both come from one string, so they can't drift apart.
    const std::string lock_example{CliQuotedJson(lock_json)};
    return RPCHelpMan{
        "lockunspent",
        "\nUpdates list of temporarily unspendable outputs.\n"
        "Temporarily lock (unlock=false) or unlock (unlock=true) specified transaction outputs.\n"
        "If no transaction outputs are specified when unlocking then all current locked transaction outputs are unlocked.\n"
        "A locked transaction output will not be chosen by automatic coin selection, when spending coins.\n"
        "Manually selected coins are automatically unlocked.\n"
        "Locks are stored in memory only, unless persistent=true, in which case they will be written to the\n"
        "wallet database and loaded on node start. Unwritten (persistent=false) locks are always cleared\n"
        "(by virtue of process exit) when a node stops or fails. Unlocking will clear both persistent and not.\n"
        "Also see the listunspent call\n",
        {
            {"unlock", RPCArg::Type::BOOL, RPCArg::Presence::REQUIRED,
             "Whether to unlock (true) or lock (false) the specified transactions"},
            {"transactions", RPCArg::Type::ARR, RPCArg::Default{UniValue{UniValue::VARR}},
             "The transaction outputs and within each, the txid (string) vout (numeric).",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                  }},
             }},
            {"persistent", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Whether to write/erase this lock in the wallet database, or keep the change in memory only. Ignored for "
             "unlocking."},
        },
        {RPCResult{RPCResult::Type::BOOL, "", "Whether the command was successful or not"}},
        "\nList the unspent transactions\n" + CliHelpExample("listunspent", "") +
            "\nLock an unspent transaction\n" + CliHelpExample("lockunspent", "false " + lock_example) +
            "\nList the locked transactions\n" + CliHelpExample("listlockunspent", "") +
            "\nUnlock the transaction again\n" + CliHelpExample("lockunspent", "true " + lock_example) +
            "\nLock the transaction persistently in the wallet database\n" +
            CliHelpExample("lockunspent", "false " + lock_example + " true") + "\nAs a JSON-RPC call\n" +
            RpcHelpExample("lockunspent", "false, " + lock_json),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // This is the one handler here that asks for a wallet it may modify, since locking and
            // unlocking change its state.
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            wallet->BlockUntilSyncedToCurrentChain();
            LOCK(wallet->cs_wallet);

            const bool unlock{request.params[0].get_bool()};
            const bool persistent{request.params[2].isNull() ? false : request.params[2].get_bool()};

            // A lock or unlock that could not be stored is refused, and shows no change.
            const WriteFailureWatch watch{wallet->GetDatabase()};
            // Builds the error but leaves the throw to the caller, so each failing step can name
            // itself. It captures by reference and reads the failure text when called, which is
            // after the write went wrong.
            const auto failed{[&](const std::string& what) {
                return MakeJsonRpcError(RPC_WALLET_ERROR, what + ": " + watch.FailureText(wallet->GetDisplayName()));
            }};
            // Without a list, unlock=true releases every lock, and unlock=false changes nothing
            // and still answers true. An explicit empty array is not null and does not come here:
            // it passes both loops without a step, so no lock is touched.
            if (request.params[1].isNull()) {
                if (unlock && !wallet->UnlockAllCoins()) throw failed("Unlocking coins failed");
                return true;
            }

            // Every element is checked before anything changes, so a bad one leaves every lock as it was.
            const std::vector<UniValue>& elements{request.params[1].get_array().get_values()};
            std::vector<COutPoint> outpoints;
            outpoints.reserve(elements.size());
            for (const UniValue& element : elements) {
                const UniValue& object{element.get_obj()};
                // The kinds are checked before the values are read, so an element with a missing
                // or wrongly typed field ends with a clear error.
                CheckJsonObjectTypes(object, {{"txid", UniValue::VSTR}, {"vout", UniValue::VNUM}});
                const Txid txid{Txid::FromUint256(ParseHashField(object, "txid"))};
                const int vout{object["vout"].getInt<int>()};
                // The sign must be tested before the cast below. A vout of -1 would otherwise turn
                // into 4294967295 as an unsigned index and be reported as out of bounds.
                if (vout < 0) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, vout cannot be negative");
                const COutPoint outpoint{txid, static_cast<uint32_t>(vout)};
                // Only transactions that the wallet itself holds can be named, because the number
                // of outputs is read from its own copy.
                const CWalletTx* wtx{wallet->GetWalletTx(txid)};
                if (!wtx) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, unknown transaction");
                // Valid indexes run from 0 to one less than the number of outputs. For a
                // transaction with two outputs, 0 and 1 pass and 2 is refused. The comparison also
                // covers the spent and locked checks below, which would otherwise be asked about
                // an output that does not exist.
                if (outpoint.n >= wtx->m_tx->vout.size()) {
                    throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, vout index out of bounds");
                }
                if (wallet->IsSpent(outpoint)) {
                    throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, expected unspent output");
                }
                const bool is_locked{wallet->IsLockedCoin(outpoint)};
                // Unlocking demands an existing lock, so a mistyped output shows up as an error
                // and not as a success that did nothing.
                if (unlock && !is_locked) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, expected locked output");
                // Locking again persistently is how a memory-only lock is made to last.
                if (!unlock && is_locked && !persistent) {
                    throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, output already locked");
                }
                outpoints.push_back(outpoint);
            }

            // Unlocking always erases the records, so that no persistent lock comes back at the next start.
            std::unique_ptr<WalletBatch> batch;
            // The batch is what ties a change to the wallet database. For a memory-only lock it
            // stays null, and the calls below are then handed a null pointer. One batch serves all
            // outputs of the call. The persistent argument does not matter when unlocking.
            if (unlock || persistent) batch = std::make_unique<WalletBatch>(wallet->GetDatabase());
            for (const COutPoint& outpoint : outpoints) {
                if (unlock) {
                    // The loop stops at the first output whose change fails and reports it with
                    // the text kept by the watch.
                    if (!wallet->UnlockCoin(outpoint, batch.get())) throw failed("Unlocking coin failed");
                } else if (!wallet->LockCoin(outpoint, batch.get())) {
                    throw failed("Locking coin failed");
                }
            }
            return true;
        }};
}

// Reads the locks that lockunspent sets, whether they are stored or held in memory only. An empty
// array means that nothing is locked.
RPCHelpMan listlockunspent()
{
    return RPCHelpMan{
        "listlockunspent",
        "\nReturns list of temporarily unspendable outputs.\n"
        "See the lockunspent call to lock and unlock transactions for spending.\n",
        {},
        {RPCResult{RPCResult::Type::ARR, "", "",
                   {
                       {RPCResult::Type::OBJ, "", "",
                        {
                            {RPCResult::Type::STR_HEX, "txid", "The transaction id locked"},
                            {RPCResult::Type::NUM, "vout", "The vout value"},
                        }},
                   }}},
        "\nList the unspent transactions\n" + CliHelpExample("listunspent", "") +
            "\nLock an unspent transaction\n" +
            CliHelpExample("lockunspent", "false \"[{\\\"txid\\\":\\\"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0\\\",\\\"vout\\\":1}]\"") +
            "\nList the locked transactions\n" + CliHelpExample("listlockunspent", "") +
            "\nUnlock the transaction again\n" +
            CliHelpExample("lockunspent", "true \"[{\\\"txid\\\":\\\"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0\\\",\\\"vout\\\":1}]\"") +
            "\nAs a JSON-RPC call\n" + RpcHelpExample("listlockunspent", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // There is no wait for the chain here, unlike in most of the other handlers. The reply
            // lists only outpoints and has no figure that depends on the depth of a block.
            LOCK(wallet->cs_wallet);
            std::vector<COutPoint> outpoints;
            wallet->ListLockedCoins(outpoints);
            UniValue reply{UniValue::VARR};
            // The exact number of entries is known, so room is made once. Each entry has the two
            // fields that lockunspent expects for an output, so the reply can be passed back to it
            // as the list to unlock.
            reply.reserve(outpoints.size());
            for (const COutPoint& outpoint : outpoints) {
                UniValue entry{UniValue::VOBJ};
                entry.pushKVEnd("txid", outpoint.hash.GetHex());
                entry.pushKVEnd("vout", static_cast<int>(outpoint.n));
                reply.push_back(std::move(entry));
            }
            return reply;
        }};
}

// Coins are chosen in two stages. Depth, safety and the query options are handed to the coin
// listing, and the address filter is applied afterwards to what the listing returned.
RPCHelpMan listunspent()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "listunspent",
        "\nReturns array of unspent transaction outputs\n"
        "with between minconf and maxconf (inclusive) confirmations.\n"
        "Optionally filter to only include txouts paid to specified addresses.\n",
        {
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{1}, "The minimum confirmations to filter"},
            {"maxconf", RPCArg::Type::NUM, RPCArg::Default{9999999}, "The maximum confirmations to filter"},
            {"addresses", RPCArg::Type::ARR, RPCArg::Default{UniValue{UniValue::VARR}}, "The tarnwick addresses to filter",
             {
                 {"address", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "tarnwick address"},
             }},
            {"include_unsafe", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Include outputs that are not safe to spend\nSee description of \"safe\" attribute below."},
            {"query_options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "",
             {
                 {"minimumAmount", RPCArg::Type::AMOUNT, RPCArg::Default{FormatMoney(0)}, "Minimum value of each UTXO in " + CURRENCY_UNIT},
                 {"maximumAmount", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"unlimited"}, "Maximum value of each UTXO in " + CURRENCY_UNIT},
                 {"maximumCount", RPCArg::Type::NUM, RPCArg::DefaultText{"unlimited"}, "Maximum number of UTXOs"},
                 {"minimumSumAmount", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"unlimited"}, "Minimum sum value of all UTXOs in " + CURRENCY_UNIT},
                 {"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false}, "Include immature coinbase UTXOs"},
             },
             RPCArgOpts{.oneline_description = "query_options"}},
        },
        {RPCResult{T::ARR, "", "",
                   {
                       {T::OBJ, "", "",
                        {
                            {T::STR_HEX, "txid", "the transaction id"},
                            {T::NUM, "vout", "the vout value"},
                            {T::STR, "address", /*optional=*/true, "the tarnwick address"},
                            {T::STR, "label", /*optional=*/true, "The associated label, or \"\" for the default label"},
                            {T::STR, "scriptPubKey", "the output script"},
                            {T::AMOUNT, "amount", "the transaction output amount in " + CURRENCY_UNIT},
                            {T::NUM, "confirmations", "The number of confirmations"},
                            {T::NUM, "ancestorcount", /*optional=*/true,
                             "The number of in-mempool ancestor transactions, including this one (if transaction is in the mempool)"},
                            {T::NUM, "ancestorsize", /*optional=*/true,
                             "The virtual transaction size of in-mempool ancestors, including this one (if transaction is in the mempool)"},
                            {T::AMOUNT, "ancestorfees", /*optional=*/true,
                             "The total fees of in-mempool ancestors (including this one) with fee deltas used for mining priority in " +
                                 CURRENCY_ATOM + " (if transaction is in the mempool)"},
                            {T::STR_HEX, "redeemScript", /*optional=*/true, "The redeem script if the output script is P2SH"},
                            {T::STR, "witnessScript", /*optional=*/true, "witness script if the output script is P2WSH or P2SH-P2WSH"},
                            {T::BOOL, "spendable", "Whether we have the private keys to spend this output"},
                            {T::BOOL, "solvable", "Whether we know how to spend this output, ignoring the lack of keys"},
                            {T::BOOL, "reused", /*optional=*/true,
                             "(only present if avoid_reuse is set) Whether this output is reused/dirty (sent to an address that was "
                             "previously spent from)"},
                            {T::STR, "desc", /*optional=*/true, "(only when solvable) A descriptor for spending this output"},
                            {T::ARR, "parent_descs", "List of parent descriptors for the output script of this coin.",
                             {
                                 {T::STR, "desc", "The descriptor string."},
                             }},
                            {T::BOOL, "safe",
                             "Whether this output is considered safe to spend. Unconfirmed transactions\n"
                             "from outside keys and unconfirmed replacement transactions are considered unsafe\n"
                             "and are not eligible for spending by fundrawtransaction and sendtoaddress."},
                        }},
                   }}},
        CliHelpExample("listunspent", "") +
            CliHelpExample("listunspent", "6 9999999 \"[\\\"" + EXAMPLE_ADDRESS[0] + "\\\",\\\"" + EXAMPLE_ADDRESS[1] + "\\\"]\"") +
            RpcHelpExample("listunspent", "6, 9999999, [\"" + EXAMPLE_ADDRESS[0] + "\",\"" + EXAMPLE_ADDRESS[1] + "\"]") +
            CliHelpExample("listunspent", "6 9999999 '[]' true '{ \"minimumAmount\": 0.005 }'") +
            RpcHelpExample("listunspent", "6, 9999999, [], true, { \"minimumAmount\": 0.005 }"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> wallet{GetWalletForJSONRPCRequest(request)};

            // ArgValue falls back to the defaults in the argument table, so the depth range is 1
            // to 9999999 when nothing is given. Passing 0 as the minimum is what brings in
            // unconfirmed coins.
            const int min_depth{self.ArgValue<int>(0)};
            const int max_depth{self.ArgValue<int>(1)};
            // Arguments are parsed before the wait for the chain and before any lock, so a bad
            // address or option fails at once.
            const std::set<CTxDestination> destinations{ParseListUnspentAddresses(request.params[2])};
            const bool include_unsafe{self.ArgValue<bool>(3)};

            CoinListFilter filter;
            // Set before the options are applied, so that a minimumAmount from the caller replaces
            // it. In the opposite order the caller's value would be lost. Zero is also the default
            // that the help text states.
            filter.min_amount = 0;
            if (!request.params[4].isNull()) ApplyListUnspentOptions(request.params[4].get_obj(), filter);

            // Figures at least as recent as any block the caller may have seen.
            wallet->BlockUntilSyncedToCurrentChain();

            CCoinControl coin_control;
            // Coins at addresses already spent from are listed too, marked "reused".
            coin_control.m_avoid_reuse = false;
            // Both ends of the range are inclusive. With 6 and 6 only coins at exactly six
            // confirmations are asked for.
            coin_control.m_min_conf = min_depth;
            coin_control.m_max_conf = max_depth;
            coin_control.m_include_unsafe = include_unsafe;
            std::vector<COutput> coins;
            {
                LOCK(wallet->cs_wallet);
                // Address matching is not part of what is passed here. Limits in the filter, such
                // as maximumCount, are therefore set without regard to the requested addresses,
                // and the reply can be shorter than the list returned here.
                coins = ListAvailableCoinsDefault(*wallet, &coin_control, filter).All();
            }

            LOCK(wallet->cs_wallet);
            // Read once for the whole reply, so that either all entries carry the "reused" key or
            // none does.
            const bool avoid_reuse{wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_ADDRESS_REUSE)};
            UniValue reply{UniValue::VARR};
            // This is an upper bound, since the address filter may still drop coins.
            reply.reserve(coins.size());
            for (const COutput& out : coins) {
                CTxDestination address;
                const bool has_address{ExtractDestination(out.txout.scriptPubKey, address)};
                // With a filter in place, a coin whose script has no address can't match and is
                // dropped. Without one it stays in the reply, only without the address fields.
                if (!destinations.empty() && (!has_address || !destinations.contains(address))) continue;
                reply.push_back(ListUnspentEntry(*wallet, out, has_address, address, avoid_reuse));
            }
            return reply;
        }};
}

} // namespace wallet
