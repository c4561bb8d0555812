// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/external_signer_scriptpubkeyman.h>

#include <addresstype.h>
#include <common/run_command.h>
#include <external_signer.h>
#include <key.h>
#include <key_io.h>
#include <psvt.h>
#include <script/descriptor.h>
#include <streams.h>
#include <test/util/exception_text.h>
#include <test/util/fake_signer.h>
#include <test/util/forced_settings.h>
#include <test/util/logcapture.h>
#include <test/util/signing.h>
#include <test/util/wallet.h>
#include <test/util/wallet_storage.h>
#include <test/util/wait.h>
#include <test/util/walletdb.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wallet_external_signer_spkm_tests {

using wallet::ExternalSignerScriptPubKeyMan;

// The manager's text word for word. The signing test looks for it in the log and compares it with
// the collected warning, so a change of wording in the manager has to be repeated here.
const char* const OPT_IN_WARNING{"External signer cannot produce an opt-in signature. Signing under the legacy rules, so this transaction carries no replay protection."};

// A fixed seed gives the same keys, fingerprint and descriptors in each run. The wallet side gets
// just the public descriptor text while DeviceKeys gets this root itself, so scripts derived on
// both sides can be compared and the device's signatures fit the wallet's inputs.
CExtKey DeviceRoot()
{
    const std::vector<unsigned char> seed(32, 0x77);
    CExtKey root;
    root.FromSeed(std::as_bytes(std::span{seed}));
    return root;
}

UniValue Device(const std::string& fingerprint)
{
    UniValue device{UniValue::VOBJ};
    device.pushKV("fingerprint", fingerprint);
    device.pushKV("model", "fake device");
    return device;
}

// An empty vector gives an empty array and not a null value, which is how the "none" case says
// that no device is attached.
UniValue Array(const std::vector<UniValue>& items)
{
    UniValue array{UniValue::VARR};
    for (const UniValue& item : items) array.push_back(item);
    return array;
}

UniValue Object(const std::string& key, const std::string& value)
{
    UniValue object{UniValue::VOBJ};
    object.pushKV(key, value);
    return object;
}

// Text form in which a transaction travels to the signer and back. The tests also use it to
// compare two transactions in full, with all their serialized fields.
std::string PsvtBase64(const PartiallySignedTransaction& psvt)
{
    DataStream stream;
    SerializePSVT(psvt, stream);
    return EncodeBase64(std::span<const std::byte>{stream.data(), stream.size()});
}

// Base and member order matter. The directory base is built first, so wallet_path is set when db
// opens it; storage refers to db; the constructor body then finds root ready. Destruction runs the
// other way round, so the storage goes before its database.
class ExternalSignerSpkmTest : public WalletDbTestDir, public ::testing::Test
{
protected:
    SigningContextGuard signing;
    std::unique_ptr<wallet::SQLiteDatabase> db{OpenTestSQLiteDatabase(wallet_path)};
    TestWalletStorage storage{*db};
    FakeSigner fake;
    ForcedSettings settings;
    const CExtKey root{DeviceRoot()};
    std::string fingerprint;

    ExternalSignerSpkmTest()
    {
        storage.m_flags |= wallet::WALLET_FLAG_EXTERNAL_SIGNER | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS;
        fingerprint = FakeSignerFingerprint(root);
    }

    //! The device's descriptor of its bech32 account on this test network.
    std::string DeviceDescriptor(bool internal) const { return FakeSignerAccountDescriptor(root, internal); }

    //! One device attached, named as -signer.
    void Attach()
    {
        // Both halves are needed for a signer to be found: the command to run, and a reply to
        // "enumerate" with exactly one entry.
        settings.Force("-signer", fake.Command());
        fake.ReplyJson("enumerate", Array({Device(fingerprint)}));
    }

