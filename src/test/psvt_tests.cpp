/*
 * Checks PSVT reading, writing, merging and in-memory queries by building inputs as hex text and
 * comparing exact bytes or exact error messages. Small helpers nest to form the hex: a length
 * prefix, then a record, then a whole PSVT around one fixed transaction. Reader tests feed that
 * hex through ParseHexPsvt; writer tests fill a PartiallySignedTransaction, or read one, and
 * compare what WriteHex returns. Merge and construction tests work on the objects directly and use
 * the writer to compare whole PSVTs. The tests share constants and helpers but no mutable state,
 * so they can run in any order.
 */
#include <psvt.h>

#include <consensus/amount.h>
#include <crypto/hex_base.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/serhex.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <string>
#include <vector>

namespace psvt_tests {

using Bytes = std::vector<unsigned char>;

// Points of the curve: G, 2G and 3G compressed, and G uncompressed.
const std::string KEY_G = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string KEY_2G = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
const std::string KEY_3G = "02f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";
// 65 bytes: the prefix 04, the same x coordinate as KEY_G, then y. As a key it is distinct from
// KEY_G although both name one point. Tests get the bare 32-byte x by cutting the two prefix
// digits with KEY_G.substr(2).
const std::string KEY_G_FULL = "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                               "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
/** x = 0 has no point on the curve. */
const std::string KEY_OFF_CURVE = "02" + std::string(64, '0');
// Hex digits, as in all the string helpers below. Pieces are joined as text and become bytes only
// when ParseHex runs, so each piece must hold whole bytes, two digits apiece.
const std::string MAGIC = "70737674ff";

/** n copies of one byte, as hex. */
std::string Rep(const std::string& byte_hex, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) out += byte_hex;
    return out;
}

// Gives the variable-length integer as hex: values below 253 take one byte, larger ones a marker
// byte and a little-endian number. So 33 gives "21" and 253 gives "fdfd00".
std::string CompactHex(uint64_t n)
{
    DataStream s;
    WriteCompactSize(s, n);
    return HexOf(s);
}

/** A byte string: its CompactSize length, then the bytes. */
std::string Str(const std::string& hex)
{
    // Two hex digits make one byte, hence the division: "51" becomes "0151", and an empty string
    // becomes "00". An odd number of digits would give a length that disagrees with the data after
    // it.
    return CompactHex(hex.size() / 2) + hex;
}

/** One record: key and value, each as a byte string. */
std::string Rec(const std::string& key, const std::string& value)
{
    // The key string starts with the record type and goes on with any key data, so one length
    // covers both. Rec("fb", "00000000") gives "01fb" then "0400000000". Tests that need a wrong
    // length write Str(key) themselves and put their own length after it.
    return Str(key) + Str(value);
}

CScript Script(const std::string& hex)
{
    // The bytes go into the script as they are. Streaming them in with the << operator would add
    // push opcodes, and the expected hex in the tests would no longer match.
    const Bytes b = ParseHex(hex);
    return CScript(b.begin(), b.end());
}

uint256 Hash32(unsigned char fill)
{
    // All 32 bytes are equal, so the hash reads the same forwards and backwards. Expected hex can
    // then use Rep("aa", 32) without regard to the reversed order in which hashes are usually
    // displayed.
    return uint256(Bytes(32, fill));
}

/** The transaction whose output 0 the fixtures' unsigned transaction spends. */
CMutableTransaction PrevTx()
{
    // Two outputs on purpose: indexes 0 and 1 exist, and index 2 is the first that does not, which
    // the reader tests use. The values and scripts are fixed, so repeated calls give the same txid
    // and a PSVT of StdTx can carry a fresh copy as its non-witness UTXO.
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(Txid::FromUint256(Hash32(0x11)), 0));
    tx.vout.emplace_back(1000, Script("51"));
    tx.vout.emplace_back(2000, Script("52"));
    return tx;
}

CMutableTransaction SpendTx(const COutPoint& prevout, size_t n_inputs = 1, size_t n_outputs = 1)
{
    CMutableTransaction tx;
    // Only input 0 spends the given outpoint. Input 1 spends index 1 of an invented hash, input 2
    // would spend index 2, and so on, so no two of the invented outpoints are the same.
    for (size_t i = 0; i < n_inputs; ++i) tx.vin.emplace_back(i == 0 ? prevout : COutPoint(Txid::FromUint256(Hash32(0x22)), i));
    for (size_t i = 0; i < n_outputs; ++i) tx.vout.emplace_back(500, Script("51"));
    return tx;
}

CMutableTransaction StdTx()
{
    // Built anew on each call but always equal. The merge tests depend on this: two PSVTs made
    // from separate StdTx() calls hold the same transaction and can be merged, while one that
    // spends output 1 of PrevTx cannot.
    return SpendTx(COutPoint(PrevTx().GetHash(), 0));
}

std::string TxHex(const CMutableTransaction& tx)
{
    // The witness is left out even when the transaction has one, which is the form of the global
    // unsigned transaction record. Tests that want the witness form call SerHex with
    // TX_WITH_WITNESS instead.
    return SerHex(TX_NO_WITNESS, tx);
}

/** A PSVT of StdTx (one input, one output) with the given records in its three maps. */
std::string Psvt(const std::string& global, const std::string& input = "", const std::string& output = "")
{
    // Each "00" is a key of length zero, which ends a map; with no extra records the transaction
    // record is followed by "000000". The transaction always comes first, so a type 00 record
    // passed in `global` is a second one. Tests that need another transaction, a missing map or a
    // missing separator start from MAGIC and join the parts by hand.
    return MAGIC + Rec("00", TxHex(StdTx())) + global + "00" + input + "00" + output + "00";
}

// The error starts empty and the parser leaves it alone on success, so an empty string goes with
// ok. Tests look into psvt only after asserting ok.
struct Parsed {
    bool ok{false};
    std::string error;
    PartiallySignedTransaction psvt;
};

Parsed ParseHexPsvt(const std::string& hex)
{
    Parsed r;
    r.ok = ParsePsvtBytes(r.psvt, ParseHex(hex), r.error);
    return r;
}

// Doubles as the way to compare whole PSVTs. It sees only what the writer emits: the sighash of a
// finalized input, or a stored version 0, does not show up here and needs its own check on the
// object.
std::string WriteHex(const PartiallySignedTransaction& psvt)
{
    DataStream s;
    SerializePSVT(psvt, s);
    return HexOf(s);
}

// Pass exactly eight hex digits: the copy writes as many bytes as the string holds into the
// four-byte fingerprint. Path steps are plain numbers, and a step with its top bit set, such as
// 0x80000000, is a hardened one.
KeyOriginInfo Origin(const std::string& fingerprint_hex, KeyPath path)
{
    KeyOriginInfo origin;
    const Bytes fp = ParseHex(fingerprint_hex);
    std::copy(fp.begin(), fp.end(), origin.fingerprint);
    origin.path = std::move(path);
    return origin;
}

PSVTProprietary Proprietary(const std::string& identifier_hex, uint8_t subtype, const std::string& extra_hex, const std::string& value_hex)
{
    PSVTProprietary p;
    p.identifier = ParseHex(identifier_hex);
    p.subtype = subtype;
    // The stored key is the full key of the record, so it repeats the identifier and subtype and
    // has to agree with those fields. Identifier "7477" with subtype 7 gives "fc" "027477" "07";
    // extra data would follow the subtype.
    p.key = ParseHex("fc" + Str(identifier_hex) + CompactHex(subtype) + extra_hex);
    p.value = ParseHex(value_hex);
    return p;
}

/** The 78 bytes of an extended key with key G unless told otherwise. */
std::string XpubHex(const std::string& version = "0488b21e", const std::string& depth = "01", const std::string& fingerprint = "11223344",
                    const std::string& key = KEY_G)
{
    // The parts add up to 4 + 1 + 4 + 4 + 32 + 33 = 78 bytes: version, depth, parent fingerprint,
    // child number, chain code, key. The child number and the chain code are fixed, so variants
    // made through the parameters still share the chain code.
    return version + depth + fingerprint + "80000000" + Rep("77", 32) + key;
}

// The object counterpart of XpubHex. Xpub(1, "11223344", 0x80000000, 0x77, KEY_G) has the same
// field values as XpubHex() with its defaults, which lets a merge test look for the hex of an
// inserted key in the written PSVT.
CExtPubKey Xpub(unsigned char depth, const std::string& fingerprint, uint32_t child, unsigned char chain_fill, const std::string& key)
{
    CExtPubKey x;
    const Bytes version = ParseHex("0488b21e");
    std::copy(version.begin(), version.end(), x.version);
    x.nDepth = depth;
    const Bytes fp = ParseHex(fingerprint);
    std::copy(fp.begin(), fp.end(), x.vchFingerprint);
    x.nChild = child;
    x.chaincode = Hash32(chain_fill);
    x.pubkey = CPubKey(ParseHex(key));
    return x;
}

struct ReaderCase {
    std::string name;
    std::string hex;
    std::string error; // empty: the PSVT reads
};

// Each case is checked for both the result and the whole message, so a reader that fails for a
// different reason than intended does not pass. The checks are EXPECT, not ASSERT: a failing case
// is reported under its name and the rest still run.
void RunReaderCases(const std::vector<ReaderCase>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed r = ParseHexPsvt(c.hex);
        EXPECT_EQ(r.ok, c.error.empty());
        EXPECT_EQ(r.error, c.error);
    }
}

/** A PSVT of a one-input transaction spending `prev` at `index`, with a non-witness UTXO record holding utxo_hex. */
std::string NonWitnessUtxoPsvt(const CMutableTransaction& prev, uint32_t index, const std::string& utxo_hex)
{
    // The transaction always spends the txid of `prev`, while the record holds whatever utxo_hex
    // says. Passing them separately lets a test make the two disagree, or ask for an index that
    // `prev` does not have. The last two separators close the one input map and the one output
    // map.
    return MAGIC + Rec("00", TxHex(SpendTx(COutPoint(prev.GetHash(), index)))) + "00" + Rec("00", utxo_hex) + "00" + "00";
}

