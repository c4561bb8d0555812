// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <arith_uint256.h>
#include <chain.h>
#include <chainparams.h>
#include <consensus/consensus.h>
#include <consensus/validation.h>
#include <key.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/script.h>
#include <streams.h>
#include <sync.h>
#include <test/util/forced_settings.h>
#include <test/util/keyhash_spend.h>
#include <test/util/miner.h>
#include <test/util/regtest_node.h>
#include <test/util/tempdir.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>
#include <zozo_io.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct BlockchainDifficultyCase {
    uint32_t bits;
    double expected;
};

std::vector<std::string> BlockchainKeysOf(const UniValue& obj) { return obj.get_keys(); }

const std::vector<std::string> BLOCKCHAIN_V1_HEADER_KEYS{
    "hash", "confirmations", "height", "version", "versionHex", "merkleroot", "time", "mediantime", "nonce",
    "bits", "target", "difficulty", "chainwork", "nTx", "txcount", "header_version", "previousblockhash", "nextblockhash"};

const std::vector<std::string> BLOCKCHAIN_V2_HEADER_KEYS{
    "hash", "confirmations", "height", "version", "versionHex", "merkleroot", "time", "mediantime", "nonce",
    "bits", "target", "difficulty", "chainwork", "nTx", "txcount", "header_version", "nonce2", "nonce3",
    "extranonce", "time_offset", "header_flags", "xor_key_mask_clear_bits", "xor_key", "mm_rhs",
    "previousblockhash", "nextblockhash"};

//! The reference list with the keys the case leaves out removed.
std::vector<std::string> BlockchainKeysWithout(std::vector<std::string> keys, const std::vector<std::string>& absent)
{
    std::erase_if(keys, [&](const std::string& k) { return std::find(absent.begin(), absent.end(), k) != absent.end(); });
    return keys;
}

/** A small hand-built block tree: genesis (v1) - a1 (v2) - a2 (v2, tip) - h3 (v2, header only),
 *  a stale b2 (v1) on a1 and a header-only v1 entry c3 on b2. */
struct BlockchainHandTree {
    uint256 hashes[6];
    CBlockIndex genesis, a1, a2, h3, b2, c3;
    arith_uint256 pow_limit{UintToArith256(uint256{"7fffff0000000000000000000000000000000000000000000000000000000000"})};

    BlockchainHandTree()
    {
        CBlockIndex* all[]{&genesis, &a1, &a2, &h3, &b2, &c3};
        for (int i = 0; i < 6; ++i) {
            hashes[i] = ArithToUint256(arith_uint256{static_cast<uint64_t>(0x1000 + i)});
            all[i]->phashBlock = &hashes[i];
            all[i]->nBits = 0x207fffff;
            all[i]->nVersion = 0x20000000;
            all[i]->nTx = 1;
            all[i]->nNonce = 7 + i;
        }
        Link(a1, genesis);
        Link(a2, a1);
        Link(h3, a2);
        Link(b2, a1);
        Link(c3, b2);
        genesis.nTime = 1'000'000;
        a1.nTime = 1'000'500;
        a2.nTime = 1'000'100;
        h3.nTime = 1'002'000;
        b2.nTime = 1'001'000;
        c3.nTime = 1'003'000;
        for (CBlockIndex* v2 : {&a1, &a2, &h3}) {
            v2->fHeaderV2 = true;
            v2->nVersion = 0x20000100; // work kind 1 in bits 8-9
            v2->nNonce2 = 0x01020304;
            v2->nNonce3 = 0xa0b0c0d0;
            for (uint8_t i = 0; i < 16; ++i) {
                v2->extraNonce[i] = i;
                v2->xorKey[i] = static_cast<uint8_t>(0xf0 + i);
            }
            v2->nTimeOffset = 600;
            v2->nHeaderFlags = 0x05;
            v2->nXorKeyMaskClearBits = 3;
            v2->mmRhs = uint256{"1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100"};
            v2->nTxCount = 9;
        }
        h3.nTx = 0;
        h3.nTxCount = 7;
        c3.nTx = 0;
        genesis.nChainWork = arith_uint256{2};
        a1.nChainWork = arith_uint256{4};
    }

