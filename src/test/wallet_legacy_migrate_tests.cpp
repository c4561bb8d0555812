// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/scriptpubkeyman_legacy.h>

#include <addresstype.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <script/solver.h>
#include <test/util/chainselect.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/wallet_storage.h>
#include <test/util/walletdb.h>
#include <util/keypath.h>
#include <util/strencodings.h>
#include <wallet/crypter.h>
#include <wallet/sqlite.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wallet_legacy_migrate_tests {

using wallet::DescriptorScriptPubKeyMan;
using wallet::LegacyScriptPubKeyMan;

// Tests MigrateToDescriptor, which turns the keys, HD chains and scripts of a legacy store into
// descriptor managers plus lists of watched and solvable descriptor texts. Each test fills a
// store, converts it, and compares the result with scripts and texts that the helpers below derive
// independently from the same keys. Views indexes the new managers by descriptor text, and
// ExpectOwnedScriptsCovered checks that no owned script got lost. The later tests count database
// records before and after, to show that a locked, failing or killed conversion leaves either
// nothing or everything behind. The store has to be filled completely before the conversion, which
// works on what it holds at that moment.
constexpr uint32_t H{HARDENED_BIT};

// Repeats one byte 32 times, so a given fill yields the same key in any process; the kill test
// relies on that to need no key exchange. The compressed flag changes the serialized public key
// and with it the key ID.
CKey MakeKey(unsigned char fill, bool compressed = true)
{
    CKey key;
    key.SetSecret(std::vector<unsigned char>(32, fill), compressed);
    return key;
}

// Uses the secret bytes of the seed key as BIP32 seed material. The master key is therefore a
// different key from the seed, which is why the tests expect a combo for the seed as well as
// ranged ones over the master.
CExtKey MasterOf(const CKey& seed)
{
    CExtKey master;
    master.FromSeed(std::as_bytes(std::span{seed.begin(), seed.size()}));
    return master;
}

// Takes ext by value and replaces it with its child at each step, so the caller's key stays as it
// was and an empty path returns it unchanged. Failures use EXPECT because the ASSERT macros cannot
// be used in a function that returns a value.
CExtKey DeriveAlong(CExtKey ext, const KeyPath& path)
{
    for (const uint32_t step : path) {
        CExtKey next;
        EXPECT_TRUE(ext.Derive(next, step));
        ext = next;
    }
    return ext;
}

// The first four bytes of the key ID are its BIP32 fingerprint, giving eight hex digits.
std::string FingerprintHex(const CKeyID& id) { return HexStr(std::span{id.data(), 4}); }

//! The four scripts a combo descriptor gives for a compressed key, two for an uncompressed one.
std::set<CScript> ComboScripts(const CPubKey& pub)
{
    std::set<CScript> scripts{ScriptForRawPubKey(pub), ScriptForDestination(PKHash{pub})};
    // Witness scripts require compressed keys, so an uncompressed key stops at pay-to-public-key
    // and pay-to-public-key-hash.
    if (pub.IsCompressed()) {
        const CScript witness{ScriptForDestination(WitnessV0KeyHash{pub})};
        scripts.insert(witness);
        scripts.insert(ScriptForDestination(ScriptHash{witness}));
    }
    return scripts;
}

// Turns "combo(x)#abcd" into "combo(x)". Without a '#', find gives npos and substr returns the
// whole text.
std::string WithoutChecksum(const std::string& text) { return text.substr(0, text.find('#')); }

//! What a converted manager holds, by its descriptor text without checksum.
struct ManagerView {
    // Exclusive end of the index range: 3 covers indexes 0 to 2, and a descriptor without a range
    // has 1.
    int32_t range_end;
    int64_t creation_time;
    std::set<CScript> scripts;
    std::set<CKeyID> keys;
};

// Copies what the tests compare out of each manager while holding its lock, so the views need no
// lock later. The map is keyed by text, so two managers with the same descriptor would collide,
// and the check on emplace reports that.
std::map<std::string, ManagerView> Views(const wallet::MigrationData& data)
{
    std::map<std::string, ManagerView> views;
    for (const auto& owned : data.spendable_managers) {
        const DescriptorScriptPubKeyMan& manager{*owned};
        LOCK(manager.cs_key_manager);
        const wallet::WalletDescriptor wd{manager.GetWalletDescriptor()};
        ManagerView view{wd.range_end, wd.creation_time, {}, {}};
        for (const CScript& script : manager.GetScriptPubKeys()) view.scripts.insert(script);
        // Only the IDs are kept, enough to tell which private keys the manager holds.
        for (const auto& [id, key] : manager.GetKeys()) view.keys.insert(id);
        EXPECT_TRUE(views.emplace(WithoutChecksum(wd.descriptor->ToString()), view).second);
    }
    return views;
}

