// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Wallet commands whose writes the store refuses, as on a full disk: each answers an error that names
// the wallet and the store's reason, and what the wallet shows afterwards is what a restart finds.
// Called through the wallet command table over a regtest node and SQLite wallets.

#include <wallet/rpc/wallet.h>

#include <addresstype.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <support/allocators/secure.h>
#include <sync.h>
#include <test/util/wallet.h>
#include <test/util/wallet_rpc_caller.h>
#include <test/util/walletdb.h>
#include <univalue/univalue.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace wallet_rpc_store_failure_tests {
namespace {

using wallet::CWallet;

//! What the store says of each refused write.
const std::string REASON{"disk I/O error"};

/** Refuses the SQLite layer's writes, from the 1-based number `from` on, while it lives. */
class RefuseWritesFrom : public ScopedSQLiteTestHook
{
public:
    explicit RefuseWritesFrom(int from = 1)
        : ScopedSQLiteTestHook{[this, from](wallet::SQLiteTestPoint point) {
              return point == wallet::SQLiteTestPoint::WRITE && ++m_writes >= from;
          }} {}

private:
    std::atomic<int> m_writes{0};
};

class StoreFailureRpcTest : public ::testing::Test, protected WalletRpcCaller
{
protected:
    StoreFailureRpcTest() : WalletRpcCaller{2} {}

    std::shared_ptr<CWallet> Create(const std::string& name, const std::string& passphrase = "")
    {
        std::shared_ptr<CWallet> w{CreateNew(name, wallet::WALLET_FLAG_DESCRIPTORS, passphrase)};
        EXPECT_TRUE(w) << error.original;
        return w;
    }

    /** What the wallet shows of what it holds: descriptors (with their ranges and next indexes),
     *  labels with their addresses, locked coins, transactions and flags. */
    std::string Shown(const std::string& name)
    {
        std::string shown{CallWallet(name, "listdescriptors")["descriptors"].write()};
        const UniValue labels{CallWallet(name, "listlabels")};
        for (const UniValue& label : labels.get_values()) {
            shown += label.write() + CallWallet(name, "getaddressesbylabel", Params({label})).write();
        }
        shown += CallWallet(name, "listlockunspent").write() + CallWallet(name, "listtransactions", Params({"*", 100})).write();
        const UniValue info{CallWallet(name, "getwalletinfo")};
        return shown + info["avoid_reuse"].write() + info["walletversion"].write();
    }

    /** The wallet unloaded and loaded again from its file, as after a restart; the caller holds no
     *  reference to it. */
    void Reload(const std::string& name)
    {
        Unload(wallet::GetWallet(context, name));
        ASSERT_TRUE(Load(name)) << error.original;
    }

