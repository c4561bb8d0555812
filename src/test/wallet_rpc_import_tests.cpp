// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Key reveals and the key, address and script imports (dumpprivkey, dumpmasterprivkey, importprivkey,
// importaddress, importpubkey, importmulti), called through the wallet command table as the server
// calls them, over an in-process regtest node and real SQLite wallets: legacy wallets made in process
// (the node itself creates descriptor wallets only) and descriptor wallets.

#include <wallet/rpc/importkeys.h>

#include <addresstype.h>
#include <base58.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/solver.h>
#include <sync.h>
#include <test/util/legacy_rpc_wallet.h>
#include <test/util/logcapture.h>
#include <test/util/wallet.h>
#include <test/util/wallet_rpc_caller.h>
#include <test/util/walletdb.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet_rpc_import_tests {
namespace {

using wallet::CWallet;
using Err = std::pair<int, std::string>;

/** A command on a wallet, its arguments and the error it must end with. */
struct WalletCall {
    // The wallet a command is aimed at is picked by name, so one table can mix wallets of
    // different kinds and states: "desc", "locked" and "legacy" stand side by side in the refusal
    // cases.
    std::string wallet;
    std::string method;
    // The arguments are positional, built with Arr. To leave one out but give a later one, put a
    // null UniValue in its place, which keeps the later ones in position.
    UniValue params;
    // Code and message are compared as one pair, so a row fails when the code is right but a
    // single character of the text differs. This is the same type as Err.
    std::pair<int, std::string> error;
};

const Err NO_ERROR{0, "no error"};
// This and the refusals below are shared by several tests and compared word for word. A changed
// message in a command therefore needs its change here once, and the rows naming the constant
// follow.
const Err LEGACY_ONLY{-4, "Only legacy wallets are supported by this command"};
const Err LOCKED{-13, "Error: Please enter the wallet passphrase with walletpassphrase first."};
const Err BAD_LABEL{-11, "Invalid label name"};
const Err BUSY{-4, "Wallet is currently rescanning. Abort existing rescan or wait."};
const Err KEYS_DISABLED{-4, "Cannot import private keys to a wallet with private keys disabled"};
const Err BAD_KEY{-5, "Invalid private key encoding"};
const Err BAD_ADDRESS_OR_SCRIPT{-5, "Invalid Veldrin address or script"};
const std::string PASSPHRASE{"import test passphrase"};
// The two warnings below are opposites: this one is expected when keys are missing and the request
// did not say watchonly, the next one when nothing is missing but the request did say watchonly.
const std::string WARN_MISSING_KEYS{
    "Some private keys are missing, outputs will be considered watchonly. If this is intentional, specify the watchonly flag."};
const std::string WARN_ALL_KEYS{
    "All private keys are provided, outputs will be considered spendable. If this is intentional, do not specify the "
    "watchonly flag."};

// Builds a fixed key whose 32 secret bytes all equal fill, so Key(7) is the same key in each run
// and two different fills give unrelated keys. Not every fill works: 0 and 0xff lie outside the
// range of valid secp256k1 secrets. Within a test, pick a fill that no wallet seed or other key
// there uses, or a check that a script is unknown loses its meaning.
CKey Key(unsigned char fill, bool compressed = true)
{
    CKey key;
    key.SetSecret(std::vector<unsigned char>(32, fill), compressed);
    return key;
}

// The hash is taken over the serialized public key, so the same secret gives different addresses
// when compressed and uncompressed. Pass the key with the compression the wallet is expected to
// hold.
std::string P2wpkhAddress(const CKey& key) { return EncodeAddress(WitnessV0KeyHash{key.GetPubKey()}); }
std::string P2pkhAddress(const CKey& key) { return EncodeAddress(PKHash{key.GetPubKey()}); }
// The script forms of the two addresses above: Pay and Mine work on scripts, while the commands
// mostly take addresses.
CScript P2wpkhScript(const CKey& key) { return ScriptForDestination(WitnessV0KeyHash{key.GetPubKey()}); }
CScript P2pkhScript(const CKey& key) { return ScriptForDestination(PKHash{key.GetPubKey()}); }
std::string PubHex(const CKey& key) { return HexStr(key.GetPubKey()); }

// Meant for bech32 text, which stays valid when it is upper case throughout. In Base58 the case of
// a letter is part of the value, so the same change would give another string altogether.
std::string Upper(std::string text)
{
    // The lambda takes unsigned char because std::toupper is undefined for a negative value, which
    // a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

/** The WIF of the key with another network's prefix byte: valid Base58Check, but no key here. */
std::string ForeignNetworkSecret(const CKey& key)
{
    std::vector<unsigned char> payload;
    // The decoder takes the checksum off and checks it; 64 is the largest payload accepted, well
    // above the prefix, 32 secret bytes and compression mark of a WIF.
    EXPECT_TRUE(DecodeBase58WithChecksum(EncodeSecret(key), payload, 64));
    // XOR with a nonzero value is certain to change the byte, whatever this chain's prefix is. The
    // encoding below computes a new checksum, so a refusal of the result comes from the prefix and
    // not from a damaged checksum.
    payload.at(0) ^= 0x5a;
    return EncodeBase58WithChecksum(payload);
}

/** An importmulti result object as the command writes it. */
UniValue Result(const std::optional<Err>& error, const std::vector<std::string>& warnings = {})
{
    // The tests compare results as JSON text, so the order of the members counts: success, then
    // error, then warnings. Result(std::nullopt) writes {"success":true}, and an error adds its
    // object after "success":false.
    UniValue result{UniValue::VOBJ};
    result.pushKV("success", !error.has_value());
    if (error) {
        UniValue object{UniValue::VOBJ};
        object.pushKV("code", error->first);
        object.pushKV("message", error->second);
        result.pushKV("error", std::move(object));
    }
    // The member is left out when there are no warnings. An empty list here would make the text
    // differ from a reply that has no "warnings" at all.
    if (!warnings.empty()) {
        UniValue list{UniValue::VARR};
        for (const std::string& warning : warnings) list.push_back(warning);
        result.pushKV("warnings", std::move(list));
    }
    return result;
}

/** A request object from (key, value) pairs. */
UniValue Request(std::vector<std::pair<std::string, UniValue>> members)
{
    // Members are written in the order given. The vector is taken by value, so moving the values
    // out of it leaves the caller's own objects, such as a keys array used in several rows, as
    // they were.
    UniValue request{UniValue::VOBJ};
    for (auto& [key, value] : members) request.pushKV(key, std::move(value));
    return request;
}

// The {"address": ...} form of scriptPubKey in an importmulti request; a plain string in that
// place is read as a script in hex instead.
UniValue AddressObject(const std::string& address) { return Request({{"address", address}}); }

// Runs commands against named wallets and then looks into the CWallet objects themselves. Call
// gives the reply of a command that should succeed and Error the code and message of one that
// should fail, while Mine, HasScript, Watched, LabelOf and HasTx read what the wallet holds
// afterwards. A reply alone does not show whether a refused import left something behind, so tests
// of refusals use both halves.
class ImportRpcTest : public ::testing::Test, protected WalletRpcCaller
{
protected:
    ImportRpcTest() : WalletRpcCaller{1} {}

    UniValue Call(const std::string& wallet_name, const std::string& method, UniValue params = UniValue{UniValue::VARR})
    {
        return CallWallet(wallet_name, method, std::move(params));
    }
    Err Error(const std::string& wallet_name, const std::string& method, UniValue params) { return WalletError(wallet_name, method, std::move(params)); }
    static UniValue Arr(std::vector<UniValue> values) { return Params(std::move(values)); }

    // The flags are added to WALLET_FLAG_DESCRIPTORS, so callers name just the extra ones. The
    // check is EXPECT because gtest's ASSERT macros need a function returning void; if creation
    // fails, the test is marked failed and the caller gets the null pointer.
    std::shared_ptr<CWallet> Descriptor(const std::string& name, uint64_t flags = 0)
    {
        std::shared_ptr<CWallet> w{CreateNew(name, wallet::WALLET_FLAG_DESCRIPTORS | flags)};
        EXPECT_TRUE(w) << error.original;
        return w;
    }

    /** The address book label of the destination; none without an entry. */
    static std::optional<std::string> LabelOf(const CWallet& w, const CTxDestination& dest)
    {
        LOCK(w.cs_wallet);
        const wallet::CAddressBookData* entry{w.FindAddressBookEntry(dest)};
        if (!entry) return std::nullopt;
        // Keeps three states apart: std::nullopt for no entry, this marker for an entry that has
        // no label, and otherwise the label itself, which may be empty. Without the marker, an
        // entry lacking a label could pass for one whose label was cleared.
        return entry->label.value_or("<no label>");
    }

    // Returns the ownership value as an int, to be compared with the wallet::ISMINE_ constants.
    // Watch-only and spendable are different values, so tests name the one they expect and don't
    // merely test for nonzero.
    static int Mine(const CWallet& w, const CScript& script) { return WITH_LOCK(w.cs_wallet, return w.IsMine(script)); }

    static bool HasScript(const CWallet& w, const CScript& script)
    {
        LOCK(w.cs_wallet);
        // Looks the script up by its hash, as a script known for solving, which says nothing about
        // whether it is watched. Assert stops the run for a wallet without a legacy manager, so
        // this helper and Watched are for legacy wallets.
        return Assert(w.GetLegacyScriptPubKeyMan())->HaveCScript(CScriptID{script});
    }

    /** Whether the legacy manager watches the script itself (not through a script it knows). */
    static bool Watched(const CWallet& w, const CScript& script)
    {
        LOCK(w.cs_wallet);
        return Assert(w.GetLegacyScriptPubKeyMan())->HaveWatchOnly(script);
    }

    // Tells whether the wallet has recorded the transaction. For a payment mined before the
    // import, this is how the tests see that a rescan took place.
    static bool HasTx(const CWallet& w, const Txid& txid) { return WITH_LOCK(w.cs_wallet, return w.mapWallet.count(txid) > 0); }

    /** Mines a block whose coinbase pays script; its coinbase txid. */
    Txid Pay(const CScript& script)
    {
        EXPECT_TRUE(node.Mine(1, script));
        // Waits until the notifications for the new block are handled. If a wallet were still to
        // hear of the block after a later import, it could pick up the payment that way, and a
        // test would credit the rescan with it.
        node.SyncNotifications();
        // The block just mined is the tip, and its first transaction is the coinbase, the one that
        // pays the script.
        return node.ReadBlock(*node.Tip()).vtx[0]->GetHash();
    }
};

// ---- dumpprivkey, dumpmasterprivkey, importprivkey ----

TEST_F(ImportRpcTest, DumpedKeysMoveToAnotherLegacyWalletWithTheirCompression)
{
    // The source wallet has a seed and the target has none, so the target cannot derive the
    // source's key and can get it by import alone.
    AddLegacyRpcWallet(*this, "src", Key(1));
    const auto dst{AddLegacyRpcWallet(*this, "dst")};

    const std::string address{Call("src", "getnewaddress", Arr({"", "bech32"})).get_str()};
    const std::string wif{Call("src", "dumpprivkey", Arr({address})).get_str()};
    // Decoding the WIF and building the address again from the key proves that the dumped key
    // belongs to the address asked for, not just that some valid key came back.
    const CKey key{DecodeSecret(wif)};
    ASSERT_TRUE(key.IsValid());
    EXPECT_TRUE(key.IsCompressed());
    EXPECT_EQ(P2wpkhAddress(key), address);
    // The key-hash address of the same key finds the same key.
    EXPECT_EQ(Call("src", "dumpprivkey", Arr({P2pkhAddress(key)})).get_str(), wif);

    // The refusal before the import is the baseline: it shows that the successful dump two lines
    // down is due to importprivkey.
    EXPECT_EQ(Error("dst", "dumpprivkey", Arr({address})), (Err{-4, "Private key for address " + address + " is not known"}));
    // The last argument turns the rescan off. No payments matter in this test, so scanning the
    // chain would add nothing.
    EXPECT_TRUE(Call("dst", "importprivkey", Arr({wif, "moved", false})).isNull());
    EXPECT_EQ(Call("dst", "dumpprivkey", Arr({address})).get_str(), wif);
    // A compressed key labels only its witness key-hash address, and its script joins the wallet, so
    // the script-hash wrapping of that script leads to the key too.
    EXPECT_EQ(LabelOf(*dst, WitnessV0KeyHash{key.GetPubKey()}), "moved");
    // Together with the line above this pins down a single entry: the key can also be reached
    // through its key-hash address, but that address gets no label.
    EXPECT_EQ(LabelOf(*dst, PKHash{key.GetPubKey()}), std::nullopt);
    EXPECT_TRUE(HasScript(*dst, P2wpkhScript(key)));
    // The lookup runs in steps: script hash to the stored witness script, from there to the key
    // hash, and from there to the key. It would end at the first step if the import had not added
    // the script checked above.
    EXPECT_EQ(Call("dst", "dumpprivkey", Arr({EncodeAddress(ScriptHash{P2wpkhScript(key)})})).get_str(), wif);

    // An uncompressed key comes back uncompressed, labels its key-hash address and adds no script.
    const CKey loose{Key(0x42, /*compressed=*/false)};
    const std::string loose_wif{EncodeSecret(loose)};
    EXPECT_TRUE(Call("dst", "importprivkey", Arr({loose_wif, "loose", false})).isNull());
    // The address must come from the uncompressed public key. The compressed form of the same
    // secret hashes to another address, which this wallet does not know.
    const std::string dumped{Call("dst", "dumpprivkey", Arr({P2pkhAddress(loose)})).get_str()};
    EXPECT_EQ(dumped, loose_wif);
    EXPECT_FALSE(DecodeSecret(dumped).IsCompressed());
    EXPECT_EQ(LabelOf(*dst, PKHash{loose.GetPubKey()}), "loose");
    // Witness v0 key-hash outputs are meant for compressed keys, so the wallet should not take up
    // such a script for this one.
    EXPECT_FALSE(HasScript(*dst, ScriptForDestination(WitnessV0KeyHash{loose.GetPubKey()})));
}

TEST_F(ImportRpcTest, ImportprivkeyLabelRules)
{
    const auto w{AddLegacyRpcWallet(*this, "w")};
    const CKey key{Key(7)};
    const std::string wif{EncodeSecret(key)};
    const WitnessV0KeyHash dest{key.GetPubKey()};
    struct Case {
        std::string what;
        UniValue label; //!< null: the argument not given
        std::string label_after;
    };
    // One key imported again and again: each row starts from the label the row before left.
    const std::vector<Case> cases{
        {"no label on an address without entry: the empty label", UniValue{}, ""},
        {"a given label replaces", "first", "first"},
        {"no label keeps the label there", UniValue{}, "first"},
        {"the empty label clears it", "", ""},
        {"another label replaces", "second", "second"},
        {"no label keeps it again", UniValue{}, "second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A null label keeps its place in the array, so false is still read as the rescan
        // argument. The key is already in the wallet from the second row on, and importing it
        // again must succeed, not fail as a duplicate.
        EXPECT_TRUE(Call("w", "importprivkey", Arr({wif, c.label, false})).isNull());
        EXPECT_EQ(LabelOf(*w, dest), c.label_after);
    }
}

TEST_F(ImportRpcTest, DumpmasterprivkeyGivesTheMasterKeyOfTheSeed)
{
    const CKey seed{Key(5)};
    // The three wallets are the cases the command tells apart: one with a seed, one with private
    // keys allowed but no seed, and one with private keys disabled. The last two get the same
    // refusal.
    AddLegacyRpcWallet(*this, "hd", seed);
    AddLegacyRpcWallet(*this, "plain");
    AddLegacyRpcWallet(*this, "watch", std::nullopt, wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);

    CExtKey master;
    // The expected master key is worked out here from the seed bytes alone, independently of the
    // wallet, so the comparison checks the derivation and not only the encoding.
    master.FromSeed(std::as_bytes(std::span{seed.begin(), seed.end()}));
    const std::string text{Call("hd", "dumpmasterprivkey").get_str()};
    EXPECT_EQ(text, EncodeExtendedKey(master));
    // The wallet's keys descend from it: the first receiving key is m/0'/0'/0'.
    CExtKey account, chain, child;
    // Setting the top bit of the index asks for hardened derivation, so 0x80000000 is 0'. Hardened
    // steps need the private key, which is why the walk uses CExtKey and not the public form.
    ASSERT_TRUE(master.Derive(account, 0x80000000U));
    ASSERT_TRUE(account.Derive(chain, 0x80000000U));
    ASSERT_TRUE(chain.Derive(child, 0x80000000U));
    // This has to be the first address requested from the wallet. Another getnewaddress before it
    // would use up index 0, and the reply would no longer match the child derived above.
    EXPECT_EQ(Call("hd", "getnewaddress", Arr({"", "bech32"})).get_str(), P2wpkhAddress(child.key));

    const Err not_hd{-4, "Wallet is not a HD wallet."};
    EXPECT_EQ(Error("plain", "dumpmasterprivkey", Arr({})), not_hd);
    EXPECT_EQ(Error("watch", "dumpmasterprivkey", Arr({})), not_hd);
}

TEST_F(ImportRpcTest, RefusalsOfTheKeyCommandsInTheirOrder)
{
    Descriptor("desc");
    Descriptor("descwatch", wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    // The pointer to this wallet is kept because its contents are inspected at the end; the others
    // are reached by name only.
    const auto legacy{AddLegacyRpcWallet(*this, "legacy", Key(1))};
    AddLegacyRpcWallet(*this, "locked", Key(2), 0, PASSPHRASE);
    AddLegacyRpcWallet(*this, "legacywatch", std::nullopt, wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);

    const CKey foreign{Key(9)};
    const std::string foreign_address{P2wpkhAddress(foreign)};
    // A well-formed address that is neither a key hash nor a script this wallet knows. It gets
    // past address decoding and so reaches the check for a key behind the address.
    const std::string foreign_p2sh{EncodeAddress(ScriptHash{CScript{} << OP_1})};
    using Case = WalletCall;
    // Many rows carry more than one mistake on purpose, and the error that comes back shows which
    // check runs first. For example, "locked" with importprivkey gets a bad key and a bad label
    // but must answer -13; the same arguments on "legacy" answer -11, and only with a valid label
    // does the key error -5 appear. Mending the extra mistakes in a row would remove what it
    // tests.
    const std::vector<Case> cases{
        // The wallet kind comes first, whatever the arguments hold.
        {"desc", "dumpprivkey", Arr({"nonsense"}), LEGACY_ONLY},
        {"desc", "dumpmasterprivkey", Arr({}), LEGACY_ONLY},
        {"desc", "importprivkey", Arr({"nonsense", "*"}), LEGACY_ONLY},
        {"desc", "importpubkey", Arr({"zz", "*"}), LEGACY_ONLY},
        {"desc", "importmulti", Arr({Arr({Request({{"timestamp", "bad"}})})}), LEGACY_ONLY},
        // ...except that a wallet without private keys refuses a private key before anything else.
        {"descwatch", "importprivkey", Arr({"nonsense"}), KEYS_DISABLED},
        {"legacywatch", "importprivkey", Arr({"nonsense"}), KEYS_DISABLED},
        // A locked wallet before the address, the key or the label.
        {"locked", "dumpprivkey", Arr({"nonsense"}), LOCKED},
        {"locked", "dumpmasterprivkey", Arr({}), LOCKED},
        {"locked", "importprivkey", Arr({"nonsense", "*"}), LOCKED},
        // Then the label, then the key.
        {"legacy", "importprivkey", Arr({"nonsense", "*"}), BAD_LABEL},
        {"legacy", "importprivkey", Arr({"nonsense", "x", false}), BAD_KEY},
        {"legacy", "importprivkey", Arr({ForeignNetworkSecret(foreign), "x", false}), BAD_KEY},
        {"legacy", "dumpprivkey", Arr({"nonsense"}), {-5, "Invalid Veldrin address"}},
        {"legacy", "dumpprivkey", Arr({foreign_p2sh}), {-3, "Address does not refer to a key"}},
        // The message repeats the address as it was written.
        {"legacy", "dumpprivkey", Arr({Upper(foreign_address)}), {-4, "Private key for address " + Upper(foreign_address) + " is not known"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wallet + " " + c.method + " " + c.params.write());
        EXPECT_EQ(Error(c.wallet, c.method, c.params), c.error);
    }
    // None of the refusals stored anything.
    EXPECT_EQ(Mine(*legacy, P2wpkhScript(foreign)), wallet::ISMINE_NO);
}

// ---- importaddress, importpubkey ----

TEST_F(ImportRpcTest, ImportaddressAndImportpubkeyOnLegacyWallets)
{
    // The passphrase leaves this wallet locked for the whole test, so each success below also
    // shows that the command works without the private keys.
    const auto w{AddLegacyRpcWallet(*this, "w", Key(1), 0, PASSPHRASE)};
    const CKey a{Key(0x21)};
    const CKey b{Key(0x22)};
    const CKey u{Key(0x23, /*compressed=*/false)};
    // The two nonstandard scripts differ only in the number they push. That makes them separate
    // entries, so one can be imported with the p2sh flag and the other without, and neither result
    // hides the other.
    const CScript bare{CScript{} << OP_2 << OP_DROP << OP_1};
    const CScript bare_p2sh{ScriptForDestination(ScriptHash{bare})};
    const CScript plain{CScript{} << OP_3 << OP_DROP << OP_1};

    // Neither command needs an unlocked wallet; each label is written, the empty one too.
    EXPECT_TRUE(Call("w", "importaddress", Arr({P2pkhAddress(a), "watched", false})).isNull());
    EXPECT_EQ(Mine(*w, P2pkhScript(a)), wallet::ISMINE_WATCH_ONLY);
    EXPECT_EQ(LabelOf(*w, PKHash{a.GetPubKey()}), "watched");
    // Leaving the label out here overwrites "watched" with an empty label. importprivkey differs:
    // without a label it keeps the one already there.
    EXPECT_TRUE(Call("w", "importaddress", Arr({P2pkhAddress(a), UniValue{}, false})).isNull());
    EXPECT_EQ(LabelOf(*w, PKHash{a.GetPubKey()}), "");

    // A script in hex, with and without its script-hash wrapping.
    EXPECT_TRUE(Call("w", "importaddress", Arr({HexStr(bare), "", false, true})).isNull());
    // With the p2sh flag both forms are watched, and the inner script is also stored as a known
    // script, so that the wrapping can be resolved to it.
    EXPECT_TRUE(Watched(*w, bare));
    EXPECT_TRUE(Watched(*w, bare_p2sh));
    EXPECT_TRUE(HasScript(*w, bare));
    EXPECT_TRUE(Call("w", "importaddress", Arr({HexStr(plain), "", false})).isNull());
    EXPECT_TRUE(Watched(*w, plain));
    EXPECT_TRUE(HasScript(*w, plain));
    // The script itself is known and watched, yet its wrapping is not: knowing a script must not
    // make the wallet watch the script-hash form unless the flag asks for it.
    EXPECT_FALSE(Watched(*w, ScriptForDestination(ScriptHash{plain})));

    // A compressed key watches only its witness key-hash script, an uncompressed one only its key hash.
    EXPECT_TRUE(Call("w", "importpubkey", Arr({PubHex(b), "pub", false})).isNull());
    EXPECT_EQ(Mine(*w, P2wpkhScript(b)), wallet::ISMINE_WATCH_ONLY);
    // The wallet now holds the public key, but ownership depends on the watched scripts, and the
    // key-hash script was not among those added.
    EXPECT_EQ(Mine(*w, P2pkhScript(b)), wallet::ISMINE_NO);
    EXPECT_EQ(LabelOf(*w, WitnessV0KeyHash{b.GetPubKey()}), "pub");
    EXPECT_TRUE(Call("w", "importpubkey", Arr({PubHex(u), "", false})).isNull());
    EXPECT_EQ(Mine(*w, P2pkhScript(u)), wallet::ISMINE_WATCH_ONLY);
    EXPECT_EQ(Mine(*w, ScriptForDestination(WitnessV0KeyHash{u.GetPubKey()})), wallet::ISMINE_NO);

    // Bech32m addresses do not decode on a chain where taproot never activates, as on this one.
    const XOnlyPubKey xonly{Key(0x24).GetPubKey()};
    const std::string taproot{EncodeAddress(WitnessV1Taproot{xonly})};
    // Only the first byte of a good key is replaced, so the text is still hex and still 33 bytes
    // long. It passes the two earlier checks and fails on validity, because 05 is not a prefix of
    // a public key.
    const std::string odd_key{"05" + PubHex(a).substr(2)};
    struct Case {
        std::string method;
        UniValue params;
        Err error;
    };
    const std::vector<Case> refusals{
        {"importaddress", Arr({P2pkhAddress(b), "*"}), BAD_LABEL},
        {"importaddress", Arr({P2pkhAddress(b), "", false, true}), {-5, "Cannot use the p2sh flag with an address - use a script instead"}},
        {"importaddress", Arr({taproot, "", false}), BAD_ADDRESS_OR_SCRIPT},
        {"importaddress", Arr({"zz", "", false}), BAD_ADDRESS_OR_SCRIPT},
        {"importaddress", Arr({"abc", "", false}), BAD_ADDRESS_OR_SCRIPT},
        {"importaddress", Arr({"", "", false}), BAD_ADDRESS_OR_SCRIPT},
        {"importpubkey", Arr({"zz", "*"}), BAD_LABEL},
        {"importpubkey", Arr({"zz", "", false}), {-5, "Pubkey \"zz\" must be a hex string"}},
        {"importpubkey", Arr({"0011", "", false}), {-5, "Pubkey \"0011\" must have a length of either 33 or 65 bytes"}},
        {"importpubkey", Arr({odd_key, "", false}), {-5, "Pubkey \"" + odd_key + "\" must be cryptographically valid."}},
        // The reservation taken for the rescan is given back on the error.
        {"importpubkey", Arr({"zz", "", true}), {-5, "Pubkey \"zz\" must be a hex string"}},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.method + " " + c.params.write());
        EXPECT_EQ(Error("w", c.method, c.params), c.error);
        // Checked after each row: if an error path kept the scan reservation, later imports that
        // want a rescan would be answered as busy.
        EXPECT_FALSE(w->m_scanning);
    }
    // The two scripts looked for are those of the refused rows. The key b itself was imported
    // above, but for its witness script alone, so its key-hash script must still be unknown.
    EXPECT_EQ(Mine(*w, P2pkhScript(b)), wallet::ISMINE_NO);
    EXPECT_EQ(Mine(*w, ScriptForDestination(WitnessV1Taproot{xonly})), wallet::ISMINE_NO);
}

TEST_F(ImportRpcTest, ImportaddressOnDescriptorWallets)
{
    Descriptor("keys");
    // Private keys are disabled here because importaddress refuses a descriptor wallet that has
    // them, as the "keys" wallet shows.
    const auto watch{Descriptor("watch", wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
    const CKey paid{Key(0x31)};
    // Both payments are mined before anything is imported. The wallet has already passed these
    // blocks without recording them, so finding them later takes a rescan.
    const Txid old_payment{Pay(P2wpkhScript(paid))};
    // Blocks may pay key-hash witness and ML-DSA scripts only: such a script, given as raw hex.
    const CScript raw{P2wpkhScript(Key(0x33))};
    const Txid raw_payment{Pay(raw)};

    // A wallet with keys refuses before the label or the address is looked at.
    EXPECT_EQ(Error("keys", "importaddress", Arr({"zz", "*"})),
              (Err{-4, "Cannot import address in wallet with private keys enabled. Create wallet with no private keys to watch "
                       "specific addresses/scripts"}));
    EXPECT_EQ(Error("watch", "importaddress", Arr({P2wpkhAddress(paid), "", false, true})),
              (Err{-5, "Cannot use the p2sh flag with an address - use a script instead"}));
    EXPECT_EQ(Error("watch", "importaddress", Arr({HexStr(raw), "", false, true})),
              (Err{-4, "P2SH import feature disabled for descriptors' wallet. Use 'importdescriptors' to specify inner P2SH function"}));
    EXPECT_EQ(Error("watch", "importaddress", Arr({"zz"})), BAD_ADDRESS_OR_SCRIPT);

    // Past payments are found by the rescan; the descriptors are stored with creation time 1.
    EXPECT_TRUE(Call("watch", "importaddress", Arr({P2wpkhAddress(paid), "paid"})).isNull());
    EXPECT_TRUE(Call("watch", "importaddress", Arr({HexStr(raw)})).isNull());
    EXPECT_TRUE(HasTx(*watch, old_payment));
    EXPECT_TRUE(HasTx(*watch, raw_payment));
    EXPECT_EQ(LabelOf(*watch, WitnessV0KeyHash{paid.GetPubKey()}), "paid");

    std::vector<std::string> listed;
    const UniValue listing{Call("watch", "listdescriptors")};
    for (const UniValue& d : listing["descriptors"].get_values()) {
        EXPECT_EQ(d["timestamp"].getInt<int64_t>(), 1);
        listed.push_back(d["desc"].get_str());
    }
    std::vector<std::string> expected{AppendDescriptorChecksum("addr(" + P2wpkhAddress(paid) + ")"),
                                      AppendDescriptorChecksum("raw(" + HexStr(raw) + ")")};
    // Only the expected list is sorted, so the command's own listing has to come in sorted order.
    // Comparing whole lists also shows that the refused calls above added no descriptor.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

// ---- Rescans of the single imports ----

TEST_F(ImportRpcTest, SingleImportsRescanUnlessToldNotTo)
{
    const auto w{AddLegacyRpcWallet(*this, "w", Key(1))};
    const CKey spent_to{Key(0x51)};
    const CKey watched{Key(0x52)};
    const CKey address_only{Key(0x53)};
    // Each key gets its own payment, so it can be told for each import separately whether the
    // chain was scanned.
    const Txid to_key{Pay(P2wpkhScript(spent_to))};
    const Txid to_pubkey{Pay(P2wpkhScript(watched))};
    const Txid to_address{Pay(P2wpkhScript(address_only))};

    // A scan held by another command: every import that wants a rescan fails and imports nothing;
    // one without a rescan goes through.
    {
        // The reservation is held until the end of this block and then released by the destructor.
        // The importprivkey after the block would otherwise get the busy error too.
        wallet::WalletRescanReserver other{*w};
        ASSERT_TRUE(other.reserve());
        EXPECT_EQ(Error("w", "importprivkey", Arr({EncodeSecret(spent_to)})), BUSY);
        EXPECT_EQ(Error("w", "importpubkey", Arr({PubHex(watched)})), BUSY);
        EXPECT_EQ(Error("w", "importaddress", Arr({P2wpkhAddress(address_only)})), BUSY);
        // The same request is sent twice: refused while it wants a rescan, accepted once the batch
        // options say "rescan": false. Only the rescan makes the difference.
        const UniValue request{Request({{"scriptPubKey", AddressObject(P2wpkhAddress(address_only))}, {"timestamp", 0}})};
        EXPECT_EQ(Error("w", "importmulti", Arr({Arr({request})})), BUSY);
        // The scripts must still be unknown, so the reservation has to be tried before anything is
        // stored. An import that stored first and then failed would leave a key whose history was
        // not scanned.
        EXPECT_EQ(Mine(*w, P2wpkhScript(spent_to)), wallet::ISMINE_NO);
        EXPECT_EQ(Mine(*w, P2wpkhScript(watched)), wallet::ISMINE_NO);
        EXPECT_EQ(Mine(*w, P2wpkhScript(address_only)), wallet::ISMINE_NO);

        EXPECT_TRUE(Call("w", "importpubkey", Arr({PubHex(watched), "", false})).isNull());
        EXPECT_EQ(Call("w", "importmulti", Arr({Arr({request}), Request({{"rescan", false}})})).write(), "[{\"success\":true}]");
        EXPECT_FALSE(HasTx(*w, to_pubkey)) << "no rescan was asked for";
        EXPECT_FALSE(HasTx(*w, to_address));
    }
    EXPECT_TRUE(Call("w", "importprivkey", Arr({EncodeSecret(spent_to)})).isNull());
    EXPECT_TRUE(HasTx(*w, to_key));
    // Spendable, not watch-only, since the private key itself was imported. Its payment was mined
    // before the import, so it was the rescan that recorded it.
    EXPECT_EQ(Mine(*w, P2wpkhScript(spent_to)), wallet::ISMINE_SPENDABLE);
    EXPECT_FALSE(w->m_scanning);
}

TEST_F(ImportRpcTest, EveryImportOwesItsRescanBeforeStoringAndStoresNothingWhenItCannot)
{
    // Three wallets cover the ways of storing: a legacy wallet, a descriptor wallet that only
    // watches, and one that accepts private keys. The blank flag keeps the last from making keys
    // of its own.
    const auto legacy{AddLegacyRpcWallet(*this, "l", Key(1))};
    const auto watch{Descriptor("watch", wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS | wallet::WALLET_FLAG_BLANK_WALLET)};
    const auto blank{Descriptor("blank", wallet::WALLET_FLAG_BLANK_WALLET)};
    const CKey key{Key(0x61)};
    const Txid paid{Pay(P2wpkhScript(key))};
    const fs::path dump{wallet_dir / "dump.txt"};
    {
        // The inner scope closes the file, which writes out its buffer, before importwallet reads
        // it. The file holds both the key and its script, so the command has more than one thing
        // it could have stored too early.
        std::ofstream file{dump};
        file << EncodeSecret(key) << " x label=\n" << HexStr(P2wpkhScript(key)) << " 0\n";
    }
    const UniValue importmulti_request{Request({{"scriptPubKey", AddressObject(P2wpkhAddress(key))},
                                                {"keys", Arr({EncodeSecret(key)})},
                                                {"timestamp", 0}})};
    const UniValue descriptor_request{Request({{"desc", AppendDescriptorChecksum("wpkh(" + EncodeSecret(key) + ")")}, {"timestamp", 0}})};
    const Err cannot_record{-4, "Unable to record the rescan this import needs in the wallet database; nothing more was imported (see "
                                "tarnwickd log for details)"};
    using Case = WalletCall;
    // The rows share the same key and three wallets and run one after another. A row that stored
    // something would thus also upset the ownership check of later rows on the same wallet. All of
    // them use the default rescan or a timestamp of 0, so each has a rescan to record.
    const std::vector<Case> cases{
        {"l", "importprivkey", Arr({EncodeSecret(key)}), cannot_record},
        {"l", "importpubkey", Arr({PubHex(key)}), cannot_record},
        {"l", "importaddress", Arr({P2wpkhAddress(key)}), cannot_record},
        {"l", "importaddress", Arr({HexStr(P2wpkhScript(key))}), cannot_record},
        {"l", "importmulti", Arr({Arr({importmulti_request})}), cannot_record},
        {"l", "importwallet", Arr({fs::PathToString(dump)}), cannot_record},
        {"watch", "importaddress", Arr({P2wpkhAddress(key)}), cannot_record},
        {"watch", "importaddress", Arr({HexStr(P2wpkhScript(key))}), cannot_record},
        {"blank", "importdescriptors", Arr({Arr({descriptor_request})}), cannot_record},
        {"l", "rescanblockchain", Arr({}),
         {-4, "Unable to record the rescan in the wallet database; nothing was scanned (see tarnwickd log for details)"}},
    };
    // The record of what is owed is each call's first write: refused, the call stores and scans nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wallet + " " + c.method + " " + c.params.write());
        const std::shared_ptr<CWallet> w{wallet::GetWallet(context, c.wallet)};
        ASSERT_TRUE(w);
        // A new capture for each row, so that the log checks below see this call's lines and not
        // those of an earlier row.
        LogCapture log;
        {
            // The refusal applies within this scope only and is lifted before the checks. If it
            // reached further, it could also disturb the database reads and calls that follow.
            const SQLiteWriteCounter refuse_first{{1}};
            EXPECT_EQ(Error(c.wallet, c.method, c.params), c.error);
        }
        EXPECT_EQ(Mine(*w, P2wpkhScript(key)), wallet::ISMINE_NO);
        EXPECT_FALSE(log.Contains("Rescan started"));
        EXPECT_TRUE(log.Contains("[" + c.wallet + "] Error: could not store the rescan still owed"));
        // Neither a record in the database nor the "incomplete_history" member may remain: nothing
        // was imported, so no rescan is owed, and a leftover would announce one.
        EXPECT_FALSE(ReadWalletRecord(w->GetDatabase(), wallet::DBKeys::RESCAN_FROM));
        EXPECT_FALSE(Call(c.wallet, "getwalletinfo").exists("incomplete_history"));
        EXPECT_FALSE(w->m_scanning);
    }
    EXPECT_EQ(Call("l", "listlabels").write(), "[]");

    // With the record written, each stores and finds the past payment.
    EXPECT_TRUE(Call("l", "importprivkey", Arr({EncodeSecret(key)})).isNull());
    EXPECT_TRUE(HasTx(*legacy, paid));
    EXPECT_TRUE(Call("watch", "importaddress", Arr({P2wpkhAddress(key)})).isNull());
    EXPECT_TRUE(HasTx(*watch, paid));
    EXPECT_EQ(Call("blank", "importdescriptors", Arr({Arr({descriptor_request})})).write(), R"([{"success":true}])");
    EXPECT_TRUE(HasTx(*blank, paid));
}

// ---- importmulti ----

class ImportmultiTest : public ImportRpcTest
{
protected:
    // Gives each importmulti test two fresh legacy wallets: "m" has a seed and can hold private
    // keys, "mw" has private keys disabled. The difference decides how keys, pubkeys and the
    // keypool option are treated in a request.
    void SetUp() override
    {
        m = AddLegacyRpcWallet(*this, "m", Key(1));
        mw = AddLegacyRpcWallet(*this, "mw", std::nullopt, wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    }

    /** The one result of a batch of one request, imported without a rescan. */
    UniValue One(const std::string& wallet_name, const UniValue& request)
    {
        // Switching the rescan off keeps the many single requests quick and leaves the result
        // about the request alone. A request that fails does not throw: its error is part of the
        // returned object.
        const UniValue response{Call(wallet_name, "importmulti", Arr({Arr({request}), Request({{"rescan", false}})}))};
        EXPECT_EQ(response.size(), 1U);
        // EXPECT_EQ lets the function go on, so a response of the wrong size gives a null value,
        // which matches none of the expected results.
        return response.size() == 1 ? response[0] : UniValue{};
    }

    std::shared_ptr<CWallet> m;
    std::shared_ptr<CWallet> mw;
};

TEST_F(ImportmultiTest, RequestEdgeCases)
{
    const CKey k{Key(0x61)};
    const CKey other{Key(0x62)};
    const CScript p2pk{ScriptForRawPubKey(k.GetPubKey())};
    // A 1-of-1 multisig serves as the innermost script. Wrapped in P2WSH and then in P2SH it needs
    // both a redeem script and a witness script, so the rows can leave out one or nest them
    // wrongly.
    const CScript multisig{BuildMultisigScript(1, {k.GetPubKey()}, /*sorted=*/false)};
    const CScript wsh_of_multisig{ScriptForDestination(WitnessV0ScriptHash{multisig})};
    // A forbidden nesting: a witness key-hash program as the script inside P2WSH. It can be
    // written down and hashed like any other script, so the import itself has to refuse it.
    const CScript wsh_of_wpkh{ScriptForDestination(WitnessV0ScriptHash{P2wpkhScript(k)})};
    const std::string p2sh_of_wsh{EncodeAddress(ScriptHash{wsh_of_multisig})};
    const std::string p2sh_of_p2sh{EncodeAddress(ScriptHash{ScriptForDestination(ScriptHash{multisig})})};
    const std::string taproot{EncodeAddress(WitnessV1Taproot{XOnlyPubKey{k.GetPubKey()}})};
    // A taproot descriptor takes the 32-byte x-only key, so the two hex digits of the leading
    // parity byte are cut off.
    const std::string tr_desc{AppendDescriptorChecksum("tr(" + PubHex(k).substr(2) + ")")};
    const std::string addr_desc{AppendDescriptorChecksum("addr(" + P2pkhAddress(other) + ")")};
    // The warning about an ignored public key names it by its key hash, not by the full public
    // key.
    const std::string key_id_hex{HexStr(k.GetPubKey().GetID())};
    const std::string non_solvable_tail{". If this is intentional, don't provide any keys, pubkeys, witnessscript, or redeemscript."};
    const auto spk{[](const std::string& address) { return AddressObject(address); }};
    const UniValue pubkeys_k{Arr({PubHex(k)})};
    const UniValue keys_k{Arr({EncodeSecret(k)})};

    struct Case {
        std::string what;
        std::string wallet;
        UniValue request;
        UniValue result;
    };
    // The order of the rows matters, since they share the wallets. The row giving k's private key
    // makes its key-hash address spendable, and the row after it expects the refusal for that
    // reason. Rows that import the same address with only the public key must stay before it, or
    // they would meet that refusal instead of their own result.
    const std::vector<Case> cases{
        {"both forms", "m", Request({{"scriptPubKey", "51"}, {"desc", addr_desc}, {"timestamp", 0}}),
         Result(Err{-8, "Both a descriptor and a scriptPubKey should not be provided."})},
        {"neither form", "m", Request({{"timestamp", 0}}), Result(Err{-8, "Either a descriptor or scriptPubKey must be provided."})},
        {"internal with an empty label", "m",
         Request({{"scriptPubKey", spk(P2pkhAddress(other))}, {"internal", true}, {"label", ""}, {"timestamp", 0}}),
         Result(Err{-8, "Internal addresses should not have a label"})},
        {"internal of the wrong type", "m", Request({{"scriptPubKey", spk(P2pkhAddress(other))}, {"internal", "yes"}, {"timestamp", 0}}),
         Result(Err{-1, "Missing required fields"})},
        {"label *", "m", Request({{"scriptPubKey", spk(P2pkhAddress(other))}, {"label", "*"}, {"timestamp", 0}}), Result(BAD_LABEL)},
        {"keypool with private keys", "m", Request({{"scriptPubKey", spk(P2pkhAddress(other))}, {"keypool", true}, {"timestamp", 0}}),
         Result(Err{-8, "Keys can only be imported to the keypool when private keys are disabled"})},
        {"scriptPubKey of another kind", "m", Request({{"scriptPubKey", 5}, {"timestamp", 0}}),
         Result(Err{-8, "scriptPubKey must be string with script or JSON with address string"})},
        {"bad hex", "m", Request({{"scriptPubKey", "zz"}, {"timestamp", 0}}), Result(Err{-5, "Invalid scriptPubKey \"zz\""})},
        {"bad address", "m", Request({{"scriptPubKey", spk("nope")}, {"timestamp", 0}}), Result(Err{-5, "Invalid address \"nope\""})},
        {"range with a script", "m", Request({{"scriptPubKey", spk(P2pkhAddress(other))}, {"range", 2}, {"timestamp", 0}}),
         Result(Err{-8, "Range should not be specified for a non-descriptor import"})},
        {"nonstandard without internal", "m", Request({{"scriptPubKey", "51"}, {"timestamp", 0}}),
         Result(Err{-8, "Internal must be set to true for nonstandard scriptPubKey imports."})},
        {"nonstandard with internal", "m", Request({{"scriptPubKey", "51"}, {"internal", true}, {"timestamp", 0}}), Result(std::nullopt)},
        // Taproot never activates on this chain: its addresses do not decode, its descriptors parse.
        {"bech32m address", "m", Request({{"scriptPubKey", spk(taproot)}, {"timestamp", 0}}),
         Result(Err{-5, "Invalid address \"" + taproot + "\""})},
        {"bech32m descriptor", "m", Request({{"desc", tr_desc}, {"timestamp", 0}}),
         Result(Err{-5, "Bech32m descriptors cannot be imported into legacy wallets"})},
        {"bad redeem script", "m", Request({{"scriptPubKey", spk(p2sh_of_wsh)}, {"redeemscript", "0g"}, {"timestamp", 0}}),
         Result(Err{-5, "Invalid redeem script \"0g\": must be hex string"})},
        {"bad private key", "m", Request({{"scriptPubKey", spk(P2pkhAddress(other))}, {"keys", Arr({"nope"})}, {"timestamp", 0}}),
         Result(BAD_KEY)},
        {"P2SH without its redeem script", "m", Request({{"scriptPubKey", spk(p2sh_of_wsh)}, {"pubkeys", pubkeys_k}, {"timestamp", 0}}),
         Result(std::nullopt, {"Importing as non-solvable: missing redeemscript" + non_solvable_tail})},
        {"P2SH in P2SH", "m",
         Request({{"scriptPubKey", spk(p2sh_of_p2sh)}, {"redeemscript", HexStr(ScriptForDestination(ScriptHash{multisig}))}, {"timestamp", 0}}),
         Result(Err{-5, "Trying to nest P2SH inside another P2SH"})},
        {"P2WPKH in P2WSH", "m",
         Request({{"scriptPubKey", HexStr(wsh_of_wpkh)}, {"witnessscript", HexStr(P2wpkhScript(k))}, {"timestamp", 0}}),
         Result(Err{-5, "Trying to nest P2WPKH inside P2WSH"})},
        {"P2SH of P2WSH with both scripts, watch-only", "m",
         Request({{"scriptPubKey", spk(p2sh_of_wsh)}, {"redeemscript", HexStr(wsh_of_multisig)}, {"witnessscript", HexStr(multisig)},
                  {"watchonly", true}, {"timestamp", 0}}),
         Result(std::nullopt)},
        {"a key standing in the script is dropped", "m",
         Request({{"scriptPubKey", HexStr(p2pk)}, {"internal", true}, {"pubkeys", pubkeys_k}, {"timestamp", 0}}),
         Result(std::nullopt, {WARN_MISSING_KEYS, "Ignoring public key \"" + key_id_hex + "\" as it doesn't appear inside P2PKH or P2WPKH."})},
        {"a redeem script beside a key hash", "m",
         Request({{"scriptPubKey", spk(P2pkhAddress(k))}, {"redeemscript", HexStr(multisig)}, {"pubkeys", pubkeys_k}, {"watchonly", true},
                  {"timestamp", 0}}),
         Result(std::nullopt, {"Ignoring redeemscript as this is not a P2SH script."})},
        {"a redeem script beside a key hash, the key missing", "m",
         Request({{"scriptPubKey", spk(P2pkhAddress(other))}, {"redeemscript", HexStr(multisig)}, {"watchonly", true}, {"timestamp", 0}}),
         Result(std::nullopt, {"Importing as non-solvable: some required keys are missing" + non_solvable_tail})},
        {"an address descriptor, watch-only", "m", Request({{"desc", addr_desc}, {"watchonly", true}, {"timestamp", 0}}),
         Result(std::nullopt, {WARN_ALL_KEYS})},
        {"a key hash with its private key, watch-only", "m",
         Request({{"scriptPubKey", spk(P2pkhAddress(k))}, {"keys", keys_k}, {"watchonly", true}, {"timestamp", 0}}),
         Result(std::nullopt, {WARN_ALL_KEYS})},
        {"the same again: already spendable", "m", Request({{"scriptPubKey", spk(P2pkhAddress(k))}, {"keys", keys_k}, {"timestamp", 0}}),
         Result(Err{-4, "The wallet already contains the private key for this address or script (\"" + HexStr(P2pkhScript(k)) + "\")"})},
        {"keys disabled: an irrelevant private key is dropped", "mw",
         Request({{"scriptPubKey", spk(P2pkhAddress(k))}, {"pubkeys", pubkeys_k}, {"keys", Arr({EncodeSecret(other)})}, {"timestamp", 0}}),
         Result(std::nullopt, {WARN_MISSING_KEYS, "Ignoring irrelevant private key."})},
        {"keys disabled: a public ML-DSA descriptor", "mw", Request({{"desc", AppendDescriptorChecksum("mldsa(" + PubHex(other) + ")")}, {"timestamp", 0}}),
         Result(Err{-4, "ML-DSA descriptors need their private keys to derive addresses; import them with their private keys"})},
        {"keys disabled: the address's own private key", "mw",
         Request({{"scriptPubKey", spk(P2pkhAddress(other))}, {"keys", Arr({EncodeSecret(other)})}, {"timestamp", 0}}),
         Result(KEYS_DISABLED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Comparing the written JSON checks everything at once: success, error code, message, and
        // the warnings with their number and order. An unexpected extra warning fails the row as
        // well.
        EXPECT_EQ(One(c.wallet, c.request).write(), c.result.write());
    }

    // What the successful rows stored: both scripts of the wrapped witness script, the key of the
    // key-hash address, the script-hash address watched without keys.
    EXPECT_TRUE(HasScript(*m, wsh_of_multisig));
    EXPECT_TRUE(HasScript(*m, multisig));
    // The row that imported this private key was marked watchonly and drew a warning, yet the key
    // is there: the flag affects the warnings, not what is stored.
    EXPECT_EQ(Call("m", "dumpprivkey", Arr({P2pkhAddress(k)})).get_str(), EncodeSecret(k));
    EXPECT_TRUE(Watched(*m, ScriptForDestination(ScriptHash{wsh_of_multisig})));
    // This is the script "51" from the nonstandard rows: 0x51 is the opcode OP_1. It is watched
    // because of the row with "internal": true.
    EXPECT_EQ(Mine(*m, CScript{} << OP_1), wallet::ISMINE_WATCH_ONLY);
    EXPECT_EQ(Mine(*mw, P2pkhScript(k)), wallet::ISMINE_WATCH_ONLY);
    // The private key of other was offered to this wallet twice, once as irrelevant and once as
    // the address's own key. Neither may leave a trace.
    EXPECT_EQ(Mine(*mw, P2pkhScript(other)), wallet::ISMINE_NO);
}

TEST_F(ImportmultiTest, MultipathDescriptorsFillBothKeypools)
{
    CExtKey root;
    const CKey seed{Key(0x71)};
    root.FromSeed(std::as_bytes(std::span{seed.begin(), seed.end()}));
    const CExtPubKey xpub{root.ToExtPubKey()};
    const std::string desc{AppendDescriptorChecksum("pkh(" + EncodeExtendedPubKey(xpub) + "/<0;1>/*)")};
    // Repeats the wallet's derivation from the public key alone, which works because neither step
    // is hardened. child(1, 0) is the first key of the second path. The address is bech32 although
    // the descriptor says pkh: the keypool supplies keys, and the address type is chosen by the
    // later call.
    const auto child{[&](unsigned int path, unsigned int index) {
        CExtPubKey branch, leaf;
        EXPECT_TRUE(xpub.Derive(branch, path));
        EXPECT_TRUE(branch.Derive(leaf, index));
        return EncodeAddress(WitnessV0KeyHash{leaf.pubkey});
    }};

    // Giving "internal" at all is the conflict, even with the value false, because the two paths
    // already decide which keys are for receiving and which for change.
    EXPECT_EQ(One("mw", Request({{"desc", desc}, {"internal", false}, {"range", 1}, {"timestamp", 0}})).write(),
              Result(Err{-5, "Cannot have multipath descriptor while also specifying 'internal'"}).write());
    EXPECT_EQ(One("mw", Request({{"desc", desc}, {"timestamp", 0}})).write(),
              Result(Err{-8, "Descriptor is ranged, please specify the range"}).write());
    EXPECT_EQ(One("mw", Request({{"desc", desc}, {"range", 1}, {"keypool", true}, {"watchonly", true}, {"timestamp", 0}})).write(),
              Result(std::nullopt).write());
    // The first path's keys went to the receiving pool, the second's to the change pool.
    EXPECT_EQ(Call("mw", "getnewaddress", Arr({"", "bech32"})).get_str(), child(0, 0));
    // The two expected addresses differ only in the path, so swapped pools or a single shared pool
    // would fail here.
    EXPECT_EQ(Call("mw", "getrawchangeaddress", Arr({"bech32"})).get_str(), child(1, 0));
}

TEST_F(ImportmultiTest, BatchRules)
{
    const auto locked{AddLegacyRpcWallet(*this, "locked", Key(2), 0, PASSPHRASE)};
    const CKey a{Key(0x81)};
    const CKey b{Key(0x82)};
    const UniValue watch_a{Request({{"scriptPubKey", AddressObject(P2pkhAddress(a))}, {"watchonly", true}, {"timestamp", "now"}})};
    // Without "watchonly" this request counts as one that needs the wallet unlocked, although it
    // carries no private key.
    const UniValue plain_b{Request({{"scriptPubKey", AddressObject(P2pkhAddress(b))}, {"timestamp", "now"}})};

    // An empty batch does nothing, locked or not; an all-watch-only batch passes a locked wallet.
    EXPECT_EQ(Call("locked", "importmulti", Arr({Arr({})})).write(), "[]");
    EXPECT_EQ(Error("locked", "importmulti", Arr({Arr({watch_a, plain_b})})), LOCKED);
    // The first request was acceptable by itself and came before the other one. That it was not
    // stored shows that the lock is checked for the whole batch before the first import.
    EXPECT_EQ(Mine(*locked, P2pkhScript(a)), wallet::ISMINE_NO);
    // The wallet is locked here too, but the answer is the type error: "watchonly" has to be read
    // from the requests before it is known whether the lock matters.
    EXPECT_EQ(Error("locked", "importmulti", Arr({Arr({Request({{"watchonly", "yes"}, {"timestamp", 0}})})})),
              (Err{-3, "JSON value of type string is not of expected type bool"}));
    EXPECT_EQ(Call("locked", "importmulti", Arr({Arr({watch_a}), Request({{"rescan", false}})})).write(), "[{\"success\":true}]");
    EXPECT_EQ(Mine(*locked, P2pkhScript(a)), wallet::ISMINE_WATCH_ONLY);

    // Every timestamp is read before any import: a bad one imports nothing.
    struct Case {
        UniValue timestamp; //!< null: no "timestamp" member
        Err error;
    };
    const std::vector<Case> bad_timestamps{
        {UniValue{}, {-3, "Missing required timestamp field for key"}},
        {UniValue{UniValue::VNULL}, {-3, "Expected number or \"now\" timestamp value for key. got type null"}},
        {"Now", {-3, "Expected number or \"now\" timestamp value for key. got type string"}},
        {1.5, {-1, "JSON integer out of range"}},
    };
    // The index is needed because the first two rows both hold a null value but mean different
    // things: row 0 leaves the member out, row 1 sends an explicit null, and each has its own
    // message.
    for (size_t i = 0; i < bad_timestamps.size(); ++i) {
        SCOPED_TRACE(i);
        UniValue second{Request({{"scriptPubKey", AddressObject(P2pkhAddress(a))}})};
        if (i > 0) second.pushKV("timestamp", bad_timestamps[i].timestamp);
        // The valid request goes first. If the batch were imported while it is being read, plain_b
        // would already be stored when the second timestamp fails, and the check below would find
        // it.
        EXPECT_EQ(Error("m", "importmulti", Arr({Arr({plain_b, second})})), bad_timestamps[i].error);
        EXPECT_EQ(Mine(*m, P2pkhScript(b)), wallet::ISMINE_NO);
    }
}

TEST_F(ImportmultiTest, OneRescanFromTheLowestTimestampOfTheBatch)
{
    const CKey a{Key(0x91)};
    const CKey b{Key(0x92)};
    const Txid to_a{Pay(P2wpkhScript(a))};
    const Txid to_b{Pay(P2wpkhScript(b))};
    const std::string genesis{node.At(0)->GetBlockHash().ToString()};
    // The timestamp is valid but the script is not, so the request passes the reading of
    // timestamps and fails on its own later. It can therefore still influence where the batch's
    // scan starts.
    const UniValue failing_at_zero{Request({{"scriptPubKey", "zz"}, {"timestamp", 0}})};

    // Every request failed: no rescan at all.
    {
        LogCapture log;
        EXPECT_EQ(Call("m", "importmulti", Arr({Arr({failing_at_zero})})).write(),
                  "[" + Result(Err{-5, "Invalid scriptPubKey \"zz\""}).write() + "]");
        EXPECT_FALSE(log.Contains("Rescan started"));
    }
    // One success: one scan, from the lowest timestamp of all requests, the failed one included.
    {
        LogCapture log;
        const UniValue response{Call("m", "importmulti",
                                     Arr({Arr({Request({{"scriptPubKey", AddressObject(P2wpkhAddress(a))}, {"timestamp", "now"}}),
                                               failing_at_zero})}))};
        EXPECT_EQ(response.size(), 2U);
        EXPECT_TRUE(response[0]["success"].get_bool());
        EXPECT_FALSE(response[1]["success"].get_bool());
        // The successful request asked for "now", which starts later than genesis, as the last
        // part of this test shows. The start at genesis can come only from the failed request's 0.
        EXPECT_TRUE(log.Contains("Rescan started from block " + genesis));
        const std::string text{log.Text()};
        size_t scans{0};
        // Searching on from at + 1 steps past the match just found, which would otherwise be found
        // again without end. Counting the lines shows that the batch shares one scan and does not
        // make one for each request.
        for (size_t at = text.find("Rescan started"); at != std::string::npos; at = text.find("Rescan started", at + 1)) ++scans;
        EXPECT_EQ(scans, 1U);
    }
    EXPECT_TRUE(HasTx(*m, to_a));
    // "now" alone starts two hours before the last block's median time: past genesis, and still
    // before every block mined here.
    {
        LogCapture log;
        EXPECT_EQ(Call("m", "importmulti", Arr({Arr({Request({{"scriptPubKey", AddressObject(P2wpkhAddress(b))}, {"timestamp", "now"}})})})).write(),
                  "[{\"success\":true}]");
        // Block 1 is the first block after genesis, so the start was moved forward but still lies
        // before both payments.
        EXPECT_TRUE(log.Contains("Rescan started from block " + node.At(1)->GetBlockHash().ToString()));
    }
    // The scan in the part before went over this block as well, but b was not in the wallet then.
    // It takes the new scan to record the payment.
    EXPECT_TRUE(HasTx(*m, to_b));
}

} // namespace
} // namespace wallet_rpc_import_tests
