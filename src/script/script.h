#ifndef TARNWICK_SCRIPT_SCRIPT_H
#define TARNWICK_SCRIPT_SCRIPT_H

#include <prevector.h>
#include <serialize.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

/** Largest item a script may push or keep on its stack. */
static constexpr unsigned int MAX_SCRIPT_ELEMENT_SIZE = 520;

/** One stack item or the data of one push. */
using valtype = std::vector<unsigned char>;

/**
 * Script opcodes; every byte value is an opcode, only the named ones have members. The underlying
 * type is fixed so that an out-of-range value can be held and refused rather than be undefined.
 */
enum opcodetype : int {
    // pushes
    OP_0 = 0x00,
    OP_PUSHDATA1 = 0x4c,
    OP_PUSHDATA2 = 0x4d,
    OP_PUSHDATA4 = 0x4e,
    OP_1NEGATE = 0x4f,
    OP_RESERVED = 0x50,
    OP_1 = 0x51,
    OP_2 = 0x52,
    OP_3 = 0x53,
    OP_4 = 0x54,
    OP_5 = 0x55,
    OP_6 = 0x56,
    OP_7 = 0x57,
    OP_8 = 0x58,
    OP_9 = 0x59,
    OP_10 = 0x5a,
    OP_11 = 0x5b,
    OP_12 = 0x5c,
    OP_13 = 0x5d,
    OP_14 = 0x5e,
    OP_15 = 0x5f,
    OP_16 = 0x60,

    // control
    OP_NOP = 0x61,
    OP_VER = 0x62,
    OP_IF = 0x63,
    OP_NOTIF = 0x64,
    OP_VERIF = 0x65,
    OP_VERNOTIF = 0x66,
    OP_ELSE = 0x67,
    OP_ENDIF = 0x68,
    OP_VERIFY = 0x69,
    OP_RETURN = 0x6a,

    // stack
    OP_TOALTSTACK = 0x6b,
    OP_FROMALTSTACK = 0x6c,
    OP_2DROP = 0x6d,
    OP_2DUP = 0x6e,
    OP_3DUP = 0x6f,
    OP_2OVER = 0x70,
    OP_2ROT = 0x71,
    OP_2SWAP = 0x72,
    OP_IFDUP = 0x73,
    OP_DEPTH = 0x74,
    OP_DROP = 0x75,
    OP_DUP = 0x76,
    OP_NIP = 0x77,
    OP_OVER = 0x78,
    OP_PICK = 0x79,
    OP_ROLL = 0x7a,
    OP_ROT = 0x7b,
    OP_SWAP = 0x7c,
    OP_TUCK = 0x7d,

    // splice
    OP_CAT = 0x7e,
    OP_SUBSTR = 0x7f,
    OP_LEFT = 0x80,
    OP_RIGHT = 0x81,
    OP_SIZE = 0x82,

    // bit logic
    OP_INVERT = 0x83,
    OP_AND = 0x84,
    OP_OR = 0x85,
    OP_XOR = 0x86,
    OP_EQUAL = 0x87,
    OP_EQUALVERIFY = 0x88,
    OP_RESERVED1 = 0x89,
    OP_RESERVED2 = 0x8a,

    // numeric
    OP_1ADD = 0x8b,
    OP_1SUB = 0x8c,
    OP_2MUL = 0x8d,
    OP_2DIV = 0x8e,
    OP_NEGATE = 0x8f,
    OP_ABS = 0x90,
    OP_NOT = 0x91,
    OP_0NOTEQUAL = 0x92,
    OP_ADD = 0x93,
    OP_SUB = 0x94,
    OP_MUL = 0x95,
    OP_DIV = 0x96,
    OP_MOD = 0x97,
    OP_LSHIFT = 0x98,
    OP_RSHIFT = 0x99,
    OP_BOOLAND = 0x9a,
    OP_BOOLOR = 0x9b,
    OP_NUMEQUAL = 0x9c,
    OP_NUMEQUALVERIFY = 0x9d,
    OP_NUMNOTEQUAL = 0x9e,
    OP_LESSTHAN = 0x9f,
    OP_GREATERTHAN = 0xa0,
    OP_LESSTHANOREQUAL = 0xa1,
    OP_GREATERTHANOREQUAL = 0xa2,
    OP_MIN = 0xa3,
    OP_MAX = 0xa4,
    OP_WITHIN = 0xa5,

