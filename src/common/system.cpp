#include <common/system.h>

#include <logging.h>
#include <tinyformat.h>
#include <util/syserror.h>
#include <util/translation.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <locale>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

namespace {
/** Spawn attributes and file actions for a shell that starts as from a terminal; released with it. */
class ShellSpawnSetup
{
public:
    ShellSpawnSetup()
    {
        m_error = posix_spawnattr_init(&m_attr);
        if (m_error != 0) return;
        m_have_attr = true;
        // Unlike system(), nothing changes in this process: the child alone gets default dispositions
        // (the node's SIGPIPE ignore included, which a command's pipelines must not inherit) and an
        // empty mask, whatever thread starts it.
        sigset_t all;
        sigfillset(&all);
        sigset_t none;
        sigemptyset(&none);
        m_error = posix_spawnattr_setsigdefault(&m_attr, &all);
        if (m_error == 0) m_error = posix_spawnattr_setsigmask(&m_attr, &none);
        if (m_error == 0) m_error = posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        if (m_error != 0) return;
        m_error = posix_spawn_file_actions_init(&m_actions);
        if (m_error != 0) return;
        m_have_actions = true;
        // Sockets, the lock file and the databases stay the node's, whether or not they were opened
        // close-on-exec.
        m_error = posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1);
    }
    ~ShellSpawnSetup()
    {
        if (m_have_actions) posix_spawn_file_actions_destroy(&m_actions);
        if (m_have_attr) posix_spawnattr_destroy(&m_attr);
    }
    ShellSpawnSetup(const ShellSpawnSetup&) = delete;
    ShellSpawnSetup& operator=(const ShellSpawnSetup&) = delete;

    //! 0, or the error number of the step that failed.
    int m_error{0};
    posix_spawnattr_t m_attr{};
    posix_spawn_file_actions_t m_actions{};

private:
    bool m_have_attr{false};
    bool m_have_actions{false};
};
} // namespace

util::Result<int> RunShellCommand(const std::string& command)
{
    ShellSpawnSetup setup;
    if (setup.m_error != 0) return util::Error{Untranslated(SystemErrorText(setup.m_error))};
    // "--": a command that begins with a dash is still the command, not a shell option.
    char arg0[]{"sh"};
    char arg1[]{"-c"};
    char arg2[]{"--"};
    std::string text{command};
    char* argv[]{arg0, arg1, arg2, text.data(), nullptr};
    pid_t pid{-1};
    // posix_spawn reports a failed exec too (the shell missing, a command over the system's argument
    // size), so every "no shell" case ends here.
    const int spawn_error{posix_spawn(&pid, "/bin/sh", &setup.m_actions, &setup.m_attr, argv, environ)};
    if (spawn_error != 0) return util::Error{Untranslated(SystemErrorText(spawn_error))};
    int status{0};
    // The node's handlers are installed without SA_RESTART: a signal taken by this thread interrupts
    // the wait, which goes on until the shell is reaped. Any other failure means there is no child
    // left to wait for; the status is then -1, as system() gives.
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) return -1;
    }
    return status;
}

void runCommand(const std::string& command, std::string_view option)
{
    if (command.empty()) return;
    const util::Result<int> status{RunShellCommand(command)};
    if (!status) {
        LogWarning("Dropped %s command (cannot start the shell: %s): %s", option, util::ErrorString(status).original, command);
    } else if (*status != 0) {
        // The status as system() would have returned it: raw, not decoded into an exit code.
        LogWarning("runCommand error: system(%s) returned %d", command, *status);
    }
}

std::thread StartCommandThread(std::string command, std::string_view option)
{
    try {
        return std::thread{[command, option = std::string{option}] { runCommand(command, option); }};
    } catch (const std::system_error& e) {
        // Whatever led to the command (a block, a wallet record, an alert) has happened already.
        LogWarning("Dropped %s command (cannot start a thread: %s): %s", option, SystemErrorText(e.code().value()), command);
        return {};
    }
}

void StartDetachedCommand(std::string command, std::string_view option)
{
    std::thread thread{StartCommandThread(std::move(command), option)};
    if (thread.joinable()) thread.detach();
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
