#include <noui.h>

#include <common/interface_ui.h>
#include <logging.h>
#include <sync.h>
#include <util/translation.h>

#include <boost/signals2/connection.hpp>

#include <string>

namespace {

GlobalMutex g_noui_mutex;
// The handlers this file attached last, so that they can be swapped for others.
boost::signals2::connection g_message_box_conn GUARDED_BY(g_noui_mutex);
boost::signals2::connection g_question_conn GUARDED_BY(g_noui_mutex);
boost::signals2::connection g_init_message_conn GUARDED_BY(g_noui_mutex);

void DisconnectStored() EXCLUSIVE_LOCKS_REQUIRED(g_noui_mutex)
{
    g_message_box_conn.disconnect();
    g_question_conn.disconnect();
    g_init_message_conn.disconnect();
}

void ConnectConsole() EXCLUSIVE_LOCKS_REQUIRED(g_noui_mutex)
{
    g_message_box_conn = g_ui_notifier.ThreadSafeMessageBox_connect(noui_ThreadSafeMessageBox);
    g_question_conn = g_ui_notifier.ThreadSafeQuestion_connect(noui_ThreadSafeQuestion);
    g_init_message_conn = g_ui_notifier.InitMessage_connect(noui_InitMessage);
}

} // namespace

bool noui_ThreadSafeMessageBox(const bilingual_str& message, const std::string& caption, unsigned int style)
{
    const bool secure = (style & UiNotifier::SECURE) != 0;
    style &= ~UiNotifier::SECURE;

    std::string prefix;
    switch (style) {
    case UiNotifier::MSG_WARNING:
        prefix = "Warning: ";
        if (!secure) LogWarning("%s\n", message.original);
        break;
    case UiNotifier::MSG_ERROR:
        prefix = "Error: ";
        if (!secure) LogError("%s\n", message.original);
        break;
    case UiNotifier::MSG_INFORMATION:
        prefix = "Information: ";
        if (!secure) LogInfo("%s\n", message.original);
        break;
    default:
        prefix = caption + ": ";
        if (!secure) LogInfo("%s%s\n", prefix, message.original);
        break;
    }

    // Escaped as the log escapes it: under a service manager standard error is a log too, and a
    // message carries names that callers chose (a wallet's, a file's).
    VLog::WriteStderrLines({prefix + message.original});
    return false;
}

bool noui_ThreadSafeQuestion(const bilingual_str& /*message*/, const std::string& non_interactive_message,
                             const std::string& caption, unsigned int style)
{
    return noui_ThreadSafeMessageBox(Untranslated(non_interactive_message), caption, style);
}

void noui_InitMessage(const std::string& message)
{
    LogInfo("init message: %s\n", message);
}

void noui_ConnectHandlers()
{
    LOCK(g_noui_mutex);
    ConnectConsole();
}

void noui_ConnectRedirectHandlers()
{
    LOCK(g_noui_mutex);
    DisconnectStored();
    g_message_box_conn = g_ui_notifier.ThreadSafeMessageBox_connect(noui_ThreadSafeMessageBoxRedirect);
    g_question_conn = g_ui_notifier.ThreadSafeQuestion_connect(noui_ThreadSafeQuestionRedirect);
    g_init_message_conn = g_ui_notifier.InitMessage_connect(noui_InitMessageRedirect);
}

void noui_ReconnectHandlers()
{
    LOCK(g_noui_mutex);
    DisconnectStored();
    ConnectConsole();
}

// The log is these handlers' only output, so a secure message is not shown at all: it must never
// reach the log.
bool noui_ThreadSafeMessageBoxRedirect(const bilingual_str& message, const std::string& caption, unsigned int style)
{
    if (!(style & UiNotifier::SECURE)) LogInfo("%s: %s\n", caption, message.original);
    return false;
}

bool noui_ThreadSafeQuestionRedirect(const bilingual_str& /*message*/, const std::string& non_interactive_message,
                                     const std::string& caption, unsigned int style)
{
    if (!(style & UiNotifier::SECURE)) LogInfo("%s: %s\n", caption, non_interactive_message);
    return false;
}

void noui_InitMessageRedirect(const std::string& message)
{
    LogInfo("init message: %s\n", message);
}