    // crypto
    OP_RIPEMD160 = 0xa6,
    OP_SHA1 = 0xa7,
    OP_SHA256 = 0xa8,
    OP_HASH160 = 0xa9,
    OP_HASH256 = 0xaa,
    OP_CODESEPARATOR = 0xab,
    OP_CHECKSIG = 0xac,
    OP_CHECKSIGVERIFY = 0xad,
    OP_CHECKMULTISIG = 0xae,
    OP_CHECKMULTISIGVERIFY = 0xaf,

    // expansion
    OP_NOP1 = 0xb0,
    OP_CHECKLOCKTIMEVERIFY = 0xb1,
    OP_CHECKSEQUENCEVERIFY = 0xb2,
    OP_NOP4 = 0xb3,
    OP_NOP5 = 0xb4,
    OP_NOP6 = 0xb5,
    OP_NOP7 = 0xb6,
    OP_NOP8 = 0xb7,
    OP_NOP9 = 0xb8,
    OP_NOP10 = 0xb9,

    // tapscript
    OP_CHECKSIGADD = 0xba,

    // post-quantum signatures
    OP_CHECKMODERNSIG = 0xbb,
    OP_CHECKMODERNPOLICY = 0xbc,

    OP_INVALIDOPCODE = 0xff,
};

/** The opcode's text: numbers for OP_0, OP_1NEGATE and OP_1..OP_16, names otherwise, "OP_UNKNOWN" when unnamed. */
std::string GetOpName(opcodetype opcode);

/** Raised when bytes do not form an acceptable script number. */
class scriptnum_error : public std::runtime_error
{
public:
    explicit scriptnum_error(const std::string& str) : std::runtime_error(str) {}
};

/**
 * A number on the script stack: little-endian magnitude with the sign in the top bit of the last
 * byte. Decoding bounds the length (4 bytes for ordinary operands, 5 for lock times) and can insist
 * on the shortest form; the arithmetic asserts that it never leaves the 64-bit range, which operands
 * of at most 5 bytes cannot do.
 */
class CScriptNum
{
public:
    static constexpr size_t DEFAULT_MAX_NUM_SIZE = 4;

    explicit CScriptNum(int64_t value) : m_value(value) {}

    /** Decodes; throws scriptnum_error on an over-long or, when required, non-minimal encoding. */
    CScriptNum(const std::vector<unsigned char>& bytes, bool require_minimal, size_t max_size = DEFAULT_MAX_NUM_SIZE);

    /** The value clamped to the 32-bit signed range. */
    int32_t GetInt32() const;
    int64_t GetInt64() const { return m_value; }

    std::vector<unsigned char> ToBytes() const { return Encode(m_value); }
    /** The minimal byte form of a value (empty for 0). */
    static std::vector<unsigned char> Encode(int64_t value);

    CScriptNum operator-() const;
    CScriptNum& operator+=(int64_t n);
    CScriptNum& operator-=(int64_t n);
    CScriptNum operator+(int64_t n) const { return CScriptNum(*this) += n; }
    CScriptNum operator-(int64_t n) const { return CScriptNum(*this) -= n; }
    CScriptNum operator+(const CScriptNum& other) const { return *this + other.m_value; }
    CScriptNum operator-(const CScriptNum& other) const { return *this - other.m_value; }

    friend bool operator==(const CScriptNum& a, const CScriptNum& b) { return a.m_value == b.m_value; }
    friend auto operator<=>(const CScriptNum& a, const CScriptNum& b) { return a.m_value <=> b.m_value; }
    friend bool operator==(const CScriptNum& a, int64_t b) { return a.m_value == b; }
    friend auto operator<=>(const CScriptNum& a, int64_t b) { return a.m_value <=> b; }

private:
    int64_t m_value;
};

using CScriptBase = prevector<36, unsigned char>;

/**
 * Reads one operation at pc and moves pc past it. Fails (opcode OP_INVALIDOPCODE, no data) when the
 * opcode, a length field or the pushed bytes run past end; lengths are checked against the bytes
 * left, so a 4-byte length near 2^32 cannot wrap.
 */
bool ReadScriptOp(CScriptBase::const_iterator& pc, CScriptBase::const_iterator end, opcodetype& opcode_ret,
                  std::vector<unsigned char>* data_ret);

/** A script: the bytes of a spending condition or of its satisfaction. */
class CScript : public CScriptBase
{
public:
    CScript() = default;
    template <std::input_iterator InputIt>
    CScript(InputIt first, InputIt last) : CScriptBase(first, last)
    {
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::Serialize(s, static_cast<const CScriptBase&>(*this));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        ::Unserialize(s, static_cast<CScriptBase&>(*this));
    }

