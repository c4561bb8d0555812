#ifndef TARNWICK_SCRIPT_SIGNINGPROVIDER_H
#define TARNWICK_SCRIPT_SIGNINGPROVIDER_H

#include <addresstype.h>
#include <key.h>
#include <pubkey.h>
#include <script/script.h>

#include <map>

/** Answers questions about scripts and keys. The base provider knows nothing. */
class SigningProvider
{
public:
    virtual ~SigningProvider() = default;
    virtual bool GetCScript(const CScriptID& /*scriptid*/, CScript& /*script*/) const { return false; }
    virtual bool HaveCScript(const CScriptID& /*scriptid*/) const { return false; }
    virtual bool GetPubKey(const CKeyID& /*keyid*/, CPubKey& /*pubkey*/) const { return false; }
    virtual bool GetKey(const CKeyID& /*keyid*/, CKey& /*key*/) const { return false; }
    virtual bool HaveKey(const CKeyID& /*keyid*/) const { return false; }
};

/** The one shared provider for callers that have none. */
extern const SigningProvider& DUMMY_SIGNING_PROVIDER;

/** A provider that holds its scripts and keys in maps. */
class FlatSigningProvider final : public SigningProvider
{
public:
    std::map<CScriptID, CScript> scripts;
    std::map<CKeyID, CPubKey> pubkeys;
    std::map<CKeyID, CKey> keys;

    bool GetCScript(const CScriptID& scriptid, CScript& script) const override;
    bool HaveCScript(const CScriptID& scriptid) const override;
    bool GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool GetKey(const CKeyID& keyid, CKey& key) const override;
    bool HaveKey(const CKeyID& keyid) const override;
};

/**
 * The key id behind a destination that pays to one key: a key hash, a version-0 witness key hash,
 * or a script hash whose script, known to the provider, is such a witness key hash. An all-zero id
 * for every other destination.
 */
CKeyID GetKeyForDestination(const SigningProvider& provider, const CTxDestination& dest);

#endif // TARNWICK_SCRIPT_SIGNINGPROVIDER_H
