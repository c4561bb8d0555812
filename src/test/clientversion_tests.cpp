/*
 * Pins the version strings, the user agent layout, the licence text and the expiry rule. Licence
 * text and expiry depend on process-wide settings, a translation hook and an expiry time, so the
 * tests that change them put them back before they end.
 */
#include <clientversion.h>
#include <util/strencodings.h>
#include <util/translation.h>

#include <config/tarnwick-config.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

TEST(ClientVersion, FullVersionString)
{
    const std::string want = "v" + std::to_string(CLIENT_VERSION_MAJOR) + "." + std::to_string(CLIENT_VERSION_MINOR) + "." +
                             std::to_string(CLIENT_VERSION_BUILD);
    EXPECT_EQ(FullVersionString(), want);
    EXPECT_EQ(FormatFullVersion(), want);
    // Minor and build take two decimal digits each: 29.6.1 is 29 * 10000 + 6 * 100 + 1 = 290601.
    EXPECT_EQ(CLIENT_VERSION, CLIENT_VERSION_MAJOR * 10000 + CLIENT_VERSION_MINOR * 100 + CLIENT_VERSION_BUILD);
    EXPECT_EQ(std::string{CLIENT_NAME}, "Tarnwick");
}

TEST(ClientVersion, FormatUserAgent)
{
    // The version column is unpacked the same way: 10203 gives 1, then 02, then 03, so leading
    // zeros vanish and "1.2.3" is printed.
    const struct {
        std::string name;
        int version;
        std::vector<std::string> comments;
        std::string want;
    } cases[] = {
        {"Tovin", 290601, {}, "/Tovin:29.6.1/"},
        {"Tovin", 290601, {"a"}, "/Tovin:29.6.1(a)/"},
        {"Tovin", 290601, {"a", "b c"}, "/Tovin:29.6.1(a; b c)/"},
        {"X", 10203, {}, "/X:1.2.3/"},
        {"X", 0, {}, "/X:0.0.0/"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(FormatUserAgent(tc.name, tc.version, tc.comments), tc.want);
        EXPECT_EQ(FormatUserAgent(tc.name, tc.version, tc.comments, true), tc.want);
    }
}

TEST(ClientVersion, LicenseTextIsTranslated)
{
    const std::string plain = FormatLicenseText();
    EXPECT_NE(plain.find("Copyright (C) 2026 The Tarnwick developers\n"), std::string::npos);
    EXPECT_EQ(plain.back(), '\n');
    // The hook brackets each literal, so the checks below can see that the newline is added
    // outside the translated piece.
    SetTranslationHook([](const char* lit) { return "[" + std::string{lit} + "]"; });
    const std::string translated = FormatLicenseText();
    SetTranslationHook(nullptr);
    EXPECT_NE(translated.find("[Copyright (C) 2026 The Tarnwick developers]\n"), std::string::npos) << translated;
    EXPECT_NE(translated.find("[This is experimental software."), std::string::npos) << translated;
    EXPECT_EQ(FormatLicenseText(), plain);
}

TEST(ClientVersion, SoftwareExpiry)
{
    EXPECT_EQ(GetSoftwareExpiry(), DEFAULT_SOFTWARE_EXPIRY);
    // The expiry second itself still counts as valid; only a strictly later time is expired.
    EXPECT_FALSE(IsSoftwareExpired(DEFAULT_SOFTWARE_EXPIRY));
    EXPECT_TRUE(IsSoftwareExpired(DEFAULT_SOFTWARE_EXPIRY + 1));
    // Zero switches expiry off, so even the largest time passes.
    SetSoftwareExpiry(0);
    EXPECT_FALSE(IsSoftwareExpired(std::numeric_limits<int64_t>::max()));
    SetSoftwareExpiry(100);
    EXPECT_FALSE(IsSoftwareExpired(100));
    EXPECT_TRUE(IsSoftwareExpired(101));
    SetSoftwareExpiry(DEFAULT_SOFTWARE_EXPIRY);
}
