/*
 * Checks descriptor inference, the step that turns an output script plus whatever a signing
 * provider knows into descriptor text. The tests give hand-built scripts to
 * InferDescriptorForScript, or to InferFromScript for a script inside another form, and compare
 * the printed result with an expected text. Two shared checks carry most of the load: one runs
 * tables of script, provider and expected descriptor, the other expands a descriptor and infers
 * each resulting script back. Both finish by feeding the inferred text to the parser again. The
 * expected addresses depend on the main chain being selected, which the fixture does before each
 * test.
 */
#include <script/descriptor.h>

#include <addresstype.h>
#include <chainparams.h>
#include <key_io.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <util/chaintype.h>
#include <util/strencodings.h>

#include <crypto/sha256.h>
#include <hash.h>
#include <key.h>
#include <script/descriptor_parse.h>
#include <script/modernsig.h>
#include <script/solver.h>
#include <script/verify.h>
#include <tinyformat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace descriptor_infer_tests {

namespace {

// The decoded bytes become the script as they stand, with no push opcode added, so callers spell
// out the push lengths themselves. In "21" + KEY_G + "ac", 0x21 pushes the 33 key bytes and 0xac
// is OP_CHECKSIG.
CScript ScriptOf(std::string_view hex)
{
    const std::vector<unsigned char> bytes = ParseHex(hex);
    return CScript(bytes.begin(), bytes.end());
}

const std::string KEY_G = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string KEY_2G = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
// Header byte 04 followed by X and Y, 65 bytes in all, which is why scripts push it with 0x41. Its
// X is the one in KEY_G, but the serialization differs, so its key hash differs too.
const std::string UNCOMPRESSED_G = "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                                   "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
// The same 64 coordinate bytes under header 06. It is built from UNCOMPRESSED_G at start-up, so it
// has to stay below that constant.
const std::string HYBRID_G = "06" + UNCOMPRESSED_G.substr(2);

// Here n counts copies of the part, not characters: Repeat("ab", 20) gives 40 hex digits, or 20
// bytes.
std::string Repeat(const std::string& part, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) out += part;
    return out;
}

/** The parser takes an inferred text back and prints it the same; raw() of no bytes it never takes. */
void ExpectReadsBack(const std::string& text)
{
    // A prefix test, since the text still carries its checksum, as in "raw()#58lrscpx".
    if (text.starts_with("raw()")) return;
    FlatSigningProvider keys;
    std::string error;
    // Demanding a checksum means a text printed without one, or with a wrong one, fails here. The
    // size assertion then guards the access to parsed[0]; when it fails it leaves only this
    // helper, and the calling test goes on.
    const auto parsed = ParseDescriptor(text, keys, error, /*require_checksum=*/true);
    ASSERT_EQ(parsed.size(), 1u) << text << ": " << error;
    EXPECT_EQ(parsed[0]->ToString(), text);
}

// The guard is a member, so it is in place before SetUp runs and lasts until the test object is
// destroyed. Choosing the main chain in SetUp matters because addresses are encoded with the
// selected chain's prefixes and the tables hold some of them as literal strings.
class DescriptorInferTests : public ::testing::Test
{
protected:
    SigningContextGuard m_signing;
    void SetUp() override { SelectChainParams(ChainType::MAIN); }
};

} // namespace

TEST_F(DescriptorInferTests, ChecksumKnownAnswers)
{
    // An empty checksum marks a text that the function refuses: a byte outside ASCII, or a
    // newline, is not in the descriptor character set. An empty text is still accepted and has a
    // checksum of its own, and "addr(abc" shows that the syntax of the text plays no part.
    const struct {
        std::string text;
        std::string checksum;
    } cases[] = {
        {"raw(deadbeef)", "89f8spxm"},
        {"", "7h0w2xvg"},
        {"raw()", "58lrscpx"},
        {"addr(abc", "tyyvk8ee"},
        {"pk(" + KEY_G + ")", "gn28ywm7"},
        {"pk(\xc3\xa9)", ""},
        {"raw(00)\n", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ComputeDescriptorChecksum(c.text), c.checksum) << c.text;
    }
    EXPECT_EQ(AppendDescriptorChecksum("raw(deadbeef)"), "raw(deadbeef)#89f8spxm");
}

