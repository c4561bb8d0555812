// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The commands that list, create, load and unload wallets, called through the wallet command table as
// the server calls them, over a regtest node and real SQLite wallets in a temporary directory.

#include <wallet/rpc/wallet.h>

#include <common/args.h>
#include <addresstype.h>
#include <key.h>
#include <outputtype.h>
#include <script/script.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/forced_settings.h>
#include <test/util/wallet_requests.h>
#include <test/util/legacy_wallet.h>
#include <test/util/logcapture.h>
#include <test/util/python.h>
#include <test/util/rpc_help_golden.h>
#include <test/util/rpc_table_caller.h>
#include <test/util/tempdir.h>
#include <test/util/wait.h>
#include <test/util/wallet.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <wallet/context.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace wallet_rpc_lifecycle_tests {
namespace {

using wallet::CWallet;

// The value Error() gives when a call goes through. Comparing it with an expected pair such as
// (-4, "Wallet usage is restricted.") then fails the check and prints both sides, so a refusal
// that has stopped happening shows up as a mismatch. The refusals expected in these tests have
// negative codes, which keeps 0 free for this use.
const std::pair<int, std::string> NO_ERROR{0, "no error"};

void RegisterWalletRows(RPCCommandTable& table)
{
    // The row must be bound by reference: the table is given its address, and a copy made by the
    // loop would be gone at the end of its iteration.
    for (const CRPCCommand& row : wallet::WalletRPCCommands()) table.appendCommand(row.name, &row);
}

// Builds a positional argument list from mixed strings, booleans and nulls. A null element keeps
// its place, so Arr({"x", UniValue{}}) has two arguments with the second left unset, while Arr({})
// has none.
UniValue Arr(std::vector<UniValue> values)
{
    UniValue arr{UniValue::VARR};
    for (UniValue& v : values) arr.push_back(std::move(v));
    return arr;
}

/** A node with a data directory for its settings, a wallets directory, a wallet context over them and
 *  the wallet command table, every reply checked against its command's description. */
class LifecycleRpcTest : public ::testing::Test, protected WalletRequestFixture
{
protected:
    LifecycleRpcTest() : WalletRequestFixture{2} {}

    // Puts a request together by hand, standing in for the server's HTTP layer. An empty
    // restriction means an unrestricted caller; "-" is refused for each wallet name it is tried
    // with here, even for one spelled "-".
    JSONRPCRequest Request(const std::string& method, UniValue params, const std::string& uri, const std::string& restriction)
    {
        JSONRPCRequest request;
        request.strMethod = method;
        request.params = std::move(params);
        // The endpoint goes in undecoded, so percent escapes are left to the command:
        // "/wallet/w1%00" has to come out there as the three bytes w, 1 and NUL.
        request.URI = uri;
        request.m_wallet_restriction = restriction;
        // The request holds a pointer to the fixture's wallet context, so it must not be used
        // after the fixture is gone.
        request.context = &context;
        return request;
    }

    /** The reply of an unrestricted call (or of the restriction given); errors are thrown. */
    UniValue Call(const std::string& method, UniValue params = UniValue{UniValue::VARR}, const std::string& uri = "/",
                  const std::string& restriction = "")
    {
        // Going through the table's execute and not straight to a handler lets params be an object
        // of named arguments as well as an array.
        return caller.Table().execute(Request(method, std::move(params), uri, restriction));
    }

    /** (code, message) of the call's error, or NO_ERROR. */
    std::pair<int, std::string> Error(const std::string& method, UniValue params, const std::string& uri = "/",
                                      const std::string& restriction = "")
    {
        // RPC errors are thrown as UniValue objects with a code and a message, and that is the one
        // type caught. Another exception escapes and fails the test, so it cannot pass for an
        // expected refusal.
        try {
            Call(method, std::move(params), uri, restriction);
        } catch (const UniValue& error) {
            return {error["code"].getInt<int>(), error["message"].get_str()};
        }
        return NO_ERROR;
    }

    // Asks listwallets itself, so the names come in load order and comparisons with this result
    // check the order too.
    std::vector<std::string> Loaded()
    {
        std::vector<std::string> names;
        // The reply is kept in a named variable because get_values() refers into it; looping over
        // a temporary's values would read freed memory.
        const UniValue reply{Call("listwallets")};
        for (const UniValue& name : reply.get_values()) names.push_back(name.get_str());
        return names;
    }

    /** createwallet of a blank wallet (quick to make), returning the reply. */
    UniValue CreateBlank(const std::string& name, UniValue load_on_startup = UniValue{})
    {
        // By position: name, private keys disabled (false), blank (true), pass phrase (null),
        // avoid reuse (false), descriptors (true), load on startup. A null in the last place
        // leaves the startup list as it is.
        return Call("createwallet", Arr({name, false, true, UniValue{}, false, true, std::move(load_on_startup)}));
    }