/** Loads a seed, the chain over it (active or inactive) and the keys it handed out, as a wallet
 *  load would. Derived keys carry their origin; the seed's entry has path "s". */
void LoadChain(LegacyScriptPubKeyMan& man, const CKey& seed, uint32_t external, uint32_t internal, bool active)
{
    const CPubKey seed_pub{seed.GetPubKey()};
    EXPECT_TRUE(man.LoadKey(seed, seed_pub));
    // The seed gets creation time 1 and the derived keys 2, so a test can tell from a converted
    // manager's time where it came from.
    wallet::CKeyMetadata seed_meta{1};
    seed_meta.hdKeypath = "s";
    seed_meta.hd_seed_id = seed_pub.GetID();
    man.LoadKeyMetadata(seed_pub.GetID(), seed_meta);
    const CExtKey master{MasterOf(seed)};
    // Branch 0 is external and branch 1 internal. With counts 3 and 2 this loads five keys:
    // 0h/0h/0h to 0h/0h/2h, then 0h/1h/0h and 0h/1h/1h.
    for (const auto& [branch, count] : std::vector<std::pair<uint32_t, uint32_t>>{{0, external}, {1, internal}}) {
        for (uint32_t i = 0; i < count; ++i) {
            const KeyPath path{0 | H, branch | H, i | H};
            const CKey child{DeriveAlong(master, path).key};
            EXPECT_TRUE(man.LoadKey(child, child.GetPubKey()));
            wallet::CKeyMetadata meta{2};
            meta.hd_seed_id = seed_pub.GetID();
            // The path is recorded twice, as text here and as numbers in key_origin below, and
            // both must describe the same key.
            meta.hdKeypath = WriteHdKeypath(path, /*apostrophe=*/true);
            meta.has_key_origin = true;
            // The origin names the master key derived from the seed, not the seed's own public
            // key.
            std::memcpy(meta.key_origin.fingerprint, master.key.GetPubKey().GetID().data(), 4);
            meta.key_origin.path = path;
            man.LoadKeyMetadata(child.GetPubKey().GetID(), meta);
        }
    }
    wallet::CHDChain chain;
    chain.seed_id = seed_pub.GetID();
    // The counters equal the number of keys loaded above, so the next unused index of a branch is
    // its counter. The conversion takes its range ends from them.
    chain.nExternalChainCounter = external;
    chain.nInternalChainCounter = internal;
    // Active or not, the chain has the same content; only the slot it is put in differs.
    active ? man.LoadHDChain(chain) : man.AddInactiveHDChain(chain);
}

//! The scripts of a chain branch's first count keys.
std::set<CScript> BranchScripts(const CKey& seed, uint32_t branch, uint32_t count)
{
    std::set<CScript> scripts;
    for (uint32_t i = 0; i < count; ++i) {
        // Each index contributes four scripts, as derived keys are compressed. A count of zero
        // gives an empty set.
        const std::set<CScript> key_scripts{ComboScripts(DeriveAlong(MasterOf(seed), {0 | H, branch | H, i | H}).key.GetPubKey())};
        scripts.insert(key_scripts.begin(), key_scripts.end());
    }
    return scripts;
}

// The text shows the master's public form, though the hardened steps after it can only be derived
// with the private key. That is why the ranged manager must hold the master key.
std::string BranchText(const CKey& seed, uint32_t branch)
{
    return "combo(" + EncodeExtendedPubKey(MasterOf(seed).ToExtPubKey()) + "/0h/" + std::to_string(branch) + "h/*h)";
}

int Count(const std::map<std::string, int>& counts, const std::string& kind)
{
    // A record type that does not occur has no map entry, so a missing kind counts as zero.
    const auto it{counts.find(kind)};
    return it == counts.end() ? 0 : it->second;
}

