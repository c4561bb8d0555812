// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_COMMON_RUN_COMMAND_H
#define TARNWICK_COMMON_RUN_COMMAND_H

#include <string>

class UniValue;

/**
 * Runs a program and parses the first line of its standard output as one JSON value.
 *
 * The command is split at blanks and tabs into the program and its arguments (no shell). str_std_in,
 * when not empty, is written to the program's standard input, which is then closed; its standard
 * output and error are read meanwhile, so neither side can block the other on a full pipe.
 *
 * An empty command returns null without starting anything. Throws std::runtime_error when the
 * program exits with a non-zero status (with the first line of its standard error) or its first
 * output line is not one JSON value, and subprocess errors when it cannot be started or waited for.
 */
UniValue RunCommandParseJSON(const std::string& str_command, const std::string& str_std_in = "");

#endif // TARNWICK_COMMON_RUN_COMMAND_H
