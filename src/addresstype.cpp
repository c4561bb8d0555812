/*
 * Translates between output scripts and the typed destinations they pay to. ExtractDestination has
 * the script classified and wraps the byte strings it gets back in one alternative of the
 * CTxDestination variant, and ScriptForDestination visits that variant to build the script again.
 * The hash constructors and the key and script id helpers move between types of the same size,
 * hashing only when given a key or a script. IsValidDestination is the one function here that
 * depends on the selected chain, through its taproot deployment.
 */
#include <addresstype.h>

#include <chainparams.h>
#include <consensus/params.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <script/solver.h>
#include <util/check.h>

#include <type_traits>

PKHash::PKHash(const CPubKey& pubkey) : base_blob<160>(pubkey.GetID()) {}
PKHash::PKHash(const CKeyID& key_id) : base_blob<160>(key_id) {}
// Copies the 20 bytes unchanged. The hash was taken when the PKHash was made, and hashing again
// would give the id of no key.
CKeyID KeyIdOfKeyHash(const PKHash& key_hash) { return CKeyID{uint160{std::span<const unsigned char>{key_hash.data(), key_hash.size()}}}; }

ScriptHash::ScriptHash(const CScript& script) : base_blob<160>(Hash160(script)) {}
ScriptHash::ScriptHash(const CScriptID& script_id) : base_blob<160>(script_id) {}
CScriptID ScriptIdOfScriptHash(const ScriptHash& script_hash)
{
    return CScriptID{uint160{std::span<const unsigned char>{script_hash.data(), script_hash.size()}}};
}

WitnessV0ScriptHash::WitnessV0ScriptHash(const CScript& script)
{
    // One round of SHA-256, as version-0 script programs require, written straight into this
    // object's 32 bytes. A double hash would name an output that the script cannot spend.
    CSHA256().Write(script.data(), script.size()).Finalize(begin());
}

WitnessV0KeyHash::WitnessV0KeyHash(const CPubKey& pubkey) : base_blob<160>(pubkey.GetID()) {}
WitnessV0KeyHash::WitnessV0KeyHash(const CKeyID& key_id) : base_blob<160>(key_id) {}
// Both kinds hold the same HASH160 of the key, so the bytes carry over.
WitnessV0KeyHash::WitnessV0KeyHash(const PKHash& key_hash) : base_blob<160>(key_hash) {}
CKeyID KeyIdOfWitnessKeyHash(const WitnessV0KeyHash& key_hash)
{
    return CKeyID{uint160{std::span<const unsigned char>{key_hash.data(), key_hash.size()}}};
}

// The return value and dest answer different questions: a bare public key fills dest with the key
// and still returns false, because it has no address form.
bool ExtractDestination(const CScript& script, CTxDestination& dest)
{
    std::vector<std::vector<unsigned char>> solutions;
    const TxoutType type = ClassifyOutputScript(script, solutions);
    switch (type) {
    case TxoutType::NONSTANDARD:
    case TxoutType::MULTISIG:
    case TxoutType::NULLDATA:
        dest = CNoDestination(script);
        return false;
    case TxoutType::ANCHOR:
        dest = PayToAnchor();
        return true;
    case TxoutType::PUBKEY:
        // Only the length is checked before the key is built. Other lengths keep the whole script
        // instead.
        if (CPubKey::ValidSize(solutions[0])) {
            dest = PubKeyDestination(CPubKey(solutions[0]));
        } else {
            dest = CNoDestination(script);
        }
        return false;
    case TxoutType::PUBKEYHASH:
        dest = PKHash(uint160(solutions[0]));
        return true;
    case TxoutType::SCRIPTHASH:
        dest = ScriptHash(uint160(solutions[0]));
        return true;
    case TxoutType::WITNESS_V0_SCRIPTHASH:
        dest = WitnessV0ScriptHash(uint256(solutions[0]));
        return true;
    case TxoutType::WITNESS_V0_KEYHASH:
        dest = WitnessV0KeyHash(uint160(solutions[0]));
        return true;
    case TxoutType::WITNESS_V1_TAPROOT:
        dest = WitnessV1Taproot(XOnlyPubKey(solutions[0]));
        return true;
    case TxoutType::WITNESS_UNKNOWN:
        // The first solution holds the version in its single leading byte, the second the program.
        dest = WitnessUnknown(solutions[0][0], solutions[1]);
        return true;
    case TxoutType::CHECKMODERNSIG:
    case TxoutType::CHECKMODERNPOLICY:
        dest = ModernSigDestination(script);
        return true;
    }
    // The switch has no default, so that compilers can warn about a new TxoutType left out.
    // Control gets here only with a value no case names.
    Assert(false);
    return false;
}

