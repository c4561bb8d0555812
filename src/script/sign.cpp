// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <script/sign.h>

#include <consensus/amount.h>
#include <consensus/mldsa_seed.h>
#include <crypto/cleanse.h>
#include <crypto/ripemd160.h>
#include <hash.h>
#include <common/optin_signing.h>
#include <key.h>
#include <policy/policy.h>
#include <script/deferring_checker.h>
#include <script/miniscript.h>
#include <script/modernsig.h>
#include <script/script_error.h>
#include <script/verify.h>
#include <serialize.h>
#include <support/allocators/secure.h>
#include <util/check.h>

#include <algorithm>
#include <span>
#include <string>

namespace {

using valtype = std::vector<unsigned char>;

/** The ML-DSA security levels that key records may hold instead of the script type number. */
constexpr uint8_t MLDSA44_LEVEL_BYTE = 44;
constexpr uint8_t MLDSA87_LEVEL_BYTE = 87;

const DummySignatureChecker g_dummy_checker;
// The first two arguments give R and S their lengths and the third the opt-in mode. Both dummies
// make a 71-byte ECDSA signature (32 + 32 + 7), but their Schnorr signatures differ: 64 bytes
// here, 65 from the opt-in one below, which adds a hash-type byte. Size estimates must use the
// dummy that matches the mode of the later real signing.
const DummySignatureCreator g_plain_dummy_creator{32, 32, 0};
const DummySignatureCreator g_optin_dummy_creator{32, 32, 1};

} // namespace

// The exported references name the file-local objects above, so all callers share one instance of
// each dummy. Nothing that belongs to a single input may be stored in them.
const BaseSignatureCreator& PlainDummySignatureCreator = g_plain_dummy_creator;
const BaseSignatureCreator& OptInDummySignatureCreator = g_optin_dummy_creator;
const BaseSignatureChecker& DummyChecker = g_dummy_checker;

// ---- Creators ----

bool CreatorSignatureChecker::Remembered(const std::vector<Verified>& verified, const uint256& sighash,
                                         std::span<const unsigned char> pubkey, std::span<const unsigned char> sig)
{
    // A hit replaces the curve check, so message hash, key and signature must all be equal;
    // matching on fewer fields would accept a signature for another message or key. A linear scan
    // is enough because the list holds just the signatures made through one checker.
    return std::any_of(verified.begin(), verified.end(), [&](const Verified& v) {
        return v.sighash == sighash && std::ranges::equal(v.pubkey, pubkey) && std::ranges::equal(v.sig, sig);
    });
}

// An entry makes later checks of the same triple succeed without curve work, so callers may add
// only a signature that is known to verify. The method is const but appends to a plain vector, so
// threads must not share a checker that is still being signed with.
void CreatorSignatureChecker::RememberECDSA(const uint256& sighash, const CPubKey& pubkey, std::span<const unsigned char> sig) const
{
    m_ecdsa.push_back({sighash, valtype(pubkey.begin(), pubkey.end()), valtype(sig.begin(), sig.end())});
}

void CreatorSignatureChecker::RememberSchnorr(const uint256& sighash, const XOnlyPubKey& pubkey,
                                              std::span<const unsigned char> sig) const
{
    // Schnorr entries hold the 32-byte x-only key and go to a list of their own, so an entry made
    // for one signature scheme is not consulted for the other.
    m_schnorr.push_back({sighash, valtype(pubkey.begin(), pubkey.end()), valtype(sig.begin(), sig.end())});
}

bool CreatorSignatureChecker::VerifyECDSASignature(const std::vector<unsigned char>& sig, const CPubKey& pubkey,
                                                   const uint256& sighash) const
{
    // A miss is not a failure: it falls through to the full check in the base class. This lets the
    // checker also judge signatures that were read from the transaction and not made here.
    if (Remembered(m_ecdsa, sighash, std::span<const unsigned char>{pubkey.begin(), pubkey.end()}, sig)) return true;
    return MutableTransactionSignatureChecker::VerifyECDSASignature(sig, pubkey, sighash);
}

bool CreatorSignatureChecker::VerifySchnorrSignature(std::span<const unsigned char> sig, const XOnlyPubKey& pubkey,
                                                     const uint256& sighash) const
{
    if (Remembered(m_schnorr, sighash, std::span<const unsigned char>{pubkey.begin(), pubkey.end()}, sig)) return true;
    return MutableTransactionSignatureChecker::VerifySchnorrSignature(sig, pubkey, sighash);
}

// Without precomputed data this creator can make plain legacy and segwit v0 ECDSA signatures only.
// CreateSchnorrSig and the opt-in branch of CreateSig both return false while m_txdata is null.
MutableTransactionSignatureCreator::MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int input_index,
                                                                       const CAmount& amount, int hash_type)
    : m_tx{tx}, m_input_index{input_index}, m_hash_type{hash_type}, m_amount{amount},
      m_checker{&tx, input_index, amount, MissingDataBehavior::REJECT}, m_txdata{nullptr}
{
}

// The transaction data is kept by pointer, so it must outlive the creator. A null pointer is
// accepted and selects the checker constructor without data, which leaves the creator in the same
// state as the shorter constructor does.
MutableTransactionSignatureCreator::MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int input_index,
                                                                       const CAmount& amount,
                                                                       const PrecomputedTransactionData* txdata, int hash_type)
    : m_tx{tx}, m_input_index{input_index}, m_hash_type{hash_type}, m_amount{amount},
      m_checker{txdata ? CreatorSignatureChecker{&tx, input_index, amount, *txdata, MissingDataBehavior::REJECT}
                       : CreatorSignatureChecker{&tx, input_index, amount, MissingDataBehavior::REJECT}},
      m_txdata{txdata}
{
}

bool MutableTransactionSignatureCreator::CreateSig(const SigningProvider& provider, std::vector<unsigned char>& sig,
                                                   const CKeyID& keyid, const CScript& script_code, SigVersion sigversion) const
{
    // Taproot and tapscript signatures go through CreateSchnorrSig; asking for one here is a
    // caller error and stops the process instead of returning false.
    Assert(sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0);

    // The key lives in locked memory and is wiped when it goes out of scope.
    CKey key;
    if (!provider.GetKey(keyid, key)) return false;
    // Segwit v0 spends need a compressed key under the standard rules, and their message commits
    // to the amount, so an uncompressed key or an amount outside the money range is refused before
    // anything is hashed. Legacy signing has neither limit.
    if (sigversion == SigVersion::WITNESS_V0 && (!key.IsCompressed() || !MoneyRange(m_amount))) return false;

    // An ECDSA signature always ends in a hash-type byte, and DEFAULT (0x00) has meaning only for
    // Schnorr, so it becomes ALL here. With opt-in the unified bit is added afterwards: 0x00
    // becomes 0x01 and then 0x21.
    int hash_type = m_hash_type == SIGHASH_DEFAULT ? SIGHASH_ALL : m_hash_type;
    uint256 hash;
    if (m_opt_in == 1) {
        if (!m_txdata) return false;
        hash_type |= SIGHASH_UNIFIED;
        // The unified message commits to every spent output instead of a script code.
        if (!SignatureHashUnified(hash, CScript{}, m_tx, m_input_index, hash_type, sigversion, *m_txdata, nullptr,
                                  MissingDataBehavior::REJECT)) {
            return false;
        }
    } else {
        // The unified bit may come only from the opt-in mode. A caller that passes, say, 0x21
        // without that mode gets a failure, not a signature over the legacy or v0 message that
        // carries a byte promising the unified one.
        if (hash_type & SIGHASH_UNIFIED) return false;
        hash = SignatureHash(script_code, m_tx, m_input_index, hash_type, m_amount, sigversion, m_txdata);
    }
    CPubKey verified_with;
    CPubKey expected;
    // GetPubKey fills expected as a side effect of the condition, so SignExpecting never sees an
    // unset key. When the flag is off or the provider does not know the public key, plain Sign is
    // used. Both report in verified_with the key the signature was checked against, which the
    // checker entry below needs.
    const bool made{m_pubkeys_from_keys && provider.GetPubKey(keyid, expected)
                        ? key.SignExpecting(hash, sig, expected, verified_with, /*grind=*/true)
                        : key.Sign(hash, sig, verified_with, /*grind=*/true, /*test_case=*/0)};
    if (!made) return false;
    // Verified inside Sign already; the final script check need not redo the curve work.
    m_checker.RememberECDSA(hash, verified_with, sig);
    // The byte is appended after RememberECDSA because VerifyECDSASignature receives signatures
    // with the hash type already stripped. Remembering the longer form would make each later
    // lookup miss.
    sig.push_back(static_cast<unsigned char>(hash_type));
    return true;
}

