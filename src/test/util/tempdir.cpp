// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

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

namespace {

/** Where the death-test children of the test process pid make their temporary directories. */
fs::path DeathChildrenTemp(pid_t pid)
{
    return fs::temp_directory_path() / ("tw_death_children_" + std::to_string(pid));
}

/**
 * A death test's child runs the test program again up to the statement that ends it, so the
 * temporary directories its fixture made are never removed. Such a child makes them under a
 * directory named after its parent, which the parent removes once the test ended.
 */
class DeathChildTemp : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // The child receives no test events, but its environments are set up as in any run.
        if (GTEST_FLAG_GET(internal_run_death_test).empty()) return;
        // Before the test runs, while this process has no other thread to read the environment.
        const fs::path dir{DeathChildrenTemp(getppid())};
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (!ec) setenv("TMPDIR", fs::PathToString(dir).c_str(), /*overwrite=*/1);
    }
};

/** In the test process: removes what its death-test children left, once each test ended. */
class DeathChildTempRemoval : public ::testing::EmptyTestEventListener
{
public:
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        std::error_code ec;
        fs::remove_all(DeathChildrenTemp(getpid()), ec);
    }
};

[[maybe_unused]] const bool g_death_child_temp{[] {
    ::testing::AddGlobalTestEnvironment(new DeathChildTemp);
    ::testing::UnitTest::GetInstance()->listeners().Append(new DeathChildTempRemoval);
    return true;
}()};

} // namespace
