// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/scriptpubkeyman.h>

#include <addresstype.h>
#include <common/signmessage.h>
#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/logcapture.h>
#include <test/util/walletdb.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <wallet/sqlite.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wallet_scriptpubkeyman_tests {

/** The wallet side a key manager talks to: a name and a database, nothing encrypted. */
class TestStorage final : public wallet::WalletStorage
{
public:
    // Only a reference is kept, so the database must outlive this object. The fixture ensures that
    // by declaring its database first.
    explicit TestStorage(wallet::WalletDatabase& db) : m_db{db} {}
    std::string GetDisplayName() const override { return "[keys]"; }
    wallet::WalletDatabase& GetDatabase() const override { return m_db; }
    bool IsWalletFlagSet(uint64_t) const override { return false; }
    void UnsetBlankWalletFlag(wallet::WalletBatch&) override {}
    bool CanSupportFeature(wallet::WalletFeature) const override { return true; }
    void SetMinVersion(wallet::WalletFeature, wallet::WalletBatch*) override {}
    // Runs the callback at once with empty keying material and passes its answer back. This
    // matches HasEncryptionKeys and IsLocked, which both report a wallet with nothing to unlock.
    bool WithEncryptionKey(std::function<bool(const CKeyingMaterial&)> cb) const override { return cb(CKeyingMaterial{}); }
    bool HasEncryptionKeys() const override { return false; }
    bool IsLocked() const override { return false; }
    void TopUpCallback(const std::set<CScript>&, wallet::ScriptPubKeyMan*) override {}

private:
    wallet::WalletDatabase& m_db;
};

/** A key manager that provides only what every manager must. */
class ActiveKeypoolOnly final : public wallet::ScriptPubKeyMan
{
public:
    using ScriptPubKeyMan::ScriptPubKeyMan;
    // The shift binds tighter than the comparison, so the script is compared with one holding the
    // single opcode OP_1. Exactly one script matches, which lets the test check both a hit and a
    // miss.
    bool IsInActiveKeypool(const CScript& script) const override { return script == CScript{} << OP_1; }
};

// The same fill byte gives the same key on every run, and different fill bytes give unrelated
// keys. The public key is compressed because witness key hash outputs accept no other form.
CKey MakeKey(unsigned char fill)
{
    CKey key;
    key.SetSecret(std::vector<unsigned char>(32, fill), /*fCompressedIn=*/true);
    return key;
}

// Both maps are indexed by the hash of the public key, the same hash a key hash destination
// carries. A signer looking up another key's destination therefore finds nothing here.
FlatSigningProvider ProviderOf(const CKey& key)
{
    FlatSigningProvider provider;
    const CPubKey pub{key.GetPubKey()};
    provider.keys.emplace(pub.GetID(), key);
    provider.pubkeys.emplace(pub.GetID(), pub);
    return provider;
}

std::vector<unsigned char> FromBase64(const std::string& text)
{
    const auto bytes{DecodeBase64(text)};
    // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
    // value. Malformed text is recorded as a failure and the caller goes on with an empty vector.
    EXPECT_TRUE(bytes.has_value()) << text;
    return bytes.value_or(std::vector<unsigned char>{});
}

} // namespace wallet_scriptpubkeyman_tests

// Member order matters: each member is built from the one before it, from database to storage to
// manager, and destruction runs in reverse. The base classes are constructed before all of them.
class WalletScriptPubKeyManTest : public ::testing::Test, protected WalletDbTestDir
{
protected:
    // Declared first so that it is set up before the other members and released after them.
    SigningContextGuard signing;
    std::unique_ptr<wallet::SQLiteDatabase> db{OpenTestSQLiteDatabase(wallet_path)};
    wallet_scriptpubkeyman_tests::TestStorage storage{*db};
    wallet_scriptpubkeyman_tests::ActiveKeypoolOnly spkm{storage};
};

