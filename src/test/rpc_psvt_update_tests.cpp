// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/rawtransaction.h>

#include <chain.h>
#include <consensus/amount.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <node/context.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <rpc/util.h>
#include <script/script.h>
#include <script/sighash.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <sync.h>
#include <test/util/keyhash_spend.h>
#include <test/util/rpc_table_caller.h>
#include <test/util/tempdir.h>
#include <test/util/txindex_node.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>
#include <zozo_io.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rpc_psvt_update_tests {

//! The fee every spend here leaves.
constexpr CAmount SPEND_FEE{100'000};

std::string ToBase64(const PartiallySignedTransaction& psvt)
{
    DataStream stream;
    SerializePSVT(psvt, stream);
    return Base64Encode(std::span{stream});
}

// Assert stops the whole test program on text that does not parse, so this is meant for replies a
// test expects to be well formed. Calls that are expected to fail go through the caller's Error
// method instead.
PartiallySignedTransaction FromBase64(const std::string& text)
{
    PartiallySignedTransaction psvt;
    std::string error;
    Assert(ParsePsvtBase64(psvt, text, error));
    return psvt;
}

// Builds the positional argument list of an RPC call. A null UniValue holds the place of an
// argument left out, so a later one can still be given, as in {psvt, null, prev_txs}.
UniValue Params(std::vector<UniValue> values)
{
    UniValue params{UniValue::VARR};
    for (UniValue& value : values) params.push_back(std::move(value));
    return params;
}

// The result is one array value. It goes inside Params as a single argument, such as the
// descriptor list, and does not replace Params.
UniValue Strings(const std::vector<std::string>& texts)
{
    UniValue array{UniValue::VARR};
    for (const std::string& text : texts) array.push_back(text);
    return array;
}

/** What an input record carries for its spent output after an update. */
enum class Utxo { NONE, FULL, WITNESS };

// The whole transaction is tested first, so a record that carries both forms reports FULL. WITNESS
// therefore also proves that no whole transaction is attached, which the taproot case relies on.
Utxo KindOf(const PSVTInput& input)
{
    if (input.non_witness_utxo) return Utxo::FULL;
    return input.witness_utxo.IsNull() ? Utxo::NONE : Utxo::WITNESS;
}

/**
 * A regtest chain whose coinbase at height 1 pays an ML-DSA output, and whose block at height 102 holds a four-output split and a two-output spend of it, all to the node's
 * key-hash witness script; one more spend waits in the pool.
 */
class PsvtUpdateTest : public ::testing::Test
{
protected:
    ::TempDir m_dir{"tw_rpc_psvt_update"};
    // Must stay declared after m_dir: members are built in declaration order and destroyed in
    // reverse, so the directory exists before the node opens it and outlives the node.
    TxIndexTestNode m_node{m_dir.path()};
    // The node's own key in text form. The tests put it into both wpkh(...) and mldsa(...)
    // descriptors, so one key can sign for every coin the node holds here.
    std::string m_wif;
    CScript m_mldsa_script;
    CScript m_taproot_script;
    // Split output 0 and spend output 1 stay unspent for the tests. Spend output 0 is spent by
    // m_pooled alone, so it is gone for the pool but still present in the chain's UTXO set.
    CTransactionRef m_mldsa_coinbase, m_taproot_tx, m_split, m_spend, m_pooled;

    // A failed ASSERT here ends the setup, and the test body is then skipped while TearDown still
    // runs. The order of the mining steps fixes the heights: 1 for the ML-DSA coinbase, 2 to 101
    // for the key's coinbases, 102 for the block with the split and the spend.
    void SetUp() override
    {
        // Blocks carry nothing but their coinbase until a coinbase is mature enough to spend. The
        // count goes up to 4 for block 102 alone.
        m_node.txs_per_block = 0;
        ASSERT_TRUE(m_node.Load());
        m_wif = EncodeSecret(m_node.key);
        FlatSigningProvider provider;
        m_mldsa_script = ScriptsFromScanObject(UniValue{"mldsa(" + m_wif + ")"}, provider, /*expand_priv=*/false).at(0);
        m_taproot_script = CScript() << OP_1 << std::vector<unsigned char>(32, 0x55);
        // Copied because MineCoinbaseTo overwrites m_node.script. Unless it is put back before the
        // next blocks are mined, the coinbases from height 2 on would pay the ML-DSA script, and
        // so would the outputs Psvt builds.
        const CScript payout{m_node.script};
        m_mldsa_coinbase = MineCoinbaseTo(m_mldsa_script);
        // Outputs of witness version 1 and above cannot be mined here: a caller's transaction stands in.
        CMutableTransaction taproot;
        // The spent outpoint is made up, and this transaction is never sent to the node. Tests
        // hand it over as a caller's transaction, so only its txid and its output 0 matter.
        taproot.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 3});
        taproot.vout.emplace_back(5'000'000, m_taproot_script);
        m_taproot_tx = MakeTransactionRef(std::move(taproot));
        m_node.script = payout;
        // Brings the tip from 1 to 101. The next block is 102, and 102 - 2 = 100 confirmations is
        // just enough to spend the coinbase of block 2.
        ASSERT_NE(m_node.Mine(COINBASE_MATURITY), nullptr);
        // Block 102 spends the coinbase of block 2, which pays the key.
        m_node.txs_per_block = 4;
        const CBlockIndex* mined{m_node.Mine(1)};
        ASSERT_NE(mined, nullptr);
        m_node.txs_per_block = 0;
        CBlock block;
        ASSERT_TRUE(m_node.Chainman().m_blockman.ReadBlock(block, *mined));
        // The coinbase plus the four requested transactions. The coinbase sits at position 0, so
        // the split and the spend are read from 1 and 2.
        ASSERT_EQ(block.vtx.size(), 5U);
        m_split = block.vtx[1];
        m_spend = block.vtx[2];
        // The tests depend on these sizes: index 9 must be past the end of the split, and index 2
        // must be the first one past the end of the spend.
        ASSERT_EQ(m_split->vout.size(), 4U);
        ASSERT_EQ(m_spend->vout.size(), 2U);

        CMutableTransaction pooled;
        pooled.vin.emplace_back(COutPoint{m_spend->GetHash(), 0});
        pooled.vout.emplace_back(m_spend->vout[0].nValue - SPEND_FEE, payout);
        // Signing comes last, once the input and the output are in place. It is given the spent
        // output because a version 0 witness signature also covers the amount being spent.
        SignKeyHashWitnessInputs(pooled, {m_spend->vout[0]}, m_node.key);
        m_pooled = MakeTransactionRef(std::move(pooled));
        LOCK(::cs_main);
        // With test_accept false the transaction really enters the pool, where the lookups of the
        // later tests have to find it.
        const MempoolAcceptResult accepted{AcceptToMemoryPool(m_node.Chainman().ActiveChainstate(), m_pooled, GetTime(), {},
                                                              /*test_accept=*/false)};
        ASSERT_EQ(accepted.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    }

    // Leaves m_node.script set to the given script, so the caller has to restore it. Plain Assert
    // is used because the ASSERT_ macros of GoogleTest work only in functions that return void.
    CTransactionRef MineCoinbaseTo(const CScript& script)
    {
        m_node.script = script;
        const CBlockIndex* mined{m_node.Mine(1)};
        CBlock block;
        Assert(mined && m_node.Chainman().m_blockman.ReadBlock(block, *mined));
        return block.vtx[0];
    }

    /** An unsigned PSVT spending the outpoints to the node's key, its records as given. */
    std::string Psvt(const std::vector<COutPoint>& spent, const std::vector<PSVTInput>& records = {}, CAmount value = 1'000'000) const
    {
        CMutableTransaction mtx;
        for (const COutPoint& out : spent) mtx.vin.emplace_back(out);
        // Paying the node's own script lets a wpkh descriptor of the same key match the output as
        // well as the input. The tests that count derivation paths on outputs[0] depend on this.
        mtx.vout.emplace_back(value, m_node.script);
        PartiallySignedTransaction psvt{mtx};
        // There may be fewer records than outpoints, and the remaining inputs then stay blank: two
        // outpoints with one record fill input 0 only. More records than outpoints would write
        // past the end of psvt.inputs.
        for (size_t i{0}; i < records.size(); ++i) psvt.inputs[i] = records[i];
        return ToBase64(psvt);
    }

    std::string Hex(const CTransactionRef& tx) const { return EncodeTxHex(*tx); }

    // A dry run: the transaction goes through the pool's checks but is not added. Several test
    // cases can therefore spend the same coin one after another without conflicting.
    MempoolAcceptResult TestAccept(const CMutableTransaction& mtx)
    {
        LOCK(::cs_main);
        return AcceptToMemoryPool(m_node.Chainman().ActiveChainstate(), MakeTransactionRef(mtx), GetTime(), {}, /*test_accept=*/true);
    }

    void StartTxIndex()
    {
        // The index is a global that the RPC code finds by itself, so creating it changes the
        // result of later calls without any new argument. It lives in memory with a cache of 1 <<
        // 20 bytes, which is 1 MiB.
        g_tx_index = std::make_unique<TxIndex>(interfaces::CreateChainInterface(m_node.node), 1 << 20, /*f_memory=*/true);
        ASSERT_TRUE(g_tx_index->Init());
        ASSERT_TRUE(g_tx_index->StartBackgroundSync());
        // The sync runs on a thread of its own, so its end has to be polled for. The deadline
        // turns a sync that never ends into a failed test after 60 seconds, and a steady clock is
        // unaffected by changes to the system time.
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{60}};
        while (!g_tx_index->GetSummary().synced && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds{2});
        }
        ASSERT_TRUE(g_tx_index->GetSummary().synced);
    }

    // The order matters: the index is told to stop, its work ends, then the queued validation
    // callbacks are drained, and only then is the object freed. Freeing it earlier could leave a
    // queued callback with a dangling index. Without an index it does nothing, so it can run after
    // every test.
    void StopTxIndex()
    {
        if (!g_tx_index) return;
        g_tx_index->Interrupt();
        g_tx_index->Stop();
        m_node.node.validation_signals->SyncWithValidationInterfaceQueue();
        g_tx_index.reset();
    }

    // Runs before the fixture's members are destroyed. The index holds a chain interface made from
    // m_node, so it has to be gone before the node is.
    void TearDown() override { StopTxIndex(); }
};

