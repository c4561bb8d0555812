// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_MAPPORT_H
#define TARNWICK_MAPPORT_H

#include <chrono>
#include <cstdint>

// Keeps the listening port mapped on the local gateway from a background thread named "mapport",
// and offers every external address obtained to the table of our own addresses.

/** Protocol bits of the enabled set; they combine in one integer. */
enum MapPortProtocol : int {
    Upnp = 1 << 0, //!< no protocol acts on it: with only this bit the thread runs and idles
    Pcp = 1 << 1,  //!< PCP with NAT-PMP fallback
};

/** Lifetime asked for in every request, and the upper bound of the renewal lifetime. */
static constexpr uint32_t MAPPING_LIFETIME{2400};
static constexpr int MAPPING_TRIES{3};
static constexpr std::chrono::milliseconds MAPPING_TRY_TIMEOUT{1000};
/** A granted lifetime below this ends the run. */
static constexpr int MAPPING_MIN_LIFETIME{30};
/** Pause before the next try after a failed run. */
static constexpr std::chrono::seconds MAPPORT_RETRY_PERIOD{300};

/** Sets or clears the two bits, then starts, stops or redirects the thread to match. */
void StartMapPort(bool use_upnp, bool use_pcp);
bool IsMapPortProtocolEnabled(int bit);
/** Clears the enabled set and wakes the thread from any sleep or gateway exchange. */
void InterruptMapPort();
/** Waits for the thread to end, then makes the interrupt ready for a new thread. */
void StopMapPort();

/** The renewal delay for a granted lifetime: uniform in [lifetime/2, lifetime*5/8) seconds. */
std::chrono::milliseconds MapPortRenewalDelay(int lifetime_seconds);

/** Whether the user asked for NAT-PMP explicitly (-natpmp, or a front end's request): then every refusal
 *  of a gateway is logged as a warning. The same flag the gateway client reads. */
extern bool& g_natpmp_explicitly_requested;

#endif // TARNWICK_MAPPORT_H
