// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <test/util/tempdir.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

TempDir::TempDir(const std::string& prefix)
{
    std::string pattern = fs::PathToString(fs::temp_directory_path() / (prefix + "_XXXXXX"));
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
    m_path = fs::PathFromString(buf.data());
}

TempDir::~TempDir()
{
    std::error_code ec;
    fs::remove_all(m_path, ec);
}