//! Every owned script of the store is one of the converted managers', a watched text's, or dropped.
void ExpectOwnedScriptsCovered(const LegacyScriptPubKeyMan& store, const wallet::MigrationData& data,
                               const std::set<CScript>& dropped = {})
{
    // The check runs one way only: converted managers may have scripts the store never owned, such
    // as witness forms. Scripts passed in dropped count as covered and need no match in the
    // output.
    std::set<CScript> covered{dropped};
    for (const auto& [text, view] : Views(data)) covered.insert(view.scripts.begin(), view.scripts.end());
    for (const auto& [text, time] : data.watched_descriptors) {
        FlatSigningProvider keys;
        std::string error;
        // Requiring the checksum also proves that the watched texts are complete descriptors that
        // can be parsed again.
        auto descs{ParseDescriptor(text, keys, error, /*require_checksum=*/true)};
        ASSERT_EQ(descs.size(), 1U) << error;
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        // Only index 0 is expanded, which is enough for texts without a range. A failed ASSERT
        // leaves this helper, not the calling test.
        ASSERT_TRUE(descs.front()->Expand(0, keys, scripts, out));
        covered.insert(scripts.begin(), scripts.end());
    }
    // The set is complete only now, after managers and watched texts were both added.
    for (const CScript& script : store.GetScriptPubKeys()) EXPECT_EQ(covered.count(script), 1U) << HexStr(script);
}

class LegacyMigrateTest : public WalletDbTestDir, public ::testing::Test
{
protected:
    SigningContextGuard signing;
    // The order of these members matters: storage refers to the database and the manager is built
    // on storage, so each must be constructed before, and destroyed after, the one that follows
    // it.
    std::unique_ptr<wallet::SQLiteDatabase> db{OpenTestSQLiteDatabase(wallet_path)};
    TestWalletStorage storage{*db};
    LegacyScriptPubKeyMan man{storage, /*keypool_size=*/0};

    const CKey seed_a{MakeKey(0x51)};
    const CKey seed_b{MakeKey(0x52)};
    const CKey k1{MakeKey(1)};
    const CKey k2{MakeKey(2)};
    const CKey k_uncompressed{MakeKey(3, /*compressed=*/false)};

    // Starts with no wallet flags set, so private keys are allowed; tests that need a flag set it
    // on a storage of their own.
    LegacyMigrateTest() { storage.m_flags = 0; }
};

