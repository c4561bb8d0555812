// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <util/threadnames.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The calling thread's name as the operating system reports it.
std::string OsThreadName()
{
    const long tid = syscall(SYS_gettid);
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST(ThreadNamesTest, RenameIsVisibleToTheSystem)
{
    struct Case {
        std::string name;
        std::string os_name;
    };
    const std::vector<Case> cases{
        {"net", "b-net"},
        {"scriptch.3", "b-scriptch.3"},
        {"0123456789012", "b-0123456789012"},  // exactly 15 bytes
        {"01234567890123", "b-0123456789012"}, // cut to 15 bytes
        {"a-very-long-thread-name", "b-a-very-long-t"},
        {"", "b-"},
    };
    for (const auto& c : cases) {
        std::thread([&] {
            util::ThreadRename(c.name);
            EXPECT_EQ(OsThreadName(), c.os_name) << c.name;
            EXPECT_EQ(util::ThreadGetInternalName(), c.name); // the label keeps the full name
        }).join();
    }
}

TEST(ThreadNamesTest, LabelIsPerThreadAndLeavesTheSystemNameAlone)
{
    std::thread([] {
        EXPECT_EQ(util::ThreadGetInternalName(), "");
        RenameThread("worker");
        SetThreadLabel("init");
        EXPECT_EQ(GetThreadLabel(), "init");
        EXPECT_EQ(OsThreadName(), "b-worker");
        const std::string long_label(200, 'x');
        SetThreadLabel(long_label);
        EXPECT_EQ(GetThreadLabel(), std::string(127, 'x'));
        std::thread([] { EXPECT_EQ(util::ThreadGetInternalName(), ""); }).join();
    }).join();
}

} // namespace
