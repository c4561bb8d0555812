#include <script/signingprovider.h>

#include <crypto/hex_base.h>
#include <pubkey.h>
#include <script/verify.h>
#include <test/util/fixture_records.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace taproot_builder_tests {

using Bytes = std::vector<unsigned char>;
/** (depth, script, leaf version), the form InferTaprootTree answers. */
using Leaf = std::tuple<int, Bytes, int>;

Bytes Hex(const std::string& s)
{
    auto b = TryParseHex(s);
    EXPECT_TRUE(b.has_value()) << s;
    return b.value_or(Bytes{});
}

XOnlyPubKey XOnly(const std::string& hex) { return XOnlyPubKey{Hex(hex)}; }

/** An x-only key that is a curve point: the x coordinate of the generator. */
const XOnlyPubKey G_KEY{XOnly("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")};

std::vector<Leaf> Sorted(std::vector<Leaf> leaves)
{
    std::sort(leaves.begin(), leaves.end());
    return leaves;
}

/** Builds a complete tree of leaves (tracked, in depth-first order) and finalizes it. */
TaprootBuilder Build(const std::vector<Leaf>& leaves, const XOnlyPubKey& internal)
{
    TaprootBuilder builder;
    for (const auto& [depth, script, version] : leaves) builder.Add(depth, script, version);
    EXPECT_TRUE(builder.IsComplete());
    if (builder.IsComplete()) builder.Finalize(internal);
    return builder;
}

std::vector<Leaf> TuplesAsLeaves(const TaprootBuilder& builder)
{
    std::vector<Leaf> leaves;
    for (const auto& [depth, version, script] : builder.GetTreeTuples()) leaves.emplace_back(depth, script, version);
    return leaves;
}

/** A tree that infers back checks out: same leaves at the same depths, and rebuilt it commits to the same output. */
void ExpectInfersBack(const TaprootSpendData& spenddata, const XOnlyPubKey& output, const std::vector<Leaf>& leaves)
{
    const auto inferred = InferTaprootTree(spenddata, output);
    ASSERT_TRUE(inferred.has_value());
    EXPECT_EQ(Sorted(*inferred), Sorted(leaves));
    EXPECT_EQ(Build(*inferred, spenddata.internal_key).GetOutputKey(), output);
}

TEST(TaprootBuilderTest, ValidDepths)
{
    struct Case {
        std::vector<int> depths;
        bool valid;
    };
    std::vector<Case> cases{
        {{}, true},
        {{0}, true},
        {{1, 1}, true},
        {{1}, false},
        {{0, 0}, false},
        {{2, 1, 2}, false}, // a leaf above an unfinished deeper branch
        {{1, 2, 2}, true},
        {{2, 2, 1}, true},
        {{1, 1, 1}, false}, // a third node at the root
        {{0, 1}, false},
        {{-1}, false},
        {{7, 7, 6, 5, 4, 3, 2, 1}, true},
        {{8, 8, 7, 6, 5, 4, 3, 2, 1}, false}, // the builder would take it; the limit is 7 levels
        {{8}, false},
    };
    cases.push_back({std::vector<int>(128, 7), true});
    cases.push_back({std::vector<int>(129, 7), false});
    cases.push_back({std::vector<int>(127, 7), false});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.depths));
        EXPECT_EQ(TaprootBuilder::ValidDepths(c.depths), c.valid);
        // Within the limit the builder agrees.
        if (std::all_of(c.depths.begin(), c.depths.end(), [](int d) { return d >= 0 && d <= TAPROOT_TREE_MAX_DEPTH; })) {
            TaprootBuilder builder;
            for (int d : c.depths) builder.Add(d, Bytes{0x51}, TAPROOT_LEAF_TAPSCRIPT);
            EXPECT_EQ(builder.IsComplete(), c.valid);
        }
    }
}

