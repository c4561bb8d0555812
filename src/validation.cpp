// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <validation.h>

#include <kernel/notifications_interface.h>

bool ReportFatalError(kernel::Notifications& notifications, BlockValidationState& state, const bilingual_str& message)
{
    notifications.fatalError(message);
    return state.Error(message.original);
}
