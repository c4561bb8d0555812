#ifndef TARNWICK_COMMON_SETTINGS_H
#define TARNWICK_COMMON_SETTINGS_H

#include <univalue/univalue.h>
#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace common {

//! One option value. null: unset here; false: negated ("-nofoo"); true: double negation or a
//! settings-file boolean; string: text as written; number: settings file or forced; array: a list.
using SettingsValue = UniValue;

//! Values of every source. Option names carry no leading "-". Lists keep arrival order.
struct Settings {
    //! Set by the program; a later force replaces the earlier value.
    std::map<std::string, SettingsValue> forced_values;
    //! Every command-line occurrence, in order.
    std::map<std::string, std::vector<SettingsValue>> command_line_values;
    //! The read-write configuration file; it has no sections.
    std::map<std::string, std::vector<SettingsValue>> rw_config;
    //! The members of the settings file.
    std::map<std::string, SettingsValue> rw_settings;
    //! Configuration file and its includes, per section ("" is the default section).
    std::map<std::string, std::map<std::string, std::vector<SettingsValue>>> config_values;
};

//! Sources from highest precedence to lowest.
enum class SettingSource {
    FORCED = 0,
    COMMAND_LINE = 1,
    RW_CONFIG = 2,
    RW_SETTINGS = 3,
    NETWORK_SECTION = 4,
    DEFAULT_SECTION = 5,
};

//! Read-only view of the values one source holds for one option.
struct SettingsSpan {
    explicit SettingsSpan() = default;
    explicit SettingsSpan(const SettingsValue& value) noexcept : data{&value}, size{1} {}
    explicit SettingsSpan(const SettingsValue* ptr, size_t count) noexcept : data{ptr}, size{count} {}
    explicit SettingsSpan(const std::vector<SettingsValue>& values) noexcept
        : data{values.data()}, size{values.size()} {}

    //! First value after the last negation (the first value when there is none).
    const SettingsValue* begin() const { return data + negated_count(); }
    const SettingsValue* end() const { return data + size; }
    //! No value follows the last negation.
    bool empty() const { return size == 0 || last_negated(); }
    //! The last value is a negation.
    bool last_negated() const;
    //! Number of leading values up to and including the last negation.
    size_t negated_count() const;

    const SettingsValue* data{nullptr};
    size_t size{0};
};

//! Effective value of one option. `section` names the selected network (may be empty).
SettingsValue MergeSetting(const Settings& settings, const std::string& section, const std::string& name,
                           bool skip_default_section, bool persistent_only, bool chain_selection);

//! Every value of a multi-valued option, in precedence order; arrays contribute their elements.
std::vector<SettingsValue> MergeSettingList(const Settings& settings, const std::string& section,
                                            const std::string& name, bool skip_default_section);

//! True when the option has a value in the configuration file's default section and in no other
//! applicable source.
bool OnlyInDefaultSection(const Settings& settings, const std::string& section, const std::string& name);

//! Name of the generated header member of settings-style JSON files; never reaches a map.
extern const std::string SETTINGS_WARNING_KEY;

//! Reads a settings-style JSON file into `values`. An absent file reads as an empty map. False with
//! messages in `errors` when the file cannot be opened, parsed, or holds anything but one object
//! without duplicate names. File-system errors of the existence check are raised.
bool ReadSettingsJson(const fs::path& path, std::map<std::string, SettingsValue>& values, std::vector<std::string>& errors);

//! The text WriteSettingsJson writes: the header member, then `values`, indented, and a newline.
std::string SettingsJsonText(const std::map<std::string, SettingsValue>& values);

//! Writes `values` as an indented JSON object after the header member. Messages are appended to
//! `errors`; false when the file could not be opened, written or closed.
bool WriteSettingsJson(const fs::path& path, const std::map<std::string, SettingsValue>& values, std::vector<std::string>& errors);

} // namespace common

using common::SettingsValue;

// Conversions of one setting value. Objects and arrays raise the JSON type error; a number that is
// not a plain integer raises "JSON integer out of range".
std::optional<std::string> SettingToString(const common::SettingsValue& value);
std::string SettingToStringOrDefault(const common::SettingsValue& value, const std::string& def);
std::optional<int64_t> SettingToInt(const common::SettingsValue& value);
int64_t SettingToIntOrDefault(const common::SettingsValue& value, int64_t def);
std::optional<bool> SettingToBool(const common::SettingsValue& value);
bool SettingToBoolOrDefault(const common::SettingsValue& value, bool def);
//! The value scaled by 10^decimals; a bool gives raw 1 or 0. Raises "Parse error ('...')".
std::optional<int64_t> SettingToFixedPoint(const common::SettingsValue& value, int decimals);

#endif // TARNWICK_COMMON_SETTINGS_H
