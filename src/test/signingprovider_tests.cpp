/*
 * Checks how key and script stores answer lookups, merge, copy, learn scripts, work across threads
 * and turn a destination into a key id. The central table test fills one Known record, builds
 * providers from it and hands them to Ask, which calls the lookups with preset outputs and returns
 * booleans to compare with the expected row. Other tests write straight into the public maps of
 * FlatSigningProvider or use the Add calls of FillableSigningProvider, then read back what was
 * kept. Keys come from fixed seed bytes, so runs repeat. The implicit-segwit flag is global, so it
 * must be set before keys are added.
 */
#include <script/signingprovider.h>

#include <addresstype.h>
#include <key.h>
#include <pubkey.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <script/verify.h>
#include <test/util/logcapture.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace signingprovider_tests {

/** Sets the implicit-segwit flag for one test and puts the old value back. */
class ImplicitSegwit
{
    // Value of the global flag from before this object was built; the destructor writes it back
    // even when a failed ASSERT leaves the test early.
    bool m_saved;

public:
    // The initializer list runs before the body, so the old value is saved before the flag is
    // overwritten.
    explicit ImplicitSegwit(bool on) : m_saved{g_wallet_implicit_segwit} { g_wallet_implicit_segwit = on; }
    ~ImplicitSegwit() { g_wallet_implicit_segwit = m_saved; }
    // A copy would write the saved value back a second time, at the end of its own lifetime, so
    // copying is ruled out.
    ImplicitSegwit(const ImplicitSegwit&) = delete;
    ImplicitSegwit& operator=(const ImplicitSegwit&) = delete;
};

// A 32-byte hash made of one repeated byte. Different arguments give different hashes, which makes
// them easy to tell apart as map keys.
uint256 Filled(unsigned char b) { return uint256{std::vector<unsigned char>(32, b)}; }

class SigningProviderTest : public ::testing::Test
{
protected:
    // As a fixture member it is built before a test body runs and destroyed after it; gtest makes
    // a fresh fixture for each TEST_F.
    SigningContextGuard m_signing;

    // The secret is 32 copies of the seed byte, so equal seeds give equal keys. Seed 0 would give
    // the zero secret, which is no valid secp256k1 key; the callers here start at 1.
    static CKey Key(unsigned char seed, bool compressed = true)
    {
        CKey key;
        key.SetSecret(std::vector<unsigned char>(32, seed), compressed);
        return key;
    }
};

// ---- One table over every provider and every lookup ----

/** The lookups, in the order SigningProvider declares them. */
enum Lookup : size_t { GET_CSCRIPT, HAVE_CSCRIPT, GET_PUBKEY, GET_KEY, HAVE_KEY, GET_KEY_ORIGIN, GET_SPEND_DATA, GET_BUILDER, GET_MLDSA_INFO, GET_MLDSA_SEEDS, GET_MLDSA_SEED, LOOKUP_COUNT };
using Answers = std::array<bool, LOOKUP_COUNT>;

/** Everything one provider may know, and the sentinels the lookups' outputs start from. */
struct Known {
    CKey key;
    CPubKey pubkey;
    CScript script;
    KeyOriginInfo origin;
    // Id under which both the spend data and the builder are looked up. It has to equal the output
    // key of the finalized builder.
    XOnlyPubKey output_key;
    TaprootBuilder builder;
    // Shared map key: the key info and the single seed are both stored under this hash.
    uint256 mldsa_hash;
    MldsaKeyInfo mldsa_info;
    // One value for the whole provider, unlike seed below, which is filed under mldsa_hash. The
    // test fills the two with different bytes so that a mix-up would show.
    CKeyingMaterial seed_material;
    CKeyingMaterial seed;

    // Gives each map one entry, filed under the id derived from its own value, so a false answer
    // cannot come from missing data. The result is a snapshot: later changes to Known do not reach
    // it.
    FlatSigningProvider Flat() const
    {
        FlatSigningProvider flat;
        flat.scripts[CScriptID{script}] = script;
        flat.pubkeys[pubkey.GetID()] = pubkey;
        flat.origins[pubkey.GetID()] = {pubkey, origin};
        flat.keys[pubkey.GetID()] = key;
        flat.tr_trees[output_key] = builder;
        flat.mldsa_key_info[mldsa_hash] = mldsa_info;
        flat.mldsa_seed_material = seed_material;
        flat.mldsa_seeds[mldsa_hash] = seed;
        return flat;
    }
};

