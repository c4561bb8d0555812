// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <common/run_command.h>

#include <test/util/descriptors.h>
#include <test/util/exception_text.h>
#include <test/util/tempdir.h>
#include <univalue/univalue.h>
#include <util/subprocess.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

class RunCommandTest : public ::testing::Test
{
protected:
    void SetUp() override { m_fds_before = CountOpenDescriptors(); }
    void TearDown() override { EXPECT_EQ(CountOpenDescriptors(), m_fds_before); }

    /** Writes a shell script into the temporary directory; returns the command that runs it. */
    std::string Script(const std::string& name, const std::string& body)
    {
        const auto path{m_dir / name};
        std::ofstream{path} << body;
        return "sh " + path.string();
    }

    size_t m_fds_before{0};
    TempDir m_dir{"tw_run_command"};
};

TEST_F(RunCommandTest, EmptyCommandStartsNothing)
{
    EXPECT_TRUE(RunCommandParseJSON("").isNull());
    EXPECT_TRUE(RunCommandParseJSON("", "input").isNull());
}

TEST_F(RunCommandTest, ParsesTheFirstLineOfOutput)
{
    const UniValue obj{RunCommandParseJSON(R"(echo {"a":1})")};
    ASSERT_TRUE(obj.isObject());
    EXPECT_EQ(obj.find_value("a").getInt<int>(), 1);

    // Blanks and tabs separate arguments without a shell; only the first line counts.
    const UniValue arr{RunCommandParseJSON("printf \t [1,2]\\nnot-json\\n")};
    ASSERT_TRUE(arr.isArray());
    EXPECT_EQ(arr.size(), 2U);

    // The input reaches the program, and stdin is closed after it.
    const UniValue echoed{RunCommandParseJSON("cat", "\"from stdin\"\n")};
    EXPECT_EQ(echoed.get_str(), "from stdin");
}

TEST_F(RunCommandTest, Errors)
{
    EXPECT_EQ(ExceptionText([&] {
                  RunCommandParseJSON(Script("fail.sh", "echo '{}'\necho 'first problem' >&2\n"
                                                        "echo 'second problem' >&2\nexit 3\n"));
              }),
              "RunCommandParseJSON error: process(sh " + (m_dir / "fail.sh").string() +
                  ") returned 3: first problem\n");
    EXPECT_EQ(ExceptionText([] { RunCommandParseJSON("echo not json"); }), "Unable to parse JSON: not json");
    EXPECT_EQ(ExceptionText([] { RunCommandParseJSON("true"); }), "Unable to parse JSON: ");
    EXPECT_THROW(RunCommandParseJSON("/nonexistent/tw-signer --chain main"), subprocess::CalledProcessError);
    // A program that ends without reading its input is judged by its exit status alone.
    EXPECT_TRUE(RunCommandParseJSON("echo null", std::string(1 << 20, 'i')).isNull());
}

TEST_F(RunCommandTest, LargeOutputsAndInputDoNotDeadlock)
{
    // The program fills both output pipes before it reads any input, then reports how much it read.
    const std::string command{Script("big.sh", R"(printf '{"big":"'
head -c 1048576 /dev/zero | tr '\000' x
head -c 1048576 /dev/zero | tr '\000' e >&2
n=$(wc -c)
printf '","in":%s}\n' $n
printf 'second line\n'
)")};
    const std::string input(1 << 20, 'a');
    // A deadlock would stall forever; the alarm ends the test process instead.
    ::alarm(60);
    const auto start{std::chrono::steady_clock::now()};
    const UniValue result{RunCommandParseJSON(command, input)};
    const auto elapsed{std::chrono::steady_clock::now() - start};
    ::alarm(0);
    EXPECT_LT(elapsed, std::chrono::seconds{10});
    ASSERT_TRUE(result.isObject());
    EXPECT_EQ(result.find_value("big").get_str(), std::string(1 << 20, 'x'));
    EXPECT_EQ(result.find_value("in").getInt<int>(), 1 << 20);
}

} // namespace
