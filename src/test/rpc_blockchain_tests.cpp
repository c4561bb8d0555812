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
#include <policy/policy.h>
#include <rpc/blockchain.h>
#include <rpc/blockchain_stats.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/script.h>
#include <streams.h>
#include <sync.h>
#include <test/util/forced_settings.h>
#include <test/util/keyhash_spend.h>
#include <test/util/logcapture.h>
#include <test/util/miner.h>
#include <test/util/regtest_node.h>
#include <test/util/tempdir.h>
#include <tinyformat.h>
#include <uint256.h>
#include <undo.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>
#include <zozo_io.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <ios>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// One row of the difficulty table: a compact target as an entry stores it in nBits, and the
// difficulty it must give. The expectation is compared with EXPECT_DOUBLE_EQ, which tolerates a
// few units in the last place, so a row may write it as a quotient instead of an exact decimal.
struct BlockchainDifficultyCase {
    uint32_t bits;
    double expected;
};

// The keys come back in the order they were inserted, so comparing this list with a reference list
// pins the order of the JSON fields as well as their presence.
std::vector<std::string> BlockchainKeysOf(const UniValue& obj) { return obj.get_keys(); }

// The longest key list a version 1 entry can show, in output order. Entries that lack some keys
// are compared with this list after BlockchainKeysWithout has taken those out, so a new JSON field
// has to be inserted here at its exact position.
const std::vector<std::string> BLOCKCHAIN_V1_HEADER_KEYS{
    "hash", "confirmations", "height", "version", "versionHex", "merkleroot", "time", "mediantime", "nonce",
    "bits", "target", "difficulty", "chainwork", "nTx", "txcount", "header_version", "previousblockhash", "nextblockhash"};

// The first 16 keys are those of the version 1 list. The eight version 2 fields come next and the
// two link keys stay last. The block test appends its own four keys after these, so the order
// matters there too.
const std::vector<std::string> BLOCKCHAIN_V2_HEADER_KEYS{
    "hash", "confirmations", "height", "version", "versionHex", "merkleroot", "time", "mediantime", "nonce",
    "bits", "target", "difficulty", "chainwork", "nTx", "txcount", "header_version", "nonce2", "nonce3",
    "extranonce", "time_offset", "header_flags", "xor_key_mask_clear_bits", "xor_key", "mm_rhs",
    "previousblockhash", "nextblockhash"};

//! The reference list with the keys the case leaves out removed.
std::vector<std::string> BlockchainKeysWithout(std::vector<std::string> keys, const std::vector<std::string>& absent)
{
    // The keys that remain keep their relative order, which the comparisons rely on. A name in
    // absent that is not in keys is ignored without a failure, so a misspelt name shows up only as
    // a mismatch in the caller's comparison. The list is a copy, so the shared constants stay
    // unchanged.
    std::erase_if(keys, [&](const std::string& k) { return std::find(absent.begin(), absent.end(), k) != absent.end(); });
    return keys;
}

/** A small hand-built block tree: genesis (v1) - a1 (v2) - a2 (v2, tip) - h3 (v2, header only),
 *  a stale b2 (v1) on a1 and a header-only v1 entry c3 on b2. */
struct BlockchainHandTree {
    // Storage for the hashes that the entries' phashBlock pointers refer to, in the order of the
    // array in the constructor. The entries also point at each other through pprev, so a tree has
    // to be used where it was built: a copy would still point into the original.
    uint256 hashes[6];
    CBlockIndex genesis, a1, a2, h3, b2, c3;
    // Exactly the target that 0x207fffff encodes: exponent 0x20 is 32 bytes, so the mantissa
    // 7fffff is followed by 29 zero bytes. Entries with those bits therefore sit right at the
    // limit and still decode, while one exponent step more is refused.
    arith_uint256 pow_limit{UintToArith256(uint256{"7fffff0000000000000000000000000000000000000000000000000000000000"})};

    BlockchainHandTree()
    {
        CBlockIndex* all[]{&genesis, &a1, &a2, &h3, &b2, &c3};
        for (int i = 0; i < 6; ++i) {
            // The hashes are made up, 0x1000 for genesis up to 0x1005 for c3, and are not computed
            // from the header fields. They need only be distinct, so that a wrong previous or next
            // link shows in the JSON.
            hashes[i] = ArithToUint256(arith_uint256{static_cast<uint64_t>(0x1000 + i)});
            all[i]->phashBlock = &hashes[i];
            all[i]->nBits = 0x207fffff;
            all[i]->nVersion = 0x20000000;
            all[i]->nTx = 1;
            all[i]->nNonce = 7 + i;
        }
        // A parent has to be linked before its children, because Link derives the child's height
        // from the parent's. Genesis stays at 0, which gives a1 height 1, a2 and b2 height 2, and
        // h3 and c3 height 3. Linking a2 before a1 would leave it at height 1.
        Link(a1, genesis);
        Link(a2, a1);
        Link(h3, a2);
        Link(b2, a1);
        Link(c3, b2);
        // The times do not rise with height: a2 is earlier than its parent a1. A median time that
        // merely copied the entry's own time or the latest time would therefore be told apart from
        // a real median over the ancestors.
        genesis.nTime = 1'000'000;
        a1.nTime = 1'000'500;
        a2.nTime = 1'000'100;
        h3.nTime = 1'002'000;
        b2.nTime = 1'001'000;
        c3.nTime = 1'003'000;
        // The three entries that become version 2 replace the version set above. Genesis, b2 and
        // c3 keep version 1, so the tree has both header forms on the active chain and beside it.
        for (CBlockIndex* v2 : {&a1, &a2, &h3}) {
            v2->fHeaderV2 = true;
            v2->nVersion = 0x20000100; // work kind 1 in bits 8-9
            v2->nNonce2 = 0x01020304;
            v2->nNonce3 = 0xa0b0c0d0;
            // Sixteen distinct bytes per field, 00 to 0f and f0 to ff, make a reversed or shifted
            // byte order visible in the printed hex. The largest value, 0xf0 + 15 = 0xff, still
            // fits in a byte.
            for (uint8_t i = 0; i < 16; ++i) {
                v2->extraNonce[i] = i;
                v2->xorKey[i] = static_cast<uint8_t>(0xf0 + i);
            }
            v2->nTimeOffset = 600;
            v2->nHeaderFlags = 0x05;
            v2->nXorKeyMaskClearBits = 3;
            // The text form of a uint256 is byte-reversed, so this string stores the bytes 00, 01,
            // 02 up to 1f. The JSON prints mm_rhs in stored order, which is why the test expects a
            // string that starts with 000102.
            v2->mmRhs = uint256{"1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100"};
            // Differs from the nTx of 1 set above, so a test can see which of the two counts is
            // reported when the block's transactions are known.
            v2->nTxCount = 9;
        }
        // An nTx of 0 marks an entry known only by its header. For h3 the committed count 7 then
        // becomes the reported "txcount". The version 1 entry c3 has no such count to fall back
        // on, so its JSON leaves the key out.
        h3.nTx = 0;
        h3.nTxCount = 7;
        c3.nTx = 0;
        genesis.nChainWork = arith_uint256{2};
        a1.nChainWork = arith_uint256{4};
    }

    // Makes child a direct successor of parent. The parent must already have its final height,
    // since the child's is that plus one, and LinkSkip runs last, once the parent pointer and the
    // height are in place.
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
    // The difficulty is 65535 divided by the mantissa, times 256 for each step the exponent lies
    // below 29 and divided by 256 for each step above. For 0x1d007fff that is 65535 / 32767, a
    // little over 2; for 0x207fffff the exponent is 32, hence three divisions by 256. A zero
    // mantissa has to give 0.0 and not an infinite quotient.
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
    // On the tip's chain the confirmations are tip height - entry height + 1, so with the tip at 2
    // genesis has 2 - 0 + 1 = 3. Other entries get -1, even h3, which extends the tip. a1 has two
    // children, a2 and b2, and the next link must name the one on the tip's chain; b2 has the
    // child c3 but shows no next link.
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
    // Three ancestors' times sorted are 1'000'000, 1'000'100 and 1'000'500, and index 3 / 2 = 1
    // picks the middle one. For a1 the two times sorted give index 2 / 2 = 1, the larger.
    EXPECT_EQ(BlockHeaderToJSON(t.a2, t.a2, t.pow_limit)["mediantime"].getInt<int64_t>(), 1'000'100);
}

TEST(RpcBlockchainTest, HeaderJsonKeysByVersion)
{
    BlockchainHandTree t;
    // Version 1 with data: no version-2 keys; the genesis has no previous block.
    const UniValue genesis{BlockHeaderToJSON(t.a2, t.genesis, t.pow_limit)};
    // Genesis has a1 above it on the tip's chain, so the next link is present and just the
    // previous one is left out.
    EXPECT_EQ(BlockchainKeysOf(genesis), BlockchainKeysWithout(BLOCKCHAIN_V1_HEADER_KEYS, {"previousblockhash"}));
    // Version 1 headers are reported as 0 here, not as 1, while version 2 headers report 2.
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
    // c3 has a parent, so "previousblockhash" stays. It loses "nextblockhash" because it is not on
    // the tip's chain.
    EXPECT_EQ(BlockchainKeysOf(c3), BlockchainKeysWithout(BLOCKCHAIN_V1_HEADER_KEYS, {"txcount", "nextblockhash"}));
    EXPECT_EQ(c3["nTx"].getInt<int>(), 0);

    // Version 2 with data: every key, the byte fields in stored order.
    const UniValue a1{BlockHeaderToJSON(t.a2, t.a1, t.pow_limit)};
    EXPECT_EQ(BlockchainKeysOf(a1), BLOCKCHAIN_V2_HEADER_KEYS);
    EXPECT_EQ(a1["header_version"].getInt<int>(), 2);
    EXPECT_EQ(a1["txcount"].getInt<int>(), 1); // nTx wins over the committed count
    EXPECT_EQ(a1["versionHex"].get_str(), "20000100");
    // The nonces are printed as their little-endian bytes: 0x01020304 is stored as 04 03 02 01.
    // The plain "nonce" field is a JSON number instead, as the genesis check above shows.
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
        // The same entry is given different bits in each round, with the rest of the tree valid,
        // so the exception can come only from decoding the target. With 0x217fffff the exponent is
        // 33 bytes, which pushes the mantissa beyond 256 bits.
        t.b2.nBits = bits;
        try {
            BlockHeaderToJSON(t.a2, t.b2, t.pow_limit);
            ADD_FAILURE() << std::hex << bits;
        } catch (const NonFatalCheckError& e) {
            // The message of a failed check quotes the checked expression. Searching for it proves
            // that the target check threw and not some other check on the way, but it also ties
            // this test to the wording of that expression.
            EXPECT_NE(std::string{e.what()}.find("DeriveTarget(blockindex.nBits, pow_limit)"), std::string::npos);
        }
    }
}

