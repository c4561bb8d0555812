// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// A wallet whose process is killed while it is encrypted, or while its passphrase changes, holds either
// its plain keys and no master key, or a master key and only keys encrypted under it, opened by one
// passphrase; once encrypted, no file of the wallet holds a plain key.

#include <wallet/wallet.h>

#include <hash.h>
#include <key.h>
#include <pubkey.h>
#include <uint256.h>
#include <streams.h>
#include <test/util/chainselect.h>
#include <test/util/killed_child.h>
#include <test/util/tempdir.h>
#include <test/util/wallet.h>
#include <test/util/walletdb.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace wallet_encryption_kill_tests {
namespace {

const SecureString OLD_PASSPHRASE{"old passphrase"};
const SecureString NEW_PASSPHRASE{"new passphrase"};

[[noreturn]] void ChildFail(int code) { _exit(code); }
[[noreturn]] void ChildHold()
{
    while (true) pause();
}

/** The file beside secrets_file that lists the ids of the descriptors active at creation. */
fs::path ActiveIdsFile(const fs::path& secrets_file) { return fs::PathFromString(fs::PathToString(secrets_file) + ".active"); }

std::set<uint256> ActiveIdsAtCreation(const fs::path& secrets_file)
{
    std::set<uint256> ids;
    std::ifstream in{ActiveIdsFile(secrets_file)};
    for (std::string line; std::getline(in, line);) ids.insert(*Assert(uint256::FromHex(line)));
    return ids;
}

/** A new descriptor wallet with its default managers in dir; writes the hex of every plain key to
 *  secrets_file (outside the wallet), and the ids of its active descriptors beside it, before returning. */
std::unique_ptr<wallet::CWallet> ChildWallet(const fs::path& dir, const fs::path& secrets_file)
{
    bilingual_str error;
    std::unique_ptr<wallet::WalletDatabase> db{OpenTestWalletDatabase(dir, /*create=*/true, error)};
    if (!db) ChildFail(3);
    auto w{std::make_unique<wallet::CWallet>(nullptr, "w", std::move(db))};
    w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
    w->m_keypool_size = 2;
    LOCK(w->cs_wallet);
    w->SetupDescriptorScriptPubKeyMans();
    std::ofstream out{secrets_file};
    for (wallet::ScriptPubKeyMan* m : w->GetAllScriptPubKeyMans()) {
        auto* spkm{dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(m)};
        LOCK(spkm->cs_key_manager);
        for (const auto& [id, key] : spkm->GetKeys()) out << HexStr(std::span{key.begin(), key.end()}) << "\n";
    }
    out.close();
    std::ofstream active{ActiveIdsFile(secrets_file)};
    for (wallet::ScriptPubKeyMan* m : w->GetActiveScriptPubKeyMans()) active << dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(m)->GetID().GetHex() << "\n";
    active.close();
    if (!out || !active) ChildFail(4);
    return w;
}

/**
 * The child: args are the wallet directory, the secrets file, the operation ("encrypt" or "change") and
 * where it stops to be killed. Encrypting stops at "write:N" (the Nth write of its transaction) or
 * "commit" (before the commit) with report 1, or reports 1 at the begin of its transaction and goes on
 * ("begin"); it reports 2 once done and stops there. Changing the passphrase (of a wallet encrypted
 * first) reports 1 before the record is written, and stops there with "write", and reports 2 once done.
 */
void ChildEncrypt(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 4) ChildFail(2);
    const SelectedChain chain{ChainType::REGTEST};
    SigningContextGuard signing;
    const bool change{args[2] == "change"};
    const std::string& stop{args[3]};
    std::unique_ptr<wallet::CWallet> w{ChildWallet(fs::u8path(args[0]), fs::u8path(args[1]))};
    if (change && !w->EncryptWallet(OLD_PASSPHRASE)) ChildFail(5);