bool MutableTransactionSignatureCreator::CreateSchnorrSig(const SigningProvider& provider, std::vector<unsigned char>& sig,
                                                          const XOnlyPubKey& pubkey, const uint256* leaf_hash,
                                                          const uint256* merkle_root, SigVersion sigversion) const
{
    Assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);

    CKey key;
    bool found{false};
    // An x-only key has lost its parity, while the provider files private keys under the hash of a
    // full key. The candidate ids are therefore tried in turn, and the first one the provider has
    // a key for wins.
    for (const CKeyID& id : pubkey.CandidateKeyIds()) {
        if (provider.GetKey(id, key)) {
            found = true;
            break;
        }
    }
    if (!found) return false;

    // Taproot messages commit to the amounts and scripts of all spent outputs, so one unknown coin
    // is enough to rule out a Schnorr signature for any input. Checking here gives a plain failure
    // before the hash is attempted.
    if (!m_txdata || !m_txdata->m_taproot_ready || !m_txdata->m_spent_outputs_ready) return false;
    ScriptExecutionData execdata;
    // The signature commits to there being no annex. The initialised flag has to be set as well,
    // because the hash functions treat an uninitialised field as missing data. A witness that
    // later gains an annex would no longer match this signature.
    execdata.m_annex_init = true;
    execdata.m_annex_present = false;
    if (sigversion == SigVersion::TAPSCRIPT) {
        execdata.m_codeseparator_pos_init = true;
        // This value says that no OP_CODESEPARATOR has been executed before the signature check. A
        // signature made here therefore does not fit a check that runs after such an opcode in the
        // leaf.
        execdata.m_codeseparator_pos = 0xFFFFFFFF;
        if (!leaf_hash) return false;
        execdata.m_tapleaf_hash_init = true;
        execdata.m_tapleaf_hash = *leaf_hash;
    }

    int hash_type;
    uint256 hash;
    if (m_opt_in == 1) {
        // In opt-in mode 0x00 and a bare 0x20 both mean the default and map to one hash type;
        // other types just gain the bit, so 0x01 becomes 0x21 and 0x83 becomes 0xa3. The result
        // always carries the unified bit, without which SignatureHashUnified fails.
        hash_type = (m_hash_type == SIGHASH_DEFAULT || m_hash_type == SIGHASH_UNIFIED) ? SIGHASH_DEFAULT_UNIFIED
                                                                                      : (m_hash_type | SIGHASH_UNIFIED);
        if (!SignatureHashUnified(hash, CScript{}, m_tx, m_input_index, hash_type, sigversion, *m_txdata, &execdata,
                                  MissingDataBehavior::REJECT)) {
            return false;
        }
    } else {
        hash_type = m_hash_type & 0xff;
        if (!SignatureHashSchnorr(hash, execdata, m_tx, m_input_index, static_cast<uint8_t>(hash_type), sigversion,
                                  *m_txdata, MissingDataBehavior::REJECT)) {
            return false;
        }
    }
    // SignSchnorr writes into the buffer it is given, so the 64 bytes must exist before the call.
    // The hash-type byte is added only after signing and remembering.
    sig.resize(64);
    // Deterministic signatures: the auxiliary randomness is fixed at zero.
    const KeyPair keypair = key.MakeKeyPair(merkle_root);
    if (!keypair.SignSchnorr(hash, sig, uint256::ZERO)) return false;
    // The key pair's own public key is stored, not the pubkey argument. With a merkle root the
    // pair is tweaked, and the script check will present the tweaked output key; an entry under
    // the internal key would never be found.
    m_checker.RememberSchnorr(hash, keypair.GetXOnlyPubKey(), sig);
    // Length tells the two forms apart: 64 bytes stand for DEFAULT and 65 bytes end in an explicit
    // type. An explicit trailing 0x00 is invalid under the taproot rules, so the zero type must
    // not be appended.
    if (hash_type != 0) sig.push_back(static_cast<unsigned char>(hash_type));
    return true;
}

const BaseSignatureChecker& DummySignatureCreator::Checker() const { return g_dummy_checker; }

bool DummySignatureCreator::CreateSig(const SigningProvider&, std::vector<unsigned char>& sig, const CKeyID&,
                                      const CScript&, SigVersion) const
{
    // The shape of a DER signature with R and S of the given lengths, both starting with 0x01 so that
    // no padding byte could be needed, and hash type ALL.
    sig.assign(m_r_len + m_s_len + 7, 0);
    sig[0] = 0x30;
    // The DER length counts what follows it, without the trailing hash-type byte. With 32-byte R
    // and S it is 68: R fills bytes 4 to 35, its sibling's header sits at 36 and 37, S fills 38 to
    // 69, and the hash type is byte 70 of the 71.
    sig[1] = m_r_len + m_s_len + 4;
    sig[2] = 0x02;
    sig[3] = m_r_len;
    sig[4] = 0x01;
    sig[4 + m_r_len] = 0x02;
    sig[5 + m_r_len] = m_s_len;
    sig[6 + m_r_len] = 0x01;
    sig[6 + m_r_len + m_s_len] = SIGHASH_ALL;
    return true;
}

bool DummySignatureCreator::CreateSchnorrSig(const SigningProvider&, std::vector<unsigned char>& sig, const XOnlyPubKey&,
                                             const uint256*, const uint256*, SigVersion) const
{
    sig.assign(64, 0);
    // Real opt-in Schnorr signatures always carry a hash-type byte, so the dummy must be 65 bytes
    // long or fee estimates would come out one byte short per signature.
    if (m_opt_in == 1) sig.push_back(SIGHASH_DEFAULT_UNIFIED);
    return true;
}

bool DummySignatureChecker::CheckECDSASignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>&,
                                                const CScript&, SigVersion, SighashRules) const
{
    // Any non-empty signature passes, which lets scripts built from dummy signatures run to the
    // end. An empty one still fails, so a slot left blank for a missing signature is not mistaken
    // for a signed one.
    return !sig.empty();
}

bool DummySignatureChecker::CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char>,
                                                  SigVersion, ScriptExecutionData&, ScriptError*, SighashRules) const
{
    return !sig.empty();
}

// ---- Single signatures with bookkeeping ----

bool CreateSig(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider,
               std::vector<unsigned char>& sig, const CPubKey& pubkey, const CScript& script_code, SigVersion sigversion)
{
    // Signatures are filed by key id alone, without the script or signature version. One
    // SignatureData must therefore serve a single input: a signature found here is returned as it
    // is, and the creator is not asked again.
    const CKeyID keyid = pubkey.GetID();
    if (const auto it = sigdata.signatures.find(keyid); it != sigdata.signatures.end()) {
        sig = it->second.second;
        return true;
    }
    KeyOriginInfo origin;
    // The origin is recorded before signing is tried, so that it is there even when the private
    // key is not. Another signer can then still find out which key is wanted.
    if (provider.GetKeyOrigin(keyid, origin)) sigdata.known_pubkeys.emplace(keyid, std::make_pair(pubkey, origin));

    if (creator.CreateSig(provider, sig, keyid, script_code, sigversion)) {
        const auto inserted = sigdata.signatures.emplace(keyid, std::make_pair(pubkey, sig));
        // The lookup at the top found no entry for this id and nothing in between adds one, so the
        // insertion must succeed.
        Assert(inserted.second);
        return true;
    }
    // A failed key is noted for the caller. The list is not deduplicated, so a key asked for twice
    // without success appears twice.
    sigdata.missing_sig_ids.push_back(keyid);
    return false;
}

namespace {

/** Records key's origin (at the first of its candidate ids the provider knows) in taproot_known_keys,
 *  adding leaf_hash to the leaves it signs in when one is given. */
void RecordTaprootKeyOrigin(SignatureData& sigdata, const SigningProvider& provider, const XOnlyPubKey& key,
                            const uint256* leaf_hash)
{
    // The walk stops at the first candidate id with a known origin, so one key gets one entry even
    // if the provider knows both parities. When no id is known, nothing is recorded and signing
    // goes on regardless.
    for (const CKeyID& id : key.CandidateKeyIds()) {
        KeyOriginInfo origin;
        if (!provider.GetKeyOrigin(id, origin)) continue;
        auto it = sigdata.taproot_known_keys.find(key);
        if (it == sigdata.taproot_known_keys.end()) {
            std::set<uint256> leaves;
            if (leaf_hash) leaves.insert(*leaf_hash);
            // A key-path caller passes no leaf and creates an entry with an empty leaf set. A
            // later call for the same key in a leaf finds that entry and adds its leaf hash,
            // leaving the stored origin untouched.
            sigdata.taproot_known_keys.emplace(key, std::make_pair(std::move(leaves), origin));
        } else if (leaf_hash) {
            it->second.first.insert(*leaf_hash);
        }
        return;
    }
}

} // namespace

