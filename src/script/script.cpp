/*
 * Encodes, decodes and classifies script bytes: numbers, pushes, output templates,
 * signature-operation counts and data-carrier sizes. The push-only, validity, signature-operation
 * and embedded-data scans loop over ReadScriptOp and stop when it fails, because the iterator may
 * then stand inside an operation. Writing runs the other way: PushInteger picks a number opcode or
 * hands the bytes of CScriptNum::Encode to operator<<, which puts the length prefix from
 * AppendPushData before them. Template tests such as IsPayToScriptHash skip decoding and compare
 * fixed byte positions after a size test.
 */
#include <script/script.h>

#include <crypto/hex_base.h>
#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <streams.h>
#include <util/check.h>

#include <algorithm>
#include <functional>

std::string GetOpName(opcodetype opcode)
{
    switch (opcode) {
    case OP_0: return "0";
    case OP_PUSHDATA1: return "OP_PUSHDATA1";
    case OP_PUSHDATA2: return "OP_PUSHDATA2";
    case OP_PUSHDATA4: return "OP_PUSHDATA4";
    case OP_1NEGATE: return "-1";
    case OP_RESERVED: return "OP_RESERVED";
    case OP_1: return "1";
    case OP_2: return "2";
    case OP_3: return "3";
    case OP_4: return "4";
    case OP_5: return "5";
    case OP_6: return "6";
    case OP_7: return "7";
    case OP_8: return "8";
    case OP_9: return "9";
    case OP_10: return "10";
    case OP_11: return "11";
    case OP_12: return "12";
    case OP_13: return "13";
    case OP_14: return "14";
    case OP_15: return "15";
    case OP_16: return "16";

    case OP_NOP: return "OP_NOP";
    case OP_VER: return "OP_VER";
    case OP_IF: return "OP_IF";
    case OP_NOTIF: return "OP_NOTIF";
    case OP_VERIF: return "OP_VERIF";
    case OP_VERNOTIF: return "OP_VERNOTIF";
    case OP_ELSE: return "OP_ELSE";
    case OP_ENDIF: return "OP_ENDIF";
    case OP_VERIFY: return "OP_VERIFY";
    case OP_RETURN: return "OP_RETURN";

    case OP_TOALTSTACK: return "OP_TOALTSTACK";
    case OP_FROMALTSTACK: return "OP_FROMALTSTACK";
    case OP_2DROP: return "OP_2DROP";
    case OP_2DUP: return "OP_2DUP";
    case OP_3DUP: return "OP_3DUP";
    case OP_2OVER: return "OP_2OVER";
    case OP_2ROT: return "OP_2ROT";
    case OP_2SWAP: return "OP_2SWAP";
    case OP_IFDUP: return "OP_IFDUP";
    case OP_DEPTH: return "OP_DEPTH";
    case OP_DROP: return "OP_DROP";
    case OP_DUP: return "OP_DUP";
    case OP_NIP: return "OP_NIP";
    case OP_OVER: return "OP_OVER";
    case OP_PICK: return "OP_PICK";
    case OP_ROLL: return "OP_ROLL";
    case OP_ROT: return "OP_ROT";
    case OP_SWAP: return "OP_SWAP";
    case OP_TUCK: return "OP_TUCK";

    case OP_CAT: return "OP_CAT";
    case OP_SUBSTR: return "OP_SUBSTR";
    case OP_LEFT: return "OP_LEFT";
    case OP_RIGHT: return "OP_RIGHT";
    case OP_SIZE: return "OP_SIZE";

    case OP_INVERT: return "OP_INVERT";
    case OP_AND: return "OP_AND";
    case OP_OR: return "OP_OR";
    case OP_XOR: return "OP_XOR";
    case OP_EQUAL: return "OP_EQUAL";
    case OP_EQUALVERIFY: return "OP_EQUALVERIFY";
    case OP_RESERVED1: return "OP_RESERVED1";
    case OP_RESERVED2: return "OP_RESERVED2";

    case OP_1ADD: return "OP_1ADD";
    case OP_1SUB: return "OP_1SUB";
    case OP_2MUL: return "OP_2MUL";
    case OP_2DIV: return "OP_2DIV";
    case OP_NEGATE: return "OP_NEGATE";
    case OP_ABS: return "OP_ABS";
    case OP_NOT: return "OP_NOT";
    case OP_0NOTEQUAL: return "OP_0NOTEQUAL";
    case OP_ADD: return "OP_ADD";
    case OP_SUB: return "OP_SUB";
    case OP_MUL: return "OP_MUL";
    case OP_DIV: return "OP_DIV";
    case OP_MOD: return "OP_MOD";
    case OP_LSHIFT: return "OP_LSHIFT";
    case OP_RSHIFT: return "OP_RSHIFT";
    case OP_BOOLAND: return "OP_BOOLAND";
    case OP_BOOLOR: return "OP_BOOLOR";
    case OP_NUMEQUAL: return "OP_NUMEQUAL";
    case OP_NUMEQUALVERIFY: return "OP_NUMEQUALVERIFY";
    case OP_NUMNOTEQUAL: return "OP_NUMNOTEQUAL";
    case OP_LESSTHAN: return "OP_LESSTHAN";
    case OP_GREATERTHAN: return "OP_GREATERTHAN";
    case OP_LESSTHANOREQUAL: return "OP_LESSTHANOREQUAL";
    case OP_GREATERTHANOREQUAL: return "OP_GREATERTHANOREQUAL";
    case OP_MIN: return "OP_MIN";
    case OP_MAX: return "OP_MAX";
    case OP_WITHIN: return "OP_WITHIN";

    case OP_RIPEMD160: return "OP_RIPEMD160";
    case OP_SHA1: return "OP_SHA1";
    case OP_SHA256: return "OP_SHA256";
    case OP_HASH160: return "OP_HASH160";
    case OP_HASH256: return "OP_HASH256";
    case OP_CODESEPARATOR: return "OP_CODESEPARATOR";
    case OP_CHECKSIG: return "OP_CHECKSIG";
    case OP_CHECKSIGVERIFY: return "OP_CHECKSIGVERIFY";
    case OP_CHECKMULTISIG: return "OP_CHECKMULTISIG";
    case OP_CHECKMULTISIGVERIFY: return "OP_CHECKMULTISIGVERIFY";

    case OP_NOP1: return "OP_NOP1";
    case OP_CHECKLOCKTIMEVERIFY: return "OP_CHECKLOCKTIMEVERIFY";
    case OP_CHECKSEQUENCEVERIFY: return "OP_CHECKSEQUENCEVERIFY";
    case OP_NOP4: return "OP_NOP4";
    case OP_NOP5: return "OP_NOP5";
    case OP_NOP6: return "OP_NOP6";
    case OP_NOP7: return "OP_NOP7";
    case OP_NOP8: return "OP_NOP8";
    case OP_NOP9: return "OP_NOP9";
    case OP_NOP10: return "OP_NOP10";

    case OP_CHECKSIGADD: return "OP_CHECKSIGADD";
    case OP_CHECKMODERNSIG: return "OP_CHECKMODERNSIG";
    case OP_CHECKMODERNPOLICY: return "OP_CHECKMODERNPOLICY";

    case OP_INVALIDOPCODE: return "OP_INVALIDOPCODE";
    }
    // Reached by values without a case, among them the direct push lengths 0x01 to 0x4b.
    return "OP_UNKNOWN";
}

