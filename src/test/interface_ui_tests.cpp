/*
 * Tests the global UI notifier, whose signals pass messages and state changes to connected
 * handlers, and the start-up report functions built on it. Handlers record what they receive in a
 * local container or counter and the tests compare that with what was emitted. The notifier is
 * shared by the whole program, so each test keeps its connections in handles that detach on
 * destruction and leaves no handler behind for the next. One table drives all the signals through
 * the same sequence of connects and disconnects, and a last test emits from several threads while
 * another connects and drops handlers.
 */
#include <chain.h>
#include <common/handler.h>
#include <common/interface_ui.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The numeric values are pinned at compile time, so a changed enumerator stops the build. The
// tests below use some of the same numbers as literals.
static_assert(UiNotifier::MSG_INFORMATION == 0);
static_assert(UiNotifier::MSG_WARNING == 0x10000401);
static_assert(UiNotifier::MSG_ERROR == 0x10000402);
// Adding the abort button to MSG_ERROR adds the bit 0x40000 and keeps the rest: 0x10000402 becomes
// 0x10040402.
static_assert((UiNotifier::MSG_ERROR | UiNotifier::BTN_ABORT) == 0x10040402);
static_assert((UiNotifier::ICON_WARNING | UiNotifier::BTN_OK) == 0x401);
static_assert((UiNotifier::ICON_ERROR | UiNotifier::BTN_OK) == 0x402);
static_assert(UiNotifier::SECURE == 0x40000000);

namespace {

// What a static initialiser of this file saw of the signals: they work before main runs.
struct EarlyUse {
    std::vector<std::string> calls;
    // Starts out true so that the false expected later can only have been written by the
    // unanswered question.
    bool answer{true};
    EarlyUse()
    {
        // The lambda captures this, which is fine because it is disconnected before the
        // constructor ends. The second message is sent to show that nothing arrives after that.
        auto conn = g_ui_notifier.InitMessage_connect([this](const std::string& msg) { calls.push_back(msg); });
        g_ui_notifier.InitMessage("before main");
        conn.disconnect();
        g_ui_notifier.InitMessage("after disconnect");
        answer = g_ui_notifier.ThreadSafeQuestion(Untranslated("q"), "q", "", UiNotifier::MSG_ERROR);
    }
};
// The order of static initialisers across source files is unspecified, so the signals must already
// work on first use, whichever object is built first.
const EarlyUse g_early_use;

struct Shown {
    std::string original;
    std::string translated;
    std::string caption;
    unsigned int style;
    // Lets whole vectors be compared, so number, order and content of the messages are checked at
    // once.
    bool operator==(const Shown&) const = default;
};

// Connects a message-box handler that records what it is shown and answers `answer`.
std::unique_ptr<interfaces::Handler> RecordMessages(std::vector<Shown>& shown, bool answer = false)
{
    return common::MakeSignalHandler(g_ui_notifier.ThreadSafeMessageBox_connect(
        [&shown, answer](const bilingual_str& msg, const std::string& caption, unsigned int style) {
            shown.push_back({msg.original, msg.translated, caption, style});
            return answer;
        }));
}

} // namespace

// Just the first message was recorded, and the question with no handler connected was answered
// false.
TEST(InterfaceUiTest, SignalsWorkDuringStaticInitialisation)
{
    EXPECT_EQ(g_early_use.calls, std::vector<std::string>{"before main"});
    EXPECT_FALSE(g_early_use.answer);
}

TEST(InterfaceUiTest, InitErrorsAndWarningsReachTheListener)
{
    std::vector<Shown> shown;
    // A handler answering true does not make the error a success.
    auto handler = RecordMessages(shown, /*answer=*/true);

    EXPECT_FALSE(ReportInitError(Untranslated("disk full")));
    ReportInitWarning(bilingual_str{"low space", "peu d'espace"});
    // The caption is empty for both reports, and the styles are the pinned values of MSG_ERROR and
    // MSG_WARNING. A message made with Untranslated has the same text in both fields.
    EXPECT_EQ(shown, (std::vector<Shown>{
                         {"disk full", "disk full", "", 0x10000402},
                         {"low space", "peu d'espace", "", 0x10000401},
                     }));

    // With no listener left the report still fails the start-up and nothing is delivered.
    handler.reset();
    EXPECT_FALSE(ReportInitError(Untranslated("unseen")));
    EXPECT_EQ(shown.size(), 2U);
}

