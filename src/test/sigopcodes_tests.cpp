/*
 * Feeds the signature opcodes and their encoding helpers with tables of hand-built inputs and
 * compares the outcome with a written-down result. ECDSA and Schnorr inputs are byte patterns that
 * merely have the right shape, because a ScriptedChecker answers for the cryptography and records
 * the calls, script codes and rules it was given. The ML-DSA tests instead use generated keys and
 * signatures over MESSAGE, which the checker hands out as the signature hash. Most interpreter
 * tables go through RunCases, while tests that inspect the checker or the remaining budget after
 * every case run their own loop.
 */
#include <script/interpreter.h>

#include <crypto/hex_base.h>
#include <script/modernsig.h>
#include <test/util/scripted_checker.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Stack = std::vector<Bytes>;

constexpr SigVersion BASE = SigVersion::BASE;
constexpr SigVersion V0 = SigVersion::WITNESS_V0;
constexpr SigVersion TAP = SigVersion::TAPSCRIPT;

Bytes H(std::string_view hex) { return ParseHex(hex); }

/** DER signature 0x30 len 0x02 lenR R 0x02 lenS S followed by the hash type. */
Bytes Der(const Bytes& r, const Bytes& s, unsigned char hashtype)
{
    // The length byte counts the two tags, the two length bytes, R and S, but neither the 0x30
    // header pair nor the hash type. With 32-byte R and S it is 4 + 32 + 32 = 68 (0x44) and the
    // whole signature takes 71 bytes. Nothing is padded or normalised here, so callers can build
    // malformed numbers on purpose.
    Bytes sig{0x30, static_cast<unsigned char>(4 + r.size() + s.size()), 0x02, static_cast<unsigned char>(r.size())};
    sig.insert(sig.end(), r.begin(), r.end());
    sig.push_back(0x02);
    sig.push_back(static_cast<unsigned char>(s.size()));
    sig.insert(sig.end(), s.begin(), s.end());
    sig.push_back(hashtype);
    return sig;
}

// Signatures differ only in R and hash type. A fill from 0x01 to 0x7f keeps R strict DER, since
// the top bit stays clear and no leading zero appears; S of repeated 0x22 lies below half the
// order and so passes the low-S rule. The default hash type 0x21 passes strict encoding only
// together with the hardfork flag.
Bytes Sig(unsigned char r_fill, unsigned char hashtype = 0x21) { return Der(Bytes(32, r_fill), Bytes(32, 0x22), hashtype); }

// The defaults give the shape of a compressed key. The bytes need not be a point on the curve,
// because the encoding rules look at prefix and length and the scripted checker compares no curve
// points. The size must be at least 1, as the prefix overwrites the first byte.
Bytes Key(unsigned char fill, unsigned char prefix = 0x02, size_t size = 33)
{
    Bytes k(size, fill);
    k[0] = prefix;
    return k;
}

// Largest S that the low-S rule accepts; the next constant is the first one it refuses.
const Bytes HALF_ORDER = H("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0");
const Bytes HALF_ORDER_PLUS_1 = H("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a1");
// The order has its top bit set, so it needs a leading zero byte to stay a positive DER integer.
// That makes it 33 bytes long.
const Bytes ORDER = H("00fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");

// One interpreter run and its expected outcome. In the stack columns Stack{} is an empty stack,
// Stack{{}} holds one empty item, which is how false is pushed, and Stack{{1}} holds the single
// byte 01, which is true.
struct EvalCase {
    std::string name;
    Stack stack;
    CScript script;
    uint32_t flags;
    SigVersion sigversion;
    ScriptError error;
    // When left out, the final stack is not compared. That differs from Stack{}, which demands
    // that nothing remains.
    std::optional<Stack> result{};
};

// Each case gets its own copy of the stack and a new budget, so cases cannot affect one another
// through these. The checker is shared by the whole table, so the counters it keeps add up over
// all cases; a test that reads them afterwards has to expect the total.
void RunCases(const std::vector<EvalCase>& cases, const ScriptedChecker& checker, int64_t budget = 1000)
{
    for (const EvalCase& c : cases) {
        Stack stack = c.stack;
        ScriptExecutionData execdata;
        // A tapscript signature check aborts unless the budget is marked as set, so both fields
        // are filled in before the run, whatever the signature version.
        execdata.m_validation_weight_left_init = true;
        execdata.m_validation_weight_left = budget;
        // Starting from OK means that a failing script which left the error unset would show up as
        // a mismatch.
        ScriptError err = SCRIPT_ERR_OK;
        const bool ok = EvalScript(stack, c.script, c.flags, checker, c.sigversion, execdata, &err);
        EXPECT_EQ(ok, c.error == SCRIPT_ERR_OK) << c.name;
        EXPECT_EQ(err, c.error) << c.name << ": " << ScriptErrorText(err);
        if (c.result) {
            EXPECT_EQ(stack, *c.result) << c.name;
        }
    }
}

} // namespace

// Sizes include the hash type byte. Seven bytes are fixed, so one-byte R and S give 7 + 1 + 1 = 9,
// the minimum, and 33-byte R and S give 7 + 33 + 33 = 73, the maximum. The last six rows each
// change a single byte of the 9-byte form, so each one fails for exactly one reason.
TEST(SigOpcodesTest, StrictDer)
{
    const Bytes r(32, 0x11), s(32, 0x22);
    const std::vector<std::pair<Bytes, bool>> cases = {
        {Der(r, s, 0x01), true},
        {H("300602010102010101"), true}, // the shortest form, 9 bytes
        {H("3006020101020101"), false},  // 8 bytes
        {Der(Bytes(33, 0x11), Bytes(33, 0x22), 0x01), true},                   // 73 bytes
        {Der(Bytes(34, 0x11), Bytes(33, 0x22), 0x01), false},                  // 74 bytes
        {Der({0x00, 0x80}, s, 0x01), true},                                    // padding needed for a top bit
        {Der({0x00, 0x7f}, s, 0x01), false},                                   // needless padding of R
        {Der(r, {0x00, 0x01}, 0x01), false},                                   // needless padding of S
        {Der({0x80}, s, 0x01), false},                                         // negative R
        {Der(r, {0x80}, 0x01), false},                                         // negative S
        {Der({}, s, 0x01), false},                                             // empty R
        {Der(r, {}, 0x01), false},                                             // empty S
        {H("310602010102010101"), false},                                      // not a sequence
        {H("300702010102010101"), false},                                      // wrong total length
        {H("300603010102010101"), false},                                      // R not an integer
        {H("300602010103010101"), false},                                      // S not an integer
        {H("300602010102020101"), false},                                      // S length past the end
        {H("300602050102010101"), false},                                      // R length past the end
    };
    for (const auto& [sig, strict] : cases) {
        EXPECT_EQ(IsStrictDerSignature(sig), strict) << HexStr(sig);
    }
}

