/*
 * Shortens common output scripts and amounts for storage and restores them exactly. CompressScript
 * puts a type byte of 0 to 5 in front of a 20- or 32-byte payload. For reading, the type comes
 * first, SpecialScriptPayloadSize tells how many bytes follow it, and DecompressScript takes the
 * type and those bytes separately. CompressAmount and DecompressAmount are an independent pair of
 * inverse functions. Both pairs define a data format, so the two directions must change together.
 */
#include <compressor.h>

#include <pubkey.h>

#include <algorithm>

namespace {

// Pay to key hash: OP_DUP OP_HASH160 <20> OP_EQUALVERIFY OP_CHECKSIG.
bool IsToKeyID(const CScript& script)
{
    // The size is compared first, which keeps the indexed reads within the script.
    return script.size() == 25 && script[0] == OP_DUP && script[1] == OP_HASH160 && script[2] == 20 &&
           script[23] == OP_EQUALVERIFY && script[24] == OP_CHECKSIG;
}

// Pay to script hash: OP_HASH160 <20> OP_EQUAL.
bool IsToScriptID(const CScript& script)
{
    return script.size() == 23 && script[0] == OP_HASH160 && script[1] == 20 && script[22] == OP_EQUAL;
}

// <33-byte key starting 02 or 03> OP_CHECKSIG. The point itself is not checked: the x coordinate and
// the prefix are stored as they are, so any such script round-trips.
bool IsToCompressedPubKey(const CScript& script)
{
    return script.size() == 35 && script[0] == 33 && script[34] == OP_CHECKSIG &&
           (script[1] == 0x02 || script[1] == 0x03);
}

// <65-byte key starting 04> OP_CHECKSIG, where the key is on the curve: only then can the y
// coordinate be recomputed from x and its parity.
bool IsToUncompressedPubKey(const CScript& script)
{
    if (script.size() != 67 || script[0] != 65 || script[66] != OP_CHECKSIG || script[1] != 0x04) return false;
    const CPubKey pubkey(std::span<const unsigned char>{script.data() + 1, 65});
    return pubkey.IsFullyValid();
}

} // namespace

// The four templates have different lengths (25, 23, 35 and 67), so at most one matches. On false,
// the output is left untouched and the script has no short form.
bool CompressScript(const CScript& script, CompressedScript& out)
{
    if (IsToKeyID(script)) {
        out.resize(21);
        out[0] = 0x00;
        std::copy(script.begin() + 3, script.begin() + 23, out.begin() + 1);
        return true;
    }
    if (IsToScriptID(script)) {
        out.resize(21);
        out[0] = 0x01;
        std::copy(script.begin() + 2, script.begin() + 22, out.begin() + 1);
        return true;
    }
    if (IsToCompressedPubKey(script)) {
        out.resize(33);
        // The key's own prefix, 02 or 03, serves as the type byte.
        std::copy(script.begin() + 1, script.begin() + 34, out.begin());
        return true;
    }
    if (IsToUncompressedPubKey(script)) {
        out.resize(33);
        // Byte 65 of the script is the last byte of y, so its low bit is the parity: type 4 for
        // even, 5 for odd. Only x is stored beside it.
        out[0] = 0x04 | (script[65] & 0x01);
        std::copy(script.begin() + 2, script.begin() + 34, out.begin() + 1);
        return true;
    }
    return false;
}

unsigned int SpecialScriptPayloadSize(unsigned int type)
{
    if (type == 0 || type == 1) return 20;
    if (type >= 2 && type <= 5) return 32;
    // Zero means that the type is not one of the special forms.
    return 0;
}

// Each failure returns before the script is resized, so the script then keeps its old content.
// Payload bytes beyond the needed 20 or 32 are ignored.
bool DecompressScript(CScript& script, unsigned int type, const CompressedScript& payload)
{
    switch (type) {
    case 0x00:
        if (payload.size() < 20) return false;
        script.resize(25);
        script[0] = OP_DUP;
        script[1] = OP_HASH160;
        script[2] = 20;
        std::copy(payload.begin(), payload.begin() + 20, script.begin() + 3);
        script[23] = OP_EQUALVERIFY;
        script[24] = OP_CHECKSIG;
        return true;
    case 0x01:
        if (payload.size() < 20) return false;
        script.resize(23);
        script[0] = OP_HASH160;
        script[1] = 20;
        std::copy(payload.begin(), payload.begin() + 20, script.begin() + 2);
        script[22] = OP_EQUAL;
        return true;
    case 0x02:
    case 0x03:
        if (payload.size() < 32) return false;
        script.resize(35);
        script[0] = 33;
        script[1] = static_cast<unsigned char>(type);
        std::copy(payload.begin(), payload.begin() + 32, script.begin() + 2);
        script[34] = OP_CHECKSIG;
        return true;
    case 0x04:
    case 0x05: {
        if (payload.size() < 32) return false;
        unsigned char key[33];
        // Types 4 and 5 become the compressed-key prefixes 02 and 03, from which Decompress works
        // out y.
        key[0] = static_cast<unsigned char>(type - 2);
        std::copy(payload.begin(), payload.begin() + 32, key + 1);
        CPubKey pubkey(std::span<const unsigned char>{key, sizeof(key)});
        // Fails when no curve point has this x, as can happen with damaged data.
        if (!pubkey.Decompress()) return false;
        script.resize(67);
        script[0] = 65;
        std::copy(pubkey.begin(), pubkey.end(), script.begin() + 1);
        script[66] = OP_CHECKSIG;
        return true;
    }
    default:
        return false;
    }
}

// Moves up to nine trailing zeros into an exponent. For 1230000, e is 4, d is 3 and n is 12,
// giving 1 + (12 * 9 + 2) * 10 + 4 = 1105. The added 1 reserves 0 for a zero amount.
uint64_t CompressAmount(uint64_t n)
{
    if (n == 0) return 0;
    int e = 0;
    while ((n % 10) == 0 && e < 9) {
        n /= 10;
        e++;
    }
    if (e < 9) {
        // With e below 9 the last digit cannot be 0, so d - 1 fits in a base-9 digit.
        const int d = static_cast<int>(n % 10);
        n /= 10;
        return 1 + (n * 9 + d - 1) * 10 + e;
    }
    // At nine zeros the last digit may still be 0, so n is kept whole: 5000000000 becomes 1 + 4 *
    // 10 + 9 = 50.
    return 1 + (n - 1) * 10 + 9;
}

uint64_t DecompressAmount(uint64_t x)
{
    if (x == 0) return 0;
    x--;
    int e = static_cast<int>(x % 10);
    x /= 10;
    uint64_t n = 0;
    if (e < 9) {
        // Undoes the base-9 packing: 1105 less 1 gives e = 4 and x = 110, then d = 3 and x = 12,
        // so n is 123 before the four zeros return.
        const uint64_t d = (x % 9) + 1;
        x /= 9;
        n = x * 10 + d;
    } else {
        n = x + 1;
    }
    while (e > 0) {
        n *= 10;
        e--;
    }
    return n;
}