TEST(TaprootBuilderTest, EmptyTree)
{
    TaprootBuilder builder;
    EXPECT_TRUE(builder.IsValid());
    EXPECT_TRUE(builder.IsComplete());
    EXPECT_FALSE(builder.HasScripts());
    builder.Finalize(G_KEY);
    const TaprootSpendData spd = builder.GetSpendData();
    EXPECT_EQ(spd.internal_key, G_KEY);
    EXPECT_TRUE(spd.merkle_root.IsNull());
    EXPECT_TRUE(spd.scripts.empty());
    EXPECT_EQ(builder.GetOutputKey(), G_KEY.CreateTapTweak(nullptr)->first);
    EXPECT_TRUE(builder.GetTreeTuples().empty());
}

TEST(TaprootBuilderTest, TryFinalizeRefusesAKeyOffTheCurveAndMatchesFinalize)
{
    // x = 5 has no point on the curve; x = 0 is out of range of every point too.
    for (const char* off_curve : {"0000000000000000000000000000000000000000000000000000000000000005",
                                  "0000000000000000000000000000000000000000000000000000000000000000"}) {
        SCOPED_TRACE(off_curve);
        const XOnlyPubKey bad{XOnly(off_curve)};
        ASSERT_FALSE(bad.IsFullyValid());
        TaprootBuilder builder;
        builder.Add(0, Bytes{0x51}, TAPROOT_LEAF_TAPSCRIPT);
        EXPECT_FALSE(builder.TryFinalize(bad));
        // Nothing was set: the builder can still be finalized with a sound key.
        EXPECT_TRUE(builder.GetOutputKey().IsNull());
        EXPECT_TRUE(builder.TryFinalize(G_KEY));
        TaprootBuilder reference;
        reference.Add(0, Bytes{0x51}, TAPROOT_LEAF_TAPSCRIPT).Finalize(G_KEY);
        EXPECT_EQ(builder.GetOutputKey(), reference.GetOutputKey());
        EXPECT_EQ(builder.GetSpendData().internal_key, G_KEY);
        EXPECT_EQ(builder.GetSpendData().scripts, reference.GetSpendData().scripts);
    }
}

TEST(TaprootBuilderTest, TwoLeavesListTheSecondFirst)
{
    const Bytes a{0x51};
    const Bytes b{0x52, 0x53};
    TaprootBuilder builder;
    builder.Add(1, a, TAPROOT_LEAF_TAPSCRIPT).Add(1, b, TAPROOT_LEAF_TAPSCRIPT);
    ASSERT_TRUE(builder.IsComplete());
    EXPECT_TRUE(builder.HasScripts());
    builder.Finalize(G_KEY);

    const uint256 ha = TapLeafHash(TAPROOT_LEAF_TAPSCRIPT, a);
    const uint256 hb = TapLeafHash(TAPROOT_LEAF_TAPSCRIPT, b);
    const TaprootSpendData spd = builder.GetSpendData();
    EXPECT_EQ(spd.merkle_root, TapBranchHash(ha, hb));
    EXPECT_EQ(TuplesAsLeaves(builder), (std::vector<Leaf>{{1, b, 0xc0}, {1, a, 0xc0}}));

    const auto tweaked = G_KEY.CreateTapTweak(&spd.merkle_root);
    ASSERT_TRUE(tweaked.has_value());
    EXPECT_EQ(builder.GetOutputKey(), tweaked->first);
    for (const auto& [script, sibling] : {std::pair{a, hb}, std::pair{b, ha}}) {
        const auto& controls = spd.scripts.at({script, TAPROOT_LEAF_TAPSCRIPT});
        ASSERT_EQ(controls.size(), 1u);
        Bytes expected{static_cast<unsigned char>(TAPROOT_LEAF_TAPSCRIPT | (tweaked->second ? 1 : 0))};
        expected.insert(expected.end(), G_KEY.begin(), G_KEY.end());
        expected.insert(expected.end(), sibling.begin(), sibling.end());
        EXPECT_EQ(*controls.begin(), expected);
        EXPECT_EQ(controls.begin()->size(), 65u);
    }
}