// Any of the three flags (DER, low S, strict) brings in the DER check, while the hash type is
// judged only under strict encoding. There the bits 0x80 and 0x20 are set aside and the rest must
// be 1, 2 or 3: 0xa1 leaves 1 and is defined, 0x24 leaves 4 and is not. An undefined type is
// reported as such even without the hardfork flag; a defined one with bit 0x20 then needs that
// flag. An empty signature passes, as it is the regular way to fail a check.
TEST(SigOpcodesTest, SignatureEncoding)
{
    const uint32_t strict = SCRIPT_VERIFY_STRICT_ENCODING;
    const uint32_t hf = SCRIPT_VERIFY_HARDFORK;
    const Bytes r(32, 0x11);
    struct Case {
        Bytes sig;
        uint32_t flags;
        ScriptError error;
    };
    const std::vector<Case> cases = {
        {{}, strict | SCRIPT_VERIFY_LOW_S_SIGNATURES, SCRIPT_ERR_OK},
        {{0x01}, 0, SCRIPT_ERR_OK},
        {{0x01}, SCRIPT_VERIFY_DER_SIGNATURES, SCRIPT_ERR_SIG_DER},
        {{0x01}, SCRIPT_VERIFY_LOW_S_SIGNATURES, SCRIPT_ERR_SIG_DER},
        {{0x01}, strict, SCRIPT_ERR_SIG_DER},
        {Der(r, HALF_ORDER, 0x01), SCRIPT_VERIFY_LOW_S_SIGNATURES, SCRIPT_ERR_OK},
        {Der(r, HALF_ORDER_PLUS_1, 0x01), SCRIPT_VERIFY_LOW_S_SIGNATURES, SCRIPT_ERR_SIG_HIGH_S},
        {Der(r, HALF_ORDER_PLUS_1, 0x01), SCRIPT_VERIFY_DER_SIGNATURES, SCRIPT_ERR_OK},
        // S at or above the group order cannot verify; the verification rejects it.
        {Der(r, ORDER, 0x01), SCRIPT_VERIFY_LOW_S_SIGNATURES, SCRIPT_ERR_OK},
        {Der(r, HALF_ORDER, 0x07), SCRIPT_VERIFY_LOW_S_SIGNATURES, SCRIPT_ERR_OK}, // hash type unchecked
        {Der(r, HALF_ORDER, 0x01), strict, SCRIPT_ERR_OK},
        {Der(r, HALF_ORDER, 0x83), strict, SCRIPT_ERR_OK},
        {Der(r, HALF_ORDER, 0x00), strict, SCRIPT_ERR_SIG_HASHTYPE},
        {Der(r, HALF_ORDER, 0x04), strict, SCRIPT_ERR_SIG_HASHTYPE},
        {Der(r, HALF_ORDER, 0x84), strict | hf, SCRIPT_ERR_SIG_HASHTYPE},
        {Der(r, HALF_ORDER, 0x21), strict, SCRIPT_ERR_SIG_HARDFORK_INACTIVE},
        {Der(r, HALF_ORDER, 0x21), strict | hf, SCRIPT_ERR_OK},
        {Der(r, HALF_ORDER, 0xa1), strict, SCRIPT_ERR_SIG_HARDFORK_INACTIVE},
        {Der(r, HALF_ORDER, 0xa1), strict | hf, SCRIPT_ERR_OK},
        {Der(r, HALF_ORDER, 0x23), strict, SCRIPT_ERR_SIG_HARDFORK_INACTIVE},
        {Der(r, HALF_ORDER, 0x24), strict, SCRIPT_ERR_SIG_HASHTYPE},
        {Der(r, HALF_ORDER, 0x24), strict | hf, SCRIPT_ERR_SIG_HASHTYPE},
        {Der(r, HALF_ORDER, 0x20), strict | hf, SCRIPT_ERR_SIG_HASHTYPE},
        {Der(r, HALF_ORDER, 0x01), strict | hf, SCRIPT_ERR_OK},
    };
    for (const Case& c : cases) {
        // The start value is a marker: on success the function must leave the error untouched, so
        // the expected value is then still UNKNOWN.
        ScriptError err = SCRIPT_ERR_UNKNOWN;
        EXPECT_EQ(CheckEcdsaSigEncoding(c.sig, c.flags, &err), c.error == SCRIPT_ERR_OK) << HexStr(c.sig);
        EXPECT_EQ(err, c.error == SCRIPT_ERR_OK ? SCRIPT_ERR_UNKNOWN : c.error) << HexStr(c.sig);
    }
}

// Strict encoding wants 33 bytes starting with 02 or 03, or 65 bytes starting with 04, so a
// correct prefix with the other length is refused too. The compressed-key rule is separate: it
// bites in witness v0 and not at base, and it works without the strict flag, in which case even an
// empty key is reported as uncompressed.
TEST(SigOpcodesTest, PubKeyEncoding)
{
    const uint32_t strict = SCRIPT_VERIFY_STRICT_ENCODING;
    const uint32_t compressed = SCRIPT_VERIFY_WITNESS_COMPRESSED_KEYS;
    struct Case {
        Bytes key;
        uint32_t flags;
        SigVersion sigversion;
        ScriptError error;
    };
    const std::vector<Case> cases = {
        {Key(1, 0x02), strict, BASE, SCRIPT_ERR_OK},
        {Key(1, 0x03), strict | compressed, V0, SCRIPT_ERR_OK},
        {Key(1, 0x04, 65), strict, BASE, SCRIPT_ERR_OK},
        {Key(1, 0x04, 65), strict | compressed, BASE, SCRIPT_ERR_OK},
        {Key(1, 0x04, 65), strict | compressed, V0, SCRIPT_ERR_WITNESS_UNCOMPRESSED_KEY},
        {Key(1, 0x04, 65), compressed, V0, SCRIPT_ERR_WITNESS_UNCOMPRESSED_KEY},
        {Key(1, 0x02, 32), strict, BASE, SCRIPT_ERR_PUBKEY_ENCODING},
        {Key(1, 0x02, 32), 0, BASE, SCRIPT_ERR_OK},
        {Key(1, 0x04, 33), strict, BASE, SCRIPT_ERR_PUBKEY_ENCODING},
        {Key(1, 0x02, 65), strict, BASE, SCRIPT_ERR_PUBKEY_ENCODING},
        {Key(1, 0x05, 33), strict, BASE, SCRIPT_ERR_PUBKEY_ENCODING},
        {Key(1, 0x06, 65), strict, BASE, SCRIPT_ERR_PUBKEY_ENCODING},
        {{}, strict, BASE, SCRIPT_ERR_PUBKEY_ENCODING},
        {{}, compressed, V0, SCRIPT_ERR_WITNESS_UNCOMPRESSED_KEY},
    };
    for (const Case& c : cases) {
        ScriptError err = SCRIPT_ERR_UNKNOWN;
        EXPECT_EQ(CheckEcdsaPubKeyEncoding(c.key, c.flags, c.sigversion, &err), c.error == SCRIPT_ERR_OK) << HexStr(c.key);
        EXPECT_EQ(err, c.error == SCRIPT_ERR_OK ? SCRIPT_ERR_UNKNOWN : c.error) << HexStr(c.key);
    }
}

