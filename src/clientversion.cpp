/*
 * Formats the version, user-agent and licence texts and keeps the process-wide software expiry
 * time. The version text is built once, on first use, and returned as a copy. The expiry is one
 * atomic shared by its setter, getter and check, so they can run on different threads without a
 * lock.
 */
#include <clientversion.h>

#include <tinyformat.h>
#include <util/translation.h>

#include <atomic>

namespace {
// A function-local static, so callers running during static initialisation get it fully built.
const std::string& FullVersionText()
{
    static const std::string text{strprintf("v%d.%d.%d", CLIENT_VERSION_MAJOR, CLIENT_VERSION_MINOR, CLIENT_VERSION_BUILD)};
    return text;
}
std::atomic<int64_t> g_software_expiry{DEFAULT_SOFTWARE_EXPIRY};
} // namespace

std::string FullVersionString() { return FullVersionText(); }

std::string FormatFullVersion() { return FullVersionText(); }

std::string FormatUserAgent(const std::string& name, int client_version, const std::vector<std::string>& comments,
                            bool /*base_only*/)
{
    // For example 290601 gives 29, then 2906 % 100 = 6, then 601 % 100 = 1, hence "29.6.1".
    std::string ua = strprintf("/%s:%d.%d.%d", name, client_version / 10000, (client_version / 100) % 100, client_version % 100);
    if (!comments.empty()) {
        ua += '(';
        for (size_t i = 0; i < comments.size(); ++i) {
            if (i) ua += "; ";
            ua += comments[i];
        }
        ua += ')';
    }
    ua += '/';
    return ua;
}

std::string FormatLicenseText()
{
    const std::string copyright = strprintf(_("Copyright (C) %i The %s developers").translated, 2026, CLIENT_NAME);
    return copyright + "\n\n" +
           strprintf(_("Please contribute if you find %s useful.").translated, CLIENT_NAME) + "\n\n" +
           _("This is experimental software. It is provided as is, without warranty of any kind.").translated + "\n";
}

void SetSoftwareExpiry(int64_t expiry) { g_software_expiry.store(expiry); }

int64_t GetSoftwareExpiry() { return g_software_expiry.load(); }

bool IsSoftwareExpired(int64_t t)
{
    // A single load, so both comparisons see the same value if another thread stores in between.
    // At t equal to the expiry the result is still false.
    const int64_t expiry = g_software_expiry.load();
    return expiry > 0 && expiry < t;
}