// Nearly every case departs from a valid PSVT in one point, so its message shows which check
// caught it. Where two checks could fire, the message pins their order: a second version with a
// two-byte key is reported as a duplicate, while a second transaction with a two-byte key is
// reported as too long.
TEST(PsvtReader, GlobalMap)
{
    CMutableTransaction signed_tx = StdTx();
    signed_tx.vin[0].scriptSig = Script("51");
    const std::string tx = TxHex(StdTx());
    const std::string xpub = XpubHex();
    // Four fingerprint bytes, then one path step in little-endian order: 00000080 is 0x80000000.
    // An origin needs a length that is a multiple of four and not zero, so "01020304", a
    // fingerprint with an empty path, is accepted while three bytes or none are not.
    const std::string origin = "deadbeef00000080";
    // Extended keys repeat when key and chain code agree, whatever their origin, version bytes or
    // depth. Among the lengths, fe00000002 is 0x02000000, exactly 2^25, and passes the size limit,
    // so the read fails later for lack of data; fe01000002 is one more and is refused as a length.
    // The reader named in a message tells where the data ran out: DataStream is the PSVT as a
    // whole, SpanReader a key or value already taken out of it.
    RunReaderCases({
        {"four bytes", "70737674", "DataStream::read(): end of data"},
        {"magic ending in 0xFE", "70737674fe", "Invalid PSVT magic bytes"},
        {"magic alone", MAGIC, "Separator is missing at the end of the global map"},
        {"empty global map", MAGIC + "00", "No unsigned transaction was provided"},
        {"no separator after the transaction", MAGIC + Rec("00", tx), "Separator is missing at the end of the global map"},
        {"signed unsigned transaction", MAGIC + Rec("00", TxHex(signed_tx)) + "00" + "00" + "00",
         "Unsigned tx does not have empty scriptSigs and scriptWitnesses."},
        {"transaction value longer than the transaction", MAGIC + Rec("00", tx + "00") + "00" + "00" + "00",
         "Size of value was not the stated size"},
        {"second unsigned transaction", Psvt(Rec("00", tx)), "Duplicate Key, unsigned tx already provided"},
        // Seen keys are whole keys: a two-byte key is new, and then too long.
        {"second unsigned transaction with a two-byte key", Psvt(Rec("0000", tx)), "Global unsigned tx key is more than one byte type"},
        {"first unsigned transaction with a two-byte key", MAGIC + Rec("0000", tx) + "00", "Global unsigned tx key is more than one byte type"},
        {"version 0", Psvt(Rec("fb", "00000000")), ""},
        {"version 1", Psvt(Rec("fb", "01000000")), "Unsupported version number"},
        {"version of two bytes", Psvt(Rec("fb", "0000")), "Size of value was not the stated size"},
        {"second version with a two-byte key", Psvt(Rec("fb", "00000000") + Rec("fb00", "00000000")), "Duplicate Key, version already provided"},
        {"version with a two-byte key", Psvt(Rec("fb00", "00000000")), "Global version key is more than one byte type"},
        {"xpub", Psvt(Rec("01" + xpub, origin)), ""},
        {"xpub key of 78 bytes", Psvt(Rec("01" + xpub.substr(2), origin)), "Size of key was not the expected size for the type global xpub"},
        {"xpub off the curve", Psvt(Rec("01" + XpubHex("0488b21e", "01", "11223344", KEY_OFF_CURVE), origin)), "Invalid pubkey"},
        {"xpub with an 0x04 key byte", Psvt(Rec("01" + XpubHex("0488b21e", "01", "11223344", "04" + KEY_G.substr(2)), origin)), "Invalid pubkey"},
        {"xpub at depth 0 with a parent fingerprint", Psvt(Rec("01" + XpubHex("0488b21e", "00"), origin)), "Invalid pubkey"},
        {"xpub repeated under the same origin", Psvt(Rec("01" + xpub, origin) + Rec("01" + xpub, origin)),
         "Duplicate key, global xpub already provided"},
        {"xpub repeated under another origin", Psvt(Rec("01" + xpub, origin) + Rec("01" + xpub, "01020304")),
         "Duplicate key, global xpub already provided"},
        {"xpub repeated with other version bytes", Psvt(Rec("01" + xpub, origin) + Rec("01" + XpubHex("043587cf"), origin)),
         "Duplicate key, global xpub already provided"},
        {"xpub repeated at another depth", Psvt(Rec("01" + xpub, origin) + Rec("01" + XpubHex("0488b21e", "02"), origin)),
         "Duplicate key, global xpub already provided"},
        {"xpub with a 3-byte origin", Psvt(Rec("01" + xpub, "deadbe")), "Invalid length for HD key path"},
        {"xpub with an empty origin", Psvt(Rec("01" + xpub, "")), "Invalid length for HD key path"},
        {"type 0xFD in three bytes", Psvt(Rec("fdfd00", "ab")), ""},
        {"type 252 in three bytes", Psvt(Rec("fdfc00", "ab")), "non-canonical ReadCompactSize()"},
        {"key cut inside its type", Psvt(Rec("fd", "ab")), "SpanReader::read(): end of data"},
        {"key length above 2^25", MAGIC + "fe01000002", "ReadCompactSize(): size too large"},
        {"key of 2^25 bytes that are not there", MAGIC + "fe00000002" + "0102", "DataStream::read(): end of data"},
        {"value cut short", MAGIC + Str("0f") + "05" + "0102", "DataStream::read(): end of data"},
        {"repeated unknown record", Psvt(Rec("0f", "01") + Rec("0f", "02")), "Duplicate Key, key for unknown value already provided"},
        {"proprietary", Psvt(Rec("fc" + Str("7477") + "05", "ab")), ""},
        {"repeated proprietary", Psvt(Rec("fc" + Str("7477") + "05", "ab") + Rec("fc" + Str("7477") + "05", "cd")),
         "Duplicate Key, proprietary key already found"},
        {"proprietary without a subtype", Psvt(Rec("fc" + Str("7477"), "ab")), "SpanReader::read(): end of data"},
        {"proprietary identifier cut short", Psvt(Rec("fc05ab", "")), "SpanReader::read(): end of data"},
    });
}

TEST(PsvtReader, MapCountsAndNonWitnessUtxo)
{
    const CMutableTransaction prev = PrevTx();
    CMutableTransaction other = PrevTx();
    // Any change to a serialized non-witness field gives another txid. The lock time leaves both
    // outputs as they were, so the hash check alone can reject this transaction.
    other.nLockTime = 1;
    CMutableTransaction prev_witness = PrevTx();
    // The txid does not cover the witness, so the outpoint still matches and the record must read
    // even though its bytes are longer than those of `prev`.
    prev_witness.vin[0].scriptWitness.stack = {{0xaa}};
    // Witness form with every stack empty, and with an unknown flag.
    const std::string superfluous = "02000000" "0001" + TxHex(prev).substr(8, TxHex(prev).size() - 16) + "00" + "00000000";
    // The substr call cuts the eight digits of the version from the front and the eight of the
    // lock time from the end, leaving the inputs and outputs. Marker and flag go before them. With
    // flag 01 one stack per input must follow, hence the extra "00" for the single input above;
    // with flag 02 the witness bit is clear, so no stacks are written and the unknown bit is what
    // fails.
    const std::string unknown_flag = "02000000" "0002" + TxHex(prev).substr(8, TxHex(prev).size() - 16) + "00000000";
    const std::string two_inputs = TxHex(SpendTx(COutPoint(prev.GetHash(), 0), 2));
    // The number of maps has to equal the number of inputs and outputs of the transaction. With no
    // outputs, the PSVT is complete right after its input map, and the reader accepts it without
    // an output map.
    const std::string no_outputs_tx = TxHex(SpendTx(COutPoint(prev.GetHash(), 0), 1, 0));
    // In the first case the two "00" after the transaction close the global map and one input map,
    // and then the data ends with the second input still without a map. A map that is cut off
    // before its separator gives a different message from one that is absent. For the UTXO cases
    // `prev` has outputs 0 and 1, so index 2 is one past the end.
    RunReaderCases({
        {"two inputs and one input map", MAGIC + Rec("00", two_inputs) + "00" + "00",
         "Inputs provided does not match the number of inputs in transaction."},
        {"input map without separator", MAGIC + Rec("00", TxHex(StdTx())) + "00" + Rec("04", "51"),
         "Separator is missing at the end of an input map"},
        {"no output map", MAGIC + Rec("00", TxHex(StdTx())) + "00" + "00",
         "Outputs provided does not match the number of outputs in transaction."},
        {"output map without separator", MAGIC + Rec("00", TxHex(StdTx())) + "00" + "00" + Rec("00", "51"),
         "Separator is missing at the end of an output map"},
        {"transaction without outputs", MAGIC + Rec("00", no_outputs_tx) + "00" + "00", ""},
        {"non-witness UTXO", NonWitnessUtxoPsvt(prev, 1, TxHex(prev)), ""},
        {"non-witness UTXO in the witness form", NonWitnessUtxoPsvt(prev, 0, SerHex(TX_WITH_WITNESS, prev_witness)), ""},
        {"non-witness UTXO of another transaction", NonWitnessUtxoPsvt(prev, 0, TxHex(other)), "Non-witness UTXO does not match outpoint hash"},
        {"non-witness UTXO without the spent output", NonWitnessUtxoPsvt(prev, 2, TxHex(prev)), "Input specifies output index that does not exist"},
        {"non-witness UTXO with a superfluous witness record", NonWitnessUtxoPsvt(prev, 0, superfluous), "Superfluous witness record"},
        {"non-witness UTXO with unknown optional data", NonWitnessUtxoPsvt(prev, 0, unknown_flag), "Unknown transaction optional data"},
    });
}

TEST(PsvtReader, DeclaredLengthsTheInputLacks)
{
    // Lengths and counts of 2^25, the largest allowed, in front of a few bytes: each read fails at the
    // end of the data, having grown its storage only by what arrived.
    const std::string big = "fe00000002";
    // Most cases must fail with this message and not with a failed allocation: a reader that
    // reserved 2^25 elements before reading could run out of memory on an input of a few dozen
    // bytes.
    const std::string end = "DataStream::read(): end of data";
    const auto in = [](const std::string& records) { return Psvt("", records); };
    // After the key, `big` stands where the true value length would be, and a second `big` is a
    // count or length inside that value. The taproot derivation list fails earlier than the
    // others: 2^25 hashes of 32 bytes are 2^30 bytes, more than the stated value of 2^25, so the
    // list is refused before any hash is read. In the last case the length 05 is honest, as
    // fe01000002 is five bytes, and the count alone is too large.
    RunReaderCases({
        {"input script", in(Str("04") + big + Rep("51", 10)), end},
        {"unknown value", in(Str("09") + big + Rep("51", 10)), end},
        {"witness stack of 2^25 items", in(Str("08") + big + big + Rep("00", 8)), end},
        {"witness item", in(Str("08") + big + "01" + big + Rep("00", 8)), end},
        {"non-witness UTXO of 2^25 inputs", in(Str("00") + big + "02000000" + big + Rep("00", 8)), end},
        {"witness UTXO script", in(Str("01") + big + "e803000000000000" + big + Rep("51", 10)), end},
        {"key origin", in(Str("06" + KEY_G) + big + "deadbeef"), end},
        {"taproot derivation list", in(Str("16" + KEY_G.substr(2)) + big + big), "Input Taproot VEP32 keypath has an invalid length"},
        {"taproot tree", Psvt("", "", Str("06") + big + "00c0"), end},
        {"value above 2^25", in(Str("09") + "fe01000002"), "ReadCompactSize(): size too large"},
        {"witness stack count above 2^25", in(Str("08") + "05" + "fe01000002"), "ReadCompactSize(): size too large"},
    });
}

