// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/init.h>

#include <common/args.h>
#include <logging.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <script/signingprovider.h>
#include <tinyformat.h>
#include <util/moneystr.h>
#include <wallet/wallet.h>

#include <string>

namespace wallet {

// Declares the wallet's command-line options and later settles how they act together with node
// options. The two functions belong to different moments of start-up: AddWalletOptions must run
// before parsing so that the parser knows the names, and WalletParameterInteraction must run after
// it because it reads the parsed values. Both work on the ArgsManager they are given; the second
// also sets the global g_wallet_implicit_segwit.
void AddWalletOptions(ArgsManager& args)
{
    // Each shorthand includes ANY_VALUE, so the variants differ only in the extra mark they add to
    // an option.
    constexpr unsigned ANY{ArgsManager::ANY_VALUE};
    constexpr unsigned DEBUG_ONLY{ArgsManager::ANY_VALUE | ArgsManager::HELP_DEBUG_ONLY};
    // Used for -wallet and -walletdir, the two options that say where wallet data is found.
    constexpr unsigned PER_NETWORK{ArgsManager::ANY_VALUE | ArgsManager::NETWORK_SPECIFIC};
    constexpr OptionsCategory WALLET{OptionsCategory::WALLET};
    constexpr OptionsCategory WALLET_DEBUG{OptionsCategory::WALLET_DEBUG};

    // The default in the help is formatted from the constant itself, so changing the constant
    // changes the text too. The same holds for the other defaults filled in through strprintf.
    args.AddArg("-addresstype", strprintf("What type of addresses to use (\"mldsa87\", \"mldsa44\", or \"bech32\", default: \"%s\"). \"segwit\" is accepted as an alias for bech32.", FormatOutputType(DEFAULT_ADDRESS_TYPE)), ANY, WALLET);
    args.AddArg("-avoidpartialspends", strprintf("Group outputs by address, selecting many (possibly all) or none, instead of selecting on a per-output basis. Privacy is improved as addresses are mostly swept with fewer transactions and outputs are aggregated in clean change addresses. It may result in higher fees due to less optimal coin selection caused by this added limitation and possibly a larger-than-necessary number of inputs being used. Always enabled for wallets with \"avoid_reuse\" enabled, otherwise default: %u.", DEFAULT_AVOIDPARTIALSPENDS), ANY, WALLET);
    // There is no constant to print here, since the default depends on what -addresstype is set to
    // at run time. The text is therefore a plain literal.
    args.AddArg("-changetype", "What type of change to use (\"mldsa87\", \"mldsa44\", or \"bech32\"). \"segwit\" is accepted as an alias for bech32. Change does not follow the payment kind; -changetype=bech32 restores secp change. Default follows -addresstype.", ANY, WALLET);
    // Amount defaults are integers in the smallest unit; FormatAmount turns them into the decimal
    // form a user would type, and CURRENCY_UNIT names the unit in the same sentence.
    args.AddArg("-consolidatefeerate=<amt>", strprintf("The maximum feerate (in %s/kvB) at which transaction building may use more inputs than strictly necessary so that the wallet's UTXO pool can be reduced (default: %s).", CURRENCY_UNIT, FormatAmount(DEFAULT_CONSOLIDATE_FEERATE)), ANY, WALLET);
    args.AddArg("-disablewallet", "Do not load the wallet and disable wallet RPC calls", ANY, WALLET);
    args.AddArg("-discardfee=<amt>", strprintf("The fee rate (in %s/kvB) that indicates your tolerance for discarding change by adding it to the fee (default: %s). Note: An output is discarded if it is dust at this rate, but we will always discard up to the dust relay fee and a discard fee above that is limited by the fee estimate for the longest target", CURRENCY_UNIT, FormatAmount(DEFAULT_DISCARD_FEE)), ANY, WALLET);
    // A zero here reaches GetMinimumFeeRate as the fallback rate. When the estimator has no answer
    // either, that function returns zero at once and leaves the decision to its caller.
    args.AddArg("-fallbackfee=<amt>", strprintf("A fee rate (in %s/kvB) that will be used when fee estimation has insufficient data. 0 to entirely disable the fallbackfee feature. (default: %s)", CURRENCY_UNIT, FormatAmount(DEFAULT_FALLBACK_FEE)), ANY, WALLET);
    args.AddArg("-keypool=<n>", strprintf("Set key pool size to <n> (default: %u). Warning: Smaller sizes may increase the risk of losing funds when restoring from an old backup, if none of the addresses in the original keypool have been used.", DEFAULT_KEYPOOL_SIZE), ANY, WALLET);
    args.AddArg("-maxapsfee=<n>", strprintf("Spend up to this amount in additional (absolute) fees (in %s) if it allows the use of partial spend avoidance (default: %s)", CURRENCY_UNIT, FormatAmount(DEFAULT_MAX_AVOIDPARTIALSPEND_FEE)), ANY, WALLET);
    // Listed under the debugging and testing category, unlike its neighbours, although it carries
    // the ordinary flags and so is not marked as debug-only.
    args.AddArg("-maxtxfee=<amt>", strprintf("Maximum total fees (in %s) to use in a single wallet transaction; setting this too low may abort large transactions (default: %s)", CURRENCY_UNIT, FormatAmount(DEFAULT_TRANSACTION_MAXFEE)), ANY, OptionsCategory::DEBUG_TESTING);
    args.AddArg("-mintxfee=<amt>", strprintf("Fee rates (in %s/kvB) smaller than this are considered zero fee for transaction creation (default: %s)", CURRENCY_UNIT, FormatAmount(DEFAULT_TRANSACTION_MINFEE)), ANY, WALLET);
    args.AddArg("-paytxfee=<amt>", strprintf("Fee rate (in %s/kvB) to add to transactions you send (default: %s)", CURRENCY_UNIT, FormatAmount(DEFAULT_PAY_TX_FEE)), ANY, WALLET);
    args.AddArg("-signer=<cmd>", "External signing tool, see doc/external-signer.md", ANY, WALLET);
    // On/off defaults are printed with %u and so appear as 1 or 0, the same form in which a user
    // sets them.
    args.AddArg("-spendzeroconfchange", strprintf("Spend unconfirmed change when sending transactions (default: %u)", DEFAULT_SPEND_ZEROCONF_CHANGE), ANY, WALLET);
    args.AddArg("-txconfirmtarget=<n>", strprintf("If paytxfee is not set, include enough fee so transactions begin confirmation on average within n blocks (default: %u)", DEFAULT_TX_CONFIRM_TARGET), ANY, WALLET);
    // The angle brackets are literal text for the reader of the help; nothing is substituted into
    // this string.
    args.AddArg("-wallet=<path>", "Specify wallet path to load at startup. Can be used multiple times to load multiple wallets. Path is to a directory containing wallet data and log files. If the path is not absolute, it is interpreted relative to <walletdir>. This only loads existing wallets and does not create new ones. For backwards compatibility this also accepts names of existing top-level data files in <walletdir>.", PER_NETWORK, WALLET);
    args.AddArg("-walletbroadcast", strprintf("Make the wallet broadcast transactions (default: %u)", DEFAULT_WALLETBROADCAST), ANY, WALLET);
    args.AddArg("-walletdir=<dir>", "Specify directory to hold wallets (default: <datadir>/wallets if it exists, otherwise <datadir>)", PER_NETWORK, WALLET);
    args.AddArg("-walletimplicitsegwit", strprintf("Support segwit when restoring wallet backups and importing keys (default: %u)", DEFAULT_WALLET_IMPLICIT_SEGWIT), ANY, WALLET);
    // The placeholders stay in the text: they describe the command, they are not filled here.
    args.AddArg("-walletnotify=<cmd>", "Execute command when a wallet transaction changes. %s in cmd is replaced by TxID, %w is replaced by wallet name, %b is replaced by the hash of the block including the transaction (set to 'unconfirmed' if the transaction is not included) and %h is replaced by the block height (-1 if not included). %w is not currently implemented on windows. On systems where %w is supported, it should NOT be quoted because this would break shell escaping used to invoke the command.", ANY, WALLET);
    args.AddArg("-walletrbf", strprintf("Send transactions with full-RBF opt-in enabled (RPC only, default: %u)", DEFAULT_WALLET_RBF), ANY, WALLET);

    // Accepted for old configurations, never listed.
    args.AddHiddenOptions({"-dblogsize", "-flushwallet", "-privdb", "-swapbdbendian"}, ANY);

    // The last three options carry both the debug-only flag and the debug category, which keeps
    // them apart from the options meant for everyday use.
    args.AddArg("-unsafesqlitesync", "Set SQLite synchronous=OFF to disable waiting for the database to sync to disk. This is unsafe and can cause data loss and corruption. This option is only used by tests to improve their performance (default: false)", DEBUG_ONLY, WALLET_DEBUG);
    args.AddArg("-walletrejectlongchains", strprintf("Wallet will not create transactions that violate mempool chain limits (default: %u)", DEFAULT_WALLET_REJECT_LONG_CHAINS), DEBUG_ONLY, WALLET_DEBUG);
    args.AddArg("-walletcrosschain", strprintf("Allow reusing wallet files across chains (default: %u)", DEFAULT_WALLETCROSSCHAIN), DEBUG_ONLY, WALLET_DEBUG);
}

bool WalletParameterInteraction(ArgsManager& args)
{
    // This test comes first because the remaining adjustments matter only to a node with wallets.
    // On this path -walletbroadcast and g_wallet_implicit_segwit keep the values they had.
    if (args.GetBool("-disablewallet", DEFAULT_DISABLE_WALLET)) {
        // The loop only reports; the values stay in args. What really keeps wallets from loading
        // is WalletInit::Construct, which reads -disablewallet again and creates no loader.
        for (const std::string& wallet : args.GetStrings("-wallet")) {
            LogInfo("%s: parameter interaction: -disablewallet -> ignoring -wallet=%s\n", "ParameterInteraction", wallet);
        }
        return true;
    }

    // The right-hand side changes the setting as well as testing it, so the order of the operands
    // matters: swapped, it would turn broadcasting off on nodes that never asked for -blocksonly.
    // It yields true only if it made the change, so with -blocksonly=1 -walletbroadcast=1 the
    // user's choice stands and nothing is logged.
    if (args.GetBool("-blocksonly", false) && args.SetBoolIfUnset("-walletbroadcast", false)) {
        LogInfo("%s: parameter interaction: -blocksonly=1 -> setting -walletbroadcast=0\n", "ParameterInteraction");
    }

    // One value for the whole process, shared by all its wallets, so it has to be in place before
    // the first of them is loaded.
    g_wallet_implicit_segwit = args.GetBool("-walletimplicitsegwit", DEFAULT_WALLET_IMPLICIT_SEGWIT);
    return true;
}

} // namespace wallet
