// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_TEMPDIR_H
#define TARNWICK_TEST_UTIL_TEMPDIR_H

#include <util/fs.h>

#include <string>

/** A fresh, empty directory under the system's temporary directory, removed with its contents
 *  when this object goes away. */
class TempDir
{
public:
    explicit TempDir(const std::string& prefix = "tw_test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return m_path; }
    fs::path operator/(const std::string& name) const { return m_path / name; }

private:
    fs::path m_path;
};

#endif // TARNWICK_TEST_UTIL_TEMPDIR_H