TEST_F(DescriptorInferTests, FormsForScriptsWithoutProvider)
{
    // The hex holds complete scripts. The multisig row reads 52 (OP_2), 21 and a 33-byte key, 41
    // and a 65-byte key, 21 and a 33-byte key, 53 (OP_3), ae (OP_CHECKMULTISIG), hence
    // multi(2,...) with three keys in script order. One hybrid key is enough to turn the whole
    // script into raw().
    const struct {
        const char* what;
        std::string script_hex;
        std::string desc;
    } table[] = {
        {"compressed bare key", "21" + KEY_G + "ac", "pk(" + KEY_G + ")#gn28ywm7"},
        {"uncompressed bare key", "41" + UNCOMPRESSED_G + "ac", "pk(" + UNCOMPRESSED_G + ")#fsjyjr2x"},
        {"hybrid bare key", "41" + HYBRID_G + "ac", "raw(41" + HYBRID_G + "ac)#qhj9gd8d"},
        {"bare multisig", "5221" + KEY_G + "41" + UNCOMPRESSED_G + "21" + KEY_2G + "53ae",
         "multi(2," + KEY_G + "," + UNCOMPRESSED_G + "," + KEY_2G + ")#ves2ulyt"},
        {"bare multisig with a hybrid key", "5121" + KEY_G + "41" + HYBRID_G + "52ae",
         "raw(5121" + KEY_G + "41" + HYBRID_G + "52ae)#t0p7j0vz"},
        {"key hash", "76a914" + Repeat("ab", 20) + "88ac", "addr(FkpRebSJkjXGi34p6f19Tx9TjrNCkyiFY6)#5yn7pl23"},
        {"script hash", "a914" + Repeat("cd", 20) + "87", "addr(7mAqpa3nP9efXZN2QrX5hTfxyASvvUiR1M)#wcnhn24q"},
        {"witness key hash", "0014" + Repeat("ef", 20), "addr(gtwk1qalh7lml0alh7lml0alh7lml0alh7lml0f9yg86)#ere42dh2"},
        {"witness script hash", "0020" + Repeat("01", 32),
         "addr(gtwk1qqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqs3ud0yy)#eymhg6dk"},
        {"taproot on a valid point", "5120" + KEY_G.substr(2), "rawtr(" + KEY_G.substr(2) + ")#xsjqcczm"},
        // Witness versions 1 and up have addresses, but none that this network takes.
        {"taproot off the curve", "5120" + std::string(64, '0'), "raw(5120" + std::string(64, '0') + ")#pycqjjkd"},
        {"anchor", "51024e73", "raw(51024e73)#zv66hpd9"},
        {"witness version 2", "5210" + std::string(32, '1'), "raw(5210" + std::string(32, '1') + ")#smcsljsc"},
        {"witness version 1, 33 bytes", "5121" + Repeat("02", 33), "raw(5121" + Repeat("02", 33) + ")#r2mlu7xv"},
        {"data carrier", "6a0401020304", "raw(6a0401020304)#g0fz96j4"},
        {"empty script", "", "raw()#58lrscpx"},
        {"nonstandard", "51", "raw(51)#8lvh9jxk"},
    };
    for (const auto& c : table) {
        // With an empty provider, just what is readable in the script itself can be named. A hash
        // therefore ends as an address, while a bare key or a valid taproot output key is printed
        // directly.
        const auto desc = InferDescriptorForScript(ScriptOf(c.script_hex), EmptySigningProvider);
        ASSERT_TRUE(desc) << c.what;
        EXPECT_EQ(desc->ToString(), c.desc) << c.what;
        // No text in this table has a key origin or a derivation path, so the compatibility format
        // has to print exactly the same string.
        EXPECT_EQ(desc->ToString(/*compat_format=*/true), c.desc) << c.what;
        ExpectReadsBack(desc->ToString());
    }
}

TEST_F(DescriptorInferTests, ModernScriptsAreDescribedByTheirAddress)
{
    // Without the key behind the hash, a post-quantum output is named by its address.
    const CScript script = ScriptOf("20" + Repeat("5a", 32) + "5151bb");
    CTxDestination dest;
    ASSERT_TRUE(ExtractDestination(script, dest));
    const std::string address = EncodeAddress(dest);
    // Without this check an address that failed to encode would make the expected text "addr()",
    // and the comparison below would no longer be about a real address.
    ASSERT_FALSE(address.empty());
    const auto desc = InferDescriptorForScript(script, EmptySigningProvider);
    EXPECT_EQ(desc->ToString(), AppendDescriptorChecksum("addr(" + address + ")"));

    // An unknown signature kind (type 3) has no address and ends as raw().
    const CScript unknown_kind = ScriptOf("20" + Repeat("5a", 32) + "5153bb");
    EXPECT_EQ(InferDescriptorForScript(unknown_kind, EmptySigningProvider)->ToString(),
              AppendDescriptorChecksum("raw(20" + Repeat("5a", 32) + "5153bb)"));
}

