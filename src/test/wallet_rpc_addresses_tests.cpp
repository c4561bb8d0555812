// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The address, label and key-pool commands, called through the wallet command table as the server
// calls them, over a regtest node and real SQLite wallets in a temporary directory.

#include <wallet/rpc/addresses.h>

#include <addresstype.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <script/script.h>
#include <support/allocators/secure.h>
#include <sync.h>
#include <test/util/logcapture.h>
#include <test/util/rpc_table_caller.h>
#include <test/util/wallet.h>
#include <test/util/wallet_requests.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/rpc/wallet.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/types.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wallet_rpc_addresses_tests {
namespace {

using wallet::CWallet;

const std::pair<int, std::string> NO_ERROR{0, "no error"};
const std::pair<int, std::string> NO_KEYS{-4, "Error: This wallet has no available keys"};
const std::pair<int, std::string> BAD_LABEL{-11, "Invalid label name"};
const std::pair<int, std::string> OUT_OF_RANGE{-1, "JSON integer out of range"};
const std::pair<int, std::string> LOCKED{-13, "Error: Please enter the wallet passphrase with walletpassphrase first."};
const uint64_t DESCRIPTORS{wallet::WALLET_FLAG_DESCRIPTORS};

void RegisterWalletRows(RPCCommandTable& table)
{
    for (const CRPCCommand& row : wallet::WalletRPCCommands()) table.appendCommand(row.name, &row);
}

UniValue Arr(std::vector<UniValue> values)
{
    UniValue arr{UniValue::VARR};
    for (UniValue& v : values) arr.push_back(std::move(v));
    return arr;
}

std::pair<int, std::string> UnknownType(const std::string& text) { return {-5, "Unknown address type '" + text + "'"}; }

/** The kind of an address of the selected network; UNKNOWN when it is none. */
OutputType KindOf(const std::string& address)
{
    return OutputTypeFromDestination(DecodeAddress(address)).value_or(OutputType::UNKNOWN);
}

/** A bech32 address of a key no test wallet holds. */
std::string ForeignAddress(unsigned char fill)
{
    CKey key;
    key.SetSecret(std::vector<unsigned char>(32, fill), /*fCompressedIn=*/true);
    return EncodeAddress(WitnessV0KeyHash{key.GetPubKey()});
}

/** Keeps a wallet built by a test registered in the context; unregistered when it goes. Such a wallet
 *  is never attached to the chain's notifications, so nothing waits for its release. */
class ContextRegistration
{
public:
    ContextRegistration(wallet::WalletContext& context, std::shared_ptr<CWallet> wallet)
        : m_context{context}, m_wallet{std::move(wallet)}
    {
        EXPECT_TRUE(wallet::AddWallet(m_context, m_wallet));
    }
    ~ContextRegistration() { EXPECT_TRUE(wallet::RemoveWallet(m_context, m_wallet, std::nullopt)); }
    ContextRegistration(const ContextRegistration&) = delete;
    ContextRegistration& operator=(const ContextRegistration&) = delete;

private:
    wallet::WalletContext& m_context;
    std::shared_ptr<CWallet> m_wallet;
};

/**
 * A legacy wallet with a full legacy key manager over a SQLite store, registered in the context: the
 * only kind of wallet on which the legacy-only commands run their whole path.
 */
class RegisteredLegacyWallet
{
public:
    RegisteredLegacyWallet(WalletRequestFixture& fixture, const std::string& name, const CKey& seed, uint64_t flags = 0,
                           int64_t keypool = 3)
        : wallet{MakeLegacy(fixture, name, seed, flags, keypool, manager)}, m_registration{fixture.context, wallet}
    {
    }

