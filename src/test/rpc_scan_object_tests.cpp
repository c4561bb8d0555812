// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/util.h>

#include <addresstype.h>
#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace rpc_scan_object_tests {

/** A scan object of a descriptor and a range given as JSON text. */
UniValue ScanObject(const std::string& desc, const std::optional<std::string>& range_json = std::nullopt)
{
    UniValue object{UniValue::VOBJ};
    object.pushKV("desc", desc);
    if (range_json) {
        UniValue range;
        // The text must be JSON on its own: 3 becomes a number and [2,4] an array. Malformed text
        // fails here, so a case cannot pass with a range it did not mean to give.
        Assert(range.read(*range_json));
        object.pushKV("range", range);
    }
    return object;
}

// Holds one root key and the texts the descriptors are built from. The expected scripts come from
// CExtPubKey::Derive, not from a descriptor, so the tests compare two separate ways of deriving
// the same child.
class RpcScanObjectTest : public ::testing::Test
{
protected:
    // Declared before m_root so that it is constructed first and destroyed after it; members are
    // built in the order of declaration.
    SigningContextGuard m_signing;
    CExtKey m_root;
    std::string m_xpub, m_xprv, m_pubkey_hex;
    CPubKey m_pubkey;

    void SetUp() override
    {
        // Has to precede the encoding below, because the prefix of an extended key's text depends
        // on the selected chain.
        SelectChainParams(ChainType::REGTEST);
        const std::vector<unsigned char> seed(32, 0x3e);
        m_root.FromSeed(std::as_bytes(std::span{seed}));
        m_xpub = EncodeExtendedPubKey(m_root.ToExtPubKey());
        m_xprv = EncodeExtendedKey(m_root);
        m_pubkey = m_root.key.GetPubKey();
        m_pubkey_hex = HexStr(m_pubkey);
    }

    /** The key-hash witness script of the root's child at path / branch / index. */
    CScript ChildScript(uint32_t branch, uint32_t index) const
    {
        // Both steps start from the public key, so branch and index must be unhardened, that is
        // below 2147483648.
        CExtPubKey branch_key, child;
        Assert(m_root.ToExtPubKey().Derive(branch_key, branch));
        Assert(branch_key.Derive(child, index));
        return ScriptForDestination(WitnessV0KeyHash(child.pubkey));
    }

    /** The scripts of indices begin..end of the root's branch. */
    std::vector<CScript> BranchScripts(uint32_t branch, uint32_t begin, uint32_t end) const
    {
        std::vector<CScript> scripts;
        // Both ends are included, as in the ranges under test: begin 2 and end 4 give the three
        // indices 2, 3 and 4. A begin after end gives no scripts.
        for (uint32_t i = begin; i <= end; ++i) scripts.push_back(ChildScript(branch, i));
        return scripts;
    }
};