// Matches count only where an opcode starts. In 4c0201aa01aa the push 4c 02 owns the first 01aa as
// its data, so only the second is removed and 4c0201aa remains. An empty pattern removes nothing
// and returns 0 instead of matching everywhere.
TEST(SigOpcodesTest, DeleteScriptOccurrences)
{
    struct Case {
        std::string script, pattern, result;
        int found;
    };
    const std::vector<Case> cases = {
        {"01aa01aa51", "", "01aa01aa51", 0},
        {"01aa01aa51", "01aa", "51", 2},
        {"5101aa5101aa", "01aa", "5151", 2},
        {"0201aa", "01aa", "0201aa", 0},             // inside another push's data
        {"4c0201aa01aa", "01aa", "4c0201aa", 1},     // only the boundary occurrence
        {"01aa01aa4c", "01aa", "4c", 2},             // the unreadable rest is kept
        {"51ac", "01aa", "51ac", 0},
        {"00", "00", "", 1},
        {"0000510000", "0000", "51", 2},             // a two-op pattern, at boundaries
        {"510000", "5100", "00", 1},
    };
    for (const Case& c : cases) {
        const Bytes bytes = H(c.script), pattern = H(c.pattern);
        CScript script(bytes.begin(), bytes.end());
        // The call edits the script in place and returns the number of removals, so the comparison
        // of the remaining bytes has to come after it.
        EXPECT_EQ(DeleteScriptOccurrences(script, CScript(pattern.begin(), pattern.end())), c.found) << c.script;
        EXPECT_EQ(HexStr(script), c.result) << c.script;
    }
}

// The key is on top of the stack and the signature below it. The signature encoding is judged
// first, then the key encoding, and only then is the checker asked. A failed check is not an error
// in itself: OP_CHECKSIG pushes an empty item, and the script fails only through the VERIFY form
// or, for a non-empty signature, through the nullfail flag.
TEST(SigOpcodesTest, CheckSig)
{
    // The bad signature is as well formed as the good one but is not on the checker's list, so it
    // passes the encoding rules and fails at verification.
    const Bytes pk = Key(0x33), sig = Sig(0x11), bad = Sig(0x12);
    ScriptedChecker checker;
    checker.ecdsa_valid = {{sig, pk}};
    const uint32_t hf = SCRIPT_VERIFY_HARDFORK | SCRIPT_VERIFY_STRICT_ENCODING;
    const uint32_t nullfail = SCRIPT_VERIFY_EMPTY_FAILED_SIGS;
    const CScript cs = CScript() << OP_CHECKSIG;
    const CScript csv = CScript() << OP_CHECKSIGVERIFY;
    RunCases({
        {"valid", {sig, pk}, cs, hf, V0, SCRIPT_ERR_OK, Stack{{1}}},
        {"valid verify", {sig, pk}, csv, hf, BASE, SCRIPT_ERR_OK, Stack{}},
        {"invalid", {bad, pk}, cs, hf, V0, SCRIPT_ERR_OK, Stack{{}}},
        {"invalid verify", {bad, pk}, csv, hf, V0, SCRIPT_ERR_CHECKSIGVERIFY},
        {"invalid nullfail", {bad, pk}, cs, hf | nullfail, V0, SCRIPT_ERR_FAILED_SIG_NOT_ZERO},
        {"empty nullfail", {{}, pk}, cs, hf | nullfail, V0, SCRIPT_ERR_OK, Stack{{}}},
        {"empty verify", {{}, pk}, csv, hf | nullfail, V0, SCRIPT_ERR_CHECKSIGVERIFY},
        {"hash type without hardfork", {sig, pk}, cs, SCRIPT_VERIFY_STRICT_ENCODING, V0, SCRIPT_ERR_SIG_HARDFORK_INACTIVE},
        {"undefined hash type", {Sig(0x11, 0x24), pk}, cs, hf, V0, SCRIPT_ERR_SIG_HASHTYPE},
        {"not der", {{0x30, 0x01}, pk}, cs, SCRIPT_VERIFY_DER_SIGNATURES, BASE, SCRIPT_ERR_SIG_DER},
        {"high s", {Der(Bytes(32, 0x11), HALF_ORDER_PLUS_1, 0x21), pk}, cs, SCRIPT_VERIFY_LOW_S_SIGNATURES, BASE,
         SCRIPT_ERR_SIG_HIGH_S},
        {"bad key", {sig, Key(0x33, 0x07)}, cs, hf, BASE, SCRIPT_ERR_PUBKEY_ENCODING},
        {"uncompressed in v0", {sig, Key(0x33, 0x04, 65)}, cs, hf | SCRIPT_VERIFY_WITNESS_COMPRESSED_KEYS, V0,
         SCRIPT_ERR_WITNESS_UNCOMPRESSED_KEY},
        {"sig checked before key", {{0x01}, Key(0x33, 0x07)}, cs, hf, BASE, SCRIPT_ERR_SIG_DER},
        {"no flags", {sig, pk}, cs, 0, BASE, SCRIPT_ERR_OK, Stack{{1}}},
    }, checker);

    // The rules handed to the checker follow the hardfork flag.
    ScriptedChecker rules_checker;
    // This checker has no valid pairs, so both checks fail. The script still succeeds because
    // OP_CHECKSIG then just pushes an empty item. Strict encoding is left off so that hash type
    // 0x21 gets as far as the checker in the run without the hardfork flag.
    Stack stack{sig, pk};
    ASSERT_TRUE(EvalScript(stack, cs, 0, rules_checker, V0));
    // The first run replaced both items by its result, so they have to be put back.
    stack = {sig, pk};
    ASSERT_TRUE(EvalScript(stack, cs, SCRIPT_VERIFY_HARDFORK, rules_checker, V0));
    EXPECT_EQ(rules_checker.rules_seen,
              (std::vector<SighashRules>{SighashRules::TAPROOT_ONLY, SighashRules::ALLOW_UNIFIED}));
}

