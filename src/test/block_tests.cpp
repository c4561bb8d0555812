/*
 * Checks block headers and whole blocks against fixed hex vectors and against their own round
 * trips. BaseHeader supplies the version-2 header that most tests start from, and BASE_WIRE_HEX
 * holds the same header as bytes, so the two must change together. Tests edit a copy of that
 * header, write it with WireHex, read it back with ReadHeader, and compare fields, hashes and
 * identities. Later tests put transactions behind the header to read whole blocks, and check when
 * stored header bytes are accepted as an expected header. No test changes shared state, so they
 * can run in any order.
 */
#include <primitives/block.h>

#include <consensus/merkle.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/serhex.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

// Writes start, start + 1 and so on over the whole of b, wrapping at 256. Consecutive values make
// a shifted or swapped byte visible in the hex, which a constant fill would hide.
template <typename Bytes>
void FillFrom(Bytes& b, uint8_t start)
{
    for (size_t i = 0; i < b.size(); ++i) b.data()[i] = static_cast<uint8_t>(start + i);
}

/** The base header of the independently computed vectors below. */
CBlockHeader BaseHeader()
{
    // The hashes in HeaderHashAndIdentityVectors and the text in BlockReadWriteSizeAndText are
    // fixed for these values, so changing a field here means computing those again along with
    // BASE_WIRE_HEX.
    CBlockHeader h;
    // The header form is held apart from nVersion. This flag becomes bit 31 of the version word on
    // the wire, so nVersion 1 goes out as 0x80000001, bytes 01000080.
    h.fHeaderV2 = true;
    h.nVersion = 1;
    FillFrom(h.hashPrevBlock, 0x00);
    FillFrom(h.hashMerkleRoot, 0x40);
    h.nTime = 1792377887;
    h.nBits = 0x1b0961eb;
    h.nNonce = 1973584337;
    h.nNonce2 = 2668;
    h.nNonce3 = 7;
    FillFrom(h.extraNonce, 0x10);
    h.nTimeOffset = 0;
    h.nTxCount = 3;
    // With no flag bit set, nTime is written as it stands; cases that need a time offset turn on
    // bit 2 themselves.
    h.nHeaderFlags = 0;
    h.nXorKeyMaskClearBits = 0;
    h.nHeight = 12345;
    FillFrom(h.mmRhs, 0xc0);
    return h;
}

std::string WireHex(const CBlockHeader& h)
{
    DataStream s;
    s << h;
    return HexOf(s);
}

// Decodes one header and expects the stream to be used up, so a reader that stops early fails here
// even when the fields it did read look right.
CBlockHeader ReadHeader(const std::string& hex)
{
    DataStream s{ParseHex(hex)};
    CBlockHeader h;
    UnserializeBlockHeader(s, h);
    EXPECT_TRUE(s.empty());
    return h;
}

// These are 166 bytes. After the 80 bytes shared with version 1 come nNonce2 and nNonce3 (4 bytes
// each), extraNonce (16), nTimeOffset and nTxCount (4 each), which puts the flags byte at offset
// 112. nHeight and mmRhs fill the last 36 bytes.
const std::string BASE_WIRE_HEX =
    "01000080000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f404142434445464748494a4b4c4d4e4f505152535455565758595a"
    "5b5c5d5e5f1f84d56aeb61091bd181a2756c0a000007000000101112131415161718191a1b1c1d1e1f00000000030000000000000000000000000000000000"
    "0000000039300000c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf";

} // namespace

