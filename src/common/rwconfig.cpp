#include <common/args.h>

#include <tinyformat.h>
#include <util/fs.h>
#include <util/fs_helpers.h>

#include <fstream>
#include <ios>
#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

constexpr const char* WHITESPACE{" \t\r\n"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

void CheckConfigNameValue(const std::string& text)
{
    if (text.empty()) return;
    if (text.find_first_of("\r\n") != std::string::npos) {
        throw std::invalid_argument("New-line in config name/value");
    }
    if (IsSpace(text.front()) || IsSpace(text.back())) {
        throw std::invalid_argument("Config name/value has leading/trailing whitespace");
    }
}

bool ReadLineWithEnd(std::istream& in, std::string& line)
{
    line.clear();
    char c;
    while (in.get(c)) {
        line += c;
        if (c == '\n') break;
    }
    return !line.empty();
}

void WriteMissingRWConfigKeys(std::ostream& out, const std::map<std::string, std::string>& settings_to_change,
                              std::set<std::string>& written)
{
    for (const auto& [name, value] : settings_to_change) {
        if (!written.insert(name).second) continue;
        CheckConfigNameValue(name);
        CheckConfigNameValue(value);
        out << name << '=' << value << '\n';
    }
}

void ModifyRWConfigStream(std::istream& in, std::ostream& out, const std::map<std::string, std::string>& settings_to_change)
{
    // The new text is built here and handed to `out` only when complete, so the fallback below
    // never leaves pieces of a first attempt behind.
    std::ostringstream buf;
    std::set<std::string> written;
    bool inside_section{false};
    bool ended_with_lf{true};
    int line_count{0};
    std::string line;

    while (ReadLineWithEnd(in, line)) {
        ++line_count;
        ended_with_lf = line.back() == '\n';

        const size_t hash = line.find('#');
        const size_t content_limit = hash == std::string::npos ? line.size() : hash;
        const size_t start = line.find_first_not_of(WHITESPACE);
        if (start == std::string::npos || start >= content_limit) {
            buf << line; // blank or comment-only
            continue;
        }
        const size_t last = line.find_last_not_of(WHITESPACE, content_limit - 1);
        const std::string leading = line.substr(0, start);
        const std::string content = line.substr(start, last + 1 - start);
        const std::string rest = line.substr(last + 1);

        if (content.front() == '[' && content.back() == ']') {
            // Changes always land above the first section.
            WriteMissingRWConfigKeys(buf, settings_to_change, written);
            buf << line;
            inside_section = true;
            continue;
        }

        const size_t eq = content.find('=');
        if (eq == std::string::npos) {
            // Not a line this format knows: keep the whole old text, commented out under a section
            // that nothing reads, and put the changes above it.
            in.clear();
            in.seekg(0);
            if (in.fail()) throw std::ios_base::failure("Failed to rewind (to comment out existing file)");
            buf.str({});
            written.clear();
            WriteMissingRWConfigKeys(buf, settings_to_change, written);
            buf << "[INVALID]\n";
            buf << "# Error parsing line " << line_count << ": " << content << '\n';
            while (ReadLineWithEnd(in, line)) buf << '#' << line;
            if (in.bad()) throw std::ios_base::failure("Failed to read the old configuration text");
            out << buf.str();
            return;
        }

        std::string key;
        if (!inside_section) {
            if (eq == 0) {
                key = content;
            } else {
                const size_t key_end = content.find_last_not_of(WHITESPACE, eq - 1);
                key = key_end == std::string::npos ? std::string{} : content.substr(0, key_end + 1);
            }
        }

        const auto change = settings_to_change.find(key);
        if (!key.empty() && change != settings_to_change.end() && !written.count(key)) {
            written.insert(key);
            CheckConfigNameValue(change->second);
            if (hash == std::string::npos) {
                const size_t value_start = content.find_first_not_of(" \t", eq + 1);
                const std::string kept = content.substr(0, value_start == std::string::npos ? content.size() : value_start);
                buf << leading << kept << change->second << rest;
            } else {
                // Keep the old line and its comment for the reader, commented out below the new one.
                buf << key << '=' << change->second << '\n';
                buf << '#' << line;
            }
            continue;
        }
        buf << line;
    }
    if (in.bad()) throw std::ios_base::failure("Failed to read the old configuration text");

    if (written.size() < settings_to_change.size()) {
        if (!ended_with_lf) buf << '\n';
        WriteMissingRWConfigKeys(buf, settings_to_change, written);
    }
    out << buf.str();
}

void ArgsManager::ModifyRWConfigFile(const std::map<std::string, std::string>& settings_to_change, bool also_settings_json)
{
    LOCK(m_args_mutex);
    const fs::path path = GetRWConfigFilePath();
    if (path.empty()) {
        // -noconfrw: there is no file to change, and nothing outside the data directory is touched.
        throw std::ios_base::failure("Cannot change settings: the read-write configuration file is disabled (-noconfrw)");
    }
    fs::path tmp = path;
    tmp += ".new";

    try {
        fs::remove(tmp);
        std::string text;
        if (fs::exists(path)) {
            std::ifstream in{path, std::ios::in | std::ios::binary};
            if (!in.is_open()) throw std::ios_base::failure(strprintf("Failed to open %s for reading", fs::PathToString(path)));
            std::ostringstream out;
            ModifyRWConfigStream(in, out, settings_to_change);
            if (in.bad()) throw std::ios_base::failure(strprintf("Failed to read %s", fs::PathToString(path)));
            text = out.str();
        } else {
            std::istringstream in;
            std::ostringstream out;
            ModifyRWConfigStream(in, out, settings_to_change);
            text = out.str();
        }
        std::ofstream file{tmp, std::ios::out | std::ios::trunc | std::ios::binary};
        if (!file.is_open()) throw std::ios_base::failure(strprintf("Failed to create %s", fs::PathToString(tmp)));
        file << text;
        file.flush();
        file.close();
        // The old file is replaced only by a complete copy.
        if (file.fail()) throw std::ios_base::failure(strprintf("Failed to write %s", fs::PathToString(tmp)));
    } catch (...) {
        std::error_code ec;
        fs::remove(tmp, ec);
        throw;
    }

    if (!ReplaceFile(tmp, path)) {
        std::error_code ec;
        fs::remove(tmp, ec);
        throw std::ios_base::failure(strprintf("Failed to replace %s", fs::PathToString(tmp)));
    }

    for (const auto& [name, value] : settings_to_change) {
        m_settings.rw_config[name] = {common::SettingsValue{value}};
    }
    if (also_settings_json && !IsNegated("-settings")) {
        for (const auto& [name, value] : settings_to_change) {
            m_settings.rw_settings[name] = common::SettingsValue{value};
        }
        SaveSettingsFile(/*errors=*/nullptr, /*backup=*/false);
    }
    if (settings_to_change.count("prune")) m_rwconf_has_prune = true;
}

void ArgsManager::ModifyRWConfigValue(const std::string& name, const std::string& value, bool also_settings_json)
{
    ModifyRWConfigFile({{name, value}}, also_settings_json);
}

void ArgsManager::ResetRWConfigFile()
{
    LOCK(m_args_mutex);
    const fs::path path = GetRWConfigFilePath();
    if (path.empty()) return; // -noconfrw: nothing to move aside
    if (!fs::exists(path)) return;
    fs::path aside = path;
    aside += ".reset";
    if (!ReplaceFile(path, aside)) {
        std::error_code ec;
        if (!fs::remove(path, ec)) {
            throw std::ios_base::failure(strprintf("Failed to remove %s", fs::PathToString(path)));
        }
    }
}
