// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/feebumper.h>

#include <addresstype.h>
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <interfaces/chain.h>
#include <kernel/mempool_options.h>
#include <key.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <script/script.h>
#include <script/sighash.h>
#include <script/verify.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <test/util/fake_signer.h>
#include <test/util/forced_settings.h>
#include <test/util/forwarding_chain.h>
#include <test/util/keyhash_spend.h>
#include <test/util/peerman_fixture.h>
#include <test/util/signing.h>
#include <test/util/wallet.h>
#include <test/util/wallet_managers.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>
#include <wallet/coincontrol.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/spend.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <ios>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wallet_feebumper_tests {
namespace {

using wallet::CCoinControl;
using wallet::CRecipient;
using wallet::CWallet;
using wallet::DescriptorScriptPubKeyMan;
using wallet::feebumper::BumpStatus;

using Bytes = std::vector<unsigned char>;

/** A signature over input n's unified message under sigversion, with its hash-type byte (0x21). */
Bytes UnifiedSignature(const CKey& key, const CMutableTransaction& tx, unsigned int n, const std::vector<CTxOut>& spent,
                       SigVersion sigversion)
{
    PrecomputedTransactionData data;
    // Init takes the outputs over, so it gets a copy. force is needed because the transaction has
    // no signatures yet from which the required hashes could be told.
    data.Init(tx, std::vector<CTxOut>(spent), /*force=*/true);
    uint256 hash;
    EXPECT_TRUE(SignatureHashUnified(hash, CScript{}, tx, n, 0x21, sigversion, data, nullptr, MissingDataBehavior::REJECT));
    Bytes sig;
    EXPECT_TRUE(key.Sign(hash, sig));
    // The checker reads the hash type from the last byte of a signature, so it must be the same
    // value that went into the hash above. The sizes in the tests include this byte: a 70-byte
    // signature counts as 71.
    sig.push_back(0x21);
    return sig;
}

/** The weight estimate of input n of tx spending spent[n]. */
int64_t Estimate(const CMutableTransaction& mtx, unsigned int n, const std::vector<CTxOut>& spent)
{
    const CTransaction tx{mtx};
    PrecomputedTransactionData data;
    // All spent outputs go in, although one input is weighed: the message signed for input n can
    // depend on the others, and without them its signature would not verify and would earn no
    // allowance.
    data.Init(tx, std::vector<CTxOut>(spent), /*force=*/true);
    return wallet::feebumper::EstimateExternalInputWeight(tx, n, spent[n], data);
}

/** The input's weight as it stands: four times its size without witness plus its witness. */
int64_t CurrentWeight(const CTxIn& input)
{
    std::vector<uint64_t> items;
    // Only the sizes of the witness items matter for the weight. An input with an empty witness
    // still pays one byte for the item count, as the 165 in the base weight test shows.
    for (const auto& item : input.scriptWitness.stack) items.push_back(item.size());
    return wallet::feebumper::ExternalInputBaseWeight(input.scriptSig.size(), items);
}

/** A chain over a real node whose mempool floor and incremental relay rate a test may set. */
class BumpChain : public ForwardingChain
{
public:
    using ForwardingChain::ForwardingChain;
    // An unset value passes the question on to the real node; a set one replaces its answer from
    // then on. Tests can change it between two calls on the same wallet.
    std::optional<CFeeRate> mempool_min;
    std::optional<CFeeRate> incremental;
    //! When set, the combined bump fee of any outpoints (none: the pool cannot tell).
    std::optional<std::optional<CAmount>> combined_bump_fee;

    std::optional<CAmount> calculateCombinedBumpFee(const std::vector<COutPoint>& outpoints, const CFeeRate& target_feerate) override
    {
        // Two levels of optional are at work. Outer unset: the real pool answers. Outer set with
        // an empty inner value: the caller is told that no fee can be computed. Outer set with 1
        // inside: the ancestors cost one token.
        return combined_bump_fee ? *combined_bump_fee : ForwardingChain::calculateCombinedBumpFee(outpoints, target_feerate);
    }
    CFeeRate mempoolMinFee() override { return mempool_min ? *mempool_min : ForwardingChain::mempoolMinFee(); }
    CFeeRate relayIncrementalFee() override { return incremental ? *incremental : ForwardingChain::relayIncrementalFee(); }
};

// Setting the mock time to 0 brings the real clock back. The fixture holds this as its first
// member, so it is destroyed last, and it runs even when SetUp stops at a failed assertion; later
// tests in the process do not inherit the time.
struct BumpMockTimeReset {
    ~BumpMockTimeReset() { SetMockTime(0); }
};

/**
 * A descriptor wallet on SQLite with bech32 and ML-DSA-87 receive and change managers on an
 * in-process regtest node with a real mempool. The chain pays the wallet three mature bech32 and two
 * ML-DSA-87 coinbases, and a foreign key two mature key-hash coinbases.
 */
class FeeBumpTest : public ::testing::Test
{
protected:
    BumpMockTimeReset mock_time_reset;
    SigningContextGuard signing;
    WalletTestNode node;
    //! A peer manager that is never started: the node hands broadcast transactions to it.
    PeermanFixture peers{node.Context().connman, node.Context().peerman, {}};
    BumpChain chain{node.Chain()};
    WalletTestDir dir;
    // The wallet keeps a pointer to chain, which in turn wraps the node, and the managers refer to
    // the wallet. The members must stay in this order, so that each is destroyed before what it
    // refers to.
    std::shared_ptr<CWallet> wallet{dir.MakeWallet("w", &chain)};
    WalletTestManagers managers{*wallet};
    // The four managers share one root key and differ in output type and in branch, receive or
    // change. Both types need a change manager, as a wallet transaction may pay its change to
    // either.
    DescriptorScriptPubKeyMan& bech32{managers.Add(OutputType::BECH32, WalletTestRootKey(7))};
    DescriptorScriptPubKeyMan& mldsa87{managers.Add(OutputType::MLDSA87, WalletTestRootKey(7))};
    DescriptorScriptPubKeyMan& change_bech32{managers.Add(OutputType::BECH32, WalletTestRootKey(7), /*internal=*/true)};
    DescriptorScriptPubKeyMan& change87{managers.Add(OutputType::MLDSA87, WalletTestRootKey(7), /*internal=*/true)};
    // A key that the wallet does not hold. Its coins stand for another party's inputs, and outputs
    // paid to its script can be spent by a test without the wallet.
    const CKey foreign_key{signing_testing::KeyFromNumber(42)};
    const CScript foreign_script{signing_testing::P2WPKH(foreign_key.GetPubKey())};
    // Filled by SetUp in mining order: indexes 0 to 2 for bech32 and 0 to 1 for ML-DSA-87. Tests
    // pick coins by index and have to use a different one for each transaction that enters the
    // pool.
    std::map<OutputType, std::vector<COutPoint>> coins;
    std::vector<COutPoint> foreign_coins;
    // The wallet has no record of these outputs, so their amounts and scripts are kept here for
    // signing and for fee sums.
    std::map<COutPoint, CTxOut> foreign_outs;

    void SetUp() override
    {
        peers.CreatePeerman(*node.Context().chainman, *node.Context().mempool, Params());
        const std::vector<std::pair<OutputType, std::pair<DescriptorScriptPubKeyMan*, int>>> kinds{
            {OutputType::BECH32, {&bech32, 3}}, {OutputType::MLDSA87, {&mldsa87, 2}}};
        for (const auto& [type, spkm_count] : kinds) {
            for (int i = 0; i < spkm_count.second; ++i) {
                const CBlockIndex* block{node.MineBlock(WalletTestManagers::AnyScript(*spkm_count.first), {})};
                ASSERT_NE(block, nullptr);
                // The coin is the block's coinbase, the first transaction, and the script is paid
                // by its output 0.
                coins[type].emplace_back(node.ReadBlock(*block).vtx[0]->GetHash(), 0);
            }
        }
        for (int i = 0; i < 2; ++i) {
            const CBlockIndex* block{node.MineBlock(foreign_script, {})};
            ASSERT_NE(block, nullptr);
            const CTransactionRef coinbase{node.ReadBlock(*block).vtx[0]};
            foreign_coins.emplace_back(coinbase->GetHash(), 0);
            foreign_outs.emplace(foreign_coins.back(), coinbase->vout[0]);
        }
        // Coinbases may not be spent until they are mature. The blocks added here pay an unrelated
        // script and bury even the last coinbase mined above deep enough, without giving the
        // wallet more coins.
        ASSERT_NE(node.MineBranch(*node.Tip(), COINBASE_MATURITY + 1, WalletTestForeignScript(9), /*salt=*/0), nullptr);
        // The clock is put one minute after the tip, so the tip looks recent and the node can
        // leave initial block download, which the next line demands. Done in the other order the
        // check would see the real clock against old block times.
        SetMockTime(node.Tip()->GetBlockTime() + 60);
        ASSERT_FALSE(WITH_LOCK(::cs_main, return node.Context().chainman->UpdateIBDStatus()));
        ASSERT_TRUE(AttachTestWallet(wallet, chain));
        // With this on, CommitTransaction also sends a transaction to the pool. Tests switch it
        // off for a moment to get a transaction that is stored in the wallet but is not in the
        // pool, and must switch it on again.
        WITH_LOCK(wallet->cs_wallet, wallet->m_broadcast_transactions = true);
        node.SyncNotifications();
    }
    void TearDown() override
    {
        // Detaching comes first and the queue is drained afterwards, so no notification is still
        // on its way to the wallet when the members are destroyed.
        wallet->DetachChainNotifications();
        node.SyncNotifications();
    }

    // findCoins fills in the values of the map it is given, so the map starts with the wanted
    // outpoint and an empty coin. This asks the node, and so works for coins of wallets other than
    // the fixture's.
    CTxOut CoinOut(const COutPoint& outpoint)
    {
        std::map<COutPoint, Coin> found{{outpoint, Coin{}}};
        node.Chain().findCoins(found);
        return found.at(outpoint).out;
    }

