// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/mempool_args.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/interface_ui.h>
#include <kernel/mempool_options.h>
#include <util/chaintype.h>
#include <util/result.h>

#include <test/util/chainselect.h>
#include <test/util/logcapture.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> MEMPOOL_ARGS_NAMES{
    "-checkmempool", "-maxmempool", "-mempoolexpiry", "-minrelaycoinblocks", "-minrelaymaturity",
    "-incrementalrelayfee", "-minrelaytxfee", "-dustrelayfee", "-dustdynamic", "-maxtxlegacysigops",
    "-permitbareanchor", "-permitbarepubkey", "-permitbaremultisig", "-rejectparasites", "-rejecttokens",
    "-subdustfeepenalty", "-datacarrier", "-datacarriersize", "-datacarrierfullcount", "-acceptnonstddatacarrier",
    "-permitbaredatacarrier", "-acceptnonstdtxn", "-acceptunknownwitness", "-mempoolreplacement", "-mempoolfullrbf",
    "-mempooltruc", "-permitephemeral", "-persistmempoolv1", "-limitancestorcount", "-limitdescendantcount",
    "-limitancestorsize", "-limitdescendantsize"};

//! Options parsed from a command line into a manager that knows the mempool options.
std::unique_ptr<ArgsManager> MempoolArgsParse(const std::vector<std::string>& words)
{
    auto args{std::make_unique<ArgsManager>()};
    for (const std::string& name : MEMPOOL_ARGS_NAMES) args->AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    std::vector<const char*> argv{"tarnwickd"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    std::string error;
    EXPECT_TRUE(args->ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    return args;
}

struct MempoolArgsOutcome {
    kernel::MemPoolOptions options;
    std::optional<std::string> error; //!< untranslated text when the reading failed
};

MempoolArgsOutcome MempoolArgsApply(const std::vector<std::string>& words, const kernel::MemPoolOptions& start = {})
{
    const SelectedChain chain{ChainType::REGTEST};
    const auto args{MempoolArgsParse(words)};
    MempoolArgsOutcome out{start, std::nullopt};
    const auto result{ApplyArgsManOptions(*args, Params(), out.options)};
    if (!result) out.error = util::ErrorString(result).original;
    return out;
}

//! Collects the init warnings shown while it lives.
class MempoolArgsWarnings
{
public:
    MempoolArgsWarnings()
        : m_conn{g_ui_notifier.ThreadSafeMessageBox_connect([this](const bilingual_str& message, const std::string&, unsigned int style) {
              if (style == UiNotifier::MSG_WARNING) texts.push_back(message.original);
              return false;
          })}
    {
    }
    ~MempoolArgsWarnings() { m_conn.disconnect(); }
    std::vector<std::string> texts;

private:
    boost::signals2::connection m_conn;
};

} // namespace

TEST(MempoolArgsTest, NoOptionsKeepEveryDefault)
{
    const auto out{MempoolArgsApply({})};
    ASSERT_FALSE(out.error);
    const kernel::MemPoolOptions defaults{};
    EXPECT_EQ(out.options.check_ratio, defaults.check_ratio);
    EXPECT_EQ(out.options.max_size_bytes, 300'000'000);
    EXPECT_EQ(out.options.expiry, 1'209'600);
    EXPECT_EQ(out.options.incremental_relay_feerate, CFeeRate{1000});
    EXPECT_EQ(out.options.min_relay_feerate, CFeeRate{0});
    EXPECT_EQ(out.options.dust_relay_feerate, CFeeRate{250});
    EXPECT_EQ(out.options.dust_relay_target, 0);
    EXPECT_EQ(out.options.dust_relay_multiplier, 3000);
    EXPECT_EQ(out.options.max_tx_legacy_sigops, 2500u);
    EXPECT_EQ(out.options.max_datacarrier_bytes, std::optional<uint32_t>{38});
    EXPECT_TRUE(out.options.datacarrier_fullcount && out.options.permit_bare_anchor && out.options.reject_parasites &&
                out.options.reject_tokens && out.options.subdust_fee_penalty && out.options.require_standard &&
                out.options.accept_unknown_witness && out.options.permit_ephemeral_anchor);
    EXPECT_FALSE(out.options.permit_bare_datacarrier || out.options.permit_bare_pubkey || out.options.permit_bare_multisig ||
                 out.options.accept_nonstd_datacarrier || out.options.permit_ephemeral_send ||
                 out.options.permit_ephemeral_dust || out.options.persist_v1_dat);
    EXPECT_EQ(out.options.rbf_policy, RbfPolicy::Always);
    EXPECT_EQ(out.options.truc_policy, TrucPolicy::Accept);
    EXPECT_EQ(out.options.limits.ancestor_count, 25);
    EXPECT_EQ(out.options.limits.descendant_size_vbytes, 598'000);
}

TEST(MempoolArgsTest, ScaledAndPlainNumbers)
{
    const auto out{MempoolArgsApply({"-checkmempool=7", "-maxmempool=5", "-mempoolexpiry=2", "-minrelaycoinblocks=9",
                                     "-minrelaymaturity=3", "-maxtxlegacysigops=4000", "-limitancestorcount=3",
                                     "-limitdescendantcount=4", "-limitancestorsize=101", "-limitdescendantsize=7",
                                     "-persistmempoolv1"})};
    ASSERT_FALSE(out.error);
    EXPECT_EQ(out.options.check_ratio, 7);
    EXPECT_EQ(out.options.max_size_bytes, 5'000'000);
    EXPECT_EQ(out.options.expiry, 7200);
    EXPECT_EQ(out.options.min_relay_coin_blocks, 9);
    EXPECT_EQ(out.options.min_relay_maturity, 3);
    EXPECT_EQ(out.options.max_tx_legacy_sigops, 4000u);
    EXPECT_EQ(out.options.limits.ancestor_count, 3);
    EXPECT_EQ(out.options.limits.descendant_count, 4);
    EXPECT_EQ(out.options.limits.ancestor_size_vbytes, 101'000);
    EXPECT_EQ(out.options.limits.descendant_size_vbytes, 7000);
    EXPECT_TRUE(out.options.persist_v1_dat);
}

TEST(MempoolArgsTest, ValuesThatDoNotFitAreRefusedByName)
{
    struct Case {
        std::string arg;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases{
        {"-maxmempool=9223372036854", std::nullopt},
        {"-maxmempool=9223372036855", "Invalid value for -maxmempool: 9223372036855 (allowed: -9223372036854 to 9223372036854)"},
        {"-mempoolexpiry=2562047788015215", std::nullopt},
        {"-mempoolexpiry=2562047788015216", "Invalid value for -mempoolexpiry: 2562047788015216 (allowed: -2562047788015215 to 2562047788015215)"},
        {"-limitancestorsize=9223372036854775", std::nullopt},
        {"-limitancestorsize=9223372036854776", "Invalid value for -limitancestorsize: 9223372036854776 (allowed: -9223372036854775 to 9223372036854775)"},
        {"-limitdescendantsize=-9223372036854776", "Invalid value for -limitdescendantsize: -9223372036854776 (allowed: -9223372036854775 to 9223372036854775)"},
        {"-checkmempool=2147483647", std::nullopt},
        {"-checkmempool=2147483648", "Invalid value for -checkmempool: 2147483648 (allowed: -2147483648 to 2147483647)"},
        {"-minrelaymaturity=-2147483649", "Invalid value for -minrelaymaturity: -2147483649 (allowed: -2147483648 to 2147483647)"},
        {"-maxtxlegacysigops=4294967295", std::nullopt},
        {"-maxtxlegacysigops=4294967296", "Invalid value for -maxtxlegacysigops: 4294967296 (allowed: 0 to 4294967295)"},
        {"-maxtxlegacysigops=-1", "Invalid value for -maxtxlegacysigops: -1 (allowed: 0 to 4294967295)"},
    };
    for (const Case& c : cases) {
        const auto out{MempoolArgsApply({c.arg})};
        EXPECT_EQ(out.error, c.error) << c.arg;
    }
    EXPECT_EQ(MempoolArgsApply({"-maxmempool=9223372036854"}).options.max_size_bytes, 9'223'372'036'854'000'000);
    EXPECT_EQ(MempoolArgsApply({"-maxtxlegacysigops=4294967295"}).options.max_tx_legacy_sigops, 4294967295u);
}

TEST(MempoolArgsTest, FeeRatesAndTheRaisedMinimum)
{
    {
        LogCapture log;
        const auto out{MempoolArgsApply({"-incrementalrelayfee=0.00002"})};
        ASSERT_FALSE(out.error);
        EXPECT_EQ(out.options.incremental_relay_feerate, CFeeRate{2000});
        EXPECT_EQ(out.options.min_relay_feerate, CFeeRate{2000});
        EXPECT_TRUE(log.Contains("Increasing minrelaytxfee to 0.00002000 COIN/kvB to match incrementalrelayfee\n"));
    }
    {
        // A minimum the user gave is never raised; without -incrementalrelayfee nothing is raised either.
        LogCapture log;
        EXPECT_EQ(MempoolArgsApply({"-incrementalrelayfee=0.00002", "-minrelaytxfee=0.00001"}).options.min_relay_feerate, CFeeRate{1000});
        EXPECT_EQ(MempoolArgsApply({}).options.min_relay_feerate, CFeeRate{0});
        EXPECT_FALSE(log.Contains("Increasing minrelaytxfee"));
    }
    {
        // The start-up dry run adjusts the same values without saying so; the second reading logs them.
        const SelectedChain chain{ChainType::REGTEST};
        const auto args{MempoolArgsParse({"-incrementalrelayfee=0.00002", "-datacarriersize=80"})};
        LogCapture log;
        kernel::MemPoolOptions quiet{};
        ASSERT_TRUE(ApplyArgsManOptions(*args, Params(), quiet, /*log_adjustments=*/false));
        EXPECT_EQ(quiet.min_relay_feerate, CFeeRate{2000});
        EXPECT_EQ(quiet.max_datacarrier_bytes, 38u);
        EXPECT_FALSE(log.Contains("Increasing minrelaytxfee") || log.Contains("Limiting datacarriersize"));
        kernel::MemPoolOptions logged{};
        ASSERT_TRUE(ApplyArgsManOptions(*args, Params(), logged));
        EXPECT_EQ(logged.min_relay_feerate, CFeeRate{2000});
        EXPECT_TRUE(log.Contains("Increasing minrelaytxfee to 0.00002000 COIN/kvB to match incrementalrelayfee\n"));
        EXPECT_TRUE(log.Contains("Limiting datacarriersize to 38\n"));
    }
    EXPECT_EQ(MempoolArgsApply({"-dustrelayfee=0.00000001"}).options.dust_relay_feerate, CFeeRate{1});

    struct Case {
        std::string arg;
        std::string error;
    };
    const std::vector<Case> bad{
        {"-incrementalrelayfee=abc", "Invalid amount for -incrementalrelayfee=<amount>: 'abc'"},
        {"-minrelaytxfee=-1", "Invalid amount for -minrelaytxfee=<amount>: '-1'"},
        {"-dustrelayfee=", "Invalid amount for -dustrelayfee=<amount>: ''"},
    };
    for (const Case& c : bad) EXPECT_EQ(MempoolArgsApply({c.arg}).error, c.error) << c.arg;
}

TEST(MempoolArgsTest, DustDynamicGrammar)
{
    struct Case {
        std::string value;
        int32_t target;
        int32_t multiplier;
        std::string error; //!< empty when accepted
    };
    const std::string prefix{"Invalid mode for dustdynamic: "};
    const std::vector<Case> cases{
        {"off", 0, 3000, ""},
        {"0", 0, 3000, ""},
        {"2*target:6", -6, 2000, ""},
        {"1.5*mempool:100", 100, 1500, ""},
        {"target:1008", -1008, 3000, ""},
        {"0.001*target:2", -2, 1, ""},
        {"target:1", 0, 0, "target must be at least 2 blocks"},
        {"target:2000", 0, 0, "target can only be at most 1008 blocks"},
        {"target:65536", 0, 0, "failed to parse target block count"},
        {"target:+5", 0, 0, "failed to parse target block count"},
        {"target:", 0, 0, "failed to parse target block count"},
        {"mempool:-5", 0, 0, "mempool position must be at least 1 kB"},
        {"mempool:0", 0, 0, "mempool position must be at least 1 kB"},
        {"mempool:2147483648", 0, 0, "failed to parse mempool position"},
        {"mempool:1x", 0, 0, "failed to parse mempool position"},
        {"foo", 0, 0, "\"foo\""},
        {"2*foo", 0, 0, "\"foo\""},
        {"offline", 0, 0, "\"offline\""},
        {"0*target:6", 0, 0, "failed to parse multiplier"},
        {"2147483.648*target:6", 0, 0, "failed to parse multiplier"},
        {"1.0001*target:6", 0, 0, "failed to parse multiplier"},
    };
    for (const Case& c : cases) {
        const auto out{MempoolArgsApply({"-dustdynamic=" + c.value})};
        if (c.error.empty()) {
            ASSERT_FALSE(out.error) << c.value << ": " << *out.error;
            EXPECT_EQ(out.options.dust_relay_target, c.target) << c.value;
            EXPECT_EQ(out.options.dust_relay_multiplier, c.multiplier) << c.value;
        } else {
            EXPECT_EQ(out.error, prefix + c.error) << c.value;
        }
    }
}

TEST(MempoolArgsTest, DataCarrierLimitKeepsItsUnsignedReading)
{
    struct Case {
        std::vector<std::string> args;
        std::optional<uint32_t> limit;
        bool warned;
    };
    const std::vector<Case> cases{
        {{"-datacarriersize=20"}, 20, false},
        {{"-datacarriersize=38"}, 38, false},
        {{"-datacarriersize=80"}, 38, true},
        {{"-datacarriersize=-1"}, 38, true},
        {{"-datacarrier=0", "-datacarriersize=20"}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        LogCapture log;
        const auto out{MempoolArgsApply(c.args)};
        ASSERT_FALSE(out.error);
        EXPECT_EQ(out.options.max_datacarrier_bytes, c.limit) << c.args[0];
        EXPECT_EQ(log.Contains("Limiting datacarriersize to 38\n"), c.warned) << c.args[0];
    }
    const auto out{MempoolArgsApply({"-nodatacarrierfullcount", "-acceptnonstddatacarrier", "-permitbaredatacarrier",
                                     "-acceptnonstdtxn", "-noacceptunknownwitness", "-permitbarepubkey", "-permitbaremultisig",
                                     "-norejectparasites", "-norejecttokens", "-nosubdustfeepenalty", "-nopermitbareanchor"})};
    EXPECT_FALSE(out.options.datacarrier_fullcount || out.options.require_standard || out.options.accept_unknown_witness ||
                 out.options.reject_parasites || out.options.reject_tokens || out.options.subdust_fee_penalty ||
                 out.options.permit_bare_anchor);
    EXPECT_TRUE(out.options.accept_nonstd_datacarrier && out.options.permit_bare_datacarrier && out.options.permit_bare_pubkey &&
                out.options.permit_bare_multisig);
}

TEST(MempoolArgsTest, ReplacementPolicyTruthTable)
{
    struct Case {
        std::vector<std::string> args;
        RbfPolicy start;
        RbfPolicy policy;
        bool warned;
    };
    const std::vector<Case> cases{
        {{}, RbfPolicy::Always, RbfPolicy::Always, false},
        {{"-mempoolreplacement=fee,optin"}, RbfPolicy::Always, RbfPolicy::OptIn, false},
        {{"-mempoolreplacement=fee,-optin"}, RbfPolicy::Always, RbfPolicy::Always, false},
        {{"-mempoolreplacement=-optin"}, RbfPolicy::Always, RbfPolicy::Never, false},
        {{"-mempoolreplacement=optin+-optin"}, RbfPolicy::Always, RbfPolicy::Never, false},
        {{"-mempoolreplacement=0"}, RbfPolicy::Always, RbfPolicy::Never, false},
        {{"-mempoolreplacement=fee"}, RbfPolicy::Always, RbfPolicy::Always, false},
        {{"-mempoolreplacement=fee"}, RbfPolicy::Never, RbfPolicy::Always, false},
        {{"-mempoolreplacement=fee", "-mempoolfullrbf=0"}, RbfPolicy::Always, RbfPolicy::OptIn, false},
        {{"-mempoolreplacement"}, RbfPolicy::Never, RbfPolicy::Always, false},
        {{"-mempoolfullrbf=0"}, RbfPolicy::Always, RbfPolicy::OptIn, false},
        {{"-mempoolfullrbf=0"}, RbfPolicy::Never, RbfPolicy::Never, false},
        {{"-mempoolfullrbf=1"}, RbfPolicy::Never, RbfPolicy::Always, false},
        {{"-mempoolreplacement=0", "-mempoolfullrbf=1"}, RbfPolicy::Always, RbfPolicy::Never, true},
        {{"-mempoolreplacement=fee", "-mempoolfullrbf=1"}, RbfPolicy::Never, RbfPolicy::Always, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c{cases[i]};
        MempoolArgsWarnings warnings;
        kernel::MemPoolOptions start{};
        start.rbf_policy = c.start;
        const auto out{MempoolArgsApply(c.args, start)};
        ASSERT_FALSE(out.error);
        EXPECT_EQ(out.options.rbf_policy, c.policy) << "case " << i;
        if (c.warned) {
            EXPECT_EQ(warnings.texts, std::vector<std::string>{"False mempoolreplacement option contradicts true mempoolfullrbf; disallowing all RBF"});
        } else {
            EXPECT_TRUE(warnings.texts.empty()) << "case " << i;
        }
    }
}

TEST(MempoolArgsTest, TrucPolicyTruthTable)
{
    struct Case {
        std::string arg;
        TrucPolicy policy;
    };
    const std::vector<Case> cases{
        {"-mempooltruc", TrucPolicy::Enforce},
        {"-mempooltruc=reject", TrucPolicy::Reject},
        {"-mempooltruc=accept,enforce", TrucPolicy::Enforce},
        {"-mempooltruc=enforce,reject", TrucPolicy::Reject},
        {"-nomempooltruc", TrucPolicy::Reject},
        {"-mempooltruc=optin+-optin", TrucPolicy::Accept},
        {"-mempooltruc=accept", TrucPolicy::Accept},
        {"-mempooltruc=enforce", TrucPolicy::Enforce},
    };
    for (const Case& c : cases) EXPECT_EQ(MempoolArgsApply({c.arg}).options.truc_policy, c.policy) << c.arg;
    // An unknown word changes nothing.
    kernel::MemPoolOptions start{};
    start.truc_policy = TrucPolicy::Reject;
    EXPECT_EQ(MempoolArgsApply({"-mempooltruc=sometimes"}, start).options.truc_policy, TrucPolicy::Reject);
}

TEST(MempoolArgsTest, EphemeralPermissionsTruthTable)
{
    struct Case {
        std::string arg;
        bool anchor, send, dust;
    };
    const std::vector<Case> cases{
        {"-permitephemeral=dust", true, true, true},
        {"-permitephemeral=anchor,dust", true, false, true},
        {"-permitephemeral=send", true, true, true},
        {"-permitephemeral=-anchor", false, false, false},
        {"-permitephemeral", true, true, true},
        {"-nopermitephemeral", false, false, false},
        {"-permitephemeral=reject", false, false, false},
        {"-permitephemeral=anchor,send,dust", true, true, true},
        {"-permitephemeral=send+-dust", true, true, false},
        {"-permitephemeral=-anchor,dust", false, true, true},
    };
    for (const Case& c : cases) {
        const auto out{MempoolArgsApply({c.arg})};
        EXPECT_EQ(out.options.permit_ephemeral_anchor, c.anchor) << c.arg;
        EXPECT_EQ(out.options.permit_ephemeral_send, c.send) << c.arg;
        EXPECT_EQ(out.options.permit_ephemeral_dust, c.dust) << c.arg;
    }
}