bool CreateTapscriptSig(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider,
                        std::vector<unsigned char>& sig, const XOnlyPubKey& key, const uint256& leaf_hash)
{
    RecordTaprootKeyOrigin(sigdata, provider, key, &leaf_hash);
    // A tapscript signature commits to its leaf, so the record is looked up by key and leaf
    // together. The same key used in two leaves needs two signatures. Unlike CreateSig, a failure
    // here is not added to missing_sig_ids.
    const auto lookup = std::make_pair(key, leaf_hash);
    if (const auto it = sigdata.taproot_script_path_sigs.find(lookup); it != sigdata.taproot_script_path_sigs.end()) {
        sig = it->second;
        return true;
    }
    if (creator.CreateSchnorrSig(provider, sig, key, &leaf_hash, nullptr, SigVersion::TAPSCRIPT)) {
        sigdata.taproot_script_path_sigs[lookup] = sig;
        return true;
    }
    return false;
}

const MldsaKeyCache::Entry* MldsaKeyCache::Find(const uint256& key_hash, const ModernSigKind& kind,
                                                const CKeyingMaterial& seed) const
{
    const auto it = m_entries.find(key_hash);
    // The key hash alone is not enough for a hit: the kind, compared by address, and the seed must
    // match too, so a provider that now returns another seed causes a rebuild. The returned
    // pointer refers into the cache, and a later Store under the same hash overwrites what it
    // shows.
    if (it == m_entries.end() || it->second.kind != &kind || it->second.seed != seed) return nullptr;
    return &it->second;
}

std::optional<uint256> MldsaKeyCache::FindHash(const ModernSigKind& kind, const CKeyingMaterial& seed) const
{
    // At most a few hundred entries in one pass; a seed index would be one more copy of every seed.
    for (const auto& [key_hash, entry] : m_entries) {
        if (entry.kind == &kind && entry.seed == seed) return key_hash;
    }
    return std::nullopt;
}

const MldsaKeyCache::Entry& MldsaKeyCache::Store(const uint256& key_hash, Entry entry)
{
    // Replaces an entry already filed under the hash. That matters after Find has missed because
    // of a different kind or seed: keeping the old entry would make it miss again on each call.
    return m_entries.insert_or_assign(key_hash, std::move(entry)).first->second;
}

void MldsaKeyCache::Offer(const uint256& key_hash, Entry entry)
{
    // Offer, unlike Store, never replaces an entry and stops after MAX_OFFERED additions. An offer
    // refused because the hash is already present does not use up the allowance.
    if (m_offered >= MAX_OFFERED || m_entries.contains(key_hash)) return;
    ++m_offered;
    m_entries.emplace(key_hash, std::move(entry));
}

std::optional<MldsaKeyCache::Entry> MldsaKeyCache::Build(const ModernSigKind& kind, const CKeyingMaterial& seed)
{
    Entry entry;
    entry.kind = &kind;
    std::vector<unsigned char> secret;
    // Reserved up front so that no reallocation leaves an unwiped copy of the secret key behind.
    secret.reserve(kind.SecretKeySize());
    const bool built = kind.KeyFromSeed(seed, entry.pubkey, secret);
    entry.secret.assign(secret.begin(), secret.end());
    // The wipe comes before the result is looked at, so a failed build leaves no partial secret
    // behind either. It covers the capacity and not just the size, because KeyFromSeed may have
    // written bytes that a later shrink of the vector no longer counts.
    CleanseMemory(secret.data(), secret.capacity());
    if (!built) return std::nullopt;
    entry.seed = seed;
    return entry;
}

namespace {

/** The kind an ML-DSA key record names, by script type or (in some records) by security level. */
const ModernSigKind* MldsaKindOf(uint8_t kind_byte)
{
    // The script type is tried first, and the level bytes only when no kind is registered under
    // that number. A record with a byte that fits neither reading gives null, and signing for it
    // fails.
    if (const ModernSigKind* kind = ModernSigKindFor(MODERN_SCRIPT_VERSION, kind_byte)) return kind;
    if (kind_byte == MLDSA87_LEVEL_BYTE) return ModernSigKindFor(MODERN_SCRIPT_VERSION, Consensus::MlDsa87Kind::KIND_BYTE);
    if (kind_byte == MLDSA44_LEVEL_BYTE) return ModernSigKindFor(MODERN_SCRIPT_VERSION, Consensus::MlDsa44Kind::KIND_BYTE);
    return nullptr;
}

/** The key pair of seed, when its public key hashes to key_hash. */
std::optional<MldsaKeyCache::Entry> RebuildMldsaKey(const ModernSigKind& kind, const CKeyingMaterial& seed,
                                                    const uint256& key_hash)
{
    std::optional<MldsaKeyCache::Entry> entry = MldsaKeyCache::Build(kind, seed);
    uint256 derived_hash;
    // The rebuilt public key is hashed again and compared with the hash in the script. A seed that
    // belongs to another key thus yields no key at all, instead of a signature the output would
    // reject. It also ensures that SignMldsaWith stores only matching pairs in the cache.
    if (!entry || !kind.KeyHash(entry->pubkey, derived_hash) || derived_hash != key_hash) return std::nullopt;
    return entry;
}

/** SignMldsa, reusing keys rebuilt earlier in the pass when a cache is given. */
bool SignMldsaWith(const SigningProvider& provider, const uint256& key_hash, std::span<const unsigned char> message,
                   std::vector<std::vector<unsigned char>>& out, MldsaKeyCache* cache)
{
    uint8_t kind_byte{0};
    CKeyID source_key_id;
    if (!provider.GetMldsaKeyInfo(key_hash, kind_byte, source_key_id)) return false;
    const ModernSigKind* kind = MldsaKindOf(kind_byte);
    if (!kind) return false;

    CKeyingMaterial seed;
    if (!provider.GetMldsaSeed(key_hash, seed)) return false;
    // The size is checked here, before the seed reaches the cache or the key generator, so a
    // damaged or mislabelled record ends as an ordinary failure to sign.
    if (seed.size() != kind->SeedSize()) return false;

    // Without a cache the rebuilt key lives until this call returns, and is wiped then.
    std::optional<MldsaKeyCache::Entry> rebuilt;
    const MldsaKeyCache::Entry* key = cache ? cache->Find(key_hash, *kind, seed) : nullptr;
    if (!key) {
        rebuilt = RebuildMldsaKey(*kind, seed, key_hash);
        if (!rebuilt) return false;
        // With a cache the entry is moved in and key points at the cached copy; without one it
        // points into the local rebuilt, which must stay in scope until Sign below is done. After
        // the move rebuilt must not be read.
        key = cache ? &cache->Store(key_hash, std::move(*rebuilt)) : &*rebuilt;
    }
    std::vector<unsigned char> signature;
    if (!kind->Sign(key->secret, message, signature)) return false;
    // The output is touched only once the signature exists, so a failure leaves the caller's
    // vector as it was. The order is public key first, then signature; the single-key witness uses
    // the pair as it stands and the policy witness joins the two in that order.
    out.clear();
    out.push_back(key->pubkey);
    out.push_back(std::move(signature));
    return true;
}

} // namespace

bool SignMldsa(const SigningProvider& provider, const uint256& key_hash, const unsigned char* message, size_t message_len,
               std::vector<std::vector<unsigned char>>& out)
{
    return SignMldsaWith(provider, key_hash, std::span<const unsigned char>{message, message_len}, out, /*cache=*/nullptr);
}

// ---- Input signing ----

bool LookupSigningScript(const SigningProvider& provider, const SignatureData& sigdata, const CScriptID& scriptid,
                         CScript& script)
{
    if (provider.GetCScript(scriptid, script)) return true;
    // Scripts recovered from the transaction or from an earlier round serve as a fallback when the
    // provider does not know them. Each is matched by its hash, so a script kept for something
    // else is not returned by mistake.
    if (CScriptID{sigdata.redeem_script} == scriptid) {
        script = sigdata.redeem_script;
        return true;
    }
    // Witness scripts are looked up by the same 160-bit id as redeem scripts. SignStep derives
    // that id from the 32-byte witness program, which is why one function can serve both.
    if (CScriptID{sigdata.witness_script} == scriptid) {
        script = sigdata.witness_script;
        return true;
    }
    return false;
}

bool LookupSigningPubKey(const SigningProvider& provider, const SignatureData& sigdata, const CKeyID& keyid,
                         CPubKey& pubkey)
{
    // The signature record is consulted first and the provider last, so keys supplied by other
    // signers are found even when this provider has never seen them.
    if (const auto it = sigdata.signatures.find(keyid); it != sigdata.signatures.end()) {
        pubkey = it->second.first;
        return true;
    }
    if (const auto it = sigdata.known_pubkeys.find(keyid); it != sigdata.known_pubkeys.end()) {
        pubkey = it->second.first;
        return true;
    }
    if (const auto it = sigdata.taproot_pubkey_ids.find(keyid); it != sigdata.taproot_pubkey_ids.end()) {
        // An x-only key carries no parity, so the even-parity form is returned. TapSatisfier,
        // which works with x-only keys, drops the parity again.
        pubkey = it->second.EvenCompressedPubKey();
        return true;
    }
    return provider.GetPubKey(keyid, pubkey);
}

