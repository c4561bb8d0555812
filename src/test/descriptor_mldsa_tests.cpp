#include <script/descriptor_mldsa.h>

#include <chainparams.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <outputtype.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/descriptor_keys.h>
#include <script/modernsig.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <support/lockedpool.h>
#include <test/util/mldsa_descriptor_vectors.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace descriptor_mldsa_tests {

using Keys = std::vector<std::unique_ptr<PubkeyProvider>>;

std::string Hex(const CScript& script) { return HexStr(std::span<const unsigned char>{script.data(), script.size()}); }

using mldsa_descriptor_vectors::POLICY_VECTORS;
using mldsa_descriptor_vectors::PolicyVector;
using mldsa_descriptor_vectors::SINGLE_VECTORS;
using mldsa_descriptor_vectors::SingleVector;

OutputType TypeOf(int level) { return level == 87 ? OutputType::MLDSA87 : OutputType::MLDSA44; }

std::unique_ptr<DescriptorImpl> Single(std::unique_ptr<PubkeyProvider> key, int level)
{
    return std::make_unique<MldsaDescriptor>(std::move(key), TypeOf(level), level == 87 ? "mldsa87" : "mldsa");
}

std::unique_ptr<DescriptorImpl> Policy(uint8_t m, Keys keys, int level)
{
    return std::make_unique<MldsaPolicyDescriptor>(m, std::move(keys), TypeOf(level), level == 87 ? "mldsapolicy87" : "mldsapolicy");
}

template <typename... P>
Keys KeyList(P... providers)
{
    Keys keys;
    (keys.push_back(std::move(providers)), ...);
    return keys;
}

class DescriptorMldsaTest : public ::testing::Test
{
protected:
    SigningContextGuard m_signing;
    CExtKey m_root;
    CKey m_fixed;

    void SetUp() override
    {
        SelectChainParams(ChainType::MAIN);
        m_root.key.SetSecret(std::vector<unsigned char>(32, 0x11), /*fCompressedIn=*/true);
        m_root.chaincode = ChainCode{std::vector<unsigned char>(32, 0x33)};
        m_fixed.SetSecret(std::vector<unsigned char>(32, 0x22), /*fCompressedIn=*/true);
    }

    /** Key 0, 1 or 2 of the vectors, with the given key number. */
    std::unique_ptr<PubkeyProvider> Key(int key, uint32_t index = 0) const
    {
        if (key == 2) return std::make_unique<ConstPubkeyProvider>(index, m_fixed.GetPubKey(), /*xonly=*/false);
        return std::make_unique<VEP32PubkeyProvider>(index, m_root.ToExtPubKey(), KeyPath{static_cast<uint32_t>(key)}, DeriveType::UNHARDENED,
                                                     false);
    }

    /** A fixed key of its own: the secret n * 32 bytes of n. */
    static std::unique_ptr<PubkeyProvider> Fixed(unsigned char n, uint32_t index, FlatSigningProvider& keys)
    {
        CKey key;
        key.SetSecret(std::vector<unsigned char>(32, n), true);
        keys.keys.emplace(key.GetPubKey().GetID(), key);
        return std::make_unique<ConstPubkeyProvider>(index, key.GetPubKey(), /*xonly=*/false);
    }

    FlatSigningProvider Secrets() const
    {
        FlatSigningProvider keys;
        keys.keys.emplace(m_root.key.GetPubKey().GetID(), m_root.key);
        keys.keys.emplace(m_fixed.GetPubKey().GetID(), m_fixed);
        return keys;
    }

    Keys VectorPolicyKeys() const { return KeyList(Key(0, 0), Key(1, 1), Key(2, 2)); }
};

