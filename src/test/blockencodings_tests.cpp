/*
 * Checks the compact block messages: the keys and short ids derived from a block, their wire
 * layout, and the errors raised for bad input. FixtureBlock builds small blocks with fixed values,
 * Ser turns messages into bytes, and ExpectReadError feeds altered bytes back to the readers. The
 * short-id keys come from the header and the nonce and are not sent, so a reader has to derive
 * them again. Two tests depend on FixtureBlock staying in step with data files on disk, one for
 * each header form.
 */
#include <blockencodings.h>

#include <consensus/merkle.h>
#include <crypto/hex_base.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <test/util/serhex.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Different small seeds give different transactions, as the seed goes into the spent outpoint, the
// amount and the lock time: seed 2 spends output 2 of a txid holding 3 and pays 1002. With witness
// set, the wtxid moves away from the txid, which tests need to tell the two apart.
CTransactionRef MakeTx(uint32_t seed, bool witness)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256{static_cast<uint8_t>(seed + 1)}), seed));
    mtx.vout.emplace_back(1000 + seed, CScript() << OP_1);
    mtx.nLockTime = seed;
    if (witness) mtx.vin[0].scriptWitness.stack.push_back({0x51, static_cast<uint8_t>(seed)});
    return MakeTransactionRef(std::move(mtx));
}

// The default COutPoint is the null outpoint, which is what makes this a coinbase. It takes no
// seed, so blocks from FixtureBlock share the same one.
CTransactionRef MakeCoinbase()
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{});
    mtx.vin[0].scriptSig = CScript().PushInteger(7);
    mtx.vout.emplace_back(5000, CScript() << OP_1);
    return MakeTransactionRef(std::move(mtx));
}

/** A block with a version-2 header whose every field holds a distinct value. */
CBlock FixtureBlock(size_t n_tx, bool v2)
{
    // These values are also baked into the cmpctblock_keys files, so a change here breaks
    // KeysAndShortIdsMatchIndependentComputation until those are computed again.
    CBlock block;
    block.nVersion = 0x20000104;
    block.hashPrevBlock = uint256{0x11};
    block.nTime = 1700000000;
    block.nBits = 0x1d00ffff;
    block.nNonce = 0x01020304;
    if (v2) {
        block.fHeaderV2 = true;
        block.nNonce2 = 0x0a0b0c0d;
        block.nNonce3 = 0x10203040;
        for (int i = 0; i < 16; ++i) block.extraNonce[i] = static_cast<uint8_t>(0xe0 + i);
        block.nTimeOffset = 600;
        block.nTxCount = static_cast<uint32_t>(n_tx);
        // This bit puts the time offset in use, so the wire carries 1700000000 - 600 = 1699999400
        // and not nTime.
        block.nHeaderFlags = 0x04;
        block.nXorKeyMaskClearBits = 9;
        for (int i = 0; i < 16; ++i) block.xorKey[i] = static_cast<uint8_t>(0x30 + i);
        block.nHeight = 4242;
        block.mmRhs = uint256{0x5a};
    }
    // The coinbase is added whatever n_tx is, and n_tx counts it, so callers pass at least 1.
    block.vtx.push_back(MakeCoinbase());
    // Transactions at even positions carry a witness; position 2 is the first, so a block needs
    // three transactions to have one.
    for (size_t i = 1; i < n_tx; ++i) block.vtx.push_back(MakeTx(static_cast<uint32_t>(i), i % 2 == 0));
    // The root depends on the transactions, so it is set once vtx is complete.
    block.hashMerkleRoot = MerkleRootOfBlock(block);
    return block;
}

// Taking a CBlockHeader means that a CBlock passed in is written as its header alone, without
// transactions.
std::string SerializedHeaderHex(const CBlockHeader& header)
{
    DataStream s;
    s << header;
    return HexOf(s);
}

// Returns the stream and not hex, so callers can check its size or read from it again.
template <typename T>
DataStream Ser(const T& obj)
{
    DataStream s;
    s << obj;
    return s;
}

