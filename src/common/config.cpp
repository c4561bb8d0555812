/*
 * Loads the configuration in stages, each depending on the one before. The main file is located
 * from the options already known, parsed into the shared settings record and followed by the files
 * it includes. Only then is the chain selected, which fixes the network section and the
 * network-specific directory where a relative read-write file name is looked up. That last file is
 * parsed into a separate map and merged once it passes its checks. Each text is split into name
 * and value pairs first and interpreted against the registered options second. A failure returns
 * false with the reason in the error string.
 */
#include <common/args.h>

#include <chainparamsbase.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/check.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A relative name of the first file is resolved in the base data directory, of the second in the
// network-specific one.
const char* const TARNWICK_CONF_FILENAME = "tarnwick.conf";
const char* const TARNWICK_RW_CONF_FILENAME = "tarnwick_rw.conf";

namespace {

//! Exactly these four characters are trimmed from configuration lines, keys and values.
constexpr std::string_view CONFIG_WHITESPACE{" \t\r\n"};

std::string TrimConfigText(std::string_view text)
{
    // Text made up only of these characters gives an empty string; inner spaces stay, so " a b "
    // becomes "a b".
    const size_t front = text.find_first_not_of(CONFIG_WHITESPACE);
    if (front == std::string_view::npos) return {};
    const size_t back = text.find_last_not_of(CONFIG_WHITESPACE);
    return std::string{text.substr(front, back - front + 1)};
}

//! First pass over a configuration text: collects (full name, value) pairs in file order and records
//! section entries. Stops at the first malformed line.
bool GetConfigOptions(std::istream& stream, const std::string& filepath, std::string& error,
                      std::vector<std::pair<std::string, std::string>>& options,
                      std::list<ConfigSectionInfo>& sections)
{
    std::string line;
    // Holds "section." after a header and stays in force until the next header or the end of the
    // text.
    std::string prefix;
    int linenr = 1;
    while (std::getline(stream, line)) {
        bool used_hash = false;
        // A '#' starts a comment anywhere in the line, even inside a value: "a=b#c" is read as
        // "a=b".
        if (const size_t hash = line.find('#'); hash != std::string::npos) {
            line.erase(hash);
            used_hash = true;
        }
        const std::string str = TrimConfigText(line);
        if (!str.empty()) {
            // The header test comes before the search for '=', so "[a=b]" is a section and not an
            // option.
            if (str.front() == '[' && str.back() == ']') {
                const std::string section = str.substr(1, str.size() - 2);
                sections.push_back(ConfigSectionInfo{section, filepath, linenr});
                prefix = section + '.';
            } else if (str.front() == '-') {
                error = strprintf("parse error on line %i: %s, options in configuration file must be specified without leading -", linenr, str);
                return false;
            } else if (const size_t eq = str.find('='); eq != std::string::npos) {
                // The first '=' divides the line, so later ones belong to the value: "a=b=c" gives
                // name "a" and value "b=c".
                std::string name = prefix + TrimConfigText(std::string_view{str}.substr(0, eq));
                std::string value = TrimConfigText(std::string_view{str}.substr(eq + 1));
                // Without quoting, a '#' in a password would silently cut it short.
                if (used_hash && name.find("rpcpassword") != std::string::npos) {
                    error = strprintf("parse error on line %i, using # in rpcpassword can be ambiguous and should be avoided", linenr);
                    return false;
                }
                // A dot at or after the prefix length was written in the key itself. Under [test],
                // "foo=1" becomes "test.foo", whose dot at 4 lies inside the 5-character prefix
                // and is skipped, while a plain "main.foo=1" before any header records section
                // "main".
                if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot >= prefix.size()) {
                    sections.push_back(ConfigSectionInfo{name.substr(0, dot), filepath, linenr});
                }
                options.emplace_back(std::move(name), std::move(value));
            } else {
                error = strprintf("parse error on line %i: %s", linenr, str);
                // A bare "noprune" gets the hint to write "noprune=1", because a line without '='
                // is refused here.
                if (str.size() >= 2 && str.starts_with("no")) {
                    error += strprintf(", if you intended to specify a negated option, use %s=1 instead", str);
                }
                return false;
            }
        }
        ++linenr;
    }
    return true;
}

//! Options that fix the data directory or the network. They are settled before the read-write
//! configuration file is read, so that file may not set them.
bool FixedBeforeRWConfig(const std::string& name)
{
    static const std::vector<std::string> fixed{"datadir", "chain", "regtest", "signet", "testnet", "testnet4"};
    return std::find(fixed.begin(), fixed.end(), name) != fixed.end();
}

} // namespace

