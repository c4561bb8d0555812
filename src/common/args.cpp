#include <common/args.h>

#include <chainparamsbase.h>
#include <logging.h>
#include <tinyformat.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

const std::vector<std::string> TEST_OPTION_DOCS{
    "addrman (use deterministic addrman)",
    "reindex_after_failure_noninteractive_yes (When asked for a reindex after failure interactively, simulate as-if answered with 'yes')",
    "vep94 (enforce VEP94 consensus rules)",
};

ArgsManager g_args_manager;

namespace {

//! Settings key of an option: its name without one leading "-".
std::string SettingName(const std::string& arg)
{
    return !arg.empty() && arg[0] == '-' ? arg.substr(1) : arg;
}

} // namespace

KeyInfo ParseOptionKey(const std::string& key)
{
    KeyInfo result;
    std::string rest = key;
    if (const size_t dot = rest.find('.'); dot != std::string::npos) {
        result.section = rest.substr(0, dot);
        rest.erase(0, dot + 1);
    }
    if (rest.starts_with("no")) {
        rest.erase(0, 2);
        result.negated = true;
    }
    result.name = std::move(rest);
    return result;
}

std::optional<common::SettingsValue> InterpretValue(const KeyInfo& key, const std::string* value,
                                                    unsigned int flags, std::string& error)
{
    if (!key.negated) {
        if (!value && (flags & ArgsManager::VALUE_REQUIRED)) {
            error = strprintf("Can not set -%s with no value. Please specify value with -%s=value.", key.name, key.name);
            return std::nullopt;
        }
        return common::SettingsValue{value ? *value : std::string{}};
    }
    if (flags & ArgsManager::NEGATION_FORBIDDEN) {
        error = strprintf("Negating of -%s is meaningless and therefore forbidden", key.name);
        return std::nullopt;
    }
    // "-nofoo=0" reads as a double negative: the option is switched on.
    if (value && !value->empty() && AtoiSaturating<int>(*value) == 0) {
        // The value of a secret is kept out of the log here too, as the argument lines keep it.
        LogWarning("Parsed potentially confusing double-negative -%s=%s\n", key.name,
                   (flags & ArgsManager::SENSITIVE_VALUE) ? std::string{"****"} : *value);
        return common::SettingsValue{true};
    }
    return common::SettingsValue{false};
}

fs::path DefaultDataDirPath()
{
    const char* home = std::getenv("HOME");
    const fs::path base = (home == nullptr || home[0] == '\0') ? fs::path{"/"} : fs::PathFromString(home);
    return base / ".tarnwick";
}

ArgsManager::ArgsManager() = default;
ArgsManager::~ArgsManager() = default;

void ArgsManager::AddArg(const std::string& name, const std::string& help, unsigned int flags, const OptionsCategory& cat)
{
    Assert((flags & ArgsManager::COMMAND) == 0);

    const size_t eq_index = name.find('=');
    const std::string arg_name = name.substr(0, eq_index);
    const std::string value_hint = eq_index == std::string::npos ? std::string{} : name.substr(eq_index);

    LOCK(m_args_mutex);
    auto& arg_map = m_registered_args[cat];
    const auto ret = arg_map.emplace(arg_name, RegisteredArg{value_hint, help, flags});
    Assert(ret.second);

    if (flags & ArgsManager::NETWORK_SPECIFIC) {
        m_network_specific_args.insert(arg_name);
    }
}

void ArgsManager::AddHiddenOptions(const std::vector<std::string>& names, unsigned int flags)
{
    for (const std::string& name : names) {
        AddArg(name, "", flags, OptionsCategory::HIDDEN);
    }
}

void ArgsManager::AddCommand(const std::string& cmd, const std::string& help)
{
    Assert(cmd.find('=') == std::string::npos);
    Assert(cmd.at(0) != '-');

    LOCK(m_args_mutex);
    m_any_command = false;
    auto& cmd_map = m_registered_args[OptionsCategory::COMMANDS];
    const auto ret = cmd_map.emplace(cmd, RegisteredArg{"", help, ArgsManager::COMMAND});
    Assert(ret.second);
}