    //! Set while the wallet is made, so declared before it.
    wallet::LegacyScriptPubKeyMan* manager{nullptr};
    std::shared_ptr<CWallet> wallet;

private:
    static std::shared_ptr<CWallet> MakeLegacy(WalletRequestFixture& fixture, const std::string& name, const CKey& seed,
                                               uint64_t flags, int64_t keypool, wallet::LegacyScriptPubKeyMan*& manager)
    {
        bilingual_str error;
        auto db{OpenTestWalletDatabase(fixture.wallet_dir / name, /*create=*/true, error)};
        if (!db) throw std::runtime_error(error.original);
        auto made{std::make_shared<CWallet>(&fixture.node.Chain(), name, std::move(db))};
        made->m_keypool_size = keypool;
        if (flags != 0) made->InitWalletFlags(flags);
        LOCK(made->cs_wallet);
        made->SetMinVersion(wallet::FEATURE_LATEST);
        manager = made->GetOrCreateLegacyScriptPubKeyMan();
        if (manager == nullptr) throw std::runtime_error("no legacy manager");
        if ((flags & wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS) == 0) {
            manager->SetHDSeed(manager->DeriveNewSeed(seed));
            if (!manager->NewKeyPool()) throw std::runtime_error("keypool");
        }
        return made;
    }

    ContextRegistration m_registration;
};

CKey SeedKey(unsigned char fill)
{
    CKey key;
    key.SetSecret(std::vector<unsigned char>(32, fill), /*fCompressedIn=*/true);
    return key;
}

/** Wallets in a context and the wallet command table over them; calls name their wallet. */
class AddressRpcTest : public ::testing::Test, protected WalletRequestFixture
{
protected:
    AddressRpcTest() : WalletRequestFixture{2} {}

    UniValue Call(const std::string& wallet_name, const std::string& method, UniValue params = UniValue{UniValue::VARR})
    {
        JSONRPCRequest request;
        request.strMethod = method;
        request.params = std::move(params);
        request.URI = "/wallet/" + wallet_name;
        // An unrestricted caller, as the cookie's user is.
        request.m_wallet_restriction = "";
        request.context = &context;
        return caller.Table().execute(request);
    }

    std::pair<int, std::string> Error(const std::string& wallet_name, const std::string& method, UniValue params)
    {
        try {
            Call(wallet_name, method, std::move(params));
        } catch (const UniValue& error) {
            return {error["code"].getInt<int>(), error["message"].get_str()};
        }
        return NO_ERROR;
    }

    std::shared_ptr<CWallet> Make(const std::string& name, uint64_t flags, const std::string& passphrase = "")
    {
        std::shared_ptr<CWallet> w{CreateNew(name, flags, passphrase)};
        EXPECT_TRUE(w) << error.original;
        return w;
    }

    static unsigned int PoolSum(CWallet& w)
    {
        LOCK(w.cs_wallet);
        return w.SumActiveKeyPoolSizes();
    }

    RpcTableCaller caller{&RegisterWalletRows};
};

TEST_F(AddressRpcTest, GetnewaddressKindsAndTheOrderOfItsChecks)
{
    const auto w{Make("w", DESCRIPTORS)};
    Make("blank", DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET);

    struct Case {
        std::string wallet;
        UniValue params;
        std::pair<int, std::string> error; //!< NO_ERROR: an address of `kind`
        OutputType kind{OutputType::UNKNOWN};
    };
    const std::vector<Case> cases{
        {"w", Arr({}), NO_ERROR, OutputType::MLDSA87},
        {"w", Arr({"", UniValue{}}), NO_ERROR, OutputType::MLDSA87},
        {"w", Arr({"x", "mldsa87"}), NO_ERROR, OutputType::MLDSA87},
        {"w", Arr({"x", "mldsa44"}), NO_ERROR, OutputType::MLDSA44},
        {"w", Arr({"x", "bech32"}), NO_ERROR, OutputType::BECH32},
        {"w", Arr({"x", "segwit"}), NO_ERROR, OutputType::BECH32},
        {"w", Arr({"x", "legacy"}), UnknownType("legacy")},
        {"w", Arr({"x", "p2sh-segwit"}), UnknownType("p2sh-segwit")},
        {"w", Arr({"x", "bech32m"}), UnknownType("bech32m")},
        {"w", Arr({"x", "MLDSA87"}), UnknownType("MLDSA87")},
        {"w", Arr({"x", ""}), UnknownType("")},
        // The label is read before the kind.
        {"w", Arr({"*"}), BAD_LABEL},
        {"w", Arr({"*", "legacy"}), BAD_LABEL},
        {"w", Arr({5}), {-3, "Wrong type passed:\n{\n    \"Position 1 (label)\": \"JSON value of type number is not of expected type string\"\n}"}},
        // The kind is read before the keys are asked for.
        {"blank", Arr({"", "legacy"}), UnknownType("legacy")},
        {"blank", Arr({"*", "legacy"}), BAD_LABEL},
        {"blank", Arr({}), NO_KEYS},
        {"blank", Arr({"", "mldsa44"}), NO_KEYS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wallet + " " + c.params.write());
        if (c.error != NO_ERROR) {
            EXPECT_EQ(Error(c.wallet, "getnewaddress", c.params), c.error);
            continue;
        }
        const std::string address{Call(c.wallet, "getnewaddress", c.params).get_str()};
        EXPECT_EQ(KindOf(address), c.kind);
        // Filed under its label as a receiving address.
        LOCK(w->cs_wallet);
        const wallet::CAddressBookData* entry{w->FindAddressBookEntry(DecodeAddress(address))};
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->label, c.params.size() > 0 ? c.params[0].get_str() : "");
        EXPECT_EQ(entry->purpose, wallet::AddressPurpose::RECEIVE);
        EXPECT_TRUE(w->IsMine(DecodeAddress(address)) == wallet::ISMINE_SPENDABLE);
    }
    // Refusals left nothing behind: six addresses, all different.
    LOCK(w->cs_wallet);
    EXPECT_EQ(w->ListAddrBookAddresses(std::nullopt).size(), 6U);
}