    RpcTableCaller caller{&RegisterWalletRows};
};

// Compares what is loaded with what lies on disk: listwallets reports the three wallets made here,
// while listwalletdir also finds a legacy file that was merely copied in.
TEST_F(LifecycleRpcTest, ListingLoadedWalletsAndTheWalletDirectory)
{
    EXPECT_EQ(Call("listwallets").write(), "[]");
    EXPECT_EQ(Call("listwalletdir").write(), R"({"wallets":[]})");

    CreateBlank("b");
    CreateBlank("nested/a");
    // The unnamed wallet's file lies directly in the wallet directory.
    CreateBlank("");
    // A legacy file is listed like the others, although it cannot be loaded.
    fs::create_directories(wallet_dir / "old");
    // The file sits at old/wallet.dat, so the directory name "old" becomes the wallet's name in
    // the listing, just as "nested/a" is named by its path below the wallets directory.
    fs::copy_file(fs::PathFromString(std::string{TW_TEST_DATA_DIR} + "/legacy_wallet/simple_le.dat"), wallet_dir / "old" / "wallet.dat");

    // Load order, whatever the caller is restricted to.
    for (const std::string restriction : {"", "b", "-"}) {
        SCOPED_TRACE(restriction);
        EXPECT_EQ(Call("listwallets", UniValue{UniValue::VARR}, "/", restriction).write(), R"(["b","nested/a",""])");
    }

    const UniValue dir{Call("listwalletdir")};
    ASSERT_EQ(dir.get_keys(), std::vector<std::string>{"wallets"});
    // A multiset, because directory order is not fixed and because a wallet listed twice must
    // still be noticed; a plain set would merge the two.
    std::multiset<std::string> names;
    for (const UniValue& entry : dir["wallets"].get_values()) {
        EXPECT_EQ(entry.get_keys(), std::vector<std::string>{"name"});
        names.insert(entry["name"].get_str());
    }
    EXPECT_EQ(names, (std::multiset<std::string>{"", "b", "nested/a", "old"}));

    // Neither command needs more than its table row: listwalletdir not even a wallet context.
    JSONRPCRequest bare{Request("listwalletdir", UniValue{UniValue::VARR}, "/", "")};
    // An empty context replaces the one Request() filled in. The four entries found next are the
    // unnamed wallet, b, nested/a and old.
    bare.context = std::any{};
    EXPECT_EQ(caller.Table().execute(bare)["wallets"].size(), 4U);
    bare.strMethod = "listwallets";
    // Error() cannot be used here, since it builds its own request with the context set. A call
    // that returns normally reaches ADD_FAILURE and fails the test.
    try {
        caller.Table().execute(bare);
        ADD_FAILURE() << "listwallets without a wallet context";
    } catch (const UniValue& error) {
        EXPECT_EQ(error["code"].getInt<int>(), -32603);
        EXPECT_EQ(error["message"].get_str(), "Wallet context not found");
    }
}

// Runs a table of creations in one wallets directory. Successful ones stay loaded for the rest of
// the loop, so a new success case needs a name of its own; refused ones must leave the list of
// loaded wallets unchanged.
TEST_F(LifecycleRpcTest, CreatewalletFlagsPassphrasesAndRefusals)
{
    const std::string RESTRICTED{"Wallet usage is restricted."};
    const std::string LEGACY{"Legacy wallets are not supported. Create a descriptor wallet."};
    const std::string SIGNER{"Private keys must be disabled when using an external signer"};
    const std::string WATCH_PASS{"Passphrase provided but private keys are disabled. A passphrase is only used to encrypt "
                                 "private keys, so cannot be used for wallets with private keys disabled."};
    const std::string EMPTY_PASS{"Empty string given as passphrase, wallet will not be encrypted."};
    // Made before the loop so that the "existing" case, the last one, finds a store already there.
    CreateBlank("taken");

    struct Case {
        std::string label;
        UniValue params;
        std::string restriction;
        int code;
        std::string message; //!< the whole error, or for success the one warning ("" none)
        uint64_t flags{0};   //!< for success: the flags that must be set
        bool encrypted{false};
    };
    // The three legacy cases show the order of the checks. An unrestricted caller gets the legacy
    // refusal even with the other options set, including two that conflict with nothing; a caller
    // restricted to "x" who asks for "old" is told of the restriction first.
    const std::vector<Case> cases{
        {"default", Arr({"plain"}), "", 0, "", wallet::WALLET_FLAG_DESCRIPTORS},
        {"no private keys", Arr({"watch", true}), "", 0, "", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS},
        {"blank", Arr({"blank", false, true}), "", 0, "", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET},
        {"avoid reuse", Arr({"reuse", false, false, UniValue{}, true}), "", 0, "",
         wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_AVOID_ADDRESS_REUSE},
        {"empty passphrase", Arr({"emptypass", false, false, ""}), "", 0, EMPTY_PASS, wallet::WALLET_FLAG_DESCRIPTORS},
        {"passphrase", Arr({"secret", false, false, "correct horse"}), "", 0, "", wallet::WALLET_FLAG_DESCRIPTORS, true},
        {"restricted to it", Arr({"mine"}), "mine", 0, "", wallet::WALLET_FLAG_DESCRIPTORS},
        {"restricted to another", Arr({"theirs"}), "mine", -4, RESTRICTED},
        {"restricted to none", Arr({"-"}), "-", -4, RESTRICTED},
        // Refused whatever else is asked, and before the restriction only when the caller may use it.
        {"legacy", Arr({"old", false, false, UniValue{}, false, false}), "", -4, LEGACY},
        {"legacy, all else valid", Arr({"old", true, true, UniValue{}, true, false, true, true}), "", -4, LEGACY},
        {"legacy by another's caller", Arr({"old", false, false, UniValue{}, false, false}), "x", -4, RESTRICTED},
        {"signer with keys", Arr({"signer", false, false, UniValue{}, false, true, UniValue{}, true}), "", -4, SIGNER},
        {"passphrase without keys", Arr({"watchpass", true, false, "pw"}), "", -4, WATCH_PASS},
        // An existing store is a wallet error here, not "already exists".
        {"existing", Arr({"taken"}), "", -4, "Wallet file verification failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name{c.params[0].get_str()};
        if (c.code != 0) {
            // Taken afresh for each refusal, since earlier successes have lengthened the list by
            // then.
            const std::vector<std::string> before{Loaded()};
            const auto [code, message]{Error("createwallet", c.params, "/", c.restriction)};
            EXPECT_EQ(code, c.code);
            if (c.label == "existing") {
                // rfind with position 0 matches at the very start or not at all, so this is a
                // prefix test. The rest of the message is left open, and the trailing space makes
                // sure that more text follows.
                EXPECT_EQ(message.rfind(c.message + " ", 0), 0U) << message;
            } else {
                EXPECT_EQ(message, c.message);
            }
            EXPECT_EQ(Loaded(), before);
            continue;
        }
        const UniValue reply{Call("createwallet", c.params, "/", c.restriction)};
        EXPECT_EQ(reply["name"].get_str(), name);
        if (c.message.empty()) {
            // With nothing to warn about the key is left out altogether; an empty "warnings" array
            // would fail here.
            EXPECT_FALSE(reply.exists("warnings"));
        } else {
            // The expected JSON is glued together by hand, which works while the warning text has
            // no quotes or backslashes that would be escaped.
            EXPECT_EQ(reply["warnings"].write(), "[\"" + c.message + "\"]");
        }
        const std::shared_ptr<CWallet> w{wallet::GetWallet(context, name)};
        ASSERT_TRUE(w);
        // Masking with the expected flags checks that those are set and lets further ones pass.
        // For "blank" both the descriptor and the blank bit must be there.
        EXPECT_EQ(w->GetWalletFlags() & c.flags, c.flags);
        EXPECT_FALSE(w->IsWalletFlagSet(wallet::WALLET_FLAG_EXTERNAL_SIGNER));
        EXPECT_EQ(w->IsCrypted(), c.encrypted);
        // A wallet created with a pass phrase is handed back locked, so encrypted and locked go
        // together in these cases.
        EXPECT_EQ(w->IsLocked(), c.encrypted);
    }
    // "old" was asked for in the three refused legacy cases. None may have registered a wallet,
    // and the refusal must come before a directory is made for it.
    EXPECT_FALSE(wallet::GetWallet(context, "old"));
    EXPECT_FALSE(fs::exists(wallet_dir / "old"));
}

TEST_F(LifecycleRpcTest, PassphrasesStayOutOfRepliesAndLogs)
{
    // The length is given because a plain C string would end at the NUL: 4 characters of "pass",
    // the NUL and 11 of "phrase-7c1e" make 16.
    const std::string passphrase{"pass\0phrase-7c1e", 16};
    // Set up before the call, so that what is logged during the creation is caught.
    LogCapture log;
    const UniValue reply{Call("createwallet", Arr({"enc", false, true, passphrase}))};
    // The search is for the part after the NUL. Looking for the whole pass phrase could miss a
    // leak, since JSON writes the NUL as an escape and the text would no longer match.
    EXPECT_EQ(reply.write().find("phrase-7c1e"), std::string::npos);
    EXPECT_FALSE(log.Contains("phrase-7c1e"));
    const std::shared_ptr<CWallet> w{wallet::GetWallet(context, "enc")};
    ASSERT_TRUE(w);
    // The NUL byte is part of the pass phrase: the text cut at it does not open the wallet.
    EXPECT_FALSE(w->Unlock(SecureString{"pass"}));
    // Filled by pointer and length so that the NUL and what follows it are kept.
    SecureString whole;
    whole.assign(passphrase.data(), passphrase.size());
    EXPECT_TRUE(w->Unlock(whole));
}

TEST_F(LifecycleRpcTest, LoadwalletChecksInOrder)
{
    CreateBlank("w");
    CreateBlank("other");
    // From here on "w" exists on disk but is not loaded, while "other" is loaded. The cases need
    // both states to tell "already loaded" from the other refusals.
    ASSERT_EQ(Call("unloadwallet", Arr({"w"})).write(), "{}");
    fs::create_directories(wallet_dir / "legacy");
    fs::copy_file(fs::PathFromString(std::string{TW_TEST_DATA_DIR} + "/legacy_wallet/simple_le.dat"), wallet_dir / "legacy" / "wallet.dat");

    struct Case {
        std::string name;
        std::string restriction;
        int code;
        std::string message; //!< the whole message, or its start when it ends in "..."
    };
    // For "-" there is no wallet on disk, yet the answer is the restriction and not a failed
    // verification: the restriction is settled before the store is looked at. A restricted caller
    // thus learns nothing about which files exist.
    const std::vector<Case> cases{
        {"other", "", -35, "Wallet \"other\" is already loaded."},
        {"other", "other", -35, "Wallet \"other\" is already loaded."},
        {"w", "other", -18, "Wallet usage is restricted."},
        {"w", "-", -18, "Wallet usage is restricted."},
        {"-", "-", -18, "Wallet usage is restricted."},
        {"missing", "", -18, "Wallet file verification failed. ..."},
        {"legacy", "", -18, "Wallet file verification failed. Failed to open database path '..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " as " + c.restriction);
        const auto [code, message]{Error("loadwallet", Arr({c.name}), "/", c.restriction)};
        EXPECT_EQ(code, c.code);
        if (c.message.ends_with("...")) {
            // Drops the three dots and compares the start. "Failed to open database path '..."
            // therefore matches up to and including the opening quote, and the path, which differs
            // from run to run, is ignored.
            const std::string start{c.message.substr(0, c.message.size() - 3)};
            EXPECT_EQ(message.substr(0, start.size()), start) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
    }
    // The refused loads have added nothing, so a failure part way through does not leave a wallet
    // behind in the list.
    EXPECT_EQ(Loaded(), std::vector<std::string>{"other"});

    const UniValue reply{Call("loadwallet", Arr({"w"}), "/", "w")};
    EXPECT_EQ(reply.write(), R"({"name":"w"})");
    // "w" was created first but now comes second: unloading took it out, and loading put it at the
    // end.
    EXPECT_EQ(Loaded(), (std::vector<std::string>{"other", "w"}));
}

// The wallet can be named by the endpoint, by the argument or by both. The refusals run first and
// must leave both wallets loaded for the successful calls that follow.
TEST_F(LifecycleRpcTest, UnloadwalletNamesAndRefusals)
{
    CreateBlank("w");
    CreateBlank("v");
    const std::string DIFFERENT{"The RPC endpoint wallet and the wallet name parameter specify different wallets"};
    const std::string NEITHER{"Either the RPC endpoint wallet or the wallet name parameter must be provided"};
    const std::string NOT_LOADED{"Requested wallet does not exist or is not loaded"};

    struct Case {
        std::string uri;
        UniValue params;
        std::string restriction;
        int code;
        std::string message;
    };
    // Both wallets of the first case are loaded, so the conflict alone refuses it. A null argument
    // counts as not given, and names are case sensitive ("W" is not "w"). A caller restricted to
    // "v" who names "w" gets the same answer as for an unknown wallet and cannot tell that it is
    // loaded.
    const std::vector<Case> cases{
        {"/wallet/w", Arr({"v"}), "", -8, DIFFERENT},
        {"/", Arr({}), "", -8, NEITHER},
        {"/", Arr({UniValue{}}), "", -8, NEITHER},
        {"/", Arr({"unknown"}), "", -18, NOT_LOADED},
        {"/wallet/unknown", Arr({}), "", -18, NOT_LOADED},
        {"/", Arr({"W"}), "", -18, NOT_LOADED},
        {"/", Arr({"w"}), "v", -18, NOT_LOADED},
        {"/", Arr({"w"}), "-", -18, NOT_LOADED},
        {"/wallet/w", Arr({}), "v", -18, NOT_LOADED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri + " " + c.params.write() + " as " + c.restriction);
        EXPECT_EQ(Error("unloadwallet", c.params, c.uri, c.restriction), std::make_pair(c.code, c.message));
    }
    EXPECT_EQ(Loaded(), (std::vector<std::string>{"w", "v"}));

    // By endpoint, by argument, by both agreeing; a second time the wallet is gone.
    EXPECT_EQ(Call("unloadwallet", Arr({}), "/wallet/w").write(), "{}");
    EXPECT_EQ(Error("unloadwallet", Arr({}), "/wallet/w"), std::make_pair(-18, NOT_LOADED));
    EXPECT_EQ(Call("unloadwallet", Arr({"v"}), "/wallet/v", "v").write(), "{}");
    EXPECT_EQ(Error("unloadwallet", Arr({"v"})), std::make_pair(-18, NOT_LOADED));
    EXPECT_EQ(Loaded(), std::vector<std::string>{});

    // Named arguments reach the same places.
    CreateBlank("n");
    // An object in place of an array makes the table match arguments by name. The order of the
    // keys here is that of the parameters, but it is the names that place them.
    UniValue named{UniValue::VOBJ};
    named.pushKV("wallet_name", "n");
    named.pushKV("load_on_startup", false);
    EXPECT_EQ(Call("unloadwallet", named).write(), "{}");
    EXPECT_EQ(Loaded(), std::vector<std::string>{});
}

TEST_F(LifecycleRpcTest, NamesHoldingANulAreRefusedBeforeAnyPathIsFormed)
{
    CreateBlank("w1");
    const std::string backup{fs::PathToString(data_dir.path() / "w1.bak")};
    // A real backup is taken first, so that in the restorewallet and backupwallet cases the NUL is
    // the one thing wrong with the request.
    Call("backupwallet", Arr({backup}), "/wallet/w1");
    // Lists what lies under the wallets directory, at every depth. Comparing the list before and
    // after the refused calls shows that none of them created or removed a file or directory.
    const auto entries{[&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(wallet_dir)) found.push_back(entry.path());
        return found;
    }};
    const std::vector<fs::path> before{entries()};
    // Cut at the NUL each of these names w1, a loaded wallet; "\0" alone the wallets directory.
    const std::string w1_nul{"w1\0", 3};
    // The explicit length makes this a string of one NUL; without it the result would be the empty
    // string, which is a valid wallet name.
    const std::string nul{"\0", 1};
    // The expected text is built from the whole name by the wallet's own message function, so an
    // error that quotes the name cut at the NUL does not match.
    const auto invalid{[](const std::string& name) { return std::make_pair(-4, wallet::InvalidWalletNameError(name).original); }};
    struct Case {
        std::string method;
        UniValue params;
        std::string uri;
        std::string name;
    };
    // Both ways of naming a wallet are covered. In the endpoint cases %00 must be decoded before
    // the check, so "/wallet/w1%00" is reported as w1 plus NUL, the same name as in the argument
    // cases.
    const std::vector<Case> cases{
        {"createwallet", Arr({w1_nul}), "/", w1_nul},
        {"createwallet", Arr({"w2" + nul + "x"}), "/", "w2" + nul + "x"},
        {"loadwallet", Arr({w1_nul}), "/", w1_nul},
        {"restorewallet", Arr({nul, backup}), "/", nul},
        {"unloadwallet", Arr({w1_nul}), "/", w1_nul},
        {"unloadwallet", Arr({}), "/wallet/w1%00", w1_nul},
        {"migratewallet", Arr({w1_nul}), "/", w1_nul},
        {"migratewallet", Arr({}), "/wallet/w1%00", w1_nul},
        {"getwalletinfo", Arr({}), "/wallet/w1%00", w1_nul},
        {"backupwallet", Arr({backup}), "/wallet/%00", nul},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.uri);
        EXPECT_EQ(Error(c.method, c.params, c.uri), invalid(c.name));
    }
    // A file name holding a NUL would reach the file system cut short as well.
    const std::pair<int, std::string> nul_file{-8, "Invalid file name: it holds a NUL character"};
    // A bad file name gives -8, an invalid parameter, where a bad wallet name gives -4. The wallet
    // names in these two calls, "w1" and "r", are fine, so the file name decides.
    EXPECT_EQ(Error("backupwallet", Arr({backup + nul + "x"}), "/wallet/w1"), nul_file);
    EXPECT_EQ(Error("restorewallet", Arr({"r", backup + nul}), "/"), nul_file);
    // Holds for the table of cases and the two file name calls together: the directory is as it
    // was and "w1" is still the one wallet loaded.
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(Loaded(), std::vector<std::string>{"w1"});

    // The wallet zozo refuses them too, for callers other than these commands.
    wallet::DatabaseStatus status;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    wallet::DatabaseOptions options;
    // Asks for an existing wallet, so the load has no leave to create one. The status must be the
    // bad path one, which tells this refusal apart from a wallet that is not found.
    options.require_existing = true;
    EXPECT_FALSE(wallet::LoadWallet(context, w1_nul, std::nullopt, options, status, error, warnings));
    EXPECT_EQ(status, wallet::DatabaseStatus::FAILED_BAD_PATH);
    EXPECT_EQ(error.original, invalid(w1_nul).second);
    EXPECT_FALSE(wallet::ResolveWalletPath(w1_nul));
    EXPECT_FALSE(wallet::MigrateLegacyToDescriptorByName(w1_nul, {}, context));
    EXPECT_TRUE(wallet::IsValidWalletName("w1"));
    // The empty name stays valid because it stands for the unnamed wallet in the wallets directory
    // itself.
    EXPECT_TRUE(wallet::IsValidWalletName(""));
    EXPECT_FALSE(wallet::IsValidWalletName(nul));
}

// The first argument is the label as stored, the second the text asked for. They match if equal
// byte for byte, or if the stored label with its invalid UTF-8 replaced by U+FFFD equals the text.
// The replacement is applied to the stored side alone.
TEST(WalletLabels, AStoredLabelIsFoundByTheTextTheWalletAnswersForIt)
{
    EXPECT_TRUE(wallet::LabelMatches("cafe", "cafe"));
    EXPECT_TRUE(wallet::LabelMatches("", ""));
    EXPECT_FALSE(wallet::LabelMatches("cafe", "caf"));
    // Stored before labels were checked: found by its answered form, and as it stands.
    EXPECT_TRUE(wallet::LabelMatches("caf\xe9", "caf\xef\xbf\xbd"));
    EXPECT_TRUE(wallet::LabelMatches("caf\xe9", "caf\xe9"));
    // The two bytes are the start of an unfinished three-byte sequence. Each is answered as its
    // own U+FFFD (bytes EF BF BD), so two of them match and one does not.
    EXPECT_TRUE(wallet::LabelMatches("\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"));
    EXPECT_FALSE(wallet::LabelMatches("\xe2\x82", "\xef\xbf\xbd"));
    // An invalid byte is not read as Latin-1 or compared loosely with accented letters: it can
    // match U+FFFD or itself, not a properly encoded é.
    EXPECT_FALSE(wallet::LabelMatches("caf\xe8", "caf\xc3\xa9"));
    // A stored U+FFFD is an ordinary character.
    EXPECT_FALSE(wallet::LabelMatches("caf\xef\xbf\xbd", "caf\xe9"));
}

TEST_F(LifecycleRpcTest, UnloadwalletRefusesWhileARescanHoldsTheWallet)
{
    CreateBlank("w");
    {
        // The inner block matters. At its end the reserver lets go of the rescan and the pointer
        // of the wallet; an unload waits for other holders, so a pointer still held by this same
        // thread would block the call below.
        const std::shared_ptr<CWallet> w{wallet::GetWallet(context, "w")};
        wallet::WalletRescanReserver rescan{*w};
        ASSERT_TRUE(rescan.reserve());
        EXPECT_EQ(Error("unloadwallet", Arr({"w"})), std::make_pair(-4, std::string{"Wallet is currently rescanning. Abort existing rescan or wait."}));
        EXPECT_EQ(Loaded(), std::vector<std::string>{"w"});
    }
    // The refused call kept no reservation behind, and the unload left none.
    EXPECT_EQ(Call("unloadwallet", Arr({"w"})).write(), "{}");
    // Loaded again so that a reservation can be tried on the new instance, which must not start
    // out as if a rescan were running.
    Call("loadwallet", Arr({"w"}));
    const std::shared_ptr<CWallet> w{wallet::GetWallet(context, "w")};
    wallet::WalletRescanReserver rescan{*w};
    EXPECT_TRUE(rescan.reserve());
}

TEST_F(LifecycleRpcTest, UnloadwalletWaitsForOtherHoldersThenTheWalletLoadsAgain)
{
    CreateBlank("w");
    // A second owner besides the wallet context. It keeps the instance alive after the wallet has
    // been taken off the list.
    std::shared_ptr<CWallet> holder{wallet::GetWallet(context, "w")};
    ASSERT_TRUE(holder);

    // The unload needs a thread of its own because it blocks until the holder is released further
    // down. launch::async guarantees that; a deferred call would not start before get().
    std::future<UniValue> unload{std::async(std::launch::async, [this] { return Call("unloadwallet", Arr({"w"})); })};
    // The wallet leaves the list at once, but the call waits for the other holder to let go.
    ASSERT_TRUE(WaitUntil([this] { return wallet::GetWallets(context).empty(); }));
    // A timeout means the call has still not returned 200 ms on, although the wallet is off the
    // list already.
    EXPECT_EQ(unload.wait_for(std::chrono::milliseconds{200}), std::future_status::timeout);
    // Has to come before get(), which would otherwise wait for an unload that is itself waiting
    // for this pointer.
    holder.reset();
    // get() also rethrows an error from the other thread, so a refused unload fails the test here.
    EXPECT_EQ(unload.get().write(), "{}");

    // Nothing of the old instance is in the way of loading it again at once.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(Call("loadwallet", Arr({"w"})).write(), R"({"name":"w"})");
        EXPECT_EQ(Call("unloadwallet", Arr({"w"})).write(), "{}");
    }
    EXPECT_EQ(Call("loadwallet", Arr({"w"})).write(), R"({"name":"w"})");
    EXPECT_EQ(Loaded(), std::vector<std::string>{"w"});
}

// Follows the startup list through a chain of calls, each starting from the state the one before
// it left. True adds the name, false removes it, and leaving the argument out changes nothing; a
// call that fails changes nothing either.
TEST_F(LifecycleRpcTest, LoadOnStartupEditsTheListOnlyAfterSuccess)
{
    // "null" means the setting has not been written yet. That differs from "[]" further down,
    // which is a list emptied again.
    EXPECT_EQ(StartupList(), "null");
    // A failed creation leaves the list alone.
    EXPECT_EQ(Error("createwallet", Arr({"s", false, false, UniValue{}, false, false, true})).first, -4);
    EXPECT_EQ(StartupList(), "null");

    CreateBlank("s", true);
    EXPECT_EQ(StartupList(), R"(["s"])");
    EXPECT_EQ(Call("unloadwallet", Arr({"s"})).write(), "{}");
    EXPECT_EQ(StartupList(), R"(["s"])");
    // Asking to add a name that is already listed leaves one entry, not two.
    EXPECT_EQ(Call("loadwallet", Arr({"s", true})).write(), R"({"name":"s"})");
    EXPECT_EQ(StartupList(), R"(["s"])");
    // A refused load (already loaded) leaves it too.
    EXPECT_EQ(Error("loadwallet", Arr({"s", false})).first, -35);
    EXPECT_EQ(StartupList(), R"(["s"])");
    EXPECT_EQ(Call("unloadwallet", Arr({"s", false})).write(), "{}");
    EXPECT_EQ(StartupList(), "[]");
    // Loading without the argument does not bring back the entry removed by the unload before it.
    EXPECT_EQ(Call("loadwallet", Arr({"s"})).write(), R"({"name":"s"})");
    EXPECT_EQ(StartupList(), "[]");
    // Had the list been edited before the load was tried, "missing" would now be on it.
    EXPECT_EQ(Error("loadwallet", Arr({"missing", true})).first, -18);
    EXPECT_EQ(StartupList(), "[]");
}

TEST_F(LifecycleRpcTest, AnUnwritableSettingsFileIsAWarningOnly)
{
    // The directory in this path does not exist, so writing the settings fails. It is set before
    // the first call that edits the startup list.
    node.Context().args->ForceString("-settings", "missing-dir/settings.json");
    // The warning depends on the direction of the edit: after a failed add the wallet may not be
    // loaded next time, after a failed removal it still may.
    const std::string ADD{"Wallet load on startup setting could not be updated, so wallet may not be loaded next node startup."};
    const std::string REMOVE{"Wallet load on startup setting could not be updated, so wallet may still be loaded next node startup."};

    // The creation itself succeeds and its reply keeps the name; the warning comes in addition. An
    // unload has no other result, so there the warning is the whole reply.
    EXPECT_EQ(CreateBlank("s", true).write(), R"({"name":"s","warnings":[")" + ADD + R"("]})");
    EXPECT_EQ(Call("unloadwallet", Arr({"s", false})).write(), R"({"warnings":[")" + REMOVE + R"("]})");
    EXPECT_EQ(Call("loadwallet", Arr({"s", true})).write(), R"({"name":"s","warnings":[")" + ADD + R"("]})");
    EXPECT_EQ(Loaded(), std::vector<std::string>{"s"});
    // Leaving the list alone writes nothing and warns of nothing.
    EXPECT_EQ(Call("unloadwallet", Arr({"s"})).write(), "{}");
}

// Makes a repeatable key from one byte used 32 times, so different fills give different keys. 0x00
// and 0xff would not do: the secret must be above zero and below the order of the curve.
CKey LifecycleKey(unsigned char fill)
{
    CKey key;
    key.SetSecret(std::vector<unsigned char>(32, fill), /*compressed=*/true);
    return key;
}

/** Legacy wallet files written into the wallets directory, for migratewallet. */
class LifecycleMigrationTest : public LifecycleRpcTest
{
protected:
    /**
     * A legacy HD wallet at name/wallet.dat; with side_scripts it also watches a script it holds no
     * key for and can solve a script it does not watch, which the migration moves into side wallets.
     */
    void WriteLegacyWallet(const std::string& name, bool side_scripts, const SecureString& passphrase = {})
    {
        // The wallet is put together in a scratch directory named after it, away from the wallets
        // directory, so two calls with different names do not share one.
        LegacyWalletMaker maker{data_dir / ("scratch_" + name), /*keypool_size=*/2};
        maker.SetSeed(LifecycleKey(0x31));
        if (side_scripts) {
            wallet::LegacyScriptPubKeyMan& man{maker.Manager()};
            // Held over both additions, which change the key store's watched scripts and known
            // scripts.
            LOCK(man.cs_KeyStore);
            wallet::WalletBatch batch{maker.Wallet().GetDatabase()};
            // A witness output for key 0x32, of which the wallet gets the script but not the key.
            // The migration puts it in the "_watchonly" wallet.
            ASSERT_TRUE(man.AddWatchOnlyWithDB(batch, ScriptForDestination(WitnessV0KeyHash{LifecycleKey(0x32).GetPubKey()})));
            // A 1-of-1 multisig over key 0x33, added as a known script but not as a watched one.
            // The wallet can work out how it would be spent without counting its outputs as its
            // own, which is what ends up in the "_solvables" wallet.
            ASSERT_TRUE(man.AddCScriptWithDB(batch, CScript{} << OP_1 << std::span<const unsigned char>{LifecycleKey(0x33).GetPubKey()} << OP_1 << OP_CHECKMULTISIG));
        }
        if (!passphrase.empty()) {
            // Done after the seed and scripts are in and before the records are read, so the file
            // written below holds the keys in encrypted form.
            ASSERT_TRUE(maker.Wallet().EncryptWallet(passphrase));
        }
        // Block 0 is the genesis block of the node's own chain, so the wallet's last known block
        // is one the node can find.
        maker.SetBestBlock(node.Chain().getBlockHash(0));
        fs::create_directories(wallet_dir / name);
        // The records go through a Python script that writes the legacy format. The directory is
        // created beforehand because the file is placed straight into it.
        LegacyWalletMaker::WriteLegacyFile(maker.Records(), wallet_dir / name / "wallet.dat",
                                           TW_TEST_DATA_DIR "/../util/legacy_wallet_writer.py", TestPythonInterpreter());
    }