/**
 * Asks every lookup with outputs preset to sentinels. An answer of true must give the known value,
 * an answer of false must leave the sentinel.
 */
Answers Ask(const SigningProvider& provider, const Known& k)
{
    // Value-initialized, so a lookup that was forgotten below would read as false instead of as
    // garbage.
    Answers answers{};
    const CKeyID id = k.pubkey.GetID();
    {
        // Must differ from the known script, or an output that was wrongly left alone could pass
        // for a found one.
        const CScript sentinel{CScript() << OP_RETURN};
        CScript out{sentinel};
        answers[GET_CSCRIPT] = provider.GetCScript(CScriptID{k.script}, out);
        EXPECT_EQ(out, answers[GET_CSCRIPT] ? k.script : sentinel);
    }
    answers[HAVE_CSCRIPT] = provider.HaveCScript(CScriptID{k.script});
    {
        // A default CPubKey is the sentinel here; the known key is a real one, so the two compare
        // unequal.
        CPubKey out;
        answers[GET_PUBKEY] = provider.GetPubKey(id, out);
        EXPECT_EQ(out, answers[GET_PUBKEY] ? k.pubkey : CPubKey{});
    }
    {
        CKey out;
        answers[GET_KEY] = provider.GetKey(id, out);
        // A default CKey is invalid, so validity doubles as the sentinel: a false answer must
        // leave the key invalid.
        EXPECT_EQ(out.IsValid(), answers[GET_KEY]);
        if (answers[GET_KEY]) {
            EXPECT_TRUE(out == k.key);
        }
    }
    answers[HAVE_KEY] = provider.HaveKey(id);
    {
        KeyOriginInfo out;
        out.fingerprint[0] = 0x99;
        // Copied after the fingerprint is preset and before the lookup, so it records the exact
        // state a false answer must preserve.
        KeyOriginInfo sentinel{out};
        answers[GET_KEY_ORIGIN] = provider.GetKeyOrigin(id, out);
        EXPECT_EQ(out, answers[GET_KEY_ORIGIN] ? k.origin : sentinel);
    }
    {
        TaprootSpendData out;
        out.merkle_root = Filled(0xee);
        answers[GET_SPEND_DATA] = provider.GetTaprootSpendData(k.output_key, out);
        // The Merkle root stands for the whole spend data. The expected root is computed from the
        // known builder, not stored separately.
        EXPECT_EQ(out.merkle_root, answers[GET_SPEND_DATA] ? k.builder.GetSpendData().merkle_root : Filled(0xee));
    }
    {
        TaprootBuilder out;
        answers[GET_BUILDER] = provider.GetTaprootBuilder(k.output_key, out);
        // The known builder has two leaves and a default one has none, so HasScripts tells whether
        // the output was replaced.
        EXPECT_EQ(out.HasScripts(), answers[GET_BUILDER]);
        if (answers[GET_BUILDER]) {
            EXPECT_EQ(out.GetOutputKey(), k.output_key);
        }
    }
    {
        // A kind value different from the 2 in the known info, so an untouched output is
        // recognizable.
        uint8_t kind{0x77};
        CKeyID source;
        answers[GET_MLDSA_INFO] = provider.GetMldsaKeyInfo(k.mldsa_hash, kind, source);
        EXPECT_EQ(kind, answers[GET_MLDSA_INFO] ? k.mldsa_info.kind : 0x77);
        EXPECT_EQ(source, answers[GET_MLDSA_INFO] ? k.mldsa_info.source_key_id : CKeyID{});
    }
    // One byte long while the known materials have 32, so neither can be mistaken for the
    // sentinel.
    const CKeyingMaterial sentinel{0xab};
    {
        CKeyingMaterial out{sentinel};
        answers[GET_MLDSA_SEEDS] = provider.GetMldsaSeeds(out);
        EXPECT_EQ(out, answers[GET_MLDSA_SEEDS] ? k.seed_material : sentinel);
    }
    {
        CKeyingMaterial out{sentinel};
        answers[GET_MLDSA_SEED] = provider.GetMldsaSeed(k.mldsa_hash, out);
        EXPECT_EQ(out, answers[GET_MLDSA_SEED] ? k.seed : sentinel);
    }
    return answers;
}

