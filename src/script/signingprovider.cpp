#include <script/signingprovider.h>

namespace {
const SigningProvider g_empty_provider;

template <typename M, typename K, typename V>
bool Lookup(const M& map, const K& key, V& value)
{
    const auto it = map.find(key);
    if (it == map.end()) return false;
    value = it->second;
    return true;
}
} // namespace

const SigningProvider& DUMMY_SIGNING_PROVIDER = g_empty_provider;

bool FlatSigningProvider::GetCScript(const CScriptID& scriptid, CScript& script) const { return Lookup(scripts, scriptid, script); }
bool FlatSigningProvider::HaveCScript(const CScriptID& scriptid) const { return scripts.count(scriptid) > 0; }
bool FlatSigningProvider::GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const { return Lookup(pubkeys, keyid, pubkey); }
bool FlatSigningProvider::GetKey(const CKeyID& keyid, CKey& key) const { return Lookup(keys, keyid, key); }
bool FlatSigningProvider::HaveKey(const CKeyID& keyid) const { return keys.count(keyid) > 0; }

CKeyID GetKeyForDestination(const SigningProvider& provider, const CTxDestination& dest)
{
    if (const auto* key_hash = std::get_if<PKHash>(&dest)) return KeyIdOfKeyHash(*key_hash);
    if (const auto* witness_key_hash = std::get_if<WitnessV0KeyHash>(&dest)) {
        return KeyIdOfWitnessKeyHash(*witness_key_hash);
    }
    if (const auto* script_hash = std::get_if<ScriptHash>(&dest)) {
        CScript script;
        CTxDestination inner;
        if (provider.GetCScript(ScriptIdOfScriptHash(*script_hash), script) && ExtractDestination(script, inner)) {
            if (const auto* wrapped = std::get_if<WitnessV0KeyHash>(&inner)) return KeyIdOfWitnessKeyHash(*wrapped);
        }
    }
    return CKeyID{};
}
