/*
 * Tests the descriptor forms, from pk and multi to sh, wsh and tr, on their text, output scripts,
 * size estimates and the entries they add to a signing provider. Helper functions wrap fixed
 * public keys or a seeded root key in key providers, which the forms then own. Expand turns a form
 * and a position into scripts plus provider entries and can fill a cache, from which
 * ExpandFromCache repeats the result without private keys. Success replaces the caller's scripts
 * and adds to the provider's entries; failure leaves both as they were.
 */
#include <script/descriptor_forms.h>

#include <addresstype.h>
#include <chainparams.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/descriptor_keys.h>
#include <script/signingprovider.h>
#include <util/chaintype.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace descriptor_forms_tests {

using Keys = std::vector<std::unique_ptr<PubkeyProvider>>;
using Subs = std::vector<std::unique_ptr<DescriptorImpl>>;

// The points 1·G to 5·G, and the x coordinate of none.
const std::string K1 = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string K2 = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
const std::string K3 = "02f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";
const std::string K4 = "02e493dbf1c10d80f3581e4904930b1404cc6c13900ee0758474fa94abe8c4cd13";
const std::string K5 = "022f8bde4d1a07209355b4a7250a5c5128e88b84bddc619ab7cba8d569b240efe4";
// The same point as K1 with its y coordinate written out, 65 bytes instead of 33. The bytes
// differ, so its hash and key id differ too.
const std::string U1 = "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                       "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
// For x = 5 the curve equation asks for a square root of 5·5·5 + 7 = 132, which does not exist in
// the field, so no public key has this x.
const std::string X_OFF_CURVE = "0000000000000000000000000000000000000000000000000000000000000005";
// HASH160 of K1 and of U1.
const std::string H1 = "751e76e8199196d454941c45d1b3a323f1433bd6";
const std::string HU1 = "91b24bf9f5288532960ac687abb035127b1d28a5";

// Drops the prefix byte, two hex digits, which turns a compressed key into its 64-digit x. Given
// U1 it would return x and y together.
std::string X(const std::string& key) { return key.substr(2); }

CPubKey Pub(const std::string& hex) { return CPubKey{ParseHex(hex)}; }

std::string Hex(const CScript& script) { return HexStr(std::span<const unsigned char>{script.data(), script.size()}); }

std::string Hex(const CPubKey& key) { return HexStr(std::span<const unsigned char>{key.data(), key.size()}); }

std::string Hex(const XOnlyPubKey& key) { return HexStr(std::span<const unsigned char>{key.begin(), key.end()}); }

CScript ScriptFromHex(const std::string& hex)
{
    const std::vector<unsigned char> bytes = ParseHex(hex);
    return CScript(bytes.begin(), bytes.end());
}

std::unique_ptr<PubkeyProvider> Const(const std::string& hex, uint32_t index = 0)
{
    return std::make_unique<ConstPubkeyProvider>(index, Pub(hex), /*xonly=*/false);
}

/** An x-only key of a taproot context: the provider holds the even key of the 32 bytes. */
std::unique_ptr<PubkeyProvider> XOnly(const std::string& x_hex, uint32_t index = 0)
{
    return std::make_unique<ConstPubkeyProvider>(index, Pub("02" + x_hex), /*xonly=*/true);
}

std::unique_ptr<PubkeyProvider> WithOrigin(std::unique_ptr<PubkeyProvider> inner, uint32_t fingerprint, KeyPath path)
{
    KeyOriginInfo info;
    // Writes the number with its highest byte first: 0x01020304 becomes 01 02 03 04, with shifts
    // of 24, 16, 8 and 0.
    for (int i = 0; i < 4; ++i) info.fingerprint[i] = static_cast<unsigned char>(fingerprint >> (24 - 8 * i));
    info.path = std::move(path);
    return std::make_unique<OriginPubkeyProvider>(0, std::move(info), std::move(inner), /*apostrophe=*/false);
}

// Providers are held by unique_ptr, and a braced list for a vector would have to copy them. Taking
// them by value and moving each into place avoids that, and the fold over the comma runs left to
// right, so keys keep their written order.
template <typename... P>
Keys KeyList(P... providers)
{
    Keys keys;
    (keys.push_back(std::move(providers)), ...);
    return keys;
}

template <typename... D>
Subs SubList(D... descs)
{
    Subs subs;
    (subs.push_back(std::move(descs)), ...);
    return subs;
}

/** The text before "#", checking that a well-formed checksum follows. */
std::string Body(const std::string& text)
{
    const size_t hash = text.find('#');
    EXPECT_NE(hash, std::string::npos) << text;
    // One # and eight characters make nine. These checks are EXPECT because the ASSERT macros
    // return without a value and so do not compile in a function that returns a string.
    EXPECT_EQ(text.size(), hash + 9) << text;
    return text.substr(0, hash);
}

std::vector<std::string> ScriptHexes(const std::vector<CScript>& scripts)
{
    std::vector<std::string> ret;
    for (const CScript& s : scripts) ret.push_back(Hex(s));
    return ret;
}

// Builds the hex of a multisig script: the threshold opcode, each key behind 21 (a push of 33
// bytes), the key count and ae for OP_CHECKMULTISIG. It fits compressed keys only. 52 and 53 stand
// for OP_2 and OP_3, so a 2-of-3 takes 1 + 3 · 34 + 1 + 1 = 105 bytes.
std::string MultiScript(const std::string& k, const std::vector<std::string>& keys, const std::string& n)
{
    std::string ret = k;
    for (const std::string& key : keys) ret += "21" + key;
    return ret + n + "ae";
}