// Fills Known completely, derives the providers from it and compares the eleven answers of each
// with its table row.
TEST_F(SigningProviderTest, EachProviderAnswersItsLookups)
{
    Known k;
    k.key = Key(1);
    k.pubkey = k.key.GetPubKey();
    k.script = CScript() << OP_1 << OP_EQUAL;
    k.origin.fingerprint[0] = 0xd3;
    k.origin.path = {0x80000054, 1, 2};
    // Two leaves at depth 1 fill the tree exactly, since each covers one half. A single leaf at
    // that depth would leave the tree incomplete.
    k.builder.Add(1, std::vector<unsigned char>{0x51}, TAPROOT_LEAF_TAPSCRIPT).Add(1, std::vector<unsigned char>{0x52}, TAPROOT_LEAF_TAPSCRIPT);
    k.builder.Finalize(XOnlyPubKey{k.pubkey});
    // The output key exists once Finalize has tweaked the internal key with the tree, so this line
    // has to follow it.
    k.output_key = k.builder.GetOutputKey();
    k.mldsa_hash = Filled(0x44);
    k.mldsa_info = MldsaKeyInfo{2, k.pubkey.GetID()};
    k.seed_material = CKeyingMaterial(32, 0x5e);
    k.seed = CKeyingMaterial(32, 0x5d);

    // Taken after the last field of Known is set; an earlier snapshot would miss the later values.
    const FlatSigningProvider flat = k.Flat();
    // Gets a key and a script and nothing else, which is why its row is false from the origin
    // lookup onward.
    FillableSigningProvider fillable;
    fillable.AddKey(k.key);
    fillable.AddCScript(k.script);
    // The hiding providers are handed the address of flat, which is declared before them and
    // therefore destroyed after them.
    const HidingSigningProvider hide_secret{&flat, /*hide_secret=*/true, /*hide_origin=*/false};
    const HidingSigningProvider hide_origin{&flat, /*hide_secret=*/false, /*hide_origin=*/true};
    const HidingSigningProvider hide_nothing{&flat, false, false};
    const HidingSigningProvider hide_both_of_fillable{&fillable, true, true};
    MultiSigningProvider multi;
    multi.AddProvider(nullptr); // ignored
    // An empty member placed ahead of the filled one shows that the search goes on after a member
    // answers false.
    multi.AddProvider(std::make_unique<FlatSigningProvider>());
    multi.AddProvider(std::make_unique<FlatSigningProvider>(flat));
    MultiSigningProvider multi_none;

    struct Case {
        const char* name;
        const SigningProvider& provider;
        Answers answers; // in Lookup order
    };
    const bool T{true}, F{false};
    // Holding an item and answering its Have lookup are separate matters. The flat provider
    // returns its script yet says false to HaveCScript, and the wrappers say false to HaveKey even
    // when GetKey succeeds. Hiding secrets turns off the key and both seed lookups but leaves the
    // ML-DSA key info visible.
    const Case cases[] = {
        //                                 GetCScript HaveCScript GetPubKey GetKey HaveKey Origin SpendData Builder MldsaInfo Seeds Seed
        {"empty", EmptySigningProvider, {F, F, F, F, F, F, F, F, F, F, F}},
        {"flat", flat, {T, F, T, T, T, T, T, T, T, T, T}},
        {"fillable", fillable, {T, T, T, T, T, F, F, F, F, F, F}},
        {"hiding secrets", hide_secret, {T, F, T, F, F, T, T, T, T, F, F}},
        {"hiding origins", hide_origin, {T, F, T, T, F, F, T, T, T, T, T}},
        {"hiding nothing", hide_nothing, {T, F, T, T, F, T, T, T, T, T, T}},
        {"hiding a fillable", hide_both_of_fillable, {T, F, T, F, F, F, F, F, F, F, F}},
        {"multi", multi, {T, F, T, T, F, T, T, T, T, T, T}},
        {"multi of none", multi_none, {F, F, F, F, F, F, F, F, F, F, F}},
    };
    for (const Case& c : cases) {
        // Ask reports failures without knowing which provider it was given; the trace adds the row
        // name to them.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Ask(c.provider, k), c.answers);
    }
}

