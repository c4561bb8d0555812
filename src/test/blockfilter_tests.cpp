// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <blockfilter.h>

#include <chainparams.h>
#include <coins.h>
#include <consensus/amount.h>
#include <crypto/common.h>
#include <hash.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/chainselect.h>
#include <uint256.h>
#include <undo.h>
#include <util/chaintype.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <ios>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Rows of block_filters.txt whose first field is kind. That field stays in the row, so the data
// starts at index 1. Fields are split at white space and cannot be empty, which is why the helpers
// below take "~" for an empty element and "-" for an empty set.
std::vector<std::vector<std::string>> BlockFilterFixture(const std::string& kind)
{
    std::ifstream in{std::string(TW_TEST_DATA_DIR) + "/block_filters.txt"};
    EXPECT_TRUE(in.good());
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields{line};
        std::vector<std::string> row;
        for (std::string field; fields >> field;) row.push_back(field);
        if (!row.empty() && row[0] == kind) rows.push_back(row);
    }
    // Without this a misspelled kind would give no rows, and the loops over them would pass
    // without checking anything.
    EXPECT_FALSE(rows.empty()) << kind;
    return rows;
}

GCSFilter::Element BlockFilterElement(const std::string& hex) { return hex == "~" ? GCSFilter::Element{} : ParseHex(hex); }

// Comma-separated hex elements. "-" is the set with no elements, while "~" is a set holding one
// empty element.
GCSFilter::ElementSet BlockFilterElements(const std::string& text)
{
    GCSFilter::ElementSet set;
    if (text == "-") return set;
    std::istringstream in{text};
    for (std::string item; std::getline(in, item, ',');) set.insert(BlockFilterElement(item));
    return set;
}

uint64_t BlockFilterHex64(const std::string& hex) { return std::stoull(hex, nullptr, 16); }

/** A hash in stored byte order from its hex text in that order. */
uint256 BlockFilterStoredHash(const std::string& hex)
{
    // The text has to be 64 hex digits: the copy below takes its length from the text, not from
    // the 32 bytes of out.
    const std::vector<unsigned char> bytes{ParseHex(hex)};
    uint256 out;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

std::string BlockFilterStoredHex(const uint256& hash) { return HexStr(hash); }

// The SipHash key is the first 16 bytes of the block hash, read as two little-endian halves, so
// the same script hashes differently from block to block.
GCSFilter::Params BlockFilterBasicParams(const uint256& block_hash)
{
    return GCSFilter::Params{ReadLE64(block_hash.begin()), ReadLE64(block_hash.begin() + 8), BASIC_FILTER_P, BASIC_FILTER_M};
}

// The hex is the whole script, opcodes included; nothing is wrapped in a push.
CScript BlockFilterScript(const std::string& hex)
{
    const std::vector<unsigned char> bytes{ParseHex(hex)};
    return CScript(bytes.begin(), bytes.end());
}

// A witness program: the version opcode, then one push of size bytes that all equal fill. Version
// 0 with size 20 gives 22 bytes: OP_0, the length byte 0x14 and the 20 bytes.
CScript BlockFilterWitness(int version, size_t size, unsigned char fill)
{
    CScript script;
    script << (version == 0 ? OP_0 : CScript::EncodeOP_N(version)) << std::vector<unsigned char>(size, fill);
    return script;
}

} // namespace

// Row fields: the two key halves in hex, N, M, the element and the expected value in decimal.
TEST(GCSFilterTest, HashToRangeMatchesTheFixture)
{
    for (const auto& row : BlockFilterFixture("range")) {
        SCOPED_TRACE(row[5]);
        const uint32_t n{static_cast<uint32_t>(std::stoul(row[3]))};
        const GCSFilter::Params params{BlockFilterHex64(row[1]), BlockFilterHex64(row[2]), BASIC_FILTER_P,
                                       static_cast<uint32_t>(std::stoul(row[4]))};
        // Only N is read: it sets the range N * M.
        std::vector<unsigned char> encoded;
        VectorWriter{encoded, 0, COMPACTSIZE(uint64_t{n})};
        // The stream holds N and no values, so a checked decode would run out of data for any N
        // above zero.
        const GCSFilter filter{params, encoded, /*skip_decode_check=*/true};
        EXPECT_EQ(filter.GetN(), n);
        EXPECT_EQ(filter.HashToRange(BlockFilterElement(row[5])), std::stoull(row[6]));
    }
}