// Looks at the script code that reaches the checker when the signature is pushed by the script
// itself. Base removes that push before hashing, whereas v0 hashes the code as it stands. With the
// fixed-code flag, base fails on finding the signature instead of removing it.
TEST(SigOpcodesTest, SignedScriptCode)
{
    const Bytes pk = Key(0x33), sig = Sig(0x11);
    const CScript tail = CScript() << pk << OP_CHECKSIG;
    const CScript with_sig = CScript() << sig << pk << OP_CHECKSIG;
    // The second separator is the last one executed, so the signed code shrinks to OP_CHECKSIG
    // alone. The signature push lies before it, which is why base and v0 agree here.
    const CScript separated = CScript() << sig << OP_CODESEPARATOR << pk << OP_CODESEPARATOR << OP_CHECKSIG;
    struct Case {
        std::string name;
        CScript script;
        uint32_t flags;
        SigVersion sigversion;
        ScriptError error;
        // Without a value the run must fail before the checker is asked, and the loop then expects
        // zero calls.
        std::optional<CScript> code;
    };
    const std::vector<Case> cases = {
        {"base drops the signature", with_sig, 0, BASE, SCRIPT_ERR_OK, tail},
        {"v0 keeps it", with_sig, 0, V0, SCRIPT_ERR_OK, with_sig},
        {"fixed script code", with_sig, SCRIPT_VERIFY_FIXED_SCRIPTCODE, BASE, SCRIPT_ERR_SIG_IN_SCRIPTCODE, std::nullopt},
        {"fixed script code in v0", with_sig, SCRIPT_VERIFY_FIXED_SCRIPTCODE, V0, SCRIPT_ERR_OK, with_sig},
        {"after the last separator", separated, 0, V0, SCRIPT_ERR_OK, CScript() << OP_CHECKSIG},
        {"after the last separator, base", separated, 0, BASE, SCRIPT_ERR_OK, CScript() << OP_CHECKSIG},
    };
    for (const Case& c : cases) {
        // A new checker per case keeps the recorded codes to those of one run, so exactly one
        // entry can be demanded.
        ScriptedChecker checker;
        checker.ecdsa_valid = {{sig, pk}};
        Stack stack;
        ScriptError err;
        EXPECT_EQ(EvalScript(stack, c.script, c.flags, checker, c.sigversion, &err), c.error == SCRIPT_ERR_OK) << c.name;
        EXPECT_EQ(err, c.error) << c.name;
        if (c.code) {
            ASSERT_EQ(checker.script_codes.size(), 1U) << c.name;
            EXPECT_EQ(HexStr(checker.script_codes[0]), HexStr(*c.code)) << c.name;
        } else {
            EXPECT_EQ(checker.ecdsa_calls, 0) << c.name;
        }
    }

    // A signature given on the stack is not in the code, so the fixed-code rule has nothing to find.
    ScriptedChecker checker;
    checker.ecdsa_valid = {{sig, pk}};
    Stack stack{sig};
    ScriptError err;
    EXPECT_TRUE(EvalScript(stack, tail, SCRIPT_VERIFY_FIXED_SCRIPTCODE, checker, BASE, &err));
    EXPECT_EQ(stack, Stack{{1}});
}

// From the bottom, the opcode reads a dummy item, the signatures, their count, the keys and the
// key count. Signatures must come in the order of their keys, though keys may be skipped: s1 with
// s3 passes, while s2 followed by s1 fails, because s1 fits only k1 and no key below it is left
// for s2.
TEST(SigOpcodesTest, CheckMultisig)
{
    const Bytes k1 = Key(0x41), k2 = Key(0x42), k3 = Key(0x43);
    const Bytes s1 = Sig(0x11), s2 = Sig(0x12), s3 = Sig(0x13);
    ScriptedChecker checker;
    checker.ecdsa_valid = {{s1, k1}, {s2, k2}, {s3, k3}};
    const uint32_t flags = SCRIPT_VERIFY_HARDFORK | SCRIPT_VERIFY_STRICT_ENCODING | SCRIPT_VERIFY_EMPTY_MULTISIG_DUMMY;
    const uint32_t nullfail = SCRIPT_VERIFY_EMPTY_FAILED_SIGS;
    const CScript keys3 = CScript() << k1 << k2 << k3 << OP_3;
    // Builds everything except the dummy, which each case supplies through its starting stack.
    // That lets the same script run with an empty dummy, a non-empty one or none at all.
    const auto ms = [&](const Stack& sigs, opcodetype op = OP_CHECKMULTISIG) {
        CScript s;
        for (const Bytes& sig : sigs) s << sig;
        s.PushInteger(static_cast<int64_t>(sigs.size()));
        s.insert(s.end(), keys3.begin(), keys3.end());
        return s << op;
    };
    // Twenty keys are accepted and twenty-one are not, so the two lists sit on either side of the
    // limit.
    CScript keys20, keys21;
    for (int i = 0; i < 20; ++i) keys20 << Key(static_cast<unsigned char>(i));
    keys21 = keys20;
    keys21 << Key(0x77);
    // With no signatures required, no key is ever tried and the outcome depends on the number of
    // keys alone. Unlike ms, this pushes the dummy itself, so its cases start from an empty stack.
    const auto zero_of = [](const CScript& keys, int count) {
        CScript s = CScript() << OP_0 << OP_0; // dummy, no signatures
        s.insert(s.end(), keys.begin(), keys.end());
        s.PushInteger(count);
        return s << OP_CHECKMULTISIG;
    };
    const auto nops = [](int n) {
        CScript s;
        for (int i = 0; i < n; ++i) s << OP_NOP;
        return s;
    };
    // Joins raw script bytes; the first argument is taken by value and serves as the result. In
    // the unexecuted case 190 NOPs, OP_IF, OP_CHECKMULTISIG and OP_ENDIF make 193 counted
    // operations. Counting the 20 keys as well would give 213 and break the limit of 201, so
    // success shows that keys count only when the opcode runs.
    const auto cat = [](CScript a, const CScript& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };

    // An encoding error in a signature or key that gets tried ends the script, unlike a signature
    // that merely matches no key. Tapscript refuses both multisig opcodes outright, even with
    // valid signatures on the stack.
    RunCases({
        {"2-of-3", {{}}, ms({s1, s2}), flags, BASE, SCRIPT_ERR_OK, Stack{{1}}},
        {"2-of-3 skipping a key", {{}}, ms({s1, s3}), flags, V0, SCRIPT_ERR_OK, Stack{{1}}},
        {"3-of-3", {{}}, ms({s1, s2, s3}), flags, V0, SCRIPT_ERR_OK, Stack{{1}}},
        {"wrong order", {{}}, ms({s2, s1}), flags, BASE, SCRIPT_ERR_OK, Stack{{}}},
        {"wrong order verify", {{}}, ms({s2, s1}, OP_CHECKMULTISIGVERIFY), flags, BASE, SCRIPT_ERR_CHECKMULTISIGVERIFY},
        {"verify", {{}}, ms({s1, s2}, OP_CHECKMULTISIGVERIFY), flags, BASE, SCRIPT_ERR_OK, Stack{}},
        {"wrong order nullfail", {{}}, ms({s2, s1}), flags | nullfail, BASE, SCRIPT_ERR_FAILED_SIG_NOT_ZERO},
        {"empty sigs nullfail", {{}}, ms({{}, {}}), flags | nullfail, BASE, SCRIPT_ERR_OK, Stack{{}}},
        {"0-of-0", {}, CScript() << OP_0 << OP_0 << OP_0 << OP_CHECKMULTISIG, flags, BASE, SCRIPT_ERR_OK, Stack{{1}}},
        {"0-of-3", {{}}, ms({}), flags, BASE, SCRIPT_ERR_OK, Stack{{1}}},
        {"dummy", {{0x01}}, ms({s1, s2}), flags, BASE, SCRIPT_ERR_MULTISIG_DUMMY},
        {"dummy allowed", {{0x01}}, ms({s1, s2}), SCRIPT_VERIFY_HARDFORK, BASE, SCRIPT_ERR_OK, Stack{{1}}},
        {"no dummy", {}, ms({s1, s2}), flags, BASE, SCRIPT_ERR_STACK_OPERATION},
        {"20 keys", {}, zero_of(keys20, 20), flags, BASE, SCRIPT_ERR_OK, Stack{{1}}},
        {"21 keys", {}, zero_of(keys21, 21), flags, BASE, SCRIPT_ERR_PUBKEY_COUNT},
        {"negative key count", {}, CScript() << OP_0 << OP_0 << OP_1NEGATE << OP_CHECKMULTISIG, flags, BASE,
         SCRIPT_ERR_PUBKEY_COUNT},
        {"more sigs than keys", {{}}, CScript() << OP_0 << OP_0 << OP_2 << k1 << OP_1 << OP_CHECKMULTISIG, flags, BASE,
         SCRIPT_ERR_SIG_COUNT},
        {"negative sig count", {{}}, CScript() << OP_1NEGATE << k1 << OP_1 << OP_CHECKMULTISIG, flags, BASE,
         SCRIPT_ERR_SIG_COUNT},
        {"keys missing", {}, CScript() << OP_0 << k1 << OP_2 << OP_CHECKMULTISIG, flags, BASE, SCRIPT_ERR_STACK_OPERATION},
        {"empty stack", {}, CScript() << OP_CHECKMULTISIG, flags, BASE, SCRIPT_ERR_STACK_OPERATION},
        {"tapscript", {{}}, ms({s1, s2}), flags, TAP, SCRIPT_ERR_TAPSCRIPT_CHECKMULTISIG},
        {"tapscript verify", {{}}, ms({s1, s2}, OP_CHECKMULTISIGVERIFY), flags, TAP, SCRIPT_ERR_TAPSCRIPT_CHECKMULTISIG},
        {"bad signature encoding", {{}}, ms({s1, {0x30}}), flags, BASE, SCRIPT_ERR_SIG_DER},
        {"bad key encoding", {{}}, CScript() << OP_0 << s1 << OP_1 << Key(1, 0x09) << OP_1 << OP_CHECKMULTISIG, flags, BASE,
         SCRIPT_ERR_PUBKEY_ENCODING},
        {"signature pushed in base code, fixed", {{}}, ms({s1, s2}), flags | SCRIPT_VERIFY_FIXED_SCRIPTCODE, BASE,
         SCRIPT_ERR_SIG_IN_SCRIPTCODE},
        {"signature pushed in v0 code, fixed", {{}}, ms({s1, s2}), flags | SCRIPT_VERIFY_FIXED_SCRIPTCODE, V0,
         SCRIPT_ERR_OK, Stack{{1}}},
        // 180 + OP_CHECKMULTISIG + 20 keys = 201 counted operations; one more NOP is too many.
        {"op count 201", {}, cat(nops(180), zero_of(keys20, 20)), flags, BASE, SCRIPT_ERR_OK},
        {"op count 202", {}, cat(nops(181), zero_of(keys20, 20)), flags, BASE, SCRIPT_ERR_OP_LIMIT},
        {"op count 202 v0", {}, cat(nops(181), zero_of(keys20, 20)), flags, V0, SCRIPT_ERR_OP_LIMIT},
        {"unexecuted keys are not counted", {},
         cat(cat(nops(190), CScript() << OP_0 << OP_IF), zero_of(keys20, 20)) << OP_ENDIF, flags, BASE, SCRIPT_ERR_OK},
    }, checker);

    // At base the pushes of the signatures are taken out of the signed code.
    ScriptedChecker recorder;
    // A second checker is used so that the recorded codes and the call count come from this one
    // run and not from the table above.
    recorder.ecdsa_valid = checker.ecdsa_valid;
    // The single empty item is the dummy.
    Stack stack{{}};
    ASSERT_TRUE(EvalScript(stack, ms({s1, s2}), flags, recorder, BASE));
    ASSERT_FALSE(recorder.script_codes.empty());
    // Both signature pushes are gone, while the signature count, the keys and their count stay.
    // Every check of the run must see this same code, including the one made for a key that does
    // not match.
    const CScript expected = CScript() << OP_2 << k1 << k2 << k3 << OP_3 << OP_CHECKMULTISIG;
    for (const CScript& code : recorder.script_codes) EXPECT_EQ(HexStr(code), HexStr(expected));
    // The first signature (s2, under the count) is tried on k3 and then k2; s1 then on k1.
    EXPECT_EQ(recorder.ecdsa_calls, 3);
}