    static void Link(CBlockIndex& child, CBlockIndex& parent)
    {
        child.pprev = &parent;
        child.nHeight = parent.nHeight + 1;
        child.LinkSkip();
    }
};

} // namespace

TEST(RpcBlockchainTest, DifficultyFromBitsKnownAnswers)
{
    const BlockchainDifficultyCase cases[]{
        {0x1d00ffff, 1.0},        // the easiest target: exponent 29, mantissa 0xffff
        {0x1c00ffff, 256.0},      // one exponent step down makes it 256 times harder
        {0x1e00ffff, 0.00390625}, // one step up, 256 times easier
        {0x1d000000, 0.0},        // a zero mantissa
        {0x00000000, 0.0},
        {0x1d007fff, 65535.0 / 32767.0},
        {0x207fffff, 65535.0 / 8388607.0 / 256.0 / 256.0 / 256.0},
    };
    for (const BlockchainDifficultyCase& c : cases) {
        CBlockIndex entry;
        entry.nBits = c.bits;
        EXPECT_DOUBLE_EQ(DifficultyFromBits(entry), c.expected) << std::hex << c.bits;
    }
}

TEST(RpcBlockchainTest, HeaderJsonConfirmationsAndLinks)
{
    BlockchainHandTree t;
    struct Row {
        const CBlockIndex* entry;
        int confirmations;
        const CBlockIndex* next;
    };
    const Row rows[]{
        {&t.a2, 1, nullptr},     // the tip
        {&t.a1, 2, &t.a2},       // its parent
        {&t.genesis, 3, &t.a1},  // genesis
        {&t.b2, -1, nullptr},    // stale branch
        {&t.h3, -1, nullptr},    // header only, above the tip
        {&t.c3, -1, nullptr},    // header only on the stale branch
    };
    for (const Row& r : rows) {
        const UniValue obj{BlockHeaderToJSON(t.a2, *r.entry, t.pow_limit)};
        SCOPED_TRACE(r.entry->nHeight);
        EXPECT_EQ(obj["hash"].get_str(), r.entry->GetBlockHash().GetHex());
        EXPECT_EQ(obj["confirmations"].getInt<int>(), r.confirmations);
        EXPECT_EQ(obj["height"].getInt<int>(), r.entry->nHeight);
        if (r.next != nullptr) {
            EXPECT_EQ(obj["nextblockhash"].get_str(), r.next->GetBlockHash().GetHex());
        } else {
            EXPECT_FALSE(obj.exists("nextblockhash"));
        }
        if (r.entry->pprev != nullptr) {
            EXPECT_EQ(obj["previousblockhash"].get_str(), r.entry->pprev->GetBlockHash().GetHex());
        } else {
            EXPECT_FALSE(obj.exists("previousblockhash"));
        }
    }
    // Median time: genesis alone gives its own time, height 1 the larger of two.
    EXPECT_EQ(BlockHeaderToJSON(t.a2, t.genesis, t.pow_limit)["mediantime"].getInt<int64_t>(), 1'000'000);
    EXPECT_EQ(BlockHeaderToJSON(t.a2, t.a1, t.pow_limit)["mediantime"].getInt<int64_t>(), 1'000'500);
    EXPECT_EQ(BlockHeaderToJSON(t.a2, t.a2, t.pow_limit)["mediantime"].getInt<int64_t>(), 1'000'100);
}

