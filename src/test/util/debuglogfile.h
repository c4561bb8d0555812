// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_DEBUGLOGFILE_H
#define TARNWICK_TEST_UTIL_DEBUGLOGFILE_H

#include <logging.h>
#include <util/fs.h>

#include <gtest/gtest.h>

/** The process logger writing to a debug log file (and nowhere else) while this lives: the file is
 *  where the rate limit applies. The logger's earlier outputs come back at the end. */
class DebugLogFile
{
public:
    explicit DebugLogFile(const fs::path& file)
    {
        VLog::Logger& logger{GetLogger()};
        m_saved_path = logger.m_file_path;
        m_saved_to_file = logger.m_to_file;
        m_saved_to_console = logger.m_to_console;
        logger.DisconnectTestLogger();
        logger.m_file_path = file;
        logger.m_to_file = true;
        logger.m_to_console = false;
        EXPECT_TRUE(logger.StartLogging());
    }
    ~DebugLogFile()
    {
        VLog::Logger& logger{GetLogger()};
        logger.DisconnectTestLogger();
        logger.m_file_path = m_saved_path;
        logger.m_to_file = m_saved_to_file;
        logger.m_to_console = m_saved_to_console;
    }
    DebugLogFile(const DebugLogFile&) = delete;
    DebugLogFile& operator=(const DebugLogFile&) = delete;

private:
    fs::path m_saved_path;
    bool m_saved_to_file;
    bool m_saved_to_console;
};

#endif // TARNWICK_TEST_UTIL_DEBUGLOGFILE_H
