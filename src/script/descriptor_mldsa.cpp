#include <script/descriptor_mldsa.h>

#include <consensus/mldsa_seed.h>
#include <crypto/cleanse.h>
#include <key.h>
#include <script/modernsig.h>
#include <script/sign.h>
#include <support/allocators/secure.h>
#include <tinyformat.h>

#include <utility>

namespace {

/** Script version of every ML-DSA output these forms make. */
constexpr uint32_t MLDSA_SCRIPT_VERSION = 1;
/** Satisfaction bytes beyond key and signature: single key, and per policy key. */
constexpr int64_t SINGLE_SAT_OVERHEAD = 6;
constexpr int64_t POLICY_SAT_OVERHEAD = 3;
/** Seed-derivation domain bytes: one per form. */
constexpr uint8_t DOMAIN_MLDSA44 = 1;
constexpr uint8_t DOMAIN_MLDSA87 = 2;
constexpr uint8_t DOMAIN_POLICY44 = 3;
constexpr uint8_t DOMAIN_POLICY87 = 4;
/** The level numbers a cache entry may carry instead of the script type byte. */
constexpr uint8_t LEVEL_MLDSA44 = 44;
constexpr uint8_t LEVEL_MLDSA87 = 87;

bool Is87(OutputType type) { return type == OutputType::MLDSA87; }

/** The script type byte, which is also the kind byte written to caches and providers. */
uint8_t TypeByte(OutputType type) { return Is87(type) ? Consensus::MlDsa87Kind::KIND_BYTE : Consensus::MlDsa44Kind::KIND_BYTE; }

int64_t PubKeyPlusSig(OutputType type)
{
    return static_cast<int64_t>(Is87(type) ? Consensus::MlDsa87Kind::PUBKEY_PLUS_SIG_SIZE : Consensus::MlDsa44Kind::PUBKEY_PLUS_SIG_SIZE);
}

/** Whether a cached kind byte names this form's level: its type byte or its level number. */
bool AcceptedKind(uint8_t kind, OutputType type)
{
    return kind == TypeByte(type) || kind == (Is87(type) ? LEVEL_MLDSA87 : LEVEL_MLDSA44);
}

/** Keys of the internal (change) chain, an origin ending in .../1/i, derive with bit 31 set. */
uint32_t DerivationIndex(uint32_t entry_index, const KeyOriginInfo& origin)
{
    const KeyPath& path = origin.path;
    const bool internal = path.size() >= 2 && (path[path.size() - 2] & ~0x80000000u) == 1;
    return Consensus::MlDsaKdfIndex(entry_index, internal);
}

void AssignSecret(const CKey& key, CKeyingMaterial& input) { input.assign(key.begin(), key.end()); }

/**
 * The bytes an ML-DSA seed is derived from: the provider's seed material (when allowed), else the
 * root private key, else for a fixed expression its own private key.
 */
bool FindSecretInput(const PubkeyProvider& key_arg, int pos, const SigningProvider& arg, bool use_seed_material, CKeyingMaterial& input)
{
    if (use_seed_material) {
        CKeyingMaterial material;
        if (arg.GetMldsaSeeds(material) && !material.empty()) {
            input = std::move(material);
            return true;
        }
    }
    if (const auto root = key_arg.GetRootExtPubKey()) {
        CKey key;
        if (arg.GetKey(root->pubkey.GetID(), key) && key.IsValid()) {
            AssignSecret(key, input);
            return true;
        }
    }
    if (!key_arg.IsRange()) {
        CKey key;
        if (key_arg.GetPrivKey(pos, arg, key) && key.IsValid()) {
            AssignSecret(key, input);
            return true;
        }
    }
    return false;
}

/** The 32-byte seed; the input is wiped whatever the result. */
bool DeriveSeed(CKeyingMaterial& input, uint8_t domain, uint32_t index, CKeyingMaterial& seed)
{
    seed.assign(Consensus::MlDsa44Kind::SEED_SIZE, 0);
    const bool ok = Consensus::DeriveMlDsaSeed(input.data(), input.size(), domain, index, seed.data());
    CleanseMemory(input.data(), input.size());
    input.clear();
    return ok;
}

/**
 * The key hash of the key a seed makes. Building the key dominates expansion, so with a cache a key
 * it holds is not built again and a new one is offered to it for the signer of the same pass;
 * without one the secret key is wiped at once.
 */
bool KeyHashFromSeed(const ModernSigKind& kind, const CKeyingMaterial& seed, MldsaKeyCache* cache, uint256& hash)
{
    if (cache) {
        if (const std::optional<uint256> known = cache->FindHash(kind, seed)) {
            hash = *known;
            return true;
        }
    }
    std::optional<MldsaKeyCache::Entry> key = MldsaKeyCache::Build(kind, seed);
    if (!key || !kind.KeyHash(key->pubkey, hash)) return false;
    if (cache) cache->Offer(hash, std::move(*key));
    return true;
}

bool DeriveKeyHash(const ModernSigKind& kind, CKeyingMaterial& input, uint8_t domain, uint32_t index, MldsaKeyCache* cache,
                   uint256& hash)
{
    CKeyingMaterial seed;
    return DeriveSeed(input, domain, index, seed) && KeyHashFromSeed(kind, seed, cache, hash);
}

void RecordKey(FlatSigningProvider& out, const CPubKey& pubkey, const KeyOriginInfo& origin)
{
    out.pubkeys.try_emplace(pubkey.GetID(), pubkey);
    out.origins.try_emplace(pubkey.GetID(), pubkey, origin);
}

/** The key hash of an accepted cache entry, if read_cache holds one. */
std::optional<uint256> CachedHash(const DescriptorCache* read_cache, uint32_t entry_index, OutputType type)
{
    uint256 hash;
    uint8_t kind{0};
    if (!read_cache || !read_cache->GetMldsaKeyEntry(entry_index, hash, kind) || !AcceptedKind(kind, type)) return std::nullopt;
    return hash;
}

/** Files a freshly derived key hash in the write cache and the provider (both overwriting). */
void StoreDerived(const uint256& hash, uint32_t entry_index, uint8_t type_byte, const CKeyID& id, FlatSigningProvider& out,
                  DescriptorCache* write_cache)
{
    if (write_cache) write_cache->StoreMldsaKeyEntry(entry_index, hash, type_byte);
    out.mldsa_key_info.insert_or_assign(hash, MldsaKeyInfo{type_byte, id});
}

/**
 * Adds to out the seed of one key at an entry index, filed under the hash of the key it makes; false
 * when the key, its secret input or its derivation is missing. The hash is always remade: a key id
 * may stand for several ML-DSA keys (a fixed key at several positions, one expression repeated in a
 * policy), and a hash looked up by id could file one key's seed under another key's hash.
 */
bool AddPrivateSeed(const PubkeyProvider& key_arg, int pos, uint32_t entry_index, const SigningProvider& arg, bool use_seed_material,
                    OutputType type, uint8_t domain, FlatSigningProvider& out)
{
    CPubKey pubkey;
    KeyOriginInfo origin;
    if (!key_arg.GetPubKey(pos, arg, pubkey, origin)) return false;
    CKeyingMaterial input;
    if (!FindSecretInput(key_arg, pos, arg, use_seed_material, input)) return false;
    const ModernSigKind* kind = ModernSigKindFor(MLDSA_SCRIPT_VERSION, TypeByte(type));
    if (!kind) return false;

    CKeyingMaterial seed;
    uint256 hash;
    if (!DeriveSeed(input, domain, DerivationIndex(entry_index, origin), seed) ||
        !KeyHashFromSeed(*kind, seed, arg.GetMldsaKeyCache(), hash)) {
        return false;
    }
    out.mldsa_key_info.try_emplace(hash, MldsaKeyInfo{TypeByte(type), pubkey.GetID()});
    out.mldsa_seeds.insert_or_assign(hash, seed);
    return true;
}

} // namespace