TEST_F(DescriptorMldsaTest, KnownScripts)
{
    const FlatSigningProvider secrets = Secrets();
    for (const SingleVector& v : SINGLE_VECTORS) {
        SCOPED_TRACE(testing::Message() << v.level << " key " << v.key << " at " << v.pos);
        const auto desc = Single(Key(v.key), v.level);
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        DescriptorCache cache;
        ASSERT_TRUE(desc->Expand(v.pos, secrets, scripts, out, &cache));
        ASSERT_EQ(scripts.size(), 1u);
        EXPECT_EQ(Hex(scripts[0]), v.script);
        // The cache entry under the position carries the script's hash and the type byte.
        uint256 hash;
        uint8_t kind{0};
        ASSERT_TRUE(cache.GetMldsaKeyEntry(static_cast<uint32_t>(v.pos), hash, kind));
        EXPECT_EQ(kind, v.level == 87 ? 2 : 1);
        EXPECT_EQ(HexStr(std::span<const unsigned char>{hash.begin(), hash.end()}), v.script.substr(2, 64));
        EXPECT_EQ(out.mldsa_key_info.at(hash).kind, kind);
        EXPECT_TRUE(out.mldsa_pending.empty());

        // From the cache alone, the same script.
        std::vector<CScript> cached;
        FlatSigningProvider cached_out;
        ASSERT_TRUE(desc->ExpandFromCache(v.pos, cache, cached, cached_out));
        EXPECT_EQ(cached, scripts);
    }
    for (const PolicyVector& v : POLICY_VECTORS) {
        SCOPED_TRACE(testing::Message() << v.level << " policy at " << v.pos);
        const auto desc = Policy(2, VectorPolicyKeys(), v.level);
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        DescriptorCache cache;
        ASSERT_TRUE(desc->Expand(v.pos, secrets, scripts, out, &cache));
        ASSERT_EQ(scripts.size(), 1u);
        EXPECT_EQ(Hex(scripts[0]), v.script);
        EXPECT_EQ(cache.MldsaKeyEntries().size(), 3u);
        for (uint32_t i = 0; i < 3; ++i) {
            uint256 hash;
            uint8_t kind{0};
            ASSERT_TRUE(cache.GetMldsaKeyEntry(static_cast<uint32_t>(v.pos) * 12 + i, hash, kind));
            EXPECT_NE(v.script.find(HexStr(std::span<const unsigned char>{hash.begin(), hash.end()})), std::string::npos);
        }
        std::vector<CScript> cached;
        FlatSigningProvider cached_out;
        ASSERT_TRUE(desc->ExpandFromCache(v.pos, cache, cached, cached_out));
        EXPECT_EQ(cached, scripts);

        // A cache merged twice: the second merge finds nothing new.
        DescriptorCache wallet;
        EXPECT_EQ(wallet.MergeAndDiff(cache).MldsaKeyEntries().size(), 3u);
        EXPECT_TRUE(wallet.MergeAndDiff(cache).MldsaKeyEntries().empty());
    }
}

TEST_F(DescriptorMldsaTest, DerivationIndexFollowsTheOrigin)
{
    // The index has bit 31 exactly when the second-to-last origin step, unhardened, is 1.
    const auto with_origin = [&](KeyPath origin_path, KeyPath path) {
        KeyOriginInfo info;
        info.path = std::move(origin_path);
        return std::make_unique<OriginPubkeyProvider>(
            0, std::move(info), std::make_unique<VEP32PubkeyProvider>(0, m_root.ToExtPubKey(), std::move(path), DeriveType::UNHARDENED, false),
            false);
    };
    const struct {
        std::string label;
        std::function<std::unique_ptr<PubkeyProvider>()> make;
        int vector_key; //!< the vector key whose script it must give
    } cases[] = {
        {"root/*: one step", [&] { return std::make_unique<VEP32PubkeyProvider>(0, m_root.ToExtPubKey(), KeyPath{}, DeriveType::UNHARDENED, false); }, 0},
        {"[fp/1]root/*", [&] { return with_origin({1}, {}); }, 1},
        {"[fp/1h]root/*", [&] { return with_origin({0x80000001u}, {}); }, 1},
        {"[fp/44h/1]root/0/*", [&] { return with_origin({0x8000002cu, 1}, {0}); }, 0},
        {"[fp/0]root/*", [&] { return with_origin({0}, {}); }, 0},
        {"[fp/2]root/*", [&] { return with_origin({2}, {}); }, 0},
    };
    const FlatSigningProvider secrets = Secrets();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const int pos : {1, 3}) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            ASSERT_TRUE(Single(c.make(), 44)->Expand(pos, secrets, scripts, out));
            const SingleVector* expected = nullptr;
            for (const SingleVector& v : SINGLE_VECTORS) {
                if (v.level == 44 && v.key == c.vector_key && v.pos == pos) expected = &v;
            }
            ASSERT_NE(expected, nullptr);
            EXPECT_EQ(Hex(scripts.at(0)), expected->script);
        }
    }
}