TEST(TaprootBuilderTest, ImpossibleShapesTurnInvalidForGood)
{
    const Bytes s{0x51};
    struct Case {
        std::vector<int> depths;
        bool valid;
    };
    const Case cases[] = {
        {{1, 0}, false},    // depth 0 after another leaf
        {{0, 0}, false},    // two roots
        {{2, 1}, false},    // above an unfinished deeper branch
        {{1, 1, 0}, false}, // after a complete tree
        {{1, 2}, true},     // still valid, not complete
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.depths));
        TaprootBuilder builder;
        for (int d : c.depths) builder.Add(d, s, TAPROOT_LEAF_TAPSCRIPT);
        EXPECT_EQ(builder.IsValid(), c.valid);
        if (!c.valid) {
            EXPECT_FALSE(builder.IsComplete());
            // Invalid stays invalid: not even a fresh valid shape helps.
            builder.Add(1, s, TAPROOT_LEAF_TAPSCRIPT).Add(1, s, TAPROOT_LEAF_TAPSCRIPT);
            EXPECT_FALSE(builder.IsValid());
        }
    }
}

TEST(TaprootBuilderTest, HiddenAndUntrackedNodesGiveNoControlBlocks)
{
    const Bytes a{0x51};
    const uint256 hidden{Hex("0101010101010101010101010101010101010101010101010101010101010101")};
    TaprootBuilder builder;
    builder.AddHiddenNode(1, hidden).Add(2, a, 0xc2).Add(2, Bytes{0x52}, TAPROOT_LEAF_TAPSCRIPT, /*track=*/false);
    ASSERT_TRUE(builder.IsComplete());
    builder.Finalize(G_KEY);
    const TaprootSpendData spd = builder.GetSpendData();
    ASSERT_EQ(spd.scripts.size(), 1u);
    const Bytes& control = *spd.scripts.at({a, 0xc2}).begin();
    ASSERT_EQ(control.size(), 33u + 64u);
    EXPECT_EQ(control[0] & TAPROOT_LEAF_MASK, 0xc2);
    // The branch lists the untracked sibling's hash, then the hidden node's.
    EXPECT_TRUE(std::equal(hidden.begin(), hidden.end(), control.end() - 32));
    EXPECT_EQ(ComputeTaprootMerkleRoot(control, TapLeafHash(0xc2, a)), spd.merkle_root);
    EXPECT_EQ(TuplesAsLeaves(builder), (std::vector<Leaf>{{2, a, 0xc2}}));
}

TEST(TaprootBuilderTest, BuilderTakesDepth128)
{
    // A comb one leaf per level down to 128: the deepest control blocks have the largest size.
    std::vector<Leaf> leaves;
    for (int d = 1; d <= 128; ++d) leaves.emplace_back(d, Bytes{static_cast<unsigned char>(d)}, TAPROOT_LEAF_TAPSCRIPT);
    leaves.emplace_back(128, Bytes{0x00, 0x01}, TAPROOT_LEAF_TAPSCRIPT);
    const TaprootBuilder builder = Build(leaves, G_KEY);
    const TaprootSpendData spd = builder.GetSpendData();
    EXPECT_EQ(spd.scripts.at({Bytes{0x80}, TAPROOT_LEAF_TAPSCRIPT}).begin()->size(), TAPROOT_CONTROL_MAX_SIZE);
    EXPECT_EQ(Sorted(TuplesAsLeaves(builder)), Sorted(leaves));
    // Deeper than 7 levels, the tree is not inferred back.
    EXPECT_FALSE(InferTaprootTree(spd, builder.GetOutputKey()).has_value());
}

/** One tree of the fixture file. */
struct FixtureTree {
    XOnlyPubKey internal;
    XOnlyPubKey output;
    int parity{0};
    uint256 merkle_root;
    std::vector<Leaf> leaves;
    std::vector<Bytes> controls;
};

