// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_CHECK_FAILURE_H
#define TARNWICK_TEST_UTIL_CHECK_FAILURE_H

#include <threadsafety.h>
#include <util/check.h>

#include <string>

/** Makes failed internal checks throw instead of aborting, for the lifetime of the object, so that
 *  tests can see their texts without a separate process. */
struct ChecksThrow {
    ChecksThrow() { g_detail_test_only_CheckFailuresAreExceptionsNotAborts = true; }
    ~ChecksThrow() { g_detail_test_only_CheckFailuresAreExceptionsNotAborts = false; }
    ChecksThrow(const ChecksThrow&) = delete;
    ChecksThrow& operator=(const ChecksThrow&) = delete;
};

/** Runs f and returns the text of the failed internal check it raised ("" when none). f runs on
 *  this thread under the caller's locks, which f's own lock annotations name; the analysis cannot
 *  follow them into this template. */
template <typename F>
std::string CheckFailureText(F&& f) NO_THREAD_SAFETY_ANALYSIS
{
    ChecksThrow guard;
    try {
        f();
    } catch (const NonFatalCheckError& e) {
        return e.what();
    }
    return "";
}

#endif // TARNWICK_TEST_UTIL_CHECK_FAILURE_H
