// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_POLICY_FIXTURES_H
#define TARNWICK_TEST_UTIL_POLICY_FIXTURES_H

#include <coins.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <cstdint>
#include <vector>

// Small output scripts and spends for relay-policy tests.
namespace policy_fixtures {

using Bytes = std::vector<unsigned char>;

/** n copies of one opcode. */
inline CScript Filled(size_t n, opcodetype op)
{
    const Bytes bytes(n, static_cast<unsigned char>(op));
    return CScript(bytes.begin(), bytes.end());
}

inline CScript P2WPKH(unsigned char fill = 0x11) { return CScript() << OP_0 << Bytes(20, fill); }
inline CScript P2WSH(unsigned char fill = 0x22) { return CScript() << OP_0 << Bytes(32, fill); }
inline CScript Taproot(unsigned char fill = 0x33) { return CScript() << OP_1 << Bytes(32, fill); }
inline CScript Anchor() { return CScript() << OP_1 << Bytes{0x4e, 0x73}; }
inline CScript P2PKH(unsigned char fill = 0x44)
{
    return CScript() << OP_DUP << OP_HASH160 << Bytes(20, fill) << OP_EQUALVERIFY << OP_CHECKSIG;
}
inline CScript P2SH(const CScript& redeem)
{
    const CScriptID id{redeem};
    return CScript() << OP_HASH160 << Bytes(id.begin(), id.end()) << OP_EQUAL;
}
/** A push of the script's bytes: the scriptSig that hands it over as a P2SH redeem script. */
inline CScript PushOf(const CScript& script) { return CScript() << Bytes(script.begin(), script.end()); }

/** A low-S strict DER signature with the unified hash type: [r = 1, s = 1, 0x21]. */
inline Bytes LowSSig() { return {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x21}; }
/** The same with s = 0x7fff...ff, above half the curve order. */
inline Bytes HighSSig()
{
    Bytes sig{0x30, 0x25, 0x02, 0x01, 0x01, 0x02, 0x20, 0x7f};
    sig.insert(sig.end(), 31, 0xff);
    sig.push_back(0x21);
    return sig;
}
inline Bytes CompressedKeyBytes()
{
    Bytes key(33, 0x5a);
    key[0] = 0x02;
    return key;
}

/** A view holding the coins a test adds; nothing behind it. */
struct TestCoins {
    CCoinsView base;
    CCoinsViewCache view{&base};

    COutPoint Add(const CScript& script, CAmount value = 100000)
    {
        uint256 id;
        id.data()[0] = static_cast<unsigned char>(++m_count);
        id.data()[1] = static_cast<unsigned char>(m_count >> 8);
        const COutPoint outpoint{Txid::FromUint256(id), 0};
        view.AddCoin(outpoint, Coin{CTxOut{value, script}, 1, false}, false);
        return outpoint;
    }

private:
    unsigned m_count{0};
};

} // namespace policy_fixtures

#endif // TARNWICK_TEST_UTIL_POLICY_FIXTURES_H