bool IsConfSupported(KeyInfo& key, std::string& error)
{
    // Only the parsed name is compared, so a section prefix or a negation does not get around the
    // refusal.
    if (key.name == "conf") {
        error = "conf cannot be set in the configuration file; use includeconf= if you want to include additional config files";
        return false;
    }
    if (key.name == "reindex") {
        // Kept but warned about: a permanent reindex makes every start-up slow.
        LogWarning("reindex=1 is set in the configuration file, which will significantly slow down startup. Consider removing or commenting out this option for better performance, unless there is currently a condition which makes rebuilding the indexes necessary\n");
    }
    return true;
}

fs::path AbsolutePathForConfigValue(const ArgsManager& args, const fs::path& path, bool net_specific)
{
    // An empty path must stay empty, because ReadConfigFiles takes it to mean that there is no
    // file to open; joined, it would name the data directory itself.
    if (path.has_root_directory() || path.empty()) return path;
    return fsbridge::AbsPathJoin(args.DataDirPath(net_specific), path);
}

bool ArgsManager::ReadConfigStream(std::istream& stream, const std::string& filepath, std::string& error,
                                   bool ignore_invalid_keys,
                                   std::map<std::string, std::vector<common::SettingsValue>>* target)
{
    LOCK(m_args_mutex);
    std::vector<std::pair<std::string, std::string>> options;
    // A malformed line anywhere in the text fails here, before a single value is stored. Section
    // entries recorded up to that line remain.
    if (!GetConfigOptions(stream, filepath, error, options, m_config_section_list)) return false;

    for (const auto& [full_name, value] : options) {
        KeyInfo key = ParseOptionKey(full_name);
        const std::optional<unsigned int> flags = GetArgFlags("-" + key.name);
        // Comes before the unknown-option check, so ignore_invalid_keys cannot let "conf" through.
        if (!IsConfSupported(key, error)) return false;
        if (!flags) {
            if (ignore_invalid_keys) {
                LogWarning("Ignoring unknown configuration value %s\n", full_name);
                continue;
            }
            error = strprintf("Invalid configuration value %s", full_name);
            return false;
        }
        std::optional<common::SettingsValue> setting = InterpretValue(key, &value, *flags, error);
        // An error from this loop leaves the values of earlier options stored.
        if (!setting) return false;
        // A target map is keyed by option name alone, whereas the settings record keeps the
        // section as its outer key. Repeated options append, so file order is preserved in both.
        if (target) {
            (*target)[key.name].push_back(std::move(*setting));
        } else {
            m_settings.config_values[key.section][key.name].push_back(std::move(*setting));
        }
    }
    return true;
}