TEST_F(DescriptorMldsaTest, FiguresTextAndClone)
{
    FlatSigningProvider keys;
    const struct {
        std::unique_ptr<DescriptorImpl> desc;
        std::string prefix;
        OutputType type;
        int64_t script_size;
        int64_t weight;
        int64_t elems;
    } cases[] = {
        {Single(Fixed(1, 0, keys), 44), "mldsa(", OutputType::MLDSA44, 36, 3738, 2},
        {Single(Fixed(1, 0, keys), 87), "mldsa87(", OutputType::MLDSA87, 36, 7225, 2},
        {Policy(2, KeyList(Fixed(1, 0, keys), Fixed(2, 1, keys), Fixed(3, 2, keys)), 44), "mldsapolicy(2,", OutputType::MLDSA44, 104, 11205, 3},
        {Policy(1, KeyList(Fixed(1, 0, keys), Fixed(2, 1, keys)), 87), "mldsapolicy87(1,", OutputType::MLDSA87, 71, 14444, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        const std::string text = c.desc->ToString();
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u);
        EXPECT_EQ(c.desc->GetOutputType(), c.type);
        EXPECT_TRUE(c.desc->IsSingleType());
        EXPECT_TRUE(c.desc->IsSolvable());
        EXPECT_FALSE(c.desc->IsRange());
        EXPECT_EQ(c.desc->ScriptSize(), c.script_size);
        for (const bool largest : {false, true}) {
            EXPECT_EQ(c.desc->MaxSatWeight(largest), c.weight);
            EXPECT_EQ(c.desc->MaxSatisfactionSize(largest), c.weight);
        }
        EXPECT_EQ(c.desc->MaxSatElems(), c.elems);

        std::vector<CScript> scripts;
        FlatSigningProvider out;
        ASSERT_TRUE(c.desc->Expand(0, keys, scripts, out));
        ASSERT_EQ(scripts.size(), 1u);
        EXPECT_EQ(static_cast<int64_t>(scripts[0].size()), c.script_size);

        const auto clone = c.desc->Clone();
        EXPECT_EQ(clone->ToString(), text);
        std::vector<CScript> cloned;
        ASSERT_TRUE(clone->Expand(0, keys, cloned, out));
        EXPECT_EQ(cloned, scripts);
    }
    EXPECT_TRUE(Single(Key(0), 44)->IsRange());
}

/** The key hashes of an ML-DSA script, in script order. */
std::vector<uint256> ScriptHashes(const CScript& script)
{
    if (const auto single = MatchModernSigScript(script)) return {single->key_hash};
    if (const auto policy = MatchModernPolicyScript(script)) return policy->key_hashes;
    ADD_FAILURE() << "not an ML-DSA script: " << Hex(script);
    return {};
}

TEST_F(DescriptorMldsaTest, PolicyScriptShape)
{
    const FlatSigningProvider secrets = Secrets();
    for (const int pos : {0, 1, 2, 3}) {
        SCOPED_TRACE(pos);
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        ASSERT_TRUE(Policy(2, VectorPolicyKeys(), 44)->Expand(pos, secrets, scripts, out));
        ASSERT_EQ(scripts.size(), 1u);
        const std::string hex = Hex(scripts[0]);
        EXPECT_EQ(scripts[0].size(), 104u);
        EXPECT_EQ(hex.substr(0, 2), "52");
        EXPECT_EQ(hex.substr(hex.size() - 8), "535151bc");
        // The hashes stand in ascending order, whichever key of the text each came from.
        const std::vector<uint256> hashes = ScriptHashes(scripts[0]);
        ASSERT_EQ(hashes.size(), 3u);
        EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end()));
        std::set<uint256> known;
        for (const auto& [hash, info] : out.mldsa_key_info) known.insert(hash);
        EXPECT_EQ(known, std::set<uint256>(hashes.begin(), hashes.end()));
    }
}