    /** Sends amount to script from exactly the given wallet coins at rate, with change; the committed transaction. */
    CTransactionRef Send(const std::vector<COutPoint>& from, const CScript& script, CAmount amount, CAmount rate = 2'000,
                         std::optional<bool> replaceable = std::nullopt)
    {
        CTxDestination dest;
        EXPECT_TRUE(ExtractDestination(script, dest));
        CCoinControl control;
        for (const COutPoint& outpoint : from) control.Select(outpoint);
        // Without this the wallet could add coins of its own choice, and tests that name a coin by
        // index would collide with each other's inputs.
        control.m_add_inputs = false;
        control.m_fee_rate = CFeeRate{rate};
        control.m_override_fee_rate = true;
        control.m_replaceable = replaceable;
        const auto created{wallet::CreateTransaction(*wallet, {CRecipient{dest, amount, false}}, std::nullopt, control, /*sign=*/true)};
        EXPECT_TRUE(created) << (created ? "" : util::ErrorString(created).original);
        if (!created) return nullptr;
        // The comment and the order form entry are there to be found again: the replacement test
        // expects "rent" and "thanks" on the bumped transaction, copied from this one.
        wallet->CommitTransaction(created->tx, {{"comment", "rent"}}, {{"Message", "thanks"}});
        // The wallet and pool hear of each other through a queue. Draining it here lets callers
        // look at either side at once, without a race.
        node.SyncNotifications();
        return created->tx;
    }

    /** Sends the whole of one wallet coin to a new change address of the wallet at rate, the fee taken
     *  from it: a committed transaction whose only output is change. */
    CTransactionRef SendAllToChange(const COutPoint& from, CAmount rate)
    {
        const CTxDestination change_dest{*wallet->GetNewChangeDestination(OutputType::BECH32)};
        CCoinControl control;
        control.Select(from);
        control.m_add_inputs = false;
        control.m_fee_rate = CFeeRate{rate};
        control.m_override_fee_rate = true;
        // The amount is the whole coin and the last field takes the fee out of it. A coin of 50
        // COIN with a fee of 300 tokens gives a single output of 50 COIN less 300, with nothing
        // left for a second one.
        const auto created{wallet::CreateTransaction(*wallet, {CRecipient{change_dest, CoinOut(from).nValue, true}}, std::nullopt, control)};
        EXPECT_TRUE(created) << (created ? "" : util::ErrorString(created).original);
        if (!created) return nullptr;
        EXPECT_EQ(created->tx->vout.size(), 1U);
        wallet->CommitTransaction(created->tx, {}, {});
        node.SyncNotifications();
        return created->tx;
    }

    /** The wallet transaction's fee: spent value less paid value. */
    CAmount FeeOf(const CTransaction& tx)
    {
        CAmount in{0};
        for (const CTxIn& input : tx.vin) in += CoinOutOrWallet(input.prevout).nValue;
        CAmount out{0};
        for (const CTxOut& o : tx.vout) out += o.nValue;
        return in - out;
    }

    // Looks in the wallet's own transactions first and in the foreign outputs next. Unlike a
    // question to the node this works for coins that are already spent, which FeeOf needs, since
    // it prices transactions whose inputs the pool already uses. An outpoint known to neither
    // throws.
    CTxOut CoinOutOrWallet(const COutPoint& outpoint)
    {
        LOCK(wallet->cs_wallet);
        if (const auto* wtx{wallet->GetWalletTx(outpoint.hash)}) return wtx->m_tx->vout.at(outpoint.n);
        return foreign_outs.at(outpoint);
    }

    // The fees start at -1, a value that no real fee has, so a result that was never written
    // cannot be mistaken for a fee of zero.
    struct Bump {
        BumpStatus status;
        std::vector<bilingual_str> errors;
        CAmount old_fee{-1};
        CAmount new_fee{-1};
        CMutableTransaction mtx;
    };

    // Builds a replacement and does nothing else: it is neither signed nor committed. Several
    // tests depend on that and bump the same transaction again and again with different options.
    Bump Create(const uint256& txid, const CCoinControl& control = {}, bool require_mine = true, const std::vector<CTxOut>& outputs = {},
                std::optional<uint32_t> change_index = std::nullopt)
    {
        Bump bump;
        bump.status = wallet::feebumper::CreateBumpTransaction(*wallet, txid, control, bump.errors, bump.old_fee, bump.new_fee, bump.mtx,
                                                               require_mine, outputs, change_index);
        return bump;
    }

    static std::string Text(const std::vector<bilingual_str>& errors) { return errors.empty() ? std::string{} : errors.front().original; }

    // Unlike Send, this leaves m_override_fee_rate off, so the rate goes through the checks
    // against the mempool minimum, the old fee and the wallet's limits.
    static CCoinControl AtRate(CAmount rate)
    {
        CCoinControl control;
        control.m_fee_rate = CFeeRate{rate};
        return control;
    }

    /** A transaction spending a wallet coin and a foreign coin, signed by both, sent to the pool and so learnt by the wallet. */
    CTransactionRef SendWithForeignInput(const COutPoint& mine)
    {
        const COutPoint theirs{foreign_coins[0]};
        CCoinControl control;
        control.Select(mine);
        // The wallet does not know the foreign output, so its amount and script are supplied along
        // with the selection.
        control.Select(theirs).SetTxOut(foreign_outs.at(theirs));
        // The public key lets the wallet work out how large the foreign input will be once signed.
        // It cannot sign it, which is why the transaction is created with signing off and
        // completed by SignForeignAndWallet.
        control.m_solving_data.pubkeys[foreign_key.GetPubKey().GetID()] = foreign_key.GetPubKey();
        control.m_add_inputs = false;
        control.m_fee_rate = CFeeRate{2'000};
        control.m_override_fee_rate = true;
        CTxDestination dest;
        EXPECT_TRUE(ExtractDestination(WalletTestForeignScript(3), dest));
        const auto created{wallet::CreateTransaction(*wallet, {CRecipient{dest, 60 * COIN, false}}, std::nullopt, control, /*sign=*/false)};
        EXPECT_TRUE(created) << (created ? "" : util::ErrorString(created).original);
        if (!created) return nullptr;
        CMutableTransaction mtx{*created->tx};
        SignForeignAndWallet(mtx);
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        // The transaction goes straight to the pool and is not committed by the wallet. The wallet
        // must pick it up from the pool's notification because it spends one of its coins, and the
        // lookup after the sync proves that it did.
        EXPECT_EQ(node.SubmitToPool(tx), "");
        node.SyncNotifications();
        EXPECT_NE(WITH_LOCK(wallet->cs_wallet, return wallet->GetWalletTx(tx->GetHash())), nullptr);
        return tx;
    }

    /** Signs the wallet's inputs of mtx with the wallet and the foreign key's inputs with that key. */
    void SignForeignAndWallet(CMutableTransaction& mtx)
    {
        std::vector<CTxOut> spent;
        for (const CTxIn& input : mtx.vin) spent.push_back(CoinOutOrWallet(input.prevout));
        std::map<COutPoint, Coin> wallet_coins;
        for (unsigned int i = 0; i < mtx.vin.size(); ++i) wallet_coins.emplace(mtx.vin[i].prevout, Coin{spent[i], 1, false});
        std::map<int, bilingual_str> input_errors;
        // The result is not looked at: with a foreign input present the wallet cannot finish the
        // job and reports an error for that input. Whether all went well is decided by the check
        // of each input at the end.
        WITH_LOCK(wallet->cs_wallet, wallet->SignTransaction(mtx, wallet_coins, /*sighash=*/0, input_errors));
        // The order of the two signers does not matter here, since a witness signature does not
        // cover the witnesses of other inputs.
        for (unsigned int i = 0; i < mtx.vin.size(); ++i) {
            if (spent[i].scriptPubKey == foreign_script) SignKeyHashWitnessInput(mtx, spent, foreign_key, i);
        }
        for (unsigned int i = 0; i < mtx.vin.size(); ++i) {
            EXPECT_TRUE(signing_testing::InputVerifies(mtx, spent, i)) << i;
        }
    }
};

} // namespace
} // namespace wallet_feebumper_tests

using wallet_feebumper_tests::FeeBumpTest;
using namespace wallet_feebumper_tests;

// A signature byte in a scriptSig weighs 4 and one in a witness weighs 1. The tally counts
// signatures at that scale and sums their weights, and the allowance is what they lack to the
// largest size, 72 bytes each.
TEST(FeeBumpWeight, SignatureTally)
{
    using wallet::feebumper::SignatureWeights;
    struct Case {
        std::string name;
        std::vector<std::pair<size_t, SigVersion>> sigs;
        int32_t count;
        int64_t weight;
        int64_t allowance;
    };
    // For the last row: sizes 70 and 9 at scale 4 weigh 280 + 36 = 316, two signatures count as 8,
    // and 8 * 72 - 316 leaves 260. At the full 72 bytes nothing is left, whatever the scale.
    const std::vector<Case> cases{
        {"none", {}, 0, 0, 0},
        {"one legacy signature of 71 bytes", {{71, SigVersion::BASE}}, 4, 284, 4},
        {"one witness signature of 71 bytes", {{71, SigVersion::WITNESS_V0}}, 1, 71, 1},
        {"a legacy and a witness signature at the largest size", {{72, SigVersion::BASE}, {72, SigVersion::WITNESS_V0}}, 5, 360, 0},
        {"two short legacy signatures", {{70, SigVersion::BASE}, {9, SigVersion::BASE}}, 8, 316, 260},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignatureWeights weights;
        for (const auto& [size, version] : c.sigs) weights.AddSigWeight(size, version);
        EXPECT_EQ(weights.m_sigs_count, c.count);
        EXPECT_EQ(weights.m_sigs_weight, c.weight);
        EXPECT_EQ(weights.GetAllowance(), c.allowance);
    }
}

// AddSigWeight has to abort for these two versions instead of tallying something. The empty
// pattern accepts any output of the dying process, so the check is on the death itself and not on
// its message.
TEST(FeeBumpWeightDeathTest, TaprootVersionsNeverCarryEcdsa)
{
    // In this style the child process starts the test program afresh instead of going on from a
    // fork, which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const SigVersion version : {SigVersion::TAPROOT, SigVersion::TAPSCRIPT}) {
        wallet::feebumper::SignatureWeights weights;
        EXPECT_DEATH(weights.AddSigWeight(64, version), "");
    }
}