namespace {

/**
 * What both miniscript satisfiers share: key lookups by hash, lock checks through the creator's
 * checker and preimages from the signature data (never from the provider).
 */
template <typename Pk>
struct Satisfier {
    using Key = Pk;

    // The satisfier holds references to everything but the context, so it must not outlive the
    // call that builds it. Its const methods still write to m_sigdata: signatures, origins and
    // missing keys are recorded while miniscript explores the script.
    const SigningProvider& m_provider;
    SignatureData& m_sigdata;
    const BaseSignatureCreator& m_creator;
    const CScript& m_script;
    const miniscript::MiniscriptContext m_script_ctx;

    Satisfier(const SigningProvider& provider, SignatureData& sigdata, const BaseSignatureCreator& creator,
              const CScript& script, miniscript::MiniscriptContext script_ctx)
        : m_provider{provider}, m_sigdata{sigdata}, m_creator{creator}, m_script{script}, m_script_ctx{script_ctx} {}

    miniscript::MiniscriptContext MsContext() const { return m_script_ctx; }
    // Miniscript needs a strict order over keys to detect repeated ones, so two keys must compare
    // as equivalent only when they are the same key.
    bool KeyCompare(const Key& a, const Key& b) const { return a < b; }
    std::vector<unsigned char> ToPKBytes(const Key& key) const { return {key.begin(), key.end()}; }
    std::vector<unsigned char> ToPKHBytes(const Key& key) const
    {
        // The hash covers the key in the form the script uses: 33 bytes in P2WSH and 32 bytes in
        // tapscript. The same key therefore has a different key hash in the two contexts.
        const uint160 id = Hash160(ToPKBytes(key));
        return {id.begin(), id.end()};
    }

    /** The full key behind a 20-byte key hash; a miss is recorded in missing_pubkey_ids. */
    template <typename It>
    std::optional<CPubKey> CPubFromPKHBytes(It first, It last) const
    {
        // The span below reads 20 bytes through the address of the first element, so the length
        // must be certain, and the iterators must refer to contiguous memory.
        Assert(last - first == 20);
        const CKeyID keyid{uint160{std::span<const unsigned char>{&*first, 20}}};
        CPubKey pubkey;
        if (LookupSigningPubKey(m_provider, m_sigdata, keyid, pubkey)) return pubkey;
        m_sigdata.missing_pubkey_ids.push_back(keyid);
        return std::nullopt;
    }

    // Whether a timelock branch can be used depends on the transaction itself: the creator's
    // checker compares the value with the lock time or, for CheckOlder, with the input's sequence.
    // With a dummy creator the answer comes from the dummy checker instead.
    bool CheckAfter(uint32_t value) const { return m_creator.Checker().CheckLockTime(CScriptNum(value)); }
    bool CheckOlder(uint32_t value) const { return m_creator.Checker().CheckSequence(CScriptNum(value)); }

    static miniscript::Availability Preimage(const std::map<valtype, valtype>& map, const valtype& hash, valtype& preimage)
    {
        const auto it = map.find(hash);
        // An unknown preimage rules out just the branch that needs it; miniscript can still choose
        // another branch of the script.
        if (it == map.end()) return miniscript::Availability::NO;
        preimage = it->second;
        return miniscript::Availability::YES;
    }
    miniscript::Availability SatSHA256(const valtype& hash, valtype& preimage) const
    {
        return Preimage(m_sigdata.sha256_preimages, hash, preimage);
    }
    miniscript::Availability SatRIPEMD160(const valtype& hash, valtype& preimage) const
    {
        return Preimage(m_sigdata.ripemd160_preimages, hash, preimage);
    }
    miniscript::Availability SatHASH256(const valtype& hash, valtype& preimage) const
    {
        return Preimage(m_sigdata.hash256_preimages, hash, preimage);
    }
    miniscript::Availability SatHASH160(const valtype& hash, valtype& preimage) const
    {
        return Preimage(m_sigdata.hash160_preimages, hash, preimage);
    }
};

/** Satisfies P2WSH witness scripts: full keys, ECDSA signatures over the witness script. */
struct WshSatisfier : Satisfier<CPubKey> {
    WshSatisfier(const SigningProvider& provider, SignatureData& sigdata, const BaseSignatureCreator& creator,
                 const CScript& witscript)
        : Satisfier(provider, sigdata, creator, witscript, miniscript::MiniscriptContext::P2WSH) {}

    /** Compressed-key pushes only; the curve is not checked here. */
    template <typename It>
    std::optional<CPubKey> FromPKBytes(It first, It last) const
    {
        // Segwit v0 miniscript allows compressed keys only. A push of any other length or prefix
        // is not a key, which makes the script fail to parse as miniscript.
        if (last - first != CPubKey::COMPRESSED_SIZE || (*first != 0x02 && *first != 0x03)) return std::nullopt;
        return CPubKey(valtype(first, last));
    }
    template <typename It>
    std::optional<CPubKey> FromPKHBytes(It first, It last) const
    {
        return CPubFromPKHBytes(first, last);
    }

    miniscript::Availability Sign(const CPubKey& key, valtype& sig) const
    {
        return CreateSig(m_creator, m_sigdata, m_provider, sig, key, m_script, SigVersion::WITNESS_V0)
                   ? miniscript::Availability::YES
                   : miniscript::Availability::NO;
    }
};

/** Satisfies tapscript leaves: x-only keys, Schnorr signatures bound to the leaf. */
struct TapSatisfier : Satisfier<XOnlyPubKey> {
    // Kept by reference, so the hash handed to the constructor must outlive the satisfier; a
    // temporary would leave it dangling. SignTapLeaf keeps it in a local that is declared first.
    const uint256& m_leaf_hash;

    TapSatisfier(const SigningProvider& provider, SignatureData& sigdata, const BaseSignatureCreator& creator,
                 const CScript& script, const uint256& leaf_hash)
        : Satisfier(provider, sigdata, creator, script, miniscript::MiniscriptContext::TAPSCRIPT), m_leaf_hash{leaf_hash} {}

    template <typename It>
    std::optional<XOnlyPubKey> FromPKBytes(It first, It last) const
    {
        if (last - first != static_cast<std::ptrdiff_t>(XOnlyPubKey::SIZE)) return std::nullopt;
        return XOnlyPubKey(valtype(first, last));
    }
    template <typename It>
    std::optional<XOnlyPubKey> FromPKHBytes(It first, It last) const
    {
        if (const auto pubkey = CPubFromPKHBytes(first, last)) return XOnlyPubKey{*pubkey};
        return std::nullopt;
    }

