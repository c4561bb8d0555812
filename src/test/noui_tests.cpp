#include <noui.h>

#include <common/interface_ui.h>
#include <test/util/logcapture.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

constexpr unsigned int SECURE{UiNotifier::SECURE};
constexpr unsigned int QUESTION_STYLE{UiNotifier::MSG_ERROR | UiNotifier::BTN_ABORT}; // 0x10040402

// Runs `fn` with standard error and the log captured; returns what each received.
template <typename Fn>
std::pair<std::string, Lines> Capture(Fn fn)
{
    LogCapture log;
    ::testing::internal::CaptureStderr();
    fn();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {err, log.lines};
}

} // namespace

TEST(NouiTest, MessageBoxWritesStderrAndLog)
{
    const struct {
        unsigned int style;
        std::string caption;
        std::string err;
        std::string log; // without the secure bit; nothing is logged with it
    } cases[]{
        {0x10000401, "", "Warning: disk low\n", "[warning] disk low\n"},
        {0x10000402, "", "Error: disk low\n", "[error] disk low\n"},
        {0, "", "Information: disk low\n", "disk low\n"},
        // The three main styles print their own prefix whatever the caption.
        {0x10000402, "Ignored", "Error: disk low\n", "[error] disk low\n"},
        // Any other style is a message with a caption of its own, logged at info level with it.
        {0x402, "Error", "Error: disk low\n", "Error: disk low\n"},
        {0x401, "Warning", "Warning: disk low\n", "Warning: disk low\n"},
        {0x401, "", ": disk low\n", ": disk low\n"},
        {QUESTION_STYLE, "", ": disk low\n", ": disk low\n"},
        {QUESTION_STYLE, "Rebuild", "Rebuild: disk low\n", "Rebuild: disk low\n"},
    };
    // The untranslated text is shown and logged.
    const bilingual_str msg{"disk low", "disque plein"};
    for (const auto& tc : cases) {
        for (const bool secure : {false, true}) {
            const unsigned int style = tc.style | (secure ? SECURE : 0);
            SCOPED_TRACE(testing::Message() << std::hex << style << " caption=" << tc.caption);
            bool answer = true;
            const auto [err, log] = Capture([&] { answer = noui_ThreadSafeMessageBox(msg, tc.caption, style); });
            EXPECT_FALSE(answer);
            EXPECT_EQ(err, tc.err);
            EXPECT_EQ(log, secure ? Lines{} : Lines{tc.log});
        }
    }
}