    /** The backup files in a directory. */
    std::vector<fs::path> Backups(const fs::path& dir)
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (fs::PathToString(entry.path().filename()).ends_with(".legacy.bak")) found.push_back(entry.path());
        }
        return found;
    }
};

TEST_F(LifecycleMigrationTest, MigratewalletRefusals)
{
    const std::string NOT_FOR_RESTRICTED{"Method not available for wallet-restricted RPC users"};
    const std::string DIFFERENT{"The RPC endpoint wallet and the wallet name parameter specify different wallets"};
    const std::string NEITHER{"Either the RPC endpoint wallet or the wallet name parameter must be provided"};
    const std::string DECRYPTION{"Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect."};
    CreateBlank("desc");
    // Two of them: each failed migration leaves a backup named after the second it ran in.
    WriteLegacyWallet("enc", /*side_scripts=*/false, SecureString{"pw"});
    // With a wallet for each of the two decryption cases, their backups cannot fall on the same
    // name, however fast the test runs.
    WriteLegacyWallet("enc2", /*side_scripts=*/false, SecureString{"pw"});

    struct Case {
        std::string uri;
        UniValue params;
        std::string restriction;
        int code;
        std::string message;
    };
    // The restricted cases come out the same for a caller's own wallet, for another's and for no
    // name at all, so the command as a whole is closed to them. A pass phrase left out and a wrong
    // one give the same message.
    const std::vector<Case> cases{
        // A restricted caller is refused before anything is read, whatever it names.
        {"/", Arr({}), "enc", -32601, NOT_FOR_RESTRICTED},
        {"/wallet/enc", Arr({"enc"}), "enc", -32601, NOT_FOR_RESTRICTED},
        {"/wallet/enc", Arr({"other"}), "-", -32601, NOT_FOR_RESTRICTED},
        {"/", Arr({}), "", -8, NEITHER},
        {"/wallet/enc", Arr({"desc"}), "", -8, DIFFERENT},
        {"/", Arr({"desc"}), "", -4, "Error: This wallet is already a descriptor wallet"},
        {"/", Arr({"missing"}), "", -4, "Error: Wallet does not exist"},
        {"/wallet/enc", Arr({}), "", -4, DECRYPTION},
        {"/", Arr({"enc2", "wrong"}), "", -4, DECRYPTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri + " " + c.params.write() + " as " + c.restriction);
        EXPECT_EQ(Error("migratewallet", c.params, c.uri, c.restriction), std::make_pair(c.code, c.message));
    }
    // The failed migrations leave neither "enc" nor "enc2" loaded, and naming a missing wallet
    // does not create its directory.
    EXPECT_EQ(Loaded(), std::vector<std::string>{"desc"});
    EXPECT_FALSE(fs::exists(wallet_dir / "missing"));
}

