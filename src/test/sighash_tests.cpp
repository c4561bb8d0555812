/*
 * Checks the signature hash functions against messages and hashes stored in a JSON fixture, and
 * against small transactions built in code for the edge cases. The fixture is loaded once and
 * shared read-only. Tests that use it turn each case into a transaction, a script code and, where
 * needed, execution data, then compare the result with the stored hash or expect a refusal. The
 * remaining tests pin which hash types are accepted, which digests the precomputation step fills
 * in, what happens when data is absent, and which misuse stops the program. Precomputed data is
 * built anew for each transaction, because one object accepts spent outputs a single time.
 */
#include <script/sighash.h>

#include <crypto/hex_base.h>
#include <hash.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/check_failure.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Parses one transaction in the witness serialization. A leftover byte means the hex was not
// exactly one transaction, so the stream must end up empty. The check is an EXPECT because the
// fatal ASSERT form cannot be used in a function that returns a value.
CMutableTransaction DecodeTx(const std::string& hex)
{
    DataStream s{ParseHex(hex)};
    ParamsStream ps{s, TX_WITH_WITNESS};
    CMutableTransaction mtx;
    ps >> mtx;
    EXPECT_TRUE(s.empty());
    return mtx;
}

CScript ScriptFromHex(const std::string& hex)
{
    // The bytes need a name here, since begin and end must come from the same vector.
    const Bytes b = ParseHex(hex);
    return CScript(b.begin(), b.end());
}

// Prints the bytes in storage order, so the fixture's hashes have to be written in that order and
// not in the reversed form used for displaying transaction ids.
std::string HashHex(const uint256& h) { return HexStr(std::span<const unsigned char>{h.data(), h.size()}); }

/** The fixture of messages written by an independent transcription of the message rules. */
struct Fixture {
    std::vector<CMutableTransaction> mtxs;
    // Runs parallel to mtxs: spent[t][i] is the output that input i of transaction t spends.
    std::vector<std::vector<CTxOut>> spent;
    // Kept for the life of the fixture because Cases returns references into it.
    UniValue root;
    // One annex hash and one leaf hash serve all cases; a case states only whether an annex is
    // present.
    uint256 annex_hash;
    uint256 tapleaf;

    Fixture()
    {
        std::ifstream file(std::string(TW_TEST_DATA_DIR) + "/sighash_messages.json");
        std::stringstream text;
        text << file.rdbuf();
        EXPECT_TRUE(root.read(text.str()));
        // Each pass appends one entry to mtxs and one to spent, which keeps their indexes equal to
        // the "tx" number a case refers to.
        for (const UniValue& tx : root["txs"].get_values()) {
            mtxs.push_back(DecodeTx(tx["hex"].get_str()));
            std::vector<CTxOut> outs;
            for (const UniValue& o : tx["spent"].get_values()) {
                outs.emplace_back(o["amount"].getInt<int64_t>(), ScriptFromHex(o["script"].get_str()));
            }
            spent.push_back(std::move(outs));
        }
        annex_hash = uint256{ParseHex(root["annex_hash"].get_str())};
        tapleaf = uint256{ParseHex(root["tapleaf"].get_str())};
    }

    // Returns the case list stored under the given name. The emptiness check matters because a
    // loop over an empty list would run no assertions and the test would pass without testing
    // anything.
    const std::vector<UniValue>& Cases(const std::string& kind) const
    {
        const auto& v = root[kind].get_values();
        EXPECT_FALSE(v.empty()) << kind;
        return v;
    }

    // Builds fresh precomputed data for one transaction. Force makes Init compute both the segwit
    // v0 and the taproot digests even when no input carries a witness, so a case can use any
    // signature version. Init gets a copy of the spent outputs, leaving the shared fixture as it
    // was.
    PrecomputedTransactionData Full(size_t tx) const
    {
        PrecomputedTransactionData data;
        data.Init(mtxs.at(tx), std::vector<CTxOut>(spent.at(tx)), /*force=*/true);
        return data;
    }

    // Translates a case into execution data with all three init flags set, so that a refusal in
    // the fixture tests comes from the hash type or the input and not from an unset field. The
    // caller owns the result, which the Schnorr function may write to.
    ScriptExecutionData ExecData(const UniValue& c) const
    {
        ScriptExecutionData execdata;
        execdata.m_annex_init = true;
        execdata.m_annex_present = c["annex"].get_bool();
        if (execdata.m_annex_present) execdata.m_annex_hash = annex_hash;
        execdata.m_tapleaf_hash_init = true;
        execdata.m_tapleaf_hash = tapleaf;
        execdata.m_codeseparator_pos_init = true;
        execdata.m_codeseparator_pos = c["codesep"].getInt<uint32_t>();
        return execdata;
    }
};

const Fixture& GetFixture()
{
    // A function-local static is built on the first call, so the file is read once and only when a
    // test needs it. Being const, it cannot carry changes from one test to the next.
    static const Fixture fixture;
    return fixture;
}

