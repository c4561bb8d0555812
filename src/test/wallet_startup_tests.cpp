// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/load.h>

#include <common/args.h>
#include <common/interface_ui.h>
#include <interfaces/chain.h>
#include <key.h>
#include <node/context.h>
#include <scheduler.h>
#include <test/util/forced_settings.h>
#include <test/util/forwarding_chain.h>
#include <test/util/tempdir.h>
#include <test/util/wait.h>
#include <test/util/wallet.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet_startup_tests {
namespace {

using wallet::CWallet;

/** The node's chain with the start-up conversation recorded: init messages, warnings, errors and
 *  questions, answered as the test says; a stop request can be made to arrive with a wallet's load. */
class StartupChain : public ForwardingChain
{
public:
    using ForwardingChain::ForwardingChain;

    void initMessage(const std::string& message) override
    {
        messages.push_back(message);
        if (stop_on_load && message == _("Loading wallet…").translated) stop_requested = true;
    }
    void initWarning(const bilingual_str& message) override { warnings.push_back(message.original); }
    void initError(const bilingual_str& message) override { errors.push_back(message.original); }
    bool askQuestion(const bilingual_str& message, const bilingual_str& non_interactive_message,
                     const bilingual_str& caption, unsigned int style) override
    {
        questions.push_back(message.original);
        EXPECT_EQ(caption.original, "Error");
        EXPECT_EQ(style, 268698626U);
        EXPECT_EQ(message.original, non_interactive_message.original + "\n\nContinue without this wallet?");
        return answer;
    }
    bool shutdownRequested() override { return stop_requested; }
    bool isReadyToBroadcast() override { return true; }

    std::vector<std::string> messages;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
    std::vector<std::string> questions;
    bool answer{false};
    bool stop_on_load{false};
    bool stop_requested{false};
};

/** A regtest node with a data directory (for its settings file) and a wallets directory, and a wallet
 *  context over the recording chain. The start-up list is the node's own "wallet" setting. */
class StartupTest : public ::testing::Test
{
protected:
    StartupTest()
    {
        args().ForceString("-datadir", fs::PathToString(data_dir.path()));
        fs::create_directories(args().DataDirPath(/*net_specific=*/true));
        fs::create_directories(wallet_dir);
        SetWalletDir(wallet_dir);
        context.args = &args();
        context.chain = &chain;
    }
    ~StartupTest() override { wallet::UnloadWallets(context); }

    ArgsManager& args() { return *node.Context().args; }

    /** -walletdir for the services (the node's manager) and for GetWalletDir (the process's). */
    void SetWalletDir(const fs::path& dir)
    {
        args().ForceString("-walletdir", fs::PathToString(dir));
        settings.Force("-walletdir", fs::PathToString(dir));
    }

    /** Lists the values as the command line would. */
    void List(const std::vector<UniValue>& values)
    {
        UniValue list{UniValue::VARR};
        for (const UniValue& v : values) list.push_back(v);
        args().ForceSetting("-wallet", list);
    }

    /** A real, blank descriptor wallet stored under name, unloaded again. */
    void MakeStoredWallet(const std::string& name)
    {
        wallet::DatabaseOptions options;
        options.require_create = true;
        options.create_flags = wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET;
        wallet::DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        std::shared_ptr<CWallet> w{wallet::CreateWallet(context, name, std::nullopt, options, status, error, warnings)};
        ASSERT_TRUE(w) << error.original;
        ASSERT_TRUE(wallet::RemoveWallet(context, w, std::nullopt));
        wallet::UnloadWalletAndWait(std::move(w));
        chain.messages.clear();
    }

    /** A directory whose wallet.dat no opener recognises. */
    void MakeCorruptWallet(const std::string& name)
    {
        fs::create_directories(wallet_dir / name);
        std::ofstream out{wallet_dir / name / "wallet.dat", std::ios::binary};
        out << std::string(8192, 'x');
    }

    std::vector<std::string> LoadedNames()
    {
        std::vector<std::string> names;
        for (const auto& w : wallet::GetWallets(context)) names.push_back(w->GetName());
        return names;
    }