// Each case edits a fresh BaseHeader, so no edit carries over to the next. Hash and identity are
// listed separately because they differ for versions 0x101, 0x201 and 0x301; in the other rows
// they are equal.
TEST(BlockTests, HeaderHashAndIdentityVectors)
{
    std::array<uint8_t, 16> xk;
    FillFrom(xk, 0x01);
    struct Case {
        const char* name;
        std::function<void(CBlockHeader&)> edit;
        const char* hash;
        const char* identity;
    };
    // The low bits of nHeaderFlags choose the profile and bit 2 turns the time offset on, so 5
    // means profile 1 with an offset. In the "time offset" row the wire time is nTime - 0xfffffff0
    // modulo 2^32, that is 1792377887 + 16 = 1792377903.
    const std::vector<Case> cases{
        {"profile 0", [](CBlockHeader&) {}, "90aa9a469cc08c886b70e8cc1b58d9a172bf56d1b05f99dbb1788fb11a75cdf7",
         "90aa9a469cc08c886b70e8cc1b58d9a172bf56d1b05f99dbb1788fb11a75cdf7"},
        {"profile 1", [](CBlockHeader& h) { h.nHeaderFlags = 1; }, "33e614d385ac68af5ba7b0227798f12213ff61d6b5897e1371106fd7dea6016e",
         "33e614d385ac68af5ba7b0227798f12213ff61d6b5897e1371106fd7dea6016e"},
        {"profile 2", [](CBlockHeader& h) { h.nHeaderFlags = 2; }, "646e1902a12327299a1726259e19578319a6542863e5fc8f2fc5bb1ca2ab4187",
         "646e1902a12327299a1726259e19578319a6542863e5fc8f2fc5bb1ca2ab4187"},
        {"profile 3", [](CBlockHeader& h) { h.nHeaderFlags = 3; }, "7ba2033de3f5778ed04a886d9a281b9badbb79134575c95c06b6d651a113d416",
         "7ba2033de3f5778ed04a886d9a281b9badbb79134575c95c06b6d651a113d416"},
        {"time offset", [](CBlockHeader& h) { h.nHeaderFlags = 4; h.nTimeOffset = 0xfffffff0; },
         "e253f33d97b067ccd987253dc849d2280e0f58c5c66ee2423291e45ae4617358", "e253f33d97b067ccd987253dc849d2280e0f58c5c66ee2423291e45ae4617358"},
        {"xor key, no bits cleared", [&](CBlockHeader& h) { h.xorKey = xk; },
         "690aa30617e7e7714937e26380c6d59014c1f29219cd50d34be588e8a9592a99", "690aa30617e7e7714937e26380c6d59014c1f29219cd50d34be588e8a9592a99"},
        {"xor key, 13 bits cleared", [&](CBlockHeader& h) { h.xorKey = xk; h.nXorKeyMaskClearBits = 13; },
         "948c86a6342ac0a2d4c671a39f6c819adb7924207e28decf58edfb4d97f508dc", "948c86a6342ac0a2d4c671a39f6c819adb7924207e28decf58edfb4d97f508dc"},
        {"xor key, 255 bits cleared", [&](CBlockHeader& h) { h.xorKey = xk; h.nXorKeyMaskClearBits = 255; },
         "c9efe54d6857d85d3aa022bc2c37796bd75373a516f4646b5686ada9952f4d35", "c9efe54d6857d85d3aa022bc2c37796bd75373a516f4646b5686ada9952f4d35"},
        {"kind 1", [](CBlockHeader& h) { h.nVersion = 0x101; }, "f02fb6e0a20c2a7451f9dedd61a12ae1e632c16e0b1b6608d74469ca8af7ddb0",
         "45c45a5ed1f9f0482040309b4fa591ef50e3e4ba141be9a0612e017f47fed07d"},
        {"kind 2 with time offset", [](CBlockHeader& h) { h.nVersion = 0x201; h.nHeaderFlags = 5; h.nTimeOffset = 77; },
         "4b2bc952bdcc24307f8f89c7f4432678071806eb54c694d362d65b6fdd28ab99", "46d51f47bf237ab4fd5fac3a2143376a8dc432825c1b6b3dfd4e2669311b272f"},
        {"kind 3", [](CBlockHeader& h) { h.nVersion = 0x301; }, "06e3befd4728310d0ae57d5672b6738314fa37a4510a682eb03f184d1ccde2a3",
         "6299417516cfea823da3dab04d2e40e5f8e2c54461135536736d1618d6bc36a9"},
        {"version 1",
         [](CBlockHeader& h) {
             // The values are saved first because the header is then reset as a whole. The reset
             // matters for the round trip in the loop below: a version-1 read leaves the version-2
             // fields zero, so leftovers from BaseHeader would make the header read back differ
             // from h.
             const uint256 prev = h.hashPrevBlock, root = h.hashMerkleRoot;
             const uint32_t time = h.nTime, bits = h.nBits, nonce = h.nNonce;
             h = CBlockHeader{};
             h.nVersion = 1;
             h.hashPrevBlock = prev;
             h.hashMerkleRoot = root;
             h.nTime = time;
             h.nBits = bits;
             h.nNonce = nonce;
         },
         "8ed127f41e349cfad870df47e23925c6cae5a579d6fcd48fbe19c58d3f7e95c2", "8ed127f41e349cfad870df47e23925c6cae5a579d6fcd48fbe19c58d3f7e95c2"},
        {"main genesis header",
         [](CBlockHeader& h) {
             // nTime, nBits, nNonce and nNonce2 are not touched, so this row also depends on the
             // values BaseHeader gives them.
             h.hashPrevBlock.SetNull();
             h.hashMerkleRoot = uint256::FromHex("9d18c1a3a61fe29a7fbf2d26d77f9c625e2a1c5dc8786dcb41612fb48cf6c504").value();
             h.nNonce3 = 0;
             h.extraNonce.fill(0);
             h.nTxCount = 1;
             h.nHeight = 0;
             h.mmRhs.SetNull();
         },
         "92ce0f7f51148cb1f4d79ca2143fe259c1e8e159aaf393e88d48a4527e95be9b", "92ce0f7f51148cb1f4d79ca2143fe259c1e8e159aaf393e88d48a4527e95be9b"},
    };
    for (const auto& c : cases) {
        // Names the case in failures raised inside ReadHeader too, whose own check knows nothing
        // of the row.
        SCOPED_TRACE(c.name);
        CBlockHeader h = BaseHeader();
        c.edit(h);
        EXPECT_EQ(h.GetHash().ToString(), c.hash);
        EXPECT_EQ(GetBlockIdentity(h).ToString(), c.identity);
        // Hashing reads the header only: a round trip through the wire form gives the same values.
        const CBlockHeader back = ReadHeader(WireHex(h));
        EXPECT_TRUE(back == h);
        EXPECT_EQ(back.GetHash(), h.GetHash());
    }
}