namespace {

const std::string KEY_3G = "02f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";

std::string Hex(const CScript& script) { return HexStr(std::span<const unsigned char>{script.data(), script.size()}); }
std::string X(const std::string& key) { return key.substr(2); }
CPubKey Pub(const std::string& hex) { return CPubKey{ParseHex(hex)}; }
// Returns the text without a checksum, because CheckProviderCases appends one. EXPECT is used
// since gtest's ASSERT macros work only in functions returning void; if extraction fails the test
// is marked failed and carries on with a default destination.
std::string AddrOf(const CScript& script)
{
    CTxDestination dest;
    EXPECT_TRUE(ExtractDestination(script, dest));
    return "addr(" + EncodeAddress(dest) + ")";
}
CScript P2sh(const CScript& redeem) { return ScriptForDestination(ScriptHash(redeem)); }
// The program is a single SHA256 of the witness script, pushed as 32 bytes after OP_0. P2sh
// differs in using the 20-byte script hash.
CScript P2wsh(const CScript& witness_script)
{
    uint256 hash;
    CSHA256().Write(witness_script.data(), witness_script.size()).Finalize(hash.begin());
    return CScript() << OP_0 << std::vector<unsigned char>(hash.begin(), hash.end());
}
uint256 Hash32(unsigned char fill) { return uint256{std::vector<unsigned char>(32, fill)}; }

/** A provider with keys, origins, scripts, ML-DSA key information and taproot trees, filled by hand. */
struct Provider {
    // The methods below that return *this can be chained, so one table row can state all that its
    // provider knows.
    FlatSigningProvider p;
    // Entries are filed under the hash of the serialized key, so the compressed and uncompressed
    // forms of one point are two separate entries. emplace keeps an entry that is already there.
    Provider& Key(const std::string& hex)
    {
        p.pubkeys.emplace(Pub(hex).GetID(), Pub(hex));
        return *this;
    }
    // Prints as [d34db33f/44h/0h/2]: 0x8000002c is 44 (0x2c) with the hardened bit set, and
    // 0x80000000 is 0 with that bit. Only the origin is recorded, not the key itself, so rows that
    // need both chain Key() and Origin().
    Provider& Origin(const std::string& hex)
    {
        KeyOriginInfo info;
        const unsigned char fp[4] = {0xd3, 0x4d, 0xb3, 0x3f};
        std::copy(fp, fp + 4, info.fingerprint);
        info.path = {0x8000002c, 0x80000000, 2};
        p.origins.emplace(Pub(hex).GetID(), std::make_pair(Pub(hex), info));
        return *this;
    }
    // One map serves P2SH and P2WSH alike. A script id is RIPEMD160 over SHA256 of the script, so
    // it can be reached from the 20-byte hash of a P2SH output and also by hashing the 32-byte
    // program of a P2WSH output.
    Provider& Script(const CScript& script)
    {
        p.scripts.emplace(CScriptID{script}, script);
        return *this;
    }
    // Links an ML-DSA key hash to the ordinary key it comes from and adds that key as well. A row
    // that wants the link without the key has to fill mldsa_key_info directly.
    Provider& Mldsa(const uint256& hash, uint8_t kind, const std::string& source)
    {
        p.mldsa_key_info.emplace(hash, MldsaKeyInfo{kind, Pub(source).GetID()});
        return Key(source);
    }
    /** One leaf under internal key A; the output script. */
    CScript Leaf(const CScript& leaf, int leaf_version, const std::string& internal_key)
    {
        // Depth 0 makes the leaf the whole tree. Finalize has to come before GetOutputKey, because
        // the output key is the internal key tweaked with the root of the tree.
        TaprootBuilder builder;
        builder.Add(0, std::span<const unsigned char>{leaf.data(), leaf.size()}, leaf_version);
        builder.Finalize(XOnlyPubKey{ParseHex(X(internal_key))});
        const XOnlyPubKey output = builder.GetOutputKey();
        // Filed under the output key, the only part of the tree that is visible in the script.
        // Several Leaf calls on one provider can therefore gather their trees in the same map.
        p.tr_trees.insert_or_assign(output, builder);
        return CScript() << OP_1 << std::vector<unsigned char>(output.begin(), output.end());
    }
};

/** A script, what the provider holds, and the descriptor inferred from the two. */
struct ProviderCase {
    // desc is written without a checksum. fill must hold a callable even when nothing is to be
    // known, since calling an empty std::function throws; those rows pass an empty lambda.
    std::string label;
    CScript script;
    std::function<void(Provider&)> fill;
    std::string desc;
};

void CheckProviderCases(const std::vector<ProviderCase>& cases)
{
    for (const ProviderCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A new provider for each row keeps keys and scripts of one case from helping the next. A
        // failed ASSERT below ends the whole loop, so the rows after it are not run.
        Provider pr;
        c.fill(pr);
        const auto desc = InferDescriptorForScript(c.script, pr.p);
        ASSERT_TRUE(desc);
        EXPECT_EQ(desc->ToString(), AppendDescriptorChecksum(c.desc));
        ExpectReadsBack(desc->ToString());
    }
}

} // namespace

