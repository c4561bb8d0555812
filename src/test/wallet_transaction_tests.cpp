// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The stored form of wallet transactions and of their states, as fixed bytes.

#include <wallet/transaction.h>

#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace wallet_transaction_tests {

template <typename... Args>
std::string Encode(const Args&... args)
{
    DataStream s;
    (s << ... << args);
    return HexStr(s);
}

/** One input spending 11..11:0 with an empty script, one output of 1000 to OP_1; a witness of one item on request. */
CMutableTransaction SimpleTx(bool witness)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0x11)}), 0});
    mtx.vout.emplace_back(1000, CScript{} << OP_1);
    if (witness) mtx.vin[0].scriptWitness.stack.push_back({0xab, 0xcd});
    return mtx;
}

const std::string TX_BODY_IN{"01" + std::string(64, '1') + "00000000" + "00" + "ffffffff"};
const std::string TX_BODY_OUT{"01" "e803000000000000" "0151"};
//! The transaction of SimpleTx(false), and of SimpleTx(true) with marker, flag and witness.
const std::string TX_PLAIN{"02000000" + TX_BODY_IN + TX_BODY_OUT + "00000000"};
const std::string TX_WITNESS{"02000000" "0001" + TX_BODY_IN + TX_BODY_OUT + "01" "02abcd" + "00000000"};

const std::string ZERO_HASH(64, '0');
const std::string ONE_HASH{"01" + std::string(62, '0')};
const std::string SOME_HASH(64, '7');

/** A stored value: the transaction, the state pair, old lists, then map, order form, times and flags. */
std::string StoredValue(const std::string& tx, const std::string& hash, int32_t index, const std::string& map,
                        const std::string& ancestors = "00")
{
    return tx + hash + "00" + Encode(index) + ancestors + map + "01" "0161" "0162" + "01000000" + "00f15365" + "01" + "00";
}

std::string Str(const std::string& text) { return Encode(text); }

wallet::CWalletTx Empty() { return wallet::CWalletTx{nullptr, wallet::TxStateInactive{}}; }

//! The tag of a state and its stored pair, for comparing states.
std::pair<size_t, std::pair<uint256, int32_t>> Shape(const wallet::TxState& state)
{
    return {state.index(), {wallet::TxStateSerializedBlockHash(state), wallet::TxStateSerializedIndex(state)}};
}

} // namespace wallet_transaction_tests

TEST(WalletTransactionTest, StatesToStoredPairsAndBack)
{
    using namespace wallet_transaction_tests;
    const uint256 block{std::vector<unsigned char>(32, 0x77)};
    struct Case {
        const char* name;
        wallet::TxState state;
        uint256 hash;
        int32_t index;
        size_t read_tag; //!< the alternative the pair reads back as
    };
    const std::vector<Case> cases{
        {"confirmed", wallet::TxStateConfirmed{block, 120, 3}, block, 3, 0},
        {"in mempool", wallet::TxStateInMempool{}, uint256::ZERO, 0, 3},
        {"block conflicted", wallet::TxStateBlockConflicted{block, 90}, block, -1, 2},
        {"inactive", wallet::TxStateInactive{false}, uint256::ZERO, 0, 3},
        {"abandoned", wallet::TxStateInactive{true}, uint256::ONE, -1, 3},
        {"unrecognized zero hash", wallet::TxStateUnrecognized{uint256::ZERO, 5}, uint256::ZERO, 5, 4},
        {"unrecognized one hash", wallet::TxStateUnrecognized{uint256::ONE, 0}, uint256::ONE, 0, 4},
        {"unrecognized below -1", wallet::TxStateUnrecognized{block, -2}, block, -2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wallet::TxStateSerializedBlockHash(c.state), c.hash);
        EXPECT_EQ(wallet::TxStateSerializedIndex(c.state), c.index);
        const wallet::TxState read{wallet::TxStateFromSerialized(c.hash, c.index)};
        ASSERT_EQ(read.index(), c.read_tag);
        // Every pair is written back as read.
        EXPECT_EQ(wallet::TxStateSerializedBlockHash(read), c.hash);
        EXPECT_EQ(wallet::TxStateSerializedIndex(read), c.index);
    }
    EXPECT_EQ(uint256::ONE.GetHex(), std::string(63, '0') + "1");

    // Heights are not stored: they read back unknown.
    const wallet::TxState confirmed{wallet::TxStateFromSerialized(block, 3)};
    EXPECT_EQ(std::get<wallet::TxStateConfirmed>(confirmed).confirmed_block_height, -1);
    EXPECT_EQ(std::get<wallet::TxStateConfirmed>(confirmed).index_in_block, 3);
    const wallet::TxState conflicted{wallet::TxStateFromSerialized(block, -1)};
    EXPECT_EQ(std::get<wallet::TxStateBlockConflicted>(conflicted).conflicting_block_height, -1);
    EXPECT_FALSE(std::get<wallet::TxStateInactive>(wallet::TxStateFromSerialized(uint256::ZERO, 0)).abandoned);
    EXPECT_TRUE(std::get<wallet::TxStateInactive>(wallet::TxStateFromSerialized(uint256::ONE, -1)).abandoned);
}