class DescriptorFormsTest : public ::testing::Test
{
protected:
    SigningContextGuard m_signing;
    CExtKey m_root;

    void SetUp() override
    {
        // Address, extended key and private key texts depend on the chosen chain, which is global
        // state, so it is set before a test builds a text.
        SelectChainParams(ChainType::MAIN);
        const std::vector<unsigned char> seed(32, 0x5c);
        m_root.FromSeed(std::as_bytes(std::span{seed}));
    }

    /** The root extended key with a path and wildcard; apostrophe picks the hardened marker written. */
    std::unique_ptr<PubkeyProvider> Ext(KeyPath path, DeriveType derive, uint32_t index = 0, bool apostrophe = false) const
    {
        // The index is where the provider files its cache entries; two extended keys in one
        // descriptor need different ones when a cache takes part.
        return std::make_unique<VEP32PubkeyProvider>(index, m_root.ToExtPubKey(), std::move(path), derive, apostrophe);
    }

    std::string XpubText() const { return EncodeExtendedPubKey(m_root.ToExtPubKey()); }

    /** A provider that holds the root's private key, so hardened steps derive. */
    FlatSigningProvider RootKeys() const
    {
        FlatSigningProvider keys;
        // Private keys are filed by the id of their public key, so the root goes under its own id,
        // not under that of a derived key.
        keys.keys.emplace(m_root.key.GetPubKey().GetID(), m_root.key);
        return keys;
    }

    static CKey Secret(unsigned char n, bool compressed = true)
    {
        std::vector<unsigned char> secret(32, 0);
        // The number goes into the last, lowest byte, so Secret(1) belongs to the generator point
        // K1 and Secret(2) to K2. Zero is not a valid private key.
        secret[31] = n;
        CKey key;
        key.SetSecret(secret, compressed);
        return key;
    }
};

// One row of the table in FormsTable. An empty text or an empty script list means that the loop
// skips this comparison; a list with one empty string does expect one script, of no bytes, as
// raw() gives.
struct FormCase {
    std::string label;
    std::function<std::unique_ptr<DescriptorImpl>()> make;
    std::string text;
    std::vector<std::string> scripts;
    std::optional<OutputType> type;
    bool single;
    bool solvable;
    std::optional<int64_t> script_size;
    // Bytes needed to satisfy the script, pushes included. An ECDSA signature counts 71 bytes, or
    // 72 for the largest, plus 1 for its push. For pkh with a compressed key that is 72 + 1 + 33 =
    // 106. A Schnorr signature counts 65 plus 1 in both columns.
    std::array<std::optional<int64_t>, 2> sat_size; //!< without, with largest signatures
    // The same in weight units: scriptSig bytes count four times, witness bytes once. So pkh gives
    // 4 · 106 = 424 and wpkh 106. sh(wpkh) also pushes its 22-byte script in the scriptSig, 4 · 23
    // + 106 = 198.
    std::array<std::optional<int64_t>, 2> sat_weight;
    // Counts stack elements, including the scripts that are revealed: a multi with threshold 2
    // needs two signatures and the extra empty element, which makes 3; wsh adds its script for 4
    // and sh one more for 5.
    std::optional<int64_t> sat_elems;
};

