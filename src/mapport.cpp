// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <mapport.h>

#include <common/netif.h>
#include <common/pcp.h>
#include <logging.h>
#include <net.h>
#include <netaddress.h>
#include <random.h>
#include <util/check.h>
#include <util/thread.h>
#include <util/threadinterrupt.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <variant>

namespace {

// Callers of StartMapPort write the enabled set and the mapping thread writes the active protocol;
// both are atomic, so DispatchMapPort compares them without a lock. The active value is zero
// between runs as well as when there is no thread.
std::atomic<int> g_mapport_enabled_protocols{0};
std::atomic<int> g_mapport_active_protocol{0};
std::thread g_mapport_thread;
CThreadInterrupt g_mapport_interrupt;

/** One mapping run: maps, renews until interrupted. True only when a successful cycle was followed by
 *  an interrupted sleep. */
bool ProcessPCP()
{
    // Drawn once per run and reused by the renewals in the loop: in PCP the same nonce marks a
    // request as a refresh of the existing mapping, while a new one would look like another client
    // claiming the port.
    PCPMappingNonce nonce;
    GetRandomBytes(nonce);
    const uint16_t port = GetListenPort();

    while (true) {
        // Starts at the requested lifetime and is lowered by each grant, so the renewal follows
        // the mapping that runs out first. Grants of 2400 and 1200 seconds leave 1200; a cycle
        // without a grant leaves 2400 and passes the short-lifetime test below.
        int lifetime = static_cast<int>(MAPPING_LIFETIME);
        bool success = false;
        bool no_resources = false;

        // One mapping obtained is enough for the cycle to succeed, even when other addresses or
        // the other address family were refused.
        const auto handle = [&](const std::variant<MappingResult, MappingError>& result) {
            if (const auto* mapping = std::get_if<MappingResult>(&result)) {
                LogPrintLevel(VLog::NET, VLog::Level::Info, "portmap: Added mapping %s\n", mapping->Format());
                AddLocal(mapping->external_endpoint, MAPPED);
                success = true;
                lifetime = static_cast<int>(std::min<uint32_t>(static_cast<uint32_t>(lifetime), mapping->lifetime_seconds));
            } else if (std::get<MappingError>(result) == MappingError::NoResources) {
                no_resources = true;
            }
        };

        if (const auto gateway4 = QueryDefaultGateway(NET_IPV4)) {
            LogDebug(VLog::NET, "portmap: gateway [IPv4]: %s\n", gateway4->ToStringAddr());
            const CNetAddr any4{in_addr{}};
            auto result = PCPRequestPortMap(nonce, *gateway4, any4, port, MAPPING_LIFETIME, g_mapport_interrupt,
                                            MAPPING_TRIES, MAPPING_TRY_TIMEOUT);
            // Just this one error leads to NAT-PMP. The fallback replaces result, so handle sees a
            // single outcome for the IPv4 gateway.
            if (const auto* error = std::get_if<MappingError>(&result); error && *error == MappingError::UnsupportedVersion) {
                LogDebug(VLog::NET, "portmap: Got unsupported PCP version response, falling back to NAT-PMP\n");
                result = NATPMPRequestPortMap(*gateway4, port, MAPPING_LIFETIME, g_mapport_interrupt, MAPPING_TRIES,
                                              MAPPING_TRY_TIMEOUT);
            }
            handle(result);
        } else {
            LogDebug(VLog::NET, "portmap: Could not determine IPv4 default gateway\n");
        }

        if (const auto gateway6 = QueryDefaultGateway(NET_IPV6)) {
            LogDebug(VLog::NET, "portmap: gateway [IPv6]: %s\n", gateway6->ToStringAddr());
            for (const CNetAddr& addr : GetLocalInterfaceAddresses()) {
                if (!addr.IsPubliclyRoutable() || !addr.IsIPv6()) continue;
                handle(PCPRequestPortMap(nonce, *gateway6, addr, port, MAPPING_LIFETIME, g_mapport_interrupt,
                                         MAPPING_TRIES, MAPPING_TRY_TIMEOUT));
            }
        } else {
            LogDebug(VLog::NET, "portmap: Could not determine IPv6 default gateway\n");
        }

        if (no_resources) {
            LogPrintLevel(VLog::NET, VLog::Level::Warning,
                          "portmap: At least one mapping failed because of a NO_RESOURCES error. This usually indicates "
                          "that the port is already used on the router. If this is the only instance of tarnwickd "
                          "running on the network, this will resolve itself automatically. Otherwise, you might want "
                          "to choose a different P2P port to prevent this conflict.\n");
        }
        // Tested before success, so a grant of 10 seconds ends the run as a failure and the thread
        // waits out MAPPORT_RETRY_PERIOD instead of renewing every few seconds.
        if (lifetime < MAPPING_MIN_LIFETIME) {
            LogPrintLevel(VLog::NET, VLog::Level::Warning, "portmap: Got impossibly short mapping lifetime of %d seconds\n",
                          lifetime);
            return false;
        }
        const auto delay = MapPortRenewalDelay(lifetime);
        if (!success) return false;
        // Mappings are never deleted: when stopped they expire at the gateway.
        if (!g_mapport_interrupt.SleepFor(delay)) return true;
    }
}

// Alternates between mapping runs and retry pauses. A run that returns true was woken from its
// renewal sleep, so the enabled set is read again at once. A failed run, or PCP being off, clears
// the active protocol; the thread then ends if the set is empty or the pause is interrupted.
void RunMapPortThread()
{
    while (true) {
        if (IsMapPortProtocolEnabled(Pcp)) {
            g_mapport_active_protocol = Pcp;
            if (ProcessPCP()) continue;
        }
        g_mapport_active_protocol = 0;
        if (g_mapport_enabled_protocols == 0) return;
        if (!g_mapport_interrupt.SleepFor(MAPPORT_RETRY_PERIOD)) return;
    }
}

void StartThreadMapPort()
{
    // A thread that ended by itself stays joinable until StopMapPort: no second one meanwhile.
    if (g_mapport_thread.joinable()) return;
    Assert(!g_mapport_interrupt);
    g_mapport_thread = std::thread(&util::TraceThread, "mapport", &RunMapPortThread);
}

void DispatchMapPort()
{
    const int active = g_mapport_active_protocol;
    const int enabled = g_mapport_enabled_protocols;
    if (active == 0 && enabled == 0) return;
    if (active == 0) {
        StartThreadMapPort();
        return;
    }
    // The interrupt has to come first: the join in StopMapPort would otherwise wait for a thread
    // asleep between renewals.
    if (enabled == 0) {
        InterruptMapPort();
        StopMapPort();
        return;
    }
    // Enabling a further protocol does not disturb the running one.
    if (enabled & active) return;
    // The running protocol was switched off: make the thread leave it. A second switch before the
    // thread has noticed the first finds the interrupt already signalled, which is no fault.
    Assert(g_mapport_thread.joinable());
    g_mapport_interrupt.Trigger();
}

void MapPortProtocolSet(int bit, bool on)
{
    if (on) {
        g_mapport_enabled_protocols |= bit;
    } else {
        g_mapport_enabled_protocols &= ~bit;
    }
}

} // namespace