// ---- mldsa, mldsa87 ----

MldsaDescriptor::MldsaDescriptor(std::unique_ptr<PubkeyProvider> prov, OutputType output_type, std::string name)
    : DescriptorImpl{[&] {
                         std::vector<std::unique_ptr<PubkeyProvider>> keys;
                         keys.push_back(std::move(prov));
                         return keys;
                     }(),
                     std::move(name)},
      m_output_type{output_type}
{
}

std::optional<int64_t> MldsaDescriptor::MaxSatisfactionSize(bool) const { return PubKeyPlusSig(m_output_type) + SINGLE_SAT_OVERHEAD; }

bool MldsaDescriptor::ExpandHelper(int pos, const SigningProvider& arg, const DescriptorCache* read_cache, std::vector<CScript>& output_scripts,
                                   FlatSigningProvider& out, DescriptorCache* write_cache) const
{
    // Entry indexes are positions below 2^31; a negative one names no entry.
    if (pos < 0) return false;
    CPubKey pubkey;
    KeyOriginInfo origin;
    if (!m_key_args[0]->GetPubKey(pos, arg, pubkey, origin, read_cache, write_cache)) return false;
    const uint8_t type_byte = TypeByte(m_output_type);
    const ModernSigKind* kind = ModernSigKindFor(MLDSA_SCRIPT_VERSION, type_byte);
    if (!kind) return false;
    const CKeyID id = pubkey.GetID();
    const uint32_t entry_index = static_cast<uint32_t>(pos);

    std::optional<uint256> hash = CachedHash(read_cache, entry_index, m_output_type);
    if (!hash) {
        CKeyingMaterial input;
        if (!FindSecretInput(*m_key_args[0], pos, arg, /*use_seed_material=*/true, input)) {
            RecordKey(out, pubkey, origin);
            out.mldsa_pending.push_back(MldsaKeyInfo{type_byte, id});
            return false;
        }
        uint256 derived;
        const uint8_t domain = Is87(m_output_type) ? DOMAIN_MLDSA87 : DOMAIN_MLDSA44;
        if (!DeriveKeyHash(*kind, input, domain, DerivationIndex(entry_index, origin), arg.GetMldsaKeyCache(), derived)) return false;
        StoreDerived(derived, entry_index, type_byte, id, out, write_cache);
        hash = derived;
    }
    out.mldsa_key_info.try_emplace(*hash, MldsaKeyInfo{type_byte, id});
    RecordKey(out, pubkey, origin);
    output_scripts = {ModernSigScript(*hash, MLDSA_SCRIPT_VERSION, type_byte)};
    return true;
}

