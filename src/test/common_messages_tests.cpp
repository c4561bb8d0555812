#include <common/messages.h>

#include <gtest/gtest.h>

#include <string>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace common_messages_tests {

using namespace common;

TEST(MessagesTest, ResultCodeTexts)
{
    EXPECT_EQ(TransactionErrorString(node::TransactionError::SUCCESS).original, "No error");
    EXPECT_EQ(TransactionErrorString(node::TransactionError::INPUTS_MISSING_OR_SPENT).original,
              PSVTErrorString(PSVTError::INPUTS_MISSING).original);
    const bilingual_str burn = TransactionErrorString(node::TransactionError::BURN_ABOVE_MAXIMUM);
    EXPECT_EQ(burn.original, "Unspendable output exceeds maximum configured by user (maxburnamount)");
    EXPECT_EQ(burn.translated, burn.original);
    EXPECT_EQ(PSVTErrorString(PSVTError::SIGNER_UNSUPPORTED).original, "Signer does not support PSVT");
    EXPECT_EQ(PSVTErrorString(PSVTError::SIGNER_OTHER_TRANSACTION).original,
              "External signer returned a different transaction than the one it was asked to sign");
}

TEST(MessagesTest, ParseFeeMode)
{
    const struct {
        std::string text;
        bool ok;
        FeeEstimateMode mode;
    } cases[]{
        {"ECONOMICAL", true, FeeEstimateMode::ECONOMICAL},
        {"Economical", true, FeeEstimateMode::ECONOMICAL},
        {"economical", true, FeeEstimateMode::ECONOMICAL},
        {"UnSeT", true, FeeEstimateMode::UNSET},
        {"conservative", true, FeeEstimateMode::CONSERVATIVE},
        {" economical", false, FeeEstimateMode::CONSERVATIVE},
        {"", false, FeeEstimateMode::CONSERVATIVE},
        {"economica", false, FeeEstimateMode::CONSERVATIVE},
    };
    for (const auto& c : cases) {
        // Start from another mode on success, and from the expected one on failure (left unchanged).
        FeeEstimateMode mode = !c.ok ? c.mode : c.mode == FeeEstimateMode::UNSET ? FeeEstimateMode::ECONOMICAL : FeeEstimateMode::UNSET;
        EXPECT_EQ(ParseFeeMode(c.text, mode), c.ok) << c.text;
        EXPECT_EQ(mode, c.mode) << c.text;
    }
}

TEST(MessagesTest, FeeModeTexts)
{
    EXPECT_EQ(FeeModeList(""), "unseteconomicalconservative");
    EXPECT_EQ(FeeModeList(", "), "unset, economical, conservative");
    EXPECT_EQ(InvalidFeeModeMessage(), "Invalid estimate_mode parameter, must be one of: \"unset\", \"economical\", \"conservative\"");
    EXPECT_EQ(FeeModesHelp("default"),
              "unset, economical, conservative \n"
              "unset means no mode set (default). \n"
              "economical estimates use a shorter time horizon, making them more\n"
              "responsive to short-term drops in the prevailing fee market. This mode\n"
              "potentially returns a lower fee rate estimate.\n"
              "conservative estimates use a longer time horizon, making them\n"
              "less responsive to short-term drops in the prevailing fee market. This mode\n"
              "potentially returns a higher fee rate estimate.\n");
}

TEST(MessagesTest, FeeReasonLabels)
{
    const struct {
        int code;
        const char* label;
    } cases[]{
        {0, "None"}, {1, "Half Target 60% Threshold"}, {4, "Conservative Double Target longer horizon"},
        {6, "PayTxFee set"}, {8, "Minimum Required Fee"}, {9, "Unknown"}, {-1, "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FeeReasonString(static_cast<FeeEstimateReason>(c.code)), c.label) << c.code;
    }
}

TEST(MessagesTest, FormattedMessages)
{
    const struct {
        bilingual_str msg;
        const char* text;
    } cases[]{
        {AmountTooHighWarning("-mintxfee"), "-mintxfee is set very high!"},
        {ResolveFailedMessage("externalip", "bad host"), "Cannot resolve -externalip address: 'bad host'"},
        {InvalidPortMessage("-bind", "1.2.3.4:x"), "Invalid port specified in -bind: '1.2.3.4:x'"},
        {InvalidAmountMessage("mintxfee", "abc"), "Invalid amount for -mintxfee=<amount>: 'abc'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.msg.original, c.text);
        EXPECT_EQ(c.msg.translated, c.text);
    }
}

} // namespace common_messages_tests
