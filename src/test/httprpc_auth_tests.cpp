// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <httprpc.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/forced_settings.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// Pairs a configured credential line with the plain password that opens it, so tests can log in
// with one and search the log for both.
struct HttpRpcAuthFixtureEntry {
    std::string line;
    std::string password;
};

/** rpcauth lines made once with an independent HMAC-SHA256, with their passwords. */
std::vector<HttpRpcAuthFixtureEntry> HttpRpcAuthFixtures()
{
    // A file that cannot be opened leaves the text empty, which is not valid JSON, so it ends in
    // the same exception as a damaged one.
    std::ifstream in{std::string(TW_TEST_DATA_DIR) + "/rpcauth_credentials.json"};
    std::stringstream ss;
    ss << in.rdbuf();
    UniValue all;
    if (!all.read(ss.str())) throw std::runtime_error("bad rpcauth fixture");
    std::vector<HttpRpcAuthFixtureEntry> out;
    // File order is kept because tests pick entries by index: entry 0 must accept bob with
    // pass-one, entry 3 carol, and at least four entries must exist.
    for (const UniValue& v : all.get_values()) out.push_back({v["line"].get_str(), v["password"].get_str()});
    return out;
}

// Encodes the text as given, without checking for a colon, so tests can also build malformed
// pairs.
std::string HttpRpcAuthBasic(const std::string& user_pass) { return "Basic " + Base64Encode(user_pass); }

/** Process-wide arguments over a fresh data directory; the authentication state starts empty. */
class HttpRpcAuthTest : public ::testing::Test
{
protected:
    TempDir m_dir{"tw_rpcauth"};
    ForcedSettings m_settings;

    void SetUp() override
    {
        ::umask(077);
        // Credentials live in process-wide state, so whatever an earlier test loaded has to go
        // before this one starts.
        rpc_auth_detail::ClearRPCAuthentication();
        Force("-datadir", fs::PathToString(m_dir.path()));
        // The data directory was only just forced; a path cached earlier would still point at
        // another directory.
        g_args_manager.ResetPathCache();
        SelectBaseParams(ChainType::MAIN);
    }
    void TearDown() override
    {
        // Settings go before the path cache is reset, so that a later lookup cannot pick up this
        // test's directory again.
        m_settings.Clear();
        g_args_manager.ResetPathCache();
        rpc_auth_detail::ClearRPCAuthentication();
    }
    void Force(const std::string& name, const common::SettingsValue& value) { m_settings.Force(name, value); }
    void ForceList(const std::string& name, const std::vector<std::string>& values) { m_settings.ForceList(name, values); }
    // Runs one login attempt on a fresh request, so nothing carries over from the attempt before.
    // User and wallet are copied out on failure too, which lets tests see what a rejected attempt
    // leaves behind.
    bool Check(const std::string& authorization, std::string* user = nullptr, std::string* wallet = nullptr)
    {
        JSONRPCRequest request;
        const bool ok = CheckRpcCredentials(authorization, request);
        if (user) *user = request.authUser;
        if (wallet) *wallet = request.m_wallet_restriction;
        return ok;
    }
};

// Covers an empty operand on either side, where a cyclic index taken modulo the length would
// divide by zero.
TEST(HttpRpcAuthCompare, LengthOnlyComparison)
{
    using rpc_auth_detail::TimingResistantEqual;
    EXPECT_TRUE(TimingResistantEqual("", ""));
    EXPECT_FALSE(TimingResistantEqual("a", ""));
    EXPECT_FALSE(TimingResistantEqual("", "a"));
    EXPECT_TRUE(TimingResistantEqual("abc", "abc"));
    EXPECT_FALSE(TimingResistantEqual("abc", "abd"));
    EXPECT_FALSE(TimingResistantEqual("abcabc", "abc")); // same bytes cyclically, other length
    EXPECT_FALSE(TimingResistantEqual("ab", "abc"));
}