// With details, the message gets a colon and then a line break and "- " before each one, in the
// original and the translation alike. Without details the message stays as it is, with no colon.
// An empty detail still gets its own line, as the last case shows.
TEST(InterfaceUiTest, InitErrorDetails)
{
    const struct {
        std::vector<std::string> details;
        std::string original;
        std::string translated;
    } cases[]{
        {{}, "Bad config", "Mauvaise config"},
        {{"a"}, "Bad config:\n- a", "Mauvaise config:\n- a"},
        {{"a", "b"}, "Bad config:\n- a\n- b", "Mauvaise config:\n- a\n- b"},
        // Details are taken as text, never as a format.
        {{"100%s", ""}, "Bad config:\n- 100%s\n- ", "Mauvaise config:\n- 100%s\n- "},
    };
    for (const auto& tc : cases) {
        std::vector<Shown> shown;
        // Connected anew for each case and detached at the end of the round, before the vector it
        // writes to is gone.
        auto handler = RecordMessages(shown, /*answer=*/true);
        EXPECT_FALSE(ReportInitErrorDetails(bilingual_str{"Bad config", "Mauvaise config"}, tc.details));
        EXPECT_EQ(shown, (std::vector<Shown>{{tc.original, tc.translated, "", UiNotifier::MSG_ERROR}}))
            << tc.details.size();
    }
}

