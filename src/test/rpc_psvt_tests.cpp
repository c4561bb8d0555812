// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/rawtransaction.h>

#include <base58.h>
#include <consensus/amount.h>
#include <key.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <pubkey.h>
#include <rpc/server.h>
#include <script/script.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <streams.h>
#include <test/util/chainselect.h>
#include <test/util/rpc_table_caller.h>
#include <test/util/signing.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <zozo_io.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace rpc_psvt_tests {

using Bytes = std::vector<unsigned char>;
using signing_testing::AddKey;
using signing_testing::KeyFromNumber;
using signing_testing::P2PKH;
using signing_testing::P2WPKH;

// Serializes into a byte stream and encodes that, giving the text form the RPC calls take.
// FromBase64 goes the other way, so two PSVTs can be compared through their texts.
std::string ToBase64(const PartiallySignedTransaction& psvt)
{
    DataStream stream;
    SerializePSVT(psvt, stream);
    return Base64Encode(std::span{stream});
}

// Uses EXPECT_TRUE because gtest's ASSERT macros cannot appear in a function that returns a value.
// After a failed parse the test therefore runs on with whatever the parser left in psvt, and the
// logged error is the first thing to read.
PartiallySignedTransaction FromBase64(const std::string& text)
{
    PartiallySignedTransaction psvt;
    std::string error;
    EXPECT_TRUE(ParsePsvtBase64(psvt, text, error)) << error;
    return psvt;
}

/** A one-element parameter list holding an array of texts. */
UniValue ListParam(const std::vector<std::string>& texts)
{
    // An empty texts gives [[]], one parameter that is an empty list, and not a call without
    // parameters. The "empty" and "none" cases below depend on that difference.
    UniValue list{UniValue::VARR};
    for (const std::string& text : texts) list.push_back(text);
    UniValue params{UniValue::VARR};
    params.push_back(std::move(list));
    return params;
}

// Without a flag the second parameter is left out altogether, so the RPC's own default applies. A
// flag of false is still sent, since the test is on the optional and not on the bool inside it.
UniValue Params(const std::string& text, std::optional<bool> flag = std::nullopt)
{
    UniValue params{UniValue::VARR};
    params.push_back(text);
    if (flag) params.push_back(*flag);
    return params;
}

/** One spent output per entry of scripts (prevout tag:i), one output of 1000 per entry of outputs; witness UTXOs filled. */
PartiallySignedTransaction MakePsvt(const std::vector<CScript>& scripts, size_t outputs, uint8_t tag = 0x50,
                                    CAmount amount = 100'000)
{
    CMutableTransaction tx;
    // Inputs share one made-up txid and differ by output index, so they are distinct within a
    // PSVT. Two PSVTs clash on their inputs unless their tags differ, which the join tests use
    // both ways.
    for (size_t i{0}; i < scripts.size(); ++i) tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{tag}), static_cast<uint32_t>(i)});
    for (size_t i{0}; i < outputs; ++i) tx.vout.emplace_back(1000, CScript() << OP_1);
    PartiallySignedTransaction psvt{tx};
    // The per-input and per-output records run parallel to vin and vout. A test that changes one
    // list has to change the other as well.
    psvt.inputs.resize(tx.vin.size());
    psvt.outputs.resize(tx.vout.size());
    // With the default amount, one input and one output leave a fee of 100000 - 1000 = 99000, the
    // figure several expected texts below contain.
    for (size_t i{0}; i < scripts.size(); ++i) psvt.inputs[i].witness_utxo = CTxOut{amount, scripts[i]};
    return psvt;
}

// Signs one input with a provider that holds this key alone, so an input locked to another key
// cannot be completed by it. With finalize false the signature stays among the partial records;
// with true the input gets its final scripts.
bool Sign(const CKey& key, PartiallySignedTransaction& psvt, int index, bool finalize)
{
    FlatSigningProvider provider;
    AddKey(provider, key);
    // Computed afresh from the PSVT on each call, because the signature hash covers the
    // transaction and the spent outputs. Prevouts, amounts and scripts must have their final
    // values before signing, or the signature no longer fits.
    const PrecomputedTransactionData txdata{PrecomputePSVTData(psvt)};
    return SignPSVTInput(provider, psvt, index, &txdata, SIGHASH_ALL, nullptr, finalize);
}

class RpcPsvtTest : public signing_testing::SigningContextTest
{
protected:
    // Members are built in the order they are declared, so the chain is selected before the
    // command table and the keys exist.
    SelectedChain m_chain{ChainType::REGTEST};
    RpcTableCaller m_rpc{&RegisterRawTransactionRPCCommands};
    // Multisig() builds its script from the same numbers 31 and 32. The analysis test expects the
    // ids of these two keys as missing signers, so the numbers have to be changed together.
    const CKey m_k1{KeyFromNumber(31)};
    const CKey m_k2{KeyFromNumber(32)};
};

// Code and message that each of the five RPCs tested here gives for text that does not decode, in
// the pair form that m_rpc.Error is compared with.
const std::pair<int, std::string> NOT_BASE64{-22, "TX decode failed invalid base64"};

// ---- combinepsvt ----

