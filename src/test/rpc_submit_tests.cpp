// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/mining.h>

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <crypto/hex_base.h>
#include <node/miner.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <zozo_io.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

/** A version-2 sha256d block with one coinbase, distinct by its nonce. */
CBlock SubmitTestBlock(uint32_t nonce, int32_t height = 7)
{
    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vin[0].scriptSig.PushInteger(height);
    coinbase.vin[0].scriptSig << OP_0;
    coinbase.vout.emplace_back(50 * COIN, CScript() << OP_0 << std::vector<unsigned char>(20, 0x11));
    CBlock block;
    block.SetWorkKind(1);
    block.hashPrevBlock = uint256{"00000000000000000000000000000000000000000000000000000000000000aa"};
    block.nTime = 1'789'700'000;
    block.nBits = 0x207fffff;
    block.nNonce = nonce;
    block.nHeight = height;
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    block.nTxCount = 1;
    return block;
}

BlockValidationState SubmitTestInvalid(const std::string& reason, const std::string& debug = "")
{
    BlockValidationState state;
    state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, reason, debug);
    return state;
}

/** The code and message of the JSON-RPC error that call raises. */
template <typename F>
std::pair<int, std::string> SubmitTestRpcError(F call)
{
    try {
        call();
    } catch (const UniValue& error) {
        return {error.find_value("code").getInt<int>(), error.find_value("message").get_str()};
    }
    ADD_FAILURE() << "no error raised";
    return {0, ""};
}

} // namespace

TEST(RpcSubmit, CatcherMatchesOnlyItsIdentityAndKeepsTheLastMatch)
{
    const CBlock block{SubmitTestBlock(1)};
    const uint256 id{GetBlockIdentity(block)};

    // An identity differing only in its last byte is another block's.
    uint256 near{id};
    *(near.end() - 1) ^= 0x01;
    submitblock_StateCatcher other{near};
    other.BlockChecked(block, SubmitTestInvalid("bad-txnmrklroot"));
    EXPECT_FALSE(other.matched);
    EXPECT_TRUE(other.captured_state.IsValid());

    const auto catcher{std::make_shared<submitblock_StateCatcher>(id)};
    EXPECT_FALSE(catcher->matched);
    catcher->BlockChecked(SubmitTestBlock(2), SubmitTestInvalid("high-hash"));
    EXPECT_FALSE(catcher->matched);

    catcher->BlockChecked(block, SubmitTestInvalid("bad-cb-height", "first"));
    ASSERT_TRUE(catcher->matched);
    EXPECT_EQ(catcher->captured_state.GetRejectReason(), "bad-cb-height");

    // The second match replaces every part of the first state, here with a valid one.
    catcher->BlockChecked(block, BlockValidationState{});
    EXPECT_TRUE(catcher->matched);
    EXPECT_TRUE(catcher->captured_state.IsValid());
    EXPECT_EQ(catcher->captured_state.GetRejectReason(), "");
    EXPECT_EQ(catcher->captured_state.GetDebugMessage(), "");

    BlockValidationState error;
    error.Error("disk full");
    catcher->BlockChecked(block, error);
    EXPECT_TRUE(catcher->captured_state.IsError());
    EXPECT_EQ(catcher->captured_state.ToString(), "disk full");

    // A later notification for another block leaves the caught state alone.
    catcher->BlockChecked(SubmitTestBlock(3), BlockValidationState{});
    EXPECT_TRUE(catcher->captured_state.IsError());
}

TEST(RpcSubmit, CatcherOfShaHeaderIgnoresTheFieldsItsIdentityDoesNotCover)
{
    // The sha256d identity covers the first 80 bytes: a copy with another height is caught too,
    // which is why acceptance refuses such a copy before any notification is raised.
    const CBlock block{SubmitTestBlock(4)};
    CBlock copy{block};
    copy.nHeight = 8;
    ASSERT_EQ(GetBlockIdentity(copy), GetBlockIdentity(block));
    submitblock_StateCatcher catcher{GetBlockIdentity(block)};
    catcher.BlockChecked(copy, SubmitTestInvalid("bad-header-mutated"));
    EXPECT_TRUE(catcher.matched);

    // A blake2b identity covers the whole header.
    CBlock blake{block};
    blake.SetWorkKind(0);
    CBlock blake_copy{blake};
    blake_copy.nHeight = 8;
    submitblock_StateCatcher blake_catcher{GetBlockIdentity(blake)};
    blake_catcher.BlockChecked(blake_copy, SubmitTestInvalid("bad-header-height"));
    EXPECT_FALSE(blake_catcher.matched);
}