TEST_F(LifecycleMigrationTest, MigratewalletResults)
{
    // Side scripts are asked for so that both extra wallets are made and the reply has its full
    // set of keys.
    WriteLegacyWallet("w", /*side_scripts=*/true);
    const UniValue reply{Call("migratewallet", Arr({"w"}))};
    EXPECT_EQ(reply.get_keys(), (std::vector<std::string>{"wallet_name", "watchonly_name", "solvables_name", "backup_path"}));
    EXPECT_EQ(reply["wallet_name"].get_str(), "w");
    EXPECT_EQ(reply["watchonly_name"].get_str(), "w_watchonly");
    EXPECT_EQ(reply["solvables_name"].get_str(), "w_solvables");
    // The backup lies beside the wallet.
    const std::vector<fs::path> backups{Backups(wallet_dir / "w")};
    // Must hold before backups[0] is read on the next line, hence ASSERT; it also shows that one
    // migration makes one backup.
    ASSERT_EQ(backups.size(), 1U);
    EXPECT_EQ(reply["backup_path"].get_str(), fs::PathToString(backups[0]));
    // The main wallet comes first and the side wallets after it, all three loaded without a
    // further call.
    EXPECT_EQ(Loaded(), (std::vector<std::string>{"w", "w_watchonly", "w_solvables"}));
    EXPECT_EQ(Error("loadwallet", Arr({"w"})), std::make_pair(-35, std::string{"Wallet \"w\" is already loaded."}));
    EXPECT_EQ(Error("migratewallet", Arr({"w"})), std::make_pair(-4, std::string{"Error: This wallet is already a descriptor wallet"}));

    // The pass phrase travels with its NUL byte; nothing but the migrated wallet is made.
    const std::string passphrase{"p\0w", 3};
    SecureString secure;
    secure.assign(passphrase.data(), passphrase.size());
    WriteLegacyWallet("enc", /*side_scripts=*/false, secure);
    // The null keeps the first place open so that the pass phrase lands in the second; the wallet
    // is named by the endpoint alone.
    const UniValue encrypted{Call("migratewallet", Arr({UniValue{}, passphrase}), "/wallet/enc")};
    // Without side scripts the two extra names are left out of the reply, not given as empty
    // strings.
    EXPECT_EQ(encrypted.get_keys(), (std::vector<std::string>{"wallet_name", "backup_path"}));
    EXPECT_EQ(encrypted["wallet_name"].get_str(), "enc");
    ASSERT_EQ(Backups(wallet_dir / "enc").size(), 1U);
    const std::shared_ptr<CWallet> migrated{wallet::GetWallet(context, "enc")};
    ASSERT_TRUE(migrated);
    EXPECT_TRUE(migrated->IsWalletFlagSet(wallet::WALLET_FLAG_DESCRIPTORS));
    // The pass phrase given for the migration does not leave the new wallet open: it comes back
    // locked, and the same pass phrase, NUL included, must unlock it.
    EXPECT_TRUE(migrated->IsLocked());
    EXPECT_TRUE(migrated->Unlock(secure));
}

// Compares the help of the six commands with stored texts, so a change of wording, even a small
// one, needs the stored text changed along with it.
TEST(WalletRpcLifecycleHelp, GoldenTexts)
{
    // The list holds pointers to functions that build a command's help object; no wallet or node
    // is needed to get at the text.
    for (RPCHelpMan (*command)() : {&wallet::listwallets, &wallet::listwalletdir, &wallet::loadwallet,
                                    &wallet::createwallet, &wallet::unloadwallet, &wallet::migratewallet}) {
        const RPCHelpMan help{command()};
        SCOPED_TRACE(help.m_name);
        const std::string text{help.ToString()};
        EXPECT_EQ(text, ReadHelpGolden(help.m_name));
        // Checked apart from the stored text, so a help text without a command line example for
        // its own command fails even if the stored copy lacks it too.
        EXPECT_NE(text.find("> tarnwick-cli " + help.m_name), std::string::npos);
    }
}

} // namespace
} // namespace wallet_rpc_lifecycle_tests