// Row fields: a label, the block hash, the elements, the encoded filter, its hash and its header.
// Each filter is made twice, from its elements and from its stored bytes, so encoder and decoder
// are held to the same fixture.
TEST(GCSFilterTest, EncodingsHashesAndHeadersMatchTheFixture)
{
    for (const auto& row : BlockFilterFixture("filter")) {
        SCOPED_TRACE(row[1]);
        const uint256 block_hash{BlockFilterStoredHash(row[2])};
        const GCSFilter::ElementSet elements{BlockFilterElements(row[3])};
        const GCSFilter built{BlockFilterBasicParams(block_hash), elements};
        EXPECT_EQ(HexStr(built.GetEncoded()), row[4]);
        EXPECT_EQ(built.GetN(), elements.size());

        const BlockFilter filter{BlockFilterType::BASIC, block_hash, ParseHex(row[4]), /*skip_decode_check=*/false};
        EXPECT_EQ(BlockFilterStoredHex(filter.GetHash()), row[5]);
        for (const auto& element : elements) EXPECT_TRUE(filter.GetFilter().Match(element));
        // An empty query matches nothing, so the row without elements expects false.
        EXPECT_EQ(filter.GetFilter().MatchAny(elements), !elements.empty());
    }
    // The header chain from 32 zero bytes.
    const auto filters{BlockFilterFixture("filter")};
    const auto chain{BlockFilterFixture("chain")};
    uint256 header;
    // The first three filter rows have to stay in chain order, since each header is hashed into
    // the next one.
    for (size_t i = 0; i < 3; ++i) {
        // The rows were checked as BASIC above; reading them as V0 gives the same headers because
        // the type is not part of what is hashed.
        const BlockFilter filter{BlockFilterType::V0, BlockFilterStoredHash(filters[i][2]), ParseHex(filters[i][4]), false};
        header = filter.ComputeHeader(header);
        EXPECT_EQ(BlockFilterStoredHex(header), chain[0][1 + i]) << i;
        EXPECT_EQ(BlockFilterStoredHex(header), filters[i][6]) << i;
    }
}

// A delta is written as its quotient by 2^P in unary, then P remainder bits. One Write takes at
// most 64 bits, so a quotient of 100, for example, cannot go out in a single call.
TEST(GCSFilterTest, QuotientsAbove64AreWrittenInRunsAndReadBack)
{
    for (const auto& row : BlockFilterFixture("gcs")) {
        const GCSFilter::Params params{BlockFilterHex64(row[1]), BlockFilterHex64(row[2]), static_cast<uint8_t>(std::stoul(row[3])),
                                       static_cast<uint32_t>(std::stoul(row[4]))};
        const GCSFilter::ElementSet elements{BlockFilterElements(row[5])};
        const GCSFilter built{params, elements};
        EXPECT_EQ(HexStr(built.GetEncoded()), row[6]);
        const GCSFilter decoded{params, ParseHex(row[6]), /*skip_decode_check=*/false};
        for (const auto& element : elements) EXPECT_TRUE(decoded.Match(element));
    }
}

TEST(GCSFilterTest, DecodingChecksTheStreamUnlessAskedNotTo)
{
    const GCSFilter::Params params{0, 0, 19, BASIC_FILTER_M};
    // Two values, 5 and 2^19 + 10: deltas 5 and 2^19 + 5.
    const GCSFilter two{params, ParseHex("02000058000280"), false};
    // With P = 19 the first delta is a 0 and 5 in 19 bits, the second is 10 and 5 in 19 bits: 20 +
    // 21 = 41 bits. They fill six bytes with seven bits of padding, which does not count as excess
    // data.
    EXPECT_EQ(two.GetN(), 2U);

    struct Case {
        std::string hex;
        std::string error;
    };
    // One value with quotient 0 takes 20 bits, three bytes: four bytes after N = 1 leave one over,
    // and one byte is too few. The empty input lacks even N. fd0100 spends three bytes on N = 1,
    // which fits in one, and fe01000002 is 2^25 + 1, one above the limit.
    const std::vector<Case> cases{
        {"0100000000", "encoded_filter contains excess data"},
        {"0100", "SpanReader::read(): end of data"},
        {"", "SpanReader::read(): end of data"},
        {"fd0100", "non-canonical ReadCompactSize()"},
        {"fe01000002", "ReadCompactSize(): size too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        try {
            GCSFilter{params, ParseHex(c.hex), false};
            ADD_FAILURE() << "accepted";
        } catch (const std::ios_base::failure& e) {
            // Searched for rather than compared whole, because the standard library may add its
            // own text to what() of an ios_base::failure.
            EXPECT_NE(std::string{e.what()}.find(c.error), std::string::npos) << e.what();
        }
    }
    // Unchecked, only N is read.
    EXPECT_EQ(GCSFilter(params, ParseHex("0100000000"), true).GetN(), 1U);
    EXPECT_EQ(GCSFilter(params, ParseHex("0100"), true).GetN(), 1U);
    // The largest N the size check allows.
    EXPECT_EQ(GCSFilter(params, ParseHex("fe00000002"), true).GetN(), 1U << 25);
}