    miniscript::Availability Sign(const XOnlyPubKey& key, valtype& sig) const
    {
        return CreateTapscriptSig(m_creator, m_sigdata, m_provider, sig, key, m_leaf_hash) ? miniscript::Availability::YES
                                                                                           : miniscript::Availability::NO;
    }
};

/** Bytes a witness stack takes when serialized: the item count, then each item with its length. */
size_t SerializedStackSize(const std::vector<valtype>& stack)
{
    // For example, a 64-byte signature, a 34-byte script and a 33-byte control block take 1 + 65 +
    // 35 + 34 = 135 bytes. Counting the length prefixes matters when two leaves are close in size.
    size_t size = GetSizeOfCompactSize(stack.size());
    for (const valtype& item : stack) size += GetSizeOfCompactSize(item.size()) + item.size();
    return size;
}

/** Pushes the signatures that spend a multisig script; true when m of them could be made. */
bool SignMultisig(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& script,
                  const std::vector<valtype>& solutions, std::vector<valtype>& result, SigVersion sigversion,
                  SignatureData& sigdata)
{
    // The solutions are the threshold, the keys and the key count, in that order. For a 2-of-3
    // script that is five items with the keys at 1 to 3, which is why the loop below stops before
    // the last one.
    const size_t required = solutions.front()[0];
    result.emplace_back(); // the extra item OP_CHECKMULTISIG consumes
    // Every key is asked, even past the threshold, so that every signature that can be made is recorded.
    for (size_t i = 1; i + 1 < solutions.size(); ++i) {
        valtype sig;
        // CreateSig has to stay on the left of the condition. If the size test came first, it
        // would short-circuit once the threshold is met, and the remaining keys would neither be
        // signed with nor be listed as missing.
        if (CreateSig(creator, sigdata, provider, sig, CPubKey(solutions[i]), script, sigversion) &&
            result.size() < required + 1) {
            result.push_back(std::move(sig));
        }
    }
    // The verdict is taken before the padding below, which would otherwise make an incomplete
    // stack look closer to done. A 2-of-3 script needs three items here: the extra one and two
    // signatures.
    const bool ok = result.size() == required + 1;
    // The counter and the stack both grow, so this adds half the missing items (rounded up).
    for (size_t i = 0; i + result.size() < required + 1; ++i) result.emplace_back();
    return ok;
}

/** Satisfies one tapscript leaf through miniscript; the candidate witness (sat, script, control block) or none. */
std::optional<std::vector<valtype>> SignTapLeaf(const SigningProvider& provider, const BaseSignatureCreator& creator,
                                                const valtype& script_bytes, const valtype& control_block,
                                                SignatureData& sigdata)
{
    const uint256 leaf_hash = TapLeafHash(TAPROOT_LEAF_TAPSCRIPT, script_bytes);
    const CScript script(script_bytes.begin(), script_bytes.end());
    const TapSatisfier satisfier(provider, sigdata, creator, script, leaf_hash);
    const auto node = miniscript::NodeFromScript<XOnlyPubKey>(script, satisfier);
    if (!node) return std::nullopt;
    auto sat = node->ProduceInput(satisfier).sat;
    // A witness without a signature commits to nothing in the transaction, and a malleable one
    // could be altered by a third party, so both are refused even when they would satisfy the
    // script. Signatures made on the way stay in sigdata, and a co-signer can still use them.
    if (!sat.has_sig || sat.malleable || sat.available != miniscript::Availability::YES) return std::nullopt;
    std::vector<valtype> stack = std::move(sat.stack);
    // A script-path witness ends with the script and then its control block, and the script check
    // takes them from the top in reverse. Swapping the two pushes would make the spend invalid.
    stack.push_back(script_bytes);
    stack.push_back(control_block);
    return stack;
}

/** The key path first, then the smallest witness of the leaves that can be satisfied. */
bool SignTaproot(const SigningProvider& provider, const BaseSignatureCreator& creator, const XOnlyPubKey& output,
                 SignatureData& sigdata, std::vector<valtype>& result)
{
    TaprootSpendData spenddata;
    // Merging, not assigning, keeps spend data that sigdata already brought along when the
    // provider knows only part of the tree, or none of it.
    if (provider.GetTaprootSpendData(output, spenddata)) sigdata.taproot_spend_data.Merge(spenddata);
    TaprootBuilder builder;
    if (provider.GetTaprootBuilder(output, builder)) sigdata.taproot_builder = builder;

    const XOnlyPubKey& internal_key = sigdata.taproot_spend_data.internal_key;
    RecordTaprootKeyOrigin(sigdata, provider, internal_key, nullptr);

    if (sigdata.taproot_key_path_sig.empty()) {
        valtype sig;
        // First attempt: the provider has the internal key, and the merkle root tells the creator
        // how to tweak it into the output key. A key-path signature that was already recorded
        // skips both attempts.
        if (creator.CreateSchnorrSig(provider, sig, internal_key, nullptr, &sigdata.taproot_spend_data.merkle_root,
                                     SigVersion::TAPROOT)) {
            sigdata.taproot_key_path_sig = std::move(sig);
        }
    }
    if (sigdata.taproot_key_path_sig.empty()) {
        valtype sig;
        // Second attempt: the provider may hold the private key of the output key itself. That key
        // is already the final one, so no merkle root is passed and no tweak is applied.
        if (creator.CreateSchnorrSig(provider, sig, output, nullptr, nullptr, SigVersion::TAPROOT)) {
            sigdata.taproot_key_path_sig = std::move(sig);
        }
    }
    // A key-path signature ends the search: it is a single witness item, and no leaf is signed
    // once it exists.
    if (!sigdata.taproot_key_path_sig.empty()) {
        result = {sigdata.taproot_key_path_sig};
        return true;
    }

    std::optional<std::vector<valtype>> best;
    size_t best_size{0};
    // A copy: satisfying leaves writes to sigdata, whose spend data must not change under the loop.
    const auto leaves = sigdata.taproot_spend_data.scripts;
    // The loop goes on after the first leaf that works, for two reasons: a later leaf may give a
    // smaller witness, and leaves that cannot be completed yet still leave their partial
    // signatures in sigdata.
    for (const auto& [leaf, control_blocks] : leaves) {
        const auto& [script_bytes, leaf_version] = leaf;
        if (leaf_version != TAPROOT_LEAF_TAPSCRIPT || control_blocks.empty()) continue;
        auto candidate = SignTapLeaf(provider, creator, script_bytes, *control_blocks.begin(), sigdata);
        if (!candidate) continue;
        const size_t size = SerializedStackSize(*candidate);
        // Strictly smaller only: on a tie the leaf met first (its script sorts first) stays.
        if (!best || size < best_size) {
            best = std::move(candidate);
            best_size = size;
        }
    }
    if (!best) return false;
    result = std::move(*best);
    return true;
}

} // namespace

bool SignStep(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& script,
              std::vector<valtype>& result, TxoutType& kind, SigVersion sigversion, SignatureData& sigdata)
{
    // The caller's vector is cleared first, so nothing in script or the other arguments may refer
    // into it. Callers that feed a result back in, such as ProduceInputSignature, copy the item
    // into a script beforehand.
    result.clear();
    std::vector<valtype> solutions;
    kind = ClassifyOutputScript(script, solutions);
    Assert(static_cast<int>(kind) <= static_cast<int>(TxoutType::CHECKMODERNPOLICY));

    switch (kind) {
    case TxoutType::NONSTANDARD:
    case TxoutType::NULLDATA:
    case TxoutType::WITNESS_UNKNOWN:
    case TxoutType::CHECKMODERNSIG:
    case TxoutType::CHECKMODERNPOLICY:
        return false;
    case TxoutType::ANCHOR:
        // An anchor output is spent without any signature, so success with an empty result is
        // correct here. In the cases above, an empty result comes with false.
        return true;
    case TxoutType::PUBKEY: {
        valtype sig;
        if (!CreateSig(creator, sigdata, provider, sig, CPubKey(solutions[0]), script, sigversion)) return false;
        result.push_back(std::move(sig));
        return true;
    }
    case TxoutType::PUBKEYHASH: {
        const CKeyID keyid{uint160{solutions[0]}};
        CPubKey pubkey;
        if (!LookupSigningPubKey(provider, sigdata, keyid, pubkey)) {
            sigdata.missing_pubkey_ids.push_back(keyid);
            return false;
        }
        valtype sig;
        if (!CreateSig(creator, sigdata, provider, sig, pubkey, script, sigversion)) return false;
        result.push_back(std::move(sig));
        // The key goes after the signature so that it ends up on top of the stack, where the
        // duplicate-and-hash opcodes expect it.
        result.emplace_back(pubkey.begin(), pubkey.end());
        return true;
    }
    case TxoutType::SCRIPTHASH: {
        const uint160 id{solutions[0]};
        CScript redeem;
        if (LookupSigningScript(provider, sigdata, CScriptID{id}, redeem)) {
            // True means only that the redeem script was found, not that the output is signed. The
            // caller has to run SignStep again on the returned script and later push that script
            // after its inputs.
            result.emplace_back(redeem.begin(), redeem.end());
            return true;
        }
        sigdata.missing_redeem_script_id = id;
        return false;
    }
    case TxoutType::MULTISIG:
        return SignMultisig(provider, creator, script, solutions, result, sigversion, sigdata);
    case TxoutType::WITNESS_V0_KEYHASH:
        // The result is the 20-byte program itself and not a witness. The caller turns it into one
        // through SignWitnessKeyHash.
        result.push_back(solutions[0]);
        return true;
    case TxoutType::WITNESS_V0_SCRIPTHASH: {
        uint160 id;
        // A witness program is the SHA-256 of its script, and a script id is the RIPEMD-160 of
        // that same SHA-256. One more hash therefore turns the program into the id under which
        // providers file the script.
        CRIPEMD160().Write(solutions[0].data(), solutions[0].size()).Finalize(id.begin());
        CScript witness_script;
        if (LookupSigningScript(provider, sigdata, CScriptID{id}, witness_script)) {
            result.emplace_back(witness_script.begin(), witness_script.end());
            return true;
        }
        sigdata.missing_witness_script_hash = uint256{solutions[0]};
        return false;
    }
    case TxoutType::WITNESS_V1_TAPROOT:
    {
        const uint256 output_key{solutions[0]};
        return SignTaproot(provider, creator, XOnlyPubKey{std::span<const unsigned char>{output_key.begin(), output_key.end()}},
                           sigdata, result);
    }
    }
    // Each type in the switch returns from its own case, so this point is reached only when a type
    // is added to the enum without a case here.
    Assert(false);
    return false;
}

