// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TORCONTROL_H
#define TARNWICK_TORCONTROL_H

#include <cstdint>
#include <string>

/** Port of a Tor daemon's control interface, also used when -torcontrol names none. */
constexpr uint16_t DEFAULT_TOR_CONTROL_PORT{9051};
/** "127.0.0.1:" followed by the default control port. */
extern const std::string DEFAULT_TOR_CONTROL_TARGET;
/** Command that starts Tor when none is running. */
constexpr const char* DEFAULT_TOR_COMMAND{"tor"};

#endif // TARNWICK_TORCONTROL_H
