// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <blockfilter.h>

#include <array>
#include <utility>

namespace {

// Ordered by value.
const std::array<std::pair<BlockFilterType, std::string>, 2> g_filter_types{{
    {BlockFilterType::BASIC, "basic"},
    {BlockFilterType::V0, "v0"},
}};

} // namespace

const std::string& BlockFilterTypeName(BlockFilterType filter_type)
{
    static const std::string unknown;
    for (const auto& [type, name] : g_filter_types) {
        if (type == filter_type) return name;
    }
    return unknown;
}

bool BlockFilterTypeByName(std::string_view name, BlockFilterType& filter_type)
{
    for (const auto& [type, type_name] : g_filter_types) {
        if (type_name == name) {
            filter_type = type;
            return true;
        }
    }
    return false;
}

const std::string& ListBlockFilterTypes()
{
    static const std::string list{[] {
        std::string text;
        for (const auto& [type, name] : g_filter_types) {
            if (!text.empty()) text += ", ";
            text += name;
        }
        return text;
    }()};
    return list;
}