namespace {

/** A scriptSig pushing every item in order, small numbers as their opcodes. */
CScript PushAll(const std::vector<valtype>& values)
{
    CScript result;
    for (const valtype& v : values) {
        // Standard rules demand the shortest push for each value. An empty item becomes OP_0, the
        // byte 0x05 becomes OP_5 and 0x81, script's encoding of -1, becomes OP_1NEGATE, while 0x11
        // (17) has no opcode and is pushed as one byte of data.
        if (v.empty()) {
            result << OP_0;
        } else if (v.size() == 1 && v[0] >= 1 && v[0] <= 16) {
            result << CScript::EncodeOP_N(v[0]);
        } else if (v.size() == 1 && v[0] == 0x81) {
            result << OP_1NEGATE;
        } else {
            result << v;
        }
    }
    return result;
}

/** Whether the built scriptSig and witness spend script_pubkey under the standard flags. */
bool VerifyBuiltSpend(const CScript& script_pubkey, const SignatureData& sigdata, const BaseSignatureCreator& creator)
{
    CScriptWitness witness;
    witness.stack = sigdata.witness_stack;
    // The check runs through the creator's own checker. A real creator has remembered the
    // signatures it just made, so their curve work is skipped; a dummy creator accepts any
    // non-empty signature, and complete then speaks only of the shape of the spend.
    return VerifyScript(sigdata.script_sig, script_pubkey, &witness, STANDARD_SCRIPT_VERIFY_FLAGS, creator.Checker());
}

/** The creator's transaction data when it can sign ML-DSA outputs: a real creator knowing every spent output. */
const MutableTransactionSignatureCreator* MldsaCapableCreator(const BaseSignatureCreator& creator)
{
    // A dummy creator fails the cast and gets null, as does a real one without the spent outputs.
    // ProduceMldsaSignature then reports none, and the caller goes on to the general path.
    const auto* real = dynamic_cast<const MutableTransactionSignatureCreator*>(&creator);
    if (!real || !real->TxData() || !real->TxData()->m_spent_outputs_ready) return nullptr;
    return real;
}

/** The message every ML-DSA signature of the input signs: its unified hash with hash type ALL|UNIFIED. */
std::optional<uint256> MldsaDigest(const MutableTransactionSignatureCreator& creator)
{
    uint256 digest;
    // The hash type is fixed and the creator's own choice is not consulted. WITNESS_V0 is passed
    // because that version needs no execution data, which allows the null pointer.
    if (!SignatureHashUnified(digest, CScript{}, creator.Transaction(), creator.InputIndex(), SIGHASH_DEFAULT_UNIFIED,
                              SigVersion::WITNESS_V0, *creator.TxData(), nullptr, MissingDataBehavior::REJECT)) {
        return std::nullopt;
    }
    return digest;
}

/** Stores a finished ML-DSA witness and verifies it. */
bool FinishMldsaSpend(const CScript& script_pubkey, const BaseSignatureCreator& creator, std::vector<valtype> items,
                      SignatureData& sigdata)
{
    sigdata.witness_stack = std::move(items);
    sigdata.is_witness = true;
    sigdata.script_sig.clear();
    sigdata.complete = VerifyBuiltSpend(script_pubkey, sigdata, creator);
    return sigdata.complete;
}

/** Signs a single-key or policy ML-DSA output; none when it cannot (nothing changed then). */
std::optional<bool> ProduceMldsaSignature(const SigningProvider& provider, const BaseSignatureCreator& creator,
                                          const CScript& script_pubkey, SignatureData& sigdata)
{
    const auto single = MatchModernSigScript(script_pubkey);
    const auto policy = single ? std::nullopt : MatchModernPolicyScript(script_pubkey);
    // A template can match while its kind is unknown, and such an output is treated as not ML-DSA
    // at all. Later code may therefore use whichever match is set without checking its kind again.
    if (!(single && single->kind) && !(policy && policy->kind)) return std::nullopt;
    const MutableTransactionSignatureCreator* real = MldsaCapableCreator(creator);
    if (!real) return std::nullopt;
    const auto digest = MldsaDigest(*real);
    if (!digest) return std::nullopt;
    const std::span<const unsigned char> message{digest->begin(), digest->end()};
    MldsaKeyCache* const keys = real->GetMldsaKeyCache();

    if (single) {
        std::vector<valtype> items;
        if (!SignMldsaWith(provider, single->key_hash, message, items, keys)) return std::nullopt;
        // From here on the answer is final: the verdict of the verification is returned as a
        // value, and ProduceInputSignature hands it on without trying the general path, even when
        // it is false.
        return FinishMldsaSpend(script_pubkey, creator, std::move(items), sigdata);
    }
    // The first m keys, in script order, that can be signed; later keys are not tried.
    const size_t n = policy->key_hashes.size();
    // The witness has one slot per key in script order, and a key that did not sign keeps an empty
    // slot. For 2 of 3 with the middle key unavailable, the items are key 0 with its signature, an
    // empty item, and key 2 with its signature.
    std::vector<valtype> items(n);
    size_t count{0};
    for (size_t i = 0; i < n && count < policy->m; ++i) {
        std::vector<valtype> scratch;
        if (SignMldsaWith(provider, policy->key_hashes[i], message, scratch, keys) && scratch.size() == 2) {
            items[i] = std::move(scratch[0]);
            // Key and signature share one witness item here, key bytes first, whereas a single-key
            // spend keeps them as two items.
            items[i].insert(items[i].end(), scratch[1].begin(), scratch[1].end());
            ++count;
        }
    }
    if (count != policy->m) return std::nullopt;
    return FinishMldsaSpend(script_pubkey, creator, std::move(items), sigdata);
}

/** The witness of a version 0 key-hash spend; solved as it comes in, result cleared after. */
bool SignWitnessKeyHash(const SigningProvider& provider, const BaseSignatureCreator& creator, std::vector<valtype>& result,
                        SignatureData& sigdata)
{
    // The key hash has to be copied out before SignStep runs, because that call starts by clearing
    // result.
    const CKeyID keyid{uint160{result[0]}};
    bool solved{false};
    if (creator.OptInSigningMode() == 1) {
        // The opt-in spend is checked by the unified witness rule, not by running a script.
        CPubKey pubkey;
        if (LookupSigningPubKey(provider, sigdata, keyid, pubkey)) {
            valtype sig;
            solved = CreateSig(creator, sigdata, provider, sig, pubkey, CScript{}, SigVersion::WITNESS_V0);
            if (solved) {
                sigdata.witness_stack = {std::move(sig), valtype(pubkey.begin(), pubkey.end())};
                sigdata.is_witness = true;
                result.clear();
            }
        }
        return solved;
    }
    CScript witness_script;
    // Segwit v0 signs a key-hash program as if it were the pay-to-pubkey-hash script for the same
    // hash. That script appears nowhere in the transaction, so it is built here as the script
    // code.
    witness_script << OP_DUP << OP_HASH160 << std::span<const unsigned char>{keyid.begin(), keyid.end()} << OP_EQUALVERIFY
                   << OP_CHECKSIG;
    TxoutType inner;
    solved = SignStep(provider, creator, witness_script, result, inner, SigVersion::WITNESS_V0, sigdata);
    sigdata.witness_stack = result;
    sigdata.is_witness = true;
    result.clear();
    return solved;
}

/** The witness of a version 0 script-hash spend, through the template or else through miniscript. */
bool SignWitnessScriptHash(const SigningProvider& provider, const BaseSignatureCreator& creator, std::vector<valtype>& result,
                           SignatureData& sigdata)
{
    const CScript witness_script(result[0].begin(), result[0].end());
    // Recorded before signing, so that an incomplete result still carries the script to the next
    // signer. The copy above is also needed because SignStep clears the vector the script came
    // from.
    sigdata.witness_script = witness_script;
    TxoutType inner;
    // For the three inner types excluded here SignStep can succeed by returning just a script or a
    // program. Script-hash and witness nesting is not allowed inside a witness script, so that
    // success must not count.
    bool solved = SignStep(provider, creator, witness_script, result, inner, SigVersion::WITNESS_V0, sigdata) &&
                  inner != TxoutType::SCRIPTHASH && inner != TxoutType::WITNESS_V0_SCRIPTHASH &&
                  inner != TxoutType::WITNESS_V0_KEYHASH;
    // Miniscript is tried only when the template left nothing. An incomplete multisig always
    // leaves at least its extra item in result, so its partial signatures are kept and not
    // replaced.
    if (!solved && result.empty()) {
        const WshSatisfier satisfier(provider, sigdata, creator, witness_script);
        if (const auto node = miniscript::NodeFromScript<CPubKey>(witness_script, satisfier)) {
            auto sat = node->ProduceInput(satisfier).sat;
            if (sat.has_sig && !sat.malleable) {
                result = std::move(sat.stack);
                solved = sat.available == miniscript::Availability::YES;
            }
        }
    }
    // The witness script must be the last item, because the program's hash is checked against it.
    // It is added even when nothing was solved, so the witness shows what is still to be signed.
    result.emplace_back(witness_script.begin(), witness_script.end());
    sigdata.witness_stack = result;
    sigdata.is_witness = true;
    result.clear();
    return solved;
}

} // namespace