TEST(RpcBlockchainTest, BlockWeightOverflowFails)
{
    // The weight is three times the stripped size plus the full size: 3 * 100 + 150 = 450.
    EXPECT_EQ(BlockWeightFromSizes(100, 150), 450u);
    const uint64_t big{uint64_t{1} << 62};
    // With 2^62 for both, 3 * 2^62 + 2^62 is 2^64, which would wrap to 0 in 64 bits. With 2^61 for
    // both the sum is 2^63, which fits an unsigned 64-bit integer but not a signed one, and it has
    // to be refused as well.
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
    // The largest accepted weight: 3 * 2^61 + 2^61 - 1 = 2^63 - 1, the maximum of a signed 64-bit
    // integer and one below the last refused case.
    EXPECT_EQ(BlockWeightFromSizes(big / 2, big / 2 - 1), (uint64_t{1} << 63) - 1);
}

namespace {

/**
 * A regtest node with a chain whose coinbases pay one key: 103 blocks of all four work kinds, a
 * block with two key-hash witness spends (one and two inputs), one block on top, a stale block with
 * a spend that was never connected and a header-only entry above the tip. The blockchain commands
 * run on a table of their own, with result documentation checked.
 */
class RpcBlockchainNodeTest : public ::testing::Test
{
protected:
    // Declared before m_tn because the node's path is built from it. Members are destroyed in
    // reverse order, so the node goes before the directory it writes to.
    TempDir m_dir{"tw_rpcchain"};
    RegtestTestNode m_tn{m_dir / "node"};
    node::NodeContext m_context;
    RPCCommandTable m_table;
    ForcedSettings m_settings;
    std::unique_ptr<SigningContextGuard> m_signing;
    CKey m_key;
    CScript m_payout;
    // These four point at entries owned by the node in m_tn. They stay valid until the node is
    // stopped; a test that restarts it must save the hashes it needs first and look entries up
    // again.
    const CBlockIndex* m_spend_block{nullptr};
    const CBlockIndex* m_tip{nullptr};
    const CBlockIndex* m_stale{nullptr};
    const CBlockIndex* m_header_only{nullptr};
    // Two different fees, so that minimum, maximum, average and sum are all distinct in the
    // statistics: 1000, 2500, 1750 and 3500.
    CAmount m_fee1{1000};
    CAmount m_fee2{2500};

    void SetUp() override
    {
        // A fixed clock keeps the mined header times independent of when the test runs. It is set
        // before the node starts and before any block is built.
        SetMockTime(1'800'000'000);
        SelectChainParams(ChainType::REGTEST);
        // The RPC state is global to the process, so whatever an earlier test left is reset first.
        // Warmup is then ended if it is still on, before any command runs.
        rpc_server_detail::ResetRPCLifecycle();
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
        m_settings.Force("-rpcdoccheck", true);
        // Kept in a member and not in a local, because tests call Spend, which signs, after SetUp
        // has returned.
        m_signing = std::make_unique<SigningContextGuard>();
        // A fixed key gives the same payout script in every run. The second argument asks for a
        // compressed public key, the form that standard policy requires for version 0 witness key
        // hashes.
        m_key.SetSecret(std::vector<unsigned char>(32, 0x6d), true);
        const CKeyID key_id{m_key.GetPubKey().GetID()};
        // A version 0 witness program: OP_0 followed by the push of the 20-byte key hash, 22 bytes
        // of script in all. Every mined coinbase and every spend pays to it, so one key can sign
        // for any output the fixture makes.
        m_payout = CScript() << OP_0 << std::vector<unsigned char>(key_id.begin(), key_id.end());

        ASSERT_TRUE(m_tn.Start());
        const CBlockIndex* tip{m_tn.Tip()};
        // The length is what makes the first coinbases spendable. With a maturity of 100 this
        // mines up to height 103, so the next block is at 104, where the coinbase of height 4 is
        // exactly 100 blocks deep. The work kinds go round as 1, 2, 3, 0.
        for (int i = 1; i <= COINBASE_MATURITY + 3; ++i) {
            tip = Mine(*tip, {}, static_cast<uint8_t>(i % 4));
            ASSERT_NE(tip, nullptr) << i;
        }
        const CTransactionRef cb1{Coinbase(1)}, cb2{Coinbase(2)}, cb3{Coinbase(3)}, cb4{Coinbase(4)};
        const CTransactionRef spend1{Spend({cb1}, m_fee1)};
        const CTransactionRef spend2{Spend({cb2, cb3}, m_fee2)};
        // Remembered at height 103 because two branches start here: the spend block with the tip
        // above it, and the stale block mined afterwards.
        const CBlockIndex* fork_point{tip};
        m_spend_block = Mine(*tip, {spend1, spend2}, 1);
        ASSERT_NE(m_spend_block, nullptr);
        m_tip = Mine(*m_spend_block, {}, 2);
        ASSERT_NE(m_tip, nullptr);
        // Same height as the spend block but less work than the chain above it: stored, never connected.
        m_stale = Mine(*fork_point, {Spend({cb4}, 700)}, 3, /*salt=*/1);
        // A non-null entry says that the block was accepted and stored, not that it was connected.
        // The next line checks that the active tip did not move.
        ASSERT_NE(m_stale, nullptr);
        ASSERT_EQ(m_tn.Tip(), m_tip);

        // The block is built in full, but just its header is handed to the node. The resulting
        // entry has a place above the tip and a committed transaction count, but no block data.
        const CBlock next{TestMineBlock(*m_tip, m_tn.params.GetConsensus(), m_payout, {}, {.work_kind = 0})};
        BlockValidationState state;
        const CBlockHeader header{next.GetBlockHeader()};
        ASSERT_TRUE(m_tn.chainman->ProcessNewBlockHeaders(std::span{&header, 1}, true, state));
        m_header_only = m_tn.Lookup(GetBlockIdentity(next));
        ASSERT_NE(m_header_only, nullptr);

        // The context borrows the test node's manager; TearDown gives it back before either goes.
        m_context.chainman.reset(m_tn.chainman.get());
        // Registration is refused while the RPC server runs, so this depends on the lifecycle
        // reset at the start of SetUp.
        RegisterBlockchainRPCs(m_table);
    }

    // The context holds the manager as if it owned it, while the real owner is m_tn. m_context is
    // declared later and so destroyed first; without the release it would delete the manager and
    // m_tn would delete it a second time. The RPC state and the mock clock are global, so they are
    // reset for the tests that follow.
    void TearDown() override
    {
        (void)m_context.chainman.release();
        rpc_server_detail::ResetRPCLifecycle();
        SetMockTime(0);
    }

    // Builds a block on any known entry, submits it and returns the entry the node made for it, or
    // null when the node refuses the block. Processing is forced so that a block on a side branch
    // is stored too. The salt tells sibling blocks apart; the result may be off the active chain,
    // so callers that care compare the tip.
    const CBlockIndex* Mine(const CBlockIndex& from, std::vector<CTransactionRef> txs, uint8_t kind, int64_t salt = 0)
    {
        const auto block{std::make_shared<const CBlock>(
            TestMineBlock(from, m_tn.params.GetConsensus(), m_payout, std::move(txs), {.work_kind = kind, .salt = salt}))};
        if (!m_tn.chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr)) return nullptr;
        return m_tn.Lookup(GetBlockIdentity(*block));
    }

    // A failed read is recorded as a test failure, but the function still returns and the caller
    // goes on with whatever the block holds, so look at the first reported failure when several
    // follow.
    CBlock ReadBlockAt(const CBlockIndex& entry)
    {
        CBlock block;
        EXPECT_TRUE(m_tn.chainman->m_blockman.ReadBlock(block, entry));
        return block;
    }

    // Looks in the active chain only, so the height must not exceed the current tip: the entry is
    // dereferenced without a check. The lock covers the chain lookup, and the block is then read
    // from disk without it.
    CTransactionRef Coinbase(int height)
    {
        const CBlockIndex* entry{WITH_LOCK(cs_main, return m_tn.chainstate->m_chain[height])};
        return ReadBlockAt(*entry).vtx[0];
    }

