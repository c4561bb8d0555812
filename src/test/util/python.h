// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_PYTHON_H
#define TARNWICK_TEST_UTIL_PYTHON_H

#include <string>
#include <vector>

/** What a Python program printed on its standard output, and how it ended. */
struct PythonResult {
    //! The exit code (255 for a program that could not run or ended otherwise).
    int exit_code{255};
    std::string out;
};

/** The Python 3 interpreter tests run. */
std::string TestPythonInterpreter();

/**
 * Runs a Python 3 program text with the arguments (sys.argv[1:]) and waits for it. Tests use it to read
 * or make files with an independent implementation (Python's standard library only). Its standard
 * error goes to the test's.
 */
PythonResult RunPython(const std::string& program, const std::vector<std::string>& args = {});

#endif // TARNWICK_TEST_UTIL_PYTHON_H