TEST_F(DescriptorInferTests, EdgeCasesWithProvidersFilledByHand)
{
    const std::string a = KEY_G, b = KEY_2G, c = KEY_3G, u = UNCOMPRESSED_G;
    const std::string origin = "[d34db33f/44h/0h/2]";
    const CScript multi_ab = BuildMultisigScript(2, {Pub(a), Pub(b)}, false);
    // The same keys and threshold as multi_ab with the keys swapped, to show that inference
    // reports them in script order and does not sort them.
    const CScript multi_ba = BuildMultisigScript(2, {Pub(b), Pub(a)}, false);
    const CScript pkh_a = ScriptForDestination(PKHash(Pub(a).GetID()));
    const CScript wpkh_a = ScriptForDestination(WitnessV0KeyHash(Pub(a).GetID()));
    const CKeyID u_id = Pub(u).GetID();
    // The script holds just a 20-byte hash, so nothing in it shows that the key is uncompressed.
    // That comes out when the provider returns the key, and the result must then be the address,
    // not wpkh().
    const CScript wpkh_u = CScript() << OP_0 << std::vector<unsigned char>(u_id.begin(), u_id.end());
    const CScript wsh_multi_u = P2wsh(BuildMultisigScript(1, {Pub(a), Pub(u)}, false));
    const CScript hybrid = ScriptOf("41" + HYBRID_G + "ac");
    const CScript single = ModernSigScript(Hash32(0x5a), 1, 1);
    // Both policies use these two hashes: policy is 1-of-2 with signature type 1, policy87 is
    // 2-of-2 with type 2. The dereference below needs ModernPolicyScript to have returned a value.
    std::vector<uint256> hashes{Hash32(0x11), Hash32(0x22)};
    const CScript policy = *ModernPolicyScript(1, hashes, 1, 1);
    const CScript policy87 = *ModernPolicyScript(2, hashes, 1, 2);
    // 13 hashes, and k = 0: no policy for the classifier.
    std::string thirteen = "51";
    for (int i = 0; i < 13; ++i) thirteen += "20" + Repeat(strprintf("%02x", i + 1), 32);
    thirteen += "5d5151bc";
    std::string k_zero = "00" + std::string("20") + Repeat("11", 32) + "515151bc";
    const std::string offcurve = "5120" + std::string(63, '0') + "5";
    // 101 signature checks and 22 relative locks: 3601 bytes of what would decode as miniscript.
    CScript big;
    // Each round adds 35 bytes: a push byte, 33 key bytes and an opcode, so big is 101 * 35 = 3535
    // bytes. The secrets are the numbers 1 to 101, which keeps the keys distinct, as miniscript
    // requires. The last check is a plain OP_CHECKSIG because the script must leave a result on
    // the stack. Size is not its obstacle, but spending it takes 101 signatures, above the
    // standard limit of 100 witness stack items.
    for (unsigned char i = 1; i <= 101; ++i) {
        CKey key;
        std::vector<unsigned char> secret(32, 0);
        secret[31] = i;
        key.SetSecret(secret, true);
        const CPubKey pubkey = key.GetPubKey();
        big << std::vector<unsigned char>(pubkey.begin(), pubkey.end()) << (i == 101 ? OP_CHECKSIG : OP_CHECKSIGVERIFY);
        if (i == 101) break;
    }
    CScript big_full;
    // Adds 22 * 3 = 66 bytes, and 66 + 3535 = 3601, one more than the 3600 bytes that standardness
    // rules allow for a P2WSH script.
    for (int i = 0; i < 22; ++i) big_full << OP_16 << OP_CHECKSEQUENCEVERIFY << OP_VERIFY;
    // Appends the opcodes of big as they are, where a push would have turned them into one data
    // element.
    big_full.insert(big_full.end(), big.begin(), big.end());
    ASSERT_EQ(big_full.size(), 3601u);

    Provider scratch;
    const CScript tap_pk = scratch.Leaf(ScriptOf("20" + X(b) + "ac"), TAPROOT_LEAF_TAPSCRIPT, a);
    // Same leaf script and internal key as tap_pk, but the leaf version is hashed into the leaf,
    // so the output key differs and the two trees do not collide in the map.
    const CScript tap_annex_version = scratch.Leaf(ScriptOf("20" + X(b) + "ac"), 0xc2, a);
    const CScript tap_unknown_leaf = scratch.Leaf(ScriptOf("6a"), TAPROOT_LEAF_TAPSCRIPT, a);
    // Hands all three trees to a row; the output key in the row's script picks the right one.
    const auto with_trees = [&scratch](Provider& pr) { pr.p.tr_trees = scratch.p.tr_trees; };
    // The ML-DSA rows show where the form's name comes from. For a single key it follows the kind
    // in the provider: the same script gives mldsa87() for kind 2, mldsa() for kind 44 and its
    // address for kind 3. For a policy it follows the script: policy stays mldsapolicy() with
    // kinds 1 and 2 mixed, and policy87 is mldsapolicy87() though both kinds are 1. In the rawtr()
    // rows, substr(4) drops "5120", that is OP_1 and the push length, leaving the output key.
    const std::vector<ProviderCase> cases{
        {"sh(wsh(multi)) known", P2sh(P2wsh(multi_ab)), [&](Provider& pr) { pr.Script(P2wsh(multi_ab)).Script(multi_ab); },
         "sh(wsh(multi(2," + a + "," + b + ")))"},
        {"multisig keys keep the script's order", P2sh(P2wsh(multi_ba)), [&](Provider& pr) { pr.Script(P2wsh(multi_ba)).Script(multi_ba); },
         "sh(wsh(multi(2," + b + "," + a + ")))"},
        {"sh of an unknown script", P2sh(multi_ab), [](Provider&) {}, AddrOf(P2sh(multi_ab))},
        {"pkh unknown key", pkh_a, [](Provider&) {}, AddrOf(pkh_a)},
        {"pkh known key with origin", pkh_a, [&](Provider& pr) { pr.Key(a).Origin(a); }, "pkh(" + origin + a + ")"},
        {"sh(wpkh) compressed", P2sh(wpkh_a), [&](Provider& pr) { pr.Key(a).Script(wpkh_a); }, "sh(wpkh(" + a + "))"},
        {"sh(wpkh) uncompressed", P2sh(wpkh_u), [&](Provider& pr) { pr.Key(u).Script(wpkh_u); }, AddrOf(P2sh(wpkh_u))},
        {"wpkh uncompressed at the top", wpkh_u, [&](Provider& pr) { pr.Key(u); }, AddrOf(wpkh_u)},
        {"wsh multi with an uncompressed key", wsh_multi_u, [&](Provider& pr) { pr.Script(BuildMultisigScript(1, {Pub(a), Pub(u)}, false)); },
         AddrOf(wsh_multi_u)},
        {"pk uncompressed in sh", P2sh(ScriptOf("41" + u + "ac")), [&](Provider& pr) { pr.Script(ScriptOf("41" + u + "ac")); },
         "sh(pk(" + u + "))"},
        {"hybrid bare key", hybrid, [](Provider&) {}, "raw(" + Hex(hybrid) + ")"},
        {"checkmodernsig kind 2 over a 44 script", single, [&](Provider& pr) { pr.Mldsa(Hash32(0x5a), 2, a); }, "mldsa87(" + a + ")"},
        {"checkmodernsig kind 44", single, [&](Provider& pr) { pr.Mldsa(Hash32(0x5a), 44, a).Origin(a); }, "mldsa(" + origin + a + ")"},
        {"checkmodernsig kind 87, uncompressed key", single, [&](Provider& pr) { pr.Mldsa(Hash32(0x5a), 87, u); }, AddrOf(single)},
        {"checkmodernpolicy with an uncompressed key", policy, [&](Provider& pr) { pr.Mldsa(hashes[0], 1, b).Mldsa(hashes[1], 1, u); }, AddrOf(policy)},
        {"checkmodernsig kind 3", single, [&](Provider& pr) { pr.Mldsa(Hash32(0x5a), 3, a); }, AddrOf(single)},
        {"checkmodernsig without key information", single, [&](Provider& pr) { pr.Key(a); }, AddrOf(single)},
        {"checkmodernsig without the source key", single,
         [&](Provider& pr) { pr.p.mldsa_key_info.emplace(Hash32(0x5a), MldsaKeyInfo{1, Pub(a).GetID()}); }, AddrOf(single)},
        {"checkmodernpolicy known", policy, [&](Provider& pr) { pr.Mldsa(hashes[0], 1, b).Mldsa(hashes[1], 2, a); },
         "mldsapolicy(1," + b + "," + a + ")"},
        {"checkmodernpolicy type 2", policy87, [&](Provider& pr) { pr.Mldsa(hashes[0], 1, a).Mldsa(hashes[1], 1, b); },
         "mldsapolicy87(2," + a + "," + b + ")"},
        {"checkmodernpolicy one unknown hash", policy, [&](Provider& pr) { pr.Mldsa(hashes[0], 1, a); }, AddrOf(policy)},
        {"13 key hashes", ScriptOf(thirteen), [](Provider&) {}, "raw(" + thirteen + ")"},
        {"policy threshold 0", ScriptOf(k_zero), [&](Provider& pr) { pr.Mldsa(Hash32(0x11), 1, a); }, "raw(" + k_zero + ")"},
        {"ML-DSA script in P2SH", P2sh(single), [&](Provider& pr) { pr.Mldsa(Hash32(0x5a), 1, a).Script(single); }, AddrOf(P2sh(single))},
        {"ML-DSA script in P2WSH", P2wsh(single), [&](Provider& pr) { pr.Mldsa(Hash32(0x5a), 1, a).Script(single); }, AddrOf(P2wsh(single))},
        {"tapscript pk leaf", tap_pk, with_trees, "tr(" + X(a) + ",pk(" + X(b) + "))"},
        {"leaf version other than 0xc0", tap_annex_version, with_trees, "rawtr(" + Hex(tap_annex_version).substr(4) + ")"},
        {"leaf that cannot be inferred", tap_unknown_leaf, with_trees, "rawtr(" + Hex(tap_unknown_leaf).substr(4) + ")"},
        {"output key off the curve", ScriptOf(offcurve), [](Provider&) {}, "raw(" + offcurve + ")"},
        {"3601-byte witness script", P2wsh(big_full), [&](Provider& pr) { pr.Script(big_full); }, AddrOf(P2wsh(big_full))},
        {"miniscript witness script", P2wsh(big), [&](Provider& pr) { pr.Script(big); }, AddrOf(P2wsh(big))},
        {"empty script at the top", CScript{}, [](Provider&) {}, "raw()"},
        {"empty script in P2SH", P2sh(CScript{}), [](Provider& pr) { pr.Script(CScript{}); }, AddrOf(P2sh(CScript{}))},
        {"pkh in wsh with origin", P2wsh(pkh_a), [&](Provider& pr) { pr.Key(a).Origin(a).Script(pkh_a); }, "wsh(pkh(" + origin + a + "))"},
        {"wsh miniscript over a key hash", P2wsh(ScriptOf("21" + b + "ad" + Hex(pkh_a))),
         [&](Provider& pr) { pr.Key(a).Script(ScriptOf("21" + b + "ad" + Hex(pkh_a))); }, "wsh(and_v(v:pk(" + b + "),pkh(" + a + ")))"},
    };
    CheckProviderCases(cases);
    // Nothing inside another form: no fallback there.
    EXPECT_EQ(InferFromScript(CScript{}, ParseScriptContext::P2SH, EmptySigningProvider), nullptr);
    // InferDescriptorForScript answers the same unknown key hash with an address. In an inner
    // context the answer has to be null, because addr() and raw() are only valid as a whole
    // descriptor.
    EXPECT_EQ(InferFromScript(pkh_a, ParseScriptContext::P2WSH, EmptySigningProvider), nullptr);
    EXPECT_EQ(InferFromScript(single, ParseScriptContext::P2WPKH, EmptySigningProvider), nullptr);
    // In a leaf the key form, never the miniscript pk_k; and multi_a of 32-byte keys.
    const auto leaf = InferFromScript(ScriptOf("20" + X(b) + "ac"), ParseScriptContext::P2TR, EmptySigningProvider);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->ToString(), AppendDescriptorChecksum("pk(" + X(b) + ")"));
    // Reads as key b, OP_CHECKSIG, key a, OP_CHECKSIGADD (ba), OP_2, OP_NUMEQUAL (9c), which is
    // multi_a(2,b,a) with the keys in script order.
    const CScript multi_a = ScriptOf("20" + X(b) + "ac20" + X(a) + "ba529c");
    const auto ma = InferFromScript(multi_a, ParseScriptContext::P2TR, EmptySigningProvider);
    ASSERT_TRUE(ma);
    EXPECT_EQ(ma->ToString(), AppendDescriptorChecksum("multi_a(2," + X(b) + "," + X(a) + ")"));
}

