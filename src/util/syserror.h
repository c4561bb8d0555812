#ifndef TARNWICK_UTIL_SYSERROR_H
#define TARNWICK_UTIL_SYSERROR_H

#include <filesystem>
#include <string>

/** "<system message> (<number>)", or "Unknown error (<number>)" when the system has no message for it. */
std::string SystemErrorText(int err);

/** The text of a socket error number; the same form as SystemErrorText. */
std::string SocketErrorString(int err);

/** The operating system's message for the error code of a filesystem error. Never fails. */
std::string FilesystemErrorMessage(const std::filesystem::filesystem_error& e);

#endif // TARNWICK_UTIL_SYSERROR_H