TEST_F(AddressRpcTest, ALockedWalletDerivesNoDilithiumAddresses)
{
    const std::pair<int, std::string> locked_out{-12, "Error: Wallet locked. Unlock with walletpassphrase to derive more "
                                                      "Dilithium addresses."};
    const auto w{Make("enc", DESCRIPTORS, "pass")};
    ASSERT_TRUE(w->IsLocked());
    // ML-DSA keys need the wallet's secrets; secp256k1 children come from the public key alone.
    EXPECT_EQ(Error("enc", "getnewaddress", Arr({})), locked_out);
    EXPECT_EQ(Error("enc", "getnewaddress", Arr({"", "mldsa44"})), locked_out);
    EXPECT_EQ(Error("enc", "getrawchangeaddress", Arr({})), locked_out);
    EXPECT_EQ(KindOf(Call("enc", "getnewaddress", Arr({"", "bech32"})).get_str()), OutputType::BECH32);
    // The label and kind are still checked first.
    EXPECT_EQ(Error("enc", "getnewaddress", Arr({"*"})), BAD_LABEL);
    EXPECT_EQ(Error("enc", "getnewaddress", Arr({"", "bech32m"})), UnknownType("bech32m"));

    ASSERT_TRUE(w->Unlock(SecureString{"pass"}));
    EXPECT_EQ(KindOf(Call("enc", "getnewaddress").get_str()), OutputType::MLDSA87);
    ASSERT_TRUE(w->Lock());
    EXPECT_EQ(Error("enc", "getnewaddress", Arr({})), locked_out);
}

TEST_F(AddressRpcTest, GetrawchangeaddressFollowsTheChangeTypeAndStaysOutOfTheBook)
{
    const auto plain{Make("plain", DESCRIPTORS)};
    args.ForceString("-changetype", "bech32");
    const auto changetype{Make("changetype", DESCRIPTORS)};
    args.ForceString("-changetype", "");
    args.ForceString("-addresstype", "mldsa44");
    const auto addresstype{Make("addresstype", DESCRIPTORS)};
    args.ForceString("-addresstype", "");
    Make("blank", DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET);

    struct Case {
        std::string wallet;
        UniValue params;
        std::pair<int, std::string> error;
        OutputType kind{OutputType::UNKNOWN};
    };
    const std::vector<Case> cases{
        {"plain", Arr({}), NO_ERROR, OutputType::MLDSA87},
        {"changetype", Arr({}), NO_ERROR, OutputType::BECH32},
        {"changetype", Arr({"mldsa44"}), NO_ERROR, OutputType::MLDSA44},
        {"addresstype", Arr({}), NO_ERROR, OutputType::MLDSA44},
        {"addresstype", Arr({"segwit"}), NO_ERROR, OutputType::BECH32},
        {"plain", Arr({"bech32m"}), UnknownType("bech32m")},
        {"blank", Arr({"legacy"}), UnknownType("legacy")},
        {"blank", Arr({}), NO_KEYS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wallet + " " + c.params.write());
        if (c.error != NO_ERROR) {
            EXPECT_EQ(Error(c.wallet, "getrawchangeaddress", c.params), c.error);
            continue;
        }
        const std::string address{Call(c.wallet, "getrawchangeaddress", c.params).get_str()};
        EXPECT_EQ(KindOf(address), c.kind);
        const std::shared_ptr<CWallet> w{GetWallet(context, c.wallet)};
        LOCK(w->cs_wallet);
        EXPECT_EQ(w->FindAddressBookEntry(DecodeAddress(address), /*allow_change=*/true), nullptr);
        EXPECT_TRUE(w->IsMine(DecodeAddress(address)) == wallet::ISMINE_SPENDABLE);
    }

    // Not under the empty label either, which a receiving address does carry.
    const std::string change{Call("plain", "getrawchangeaddress").get_str()};
    const std::string receiving{Call("plain", "getnewaddress").get_str()};
    const UniValue listed{Call("plain", "getaddressesbylabel", Arr({""}))};
    EXPECT_EQ(listed.get_keys(), std::vector<std::string>{receiving});
    EXPECT_NE(change, receiving);
}