TEST_F(DescriptorFormsTest, FormsTable)
{
    const auto multi_2of3 = [] { return std::make_unique<MultisigDescriptor>(2, KeyList(Const(K1), Const(K2), Const(K3))); };
    const std::string multi_2of3_script = MultiScript("52", {K1, K2, K3}, "53");
    const std::string wpkh1 = "0014" + H1;
    const std::string pkh1 = "76a914" + H1 + "88ac";
    // Makes 1-of-n scripts of 3 + 34n bytes, 241 for n = 7 and 275 for n = 8, one on each side of
    // 252, the largest length whose prefix takes one byte. Only the size matters here, so keys may
    // repeat; n must not exceed the eight in the list.
    const auto wide_multi = [](size_t n) {
        Keys keys;
        const std::string all[] = {K1, K2, K3, K4, K5, K1, K2, K3};
        for (size_t i = 0; i < n; ++i) keys.push_back(Const(all[i]));
        return std::make_unique<MultisigDescriptor>(1, std::move(keys));
    };
    const CTxDestination addr_dest = WitnessV0KeyHash{CKeyID{uint160{ParseHex(H1)}}};
    const std::string addr = EncodeAddress(addr_dest);
    // Makes sure that the address text and the destination stand for each other before the addr
    // row relies on both.
    ASSERT_EQ(DecodeAddress(addr), addr_dest);

    // In sortedmulti the text keeps the written order K2, K1 while the script has K1 first:
    // sorting concerns the script alone. For sortedmulti_a the size is two signatures of 66 bytes
    // and one empty element for the key that does not sign, 2 · 66 + 1 = 133. An uncompressed key
    // costs 65 + 1 bytes instead of 33 + 1, which turns 106 into 138 for pkh, and its combo leaves
    // out both segwit scripts.
    const FormCase cases[] = {
        {"pk compressed", [] { return std::make_unique<PKDescriptor>(Const(K1)); }, "pk(" + K1 + ")", {"21" + K1 + "ac"},
         std::nullopt, true, true, 35, {72, 73}, {288, 292}, 1},
        {"pk uncompressed", [] { return std::make_unique<PKDescriptor>(Const(U1)); }, "pk(" + U1 + ")", {"41" + U1 + "ac"},
         std::nullopt, true, true, 67, {72, 73}, {288, 292}, 1},
        {"pk x-only", [] { return std::make_unique<PKDescriptor>(XOnly(X(K1)), /*xonly=*/true); }, "pk(" + X(K1) + ")",
         {"20" + X(K1) + "ac"}, std::nullopt, true, true, 34, {66, 66}, {264, 264}, 1},
        {"pkh compressed", [] { return std::make_unique<PKHDescriptor>(Const(K1)); }, "pkh(" + K1 + ")", {pkh1},
         OutputType::LEGACY, true, true, 25, {106, 107}, {424, 428}, 2},
        {"pkh uncompressed", [] { return std::make_unique<PKHDescriptor>(Const(U1)); }, "pkh(" + U1 + ")",
         {"76a914" + HU1 + "88ac"}, OutputType::LEGACY, true, true, 25, {138, 139}, {552, 556}, 2},
        {"wpkh", [] { return std::make_unique<WPKHDescriptor>(Const(K1)); }, "wpkh(" + K1 + ")", {wpkh1},
         OutputType::BECH32, true, true, 22, {106, 107}, {106, 107}, 2},
        {"combo compressed", [] { return std::make_unique<ComboDescriptor>(Const(K1)); }, "combo(" + K1 + ")",
         {"21" + K1 + "ac", pkh1, wpkh1, "a914bcfeb728b584253d5f3f70bcb780e9ef218a68f487"}, std::nullopt, false, true,
         std::nullopt, {}, {}, std::nullopt},
        {"combo uncompressed", [] { return std::make_unique<ComboDescriptor>(Const(U1)); }, "combo(" + U1 + ")",
         {"41" + U1 + "ac", "76a914" + HU1 + "88ac"}, std::nullopt, false, true, std::nullopt, {}, {}, std::nullopt},
        {"multi one key", [] { return std::make_unique<MultisigDescriptor>(1, KeyList(Const(K1))); }, "multi(1," + K1 + ")",
         {MultiScript("51", {K1}, "51")}, std::nullopt, true, true, 37, {73, 74}, {292, 296}, 2},
        {"multi written order", [] { return std::make_unique<MultisigDescriptor>(2, KeyList(Const(K2), Const(K1))); },
         "multi(2," + K2 + "," + K1 + ")", {MultiScript("52", {K2, K1}, "52")}, std::nullopt, true, true, 71, {145, 147},
         {580, 588}, 3},
        {"sortedmulti", [] { return std::make_unique<MultisigDescriptor>(2, KeyList(Const(K2), Const(K1)), /*sorted=*/true); },
         "sortedmulti(2," + K2 + "," + K1 + ")", {MultiScript("52", {K1, K2}, "52")}, std::nullopt, true, true, 71,
         {145, 147}, {580, 588}, 3},
        {"multi_a one key", [] { return std::make_unique<MultiADescriptor>(1, KeyList(XOnly(X(K1)))); },
         "multi_a(1," + X(K1) + ")", {"20" + X(K1) + "ac519c"}, std::nullopt, true, true, 36, {66, 66},
         {std::nullopt, std::nullopt}, 1},
        {"sortedmulti_a",
         [] { return std::make_unique<MultiADescriptor>(2, KeyList(XOnly(X(K3)), XOnly(X(K1)), XOnly(X(K2))), /*sorted=*/true); },
         "sortedmulti_a(2," + X(K3) + "," + X(K1) + "," + X(K2) + ")",
         {"20" + X(K1) + "ac20" + X(K2) + "ba20" + X(K3) + "ba529c"}, std::nullopt, true, true, 104, {133, 133},
         {std::nullopt, std::nullopt}, 3},
        {"sh(wpkh)", [] { return std::make_unique<SHDescriptor>(std::make_unique<WPKHDescriptor>(Const(K1))); },
         "sh(wpkh(" + K1 + "))", {"a914bcfeb728b584253d5f3f70bcb780e9ef218a68f487"}, OutputType::P2SH_SEGWIT, true, true, 23,
         {}, {198, 199}, 3},
        {"sh(pkh)", [] { return std::make_unique<SHDescriptor>(std::make_unique<PKHDescriptor>(Const(K1))); },
         "sh(pkh(" + K1 + "))", {"a914cd7b44d0b03f2d026d1e586d7ae18903b0d385f687"}, OutputType::LEGACY, true, true, 23, {},
         {4 * 26 + 4 * 106, 4 * 26 + 4 * 107}, 3},
        {"sh(multi(1,K))", [] { return std::make_unique<SHDescriptor>(std::make_unique<MultisigDescriptor>(1, KeyList(Const(K1)))); },
         "sh(multi(1," + K1 + "))", {"a91483eebb7d79aa1d388e3b0ac65b98ac580c4da01a87"}, OutputType::LEGACY, true, true, 23, {},
         {444, 448}, 3},
        {"wsh 2-of-3", [&] { return std::make_unique<WSHDescriptor>(multi_2of3()); }, "wsh(multi(2," + K1 + "," + K2 + "," + K3 + "))",
         {"002012c2ffbc6ec1cf5d746dfbd49b1063356212ea55f43023ffc0145934af20c572"}, OutputType::BECH32, true, true, 34,
         {251, 253}, {251, 253}, 4},
        {"sh(wsh 2-of-3)", [&] { return std::make_unique<SHDescriptor>(std::make_unique<WSHDescriptor>(multi_2of3())); },
         "sh(wsh(multi(2," + K1 + "," + K2 + "," + K3 + ")))", {"a914c95ef7c9117a56571c2ddc44e5fd8ba29d45989387"},
         OutputType::P2SH_SEGWIT, true, true, 23, {}, {391, 393}, 5},
        // 241 and 275 bytes of inner script: a length prefix of 1 and of 3 bytes.
        {"wsh 241-byte script", [&] { return std::make_unique<WSHDescriptor>(wide_multi(7)); }, "", {}, OutputType::BECH32, true,
         true, 34, {73 + 241 + 1, 74 + 241 + 1}, {315, 316}, 3},
        {"wsh 275-byte script", [&] { return std::make_unique<WSHDescriptor>(wide_multi(8)); }, "", {}, OutputType::BECH32, true,
         true, 34, {73 + 275 + 3, 74 + 275 + 3}, {351, 352}, 3},
        {"addr", [&] { return std::make_unique<AddressDescriptor>(addr_dest); }, "addr(" + addr + ")", {wpkh1}, OutputType::BECH32,
         true, false, 22, {}, {}, std::nullopt},
        {"raw p2pkh", [&] { return std::make_unique<RawDescriptor>(ScriptForDestination(PKHash(CKeyID{uint160{ParseHex(H1)}}))); },
         "raw(" + pkh1 + ")", {pkh1}, OutputType::LEGACY, true, false, 25, {}, {}, std::nullopt},
        {"raw empty", [] { return std::make_unique<RawDescriptor>(CScript{}); }, "raw()", {""}, std::nullopt, true, false, 0, {}, {},
         std::nullopt},
        {"raw nulldata", [] { return std::make_unique<RawDescriptor>(CScript{} << OP_RETURN); }, "raw(6a)", {"6a"}, std::nullopt, true,
         false, 1, {}, {}, std::nullopt},
        {"tr key only", [] { return std::make_unique<TRDescriptor>(XOnly(X(K1)), Subs{}, std::vector<int>{}); }, "tr(" + X(K1) + ")",
         {"5120da4710964f7852695de2da025290e24af6d8c281de5a0b902b7135fd9fd74d21"}, OutputType::BECH32M, true, true, 34, {}, {66, 66}, 1},
        {"rawtr", [] { return std::make_unique<RawTRDescriptor>(XOnly(X(K2))); }, "rawtr(" + X(K2) + ")", {"5120" + X(K2)},
         OutputType::BECH32M, true, true, 34, {}, {66, 66}, 1},
    };

    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.label);
        const auto desc = c.make();
        if (!c.text.empty()) {
            EXPECT_EQ(Body(desc->ToString()), c.text);
            // No row has a hardened step, whose marker the compat format may change, so both texts
            // agree.
            EXPECT_EQ(Body(desc->ToString(/*compat_format=*/true)), c.text);
            std::string normalized;
            EXPECT_TRUE(desc->ToNormalizedString(EmptySigningProvider, normalized));
            EXPECT_EQ(normalized, desc->ToString());
        }
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        ASSERT_TRUE(desc->Expand(0, EmptySigningProvider, scripts, out));
        if (!c.scripts.empty()) {
            EXPECT_EQ(ScriptHexes(scripts), c.scripts);
        }
        if (c.script_size) {
            ASSERT_EQ(scripts.size(), 1u);
            EXPECT_EQ(static_cast<int64_t>(scripts[0].size()), *c.script_size);
        }
        EXPECT_EQ(desc->GetOutputType(), c.type);
        EXPECT_EQ(desc->IsSingleType(), c.single);
        EXPECT_EQ(desc->IsSolvable(), c.solvable);
        EXPECT_FALSE(desc->IsRange());
        EXPECT_EQ(desc->ScriptSize(), c.script_size);
        for (int u = 0; u < 2; ++u) {
            SCOPED_TRACE(u);
            EXPECT_EQ(desc->MaxSatisfactionSize(u == 1), c.sat_size[u]);
            EXPECT_EQ(desc->MaxSatWeight(u == 1), c.sat_weight[u]);
        }
        EXPECT_EQ(desc->MaxSatElems(), c.sat_elems);
    }
}

