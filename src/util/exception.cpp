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
} // namespace

std::string FormatException(const std::exception* pex, std::string_view context)
{
    if (pex) {
        return tinyformat::format("EXCEPTION: %s       \n%s       \n%s in %s       \n", TypeName(*pex), pex->what(),
                                  REPORT_NAME, context);
    }
    return tinyformat::format("UNKNOWN EXCEPTION       \n%s in %s       \n", REPORT_NAME, context);
}

void PrintExceptionContinue(const std::exception* pex, std::string_view context)
{
    const std::string report = FormatException(pex, context);
    LogWarning("\n\n************************\n%s\n", report);
    std::fprintf(stderr, "\n\n************************\n%s\n", report.c_str());
}