// Members are asked in the order they were added, and the search is made anew for each lookup, so
// one id can be served by different members.
TEST_F(SigningProviderTest, MultiTakesTheFirstAnswer)
{
    const CKey key = Key(2);
    const CKeyID id = key.GetPubKey().GetID();
    const CPubKey other = Key(3).GetPubKey();

    auto first = std::make_unique<FlatSigningProvider>();
    auto second = std::make_unique<FlatSigningProvider>();
    first->pubkeys[id] = key.GetPubKey();
    second->pubkeys[id] = other; // a different key under the same id: never seen
    // The first member has no private keys, so this entry can be reached through the list.
    second->keys[id] = key;
    second->mldsa_seed_material = CKeyingMaterial(32, 1);
    MultiSigningProvider multi;
    multi.AddProvider(std::move(first));
    multi.AddProvider(std::move(second));

    CPubKey pubkey;
    ASSERT_TRUE(multi.GetPubKey(id, pubkey));
    EXPECT_EQ(pubkey, key.GetPubKey());
    // Lookups the first member cannot answer fall through to the second.
    CKey found;
    EXPECT_TRUE(multi.GetKey(id, found));
    CKeyingMaterial material;
    EXPECT_TRUE(multi.GetMldsaSeeds(material));
    // A member holds the key, yet the list does not answer HaveKey.
    EXPECT_FALSE(multi.HaveKey(id));
}

// ---- FlatSigningProvider ----

TEST_F(SigningProviderTest, FlatMergeKeepsWhatItHasAndLeavesItInTheOther)
{
    const CKey mine_key = Key(4);
    const CKey their_key = Key(5);
    const CKey new_key = Key(6);
    // Two ids drive the test: shared is present on both sides with different values, fresh exists
    // on the other side alone.
    const CKeyID shared = mine_key.GetPubKey().GetID();
    const CKeyID fresh = new_key.GetPubKey().GetID();
    const CScript shared_script = CScript() << OP_1;
    // Filed below under the id of shared_script, not under its own, so that both sides hold
    // different scripts for one id.
    const CScript their_script = CScript() << OP_2;
    const CScript new_script = CScript() << OP_3;

    FlatSigningProvider mine;
    mine.keys[shared] = mine_key;
    mine.scripts[CScriptID{shared_script}] = shared_script;
    mine.mldsa_key_info[Filled(1)] = {1, shared};
    // A list rather than a map, so merging appends and removes no duplicates: {2, shared} is on
    // both sides and appears twice afterwards.
    mine.mldsa_pending = {{1, shared}, {2, shared}};
    mine.mldsa_seeds[Filled(1)] = CKeyingMaterial(32, 0x11);

    FlatSigningProvider theirs;
    theirs.keys[shared] = their_key; // same id, another value: stays with them
    theirs.keys[fresh] = new_key;
    theirs.scripts[CScriptID{shared_script}] = their_script;
    theirs.scripts[CScriptID{new_script}] = new_script;
    theirs.pubkeys[fresh] = new_key.GetPubKey();
    theirs.origins[fresh] = {new_key.GetPubKey(), KeyOriginInfo{{1, 2, 3, 4}, {7}}};
    // Finalized without leaves, so this is an output with a key path alone; it still has an output
    // key to be filed under.
    TaprootBuilder empty_tree;
    empty_tree.Finalize(XOnlyPubKey{new_key.GetPubKey()});
    theirs.tr_trees[empty_tree.GetOutputKey()] = empty_tree;
    theirs.mldsa_key_info[Filled(1)] = {2, fresh};
    theirs.mldsa_key_info[Filled(2)] = {2, fresh};
    theirs.mldsa_pending = {{2, shared}, {1, fresh}};
    theirs.mldsa_seeds[Filled(1)] = CKeyingMaterial(32, 0x22);
    theirs.mldsa_seeds[Filled(2)] = CKeyingMaterial(32, 0x33);
    theirs.mldsa_seed_material = CKeyingMaterial(32, 0x44);

    // std::move is just a cast; what leaves the other provider is decided inside MergeFrom. That
    // is why the test may go on reading it.
    mine.MergeFrom(std::move(theirs));

    EXPECT_TRUE(mine.keys.at(shared) == mine_key);
    EXPECT_TRUE(mine.keys.at(fresh) == new_key);
    EXPECT_EQ(mine.scripts.at(CScriptID{shared_script}), shared_script);
    EXPECT_EQ(mine.scripts.at(CScriptID{new_script}), new_script);
    EXPECT_EQ(mine.pubkeys.size(), 1u);
    EXPECT_EQ(mine.origins.at(fresh).second.path, KeyPath{7});
    EXPECT_EQ(mine.tr_trees.count(empty_tree.GetOutputKey()), 1u);
    EXPECT_EQ(mine.mldsa_key_info.at(Filled(1)), (MldsaKeyInfo{1, shared}));
    EXPECT_EQ(mine.mldsa_key_info.at(Filled(2)), (MldsaKeyInfo{2, fresh}));
    // Own entries come first, then the other side's in their old order: two plus two gives four.
    EXPECT_EQ(mine.mldsa_pending, (std::vector<MldsaKeyInfo>{{1, shared}, {2, shared}, {2, shared}, {1, fresh}}));
    EXPECT_EQ(mine.mldsa_seeds.at(Filled(1)), CKeyingMaterial(32, 0x11));
    EXPECT_EQ(mine.mldsa_seeds.at(Filled(2)), CKeyingMaterial(32, 0x33));
    EXPECT_EQ(mine.mldsa_seed_material, CKeyingMaterial(32, 0x44)); // none here, so taken

    // What was not taken is still theirs; what was taken is gone from them.
    EXPECT_EQ(theirs.keys.size(), 1u);
    EXPECT_TRUE(theirs.keys.at(shared) == their_key);
    EXPECT_EQ(theirs.scripts.size(), 1u);
    EXPECT_EQ(theirs.scripts.at(CScriptID{shared_script}), their_script);
    EXPECT_TRUE(theirs.pubkeys.empty());
    EXPECT_TRUE(theirs.origins.empty());
    EXPECT_TRUE(theirs.tr_trees.empty());
    // The entry for Filled(2) moved over, while the one for Filled(1) met an existing entry and
    // stayed behind.
    EXPECT_EQ(theirs.mldsa_key_info.size(), 1u);
    EXPECT_EQ(theirs.mldsa_key_info.at(Filled(1)), (MldsaKeyInfo{2, fresh}));
    EXPECT_TRUE(theirs.mldsa_pending.empty());
    EXPECT_EQ(theirs.mldsa_seeds.size(), 1u);
    EXPECT_TRUE(theirs.mldsa_seed_material.empty());
}