TEST_F(AddressRpcTest, LabelsPurposesAndListings)
{
    std::shared_ptr<CWallet> w{Make("w", DESCRIPTORS)};
    const std::string own_b{Call("w", "getnewaddress", Arr({"b"})).get_str()};
    const std::string own_a{Call("w", "getnewaddress", Arr({"a"})).get_str()};
    const std::string foreign{ForeignAddress(7)};
    const std::string foreign2{ForeignAddress(8)};
    const std::string unknown_purpose{ForeignAddress(9)};

    EXPECT_TRUE(Call("w", "setlabel", Arr({foreign, "a"})).isNull());
    EXPECT_TRUE(Call("w", "setlabel", Arr({foreign2, ""})).isNull());
    {
        LOCK(w->cs_wallet);
        // An entry written without a purpose, as an old wallet may hold one.
        ASSERT_TRUE(w->SetAddressBook(DecodeAddress(unknown_purpose), "old", std::nullopt));
    }

    // Address-book order is destination order: build the expectation the same way.
    std::map<CTxDestination, std::string> by_dest{{DecodeAddress(own_a), "receive"}, {DecodeAddress(foreign), "send"}};
    std::string expected{"{"};
    for (const auto& [dest, purpose] : by_dest) {
        if (expected.size() > 1) expected += ",";
        expected += "\"" + EncodeAddress(dest) + "\":{\"purpose\":\"" + purpose + "\"}";
    }
    expected += "}";
    EXPECT_EQ(Call("w", "getaddressesbylabel", Arr({"a"})).write(), expected);
    EXPECT_EQ(Call("w", "getaddressesbylabel", Arr({""})).write(), "{\"" + foreign2 + "\":{\"purpose\":\"send\"}}");
    EXPECT_EQ(Call("w", "getaddressesbylabel", Arr({"old"})).write(), "{\"" + unknown_purpose + "\":{\"purpose\":\"unknown\"}}");

    struct Case {
        std::string method;
        UniValue params;
        std::pair<int, std::string> error;
        std::string reply{}; //!< when no error
    };
    const std::vector<Case> cases{
        // Each label once, in byte order; entries without a purpose match no filter.
        {"listlabels", Arr({}), NO_ERROR, R"(["","a","b","old"])"},
        {"listlabels", Arr({UniValue{}}), NO_ERROR, R"(["","a","b","old"])"},
        {"listlabels", Arr({""}), NO_ERROR, R"(["","a","b","old"])"},
        {"listlabels", Arr({"receive"}), NO_ERROR, R"(["a","b"])"},
        {"listlabels", Arr({"send"}), NO_ERROR, R"(["","a"])"},
        {"listlabels", Arr({"refund"}), NO_ERROR, "[]"},
        {"listlabels", Arr({"Receive"}), {-8, "Invalid 'purpose' argument, must be a known purpose string, typically 'send', or 'receive'."}},
        {"getaddressesbylabel", Arr({"nolabel"}), {-11, "No addresses with label nolabel"}},
        {"getaddressesbylabel", Arr({"A"}), {-11, "No addresses with label A"}},
        {"getaddressesbylabel", Arr({"*"}), BAD_LABEL},
        {"setlabel", Arr({EXAMPLE_ADDRESS[0], "x"}), {-5, "Invalid Veldrin address"}},
        {"setlabel", Arr({"notanaddress", "x"}), {-5, "Invalid Veldrin address"}},
        // The address is read before the label.
        {"setlabel", Arr({EXAMPLE_ADDRESS[0], "*"}), {-5, "Invalid Veldrin address"}},
        {"setlabel", Arr({foreign, "*"}), BAD_LABEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.params.write());
        if (c.error != NO_ERROR) {
            EXPECT_EQ(Error("w", c.method, c.params), c.error);
        } else {
            EXPECT_EQ(Call("w", c.method, c.params).write(), c.reply);
        }
    }

    // A second setlabel moves the address and writes the purpose again: a foreign address relabelled
    // stays "send", the wallet's own stays "receive", and the old label goes when nothing carries it.
    Call("w", "setlabel", Arr({own_b, "a"}));
    EXPECT_EQ(Call("w", "listlabels").write(), R"(["","a","old"])");
    EXPECT_EQ(Error("w", "getaddressesbylabel", Arr({"b"})), (std::pair<int, std::string>{-11, "No addresses with label b"}));
    EXPECT_EQ(Call("w", "getaddressesbylabel", Arr({"a"}))[own_b]["purpose"].get_str(), "receive");
    Call("w", "setlabel", Arr({unknown_purpose, "old"}));
    EXPECT_EQ(Call("w", "getaddressesbylabel", Arr({"old"}))[unknown_purpose]["purpose"].get_str(), "send");

    // What setlabel wrote is what the wallet reads back after a reload.
    Unload(std::move(w));
    ASSERT_TRUE(Load("w")) << error.original;
    EXPECT_EQ(Call("w", "getaddressesbylabel", Arr({"old"})).write(), "{\"" + unknown_purpose + "\":{\"purpose\":\"send\"}}");
    EXPECT_EQ(Call("w", "listlabels", Arr({"send"})).write(), R"(["","a","old"])");
}