CScriptNum::CScriptNum(const std::vector<unsigned char>& bytes, bool require_minimal, size_t max_size)
{
    // More than 8 bytes cannot be held in 64 bits, whatever limit a caller asks for.
    if (bytes.size() > max_size || bytes.size() > 8) {
        throw scriptnum_error("script number overflow");
    }
    if (require_minimal && !bytes.empty()) {
        // A last byte carrying only the sign bit is padding unless the byte before needs its top bit.
        if ((bytes.back() & 0x7f) == 0) {
            // With minimal encoding required, {0xff, 0x00} is accepted as 255, since 0xff alone
            // would read as negative. {0x7f, 0x00} is refused because {0x7f} suffices, and so are
            // the one-byte zeros {0x00} and {0x80}.
            if (bytes.size() <= 1 || (bytes[bytes.size() - 2] & 0x80) == 0) {
                throw scriptnum_error("non-minimally encoded script number");
            }
        }
    }
    if (bytes.empty()) {
        m_value = 0;
        return;
    }
    uint64_t magnitude = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        magnitude |= uint64_t{bytes[i]} << (8 * i);
    }
    // The empty case has returned above, so size() - 1 cannot wrap. For {0xe8, 0x83} the magnitude
    // is 0x83e8 and the sign bit 0x8000; clearing it leaves 0x03e8, giving -1000.
    const uint64_t sign_bit = uint64_t{0x80} << (8 * (bytes.size() - 1));
    if (bytes.back() & 0x80) {
        // At most 63 magnitude bits remain, so the negation fits.
        m_value = -static_cast<int64_t>(magnitude & ~sign_bit);
    } else {
        m_value = static_cast<int64_t>(magnitude);
    }
}

