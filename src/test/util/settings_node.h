// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_SETTINGS_NODE_H
#define TARNWICK_TEST_UTIL_SETTINGS_NODE_H

#include <common/args.h>
#include <interfaces/chain.h>
#include <node/context.h>
#include <test/util/tempdir.h>
#include <util/fs.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

/** A node with only its options and a chain interface over them: enough for the read-write settings
 *  file. The options are -datadir (a fresh directory) and `extra_args` after it; the names those
 *  use are registered along with -settings. The network is regtest, whichever test ran before. */
struct SettingsNode {
    ::TempDir dir;
    ArgsManager args;
    node::NodeContext node;
    std::unique_ptr<interfaces::Chain> chain;

    explicit SettingsNode(const std::string& dir_prefix, const std::vector<std::string>& extra_args = {});

    /** The settings file's bytes; none when the file is missing or settings are disabled. */
    std::optional<std::string> FileBytes() const;
};

#endif // TARNWICK_TEST_UTIL_SETTINGS_NODE_H
