// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/context.h>

#include <chainparams.h>
#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <node/context.h>
#include <test/util/logcapture.h>
#include <test/util/settings_node.h>
#include <test/util/tempdir.h>
#include <test/util/wait.h>
#include <test/util/wallet.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/fs.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wallet_context_tests {
namespace {

using wallet::CWallet;

/** The settings node with the wallet start-up list's views. */
struct ContextSettingsNode : SettingsNode {
    explicit ContextSettingsNode(const std::string& settings_option = "")
        : SettingsNode{"tw_wallet_context", settings_option.empty() ? std::vector<std::string>{} : std::vector<std::string>{settings_option}}
    {
    }

    void RemoveFile() const
    {
        fs::path path;
        Assert(args.SettingsFilePath(&path));
        fs::remove(path);
    }

    /** The start-up list as JSON text. */
    std::string List() const { return chain->getRwSetting("wallet").write(); }
};

/** Shares a wallet the way every loaded wallet is shared: released through the release step. */
std::shared_ptr<CWallet> Share(std::unique_ptr<CWallet> wallet)
{
    return {Assert(wallet).release(), &CWallet::ReleaseWallet};
}

TEST(WalletContext, AddGetAndDefault)
{
    WalletTestDir dir;
    ContextSettingsNode node;
    wallet::WalletContext context;
    size_t count{99};
    EXPECT_EQ(wallet::GetDefaultWallet(context, count), nullptr);
    EXPECT_EQ(count, 0U);

    const std::shared_ptr<CWallet> a{Share(dir.MakeWallet("a", node.chain.get()))};
    const std::shared_ptr<CWallet> b{Share(dir.MakeWallet("b", node.chain.get()))};
    int address_signals{0};
    a->NotifyCanGetAddressesChanged.connect([&] { ++address_signals; });
    EXPECT_TRUE(wallet::AddWallet(context, a));
    EXPECT_EQ(address_signals, 1);
    EXPECT_EQ(wallet::GetDefaultWallet(context, count), a);
    EXPECT_EQ(count, 1U);
    // A second registration changes nothing and fires nothing.
    EXPECT_FALSE(wallet::AddWallet(context, a));
    EXPECT_EQ(address_signals, 1);
    EXPECT_EQ(wallet::GetWallets(context).size(), 1U);

    EXPECT_TRUE(wallet::AddWallet(context, b));
    EXPECT_EQ(wallet::GetDefaultWallet(context, count), nullptr);
    EXPECT_EQ(count, 2U);
    EXPECT_EQ(wallet::GetWallets(context), (std::vector<std::shared_ptr<CWallet>>{a, b}));

    struct Case {
        std::string name;
        std::shared_ptr<CWallet> expected;
    };
    const std::vector<Case> cases{{"a", a}, {"b", b}, {"A", nullptr}, {"a ", nullptr}, {"", nullptr}, {"c", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wallet::GetWallet(context, c.name), c.expected);
    }

    EXPECT_TRUE(wallet::RemoveWallet(context, a, std::nullopt));
    EXPECT_TRUE(wallet::RemoveWallet(context, b, std::nullopt));
}

TEST(WalletContext, RemoveKeepsOrderAndAnnouncesOnlyRegistered)
{
    WalletTestDir dir;
    ContextSettingsNode node;
    wallet::WalletContext context;
    std::vector<std::shared_ptr<CWallet>> wallets;
    for (const char* name : {"w1", "w2", "w3"}) {
        wallets.push_back(Share(dir.MakeWallet(name, node.chain.get())));
        ASSERT_TRUE(wallet::AddWallet(context, wallets.back()));
    }
    int unloads{0};
    for (const auto& w : wallets) w->NotifyUnload.connect([&] { ++unloads; });

    std::vector<bilingual_str> warnings;
    EXPECT_TRUE(wallet::RemoveWallet(context, wallets[1], std::nullopt, warnings));
    EXPECT_EQ(unloads, 1);
    EXPECT_EQ(wallet::GetWallets(context), (std::vector<std::shared_ptr<CWallet>>{wallets[0], wallets[2]}));
    // Removing it again: false and no second announcement.
    EXPECT_FALSE(wallet::RemoveWallet(context, wallets[1], std::nullopt, warnings));
    EXPECT_EQ(unloads, 1);
    EXPECT_TRUE(warnings.empty());
    // Without load_on_start the start-up list is left alone.
    EXPECT_EQ(node.List(), "null");
    EXPECT_EQ(node.FileBytes(), std::nullopt);

    for (const auto& w : wallets) w->NotifyUnload.disconnect_all_slots();
    for (const auto& w : {wallets[0], wallets[2]}) EXPECT_TRUE(wallet::RemoveWallet(context, w, std::nullopt));
}

TEST(WalletContext, RemoveWritesBestBlockEvenWhenUnregistered)
{
    WalletTestNode node{3};
    WalletTestDir dir;
    wallet::WalletContext context;
    const std::shared_ptr<CWallet> w{Share(dir.MakeWallet("w", &node.Chain()))};
    const CBlockIndex* tip{node.Tip()};
    WITH_LOCK(w->cs_wallet, w->SetLastBlockProcessedInMem(tip->nHeight, tip->GetBlockHash()));
    ASSERT_FALSE(ReadWalletRecord(w->GetDatabase(), wallet::DBKeys::BESTBLOCK_NOMERKLE));

    EXPECT_FALSE(wallet::RemoveWallet(context, w, std::nullopt));
    const std::optional<CBlockLocator> stored{ReadWalletRecordAs<CBlockLocator>(w->GetDatabase(), wallet::DBKeys::BESTBLOCK_NOMERKLE)};
    ASSERT_TRUE(stored);
    ASSERT_FALSE(stored->vHave.empty());
    EXPECT_EQ(stored->vHave.front(), tip->GetBlockHash());
}

TEST(WalletContext, LoadCallbackHandlers)
{
    wallet::WalletContext context;
    std::unique_ptr<interfaces::Handler> first{wallet::HandleLoadWallet(context, [](std::unique_ptr<interfaces::Wallet>&&) {})};
    std::unique_ptr<interfaces::Handler> second{wallet::HandleLoadWallet(context, [](std::unique_ptr<interfaces::Wallet>&&) {})};
    std::unique_ptr<interfaces::Handler> third{wallet::HandleLoadWallet(context, [](std::unique_ptr<interfaces::Wallet>&&) {})};
    EXPECT_EQ(WITH_LOCK(context.wallets_mutex, return context.wallet_load_fns.size()), 3U);
    // Each handler erases its own entry only, by destruction or by disconnection (then not again).
    second.reset();
    EXPECT_EQ(WITH_LOCK(context.wallets_mutex, return context.wallet_load_fns.size()), 2U);
    first->disconnect();
    EXPECT_EQ(WITH_LOCK(context.wallets_mutex, return context.wallet_load_fns.size()), 1U);
    first.reset();
    EXPECT_EQ(WITH_LOCK(context.wallets_mutex, return context.wallet_load_fns.size()), 1U);
    third.reset();
    EXPECT_TRUE(WITH_LOCK(context.wallets_mutex, return context.wallet_load_fns.empty()));
}

TEST(WalletContext, UnloadAndWaitLastReference)
{
    WalletTestDir dir;
    LogCapture log;
    std::shared_ptr<CWallet> w{Share(dir.MakeWallet("solo"))};
    const std::weak_ptr<CWallet> watch{w};
    wallet::UnloadWalletAndWait(std::move(w));
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(log.Contains("[solo] Releasing wallet solo.."));
    // The store was closed with the wallet: it opens again.
    EXPECT_TRUE(dir.OpenDatabase("solo"));
}

TEST(WalletContext, UnloadAndWaitForAnotherHolder)
{
    WalletTestDir dir;
    LogCapture log;
    std::shared_ptr<CWallet> w{Share(dir.MakeWallet("shared"))};
    std::shared_ptr<CWallet> other{w};
    std::atomic<bool> released{false};
    std::thread holder{[&] {
        // Lets go only once the unloader has dropped its own reference.
        WaitUntil([&] { return other.use_count() == 1; });
        released = true;
        other.reset();
    }};
    wallet::UnloadWalletAndWait(std::move(w));
    EXPECT_TRUE(released);
    EXPECT_TRUE(log.Contains("[shared] Releasing wallet shared.."));
    holder.join();
    EXPECT_TRUE(dir.OpenDatabase("shared"));
}

TEST(WalletContext, StartupListEdits)
{
    ContextSettingsNode node;
    interfaces::Chain& chain{*node.chain};
    EXPECT_TRUE(wallet::AddWalletSetting(chain, "a"));
    EXPECT_EQ(node.List(), R"(["a"])");
    ASSERT_TRUE(node.FileBytes());
    // Adding it again neither duplicates it nor writes the file.
    node.RemoveFile();
    EXPECT_TRUE(wallet::AddWalletSetting(chain, "a"));
    EXPECT_EQ(node.List(), R"(["a"])");
    EXPECT_EQ(node.FileBytes(), std::nullopt);

    EXPECT_TRUE(wallet::AddWalletSetting(chain, ""));
    EXPECT_TRUE(wallet::AddWalletSetting(chain, "b"));
    const std::optional<std::string> bytes{node.FileBytes()};
    ASSERT_TRUE(bytes);
    UniValue parsed;
    ASSERT_TRUE(parsed.read(*bytes));
    EXPECT_EQ(parsed["wallet"].write(), R"(["a","","b"])");

    // Removing a name that is not listed writes nothing.
    EXPECT_TRUE(wallet::RemoveWalletSetting(chain, "zz"));
    EXPECT_EQ(node.FileBytes(), bytes);
    EXPECT_TRUE(wallet::RemoveWalletSetting(chain, ""));
    EXPECT_EQ(node.List(), R"(["a","b"])");

    // Every equal entry goes; other kinds of entries stay.
    UniValue mixed{UniValue::VARR};
    for (const char* name : {"x", "a", "x"}) mixed.push_back(name);
    mixed.push_back(7);
    EXPECT_TRUE(chain.overwriteRwSetting("wallet", mixed));
    EXPECT_TRUE(wallet::RemoveWalletSetting(chain, "x"));
    EXPECT_EQ(node.List(), R"(["a",7])");

    // A value that is not a list: adding replaces it by a list, removing leaves it as it is.
    EXPECT_TRUE(chain.overwriteRwSetting("wallet", UniValue{"single"}));
    EXPECT_TRUE(wallet::RemoveWalletSetting(chain, "single"));
    EXPECT_EQ(node.List(), R"("single")");
    EXPECT_TRUE(wallet::AddWalletSetting(chain, "n"));
    EXPECT_EQ(node.List(), R"(["n"])");
}

TEST(WalletContext, UpdateSettingAndItsWarnings)
{
    struct Case {
        std::optional<bool> load_on_start;
        std::string list_after;
        std::string warning_when_unwritable;
    };
    const std::vector<Case> cases{
        {std::nullopt, R"(["keep"])", ""},
        {true, R"(["keep","w"])", "Wallet load on startup setting could not be updated, so wallet may not be loaded next node startup."},
        {false, R"([])", "Wallet load on startup setting could not be updated, so wallet may still be loaded next node startup."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list_after);
        for (const bool writable : {true, false}) {
            SCOPED_TRACE(writable);
            ContextSettingsNode node{writable ? "" : "-settings=missing-dir/settings.json"};
            UniValue start{UniValue::VARR};
            start.push_back(c.load_on_start == false ? "w" : "keep");
            ASSERT_TRUE(node.chain->overwriteRwSetting("wallet", start, interfaces::SettingsAction::SKIP_WRITE));
            std::vector<bilingual_str> warnings;
            wallet::UpdateWalletSetting(*node.chain, "w", c.load_on_start, warnings);
            // The list changes in memory either way; only the file write can fail.
            EXPECT_EQ(node.List(), c.list_after);
            if (writable || c.warning_when_unwritable.empty()) {
                EXPECT_TRUE(warnings.empty());
            } else {
                ASSERT_EQ(warnings.size(), 1U);
                EXPECT_EQ(warnings[0].original, c.warning_when_unwritable);
                EXPECT_EQ(warnings[0].translated, c.warning_when_unwritable);
            }
        }
    }
}

TEST(WalletContext, RemoveWithLoadOnStartEditsTheList)
{
    WalletTestDir dir;
    ContextSettingsNode node;
    wallet::WalletContext context;
    ASSERT_TRUE(wallet::AddWalletSetting(*node.chain, "gone"));
    const std::shared_ptr<CWallet> w{Share(dir.MakeWallet("gone", node.chain.get()))};
    ASSERT_TRUE(wallet::AddWallet(context, w));
    std::vector<bilingual_str> warnings;
    EXPECT_TRUE(wallet::RemoveWallet(context, w, false, warnings));
    EXPECT_EQ(node.List(), "[]");
    EXPECT_TRUE(warnings.empty());
}

} // namespace
} // namespace wallet_context_tests
