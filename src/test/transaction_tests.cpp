/*
 * Checks how transactions are read, written, hashed, compared and printed, mostly by running
 * tables of hex encodings through the stream readers and comparing the result with fixed text. Two
 * parameter sets, TX_WITH_WITNESS and TX_NO_WITNESS, decide whether a zero byte after the version
 * is a witness marker or an input count of zero. ReadTx handles encodings that must parse, while
 * ReadError and WireIdsError turn a failure into its message so that the decoder and the byte
 * hasher can be compared on the same input. Three shared hex constants feed several tests, so
 * changing one means updating the ids, sizes and field values expected of it.
 */
#include <primitives/transaction.h>

#include <consensus/amount.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/serhex.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The n bytes become the script as they are, with no push opcode or length added, so Script(2,
// 0x51) is the two bytes 5151 and n = 0 gives an empty script.
CScript Script(size_t n, uint8_t b)
{
    const std::vector<uint8_t> bytes(n, b);
    return CScript(bytes.begin(), bytes.end());
}

// Decodes one transaction that is expected to be valid. A decoding exception is not caught here,
// so it ends the calling test as a failure.
CTransactionRef ReadTx(const std::string& hex, const TxSerParams& params)
{
    DataStream s{ParseHex(hex)};
    ParamsStream ps{s, params};
    CTransactionRef tx = DecodeTransaction(ps);
    // Decoding stops at the end of the lock time and does not object to extra bytes, so leftovers
    // have to be checked for. EXPECT rather than ASSERT is needed because the function returns a
    // value.
    EXPECT_TRUE(s.empty()) << "bytes left over after " << hex;
    return tx;
}

// Gives the text of the stream failure, or the marker "no failure" when decoding succeeds. Only
// std::ios_base::failure is turned into text; another exception type would escape and fail the
// test. Bytes left after a complete transaction are not reported.
std::string ReadError(const std::string& hex, const TxSerParams& params)
{
    DataStream s{ParseHex(hex)};
    ParamsStream ps{s, params};
    try {
        CMutableTransaction mtx;
        ps >> mtx;
    } catch (const std::ios_base::failure& e) {
        return e.what();
    }
    return "no failure";
}

/** The error of hashing the ids of the transaction that the hex begins with from its bytes. */
std::string WireIdsError(const std::string& hex)
{
    // The vector has to stay alive through the call, since the span passed on only points into it.
    const std::vector<uint8_t> bytes{ParseHex(hex)};
    try {
        (void)HashWireTransaction(std::as_bytes(std::span{bytes}));
    } catch (const std::ios_base::failure& e) {
        return e.what();
    }
    return "no failure";
}

// Independently computed: the genesis coinbase (one input with a two-byte zero script, 50 coins to
// an unspendable 33-byte push + OP_CHECKSIG) and a 2-in-2-out transaction with witness data on its
// first input.
const std::string COINBASE_HEX =
    "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff020000ffffffff0100f2052a01000000232100000000"
    "0000000000000000000000000000000000000000000000000000000000ac00000000";
// 277 bytes, against 167 in the legacy form below. The 110 extra are the marker and flag (2), the
// first input's stack (item count 1, then 1 + 71 and 1 + 33 for the two items) and the zero item
// count of the second input (1).
const std::string WITNESS_TX_HEX =
    "0200000000010211111111111111111111111111111111111111111111111111111111111111110000000000fdffffff2222222222222222222222222222"
    "222222222222222222222222222222222222050000000151ffffffff024e61bc0000000000160014ababababababababababababababababababababb17f"
    "390500000000225120cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd024730000102030405060708090a0b0c0d0e0f10"
    "1112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f4041424344452102070707070707"
    "07070707070707070707070707070707070707070707070707070040d10c00";
// The same transaction without marker, flag and witness stacks. These are the bytes the txid
// covers, which is why both forms share one txid in the table of RoundTripsAndIdentifiers.
const std::string WITNESS_TX_LEGACY_HEX =
    "020000000211111111111111111111111111111111111111111111111111111111111111110000000000fdffffff222222222222222222222222222222222222"
    "2222222222222222222222222222050000000151ffffffff024e61bc0000000000160014ababababababababababababababababababababb17f3905000000"
    "00225120cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd40d10c00";

} // namespace

