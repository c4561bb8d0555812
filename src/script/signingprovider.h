#ifndef TARNWICK_SCRIPT_SIGNINGPROVIDER_H
#define TARNWICK_SCRIPT_SIGNINGPROVIDER_H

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

#endif // TARNWICK_SCRIPT_SIGNINGPROVIDER_H
