/*
 * Tests AS lookup and peer grouping against maps the tests encode themselves. Prefix and AS pairs
 * go into a binary trie, NgCompile turns the trie into a bit program, and NgPad rounds it up to
 * whole bytes for CheckAsmapProgram, Interpret, NetGroupManager or a file read by DecodeAsmap. Two
 * bit orders are in play: address bits run from the high bit of a byte down, program bits from the
 * low bit up.
 */
#include <netbase.h>
#include <netgroup.h>
#include <streams.h>
#include <test/util/check_failure.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <util/asmap.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using NgBits = std::vector<bool>;

// ---- A small asmap encoder: numbers, instructions, and a prefix trie compiled to Jump/Match/Return.

void NgEncodeNumber(NgBits& out, uint32_t value, uint32_t minimum, const std::vector<uint8_t>& classes)
{
    // Each class passed over costs a 1 bit and takes its span off the value; the chosen one is
    // marked by a 0 bit, except the last, which needs no mark. With minimum 1 and NG_ASN, 32769
    // becomes 32768, too big for 15 bits, so the output is 1, 0 and sixteen 0 bits. A value below
    // the minimum would wrap round, and one too large for the last class would lose its high bits.
    value -= minimum;
    for (size_t k = 0; k < classes.size(); ++k) {
        const uint32_t span = uint32_t{1} << classes[k];
        if (k + 1 == classes.size() || value < span) {
            if (k + 1 != classes.size()) out.push_back(false);
            for (int b = classes[k] - 1; b >= 0; --b) out.push_back((value >> b) & 1);
            return;
        }
        out.push_back(true);
        value -= span;
    }
}

