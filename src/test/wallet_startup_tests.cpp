// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/load.h>

#include <interfaces/init.h>
#include <interfaces/wallet.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/logcapture.h>
#include <tinyformat.h>
#include <util/result.h>
#include <walletinitinterface.h>
#include <wallet/loader.h>

#include <common/args.h>
#include <common/interface_ui.h>
#include <interfaces/chain.h>
#include <key.h>
#include <node/context.h>
#include <scheduler.h>
#include <test/util/forced_settings.h>
#include <test/util/forwarding_chain.h>
#include <test/util/killed_child.h>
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
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wallet_startup_tests {
namespace {

using wallet::CWallet;

/** The node's chain with the start-up conversation recorded: init messages, warnings, errors and
 *  questions, answered as the test says; a stop request can be made to arrive with a wallet's load. */
class StartupChain : public ForwardingChain
{
public:
    using ForwardingChain::ForwardingChain;

    // Takes text that is already translated, unlike the warnings and errors below, so it has to be
    // compared with a translated string.
    void initMessage(const std::string& message) override
    {
        messages.push_back(message);
        // Setting the flag inside the announcement makes the stop request arrive after a load has
        // begun and before it has ended. The flag stays set after that one message.
        if (stop_on_load && message == _("Loading wallet…").translated) stop_requested = true;
    }
    // Warnings and errors are kept in their untranslated form, so the tests can compare them with
    // fixed English text in any locale.
    void initWarning(const bilingual_str& message) override { warnings.push_back(message.original); }
    void initError(const bilingual_str& message) override { errors.push_back(message.original); }
    bool askQuestion(const bilingual_str& message, const bilingual_str& non_interactive_message,
                     const bilingual_str& caption, unsigned int style) override
    {
        // The checks sit in the recorder, so a question raised in a test that uses this chain is
        // held to the same caption, style and wording without that test repeating them. The
        // interactive text must be the non-interactive text plus the offer to continue.
        questions.push_back(message.original);
        EXPECT_EQ(caption.original, "Error");
        EXPECT_EQ(style, 268698626U);
        EXPECT_EQ(message.original, non_interactive_message.original + "\n\nContinue without this wallet?");
        return answer;
    }
    // Reads a flag that nothing here resets: a test that wants to load again after a stop has to
    // clear it itself.
    bool shutdownRequested() override { return stop_requested; }
    // A fixed answer, so the wallet tasks do not depend on the state of the node behind this
    // chain.
    bool isReadyToBroadcast() override { return true; }

    std::vector<std::string> messages;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
    std::vector<std::string> questions;
    // False by default: a question the test did not prepare for counts as a refusal to continue
    // without the wallet.
    bool answer{false};
    bool stop_on_load{false};
    bool stop_requested{false};
};

/** What the wallet's periodic tasks did to a wallet: its store's changes seen by a flush pass, and its
 *  next resend drawn anew by a resend pass. */
struct PeriodicWork {
    bool flushed;
    bool resent;
};

/** Reads what the tasks did, from a task queued now: it runs after every task already due, on the
 *  scheduler thread, which owns what the tasks write. The scheduler's thread must be running. */
PeriodicWork ProbePeriodicWork(CScheduler& scheduler, CWallet& w)
{
    // The promise and the two parameters are captured by reference. That holds because get() below
    // does not return until the task has set the value, so this frame outlives the task. With no
    // thread serving the queue, get() would block for good.
    std::promise<PeriodicWork> result;
    scheduler.scheduleAfter([&] {
        wallet::WalletDatabase& db{w.GetDatabase()};
        // Callers bump the update counter and put the resend time one second in the past
        // beforehand. Equal counters then mean a flush pass caught up, and a resend time more than
        // 11 hours ahead can only come from a new draw.
        result.set_value({db.last_seen == db.update_counter.load(), w.m_next_resend > NodeClock::now() + std::chrono::hours{11}});
    }, std::chrono::milliseconds{0});
    return result.get_future().get();
}

/** A regtest node with a data directory (for its settings file) and a wallets directory, and a wallet
 *  context over the recording chain. The start-up list is the node's own "wallet" setting. */
class StartupTest : public ::testing::Test
{
protected:
    StartupTest()
    {
        // Must come before DataDirPath is called on the next line, which derives the network
        // directory from this setting.
        args().ForceString("-datadir", fs::PathToString(data_dir.path()));
        fs::create_directories(args().DataDirPath(/*net_specific=*/true));
        fs::create_directories(wallet_dir);
        SetWalletDir(wallet_dir);
        context.args = &args();
        context.chain = &chain;
    }
    // The destructor body runs before the members are destroyed, so the wallets are unloaded while
    // the context, the chain and the node they use still exist.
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
        // Values are stored as given, not turned into strings, which lets a test list a number or
        // an object and see it refused.
        UniValue list{UniValue::VARR};
        for (const UniValue& v : values) list.push_back(v);
        args().ForceSetting("-wallet", list);
    }

    /** A real, blank descriptor wallet stored under name, unloaded again. */
    void MakeStoredWallet(const std::string& name)
    {
        // The ASSERTs below leave only this helper, since it returns void. On failure the test is
        // marked failed but its body goes on.
        wallet::DatabaseOptions options;
        options.require_create = true;
        options.create_flags = wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET;
        wallet::DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        std::shared_ptr<CWallet> w{wallet::CreateWallet(context, name, std::nullopt, options, status, error, warnings)};
        ASSERT_TRUE(w) << error.original;
        // Passing no start-up choice here, as in the creation above, leaves the "wallet" setting
        // untouched. The tests of the unnamed wallet rely on that when they expect the setting to
        // be null or filled by verification alone.
        ASSERT_TRUE(wallet::RemoveWallet(context, w, std::nullopt));
        // The pointer is moved, not copied: a reference left here would keep the wallet alive, and
        // with it the hold on its database file that the next opener needs.
        wallet::UnloadWalletAndWait(std::move(w));
        // Creating the wallet may have announced steps of its own; a test should count only the
        // messages of the call it examines.
        chain.messages.clear();
    }

    /** A directory whose wallet.dat no opener recognises. */
    void MakeCorruptWallet(const std::string& name)
    {
        // The path exists, which sets this apart from a missing wallet: verification warns and
        // skips a missing path, but asks a question about this one.
        fs::create_directories(wallet_dir / name);
        std::ofstream out{wallet_dir / name / "wallet.dat", std::ios::binary};
        out << std::string(8192, 'x');
    }

    // Names come in the order the context holds the wallets. Tests compare the whole list, so they
    // check the load order too: a list of b, a, b must give b, a.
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

    // Declaration order matters from here down. The chain is built over the node's chain and
    // wallet_dir from data_dir, so those must come first. Destruction runs in reverse, so the
    // context goes before the chain it points to, and the signing context outlasts the node.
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
    // The relative path leads to the same existing directory as "real", so the refusal can only be
    // due to its form and not to a missing target.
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
        // Success rewrites -walletdir, as checked below, so the loop sets it again for each case
        // instead of relying on what the previous one left.
        EXPECT_EQ(wallet::VerifyWallets(context), c.ok);
        if (c.ok) {
            EXPECT_TRUE(chain.errors.empty());
            // Later readers see the directory the link leads to.
            EXPECT_EQ(args().GetString("-walletdir", ""), fs::PathToString(fs::canonical(data_dir / "real")));
            EXPECT_EQ(chain.messages, std::vector<std::string>{"Verifying wallet(s)…"});
        } else {
            EXPECT_EQ(chain.errors, std::vector<std::string>{c.error});
            // A bad directory is refused before the "Verifying wallet(s)…" announcement, so the
            // error is all the user sees.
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
        // The single entry "missing" is a marker, not expected text; the loop then checks the
        // beginning of the warning and the name in it.
        std::vector<std::string> warnings;
        std::vector<std::string> errors;
        size_t questions;
    };
    const std::string missing_prefix{"Skipping -wallet path that doesn't exist. "};
    // Repeats are counted one by one: a, b, a, a has two extra mentions of a and gives two
    // identical warnings, yet verification succeeds. A refused question fails verification without
    // an additional error, since the question already told the user.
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
        // The list is forced anew for each case, because a wallet dropped after a "yes" leaves the
        // list, as the next test shows.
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
        // An ASSERT, because the check below reads the first question and must not run when there
        // is none.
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
    // Goes through the chain's read-write setting instead of List, because a forced value stands
    // in for the command line and could not show what happens to the stored list.
    ASSERT_TRUE(chain.overwriteRwSetting("wallet", list, interfaces::SettingsAction::WRITE));
    chain.answer = true;

    ASSERT_TRUE(wallet::VerifyWallets(context));
    // The "yes" takes the corrupt wallet out of the stored value, and the merged list read below
    // must agree, since that is another way to read the same setting.
    EXPECT_EQ(chain.getRwSetting("wallet").write(), "[\"a\"]");
    std::vector<std::string> listed;
    for (const auto& v : chain.getSettingsList("wallet")) listed.push_back(v.get_str());
    EXPECT_EQ(listed, std::vector<std::string>{"a"});

    ASSERT_TRUE(wallet::LoadWallets(context));
    EXPECT_EQ(LoadedNames(), std::vector<std::string>{"a"});
    // Still the one question from verification. Had "bad" stayed in the list, loading would have
    // met the corrupt file and asked again.
    EXPECT_EQ(chain.questions.size(), 1U);
}

TEST_F(StartupTest, UnnamedWalletJoinsAnEmptyListInMemoryOnly)
{
    const fs::path settings_file{args().DataDirPath(/*net_specific=*/true) / "settings.json"};
    // Without an unnamed wallet nothing is added.
    ASSERT_TRUE(wallet::VerifyWallets(context));
    EXPECT_TRUE(chain.getRwSetting("wallet").isNull());

    MakeStoredWallet("");
    // The settings file's presence is compared before and after, not assumed, so the check
    // concerns verification alone and not the set-up that ran earlier.
    const bool file_before{fs::exists(settings_file)};
    ASSERT_TRUE(wallet::VerifyWallets(context));
    // The addition shows up in the setting that loading reads, although no file was written for
    // it.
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
    // The same stored wallet as in the test above, but here verification must not add it: a forced
    // false is different from having no setting at all.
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
        // Counts load attempts, not loaded wallets. For a, bad, b with a "yes" there are three
        // announcements and two wallets; with a "no" loading ends at bad, giving two announcements
        // and leaving a loaded. A missing path is skipped before it is announced.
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
        // The missing and repeated entries that make verification warn are passed over in silence
        // here, so a normal start does not report them twice.
        EXPECT_TRUE(chain.warnings.empty());
        // Returns the context to empty for the next case, which loads some of the same files and
        // compares the complete list of names.
        wallet::UnloadWallets(context);
    }
}

