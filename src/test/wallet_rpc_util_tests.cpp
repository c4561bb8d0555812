// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Finding a request's wallet, the shared argument readers and result pieces of the wallet commands,
// and their constant tables, over real SQLite wallets in a temporary directory.

#include <wallet/rpc/util.h>

#include <addresstype.h>
#include <key.h>
#include <outputtype.h>
#include <rpc/request.h>
#include <script/script.h>
#include <support/allocators/secure.h>
#include <test/util/wallet.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/migrate.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <any>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet_rpc_util_tests {
namespace {

using wallet::CWallet;

// This pair means that the call under test returned normally. No expected error uses code 0, so
// one comparison with it covers both "did not throw" and, for error rows, the exact code and text.
const std::pair<int, std::string> NO_RPC_ERROR{0, "no error"};

// The typed getters throw when a member is absent or of another kind, so an error object without a
// numeric code and a string message makes the test fail instead of comparing as something else.
std::pair<int, std::string> CodeAndMessage(const UniValue& error)
{
    return {error["code"].getInt<int>(), error["message"].get_str()};
}

/** (code, message) of a JSON-RPC error thrown by f, or NO_RPC_ERROR. */
template <typename F>
std::pair<int, std::string> RpcErrorOf(F&& f)
{
    // Just thrown UniValue objects are turned into a pair. A UniValue::type_error or a
    // NonFatalCheckError passes through, which is why the tests expecting those use EXPECT_THROW
    // or their own try block.
    try {
        f();
    } catch (const UniValue& error) {
        return CodeAndMessage(error);
    }
    // Reached when f came back without throwing; whatever f returned is dropped, so callers that
    // need the result assign it to a captured variable.
    return NO_RPC_ERROR;
}

// Answer when the URI names no wallet and the caller can reach none. It shares code -18 with
// NOT_LOADED_TEXT, so the two cases can be told apart by their text alone.
const std::string NO_WALLET_TEXT{"No wallet is loaded. Load a wallet using loadwallet or create a new one with "
                                 "createwallet. (Note: A default wallet is no longer automatically created)"};
// Answer when the URI does name a wallet but that name is not among the loaded wallets the caller
// may reach.
const std::string NOT_LOADED_TEXT{"Requested wallet does not exist or is not loaded"};
// Goes with code -19: two or more wallets are within reach and the URI picks none of them.
const std::string MULTIPLE_TEXT{"Multiple wallets are loaded. Please select which wallet to use by requesting the "
                                "RPC through the /wallet/<walletname> URI path."};

/** Wallets of every name the resolution cases use, each over its own SQLite store, and a context
 *  whose list of loaded wallets each case sets. */
class WalletResolutionTest : public ::testing::Test
{
protected:
    // A failed assertion here is fatal, so the test framework skips the test body and no case runs
    // with a wallet missing from the map.
    void SetUp() override
    {
        // The names cover the empty name, a space, a slash and percent signs that are not valid
        // escapes, so that decoding an endpoint has something to get wrong.
        for (const std::string name : {"", "my wallet", "a/b", "100%", "%zz", "w1", "w2"}) {
            std::unique_ptr<CWallet> w{dir.MakeWallet(name)};
            ASSERT_TRUE(w) << name;
            // Ownership becomes shared because the same wallet object sits both in this map and in
            // the context's list. The cases then compare pointers, not just names.
            wallets[name] = std::shared_ptr<CWallet>{std::move(w)};
        }
    }

    // Replaces the whole list, so nothing carries over from the case before. The order of names is
    // kept, and a name that SetUp did not create makes at() throw.
    void Load(const std::vector<std::string>& names)
    {
        // The list belongs to the context and is guarded by this mutex, so it is held across both
        // the clearing and the refilling.
        LOCK(context.wallets_mutex);
        context.wallets.clear();
        for (const std::string& name : names) context.wallets.push_back(wallets.at(name));
    }

    // Builds a request as the resolver receives it. The mode keeps its default, which counts as
    // executing; ContextSlotAndMode changes it to see the other modes refused.
    JSONRPCRequest Request(const std::string& uri, const std::string& restriction)
    {
        JSONRPCRequest request;
        request.URI = uri;
        request.m_wallet_restriction = restriction;
        // The slot stores exactly a non-const WalletContext pointer. Reading it back depends on
        // that exact type, so passing a pointer to const here would make resolution fail.
        request.context = &context;
        return request;
    }

