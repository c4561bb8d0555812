// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_CLI_CONVERT_H
#define TARNWICK_CLI_CONVERT_H

#include <univalue/univalue.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

/**
 * One parameter the client sends as JSON rather than as a string: the method, the parameter's
 * 0-based position, its name under -named, and whether text that is not JSON is sent as a string
 * instead of failing (so a block hash or a height both work without quotes).
 */
struct RpcConvertRow {
    const char* method;
    int32_t index;
    const char* name;
    bool textFallback{false};
};

/** Every row, in table order. Several rows may share a key; the first one counts. */
std::span<const RpcConvertRow> RpcConvertRows();

/** The rows looked up by (method, position) and by (method, name); names are case-sensitive. */
class RpcConvertTable
{
public:
    explicit RpcConvertTable(std::span<const RpcConvertRow> rows);

    /** The text fallback flag of the parameter at that position, or nothing when it is sent as a string. */
    std::optional<bool> ByIndex(const std::string& method, int index) const;
    /** The same for a parameter given by name. */
    std::optional<bool> ByName(const std::string& method, const std::string& name) const;

    /** One positional argument: parsed as JSON when the table lists its position, else a string.
     *  Throws std::runtime_error "Error parsing JSON: <text>" for a listed parameter that is not JSON. */
    UniValue ArgToJson(const std::string& text, const std::string& method, int index) const;

private:
    std::map<std::pair<std::string, int>, bool> m_by_index;
    std::map<std::pair<std::string, std::string>, bool> m_by_name;
};

/** The table of the whole process, built from RpcConvertRows() on first use. */
const RpcConvertTable& GetRpcConvertTable();

/** The text as one JSON value of any kind; with the fallback, text that is not JSON becomes a JSON
 *  string, otherwise std::runtime_error "Error parsing JSON: <text>". */
UniValue ParseJsonOrString(const std::string& text, bool textFallback);

/** The arguments as a JSON array, each converted by its position. "=" is not special here. */
UniValue ConvertPositionalParams(const std::string& method, const std::vector<std::string>& args);

/**
 * The arguments as a JSON object: "name=value" sets the member name (split at the first "="; a name
 * given twice keeps its first place and takes the later value); arguments without "=" are converted
 * by their position among those arguments and appended as the member "args", even when an explicit
 * "args=" member exists, so the server sees both.
 */
UniValue ConvertNamedParams(const std::string& method, const std::vector<std::string>& args);

#endif // TARNWICK_CLI_CONVERT_H
