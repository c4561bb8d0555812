// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Sweeping private keys into a wallet: the scripts a key controls, the sweep transaction and its fee
// loop, and the command's refusals over an in-process node with a wallet loader.

#include <wallet/sweep.h>

#include <addresstype.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <interfaces/wallet.h>
#include <kernel/mempool_options.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <rpc/blockchain.h>
#include <rpc/blockchain_scan.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/script_error.h>
#include <script/sighash.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <script/verify.h>
#include <support/allocators/secure.h>
#include <sync.h>
#include <test/util/chainselect.h>
#include <test/util/keyhash_spend.h>
#include <test/util/rpc_table_caller.h>
#include <test/util/wallet.h>
#include <test/util/wallet_requests.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace wallet_sweep_tests {
namespace {

using wallet::AddSweepKey;
using wallet::PaySweepFee;
using wallet::SignSweep;
using wallet::SpendSweepCoins;
using wallet::SweepTransaction;

CKey SweepTestKey(unsigned char n, bool compressed)
{
    std::array<unsigned char, 32> secret{};
    secret.fill(0x20);
    secret[31] = n;
    CKey key;
    key.SetSecret(secret, compressed);
    return key;
}

std::vector<unsigned char> SweepTestBytes(const auto& bytes) { return {bytes.begin(), bytes.end()}; }

COutPoint SweepTestOutpoint(unsigned char first_byte, unsigned char fill, uint32_t n)
{
    uint256 id;
    for (unsigned char& b : id) b = fill;
    id.data()[0] = first_byte;
    return COutPoint{Txid::FromUint256(id), n};
}

/** One coin per script, values 10,000 tokens apart. */
std::map<COutPoint, Coin> SweepTestCoins(const std::vector<CScript>& scripts, CAmount first_value = 100'000)
{
    std::map<COutPoint, Coin> coins;
    for (size_t i = 0; i < scripts.size(); ++i) {
        coins.emplace(SweepTestOutpoint(static_cast<unsigned char>(0x10 * (i + 1)), 0x33, static_cast<uint32_t>(i)),
                      Coin{CTxOut{first_value + 10'000 * static_cast<CAmount>(i), scripts[i]}, 200, false});
    }
    return coins;
}

/** Whether every input of the sweep verifies against the output it spends under the standard rules. */
::testing::AssertionResult SweepInputsVerify(const SweepTransaction& sweep)
{
    const CTransaction tx{sweep.tx};
    PrecomputedTransactionData txdata;
    txdata.Init(tx, std::vector<CTxOut>{sweep.spent}, /*force=*/true);
    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        ScriptError error{SCRIPT_ERR_OK};
        const TransactionSignatureChecker checker{&tx, i, sweep.spent[i].nValue, txdata, MissingDataBehavior::REJECT};
        if (!VerifyScript(tx.vin[i].scriptSig, sweep.spent[i].scriptPubKey, &tx.vin[i].scriptWitness,
                          STANDARD_SCRIPT_VERIFY_FLAGS, checker, &error)) {
            return ::testing::AssertionFailure() << "input " << i << ": " << ScriptErrorText(error);
        }
    }
    return ::testing::AssertionSuccess();
}

class SweepStepsTest : public ::testing::Test
{
protected:
    SelectedChain m_chain{ChainType::REGTEST};
    SigningContextGuard m_signing;
};

TEST_F(SweepStepsTest, EachKeyGivesItsScriptsAndTheProviderTheirData)
{
    struct Case {
        const char* name;
        bool compressed;
    };
    for (const Case& c : {Case{"compressed", true}, Case{"uncompressed", false}}) {
        SCOPED_TRACE(c.name);
        const CKey key{SweepTestKey(7, c.compressed)};
        const CPubKey pubkey{key.GetPubKey()};
        FlatSigningProvider provider;
        std::set<CScript> scripts;
        AddSweepKey(key, provider, scripts);

        const CScript p2pk{CScript{} << std::vector<unsigned char>(pubkey.begin(), pubkey.end()) << OP_CHECKSIG};
        const CScript p2pkh{CScript{} << OP_DUP << OP_HASH160 << SweepTestBytes(pubkey.GetID()) << OP_EQUALVERIFY << OP_CHECKSIG};
        std::set<CScript> expected{p2pk, p2pkh};
        std::vector<CScript> in_order{p2pk, p2pkh};
        std::optional<XOnlyPubKey> output_key;
        if (c.compressed) {
            const CScript p2wpkh{CScript{} << OP_0 << SweepTestBytes(pubkey.GetID())};
            const CScript p2sh{CScript{} << OP_HASH160 << SweepTestBytes(CScriptID{p2wpkh}) << OP_EQUAL};
            const auto tweaked{XOnlyPubKey{pubkey}.CreateTapTweak(nullptr)};
            ASSERT_TRUE(tweaked);
            output_key = tweaked->first;
            const CScript p2tr{CScript{} << OP_1 << SweepTestBytes(*output_key)};
            expected.insert({p2wpkh, p2sh, p2tr});
            in_order.insert(in_order.end(), {p2wpkh, p2sh, p2tr});

            // The wrapped witness output's redeem script, and the key path's spend data.
            CScript redeem;
            ASSERT_TRUE(provider.GetCScript(CScriptID{p2wpkh}, redeem));
            EXPECT_EQ(redeem, p2wpkh);
            TaprootSpendData spend;
            ASSERT_TRUE(provider.GetTaprootSpendData(*output_key, spend));
            EXPECT_EQ(spend.internal_key, XOnlyPubKey{pubkey});
            EXPECT_TRUE(spend.merkle_root.IsNull());
            EXPECT_TRUE(spend.scripts.empty());
        } else {
            EXPECT_TRUE(provider.scripts.empty());
            EXPECT_TRUE(provider.tr_trees.empty());
        }
        EXPECT_EQ(scripts, expected);
        EXPECT_EQ(scripts.size(), c.compressed ? 5u : 2u);
        CKey stored;
        ASSERT_TRUE(provider.GetKey(pubkey.GetID(), stored));
        EXPECT_EQ(stored, key);
        CPubKey stored_pub;
        ASSERT_TRUE(provider.GetPubKey(pubkey.GetID(), stored_pub));
        EXPECT_EQ(stored_pub, pubkey);

        // The same key again adds nothing, so its coins are found once.
        AddSweepKey(key, provider, scripts);
        EXPECT_EQ(scripts, expected);

        // The provider signs a coin on each of the key's scripts.
        SweepTransaction sweep{SpendSweepCoins(SweepTestCoins(in_order))};
        sweep.tx.vout.emplace_back(sweep.total - 5'000, p2pkh);
        SignSweep(sweep, provider);
        EXPECT_TRUE(SweepInputsVerify(sweep));
    }
}

TEST_F(SweepStepsTest, SweepSpendsEveryCoinInOutpointOrder)
{
    const CScript script{ScriptForDestination(WitnessV0KeyHash{SweepTestKey(1, true).GetPubKey()})};
    std::map<COutPoint, Coin> coins;
    // Inserted out of order: the stored txid bytes decide first, then the index.
    const std::vector<std::pair<COutPoint, CAmount>> given{
        {SweepTestOutpoint(0x90, 0x01, 0), 3'000}, {SweepTestOutpoint(0x05, 0xff, 7), 1'000},
        {SweepTestOutpoint(0x05, 0xff, 2), 2'000}, {SweepTestOutpoint(0x40, 0x00, 1), 4'000}};
    for (const auto& [outpoint, value] : given) coins.emplace(outpoint, Coin{CTxOut{value, script}, 5, false});

    const SweepTransaction sweep{SpendSweepCoins(coins)};
    EXPECT_EQ(sweep.tx.version, 2u);
    EXPECT_EQ(sweep.tx.nLockTime, 0u);
    EXPECT_TRUE(sweep.tx.vout.empty());
    EXPECT_EQ(sweep.total, 10'000);
    const std::vector<COutPoint> expected_order{given[2].first, given[1].first, given[3].first, given[0].first};
    ASSERT_EQ(sweep.tx.vin.size(), expected_order.size());
    ASSERT_EQ(sweep.spent.size(), expected_order.size());
    for (size_t i = 0; i < expected_order.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sweep.tx.vin[i].prevout, expected_order[i]);
        EXPECT_EQ(sweep.tx.vin[i].nSequence, 0xffffffffu);
        EXPECT_TRUE(sweep.tx.vin[i].scriptSig.empty());
        EXPECT_EQ(sweep.spent[i], coins.at(expected_order[i]).out);
    }
    EXPECT_EQ(SpendSweepCoins({}).total, 0);
}

TEST_F(SweepStepsTest, FeeLoopPaysTheMinimumOfTheSignedSize)
{
    // Extra fee a pass asks beyond 10 tokens per virtual byte, by pass number: a growth at the second
    // pass stands for new signatures that came out longer than the first ones.
    struct Case {
        const char* name;
        std::vector<CAmount> values;
        bool with_key;
        std::map<int, CAmount> extra_by_pass;
        int passes;
        std::optional<std::pair<int, std::string>> error;
    };
    const std::pair<int, std::string> dust{-26, "Swept value would be dust"};
    const std::vector<Case> cases{
        {"the second pass pays for the first's size", {50'000, 70'000}, true, {}, 2, std::nullopt},
        {"a size that grows takes a third pass", {50'000, 70'000, 90'000}, true, {{2, 40}, {3, 40}}, 3, std::nullopt},
        {"a dust total stops before signing", {20}, true, {}, 0, dust},
        {"dust once the fee is paid", {1'000}, true, {}, 1, dust},
        {"a coin the keys cannot sign", {50'000}, false, {}, 0, std::pair<int, std::string>{-1, "Failed to sign"}},
    };
    const CKey key{SweepTestKey(3, true)};
    const CScript coin_script{ScriptForDestination(WitnessV0KeyHash{key.GetPubKey()})};
    const CScript destination{ScriptForDestination(WitnessV0KeyHash{SweepTestKey(4, true).GetPubKey()})};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatSigningProvider provider;
        std::set<CScript> scripts;
        if (c.with_key) AddSweepKey(key, provider, scripts);
        std::map<COutPoint, Coin> coins;
        for (size_t i = 0; i < c.values.size(); ++i) {
            coins.emplace(SweepTestOutpoint(static_cast<unsigned char>(i), 0x44, 0), Coin{CTxOut{c.values[i], coin_script}, 9, false});
        }
        SweepTransaction sweep{SpendSweepCoins(coins)};
        sweep.tx.vout.emplace_back(sweep.total, destination);

        std::vector<int64_t> sizes;
        std::vector<CAmount> fees;
        const auto minimum_fee{[&](int64_t vsize) {
            sizes.push_back(vsize);
            const auto extra{c.extra_by_pass.find(static_cast<int>(sizes.size()))};
            fees.push_back(vsize * 10 + (extra == c.extra_by_pass.end() ? 0 : extra->second));
            return fees.back();
        }};
        std::optional<std::pair<int, std::string>> error;
        try {
            PaySweepFee(sweep, provider, CFeeRate{DUST_RELAY_TX_FEE}, minimum_fee);
        } catch (const UniValue& e) {
            error = std::make_pair(e["code"].getInt<int>(), e["message"].get_str());
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(static_cast<int>(sizes.size()), c.passes);
        if (c.error) continue;

        // The fee paid is the one the last but one pass asked; the last pass found it enough.
        ASSERT_EQ(sweep.tx.vout.size(), 1u);
        const CAmount paid{sweep.total - sweep.tx.vout[0].nValue};
        EXPECT_EQ(paid, fees[fees.size() - 2]);
        EXPECT_GE(paid, fees.back());
        EXPECT_EQ(sizes.back(), TxVirtualSize(CTransaction{sweep.tx}, 0, 0));
        // Signed again for the final output value.
        EXPECT_TRUE(SweepInputsVerify(sweep));
    }
}

/** A regtest node with a wallet loader whose context holds the wallets, and the blockchain commands
 *  over it, every reply checked against its description. */
class SweepCommandTest : public ::testing::Test
{
protected:
    SweepCommandTest()
    {
        loader = interfaces::MakeWalletLoader(fixture.node.Chain(), fixture.args);
        fixture.node.Context().wallet_loader = loader.get();
    }
    ~SweepCommandTest() override { fixture.node.Context().wallet_loader = nullptr; }

    std::pair<int, std::string> Error(const std::string& options_json)
    {
        UniValue params{UniValue::VARR};
        UniValue options;
        EXPECT_TRUE(options.read(options_json)) << options_json;
        params.push_back(std::move(options));
        // As the server calls it for a user whom no -rpcauth entry limits to one wallet.
        JSONRPCRequest request;
        request.strMethod = "sweepprivkeys";
        request.params = std::move(params);
        request.context = &fixture.node.Context();
        request.m_wallet_restriction = "";
        try {
            rpc.Table().execute(request);
        } catch (const UniValue& error) {
            return {error["code"].getInt<int>(), error["message"].get_str()};
        }
        return {0, "no error"};
    }

    std::shared_ptr<wallet::CWallet> CreateWallet()
    {
        std::vector<bilingual_str> warnings;
        auto created{loader->createWallet("sweeper", SecureString{}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
        EXPECT_TRUE(created) << util::ErrorString(created).original;
        return wallet::GetWallet(*loader->context(), "sweeper");
    }

    /** The address the wallet hands out next for the sweep's receiving type, reserved and given back. */
    CTxDestination NextAddress(wallet::CWallet& wallet)
    {
        LOCK(wallet.cs_wallet);
        wallet::ReserveDestination reservation{&wallet, wallet.TransactionChangeType(wallet.m_default_change_type, {})};
        auto dest{reservation.GetReservedDestination(/*internal=*/false)};
        EXPECT_TRUE(dest);
        return dest ? *dest : CTxDestination{};
    }

    WalletRequestFixture fixture{COINBASE_MATURITY + 1};
    std::unique_ptr<interfaces::WalletLoader> loader;
    RpcTableCaller rpc{RegisterBlockchainRPCs, &fixture.node.Context()};
};

TEST_F(SweepCommandTest, RefusalsLeaveNoLabelAndGiveTheAddressBack)
{
    const CKey funded{SweepTestKey(21, true)};
    const CKey empty{SweepTestKey(22, true)};
    const std::string funded_wif{EncodeSecret(funded)};
    const std::string empty_wif{EncodeSecret(empty)};

    EXPECT_EQ(Error("{\"privkeys\": [\"" + empty_wif + "\"]}"),
              std::make_pair(-18, std::string{"No wallet is loaded. Load a wallet using loadwallet or create a new one with "
                                              "createwallet. (Note: A default wallet is no longer automatically created)"}));
    const std::shared_ptr<wallet::CWallet> wallet{CreateWallet()};
    ASSERT_TRUE(wallet);

    // A pool transaction pays 20 tokens, dust for a witness key-hash output, to the funded key.
    const CKey miner{SweepTestKey(23, true)};
    const CScript miner_script{ScriptForDestination(WitnessV0KeyHash{miner.GetPubKey()})};
    ASSERT_TRUE(fixture.node.Mine(1, miner_script));
    ASSERT_TRUE(fixture.node.Mine(COINBASE_MATURITY, WalletTestForeignScript(0x12)));
    const CBlock mined{fixture.node.ReadBlock(*fixture.node.At(COINBASE_MATURITY + 2))};
    const CTxOut& coinbase_out{mined.vtx[0]->vout[0]};
    CMutableTransaction pay;
    pay.vin.emplace_back(COutPoint{mined.vtx[0]->GetHash(), 0});
    pay.vout.emplace_back(20, ScriptForDestination(WitnessV0KeyHash{funded.GetPubKey()}));
    pay.vout.emplace_back(coinbase_out.nValue - 20 - 10'000, miner_script);
    SignKeyHashWitnessInputs(pay, {coinbase_out}, miner);
    ASSERT_TRUE(fixture.node.AddToMempool(MakeTransactionRef(std::move(pay))));

    struct Case {
        const char* name;
        std::string options;
        std::pair<int, std::string> error;
    };
    const std::vector<Case> cases{
        {"an invalid key", R"({"privkeys": ["not a key"]})", {-5, "Invalid private key encoding"}},
        {"the reserved label", "{\"privkeys\": [\"" + empty_wif + "\"], \"label\": \"*\"}", {-11, "Invalid label name"}},
        {"an unknown option", "{\"privkeys\": [\"" + empty_wif + "\"], \"x\": 1}", {-8, "Unrecognised option 'x'"}},
        {"a key without coins", "{\"privkeys\": [\"" + empty_wif + "\"], \"label\": \"l\"}", {-6, "No value to sweep"}},
        {"no keys", R"({"privkeys": []})", {-6, "No value to sweep"}},
        {"a dust total", "{\"privkeys\": [\"" + funded_wif + "\", \"" + empty_wif + "\"], \"label\": \"l\"}",
         {-26, "Swept value would be dust"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CTxDestination next{NextAddress(*wallet)};
        EXPECT_EQ(Error(c.options), c.error);
        EXPECT_EQ(NextAddress(*wallet), next);
        EXPECT_TRUE(WITH_LOCK(wallet->cs_wallet, return wallet->m_address_book.empty()));
    }
}

TEST(SweepCommandHelp, HelpShowsTheOptionsObjectOnOneLine)
{
    std::ifstream file{std::string{TW_TEST_DATA_DIR} + "/rpc_help/sweepprivkeys.txt", std::ios::binary};
    ASSERT_TRUE(file);
    std::ostringstream golden;
    golden << file.rdbuf();
    EXPECT_EQ(sweepprivkeys().ToString(), golden.str());
}

TEST_F(SweepCommandTest, NodeWithoutWalletLoaderFailsItsCheck)
{
    fixture.node.Context().wallet_loader = nullptr;
    const auto [code, message]{Error("{\"privkeys\": []}")};
    EXPECT_EQ(code, -1);
    EXPECT_NE(message.find("node.wallet_loader && node.wallet_loader->context()"), std::string::npos) << message;
}

} // namespace
} // namespace wallet_sweep_tests