    //! Spends the first output of each coinbase to one output, leaving fee.
    CTransactionRef Spend(const std::vector<CTransactionRef>& coinbases, CAmount fee)
    {
        CMutableTransaction mtx;
        std::vector<CTxOut> spent;
        CAmount total{0};
        // Inputs and spent outputs are filled in the same order because signing pairs them by
        // index: a witness signature commits to the amount of the output it spends.
        for (const CTransactionRef& cb : coinbases) {
            mtx.vin.emplace_back(COutPoint{cb->GetHash(), 0});
            spent.push_back(cb->vout[0]);
            total += cb->vout[0].nValue;
        }
        // What the single output leaves out is the fee, so spending cb2 and cb3 with a fee of 2500
        // pays their sum less 2500. The output has to be in place before signing, since the
        // signatures cover it; changing it later would make them invalid.
        mtx.vout.emplace_back(total - fee, m_payout);
        SignKeyHashWitnessInputs(mtx, spent, m_key);
        return MakeTransactionRef(std::move(mtx));
    }

    // Runs a command through the fixture's own table with the parameters given as JSON text. An
    // array means positional arguments. A failing command throws its error object as a UniValue,
    // which CallError turns into a return value.
    UniValue Call(const std::string& method, const std::string& params = "[]")
    {
        JSONRPCRequest request;
        request.strMethod = method;
        EXPECT_TRUE(request.params.read(params)) << params;
        request.context = &m_context;
        return m_table.execute(request);
    }

    //! The error object of a failing call (null when it succeeded).
    UniValue CallError(const std::string& method, const std::string& params)
    {
        // Only error objects are caught. An exception of another type leaves this function and
        // fails the test. When the call succeeds, the null value returned below makes
        // ExpectBlockchainError report that no error came.
        try {
            Call(method, params);
        } catch (const UniValue& error) {
            return error;
        }
        return UniValue{};
    }

    arith_uint256 PowLimit() const { return m_tn.params.GetConsensus().nPowLimit; }

    // The bytes start at the entry's data offset, that is with the serialized header and not with
    // the storage prefix in front of it. The header tests rely on this when they compare a prefix
    // of these bytes.
    std::vector<std::byte> RawBlock(const CBlockIndex& entry)
    {
        std::vector<std::byte> bytes;
        EXPECT_TRUE(m_tn.chainman->m_blockman.ReadRawBlock(bytes, FlatFilePos{entry.nFile, entry.nDataOffset}));
        return bytes;
    }
};

void ExpectBlockchainError(const UniValue& error, int code, const std::string& message)
{
    // The fields are read only if there is an object to read. A failed ASSERT returns from this
    // helper alone, and the calling test carries on with its next check.
    ASSERT_TRUE(error.isObject()) << "the call succeeded; expected: " << message;
    EXPECT_EQ(error["code"].getInt<int>(), code) << error.write();
    EXPECT_EQ(error["message"].get_str(), message);
}

// Wraps one string as a JSON array of one element. The text is not escaped, so it must hold no
// quote or backslash; hashes and the malformed hex strings used here qualify.
std::string BlockchainQuoted(const std::string& text) { return "[\"" + text + "\"]"; }

} // namespace

TEST_F(RpcBlockchainNodeTest, HeaderRebuiltFromEntryMatchesStoredBytes)
{
    std::vector<const CBlockIndex*> entries;
    {
        LOCK(cs_main);
        for (int h = 0; h <= m_tip->nHeight; ++h) entries.push_back(m_tn.chainstate->m_chain[h]);
    }
    // The stale block is not in the active chain, so the loop above does not reach it. The
    // header-only entry stays out because it has no stored bytes to compare with.
    entries.push_back(m_stale);
    int kinds_seen{0};
    for (const CBlockIndex* entry : entries) {
        DataStream header_bytes;
        header_bytes << entry->GetBlockHeader();
        // An index entry does not hold the serialized header; it is rebuilt from fields and the
        // parent's hash. Comparing it byte for byte with the start of the stored record catches a
        // field that was lost or put in the wrong place.
        const size_t expected_size{entry->fHeaderV2 ? BLOCK_HEADER_V2_SERIALIZED_SIZE : BLOCK_HEADER_V1_SERIALIZED_SIZE};
        ASSERT_EQ(header_bytes.size(), expected_size) << entry->nHeight;
        const std::vector<std::byte> stored{RawBlock(*entry)};
        ASSERT_GE(stored.size(), expected_size);
        EXPECT_TRUE(std::equal(header_bytes.begin(), header_bytes.end(), stored.begin())) << entry->nHeight;
        // Collects the work kinds as bits: a version with 1 in bits 8-9 sets bit 1, value 2. The
        // final 0xf means that kinds 0 to 3 were all covered, so the comparison is not limited to
        // one header variant.
        if (entry->fHeaderV2) kinds_seen |= 1 << ((entry->nVersion >> 8) & 3);
    }
    EXPECT_EQ(kinds_seen, 0xf);
    const CBlockHeader genesis{entries[0]->GetBlockHeader()};
    EXPECT_TRUE(genesis.hashPrevBlock.IsNull());
}

TEST_F(RpcBlockchainNodeTest, BlockJsonFeesAndPrevouts)
{
    const CBlock block{ReadBlockAt(*m_spend_block)};
    node::BlockManager& blockman{m_tn.chainman->m_blockman};

    const UniValue ids{BlockToJSON(blockman, block, *m_tip, *m_spend_block, TxVerbosity::SHOW_IDS_ONLY, PowLimit())};
    std::vector<std::string> keys{BLOCKCHAIN_V2_HEADER_KEYS};
    // The block's own fields follow the complete header object, in this order.
    for (const char* k : {"strippedsize", "size", "weight", "tx"}) keys.push_back(k);
    EXPECT_EQ(BlockchainKeysOf(ids), keys);
    EXPECT_EQ(ids["confirmations"].getInt<int>(), 2);
    EXPECT_EQ(ids["size"].getInt<uint64_t>(), RawBlock(*m_spend_block).size());
    // The stripped size leaves out witness data, and both spends carry signatures as witnesses, so
    // it has to be smaller than the full size.
    EXPECT_LT(ids["strippedsize"].getInt<uint64_t>(), ids["size"].getInt<uint64_t>());
    EXPECT_EQ(ids["weight"].getInt<uint64_t>(), ids["size"].getInt<uint64_t>() + 3 * ids["strippedsize"].getInt<uint64_t>());
    ASSERT_EQ(ids["tx"].size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ids["tx"][i].get_str(), block.vtx[i]->GetHash().GetHex());

    const UniValue details{BlockToJSON(blockman, block, *m_tip, *m_spend_block, TxVerbosity::SHOW_DETAILS, PowLimit())};
    const UniValue& txs{details["tx"]};
    ASSERT_EQ(txs.size(), 3u);
    // A coinbase has no spent amounts to take a fee from. The block hash is not repeated inside
    // the transactions, since the enclosing object already names the block.
    EXPECT_FALSE(txs[0].exists("fee"));
    EXPECT_FALSE(txs[0].exists("blockhash"));
    // The text is compared, not a parsed number, so the eight decimals are pinned: 1000 units at
    // 100,000,000 to the coin are 0.00001000.
    EXPECT_EQ(txs[1]["fee"].getValStr(), "0.00001000");
    EXPECT_EQ(txs[2]["fee"].getValStr(), "0.00002500");
    EXPECT_EQ(txs[1]["hex"].get_str(), EncodeTxHex(*block.vtx[1]));
    for (size_t i = 0; i < 3; ++i) {
        for (const UniValue& in : txs[i]["vin"].get_values()) EXPECT_FALSE(in.exists("prevout"));
    }

    const UniValue prevouts{BlockToJSON(blockman, block, *m_tip, *m_spend_block, TxVerbosity::SHOW_PREVOUTS, PowLimit())};
    const UniValue& ptxs{prevouts["tx"]};
    EXPECT_FALSE(ptxs[0]["vin"][0].exists("prevout"));
    EXPECT_FALSE(ptxs[0].exists("fee"));
    ASSERT_EQ(ptxs[2]["vin"].size(), 2u);
    // The spent coins in reading order: the first spend takes the coinbase of height 1, the second
    // those of heights 2 and 3. The counter n runs on across both transactions, and the final
    // check of 3 ensures that no input was skipped.
    const int expected_heights[]{1, 2, 3};
    int n{0};
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_TRUE(ptxs[i].exists("fee"));
        for (const UniValue& in : ptxs[i]["vin"].get_values()) {
            const UniValue& prevout{in["prevout"]};
            ASSERT_TRUE(prevout.isObject()) << i;
            EXPECT_TRUE(prevout["generated"].get_bool());
            EXPECT_EQ(prevout["height"].getInt<int>(), expected_heights[n++]);
            EXPECT_EQ(prevout["scriptPubKey"]["hex"].get_str(), HexStr(m_payout));
        }
    }
    EXPECT_EQ(n, 3);
}

TEST_F(RpcBlockchainNodeTest, BlockJsonWithoutUndoData)
{
    node::BlockManager& blockman{m_tn.chainman->m_blockman};
    // A stale block was never connected: no fee, no prevout, confirmations -1.
    const CBlock stale{ReadBlockAt(*m_stale)};
    for (const TxVerbosity v : {TxVerbosity::SHOW_DETAILS, TxVerbosity::SHOW_PREVOUTS}) {
        const UniValue obj{BlockToJSON(blockman, stale, *m_tip, *m_stale, v, PowLimit())};
        EXPECT_EQ(obj["confirmations"].getInt<int>(), -1);
        EXPECT_FALSE(obj.exists("nextblockhash"));
        // The coinbase and the one spend of the coinbase from height 4.
        ASSERT_EQ(obj["tx"].size(), 2u);
        for (const UniValue& tx : obj["tx"].get_values()) {
            EXPECT_FALSE(tx.exists("fee"));
            for (const UniValue& in : tx["vin"].get_values()) EXPECT_FALSE(in.exists("prevout"));
        }
    }

    // Pruned away: the data bits cleared on a node that has pruned.
    const CBlock block{ReadBlockAt(*m_spend_block)};
    // The fixture keeps const pointers, so the test casts the constness away to stage a pruned
    // state in memory. The block was read before that, while its data bits were still set, and the
    // saved status is put back at the end.
    CBlockIndex& entry{*const_cast<CBlockIndex*>(m_spend_block)};
    const uint32_t status{entry.nStatus};
    {
        LOCK(cs_main);
        blockman.m_have_pruned = true;
        entry.nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_MASK);
    }
    const UniValue pruned{BlockToJSON(blockman, block, *m_tip, *m_spend_block, TxVerbosity::SHOW_PREVOUTS, PowLimit())};
    for (const UniValue& tx : pruned["tx"].get_values()) EXPECT_FALSE(tx.exists("fee"));
    {
        LOCK(cs_main);
        blockman.m_have_pruned = false;
        entry.nStatus = status;
    }
}