TEST(NouiTest, MessageOfSeveralLinesIsOneLine)
{
    const struct {
        std::string text;
        std::string err;
        std::string log;
    } cases[]{
        // A message that ends in a line break of its own: no empty line after it.
        {"refusing to allow everyone to connect\n", "Warning: refusing to allow everyone to connect\n",
         "[warning] refusing to allow everyone to connect\n"},
        // A message of two lines is shown and logged as one, its break escaped.
        {"Error opening coins database.\nPlease restart with -reindex to recover.",
         "Warning: Error opening coins database.\\x0aPlease restart with -reindex to recover.\n",
         "[warning] Error opening coins database.\\x0aPlease restart with -reindex to recover.\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        const auto [err, log] = Capture([&] { noui_ThreadSafeMessageBox(Untranslated(tc.text), "", UiNotifier::MSG_WARNING); });
        EXPECT_EQ(err, tc.err);
        EXPECT_EQ(log, Lines{tc.log});
    }
}

TEST(NouiTest, NoCallerTextBeginsALineOfStandardError)
{
    // Names that callers chose, as start-up warnings and fatal errors carry them: each shown on one
    // line of standard error, escaped byte for byte as the log escapes it.
    struct Case {
        std::string text;
        std::string escaped;
    };
    const std::vector<Case> cases{
        {"Skipping -wallet path that doesn't exist. Failed to load database path '/w/x\x1b[2J\x1b[31m\nERROR: FORGED LINE'. "
         "Path does not exist.",
         "Skipping -wallet path that doesn't exist. Failed to load database path '/w/x\\x1b[2J\\x1b[31m\\x0aERROR: FORGED LINE'. "
         "Path does not exist."},
        {"cr\rERROR: FORGED", "cr\\x0dERROR: FORGED"},
        {"crlf\r\nERROR: FORGED", "crlf\\x0d\\x0aERROR: FORGED"},
        {"tab\tx", "tab\\x09x"},
        {"c0 \x01\x07\x08\x0b\x0c\x1f end", "c0 \\x01\\x07\\x08\\x0b\\x0c\\x1f end"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f" "x", "del\\x7fx"},
        // Bytes from 0x80 on are kept: a UTF-8 name stays readable.
        {"Wallet \"porte\xc3\xa9" "feuille \xe2\x82\xac \xf0\x9f\x98\x80\"",
         "Wallet \"porte\xc3\xa9" "feuille \xe2\x82\xac \xf0\x9f\x98\x80\""},
        // The line breaks that end a message make the one line end that closes it.
        {"ends\n", "ends"},
        {"ends\n\n\n", "ends"},
        {"\nleads", "\\x0aleads"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.escaped);
        for (const unsigned int style : {UiNotifier::MSG_WARNING, UiNotifier::MSG_ERROR, UiNotifier::MSG_INFORMATION}) {
            const auto [err, log] = Capture([&] { noui_ThreadSafeMessageBox(Untranslated(tc.text), "", style); });
            const std::string prefix{style == UiNotifier::MSG_WARNING ? "Warning: "
                                     : style == UiNotifier::MSG_ERROR ? "Error: "
                                                                      : "Information: "};
            const std::string level{style == UiNotifier::MSG_WARNING ? "[warning] "
                                    : style == UiNotifier::MSG_ERROR ? "[error] "
                                                                     : ""};
            EXPECT_EQ(err, prefix + tc.escaped + "\n");
            EXPECT_EQ(log, Lines{level + tc.escaped + "\n"});
        }
        // A secure message is escaped too, though it is not logged; so is a caption of its own.
        const auto [secure_err, secure_log] = Capture([&] { noui_ThreadSafeMessageBox(Untranslated(tc.text), "", UiNotifier::MSG_ERROR | SECURE); });
        EXPECT_EQ(secure_err, "Error: " + tc.escaped + "\n");
        EXPECT_EQ(secure_log, Lines{});
        const auto [question_err, question_log] = Capture([&] {
            noui_ThreadSafeQuestion(Untranslated("?"), tc.text, "Cap\x1b", QUESTION_STYLE);
        });
        EXPECT_EQ(question_err, "Cap\\x1b: " + tc.escaped + "\n");
        EXPECT_EQ(question_log, Lines{"Cap\\x1b: " + tc.escaped + "\n"});
    }
}

TEST(NouiTest, QuestionIsShownAndAnsweredFalse)
{
    const struct {
        unsigned int style;
        std::string caption;
        std::string err;
        std::string log;
    } cases[]{
        {UiNotifier::MSG_ERROR, "", "Error: Please restart with -reindex.\n", "[error] Please restart with -reindex.\n"},
        {QUESTION_STYLE, "", ": Please restart with -reindex.\n", ": Please restart with -reindex.\n"},
        {UiNotifier::MSG_WARNING | SECURE, "", "Warning: Please restart with -reindex.\n", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << tc.style);
        bool answer = true;
        const auto [err, log] = Capture([&] {
            answer = noui_ThreadSafeQuestion(Untranslated("Rebuild the databases now?"), "Please restart with -reindex.",
                                             tc.caption, tc.style);
        });
        EXPECT_FALSE(answer);
        EXPECT_EQ(err, tc.err);
        EXPECT_EQ(log, tc.log.empty() ? Lines{} : Lines{tc.log});
    }
}

TEST(NouiTest, InitMessageAndRedirectHandlersLogOnly)
{
    const struct {
        std::function<bool()> run;
        Lines log;
    } cases[]{
        {[] { noui_InitMessage("Loading block index…"); return false; }, {"init message: Loading block index…\n"}},
        {[] { noui_InitMessageRedirect("Verifying blocks…"); return false; }, {"init message: Verifying blocks…\n"}},
        {[] { return noui_ThreadSafeMessageBoxRedirect({"text", "texte"}, "Cap", UiNotifier::MSG_ERROR); }, {"Cap: text\n"}},
        {[] { return noui_ThreadSafeMessageBoxRedirect(Untranslated("text"), "", 0); }, {": text\n"}},
        {[] { return noui_ThreadSafeQuestionRedirect(Untranslated("q?"), "ni", "Cap", QUESTION_STYLE); }, {"Cap: ni\n"}},
        // A secure message never reaches the log, which is all these handlers write to.
        {[] { return noui_ThreadSafeMessageBoxRedirect(Untranslated("secret"), "Cap", UiNotifier::MSG_ERROR | SECURE); }, {}},
        {[] { return noui_ThreadSafeQuestionRedirect(Untranslated("q?"), "secret", "Cap", QUESTION_STYLE | SECURE); }, {}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        bool answer = true;
        const auto [err, log] = Capture([&] { answer = cases[i].run(); });
        EXPECT_FALSE(answer);
        EXPECT_EQ(err, "");
        EXPECT_EQ(log, cases[i].log);
    }
}

// The handlers this module attaches stay attached for the rest of the process (connecting twice
// leaves one pair that nothing can detach), so the whole sequence is one test.
TEST(NouiTest, ConnectRedirectReconnectAndConnectTwice)
{
    auto through_signals = [] {
        return Capture([] {
            EXPECT_FALSE(ReportInitError(Untranslated("Cannot lock directory")));
            EXPECT_FALSE(g_ui_notifier.ThreadSafeMessageBox(Untranslated("pin 1234"), "", UiNotifier::MSG_WARNING | SECURE));
            EXPECT_FALSE(g_ui_notifier.ThreadSafeQuestion(Untranslated("Rebuild?"), "Restart with -reindex.", "Cap", QUESTION_STYLE));
            g_ui_notifier.InitMessage("Done loading");
        });
    };
    const std::string console_err = "Error: Cannot lock directory\nWarning: pin 1234\nCap: Restart with -reindex.\n";
    const Lines console_log{"[error] Cannot lock directory\n", "Cap: Restart with -reindex.\n", "init message: Done loading\n"};

    noui_ConnectHandlers();
    {
        const auto [err, log] = through_signals();
        EXPECT_EQ(err, console_err);
        EXPECT_EQ(log, console_log);
    }

    noui_ConnectRedirectHandlers();
    {
        const auto [err, log] = through_signals();
        EXPECT_EQ(err, "");
        EXPECT_EQ(log, (Lines{": Cannot lock directory\n", "Cap: Restart with -reindex.\n", "init message: Done loading\n"}));
    }

    noui_ReconnectHandlers();
    {
        const auto [err, log] = through_signals();
        EXPECT_EQ(err, console_err);
        EXPECT_EQ(log, console_log);
    }

    // A second connection leaves the first in place: every message shows twice.
    noui_ConnectHandlers();
    {
        const auto [err, log] = through_signals();
        EXPECT_EQ(err, "Error: Cannot lock directory\nError: Cannot lock directory\nWarning: pin 1234\nWarning: pin 1234\n"
                       "Cap: Restart with -reindex.\nCap: Restart with -reindex.\n");
        EXPECT_EQ(log, (Lines{"[error] Cannot lock directory\n", "[error] Cannot lock directory\n",
                              "Cap: Restart with -reindex.\n", "Cap: Restart with -reindex.\n",
                              "init message: Done loading\n", "init message: Done loading\n"}));
    }

    // Redirecting detaches only the pair stored last; the earlier pair still writes to the console.
    noui_ConnectRedirectHandlers();
    {
        const auto [err, log] = through_signals();
        EXPECT_EQ(err, console_err);
        EXPECT_EQ(log, (Lines{"[error] Cannot lock directory\n", ": Cannot lock directory\n",
                              "Cap: Restart with -reindex.\n", "Cap: Restart with -reindex.\n",
                              "init message: Done loading\n", "init message: Done loading\n"}));
    }
}