// Each non-empty signature costs 50 units, charged before the key is examined, so even an empty or
// unknown key has been paid for when it is judged. An empty signature costs nothing and makes no
// Schnorr call. A non-empty signature that fails ends the script instead of pushing false. Keys of
// an unknown length count as valid without a check, unless the flag for reserved versions refuses
// them.
TEST(SigOpcodesTest, Tapscript)
{
    const Bytes x_key(32, 0x55), sig(64, 0x66);
    const CScript cs = CScript() << OP_CHECKSIG;
    // OP_CHECKSIGADD takes the signature, a number and the key on top, and pushes the number plus
    // one if the signature is valid. From 0x81, which is -1, the sum is 0 and appears as an empty
    // item. The five-byte number fails with the budget still at 50, so the number is read before
    // the charge.
    const CScript add = CScript() << OP_CHECKSIGADD;
    struct Case {
        std::string name;
        Stack stack;
        CScript script;
        uint32_t flags;
        int64_t budget;
        bool schnorr_ok;
        ScriptError error;
        std::optional<Stack> result;
        // Compared on failure too. The cost is subtracted before the test for a shortfall, so a
        // budget of 49 ends at -1. With two checks and 99 units, the first leaves 49 and the
        // second ends at -1 after a single Schnorr call.
        int64_t budget_after;
        int schnorr_calls;
    };
    const std::vector<Case> cases = {
        {"valid", {sig, x_key}, cs, 0, 50, true, SCRIPT_ERR_OK, Stack{{1}}, 0, 1},
        {"budget short", {sig, x_key}, cs, 0, 49, true, SCRIPT_ERR_VALIDATION_WEIGHT, std::nullopt, -1, 0},
        {"invalid", {sig, x_key}, cs, 0, 100, false, SCRIPT_ERR_SCHNORR_SIG, std::nullopt, 50, 1},
        {"empty signature", {{}, x_key}, cs, 0, 0, true, SCRIPT_ERR_OK, Stack{{}}, 0, 0},
        {"unknown key type", {sig, Bytes(33, 0x02)}, cs, 0, 50, false, SCRIPT_ERR_OK, Stack{{1}}, 0, 0},
        {"unknown key type, empty signature", {{}, Bytes(33, 0x02)}, cs, 0, 50, false, SCRIPT_ERR_OK, Stack{{}}, 50, 0},
        {"unknown key type rejected", {sig, Bytes(33, 0x02)}, cs, SCRIPT_VERIFY_REJECT_RESERVED_PUBKEY_VERSIONS, 50, false,
         SCRIPT_ERR_RESERVED_PUBKEY_VERSION, std::nullopt, 0, 0},
        {"unknown key type budget first", {sig, Bytes(33, 0x02)}, cs, SCRIPT_VERIFY_REJECT_RESERVED_PUBKEY_VERSIONS, 49,
         false, SCRIPT_ERR_VALIDATION_WEIGHT, std::nullopt, -1, 0},
        {"empty key", {sig, {}}, cs, 0, 50, true, SCRIPT_ERR_PUBKEY_ENCODING, std::nullopt, 0, 0},
        {"empty key, empty signature", {{}, {}}, cs, 0, 50, true, SCRIPT_ERR_PUBKEY_ENCODING, std::nullopt, 50, 0},
        {"verify false", {{}, x_key}, CScript() << OP_CHECKSIGVERIFY, 0, 50, true, SCRIPT_ERR_CHECKSIGVERIFY, std::nullopt,
         50, 0},
        {"add valid", {sig, {0x05}, x_key}, add, 0, 50, true, SCRIPT_ERR_OK, Stack{{0x06}}, 0, 1},
        {"add empty signature", {{}, {0x05}, x_key}, add, 0, 50, true, SCRIPT_ERR_OK, Stack{{0x05}}, 50, 0},
        {"add to -1", {sig, {0x81}, x_key}, add, 0, 50, true, SCRIPT_ERR_OK, Stack{{}}, 0, 1},
        {"add five-byte number", {sig, {0, 0, 0, 0, 1}, x_key}, add, 0, 50, true, SCRIPT_ERR_UNKNOWN, std::nullopt, 50, 0},
        {"add short stack", {{0x05}, x_key}, add, 0, 50, true, SCRIPT_ERR_STACK_OPERATION, std::nullopt, 50, 0},
        {"two checks", {sig, x_key, sig, x_key}, CScript() << OP_CHECKSIGVERIFY << OP_CHECKSIG, 0, 100, true, SCRIPT_ERR_OK,
         Stack{{1}}, 0, 2},
        {"two checks, budget for one", {sig, x_key, sig, x_key}, CScript() << OP_CHECKSIGVERIFY << OP_CHECKSIG, 0, 99,
         true, SCRIPT_ERR_VALIDATION_WEIGHT, std::nullopt, -1, 1},
    };
    for (const Case& c : cases) {
        ScriptedChecker checker;
        checker.schnorr_result = c.schnorr_ok;
        ScriptExecutionData execdata;
        execdata.m_validation_weight_left_init = true;
        execdata.m_validation_weight_left = c.budget;
        Stack stack = c.stack;
        ScriptError err;
        EXPECT_EQ(EvalScript(stack, c.script, c.flags, checker, TAP, execdata, &err), c.error == SCRIPT_ERR_OK) << c.name;
        EXPECT_EQ(err, c.error) << c.name;
        if (c.result) {
            EXPECT_EQ(stack, *c.result) << c.name;
        }
        EXPECT_EQ(execdata.m_validation_weight_left, c.budget_after) << c.name;
        EXPECT_EQ(checker.schnorr_calls, c.schnorr_calls) << c.name;
    }

    // Schnorr checks receive the rules of the hardfork flag as well.
    ScriptedChecker checker;
    checker.schnorr_result = true;
    ScriptExecutionData execdata;
    execdata.m_validation_weight_left_init = true;
    // Exactly the cost of one check.
    execdata.m_validation_weight_left = 50;
    Stack stack{sig, x_key};
    ASSERT_TRUE(EvalScript(stack, cs, SCRIPT_VERIFY_HARDFORK, checker, TAP, execdata));
    EXPECT_EQ(checker.rules_seen, std::vector<SighashRules>{SighashRules::ALLOW_UNIFIED});
}

