// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/init.h>

#include <common/args.h>
#include <script/signingprovider.h>
#include <test/util/logcapture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace wallet_options_tests {
namespace {

// GetArgFlags is compared with these values for equality, so each one has to hold the full set of
// bits an option is registered with, not just the interesting one.
constexpr unsigned ANY{ArgsManager::ANY_VALUE};
// The extra bit keeps a row out of the plain help. PlainHelpLeavesOutDebugRowsAndHiddenKeys tests
// that bit to predict which rows are listed.
constexpr unsigned DEBUG_ONLY{ArgsManager::ANY_VALUE | ArgsManager::HELP_DEBUG_ONLY};
constexpr unsigned PER_NETWORK{ArgsManager::ANY_VALUE | ArgsManager::NETWORK_SPECIFIC};

// SectionOf looks for these three headings by exact, case-sensitive text. None is contained in
// another: "Debugging/Testing" and "debugging/testing" differ in case, so a match names one
// section only.
constexpr const char* WALLET_TITLE{"Wallet options:"};
constexpr const char* WALLET_DEBUG_TITLE{"Wallet debugging/testing options:"};
constexpr const char* DEBUG_TITLE{"Debugging/Testing options:"};

// One expected option. Both help tests format name and help into a complete entry and search for
// it in the real help output, so a change of a single character in either makes the row fail.
struct OptionRow {
    // OptionKey cuts the hint off before flags are looked up, while the help search needs the name
    // with it.
    const char* name; //!< as listed, with the value hint
    unsigned flags;
    // Has to be one of the three title constants, because SectionOf returns nothing else except an
    // empty string.
    const char* title;
    const char* help;
};

// The listed options with their help texts written out in full, defaults filled in by hand.
const std::vector<OptionRow> LISTED_OPTIONS{
    {"-addresstype", ANY, WALLET_TITLE, "What type of addresses to use (\"mldsa87\", \"mldsa44\", or \"bech32\", default: \"mldsa87\"). \"segwit\" is accepted as an alias for bech32."},
    {"-avoidpartialspends", ANY, WALLET_TITLE, "Group outputs by address, selecting many (possibly all) or none, instead of selecting on a per-output basis. Privacy is improved as addresses are mostly swept with fewer transactions and outputs are aggregated in clean change addresses. It may result in higher fees due to less optimal coin selection caused by this added limitation and possibly a larger-than-necessary number of inputs being used. Always enabled for wallets with \"avoid_reuse\" enabled, otherwise default: 0."},
    {"-changetype", ANY, WALLET_TITLE, "What type of change to use (\"mldsa87\", \"mldsa44\", or \"bech32\"). \"segwit\" is accepted as an alias for bech32. Change does not follow the payment kind; -changetype=bech32 restores secp change. Default follows -addresstype."},
    {"-consolidatefeerate=<amt>", ANY, WALLET_TITLE, "The maximum feerate (in COIN/kvB) at which transaction building may use more inputs than strictly necessary so that the wallet's UTXO pool can be reduced (default: 0.0001)."},
    {"-disablewallet", ANY, WALLET_TITLE, "Do not load the wallet and disable wallet RPC calls"},
    {"-discardfee=<amt>", ANY, WALLET_TITLE, "The fee rate (in COIN/kvB) that indicates your tolerance for discarding change by adding it to the fee (default: 0.0001). Note: An output is discarded if it is dust at this rate, but we will always discard up to the dust relay fee and a discard fee above that is limited by the fee estimate for the longest target"},
    {"-fallbackfee=<amt>", ANY, WALLET_TITLE, "A fee rate (in COIN/kvB) that will be used when fee estimation has insufficient data. 0 to entirely disable the fallbackfee feature. (default: 0.00000084)"},
    {"-keypool=<n>", ANY, WALLET_TITLE, "Set key pool size to <n> (default: 1000). Warning: Smaller sizes may increase the risk of losing funds when restoring from an old backup, if none of the addresses in the original keypool have been used."},
    {"-maxapsfee=<n>", ANY, WALLET_TITLE, "Spend up to this amount in additional (absolute) fees (in COIN) if it allows the use of partial spend avoidance (default: 0.00)"},
    {"-maxtxfee=<amt>", ANY, DEBUG_TITLE, "Maximum total fees (in COIN) to use in a single wallet transaction; setting this too low may abort large transactions (default: 0.10)"},
    {"-mintxfee=<amt>", ANY, WALLET_TITLE, "Fee rates (in COIN/kvB) smaller than this are considered zero fee for transaction creation (default: 0.00)"},
    {"-paytxfee=<amt>", ANY, WALLET_TITLE, "Fee rate (in COIN/kvB) to add to transactions you send (default: 0.00)"},
    {"-signer=<cmd>", ANY, WALLET_TITLE, "External signing tool, see doc/external-signer.md"},
    {"-spendzeroconfchange", ANY, WALLET_TITLE, "Spend unconfirmed change when sending transactions (default: 1)"},
    {"-txconfirmtarget=<n>", ANY, WALLET_TITLE, "If paytxfee is not set, include enough fee so transactions begin confirmation on average within n blocks (default: 144)"},
    {"-wallet=<path>", PER_NETWORK, WALLET_TITLE, "Specify wallet path to load at startup. Can be used multiple times to load multiple wallets. Path is to a directory containing wallet data and log files. If the path is not absolute, it is interpreted relative to <walletdir>. This only loads existing wallets and does not create new ones. For backwards compatibility this also accepts names of existing top-level data files in <walletdir>."},
    {"-walletbroadcast", ANY, WALLET_TITLE, "Make the wallet broadcast transactions (default: 1)"},
    {"-walletdir=<dir>", PER_NETWORK, WALLET_TITLE, "Specify directory to hold wallets (default: <datadir>/wallets if it exists, otherwise <datadir>)"},
    {"-walletimplicitsegwit", ANY, WALLET_TITLE, "Support segwit when restoring wallet backups and importing keys (default: 0)"},
    {"-walletnotify=<cmd>", ANY, WALLET_TITLE, "Execute command when a wallet transaction changes. %s in cmd is replaced by TxID, %w is replaced by wallet name, %b is replaced by the hash of the block including the transaction (set to 'unconfirmed' if the transaction is not included) and %h is replaced by the block height (-1 if not included). %w is not currently implemented on windows. On systems where %w is supported, it should NOT be quoted because this would break shell escaping used to invoke the command."},
    {"-walletrbf", ANY, WALLET_TITLE, "Send transactions with full-RBF opt-in enabled (RPC only, default: 1)"},
    {"-unsafesqlitesync", DEBUG_ONLY, WALLET_DEBUG_TITLE, "Set SQLite synchronous=OFF to disable waiting for the database to sync to disk. This is unsafe and can cause data loss and corruption. This option is only used by tests to improve their performance (default: false)"},
    {"-walletrejectlongchains", DEBUG_ONLY, WALLET_DEBUG_TITLE, "Wallet will not create transactions that violate mempool chain limits (default: 1)"},
    {"-walletcrosschain", DEBUG_ONLY, WALLET_DEBUG_TITLE, "Allow reusing wallet files across chains (default: 0)"},
};

// Registered with plain ANY flags, yet missing from the help even when debug rows are shown. The
// tests search the whole help for these strings, so no listed option's text may mention one of
// them either.
const std::vector<std::string> HIDDEN_KEYS{"-dblogsize", "-flushwallet", "-privdb", "-swapbdbendian"};

// "-keypool=<n>" gives "-keypool". Without a '=' find returns npos and substr keeps the whole
// name, so "-disablewallet" comes back unchanged.
std::string OptionKey(const std::string& name) { return name.substr(0, name.find('=')); }

/** The help section an option's entry lies in: the last title before it. */
std::string SectionOf(const std::string& help, const std::string& entry)
{
    const size_t at{help.find(entry)};
    // An entry that isn't in the help gives an empty section, which equals no title, so the
    // caller's comparison fails.
    if (at == std::string::npos) return {};
    std::string section;
    // Starts at 0 and is compared with >= below, so that a heading at the very start of the text
    // still counts.
    size_t best{0};
    // The titles are tried in a fixed order that need not match the order of the sections in the
    // help. The largest position before the entry decides: for -unsafesqlitesync both wallet
    // headings may come earlier, and the nearer one wins.
    for (const char* title : {WALLET_TITLE, WALLET_DEBUG_TITLE, DEBUG_TITLE}) {
        const std::string heading{FormatHelpTitle(title)};
        // A title starts the text or follows the blank line that ends the entry before it.
        for (size_t pos = help.find(heading); pos != std::string::npos && pos < at; pos = help.find(heading, pos + 1)) {
            // The check on the character before it rejects title text that merely occurs inside a
            // line.
            if ((pos == 0 || help[pos - 1] == '\n') && pos >= best) {
                best = pos;
                section = title;
            }
        }
    }
    // Still empty when none of the three headings comes before the entry.
    return section;
}

// Counts captured lines, not occurrences: a line holding the text twice counts once. Callers may
// end the text with a newline, as the captured lines keep theirs.
size_t CountLines(const LogCapture& log, const std::string& text)
{
    return std::count_if(log.lines.begin(), log.lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

/** An argument manager with the wallet's options (and -blocksonly, a node option the interaction
 *  rules read) after parsing argv. */
std::unique_ptr<ArgsManager> ParsedArgs(std::vector<const char*> argv)
{
    // Options are registered before parsing because ParseCommandLine reports an unregistered
    // option as an error. The vector is taken by value, so the insertion below leaves the caller's
    // table row alone.
    auto args{std::make_unique<ArgsManager>()};
    wallet::AddWalletOptions(*args);
    args->AddArg("-blocksonly", "", ArgsManager::ANY_VALUE, OptionsCategory::CONNECTION);
    // The parser skips the first element as the program name. Without this one the first real
    // option would be swallowed.
    argv.insert(argv.begin(), "tarnwickd");
    std::string error;
    // EXPECT and not ASSERT, since a fatal assertion returns void and can't be used in a function
    // with a result. After a parse error the manager is still returned and the test is marked as
    // failed.
    EXPECT_TRUE(args->ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    return args;
}

/** Keeps the process-wide flag as it was, starting each test with it off. */
class WalletOptionsTest : public ::testing::Test
{
protected:
    // Member initializers run before the constructor body, so the old value is saved before the
    // body clears the flag.
    bool m_saved_segwit{g_wallet_implicit_segwit};

    WalletOptionsTest() { g_wallet_implicit_segwit = false; }
    // GoogleTest builds a new fixture object for each test and destroys it even after a fatal
    // assertion, so the flag is restored on failure too.
    ~WalletOptionsTest() override { g_wallet_implicit_segwit = m_saved_segwit; }
};

TEST_F(WalletOptionsTest, EveryRowWithItsHelpFlagsAndCategory)
{
    const auto args{ParsedArgs({})};
    // Has to be set before HelpMessage is called, otherwise the three debug-only rows would be
    // missing from the text.
    args->ForceSetting("-help-debug", common::SettingsValue{true});
    const std::string help{args->HelpMessage()};
    for (const OptionRow& row : LISTED_OPTIONS) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(args->GetArgFlags(OptionKey(row.name)), row.flags);
        // The entry includes the formatting that FormatHelpOption applies, so layout is checked
        // together with the wording.
        const std::string entry{FormatHelpOption(row.name, row.help)};
        EXPECT_NE(help.find(entry), std::string::npos) << help;
        EXPECT_EQ(SectionOf(help, entry), row.title);
    }
    for (const std::string& key : HIDDEN_KEYS) {
        SCOPED_TRACE(key);
        // The flags show that the key is registered, so its absence from the help on the next line
        // isn't just an unknown option.
        EXPECT_EQ(args->GetArgFlags(key), ANY);
        EXPECT_EQ(help.find(key), std::string::npos);
    }
}

TEST_F(WalletOptionsTest, PlainHelpLeavesOutDebugRowsAndHiddenKeys)
{
    // The hidden keys are accepted on the command line, yet never listed.
    const auto args{ParsedArgs({"-dblogsize=100", "-flushwallet=0", "-privdb=1", "-swapbdbendian"})};
    // A bare option without a value reads as true. The default passed here is false, so the result
    // can only come from the command line.
    EXPECT_TRUE(args->GetBool("-swapbdbendian", false));
    const std::string help{args->HelpMessage()};
    // All rows under this title are debug-only, so the heading disappears along with them.
    EXPECT_EQ(help.find(WALLET_DEBUG_TITLE), std::string::npos);
    for (const OptionRow& row : LISTED_OPTIONS) {
        SCOPED_TRACE(row.name);
        const bool listed{help.find(FormatHelpOption(row.name, row.help)) != std::string::npos};
        // Checks both directions: a row is listed exactly when its debug-only bit is clear. The
        // network-specific rows -wallet and -walletdir therefore have to be listed.
        EXPECT_EQ(listed, (row.flags & ArgsManager::HELP_DEBUG_ONLY) == 0);
    }
    for (const std::string& key : HIDDEN_KEYS) EXPECT_EQ(help.find(key), std::string::npos) << key;
    // Index 9 is the -maxtxfee row, counting from 0. Inserting or removing a row above it pairs
    // the name with another help text; the entry is then not found and SectionOf returns an empty
    // string.
    EXPECT_EQ(SectionOf(help, FormatHelpOption("-maxtxfee=<amt>", LISTED_OPTIONS[9].help)), DEBUG_TITLE);
}

// The remaining options are chosen so that each later rule would leave a trace if it ran:
// -blocksonly a log line and a broadcast setting, -walletimplicitsegwit the global flag.
TEST_F(WalletOptionsTest, DisablewalletIgnoresEveryWalletAndStops)
{
    const auto args{ParsedArgs({"-disablewallet", "-wallet=a", "-wallet=b", "-blocksonly", "-walletimplicitsegwit"})};
    // Created after parsing and just before the call, so the capture covers the interaction rules
    // and not the setup.
    LogCapture log;
    EXPECT_TRUE(wallet::WalletParameterInteraction(*args));
    const std::string a{"ParameterInteraction: parameter interaction: -disablewallet -> ignoring -wallet=a\n"};
    const std::string b{"ParameterInteraction: parameter interaction: -disablewallet -> ignoring -wallet=b\n"};
    const std::string text{log.Text()};
    // Fatal, because the order check below compares positions. A missing second message would give
    // npos, which is larger than any real position and would pass.
    ASSERT_NE(text.find(a), std::string::npos) << text;
    ASSERT_NE(text.find(b), std::string::npos) << text;
    // The ignored wallets are reported in command line order.
    EXPECT_LT(text.find(a), text.find(b));
    // Nothing after the first rule runs: broadcasting stays as it was and the flag stays off.
    EXPECT_FALSE(args->HasSetting("-walletbroadcast"));
    // Not even the message of the -blocksonly rule may appear, though the option was given.
    EXPECT_EQ(CountLines(log, "-blocksonly=1"), 0U);
    EXPECT_FALSE(g_wallet_implicit_segwit);
}

// The rule is a soft default: an explicit -walletbroadcast wins whatever its value, and then
// nothing is logged.
TEST_F(WalletOptionsTest, BlocksonlyTurnsBroadcastOffOnlyWhenUnset)
{
    struct Case {
        std::vector<const char*> argv;
        bool broadcast;
        // Number of log lines expected from the rule. It separates the first and third rows, which
        // both end with broadcasting off: the rule did it once, the user did it the other time.
        size_t lines;
    };
    const std::vector<Case> cases{
        {{"-blocksonly"}, false, 1},
        {{"-blocksonly", "-walletbroadcast=1"}, true, 0},
        {{"-blocksonly", "-walletbroadcast=0"}, false, 0},
        {{"-blocksonly=0"}, true, 0},
        {{}, true, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto args{ParsedArgs(cases[i].argv)};
        LogCapture log;
        EXPECT_TRUE(wallet::WalletParameterInteraction(*args));
        // The default is true, so a setting that was never made reads as broadcasting on, as the
        // last two rows expect.
        EXPECT_EQ(args->GetBool("-walletbroadcast", true), cases[i].broadcast);
        EXPECT_EQ(CountLines(log, "ParameterInteraction: parameter interaction: -blocksonly=1 -> setting -walletbroadcast=0\n"), cases[i].lines);
    }
}

// In the last row -disablewallet ends the interaction before the flag is assigned, so the option
// has no effect there.
TEST_F(WalletOptionsTest, ImplicitSegwitFollowsTheOption)
{
    struct Case {
        std::vector<const char*> argv;
        bool segwit;
    };
    const std::vector<Case> cases{
        {{"-walletimplicitsegwit"}, true},
        {{"-walletimplicitsegwit=0"}, false},
        {{}, false},
        {{"-walletimplicitsegwit", "-disablewallet"}, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto args{ParsedArgs(cases[i].argv)};
        // Cleared for each row, because the first row leaves the flag on and an early return
        // wouldn't reset it.
        g_wallet_implicit_segwit = false;
        EXPECT_TRUE(wallet::WalletParameterInteraction(*args));
        EXPECT_EQ(g_wallet_implicit_segwit, cases[i].segwit);
    }
}

} // namespace
} // namespace wallet_options_tests
