#include <common/args.h>

#include <logging.h>

#include <test/util/logcapture.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace common_logargs_tests {

namespace {

class LogArgsTest : public ::testing::Test
{
protected:
    LogCapture m_log;
    std::vector<std::string>& lines{m_log.lines};
};

} // namespace

TEST_F(LogArgsTest, EverySourceInOrderWithSecretsMasked)
{
    ArgsManager args;
    args.AddArg("-rpcpassword", "", ArgsManager::ANY_VALUE | ArgsManager::SENSITIVE_VALUE, OptionsCategory::RPC_SERVER);
    for (const char* name : {"-listen", "-port", "-comment", "-wallet"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    }
    const char* argv[]{"prog", "-nolisten", "-rpcpassword=hunter2", "-comment=say \"hi\"", "-wallet=a", "-wallet=b"};
    std::string error;
    ASSERT_TRUE(args.ParseCommandLine(6, argv, error)) << error;
    args.LockSettings([](common::Settings& s) {
        s.config_values[""]["port"] = {SettingsValue{"1"}};
        s.config_values[""]["unknownconf"] = {SettingsValue{"x"}};
        s.config_values["test"]["port"] = {SettingsValue{"2"}, SettingsValue{"3"}};
        s.config_values["test"]["rpcpassword"] = {SettingsValue{"pw"}};
        s.rw_settings["rpcpassword"] = SettingsValue{"s1"};
        s.rw_settings["test.rpcpassword"] = SettingsValue{"s2"};
        s.rw_settings["norpcpassword"] = SettingsValue{"s3"};
        s.rw_settings["unregistered"] = SettingsValue{7};
        s.rw_config["port"] = {SettingsValue{"9"}};
        s.forced_values["port"] = SettingsValue{"forced"};
    });
    args.LogArgs();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Config file arg: port=\"1\"\n",
                         "Config file arg: [test] port=\"2\"\n",
                         "Config file arg: [test] port=\"3\"\n",
                         "Config file arg: [test] rpcpassword=****\n",
                         "Setting file arg: norpcpassword = ****\n",
                         "Setting file arg: rpcpassword = ****\n",
                         "Setting file arg: test.rpcpassword = ****\n",
                         "Setting file arg: unregistered = 7\n",
                         "R/W config file arg: port=\"9\"\n",
                         "Command-line arg: comment=\"say \\\"hi\\\"\"\n",
                         "Command-line arg: listen=false\n",
                         "Command-line arg: rpcpassword=****\n",
                         "Command-line arg: wallet=\"a\"\n",
                         "Command-line arg: wallet=\"b\"\n",
                     }));
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos);
        EXPECT_EQ(line.find("s2"), std::string::npos);
    }
}

TEST_F(LogArgsTest, NothingReceivedNothingLogged)
{
    ArgsManager args;
    args.AddArg("-port", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.LogArgs();
    EXPECT_TRUE(lines.empty());
}

} // namespace common_logargs_tests