TEST(FeeBumpWeight, BaseWeightOverflowThrowsTheStreamFailure)
{
    using wallet::feebumper::ExternalInputBaseWeight;
    // Outpoint, one length byte, sequence: 41 bytes at scale 4, plus an empty witness's count byte.
    EXPECT_EQ(ExternalInputBaseWeight(0, {}), 165);
    const std::vector<uint64_t> items{71, 33};
    // Each witness item is preceded by its length. The empty scriptSig part gives 41 * 4 = 164,
    // the item count 1, then 71 + 1 and 33 + 1, in all 271.
    EXPECT_EQ(ExternalInputBaseWeight(0, items), 164 + 1 + 72 + 34);
    const std::vector<uint64_t> long_item{300};
    // From 253 bytes on a length takes 3 bytes instead of 1. The scriptSig side is 4 * 343 = 1,372
    // and the witness side 1 + 3 + 300 = 304, together 1,676.
    EXPECT_EQ(ExternalInputBaseWeight(300, long_item), 4 * (36 + 3 + 300 + 4) + 1 + 3 + 300);

    // The value is 2^62. Times four it is 2^64, and two of them make 2^63, one more than a signed
    // 64-bit number can hold. The third list uses a single size that does not fit by itself. Each
    // must be reported and not wrap around to a small weight.
    const uint64_t huge{uint64_t{1} << 62};
    const std::vector<uint64_t> huge_items{huge, huge};
    const std::vector<uint64_t> too_big_item{std::numeric_limits<uint64_t>::max()};
    struct Case {
        std::string name;
        uint64_t script_sig;
        std::vector<uint64_t> items;
    };
    const std::vector<Case> cases{
        {"scriptSig times four", huge, {}},
        {"witness items summed", 0, huge_items},
        {"one item beyond the signed range", 0, too_big_item},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ExternalInputBaseWeight(c.script_sig, c.items);
            ADD_FAILURE() << "no failure";
        } catch (const std::ios_base::failure& e) {
            EXPECT_EQ(std::string{e.what()}, "math exceeds bounds, block cannot be validated, it may be time to fork");
        }
    }
}