// Builds a transaction without witnesses in which every field that matters differs by position.
// SmallTx(2, 2) has previous txids starting with bytes 1 and 2, output indexes 0 and 1, sequences
// 0x10 and 0x11, and amounts 1000 and 2000. The known-answer test spells out these values byte by
// byte, so changing them here breaks it.
CMutableTransaction SmallTx(size_t n_in, size_t n_out)
{
    CMutableTransaction mtx;
    for (size_t i = 0; i < n_in; ++i) {
        uint256 h;
        h.data()[0] = static_cast<unsigned char>(i + 1);
        mtx.vin.emplace_back(Txid::FromUint256(h), static_cast<uint32_t>(i));
        mtx.vin.back().nSequence = 0x10 + static_cast<uint32_t>(i);
    }
    for (size_t i = 0; i < n_out; ++i) mtx.vout.emplace_back(1000 * static_cast<CAmount>(i + 1), CScript() << OP_1);
    return mtx;
}

// Version opcode 1 followed by a 32-byte push is the pattern of a taproot output; version 0 with a
// 20-byte push is that of a v0 key hash output. The data bytes are mere filler, as no signature is
// checked against them.
const CScript TAPROOT_SPK = CScript() << OP_1 << Bytes(32, 0x11);
const CScript V0_KEYHASH_SPK = CScript() << OP_0 << Bytes(20, 0x22);

} // namespace

TEST(SighashTest, LegacyMatchesIndependentMessages)
{
    const Fixture& f = GetFixture();
    for (const UniValue& c : f.Cases("legacy")) {
        const size_t t = c["tx"].getInt<size_t>();
        const unsigned int n_in = c["in"].getInt<unsigned int>();
        const int32_t hash_type = c["hash_type"].getInt<int32_t>();
        const CScript code = ScriptFromHex(c["script_code"].get_str());
        // The immutable form is hashed first and the mutable form afterwards, so both template
        // instantiations are covered.
        const CTransaction tx{f.mtxs[t]};
        const uint256 h = SignatureHash(code, tx, n_in, hash_type, 0, SigVersion::BASE);
        EXPECT_EQ(HashHex(h), c["hash"].get_str()) << "tx " << t << " in " << n_in << " type " << hash_type << " code "
                                                   << c["script_code"].get_str();
        // The mutable type hashes identically; the amount and the precomputed data play no part.
        const PrecomputedTransactionData data = f.Full(t);
        EXPECT_EQ(SignatureHash(code, f.mtxs[t], n_in, hash_type, 12345, SigVersion::BASE, &data), h);
    }
}

TEST(SighashTest, LegacySingleWithoutMatchingOutputIsOne)
{
    // Any hash type whose low five bits are 3, for any script code, gives the value one.
    const CMutableTransaction mtx = SmallTx(3, 1);
    uint256 one;
    // The value one is stored little-endian, so it sits in the first byte and the other 31 stay
    // zero.
    one.data()[0] = 1;
    // Masking with 0x1f leaves 3 in each case: 0x43 and 0x83 lose one high bit, 0x23 loses bit
    // 0x20, and 0xe3 loses all three. Bit 0x20 therefore has no special meaning for this function.
    for (int32_t hash_type : {0x03, 0x43, 0x83, 0x23, 0xe3}) {
        for (const CScript& code : {CScript(), CScript() << OP_CODESEPARATOR, TAPROOT_SPK}) {
            // With a single output, index 0 is the only one that matches, so inputs 1 and 2 both
            // lack a partner.
            for (unsigned int n_in : {1u, 2u}) {
                EXPECT_EQ(SignatureHash(code, mtx, n_in, hash_type, 0, SigVersion::BASE), one) << hash_type;
            }
        }
        // Input 0 does have an output, so the same hash types must give an ordinary hash here.
        EXPECT_NE(SignatureHash(CScript(), mtx, 0, hash_type, 0, SigVersion::BASE), one);
    }
}

TEST(SighashTest, LegacyScriptCodeLosesSeparatorsOnly)
{
    // A separator operation is dropped, a 0xab byte inside push data stays: the code
    // [push 0xab] OP_CODESEPARATOR OP_1 hashes like [push 0xab] OP_1, and unlike OP_1 alone.
    const CMutableTransaction mtx = SmallTx(2, 2);
    // The script bytes are 01 ab ab 51: a one-byte push of ab, the separator opcode, then OP_1.
    // Only the second ab may go, leaving 01 ab 51. Code that filtered raw bytes without parsing
    // pushes would leave 01 51 and fail the comparison.
    const CScript with_sep = CScript() << Bytes{0xab} << OP_CODESEPARATOR << OP_1;
    const CScript stripped = CScript() << Bytes{0xab} << OP_1;
    for (int32_t hash_type : {0x01, 0x02, 0x81}) {
        const uint256 a = SignatureHash(with_sep, mtx, 1, hash_type, 0, SigVersion::BASE);
        EXPECT_EQ(a, SignatureHash(stripped, mtx, 1, hash_type, 0, SigVersion::BASE));
        // Shows that the pushed data still reaches the hash, so the equality above is not met by
        // ignoring the script code.
        EXPECT_NE(a, SignatureHash(CScript() << OP_1, mtx, 1, hash_type, 0, SigVersion::BASE));
        // The segwit v0 message keeps the script code as it stands.
        EXPECT_NE(SignatureHash(with_sep, mtx, 1, hash_type, 0, SigVersion::WITNESS_V0),
                  SignatureHash(stripped, mtx, 1, hash_type, 0, SigVersion::WITNESS_V0));
    }
}

