#include <policy/datacarrier.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <util/strencodings.h>

#include <test/util/policy_fixtures.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace datacarrier_tests {

using namespace policy_fixtures;
using policy_fixtures::Bytes; // other files of a unity batch have a Bytes of their own

namespace {

/** A 5-item witness whose fourth item marks itself with an "op" push: data_size + 3 data bytes. */
std::vector<Bytes> MarkedWitness(size_t data_size)
{
    const CScript marked = CScript() << Bytes{'o', 'p'};
    return {Bytes(data_size, 0xd0), Bytes{1}, Bytes{2}, Bytes(marked.begin(), marked.end()), Bytes(65, 0x07)};
}

/** A scriptSig that pushes 30 bytes and drops them, then pushes one: 32 embedded bytes. */
CScript DroppingScriptSig()
{
    return CScript() << Bytes(30, 0xee) << OP_DROP << Bytes{1};
}

CTxIn Input(TestCoins& coins, const CScript& spent, const CScript& script_sig = {}, std::vector<Bytes> witness = {})
{
    CTxIn in{coins.Add(spent), script_sig};
    in.scriptWitness.stack = std::move(witness);
    return in;
}

} // namespace

TEST(DataCarrier, InputDataScript)
{
    TestCoins coins;
    const CScript redeem = CScript() << Bytes(20, 0xaa) << OP_DROP << OP_1;
    const CScript modern = ModernSigScript(uint256::ONE, MODERN_SCRIPT_VERSION, 1);
    const struct {
        const char* name;
        CScript spent;
        CScript script_sig;
        std::vector<Bytes> witness;
        CScript script;
        uint32_t weight;
    } cases[] = {
        {"P2PKH", P2PKH(), DroppingScriptSig(), {}, DroppingScriptSig(), 4},
        {"P2SH", P2SH(redeem), PushOf(redeem), {}, redeem, 4},
        {"P2SH failing", P2SH(redeem), CScript() << OP_RESERVED, {}, CScript(), 0},
        {"P2SH empty stack", P2SH(redeem), DroppingScriptSig() << OP_DROP, {}, CScript(), 0},
        {"P2WPKH key-hash", P2WPKH(), {}, {LowSSig(), CompressedKeyBytes()}, CScript(), 0},
        {"P2WPKH other", P2WPKH(), {}, MarkedWitness(10), CScript(), 0},
        {"P2WSH", P2WSH(), {}, MarkedWitness(10), CScript(), 0},
        {"P2SH-wrapped P2WSH", P2SH(P2WSH()), PushOf(P2WSH()), {}, CScript(), 0},
        {"modern", modern, {}, {Bytes(100, 1)}, CScript(), 0},
        {"P2SH-wrapped modern", P2SH(modern), PushOf(modern), {Bytes(100, 1)}, CScript(), 0},
    };
    for (const auto& c : cases) {
        const CTxIn in = Input(coins, c.spent, c.script_sig, c.witness);
        const auto [script, weight] = GetInputDataScript(c.spent, in);
        EXPECT_EQ(HexStr(script), HexStr(c.script)) << c.name;
        EXPECT_EQ(weight, c.weight) << c.name;
    }
}

