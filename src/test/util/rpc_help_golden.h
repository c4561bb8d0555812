// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_RPC_HELP_GOLDEN_H
#define TARNWICK_TEST_UTIL_RPC_HELP_GOLDEN_H

#include <fstream>
#include <sstream>
#include <string>

/** The expected help text of a command, src/test/data/rpc_help/<name>.txt byte for byte; a text saying
 *  that it is missing otherwise, so that the comparison fails with the name. */
inline std::string ReadHelpGolden(const std::string& name)
{
    std::ifstream file{std::string{TW_TEST_DATA_DIR} + "/rpc_help/" + name + ".txt", std::ios::binary};
    if (!file) return "missing golden file " + name;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

#endif // TARNWICK_TEST_UTIL_RPC_HELP_GOLDEN_H