// The seed material is one value without an id, so being non-empty is what counts as already
// having it.
TEST_F(SigningProviderTest, FlatMergeKeepsItsOwnSeedMaterial)
{
    FlatSigningProvider mine;
    mine.mldsa_seed_material = CKeyingMaterial(32, 0x01);
    FlatSigningProvider theirs;
    theirs.mldsa_seed_material = CKeyingMaterial(32, 0x02);
    mine.MergeFrom(std::move(theirs));
    EXPECT_EQ(mine.mldsa_seed_material, CKeyingMaterial(32, 0x01));
    EXPECT_EQ(theirs.mldsa_seed_material, CKeyingMaterial(32, 0x02));

    // Merging into an empty provider takes everything.
    FlatSigningProvider empty;
    empty.MergeFrom(std::move(mine));
    EXPECT_EQ(empty.mldsa_seed_material, CKeyingMaterial(32, 0x01));
    EXPECT_TRUE(mine.mldsa_seed_material.empty());
}

// Comparing contents alone would also pass if both objects shared one buffer, so the test compares
// addresses too.
TEST_F(SigningProviderTest, FlatCopyIsDeep)
{
    const CKey key = Key(7);
    FlatSigningProvider original;
    original.keys[key.GetPubKey().GetID()] = key;
    original.mldsa_seed_material = CKeyingMaterial(32, 0x07);
    original.mldsa_seeds[Filled(7)] = CKeyingMaterial(32, 0x08);
    original.mldsa_pending = {{1, key.GetPubKey().GetID()}};

    FlatSigningProvider copy{original};
    EXPECT_TRUE(copy.keys.at(key.GetPubKey().GetID()) == key);
    EXPECT_NE(copy.keys.at(key.GetPubKey().GetID()).begin(), key.begin());
    EXPECT_NE(copy.mldsa_seed_material.data(), original.mldsa_seed_material.data());
    EXPECT_EQ(copy.mldsa_seed_material, original.mldsa_seed_material);
    EXPECT_EQ(copy.mldsa_seeds, original.mldsa_seeds);
    EXPECT_EQ(copy.mldsa_pending, original.mldsa_pending);
}