// The overload without execution data leaves the budget unset, and a tapscript signature check
// must then abort on its assertion instead of running with an undefined limit. GoogleTest runs
// suites whose names end in DeathTest before the others.
TEST(SigOpcodesDeathTest, TapscriptWithoutBudgetAborts)
{
    ScriptedChecker checker;
    Stack stack{Bytes(64, 1), Bytes(32, 2)};
    EXPECT_DEATH(EvalScript(stack, CScript() << OP_CHECKSIG, 0, checker, TAP), "execdata.m_validation_weight_left_init");
}

namespace {

/** ML-DSA key pairs from fixed seeds, ordered by key hash, each with a signature over MESSAGE. */
struct ModernKeys {
    const ModernSigKind* kind;
    // Entry i of all three lists belongs to the same key. Tests rely on this when they pair a key
    // with its signature or put a hash into a script.
    std::vector<Bytes> pubkeys, sigs;
    std::vector<uint256> hashes;
};

// MakeKeys signs this value and the checkers return it as the signature hash, so the signatures
// verify without a transaction.
const uint256 MESSAGE{0x5a};

// Aborts through Assert if the kind is unknown or if key generation, signing or hashing fails, so
// a test never continues with half-filled keys.
ModernKeys MakeKeys(uint32_t type, int count)
{
    ModernKeys keys;
    keys.kind = ModernSigKindFor(1, type);
    Assert(keys.kind);
    std::vector<std::array<Bytes, 2>> pairs;
    for (int i = 0; i < count; ++i) {
        // The seed depends only on the index (0x10, 0x11, 0x12 and so on), which gives the same
        // keys on every run.
        Bytes seed(32, static_cast<unsigned char>(0x10 + i)), pk, sk, sig;
        Assert(keys.kind->KeyFromSeed(seed, pk, sk));
        Assert(keys.kind->Sign(sk, MESSAGE, sig));
        pairs.push_back({pk, sig});
    }
    // The hashes are compared byte by byte from the front, which is the order in which they are
    // pushed into scripts. Key and signature are sorted as one pair; sorting the keys alone would
    // separate them from their signatures.
    std::sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
        uint256 ha, hb;
        keys.kind->KeyHash(a[0], ha);
        keys.kind->KeyHash(b[0], hb);
        return std::lexicographical_compare(ha.begin(), ha.end(), hb.begin(), hb.end());
    });
    // The lists are filled only after the sort, so their shared index follows the hash order.
    for (const auto& [pk, sig] : pairs) {
        uint256 hash;
        Assert(keys.kind->KeyHash(pk, hash));
        keys.pubkeys.push_back(pk);
        keys.sigs.push_back(sig);
        keys.hashes.push_back(hash);
    }
    return keys;
}

// The three key pairs are made at the first call and then shared by the tests that use them.
// Callers get a const reference and must copy a key or signature before altering it.
const ModernKeys& Keys44()
{
    static const ModernKeys keys = MakeKeys(1, 3);
    return keys;
}

Bytes Concat(const Bytes& a, const Bytes& b)
{
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

Bytes HashBytes(const uint256& h) { return Bytes(h.begin(), h.end()); }

} // namespace