TEST_F(HttpRpcAuthTest, CheckCredentialsTable)
{
    const auto fixtures = HttpRpcAuthFixtures();
    // Bob has several entries with different passwords, so a mismatch on one of them must not end
    // the search.
    ForceList("-rpcauth", {fixtures[0].line, fixtures[1].line, fixtures[2].line, fixtures[3].line});
    Force("-rpccookiefile", false);
    // Opened before startup, so the checks at the end of the test cover both the loading of the
    // credentials and every attempt in the table.
    LogCapture log;
    ASSERT_TRUE(InitRPCAuthentication());

    // These 12 bytes encode to 16 characters without any '='. Cutting one off for the unpadded
    // case leaves 15, which is not a multiple of four.
    const std::string b64 = Base64Encode(std::string{"bob:pass-one"});
    // A wallet of "-" is what rejected requests show, but bob's pass-three entry yields it as
    // well, so the value alone does not signal failure; `ok` does.
    const struct {
        std::string authorization;
        bool ok;
        std::string user;
        std::string wallet;
    } cases[] = {
        {HttpRpcAuthBasic("bob:pass-one"), true, "bob", ""},
        {HttpRpcAuthBasic("bob:pass:two"), true, "bob", "mywallet"}, // colons after the first belong to the password
        {HttpRpcAuthBasic("bob:pass-three"), true, "bob", "-"},
        {HttpRpcAuthBasic("carol:carolpw"), true, "carol", ""},        // an empty wallet piece: unrestricted
        {"Basic   " + b64 + "\t", true, "bob", ""},                     // whitespace around the base64
        {"basic " + b64, false, "", "-"},                               // scheme is case-sensitive
        {"BASIC " + b64, false, "", "-"},
        {"", false, "", "-"},
        {"Basic", false, "", "-"},
        {"Basic !!!!", false, "", "-"},                                 // not base64
        {"Basic " + b64.substr(0, b64.size() - 1), false, "", "-"},     // unpadded
        {HttpRpcAuthBasic("bobpass-one"), false, "", "-"},              // no colon: no user either
        {HttpRpcAuthBasic("bob:wrong"), false, "bob", "-"},             // the user is set before the check
        {HttpRpcAuthBasic("bob:pass"), false, "bob", "-"},
        {HttpRpcAuthBasic("bob:"), false, "bob", "-"},
        {HttpRpcAuthBasic("alice:pass-one"), false, "alice", "-"},
        {HttpRpcAuthBasic("bo:pass-one"), false, "bo", "-"},
        {HttpRpcAuthBasic("carol:pass-one"), false, "carol", "-"},      // another user's password
    };
    for (const auto& tc : cases) {
        std::string user, wallet;
        EXPECT_EQ(Check(tc.authorization, &user, &wallet), tc.ok) << tc.authorization;
        EXPECT_EQ(user, tc.user) << tc.authorization;
        EXPECT_EQ(wallet, tc.wallet) << tc.authorization;
    }
    for (const auto& f : fixtures) EXPECT_FALSE(log.Contains(f.password)) << f.password;
    EXPECT_FALSE(log.Contains(fixtures[0].line));
}

TEST_F(HttpRpcAuthTest, CookieCredentialComesFirstAndStaysSecret)
{
    const auto fixtures = HttpRpcAuthFixtures();
    // The empty value must neither fail startup nor keep the entry after it from being loaded.
    ForceList("-rpcauth", {"", fixtures[0].line});
    const std::string file = fs::PathToString(m_dir / "auth.txt");
    {
        // The enclosing block closes the stream, so the line is on disk before
        // InitRPCAuthentication reads the file.
        std::ofstream out{file, std::ios::binary};
        out << fixtures[3].line << "\n";
    }
    ForceList("-rpcauthfile", {file});
    LogCapture log;
    ASSERT_TRUE(InitRPCAuthentication());
    std::string cookie;
    ASSERT_TRUE(ReadAuthCookie(&cookie));
    // "__cookie__" (10) plus a colon (1) plus a 64-character secret gives 75, which is why
    // substr(11) below is the secret alone.
    ASSERT_EQ(cookie.size(), 75u);
    EXPECT_TRUE(log.Contains("Using random cookie authentication."));
    EXPECT_TRUE(log.Contains("Using rpcauth authentication."));
    EXPECT_FALSE(log.Contains(cookie.substr(11)));

    std::string user, wallet;
    // The cookie text is already in user:password form and can be encoded unchanged.
    EXPECT_TRUE(Check(HttpRpcAuthBasic(cookie), &user, &wallet));
    EXPECT_EQ(user, "__cookie__");
    EXPECT_EQ(wallet, "");
    EXPECT_TRUE(Check(HttpRpcAuthBasic("bob:pass-one")));
    EXPECT_TRUE(Check(HttpRpcAuthBasic("carol:carolpw")));
    // Right user and right length, so the refusal has to come from the content of the secret.
    EXPECT_FALSE(Check(HttpRpcAuthBasic("__cookie__:" + std::string(64, '0'))));
    // Repeated because the check above ran before any login attempt.
    EXPECT_FALSE(log.Contains(cookie.substr(11)));
}

