#ifndef TARNWICK_COMMON_INIT_H
#define TARNWICK_COMMON_INIT_H

#include <util/translation.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class ArgsManager;

namespace common {

enum class ConfigErrorKind {
    FAILED = 0,       //!< every failure but the two below
    WRITE_FAILED = 1, //!< the settings file could not be written
    ABORTED = 2,      //!< the settings file could not be read and the abort function chose to stop
};

struct ConfigError {
    ConfigErrorKind kind;
    bilingual_str message;
    std::vector<std::string> details{};
};

//! Asked when the settings file cannot be read: true stops start-up, false goes on without it.
using SettingsAbortFn = std::function<bool(const bilingual_str& message, const std::vector<std::string>& details)>;

//! Reads the configuration files, selects the chain, creates the data directories and reads and
//! rewrites the settings file. Empty on success; never throws.
std::optional<ConfigError> InitConfig(ArgsManager& args, SettingsAbortFn settings_abort_fn = nullptr);

} // namespace common

#endif // TARNWICK_COMMON_INIT_H