TEST_F(LegacyMigrateTest, HdChainsBecomeRangedCombos)
{
    struct Case {
        std::string name;
        int version;
        uint32_t external, internal;
        bool active_seed; //!< false: the active chain has no seed, seed_a's chain is inactive
        bool with_inactive_b;
        // The branches expected to get a ranged descriptor, also where the counter is zero.
        std::vector<uint32_t> branches;
    };
    // Expected managers are one per seed plus one per listed branch for each seed. The first case
    // gives 1 + 2 = 3, the one without split support 1 + 1 = 2, and the last, with two seeds, 2 *
    // 3 = 6.
    const std::vector<Case> cases{
        {"active chain with both branches", wallet::FEATURE_LATEST, 3, 2, true, false, {0, 1}},
        {"counter of zero", wallet::FEATURE_LATEST, 0, 1, true, false, {0, 1}},
        {"no split support", wallet::FEATURE_HD_SPLIT - 1, 2, 0, true, false, {0}},
        {"zero seed, inactive chains", wallet::FEATURE_LATEST, 2, 1, false, true, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case opens its own database, since the record counts at the end must not include an
        // earlier case.
        auto case_db{OpenTestSQLiteDatabase(dir / c.name)};
        TestWalletStorage case_storage{*case_db};
        case_storage.m_flags = 0;
        // The version decides whether the internal branch is converted, so it is set before the
        // store is used.
        case_storage.m_version = c.version;
        LegacyScriptPubKeyMan store{case_storage, 0};
        LoadChain(store, seed_a, c.external, c.internal, c.active_seed);
        if (!c.active_seed) store.LoadHDChain(wallet::CHDChain{}); // a chain record without seed
        if (c.with_inactive_b) LoadChain(store, seed_b, 1, 1, /*active=*/false);

        const auto data{store.MigrateToDescriptor()};
        ASSERT_TRUE(data.has_value());
        EXPECT_TRUE(data->watched_descriptors.empty());
        EXPECT_TRUE(data->solvable_descriptors.empty());
        EXPECT_FALSE(data->watchonly_wallet);
        EXPECT_FALSE(data->solvables_wallet);
        const auto views{Views(*data)};

        // Each seed keeps a combo of its own, with the seed's fingerprint as origin.
        std::vector<CKey> seeds{seed_a};
        if (c.with_inactive_b) seeds.push_back(seed_b);
        size_t expected_managers{0};
        for (const CKey& seed : seeds) {
            const CPubKey pub{seed.GetPubKey()};
            // The expected origin is a bare fingerprint with no path, although the seed's metadata
            // has the path text "s".
            const auto own{views.find("combo([" + FingerprintHex(pub.GetID()) + "]" + HexStr(pub) + ")")};
            ASSERT_NE(own, views.end());
            EXPECT_EQ(own->second.creation_time, 1);
            EXPECT_EQ(own->second.scripts, ComboScripts(pub));
            ++expected_managers;
            for (const uint32_t branch : c.branches) {
                SCOPED_TRACE(branch);
                // Comparing addresses picks out the first seed, as the loop variable refers to the
                // vector's own element. seed_a uses the counters of the case, while seed_b was
                // loaded with one key on each branch.
                const uint32_t counter{&seed == &seeds.front() ? (branch == 0 ? c.external : c.internal) : 1U};
                const auto ranged{views.find(BranchText(seed, branch))};
                ASSERT_NE(ranged, views.end());
                // With a counter of 3 the range covers indexes 0 to 2. A counter of 0 gives range
                // end 0 and an empty script set, yet the manager must still exist.
                EXPECT_EQ(ranged->second.range_end, static_cast<int32_t>(counter));
                // The derived keys were loaded with creation time 2, but the ranged descriptor
                // does not take that over.
                EXPECT_EQ(ranged->second.creation_time, 0);
                EXPECT_EQ(ranged->second.scripts, BranchScripts(seed, branch, counter));
                // The master key alone is stored; the branch keys are derived from it.
                EXPECT_EQ(ranged->second.keys, std::set<CKeyID>{MasterOf(seed).key.GetPubKey().GetID()});
                ++expected_managers;
            }
        }
        // Derived keys get no combo of their own.
        EXPECT_EQ(views.size(), expected_managers);

        if (c.active_seed) {
            EXPECT_TRUE(data->hd_master_key.key.IsValid());
            EXPECT_EQ(data->hd_master_key.ToExtPubKey(), MasterOf(seed_a).ToExtPubKey());
        } else {
            // Inactive seeds are converted too, but none of them is offered as the wallet's master
            // key.
            EXPECT_FALSE(data->hd_master_key.key.IsValid());
        }
        // One record per descriptor and per key it holds, all committed.
        const auto counts{WalletRecordTypeCounts(*case_db)};
        // Each of these managers holds exactly one key, so both record types occur equally often,
        // six times each in the last case.
        EXPECT_EQ(Count(counts, "walletdescriptor"), static_cast<int>(expected_managers));
        EXPECT_EQ(Count(counts, "walletdescriptorkey"), static_cast<int>(expected_managers));
        ExpectOwnedScriptsCovered(store, *data);
    }
}

TEST_F(LegacyMigrateTest, LooseKeysBecomeCombos)
{
    const CPubKey p1{k1.GetPubKey()};
    const CPubKey pu{k_uncompressed.GetPubKey()};
    ASSERT_TRUE(man.LoadKey(k1, p1));
    ASSERT_TRUE(man.LoadKey(k_uncompressed, pu));
    // An imported key with a recorded origin and creation time.
    wallet::CKeyMetadata meta{77};
    meta.has_key_origin = true;
    // Only the outer two bytes are set, the others stay zero, and the origin reads ab000001.
    meta.key_origin.fingerprint[0] = 0xAB;
    meta.key_origin.fingerprint[3] = 0x01;
    // Hardened and plain steps are mixed on purpose: the text must read 44h/1/5h, with the marker
    // only where the bit is set.
    meta.key_origin.path = {44 | H, 1, 5 | H};
    man.LoadKeyMetadata(p1.GetID(), meta);

    const auto data{man.MigrateToDescriptor()};
    ASSERT_TRUE(data.has_value());
    const auto views{Views(*data)};
    ASSERT_EQ(views.size(), 2U);

    struct Case {
        std::string text;
        CPubKey pub;
        int64_t creation_time;
        // The number is given by hand, so the result is also checked without relying on
        // ComboScripts.
        size_t scripts;
    };
    const std::vector<Case> cases{
        // Compressed: all four forms, the witness ones although the store never watched them.
        {"combo([ab000001/44h/1/5h]" + HexStr(p1) + ")", p1, 77, 4},
        // Uncompressed, without metadata: no origin, pay-to-public-key and key hash only.
        {"combo(" + HexStr(pu) + ")", pu, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto it{views.find(c.text)};
        ASSERT_NE(it, views.end());
        EXPECT_EQ(it->second.scripts.size(), c.scripts);
        EXPECT_EQ(it->second.scripts, ComboScripts(c.pub));
        EXPECT_EQ(it->second.creation_time, c.creation_time);
        EXPECT_EQ(it->second.range_end, 1); // the single index 0
        // Unlike a chain's branch, a loose key's manager holds that very key and no master.
        EXPECT_EQ(it->second.keys, std::set<CKeyID>{c.pub.GetID()});
    }
    EXPECT_FALSE(data->hd_master_key.key.IsValid());
    ExpectOwnedScriptsCovered(man, *data);
    // The store itself is left as it was.
    EXPECT_TRUE(man.HaveKey(p1.GetID()));
    // Two keys with pay-to-public-key and pay-to-public-key-hash each make four. The new managers
    // together have six, because the compressed key gained two witness forms.
    EXPECT_EQ(man.GetScriptPubKeys().size(), 4U);
}

TEST_F(LegacyMigrateTest, OwnedScriptsAreWatchedKeptOrDropped)
{
    const CPubKey p1{k1.GetPubKey()};
    const CPubKey p2{k2.GetPubKey()};
    // Both signatures are needed and at most k1 is ever held, so this script can be watched but
    // never becomes spendable here.
    const CScript multisig{BuildMultisigScript(2, {p1, p2}, /*sorted=*/false)};
    const std::string multisig_text{"sh(multi(2," + HexStr(p1) + "," + HexStr(p2) + "))"};
    // Bare multisig of more than three keys has no descriptor text.
    const CScript wide_bare{BuildMultisigScript(1, {MakeKey(7).GetPubKey(), MakeKey(8).GetPubKey(), MakeKey(9).GetPubKey(), MakeKey(10).GetPubKey()}, /*sorted=*/false)};

    struct Case {
        std::string name;
        bool disable_private_keys;
        bool hold_k1;
    };
    for (const Case& c : std::vector<Case>{{"partly keyed, watched", false, true}, {"no private keys", true, false}}) {
        SCOPED_TRACE(c.name);
        auto case_db{OpenTestSQLiteDatabase(dir / c.name)};
        TestWalletStorage case_storage{*case_db};
        case_storage.m_flags = c.disable_private_keys ? uint64_t{wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS} : 0;
        LegacyScriptPubKeyMan store{case_storage, 0};
        if (c.hold_k1) {
            ASSERT_TRUE(store.LoadKey(k1, p1));
        }
        // The P2SH script contains only a hash. Without the inner script loaded here the
        // conversion could not write out the multi() text.
        ASSERT_TRUE(store.LoadCScript(multisig));
        const CScript p2sh{ScriptForDestination(ScriptHash{multisig})};
        ASSERT_TRUE(store.LoadWatchOnly(p2sh));
        // The metadata is keyed by the ID of the P2SH output script, not by that of the multisig
        // inside it. The time 55 must reappear on the converted descriptor.
        store.LoadScriptMetadata(CScriptID{p2sh}, wallet::CKeyMetadata{55});
        ASSERT_TRUE(store.LoadWatchOnly(wide_bare));
        // Confirms that the wide script is owned before the conversion, so that its absence
        // afterwards really is a drop.
        ASSERT_EQ(store.IsMine(wide_bare), wallet::ISMINE_WATCH_ONLY);

        const auto data{store.MigrateToDescriptor()};
        ASSERT_TRUE(data.has_value());
        const auto views{Views(*data)};
        if (c.disable_private_keys) {
            // A keyless manager stays in the wallet instead.
            EXPECT_TRUE(data->watched_descriptors.empty());
            ASSERT_EQ(views.size(), 1U);
            const auto it{views.find(multisig_text)};
            ASSERT_NE(it, views.end());
            // With private keys disabled, a manager without any key is the normal result, so the
            // script need not move to a watch-only list.
            EXPECT_TRUE(it->second.keys.empty());
            EXPECT_EQ(it->second.creation_time, 55);
            EXPECT_EQ(it->second.scripts, std::set<CScript>{p2sh});
        } else {
            ASSERT_EQ(data->watched_descriptors.size(), 1U);
            EXPECT_EQ(WithoutChecksum(data->watched_descriptors[0].first), multisig_text);
            // The stored text must carry its checksum; it is stripped above only for the
            // comparison.
            EXPECT_NE(data->watched_descriptors[0].first.find('#'), std::string::npos);
            EXPECT_EQ(data->watched_descriptors[0].second, 55);
            // k1's own combo is the only manager.
            ASSERT_EQ(views.size(), 1U);
            EXPECT_EQ(views.begin()->second.scripts, ComboScripts(p1));
        }
        // The wide bare script is in none of the outputs, and nothing else was left out.
        for (const auto& [text, view] : views) EXPECT_EQ(view.scripts.count(wide_bare), 0U);
        // Watched entries are texts, not scripts, so the wide multisig is searched for by the hex
        // of its first key.
        for (const auto& [text, time] : data->watched_descriptors) EXPECT_EQ(text.find(HexStr(MakeKey(7).GetPubKey())), std::string::npos);
        // The witness form of the known script is not owned; a held key makes it solvable.
        if (c.hold_k1) {
            // Holding k1 but not k2 is enough for the script to be listed as solvable, though not
            // to spend from it.
            ASSERT_EQ(data->solvable_descriptors.size(), 1U);
            EXPECT_EQ(WithoutChecksum(data->solvable_descriptors[0].first), "wsh(multi(2," + HexStr(p1) + "," + HexStr(p2) + "))");
        } else {
            EXPECT_TRUE(data->solvable_descriptors.empty());
        }
        // The wide script is still in the store's list, so it has to be named as dropped or the
        // coverage check would fail.
        ExpectOwnedScriptsCovered(store, *data, /*dropped=*/{wide_bare});
    }
}

TEST_F(LegacyMigrateTest, AllKeyedScriptBecomesSpendableManager)
{
    const CPubKey p1{k1.GetPubKey()};
    const CPubKey p2{k2.GetPubKey()};
    ASSERT_TRUE(man.LoadKey(k1, p1));
    ASSERT_TRUE(man.LoadKey(k2, p2));
    const CScript multisig{BuildMultisigScript(1, {p1, p2}, /*sorted=*/false)};
    // The script is never loaded as watched. Knowing the multisig and holding both of its keys is
    // what makes its P2SH form owned.
    ASSERT_TRUE(man.LoadCScript(multisig));
    const CScript p2sh{ScriptForDestination(ScriptHash{multisig})};

    const auto data{man.MigrateToDescriptor()};
    ASSERT_TRUE(data.has_value());
    EXPECT_TRUE(data->watched_descriptors.empty());
    const auto views{Views(*data)};
    // k1 and k2 also get combos of their own, so the test looks up one text instead of counting
    // managers.
    const auto it{views.find("sh(multi(1," + HexStr(p1) + "," + HexStr(p2) + "))")};
    ASSERT_NE(it, views.end());
    // Both private keys go into the manager, even though one signature would satisfy the script.
    EXPECT_EQ(it->second.keys, (std::set<CKeyID>{p1.GetID(), p2.GetID()}));
    EXPECT_EQ(it->second.scripts, std::set<CScript>{p2sh});
    ExpectOwnedScriptsCovered(man, *data);
}

TEST_F(LegacyMigrateTest, SolvableScriptsListedOnce)
{
    const CPubKey p1{k1.GetPubKey()};
    const CPubKey p2{k2.GetPubKey()};
    ASSERT_TRUE(man.LoadKey(k1, p1));
    // Known but neither watched nor fully keyed: solvable, not owned.
    const CScript multisig{BuildMultisigScript(2, {p1, p2}, /*sorted=*/false)};
    ASSERT_TRUE(man.LoadCScript(multisig));
    // If the P2SH form were owned, it would be converted as a manager or a watched text and this
    // test would not reach the solvable list.
    ASSERT_EQ(man.IsMine(ScriptForDestination(ScriptHash{multisig})), wallet::ISMINE_NO);
    man.LoadScriptMetadata(CScriptID{ScriptForDestination(ScriptHash{multisig})}, wallet::CKeyMetadata{33});

    const auto data{man.MigrateToDescriptor()};
    ASSERT_TRUE(data.has_value());
    const std::string inner{"multi(2," + HexStr(p1) + "," + HexStr(p2) + ")"};
    std::map<std::string, int64_t> solvable;
    for (const auto& [text, time] : data->solvable_descriptors) {
        // The map alone would hide a repeated entry, so a failed emplace is reported here.
        EXPECT_TRUE(solvable.emplace(WithoutChecksum(text), time).second) << "listed twice: " << text;
    }
    // Only script-hash wrappings are listed: the P2SH once (with its metadata time) and the P2WSH.
    EXPECT_EQ(solvable, (std::map<std::string, int64_t>{{"sh(" + inner + ")", 33}, {"wsh(" + inner + ")", 0}}));
    EXPECT_TRUE(data->watched_descriptors.empty());
    ExpectOwnedScriptsCovered(man, *data);
}

TEST_F(LegacyMigrateTest, EncryptedWalletConvertsOnlyUnlocked)
{
    // The storage is encrypted before the key is added, so AddKeyPubKey has to take the encrypted
    // route.
    storage.m_encrypted = true;
    storage.m_master_key = CKeyingMaterial(32, 0x44);
    const CPubKey p1{k1.GetPubKey()};
    ASSERT_TRUE(man.AddKeyPubKey(k1, p1));
    const auto before{WalletRecordTypeCounts(*db)};

    // Locked: nothing, nothing written, nothing logged.
    const CKeyingMaterial master{storage.m_master_key};
    storage.m_master_key.clear();
    {
        LogCapture log;
        EXPECT_FALSE(man.MigrateToDescriptor().has_value());
        // A locked wallet is an ordinary refusal and not an error, hence the silent log.
        EXPECT_FALSE(log.Contains("migration"));
    }
    EXPECT_EQ(WalletRecordTypeCounts(*db), before);

    // Unlocked: the new manager's key is stored encrypted only.
    storage.m_master_key = master;
    const auto data{man.MigrateToDescriptor()};
    ASSERT_TRUE(data.has_value());
    ASSERT_EQ(data->spendable_managers.size(), 1U);
    EXPECT_TRUE(data->spendable_managers[0]->HaveCryptedKeys());
    const auto after{WalletRecordTypeCounts(*db)};
    // One loose key gives one encrypted record; a plain record next to it would put the secret on
    // disk in the clear.
    EXPECT_EQ(Count(after, "walletdescriptorckey"), 1);
    EXPECT_EQ(Count(after, "walletdescriptorkey"), 0);
}

TEST_F(LegacyMigrateTest, FailuresReturnNothingAndWriteNothing)
{
    LoadChain(man, seed_a, 2, 2, /*active=*/true);
    ASSERT_TRUE(man.AddKeyPubKey(k1, k1.GetPubKey()));
    const auto before{WalletRecordTypeCounts(*db)};

    // Each case names the one database step that fails and the log text that belongs to it. Begin
    // and commit have their own messages, while a failed write shows up as an internal error.
    struct Case {
        std::string name;
        wallet::SQLiteTestPoint point;
        std::string message;
    };
    const std::vector<Case> cases{
        {"begin fails", wallet::SQLiteTestPoint::TXN_BEGIN, "Error generating descriptors for migration, cannot initialize db transaction"},
        {"commit fails", wallet::SQLiteTestPoint::TXN_COMMIT, "Error generating descriptors for migration, cannot commit db transaction"},
        {"a write fails", wallet::SQLiteTestPoint::WRITE, "Internal bug detected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case keeps an earlier message from satisfying a later check.
        LogCapture log;
        {
            // Returning true makes the chosen step fail. The hook is gone after this block, before
            // the records are counted and the next case starts.
            ScopedSQLiteTestHook hook{[&](wallet::SQLiteTestPoint point) { return point == c.point; }};
            EXPECT_FALSE(man.MigrateToDescriptor().has_value());
        }
        EXPECT_TRUE(log.Contains(c.message)) << log.Text();
        // A failed commit is the critical case: all records had been written inside the
        // transaction and must still be gone.
        EXPECT_EQ(WalletRecordTypeCounts(*db), before);
    }
    // Without a failure the same store converts.
    EXPECT_TRUE(man.MigrateToDescriptor().has_value());
}

TEST_F(LegacyMigrateTest, UnfetchableKeyReportsBugAndRollsBack)
{
    storage.m_encrypted = true;
    storage.m_master_key = CKeyingMaterial(32, 0x44);
    // This key can be fetched and would convert on its own, so the test shows that one bad key
    // voids the whole conversion.
    ASSERT_TRUE(man.AddKeyPubKey(k1, k1.GetPubKey()));
    // A key encrypted under another master key: listed, but it cannot be fetched.
    const CKey k_other{MakeKey(0x7f)};
    std::vector<unsigned char> crypted;
    const CKeyingMaterial secret(k_other.begin(), k_other.end());
    const CPubKey other_pub{k_other.GetPubKey()};
    // The plaintext and the hash of the public key match what the store expects; only the master
    // key differs, 0x45 instead of 0x44.
    ASSERT_TRUE(wallet::EncryptWithMasterKey(CKeyingMaterial(32, 0x45), secret, Hash(std::span{other_pub.data(), other_pub.size()}), crypted));
    // Loading must succeed although the key cannot be decrypted, so that the failure arises during
    // the conversion and not here.
    ASSERT_TRUE(man.LoadCryptedKey(other_pub, crypted, /*checksum_valid=*/true));
    const auto before{WalletRecordTypeCounts(*db)};

    LogCapture log;
    EXPECT_FALSE(man.MigrateToDescriptor().has_value());
    EXPECT_TRUE(log.Contains("Internal bug detected: Error: a listed key could not be fetched.")) << log.Text();
    EXPECT_EQ(WalletRecordTypeCounts(*db), before);
}

/** The child of a kill case: args are the wallet path and whether to stop at the conversion's commit
 *  (report 2 there) rather than after it; the store is loaded (report 1) first. */
void ConvertInChild(const std::vector<std::string>& args, const ChildReport& report)
{
    // Every early exit has its own code, from 2 to 5, which the parent prints as part of the child
    // status when report 2 never arrives.
    if (args.size() != 2) _exit(2);
    // The child runs outside the fixture, so it sets up its own chain and signing context before
    // it uses any key.
    const SelectedChain chain{ChainType::REGTEST};
    const SigningContextGuard signing;
    const bool kill_before_commit{args[1] == "1"};
    auto child_db{OpenTestSQLiteDatabase(fs::u8path(args[0]))};
    if (!child_db) _exit(3);
    TestWalletStorage st{*child_db};
    st.m_flags = 0;
    LegacyScriptPubKeyMan store{st, 0};
    LoadChain(store, MakeKey(0x51), 3, 3, /*active=*/true);
    if (!store.AddKeyPubKey(MakeKey(1), MakeKey(1).GetPubKey())) _exit(4);
    // The parent kills only on report 2, so this one just marks that loading is done.
    report(1);
    // Installed after the store is filled, so that no commit made while loading can trigger it.
    ScopedSQLiteTestHook hook{[&](wallet::SQLiteTestPoint point) {
        if (point == wallet::SQLiteTestPoint::TXN_COMMIT && kill_before_commit) {
            // Reports from inside the commit step and then never returns. The kill therefore
            // arrives while the transaction is still open, with its records written but not
            // committed.
            report(2);
            while (true) pause();
        }
        // No step is made to fail; the hook only observes, and in the other case the conversion
        // runs to its end.
        return false;
    }};
    if (!store.MigrateToDescriptor()) _exit(5);
    // Reached only once the conversion has returned, so its commit is done. The endless pause
    // keeps the database from being closed in an orderly way before the kill.
    report(2);
    while (true) pause();
}
// The parent starts this part by name, so the text must match the one in the ChildCall below.
const ChildPartRegistration CONVERT{"LegacyMigrateTest.Convert", &ConvertInChild};

TEST_F(LegacyMigrateTest, KilledConversionLeavesNoneOrAllRecords)
{
    struct Case {
        std::string name;
        bool kill_before_commit;
        int descriptors;
    };
    // The loose key, the seed, and the chain's two branches.
    for (const Case& c : std::vector<Case>{{"before commit", true, 0}, {"after commit", false, 4}}) {
        SCOPED_TRACE(c.name);
        // Each case has its own database path, because the child's records stay on disk after the
        // kill.
        const fs::path path{dir / ("kill " + c.name)};
        const ChildCall call{.part = "LegacyMigrateTest.Convert", .args = {fs::PathToString(path), c.kill_before_commit ? "1" : "0"}};
        // Ignores report 1 and kills on report 2 with no added delay.
        const KilledChild killed{RunAndKillChildOnReport(call, [](uint32_t r) { return r == 2; }, std::chrono::microseconds{0})};
        // Makes sure the child got to the intended point; an early exit would also leave no
        // descriptors and look like success in the first case.
        ASSERT_EQ(killed.last_report, 2U) << "child status " << killed.status;
        // SQLite discards an uncommitted transaction when the file is next used, so the counts
        // show only what had been committed.
        auto reopened{OpenTestSQLiteDatabase(path)};
        ASSERT_TRUE(reopened);
        const auto counts{WalletRecordTypeCounts(*reopened)};
        // Both counts must agree: a descriptor without its key, or a key without its descriptor,
        // would mean that half a conversion survived.
        EXPECT_EQ(Count(counts, "walletdescriptor"), c.descriptors);
        EXPECT_EQ(Count(counts, "walletdescriptorkey"), c.descriptors);
        // Ranged branches of three keys each store their derived keys' cache entries with them.
        EXPECT_EQ(Count(counts, "walletdescriptorcache") > 0, c.descriptors > 0);
    }
}

} // namespace wallet_legacy_migrate_tests
