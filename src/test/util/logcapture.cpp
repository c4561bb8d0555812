/*
 * Swaps the process-wide logger's outputs for a callback that appends to memory, with one mutex
 * shared by that callback and the readers.
 */
#include <test/util/logcapture.h>

#include <logging.h>

LogCapture::LogCapture()
{
    VLog::Logger& logger = GetLogger();
    // Saved before the assignments below overwrite them, for the destructor to restore.
    m_saved_timestamps = logger.m_timestamps;
    m_saved_to_file = logger.m_to_file;
    m_saved_to_console = logger.m_to_console;
    logger.DisconnectTestLogger();
    logger.m_timestamps = false;
    logger.m_to_file = false;
    logger.m_to_console = false;
    logger.PushBackCallback([this](const std::string& line) {
        std::lock_guard<std::mutex> lock{m_mutex};
        lines.push_back(line);
    });
    logger.StartLogging();
}

LogCapture::~LogCapture()
{
    VLog::Logger& logger = GetLogger();
    // The callback captured this, so it is disconnected before the members it uses are destroyed.
    logger.DisconnectTestLogger();
    logger.m_timestamps = m_saved_timestamps;
    logger.m_to_file = m_saved_to_file;
    logger.m_to_console = m_saved_to_console;
}

std::string LogCapture::Text() const
{
    std::lock_guard<std::mutex> lock{m_mutex};
    std::string text;
    for (const std::string& line : lines) text += line;
    return text;
}

bool LogCapture::Contains(std::string_view text) const
{
    // Takes no lock here, since Text() locks the non-recursive mutex itself. The search runs over
    // the joined text, so a match may span lines: "ab" then "cd" contains "bc".
    return Text().find(text) != std::string::npos;
}