// Each row calls one default and tells whether its answer is the expected one. The rows run in the
// loop below the table, not while it is built.
TEST_F(WalletScriptPubKeyManTest, DefaultsOfAManagerThatProvidesNothing)
{
    using namespace wallet_scriptpubkeyman_tests;
    // Fixes the clock before any row runs, so that the GetOldestKeyPoolTime row can compare with
    // an exact value.
    SetMockTime(1700000000);
    const CScript mine{CScript{} << OP_1};
    const CTxDestination dest{PKHash{uint160{}}};
    struct Case {
        const char* name;
        // The lambdas capture by reference, so the table must not outlive the locals it uses.
        std::function<bool()> holds;
    };
    const std::vector<Case> cases{
        {"GetNewDestination", [&] { const auto r{spkm.GetNewDestination(OutputType::BECH32)}; return !r && util::ErrorString(r).original == "Not supported" && util::ErrorString(r).translated == "Not supported"; }},
        {"GetReservedDestination", [&] {
             // An arbitrary starting value: finding 7 afterwards shows that a refused reservation
             // leaves the caller's index alone.
             int64_t index{7};
             wallet::CKeyPool pool;
             const auto r{spkm.GetReservedDestination(OutputType::BECH32, true, index, pool)};
             return !r && util::ErrorString(r).original == "Not supported" && index == 7;
         }},
        {"IsMine", [&] { return spkm.IsMine(mine) == wallet::ISMINE_NO; }},
        {"CheckDecryptionKey", [&] { return !spkm.CheckDecryptionKey(CKeyingMaterial(32, 1)); }},
        {"Encrypt", [&] { return !spkm.Encrypt(CKeyingMaterial(32, 1), nullptr); }},
        {"TopUp", [&] { return !spkm.TopUp(); }},
        {"MarkUnusedAddresses", [&] { return spkm.MarkUnusedAddresses(mine).empty(); }},
        {"IsInActiveKeypool", [&] { return spkm.IsInActiveKeypool(mine) && !spkm.IsInActiveKeypool(CScript{}); }},
        {"SetupGeneration", [&] { return !spkm.SetupGeneration(true); }},
        {"IsHD", [&] { return !spkm.IsHD(); }},
        {"CanGetAddresses", [&] { return !spkm.CanGetAddresses(false) && !spkm.CanGetAddresses(true); }},
        {"Upgrade", [&] { bilingual_str error; return spkm.Upgrade(10500, 169900, error) && error.empty(); }},
        {"HavePrivateKeys", [&] { return !spkm.HavePrivateKeys() && !spkm.HaveCryptedKeys(); }},
        {"GetOldestKeyPoolTime", [&] { return spkm.GetOldestKeyPoolTime() == std::optional<int64_t>{1700000000}; }},
        {"GetKeyPoolSize", [&] { return spkm.GetKeyPoolSize() == 0; }},
        {"GetTimeFirstKey", [&] { return spkm.GetTimeFirstKey() == 0; }},
        {"GetMetadata", [&] { return spkm.GetMetadata(dest) == nullptr; }},
        {"GetSolvingProvider", [&] { return spkm.GetSolvingProvider(mine) == nullptr; }},
        {"CanProvide", [&] { SignatureData data; return !spkm.CanProvide(mine, data); }},
        {"SignTransaction", [&] {
             CMutableTransaction tx;
             std::map<int, bilingual_str> errors;
             // The refusal shows in the return value alone; no per-input error is added.
             return !spkm.SignTransaction(tx, {}, 1, errors) && errors.empty();
         }},
        {"SignMessage", [&] {
             // Prefilled so that a failed call which cleared or overwrote the signature would be
             // noticed.
             std::string sig{"keep"};
             return spkm.SignMessage(MessageSignatureFormat::SIMPLE, "m", dest, sig) == SigningResult::SIGN_FAILED && sig == "keep";
         }},
        {"FillPSVT", [&] {
             PartiallySignedTransaction psvt;
             return spkm.FillPSVT(psvt, PrecomputedTransactionData{}) == common::PSVTError::SIGNER_UNSUPPORTED;
         }},
        {"GetID", [&] { return spkm.GetID().IsNull(); }},
        {"GetScriptPubKeys", [&] { return spkm.GetScriptPubKeys().empty(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT rather than ASSERT, so one wrong default does not hide the rows after it. The
        // trace above names the row.
        EXPECT_TRUE(c.holds());
    }
    // The operations that do nothing leave the manager answering as before.
    spkm.KeepDestination(1, OutputType::BECH32);
    spkm.ReturnDestination(1, false, dest);
    spkm.ClearUnlockedSecrets();
    spkm.HandleDatabaseRewrite();
    EXPECT_TRUE(spkm.IsInActiveKeypool(mine));
    // The mock clock is shared by the whole process; zero gives later tests the real time back.
    SetMockTime(0);
}

TEST_F(WalletScriptPubKeyManTest, LogLinesCarryTheWalletName)
{
    // Must exist before the line is logged, or there is nothing to search.
    LogCapture capture;
    spkm.WalletLogPrintf("keypool added %d keys (%s)", 3, "receive");
    // The prefix is what TestStorage::GetDisplayName returns, followed by a space and the
    // formatted arguments.
    EXPECT_TRUE(capture.Contains("[keys] keypool added 3 keys (receive)"));
}

// Each proof is decoded to check its layout, then verified through the public address and message
// alone.
TEST_F(WalletScriptPubKeyManTest, MessageProofsInBothFormats)
{
    using namespace wallet_scriptpubkeyman_tests;
    const CKey key{MakeKey(0x42)};
    const FlatSigningProvider provider{ProviderOf(key)};
    const std::string message{"Hello World"};
    struct Case {
        const char* name;
        CTxDestination dest;
        MessageSignatureFormat format;
        bool witness_only; //!< the proof is the witness stack alone
    };
    const std::vector<Case> cases{
        {"witness key hash, simple", WitnessV0KeyHash{key.GetPubKey()}, MessageSignatureFormat::SIMPLE, true},
        {"witness key hash, full", WitnessV0KeyHash{key.GetPubKey()}, MessageSignatureFormat::FULL, false},
        {"key hash, simple: its script signature needs the whole transaction", PKHash{key.GetPubKey()}, MessageSignatureFormat::SIMPLE, false},
        {"key hash, full", PKHash{key.GetPubKey()}, MessageSignatureFormat::FULL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sig;
        // Fatal on failure, since the decoding below needs a real proof.
        ASSERT_EQ(spkm.SignMessageVEP322(c.format, provider, message, c.dest, sig), SigningResult::OK);
        const std::vector<unsigned char> proof{FromBase64(sig)};
        DataStream s{proof};
        if (c.witness_only) {
            std::vector<std::vector<unsigned char>> stack;
            s >> stack;
            // Spending a witness key hash takes two stack items: the signature, then the public
            // key.
            EXPECT_EQ(stack.size(), 2U);
            const CPubKey pub{key.GetPubKey()};
            // at() throws on a short stack instead of reading past its end, as the size check
            // above does not stop the test.
            EXPECT_EQ(stack.at(1), std::vector<unsigned char>(pub.begin(), pub.end()));
        } else {
            CMutableTransaction tx;
            s >> TX_WITH_WITNESS(tx);
            ASSERT_EQ(tx.vin.size(), 1U);
            // A witness input leaves its script signature empty, while a key hash input carries
            // signature and public key there. Both sides are true for the former and false for the
            // latter.
            EXPECT_EQ(tx.vin[0].scriptSig.empty(), std::holds_alternative<WitnessV0KeyHash>(c.dest));
        }
        // Leftover bytes would mean the proof holds more than the expected structure.
        EXPECT_TRUE(s.empty());
        const std::string address{EncodeAddress(c.dest)};
        EXPECT_EQ(VerifySignedMessage(address, sig, message), MessageVerifyResult::OK);
        // The proof commits to the message, so one added character must break it. Any result other
        // than OK is accepted.
        EXPECT_NE(VerifySignedMessage(address, sig, message + "!"), MessageVerifyResult::OK);
    }
}

// The provider holds the 0x43 key while the destination belongs to the 0x42 key, so signing cannot
// complete in either format.
TEST_F(WalletScriptPubKeyManTest, MessageProofWithoutTheKeyFails)
{
    using namespace wallet_scriptpubkeyman_tests;
    const CKey key{MakeKey(0x42)};
    const FlatSigningProvider other{ProviderOf(MakeKey(0x43))};
    for (const MessageSignatureFormat format : {MessageSignatureFormat::SIMPLE, MessageSignatureFormat::FULL}) {
        std::string sig{"untouched"};
        EXPECT_EQ(spkm.SignMessageVEP322(format, other, "m", WitnessV0KeyHash{key.GetPubKey()}, sig), SigningResult::SIGN_FAILED);
        // The output string is written on success only, so a caller's earlier value survives the
        // failure.
        EXPECT_EQ(sig, "untouched");
    }
}