TEST_F(DescriptorFormsTest, ProviderEntriesOfScripts)
{
    // combo of a compressed key files its wpkh script; of an uncompressed key, no script.
    {
        FlatSigningProvider out;
        std::vector<CScript> scripts;
        ASSERT_TRUE(ComboDescriptor{Const(K1)}.Expand(0, EmptySigningProvider, scripts, out));
        ASSERT_EQ(out.scripts.size(), 1u);
        EXPECT_EQ(Hex(out.scripts.begin()->second), "0014" + H1);
        // Scripts come in the order pk, pkh, wpkh and sh(wpkh), so index 2 is the one that
        // sh(wpkh) needs when spending.
        EXPECT_EQ(out.scripts.begin()->first, CScriptID(scripts[2]));
        ASSERT_TRUE(ComboDescriptor{Const(U1)}.Expand(0, EmptySigningProvider, scripts, out));
        EXPECT_EQ(out.scripts.size(), 1u);
        // out is used again on purpose: K1 and U1 are one point, but their serializations hash to
        // two ids and so give two entries.
        EXPECT_EQ(out.pubkeys.size(), 2u);
    }
    // sh(pkh(K)) files the pkh script under its 160-bit id and K in the public keys; wsh files under the 160-bit id too.
    {
        FlatSigningProvider out;
        std::vector<CScript> scripts;
        SHDescriptor sh{std::make_unique<PKHDescriptor>(Const(K1))};
        ASSERT_TRUE(sh.Expand(0, EmptySigningProvider, scripts, out));
        ASSERT_EQ(scripts.size(), 1u);
        EXPECT_EQ(scripts[0].size(), 23u);
        const CScript inner = ScriptFromHex("76a914" + H1 + "88ac");
        ASSERT_EQ(out.scripts.count(CScriptID(inner)), 1u);
        EXPECT_EQ(out.pubkeys.count(Pub(K1).GetID()), 1u);
        EXPECT_EQ(out.origins.count(Pub(K1).GetID()), 1u);

        WSHDescriptor wsh{std::make_unique<PKDescriptor>(Const(K2))};
        ASSERT_TRUE(wsh.Expand(0, EmptySigningProvider, scripts, out));
        EXPECT_EQ(out.scripts.count(CScriptID(ScriptFromHex("21" + K2 + "ac"))), 1u);
    }
    // multi, multi_a, addr and raw add no script and no public key.
    {
        FlatSigningProvider out;
        std::vector<CScript> scripts;
        ASSERT_TRUE(MultisigDescriptor(1, KeyList(Const(K1))).Expand(0, EmptySigningProvider, scripts, out));
        ASSERT_TRUE(MultiADescriptor(1, KeyList(XOnly(X(K2)))).Expand(0, EmptySigningProvider, scripts, out));
        ASSERT_TRUE(RawDescriptor(CScript{} << OP_1).Expand(0, EmptySigningProvider, scripts, out));
        EXPECT_TRUE(out.scripts.empty());
        EXPECT_TRUE(out.pubkeys.empty());
        // Origins are filed for K1 and K2 even though neither form files the key itself; the raw
        // script has no key and adds none.
        EXPECT_EQ(out.origins.size(), 2u);
    }
}

