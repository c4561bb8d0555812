#include <script/descriptor_mldsa.h>

#include <chainparams.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <outputtype.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/descriptor_keys.h>
#include <script/modernsig.h>
#include <script/signingprovider.h>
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

// Known answers computed once with independent ML-DSA and BLAKE2b code. The root extended key holds
// the secret 0x11 * 32, the fixed key 0x22 * 32. Key 0 is root/0/*, key 1 root/1/* (the internal
// chain: bit 31 in the derivation index), key 2 the fixed key.
struct SingleVector {
    int level;
    int key;
    int pos;
    std::string script;
};
const SingleVector SINGLE_VECTORS[] = {
    {44, 0, 0, "200178376b7e06a4e232e9b752bbb3e022a165012f4c8682303c9ea9883877a4715151bb"},
    {44, 0, 1, "208903ffcd0ed5839044d5c91263239ec23e5afcb3f30db482623508d534dc08a95151bb"},
    {44, 0, 2, "202d39d8b207d8ca1be07e938744cd237369d8d56be32d813f06dc4be9bfd660955151bb"},
    {44, 0, 3, "2051e11a8eb1186005dd0bad63264b82c0633148e0285757666bef7b47f126f5385151bb"},
    {44, 0, 2147483647, "2080e1655d2a4a15a4e8eea11cac90dc5da081eda901b75893824569b2442eb5af5151bb"},
    {44, 1, 0, "200513b515d6b54f215b2c1d845e40d9bdc5fd4d536a7c2f8d31814edabc38709c5151bb"},
    {44, 1, 1, "2059d1f43c71cf640eaeff952a85e9e50ea2b6508e6ff0a079076869dadd0eb3b85151bb"},
    {44, 1, 2, "20b6d6fe323cf61346d2fc0284f412360c9f54f018ebd17b3e765e0037f018059a5151bb"},
    {44, 1, 3, "209768152cc9a1d3135da6d286c27e94bc8f91320f88c7272170d6bd77aaf240d15151bb"},
    {44, 1, 2147483647, "20b24e148da83fc8e20722d51c07b4d0a0f95ca6f07303644fb104cdcb4e5133205151bb"},
    {44, 2, 0, "20e470367111b96a434bf72ad6a16f28d7b3fb20be155755026a8f62017d590a3b5151bb"},
    {44, 2, 1, "20d31cc49d7f008d505777a3fb975439d01826bb8ec43394273e1ddb120780cf6a5151bb"},
    {44, 2, 2, "2082b1737e7d0563048aace63d852d2d2dfe045c8bb60d795c3bcfdfbc9124b2865151bb"},
    {44, 2, 3, "2050481b5d1a864c714d2506dfb49e71276356efed317c722dba5167c4b66503495151bb"},
    {44, 2, 2147483647, "20f735bf54493822728f17b8eca890b9729ac57272b1b73c6d3b25c4b1de7f27365151bb"},
    {87, 0, 0, "20ea3b8b0e51e67d8881c9ca6e03e3658c243c0a0ea53e33a6e6df01a9860ac1125152bb"},
    {87, 0, 1, "204dc8f4d3910ee1380b49fdbe2e0f037dcd3cf1c93b100722565a1ef8e3de14e75152bb"},
    {87, 0, 2, "20e468dcfe7fa11ab497dc11ae4521e23eac31e7bedbbdfda6d686303c8479b1385152bb"},
    {87, 0, 3, "20d1219b2ace0a52ab48a71f66cfd432fa9ffc648bc41732aa53219e56e92ae2055152bb"},
    {87, 0, 2147483647, "20cfab95e4b5718729c5269cf0e32a863559b1e6421b14f223ec5c737361646f4d5152bb"},
    {87, 1, 0, "20590d5e7d613c0507680136674a7e1eecfc2d2a55be47ede5764610adf3cdd8605152bb"},
    {87, 1, 1, "2032736e17112f4d15197980e29af182d0291cb107a16ed1268f26ef4b1f1ecd5b5152bb"},
    {87, 1, 2, "203b0d6d8716ed550fccbec43255885b32b71a4a78563c636abdbe18c86b56dcd85152bb"},
    {87, 1, 3, "20bb01e5ae6bf0a8eb347f6960bba063e3ef85f42e96b3b836c59b11d7e809a1475152bb"},
    {87, 1, 2147483647, "206b710c3f02e90619150942177f264c8a8ce5076c6e92237f71380ee5e9b291335152bb"},
    {87, 2, 0, "200f17833816999a930c36c1ef63e494037e8113277a955ef77d7077b15d4e84535152bb"},
    {87, 2, 1, "2008896750dafcb02713556d21d3af66d86faec0ca31e8a6e2d90682ab6a8be7f75152bb"},
    {87, 2, 2, "20977e514350c12e1180534095fc1a4605be5f6525ecb8061383bc3bc795a6453e5152bb"},
    {87, 2, 3, "20604dc486c09dc6eeab8e27d041cd362ea6088f651034165cbb9390c7c27adbb75152bb"},
    {87, 2, 2147483647, "208b232c0ba0e49db0f20e5912a540e506b0cc9cd752f5583bfd64273bc39ac6265152bb"},
};

