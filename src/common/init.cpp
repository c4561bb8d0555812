#include <common/init.h>

#include <chainparams.h>
#include <common/args.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/fs.h>
#include <util/translation.h>

#include <exception>
#include <string>
#include <vector>

namespace common {
namespace {

//! A path or text in double quotes, with '"' and '&' escaped by a leading '&'.
std::string Quoted(const std::string& text)
{
    std::string out{"\""};
    for (const char c : text) {
        if (c == '"' || c == '&') out += '&';
        out += c;
    }
    out += '"';
    return out;
}

} // namespace

std::optional<ConfigError> InitConfig(ArgsManager& args, SettingsAbortFn settings_abort_fn)
{
    try {
        if (!args.DataDirOptionIsValid()) {
            return ConfigError{ConfigErrorKind::FAILED, FormatBilingual(_("Specified data directory \"%s\" does not exist."), args.GetString("-datadir", ""))};
        }

        // Where the configuration came from before the files could move the data directory.
        const fs::path orig_datadir_path{args.DataDirPath(/*net_specific=*/false)};
        const fs::path orig_config_path{AbsolutePathForConfigValue(args, args.GetPath("-conf", TARNWICK_CONF_FILENAME), /*net_specific=*/false)};

        std::string error;
        if (!args.ReadConfigFiles(error, /*ignore_invalid_keys=*/true)) {
            return ConfigError{ConfigErrorKind::FAILED, FormatBilingual(_("Error reading configuration file: %s"), error)};
        }

        SelectChainParams(args.SelectedChainType());

        // Both directories get a "wallets" subdirectory when they are made here.
        const fs::path base_path{args.DataDirPath(/*net_specific=*/false)};
        if (!fs::exists(base_path)) fs::create_directories(base_path / "wallets");
        const fs::path net_path{args.DataDirPath(/*net_specific=*/true)};
        if (!fs::exists(net_path)) fs::create_directories(net_path / "wallets");

        // A configuration file in the data directory that would silently be ignored is refused.
        const fs::path base_config_path{base_path / TARNWICK_CONF_FILENAME};
        if (fs::exists(base_config_path)) {
            if (orig_config_path.empty()) {
                LogInfo("Data directory %s contains a %s file which is explicitly ignored using -noconf.",
                        Quoted(fs::PathToString(base_path)), Quoted(fs::PathToString(base_config_path.filename())));
            } else if (!fs::equivalent(orig_config_path, base_config_path)) {
                const std::string cli_config_path{args.GetString("-conf", "")};
                const std::string config_source{cli_config_path.empty()
                    ? strprintf("data directory %s", Quoted(fs::PathToString(orig_datadir_path)))
                    : strprintf("command line argument %s", Quoted("-conf=" + cli_config_path))};
                const std::string data_dir{Quoted(fs::PathToString(base_path))};
                const std::string file_name{Quoted(fs::PathToString(base_config_path.filename()))};
                // The message's lines, each a log line of its own as a warning.
                const std::vector<std::string> lines{
                    strprintf("Data directory %s contains a %s file which is ignored, because a different configuration file "
                              "%s from %s is being used instead. Possible ways to address this would be to:",
                              data_dir, file_name, Quoted(fs::PathToString(orig_config_path)), config_source),
                    strprintf("- Delete or rename the %s file in data directory %s.", file_name, data_dir),
                    "- Change datadir= or conf= options to specify one configuration file, not two, and use "
                    "includeconf= to include any other configuration files."};
                std::string msg{lines[0] + "\n" + lines[1] + "\n" + lines[2]};
                if (args.GetBool("-allowignoredconf", false)) {
                    for (const std::string& line : lines) LogWarning("%s", line);
                } else {
                    msg += "\n- Set allowignoredconf=1 option to treat this condition as a warning, not an error.";
                    return ConfigError{ConfigErrorKind::FAILED, Untranslated(msg)};
                }
            }
        }

        if (!args.SettingsFilePath()) return {};

        std::vector<std::string> details;
        if (!args.ReadSettingsFile(&details)) {
            const bilingual_str message{_("Settings file could not be read")};
            if (!settings_abort_fn) {
                return ConfigError{ConfigErrorKind::FAILED, message, details};
            } else if (settings_abort_fn(message, details)) {
                return ConfigError{ConfigErrorKind::ABORTED, message, details};
            }
            details.clear(); // go on; the empty map now replaces the unreadable file
        }
        if (!args.SaveSettingsFile(&details)) {
            return ConfigError{ConfigErrorKind::WRITE_FAILED, _("Settings file could not be written"), details};
        }
    } catch (const SettingValueError& e) {
        return ConfigError{ConfigErrorKind::FAILED, e.Message()};
    } catch (const std::exception& e) {
        return ConfigError{ConfigErrorKind::FAILED, Untranslated(e.what())};
    }
    return {};
}

} // namespace common
