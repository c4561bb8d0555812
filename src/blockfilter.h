// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_BLOCKFILTER_H
#define TARNWICK_BLOCKFILTER_H

#include <cstdint>
#include <string>
#include <string_view>

/** The kinds of compact block filter. The values are stored and sent, so they never change. */
enum class BlockFilterType : uint8_t {
    BASIC = 0,
    V0 = 2,
    INVALID = 255,
};

/** The type's name, or an empty string for a type without one. */
const std::string& BlockFilterTypeName(BlockFilterType filter_type);

/** Sets `filter_type` when `name` is exactly (case included) the name of a type. */
bool BlockFilterTypeByName(std::string_view name, BlockFilterType& filter_type);

/** The names of all types, in value order, joined with ", ". */
const std::string& ListBlockFilterTypes();

#endif // TARNWICK_BLOCKFILTER_H
