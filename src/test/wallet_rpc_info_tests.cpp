// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The commands that describe a wallet and change its flags, HD keys, descriptors, seed and version,
// called through the wallet command table over a regtest node and real SQLite wallets.

#include <wallet/rpc/wallet.h>

#include <addresstype.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <support/allocators/secure.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <chain.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/rpc_help_golden.h>
#include <test/util/wallet.h>
#include <test/util/wallet_rpc_caller.h>
#include <univalue/univalue.h>
#include <util/moneystr.h>
#include <util/time.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <memory>
#include <string>
#include <vector>

namespace wallet_rpc_info_tests {
namespace {

using wallet::CWallet;

// Tests create wallets with Create (descriptor wallets) or AddLegacy, then address them by name:
// CallWallet gives a command's reply, WalletError the code and message of its refusal. GoogleTest
// builds a new fixture object for each test, so one test cannot lean on the members another has
// set.
class WalletInfoRpcTest : public ::testing::Test, protected WalletRpcCaller
{
protected:
    // Tests rely on this number: they expect a tip at height 3, and height 4 once one more block
    // is mined.
    WalletInfoRpcTest() : WalletRpcCaller{3} {}

    // The descriptor flag is added here, so callers pass just the flags that differ. A failed
    // creation is recorded without ending the test and a null pointer comes back. Several tests
    // drop the result and go on by name.
    std::shared_ptr<CWallet> Create(const std::string& name, uint64_t flags, const std::string& passphrase = "")
    {
        std::shared_ptr<CWallet> w{CreateNew(name, flags | wallet::WALLET_FLAG_DESCRIPTORS, passphrase)};
        EXPECT_TRUE(w) << error.original;
        return w;
    }

