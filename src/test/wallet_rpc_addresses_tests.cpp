// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The address, label and key-pool commands, called through the wallet command table as the server
// calls them, over a regtest node and real SQLite wallets in a temporary directory.

#include <wallet/rpc/addresses.h>

#include <addresstype.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <support/allocators/secure.h>
#include <sync.h>
#include <test/util/fake_signer.h>
#include <test/util/logcapture.h>
#include <test/util/rpc_help_golden.h>
#include <test/util/wallet.h>
#include <test/util/wallet_managers.h>
#include <test/util/wallet_requests.h>
#include <test/util/wallet_rpc_caller.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/rpc/wallet.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/transaction.h>
#include <wallet/types.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>
#include <zozo_io.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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
class AddressRpcTest : public ::testing::Test, protected WalletRpcCaller
{
protected:
    AddressRpcTest() : WalletRpcCaller{2} {}

    UniValue Call(const std::string& wallet_name, const std::string& method, UniValue params = UniValue{UniValue::VARR})
    {
        return CallWallet(wallet_name, method, std::move(params));
    }
    std::pair<int, std::string> Error(const std::string& wallet_name, const std::string& method, UniValue params)
    {
        return WalletError(wallet_name, method, std::move(params));
    }
    static UniValue Arr(std::vector<UniValue> values) { return Params(std::move(values)); }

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

TEST(AddressRpcHelp, KeypoolrefillNamesTheDefaultPoolSize)
{
    EXPECT_EQ(wallet::keypoolrefill().ToString(), ReadHelpGolden("keypoolrefill"));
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


/** The member names of an object, in order. */
std::vector<std::string> Keys(const UniValue& obj) { return obj.get_keys(); }

/** The hex of the coinbase output of the active chain's block at height. */
COutPoint CoinbaseAt(WalletTestNode& node, int height)
{
    return COutPoint{node.ReadBlock(*node.At(height)).vtx[0]->GetHash(), 0};
}

CAmount CoinbaseValue(WalletTestNode& node, int height) { return node.ReadBlock(*node.At(height)).vtx[0]->vout[0].nValue; }

std::string TxHex(const CTransactionRef& tx) { return EncodeTxHex(*tx); }

/** A compressed (or full) key made from a 32-byte secret of one repeated byte. */
CPubKey TestKey(unsigned char fill, bool compressed = true)
{
    CKey key;
    key.SetSecret(std::vector<unsigned char>(32, fill), compressed);
    return key.GetPubKey();
}

UniValue HexKeys(unsigned char first, int count)
{
    UniValue keys{UniValue::VARR};
    for (int i = 0; i < count; ++i) keys.push_back(HexStr(TestKey(static_cast<unsigned char>(first + i))));
    return keys;
}

TEST_F(AddressRpcTest, GetaddressinfoMembersByKindAndOwnership)
{
    const auto w{Make("w", DESCRIPTORS)};
    const std::string receiving{Call("w", "getnewaddress", Arr({"lab"})).get_str()};
    const std::string segwit{Call("w", "getnewaddress", Arr({"", "bech32"})).get_str()};
    const std::string change{Call("w", "getrawchangeaddress").get_str()};
    const std::string foreign{ForeignAddress(7)};
    // The canonical text is lower case; a caller may write it in capitals.
    std::string upper{segwit};
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });

