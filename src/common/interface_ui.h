#ifndef TARNWICK_COMMON_INTERFACE_UI_H
#define TARNWICK_COMMON_INTERFACE_UI_H

#include <util/translation.h>

#include <boost/signals2/signal.hpp>

#include <functional>
#include <string>

/**
 * Notifications from the node to whatever shows messages to the user (the daemon's console
 * handler, a test). Listeners connect to the signals; with none connected a message is not shown.
 */
class UiNotifications
{
public:
    //! How a message is shown.
    enum MessageStyle : unsigned int {
        MSG_INFORMATION = 0,
        MSG_WARNING = 1U << 0,
        MSG_ERROR = 1U << 1,
    };

    using ShowMessageFn = void(const bilingual_str& message, const std::string& caption, unsigned int style);

    //! A message for the user: the text, a caption (empty for the default of the style) and the style.
    boost::signals2::signal<ShowMessageFn> ShowMessage;

    //! Connects a listener to ShowMessage. Listeners connect through here rather than inline,
    //! so that the signal library's connect code is compiled in one place.
    boost::signals2::connection ConnectShowMessage(std::function<ShowMessageFn> fn);
};

//! The process-wide notifications.
extern UiNotifications g_ui_notifications;

//! Shows `message` as an initialisation error; returns false so callers can `return ReportInitError(...)`.
bool ReportInitError(const bilingual_str& message);
//! Shows `message` as an initialisation warning; start-up goes on.
void ReportInitWarning(const bilingual_str& message);

#endif // TARNWICK_COMMON_INTERFACE_UI_H