    /** The error of a write that failed in wallet `name`. */
    static std::string Failed(const std::string& name) { return "a write to the wallet file of [" + name + "] failed: " + REASON; }
};

TEST_F(StoreFailureRpcTest, ACommandWhoseWriteFailsSaysWhyAndShowsWhatARestartFinds)
{
    Create("w");
    const std::string own{CallWallet("w", "getnewaddress", Params({"mine", "bech32"})).get_str()};
    ASSERT_TRUE(node.Mine(2, ScriptForDestination(DecodeAddress(own))));
    node.SyncNotifications();
    const UniValue coinbases{CallWallet("w", "listtransactions", Params({"*", 10}))};
    ASSERT_EQ(coinbases.size(), 2U);
    const auto coin{[&](size_t i) {
        UniValue outpoint{UniValue::VOBJ};
        outpoint.pushKV("txid", coinbases[i]["txid"].get_str());
        outpoint.pushKV("vout", 0);
        return Params({outpoint});
    }};
    // The second coinbase is locked persistently, so that there is a lock to lift.
    ASSERT_TRUE(CallWallet("w", "lockunspent", Params({false, coin(1), true})).get_bool());
    // A second key the wallet holds privately, for new descriptors made from it.
    CExtKey second;
    {
        const CKey seed{GenerateRandomKey()};
        second.FromSeed(std::as_bytes(std::span{seed.begin(), seed.end()}));
    }
    UniValue with_key{UniValue::VOBJ};
    with_key.pushKV("hdkey", EncodeExtendedPubKey(second.ToExtPubKey()));
    UniValue import{UniValue::VOBJ};
    import.pushKV("desc", AppendDescriptorChecksum("wpkh(" + EncodeExtendedKey(second) + "/0/*)"));
    import.pushKV("timestamp", 0);
    import.pushKV("active", false);
    ASSERT_TRUE(CallWallet("w", "importdescriptors", Params({Params({import})}))[0]["success"].get_bool());
    UniValue another{UniValue::VOBJ};
    another.pushKV("desc", AppendDescriptorChecksum("wpkh(" + EncodeExtendedKey(second) + "/7/*)"));
    another.pushKV("timestamp", 0);
    const std::string foreign{EncodeAddress(WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0x42)}})};

    struct Case {
        std::string method;
        UniValue params;
        //! The error's message: the command's own words, then what failed.
        std::string message;
        //! The first write the store refuses (earlier ones are stored).
        int refuse_from{1};
        //! The command answers, and reports the failure for its one request inside the answer.
        bool in_reply{false};
    };
    const std::vector<Case> cases{
        {"setlabel", Params({foreign, "renamed"}), "Error: The label could not be stored: " + Failed("w")},
        {"setlabel", Params({own, "renamed"}), "Error: The label could not be stored: " + Failed("w")},
        {"lockunspent", Params({false, coin(0), true}), "Locking coin failed: " + Failed("w")},
        {"lockunspent", Params({true, coin(1)}), "Unlocking coin failed: " + Failed("w")},
        {"lockunspent", Params({true}), "Unlocking coins failed: " + Failed("w")},
        {"getnewaddress", Params({"tagged"}), "Error: The new address could not be stored: " + Failed("w")},
        {"getrawchangeaddress", Params({}), "Error: The new address could not be stored: " + Failed("w")},
        {"keypoolrefill", Params({20}), "Error: The refilled keypool could not be stored: " + Failed("w")},
        {"setwalletflag", Params({"avoid_reuse"}), "Error: The wallet flag could not be stored: " + Failed("w")},
        {"createwalletdescriptor", Params({"mldsa87", with_key}), "Error: The new descriptors could not be stored: " + Failed("w")},
        // Its rescan is owed first (stored), then the descriptor's records are refused.
        {"importdescriptors", Params({Params({another})}),
         "Could not add descriptor '" + another["desc"].get_str() + "': " + Failed("w"), 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.params.write());
        const std::string before{Shown("w")};
        std::pair<int, std::string> answer;
        {
            const RefuseWritesFrom refuse{c.refuse_from};
            if (c.in_reply) {
                const UniValue reply{CallWallet("w", c.method, c.params)};
                ASSERT_EQ(reply.size(), 1U);
                EXPECT_FALSE(reply[0]["success"].get_bool());
                answer = {reply[0]["error"]["code"].getInt<int>(), reply[0]["error"]["message"].get_str()};
            } else {
                answer = WalletError("w", c.method, c.params);
            }
        }
        EXPECT_EQ(answer, std::make_pair(-4, c.message));
        // Nothing of it shows, now or after a restart.
        EXPECT_EQ(Shown("w"), before);
        Reload("w");
        EXPECT_EQ(Shown("w"), before);
    }

    // The reported steps, once the store takes writes again: each is stored and survives a restart.
    EXPECT_TRUE(CallWallet("w", "setlabel", Params({foreign, "renamed"})).isNull());
    EXPECT_TRUE(CallWallet("w", "lockunspent", Params({false, coin(0), true})).get_bool());
    const std::string after{Shown("w")};
    EXPECT_NE(after.find("renamed"), std::string::npos);
    Reload("w");
    EXPECT_EQ(Shown("w"), after);
}