TEST_F(DescriptorInferTests, KeysOffTheCurveGiveNoKey)
{
    // The x coordinate below is of no point on the curve: a key of it in any place in a script
    // makes inference fall back to the address or raw form, which the parser reads back.
    const std::string off = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cf03ca7abac09b95c709ee5";
    // The X of KEY_G merely fills the place of Y, to reach the 65 bytes of an uncompressed key.
    const std::string off_uncompressed = "04" + X(off) + X(KEY_G);
    const std::string a = KEY_G, b = KEY_2G;
    // The cases below would prove nothing if these keys were valid, so the premise is checked
    // first.
    ASSERT_FALSE(Pub(off).IsFullyValid());
    ASSERT_FALSE(Pub(off_uncompressed).IsFullyValid());
    const CScript pk_off = ScriptOf("21" + off + "ac");
    const CScript multi_off = ScriptOf("5121" + off + "51ae");
    // The first key is good and the second is not, so looking at the first key alone would wrongly
    // give multi().
    const CScript multi_off_second = ScriptOf("5221" + a + "21" + off + "52ae");
    // In this script and the next the bad key is hidden behind its hash. The provider does know
    // it, so the expected address shows that finding a key is not enough; it must also be a point
    // on the curve.
    const CScript pkh_off = ScriptForDestination(PKHash(Pub(off).GetID()));
    const CScript wpkh_off = ScriptForDestination(WitnessV0KeyHash(Pub(off).GetID()));
    const CScript miniscript_off = ScriptOf("21" + off + "ad21" + a + "ac");
    const CScript single = ModernSigScript(Hash32(0x5a), 1, 1);

    Provider trees;
    // The internal key is valid in all three trees, so the output keys are valid too. A bad key in
    // the leaf therefore costs only the tree, and the result is rawtr(), not raw().
    const CScript tap_pk = trees.Leaf(ScriptOf("20" + X(off) + "ac"), TAPROOT_LEAF_TAPSCRIPT, a);
    const CScript tap_multi_a = trees.Leaf(ScriptOf("20" + X(b) + "ac20" + X(off) + "ba519c"), TAPROOT_LEAF_TAPSCRIPT, a);
    const CScript tap_miniscript = trees.Leaf(ScriptOf("20" + X(off) + "ad20" + X(b) + "ac"), TAPROOT_LEAF_TAPSCRIPT, a);
    const auto with_trees = [&trees](Provider& pr) { pr.p.tr_trees = trees.p.tr_trees; };
    // The fallback depends on the outer script: bare key and multisig scripts end as raw(), hashed
    // outputs as their address, and taproot outputs as rawtr().
    const std::vector<ProviderCase> cases{
        {"bare key", pk_off, [](Provider&) {}, "raw(" + Hex(pk_off) + ")"},
        {"bare uncompressed key", ScriptOf("41" + off_uncompressed + "ac"), [](Provider&) {}, "raw(41" + off_uncompressed + "ac)"},
        {"bare multisig", multi_off, [](Provider&) {}, "raw(" + Hex(multi_off) + ")"},
        {"bare multisig, second key", multi_off_second, [](Provider&) {}, "raw(" + Hex(multi_off_second) + ")"},
        {"sh(pk)", P2sh(pk_off), [&](Provider& pr) { pr.Script(pk_off); }, AddrOf(P2sh(pk_off))},
        {"sh(multi)", P2sh(multi_off), [&](Provider& pr) { pr.Script(multi_off); }, AddrOf(P2sh(multi_off))},
        {"wsh(multi)", P2wsh(multi_off_second), [&](Provider& pr) { pr.Script(multi_off_second); }, AddrOf(P2wsh(multi_off_second))},
        {"pkh of a known key", pkh_off, [&](Provider& pr) { pr.Key(off); }, AddrOf(pkh_off)},
        {"wpkh of a known key", wpkh_off, [&](Provider& pr) { pr.Key(off); }, AddrOf(wpkh_off)},
        {"wsh miniscript", P2wsh(miniscript_off), [&](Provider& pr) { pr.Script(miniscript_off); }, AddrOf(P2wsh(miniscript_off))},
        {"wsh miniscript over a key hash", P2wsh(ScriptOf("21" + b + "ad" + Hex(pkh_off))),
         [&](Provider& pr) { pr.Key(off).Script(ScriptOf("21" + b + "ad" + Hex(pkh_off))); }, AddrOf(P2wsh(ScriptOf("21" + b + "ad" + Hex(pkh_off))))},
        {"ML-DSA key from a key off the curve", single, [&](Provider& pr) { pr.Mldsa(Hash32(0x5a), 1, off); }, AddrOf(single)},
        {"tapscript pk leaf", tap_pk, with_trees, "rawtr(" + Hex(tap_pk).substr(4) + ")"},
        {"tapscript multi_a leaf", tap_multi_a, with_trees, "rawtr(" + Hex(tap_multi_a).substr(4) + ")"},
        {"tapscript miniscript leaf", tap_miniscript, with_trees, "rawtr(" + Hex(tap_miniscript).substr(4) + ")"},
    };
    CheckProviderCases(cases);
    // The same leaves over a key on the curve are inferred as such.
    const auto leaf = InferFromScript(ScriptOf("20" + X(b) + "ad20" + X(a) + "ac"), ParseScriptContext::P2TR, EmptySigningProvider);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->ToString(), AppendDescriptorChecksum("and_v(v:pk(" + X(b) + "),pk(" + X(a) + "))"));
}