std::vector<FixtureTree> LoadTrees()
{
    std::vector<FixtureTree> trees;
    for (const auto& r : ReadFixtureRecords("taproot_trees.txt")) {
        if (r[0] == "tree" && r.size() == 5) {
            FixtureTree tree;
            tree.internal = XOnly(r[1]);
            tree.output = XOnly(r[2]);
            tree.parity = std::stoi(r[3]);
            if (r[4] != "-") tree.merkle_root = uint256{Hex(r[4])};
            trees.push_back(std::move(tree));
        } else if (r[0] == "leaf" && r.size() == 5 && !trees.empty()) {
            trees.back().leaves.emplace_back(std::stoi(r[1]), Hex(r[3]), std::stoi(r[2], nullptr, 16));
            trees.back().controls.push_back(Hex(r[4]));
        } else {
            EXPECT_EQ(r[0], "end");
        }
    }
    EXPECT_GE(trees.size(), 16u);
    return trees;
}

TEST(TaprootBuilderTest, TreesOfOneToSevenLevelsMatchFixtures)
{
    int deepest{0};
    for (const FixtureTree& tree : LoadTrees()) {
        SCOPED_TRACE(HexStr(tree.output));
        const TaprootBuilder builder = Build(tree.leaves, tree.internal);
        EXPECT_EQ(builder.GetOutputKey(), tree.output);
        const TaprootSpendData spd = builder.GetSpendData();
        EXPECT_EQ(spd.internal_key, tree.internal);
        EXPECT_EQ(spd.merkle_root, tree.merkle_root);
        // One control block per place of a leaf; identical leaves that are siblings share theirs.
        std::set<std::pair<Leaf, Bytes>> places;
        for (size_t i = 0; i < tree.leaves.size(); ++i) places.emplace(tree.leaves[i], tree.controls[i]);
        size_t control_count{0};
        for (const auto& entry : spd.scripts) control_count += entry.second.size();
        EXPECT_EQ(control_count, places.size());
        for (size_t i = 0; i < tree.leaves.size(); ++i) {
            const auto& [depth, script, version] = tree.leaves[i];
            deepest = std::max(deepest, depth);
            EXPECT_EQ(tree.controls[i][0], version | tree.parity);
            EXPECT_EQ(spd.scripts.at({script, version}).count(tree.controls[i]), 1u) << i;
        }
        EXPECT_EQ(Sorted(TuplesAsLeaves(builder)), Sorted(tree.leaves));
        ExpectInfersBack(spd, tree.output, tree.leaves);
    }
    EXPECT_EQ(deepest, TAPROOT_TREE_MAX_DEPTH);
}

/** Depths of a random complete tree of at most max_depth levels, in depth-first order. */
void RandomDepths(std::mt19937& rng, int depth, int max_depth, std::vector<int>& out)
{
    // Split more often near the root, so that trees grow deep as well as wide.
    if (depth < max_depth && std::uniform_int_distribution<int>{0, 9}(rng) < 7 - depth / 2) {
        RandomDepths(rng, depth + 1, max_depth, out);
        RandomDepths(rng, depth + 1, max_depth, out);
    } else {
        out.push_back(depth);
    }
}