/** Records whose key is their type alone: a repeat, and a longer key, each with its message. */
struct TypeOnlyRecord {
    std::string type;
    std::string value;
    std::string duplicate;
    std::string too_long;
};

void RunTypeOnlyCases(const std::vector<TypeOnlyRecord>& records, bool input)
{
    for (const auto& r : records) {
        SCOPED_TRACE("type " + r.type);
        // The same records go into the input map or the output map, because the type numbers have
        // different meanings there: 00 is the non-witness UTXO of an input and the redeem script
        // of an output.
        const auto psvt = [&](const std::string& records_hex) { return input ? Psvt("", records_hex) : Psvt("", "", records_hex); };
        // The last case has two faults, a long key and a repeat. It must give the message for the
        // long key, as the reader stops at the first of the two records, before there is a repeat
        // to find.
        RunReaderCases({
            {"alone", psvt(Rec(r.type, r.value)), ""},
            {"repeated", psvt(Rec(r.type, r.value) + Rec(r.type, r.value)), r.duplicate},
            {"with a two-byte key", psvt(Rec(r.type + "00", r.value)), r.too_long},
            {"repeated with a two-byte key", psvt(Rec(r.type + "00", r.value) + Rec(r.type + "00", r.value)), r.too_long},
        });
    }
}

TEST(PsvtReader, InputTypeOnlyRecords)
{
    // Each value has to be valid for its type, or the "alone" case would fail. Type 00 therefore
    // holds PrevTx, the transaction that StdTx spends; type 01 is an amount of 1000 in eight
    // little-endian bytes and a script with its length; type 08 is a stack count of one and then
    // one item.
    RunTypeOnlyCases(
        {
            {"00", TxHex(PrevTx()), "Duplicate Key, input non-witness utxo already provided", "Non-witness utxo key is more than one byte type"},
            {"01", "e803000000000000" + Str("51"), "Duplicate Key, input witness utxo already provided", "Witness utxo key is more than one byte type"},
            {"03", "01000000", "Duplicate Key, input sighash type already provided", "Sighash type key is more than one byte type"},
            {"04", "51", "Duplicate Key, input redeemScript already provided", "Input redeemScript key is more than one byte type"},
            {"05", "51", "Duplicate Key, input witnessScript already provided", "Input witnessScript key is more than one byte type"},
            {"07", "51", "Duplicate Key, input final scriptSig already provided", "Final scriptSig key is more than one byte type"},
            {"08", "01" + Str("51"), "Duplicate Key, input final scriptWitness already provided", "Final scriptWitness key is more than one byte type"},
            {"13", Rep("5a", 64), "Duplicate Key, input Taproot key signature already provided",
             "Input Taproot key signature key is more than one byte type"},
            {"17", Rep("01", 32), "Duplicate Key, input Taproot internal key already provided",
             "Input Taproot internal key key is more than one byte type"},
            {"18", Rep("01", 32), "Duplicate Key, input Taproot merkle root already provided",
             "Input Taproot merkle root key is more than one byte type"},
        },
        /*input=*/true);
}

TEST(PsvtReader, OutputTypeOnlyRecords)
{
    // The tree value reads as depth 00, leaf version c0 and a script with its length. A single
    // leaf at depth 0 is a complete tree, so the record is valid by itself.
    RunTypeOnlyCases(
        {
            {"00", "51", "Duplicate Key, output redeemScript already provided", "Output redeemScript key is more than one byte type"},
            {"01", "51", "Duplicate Key, output witnessScript already provided", "Output witnessScript key is more than one byte type"},
            {"05", Rep("01", 32), "Duplicate Key, output Taproot internal key already provided",
             "Output Taproot internal key key is more than one byte type"},
            {"06", "00c0" + Str("51"), "Duplicate Key, output Taproot tree already provided", "Output Taproot tree key is more than one byte type"},
        },
        /*input=*/false);
}

TEST(PsvtReader, InputKeyedRecords)
{
    // Taproot records use x-only keys of 32 bytes. Dropping the prefix byte of KEY_G gives one,
    // and putting another byte in front of it gives a compressed-size key with a wrong prefix, as
    // in the 0x04 cases.
    const std::string x_g = KEY_G.substr(2);
    const std::string sig64 = Rep("5a", 64);
    const std::string leaf_hash = Rep("cc", 32);
    const auto in = [](const std::string& records) { return Psvt("", records); };
    // Key size is checked before key content. With the type byte, 34 bytes fit a compressed key
    // and 66 an uncompressed one, so 35 gives the size message, while 34 bytes with prefix 04, or
    // 66 with prefix 02, get past the size and fail as invalid. A leaf script key is the type and
    // a control block of 33 bytes plus a multiple of 32: 34 and 66 bytes read, 33 is too short,
    // and 35 has a wrong block size.
    RunReaderCases({
        {"wrapped witness UTXO longer than stated", in(Rec("01", "e803000000000000" + Str("51") + "00")), "Size of value was not the stated size"},
        {"sighash of two bytes", in(Rec("03", "0100")), "Size of value was not the stated size"},
        {"partial signature", in(Rec("02" + KEY_G, "3001")), ""},
        {"partial signature, uncompressed key", in(Rec("02" + KEY_G_FULL, "3001")), ""},
        {"partial signature key of 34 bytes with 0x04", in(Rec("0204" + x_g, "3001")), "Invalid pubkey"},
        {"partial signature key of 35 bytes", in(Rec("02" + KEY_G + "00", "3001")),
         "Size of key was not the expected size for the type partial signature pubkey"},
        {"partial signature key off the curve", in(Rec("02" + KEY_OFF_CURVE, "3001")), "Invalid pubkey"},
        {"partial signature repeated", in(Rec("02" + KEY_G, "3001") + Rec("02" + KEY_G, "3002")),
         "Duplicate Key, input partial signature for pubkey already provided"},
        {"derivation", in(Rec("06" + KEY_G, "deadbeef")), ""},
        {"derivation key of 65 bytes with 0x02", in(Rec("06" + KEY_G + Rep("00", 32), "deadbeef")), "Invalid pubkey"},
        {"derivation key of 35 bytes", in(Rec("06" + KEY_G + "00", "deadbeef")), "Size of key was not the expected size for the type VEP32 keypath"},
        {"derivation repeated", in(Rec("06" + KEY_G, "deadbeef") + Rec("06" + KEY_G, "01020304")),
         "Duplicate Key, pubkey derivation path already provided"},
        {"derivation of 6 bytes", in(Rec("06" + KEY_G, "deadbeef0000")), "Invalid length for HD key path"},
        {"derivation without fingerprint", in(Rec("06" + KEY_G, "")), "Invalid length for HD key path"},
        {"key-path signature of 63 bytes", in(Rec("13", Rep("5a", 63))), "Input Taproot key path signature is shorter than 64 bytes"},
        {"key-path signature of 64 bytes", in(Rec("13", Rep("5a", 64))), ""},
        {"key-path signature of 65 bytes", in(Rec("13", Rep("5a", 65))), ""},
        {"key-path signature of 66 bytes", in(Rec("13", Rep("5a", 66))), "Input Taproot key path signature is longer than 65 bytes"},
        {"script-path signature", in(Rec("14" + x_g + leaf_hash, sig64)), ""},
        {"script-path signature key of 64 bytes", in(Rec("14" + x_g + leaf_hash.substr(2), sig64)),
         "Input Taproot script signature key is not 65 bytes"},
        {"script-path signature of 63 bytes", in(Rec("14" + x_g + leaf_hash, Rep("5a", 63))),
         "Input Taproot script path signature is shorter than 64 bytes"},
        {"script-path signature of 66 bytes", in(Rec("14" + x_g + leaf_hash, Rep("5a", 66))),
         "Input Taproot script path signature is longer than 65 bytes"},
        {"script-path signature repeated", in(Rec("14" + x_g + leaf_hash, sig64) + Rec("14" + x_g + leaf_hash, sig64)),
         "Duplicate Key, input Taproot script signature already provided"},
        {"leaf script with a 33-byte control block", in(Rec("15c0" + x_g, "51c0")), ""},
        {"leaf script with a 65-byte control block", in(Rec("15c0" + x_g + leaf_hash, "51c0")), ""},
        {"leaf script key of 33 bytes", in(Rec("15" + x_g, "51c0")), "Taproot leaf script key is not at least 34 bytes"},
        {"leaf script key of 35 bytes", in(Rec("15c0" + x_g + "00", "51c0")), "Input Taproot leaf script key's control block size is not valid"},
        {"leaf script with an empty value", in(Rec("15c0" + x_g, "")), "Input Taproot leaf script must be at least 1 byte"},
        {"leaf script repeated", in(Rec("15c0" + x_g, "51c0") + Rec("15c0" + x_g, "52c0")), "Duplicate Key, input Taproot leaf script already provided"},
        {"taproot derivation", in(Rec("16" + x_g, "01" + leaf_hash + "deadbeef00000080")), ""},
        {"taproot derivation key of 34 bytes", in(Rec("16" + x_g + "00", "00deadbeef")), "Input Taproot VEP32 keypath key is not at 33 bytes"},
        {"taproot derivation with a leaf-hash list alone", in(Rec("16" + x_g, "01" + leaf_hash)), "Invalid length for HD key path"},
        {"taproot derivation list longer than the value", in(Rec("16" + x_g, "02" + leaf_hash)), "Input Taproot VEP32 keypath has an invalid length"},
        {"taproot derivation repeated", in(Rec("16" + x_g, "00deadbeef") + Rec("16" + x_g, "00deadbeef")),
         "Duplicate Key, input Taproot VEP32 keypath already provided"},
        {"internal key of 31 bytes", in(Rec("17", Rep("01", 31))), "Size of value was not the stated size"},
        {"unknown input record", in(Rec("09", "01") + Rec("19", "02")), ""},
        {"repeated unknown input record", in(Rec("09", "01") + Rec("09", "02")), "Duplicate Key, key for unknown value already provided"},
        {"repeated input proprietary", in(Rec("fc0001", "01") + Rec("fc0001", "02")), "Duplicate Key, proprietary key already found"},
    });
}

TEST(PsvtReader, InputPreimages)
{
    struct Preimage {
        std::string type;
        size_t hash_size;
        std::string name;
    };
    // The hash size fixes the length of the key: the type byte plus 20 or 32 bytes. The name is
    // pasted into the expected messages, so it must match the reader's spelling.
    for (const auto& p : std::vector<Preimage>{{"0a", 20, "ripemd160"}, {"0b", 32, "sha256"}, {"0c", 20, "hash160"}, {"0d", 32, "hash256"}}) {
        SCOPED_TRACE(p.name);
        const std::string key = p.type + Rep("ab", p.hash_size);
        // The reader does not compare a preimage with its hash: the value 00 is accepted under a
        // hash of repeated ab bytes, and an empty preimage under another. Code that uses these
        // records has to check the hash itself.
        RunReaderCases({
            {"preimage", Psvt("", Rec(key, "00") + Rec(p.type + Rep("ac", p.hash_size), "")), ""},
            {"hash one byte short", Psvt("", Rec(p.type + Rep("ab", p.hash_size - 1), "00")),
             "Size of key was not the expected size for the type " + p.name + " preimage"},
            {"hash one byte long", Psvt("", Rec(key + "00", "00")), "Size of key was not the expected size for the type " + p.name + " preimage"},
            {"repeated hash", Psvt("", Rec(key, "00") + Rec(key, "01")), "Duplicate Key, input " + p.name + " preimage already provided"},
        });
    }
}

