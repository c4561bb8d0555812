#ifndef TARNWICK_COMMON_ARGS_H
#define TARNWICK_COMMON_ARGS_H

#include <common/settings.h>
#include <sync.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

class ArgsManager;

//! Help heading under which an option is listed.
enum class OptionsCategory {
    GENERAL = 0,
    CONNECTION = 1,
    WALLET = 2,
    WALLET_DEBUG = 3,
    ZEROMQ = 4,
    DEBUG_TESTING = 5,
    CHAIN_SELECTION = 6,
    NODE_RELAY = 7,
    BLOCK_CREATION = 8,
    RPC_SERVER = 9,
    UI = 10,
    COMMANDS = 11,
    REGISTER_COMMANDS = 12,
    CLI_COMMANDS = 13,
    IPC = 14,
    STATISTICS = 15,
    HIDDEN = 16, //!< never listed
};

//! A parsed option key: "[section.][no]name".
struct KeyInfo {
    std::string name;
    std::string section;
    bool negated{false};
};

//! Splits an option key (without leading dashes) into section, negation and name.
KeyInfo ParseOptionKey(const std::string& key);

//! Turns a key and its optional raw value (null when written without '=') into one setting value,
//! enforcing the option's flags. Empty result: refused, with the reason in `error`.
std::optional<common::SettingsValue> InterpretValue(const KeyInfo& key, const std::string* value,
                                                    unsigned int flags, std::string& error);

//! A section header (or section-prefixed key) seen while reading configuration files.
struct ConfigSectionInfo {
    std::string m_name;
    std::string m_file;
    int m_line;
};

//! Default names of the configuration file and of the read-write configuration file.
extern const char* const TARNWICK_CONF_FILENAME;
extern const char* const TARNWICK_RW_CONF_FILENAME;

//! Values the -test option accepts, each "name (description)".
extern const std::vector<std::string> TEST_OPTION_DOCS;

//! $HOME/.tarnwick, or /.tarnwick when HOME is unset or empty. Creates nothing.
fs::path DefaultDataDirPath();

//! The per-option check of configuration files: "conf" is refused, "reindex" warned about.
bool IsConfSupported(KeyInfo& key, std::string& error);

//! A path with a root directory, or an empty path, unchanged; any other path joined onto the base
//! (or network-specific) data directory.
fs::path AbsolutePathForConfigValue(const ArgsManager& args, const fs::path& path, bool net_specific);

//! Refuses a name or value that cannot be written as one configuration line (std::invalid_argument).
void CheckConfigNameValue(const std::string& text);
//! Reads one line with its line feed; false when not even one character could be read.
bool ReadLineWithEnd(std::istream& in, std::string& line);
//! Writes "name=value" lines for the changes not yet in `written`, in name order.
void WriteMissingRWConfigKeys(std::ostream& out, const std::map<std::string, std::string>& settings_to_change,
                              std::set<std::string>& written);
//! Copies a read-write configuration text, replacing the values of the changed options before the
//! first section header and adding the ones it lacks there.
void ModifyRWConfigStream(std::istream& in, std::ostream& out, const std::map<std::string, std::string>& settings_to_change);

//! A setting whose value cannot be read as a getter asks for it: the option name (without "-"), the
//! value as written, the conversion's own error ("JSON integer out of range", say) and the settings
//! file when the value came from there. Raised as one of the two exceptions below, which keep the
//! conversion's error type and text.
class SettingValueError
{
public:
    SettingValueError(std::string option, std::string value, std::string reason, std::optional<fs::path> settings_file)
        : m_option{std::move(option)}, m_value{std::move(value)}, m_reason{std::move(reason)}, m_settings_file{std::move(settings_file)}
    {
    }
    virtual ~SettingValueError() = default;
    //! "Invalid value for ..." naming the option, the value, the conversion's error and the file.
    bilingual_str Message() const;

private:
    std::string m_option;
    std::string m_value;
    std::string m_reason;
    std::optional<fs::path> m_settings_file;
};

//! A value of the wrong JSON kind.
class SettingTypeError : public UniValue::type_error, public SettingValueError
{
public:
    SettingTypeError(const std::string& reason, SettingValueError setting)
        : UniValue::type_error{reason}, SettingValueError{std::move(setting)} {}
};

//! A value whose text does not convert.
class SettingConversionError : public std::runtime_error, public SettingValueError
{
public:
    SettingConversionError(const std::string& reason, SettingValueError setting)
        : std::runtime_error{reason}, SettingValueError{std::move(setting)} {}
};