    size_t Count(const std::vector<std::string>& lines, const std::string& line)
    {
        return std::count(lines.begin(), lines.end(), line);
    }

    SigningContextGuard signing;
    WalletTestNode node{2};
    StartupChain chain{node.Chain()};
    ::TempDir data_dir{"tw_wallet_startup"};
    const fs::path wallet_dir{data_dir / "wallets"};
    ForcedSettings settings;
    wallet::WalletContext context;
};

TEST_F(StartupTest, WalletDirChecks)
{
    fs::create_directories(data_dir / "real");
    fs::create_directory_symlink(data_dir / "real", data_dir / "link");
    { std::ofstream{data_dir / "file"} << "x"; }
    const fs::path relative{fs::relative(data_dir / "real")};
    ASSERT_FALSE(relative.is_absolute());

    struct Case {
        std::string label;
        fs::path dir;
        bool ok;
        std::string error;
    };
    const std::vector<Case> cases{
        {"missing", data_dir / "nothing", false, "Specified -walletdir \"" + fs::PathToString(data_dir / "nothing") + "\" does not exist"},
        {"file", data_dir / "file", false, "Specified -walletdir \"" + fs::PathToString(data_dir / "file") + "\" is not a directory"},
        {"relative", relative, false, "Specified -walletdir \"" + fs::PathToString(relative) + "\" is a relative path"},
        {"symlink", data_dir / "link", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetWalletDir(c.dir);
        chain.errors.clear();
        chain.messages.clear();
        EXPECT_EQ(wallet::VerifyWallets(context), c.ok);
        if (c.ok) {
            EXPECT_TRUE(chain.errors.empty());
            // Later readers see the directory the link leads to.
            EXPECT_EQ(args().GetString("-walletdir", ""), fs::PathToString(fs::canonical(data_dir / "real")));
            EXPECT_EQ(chain.messages, std::vector<std::string>{"Verifying wallet(s)…"});
        } else {
            EXPECT_EQ(chain.errors, std::vector<std::string>{c.error});
            EXPECT_TRUE(chain.messages.empty());
        }
    }
}

TEST_F(StartupTest, VerifyWalletsList)
{
    MakeStoredWallet("a");
    MakeStoredWallet("b");
    MakeCorruptWallet("bad");

    struct Case {
        std::string label;
        std::vector<UniValue> listed;
        bool answer;
        bool ok;
        std::vector<std::string> warnings;
        std::vector<std::string> errors;
        size_t questions;
    };
    const std::string missing_prefix{"Skipping -wallet path that doesn't exist. "};
    const std::vector<Case> cases{
        {"two wallets", {"a", "b"}, false, true, {}, {}, 0},
        {"duplicate", {"a", "b", "a", "a"}, false, true, {"Ignoring duplicate -wallet a.", "Ignoring duplicate -wallet a."}, {}, 0},
        {"missing", {"nope", "a"}, false, true, {"missing"}, {}, 0},
        {"not a string", {"a", UniValue{1}}, false, false, {}, {"Invalid value detected for '-wallet' or '-nowallet'. '-wallet' requires a string value, while '-nowallet' accepts only '1' to disable all wallets"}, 0},
        {"corrupt, no", {"bad", "a"}, false, false, {}, {}, 1},
        {"corrupt, yes", {"a", "bad", "b"}, true, true, {}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        List(c.listed);
        chain.warnings.clear();
        chain.errors.clear();
        chain.questions.clear();
        chain.answer = c.answer;
        EXPECT_EQ(wallet::VerifyWallets(context), c.ok);
        if (c.warnings == std::vector<std::string>{"missing"}) {
            ASSERT_EQ(chain.warnings.size(), 1U);
            EXPECT_EQ(chain.warnings[0].rfind(missing_prefix, 0), 0U) << chain.warnings[0];
            EXPECT_NE(chain.warnings[0].find("nope"), std::string::npos) << chain.warnings[0];
        } else {
            EXPECT_EQ(chain.warnings, c.warnings);
        }
        EXPECT_EQ(chain.errors, c.errors);
        ASSERT_EQ(chain.questions.size(), c.questions);
        if (c.questions) {
            EXPECT_NE(chain.questions[0].find("bad"), std::string::npos) << chain.questions[0];
        }
        // Verification opens and closes stores only.
        EXPECT_TRUE(LoadedNames().empty());
    }
}

TEST_F(StartupTest, DroppedWalletLeavesTheListLoadingSees)
{
    MakeStoredWallet("a");
    MakeCorruptWallet("bad");
    // The list as the settings file holds it.
    UniValue list{UniValue::VARR};
    list.push_back("a");
    list.push_back("bad");
    ASSERT_TRUE(chain.overwriteRwSetting("wallet", list, interfaces::SettingsAction::WRITE));
    chain.answer = true;

    ASSERT_TRUE(wallet::VerifyWallets(context));
    EXPECT_EQ(chain.getRwSetting("wallet").write(), "[\"a\"]");
    std::vector<std::string> listed;
    for (const auto& v : chain.getSettingsList("wallet")) listed.push_back(v.get_str());
    EXPECT_EQ(listed, std::vector<std::string>{"a"});

    ASSERT_TRUE(wallet::LoadWallets(context));
    EXPECT_EQ(LoadedNames(), std::vector<std::string>{"a"});
    EXPECT_EQ(chain.questions.size(), 1U);
}

TEST_F(StartupTest, UnnamedWalletJoinsAnEmptyListInMemoryOnly)
{
    const fs::path settings_file{args().DataDirPath(/*net_specific=*/true) / "settings.json"};
    // Without an unnamed wallet nothing is added.
    ASSERT_TRUE(wallet::VerifyWallets(context));
    EXPECT_TRUE(chain.getRwSetting("wallet").isNull());

    MakeStoredWallet("");
    const bool file_before{fs::exists(settings_file)};
    ASSERT_TRUE(wallet::VerifyWallets(context));
    EXPECT_EQ(chain.getRwSetting("wallet").write(), "[\"\"]");
    EXPECT_EQ(fs::exists(settings_file), file_before);
    ASSERT_TRUE(wallet::LoadWallets(context));
    EXPECT_EQ(LoadedNames(), std::vector<std::string>{""});
}

TEST_F(StartupTest, NoWalletSettingKeepsTheUnnamedWalletOut)
{
    MakeStoredWallet("");
    // -nowallet is a value: nothing is added and nothing loads.
    args().ForceSetting("-wallet", UniValue{false});
    ASSERT_TRUE(wallet::VerifyWallets(context));
    EXPECT_TRUE(chain.getRwSetting("wallet").isNull());
    ASSERT_TRUE(wallet::LoadWallets(context));
    EXPECT_TRUE(LoadedNames().empty());
}

TEST_F(StartupTest, LoadWalletsList)
{
    MakeStoredWallet("a");
    MakeStoredWallet("b");
    MakeCorruptWallet("bad");

    struct Case {
        std::string label;
        std::vector<UniValue> listed;
        bool answer;
        bool ok;
        std::vector<std::string> loaded;
        size_t load_messages;
        size_t questions;
        size_t errors;
    };
    const std::vector<Case> cases{
        {"order kept, repeats once", {"b", "a", "b"}, false, true, {"b", "a"}, 2, 0, 0},
        {"missing skipped silently", {"nope", "a"}, false, true, {"a"}, 1, 0, 0},
        {"corrupt, no", {"a", "bad", "b"}, false, false, {"a"}, 2, 1, 0},
        {"corrupt, yes", {"a", "bad", "b"}, true, true, {"a", "b"}, 3, 1, 0},
        {"not a string", {"a", UniValue{UniValue::VOBJ}}, false, false, {"a"}, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        List(c.listed);
        chain.messages.clear();
        chain.warnings.clear();
        chain.errors.clear();
        chain.questions.clear();
        chain.answer = c.answer;
        EXPECT_EQ(wallet::LoadWallets(context), c.ok);
        EXPECT_EQ(LoadedNames(), c.loaded);
        EXPECT_EQ(Count(chain.messages, "Loading wallet…"), c.load_messages);
        EXPECT_EQ(chain.questions.size(), c.questions);
        EXPECT_EQ(chain.errors.size(), c.errors);
        EXPECT_TRUE(chain.warnings.empty());
        wallet::UnloadWallets(context);
    }
}

TEST_F(StartupTest, StopRequestedWhileLoadingEndsLoadingCleanly)
{
    MakeCorruptWallet("bad");
    MakeStoredWallet("a");
    // The request arrives while the first wallet loads, which then fails as an interrupted load does.
    List({"bad", "a"});
    chain.stop_on_load = true;
    EXPECT_TRUE(wallet::LoadWallets(context));
    EXPECT_TRUE(chain.questions.empty());
    EXPECT_TRUE(chain.errors.empty());
    EXPECT_TRUE(LoadedNames().empty());
    EXPECT_EQ(Count(chain.messages, "Loading wallet…"), 1U);

    // The next start loads the rest.
    chain.stop_on_load = false;
    chain.stop_requested = false;
    List({"a"});
    EXPECT_TRUE(wallet::LoadWallets(context));
    EXPECT_EQ(LoadedNames(), std::vector<std::string>{"a"});
}

TEST_F(StartupTest, UnloadReleasesLastRegisteredFirst)
{
    for (const std::string name : {"A", "B", "C"}) MakeStoredWallet(name);
    List({"A", "B", "C"});
    ASSERT_TRUE(wallet::LoadWallets(context));
    ASSERT_EQ(LoadedNames(), (std::vector<std::string>{"A", "B", "C"}));

    std::vector<std::weak_ptr<CWallet>> loaded;
    for (const auto& w : wallet::GetWallets(context)) loaded.push_back(w);
    // Each announcement records its name and which of the others are gone by then.
    std::vector<std::string> order;
    for (size_t i = 0; i < loaded.size(); ++i) {
        std::shared_ptr<CWallet> w{loaded[i].lock()};
        const std::string name{w->GetName()};
        w->NotifyUnload.connect_extended([&order, &loaded, name](const boost::signals2::connection& conn) {
            conn.disconnect();
            std::string gone;
            for (const auto& other : loaded) gone += other.expired() ? "x" : "-";
            order.push_back(name + gone);
        });
    }
    wallet::UnloadWallets(context);
    EXPECT_EQ(order, (std::vector<std::string>{"C---", "B--x", "A-xx"}));
    for (const auto& w : loaded) EXPECT_TRUE(w.expired());
    EXPECT_TRUE(LoadedNames().empty());
    // Nothing left: a second pass does nothing.
    wallet::UnloadWallets(context);
}

TEST_F(StartupTest, StartWalletsSchedulesFlushOnlyWithFlushWallet)
{
    MakeStoredWallet("a");
    List({"a"});
    ASSERT_TRUE(wallet::LoadWallets(context));
    std::shared_ptr<CWallet> w{wallet::GetWallet(context, "a")};

    for (const bool flush : {true, false}) {
        SCOPED_TRACE(flush);
        args().ForceSetting("-flushwallet", flush ? "1" : "0");
        // A scheduler of its own each time, so that no task of the other round runs here.
        CScheduler scheduler;
        context.scheduler = &scheduler;
        w->m_next_resend = NodeClock::now() - std::chrono::seconds{1};
        w->GetDatabase().IncrementUpdateCounter();
        wallet::StartWallets(context);
        scheduler.m_service_thread = std::thread{[&] { scheduler.RunServiceLoop(); }};

        // Both periods pass at once. The probe is queued after the moved tasks, so it runs once they
        // have, on the scheduler thread, which owns what the tasks write.
        scheduler.MockForward(std::chrono::seconds{60});
        std::promise<std::pair<bool, bool>> result;
        scheduler.scheduleAfter([&] {
            wallet::WalletDatabase& db{w->GetDatabase()};
            result.set_value({db.last_seen == db.update_counter.load(), w->m_next_resend > NodeClock::now() + std::chrono::hours{11}});
        }, std::chrono::milliseconds{0});
        const std::pair<bool, bool> seen{result.get_future().get()};
        scheduler.stop();
        context.scheduler = nullptr;
        EXPECT_EQ(seen.first, flush);
        EXPECT_TRUE(seen.second);
    }
}

} // namespace
} // namespace wallet_startup_tests