/** Expects reading the bytes as T to fail with exactly this stream error. */
template <typename T>
void ExpectReadError(const std::string& hex, const std::string& text)
{
    DataStream s{ParseHex(hex)};
    T obj;
    try {
        s >> obj;
        ADD_FAILURE() << "read succeeded, expected " << text;
    } catch (const std::ios_base::failure& e) {
        // The text only has to occur somewhere in the message. An exception of another type is not
        // caught here and fails the test by itself.
        EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
}

// Holds the expected values of one data file. The ids are in block order starting after the
// coinbase, so ids[0] belongs to vtx[1].
struct KeyFixture {
    std::string header;
    uint64_t nonce{0};
    uint64_t key0{0};
    uint64_t key1{0};
    std::vector<std::pair<std::string, uint64_t>> ids; // wtxid hex (storage order), short id
};

/** Reads a fixture of "name value" lines; "id" lines carry a wtxid and its short id. */
KeyFixture LoadKeyFixture(const std::string& name)
{
    std::ifstream in{std::string(TW_TEST_DATA_DIR) + "/" + name};
    // This does not stop the load: a file that cannot be opened gives an empty fixture, and the
    // caller then fails when it compares the header.
    EXPECT_TRUE(in.good()) << name;
    KeyFixture f;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls{line};
        std::string key;
        // Blank lines and unknown names match none of the tests below and are skipped.
        ls >> key;
        if (key == "header") ls >> f.header;
        if (key == "nonce") ls >> std::hex >> f.nonce;
        if (key == "sip_key0") ls >> std::hex >> f.key0;
        if (key == "sip_key1") ls >> std::hex >> f.key1;
        if (key == "id") {
            std::string wtxid;
            uint64_t id;
            // std::hex stays set on the stream it is given, but each line has its own stream, so
            // it cannot affect the next line.
            ls >> wtxid >> std::hex >> id;
            f.ids.emplace_back(wtxid, id);
        }
    }
    return f;
}

} // namespace

// Keys and short ids against an independent SHA-256 and SipHash-2-4, for both header forms: the key
// input is the whole wire header and the nonce (174 or 88 bytes).
TEST(BlockEncodings, KeysAndShortIdsMatchIndependentComputation)
{
    for (const auto& [file, v2] : {std::pair{"cmpctblock_keys_v2.txt", true}, std::pair{"cmpctblock_keys_v1.txt", false}}) {
        SCOPED_TRACE(file);
        const KeyFixture f = LoadKeyFixture(file);
        const CBlock block = FixtureBlock(6, v2);
        const CBlockHeaderAndShortTxIDs cmpct{block, f.nonce};
        // Checked before the keys, since they are derived from these bytes: a header mismatch
        // would otherwise show up only as unexplained key differences.
        ASSERT_EQ(SerializedHeaderHex(block), f.header);
        EXPECT_EQ(f.header.size() / 2, v2 ? 166u : 80u);
        EXPECT_EQ(cmpct.sip_key0, f.key0);
        EXPECT_EQ(cmpct.sip_key1, f.key1);
        ASSERT_EQ(f.ids.size(), 5u);
        ASSERT_EQ(cmpct.short_ids.size(), 5u);
        for (size_t i = 0; i < f.ids.size(); ++i) {
            // The offset of one skips the coinbase, which is prefilled and has no short id: six
            // transactions give five ids.
            EXPECT_EQ(HexStr(block.vtx[i + 1]->GetWitnessHash()), f.ids[i].first);
            EXPECT_EQ(cmpct.short_ids[i], f.ids[i].second);
        }
    }
}

TEST(BlockEncodings, BuiltFromBlockPrefillsTheCoinbaseOnly)
{
    const CBlock block = FixtureBlock(4, true);
    const CBlockHeaderAndShortTxIDs cmpct{block, 99};
    EXPECT_EQ(cmpct.header, block.GetBlockHeader());
    EXPECT_EQ(cmpct.nonce, 99u);
    ASSERT_EQ(cmpct.prefilled.size(), 1u);
    EXPECT_EQ(cmpct.prefilled[0].index, 0u);
    EXPECT_EQ(cmpct.prefilled[0].tx, block.vtx[0]);
    ASSERT_EQ(cmpct.short_ids.size(), 3u);
    EXPECT_EQ(cmpct.TransactionCount(), 4u);
    for (size_t i = 1; i < 4; ++i) {
        // Witness hashes, not txids, even where the two differ.
        EXPECT_EQ(cmpct.short_ids[i - 1], cmpct.ShortIdOf(block.vtx[i]->GetWitnessHash()));
        // An id takes six bytes on the wire, so it must not exceed 2^48 - 1.
        EXPECT_LE(cmpct.short_ids[i - 1], 0xffffffffffffULL);
    }
    // Shows that the loop above could tell a wtxid from a txid at all: vtx[2] has a witness, so
    // its two hashes differ.
    EXPECT_NE(block.vtx[2]->GetHash().ToUint256(), block.vtx[2]->GetWitnessHash().ToUint256());

    // With the coinbase alone there is nothing left to shorten, and the id list is empty.
    const CBlockHeaderAndShortTxIDs single{FixtureBlock(1, true), 1};
    EXPECT_TRUE(single.short_ids.empty());
    ASSERT_EQ(single.prefilled.size(), 1u);
    EXPECT_EQ(single.prefilled[0].index, 0u);
}