TEST(RpcBlockchainTest, HeaderJsonKeysByVersion)
{
    BlockchainHandTree t;
    // Version 1 with data: no version-2 keys; the genesis has no previous block.
    const UniValue genesis{BlockHeaderToJSON(t.a2, t.genesis, t.pow_limit)};
    EXPECT_EQ(BlockchainKeysOf(genesis), BlockchainKeysWithout(BLOCKCHAIN_V1_HEADER_KEYS, {"previousblockhash"}));
    EXPECT_EQ(genesis["header_version"].getInt<int>(), 0);
    EXPECT_EQ(genesis["txcount"].getInt<int>(), 1);
    EXPECT_EQ(genesis["version"].getInt<int>(), 0x20000000);
    EXPECT_EQ(genesis["versionHex"].get_str(), "20000000");
    EXPECT_EQ(genesis["bits"].get_str(), "207fffff");
    EXPECT_EQ(genesis["target"].get_str(), "7fffff0000000000000000000000000000000000000000000000000000000000");
    EXPECT_EQ(genesis["chainwork"].get_str(), "0000000000000000000000000000000000000000000000000000000000000002");
    EXPECT_EQ(genesis["merkleroot"].get_str(), uint256{}.GetHex());
    EXPECT_EQ(genesis["nonce"].getInt<int>(), 7);

    // Version 1 known only by its header: "nTx" 0 and no "txcount".
    const UniValue c3{BlockHeaderToJSON(t.a2, t.c3, t.pow_limit)};
    EXPECT_EQ(BlockchainKeysOf(c3), BlockchainKeysWithout(BLOCKCHAIN_V1_HEADER_KEYS, {"txcount", "nextblockhash"}));
    EXPECT_EQ(c3["nTx"].getInt<int>(), 0);

    // Version 2 with data: every key, the byte fields in stored order.
    const UniValue a1{BlockHeaderToJSON(t.a2, t.a1, t.pow_limit)};
    EXPECT_EQ(BlockchainKeysOf(a1), BLOCKCHAIN_V2_HEADER_KEYS);
    EXPECT_EQ(a1["header_version"].getInt<int>(), 2);
    EXPECT_EQ(a1["txcount"].getInt<int>(), 1); // nTx wins over the committed count
    EXPECT_EQ(a1["versionHex"].get_str(), "20000100");
    EXPECT_EQ(a1["nonce2"].get_str(), "04030201");
    EXPECT_EQ(a1["nonce3"].get_str(), "d0c0b0a0");
    EXPECT_EQ(a1["extranonce"].get_str(), "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(a1["xor_key"].get_str(), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    EXPECT_EQ(a1["mm_rhs"].get_str(), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    EXPECT_EQ(a1["time_offset"].getInt<int>(), 600);
    EXPECT_EQ(a1["header_flags"].getInt<int>(), 5);
    EXPECT_EQ(a1["xor_key_mask_clear_bits"].getInt<int>(), 3);
    EXPECT_EQ(a1["chainwork"].get_str(), "0000000000000000000000000000000000000000000000000000000000000004");

    // Version 2 known only by its header: "nTx" 0, "txcount" the committed count.
    const UniValue h3{BlockHeaderToJSON(t.a2, t.h3, t.pow_limit)};
    EXPECT_EQ(BlockchainKeysOf(h3), BlockchainKeysWithout(BLOCKCHAIN_V2_HEADER_KEYS, {"nextblockhash"}));
    EXPECT_EQ(h3["nTx"].getInt<int>(), 0);
    EXPECT_EQ(h3["txcount"].getInt<int>(), 7);
}

TEST(RpcBlockchainTest, HeaderJsonRejectsUndecodableBits)
{
    BlockchainHandTree t;
    for (const uint32_t bits : {0x20800000u /* negative */, 0x00000000u /* zero */, 0x217fffffu /* above the limit */}) {
        t.b2.nBits = bits;
        try {
            BlockHeaderToJSON(t.a2, t.b2, t.pow_limit);
            ADD_FAILURE() << std::hex << bits;
        } catch (const NonFatalCheckError& e) {
            EXPECT_NE(std::string{e.what()}.find("DeriveTarget(blockindex.nBits, pow_limit)"), std::string::npos);
        }
    }
}

TEST(RpcBlockchainTest, BlockWeightOverflowFails)
{
    EXPECT_EQ(BlockWeightFromSizes(100, 150), 450u);
    const uint64_t big{uint64_t{1} << 62};
    for (const auto& [stripped, size] : {std::pair<uint64_t, uint64_t>{big, big},       // 2^64: wraps
                                         std::pair<uint64_t, uint64_t>{UINT64_MAX, 1}, // the tripling wraps
                                         std::pair<uint64_t, uint64_t>{big / 2, big / 2}}) { // exactly 2^63
        try {
            BlockWeightFromSizes(stripped, size);
            ADD_FAILURE() << stripped << " " << size;
        } catch (const std::ios_base::failure& e) {
            EXPECT_NE(std::string{e.what()}.find("math exceeds bounds, block cannot be validated, it may be time to fork"),
                      std::string::npos);
        }
    }
    EXPECT_EQ(BlockWeightFromSizes(big / 2, big / 2 - 1), (uint64_t{1} << 63) - 1);
}