namespace {

CScript WitnessScript(unsigned int version, std::span<const unsigned char> program)
{
    CScript script;
    // EncodeOP_N turns the number into its opcode. Version 1 with program 4e 73 gives 51 02 4e 73.
    script << CScript::EncodeOP_N(static_cast<int>(version)) << program;
    return script;
}

template <typename Blob>
std::span<const unsigned char> BytesOf(const Blob& blob)
{
    return std::span<const unsigned char>{blob.data(), blob.size()};
}

} // namespace

// The branch is chosen at compile time from the exact type, so PayToAnchor is not taken for its
// base WitnessUnknown.
CScript ScriptForDestination(const CTxDestination& dest)
{
    return std::visit(
        [](const auto& d) -> CScript {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, CNoDestination> || std::is_same_v<T, ModernSigDestination>) {
                return d.GetScript();
            } else if constexpr (std::is_same_v<T, PubKeyDestination>) {
                return CScript() << std::span<const unsigned char>{d.GetPubKey().begin(), d.GetPubKey().end()} << OP_CHECKSIG;
            } else if constexpr (std::is_same_v<T, PKHash>) {
                return CScript() << OP_DUP << OP_HASH160 << BytesOf(d) << OP_EQUALVERIFY << OP_CHECKSIG;
            } else if constexpr (std::is_same_v<T, ScriptHash>) {
                return CScript() << OP_HASH160 << BytesOf(d) << OP_EQUAL;
            } else if constexpr (std::is_same_v<T, WitnessV0ScriptHash> || std::is_same_v<T, WitnessV0KeyHash>) {
                // Both version-0 kinds share this form. The length of the push, 32 or 20 bytes,
                // tells script hash from key hash when the script is read back.
                return CScript() << OP_0 << BytesOf(d);
            } else if constexpr (std::is_same_v<T, WitnessV1Taproot>) {
                return CScript() << OP_1 << std::span<const unsigned char>{d.begin(), d.end()};
            } else {
                // A new alternative in CTxDestination fails to compile here until it gets a branch
                // of its own.
                static_assert(std::is_same_v<T, PayToAnchor> || std::is_same_v<T, WitnessUnknown>);
                return WitnessScript(d.GetWitnessVersion(), d.GetWitnessProgram());
            }
        },
        dest);
}

bool IsValidDestination(const CTxDestination& dest)
{
    return std::visit(
        [](const auto& d) -> bool {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, CNoDestination> || std::is_same_v<T, PubKeyDestination>) {
                return false;
            } else if constexpr (std::is_same_v<T, WitnessV1Taproot> || std::is_same_v<T, PayToAnchor> ||
                                 std::is_same_v<T, WitnessUnknown>) {
                // Witness version 1 and up are payable only where the taproot rules can ever apply.
                const auto& taproot = Params().GetConsensus().deployments[Consensus::DEPLOYMENT_TAPROOT];
                // Compares the configured start time only, so the answer does not depend on the
                // chain's height or on whether the deployment is active yet.
                return taproot.nStartTime != Consensus::VersionBitsDeployment::NEVER_ACTIVE;
            } else {
                return true;
            }
        },
        dest);
}
