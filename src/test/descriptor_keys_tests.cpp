/*
 * Checks how key expressions are parsed and how the resulting providers print, derive and look up
 * keys. The fixture builds one root key from a constant seed, and its helpers give both the texts
 * fed to the parser and the keys the answers are compared with. Private keys found in a text land
 * in the FlatSigningProvider passed to Parse or ParseOne, and tests then hand that provider, or an
 * empty one, back to the key provider to see what needs a secret. Derivation tests fill a
 * DescriptorCache with one call and read it with a later one, in that order. Further expected
 * values come from a fixture file read by LoadDerivations.
 */
#include <script/descriptor_keys.h>

#include <chainparams.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <test/util/fixture_records.h>
#include <util/chaintype.h>
#include <util/keypath.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace descriptor_keys_tests {

using Providers = std::vector<std::unique_ptr<PubkeyProvider>>;

// Bad hex records a failure and gives an empty vector, so the caller keeps running. The check is
// an EXPECT because ASSERT macros return void and cannot be used in a function that returns a
// value.
std::vector<unsigned char> Hex(const std::string& s)
{
    auto b = TryParseHex(s);
    EXPECT_TRUE(b.has_value()) << s;
    return b.value_or(std::vector<unsigned char>{});
}

// Passes the text as a span of exactly its own length, without the terminating null. key_index is
// the number a provider files its cache entries under, which is why the cache tests pass distinct
// values and look entries up by them.
Providers Parse(const std::string& text, ParseScriptContext ctx, FlatSigningProvider& out, std::string& error, uint32_t key_index = 0)
{
    return ParsePubkey(key_index, std::span<const char>{text.data(), text.size()}, ctx, out, error);
}

/** One provider from a text that must parse. */
std::unique_ptr<PubkeyProvider> ParseOne(const std::string& text, FlatSigningProvider& out, ParseScriptContext ctx = ParseScriptContext::TOP, uint32_t key_index = 0)
{
    // The error text is used only for the failure message. A text that gives several providers,
    // such as a multipath one, also counts as a failure here, though the first provider is still
    // returned; with none, the result is null.
    std::string error;
    Providers providers = Parse(text, ctx, out, error, key_index);
    EXPECT_EQ(providers.size(), 1u) << text << ": " << error;
    return providers.empty() ? nullptr : std::move(providers[0]);
}

class DescriptorKeysTest : public ::testing::Test
{
protected:
    // Declared ahead of the keys, so it is constructed before them and destroyed after them.
    SigningContextGuard m_signing;
    CExtKey m_root;
    std::string m_xpub;
    std::string m_xprv;

    void SetUp() override
    {
        // The chain has to be selected before the two Encode calls below, since the prefix of an
        // encoded extended key depends on the selected chain.
        SelectChainParams(ChainType::MAIN);
        const std::vector<unsigned char> seed(32, 0x17);
        m_root.FromSeed(std::as_bytes(std::span{seed}));
        m_xpub = EncodeExtendedPubKey(m_root.ToExtPubKey());
        m_xprv = EncodeExtendedKey(m_root);
    }

    // Repeats one byte 32 times as the secret, so equal seeds give equal keys and a test can
    // rebuild a key instead of storing it. Seeds 0 and 0xff do not work: the first gives zero and
    // the second a number above the secp256k1 group order.
    static CKey Key(unsigned char seed, bool compressed = true)
    {
        CKey key;
        key.SetSecret(std::vector<unsigned char>(32, seed), compressed);
        return key;
    }

    /** The extended key at a path below the root. */
    CExtKey Derived(const KeyPath& path) const
    {
        // Walks down one private step at a time, so hardened steps work too. Derived({0x80000001,
        // 4}) is the key at /1h/4, and an empty path gives the root itself. Each step derives into
        // a separate child, so source and destination are never the same object.
        CExtKey key = m_root;
        for (uint32_t step : path) {
            CExtKey child;
            EXPECT_TRUE(key.Derive(child, step));
            key = child;
        }
        return key;
    }

    std::string RootFingerprint() const
    {
        // The fingerprint is the first 4 bytes of the public key's id, printed as 8 hex
        // characters, the form that stands first inside the brackets of a key origin.
        const CKeyID id = m_root.key.GetPubKey().GetID();
        return HexStr(std::span{id.data(), 4});
    }
};

// ---- Contexts ----