    /** Appends an opcode byte; throws std::runtime_error for a value outside 0..255. */
    CScript& operator<<(opcodetype opcode);
    /** Appends a length-prefixed push of the bytes (never a small-number opcode; empty gives OP_0). */
    CScript& operator<<(std::span<const unsigned char> data);
    CScript& operator<<(const std::vector<unsigned char>& data) { return *this << std::span<const unsigned char>{data}; }

    /** Appends the length prefix of a push of size bytes, in the shortest of the four forms. */
    CScript& AppendPushData(size_t size);
    /** Appends OP_0, OP_1NEGATE, OP_1..OP_16 or a push of the number's minimal encoding. */
    CScript& PushInteger(int64_t n);

    static opcodetype EncodeOP_N(int n);
    static int DecodeOP_N(opcodetype opcode);

    bool IsPayToScriptHash() const;
    bool IsPayToWitnessScriptHash() const;
    /** A version opcode and one direct push of 2 to 40 bytes, the whole script. Inline: the
     *  disconnect asks it of every coin it puts back. */
    bool IsWitnessProgram() const
    {
        if (size() < 4 || size() > 42) return false;
        const unsigned char op = (*this)[0];
        if (op != OP_0 && (op < OP_1 || op > OP_16)) return false;
        return size_t{(*this)[1]} + 2 == size();
    }
    bool IsWitnessProgram(int& version, std::vector<unsigned char>& program) const;
    bool IsPayToAnchor() const;
    static bool IsPayToAnchorProgram(int version, std::span<const unsigned char> program);

    /** Every operation from pc on reads and is at most OP_16 (OP_RESERVED included). */
    bool IsPushOnlyFrom(const_iterator pc) const;
    bool IsPushOnly() const { return IsPushOnlyFrom(begin()); }
    /** Every operation reads, is at most OP_CHECKMODERNPOLICY and pushes at most 520 bytes. */
    bool HasValidOps() const;

    /** Legacy signature operations; multisig counts its key count when accurate and known, else 20. */
    unsigned int CountSigOps(bool accurate) const;
    /** Signature operations of the redeem script that script_sig hands to this output script. */
    unsigned int CountP2SHSigOps(const CScript& script_sig) const;
};

/** Script ordering for maps and sets: shorter first, then bytes as unsigned values. */
inline bool CompareScripts(const CScript& a, const CScript& b)
{
    return static_cast<const CScriptBase&>(a) < static_cast<const CScriptBase&>(b);
}

/** Opcodes that make a tapscript succeed outright (reserved for future upgrades). */
bool IsSuccessOpcode(opcodetype opcode);

/** Whether a push of data uses the shortest form; opcode must be a push opcode. */
bool CheckMinimalPush(const std::vector<unsigned char>& data, opcodetype opcode);

/** The witness stack of one input; item 0 is the deepest. */
struct CScriptWitness {
    std::vector<std::vector<unsigned char>> stack;

    bool IsNull() const { return stack.empty(); }
    void SetNull() { stack.clear(); }
    std::string ToString() const;
};

/** RIPEMD-160 of the SHA-256 of a script's bytes. */
class CScriptID : public base_blob<160>
{
public:
    CScriptID() = default;
    explicit CScriptID(const CScript& script);
    explicit CScriptID(const uint160& hash) : base_blob<160>(hash) {}
};

/**
 * Data bytes of a stamp-shaped pay-to-witness-script-hash output: 41 per output that the announced
 * length spans, when that many outputs remain from this one on; 0 otherwise.
 */
size_t MatchStampDataOutput(const CScript& script, size_t outputs_from_here);

/** Data bytes carried by a five-item witness whose fourth item marks itself with an "op" push. */
size_t CountWitnessOpDataBytes(const CScriptWitness& witness);

/**
 * (carrier bytes, embedded bytes) of a script for the data-carrier rules: a top-level OP_RETURN
 * counts the whole script as carrier; stamp outputs, marked witnesses, OP_0 OP_IF ... OP_ENDIF
 * envelopes and dropped pushes count as embedded; an unreadable or unbalanced script counts whole
 * as embedded. Inputs pass 0 outputs from here.
 */
std::pair<size_t, size_t> CountEmbeddedDataBytes(const CScript& script, size_t outputs_from_here,
                                                 const CScriptWitness* witness = nullptr);

#endif // TARNWICK_SCRIPT_SCRIPT_H