namespace {

/**
 * Every script of text at pos, inferred from what expanding it filled in, gives a descriptor that
 * prints a text the parser reads back and, expanded at pos, gives that script again. ML-DSA keys are
 * derived from the secret of the key expression and its place in the descriptor: the inferred
 * constant key of an extended key, or a policy's keys in key-hash order, name other ML-DSA keys, so
 * those are checked for their form only.
 */
void CheckInferenceAgreesWithExpansion(const std::string& text, int pos)
{
    SCOPED_TRACE(text + " at " + std::to_string(pos));
    FlatSigningProvider keys;
    std::string error;
    const auto descs = ParseDescriptor(text, keys, error);
    ASSERT_FALSE(descs.empty()) << error;
    std::vector<CScript> scripts;
    FlatSigningProvider expanded;
    ASSERT_TRUE(descs[0]->Expand(pos, keys, scripts, expanded));
    // The inferred ML-DSA and key forms expand again with the same secrets.
    FlatSigningProvider secrets = keys;
    expanded.MergeFrom(std::move(secrets));
    // A text that names keys or scripts must be inferred as something better than an address or
    // raw bytes, since the expansion supplied all that is needed. Texts that are addr() or raw()
    // to begin with are exempt.
    const bool plain = !text.starts_with("addr(") && !text.starts_with("raw(");
    const bool mldsa = text.starts_with("mldsa");
    const bool reexpands = !mldsa || (!text.starts_with("mldsapolicy") && text.find("/*") == std::string::npos);
    // combo() expands to several scripts, and each must be inferred on its own.
    for (const CScript& script : scripts) {
        const auto inferred = InferDescriptorForScript(script, expanded);
        ASSERT_TRUE(inferred);
        const std::string inferred_text = inferred->ToString();
        SCOPED_TRACE(inferred_text);
        if (plain) {
            EXPECT_FALSE(inferred_text.starts_with("addr(") || inferred_text.starts_with("raw("));
        }
        if (mldsa) {
            EXPECT_TRUE(inferred_text.starts_with(text.substr(0, text.find('('))));
        }
        if (reexpands) {
            std::vector<CScript> again;
            FlatSigningProvider out;
            ASSERT_TRUE(inferred->Expand(pos, expanded, again, out));
            // The inferred descriptor is for one script, so even for combo() it must expand to
            // exactly that script and nothing more.
            EXPECT_EQ(again, std::vector<CScript>{script});
        }
        ExpectReadsBack(inferred_text);
    }
}

} // namespace