    /**
     * A legacy wallet named name in the wallets directory, attached to the chain and registered like a
     * loaded one: flag word flags (without the descriptor flag), version version, a key pool of two
     * keys per side and, with hd, a seed; encrypted (and locked) when a passphrase is given.
     */
    std::shared_ptr<CWallet> AddLegacy(const std::string& name, uint64_t flags, int version, bool hd,
                                       const std::string& passphrase = "")
    {
        // Filled by the open call on failure; its original text becomes the failure message.
        bilingual_str open_error;
        std::unique_ptr<wallet::WalletDatabase> db{OpenTestWalletDatabase(wallet_dir / name, /*create=*/true, open_error)};
        if (!db) {
            ADD_FAILURE() << open_error.original;
            return nullptr;
        }
        // ReleaseWallet is the deleter, so dropping the last reference goes through the wallet's
        // own release function instead of a plain delete.
        std::shared_ptr<CWallet> w{new CWallet{&node.Chain(), name, std::move(db)}, &CWallet::ReleaseWallet};
        // Set before NewKeyPool runs below. GetwalletinfoOfALegacyWallet expects exactly this
        // figure for each side.
        w->m_keypool_size = 2;
        {
            LOCK(w->cs_wallet);
            // Flags and version are in place before the manager, seed and pool are made. Whether
            // getwalletinfo reports an internal pool depends on the version: a wallet made with
            // FEATURE_HD shows no such figure, one made with FEATURE_LATEST shows 2.
            w->InitWalletFlags(flags);
            w->LoadMinVersion(version);
            wallet::LegacyScriptPubKeyMan* manager{w->GetOrCreateLegacyScriptPubKeyMan()};
            EXPECT_TRUE(manager);
            // EXPECT_TRUE above does not stop the function, so the pointer is tested again before
            // use. Without hd the manager gets neither seed nor pool, which is how the tests
            // obtain non-HD wallets.
            if (hd && manager) {
                // The seed comes before the pool, because the pooled keys are to be derived from
                // it.
                manager->SetHDSeed(manager->GenerateNewSeed());
                EXPECT_TRUE(manager->NewKeyPool());
            }
        }
        if (!passphrase.empty()) {
            EXPECT_TRUE(w->EncryptWallet(SecureString{passphrase}));
        }
        // Attaching connects the wallet to the node's chain; adding it to the context is what lets
        // the commands find it by name, even where a test ignores the returned pointer.
        EXPECT_TRUE(AttachTestWallet(w, node.Chain()));
        EXPECT_TRUE(wallet::AddWallet(context, w));
        return w;
    }
};

// Parses one descriptor and puts any private keys in the text into keys. Anything but one result
// is recorded as a failure; an empty result gives null, which the caller must test.
std::unique_ptr<Descriptor> ParseInfoDescriptor(const std::string& text, FlatSigningProvider& keys)
{
    std::string parse_error;
    // The checksum is optional here because the tests put their descriptor texts together by hand.
    std::vector<std::unique_ptr<Descriptor>> parsed{ParseDescriptor(text, keys, parse_error, /*require_checksum=*/false)};
    EXPECT_EQ(parsed.size(), 1U) << parse_error;
    return parsed.empty() ? nullptr : std::move(parsed.front());
}

/** Adds the descriptor text (private keys in it go with it) to the wallet, not active; its manager. */
wallet::DescriptorScriptPubKeyMan* ImportDescriptor(CWallet& w, const std::string& text)
{
    // Collects the private keys found while parsing. For a text with public keys only it holds
    // none, which suits the watch-only wallets.
    FlatSigningProvider keys;
    wallet::WalletDescriptor desc;
    desc.descriptor = ParseInfoDescriptor(text, keys);
    if (!desc.descriptor) return nullptr;
    // The record was default-constructed without a descriptor, so its id has to be computed once
    // the descriptor is in place.
    desc.id = DescriptorIdHash(*desc.descriptor);
    LOCK(w.cs_wallet);
    // The pointer returned belongs to the wallet; callers only test it for null. The empty string
    // is the label, and internal is false because the descriptor is not for change.
    return w.AddWalletDescriptor(desc, keys, "", /*internal=*/false);
}

/** A fresh random extended private key. */
CExtKey RandomExtendedKey()
{
    // The bytes of this key serve only as seed material. FromSeed hashes them into a master key
    // and chain code, so the private key in root differs from seed.
    const CKey seed{GenerateRandomKey()};
    CExtKey root;
    root.FromSeed(std::as_bytes(std::span{seed.begin(), seed.end()}));
    return root;
}

/** The public text (without checksum) of a default descriptor, function over root/purpose'/1'/0'/side,
 *  ranged, as the wallet normalises it: the account key with its origin from the root. */
std::string NormalisedDefaultText(const std::string& function, const CExtKey& root, unsigned int purpose, int side)
{
    // Starts as the root and is replaced by its child at each step, ending as the account key
    // three levels down. The root itself stays untouched because its fingerprint is needed below.
    CExtKey account{root};
    for (const unsigned int step : {purpose, 1U, 0U}) {
        CExtKey child;
        // Setting the top bit makes the step hardened: purpose 84 (0x54) becomes 0x80000054.
        // Hardened steps need the private key, which is why the function takes a CExtKey and not a
        // public one.
        EXPECT_TRUE(account.Derive(child, step | 0x80000000U));
        account = child;
    }
    const CKeyID root_id{root.key.GetPubKey().GetID()};
    return function + "([" + HexStr(std::span{root_id.begin(), 4}) + "/" + std::to_string(purpose) + "h/1h/0h]" +
           EncodeExtendedPubKey(account.ToExtPubKey()) + "/" + std::to_string(side) + "/*)";
}

/** The text before the checksum, which must be there. */
std::string WithoutChecksum(const std::string& text)
{
    const size_t hash{text.find('#')};
    // A checksum is '#' and 8 characters, so the text must end 9 past the '#'. With no '#', find
    // gives npos and npos + 9 wraps round to 8, which does not match the length of a longer
    // descriptor; substr then returns the whole text.
    EXPECT_EQ(hash + 9, text.size()) << text;
    return text.substr(0, hash);
}

/** The descriptor texts of gethdkeys' entry, each checked to be active. */
std::vector<std::string> ActiveTexts(const UniValue& entry)
{
    std::vector<std::string> texts;
    for (const UniValue& desc : entry["descriptors"].get_values()) {
        // The vectors are compared whole, so an extra member, a missing one or a changed order
        // fails.
        EXPECT_EQ(desc.get_keys(), (std::vector<std::string>{"desc", "active"}));
        EXPECT_TRUE(desc["active"].get_bool()) << desc.write();
        // Reply order is kept, so a caller can check the sorting as well as the contents.
        texts.push_back(desc["desc"].get_str());
    }
    return texts;
}

// Expected together with code -13, the RPC code for a wallet that must be unlocked first.
const std::string LOCKED_TEXT{"Error: Please enter the wallet passphrase with walletpassphrase first."};


// Compares the complete key list of the reply for four kinds of wallet, so a new, lost or moved
// key fails here, then checks the values that differ between them.
TEST_F(WalletInfoRpcTest, GetwalletinfoKeysInOrderAndConditionalOnes)
{
    Create("plain", 0);
    Create("watch", wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    Create("blank", wallet::WALLET_FLAG_BLANK_WALLET);
    Create("locked", 0, "a passphrase");

    // The reply is expected as head, unlocked_until if encrypted, fees, birthtime if known, then
    // lastprocessedblock. That makes 9 + 8 + 1 + 1 = 19 keys for "plain", 18 for "watch" and
    // "blank", and 20 for "locked".
    const std::vector<std::string> head{"walletname", "walletversion", "format", "balance", "unconfirmed_balance",
                                        "immature_balance", "txcount", "keypoolsize", "keypoolsize_hd_internal"};
    const std::vector<std::string> fees{"mintxfee", "paytxfee", "private_keys_enabled", "avoid_reuse", "scanning",
                                        "descriptors", "external_signer", "blank"};
    struct Case {
        std::string name;
        bool encrypted;
        // False for the two wallets that start without keys, "watch" and "blank"; their replies
        // leave the birthtime key out altogether.
        bool birth_time;
        bool private_keys;
        // Follows the blank flag, not the absence of keys: "watch" has no keys either, yet reports
        // false.
        bool blank;
    };
    const std::vector<Case> cases{
        {"plain", false, true, true, false},
        {"watch", false, false, false, false},
        {"blank", false, false, true, true},
        {"locked", true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UniValue info{CallWallet(c.name, "getwalletinfo")};
        std::vector<std::string> keys{head};
        if (c.encrypted) keys.emplace_back("unlocked_until");
        keys.insert(keys.end(), fees.begin(), fees.end());
        if (c.birth_time) keys.emplace_back("birthtime");
        keys.emplace_back("lastprocessedblock");
        EXPECT_EQ(info.get_keys(), keys);

        EXPECT_EQ(info["walletname"].get_str(), c.name);
        EXPECT_EQ(info["walletversion"].getInt<int>(), wallet::FEATURE_LATEST);
        EXPECT_EQ(info["format"].get_str(), "sqlite");
        EXPECT_EQ(info["txcount"].getInt<int>(), 0);
        if (c.encrypted) {
            // The key's presence says the wallet is encrypted; the value 0 says it is locked now.
            EXPECT_EQ(info["unlocked_until"].getInt<int64_t>(), 0);
        }
        EXPECT_EQ(info["private_keys_enabled"].get_bool(), c.private_keys);
        EXPECT_EQ(info["blank"].get_bool(), c.blank);
        EXPECT_TRUE(info["descriptors"].get_bool());
        EXPECT_FALSE(info["avoid_reuse"].get_bool());
        EXPECT_FALSE(info["external_signer"].get_bool());
        // No scan running: the boolean, not an object.
        EXPECT_TRUE(info["scanning"].isBool());
        EXPECT_FALSE(info["scanning"].get_bool());
        // Amounts are compared as JSON text, which also fixes the eight decimals: zero must read
        // 0.00000000.
        EXPECT_EQ(info["mintxfee"].write(), AmountToJson(0).write());
        // A reference suffices because info is a named object that outlives it.
        const UniValue& last{info["lastprocessedblock"]};
        EXPECT_EQ(last.get_keys(), (std::vector<std::string>{"hash", "height"}));
        EXPECT_EQ(last["hash"].get_str(), node.Tip()->GetBlockHash().GetHex());
        EXPECT_EQ(last["height"].getInt<int>(), 3);
    }
    // A wallet with keys pre-generates both sides; one without keys has nothing to count.
    const UniValue plain{CallWallet("plain", "getwalletinfo")};
    // Three for each side equals the number of default address types, each of which has one
    // receiving and one change descriptor; GethdkeysListsTheDefaultDescriptorsUnderOneKey spells
    // them out.
    EXPECT_EQ(plain["keypoolsize"].getInt<int>(), 3);
    EXPECT_EQ(plain["keypoolsize_hd_internal"].getInt<int>(), 3);
    EXPECT_EQ(CallWallet("watch", "getwalletinfo")["keypoolsize"].getInt<int>(), 0);
}

// Mines a block that pays the wallet and asks for its state at once, so a reply built before the
// wallet has handled the block would show height 3 and no transaction.
TEST_F(WalletInfoRpcTest, GetwalletinfoWaitsForBlocksAndCountsTheirCoins)
{
    const std::shared_ptr<CWallet> w{Create("miner", 0)};
    CTxDestination dest;
    {
        // The result holds either an address or an error, so it is asserted before being
        // dereferenced.
        util::Result<CTxDestination> got{w->GetNewDestination(OutputType::BECH32, "")};
        ASSERT_TRUE(got);
        dest = *got;
    }
    // The coinbase pays the wallet's own script, which is what makes the wallet count the
    // transaction.
    ASSERT_TRUE(node.Mine(1, ScriptForDestination(dest)));
    const CBlock block{node.ReadBlock(*node.Tip())};

    // Called at once: the block's notification may still be queued, and the command waits for it.
    const UniValue info{CallWallet("miner", "getwalletinfo")};
    EXPECT_EQ(info["lastprocessedblock"]["height"].getInt<int>(), 4);
    EXPECT_EQ(info["txcount"].getInt<int>(), 1);
    // A coinbase output cannot be spent until it has matured, so its whole value appears as
    // immature while the two other balances stay zero. The amount is read from the block and not
    // written out, so the test does not depend on the subsidy.
    EXPECT_EQ(info["immature_balance"].write(), AmountToJson(block.vtx[0]->vout[0].nValue).write());
    EXPECT_EQ(info["balance"].write(), AmountToJson(0).write());
    EXPECT_EQ(info["unconfirmed_balance"].write(), AmountToJson(0).write());
}

// Simulates a scan by holding the reservation and setting the progress fields by hand; no block is
// read.
TEST_F(WalletInfoRpcTest, GetwalletinfoReportsARunningScan)
{
    const std::shared_ptr<CWallet> w{Create("scan", 0)};
    {
        // Lives just as long as the inner block. Its destructor gives up the reservation, and the
        // final check after the block depends on that.
        wallet::WalletRescanReserver reserver{*w};
        ASSERT_TRUE(reserver.reserve());
        // Start and progress are set after reserve(), so nothing it writes to them can replace
        // these values.
        w->m_scanning_start = SteadyClock::now() - std::chrono::seconds{3};
        w->m_scanning_progress = 0.5;
        // Copied, not bound by reference: the reply is a temporary, and a reference to its member
        // would dangle after this statement.
        const UniValue scanning{CallWallet("scan", "getwalletinfo")["scanning"]};
        ASSERT_TRUE(scanning.isObject());
        EXPECT_EQ(scanning.get_keys(), (std::vector<std::string>{"duration", "progress"}));
        EXPECT_GE(scanning["duration"].getInt<int>(), 3);
        // The start was put 3 seconds back, so the duration is at least 3. The upper bound leaves
        // room for a slow machine and still rejects a value in milliseconds, which would be 3000
        // or more.
        EXPECT_LT(scanning["duration"].getInt<int>(), 60);
        // Exact comparison works because 0.5 has an exact binary representation.
        EXPECT_EQ(scanning["progress"].get_real(), 0.5);
    }
    // The reservation gone, the scan is over.
    EXPECT_EQ(CallWallet("scan", "getwalletinfo")["scanning"].write(), "false");
}

TEST_F(WalletInfoRpcTest, GetwalletinfoReportsTheRelockTimeAndFeeSettings)
{
    const std::shared_ptr<CWallet> w{Create("enc", 0, "a passphrase")};
    {
        LOCK(w->cs_wallet);
        // Written straight into the field without unlocking the wallet, which shows that the
        // command reports the stored time as it is.
        w->m_relock_time = 1'900'000'000;
        // Fee rates are held in satoshis per 1000 virtual bytes and reported in whole coins: 12345
        // / 100000000 gives 0.00012345, and 1000 gives 0.00001000 with its trailing zeros.
        w->m_pay_tx_fee = CFeeRate{12345};
        w->m_min_fee = CFeeRate{1000};
    }
    const UniValue info{CallWallet("enc", "getwalletinfo")};
    EXPECT_EQ(info["unlocked_until"].getInt<int64_t>(), 1'900'000'000);
    EXPECT_EQ(info["paytxfee"].write(), "0.00012345");
    EXPECT_EQ(info["mintxfee"].write(), "0.00001000");
}

} // namespace
} // namespace wallet_rpc_info_tests

namespace wallet_rpc_info_tests {
namespace {

// Runs a table of calls against two wallets, then loads both again to see which flags were stored.
TEST_F(WalletInfoRpcTest, SetwalletflagChecksInOrderAndKeepsTheFlag)
{
    Create("keys", 0);
    Create("watch", wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    const std::string REUSE_CAVEAT{
        "You need to rescan the blockchain in order to correctly mark used destinations in the past. Until this is done, "
        "some destinations may be considered unused, even if the opposite is the case."};
    const std::string SIGNER_CAVEAT{
        "Wallet must be unloaded and loaded for change to take effect. The ability to toggle this flag may be removed in "
        "a future update."};
    const std::string SIGNER_REFUSED{"This flag can only be set on a watch-only descriptor wallet"};

    // One call and its expected outcome. The rows share two wallets and run in order, so each
    // starts from the flags the rows before it left behind.
    struct Case {
        std::string label;
        std::string wallet;
        UniValue params;
        int code;        //!< 0: success
        std::string out; //!< the error message, or the reply's JSON text
    };
    // Error rows pin the order of the tests. Asking for blank=false on a wallet that is not blank
    // gives "immutable", not "already set", so that test precedes the comparison with the present
    // state. Likewise external_signer=false on "keys" is refused with -4 although the flag is off
    // already. Warnings are expected when a flag is turned on, not off. The last two rows leave
    // one flag on in each wallet for the reload below.
    const std::vector<Case> cases{
        {"on by name alone", "keys", Params({"avoid_reuse"}), 0,
         R"({"flag_name":"avoid_reuse","flag_state":true,"warnings":")" + REUSE_CAVEAT + R"("})"},
        {"on twice", "keys", Params({"avoid_reuse", true}), -8, "Wallet flag is already set to true: avoid_reuse"},
        {"off", "keys", Params({"avoid_reuse", false}), 0, R"({"flag_name":"avoid_reuse","flag_state":false})"},
        {"off twice", "keys", Params({"avoid_reuse", false}), -8, "Wallet flag is already set to false: avoid_reuse"},
        {"names match byte for byte", "keys", Params({"Avoid_Reuse"}), -8, "Unknown wallet flag: Avoid_Reuse"},
        {"unknown before the kind test", "watch", Params({"avoid-reuse", false}), -8, "Unknown wallet flag: avoid-reuse"},
        {"signer on a wallet with keys", "keys", Params({"external_signer"}), -4, SIGNER_REFUSED},
        {"signer off on a wallet with keys", "keys", Params({"external_signer", false}), -4, SIGNER_REFUSED},
        {"blank at its state", "keys", Params({"blank", false}), -8, "Wallet flag is immutable: blank"},
        {"blank", "keys", Params({"blank", true}), -8, "Wallet flag is immutable: blank"},
        {"descriptor_wallet at its state", "keys", Params({"descriptor_wallet"}), -8, "Wallet flag is immutable: descriptor_wallet"},
        {"disable_private_keys", "watch", Params({"disable_private_keys", false}), -8,
         "Wallet flag is immutable: disable_private_keys"},
        {"last_hardened_xpub_cached", "keys", Params({"last_hardened_xpub_cached"}), -8,
         "Wallet flag is immutable: last_hardened_xpub_cached"},
        {"signer on a watch-only wallet", "watch", Params({"external_signer"}), 0,
         R"({"flag_name":"external_signer","flag_state":true,"warnings":")" + SIGNER_CAVEAT + R"("})"},
        {"signer off again", "watch", Params({"external_signer", false}), 0, R"({"flag_name":"external_signer","flag_state":false})"},
        {"signer on for the restart", "watch", Params({"external_signer", true}), 0,
         R"({"flag_name":"external_signer","flag_state":true,"warnings":")" + SIGNER_CAVEAT + R"("})"},
        {"reuse on for the restart", "keys", Params({"avoid_reuse", true}), 0,
         R"({"flag_name":"avoid_reuse","flag_state":true,"warnings":")" + REUSE_CAVEAT + R"("})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.code == 0) {
            // Comparing the whole JSON text also fixes the member order and shows that "warnings"
            // is absent, not empty, when a flag is turned off.
            EXPECT_EQ(CallWallet(c.wallet, "setwalletflag", c.params).write(), c.out);
        } else {
            EXPECT_EQ(WalletError(c.wallet, "setwalletflag", c.params), std::make_pair(c.code, c.out));
        }
    }

    // The help lists the flags that may change, from the flag table.
    EXPECT_EQ(wallet::setwalletflag().ToString(), ReadHelpGolden("setwalletflag"));

    // The flag word was written: both flags are there after the wallets are loaded again.
    for (const std::string name : {"keys", "watch"}) {
        // The test keeps none of the pointers Create returned. A kept shared_ptr would hold the
        // old wallet object alive across the unload.
        Unload(wallet::GetWallet(context, name));
        ASSERT_TRUE(Load(name)) << error.original;
    }
    EXPECT_TRUE(CallWallet("keys", "getwalletinfo")["avoid_reuse"].get_bool());
    // The requests for this flag on "keys" were refused, so it must still be off after loading.
    EXPECT_FALSE(CallWallet("keys", "getwalletinfo")["external_signer"].get_bool());
    EXPECT_TRUE(wallet::GetWallet(context, "watch")->IsWalletFlagSet(wallet::WALLET_FLAG_EXTERNAL_SIGNER));
}

// Takes the root private key from the command itself, derives the expected descriptors from it
// independently, and compares them with the listings under different options.
TEST_F(WalletInfoRpcTest, GethdkeysListsTheDefaultDescriptorsUnderOneKey)
{
    const std::shared_ptr<CWallet> w{Create("keys", 0)};
    const std::set<CExtPubKey> active{WITH_LOCK(w->cs_wallet, return w->GetActiveHDPubKeys())};
    // Asserted because the first element is dereferenced next. A new wallet derives its default
    // descriptors from a single root.
    ASSERT_EQ(active.size(), 1U);
    const std::string xpub{EncodeExtendedPubKey(*active.begin())};

    // With the private keys: the extended private key of that very key.
    UniValue priv{UniValue::VOBJ};
    priv.pushKV("private", true);
    const UniValue with_private{CallWallet("keys", "gethdkeys", Params({priv}))};
    ASSERT_EQ(with_private.size(), 1U);
    EXPECT_EQ(with_private[0].get_keys(), (std::vector<std::string>{"xpub", "has_private", "xprv", "descriptors"}));
    const CExtKey root{DecodeExtendedKey(with_private[0]["xprv"].get_str())};
    // The private key must lead back to the public key listed; otherwise the texts derived from
    // root below would describe another wallet.
    ASSERT_EQ(EncodeExtendedPubKey(root.ToExtPubKey()), xpub);

    // The receiving and change descriptor of each of the three types, ordered by their text.
    std::vector<std::string> expected;
    // Function name and purpose step of each default type. The mldsa44 type is written mldsa( in a
    // descriptor, without its number. Three types with two sides each make six texts.
    for (const auto& [function, purpose] : std::vector<std::pair<std::string, unsigned int>>{{"mldsa87", 87}, {"mldsa", 44}, {"wpkh", 84}}) {
        for (const int side : {0, 1}) expected.push_back(NormalisedDefaultText(function, root, purpose, side));
    }
    // In byte order "mldsa(" comes before "mldsa87(", since '(' sorts below '8', and "wpkh(" comes
    // last. Within one function side 0 precedes side 1.
    std::sort(expected.begin(), expected.end());

    UniValue active_only{UniValue::VOBJ};
    active_only.pushKV("active_only", true);
    // No argument, empty options, active_only and private must give the same list, since the
    // default descriptors are all active. The texts stay in public form even with private set: the
    // xprv is a member of its own.
    for (const UniValue& params : {Params({}), Params({UniValue{UniValue::VOBJ}}), Params({active_only}), Params({priv})}) {
        SCOPED_TRACE(params.write());
        const UniValue keys{CallWallet("keys", "gethdkeys", params)};
        ASSERT_EQ(keys.size(), 1U);
        EXPECT_EQ(keys[0]["xpub"].get_str(), xpub);
        EXPECT_TRUE(keys[0]["has_private"].get_bool());
        std::vector<std::string> texts;
        for (const std::string& text : ActiveTexts(keys[0])) texts.push_back(WithoutChecksum(text));
        EXPECT_EQ(texts, expected);
    }

    // Option types are checked.
    UniValue bad{UniValue::VOBJ};
    bad.pushKV("active_only", "yes");
    // Code -3 is the RPC type error: a string was given where a boolean is expected.
    EXPECT_EQ(WalletError("keys", "gethdkeys", Params({bad})).first, -3);
}

// Covers wallets that cannot answer, and a watch-only wallet where one descriptor belongs to two
// keys.
TEST_F(WalletInfoRpcTest, GethdkeysRefusalsAndSharedKeys)
{
    Create("locked", 0, "a passphrase");
    UniValue priv{UniValue::VOBJ};
    priv.pushKV("private", true);
    // Locked: refused before anything is read; without "private" the list comes.
    EXPECT_EQ(WalletError("locked", "gethdkeys", Params({priv})), std::make_pair(-13, LOCKED_TEXT));
    EXPECT_EQ(CallWallet("locked", "gethdkeys").size(), 1U);

    AddLegacy("legacy", 0, wallet::FEATURE_LATEST, /*hd=*/true);
    EXPECT_EQ(WalletError("legacy", "gethdkeys"), std::make_pair(-4, std::string{"gethdkeys is not available for non-descriptor wallets"}));

    // A watch-only wallet over two keys: the descriptor naming both is listed under each.
    const std::shared_ptr<CWallet> watch{Create("watch", wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
    const CExtPubKey a{RandomExtendedKey().ToExtPubKey()};
    const CExtPubKey b{RandomExtendedKey().ToExtPubKey()};
    // Key a appears in both descriptors and key b only in the second, so a must list two texts and
    // b one.
    ASSERT_TRUE(ImportDescriptor(*watch, "wpkh(" + EncodeExtendedPubKey(a) + "/0/*)"));
    ASSERT_TRUE(ImportDescriptor(*watch, "wsh(multi(1," + EncodeExtendedPubKey(a) + "/1/*," + EncodeExtendedPubKey(b) + "/1/*))"));
    const UniValue keys{CallWallet("watch", "gethdkeys")};
    ASSERT_EQ(keys.size(), 2U);
    // The keys are random, so either may come first. The set sorts them by the key type's own
    // ordering, which is the order expected of the reply.
    const std::set<CExtPubKey> order{a, b};
    std::map<std::string, std::vector<std::string>> texts;
    for (size_t i{0}; i < 2; ++i) {
        const UniValue& entry{keys[i]};
        EXPECT_EQ(entry["xpub"].get_str(), EncodeExtendedPubKey(*std::next(order.begin(), i))) << "keys in key order";
        EXPECT_FALSE(entry["has_private"].get_bool());
        for (const UniValue& desc : entry["descriptors"].get_values()) {
            EXPECT_FALSE(desc["active"].get_bool());
            // Four characters are enough to tell "wpkh" from "wsh(". They are collected in reply
            // order, so the comparison below also checks that "wpkh" precedes "wsh(".
            texts[entry["xpub"].get_str()].push_back(desc["desc"].get_str().substr(0, 4));
        }
    }
    EXPECT_EQ(texts[EncodeExtendedPubKey(a)], (std::vector<std::string>{"wpkh", "wsh("}));
    EXPECT_EQ(texts[EncodeExtendedPubKey(b)], (std::vector<std::string>{"wsh("}));
    // Active only: the watch-only wallet has no active descriptors.
    UniValue active{UniValue::VOBJ};
    active.pushKV("active_only", true);
    // Nothing to list gives an empty array and no error.
    EXPECT_EQ(CallWallet("watch", "gethdkeys", Params({active})).write(), "[]");

    // Private keys asked of a wallet that has none: an error naming a key, never a partial list.
    const std::pair<int, std::string> refused{WalletError("watch", "gethdkeys", Params({priv}))};
    EXPECT_EQ(refused.first, -1);
    // The key named is the first in key order, where the listing starts.
    EXPECT_NE(refused.second.find(EncodeExtendedPubKey(*order.begin())), std::string::npos) << refused.second;
}

// Goes from refusals on an untouched wallet to new descriptors made from a second key. Later steps
// depend on the descriptors the earlier ones added.
TEST_F(WalletInfoRpcTest, CreatewalletdescriptorMakesActiveDescriptorsFromAKnownKey)
{
    const std::shared_ptr<CWallet> w{Create("keys", 0)};
    const std::string UNKNOWN{"Unknown address type '%s'"};
    // Every accepted type exists already on a default wallet, whichever sides are asked for.
    for (const std::string type : {"mldsa87", "mldsa44", "bech32", "segwit"}) {
        // The null value stands for leaving the option out, so each type is tried without it, with
        // false and with true: 12 calls, none of which may add anything.
        for (const UniValue& internal : {UniValue{}, UniValue{false}, UniValue{true}}) {
            SCOPED_TRACE(type + " " + internal.write());
            UniValue options{UniValue::VOBJ};
            if (!internal.isNull()) options.pushKV("internal", internal);
            EXPECT_EQ(WalletError("keys", "createwalletdescriptor", Params({type, options})),
                      std::make_pair(-4, std::string{"Descriptor already exists"}));
        }
    }
    // Types unknown to this command give -5. The last one shows that names are matched with their
    // case.
    for (const std::string type : {"legacy", "bech32m", "p2sh-segwit", "MLDSA87"}) {
        EXPECT_EQ(WalletError("keys", "createwalletdescriptor", Params({type})), std::make_pair(-5, strprintf(UNKNOWN, type)));
    }

    // A second key whose private key the wallet holds.
    const CExtKey second{RandomExtendedKey()};
    const std::string xpub{EncodeExtendedPubKey(second.ToExtPubKey())};
    // This puts the second key's private part in the wallet without making the descriptor active,
    // so the new descriptors can be made only by naming the key in hdkey.
    ASSERT_TRUE(ImportDescriptor(*w, "wpkh(" + EncodeExtendedKey(second) + "/0/*)"));
    UniValue with_key{UniValue::VOBJ};
    with_key.pushKV("hdkey", xpub);
    // Without "internal" both sides are made, hence two descriptors.
    const UniValue made{CallWallet("keys", "createwalletdescriptor", Params({"mldsa87", with_key}))};
    ASSERT_EQ(made.get_keys(), std::vector<std::string>{"descs"});
    ASSERT_EQ(made["descs"].size(), 2U);
    // Receiving, then change: mldsa87(<key>/87h/1h/0h/<side>/*) as the wallet writes it, from the account key.
    EXPECT_EQ(WithoutChecksum(made["descs"][0].get_str()), NormalisedDefaultText("mldsa87", second, 87, 0));
    EXPECT_EQ(WithoutChecksum(made["descs"][1].get_str()), NormalisedDefaultText("mldsa87", second, 87, 1));
    {
        LOCK(w->cs_wallet);
        for (const bool internal : {false, true}) {
            // The new descriptors must have replaced the wallet's earlier active pair for this
            // type. The cast gives null if the manager is missing or of another kind.
            const auto* active{dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(w->GetScriptPubKeyMan(OutputType::MLDSA87, internal))};
            ASSERT_TRUE(active);
            std::string text;
            // The second argument asks for the public form, which is what the reply contains.
            ASSERT_TRUE(active->GetDescriptorString(text, false));
            EXPECT_EQ(text, made["descs"][internal ? 1 : 0].get_str());
        }
    }
    // "segwit" makes the bech32 descriptors; "internal" false only the receiving one.
    with_key.pushKV("internal", false);
    const UniValue segwit{CallWallet("keys", "createwalletdescriptor", Params({"segwit", with_key}))};
    ASSERT_EQ(segwit["descs"].size(), 1U);
    EXPECT_EQ(WithoutChecksum(segwit["descs"][0].get_str()), NormalisedDefaultText("wpkh", second, 84, 0));
    EXPECT_EQ(WalletError("keys", "createwalletdescriptor", Params({"bech32", with_key})),
              std::make_pair(-4, std::string{"Descriptor already exists"}));

    // Two extended keys behind the active descriptors now: the key must be named.
    EXPECT_EQ(WalletError("keys", "createwalletdescriptor", Params({"mldsa44"})),
              std::make_pair(-5, std::string{"Unable to determine which HD key to use from active descriptors. Please specify with 'hdkey'"}));

    UniValue bad{UniValue::VOBJ};
    bad.pushKV("hdkey", "not a key");
    EXPECT_EQ(WalletError("keys", "createwalletdescriptor", Params({"mldsa44", bad})),
              std::make_pair(-5, std::string{"Unable to parse HD key. Please provide a valid xpub"}));
    // A well-formed key the wallet does not hold. It shares code -5 with the unparsable text
    // above, so the message is what tells the two apart.
    const std::string stranger{EncodeExtendedPubKey(RandomExtendedKey().ToExtPubKey())};
    UniValue unknown{UniValue::VOBJ};
    unknown.pushKV("hdkey", stranger);
    EXPECT_EQ(WalletError("keys", "createwalletdescriptor", Params({"mldsa44", unknown})),
              std::make_pair(-5, "Private key for " + stranger + " is not known"));
}

// Pins the order of the refusals: wallet kind first, then address type, then lock.
TEST_F(WalletInfoRpcTest, CreatewalletdescriptorRefusesLockedAndLegacyWallets)
{
    Create("locked", 0, "a passphrase");
    // The type is read before the lock is tested.
    EXPECT_EQ(WalletError("locked", "createwalletdescriptor", Params({"legacy"})),
              std::make_pair(-5, std::string{"Unknown address type 'legacy'"}));
    EXPECT_EQ(WalletError("locked", "createwalletdescriptor", Params({"mldsa87"})), std::make_pair(-13, LOCKED_TEXT));
    AddLegacy("legacy", 0, wallet::FEATURE_LATEST, /*hd=*/true);
    // The address type "legacy" is unknown too, so the answer -4 in place of -5 shows that the
    // wallet kind is tested before the type.
    EXPECT_EQ(WalletError("legacy", "createwalletdescriptor", Params({"legacy"})),
              std::make_pair(-4, std::string{"createwalletdescriptor is not available for non-descriptor wallets"}));
}

// Each wallet fails a later test than the one before. The first four rows offer an unreadable key,
// so their answers show that the key has not been parsed yet.
TEST_F(WalletInfoRpcTest, SethdseedRefusalsInOrder)
{
    Create("descriptors", 0);
    AddLegacy("watch", wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS, wallet::FEATURE_LATEST, /*hd=*/false);
    AddLegacy("nonhd", 0, wallet::FEATURE_COMPRESSED_KEYS, /*hd=*/false);
    AddLegacy("locked", 0, wallet::FEATURE_LATEST, /*hd=*/true, "a passphrase");
    const std::shared_ptr<CWallet> hd{AddLegacy("hd", 0, wallet::FEATURE_LATEST, /*hd=*/true)};
    ASSERT_TRUE(hd);

    // A loose key held uncompressed, offered in the compressed form, and the seed itself.
    const CKey loose{GenerateRandomKey(/*compressed=*/false)};
    CKey loose_compressed;
    // Same secret, other public key form. The key id is a hash of the serialised public key, so
    // the two forms have different ids, and a lookup by one id alone would miss the held key.
    loose_compressed.SetSecret(std::span{loose.begin(), loose.size()}, /*fCompressedIn=*/true);
    CKeyID seed_id;
    {
        LOCK(hd->cs_wallet);
        wallet::LegacyScriptPubKeyMan* manager{hd->GetLegacyScriptPubKeyMan()};
        ASSERT_TRUE(manager);
        ASSERT_TRUE(manager->AddKeyPubKey(loose, loose.GetPubKey()));
        // Taken after cs_wallet, the same order as in the seed lookup of the next test. Keep it
        // that way, since opposite orders can deadlock.
        LOCK(manager->cs_KeyStore);
        seed_id = manager->GetHDChain().seed_id;
    }
    const std::string ONLY_LEGACY{"Only legacy wallets are supported by this command"};
    const std::string ALREADY{"Already have this key (either as an HD seed or as a loose private key)"};
    // The expected pair is compared whole, code and message. The rows are refusals, so they leave
    // the wallets unchanged and do not depend on one another.
    struct Case {
        std::string wallet;
        UniValue params;
        std::pair<int, std::string> expected;
    };
    const std::vector<Case> cases{
        {"descriptors", Params({true, "not a key"}), {-4, ONLY_LEGACY}},
        {"watch", Params({true, "not a key"}), {-4, "Cannot set a HD seed to a wallet with private keys disabled"}},
        {"nonhd", Params({true, "not a key"}),
         {-4, "Cannot set an HD seed on a non-HD wallet. Use the upgradewallet RPC in order to upgrade a non-HD wallet to HD"}},
        {"locked", Params({true, "not a key"}), {-13, LOCKED_TEXT}},
        {"hd", Params({true, "not a key"}), {-5, "Invalid private key"}},
        {"hd", Params({true, EncodeSecret(loose_compressed)}), {-5, ALREADY}},
        {"hd", Params({false, EncodeSecret(loose)}), {-5, ALREADY}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wallet + " " + c.params.write());
        EXPECT_EQ(WalletError(c.wallet, "sethdseed", c.params), c.expected);
    }
    // After the refusals the wallet must still report the seed it had before the table ran.
    EXPECT_EQ(CallWallet("hd", "getwalletinfo")["hdseedid"].get_str(), seed_id.GetHex());
}

// Follows the seed behind the next address through two changes: one that keeps the key pool and
// one that replaces it.
TEST_F(WalletInfoRpcTest, SethdseedReplacesTheSeedAndThePoolOnRequest)
{
    const std::shared_ptr<CWallet> w{AddLegacy("hd", 0, wallet::FEATURE_LATEST, /*hd=*/true)};
    ASSERT_TRUE(w);
    // Hex texts of seed ids, as getwalletinfo writes them.
    const auto seed_of_next_address{[&] {
        const util::Result<CTxDestination> dest{w->GetNewDestination(OutputType::BECH32, "")};
        EXPECT_TRUE(dest) << util::ErrorString(dest).original;
        if (!dest) return std::string{};
        LOCK(w->cs_wallet);
        wallet::LegacyScriptPubKeyMan* manager{w->GetLegacyScriptPubKeyMan()};
        LOCK(manager->cs_KeyStore);
        return manager->mapKeyMetadata.at(KeyIdOfWitnessKeyHash(std::get<WitnessV0KeyHash>(*dest))).hd_seed_id.GetHex();
    }};
    const auto current_seed{[&] { return CallWallet("hd", "getwalletinfo")["hdseedid"].get_str(); }};
    // Read before the first change, as the reference for both steps below.
    const std::string first{current_seed()};

    // Without a new pool, the pooled keys of the old seed come first.
    const CKey given{GenerateRandomKey()};
    EXPECT_TRUE(CallWallet("hd", "sethdseed", Params({false, EncodeSecret(given)})).isNull());
    // A seed is identified by the key id of its public key, so the expected text can be computed
    // from the key supplied.
    EXPECT_EQ(current_seed(), given.GetPubKey().GetID().GetHex());
    // The wallet reports the new seed already, but the address handed out was pooled earlier and
    // still names the first.
    EXPECT_EQ(seed_of_next_address(), first);
    EXPECT_EQ(w->GetOldestKeyPoolTime().has_value(), true);

    // The default flushes the pool: the next address comes from a new random seed.
    EXPECT_TRUE(CallWallet("hd", "sethdseed").isNull());
    const std::string random{current_seed()};
    // The new seed must differ from both earlier ones, so neither was kept or restored.
    EXPECT_NE(random, first);
    EXPECT_NE(random, given.GetPubKey().GetID().GetHex());
    EXPECT_EQ(seed_of_next_address(), random);
    // A former seed is a held key.
    EXPECT_EQ(WalletError("hd", "sethdseed", Params({true, EncodeSecret(given)})).first, -5);
}

TEST_F(WalletInfoRpcTest, GetwalletinfoOfALegacyWallet)
{
    // These two wallets differ only in version, so the missing key below can come from nothing
    // else.
    AddLegacy("hd", 0, wallet::FEATURE_LATEST, /*hd=*/true);
    AddLegacy("presplit", 0, wallet::FEATURE_HD, /*hd=*/true);
    const UniValue info{CallWallet("hd", "getwalletinfo")};
    for (const std::string key : {"keypoololdest", "hdseedid", "keypoolsize_hd_internal"}) {
        EXPECT_TRUE(info.exists(key)) << key;
    }
    // Counts one side only: 2 and not 4, with the internal keys in their own figure.
    EXPECT_EQ(info["keypoolsize"].getInt<int>(), 2);
    EXPECT_EQ(info["keypoolsize_hd_internal"].getInt<int>(), 2);
    EXPECT_FALSE(info["descriptors"].get_bool());
    // Below the split version there is no internal figure.
    EXPECT_FALSE(CallWallet("presplit", "getwalletinfo").exists("keypoolsize_hd_internal"));
}

// A version that cannot be reached is reported as "error" inside a normal reply, while a locked
// wallet and an unusable number are real RPC errors.
TEST_F(WalletInfoRpcTest, UpgradewalletAnswersRefusalsInTheResult)
{
    Create("latest", 0);
    AddLegacy("old", 0, wallet::FEATURE_COMPRESSED_KEYS, /*hd=*/false);
    AddLegacy("locked", 0, wallet::FEATURE_LATEST, /*hd=*/true, "a passphrase");
    struct Case {
        std::string wallet;
        UniValue params;
        std::string reply;
    };
    // The "old" rows build on one another and must stay in order. The refused step to 150000
    // leaves it at 60000, as the next row's previous_version shows; then it goes to 130000 and,
    // with no version given, on to 169900.
    const std::vector<Case> cases{
        {"latest", Params({}),
         R"({"wallet_name":"latest","previous_version":169900,"current_version":169900,"result":"Already at latest version. Wallet version unchanged."})"},
        {"latest", Params({169900}),
         R"({"wallet_name":"latest","previous_version":169900,"current_version":169900,"result":"Already at latest version. Wallet version unchanged."})"},
        {"latest", Params({159900}),
         R"({"wallet_name":"latest","previous_version":169900,"current_version":169900,"error":"Cannot downgrade wallet from version 169900 to version 159900. Wallet version unchanged."})"},
        {"old", Params({150000}),
         R"({"wallet_name":"old","previous_version":60000,"current_version":60000,"error":"Cannot upgrade a non HD split wallet from version 60000 to version 150000 without upgrading to support pre-split keypool. Please use version 169900 or no version specified."})"},
        {"old", Params({130000}),
         R"({"wallet_name":"old","previous_version":60000,"current_version":130000,"result":"Wallet upgraded successfully from version 60000 to version 130000."})"},
        {"old", Params({}),
         R"({"wallet_name":"old","previous_version":130000,"current_version":169900,"result":"Wallet upgraded successfully from version 130000 to version 169900."})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wallet + " " + c.params.write());
        // CallWallet also serves the rows with an "error" member, because the command itself
        // succeeds there.
        EXPECT_EQ(CallWallet(c.wallet, "upgradewallet", c.params).write(), c.reply);
    }
    EXPECT_EQ(WalletError("locked", "upgradewallet", Params({1})), std::make_pair(-13, LOCKED_TEXT));
    // 2^40 is 1099511627776, beyond a 32-bit integer, so the conversion fails before any version
    // is compared. The int64_t literal is needed because shifting a plain int by 40 would be
    // undefined.
    EXPECT_EQ(WalletError("latest", "upgradewallet", Params({int64_t{1} << 40})), std::make_pair(-1, std::string{"JSON integer out of range"}));
}

} // namespace
} // namespace wallet_rpc_info_tests