TEST_F(DescriptorMldsaTest, MissingSecretsLeaveATrace)
{
    // No private keys: false, the key and its origin recorded, one pending entry.
    {
        const auto desc = Single(Key(0), 44);
        std::vector<CScript> scripts{CScript{} << OP_7};
        FlatSigningProvider out;
        EXPECT_FALSE(desc->Expand(2, EmptySigningProvider, scripts, out));
        EXPECT_EQ(Hex(scripts.at(0)), "57");
        ASSERT_EQ(out.pubkeys.size(), 1u);
        const CKeyID id = out.pubkeys.begin()->first;
        ASSERT_EQ(out.origins.count(id), 1u);
        EXPECT_EQ(out.origins.at(id).second.path, (KeyPath{0, 2}));
        ASSERT_EQ(out.mldsa_pending.size(), 1u);
        EXPECT_EQ(out.mldsa_pending[0], (MldsaKeyInfo{1, id}));
        EXPECT_TRUE(out.mldsa_key_info.empty());
        EXPECT_TRUE(out.mldsa_seeds.empty());
    }
    // A policy whose third key has no secret: the first two keep their records and cache entries.
    {
        FlatSigningProvider keys = Secrets();
        CKey other;
        other.SetSecret(std::vector<unsigned char>(32, 0x44), true);
        const auto desc = Policy(2, KeyList(Key(0, 0), Key(2, 1), std::make_unique<ConstPubkeyProvider>(2, other.GetPubKey(), false)), 87);
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        DescriptorCache cache;
        EXPECT_FALSE(desc->Expand(1, keys, scripts, out, &cache));
        EXPECT_TRUE(scripts.empty());
        EXPECT_EQ(out.origins.size(), 3u);
        EXPECT_EQ(out.mldsa_key_info.size(), 2u);
        ASSERT_EQ(out.mldsa_pending.size(), 1u);
        EXPECT_EQ(out.mldsa_pending[0], (MldsaKeyInfo{2, other.GetPubKey().GetID()}));
        uint256 hash;
        uint8_t kind{0};
        EXPECT_TRUE(cache.GetMldsaKeyEntry(12, hash, kind));
        EXPECT_TRUE(cache.GetMldsaKeyEntry(13, hash, kind));
        EXPECT_FALSE(cache.GetMldsaKeyEntry(14, hash, kind));
    }
    // A negative position fails both forms and records nothing.
    {
        const FlatSigningProvider keys = Secrets();
        std::vector<std::unique_ptr<DescriptorImpl>> descs;
        descs.push_back(Single(Key(2), 44));
        descs.push_back(Policy(1, KeyList(Key(2)), 44));
        for (const auto& desc : descs) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            EXPECT_FALSE(desc->Expand(-1, keys, scripts, out));
            EXPECT_TRUE(out.origins.empty());
            EXPECT_TRUE(out.mldsa_pending.empty());
            EXPECT_TRUE(out.mldsa_key_info.empty());
            desc->ExpandPrivate(-1, keys, out);
            EXPECT_TRUE(out.mldsa_seeds.empty());
        }
    }
}

TEST_F(DescriptorMldsaTest, CachedKindBytes)
{
    const FlatSigningProvider secrets = Secrets();
    for (const int level : {44, 87}) {
        const auto desc = Single(Key(0), level);
        DescriptorCache filled;
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        ASSERT_TRUE(desc->Expand(3, secrets, scripts, out, &filled));
        uint256 hash;
        uint8_t written{0};
        ASSERT_TRUE(filled.GetMldsaKeyEntry(3, hash, written));
        const struct {
            uint8_t kind;
            bool accepted;
        } cases[] = {{1, level == 44}, {44, level == 44}, {2, level == 87}, {87, level == 87}, {0, false}, {3, false}};
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << level << " reading kind " << int{c.kind});
            DescriptorCache cache = filled;
            cache.StoreMldsaKeyEntry(3, hash, c.kind);
            std::vector<CScript> cached;
            FlatSigningProvider cached_out;
            EXPECT_EQ(desc->ExpandFromCache(3, cache, cached, cached_out), c.accepted);
            if (c.accepted) {
                EXPECT_EQ(cached, scripts);
                EXPECT_TRUE(cached_out.mldsa_pending.empty());
            } else {
                EXPECT_EQ(cached_out.mldsa_pending.size(), 1u);
            }
            // With the secret at hand an unaccepted entry is derived afresh.
            std::vector<CScript> fresh;
            FlatSigningProvider fresh_out;
            EXPECT_TRUE(desc->Expand(3, secrets, fresh, fresh_out));
            EXPECT_EQ(fresh, scripts);
        }
    }
}