TEST_F(DescriptorInferTests, InferenceAgreesWithExpansion)
{
    std::vector<std::string> wifs;
    for (unsigned char i = 1; i <= 6; ++i) {
        CKey key;
        std::vector<unsigned char> secret(32, 0);
        secret[31] = i;
        key.SetSecret(secret, true);
        wifs.push_back(EncodeSecret(key));
    }
    CExtKey root;
    // A fixed seed gives the same extended key, and so the same corpus, on each run.
    const std::vector<unsigned char> seed(32, 0x5c);
    root.FromSeed(std::as_bytes(std::span{seed}));
    const std::string xprv = EncodeExtendedKey(root);
    // Only A carries a key origin, so the forms that use it also test that origins survive
    // expansion and inference.
    const std::string A = "[d34db33f/1h]" + wifs[0], B = wifs[1], C = wifs[2], D = wifs[3];
    const std::string corpus[] = {
        "pk(" + A + ")", "pkh(" + xprv + "/44h/0h/*)", "wpkh([aabbccdd/84h]" + xprv + "/0/*)", "sh(wpkh(" + B + "))", "combo(" + A + ")",
        "multi(2," + A + "," + B + "," + C + ")", "sortedmulti(1," + xprv + "/1/*," + A + ")", "sh(multi(1," + A + "," + B + "))",
        "wsh(multi(2," + A + "," + xprv + "/2/*))", "sh(wsh(sortedmulti(1," + A + "," + B + ")))", "tr(" + A + ")",
        "tr(" + A + ",{pk(" + B + "),multi_a(1," + C + "," + D + ")})", "tr(" + xprv + "/3/*,{sortedmulti_a(1," + C + "," + D + "),{and_v(v:pk(" + B +
            "),older(144)),pkh(" + A + ")}})",
        "rawtr(" + B + ")", "wsh(and_v(v:pk(" + A + "),pk(" + B + ")))", "wsh(or_d(pk(" + A + "),and_v(v:pkh(" + B + "),older(1000))))",
        "sh(wsh(thresh(2,pk(" + A + "),s:pk(" + B + "),sln:older(12))))", "mldsa(" + xprv + "/0/*)", "mldsa87(" + A + ")",
        "mldsapolicy(2," + A + "," + B + "," + C + ")", "mldsapolicy87(1," + xprv + "/5/*," + B + ")", "raw(6a)",
    };
    for (const std::string& text : corpus) {
        // Texts with a wildcard derive different keys at positions 0 and 1, so each of them is
        // tested with two sets of scripts.
        for (const int pos : {0, 1}) CheckInferenceAgreesWithExpansion(text, pos);
    }

    // Random descriptors of every single-script form over random keys, from a fixed seed.
    std::mt19937 rng{20261216};
    // About one key in four is uncompressed. Only pk() and pkh() below take keys straight from
    // here.
    const auto key = [&] {
        CKey k;
        std::vector<unsigned char> secret(32);
        for (auto& byte : secret) byte = static_cast<unsigned char>(rng());
        k.SetSecret(secret, rng() % 4 != 0);
        return k;
    };
    // Draws again until the key is compressed, as the segwit and taproot forms require.
    const auto compressed = [&] {
        CKey k = key();
        while (!k.IsCompressed()) k = key();
        return EncodeSecret(k);
    };
    // Every key gets a leading comma, so the list follows a threshold directly: "multi(2" +
    // ",K1,K2" + ")".
    const auto keys = [&](size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += "," + compressed();
        return out;
    };
    // The ranges are chosen so that a threshold cannot exceed the number of keys: multi() asks for
    // 1 or 2 of 2 or 3 keys, sh(multi()) for 1 to 3 of 3 to 7, and multi_a() for 1 or 2 of 2 to 5.
    // The after() value stays between 1 and 400000, in the range that is read as a block height.
    const std::function<std::string()> forms[] = {
        [&] { return "pk(" + EncodeSecret(key()) + ")"; },
        [&] { return "pkh(" + EncodeSecret(key()) + ")"; },
        [&] { return "wpkh(" + compressed() + ")"; },
        [&] { return "sh(wpkh(" + compressed() + "))"; },
        [&] { return "multi(" + std::to_string(1 + rng() % 2) + keys(2 + rng() % 2) + ")"; },
        [&] { return "sh(multi(" + std::to_string(1 + rng() % 3) + keys(3 + rng() % 5) + "))"; },
        [&] { return "wsh(multi(" + std::to_string(1 + rng() % 3) + keys(3 + rng() % 8) + "))"; },
        [&] { return "sh(wsh(pkh(" + compressed() + ")))"; },
        [&] { return "tr(" + compressed() + ")"; },
        [&] { return "tr(" + compressed() + ",{pk(" + compressed() + "),multi_a(" + std::to_string(1 + rng() % 2) + keys(2 + rng() % 4) + ")})"; },
        [&] { return "rawtr(" + compressed() + ")"; },
        [&] { return "wsh(and_v(v:pk(" + compressed() + "),or_b(pk(" + compressed() + "),s:pk(" + compressed() + "))))"; },
        [&] { return "tr(" + compressed() + ",and_v(v:pk(" + compressed() + "),after(" + std::to_string(1 + rng() % 400000) + ")))"; },
        [&] { return std::string(rng() % 2 ? "mldsa87(" : "mldsa(") + compressed() + ")"; },
        [&] { return std::string(rng() % 2 ? "mldsapolicy87(" : "mldsapolicy(") + "1" + keys(1 + rng() % 3) + ")"; },
    };
    // Four rounds over the 15 forms make 60 descriptors, each with newly drawn keys and a position
    // from 0 to 999.
    for (int round = 0; round < 4; ++round) {
        for (const auto& form : forms) CheckInferenceAgreesWithExpansion(form(), static_cast<int>(rng() % 1000));
    }
}

} // namespace descriptor_infer_tests
