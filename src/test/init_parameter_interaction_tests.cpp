// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <init.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/interface_ui.h>
#include <init/common.h>
#include <kernel/notifications_interface.h>
#include <kernel/warning.h>
#include <mapport.h>
#include <net.h>
#include <netbase.h>
#include <node/context.h>
#include <policy/policy.h>
#include <protocol.h>
#include <util/chaintype.h>
#include <util/time.h>
#include <validation.h>

#include <test/util/chainman.h>
#include <test/util/chainselect.h>
#include <test/util/forced_settings.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// The options these steps read, registered plainly: the daemon's full table can be registered only
// once per process.
const std::vector<std::string> INIT_PARAM_NAMES{
    "-datadir", "-blocksdir", "-natpmp", "-upnp", "-vaskpolicy", "-incrementalrelayfee", "-minrelaytxfee", "-blockmintxfee",
    "-acceptnonstddatacarrier", "-blockreconstructionextratxn", "-blockreconstructionextratxnsize", "-bytespersigopstrict",
    "-permitbaredatacarrier", "-permitbarepubkey", "-permitbaremultisig", "-rejectparasites", "-rejecttokens",
    "-subdustfeepenalty", "-datacarriercost", "-datacarrierfullcount", "-maxtxlegacysigops", "-maxscriptsize",
    "-mempooltruc", "-permitephemeral", "-spkreuse", "-blockprioritysize", "-blockmaxsize", "-blockmaxweight",
    "-bind", "-whitebind", "-listen", "-connect", "-maxconnections", "-dnsseed", "-proxy", "-discover", "-listenonion",
    "-i2pacceptincoming", "-externalip", "-blocksonly", "-whitelistrelay", "-maxmempool", "-whitelistforcerelay",
    "-onlynet", "-blockfilterindex", "-peerblockfilters", "-prune", "-txindex", "-reindex-chainstate", "-forcednsseed",
    "-v2onlyclearnet", "-timeout", "-peertimeout", "-maxsendbuffer", "-maxreceivebuffer", "-blockreservedweight",
    "-bytespersigop", "-mocktime", "-dbcache", "-softwareexpiry", "-peerbloomfilters", "-lowmem", "-assumevalid", "-dustrelayfee",
    "-port", "-test"};