TEST(BlockTests, HeaderWireForms)
{
    const CBlockHeader v2 = BaseHeader();
    EXPECT_EQ(WireHex(v2), BASE_WIRE_HEX);
    EXPECT_EQ(BASE_WIRE_HEX.size(), 2 * BLOCK_HEADER_V2_SERIALIZED_SIZE);

    // Bit 31 clear: only the first 80 bytes are read, and the version-2 fields are zero.
    std::string v1_hex = BASE_WIRE_HEX.substr(0, 160);
    // Digits 6 and 7 are the fourth byte, the most significant one in little-endian order. Turning
    // its 80 into 00 changes the word from 0x80000001 to 1.
    v1_hex[6] = '0'; // clear bit 31 of the little-endian version word
    const CBlockHeader v1 = ReadHeader(v1_hex);
    EXPECT_FALSE(v1.fHeaderV2);
    EXPECT_EQ(v1.nVersion, 1);
    EXPECT_EQ(v1.nNonce, v2.nNonce);
    EXPECT_EQ(v1.nNonce2, 0u);
    EXPECT_EQ(v1.nTxCount, 0u);
    EXPECT_TRUE(v1.mmRhs.IsNull());
    EXPECT_EQ(WireHex(v1), v1_hex);
    // A version-1 hash is Hash over exactly the 80 wire bytes.
    EXPECT_EQ(v1.GetHash(), Hash(ParseHex(v1_hex)));

    // Bit 31 set with only 80 bytes, or any shorter version-2 header, runs out of data.
    for (size_t len : {size_t{80}, size_t{165}, size_t{3}}) {
        DataStream s{ParseHex(BASE_WIRE_HEX.substr(0, 2 * len))};
        CBlockHeader h;
        try {
            UnserializeBlockHeader(s, h);
            ADD_FAILURE() << "read " << len << " bytes";
        } catch (const std::ios_base::failure& e) {
            // The message is compared as well as the type, because other read errors are thrown as
            // the same ios_base::failure.
            EXPECT_STREQ(e.what(), "DataStream::read(): end of data");
        }
    }

    // Reading keeps nVersion's 31 bits and takes bit 31 apart; writing takes only the low 31 bits.
    CBlockHeader high = v2;
    // Bit 31 is set inside nVersion itself here. The writer masks it off to 0x123 and adds the bit
    // back only from fHeaderV2, so the word is 0x80000123 with the flag and 0x00000123 without it.
    high.nVersion = static_cast<int32_t>(0x80000123u);
    EXPECT_EQ(WireHex(high).substr(0, 8), "23010080");
    high.fHeaderV2 = false;
    EXPECT_EQ(WireHex(high).substr(0, 8), "23010000");
}