TEST_F(StartupTest, StopRequestedWhileLoadingEndsLoadingCleanly)
{
    // The corrupt wallet stands first so that its load fails right after the stop request. With no
    // request pending, the same failure would raise a question, as the list test shows.
    MakeCorruptWallet("bad");
    MakeStoredWallet("a");
    // The request arrives while the first wallet loads, which then fails as an interrupted load does.
    List({"bad", "a"});
    chain.stop_on_load = true;
    // A stop counts as success, not as a failed start, even though nothing was loaded.
    EXPECT_TRUE(wallet::LoadWallets(context));
    EXPECT_TRUE(chain.questions.empty());
    EXPECT_TRUE(chain.errors.empty());
    EXPECT_TRUE(LoadedNames().empty());
    // One announcement only: loading ended before it reached a, which would have loaded without
    // trouble.
    EXPECT_EQ(Count(chain.messages, "Loading wallet…"), 1U);

    // The next start loads the rest.
    chain.stop_on_load = false;
    // Both flags have to be cleared: the first only keeps new requests from being made, while the
    // earlier request is still held in this one.
    chain.stop_requested = false;
    // The corrupt wallet is left out, since with the default answer it would end this load with a
    // refused question.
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

    // Weak pointers, because strong ones would keep the wallets alive, and expired() could then
    // not tell when each was released.
    std::vector<std::weak_ptr<CWallet>> loaded;
    for (const auto& w : wallet::GetWallets(context)) loaded.push_back(w);
    // Each announcement records its name and which of the others are gone by then.
    std::vector<std::string> order;
    for (size_t i = 0; i < loaded.size(); ++i) {
        // The strong pointer lasts for one pass of the loop, and the handler captures the name by
        // value instead of the wallet. A handler owning its own wallet would keep it from ever
        // being destroyed.
        std::shared_ptr<CWallet> w{loaded[i].lock()};
        const std::string name{w->GetName()};
        w->NotifyUnload.connect_extended([&order, &loaded, name](const boost::signals2::connection& conn) {
            // Disconnecting first means a wallet adds at most one entry, even if its signal were
            // raised again.
            conn.disconnect();
            std::string gone;
            // One mark per wallet in the order A, B, C, with x for gone. "B--x" says that when B
            // is announced, C has been destroyed while A and B itself still exist, so each wallet
            // is fully released before the next one is announced.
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
    // Held across both rounds and dropped when the test body ends, before the fixture's destructor
    // unloads the wallet, so it does not hold up that unloading.
    std::shared_ptr<CWallet> w{wallet::GetWallet(context, "a")};

    for (const bool flush : {true, false}) {
        SCOPED_TRACE(flush);
        args().ForceSetting("-flushwallet", flush ? "1" : "0");
        // A scheduler of its own each time, so that no task of the other round runs here.
        CScheduler scheduler;
        context.scheduler = &scheduler;
        // Both starting points are reset in each round. Without the new counter step, the second
        // round would find the counters equal from the first round's flush and report a flush that
        // never happened.
        w->m_next_resend = NodeClock::now() - std::chrono::seconds{1};
        w->GetDatabase().IncrementUpdateCounter();
        wallet::StartWallets(context);
        // The thread starts after the tasks have been queued, and it must run before the probe,
        // which waits for its answer.
        scheduler.m_service_thread = std::thread{[&] { scheduler.RunServiceLoop(); }};

        // Both periods pass at once.
        scheduler.MockForward(std::chrono::seconds{60});
        const PeriodicWork seen{ProbePeriodicWork(scheduler, *w)};
        // The thread works on a scheduler local to this pass of the loop, so it has to stop before
        // the scope ends. Clearing the context's pointer afterwards keeps it from referring to a
        // destroyed scheduler.
        scheduler.stop();
        context.scheduler = nullptr;
        EXPECT_EQ(seen.flushed, flush);
        EXPECT_TRUE(seen.resent);
    }
}

/**
 * The child of the shutdown kill test: args are the data directory, the wallets directory holding a,
 * b and c, and the report to stand at. It loads them
 * through a loader, commits a marker record in each, reports 1, then flushes and stops the loader,
 * reporting 2, 3 and 4 as each wallet is announced unloaded (its best block stored) and 10 at the end.
 * At the report it stands at it waits to be killed: the little work left after a late report would
 * otherwise often end the child before the kill lands.
 */
void ChildShutdown(const std::vector<std::string>& args, const ChildReport& report)
{
    // Each failing step has its own exit code: 2 for arguments, 4 for verifying or loading, 5 for
    // the marker. The parent then sees a normal exit instead of a kill and prints the status.
    if (args.size() != 3) _exit(2);
    const uint32_t stand_at{static_cast<uint32_t>(std::stoul(args[2]))};
    const auto report_and_stand{[&report, stand_at](uint32_t n) {
        report(n);
        if (n == stand_at) {
            // pause() returns after a handled signal, so it is looped; only being killed ends the
            // wait.
            for (;;) pause();
        }
    }};
    SigningContextGuard signing;
    WalletTestNode child_node{2};
    ArgsManager& node_args{*child_node.Context().args};
    node_args.ForceString("-datadir", args[0]);
    node_args.ForceString("-walletdir", args[1]);
    // The directory goes to the process-wide manager as well as the node's, for the same reason as
    // in the fixture's SetWalletDir.
    g_args_manager.ForceString("-walletdir", args[1]);
    node_args.ForceString("-keypool", "1");
    UniValue list{UniValue::VARR};
    for (const std::string name : {"a", "b", "c"}) list.push_back(name);
    node_args.ForceSetting("-wallet", list);
    const auto loader{wallet::MakeWalletLoader(child_node.Chain(), node_args, {})};
    if (!loader->verify() || !loader->load()) _exit(4);
    // Starts at 1 because that report is sent directly below. The handlers raise it before
    // reporting, so three wallets give 2, 3 and 4. It is captured by reference and must last until
    // the loader has stopped.
    uint32_t step{1};
    for (const auto& w : wallet::GetWallets(*loader->context())) {
        // The batch is a temporary that ends with this statement, so no batch of the child is left
        // open when report 1 tells the parent that the markers are in place.
        if (!wallet::WalletBatch{w->GetDatabase()}.WriteOrderPosNext(4242)) _exit(5);
        w->NotifyUnload.connect_extended([&report_and_stand, &step](const boost::signals2::connection& conn) {
            conn.disconnect();
            report_and_stand(++step);
        });
    }
    // Sent only after all the markers are written and the handlers connected, so a kill at any
    // report finds three committed records to look for.
    report_and_stand(1);
    loader->flush();
    loader->stop();
    report(10);
}
// Makes the child part known by name when the program starts. The string must match the one the
// kill test passes when it launches the child.
const ChildPartRegistration CHILD_SHUTDOWN{"WalletStartup.Shutdown", &ChildShutdown};

TEST_F(StartupTest, KillDuringShutdownLosesNothingCommitted)
{
    // Report 1 stands before the flush, and 2 to 4 stand inside the unloading of one wallet after
    // another, so the kill lands at different depths of the shutdown.
    for (const uint32_t kill_at : {1U, 2U, 3U, 4U}) {
        SCOPED_TRACE(kill_at);
        // The previous round left its wallets loaded in this process. They must let go of their
        // files before the directory is deleted and before a child opens new ones.
        wallet::UnloadWallets(context);
        fs::remove_all(wallet_dir);
        fs::create_directories(wallet_dir);
        for (const std::string name : {"a", "b", "c"}) MakeStoredWallet(name);
        const KilledChild killed{RunAndKillChildOnReport(
            {"WalletStartup.Shutdown", {fs::PathToString(data_dir.path()), fs::PathToString(wallet_dir), std::to_string(kill_at)}},
            [kill_at](uint32_t r) { return r >= kill_at; }, std::chrono::microseconds{0})};
        // Tells a kill from an ordinary exit. A child that ended by itself, for example with code
        // 4, would prove nothing about an interrupted shutdown.
        ASSERT_TRUE(WIFSIGNALED(killed.status)) << "the child ended first: " << killed.status;
        ASSERT_GE(killed.last_report, kill_at);

        List({"a", "b", "c"});
        ASSERT_TRUE(wallet::VerifyWallets(context));
        ASSERT_TRUE(wallet::LoadWallets(context));
        ASSERT_EQ(LoadedNames(), (std::vector<std::string>{"a", "b", "c"}));
        for (const auto& w : wallet::GetWallets(context)) {
            SCOPED_TRACE(w->GetName());
            // Reads the record from the database itself instead of asking the loaded wallet, and
            // expects the number the child wrote before report 1.
            EXPECT_EQ(ReadWalletRecordAs<int64_t>(w->GetDatabase(), wallet::DBKeys::ORDERPOSNEXT), 4242);
        }
        // No file was taken for a corrupt one after the kill; that would have raised a question.
        EXPECT_TRUE(chain.questions.empty());
    }
}

// ---------------------------------------------------------------------------------------------
// The wallet loader

/** Commands that answer with their own name and the wallet context their request carried. */
UniValue NameAndContext(const std::string& name, const JSONRPCRequest& request)
{
    // The pointer form of any_cast gives null for another type instead of throwing, so a request
    // carrying some other context is answered with "none".
    wallet::WalletContext* const* held{std::any_cast<wallet::WalletContext*>(&request.context)};
    UniValue reply{UniValue::VARR};
    reply.push_back(name);
    // The address travels as text, since a JSON reply cannot hold a pointer. The caller formats
    // the loader's context the same way and compares the strings.
    reply.push_back(held ? strprintf("%p", static_cast<const void*>(*held)) : "none");
    return reply;
}
const std::vector<CRPCCommand>& LoaderTestCommands()
{
    // Built once and kept for the life of the process, so the returned reference and the rows in
    // it stay valid between calls.
    static const std::vector<CRPCCommand> commands{[] {
        std::vector<CRPCCommand> rows;
        for (const std::string name : {"loadertest_a", "loadertest_b", "loadertest_c"}) {
            rows.emplace_back("wallet", name,
                              [name](const JSONRPCRequest& request, UniValue& result, bool) {
                                  result = NameAndContext(name, request);
                                  return true;
                              },
                              std::vector<std::pair<std::string, bool>>{{"arg", false}}, 7);
        }
        return rows;
    }()};
    return commands;
}

/** The node's table as the server calls it; the error code, or 0 with the reply. */
std::pair<int, UniValue> CallNodeTable(const std::string& method, std::any context)
{
    // During warm-up the table refuses calls with an error of its own, which would hide the codes
    // checked here. Ending warm-up affects the whole process, hence the test first.
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    JSONRPCRequest request;
    request.strMethod = method;
    request.params = UniValue{UniValue::VARR};
    request.context = std::move(context);
    try {
        UniValue reply{g_rpc_command_table.execute(request)};
        // The node's request keeps the node's context: only the copy carried the wallet's.
        EXPECT_TRUE(std::any_cast<node::NodeContext*>(&request.context));
        return {0, reply};
    } catch (const UniValue& error) {
        // Command errors are thrown as JSON objects; other exception types are not caught and fail
        // the test.
        return {error["code"].getInt<int>(), UniValue{}};
    }
}

TEST_F(StartupTest, LoaderCommandCopiesRunWithTheLoadersContext)
{
    // Typed as a pointer on purpose: std::any keeps the exact type, and CallNodeTable looks for
    // node::NodeContext*.
    node::NodeContext* const node_context{&node.Context()};
    for (const CRPCCommand& command : LoaderTestCommands()) {
        EXPECT_EQ(CallNodeTable(command.name, node_context).first, RPC_METHOD_NOT_FOUND);
    }
    {
        // The inner scope sets the loader's lifetime, so the lookups after it run once the loader
        // is destroyed.
        const auto loader{wallet::MakeWalletLoader(chain, args(), LoaderTestCommands())};
        loader->registerRpcs();
        const std::string expected_context{strprintf("%p", static_cast<const void*>(loader->context()))};
        // Every copy answers for its own row after all were appended: none moved.
        for (const CRPCCommand& command : LoaderTestCommands()) {
            SCOPED_TRACE(command.name);
            const auto [code, reply] = CallNodeTable(command.name, node_context);
            // An ASSERT, as the reply is null when the call failed and has no elements to read.
            ASSERT_EQ(code, 0);
            EXPECT_EQ(reply[0].get_str(), command.name);
            EXPECT_EQ(reply[1].get_str(), expected_context);
        }
        std::any attached;
        loader->attachContext(attached);
        EXPECT_EQ(std::any_cast<wallet::WalletContext*>(attached), loader->context());
    }
    // Destroying the loader took its commands out of the table.
    for (const CRPCCommand& command : LoaderTestCommands()) {
        EXPECT_EQ(CallNodeTable(command.name, node_context).first, RPC_METHOD_NOT_FOUND);
    }
}

TEST_F(StartupTest, LoaderRunsTheStartupAndShutdownSteps)
{
    for (const std::string name : {"a", "b"}) MakeStoredWallet(name);
    List({"a", "b"});
    args().ForceSetting("-flushwallet", "0");
    // The loader has a wallet context of its own, apart from the fixture's, so wallets it loads
    // are looked up through loader->context().
    auto loader{wallet::MakeWalletLoader(chain, args(), {})};
    EXPECT_TRUE(loader->getWallets().empty());
    ASSERT_TRUE(loader->verify());
    ASSERT_TRUE(loader->load());
    std::vector<std::string> names;
    for (const auto& w : loader->getWallets()) names.push_back(w->getWalletName());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

    CScheduler scheduler;
    std::shared_ptr<CWallet> a{wallet::GetWallet(*loader->context(), "a")};
    a->m_next_resend = NodeClock::now() - std::chrono::seconds{1};
    a->GetDatabase().IncrementUpdateCounter();
    // Gives the loader its scheduler, which schedulerMockForward below cannot do without.
    loader->start(scheduler);
    scheduler.m_service_thread = std::thread{[&] { scheduler.RunServiceLoop(); }};
    // The minute passes through the loader.
    loader->schedulerMockForward(std::chrono::seconds{60});
    const PeriodicWork seen{ProbePeriodicWork(scheduler, *a)};
    EXPECT_FALSE(seen.flushed) << "no flush task without -flushwallet";
    EXPECT_TRUE(seen.resent) << "the resend task ran";
    scheduler.stop();

    // Stopping has to release the last reference to be able to destroy the wallet, so the test
    // keeps a weak pointer to observe it and gives up its own strong one.
    std::weak_ptr<CWallet> gone{a};
    a.reset();
    loader->flush();
    // Flushing leaves the wallets registered; only stop() takes them away.
    EXPECT_EQ(loader->getWallets().size(), 2U);
    loader->stop();
    EXPECT_TRUE(gone.expired());
    EXPECT_TRUE(loader->getWallets().empty());
}

using StartupDeathTest = StartupTest;

// The alias gives the same fixture a suite name ending in DeathTest, which googletest runs ahead
// of ordinary suites.
TEST_F(StartupDeathTest, SchedulerMockForwardBeforeStartStopsTheProcess)
{
    // In this style the child process runs the test again from its start instead of continuing
    // from a fork, which matters when the parent may already have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto loader{wallet::MakeWalletLoader(chain, args(), {})};
    EXPECT_DEATH(loader->schedulerMockForward(std::chrono::seconds{1}), "m_context.scheduler");
}

TEST_F(StartupTest, LoaderCreatesLoadsAndAnswersAboutWallets)
{
    args().ForceSetting("-keypool", "1");
    const auto loader{wallet::MakeWalletLoader(chain, args(), {})};
    std::vector<std::string> announced;
    // The handler is kept for the whole test because it stands for the subscription. The callback
    // takes only the name and drops the wallet interface on return, so it holds no wallet loaded.
    const auto handler{loader->handleLoadWallet([&](std::unique_ptr<interfaces::Wallet> w) { announced.push_back(w->getWalletName()); })};
    std::vector<bilingual_str> warnings;

    const uint64_t blank{wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET};
    auto plain{loader->createWallet("plain", "", blank, warnings)};
    ASSERT_TRUE(plain) << util::ErrorString(plain).original;
    EXPECT_EQ((*plain)->getWalletName(), "plain");
    auto again{loader->createWallet("plain", "", blank, warnings)};
    ASSERT_FALSE(again);
    EXPECT_NE(util::ErrorString(again).original.find("already exists"), std::string::npos) << util::ErrorString(again).original;
    // Not blank, unlike the first wallet, and given a passphrase, so it has a master key for the
    // encryption checks below to find.
    auto enc{loader->createWallet("enc", "secret", wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
    ASSERT_TRUE(enc) << util::ErrorString(enc).original;
    // Created wallets join the start-up list.
    EXPECT_EQ(chain.getRwSetting("wallet").write(), "[\"plain\",\"enc\"]");
    EXPECT_EQ(loader->getWalletDir(), fs::PathToString(GetWalletDir()));

    struct Case {
        std::string name;
        bool encrypted;
    };
    // The third name has no wallet behind it: the answer is a plain false, both now and after
    // unloading.
    const std::vector<Case> loaded_cases{{"enc", true}, {"plain", false}, {"nothing", false}};
    for (const Case& c : loaded_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(loader->isEncrypted(c.name), c.encrypted);
    }
    // Unloaded, the store answers: its master-key record.
    enc->reset();
    plain->reset();
    loader->stop();
    EXPECT_TRUE(loader->getWallets().empty());
    for (const Case& c : loaded_cases) {
        SCOPED_TRACE("unloaded " + c.name);
        EXPECT_EQ(loader->isEncrypted(c.name), c.encrypted);
    }
    std::vector<std::pair<std::string, std::string>> listed{loader->listWalletDir()};
    // The directory listing promises no order, so it is sorted before the comparison.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"enc", "sqlite"}, {"plain", "sqlite"}}));

    auto missing{loader->loadWallet("nothing", warnings)};
    EXPECT_FALSE(missing);
    EXPECT_FALSE(util::ErrorString(missing).original.empty());
    auto reloaded{loader->loadWallet("enc", warnings)};
    ASSERT_TRUE(reloaded) << util::ErrorString(reloaded).original;
    EXPECT_TRUE((*reloaded)->isCrypted());
    // Only successes are announced: two creations and one reload. The second attempt at "plain"
    // and the load of "nothing" add no entry.
    EXPECT_EQ(announced, (std::vector<std::string>{"plain", "enc", "enc"}));
}

// ---------------------------------------------------------------------------------------------
// The start-up hook

/** An init object whose loader is an ordinary one over the chain it is given. */
class LoaderInit : public interfaces::Init
{
public:
    // Keeps a reference only, so the argument manager has to outlive this object and the loaders
    // it makes.
    explicit LoaderInit(ArgsManager& args) : m_args{args} {}
    std::unique_ptr<interfaces::WalletLoader> makeWalletLoader(interfaces::Chain& chain) override
    {
        return wallet::MakeWalletLoader(chain, m_args, {});
    }
    ArgsManager& m_args;
};

TEST_F(StartupTest, HookPutsTheLoaderAmongTheChainClients)
{
    EXPECT_TRUE(g_wallet_init_interface.HasWalletSupport());
    ArgsManager hook_args;
    LoaderInit init{hook_args};
    struct Case {
        bool disabled;
        bool loader;
    };
    for (const Case& c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(c.disabled);
        // The hook's own manager is used again in both rounds, so the option is set explicitly
        // each time instead of being left out for the enabled case.
        hook_args.ForceSetting("-disablewallet", c.disabled ? "1" : "0");
        node::NodeContext hooked;
        hooked.args = &hook_args;
        hooked.init = &init;
        hooked.chain = std::make_unique<ForwardingChain>(node.Chain());
        LogCapture log;
        g_wallet_init_interface.Construct(hooked);
        EXPECT_EQ(log.Contains("Wallet disabled!"), c.disabled);
        if (c.loader) {
            // An ASSERT, since back() below needs at least one client.
            ASSERT_EQ(hooked.chain_clients.size(), 1U);
            ASSERT_NE(hooked.wallet_loader, nullptr);
            // The list of clients owns the loader, and wallet_loader is a plain pointer to the
            // same object.
            EXPECT_EQ(hooked.wallet_loader, hooked.chain_clients.back().get());
            EXPECT_EQ(hooked.wallet_loader->context()->chain, hooked.chain.get());
            EXPECT_EQ(hooked.wallet_loader->context()->args, &hook_args);
        } else {
            EXPECT_TRUE(hooked.chain_clients.empty());
            EXPECT_EQ(hooked.wallet_loader, nullptr);
        }
        // Destroys the loader while the chain and arguments it points to still exist. The plain
        // wallet_loader pointer must not be used after this.
        hooked.chain_clients.clear();
    }
}

TEST(WalletHookDeathTest, ConstructWithoutArgumentsStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child process. A fresh context has no argument manager, and the
    // expected text is a pattern matched against the child's error output.
    EXPECT_DEATH(
        {
            node::NodeContext hooked;
            g_wallet_init_interface.Construct(hooked);
        },
        "node.args");
}

TEST(WalletHookDeathTest, DaemonLoaderWithoutArgumentsStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The argument pointer is cleared after the init object has been made from the context, so the
    // stop comes from asking for a loader and not from creating the init object.
    EXPECT_DEATH(
        {
            WalletTestNode wallet_node;
            node::NodeContext daemon;
            const std::unique_ptr<interfaces::Init> init{interfaces::CreateDaemonInit(daemon)};
            daemon.args = nullptr;
            init->makeWalletLoader(wallet_node.Chain());
        },
        "m_node.args");
}

} // namespace
} // namespace wallet_startup_tests
