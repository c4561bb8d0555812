#include <common/interface_ui.h>

#include <tinyformat.h>
#include <util/string.h>

#include <boost/signals2/signal.hpp>

#include <utility>

// g++ 12 reports the signal library's empty slot-group key as maybe uninitialised when connect
// is inlined at -O2; the key is only compared when set.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

UiNotifier g_ui_notifier;

namespace {

//! Calls every handler and answers what the last one answered; false when there is none.
struct LastAnswer {
    using result_type = bool;
    template <typename It>
    bool operator()(It first, It last) const
    {
        bool answer = false;
        for (; first != last; ++first) answer = *first;
        return answer;
    }
};

template <typename Fn>
using Signal = boost::signals2::signal<Fn>;

struct UiSignals {
    boost::signals2::signal<UiNotifier::ThreadSafeMessageBoxFn, LastAnswer> ThreadSafeMessageBox;
    boost::signals2::signal<UiNotifier::ThreadSafeQuestionFn, LastAnswer> ThreadSafeQuestion;
    Signal<UiNotifier::InitMessageFn> InitMessage;
    Signal<UiNotifier::WalletInitializedFn> WalletInitialized;
    Signal<UiNotifier::ConnectionCountChangedFn> ConnectionCountChanged;
    Signal<UiNotifier::NetworkActiveChangedFn> NetworkActiveChanged;
    Signal<UiNotifier::LocalAddressChangedFn> LocalAddressChanged;
    Signal<UiNotifier::AlertChangedFn> AlertChanged;
    Signal<UiNotifier::ProgressFn> Progress;
    Signal<UiNotifier::BlockTipChangedFn> BlockTipChanged;
    Signal<UiNotifier::HeaderTipChangedFn> HeaderTipChanged;
    Signal<UiNotifier::BanListChangedFn> BanListChanged;
};

UiSignals& Signals()
{
    // Built on first use, so that a static initialiser of another file may already connect or emit;
    // destroyed at exit, after everything built later.
    static UiSignals signals;
    return signals;
}

// Builds the set during static initialisation, before the entry point runs.
[[maybe_unused]] const UiSignals& g_signals_built{Signals()};

} // namespace

bool UiNotifier::ThreadSafeMessageBox(const bilingual_str& message, const std::string& caption, unsigned int style) const
{
    return Signals().ThreadSafeMessageBox(message, caption, style);
}
boost::signals2::connection UiNotifier::ThreadSafeMessageBox_connect(std::function<ThreadSafeMessageBoxFn> fn) const
{
    return Signals().ThreadSafeMessageBox.connect(std::move(fn));
}

bool UiNotifier::ThreadSafeQuestion(const bilingual_str& message, const std::string& non_interactive_message,
                                    const std::string& caption, unsigned int style) const
{
    return Signals().ThreadSafeQuestion(message, non_interactive_message, caption, style);
}
boost::signals2::connection UiNotifier::ThreadSafeQuestion_connect(std::function<ThreadSafeQuestionFn> fn) const
{
    return Signals().ThreadSafeQuestion.connect(std::move(fn));
}

void UiNotifier::InitMessage(const std::string& message) const
{
    Signals().InitMessage(message);
}
boost::signals2::connection UiNotifier::InitMessage_connect(std::function<InitMessageFn> fn) const
{
    return Signals().InitMessage.connect(std::move(fn));
}

void UiNotifier::WalletInitialized() const
{
    Signals().WalletInitialized();
}
boost::signals2::connection UiNotifier::WalletInitialized_connect(std::function<WalletInitializedFn> fn) const
{
    return Signals().WalletInitialized.connect(std::move(fn));
}

void UiNotifier::ConnectionCountChanged(int new_num_connections) const
{
    Signals().ConnectionCountChanged(new_num_connections);
}
boost::signals2::connection UiNotifier::ConnectionCountChanged_connect(std::function<ConnectionCountChangedFn> fn) const
{
    return Signals().ConnectionCountChanged.connect(std::move(fn));
}

void UiNotifier::NetworkActiveChanged(bool network_active) const
{
    Signals().NetworkActiveChanged(network_active);
}
boost::signals2::connection UiNotifier::NetworkActiveChanged_connect(std::function<NetworkActiveChangedFn> fn) const
{
    return Signals().NetworkActiveChanged.connect(std::move(fn));
}

void UiNotifier::LocalAddressChanged() const
{
    Signals().LocalAddressChanged();
}
boost::signals2::connection UiNotifier::LocalAddressChanged_connect(std::function<LocalAddressChangedFn> fn) const
{
    return Signals().LocalAddressChanged.connect(std::move(fn));
}

void UiNotifier::AlertChanged() const
{
    Signals().AlertChanged();
}
boost::signals2::connection UiNotifier::AlertChanged_connect(std::function<AlertChangedFn> fn) const
{
    return Signals().AlertChanged.connect(std::move(fn));
}

void UiNotifier::Progress(const std::string& title, int percent, bool resume_possible) const
{
    Signals().Progress(title, percent, resume_possible);
}
boost::signals2::connection UiNotifier::Progress_connect(std::function<ProgressFn> fn) const
{
    return Signals().Progress.connect(std::move(fn));
}

void UiNotifier::BlockTipChanged(SynchronizationState state, const CBlockIndex* tip) const
{
    Signals().BlockTipChanged(state, tip);
}
boost::signals2::connection UiNotifier::BlockTipChanged_connect(std::function<BlockTipChangedFn> fn) const
{
    return Signals().BlockTipChanged.connect(std::move(fn));
}

void UiNotifier::HeaderTipChanged(SynchronizationState state, int64_t height, int64_t time, bool presync) const
{
    Signals().HeaderTipChanged(state, height, time, presync);
}
boost::signals2::connection UiNotifier::HeaderTipChanged_connect(std::function<HeaderTipChangedFn> fn) const
{
    return Signals().HeaderTipChanged.connect(std::move(fn));
}

void UiNotifier::BanListChanged() const
{
    Signals().BanListChanged();
}
boost::signals2::connection UiNotifier::BanListChanged_connect(std::function<BanListChangedFn> fn) const
{
    return Signals().BanListChanged.connect(std::move(fn));
}

bool ReportInitError(const bilingual_str& message)
{
    g_ui_notifier.ThreadSafeMessageBox(message, "", UiNotifier::MSG_ERROR);
    return false;
}

void ReportInitWarning(const bilingual_str& message)
{
    g_ui_notifier.ThreadSafeMessageBox(message, "", UiNotifier::MSG_WARNING);
}

bool ReportInitErrorDetails(const bilingual_str& message, const std::vector<std::string>& details)
{
    if (details.empty()) return ReportInitError(message);
    const std::string lines = util::Join(details, "\n", [](const std::string& detail) { return "- " + detail; });
    const std::string suffix = strprintf(":\n%s", lines);
    bilingual_str full{message};
    full.original += suffix;
    full.translated += suffix;
    return ReportInitError(full);
}
