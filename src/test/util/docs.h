// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_DOCS_H
#define TARNWICK_TEST_UTIL_DOCS_H

#include <string>
#include <vector>

/**
 * Readers of the repository's own files, for the tests that hold a document (a file of doc/) to the
 * code it describes. A heading is a whole line as written ("## The full list"); what lies under it
 * ends at the next heading of its level or above, outside code blocks.
 */

/** The file at a path relative to the repository's root; throws std::runtime_error when unreadable. */
std::string ReadRepositoryFile(const std::string& path);

/** The lines of the first fenced code block under the heading; empty when there is none. */
std::vector<std::string> DocumentCodeBlock(const std::string& text, const std::string& heading);

/** The body rows of the first table under the heading, each cell trimmed; the header row and the
 *  separator row are left out. */
std::vector<std::vector<std::string>> DocumentTable(const std::string& text, const std::string& heading);

/** The texts between backticks in a line, in order. */
std::vector<std::string> InlineCode(const std::string& line);

#endif // TARNWICK_TEST_UTIL_DOCS_H