// Computes each v0 case in three ways that must agree: with ready digests, with no precomputed
// data, and with an object whose digests were not computed. The last one guards against using zero
// digests just because a pointer was passed.
TEST(SighashTest, SegwitV0MatchesWithAndWithoutPrecomputedData)
{
    const Fixture& f = GetFixture();
    for (const UniValue& c : f.Cases("v0")) {
        const size_t t = c["tx"].getInt<size_t>();
        const unsigned int n_in = c["in"].getInt<unsigned int>();
        const int32_t hash_type = c["hash_type"].getInt<int32_t>();
        const CAmount amount = c["amount"].getInt<int64_t>();
        const CScript code = ScriptFromHex(c["script_code"].get_str());
        const CTransaction tx{f.mtxs[t]};
        const PrecomputedTransactionData full = f.Full(t);
        ASSERT_TRUE(full.m_segwit_v0_ready);
        // Init is not called on this object, so its ready flags are unset and the hash function
        // has to work out the digests itself.
        const PrecomputedTransactionData empty;
        const std::string want = c["hash"].get_str();
        EXPECT_EQ(HashHex(SignatureHash(code, tx, n_in, hash_type, amount, SigVersion::WITNESS_V0, &full)), want)
            << "tx " << t << " in " << n_in << " type " << hash_type;
        EXPECT_EQ(HashHex(SignatureHash(code, tx, n_in, hash_type, amount, SigVersion::WITNESS_V0, nullptr)), want);
        EXPECT_EQ(HashHex(SignatureHash(code, f.mtxs[t], n_in, hash_type, amount, SigVersion::WITNESS_V0, &empty)), want);
    }
}

TEST(SighashTest, SegwitV0SingleWithoutMatchingOutputHashesZeroOutputs)
{
    // Input 2 of a two-output transaction: SINGLE does not fail, and the message no longer depends on the outputs.
    CMutableTransaction a = SmallTx(3, 2);
    CMutableTransaction b = a;
    // Changes the second output from 2000 to 999. Input 2 has no output at its index and must not
    // notice, while input 1 is paired with exactly this output and must.
    b.vout[1].nValue = 999;
    for (int32_t hash_type : {0x03, 0x83}) {
        EXPECT_EQ(SignatureHash(CScript(), a, 2, hash_type, 5, SigVersion::WITNESS_V0),
                  SignatureHash(CScript(), b, 2, hash_type, 5, SigVersion::WITNESS_V0));
        EXPECT_NE(SignatureHash(CScript(), a, 1, hash_type, 5, SigVersion::WITNESS_V0),
                  SignatureHash(CScript(), b, 1, hash_type, 5, SigVersion::WITNESS_V0));
    }
}

TEST(SighashTest, SchnorrMatchesIndependentMessages)
{
    const Fixture& f = GetFixture();
    size_t accepted = 0, refused = 0;
    // A case whose hash is null is one the function has to refuse; all others must succeed and
    // match.
    for (const UniValue& c : f.Cases("schnorr")) {
        const size_t t = c["tx"].getInt<size_t>();
        const uint32_t n_in = c["in"].getInt<uint32_t>();
        const uint8_t hash_type = c["hash_type"].getInt<uint8_t>();
        const SigVersion sv = static_cast<SigVersion>(c["sigversion"].getInt<int>());
        const PrecomputedTransactionData data = f.Full(t);
        const CTransaction tx{f.mtxs[t]};
        // Made anew for each case and not const, because the call stores the SINGLE output hash in
        // it. Sharing it between cases would carry the digest of one output over to another.
        ScriptExecutionData execdata = f.ExecData(c);
        uint256 h;
        // ABORT turns absent data into a check failure, so a false result here cannot be confused
        // with data the test forgot to supply.
        const bool ok = SignatureHashSchnorr(h, execdata, tx, n_in, hash_type, sv, data, MissingDataBehavior::ABORT);
        const std::string what = "tx " + std::to_string(t) + " in " + std::to_string(n_in) + " type " + std::to_string(hash_type);
        if (c["hash"].isNull()) {
            EXPECT_FALSE(ok) << what;
            ++refused;
            continue;
        }
        ++accepted;
        ASSERT_TRUE(ok) << what;
        EXPECT_EQ(HashHex(h), c["hash"].get_str()) << what;
        // SINGLE keeps the output hash in the execution data; a second message reuses it.
        EXPECT_EQ(execdata.m_single_output_hash.has_value(), (hash_type & 3) == SIGHASH_SINGLE) << what;
        uint256 again;
        ASSERT_TRUE(SignatureHashSchnorr(again, execdata, f.mtxs[t], n_in, hash_type, sv, data, MissingDataBehavior::ABORT));
        EXPECT_EQ(again, h);
    }
    // Both counters must move, otherwise a fixture lacking one kind of case would leave that
    // branch untested.
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(refused, 0u);
}