std::optional<unsigned int> ArgsManager::GetArgFlags(const std::string& name) const
{
    LOCK(m_args_mutex);
    for (const auto& [category, args] : m_registered_args) {
        if (const auto it = args.find(name); it != args.end()) return it->second.flags;
    }
    return std::nullopt;
}

bool ArgsManager::UsesDefaultSection(const std::string& name) const
{
    LOCK(m_args_mutex);
    return m_network_section == ChainTypeToString(ChainType::MAIN) || m_network_specific_args.count(name) == 0;
}

common::SettingsValue ArgsManager::MergedSetting(const std::string& name) const
{
    LOCK(m_args_mutex);
    return common::MergeSetting(m_settings, m_network_section, SettingName(name), !UsesDefaultSection(name),
                                /*persistent_only=*/false, /*chain_selection=*/false);
}

std::vector<common::SettingsValue> ArgsManager::MergedSettingList(const std::string& name) const
{
    LOCK(m_args_mutex);
    return common::MergeSettingList(m_settings, m_network_section, SettingName(name), !UsesDefaultSection(name));
}

common::SettingsValue ArgsManager::PersistentSetting(const std::string& key) const
{
    LOCK(m_args_mutex);
    return common::MergeSetting(m_settings, m_network_section, key, !UsesDefaultSection("-" + key),
                                /*persistent_only=*/true, /*chain_selection=*/false);
}

bool ArgsManager::HasSetting(const std::string& name) const
{
    return !MergedSetting(name).isNull();
}

bool ArgsManager::IsNegated(const std::string& name) const
{
    return MergedSetting(name).isFalse();
}

bilingual_str SettingValueError::Message() const
{
    if (m_settings_file) {
        return FormatBilingual(_("Invalid value for %s in settings file %s: %s (%s)"), m_option, fs::PathToString(*m_settings_file),
                               m_value, m_reason);
    }
    return FormatBilingual(_("Invalid value for -%s: %s (%s)"), m_option, m_value, m_reason);
}

template <typename Fn>
auto ArgsManager::Converted(const std::string& name, const common::SettingsValue& value, bool list, Fn&& convert) const
    -> decltype(convert())
{
    const auto setting{[&](const std::exception& e) {
        const std::string key{SettingName(name)};
        return SettingValueError{key, value.isStr() ? value.get_str() : value.write(), e.what(), SettingsFileSource(key, list)};
    }};
    try {
        return convert();
    } catch (const UniValue::type_error& e) {
        throw SettingTypeError{e.what(), setting(e)};
    } catch (const std::runtime_error& e) {
        throw SettingConversionError{e.what(), setting(e)};
    }
}

std::optional<fs::path> ArgsManager::SettingsFileSource(const std::string& key, bool list) const
{
    LOCK(m_args_mutex);
    if (!m_settings_file_read || !m_settings.rw_settings.contains(key)) return std::nullopt;
    const fs::path& path{*m_settings_file_read};
    // Values the file cannot convert are never strings, and higher sources give only strings, so in
    // a list the value is the file's; a single value is the file's unless a higher source has one.
    if (list) return path;
    const auto held{[&](const auto& values) {
        const auto it{values.find(key)};
        if (it == values.end()) return false;
        const common::SettingsSpan span{it->second};
        return !span.empty() || span.last_negated();
    }};
    if (held(m_settings.forced_values) || held(m_settings.command_line_values) || held(m_settings.rw_config)) return std::nullopt;
    return path;
}

std::optional<std::string> ArgsManager::GetStringOpt(const std::string& name) const
{
    const common::SettingsValue value{MergedSetting(name)};
    return Converted(name, value, /*list=*/false, [&] { return SettingToString(value); });
}

std::string ArgsManager::GetString(const std::string& name, const std::string& default_value) const
{
    const common::SettingsValue value{MergedSetting(name)};
    return Converted(name, value, /*list=*/false, [&] { return SettingToStringOrDefault(value, default_value); });
}

std::optional<int64_t> ArgsManager::GetIntOpt(const std::string& name) const
{
    const common::SettingsValue value{MergedSetting(name)};
    return Converted(name, value, /*list=*/false, [&] { return SettingToInt(value); });
}

int64_t ArgsManager::GetInt(const std::string& name, int64_t default_value) const
{
    const common::SettingsValue value{MergedSetting(name)};
    return Converted(name, value, /*list=*/false, [&] { return SettingToIntOrDefault(value, default_value); });
}

