// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_CONFIG_PATH_H
#define TARNWICK_TEST_UTIL_CONFIG_PATH_H

#include <common/args.h>
#include <util/fs.h>

/** Records a configuration file path in the global settings, as reading the configuration files
 *  does once per process before a client's first call, and returns the recorded path. The path can
 *  be recorded only once, so every test of a process shares this one. */
inline const fs::path& RecordTestConfigFilePath()
{
    static const fs::path path{[] {
        fs::path p{fs::temp_directory_path() / "tw_test_conf" / "tarnwick.conf"};
        g_args_manager.SetConfigFilePath(p);
        return p;
    }()};
    return path;
}

#endif // TARNWICK_TEST_UTIL_CONFIG_PATH_H