//! What one run reported through the init reporting.
struct InitParamReport {
    // The return value of AppInitParameterInteraction. It stays false if that call throws, because
    // the report is cleared first and filled in only on return.
    bool ok{false};
    // Untranslated texts in the order they were shown. The tests compare the whole list, so a
    // second message from one run is a failure too.
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

/** A manager that knows the options above, with the words parsed and an optional configuration. */
std::unique_ptr<ArgsManager> InitParamArgs(const std::vector<std::string>& words, const std::string& config = "")
{
    auto args{std::make_unique<ArgsManager>()};
    for (const std::string& name : INIT_PARAM_NAMES) {
        // -port alone is marked network specific, which is what lets
        // ConfigurationSectionsAreChecked get a complaint about a port set outside the [regtest]
        // section. An option missing from the list makes the parse below fail.
        args->AddArg(name, "", ArgsManager::ANY_VALUE | (name == "-port" ? unsigned{ArgsManager::NETWORK_SPECIFIC} : 0u), OptionsCategory::GENERAL);
    }
    // -regtest, which Validate puts in front of the words, and -debug are not in the list above;
    // they come from these two registrations.
    RegisterChainSelectionOptions(*args);
    init::RegisterLoggingOptions(*args);
    // The first entry stands for the program name, as in a real argv. The others point into the
    // strings of words, which the caller keeps alive until the parse is done.
    std::vector<const char*> argv{"tarnwickd"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    std::string error;
    // EXPECT rather than ASSERT, since a gtest ASSERT can only be used in a function returning
    // void. A failed parse is therefore recorded and the manager is returned all the same.
    EXPECT_TRUE(args->ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    // An empty configuration means that no stream is read at all. The name given here comes back
    // in messages about the file, such as "tarnwick.conf:3".
    if (!config.empty()) {
        std::istringstream stream{config};
        EXPECT_TRUE(args->ReadConfigStream(stream, "tarnwick.conf", error)) << error;
    }
    // Comes after the command line is parsed, because the chain is itself chosen by an option:
    // with -regtest among the words, the [regtest] section of the configuration is the one that
    // applies.
    args->SelectNetworkSection(ChainTypeToString(args->SelectedChainType()));
    return args;
}

/** Runs the interaction rules on the words; the values then read through the getters, and the log. */
struct InitParamInteraction {
    // Owned here so that a test can still query the settings after the run has returned.
    std::unique_ptr<ArgsManager> args;
    std::vector<std::string> lines; //!< the "parameter interaction: " lines, in order, without their newline
};

// Runs InitParameterInteraction alone, with neither the fixture's reset nor a chain selection, so
// a test that looks at a global written by it must save and restore that global itself.
InitParamInteraction InitParamInteract(const std::vector<std::string>& words)
{
    InitParamInteraction out{InitParamArgs(words), {}};
    // Created only after the words are parsed and just before the rules run, so the capture is
    // about the rules and not the setup.
    LogCapture log;
    InitParameterInteraction(*out.args);
    for (const std::string& line : log.lines) {
        // The search only picks lines out; the whole line is kept. Since the tests compare for
        // equality, text in front of "parameter interaction: " would show up as a mismatch.
        if (line.find("parameter interaction: ") == std::string::npos) continue;
        // Each line is written whole, ending in exactly one newline.
        out.lines.push_back(line.ends_with('\n') ? line.substr(0, line.size() - 1) : line + "<no newline>");
    }
    return out;
}

/**
 * Every process-wide setting these steps write, saved before a test and restored after it, and put
 * back to its initial value before every run so that each run starts as a fresh process would.
 */
class InitParamTest : public ::testing::Test
{
protected:
    // Takes the copies that TearDown writes back, then connects a slot that sorts messages into
    // m_report. A setting newly written by the startup steps needs a line here and in TearDown,
    // and normally one in ResetSettings, or its value leaks into later tests.
    void SetUp() override
    {
        m_services = g_node_local_services.load();
        m_filters = g_enabled_filter_types;
        m_fds = g_available_fds;
        m_max_connections = g_max_connections;
        m_peer_timeout = g_peer_connect_timeout;
        m_connect_timeout = g_connect_timeout;
        m_weight = g_weight_per_data_byte;
        m_script = g_max_script_size;
        m_sigop = g_bytes_per_sigop;
        m_sigop_strict = g_bytes_per_sigop_strict;
        m_spk = g_reject_spk_reuse;
        m_expiry = GetSoftwareExpiry();
        m_natpmp = g_natpmp_explicitly_requested;
        // The slot captures this, so it must not outlive the fixture; TearDown disconnects it. It
        // writes to the member report, which Validate empties before each run.
        m_conn = g_ui_notifier.ThreadSafeMessageBox_connect([this](const bilingual_str& message, const std::string&, unsigned int style) {
            // The style is compared for equality, not tested bit by bit, so a message carrying
            // further flags would land in neither list.
            if (style == UiNotifier::MSG_ERROR) m_report.errors.push_back(message.original);
            if (style == UiNotifier::MSG_WARNING) m_report.warnings.push_back(message.original);
            return false;
        });
    }
    // Disconnects first, so that nothing shown from here on reaches this fixture, then writes the
    // saved values back.
    void TearDown() override
    {
        m_conn.disconnect();
        g_node_local_services = m_services;
        g_enabled_filter_types = m_filters;
        g_available_fds = m_fds;
        g_max_connections = m_max_connections;
        g_peer_connect_timeout = m_peer_timeout;
        g_connect_timeout = m_connect_timeout;
        g_weight_per_data_byte = m_weight;
        g_max_script_size = m_script;
        g_bytes_per_sigop = m_sigop;
        g_bytes_per_sigop_strict = m_sigop_strict;
        g_reject_spk_reuse = m_spk;
        SetSoftwareExpiry(m_expiry);
        g_natpmp_explicitly_requested = m_natpmp;
        // The mock time has no saved copy; it goes back to 0, the same value that ResetSettings
        // gives it.
        SetMockTime(0);
    }

    // Static because it touches process-wide state only. The report of the last run is cleared
    // separately, in Validate.
    static void ResetSettings()
    {
        g_node_local_services = ServiceFlags{INITIAL_LOCAL_SERVICES};
        g_enabled_filter_types.clear();
        // The zeros here and below differ from what a run without options must give, for example
        // 125 connections and a peer timeout of 60, so SettingsDerivedFromTheOptions can tell that
        // the run really wrote them.
        g_available_fds = 0;
        g_max_connections = 0;
        g_peer_connect_timeout = 0;
        // From here on the starting point is the default constant, not zero. A test that expects a
        // default after an odd input, such as 5000 for -timeout=-3, thus never sees a value left
        // by the run before it.
        g_connect_timeout = DEFAULT_CONNECT_TIMEOUT;
        g_weight_per_data_byte = DEFAULT_WEIGHT_PER_DATA_BYTE;
        g_max_script_size = DEFAULT_MAX_SCRIPT_SIZE;
        g_bytes_per_sigop = DEFAULT_BYTES_PER_SIGOP;
        g_bytes_per_sigop_strict = DEFAULT_BYTES_PER_SIGOP;
        g_reject_spk_reuse = false;
        SetSoftwareExpiry(DEFAULT_SOFTWARE_EXPIRY);
        SetMockTime(0);
    }

    /** Validates the words (with -datadir and, unless on main, -regtest added) on a fresh state. */
    InitParamReport Validate(std::vector<std::string> words, ChainType chain = ChainType::REGTEST, const std::string& config = "")
    {
        // words is a copy, so the insertions leave the caller's list alone and c.words[0] in the
        // failure messages still names the option under test.
        words.insert(words.begin(), "-datadir=" + fs::PathToString(m_dir.path()));
        if (chain == ChainType::REGTEST) words.insert(words.begin(), "-regtest");
        // A named local, so it lives until the return and spans both the parsing and the run. On
        // main no chain option is added, and the manager then has to arrive at main by itself.
        const SelectedChain selected{chain};
        const auto args{InitParamArgs(words, config)};
        // The reset and the emptied report come last before the run, so nothing from building the
        // manager counts as its result.
        ResetSettings();
        m_report = {};
        // Only this step runs; InitParameterInteraction does not. Rules such as "-listen=0 turns
        // off -listenonion" are therefore not applied, and words that clash reach the checks as
        // given. An exception passes straight through to the test, and the next call starts clean
        // because of the two lines above.
        m_report.ok = AppInitParameterInteraction(*args);
        // Returned by value: the member goes on receiving messages and is emptied by the next
        // call, while the caller's copy stays as it is.
        return m_report;
    }

    // One directory per test, shared by all runs within it and passed to each as -datadir.
    TempDir m_dir{"tw_initparam"};

private:
    // Written both by the message slot and by Validate.
    InitParamReport m_report;
    // From here down to m_natpmp are the values found by SetUp; the initializers are placeholders
    // until it has run.
    ServiceFlags m_services{};
    std::set<BlockFilterType> m_filters;
    int m_fds{0};
    int m_max_connections{0};
    int64_t m_peer_timeout{0};
    int m_connect_timeout{0};
    uint32_t m_weight{0};
    uint32_t m_script{0};
    uint32_t m_sigop{0};
    uint32_t m_sigop_strict{0};
    bool m_spk{false};
    int64_t m_expiry{0};
    bool m_natpmp{false};
    boost::signals2::connection m_conn;
};

/** Records the warnings the kernel notifications receive. */
class InitParamNotifications : public kernel::Notifications
{
public:
    // The arguments of one warningSet call, with the message in its untranslated form.
    struct Set {
        node::WarningId id;
        std::string text;
        bool update;
    };
    // Appends without merging, so a warning set twice would give two entries and fail the size
    // check in the expiry test.
    void warningSet(node::WarningId id, const bilingual_str& message, bool update) override { sets.push_back({id, message.original, update}); }
    std::vector<Set> sets;
};

} // namespace

// Each case runs on a manager of its own, so no setting carries over. The -vaskpolicy cases expect
// no log lines at all, though that option fills in many values. It leaves a given value alone, and
// -minrelaytxfee follows -incrementalrelayfee: 0.00002 for the latter gives 0.00002 for both. With
// "abc" the text is kept, but -minrelaytxfee takes 0.000001.
TEST(InitParamInteractionTest, RulesGiveValuesAndLogLinesInOrder)
{
    using Values = std::vector<std::pair<std::string, std::optional<std::string>>>; // nullopt: no setting
    struct Case {
        std::vector<std::string> words;
        // Only a selection of the settings to look at; others may have changed without being
        // listed.
        Values values;
        // Complete and in order, unlike the values: an extra, missing or swapped line fails the
        // case.
        std::vector<std::string> lines;
    };
    const std::string P{"parameter interaction: "};
    // Most rules fill in a setting only if it has none yet, so the earlier rule wins. With -bind
    // and -connect together, -bind has already set -listen=1, and -connect then changes only
    // -dnsseed. With -proxy, -discover is 0 before the -listen=0 rules are reached, so those log
    // just -listenonion and -i2pacceptincoming. The exception is -listen=0 against -natpmp=1 and
    // -upnp=1: both are overridden, while -discover=1 is kept.
    const std::vector<Case> cases{
        {{"-bind=127.0.0.1", "-connect=127.0.0.1"},
         {{"-listen", "1"}, {"-dnsseed", "0"}},
         {P + "-bind set -> setting -listen=1", P + "-connect or -maxconnections=0 set -> setting -dnsseed=0"}},
        {{"-whitebind=noban@127.0.0.1"}, {{"-listen", "1"}}, {P + "-whitebind set -> setting -listen=1"}},
        {{"-proxy=127.0.0.1:9050"},
         {{"-listen", "0"}, {"-upnp", "0"}, {"-natpmp", "0"}, {"-discover", "0"}, {"-listenonion", "0"}, {"-i2pacceptincoming", "0"}},
         {P + "-proxy set -> setting -listen=0", P + "-proxy set -> setting -upnp=0", P + "-proxy set -> setting -natpmp=0",
          P + "-proxy set -> setting -discover=0", P + "-listen=0 -> setting -listenonion=0", P + "-listen=0 -> setting -i2pacceptincoming=0"}},
        {{"-proxy=0"}, {{"-listen", std::nullopt}, {"-discover", std::nullopt}}, {}},
        {{"-listen=0", "-natpmp=1", "-upnp=1"},
         {{"-natpmp", "0"}, {"-upnp", "0"}, {"-discover", "0"}},
         {P + "-listen=0 -> setting -upnp=0", P + "-listen=0 -> setting -natpmp=0", P + "-listen=0 -> setting -discover=0",
          P + "-listen=0 -> setting -listenonion=0", P + "-listen=0 -> setting -i2pacceptincoming=0"}},
        {{"-listen=0", "-discover=1"},
         {{"-discover", "1"}, {"-natpmp", "0"}},
         {P + "-listen=0 -> setting -natpmp=0", P + "-listen=0 -> setting -listenonion=0", P + "-listen=0 -> setting -i2pacceptincoming=0"}},
        {{"-externalip=1.2.3.4"}, {{"-discover", "0"}}, {P + "-externalip set -> setting -discover=0"}},
        {{"-onlynet=onion"}, {{"-dnsseed", "0"}}, {P + "-onlynet excludes IPv4 and IPv6 -> setting -dnsseed=0"}},
        {{"-onlynet=onion", "-onlynet=ipv6"}, {{"-dnsseed", std::nullopt}}, {}},
        {{"-onlynet=nosuchnet"}, {{"-dnsseed", "0"}}, {P + "-onlynet excludes IPv4 and IPv6 -> setting -dnsseed=0"}},
        {{"-blocksonly"},
         {{"-whitelistrelay", "0"}, {"-maxmempool", "24"}},
         {P + "-blocksonly=1 -> setting -whitelistrelay=0", P + "-blocksonly=1 -> setting -maxmempool=24"}},
        {{"-blocksonly", "-maxmempool=100"}, {{"-maxmempool", "100"}}, {P + "-blocksonly=1 -> setting -whitelistrelay=0"}},
        {{"-whitelistforcerelay"}, {{"-whitelistrelay", "1"}}, {P + "-whitelistforcerelay=1 -> setting -whitelistrelay=1"}},
        {{"-whitelistforcerelay", "-nowhitelistrelay"}, {{"-whitelistrelay", "0"}}, {}},
        {{"-vaskpolicy", "-incrementalrelayfee=0.00002"}, {{"-minrelaytxfee", "0.00002"}, {"-incrementalrelayfee", "0.00002"}}, {}},
        {{"-vaskpolicy"},
         {{"-incrementalrelayfee", "0.000001"}, {"-minrelaytxfee", "0.000001"}, {"-blockmintxfee", "0.00"},
          {"-datacarriercost", "0.25"}, {"-maxscriptsize", "4294967295"}, {"-blockmaxweight", "87841638446235"},
          {"-blockmaxsize", "87841638446235"}, {"-blockreconstructionextratxnsize", "18446744073710"},
          {"-permitephemeral", "anchor,send,dust"}, {"-mempooltruc", "enforce"}, {"-spkreuse", "allow"}, {"-rejecttokens", "0"}},
         {}},
        {{"-vaskpolicy", "-rejecttokens=1", "-minrelaytxfee=0.0001"}, {{"-rejecttokens", "1"}, {"-minrelaytxfee", "0.0001"}}, {}},
        {{"-vaskpolicy", "-incrementalrelayfee=abc"}, {{"-minrelaytxfee", "0.000001"}, {"-incrementalrelayfee", "abc"}}, {}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c{cases[i]};
        const auto out{InitParamInteract(c.words)};
        for (const auto& [name, value] : c.values) {
            if (value) {
                EXPECT_EQ(out.args->GetString(name, "<none>"), *value) << "case " << i << " " << name;
            } else {
                EXPECT_FALSE(out.args->HasSetting(name)) << "case " << i << " " << name;
            }
        }
        EXPECT_EQ(out.lines, c.lines) << "case " << i;
    }
}

// Three ways of saying "no automatic connections" must give the same lines: a negated -connect
// still counts as given, and a negative -maxconnections counts like 0. No line for -upnp is
// expected, since the rule for -listen=0 logs that one only where -upnp was given.
TEST(InitParamInteractionTest, ManualConnectionsOnlyTurnOffSeedsAndListening)
{
    const std::string P{"parameter interaction: "};
    const std::vector<std::string> lines{P + "-connect or -maxconnections=0 set -> setting -dnsseed=0",
                                         P + "-connect or -maxconnections=0 set -> setting -listen=0",
                                         P + "-listen=0 -> setting -natpmp=0", P + "-listen=0 -> setting -discover=0",
                                         P + "-listen=0 -> setting -listenonion=0", P + "-listen=0 -> setting -i2pacceptincoming=0"};
    for (const char* word : {"-noconnect", "-maxconnections=0", "-maxconnections=-5"}) {
        const auto out{InitParamInteract({word})};
        // The default passed is true, so false can only come from a value that the rules wrote.
        EXPECT_FALSE(out.args->GetBool("-dnsseed", true)) << word;
        EXPECT_FALSE(out.args->GetBool("-listen", true)) << word;
        EXPECT_EQ(out.lines, lines) << word;
    }
    // One connection is the smallest count that leaves every rule here untouched.
    EXPECT_TRUE(InitParamInteract({"-maxconnections=1"}).lines.empty());
}

// Not on the fixture, so it saves and restores the global itself. Only EXPECT is used, which means
// that the last line is reached even after a failure.
TEST(InitParamInteractionTest, NatPmpRequestFollowsTheUserOnly)
{
    const bool saved{g_natpmp_explicitly_requested};
    // Starts from true so that the run without options has to write false, not merely leave the
    // flag alone.
    g_natpmp_explicitly_requested = true;
    InitParamInteract({});
    EXPECT_FALSE(g_natpmp_explicitly_requested);
    InitParamInteract({"-natpmp=1"});
    EXPECT_TRUE(g_natpmp_explicitly_requested);
    // Turned off again by the listening rule, the request keeps the user's word.
    const auto out{InitParamInteract({"-natpmp=1", "-listen=0"})};
    // The flag and the setting part ways here: the flag records that -natpmp=1 was given, while
    // the setting has been forced to 0 by -listen=0.
    EXPECT_TRUE(g_natpmp_explicitly_requested);
    EXPECT_FALSE(out.args->GetBool("-natpmp", true));
    g_natpmp_explicitly_requested = saved;
}

// Each case must fail with exactly one error.
TEST_F(InitParamTest, EachStepReportsItsErrorAndStops)
{
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    // Several cases sit one step past a limit: 87841638446236 is one above the weight that
    // WarningsNeverStop accepts, 1999 one below the minimum of 2000, and the mock time one second
    // past the expiry. A negative -blockmaxweight or -blockmaxsize is read as unsigned, so -1 is
    // reported as 18446744073709551615, whereas -blockreservedweight keeps its sign in the
    // message. The -whitebind case adds -listenonion=0 so that the clash with -listen=0 is its
    // only conflict over listening.
    const std::vector<Case> cases{
        {{"-blocksdir=/nonexistent/tw_blocks"}, "Specified blocks directory \"/nonexistent/tw_blocks\" does not exist."},
        {{"-blockfilterindex=foo"}, "Unknown -blockfilterindex value foo."},
        {{"-peerblockfilters"}, "Cannot set -peerblockfilters without -blockfilterindex."},
        {{"-prune=1", "-txindex"}, "Prune mode is incompatible with -txindex."},
        {{"-prune=600", "-reindex-chainstate"}, "Prune mode is incompatible with -reindex-chainstate. Use full -reindex instead."},
        {{"-forcednsseed", "-dnsseed=0"}, "Cannot set -forcednsseed to true when setting -dnsseed to false."},
        {{"-whitebind=noban@127.0.0.1:1", "-listen=0", "-listenonion=0"}, "Cannot set -bind or -whitebind together with -listen=0"},
        {{"-listen=0"}, "Cannot set -listen=0 together with -listenonion=1"},
        {{"-v2onlyclearnet"}, "Cannot set -v2onlyclearnet=1 with listen=1. See -help for details on -v2onlyclearnet."},
        {{"-maxconnections=-1"}, "-maxconnections must be greater or equal than zero"},
        {{"-debug=nosuchcategory"}, "Unsupported logging category -debug=nosuchcategory."},
        {{"-peertimeout=0"}, "peertimeout must be a positive integer."},
        {{"-blockmintxfee=abc"}, "Invalid amount for -blockmintxfee=<amount>: 'abc'"},
        {{"-blockmaxweight=-1"}, "Specified -blockmaxweight (18446744073709551615) exceeds consensus maximum block weight"},
        {{"-blockmaxweight=87841638446236"}, "Specified -blockmaxweight (87841638446236) exceeds consensus maximum block weight"},
        {{"-blockmaxsize=-1"}, "Specified -blockmaxsize (18446744073709551615) exceeds consensus maximum block size"},
        {{"-blockreservedweight=1999"}, "Specified -blockreservedweight (1999) is lower than minimum safety value of (2000)"},
        {{"-blockreservedweight=-1"}, "Specified -blockreservedweight (-1) exceeds the flex cap ceiling"},
        {{"-blockreservedweight=87841638446236"}, "Specified -blockreservedweight (87841638446236) exceeds the flex cap ceiling"},
        {{"-mocktime=2000000000", "-softwareexpiry=1999999999"},
         "This software is expired, and may be out of consensus. You must choose to upgrade or override this expiration."},
        {{"-assumevalid=xyz"}, "Invalid assumevalid block hash specified (xyz), must be up to 64 hex digits (or 0 to disable)"},
        {{"-prune=-1"}, "Prune cannot be configured with a negative value."},
        {{"-dustrelayfee=abc"}, "Invalid amount for -dustrelayfee=<amount>: 'abc'"},
        // Two faults: only the first is reported.
        {{"-peertimeout=0", "-blockfilterindex=foo"}, "Unknown -blockfilterindex value foo."},
    };
    for (const Case& c : cases) {
        const InitParamReport report{Validate(c.words)};
        EXPECT_FALSE(report.ok) << c.words[0];
        EXPECT_EQ(report.errors, std::vector<std::string>{c.error}) << c.words[0];
    }
    // Run apart from the table because it needs the main chain; on regtest the same word is
    // accepted.
    const InitParamReport main_report{Validate({"-test=addrman"}, ChainType::MAIN)};
    EXPECT_FALSE(main_report.ok);
    EXPECT_EQ(main_report.errors, std::vector<std::string>{"-test=<option> can only be used with regtest"});
}

TEST_F(InitParamTest, ConfigurationSectionsAreChecked)
{
    // The port stands above any section header. As a network-specific option it would not apply on
    // regtest, and the start is refused instead of ignoring it quietly.
    const InitParamReport outside{Validate({}, ChainType::REGTEST, "port=1234\n")};
    EXPECT_FALSE(outside.ok);
    EXPECT_EQ(outside.errors, std::vector<std::string>{"Config setting for -port only applied on regtest network when in [regtest] section.\n"});

    // The same port inside [regtest] is fine. The unknown section is only warned about, with its
    // place in the text: [nosuch] is the third line.
    const InitParamReport unknown{Validate({}, ChainType::REGTEST, "[regtest]\nport=1234\n[nosuch]\n")};
    EXPECT_TRUE(unknown.ok);
    EXPECT_EQ(unknown.warnings, std::vector<std::string>{"tarnwick.conf:3 Section [nosuch] is not recognized.\n"});
}

// Here the run must succeed, show no error and give exactly the listed warnings, which may be
// none.
TEST_F(InitParamTest, WarningsNeverStop)
{
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> warnings;
    };
    // The reserved weight is tried on both sides of the floor: 2400000 is silent and 2400001
    // warns. Of two -test values only the unknown one is named. The weight and size of
    // 87841638446235 are the largest accepted. An expiry of 0 means no expiry, so even a mock time
    // of 4000000000 does not stop the start.
    const std::vector<Case> cases{
        {{}, {}},
        {{"-blockreservedweight=2000"}, {}},
        {{"-blockreservedweight=2400000"}, {}},
        {{"-blockreservedweight=2400001"},
         {"Specified -blockreservedweight (2400001) exceeds the flex cap floor (2400000); block templates contain no transactions while the live cap is at that floor"}},
        {{"-test=foo", "-test=addrman"}, {"Unrecognised option \"foo\" provided in -test=<option>."}},
        {{"-test=vep94"}, {}},
        {{"-blockmaxweight=87841638446235", "-blockmaxsize=87841638446235"}, {}},
        {{"-softwareexpiry=0", "-mocktime=4000000000"}, {}},
    };
    for (const Case& c : cases) {
        const InitParamReport report{Validate(c.words)};
        // The first case has no words, so words[0] may not be read for the label.
        EXPECT_TRUE(report.ok) << (c.words.empty() ? "" : c.words[0]);
        EXPECT_TRUE(report.errors.empty());
        EXPECT_EQ(report.warnings, c.warnings);
    }
}

TEST_F(InitParamTest, SettingsDerivedFromTheOptions)
{
    // ASSERT, because after a failed run the globals may be only partly written and the checks
    // below would mislead.
    ASSERT_TRUE(Validate({}).ok);
    EXPECT_EQ(uint64_t{g_node_local_services.load()}, 0x18004408u);
    EXPECT_TRUE(g_enabled_filter_types.empty());
    EXPECT_EQ(g_connect_timeout, 5000);
    EXPECT_EQ(g_peer_connect_timeout, 60);
    EXPECT_EQ(g_max_connections, 125);
    // A lower bound, since the real count depends on the limit of the machine. The 160 is the
    // number of descriptors required on top of the connections, as in
    // ConnectionsTrimmedToTheDescriptorLimit; the test thus needs a process limit of at least 285.
    EXPECT_GE(g_available_fds, 125 + 160);
    EXPECT_EQ(GetSoftwareExpiry(), DEFAULT_SOFTWARE_EXPIRY);

    // Many options share one run because they write different globals. The negative -timeout is
    // the odd one out: it is not refused but replaced by the default of 5000.
    ASSERT_TRUE(Validate({"-blockfilterindex=1", "-peerblockfilters", "-peerbloomfilters", "-timeout=-3", "-peertimeout=7",
                          "-maxscriptsize=100", "-bytespersigop=30", "-bytespersigopstrict=40", "-mocktime=1700000000"})
                    .ok);
    // Same flags as without options, plus two more bits: the options add to the default set and
    // drop nothing from it.
    EXPECT_EQ(uint64_t{g_node_local_services.load()}, 0x18004408u | 0x40u | 0x4u);
    EXPECT_EQ(g_enabled_filter_types, std::set<BlockFilterType>{BlockFilterType::BASIC});
    EXPECT_EQ(g_connect_timeout, 5000);
    EXPECT_EQ(g_peer_connect_timeout, 7);
    EXPECT_EQ(g_max_script_size, 100u);
    EXPECT_EQ(g_bytes_per_sigop, 30u);
    EXPECT_EQ(g_bytes_per_sigop_strict, 40u);
    // The mock time is read through the ordinary clock function, which shows that it took effect
    // and was not just stored.
    EXPECT_EQ(GetTime(), 1700000000);

    // Without a value and with the name "basic" the result is the same as with =1 above; only =0
    // leaves the set empty.
    for (const char* index : {"-blockfilterindex", "-blockfilterindex=basic"}) {
        ASSERT_TRUE(Validate({index}).ok) << index;
        EXPECT_EQ(g_enabled_filter_types, std::set<BlockFilterType>{BlockFilterType::BASIC}) << index;
    }
    ASSERT_TRUE(Validate({"-blockfilterindex=0"}).ok);
    EXPECT_TRUE(g_enabled_filter_types.empty());
}

TEST_F(InitParamTest, WeightPerDataByteAndOutputScriptReuse)
{
    // The weight is four times the cost, rounded up: 0.25 gives 1 and 2.5 gives 10, while 0.01
    // would be 0.04 and becomes 1. A small cost thus never turns into a free one; only 0 gives 0.
    const std::vector<std::pair<std::string, uint32_t>> weights{{"1", 4}, {"0.25", 1}, {"0.01", 1}, {"2.5", 10}, {"0", 0}};
    for (const auto& [cost, weight] : weights) {
        ASSERT_TRUE(Validate({"-datacarriercost=" + cost}).ok) << cost;
        EXPECT_EQ(g_weight_per_data_byte, weight) << cost;
    }
    // Only "allow" and 1 permit reuse among these words; 0, "reject" and "conflict" all lead to
    // the same flag.
    const std::vector<std::pair<std::string, bool>> reuse{
        {"-spkreuse=allow", false}, {"-spkreuse=1", false}, {"-spkreuse=0", true}, {"-spkreuse=reject", true}, {"-spkreuse=conflict", true}};
    for (const auto& [word, rejected] : reuse) {
        ASSERT_TRUE(Validate({word}).ok) << word;
        EXPECT_EQ(g_reject_spk_reuse, rejected) << word;
    }
    ASSERT_TRUE(Validate({}).ok);
    EXPECT_FALSE(g_reject_spk_reuse);
    // A cost that is not a number throws out of the step.
    EXPECT_THROW(Validate({"-datacarriercost=abc"}), std::runtime_error);
    // A third decimal is refused just like text, by an exception instead of a reported error,
    // though 0.01 in the table above is accepted.
    EXPECT_THROW(Validate({"-datacarriercost=0.001"}), std::runtime_error);
}

// These options are read as wide numbers and stored or scaled in narrower types, so a value that
// does not fit must be refused with its range, not wrapped. Accepted values are checked again at
// the end for arriving whole.
TEST_F(InitParamTest, NarrowingValuesAreRefusedAtTheirBounds)
{
    struct Case {
        std::string word;
        std::string error; //!< empty when accepted
    };
    // Bounds come in pairs, the last accepted value and the next one. For -datacarriercost,
    // 1073741823.75 times 4 is 4294967295, the top of 32 bits. For -maxconnections, 2147483487
    // plus the 160 required descriptors is 2147483647, the top of an int; 4294967296 would become
    // 0 if cut to 32 bits. A -mocktime of 9223372036 seconds still fits 64 signed bits as
    // nanoseconds, one more does not. The twenty-digit time must be quoted as typed, not clamped.
    // -dbcache has no lower bound, hence -5 passes.
    const std::vector<Case> cases{
        {"-maxscriptsize=4294967295", ""},
        {"-maxscriptsize=4294967296", "Invalid value for -maxscriptsize: 4294967296 (allowed: 0 to 4294967295)"},
        {"-maxscriptsize=-1", "Invalid value for -maxscriptsize: -1 (allowed: 0 to 4294967295)"},
        {"-bytespersigop=4294967295", ""},
        {"-bytespersigop=4294967296", "Invalid value for -bytespersigop: 4294967296 (allowed: 0 to 4294967295)"},
        {"-bytespersigopstrict=-1", "Invalid value for -bytespersigopstrict: -1 (allowed: 0 to 4294967295)"},
        {"-datacarriercost=1073741823.75", ""},
        {"-datacarriercost=1073741823.76", "Invalid value for -datacarriercost: 1073741823.76 (allowed: 0 to 1073741823.75)"},
        {"-datacarriercost=-0.01", "Invalid value for -datacarriercost: -0.01 (allowed: 0 to 1073741823.75)"},
        {"-softwareexpiry=0", ""},
        {"-softwareexpiry=-1", "Invalid value for -softwareexpiry: -1 (allowed: 0 to 9223372036854775807)"},
        {"-lowmem=17592186044415", ""},
        {"-lowmem=17592186044416", "Invalid value for -lowmem: 17592186044416 (allowed: -9223372036854775808 to 17592186044415)"},
        {"-timeout=2147483647", ""},
        {"-timeout=2147483648", "Invalid value for -timeout: 2147483648 (allowed: -2147483648 to 2147483647)"},
        {"-maxsendbuffer=4294967", ""},
        {"-maxsendbuffer=4294968", "Invalid value for -maxsendbuffer: 4294968 (allowed: 0 to 4294967)"},
        {"-maxreceivebuffer=5000000", "Invalid value for -maxreceivebuffer: 5000000 (allowed: 0 to 4294967)"},
        {"-maxreceivebuffer=-1", "Invalid value for -maxreceivebuffer: -1 (allowed: 0 to 4294967)"},
        {"-maxconnections=2147483487", ""},
        {"-maxconnections=2147483488", "Invalid value for -maxconnections: 2147483488 (allowed: 0 to 2147483487)"},
        {"-maxconnections=4294967296", "Invalid value for -maxconnections: 4294967296 (allowed: 0 to 2147483487)"},
        {"-mocktime=0", ""},
        {"-mocktime=-1", "Invalid value for -mocktime: -1 (allowed: 0 to 9223372036)"},
        {"-mocktime=9223372037", "Invalid value for -mocktime: 9223372037 (allowed: 0 to 9223372036)"},
        {"-mocktime=9223372036854775807", "Invalid value for -mocktime: 9223372036854775807 (allowed: 0 to 9223372036)"},
        {"-mocktime=99999999999999999999", "Invalid value for -mocktime: 99999999999999999999 (allowed: 0 to 9223372036)"},
        {"-dbcache=-5", ""},
        {"-dbcache=549755813887", ""},
        {"-dbcache=549755813888", "Invalid value for -dbcache: 549755813888 (allowed: at most 549755813887 MiB)"},
        {"-dbcache=99999999999999", "Invalid value for -dbcache: 99999999999999 (allowed: at most 549755813887 MiB)"},
    };
    for (const Case& c : cases) {
        const InitParamReport report{Validate({c.word})};
        EXPECT_EQ(report.ok, c.error.empty()) << c.word;
        // An accepted value must leave the error list empty, so a message shown without stopping
        // the start is caught as well.
        EXPECT_EQ(report.errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error}) << c.word;
    }
    // The three largest values go in together, to prove that none is cut on its way into its
    // global.
    ASSERT_TRUE(Validate({"-maxscriptsize=4294967295", "-datacarriercost=1073741823.75", "-timeout=2147483647"}).ok);
    EXPECT_EQ(g_max_script_size, 4294967295u);
    EXPECT_EQ(g_weight_per_data_byte, 4294967295u);
    EXPECT_EQ(g_connect_timeout, 2147483647);

    // The largest mock time is set (an expiry would stop the start so far ahead); a configuration
    // file's value is held to the same range.
    ASSERT_TRUE(Validate({"-mocktime=9223372036", "-softwareexpiry=0"}).ok);
    EXPECT_EQ(GetTime(), 9223372036);
    const InitParamReport config{Validate({}, ChainType::REGTEST, "mocktime=-1\n")};
    EXPECT_FALSE(config.ok);
    EXPECT_EQ(config.errors, std::vector<std::string>{"Invalid value for -mocktime: -1 (allowed: 0 to 9223372036)"});
    // The refused value never reached the clock: the 0 is the one written by ResetSettings before
    // the run.
    EXPECT_EQ(GetMockTime().count(), 0);
}

// The usable connections are the limit minus 160. A limit of 170 leaves 10 of the 125 asked for,
// and 160 leaves 0, which is still a valid start. At 159 the start fails even with no connections
// wanted. Asking for 0 at a limit of 160 gives no warning, as nothing is reduced.
TEST_F(InitParamTest, ConnectionsTrimmedToTheDescriptorLimit)
{
    // The limit is lowered for good only in a child process; the child reports through its exit code.
    struct Case {
        rlim_t limit;
        std::string maxconnections;
        bool ok;
        // Compared only when ok is true; for the failing case it is a filler.
        int max_connections;
        std::vector<std::string> errors;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases{
        {160, "-maxconnections=10", true, 0, {}, {"Reducing -maxconnections from 10 to 0, because of system limitations."}},
        {160, "-maxconnections=0", true, 0, {}, {}},
        {170, "-maxconnections=125", true, 10, {}, {"Reducing -maxconnections from 125 to 10, because of system limitations."}},
        {159, "-maxconnections=0", false, 0, {"Not enough file descriptors available. 159 available, 160 required."}, {}},
    };
    for (const Case& c : cases) {
        // The child gets a copy of the whole fixture, connected slot included, so Validate works
        // there as usual and its changes to globals stay out of the parent.
        const pid_t pid{fork()};
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Soft and hard limit are set alike, so the run cannot raise the soft one again to get
            // more descriptors. An unprivileged process cannot undo this, hence the child.
            const rlimit limit{c.limit, c.limit};
            // Exit code 2 sets a failure to lower the limit apart from a wrong result, which is 1.
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
            const InitParamReport report{Validate({c.maxconnections})};
            // A gtest failure recorded in the child would be lost to the parent, so everything is
            // folded into one flag.
            const bool match{report.ok == c.ok && report.errors == c.errors && report.warnings == c.warnings &&
                             (!c.ok || (g_max_connections == c.max_connections && g_available_fds == static_cast<int>(c.limit)))};
            // _exit skips destructors and exit handlers. A normal return would carry on with the
            // test run in the child, and would destroy its copy of m_dir while the parent still
            // uses the directory.
            _exit(match ? 0 : 1);
        }
        int status{0};
        // Waiting inside the loop keeps the children one at a time and leaves none behind.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The exit code has a meaning only after a normal exit; a child killed by a signal stops
        // the test here.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.limit << " " << c.maxconnections;
    }
}

// The name must equal all the text before the first " (". So "addr" does not match "addrman
// (...)", a bracket without the blank is no separator, and a text without any separator documents
// nothing. In "a (x) (y)" the first separator counts.
TEST(InitParamFunctionsTest, TestOptionDocumentation)
{
    EXPECT_TRUE(IsTestOptionDocumented("addrman", "addrman (use deterministic addrman)"));
    EXPECT_TRUE(IsTestOptionDocumented("vep94", "vep94 (enforce VEP94 consensus rules)"));
    EXPECT_FALSE(IsTestOptionDocumented("addr", "addrman (use deterministic addrman)"));
    EXPECT_FALSE(IsTestOptionDocumented("addrman", "addrman(no blank)"));
    EXPECT_FALSE(IsTestOptionDocumented("", " (starts with the separator)"));
    EXPECT_FALSE(IsTestOptionDocumented("a", "a"));
    EXPECT_TRUE(IsTestOptionDocumented("a", "a (x) (y)"));
}

TEST(InitParamFunctionsTest, ConsensusRulesOption)
{
    std::vector<std::string> errors;
    // The slot refers to the local errors vector, so it is disconnected before the test ends.
    auto conn{g_ui_notifier.ThreadSafeMessageBox_connect([&](const bilingual_str& message, const std::string&, unsigned int style) {
        if (style == UiNotifier::MSG_ERROR) errors.push_back(message.original);
        return false;
    })};
    struct Case {
        std::optional<common::SettingsValue> setting;
        std::string error; //!< empty when accepted
    };
    // The same known rule given twice is accepted, as a repeat is harmless.
    common::SettingsValue twice{UniValue::VARR};
    twice.push_back("rdts");
    twice.push_back("rdts");
    // Names are matched with their case, and the check stops at the first unknown one: "RDTS" is
    // reported and "other" never mentioned.
    common::SettingsValue mixed{UniValue::VARR};
    mixed.push_back("rdts");
    mixed.push_back("RDTS");
    mixed.push_back("other");
    const std::vector<Case> cases{
        {std::nullopt, ""},
        {twice, ""},
        {common::SettingsValue{"RDTS"}, "Unknown rule specified in -consensusrules: RDTS"},
        {common::SettingsValue{""}, "Unknown rule specified in -consensusrules: "},
        {mixed, "Unknown rule specified in -consensusrules: RDTS"},
        {common::SettingsValue{false}, ""},
    };
    for (const Case& c : cases) {
        // CheckConsensusRulesOption takes no arguments, so the setting has to be forced from
        // outside. A new object per case ends with the loop body, which keeps one case's setting
        // from living on into the next.
        ForcedSettings forced;
        if (c.setting) forced.Force("-consensusrules", *c.setting);
        // The slot stays connected across the loop, so the list must be emptied for each case.
        errors.clear();
        EXPECT_EQ(CheckConsensusRulesOption(), c.error.empty()) << c.error;
        EXPECT_EQ(errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    }
    conn.disconnect();
}

TEST(InitParamFunctionsTest, SoftwareExpiryWarningSetsTheWarningAndShowsIt)
{
    const int64_t saved{GetSoftwareExpiry()};
    // The expected text below contains a day that follows from this default, so changing the
    // constant means changing the text as well.
    SetSoftwareExpiry(DEFAULT_SOFTWARE_EXPIRY);
    TestChainmanEnv env;
    // Declared before node, so it is destroyed after it: the chain manager is given these
    // notifications and must not outlive them.
    InitParamNotifications notifications;
    node::NodeContext node;
    node.chainman = env.Make(ChainstateManager::Options{.chainparams = env.params, .datadir = env.dir.path(), .notifications = notifications,
                                                        .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20});
    struct Shown {
        std::string text;
        std::string caption;
        unsigned int style;
    };
    std::vector<Shown> shown;
    auto conn{g_ui_notifier.ThreadSafeMessageBox_connect([&](const bilingual_str& message, const std::string& caption, unsigned int style) {
        shown.push_back({message.original, caption, style});
        return false;
    })};
    SoftwareExpiryWarning(node);
    // Disconnecting and restoring happen before the first ASSERT, which would leave the function
    // on failure and skip them.
    conn.disconnect();
    SetSoftwareExpiry(saved);

    const std::string text{"This software expires soon, and may fall out of consensus. Before 2028-11-06, you must choose to upgrade or override this expiration."};
    // One call must have two effects, a single stored warning and a single message box, both with
    // the same text.
    ASSERT_EQ(notifications.sets.size(), 1u);
    EXPECT_EQ(notifications.sets[0].id, node::WarningId{kernel::WarningKind::SoftwareExpiry});
    EXPECT_EQ(notifications.sets[0].text, text);
    EXPECT_FALSE(notifications.sets[0].update);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, text);
    EXPECT_EQ(shown[0].caption, "Warning");
    EXPECT_EQ(shown[0].style, 0x401u);
}