    // Parses one descriptor text, checksum required, and stores a manager for it inside one
    // database transaction. EXPECT_ is used because the fatal ASSERT_ macros need a function that
    // returns void.
    std::unique_ptr<ExternalSignerScriptPubKeyMan> SetUpFrom(const std::string& text)
    {
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptor(text, keys, error, /*require_checksum=*/true)};
        EXPECT_EQ(parsed.size(), 1U) << error;
        // Three scripts are derived ahead, indexes 0, 1 and 2, so GetScriptPubKeys has 3 entries
        // and the stored range_end is 3.
        auto spkm{std::make_unique<ExternalSignerScriptPubKeyMan>(storage, 3)};
        wallet::WalletBatch batch{*db};
        EXPECT_TRUE(batch.TxnBegin());
        EXPECT_TRUE(spkm->SetupDescriptor(batch, std::move(parsed.front())));
        EXPECT_TRUE(batch.TxnCommit());
        return spkm;
    }

    //! A manager holding the device's private key, as the device itself would sign.
    std::unique_ptr<wallet::DescriptorScriptPubKeyMan> DeviceKeys(TestWalletStorage& device_storage, wallet::WalletDatabase& device_db)
    {
        // Root, output type, external branch (internal is false) and the count of 3 match the
        // wallet's receive manager, so an index gives the same script on both sides. This one
        // holds the key and can sign.
        auto spkm{std::make_unique<wallet::DescriptorScriptPubKeyMan>(device_storage, 3)};
        wallet::WalletBatch batch{device_db};
        EXPECT_TRUE(spkm->SetupDescriptorGeneration(batch, root, OutputType::BECH32, false));
        return spkm;
    }

    // Expands from the cached public keys, so it works for a manager without private keys, but the
    // index must lie in the cached range, 0 to 2 here. at(0) throws if nothing was expanded.
    CScript ScriptAt(const wallet::DescriptorScriptPubKeyMan& spkm, int32_t index)
    {
        LOCK(spkm.cs_key_manager);
        const wallet::WalletDescriptor wd{spkm.GetWalletDescriptor()};
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        EXPECT_TRUE(wd.descriptor->ExpandFromCache(index, wd.cache, scripts, out));
        return scripts.at(0);
    }
};

} // namespace wallet_external_signer_spkm_tests

using wallet_external_signer_spkm_tests::ExternalSignerSpkmTest;