class ArgsManager
{
public:
    enum Flags : uint32_t {
        ANY_VALUE = 0x001,          //!< the ordinary mark of an option
        NEGATION_FORBIDDEN = 0x020, //!< "-nofoo" is refused
        VALUE_REQUIRED = 0x040,     //!< "-foo" without "=value" is refused
        HELP_DEBUG_ONLY = 0x100,    //!< listed only with -help-debug
        NETWORK_SPECIFIC = 0x200,   //!< the default section applies only on main
        SENSITIVE_VALUE = 0x400,    //!< logged as "****"
        COMMAND = 0x800,            //!< a command word, registered by AddCommand
    };

    struct RegisteredArg {
        std::string value_hint; //!< "=<n>" for "-dbcache=<n>", else empty
        std::string help;
        uint32_t flags;
    };

    struct CommandCall {
        std::string command;
        std::vector<std::string> args;
    };

    ArgsManager();
    ~ArgsManager();
    ArgsManager(const ArgsManager&) = delete;
    ArgsManager& operator=(const ArgsManager&) = delete;

    // Registration.
    void AddArg(const std::string& name, const std::string& help, unsigned int flags, const OptionsCategory& cat);
    void AddHiddenOptions(const std::vector<std::string>& names, unsigned int flags);
    void AddCommand(const std::string& cmd, const std::string& help);
    //! Flags of an option ("-name") or a command ("name"); the lowest category holding it wins.
    std::optional<unsigned int> GetArgFlags(const std::string& name) const;

    // Merged values.
    common::SettingsValue MergedSetting(const std::string& name) const;
    std::vector<common::SettingsValue> MergedSettingList(const std::string& name) const;
    //! The value ignoring forced and command-line values (key without "-").
    common::SettingsValue PersistentSetting(const std::string& key) const;
    bool UsesDefaultSection(const std::string& name) const;

    // Typed getters. They raise only for values that cannot be converted, as SettingTypeError or
    // SettingConversionError.
    bool HasSetting(const std::string& name) const;
    bool IsNegated(const std::string& name) const;
    std::optional<std::string> GetStringOpt(const std::string& name) const;
    std::string GetString(const std::string& name, const std::string& default_value) const;
    std::optional<int64_t> GetIntOpt(const std::string& name) const;
    int64_t GetInt(const std::string& name, int64_t default_value) const;
    std::optional<bool> GetBoolOpt(const std::string& name) const;
    bool GetBool(const std::string& name, bool default_value) const;
    std::optional<int64_t> GetFixedPoint(const std::string& name, int decimals) const;
    std::vector<std::string> GetStrings(const std::string& name) const;
    fs::path GetPath(const std::string& name, const fs::path& default_value = {}) const;
    bool IsHelpRequested() const;
    bool HasTestFlag(const std::string& name) const;

    // Forcing: values that override every other source.
    void ForceSetting(const std::string& name, const common::SettingsValue& value);
    void ForceString(const std::string& name, const std::string& value);
    void ForceInt(const std::string& name, int64_t value);
    bool SetStringIfUnset(const std::string& name, const std::string& value);
    bool SetBoolIfUnset(const std::string& name, bool value);

    //! Runs fn on the settings record with the lock held, for callers that edit the maps directly.
    void LockSettings(const std::function<void(common::Settings&)>& fn);

    // Commands of command-style programs.
    std::optional<CommandCall> CommandAndArguments() const;
    //! Raises "Only one of %s may be specified." when several CLI_COMMANDS options are set.
    void CheckOneCliCommand() const;
    void CheckSingleCliCommand() const { CheckOneCliCommand(); }

    // Command line.
    bool ParseCommandLine(int argc, const char* const argv[], std::string& error);

    // Configuration files.
    bool ReadConfigStream(std::istream& stream, const std::string& filepath, std::string& error,
                          bool ignore_invalid_keys = false,
                          std::map<std::string, std::vector<common::SettingsValue>>* target = nullptr);
    bool ReadConfigFiles(std::string& error, bool ignore_invalid_keys = false);
    //! The read-write configuration file read at start-up sets "prune".
    bool RWConfigHasPrune() const;