std::optional<bool> ArgsManager::GetBoolOpt(const std::string& name) const
{
    const common::SettingsValue value{MergedSetting(name)};
    return Converted(name, value, /*list=*/false, [&] { return SettingToBool(value); });
}

bool ArgsManager::GetBool(const std::string& name, bool default_value) const
{
    const common::SettingsValue value{MergedSetting(name)};
    return Converted(name, value, /*list=*/false, [&] { return SettingToBoolOrDefault(value, default_value); });
}

std::optional<int64_t> ArgsManager::GetFixedPoint(const std::string& name, int decimals) const
{
    const common::SettingsValue value{MergedSetting(name)};
    return Converted(name, value, /*list=*/false, [&] { return SettingToFixedPoint(value, decimals); });
}

std::vector<std::string> ArgsManager::GetStrings(const std::string& name) const
{
    std::vector<std::string> result;
    for (const common::SettingsValue& value : MergedSettingList(name)) {
        result.push_back(Converted(name, value, /*list=*/true, [&] { return value.isFalse() ? "0" : value.isTrue() ? "1" : value.get_str(); }));
    }
    return result;
}

fs::path ArgsManager::GetPath(const std::string& name, const fs::path& default_value) const
{
    // One merge, so that the negation test and the text come from the same state.
    const common::SettingsValue value = MergedSetting(name);
    if (value.isFalse()) return {};
    const std::string text = Converted(name, value, /*list=*/false, [&] { return SettingToStringOrDefault(value, ""); });
    if (text.empty()) return default_value;
    fs::path path = fs::PathFromString(text).lexically_normal();
    // Drop a trailing separator: "/a/b/" names the same directory as "/a/b".
    return path.has_filename() ? path : path.parent_path();
}

bool ArgsManager::IsHelpRequested() const
{
    return HasSetting("-?") || HasSetting("-h") || HasSetting("-help") || HasSetting("-help-debug");
}

bool ArgsManager::HasTestFlag(const std::string& name) const
{
    const std::vector<std::string> values = GetStrings("-test");
    return std::find(values.begin(), values.end(), name) != values.end();
}

void ArgsManager::ForceSetting(const std::string& name, const common::SettingsValue& value)
{
    LOCK(m_args_mutex);
    m_settings.forced_values[SettingName(name)] = value;
}

void ArgsManager::ForceString(const std::string& name, const std::string& value)
{
    ForceSetting(name, common::SettingsValue{value});
}

void ArgsManager::ForceInt(const std::string& name, int64_t value)
{
    ForceString(name, std::to_string(value));
}

bool ArgsManager::SetStringIfUnset(const std::string& name, const std::string& value)
{
    LOCK(m_args_mutex);
    if (HasSetting(name)) return false;
    ForceString(name, value);
    return true;
}

bool ArgsManager::SetBoolIfUnset(const std::string& name, bool value)
{
    return SetStringIfUnset(name, value ? "1" : "0");
}

void ArgsManager::LockSettings(const std::function<void(common::Settings&)>& fn)
{
    LOCK(m_args_mutex);
    fn(m_settings);
}

std::optional<ArgsManager::CommandCall> ArgsManager::CommandAndArguments() const
{
    LOCK(m_args_mutex);
    if (m_command_args.empty()) return std::nullopt;
    CommandCall call;
    if (m_any_command) {
        call.args = m_command_args;
    } else {
        call.command = m_command_args.front();
        call.args.assign(m_command_args.begin() + 1, m_command_args.end());
    }
    return call;
}

void ArgsManager::CheckOneCliCommand() const
{
    LOCK(m_args_mutex);
    std::vector<std::string> given;
    if (const auto it = m_registered_args.find(OptionsCategory::CLI_COMMANDS); it != m_registered_args.end()) {
        for (const auto& [name, arg] : it->second) {
            if (HasSetting(name)) given.push_back(name);
        }
    }
    if (given.size() > 1) {
        std::string names;
        for (const std::string& name : given) {
            if (!names.empty()) names += ", ";
            names += name;
        }
        throw std::runtime_error(strprintf("Only one of %s may be specified.", names));
    }
}