TEST(SighashTest, SchnorrHashTypeSetAndDefault)
{
    CMutableTransaction mtx = SmallTx(1, 1);
    // Init runs without force below, so it needs an input that has a witness and spends a taproot
    // output; without this stack the taproot digests would not be computed.
    mtx.vin[0].scriptWitness.stack = {Bytes(64, 1)};
    PrecomputedTransactionData data;
    data.Init(mtx, {CTxOut{500, TAPROOT_SPK}}, false);
    ASSERT_TRUE(data.m_taproot_ready);
    ScriptExecutionData execdata;
    execdata.m_annex_init = true;
    // The counter is an int because an eight-bit one would wrap from 0xff to 0 and the loop would
    // not end.
    for (int ht = 0; ht <= 0xff; ++ht) {
        uint256 h;
        // Seven values pass: 0x00 to 0x03 and 0x81 to 0x83. 0x80 is refused, since the high bit
        // cannot be combined with DEFAULT.
        const bool valid = ht <= 0x03 || (ht >= 0x81 && ht <= 0x83);
        EXPECT_EQ(SignatureHashSchnorr(h, execdata, mtx, 0, static_cast<uint8_t>(ht), SigVersion::TAPROOT, data,
                                       MissingDataBehavior::ABORT),
                  valid)
            << ht;
    }
    // DEFAULT and ALL commit to the same data but differ in the hash-type byte.
    uint256 h0, h1;
    ASSERT_TRUE(SignatureHashSchnorr(h0, execdata, mtx, 0, 0x00, SigVersion::TAPROOT, data, MissingDataBehavior::ABORT));
    ASSERT_TRUE(SignatureHashSchnorr(h1, execdata, mtx, 0, 0x01, SigVersion::TAPROOT, data, MissingDataBehavior::ABORT));
    EXPECT_NE(h0, h1);
}

TEST(SighashTest, UnifiedMatchesIndependentMessages)
{
    const Fixture& f = GetFixture();
    // This writer has already taken in the tag. Each case with a message copies it below, so one
    // case's bytes do not run into the next.
    const HashWriter& tagged = UnifiedSighashWriter();
    size_t accepted = 0, refused = 0, with_message = 0;
    for (const UniValue& c : f.Cases("unified")) {
        const size_t t = c["tx"].getInt<size_t>();
        const unsigned int n_in = c["in"].getInt<unsigned int>();
        const int32_t hash_type = c["hash_type"].getInt<int32_t>();
        const int sv_num = c["sigversion"].getInt<int>();
        const SigVersion sv = static_cast<SigVersion>(sv_num);
        const CScript code = ScriptFromHex(c["script_code"].get_str());
        const PrecomputedTransactionData data = f.Full(t);
        const CTransaction tx{f.mtxs[t]};
        const ScriptExecutionData execdata = f.ExecData(c);
        const bool taproot = sv == SigVersion::TAPROOT || sv == SigVersion::TAPSCRIPT;
        const std::string what = "tx " + std::to_string(t) + " in " + std::to_string(n_in) + " type " +
                                 std::to_string(hash_type) + " sv " + std::to_string(sv_num);
        uint256 h;
        // Versions other than the two taproot ones get a null pointer at first, which shows that
        // they work without execution data.
        const bool ok = SignatureHashUnified(h, code, tx, n_in, hash_type, sv, data, taproot ? &execdata : nullptr,
                                             MissingDataBehavior::ABORT);
        if (c["hash"].isNull()) {
            EXPECT_FALSE(ok) << what;
            ++refused;
            continue;
        }
        ++accepted;
        ASSERT_TRUE(ok) << what;
        EXPECT_EQ(HashHex(h), c["hash"].get_str()) << what;
        // The versions that take no execution data ignore it when given.
        uint256 again;
        ASSERT_TRUE(SignatureHashUnified(again, code, f.mtxs[t], n_in, hash_type, sv, data, &execdata, MissingDataBehavior::ABORT));
        EXPECT_EQ(again, h);
        // Not every case stores its message, so the check is conditional and counted; the counter
        // is tested at the end.
        if (!c["message"].isNull()) {
            ++with_message;
            // The hash is the tagged SHA-256 of exactly these message bytes.
            HashWriter w{tagged};
            w.write(AsBytes(std::span<const unsigned char>{ParseHex(c["message"].get_str())}));
            EXPECT_EQ(w.GetSHA256(), h) << what;
        }
    }
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(refused, 0u);
    EXPECT_GT(with_message, 0u);
}