TEST_F(DescriptorKeysTest, ContextTable)
{
    // Both private keys hold the same secret and differ only in the compressed flag, so all hex
    // and WIF forms in the table describe one point on the curve.
    const CKey key = Key(1);
    const CKey uncompressed_key = Key(1, /*compressed=*/false);
    const CPubKey pubkey = key.GetPubKey();
    const CPubKey uncompressed = uncompressed_key.GetPubKey();
    std::vector<unsigned char> hybrid(uncompressed.begin(), uncompressed.end());
    // A hybrid key is the 65-byte form with the parity of Y in its first byte. Byte 64 is the last
    // byte of Y, so its low bit picks 0x07 for odd and 0x06 for even.
    hybrid[0] = (hybrid[64] & 1) ? 0x07 : 0x06;

    struct KeyKind {
        const char* name;
        std::string text;
        bool secret; // a private key that goes into the output provider
    };
    // The order here fixes the order of outcomes in each row below. Dropping the first two hex
    // characters of the compressed key removes its parity byte and leaves the 32-byte X
    // coordinate.
    const KeyKind kinds[] = {
        {"hex compressed", HexStr(pubkey), false},
        {"hex uncompressed", HexStr(uncompressed), false},
        {"hex 32 bytes", HexStr(pubkey).substr(2), false},
        {"hex hybrid", HexStr(hybrid), false},
        {"WIF compressed", EncodeSecret(key), true},
        {"WIF uncompressed", EncodeSecret(uncompressed_key), true},
        {"xpub", m_xpub, false},
        {"xprv", m_xprv, true},
    };
    // What each kind gives in each context: "const", "xonly" (a fixed x-only key), "ext", or the message.
    const std::string invalid32 = "Pubkey '" + HexStr(pubkey).substr(2) + "' is invalid";
    const std::string uncompressed_msg = "Uncompressed keys are not allowed";
    const std::string hybrid_msg = "Hybrid public keys are not allowed";
    // Each row must have as many outcomes as there are kinds, because the loop uses one index for
    // both. A new kind needs a new entry in every row.
    struct Row {
        ParseScriptContext ctx;
        const char* name;
        std::vector<std::string> outcomes; // one per kind, in the order above
    };
    // Uncompressed keys pass only in TOP and P2SH, and a bare 32-byte key only in P2TR. In P2TR a
    // compressed WIF key becomes x-only, while a compressed hex key stays "const" and keeps its
    // parity byte.
    const Row rows[] = {
        {ParseScriptContext::TOP, "TOP", {"const", "const", invalid32, hybrid_msg, "const", "const", "ext", "ext"}},
        {ParseScriptContext::P2SH, "P2SH", {"const", "const", invalid32, hybrid_msg, "const", "const", "ext", "ext"}},
        {ParseScriptContext::P2WPKH, "P2WPKH", {"const", uncompressed_msg, invalid32, hybrid_msg, "const", uncompressed_msg, "ext", "ext"}},
        {ParseScriptContext::P2WSH, "P2WSH", {"const", uncompressed_msg, invalid32, hybrid_msg, "const", uncompressed_msg, "ext", "ext"}},
        {ParseScriptContext::P2TR, "P2TR", {"const", uncompressed_msg, "xonly", hybrid_msg, "xonly", uncompressed_msg, "ext", "ext"}},
    };
    for (const Row& row : rows) {
        for (size_t k = 0; k < std::size(kinds); ++k) {
            SCOPED_TRACE(std::string{row.name} + ", " + kinds[k].name);
            const std::string& expected = row.outcomes[k];
            FlatSigningProvider out;
            std::string error;
            const Providers providers = Parse(kinds[k].text, row.ctx, out, error, /*key_index=*/3);
            // Any outcome other than the three tags is taken as the exact error message. A
            // misspelt tag would therefore show up as a wrong message, not be skipped.
            if (expected != "const" && expected != "xonly" && expected != "ext") {
                EXPECT_TRUE(providers.empty());
                EXPECT_EQ(error, expected);
                EXPECT_TRUE(out.keys.empty());
                // There is no provider to look at after a failed parse, so the checks below must
                // not run.
                continue;
            }
            ASSERT_EQ(providers.size(), 1u) << error;
            const PubkeyProvider& provider = *providers[0];
            // None of these texts has an origin, so an extended key's provider is returned
            // unwrapped and the cast can recognise it. Only fixed keys report a root public key.
            EXPECT_EQ(dynamic_cast<const VEP32PubkeyProvider*>(&provider) != nullptr, expected == "ext");
            EXPECT_EQ(provider.GetRootPubKey().has_value(), expected != "ext");
            // An x-only key prints its 32 bytes.
            if (expected == "xonly") {
                // Two kinds get here, both in the P2TR row: the 32-byte hex and the compressed WIF
                // key. They share a secret, so they print the same 64 characters.
                EXPECT_EQ(provider.ToString(), HexStr(pubkey).substr(2));
            } else if (expected == "const" && !kinds[k].secret) {
                EXPECT_EQ(provider.ToString(), kinds[k].text);
            }
            // A text with a secret adds exactly one key, and a public text adds none. For the xprv
            // that one key is the root.
            EXPECT_EQ(out.keys.size(), kinds[k].secret ? 1u : 0u);
        }
    }
}

TEST_F(DescriptorKeysTest, PrivateKeysAreAddedOnlyOnceTheExpressionParsed)
{
    const CKeyID root_id = m_root.key.GetPubKey().GetID();
    // Every text contains a valid xprv and fails somewhere else: a duplicate multipath value, a
    // step that is not a number, a bad origin step, and a wildcard that is not last. A parser that
    // stored the key as soon as it had read it would leave an entry in out.
    for (const std::string& bad : {m_xprv + "/1/<0;0>", m_xprv + "/x", "[d34db33f/x]" + m_xprv, m_xprv + "/*/1"}) {
        SCOPED_TRACE(bad);
        FlatSigningProvider out;
        std::string error;
        EXPECT_TRUE(Parse(bad, ParseScriptContext::TOP, out, error).empty());
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(out.keys.empty());
    }
    // An entry already held under the id stays as it was.
    FlatSigningProvider out;
    // Key(9) does not belong to this id. The mismatch is what makes an overwrite visible, since
    // storing the root key again under its own id would look the same as leaving it alone.
    out.keys[root_id] = Key(9);
    ASSERT_TRUE(ParseOne(m_xprv + "/0/*", out));
    EXPECT_TRUE(out.keys.at(root_id) == Key(9));
    const CKey wif = Key(10);
    // The same check for a WIF key, again with a key that does not match the id it is stored
    // under.
    out.keys[wif.GetPubKey().GetID()] = Key(11);
    ASSERT_TRUE(ParseOne(EncodeSecret(wif), out));
    EXPECT_TRUE(out.keys.at(wif.GetPubKey().GetID()) == Key(11));
}