TEST_F(RpcScanObjectTest, ScriptsInIndexThenDescriptorOrder)
{
    const CScript single{ScriptForDestination(WitnessV0KeyHash(m_pubkey))};
    const std::string ranged{"wpkh(" + m_xpub + "/0/*)"};
    std::vector<CScript> multipath;
    // The index changes slowest, so the expected order is 0/0, 1/0, 0/1, 1/1, 0/2, 1/2 and not the
    // whole of branch 0 first.
    for (uint32_t i = 0; i <= 2; ++i) {
        multipath.push_back(ChildScript(0, i));
        multipath.push_back(ChildScript(1, i));
    }
    struct Case {
        std::string name;
        UniValue scan_object;
        std::vector<CScript> expected;
    };
    const std::vector<Case> cases{
        {"a plain text is the descriptor", "wpkh(" + m_pubkey_hex + ")", {single}},
        {"an object with a checksum", ScanObject(AppendDescriptorChecksum("wpkh(" + m_pubkey_hex + ")")), {single}},
        {"an unranged descriptor covers index 0 whatever range is given", ScanObject("wpkh(" + m_pubkey_hex + ")", "[5,9]"), {single}},
        {"a number is the end of the range", ScanObject(ranged, "3"), BranchScripts(0, 0, 3)},
        {"[begin,end] includes both ends", ScanObject(ranged, "[2,4]"), BranchScripts(0, 2, 4)},
        {"[n,n] is one index", ScanObject(ranged, "[7,7]"), BranchScripts(0, 7, 7)},
        {"a multipath text gives each alternative per index", ScanObject("wpkh(" + m_xpub + "/<0;1>/*)", "2"), multipath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new provider for each case keeps the expansion data of one descriptor out of the next.
        FlatSigningProvider provider;
        EXPECT_EQ(ScriptsFromScanObject(c.scan_object, provider, /*expand_priv=*/false), c.expected);
    }
}

TEST_F(RpcScanObjectTest, RangedDescriptorCoversIndicesZeroToAThousandByDefault)
{
    const std::string ranged{"wpkh(" + m_xpub + "/0/*)"};
    // The plain text has no place for a range and the object leaves it out; both must fall back to
    // the same default.
    for (const UniValue& scan_object : {UniValue{ranged}, ScanObject(ranged)}) {
        FlatSigningProvider provider;
        const std::vector<CScript> scripts{ScriptsFromScanObject(scan_object, provider, /*expand_priv=*/false)};
        // Indices 0 to 1000 make 1001 scripts. This is an ASSERT because the lines below index
        // into the vector and would read past its end if it were shorter.
        ASSERT_EQ(scripts.size(), 1001U);
        EXPECT_EQ(scripts.front(), ChildScript(0, 0));
        EXPECT_EQ(scripts[500], ChildScript(0, 500));
        EXPECT_EQ(scripts.back(), ChildScript(0, 1000));
        // The public expansion data reaches the caller: the key origins of every derived key.
        EXPECT_EQ(provider.origins.size(), 1001U);
    }
}

TEST_F(RpcScanObjectTest, ErrorsCarryTheirCodesAndTexts)
{
    FlatSigningProvider probe;
    std::string parse_error;
    // The expected message is taken from the parser itself, so a change in its wording does not
    // break the test. The check that it is not empty makes sure there is a text to compare.
    const std::string unparsable{"wpkh(nothex)"};
    ASSERT_TRUE(ParseDescriptor(unparsable, probe, parse_error).empty());
    ASSERT_FALSE(parse_error.empty());
    const std::string wrong_checksum{"wpkh(" + m_pubkey_hex + ")#00000000"};
    std::string checksum_error;
    ASSERT_TRUE(ParseDescriptor(wrong_checksum, probe, checksum_error).empty());
    // Parses, but cannot be expanded: a hardened step needs the private key and an xpub has none.
    // The range cases below use it too and still expect their range errors, which shows that the
    // range is checked before a script is derived.
    const std::string hardened{"wpkh(" + m_xpub + "/1h/*)"};
    UniValue desc_number{UniValue::VOBJ};
    desc_number.pushKV("desc", 5);
    UniValue range_only{UniValue::VOBJ};
    range_only.pushKV("range", 5);
    struct Case {
        std::string name;
        UniValue scan_object;
        int code;
        // Left empty for the case that ends in the JSON library's exception, where only the code
        // is compared.
        std::string message;
    };
    const std::vector<Case> cases{
        {"an object without desc", range_only, RPC_INVALID_PARAMETER,
         "Descriptor needs to be provided in scan object"},
        {"a number", UniValue{5}, RPC_INVALID_PARAMETER, "Scan object needs to be either a string or an object"},
        {"an array", UniValue{UniValue::VARR}, RPC_INVALID_PARAMETER, "Scan object needs to be either a string or an object"},
        {"desc that is not a string", desc_number, RPC_TYPE_ERROR, ""},
        {"begin after end", ScanObject(hardened, "[3,2]"), RPC_INVALID_PARAMETER, "Range specified as [begin,end] must not have begin after end"},
        {"a negative begin", ScanObject(hardened, "[-1,5]"), RPC_INVALID_PARAMETER, "Range should be greater or equal than 0"},
        {"a range of text", ScanObject(hardened, "\"5\""), RPC_INVALID_PARAMETER, "Range must be specified as end or as [begin,end]"},
        {"an end too high", ScanObject(hardened, "2147483648"), RPC_INVALID_PARAMETER, "End of range is too high"},
        {"too many indices", ScanObject(hardened, "[0,1000000]"), RPC_INVALID_PARAMETER, "Range is too large"},
        {"an unparsable text", UniValue{unparsable}, RPC_INVALID_ADDRESS_OR_KEY, parse_error},
        {"a wrong checksum", ScanObject(wrong_checksum), RPC_INVALID_ADDRESS_OR_KEY, checksum_error},
        {"a hardened step without the private key", ScanObject(hardened, "1"), RPC_INVALID_ADDRESS_OR_KEY,
         "Cannot derive script without private keys: '" + hardened + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatSigningProvider provider;
        try {
            // Each case must throw, so the returned scripts are dropped. A case that does return
            // is recorded as a failure and the loop goes on.
            ScriptsFromScanObject(c.scan_object, provider, /*expand_priv=*/false);
            ADD_FAILURE() << "no error";
        } catch (const UniValue& error) {
            EXPECT_EQ(error["code"].getInt<int>(), c.code);
            EXPECT_EQ(error["message"].get_str(), c.message);
        } catch (const std::runtime_error& error) {
            // The JSON library's own type error, which the command table reports as -3.
            EXPECT_EQ(c.code, RPC_TYPE_ERROR) << error.what();
        }
    }
}

TEST_F(RpcScanObjectTest, PrivateExpansionFillsKeysAndMldsaSeeds)
{
    // The hardened step needs the private key, which the text holds: expansion succeeds either way.
    struct Case {
        std::string desc;
        bool expand_priv;
        // Entries expected in the provider afterwards. Range end 1 means indices 0 and 1, so
        // private expansion gives 1 root key + 2 child keys = 3.
        size_t keys;
        size_t mldsa_seeds;
    };
    const std::vector<Case> cases{
        {"wpkh(" + m_xprv + "/1h/*)", false, 1, 0},
        {"wpkh(" + m_xprv + "/1h/*)", true, 3, 0},
        {"mldsa(" + m_xprv + "/0/*)", false, 1, 0},
        {"mldsa(" + m_xprv + "/0/*)", true, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc + (c.expand_priv ? " private" : " public"));
        FlatSigningProvider provider;
        const std::vector<CScript> scripts{ScriptsFromScanObject(ScanObject(c.desc, "1"), provider, c.expand_priv)};
        ASSERT_EQ(scripts.size(), 2U);
        EXPECT_NE(scripts[0], scripts[1]);
        // The parsed root key always, and with expand_priv the key at each of the two indices.
        EXPECT_EQ(provider.keys.size(), c.keys);
        // Seeds appear only for mldsa with private expansion, one for each of the two indices.
        EXPECT_EQ(provider.mldsa_seeds.size(), c.mldsa_seeds);
    }
}

} // namespace rpc_scan_object_tests