// Finds the cases for transaction 0 with hash type 0x21, version 1 and an empty script code, and
// checks their stored message field by field.
TEST(SighashTest, UnifiedMessageOfTheModernOpcodes)
{
    // 0x21 at WITNESS_V0 with an empty script code: 11 bytes of fields 1 to 5, four digests, the
    // outputs digest, the version byte, the input index and the empty script code: 177 bytes.
    const Fixture& f = GetFixture();
    bool found = false;
    for (const UniValue& c : f.Cases("unified")) {
        if (c["tx"].getInt<int>() != 0 || c["hash_type"].getInt<int>() != 0x21 || c["sigversion"].getInt<int>() != 1 ||
            !c["script_code"].get_str().empty()) {
            continue;
        }
        const Bytes msg = ParseHex(c["message"].get_str());
        // A fatal check, because the fixed offsets below would read past the end of a shorter
        // message.
        ASSERT_EQ(msg.size(), 177u);
        const CMutableTransaction& mtx = f.mtxs[0];
        const PrecomputedTransactionData data = f.Full(0);
        const unsigned int n_in = c["in"].getInt<unsigned int>();
        // Spot-check the layout against the transaction itself.
        EXPECT_EQ(msg[0], 0x00);
        EXPECT_EQ(msg[1], 0x21);
        EXPECT_EQ(ReadLE32(&msg[2]), mtx.version);
        EXPECT_EQ(ReadLE32(&msg[6]), mtx.nLockTime);
        EXPECT_EQ(msg[10], 0x00);
        // The first five fields take 1 + 1 + 4 + 4 + 1 = 11 bytes, so the first digest starts at
        // offset 11.
        EXPECT_TRUE(std::equal(data.m_prevouts_sha256.begin(), data.m_prevouts_sha256.end(), msg.begin() + 11));
        // Four digests of 32 bytes lie between: 11 + 4 * 32 = 139. The outputs digest then ends at
        // 171, where the version byte stands, followed by four bytes of input index.
        EXPECT_TRUE(std::equal(data.m_outputs_sha256.begin(), data.m_outputs_sha256.end(), msg.begin() + 139));
        EXPECT_EQ(msg[171], 0x01);
        EXPECT_EQ(ReadLE32(&msg[172]), n_in);
        // An empty script code is serialized as its length alone, a single zero byte.
        EXPECT_EQ(msg[176], 0x00);
        // The checker's unified sighash of the input is this message.
        MutableTransactionSignatureChecker checker(&mtx, n_in, 0, data, MissingDataBehavior::ABORT);
        uint256 h;
        // The checker is given neither a script code nor a hash type, so it has to arrive by
        // itself at 0x21, the v0 version and the empty script that this case describes.
        ASSERT_TRUE(checker.UnifiedSighash(h));
        EXPECT_EQ(HashHex(h), c["hash"].get_str());
        found = true;
    }
    // Fails if no case passed the filter, in which case none of the checks in the loop would have
    // run.
    EXPECT_TRUE(found);
}

// Pairs each stored BASE message with the v0 message for the same input and hash type. The two
// versions must be told apart by one byte, so that a signature for one does not hash the same as
// for the other.
TEST(SighashTest, UnifiedBaseAndWitnessV0DifferOnlyInVersionByte)
{
    const Fixture& f = GetFixture();
    std::map<std::pair<int, int>, std::string> base;
    size_t compared = 0;
    for (const UniValue& c : f.Cases("unified")) {
        if (c["message"].isNull()) continue;
        // The key leaves out the transaction and the script code. Cases that store a message must
        // therefore agree in both whenever they share a key, or more than one byte would differ.
        const auto key = std::make_pair(c["in"].getInt<int>(), c["hash_type"].getInt<int>());
        if (c["sigversion"].getInt<int>() == 0) {
            base[key] = c["message"].get_str();
            continue;
        }
        // The fixture has to list a BASE case before its v0 partner, since the map is filled in
        // the same pass.
        ASSERT_TRUE(base.count(key));
        const Bytes a = ParseHex(base[key]);
        const Bytes b = ParseHex(c["message"].get_str());
        ASSERT_EQ(a.size(), b.size());
        std::vector<size_t> diffs;
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i] != b[i]) diffs.push_back(i);
        }
        // Exactly one position may differ, which makes the two reads of diffs[0] valid; that byte
        // must be 0 for BASE and 1 for v0.
        ASSERT_EQ(diffs.size(), 1u);
        EXPECT_EQ(a[diffs[0]], 0);
        EXPECT_EQ(b[diffs[0]], 1);
        ++compared;
    }
    EXPECT_GT(compared, 0u);
}

