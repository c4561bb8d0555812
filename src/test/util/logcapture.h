#ifndef TARNWICK_TEST_UTIL_LOGCAPTURE_H
#define TARNWICK_TEST_UTIL_LOGCAPTURE_H

#include <threadsafety.h>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

/**
 * Collects the lines that the process-wide logger writes while it lives: the logger is restarted
 * without a time prefix, file or console, and every line goes to `lines`. The logger's earlier
 * output flags come back when it is destroyed.
 */
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /** Lines in the order written; read it only while no other thread logs, or use Text(). */
    std::vector<std::string> lines;

    /** All lines so far, joined; safe while other threads log. */
    std::string Text() const;

    /** Whether any line so far contains the text. */
    bool Contains(std::string_view text) const;

private:
    mutable StdMutex m_mutex;
    bool m_saved_timestamps;
    bool m_saved_to_file;
    bool m_saved_to_console;
};

#endif // TARNWICK_TEST_UTIL_LOGCAPTURE_H