TEST(WalletTransactionTest, WrittenValueBytes)
{
    using namespace wallet_transaction_tests;
    struct Case {
        const char* name;
        bool witness;
        wallet::TxState state;
        int64_t order_pos;
        uint32_t time_smart;
        std::string value;
    };
    const std::string comment{Str("comment") + Str("hi")};
    const std::string from_account{Str("fromaccount") + "00"};
    const std::vector<Case> cases{
        // No order position and no smart time: the map gains only "fromaccount".
        {"plain", false, wallet::TxStateInactive{}, -1, 0,
         StoredValue(TX_PLAIN, ZERO_HASH, 0, "02" + comment + from_account)},
        {"witness, abandoned, ordered", true, wallet::TxStateInactive{true}, -7, 0,
         StoredValue(TX_WITNESS, ONE_HASH, -1, "03" + comment + from_account + Str("n") + Str("-7"))},
        {"in mempool is stored inactive, smart time", false, wallet::TxStateInMempool{}, 12, 4294967295U,
         StoredValue(TX_PLAIN, ZERO_HASH, 0, "04" + comment + from_account + Str("n") + Str("12") + Str("timesmart") + Str("4294967295"))},
        {"confirmed", false, wallet::TxStateConfirmed{uint256{std::vector<unsigned char>(32, 0x77)}, 5, 2}, -1, 1,
         StoredValue(TX_PLAIN, SOME_HASH, 2, "03" + comment + from_account + Str("timesmart") + Str("1"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wallet::CWalletTx wtx{MakeTransactionRef(SimpleTx(c.witness)), c.state};
        wtx.mapValue["comment"] = "hi";
        wtx.mapValue["fromaccount"] = "old"; // replaced by the empty string
        wtx.vOrderForm = {{"a", "b"}};
        wtx.m_time_received_is_tx_time = 1;
        wtx.m_time_received = 1700000000;
        wtx.m_from_me = true;
        wtx.m_order_pos = c.order_pos;
        wtx.m_time_smart = c.time_smart;
        EXPECT_EQ(Encode(wtx), c.value);
        // Writing leaves the record as it was.
        EXPECT_EQ(wtx.mapValue.size(), 2U);
        EXPECT_EQ(wtx.mapValue.at("fromaccount"), "old");

        wallet::CWalletTx read{Empty()};
        DataStream s{ParseHex(c.value)};
        s >> read;
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(read.m_tx->GetWitnessHash(), wtx.m_tx->GetWitnessHash());
        EXPECT_EQ(read.mapValue, (std::map<std::string, std::string>{{"comment", "hi"}}));
        EXPECT_EQ(read.vOrderForm, wtx.vOrderForm);
        EXPECT_EQ(read.m_time_received_is_tx_time, 1U);
        EXPECT_EQ(read.m_time_received, 1700000000U);
        EXPECT_TRUE(read.m_from_me);
        EXPECT_EQ(read.m_order_pos, c.order_pos);
        EXPECT_EQ(read.m_time_smart, c.time_smart);
        // In-mempool comes back inactive; every other state comes back with its stored pair.
        EXPECT_EQ(Shape(read.m_state), c.state.index() == 1 ? Shape(wallet::TxStateInactive{}) : Shape(c.state));
    }
}

TEST(WalletTransactionTest, ReadingStoredValues)
{
    using namespace wallet_transaction_tests;
    // One old ancestor: a transaction, a block hash, a branch of one hash, an index.
    const std::string ancestor{"01" + TX_WITNESS + SOME_HASH + "01" + SOME_HASH + "05000000"};
    struct Case {
        const char* name;
        std::string hash;
        int32_t index;
        std::string map;
        std::string ancestors;
        int64_t order_pos;
        uint32_t time_smart;
        size_t state_tag;
        std::map<std::string, std::string> kept;
    };
    const std::vector<Case> cases{
        {"spent and fromaccount dropped", ZERO_HASH, 0, "03" + Str("fromaccount") + Str("x") + Str("keep") + Str("1") + Str("spent") + Str("1"),
         "00", -1, 0, 3, {{"keep", "1"}}},
        {"blanks around n", ZERO_HASH, 0, "01" + Str("n") + Str(" 12 "), "00", 12, 0, 3, {}},
        {"smart time cut to 32 bits", ZERO_HASH, 0, "01" + Str("timesmart") + Str("4294967297"), "00", -1, 1, 3, {}},
        {"n not a number", ZERO_HASH, 0, "01" + Str("n") + Str("abc"), "00", 0, 0, 3, {}},
        {"n beyond 64 bits", ZERO_HASH, 0, "01" + Str("n") + Str("-99999999999999999999"), "00", std::numeric_limits<int64_t>::min(), 0, 3, {}},
        {"zero hash with index 5", ZERO_HASH, 5, "00", "00", -1, 0, 4, {}},
        {"abandoned", ONE_HASH, -1, "00", "00", -1, 0, 3, {}},
        {"conflicted", SOME_HASH, -1, "00", "00", -1, 0, 2, {}},
        {"old ancestor list", SOME_HASH, 4, "00", ancestor, -1, 0, 0, {}},
        {"repeated key keeps the first value", ZERO_HASH, 0, "02" + Str("k") + Str("first") + Str("k") + Str("second"), "00", -1, 0, 3, {{"k", "first"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stored{StoredValue(TX_PLAIN, c.hash, c.index, c.map, c.ancestors)};
        wallet::CWalletTx wtx{Empty()};
        // What a record held before is gone after reading.
        wtx.mapValue["stale"] = "x";
        wtx.vOrderForm = {{"stale", "x"}};
        wtx.m_change_cached = true;
        wtx.m_change_amount = 5;
        DataStream s{ParseHex(stored)};
        s >> wtx;
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(wtx.mapValue, c.kept);
        EXPECT_EQ(wtx.vOrderForm, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}}));
        EXPECT_FALSE(wtx.m_change_cached);
        EXPECT_EQ(wtx.m_change_amount, 0);
        EXPECT_EQ(wtx.m_order_pos, c.order_pos);
        EXPECT_EQ(wtx.m_time_smart, c.time_smart);
        EXPECT_EQ(wtx.m_state.index(), c.state_tag);
        EXPECT_EQ(wallet::TxStateSerializedBlockHash(wtx.m_state).GetHex(), uint256{ParseHex(c.hash)}.GetHex());
        EXPECT_EQ(wallet::TxStateSerializedIndex(wtx.m_state), c.index);
        // Rewritten: the same pair, the old lists empty.
        const std::string rewritten{Encode(wtx)};
        EXPECT_EQ(rewritten.substr(0, TX_PLAIN.size() + 64 + 2 + 8 + 2), TX_PLAIN + c.hash + "00" + Encode(c.index) + "00");
    }
}

TEST(WalletTransactionTest, MalformedValuesThrow)
{
    using namespace wallet_transaction_tests;
    const std::string whole{StoredValue(TX_PLAIN, ZERO_HASH, 0, "00")};
    // Cut anywhere, including before the old spent flag, reading fails with the stream's error.
    for (const size_t keep : {size_t{0}, size_t{10}, TX_PLAIN.size(), TX_PLAIN.size() + 64, whole.size() - 2}) {
        SCOPED_TRACE(keep);
        wallet::CWalletTx wtx{Empty()};
        DataStream s{ParseHex(whole.substr(0, keep))};
        EXPECT_THROW(s >> wtx, std::ios_base::failure);
    }
    // A witness marker with no witness data is not a transaction.
    const std::string superfluous{"02000000" "0001" + TX_BODY_IN + TX_BODY_OUT + "00" + "00000000"};
    wallet::CWalletTx wtx{Empty()};
    DataStream s{ParseHex(StoredValue(superfluous, ZERO_HASH, 0, "00"))};
    EXPECT_THROW(s >> wtx, std::ios_base::failure);
}
