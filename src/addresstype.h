#ifndef TARNWICK_ADDRESSTYPE_H
#define TARNWICK_ADDRESSTYPE_H

#include <pubkey.h>
#include <script/script.h>
#include <uint256.h>

#include <algorithm>
#include <vector>
#include <variant>

/** A script that names no address; it keeps the script so that callers can still show or store it. */
class CNoDestination
{
private:
    CScript m_script;

public:
    CNoDestination() = default;
    explicit CNoDestination(const CScript& script) : m_script(script) {}

    const CScript& GetScript() const { return m_script; }

    friend bool operator==(const CNoDestination& a, const CNoDestination& b) { return a.m_script == b.m_script; }
    friend bool operator<(const CNoDestination& a, const CNoDestination& b) { return CompareScripts(a.m_script, b.m_script); }
};

/** A bare pay-to-public-key output: resolvable to a key, never an address. */
struct PubKeyDestination {
private:
    CPubKey m_pubkey;

public:
    explicit PubKeyDestination(const CPubKey& pubkey) : m_pubkey(pubkey) {}

    const CPubKey& GetPubKey() const { return m_pubkey; }

    friend bool operator==(const PubKeyDestination& a, const PubKeyDestination& b) { return a.m_pubkey == b.m_pubkey; }
    friend bool operator<(const PubKeyDestination& a, const PubKeyDestination& b) { return a.m_pubkey < b.m_pubkey; }
};

/** HASH160 of a public key. */
struct PKHash : public base_blob<160> {
    PKHash() : base_blob<160>() {}
    explicit PKHash(const uint160& hash) : base_blob<160>(hash) {}
    explicit PKHash(const CPubKey& pubkey);
    explicit PKHash(const CKeyID& key_id);
};
CKeyID KeyIdOfKeyHash(const PKHash& key_hash);

struct WitnessV0KeyHash;

/** HASH160 of a redeem script. */
struct ScriptHash : public base_blob<160> {
    ScriptHash() : base_blob<160>() {}
    explicit ScriptHash(const uint160& hash) : base_blob<160>(hash) {}
    explicit ScriptHash(const CScript& script);
    explicit ScriptHash(const CScriptID& script_id);
};
CScriptID ScriptIdOfScriptHash(const ScriptHash& script_hash);

/** Single SHA-256 of a witness script. */
struct WitnessV0ScriptHash : public base_blob<256> {
    WitnessV0ScriptHash() : base_blob<256>() {}
    explicit WitnessV0ScriptHash(const uint256& hash) : base_blob<256>(hash) {}
    explicit WitnessV0ScriptHash(const CScript& script);
};

/** HASH160 of a compressed public key, paid through a version-0 witness program. */
struct WitnessV0KeyHash : public base_blob<160> {
    WitnessV0KeyHash() : base_blob<160>() {}
    explicit WitnessV0KeyHash(const uint160& hash) : base_blob<160>(hash) {}
    explicit WitnessV0KeyHash(const CPubKey& pubkey);
    explicit WitnessV0KeyHash(const CKeyID& key_id);
    explicit WitnessV0KeyHash(const PKHash& key_hash);
};
CKeyID KeyIdOfWitnessKeyHash(const WitnessV0KeyHash& key_hash);

/** A taproot output key. */
struct WitnessV1Taproot : public XOnlyPubKey {
    WitnessV1Taproot() : XOnlyPubKey() {}
    explicit WitnessV1Taproot(const XOnlyPubKey& xpk) : XOnlyPubKey(xpk) {}
};

/** A witness program of a version with no defined meaning here. */
struct WitnessUnknown {
private:
    unsigned int m_version;
    std::vector<unsigned char> m_program;

public:
    WitnessUnknown(unsigned int version, const std::vector<unsigned char>& program) : m_version(version), m_program(program) {}

    unsigned int GetWitnessVersion() const { return m_version; }
    const std::vector<unsigned char>& GetWitnessProgram() const { return m_program; }

    friend bool operator==(const WitnessUnknown& a, const WitnessUnknown& b)
    {
        return a.m_version == b.m_version && a.m_program == b.m_program;
    }
    friend bool operator<(const WitnessUnknown& a, const WitnessUnknown& b)
    {
        if (a.m_version != b.m_version) return a.m_version < b.m_version;
        return a.m_program < b.m_program;
    }
};

/** The anchor output 51 02 4e 73: witness version 1, program 4e 73. */
struct PayToAnchor : public WitnessUnknown {
    PayToAnchor() : WitnessUnknown(1u, std::vector<unsigned char>{0x4e, 0x73}) {}
};

/** A post-quantum output: the whole single-key or policy script. */
class ModernSigDestination
{
private:
    CScript m_script;

public:
    ModernSigDestination() = default;
    explicit ModernSigDestination(const CScript& script) : m_script(script) {}

    const CScript& GetScript() const { return m_script; }

    friend bool operator==(const ModernSigDestination& a, const ModernSigDestination& b) { return a.m_script == b.m_script; }
    friend bool operator<(const ModernSigDestination& a, const ModernSigDestination& b)
    {
        return CompareScripts(a.m_script, b.m_script);
    }
};

/**
 * What an output script pays to. The order of the alternatives is their kind index: it decides how
 * destinations of different kinds sort, and must not change.
 */
using CTxDestination = std::variant<CNoDestination, PubKeyDestination, PKHash, ScriptHash, WitnessV0ScriptHash,
                                    WitnessV0KeyHash, WitnessV1Taproot, PayToAnchor, WitnessUnknown,
                                    ModernSigDestination>;

/** Whether the destination may be paid to as an address on the selected network. */
bool IsValidDestination(const CTxDestination& dest);

/**
 * Classifies an output script. Always overwrites dest (unaddressable scripts give CNoDestination
 * holding the script, or PubKeyDestination for a valid bare key); true only for an address.
 */
bool ExtractDestination(const CScript& script, CTxDestination& dest);

/** The output script that pays to the destination; the inverse of ExtractDestination. */
CScript ScriptForDestination(const CTxDestination& dest);

#endif // TARNWICK_ADDRESSTYPE_H