TEST_F(SigningProviderTest, FlatAddExtKey)
{
    const std::vector<unsigned char> seed(16, 0x01);
    CExtKey ext;
    ext.FromSeed(std::as_bytes(std::span{seed}));
    CExtKey child;
    // The top bit of the index marks hardened derivation, so 0x80000001 is hardened child number
    // 1.
    ASSERT_TRUE(ext.Derive(child, 0x80000001));
    const CPubKey pubkey = child.key.GetPubKey();
    const CKeyID id = pubkey.GetID();

    FlatSigningProvider provider;
    // Planting a wrong key and origin shows that AddExtKey overwrites, whereas MergeFrom keeps
    // what is there.
    provider.keys[id] = Key(9); // replaced
    provider.origins[id] = {Key(9).GetPubKey(), KeyOriginInfo{{9, 9, 9, 9}, {1}}};
    provider.AddExtKey(child);

    EXPECT_TRUE(provider.keys.at(id) == child.key);
    EXPECT_EQ(provider.origins.at(id).first, pubkey);
    KeyOriginInfo expected;
    // In BIP 32 this field of a child holds the first four bytes of its parent's key id, and it
    // goes into the origin as it is.
    std::copy(std::begin(child.vchFingerprint), std::end(child.vchFingerprint), expected.fingerprint);
    EXPECT_EQ(provider.origins.at(id).second, expected);
    EXPECT_TRUE(provider.origins.at(id).second.path.empty());
    // The public key is not listed: only keys and origins are written.
    CPubKey found;
    EXPECT_FALSE(provider.GetPubKey(id, found));
}

// ---- FillableSigningProvider ----

TEST_F(SigningProviderTest, FillableAddCScriptRefusesLongScripts)
{
    FillableSigningProvider provider;
    // One byte longer than the limit; dropping the last byte gives the longest accepted script.
    // With the limit of 520 named in the log text, the lengths are 521 and 520.
    const std::vector<unsigned char> bytes(MAX_SCRIPT_ELEMENT_SIZE + 1, OP_1);
    const CScript at_limit(bytes.begin(), bytes.end() - 1);
    const CScript over_limit(bytes.begin(), bytes.end());
    // Has to exist before the calls whose log output is examined.
    LogCapture log;
    EXPECT_TRUE(provider.AddCScript(at_limit));
    EXPECT_FALSE(log.Contains("redeemScripts"));
    EXPECT_FALSE(provider.AddCScript(over_limit));
    EXPECT_TRUE(log.Contains("FillableSigningProvider::AddCScript(): redeemScripts > 520 bytes are invalid\n"));
    EXPECT_TRUE(provider.HaveCScript(CScriptID{at_limit}));
    EXPECT_FALSE(provider.HaveCScript(CScriptID{over_limit}));
    EXPECT_EQ(provider.GetCScripts(), std::set<CScriptID>{CScriptID{at_limit}});
}

TEST_F(SigningProviderTest, FillableLearnsWitnessScriptsWhenAsked)
{
    struct Case {
        bool implicit_segwit;
        bool compressed;
        bool learns;
    };
    // Of the four combinations just the first learns a script: the flag must be on and the key
    // compressed.
    const Case cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "implicit segwit " << c.implicit_segwit << ", compressed " << c.compressed);
        // Set before AddKey, since learning happens while the key is added; the old value returns
        // at the end of each pass.
        const ImplicitSegwit flag{c.implicit_segwit};
        const CKey key = Key(10, c.compressed);
        FillableSigningProvider provider;
        EXPECT_TRUE(provider.AddKey(key));
        const CScript p2wpkh = ScriptForDestination(WitnessV0KeyHash{key.GetPubKey()});
        CScript found;
        EXPECT_EQ(provider.GetCScript(CScriptID{p2wpkh}, found), c.learns);
        if (c.learns) {
            EXPECT_EQ(found, p2wpkh);
            // One byte for the witness version, one for the push length and 20 for the key hash
            // make 22.
            EXPECT_EQ(found.size(), 22u);
        }
        EXPECT_EQ(provider.GetCScripts().size(), c.learns ? 1u : 0u);
    }
}

