/*
 * Builds a synthetic prefix-to-AS map in the bit format that NetGroupManager reads and times
 * address lookups in it. HundredThousandPrefixMap grows a binary trie, Compile turns the trie into
 * a bit program through EncodeNumber, and AsmapLookup checks that program before the first lookup.
 * Deterministic random contexts make runs comparable.
 */
#include <netaddress.h>
#include <netgroup.h>
#include <random.h>
#include <util/asmap.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace {

using Bits = std::vector<bool>;

// Each class too small for the value adds a 1 bit and has its span subtracted. A 0 bit ends the
// search, except at the last class, which needs none. With minimum 1 and classes from 15 up, 40000
// becomes 39999, passes the span of 32768, and is written as 1, 0 and then 7231 in 16 bits.
void EncodeNumber(Bits& out, uint32_t value, uint32_t minimum, const std::vector<uint8_t>& classes)
{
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

struct Node {
    uint32_t asn{0};
    std::unique_ptr<Node> child[2];
};

/** Compiles a prefix trie into Jump, Match and Return instructions. */
void Compile(const Node& node, Bits& out)
{
    static const std::vector<uint8_t> asn_sizes{15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    static const std::vector<uint8_t> match_sizes{1, 2, 3, 4, 5, 6, 7, 8};
    static const std::vector<uint8_t> jump_sizes{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                 23, 24, 25, 26, 27, 28, 29, 30};
    if (!node.child[0] && !node.child[1]) {
        out.push_back(false);
        EncodeNumber(out, node.asn, 1, asn_sizes);
        return;
    }
    if (node.child[0] && node.child[1]) {
        Bits zero;
        // The zero branch gets its own buffer because its length, the jump distance, is written
        // ahead of it. The minimum of 17 is the shortest leaf: one opcode bit, one class bit and
        // 15 value bits.
        Compile(*node.child[0], zero);
        out.insert(out.end(), {true, false});
        EncodeNumber(out, static_cast<uint32_t>(zero.size()), 17, jump_sizes);
        out.insert(out.end(), zero.begin(), zero.end());
        Compile(*node.child[1], out);
        return;
    }
    Bits path;
    const Node* cur = &node;
    while ((cur->child[0] != nullptr) != (cur->child[1] != nullptr)) {
        const bool bit = cur->child[1] != nullptr;
        path.push_back(bit);
        cur = cur->child[bit].get();
    }
    // A leading 1 preserves the length of each chunk of up to eight path bits: 0, 1, 1 becomes
    // binary 1011, or 11.
    for (size_t i = 0; i < path.size(); i += 8) {
        uint32_t value = 1;
        for (size_t j = i; j < std::min(i + 8, path.size()); ++j) value = (value << 1) | (path[j] ? 1 : 0);
        out.insert(out.end(), {true, true, false});
        EncodeNumber(out, value, 2, match_sizes);
    }
    Compile(*cur, out);
}

/** A map of 100,000 distinct IPv4 /24 prefixes, each with its own AS. */
Bits HundredThousandPrefixMap()
{
    FastRandomContext rng{true};
    // A repeated prefix does not grow the map, so the loop runs until enough distinct ones exist.
    std::map<uint32_t, uint32_t> prefixes;
    while (prefixes.size() < 100'000) prefixes.emplace(rng.randbits(24), rng.randrange(4'000'000) + 1);
    Node root;
    for (const auto& [prefix, asn] : prefixes) {
        Node* cur = &root;
        // ::ffff:0:0/96 then 24 bits of the IPv4 address.
        for (int i = 0; i < 120; ++i) {
            bool bit;
            if (i < 80) bit = false;
            else if (i < 96) bit = true;
            else bit = (prefix >> (119 - i)) & 1;
            if (!cur->child[bit]) cur->child[bit] = std::make_unique<Node>();
            cur = cur->child[bit].get();
        }
        cur->asn = asn;
    }
    Bits map;
    Compile(root, map);
    while (map.size() % 8) map.push_back(false);
    return map;
}

void AsmapLookup(benchmark::State& state)
{
    const Bits map = HundredThousandPrefixMap();
    if (!CheckAsmapProgram(map, 128)) {
        state.SkipWithError("map failed the check");
        return;
    }
    const NetGroupManager ngm{map};
    FastRandomContext rng{true};
    std::vector<CNetAddr> addrs;
    for (int i = 0; i < 1024; ++i) {
        // Public addresses: 11.0.0.0 to 99.255.255.255.
        const uint32_t ip = ((11 + rng.randrange(89)) << 24) | rng.randbits(24);
        in_addr a;
        a.s_addr = htonl(ip);
        addrs.emplace_back(a);
    }
    size_t i = 0;
    for (auto _ : state) {
        // The mask wraps the index correctly because addrs holds 1024 entries, a power of two.
        benchmark::DoNotOptimize(ngm.GetMappedAS(addrs[i++ & 1023]));
    }
}
BENCHMARK(AsmapLookup);

} // namespace