TEST(SighashTest, UnifiedHashTypeRules)
{
    CMutableTransaction mtx = SmallTx(2, 2);
    PrecomputedTransactionData data;
    // Force makes all digests available, so the false results in this test come from the hash type
    // or from the absent output.
    data.Init(mtx, {CTxOut{1, TAPROOT_SPK}, CTxOut{2, V0_KEYHASH_SPK}}, true);
    ScriptExecutionData execdata;
    execdata.m_annex_init = true;
    execdata.m_tapleaf_hash_init = true;
    execdata.m_codeseparator_pos_init = true;
    // The value that tapscript uses when no code separator has been executed.
    execdata.m_codeseparator_pos = 0xffffffff;
    auto hash = [&](int32_t ht, SigVersion sv, uint256& out) {
        return SignatureHashUnified(out, CScript(), mtx, 0, ht, sv, data, &execdata, MissingDataBehavior::ABORT);
    };
    uint256 h20, h21, h24, h60, tmp;
    for (SigVersion sv : {SigVersion::BASE, SigVersion::WITNESS_V0, SigVersion::TAPROOT, SigVersion::TAPSCRIPT}) {
        const bool taproot = sv == SigVersion::TAPROOT || sv == SigVersion::TAPSCRIPT;
        // Without bit 0x20 no version has a unified message.
        for (int32_t ht : {0x00, 0x01, 0x02, 0x03, 0x81, 0x40, 0x1f}) EXPECT_FALSE(hash(ht, sv, tmp)) << ht;
        ASSERT_TRUE(hash(0x21, sv, h21));
        // The versions part here. The taproot ones accept 0x21 but refuse 0x20 and 0x24, whose
        // output modes are 0 and 4, as well as 0x60 and 0x61 with the extra bit 0x40, and 0x121,
        // which does not fit in one byte. The older two accept all of these.
        EXPECT_EQ(hash(0x20, sv, h20), !taproot);
        EXPECT_EQ(hash(0x24, sv, h24), !taproot);
        EXPECT_EQ(hash(0x60, sv, h60), !taproot);
        EXPECT_EQ(hash(0x61, sv, tmp), !taproot);
        EXPECT_EQ(hash(0x121, sv, tmp), !taproot);
        if (!taproot) {
            // Output modes 0 and 4 commit to all outputs like ALL; only the hash-type byte differs.
            EXPECT_NE(h20, h21);
            EXPECT_NE(h24, h21);
            // Raises the second output from 2000 to 2001 and prepares new digests, since those in
            // data describe the old outputs. The inputs are unchanged, so the spent outputs can be
            // copied over.
            CMutableTransaction other = mtx;
            other.vout[1].nValue += 1;
            PrecomputedTransactionData other_data;
            other_data.Init(other, std::vector<CTxOut>(data.m_spent_outputs), true);
            uint256 o;
            ASSERT_TRUE(SignatureHashUnified(o, CScript(), other, 0, 0x24, sv, other_data, nullptr, MissingDataBehavior::ABORT));
            // Mode 4 covers the outputs, so the changed amount shows. Under 0x22, tested next, the
            // outputs are left out and both transactions hash alike.
            EXPECT_NE(o, h24);
            ASSERT_TRUE(SignatureHashUnified(o, CScript(), other, 0, 0x22, sv, other_data, nullptr, MissingDataBehavior::ABORT));
            ASSERT_TRUE(hash(0x22, sv, tmp));
            EXPECT_EQ(o, tmp);
        }
    }
    // SINGLE without a matching output fails for every version.
    CMutableTransaction one_out = SmallTx(2, 1);
    PrecomputedTransactionData d1;
    d1.Init(one_out, {CTxOut{1, TAPROOT_SPK}, CTxOut{2, V0_KEYHASH_SPK}}, true);
    for (SigVersion sv : {SigVersion::BASE, SigVersion::WITNESS_V0, SigVersion::TAPROOT, SigVersion::TAPSCRIPT}) {
        // Input 0 is matched by the only output; input 1 is not, with or without the high bit that
        // turns 0x23 into 0xa3.
        EXPECT_TRUE(SignatureHashUnified(tmp, CScript(), one_out, 0, 0x23, sv, d1, &execdata, MissingDataBehavior::ABORT));
        EXPECT_FALSE(SignatureHashUnified(tmp, CScript(), one_out, 1, 0x23, sv, d1, &execdata, MissingDataBehavior::ABORT));
        EXPECT_FALSE(SignatureHashUnified(tmp, CScript(), one_out, 1, 0xa3, sv, d1, &execdata, MissingDataBehavior::ABORT));
    }
}

TEST(SighashTest, UnifiedMissingData)
{
    // A transaction without taproot inputs, prepared without force: no spent-output digests.
    CMutableTransaction mtx = SmallTx(1, 1);
    // A witness on an input that spends a v0 output lets Init compute the v0 digests without
    // force. No input spends a taproot output, so the spent amounts and scripts stay undigested.
    mtx.vin[0].scriptWitness.stack = {Bytes(71, 1), Bytes(33, 2)};
    PrecomputedTransactionData data;
    data.Init(mtx, {CTxOut{7, V0_KEYHASH_SPK}}, false);
    EXPECT_TRUE(data.m_segwit_v0_ready);
    EXPECT_FALSE(data.m_taproot_ready);
    uint256 h;
    // The same gap is tried both ways: REJECT reports it as false, while ABORT raises a check
    // failure whose text is captured and searched.
    EXPECT_FALSE(SignatureHashUnified(h, CScript(), mtx, 0, 0x21, SigVersion::WITNESS_V0, data, nullptr, MissingDataBehavior::REJECT));
    EXPECT_NE(CheckFailureText([&] {
                  SignatureHashUnified(h, CScript(), mtx, 0, 0x21, SigVersion::WITNESS_V0, data, nullptr, MissingDataBehavior::ABORT);
              }).find("Missing data"),
              std::string::npos);
    // The taproot versions need execution data with the annex settled, and tapscript its leaf and separator.
    PrecomputedTransactionData full;
    full.Init(mtx, {CTxOut{7, V0_KEYHASH_SPK}}, true);
    ScriptExecutionData execdata;
    EXPECT_FALSE(SignatureHashUnified(h, CScript(), mtx, 0, 0x21, SigVersion::TAPROOT, full, nullptr, MissingDataBehavior::REJECT));
    // Passing an execution data object is not enough: its annex flag is still unset. From here the
    // flags are switched on one at a time, each refusal coming just before the flag that lifts it,
    // so the order of these statements matters.
    EXPECT_FALSE(SignatureHashUnified(h, CScript(), mtx, 0, 0x21, SigVersion::TAPROOT, full, &execdata, MissingDataBehavior::REJECT));
    execdata.m_annex_init = true;
    EXPECT_TRUE(SignatureHashUnified(h, CScript(), mtx, 0, 0x21, SigVersion::TAPROOT, full, &execdata, MissingDataBehavior::REJECT));
    EXPECT_FALSE(SignatureHashUnified(h, CScript(), mtx, 0, 0x21, SigVersion::TAPSCRIPT, full, &execdata, MissingDataBehavior::REJECT));
    execdata.m_tapleaf_hash_init = true;
    // The leaf hash is now known but the separator position is not, and tapscript needs both.
    EXPECT_FALSE(SignatureHashUnified(h, CScript(), mtx, 0, 0x21, SigVersion::TAPSCRIPT, full, &execdata, MissingDataBehavior::REJECT));
    execdata.m_codeseparator_pos_init = true;
    EXPECT_TRUE(SignatureHashUnified(h, CScript(), mtx, 0, 0x21, SigVersion::TAPSCRIPT, full, &execdata, MissingDataBehavior::REJECT));
    // The Schnorr message needs the taproot digests too.
    EXPECT_FALSE(SignatureHashSchnorr(h, execdata, mtx, 0, 0x00, SigVersion::TAPROOT, data, MissingDataBehavior::REJECT));
    EXPECT_NE(CheckFailureText([&] {
                  SignatureHashSchnorr(h, execdata, mtx, 0, 0x00, SigVersion::TAPROOT, data, MissingDataBehavior::ABORT);
              }).find("Missing data"),
              std::string::npos);
}

