// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <validation.h>

#include <kernel/notifications_interface.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks how ReportFatalError treats a validation state that is fresh, already invalid or already
// in error. Each test passes a state and a notifications object to the call, then reads the state
// back. The recorder keeps the untranslated texts in call order, which shows what was announced.
struct FatalErrorRecorder : kernel::Notifications {
    std::vector<std::string> fatal_errors;
    void fatalError(const bilingual_str& message) override { fatal_errors.push_back(message.original); }
};

} // namespace

TEST(ReportFatalError, ValidStateTakesTheUntranslatedMessageAsItsReason)
{
    FatalErrorRecorder notifications;
    BlockValidationState state;
    // The two texts differ, so a reason taken from the translated one would fail the check below.
    const bilingual_str message{"Disk space is too low!", "translated text"};
    EXPECT_FALSE(ReportFatalError(notifications, state, message));
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetRejectReason(), "Disk space is too low!");
    EXPECT_EQ(notifications.fatal_errors, std::vector<std::string>{"Disk space is too low!"});
}

TEST(ReportFatalError, EarlierInvalidResultKeepsItsReasonAndMessage)
{
    FatalErrorRecorder notifications;
    BlockValidationState state;
    // Sets result, reason and debug message beforehand; the fatal error must turn the state into
    // an error without overwriting them.
    state.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-txnmrklroot", "hashMerkleRoot mismatch");
    EXPECT_FALSE(ReportFatalError(notifications, state, bilingual_str{"Corrupt block found indicating potential hardware failure.", ""}));
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_MUTATED);
    EXPECT_EQ(state.GetRejectReason(), "bad-txnmrklroot");
    EXPECT_EQ(state.GetDebugMessage(), "hashMerkleRoot mismatch");
    // The message is still announced, though the state does not take it as its reason.
    EXPECT_EQ(notifications.fatal_errors.size(), 1U);
}

TEST(ReportFatalError, SecondErrorKeepsTheFirstReason)
{
    kernel::Notifications silent; // the base's operation does nothing
    BlockValidationState state;
    ReportFatalError(silent, state, bilingual_str{"Failed to write to block index database.", ""});
    // The state is already in error here, so this text must not replace the first.
    ReportFatalError(silent, state, bilingual_str{"Failed to write to coin database.", ""});
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetRejectReason(), "Failed to write to block index database.");
}