TEST(TaprootBuilderTest, RandomTreesInferBack)
{
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng{seed};
        std::vector<int> depths;
        RandomDepths(rng, 0, TAPROOT_TREE_MAX_DEPTH, depths);
        ASSERT_TRUE(TaprootBuilder::ValidDepths(depths));
        std::vector<Leaf> leaves;
        for (size_t i = 0; i < depths.size(); ++i) {
            Bytes script(1 + rng() % 40);
            for (auto& b : script) b = static_cast<unsigned char>(rng());
            script[0] = static_cast<unsigned char>(i); // distinct scripts
            leaves.emplace_back(depths[i], script, (rng() % 4 == 0) ? 0xc2 : TAPROOT_LEAF_TAPSCRIPT);
        }
        const TaprootBuilder builder = Build(leaves, G_KEY);
        const TaprootSpendData spd = builder.GetSpendData();
        ExpectInfersBack(spd, builder.GetOutputKey(), leaves);

        // Every leaf is needed: without one, part of the tree stays unknown.
        if (leaves.size() > 1) {
            TaprootSpendData partial = spd;
            partial.scripts.erase(partial.scripts.begin());
            EXPECT_FALSE(InferTaprootTree(partial, builder.GetOutputKey()).has_value());
        }
        // Junk control blocks of every size are skipped.
        TaprootSpendData noisy = spd;
        for (size_t len : {0, 1, 32, 33, 64, 65, 97, 257, 289, 300}) {
            Bytes junk(len);
            for (auto& b : junk) b = static_cast<unsigned char>(rng());
            noisy.scripts[{std::get<1>(leaves[0]), std::get<2>(leaves[0])}].insert(junk);
            noisy.scripts[{Bytes{0x99}, TAPROOT_LEAF_TAPSCRIPT}].insert(junk);
        }
        ExpectInfersBack(noisy, builder.GetOutputKey(), leaves);
    }
}

