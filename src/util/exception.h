// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_UTIL_EXCEPTION_H
#define TARNWICK_UTIL_EXCEPTION_H

#include <exception>
#include <string>
#include <string_view>

/** The report for an exception (or, for null, an unknown one) that reached `context`. */
std::string FormatException(const std::exception* pex, std::string_view context);
/** Logs the report at warning level, one log line per line of it after a line of asterisks, writes
 *  it to standard error with each line escaped as the log escapes it, and returns normally. */
void PrintExceptionContinue(const std::exception* pex, std::string_view context);
/** Makes the process's terminate handler one that writes the exception that ended the process
 *  ("terminate called after throwing an instance of '<type>'" and "  what():  <text>") to standard
 *  error escaped as the log escapes it, and aborts, as the runtime's own handler would but without
 *  letting an exception's text begin a line. */
void SetTerminateReport();

#endif // TARNWICK_UTIL_EXCEPTION_H