    // Chain selection, network sections and directories.
    //! The chain type, or the -chain name as written when it names none. Raises on conflicting options.
    std::variant<ChainType, std::string> ChainArgument() const;
    ChainType SelectedChainType() const;
    std::string ChainTypeName() const;
    void SelectNetworkSection(const std::string& network);
    std::set<std::string> NetworkOnlyArgsOutsideSection() const;
    std::list<ConfigSectionInfo> UnknownConfigSections() const;
    //! Base or network-specific data directory; empty when -datadir names no directory.
    fs::path DataDirPath(bool net_specific) const;
    //! The blocks directory, created when missing; empty when -blocksdir names no directory.
    fs::path BlocksDirPath() const;
    bool DataDirOptionIsValid() const;
    void ResetPathCache();
    void SetConfigFilePath(fs::path path);
    fs::path GetConfigFilePath() const;
    fs::path GetRWConfigFilePath() const;

    // Read-write configuration file updates. Failures raise; the file and the values in memory
    // then stay as they were.
    //! Rewrites the file with the changed options, keeping everything else a person wrote there,
    //! and updates the values in memory (and the settings file too, when asked).
    void ModifyRWConfigFile(const std::map<std::string, std::string>& settings_to_change, bool also_settings_json = false);
    void ModifyRWConfigValue(const std::string& name, const std::string& value, bool also_settings_json = false);
    //! Moves the file aside, to its name with ".reset" appended.
    void ResetRWConfigFile();

    // Help and argument logging.
    //! The -help text: every listed option under its category title, 79 columns wide.
    std::string HelpMessage() const;
    //! Logs every option value received, from every source but the forced one; sensitive
    //! values as "****".
    void LogArgs() const;

    // Settings file.
    //! False when -nosettings disables the file; else the absolute path of the chosen variant.
    bool SettingsFilePath(fs::path* filepath = nullptr, bool temp = false, bool backup = false) const;
    //! Replaces the settings-file values with the file's content; errors are logged when `errors` is null.
    bool ReadSettingsFile(std::vector<std::string>* errors = nullptr);
    //! Writes the settings-file values through a temporary file and a rename.
    bool SaveSettingsFile(std::vector<std::string>* errors = nullptr, bool backup = false) const;

private:
    void logArgsPrefix(const std::string& prefix, const std::string& section,
                       const std::map<std::string, std::vector<common::SettingsValue>>& args) const;

    //! Chain flag read with the chain-selection merge: sections ignored, last value wins, a source
    //! ending in a negation passed over.
    bool ChainFlag(const std::string& name) const;

    //! convert(), whose conversion errors of the value of `name` are raised as SettingTypeError or
    //! SettingConversionError.
    //! `list`: the value is one of the option's list.
    template <typename Fn>
    auto Converted(const std::string& name, const common::SettingsValue& value, bool list, Fn&& convert) const -> decltype(convert());
    //! The settings file when the value of the option (key without "-") comes from there.
    std::optional<fs::path> SettingsFileSource(const std::string& key, bool list) const;

    mutable RecursiveMutex m_args_mutex;
    common::Settings m_settings GUARDED_BY(m_args_mutex);
    std::vector<std::string> m_command_args GUARDED_BY(m_args_mutex);
    std::string m_network_section GUARDED_BY(m_args_mutex);
    std::set<std::string> m_network_specific_args GUARDED_BY(m_args_mutex);
    std::map<OptionsCategory, std::map<std::string, RegisteredArg>> m_registered_args GUARDED_BY(m_args_mutex);
    bool m_any_command GUARDED_BY(m_args_mutex){true};
    std::list<ConfigSectionInfo> m_config_section_list GUARDED_BY(m_args_mutex);
    std::optional<fs::path> m_config_path GUARDED_BY(m_args_mutex);
    std::optional<fs::path> m_rwconf_path GUARDED_BY(m_args_mutex);
    bool m_rwconf_has_prune GUARDED_BY(m_args_mutex){false};
    //! The settings file the settings-file values were last read from.
    std::optional<fs::path> m_settings_file_read GUARDED_BY(m_args_mutex);
    mutable fs::path m_blocks_dir_cache GUARDED_BY(m_args_mutex);
    mutable fs::path m_datadir_cache GUARDED_BY(m_args_mutex);
    mutable fs::path m_network_datadir_cache GUARDED_BY(m_args_mutex);
};

//! A help title followed by an empty line.
std::string FormatHelpTitle(const std::string& title);
//! An option line and its help paragraph, indented, followed by an empty line.
std::string FormatHelpOption(const std::string& option, const std::string& help);
//! Registers -help, and -h and -? as hidden synonyms.
void RegisterHelpOptions(ArgsManager& args);

//! The process-wide argument manager.
extern ArgsManager g_args_manager;

#endif // TARNWICK_COMMON_ARGS_H