void MldsaDescriptor::ExpandPrivateExtra(int pos, const SigningProvider& arg, FlatSigningProvider& out) const
{
    if (pos < 0) return;
    AddPrivateSeed(*m_key_args[0], pos, static_cast<uint32_t>(pos), arg, /*use_seed_material=*/true, m_output_type,
                   Is87(m_output_type) ? DOMAIN_MLDSA87 : DOMAIN_MLDSA44, out);
}

std::unique_ptr<DescriptorImpl> MldsaDescriptor::Clone() const
{
    return std::make_unique<MldsaDescriptor>(m_key_args[0]->Clone(), m_output_type, m_name);
}

// ---- mldsapolicy, mldsapolicy87 ----

MldsaPolicyDescriptor::MldsaPolicyDescriptor(uint8_t threshold, std::vector<std::unique_ptr<PubkeyProvider>> providers, OutputType output_type,
                                             std::string name)
    : DescriptorImpl{std::move(providers), std::move(name)}, m_threshold{threshold}, m_output_type{output_type}
{
}

bool MldsaPolicyDescriptor::ValidShape(int pos) const
{
    return pos >= 0 && pos <= MLDSA_POLICY_MAX_POSITION && !m_key_args.empty() && m_key_args.size() <= MLDSA_POLICY_MAX_KEYS;
}

std::string MldsaPolicyDescriptor::ToStringExtra() const { return strprintf("%i", m_threshold); }