TEST(DataCarrier, CountBytes)
{
    TestCoins coins;
    CMutableTransaction mtx;
    mtx.vin.push_back(Input(coins, P2PKH(), DroppingScriptSig()));
    mtx.vin.push_back(Input(coins, P2WSH(), {}, MarkedWitness(100)));
    mtx.vin.push_back(Input(coins, P2WPKH(), {}, {LowSSig(), CompressedKeyBytes()}));
    Bytes stamp(32, 0);
    stamp[1] = 40; // 40 announced bytes span two outputs
    for (int i = 0; i < 6; ++i) stamp[2 + i] = static_cast<unsigned char>("stamp:"[i]);
    const CScript stamp_output = CScript() << OP_0 << stamp;
    const CScript op_return = CScript() << OP_RETURN << Bytes(20, 0xcc);
    // The stamp needs one more output after it: it counts here, as second to last.
    mtx.vout = {CTxOut{1000, P2WPKH()}, CTxOut{0, op_return}, CTxOut{1000, stamp_output}, CTxOut{1000, P2WPKH()}};
    const auto [carrier, embedded] = CountTxDataCarrierBytes(CTransaction{mtx}, coins.view);
    EXPECT_EQ(carrier, 22u);
    EXPECT_EQ(embedded, 32u + 103u + 82u);

    // As the last output the same stamp carries nothing.
    mtx.vout = {CTxOut{0, op_return}, CTxOut{1000, stamp_output}};
    const auto [carrier2, embedded2] = CountTxDataCarrierBytes(CTransaction{mtx}, coins.view);
    EXPECT_EQ(carrier2, 22u);
    EXPECT_EQ(embedded2, 32u + 103u);
}

TEST(DataCarrier, ExtraWeightByWeightPerByte)
{
    TestCoins coins;
    CMutableTransaction mtx;
    mtx.vin.push_back(Input(coins, P2PKH(), DroppingScriptSig()));           // 32 bytes at weight 4
    mtx.vin.push_back(Input(coins, P2WSH(), {}, MarkedWitness(100)));        // 103 bytes at weight 0
    mtx.vin.push_back(Input(coins, P2SH(P2WPKH()), CScript() << OP_RESERVED)); // fails to run: nothing
    mtx.vout = {CTxOut{1000, P2WPKH()}, CTxOut{0, CScript() << OP_RETURN << Bytes(20, 0xcc)}}; // 22 carrier bytes
    const CTransaction tx{mtx};
    const struct {
        uint32_t w;
        int32_t extra;
    } cases[] = {
        {0, 0},
        {1, 0},                                 // below 2 nothing is charged
        {2, 103 * 2},                           // only the witness data weighs less than 2
        {3, 103 * 3},
        {4, 103 * 4},                           // the default: OP_RETURN and scriptSig bytes already weigh 4
        {5, 103 * 5 + 32 * 1 + 22 * 1},
        {8, 103 * 8 + 32 * 4 + 22 * 4},         // every data byte four more than its weight
    };
    for (const auto& c : cases) EXPECT_EQ(DataCarrierExtraWeight(tx, coins.view, c.w), c.extra) << c.w;

    // Without witness data and at the default weight, OP_RETURN data costs nothing extra.
    CMutableTransaction plain;
    plain.vin.push_back(Input(coins, P2PKH(), CScript() << Bytes(71, 1) << CompressedKeyBytes()));
    plain.vout = mtx.vout;
    EXPECT_EQ(DataCarrierExtraWeight(CTransaction{plain}, coins.view, DEFAULT_WEIGHT_PER_DATA_BYTE), 0);
    EXPECT_EQ(DataCarrierExtraWeight(CTransaction{plain}, coins.view, 8), 22 * 4);
}

TEST(DataCarrier, ExtraWeightCap)
{
    TestCoins coins;
    CMutableTransaction mtx;
    mtx.vin.push_back(Input(coins, P2WSH(), {}, MarkedWitness(100)));
    mtx.vout = {CTxOut{0, CScript() << OP_RETURN << Bytes(36, 0xcc)}};
    const CTransaction tx{mtx};
    // 103 * w alone passes 2^31 - 1 here.
    EXPECT_EQ(DataCarrierExtraWeight(tx, coins.view, 60'000'000), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(DataCarrierExtraWeight(tx, coins.view, std::numeric_limits<uint32_t>::max()), std::numeric_limits<int32_t>::max());
    // Just below the cap the sum is exact: 103 * w + 38 * (w - 4).
    const uint32_t w = 15'000'000;
    EXPECT_EQ(DataCarrierExtraWeight(tx, coins.view, w), int64_t{103} * w + int64_t{38} * (w - 4));
}

} // namespace datacarrier_tests