TEST(GCSFilterTest, EmptyFiltersMatchNothing)
{
    const GCSFilter::ElementSet queries{{0x01}, {}, {0x6a}};
    const GCSFilter empty{GCSFilter::Params{1, 2, 19, BASIC_FILTER_M}};
    // An empty filter is still one byte, N = 0. A vector of no bytes would not decode, as the test
    // above shows.
    EXPECT_EQ(empty.GetEncoded(), std::vector<unsigned char>{0x00});
    EXPECT_EQ(empty.GetN(), 0U);
    // With N = 0 the range N * M is empty, and the result is 0 whatever the element.
    EXPECT_EQ(empty.HashToRange({0x01}), 0U);
    const GCSFilter from_set{GCSFilter::Params{1, 2, 19, BASIC_FILTER_M}, GCSFilter::ElementSet{}};
    for (const GCSFilter* filter : {&empty, &from_set}) {
        EXPECT_EQ(filter->GetEncoded(), std::vector<unsigned char>{0x00});
        for (const auto& q : queries) EXPECT_FALSE(filter->Match(q));
        EXPECT_FALSE(filter->MatchAny(queries));
    }
}

TEST(GCSFilterTest, MatchAnyFindsAMemberAmongStrangers)
{
    GCSFilter::ElementSet members;
    // Both low bytes of i go in, as one byte alone would repeat after 256 and leave fewer than
    // 1000 distinct members.
    for (int i = 0; i < 1000; ++i) members.insert({static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8), 0x01});
    const GCSFilter filter{GCSFilter::Params{7, 9, BASIC_FILTER_P, BASIC_FILTER_M}, members};
    GCSFilter::ElementSet strangers;
    // Two bytes against the members' three, so no stranger can equal a member; a match could only
    // be a hash collision. The key is fixed, so the outcome is the same on each run.
    for (int i = 0; i < 100; ++i) strangers.insert({static_cast<unsigned char>(i), 0x02});
    // One in M for a stranger: 100 of them fit well inside that.
    EXPECT_FALSE(filter.MatchAny(strangers));
    for (const auto& member : members) {
        GCSFilter::ElementSet query{strangers};
        query.insert(member);
        ASSERT_TRUE(filter.MatchAny(query));
    }
}

