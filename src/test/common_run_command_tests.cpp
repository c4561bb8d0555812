// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <common/run_command.h>

#include <test/util/descriptors.h>
#include <test/util/exception_text.h>
#include <test/util/process_state.h>
#include <test/util/tempdir.h>
#include <test/util/wait.h>
#include <univalue/univalue.h>
#include <util/subprocess.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

    /** The first line of a file once a whole line is there (the script writes it with one echo). */
    std::string WaitForLine(const std::string& name)
    {
        std::string line;
        EXPECT_TRUE(WaitUntil([&] {
            std::ifstream file{m_dir / name};
            const std::string text{std::istreambuf_iterator<char>{file}, {}};
            if (text.empty() || text.back() != '\n') return false;
            line = text.substr(0, text.find('\n'));
            return true;
        })) << name;
        return line;
    }

    size_t m_fds_before{0};
    TempDir m_dir{"tw_run_command"};
};

/** A shell text that prints a JSON string of exactly size bytes (quotes included) as one line. */
std::string JsonStringOfSize(size_t size)
{
    return "printf '\"'\nhead -c " + std::to_string(size - 2) + " /dev/zero | tr '\\000' x\nprintf '\"\\n'\n";
}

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

TEST(FirstLineReaderTest, KeepsTheFirstLineUpToTheBound)
{
    struct Case {
        std::string name;
        size_t max_size;
        std::vector<std::string> chunks;
        std::string text;
        bool overflowed;
    };
    const std::string long_line(5000, 'q');
    const std::vector<Case> cases{
        {"nothing", 8, {}, "", false},
        {"line end first", 8, {"\nabc"}, "", false},
        {"rest after the line end dropped", 8, {"abc\ndef", "ghi"}, "abc", false},
        {"line over several pieces", 8, {"ab", "cd", "e\nzz"}, "abcde", false},
        {"exactly the bound, with line end", 8, {"12345678\n", "more"}, "12345678", false},
        {"exactly the bound, at the end of the stream", 8, {"1234", "5678"}, "12345678", false},
        {"one byte more", 8, {"123456789"}, "12345678", true},
        {"one byte more, in the next piece", 8, {"12345678", "9\n"}, "12345678", true},
        {"pieces after the overflow dropped", 8, {"1234", "56789", "abc\ndef"}, "12345678", true},
        {"a long line keeps only the quoted start", 4096, {long_line}, long_line.substr(0, RUN_COMMAND_MAX_QUOTE), true},
        {"and so over pieces", 4096, {long_line.substr(0, 100), long_line}, long_line.substr(0, RUN_COMMAND_MAX_QUOTE), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FirstLineReader reader{c.max_size};
        for (const std::string& chunk : c.chunks) reader.Add(chunk);
        EXPECT_EQ(reader.Text(), c.text);
        EXPECT_EQ(reader.Overflowed(), c.overflowed);
        EXPECT_LE(reader.Text().capacity(), std::max(c.max_size, sizeof(std::string)));
    }
}

TEST(QuoteOutputTest, QuotesAShortStart)
{
    const std::string limit(RUN_COMMAND_MAX_QUOTE, 'a');
    // A two-byte character across the cut: the quote ends before it.
    const std::string split_character{std::string(RUN_COMMAND_MAX_QUOTE - 1, 'a') + "\xc3\xa9" + "b"};
    struct Case {
        std::string name;
        std::string text;
        bool cut;
        std::string quote;
    };
    const std::vector<Case> cases{
        {"short", "device locked", false, "device locked"},
        {"empty", "", false, ""},
        {"at the limit", limit, false, limit},
        {"one byte more", limit + "b", false, limit + "..."},
        {"cut before", "start", true, "start..."},
        {"not inside a character", split_character, false, std::string(RUN_COMMAND_MAX_QUOTE - 1, 'a') + "..."},
        {"a whole character at the cut is kept", std::string(RUN_COMMAND_MAX_QUOTE - 2, 'a') + "\xc3\xa9" + "b", false,
         std::string(RUN_COMMAND_MAX_QUOTE - 2, 'a') + "\xc3\xa9..."},
        {"cut before: a character left incomplete goes", "ab\xe2\x82", true, "ab..."},
        {"cut before: a whole one stays", "ab\xe2\x82\xac", true, "ab\xe2\x82\xac..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QuoteOutput(c.text, c.cut), c.quote);
    }
}

TEST_F(RunCommandTest, OutputIsReadUpToTheBound)
{
    const std::string x_quote{"\"" + std::string(RUN_COMMAND_MAX_QUOTE - 1, 'x') + "..."};
    const std::string bound{std::to_string(RUN_COMMAND_MAX_OUTPUT_LINE)};
    struct Case {
        std::string name;
        std::string script;
        std::optional<size_t> string_size; // the answer: a JSON string of this many characters
        std::string error;                   // with the command in place of %s
    };
    const std::vector<Case> cases{
        {"a line of exactly the bound parses", JsonStringOfSize(RUN_COMMAND_MAX_OUTPUT_LINE), RUN_COMMAND_MAX_OUTPUT_LINE - 2, ""},
        {"one byte more is refused, its start quoted", JsonStringOfSize(RUN_COMMAND_MAX_OUTPUT_LINE + 1), std::nullopt,
         "Unable to parse JSON: output line longer than " + bound + " bytes: " + x_quote},
        {"a long line that is not JSON is quoted by its start",
         "head -c 2097152 /dev/zero | tr '\\000' y\necho\n", std::nullopt,
         "Unable to parse JSON: " + std::string(RUN_COMMAND_MAX_QUOTE, 'y') + "..."},
        {"what follows the first line is drained, and the exit status is the program's",
         "echo '\"first\"'\nhead -c 67108864 /dev/zero\n", 5, ""},
        {"a long error line is quoted by its start, with the status",
         "echo '[]'\nhead -c 67108864 /dev/zero | tr '\\000' e >&2\nexit 3\n", std::nullopt,
         "RunCommandParseJSON error: process(%s) returned 3: " + std::string(RUN_COMMAND_MAX_QUOTE, 'e') + "...\n"},
        {"a long output is drained before the status counts",
         "head -c 67108864 /dev/zero | tr '\\000' A\nexit 4\n", std::nullopt,
         "RunCommandParseJSON error: process(%s) returned 4: \n"},
    };
    int n{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string command{Script("bounded" + std::to_string(n++) + ".sh", c.script)};
        if (c.string_size) {
            const UniValue result{RunCommandParseJSON(command)};
            ASSERT_TRUE(result.isStr());
            EXPECT_EQ(result.get_str().size(), *c.string_size);
        } else {
            std::string error{c.error};
            if (const auto at{error.find("%s")}; at != std::string::npos) error.replace(at, 2, command);
            EXPECT_EQ(ExceptionText([&] { RunCommandParseJSON(command); }), error);
        }
    }
}

/** The stop: every call interrupted ends its program and everything the program started. */
class RunCommandStopTest : public RunCommandTest
{
protected:
    void TearDown() override
    {
        ResetRunningCommandsInterrupt();
        // No child of ours is left, not even unwaited for.
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        RunCommandTest::TearDown();
    }
};

TEST_F(RunCommandStopTest, AStopBeforeTheCallStartsNothing)
{
    const std::string command{Script("started.sh", "echo started > " + (m_dir / "started").string() + "\necho '[]'\n")};
    InterruptRunningCommands();
    EXPECT_EQ(ExceptionText<RunCommandInterrupted>([&] { RunCommandParseJSON(command); }),
              "RunCommandParseJSON error: process(" + command + ") ended: the node is shutting down");
    EXPECT_FALSE(fs::exists(m_dir / "started"));
    // An empty command still starts nothing, and answers as before.
    EXPECT_TRUE(RunCommandParseJSON("").isNull());

    ResetRunningCommandsInterrupt();
    EXPECT_TRUE(RunCommandParseJSON(command).isArray());
    EXPECT_TRUE(fs::exists(m_dir / "started"));
}

TEST_F(RunCommandStopTest, AStopEndsTheProgramAndWhatItStarted)
{
    struct Case {
        std::string name;
        std::string setup; // before the program's id is written to "pid"; a command it starts writes "gc"
        std::string run;
        bool grandchild;
        std::string input; // for the program's standard input
    };
    const std::vector<Case> cases{
        {"obeys SIGTERM", "", "exec sleep 100000\n", false, ""},
        {"ignores SIGTERM", "trap '' TERM\n", "exec sleep 100000\n", false, ""},
        {"a shell waiting on its command", "sleep 100000 &\necho $! > gc.tmp\nmv gc.tmp gc\n", "wait\n", true, ""},
        {"a command that ignores SIGTERM", "sh -c 'trap \"\" TERM; echo $$ > gc.tmp; mv gc.tmp gc; exec sleep 100000' &\n", "wait\n", true, ""},
        {"outputs closed, still running", "", "exec >&- 2>&- <&-\nexec sleep 100000\n", false, ""},
        {"never reads a large input", "", "exec sleep 100000\n", false, std::string(4 << 20, 'i')},
        {"writes without end", "", "yes\n", false, ""},
    };
    int n{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag{"stop" + std::to_string(n++)};
        fs::create_directories(m_dir / tag);
        const std::string command{Script(tag + ".sh", "cd " + (m_dir / tag).string() + "\n" + c.setup +
                                                          "echo $$ > pid.tmp\nmv pid.tmp pid\n" + c.run)};
        std::string error;
        std::thread caller{[&] { error = ExceptionText<RunCommandInterrupted>([&] { RunCommandParseJSON(command, c.input); }); }};
        const pid_t pid{static_cast<pid_t>(std::stoi(WaitForLine(tag + "/pid")))};
        const pid_t grandchild{c.grandchild ? static_cast<pid_t>(std::stoi(WaitForLine(tag + "/gc"))) : 0};
        EXPECT_EQ(::getpgid(pid), pid);
        InterruptRunningCommands();
        caller.join();
        EXPECT_EQ(error, "RunCommandParseJSON error: process(" + command + ") ended: the node is shutting down");
        // Waited for: no zombie of it is left.
        errno = 0;
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        if (grandchild) {
            EXPECT_TRUE(WaitUntil([&] { return !ProcessRuns(grandchild); }));
        }
        ResetRunningCommandsInterrupt();
    }
}

TEST_F(RunCommandStopTest, AStopRacingTheStartStillEndsIt)
{
    // Whichever comes first, the start or the stop, the call ends with the stop's error.
    for (int round{0}; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::string error;
        std::thread caller{[&] { error = ExceptionText<RunCommandInterrupted>([] { RunCommandParseJSON("sleep 100000"); }); }};
        InterruptRunningCommands();
        caller.join();
        EXPECT_EQ(error, "RunCommandParseJSON error: process(sleep 100000) ended: the node is shutting down");
        ResetRunningCommandsInterrupt();
    }
}

TEST_F(RunCommandStopTest, EveryRunningCallIsEnded)
{
    constexpr int CALLS{4};
    std::vector<std::string> errors(CALLS);
    std::vector<std::thread> callers;
    for (int i{0}; i < CALLS; ++i) {
        const std::string command{Script("many" + std::to_string(i) + ".sh", "echo $$ > " + (m_dir / ("many" + std::to_string(i))).string() +
                                                                              "\nexec sleep 100000\n")};
        callers.emplace_back([&errors, i, command] {
            errors[i] = ExceptionText<RunCommandInterrupted>([&] { RunCommandParseJSON(command); });
        });
    }
    for (int i{0}; i < CALLS; ++i) WaitForLine("many" + std::to_string(i));
    // Another call meanwhile answers as ever.
    EXPECT_EQ(RunCommandParseJSON("echo 7").getInt<int>(), 7);
    InterruptRunningCommands();
    for (std::thread& caller : callers) caller.join();
    for (const std::string& error : errors) EXPECT_TRUE(error.ends_with(") ended: the node is shutting down")) << error;
}

} // namespace