bool ProduceInputSignature(const SigningProvider& provider, const BaseSignatureCreator& creator,
                           const CScript& script_pubkey, SignatureData& sigdata)
{
    // A complete record is returned untouched, which keeps an existing valid spend from being
    // signed again with a different hash type.
    if (sigdata.complete) return true;

    if (const auto mldsa = ProduceMldsaSignature(provider, creator, script_pubkey, sigdata)) return *mldsa;

    std::vector<valtype> result;
    TxoutType kind;
    int witness_version;
    valtype program;
    const bool v0program = script_pubkey.IsWitnessProgram(witness_version, program) && witness_version == 0;
    bool solved = SignStep(provider, creator, script_pubkey, result, kind, SigVersion::BASE, sigdata);
    bool p2sh{false};
    CScript subscript;

    if (solved && kind == TxoutType::SCRIPTHASH) {
        // Copied out of result before the next SignStep clears it. The copy is used twice more: as
        // the script to solve and, at the end, as the last push of the scriptSig.
        subscript = CScript(result[0].begin(), result[0].end());
        sigdata.redeem_script = subscript;
        // A script hash inside a script hash is not evaluated as one by the script rules, so
        // finding the inner script does not count as a solution.
        solved = SignStep(provider, creator, subscript, result, kind, SigVersion::BASE, sigdata) &&
                 kind != TxoutType::SCRIPTHASH;
        p2sh = true;
    }

    if (solved && kind == TxoutType::WITNESS_V0_KEYHASH) {
        Assert(result[0].size() == uint160::size());
        solved = SignWitnessKeyHash(provider, creator, result, sigdata);
    } else if (solved && kind == TxoutType::WITNESS_V0_SCRIPTHASH) {
        solved = SignWitnessScriptHash(provider, creator, result, sigdata);
    } else if (kind == TxoutType::WITNESS_V1_TAPROOT && !p2sh) {
        sigdata.is_witness = true;
        if (solved) sigdata.witness_stack = std::move(result);
        result.clear();
    } else if (solved && kind == TxoutType::WITNESS_UNKNOWN) {
        sigdata.is_witness = true;
    }

    // A witness stack that was read from the transaction may still be present; on a spend that
    // turned out not to use a witness it would make the input invalid.
    if (!sigdata.is_witness) sigdata.witness_stack.clear();
    if (p2sh) {
        // For a witness program inside P2SH the helpers have already cleared result, so the
        // scriptSig is one push of the redeem script. For plain P2SH the signatures come first and
        // the redeem script goes on top.
        result.emplace_back(subscript.begin(), subscript.end());
        sigdata.script_sig = PushAll(result);
    } else if (v0program || sigdata.is_witness) {
        sigdata.script_sig = CScript{};
    } else {
        sigdata.script_sig = PushAll(result);
    }

    // solved means that the pieces were found; complete means that the assembled spend also passes
    // the script check. Anything the templates missed, such as a wrong hash type for the script,
    // is caught at this step.
    sigdata.complete = solved && VerifyBuiltSpend(script_pubkey, sigdata, creator);
    return sigdata.complete;
}

// ---- Reading back, merging and writing ----

void SignatureData::MergeSignatureData(SignatureData other)
{
    // A complete record wins outright, this one before the other. Between two incomplete records
    // only the two scripts and the ECDSA signatures are carried over, and a script that is already
    // set stays.
    if (complete) return;
    if (other.complete) {
        *this = std::move(other);
        return;
    }
    if (redeem_script.empty() && !other.redeem_script.empty()) redeem_script = std::move(other.redeem_script);
    if (witness_script.empty() && !other.witness_script.empty()) witness_script = std::move(other.witness_script);
    // insert keeps this record's entry where both have one.
    signatures.insert(std::make_move_iterator(other.signatures.begin()), std::make_move_iterator(other.signatures.end()));
}

namespace {

/** Forwards every check and records the ECDSA signatures that pass, plain and in witness key-hash spends. */
class SignatureExtractorChecker final : public DeferringSignatureChecker
{
    SignatureData& m_sigdata;

public:
    SignatureExtractorChecker(SignatureData& sigdata, const BaseSignatureChecker& checker)
        : DeferringSignatureChecker(checker), m_sigdata{sigdata} {}

    bool CheckECDSASignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey,
                             const CScript& script_code, SigVersion sigversion, SighashRules rules) const override
    {
        // The check is forwarded first, and only a signature that passes is recorded. This makes
        // it possible to try one signature against several keys without leaving wrong entries
        // behind.
        if (!m_checker.CheckECDSASignature(sig, pubkey, script_code, sigversion, rules)) return false;
        const CPubKey key{pubkey};
        m_sigdata.signatures.emplace(key.GetID(), std::make_pair(key, sig));
        return true;
    }

    bool CheckUnifiedWitnessSpend(std::span<const unsigned char> program,
                                  const std::vector<std::vector<unsigned char>>& witness) const override
    {
        if (!m_checker.CheckUnifiedWitnessSpend(program, witness)) return false;
        // The witness is laid out as signature and then key, so both must be present before they
        // are read. A spend that does not have this shape still counts as valid but adds no
        // signature.
        if (program.size() == uint160::size() && witness.size() >= 2) {
            const CPubKey key{witness[1]};
            if (key.IsFullyValid()) m_sigdata.signatures.emplace(key.GetID(), std::make_pair(key, witness[0]));
        }
        return true;
    }
};

/** What a scriptSig pushes; whatever the evaluation leaves, even when it fails part way. */
std::vector<valtype> ScriptSigStack(const CScript& script_sig)
{
    std::vector<valtype> stack;
    // The result of the evaluation is ignored on purpose: a damaged or partial scriptSig still
    // yields the items pushed before it failed, and these may include usable signatures.
    EvalScript(stack, script_sig, SCRIPT_VERIFY_STRICT_ENCODING, BaseSignatureChecker(), SigVersion::BASE);
    return stack;
}

/** The top item of stack as a script, removed, when it is there and non-empty. */
std::optional<CScript> PopScript(std::vector<valtype>& stack)
{
    // When nothing suitable is on top, the stack is left unchanged, so the caller can go on with
    // the items it has.
    if (stack.empty() || stack.back().empty()) return std::nullopt;
    CScript script(stack.back().begin(), stack.back().end());
    stack.pop_back();
    return script;
}

} // namespace