    int writes{0};
    ScopedSQLiteTestHook hook{[&](wallet::SQLiteTestPoint p) {
        // The point reached, when it is one to report: "begin" goes on after its report.
        std::optional<std::string> point;
        if (p == wallet::SQLiteTestPoint::WRITE) {
            point = change ? "write" : "write:" + std::to_string(++writes);
        } else if (p == wallet::SQLiteTestPoint::TXN_COMMIT && !change) {
            point = "commit";
        } else if (p == wallet::SQLiteTestPoint::TXN_BEGIN && !change) {
            point = "begin";
        }
        if (point && (*point == stop || (change && *point == "write"))) {
            report(1);
            if (*point == stop && stop != "begin") ChildHold();
        }
        return false;
    }};
    if (!(change ? w->ChangeWalletPassphrase(OLD_PASSPHRASE, NEW_PASSPHRASE) : w->EncryptWallet(OLD_PASSPHRASE))) ChildFail(6);
    report(2);
    ChildHold();
}
const ChildPartRegistration CHILD_ENCRYPT{"WalletEncryptionKill.Encrypt", &ChildEncrypt};

/** What the reopened store holds. */
struct StoredKeys {
    std::vector<wallet::CMasterKey> master_keys;
    int plain{0};
    //! (public key, encrypted secret) of every encrypted key.
    std::vector<std::pair<CPubKey, std::vector<unsigned char>>> encrypted;
    //! The descriptors active for receiving and change.
    std::set<uint256> active;
};

StoredKeys ReadStoredKeys(const fs::path& dir)
{
    StoredKeys stored;
    auto db{OpenTestSQLiteDatabase(dir)};
    if (!db) {
        ADD_FAILURE() << "the wallet does not open";
        return stored;
    }
    for (const auto& [key_bytes, value_bytes] : ReadAllWalletDbRecords(*db).records) {
        DataStream key{WalletDbStream(key_bytes)};
        DataStream value{WalletDbStream(value_bytes)};
        std::string type;
        key >> type;
        if (type == wallet::DBKeys::MASTER_KEY) {
            stored.master_keys.emplace_back();
            value >> stored.master_keys.back();
        } else if (type == wallet::DBKeys::WALLETDESCRIPTORKEY) {
            ++stored.plain;
        } else if (type == wallet::DBKeys::WALLETDESCRIPTORCKEY) {
            uint256 desc_id;
            CPubKey pubkey;
            std::vector<unsigned char> secret;
            key >> desc_id >> Using<wallet::PubKeyFormatter>(pubkey);
            value >> secret;
            stored.encrypted.emplace_back(pubkey, secret);
        } else if (type == wallet::DBKeys::ACTIVEEXTERNALSPK || type == wallet::DBKeys::ACTIVEINTERNALSPK) {
            uint256 id;
            value >> id;
            stored.active.insert(id);
        }
    }
    return stored;
}

/** The passphrase of passphrases whose master key decrypts every encrypted key; none when none does. */
std::optional<size_t> OpeningPassphrase(const StoredKeys& stored, const std::vector<SecureString>& passphrases)
{
    if (stored.master_keys.size() != 1) return std::nullopt;
    const wallet::CMasterKey& record{stored.master_keys.front()};
    for (size_t i = 0; i < passphrases.size(); ++i) {
        wallet::Crypter crypter;
        CKeyingMaterial master_key;
        if (!crypter.KeyFromPassphrase(passphrases[i], record.vchSalt, record.nDeriveIterations, record.nDerivationMethod) ||
            !crypter.Decrypt(record.vchCryptedKey, master_key)) {
            continue;
        }
        const bool all{std::all_of(stored.encrypted.begin(), stored.encrypted.end(), [&](const auto& entry) {
            CKey key;
            return wallet::DecryptPrivateKey(master_key, entry.second, entry.first, key);
        })};
        if (all) return i;
    }
    return std::nullopt;
}

/** Whether a file of dir holds one of the secrets (hex lines of secrets_file). */
bool AnyFileHoldsASecret(const fs::path& dir, const fs::path& secrets_file)
{
    std::vector<std::vector<unsigned char>> secrets;
    std::ifstream in{secrets_file};
    for (std::string line; std::getline(in, line);) secrets.push_back(ParseHex(line));
    EXPECT_FALSE(secrets.empty());
    for (const auto& entry : fs::directory_iterator{dir}) {
        std::ifstream file{entry.path(), std::ios::binary};
        const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
        for (const auto& secret : secrets) {
            if (std::search(bytes.begin(), bytes.end(), secret.begin(), secret.end()) != bytes.end()) return true;
        }
    }
    return false;
}

