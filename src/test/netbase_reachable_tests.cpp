/*
 * Checks the set of networks a node can reach, first on an object of its own and then on the
 * shared g_reachable_networks. The first test takes one set through clearing, adding and removing,
 * and asks it about network kinds as well as addresses. The second changes and reads the global
 * from four threads at once, then puts back the contents it saved, since the first test expects to
 * find the global full.
 */
#include <netbase.h>

#include <netaddress.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {
CNetAddr Ip(const std::string& text)
{
    const auto addr = LookupHost(text, /*allow_lookup=*/false);
    EXPECT_TRUE(addr.has_value()) << text;
    return addr.value_or(CNetAddr{});
}
} // namespace

TEST(ReachableNetworksTest, SetOperations)
{
    ReachableNetworks nets;
    // Every network kind is reachable at first, the unroutable and internal ones included.
    for (int n = NET_UNROUTABLE; n < NET_MAX; ++n) EXPECT_TRUE(nets.Contains(static_cast<Network>(n))) << n;
    EXPECT_EQ(nets.All().size(), 7u);
    EXPECT_FALSE(nets.Contains(NET_MAX));

    nets.RemoveAll();
    EXPECT_TRUE(nets.All().empty());
    EXPECT_FALSE(nets.Contains(Ip("8.8.8.8")));
    nets.Add(NET_IPV4);
    nets.Add(NET_IPV4);
    EXPECT_EQ(nets.All().size(), 1u);
    EXPECT_TRUE(nets.Contains(Ip("8.8.8.8")));
    // An address counts by GetNetwork: a private IPv4 address is on the unroutable network.
    EXPECT_FALSE(nets.Contains(Ip("10.0.0.1")));
    nets.Add(NET_UNROUTABLE);
    EXPECT_TRUE(nets.Contains(Ip("10.0.0.1")));
    nets.Remove(NET_IPV4);
    nets.Remove(NET_ONION);
    EXPECT_FALSE(nets.Contains(NET_IPV4));
    EXPECT_EQ(nets.All(), (std::unordered_set<Network>{NET_UNROUTABLE}));

    // The steps above changed a local object, so the global still holds all seven networks.
    EXPECT_EQ(g_reachable_networks.All().size(), 7u);
}

TEST(ReachableNetworksTest, UsedFromSeveralThreads)
{
    const auto saved = g_reachable_networks.All();
    const CService fc{Ip("fc00::1"), 1};
    std::atomic<bool> go{false};
    const CNetAddr public_v4 = Ip("8.8.8.8");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) {
                // Adding t makes the threads do different things at the same i: at i = 0 they
                // remove, add, test and list.
                switch ((i + t) % 5) {
                case 0: g_reachable_networks.Remove(NET_CJDNS); break;
                case 1: g_reachable_networks.Add(NET_CJDNS); break;
                case 2: (void)g_reachable_networks.Contains(public_v4); break;
                case 3: EXPECT_LE(g_reachable_networks.All().size(), 7u); break;
                case 4: EXPECT_EQ(MapFc00ToCJDNS(fc).GetPort(), 1); break;
                }
            }
        });
    }
    go = true;
    for (auto& th : threads) th.join();

    // Which thread ran last decides whether CJDNS is in the set now, so the contents are rebuilt
    // from the copy.
    g_reachable_networks.RemoveAll();
    for (const Network net : saved) g_reachable_networks.Add(net);
    EXPECT_EQ(g_reachable_networks.All(), saved);
}