/** One utxoupdatepsvt call: the inputs (with preset records), the caller's transactions, and either
 *  the UTXO kinds per input or the error. */
struct SourceCase {
    std::string name;
    std::vector<COutPoint> spent;
    std::vector<PSVTInput> records;
    std::vector<CTransactionRef> prev_txs;
    // One entry per input, and the length is checked too. It stays empty in the cases that expect
    // an error.
    std::vector<Utxo> kinds;
    // Code 0 means the call should succeed and kinds applies. With any other code, both the code
    // and the full message must match.
    std::pair<int, std::string> error{0, "no error"};
};

// No transaction index is running here, so a confirmed version 0 output yields only its witness
// UTXO unless the caller or the record brings the whole transaction.
TEST_F(PsvtUpdateTest, LooksUpSpentOutputsInFixedOrder)
{
    RpcTableCaller rpc{&RegisterRawTransactionRPCCommands, &m_node.node};
    PSVTInput with_full;
    with_full.non_witness_utxo = m_spend;
    PSVTInput with_stale_witness;
    // Matches no real coin, so a test can tell whether the record was kept or overwritten.
    with_stale_witness.witness_utxo = CTxOut{7, CScript() << OP_1};
    PSVTInput with_taproot_witness;
    with_taproot_witness.witness_utxo = m_taproot_tx->vout[0];
    // No transaction on the chain or in the pool has this txid, so the node has no source for the
    // output.
    const COutPoint unknown{Txid::FromUint256(uint256::ONE), 0};
    const COutPoint mldsa{m_mldsa_coinbase->GetHash(), 0};
    const COutPoint taproot{m_taproot_tx->GetHash(), 0};
    const std::string spend_id{m_spend->GetHash().GetHex()};

    // Three results are easy to misread. Spend output 0 is already spent by m_pooled, yet it still
    // gives WITNESS, because the lookup sees the pool's new outputs but not its spends. m_pooled
    // has a single output, so index 1 is quietly left at NONE, while the same kind of overrun in a
    // caller's transaction (index 2 of two outputs) is an error. Whole transactions are dropped
    // when taproot is the only kind of input, but a single version 0 input keeps them for both.
    const std::vector<SourceCase> cases{
        {"a confirmed key-hash witness output comes from the UTXO set", {{m_spend->GetHash(), 1}}, {}, {}, {Utxo::WITNESS}},
        {"the caller's transaction gives the whole transaction", {{m_spend->GetHash(), 1}}, {}, {m_spend}, {Utxo::FULL}},
        {"a pool transaction gives the whole transaction", {{m_pooled->GetHash(), 0}}, {}, {}, {Utxo::FULL}},
        {"an unknown outpoint stays without UTXO", {unknown}, {}, {}, {Utxo::NONE}},
        {"a spent output stays without UTXO", {{m_split->GetHash(), 1}}, {}, {}, {Utxo::NONE}},
        {"the UTXO set's view of the pool adds outputs but marks no spends", {{m_spend->GetHash(), 0}}, {}, {}, {Utxo::WITNESS}},
        {"a record's own whole transaction is kept", {{m_spend->GetHash(), 1}}, {with_full}, {}, {Utxo::FULL}},
        {"an ML-DSA coin comes from the UTXO set, replacing the record's", {mldsa}, {with_stale_witness}, {}, {Utxo::WITNESS}},
        {"a record's witness UTXO stays when the node lacks the coin", {unknown}, {with_stale_witness}, {}, {Utxo::WITNESS}},
        {"output index 1 of a two-output caller transaction", {{m_spend->GetHash(), 1}}, {}, {m_spend}, {Utxo::FULL}},
        {"a pool transaction short of the index is not attached", {{m_pooled->GetHash(), 1}}, {}, {}, {Utxo::NONE}},
        {"all taproot witness UTXOs drop the whole transactions", {taproot}, {with_taproot_witness}, {m_taproot_tx}, {Utxo::WITNESS}},
        {"one version 0 spend keeps them", {taproot, {m_spend->GetHash(), 1}}, {with_taproot_witness}, {m_taproot_tx, m_spend},
         {Utxo::FULL, Utxo::FULL}},
        {"a txid given twice fails even when unused", {unknown}, {}, {m_spend, m_spend}, {},
         {-22, "Duplicate txids in prev_txs " + spend_id}},
        {"output index 2 of a two-output caller transaction", {{m_spend->GetHash(), 2}}, {}, {m_spend}, {},
         {-22, "Previous tx has too few outputs for PSVT input " + spend_id}},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        UniValue prev_txs{UniValue::VARR};
        for (const CTransactionRef& tx : c.prev_txs) prev_txs.push_back(Hex(tx));
        // The null in second place leaves out the descriptors, so the results come from the lookup
        // alone.
        const UniValue params{Params({Psvt(c.spent, c.records), UniValue{}, prev_txs})};
        if (c.error.first != 0) {
            EXPECT_EQ(rpc.Error("utxoupdatepsvt", params), c.error);
            continue;
        }
        const PartiallySignedTransaction psvt{FromBase64(rpc.Call("utxoupdatepsvt", params).get_str())};
        ASSERT_EQ(psvt.inputs.size(), c.kinds.size());
        for (size_t i{0}; i < c.kinds.size(); ++i) {
            EXPECT_EQ(KindOf(psvt.inputs[i]), c.kinds[i]) << "input " << i;
            // FULL says only that some transaction is attached. The txid check proves that it is
            // the one the outpoint names.
            if (psvt.inputs[i].non_witness_utxo) {
                EXPECT_EQ(psvt.inputs[i].non_witness_utxo->GetHash(), c.spent[i].hash);
            }
        }
    }
    // The ML-DSA coin's own output replaced the record's.
    const PartiallySignedTransaction updated{
        FromBase64(rpc.Call("utxoupdatepsvt", Params({Psvt({mldsa}, {with_stale_witness})})).get_str())};
    // KindOf reports WITNESS for the stale record and for the real coin alike, so only comparing
    // the output itself shows the replacement.
    EXPECT_EQ(updated.inputs[0].witness_utxo, m_mldsa_coinbase->vout[0]);
    EXPECT_EQ(rpc.Error("utxoupdatepsvt", Params({"cHN2dP8="})).first, -22);
}