// With bit 2 of the flags set, the time in memory is the wire time plus the offset modulo 2^32;
// without it the offset is carried but not applied. Reading adds and writing subtracts, so both
// directions are checked from one row.
TEST(BlockTests, TimeOffsetOnTheWire)
{
    struct Case {
        uint8_t flags;
        uint32_t wire_time;
        uint32_t offset;
        uint32_t memory_time;
    };
    const std::vector<Case> cases{
        {0x04, 100, 0xffffffff, 99},         // wraps modulo 2^32
        {0x04, 0xfffffff0, 0x20, 0x10},      // wraps the other way
        {0x07, 1000, 10, 1010},              // with a profile in the low bits
        {0x00, 100, 0xffffffff, 100},        // offset unused without bit 2
        {0x03, 5, 7, 5},
    };
    for (const auto& c : cases) {
        CBlockHeader h = BaseHeader();
        h.nHeaderFlags = c.flags;
        h.nTimeOffset = c.offset;
        h.nTime = c.wire_time;
        // Write with the wire time as memory time and no offset flag, then patch the flags byte.
        CBlockHeader plain = h;
        // Writing with the real flags would subtract the offset from nTime. Flags of 0 put
        // c.wire_time on the wire unchanged, and the offset is still written in its own field.
        plain.nHeaderFlags = 0;
        std::string hex = WireHex(plain);
        const std::string flag_hex = HexStr(std::span<const uint8_t>{&c.flags, 1});
        // The flags byte is at offset 112, hence hex digits 224 and 225; the replacement has to be
        // two digits so that later fields keep their places.
        hex.replace(2 * 112, 2, flag_hex);
        const CBlockHeader back = ReadHeader(hex);
        // The cast makes the flags print as a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(back.nTime, c.memory_time) << int(c.flags);
        EXPECT_EQ(back.GetWireTime(), c.wire_time);
        // Writing has to undo the addition made by the read. In the first row memory time 99 minus
        // 0xffffffff wraps back to 100.
        EXPECT_EQ(WireHex(back), hex);
    }
}

// Flips one field at a time and expects the hash to move. Two rows cover fields that look idle: an
// offset whose flag is clear, and a clear-bits count with no xorKey set. Both still count towards
// the hash.
TEST(BlockTests, HeaderHashDependencies)
{
    const CBlockHeader base = BaseHeader();
    const uint256 base_hash = base.GetHash();
    struct Case {
        const char* name;
        std::function<void(CBlockHeader&)> edit;
        bool changes;
    };
    const std::vector<Case> cases{
        {"mmRhs", [](CBlockHeader& h) { h.mmRhs.data()[31] ^= 1; }, true},
        {"height", [](CBlockHeader& h) { h.nHeight++; }, true},
        {"tx count", [](CBlockHeader& h) { h.nTxCount++; }, true},
        {"nonce", [](CBlockHeader& h) { h.nNonce++; }, true},
        {"nonce2", [](CBlockHeader& h) { h.nNonce2++; }, true},
        {"nonce3", [](CBlockHeader& h) { h.nNonce3++; }, true},
        {"extranonce", [](CBlockHeader& h) { h.extraNonce[15] ^= 1; }, true},
        {"time offset without its flag", [](CBlockHeader& h) { h.nTimeOffset++; }, true},
        {"prev block", [](CBlockHeader& h) { h.hashPrevBlock.data()[0] ^= 1; }, true},
        {"clear bits without xor key", [](CBlockHeader& h) { h.nXorKeyMaskClearBits = 200; }, true},
    };
    for (const auto& c : cases) {
        CBlockHeader h = base;
        c.edit(h);
        EXPECT_EQ(h.GetHash() != base_hash, c.changes) << c.name;
    }
    // A kind-1 identity covers only the first 80 wire bytes: the version-2 fields do not move it.
    CBlockHeader k1 = base;
    k1.nVersion = 0x101;
    CBlockHeader k1b = k1;
    k1b.mmRhs.data()[0] ^= 1;
    k1b.nNonce2++;
    EXPECT_EQ(GetBlockIdentity(k1), GetBlockIdentity(k1b));
    // The full hash does take in the version-2 fields, so two kind-1 headers can share an identity
    // and still have different hashes. Code that looks blocks up by one value must not assume the
    // other.
    EXPECT_NE(k1.GetHash(), k1b.GetHash());
    CBlockHeader k2 = base;
    k2.nVersion = 0x201;
    CBlockHeader k2b = k2;
    k2b.mmRhs.data()[0] ^= 1;
    // Unlike kind 1, the kind-2 identity moves when only mmRhs changes.
    EXPECT_NE(GetBlockIdentity(k2), GetBlockIdentity(k2b));
}