TEST_F(RpcPsvtTest, CombineMergesHalvesAndRefusesOthers)
{
    // Each input is locked to a different key, so two signers can each complete one half
    // independently.
    PartiallySignedTransaction base{MakePsvt({P2WPKH(m_k1.GetPubKey()), P2WPKH(m_k2.GetPubKey())}, 1)};
    // A global record under an unknown key is put in before the copies are made, so both halves
    // carry it and the combined PSVT must still have it once.
    base.unknown[{0x70, 0x01}] = {0x02};
    PartiallySignedTransaction half_a{base};
    PartiallySignedTransaction half_b{base};
    ASSERT_TRUE(Sign(m_k1, half_a, 0, /*finalize=*/false));
    ASSERT_TRUE(Sign(m_k2, half_b, 1, /*finalize=*/false));
    // Confirms the starting point: half_b has nothing for input 0, so a signature found there
    // after combining can only have come from half_a.
    ASSERT_TRUE(half_b.inputs[0].partial_signatures.empty());

    // One element comes back re-encoded, unchanged.
    EXPECT_EQ(m_rpc.Call("combinepsvt", ListParam({ToBase64(base)})).get_str(), ToBase64(base));

    const PartiallySignedTransaction combined{FromBase64(m_rpc.Call("combinepsvt", ListParam({ToBase64(half_a), ToBase64(half_b)})).get_str())};
    EXPECT_EQ(combined.inputs[0].partial_signatures, half_a.inputs[0].partial_signatures);
    EXPECT_EQ(combined.inputs[1].partial_signatures, half_b.inputs[1].partial_signatures);
    EXPECT_EQ(combined.unknown, base.unknown);

    // The tag 0x51 changes the txid being spent, which makes this a different transaction from
    // base even though its first script is the same.
    const PartiallySignedTransaction other{MakePsvt({P2WPKH(m_k1.GetPubKey())}, 1, 0x51)};
    // The third case holds both a mismatch and undecodable text and expects the decoding error.
    // All texts must therefore be decoded before any are compared.
    const struct Case {
        const char* name;
        UniValue params;
        std::pair<int, std::string> error;
    } cases[]{
        {"empty", ListParam({}), {-8, "Parameter 'txs' cannot be empty"}},
        {"different transactions", ListParam({ToBase64(base), ToBase64(other)}), {-8, "PSVTs not compatible (different transactions)"}},
        {"bad text after a clash", ListParam({ToBase64(base), ToBase64(other), "not base64"}), NOT_BASE64},
        {"bytes that are no PSVT", ListParam({ToBase64(base), "AAAA"}), {-22, "TX decode failed " + [] {
             // "AAAA" is valid base64 for three zero bytes, so it passes the decoding step and
             // fails as a PSVT. The expected detail is taken from the parser itself, and the test
             // fixes only the prefix and the code.
             PartiallySignedTransaction p;
             std::string error;
             (void)ParsePsvtBase64(p, "AAAA", error);
             return error;
         }()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(m_rpc.Error("combinepsvt", c.params), c.error);
    }
}

// ---- finalizepsvt ----

TEST_F(RpcPsvtTest, FinalizeExtractsOrReturnsThePsvt)
{
    // A key-hash input (no witness) beside a witness one: the witness form writes 0x00 for the first.
    PartiallySignedTransaction mixed{MakePsvt({P2PKH(m_k1.GetPubKey()), P2WPKH(m_k2.GetPubKey())}, 1)};
    // A key-hash input is signed against the whole previous transaction, not a witness UTXO. Input
    // 0 is therefore moved from its made-up prevout to a real transaction that pays the same
    // script.
    CMutableTransaction prev;
    prev.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{0x33}), 0});
    prev.vout.emplace_back(100'000, P2PKH(m_k1.GetPubKey()));
    // The hash is taken only after prev has its input and output, since any later change to prev
    // would alter it. This must also come before signing, because both signatures cover the
    // prevouts.
    mixed.tx->vin[0].prevout = COutPoint{prev.GetHash(), 0};
    mixed.inputs[0].witness_utxo.SetNull();
    mixed.inputs[0].non_witness_utxo = MakeTransactionRef(prev);
    // Copied once the prevout is settled but before any signature exists, as the starting point
    // for the legacy and half-signed variants further down.
    PartiallySignedTransaction unsigned_mixed{mixed};
    ASSERT_TRUE(Sign(m_k1, mixed, 0, /*finalize=*/false));
    ASSERT_TRUE(Sign(m_k2, mixed, 1, /*finalize=*/false));

    // No flag is passed, so this call also shows that extracting is the default.
    const UniValue extracted{m_rpc.Call("finalizepsvt", Params(ToBase64(mixed)))};
    EXPECT_EQ(extracted.get_keys(), (std::vector<std::string>{"hex", "complete"}));
    EXPECT_TRUE(extracted["complete"].get_bool());
    const std::string hex{extracted["hex"].get_str()};
    // version, then marker 0x00 and flag 0x01
    EXPECT_EQ(hex.substr(8, 4), "0001");
    CMutableTransaction finished;
    // Only the extended format is allowed, so a transaction written without marker and flag would
    // fail to decode here.
    ASSERT_TRUE(DecodeTxHex(finished, hex, /*try_legacy=*/false, /*try_extended=*/true));
    EXPECT_FALSE(finished.vin[0].scriptSig.empty());
    EXPECT_TRUE(finished.vin[0].scriptWitness.IsNull());
    // A key-hash witness has two items, the signature and the public key.
    EXPECT_EQ(finished.vin[1].scriptWitness.stack.size(), 2U);
    EXPECT_EQ(EncodeTxHex(CTransaction{finished}), hex);
    // The empty witness of input 0 is the single byte 0x00 just before input 1's two-item stack.
    EXPECT_NE(hex.find("0002"), std::string::npos);

    // Without any witness there is no marker.
    PartiallySignedTransaction legacy{unsigned_mixed};
    // Input 1 is dropped before signing. SIGHASH_ALL covers every input, so a signature made with
    // both present would be invalid for the shortened transaction.
    legacy.tx->vin.resize(1);
    legacy.inputs.resize(1);
    // This input is already final when the RPC gets it, unlike those of mixed, so the call has
    // only to extract it.
    ASSERT_TRUE(Sign(m_k1, legacy, 0, /*finalize=*/true));
    const std::string legacy_hex{m_rpc.Call("finalizepsvt", Params(ToBase64(legacy)))["hex"].get_str()};
    // Hex digits 8 and 9 are the fifth byte, straight after the four-byte version. In the witness
    // form above the same place holds the marker 00.
    EXPECT_EQ(legacy_hex.substr(8, 2), "01") << "input count follows the version";
    EXPECT_TRUE(DecodeTxHex(finished, legacy_hex, /*try_legacy=*/true, /*try_extended=*/false));

    // The same PSVT with extraction turned off: it is finalized and complete is still true, but
    // the result has a psvt field in place of hex.
    const UniValue kept{m_rpc.Call("finalizepsvt", Params(ToBase64(mixed), false))};
    EXPECT_EQ(kept.get_keys(), (std::vector<std::string>{"psvt", "complete"}));
    EXPECT_TRUE(kept["complete"].get_bool());
    EXPECT_TRUE(FromBase64(kept["psvt"].get_str()).inputs[1].IsSigned());

    // Input 1 cannot be finished: only input 0 gains its final scripts.
    PartiallySignedTransaction half{unsigned_mixed};
    ASSERT_TRUE(Sign(m_k1, half, 0, /*finalize=*/false));
    // Extraction is asked for explicitly, yet a PSVT comes back because input 1 has no signature.
    // The progress made on input 0 is kept in it.
    const UniValue partial{m_rpc.Call("finalizepsvt", Params(ToBase64(half), true))};
    EXPECT_EQ(partial.get_keys(), (std::vector<std::string>{"psvt", "complete"}));
    EXPECT_FALSE(partial["complete"].get_bool());
    const PartiallySignedTransaction back{FromBase64(partial["psvt"].get_str())};
    EXPECT_TRUE(back.inputs[0].IsSigned());
    EXPECT_FALSE(back.inputs[1].IsSigned());

    EXPECT_EQ(m_rpc.Error("finalizepsvt", Params("not base64")), NOT_BASE64);
}