TEST_F(PsvtUpdateTest, TransactionIndexComesAfterTheCallersTransactions)
{
    RpcTableCaller rpc{&RegisterRawTransactionRPCCommands, &m_node.node};
    // Without the index a confirmed key-hash output gives only the spent output.
    const COutPoint split0{m_split->GetHash(), 0};
    // Has to run before the index starts. The same outpoint gives FULL in the first case below,
    // which pins the difference on the index.
    EXPECT_EQ(KindOf(FromBase64(rpc.Call("utxoupdatepsvt", Params({Psvt({split0})})).get_str()).inputs[0]), Utxo::WITNESS);

    StartTxIndex();
    struct Case {
        std::string name;
        COutPoint spent;
        bool give_split;
        Utxo kind;
        std::pair<int, std::string> error{0, "no error"};
    };
    // The split has four outputs, so index 9 is past its end. When the transaction comes from the
    // index the input is just left blank, but when it comes from the caller the call fails. The
    // error in the last case therefore shows that the caller's copy is consulted first, since the
    // index holds the same transaction.
    const std::vector<Case> cases{
        {"the index gives the whole transaction", split0, false, Utxo::FULL},
        {"an index entry short of the index is not attached", {m_split->GetHash(), 9}, false, Utxo::NONE},
        {"the caller's transaction is looked at before the index", {m_split->GetHash(), 9}, true, Utxo::NONE,
         {-22, "Previous tx has too few outputs for PSVT input " + m_split->GetHash().GetHex()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UniValue prev_txs{c.give_split ? Strings({Hex(m_split)}) : UniValue{UniValue::VARR}};
        const UniValue params{Params({Psvt({c.spent}), UniValue{UniValue::VARR}, prev_txs})};
        if (c.error.first != 0) {
            EXPECT_EQ(rpc.Error("utxoupdatepsvt", params), c.error);
            continue;
        }
        const PartiallySignedTransaction psvt{FromBase64(rpc.Call("utxoupdatepsvt", params).get_str())};
        EXPECT_EQ(KindOf(psvt.inputs[0]), c.kind);
    }
}

// The descriptor carries the private key, so the call would have what it needs to sign. Derivation
// paths must appear on both the input and the output, while signatures, final scripts and a
// sighash type must not.
TEST_F(PsvtUpdateTest, UpdateNeverSignsEvenWithPrivateDescriptors)
{
    RpcTableCaller rpc{&RegisterRawTransactionRPCCommands, &m_node.node};
    const std::string wpkh{"wpkh(" + m_wif + ")"};
    const PartiallySignedTransaction psvt{
        FromBase64(rpc.Call("utxoupdatepsvt", Params({Psvt({{m_spend->GetHash(), 1}}), Strings({wpkh})})).get_str())};
    const PSVTInput& input{psvt.inputs[0]};
    EXPECT_EQ(KindOf(input), Utxo::WITNESS);
    EXPECT_EQ(input.vep32_derivs.size(), 1U);
    EXPECT_EQ(psvt.outputs[0].vep32_derivs.size(), 1U);
    EXPECT_TRUE(input.partial_signatures.empty());
    EXPECT_FALSE(input.IsSigned());
    EXPECT_FALSE(input.sighash.has_value());
}

TEST_F(PsvtUpdateTest, ProcessSignsFinalizesAndReports)
{
    RpcTableCaller rpc{&RegisterRawTransactionRPCCommands, &m_node.node};
    const COutPoint coin{m_spend->GetHash(), 1};
    // Leaves SPEND_FEE as the fee, because the finished transactions go through the pool's
    // acceptance checks below.
    const CAmount value{m_spend->vout[1].nValue - SPEND_FEE};
    const std::string psvt_text{Psvt({coin}, {}, value)};
    const UniValue wpkh{Strings({"wpkh(" + m_wif + ")"})};
    // This object takes the place of the sighash name as the third argument and carries the
    // remaining settings by key.
    UniValue no_finalize{UniValue::VOBJ};
    no_finalize.pushKV("finalize", false);
    no_finalize.pushKV("sighashtype", "SINGLE|ANYONECANPAY");
    UniValue no_derivs{UniValue::VOBJ};
    no_derivs.pushKV("vep32derivs", false);
    UniValue null_sighash{UniValue::VOBJ};
    null_sighash.pushKV("sighashtype", UniValue{});

    struct Case {
        std::string name;
        UniValue params;
        bool complete;
        std::optional<int> sighash;
        size_t derivs;
    };
    // The recorded sighash is not always just the named flags. ALL|UNIFIED gives 0x01 | 0x20 =
    // 0x21, while SINGLE|ANYONECANPAY is 0x03 | 0x80 = 0x83 and is expected as 0xA3, so the 0x20
    // bit is set there without being named.
    const std::vector<Case> cases{
        {"defaults sign and finalize", Params({psvt_text, wpkh}), true, std::nullopt, 1},
        {"a positional sighash name without finalizing", Params({psvt_text, wpkh, "ALL|UNIFIED", true, false}), false, 0x21, 1},
        {"the options object without finalizing", Params({psvt_text, wpkh, no_finalize}), false, 0xA3, 1},
        {"no derivation paths when vep32derivs is false", Params({psvt_text, wpkh, no_derivs}), true, std::nullopt, 0},
        {"no descriptors still fill the spent output", Params({psvt_text, UniValue{UniValue::VARR}}), false, std::nullopt, 0},
        {"a null sighashtype key means the default", Params({psvt_text, wpkh, null_sighash}), true, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UniValue reply{rpc.Call("descriptorprocesspsvt", c.params)};
        EXPECT_EQ(reply["complete"].get_bool(), c.complete);
        EXPECT_EQ(reply.exists("hex"), c.complete);
        const PartiallySignedTransaction psvt{FromBase64(reply["psvt"].get_str())};
        const PSVTInput& input{psvt.inputs[0]};
        EXPECT_EQ(KindOf(input), Utxo::WITNESS);
        // An empty sighash in a case means nothing is checked here, not that the record must lack
        // one.
        if (c.sighash) {
            EXPECT_EQ(input.sighash, c.sighash);
            EXPECT_EQ(input.partial_signatures.size(), 1U);
        }
        // A partial signature alone does not count as signed: both cases without finalizing hold
        // one and still expect false.
        EXPECT_EQ(input.IsSigned(), c.complete);
        EXPECT_EQ(psvt.outputs[0].vep32_derivs.size(), c.derivs);
        if (!c.complete) continue;
        CMutableTransaction mtx;
        // The last two arguments allow only the form with witness data, which is the form these
        // signed spends use.
        ASSERT_TRUE(DecodeTxHex(mtx, reply["hex"].get_str(), false, true));
        const MempoolAcceptResult accepted{TestAccept(mtx)};
        EXPECT_EQ(accepted.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << accepted.m_state.ToString();
    }

    // No inputs: complete, with the transaction.
    const UniValue empty{rpc.Call("descriptorprocesspsvt", Params({Psvt({}), UniValue{UniValue::VARR}}))};
    EXPECT_TRUE(empty["complete"].get_bool());
    CMutableTransaction no_inputs;
    // Without inputs only the form without witness data reads it back.
    ASSERT_TRUE(DecodeTxHex(no_inputs, empty["hex"].get_str(), true, false));
    EXPECT_TRUE(no_inputs.vin.empty());
    EXPECT_EQ(no_inputs.vout.size(), 1U);
}

// Signs two inputs in one go, then feeds back variants in which some inputs are already final.
// Such inputs are not signed again, but they still have to verify before the call returns a
// transaction.
TEST_F(PsvtUpdateTest, ProcessChecksInputsFinishedBeforeTheCall)
{
    RpcTableCaller rpc{&RegisterRawTransactionRPCCommands, &m_node.node};
    const std::vector<COutPoint> coins{{m_split->GetHash(), 0}, {m_spend->GetHash(), 1}};
    const CAmount value{m_split->vout[0].nValue + m_spend->vout[1].nValue - SPEND_FEE};
    const UniValue wpkh{Strings({"wpkh(" + m_wif + ")"})};
    const UniValue both{rpc.Call("descriptorprocesspsvt", Params({Psvt(coins, {}, value), wpkh}))};
    ASSERT_TRUE(both["complete"].get_bool()) << both.write();
    const PartiallySignedTransaction signed_both{FromBase64(both["psvt"].get_str())};

    // Input 0 arrives final, input 1 is signed again by this call: the same transaction comes out.
    PartiallySignedTransaction half{signed_both};
    // Removes only the final witness of input 1. Its spent output stays in the record, and input 0
    // stays final.
    half.inputs[1].final_scriptwitness.SetNull();
    const UniValue mixed{rpc.Call("descriptorprocesspsvt", Params({ToBase64(half), wpkh}))};
    ASSERT_TRUE(mixed["complete"].get_bool()) << mixed.write();
    // Equal hex also requires signing to be deterministic: the same key and transaction must give
    // the same signature on the second call.
    EXPECT_EQ(mixed["hex"].get_str(), both["hex"].get_str());
    CMutableTransaction mtx;
    ASSERT_TRUE(DecodeTxHex(mtx, mixed["hex"].get_str(), false, true));
    const MempoolAcceptResult accepted{TestAccept(mtx)};
    EXPECT_EQ(accepted.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << accepted.m_state.ToString();

    // Final scripts that came with the PSVT are checked before a transaction is handed out.
    PartiallySignedTransaction forged{half};
    // Flips one bit in the first witness element and keeps its length, so the witness still has
    // the right shape and fails only when it is verified. The copy is taken from half, so input 1
    // is still open and gets signed by the call.
    forged.inputs[0].final_scriptwitness.stack.at(0).at(10) ^= 1;
    PSVTInput orphan_record;
    // The witness is a real one, but it sits on an outpoint the node cannot find, so there is no
    // spent output to verify it against.
    orphan_record.final_scriptwitness = signed_both.inputs[0].final_scriptwitness;
    struct Case {
        std::string name;
        std::string psvt;
    };
    const std::vector<Case> cases{
        {"a final input whose signature does not verify", ToBase64(forged)},
        {"a final input whose spent output is nowhere", Psvt({{Txid::FromUint256(uint256::ONE), 7}}, {orphan_record})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [code, message]{rpc.Error("descriptorprocesspsvt", Params({c.psvt, wpkh}))};
        EXPECT_EQ(code, -1);
        // Looks for the failed expression inside the message, so any other text around it does not
        // matter. Renaming the variables in that expression would break this check.
        EXPECT_NE(message.find("FinalizeAndExtractPSVT(psvtx_copy, mtx)"), std::string::npos) << message;
    }
}

// No previous transaction is supplied, so the coin has to come from the UTXO set. It is the
// coinbase of height 1, mature by now, and the pool check confirms that the ML-DSA signature
// really spends it.
TEST_F(PsvtUpdateTest, ProcessSpendsMlDsaCoins)
{
    RpcTableCaller rpc{&RegisterRawTransactionRPCCommands, &m_node.node};
    const CAmount value{m_mldsa_coinbase->vout[0].nValue - SPEND_FEE};
    const UniValue reply{rpc.Call("descriptorprocesspsvt", Params({Psvt({{m_mldsa_coinbase->GetHash(), 0}}, {}, value),
                                                                   Strings({"mldsa(" + m_wif + ")"})}))};
    ASSERT_TRUE(reply["complete"].get_bool()) << reply.write();
    CMutableTransaction mtx;
    ASSERT_TRUE(DecodeTxHex(mtx, reply["hex"].get_str(), false, true));
    const MempoolAcceptResult accepted{TestAccept(mtx)};
    EXPECT_EQ(accepted.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << accepted.m_state.ToString();
}

// Where a case name speaks of order, two arguments are bad at once, and the error returned shows
// which check ran first: descriptors, then options, then decoding the PSVT.
TEST_F(PsvtUpdateTest, ProcessErrorsComeInOrder)
{
    RpcTableCaller rpc{&RegisterRawTransactionRPCCommands, &m_node.node};
    const std::string psvt_text{Psvt({{m_spend->GetHash(), 1}})};
    const UniValue wpkh{Strings({"wpkh(" + m_wif + ")"})};
    UniValue unknown_key{UniValue::VOBJ};
    unknown_key.pushKV("sighash", "ALL");
    UniValue finalize_only{UniValue::VOBJ};
    finalize_only.pushKV("finalize", false);
    UniValue bad_prevtxs{UniValue::VOBJ};
    bad_prevtxs.pushKV("prevtxs", Strings({Hex(m_spend), Hex(m_spend)}));
    // The object check lets null values through; reading one as a flag or a list then fails.
    const auto with_key{[](const std::string& key, const UniValue& value) {
        UniValue options{UniValue::VOBJ};
        options.pushKV(key, value);
        return options;
    }};

    struct Case {
        std::string name;
        UniValue params;
        int code;
        std::string message;
    };
    // The two kinds of bad flag fail at different points, as their messages show. The string "yes"
    // is caught by the object check, which names the field finalize. A null passes that check and
    // fails when it is read, so its message names no field. Even that later failure comes before
    // the PSVT is decoded, as the last case shows.
    const std::vector<Case> cases{
        {"a lower-case sighash name", Params({psvt_text, wpkh, "all"}), -8, "'all' is not a valid sighash parameter."},
        {"an unknown options key", Params({psvt_text, wpkh, unknown_key}), -3, "Unexpected key sighash"},
        {"a descriptor error comes before an options error", Params({psvt_text, Strings({"wpkh(nokey)"}), "all"}), -5, ""},
        {"an options error comes before a PSVT error", Params({"not base64", wpkh, "all"}), -8, "'all' is not a valid sighash parameter."},
        {"a PSVT that does not decode", Params({"not base64", wpkh}), -22, "TX decode failed invalid base64"},
        {"duplicate caller transactions", Params({psvt_text, wpkh, bad_prevtxs}), -22,
         "Duplicate txids in prev_txs " + m_spend->GetHash().GetHex()},
        {"a scan object of neither kind", Params({psvt_text, Params({UniValue{5}})}), -8, "Scan object needs to be either a string or an object"},
        {"an options flag of the wrong type", Params({psvt_text, wpkh, with_key("finalize", "yes")}), -3,
         "JSON value of type string for field finalize is not of expected type bool"},
        {"a null vep32derivs", Params({psvt_text, wpkh, with_key("vep32derivs", UniValue{})}), -3,
         "JSON value of type null is not of expected type bool"},
        {"a null finalize", Params({psvt_text, wpkh, with_key("finalize", UniValue{})}), -3,
         "JSON value of type null is not of expected type bool"},
        {"a null prevtxs", Params({psvt_text, wpkh, with_key("prevtxs", UniValue{})}), -3,
         "JSON value of type null is not of expected type array"},
        {"a null options key comes before a PSVT error", Params({"not base64", wpkh, with_key("finalize", UniValue{})}), -3,
         "JSON value of type null is not of expected type bool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [code, message]{rpc.Error("descriptorprocesspsvt", c.params)};
        EXPECT_EQ(code, c.code) << message;
        // An empty message means only the code is compared. The descriptor error uses this, so its
        // wording may change freely.
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        }
    }
    // The options object together with a fourth parameter: the help text.
    const auto [code, help]{rpc.Error("descriptorprocesspsvt", Params({psvt_text, wpkh, finalize_only, true}))};
    EXPECT_EQ(code, -1);
    // Starting rfind at position 0 makes it a prefix test: it gives 0 when the help opens with
    // this text and npos otherwise. finalize_only is valid by itself, so the extra fourth argument
    // is what brings up the help.
    EXPECT_EQ(help.rfind("descriptorprocesspsvt \"psvt\"", 0), 0U) << help.substr(0, 200);
}

} // namespace rpc_psvt_update_tests
