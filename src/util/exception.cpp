// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <util/exception.h>

#include <logging.h>
#include <tinyformat.h>

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>
#include <vector>

namespace {
// The name the program gives itself in exception reports.
constexpr const char* REPORT_NAME{"tarnwickd"};

std::string TypeName(const std::exception& e)
{
    const char* mangled = typeid(e).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled{abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free};
    return status == 0 && demangled ? std::string{demangled.get()} : std::string{mangled};
}

/** The report's lines, without their line breaks. */
std::vector<std::string> ExceptionReportLines(const std::exception* pex, std::string_view context)
{
    const std::string where{tinyformat::format("%s in %s       ", REPORT_NAME, context)};
    if (pex) return {tinyformat::format("EXCEPTION: %s       ", TypeName(*pex)), tinyformat::format("%s       ", pex->what()), where};
    return {"UNKNOWN EXCEPTION       ", where};
}
} // namespace

std::string FormatException(const std::exception* pex, std::string_view context)
{
    std::string report;
    for (const std::string& line : ExceptionReportLines(pex, context)) report += line + "\n";
    return report;
}

void PrintExceptionContinue(const std::exception* pex, std::string_view context)
{
    // One log line per line of the report: the logger escapes a line break inside a message, so an
    // exception's text stays on its own line whatever it holds.
    LogWarning("************************");
    for (const std::string& line : ExceptionReportLines(pex, context)) LogWarning("%s", line);
    std::fprintf(stderr, "\n\n************************\n%s\n", FormatException(pex, context).c_str());
}
