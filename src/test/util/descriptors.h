// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_DESCRIPTORS_H
#define TARNWICK_TEST_UTIL_DESCRIPTORS_H

#include <cstddef>
#include <filesystem>

/** The number of descriptors this process has open, from /proc/self/fd (not counting the listing's
 *  own descriptor), to show that a test leaves none behind. */
inline size_t CountOpenDescriptors()
{
    size_t count{0};
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator{"/proc/self/fd"}) ++count;
    return count - 1;
}

#endif // TARNWICK_TEST_UTIL_DESCRIPTORS_H