SignatureData DataFromTransaction(const CMutableTransaction& tx, unsigned int n_in, const CTxOut& txout,
                                  const PrecomputedTransactionData* txdata)
{
    Assert(tx.vin.size() > n_in);
    const SighashRules rules = OptInSigningCheck() == 1 ? SighashRules::ALLOW_UNIFIED : SighashRules::TAPROOT_ONLY;

    SignatureData data;
    data.script_sig = tx.vin[n_in].scriptSig;
    data.witness_stack = tx.vin[n_in].scriptWitness.stack;
    // The stacks taken here are working copies that the code below pops from, while data keeps the
    // original scriptSig and witness for writing back.
    std::vector<valtype> stack = ScriptSigStack(data.script_sig);
    std::vector<valtype> witness = data.witness_stack;

    PrecomputedTransactionData local_txdata;
    if (!txdata) {
        // Only this input's spent output is known; the others stay null outputs.
        std::vector<CTxOut> spent(tx.vin.size());
        spent[n_in] = txout;
        local_txdata.Init(tx, std::move(spent), true);
        // local_txdata is declared outside this block because the checker keeps a pointer to it
        // until the function returns.
        txdata = &local_txdata;
    }
    const MutableTransactionSignatureChecker tx_checker(&tx, n_in, txout.nValue, *txdata, MissingDataBehavior::REJECT);
    const SignatureExtractorChecker checker(data, tx_checker);

    CScriptWitness script_witness;
    script_witness.stack = data.witness_stack;
    // The verification also harvests: the extractor stores each ECDSA signature that passes, even
    // when the script as a whole fails. On success the function returns early, without filling in
    // the redeem or witness script.
    if (VerifyScript(data.script_sig, txout.scriptPubKey, &script_witness, STANDARD_SCRIPT_VERIFY_FLAGS, checker)) {
        data.complete = true;
        return data;
    }

    std::vector<valtype> solutions;
    TxoutType kind = ClassifyOutputScript(txout.scriptPubKey, solutions);
    CScript next_script = txout.scriptPubKey;
    SigVersion sigversion = SigVersion::BASE;
    if (kind == TxoutType::SCRIPTHASH) {
        if (auto redeem = PopScript(stack)) {
            next_script = std::move(*redeem);
            data.redeem_script = next_script;
            kind = ClassifyOutputScript(next_script, solutions);
        }
    }
    // kind may describe the output itself or the redeem script found above, so this step also
    // covers a witness script hash nested in P2SH. From here on the signatures are in the witness,
    // which is why it replaces stack and the signature version changes.
    if (kind == TxoutType::WITNESS_V0_SCRIPTHASH) {
        if (auto witness_script = PopScript(witness)) {
            next_script = std::move(*witness_script);
            data.witness_script = next_script;
            kind = ClassifyOutputScript(next_script, solutions);
            stack = std::move(witness);
            witness.clear();
            sigversion = SigVersion::WITNESS_V0;
        }
    }
    if (kind == TxoutType::MULTISIG && !stack.empty()) {
        Assert(solutions.size() > 1);
        // The threshold and the key count surround the keys in solutions, so a 2-of-3 script has
        // five entries and three keys, found at index i + 1.
        const size_t key_count = solutions.size() - 2;
        size_t last{0};
        // Signatures appear in key order: each one is matched from the key after the last match on.
        for (const valtype& item : stack) {
            for (size_t i = last; i < key_count; ++i) {
                const valtype& pubkey = solutions[i + 1];
                // The extractor records the signature as a side effect of a passing check, so
                // nothing needs to be stored here; the match only moves last forward.
                if (data.signatures.count(CPubKey(pubkey).GetID()) ||
                    checker.CheckECDSASignature(item, pubkey, next_script, sigversion, rules)) {
                    last = i + 1;
                    break;
                }
            }
        }
    }
    return data;
}

void UpdateInputFromSignatureData(CTxIn& input, const SignatureData& data)
{
    input.scriptSig = data.script_sig;
    input.scriptWitness.stack = data.witness_stack;
}

// ---- Signing a transaction ----

namespace {

/** The input-error text of a failed verification. */
bilingual_str VerificationErrorText(ScriptError error)
{
    if (error == SCRIPT_ERR_STACK_OPERATION) {
        return Untranslated("Unable to sign input, invalid stack size (possibly missing key)");
    }
    if (error == SCRIPT_ERR_FAILED_SIG_NOT_ZERO) {
        return Untranslated("CHECK(MULTI)SIG failing with non-zero signature (possibly need more signatures)");
    }
    return Untranslated(ScriptErrorText(error));
}

/** The coin input i spends, or null when it is missing or spent. */
const Coin* FindUnspentCoin(const std::map<COutPoint, Coin>& coins, const CTxIn& input)
{
    const auto it = coins.find(input.prevout);
    if (it == coins.end() || it->second.IsSpent()) return nullptr;
    return &it->second;
}

/** Precomputed data knowing every spent output when every coin is known, else none of them. */
void PrecomputeSpentOutputs(const CTransaction& tx, const std::map<COutPoint, Coin>& coins, PrecomputedTransactionData& txdata)
{
    std::vector<CTxOut> spent_outputs;
    spent_outputs.reserve(tx.vin.size());
    for (const CTxIn& input : tx.vin) {
        const Coin* coin = FindUnspentCoin(coins, input);
        if (!coin) {
            // One unknown coin drops the spent outputs of the whole transaction. Taproot and
            // opt-in messages commit to all of them, so those signatures then fail for each input,
            // while plain legacy and segwit v0 ones can still be made.
            txdata.Init(tx, {}, true);
            return;
        }
        spent_outputs.push_back(coin->out);
    }
    txdata.Init(tx, std::move(spent_outputs), true);
}

} // namespace

bool SignAllInputs(CMutableTransaction& tx, const SigningProvider& provider, const std::map<COutPoint, Coin>& coins,
                   int hash_type, std::map<int, bilingual_str>& input_errors, std::optional<CAmount>* total,
                   int opt_in_mode)
{
    const bool single = (hash_type & ~SIGHASH_ANYONECANPAY) == SIGHASH_SINGLE;
    // Signature messages do not cover scriptSigs or witnesses, so one immutable copy serves every input.
    const CTransaction tx_const(tx);
    PrecomputedTransactionData txdata;
    PrecomputeSpentOutputs(tx_const, coins, txdata);
    // Inputs spending one ML-DSA key rebuild it once per pass; the cache is wiped on return.
    MldsaKeyCache mldsa_keys;
    bool tracking_total = total != nullptr;
    if (tracking_total) *total = CAmount{0};
    // Once one input makes the sum unreliable, the optional is emptied and tracking stops for
    // good, so the caller gets either the full total or none. Later calls do nothing.
    const auto drop_total = [&] {
        if (tracking_total) total->reset();
        tracking_total = false;
    };

    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        CTxIn& input = tx.vin[i];
        const int index = static_cast<int>(i);
        const Coin* coin = FindUnspentCoin(coins, input);
        if (!coin) {
            drop_total();
            input_errors[index] = _("Input not found or already spent");
            continue;
        }
        const CScript& prev_script = coin->out.scriptPubKey;
        const CAmount amount = coin->out.nValue;
        if (tracking_total) {
            if (amount <= 0) {
                drop_total();
            } else {
                **total += amount;
            }
        }
        // Taken before the input is touched. An incomplete result is written only to an input that
        // came in empty; one that already carried data is replaced only by a complete spend.
        const bool had_data = !input.scriptSig.empty() || !input.scriptWitness.IsNull();

        SignatureData data = DataFromTransaction(tx, i, coin->out, &txdata);
        // With SINGLE, an input without an output of its own is left as it is.
        if (!single || i < tx.vout.size()) {
            MutableTransactionSignatureCreator creator(tx, i, amount, &txdata, hash_type);
            creator.SetOptInSigningMode(opt_in_mode);
            creator.SetMldsaKeyCache(&mldsa_keys);
            // The return value is not needed because data.complete holds the same answer.
            // Signatures already present were read into data above, so signing builds on them
            // instead of starting over.
            ProduceInputSignature(provider, creator, prev_script, data);
            // A legacy signature does not commit to the amount being spent, so a wrong amount in
            // coins would go unnoticed. The total is reported only while the inputs are witness
            // spends.
            if (!data.is_witness) drop_total();
        }

        if (data.complete || !had_data) {
            UpdateInputFromSignatureData(input, data);
        } else if (!txdata.m_spent_outputs_ready) {
            input_errors[index] = _("Input already carries signature data that cannot be read back without the previous output of every input");
            continue;
        }

        // MAX_MONEY is treated here as an amount that nobody supplied. Witness and unified
        // messages commit to the amount, so the error is set even if the input verified against
        // that value.
        if (amount == MAX_MONEY && (!input.scriptWitness.IsNull() || opt_in_mode == 1)) {
            input_errors[index] = _("Missing amount");
            continue;
        }
        if (data.complete) {
            // The caller's map may arrive with entries from an earlier pass; success clears the
            // entry for this input only. The function returns true only if the whole map is empty
            // at the end.
            input_errors.erase(index);
            continue;
        }
        ScriptError error = SCRIPT_ERR_OK;
        // An input that is not complete is checked once more as it now stands, mainly to get a
        // precise error. The scripts come from input and not from tx_const, whose copies date from
        // before signing.
        const TransactionSignatureChecker checker(&tx_const, i, amount, txdata, MissingDataBehavior::REJECT);
        if (VerifyScript(input.scriptSig, prev_script, &input.scriptWitness, STANDARD_SCRIPT_VERIFY_FLAGS, checker, &error)) {
            input_errors.erase(index);
        } else {
            input_errors[index] = VerificationErrorText(error);
        }
    }
    return input_errors.empty();
}

bool IsSegWitOutput(const SigningProvider& provider, const CScript& script)
{
    int version;
    valtype program;
    if (script.IsWitnessProgram(version, program)) return true;
    if (IsModernScript(script)) return true;
    if (script.IsPayToScriptHash()) {
        std::vector<valtype> solutions;
        const TxoutType kind = ClassifyOutputScript(script, solutions);
        if (kind == TxoutType::SCRIPTHASH) {
            CScript redeem;
            // A P2SH output shows only a hash, so it counts as segwit only when the provider has a
            // redeem script that is a witness program. With an unknown redeem script the answer is
            // false.
            if (provider.GetCScript(CScriptID{uint160{solutions[0]}}, redeem) && redeem.IsWitnessProgram(version, program)) {
                return true;
            }
        }
    }
    return false;
}