TEST_F(DescriptorFormsTest, RepeatedExpansionKeepsOneEntryPerKey)
{
    const std::function<std::unique_ptr<DescriptorImpl>()> makers[] = {
        [] { return std::make_unique<PKDescriptor>(Const(K1)); },
        [] { return std::make_unique<PKHDescriptor>(Const(K1)); },
        [] { return std::make_unique<WPKHDescriptor>(Const(K1)); },
        [] { return std::make_unique<ComboDescriptor>(Const(K1)); },
    };
    for (const auto& make : makers) {
        const auto desc = make();
        SCOPED_TRACE(desc->ToString());
        FlatSigningProvider out;
        std::vector<CScript> first;
        std::vector<CScript> second;
        ASSERT_TRUE(desc->Expand(0, EmptySigningProvider, first, out));
        ASSERT_TRUE(desc->Expand(0, EmptySigningProvider, second, out));
        EXPECT_EQ(first, second);
        EXPECT_EQ(out.pubkeys.size(), 1u);
        EXPECT_EQ(out.origins.size(), 1u);
    }
}

TEST_F(DescriptorFormsTest, Renderings)
{
    FlatSigningProvider keys;
    const CKey secret = Secret(1);
    ASSERT_EQ(Hex(secret.GetPubKey()), K1);
    keys.keys.emplace(secret.GetPubKey().GetID(), secret);

    // Private text with the key present; the comma rules of a form with keys, extra text and subdescriptors.
    SHDescriptor sh{std::make_unique<MultisigDescriptor>(1, KeyList(Const(K1), Const(K2)))};
    std::string out;
    // K1 has its private key but K2 has none, and one gap is enough to fail. out was empty, so it
    // now holds just the checksum of empty text, #7h0w2xvg.
    EXPECT_FALSE(sh.ToPrivateString(keys, out));
    EXPECT_EQ(out, AppendDescriptorChecksum(""));

    SHDescriptor one{std::make_unique<WPKHDescriptor>(Const(K1))};
    out.clear();
    ASSERT_TRUE(one.ToPrivateString(keys, out));
    EXPECT_EQ(Body(out), "sh(wpkh(" + EncodeSecret(secret) + "))");

    // A failed private rendering keeps the earlier content and still appends its checksum.
    out = "earlier";
    EXPECT_FALSE(sh.ToPrivateString(keys, out));
    EXPECT_EQ(out, AppendDescriptorChecksum("earlier"));

    // addr and raw have no private text: false, out untouched, no checksum.
    out = "untouched";
    EXPECT_FALSE(AddressDescriptor(PKHash{Pub(K1).GetID()}).ToPrivateString(keys, out));
    EXPECT_EQ(out, "untouched");
    EXPECT_FALSE(RawDescriptor(CScript{} << OP_1).ToPrivateString(keys, out));
    EXPECT_EQ(out, "untouched");

    // A tr tree whose leaf has no private key fails the whole private text.
    TRDescriptor tr{XOnly(X(K1)), SubList(std::make_unique<PKDescriptor>(XOnly(X(K2)), true)), {0}};
    out.clear();
    EXPECT_FALSE(tr.ToPrivateString(keys, out));
    EXPECT_EQ(Body(tr.ToString()), "tr(" + X(K1) + ",pk(" + X(K2) + "))");
}

TEST_F(DescriptorFormsTest, HardenedMarkersAndIdentifier)
{
    // The top bit marks a hardened step, so this is 44h/1. Writing the text derives nothing, and
    // so no private key is needed.
    const KeyPath path{0x80000000u | 44, 1};
    SHDescriptor with_h{std::make_unique<WPKHDescriptor>(Ext(path, DeriveType::UNHARDENED, 0, /*apostrophe=*/false))};
    SHDescriptor with_apostrophe{std::make_unique<WPKHDescriptor>(Ext(path, DeriveType::UNHARDENED, 0, /*apostrophe=*/true))};
    const std::string h_text = with_h.ToString();
    const std::string a_text = with_apostrophe.ToString();
    EXPECT_EQ(Body(h_text), "sh(wpkh(" + XpubText() + "/44h/1/*))");
    EXPECT_EQ(Body(a_text), "sh(wpkh(" + XpubText() + "/44'/1/*))");
    EXPECT_NE(h_text, a_text);
    // The compat format writes apostrophes even though this provider was given the h marker, so
    // the checksum agrees with a_text as well.
    EXPECT_EQ(with_h.ToString(/*compat_format=*/true), a_text);
    EXPECT_EQ(DescriptorIdHash(with_h), DescriptorIdHash(with_apostrophe));
    EXPECT_TRUE(with_h.IsRange());

    // SHA-256 of "pk(K1)#gn28ywm7", in the digest's own byte order.
    const uint256 id = DescriptorIdHash(PKDescriptor{Const(K1)});
    EXPECT_EQ(HexStr(std::span<const unsigned char>{id.begin(), id.end()}),
              "f2a11b8ea40b2fc799029d90bf2e6626557116b3fcdc0dab1babf6db64b78a3e");
}

