// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_COMMON_RUN_COMMAND_H
#define TARNWICK_COMMON_RUN_COMMAND_H

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

class UniValue;

/**
 * The longest first line of standard output that RunCommandParseJSON parses: 32 MiB. The largest
 * honest answer is a signed PSVT in Base64. The wallet builds transactions of at most 2,392,000 weight
 * units, at most 2,392,000 bytes when signed; 32 MiB of Base64 holds a PSVT of 24 MiB, ten times that,
 * with room for the previous transactions, spent outputs and key origins its inputs carry. A PSVT
 * handed to walletprocesspsvt comes in a request body of at most twice the block weight limit
 * (6,025,216 bytes on a new chain), and fits as well until that limit has grown more than fivefold.
 */
inline constexpr size_t RUN_COMMAND_MAX_OUTPUT_LINE{size_t{32} << 20};

/**
 * The most of a program's output that an error quotes, and all that is kept of its standard error:
 * longer than any honest error line, short enough for a log line and an RPC reply.
 */
inline constexpr size_t RUN_COMMAND_MAX_QUOTE{1024};

/** How long a program that a stop ended has between SIGTERM and SIGKILL. */
inline constexpr std::chrono::milliseconds RUN_COMMAND_STOP_GRACE{2000};

/**
 * The first line of a stream that arrives in pieces, kept up to a bound. Whatever follows the line is
 * dropped; a line longer than the bound is marked as such and only its first RUN_COMMAND_MAX_QUOTE
 * bytes (at most the bound) are kept, so that what is held never exceeds the bound.
 */
class FirstLineReader
{
public:
    explicit FirstLineReader(size_t max_size) : m_max_size{max_size} {}

    /** Takes the next piece of the stream. */
    void Add(std::string_view chunk);

    /** The line without its line end, or, when it was longer than the bound, its start. */
    const std::string& Text() const { return m_text; }
    /** Whether the line was longer than the bound. */
    bool Overflowed() const { return m_overflowed; }

private:
    size_t m_max_size;
    std::string m_text;
    bool m_complete{false};
    bool m_overflowed{false};
};

/** text when it is at most RUN_COMMAND_MAX_QUOTE bytes long; otherwise its start (cut at a character
 *  boundary of UTF-8 text) followed by "...". */
std::string QuoteOutput(const std::string& text, bool cut = false);

/** What RunCommandParseJSON throws when InterruptRunningCommands ended the program, or came before it
 *  was started. */
class RunCommandInterrupted : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/**
 * Runs a program and parses the first line of its standard output as one JSON value.
 *
 * The command is split at blanks and tabs into the program and its arguments (no shell). str_std_in,
 * when not empty, is written to the program's standard input, which is then closed; its standard
 * output and error are read meanwhile, so neither side can block the other on a full pipe. Of either
 * output only the first line is kept, and of that at most RUN_COMMAND_MAX_OUTPUT_LINE bytes
 * (standard output) or RUN_COMMAND_MAX_QUOTE bytes (standard error): the rest is read and dropped, so
 * that the program's own exit status still tells. The program runs in a process group of its own.
 *
 * An empty command returns null without starting anything. Throws std::runtime_error when the
 * program exits with a non-zero status (quoting the start of the first line of its standard error),
 * its first output line is longer than the bound or is not one JSON value (quoting its start), and
 * subprocess errors when it cannot be started or waited for. Throws RunCommandInterrupted when
 * InterruptRunningCommands ends it; no child is left behind on any path.
 */
UniValue RunCommandParseJSON(const std::string& str_command, const std::string& str_std_in = "");

/**
 * Ends every program that RunCommandParseJSON runs (SIGTERM to its process group, SIGKILL after
 * RUN_COMMAND_STOP_GRACE) and has every later call throw RunCommandInterrupted without starting one:
 * the node calls it when it stops. Returns at once; each waiting call ends its own program and
 * returns once it has waited for it. Safe from any thread, not from a signal handler.
 */
void InterruptRunningCommands();

/** Lets RunCommandParseJSON start programs again after InterruptRunningCommands (for tests). */
void ResetRunningCommandsInterrupt();

#endif // TARNWICK_COMMON_RUN_COMMAND_H