// mldsapolicy(2,key 0,key 1,key 2) and mldsapolicy87(...) at positions 0-3.
struct PolicyVector {
    int level;
    int pos;
    std::string script;
};
const PolicyVector POLICY_VECTORS[] = {
    {44, 0, "522074b8180f4e6eb9be73b49ae1d27d8582caafa5b824694952a0a3c22c936f591e20e81ad29ef49a65eb59dd120034efb6f76da3c1d01b533002acdbde4889a609a520ed678fe3690e7cec4085e18ecd5af504b9d861299c95b2f400332813833dd6e9535151bc"},
    {44, 1, "52200b2683980472eb2f20ce873463d08fc9ab7cea7c94f80c04d2123cdea19eb22520147bc1e5339b2fbd25c083d5ac219ec84d0f88dea37c81fe2326412fe5ebfb4220f9cade2d92bedff7d1b4129c8e7afd4643210fab56e187330b8a3f30e7ed1e00535151bc"},
    {44, 2, "52202a496967a4456f2bac4c92112197408a6a3a64fdf93717b9a188fe4d98208e3f206f113735d3f3262038d972058ad39840ffe2cb7c76ef0c5bd99985286a256fde20d63aab96c2fc7ddf4fe1ed2036862bffc0bf102030d3627f8a385879a6e4b16f535151bc"},
    {44, 3, "5220174d812439e136891312c9f59a7b4061dc48860e2133bf0535c5571e2768d4c7201b8fafb4a976ce2820486232ad2b37b6136adcb19ed68483ba5f694f22ad12272071e116c26f87b3f4fa3d4dc1e24314e89a6b4cbd0afcff1018d2a56c18305a2a535151bc"},
    {87, 0, "52201c55b7f4fd71571af615a56092aad02990b311e11eb57445982b16eb85e7e8f82031b9cbb085e18f5900f0ebd1112f1f93d84bf558a1eab0f62d8a9265c049ffc220524819b64a3e2ea57136cb9e6d5dfff245b3508e31d6b6a475116b4a27ef806f535152bc"},
    {87, 1, "5220c14857bb08434de26a2183e8db5c4cd6063fa7cd9bccba7f199cf1e0b952b83320d597be1abc3d7e5a8f08c67f9e8ba6d1e284ae50c82c5dc8daeb9a04d960cdee20f635d0d4b35afa04a33fe332f7662123cbd5983d53fa8951117e17428122a011535152bc"},
    {87, 2, "5220230a049e4f7f1e1f02150cb0390404396d2d26216eca79b24a08b30bc9feb48120525b5970a88803760608bb95efa3e5a903d1e63794cc0e6cca4f61b64be83279209414d5884720fc0353422faa2a438d335201f7a4b06ccac8a840c67f3bc4fb17535152bc"},
    {87, 3, "5220562c80e81537ec3d05cf03b36bb9a87ddf1cf5c34eaf6d6e9d9253c8789872a1209bbfb2de467751aa438dbb0a6fb40e3ddad34408a0a1f3048d95058aac76b6ed209c16ce82f748e0af9fe9bdcf56258f7266202da60daeef9e400f3f5a6092a7df535152bc"},
};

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

} // namespace descriptor_mldsa_tests