TEST_F(DescriptorFormsTest, FailureLeavesOutputsUnchanged)
{
    // sh(wsh(multi(1,K1,xpub/0h/*))): the hardened key at the second level cannot be derived without the root key.
    const auto make = [&] {
        return std::make_unique<SHDescriptor>(std::make_unique<WSHDescriptor>(std::make_unique<MultisigDescriptor>(
            1, KeyList(Ext({0}, DeriveType::UNHARDENED, 0), Ext({0x80000000u}, DeriveType::UNHARDENED, 1)))));
    };
    const auto desc = make();

    FlatSigningProvider out;
    // An entry and a script from the caller, K5 and OP_7, show whether a failed call clears or
    // replaces what was there.
    out.pubkeys.emplace(Pub(K5).GetID(), Pub(K5));
    std::vector<CScript> scripts{CScript{} << OP_7};
    DescriptorCache cache;
    EXPECT_FALSE(desc->Expand(3, EmptySigningProvider, scripts, out, &cache));
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(Hex(scripts[0]), "57");
    EXPECT_EQ(out.pubkeys.size(), 1u);
    EXPECT_TRUE(out.origins.empty());
    EXPECT_TRUE(out.scripts.empty());
    // The first key wrote its parent into the cache before the second failed; that entry stays.
    CExtPubKey parent;
    EXPECT_TRUE(cache.GetParentXpub(0, parent));
    EXPECT_FALSE(cache.GetParentXpub(1, parent));

    // With the root key both derive; the cache then serves an expansion without any private key.
    const FlatSigningProvider root = RootKeys();
    DescriptorCache full;
    std::vector<CScript> expanded;
    FlatSigningProvider expanded_out;
    ASSERT_TRUE(desc->Expand(3, root, expanded, expanded_out, &full));
    ASSERT_EQ(expanded.size(), 1u);
    // The multi script, which wsh commits to, and the wsh script, which sh commits to.
    EXPECT_EQ(expanded_out.scripts.size(), 2u);
    EXPECT_EQ(expanded_out.origins.size(), 2u);

    std::vector<CScript> cached;
    FlatSigningProvider cached_out;
    // This call takes no signing provider: the parent keys come from the cache, and the last,
    // unhardened step to child 3 needs public data only.
    ASSERT_TRUE(desc->ExpandFromCache(3, full, cached, cached_out));
    EXPECT_EQ(cached, expanded);
    EXPECT_EQ(cached_out.scripts, expanded_out.scripts);
    // An empty cache has nothing to give.
    EXPECT_FALSE(desc->ExpandFromCache(3, DescriptorCache{}, cached, cached_out));
}

TEST_F(DescriptorFormsTest, OriginsRecorded)
{
    // Two keys with one id: the first one's origin is kept.
    {
        // Both providers hold K1 under different origins; one entry per id can be kept, and the
        // fingerprints tell which.
        MultisigDescriptor multi{1, KeyList(WithOrigin(Const(K1), 0xaaaaaaaa, {1}), WithOrigin(Const(K1), 0xbbbbbbbb, {2}))};
        FlatSigningProvider out;
        std::vector<CScript> scripts;
        ASSERT_TRUE(multi.Expand(0, EmptySigningProvider, scripts, out));
        ASSERT_EQ(out.origins.size(), 1u);
        const KeyOriginInfo& info = out.origins.at(Pub(K1).GetID()).second;
        EXPECT_EQ(info.fingerprint[0], 0xaa);
        EXPECT_EQ(info.path, KeyPath{1});
    }
    // A leaf's origin for the internal key's id wins over the internal key's own.
    {
        TRDescriptor tr{WithOrigin(XOnly(X(K1)), 0xaaaaaaaa, {1}),
                        SubList(std::make_unique<PKDescriptor>(WithOrigin(XOnly(X(K1)), 0xcccccccc, {3}), true)), {0}};
        FlatSigningProvider out;
        std::vector<CScript> scripts;
        ASSERT_TRUE(tr.Expand(0, EmptySigningProvider, scripts, out));
        ASSERT_EQ(out.origins.size(), 1u);
        const KeyOriginInfo& info = out.origins.at(Pub(K1).GetID()).second;
        EXPECT_EQ(info.fingerprint[0], 0xcc);
        EXPECT_EQ(info.path, KeyPath{3});
    }
}

