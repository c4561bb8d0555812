#include <common/settings.h>

#include <tinyformat.h>
#include <util/strencodings.h>

#include <stdexcept>

namespace common {
namespace {

//! Configuration-file-like sources take the first value after the last negation, and their values
//! survive a negation of a higher source in a list merge unless it left nothing.
bool IsConfigLike(SettingSource source)
{
    return source == SettingSource::RW_CONFIG || source == SettingSource::NETWORK_SECTION ||
           source == SettingSource::DEFAULT_SECTION;
}

//! Calls fn(source, span) for every source holding an entry for the name, highest precedence first.
template <typename Fn>
void ForEachSource(const Settings& settings, const std::string& section, const std::string& name, Fn&& fn)
{
    if (auto it = settings.forced_values.find(name); it != settings.forced_values.end()) {
        fn(SettingSource::FORCED, SettingsSpan(it->second));
    }
    if (auto it = settings.command_line_values.find(name); it != settings.command_line_values.end()) {
        fn(SettingSource::COMMAND_LINE, SettingsSpan(it->second));
    }
    if (auto it = settings.rw_config.find(name); it != settings.rw_config.end()) {
        fn(SettingSource::RW_CONFIG, SettingsSpan(it->second));
    }
    if (auto it = settings.rw_settings.find(name); it != settings.rw_settings.end()) {
        fn(SettingSource::RW_SETTINGS, SettingsSpan(it->second));
    }
    if (!section.empty()) {
        if (auto sec = settings.config_values.find(section); sec != settings.config_values.end()) {
            if (auto it = sec->second.find(name); it != sec->second.end()) {
                fn(SettingSource::NETWORK_SECTION, SettingsSpan(it->second));
            }
        }
    }
    if (auto sec = settings.config_values.find(""); sec != settings.config_values.end()) {
        if (auto it = sec->second.find(name); it != sec->second.end()) {
            fn(SettingSource::DEFAULT_SECTION, SettingsSpan(it->second));
        }
    }
}

} // namespace

bool SettingsSpan::last_negated() const
{
    return size > 0 && data[size - 1].isFalse();
}

size_t SettingsSpan::negated_count() const
{
    for (size_t i = size; i > 0; --i) {
        if (data[i - 1].isFalse()) return i;
    }
    return 0;
}

SettingsValue MergeSetting(const Settings& settings, const std::string& section, const std::string& name,
                           bool skip_default_section, bool persistent_only, bool chain_selection)
{
    SettingsValue result;
    bool done = false;
    ForEachSource(settings, section, name, [&](SettingSource source, const SettingsSpan& span) {
        if (done) return;
        if (persistent_only && (source == SettingSource::FORCED || source == SettingSource::COMMAND_LINE)) return;
        // A trailing negation in the default section still applies to network-only options.
        if (skip_default_section && source == SettingSource::DEFAULT_SECTION && !span.last_negated()) return;
        // Chain flags pass over a source that ends in a negation and consult the lower ones.
        if (chain_selection && span.last_negated()) return;
        if (!span.empty()) {
            result = (IsConfigLike(source) && !chain_selection) ? *span.begin() : *(span.end() - 1);
            done = true;
        } else if (span.last_negated()) {
            result = false;
            done = true;
        }
    });
    return result;
}

std::vector<SettingsValue> MergeSettingList(const Settings& settings, const std::string& section,
                                            const std::string& name, bool skip_default_section)
{
    std::vector<SettingsValue> result;
    bool done = false;
    bool negated_and_empty = false;
    ForEachSource(settings, section, name, [&](SettingSource source, const SettingsSpan& span) {
        if (skip_default_section && source == SettingSource::DEFAULT_SECTION) return;
        const bool revive = IsConfigLike(source) && !negated_and_empty;
        if (!done || revive) {
            for (const SettingsValue* value = span.begin(); value != span.end(); ++value) {
                if (value->isArray()) {
                    const auto& elements = value->get_values();
                    result.insert(result.end(), elements.begin(), elements.end());
                } else {
                    result.push_back(*value);
                }
            }
        }
        done |= source == SettingSource::FORCED || span.negated_count() != 0;
        negated_and_empty |= span.last_negated() && result.empty();
    });
    return result;
}

bool OnlyInDefaultSection(const Settings& settings, const std::string& section, const std::string& name)
{
    bool in_default = false;
    bool elsewhere = false;
    ForEachSource(settings, section, name, [&](SettingSource source, const SettingsSpan& span) {
        if (source == SettingSource::DEFAULT_SECTION) {
            in_default = !span.empty();
        } else if (!span.empty()) {
            elsewhere = true;
        }
    });
    return in_default && !elsewhere;
}

} // namespace common

namespace {

//! Boolean reading of a text: the empty text (a bare "-foo") is true, otherwise non-zero.
bool TextToBool(const std::string& text)
{
    return text.empty() || AtoiSaturating<int>(text) != 0;
}

} // namespace

std::optional<std::string> SettingToString(const common::SettingsValue& value)
{
    if (value.isNull()) return std::nullopt;
    if (value.isFalse()) return "0";
    if (value.isTrue()) return "1";
    if (value.isNum()) return value.getValStr();
    return value.get_str();
}

std::string SettingToStringOrDefault(const common::SettingsValue& value, const std::string& def)
{
    return SettingToString(value).value_or(def);
}

std::optional<int64_t> SettingToInt(const common::SettingsValue& value)
{
    if (value.isNull()) return std::nullopt;
    if (value.isFalse()) return 0;
    if (value.isTrue()) return 1;
    if (value.isNum()) return value.getInt<int64_t>();
    return ParseIntegerTrimmed(value.get_str());
}

int64_t SettingToIntOrDefault(const common::SettingsValue& value, int64_t def)
{
    return SettingToInt(value).value_or(def);
}

std::optional<bool> SettingToBool(const common::SettingsValue& value)
{
    if (value.isNull()) return std::nullopt;
    if (value.isBool()) return value.get_bool();
    if (value.isNum()) return TextToBool(value.getValStr());
    return TextToBool(value.get_str());
}

bool SettingToBoolOrDefault(const common::SettingsValue& value, bool def)
{
    return SettingToBool(value).value_or(def);
}

std::optional<int64_t> SettingToFixedPoint(const common::SettingsValue& value, int decimals)
{
    if (value.isNull()) return std::nullopt;
    if (value.isFalse()) return 0;
    if (value.isTrue()) return 1;
    const std::string text = value.isNum() ? value.getValStr() : value.get_str();
    int64_t out;
    if (!ParseDecimalFixedPoint(text, decimals, &out)) {
        throw std::runtime_error(strprintf("Parse error ('%s')", text));
    }
    return out;
}
