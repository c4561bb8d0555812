// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <util/threadnames.h>

#include <algorithm>
#include <pthread.h>
#include <string>

namespace {
// Linux refuses (ERANGE) names longer than 15 bytes rather than cutting them.
constexpr size_t MAX_OS_THREAD_NAME = 15;

std::string& Label()
{
    thread_local std::string label;
    return label;
}
} // namespace

namespace util {
void ThreadSetInternalName(std::string_view name)
{
    Label().assign(name.substr(0, MAX_THREAD_LABEL_LENGTH));
}

const std::string& ThreadGetInternalName()
{
    return Label();
}

void ThreadRename(std::string_view name)
{
    std::string os_name{"b-"};
    os_name += name;
    os_name.resize(std::min(os_name.size(), MAX_OS_THREAD_NAME));
    // A name with an embedded NUL byte is cut there by the system; nothing else can fail here.
    pthread_setname_np(pthread_self(), os_name.c_str());
    ThreadSetInternalName(name);
}
} // namespace util
