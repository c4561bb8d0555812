// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_FORCED_SETTINGS_H
#define TARNWICK_TEST_UTIL_FORCED_SETTINGS_H

#include <common/args.h>
#include <common/settings.h>
#include <univalue/univalue.h>

#include <string>
#include <vector>

/**
 * Settings forced on the process-wide argument manager for the length of one test: each name given
 * to Force is taken back by Clear, or when the object goes.
 */
class ForcedSettings
{
public:
    ForcedSettings() = default;
    ForcedSettings(const ForcedSettings&) = delete;
    ForcedSettings& operator=(const ForcedSettings&) = delete;
    ~ForcedSettings() { Clear(); }

    /** Forces "-name" to the value. */
    void Force(const std::string& name, const common::SettingsValue& value)
    {
        g_args_manager.ForceSetting(name, value);
        m_names.push_back(name);
    }
    /** Forces "-name" to a list of values, as if given that many times. */
    void ForceList(const std::string& name, const std::vector<std::string>& values)
    {
        common::SettingsValue list{UniValue::VARR};
        for (const std::string& v : values) list.push_back(v);
        Force(name, list);
    }
    void Clear()
    {
        if (m_names.empty()) return;
        g_args_manager.LockSettings([this](common::Settings& s) {
            for (const std::string& name : m_names) s.forced_values.erase(name.substr(1));
        });
        m_names.clear();
    }

private:
    std::vector<std::string> m_names;
};

#endif // TARNWICK_TEST_UTIL_FORCED_SETTINGS_H
