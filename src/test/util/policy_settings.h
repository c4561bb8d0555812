// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_POLICY_SETTINGS_H
#define TARNWICK_TEST_UTIL_POLICY_SETTINGS_H

#include <utility>

/** Sets a process-wide setting for the lifetime of the object and restores its old value after. */
template <typename T>
class ScopedSetting
{
public:
    ScopedSetting(T& setting, T value) : m_setting{setting}, m_saved{setting} { m_setting = std::move(value); }
    ~ScopedSetting() { m_setting = std::move(m_saved); }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    T& m_setting;
    T m_saved;
};

#endif // TARNWICK_TEST_UTIL_POLICY_SETTINGS_H