bool ArgsManager::ReadConfigFiles(std::string& error, bool ignore_invalid_keys)
{
    // Relative file names are resolved in the data directory, which must exist for that.
    if (!DataDirOptionIsValid()) {
        error = strprintf("specified data directory \"%s\" does not exist.", GetString("-datadir", ""));
        return false;
    }

    fs::path conf_path;
    {
        LOCK(m_args_mutex);
        // Only values that came from configuration files are dropped, which lets the files be read
        // again without doubling their lists. Command-line and forced values stay.
        m_settings.config_values.clear();
        m_settings.rw_config.clear();
        m_config_section_list.clear();
        m_rwconf_has_prune = false;
        // Fixed from the options known now: a datadir line inside the file does not move it.
        m_config_path = AbsolutePathForConfigValue(*this, GetPath("-conf", TARNWICK_CONF_FILENAME), /*net_specific=*/false);
        conf_path = *m_config_path;
    }

    std::ifstream stream;
    if (!conf_path.empty()) {
        // Tested before opening, because on some platforms a directory opens as a stream without
        // an error and would then read as an empty file.
        if (fs::is_directory(conf_path)) {
            error = strprintf("Config file \"%s\" is a directory.", fs::PathToString(conf_path));
            return false;
        }
        stream.open(conf_path);
        // A missing file is only an error when it was named explicitly.
        if (!stream.good() && HasSetting("-conf")) {
            error = strprintf("specified config file \"%s\" could not be opened.", fs::PathToString(conf_path));
            return false;
        }
    }

    // Both tests are needed: a stream that was never opened still reports good(). A missing
    // default file skips this block and is no error.
    if (stream.is_open() && stream.good()) {
        if (!ReadConfigStream(stream, fs::PathToString(conf_path), error, ignore_invalid_keys)) return false;

        bool follow_includes = true;
        {
            LOCK(m_args_mutex);
            if (const auto it = m_settings.command_line_values.find("includeconf"); it != m_settings.command_line_values.end()) {
                // The command-line parser only lets a trailing negation through.
                Assert(common::SettingsSpan(it->second).last_negated());
                follow_includes = false;
            }
        }

        if (follow_includes) {
            std::vector<std::string> names;
            // Appends the include names of one section from index `skip` (and after its last
            // negation) on; returns the section's number of includeconf values.
            const auto collect = [&](const std::string& section, size_t skip) -> size_t {
                LOCK(m_args_mutex);
                const auto sec = m_settings.config_values.find(section);
                if (sec == m_settings.config_values.end()) return 0;
                const auto it = sec->second.find("includeconf");
                if (it == sec->second.end()) return 0;
                const std::vector<common::SettingsValue>& values = it->second;
                // The larger index wins. With values a, negation, b the negated count is 2, so
                // only b is taken; a skip of 3 would take nothing.
                for (size_t i = std::max(skip, common::SettingsSpan(values).negated_count()); i < values.size(); ++i) {
                    // Names are copied because reading an included file later appends to these
                    // same vectors.
                    names.push_back(values[i].get_str());
                }
                return values.size();
            };

            // Asked only after the main file was read, since that file may itself choose the
            // chain.
            const std::string chain_name = ChainTypeName();
            // Names from the chain's own section come first, then those of the default section.
            // Both counts are kept, so that the entries added by included files can be told apart
            // afterwards.
            const size_t chain_count = collect(chain_name, 0);
            const size_t default_count = collect("", 0);

            for (const std::string& name : names) {
                // A relative include is looked up in the base data directory, not beside the file
                // that names it.
                const fs::path include_path = AbsolutePathForConfigValue(*this, fs::PathFromString(name), /*net_specific=*/false);
                if (fs::is_directory(include_path)) {
                    error = strprintf("Included config file \"%s\" is a directory.", fs::PathToString(include_path));
                    return false;
                }
                std::ifstream include_stream{include_path};
                // Unlike the default main file, an include was asked for by name, so failing to
                // open it is an error.
                if (!include_stream.good()) {
                    error = "Failed to include configuration file " + name;
                    return false;
                }
                if (!ReadConfigStream(include_stream, name, error, ignore_invalid_keys)) return false;
                LogInfo("Included configuration file %s\n", name);
            }

            // Includes are followed one level deep only; report what the included files asked for.
            names.clear();
            collect(chain_name, chain_count);
            collect("", default_count);
            const std::string final_chain_name = ChainTypeName();
            // An included file can switch the chain. The new chain's section was not consulted for
            // includes above, so its names are reported from index 0.
            if (final_chain_name != chain_name) collect(final_chain_name, 0);
            for (const std::string& name : names) {
                VLog::WriteStderrLines({strprintf("warning: -includeconf cannot be used from included files; ignoring -includeconf=%s", name)});
            }
        }
    }

    // Chain selection raises on conflicting options; the exception is turned into the error
    // string, as for the other failures here.
    try {
        const ChainType chain = SelectedChainType();
        SelectBaseParams(chain);
        // Selecting the base parameters sets the process-wide manager's section; a private one needs it too.
        if (this != &g_args_manager) SelectNetworkSection(ChainTypeToString(chain));
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }

    // A datadir line in a file may have moved the data directory.
    ResetPathCache();
    // Checked a second time because the first check ran before the files could set the option.
    if (!DataDirOptionIsValid()) {
        error = strprintf("specified data directory \"%s\" does not exist.", GetString("-datadir", ""));
        return false;
    }

    LOCK(m_args_mutex);
    // Has to follow the chain selection, because the network-specific directory depends on the
    // section chosen there.
    m_rwconf_path = AbsolutePathForConfigValue(*this, GetPath("-confrw", TARNWICK_RW_CONF_FILENAME), /*net_specific=*/true);
    const fs::path rw_path = GetRWConfigFilePath();
    std::ifstream rw_stream;
    if (!rw_path.empty()) rw_stream.open(rw_path);
    if (rw_stream.is_open() && rw_stream.good()) {
        // Collected apart from m_settings, so that a file with a bad line or a forbidden option
        // leaves rw_config empty.
        std::map<std::string, std::vector<common::SettingsValue>> rw_values;
        if (!ReadConfigStream(rw_stream, fs::PathToString(rw_path), error, ignore_invalid_keys, &rw_values)) return false;
        for (const auto& [name, values] : rw_values) {
            // Every name is checked before the next loop stores anything. By now the chain is
            // chosen and this file's path derived from it, so a change to either would come too
            // late.
            if (FixedBeforeRWConfig(name)) {
                error = strprintf("%s cannot be set in the read-write configuration file %s; set it on the command line or in the configuration file instead", name, fs::PathToString(rw_path));
                return false;
            }
        }
        for (auto& [name, values] : rw_values) {
            auto& stored = m_settings.rw_config[name];
            stored.insert(stored.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
        }
        // Records that the option is present, not what it is set to: "prune=0" counts as well.
        m_rwconf_has_prune = m_settings.rw_config.count("prune") != 0;
    }
    return true;
}