TEST(TaprootBuilderTest, IdenticalSubtreesAreEmittedTwice)
{
    const Bytes a{0x51}, b{0x52}, c{0x53};
    const int v = TAPROOT_LEAF_TAPSCRIPT;
    struct Case {
        const char* name;
        std::vector<Leaf> leaves;
        size_t distinct_controls;
    };
    const Case cases[] = {
        {"two identical leaves", {{1, a, v}, {1, a, v}}, 1},
        {"identical halves under the root", {{2, a, v}, {2, b, v}, {2, a, v}, {2, b, v}}, 2},
        // Below the root, the sibling leaf's path tells the inner node's hash.
        {"identical halves one level down", {{1, c, v}, {3, a, v}, {3, b, v}, {3, a, v}, {3, b, v}}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TaprootBuilder builder = Build(c.leaves, G_KEY);
        const TaprootSpendData spd = builder.GetSpendData();
        size_t controls{0};
        for (const auto& entry : spd.scripts) controls += entry.second.size();
        EXPECT_EQ(controls, c.distinct_controls);
        ExpectInfersBack(spd, builder.GetOutputKey(), c.leaves);
    }
}

TEST(TaprootBuilderTest, InferRefusesWhatDoesNotFit)
{
    const Bytes a{0x51}, b{0x52};
    const TaprootBuilder builder = Build({{1, a, 0xc0}, {1, b, 0xc0}}, G_KEY);
    const TaprootSpendData spd = builder.GetSpendData();
    const XOnlyPubKey output = builder.GetOutputKey();

    // Another output key.
    EXPECT_FALSE(InferTaprootTree(spd, G_KEY).has_value());
    // An internal key that is no point.
    TaprootSpendData no_point = spd;
    no_point.internal_key = XOnlyPubKey{};
    EXPECT_FALSE(InferTaprootTree(no_point, output).has_value());

    // No tree: an empty list for the key-only output, absent for any other.
    TaprootSpendData key_only;
    key_only.internal_key = G_KEY;
    key_only.scripts = spd.scripts; // ignored without a merkle root
    const auto empty = InferTaprootTree(key_only, G_KEY.CreateTapTweak(nullptr)->first);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(InferTaprootTree(key_only, output).has_value());

    // A control block whose version byte disagrees with its leaf, or a leaf of an odd or too large version.
    for (int version : {0xc2, 0xc1, 0x100, -2}) {
        SCOPED_TRACE(version);
        TaprootSpendData wrong = spd;
        auto node = wrong.scripts.extract({a, 0xc0});
        node.key().second = version;
        wrong.scripts.insert(std::move(node));
        EXPECT_FALSE(InferTaprootTree(wrong, output).has_value());
    }
}

TEST(TaprootBuilderTest, PathsOfEightNodesAreIgnored)
{
    // Leaves down to depth 8: their 289-byte control blocks are skipped, so the tree is incomplete.
    std::vector<Leaf> leaves;
    for (int d = 1; d <= 8; ++d) leaves.emplace_back(d, Bytes{static_cast<unsigned char>(d)}, TAPROOT_LEAF_TAPSCRIPT);
    leaves.emplace_back(8, Bytes{0x00}, TAPROOT_LEAF_TAPSCRIPT);
    const TaprootBuilder builder = Build(leaves, G_KEY);
    const TaprootSpendData spd = builder.GetSpendData();
    EXPECT_EQ(spd.scripts.at({Bytes{0x00}, TAPROOT_LEAF_TAPSCRIPT}).begin()->size(), 289u);
    EXPECT_FALSE(InferTaprootTree(spd, builder.GetOutputKey()).has_value());

    // One level less and it infers back.
    leaves.pop_back();
    leaves.back() = Leaf{7, Bytes{0x00}, TAPROOT_LEAF_TAPSCRIPT};
    const TaprootBuilder seven = Build(leaves, G_KEY);
    ExpectInfersBack(seven.GetSpendData(), seven.GetOutputKey(), leaves);
}

TEST(TaprootBuilderTest, SpendDataMerge)
{
    const Bytes a{0x51}, b{0x52};
    const XOnlyPubKey other_key{XOnly("c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5")};
    const uint256 root_a{Hex("aa00000000000000000000000000000000000000000000000000000000000000")};
    const uint256 root_b{Hex("bb00000000000000000000000000000000000000000000000000000000000000")};

    TaprootSpendData mine;
    mine.internal_key = G_KEY;
    mine.scripts[{a, 0xc0}] = {Bytes(33, 1)};
    TaprootSpendData theirs;
    theirs.internal_key = other_key;
    theirs.merkle_root = root_b;
    theirs.scripts[{a, 0xc0}] = {Bytes(33, 1), Bytes(65, 2)};
    theirs.scripts[{b, 0xc0}] = {Bytes(33, 3)};

    mine.Merge(theirs);
    EXPECT_EQ(mine.internal_key, G_KEY); // known, so kept although theirs differs
    EXPECT_EQ(mine.merkle_root, root_b); // unknown, so taken
    EXPECT_EQ(mine.scripts.at({a, 0xc0}).size(), 2u);
    EXPECT_EQ(mine.scripts.at({b, 0xc0}).size(), 1u);

    // A known root is not replaced either, and an empty record takes everything.
    TaprootSpendData known_root;
    known_root.merkle_root = root_a;
    known_root.Merge(mine);
    EXPECT_EQ(known_root.merkle_root, root_a);
    EXPECT_EQ(known_root.internal_key, G_KEY);
    EXPECT_EQ(known_root.scripts, mine.scripts);
}

TEST(TaprootBuilderTest, ControlBlocksOrderShorterFirst)
{
    TaprootSpendData spd;
    auto& set = spd.scripts[{Bytes{0x51}, 0xc0}];
    set.insert(Bytes(65, 0x00));
    set.insert(Bytes(33, 0xff));
    set.insert(Bytes(65, 0x01));
    std::vector<Bytes> order{set.begin(), set.end()};
    EXPECT_EQ(order, (std::vector<Bytes>{Bytes(33, 0xff), Bytes(65, 0x00), Bytes(65, 0x01)}));
    // Leaves order by script bytes (a prefix first), then version.
    spd.scripts[{Bytes{0x51, 0x00}, 0xc0}];
    spd.scripts[{Bytes{0x51}, 0xc2}];
    std::vector<std::pair<Bytes, int>> keys;
    for (const auto& entry : spd.scripts) keys.push_back(entry.first);
    EXPECT_EQ(keys, (std::vector<std::pair<Bytes, int>>{{{0x51}, 0xc0}, {{0x51}, 0xc2}, {{0x51, 0x00}, 0xc0}}));
}

} // namespace taproot_builder_tests