bool ArgsManager::ParseCommandLine(int argc, const char* const argv[], std::string& error)
{
    LOCK(m_args_mutex);
    m_settings.command_line_values.clear();

    for (int i = 1; i < argc; ++i) {
        const std::string arg{argv[i]};
        if (arg == "-") break; // everything after a lone dash is ignored

        std::string key = arg;
        std::optional<std::string> value;
        if (const size_t eq = key.find('='); eq != std::string::npos) {
            value = key.substr(eq + 1);
            key.erase(eq);
        }

        if (key.empty() || key[0] != '-') {
            // The first non-option word starts the command part; the rest is kept verbatim.
            if (!m_any_command && m_command_args.empty()) {
                const std::optional<unsigned int> flags = GetArgFlags(key);
                if (!flags || !(*flags & ArgsManager::COMMAND)) {
                    error = strprintf("Invalid command '%s'", arg);
                    return false;
                }
            }
            m_command_args.push_back(key);
            for (int j = i + 1; j < argc; ++j) m_command_args.emplace_back(argv[j]);
            break;
        }

        // "--foo" is the same option as "-foo".
        key.erase(0, 1);
        if (!key.empty() && key[0] == '-') key.erase(0, 1);

        const KeyInfo keyinfo = ParseOptionKey(key);
        const std::optional<unsigned int> flags = GetArgFlags("-" + keyinfo.name);
        // Section prefixes are only meaningful in configuration files.
        if (!flags || !keyinfo.section.empty()) {
            error = strprintf("Invalid parameter %s", arg);
            return false;
        }

        std::optional<common::SettingsValue> setting =
            InterpretValue(keyinfo, value ? &*value : nullptr, *flags, error);
        if (!setting) return false;
        m_settings.command_line_values[keyinfo.name].push_back(std::move(*setting));
    }

    // -includeconf only makes sense inside a configuration file; -noincludeconf switches includes off.
    if (const auto it = m_settings.command_line_values.find("includeconf"); it != m_settings.command_line_values.end()) {
        const common::SettingsSpan values{it->second};
        if (!values.empty()) {
            error = "-includeconf cannot be used from commandline; -includeconf=" + values.begin()->write();
            return false;
        }
    }
    return true;
}

bool ArgsManager::ChainFlag(const std::string& name) const
{
    common::SettingsValue value;
    {
        LOCK(m_args_mutex);
        value = common::MergeSetting(m_settings, /*section=*/"", SettingName(name), /*skip_default_section=*/false,
                                     /*persistent_only=*/false, /*chain_selection=*/true);
    }
    if (value.isNull()) return false;
    if (value.isBool()) return value.get_bool();
    const std::string& text = value.get_str();
    return text.empty() || AtoiSaturating<int>(text) != 0;
}

std::variant<ChainType, std::string> ArgsManager::ChainArgument() const
{
    const bool regtest = ChainFlag("-regtest");
    const bool signet = ChainFlag("-signet");
    const bool testnet = ChainFlag("-testnet");
    const bool testnet4 = ChainFlag("-testnet4");
    const std::optional<std::string> chain = GetStringOpt("-chain");

    if (int{regtest} + int{signet} + int{testnet} + int{testnet4} + int{chain.has_value()} > 1) {
        throw std::runtime_error("Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.");
    }
    if (chain) {
        if (const std::optional<ChainType> parsed = ParseChainType(*chain)) return *parsed;
        return *chain;
    }
    if (regtest) return ChainType::REGTEST;
    if (signet) return ChainType::SIGNET;
    if (testnet) return ChainType::TESTNET;
    if (testnet4) return ChainType::TESTNET4;
    return ChainType::MAIN;
}

ChainType ArgsManager::SelectedChainType() const
{
    const auto arg = ChainArgument();
    if (const ChainType* type = std::get_if<ChainType>(&arg)) return *type;
    throw std::runtime_error(strprintf("Unknown chain %s.", std::get<std::string>(arg)));
}

std::string ArgsManager::ChainTypeName() const
{
    const auto arg = ChainArgument();
    if (const ChainType* type = std::get_if<ChainType>(&arg)) return ChainTypeToString(*type);
    return std::get<std::string>(arg);
}

void ArgsManager::SelectNetworkSection(const std::string& network)
{
    LOCK(m_args_mutex);
    m_network_section = network;
}

