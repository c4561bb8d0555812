/*
 * Pins each removal reason to its number and its text, and checks that converting a value just
 * outside 0 to 5 ends the process instead of returning a string.
 */
#include <kernel/mempool_removal_reason.h>

#include <gtest/gtest.h>

TEST(MempoolRemovalReason, Texts)
{
    const struct {
        MemPoolRemovalReason reason;
        int value;
        const char* text;
    } cases[] = {
        {MemPoolRemovalReason::Expiry, 0, "expiry"},     {MemPoolRemovalReason::SizeLimit, 1, "sizelimit"},
        {MemPoolRemovalReason::Reorg, 2, "reorg"},       {MemPoolRemovalReason::Block, 3, "block"},
        {MemPoolRemovalReason::Conflict, 4, "conflict"}, {MemPoolRemovalReason::Replaced, 5, "replaced"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.reason), c.value);
        EXPECT_EQ(RemovalReasonToString(c.reason), c.text);
    }
}

TEST(MempoolRemovalReasonDeathTest, UndefinedValueAborts)
{
    // EXPECT_DEATH runs its statement in a child process, so the abort does not end the test run.
    EXPECT_DEATH(RemovalReasonToString(static_cast<MemPoolRemovalReason>(6)), "");
    EXPECT_DEATH(RemovalReasonToString(static_cast<MemPoolRemovalReason>(-1)), "");
}
