// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_VALIDATION_H
#define TARNWICK_VALIDATION_H

#include <consensus/validation.h>
#include <util/translation.h>

namespace kernel {
class Notifications;
} // namespace kernel

/** Passes an error that validation cannot get past (a full disk, a failed database or block-file write)
 *  to the host through its notifications, and marks the state as an error: a reject reason recorded
 *  by an earlier invalid result is kept, otherwise the message's untranslated text becomes it. Always
 *  returns false, so that callers can return its result. */
bool ReportFatalError(kernel::Notifications& notifications, BlockValidationState& state, const bilingual_str& message);

#endif // TARNWICK_VALIDATION_H