TEST_F(DescriptorMldsaTest, PolicyBounds)
{
    FlatSigningProvider keys;
    const auto keys_of = [&](int n) {
        Keys list;
        for (int i = 0; i < n; ++i) list.push_back(Fixed(static_cast<unsigned char>(0x50 + i), static_cast<uint32_t>(i), keys));
        return list;
    };
    // The last position whose entries stay below 2^31: twelve keys use entries 2147483628 to 2147483639.
    {
        DescriptorCache cache;
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        ASSERT_TRUE(Policy(12, keys_of(12), 44)->Expand(178956969, keys, scripts, out, &cache));
        const auto entries = cache.MldsaKeyEntries();
        ASSERT_EQ(entries.size(), 12u);
        for (uint32_t entry = 2147483628u; entry <= 2147483639u; ++entry) EXPECT_EQ(entries.count(entry), 1u) << entry;
        EXPECT_EQ(scripts.at(0).size(), 33u * 12 + 5);
    }
    const struct {
        std::string label;
        uint8_t m;
        int n;
        int pos;
    } failing[] = {
        {"position past the last", 1, 3, 178956970},
        {"13 keys", 1, 13, 0},
        {"threshold 0", 0, 3, 0},
        {"threshold above n", 4, 3, 0},
        {"no keys", 1, 0, 0},
    };
    for (const auto& c : failing) {
        SCOPED_TRACE(c.label);
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        DescriptorCache cache;
        EXPECT_FALSE(Policy(c.m, keys_of(c.n), 44)->Expand(c.pos, keys, scripts, out, &cache));
        EXPECT_TRUE(scripts.empty());
        EXPECT_TRUE(cache.MldsaKeyEntries().empty());
    }
}

TEST_F(DescriptorMldsaTest, SeedMaterialOnlyForTheSingleKeyForm)
{
    FlatSigningProvider with_material = Secrets();
    with_material.mldsa_seed_material.assign(16, 0x99);
    FlatSigningProvider material_only;
    material_only.mldsa_seed_material.assign(16, 0x99);

    // The single-key form prefers the seed material over the root key.
    std::vector<CScript> from_both;
    std::vector<CScript> from_material;
    FlatSigningProvider out;
    ASSERT_TRUE(Single(Key(0), 44)->Expand(0, with_material, from_both, out));
    ASSERT_TRUE(Single(Key(0), 44)->Expand(0, material_only, from_material, out));
    EXPECT_EQ(from_both, from_material);
    EXPECT_NE(Hex(from_both.at(0)), SINGLE_VECTORS[0].script);

    // The policy form ignores it: the root key gives the known script, the material alone nothing.
    std::vector<CScript> policy;
    ASSERT_TRUE(Policy(2, VectorPolicyKeys(), 44)->Expand(0, with_material, policy, out));
    EXPECT_EQ(Hex(policy.at(0)), POLICY_VECTORS[0].script);
    FlatSigningProvider pending_out;
    EXPECT_FALSE(Policy(2, VectorPolicyKeys(), 44)->Expand(0, material_only, policy, pending_out));
    EXPECT_EQ(pending_out.mldsa_pending.size(), 1u);
}

TEST_F(DescriptorMldsaTest, SeedsRemakeTheScriptKeys)
{
    const FlatSigningProvider secrets = Secrets();
    const std::function<std::unique_ptr<DescriptorImpl>()> makers[] = {
        [&] { return Single(Key(0), 44); },
        [&] { return Single(Key(1), 87); },
        [&] { return Single(Key(2), 44); },
        [&] { return Policy(2, VectorPolicyKeys(), 44); },
        [&] { return Policy(1, VectorPolicyKeys(), 87); },
        // One fixed key twice: two entry indexes, two keys, two seeds.
        [&] { return Policy(2, KeyList(Key(2, 0), Key(2, 1)), 44); },
    };
    // A fixed key at two positions is one key id for two ML-DSA keys: each seed under its own hash.
    {
        const auto desc = Single(Key(2), 44);
        std::vector<CScript> first;
        std::vector<CScript> second;
        FlatSigningProvider out;
        ASSERT_TRUE(desc->Expand(0, secrets, first, out));
        ASSERT_TRUE(desc->Expand(1, secrets, second, out));
        desc->ExpandPrivate(0, secrets, out);
        desc->ExpandPrivate(1, secrets, out);
        EXPECT_EQ(out.mldsa_seeds.size(), 2u);
        EXPECT_EQ(out.mldsa_seeds.count(ScriptHashes(first.at(0)).at(0)), 1u);
        EXPECT_EQ(out.mldsa_seeds.count(ScriptHashes(second.at(0)).at(0)), 1u);
    }
    for (const auto& make : makers) {
        const auto desc = make();
        SCOPED_TRACE(desc->ToString());
        const OutputType type = *desc->GetOutputType();
        const ModernSigKind* kind = ModernSigKindFor(1, type == OutputType::MLDSA87 ? 2 : 1);
        ASSERT_NE(kind, nullptr);
        for (const bool expanded_first : {true, false}) {
            SCOPED_TRACE(expanded_first);
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            ASSERT_TRUE(desc->Expand(5, secrets, scripts, out));
            FlatSigningProvider seeds_out;
            if (expanded_first) seeds_out.mldsa_key_info = out.mldsa_key_info;
            desc->ExpandPrivate(5, secrets, seeds_out);
            // Every seed remakes a key whose hash it is filed under, and every hash of the script has its seed.
            std::set<std::string> hashes;
            for (const auto& [hash, seed] : seeds_out.mldsa_seeds) {
                std::vector<unsigned char> pubkey;
                std::vector<unsigned char> secret;
                ASSERT_TRUE(kind->KeyFromSeed(seed, pubkey, secret));
                uint256 remade;
                ASSERT_TRUE(kind->KeyHash(pubkey, remade));
                EXPECT_EQ(remade, hash);
                hashes.insert(HexStr(std::span<const unsigned char>{hash.begin(), hash.end()}));
            }
            std::set<std::string> in_script;
            for (const uint256& hash : ScriptHashes(scripts.at(0))) in_script.insert(HexStr(std::span<const unsigned char>{hash.begin(), hash.end()}));
            EXPECT_EQ(hashes, in_script);
        }
    }
}