TEST_F(ExternalSignerSpkmTest, SetupFromTheSignersDescriptorsStoresNoKey)
{
    using namespace wallet_external_signer_spkm_tests;
    Attach();
    UniValue descriptors{UniValue::VOBJ};
    // The reply maps a branch name to an array of descriptor texts. The loop below reads entry 0
    // of each branch, receive first, so managers[0] is the receive manager in the later checks.
    descriptors.pushKV("receive", Array({UniValue{DeviceDescriptor(false)}}));
    descriptors.pushKV("internal", Array({UniValue{DeviceDescriptor(true)}}));
    fake.ReplyJson("getdescriptors", descriptors);

    const ExternalSigner signer{ExternalSignerScriptPubKeyMan::RequireExternalSigner()};
    EXPECT_EQ(signer.m_fingerprint, fingerprint);
    const UniValue reply{signer.GetDescriptors(0)};
    std::vector<std::unique_ptr<ExternalSignerScriptPubKeyMan>> managers;
    for (const char* branch : {"receive", "internal"}) {
        managers.push_back(SetUpFrom(reply[branch][0].get_str()));
    }

    const auto records{WalletRecordTypeCounts(*db)};
    EXPECT_EQ(records.count(wallet::DBKeys::WALLETDESCRIPTORKEY), 0U);
    EXPECT_EQ(records.count(wallet::DBKeys::WALLETDESCRIPTORCKEY), 0U);
    EXPECT_EQ(records.at(wallet::DBKeys::WALLETDESCRIPTOR), 2);
    EXPECT_FALSE(storage.IsWalletFlagSet(wallet::WALLET_FLAG_BLANK_WALLET));
    for (const auto& spkm : managers) {
        EXPECT_FALSE(spkm->HavePrivateKeys());
        EXPECT_EQ(spkm->GetScriptPubKeys().size(), 3U);
    }

    // The scripts are the device's own: a manager holding its key derives the same ones.
    const auto device_db{OpenTestSQLiteDatabase(dir / "device")};
    TestWalletStorage device_storage{*device_db};
    const auto device{DeviceKeys(device_storage, *device_db)};
    // Spendable here does not need a private key in the wallet: HavePrivateKeys was false above,
    // yet the script counts because the manager derived it and the device holds the key.
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(managers[0]->IsMine(ScriptAt(*device, i)), wallet::ISMINE_SPENDABLE);

    // The record holds the signer's text and the derived range.
    const auto stored{ReadWalletRecordAs<wallet::WalletDescriptor>(*db, wallet::DBKeys::WALLETDESCRIPTOR, managers[0]->GetID())};
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->descriptor->ToString(), DeviceDescriptor(false));
    EXPECT_EQ(stored->range_end, 3);

    // A failed descriptor write throws.
    ScopedSQLiteTestHook hook{[](wallet::SQLiteTestPoint p) { return p == wallet::SQLiteTestPoint::WRITE; }};
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptor(DeviceDescriptor(false), keys, error, true)};
    ExternalSignerScriptPubKeyMan failing{storage, 3};
    wallet::WalletBatch batch{*db};
    // The hook stays installed to the end of the test and makes later writes fail, so it had to
    // come after the stored records were checked. The failure arrives as an exception, not as a
    // false return value.
    EXPECT_EQ(ExceptionText([&] { failing.SetupDescriptor(batch, std::move(parsed.front())); }), "SetupDescriptor: writing descriptor failed");
}

