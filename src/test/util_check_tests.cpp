/*
 * Exercises the check macros and the messages they produce on failure. Checks that pass must yield
 * their argument, so they can be used inside expressions. Failures take one of two routes:
 * CHECK_NONFATAL and NONFATAL_UNREACHABLE throw NonFatalCheckError, while Assert and AssertionFail
 * end the process unless a global flag turns them into exceptions. Aborts are observed through
 * death tests, which run the statement in a child process.
 */
#include <clientversion.h>
#include <util/check.h>

#include <config/tarnwick-config.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace util_check_tests {

namespace {
/** Turns fatal checks into exceptions for the lifetime of the object. */
struct ChecksThrow {
    // The flag is global and the destructor clears it rather than restoring its old value, so an
    // inner object would end the mode for an outer one.
    ChecksThrow() { g_detail_test_only_CheckFailuresAreExceptionsNotAborts = true; }
    ~ChecksThrow() { g_detail_test_only_CheckFailuresAreExceptionsNotAborts = false; }
};
} // namespace

TEST(UtilCheck, FormatInternalBugMessage)
{
    // The path is cut after the source directory: "/home/dev/tree/src/rpc/util.cpp" is shown as
    // "./rpc/util.cpp".
    const std::string want = "Internal bug detected: x > 0\n./rpc/util.cpp:42 (Handler)\n" CLIENT_NAME " " +
                             FullVersionString() + "\nPlease report this issue here: " PACKAGE_BUGREPORT "\n";
    EXPECT_EQ(FormatInternalBugMessage("x > 0", "/home/dev/tree/src/rpc/util.cpp", 42, "Handler"), want);
    // A path outside a source tree is shown as given.
    EXPECT_EQ(FormatInternalBugMessage("m", "plain.cpp", 1, "f").rfind("Internal bug detected: m\nplain.cpp:1 (f)\n", 0), 0u);
}

TEST(UtilCheck, CheckNonFatal)
{
    int value = 5;
    int* ptr = &value;
    EXPECT_EQ(CHECK_NONFATAL(ptr), &value);
    EXPECT_EQ(*CHECK_NONFATAL(std::optional<int>{3}), 3);
    int* null_ptr = nullptr;
    try {
        CHECK_NONFATAL(null_ptr);
        ADD_FAILURE() << "no exception";
    } catch (const NonFatalCheckError& e) {
        const std::string what = e.what();
        // Only the beginning is compared, because the line number that follows the colon changes
        // with edits to this test.
        EXPECT_EQ(what.rfind("Internal bug detected: null_ptr\n./test/util_check_tests.cpp:", 0), 0u) << what;
        // GoogleTest places the body of a TEST in a method named TestBody, which is the function
        // name reported.
        EXPECT_NE(what.find("(TestBody)"), std::string::npos) << what;
    }
    // EXPECT_THROW also accepts derived types, so this shows that a handler for std::runtime_error
    // catches the failure.
    EXPECT_THROW(CHECK_NONFATAL(value == 6), std::runtime_error);
    EXPECT_THROW(CHECK_NONFATAL(std::optional<int>{}), NonFatalCheckError);
    try {
        NONFATAL_UNREACHABLE();
    } catch (const NonFatalCheckError& e) {
        EXPECT_EQ(std::string{e.what()}.rfind("Internal bug detected: Unreachable code reached (non-fatal)\n", 0), 0u);
    }
}

TEST(UtilCheck, AssertYieldsValue)
{
    auto owned = std::make_unique<int>(9);
    // A unique_ptr cannot be copied, so this compiles only if the macro passes it through by
    // reference or by move.
    EXPECT_EQ(*Assert(owned), 9);
    EXPECT_EQ(Assert(7), 7);
    EXPECT_EQ(Assume(8), 8);
}

TEST(UtilCheck, AssertionFailAborts)
{
    EXPECT_DEATH(AssertionFail("file.cpp", 12, "Func", "a == b"), "^file.cpp:12 Func: Assertion `a == b' failed.\n$");
    int* null_ptr = nullptr;
    EXPECT_DEATH(Assert(null_ptr), "util_check_tests.cpp:[0-9]+ TestBody: Assertion `null_ptr' failed.");
}

TEST(UtilCheck, AssumeFollowsBuildMode)
{
    bool flag = false;
#ifdef NDEBUG
    // Release builds do not check assumptions, but still yield the value.
    EXPECT_FALSE(Assume(flag));
#else
    EXPECT_DEATH((void)Assume(flag), "Assertion `flag' failed");
#endif
}

TEST(UtilCheck, TestModeThrows)
{
    // Must exist before the failing calls; without it they would abort the test process, as the
    // death tests above show.
    ChecksThrow mode;
    try {
        AssertionFail("f.cpp", 3, "g", "cond");
        ADD_FAILURE() << "no exception";
    } catch (const NonFatalCheckError& e) {
        EXPECT_EQ(std::string{e.what()}.rfind("Internal bug detected: cond\nf.cpp:3 (g)\n", 0), 0u);
    }
    bool flag = false;
    EXPECT_THROW(Assert(flag), NonFatalCheckError);
}

} // namespace util_check_tests