// ---- Origins and paths ----

TEST_F(DescriptorKeysTest, OriginsAndPaths)
{
    const std::string& x = m_xpub;
    struct Case {
        std::string text;
        std::string error;               // empty: success
        std::vector<std::string> output; // the providers' texts on success
    };
    // A hardened step is its number plus 2^31. So 1 and 1h are different multipath values, and a
    // repeated 1h is reported as 2147483649. 2147483648 fits in a uint32 but reaches the hardened
    // range and is "out of range", while 4294967296 does not fit at all and is "not a valid
    // uint32". A wildcard is recognised only as the last piece; elsewhere it is read as a number
    // and fails. Multipath gives one provider per value, in the order written: /2/<3h;1;0> yields
    // /2/3h, /2/1 and /2/0.
    const Case cases[] = {
        {"[d34db33]" + x, "Fingerprint is not 4 bytes (7 characters instead of 8 characters)", {}},
        {"[d34db33fa]" + x, "Fingerprint is not 4 bytes (9 characters instead of 8 characters)", {}},
        {"[d34db33g]" + x, "Fingerprint 'd34db33g' is not hex", {}},
        {"[d34db33f]]" + x, "Multiple ']' characters found for a single pubkey", {}},
        {"[d34db33f]" + x + "]", "Multiple ']' characters found for a single pubkey", {}},
        {"d34db33f]" + x, "Key origin start '[ character expected but not found, got 'd' instead", {}},
        {"]" + x, "Key origin start '[ character expected but not found, got ']' instead", {}},
        {"[d34db33f]", "No key provided", {}},
        {"", "No key provided", {}},
        {"/0", "No key provided", {}},
        {"[d34db33f" + x, "key '[d34db33f" + x + "' is not valid", {}},
        {"[d34db33f/<0;1>]" + x, "Key path value '<0;1>' specifies multipath in a section where multipath is not allowed", {}},
        {"[d34db33f/1h]" + x, "", {"[d34db33f/1h]" + x}},
        {"[D34DB33F]" + x, "", {"[d34db33f]" + x}},
        {x + "/<0;1>/*", "", {x + "/0/*", x + "/1/*"}},
        {x + "/2/<3h;1;0>", "", {x + "/2/3h", x + "/2/1", x + "/2/0"}},
        {x + "/<0>", "Multipath key path specifiers must have at least two items", {}},
        {x + "/<>", "Multipath key path specifiers must have at least two items", {}},
        {x + "/<1;1>", "Duplicated key path value 1 in multipath specifier", {}},
        {x + "/<1;1h>", "", {x + "/1", x + "/1h"}},
        {x + "/<1h;1h>", "Duplicated key path value 2147483649 in multipath specifier", {}},
        {x + "/<0;1>/<2;3>", "Multiple multipath key path specifiers found", {}},
        {x + "/<0;x>", "Key path value 'x' is not a valid uint32", {}},
        {x + "/2147483648", "Key path value 2147483648 is out of range", {}},
        {x + "/2147483648h", "Key path value 2147483648 is out of range", {}},
        {x + "/2147483647h", "", {x + "/2147483647h"}},
        {x + "/1H", "Key path value '1H' is not a valid uint32", {}},
        {x + "/+1", "", {x + "/1"}},
        {x + "/-1", "Key path value '-1' is not a valid uint32", {}},
        {x + "/007", "", {x + "/7"}},
        {x + "//1", "Key path value '' is not a valid uint32", {}},
        {x + "/1/", "Key path value '' is not a valid uint32", {}},
        {x + "/*/1", "Key path value '*' is not a valid uint32", {}},
        {x + "/**", "Key path value '**' is not a valid uint32", {}},
        {x + "/4294967296", "Key path value '4294967296' is not a valid uint32", {}},
        {HexStr(Key(2).GetPubKey()) + "/1", "key '" + HexStr(Key(2).GetPubKey()) + "' is not valid", {}},
        {"xpubnotakey/1", "key 'xpubnotakey' is not valid", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FlatSigningProvider out;
        std::string error;
        const Providers providers = Parse(c.text, ParseScriptContext::TOP, out, error, /*key_index=*/5);
        // Rejected texts must give no providers at all, and the message has to match word for
        // word.
        if (!c.error.empty()) {
            EXPECT_TRUE(providers.empty());
            EXPECT_EQ(error, c.error);
            continue;
        }
        std::vector<std::string> texts;
        for (const auto& p : providers) texts.push_back(p->ToString());
        EXPECT_EQ(texts, c.output);
    }
}

TEST_F(DescriptorKeysTest, StepsAndPathsOnTheirOwn)
{
    bool apostrophe = false;
    std::string error;
    // apostrophe and error are captured by reference, so each call overwrites what the previous
    // one left. Checks on them must follow the call they belong to.
    const auto Step = [&](const std::string& text) { return ParseKeyPathStep(std::span<const char>{text.data(), text.size()}, apostrophe, error); };
    EXPECT_EQ(Step("0"), 0u);
    // The marker sets the top bit: 7 becomes 0x80000007. Both markers give the same number, and
    // only the flag tells which one was written.
    EXPECT_EQ(Step("7'"), 0x80000007u);
    EXPECT_TRUE(apostrophe);
    EXPECT_EQ(Step("7h"), 0x80000007u);
    EXPECT_FALSE(apostrophe);
    // The marker is stripped before the number is read, so a lone h leaves an empty number, and
    // that is what the message quotes.
    EXPECT_EQ(Step("h"), std::nullopt);
    EXPECT_EQ(error, "Key path value '' is not a valid uint32");

    // The first piece (a key or fingerprint) is skipped; no further piece gives one empty path.
    const std::string text{"key"};
    // Filled beforehand to show that the old contents are replaced and not added to.
    std::vector<KeyPath> paths{{1}, {2}};
    ASSERT_TRUE(ParseDerivationPath({std::span<const char>{text.data(), text.size()}}, paths, apostrophe, error, true));
    EXPECT_EQ(paths, std::vector<KeyPath>{KeyPath{}});
}

// ---- Renderings ----

TEST_F(DescriptorKeysTest, RenderingsOfEachKind)
{
    const CKey key = Key(3);
    const CKey uncompressed_key = Key(3, false);
    const std::string hex = HexStr(key.GetPubKey());
    const std::string fp = RootFingerprint();
    // The top bit marks a hardened step: 0x80000001 is 1h, 0x80000030 is 48h and 0x80000002 is 2h.
    const CExtKey at_1h = Derived({0x80000001});
    const std::string xpub_1h = EncodeExtendedPubKey(at_1h.ToExtPubKey());
    const CExtKey at_48h = Derived({0x80000030});
    const std::string xprv_48h = EncodeExtendedKey(at_48h);
    const std::string xpub_48h = EncodeExtendedPubKey(at_48h.ToExtPubKey());
    const std::string xpub_48h_1h = EncodeExtendedPubKey(Derived({0x80000030, 0x80000001}).ToExtPubKey());
    const std::string xpub_2h = EncodeExtendedPubKey(Derived({0x80000002}).ToExtPubKey());

    FlatSigningProvider keys; // every private key, for the private texts
    keys.keys[key.GetPubKey().GetID()] = key;
    keys.keys[uncompressed_key.GetPubKey().GetID()] = uncompressed_key;
    keys.keys[m_root.key.GetPubKey().GetID()] = m_root.key;
    // The expression below that starts at the 48h key needs this entry, because its private text
    // is looked up by that key's own id and not derived from the root.
    keys.keys[at_48h.key.GetPubKey().GetID()] = at_48h.key;

    // The four texts are, in order, the results of ToString, of ToString with COMPAT, of
    // ToPrivateString and of ToNormalizedString.
    struct Case {
        std::string text;
        ParseScriptContext ctx;
        std::string pub, compat, priv, normalized;
        size_t size;
    };
    const std::string x = m_xpub;
    const std::string p = m_xprv;
    const Case cases[] = {
        {hex, ParseScriptContext::TOP, hex, hex, EncodeSecret(key), hex, 33},
        {HexStr(uncompressed_key.GetPubKey()), ParseScriptContext::TOP, HexStr(uncompressed_key.GetPubKey()),
         HexStr(uncompressed_key.GetPubKey()), EncodeSecret(uncompressed_key), HexStr(uncompressed_key.GetPubKey()), 65},
        {hex.substr(2), ParseScriptContext::P2TR, hex.substr(2), hex.substr(2), EncodeSecret(key), hex.substr(2), 33},
        {x + "/0/*", ParseScriptContext::TOP, x + "/0/*", x + "/0/*", p + "/0/*", x + "/0/*", 33},
        {x + "/1h/0/*", ParseScriptContext::TOP, x + "/1h/0/*", x + "/1'/0/*", p + "/1h/0/*", "[" + fp + "/1h]" + xpub_1h + "/0/*", 33},
        {x + "/1'/0/*", ParseScriptContext::TOP, x + "/1'/0/*", x + "/1'/0/*", p + "/1'/0/*", "[" + fp + "/1h]" + xpub_1h + "/0/*", 33},
        {x + "/1/*'", ParseScriptContext::TOP, x + "/1/*'", x + "/1/*'", p + "/1/*'", x + "/1/*h", 33},
        {x + "/1h", ParseScriptContext::TOP, x + "/1h", x + "/1'", p + "/1h", "[" + fp + "/1h]" + xpub_1h, 33},
        {"[d34db33f/48h]" + xpub_48h + "/1h/0/*", ParseScriptContext::TOP, "[d34db33f/48h]" + xpub_48h + "/1h/0/*",
         "[d34db33f/48']" + xpub_48h + "/1'/0/*", "[d34db33f/48h]" + xprv_48h + "/1h/0/*",
         "[d34db33f/48h/1h]" + xpub_48h_1h + "/0/*", 33},
        {"[d34db33f]" + hex, ParseScriptContext::TOP, "[d34db33f]" + hex, "[d34db33f]" + hex, "[d34db33f]" + EncodeSecret(key),
         "[d34db33f]" + hex, 33},
        // Mixed markers print the one read last: origin steps, then the wildcard, then the path.
        {"[d34db33f/48'/1']" + x + "/2h/*", ParseScriptContext::TOP, "[d34db33f/48h/1h]" + x + "/2h/*",
         "[d34db33f/48'/1']" + x + "/2'/*", "[d34db33f/48h/1h]" + p + "/2h/*", "[d34db33f/48h/1h/2h]" + xpub_2h + "/*", 33},
        {x + "/1h/*'", ParseScriptContext::TOP, x + "/1h/*h", x + "/1'/*'", p + "/1h/*h", x + "/1h/*h", 33},
        {x + "/1'/*h", ParseScriptContext::TOP, x + "/1'/*'", x + "/1'/*'", p + "/1'/*'", x + "/1h/*h", 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FlatSigningProvider out;
        const auto provider = ParseOne(c.text, out, c.ctx);
        ASSERT_TRUE(provider);
        EXPECT_EQ(provider->ToString(), c.pub);
        EXPECT_EQ(provider->ToString(PubkeyProvider::StringType::COMPAT), c.compat);
        std::string priv;
        EXPECT_TRUE(provider->ToPrivateString(keys, priv));
        EXPECT_EQ(priv, c.priv);
        // Without the private key there is no private text, even for an expression whose public
        // text prints fine.
        EXPECT_FALSE(provider->ToPrivateString(EmptySigningProvider, priv));
        std::string normalized;
        // The provider with all keys is passed because a hardened step can only be derived from a
        // private key.
        EXPECT_TRUE(provider->ToNormalizedString(keys, normalized));
        EXPECT_EQ(normalized, c.normalized);
        EXPECT_EQ(provider->GetSize(), c.size);
        // A clone renders the same.
        EXPECT_EQ(provider->Clone()->ToString(), c.pub);
    }
}

TEST_F(DescriptorKeysTest, XOnlyKeyFindsItsPrivateKeyUnderEitherId)
{
    // A key whose public form starts with 3: its x-only form is held as the even key.
    CKey odd;
    // Tries seeds from 1 upwards until a public key starts with 0x03. The validity test comes
    // first in the condition, so the default, invalid key is never asked for its public key.
    for (unsigned char seed = 1; !odd.IsValid() || odd.GetPubKey()[0] != 0x03; ++seed) odd = Key(seed);
    const XOnlyPubKey xonly{odd.GetPubKey()};
    FlatSigningProvider out;
    const auto provider = ParseOne(HexStr(xonly), out, ParseScriptContext::P2TR);
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->ToString(), HexStr(xonly));
    EXPECT_EQ(provider->GetSize(), 33u);
    CPubKey pubkey;
    KeyOriginInfo info;
    // An empty provider is enough, as a fixed key needs no lookup. The result carries the even
    // prefix even though the source key is odd, since the 32 bytes do not record parity.
    ASSERT_TRUE(provider->GetPubKey(0, EmptySigningProvider, pubkey, info));
    EXPECT_EQ(pubkey, xonly.EvenCompressedPubKey());
    // The first candidate id belongs to the even form, and the reported fingerprint is its first 4
    // bytes.
    const CKeyID even_id = xonly.CandidateKeyIds()[0];
    EXPECT_EQ(HexStr(info.fingerprint), HexStr(std::span{even_id.data(), 4}));
    EXPECT_TRUE(info.path.empty());

    // Under the odd id alone, the key is found.
    FlatSigningProvider odd_only;
    // Nothing is stored under the even id here, so the lookup has to go on to the second
    // candidate. The key comes back as stored, with its odd public key.
    odd_only.keys[odd.GetPubKey().GetID()] = odd;
    CKey found;
    ASSERT_TRUE(provider->GetPrivKey(0, odd_only, found));
    EXPECT_TRUE(found == odd);
    // Under both ids, the even id is asked first.
    FlatSigningProvider both{odd_only};
    // Key(99) is unrelated to this public key. It only marks the even id, so the result shows
    // which entry was used.
    both.keys[even_id] = Key(99);
    ASSERT_TRUE(provider->GetPrivKey(0, both, found));
    EXPECT_TRUE(found == Key(99));
    std::string text;
    // The private text follows the same lookup order, so it also shows the entry under the even
    // id.
    ASSERT_TRUE(provider->ToPrivateString(both, text));
    EXPECT_EQ(text, EncodeSecret(Key(99)));
    EXPECT_FALSE(provider->GetPrivKey(0, EmptySigningProvider, found));
}

TEST_F(DescriptorKeysTest, PrivateKeyComesWithTheIdOfItsPublicKey)
{
    CKey odd;
    for (unsigned char seed = 1; !odd.IsValid() || odd.GetPubKey()[0] != 0x03; ++seed) odd = Key(seed);
    // Serves both as the output of parsing and as the place to look keys up. WIF and xprv texts
    // add their own keys when parsed; the plain hex and x-only cases depend on the two entries
    // stored here in advance.
    FlatSigningProvider keys;
    keys.keys[odd.GetPubKey().GetID()] = odd;
    const CKey hex_key{Key(7)};
    keys.keys[hex_key.GetPubKey().GetID()] = hex_key;
    struct Case {
        std::string text;
        ParseScriptContext ctx;
        int pos;
        CKey expected;
    };
    const std::vector<Case> cases{
        {EncodeSecret(Key(5)), ParseScriptContext::TOP, 0, Key(5)},
        {EncodeSecret(Key(6, /*compressed=*/false)), ParseScriptContext::TOP, 0, Key(6, false)},
        {HexStr(hex_key.GetPubKey()), ParseScriptContext::TOP, 0, hex_key},
        {"[d34db33f/1h]" + EncodeSecret(Key(8)), ParseScriptContext::TOP, 0, Key(8)},
        {HexStr(XOnlyPubKey{odd.GetPubKey()}), ParseScriptContext::P2TR, 0, odd},
        {"[d34db33f/44h]" + m_xprv + "/1h/*", ParseScriptContext::TOP, 4, Derived({0x80000001, 4}).key},
        {m_xprv + "/2", ParseScriptContext::TOP, 0, Derived({2}).key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto provider = ParseOne(c.text, keys, c.ctx);
        ASSERT_TRUE(provider);
        CKey key;
        CKeyID id;
        ASSERT_TRUE(provider->GetPrivKeyAndId(c.pos, keys, key, id));
        EXPECT_TRUE(key == c.expected);
        // For the x-only case this is the id of the odd key that was found, not that of the even
        // form reported by GetPubKey.
        EXPECT_EQ(id, c.expected.GetPubKey().GetID());
        EXPECT_FALSE(provider->GetPrivKeyAndId(c.pos, EmptySigningProvider, key, id));
    }
}

// ---- Derivation ----

/** One expression of the derivation fixtures, with its keys at each position. */
struct FixtureExpr {
    CExtKey root;
    std::string path; // as written, without wildcard; "" for none
    std::string wildcard;
    // Hex in the form Encode74 produces. last_hardened74 is "-" when no last hardened key is
    // expected in the cache, and parent74 is not compared for a hardened wildcard.
    std::string parent74, last_hardened74;
    struct Pos {
        int pos;
        std::string pubkey, fingerprint, origin;
    };
    std::vector<Pos> positions;
};

// An "expr" record has the root key, path, wildcard, parent and last hardened key. A "pos" record
// has the position, public key, fingerprint and origin, and belongs to the closest "expr" above
// it, so the order of records in the fixture matters.
std::vector<FixtureExpr> LoadDerivations()
{
    std::vector<FixtureExpr> exprs;
    for (const auto& r : ReadFixtureRecords("hd_derivation.txt")) {
        if (r[0] == "expr" && r.size() == 6) {
            FixtureExpr e;
            const auto root = Hex(r[1]);
            EXPECT_EQ(root.size(), VEP32_EXTKEY_SIZE);
            e.root.Decode(root.data());
            EXPECT_TRUE(e.root.key.IsValid());
            // "-" means no path and is turned into an empty string here. The wildcard keeps its
            // "-", and the test compares against that.
            e.path = r[2] == "-" ? "" : r[2];
            e.wildcard = r[3];
            e.parent74 = r[4];
            e.last_hardened74 = r[5];
            exprs.push_back(std::move(e));
        } else if (r[0] == "pos" && r.size() == 5 && !exprs.empty()) {
            exprs.back().positions.push_back({std::stoi(r[1]), r[2], r[3], r[4] == "-" ? "" : r[4]});
        } else {
            // Also reached by a known record with the wrong number of fields and by a "pos" that
            // comes before any "expr".
            ADD_FAILURE() << "unknown record " << r[0];
        }
    }
    // Without this count, a short or empty fixture would let the test loop over fewer expressions
    // and still pass.
    EXPECT_EQ(exprs.size(), 8u);
    return exprs;
}

std::string Encode74(const CExtPubKey& xpub)
{
    // Hex of the raw encoded bytes rather than the usual xpub text, so it can be compared directly
    // with the fixture.
    unsigned char code[VEP32_EXTKEY_SIZE];
    xpub.Encode(code);
    return HexStr(code);
}

TEST_F(DescriptorKeysTest, DerivationMatchesFixtures)
{
    for (const FixtureExpr& e : LoadDerivations()) {
        // Hardened steps need a private parent, so these expressions are written with the xprv and
        // parsing stores the root key in keys. All others use the xpub and leave keys empty.
        const bool hardened = e.path.find('h') != std::string::npos || e.wildcard == "*h";
        // Expressions that need no private key are written as public keys.
        std::string text = hardened ? EncodeExtendedKey(e.root) : EncodeExtendedPubKey(e.root.ToExtPubKey());
        if (!e.path.empty()) text += "/" + e.path;
        if (e.wildcard != "-") text += "/" + e.wildcard;
        SCOPED_TRACE(text);
        FlatSigningProvider keys;
        const auto provider = ParseOne(text, keys, ParseScriptContext::TOP, /*key_index=*/2);
        ASSERT_TRUE(provider);
        EXPECT_EQ(keys.keys.size(), hardened ? 1u : 0u);

        DescriptorCache cache;
        for (const auto& p : e.positions) {
            SCOPED_TRACE(p.pos);
            CPubKey pubkey;
            KeyOriginInfo info;
            // The fifth argument is the cache to read from, the sixth the cache to fill. This call
            // reads none and so derives the key afresh.
            ASSERT_TRUE(provider->GetPubKey(p.pos, keys, pubkey, info, nullptr, &cache));
            EXPECT_EQ(HexStr(pubkey), p.pubkey);
            EXPECT_EQ(HexStr(info.fingerprint), p.fingerprint);
            // FormatHdKeypath puts a slash before each step, while the fixture text starts without
            // one. An empty path prints as an empty string.
            EXPECT_EQ(FormatHdKeypath(info.path), p.origin.empty() ? "" : "/" + p.origin);
            CKey priv;
            if (hardened) {
                ASSERT_TRUE(provider->GetPrivKey(p.pos, keys, priv));
                EXPECT_EQ(priv.GetPubKey(), pubkey);
            }
            // The same from the cache, without any private key.
            CPubKey cached;
            KeyOriginInfo cached_info;
            // Now the same cache is read, with no keys at all. The origin has to come out the same
            // as well, not just the key.
            ASSERT_TRUE(provider->GetPubKey(p.pos, EmptySigningProvider, cached, cached_info, &cache));
            EXPECT_EQ(cached, pubkey);
            EXPECT_EQ(cached_info, info);
        }
        // What the cache holds: the parent and last-hardened keys, or one derived key per position.
        CExtPubKey xpub;
        // Hardened children cannot be derived from a public parent, so there is no use in caching
        // one and each position gets its own entry under key index 2. For other expressions a
        // single parent serves all positions.
        if (e.wildcard == "*h") {
            EXPECT_TRUE(cache.ParentXpubs().empty());
            EXPECT_EQ(cache.DerivedXpubs().at(2).size(), e.positions.size());
        } else {
            ASSERT_TRUE(cache.GetParentXpub(2, xpub));
            EXPECT_EQ(Encode74(xpub), e.parent74);
            EXPECT_TRUE(cache.DerivedXpubs().empty());
            EXPECT_EQ(cache.GetLastHardenedXpub(2, xpub), e.last_hardened74 != "-");
            if (e.last_hardened74 != "-") {
                EXPECT_EQ(Encode74(xpub), e.last_hardened74);
            }
        }
    }
}

TEST_F(DescriptorKeysTest, CacheServesLaterExpansions)
{
    // /1h/2 without wildcard: the root private key is needed once.
    FlatSigningProvider keys;
    const auto provider = ParseOne(m_xprv + "/1h/2", keys, ParseScriptContext::TOP, 7);
    ASSERT_TRUE(provider);
    CPubKey pubkey;
    KeyOriginInfo info;
    // The 1h step needs the root's private key, and neither keys nor a cache is given here.
    EXPECT_FALSE(provider->GetPubKey(0, EmptySigningProvider, pubkey, info));
    DescriptorCache cache;
    ASSERT_TRUE(provider->GetPubKey(0, keys, pubkey, info, nullptr, &cache));
    EXPECT_EQ(pubkey, Derived({0x80000001, 2}).key.GetPubKey());
    CExtPubKey parent, last_hardened;
    ASSERT_TRUE(cache.GetParentXpub(7, parent));
    // With no wildcard the "parent" is the final key itself, here the one at /1h/2. The last
    // hardened key sits one step above it, at /1h.
    EXPECT_EQ(parent, Derived({0x80000001, 2}).ToExtPubKey());
    ASSERT_TRUE(cache.GetLastHardenedXpub(7, last_hardened));
    EXPECT_EQ(last_hardened, Derived({0x80000001}).ToExtPubKey());
    CPubKey again;
    // The position has no effect on an expression without a wildcard, so 5 gives the same key as
    // 0.
    ASSERT_TRUE(provider->GetPubKey(5, EmptySigningProvider, again, info, &cache));
    EXPECT_EQ(again, pubkey);
    // The normalized text comes from the cache alone too.
    std::string normalized;
    ASSERT_TRUE(provider->ToNormalizedString(EmptySigningProvider, normalized, &cache));
    EXPECT_EQ(normalized, "[" + RootFingerprint() + "/1h]" + EncodeExtendedPubKey(last_hardened) + "/2");
    EXPECT_FALSE(provider->ToNormalizedString(EmptySigningProvider, normalized, nullptr));

    // An unhardened wildcard under a hardened step: any later position from the cache.
    const auto ranged = ParseOne(m_xprv + "/1h/*", keys, ParseScriptContext::TOP, 8);
    // The cache is shared with the expression above; key index 8 instead of 7 keeps their entries
    // apart. Position 0 is enough to store the parent at /1h, from which the other positions
    // follow by public derivation.
    ASSERT_TRUE(ranged->GetPubKey(0, keys, pubkey, info, nullptr, &cache));
    // 0x7fffffff is the largest position an unhardened wildcard can take.
    for (int pos : {1, 1000, 0x7fffffff}) {
        ASSERT_TRUE(ranged->GetPubKey(pos, EmptySigningProvider, pubkey, info, &cache));
        EXPECT_EQ(pubkey, Derived({0x80000001, static_cast<uint32_t>(pos)}).key.GetPubKey());
    }

    // A hardened wildcard needs an entry per position.
    const auto hardened = ParseOne(m_xprv + "/1/*h", keys, ParseScriptContext::TOP, 9);
    ASSERT_TRUE(hardened->GetPubKey(3, keys, pubkey, info, nullptr, &cache));
    EXPECT_TRUE(hardened->GetPubKey(3, EmptySigningProvider, pubkey, info, &cache));
    // Only position 3 was cached, so its neighbours fail.
    for (int pos : {0, 2, 4}) EXPECT_FALSE(hardened->GetPubKey(pos, EmptySigningProvider, pubkey, info, &cache)) << pos;

    // A read cache without this expression's entries fails, even for a public expression.
    const auto plain = ParseOne(m_xpub + "/0/*", keys, ParseScriptContext::TOP, 10);
    // When a read cache is given, a missing entry is a failure and not a reason to derive. The
    // next call passes no cache and succeeds from the xpub alone.
    EXPECT_FALSE(plain->GetPubKey(0, EmptySigningProvider, pubkey, info, &cache));
    EXPECT_TRUE(plain->GetPubKey(0, EmptySigningProvider, pubkey, info));
}

TEST_F(DescriptorKeysTest, FailuresLeaveOutputsUnchanged)
{
    // Recognisable values go into the outputs before each call, so that even a partial write by a
    // failing call is noticed.
    const CPubKey sentinel_key = Key(50).GetPubKey();
    KeyOriginInfo sentinel_info;
    sentinel_info.fingerprint[0] = 0x5e;
    sentinel_info.path = {42};

    // Depth 255 can go no deeper.
    CExtPubKey deepest = m_root.ToExtPubKey();
    // This is the root's public key relabelled with a depth of 255, the largest value the one-byte
    // field can hold.
    deepest.nDepth = 255;
    deepest.vchFingerprint[0] = 1;
    CExtPubKey almost = deepest;
    almost.nDepth = 254;
    struct Case {
        const char* name;
        std::string text;
    };
    // All of these parse; they fail only when a key is asked for. From depth 254 the step 0
    // reaches 255 and the wildcard would need one more. The two origin cases check that the
    // wrapper does not write its own fingerprint or path when the inner key fails.
    const Case cases[] = {
        {"depth 255 with a wildcard", EncodeExtendedPubKey(deepest) + "/*"},
        {"depth 255 with a step", EncodeExtendedPubKey(deepest) + "/0"},
        {"depth 254 with a step and a wildcard", EncodeExtendedPubKey(almost) + "/0/*"},
        {"a hardened step without the private key", m_xpub + "/1h/*"},
        {"an origin around a failing key", "[d34db33f/1]" + m_xpub + "/1h"},
        {"a hardened wildcard without the private key", "[d34db33f]" + m_xpub + "/*h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatSigningProvider out;
        const auto provider = ParseOne(c.text, out);
        ASSERT_TRUE(provider);
        CPubKey key = sentinel_key;
        KeyOriginInfo info = sentinel_info;
        DescriptorCache cache;
        EXPECT_FALSE(provider->GetPubKey(0, EmptySigningProvider, key, info, nullptr, &cache));
        EXPECT_EQ(key, sentinel_key);
        EXPECT_EQ(info, sentinel_info);
        // A failing derivation must not leave entries behind either, or a later read could be
        // answered from them.
        EXPECT_TRUE(cache.ParentXpubs().empty());
        EXPECT_TRUE(cache.DerivedXpubs().empty());
        CKey priv;
        EXPECT_FALSE(provider->GetPrivKey(0, EmptySigningProvider, priv));
        EXPECT_FALSE(priv.IsValid());
    }
    // Depth 254 with no further step is a key of its own.
    FlatSigningProvider out;
    CPubKey key;
    KeyOriginInfo info;
    // The step 0 takes this key from depth 254 to 255, the last depth that fits.
    EXPECT_TRUE(ParseOne(EncodeExtendedPubKey(almost) + "/0", out)->GetPubKey(0, EmptySigningProvider, key, info));
}

TEST_F(DescriptorKeysTest, OriginWrapsTheInnerAnswer)
{
    FlatSigningProvider keys;
    const auto provider = ParseOne("[d34db33f/44h/0h]" + m_xprv + "/1h/*", keys);
    ASSERT_TRUE(provider);
    EXPECT_TRUE(provider->IsRange());
    EXPECT_EQ(provider->GetRootExtPubKey(), m_root.ToExtPubKey());
    EXPECT_FALSE(provider->GetRootPubKey().has_value());
    CPubKey key;
    KeyOriginInfo info;
    ASSERT_TRUE(provider->GetPubKey(4, keys, key, info));
    // The origin's steps describe how the root itself was reached, so they are not applied again:
    // the key is the root's child at 1h/4.
    EXPECT_EQ(key, Derived({0x80000001, 4}).key.GetPubKey());
    EXPECT_EQ(HexStr(info.fingerprint), "d34db33f");
    // The origin's path comes first, then the steps the inner provider took: 0x8000002c is 44h and
    // 0x80000000 is 0h, followed by 1h and position 4. The inner fingerprint gives way to the one
    // in the brackets.
    EXPECT_EQ(info.path, (KeyPath{0x8000002c, 0x80000000, 0x80000001, 4}));
    CKey priv;
    ASSERT_TRUE(provider->GetPrivKey(4, keys, priv));
    EXPECT_EQ(priv.GetPubKey(), key);
    // A clone is independent and equal.
    const auto clone = provider->Clone();
    CPubKey clone_key;
    KeyOriginInfo clone_info;
    ASSERT_TRUE(clone->GetPubKey(4, keys, clone_key, clone_info));
    EXPECT_EQ(clone_key, key);
    EXPECT_EQ(clone_info, info);
}

// The threads share one provider and one set of keys, which are only read. Everything that is
// written is separate for each thread.
TEST_F(DescriptorKeysTest, OneProviderFromManyThreads)
{
    FlatSigningProvider keys;
    const std::string text{"[d34db33f/48h]" + m_xprv + "/1h/0/*"};
    const auto shared = ParseOne(text, keys);
    ASSERT_TRUE(shared);
    constexpr int THREADS{8};
    constexpr int POSITIONS{6};
    // Sized before any thread starts, so the elements never move. Each thread touches only its own
    // index, and no lock is needed.
    std::vector<DescriptorCache> caches(THREADS);
    std::vector<std::vector<CPubKey>> found(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop changes it while earlier threads are still
        // running.
        threads.emplace_back([&, t] {
            for (int pos = 0; pos < POSITIONS; ++pos) {
                CPubKey key;
                KeyOriginInfo info;
                // Half the threads derive with the private key and fill their cache; all then read it back.
                if (pos == 0 || t % 2 == 0) {
                    // A failed position adds nothing to found, which the size check after the join
                    // picks up.
                    if (!shared->GetPubKey(pos, keys, key, info, nullptr, &caches[t])) continue;
                } else if (!shared->GetPubKey(pos, EmptySigningProvider, key, info, &caches[t])) {
                    continue;
                }
                found[t].push_back(key);
                std::string normalized;
                // The result is not looked at. The call reads the cache for the normalized text
                // while other threads are deriving from the same provider.
                shared->ToNormalizedString(EmptySigningProvider, normalized, &caches[t]);
            }
        });
    }
    // All threads must be finished before found is read below.
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < THREADS; ++t) {
        ASSERT_EQ(found[t].size(), static_cast<size_t>(POSITIONS)) << t;
        // Thread 0 derives each position with the private key, so comparing with it also checks
        // the odd threads' cached answers against derived ones.
        EXPECT_EQ(found[t], found[0]);
    }
}

} // namespace descriptor_keys_tests
