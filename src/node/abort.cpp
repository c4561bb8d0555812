// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/abort.h>

#include <common/interface_ui.h>
#include <logging.h>
#include <node/warnings.h>
#include <util/fs.h>

#include <cstdlib>

namespace node {
void StopNode(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status, const bilingual_str& message)
{
    // The exchange stores the failure status and returns the old one in a single atomic step, so
    // when two threads stop the node at once exactly one finds another value and reports; the
    // other only logs.
    if (exit_status.exchange(EXIT_FAILURE) == EXIT_FAILURE) {
        LogError("%s\n", message.original);
    } else {
        ReportInitError(message);
    }
    // Reached on repeated stops too, so the callback may run more than once. An empty function is
    // skipped, as calling it would throw.
    if (shutdown_request && !shutdown_request()) {
        LogError("Failed to send shutdown signal\n");
    }
}

void AbortNode(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status,
               const bilingual_str& message, Warnings* warnings)
{
    if (warnings) warnings->SetWarning(WarningKind::FatalInternalError, message);
    StopNode(shutdown_request, exit_status,
             FormatBilingual(_("A fatal internal error occurred, see %s for details: %s"),
                             fs::PathToString(GetLogger().m_file_path.filename()), message));
}
} // namespace node