// The witness supplies the key with the signature on top, and the script adds key hash, version
// and type. Apart from the opcode being refused outside v0, a wrong hash, kind or signature ends
// the script with EVAL_FALSE; no false item is pushed as OP_CHECKSIG would do. Oversized items are
// reported as a push size error instead.
TEST(SigOpcodesTest, ModernSingleKey)
{
    const ModernKeys& k = Keys44();
    const Bytes& pk = k.pubkeys[0];
    const Bytes& sig = k.sigs[0];
    const Bytes hash = HashBytes(k.hashes[0]);
    const size_t max = k.kind->MaxStackItemSize();
    // An ML-DSA-44 key of 1312 bytes and a signature of 2420 bytes add up to 3732. This is the
    // size of a policy item holding both, and it limits single items here too.
    ASSERT_EQ(max, 3732U);
    // Takes any hash length, version and type, so refused combinations can be written as well.
    // EncodeOP_N covers only 0 to 16, which is why the case with a negative type spells out its
    // script.
    const auto script = [&](const Bytes& key_hash, int version, int type) {
        return CScript() << key_hash << CScript::EncodeOP_N(version) << CScript::EncodeOP_N(type) << OP_CHECKMODERNSIG;
    };
    const CScript good = script(hash, 1, 1);
    // Ties the hand-built layout to the library's own builder, so the altered scripts below differ
    // from a real one only where intended.
    ASSERT_EQ(good, ModernSigScript(k.hashes[0], 1, 1));
    Bytes bad_sig = sig;
    // One flipped bit keeps the length, so the signature is refused by verification and not by a
    // size check.
    bad_sig[100] ^= 1;
    Bytes long_pk = pk;
    long_pk.resize(max + 1);
    Bytes max_pk = pk;
    // Padded with zeros to exactly the limit: the item passes the size check and then fails as a
    // wrong key, whereas one byte more gives a push size error.
    max_pk.resize(max);
    const uint32_t minimal = SCRIPT_VERIFY_MINIMAL_PUSHES;

    ScriptedChecker checker;
    checker.unified_sighash = MESSAGE;
    // The non-minimal version 01 00 is the number 1 with a needless zero byte. It reads as 1
    // without the minimal flag and fails the script with it. The unexecuted case passes even at
    // base, since the opcode is refused only when it is run.
    RunCases({
        {"valid", {pk, sig}, good, 0, V0, SCRIPT_ERR_OK, Stack{{1}}},
        {"valid, minimal", {pk, sig}, good, minimal | SCRIPT_VERIFY_HARDFORK, V0, SCRIPT_ERR_OK, Stack{{1}}},
        {"base", {pk, sig}, good, 0, BASE, SCRIPT_ERR_BAD_OPCODE},
        {"tapscript", {pk, sig}, good, 0, TAP, SCRIPT_ERR_BAD_OPCODE},
        {"type 3", {pk, sig}, script(hash, 1, 3), 0, V0, SCRIPT_ERR_EVAL_FALSE},
        {"version 2", {pk, sig}, script(hash, 2, 1), 0, V0, SCRIPT_ERR_EVAL_FALSE},
        {"type 2 with a type 1 key", {pk, sig}, script(hash, 1, 2), 0, V0, SCRIPT_ERR_EVAL_FALSE},
        {"negative type", {pk, sig}, CScript() << hash << OP_1 << OP_1NEGATE << OP_CHECKMODERNSIG, 0, V0,
         SCRIPT_ERR_EVAL_FALSE},
        {"31-byte key hash", {pk, sig}, script(Bytes(hash.begin(), hash.end() - 1), 1, 1), 0, V0, SCRIPT_ERR_EVAL_FALSE},
        {"33-byte key hash", {pk, sig}, script(Concat(hash, {0}), 1, 1), 0, V0, SCRIPT_ERR_EVAL_FALSE},
        {"wrong key hash", {pk, sig}, script(HashBytes(k.hashes[1]), 1, 1), 0, V0, SCRIPT_ERR_EVAL_FALSE},
        {"bad signature", {pk, bad_sig}, good, 0, V0, SCRIPT_ERR_EVAL_FALSE},
        {"swapped items", {sig, pk}, good, 0, V0, SCRIPT_ERR_EVAL_FALSE},
        {"first item oversized", {long_pk, sig}, good, 0, V0, SCRIPT_ERR_PUSH_SIZE},
        {"second item oversized", {pk, long_pk}, good, 0, V0, SCRIPT_ERR_PUSH_SIZE},
        {"item at the maximum", {max_pk, sig}, good, 0, V0, SCRIPT_ERR_EVAL_FALSE},
        {"deeper items are not used", {{7}, pk, sig}, good, 0, V0, SCRIPT_ERR_OK, Stack{{7}, {1}}},
        {"short stack", {sig}, good, 0, V0, SCRIPT_ERR_STACK_OPERATION},
        {"no version", {}, CScript() << OP_1 << OP_CHECKMODERNSIG, 0, V0, SCRIPT_ERR_STACK_OPERATION},
        {"unexecuted", {}, CScript() << OP_0 << OP_IF << OP_CHECKMODERNSIG << OP_ENDIF, 0, BASE, SCRIPT_ERR_OK},
        {"non-minimal version", {pk, sig}, CScript() << hash << Bytes{0x01, 0x00} << OP_1 << OP_CHECKMODERNSIG, minimal,
         V0, SCRIPT_ERR_UNKNOWN},
        {"non-minimal version allowed", {pk, sig}, CScript() << hash << Bytes{0x01, 0x00} << OP_1 << OP_CHECKMODERNSIG, 0,
         V0, SCRIPT_ERR_OK, Stack{{1}}},
    }, checker);

    // The message is fetched before the witness items are looked at.
    ScriptedChecker no_hash;
    // On an empty stack the result is EVAL_FALSE and not a stack error, which shows that the
    // absent message ends the script first.
    RunCases({
        {"no message", {pk, sig}, good, 0, V0, SCRIPT_ERR_EVAL_FALSE},
        {"no message, short stack", {}, good, 0, V0, SCRIPT_ERR_EVAL_FALSE},
        {"no message, unknown kind", {}, script(hash, 1, 3), 0, V0, SCRIPT_ERR_EVAL_FALSE},
    }, no_hash);
    // Three cases ran with this checker but only two asked for the hash: an unknown type is
    // refused before the message is requested.
    EXPECT_EQ(no_hash.sighash_calls, 2);

    ScriptedChecker other_message;
    // The signature is valid for MESSAGE, but the checker now reports a different hash, so
    // verification has to fail.
    other_message.unified_sighash = uint256{0x5b};
    RunCases({{"other message", {pk, sig}, good, 0, V0, SCRIPT_ERR_EVAL_FALSE}}, other_message);
}