TEST(BitStreamTest, FieldsOfAnyWidthRoundTripMostSignificantBitFirst)
{
    std::vector<unsigned char> bytes;
    {
        VectorWriter out{bytes, 0};
        BitStreamWriter writer{out};
        // Only the lowest nbits bits of the value are written: 7 in one bit is a single 1.
        writer.Write(7, 1);     // 1
        writer.Write(0x3, 2);   // 11
        writer.Write(0, 0);     // nothing
        writer.Write(0x5, 3);   // 101
        // Starts six bits into a byte, so the 64 bits are spread over nine bytes.
        writer.Write(~uint64_t{0}, 64);
        writer.Write(0x1, 1);
        // 71 bits leave seven in an unfinished byte, which reaches the vector only through a
        // flush.
        writer.Flush();
    }
    // 1 11 101 then 64 ones then 1, padded with a zero: 71 bits in 9 bytes.
    EXPECT_EQ(HexStr(bytes), "f7fffffffffffffffe");
    SpanReader in{bytes};
    BitStreamReader reader{in};
    EXPECT_EQ(reader.Read(1), 1U);
    EXPECT_EQ(reader.Read(2), 3U);
    EXPECT_EQ(reader.Read(0), 0U);
    EXPECT_EQ(reader.Read(3), 5U);
    EXPECT_EQ(reader.Read(64), ~uint64_t{0});
    EXPECT_EQ(reader.Read(1), 1U);
    // The padding bit reads as an ordinary 0, as the reader cannot tell it from data. The next
    // read needs a tenth byte and throws.
    EXPECT_EQ(reader.Read(1), 0U);
    EXPECT_THROW(reader.Read(1), std::ios_base::failure);

    // A Rice code with parameter 1: 7 is 11101.
    std::vector<unsigned char> rice;
    {
        VectorWriter out{rice, 0};
        BitStreamWriter writer{out};
        writer.Write(0x7, 3);
        writer.Write(0, 1);
        // No Flush here: the five bits are written when writer is destroyed at the end of the
        // scope, before out, which it writes to. 11101 padded with three zeros is 0xE8.
        writer.Write(1, 1);
    }
    EXPECT_EQ(rice, std::vector<unsigned char>{0xE8});

    VectorWriter out{bytes, 0};
    BitStreamWriter writer{out};
    try {
        writer.Write(0, 65);
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "nbits must be between 0 and 64");
    }
    // The stream is already used up, yet the error is out_of_range: the width is checked before
    // any byte is fetched.
    EXPECT_THROW(reader.Read(-1), std::out_of_range);
}

// Which scripts become elements: BASIC takes outputs and spent coins of any kind except empty
// scripts and created OP_RETURN outputs, while V0 keeps only version-0 programs of 20 or 32 bytes.
// Duplicates count once.
TEST(BlockFilterTest, ElementsOfABlockAndItsSpentCoins)
{
    const CScript p2wpkh{BlockFilterWitness(0, 20, 0x11)};
    const CScript p2wsh{BlockFilterWitness(0, 32, 0x22)};
    // Version 0 with a length that is neither 20 nor 32: an element for BASIC but not for V0.
    const CScript v0_other{BlockFilterWitness(0, 21, 0x33)};
    const CScript v1{BlockFilterWitness(1, 32, 0x44)};
    const CScript p2pkh{BlockFilterScript("76a914" + std::string(40, '5') + "88ac")};
    const CScript op_return{BlockFilterScript("6a0401020304")};
    const CScript lone_op_return{BlockFilterScript("6a")};
    const CScript spent_v0{BlockFilterWitness(0, 20, 0x66)};
    // Unlike a created output, a spent coin is not dropped for starting with OP_RETURN, so this
    // one counts for BASIC.
    const CScript spent_op_return{BlockFilterScript("6a01ff")};

    CBlock block;
    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vout = {CTxOut{50, p2wpkh}, CTxOut{0, CScript{}}, CTxOut{0, op_return}};
    block.vtx.push_back(MakeTransactionRef(coinbase));
    CMutableTransaction spend;
    spend.vin.resize(3);
    // p2wpkh a second time and a script both created and spent: each one element.
    spend.vout = {CTxOut{1, p2wsh}, CTxOut{1, v0_other}, CTxOut{1, v1}, CTxOut{1, p2pkh}, CTxOut{1, lone_op_return}, CTxOut{1, p2wpkh}};
    block.vtx.push_back(MakeTransactionRef(spend));

    CBlockUndo undo;
    // One entry for two transactions: the coinbase spends no coins and has no undo data.
    undo.vtxundo.resize(1);
    undo.vtxundo[0].vprevout = {Coin{CTxOut{5, spent_v0}, 10, false}, Coin{CTxOut{5, spent_op_return}, 10, false},
                                Coin{CTxOut{5, p2pkh}, 10, false}, Coin{CTxOut{5, CScript{}}, 10, false}};

    const auto as_element{[](const CScript& s) { return GCSFilter::Element(s.begin(), s.end()); }};
    const BlockFilter basic{BlockFilterType::BASIC, block, undo};
    EXPECT_EQ(basic.GetFilterType(), BlockFilterType::BASIC);
    EXPECT_EQ(basic.GetBlockHash(), GetBlockIdentity(block));
    // p2wpkh, p2wsh, v0_other, v1, p2pkh, spent_v0, spent_op_return.
    EXPECT_EQ(basic.GetFilter().GetN(), 7U);
    // Match can give a false positive and the count does not say which scripts went in; the two
    // checks together pin down the set.
    for (const CScript* s : {&p2wpkh, &p2wsh, &v0_other, &v1, &p2pkh, &spent_v0, &spent_op_return}) {
        EXPECT_TRUE(basic.GetFilter().Match(as_element(*s)));
    }

    const BlockFilter v0{BlockFilterType::V0, block, undo};
    // Only version-0 programs of 20 or 32 bytes: p2wpkh, p2wsh, spent_v0.
    EXPECT_EQ(v0.GetFilter().GetN(), 3U);
    for (const CScript* s : {&p2wpkh, &p2wsh, &spent_v0}) EXPECT_TRUE(v0.GetFilter().Match(as_element(*s)));

    // The same filter rebuilt from its bytes, as a stored one is.
    const BlockFilter stored{BlockFilterType::BASIC, basic.GetBlockHash(), basic.GetEncodedFilter(), false};
    EXPECT_EQ(stored.GetHash(), basic.GetHash());
    // The key is not stored with the filter but derived from the block hash, so rebuilding with
    // another hash would make the same bytes useless for matching.
    EXPECT_EQ(stored.GetFilter().GetParams().m_siphash_k0, ReadLE64(basic.GetBlockHash().begin()));

    // Outputs that are all excluded make an empty v0 filter.
    CBlock none;
    CMutableTransaction only_others;
    only_others.vin.resize(1);
    only_others.vout = {CTxOut{1, v1}, CTxOut{1, v0_other}, CTxOut{1, p2pkh}};
    none.vtx.push_back(MakeTransactionRef(only_others));
    // The block's only transaction stands in the coinbase place, so empty undo data is complete.
    EXPECT_EQ(BlockFilter(BlockFilterType::V0, none, CBlockUndo{}).GetEncodedFilter(), std::vector<unsigned char>{0x00});
}