TEST(SighashTest, HandleMissingData)
{
    EXPECT_FALSE(HandleMissingData(MissingDataBehavior::REJECT));
    EXPECT_NE(CheckFailureText([] { HandleMissingData(MissingDataBehavior::ABORT); }).find("Missing data"), std::string::npos);
    // The value 7 names no enumerator, so it must stop with its own message instead of being
    // treated as one of the known behaviours.
    EXPECT_NE(CheckFailureText([] { HandleMissingData(static_cast<MissingDataBehavior>(7)); }).find("Unknown MissingDataBehavior value"),
              std::string::npos);
}

// Runs Init over combinations of witnesses, spent outputs and force, and checks the ready flags
// along with the digests. A digest that was not needed has to stay zero, so a flag and its data
// cannot drift apart.
TEST(SighashTest, InitComputesOnlyUsableDigests)
{
    struct Case {
        const char* name;
        std::vector<bool> witness;         // which inputs carry a witness
        std::vector<CScript> spent;        // empty: no spent outputs given
        bool force;
        // The expected values of m_segwit_v0_ready and m_taproot_ready.
        bool segwit_v0, taproot;
    };
    const CScript legacy = CScript() << OP_1;
    // Has the length and layout of a taproot output but version 2, so a test by size alone would
    // mistake it for one.
    const CScript almost_taproot = CScript() << OP_2 << Bytes(32, 0x11);
    // Without force, an input counts only if it has a witness: one spending a taproot output calls
    // for the taproot digests, any other for the v0 digests. If the spent outputs are unknown, a
    // witness input counts as v0. Force turns on both sets, yet the taproot one still needs the
    // spent outputs.
    const std::vector<Case> cases{
        {"no witness", {false, false}, {legacy, TAPROOT_SPK}, false, false, false},
        {"no witness, forced", {false, false}, {legacy, TAPROOT_SPK}, true, true, true},
        {"v0 witness", {true, false}, {V0_KEYHASH_SPK, legacy}, false, true, false},
        {"taproot witness", {false, true}, {legacy, TAPROOT_SPK}, false, false, true},
        {"both", {true, true}, {TAPROOT_SPK, V0_KEYHASH_SPK}, false, true, true},
        {"witness v2 counts as v0", {true, false}, {almost_taproot, legacy}, false, true, false},
        {"taproot without spent outputs", {true, true}, {}, false, true, false},
        {"forced without spent outputs", {false, false}, {}, true, true, false},
    };
    for (const Case& c : cases) {
        CMutableTransaction mtx = SmallTx(c.witness.size(), 2);
        std::vector<CTxOut> spent;
        for (size_t i = 0; i < c.witness.size(); ++i) {
            if (c.witness[i]) mtx.vin[i].scriptWitness.stack = {Bytes{1}};
            if (!c.spent.empty()) spent.emplace_back(100, c.spent[i]);
        }
        // Converted only after the witnesses are in place, because this type cannot be changed
        // later.
        const CTransaction tx{mtx};
        PrecomputedTransactionData data;
        data.Init(tx, spent, c.force);
        EXPECT_EQ(data.m_segwit_v0_ready, c.segwit_v0) << c.name;
        EXPECT_EQ(data.m_taproot_ready, c.taproot) << c.name;
        // This flag follows from the spent outputs being given, even in the first case, where no
        // digest is computed.
        EXPECT_EQ(data.m_spent_outputs_ready, !c.spent.empty()) << c.name;
        EXPECT_EQ(data.m_spent_outputs, spent) << c.name;
        // The prevouts and outputs digests are shared by both message kinds, so either one is
        // reason enough to compute them.
        const bool any = c.segwit_v0 || c.taproot;
        EXPECT_EQ(data.m_prevouts_sha256, any ? GetPrevoutsSHA256(tx) : uint256()) << c.name;
        EXPECT_EQ(data.m_outputs_sha256, any ? GetOutputsSHA256(mtx) : uint256()) << c.name;
        // The v0 message uses double SHA-256, hence the second hash over the single digest; the
        // taproot digests are single.
        EXPECT_EQ(data.m_sequences_dsha256, c.segwit_v0 ? SHA256Uint256(GetSequencesSHA256(tx)) : uint256()) << c.name;
        EXPECT_EQ(data.m_spent_amounts_sha256, c.taproot ? GetSpentAmountsSHA256(spent) : uint256()) << c.name;
        EXPECT_EQ(data.m_spent_scripts_sha256, c.taproot ? GetSpentScriptsSHA256(spent) : uint256()) << c.name;
    }
}

