#include <init/common.h>

#include <clientversion.h>
#include <common/args.h>
#include <common/interface_ui.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/fs.h>
#include <util/time.h>
#include <util/translation.h>

#include <string>
#include <vector>

namespace init {

void RegisterLoggingOptions(ArgsManager& args)
{
    const std::string categories = GetLogger().CategoryListText();
    args.AddArg("-debuglogfile=<file>", strprintf("Specify location of debug log file (default: %s). Relative paths will be prefixed by a net-specific datadir location. Pass -nodebuglogfile to disable writing the log to a file.", "debug.log"), ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.AddArg("-debug=<category>", "Output debug and trace logging (default: -nodebug, supplying <category> is optional). If <category> is not supplied or if <category> is 1 or \"all\", output all debug logging. If <category> is 0 or \"none\", any other categories are ignored. Other valid values for <category> are: " + categories + ". This option can be specified multiple times to output multiple categories.", ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TESTING);
    args.AddArg("-debugexclude=<category>", "Exclude debug and trace logging for a category. Can be used in conjunction with -debug=1 to output debug and trace logging for all categories except the specified category. This option can be specified multiple times to exclude multiple categories. This takes priority over \"-debug\"", ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TESTING);
    args.AddArg("-logips", strprintf("Include IP addresses in debug output (default: %u)", false), ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TESTING);
    args.AddArg("-loglevel=<level>|<category>:<level>", strprintf("Set the global or per-category severity level for logging categories enabled with the -debug configuration option or the logging RPC. Possible values are %s (default=%s). The following levels are always logged: error, warning, info. If <category>:<level> is supplied, the setting will override the global one and may be specified multiple times to set multiple category-specific levels. <category> can be: %s.", SettableLogLevelsText(), VLog::LogLevelToStr(VLog::Level::Debug), categories), ArgsManager::NEGATION_FORBIDDEN | ArgsManager::VALUE_REQUIRED | ArgsManager::HELP_DEBUG_ONLY, OptionsCategory::DEBUG_TESTING);
    args.AddArg("-logtimestamps", strprintf("Prepend debug output with timestamp (default: %u)", true), ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TESTING);
    args.AddArg("-logthreadnames", strprintf("Prepend debug output with name of the originating thread (default: %u)", false), ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TESTING);
    args.AddArg("-logsourcelocations", strprintf("Prepend debug output with name of the originating source location (source file, line number and function name) (default: %u)", false), ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TESTING);
    args.AddArg("-logtimemicros", strprintf("Add microsecond precision to debug timestamps (default: %u)", false), ArgsManager::ANY_VALUE | ArgsManager::HELP_DEBUG_ONLY, OptionsCategory::DEBUG_TESTING);
    args.AddArg("-loglevelalways", strprintf("Always prepend a category and level (default: %u)", false), ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TESTING);
    args.AddArg("-logratelimit", strprintf("Apply rate limiting to unconditional logging to mitigate disk-filling attacks (default: %u)", true), ArgsManager::ANY_VALUE | ArgsManager::HELP_DEBUG_ONLY, OptionsCategory::DEBUG_TESTING);
    args.AddArg("-printtoconsole", "Send trace/debug info to console (default: 1 when no -daemon. To disable logging to file, set -nodebuglogfile)", ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TESTING);
    args.AddArg("-shrinkdebugfile", "Shrink debug log file on client startup (default: 1 when no -debug)", ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TESTING);
}

void ApplyLoggingOptions(const ArgsManager& args)
{
    auto& logger = GetLogger();
    logger.m_to_file = !args.IsNegated("-debuglogfile");
    logger.m_file_path = AbsolutePathForConfigValue(args, args.GetPath("-debuglogfile", "debug.log"), /*net_specific=*/true);
    logger.m_to_console = args.GetBool("-printtoconsole", !args.GetBool("-daemon", false));
    logger.m_timestamps = args.GetBool("-logtimestamps", true);
    logger.m_time_micros = args.GetBool("-logtimemicros", false);
    logger.m_thread_names = args.GetBool("-logthreadnames", false);
    logger.m_source_locations = args.GetBool("-logsourcelocations", false);
    logger.m_always_category_level = args.GetBool("-loglevelalways", false);
    g_log_ips = args.GetBool("-logips", false);
}

void LogPackageVersion()
{
    LogInfo("%s version %s\n", CLIENT_NAME, FullVersionString() + " (release build)");
}

util::Result<void> ApplyLogCategoryOptions(const ArgsManager& args)
{
    const std::vector<std::string> categories = args.GetStrings("-debug");
    // Only what follows the last "0"/"none" counts.
    auto first = categories.begin();
    for (auto it = categories.end(); it != categories.begin();) {
        --it;
        if (*it == "0" || *it == "none") {
            first = it + 1;
            break;
        }
    }
    for (auto it = first; it != categories.end(); ++it) {
        if (!GetLogger().EnableCategoryByName(*it)) {
            return util::Error{FormatBilingual(_("Unsupported logging category %s=%s."), "-debug", *it)};
        }
    }
    for (const std::string& cat : args.GetStrings("-debugexclude")) {
        if (!GetLogger().DisableCategoryByName(cat)) {
            return util::Error{FormatBilingual(_("Unsupported logging category %s=%s."), "-debugexclude", cat)};
        }
    }
    return {};
}

util::Result<void> ApplyLogLevelOptions(const ArgsManager& args)
{
    for (const std::string& value : args.GetStrings("-loglevel")) {
        const size_t colon = value.find(':', 3);
        if (colon == std::string::npos) {
            if (!GetLogger().SetLogLevelByName(value)) {
                return util::Error{FormatBilingual(_("Unsupported global logging level %s=%s. Valid values: %s."), "-loglevel", value, SettableLogLevelsText())};
            }
            continue;
        }
        std::vector<std::string> pieces{""};
        for (const char c : value) {
            if (c == ':') {
                pieces.emplace_back();
            } else {
                pieces.back() += c;
            }
        }
        if (pieces.size() != 2 || !GetLogger().SetCategoryLevelByName(pieces[0], pieces[1])) {
            return util::Error{FormatBilingual(_("Unsupported category-specific logging level %1$s=%2$s. Expected %1$s=<category>:<loglevel>. Valid categories: %3$s. Valid loglevels: %4$s."), "-loglevel", value, GetLogger().CategoryListText(), SettableLogLevelsText())};
        }
    }
    return {};
}

bool StartLogging(const ArgsManager& args)
{
    auto& logger = GetLogger();
    if (logger.m_to_file) {
        // Before the file is opened, so nothing written now is cut away.
        if (args.GetBool("-shrinkdebugfile", logger.NoCategoriesEnabled())) logger.ShrinkDebugFile();
    }
    if (!logger.StartLogging()) {
        return ReportInitError(Untranslated(strprintf("Could not open debug log file %s", fs::PathToString(logger.m_file_path))));
    }

    if (!logger.m_timestamps) LogInfo("Startup time: %s\n", FormatIsoDateTime(GetTimeSeconds()));
    LogInfo("Default data directory %s\n", fs::PathToString(DefaultDataDirPath()));
    LogInfo("Using data directory %s\n", fs::PathToString(args.DataDirPath(/*net_specific=*/true)));

    const fs::path config_file = args.GetConfigFilePath();
    std::error_code ec;
    if (args.IsNegated("-conf")) {
        LogInfo("Config file: <disabled>\n");
    } else if (fs::is_directory(config_file, ec)) {
        LogWarning("Config file: %s (is directory, not file)\n", fs::PathToString(config_file));
    } else if (fs::exists(config_file, ec)) {
        LogInfo("Config file: %s\n", fs::PathToString(config_file));
    } else if (args.HasSetting("-conf")) {
        ReportInitWarning(FormatBilingual(_("The specified config file %s does not exist"), fs::PathToString(config_file)));
    } else {
        LogInfo("Config file: %s (not found, skipping)\n", fs::PathToString(config_file));
    }

    const fs::path rw_config_file = args.GetRWConfigFilePath();
    if (fs::exists(rw_config_file, ec)) {
        LogInfo("R/W Config file: %s\n", fs::PathToString(rw_config_file));
    } else if (args.HasSetting("-confrw")) {
        ReportInitWarning(FormatBilingual(_("The specified R/W config file %s does not exist"), fs::PathToString(rw_config_file)));
    } else {
        LogInfo("R/W Config file: %s (not found, skipping)\n", fs::PathToString(rw_config_file));
    }

    args.LogArgs();
    return true;
}

} // namespace init