TEST(RpcSubmit, ValidationResultReplies)
{
    EXPECT_TRUE(BlockValidationResultToJSON(BlockValidationState{}).isNull());
    EXPECT_EQ(BlockValidationResultToJSON(SubmitTestInvalid("bad-txnmrklroot", "hashMerkleRoot mismatch")).get_str(),
              "bad-txnmrklroot");
    EXPECT_EQ(BlockValidationResultToJSON(SubmitTestInvalid("")).get_str(), "rejected");
    EXPECT_EQ(BlockValidationResultToJSON(SubmitTestInvalid("", "only a debug text")).get_str(), "rejected");

    BlockValidationState error;
    error.Error("System error while saving block to disk: full");
    EXPECT_EQ(SubmitTestRpcError([&] { BlockValidationResultToJSON(error); }),
              (std::pair<int, std::string>{-25, "System error while saving block to disk: full"}));

    // An error keeps the invalid reason recorded before it, and the text joins the debug message.
    BlockValidationState invalid_then_error{SubmitTestInvalid("bad-blk-sigops", "too many")};
    invalid_then_error.Error("ignored");
    EXPECT_EQ(SubmitTestRpcError([&] { BlockValidationResultToJSON(invalid_then_error); }),
              (std::pair<int, std::string>{-25, "bad-blk-sigops, too many"}));
}

TEST(RpcSubmit, BlockAssemblerOptionDefaults)
{
    const node::BlockAssembler::Options options;
    std::vector<unsigned char> script{0x00, 0x14};
    script.resize(22, 0x00);
    EXPECT_EQ(std::vector<unsigned char>(options.coinbase_payout_script.begin(), options.coinbase_payout_script.end()), script);
    EXPECT_EQ(options.nBlockMaxWeight, 2'400'000U);
    EXPECT_EQ(options.nBlockMaxSize, 87'841'638'446'235U);
    EXPECT_EQ(options.block_reserved_size, 1000U);
    EXPECT_EQ(options.block_reserved_weight, 8000U);
    EXPECT_EQ(options.coinbase_output_max_additional_sigops, 400U);
    EXPECT_EQ(options.min_package_fee_rate, CFeeRate{0});
    EXPECT_TRUE(options.include_mempool_txs);
    EXPECT_TRUE(options.check_validity);
    EXPECT_FALSE(options.log_priority);
    EXPECT_EQ(options.work_kind, 0);
}

TEST(RpcSubmit, BlockHexRoundTripsBothHeaderForms)
{
    // The hex a command returns for a block is what the submission decoder reads back.
    CBlock v2{SubmitTestBlock(5)};
    CMutableTransaction spend;
    spend.vin.resize(1);
    spend.vin[0].prevout = COutPoint{Txid::FromUint256(uint256::ONE), 0};
    spend.vin[0].scriptWitness.stack.push_back({0x01, 0x02});
    spend.vout.emplace_back(COIN, CScript() << OP_1);
    v2.vtx.push_back(MakeTransactionRef(std::move(spend)));
    v2.nTxCount = 2;
    CBlock v1{v2};
    v1.fHeaderV2 = false;
    v1.nVersion = 4;
    v1.nHeight = 0;
    v1.nTxCount = 0;

    for (const CBlock* block : {&v1, &v2}) {
        DataStream stream;
        stream << TX_WITH_WITNESS(*block);
        const size_t header_size{block->fHeaderV2 ? BLOCK_HEADER_V2_SERIALIZED_SIZE : BLOCK_HEADER_V1_SERIALIZED_SIZE};
        // The witness-bearing transaction carries the marker and flag after its version.
        const std::string hex{HexStr(stream)};
        CBlock decoded;
        ASSERT_TRUE(DecodeBlockHex(decoded, hex));
        EXPECT_EQ(static_cast<const CBlockHeader&>(decoded), static_cast<const CBlockHeader&>(*block));
        ASSERT_EQ(decoded.vtx.size(), 2U);
        EXPECT_EQ(decoded.vtx[1]->GetWitnessHash(), block->vtx[1]->GetWitnessHash());
        EXPECT_EQ(hex.substr(2 * (header_size + 1 + ::GetSerializeSize(TX_WITH_WITNESS(*decoded.vtx[0]))) + 8, 4), "0001");
        CBlockHeader header;
        ASSERT_TRUE(DecodeBlockHeaderHex(header, hex.substr(0, 2 * header_size)));
        EXPECT_EQ(header, static_cast<const CBlockHeader&>(*block));
        EXPECT_FALSE(DecodeBlockHeaderHex(header, hex.substr(0, 2 * header_size - 2)));
    }
}