namespace {

// One of the twelve signals, driven through its emit and connect operations with fixed arguments.
struct SignalCase {
    const char* name;
    // Doubles as the expected result of an emit whose last handler answered true: true for the two
    // message signals, false for the rest.
    bool answers; // whether the signal returns its handlers' answer
    // Connects a handler that appends "<id>:<arguments>" to `calls` and answers `answer`.
    std::function<boost::signals2::connection(std::vector<std::string>& calls, std::string id, bool answer)> connect;
    // Emits the signal; false for a signal that answers nothing.
    std::function<bool()> emit;
    std::string args; // the arguments as the handler writes them
};

// Used for its address alone: the handler compares the pointer it gets with this object. Being
// global, it can be used by lambdas that capture nothing.
const CBlockIndex g_tip{};

// Builds one row for each signal, so that a single test body can drive them all despite their
// different argument lists. Handlers hold the calls vector by reference, so it must outlive the
// connections, while the id is copied into each handler. The text a handler writes must match the
// args field of its row exactly.
std::vector<SignalCase> AllSignals()
{
    using Calls = std::vector<std::string>;
    return {
        {"ThreadSafeMessageBox", true,
         [](Calls& calls, std::string id, bool answer) {
             // std::to_string writes the style in decimal, so the 0x10000402 emitted below shows
             // up as 268436482.
             return g_ui_notifier.ThreadSafeMessageBox_connect([&calls, id, answer](const bilingual_str& m, const std::string& c, unsigned int s) {
                 calls.push_back(id + ":" + m.original + "|" + m.translated + "|" + c + "|" + std::to_string(s));
                 return answer;
             });
         },
         [] { return g_ui_notifier.ThreadSafeMessageBox({"msg", "tr"}, "cap", 0x10000402); }, "msg|tr|cap|268436482"},
        {"ThreadSafeQuestion", true,
         [](Calls& calls, std::string id, bool answer) {
             // The four text fields all differ, so swapped arguments would show. The style
             // 0x10040402 reads 268698626 in decimal.
             return g_ui_notifier.ThreadSafeQuestion_connect([&calls, id, answer](const bilingual_str& m, const std::string& n, const std::string& c, unsigned int s) {
                 calls.push_back(id + ":" + m.original + "|" + m.translated + "|" + n + "|" + c + "|" + std::to_string(s));
                 return answer;
             });
         },
         [] { return g_ui_notifier.ThreadSafeQuestion({"q", "tq"}, "ni", "cap", 0x10040402); }, "q|tq|ni|cap|268698626"},
        {"InitMessage", false,
         [](Calls& calls, std::string id, bool) {
             // This signal has no answer, so the handler ignores the one it is offered and the
             // emit function returns false itself to fit the common type.
             return g_ui_notifier.InitMessage_connect([&calls, id](const std::string& m) { calls.push_back(id + ":" + m); });
         },
         [] { g_ui_notifier.InitMessage("Loading"); return false; }, "Loading"},
        {"WalletInitialized", false,
         [](Calls& calls, std::string id, bool) {
             return g_ui_notifier.WalletInitialized_connect([&calls, id] { calls.push_back(id + ":"); });
         },
         [] { g_ui_notifier.WalletInitialized(); return false; }, ""},
        {"ConnectionCountChanged", false,
         [](Calls& calls, std::string id, bool) {
             return g_ui_notifier.ConnectionCountChanged_connect([&calls, id](int n) { calls.push_back(id + ":" + std::to_string(n)); });
         },
         [] { g_ui_notifier.ConnectionCountChanged(-7); return false; }, "-7"},
        {"NetworkActiveChanged", false,
         [](Calls& calls, std::string id, bool) {
             return g_ui_notifier.NetworkActiveChanged_connect([&calls, id](bool active) { calls.push_back(id + ":" + std::to_string(active)); });
         },
         [] { g_ui_notifier.NetworkActiveChanged(true); return false; }, "1"},
        {"LocalAddressChanged", false,
         [](Calls& calls, std::string id, bool) {
             return g_ui_notifier.LocalAddressChanged_connect([&calls, id] { calls.push_back(id + ":"); });
         },
         [] { g_ui_notifier.LocalAddressChanged(); return false; }, ""},
        {"AlertChanged", false,
         [](Calls& calls, std::string id, bool) {
             return g_ui_notifier.AlertChanged_connect([&calls, id] { calls.push_back(id + ":"); });
         },
         [] { g_ui_notifier.AlertChanged(); return false; }, ""},
        {"Progress", false,
         [](Calls& calls, std::string id, bool) {
             return g_ui_notifier.Progress_connect([&calls, id](const std::string& title, int percent, bool resume) {
                 calls.push_back(id + ":" + title + "|" + std::to_string(percent) + "|" + std::to_string(resume));
             });
         },
         [] { g_ui_notifier.Progress("Verifying", 42, false); return false; }, "Verifying|42|0"},
        {"BlockTipChanged", false,
         [](Calls& calls, std::string id, bool) {
             return g_ui_notifier.BlockTipChanged_connect([&calls, id](SynchronizationState state, const CBlockIndex* tip) {
                 // Writes "tip" just when the very same pointer arrives; a copy of the block index
                 // would give "other".
                 calls.push_back(id + ":" + std::to_string(static_cast<int>(state)) + "|" + (tip == &g_tip ? "tip" : "other"));
             });
         },
         [] { g_ui_notifier.BlockTipChanged(static_cast<SynchronizationState>(2), &g_tip); return false; }, "2|tip"},
        {"HeaderTipChanged", false,
         [](Calls& calls, std::string id, bool) {
             // The height of 5000000000 does not fit in 32 bits and the time is negative, so a
             // narrowed or unsigned parameter would change the recorded text.
             return g_ui_notifier.HeaderTipChanged_connect([&calls, id](SynchronizationState state, int64_t height, int64_t time, bool presync) {
                 calls.push_back(id + ":" + std::to_string(static_cast<int>(state)) + "|" + std::to_string(height) + "|" +
                                 std::to_string(time) + "|" + std::to_string(presync));
             });
         },
         [] { g_ui_notifier.HeaderTipChanged(static_cast<SynchronizationState>(1), 5'000'000'000, -1, true); return false; },
         "1|5000000000|-1|1"},
        {"BanListChanged", false,
         [](Calls& calls, std::string id, bool) {
             return g_ui_notifier.BanListChanged_connect([&calls, id] { calls.push_back(id + ":"); });
         },
         [] { g_ui_notifier.BanListChanged(); return false; }, ""},
    };
}

} // namespace

// Takes each signal from no handler up to three and back to none. The answers are chosen to tell
// the last handler's answer from other ways of combining them: true then false gives false, so it
// is neither the first nor any true one; true, false, true gives true, so not all need to agree.
TEST(InterfaceUiTest, EverySignalCallsItsHandlersInOrder)
{
    const std::vector<SignalCase> signals = AllSignals();
    ASSERT_EQ(signals.size(), 12U);
    for (const SignalCase& sc : signals) {
        SCOPED_TRACE(sc.name);
        std::vector<std::string> calls;
        const std::string args = sc.args;
        // Compares the recorded calls with the expected ids in order and then clears them, so each
        // step sees just the calls of its own emit.
        auto expect = [&](std::vector<std::string> ids) {
            std::vector<std::string> want;
            for (const auto& id : ids) want.push_back(id + ":" + args);
            EXPECT_EQ(calls, want);
            calls.clear();
        };

        // No handler: nothing runs and a boolean signal answers false.
        EXPECT_FALSE(sc.emit());
        expect({});

        // Handlers run in connection order; the last one's answer is the signal's.
        auto h1 = common::MakeSignalHandler(sc.connect(calls, "1", true));
        EXPECT_EQ(sc.emit(), sc.answers);
        expect({"1"});
        auto h2 = common::MakeSignalHandler(sc.connect(calls, "2", false));
        EXPECT_FALSE(sc.emit());
        expect({"1", "2"});
        auto h3 = common::MakeSignalHandler(sc.connect(calls, "3", true));
        EXPECT_EQ(sc.emit(), sc.answers);
        expect({"1", "2", "3"});

        // A dropped handle detaches its handler only; disconnecting it as well changes nothing more.
        h3.reset();
        EXPECT_FALSE(sc.emit());
        expect({"1", "2"});
        // This handler is detached through its handle while the handle still exists; the reset
        // below then finds it already disconnected.
        h1->disconnect();
        EXPECT_FALSE(sc.emit());
        expect({"2"});
        h1.reset();
        h2.reset();
        // Back to the starting state, so neither the next row nor a later test meets a leftover
        // handler that refers to this round's vector.
        EXPECT_FALSE(sc.emit());
        expect({});
    }
}

// Two connections with equal behaviour are kept apart. The first warning is recorded twice; after
// one handle is dropped the second adds one more, making three.
TEST(InterfaceUiTest, HandlerConnectedTwiceRunsTwice)
{
    std::vector<Shown> shown;
    auto a = RecordMessages(shown);
    auto b = RecordMessages(shown);
    ReportInitWarning(Untranslated("w"));
    EXPECT_EQ(shown.size(), 2U);
    a.reset();
    ReportInitWarning(Untranslated("w"));
    EXPECT_EQ(shown.size(), 3U);
}

TEST(InterfaceUiTest, EmitWhileOtherThreadsConnectAndDisconnect)
{
    constexpr int EMITTERS = 4;
    constexpr int EMITS = 2000;

    // Set by each emitting thread: a handler sees its own emitter's value, so it runs on that thread.
    static thread_local int t_emitter = -1;
    // The counters are atomic because handlers run at the same time on several emitting threads.
    std::atomic<int> counted{0};
    std::atomic<int> wrong_thread{0};
    // Connected before any thread starts and dropped after all have ended, so it must see each
    // emission exactly once.
    auto permanent = common::MakeSignalHandler(g_ui_notifier.ConnectionCountChanged_connect([&](int emitter) {
        ++counted;
        if (emitter != t_emitter) ++wrong_thread;
    }));
    std::atomic<int> answered_true{0};
    std::atomic<int> transient_calls{0};
    std::atomic<bool> stop{false};

    std::thread churn([&] {
        // Connects and drops handlers of both signals while the emitters run.
        while (!stop.load()) {
            // Both handles go out of scope at the end of each pass, so connecting and
            // disconnecting go on all the time the emitters run.
            auto h1 = common::MakeSignalHandler(g_ui_notifier.ConnectionCountChanged_connect([&](int) { ++transient_calls; }));
            auto h2 = common::MakeSignalHandler(g_ui_notifier.ThreadSafeMessageBox_connect(
                [&](const bilingual_str&, const std::string&, unsigned int) { ++transient_calls; return true; }));
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> emitters;
    for (int i = 0; i < EMITTERS; ++i) {
        // The index is captured by value, as the loop changes it while the threads run. The
        // counters are captured by reference, which holds because the threads are joined before
        // they go out of scope.
        emitters.emplace_back([&, i] {
            t_emitter = i;
            for (int n = 0; n < EMITS; ++n) {
                g_ui_notifier.ConnectionCountChanged(i);
                if (g_ui_notifier.ThreadSafeMessageBox(Untranslated("m"), "", 0)) ++answered_true;
            }
        });
    }
    // The emitters are joined first, and the churning thread is told to stop just after that, so
    // handlers keep changing until the last emission.
    for (auto& t : emitters) t.join();
    stop = true;
    churn.join();

    // 4 emitters times 2000 rounds make 8000 calls; a lost or doubled one would show here.
    EXPECT_EQ(counted.load(), EMITTERS * EMITS);
    EXPECT_EQ(wrong_thread.load(), 0);
    // Only the transient handlers answer true, and only they count here.
    EXPECT_LE(answered_true.load(), transient_calls.load());

    // Nothing the churning thread connected is left.
    permanent.reset();
    // Read after all threads have been joined, so the counter can change now only if a transient
    // handler is still connected.
    const int before = transient_calls.load();
    EXPECT_FALSE(g_ui_notifier.ThreadSafeMessageBox(Untranslated("m"), "", 0));
    g_ui_notifier.ConnectionCountChanged(0);
    EXPECT_EQ(transient_calls.load(), before);
}
