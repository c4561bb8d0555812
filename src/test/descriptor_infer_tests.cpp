#include <script/descriptor.h>

#include <addresstype.h>
#include <chainparams.h>
#include <key_io.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <util/chaintype.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace descriptor_infer_tests {

namespace {

CScript ScriptOf(std::string_view hex)
{
    const std::vector<unsigned char> bytes = ParseHex(hex);
    return CScript(bytes.begin(), bytes.end());
}

const std::string KEY_G = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string KEY_2G = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
const std::string UNCOMPRESSED_G = "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                                   "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
const std::string HYBRID_G = "06" + UNCOMPRESSED_G.substr(2);

std::string Repeat(const std::string& part, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) out += part;
    return out;
}

class DescriptorInferTests : public ::testing::Test
{
protected:
    void SetUp() override { SelectChainParams(ChainType::MAIN); }
};

} // namespace

TEST_F(DescriptorInferTests, ChecksumKnownAnswers)
{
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
        {"taproot off the curve", "5120" + std::string(64, '0'),
         "addr(gtwk1pqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq7e5u26)#vn5kleln"},
        {"anchor", "51024e73", "addr(gtwk1pfeescz798d)#ts02vwnd"},
        {"witness version 2", "5210" + std::string(32, '1'), "addr(gtwk1zzyg3zyg3zyg3zyg3zyg3zyg3zy7w3n30)#u52vezkf"},
        {"data carrier", "6a0401020304", "raw(6a0401020304)#g0fz96j4"},
        {"empty script", "", "raw()#58lrscpx"},
        {"nonstandard", "51", "raw(51)#8lvh9jxk"},
    };
    for (const auto& c : table) {
        const auto desc = InferDescriptorForScript(ScriptOf(c.script_hex), EmptySigningProvider);
        ASSERT_TRUE(desc) << c.what;
        EXPECT_EQ(desc->ToString(), c.desc) << c.what;
        EXPECT_EQ(desc->ToString(/*compat_format=*/true), c.desc) << c.what;
    }
}

TEST_F(DescriptorInferTests, ModernScriptsAreDescribedByTheirAddress)
{
    // Without the key behind the hash, a post-quantum output is named by its address.
    const CScript script = ScriptOf("20" + Repeat("5a", 32) + "5151bb");
    CTxDestination dest;
    ASSERT_TRUE(ExtractDestination(script, dest));
    const std::string address = EncodeAddress(dest);
    ASSERT_FALSE(address.empty());
    const auto desc = InferDescriptorForScript(script, EmptySigningProvider);
    EXPECT_EQ(desc->ToString(), AppendDescriptorChecksum("addr(" + address + ")"));

    // An unknown signature kind (type 3) has no address and ends as raw().
    const CScript unknown_kind = ScriptOf("20" + Repeat("5a", 32) + "5153bb");
    EXPECT_EQ(InferDescriptorForScript(unknown_kind, EmptySigningProvider)->ToString(),
              AppendDescriptorChecksum("raw(20" + Repeat("5a", 32) + "5153bb)"));
}

} // namespace descriptor_infer_tests
