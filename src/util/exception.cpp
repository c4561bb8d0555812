// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <util/exception.h>

#include <logging.h>
#include <tinyformat.h>

#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <typeinfo>
#include <vector>

namespace {
// The name the program gives itself in exception reports.
constexpr const char* REPORT_NAME{"tarnwickd"};

std::string Demangled(const char* mangled)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled{abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free};
    return status == 0 && demangled ? std::string{demangled.get()} : std::string{mangled};
}

std::string TypeName(const std::exception& e) { return Demangled(typeid(e).name()); }

[[noreturn]] void ReportUncaughtException() noexcept
{
    try {
        if (const std::exception_ptr current{std::current_exception()}) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                VLog::WriteStderrLines({"terminate called after throwing an instance of '" + TypeName(e) + "'",
                                        std::string{"  what():  "} + e.what()});
            } catch (...) {
                const std::type_info* type{abi::__cxa_current_exception_type()};
                VLog::WriteStderrLines({"terminate called after throwing an instance of '" +
                                        (type ? Demangled(type->name()) : std::string{"?"}) + "'"});
            }
        } else {
            VLog::WriteStderrLines({"terminate called without an active exception"});
        }
    } catch (...) {
        // Nothing more can be said: end as planned.
    }
    std::abort();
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
    std::vector<std::string> lines{ExceptionReportLines(pex, context)};
    LogWarning("************************");
    for (const std::string& line : lines) LogWarning("%s", line);
    // Standard error is escaped alike: under a service manager it is a log as well.
    lines.insert(lines.begin(), {"", "", "************************"});
    lines.emplace_back();
    VLog::WriteStderrLines(lines);
}

void SetTerminateReport()
{
    std::set_terminate(ReportUncaughtException);
}