TEST(PsvtReader, OutputRecords)
{
    const std::string x_g = KEY_G.substr(2);
    const auto out = [](const std::string& records) { return Psvt("", "", records); };
    // Builds one leaf as the tree record stores it: depth, leaf version, script with its length.
    // leaf(1, "c0") gives "01c00151".
    const auto leaf = [](int depth, const std::string& version) { return CompactHex(depth) + version + Str("51"); };
    // Leaves are listed depth first and have to fill the tree exactly, which means that 1/2^depth
    // summed over the leaves is 1. Two leaves at depth 1 do; one at depth 1 leaves a gap; two at
    // depth 0 are one too many. Depths 1 to 7 with a second leaf at 7 also add up to 1. Extending
    // the chain to two leaves at depth 8 would be complete too, but it is refused because 7 is the
    // greatest depth allowed. Leaf version C1 fails for its low bit, while 50 is even and reads.
    RunReaderCases({
        {"derivation", out(Rec("02" + KEY_G, "deadbeef")), ""},
        {"derivation key of 34 bytes with 0x04", out(Rec("0204" + x_g, "deadbeef")), "Invalid pubkey"},
        {"derivation key of 35 bytes", out(Rec("02" + KEY_G + "00", "deadbeef")), "Size of key was not the expected size for the type VEP32 keypath"},
        {"derivation repeated", out(Rec("02" + KEY_G, "deadbeef") + Rec("02" + KEY_G, "deadbeef")),
         "Duplicate Key, pubkey derivation path already provided"},
        {"tree of one leaf at depth 0", out(Rec("06", leaf(0, "c0"))), ""},
        {"tree of two leaves at depth 1", out(Rec("06", leaf(1, "c0") + leaf(1, "c0"))), ""},
        {"tree of one leaf at depth 1", out(Rec("06", leaf(1, "c0"))), "Output Taproot tree is malformed"},
        {"tree of one leaf at depth 7", out(Rec("06", leaf(7, "c0"))), "Output Taproot tree is malformed"},
        {"tree with a leaf at depth 8",
         out(Rec("06", leaf(1, "c0") + leaf(2, "c0") + leaf(3, "c0") + leaf(4, "c0") + leaf(5, "c0") + leaf(6, "c0") + leaf(7, "c0") +
                           leaf(8, "c0") + leaf(8, "c0"))),
         "Output Taproot tree has as leaf greater than Taproot maximum depth"},
        {"tree of depth 7", out(Rec("06", leaf(1, "c0") + leaf(2, "c0") + leaf(3, "c0") + leaf(4, "c0") + leaf(5, "c0") + leaf(6, "c0") +
                                              leaf(7, "c0") + leaf(7, "c0"))),
         ""},
        {"tree with leaf version 0xC1", out(Rec("06", leaf(0, "c1"))), "Output Taproot tree has a leaf with an invalid leaf version"},
        {"tree with leaf version 0x50", out(Rec("06", leaf(0, "50"))), ""},
        {"empty tree", out(Rec("06", "")), "Output Taproot tree must not be empty"},
        {"tree leaf without its script", out(Rec("06", "00c0")), "SpanReader::read(): end of data"},
        {"tree with a leaf after a complete tree", out(Rec("06", leaf(0, "c0") + leaf(0, "c0"))), "Output Taproot tree is malformed"},
        {"taproot derivation", out(Rec("07" + x_g, "00deadbeef")), ""},
        {"taproot derivation key of 32 bytes", out(Rec("07" + x_g.substr(2), "00deadbeef")), "Output Taproot VEP32 keypath key is not at 33 bytes"},
        {"taproot derivation with a leaf-hash list alone", out(Rec("07" + x_g, "01" + Rep("cc", 32))), "Invalid length for HD key path"},
        {"taproot derivation list longer than the value", out(Rec("07" + x_g, "02" + Rep("cc", 32))),
         "Output Taproot VEP32 keypath has an invalid length"},
        {"taproot derivation repeated", out(Rec("07" + x_g, "00deadbeef") + Rec("07" + x_g, "00deadbeef")),
         "Duplicate Key, output Taproot VEP32 keypath already provided"},
        {"repeated output proprietary", out(Rec("fc0001", "01") + Rec("fc0001", "02")), "Duplicate Key, proprietary key already found"},
        {"repeated unknown output record", out(Rec("03", "01") + Rec("03", "02")), "Duplicate Key, key for unknown value already provided"},
    });
}

TEST(PsvtReader, WhatIsStored)
{
    const std::string x_g = KEY_G.substr(2);
    // The records are out of type order on purpose, 15 and 16 ahead of 03, as the reader takes
    // them in any order. The tree has two leaves at depth 1 with different versions, so a mix-up
    // between them would show.
    const Parsed r = ParseHexPsvt(Psvt(Rec("fdfd00", "ab") + Rec("fb", "00000000") + Rec("fc" + Str("7477") + "05" + "99", "cd"),
                                       Rec("02" + KEY_G, "3001") + Rec("06" + KEY_G, "deadbeef02000080") + Rec("15c0" + x_g, "0051c2") +
                                           Rec("16" + x_g, "02" + Rep("cc", 64) + "deadbeef") + Rec("03", "ffffffff"),
                                       Rec("06", "01c0" + Str("51") + "01c2" + Str("52"))));
    ASSERT_TRUE(r.ok) << r.error;
    const PartiallySignedTransaction& psvt = r.psvt;
    EXPECT_EQ(psvt.unknown.size(), 1u);
    // The key of an unknown record is kept as raw bytes, type included, and the type stays in its
    // three-byte form. The writer can then emit the record again without knowing what it is.
    EXPECT_EQ(HexStr(psvt.unknown.begin()->first), "fdfd00");
    // Version 0 in the data counts as present. GetVersion gives 0 for an absent version too, so
    // has_value is the only way to tell the two apart.
    ASSERT_TRUE(psvt.psvt_version.has_value());
    EXPECT_EQ(psvt.GetVersion(), 0u);
    ASSERT_EQ(psvt.proprietary.size(), 1u);
    EXPECT_EQ(HexStr(psvt.proprietary.begin()->identifier), "7477");
    EXPECT_EQ(psvt.proprietary.begin()->subtype, 5u);
    EXPECT_EQ(HexStr(psvt.proprietary.begin()->key), "fc02747705" "99");

    const PSVTInput& in = psvt.inputs.at(0);
    const CPubKey g{ParseHex(KEY_G)};
    // Signatures are stored under the hash of the public key, and the key itself is kept next to
    // the signature. The record's key bytes could not be written again from the hash alone.
    ASSERT_EQ(in.partial_signatures.count(g.GetID()), 1u);
    EXPECT_EQ(in.partial_signatures.at(g.GetID()).first, g);
    const KeyOriginInfo& origin = in.vep32_derivs.at(g);
    EXPECT_EQ(HexStr(origin.fingerprint), "deadbeef");
    // The bytes 02000080 are one little-endian step, the hardened step 2.
    EXPECT_EQ(origin.path, (KeyPath{0x80000002}));
    ASSERT_EQ(in.taproot_scripts.size(), 1u);
    // The last byte of the value is the leaf version and all bytes before it are the script, so
    // 0051c2 splits into 0051 and c2. The control block comes from the key of the record and goes
    // into a set, as one script may be proven by several blocks.
    EXPECT_EQ(HexStr(in.taproot_scripts.begin()->first.first), "0051");
    EXPECT_EQ(in.taproot_scripts.begin()->first.second, 0xc2);
    EXPECT_EQ(HexStr(*in.taproot_scripts.begin()->second.begin()), "c0" + x_g);
    // A repeated leaf hash counts once, in length and in the set.
    const TaprootKeyOrigin& tap = in.taproot_vep32_derivs.at(XOnlyPubKey{ParseHex(x_g)});
    EXPECT_EQ(tap.first.size(), 1u);
    // The four bytes are read as a signed number, so ffffffff becomes -1. The reader accepts it
    // without checking that it is a meaningful sighash type.
    EXPECT_EQ(in.sighash, -1);

    const PSVTOutput& out = psvt.outputs.at(0);
    ASSERT_EQ(out.taproot_tree.size(), 2u);
    EXPECT_EQ(std::get<1>(out.taproot_tree[1]), 0xc2);
    EXPECT_EQ(HexStr(std::get<2>(out.taproot_tree[1])), "52");
}