// The mask is a tagged hash of the key with its leading bits set to zero, counted from the top bit
// of the first byte in storage order.
TEST(BlockTests, XorMaskClearBits)
{
    std::array<uint8_t, 16> key;
    FillFrom(key, 0x01);
    // Tagged SHA-256 of the key, computed independently.
    const std::string full = "dfd79c8b7c6fed4920be7f6bc4011233e394ff24b148ceeff4a235e469a099e9";
    auto hex = [](const std::array<uint8_t, 32>& m) { return HexStr(m); };
    struct Case {
        uint8_t clear_bits;
        std::string mask;
    };
    // One bit turns df (1101 1111) into 5f. Thirteen bits clear the first byte and the top five
    // bits of d7 (1101 0111), leaving 07. The last byte is e9 (1110 1001): 254 keeps its low two
    // bits, 01, and 255 keeps the lowest bit, 1, so both rows expect 01.
    const std::vector<Case> cases{
        {0, full},
        {1, "5f" + full.substr(2)},
        {8, "00" + full.substr(2)},
        {13, "0007" + full.substr(4)},
        {254, std::string(62, '0') + "01"},
        {255, std::string(62, '0') + "01"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(HeaderHashXorMask(key, c.clear_bits)), c.mask) << int(c.clear_bits);
    // An all-zero key: no mask, whatever the clear-bits count.
    for (uint8_t c : {uint8_t{0}, uint8_t{100}, uint8_t{255}}) EXPECT_EQ(hex(HeaderHashXorMask({}, c)), std::string(64, '0'));

}

TEST(BlockTests, BlockReadWriteSizeAndText)
{
    const std::string coinbase_hex =
        "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff020000ffffffff0100f2052a0100000023210000"
        "00000000000000000000000000000000000000000000000000000000000000ac00000000";
    // The marker 00 and flag 01 follow the version, and 0101aa, one stack item of one byte,
    // precedes the lock time. These five bytes are the ones missing from the TX_NO_WITNESS size
    // below.
    const std::string witness_tx_hex =
        "02000000000101" + std::string(64, '1') + "00000000" "00" "ffffffff" "01" "0100000000000000" "00" "0101aa" "00000000";
    const std::string block_hex = BASE_WIRE_HEX + "02" + coinbase_hex + witness_tx_hex;

    CBlock block;
    // Set before the read because a fresh block has this flag false, which could not show whether
    // reading had reset it.
    block.m_checked = true;
    {
        DataStream s{ParseHex(block_hex)};
        // The stream carries the transaction parameters, so UnserializeBlock accepts witness data;
        // the second transaction needs that to keep its witness.
        ParamsStream ps{s, TX_WITH_WITNESS};
        UnserializeBlock(ps, block);
        EXPECT_TRUE(s.empty());
    }
    EXPECT_TRUE(block.m_checked); // memory-only flags are left alone by reading
    ASSERT_EQ(block.vtx.size(), 2u);
    EXPECT_TRUE(block.vtx[1]->HasWitness());
    EXPECT_TRUE(block.GetBlockHeader() == BaseHeader());

    DataStream out;
    out << TX_WITH_WITNESS(block);
    EXPECT_EQ(HexOf(out), block_hex);
    EXPECT_EQ(block.SerializeSize(TX_WITH_WITNESS), block_hex.size() / 2);
    // Without witness data the second transaction loses marker, flag and its 3 witness bytes.
    EXPECT_EQ(block.SerializeSize(TX_NO_WITNESS), block_hex.size() / 2 - 5);

    // A version-1 block is 86 bytes shorter.
    CBlock v1 = block;
    // Only the form flag changes and the transactions stay, so the difference is the header alone:
    // 166 - 80 = 86.
    v1.fHeaderV2 = false;
    EXPECT_EQ(v1.SerializeSize(TX_WITH_WITNESS), block_hex.size() / 2 - 86);

    // A declared transaction count that the data does not back fails at the end of the data.
    {
        // The bytes fe00000002 declare 0x02000000 = 33,554,432 transactions, and a single one
        // follows.
        DataStream s{ParseHex(BASE_WIRE_HEX + "fe00000002" + coinbase_hex)};
        ParamsStream ps{s, TX_WITH_WITNESS};
        CBlock b;
        EXPECT_THROW(UnserializeBlock(ps, b), std::ios_base::failure);
    }

    const std::string text = block.ToString();
    // The printed version is the whole wire word, with bit 31 taken from fHeaderV2, and not the
    // nVersion value 1.
    const std::string first_line = "CBlock(hash=" + block.GetHash().ToString() + ", ver=0x80000001, hashPrevBlock=" +
                                   block.hashPrevBlock.ToString() + ", hashMerkleRoot=" + block.hashMerkleRoot.ToString() +
                                   ", nTime=1792377887, nBits=1b0961eb, nNonce=1973584337, vtx=2)\n";
    EXPECT_EQ(text, first_line + "  " + block.vtx[0]->ToString() + "\n" + "  " + block.vtx[1]->ToString() + "\n");
    // Looks at the first hex digit after the prefix: 8 or higher means that bit 31 is set.
    EXPECT_GE(text[text.find("ver=0x") + 6], '8');
}

// A default block is a null version-1 block with its check flags off. The second half shows that
// SerializeToHash feeds the writer the same 166 bytes that go on the wire.
TEST(BlockTests, DefaultsAndSerializeToHash)
{
    const CBlock block;
    EXPECT_TRUE(block.IsNull());
    EXPECT_FALSE(block.fHeaderV2);
    EXPECT_TRUE(block.vtx.empty());
    EXPECT_FALSE(block.m_checked || block.m_witness_commitment_checked || block.m_merkle_root_checked);

    const CBlockHeader h = BaseHeader();
    HashWriter w;
    h.SerializeToHash(w);
    EXPECT_EQ(w.BytesWritten(), BLOCK_HEADER_V2_SERIALIZED_SIZE);
    EXPECT_EQ(w.GetHash(), Hash(ParseHex(BASE_WIRE_HEX)));
}

// WireHeaderMatches returns the length of the header form when the bytes decode to exactly the
// expected header, and 0 otherwise. A caller can therefore use the result both as a yes or no and
// as the offset of what follows.
TEST(BlockTests, AHeaderIsTakenAsExpectedOnlyFromTheFormThatDecodesToIt)
{
    const CBlockHeader base = BaseHeader();
    const std::vector<uint8_t> form{ParseHex(BASE_WIRE_HEX)};
    std::vector<uint8_t> followed{form};
    followed.push_back(0x02);
    // A byte behind the header does not disturb the match, as in a stored block where the
    // transaction count comes next.
    EXPECT_EQ(WireHeaderMatches(std::as_bytes(std::span{followed}), base), BLOCK_HEADER_V2_SERIALIZED_SIZE);
    // One byte short gives 0 and does not throw, unlike reading the header from a stream.
    EXPECT_EQ(WireHeaderMatches(std::as_bytes(std::span{form}).first(BLOCK_HEADER_V2_SERIALIZED_SIZE - 1), base), 0u);

    // Each field the form carries, changed in the expected header: the stored form is not its own.
    struct Case {
        const char* name;
        std::function<void(CBlockHeader&)> edit;
    };
    const std::vector<Case> cases{
        {"version", [](CBlockHeader& h) { h.nVersion ^= 0x100; }},
        {"prev block", [](CBlockHeader& h) { h.hashPrevBlock.data()[31] ^= 1; }},
        {"merkle root", [](CBlockHeader& h) { h.hashMerkleRoot.data()[0] ^= 1; }},
        {"time", [](CBlockHeader& h) { h.nTime++; }},
        {"bits", [](CBlockHeader& h) { h.nBits ^= 1; }},
        {"nonce", [](CBlockHeader& h) { h.nNonce++; }},
        {"nonce2", [](CBlockHeader& h) { h.nNonce2++; }},
        {"nonce3", [](CBlockHeader& h) { h.nNonce3++; }},
        {"extranonce", [](CBlockHeader& h) { h.extraNonce[15] ^= 1; }},
        {"time offset", [](CBlockHeader& h) { h.nTimeOffset++; }},
        {"tx count", [](CBlockHeader& h) { h.nTxCount++; }},
        {"flags", [](CBlockHeader& h) { h.nHeaderFlags ^= 1; }},
        {"clear bits", [](CBlockHeader& h) { h.nXorKeyMaskClearBits ^= 1; }},
        {"xor key", [](CBlockHeader& h) { h.xorKey[0] ^= 1; }},
        {"height", [](CBlockHeader& h) { h.nHeight++; }},
        {"mmRhs", [](CBlockHeader& h) { h.mmRhs.data()[31] ^= 1; }},
    };
    for (const auto& c : cases) {
        CBlockHeader h = base;
        c.edit(h);
        EXPECT_EQ(WireHeaderMatches(std::as_bytes(std::span{form}), h), 0u) << c.name;
    }

    // Forms whose decode differs from the header written: a version-1 form (whose decode zeroes the
    // fields it leaves out) and a version with bit 31 set (whose decode clears it).
    CBlockHeader v1 = base;
    // The version-2 fields keep their BaseHeader values in memory but are not among the 80 bytes
    // written, so what is read back cannot equal v1.
    v1.fHeaderV2 = false;
    const std::vector<uint8_t> v1_form{ParseHex(WireHex(v1))};
    EXPECT_FALSE(ReadHeader(WireHex(v1)) == v1);
    EXPECT_EQ(WireHeaderMatches(std::as_bytes(std::span{v1_form}), v1), 0u);
    CBlockHeader high = base;
    // This header writes the same bytes as base, since the low 31 bits are 1 and fHeaderV2
    // supplies bit 31. It is still refused, because those bytes decode to nVersion 1.
    high.nVersion = static_cast<int32_t>(0x80000001u);
    const std::vector<uint8_t> high_form{ParseHex(WireHex(high))};
    EXPECT_FALSE(ReadHeader(WireHex(high)) == high);
    EXPECT_EQ(WireHeaderMatches(std::as_bytes(std::span{high_form}), high), 0u);
    // A time offset in use reads back as the header written: it is taken.
    CBlockHeader offset = base;
    // The wire time is 0x10 - 0x20 = 0xfffffff0 modulo 2^32, and reading adds 0x20 to get 0x10
    // again, so even a wrapped offset survives the round trip.
    offset.nHeaderFlags = CBlockHeader::HEADER_FLAG_TIME_OFFSET;
    offset.nTimeOffset = 0x20;
    offset.nTime = 0x10;
    const std::vector<uint8_t> offset_form{ParseHex(WireHex(offset))};
    EXPECT_TRUE(ReadHeader(WireHex(offset)) == offset);
    EXPECT_EQ(WireHeaderMatches(std::as_bytes(std::span{offset_form}), offset), BLOCK_HEADER_V2_SERIALIZED_SIZE);

    // A block read with its header expected gives what the decode gives; with another header
    // expected, the stored one is decoded.
    const std::string coinbase_hex =
        "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff020000ffffffff0100f2052a0100000023210000"
        "00000000000000000000000000000000000000000000000000000000000000ac00000000";
    const std::vector<uint8_t> block_bytes{ParseHex(BASE_WIRE_HEX + "01" + coinbase_hex)};
    // With no expected header given, the header is decoded and the flag stays false; this result
    // is the reference for the loop below.
    const WireBlock decoded{ReadWireBlock(std::as_bytes(std::span{block_bytes}))};
    EXPECT_FALSE(decoded.header_as_expected);
    CBlockHeader other = base;
    other.nNonce++;
    // The cast gives both list elements the type const CBlockHeader*; without it the list type
    // could not be deduced.
    for (const CBlockHeader* expected : {&base, static_cast<const CBlockHeader*>(&other)}) {
        const WireBlock wire{ReadWireBlock(std::as_bytes(std::span{block_bytes}), nullptr, expected)};
        // The flag tells the two paths apart, while the header, size and txids must come out the
        // same on both. A wrong expectation costs only the shortcut and never replaces the stored
        // header.
        EXPECT_EQ(wire.header_as_expected, expected == &base);
        EXPECT_TRUE(wire.header == base);
        EXPECT_EQ(wire.size, block_bytes.size());
        ASSERT_EQ(wire.txids.size(), 1u);
        EXPECT_EQ(wire.txids[0], decoded.txids[0]);
    }
}
