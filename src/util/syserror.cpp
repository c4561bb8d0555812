#include <util/syserror.h>

#include <tinyformat.h>

#include <cstring>
#include <string_view>

std::string SystemErrorText(int err)
{
    char buf[256];
    buf[0] = '\0';
    // The GNU strerror_r: thread-safe, returns a pointer to the message (maybe not into buf).
    const char* text = strerror_r(err, buf, sizeof(buf));
    if (text == nullptr || *text == '\0' || std::string_view{text}.starts_with("Unknown error")) {
        return strprintf("Unknown error (%d)", err);
    }
    return strprintf("%s (%d)", text, err);
}

std::string SocketErrorString(int err)
{
    return SystemErrorText(err);
}

std::string FilesystemErrorMessage(const std::filesystem::filesystem_error& e)
{
    try {
        return e.code().message();
    } catch (...) {
        return e.what();
    }
}