// For each script the estimate must be the weight of the input as it stands plus an allowance for
// re-signing. The allowance comes from running the script and tallying the signatures that verify,
// so signatures that fail add nothing.
TEST(FeeBumpWeight, ExternalInputEstimates)
{
    using namespace signing_testing;
    SigningContextGuard signing;
    const CKey k1{KeyFromNumber(1)};
    const CKey k2{KeyFromNumber(2)};
    const CKey k3{KeyFromNumber(3)};
    const CScript multisig{CScript() << OP_2 << ToBytes(k1.GetPubKey()) << ToBytes(k2.GetPubKey()) << ToBytes(k3.GetPubKey()) << OP_3
                                     << OP_CHECKMULTISIG};
    // Two separate checks in a row. This makes it possible for a script to fail after one
    // signature has already been found good.
    const CScript two_checks{CScript() << ToBytes(k1.GetPubKey()) << OP_CHECKSIGVERIFY << ToBytes(k2.GetPubKey()) << OP_CHECKSIG};

    struct Case {
        std::string name;
        CScript script;
        // Fills input 0 of the transaction; returns the expected allowance.
        std::function<int64_t(CMutableTransaction&, const std::vector<CTxOut>&)> sign;
    };
    const std::vector<Case> cases{
        {"legacy key hash, 71-byte signature", P2PKH(k1.GetPubKey()),
         [&](CMutableTransaction& tx, const std::vector<CTxOut>& spent) {
             const Bytes sig{UnifiedSignature(k1, tx, 0, spent, SigVersion::BASE)};
             // The allowance returned below is worked out for exactly this size: 72 * 4 - 71 * 4 =
             // 4. The key is fixed, and the line makes a change in signature size visible here
             // first.
             EXPECT_EQ(sig.size(), 71U);
             tx.vin[0].scriptSig = CScript() << sig << ToBytes(k1.GetPubKey());
             return int64_t{72 * 4 - 4 * 71};
         }},
        {"2-of-3 multisig, both signatures tallied", multisig,
         [&](CMutableTransaction& tx, const std::vector<CTxOut>& spent) {
             const Bytes s1{UnifiedSignature(k1, tx, 0, spent, SigVersion::BASE)};
             const Bytes s3{UnifiedSignature(k3, tx, 0, spent, SigVersion::BASE)};
             // OP_0 is the extra stack item that OP_CHECKMULTISIG removes, and the signatures must
             // follow the order of the keys. The second key matches neither of them, and that
             // failed comparison must not be tallied: two signatures count, 2 * 4 * 72 = 576 less
             // their weight.
             tx.vin[0].scriptSig = CScript() << OP_0 << s1 << s3;
             return int64_t{72 * 8} - 4 * static_cast<int64_t>(s1.size() + s3.size());
         }},
        {"witness key hash, re-signing paid for", P2WPKH(k2.GetPubKey()),
         [&](CMutableTransaction& tx, const std::vector<CTxOut>& spent) {
             SignKeyHashWitnessInput(tx, spent, k2, 0);
             return int64_t{72} - static_cast<int64_t>(tx.vin[0].scriptWitness.stack[0].size());
         }},
        {"fails at the second check: the first signature still counts", two_checks,
         [&](CMutableTransaction& tx, const std::vector<CTxOut>& spent) {
             const Bytes good{UnifiedSignature(k1, tx, 0, spent, SigVersion::BASE)};
             const Bytes wrong_key{UnifiedSignature(k3, tx, 0, spent, SigVersion::BASE)};
             // The last item pushed is on top of the stack, so the good signature meets the first
             // key and passes. The other one then fails against the second key and the script as a
             // whole fails, yet the allowance for the first stays.
             tx.vin[0].scriptSig = CScript() << wrong_key << good;
             return int64_t{72 * 4} - 4 * static_cast<int64_t>(good.size());
         }},
        {"nothing verifies: no allowance", P2PKH(k1.GetPubKey()),
         [&](CMutableTransaction& tx, const std::vector<CTxOut>& spent) {
             // The public key matches the hash in the script, so execution gets as far as the
             // signature check. It fails there because another key signed.
             tx.vin[0].scriptSig = CScript() << UnifiedSignature(k2, tx, 0, spent, SigVersion::BASE) << ToBytes(k1.GetPubKey());
             return int64_t{0};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMutableTransaction tx;
        // The second input is never signed. It is there so that the precomputed data has to cover
        // a transaction with more than the weighed input.
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{7}), 1});
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{8}), 0});
        tx.vout.emplace_back(90'000, CScript() << OP_1);
        const std::vector<CTxOut> spent{CTxOut{100'000, c.script}, CTxOut{5'000, P2WPKH(k3.GetPubKey())}};
        const int64_t allowance{c.sign(tx, spent)};
        // The signatures must be in place before both sides are computed, since the current weight
        // includes them. That is why the allowance is taken from the signing function first.
        EXPECT_EQ(Estimate(tx, 0, spent), CurrentWeight(tx.vin[0]) + allowance);
    }
    // The witness key-hash allowance is the one re-signing needs: positive for a signature under 72 bytes.
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{9}), 0});
    tx.vout.emplace_back(90'000, CScript() << OP_1);
    const std::vector<CTxOut> spent{CTxOut{100'000, P2WPKH(k2.GetPubKey())}};
    SignKeyHashWitnessInput(tx, spent, k2, 0);
    // Without this the comparison below could fail for a good reason: a signature of 72 bytes has
    // no allowance left, and the two weights would be equal.
    ASSERT_LT(tx.vin[0].scriptWitness.stack[0].size(), 72U);
    EXPECT_GT(Estimate(tx, 0, spent), CurrentWeight(tx.vin[0]));
}

// All rows run on one wallet and one chain, in this order. Each uses a coin of its own, so that an
// earlier row's transaction does not turn up as a conflict or descendant in a later one.
TEST_F(FeeBumpTest, PreconditionsInOrder)
{
    struct Case {
        std::string name;
        // Makes the situation; returns the transaction to bump.
        std::function<CTransactionRef()> make;
        BumpStatus status;
        std::string message;
    };
    const std::vector<Case> cases{
        {"a wallet child outside the mempool",
         [&] {
             const CTransactionRef parent{Send({coins[OutputType::BECH32][0]}, WalletTestForeignScript(1), 10 * COIN)};
             // The child spends the parent's change and stays out of the pool.
             std::optional<uint32_t> change;
             // The position of the change in a created transaction is not fixed, so it is found as
             // the output that does not pay the recipient.
             for (uint32_t i = 0; i < parent->vout.size(); ++i) {
                 if (parent->vout[i].scriptPubKey != WalletTestForeignScript(1)) change = i;
             }
             EXPECT_TRUE(change.has_value());
             // Broadcasting is off just for the child: it is stored in the wallet but does not
             // reach the pool. Otherwise the pool would know a descendant too, and the row could
             // not show that the wallet's own records are consulted.
             WITH_LOCK(wallet->cs_wallet, wallet->m_broadcast_transactions = false);
             Send({COutPoint{parent->GetHash(), *change}}, WalletTestForeignScript(2), 1 * COIN);
             WITH_LOCK(wallet->cs_wallet, wallet->m_broadcast_transactions = true);
             EXPECT_FALSE(node.Chain().hasDescendantsInMempool(parent->GetHash()));
             return parent;
         },
         BumpStatus::PARAMETER_ERROR, "Transaction has descendants in the wallet"},
        {"a foreign child in the mempool",
         [&] {
             const CTransactionRef parent{Send({coins[OutputType::BECH32][1]}, foreign_script, 10 * COIN)};
             uint32_t paid{0};
             while (parent->vout[paid].scriptPubKey != foreign_script) ++paid;
             CMutableTransaction child;
             child.vin.emplace_back(COutPoint{parent->GetHash(), paid});
             child.vout.emplace_back(10 * COIN - 10'000, WalletTestForeignScript(4));
             // The parent paid the foreign script, so the foreign key can spend it without the
             // wallet holding the child as its own payment. The outputs passed in must be in the
             // order of the child's inputs, here a single one.
             SignKeyHashWitnessInput(child, {parent->vout[paid]}, foreign_key, 0);
             EXPECT_EQ(node.SubmitToPool(MakeTransactionRef(std::move(child))), "");
             node.SyncNotifications();
             return parent;
         },
         BumpStatus::PARAMETER_ERROR, "Transaction has descendants in the mempool"},
        {"mined",
         [&] {
             const CTransactionRef tx{Send({coins[OutputType::BECH32][2]}, WalletTestForeignScript(1), 10 * COIN)};
             EXPECT_NE(node.MineBlock(WalletTestForeignScript(9), {tx}), nullptr);
             node.SyncNotifications();
             return tx;
         },
         BumpStatus::WALLET_ERROR, "Transaction has been mined, or is conflicted with a mined transaction"},
        {"a foreign input", [&] { return SendWithForeignInput(coins[OutputType::MLDSA87][0]); }, BumpStatus::WALLET_ERROR,
         "Transaction contains inputs that don't belong to this wallet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CTransactionRef tx{c.make()};
        ASSERT_NE(tx, nullptr);
        std::vector<bilingual_str> errors;
        // The wallet lock has to be held both for the lookup and for the check, since the
        // transaction is passed by reference into the wallet's own records.
        EXPECT_EQ(WITH_LOCK(wallet->cs_wallet, return wallet::feebumper::CheckBumpPreconditions(
                                                   *wallet, *wallet->GetWalletTx(tx->GetHash()), /*require_mine=*/true, errors)),
                  c.status);
        ASSERT_EQ(errors.size(), 1U);
        EXPECT_EQ(errors[0].original, c.message);
        EXPECT_EQ(errors[0].translated, c.message);
        EXPECT_FALSE(wallet::feebumper::CanBump(*wallet, tx->GetHash().ToUint256()));

        // Creation looks the spent coins up first: a mined transaction's coins are gone.
        const Bump bump{Create(tx->GetHash().ToUint256())};
        // Mined and foreign-input rows share WALLET_ERROR, so the message tells them apart. For
        // the mined one CreateBumpTransaction stops earlier than the precondition check does, with
        // OTHER_ERROR and the outpoint of the first input.
        const bool mined{c.status == BumpStatus::WALLET_ERROR && c.message.starts_with("Transaction has been mined")};
        EXPECT_EQ(bump.status, mined ? BumpStatus::OTHER_ERROR : c.status);
        EXPECT_EQ(Text(bump.errors), mined ? strprintf("%s:%u is already spent", tx->vin[0].prevout.hash.GetHex(), tx->vin[0].prevout.n)
                                           : c.message);
    }
}

TEST_F(FeeBumpTest, RequestErrorsBeforeBuilding)
{
    const CTransactionRef tx{Send({coins[OutputType::BECH32][0]}, WalletTestForeignScript(1), 10 * COIN)};
    ASSERT_NE(tx, nullptr);
    const uint256 txid{tx->GetHash().ToUint256()};
    const std::vector<CTxOut> outputs{CTxOut{COIN, WalletTestForeignScript(5)}};
    struct Case {
        std::string name;
        uint256 txid;
        std::vector<CTxOut> outputs;
        std::optional<uint32_t> change_index;
        BumpStatus status;
        std::string message;
    };
    // The first row also names an unknown transaction, so it shows that the clash of options is
    // reported before the lookup. In the last row the index equals the number of outputs, the
    // smallest one that is out of range.
    const std::vector<Case> cases{
        {"outputs with a change index", uint256{1}, outputs, 0, BumpStatus::PARAMETER_ERROR,
         "The options 'outputs' and 'original_change_index' are incompatible. You can only either specify a new set of outputs, or designate a change output to be recycled."},
        {"unknown transaction", uint256{1}, {}, std::nullopt, BumpStatus::UNKNOWN_TRANSACTION, "Invalid or non-wallet transaction id"},
        {"change index equal to the output count", txid, {}, static_cast<uint32_t>(tx->vout.size()), BumpStatus::PARAMETER_ERROR,
         "Change position is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bump bump;
        // A message is planted beforehand to see who clears the list. CreateBumpTransaction is
        // called directly here, because the Create helper starts with an empty list.
        bump.errors = {Untranslated("left over")};
        bump.status = wallet::feebumper::CreateBumpTransaction(*wallet, c.txid, CCoinControl{}, bump.errors, bump.old_fee, bump.new_fee,
                                                               bump.mtx, true, c.outputs, c.change_index);
        EXPECT_EQ(bump.status, c.status);
        // The incompatible options are refused before the list is cleared.
        ASSERT_EQ(bump.errors.size(), c.change_index && !c.outputs.empty() ? 2U : 1U);
        EXPECT_EQ(bump.errors.back().original, c.message);
        EXPECT_TRUE(bump.mtx.vin.empty());
    }

    // A transaction whose input another (mined) transaction spent: "already spent", before the preconditions.
    WITH_LOCK(wallet->cs_wallet, wallet->m_broadcast_transactions = false);
    // Stored with broadcasting off, so neither pool nor chain knows it and its coin is still free.
    // The double spend below can therefore be mined in its place.
    const CTransactionRef stored{Send({coins[OutputType::BECH32][1]}, WalletTestForeignScript(1), 10 * COIN)};
    WITH_LOCK(wallet->cs_wallet, wallet->m_broadcast_transactions = true);
    ASSERT_NE(stored, nullptr);
    CMutableTransaction double_spend;
    double_spend.vin.emplace_back(coins[OutputType::BECH32][1]);
    // The coin is worth 50 COIN, so 1 COIN goes to the fee. The script differs from the stored
    // payment's, which makes this a different transaction that spends the same outpoint.
    double_spend.vout.emplace_back(49 * COIN, WalletTestForeignScript(6));
    ASSERT_TRUE(WITH_LOCK(wallet->cs_wallet, return wallet->SignTransaction(double_spend)));
    ASSERT_NE(node.MineBlock(WalletTestForeignScript(9), {MakeTransactionRef(std::move(double_spend))}), nullptr);
    node.SyncNotifications();
    const Bump spent{Create(stored->GetHash().ToUint256())};
    EXPECT_EQ(spent.status, BumpStatus::OTHER_ERROR);
    EXPECT_EQ(Text(spent.errors), strprintf("%s:%u is already spent", coins[OutputType::BECH32][1].hash.GetHex(), 0U));
}

// Follows a bump through its whole life: create, sign, commit, replace in the pool, confirm. The
// two rows use coins of different types, so the second starts with a clean coin after the first
// one's replacement has been mined.
TEST_F(FeeBumpTest, BumpReplacesInThePoolAndConfirms)
{
    struct Case {
        std::string name;
        OutputType inputs;
    };
    const std::vector<Case> cases{{"bech32 inputs", OutputType::BECH32}, {"ML-DSA-87 inputs", OutputType::MLDSA87}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CTransactionRef tx{Send({coins[c.inputs][0]}, WalletTestForeignScript(1), 10 * COIN)};
        ASSERT_NE(tx, nullptr);
        const uint256 txid{tx->GetHash().ToUint256()};
        EXPECT_TRUE(wallet::feebumper::CanBump(*wallet, txid));

        Bump bump{Create(txid)};
        ASSERT_EQ(bump.status, BumpStatus::OK) << Text(bump.errors);
        EXPECT_TRUE(bump.errors.empty());
        EXPECT_EQ(bump.old_fee, FeeOf(*tx));
        // Every old input is spent again; the payment stands; the fee rises.
        for (const CTxIn& input : tx->vin) {
            EXPECT_TRUE(std::any_of(bump.mtx.vin.begin(), bump.mtx.vin.end(), [&](const CTxIn& in) { return in.prevout == input.prevout; }));
        }
        EXPECT_TRUE(std::any_of(bump.mtx.vout.begin(), bump.mtx.vout.end(),
                                [&](const CTxOut& out) { return out.scriptPubKey == WalletTestForeignScript(1) && out.nValue == 10 * COIN; }));
        EXPECT_GT(bump.new_fee, bump.old_fee);
        // Nothing changes before the commit.
        EXPECT_TRUE(node.Chain().isInMempool(tx->GetHash()));
        EXPECT_TRUE(wallet::feebumper::CanBump(*wallet, txid));

        ASSERT_TRUE(wallet::feebumper::SignBumpTransaction(*wallet, bump.mtx));
        // The successful commit below moves bump.mtx away, and a moved-from transaction cannot be
        // offered a second time. This copy is kept for the attempt to commit after the bump is
        // done.
        CMutableTransaction second_copy{bump.mtx};

        // A commit with messages already in the list does nothing.
        std::vector<bilingual_str> errors{Untranslated("earlier")};
        uint256 bumped_txid;
        // Refused commits get a copy, so the signed transaction survives for the real one. The
        // output id must stay null when nothing was committed.
        EXPECT_EQ(wallet::feebumper::CommitBumpTransaction(*wallet, txid, CMutableTransaction{bump.mtx}, errors, bumped_txid),
                  BumpStatus::OTHER_ERROR);
        EXPECT_EQ(errors.size(), 1U);
        EXPECT_TRUE(bumped_txid.IsNull());
        EXPECT_TRUE(node.Chain().isInMempool(tx->GetHash()));
        errors.clear();
        // A null id and an id that the wallet does not have lead to the same message. The list is
        // emptied before each call because leftover messages alone would stop it.
        EXPECT_EQ(wallet::feebumper::CommitBumpTransaction(*wallet, uint256{}, CMutableTransaction{bump.mtx}, errors, bumped_txid),
                  BumpStatus::OTHER_ERROR);
        EXPECT_EQ(Text(errors), "Invalid or non-wallet transaction id");
        errors.clear();
        EXPECT_EQ(wallet::feebumper::CommitBumpTransaction(*wallet, uint256{1}, CMutableTransaction{bump.mtx}, errors, bumped_txid),
                  BumpStatus::OTHER_ERROR);
        EXPECT_EQ(Text(errors), "Invalid or non-wallet transaction id");
        EXPECT_FALSE(wallet::feebumper::CanBump(*wallet, uint256{1}));

        errors.clear();
        ASSERT_EQ(wallet::feebumper::CommitBumpTransaction(*wallet, txid, std::move(bump.mtx), errors, bumped_txid), BumpStatus::OK)
            << Text(errors);
        EXPECT_TRUE(errors.empty()) << Text(errors);
        node.SyncNotifications();
        const Txid new_txid{Txid::FromUint256(bumped_txid)};
        EXPECT_TRUE(node.Chain().isInMempool(new_txid));
        EXPECT_FALSE(node.Chain().isInMempool(tx->GetHash()));
        {
            // The lock covers just this block. The calls after it go into the wallet from outside,
            // and mining and draining the queue further down need the wallet free to handle
            // notifications.
            LOCK(wallet->cs_wallet);
            const auto* replacement{wallet->GetWalletTx(new_txid)};
            ASSERT_NE(replacement, nullptr);
            // The two transactions are linked in both directions: the new one names the one it
            // replaces, and the old one names its replacement. The second link is what later bumps
            // of the old transaction run into.
            EXPECT_EQ(replacement->mapValue.at("replaces_txid"), tx->GetHash().GetHex());
            EXPECT_EQ(replacement->mapValue.at("comment"), "rent");
            EXPECT_EQ(replacement->vOrderForm, (std::vector<std::pair<std::string, std::string>>{{"Message", "thanks"}}));
            EXPECT_EQ(wallet->GetWalletTx(tx->GetHash())->mapValue.at("replaced_by_txid"), new_txid.GetHex());
        }
        EXPECT_FALSE(wallet::feebumper::CanBump(*wallet, txid));
        const std::string already{strprintf("Cannot bump transaction %s which was already bumped by transaction %s", tx->GetHash().GetHex(),
                                            new_txid.GetHex())};
        errors.clear();
        // A second commit is stopped by the stored link, with WALLET_ERROR, whereas an unknown id
        // above gave OTHER_ERROR. Create refuses with the same text, so both ends of the process
        // are closed after one bump.
        EXPECT_EQ(wallet::feebumper::CommitBumpTransaction(*wallet, txid, std::move(second_copy), errors, bumped_txid),
                  BumpStatus::WALLET_ERROR);
        EXPECT_EQ(Text(errors), already);
        const Bump again{Create(txid)};
        EXPECT_EQ(again.status, BumpStatus::WALLET_ERROR);
        EXPECT_EQ(Text(again.errors), already);

        // The replacement confirms.
        const CTransactionRef replacement{WITH_LOCK(wallet->cs_wallet, return wallet->GetWalletTx(new_txid)->m_tx)};
        ASSERT_NE(node.MineBlock(WalletTestForeignScript(9), {replacement}), nullptr);
        node.SyncNotifications();
        LOCK(wallet->cs_wallet);
        EXPECT_EQ(wallet->GetTxDepthInMainChain(*wallet->GetWalletTx(new_txid)), 1);
    }
}

// The first four bumps all start from the same transaction. That works because creating a
// replacement leaves the original unmarked until a commit.
TEST_F(FeeBumpTest, RecipientsAndChange)
{
    // Not signalling replaceability does not stop a bump.
    const CTransactionRef final_seq{Send({coins[OutputType::BECH32][0]}, WalletTestForeignScript(1), 10 * COIN, 2'000, false)};
    ASSERT_NE(final_seq, nullptr);
    // This sequence number is the lowest one that does not signal replaceability, and it comes
    // from passing false as the last argument of Send.
    for (const CTxIn& in : final_seq->vin) EXPECT_EQ(in.nSequence, 0xFFFFFFFEU);
    const Bump plain{Create(final_seq->GetHash().ToUint256())};
    EXPECT_EQ(plain.status, BumpStatus::OK) << Text(plain.errors);

    // New outputs replace the old ones; the change is found by ownership.
    const std::vector<CTxOut> outputs{CTxOut{3 * COIN, WalletTestForeignScript(5)}};
    const Bump replaced{Create(final_seq->GetHash().ToUint256(), {}, true, outputs)};
    ASSERT_EQ(replaced.status, BumpStatus::OK) << Text(replaced.errors);
    EXPECT_TRUE(std::any_of(replaced.mtx.vout.begin(), replaced.mtx.vout.end(),
                            [](const CTxOut& out) { return out.scriptPubKey == WalletTestForeignScript(5) && out.nValue == 3 * COIN; }));
    EXPECT_FALSE(std::any_of(replaced.mtx.vout.begin(), replaced.mtx.vout.end(),
                             [](const CTxOut& out) { return out.scriptPubKey == WalletTestForeignScript(1); }));

    // The payment named as the change: it alone is paid, reduced by the new fee.
    uint32_t payment{0};
    while (final_seq->vout[payment].scriptPubKey != WalletTestForeignScript(1)) ++payment;
    const Bump recycled{Create(final_seq->GetHash().ToUint256(), {}, true, {}, payment)};
    ASSERT_EQ(recycled.status, BumpStatus::OK) << Text(recycled.errors);
    CAmount paid_to_payment{0};
    for (const CTxOut& out : recycled.mtx.vout) {
        if (out.scriptPubKey == WalletTestForeignScript(1)) paid_to_payment += out.nValue;
    }
    // Naming an output as the change makes it bear the fee increase. With an old fee of 300 and a
    // new one of 800, the 10 COIN payment is paid 500 tokens less. The sum runs over all outputs,
    // so a payment split in two would still be counted.
    EXPECT_EQ(paid_to_payment, 10 * COIN + recycled.old_fee - recycled.new_fee);

    // A build that fails passes its reason on.
    const Bump unfunded{Create(final_seq->GetHash().ToUint256(), {}, true, {CTxOut{1'000 * COIN, WalletTestForeignScript(5)}})};
    // The wallet owns five coinbases of 50 COIN each at most, far less than the 1,000 COIN asked
    // for. The builder's own reason must reach the caller behind the prefix.
    EXPECT_EQ(unfunded.status, BumpStatus::WALLET_ERROR);
    EXPECT_EQ(Text(unfunded.errors), "Unable to create transaction. Insufficient funds");

    // The only output named as change has no destination: nothing to pay.
    CMutableTransaction burn;
    burn.vin.emplace_back(coins[OutputType::BECH32][2]);
    // An OP_RETURN output has no address, so it cannot become a recipient. Named as the change it
    // leaves an empty list of payments and nowhere to send the rest.
    burn.vout.emplace_back(0, CScript() << OP_RETURN << Bytes(4, 7));
    ASSERT_TRUE(WITH_LOCK(wallet->cs_wallet, return wallet->SignTransaction(burn)));
    // Stored but not sent: the coin then still counts as unspent on the node, and the bump gets
    // past the lookup of spent coins to the check on recipients.
    WITH_LOCK(wallet->cs_wallet, wallet->m_broadcast_transactions = false);
    wallet->CommitTransaction(MakeTransactionRef(CMutableTransaction{burn}), {}, {});
    WITH_LOCK(wallet->cs_wallet, wallet->m_broadcast_transactions = true);
    const Bump nothing{Create(CTransaction{burn}.GetHash().ToUint256(), {}, true, {}, 0)};
    EXPECT_EQ(nothing.status, BumpStatus::PARAMETER_ERROR);
    EXPECT_EQ(Text(nothing.errors), "Unable to create transaction. Transaction must have at least one recipient");

    // A transaction paying only change: the replacement pays that one output less the new fee.
    const CTxDestination change_dest{*wallet->GetNewChangeDestination(OutputType::BECH32)};
    CCoinControl control;
    control.Select(coins[OutputType::BECH32][1]);
    control.m_add_inputs = false;
    control.m_fee_rate = CFeeRate{2'000};
    control.m_override_fee_rate = true;
    // The amount is the full value of the coin and the fee is taken from it, so a single output
    // remains. It pays a change address of the wallet itself, which leaves the bump without an
    // ordinary recipient.
    const auto only_change{wallet::CreateTransaction(*wallet, {CRecipient{change_dest, 50 * COIN, true}}, std::nullopt, control)};
    ASSERT_TRUE(only_change) << util::ErrorString(only_change).original;
    ASSERT_EQ(only_change->tx->vout.size(), 1U);
    wallet->CommitTransaction(only_change->tx, {}, {});
    node.SyncNotifications();
    const Bump self{Create(only_change->tx->GetHash().ToUint256())};
    ASSERT_EQ(self.status, BumpStatus::OK) << Text(self.errors);
    ASSERT_EQ(self.mtx.vout.size(), 1U);
    EXPECT_EQ(self.mtx.vout[0].scriptPubKey, ScriptForDestination(change_dest));
    // With one input of 50 COIN and one output, whatever is not paid out is the fee. The old fee
    // is checked by the same sum on the original.
    EXPECT_EQ(self.mtx.vout[0].nValue, 50 * COIN - self.new_fee);
    EXPECT_EQ(self.old_fee, 50 * COIN - only_change->tx->vout[0].nValue);
}

// States the rule for the outputs of a replacement: the difference between new and old fee falls
// on one known output, and the rest keep script and amount. The rows cover change found by the
// wallet, change named by index, and transactions made of change alone.
TEST_F(FeeBumpTest, OnlyTheOutputThatTakesTheFeeChanges)
{
    const CTransactionRef payment{Send({coins[OutputType::BECH32][0]}, WalletTestForeignScript(1), 10 * COIN, 2'000)};
    // Only change, its old fee worth a change output of its own (more than an ML-DSA change output
    // costs to spend), and one too small for that.
    const CTransactionRef costly_self{SendAllToChange(coins[OutputType::BECH32][1], 300'000)};
    // An ML-DSA input is much larger than a bech32 one, so a lower rate already gives a large old
    // fee. The row checks that this fee does not come back as a second output.
    const CTransactionRef mldsa_self{SendAllToChange(coins[OutputType::MLDSA87][0], 20'000)};
    const CTransactionRef cheap_self{SendAllToChange(coins[OutputType::BECH32][2], 1'000)};
    ASSERT_TRUE(payment && costly_self && mldsa_self && cheap_self);
    // Gives the script of the first output that is not the payment, and an empty script if there
    // is none. It suits transactions with one payment and one change output, as Send makes here.
    const auto change_of{[&](const CTransaction& tx) {
        for (const CTxOut& out : tx.vout) {
            if (out.scriptPubKey != WalletTestForeignScript(1)) return out.scriptPubKey;
        }
        return CScript{};
    }};
    uint32_t payment_index{0};
    while (payment->vout[payment_index].scriptPubKey != WalletTestForeignScript(1)) ++payment_index;

    struct Case {
        std::string name;
        CTransactionRef old;
        CAmount old_rate;
        std::optional<uint32_t> change_index;
        //! The old output that takes the difference of the fees; every other stays as it was.
        CScript takes_fee;
    };
    const std::vector<Case> cases{
        {"payment and change", payment, 2'000, std::nullopt, change_of(*payment)},
        {"payment named as the change", payment, 2'000, payment_index, WalletTestForeignScript(1)},
        {"only change, a bech32 spend at a high rate", costly_self, 300'000, std::nullopt, costly_self->vout[0].scriptPubKey},
        {"only change, an ML-DSA-87 spend", mldsa_self, 20'000, std::nullopt, mldsa_self->vout[0].scriptPubKey},
        {"only change, a small old fee", cheap_self, 1'000, std::nullopt, cheap_self->vout[0].scriptPubKey},
        {"only change, named by its index", costly_self, 300'000, 0, costly_self->vout[0].scriptPubKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The step is well above the increment that a replacement has to add, so no row fails for
        // too low a rate. A row sent at 2,000 is bumped at 12,000.
        const CAmount rate{c.old_rate + 10'000};
        const Bump bump{Create(c.old->GetHash().ToUint256(), AtRate(rate), true, {}, c.change_index)};
        ASSERT_EQ(bump.status, BumpStatus::OK) << Text(bump.errors);
        EXPECT_EQ(bump.old_fee, FeeOf(*c.old));
        // The inputs cover the new fee: none is added, and the fee is the rate's for the size.
        ASSERT_EQ(bump.mtx.vin.size(), c.old->vin.size());
        for (size_t i = 0; i < c.old->vin.size(); ++i) EXPECT_EQ(bump.mtx.vin[i].prevout, c.old->vin[i].prevout);
        // The replacement is not signed yet, so its size is computed with signatures of the
        // largest size. The fee must be exactly the rate for that size, which also shows that no
        // remainder was dropped into it.
        const int64_t vsize{WITH_LOCK(wallet->cs_wallet, return wallet::CalculateMaximumSignedTxSize(CTransaction{bump.mtx}, *wallet, nullptr).vsize)};
        EXPECT_EQ(bump.new_fee, CFeeRate{rate}.FeeFor(static_cast<uint32_t>(vsize)));

        std::vector<std::pair<std::string, CAmount>> expected;
        for (const CTxOut& out : c.old->vout) {
            // The fee difference is negative and is added to one output. If the old fee was 300
            // and the new one is 1,500, an output of 40 COIN is expected back at 40 COIN less
            // 1,200, and the others unchanged.
            expected.emplace_back(HexStr(out.scriptPubKey), out.nValue + (out.scriptPubKey == c.takes_fee ? bump.old_fee - bump.new_fee : 0));
        }
        std::vector<std::pair<std::string, CAmount>> built;
        for (const CTxOut& out : bump.mtx.vout) built.emplace_back(HexStr(out.scriptPubKey), out.nValue);
        // The builder may put the change at another position than before, so both lists are
        // sorted. Outputs are compared as a set with repeats, not by index.
        std::sort(expected.begin(), expected.end());
        std::sort(built.begin(), built.end());
        EXPECT_EQ(built, expected);
    }
}

// Checks the limits for a rate given by the caller, with values on the limit and one step off it.
// All rows bump the same unconfirmed transaction, since none of them commits.
TEST_F(FeeBumpTest, GivenRatesAtEachBoundary)
{
    const CTransactionRef tx{Send({coins[OutputType::BECH32][0]}, WalletTestForeignScript(1), 10 * COIN, 1'000)};
    ASSERT_NE(tx, nullptr);
    const uint256 txid{tx->GetHash().ToUint256()};
    const CAmount old_fee{FeeOf(*tx)};
    chain.incremental = CFeeRate{1'000};

    // The size the rate is checked against: the old transaction unsigned.
    CMutableTransaction unsigned_tx{*tx};
    // The size is taken from a transaction without signatures, the form in which a replacement is
    // built, and the maximum signature sizes are then added by the calculation.
    for (CTxIn& in : unsigned_tx.vin) {
        in.scriptSig.clear();
        in.scriptWitness.SetNull();
    }
    const int64_t size{WITH_LOCK(wallet->cs_wallet, return wallet::CalculateMaximumSignedTxSize(CTransaction{unsigned_tx}, *wallet, nullptr).vsize)};
    ASSERT_GT(size, 0);
    // With at most 1,000 virtual bytes, raising the rate by one unit raises the fee by at most one
    // token. No fee is skipped, so a rate can be found that pays exactly the total wanted.
    ASSERT_LE(size, 1000);
    const auto vsize{static_cast<uint32_t>(size)};
    // A replacement must pay the old fee and in addition the incremental rate for its own size.
    // For 141 virtual bytes and an old fee of 141 tokens that is 141 + 141 = 282.
    const CAmount min_total{old_fee + CFeeRate{1'000}.FeeFor(vsize)};
    // The least rate paying exactly the old fee plus the incremental fee.
    CAmount exact_rate{min_total * 1000 / size};
    while (CFeeRate{exact_rate}.FeeFor(vsize) < min_total) ++exact_rate;
    ASSERT_EQ(CFeeRate{exact_rate}.FeeFor(vsize), min_total);
    // The greatest rate paying one token less.
    const CAmount short_rate{(min_total - 1) * 1000 / size};
    // In the same example the target is 281, and 281,000 / 141 gives a rate of 1,992. That is
    // worth 280.87 tokens for the size, so the line holds because FeeFor rounds up to 281.
    ASSERT_EQ(CFeeRate{short_rate}.FeeFor(vsize), min_total - 1);

    struct Case {
        std::string name;
        CAmount rate;
        std::optional<CAmount> mempool_min;
        CAmount wallet_min_rate;
        CAmount max_tx_fee;
        BumpStatus status;
        std::string message;
        //! The chain's answer for the unconfirmed ancestors; unset: the real pool's.
        std::optional<std::optional<CAmount>> ancestors{};
    };
    const CAmount max_fee{COIN / 10};
    // Where a limit is met exactly the bump succeeds, and one step beyond it fails with its own
    // message. In the ancestor rows a rate that is one token short passes when the pool reports a
    // bump fee of 1, and an empty inner value stands for a pool that gives no answer.
    const std::vector<Case> cases{
        {"the mempool minimum exactly", exact_rate, exact_rate, 1'000, max_fee, BumpStatus::OK, ""},
        {"one unit below the mempool minimum", exact_rate - 1, exact_rate, 1'000, max_fee, BumpStatus::WALLET_ERROR,
         strprintf("New fee rate (%s) is lower than the minimum fee rate (%s) to get into the mempool -- ", FormatAmount(exact_rate - 1),
                   FormatAmount(exact_rate))},
        {"old fee plus incremental exactly", exact_rate, std::nullopt, 1'000, max_fee, BumpStatus::OK, ""},
        {"one token of fee less", short_rate, std::nullopt, 1'000, max_fee, BumpStatus::PARAMETER_ERROR,
         strprintf("Insufficient total fee %s, must be at least %s (oldFee %s + incrementalFee %s)", FormatAmount(min_total - 1), FormatAmount(min_total), FormatAmount(old_fee),
                   FormatAmount(CFeeRate{1'000}.FeeFor(vsize)))},
        {"below the required fee", exact_rate, std::nullopt, 2 * exact_rate, max_fee, BumpStatus::PARAMETER_ERROR,
         strprintf("Insufficient total fee (cannot be less than required fee %s)", FormatAmount(CFeeRate{2 * exact_rate}.FeeFor(vsize)))},
        {"the required fee exactly", exact_rate, std::nullopt, exact_rate, max_fee, BumpStatus::OK, ""},
        {"the ancestors' bump fee counts towards the total", short_rate, std::nullopt, 1'000, max_fee, BumpStatus::OK, "", CAmount{1}},
        {"ancestors that cannot be priced", exact_rate, std::nullopt, 1'000, max_fee, BumpStatus::WALLET_ERROR,
         "Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous cluster of unconfirmed transactions.",
         std::optional<CAmount>{}},
        {"above -maxtxfee", exact_rate, std::nullopt, 1'000, min_total - 1, BumpStatus::WALLET_ERROR,
         strprintf("Specified or calculated fee %s is too high (cannot be higher than -maxtxfee %s)", FormatAmount(min_total),
                   FormatAmount(min_total - 1))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All four settings are written for each row, with unset values included, so nothing is
        // carried over from the row before.
        chain.mempool_min = c.mempool_min ? std::optional<CFeeRate>{CFeeRate{*c.mempool_min}} : std::nullopt;
        chain.combined_bump_fee = c.ancestors;
        wallet->m_min_fee = CFeeRate{c.wallet_min_rate};
        wallet->m_default_max_tx_fee = c.max_tx_fee;
        const Bump bump{Create(txid, AtRate(c.rate))};
        EXPECT_EQ(bump.status, c.status);
        EXPECT_EQ(Text(bump.errors), c.message);
        if (c.status == BumpStatus::OK) {
            // The ancestors' share counts towards the total, so the new fee itself may be lower by
            // that amount. The first value_or handles a row that leaves the pool's answer alone,
            // the second an answer that holds no number; both then count as 0.
            EXPECT_GE(bump.new_fee, min_total - c.ancestors.value_or(CAmount{0}).value_or(0));
        }
    }
}

TEST_F(FeeBumpTest, EstimatedRate)
{
    // A transaction of exactly 250 virtual bytes: 1,000 tokens is 4,000 per 1000 virtual bytes.
    CMutableTransaction mtx;
    // A push of more than 75 bytes takes two bytes of prefix, so the scripts are 101 and 89 bytes
    // long. With 4 + 1 + 36 + 1 + 101 + 4 for version and input, 1 + 8 + 1 + 89 for the output and
    // 4 for the lock time, that makes 250 bytes, or a weight of 1,000.
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{3}), 0}, CScript() << Bytes(99, 1));
    mtx.vout.emplace_back(1'000, CScript() << Bytes(87, 2));
    const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
    ASSERT_EQ(GetTransactionWeight(*tx), 1'000);
    // The wallet never stores this transaction. The estimate works from the object and the old fee
    // passed in, so neither a pool entry nor a real input is needed.
    const wallet::CWalletTx wtx{tx, wallet::TxStateInactive{}};

    struct Case {
        std::string name;
        CAmount incremental;
        CAmount fallback;
        CAmount expected;
    };
    // The old rate of 4,000 is raised by 1 and by the larger of the two increments: 4,000 + 1 +
    // 7,000 = 11,001 when the node asks for 7,000. In the first row the wallet's own increment
    // makes up the remaining 5,000. A higher wallet rate, 20,000 in the last row, replaces the
    // result.
    const std::vector<Case> cases{
        {"the wallet's own increment wins", 1'000, 0, 9'001},
        {"a larger node increment wins", 7'000, 0, 11'001},
        {"the wallet minimum is higher", 1'000, 20'000, 20'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chain.incremental = CFeeRate{c.incremental};
        // The fallback rate supplies the wallet's own rate here, while the minimum is set to 0 so
        // that it cannot lift the first two results.
        wallet->m_fallback_fee = CFeeRate{c.fallback};
        wallet->m_min_fee = CFeeRate{0};
        LOCK(wallet->cs_wallet);
        EXPECT_EQ(wallet::feebumper::EstimateBumpFeeRate(*wallet, wtx, 1'000, CCoinControl{}), CFeeRate{c.expected});
    }
}

// With require_mine off the wallet may bump a transaction that has another party's input. It has
// to estimate the weight of that input from the old signature, and the fee must still suffice once
// the real signature is in place.
TEST_F(FeeBumpTest, ForeignInputIsWeighedAndPaidFor)
{
    const CTransactionRef tx{SendWithForeignInput(coins[OutputType::BECH32][2])};
    ASSERT_NE(tx, nullptr);
    const uint256 txid{tx->GetHash().ToUint256()};
    Bump bump{Create(txid, {}, /*require_mine=*/false)};
    ASSERT_EQ(bump.status, BumpStatus::OK) << Text(bump.errors);
    EXPECT_EQ(bump.old_fee, FeeOf(*tx));
    EXPECT_TRUE(std::any_of(bump.mtx.vin.begin(), bump.mtx.vin.end(), [&](const CTxIn& in) { return in.prevout == foreign_coins[0]; }));

    // The wallet cannot sign the foreign input: signing is incomplete until its key signs.
    CMutableTransaction partial{bump.mtx};
    // The attempt uses a copy, so bump.mtx is still unsigned when both keys sign it properly
    // below.
    EXPECT_FALSE(wallet::feebumper::SignBumpTransaction(*wallet, partial));
    SignForeignAndWallet(bump.mtx);
    const CTransaction signed_tx{bump.mtx};
    const int64_t signed_vsize{VirtualSizeFromWeight(GetTransactionWeight(signed_tx), 0, 0)};
    const CFeeRate rate{WITH_LOCK(wallet->cs_wallet, return wallet::feebumper::EstimateBumpFeeRate(*wallet, *wallet->GetWalletTx(tx->GetHash()),
                                                                                                     bump.old_fee, CCoinControl{}))};
    // The left side was fixed before any signature existed, the right side uses the size after
    // signing. It is at least, not equal, since the estimate allows for the largest signatures and
    // the real ones may be shorter.
    EXPECT_GE(bump.new_fee, rate.FeeFor(static_cast<uint32_t>(signed_vsize)));

    // The pool takes it in place of the original.
    EXPECT_EQ(node.SubmitToPool(MakeTransactionRef(signed_tx)), "");
    EXPECT_TRUE(node.Chain().isInMempool(signed_tx.GetHash()));
    EXPECT_FALSE(node.Chain().isInMempool(tx->GetHash()));
}

// The allowance exists for signatures whose size can change from one signing to the next. The
// estimate for an ML-DSA-87 input must therefore be its present weight and nothing more.
TEST_F(FeeBumpTest, MldsaInputsGetNoAllowance)
{
    const CTransactionRef tx{Send({coins[OutputType::MLDSA87][0]}, WalletTestForeignScript(1), 10 * COIN)};
    ASSERT_NE(tx, nullptr);
    std::vector<CTxOut> spent;
    for (const CTxIn& in : tx->vin) spent.push_back(CoinOutOrWallet(in.prevout));
    const CMutableTransaction mtx{*tx};
    for (unsigned int i = 0; i < mtx.vin.size(); ++i) {
        // A signature that does not verify would get no allowance either. Verifying first makes
        // sure that the equality below comes from the signature type and not from a failed script.
        EXPECT_TRUE(signing_testing::InputVerifies(mtx, spent, i));
        EXPECT_EQ(Estimate(mtx, i, spent), CurrentWeight(mtx.vin[i]));
    }
}

// Runs the whole bump for a wallet that has no private keys. A second wallet with the root key
// plays the device, and the fake program hands over what that wallet signed. Old transaction,
// refused answer, accepted answer and commit follow one another and depend on this order.
TEST_F(FeeBumpTest, ExternalSignerWalletBumpsThroughThePsvtPath)
{
    using wallet::ExternalSignerScriptPubKeyMan;
    const CExtKey root{WalletTestRootKey(0x77)};
    const std::string fingerprint{FakeSignerFingerprint(root)};

    // The device: a wallet holding the root key, which signs what the signer program is asked to.
    const std::shared_ptr<CWallet> device_wallet{dir.MakeWallet("device", &chain)};
    WalletTestManagers device_managers{*device_wallet};
    DescriptorScriptPubKeyMan& device{device_managers.Add(OutputType::BECH32, root)};
    device_managers.Add(OutputType::BECH32, root, /*internal=*/true);

    // The signer wallet: the device's public descriptors, no private key.
    const std::shared_ptr<CWallet> signer_wallet{dir.MakeWalletWithFlags(
        "signer", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_EXTERNAL_SIGNER | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS, &chain)};
    // Both branches are needed: the receive branch takes the funding, and the change branch has to
    // be active for a spend to have somewhere to send its change.
    for (const bool internal : {false, true}) {
        const std::string text{FakeSignerAccountDescriptor(root, internal)};
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptor(text, keys, error)};
        ASSERT_EQ(parsed.size(), 1U) << error;
        auto spkm{std::make_unique<ExternalSignerScriptPubKeyMan>(*signer_wallet, 3)};
        LOCK(signer_wallet->cs_wallet);
        wallet::WalletBatch batch{signer_wallet->GetDatabase()};
        ASSERT_TRUE(batch.TxnBegin());
        ASSERT_TRUE(spkm->SetupDescriptor(batch, std::move(parsed.front())));
        ASSERT_TRUE(batch.TxnCommit());
        // The id is read before the manager is moved into the wallet, because spkm is null
        // afterwards, and the id is needed again to make the manager active.
        const uint256 id{spkm->GetID()};
        signer_wallet->StoreScriptPubKeyMan(id, std::move(spkm));
        signer_wallet->AddActiveScriptPubKeyMan(id, OutputType::BECH32, internal);
    }
    ASSERT_TRUE(AttachTestWallet(signer_wallet, chain));
    WITH_LOCK(signer_wallet->cs_wallet, signer_wallet->m_broadcast_transactions = true);

    // Fund the signer wallet with a confirmed coin, then spend from it (signed by the device).
    const CScript signer_script{WalletTestManagers::AnyScript(device)};
    // The script comes from the device's manager, so this proves that the public descriptors lead
    // to the same scripts. Without it the funding would go to a script that the signer wallet does
    // not watch.
    ASSERT_TRUE(WITH_LOCK(signer_wallet->cs_wallet, return signer_wallet->IsMine(signer_script)) != wallet::ISMINE_NO);
    const CTransactionRef funding{Send({coins[OutputType::BECH32][0]}, signer_script, 20 * COIN)};
    ASSERT_NE(funding, nullptr);
    ASSERT_NE(node.MineBlock(WalletTestForeignScript(9), {funding}), nullptr);
    node.SyncNotifications();

    // Does the device's work: adds the spent outputs, which the signature hashes need, and signs
    // without finalizing, so that the signatures go back in partial form. The outputs come from
    // the node, as the fixture's wallet has no part in these spends.
    const auto device_signed = [&](const CMutableTransaction& mtx) {
        PartiallySignedTransaction psvt{mtx};
        for (size_t i = 0; i < mtx.vin.size(); ++i) psvt.inputs[i].witness_utxo = CoinOut(mtx.vin[i].prevout);
        const PrecomputedTransactionData txdata{PrecomputePSVTData(psvt)};
        EXPECT_EQ(device.FillPSVT(psvt, txdata, SIGHASH_ALL, /*sign=*/true, /*vep32derivs=*/false, nullptr, /*finalize=*/false), std::nullopt);
        return psvt;
    };
    const auto psvt_text = [](const PartiallySignedTransaction& psvt) {
        DataStream stream;
        SerializePSVT(psvt, stream);
        return EncodeBase64(std::span<const std::byte>{stream.data(), stream.size()});
    };

    CCoinControl control;
    control.m_fee_rate = CFeeRate{2'000};
    control.m_override_fee_rate = true;
    CTxDestination pay_dest;
    ASSERT_TRUE(ExtractDestination(WalletTestForeignScript(1), pay_dest));
    // The signer wallet has no key to sign with, so the transaction is created unsigned. The
    // device signs it directly here, without the fake program, which is set up later for the
    // replacement.
    const auto created{wallet::CreateTransaction(*signer_wallet, {CRecipient{pay_dest, 5 * COIN, false}}, std::nullopt, control, /*sign=*/false)};
    ASSERT_TRUE(created) << util::ErrorString(created).original;
    PartiallySignedTransaction old_psvt{device_signed(CMutableTransaction{*created->tx})};
    CMutableTransaction old_signed;
    ASSERT_TRUE(FinalizeAndExtractPSVT(old_psvt, old_signed));
    const CTransactionRef old_tx{MakeTransactionRef(std::move(old_signed))};
    signer_wallet->CommitTransaction(old_tx, {}, {});
    node.SyncNotifications();
    ASSERT_TRUE(node.Chain().isInMempool(old_tx->GetHash()));

    std::vector<bilingual_str> errors;
    CAmount old_fee{0};
    CAmount new_fee{0};
    CMutableTransaction mtx;
    ASSERT_EQ(wallet::feebumper::CreateBumpTransaction(*signer_wallet, old_tx->GetHash().ToUint256(), CCoinControl{}, errors, old_fee,
                                                       new_fee, mtx, true, {}),
              BumpStatus::OK)
        << Text(errors);

    // The signer program answers with the device's signatures for exactly this replacement.
    ForcedSettings settings;
    FakeSigner fake;
    settings.Force("-signer", fake.Command());
    UniValue device_entry{UniValue::VOBJ};
    device_entry.pushKV("fingerprint", fingerprint);
    device_entry.pushKV("model", "fake device");
    UniValue devices{UniValue::VARR};
    devices.push_back(device_entry);
    fake.ReplyJson("enumerate", devices);
    // A signed replacement that pays its change elsewhere is refused: the request is left as it was.
    CMutableTransaction diverted{mtx};
    // The last output is sent to another script before the device signs. The signatures are good,
    // but for a transaction other than the one requested, so the answer has to be rejected on its
    // content.
    diverted.vout.back().scriptPubKey = WalletTestForeignScript(2);
    UniValue answer{UniValue::VOBJ};
    answer.pushKV("psvt", psvt_text(device_signed(diverted)));
    fake.ReplyJson("signtx", answer);
    const CMutableTransaction unsigned_mtx{mtx};
    std::optional<common::PSVTError> signer_error;
    EXPECT_FALSE(wallet::feebumper::SignBumpTransaction(*signer_wallet, mtx, &signer_error));
    EXPECT_EQ(signer_error, common::PSVTError::SIGNER_OTHER_TRANSACTION);
    // The witness hash covers the witnesses as well as the rest, so equal hashes show that no
    // signature from the rejected answer was left in the request.
    EXPECT_EQ(CTransaction{mtx}.GetWitnessHash(), CTransaction{unsigned_mtx}.GetWitnessHash());

    answer = UniValue{UniValue::VOBJ};
    answer.pushKV("psvt", psvt_text(device_signed(mtx)));
    fake.ReplyJson("signtx", answer);

    ASSERT_TRUE(wallet::feebumper::SignBumpTransaction(*signer_wallet, mtx));
    const auto calls{fake.Calls()};
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().stdin_text.rfind("signtx ", 0), 0U);
    // What the program was handed carries the key origins of the first, non-signing fill.
    std::string handed_text{calls.back().stdin_text.substr(7)};
    while (!handed_text.empty() && std::isspace(static_cast<unsigned char>(handed_text.back()))) handed_text.pop_back();
    // The text after the 7 characters of "signtx " had its trailing white space removed above,
    // because the decoder expects nothing but base64 and would return no value otherwise.
    const auto handed_bytes{DecodeBase64(handed_text)};
    ASSERT_TRUE(handed_bytes.has_value());
    DataStream handed_stream;
    handed_stream.write(std::as_bytes(std::span{*handed_bytes}));
    PartiallySignedTransaction handed;
    handed.Unserialize(handed_stream);
    ASSERT_FALSE(handed.inputs.empty());
    EXPECT_FALSE(handed.inputs[0].vep32_derivs.empty());

    uint256 bumped_txid;
    // errors is still the list that the creation step left empty. This matters, since a commit
    // with a message already in its list does nothing.
    ASSERT_EQ(wallet::feebumper::CommitBumpTransaction(*signer_wallet, old_tx->GetHash().ToUint256(), std::move(mtx), errors, bumped_txid),
              BumpStatus::OK);
    EXPECT_TRUE(errors.empty()) << Text(errors);
    node.SyncNotifications();
    EXPECT_TRUE(node.Chain().isInMempool(Txid::FromUint256(bumped_txid)));
    EXPECT_FALSE(node.Chain().isInMempool(old_tx->GetHash()));
    // TearDown detaches the fixture's own wallet and knows nothing of this one. It has to be
    // detached here before it goes out of scope, and the queue drained so that no notification is
    // left for it.
    signer_wallet->DetachChainNotifications();
    node.SyncNotifications();
}

// A commit succeeds once the replacement is stored in the wallet, whether or not the pool takes
// it. The refusal is reported as a message next to an OK status, so callers have to look at both.
TEST_F(FeeBumpTest, RefusedBroadcastIsAMessageOfASuccessfulCommit)
{
    const CTransactionRef tx{Send({coins[OutputType::BECH32][0]}, WalletTestForeignScript(1), 10 * COIN)};
    ASSERT_NE(tx, nullptr);
    const uint256 txid{tx->GetHash().ToUint256()};
    Bump bump{Create(txid)};
    ASSERT_EQ(bump.status, BumpStatus::OK) << Text(bump.errors);
    ASSERT_TRUE(wallet::feebumper::SignBumpTransaction(*wallet, bump.mtx));

    // The pool now refuses every replacement: the commit stores and links the two all the same.
    node.Context().mempool->m_opts.rbf_policy = RbfPolicy::Never;
    std::vector<bilingual_str> errors;
    uint256 bumped_txid;
    EXPECT_EQ(wallet::feebumper::CommitBumpTransaction(*wallet, txid, std::move(bump.mtx), errors, bumped_txid), BumpStatus::OK);
    ASSERT_EQ(errors.size(), 1U);
    // Just the start is compared, since the pool's own reason follows it.
    EXPECT_TRUE(errors[0].original.starts_with("Transaction was not broadcast yet and is being retried: ")) << errors[0].original;
    const Txid new_txid{Txid::FromUint256(bumped_txid)};
    EXPECT_FALSE(node.Chain().isInMempool(new_txid));
    EXPECT_TRUE(node.Chain().isInMempool(tx->GetHash()));
    LOCK(wallet->cs_wallet);
    // The links are written in spite of the refusal. The wallet thus regards the original as
    // bumped while the pool still holds the original and not the replacement.
    ASSERT_NE(wallet->GetWalletTx(new_txid), nullptr);
    EXPECT_EQ(wallet->GetWalletTx(new_txid)->mapValue.at("replaces_txid"), tx->GetHash().GetHex());
    EXPECT_EQ(wallet->GetWalletTx(tx->GetHash())->mapValue.at("replaced_by_txid"), new_txid.GetHex());
}

// The same wallet and transaction are judged twice, with private keys disabled and then enabled.
// The flag decides whether an input that is merely watched counts as the wallet's own.
TEST_F(FeeBumpTest, LegacyWalletWithoutPrivateKeysOwnsItsWatchedInputs)
{
    // A legacy wallet that only watches the foreign key's script.
    const std::shared_ptr<CWallet> legacy{dir.MakeWallet("legacy", &chain)};
    {
        LOCK(legacy->cs_wallet);
        legacy->SetMinVersion(wallet::FEATURE_LATEST);
        wallet::LegacyScriptPubKeyMan* spkm{legacy->GetOrCreateLegacyScriptPubKeyMan()};
        ASSERT_NE(spkm, nullptr);
        wallet::WalletBatch batch{legacy->GetDatabase()};
        // The wallet's lock is taken first and the key store's second. Adding the script needs the
        // latter, and a different order elsewhere could deadlock.
        LOCK(spkm->cs_KeyStore);
        ASSERT_TRUE(spkm->AddWatchOnlyWithDB(batch, foreign_script, /*create_time=*/1));
    }
    legacy->SetWalletFlag(wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    // The watched coins were mined in SetUp, before this wallet existed, so it has to scan the
    // chain again to find them.
    ASSERT_TRUE(AttachTestWallet(legacy, chain, /*rescan_required=*/true));

    // The watched coin is spent by its key; the wallet learns the spend from the pool.
    const COutPoint watched{foreign_coins[1]};
    CMutableTransaction spend;
    spend.vin.emplace_back(watched);
    // The difference of 100,000 tokens is the fee. The watched input is signed by the foreign key
    // outside the wallet, and the spend reaches the wallet through the pool.
    spend.vout.emplace_back(foreign_outs.at(watched).nValue - 100'000, WalletTestForeignScript(4));
    SignKeyHashWitnessInput(spend, {foreign_outs.at(watched)}, foreign_key, 0);
    const CTransactionRef tx{MakeTransactionRef(std::move(spend))};
    ASSERT_EQ(node.SubmitToPool(tx), "");
    node.SyncNotifications();
    ASSERT_NE(WITH_LOCK(legacy->cs_wallet, return legacy->GetWalletTx(tx->GetHash())), nullptr);

    // Without private keys the inputs need only be watched.
    EXPECT_TRUE(wallet::feebumper::CanBump(*legacy, tx->GetHash().ToUint256()));
    // With them, a watched input is not the wallet's.
    legacy->UnsetWalletFlag(wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    // Nothing but the flag has changed since the call above, so the different answer comes from
    // the stricter rule on ownership. The precondition check below names the reason.
    EXPECT_FALSE(wallet::feebumper::CanBump(*legacy, tx->GetHash().ToUint256()));
    std::vector<bilingual_str> errors;
    EXPECT_EQ(WITH_LOCK(legacy->cs_wallet, return wallet::feebumper::CheckBumpPreconditions(*legacy, *legacy->GetWalletTx(tx->GetHash()),
                                                                                              /*require_mine=*/true, errors)),
              BumpStatus::WALLET_ERROR);
    EXPECT_EQ(Text(errors), "Transaction contains inputs that don't belong to this wallet");
    legacy->DetachChainNotifications();
    node.SyncNotifications();
}