TEST_F(DescriptorFormsTest, ExpandPrivateAndPubKeys)
{
    SHDescriptor desc{std::make_unique<MultisigDescriptor>(1, KeyList(Const(K1), Const(K2), Const(K1), Ext({1}, DeriveType::UNHARDENED),
                                                                      Ext({2}, DeriveType::NO)))};
    FlatSigningProvider out;
    // Missing private keys are no error: nothing is returned and out just stays empty.
    desc.ExpandPrivate(0, EmptySigningProvider, out);
    EXPECT_TRUE(out.keys.empty());

    FlatSigningProvider keys = RootKeys();
    const CKey secret = Secret(2);
    keys.keys.emplace(secret.GetPubKey().GetID(), secret);
    desc.ExpandPrivate(5, keys, out);
    // K2, and the two keys derived from the root at 1/5 and 2; K1 has no private key here.
    EXPECT_EQ(out.keys.size(), 3u);
    // K1's absence did not stop the keys after it: what has a private key is collected, the rest
    // is skipped.
    EXPECT_EQ(out.keys.count(Pub(K2).GetID()), 1u);
    EXPECT_EQ(out.keys.count(Pub(K1).GetID()), 0u);

    std::set<CPubKey> pubkeys;
    std::set<CExtPubKey> xpubs;
    desc.GetPubKeys(pubkeys, xpubs);
    // Sets fold the repeats: K1 appears once, and both extended providers report the root's key as
    // written, without path or position.
    EXPECT_EQ(pubkeys, (std::set<CPubKey>{Pub(K1), Pub(K2)}));
    ASSERT_EQ(xpubs.size(), 1u);
    EXPECT_EQ(*xpubs.begin(), m_root.ToExtPubKey());
}

TEST_F(DescriptorFormsTest, ExtPubKeySetOrder)
{
    // Ordered by key, then chain code; depth, fingerprint and child number take no part.
    CExtPubKey a = m_root.ToExtPubKey();
    // b is the same key and chain code at another place in the tree, so neither is less than the
    // other and a set keeps one. Code that must tell depths apart can't rely on this order;
    // MergeAndDiff, for one, treats a different depth as a conflict.
    CExtPubKey b = a;
    b.nDepth = 3;
    b.nChild = 7;
    b.vchFingerprint[0] = 0x11;
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_EQ((std::set<CExtPubKey>{a, b}).size(), 1u);
    CExtPubKey c = a;
    c.chaincode = ChainCode{};
    EXPECT_TRUE(c < a);
    CExtPubKey d = a;
    d.pubkey = Pub(K1);
    EXPECT_EQ(d < a, Pub(K1) < a.pubkey);
}

TEST_F(DescriptorFormsTest, TaprootTrees)
{
    const std::string keys[] = {K2, K3, K4, K5};
    // Makes the first n of K2 to K5 into leaves; n must not exceed four. K1 is left for the
    // internal key, so all ids in a tree differ.
    const auto leaves = [&](size_t n) {
        Subs subs;
        for (size_t i = 0; i < n; ++i) subs.push_back(std::make_unique<PKDescriptor>(XOnly(X(keys[i])), /*xonly=*/true));
        return subs;
    };
    const std::string A = "pk(" + X(K2) + ")", B = "pk(" + X(K3) + ")", C = "pk(" + X(K4) + ")", D = "pk(" + X(K5) + ")";
    const struct {
        // Depths are given leaf by leaf from left to right. {2, 2, 1} pairs A and B two levels
        // down and sets C beside the pair. A leaf at depth d takes up 1/2^d of the tree, and a
        // full tree adds up to one: 1/4 + 1/4 + 1/2. {1, 2} reaches only 3/4, so a branch stays
        // open.
        std::vector<int> depths;
        // For the row without a tree this text serves as the trace label only and is not compared.
        std::string tree;
        std::string output_key; //!< empty when the depths form no tree
    } cases[] = {
        {{0}, A, "456b959d3ad02729d12d7df9a6ce66f2f02043fb5c5b61071897c59414a1842e"},
        {{1, 1}, "{" + A + "," + B + "}", "08e5468ea340dc78d04431e7809419a5671fcb08c256f5b8bbfcb54f71b9cea6"},
        {{2, 2, 1}, "{{" + A + "," + B + "}," + C + "}", "1fd9d883a64355387150b7225258f73ef4e4c3d495726c34e682dac22c50745a"},
        {{1, 2, 2}, "{" + A + ",{" + B + "," + C + "}}", "749fff232df2cec69afc67cb189fb19dbdac2f750c13931f578e092e6a048945"},
        {{1, 2, 3, 3}, "{" + A + ",{" + B + ",{" + C + "," + D + "}}}", "d0651b431bfc542ecded38457fb7ae4b5407f4ffd89447ead42a20f59554b1c5"},
        {{1, 2}, "{" + A + ",{" + B, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tree);
        TRDescriptor tr{XOnly(X(K1)), leaves(c.depths.size()), c.depths};
        if (!c.output_key.empty()) {
            EXPECT_EQ(Body(tr.ToString()), "tr(" + X(K1) + "," + c.tree + ")");
        }
        // A script left from before: a successful expansion must replace it, even where the result
        // is no script at all.
        std::vector<CScript> scripts{CScript{} << OP_7};
        FlatSigningProvider out;
        // Succeeds for the open tree as well, so callers must look at the script list and not only
        // at the return value.
        ASSERT_TRUE(tr.Expand(0, EmptySigningProvider, scripts, out));
        if (c.output_key.empty()) {
            // The leaves' own entries are merged; the tree and the internal key are not recorded.
            EXPECT_TRUE(scripts.empty());
            EXPECT_TRUE(out.tr_trees.empty());
            EXPECT_EQ(out.pubkeys.size(), c.depths.size());
            EXPECT_EQ(out.pubkeys.count(Pub(K1).GetID()), 0u);
            continue;
        }
        ASSERT_EQ(scripts.size(), 1u);
        // 51 is OP_1, the witness version, and 20 pushes the 32 bytes of the output key.
        EXPECT_EQ(Hex(scripts[0]), "5120" + c.output_key);
        ASSERT_EQ(out.tr_trees.size(), 1u);
        EXPECT_EQ(Hex(out.tr_trees.begin()->first), c.output_key);
        EXPECT_TRUE(out.tr_trees.begin()->second.IsComplete());
        // The internal key, and each leaf's key, under their ids.
        EXPECT_EQ(out.pubkeys.size(), 1u + c.depths.size());
        EXPECT_EQ(out.pubkeys.count(Pub(K1).GetID()), 1u);
    }

    // A key off the curve: tr and rawtr expand successfully to no script, and their script makers
    // record nothing (the generic expansion still files the key's origin).
    const std::function<std::unique_ptr<DescriptorImpl>()> off_curve[] = {
        [] { return std::make_unique<RawTRDescriptor>(XOnly(X_OFF_CURVE)); },
        [] { return std::make_unique<TRDescriptor>(XOnly(X_OFF_CURVE), Subs{}, std::vector<int>{}); },
    };
    for (const auto& make : off_curve) {
        const auto desc = make();
        SCOPED_TRACE(desc->ToString());
        std::vector<CScript> scripts{CScript{} << OP_7};
        FlatSigningProvider out;
        ASSERT_TRUE(desc->Expand(0, EmptySigningProvider, scripts, out));
        EXPECT_TRUE(scripts.empty());
        EXPECT_TRUE(out.pubkeys.empty());
        EXPECT_TRUE(out.scripts.empty());
        EXPECT_TRUE(out.tr_trees.empty());
        EXPECT_EQ(out.origins.size(), 1u);
    }
}