    struct Case {
        std::string label;
        std::string address;
        std::vector<std::string> members; //!< in reply order
        std::vector<std::pair<std::string, std::string>> values; //!< member -> JSON text
    };
    const std::vector<Case> cases{
        {"own ML-DSA-87",
         receiving,
         {"address", "scriptPubKey", "ismine", "isactive", "solvable", "desc", "parent_desc", "iswatchonly", "isscript",
          "iswitness", "ischange", "timestamp", "hdkeypath", "hdseedid", "hdmasterfingerprint", "labels", "use_txids"},
         {{"ismine", "true"}, {"isactive", "true"}, {"solvable", "true"}, {"iswatchonly", "false"}, {"isscript", "true"},
          {"iswitness", "true"}, {"ischange", "false"}, {"hdkeypath", "\"m/87h/1h/0h/0/0\""}, {"labels", R"(["lab"])"},
          {"use_txids", "[]"}}},
        {"own bech32, in capitals",
         upper,
         {"address", "scriptPubKey", "ismine", "isactive", "solvable", "desc", "parent_desc", "iswatchonly", "isscript",
          "iswitness", "witness_version", "witness_program", "pubkey", "ischange", "timestamp", "hdkeypath", "hdseedid",
          "hdmasterfingerprint", "labels", "use_txids"},
         {{"address", "\"" + segwit + "\""}, {"ismine", "true"}, {"isscript", "false"}, {"iswitness", "true"},
          {"witness_version", "0"}, {"hdkeypath", "\"m/84h/1h/0h/0/0\""}, {"ischange", "false"}, {"labels", R"([""])"}}},
        {"change",
         change,
         {"address", "scriptPubKey", "ismine", "isactive", "solvable", "desc", "parent_desc", "iswatchonly", "isscript",
          "iswitness", "ischange", "timestamp", "hdkeypath", "hdseedid", "hdmasterfingerprint", "labels", "use_txids"},
         {{"ismine", "true"}, {"ischange", "true"}, {"hdkeypath", "\"m/87h/1h/0h/1/0\""}, {"labels", "[]"}}},
        {"foreign",
         foreign,
         {"address", "scriptPubKey", "ismine", "isactive", "solvable", "iswatchonly", "isscript", "iswitness",
          "witness_version", "witness_program", "ischange", "labels", "use_txids"},
         {{"ismine", "false"}, {"isactive", "false"}, {"solvable", "false"}, {"iswatchonly", "false"},
          {"ischange", "false"}, {"labels", "[]"}, {"use_txids", "[]"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const UniValue info{Call("w", "getaddressinfo", Arr({c.address}))};
        EXPECT_EQ(Keys(info), c.members) << info.write();
        for (const auto& [key, json] : c.values) EXPECT_EQ(info[key].write(), json) << key;
    }

    const UniValue own{Call("w", "getaddressinfo", Arr({receiving}))};
    EXPECT_TRUE(own["parent_desc"].get_str().starts_with("mldsa87(")) << own.write();
    EXPECT_TRUE(own["desc"].get_str().starts_with("mldsa87([" + own["hdmasterfingerprint"].get_str() + "/87h/1h/0h/0/0]"))
        << own.write();
    const UniValue seg{Call("w", "getaddressinfo", Arr({segwit}))};
    EXPECT_EQ(seg["scriptPubKey"].get_str(), "0014" + seg["witness_program"].get_str());
    EXPECT_EQ(EncodeAddress(WitnessV0KeyHash{CPubKey{ParseHex(seg["pubkey"].get_str())}}), segwit);
    EXPECT_EQ(seg["desc"].get_str().substr(0, 5), "wpkh(");

    for (const std::string& text : {EXAMPLE_ADDRESS[0], std::string{}, std::string{"notanaddress"}}) {
        SCOPED_TRACE(text);
        const auto [code, message] = Error("w", "getaddressinfo", Arr({text}));
        EXPECT_EQ(code, -5);
        EXPECT_FALSE(message.empty());
    }
}

TEST_F(AddressRpcTest, GetaddressinfoPaidAddressesScriptsAndLegacyKeys)
{
    const auto w{Make("w", DESCRIPTORS)};
    WalletTestManagers managers{*w};
    const std::string mine{Call("w", "getnewaddress").get_str()};
    const std::string payee{ForeignAddress(7)};
    const std::string unpaid{ForeignAddress(8)};
    const CScript payee_script{ScriptForDestination(DecodeAddress(payee))};
    const CScript mine_script{ScriptForDestination(DecodeAddress(mine))};

    // Two wallet transactions pay the payee, the first of them twice.
    const CTransactionRef first{WalletTestTx({WalletTestForeignOutpoint(1)}, {{mine_script, COIN}, {payee_script, 2}, {payee_script, 3}})};
    const CTransactionRef second{WalletTestTx({WalletTestForeignOutpoint(2)}, {{mine_script, COIN}, {payee_script, 4}})};
    {
        LOCK(w->cs_wallet);
        ASSERT_NE(w->AddToWallet(first, wallet::TxStateInactive{}), nullptr);
        ASSERT_NE(w->AddToWallet(second, wallet::TxStateInactive{}), nullptr);
    }
    const UniValue paid{Call("w", "getaddressinfo", Arr({payee}))};
    EXPECT_EQ(paid["ismine"].write(), "false");
    EXPECT_EQ(paid["labels"].write(), "[]");
    std::set<std::string> txids;
    for (const UniValue& txid : paid["use_txids"].get_values()) txids.insert(txid.get_str());
    EXPECT_EQ(paid["use_txids"].size(), 2U);
    EXPECT_EQ(txids, (std::set<std::string>{first->GetHash().GetHex(), second->GetHash().GetHex()}));
    EXPECT_EQ(Call("w", "getaddressinfo", Arr({unpaid}))["use_txids"].write(), "[]");
    EXPECT_EQ(Call("w", "getaddressinfo", Arr({mine}))["use_txids"].size(), 2U);

    // A script the wallet holds by a descriptor it cannot solve: the descriptor comes after the parent.
    const std::string watched{ForeignAddress(9)};
    managers.AddText("addr(" + watched + ")");
    const UniValue unsolvable{Call("w", "getaddressinfo", Arr({watched}))};
    EXPECT_EQ(Keys(unsolvable), (std::vector<std::string>{"address", "scriptPubKey", "ismine", "isactive", "solvable", "parent_desc",
                                                          "desc", "iswatchonly", "isscript", "iswitness", "witness_version",
                                                          "witness_program", "ischange", "labels", "use_txids"}));
    EXPECT_EQ(unsolvable["ismine"].write(), "true");
    EXPECT_EQ(unsolvable["isactive"].write(), "false");
    EXPECT_EQ(unsolvable["solvable"].write(), "false");
    EXPECT_EQ(unsolvable["desc"].write(), unsolvable["parent_desc"].write());
    EXPECT_TRUE(unsolvable["desc"].get_str().starts_with("addr(" + watched + ")#"));

    // A script hash wrapping a witness script hash of a multisig: each layer described, the innermost
    // with its keys, and no wallet members inside.
    const std::string k1{HexStr(TestKey(1))};
    const std::string k2{HexStr(TestKey(2))};
    managers.AddText("sh(wsh(multi(1," + k1 + "," + k2 + ")))");
    const CScript multisig{CScript{} << OP_1 << ParseHex(k1) << ParseHex(k2) << OP_2 << OP_CHECKMULTISIG};
    const CScript witness_program{ScriptForDestination(WitnessV0ScriptHash{multisig})};
    const UniValue wrapped{Call("w", "getaddressinfo", Arr({EncodeAddress(ScriptHash{witness_program})}))};
    EXPECT_EQ(Keys(wrapped), (std::vector<std::string>{"address", "scriptPubKey", "ismine", "isactive", "solvable", "desc",
                                                       "parent_desc", "iswatchonly", "isscript", "iswitness", "script", "hex",
                                                       "embedded", "ischange", "labels", "use_txids"}));
    EXPECT_EQ(wrapped["script"].get_str(), "witness_v0_scripthash");
    EXPECT_EQ(wrapped["hex"].get_str(), HexStr(witness_program));
    const UniValue& embedded{wrapped["embedded"]};
    EXPECT_EQ(Keys(embedded), (std::vector<std::string>{"isscript", "iswitness", "witness_version", "witness_program", "script",
                                                        "hex", "sigsrequired", "pubkeys", "address", "scriptPubKey"}));
    EXPECT_EQ(embedded["script"].get_str(), "multisig");
    EXPECT_EQ(embedded["hex"].get_str(), HexStr(multisig));
    EXPECT_EQ(embedded["sigsrequired"].write(), "1");
    EXPECT_EQ(embedded["pubkeys"].write(), "[\"" + k1 + "\",\"" + k2 + "\"]");
    EXPECT_EQ(embedded["address"].get_str(), EncodeAddress(WitnessV0ScriptHash{multisig}));
    EXPECT_EQ(embedded["scriptPubKey"].get_str(), HexStr(witness_program));

    // A legacy key manager's path marks hardened steps with apostrophes; its HD keys are active.
    RegisteredLegacyWallet legacy{*this, "legacy", SeedKey(3)};
    const std::string legacy_address{Call("legacy", "getnewaddress", Arr({"", "bech32"})).get_str()};
    const UniValue legacy_info{Call("legacy", "getaddressinfo", Arr({legacy_address}))};
    EXPECT_EQ(legacy_info["hdkeypath"].get_str(), "m/0'/0'/0'");
    EXPECT_EQ(legacy_info["isactive"].write(), "true");
    EXPECT_FALSE(legacy_info.exists("parent_desc"));
    EXPECT_EQ(legacy_info["pubkey"].get_str().size(), 66U);
}

TEST_F(AddressRpcTest, AddmultisigaddressOnALegacyWallet)
{
    Make("descriptors", DESCRIPTORS);
    RegisteredLegacyWallet legacy{*this, "legacy", SeedKey(3)};
    const std::string k1{HexStr(TestKey(1))};
    const std::string k2{HexStr(TestKey(2))};
    const std::string full{HexStr(TestKey(9, /*compressed=*/false))};
    const UniValue bech32_opts{[] { UniValue o{UniValue::VOBJ}; o.pushKV("address_type", "bech32"); return o; }()};
    auto opts = [](std::vector<std::pair<std::string, UniValue>> members) {
        UniValue o{UniValue::VOBJ};
        for (auto& [k, v] : members) o.pushKV(k, std::move(v));
        return o;
    };
    const std::string own{Call("legacy", "getnewaddress", Arr({"", "bech32"})).get_str()};
    const std::string unknown_key{ForeignAddress(40)};
    const std::string modern{Call("descriptors", "getnewaddress").get_str()};
    const std::string legacy_only{"Only legacy wallets are supported by this command"};
    const std::string not_wrap{"AddAndGetDestinationForScript: not a script-wrap output type"};
    const std::string no_type{"Unable to make chosen address type, please ensure no uncompressed public keys are present."};

    struct Case {
        std::string label;
        std::string wallet;
        UniValue params;
        std::pair<int, std::string> error; //!< NO_ERROR: success
        std::string descriptor_prefix{};   //!< for success
        bool warning{false};
    };
    const std::vector<Case> cases{
        {"descriptor wallet", "descriptors", Arr({1, Arr({k1})}), {-4, legacy_only}},
        {"descriptor wallet, bad type", "descriptors", Arr({1, Arr({k1}), opts({{"address_type", "legacy"}})}), {-4, legacy_only}},
        {"descriptor wallet, bad count", "descriptors", Arr({0, Arr({})}), {-4, legacy_only}},
        {"default type", "legacy", Arr({1, Arr({k1})}), {-1, not_wrap}},
        {"mldsa44", "legacy", Arr({1, Arr({k1}), opts({{"address_type", "mldsa44"}})}), {-1, not_wrap}},
        {"bech32", "legacy", Arr({1, Arr({k1}), bech32_opts}), NO_ERROR, "wsh(multi(1,"},
        {"segwit", "legacy", Arr({2, Arr({k1, k2}), opts({{"address_type", "segwit"}, {"label", "pair"}})}), NO_ERROR, "wsh(multi(2,"},
        {"own address", "legacy", Arr({1, Arr({own, k2}), bech32_opts}), NO_ERROR, "wsh(multi(1,"},
        {"uncompressed", "legacy", Arr({1, Arr({full}), bech32_opts}), NO_ERROR, "sh(multi(1,", true},
        {"uncompressed, default", "legacy", Arr({1, Arr({k1, full})}), NO_ERROR, "sh(multi(1,", true},
        {"type in 4th", "legacy", Arr({1, Arr({k1}), UniValue{}, "bech32"}), NO_ERROR, "wsh(multi(1,"},
        {"label and 4th", "legacy", Arr({1, Arr({k1}), "lab", "bech32"}), NO_ERROR, "wsh(multi(1,"},
        {"4th null", "legacy", Arr({1, Arr({k1}), bech32_opts, UniValue{}}), NO_ERROR, "wsh(multi(1,"},
        {"both places", "legacy", Arr({1, Arr({k1}), bech32_opts, "bech32"}), {-1, "address_type provided in both options and 4th parameter"}},
        {"legacy type", "legacy", Arr({1, Arr({k1}), opts({{"address_type", "legacy"}})}), UnknownType("legacy")},
        {"p2sh-segwit type", "legacy", Arr({1, Arr({k1}), opts({{"address_type", "p2sh-segwit"}})}), UnknownType("p2sh-segwit")},
        {"bech32m in 4th", "legacy", Arr({1, Arr({k1}), UniValue{}, "bech32m"}), UnknownType("bech32m")},
        {"unexpected key", "legacy", Arr({1, Arr({k1}), opts({{"foo", 1}})}), {-3, "Unexpected key foo"}},
        {"sort of wrong type", "legacy", Arr({1, Arr({k1}), opts({{"sort", "yes"}})}),
         {-3, "JSON value of type string for field sort is not of expected type bool"}},
        {"null type member", "legacy", Arr({1, Arr({k1}), opts({{"address_type", UniValue{}}})}),
         {-3, "JSON value of type null is not of expected type string"}},
        {"label *", "legacy", Arr({1, Arr({k1}), "*"}), BAD_LABEL},
        {"option label *", "legacy", Arr({1, Arr({k1}), opts({{"label", "*"}, {"address_type", "bech32"}})}), BAD_LABEL},
        {"sort uncompressed", "legacy", Arr({1, Arr({k1, full}), opts({{"sort", true}, {"address_type", "bech32"}})}),
         {-1, "Compressed key required for VEP67: " + full}},
        {"15 keys", "legacy", Arr({1, HexKeys(10, 15), bech32_opts}), NO_ERROR, "wsh(multi(1,"},
        {"16 keys", "legacy", Arr({1, HexKeys(10, 16), bech32_opts}),
         {-4, "Unsupported multisig script size for legacy wallet. Upgrade to descriptors to overcome this limitation "
              "for p2sh-segwit or bech32 scripts"}},
        {"21 keys", "legacy", Arr({1, HexKeys(10, 21), bech32_opts}),
         {-8, "Number of keys involved in the multisignature address creation > 20\nReduce the number"}},
        {"none required", "legacy", Arr({0, Arr({k1}), bech32_opts}), {-8, "a multisignature address must require at least one key to redeem"}},
        {"3 of 2", "legacy", Arr({3, Arr({k1, k2}), bech32_opts}),
         {-8, "not enough keys supplied (got 2 keys, but need at least 3 to redeem)"}},
        {"not a point", "legacy", Arr({1, Arr({"02" + std::string(64, 'f')}), bech32_opts}),
         {-5, "Pubkey \"02" + std::string(64, 'f') + "\" must be cryptographically valid."}},
        {"64 digits", "legacy", Arr({1, Arr({std::string(64, 'a')}), bech32_opts}), {-5, "Invalid address: " + std::string(64, 'a')}},
        {"unknown key", "legacy", Arr({1, Arr({unknown_key}), bech32_opts}), {-5, "no full public key for address " + unknown_key}},
        {"no key", "legacy", Arr({1, Arr({modern}), bech32_opts}), {-5, "'" + modern + "' does not refer to a key"}},
        {"key not a string", "legacy", Arr({1, Arr({5}), bech32_opts}), {-3, "JSON value of type number is not of expected type string"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.error != NO_ERROR) {
            EXPECT_EQ(Error(c.wallet, "addmultisigaddress", c.params), c.error);
            continue;
        }
        const UniValue reply{Call(c.wallet, "addmultisigaddress", c.params)};
        EXPECT_EQ(Keys(reply), (c.warning ? std::vector<std::string>{"address", "redeemScript", "descriptor", "warnings"}
                                          : std::vector<std::string>{"address", "redeemScript", "descriptor"}));
        EXPECT_TRUE(reply["descriptor"].get_str().starts_with(c.descriptor_prefix)) << reply["descriptor"].get_str();
        if (c.warning) {
            EXPECT_EQ(reply["warnings"].write(), "[\"" + no_type + "\"]");
        }
        // The address wraps the redeem script as the descriptor says, and the wallet holds the script.
        const std::vector<unsigned char> redeem_bytes{ParseHex(reply["redeemScript"].get_str())};
        const CScript redeem{redeem_bytes.begin(), redeem_bytes.end()};
        const CTxDestination dest{DecodeAddress(reply["address"].get_str())};
        const bool witness{c.descriptor_prefix.starts_with("wsh")};
        EXPECT_EQ(dest, witness ? CTxDestination{WitnessV0ScriptHash{redeem}} : CTxDestination{ScriptHash{redeem}});
        LOCK(legacy.wallet->cs_wallet);
        EXPECT_TRUE(legacy.manager->HaveCScript(CScriptID{redeem}));
        const wallet::CAddressBookData* entry{legacy.wallet->FindAddressBookEntry(dest)};
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->purpose, wallet::AddressPurpose::SEND);
    }

    // Sorted keys give the address of the keys given in ascending byte order; a second call the same.
    const UniValue sorted{Call("legacy", "addmultisigaddress", Arr({2, Arr({k2, k1}), opts({{"address_type", "bech32"}, {"sort", true}})}))};
    const std::string ascending{std::min(k1, k2)};
    const std::string descending{std::max(k1, k2)};
    EXPECT_EQ(Call("legacy", "addmultisigaddress", Arr({2, Arr({ascending, descending}), bech32_opts}))["address"].get_str(),
              sorted["address"].get_str());
    EXPECT_EQ(Call("legacy", "addmultisigaddress", Arr({2, Arr({ascending, descending}), bech32_opts})).write(),
              Call("legacy", "addmultisigaddress", Arr({2, Arr({ascending, descending}), bech32_opts})).write());
    // The 15-key script is the largest that fits: 513 bytes.
    const UniValue fifteen{Call("legacy", "addmultisigaddress", Arr({1, HexKeys(10, 15), bech32_opts}))};
    EXPECT_EQ(fifteen["redeemScript"].get_str().size(), 2U * 513);
}

/** The groupings reply with its entries and groupings in a stable order, for comparison. */
std::set<std::set<std::string>> GroupingSet(const UniValue& reply)
{
    std::set<std::set<std::string>> groups;
    for (const UniValue& grouping : reply.get_values()) {
        std::set<std::string> entries;
        for (const UniValue& entry : grouping.get_values()) entries.insert(entry.write());
        groups.insert(entries);
    }
    return groups;
}

std::string Entry(const std::string& address, CAmount amount, const std::optional<std::string>& label)
{
    UniValue entry{UniValue::VARR};
    entry.push_back(address);
    entry.push_back(AmountToJson(amount));
    if (label) entry.push_back(*label);
    return entry.write();
}

TEST_F(AddressRpcTest, GroupingsAndSimulatedBalanceChanges)
{
    const auto w{Make("w", DESCRIPTORS)};
    RegisteredLegacyWallet watching{*this, "watching", SeedKey(5)};
    EXPECT_EQ(Call("w", "listaddressgroupings").write(), "[]");

    const std::string a{Call("w", "getnewaddress", Arr({"a"})).get_str()};
    const std::string b{Call("w", "getnewaddress", Arr({"b"})).get_str()};
    const CScript foreign{WalletTestForeignScript(0x31)};
    const CScript watched{WalletTestForeignScript(0x32)};
    {
        LOCK(watching.wallet->cs_wallet);
        ASSERT_TRUE(watching.wallet->ImportScriptPubKeys("", {watched}, /*have_solving_data=*/false, /*apply_label=*/false, 0));
    }
    const int first{node.Tip()->nHeight + 1};
    ASSERT_TRUE(node.Mine(1, ScriptForDestination(DecodeAddress(a))));
    ASSERT_TRUE(node.Mine(1, ScriptForDestination(DecodeAddress(b))));
    ASSERT_TRUE(node.Mine(1, foreign));
    node.SyncNotifications();
    const CAmount va{CoinbaseValue(node, first)};
    const CAmount vb{CoinbaseValue(node, first + 1)};
    // Immature coinbases: listed, worth nothing yet.
    EXPECT_EQ(GroupingSet(Call("w", "listaddressgroupings")),
              (std::set<std::set<std::string>>{{Entry(a, 0, "a")}, {Entry(b, 0, "b")}}));
    ASSERT_TRUE(node.Mine(COINBASE_MATURITY, foreign));
    node.SyncNotifications();
    EXPECT_EQ(GroupingSet(Call("w", "listaddressgroupings")),
              (std::set<std::set<std::string>>{{Entry(a, va, "a")}, {Entry(b, vb, "b")}}));

    // One transaction spends both coins, pays 1 COIN away and the rest less its fee to a change address.
    const std::string change{Call("w", "getrawchangeaddress").get_str()};
    const CAmount fee{100'000};
    const CAmount change_value{va + vb - COIN - fee};
    CMutableTransaction spend{*WalletTestTx({CoinbaseAt(node, first), CoinbaseAt(node, first + 1)},
                                            {{foreign, COIN}, {ScriptForDestination(DecodeAddress(change)), change_value}})};
    {
        LOCK(w->cs_wallet);
        ASSERT_TRUE(w->SignTransaction(spend));
    }
    const CTransactionRef spend_tx{MakeTransactionRef(spend)};
    // Spends the change on to a foreign script.
    const CTransactionRef onward{WalletTestTx({COutPoint{spend_tx->GetHash(), 1}}, {{foreign, change_value - fee}})};
    // Pays the wallet and the watched script from the foreign coinbase.
    const CTransactionRef incoming{WalletTestTx({CoinbaseAt(node, first + 2)}, {{ScriptForDestination(DecodeAddress(a)), 5 * COIN},
                                                                            {watched, 3 * COIN}})};

    auto change_of = [&](const std::string& wallet_name, UniValue params) {
        return Call(wallet_name, "simulaterawtransaction", std::move(params))["balance_change"].write();
    };
    auto options = [](const UniValue& include) {
        UniValue o{UniValue::VOBJ};
        o.pushKV("include_watchonly", include);
        return o;
    };
    struct Case {
        std::string label;
        std::string wallet;
        UniValue params;
        std::pair<int, std::string> error;
        CAmount balance_change{0};
    };
    const std::vector<Case> cases{
        {"nothing", "w", Arr({Arr({})}), NO_ERROR, 0},
        {"a spend of wallet coins", "w", Arr({Arr({TxHex(spend_tx)})}), NO_ERROR, -(COIN + fee)},
        {"and its change spent on", "w", Arr({Arr({TxHex(spend_tx), TxHex(onward)})}), NO_ERROR, -(va + vb)},
        {"incoming", "w", Arr({Arr({TxHex(incoming)})}), NO_ERROR, 5 * COIN},
        {"all three", "w", Arr({Arr({TxHex(incoming), TxHex(spend_tx), TxHex(onward)})}), NO_ERROR, 5 * COIN - (va + vb)},
        {"watched by default: no", "watching", Arr({Arr({TxHex(incoming)})}), NO_ERROR, 0},
        {"watched on request", "watching", Arr({Arr({TxHex(incoming)}), options(true)}), NO_ERROR, 3 * COIN},
        {"watched, null option", "watching", Arr({Arr({TxHex(incoming)}), options(UniValue{})}), NO_ERROR, 0},
        {"out of order", "w", Arr({Arr({TxHex(onward), TxHex(spend_tx)})}),
         {-8, "One or more transaction inputs are missing or have been spent already"}},
        {"twice", "w", Arr({Arr({TxHex(spend_tx), TxHex(spend_tx)})}), {-8, "Transaction(s) are spending the same output more than once"}},
        {"not hex", "w", Arr({Arr({"zz"})}), {-22, "Transaction hex string decoding failure."}},
        {"not a transaction", "w", Arr({Arr({"0000"})}), {-22, "Transaction hex string decoding failure."}},
        {"no array", "w", Arr({}), {-3, "JSON value of type null is not of expected type array"}},
        {"unexpected option", "w", Arr({Arr({}), [] { UniValue o{UniValue::VOBJ}; o.pushKV("foo", 1); return o; }()}),
         {-3, "Unexpected key foo"}},
        {"option of wrong type", "w", Arr({Arr({}), options("yes")}),
         {-3, "JSON value of type string for field include_watchonly is not of expected type bool"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.error != NO_ERROR) {
            EXPECT_EQ(Error(c.wallet, "simulaterawtransaction", c.params), c.error);
        } else {
            EXPECT_EQ(change_of(c.wallet, c.params), AmountToJson(c.balance_change).write());
        }
    }

    // Once mined, the spent addresses stand at 0 in one grouping with the change address.
    ASSERT_EQ(node.SubmitToPool(spend_tx), "");
    ASSERT_TRUE(node.Mine(1, foreign));
    node.SyncNotifications();
    EXPECT_EQ(GroupingSet(Call("w", "listaddressgroupings")),
              (std::set<std::set<std::string>>{{Entry(a, 0, "a"), Entry(b, 0, "b"), Entry(change, change_value, std::nullopt)}}));
    EXPECT_EQ(Error("w", "simulaterawtransaction", Arr({Arr({TxHex(spend_tx)})})),
              (std::pair<int, std::string>{-8, "One or more transaction inputs are missing or have been spent already"}));
}

TEST_F(AddressRpcTest, WalletdisplayaddressAsksTheOneSigner)
{
    const auto plain{Make("plain", DESCRIPTORS)};
    const std::string plain_address{Call("plain", "getnewaddress", Arr({"", "bech32"})).get_str()};

    // A wallet whose bech32 account lives on a device, as an external-signer manager holds it.
    bilingual_str db_error;
    auto db{OpenTestWalletDatabase(wallet_dir / "signer", /*create=*/true, db_error)};
    ASSERT_TRUE(db) << db_error.original;
    const auto signer_wallet{std::make_shared<CWallet>(&node.Chain(), "signer", std::move(db))};
    signer_wallet->InitWalletFlags(DESCRIPTORS | wallet::WALLET_FLAG_EXTERNAL_SIGNER | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    const CExtKey root{WalletTestRootKey(5)};
    FlatSigningProvider keys;
    std::string parse_error;
    auto parsed{ParseDescriptor(FakeSignerAccountDescriptor(root, /*internal=*/false), keys, parse_error)};
    ASSERT_EQ(parsed.size(), 1U) << parse_error;
    std::string shown;
    {
        LOCK(signer_wallet->cs_wallet);
        auto spkm{std::make_unique<wallet::ExternalSignerScriptPubKeyMan>(*signer_wallet, 3)};
        wallet::WalletBatch batch{signer_wallet->GetDatabase()};
        ASSERT_TRUE(batch.TxnBegin());
        ASSERT_TRUE(spkm->SetupDescriptor(batch, std::move(parsed.front())));
        ASSERT_TRUE(batch.TxnCommit());
        CTxDestination dest;
        ASSERT_TRUE(ExtractDestination(WalletTestManagers::AnyScript(*spkm), dest));
        shown = EncodeAddress(dest);
        const uint256 id{spkm->GetID()};
        signer_wallet->StoreScriptPubKeyMan(id, std::move(spkm));
    }
    ContextRegistration registered{context, signer_wallet};
    std::string upper{shown};
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });

    FakeSigner fake;
    auto device = [&](const std::string& fingerprint) {
        UniValue d{UniValue::VOBJ};
        d.pushKV("fingerprint", fingerprint);
        return d;
    };
    auto reply = [](const std::string& key, const std::string& value) {
        UniValue r{UniValue::VOBJ};
        if (!key.empty()) r.pushKV(key, value);
        return r;
    };
    const UniValue one_device{Arr({device(FakeSignerFingerprint(root))})};

    struct Case {
        std::string label;
        bool signer_set;
        UniValue devices;
        UniValue echo;
        std::string wallet;
        std::string address;
        std::pair<int, std::string> error; //!< NO_ERROR: the address comes back as written
    };
    const std::vector<Case> cases{
        {"as written", true, one_device, reply("address", shown), "signer", shown, NO_ERROR},
        {"upper case stays", true, one_device, reply("address", shown), "signer", upper, NO_ERROR},
        {"signer error", true, one_device, reply("error", "device busy"), "signer", shown, {-1, "Signer returned error: device busy"}},
        {"wrong echo", true, one_device, reply("address", upper), "signer", shown, {-1, "Signer echoed unexpected address " + upper}},
        {"no echo", true, one_device, reply("", ""), "signer", shown, {-1, "Signer did not echo address"}},
        {"no signer", true, Arr({}), reply("address", shown), "signer", shown, {-1, "No external signers found"}},
        {"two signers", true, Arr({device("00000001"), device("00000002")}), reply("address", shown), "signer", shown,
         {-1, "More than one external signer found. Please connect only one at a time."}},
        {"-signer unset", false, one_device, reply("address", shown), "signer", shown, {-1, "restart tarnwickd with -signer=<cmd>"}},
        {"not the signer's", true, one_device, reply("address", plain_address), "signer", plain_address,
         {-1, "There is no ScriptPubKeyManager for this address"}},
        {"wallet without signer", true, one_device, reply("address", plain_address), "plain", plain_address,
         {-1, "There is no ScriptPubKeyManager for this address"}},
        {"another network", true, one_device, reply("address", shown), "signer", EXAMPLE_ADDRESS[0], {-5, "Invalid address"}},
        {"not an address", true, one_device, reply("address", shown), "signer", "", {-5, "Invalid address"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        settings.Force("-signer", c.signer_set ? fake.Command() : "");
        fake.ReplyJson("enumerate", c.devices);
        fake.ReplyJson("displayaddress", c.echo);
        const size_t runs_before{fake.Calls().size()};
        if (c.error != NO_ERROR) {
            EXPECT_EQ(Error(c.wallet, "walletdisplayaddress", Arr({c.address})), c.error);
            continue;
        }
        EXPECT_EQ(Call(c.wallet, "walletdisplayaddress", Arr({c.address})).write(), "{\"address\":\"" + c.address + "\"}");
        // The device was asked to show the wallet's descriptor of the address.
        const auto calls{fake.Calls()};
        ASSERT_GT(calls.size(), runs_before);
        const std::vector<std::string>& args{calls.back().args};
        EXPECT_NE(std::find(args.begin(), args.end(), "displayaddress"), args.end());
    }
}

} // namespace
} // namespace wallet_rpc_addresses_tests