// ---- joinpsvts ----

PartiallySignedTransaction Versioned(uint32_t version, uint32_t lock_time, uint8_t tag)
{
    // One input at tag:0, so two results with different tags can be joined and two with the same
    // tag collide.
    PartiallySignedTransaction psvt{MakePsvt({CScript() << OP_1}, 1, tag)};
    psvt.tx->version = version;
    psvt.tx->nLockTime = lock_time;
    return psvt;
}

// The joined version is the highest among the parts, but at least 1, and the joined lock time is
// the lowest.
TEST_F(RpcPsvtTest, JoinChoosesVersionAndLockTime)
{
    // Row one takes version 2 and lock time 0 from different parts. Row two has versions 0 and 0
    // and still gives 1, with 100 as the lower lock time. Row three needs an unsigned comparison:
    // read as signed, 0x80000000 would be negative and lose to 2.
    const struct Case {
        uint32_t v1, l1, v2, l2, version, lock_time;
    } cases[]{
        {1, 0, 2, 500000, 2, 0},
        {0, 100, 0, 0xffffffff, 1, 100},
        {0x80000000, 0, 2, 0, 0x80000000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        const PartiallySignedTransaction joined{FromBase64(
            m_rpc.Call("joinpsvts", ListParam({ToBase64(Versioned(c.v1, c.l1, 1)), ToBase64(Versioned(c.v2, c.l2, 2))})).get_str())};
        EXPECT_EQ(joined.tx->version, c.version);
        EXPECT_EQ(joined.tx->nLockTime, c.lock_time);
        EXPECT_EQ(joined.tx->vin.size(), 2U);
    }
}

// Joining needs at least two PSVTs and no outpoint used more than once across all of them.
TEST_F(RpcPsvtTest, JoinRefusals)
{
    const std::string a{ToBase64(Versioned(2, 0, 1))};
    PartiallySignedTransaction a_other_sequence{Versioned(2, 0, 1)};
    // Only the sequence number differs from a, so the two inputs are unequal as a whole but spend
    // the same outpoint. The refusal must rest on the outpoint alone.
    a_other_sequence.tx->vin[0].nSequence = 7;
    PartiallySignedTransaction twice{Versioned(2, 0, 3)};
    // The input is repeated inside a single PSVT, with its record repeated too so the lists stay
    // parallel. The message still speaks of multiple PSVTs.
    twice.tx->vin.push_back(twice.tx->vin[0]);
    twice.inputs.push_back(twice.inputs[0]);
    // Built with the txid's own ToString, the form the error message uses; the ":0" is the output
    // index that Versioned gives its only input.
    const std::string outpoint1{Txid::FromUint256(uint256{1}).ToString() + ":0"};
    const std::string outpoint3{Txid::FromUint256(uint256{3}).ToString() + ":0"};
    // In "bad later text" the first two entries already clash, but the decoding error is expected,
    // so every text is decoded before inputs are checked for duplicates.
    const struct Case {
        const char* name;
        UniValue params;
        std::pair<int, std::string> error;
    } cases[]{
        {"none", ListParam({}), {-8, "At least two PSVTs are required to join PSVTs."}},
        {"one", ListParam({a}), {-8, "At least two PSVTs are required to join PSVTs."}},
        {"bad later text", ListParam({a, a, "not base64"}), NOT_BASE64},
        {"same input", ListParam({a, a}), {-8, "Input " + outpoint1 + " exists in multiple PSVTs"}},
        {"same outpoint, other sequence", ListParam({a, ToBase64(a_other_sequence)}), {-8, "Input " + outpoint1 + " exists in multiple PSVTs"}},
        {"twice in one", ListParam({a, ToBase64(twice)}), {-8, "Input " + outpoint3 + " exists in multiple PSVTs"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(m_rpc.Error("joinpsvts", c.params), c.error);
    }
}

// Joining shuffles the entries, so a record can be checked only by what it belongs to and not by
// its position. The test gives every input and output a recognizable value and looks each one up
// again in the result.
TEST_F(RpcPsvtTest, JoinCarriesRecordsWithTheirEntries)
{
    // Every input's witness amount and every output's unknown record name its place of origin.
    std::vector<PartiallySignedTransaction> parts;
    std::map<COutPoint, CAmount> amount_of;
    std::map<CAmount, Bytes> record_of;
    for (uint8_t p{0}; p < 2; ++p) {
        PartiallySignedTransaction part{MakePsvt(std::vector<CScript>(4, P2WPKH(m_k1.GetPubKey())), 4, static_cast<uint8_t>(0x60 + p))};
        for (size_t i{0}; i < 4; ++i) {
            // Runs from 1000 to 8000 without repeats over both parts. For p = 1 and i = 2 it is
            // 1000 * (4 + 2 + 1) = 7000, and the matching output record ends in byte 7.
            const CAmount amount{1000 * (p * 4 + static_cast<CAmount>(i) + 1)};
            part.inputs[i].witness_utxo.nValue = amount;
            amount_of[part.tx->vin[i].prevout] = amount;
            part.tx->vout[i].nValue = amount;
            record_of[amount] = Bytes{0x42, static_cast<unsigned char>(amount / 1000)};
            part.outputs[i].unknown[{0x42}] = record_of[amount];
        }
        // Version and proprietary records are set in both parts so that their absence from the
        // joined PSVT means they were dropped, not that they were never there.
        part.psvt_version = 0;
        part.proprietary.insert(PSVTProprietary{0, {0x01}, {0xfc, 0x01, 0x01, 0x00}, {0x09}});
        // Both parts use key 0x77 with different values, while the next line's key includes p and
        // is unique to each part. That covers a clash and a plain union of the global unknown
        // records.
        part.unknown[{0x77}] = {p};
        part.unknown[{0x78, p}] = {p};
        CExtPubKey xpub;
        // The two parts hold different extended keys under an identical origin, so the join has to
        // merge the two sets under one map entry and lose neither key.
        xpub.pubkey = (p == 0 ? m_k1 : m_k2).GetPubKey();
        KeyOriginInfo origin;
        origin.fingerprint[0] = 0xaa;
        origin.path = {1, 2};
        part.global_xpubs[origin].insert(xpub);
        parts.push_back(std::move(part));
    }
    // Signing waits until all amounts are set, as the signature covers them. Its purpose is to put
    // a partial signature into the input so that the join can be seen to remove it.
    ASSERT_TRUE(Sign(m_k1, parts[0], 0, /*finalize=*/false));
    ASSERT_FALSE(parts[0].inputs[0].partial_signatures.empty());
    const UniValue params{ListParam({ToBase64(parts[0]), ToBase64(parts[1])})};

    // Collects the input orders seen and stops at two different ones. If all 8! = 40320 orders are
    // equally likely, twenty equal results in a row are practically impossible, so a failure
    // points to a missing shuffle.
    std::set<std::vector<COutPoint>> orders;
    for (int call{0}; call < 20 && orders.size() < 2; ++call) {
        const PartiallySignedTransaction joined{FromBase64(m_rpc.Call("joinpsvts", params).get_str())};
        ASSERT_EQ(joined.tx->vin.size(), 8U);
        ASSERT_EQ(joined.tx->vout.size(), 8U);
        std::vector<COutPoint> order;
        for (size_t i{0}; i < 8; ++i) {
            order.push_back(joined.tx->vin[i].prevout);
            // Looked up by outpoint, so a shuffle that moved vin without moving the input records
            // along with it would show up as a wrong amount.
            EXPECT_EQ(joined.inputs[i].witness_utxo.nValue, amount_of.at(joined.tx->vin[i].prevout));
            EXPECT_TRUE(joined.inputs[i].partial_signatures.empty());
            // The output's amount serves as its identity here, which works because the eight
            // amounts are all different.
            EXPECT_EQ(joined.outputs[i].unknown.at({0x42}), record_of.at(joined.tx->vout[i].nValue));
        }
        orders.insert(order);
        EXPECT_FALSE(joined.psvt_version.has_value());
        EXPECT_TRUE(joined.proprietary.empty());
        // For the shared key 0x77 the first part's value 0 is kept. The keys 0x78,0 and 0x78,1
        // both survive with their own values.
        EXPECT_EQ(joined.unknown, (PSVTUnknownMap{{{0x77}, {0}}, {{0x78, 0}, {0}}, {{0x78, 1}, {1}}}));
        ASSERT_EQ(joined.global_xpubs.size(), 1U);
        EXPECT_EQ(joined.global_xpubs.begin()->second.size(), 2U);
    }
    EXPECT_EQ(orders.size(), 2U) << "twenty joins of eight inputs gave one order";
}

// ---- analyzepsvt ----

CScript Multisig()
{
    // A 2-of-2 script, so both keys must sign, and an analysis with no signatures lists two of
    // them as missing.
    return BuildMultisigScript(2, {KeyFromNumber(31).GetPubKey(), KeyFromNumber(32).GetPubKey()}, false);
}

/** One input spending output 0 of a whole previous transaction paying 100000 to script; one output of 1000. */
PartiallySignedTransaction FullTxPsvt(const CScript& script)
{
    CMutableTransaction prev;
    prev.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{0x34}), 0});
    prev.vout.emplace_back(100'000, script);
    PartiallySignedTransaction psvt{MakePsvt({script}, 1)};
    psvt.tx->vin[0].prevout = COutPoint{prev.GetHash(), 0};
    // With the witness UTXO cleared, amount and script can come only from the whole previous
    // transaction. The prevout was pointed at its hash just above, as MakePsvt filled in a made-up
    // one.
    psvt.inputs[0].witness_utxo.SetNull();
    psvt.inputs[0].non_witness_utxo = MakeTransactionRef(prev);
    return psvt;
}

// Each PSVT stands at one step of the life cycle, and the whole JSON text is compared, so field
// order and number format count as well. The later stages are built by copying an earlier one and
// adding a single thing.
TEST_F(RpcPsvtTest, AnalyzeRendersEachStage)
{
    const CScript wpkh{P2WPKH(m_k1.GetPubKey())};
    PartiallySignedTransaction no_inputs{MakePsvt({}, 2)};
    PartiallySignedTransaction no_utxo{MakePsvt({wpkh}, 1)};
    no_utxo.inputs[0].witness_utxo.SetNull();
    PartiallySignedTransaction needs_key{MakePsvt({wpkh}, 1)};
    PartiallySignedTransaction needs_pkh{FullTxPsvt(P2PKH(m_k1.GetPubKey()))};
    PartiallySignedTransaction needs_redeem{FullTxPsvt(signing_testing::P2SH(Multisig()))};
    PartiallySignedTransaction needs_wscript{MakePsvt({signing_testing::P2WSH(Multisig())}, 1)};
    // Adding the witness script to needs_wscript moves the input from the updater to the signer,
    // since the script reveals which keys have to sign.
    PartiallySignedTransaction needs_sigs{needs_wscript};
    needs_sigs.inputs[0].witness_script = Multisig();
    PartiallySignedTransaction needs_sig{needs_key};
    // The derivation entry supplies the public key; its origin is left empty. With the key known
    // only the signature is missing, whereas needs_key stays with the updater.
    needs_sig.inputs[0].vep32_derivs[m_k1.GetPubKey()] = KeyOriginInfo{};
    PartiallySignedTransaction finalizable{needs_key};
    ASSERT_TRUE(Sign(m_k1, finalizable, 0, /*finalize=*/false));
    PartiallySignedTransaction final{needs_key};
    ASSERT_TRUE(Sign(m_k1, final, 0, /*finalize=*/true));
    PartiallySignedTransaction invalid{needs_key};
    // A negative amount makes the whole PSVT invalid. The result then has only next and error,
    // with no inputs list.
    invalid.inputs[0].witness_utxo.nValue = -5;
    const std::string key_id{HexStr(m_k1.GetPubKey().GetID())};

    // Missing scripts are named by the hash their output commits to: the 160-bit script id for a
    // redeem script and the single SHA-256 for a witness script.
    const std::string ms_id{HexStr(CScriptID{Multisig()})};
    const std::string ms_sha{HexStr(signing_testing::Sha256(signing_testing::ToBytes(Multisig())))};
    const std::string k2_id{HexStr(m_k2.GetPubKey().GetID())};
    // 99000 paid over 89 virtual bytes: 61 base bytes and a 110-byte witness (72-byte signature).
    const std::string wpkh_estimate{R"("estimated_vsize":89,"estimated_feerate":0.01112359,"fee":0.00099000,)"};
    // The fee needs only the amounts, so it is known as soon as every UTXO is. Size and fee rate
    // also need the finished input, and are left out while a key or script is missing.
    const std::string no_estimate{R"("fee":0.00099000,)"};
    // Fee rates are per 1000 virtual bytes and cut toward zero. Two signatures: 99000 * 1000 / 116
    // = 853448.2, written 0.00853448. No inputs: -2000 * 1000 / 30 = -66666.6, written
    // -0.00066666.
    const struct Case {
        const char* name;
        // A reference and not a copy, so the PSVTs named above must outlive this table.
        const PartiallySignedTransaction& psvt;
        std::string expected;
    } cases[]{
        // 30 bytes: version, two counts, two 10-byte outputs, lock time; the fee rate is negative too.
        {"no inputs", no_inputs, R"({"estimated_vsize":30,"estimated_feerate":-0.00066666,"fee":-0.00002000,"next":"extractor"})"},
        {"no utxo", no_utxo, R"({"inputs":[{"has_utxo":false,"is_final":false,"next":"updater"}],"next":"updater"})"},
        {"nothing listed as missing", needs_key, R"({"inputs":[{"has_utxo":true,"is_final":false,"next":"updater"}],)" + no_estimate + R"("next":"updater"})"},
        {"public key", needs_pkh,
         R"({"inputs":[{"has_utxo":true,"is_final":false,"next":"updater","missing":{"pubkeys":[")" + key_id + R"("]}}],)" +
             no_estimate + R"("next":"updater"})"},
        {"redeem script", needs_redeem,
         R"({"inputs":[{"has_utxo":true,"is_final":false,"next":"updater","missing":{"redeemscript":")" + ms_id + R"("}}],)" +
             no_estimate + R"("next":"updater"})"},
        {"witness script", needs_wscript,
         R"({"inputs":[{"has_utxo":true,"is_final":false,"next":"updater","missing":{"witnessscript":")" + ms_sha + R"("}}],)" +
             no_estimate + R"("next":"updater"})"},
        {"two signatures", needs_sigs,
         R"({"inputs":[{"has_utxo":true,"is_final":false,"next":"signer","missing":{"signatures":[")" + key_id + R"(",")" + k2_id +
             R"("]}}],"estimated_vsize":116,"estimated_feerate":0.00853448,"fee":0.00099000,"next":"signer"})"},
        {"one signature", needs_sig,
         R"({"inputs":[{"has_utxo":true,"is_final":false,"next":"signer","missing":{"signatures":[")" + key_id + R"("]}}],)" +
             wpkh_estimate + R"("next":"signer"})"},
        {"finalizable", finalizable, R"({"inputs":[{"has_utxo":true,"is_final":false,"next":"finalizer"}],)" + wpkh_estimate + R"("next":"finalizer"})"},
        {"final", final, R"({"inputs":[{"has_utxo":true,"is_final":true,"next":"extractor"}],)" + wpkh_estimate + R"("next":"extractor"})"},
        {"invalid", invalid, R"({"next":"creator","error":"PSVT is not valid. Input 0 has invalid value"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(m_rpc.Call("analyzepsvt", Params(ToBase64(c.psvt))).write(), c.expected);
    }
    EXPECT_EQ(m_rpc.Error("analyzepsvt", Params("not base64")), NOT_BASE64);
}

} // namespace rpc_psvt_tests