TEST(SighashTest, DigestHelpersKnownAnswers)
{
    // One input and one output spelt out byte by byte.
    CMutableTransaction mtx = SmallTx(1, 1);
    // The eight bytes of this amount all differ, so a wrong byte order or a truncated write would
    // change the digest.
    const std::vector<CTxOut> spent{CTxOut{0x0102030405060708, CScript() << OP_1}};
    auto sha = [](const std::string& hex) {
        HashWriter w{};
        w.write(AsBytes(std::span<const unsigned char>{ParseHex(hex)}));
        return w.GetSHA256();
    };
    // The txid is the byte 01 and 31 zero bytes, followed by the output index 0 in four bytes.
    EXPECT_EQ(GetPrevoutsSHA256(mtx), sha("01" + std::string(62, '0') + "00000000"));
    EXPECT_EQ(GetSequencesSHA256(mtx), sha("10000000"));
    // The amount 1000 is 0x3e8, stored in eight bytes as e8 03 and six zeros. The script follows
    // as its length 01 and the opcode 51.
    EXPECT_EQ(GetOutputsSHA256(mtx), sha("e803000000000000" "0151"));
    EXPECT_EQ(GetSpentAmountsSHA256(spent), sha("0807060504030201"));
    EXPECT_EQ(GetSpentScriptsSHA256(spent), sha("0151"));
}

// Collects calls that break a precondition and checks that each stops with the text of the
// condition it broke. The strings repeat the checked expressions, so rewording a check in the hash
// code means changing them here too.
TEST(SighashTest, ProgrammingErrorsStop)
{
    CMutableTransaction mtx = SmallTx(2, 2);
    PrecomputedTransactionData data;
    data.Init(mtx, {CTxOut{1, TAPROOT_SPK}, CTxOut{2, TAPROOT_SPK}}, true);
    // All of its init flags are left unset for the annex case below; the cases that need some
    // flags set make their own object.
    ScriptExecutionData execdata;
    uint256 h;
    // The callables capture local variables by reference, so they may be run only within this
    // test. Index 2 in several of them is the first one past the two inputs.
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"!m_spent_outputs_ready", [&] { data.Init(mtx, {CTxOut{1, TAPROOT_SPK}, CTxOut{2, TAPROOT_SPK}}, true); }},
        {"m_spent_outputs.size() == txTo.vin.size()", [&] { PrecomputedTransactionData d; d.Init(mtx, {CTxOut{1, TAPROOT_SPK}}, true); }},
        {"nIn < txTo.vin.size()", [&] { SignatureHash(CScript(), mtx, 2, 1, 0, SigVersion::BASE); }},
        {"nIn < txTo.vin.size()", [&] { SignatureHashUnified(h, CScript(), mtx, 2, 0x21, SigVersion::BASE, data, nullptr, MissingDataBehavior::REJECT); }},
        {"in_pos < tx_to.vin.size()", [&] { SignatureHashSchnorr(h, execdata, mtx, 2, 0, SigVersion::TAPROOT, data, MissingDataBehavior::REJECT); }},
        {"false", [&] { SignatureHashSchnorr(h, execdata, mtx, 0, 0, SigVersion::WITNESS_V0, data, MissingDataBehavior::REJECT); }},
        {"execdata.m_annex_init", [&] { SignatureHashSchnorr(h, execdata, mtx, 0, 0, SigVersion::TAPROOT, data, MissingDataBehavior::REJECT); }},
        {"execdata.m_tapleaf_hash_init", [&] {
             // With the annex settled, the leaf hash is the next thing tapscript checks; the
             // following case sets that as well to reach the separator position.
             ScriptExecutionData e;
             e.m_annex_init = true;
             SignatureHashSchnorr(h, e, mtx, 0, 0, SigVersion::TAPSCRIPT, data, MissingDataBehavior::REJECT);
         }},
        {"execdata.m_codeseparator_pos_init", [&] {
             ScriptExecutionData e;
             e.m_annex_init = true;
             e.m_tapleaf_hash_init = true;
             SignatureHashSchnorr(h, e, mtx, 0, 0, SigVersion::TAPSCRIPT, data, MissingDataBehavior::REJECT);
         }},
        {"sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0",
         [&] { SignatureHash(CScript(), mtx, 0, 1, 0, SigVersion::TAPROOT); }},
    };
    for (const auto& [text, f] : cases) {
        const std::string got = CheckFailureText(f);
        EXPECT_NE(got.find(text), std::string::npos) << text << " / " << got;
    }
    // An empty spent-output vector leaves the object open for a later one.
    PrecomputedTransactionData late;
    // The size check does not apply to an empty vector, and the object is not marked as having its
    // outputs. The second call can therefore supply them, whereas a repeat after a full Init
    // fails, as the first case above shows.
    late.Init(mtx, {}, false);
    EXPECT_FALSE(late.m_spent_outputs_ready);
    late.Init(mtx, {CTxOut{1, TAPROOT_SPK}, CTxOut{2, TAPROOT_SPK}}, true);
    EXPECT_TRUE(late.m_spent_outputs_ready);
    EXPECT_TRUE(late.m_taproot_ready);
}