// The ten bytes are the version (02000000), an input count of 00, an output count of 00 and four
// zero bytes of lock time. Both parameter sets must write the same, because without witness data
// there is no marker or flag to add.
TEST(TransactionTests, DefaultTransactionSerializesAsVersionTwoAndEmpty)
{
    const CMutableTransaction mtx;
    EXPECT_EQ(mtx.version, 2u);
    EXPECT_EQ(mtx.nLockTime, 0u);
    EXPECT_EQ(SerHex(TX_WITH_WITNESS, mtx), "02000000000000000000");
    EXPECT_EQ(SerHex(TX_NO_WITNESS, mtx), "02000000000000000000");
    const CTransaction tx{mtx};
    EXPECT_EQ(SerHex(TX_WITH_WITNESS, tx), "02000000000000000000");
    EXPECT_EQ(tx.GetTotalSize(), 10u);
    // With no witness the full form and the stripped form are identical, so the two ids coincide.
    EXPECT_EQ(tx.GetWitnessHash().ToUint256(), tx.GetHash().ToUint256());
    EXPECT_EQ(tx.GetHash().ToUint256(), Hash(ParseHex("02000000000000000000")));
}

TEST(TransactionTests, RoundTripsAndIdentifiers)
{
    // One encoding with the parameters it is read with. The hex must also be what those parameters
    // write back, while legacy_hex is what TX_NO_WITNESS writes, whichever way the transaction was
    // read.
    struct Case {
        const char* name;
        std::string hex;
        bool allow_witness;
        bool has_witness;
        const char* txid;
        const char* wtxid;
        unsigned total_size;
        std::string legacy_hex;
    };
    // The coinbase appears twice because its input count is 01, not 00, so allowing witness data
    // must not change how it is read. The last row makes the same point for a transaction whose
    // witness was stripped: its wtxid falls back to the txid, though the witness row with the same
    // txid has a different wtxid.
    const std::vector<Case> cases{
        {"coinbase", COINBASE_HEX, true, false, "9d18c1a3a61fe29a7fbf2d26d77f9c625e2a1c5dc8786dcb41612fb48cf6c504",
         "9d18c1a3a61fe29a7fbf2d26d77f9c625e2a1c5dc8786dcb41612fb48cf6c504", 97, COINBASE_HEX},
        {"coinbase no witness", COINBASE_HEX, false, false, "9d18c1a3a61fe29a7fbf2d26d77f9c625e2a1c5dc8786dcb41612fb48cf6c504",
         "9d18c1a3a61fe29a7fbf2d26d77f9c625e2a1c5dc8786dcb41612fb48cf6c504", 97, COINBASE_HEX},
        {"witness", WITNESS_TX_HEX, true, true, "e72f606dc1118b1c7d0a889e34a4ecc099e42041590e0458958d3caf1eb54370",
         "59377c37e702840a57c4887723cc3378dc9532f3391c8baacc048da0675dcc08", 277, WITNESS_TX_LEGACY_HEX},
        {"witness tx in legacy form", WITNESS_TX_LEGACY_HEX, true, false, "e72f606dc1118b1c7d0a889e34a4ecc099e42041590e0458958d3caf1eb54370",
         "e72f606dc1118b1c7d0a889e34a4ecc099e42041590e0458958d3caf1eb54370", 167, WITNESS_TX_LEGACY_HEX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TxSerParams params{.allowWitness = c.allow_witness};
        const CTransactionRef tx = ReadTx(c.hex, params);
        EXPECT_EQ(tx->HasWitness(), c.has_witness);
        EXPECT_EQ(tx->GetHash().ToString(), c.txid);
        EXPECT_EQ(tx->GetWitnessHash().ToString(), c.wtxid);
        // The total size counts the witness bytes: 277 for the witness row and 167 for its legacy
        // form.
        EXPECT_EQ(tx->GetTotalSize(), c.total_size);
        EXPECT_EQ(SerHex(params, *tx), c.hex);
        EXPECT_EQ(SerHex(TX_NO_WITNESS, *tx), c.legacy_hex);
        // The mutable copy hashes to the same txid and writes the same bytes.
        const CMutableTransaction mtx{*tx};
        EXPECT_EQ(mtx.GetHash(), tx->GetHash());
        EXPECT_EQ(SerHex(params, mtx), c.hex);
    }
}

// Reads the fields of the witness constant one by one, since a round trip alone would not notice
// two fields being swapped in both the reader and the writer.
TEST(TransactionTests, WitnessFieldsAreRead)
{
    const CTransactionRef tx = ReadTx(WITNESS_TX_HEX, TX_WITH_WITNESS);
    // The sizes are asserted, not merely expected, because the lines below index into these lists.
    ASSERT_EQ(tx->vin.size(), 2u);
    ASSERT_EQ(tx->vout.size(), 2u);
    EXPECT_EQ(tx->version, 2u);
    // Stored little-endian as 40d10c00, which is 0x000cd140 = 840000.
    EXPECT_EQ(tx->nLockTime, 840000u);
    EXPECT_EQ(tx->vin[0].nSequence, 0xfffffffdu);
    EXPECT_EQ(tx->vin[1].prevout.n, 5u);
    EXPECT_EQ(tx->vin[1].scriptSig.size(), 1u);
    ASSERT_EQ(tx->vin[0].scriptWitness.stack.size(), 2u);
    EXPECT_EQ(tx->vin[0].scriptWitness.stack[0].size(), 71u);
    EXPECT_EQ(tx->vin[0].scriptWitness.stack[1].size(), 33u);
    // The second input still has a place in the witness section, a single 00 item count, and that
    // must come out as a null witness.
    EXPECT_TRUE(tx->vin[1].scriptWitness.IsNull());
    EXPECT_EQ(tx->vout[0].nValue, 12345678);
    EXPECT_EQ(tx->vout[1].nValue, 87654321);
    EXPECT_EQ(tx->GetValueOut(), 12345678 + 87654321);
}

TEST(TransactionTests, MalformedWitnessEncodingsFail)
{
    // One input (null outpoint, empty script, final sequence) and one output (1 unit, empty script).
    const std::string in = "01" + std::string(64, '0') + "ffffffff" + "00" + "ffffffff";
    // One output: count 01, the value 1 as eight little-endian bytes, and a zero script length.
    const std::string out = "01" "0100000000000000" "00";
    const std::string lock = "00000000";
    struct Case {
        const char* name;
        std::string hex;
        const char* error;
    };
    // The rows also pin the order of the checks. Flag 3 has the witness bit set, so the stacks are
    // read first: if all are empty the superfluous error wins, otherwise the remaining bit 2 is
    // reported as unknown. Flag 2 lacks the witness bit, so no stacks are read. For sizes,
    // fe01000002 is 0x02000001, one above the limit, while fe00000002 is exactly 0x02000000 and
    // passes the limit, so the read goes on until the data ends. The bytes 0101aa are a stack of
    // one item holding the single byte aa.
    const std::vector<Case> cases{
        {"all witness stacks empty", "02000000" "0001" + in + out + "00" + lock, "Superfluous witness record"},
        {"flag 2", "02000000" "0002" + in + out + lock, "Unknown transaction optional data"},
        {"flag 3 after reading witnesses", "02000000" "0003" + in + out + "0101aa" + lock, "Unknown transaction optional data"},
        {"flag 3 with empty witnesses", "02000000" "0003" + in + out + "00" + lock, "Superfluous witness record"},
        {"truncated lock time", "02000000" "0001" + in + out + "0101aa" + "000000", "DataStream::read(): end of data"},
        {"truncated witness item", "02000000" "0001" + in + out + "0102aa", "DataStream::read(): end of data"},
        {"count above the size limit", "02000000" "fe01000002", "ReadCompactSize(): size too large"},
        // Counts that the data does not back fail at the end of the data, not at allocation.
        {"input count without inputs", "02000000" "fe00000002" + in.substr(2), "DataStream::read(): end of data"},
        {"witness item count without items", "02000000" "0001" + in + out + "fe00000002" "00", "DataStream::read(): end of data"},
        {"witness item length without bytes", "02000000" "0001" + in + out + "01fe00000002" "aabb", "DataStream::read(): end of data"},
        {"script length without bytes", "02000000" "01" + std::string(64, '0') + "ffffffff" "fe00000002" "00", "DataStream::read(): end of data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadError(c.hex, TX_WITH_WITNESS), c.error);
        // Hashing the ids from the bytes refuses the same encodings, with the same words, save the
        // reader's name when the bytes run out.
        const std::string wire_error{WireIdsError(c.hex)};
        // Running out of data is reported by whichever reader is in use, so only the ending of the
        // message is common to both paths. The remaining errors must match word for word.
        if (std::string_view{c.error}.ends_with("end of data")) {
            EXPECT_TRUE(wire_error.ends_with("end of data")) << wire_error;
        } else {
            EXPECT_EQ(wire_error, c.error);
        }
    }
    // The good form of the same bytes reads.
    const CTransactionRef good = ReadTx("02000000" "0001" + in + out + "0101aa" + lock, TX_WITH_WITNESS);
    // Built from the same in, out and lock pieces as the failing rows, so those rows fail because
    // of their altered bytes and not because of a mistake in the shared parts.
    EXPECT_TRUE(good->HasWitness());
    EXPECT_NE(good->GetHash().ToUint256(), good->GetWitnessHash().ToUint256());
}

// The bytes 00 01 after the version have two readings, and the parameters alone decide between
// them. These cases cover both readings, and the 00 00 form that holds neither inputs nor outputs.
TEST(TransactionTests, EmptyInputListAndFlagHandling)
{
    // With witness allowed, a zero flag after the empty input list means no outputs either.
    const CTransactionRef empty = ReadTx("02000000" "00" "00" "2a000000", TX_WITH_WITNESS);
    EXPECT_TRUE(empty->vin.empty());
    EXPECT_TRUE(empty->vout.empty());
    EXPECT_EQ(empty->nLockTime, 42u);

    // Without witness, the marker is an input count of zero and the flag the output count.
    const std::string bytes = "02000000" "00" "01" "0500000000000000" "00" "07000000";
    // Read as input count 0, output count 1, value 5, an empty script and lock time 7.
    const CTransactionRef legacy = ReadTx(bytes, TX_NO_WITNESS);
    EXPECT_TRUE(legacy->vin.empty());
    ASSERT_EQ(legacy->vout.size(), 1u);
    EXPECT_EQ(legacy->vout[0].nValue, 5);
    EXPECT_EQ(legacy->nLockTime, 7u);
    // Witness allowed: the same bytes are the witness form and the inputs come next.
    EXPECT_NE(ReadError(bytes, TX_WITH_WITNESS), "no failure");
}

// Whether the witness form is written depends on an input having at least one stack item, not on
// the parameters alone. Writing it for empty stacks would produce the encoding that the reader
// refuses as superfluous.
TEST(TransactionTests, EmptyWitnessStacksWriteLegacyForm)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(Txid::FromUint256(uint256{7}), 3, CScript(), 0xfffffffe);
    mtx.vout.emplace_back(1000, CScript());
    const std::string legacy = SerHex(TX_NO_WITNESS, mtx);
    EXPECT_EQ(SerHex(TX_WITH_WITNESS, mtx), legacy);
    const CTransaction tx{mtx};
    EXPECT_FALSE(tx.HasWitness());
    EXPECT_EQ(tx.GetWitnessHash().ToUint256(), tx.GetHash().ToUint256());

    // One item of zero length is still an item: the stack is no longer empty, so the transaction
    // has a witness although the item holds no bytes.
    mtx.vin[0].scriptWitness.stack.push_back({});
    const CTransaction with_empty_item{mtx};
    EXPECT_TRUE(with_empty_item.HasWitness());
    EXPECT_EQ(with_empty_item.GetHash(), tx.GetHash());
    EXPECT_NE(with_empty_item.GetWitnessHash().ToUint256(), tx.GetWitnessHash().ToUint256());
    // Eight hex digits of version are skipped, leaving the marker 00 and the flag 01.
    EXPECT_EQ(SerHex(TX_WITH_WITNESS, with_empty_item).substr(8, 4), "0001");
    EXPECT_EQ(SerHex(TX_NO_WITNESS, with_empty_item), legacy);
}

// Compares three routes to the same ids: serializing a decoded transaction, hashing the received
// bytes while taking over the decoded lists, and stepping over the bytes without building
// anything.
TEST(TransactionTests, IdsHashedFromTheWireBytesAreTheSerializedOnes)
{
    // A transaction with many inputs (three-byte counts), witness stacks of every kind on them (none,
    // one empty item, a long item, many items) and a long output script.
    CMutableTransaction wide;
    for (uint32_t i = 0; i < 300; ++i) {
        // uint8_t(i) wraps at 256, so inputs 0 and 256 share a hash, but the index i keeps their
        // outpoints distinct. Script lengths run from 0 to 4.
        wide.vin.emplace_back(Txid::FromUint256(uint256{uint8_t(i)}), i, Script(i % 5, 0x51), 0xfffffffd);
        if (i % 4 == 1) wide.vin.back().scriptWitness.stack = {{}};
        // An item of 300 bytes needs a three-byte length, as do the 260 items of the next case for
        // their count; a count below 253 would fit in one byte.
        if (i % 4 == 2) wide.vin.back().scriptWitness.stack = {std::vector<uint8_t>(300, uint8_t(i))};
        if (i % 4 == 3) wide.vin.back().scriptWitness.stack.assign(260, std::vector<uint8_t>{uint8_t(i)});
    }
    wide.vout.emplace_back(7, Script(10'000, 0x6a));
    CMutableTransaction bare{wide};
    // Dropping the stacks while keeping the 300 inputs gives the legacy form with the same wide
    // input count.
    for (CTxIn& in : bare.vin) in.scriptWitness.SetNull();

    struct Case {
        std::string what;
        std::string hex;
    };
    const Case cases[]{
        {"a coinbase without witness", COINBASE_HEX},
        {"two inputs, witness on one", WITNESS_TX_HEX},
        {"no inputs and a zero flag", "02000000" "00" "00" "2a000000"},
        {"wide, witness on most inputs", SerHex(TX_WITH_WITNESS, wide)},
        {"wide, no witness", SerHex(TX_WITH_WITNESS, bare)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes{ParseHex(c.hex)};
        SpanReader reader{bytes};
        CMutableTransaction decoded;
        reader >> TX_WITH_WITNESS(decoded);
        // The bytes must hold exactly one transaction, because the whole span is handed to the
        // constructor below as that transaction's encoding.
        ASSERT_TRUE(reader.empty());
        // This copy has to be made before decoded is moved from on the next line.
        const CTransaction serialized{decoded};
        const CTransaction from_wire{std::move(decoded), std::as_bytes(std::span{bytes})};
        EXPECT_EQ(from_wire.GetHash(), serialized.GetHash());
        EXPECT_EQ(from_wire.GetWitnessHash(), serialized.GetWitnessHash());
        EXPECT_EQ(from_wire.HasWitness(), serialized.HasWitness());
        EXPECT_EQ(SerHex(TX_WITH_WITNESS, from_wire), c.hex);
        // Looking at decoded after the move is deliberate: the constructor is expected to leave
        // both lists empty.
        EXPECT_TRUE(decoded.vin.empty() && decoded.vout.empty()) << "the lists were taken";
        // Stepped over without being built, with a byte of the next transaction after it.
        std::vector<uint8_t> followed{bytes};
        // The extra byte shows that the end is found from the encoding itself and not from the
        // length of the span. The reported size must be bytes.size(), one less than
        // followed.size(), so that a caller can find where the next transaction starts.
        followed.push_back(0x02);
        const WireTxIds ids{HashWireTransaction(std::as_bytes(std::span{followed}))};
        EXPECT_EQ(ids.size, bytes.size());
        EXPECT_EQ(ids.txid, serialized.GetHash());
        EXPECT_EQ(ids.wtxid, serialized.GetWitnessHash());
        EXPECT_EQ(ids.has_witness, serialized.HasWitness());
    }
}

// Each output value and the running total must lie between 0 and MAX_MONEY, both ends included.
TEST(TransactionTests, GetValueOutRange)
{
    struct Case {
        std::vector<CAmount> values;
        bool throws;
        CAmount sum;
    };
    // In {MAX_MONEY, 1} each value is in range and only the total is not, whereas {MAX_MONEY - 5,
    // 5} lands exactly on the limit and passes. The last row would overflow a signed 64-bit sum if
    // the values were added before being checked. Where throws is set, sum is not looked at.
    const std::vector<Case> cases{
        {{}, false, 0},
        {{-1}, true, 0},
        {{MAX_MONEY, 1}, true, 0},
        {{MAX_MONEY + 1}, true, 0},
        {{MAX_MONEY - 5, 5}, false, MAX_MONEY},
        {{1, 2, 3}, false, 6},
        {{std::numeric_limits<CAmount>::max(), std::numeric_limits<CAmount>::max()}, true, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        CMutableTransaction mtx;
        for (CAmount v : cases[i].values) mtx.vout.emplace_back(v, CScript());
        const CTransaction tx{mtx};
        if (cases[i].throws) {
            try {
                tx.GetValueOut();
                // Reached only if the call above returns, so a missing exception cannot pass
                // unnoticed.
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "GetValueOut: value out of range");
            }
        } else {
            EXPECT_EQ(tx.GetValueOut(), cases[i].sum);
        }
    }
}

// A null outpoint needs both a zero hash and the index 0xffffffff. The two EXPECT_FALSE lines each
// satisfy one half of that.
TEST(TransactionTests, OutPointNullAndOrdering)
{
    EXPECT_TRUE(COutPoint().IsNull());
    EXPECT_FALSE(COutPoint(Txid(), 0).IsNull());
    EXPECT_FALSE(COutPoint(Txid::FromUint256(uint256{1}), 0xffffffff).IsNull());

    uint256 first_zero;
    // Gives the stored bytes 00 ff ... ff, to be compared with 01 00 ... 00. Ordered from the
    // first stored byte, a comes before b; ordered as a number whose last byte weighs most, a
    // would be the larger, so the pair tells the two orders apart.
    std::fill(first_zero.begin(), first_zero.end(), 0xff);
    first_zero.data()[0] = 0x00;
    const uint256 first_one{1}; // stored bytes 01 00 ... 00
    const Txid a = Txid::FromUint256(first_zero);
    const Txid b = Txid::FromUint256(first_one);
    struct Case {
        COutPoint lo, hi;
    };
    const std::vector<Case> ordered{
        {COutPoint(a, 9), COutPoint(b, 0)},                   // first stored byte decides, whatever the rest
        {COutPoint(b, 0), COutPoint(b, 1)},                   // equal hashes: by index
        {COutPoint(b, 0x7fffffff), COutPoint(b, 0xffffffff)}, // index compared unsigned, 0xffffffff last
    };
    // Both directions are tested, since an operator that returned true for any unequal pair would
    // pass the first check alone.
    for (const auto& c : ordered) {
        EXPECT_TRUE(c.lo < c.hi);
        EXPECT_FALSE(c.hi < c.lo);
        EXPECT_FALSE(c.lo == c.hi);
    }
    EXPECT_TRUE(COutPoint(b, 4) == COutPoint(b, 4));
}

// Pins the exact debug text, including where it shortens: hashes to 10 hex digits and long scripts
// to a prefix.
TEST(TransactionTests, DebugTexts)
{
    const Txid id = Txid::FromHex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef").value();
    EXPECT_EQ(COutPoint(id, 7).ToString(), "COutPoint(0123456789, 7)");

    // At 40 bytes it is longer than what either an input or an output prints, so the cut shows in
    // both.
    const CScript long_script = Script(40, 0xab);
    struct InCase {
        CTxIn in;
        const char* text;
    };
    // A null prevout makes the input print as a coinbase, with its script in full. The sequence
    // number is printed only when it differs from the default, so it appears in the last row
    // alone.
    const std::vector<InCase> inputs{
        {CTxIn(COutPoint(), Script(30, 0x01)),
         "CTxIn(COutPoint(0000000000, 4294967295), coinbase 010101010101010101010101010101010101010101010101010101010101)"},
        {CTxIn(COutPoint(id, 1), long_script), "CTxIn(COutPoint(0123456789, 1), scriptSig=abababababababababababab)"},
        {CTxIn(COutPoint(id, 1), Script(2, 0x51), 5), "CTxIn(COutPoint(0123456789, 1), scriptSig=5151, nSequence=5)"},
    };
    for (const auto& c : inputs) EXPECT_EQ(c.in.ToString(), c.text);

    struct OutCase {
        CAmount value;
        const char* text;
    };
    // The value is printed as quotient, point and remainder padded to eight characters, and C++
    // division truncates toward zero. So -1 gives quotient 0 and remainder -1, printed as
    // 0.-0000001, and -150000000 gives -1 and -50000000, the sign appearing in both parts.
    const std::vector<OutCase> outputs{
        {123456789, "CTxOut(nValue=1.23456789, scriptPubKey=ababababababababababababababab)"},
        {-1, "CTxOut(nValue=0.-0000001, scriptPubKey=ababababababababababababababab)"},
        {-150000000, "CTxOut(nValue=-1.-50000000, scriptPubKey=ababababababababababababababab)"},
    };
    for (const auto& c : outputs) EXPECT_EQ(CTxOut(c.value, long_script).ToString(), c.text);

    CMutableTransaction mtx;
    mtx.version = 1;
    mtx.nLockTime = 9;
    mtx.vin.emplace_back(COutPoint(id, 1), Script(2, 0x51), 5);
    // The empty second item still gets its separator, hence the text "0102, " with nothing after
    // the comma.
    mtx.vin[0].scriptWitness.stack = {{0x01, 0x02}, {}};
    mtx.vout.emplace_back(5 * COIN, CScript());
    const CTransaction tx{mtx};
    // The lines come in the order inputs, witnesses, outputs. The hash is taken from the
    // transaction itself, so only the layout is fixed here.
    EXPECT_EQ(tx.ToString(), "CTransaction(hash=" + tx.GetHash().ToString().substr(0, 10) +
                                 ", ver=1, vin.size=1, vout.size=1, nLockTime=9)\n"
                                 "    CTxIn(COutPoint(0123456789, 1), scriptSig=5151, nSequence=5)\n"
                                 "    CScriptWitness(0102, )\n"
                                 "    CTxOut(nValue=5.00000000, scriptPubKey=)\n");
}

// A coinbase has exactly one input and that input's prevout is null. A null prevout next to a real
// one does not count, nor does a zero hash with index 0, nor an empty input list.
TEST(TransactionTests, CoinbaseDetection)
{
    const COutPoint zero_hash_index0(Txid(), 0);
    const COutPoint real(Txid::FromUint256(uint256{3}), 0);
    struct Case {
        std::vector<COutPoint> prevouts;
        bool coinbase;
    };
    const std::vector<Case> cases{
        {{COutPoint()}, true},
        {{COutPoint(), real}, false},
        {{zero_hash_index0}, false},
        {{real}, false},
        {{}, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        CMutableTransaction mtx;
        for (const auto& p : cases[i].prevouts) mtx.vin.emplace_back(p);
        EXPECT_EQ(CTransaction(mtx).IsCoinBase(), cases[i].coinbase) << i;
    }
}

TEST(TransactionTests, MoveTakesListsAndCopiesAreDeep)
{
    CMutableTransaction mtx{*ReadTx(WITNESS_TX_HEX, TX_WITH_WITNESS)};
    const Txid expected = mtx.GetHash();
    const CTransaction copied{mtx};
    EXPECT_EQ(mtx.vin.size(), 2u);
    // Turns the first byte from 0x30 into 0x31 in the mutable transaction; the copy must keep
    // 0x30, which shows that the witness bytes are not shared.
    mtx.vin[0].scriptWitness.stack[0][0] ^= 1;
    EXPECT_EQ(copied.vin[0].scriptWitness.stack[0][0], 0x30);
    // Flips the byte back. Otherwise the witness hash of the moved transaction would differ from
    // that of the copy below, though the txid would not, as it does not cover the witness.
    mtx.vin[0].scriptWitness.stack[0][0] ^= 1;

    const CTransaction moved{std::move(mtx)};
    EXPECT_TRUE(mtx.vin.empty());
    EXPECT_TRUE(mtx.vout.empty());
    EXPECT_EQ(moved.GetHash(), expected);
    EXPECT_EQ(moved.GetWitnessHash(), copied.GetWitnessHash());
    // Editing changes the mutable transaction's hash, which is not cached.
    CMutableTransaction edit{moved};
    // The lock time is part of what the txid covers, so going from 840000 to 840001 must change
    // the hash.
    edit.nLockTime++;
    EXPECT_NE(edit.GetHash(), expected);
}

TEST(TransactionTests, CopyTxInsIntoRawStorage)
{
    const CTransactionRef tx = ReadTx(WITNESS_TX_HEX, TX_WITH_WITNESS);
    // Uninitialized storage for the two inputs of the constant, aligned for CTxIn because the
    // copies are constructed in place. The length must match the number of inputs copied.
    alignas(CTxIn) unsigned char raw[2 * sizeof(CTxIn)];
    CTxIn* dest = reinterpret_cast<CTxIn*>(raw);
    CopyTxIns(tx->vin, dest);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(dest[i] == tx->vin[i]);
        // The second input has no witness items, so item 0 exists only for the first. Different
        // data addresses mean the copy owns its own bytes.
        if (!dest[i].scriptWitness.stack.empty()) {
            EXPECT_NE(dest[i].scriptWitness.stack[0].data(), tx->vin[i].scriptWitness.stack[0].data());
        }
        // A char array runs no CTxIn destructors, so each copy is destroyed by hand; otherwise the
        // memory its members own would leak.
        dest[i].~CTxIn();
    }
}

// An identifier is a hash together with its kind, and both take part in equality and ordering.
TEST(TransactionTests, GenTxidKeepsKindAndHash)
{
    const uint256 a{uint256::FromHex("01" + std::string(62, '0')).value()};
    const uint256 b{uint256::FromHex("02" + std::string(62, '0')).value()};
    const GenTxid t = GenTxid::Txid(a);
    const GenTxid w = GenTxid::Wtxid(a);
    EXPECT_FALSE(t.IsWtxid());
    EXPECT_TRUE(w.IsWtxid());
    EXPECT_EQ(t.GetHash(), a);
    EXPECT_EQ(w.GetHash(), a);
    // Same hash, different kind: not the same identifier.
    EXPECT_NE(t, w);
    EXPECT_LT(t, w);
    // The hash decides first and the kind only breaks ties, with txid before wtxid. Here the
    // smaller hash sorts first although its kind is the later one.
    EXPECT_LT(GenTxid::Wtxid(a), GenTxid::Txid(b));
    // Building from a typed id and from a bare uint256 must give the same identifier.
    EXPECT_EQ(GenTxid::Txid(Txid::FromUint256(b)), GenTxid::Txid(b));
    EXPECT_EQ(GenTxid::Wtxid(Wtxid::FromUint256(b)), GenTxid::Wtxid(b));
}