TEST_F(RpcBlockchainNodeTest, BlockJsonUndoFailures)
{
    node::BlockManager& blockman{m_tn.chainman->m_blockman};
    const std::string damaged{"Undo data expected but can't be read. This could be due to disk corruption or a conflict with a "
                              "pruning event."};
    // Runs both verbosity levels that need undo data and expects the same error from each. The
    // entry is passed apart from the block, so a block that was altered in memory can be checked
    // against genuine undo data.
    const auto expect_damaged = [&](const CBlock& block, const CBlockIndex& entry) {
        for (const TxVerbosity verbosity : {TxVerbosity::SHOW_DETAILS, TxVerbosity::SHOW_PREVOUTS}) {
            try {
                BlockToJSON(blockman, block, *m_tip, entry, verbosity, PowLimit());
                ADD_FAILURE() << "undo data shown";
            } catch (const UniValue& error) {
                ExpectBlockchainError(error, -32603, damaged);
            }
        }
    };
    // Undo data that does not fit the block is damage, answered so: more transactions than undo
    // records, or outputs that the spent coins cannot pay for (a fee below zero, never shown).
    CBlock longer{ReadBlockAt(*m_spend_block)};
    // Now four transactions, of which three are not the coinbase, against two undo records.
    longer.vtx.push_back(longer.vtx[1]);
    expect_damaged(longer, *m_spend_block);
    CBlock overpaying{ReadBlockAt(*m_spend_block)};
    CMutableTransaction raised{*overpaying.vtx[1]};
    // The transaction paid a fee of 1000; raising its output by 1001 leaves 1000 - 1001 = -1. The
    // counts of transactions and inputs still match the undo data, so the amounts alone reveal the
    // mismatch.
    raised.vout[0].nValue += m_fee1 + 1;
    overpaying.vtx[1] = MakeTransactionRef(std::move(raised));
    expect_damaged(overpaying, *m_spend_block);
    // Ids need no undo data.
    EXPECT_EQ(BlockToJSON(blockman, longer, *m_tip, *m_spend_block, TxVerbosity::SHOW_IDS_ONLY, PowLimit())["tx"].size(), 4u);

    // A sibling's entry naming the block's record (both share the parent, so the checksum holds):
    // taken for neither, through getblock at both undo verbosities and through getblockstats.
    CBlockIndex& sibling{*const_cast<CBlockIndex*>(m_stale)};
    const uint32_t sibling_status{sibling.nStatus};
    {
        LOCK(cs_main);
        // Preconditions of the staged case: with another parent the checksum would fail, and with
        // another file number a different undo file would be read, so the error would come from an
        // earlier step than the one meant here.
        ASSERT_EQ(sibling.pprev, m_spend_block->pprev);
        ASSERT_EQ(sibling.nFile, m_spend_block->nFile);
        sibling.nStatus |= BLOCK_HAVE_UNDO;
        // The stale block has one spend and would need one undo record, but the record it now
        // points at holds two.
        sibling.nUndoOffset = m_spend_block->nUndoOffset;
    }
    const std::string sibling_hash{"\"" + m_stale->GetBlockHash().GetHex() + "\""};
    for (const char* verbosity : {"2", "3"}) {
        ExpectBlockchainError(CallError("getblock", "[" + sibling_hash + "," + verbosity + "]"), -32603, damaged);
    }
    // Verbosity 1 lists ids and needs no undo data, so the block itself is still served.
    EXPECT_EQ(Call("getblock", "[" + sibling_hash + ",1]")["tx"].size(), 2u);
    ExpectBlockchainError(CallError("getblockstats", "[" + sibling_hash + "]"), -1, "Can't read undo data from disk");
    // The entry's own state is put back before the next case, which sets the undo flag again but
    // with offset 0, where no record of this block was written.
    WITH_LOCK(cs_main, sibling.nStatus = sibling_status);
    WITH_LOCK(cs_main, sibling.nUndoOffset = 0);

    // Undo flagged where none was written.
    const CBlock stale{ReadBlockAt(*m_stale)};
    CBlockIndex& entry{*const_cast<CBlockIndex*>(m_stale)};
    WITH_LOCK(cs_main, entry.nStatus |= BLOCK_HAVE_UNDO);
    try {
        BlockToJSON(blockman, stale, *m_tip, *m_stale, TxVerbosity::SHOW_DETAILS, PowLimit());
        ADD_FAILURE() << "undo data read";
    } catch (const UniValue& error) {
        ExpectBlockchainError(error, -32603,
                              "Undo data expected but can't be read. This could be due to disk corruption or a "
                              "conflict with a pruning event.");
    }
    WITH_LOCK(cs_main, entry.nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_UNDO));
}

TEST_F(RpcBlockchainNodeTest, DataAvailabilityTexts)
{
    node::BlockManager& blockman{m_tn.chainman->m_blockman};
    // Calls the check with cs_main held and hands back the error object, or null when the data is
    // available. The flag chooses between asking for the block and asking for its undo data.
    const auto error_of{[&](const CBlockIndex& entry, bool undo) -> UniValue {
        LOCK(cs_main);
        try {
            RequireBlockDataAvailable(blockman, entry, undo);
        } catch (const UniValue& e) {
            return e;
        }
        return UniValue{};
    }};
    EXPECT_TRUE(error_of(*m_spend_block, false).isNull());
    EXPECT_TRUE(error_of(*m_spend_block, true).isNull());
    EXPECT_TRUE(error_of(*m_stale, false).isNull());
    ExpectBlockchainError(error_of(*m_stale, true), -1, "Undo data not available");
    ExpectBlockchainError(error_of(*m_header_only, false), -1, "Block not available (not fully downloaded)");

    CBlockIndex& entry{*const_cast<CBlockIndex*>(m_spend_block)};
    const uint32_t status{entry.nStatus};
    {
        LOCK(cs_main);
        blockman.m_have_pruned = true;
        // The mask covers the block bit and the undo bit together, so both questions are refused
        // afterwards. The texts name pruning because the node is marked as having pruned and the
        // entry's block had once been there.
        entry.nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_MASK);
    }
    ExpectBlockchainError(error_of(*m_spend_block, false), -1, "Block not available (pruned data)");
    ExpectBlockchainError(error_of(*m_spend_block, true), -1, "Undo data not available (pruned data)");
    // Known only by its header: never downloaded, also on a node that has pruned.
    ExpectBlockchainError(error_of(*m_header_only, false), -1, "Block not available (not fully downloaded)");
    {
        LOCK(cs_main);
        blockman.m_have_pruned = false;
        entry.nStatus = status;
    }
}

TEST_F(RpcBlockchainNodeTest, TipQueries)
{
    EXPECT_EQ(Call("getblockcount").getInt<int>(), m_tip->nHeight);
    EXPECT_EQ(Call("getbestblockhash").get_str(), m_tip->GetBlockHash().GetHex());
    EXPECT_EQ(Call("getblockhash", "[0]").get_str(), m_tn.params.GenesisBlock().GetHash().GetHex());
    EXPECT_EQ(Call("getblockhash", "[" + std::to_string(m_tip->nHeight) + "]").get_str(), m_tip->GetBlockHash().GetHex());
    EXPECT_EQ(Call("getblockhash", "[" + std::to_string(m_spend_block->nHeight) + "]").get_str(),
              m_spend_block->GetBlockHash().GetHex());
    EXPECT_DOUBLE_EQ(Call("getdifficulty").get_real(), DifficultyFromBits(*m_tip));

    ExpectBlockchainError(CallError("getblockhash", "[-1]"), -8, "Block height out of range");
    ExpectBlockchainError(CallError("getblockhash", "[" + std::to_string(m_tip->nHeight + 1) + "]"), -8, "Block height out of range");
    ExpectBlockchainError(CallError("getblockhash", "[1.5]"), -1, "JSON integer out of range");
    // 2147483648 is 2^31, one more than a 32-bit signed integer holds. It fails while the number
    // is converted, with code -1, before the range check that answers -8. A string fails earlier
    // still, on its type, with -3.
    ExpectBlockchainError(CallError("getblockhash", "[2147483648]"), -1, "JSON integer out of range");
    EXPECT_EQ(CallError("getblockhash", "[\"1\"]")["code"].getInt<int>(), -3);

    // Without a chainstate manager every command says so.
    (void)m_context.chainman.release();
    for (const char* method : {"getblockcount", "getbestblockhash", "getdifficulty"}) {
        ExpectBlockchainError(CallError(method, "[]"), -32603, "Node chainman not found");
    }
    m_context.chainman.reset(m_tn.chainman.get());
}

