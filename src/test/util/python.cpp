// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <test/util/python.h>

#include <util/subprocess.h>

#include <cerrno>
#include <stdexcept>

#include <unistd.h>

std::string TestPythonInterpreter()
{
    // The system's interpreter when there is one: a wrapper found first in the search path can cost
    // more than the test.
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

PythonResult RunPython(const std::string& program, const std::vector<std::string>& args)
{
    PythonResult result;
    subprocess::ChildProcess child;
    child.args = {TestPythonInterpreter(), "-c", program};
    child.args.insert(child.args.end(), args.begin(), args.end());
    child.PipeStdout();
    try {
        subprocess::SpawnChild(child);
    } catch (const std::runtime_error& e) {
        result.out = e.what();
        return result;
    }
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(child.output_fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.out.append(buf, static_cast<size_t>(n));
    }
    result.exit_code = child.wait();
    return result;
}
