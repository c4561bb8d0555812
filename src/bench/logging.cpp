// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <logging.h>
#include <util/fs.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {
// Points the process-wide logger at a file in a fresh temporary directory for one benchmark.
class LogToTempFile
{
public:
    LogToTempFile()
    {
        std::string pattern = fs::PathToString(fs::temp_directory_path() / "tw_bench_log_XXXXXX");
        // mkdtemp replaces the X's inside pattern itself, so the directory name is read back from
        // it only afterwards.
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        m_dir = fs::PathFromString(pattern);
        auto& logger = GetLogger();
        logger.m_to_file = true;
        logger.m_to_console = false;
        // The path has to be set before StartLogging, which opens the file.
        logger.m_file_path = m_dir / "debug.log";
        if (!logger.StartLogging()) std::abort();
    }
    ~LogToTempFile()
    {
        auto& logger = GetLogger();
        logger.DisconnectTestLogger();
        logger.m_to_file = false;
        logger.m_file_path.clear();
        // The directory goes last, once the logger has been disconnected and its path no longer
        // points into it.
        fs::remove_all(m_dir);
    }

private:
    fs::path m_dir;
};

void LogLineToFile(benchmark::State& state)
{
    LogToTempFile target;
    int64_t n = 0;
    for (auto _ : state) {
        LogInfoNoRateLimit("UpdateTip: new best height=%d tx=%d progress=%.6f\n", n, n * 3, 0.5);
        ++n;
    }
}

void LogDisabledDebugLine(benchmark::State& state)
{
    LogToTempFile target;
    // With all categories off, the loop below times only the path of a debug line that is not
    // written.
    GetLogger().DisableCategory(VLog::ALL);
    int64_t n = 0;
    for (auto _ : state) {
        LogDebug(VLog::NET, "received: %s (%u bytes) peer=%d\n", "inv", n, n);
        ++n;
    }
}
} // namespace

BENCHMARK(LogLineToFile);
BENCHMARK(LogDisabledDebugLine);