int32_t CScriptNum::GetInt32() const
{
    if (m_value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (m_value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(m_value);
}

std::vector<unsigned char> CScriptNum::Encode(int64_t value)
{
    std::vector<unsigned char> result;
    // Zero is the empty vector. Returning here also guarantees that the loop below produces at
    // least one byte for result.back().
    if (value == 0) return result;
    const bool negative = value < 0;
    // Unsigned negation also gives the right magnitude (2^63) for the smallest value.
    uint64_t magnitude = negative ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
    while (magnitude) {
        result.push_back(static_cast<unsigned char>(magnitude & 0xff));
        magnitude >>= 8;
    }
    // The sign needs the top bit of the last byte. If the magnitude already uses that bit, an
    // extra byte carries the sign: 255 gives {0xff, 0x00} and -255 gives {0xff, 0x80}, while -1
    // fits in {0x81}. The smallest 64-bit value takes nine bytes this way, more than the decoding
    // constructor accepts.
    if (result.back() & 0x80) {
        result.push_back(negative ? 0x80 : 0x00);
    } else if (negative) {
        result.back() |= 0x80;
    }
    return result;
}

CScriptNum CScriptNum::operator-() const
{
    // The smallest value has no positive counterpart in 64 bits, so negating it would be signed
    // overflow, which is undefined.
    Assert(m_value != std::numeric_limits<int64_t>::min());
    return CScriptNum(-m_value);
}

CScriptNum& CScriptNum::operator+=(int64_t n)
{
    // The limit is moved by n instead of adding n to m_value, so the test itself cannot overflow:
    // for n > 0, max - n stays in range, and for n < 0, min - n does.
    Assert(n == 0 || (n > 0 && m_value <= std::numeric_limits<int64_t>::max() - n) ||
           (n < 0 && m_value >= std::numeric_limits<int64_t>::min() - n));
    m_value += n;
    return *this;
}

CScriptNum& CScriptNum::operator-=(int64_t n)
{
    // Mirror of the addition check: subtracting a positive n can only pass the minimum, and
    // subtracting a negative n can only pass the maximum.
    Assert(n == 0 || (n > 0 && m_value >= std::numeric_limits<int64_t>::min() + n) ||
           (n < 0 && m_value <= std::numeric_limits<int64_t>::max() + n));
    m_value -= n;
    return *this;
}

bool ReadScriptOp(CScriptBase::const_iterator& pc, CScriptBase::const_iterator end, opcodetype& opcode_ret,
                  std::vector<unsigned char>* data_ret)
{
    // Sets the failure results first, so each early return below leaves OP_INVALIDOPCODE and empty
    // data. pc is not restored on failure: it may already be past the opcode or a length field, so
    // a caller must not resume from it.
    opcode_ret = OP_INVALIDOPCODE;
    if (data_ret) data_ret->clear();
    if (end <= pc) return false;

    const unsigned int opcode = *pc++;
    if (opcode <= OP_PUSHDATA4) {
        size_t size = 0;
        const auto left = [&] { return static_cast<size_t>(end - pc); };
        // Below OP_PUSHDATA1 the opcode is itself the length: 0x20 pushes the next 32 bytes, and
        // OP_0 pushes none.
        if (opcode < OP_PUSHDATA1) {
            size = opcode;
        } else if (opcode == OP_PUSHDATA1) {
            if (left() < 1) return false;
            size = *pc++;
        } else if (opcode == OP_PUSHDATA2) {
            if (left() < 2) return false;
            // Length fields are little-endian: the bytes 0x08 0x02 mean 0x0208, or 520.
            size = size_t{pc[0]} | (size_t{pc[1]} << 8);
            pc += 2;
        } else {
            if (left() < 4) return false;
            size = size_t{pc[0]} | (size_t{pc[1]} << 8) | (size_t{pc[2]} << 16) | (size_t{pc[3]} << 24);
            pc += 4;
        }
        // Compared with what is left rather than added to pc, so no length can overflow a pointer.
        if (left() < size) return false;
        if (data_ret) data_ret->assign(pc, pc + size);
        pc += size;
    }
    // Assigned only after the operation has been read in full. Opcodes above OP_PUSHDATA4 arrive
    // here with the data still empty.
    opcode_ret = static_cast<opcodetype>(opcode);
    return true;
}

CScript& CScript::operator<<(opcodetype opcode)
{
    if (opcode < 0 || opcode > 0xff) throw std::runtime_error("CScript::operator<<(): invalid opcode");
    push_back(static_cast<unsigned char>(opcode));
    return *this;
}

CScript& CScript::AppendPushData(size_t size)
{
    // The form changes at 76, 256 and 65536 bytes. A length of 75 is the single byte 0x4b; 76
    // would collide with the OP_PUSHDATA1 opcode, so it becomes 0x4c 0x4c.
    if (size < OP_PUSHDATA1) {
        push_back(static_cast<unsigned char>(size));
    } else if (size <= 0xff) {
        const unsigned char prefix[] = {OP_PUSHDATA1, static_cast<unsigned char>(size)};
        insert(end(), std::begin(prefix), std::end(prefix));
    } else if (size <= 0xffff) {
        // The low byte goes first, as ReadScriptOp expects: 256 is written as OP_PUSHDATA2 0x00
        // 0x01.
        const unsigned char prefix[] = {OP_PUSHDATA2, static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8)};
        insert(end(), std::begin(prefix), std::end(prefix));
    } else {
        Assert(size <= 0xffffffff);
        const unsigned char prefix[] = {OP_PUSHDATA4, static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                                        static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
        insert(end(), std::begin(prefix), std::end(prefix));
    }
    return *this;
}

CScript& CScript::operator<<(std::span<const unsigned char> data)
{
    // Bytes of this very script would move when the length prefix grows it: push a copy instead.
    const std::less<const unsigned char*> before;
    // std::less orders pointers into unrelated arrays consistently, which the built-in < does not
    // promise. The copy made below lies outside this script, so the nested call takes the normal
    // path.
    if (!data.empty() && !before(data.data(), CScriptBase::data()) && before(data.data(), CScriptBase::data() + size())) {
        const std::vector<unsigned char> copy(data.begin(), data.end());
        return *this << std::span<const unsigned char>{copy};
    }
    AppendPushData(data.size());
    insert(end(), data.begin(), data.end());
    return *this;
}

CScript& CScript::PushInteger(int64_t n)
{
    if (n == 0) {
        push_back(OP_0);
    } else if (n == -1 || (n >= 1 && n <= 16)) {
        // OP_1 - 1 is 0x50, so 16 maps to 0x60 (OP_16) and -1 to 0x4f (OP_1NEGATE). Zero is
        // handled separately because 0x50 is OP_RESERVED, not OP_0. From 17 on the value becomes
        // data: 17 is appended as 0x01 0x11.
        push_back(static_cast<unsigned char>(n + (OP_1 - 1)));
    } else {
        *this << CScriptNum::Encode(n);
    }
    return *this;
}

opcodetype CScript::EncodeOP_N(int n)
{
    Assert(n >= 0 && n <= 16);
    if (n == 0) return OP_0;
    return static_cast<opcodetype>(OP_1 + n - 1);
}

int CScript::DecodeOP_N(opcodetype opcode)
{
    // OP_0 is 0x00, apart from the consecutive OP_1 to OP_16, so the subtraction below does not
    // cover it. Other opcodes abort, so callers must check the range first.
    if (opcode == OP_0) return 0;
    Assert(opcode >= OP_1 && opcode <= OP_16);
    return static_cast<int>(opcode) - (OP_1 - 1);
}

bool CScript::IsPayToScriptHash() const
{
    // The size test comes first so that the indexes exist: two leading bytes, the 20-byte hash and
    // the closing opcode make 23.
    return size() == 23 && (*this)[0] == OP_HASH160 && (*this)[1] == 20 && (*this)[22] == OP_EQUAL;
}

bool CScript::IsPayToWitnessScriptHash() const
{
    return size() == 34 && (*this)[0] == OP_0 && (*this)[1] == 32;
}

bool CScript::IsWitnessProgram(int& version, std::vector<unsigned char>& program) const
{
    // The shape test guarantees that the first byte is OP_0 or OP_1 to OP_16, so DecodeOP_N cannot
    // abort. On false, version and program keep their old values.
    if (!IsWitnessProgram()) return false;
    version = DecodeOP_N(static_cast<opcodetype>((*this)[0]));
    // Skips the version opcode and the length byte, leaving just the 2 to 40 program bytes.
    program.assign(begin() + 2, end());
    return true;
}

bool CScript::IsPayToAnchor() const
{
    // The whole-script form of the program tested by IsPayToAnchorProgram: OP_1 for version 1,
    // then a direct push of the two bytes 0x4e 0x73.
    return size() == 4 && (*this)[0] == OP_1 && (*this)[1] == 0x02 && (*this)[2] == 0x4e && (*this)[3] == 0x73;
}

bool CScript::IsPayToAnchorProgram(int version, std::span<const unsigned char> program)
{
    return version == 1 && program.size() == 2 && program[0] == 0x4e && program[1] == 0x73;
}

bool CScript::IsPushOnlyFrom(const_iterator pc) const
{
    opcodetype opcode;
    while (pc < end()) {
        // A push cut short makes the answer false, while an empty range is push-only. pc is a
        // copy, so the caller's iterator stays put.
        if (!ReadScriptOp(pc, end(), opcode, nullptr)) return false;
        if (opcode > OP_16) return false;
    }
    return true;
}

bool CScript::HasValidOps() const
{
    const_iterator pc = begin();
    opcodetype opcode;
    std::vector<unsigned char> data;
    while (pc < end()) {
        // The pushed bytes are fetched just to measure them against the element limit;
        // ReadScriptOp itself sets no such limit.
        if (!ReadScriptOp(pc, end(), opcode, &data)) return false;
        if (opcode > OP_CHECKMODERNPOLICY || data.size() > MAX_SCRIPT_ELEMENT_SIZE) return false;
    }
    return true;
}

unsigned int CScript::CountSigOps(bool accurate) const
{
    unsigned int count = 0;
    const_iterator pc = begin();
    opcodetype last = OP_INVALIDOPCODE;
    opcodetype opcode;
    while (pc < end()) {
        // An unreadable operation ends the count but keeps what came before it, unlike
        // HasValidOps, which rejects the script.
        if (!ReadScriptOp(pc, end(), opcode, nullptr)) break;
        if (opcode == OP_CHECKSIG || opcode == OP_CHECKSIGVERIFY) {
            ++count;
        } else if (opcode == OP_CHECKMULTISIG || opcode == OP_CHECKMULTISIGVERIFY) {
            // The key count is the opcode directly before the multisig: a script ending in OP_3
            // OP_CHECKMULTISIG adds 3 when accurate and 20 otherwise. A count given as OP_0 or as
            // pushed data also adds 20.
            if (accurate && last >= OP_1 && last <= OP_16) {
                count += static_cast<unsigned int>(DecodeOP_N(last));
            } else {
                count += 20;
            }
        }
        last = opcode;
    }
    return count;
}

unsigned int CScript::CountP2SHSigOps(const CScript& script_sig) const
{
    // Without a pay-to-script-hash form there is no redeem script to look into, so this script's
    // own operations are counted and script_sig is ignored.
    if (!IsPayToScriptHash()) return CountSigOps(true);

    const_iterator pc = script_sig.begin();
    opcodetype opcode;
    std::vector<unsigned char> data;
    while (pc < script_sig.end()) {
        // A script_sig that cannot be read or holds more than pushes and number opcodes yields no
        // redeem script, hence no operations. An empty one gives an empty redeem script, which
        // also counts 0.
        if (!ReadScriptOp(pc, script_sig.end(), opcode, &data)) return 0;
        if (opcode > OP_16) return 0;
    }
    // data holds the last push (cleared by number opcodes): the redeem script.
    const CScript redeem(data.begin(), data.end());
    return redeem.CountSigOps(true);
}

bool IsSuccessOpcode(opcodetype opcode)
{
    // The gaps are opcodes that keep a meaning of their own, such as OP_SIZE (0x82) and
    // OP_CHECKSIGADD (0xba). The last range starts at 0xbb and so includes OP_CHECKMODERNSIG and
    // OP_CHECKMODERNPOLICY; 0xff is outside it.
    return opcode == 0x50 || opcode == 0x62 || (opcode >= 0x7e && opcode <= 0x81) || (opcode >= 0x83 && opcode <= 0x86) ||
           opcode == 0x89 || opcode == 0x8a || opcode == 0x8d || opcode == 0x8e || (opcode >= 0x95 && opcode <= 0x99) ||
           (opcode >= 0xbb && opcode <= 0xfe);
}

bool CheckMinimalPush(const std::vector<unsigned char>& data, opcodetype opcode)
{
    Assert(0 <= opcode && opcode <= OP_PUSHDATA4);
    if (data.empty()) return opcode == OP_0;
    // The bytes 1 to 16 and 0x81 (-1) have opcodes of their own, so no push of them is shortest:
    // {0x05} belongs in OP_5. A single 0x00 byte is not among them and needs a direct one-byte
    // push, because OP_0 pushes an empty item.
    if (data.size() == 1 && ((data[0] >= 1 && data[0] <= 16) || data[0] == 0x81)) return false;
    if (data.size() <= 75) return opcode == static_cast<opcodetype>(data.size());
    if (data.size() <= 255) return opcode == OP_PUSHDATA1;
    if (data.size() <= 65535) return opcode == OP_PUSHDATA2;
    // Above 65535 bytes OP_PUSHDATA4 is the one form whose length field is wide enough.
    return true;
}

std::string CScriptWitness::ToString() const
{
    std::string ret = "CScriptWitness(";
    for (size_t i = 0; i < stack.size(); ++i) {
        if (i) ret += ", ";
        ret += HexStr(stack[i]);
    }
    return ret + ")";
}

CScriptID::CScriptID(const CScript& script)
{
    unsigned char sha[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(script.data(), script.size()).Finalize(sha);
    CRIPEMD160().Write(sha, sizeof(sha)).Finalize(m_data.data());
}

size_t MatchStampDataOutput(const CScript& script, size_t outputs_from_here)
{
    // Guarantees 34 bytes, so the fixed positions below exist. The 32-byte program starts at index
    // 2 with a two-byte length, then five letters from index 4 and a colon at index 9.
    if (!script.IsPayToWitnessScriptHash()) return 0;
    static constexpr char LETTERS[] = "stamp";
    for (size_t i = 0; i < 5; ++i) {
        // Setting bit 0x20 folds upper case into lower, so 'S' (0x53) compares as 's' (0x73).
        if ((script[4 + i] | 0x20) != static_cast<unsigned char>(LETTERS[i])) return 0;
    }
    if (script[9] != ':') return 0;
    // High byte first, unlike the little-endian lengths of script pushes.
    const size_t length = (size_t{script[2]} << 8) | script[3];
    // The length field and the data, rounded up to whole 32-byte programs.
    const size_t outputs = ((length + 1) >> 5) + 1;
    // A length of 62 plus its two-byte field fills 64 bytes, so 2 outputs and a result of 82; a
    // length of 63 needs 3. If fewer outputs remain, the announced data cannot fit and the output
    // does not count as a stamp.
    if (outputs_from_here < outputs) return 0;
    return 41 * outputs;
}

size_t CountWitnessOpDataBytes(const CScriptWitness& witness)
{
    const auto& items = witness.stack;
    // Tests the item count before indexing; a witness of another shape counts 0.
    if (items.size() != 5 || items[4].size() != 65) return 0;
    const CScript script(items[3].begin(), items[3].end());
    bool marked = false;
    size_t key_checks = 0;
    opcodetype last = OP_INVALIDOPCODE;
    opcodetype opcode;
    std::vector<unsigned char> data;
    auto pc = script.begin();
    while (pc < script.end()) {
        // Stops at an unreadable operation but keeps the marker and key checks already found.
        if (!ReadScriptOp(pc, script.end(), opcode, &data)) break;
        if (opcode <= OP_PUSHDATA4 && data.size() == 2 && data[0] == 'o' && data[1] == 'p') marked = true;
        // Counts a 32-byte direct push immediately followed by OP_CHECKSIGVERIFY; the pushed bytes
        // are not inspected.
        if (opcode == OP_CHECKSIGVERIFY && last == 0x20) ++key_checks;
        last = opcode;
    }
    if (!marked) return 0;
    // Items 0 and 3 are measured, less 34 bytes per key check: 100 and 200 bytes with two checks
    // give 300 - 68 = 232.
    const size_t total = items[0].size() + items[3].size();
    // Each counted key check is a 33-byte push and its opcode inside item 3, so this cannot underflow.
    return total - std::min(total, 34 * key_checks);
}

std::pair<size_t, size_t> CountEmbeddedDataBytes(const CScript& script, size_t outputs_from_here,
                                                 const CScriptWitness* witness)
{
    // A stamp match settles the result before the witness is looked at, and either match skips the
    // opcode scan below, so bytes are not counted twice.
    if (const size_t stamp = MatchStampDataOutput(script, outputs_from_here)) return {0, stamp};
    if (witness) {
        if (const size_t op_data = CountWitnessOpDataBytes(*witness)) return {0, op_data};
    }

    const size_t whole = script.size();
    // if_depth follows all open conditionals, while envelope_depth counts just those from an
    // envelope's own OP_IF inward and is 0 outside one.
    size_t if_depth = 0;
    size_t envelope_depth = 0;
    opcodetype prev = OP_INVALIDOPCODE;
    // Offset where the current candidate starts: the latest push outside an envelope, or the OP_IF
    // that opened the envelope.
    size_t mark = 0;
    size_t total = 0;
    opcodetype opcode;
    auto pc = script.begin();
    while (pc < script.end()) {
        const size_t start = static_cast<size_t>(pc - script.begin());
        // Discards any total gathered so far and reports the entire script as embedded.
        if (!ReadScriptOp(pc, script.end(), opcode, nullptr)) return {0, whole};
        const size_t stop = static_cast<size_t>(pc - script.begin());

        if (opcode == OP_IF || opcode == OP_NOTIF) {
            ++if_depth;
            if (envelope_depth > 0) {
                // Nested conditionals deepen the envelope, so an inner OP_ENDIF does not close it
                // early.
                ++envelope_depth;
            } else if (opcode == OP_IF && prev == OP_0) {
                envelope_depth = 1;
                mark = start;
            }
        } else if (opcode == OP_ENDIF) {
            if (if_depth == 0) return {0, whole};
            --if_depth;
            // For OP_0 OP_IF, a push of 3 bytes and OP_ENDIF, mark is 1 and stop is 7, so (7 - 1)
            // + 1 counts all 7 bytes. The extra 1 is the OP_0, which lies before mark.
            if (envelope_depth > 0 && --envelope_depth == 0) {
                // From the OP_0 before the OP_IF through this OP_ENDIF.
                total += (stop - mark) + 1;
            }
        } else if (opcode == OP_RETURN && if_depth == 0) {
            // Overrides embedded bytes found earlier in the script. Inside a conditional an
            // OP_RETURN does not reach this line.
            return {whole, 0};
        } else if (envelope_depth == 0) {
            if (opcode <= OP_PUSHDATA4) {
                // Skipped inside an envelope, where moving mark would lose the envelope's start.
                mark = start;
            } else if (opcode == OP_DROP && prev <= OP_PUSHDATA4) {
                // Covers the push with its length prefix and the OP_DROP: a direct push of 4 bytes
                // and its drop count 6. The drop must follow the push directly; the initial
                // OP_INVALIDOPCODE in prev keeps a leading OP_DROP from matching.
                total += stop - mark;
            }
        }
        prev = opcode;
    }
    return {0, total};
}

// Fills script from the stream's current position; the leading :: selects the namespace-scope
// Unserialize over any member of that name.
void DataStream::ReadScript(CScript& script)
{
    ::Unserialize(*this, script);
}
