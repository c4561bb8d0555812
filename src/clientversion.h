#ifndef TARNWICK_CLIENTVERSION_H
#define TARNWICK_CLIENTVERSION_H

#include <config/tarnwick-config.h>

#include <cstdint>
#include <string>
#include <vector>

/** The product name shown in version lines and internal-bug reports. */
#define CLIENT_NAME PACKAGE_NAME

/** The client version as one number: 10000 * major + 100 * minor + build. */
inline constexpr int CLIENT_VERSION = 10000 * CLIENT_VERSION_MAJOR + 100 * CLIENT_VERSION_MINOR + CLIENT_VERSION_BUILD;

/** The full version text, e.g. "v29.6.1". */
std::string FullVersionString();
/** Same as FullVersionString(). */
std::string FormatFullVersion();

/**
 * The user agent: "/" name ":" major.minor.patch, then "(" comments joined by "; " ")" when there are
 * comments, then "/". The version number v gives major v/10000, minor (v/100)%100, patch v%100.
 * The last argument is accepted and not read.
 */
std::string FormatUserAgent(const std::string& name, int client_version, const std::vector<std::string>& comments,
                            bool base_only = false);

/** The licence text printed by -version; its translatable parts pass through the translation hook. */
std::string FormatLicenseText();

/** Default software expiry time (Unix time); 0 disables expiry. */
inline constexpr int64_t DEFAULT_SOFTWARE_EXPIRY{1857151480};

/** Sets the process-wide software expiry time (start-up option validation does this). */
void SetSoftwareExpiry(int64_t expiry);
int64_t GetSoftwareExpiry();

/** True when a software expiry time is set (> 0) and lies before t. */
bool IsSoftwareExpired(int64_t t);

#endif // TARNWICK_CLIENTVERSION_H