TEST(WalletEncryptionKillTest, KilledEncryptionOrPassphraseChangeLeavesOneConsistentWallet)
{
    const SelectedChain chain{ChainType::REGTEST};
    SigningContextGuard signing;
    struct Case {
        std::string name;
        std::string operation;
        std::string stop;
        //! The report that the kill follows, and how long after it.
        uint32_t kill_on;
        std::chrono::microseconds delay;
        //! Whether the wallet must be encrypted (none: either) and by which passphrase (0 old, 1 new).
        std::optional<bool> encrypted;
        std::optional<size_t> passphrase;
    };
    using std::chrono::microseconds;
    const std::vector<Case> cases{
        {"at the master key's record", "encrypt", "write:1", 1, microseconds{0}, false, std::nullopt},
        {"among the encrypted keys", "encrypt", "write:3", 1, microseconds{0}, false, std::nullopt},
        {"among the new seed's records", "encrypt", "write:25", 1, microseconds{0}, false, std::nullopt},
        {"before the commit", "encrypt", "commit", 1, microseconds{0}, false, std::nullopt},
        {"soon after the begin", "encrypt", "begin", 1, microseconds{500}, std::nullopt, 0},
        {"later after the begin", "encrypt", "begin", 1, microseconds{20000}, std::nullopt, 0},
        {"around the rewrite", "encrypt", "begin", 1, microseconds{100000}, std::nullopt, 0},
        {"after the encryption", "encrypt", "done", 2, microseconds{0}, true, 0},
        {"before the new passphrase's record", "change", "write", 1, microseconds{0}, true, 0},
        {"around the new passphrase's record", "change", "none", 1, microseconds{200}, true, std::nullopt},
        {"after the passphrase change", "change", "done", 2, microseconds{0}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir{"tw_encrypt_kill"};
        const fs::path wallet_dir{dir / "w"};
        const fs::path secrets_file{dir / "secrets"};
        const ChildCall call{"WalletEncryptionKill.Encrypt", {fs::PathToString(wallet_dir), fs::PathToString(secrets_file), c.operation, c.stop}};
        const KilledChild killed{RunAndKillChildOnReport(call, [&](uint32_t r) { return r >= c.kill_on; }, c.delay)};
        ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL) << "child status " << killed.status;
        ASSERT_GE(killed.last_report, c.kill_on);

        const StoredKeys stored{ReadStoredKeys(wallet_dir)};
        const bool encrypted{!stored.master_keys.empty()};
        if (c.encrypted) {
            EXPECT_EQ(encrypted, *c.encrypted);
        }
        if (!encrypted) {
            EXPECT_GT(stored.plain, 0);
            EXPECT_TRUE(stored.encrypted.empty());
            continue;
        }
        EXPECT_EQ(stored.plain, 0);
        EXPECT_FALSE(stored.encrypted.empty());
        const std::optional<size_t> opened{OpeningPassphrase(stored, {OLD_PASSPHRASE, NEW_PASSPHRASE})};
        ASSERT_TRUE(opened.has_value());
        if (c.passphrase) {
            EXPECT_EQ(*opened, *c.passphrase);
        }
        EXPECT_FALSE(AnyFileHoldsASecret(wallet_dir, secrets_file));
        // Encrypted means encrypted on the new seed: none of the first seed's descriptors is active.
        const std::set<uint256> first_active{ActiveIdsAtCreation(secrets_file)};
        ASSERT_EQ(first_active.size(), 6U);
        EXPECT_EQ(stored.active.size(), 6U);
        for (const uint256& id : stored.active) EXPECT_FALSE(first_active.contains(id)) << id.ToString();
    }
}

} // namespace
} // namespace wallet_encryption_kill_tests