namespace rpc_psvt_tests {

// ---- decodepsvt ----

std::vector<std::string> MemberKeys(const RPCResult& array_doc)
{
    // The description is an array whose first inner element describes one entry, and that entry's
    // members carry the keys. at(0) throws if the array has no element description.
    std::vector<std::string> keys;
    for (const RPCResult& member : array_doc.m_inner.at(0).m_inner) keys.push_back(member.m_key);
    return keys;
}

// Counts the node itself plus everything below it, so a leaf gives 1 and an array around one leaf
// gives 2.
size_t CountElements(const RPCResult& doc)
{
    size_t count{1};
    for (const RPCResult& inner : doc.m_inner) count += CountElements(inner);
    return count;
}

TEST_F(RpcPsvtTest, DecodeDescriptionsListEveryRecordOnce)
{
    EXPECT_EQ(MemberKeys(DecodePsvtInputsResultDoc()),
              (std::vector<std::string>{"non_witness_utxo", "witness_utxo", "partial_signatures", "sighash", "redeem_script",
                                        "witness_script", "vep32_derivs", "final_scriptSig", "final_scriptwitness",
                                        "ripemd160_preimages", "sha256_preimages", "hash160_preimages", "hash256_preimages",
                                        "taproot_key_path_sig", "taproot_script_path_sigs", "taproot_scripts",
                                        "taproot_vep32_derivs", "taproot_internal_key", "taproot_merkle_root", "unknown",
                                        "proprietary"}));
    EXPECT_EQ(MemberKeys(DecodePsvtOutputsResultDoc()),
              (std::vector<std::string>{"redeem_script", "witness_script", "vep32_derivs", "taproot_internal_key",
                                        "taproot_tree", "taproot_vep32_derivs", "unknown", "proprietary"}));
    // The key lists above see only the top level of an entry. These totals include nested
    // descriptions and the outer array, so a field added or lost deeper down changes them.
    EXPECT_EQ(CountElements(DecodePsvtInputsResultDoc()), 70U);
    EXPECT_EQ(CountElements(DecodePsvtOutputsResultDoc()), 36U);
    // Built once: every later call hands out the same element.
    EXPECT_EQ(&DecodePsvtInputsResultDoc(), &DecodePsvtInputsResultDoc());
    EXPECT_EQ(&DecodePsvtOutputsResultDoc(), &DecodePsvtOutputsResultDoc());

    const std::string help{decodepsvt().ToString()};
    EXPECT_EQ(help, decodepsvt().ToString());
    // find returns the first match, and the input and output sections have unknown fields of their
    // own. The global one must be described before inputs for this position to come first.
    const size_t unknown_at{help.find("\"unknown\" : {")};
    const size_t inputs_at{help.find("\"inputs\" : [")};
    const size_t outputs_at{help.find("\"outputs\" : [")};
    const size_t fee_at{help.find("\"fee\" : n")};
    EXPECT_TRUE(unknown_at < inputs_at && inputs_at < outputs_at && outputs_at < fee_at) << help;
    // A second search starting just past the first match shows that the inputs section is
    // described once.
    EXPECT_EQ(help.find("\"inputs\" : [", inputs_at + 1), std::string::npos);
    EXPECT_NE(help.find("The public key with the derivation path as the value."), std::string::npos);
    EXPECT_NE(help.find("checkmodernpolicy"), std::string::npos);
}

UniValue Decode(RpcTableCaller& rpc, const PartiallySignedTransaction& psvt)
{
    return rpc.Call("decodepsvt", Params(ToBase64(psvt)));
}

TEST_F(RpcPsvtTest, DecodeBareAndFees)
{
    const CScript wpkh{P2WPKH(m_k1.GetPubKey())};
    PartiallySignedTransaction bare{MakePsvt({wpkh}, 1)};
    // Without any UTXO the amount is unknown, so the result below has no fee key and the input is
    // an empty object, while the global fields appear even when they hold nothing.
    bare.inputs[0].witness_utxo.SetNull();
    const UniValue decoded{Decode(m_rpc, bare)};
    EXPECT_EQ(decoded.get_keys(), (std::vector<std::string>{"tx", "global_xpubs", "psvt_version", "proprietary", "unknown",
                                                            "inputs", "outputs"}));
    EXPECT_EQ(decoded["global_xpubs"].write(), "[]");
    EXPECT_EQ(decoded["psvt_version"].getInt<int>(), 0);
    EXPECT_EQ(decoded["proprietary"].write(), "[]");
    EXPECT_EQ(decoded["unknown"].write(), "{}");
    EXPECT_EQ(decoded["inputs"].write(), "[{}]");
    EXPECT_EQ(decoded["outputs"].write(), "[{}]");
    EXPECT_EQ(decoded["tx"]["txid"].get_str(), CTransaction{*bare.tx}.GetHash().ToString());
    EXPECT_FALSE(decoded["tx"].exists("hex"));

    // Both UTXOs on one input: the whole transaction's amount counts, the witness one shows first.
    PartiallySignedTransaction both{FullTxPsvt(wpkh)};
    // The amount 7 contradicts the 100000 in the previous transaction on purpose. The fee of 99000
    // below shows which was used, as 7 - 1000 would have been negative.
    both.inputs[0].witness_utxo = CTxOut{7, wpkh};
    const UniValue both_decoded{Decode(m_rpc, both)};
    EXPECT_EQ(both_decoded["inputs"][0].get_keys(), (std::vector<std::string>{"witness_utxo", "non_witness_utxo"}));
    EXPECT_EQ(both_decoded["inputs"][0]["witness_utxo"]["amount"].write(), "0.00000007");
    EXPECT_EQ(both_decoded["inputs"][0]["non_witness_utxo"]["txid"].get_str(), both.tx->vin[0].prevout.hash.ToString());
    EXPECT_EQ(both_decoded["fee"].write(), "0.00099000");

    // Three outputs of 1000 against 2500 coming in give a fee of -500, which is reported as it is
    // and not suppressed.
    PartiallySignedTransaction over{MakePsvt({wpkh}, 3, 0x50, 2500)};
    EXPECT_EQ(Decode(m_rpc, over)["fee"].write(), "-0.00000500");
    PartiallySignedTransaction out_of_range{MakePsvt({wpkh}, 1)};
    out_of_range.tx->vout[0].nValue = MAX_MONEY + 1;
    EXPECT_FALSE(Decode(m_rpc, out_of_range).exists("fee"));
    // Each input amount is within range by itself, but the two add up to twice MAX_MONEY. The fee
    // is left out here too, so the running total is checked as well as the single values.
    PartiallySignedTransaction totals_over{MakePsvt({wpkh, wpkh}, 1, 0x50, MAX_MONEY)};
    EXPECT_FALSE(Decode(m_rpc, totals_over).exists("fee"));

    EXPECT_EQ(m_rpc.Error("decodepsvt", Params("not base64")), NOT_BASE64);
}

TEST_F(RpcPsvtTest, DecodeShowsEveryInputRecord)
{
    const CScript ms{Multisig()};
    PartiallySignedTransaction psvt{FullTxPsvt(signing_testing::P2WSH(ms))};
    // Taken from the previous transaction itself, so both UTXO records agree, unlike the pair in
    // the fee test.
    psvt.inputs[0].witness_utxo = psvt.inputs[0].non_witness_utxo->vout[0];
    // A reference into psvt, used again further down to add the final scripts. The inputs list
    // must not be resized while it is in use.
    PSVTInput& in{psvt.inputs[0]};
    const CPubKey pub{m_k1.GetPubKey()};
    const XOnlyPubKey xonly{pub};
    // Decoding prints records without verifying them, so two arbitrary bytes can stand in for a
    // signature. The map key is the key's id, but the output is listed under the full public key.
    in.partial_signatures[pub.GetID()] = {pub, Bytes{0x30, 0x01}};
    in.sighash = 0x21;
    in.redeem_script = CScript() << OP_1;
    in.witness_script = ms;
    KeyOriginInfo origin;
    origin.fingerprint[3] = 0x2a;
    // The top bit marks a hardened step, so 0x80000001 is written 1h and the path becomes m/1h/2.
    // The fingerprint prints in stored order, with index 3 as its last byte: 0000002a.
    origin.path = {0x80000001, 2};
    in.vep32_derivs[pub] = origin;
    in.ripemd160_preimages[uint160{0x11}] = {0x01};
    in.sha256_preimages[uint256{0x12}] = {0x02};
    in.hash160_preimages[uint160{0x13}] = {0x03};
    in.hash256_preimages[uint256{0x14}] = {0x04};
    in.taproot_key_path_sig = Bytes(64, 0x05);
    in.taproot_script_path_sigs[{xonly, uint256{0x15}}] = Bytes(64, 0x06);
    in.taproot_scripts[{Bytes{0x51}, 0xc0}].insert(Bytes(33, 0xc0));
    in.taproot_vep32_derivs[xonly] = {{uint256{0x16}}, origin};
    in.taproot_internal_key = xonly;
    in.taproot_merkle_root = uint256{0x17};
    in.unknown[{0x99, 0x01}] = {0x02};
    // The record's key is stored whole: the type byte 0xfc, the identifier length 1, the
    // identifier 0x41, the subtype 5 and the key data 0x07. Identifier and subtype are held
    // separately as well and have to agree with it.
    in.proprietary.insert(PSVTProprietary{5, {0x41}, {0xfc, 0x01, 0x41, 0x05, 0x07}, {0x08}});

    const UniValue decoded{Decode(m_rpc, psvt)};
    // Points into decoded, which therefore has to stay alive until the last check on this input.
    const UniValue& input{decoded["inputs"][0]};
    // This is the order in which fields are written, which is not that of the help text: there
    // non_witness_utxo comes first and unknown precedes proprietary.
    EXPECT_EQ(input.get_keys(),
              (std::vector<std::string>{"witness_utxo", "non_witness_utxo", "partial_signatures", "sighash", "redeem_script",
                                        "witness_script", "vep32_derivs", "ripemd160_preimages", "sha256_preimages",
                                        "hash160_preimages", "hash256_preimages", "taproot_key_path_sig",
                                        "taproot_script_path_sigs", "taproot_scripts", "taproot_vep32_derivs",
                                        "taproot_internal_key", "taproot_merkle_root", "proprietary", "unknown"}));
    const std::string pub_hex{HexStr(pub)};
    const std::string x_hex{HexStr(xonly)};
    const struct Case {
        const char* key;
        std::string expected;
    } cases[]{
        {"partial_signatures", "{\"" + pub_hex + "\":\"3001\"}"},
        {"sighash", "\"ALL|UNIFIED\""},
        {"redeem_script", R"({"asm":"1","hex":"51","type":"nonstandard"})"},
        {"vep32_derivs", R"([{"pubkey":")" + pub_hex + R"(","master_fingerprint":"0000002a","path":"m/1h/2"}])"},
        {"ripemd160_preimages", "{\"" + HexStr(uint160{0x11}) + "\":\"01\"}"},
        {"hash256_preimages", "{\"" + HexStr(uint256{0x14}) + "\":\"04\"}"},
        {"taproot_key_path_sig", "\"" + HexStr(Bytes(64, 0x05)) + "\""},
        {"taproot_script_path_sigs", R"([{"pubkey":")" + x_hex + R"(","leaf_hash":")" + HexStr(uint256{0x15}) + R"(","sig":")" +
                                         HexStr(Bytes(64, 0x06)) + R"("}])"},
        {"taproot_scripts", R"([{"script":"51","leaf_ver":192,"control_blocks":[")" + HexStr(Bytes(33, 0xc0)) + R"("]}])"},
        {"taproot_vep32_derivs", R"([{"pubkey":")" + x_hex + R"(","master_fingerprint":"0000002a","path":"m/1h/2","leaf_hashes":[")" +
                                     HexStr(uint256{0x16}) + R"("]}])"},
        {"taproot_internal_key", "\"" + x_hex + "\""},
        // Hashes in stored byte order: uint256{0x17} stores 0x17 first.
        {"taproot_merkle_root", "\"17" + std::string(62, '0') + "\""},
        {"unknown", R"({"9901":"02"})"},
        {"proprietary", R"([{"identifier":"41","subtype":5,"key":"fc01410507","value":"08"}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(input[c.key].write(), c.expected);
    }
    EXPECT_EQ(input["witness_script"]["hex"].get_str(), HexStr(ms));
    EXPECT_EQ(input["witness_script"]["type"].get_str(), "multisig");
    EXPECT_EQ(input["witness_utxo"]["scriptPubKey"].get_keys(), (std::vector<std::string>{"asm", "desc", "hex", "address", "type"}));
    EXPECT_EQ(decoded["fee"].write(), "0.00099000");

    // A signed input carries its final scripts alone: the partial records are not written with them.
    in.final_scriptSig = CScript() << Bytes{0xab, 0xcd, 0xef, 0x01, 0x23};
    // The empty first item must still be listed, as "", because the position of a witness item
    // matters.
    in.final_scriptwitness.stack = {{}, {0x01, 0x02}};
    // Held by value, since the decoded object it is taken from is a temporary that ends with this
    // statement.
    const UniValue signed_input{Decode(m_rpc, psvt)["inputs"][0]};
    EXPECT_EQ(signed_input.get_keys(), (std::vector<std::string>{"witness_utxo", "non_witness_utxo", "final_scriptSig",
                                                                 "final_scriptwitness", "proprietary", "unknown"}));
    // The script is a five-byte push, so its hex starts with the length 05. Five bytes is the
    // shortest push that asm prints as hex, since up to four are shown as a decimal number.
    EXPECT_EQ(signed_input["final_scriptSig"].write(), R"({"asm":"abcdef0123","hex":"05abcdef0123"})");
    EXPECT_EQ(signed_input["final_scriptwitness"].write(), R"(["","0102"])");
}