TEST(BlockFilterTest, GenesisTypesAndTheSerializedForm)
{
    // The chain has to be selected before Params() is called, and genesis is a reference into
    // those parameters.
    SelectedChain regtest{ChainType::REGTEST};
    const CBlock& genesis{Params().GenesisBlock()};
    const BlockFilter filter{BlockFilterType::BASIC, genesis, CBlockUndo{}};
    EXPECT_EQ(filter.GetFilter().GetN(), 1U); // the genesis output's script
    // The filter's hash comes first and the previous header second; swapping them would give
    // another chain.
    EXPECT_EQ(filter.ComputeHeader(uint256{}), Hash(filter.GetHash(), uint256{}));

    DataStream s;
    s << filter;
    // Serialized form: the type byte, 0 for BASIC, the 32 bytes of the block hash in stored order,
    // then the encoded filter behind its length.
    std::vector<unsigned char> want{0x00};
    want.insert(want.end(), filter.GetBlockHash().begin(), filter.GetBlockHash().end());
    // One byte is enough for the length because a filter of one element stays far below 253 bytes,
    // where CompactSize starts to use a prefix.
    want.push_back(static_cast<unsigned char>(filter.GetEncodedFilter().size()));
    want.insert(want.end(), filter.GetEncodedFilter().begin(), filter.GetEncodedFilter().end());
    EXPECT_EQ(HexStr(s), HexStr(want));

    const BlockFilter none;
    EXPECT_EQ(none.GetFilterType(), BlockFilterType::INVALID);
    EXPECT_EQ(none.GetBlockHash(), uint256{});
    EXPECT_EQ(none.GetEncodedFilter(), std::vector<unsigned char>{0x00});
    // Filled with nines so that a write by the refused call would show: BuildParams returns false
    // for INVALID and leaves m_P alone.
    GCSFilter::Params params{9, 9, 9, 9};
    EXPECT_FALSE(none.BuildParams(params));
    EXPECT_EQ(params.m_P, 9);

    for (const uint8_t type : {uint8_t{1}, uint8_t{255}}) {
        try {
            // The byte 0x00 is a valid empty filter, so the type is the only thing left to refuse.
            BlockFilter{static_cast<BlockFilterType>(type), uint256::ONE, {0x00}, false};
            ADD_FAILURE() << int{type};
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "unknown filter_type");
        }
    }
}
