// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <test/util/settings_node.h>

#include <chainparams.h>
#include <util/chaintype.h>
#include <util/check.h>

#include <fstream>
#include <iterator>
#include <set>

// Builds a regtest node's options from a fresh directory and the caller's arguments, then lets a
// test read back the raw settings file. Names are registered before the command line is parsed,
// and the chain interface is made last, once `node.args` is set.
SettingsNode::SettingsNode(const std::string& dir_prefix, const std::vector<std::string>& extra_args)
    : dir{dir_prefix}
{
    SelectChainParams(ChainType::REGTEST);
    std::set<std::string> names{"-datadir", "-settings"};
    for (const std::string& arg : extra_args) {
        std::string name{arg.substr(0, arg.find('='))};
        // A negated option is registered under its plain name: "-nosettings=1" is cut to
        // "-nosettings", then becomes "-settings", which the set already holds.
        if (name.starts_with("-no")) name = "-" + name.substr(3);
        names.insert(name);
    }
    for (const std::string& name : names) args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    std::vector<std::string> argv_s{"prog", "-datadir=" + fs::PathToString(dir.path())};
    argv_s.insert(argv_s.end(), extra_args.begin(), extra_args.end());
    std::vector<const char*> argv;
    // These pointers borrow the strings' buffers, so `argv_s` must not change from here until
    // parsing ends.
    for (const std::string& a : argv_s) argv.push_back(a.c_str());
    std::string error;
    Assert(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error));
    // The settings file lives in the network's own directory, which start-up would create.
    fs::create_directories(args.DataDirPath(/*net_specific=*/true));
    node.args = &args;
    chain = interfaces::CreateChainInterface(node);
}

std::optional<std::string> SettingsNode::FileBytes() const
{
    fs::path path;
    if (!args.SettingsFilePath(&path)) return std::nullopt;
    std::ifstream in{path, std::ios::binary};
    // A file that exists but is empty passes this check and gives an empty string, not nullopt.
    if (!in) return std::nullopt;
    return std::string{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}