TEST_F(RpcBlockchainNodeTest, GetBlockForms)
{
    const std::string hash{m_spend_block->GetBlockHash().GetHex()};
    // The verbosity is pasted in as raw JSON, so the same helper can send numbers and the booleans
    // true and false.
    const auto get{[&](const std::string& verbosity) { return Call("getblock", "[\"" + hash + "\"," + verbosity + "]"); }};
    const UniValue hex0{get("0")};
    const UniValue one{Call("getblock", BlockchainQuoted(hash))};
    EXPECT_EQ(hex0.get_str(), HexStr(RawBlock(*m_spend_block)));
    EXPECT_EQ(hex0.get_str().size(), 2 * one["size"].getInt<size_t>());
    // The old boolean form maps to levels: false is 0 and true is 1. Numbers outside the range
    // behave like the nearest level, so -1 gives the raw hex and 4 gives the same as 3.
    EXPECT_EQ(get("false").write(), hex0.write());
    EXPECT_EQ(get("-1").write(), hex0.write());
    EXPECT_EQ(get("1").write(), one.write());
    EXPECT_EQ(get("true").write(), one.write());
    EXPECT_TRUE(one["tx"][0].isStr());
    const UniValue two{get("2")};
    EXPECT_TRUE(two["tx"][1].exists("fee"));
    EXPECT_FALSE(two["tx"][1]["vin"][0].exists("prevout"));
    const UniValue three{get("3")};
    EXPECT_TRUE(three["tx"][1]["vin"][0].exists("prevout"));
    EXPECT_EQ(get("4").write(), three.write());
    // Named: either name of the verbosity argument.
    JSONRPCRequest named;
    named.strMethod = "getblock";
    // Parameters in an object are matched by name. "verbose" is the other name of the "verbosity"
    // argument, and the number 0 is accepted under it too.
    named.params.read("{\"blockhash\":\"" + hash + "\",\"verbose\":0}");
    named.context = &m_context;
    EXPECT_EQ(m_table.execute(named).write(), hex0.write());

    // The genesis block decodes too, without a parent.
    const UniValue genesis{Call("getblock", BlockchainQuoted(m_tn.params.GenesisBlock().GetHash().GetHex()))};
    EXPECT_EQ(genesis["height"].getInt<int>(), 0);
    EXPECT_FALSE(genesis.exists("previousblockhash"));
    EXPECT_EQ(genesis["mediantime"].getInt<int64_t>(), genesis["time"].getInt<int64_t>());
}

TEST_F(RpcBlockchainNodeTest, GetBlockAndHeaderErrors)
{
    const std::string short_hash(63, 'a');
    // Keeps the right length and spoils one character, so the length check passes and the
    // hexadecimal check is the one that answers.
    std::string bad_hex(64, 'a');
    bad_hex[10] = 'g';
    const std::string unknown(64, '1');
    ExpectBlockchainError(CallError("getblock", BlockchainQuoted(short_hash)), -8,
                          "blockhash must be of length 64 (not 63, for '" + short_hash + "')");
    // The text names the argument as the command declares it: "hash" here but "blockhash" for
    // getblock, even though the help line of getblockheader shows "blockhash".
    ExpectBlockchainError(CallError("getblockheader", BlockchainQuoted(short_hash)), -8,
                          "hash must be of length 64 (not 63, for '" + short_hash + "')");
    ExpectBlockchainError(CallError("getblock", BlockchainQuoted(bad_hex)), -8,
                          "blockhash must be hexadecimal string (not '" + bad_hex + "')");
    ExpectBlockchainError(CallError("getblockheader", BlockchainQuoted(bad_hex)), -8,
                          "hash must be hexadecimal string (not '" + bad_hex + "')");
    ExpectBlockchainError(CallError("getblock", BlockchainQuoted(unknown)), -5, "Block not found");
    ExpectBlockchainError(CallError("getblockheader", BlockchainQuoted(unknown)), -5, "Block not found");

    const std::string header_only{m_header_only->GetBlockHash().GetHex()};
    ExpectBlockchainError(CallError("getblock", BlockchainQuoted(header_only)), -1, "Block not available (not fully downloaded)");
    const UniValue header{Call("getblockheader", BlockchainQuoted(header_only))};
    EXPECT_EQ(header["nTx"].getInt<int>(), 0);
    // The count comes from the version 2 header, since the transactions were never received; the
    // block was built with its coinbase alone, hence 1.
    EXPECT_EQ(header["txcount"].getInt<int>(), 1);
    EXPECT_EQ(header["confirmations"].getInt<int>(), -1);

    const std::string hash{m_spend_block->GetBlockHash().GetHex()};
    EXPECT_EQ(CallError("getblock", "[\"" + hash + "\",\"1\"]")["code"].getInt<int>(), -3);
    ExpectBlockchainError(CallError("getblock", "[\"" + hash + "\",1.5]"), -1, "JSON integer out of range");
    // The second argument of getblockheader must be a boolean, so the number 1 is a type error,
    // unlike in getblock where it is a verbosity level.
    EXPECT_EQ(CallError("getblockheader", "[\"" + hash + "\",1]")["code"].getInt<int>(), -3);
}

TEST_F(RpcBlockchainNodeTest, GetBlockHeaderForms)
{
    const std::string genesis_hash{m_tn.params.GenesisBlock().GetHash().GetHex()};
    const std::string genesis_hex{Call("getblockheader", "[\"" + genesis_hash + "\",false]").get_str()};
    const CBlockIndex* genesis{WITH_LOCK(cs_main, return m_tn.chainstate->m_chain.Genesis())};
    // Two hex digits per byte: 80 bytes give 160 digits for version 1 and 166 bytes give 332 for
    // version 2.
    ASSERT_EQ(genesis_hex.size(), genesis->fHeaderV2 ? 332u : 160u);
    // The first 8 digits are the 4-byte version, and the next 64 are the 32-byte hash of the
    // previous block.
    EXPECT_EQ(genesis_hex.substr(8, 64), std::string(64, '0')); // no parent
    EXPECT_EQ(genesis_hex, HexStr(RawBlock(*genesis)).substr(0, genesis_hex.size()));
    for (const CBlockIndex* entry : {m_spend_block, m_header_only, m_stale}) {
        const std::string hash{entry->GetBlockHash().GetHex()};
        const std::string hex{Call("getblockheader", "[\"" + hash + "\",false]").get_str()};
        EXPECT_EQ(hex.size(), 332u);
        if (entry != m_header_only) {
            EXPECT_EQ(hex, HexStr(RawBlock(*entry)).substr(0, 332));
        }
        const UniValue obj{Call("getblockheader", BlockchainQuoted(hash))};
        EXPECT_EQ(obj.write(), BlockHeaderToJSON(*m_tip, *entry, PowLimit()).write());
        EXPECT_EQ(Call("getblockheader", "[\"" + hash + "\",true]").write(), obj.write());
    }
}