std::set<std::string> ArgsManager::NetworkOnlyArgsOutsideSection() const
{
    LOCK(m_args_mutex);
    std::set<std::string> result;
    if (m_network_section.empty() || m_network_section == ChainTypeToString(ChainType::MAIN)) return result;
    for (const std::string& name : m_network_specific_args) {
        if (common::OnlyInDefaultSection(m_settings, m_network_section, SettingName(name))) {
            result.insert(name);
        }
    }
    return result;
}

std::list<ConfigSectionInfo> ArgsManager::UnknownConfigSections() const
{
    static const std::set<std::string> known{
        ChainTypeToString(ChainType::REGTEST),
        ChainTypeToString(ChainType::SIGNET),
        ChainTypeToString(ChainType::TESTNET),
        ChainTypeToString(ChainType::TESTNET4),
        ChainTypeToString(ChainType::MAIN),
    };
    LOCK(m_args_mutex);
    std::list<ConfigSectionInfo> result = m_config_section_list;
    result.remove_if([](const ConfigSectionInfo& info) { return known.count(info.m_name) != 0; });
    return result;
}

fs::path ArgsManager::DataDirPath(bool net_specific) const
{
    LOCK(m_args_mutex);
    fs::path& path = net_specific ? m_network_datadir_cache : m_datadir_cache;
    if (!path.empty()) return path;

    const fs::path datadir = GetPath("-datadir");
    if (!datadir.empty()) {
        path = fs::absolute(datadir);
        if (!fs::is_directory(path)) {
            path.clear();
            return path;
        }
    } else {
        // Absolute even for a relative HOME, so that paths joined onto it stay valid after a
        // change of working directory.
        path = fs::absolute(DefaultDataDirPath());
    }
    if (net_specific && !BaseParams().DataDirName().empty()) {
        path /= fs::PathFromString(BaseParams().DataDirName());
    }
    return path;
}

fs::path ArgsManager::BlocksDirPath() const
{
    LOCK(m_args_mutex);
    fs::path& path = m_blocks_dir_cache;
    if (!path.empty()) return path;

    // An empty -blocksdir (negated or given without a value) means "unset", as for -datadir.
    const fs::path blocksdir = HasSetting("-blocksdir") ? GetPath("-blocksdir") : fs::path{};
    if (!blocksdir.empty()) {
        path = fs::absolute(blocksdir);
        if (!fs::is_directory(path)) {
            path.clear();
            return path;
        }
    } else {
        path = DataDirPath(false);
        // Without a usable data directory nothing is created relative to the working directory.
        if (path.empty()) return path;
    }

    const std::string& subdir = BaseParams().DataDirName();
    if (!subdir.empty()) path /= fs::PathFromString(subdir);
    path /= "blocks";
    try {
        if (!(fs::is_symlink(path) && fs::is_directory(path))) {
            fs::create_directories(path);
        }
    } catch (const fs::filesystem_error&) {
        // Not cached: the next call tries again.
        path.clear();
        throw;
    }
    return path;
}

bool ArgsManager::DataDirOptionIsValid() const
{
    const fs::path datadir = GetPath("-datadir");
    if (datadir.empty()) return true;
    return fs::is_directory(fs::absolute(datadir));
}

void ArgsManager::ResetPathCache()
{
    LOCK(m_args_mutex);
    m_blocks_dir_cache.clear();
    m_datadir_cache.clear();
    m_network_datadir_cache.clear();
}

void ArgsManager::SetConfigFilePath(fs::path path)
{
    LOCK(m_args_mutex);
    Assert(!m_config_path);
    m_config_path = std::move(path);
}

fs::path ArgsManager::GetConfigFilePath() const
{
    LOCK(m_args_mutex);
    return *Assert(m_config_path);
}

fs::path ArgsManager::GetRWConfigFilePath() const
{
    LOCK(m_args_mutex);
    return *Assert(m_rwconf_path);
}

bool ArgsManager::RWConfigHasPrune() const
{
    LOCK(m_args_mutex);
    return m_rwconf_has_prune;
}