    // Declared first so that it is destroyed last: the context and the map let go of their
    // wallets, and so of the open database files, before the directory goes.
    WalletTestDir dir;
    std::map<std::string, std::shared_ptr<CWallet>> wallets;
    wallet::WalletContext context;
};

TEST_F(WalletResolutionTest, EndpointsRestrictionsAndLoadedWallets)
{
    // One row of the table. The code and message have defaults, so rows that expect a wallet leave
    // them out.
    struct Case {
        std::vector<std::string> loaded;
        std::string uri;
        std::string restriction; //!< "" unrestricted, "-" no wallet, else the one wallet
        // The key in the wallets map of the expected wallet, or nullopt when the row expects the
        // error in code and message.
        std::optional<std::string> wallet;
        int code{0};
        std::string message{};
    };
    // Most endpoint rows load a second wallet: were the endpoint ignored, the answer would be -19
    // and not the named wallet. The name is matched exactly after decoding, so "/wallet/w1/" asks
    // for "w1/" and "/wallet/W1" for "W1". The restriction is not decoded: "my wallet" matches
    // "/wallet/my%20wallet", while the restriction "my%20wallet" does not.
    const std::vector<Case> cases{
        // Endpoints, percent-decoded; a bare prefix names the unnamed wallet.
        {{"", "w1"}, "/wallet/", "", ""},
        {{"my wallet", "w1"}, "/wallet/my%20wallet", "", "my wallet"},
        {{"a/b", "w1"}, "/wallet/a%2Fb", "", "a/b"},
        {{"a/b", "w1"}, "/wallet/a%2fb", "", "a/b"},
        {{"100%", "w1"}, "/wallet/100%", "", "100%"},
        {{"%zz", "w1"}, "/wallet/%zz", "", "%zz"},
        {{"w1", "w2"}, "/wallet/w2", "", "w2"},
        {{"w1"}, "/wallet/w2", "", std::nullopt, -18, NOT_LOADED_TEXT},
        {{"w1"}, "/wallet/W1", "", std::nullopt, -18, NOT_LOADED_TEXT},
        {{"w1"}, "/wallet/w1/", "", std::nullopt, -18, NOT_LOADED_TEXT},
        {{"w1"}, "/wallet/my wallet", "", std::nullopt, -18, NOT_LOADED_TEXT},
        {{}, "/wallet/", "", std::nullopt, -18, NOT_LOADED_TEXT},
        // No endpoint: the only wallet, or none, or too many. "/Wallet/" is no endpoint.
        {{"w1"}, "/", "", "w1"},
        {{"w1"}, "", "", "w1"},
        {{"w1"}, "/Wallet/w2", "", "w1"},
        {{"w1"}, "/wallet", "", "w1"},
        {{"w1", "w2"}, "/", "", std::nullopt, -19, MULTIPLE_TEXT},
        {{"w1", "w2"}, "/Wallet/w1", "", std::nullopt, -19, MULTIPLE_TEXT},
        {{}, "/", "", std::nullopt, -18, NO_WALLET_TEXT},
        // A caller restricted to no wallet reaches none.
        {{"w1"}, "/", "-", std::nullopt, -18, NO_WALLET_TEXT},
        {{"w1"}, "/wallet/w1", "-", std::nullopt, -18, NOT_LOADED_TEXT},
        // A caller restricted to one wallet reaches it alone, also among others.
        {{"w1", "w2"}, "/", "w1", "w1"},
        {{"w2", "w1"}, "/Wallet/w2", "w1", "w1"},
        {{"w1", "w2"}, "/wallet/w1", "w1", "w1"},
        {{"w1", "w2"}, "/wallet/w2", "w1", std::nullopt, -18, NOT_LOADED_TEXT},
        {{"w2"}, "/", "w1", std::nullopt, -18, NO_WALLET_TEXT},
        {{"w2"}, "/wallet/w1", "w1", std::nullopt, -18, NOT_LOADED_TEXT},
        {{"my wallet", "w1"}, "/wallet/my%20wallet", "my wallet", "my wallet"},
        {{"my wallet"}, "/wallet/my%20wallet", "my%20wallet", std::nullopt, -18, NOT_LOADED_TEXT},
        {{"", "w1"}, "/wallet/", "w1", std::nullopt, -18, NOT_LOADED_TEXT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("uri '" + c.uri + "' restriction '" + c.restriction + "' loaded " + std::to_string(c.loaded.size()));
        Load(c.loaded);
        const JSONRPCRequest request{Request(c.uri, c.restriction)};
        // If the call throws against expectation, got stays null and the second check fails too,
        // but the loop goes on to the remaining rows.
        if (c.wallet) {
            std::shared_ptr<CWallet> got;
            EXPECT_EQ(RpcErrorOf([&] { got = wallet::GetWalletForJSONRPCRequest(request); }), NO_RPC_ERROR);
            // Compares the pointers, so an equal name on another object would not do.
            EXPECT_EQ(got, wallets.at(*c.wallet));
        } else {
            EXPECT_EQ(RpcErrorOf([&] { wallet::GetWalletForJSONRPCRequest(request); }), std::make_pair(c.code, c.message));
        }
    }
}

TEST_F(WalletResolutionTest, HandlerKeepsItsWalletAfterTheListDropsIt)
{
    // From here the wallet has two owners, the fixture's map and the context's list; the resolved
    // pointer below makes it three.
    Load({"w1"});
    // A weak pointer adds no owner, so it can observe the wallet's end without delaying it.
    std::weak_ptr<CWallet> watch{wallets.at("w1")};
    std::shared_ptr<CWallet> held{wallet::GetWalletForJSONRPCRequest(Request("/wallet/w1", ""))};
    // Both other owners are dropped, taking the count from three to one. Load with no names looks
    // nothing up, so it still works once the map is empty.
    wallets.clear();
    Load({});
    // Only the handler's reference is left, and it is still the wallet.
    ASSERT_FALSE(watch.expired());
    // A count of one also shows that resolving the request left no further reference behind.
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(held->GetName(), "w1");
    // The last owner goes, so the wallet is destroyed at this point, which the expired weak
    // pointer confirms.
    held.reset();
    EXPECT_TRUE(watch.expired());
}

TEST_F(WalletResolutionTest, ContextSlotAndMode)
{
    Load({"w1"});
    JSONRPCRequest request{Request("/wallet/w1", "")};
    const std::pair<int, std::string> no_context{-32603, "Wallet context not found"};
    // An empty slot, a null pointer, a pointer to const and an unrelated type all give the same
    // error: the slot must hold a non-null pointer of the exact type.
    for (const std::any& slot : {std::any{}, std::any{static_cast<wallet::WalletContext*>(nullptr)},
                                 std::any{static_cast<const wallet::WalletContext*>(&context)}, std::any{42}}) {
        request.context = slot;
        EXPECT_EQ(RpcErrorOf([&] { wallet::GetWalletForJSONRPCRequest(request); }), no_context);
        EXPECT_EQ(RpcErrorOf([&] { wallet::EnsureWalletContext(request.context); }), no_context);
    }
    request.context = &context;
    // The reference returned is to the caller's own context, not to a copy.
    EXPECT_EQ(&wallet::EnsureWalletContext(request.context), &context);

    // An empty context has no wallet to give.
    wallet::WalletContext empty;
    request.context = &empty;
    // The URI still names "w1", so the text is the one for a wallet that is not loaded, not the
    // one for having no wallet at all.
    EXPECT_EQ(RpcErrorOf([&] { wallet::GetWalletForJSONRPCRequest(request); }), std::make_pair(-18, NOT_LOADED_TEXT));

    // Only a call being executed resolves a wallet.
    request.context = &context;
    // The context is valid again and "w1" is loaded in it, so the mode is the one thing left that
    // can stop the call.
    for (const JSONRPCRequest::Mode mode : {JSONRPCRequest::HELP, JSONRPCRequest::ARG_MAP}) {
        request.mode = mode;
        // The failed check throws NonFatalCheckError, which RpcErrorOf would let through, so it is
        // caught here.
        try {
            wallet::GetWalletForJSONRPCRequest(request);
            ADD_FAILURE() << "resolved outside execution";
        } catch (const NonFatalCheckError& e) {
            // The exception's text holds more than the condition, such as the place of the check,
            // so the condition is searched for and not compared whole.
            EXPECT_NE(std::string{e.what()}.find("request.mode == JSONRPCRequest::EXECUTE"), std::string::npos) << e.what();
        }
    }
}

TEST(WalletRpcUtil, EndpointNames)
{
    // A name of nullopt means that the URI is no wallet endpoint; an empty string is a valid name,
    // given by the bare prefix.
    struct Case {
        std::string uri;
        std::optional<std::string> name;
    };
    // The prefix must stand at the very start and match in case. Everything after it is the name,
    // so "/wallet//" gives "/". Incomplete or invalid escapes such as "%4" and "%zz" stay as
    // written, and "+" is not read as a space.
    const std::vector<Case> cases{
        {"/wallet/", ""},
        {"/wallet/w1", "w1"},
        {"/wallet/my%20wallet", "my wallet"},
        {"/wallet/a%2Fb", "a/b"},
        {"/wallet/100%", "100%"},
        {"/wallet/%zz", "%zz"},
        {"/wallet/%4", "%4"},
        {"/wallet/a+b", "a+b"},
        {"/wallet//", "/"},
        {"/Wallet/w1", std::nullopt},
        {"/WALLET/w1", std::nullopt},
        {"/wallet", std::nullopt},
        {"wallet/w1", std::nullopt},
        {"//wallet/w1", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        JSONRPCRequest request;
        request.URI = c.uri;
        // Preset to a value no row uses, so the last check can show that the output is left alone
        // when the function returns false.
        std::string name{"untouched"};
        EXPECT_EQ(wallet::GetWalletNameFromEndpoint(request, name), c.name.has_value());
        EXPECT_EQ(name, c.name.value_or("untouched"));
    }
}

TEST(WalletRpcUtil, WalletNameArgument)
{
    const std::pair<int, std::string> differ{-8, "The RPC endpoint wallet and the wallet name parameter specify different wallets"};
    const std::pair<int, std::string> neither{-8, "Either the RPC endpoint wallet or the wallet name parameter must be provided"};
    // The argument is nullopt when the caller left it out. That differs from an empty string,
    // which names the unnamed wallet: with URI "/", the first is an error and the second resolves
    // to "".
    struct Case {
        std::string uri;
        std::optional<std::string> argument;
        std::optional<std::string> name;
        std::pair<int, std::string> error{NO_RPC_ERROR};
    };
    // With both sources present they must agree after the endpoint is decoded:
    // "/wallet/my%20wallet" agrees with "my wallet" and conflicts with "my%20wallet". A URI such
    // as "/Wallet/w1" is no endpoint, so the argument alone decides.
    const std::vector<Case> cases{
        {"/wallet/w1", std::nullopt, "w1"},
        {"/wallet/w1", "w1", "w1"},
        {"/wallet/my%20wallet", "my wallet", "my wallet"},
        {"/wallet/", "", ""},
        {"/wallet/", std::nullopt, ""},
        {"/wallet/w1", "w2", std::nullopt, differ},
        {"/wallet/", "w1", std::nullopt, differ},
        {"/wallet/my%20wallet", "my%20wallet", std::nullopt, differ},
        {"/", "w2", "w2"},
        {"/Wallet/w1", "w2", "w2"},
        {"/", "", ""},
        {"/", std::nullopt, std::nullopt, neither},
        {"/Wallet/w1", std::nullopt, std::nullopt, neither},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri + " " + c.argument.value_or("(none)"));
        JSONRPCRequest request;
        request.URI = c.uri;
        std::string got;
        EXPECT_EQ(RpcErrorOf([&] { got = wallet::ResolveWalletNameArgument(request, c.argument); }), c.error);
        // Error rows carry no name, and got is meaningless for them.
        if (c.name) {
            EXPECT_EQ(got, *c.name);
        }
    }
}

TEST(WalletRpcUtil, WalletErrorCodeByStatus)
{
    using wallet::DatabaseStatus;
    // A few statuses have a code of their own and the rest answer -4. That includes SUCCESS, since
    // a null wallet is reported as an error whatever the status says.
    const std::vector<std::pair<DatabaseStatus, int>> cases{
        {DatabaseStatus::SUCCESS, -4},
        {DatabaseStatus::FAILED_BAD_PATH, -4},
        {DatabaseStatus::FAILED_BAD_FORMAT, -18},
        {DatabaseStatus::FAILED_ALREADY_LOADED, -35},
        {DatabaseStatus::FAILED_ALREADY_EXISTS, -36},
        {DatabaseStatus::FAILED_NOT_FOUND, -18},
        {DatabaseStatus::FAILED_CREATE, -4},
        {DatabaseStatus::FAILED_LOAD, -4},
        {DatabaseStatus::FAILED_VERIFY, -4},
        {DatabaseStatus::FAILED_ENCRYPT, -4},
        {DatabaseStatus::FAILED_INVALID_BACKUP_FILE, -8},
    };
    // The untranslated text goes out.
    const bilingual_str error{"Wallet file verification failed. Path does not exist.", "translated text"};
    WalletTestDir dir;
    // Every status is also tried with this wallet: a non-null pointer means no error, so the
    // pointer and not the status decides whether to throw.
    const std::shared_ptr<CWallet> loaded{dir.MakeWallet("w")};
    for (const auto& c : cases) {
        const wallet::DatabaseStatus status{c.first};
        const int code{c.second};
        SCOPED_TRACE(static_cast<int>(status));
        EXPECT_EQ(RpcErrorOf([&] { wallet::HandleWalletError(nullptr, status, error); }), std::make_pair(code, error.original));
        EXPECT_EQ(RpcErrorOf([&] { wallet::HandleWalletError(loaded, status, error); }), NO_RPC_ERROR);
    }
}

TEST(WalletRpcUtil, Labels)
{
    // A null value, meaning the argument was left out, gives the same empty label as an explicit
    // empty string.
    EXPECT_EQ(wallet::ParseLabel(UniValue{}), "");
    EXPECT_EQ(wallet::ParseLabel(UniValue{""}), "");
    EXPECT_EQ(wallet::ParseLabel(UniValue{"savings"}), "savings");
    EXPECT_EQ(wallet::ParseLabel(UniValue{"**"}), "**");
    EXPECT_EQ(wallet::ParseLabel(UniValue{" *"}), " *");
    // Just the exact text "*" is refused; "**" and " *" above are ordinary labels.
    EXPECT_EQ(RpcErrorOf([] { wallet::ParseLabel(UniValue{"*"}); }), std::make_pair(-11, std::string{"Invalid label name"}));
    // Values of another kind are not converted to text. They raise the JSON library's type error,
    // which carries no RPC code, so RpcErrorOf is not used.
    for (const UniValue& bad : {UniValue{5}, UniValue{true}, UniValue{UniValue::VARR}}) {
        SCOPED_TRACE(bad.write());
        EXPECT_THROW(wallet::ParseLabel(bad), UniValue::type_error);
    }
}

// Unlike the resolution fixture, this one starts without wallets; each test makes the ones it
// needs, with the flags it is about.
class WalletFlagReadersTest : public ::testing::Test
{
protected:
    // The result is checked by each caller before use. The wallets are locals of the tests, so
    // they close before the directory is removed.
    std::unique_ptr<CWallet> NewWallet(const std::string& name, uint64_t flags) { return dir.MakeWalletWithFlags(name, flags); }

    WalletTestDir dir;
};

TEST_F(WalletFlagReadersTest, AvoidReuseAndWatchOnlyDefaults)
{
    // The three wallets share these flags and differ in at most one more, so a difference in their
    // answers comes from that flag.
    const uint64_t base{wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET};
    const std::unique_ptr<CWallet> plain{NewWallet("plain", base)};
    const std::unique_ptr<CWallet> reuse{NewWallet("reuse", base | wallet::WALLET_FLAG_AVOID_ADDRESS_REUSE)};
    const std::unique_ptr<CWallet> watch{NewWallet("watch", base | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
    ASSERT_TRUE(plain && reuse && watch);
    const std::pair<int, std::string> no_feature{-4, "wallet does not have the \"avoid reuse\" feature enabled"};
    const std::pair<int, std::string> ok{NO_RPC_ERROR};

    // Serves both tables. The error column is read by the avoid-reuse loop only, since no
    // watch-only row expects an error.
    struct Case {
        const CWallet* wallet;
        UniValue param;
        bool result;
        std::pair<int, std::string> error;
    };
    // Null follows the wallet's flag. An explicit false is accepted everywhere, but an explicit
    // true needs the flag and is otherwise an error, not a silent false.
    const std::vector<Case> avoid_reuse{
        {plain.get(), UniValue{}, false, ok},
        {plain.get(), UniValue{false}, false, ok},
        {plain.get(), UniValue{true}, false, no_feature},
        {reuse.get(), UniValue{}, true, ok},
        {reuse.get(), UniValue{true}, true, ok},
        {reuse.get(), UniValue{false}, false, ok},
    };
    for (const Case& c : avoid_reuse) {
        SCOPED_TRACE(c.wallet->GetName() + " " + c.param.write());
        // Starts as the opposite of the expected result, so a call that assigned nothing could not
        // pass the check below.
        bool got{!c.result};
        EXPECT_EQ(RpcErrorOf([&] { got = wallet::GetAvoidReuseFlag(*c.wallet, c.param); }), c.error);
        if (c.error == ok) {
            EXPECT_EQ(got, c.result);
        }
    }
    EXPECT_THROW(wallet::GetAvoidReuseFlag(*reuse, UniValue{"true"}), UniValue::type_error);

    // Null gives true only for the wallet without private keys. An explicit value wins either way,
    // and true is accepted on a plain wallet, unlike with avoid-reuse.
    const std::vector<Case> watch_only{
        {plain.get(), UniValue{}, false, ok},
        {plain.get(), UniValue{true}, true, ok},
        {reuse.get(), UniValue{}, false, ok},
        {watch.get(), UniValue{}, true, ok},
        {watch.get(), UniValue{false}, false, ok},
        {watch.get(), UniValue{true}, true, ok},
    };
    for (const Case& c : watch_only) {
        SCOPED_TRACE(c.wallet->GetName() + " " + c.param.write());
        EXPECT_EQ(wallet::ParseIncludeWatchonly(c.param, *c.wallet), c.result);
    }
    // The number 1 is not taken for true; only a boolean or null is read.
    EXPECT_THROW(wallet::ParseIncludeWatchonly(UniValue{1}, *watch), UniValue::type_error);
}

TEST_F(WalletFlagReadersTest, UnlockRequired)
{
    const std::pair<int, std::string> locked{-13, "Error: Please enter the wallet passphrase with walletpassphrase first."};
    const std::pair<int, std::string> ok{NO_RPC_ERROR};
    const std::unique_ptr<CWallet> w{NewWallet("w", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET)};
    ASSERT_TRUE(w);
    // A wallet that was never encrypted has nothing to unlock and passes.
    EXPECT_EQ(RpcErrorOf([&] { wallet::EnsureWalletIsUnlocked(*w); }), ok);
    const SecureString passphrase{"correct horse"};
    // Encrypting leaves the wallet locked, so the next check expects the error with no call to
    // Lock in between.
    ASSERT_TRUE(w->EncryptWallet(passphrase));
    EXPECT_EQ(RpcErrorOf([&] { wallet::EnsureWalletIsUnlocked(*w); }), locked);
    ASSERT_TRUE(w->Unlock(passphrase));
    EXPECT_EQ(RpcErrorOf([&] { wallet::EnsureWalletIsUnlocked(*w); }), ok);
    // Locking again brings the error back: the answer follows the current state, not the fact that
    // it was unlocked once.
    ASSERT_TRUE(w->Lock());
    EXPECT_EQ(RpcErrorOf([&] { wallet::EnsureWalletIsUnlocked(*w); }), locked);
}

/** The answers of the get, read-only and create forms on a wallet under its lock, in that order:
 *  (code, message) of each, or NO_RPC_ERROR; and the manager last given. Without lambdas, so that
 *  the lock analysis sees the lock held. */
struct LegacyAnswers {
    // Index 0 is the get form, 1 the read-only form, 2 the create form. An entry left at its
    // initial value means that the form returned a manager.
    std::array<std::pair<int, std::string>, 3> errors{NO_RPC_ERROR, NO_RPC_ERROR, NO_RPC_ERROR};
    // Stays null if all three forms refuse; otherwise a later form overwrites what an earlier one
    // gave.
    const wallet::LegacyScriptPubKeyMan* manager{nullptr};
};

// The caller must hold the wallet's lock for the whole call. The create form is asked last on
// purpose: it may add a manager, after which the other two would no longer show the state the
// wallet came with. Each form has its own try block, so one refusal does not keep the next from
// being asked.
LegacyAnswers AskLegacy(CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet)
{
    LegacyAnswers out;
    try {
        out.manager = &wallet::EnsureLegacyScriptPubKeyMan(w, /*create=*/false);
    } catch (const UniValue& error) {
        out.errors[0] = CodeAndMessage(error);
    }
    try {
        out.manager = &wallet::EnsureConstLegacyScriptPubKeyMan(w);
    } catch (const UniValue& error) {
        out.errors[1] = CodeAndMessage(error);
    }
    try {
        out.manager = &wallet::EnsureLegacyScriptPubKeyMan(w, /*create=*/true);
    } catch (const UniValue& error) {
        out.errors[2] = CodeAndMessage(error);
    }
    return out;
}

TEST_F(WalletFlagReadersTest, LegacyKeyManager)
{
    const std::pair<int, std::string> refused{-4, "Only legacy wallets are supported by this command"};
    using Errors = std::array<std::pair<int, std::string>, 3>;

    // A descriptor wallet never gets one.
    const std::unique_ptr<CWallet> descriptors{NewWallet("descriptors", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET)};
    ASSERT_TRUE(descriptors);
    {
        LOCK(descriptors->cs_wallet);
        EXPECT_EQ(AskLegacy(*descriptors).errors, (Errors{refused, refused, refused}));
        // Even the create form must leave no manager of any kind behind when it refuses.
        EXPECT_TRUE(descriptors->GetAllScriptPubKeyMans().empty());
    }

    // A legacy wallet gets its manager on request only; afterwards every form finds the same one.
    const std::unique_ptr<CWallet> legacy{NewWallet("legacy", wallet::WALLET_FLAG_BLANK_WALLET)};
    ASSERT_TRUE(legacy);
    {
        LOCK(legacy->cs_wallet);
        const LegacyAnswers first{AskLegacy(*legacy)};
        // The first two forms are asked while no manager exists and refuse; the third makes one
        // and succeeds.
        EXPECT_EQ(first.errors, (Errors{refused, refused, NO_RPC_ERROR}));
        ASSERT_NE(first.manager, nullptr);
        EXPECT_EQ(first.manager, legacy->GetLegacyScriptPubKeyMan());
        // The second round starts with the manager in place, so now all three forms succeed.
        const LegacyAnswers again{AskLegacy(*legacy)};
        EXPECT_EQ(again.errors, (Errors{NO_RPC_ERROR, NO_RPC_ERROR, NO_RPC_ERROR}));
        EXPECT_EQ(again.manager, first.manager);
        // AskLegacy keeps just the manager given last, from the create form, so the read-only form
        // is compared here by itself.
        EXPECT_EQ(&wallet::EnsureConstLegacyScriptPubKeyMan(*legacy), first.manager);
        // Asking to create twice must still leave a single manager.
        EXPECT_EQ(legacy->GetAllScriptPubKeyMans().size(), 1U);
    }

    // A wallet over the read-only legacy store only ever gets a data holder for migration, so the
    // commands that need a full legacy manager refuse it.
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db{wallet::MakeBerkeleyRODatabase(fs::PathFromString(TW_TEST_DATA_DIR "/legacy_wallet/simple_le.dat"), {}, status, error)};
    ASSERT_TRUE(db) << error.original;
    // The wallet takes ownership of the database and gets no chain. It is declared before its lock
    // is taken, so the lock is released before the wallet is destroyed.
    CWallet fixture{nullptr, "fixture", std::move(db)};
    LOCK(fixture.cs_wallet);
    EXPECT_EQ(AskLegacy(fixture).errors, (Errors{refused, refused, refused}));
    // A data holder is present although every form refused, so the forms must tell it from a full
    // manager and not merely test whether something is there.
    EXPECT_NE(fixture.GetLegacyDataSPKM(), nullptr);
}

TEST_F(WalletFlagReadersTest, LastProcessedBlock)
{
    const std::unique_ptr<CWallet> w{NewWallet("w", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET)};
    ASSERT_TRUE(w);
    // The last bytes differ from each other, so a hash written in the wrong byte order would not
    // match the text it was read from.
    const std::string hash_hex{"00000000000000000000000000000000000000000000000000000000000102ff"};
    LOCK(w->cs_wallet);
    // Sets the block in memory, so the test needs no chain; the lock taken above covers this and
    // the writing of the element.
    w->SetLastBlockProcessedInMem(7, *uint256::FromHex(hash_hex));
    UniValue entry{UniValue::VOBJ};
    entry.pushKV("before", 1);
    wallet::PushLastProcessedBlock(entry, *w);
    // Compares the whole text, which also fixes the order of the members: the existing one first,
    // then hash before height.
    EXPECT_EQ(entry.write(), R"({"before":1,"lastprocessedblock":{"hash":")" + hash_hex + R"(","height":7}})");
    // The value fits the shared description of the element.
    EXPECT_TRUE(wallet::LAST_PROCESSED_BLOCK_RESULT.CheckReturned(entry["lastprocessedblock"]).isTrue());

    // Written again, the member keeps its place and takes the new block.
    w->SetLastBlockProcessedInMem(0, uint256{});
    // Puts a member behind the block, so that removing and appending it again would show as a
    // changed order.
    entry.pushKV("after", 2);
    wallet::PushLastProcessedBlock(entry, *w);
    EXPECT_EQ(entry.write(), R"({"before":1,"lastprocessedblock":{"hash":")" + std::string(64, '0') + R"(","height":0},"after":2})");
}

TEST_F(WalletFlagReadersTest, ParentDescriptors)
{
    // Deriving keys needs the signing context, so the guard is declared before the wallet and
    // outlives it.
    SigningContextGuard signing;
    const std::unique_ptr<CWallet> w{NewWallet("w", wallet::WALLET_FLAG_DESCRIPTORS)};
    ASSERT_TRUE(w);
    // Set before the descriptors are made, as the setup fills their key pools; one key each is
    // enough here.
    w->m_keypool_size = 1;
    LOCK(w->cs_wallet);
    w->SetupDescriptorScriptPubKeyMans();
    // The cast gives null for a missing manager or one of another kind, and the assertion below
    // then stops the test before it is used.
    auto* receive{dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(w->GetScriptPubKeyMan(OutputType::BECH32, /*internal=*/false))};
    ASSERT_NE(receive, nullptr);
    const auto dest{receive->GetNewDestination(OutputType::BECH32)};
    ASSERT_TRUE(dest);
    const CScript script{ScriptForDestination(*dest)};

    UniValue entry{UniValue::VOBJ};
    wallet::PushParentDescriptors(*w, script, entry);
    const UniValue& descs{entry["parent_descs"]};
    ASSERT_TRUE(descs.isArray());
    // The wallet has several descriptors, but just the one that produces this script may be
    // listed.
    ASSERT_EQ(descs.size(), 1U);
    const std::string text{descs[0].get_str()};
    // The descriptor may be read only under the manager's own lock, which is held just for this
    // expression.
    EXPECT_EQ(text, WITH_LOCK(receive->cs_key_manager, return receive->GetWalletDescriptor().descriptor->ToString()));
    // The public text with its checksum: no private key in it.
    EXPECT_EQ(text.rfind("wpkh(", 0), 0U) << text;
    // The receiving branch is 0, followed by the wildcard for the index; the "#" starts the
    // checksum.
    EXPECT_NE(text.find("/0/*)#"), std::string::npos) << text;
    // Matches the extended private key prefixes of main and test networks alike, "xprv" and
    // "tprv".
    EXPECT_EQ(text.find("prv"), std::string::npos) << text;

    // A script no descriptor of the wallet produces.
    UniValue foreign{UniValue::VOBJ};
    wallet::PushParentDescriptors(*w, WalletTestForeignScript(0x5a), foreign);
    // The member is still written, as an empty array, so a reader of the result can rely on it
    // being there.
    EXPECT_EQ(foreign.write(), R"({"parent_descs":[]})");
}

TEST(WalletRpcTables, FlagNamesMatchByteForByte)
{
    EXPECT_EQ(wallet::WALLET_FLAG_NAMES.at("avoid_reuse"), wallet::WALLET_FLAG_AVOID_ADDRESS_REUSE);
    // Each variant changes one thing: letter case, the separator, a trailing space, or leaves
    // everything out. None may be found, so a user's spelling is never corrected silently.
    for (const std::string name : {"Avoid_Reuse", "avoid-reuse", "AVOID_REUSE", "avoid_reuse ", "avoidreuse", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(wallet::WALLET_FLAG_NAMES.count(name), 0U);
    }
}

TEST(WalletRpcTables, FlagCaveatTexts)
{
    // The flags are written as numbers and not by their constants, so moving a flag to another bit
    // fails here. 0x800000000 is bit 35, beyond what 32 bits can hold.
    const std::vector<std::pair<uint64_t, std::string>> expected{
        {0x1, "You need to rescan the blockchain in order to correctly mark used destinations in the past. Until this is "
              "done, some destinations may be considered unused, even if the opposite is the case."},
        {0x800000000, "Wallet must be unloaded and loaded for change to take effect. The ability to toggle this flag may "
                      "be removed in a future update."},
    };
    const std::vector<std::pair<uint64_t, std::string>> got(wallet::WALLET_FLAG_CAVEAT_TEXTS.begin(), wallet::WALLET_FLAG_CAVEAT_TEXTS.end());
    // Comparing whole lists, in order, also catches an extra entry and not just a changed text.
    EXPECT_EQ(got, expected);
    // Walks the table of names, so a flag added there with a caveat fails until it is dealt with
    // here.
    for (const auto& [name, flag] : wallet::WALLET_FLAG_NAMES) {
        if (name == "avoid_reuse" || name == "external_signer") continue;
        EXPECT_EQ(wallet::WALLET_FLAG_CAVEAT_TEXTS.count(flag), 0U) << name;
    }
}

TEST(WalletRpcTables, SharedTexts)
{
    const RPCResult& block{wallet::LAST_PROCESSED_BLOCK_RESULT};
    EXPECT_EQ(block.m_type, RPCResult::Type::OBJ);
    EXPECT_EQ(block.m_key, "lastprocessedblock");
    EXPECT_FALSE(block.m_optional);
    EXPECT_EQ(block.m_description, "hash and height of the block this information was generated on");
    // Fatal, because the lines below index both inner elements.
    ASSERT_EQ(block.m_inner.size(), 2U);
    EXPECT_EQ(block.m_inner[0].m_type, RPCResult::Type::STR_HEX);
    EXPECT_EQ(block.m_inner[0].m_key, "hash");
    EXPECT_EQ(block.m_inner[0].m_description, "hash of the block this information was generated on");
    EXPECT_EQ(block.m_inner[1].m_type, RPCResult::Type::NUM);
    EXPECT_EQ(block.m_inner[1].m_key, "height");
    EXPECT_EQ(block.m_inner[1].m_description, "height of the block this information was generated on");
    for (const RPCResult& inner : block.m_inner) EXPECT_FALSE(inner.m_optional) << inner.m_key;
    // Members missing or of the wrong kind do not fit.
    EXPECT_FALSE(block.CheckReturned(UniValue{UniValue::VOBJ}).isTrue());

    EXPECT_EQ(wallet::CURRENCY_UNIT_NAME, "COIN");
    EXPECT_EQ(wallet::CURRENCY_ATOM_NAME, "token");
    // The line breaks at both ends are part of the text, which is meant to be joined to other help
    // text.
    EXPECT_EQ(wallet::UNLOCK_REQUIRED_HELP_TEXT,
              "\nRequires wallet passphrase to be set with walletpassphrase call if wallet is encrypted.\n");
    // Compared as a whole set, so an added output type fails as well as a missing one.
    EXPECT_EQ(wallet::LEGACY_MANAGER_OUTPUT_TYPES,
              (std::set<OutputType>{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}));
}

} // namespace
} // namespace wallet_rpc_util_tests
