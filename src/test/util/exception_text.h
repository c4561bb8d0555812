// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_EXCEPTION_TEXT_H
#define TARNWICK_TEST_UTIL_EXCEPTION_TEXT_H

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

/** Runs fn and returns the text of the E it throws; records a test failure when it throws none. */
template <typename E = std::runtime_error, typename Fn>
std::string ExceptionText(Fn&& fn)
{
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "no exception thrown";
    return {};
}

#endif // TARNWICK_TEST_UTIL_EXCEPTION_TEXT_H