TEST_F(SigningProviderTest, FillableKeysReplaceAndSnapshot)
{
    FillableSigningProvider provider;
    const CKey a = Key(11);
    const CKey b = Key(12);
    // A key stored under another key's id replaces it: the id is the caller's word.
    EXPECT_TRUE(provider.AddKeyPubKey(b, a.GetPubKey()));
    EXPECT_TRUE(provider.AddKeyPubKey(a, a.GetPubKey()));
    CKey found;
    ASSERT_TRUE(provider.GetKey(a.GetPubKey().GetID(), found));
    EXPECT_TRUE(found == a);
    EXPECT_EQ(provider.GetKeys(), std::set<CKeyID>{a.GetPubKey().GetID()});
    // The key b was stored under a's id and then replaced, so its own id was at no time known to
    // the store.
    EXPECT_FALSE(provider.HaveKey(b.GetPubKey().GetID()));
}

/** A key store whose key lookup answers one fixed key for every id, as a derived store might decrypt. */
class FixedKeyStore : public FillableSigningProvider
{
    CKey m_key;

public:
    explicit FixedKeyStore(CKey key) : m_key{std::move(key)} {}
    // Ignores the requested id. The base class store stays empty, so a key that comes out can come
    // from nowhere but here.
    bool GetKey(const CKeyID&, CKey& key) const override
    {
        key = m_key;
        return true;
    }
};

TEST_F(SigningProviderTest, FillablePubKeyComesThroughTheOverriddenKeyLookup)
{
    const CKey key = Key(13);
    const FixedKeyStore store{key};
    CPubKey pubkey;
    // Even a null id yields the public key, which shows that GetPubKey derives it from the virtual
    // GetKey rather than from the stored map.
    ASSERT_TRUE(store.GetPubKey(CKeyID{}, pubkey));
    EXPECT_EQ(pubkey, key.GetPubKey());
}

TEST_F(SigningProviderTest, FillableSharedBetweenThreads)
{
    // Set before the threads start and restored after they are joined, so the global does not
    // change while they run.
    const ImplicitSegwit flag{true};
    FillableSigningProvider provider;
    constexpr int THREADS{8};
    constexpr int PER_THREAD{16};
    std::vector<CKey> keys;
    // Seeds run from 20 to 147, giving 128 distinct keys and still fitting into a byte.
    for (int i = 0; i < THREADS * PER_THREAD; ++i) keys.push_back(Key(static_cast<unsigned char>(20 + i)));

    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The thread number is captured by value because the loop variable moves on; the provider
        // and keys are shared by reference and outlive the threads.
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                // Threads use separate slices of the list: thread 2 at step 3 takes key 2 * 16 + 3
                // = 35.
                const CKey& key = keys[t * PER_THREAD + i];
                provider.AddKey(key);
                provider.AddCScript(CScript().PushInteger(t).PushInteger(i));
                // Read what this and the other threads may have written meanwhile.
                CPubKey pubkey;
                EXPECT_TRUE(provider.GetPubKey(key.GetPubKey().GetID(), pubkey));
                // The same step of the next thread, wrapping from thread 7 to thread 0. Whether
                // that key is there yet depends on timing, so the results of these lookups are not
                // checked.
                const CKey& other = keys[((t + 1) % THREADS) * PER_THREAD + i];
                provider.HaveKey(other.GetPubKey().GetID());
                CScript script;
                provider.GetCScript(CScriptID{ScriptForDestination(WitnessV0KeyHash{other.GetPubKey()})}, script);
                provider.GetKeys();
            }
        });
    }
    // Joining first makes the counts below final and ends the use of the local variables.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(provider.GetKeys().size(), keys.size());
    // One witness script per key, plus one script per thread and step.
    EXPECT_EQ(provider.GetCScripts().size(), 2 * keys.size());
}

// ---- GetKeyForDestination ----