TEST_F(ExternalSignerSpkmTest, FindExternalSignerNeedsExactlyOneDevice)
{
    using namespace wallet_external_signer_spkm_tests;
    // No -signer at all.
    EXPECT_EQ(util::ErrorString(ExternalSignerScriptPubKeyMan::FindExternalSigner()).original, "restart tarnwickd with -signer=<cmd>");
    // Find returns the error text inside its Result, while Require throws an exception with the
    // same text. The loop below repeats this pair for wrong numbers of devices.
    EXPECT_EQ(ExceptionText([] { ExternalSignerScriptPubKeyMan::RequireExternalSigner(); }), "restart tarnwickd with -signer=<cmd>");

    settings.Force("-signer", fake.Command());
    struct Case {
        std::string name;
        std::vector<UniValue> devices;
        std::string error;
    };
    const std::vector<Case> cases{
        {"none", {}, "No external signers found"},
        {"two", {Device("00000001"), Device("00000002")}, "More than one external signer found. Please connect only one at a time."},
        {"one", {Device("0000abcd")}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.ReplyJson("enumerate", Array(c.devices));
        const util::Result<ExternalSigner> found{ExternalSignerScriptPubKeyMan::FindExternalSigner()};
        if (!c.error.empty()) {
            EXPECT_EQ(util::ErrorString(found).original, c.error);
            EXPECT_EQ(util::ErrorString(found).translated, c.error);
            EXPECT_EQ(ExceptionText([] { ExternalSignerScriptPubKeyMan::RequireExternalSigner(); }), c.error);
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(found->m_fingerprint, "0000abcd");
        // The chain name is kept in the returned object and is not sent with "enumerate", whose
        // argument list below is that single word. It appears later as "--chain regtest" in the
        // signing command.
        EXPECT_EQ(found->m_chain, "regtest");
        EXPECT_EQ(found->m_command, fake.Command());
    }
    // The device was asked with the network of the node.
    const auto calls{fake.Calls()};
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().args, (std::vector<std::string>{"enumerate"}));
}

TEST_F(ExternalSignerSpkmTest, ShowAddressComparesTheEchoExactly)
{
    using namespace wallet_external_signer_spkm_tests;
    Attach();
    const auto spkm{SetUpFrom(DeviceDescriptor(false))};
    CTxDestination dest;
    ASSERT_TRUE(ExtractDestination(ScriptAt(*spkm, 1), dest));
    const std::string address{EncodeAddress(dest)};
    std::string upper{address};
    // std::toupper needs a value in the range of unsigned char, and a plain char may be negative.
    // Upper case is a valid bech32 spelling of the same address, so this case shows that the echo
    // is compared as text.
    std::ranges::transform(upper, upper.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    const ExternalSigner signer{ExternalSignerScriptPubKeyMan::RequireExternalSigner()};

    struct Case {
        std::string name;
        UniValue reply;
        std::string error;
    };
    const std::vector<Case> cases{
        {"echoed", Object("address", address), ""},
        {"error", Object("error", "user refused"), "Signer returned error: user refused"},
        {"other letter case", Object("address", upper), "Signer echoed unexpected address " + upper},
        {"other address", Object("address", "bcrt1qother"), "Signer echoed unexpected address bcrt1qother"},
        {"no echo", UniValue{UniValue::VOBJ}, "Signer did not echo address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.ReplyJson("displayaddress", c.reply);
        const util::Result<void> shown{spkm->ShowAddressOnSigner(dest, signer)};
        EXPECT_EQ(bool{shown}, c.error.empty());
        if (!c.error.empty()) {
            EXPECT_EQ(util::ErrorString(shown).original, c.error);
        }
    }
    // The device was shown the descriptor of that one address, with its origin.
    const auto calls{fake.Calls()};
    const auto& args{calls.back().args};
    const auto desc_arg{std::ranges::find(args, "--desc")};
    ASSERT_NE(desc_arg, args.end());
    ASSERT_NE(desc_arg + 1, args.end());
    // rfind with start 0 can match at the front alone, so this is a prefix test. After the account
    // 84h/1h/0h come receive branch 0 and index 1, the index given to ScriptAt above.
    EXPECT_EQ(desc_arg[1].rfind("wpkh([" + fingerprint + "/84h/1h/0h/0/1]", 0), 0U) << desc_arg[1];
}

TEST_F(ExternalSignerSpkmTest, FillPsvtHandsSigningToTheSigner)
{
    using namespace wallet_external_signer_spkm_tests;
    const auto spkm{SetUpFrom(DeviceDescriptor(false))};
    const signing_testing::Spend spend{{ScriptAt(*spkm, 0), ScriptAt(*spkm, 1)}};
    PartiallySignedTransaction base{spend.tx};
    // The spent outputs have to be in place before PrecomputePSVTData runs, because it reads
    // amounts and scripts from them for the signature hashes.
    for (size_t i = 0; i < spend.spent.size(); ++i) base.inputs[i].witness_utxo = spend.spent[i];
    const PrecomputedTransactionData txdata{PrecomputePSVTData(base)};

    // Without signing the signer is never asked; public data and key paths are added as by the base.
    settings.Force("-signer", fake.Command());
    int n_signed{-1};
    // This fills base itself, so the key paths are part of the copies made from it below and of
    // the text the signer must receive. n_signed starts at -1, so a call that left it alone could
    // not pass.
    EXPECT_EQ(spkm->FillPSVT(base, txdata, SIGHASH_DEFAULT, /*sign=*/false, /*vep32derivs=*/true, &n_signed), std::nullopt);
    EXPECT_EQ(n_signed, 2);
    EXPECT_EQ(base.inputs[0].vep32_derivs.size(), 1U);
    EXPECT_TRUE(fake.Calls().empty());
    settings.Clear();

    // The device's answer for a transaction that pays a little less than the one it was sent.
    PartiallySignedTransaction other_tx{base};
    // One unit less in an output changes the txid, which is how the answer is told apart from the
    // request.
    other_tx.tx->vout[0].nValue -= 1;
    struct Case {
        std::string name;
        bool signer_set;
        std::vector<UniValue> devices;
        std::optional<UniValue> signtx;
        std::optional<common::PSVTError> result;
        std::string log;
        int signtx_exit{0};
    };
    // The first three rows fail while looking for a device, so they carry no signtx reply. In the
    // others one device is found and its answer is at fault; a non-zero last field stands for the
    // program's exit code, here 3.
    const std::vector<Case> cases{
        {"no -signer", false, {}, std::nullopt, common::PSVTError::SIGNER_ABSENT, "restart tarnwickd with -signer=<cmd>"},
        {"no device", true, {}, std::nullopt, common::PSVTError::SIGNER_ABSENT, "No external signers found"},
        {"two devices", true, {Device(fingerprint), Device("00000002")}, std::nullopt, common::PSVTError::SIGNER_ABSENT,
         "More than one external signer found. Please connect only one at a time."},
        {"device refuses", true, {Device(fingerprint)}, Object("error", "device locked"), common::PSVTError::SIGNER_FAILED,
         "Failed to sign: device locked"},
        {"device program fails", true, {Device(fingerprint)}, std::nullopt, common::PSVTError::SIGNER_FAILED,
         "Failed to sign: RunCommandParseJSON error: process(" + fake.Command() + " --stdin --fingerprint " + fingerprint +
             " --chain regtest) returned 3: device unplugged", 3},
        {"device answers another transaction", true, {Device(fingerprint)}, Object("psvt", PsvtBase64(other_tx)),
         common::PSVTError::SIGNER_OTHER_TRANSACTION,
         "Failed to sign: Signer returned a PSVT of a different transaction: txid " + other_tx.tx->GetHash().GetHex() + ", sent " +
             base.tx->GetHash().GetHex()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.signer_set) settings.Force("-signer", fake.Command());
        fake.ReplyJson("enumerate", Array(c.devices));
        if (c.signtx) fake.ReplyJson("signtx", *c.signtx);
        if (c.signtx_exit) fake.ReplyText("signtx", "", "device unplugged\n", c.signtx_exit);
        PartiallySignedTransaction psvt{base};
        std::vector<bilingual_str> warnings;
        LogCapture log;
        EXPECT_EQ(spkm->FillPSVT(psvt, txdata, SIGHASH_DEFAULT, true, false, nullptr, true, &warnings), c.result);
        // The warning is expected in each row, even where no signer is found, so it must not
        // depend on a device answering.
        EXPECT_TRUE(log.Contains(OPT_IN_WARNING));
        EXPECT_TRUE(log.Contains(c.log));
        ASSERT_EQ(warnings.size(), 1U);
        EXPECT_EQ(warnings[0].original, OPT_IN_WARNING);
        EXPECT_FALSE(psvt.inputs[0].IsSigned());
        EXPECT_EQ(PsvtBase64(psvt), PsvtBase64(base));
        settings.Clear();
    }

    // The device signs: its answer is taken and finalized.
    Attach();
    const auto device_db{OpenTestSQLiteDatabase(dir / "device")};
    TestWalletStorage device_storage{*device_db};
    const auto device{DeviceKeys(device_storage, *device_db)};
    PartiallySignedTransaction answered{base};
    // With finalizing off the signatures stay partial, as the device hands them back. The wallet's
    // own call below passes finalize=true and has to build the witnesses from them.
    EXPECT_EQ(device->FillPSVT(answered, txdata, SIGHASH_DEFAULT, true, false, nullptr, /*finalize=*/false), std::nullopt);
    ASSERT_FALSE(answered.inputs[0].partial_signatures.empty());
    fake.ReplyJson("signtx", Object("psvt", PsvtBase64(answered)));
    PartiallySignedTransaction psvt{base};
    EXPECT_EQ(spkm->FillPSVT(psvt, txdata, SIGHASH_DEFAULT, true, false, &n_signed, /*finalize=*/true), std::nullopt);
    for (unsigned int i = 0; i < 2; ++i) EXPECT_TRUE(PSVTInputSignedAndVerified(psvt, i, &txdata)) << i;
    EXPECT_EQ(fake.Calls().back().stdin_text.rfind("signtx " + PsvtBase64(base), 0), 0U);

    // Every input signed: nothing to do, no warning, no signer.
    const size_t calls_before{fake.Calls().size()};
    LogCapture log;
    std::vector<bilingual_str> warnings;
    EXPECT_EQ(spkm->FillPSVT(psvt, txdata, SIGHASH_DEFAULT, true, false, nullptr, true, &warnings), std::nullopt);
    EXPECT_TRUE(warnings.empty());
    EXPECT_FALSE(log.Contains(OPT_IN_WARNING));
    EXPECT_EQ(fake.Calls().size(), calls_before);
}

TEST_F(ExternalSignerSpkmTest, AStopWhileTheDeviceSignsIsNoDeviceFailure)
{
    using namespace wallet_external_signer_spkm_tests;
    const auto spkm{SetUpFrom(DeviceDescriptor(false))};
    const signing_testing::Spend spend{{ScriptAt(*spkm, 0)}};
    PartiallySignedTransaction base{spend.tx};
    base.inputs[0].witness_utxo = spend.spent[0];
    const PrecomputedTransactionData txdata{PrecomputePSVTData(base)};
    ASSERT_EQ(spkm->FillPSVT(base, txdata, SIGHASH_DEFAULT, /*sign=*/false, /*vep32derivs=*/true), std::nullopt);
    Attach();
    // exec replaces the shell with sleep, so the process that the interrupt ends is the one that
    // waits. The long time leaves the interrupt as the way out.
    fake.ReplyShell("signtx", "exec sleep 100000");

    // The stop ends the device's program; the caller is told that, not that the device failed.
    PartiallySignedTransaction psvt{base};
    std::string error;
    LogCapture log;
    // FillPSVT blocks until the program ends, so it needs its own thread. error and psvt belong to
    // that thread until join() returns.
    std::thread signing{[&] {
        error = ExceptionText<RunCommandInterrupted>([&] { spkm->FillPSVT(psvt, txdata, SIGHASH_DEFAULT, true, false, nullptr, true); });
    }};
    // An interrupt before "signtx" runs would stop "enumerate" and give the other message checked
    // at the end. EXPECT_ rather than ASSERT_, because leaving the function with an unjoined
    // std::thread terminates the process.
    EXPECT_TRUE(WaitUntil([&] {
        const auto calls{fake.Calls()};
        return std::ranges::any_of(calls, [](const FakeSigner::Call& call) { return call.stdin_text.starts_with("signtx "); });
    }));
    InterruptRunningCommands();
    // Lifted however this test ends, so that later tests in the process start their programs.
    const struct LiftInterrupt {
        ~LiftInterrupt() { ResetRunningCommandsInterrupt(); }
    } lift;
    signing.join();
    const std::string ended{") ended: the node is shutting down"};
    EXPECT_EQ(error, "RunCommandParseJSON error: process(" + fake.Command() + " --stdin --fingerprint " + fingerprint + " --chain regtest" + ended);
    EXPECT_FALSE(log.Contains("Failed to sign"));
    EXPECT_FALSE(psvt.inputs[0].IsSigned());

    // Once stopping, not even the listing of the devices starts.
    const size_t calls_before{fake.Calls().size()};
    // lift is still alive, so the interrupt is still in force. "enumerate" comes first in a
    // signing call and is refused before it starts: the message names it, but the fake records no
    // new call.
    EXPECT_EQ(ExceptionText<RunCommandInterrupted>([&] { spkm->FillPSVT(psvt, txdata, SIGHASH_DEFAULT, true, false, nullptr, true); }),
              "RunCommandParseJSON error: process(" + fake.Command() + " enumerate" + ended);
    EXPECT_EQ(fake.Calls().size(), calls_before);
}
