// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <kernel/context.h>

#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <util/result.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kernel_context_tests {
/** In a fresh process: the log after its first context, a NUL, and the log after a second one. */
std::string LogOfTwoContexts(const std::vector<std::string>&)
{
    // The capture opens before either context is built, so lines logged while the first one starts
    // are in it too.
    LogCapture log;
    kernel::Context first;
    const std::string after_first = log.Text();
    kernel::Context second;
    // The separator is a char, so it is really appended; a "\0" string literal would count as
    // empty and add nothing.
    return after_first + '\0' + log.Text();
}
// At namespace scope the registration is done before main runs, and its name must equal the one
// the test passes to RunChildForText.
const ChildTextPartRegistration LOG_OF_TWO_CONTEXTS{"KernelContextTest.LogOfTwoContexts", &LogOfTwoContexts};
} // namespace kernel_context_tests

TEST(KernelContextTest, SecondContextLogsNoSecondSha256Line)
{
    // The first context of a process logs the line: in this one, a test run before may have made it.
    const std::string both = RunChildForText(ChildCall{.part = "KernelContextTest.LogOfTwoContexts"});
    const size_t split = both.find('\0');
    ASSERT_NE(split, std::string::npos) << "the child ended before it returned: " << both;
    const std::string after_first = both.substr(0, split);
    const std::string after_second = both.substr(split + 1);
    // Equal texts mean the second context added nothing at all, which is stricter than the SHA256
    // line not being repeated.
    EXPECT_EQ(after_second, after_first);
    const size_t pos = after_second.find("Using the '");
    ASSERT_NE(pos, std::string::npos) << after_second;
    EXPECT_NE(after_second.find("' SHA256 implementation\n", pos), std::string::npos);
    // The outer search starts one character past the first hit, so it finds any second occurrence.
    // With no first hit, npos + 1 wraps to 0 and the search still ends in npos.
    EXPECT_EQ(after_second.find("SHA256 implementation", after_second.find("SHA256 implementation") + 1), std::string::npos);
}

TEST(KernelContextTest, SelfTestsPassOnThisSystemAndEachFailureHasItsText)
{
    kernel::Context context;
    EXPECT_TRUE(kernel::RunSelfTests(context));

    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; each one
        // replaces a single check and leaves the others at their defaults.
        void (*breaker)(kernel::SelfTestChecks&);
        std::string text;
    };
    const Case cases[] = {
        {"database", [](kernel::SelfTestChecks& c) { c.database = [] { return util::Result<void>{util::Error{Untranslated("leveldb broken")}}; }; },
         "leveldb broken\nDatabase sanity check failure. Aborting."},
        {"compiler", [](kernel::SelfTestChecks& c) { c.compiler = [] { return false; }; },
         "Compiler optimization sanity check failure. Aborting."},
        {"random", [](kernel::SelfTestChecks& c) { c.random_source = [] { return false; }; },
         "OS cryptographic RNG sanity check failure. Aborting."},
    };
    for (const Case& c : cases) {
        // Fresh defaults for each case keep a check broken by one case from failing the next.
        kernel::SelfTestChecks checks = kernel::DefaultSelfTestChecks();
        c.breaker(checks);
        const util::Result<void> result = kernel::RunSelfTests(checks);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(util::ErrorString(result).original, c.text) << c.name;
        EXPECT_EQ(util::ErrorString(result).translated, c.text) << c.name;
    }

    // The first failure ends the run.
    kernel::SelfTestChecks checks = kernel::DefaultSelfTestChecks();
    checks.compiler = [] { return false; };
    // The compiler check fails first, so this lambda must not be reached. If it is, ADD_FAILURE
    // fails the test even though the final error text could still match.
    checks.random_source = [] { ADD_FAILURE() << "ran after a failure"; return false; };
    EXPECT_EQ(util::ErrorString(kernel::RunSelfTests(checks)).original, "Compiler optimization sanity check failure. Aborting.");
}