TEST_F(RpcBlockchainNodeTest, DamagedStoredBlocks)
{
    const fs::path file{m_tn.chainman->m_blockman.BlockFileName(FlatFilePos{m_spend_block->nFile, 0})};
    const std::string hash{m_spend_block->GetBlockHash().GetHex()};
    // Changes bytes in place: the mode "r+b" opens the existing file without truncating it, so all
    // other records keep their positions. The lambda returns nothing, as the ASSERT macros inside
    // it require.
    const auto overwrite{[&](uint64_t offset, std::vector<uint8_t> bytes) {
        std::FILE* f{std::fopen(fs::PathToString(file).c_str(), "r+b")};
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fseek(f, static_cast<long>(offset), SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }};
    // The transaction count right after the 166-byte header claims one more than the record holds:
    // not even the raw form goes out.
    ASSERT_EQ(std::to_integer<int>(RawBlock(*m_spend_block)[BLOCK_HEADER_V2_SERIALIZED_SIZE]), 3);
    // Counts below 253 take a single byte, so one write turns 3 into 4 and leaves the record's
    // length as it was.
    overwrite(m_spend_block->nDataOffset + BLOCK_HEADER_V2_SERIALIZED_SIZE, {0x04});
    for (const char* verbosity : {"0", "1", "2", "3"}) {
        ExpectBlockchainError(CallError("getblock", "[\"" + hash + "\"," + verbosity + "]"), -1, "Block damaged on disk (blk00000.dat)");
    }
    // The record's message start overwritten: damaged too.
    overwrite(m_spend_block->nDataOffset - STORAGE_HEADER_BYTES, {0, 0, 0, 0});
    for (const char* verbosity : {"0", "1", "2"}) {
        ExpectBlockchainError(CallError("getblock", "[\"" + hash + "\"," + verbosity + "]"), -1, "Block damaged on disk (blk00000.dat)");
    }
    // A file that is gone: not found.
    {
        LOCK(cs_main);
        // No block file has this number, so opening it fails and the error is "not found" where
        // the earlier cases were "damaged".
        const_cast<CBlockIndex*>(m_spend_block)->nFile = 7;
    }
    ExpectBlockchainError(CallError("getblock", BlockchainQuoted(hash)), -1, "Block not found on disk");
    {
        LOCK(cs_main);
        const_cast<CBlockIndex*>(m_spend_block)->nFile = 0;
    }
    // The other blocks are still served.
    EXPECT_EQ(Call("getblock", BlockchainQuoted(m_tip->GetBlockHash().GetHex()))["height"].getInt<int>(), m_tip->nHeight);
}

TEST_F(RpcBlockchainNodeTest, AnEntryMovedOntoItsParentsDataIsNotAnsweredWithThatData)
{
    // Block 110's entry given block 109's position in the block index database, its checksums intact.
    const CBlockIndex* top{m_tip};
    // The fixture's tip is at 105, so five more blocks are mined. The bound does not move during
    // the loop, because m_tip keeps pointing at the old tip.
    for (int i = 0; i < 110 - m_tip->nHeight; ++i) top = Mine(*top, {}, 0);
    ASSERT_EQ(top->nHeight, 110);
    // Saved as text before the restart, because the entries that top and its parent point at are
    // destroyed with the old node.
    const std::string hash{top->GetBlockHash().GetHex()};
    const std::string parent_hash{top->pprev->GetBlockHash().GetHex()};
    {
        LOCK(cs_main);
        CBlockIndex* moved{m_tn.Lookup(top->GetBlockHash())};
        moved->nDataOffset = moved->pprev->nDataOffset;
        moved->nFile = moved->pprev->nFile;
        // The entry must be marked as changed, or the write to the database would pass it over and
        // the restarted node would load the old position.
        m_tn.chainman->m_blockman.m_dirty_index_entries.insert(moved);
        ASSERT_TRUE(m_tn.chainman->m_blockman.WriteBlockIndexDB());
    }
    (void)m_context.chainman.release();
    // The context has let go of the manager just before, since stopping the node ends that
    // manager's life. After the restart it borrows the new one, which TearDown releases as usual.
    // The fixture's entry pointers must not be used beyond this point.
    m_tn.Stop();
    ASSERT_TRUE(m_tn.Start());
    m_context.chainman.reset(m_tn.chainman.get());
    // The entries from here on are the restarted node's.
    EXPECT_EQ(Call("getblock", BlockchainQuoted(parent_hash))["height"].getInt<int>(), 109);

    // Started after the restart, so that the messages found below come from these reads and not
    // from loading the index.
    LogCapture log;
    for (const char* verbosity : {"0", "1", "2", "3"}) {
        ExpectBlockchainError(CallError("getblock", "[\"" + hash + "\"," + verbosity + "]"), -1, "Block damaged on disk (blk00000.dat)");
    }
    ExpectBlockchainError(CallError("getblockstats", "[110]"), -1, "Block damaged on disk (blk00000.dat)");
    EXPECT_TRUE(log.Contains("GetHash() doesn't match index")) << log.Text();
    EXPECT_TRUE(log.Contains("ReadBlock: block " + hash + " at height 110 is damaged on disk in ")) << log.Text();
    // The header is the entry's own and still answers.
    EXPECT_EQ(Call("getblockheader", BlockchainQuoted(hash))["height"].getInt<int>(), 110);
}

TEST_F(RpcBlockchainNodeTest, RegistrationAndHelp)
{
    const std::vector<std::string> names{m_table.listCommands()};
    for (const char* name : {"getbestblockhash", "getblockcount", "getblock", "getblockhash", "getblockheader", "getdifficulty"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    }
    JSONRPCRequest help_request;
    help_request.context = &m_context;
    const std::string help{m_table.help("", help_request)};
    EXPECT_NE(help.find("== Blockchain =="), std::string::npos) << help;
    EXPECT_NE(help.find("getblockheader \"blockhash\" ( verbose )"), std::string::npos) << help;
    EXPECT_NE(help.find("getblock \"blockhash\" ( verbosity )"), std::string::npos) << help;

    // Registering while the server runs is refused.
    RPCCommandTable other;
    // The flag is set directly, without starting a server. It is global to the process and is
    // cleared again below, since otherwise later fixtures could not register their commands.
    g_rpc_running = true;
    try {
        RegisterBlockchainRPCs(other);
        ADD_FAILURE() << "registered while running";
    } catch (const NonFatalCheckError& e) {
        EXPECT_NE(std::string{e.what()}.find("!IsRPCRunning()"), std::string::npos);
    }
    g_rpc_running = false;
}

namespace {

/** What a call of ParseHashOrHeight gave: the entry, or the error's code and text. */
struct BlockchainSelection {
    const CBlockIndex* entry{nullptr};
    // Stays 0 both on success and for an exception that is not an RPC error object; the entry and
    // the message tell those two apart.
    int code{0};
    std::string message;
};

BlockchainSelection BlockchainSelect(const std::string& json, ChainstateManager& chainman)
{
    UniValue param;
    // The text is wrapped in an array and the first element taken, so bare numbers, booleans and
    // quoted strings go the same way as positional parameters.
    if (!param.read("[" + json + "]")) ADD_FAILURE() << json;
    try {
        return {ParseHashOrHeight(param[0], chainman), 0, ""};
    } catch (const UniValue& error) {
        return {nullptr, error["code"].getInt<int>(), error["message"].get_str()};
    } catch (const std::exception& e) {
        // Escapes as -1 (or -3 for a JSON type error) through the command table.
        return {nullptr, 0, e.what()};
    }
}

//! The UTXO size of an output: its serialized size plus the fixed overhead of 41 bytes.
int64_t BlockchainUtxoSize(const CTxOut& out) { return 8 + 1 + static_cast<int64_t>(out.scriptPubKey.size()) + 41; }

} // namespace

TEST_F(RpcBlockchainNodeTest, ParseHashOrHeightSelectsOrRefuses)
{
    ChainstateManager& chainman{*m_tn.chainman};
    const int tip{m_tip->nHeight};
    const CBlockIndex* genesis{WITH_LOCK(cs_main, return m_tn.chainstate->m_chain.Genesis())};
    const std::string digits63(63, '1');
    std::string non_hex(64, 'a');
    non_hex[63] = 'z';
    struct Case {
        std::string json;
        const CBlockIndex* entry;
        int code;
        std::string message;
    };
    // The JSON type decides how a value is read: a number is a height on the active chain, a
    // string is always a hash. The string "100" is therefore refused for its length and never
    // taken as height 100. Heights stop at the tip, whereas a hash finds any known entry.
    const Case cases[]{
        {"0", genesis, 0, ""},
        {std::to_string(tip), m_tip, 0, ""},
        {std::to_string(m_spend_block->nHeight), m_spend_block, 0, ""},
        {std::to_string(tip + 1), nullptr, -8, strprintf("Target block height %d after current tip %d", tip + 1, tip)},
        {"-1", nullptr, -8, "Target block height -1 is negative"},
        {"1.5", nullptr, 0, "JSON integer out of range"},
        {"2147483648", nullptr, 0, "JSON integer out of range"},
        {"\"100\"", nullptr, -8, "hash_or_height must be of length 64 (not 3, for '100')"},
        {"\"" + digits63 + "\"", nullptr, -8, "hash_or_height must be of length 64 (not 63, for '" + digits63 + "')"},
        {"\"" + non_hex + "\"", nullptr, -8, "hash_or_height must be hexadecimal string (not '" + non_hex + "')"},
        {"\"" + std::string(64, '1') + "\"", nullptr, -5, "Block not found"},
        // Any known entry by hash: the tip, a stale branch, a header without its block.
        {"\"" + m_tip->GetBlockHash().GetHex() + "\"", m_tip, 0, ""},
        {"\"" + m_stale->GetBlockHash().GetHex() + "\"", m_stale, 0, ""},
        {"\"" + m_header_only->GetBlockHash().GetHex() + "\"", m_header_only, 0, ""},
        {"true", nullptr, 0, "JSON value of type bool is not of expected type string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const BlockchainSelection got{BlockchainSelect(c.json, chainman)};
        EXPECT_EQ(got.entry, c.entry);
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.message, c.message);
    }
    // With cs_main already held (it is recursive).
    LOCK(cs_main);
    EXPECT_EQ(BlockchainSelect("0", chainman).entry, genesis);
}

TEST_F(RpcBlockchainNodeTest, BlockAndUndoReaders)
{
    node::BlockManager& blockman{m_tn.chainman->m_blockman};
    const CBlockIndex* genesis{WITH_LOCK(cs_main, return m_tn.chainstate->m_chain.Genesis())};
    // Joins the code and the message into one string so that a single comparison covers both. An
    // empty string means the read succeeded.
    const auto error_of{[](const std::function<void()>& read) -> std::string {
        try {
            read();
        } catch (const UniValue& e) {
            return strprintf("%d %s", e["code"].getInt<int>(), e["message"].get_str());
        }
        return "";
    }};

    const CBlock spend_block{ReadBlockOrThrow(blockman, *m_spend_block)};
    EXPECT_EQ(GetBlockIdentity(spend_block), m_spend_block->GetBlockHash());
    const CBlockUndo spend_undo{ReadUndoOrThrow(blockman, *m_spend_block, spend_block)};
    // The coinbase spends nothing and has no undo record, so a block of three transactions has
    // two. Record i belongs to transaction i + 1, and it holds one coin per input.
    ASSERT_EQ(spend_undo.vtxundo.size(), 2u);
    EXPECT_EQ(spend_undo.vtxundo[0].vprevout.size(), 1u);
    EXPECT_EQ(spend_undo.vtxundo[1].vprevout.size(), 2u);
    // A block of its coinbase alone has an undo record without entries.
    EXPECT_TRUE(ReadUndoOrThrow(blockman, *m_tip, ReadBlockOrThrow(blockman, *m_tip)).vtxundo.empty());
    const CBlock genesis_block{ReadBlockOrThrow(blockman, *genesis)};
    EXPECT_EQ(genesis_block.vtx.size(), 1u);
    EXPECT_TRUE(ReadUndoOrThrow(blockman, *genesis, genesis_block).vtxundo.empty());

    // Stored but never connected: the block reads, its undo data does not exist.
    const CBlock stale_block{ReadBlockOrThrow(blockman, *m_stale)};
    EXPECT_EQ(GetBlockIdentity(stale_block), m_stale->GetBlockHash());
    EXPECT_EQ(error_of([&] { ReadUndoOrThrow(blockman, *m_stale, stale_block); }), "-1 Undo data not available");
    EXPECT_EQ(error_of([&] { ReadBlockOrThrow(blockman, *m_header_only); }), "-1 Block not available (not fully downloaded)");

    // Flagged as stored where nothing is: the reads themselves fail.
    CBlockIndex& header_only{*const_cast<CBlockIndex*>(m_header_only)};
    CBlockIndex& stale{*const_cast<CBlockIndex*>(m_stale)};
    // The flags say the data is there, so the availability check passes and the reads themselves
    // have to notice that nothing was written for these entries.
    WITH_LOCK(cs_main, header_only.nStatus |= BLOCK_HAVE_DATA);
    WITH_LOCK(cs_main, stale.nStatus |= BLOCK_HAVE_UNDO);
    EXPECT_EQ(error_of([&] { ReadBlockOrThrow(blockman, header_only); }), "-1 Block not found on disk");
    EXPECT_EQ(error_of([&] { ReadUndoOrThrow(blockman, stale, stale_block); }), "-1 Can't read undo data from disk");
    WITH_LOCK(cs_main, header_only.nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA));
    WITH_LOCK(cs_main, stale.nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_UNDO));

    // Pruned: both refused, but the genesis undo record is empty whatever the files say.
    CBlockIndex& spend{*const_cast<CBlockIndex*>(m_spend_block)};
    CBlockIndex& genesis_entry{*const_cast<CBlockIndex*>(genesis)};
    const uint32_t spend_status{spend.nStatus}, genesis_status{genesis_entry.nStatus};
    {
        LOCK(cs_main);
        blockman.m_have_pruned = true;
        spend.nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_MASK);
        // Genesis is marked as pruned as well, to show that its empty undo record is answered
        // without asking whether any data is stored.
        genesis_entry.nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_MASK);
    }
    EXPECT_EQ(error_of([&] { ReadBlockOrThrow(blockman, spend); }), "-1 Block not available (pruned data)");
    EXPECT_EQ(error_of([&] { ReadUndoOrThrow(blockman, spend, spend_block); }), "-1 Undo data not available (pruned data)");
    EXPECT_TRUE(ReadUndoOrThrow(blockman, genesis_entry, genesis_block).vtxundo.empty());
    {
        LOCK(cs_main);
        blockman.m_have_pruned = false;
        spend.nStatus = spend_status;
        genesis_entry.nStatus = genesis_status;
    }
}