/** The golden PSVT: every record type, as built by the independent encoder of the fixture. */
PartiallySignedTransaction GoldenPsvt()
{
    CMutableTransaction prev;
    prev.vin.emplace_back(COutPoint(Txid::FromUint256(Hash32(0x11)), 0));
    // A witness the writer drops: the txid does not depend on it.
    prev.vin[0].scriptWitness.stack = {{0xaa}, {0xbb, 0xcc}};
    // Input 0 below spends output 1 of this transaction, the one with 2000 and script 51, and its
    // witness UTXO repeats the same amount and script.
    prev.vout.emplace_back(1000, Script("0014" + Rep("22", 20)));
    prev.vout.emplace_back(2000, Script("51"));
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(prev.GetHash(), 1), CScript(), 0xfffffffd);
    tx.vin.emplace_back(COutPoint(Txid::FromUint256(Hash32(0x33)), 5));
    tx.vout.emplace_back(5000, Script("0014" + Rep("44", 20)));
    tx.vout.emplace_back(6000, Script("51"));

    // Building from the transaction creates one input record and one output record per entry, so
    // inputs[0], inputs[1] and outputs[0] below already exist. outputs[1] is left empty and is
    // written as a bare separator.
    PartiallySignedTransaction psvt{tx};
    // The origin 99887766 goes in before 55667788. The map sorts by origin, so the written order
    // does not depend on the order of these lines. Several containers below are also filled out of
    // order, such as the sha256 preimages 99 and 09.
    psvt.global_xpubs[Origin("99887766", {0x80000000})].insert(Xpub(1, "11223344", 0x80000000, 0x77, KEY_G));
    psvt.global_xpubs[Origin("55667788", {0})].insert(Xpub(0, "00000000", 0, 0x78, KEY_2G));
    psvt.proprietary.insert(Proprietary("7477", 7, "", "01"));
    psvt.unknown[{0x0f}] = {0xff};
    psvt.psvt_version = 0;

    PSVTInput& in0 = psvt.inputs[0];
    in0.non_witness_utxo = MakeTransactionRef(prev);
    in0.witness_utxo = CTxOut(2000, Script("51"));
    for (const auto& [key, sig] : std::vector<std::pair<std::string, std::string>>{{KEY_G, "300101"}, {KEY_2G, "300201"}}) {
        const CPubKey pubkey{ParseHex(key)};
        in0.partial_signatures[pubkey.GetID()] = {pubkey, ParseHex(sig)};
    }
    in0.sighash = 1;
    in0.redeem_script = Script("0014" + Rep("77", 20));
    in0.witness_script = Script("5187");
    // The uncompressed key is inserted last and also sorts last, since public keys are ordered by
    // their bytes and its prefix 04 follows 02. Its origin has an empty path, so the value is the
    // bare fingerprint.
    in0.vep32_derivs[CPubKey{ParseHex(KEY_3G)}] = Origin("deadbeef", {0x8000002c, 1, 2});
    in0.vep32_derivs[CPubKey{ParseHex(KEY_G_FULL)}] = Origin("01020304", {});
    in0.ripemd160_preimages[uint160(Bytes(20, 0x88))] = {0xaa};
    in0.sha256_preimages[Hash32(0x99)] = {0xbb};
    in0.sha256_preimages[Hash32(0x09)] = {0xb0};
    in0.hash160_preimages[uint160(Bytes(20, 0xaa))] = {0xcc};
    in0.hash256_preimages[Hash32(0xbb)] = {0xdd};
    in0.taproot_key_path_sig = Bytes(64, 0x5a);
    const XOnlyPubKey x_g{ParseHex(KEY_G.substr(2))};
    in0.taproot_script_path_sigs[{x_g, Hash32(0xcc)}] = ParseHex(Rep("6b", 64) + "01");
    // The map is keyed by script and leaf version and holds a set of control blocks. Each block
    // becomes a record of its own, so this one entry is written as two.
    in0.taproot_scripts[{{0x51}, 0xc0}] = {ParseHex("c0" + KEY_G.substr(2)), ParseHex("c1" + KEY_2G.substr(2) + Rep("dd", 32))};
    in0.taproot_scripts[{{0x00, 0x51}, 0xc0}] = {ParseHex("c0" + KEY_3G.substr(2))};
    in0.taproot_vep32_derivs[x_g] = {{Hash32(0xcc), Hash32(0x0c)}, Origin("cafebabe", {0x80000056, 0x80000000, 0x80000000, 0, 7})};
    in0.taproot_internal_key = XOnlyPubKey{ParseHex(KEY_2G.substr(2))};
    in0.taproot_merkle_root = Hash32(0xee);
    in0.proprietary.insert(Proprietary("7477", 1, "01", "ab"));
    // The shortest proprietary key: an empty identifier and subtype 0 give "fc0000".
    in0.proprietary.insert(Proprietary("", 0, "", ""));
    in0.unknown[{0x2a}] = {};
    in0.unknown[{0x1f, 0x00}] = {0x12, 0x34};

    // Finalized: its partial signature and sighash stay in memory but are not written.
    PSVTInput& in1 = psvt.inputs[1];
    in1.witness_utxo = CTxOut(3000, Script("0020" + Rep("55", 32)));
    const CPubKey g3{ParseHex(KEY_3G)};
    in1.partial_signatures[g3.GetID()] = {g3, {0x30}};
    in1.sighash = 3;
    in1.final_scriptSig = Script("51");
    in1.final_scriptwitness.stack = {{}, {0x30, 0x44}};
    in1.proprietary.insert(Proprietary("7477", 2, "", "02"));
    in1.unknown[{0x40}] = {0x41};

    PSVTOutput& out0 = psvt.outputs[0];
    out0.redeem_script = Script("0020" + Rep("66", 32));
    out0.witness_script = Script("51");
    out0.vep32_derivs[CPubKey{ParseHex(KEY_G)}] = Origin("01020304", {1});
    out0.proprietary.insert(Proprietary("7477", 3, "", "03"));
    out0.taproot_internal_key = XOnlyPubKey{ParseHex(KEY_3G.substr(2))};
    // Depths 1, 2 and 2 fill the tree, 1/2 + 1/4 + 1/4 = 1. An incomplete list would make the
    // read-back of the golden bytes fail as malformed.
    out0.taproot_tree = {{1, 0xc0, {0x51}}, {2, 0xc0, {0x52}}, {2, 0xc2, {0x53}}};
    out0.taproot_vep32_derivs[XOnlyPubKey{ParseHex(KEY_3G.substr(2))}] = {{}, Origin("0a0b0c0d", {0x80000000})};
    out0.unknown[{0x08}] = {0x09};
    return psvt;
}

// Joins the lines of the fixture that are neither empty nor start with '#', so the hex can be
// split over lines with comments between them. If the file cannot be opened the loop does not run
// and the result is empty, which the caller has to check.
std::string GoldenHex()
{
    std::ifstream in{std::string(TW_TEST_DATA_DIR) + "/psvt_writer_golden.txt"};
    std::string line;
    std::string hex;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#') hex += line;
    }
    return hex;
}

TEST(PsvtWriter, GoldenEveryRecordType)
{
    const std::string golden = GoldenHex();
    ASSERT_FALSE(golden.empty());
    // The expected bytes come from an encoder outside this code, so an error made alike in the
    // reader and the writer is still caught. The round trips further down could not show that by
    // themselves.
    EXPECT_EQ(WriteHex(GoldenPsvt()), golden);

    // Read -> write gives the same bytes, and what the writer leaves out stays out.
    const Parsed r = ParseHexPsvt(golden);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(WriteHex(r.psvt), golden);
    // Input 1 had a signature and a sighash in GoldenPsvt, but it also has final scripts, and the
    // writer then drops the signing data. The comparison of bytes cannot show this, so the fields
    // are checked on the object.
    EXPECT_TRUE(r.psvt.inputs[1].partial_signatures.empty());
    EXPECT_FALSE(r.psvt.inputs[1].sighash.has_value());
    EXPECT_FALSE(r.psvt.inputs[0].non_witness_utxo->HasWitness());
    // Dropping the witness must not change the txid, or the transaction would no longer match the
    // outpoint that input 0 spends.
    EXPECT_EQ(r.psvt.inputs[0].non_witness_utxo->GetHash(), GoldenPsvt().inputs[0].non_witness_utxo->GetHash());
    EXPECT_EQ(r.psvt.global_xpubs.size(), 2u);
    // There are two inputs and the second carries final scripts, so one is left.
    EXPECT_EQ(r.psvt.CountUnsignedInputs(), 1u);

    // Base64 text round trip.
    PartiallySignedTransaction from_text;
    std::string error;
    ASSERT_TRUE(ParsePsvtBase64(from_text, Base64Encode(ParseHex(golden)), error)) << error;
    EXPECT_EQ(WriteHex(from_text), golden);
}

