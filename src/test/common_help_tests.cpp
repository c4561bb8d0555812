#include <common/args.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Opt(const std::string& name, const std::string& help_lines)
{
    return "  " + name + "\n       " + help_lines + "\n\n";
}

void ParseHelpDebug(ArgsManager& args, bool on)
{
    const char* argv_on[]{"prog", "-help-debug"};
    const char* argv_off[]{"prog"};
    std::string error;
    ASSERT_TRUE(on ? args.ParseCommandLine(2, argv_on, error) : args.ParseCommandLine(1, argv_off, error)) << error;
}

} // namespace

TEST(HelpTest, LayoutCategoriesAndDebugOptions)
{
    const std::string exactly72(72, 'x');
    const std::string words73 = std::string(36, 'a') + " " + std::string(36, 'b'); // 73 characters
    const std::string long_word(80, 'w');

    ArgsManager args;
    RegisterHelpOptions(args);
    args.AddArg("-help-debug", "Print help message with debugging options and exit", ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TESTING);
    args.AddArg("-bantime=<n>", "Ban time.", ArgsManager::ANY_VALUE, OptionsCategory::CONNECTION);
    args.AddArg("-rpcauth=<a>", exactly72, ArgsManager::ANY_VALUE, OptionsCategory::RPC_SERVER);
    args.AddArg("-rpcallowip=<ip>", words73, ArgsManager::ANY_VALUE, OptionsCategory::RPC_SERVER);
    args.AddArg("-Zupper", long_word + " tail", ArgsManager::ANY_VALUE, OptionsCategory::RPC_SERVER);
    args.AddArg("-walletdbg", "Wallet debug.", ArgsManager::ANY_VALUE | ArgsManager::HELP_DEBUG_ONLY, OptionsCategory::WALLET_DEBUG);
    args.AddArg("-walletplain", "Listed without title.", ArgsManager::ANY_VALUE, OptionsCategory::WALLET_DEBUG);
    args.AddArg("-debugonly", "Only with debug.\nSecond line.", ArgsManager::ANY_VALUE | ArgsManager::HELP_DEBUG_ONLY, OptionsCategory::DEBUG_TESTING);
    args.AddHiddenOptions({"-secretopt"}, ArgsManager::ANY_VALUE);

    const std::string general = "Options:\n\n" + Opt("-help", "Print this help message and exit (also -h or -?)");
    const std::string connection = "Connection options:\n\n" + Opt("-bantime=<n>", "Ban time.");
    const std::string rpc = "RPC server options:\n\n" +
        Opt("-Zupper", long_word + "\n       tail") +
        Opt("-rpcallowip=<ip>", std::string(36, 'a') + "\n       " + std::string(36, 'b')) +
        Opt("-rpcauth=<a>", exactly72);
    const std::string help_debug = Opt("-help-debug", "Print help message with debugging options and exit");

    ParseHelpDebug(args, false);
    EXPECT_EQ(args.HelpMessage(),
              general + connection + Opt("-walletplain", "Listed without title.") +
              "Debugging/Testing options:\n\n" + help_debug + rpc);

    ArgsManager dbg;
    RegisterHelpOptions(dbg);
    dbg.AddArg("-help-debug", "Print help message with debugging options and exit", ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TESTING);
    dbg.AddArg("-walletdbg", "Wallet debug.", ArgsManager::ANY_VALUE | ArgsManager::HELP_DEBUG_ONLY, OptionsCategory::WALLET_DEBUG);
    dbg.AddArg("-debugonly", "Only with debug.\nSecond line.", ArgsManager::ANY_VALUE | ArgsManager::HELP_DEBUG_ONLY, OptionsCategory::DEBUG_TESTING);
    ParseHelpDebug(dbg, true);
    EXPECT_EQ(dbg.HelpMessage(),
              general + "Wallet debugging/testing options:\n\n" + Opt("-walletdbg", "Wallet debug.") +
              "Debugging/Testing options:\n\n" + Opt("-debugonly", "Only with debug.\nSecond line.") + help_debug);
    EXPECT_TRUE(dbg.IsHelpRequested());
}

TEST(HelpTest, HelpOptionsAreRegistered)
{
    ArgsManager args;
    RegisterHelpOptions(args);
    for (const char* name : {"-help", "-h", "-?"}) {
        ASSERT_TRUE(args.GetArgFlags(name).has_value()) << name;
        EXPECT_EQ(*args.GetArgFlags(name), static_cast<unsigned int>(ArgsManager::NEGATION_FORBIDDEN)) << name;
    }
    const char* argv[]{"prog", "-?"};
    std::string error;
    ASSERT_TRUE(args.ParseCommandLine(2, argv, error)) << error;
    EXPECT_TRUE(args.IsHelpRequested());
    const char* argv_neg[]{"prog", "-nohelp"};
    EXPECT_FALSE(args.ParseCommandLine(2, argv_neg, error));
}