TEST(RpcBlockchainTest, WeightedFeeratePercentilesCases)
{
    using Pairs = std::vector<std::pair<CAmount, int64_t>>;
    struct Case {
        const char* name;
        Pairs pairs;
        int64_t total_weight;
        std::array<CAmount, NUM_GETBLOCKSTATS_PERCENTILES> expected;
    };
    // Worked example: sorted by rate the pairs are (1, 400), (5, 400), (10, 200), with running
    // weights 400, 800 and 1000. The thresholds at 10, 25, 50, 75 and 90 percent of 1000 are 100,
    // 250, 500, 750 and 900. Weight 400 covers the first two, 800 the next two and 1000 the last,
    // which gives 1, 1, 5, 5, 10.
    const Case cases[]{
        {"worked example", {{10, 200}, {1, 400}, {5, 400}}, 1000, {1, 1, 5, 5, 10}},
        {"empty list leaves the results", {}, 0, {0, 0, 0, 0, 0}},
        {"one pair fills all five", {{7, 561}}, 561, {7, 7, 7, 7, 7}},
        // Ties by rate are ordered by weight; a threshold met exactly takes that pair's rate.
        {"thresholds met exactly", {{3, 75}, {2, 10}, {3, 15}}, 100, {2, 3, 3, 3, 3}},
        // A total larger than the pairs reach leaves the upper thresholds unmet: the highest rate.
        {"total above the pairs", {{4, 10}, {8, 10}}, 100, {4, 8, 8, 8, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<CAmount, NUM_GETBLOCKSTATS_PERCENTILES> result{};
        // A copy, because the function sorts the list it is given in place, which the last check
        // of the loop confirms. The result array starts as zeros, and an empty list leaves it that
        // way.
        Pairs pairs{c.pairs};
        WeightedFeeratePercentiles(result, pairs, c.total_weight);
        EXPECT_EQ(result, c.expected);
        EXPECT_TRUE(std::is_sorted(pairs.begin(), pairs.end()));
    }
}

TEST_F(RpcBlockchainNodeTest, BlockStatsOfSpends)
{
    const CBlock block{ReadBlockAt(*m_spend_block)};
    ASSERT_EQ(block.vtx.size(), 3u);
    const UniValue stats{Call("getblockstats", "[" + std::to_string(m_spend_block->nHeight) + "]")};
    // The same block by hash.
    EXPECT_EQ(Call("getblockstats", BlockchainQuoted(m_spend_block->GetBlockHash().GetHex())).write(), stats.write());

    // The complete answer has this fixed order, which is not sorted at the end: "utxo_size_inc"
    // comes before "utxo_increase_actual". An answer to a selection of figures is sorted instead.
    const std::vector<std::string> keys{
        "avgfee", "avgfeerate", "avgtxsize", "blockhash", "feerate_percentiles", "height", "ins", "maxfee", "maxfeerate",
        "maxtxsize", "medianfee", "mediantime", "mediantxsize", "minfee", "minfeerate", "mintxsize", "outs", "subsidy",
        "swtotal_size", "swtotal_weight", "swtxs", "time", "total_out", "total_size", "total_weight", "totalfee", "txs",
        "utxo_increase", "utxo_size_inc", "utxo_increase_actual", "utxo_size_inc_actual"};
    EXPECT_EQ(stats.get_keys(), keys);

    const int64_t size1{block.vtx[1]->GetTotalSize()}, size2{block.vtx[2]->GetTotalSize()};
    const int64_t weight1{GetTransactionWeight(*block.vtx[1])}, weight2{GetTransactionWeight(*block.vtx[2])};
    // The rate is per virtual byte, a quarter of a weight unit count, so the fee is multiplied by
    // 4 before the integer division. A fee of 1000 at weight 561 would give 4000 / 561 = 7;
    // dividing the weight first would round differently.
    const CAmount rate1{m_fee1 * 4 / weight1}, rate2{m_fee2 * 4 / weight2};
    std::vector<int64_t> times;
    // The block and up to ten ancestors. Sorted, the eleven times have their median at index 11 /
    // 2 = 5.
    for (const CBlockIndex* p{m_spend_block}; p != nullptr && times.size() < 11; p = p->pprev) times.push_back(p->nTime);
    std::sort(times.begin(), times.end());
    // Coinbase: the payout and the witness commitment; each spend pays one output back.
    const CTxOut& payout{block.vtx[0]->vout[0]};
    const CTxOut& commitment{block.vtx[0]->vout[1]};
    ASSERT_EQ(commitment.scriptPubKey[0], OP_RETURN);
    struct Expected {
        const char* key;
        int64_t value;
    };
    // The coinbase counts in "txs" and "outs" but not in the size, weight and fee figures. Four
    // outputs less three inputs raise the count by 1, and the unspendable commitment never enters
    // the UTXO set, so the actual increase is 0. With two spends the median is the average of
    // both, and taking the payout as the subsidy holds because the coinbase claims no fees.
    const Expected expected[]{
        {"avgfee", (m_fee1 + m_fee2) / 2},
        {"avgfeerate", (m_fee1 + m_fee2) * 4 / (weight1 + weight2)},
        {"avgtxsize", (size1 + size2) / 2},
        {"height", m_spend_block->nHeight},
        {"ins", 3},
        {"maxfee", m_fee2},
        {"maxfeerate", std::max(rate1, rate2)},
        {"maxtxsize", std::max(size1, size2)},
        {"medianfee", (m_fee1 + m_fee2) / 2},
        {"mediantime", times[times.size() / 2]},
        {"mediantxsize", (size1 + size2) / 2},
        {"minfee", m_fee1},
        {"minfeerate", std::min(rate1, rate2)},
        {"mintxsize", std::min(size1, size2)},
        {"outs", 4},
        {"subsidy", payout.nValue},
        {"swtotal_size", size1 + size2},
        {"swtotal_weight", weight1 + weight2},
        {"swtxs", 2},
        {"time", m_spend_block->nTime},
        {"total_out", block.vtx[1]->vout[0].nValue + block.vtx[2]->vout[0].nValue},
        {"total_size", size1 + size2},
        {"total_weight", weight1 + weight2},
        {"totalfee", m_fee1 + m_fee2},
        {"txs", 3},
        {"utxo_increase", 1},
        // Three outputs like the payout in, three out, and the commitment.
        {"utxo_size_inc", BlockchainUtxoSize(commitment)},
        {"utxo_increase_actual", 0},
        {"utxo_size_inc_actual", 0},
    };
    for (const Expected& e : expected) EXPECT_EQ(stats[e.key].getInt<int64_t>(), e.value) << e.key;
    // Eight bytes for the amount, one for the script length, 38 for the script and 41 of overhead
    // make 88. A payout with its 22-byte script comes to 72.
    EXPECT_EQ(BlockchainUtxoSize(commitment), 8 + 1 + 38 + 41);
    EXPECT_EQ(stats["blockhash"].get_str(), m_spend_block->GetBlockHash().GetHex());
    std::array<CAmount, NUM_GETBLOCKSTATS_PERCENTILES> percentiles{};
    std::vector<std::pair<CAmount, int64_t>> pairs{{rate1, weight1}, {rate2, weight2}};
    // The expected percentiles come from the function tested on its own above, so this checks that
    // the command feeds it the right rates, weights and total.
    WeightedFeeratePercentiles(percentiles, pairs, weight1 + weight2);
    for (size_t i = 0; i < NUM_GETBLOCKSTATS_PERCENTILES; ++i) EXPECT_EQ(stats["feerate_percentiles"][i].getInt<int64_t>(), percentiles[i]);
}

TEST_F(RpcBlockchainNodeTest, BlockStatsOfCoinbaseOnlyAndGenesis)
{
    // The tip holds its coinbase alone: every fee, size and weight figure 0.
    const UniValue tip{Call("getblockstats", "[" + std::to_string(m_tip->nHeight) + "]")};
    for (const char* zero : {"avgfee", "avgfeerate", "avgtxsize", "minfee", "maxfee", "minfeerate", "maxfeerate", "mintxsize",
                             "maxtxsize", "medianfee", "mediantxsize", "total_size", "total_weight", "totalfee", "total_out", "ins",
                             "swtxs"}) {
        EXPECT_EQ(tip[zero].getInt<int64_t>(), 0) << zero;
    }
    EXPECT_EQ(tip["txs"].getInt<int>(), 1);
    EXPECT_EQ(tip["feerate_percentiles"].write(), "[0,0,0,0,0]");
    const CBlock tip_block{ReadBlockAt(*m_tip)};
    // The payout and the witness commitment, which every mined block here carries even without
    // spends.
    EXPECT_EQ(tip["outs"].getInt<int>(), 2);
    EXPECT_EQ(tip["utxo_increase"].getInt<int>(), 2);
    EXPECT_EQ(tip["utxo_increase_actual"].getInt<int>(), 1); // not the commitment
    EXPECT_EQ(tip["utxo_size_inc"].getInt<int64_t>(), BlockchainUtxoSize(tip_block.vtx[0]->vout[0]) + BlockchainUtxoSize(tip_block.vtx[0]->vout[1]));
    // Nothing spent: the spendable payout alone.
    EXPECT_EQ(tip["utxo_size_inc_actual"].getInt<int64_t>(), BlockchainUtxoSize(tip_block.vtx[0]->vout[0]));

    // The genesis block: its outputs never enter the UTXO set.
    const CBlock& genesis_block{m_tn.params.GenesisBlock()};
    const UniValue genesis{Call("getblockstats", "[0]")};
    // Genesis figures are derived from its own outputs, not written as numbers, so the checks hold
    // whatever its coinbase looks like. The plain counters include those outputs, and the "actual"
    // ones must be 0.
    const int64_t outs{static_cast<int64_t>(genesis_block.vtx[0]->vout.size())};
    int64_t size{0};
    for (const CTxOut& out : genesis_block.vtx[0]->vout) size += BlockchainUtxoSize(out);
    EXPECT_EQ(genesis["ins"].getInt<int>(), 0);
    EXPECT_EQ(genesis["outs"].getInt<int64_t>(), outs);
    EXPECT_EQ(genesis["utxo_increase"].getInt<int64_t>(), outs);
    EXPECT_EQ(genesis["utxo_increase_actual"].getInt<int>(), 0);
    EXPECT_EQ(genesis["utxo_size_inc"].getInt<int64_t>(), size);
    EXPECT_EQ(genesis["utxo_size_inc_actual"].getInt<int>(), 0);
    EXPECT_EQ(genesis["mediantime"].getInt<int64_t>(), genesis["time"].getInt<int64_t>());
}

TEST_F(RpcBlockchainNodeTest, BlockStatsSelections)
{
    const std::string height{std::to_string(m_spend_block->nHeight)};
    const UniValue all{Call("getblockstats", "[" + height + "]")};
    // An empty list and null both mean no selection and give the complete answer, not an empty
    // object.
    EXPECT_EQ(Call("getblockstats", "[" + height + ",[]]").write(), all.write());
    EXPECT_EQ(Call("getblockstats", "[" + height + ",null]").write(), all.write());
    // A name asked for twice appears once in the answer.
    EXPECT_EQ(Call("getblockstats", "[" + height + ",[\"avgfee\",\"avgfee\"]]").write(),
              strprintf(R"({"avgfee":%d})", all["avgfee"].getInt<int64_t>()));
    // Ascending byte order, whatever the order asked.
    const UniValue two{Call("getblockstats", "[" + height + ",[\"utxo_size_inc\",\"utxo_increase_actual\"]]")};
    EXPECT_EQ(two.get_keys(), (std::vector<std::string>{"utxo_increase_actual", "utxo_size_inc"}));
    // Each selected figure alone equals the one of the full computation.
    for (const std::string& key : all.get_keys()) {
        // A figure asked for alone may depend on values the command gathers for others. Going
        // through every key shows that none of them relies on another figure being selected too.
        const UniValue one{Call("getblockstats", "[" + height + ",[\"" + key + "\"]]")};
        EXPECT_EQ(one[key].write(), all[key].write()) << key;
    }

    ExpectBlockchainError(CallError("getblockstats", "[" + height + ",[\"height\",\"nosuch\"]]"), -8, "Invalid selected statistic 'nosuch'");
    // The unknown names are examined in byte order, not in the order given, so "nosuch" is
    // reported although "zzz" comes first in the request.
    ExpectBlockchainError(CallError("getblockstats", "[" + height + ",[\"zzz\",\"nosuch\"]]"), -8, "Invalid selected statistic 'nosuch'");
    ExpectBlockchainError(CallError("getblockstats", "[" + height + ",[\"height\",1]]"), -3,
                          "JSON value of type number is not of expected type string");
    // A single name still has to be wrapped in an array; a bare string is a type error.
    EXPECT_EQ(CallError("getblockstats", "[" + height + ",\"height\"]")["code"].getInt<int>(), -3);
    // The block is chosen first.
    ExpectBlockchainError(CallError("getblockstats", "[-1,[\"nosuch\"]]"), -8, "Target block height -1 is negative");
    ExpectBlockchainError(CallError("getblockstats", "[\"100\"]"), -8, "hash_or_height must be of length 64 (not 3, for '100')");
    ExpectBlockchainError(CallError("getblockstats", BlockchainQuoted(m_header_only->GetBlockHash().GetHex())), -1,
                          "Block not available (not fully downloaded)");
    // A stale block has no undo data, so nothing about it is answered.
    ExpectBlockchainError(CallError("getblockstats", "[\"" + m_stale->GetBlockHash().GetHex() + "\",[\"height\"]]"), -1,
                          "Undo data not available");
}

TEST_F(RpcBlockchainNodeTest, BlockStatsOfPrunedBlock)
{
    node::BlockManager& blockman{m_tn.chainman->m_blockman};
    CBlockIndex& entry{*const_cast<CBlockIndex*>(m_spend_block)};
    const uint32_t status{entry.nStatus};
    {
        LOCK(cs_main);
        blockman.m_have_pruned = true;
        entry.nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_MASK);
    }
    // Even the height alone, which the index entry could answer, is refused when the block data is
    // gone: the block is read before the selection makes any difference.
    for (const char* selection : {"", ",[\"height\"]"}) {
        ExpectBlockchainError(CallError("getblockstats", "[" + std::to_string(m_spend_block->nHeight) + selection + "]"), -1,
                              "Block not available (pruned data)");
    }
    {
        LOCK(cs_main);
        blockman.m_have_pruned = false;
        entry.nStatus = status;
    }
}

TEST_F(RpcBlockchainNodeTest, BlockStatsWithInconsistentUndoData)
{
    // Undo records written by hand for blocks never connected: one with too few entries, one whose
    // spent amounts are less than the outputs.
    const CBlockIndex* fork_point{m_spend_block->pprev};
    const CBlockIndex* short_undo{m_stale};
    // At height 104 the coinbase of height 5 is 99 blocks deep, one short of maturity. That does
    // no harm because the block stays on a side branch and its inputs are never checked. The salt
    // sets it apart from the other blocks built on the same parent.
    const CBlockIndex* negative_fee{Mine(*fork_point, {Spend({Coinbase(5)}, 800)}, 0, /*salt=*/2)};
    ASSERT_NE(negative_fee, nullptr);
    CBlockUndo too_low;
    too_low.vtxundo.emplace_back();
    // One record with one coin, just as the block's single spend needs, so the counts agree. The
    // coin is worth 1 unit, far below the output it is meant to fund, so the computed fee would be
    // negative.
    too_low.vtxundo[0].vprevout.emplace_back(CTxOut{1, m_payout}, 5, true);
    {
        LOCK(cs_main);
        BlockValidationState state;
        // An undo record without entries for a block that has one spend, so it is one entry short.
        // Both records are written through the normal path and read back without a checksum error,
        // which leaves the comparison with the block to find the mismatch.
        ASSERT_TRUE(m_tn.chainman->m_blockman.WriteBlockUndo(CBlockUndo{}, state, *const_cast<CBlockIndex*>(short_undo)));
        ASSERT_TRUE(m_tn.chainman->m_blockman.WriteBlockUndo(too_low, state, *const_cast<CBlockIndex*>(negative_fee)));
    }
    // Undo data that does not fit its block is damage, whatever is asked: never a fee out of range.
    const std::string short_hash{short_undo->GetBlockHash().GetHex()};
    const std::string negative_hash{negative_fee->GetBlockHash().GetHex()};
    // The selections include figures that need no fee, such as "txs" and "total_size". They fail
    // in the same way, so the undo data is matched with the block before any figure is given out.
    for (const std::string& params : {BlockchainQuoted(short_hash), "[\"" + short_hash + "\",[\"txs\",\"total_size\"]]",
                                      BlockchainQuoted(negative_hash), "[\"" + negative_hash + "\",[\"totalfee\"]]"}) {
        SCOPED_TRACE(params);
        ExpectBlockchainError(CallError("getblockstats", params), -1, "Can't read undo data from disk");
    }
}
