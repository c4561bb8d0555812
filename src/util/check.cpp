/*
 * Turns a failed check into an exception or a process abort. FormatInternalBugMessage builds the
 * text that NonFatalCheckError carries, while AssertionFail prints its own shorter line and
 * aborts, unless the global flag makes it throw that exception instead.
 */
#include <util/check.h>

#include <clientversion.h>
#include <tinyformat.h>

#include <config/tarnwick-config.h>

#include <cstdio>
#include <cstdlib>

std::atomic<bool> g_detail_test_only_CheckFailuresAreExceptionsNotAborts{false};

namespace {
/** The source file as a path inside the source tree ("./util/check.cpp"), so reports do not show build paths. */
std::string_view ShortSourcePath(std::string_view file, std::string& buf)
{
    // The last match counts, so /src/a/src/util/x.cpp becomes ./util/x.cpp.
    const size_t at = file.rfind("/src/");
    if (at == std::string_view::npos) return file;
    buf = "./";
    buf.append(file.substr(at + 5));
    return buf;
}
} // namespace

std::string FormatInternalBugMessage(std::string_view msg, std::string_view file, int line, std::string_view func)
{
    // Declared here because the shortened path may be a view into it and must stay valid during
    // formatting.
    std::string buf;
    return strprintf("Internal bug detected: %s\n%s:%d (%s)\n%s %s\nPlease report this issue here: %s\n",
                     msg, ShortSourcePath(file, buf), line, func, CLIENT_NAME, FullVersionString(), PACKAGE_BUGREPORT);
}

NonFatalCheckError::NonFatalCheckError(std::string_view msg, std::string_view file, int line, std::string_view func)
    : std::runtime_error{FormatInternalBugMessage(msg, file, line, func)}
{
}

void AssertionFail(std::string_view file, int line, std::string_view func, std::string_view assertion)
{
    if (g_detail_test_only_CheckFailuresAreExceptionsNotAborts.load()) {
        throw NonFatalCheckError{assertion, file, line, func};
    }
    const std::string text = strprintf("%s:%s %s: Assertion `%s' failed.\n", file, line, func, assertion);
    std::fwrite(text.data(), 1, text.size(), stderr);
    // abort() need not flush streams, so the text is pushed out first.
    std::fflush(stderr);
    std::abort();
}