TEST_F(DescriptorFormsTest, CloneOutlivesSource)
{
    // Nested two deep with an extended key in a sorted list, so a clone must copy subdescriptors,
    // providers and flags at each level.
    auto source = std::make_unique<SHDescriptor>(std::make_unique<WSHDescriptor>(std::make_unique<MultisigDescriptor>(
        2, KeyList(Ext({0}, DeriveType::UNHARDENED, 0), Const(K1, 1), Const(K2, 2)), /*sorted=*/true)));
    const std::string text = source->ToString();
    std::vector<CScript> source_scripts;
    FlatSigningProvider source_out;
    ASSERT_TRUE(source->Expand(9, EmptySigningProvider, source_scripts, source_out));

    const std::unique_ptr<DescriptorImpl> clone = source->Clone();
    // Destroys the source and all that it owns. A clone that still pointed into it would now read
    // freed memory in the calls below.
    source.reset();
    EXPECT_EQ(clone->ToString(), text);
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    ASSERT_TRUE(clone->Expand(9, EmptySigningProvider, scripts, out));
    EXPECT_EQ(scripts, source_scripts);
    EXPECT_EQ(out.scripts, source_out.scripts);
    EXPECT_TRUE(clone->IsRange());

    // Every form's clone renders as its source.
    TRDescriptor tr{XOnly(X(K1)), SubList(std::make_unique<MultiADescriptor>(1, KeyList(XOnly(X(K2)), XOnly(X(K3))), true),
                                          std::make_unique<PKDescriptor>(XOnly(X(K4)), true)),
                    {1, 1}};
    // The leaves' depths and the sorted flag appear in the text, as braces and as the name
    // sortedmulti_a, so equal text shows that they were copied too.
    EXPECT_EQ(tr.Clone()->ToString(), tr.ToString());
    EXPECT_EQ(ComboDescriptor(Const(K1)).Clone()->ToString(), ComboDescriptor(Const(K1)).ToString());
    EXPECT_EQ(RawTRDescriptor(XOnly(X(K1))).Clone()->ToString(), RawTRDescriptor(XOnly(X(K1))).ToString());
    EXPECT_EQ(RawDescriptor(CScript{} << OP_2).Clone()->ToString(), RawDescriptor(CScript{} << OP_2).ToString());
}

TEST_F(DescriptorFormsTest, SharedAcrossThreads)
{
    // Mixes three sources: public derivation, a hardened step that needs the root key, and a
    // constant key. The object is const and shared by the threads, so its methods must not change
    // hidden state without locking.
    const SHDescriptor desc{std::make_unique<WSHDescriptor>(std::make_unique<MultisigDescriptor>(
        2, KeyList(Ext({0}, DeriveType::UNHARDENED, 0), Ext({0x80000000u, 1}, DeriveType::UNHARDENED, 1), Const(K1, 2)), true))};
    const FlatSigningProvider root = RootKeys();
    constexpr int THREADS = 8;
    constexpr int POSITIONS = 20;
    // Sized before the threads start, so that the outer vector never moves and each thread writes
    // to its own element; no lock is needed.
    std::vector<std::vector<CScript>> results(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // One cache per thread, kept for all positions, because Expand writes to it.
            DescriptorCache cache;
            for (int pos = 0; pos < POSITIONS; ++pos) {
                std::vector<CScript> scripts;
                FlatSigningProvider out;
                // A failure ends the thread early. Its list stays shorter than 20, which the main
                // thread's checks report after the join.
                if (!desc.Expand(pos, root, scripts, out, &cache)) return;
                std::vector<CScript> cached;
                FlatSigningProvider cached_out;
                if (!desc.ExpandFromCache(pos, cache, cached, cached_out) || cached != scripts) return;
                results[t].push_back(scripts.at(0));
                // The text is thrown away; the call is there to run beside the expansions in other
                // threads.
                desc.ToString();
            }
        });
    }
    // Reading results before the join would race with the writers.
    for (auto& thread : threads) thread.join();
    // With the first list known to be complete, equality with it shows the same for the other
    // seven.
    ASSERT_EQ(results[0].size(), static_cast<size_t>(POSITIONS));
    for (int t = 1; t < THREADS; ++t) EXPECT_EQ(results[t], results[0]);
}

} // namespace descriptor_forms_tests
