#ifndef TARNWICK_INIT_COMMON_H
#define TARNWICK_INIT_COMMON_H

#include <util/result.h>

class ArgsManager;

namespace init {

//! Registers the logging options; once per process.
void RegisterLoggingOptions(ArgsManager& args);
//! Sets the logger's destinations and line-format switches from the options.
void ApplyLoggingOptions(const ArgsManager& args);
//! Logs the version line.
void LogPackageVersion();
//! Enables the -debug categories, then disables the -debugexclude ones.
util::Result<void> ApplyLogCategoryOptions(const ArgsManager& args);
//! Applies the global and per-category -loglevel values.
util::Result<void> ApplyLogLevelOptions(const ArgsManager& args);
//! Shrinks and opens the debug log and writes the start-up lines. False, after reporting the
//! error, only when the debug log file cannot be opened.
bool StartLogging(const ArgsManager& args);

} // namespace init

#endif // TARNWICK_INIT_COMMON_H