TEST_F(StoreFailureRpcTest, EachWriteOfANewAddressRefusedInTurn)
{
    Create("w");
    // The writes of one labelled address: the look-ahead's top-up, the hand-out, the label's two records.
    int writes{0};
    {
        const SQLiteWriteCounter counter;
        CallWallet("w", "getnewaddress", Params({"tagged"}));
        writes = counter.Writes();
    }
    ASSERT_GE(writes, 3);
    std::set<std::string> given;
    for (int n = 1; n <= writes; ++n) {
        SCOPED_TRACE("write " + std::to_string(n));
        std::pair<int, std::string> answer;
        {
            const SQLiteWriteCounter refuse{{n}};
            answer = WalletError("w", "getnewaddress", Params({"tagged"}));
        }
        EXPECT_EQ(answer.first, -4);
        EXPECT_TRUE(answer.second.starts_with("Error: The ")) << answer.second;
        EXPECT_TRUE(answer.second.ends_with(Failed("w"))) << answer.second;
        // A hand-out the label of which failed is stored as handed out, and shown so: never given twice.
        const std::string shown{Shown("w")};
        Reload("w");
        EXPECT_EQ(Shown("w"), shown);
        const std::string next{CallWallet("w", "getnewaddress", Params({"tagged"})).get_str()};
        EXPECT_TRUE(given.insert(next).second) << next;
    }
    EXPECT_EQ(CallWallet("w", "getaddressesbylabel", Params({"tagged"})).size(), given.size() + 1);
}

TEST_F(StoreFailureRpcTest, APassphraseChangeThatCannotBeStoredNeverBlamesThePassphrase)
{
    Create("e", "old");
    for (const bool unlocked : {false, true}) {
        std::shared_ptr<CWallet> e{wallet::GetWallet(context, "e")};
        SCOPED_TRACE(unlocked ? "unlocked" : "locked");
        if (unlocked) {
            ASSERT_TRUE(e->Unlock(SecureString{"old"}));
        }
        std::pair<int, std::string> answer;
        {
            const RefuseWritesFrom refuse;
            answer = WalletError("e", "walletpassphrasechange", Params({"old", "new"}));
        }
        EXPECT_EQ(answer, std::make_pair(-4, "Error: The wallet passphrase could not be changed: " + Failed("e") +
                                                 ". The old passphrase still unlocks the wallet."));
        // In the lock state it was found in; the old passphrase opens it, the new one does not.
        EXPECT_EQ(e->IsLocked(), !unlocked);
        EXPECT_TRUE(e->Lock());
        EXPECT_FALSE(e->Unlock(SecureString{"new"}));
        EXPECT_TRUE(e->Unlock(SecureString{"old"}));
        e.reset();
        Reload("e");
        e = wallet::GetWallet(context, "e");
        EXPECT_FALSE(e->Unlock(SecureString{"new"}));
        EXPECT_TRUE(e->Unlock(SecureString{"old"}));
        EXPECT_TRUE(e->Lock());
    }
    // A wrong old passphrase is still the passphrase's fault, and a stored change takes.
    EXPECT_EQ(WalletError("e", "walletpassphrasechange", Params({"wrong", "new"})),
              std::make_pair(-14, std::string{"Error: The wallet passphrase entered was incorrect."}));
    EXPECT_TRUE(CallWallet("e", "walletpassphrasechange", Params({"old", "new"})).isNull());
    Reload("e");
    EXPECT_TRUE(wallet::GetWallet(context, "e")->Unlock(SecureString{"new"}));
}

TEST_F(StoreFailureRpcTest, ANewWalletShowsWhatALoadOfItsFileShows)
{
    // The wallet a creation built goes on over its file: it must be the wallet a load finds there.
    struct Case {
        std::string name;
        uint64_t flags;
        std::string passphrase;
    };
    const std::vector<Case> cases{
        {"plain", 0, ""},
        {"encrypted", 0, "pass"},
        {"blank", wallet::WALLET_FLAG_BLANK_WALLET, ""},
        {"watch", wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS, ""},
        {"reuse", wallet::WALLET_FLAG_AVOID_ADDRESS_REUSE, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(CreateNew(c.name, wallet::WALLET_FLAG_DESCRIPTORS | c.flags, c.passphrase)) << error.original;
        const std::string made{Shown(c.name) + CallWallet(c.name, "getwalletinfo").write()};
        Reload(c.name);
        EXPECT_EQ(Shown(c.name) + CallWallet(c.name, "getwalletinfo").write(), made);
    }
}

} // namespace
} // namespace wallet_rpc_store_failure_tests
