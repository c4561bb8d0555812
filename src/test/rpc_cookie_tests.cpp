// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/request.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/fs_helpers.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string CookieTestRead(const fs::path& path)
{
    std::ifstream f{path, std::ios::binary};
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void CookieTestWrite(const fs::path& path, const std::string& text)
{
    std::ofstream f{path, std::ios::binary | std::ios::trunc};
    f << text;
}

unsigned CookieTestMode(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

bool CookieTestIsCookie(const std::string& text)
{
    if (text.size() != 75 || text.rfind("__cookie__:", 0) != 0) return false;
    for (char c : text.substr(11)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

/** The process-wide arguments point at a fresh data directory; the forced values go away after. */
class RpcCookieTest : public ::testing::Test
{
protected:
    TempDir m_dir{"tw_cookie"};

    void SetUp() override
    {
        ::umask(077);
        g_args_manager.ForceString("-datadir", fs::PathToString(m_dir.path()));
        g_args_manager.ResetPathCache();
        // The main network keeps its files at the top of the data directory.
        SelectBaseParams(ChainType::MAIN);
    }
    void TearDown() override
    {
        g_args_manager.LockSettings([](common::Settings& s) {
            s.forced_values.erase("datadir");
            s.forced_values.erase("rpccookiefile");
        });
        g_args_manager.ResetPathCache();
    }
    void SetCookieFile(const std::string& value) { g_args_manager.ForceString("-rpccookiefile", value); }
};

TEST_F(RpcCookieTest, GeneratesFreshCookieReadAndDeleted)
{
    LogCapture log;
    std::string first, second;
    ASSERT_TRUE(GenerateAuthCookie(&first, {std::nullopt, false}));
    const fs::path path = m_dir / ".cookie";
    EXPECT_EQ(AuthCookiePath(), path);
    EXPECT_EQ(AuthCookiePath(true), m_dir / ".cookie.tmp");
    EXPECT_TRUE(CookieTestIsCookie(first)) << first;
    EXPECT_EQ(CookieTestRead(path), first);
    EXPECT_FALSE(fs::exists(m_dir / ".cookie.tmp"));
    EXPECT_EQ(CookieTestMode(path), 0600u);
    EXPECT_TRUE(log.Contains("Generated RPC authentication cookie " + fs::PathToString(path)));
    EXPECT_TRUE(log.Contains("Permissions used for cookie: rw-------"));
    EXPECT_FALSE(log.Contains(first.substr(11)));

    ASSERT_TRUE(GenerateAuthCookie(&second, {std::nullopt, false}));
    EXPECT_TRUE(CookieTestIsCookie(second));
    EXPECT_NE(first, second);

    std::string read;
    ASSERT_TRUE(ReadAuthCookie(&read));
    EXPECT_EQ(read, second);
    // Only the first line counts.
    CookieTestWrite(path, second + "\nmore");
    ASSERT_TRUE(ReadAuthCookie(&read));
    EXPECT_EQ(read, second);
    CookieTestWrite(path, "");
    ASSERT_TRUE(ReadAuthCookie(&read));
    EXPECT_EQ(read, "");

    // A file somebody else rewrote stays; our own cookie is removed.
    CookieTestWrite(path, "__cookie__:other");
    DeleteAuthCookie();
    EXPECT_TRUE(fs::exists(path));
    CookieTestWrite(path, second);
    DeleteAuthCookie();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(ReadAuthCookie(&read));
    DeleteAuthCookie(); // nothing there: no failure
}

TEST_F(RpcCookieTest, CookiePathChoices)
{
    TempDir other{"tw_cookie_abs"};
    const struct {
        std::string option;
        fs::path expected;
    } cases[] = {
        {"sub/c", m_dir / "sub" / "c"},
        {fs::PathToString(other / "c"), other / "c"},
    };
    fs::create_directories(m_dir / "sub");
    for (const auto& tc : cases) {
        SetCookieFile(tc.option);
        std::string cookie;
        ASSERT_TRUE(GenerateAuthCookie(&cookie, {std::nullopt, false})) << tc.option;
        EXPECT_EQ(CookieTestRead(tc.expected), cookie) << tc.option;
        EXPECT_FALSE(fs::exists(fs::path{tc.expected} += ".tmp"));
        std::string read;
        ASSERT_TRUE(ReadAuthCookie(&read));
        EXPECT_EQ(read, cookie);
    }

    // -norpccookiefile: success, no text and no file.
    g_args_manager.ForceSetting("-rpccookiefile", false);
    EXPECT_TRUE(AuthCookiePath().empty());
    std::string untouched{"x"};
    EXPECT_TRUE(GenerateAuthCookie(&untouched, {std::nullopt, false}));
    EXPECT_EQ(untouched, "x");
    EXPECT_FALSE(fs::exists(m_dir / ".cookie"));
    EXPECT_FALSE(fs::exists(m_dir / ".cookie.tmp"));
    EXPECT_TRUE(ReadAuthCookie(&untouched));
    EXPECT_EQ(untouched, "x");
}

TEST_F(RpcCookieTest, StaleTemporaryReplacedAndPermissionSettings)
{
    const struct {
        std::optional<fs::perms> perms;
        bool given;
        unsigned mode;
        std::string line;
    } cases[] = {
        {std::nullopt, false, 0600, "Permissions used for cookie: rw-------"},
        {std::nullopt, true, 0600, "Permissions used for cookie: rw-------"},
        {ParsePermissionOption("group"), true, 0640, "Permissions used for cookie (set by -rpccookieperms): rw-r-----"},
        {ParsePermissionOption("all"), true, 0644, "Permissions used for cookie (set by -rpccookieperms): rw-r--r--"},
        {ParsePermissionOption("0604"), true, 0604, "Permissions used for cookie (set by -rpccookieperms): rw----r--"},
    };
    for (const auto& tc : cases) {
        CookieTestWrite(m_dir / ".cookie.tmp", "stale");
        ::chmod((m_dir / ".cookie.tmp").c_str(), 0666);
        LogCapture log;
        std::string cookie;
        ASSERT_TRUE(GenerateAuthCookie(&cookie, {tc.perms, tc.given}));
        EXPECT_EQ(CookieTestRead(m_dir / ".cookie"), cookie);
        EXPECT_EQ(CookieTestMode(m_dir / ".cookie"), tc.mode) << tc.line;
        EXPECT_TRUE(log.Contains(tc.line)) << tc.line;
        EXPECT_FALSE(fs::exists(m_dir / ".cookie.tmp"));
    }
}

TEST_F(RpcCookieTest, LinkAtTemporaryNameIsNeverFollowed)
{
    const fs::path target = m_dir / "victim";
    CookieTestWrite(target, "precious");
    ::chmod(target.c_str(), 0644);
    const fs::path tmp = m_dir / ".cookie.tmp";
    // A link planted between clearing the name and creating the file.
    fs::create_symlink(target, tmp);
    EXPECT_EQ(rpc_cookie_detail::CreateCookieTemp(tmp, fs::perms{0640}), -1);
    EXPECT_EQ(CookieTestRead(target), "precious");
    EXPECT_EQ(CookieTestMode(target), 0644u);
    EXPECT_TRUE(fs::is_symlink(tmp));

    // A dangling link is not followed either: nothing is created at its target.
    const fs::path dangling_tmp = m_dir / "d.tmp";
    fs::create_symlink(m_dir / "nowhere", dangling_tmp);
    EXPECT_EQ(rpc_cookie_detail::CreateCookieTemp(dangling_tmp, std::nullopt), -1);
    EXPECT_FALSE(fs::exists(m_dir / "nowhere"));

    // Through the whole generation: a name that cannot be created afresh fails with its message.
    fs::create_directories(m_dir / "blocked.tmp");
    CookieTestWrite(m_dir / "blocked.tmp" / "keep", "x");
    SetCookieFile("blocked");
    LogCapture log;
    std::string cookie{"unchanged"};
    EXPECT_FALSE(GenerateAuthCookie(&cookie, {std::nullopt, false}));
    EXPECT_EQ(cookie, "unchanged");
    EXPECT_TRUE(log.Contains("Unable to open cookie authentication file " +
                             fs::PathToString(m_dir / "blocked.tmp") + " for writing"));
    EXPECT_FALSE(fs::exists(m_dir / "blocked"));
}

} // namespace