TEST_F(HttpRpcAuthTest, PasswordOptionsWriteNoCookie)
{
    Force("-rpcuser", "ann");
    Force("-rpcpassword", "s3cret-pw");
    LogCapture log;
    ASSERT_TRUE(InitRPCAuthentication());
    // No -rpccookiefile is set here; configuring a password is enough to suppress the cookie.
    EXPECT_FALSE(fs::exists(m_dir / ".cookie"));
    EXPECT_TRUE(log.Contains("Using rpcuser/rpcpassword authentication."));
    EXPECT_TRUE(log.Contains("The use of rpcuser/rpcpassword is less secure"));
    std::string wallet;
    EXPECT_TRUE(Check(HttpRpcAuthBasic("ann:s3cret-pw"), nullptr, &wallet));
    EXPECT_EQ(wallet, "");
    EXPECT_FALSE(Check(HttpRpcAuthBasic("ann:s3cret-pX")));
    // This prefix is common to the right and the wrong password, so one search covers both
    // attempts.
    EXPECT_FALSE(log.Contains("s3cret"));
}

TEST_F(HttpRpcAuthTest, StartupFailures)
{
    const std::string cred_error =
        "Unable to parse RPC credentials. The configured rpcuser or rpcpassword cannot contain a \":\".";
    // Each case must stop startup and log its message. "0999" looks octal, but 9 is not an octal
    // digit. The -rpcauth values fail on too many colon pieces, a missing '$', a missing colon and
    // a second '$'. The last message is only a prefix, since the path that follows varies.
    const struct {
        std::vector<std::pair<std::string, std::string>> options;
        std::string message;
    } cases[] = {
        {{{"-rpccookieperms", "world"}}, "Invalid -rpccookieperms=world; must be one of 'owner', 'group', or 'all'."},
        {{{"-rpccookieperms", "0999"}}, "Invalid -rpccookieperms=0999; must be one of 'owner', 'group', or 'all'."},
        {{{"-rpcuser", "a:b"}, {"-rpcpassword", "p"}}, cred_error},
        {{{"-rpcuser", "a"}, {"-rpcpassword", "p:q"}}, cred_error},
        {{{"-rpcauth", "a:b$c:d:e"}}, "Invalid -rpcauth argument."},
        {{{"-rpcauth", "a:bc"}}, "Invalid -rpcauth argument."},
        {{{"-rpcauth", "a"}}, "Invalid -rpcauth argument."},
        {{{"-rpcauth", "a:b$c$d"}}, "Invalid -rpcauth argument."},
        {{{"-rpccookiefile", "missing-dir/c"}}, "Unable to open cookie authentication file "},
    };
    for (const auto& tc : cases) {
        // Drops anything a previous case loaded before its failure.
        rpc_auth_detail::ClearRPCAuthentication();
        for (const auto& [name, value] : tc.options) Force(name, value);
        LogCapture log;
        EXPECT_FALSE(InitRPCAuthentication()) << tc.message;
        EXPECT_TRUE(log.Contains(tc.message)) << tc.message << "\n" << log.Text();
        EXPECT_FALSE(log.Contains("p:q"));
        // Leftover options would make the next case fail for the wrong reason: "world" would still
        // be rejected when the password cases run. Only this case's names are erased, so the
        // -datadir from SetUp stays. Keys are stored without the leading dash, hence substr(1).
        g_args_manager.LockSettings([&](common::Settings& s) {
            for (const auto& opt : tc.options) s.forced_values.erase(opt.first.substr(1));
        });
    }
}

