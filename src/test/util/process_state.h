// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_PROCESS_STATE_H
#define TARNWICK_TEST_UTIL_PROCESS_STATE_H

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/types.h>

/** Whether a process of this id still runs, from /proc: one that has ended but is not yet waited for
 *  (a zombie) does not. */
inline bool ProcessRuns(pid_t pid)
{
    std::ifstream stat{"/proc/" + std::to_string(pid) + "/stat"};
    const std::string text{std::istreambuf_iterator<char>{stat}, {}};
    if (text.empty()) return false;
    // The state follows the program name, which may hold blanks and parentheses of its own.
    std::istringstream rest{text.substr(text.rfind(')') + 1)};
    std::string state;
    rest >> state;
    return state != "Z";
}

#endif // TARNWICK_TEST_UTIL_PROCESS_STATE_H
