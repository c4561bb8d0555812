// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <init.h>

#include <common/args.h>
#include <common/interface_ui.h>
#include <netaddress.h>
#include <netbase.h>

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace init_network_tests {

namespace {

void ParseInitNetworkWords(ArgsManager& args, std::vector<std::string> words)
{
    words.insert(words.begin(), "tarnwickd");
    std::vector<const char*> argv;
    for (const std::string& word : words) argv.push_back(word.c_str());
    std::string error;
    ASSERT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
}

/** A daemon's option table over the given command-line words, and the init errors reported. */
class InitNetworkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterDaemonOptions(m_args, /*ipc_listen_allowed=*/false);
        m_conn = g_ui_notifier.ThreadSafeMessageBox_connect(
            [this](const bilingual_str& message, const std::string&, unsigned int style) {
                if (style == UiNotifier::MSG_ERROR) m_errors.push_back(message.original);
                return false;
            });
    }
    void TearDown() override
    {
        m_conn.disconnect();
        // Back to the set a fresh process starts with.
        for (int n = NET_UNROUTABLE; n < NET_MAX; ++n) g_reachable_networks.Add(static_cast<Network>(n));
    }

    void Parse(const std::vector<std::string>& words) { ParseInitNetworkWords(m_args, words); }

    /** The single error reported, or "" when none was. */
    std::string Error() const
    {
        EXPECT_LE(m_errors.size(), 1U);
        return m_errors.empty() ? "" : m_errors.front();
    }

    ArgsManager m_args;
    std::vector<std::string> m_errors;
    boost::signals2::connection m_conn;
};

struct InitEndpointCase {
    std::vector<std::string> words;
    std::string error; //!< "" when the options pass
};

} // namespace

TEST_F(InitNetworkTest, EndpointOptionsPassOrNameTheOption)
{
    const std::vector<InitEndpointCase> cases{
        {{}, ""},
        {{"-port=1", "-rpcport=+65535"}, ""},
        {{"-port=0"}, "Invalid port specified in -port: '0'"},
        {{"-port=65536"}, "Invalid port specified in -port: '65536'"},
        {{"-rpcport=abc"}, "Invalid port specified in -rpcport: 'abc'"},
        {{"-port=12 "}, "Invalid port specified in -port: '12 '"},
        // A suffix after the last "=" is cut where the option allows one.
        {{"-proxy=127.0.0.1:9050=tor"}, ""},
        // Only the part after the last "=" goes.
        {{"-proxy=127.0.0.1:9050=a=b"}, "Invalid port specified in -proxy: '127.0.0.1:9050=a=b'"},
        {{"-bind=[::1]:8333=onion"}, ""},
        {{"-bind=1.2.3.4:0=onion"}, "Invalid port specified in -bind: '1.2.3.4:0=onion'"},
        {{"-rpcbind=127.0.0.1:1=x"}, "Invalid port specified in -rpcbind: '127.0.0.1:1=x'"},
        // "unix:" and "ipc:" only where a UNIX socket may stand.
        {{"-rpcbind=unix:/tmp/x"}, "Invalid port specified in -rpcbind: 'unix:/tmp/x'"},
        {{"-zmqpubrawtx=ipc:///tmp/x", "-onion=unix:/tmp/tor", "-proxy=unix:/tmp/p"}, ""},
        {{"-i2psam=unix:/tmp/x"}, "Invalid port specified in -i2psam: 'unix:/tmp/x'"},
        // Every value of a multi-valued option counts; the first failure in table order is reported.
        {{"-whitebind=1.2.3.4:1", "-whitebind=1.2.3.4:x"}, "Invalid port specified in -whitebind: '1.2.3.4:x'"},
        {{"-zmqpubhashtx=h:0", "-torcontrol=h:99999"}, "Invalid port specified in -torcontrol: 'h:99999'"},
        {{"-rpcport=0", "-i2psam=h:0"}, "Invalid port specified in -rpcport: '0'"},
    };
    for (const InitEndpointCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        ArgsManager args;
        RegisterDaemonOptions(args, /*ipc_listen_allowed=*/false);
        m_errors.clear();
        ParseInitNetworkWords(args, c.words);
        EXPECT_EQ(ValidateEndpointOptions(args), c.error.empty());
        EXPECT_EQ(Error(), c.error);
    }
}

TEST_F(InitNetworkTest, OnlynetSetsTheReachableNetworks)
{
    Parse({"-onlynet=ipv6", "-onlynet=I2P"});
    ASSERT_TRUE(InitReachableNetworks(m_args));
    EXPECT_EQ(g_reachable_networks.All(), (std::unordered_set<Network>{NET_IPV6, NET_I2P}));
    EXPECT_EQ(Error(), "");
}

TEST_F(InitNetworkTest, UnknownOnlynetFails)
{
    Parse({"-onlynet=ipv4", "-onlynet=bogus"});
    EXPECT_FALSE(InitReachableNetworks(m_args));
    EXPECT_EQ(Error(), "Unknown network specified in -onlynet: 'bogus'");
}

// CJDNS is reachable only when -cjdnsreachable is true; then, and only then, fc00::/8 names CJDNS
// addresses and is refused as an RPC allow range.
TEST_F(InitNetworkTest, CjdnsNeedsATrueCjdnsreachable)
{
    const std::string not_provided{"Outbound connections restricted to CJDNS (-onlynet=cjdns) but -cjdnsreachable is not provided"};
    struct Case {
        std::vector<std::string> words;
        std::string error;
        bool reachable;
    };
    const std::vector<Case> cases{
        {{}, "", false},
        {{"-cjdnsreachable=0"}, "", false},
        {{"-nocjdnsreachable"}, "", false},
        {{"-cjdnsreachable"}, "", true},
        {{"-cjdnsreachable=1"}, "", true},
        {{"-onlynet=cjdns"}, not_provided, true},
        {{"-onlynet=cjdns", "-cjdnsreachable=0"}, not_provided, true},
        {{"-onlynet=cjdns", "-cjdnsreachable=1"}, "", true},
        {{"-onlynet=ipv4", "-cjdnsreachable=1"}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        for (int n = NET_UNROUTABLE; n < NET_MAX; ++n) g_reachable_networks.Add(static_cast<Network>(n));
        m_errors.clear();
        ArgsManager args;
        RegisterDaemonOptions(args, /*ipc_listen_allowed=*/false);
        ParseInitNetworkWords(args, c.words);
        EXPECT_EQ(InitReachableNetworks(args), c.error.empty());
        EXPECT_EQ(Error(), c.error);
        if (!c.error.empty()) continue;
        EXPECT_EQ(g_reachable_networks.Contains(NET_CJDNS), c.reachable);
        EXPECT_EQ(LookupSubNet("fc00::/8").IsValid(), !c.reachable);
    }
}

TEST(InitNetworkText, BadPortWarningNamesOptionAndPort)
{
    const bilingual_str text{BadPortWarningText("-bind", 22)};
    EXPECT_EQ(text.original, "-bind request to listen on port 22. This port is considered \"bad\" and thus it is unlikely "
                             "that any peer will connect to it. See doc/p2p-bad-ports.md for details and a full list.");
    EXPECT_EQ(text.translated, text.original);
}

} // namespace init_network_tests