const std::vector<uint8_t> NG_ASN{15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
// One class per Match length. With minimum 2, the spans of the shorter lengths add up so that an
// n-bit pattern lands in the n-wide class with its own bits as mantissa.
const std::vector<uint8_t> NG_MATCH{1, 2, 3, 4, 5, 6, 7, 8};
// Distances start at 17, the size of the shortest Return, since no branch can be smaller.
const std::vector<uint8_t> NG_JUMP{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                                   24, 25, 26, 27, 28, 29, 30};

// AS 1 comes out as 17 zero bits: the opcode, the class mark and a 15-bit mantissa.
NgBits NgReturn(uint32_t asn) { NgBits b{false}; NgEncodeNumber(b, asn, 1, NG_ASN); return b; }
NgBits NgDefault(uint32_t asn) { NgBits b{true, true, true}; NgEncodeNumber(b, asn, 1, NG_ASN); return b; }
// The distance counts from the end of the Jump to the branch for input bit 1. Distances 17 to 48
// give an 8-bit instruction.
NgBits NgJump(uint32_t distance) { NgBits b{true, false}; NgEncodeNumber(b, distance, 17, NG_JUMP); return b; }
/** A Match over the given input bits (1 to 8). */
NgBits NgMatch(const NgBits& bits)
{
    // The leading 1 preserves the length: {0} gives 2 and {0, 0} gives 4, where the bare bits
    // would both give 0.
    uint32_t value = 1;
    for (bool bit : bits) value = (value << 1) | (bit ? 1 : 0);
    NgBits b{true, true, false};
    NgEncodeNumber(b, value, 2, NG_MATCH);
    return b;
}

NgBits NgCat(std::initializer_list<NgBits> parts)
{
    NgBits out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Binary trie over the input bits: child[b] follows bit b and is owned by its parent. The asn
// counts only on a leaf.
struct NgTrie {
    uint32_t asn{0};
    std::unique_ptr<NgTrie> child[2];
};

NgBits NgCompile(const NgTrie& node)
{
    if (!node.child[0] && !node.child[1]) return NgReturn(node.asn);
    if (node.child[0] && node.child[1]) {
        // Both branches are compiled first because the Jump must know the size of the zero branch
        // it skips. A branch ends in a Return, so that size is at least 17.
        const NgBits zero = NgCompile(*node.child[0]);
        const NgBits one = NgCompile(*node.child[1]);
        return NgCat({NgJump(static_cast<uint32_t>(zero.size())), zero, one});
    }
    // A single path: gather its bits into Matches, full bytes first and at most one short one last.
    NgBits path;
    const NgTrie* cur = &node;
    // Runs while exactly one child exists, so it stops at a fork or a leaf. Input that leaves the
    // path fails a Match and gets AS 0, as no Default is written.
    while ((cur->child[0] != nullptr) != (cur->child[1] != nullptr)) {
        const bool bit = cur->child[1] != nullptr;
        path.push_back(bit);
        cur = cur->child[bit].get();
    }
    NgBits out;
    // A 20-bit path gives Matches of 8, 8 and 4 bits. The check refuses two short Matches in one
    // run, so the cuts can't be placed freely.
    for (size_t i = 0; i < path.size(); i += 8) {
        out = NgCat({out, NgMatch(NgBits(path.begin() + static_cast<long>(i),
                                         path.begin() + static_cast<long>(std::min(i + 8, path.size()))))});
    }
    return NgCat({out, NgCompile(*cur)});
}

/** Builds a map from (prefix bits over the 128-bit input, AS) pairs; prefixes must not nest. */
NgBits NgBuildMap(const std::vector<std::pair<NgBits, uint32_t>>& prefixes)
{
    // Prefixes share the nodes of their common path. If they nested, the shorter one would end on
    // an inner node, whose asn NgCompile ignores.
    NgTrie root;
    for (const auto& [bits, asn] : prefixes) {
        NgTrie* cur = &root;
        for (bool bit : bits) {
            if (!cur->child[bit]) cur->child[bit] = std::make_unique<NgTrie>();
            cur = cur->child[bit].get();
        }
        cur->asn = asn;
    }
    return NgCompile(root);
}

/** Pads to whole bytes with zero bits, as a file would hold it. */
NgBits NgPad(NgBits bits)
{
    while (bits.size() % 8) bits.push_back(false);
    return bits;
}

std::vector<unsigned char> NgToBytes(const NgBits& padded)
{
    // Bit i goes to bit i % 8 of byte i / 8, so the first program bit is the lowest of byte 0. The
    // size must be a multiple of 8, or the last bits would fall outside the buffer.
    std::vector<unsigned char> out(padded.size() / 8);
    for (size_t i = 0; i < padded.size(); ++i) out[i / 8] |= static_cast<unsigned char>(padded[i] << (i % 8));
    return out;
}

NgBits NgFromBytes(const std::vector<unsigned char>& bytes)
{
    NgBits out;
    for (unsigned char c : bytes) for (int i = 0; i < 8; ++i) out.push_back((c >> i) & 1);
    return out;
}

/** The first `len` input bits of an address in its 16-byte IPv6 (or IPv4-mapped) form. */
NgBits NgPrefix(const std::vector<unsigned char>& bytes16, size_t len)
{
    NgBits out;
    // Highest bit first, unlike the file order: 0x01 gives seven 0 bits and then a 1.
    for (size_t i = 0; i < len; ++i) out.push_back((bytes16[i / 8] >> (7 - i % 8)) & 1);
    return out;
}

std::vector<unsigned char> NgV4Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    // The fixed 12 bytes take up 96 input bits, so an IPv4 /16 is a 112-bit prefix in the map.
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

CNetAddr NgIp(const std::string& text)
{
    // Only numeric addresses are accepted, so no DNS is needed. Text that does not parse fails the
    // test and yields a default address.
    const std::optional<CNetAddr> addr = LookupHost(text, /*allow_lookup=*/false);
    EXPECT_TRUE(addr.has_value()) << text;
    return addr.value_or(CNetAddr{});
}

CNetAddr NgV2(const std::string& hex)
{
    // The hex is a BIP155 address: network id, length, address bytes. 0420 announces a Tor v3
    // address (id 4) of 32 bytes.
    DataStream s{ParseHex(hex)};
    CNetAddr addr;
    s >> CNetAddr::V2(addr);
    return addr;
}

std::string NgHex(const std::vector<unsigned char>& v) { return HexStr(v); }

/** Map used by the lookup tests: 1.2.0.0/16 → 100, 1.3.4.0/24 → 101, 2600:3c00::/32 → 200, 2a00::/12 → 300. */
NgBits NgSampleMap()
{
    const auto v6a = ParseHex("26003c00000000000000000000000000");
    const auto v6b = ParseHex("2a000000000000000000000000000000");
    return NgPad(NgBuildMap({
        {NgPrefix(NgV4Mapped(1, 2, 0, 0), 112), 100},
        {NgPrefix(NgV4Mapped(1, 3, 4, 0), 120), 101},
        {NgPrefix(v6a, 32), 200},
        {NgPrefix(v6b, 12), 300},
    }));
}

} // namespace

TEST(NetgroupAsmap, EncodedMapPassesCheckAndLooksUp)
{
    const NgBits map = NgSampleMap();
    ASSERT_TRUE(CheckAsmapProgram(map, 128));
    const NetGroupManager ngm{map};
    EXPECT_TRUE(ngm.UsingASMap());

    struct Case { std::string addr; uint32_t asn; };
    const std::vector<Case> cases{
        {"1.2.3.4", 100}, {"1.2.255.255", 100}, {"1.3.4.200", 101}, {"1.3.5.1", 0}, {"1.1.1.1", 0},
        {"8.8.8.8", 0}, {"2600:3c00::1", 200}, {"2600:3c01::1", 0}, {"2001:db8::1", 0}, {"2a0f:1::1", 300}, {"2a10::1", 0},
        // Linked IPv4: 6to4 and Teredo forms look up their embedded IPv4 address.
        {"2002:102:304::1", 100},
        {"2001:0:4136:e378:8000:63bf:fefc:fbfb", 101}, // Teredo of 1.3.4.4 (inverted in the last 32 bits)
        {"::ffff:1.2.9.9", 100},
        // Not publicly routable: no AS whatever the map says.
        {"10.0.0.1", 0}, {"127.0.0.1", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ngm.GetMappedAS(NgIp(c.addr)), c.asn) << c.addr;

    // A mapped group is the byte 02 and the AS in four bytes, lowest first: 300 is 0x12c, hence
    // 2c010000. IPv4 peers get 02 as well, so an AS forms one group across both families.
    EXPECT_EQ(NgHex(ngm.GetGroup(NgIp("1.2.3.4"))), "0264000000");
    EXPECT_EQ(NgHex(ngm.GetGroup(NgIp("2600:3c00::5"))), "02c8000000");
    EXPECT_EQ(NgHex(ngm.GetGroup(NgIp("2a00:1234::1"))), "022c010000");
    // No AS: the prefix group.
    EXPECT_EQ(NgHex(ngm.GetGroup(NgIp("8.8.8.8"))), "010808");
    // Overlay networks never map.
    EXPECT_EQ(ngm.GetMappedAS(NgV2("0420" + std::string(64, '1'))), 0u);
}

TEST(NetgroupAsmap, DecodeBitsKnownValues)
{
    struct Case { NgBits bits; uint32_t minimum; const std::vector<uint8_t>* classes; uint32_t expected; };
    // Widths 0, 0 and 1 describe the opcodes: 0 is Return, 10 Jump, 110 Match and 111 Default.
    const std::vector<uint8_t> type{0, 0, 1};
    // Nine 1 bits pass over widths 15 to 23 and 24 more fill the last mantissa: 1 + (2^24 - 2^15)
    // + (2^24 - 1) = 33521664.
    NgBits asn_max{true, true, true, true, true, true, true, true, true};
    asn_max.insert(asn_max.end(), 24, true);
    const std::vector<Case> cases{
        {{false}, 0, &type, 0},
        {{true, false}, 0, &type, 1},
        {{true, true, false}, 0, &type, 2},
        {{true, true, true}, 0, &type, 3},
        {asn_max, 1, &NG_ASN, 33'521'664},
        {NgBits(15, true), 2, &NG_MATCH, 511},
        {{true, true}, 0, &NG_MATCH, ASMAP_INVALID}, // ends inside the class bits
        {{false, true, true}, 1, &NG_ASN, ASMAP_INVALID}, // ends inside the mantissa
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        auto pos = cases[i].bits.cbegin();
        EXPECT_EQ(DecodeAsmapBits(pos, cases[i].bits.cend(), cases[i].minimum, *cases[i].classes), cases[i].expected) << i;
    }
    // Encoder and decoder agree over class boundaries.
    for (uint32_t v : {1u, 32768u, 32769u, 98304u, 98305u, 33'521'664u}) {
        NgBits b;
        NgEncodeNumber(b, v, 1, NG_ASN);
        auto pos = b.cbegin();
        EXPECT_EQ(DecodeAsmapBits(pos, b.cend(), 1, NG_ASN), v);
        // The position must end just behind the number, or the next instruction would be read from
        // the wrong bit.
        EXPECT_TRUE(pos == b.cend());
    }
    NgBits jmax;
    // The largest Jump distance: 17 + (2^30 - 2^5) + (2^30 - 1).
    NgEncodeNumber(jmax, 2'147'483'632u, 17, NG_JUMP);
    auto pos = jmax.cbegin();
    EXPECT_EQ(DecodeAsmapBits(pos, jmax.cend(), 17, NG_JUMP), 2'147'483'632u);
}

TEST(NetgroupAsmap, CheckProgramEdgeCases)
{
    const NgBits r1 = NgReturn(1);
    NgBits sixteen_matches;
    for (int i = 0; i < 16; ++i) sixteen_matches = NgCat({sixteen_matches, NgMatch(NgBits(8, false))});

    struct Case { std::string name; NgBits map; bool ok; };
    NgBits pad_one = NgPad(r1);
    pad_one.back() = true;
    // Three zero bytes hold a 17-bit Return and 7 padding bits; a fourth byte leaves 15, too many.
    // In the nested case the outer 42 spans the 8-bit inner Jump and two Returns, and the inner
    // target at 8 + 17 = 25 lies before it. An inner 34 would reach 8 + 34 = 42, the outer target
    // itself, and is refused.
    const std::vector<Case> cases{
        {"three zero bytes", NgBits(24, false), true},
        {"four zero bytes", NgBits(32, false), false},
        {"a 1 in the padding", pad_one, false},
        {"empty map", {}, false},
        {"truncated Return", NgBits(10, false), false},
        {"Default then Return", NgPad(NgCat({NgDefault(5), r1})), false},
        {"two Defaults", NgPad(NgCat({NgDefault(5), NgDefault(6), NgMatch({true}), r1})), false},
        {"Default then Match then Return", NgPad(NgCat({NgDefault(5), NgMatch({true}), r1})), true},
        {"two short Matches in one run", NgPad(NgCat({NgMatch({true}), NgMatch({false}), r1})), false},
        {"short Match after a full one", NgPad(NgCat({NgMatch(NgBits(8, true)), NgMatch({false}), r1})), true},
        {"short Match before a full one", NgPad(NgCat({NgMatch({false}), NgMatch(NgBits(8, true)), r1})), true},
        {"128 input bits matched", NgPad(NgCat({sixteen_matches, r1})), true},
        {"over-long Match", NgPad(NgCat({sixteen_matches, NgMatch({true}), r1})), false},
        {"nested jumps", NgPad(NgCat({NgJump(42), NgJump(17), r1, r1, r1})), true},
        {"non-nested jumps", NgPad(NgCat({NgJump(42), NgJump(34), r1, r1, r1})), false},
        {"not-taken branch misses its target", NgPad(NgCat({NgJump(34), r1, r1})), false},
        {"jump beyond the map", NgPad(NgCat({NgJump(40), r1})), false},
        {"no final Return", NgCat({NgJump(17), r1}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(CheckAsmapProgram(c.map, 128), c.ok) << c.name;

    // A Jump needs an input bit.
    EXPECT_FALSE(CheckAsmapProgram(NgPad(NgCat({NgJump(17), r1, r1})), 0));
    EXPECT_TRUE(CheckAsmapProgram(NgPad(NgCat({NgJump(17), r1, r1})), 1));

    // Three zero bytes: AS 1 for everything, group 02 01 00 00 00.
    const NetGroupManager ngm{NgBits(24, false)};
    EXPECT_EQ(ngm.GetMappedAS(NgIp("1.2.3.4")), 1u);
    EXPECT_EQ(ngm.GetMappedAS(NgIp("2600:3c00::1")), 1u);
    EXPECT_EQ(NgHex(ngm.GetGroup(NgIp("1.2.3.4"))), "0201000000");
}

TEST(NetgroupAsmap, InterpretDefaultOnMismatch)
{
    // Default 77, then match the first input bit 1: a 0 bit returns the default.
    const NgBits map = NgPad(NgCat({NgDefault(77), NgMatch({true}), NgReturn(9)}));
    ASSERT_TRUE(CheckAsmapProgram(map, 128));
    NgBits in(128, false);
    EXPECT_EQ(Interpret(map, in), 77u);
    in[0] = true;
    EXPECT_EQ(Interpret(map, in), 9u);
}

TEST(NetgroupAsmap, InterpretRefusesBrokenMaps)
{
    // Maps that fail the check end in the interpreter's internal check rather than a wrong answer.
    const NgBits in(128, true);
    // The all-ones input matters for the Jump map: a 1 bit jumps over the only Return to the end
    // of the map, while a 0 bit would reach that Return and give AS 1.
    for (const NgBits& broken : {NgBits{}, NgCat({NgJump(17), NgReturn(1)}), NgBits(10, false)}) {
        EXPECT_NE(CheckFailureText([&] { (void)Interpret(broken, in); }), "");
    }
}

TEST(NetgroupAsmap, DecodeAsmapFiles)
{
    TempDir dir{"tw_asmap"};
    // The stream closes when the lambda returns, so the bytes are written out before DecodeAsmap
    // opens the file.
    const auto write = [&](const std::string& name, const std::vector<unsigned char>& bytes) {
        std::ofstream f{fs::PathToString(dir / name), std::ios::binary};
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return dir / name;
    };
    {
        // Each block has its own LogCapture, so a message from an earlier block can't satisfy its
        // checks.
        LogCapture log;
        EXPECT_TRUE(DecodeAsmap(dir / "missing.map").empty());
        EXPECT_TRUE(log.Contains("Failed to open asmap file from disk"));
    }
    {
        const fs::path p = write("empty.map", {});
        LogCapture log;
        EXPECT_TRUE(DecodeAsmap(p).empty());
        EXPECT_TRUE(log.Contains("Opened asmap file " + QuotePath(fs::PathToString(p)) + " (0 bytes) from disk"));
        EXPECT_TRUE(log.Contains("Sanity check of asmap file " + QuotePath(fs::PathToString(p)) + " failed"));
    }
    {
        const fs::path p = write("bad.map", {0, 0, 0, 0});
        LogCapture log;
        EXPECT_TRUE(DecodeAsmap(p).empty());
        EXPECT_TRUE(log.Contains("(4 bytes) from disk"));
        EXPECT_TRUE(log.Contains("Sanity check of asmap file"));
    }
    {
        const NgBits map = NgSampleMap();
        const std::vector<unsigned char> bytes = NgToBytes(map);
        const fs::path p = write("good.map", bytes);
        LogCapture log;
        const NgBits read = DecodeAsmap(p);
        EXPECT_EQ(read, map);
        EXPECT_TRUE(log.Contains("Opened asmap file " + QuotePath(fs::PathToString(p)) + " (" +
                                 std::to_string(bytes.size()) + " bytes) from disk"));
        EXPECT_FALSE(log.Contains("Sanity check"));
        EXPECT_EQ(NetGroupManager{read}.GetMappedAS(NgIp("1.2.3.4")), 100u);
    }
}

TEST(NetgroupAsmap, VersionHashMatchesReference)
{
    EXPECT_TRUE(NetGroupManager{{}}.GetAsmapVersion().IsNull());
    std::ifstream in{std::string(TW_TEST_DATA_DIR) + "/asmap_versions.txt"};
    ASSERT_TRUE(in.is_open());
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.find(' ');
        ASSERT_NE(space, std::string::npos);
        // A row is the map in hex, one space and the expected version hash.
        const NgBits bits = NgFromBytes(ParseHex(line.substr(0, space)));
        EXPECT_EQ(NetGroupManager{bits}.GetAsmapVersion().GetHex(), line.substr(space + 1)) << line;
        ++rows;
    }
    // Without this count, a file with no data rows would pass.
    EXPECT_EQ(rows, 2);
}

TEST(NetgroupGroups, GroupTableWithoutMap)
{
    const NetGroupManager ngm{{}};
    EXPECT_FALSE(ngm.UsingASMap());
    EXPECT_EQ(ngm.GetMappedAS(NgIp("1.2.3.4")), 0u);
    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternal("foo.example"));
    const std::vector<unsigned char> internal_bytes = internal.GetAddrBytes();
    ASSERT_EQ(internal_bytes.size(), 16u);

    struct Case { std::string name; CNetAddr addr; std::string group; };
    // Without a map the group is a class byte and the leading address bits, with the rest of a
    // partly used byte set to 1. The tunnel broker range keeps 36 bits, so ab becomes af; CJDNS
    // keeps 12, so fc12 becomes fc1f. The internal group leaves out the first 6 of the 16 bytes.
    const std::vector<Case> cases{
        {"IPv4", NgIp("1.2.3.4"), "010102"},
        {"private IPv4", NgIp("10.0.0.1"), "00"},
        {"loopback", NgIp("127.0.0.1"), "00"},
        {"unspecified", NgIp("0.0.0.0"), "00"},
        {"IPv6", NgIp("2001:2001:9999:9999:9999:9999:9999:9999"), "0220012001"},
        {"tunnel broker", NgIp("2001:470:abcd:9999:9999:9999:9999:9999"), "0220010470af"},
        {"6to4", NgIp("2002:102:304:9999:9999:9999:9999:9999"), "010102"},
        {"IPv4-mapped", NgIp("::ffff:1.2.3.4"), "010102"},
        {"onion", NgV2("0420" + std::string(64, '6') ), "036f"},
        {"I2P", NgV2("0520a1" + std::string(62, '0')), "04af"},
        {"CJDNS", NgV2("0610fc123400000000000000000000000001"), "05fc1f"},
        {"internal", internal, "06" + HexStr(std::vector<unsigned char>(internal_bytes.begin() + 6, internal_bytes.end()))},
    };
    for (const auto& c : cases) EXPECT_EQ(NgHex(ngm.GetGroup(c.addr)), c.group) << c.name;
}

TEST(NetgroupGroups, HealthCheckLine)
{
    const NetGroupManager ngm{NgSampleMap()};
    LogCapture log;
    ngm.ASMapHealthCheck({NgIp("1.2.3.4"), NgIp("1.2.9.9"), NgIp("2600:3c00::1"), NgIp("8.8.8.8"), NgIp("9.9.9.9")});
    EXPECT_TRUE(log.Contains("ASMap Health Check: 5 clearnet peers are mapped to 2 ASNs with 2 peers being unmapped"))
        << log.Text();
}