TEST_F(HttpRpcAuthTest, CookiePermissionOption)
{
    // "", "0" and "1" act as if no mode were given: 0600 and no log line. "owner" gives the same
    // mode but is logged, so `marked` tells the two apart.
    const struct {
        std::string value;
        unsigned mode;
        bool marked;
    } cases[] = {{"", 0600, false}, {"0", 0600, false}, {"1", 0600, false}, {"group", 0640, true}, {"all", 0644, true},
                 {"owner", 0600, true}, {"0604", 0604, true}};
    for (const auto& tc : cases) {
        // Nothing here removes the cookie between rounds, so "owner" after "all" also shows that
        // the mode returns from 0644 to 0600.
        Force("-rpccookieperms", tc.value);
        LogCapture log;
        ASSERT_TRUE(InitRPCAuthentication()) << tc.value;
        struct stat st {};
        ASSERT_EQ(::stat((m_dir / ".cookie").c_str(), &st), 0);
        // The mask drops the file type but keeps setuid, setgid and sticky, which must be zero
        // too. With the umask of 077 from SetUp, file creation alone could not grant group or
        // others anything, so 0640, 0644 and 0604 show that the mode is set explicitly.
        EXPECT_EQ(st.st_mode & 07777, tc.mode) << tc.value;
        EXPECT_EQ(log.Contains("Permissions used for cookie (set by -rpccookieperms): "), tc.marked) << tc.value;
    }
}

TEST_F(HttpRpcAuthTest, AuthFileLinesAndNegation)
{
    const auto fixtures = HttpRpcAuthFixtures();
    Force("-rpccookiefile", false);
    const std::string file = fs::PathToString(m_dir / "auth.txt");
    const std::string crlf = fs::PathToString(m_dir / "crlf.txt");
    {
        std::ofstream out{file, std::ios::binary};
        out << fixtures[0].line << "\n\nnot a credential\n";
        std::ofstream out2{crlf, std::ios::binary};
        out2 << fixtures[3].line << "\r\n";
    }
    // The absent file comes first, so the logins below also prove that it does not stop the later
    // files from loading.
    ForceList("-rpcauthfile", {fs::PathToString(m_dir / "absent.txt"), file, crlf});
    {
        LogCapture log;
        // Bad lines in a file are skipped and startup succeeds, whereas a malformed -rpcauth value
        // makes it fail.
        ASSERT_TRUE(InitRPCAuthentication());
        EXPECT_TRUE(log.Contains("RPC authentication cookie file generation is disabled."));
        EXPECT_FALSE(log.Contains("Invalid line 1 in -rpcauthfile=" + file));
        EXPECT_TRUE(log.Contains("WARNING: Invalid line 2 in -rpcauthfile=" + file + "; ignoring"));
        EXPECT_TRUE(log.Contains("WARNING: Invalid line 3 in -rpcauthfile=" + file + "; ignoring"));
        EXPECT_FALSE(log.Contains("absent.txt")); // an unreadable file is silent
        EXPECT_TRUE(Check(HttpRpcAuthBasic("bob:pass-one")));
        // The carriage return stays part of the wallet piece: the line parses, with the wallet "\r".
        std::string wallet;
        EXPECT_TRUE(Check(HttpRpcAuthBasic("carol:carolpw"), nullptr, &wallet));
        EXPECT_EQ(wallet, "\r");
    }

    rpc_auth_detail::ClearRPCAuthentication();
    // The -rpcauthfile list is still in force here, so bob's refusal below shows that negating
    // -rpcauth switches off the files as well.
    Force("-rpcauth", false);
    LogCapture log;
    ASSERT_TRUE(InitRPCAuthentication());
    EXPECT_FALSE(log.Contains("Using rpcauth authentication."));
    EXPECT_FALSE(Check(HttpRpcAuthBasic("bob:pass-one")));
}