TEST_F(DescriptorMldsaTest, KeysBuiltWhileExpandingServeThePass)
{
    const FlatSigningProvider secrets = Secrets();
    // One key expression in several forms, positions and policy slots: every one is another ML-DSA key,
    // so a cache shared by all of them must never hand one's hash or key to another.
    std::vector<std::unique_ptr<DescriptorImpl>> descs;
    descs.push_back(Single(Key(2), 44));
    descs.push_back(Single(Key(2), 87));
    descs.push_back(Single(Key(0), 44));
    descs.push_back(Policy(2, KeyList(Key(2, 0), Key(2, 1)), 44));
    descs.push_back(Policy(1, VectorPolicyKeys(), 87));
    const auto expand_all = [&](const SigningProvider& arg, std::vector<CScript>& scripts, FlatSigningProvider& out) {
        for (const auto& desc : descs) {
            for (const int pos : {0, 1}) {
                std::vector<CScript> at_pos;
                ASSERT_TRUE(desc->Expand(pos, arg, at_pos, out));
                desc->ExpandPrivate(pos, arg, out);
                scripts.insert(scripts.end(), at_pos.begin(), at_pos.end());
            }
        }
    };
    std::vector<CScript> plain_scripts;
    FlatSigningProvider plain;
    expand_all(secrets, plain_scripts, plain);

    const size_t locked_before = LockedPoolManager::Instance().stats().used;
    {
        auto keys = std::make_unique<MldsaKeyCache>();
        std::vector<CScript> cached_scripts;
        FlatSigningProvider cached;
        {
            const MldsaKeyCachingProvider caching{secrets, *keys};
            expand_all(caching, cached_scripts, cached);
        }
        // The same scripts, hashes and seeds as without the cache.
        EXPECT_EQ(cached_scripts, plain_scripts);
        EXPECT_EQ(cached.mldsa_key_info, plain.mldsa_key_info);
        EXPECT_EQ(cached.mldsa_seeds, plain.mldsa_seeds);
        // Every key was kept, each under the hash of its own public key, with the seed filed under that hash.
        EXPECT_EQ(keys->Size(), plain.mldsa_seeds.size());
        size_t secret_bytes{0};
        for (const auto& [hash, seed] : plain.mldsa_seeds) {
            const ModernSigKind* kind = ModernSigKindFor(1, plain.mldsa_key_info.at(hash).kind);
            ASSERT_NE(kind, nullptr);
            const MldsaKeyCache::Entry* entry = keys->Find(hash, *kind, seed);
            ASSERT_NE(entry, nullptr);
            std::vector<unsigned char> pubkey;
            std::vector<unsigned char> secret;
            ASSERT_TRUE(kind->KeyFromSeed(seed, pubkey, secret));
            EXPECT_EQ(entry->pubkey, pubkey);
            EXPECT_TRUE(std::equal(entry->secret.begin(), entry->secret.end(), secret.begin(), secret.end()));
            EXPECT_EQ(keys->FindHash(*kind, seed), hash);
            secret_bytes += entry->secret.size() + entry->seed.size();
        }
        // The secret keys sit in locked memory while the pass runs, and are given back (wiped) when it ends.
        const size_t used_with_keys = LockedPoolManager::Instance().stats().used;
        keys.reset();
        EXPECT_GE(used_with_keys - LockedPoolManager::Instance().stats().used, secret_bytes);
    }
    EXPECT_EQ(LockedPoolManager::Instance().stats().used, locked_before);
}

} // namespace descriptor_mldsa_tests
