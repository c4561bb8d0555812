// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <test/util/docs.h>

#include <util/string.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

bool IsFence(const std::string& line) { return util::TrimString(line).starts_with("```"); }

/** The heading's level ("##" gives 2), or 0 when the line is no heading. */
size_t HeadingLevel(const std::string& line)
{
    const size_t hashes{line.find_first_not_of('#')};
    if (hashes == 0 || hashes == std::string::npos || line[hashes] != ' ') return 0;
    return hashes;
}

/** The lines under the heading, up to the next heading of its level or above outside code blocks. */
std::vector<std::string> Section(const std::string& text, const std::string& heading)
{
    const std::vector<std::string> lines{util::SplitString(text, '\n')};
    const size_t level{HeadingLevel(heading)};
    std::vector<std::string> section;
    bool inside{false};
    bool in_block{false};
    for (const std::string& line : lines) {
        if (!inside) {
            inside = line == heading;
            continue;
        }
        if (IsFence(line)) in_block = !in_block;
        const size_t line_level{in_block ? 0 : HeadingLevel(line)};
        if (line_level != 0 && line_level <= level) break;
        section.push_back(line);
    }
    if (!inside) throw std::runtime_error("no heading \"" + heading + "\"");
    return section;
}

} // namespace

std::string ReadRepositoryFile(const std::string& path)
{
    std::ifstream file{std::string{TW_TEST_DATA_DIR} + "/../../../" + path, std::ios::binary};
    if (!file) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> DocumentCodeBlock(const std::string& text, const std::string& heading)
{
    std::vector<std::string> block;
    bool in_block{false};
    for (const std::string& line : Section(text, heading)) {
        if (IsFence(line)) {
            if (in_block) return block;
            in_block = true;
        } else if (in_block) {
            block.push_back(line);
        }
    }
    return {};
}

std::vector<std::vector<std::string>> DocumentTable(const std::string& text, const std::string& heading)
{
    std::vector<std::vector<std::string>> rows;
    bool in_table{false};
    for (const std::string& line : Section(text, heading)) {
        if (!line.starts_with("|")) {
            if (in_table) break;
            continue;
        }
        in_table = true;
        std::vector<std::string> cells;
        for (const std::string& cell : util::SplitString(line, '|')) cells.push_back(util::TrimString(cell));
        // The text before the first bar and after the last is no cell.
        cells = std::vector<std::string>(cells.begin() + 1, cells.end() - 1);
        rows.push_back(std::move(cells));
    }
    // The header and the separator row.
    if (rows.size() < 2) return {};
    return {rows.begin() + 2, rows.end()};
}

std::vector<std::string> InlineCode(const std::string& line)
{
    std::vector<std::string> parts{util::SplitString(line, '`')};
    std::vector<std::string> code;
    for (size_t i = 1; i + 1 < parts.size(); i += 2) code.push_back(parts[i]);
    return code;
}