TEST(PsvtWriter, ReaderAndWriterDiffer)
{
    const std::string x_g = KEY_G.substr(2);
    CMutableTransaction prev_witness = PrevTx();
    prev_witness.vin[0].scriptWitness.stack = {{0xaa}};
    // `read` is a PSVT that the reader accepts and `written` is the form the writer gives it. They
    // differ where the writer sorts, drops or shortens something.
    struct Case {
        std::string name;
        std::string read;
        std::string written;
    };
    // The writer goes through its fields in a fixed order, so the order of the input is lost. A
    // record whose value equals the empty state of its field vanishes, because the object cannot
    // tell it from an absent one. Any final script, scriptSig or witness, makes an input finalized
    // and removes its partial signatures, sighash, derivations and taproot data. Output
    // proprietary records come before the taproot ones even though their type number is higher.
    const std::vector<Case> cases{
        {"records sorted", Psvt(Rec("0f", "02") + Rec("0e", "01"), Rec("05", "52") + Rec("04", "51"), Rec("01", "52") + Rec("00", "51")),
         Psvt(Rec("0e", "01") + Rec("0f", "02"), Rec("04", "51") + Rec("05", "52"), Rec("00", "51") + Rec("01", "52"))},
        {"non-witness UTXO written without its witness", Psvt("", Rec("00", SerHex(TX_WITH_WITNESS, prev_witness))),
         Psvt("", Rec("00", TxHex(prev_witness)))},
        {"version 0 not written", Psvt(Rec("fb", "00000000")), Psvt("")},
        {"empty records not written",
         Psvt("", Rec("04", "") + Rec("05", "") + Rec("07", "") + Rec("08", "00") + Rec("17", Rep("00", 32)) + Rec("18", Rep("00", 32)),
              Rec("00", "") + Rec("01", "") + Rec("05", Rep("00", 32))),
         Psvt("")},
        {"finalized input keeps only UTXOs, final scripts, proprietary and unknown records",
         Psvt("", Rec("fc0001", "aa") + Rec("02" + KEY_G, "3001") + Rec("03", "01000000") + Rec("06" + KEY_G, "deadbeef") + Rec("13", Rep("5a", 64)) +
                      Rec("08", "01" + Str("51")) + Rec("01", "e803000000000000" + Str("51")) + Rec("09", "bb")),
         Psvt("", Rec("01", "e803000000000000" + Str("51")) + Rec("08", "01" + Str("51")) + Rec("fc0001", "aa") + Rec("09", "bb"))},
        {"final scriptSig alone finalizes", Psvt("", Rec("07", "51") + Rec("02" + KEY_G, "3001")), Psvt("", Rec("07", "51"))},
        {"output proprietary before the taproot records",
         Psvt("", "", Rec("07" + x_g, "00deadbeef") + Rec("fc0001", "aa") + Rec("05", Rep("01", 32))),
         Psvt("", "", Rec("fc0001", "aa") + Rec("05", Rep("01", 32)) + Rec("07" + x_g, "00deadbeef"))},
        {"repeated leaf hash written once", Psvt("", Rec("16" + x_g, "02" + Rep("cc", 64) + "deadbeef")),
         Psvt("", Rec("16" + x_g, "01" + Rep("cc", 32) + "deadbeef"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed r = ParseHexPsvt(c.read);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(WriteHex(r.psvt), c.written);
        // What is written reads back and writes again to the same bytes.
        const Parsed again = ParseHexPsvt(c.written);
        ASSERT_TRUE(again.ok) << again.error;
        EXPECT_EQ(WriteHex(again.psvt), c.written);
    }
}

TEST(PsvtWriter, RecordForms)
{
    // The baseline: with nothing set, the writer emits the transaction record and three
    // separators, the same as Psvt with empty arguments.
    PartiallySignedTransaction psvt{StdTx()};
    EXPECT_EQ(WriteHex(psvt), Psvt(""));

    struct Case {
        std::string name;
        std::function<void(PartiallySignedTransaction&)> set;
        std::string written;
    };
    // Whether a field is written depends on its own notion of unset. Sighash is optional, so a
    // stored 0 is still written, while a version is written only when it is not 0. An output with
    // amount -1 is the null output and is left out; amount 0 with an empty script is a real one. A
    // witness with one empty item is not an empty witness: it is written as count 01 and length
    // 00.
    const std::vector<Case> cases{
        {"sighash 0", [](auto& p) { p.inputs[0].sighash = 0; }, Psvt("", Rec("03", "00000000"))},
        {"spent output with an empty script", [](auto& p) { p.inputs[0].witness_utxo = CTxOut(0, CScript()); },
         Psvt("", Rec("01", "0000000000000000" "00"))},
        {"spent output with amount -1", [](auto& p) { p.inputs[0].witness_utxo = CTxOut(-1, Script("51")); }, Psvt("")},
        {"internal key with one non-zero byte",
         [](auto& p) { p.inputs[0].taproot_internal_key = XOnlyPubKey{ParseHex(Rep("00", 31) + "01")}; },
         Psvt("", Rec("17", Rep("00", 31) + "01"))},
        {"final witness of one empty item", [](auto& p) { p.inputs[0].final_scriptwitness.stack = {{}}; }, Psvt("", Rec("08", "0100"))},
        {"version 1", [](auto& p) { p.psvt_version = 1; }, Psvt(Rec("fb", "01000000"))},
        {"output with unknown records only", [](auto& p) { p.outputs[0].unknown[{0x33, 0x01}] = {0x02}; }, Psvt("", "", Rec("3301", "02"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new PSVT for each case, so that a field set by one case cannot appear in the output of
        // the next.
        PartiallySignedTransaction p{StdTx()};
        c.set(p);
        EXPECT_EQ(WriteHex(p), c.written);
    }

    // A version the reader does not accept can still be written.
    EXPECT_EQ(ParseHexPsvt(Psvt(Rec("fb", "01000000"))).error, "Unsupported version number");
}

TEST(PsvtWriter, InvalidDerivationKey)
{
    for (const bool output : {false, true}) {
        SCOPED_TRACE(output ? "output" : "input");
        PartiallySignedTransaction psvt{StdTx()};
        // It has to be a reference: the entry added on the next line must land in the PSVT that is
        // written, not in a copy of its map.
        auto& derivs = output ? psvt.outputs[0].vep32_derivs : psvt.inputs[0].vep32_derivs;
        // A default-constructed public key is invalid and has no bytes to write. The map accepts
        // it, so the error appears only when the PSVT is serialized.
        derivs[CPubKey{}] = Origin("deadbeef", {});
        DataStream s;
        try {
            SerializePSVT(psvt, s);
            // Without this line a writer that silently accepted the key would pass, because the
            // only other check is inside the catch block.
            ADD_FAILURE() << "no exception";
        } catch (const std::ios_base::failure& e) {
            EXPECT_EQ(std::string{e.what()}, "Invalid CPubKey being serialized");
        }
    }
}

TEST(PsvtWriter, RecordWriters)
{
    // Gives each writer an empty stream, so that the expected text holds that writer's bytes and
    // nothing else.
    const auto hex = [](auto&& write) {
        DataStream s;
        write(s);
        return HexOf(s);
    };
    EXPECT_EQ(hex([](DataStream& s) { WritePsvtKey(0xfb, s); }), "01fb");
    // Type 253 needs three bytes as a CompactSize, and the length in front counts encoded bytes:
    // 03, then fdfd00. Type 0xfb fits in one byte and gives length 01.
    EXPECT_EQ(hex([](DataStream& s) { WritePsvtKey(0xfd, s); }), "03fdfd00");
    EXPECT_EQ(hex([](DataStream& s) { WritePsvtKeyWithData(0x0a, ParseHex("0102"), s); }), "030a0102");
    // The length 0c is 12: four fingerprint bytes and two steps of four bytes. Steps are
    // little-endian, so 0x8000002c is written as 2c000080.
    EXPECT_EQ(hex([](DataStream& s) { WriteKeyOrigin(Origin("deadbeef", {0x8000002c, 1}), s); }), "0cdeadbeef2c00008001000000");
    // The length 0a is 10: eight bytes of amount, one of script length and one of script.
    EXPECT_EQ(hex([](DataStream& s) { WriteOutputAsValue(CTxOut(1, Script("51")), s); }), "0a" "0100000000000000" "0151");
    CScriptWitness witness;
    witness.stack = {{}, {0xab}};
    // The outer length 04 covers the item count 02, the empty item 00 and the item 01ab.
    EXPECT_EQ(hex([&](DataStream& s) { WriteWitnessStackAsValue(witness, s); }), "04" "02" "00" "01ab");
    const std::map<CPubKey, KeyOriginInfo> derivs{{CPubKey{ParseHex(KEY_G_FULL)}, Origin("01020304", {})},
                                                  {CPubKey{ParseHex(KEY_2G)}, Origin("deadbeef", {5})}};
    // The map was given the uncompressed key first, yet the compressed one is written first
    // because its prefix 02 sorts below 04.
    EXPECT_EQ(hex([&](DataStream& s) { WriteKeyDerivations(derivs, 0x06, s); }),
              Rec("06" + KEY_2G, "deadbeef05000000") + Rec("06" + KEY_G_FULL, "01020304"));
}

TEST(PsvtWriter, SerializeTransactionToVector)
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.nLockTime = 0x11;
    tx.vin.emplace_back(COutPoint(Txid::FromUint256(Hash32(0xaa)), 3), Script("51"), 0xfffffffe);
    tx.vin.emplace_back(COutPoint(Txid::FromUint256(Hash32(0xbb)), 0));
    tx.vout.emplace_back(7, Script("52"));
    const std::string version = "02000000";
    // Expected inputs in order: the count; hash, index, script with length and sequence of the
    // first; then the same for the second, whose script is empty and whose sequence is the default
    // ffffffff.
    const std::string inputs = "02" + Rep("aa", 32) + "03000000" "0151" "feffffff" + Rep("bb", 32) + "00000000" "00" "ffffffff";
    const std::string outputs = "01" "0700000000000000" "0152";
    const std::string locktime = "11000000";

    const auto write = [](const CMutableTransaction& t, bool allow_witness) {
        Bytes out{0xee};
        // The writer starts at the current end of the vector, so the byte ee has to survive in
        // front. Starting at 0 would overwrite it.
        VectorWriter writer{out, out.size()};
        SerializeTransactionToVector(t, writer, allow_witness);
        return HexStr(out);
    };
    // Appended after what the vector held; no marker without witness data.
    EXPECT_EQ(write(tx, true), "ee" + version + inputs + outputs + locktime);
    tx.vin[1].scriptWitness.stack = {{0x01, 0x02}};
    EXPECT_EQ(write(tx, false), "ee" + version + inputs + outputs + locktime);
    // Marker 00 and flag 01 go after the version, and the stacks go between the outputs and the
    // lock time. Each input gets a stack, so the first writes an empty one, 00, and the second
    // writes one item of two bytes, 01 020102.
    EXPECT_EQ(write(tx, true), "ee" + version + "0001" + inputs + outputs + "00" "01" "020102" + locktime);

    Bytes in_bytes;
    VectorWriter in_writer{in_bytes, 0};
    SerializeTxInputsToVector(tx.vin, in_writer);
    EXPECT_EQ(HexStr(in_bytes), inputs);
}

TEST(PsvtModel, Queries)
{
    EXPECT_TRUE(PartiallySignedTransaction{}.IsNull());
    // A PSVT is non-null as soon as it holds a transaction, even one without inputs and outputs.
    EXPECT_FALSE(PartiallySignedTransaction{CMutableTransaction{}}.IsNull());
    PartiallySignedTransaction unknown_only;
    unknown_only.unknown[{0x0f}] = {};
    EXPECT_FALSE(unknown_only.IsNull());

    PartiallySignedTransaction psvt{StdTx()};
    EXPECT_EQ(psvt.GetVersion(), 0u);
    psvt.psvt_version = 0;
    EXPECT_EQ(psvt.GetVersion(), 0u);
    psvt.psvt_version = 7;
    EXPECT_EQ(psvt.GetVersion(), 7u);

    struct InputCase {
        std::string name;
        std::function<void(PSVTInput&)> set;
        bool is_null;
        bool is_signed;
    };
    // IsNull for an input looks at only some fields: the UTXOs, the redeem script and unknown
    // records count, while the final scripts, a taproot signature, preimages, sighash and
    // proprietary records do not. An input that IsNull can therefore still carry data, even a
    // finished signature, so do not use it to decide that a record may be dropped. IsSigned asks
    // only for a non-empty final scriptSig or a final witness with at least one item.
    const std::vector<InputCase> cases{
        {"empty", [](PSVTInput&) {}, true, false},
        {"taproot key-path signature only", [](PSVTInput& in) { in.taproot_key_path_sig = Bytes(64, 1); }, true, false},
        {"preimage, sighash and proprietary only",
         [](PSVTInput& in) {
             in.sha256_preimages[Hash32(1)] = {};
             in.sighash = 1;
             in.proprietary.insert(Proprietary("", 0, "", ""));
         },
         true, false},
        {"final witness of one empty item", [](PSVTInput& in) { in.final_scriptwitness.stack = {{}}; }, true, true},
        {"final witness of no items", [](PSVTInput& in) { in.final_scriptwitness.stack = {}; }, true, false},
        {"final scriptSig", [](PSVTInput& in) { in.final_scriptSig = Script("00"); }, true, true},
        {"witness UTXO", [](PSVTInput& in) { in.witness_utxo = CTxOut(0, CScript()); }, false, false},
        {"non-witness UTXO", [](PSVTInput& in) { in.non_witness_utxo = MakeTransactionRef(PrevTx()); }, false, false},
        {"redeem script", [](PSVTInput& in) { in.redeem_script = Script("51"); }, false, false},
        {"unknown record", [](PSVTInput& in) { in.unknown[{0x09}] = {}; }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PSVTInput in;
        c.set(in);
        EXPECT_EQ(in.IsNull(), c.is_null);
        EXPECT_EQ(in.IsSigned(), c.is_signed);
    }

    PSVTOutput out;
    out.taproot_internal_key = XOnlyPubKey{ParseHex(KEY_G.substr(2))};
    out.taproot_tree = {{0, 0xc0, {0x51}}};
    out.proprietary.insert(Proprietary("", 0, "", ""));
    // Outputs behave alike: the taproot fields and proprietary records above do not count, but the
    // witness script set next does.
    EXPECT_TRUE(out.IsNull());
    out.witness_script = Script("51");
    EXPECT_FALSE(out.IsNull());

    PartiallySignedTransaction two{SpendTx(COutPoint(PrevTx().GetHash(), 0), 2)};
    EXPECT_EQ(two.CountUnsignedInputs(), 2u);
    // Only a final script makes an input count as signed, so filling one of two lowers the count
    // from 2 to 1. No signature is verified: the script here is just one opcode byte.
    two.inputs[1].final_scriptSig = Script("51");
    EXPECT_EQ(two.CountUnsignedInputs(), 1u);
}

TEST(PsvtModel, RolesAndOrders)
{
    const std::vector<std::pair<PSVTRole, std::string>> roles{{PSVTRole::CREATOR, "creator"}, {PSVTRole::UPDATER, "updater"},
                                                              {PSVTRole::SIGNER, "signer"}, {PSVTRole::FINALIZER, "finalizer"},
                                                              {PSVTRole::EXTRACTOR, "extractor"}};
    for (size_t i = 0; i < roles.size(); ++i) {
        EXPECT_EQ(PSVTRoleName(roles[i].first), roles[i].second);
        if (i > 0) {
            // The roles are listed in the order of the signing process, and their enum values have
            // to rise in the same order.
            EXPECT_LT(roles[i - 1].first, roles[i].first);
        }
    }

    // Extended keys that differ only in version, depth, parent fingerprint or child number are one element.
    std::set<CExtPubKey, ExtPubKeyOrder> xpubs{Xpub(1, "11223344", 0, 0x77, KEY_G), Xpub(3, "55667788", 9, 0x77, KEY_G)};
    CExtPubKey other_version = Xpub(1, "11223344", 0, 0x77, KEY_G);
    other_version.version[0] = 0x04;
    xpubs.insert(other_version);
    EXPECT_EQ(xpubs.size(), 1u);
    xpubs.insert(Xpub(1, "11223344", 0, 0x78, KEY_G));
    // The chain code 00 is the smallest in the set but its key is the greatest. It must end up
    // last, which shows that the key is compared before the chain code.
    xpubs.insert(Xpub(1, "11223344", 0, 0x00, KEY_2G));
    EXPECT_EQ(xpubs.size(), 3u);
    // Key first (2G sorts after G), then chain code.
    EXPECT_EQ(xpubs.begin()->chaincode, Hash32(0x77));
    EXPECT_EQ(xpubs.rbegin()->pubkey, CPubKey{ParseHex(KEY_2G)});

    // Origins: fingerprint bytes, then the shorter path, then steps as numbers.
    const std::vector<KeyOriginInfo> ordered{Origin("00ffffff", {5, 5}), Origin("01000000", {}), Origin("01000000", {0xffffffff}),
                                             Origin("01000000", {1, 0}), Origin("01000000", {2, 0}), Origin("01000000", {0, 0, 0})};
    // Neighbours are checked both ways, since an ordering must hold in one direction and fail in
    // the other. The list separates the rules: {0xffffffff} comes before {1, 0} because it is
    // shorter, and {2, 0} before {0, 0, 0} for the same reason, although their steps are larger.
    for (size_t i = 1; i < ordered.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(KeyOriginOrder{}(ordered[i - 1], ordered[i]));
        EXPECT_FALSE(KeyOriginOrder{}(ordered[i], ordered[i - 1]));
    }
}

TEST(PsvtConstruction, FromTransactionAndAddInput)
{
    CMutableTransaction tx = StdTx();
    tx.vin[0].scriptWitness.stack = {{0x01}};
    const PartiallySignedTransaction psvt{tx};
    ASSERT_TRUE(psvt.tx.has_value());
    EXPECT_EQ(psvt.tx->vin[0].scriptWitness.stack.size(), 1u); // copied unchanged
    EXPECT_EQ(psvt.inputs.size(), 1u);
    EXPECT_EQ(psvt.outputs.size(), 1u);
    EXPECT_TRUE(psvt.inputs[0].IsNull());
    EXPECT_FALSE(psvt.psvt_version.has_value());

    // Makes a fresh record for each case. AddInput clears fields in the record it is given, so a
    // shared one would reach the next case without its signatures.
    const auto record = [] {
        PSVTInput in;
        const CPubKey g{ParseHex(KEY_G)};
        in.partial_signatures[g.GetID()] = {g, {0x30}};
        in.final_scriptSig = Script("51");
        in.final_scriptwitness.stack = {{0x01}};
        in.redeem_script = Script("52");
        return in;
    };
    const CTxIn existing = StdTx().vin[0];
    struct Case {
        std::string name;
        CTxIn txin;
        bool added;
    };
    CTxIn other_sequence = existing;
    other_sequence.nSequence = 5;
    CTxIn other_script = existing;
    other_script.scriptSig = Script("00");
    CTxIn other_witness = existing;
    other_witness.scriptWitness.stack = {{0x02}};
    // Two inputs are the same when outpoint, sequence and scriptSig all agree. The witness is not
    // compared, so changing it alone does not make a new input, while a new sequence on the same
    // outpoint does.
    const std::vector<Case> cases{
        {"same outpoint, other sequence", other_sequence, true},
        {"same outpoint, other scriptSig", other_script, true},
        {"same input", existing, false},
        {"same input, other witness", other_witness, false},
        {"other outpoint", CTxIn(COutPoint(Txid::FromUint256(Hash32(0x44)), 0)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PartiallySignedTransaction p{StdTx()};
        PSVTInput in = record();
        EXPECT_EQ(p.AddInput(c.txin, in), c.added);
        // The transaction's input list and the records must keep equal lengths, because they are
        // matched by index. After a refusal both still have one entry, and the caller's record
        // below is unchanged.
        const size_t count = c.added ? 2 : 1;
        EXPECT_EQ(p.tx->vin.size(), count);
        EXPECT_EQ(p.inputs.size(), count);
        // Success drops the caller's signatures and final scripts, in its record and in the copy.
        EXPECT_EQ(in.partial_signatures.empty(), c.added);
        EXPECT_EQ(in.final_scriptSig.empty(), c.added);
        EXPECT_EQ(in.final_scriptwitness.IsNull(), c.added);
        EXPECT_EQ(in.redeem_script, Script("52"));
        if (c.added) {
            EXPECT_TRUE(p.inputs[1].partial_signatures.empty());
            EXPECT_FALSE(p.inputs[1].IsSigned());
            EXPECT_EQ(p.inputs[1].redeem_script, Script("52"));
        }
    }

    PartiallySignedTransaction p{StdTx()};
    PSVTOutput out;
    out.witness_script = Script("51");
    // The output is appended to the transaction and its record to `outputs` in one call, which
    // keeps index 1 the same in both. Unlike for inputs, nothing is stripped from the record.
    EXPECT_TRUE(p.AddOutput(CTxOut(9, Script("53")), out));
    EXPECT_EQ(p.tx->vout.size(), 2u);
    EXPECT_EQ(p.tx->vout[1].nValue, 9);
    EXPECT_EQ(p.outputs[1].witness_script, Script("51"));
}

TEST(PsvtMerge, InputFields)
{
    const CPubKey g{ParseHex(KEY_G)};
    const CPubKey g2{ParseHex(KEY_2G)};
    // `here` overlaps with `other` in one signature, one leaf script, one unknown key and the
    // redeem script, each time with a different value. Those show which side wins; the rest of
    // `other` shows what is filled in.
    PSVTInput here;
    here.partial_signatures[g.GetID()] = {g, {0x01}};
    here.taproot_scripts[{{0x51}, 0xc0}] = {ParseHex("c0" + KEY_G.substr(2))};
    here.unknown[{0x09}] = {0x01};
    here.redeem_script = Script("51");

    PSVTInput other;
    other.non_witness_utxo = MakeTransactionRef(PrevTx());
    other.witness_utxo = CTxOut(5, Script("52"));
    other.partial_signatures[g.GetID()] = {g, {0x02}};
    other.partial_signatures[g2.GetID()] = {g2, {0x03}};
    other.taproot_scripts[{{0x51}, 0xc0}] = {ParseHex("c0" + KEY_2G.substr(2))};
    other.taproot_scripts[{{0x52}, 0xc0}] = {ParseHex("c0" + KEY_3G.substr(2)), ParseHex("c1" + KEY_3G.substr(2))};
    other.unknown[{0x09}] = {0x02};
    other.unknown[{0x0e}] = {0x03};
    other.redeem_script = Script("53");
    other.witness_script = Script("54");
    other.final_scriptSig = Script("55");
    other.final_scriptwitness.stack = {{0x56}};
    other.taproot_key_path_sig = Bytes(64, 7);
    other.taproot_internal_key = XOnlyPubKey{ParseHex(KEY_G.substr(2))};
    other.taproot_merkle_root = Hash32(9);
    other.sighash = 2;
    other.sha256_preimages[Hash32(1)] = {0x01};
    other.taproot_script_path_sigs[{XOnlyPubKey{ParseHex(KEY_G.substr(2))}, Hash32(2)}] = Bytes(64, 1);
    other.taproot_vep32_derivs[XOnlyPubKey{ParseHex(KEY_G.substr(2))}] = {{}, Origin("01020304", {})};
    other.vep32_derivs[g2] = Origin("01020304", {});
    other.proprietary.insert(Proprietary("", 0, "", "aa"));

    here.Merge(other);
    EXPECT_EQ(here.non_witness_utxo, other.non_witness_utxo); // shared, not copied
    EXPECT_EQ(here.witness_utxo, other.witness_utxo);
    // Both sides have a signature for G with different bytes, 01 here and 02 there. Merging adds
    // only keys that are absent, so the signature for 2G is the one that arrives.
    EXPECT_EQ(here.partial_signatures.at(g.GetID()).second, Bytes{0x01}); // this side's signature stays
    EXPECT_EQ(here.partial_signatures.at(g2.GetID()).second, Bytes{0x03});
    // A leaf on both sides keeps only this side's control block; a new leaf comes with all of its own.
    EXPECT_EQ(here.taproot_scripts.at({{0x51}, 0xc0}).size(), 1u);
    EXPECT_EQ(HexStr(*here.taproot_scripts.at({{0x51}, 0xc0}).begin()), "c0" + KEY_G.substr(2));
    EXPECT_EQ(here.taproot_scripts.at({{0x52}, 0xc0}).size(), 2u);
    EXPECT_EQ(here.unknown.at({0x09}), Bytes{0x01});
    EXPECT_EQ(here.unknown.at({0x0e}), Bytes{0x03});
    EXPECT_EQ(here.redeem_script, Script("51"));
    EXPECT_EQ(here.witness_script, Script("54"));
    EXPECT_EQ(here.final_scriptSig, Script("55"));
    EXPECT_EQ(here.final_scriptwitness.stack, other.final_scriptwitness.stack);
    EXPECT_EQ(here.taproot_key_path_sig, other.taproot_key_path_sig);
    EXPECT_EQ(here.taproot_internal_key, other.taproot_internal_key);
    EXPECT_EQ(here.taproot_merkle_root, other.taproot_merkle_root);
    EXPECT_FALSE(here.sighash.has_value()); // never taken
    EXPECT_EQ(here.sha256_preimages.size(), 1u);
    EXPECT_EQ(here.taproot_script_path_sigs.size(), 1u);
    EXPECT_EQ(here.taproot_vep32_derivs.size(), 1u);
    EXPECT_EQ(here.vep32_derivs.size(), 1u);
    EXPECT_EQ(here.proprietary.size(), 1u);

    // Fields known here are not replaced.
    PSVTInput known = here;
    PSVTInput third;
    third.witness_utxo = CTxOut(99, Script("57"));
    third.final_scriptwitness.stack = {{0x58}};
    third.taproot_merkle_root = Hash32(8);
    known.Merge(third);
    EXPECT_EQ(known.witness_utxo.nValue, 5);
    EXPECT_EQ(known.final_scriptwitness.stack, other.final_scriptwitness.stack);
    EXPECT_EQ(known.taproot_merkle_root, Hash32(9));
}

TEST(PsvtMerge, OutputFields)
{
    PSVTOutput here;
    here.taproot_tree = {{0, 0xc0, {0x51}}};
    here.vep32_derivs[CPubKey{ParseHex(KEY_G)}] = Origin("01020304", {});
    PSVTOutput other;
    // Two leaves at depth 1 form a complete tree, and so does the single leaf at depth 0 in
    // `here`. Joining the lists would give 1 + 1/2 + 1/2 = 2, no longer one tree, so the field is
    // taken whole or not at all.
    other.taproot_tree = {{1, 0xc0, {0x52}}, {1, 0xc0, {0x53}}};
    other.vep32_derivs[CPubKey{ParseHex(KEY_G)}] = Origin("deadbeef", {});
    other.vep32_derivs[CPubKey{ParseHex(KEY_2G)}] = Origin("deadbeef", {});
    other.redeem_script = Script("51");
    other.witness_script = Script("52");
    other.taproot_internal_key = XOnlyPubKey{ParseHex(KEY_G.substr(2))};
    other.taproot_vep32_derivs[XOnlyPubKey{ParseHex(KEY_G.substr(2))}] = {{}, Origin("01020304", {})};
    other.unknown[{0x03}] = {};
    other.proprietary.insert(Proprietary("", 0, "", ""));
    here.Merge(other);
    EXPECT_EQ(here.taproot_tree.size(), 1u); // a tree here is kept whole
    EXPECT_EQ(HexStr(here.vep32_derivs.at(CPubKey{ParseHex(KEY_G)}).fingerprint), "01020304");
    EXPECT_EQ(here.vep32_derivs.size(), 2u);
    EXPECT_EQ(here.redeem_script, other.redeem_script);
    EXPECT_EQ(here.witness_script, other.witness_script);
    EXPECT_EQ(here.taproot_internal_key, other.taproot_internal_key);
    EXPECT_EQ(here.taproot_vep32_derivs.size(), 1u);
    EXPECT_EQ(here.unknown.size(), 1u);
    EXPECT_EQ(here.proprietary.size(), 1u);

    PSVTOutput empty;
    empty.Merge(other);
    EXPECT_EQ(empty.taproot_tree, other.taproot_tree);
}

TEST(PsvtMerge, WholePsvts)
{
    PartiallySignedTransaction a{StdTx()};
    a.unknown[{0x0f}] = {0x01};
    a.proprietary.insert(Proprietary("7477", 1, "", "aa"));
    a.inputs[0].redeem_script = Script("51");
    PartiallySignedTransaction b{StdTx()};
    b.unknown[{0x0f}] = {0x02};
    b.unknown[{0x0e}] = {0x03};
    // Same identifier and subtype as the record in `a`, hence the same key with another value.
    // Proprietary records are told apart by key, so this one is ignored, and only the record with
    // subtype 2 brings the count to 2.
    b.proprietary.insert(Proprietary("7477", 1, "", "bb"));
    b.proprietary.insert(Proprietary("7477", 2, "", "cc"));
    b.inputs[0].witness_script = Script("52");
    b.outputs[0].witness_script = Script("53");
    b.psvt_version = 0;
    b.tx->vin[0].scriptWitness.stack = {{0x01}}; // not part of the txid

    ASSERT_TRUE(a.Merge(b));
    EXPECT_EQ(a.unknown.at({0x0f}), Bytes{0x01});
    EXPECT_EQ(a.unknown.at({0x0e}), Bytes{0x03});
    EXPECT_EQ(a.proprietary.size(), 2u);
    EXPECT_EQ(HexStr(a.proprietary.begin()->value), "aa");
    EXPECT_EQ(a.inputs[0].redeem_script, Script("51"));
    EXPECT_EQ(a.inputs[0].witness_script, Script("52"));
    EXPECT_EQ(a.outputs[0].witness_script, Script("53"));
    EXPECT_FALSE(a.psvt_version.has_value()); // never taken
    EXPECT_TRUE(a.tx->vin[0].scriptWitness.IsNull());

    // It spends output 1 and not output 0, so its txid differs and the merge has to be refused.
    PartiallySignedTransaction other_tx{SpendTx(COutPoint(PrevTx().GetHash(), 1))};
    other_tx.unknown[{0x0d}] = {};
    // Taken before the failing call to show that a refused merge changes nothing: the unknown
    // record 0d of `other_tx` would otherwise appear in the bytes.
    const std::string before = WriteHex(a);
    EXPECT_FALSE(a.Merge(other_tx));
    EXPECT_EQ(WriteHex(a), before);
}

TEST(PsvtMerge, ExtendedKeyUnderTwoOrigins)
{
    const CExtPubKey xpub = Xpub(1, "11223344", 0x80000000, 0x77, KEY_G);
    PartiallySignedTransaction a{StdTx()};
    a.global_xpubs[Origin("aaaaaaaa", {1})].insert(xpub);
    PartiallySignedTransaction b{StdTx()};
    b.global_xpubs[Origin("bbbbbbbb", {2})].insert(xpub);
    // A second key under the same origin as the duplicate. The merge has to decide key by key:
    // skipping or taking the whole origin would lose this one or add the duplicate.
    b.global_xpubs[Origin("bbbbbbbb", {2})].insert(Xpub(1, "11223344", 0, 0x78, KEY_2G));
    // The same key under a third origin, written under other version bytes.
    CExtPubKey other_version = xpub;
    other_version.version[3] = 0x00;
    b.global_xpubs[Origin("cccccccc", {})].insert(other_version);

    ASSERT_TRUE(a.Merge(b));
    // This PSVT's origin wins; the key absent here comes with its origin; an origin left empty is not created.
    ASSERT_EQ(a.global_xpubs.size(), 2u);
    EXPECT_EQ(a.global_xpubs.at(Origin("aaaaaaaa", {1})).size(), 1u);
    EXPECT_EQ(a.global_xpubs.at(Origin("bbbbbbbb", {2})).size(), 1u);
    EXPECT_EQ(a.global_xpubs.at(Origin("bbbbbbbb", {2})).begin()->pubkey, CPubKey{ParseHex(KEY_2G)});

    // Written once, it reads back.
    const std::string written = WriteHex(a);
    const Parsed r = ParseHexPsvt(written);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(WriteHex(r.psvt), written);
    EXPECT_NE(written.find(Rec("01" + XpubHex("0488b21e", "01", "11223344", KEY_G), "aaaaaaaa01000000")), std::string::npos);
}

TEST(PsvtMerge, CombinePsvts)
{
    PartiallySignedTransaction first{StdTx()};
    first.psvt_version = 0;
    first.proprietary.insert(Proprietary("", 0, "", "aa"));
    first.inputs[0].sighash = 1;
    PartiallySignedTransaction second{StdTx()};
    second.inputs[0].redeem_script = Script("51");
    PartiallySignedTransaction other_tx{SpendTx(COutPoint(PrevTx().GetHash(), 1))};
    PartiallySignedTransaction third{StdTx()};
    third.inputs[0].witness_script = Script("52");

    PartiallySignedTransaction out;
    // With a single element the result is a copy of it, version included. The bytes would not
    // reveal a lost version 0, hence the separate check on psvt_version.
    ASSERT_TRUE(CombinePsvts(out, {first}));
    EXPECT_EQ(WriteHex(out), WriteHex(first));
    EXPECT_TRUE(out.psvt_version.has_value());

    // Merging runs from left to right and stops at the first mismatch. `out` then holds `first`
    // merged with `second`, and `third` is never reached. Callers must look at the return value,
    // as `out` is filled either way.
    EXPECT_FALSE(CombinePsvts(out, {first, second, other_tx, third}));
    // The merge of those before the other transaction.
    EXPECT_EQ(out.inputs[0].redeem_script, Script("51"));
    EXPECT_TRUE(out.inputs[0].witness_script.empty());
    EXPECT_EQ(out.inputs[0].sighash, 1);

    // Sighash and version are not taken over in a merge, so only those of the first element
    // survive. With `second` in front neither is set, although `first` has both. `out` is reused
    // from the failed call above and must not keep anything from it.
    ASSERT_TRUE(CombinePsvts(out, {second, first, third}));
    EXPECT_EQ(out.inputs[0].witness_script, Script("52"));
    EXPECT_FALSE(out.inputs[0].sighash.has_value());
    EXPECT_FALSE(out.psvt_version.has_value());
}

TEST(PsvtParse, BytesAndBase64)
{
    const std::string valid = Psvt("");
    struct Case {
        std::string name;
        bool base64;
        std::string input; // hex for bytes, text for Base64
        std::string error;
    };
    // Both parsers want the PSVT to use up the input, so one more byte is an error. The Base64
    // text is not trimmed either: a newline, a leading space or missing padding makes it invalid.
    // "cHN2dP8=" holds the five bytes of MAGIC, which take eight characters with one sign of
    // padding, so that case gets through the decoding and fails in the reader.
    const std::vector<Case> cases{
        {"valid bytes", false, valid, ""},
        {"one byte more", false, valid + "00", "extra data after PSVT"},
        {"valid text", true, Base64Encode(ParseHex(valid)), ""},
        {"empty text", true, "", "DataStream::read(): end of data"},
        {"text with a trailing newline", true, Base64Encode(ParseHex(valid)) + "\n", "invalid base64"},
        {"text with a space", true, " " + Base64Encode(ParseHex(valid)), "invalid base64"},
        {"text without padding", true, "cHN2dP8", "invalid base64"},
        {"text of the magic alone", true, "cHN2dP8=", "Separator is missing at the end of the global map"},
        {"text with an extra byte", true, Base64Encode(ParseHex(valid + "ff")), "extra data after PSVT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PartiallySignedTransaction psvt;
        // Starts with text in it to tell replacing from appending: after a failure only the new
        // message may be there, and after success the old text must still be there.
        std::string error = "earlier text";
        const bool ok = c.base64 ? ParsePsvtBase64(psvt, c.input, error) : ParsePsvtBytes(psvt, ParseHex(c.input), error);
        EXPECT_EQ(ok, c.error.empty());
        // The error text is replaced, not appended to; success leaves it alone.
        EXPECT_EQ(error, c.error.empty() ? "earlier text" : c.error);
        if (ok) {
            EXPECT_EQ(WriteHex(psvt), valid);
        }
    }
}

} // namespace psvt_tests