std::optional<int64_t> MldsaPolicyDescriptor::ScriptSize() const
{
    // A 32-byte push per key hash, then m, n, version, type and the opcode.
    return (1 + 32) * static_cast<int64_t>(m_key_args.size()) + 5;
}

std::optional<int64_t> MldsaPolicyDescriptor::MaxSatisfactionSize(bool) const
{
    return static_cast<int64_t>(m_key_args.size()) * (PubKeyPlusSig(m_output_type) + POLICY_SAT_OVERHEAD);
}

bool MldsaPolicyDescriptor::ExpandHelper(int pos, const SigningProvider& arg, const DescriptorCache* read_cache,
                                         std::vector<CScript>& output_scripts, FlatSigningProvider& out, DescriptorCache* write_cache) const
{
    if (!ValidShape(pos) || m_threshold < 1 || m_threshold > m_key_args.size()) return false;
    const uint8_t type_byte = TypeByte(m_output_type);
    const ModernSigKind* kind = ModernSigKindFor(MLDSA_SCRIPT_VERSION, type_byte);
    if (!kind) return false;
    const uint8_t domain = Is87(m_output_type) ? DOMAIN_POLICY87 : DOMAIN_POLICY44;

    std::vector<uint256> hashes;
    hashes.reserve(m_key_args.size());
    for (size_t i = 0; i < m_key_args.size(); ++i) {
        const uint32_t entry_index = static_cast<uint32_t>(pos) * MLDSA_POLICY_MAX_KEYS + static_cast<uint32_t>(i);
        CPubKey pubkey;
        KeyOriginInfo origin;
        if (!m_key_args[i]->GetPubKey(pos, arg, pubkey, origin, read_cache, write_cache)) return false;
        RecordKey(out, pubkey, origin);
        const CKeyID id = pubkey.GetID();

        std::optional<uint256> hash = CachedHash(read_cache, entry_index, m_output_type);
        if (!hash) {
            CKeyingMaterial input;
            if (!FindSecretInput(*m_key_args[i], pos, arg, /*use_seed_material=*/false, input)) {
                out.mldsa_pending.push_back(MldsaKeyInfo{type_byte, id});
                return false;
            }
            uint256 derived;
            if (!DeriveKeyHash(*kind, input, domain, DerivationIndex(entry_index, origin), arg.GetMldsaKeyCache(), derived)) return false;
            StoreDerived(derived, entry_index, type_byte, id, out, write_cache);
            hash = derived;
        }
        out.mldsa_key_info.try_emplace(*hash, MldsaKeyInfo{type_byte, id});
        hashes.push_back(*hash);
    }
    auto script = ModernPolicyScript(m_threshold, hashes, MLDSA_SCRIPT_VERSION, type_byte);
    if (!script) return false;
    output_scripts = {std::move(*script)};
    return true;
}

void MldsaPolicyDescriptor::ExpandPrivateExtra(int pos, const SigningProvider& arg, FlatSigningProvider& out) const
{
    // The threshold takes no part here: the seeds serve whatever the script needs.
    if (!ValidShape(pos)) return;
    const uint8_t domain = Is87(m_output_type) ? DOMAIN_POLICY87 : DOMAIN_POLICY44;
    for (size_t i = 0; i < m_key_args.size(); ++i) {
        const uint32_t entry_index = static_cast<uint32_t>(pos) * MLDSA_POLICY_MAX_KEYS + static_cast<uint32_t>(i);
        if (!AddPrivateSeed(*m_key_args[i], pos, entry_index, arg, /*use_seed_material=*/false, m_output_type, domain, out)) return;
    }
}

std::unique_ptr<DescriptorImpl> MldsaPolicyDescriptor::Clone() const
{
    std::vector<std::unique_ptr<PubkeyProvider>> keys;
    keys.reserve(m_key_args.size());
    for (const auto& key : m_key_args) keys.push_back(key->Clone());
    return std::make_unique<MldsaPolicyDescriptor>(m_threshold, std::move(keys), m_output_type, m_name);
}
