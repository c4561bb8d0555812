#include <common/handler.h>
#include <common/interface_ui.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Shown {
    std::string original;
    std::string translated;
    std::string caption;
    unsigned int style;
    bool operator==(const Shown&) const = default;
};

} // namespace

TEST(InterfaceUiTest, InitErrorsAndWarningsReachTheListener)
{
    std::vector<Shown> shown;
    auto handler = common::MakeSignalHandler(g_ui_notifications.ConnectShowMessage(
        [&](const bilingual_str& msg, const std::string& caption, unsigned int style) {
            shown.push_back({msg.original, msg.translated, caption, style});
        }));

    EXPECT_FALSE(ReportInitError(Untranslated("disk full")));
    ReportInitWarning(bilingual_str{"low space", "peu d'espace"});
    EXPECT_EQ(shown, (std::vector<Shown>{
                         {"disk full", "disk full", "", UiNotifications::MSG_ERROR},
                         {"low space", "peu d'espace", "", UiNotifications::MSG_WARNING},
                     }));

    // With no listener left the report still fails the start-up and nothing is delivered.
    handler.reset();
    EXPECT_FALSE(ReportInitError(Untranslated("unseen")));
    EXPECT_EQ(shown.size(), 2U);
}

TEST(InterfaceUiTest, SignalHandlerDisconnects)
{
    // How the listener is let go: by disconnect (once or twice, then destroyed) or by destruction alone.
    const struct {
        int disconnects;
    } cases[]{{0}, {1}, {2}};
    for (const auto& tc : cases) {
        std::vector<std::string> got;
        boost::signals2::connection conn = g_ui_notifications.ConnectShowMessage(
            [&](const bilingual_str& msg, const std::string&, unsigned int) { got.push_back(msg.original); });
        auto handler = common::MakeSignalHandler(conn);
        ReportInitWarning(Untranslated("1"));
        for (int i = 0; i < tc.disconnects; ++i) handler->disconnect();
        if (tc.disconnects == 0) {
            EXPECT_TRUE(conn.connected());
            handler.reset();
        }
        EXPECT_FALSE(conn.connected()) << tc.disconnects;
        ReportInitWarning(Untranslated("2"));
        EXPECT_EQ(got, std::vector<std::string>{"1"}) << tc.disconnects;
        EXPECT_TRUE(g_ui_notifications.ShowMessage.empty()) << tc.disconnects;
    }

    // Other listeners of the same signal stay connected.
    int a = 0, b = 0;
    auto ha = common::MakeSignalHandler(g_ui_notifications.ConnectShowMessage([&](const bilingual_str&, const std::string&, unsigned int) { ++a; }));
    auto hb = common::MakeSignalHandler(g_ui_notifications.ConnectShowMessage([&](const bilingual_str&, const std::string&, unsigned int) { ++b; }));
    ha->disconnect();
    ReportInitError(Untranslated("x"));
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
}