TEST_F(AddressRpcTest, PurposeTextsRoundTripExactly)
{
    for (const wallet::AddressPurpose p : {wallet::AddressPurpose::RECEIVE, wallet::AddressPurpose::SEND, wallet::AddressPurpose::REFUND}) {
        EXPECT_EQ(wallet::PurposeFromString(wallet::PurposeToString(p)), p);
    }
    for (const std::string& text : std::vector<std::string>{"", "Receive", "SEND", "refund ", "unknown", std::string{"send\0", 5}}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(wallet::PurposeFromString(text), std::nullopt);
    }
}

TEST_F(AddressRpcTest, KeypoolrefillChecksSizeBeforeLockAndFillsTheActivePools)
{
    const auto w{Make("w", DESCRIPTORS)};
    const auto enc{Make("enc", DESCRIPTORS, "pass")};
    Make("watch", DESCRIPTORS | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    ASSERT_TRUE(enc->IsLocked());
    // Three receiving and three change descriptors, each with the one entry -keypool gives here.
    const unsigned int configured{PoolSum(*w)};
    EXPECT_EQ(configured, 6U);
    const unsigned int locked_pools{PoolSum(*enc)};

    struct Case {
        std::string wallet;
        UniValue params;
        std::pair<int, std::string> error;
    };
    const std::vector<Case> cases{
        {"w", Arr({}), NO_ERROR},
        {"w", Arr({0}), NO_ERROR},
        {"w", Arr({UniValue{}}), NO_ERROR},
        {"w", Arr({-1}), {-8, "Invalid parameter, expected valid size."}},
        {"w", Arr({UniValue{UniValue::VNUM, "3000000000"}}), OUT_OF_RANGE},
        {"w", Arr({UniValue{UniValue::VNUM, "2.5"}}), OUT_OF_RANGE},
        {"w", Arr({"10"}), {-3, "Wrong type passed:\n{\n    \"Position 1 (newsize)\": \"JSON value of type string is not of expected type number\"\n}"}},
        // The size is checked before the lock.
        {"enc", Arr({-1}), {-8, "Invalid parameter, expected valid size."}},
        {"enc", Arr({UniValue{UniValue::VNUM, "3000000000"}}), OUT_OF_RANGE},
        {"enc", Arr({10}), LOCKED},
        {"enc", Arr({}), LOCKED},
        // A descriptor wallet without private keys passes the legacy test; it has no pools to fill.
        {"watch", Arr({}), NO_ERROR},
        {"watch", Arr({5}), {-4, "Error refreshing keypool."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wallet + " " + c.params.write());
        EXPECT_EQ(Error(c.wallet, "keypoolrefill", c.params), c.error);
        // Nothing grew: refusals change nothing, and the default size is what the pools hold already.
        EXPECT_EQ(PoolSum(*w), configured);
        EXPECT_EQ(PoolSum(*enc), locked_pools);
    }

    // A requested size fills every active pool to it.
    EXPECT_TRUE(Call("w", "keypoolrefill", Arr({4})).isNull());
    EXPECT_EQ(PoolSum(*w), 6U * 4);
    // Handing out an address takes one entry; no argument then tops up to -keypool only.
    Call("w", "getnewaddress");
    EXPECT_EQ(PoolSum(*w), 6U * 4 - 1);
    Call("w", "keypoolrefill");
    EXPECT_EQ(PoolSum(*w), 6U * 4 - 1);
}

TEST_F(AddressRpcTest, LegacyOnlyKeyPoolCommands)
{
    const std::pair<int, std::string> legacy_only{-4, "Only legacy wallets are supported by this command"};
    const auto w{Make("w", DESCRIPTORS)};
    Make("watch", DESCRIPTORS | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    for (const std::string name : {"w", "watch"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Error(name, "newkeypool", Arr({})), legacy_only);
    }
    {
        LOCK(w->cs_wallet);
        EXPECT_EQ(w->GetLegacyScriptPubKeyMan(), nullptr);
    }

    // Two legacy wallets of one seed: the one whose pool is rewritten hands out keys the other never
    // reaches through its old pool.
    RegisteredLegacyWallet rewritten{*this, "legacy", SeedKey(3)};
    RegisteredLegacyWallet twin{*this, "twin", SeedKey(3)};
    RegisteredLegacyWallet watch_only{*this, "legacywatch", SeedKey(4), wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS};

    const std::string first{Call("legacy", "getnewaddress", Arr({"", "bech32"})).get_str()};
    EXPECT_EQ(Call("twin", "getnewaddress", Arr({"", "bech32"})).get_str(), first);
    {
        LogCapture log;
        EXPECT_TRUE(Call("legacy", "newkeypool").isNull());
        EXPECT_TRUE(log.Contains("LegacyScriptPubKeyMan::NewKeyPool rewrote keypool"));
    }
    // The twin's next two come from the pool both had before the rewrite.
    std::set<std::string> old_pool;
    for (int i = 0; i < 2; ++i) old_pool.insert(Call("twin", "getnewaddress", Arr({"", "bech32"})).get_str());
    for (int i = 0; i < 3; ++i) {
        const std::string fresh{Call("legacy", "getnewaddress", Arr({"", "bech32"})).get_str()};
        EXPECT_EQ(old_pool.count(fresh), 0U) << fresh;
        EXPECT_NE(fresh, first);
    }
    // Without private keys there is nothing to rewrite, and keypoolrefill refuses before anything else.
    {
        LogCapture log;
        EXPECT_TRUE(Call("legacywatch", "newkeypool").isNull());
        EXPECT_FALSE(log.Contains("rewrote keypool"));
    }
    for (const UniValue& size : {UniValue{}, UniValue{-1}, UniValue{10}}) {
        EXPECT_EQ(Error("legacywatch", "keypoolrefill", Arr({size})),
                  (std::pair<int, std::string>{-4, "Error: Private keys are disabled for this wallet"}));
    }
    // A legacy wallet with keys refills its pool like any other.
    EXPECT_TRUE(Call("legacy", "keypoolrefill", Arr({5})).isNull());
    LOCK(rewritten.wallet->cs_wallet);
    LOCK(rewritten.manager->cs_KeyStore);
    EXPECT_EQ(rewritten.manager->KeypoolCountExternalKeys(), 5U);
}

} // namespace
} // namespace wallet_rpc_addresses_tests
