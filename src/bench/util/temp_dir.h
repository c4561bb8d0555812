// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_BENCH_UTIL_TEMP_DIR_H
#define TARNWICK_BENCH_UTIL_TEMP_DIR_H

#include <util/fs.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

/** A fresh directory under the system's temporary directory ("tw_bench_<tag>_…"), removed with the
 *  object. */
struct BenchTempDir {
    fs::path path;
    explicit BenchTempDir(std::string_view tag)
    {
        std::string pattern = fs::PathToString(fs::temp_directory_path() / ("tw_bench_" + std::string{tag} + "_XXXXXX"));
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = fs::PathFromString(pattern);
    }
    ~BenchTempDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    BenchTempDir(const BenchTempDir&) = delete;
    BenchTempDir& operator=(const BenchTempDir&) = delete;
};

#endif // TARNWICK_BENCH_UTIL_TEMP_DIR_H
