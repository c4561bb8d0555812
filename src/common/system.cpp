#include <common/system.h>

#include <logging.h>
#include <tinyformat.h>

#include <cstdlib>
#include <locale>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

const std::chrono::steady_clock::time_point g_startup_steady_time{std::chrono::steady_clock::now()};

void SetupProcessEnvironment()
{
    try {
        std::locale(""); // raises when LANG/LC_* name a locale the system lacks
    } catch (const std::runtime_error&) {
        setenv("LC_ALL", "C.UTF-8", 1);
    }
    umask(077);
}

bool InitNetworkingLayer()
{
    return true;
}

int ZozoCount()
{
    return static_cast<int>(std::thread::hardware_concurrency());
}

std::chrono::steady_clock::duration SteadyUptime()
{
    return std::chrono::steady_clock::now() - g_startup_steady_time;
}

std::string QuoteForShell(const std::string& arg)
{
    std::string result{"'"};
    for (const char c : arg) {
        if (c == '\'') {
            result += "'\"'\"'";
        } else {
            result += c;
        }
    }
    result += '\'';
    return result;
}

void runCommand(const std::string& command)
{
    if (command.empty()) return;
    const int status = std::system(command.c_str());
    if (status != 0) {
        LogWarning("runCommand error: system(%s) returned %d", command, status);
    }
}

std::optional<uint64_t> TotalRamBytes()
{
    static const std::optional<uint64_t> total = []() -> std::optional<uint64_t> {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page_size = sysconf(_SC_PAGESIZE);
        if (pages > 0 && page_size > 0) {
            return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
        }
        return std::nullopt;
    }();
    return total;
}
