// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <torcontrol.h>

const std::string DEFAULT_TOR_CONTROL_TARGET{"127.0.0.1:" + std::to_string(DEFAULT_TOR_CONTROL_PORT)};