namespace {

constexpr size_t SCREEN_WIDTH{79};
constexpr size_t OPTION_INDENT{2};
constexpr size_t MESSAGE_INDENT{7};

const char* CategoryTitle(OptionsCategory cat)
{
    switch (cat) {
    case OptionsCategory::GENERAL: return "Options:";
    case OptionsCategory::CONNECTION: return "Connection options:";
    case OptionsCategory::WALLET: return "Wallet options:";
    case OptionsCategory::WALLET_DEBUG: return "Wallet debugging/testing options:";
    case OptionsCategory::ZEROMQ: return "ZeroMQ notification options:";
    case OptionsCategory::DEBUG_TESTING: return "Debugging/Testing options:";
    case OptionsCategory::CHAIN_SELECTION: return "Chain selection options:";
    case OptionsCategory::NODE_RELAY: return "Node relay options:";
    case OptionsCategory::BLOCK_CREATION: return "Block creation options:";
    case OptionsCategory::RPC_SERVER: return "RPC server options:";
    case OptionsCategory::UI: return "UI Options:";
    case OptionsCategory::COMMANDS: return "Commands:";
    case OptionsCategory::REGISTER_COMMANDS: return "Register Commands:";
    case OptionsCategory::CLI_COMMANDS: return "CLI Commands:";
    case OptionsCategory::IPC: return "IPC interprocess connection options:";
    case OptionsCategory::STATISTICS: return "Statistic options:";
    case OptionsCategory::HIDDEN: break;
    }
    return "";
}

} // namespace

std::string FormatHelpTitle(const std::string& title)
{
    return title + "\n\n";
}

std::string FormatHelpOption(const std::string& option, const std::string& help)
{
    return std::string(OPTION_INDENT, ' ') + option + "\n" + std::string(MESSAGE_INDENT, ' ') +
           FormatParagraph(help, SCREEN_WIDTH - MESSAGE_INDENT, MESSAGE_INDENT) + "\n\n";
}

void RegisterHelpOptions(ArgsManager& args)
{
    args.AddArg("-help", "Print this help message and exit (also -h or -?)", ArgsManager::NEGATION_FORBIDDEN, OptionsCategory::GENERAL);
    args.AddHiddenOptions({"-h", "-?"}, ArgsManager::NEGATION_FORBIDDEN);
}

std::string ArgsManager::HelpMessage() const
{
    const bool show_debug = GetBool("-help-debug", false);
    std::string usage;
    LOCK(m_args_mutex);
    for (const auto& [category, args] : m_registered_args) {
        if (category == OptionsCategory::HIDDEN) break;
        if (category != OptionsCategory::WALLET_DEBUG || show_debug) {
            usage += FormatHelpTitle(CategoryTitle(category));
        }
        for (const auto& [name, arg] : args) {
            if (!show_debug && (arg.flags & ArgsManager::HELP_DEBUG_ONLY)) continue;
            usage += FormatHelpOption(name + arg.value_hint, arg.help);
        }
    }
    return usage;
}

void ArgsManager::logArgsPrefix(const std::string& prefix, const std::string& section,
                                const std::map<std::string, std::vector<common::SettingsValue>>& args) const
{
    const std::string section_str = section.empty() ? std::string{} : "[" + section + "] ";
    for (const auto& [name, values] : args) {
        for (const auto& value : values) {
            const std::optional<unsigned int> flags = GetArgFlags("-" + name);
            if (!flags) continue;
            const std::string value_str = (*flags & SENSITIVE_VALUE) ? "****" : value.write();
            LogInfo("%s %s%s=%s\n", prefix, section_str, name, value_str);
        }
    }
}

void ArgsManager::LogArgs() const
{
    LOCK(m_args_mutex);
    for (const auto& [section, args] : m_settings.config_values) {
        logArgsPrefix("Config file arg:", section, args);
    }
    for (const auto& [name, value] : m_settings.rw_settings) {
        // A section or "no" prefix must not hide that the bare option is a secret.
        const std::optional<unsigned int> flags = GetArgFlags("-" + ParseOptionKey(name).name);
        const bool sensitive = flags && (*flags & SENSITIVE_VALUE);
        LogInfo("Setting file arg: %s = %s\n", name, sensitive ? "****" : value.write());
    }
    logArgsPrefix("R/W config file arg:", "", m_settings.rw_config);
    logArgsPrefix("Command-line arg:", "", m_settings.command_line_values);
}