TEST_F(SigningProviderTest, KeyForDestination)
{
    const CKey key = Key(30);
    const CPubKey pubkey = key.GetPubKey();
    const CKeyID id = pubkey.GetID();
    const CScript p2wpkh = ScriptForDestination(WitnessV0KeyHash{pubkey});
    // Its P2SH form is known to the provider but is no witness key hash, so no key id may come out
    // of it.
    const CScript bare = CScript() << std::vector<unsigned char>(pubkey.begin(), pubkey.end()) << OP_CHECKSIG;

    // Taproot outputs without a tree, on keys with each prefix byte, and one with a tree.
    FlatSigningProvider provider;
    provider.scripts[CScriptID{p2wpkh}] = p2wpkh;
    provider.scripts[CScriptID{bare}] = bare;
    std::vector<CKey> tr_keys;
    for (unsigned char seed = 31; tr_keys.size() < 2; ++seed) {
        // One key with an even and one with an odd y.
        const CKey candidate = Key(seed);
        // The first byte of a compressed key is 0x02 for an even y and 0x03 for an odd one. A
        // candidate is kept if it is the first or differs from the first in that byte.
        if (tr_keys.empty() || candidate.GetPubKey()[0] != tr_keys[0].GetPubKey()[0]) tr_keys.push_back(candidate);
    }
    std::vector<XOnlyPubKey> key_only_outputs;
    for (const CKey& tr_key : tr_keys) {
        TaprootBuilder builder;
        builder.Finalize(XOnlyPubKey{tr_key.GetPubKey()});
        provider.tr_trees[builder.GetOutputKey()] = builder;
        provider.pubkeys[tr_key.GetPubKey().GetID()] = tr_key.GetPubKey();
        key_only_outputs.push_back(builder.GetOutputKey());
    }
    TaprootBuilder with_tree;
    // Depth 0 makes this leaf the root of the tree.
    with_tree.Add(0, std::vector<unsigned char>{0x51}, TAPROOT_LEAF_TAPSCRIPT).Finalize(XOnlyPubKey{pubkey});
    provider.tr_trees[with_tree.GetOutputKey()] = with_tree;
    // With the internal key known, the empty answer for this output must come from its tree and
    // not from a missing key.
    provider.pubkeys[id] = pubkey;
    // A key-only output whose internal key the provider does not know.
    TaprootBuilder unknown_key;
    unknown_key.Finalize(XOnlyPubKey{Key(40).GetPubKey()});
    provider.tr_trees[unknown_key.GetOutputKey()] = unknown_key;

    struct Case {
        const char* name;
        CTxDestination dest;
        CKeyID expected;
    };
    // An expected CKeyID{} means that no key is named. That also holds for the bare key, although
    // the provider knows that very public key.
    const Case cases[] = {
        {"key hash", PKHash{pubkey}, id},
        {"witness key hash", WitnessV0KeyHash{pubkey}, id},
        {"P2SH-P2WPKH", ScriptHash{p2wpkh}, id},
        {"P2SH of another script", ScriptHash{bare}, CKeyID{}},
        {"P2SH of an unknown script", ScriptHash{CScript() << OP_2}, CKeyID{}},
        {"taproot key path, even key", WitnessV1Taproot{key_only_outputs[0]}, tr_keys[0].GetPubKey().GetID()},
        {"taproot key path, odd key", WitnessV1Taproot{key_only_outputs[1]}, tr_keys[1].GetPubKey().GetID()},
        {"taproot with a tree", WitnessV1Taproot{with_tree.GetOutputKey()}, CKeyID{}},
        {"taproot of an unknown internal key", WitnessV1Taproot{unknown_key.GetOutputKey()}, CKeyID{}},
        {"taproot unknown", WitnessV1Taproot{XOnlyPubKey{pubkey}}, CKeyID{}},
        {"ML-DSA", ModernSigDestination{ModernSigScript(Filled(3), 1, 1)}, CKeyID{}},
        {"witness script hash", WitnessV0ScriptHash{p2wpkh}, CKeyID{}},
        {"bare key", PubKeyDestination{pubkey}, CKeyID{}},
        {"nothing", CNoDestination{}, CKeyID{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetKeyForDestination(provider, c.dest), c.expected);
    }

    // Both candidate ids known: the even one is asked first.
    const XOnlyPubKey internal{tr_keys[1].GetPubKey()};
    FlatSigningProvider both;
    both.tr_trees[key_only_outputs[1]] = provider.tr_trees.at(key_only_outputs[1]);
    both.pubkeys[internal.CandidateKeyIds()[0]] = internal.EvenCompressedPubKey();
    both.pubkeys[internal.CandidateKeyIds()[1]] = tr_keys[1].GetPubKey();
    // Both ids lead to a key with the same x coordinate, so the order of the candidates alone
    // decides the answer.
    EXPECT_EQ(GetKeyForDestination(both, WitnessV1Taproot{key_only_outputs[1]}), internal.CandidateKeyIds()[0]);
}

} // namespace signingprovider_tests
