#include <common/interface_ui.h>

#include <utility>

// g++ 12 reports the signal library's empty slot-group key as maybe uninitialised when connect
// is inlined at -O2; the key is only compared when set.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

UiNotifications g_ui_notifications;

boost::signals2::connection UiNotifications::ConnectShowMessage(std::function<ShowMessageFn> fn)
{
    return ShowMessage.connect(std::move(fn));
}

bool ReportInitError(const bilingual_str& message)
{
    g_ui_notifications.ShowMessage(message, "", UiNotifications::MSG_ERROR);
    return false;
}

void ReportInitWarning(const bilingual_str& message)
{
    g_ui_notifications.ShowMessage(message, "", UiNotifications::MSG_WARNING);
}
