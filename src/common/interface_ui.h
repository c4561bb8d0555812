#ifndef TARNWICK_COMMON_INTERFACE_UI_H
#define TARNWICK_COMMON_INTERFACE_UI_H

#include <util/translation.h>

#include <boost/signals2/connection.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CBlockIndex;
// Defined with the chainstate; the signals only pass it on.
enum class SynchronizationState;

/**
 * Notifications from the node to whatever user interface is attached: the daemon's console
 * handlers, a front end through the node interface, a test.
 *
 * The object holds no data: every instance acts on one process-wide set of signals, which exists
 * from static initialisation until the process ends. Each signal has an emit operation (named like
 * the signal) and a connect operation (`<name>_connect`). Emitting runs the connected handlers on
 * the emitting thread, in connection order; connecting and disconnecting are safe while other
 * threads emit. The two signals that answer a boolean give the last handler's answer, false when
 * none is connected.
 */
class UiNotifier
{
public:
    //! Bits of the style of a message or question. The console handlers compare whole values only.
    enum MessageStyle : uint32_t {
        ICON_WARNING = 1U << 0,
        ICON_ERROR = 1U << 1,
        BTN_OK = 1U << 10,
        BTN_ABORT = 1U << 18,
        MODAL = 1U << 28,
        //! The message must not be written to the log; it may be combined with any style.
        SECURE = 1U << 30,

        MSG_INFORMATION = 0,
        MSG_WARNING = ICON_WARNING | BTN_OK | MODAL,
        MSG_ERROR = ICON_ERROR | BTN_OK | MODAL,
    };

    using ThreadSafeMessageBoxFn = bool(const bilingual_str& message, const std::string& caption, unsigned int style);
    using ThreadSafeQuestionFn = bool(const bilingual_str& message, const std::string& non_interactive_message,
                                      const std::string& caption, unsigned int style);
    using InitMessageFn = void(const std::string& message);
    using WalletInitializedFn = void();
    using ConnectionCountChangedFn = void(int new_num_connections);
    using NetworkActiveChangedFn = void(bool network_active);
    using LocalAddressChangedFn = void();
    using AlertChangedFn = void();
    using ProgressFn = void(const std::string& title, int percent, bool resume_possible);
    using BlockTipChangedFn = void(SynchronizationState state, const CBlockIndex* tip);
    using HeaderTipChangedFn = void(SynchronizationState state, int64_t height, int64_t time, bool presync);
    using BanListChangedFn = void();

    //! A message for the user; the caption is empty for the style's own.
    bool ThreadSafeMessageBox(const bilingual_str& message, const std::string& caption, unsigned int style) const;
    boost::signals2::connection ThreadSafeMessageBox_connect(std::function<ThreadSafeMessageBoxFn> fn) const;

    //! A question; an interface that cannot ask shows the non-interactive message instead.
    bool ThreadSafeQuestion(const bilingual_str& message, const std::string& non_interactive_message,
                            const std::string& caption, unsigned int style) const;
    boost::signals2::connection ThreadSafeQuestion_connect(std::function<ThreadSafeQuestionFn> fn) const;

    //! Start-up progress.
    void InitMessage(const std::string& message) const;
    boost::signals2::connection InitMessage_connect(std::function<InitMessageFn> fn) const;

    //! The wallet component has put its loader into the node context.
    void WalletInitialized() const;
    boost::signals2::connection WalletInitialized_connect(std::function<WalletInitializedFn> fn) const;

    void ConnectionCountChanged(int new_num_connections) const;
    boost::signals2::connection ConnectionCountChanged_connect(std::function<ConnectionCountChangedFn> fn) const;

    void NetworkActiveChanged(bool network_active) const;
    boost::signals2::connection NetworkActiveChanged_connect(std::function<NetworkActiveChangedFn> fn) const;

    void LocalAddressChanged() const;
    boost::signals2::connection LocalAddressChanged_connect(std::function<LocalAddressChangedFn> fn) const;

    //! A warning was set or cleared.
    void AlertChanged() const;
    boost::signals2::connection AlertChanged_connect(std::function<AlertChangedFn> fn) const;

    void Progress(const std::string& title, int percent, bool resume_possible) const;
    boost::signals2::connection Progress_connect(std::function<ProgressFn> fn) const;

    void BlockTipChanged(SynchronizationState state, const CBlockIndex* tip) const;
    boost::signals2::connection BlockTipChanged_connect(std::function<BlockTipChangedFn> fn) const;

    //! A new best header, or progress of header pre-synchronisation (`presync`).
    void HeaderTipChanged(SynchronizationState state, int64_t height, int64_t time, bool presync) const;
    boost::signals2::connection HeaderTipChanged_connect(std::function<HeaderTipChangedFn> fn) const;

    void BanListChanged() const;
    boost::signals2::connection BanListChanged_connect(std::function<BanListChangedFn> fn) const;
};

//! The process-wide notifier.
extern UiNotifier g_ui_notifier;

//! Shows `message` as an initialisation error and returns false, whatever a handler answers, so
//! that a failing step can `return ReportInitError(...)`.
bool ReportInitError(const bilingual_str& message);
//! Shows `message` as an initialisation warning; start-up goes on.
void ReportInitWarning(const bilingual_str& message);
//! Shows `message` as an initialisation error followed by ":" and one "- " line per detail (in both
//! texts of the message); with no details, exactly the message. Returns false.
bool ReportInitErrorDetails(const bilingual_str& message, const std::vector<std::string>& details);

#endif // TARNWICK_COMMON_INTERFACE_UI_H
