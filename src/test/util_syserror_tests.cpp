/*
 * Checks that error numbers and filesystem exceptions become the C library's message text, and
 * that percent-decoding replaces only complete two-digit hex escapes.
 */
#include <util/syserror.h>
#include <util/url.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

TEST(UtilSyserror, SystemErrorText)
{
    EXPECT_EQ(SystemErrorText(ENOENT), std::string{std::strerror(ENOENT)} + " (" + std::to_string(ENOENT) + ")");
    EXPECT_EQ(SystemErrorText(EACCES), std::string{std::strerror(EACCES)} + " (" + std::to_string(EACCES) + ")");
    EXPECT_EQ(SystemErrorText(123456), "Unknown error (123456)");
    EXPECT_EQ(SystemErrorText(-3), "Unknown error (-3)");
    EXPECT_EQ(SocketErrorString(ECONNREFUSED), SystemErrorText(ECONNREFUSED));
}

TEST(UtilSyserror, FilesystemErrorMessage)
{
    try {
        (void)std::filesystem::file_size("/nonexistent-dir-for-test/x");
        ADD_FAILURE() << "no error";
    } catch (const std::filesystem::filesystem_error& e) {
        // The message is the bare strerror text, without the path or the number SystemErrorText
        // appends.
        EXPECT_EQ(FilesystemErrorMessage(e), std::strerror(ENOENT));
    }
}

TEST(UtilUrl, UrlDecode)
{
    // A malformed escape stays as literal text and decoding resumes at the next character: in
    // "%%41" the first % is kept and %41 becomes A.
    const struct {
        std::string_view text, want;
    } cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"a%20b", "a b"},
        {"%2f%2F", "//"},
        {"a+b", "a+b"},
        {"%", "%"},
        {"%4", "%4"},
        {"%zz", "%zz"},
        {"%4g", "%4g"},
        {"100%", "100%"},
        {"%%41", "%A"},
        {"%41%", "A%"},
        {"%C3%A9", "\xc3\xa9"},
    };
    for (const auto& tc : cases) EXPECT_EQ(UrlDecode(tc.text), tc.want) << "\"" << tc.text << "\"";
    // The explicit length keeps the leading NUL in the expected string.
    EXPECT_EQ(UrlDecode("%00x"), std::string("\0x", 2));
}