TEST_F(HttpRpcAuthTest, WhitelistSetAlgebra)
{
    Force("-rpccookiefile", false);
    // Repeated entries for one user intersect: {a,b} and {b,c} leave {b}. A bare "alice" gives an
    // empty set when it comes first, and a later "alice:a" cannot widen it; coming second, it
    // changes nothing. Commas and spaces both split, so "a, b" has an empty piece between them.
    const struct {
        std::vector<std::string> values;
        std::set<std::string> alice;
    } cases[] = {
        {{"alice:a,b", "alice:b,c"}, {"b"}},
        {{"alice:a"}, {"a"}},
        {{"alice:a", "alice"}, {"a"}},
        {{"alice", "alice:a"}, {}},
        {{"alice"}, {}},
        {{"alice:a, b"}, {"a", "", "b"}},
        {{"alice:x y,z", "bob:q"}, {"x", "y", "z"}},
    };
    for (const auto& tc : cases) {
        rpc_auth_detail::ClearRPCAuthentication();
        ForceList("-rpcwhitelist", tc.values);
        ASSERT_TRUE(InitRPCAuthentication());
        // Holds for the empty sets too: being listed is separate from having any method allowed.
        EXPECT_TRUE(RpcUserHasWhitelist("alice"));
        EXPECT_EQ(GetAllowedRPCMethods("alice"), tc.alice) << tc.values[0];
        EXPECT_TRUE(RpcWhitelistDefault());
        for (const std::string& m : tc.alice) EXPECT_TRUE(RpcWhitelistAllows("alice", m));
        EXPECT_FALSE(RpcWhitelistAllows("alice", "stop"));
    }
    // Queries never add users.
    EXPECT_FALSE(RpcWhitelistAllows("nobody", "x"));
    // Asked after RpcWhitelistAllows on purpose: a lookup that inserted the user would show up
    // here.
    EXPECT_FALSE(RpcUserHasWhitelist("nobody"));
}

TEST_F(HttpRpcAuthTest, WhitelistDefaultAndAllowedMethods)
{
    Force("-rpccookiefile", false);
    const std::vector<std::string> commands_vec = g_rpc_command_table.listCommands();
    // Turned into a set because GetAllowedRPCMethods returns one, so order plays no part in the
    // comparison.
    const std::set<std::string> all_commands{commands_vec.begin(), commands_vec.end()};
    const struct {
        std::vector<std::string> whitelist;
        // nullopt means the option is not given, in which case the default follows whether any
        // -rpcwhitelist entry exists; an explicit value overrides that.
        std::optional<bool> default_option;
        bool expected_default;
    } cases[] = {
        {{}, std::nullopt, false},
        {{}, true, true},
        {{"alice:a"}, std::nullopt, true},
        {{"alice:a"}, false, false},
    };
    for (const auto& tc : cases) {
        rpc_auth_detail::ClearRPCAuthentication();
        ForceList("-rpcwhitelist", tc.whitelist);
        if (tc.default_option) {
            Force("-rpcwhitelistdefault", *tc.default_option);
        } else {
            // Without this the `true` forced in the second case would survive into the third,
            // which expects true as well and would then pass without testing the derived default.
            g_args_manager.LockSettings([](common::Settings& s) { s.forced_values.erase("rpcwhitelistdefault"); });
        }
        ASSERT_TRUE(InitRPCAuthentication());
        EXPECT_EQ(RpcWhitelistDefault(), tc.expected_default);
        // Bob has no entry in any case, so the default alone decides: nothing when it is on, every
        // registered command when it is off.
        EXPECT_EQ(GetAllowedRPCMethods("bob"), tc.expected_default ? std::set<std::string>{} : all_commands);
        if (!tc.whitelist.empty()) {
            // A listed user keeps exactly the listed methods, even with the default switched off.
            EXPECT_EQ(GetAllowedRPCMethods("alice"), std::set<std::string>{"a"});
        }
    }
}

} // namespace