TEST_F(RpcPsvtTest, DecodeSighashTaprootKeysAndXpubs)
{
    const CScript wpkh{P2WPKH(m_k1.GetPubKey())};
    // The type is a full int but is named by its low byte: 257 is 0x101 and reads as ALL. In 0x83
    // the top bit adds ANYONECANPAY to SINGLE.
    const struct SighashCase {
        int type;
        std::string name;
    } sighashes[]{{0, ""}, {257, "ALL"}, {0x83, "SINGLE|ANYONECANPAY"}, {0x7f, ""}};
    for (const SighashCase& c : sighashes) {
        SCOPED_TRACE(c.type);
        PartiallySignedTransaction psvt{MakePsvt({wpkh}, 1)};
        psvt.inputs[0].sighash = c.type;
        EXPECT_EQ(Decode(m_rpc, psvt)["inputs"][0]["sighash"].get_str(), c.name);
    }

    PartiallySignedTransaction keys{MakePsvt({wpkh}, 1)};
    keys.outputs[0].taproot_internal_key = XOnlyPubKey{};
    EXPECT_FALSE(Decode(m_rpc, keys)["outputs"][0].exists("taproot_internal_key"));
    const XOnlyPubKey xonly{m_k2.GetPubKey()};
    keys.outputs[0].taproot_internal_key = xonly;
    // Two leaves at depth 1 fill a binary tree completely; a single leaf at that depth would leave
    // one branch open.
    keys.outputs[0].taproot_tree = {{1, 0xc0, Bytes{0x51}}, {1, 0xc0, Bytes{0x52}}};
    // An empty origin is still printed: its path is just "m" and its fingerprint is four zero
    // bytes.
    keys.outputs[0].vep32_derivs[m_k1.GetPubKey()] = KeyOriginInfo{};
    const UniValue output{Decode(m_rpc, keys)["outputs"][0]};
    EXPECT_EQ(output.get_keys(), (std::vector<std::string>{"vep32_derivs", "taproot_internal_key", "taproot_tree"}));
    EXPECT_EQ(output["taproot_internal_key"].get_str(), HexStr(xonly));
    EXPECT_EQ(output["taproot_tree"].write(),
              R"([{"depth":1,"leaf_ver":192,"script":"51"},{"depth":1,"leaf_ver":192,"script":"52"}])");
    EXPECT_EQ(output["vep32_derivs"][0]["path"].get_str(), "m");
    EXPECT_EQ(output["vep32_derivs"][0]["master_fingerprint"].get_str(), "00000000");

    PartiallySignedTransaction xpubs{MakePsvt({wpkh}, 1)};
    KeyOriginInfo origin;
    origin.fingerprint[0] = 0xde;
    origin.path = {0x80000000};
    // Both keys go into the set of one origin, yet the decoded list has a separate entry for each,
    // repeating the fingerprint and the path.
    for (const CKey* key : {&m_k1, &m_k2}) {
        CExtPubKey xpub;
        xpub.pubkey = key->GetPubKey();
        // Set on the key itself so that it can be found again as the first raw byte below. The
        // version bytes thus come from the stored record.
        xpub.version[0] = 0x04;
        xpubs.global_xpubs[origin].insert(xpub);
    }
    const UniValue listed{Decode(m_rpc, xpubs)["global_xpubs"]};
    ASSERT_EQ(listed.size(), 2U);
    // Gathered in a set because the listing order is not what is tested, and because a size of 2
    // then proves the entries differ.
    std::set<std::string> texts;
    for (size_t i{0}; i < 2; ++i) {
        EXPECT_EQ(listed[i]["master_fingerprint"].get_str(), "de000000");
        EXPECT_EQ(listed[i]["path"].get_str(), "m/0h");
        texts.insert(listed[i]["xpub"].get_str());
    }
    EXPECT_EQ(texts.size(), 2U);
    for (const std::string& text : texts) {
        std::vector<unsigned char> raw;
        // An extended public key is 78 bytes without its checksum: 4 version, 1 depth, 4 parent
        // fingerprint, 4 child number, 32 chain code and 33 public key. The last argument is the
        // longest result accepted.
        ASSERT_TRUE(DecodeBase58WithChecksum(text, raw, 78));
        ASSERT_EQ(raw.size(), 78U);
        EXPECT_EQ(raw[0], 0x04);
    }
}

} // namespace rpc_psvt_tests