// For 2400 seconds min is 1200 and max 1500, so the extra is 0 to 299,999 ms. For a lifetime of 1
// both bounds are 0 and the draw is skipped, since an empty range has no value to give.
std::chrono::milliseconds MapPortRenewalDelay(int lifetime_seconds)
{
    const int64_t min = lifetime_seconds / 2;
    const int64_t max = static_cast<int64_t>(lifetime_seconds) * 5 / 8;
    int64_t extra_ms = 0;
    if (max > min) extra_ms = static_cast<int64_t>(FastRandomContext{}.randrange(static_cast<uint64_t>((max - min) * 1000)));
    return std::chrono::seconds{min} + std::chrono::milliseconds{extra_ms};
}

void StartMapPort(bool use_upnp, bool use_pcp)
{
    MapPortProtocolSet(Upnp, use_upnp);
    MapPortProtocolSet(Pcp, use_pcp);
    DispatchMapPort();
}

bool IsMapPortProtocolEnabled(int bit)
{
    return (g_mapport_enabled_protocols & bit) != 0;
}

void InterruptMapPort()
{
    // Cleared before the trigger, so that the woken thread already finds the set empty and leaves
    // its loop.
    g_mapport_enabled_protocols = 0;
    if (g_mapport_thread.joinable()) g_mapport_interrupt.Trigger();
}

void StopMapPort()
{
    if (g_mapport_thread.joinable()) {
        g_mapport_thread.join();
        // Reset only after the join: clearing it earlier could hide the signal from a thread still
        // running. StartThreadMapPort asserts that it is clear.
        g_mapport_interrupt.Reset();
    }
}

bool& g_natpmp_explicitly_requested{g_portmap_user_requested};