// The witness carries one item per key hash, in the same order: key and signature joined for a
// signer, an empty item for everyone else. Exactly m items must be filled, so three good
// signatures fail a 2-of-3 just as one does. A filled item that does not verify fails the script
// and is not treated as empty.
TEST(SigOpcodesTest, ModernPolicy)
{
    const ModernKeys& k = Keys44();
    const std::optional<CScript> policy = ModernPolicyScript(2, k.hashes, 1, 1);
    ASSERT_TRUE(policy);
    const Bytes item0 = Concat(k.pubkeys[0], k.sigs[0]);
    const Bytes item1 = Concat(k.pubkeys[1], k.sigs[1]);
    const Bytes item2 = Concat(k.pubkeys[2], k.sigs[2]);
    const size_t max = k.kind->MaxStackItemSize();
    // Both counts are given separately from the hashes, so a script can claim more or fewer keys
    // than it pushes, or a threshold outside 1 to n.
    const auto script = [&](int m, const std::vector<Bytes>& hashes, int n, int type = 1) {
        CScript s;
        s.PushInteger(m);
        for (const Bytes& h : hashes) s << h;
        s.PushInteger(n);
        return s << OP_1 << CScript::EncodeOP_N(type) << OP_CHECKMODERNPOLICY;
    };
    const std::vector<Bytes> h{HashBytes(k.hashes[0]), HashBytes(k.hashes[1]), HashBytes(k.hashes[2])};
    ASSERT_EQ(*policy, script(2, h, 3));
    std::vector<Bytes> short_hash = h;
    // Leaves a 31-byte hash in the middle, with valid hashes on both sides.
    short_hash[1].pop_back();
    // The script holds all 13 hashes but the case supplies no witness items. It still ends with
    // EVAL_FALSE and not a stack error, so the count is refused before the items are looked for.
    std::vector<Bytes> thirteen(13, h[0]);

    ScriptedChecker checker;
    checker.unified_sighash = MESSAGE;
    RunCases({
        {"2-of-3", {item0, {}, item2}, *policy, 0, V0, SCRIPT_ERR_OK, Stack{{1}}},
        {"2-of-3 other pair", {{}, item1, item2}, *policy, 0, V0, SCRIPT_ERR_OK, Stack{{1}}},
        {"deeper items are not used", {{9}, item0, item1, {}}, *policy, 0, V0, SCRIPT_ERR_OK, Stack{{9}, {1}}},
        {"three signatures for two", {item0, item1, item2}, *policy, 0, V0, SCRIPT_ERR_EVAL_FALSE},
        {"one signature for two", {item0, {}, {}}, *policy, 0, V0, SCRIPT_ERR_EVAL_FALSE},
        {"garbage item", {item0, {1, 2, 3, 4, 5}, item2}, *policy, 0, V0, SCRIPT_ERR_EVAL_FALSE},
        {"items out of place", {item2, {}, item0}, *policy, 0, V0, SCRIPT_ERR_EVAL_FALSE},
        {"base", {item0, {}, item2}, *policy, 0, BASE, SCRIPT_ERR_BAD_OPCODE},
        {"tapscript", {item0, {}, item2}, *policy, 0, TAP, SCRIPT_ERR_BAD_OPCODE},
        {"unknown type", {item0, {}, item2}, script(2, h, 3, 3), 0, V0, SCRIPT_ERR_EVAL_FALSE},
        {"n = 0", {item0}, script(1, {}, 0), 0, V0, SCRIPT_ERR_EVAL_FALSE},
        {"n = 13", {}, script(1, thirteen, 13), 0, V0, SCRIPT_ERR_EVAL_FALSE},
        {"negative n", {}, script(1, {}, -1), 0, V0, SCRIPT_ERR_EVAL_FALSE},
        {"m = n + 1", {item0, item1, item2}, script(4, h, 3), 0, V0, SCRIPT_ERR_EVAL_FALSE},
        {"m = 0", {item0, item1, item2}, script(0, h, 3), 0, V0, SCRIPT_ERR_EVAL_FALSE},
        {"short key hash", {item0, {}, item2}, script(2, short_hash, 3), 0, V0, SCRIPT_ERR_EVAL_FALSE},
        {"too few witness items", {item0, item2}, *policy, 0, V0, SCRIPT_ERR_STACK_OPERATION},
        {"too few key hashes", {}, CScript() << h[0] << OP_2 << OP_1 << OP_1 << OP_CHECKMODERNPOLICY, 0, V0,
         SCRIPT_ERR_STACK_OPERATION},
        {"no n", {}, CScript() << OP_1 << OP_1 << OP_CHECKMODERNPOLICY, 0, V0, SCRIPT_ERR_STACK_OPERATION},
        {"oversized item", {item0, Bytes(max + 1, 0), item2}, *policy, 0, V0, SCRIPT_ERR_PUSH_SIZE},
        {"item at the maximum", {item0, Bytes(max, 0), item2}, *policy, 0, V0, SCRIPT_ERR_EVAL_FALSE},
        {"non-minimal n", {item0, {}, item2},
         CScript() << OP_2 << h[0] << h[1] << h[2] << Bytes{0x03, 0x00} << OP_1 << OP_1 << OP_CHECKMODERNPOLICY,
         SCRIPT_VERIFY_MINIMAL_PUSHES, V0, SCRIPT_ERR_UNKNOWN},
        {"non-minimal m", {item0, {}, item2},
         CScript() << Bytes{0x02, 0x00} << h[0] << h[1] << h[2] << OP_3 << OP_1 << OP_1 << OP_CHECKMODERNPOLICY,
         SCRIPT_VERIFY_MINIMAL_PUSHES, V0, SCRIPT_ERR_UNKNOWN},
    }, checker);
}

// Repeats the main single-key cases for type 2, whose larger items need a limit of their own.
TEST(SigOpcodesTest, ModernSingleKeyMlDsa87)
{
    const ModernKeys k = MakeKeys(2, 1);
    const size_t max = k.kind->MaxStackItemSize();
    // For ML-DSA-87 the key has 2592 bytes and the signature 4627, together 7219.
    ASSERT_EQ(max, 7219U);
    const CScript good = ModernSigScript(k.hashes[0], 1, 2);
    Bytes long_sig = k.sigs[0];
    long_sig.resize(max + 1);
    ScriptedChecker checker;
    checker.unified_sighash = MESSAGE;
    // Under type 1 the limit is 3732 bytes. The signature of 4627 bytes exceeds it and gives a
    // push size error, while the key of 2592 bytes fits and the script fails with EVAL_FALSE
    // instead.
    RunCases({
        {"valid", {k.pubkeys[0], k.sigs[0]}, good, 0, V0, SCRIPT_ERR_OK, Stack{{1}}},
        // The signature is larger than anything the smaller kind accepts.
        {"as type 1", {k.pubkeys[0], k.sigs[0]}, ModernSigScript(k.hashes[0], 1, 1), 0, V0, SCRIPT_ERR_PUSH_SIZE},
        {"key under type 1", {k.pubkeys[0], Bytes(10, 1)}, ModernSigScript(k.hashes[0], 1, 1), 0, V0,
         SCRIPT_ERR_EVAL_FALSE},
        {"oversized", {k.pubkeys[0], long_sig}, good, 0, V0, SCRIPT_ERR_PUSH_SIZE},
    }, checker);
}