// Changes one header field at a time, leaving the transactions as they are. Any difference in the
// short ids then comes from the keys, which shows that the whole header feeds them.
TEST(BlockEncodings, EveryHeaderFieldAndTheNonceChangeTheKeys)
{
    const CBlock base = FixtureBlock(3, true);
    const CBlockHeaderAndShortTxIDs reference{base, 7};
    const std::vector<std::pair<const char*, std::function<void(CBlockHeader&)>>> changes{
        {"version", [](CBlockHeader& h) { h.nVersion ^= 1; }},
        {"prev", [](CBlockHeader& h) { h.hashPrevBlock = uint256{0x12}; }},
        {"merkle root", [](CBlockHeader& h) { h.hashMerkleRoot = uint256{0x13}; }},
        {"time", [](CBlockHeader& h) { h.nTime += 1; }},
        {"bits", [](CBlockHeader& h) { h.nBits ^= 0x100; }},
        {"nonce", [](CBlockHeader& h) { h.nNonce += 1; }},
        {"nonce2", [](CBlockHeader& h) { h.nNonce2 += 1; }},
        {"nonce3", [](CBlockHeader& h) { h.nNonce3 += 1; }},
        {"extra nonce", [](CBlockHeader& h) { h.extraNonce[15] ^= 1; }},
        {"time offset", [](CBlockHeader& h) { h.nTimeOffset += 1; }},
        {"tx count", [](CBlockHeader& h) { h.nTxCount += 1; }},
        {"flags", [](CBlockHeader& h) { h.nHeaderFlags ^= 0x01; }},
        {"mask bits", [](CBlockHeader& h) { h.nXorKeyMaskClearBits += 1; }},
        {"seed", [](CBlockHeader& h) { h.xorKey[0] ^= 0x80; }},
        {"height", [](CBlockHeader& h) { h.nHeight += 1; }},
        {"merge-mining hook", [](CBlockHeader& h) { h.mmRhs = uint256{0x5b}; }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        CBlock block = base;
        // The merkle root is not computed again, so exactly one field differs from the reference.
        change(block);
        const CBlockHeaderAndShortTxIDs changed{block, 7};
        // The keys are compared as a pair: it is enough that one of them moves.
        EXPECT_NE(std::pair(changed.sip_key0, changed.sip_key1), std::pair(reference.sip_key0, reference.sip_key1));
        EXPECT_NE(changed.short_ids, reference.short_ids);
    }
    const CBlockHeaderAndShortTxIDs other_nonce{base, 8};
    EXPECT_NE(other_nonce.short_ids, reference.short_ids);
}

TEST(BlockEncodings, CompactBlockRoundTripsInBothHeaderForms)
{
    for (const bool v2 : {false, true}) {
        SCOPED_TRACE(v2);
        const CBlock block = FixtureBlock(5, v2);
        CBlockHeaderAndShortTxIDs cmpct{block, 0x0102030405060708ULL};
        // A second prefilled entry at position 2, written as a difference of 1.
        cmpct.prefilled.push_back(PrefilledTx{1, block.vtx[2]});
        // short_ids[1] stands for vtx[2], as the coinbase has no id. It has to go when that
        // transaction is prefilled, or the transaction would be counted twice; three ids remain,
        // for positions 1, 3 and 4. The index 1 above means one position skipped after the
        // previous entry at 0, hence 0 + 1 + 1 = 2.
        cmpct.short_ids.erase(cmpct.short_ids.begin() + 1);
        const DataStream s = Ser(cmpct);
        const size_t header_size = v2 ? 166 : 80;
        // In order: the header, the 8-byte nonce, the id count, three ids of 6 bytes, the
        // prefilled count, then each prefilled entry as a one-byte index and its transaction.
        const size_t expected = header_size + 8 + 1 + 6 * 3 + 1 + 1 + GetSerializeSize(TX_WITH_WITNESS(*block.vtx[0])) + 1 +
                                GetSerializeSize(TX_WITH_WITNESS(*block.vtx[2]));
        EXPECT_EQ(s.size(), expected);
        // The nonce follows the header little-endian, then each id in 6 bytes.
        EXPECT_EQ(HexOf(s).substr(header_size * 2, 18), "080706050403020103");
        // Ser writes the id as a full little-endian uint64_t, so its first 12 digits are the low
        // six bytes, the part that the message keeps.
        EXPECT_EQ(HexOf(s).substr(header_size * 2 + 18, 12), HexStr(Ser(cmpct.short_ids[0])).substr(0, 12));

        // Reads from a copy, because s is compared again at the end.
        DataStream in{s};
        CBlockHeaderAndShortTxIDs read;
        UnserializeHeaderAndShortIds(in, read);
        EXPECT_TRUE(in.empty());
        EXPECT_EQ(read.header, cmpct.header);
        EXPECT_EQ(read.nonce, cmpct.nonce);
        EXPECT_EQ(read.short_ids, cmpct.short_ids);
        ASSERT_EQ(read.prefilled.size(), 2u);
        EXPECT_EQ(read.prefilled[1].index, 1u);
        EXPECT_EQ(read.prefilled[1].tx->GetWitnessHash(), block.vtx[2]->GetWitnessHash());
        EXPECT_TRUE(read.prefilled[1].tx->HasWitness());
        // The size above leaves no room for the keys, so equal values mean that the reader derived
        // them from the header and nonce.
        EXPECT_EQ(read.sip_key0, cmpct.sip_key0);
        EXPECT_EQ(read.sip_key1, cmpct.sip_key1);
        EXPECT_EQ(HexOf(Ser(read)), HexOf(s));
    }
}

TEST(BlockEncodings, CompactBlockReadFailures)
{
    const CBlock block = FixtureBlock(3, true);
    const std::string good = HexOf(Ser(CBlockHeaderAndShortTxIDs{block, 5}));
    // Every truncation runs out of data.
    for (size_t len = 0; len < good.size(); len += 2) {
        ExpectReadError<CBlockHeaderAndShortTxIDs>(good.substr(0, len), "end of data");
    }
    // Cuts off after the header and nonce, so that the cases below can supply their own counts. A
    // leading "00" stands for no short ids and moves the test on to the prefilled list.
    const std::string prefix = good.substr(0, (166 + 8) * 2);
    // Counts above the size limit, before any storage is taken.
    ExpectReadError<CBlockHeaderAndShortTxIDs>(prefix + "fe01000002", "ReadCompactSize(): size too large");
    // The bytes fe01000002 encode 0x02000001 = 33,554,433, one more than the limit.
    ExpectReadError<CBlockHeaderAndShortTxIDs>(prefix + "00" + "fe01000002", "ReadCompactSize(): size too large");
    // The value 1 fits in a single byte, so the three-byte form is refused even though the number
    // itself is fine.
    ExpectReadError<CBlockHeaderAndShortTxIDs>(prefix + "fd0100", "non-canonical ReadCompactSize()");
    // A count at the limit with no data behind it fails at the end of the data.
    ExpectReadError<CBlockHeaderAndShortTxIDs>(prefix + "fe00000002", "end of data");
    ExpectReadError<CBlockHeaderAndShortTxIDs>(prefix + "00" + "fe00000002", "end of data");
    // A prefilled index at the size limit is read (reconstruction judges it); past it, or past 32
    // bits, the size limit refuses it before the type's own range is reached.
    {
        const std::string coinbase = HexOf(Ser(TX_WITH_WITNESS(*block.vtx[0])));
        DataStream s{ParseHex(prefix + "00" + "01" + "fe00000002" + coinbase)};
        CBlockHeaderAndShortTxIDs read;
        s >> read;
        ASSERT_EQ(read.prefilled.size(), 1u);
        EXPECT_EQ(read.prefilled[0].index, 33'554'432u);
    }
    ExpectReadError<CBlockHeaderAndShortTxIDs>(prefix + "00" + "01" + "fe01000002", "ReadCompactSize(): size too large");
    // The eight bytes after ff are 2^32 in little-endian order, the first value that does not fit
    // in 32 bits.
    ExpectReadError<CBlockHeaderAndShortTxIDs>(prefix + "00" + "01" + "ff0000000001000000", "ReadCompactSize(): size too large");
}

TEST(BlockEncodings, ShortIdWiderThan48BitsIsNotWritten)
{
    CBlockHeaderAndShortTxIDs cmpct{FixtureBlock(2, false), 1};
    // This is 2^48, one above the largest id. Its low six bytes are all zero, so cutting it off
    // silently would send a different id; the writer throws instead.
    cmpct.short_ids[0] = 0x1000000000000ULL;
    DataStream s;
    try {
        s << cmpct;
        ADD_FAILURE() << "written";
    } catch (const std::ios_base::failure& e) {
        EXPECT_STREQ(e.what(), "CustomUintFormatter value out of range");
    }
}

// Each index is written as its distance from the previous one, less one: 0, 1, 5 becomes 0, then 1
// - 0 - 1 = 0, then 5 - 1 - 1 = 3. This form can only express strictly rising lists, so a repeated
// or falling index makes the writer throw.
TEST(BlockEncodings, BlockTxnRequestIsDifferential)
{
    BlockTxnRequest req{uint256{0xab}, {0, 1, 5}};
    const std::string hex = HexOf(Ser(req));
    EXPECT_EQ(hex, HexStr(uint256{0xab}) + "03" + "00" + "00" + "03");
    DataStream in{ParseHex(hex)};
    BlockTxnRequest read;
    in >> read;
    EXPECT_EQ(read.block_hash, req.block_hash);
    EXPECT_EQ(read.indexes, req.indexes);

    for (const std::vector<uint32_t>& bad : {std::vector<uint32_t>{3, 3}, std::vector<uint32_t>{5, 2}}) {
        DataStream s;
        try {
            s << BlockTxnRequest{uint256{}, bad};
            ADD_FAILURE() << "written";
        } catch (const std::ios_base::failure& e) {
            EXPECT_STREQ(e.what(), "differential value overflow");
        }
    }
}

TEST(BlockEncodings, BlockTxnRequestReadLimits)
{
    const std::string hash = HexStr(uint256{1});
    // 128 steps of 2^25 reach exactly 4,294,967,295; one more entry passes it.
    std::string steps;
    // Each step encodes 0x01ffffff = 2^25 - 1. The first index is that value, and each later one
    // adds it plus one, so the 128th is 128 * 2^25 - 1 = 4,294,967,295.
    for (int i = 0; i < 128; ++i) steps += "feffffff01";
    {
        DataStream in{ParseHex(hash + "80" + steps)};
        BlockTxnRequest read;
        in >> read;
        ASSERT_EQ(read.indexes.size(), 128u);
        EXPECT_EQ(read.indexes.back(), 4294967295u);
    }
    // The count is now 129, and the extra step of 0 would mean the previous index plus one, 2^32,
    // which no longer fits in uint32_t.
    ExpectReadError<BlockTxnRequest>(hash + "81" + steps + "00", "differential value overflow");
    ExpectReadError<BlockTxnRequest>(hash + "fe01000002", "ReadCompactSize(): size too large");
    ExpectReadError<BlockTxnRequest>(hash + "02" + "fe01000002", "ReadCompactSize(): size too large");
    // The count is just within the limit, so the read goes on to the indexes and runs out after
    // the first.
    ExpectReadError<BlockTxnRequest>(hash + "fe00000002" + "00", "end of data");
    ExpectReadError<BlockTxnRequest>(hash.substr(0, 10), "end of data");
}

TEST(BlockEncodings, BlockTransactions)
{
    // Built from a request, the response takes over the block hash and gets one null slot for each
    // requested index, to be filled in by position.
    const BlockTransactions empty{BlockTxnRequest{uint256{9}, {1, 4, 7}}};
    EXPECT_EQ(empty.block_hash, uint256{9});
    ASSERT_EQ(empty.txs.size(), 3u);
    for (const auto& tx : empty.txs) EXPECT_EQ(tx, nullptr);

    const CBlock block = FixtureBlock(4, true);
    const std::vector<CTransactionRef> txs{block.vtx[1], block.vtx[2]};
    DataStream s;
    // The message is put together by hand as hash and then transactions with witness, so
    // UnserializeBlockTxns is checked against a layout that does not come from the type's own
    // writer.
    s << uint256{9} << TX_WITH_WITNESS(txs);
    // Taken before the read, which uses up s; the truncated case below still needs these bytes.
    const std::string hex = HexOf(s);
    BlockTransactions read;
    UnserializeBlockTxns(s, read);
    EXPECT_EQ(read.block_hash, uint256{9});
    ASSERT_EQ(read.txs.size(), 2u);
    EXPECT_EQ(read.txs[1]->GetWitnessHash(), block.vtx[2]->GetWitnessHash());
    ExpectReadError<BlockTransactions>(hex.substr(0, hex.size() - 2), "end of data");
    ExpectReadError<BlockTransactions>(HexStr(uint256{9}) + "fe00000002", "end of data");
}
