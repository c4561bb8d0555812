// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <consensus/tx_weight.h>
#include <crypto/hex_base.h>
#include <policy/packages.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace {

/** A transaction spending the given outpoints (or a fresh one) into one output whose script has `script_len` bytes. */
CTransactionRef PackagesTx(uint32_t seed, std::vector<COutPoint> prevouts = {}, size_t script_len = 1,
                           std::vector<unsigned char> witness_item = {}, size_t outputs = 1)
{
    // The seed reaches both the default input and the lock time, so transactions with different
    // seeds differ in txid even when they spend the same outpoint.
    CMutableTransaction mtx;
    mtx.version = 2;
    // The low two bytes of the seed form the made-up previous txid, so seeds below 65,536 spend
    // distinct outpoints. The fixed third byte keeps the hash nonzero for seed 0.
    if (prevouts.empty()) {
        uint256 prev;
        prev.data()[0] = static_cast<unsigned char>(seed);
        prev.data()[1] = static_cast<unsigned char>(seed >> 8);
        prev.data()[2] = 0xa5;
        prevouts.emplace_back(Txid::FromUint256(prev), 0);
    }
    for (const COutPoint& prevout : prevouts) mtx.vin.emplace_back(prevout);
    // The witness goes on the first input and leaves the txid alone: two calls that differ just in
    // witness_item share a txid but not a wtxid.
    if (!witness_item.empty()) mtx.vin[0].scriptWitness.stack.push_back(witness_item);
    // OP_1 is a single byte, so script_len is the exact script size.
    const std::vector<unsigned char> script_bytes(script_len, OP_1);
    for (size_t i = 0; i < outputs; ++i) mtx.vout.emplace_back(1000, CScript(script_bytes.begin(), script_bytes.end()));
    mtx.nLockTime = seed;
    return MakeTransactionRef(mtx);
}

/** A transaction of exactly the given weight: the output script grows by whole bytes (4 weight units each). */
CTransactionRef PackagesTxOfWeight(uint32_t seed, int64_t weight, std::vector<unsigned char> witness_item = {})
{
    // Measures a trial transaction, then corrects the script length by the difference. A script
    // byte is in both the stripped and the full size, so it weighs 3 + 1 = 4 units. The final
    // length must stay above 65,535, or the length prefix would shrink and spoil the sum.
    size_t len = 70'000; // past the 5-byte length prefix, which then stays put
    const int64_t base = CheckedTransactionWeight(*PackagesTx(seed, {}, len, witness_item));
    // Whole bytes move the weight in steps of 4, so the target must have the same remainder as the
    // trial.
    EXPECT_EQ((weight - base) % 4, 0);
    len = static_cast<size_t>(static_cast<int64_t>(len) + (weight - base) / 4);
    CTransactionRef tx = PackagesTx(seed, {}, len, witness_item);
    EXPECT_EQ(CheckedTransactionWeight(*tx), weight);
    return tx;
}

// The reject reason is empty when the package is accepted.
struct PackagesVerdict {
    bool ok;
    std::string reason;
};

// Runs the full package check and also confirms that the return value agrees with the state, and
// that a refusal is reported as a policy failure without a debug message.
PackagesVerdict PackagesCheck(const Package& package, bool require_sorted = true)
{
    PackageValidationState state;
    const bool ok = CheckPackageWellFormed(package, state, require_sorted);
    EXPECT_EQ(ok, state.IsValid());
    if (!ok) {
        EXPECT_EQ(state.GetResult(), PackageValidationResult::PACKAGE_POLICY);
        EXPECT_EQ(state.GetDebugMessage(), "");
    }
    return {ok, state.GetRejectReason()};
}

// Refers to the txid, so the outpoint is the same whatever witness the parent carries.
COutPoint PackagesOut(const CTransactionRef& tx, uint32_t n = 0) { return COutPoint{tx->GetHash(), n}; }

} // namespace

TEST(PackagesTest, WeightIsThreeTimesStrippedPlusFullSize)
{
    const CTransactionRef plain = PackagesTx(1);
    const CTransactionRef witness = PackagesTx(1, {}, 1, {0x01, 0x02, 0x03});
    const int64_t stripped = static_cast<int64_t>(GetSerializeSize(TX_NO_WITNESS(*witness)));
    const int64_t full = static_cast<int64_t>(GetSerializeSize(TX_WITH_WITNESS(*witness)));
    // Without a witness both serialisations are equal, so the formula comes down to 4 times the
    // size.
    EXPECT_EQ(CheckedTransactionWeight(*plain), 4 * static_cast<int64_t>(GetSerializeSize(TX_NO_WITNESS(*plain))));
    EXPECT_EQ(CheckedTransactionWeight(*witness), 3 * stripped + full);
    // Marker, flag, item count, item length and three item bytes.
    EXPECT_EQ(full - stripped, 7);
}

TEST(PackagesTest, CountAndWeightLimits)
{
    Package small25;
    // 25 transactions is the largest count accepted, and the 26th tips it over. Distinct seeds
    // keep the duplicate and conflict checks out of the result.
    for (uint32_t i = 0; i < 25; ++i) small25.push_back(PackagesTx(i));
    EXPECT_TRUE(PackagesCheck(small25).ok);
    Package small26 = small25;
    small26.push_back(PackagesTx(25));
    EXPECT_EQ(PackagesCheck(small26).reason, "package-too-many-transactions");

    const CTransactionRef witness_tx = PackagesTx(100, {}, 1, {0x07});
    const int64_t witness_weight = CheckedTransactionWeight(*witness_tx);
    // Marker, flag, item count, item length and one item byte add 5 units to a multiple of 4,
    // leaving remainder 1. Since 2,392,001 also leaves 1, the rest is a multiple of 4 that
    // PackagesTxOfWeight can hit.
    ASSERT_EQ(witness_weight % 4, 1); // so that one more unit can be reached exactly

    struct Case {
        std::string name;
        Package package;
        PackagesVerdict expected;
    };
    // The total may reach 2,392,000, which is 2 * 1,196,000. A lone transaction of 3,000,000 still
    // passes, so that limit is not applied to a package of one.
    const std::vector<Case> cases{
        {"one transaction of 3,000,000", {PackagesTxOfWeight(1, 3'000'000)}, {true, ""}},
        {"two at exactly 2,392,000", {PackagesTxOfWeight(2, 1'196'000), PackagesTxOfWeight(3, 1'196'000)}, {true, ""}},
        {"two at 2,392,001", {witness_tx, PackagesTxOfWeight(4, 2'392'001 - witness_weight)},
         {false, "package-too-large"}},
        {"count first: 26 heavy", [&] {
             // Two heavy transactions already use the whole weight limit, so the 24 light ones
             // break the weight and the count limit at once. The reason returned shows which is
             // tested first.
             Package p{PackagesTxOfWeight(5, 1'196'000), PackagesTxOfWeight(6, 1'196'000)};
             for (uint32_t i = 0; i < 24; ++i) p.push_back(PackagesTx(200 + i));
             return p;
         }(),
         {false, "package-too-many-transactions"}},
    };
    for (const Case& c : cases) {
        const PackagesVerdict got = PackagesCheck(c.package);
        EXPECT_EQ(got.ok, c.expected.ok) << c.name;
        EXPECT_EQ(got.reason, c.expected.reason) << c.name;
    }
}

TEST(PackagesTest, DuplicatesOrderAndConflicts)
{
    // Each output has its own use: 0 for the child, 1 for the two rival spenders, 2 for the double
    // spend inside one transaction.
    const CTransactionRef parent = PackagesTx(1, {}, 1, {}, /*outputs=*/3);
    const CTransactionRef child = PackagesTx(2, {PackagesOut(parent, 0)});
    // The same seed with different witnesses gives equal txids and different wtxids, which shows
    // that duplicates are found by txid.
    const CTransactionRef witness_a = PackagesTx(3, {}, 1, {0x0a});
    const CTransactionRef witness_b = PackagesTx(3, {}, 1, {0x0b});
    ASSERT_EQ(witness_a->GetHash(), witness_b->GetHash());
    ASSERT_NE(witness_a->GetWitnessHash(), witness_b->GetWitnessHash());
    CMutableTransaction no_inputs;
    no_inputs.vout.emplace_back(1, CScript() << OP_1);
    // With no inputs it cannot clash over an outpoint, yet the package check reports it under the
    // conflict reason.
    const CTransactionRef orphanless = MakeTransactionRef(no_inputs);
    const CTransactionRef spender_a = PackagesTx(4, {PackagesOut(parent, 1)});
    const CTransactionRef spender_b = PackagesTx(5, {PackagesOut(parent, 1)});

    struct Case {
        std::string name;
        Package package;
        bool require_sorted;
        PackagesVerdict expected;
    };
    // The third row is both duplicated and out of order, and the duplicate reason wins. The fifth
    // shows that require_sorted lifts the order rule for an otherwise valid package.
    const std::vector<Case> cases{
        {"two copies", {parent, parent}, true, {false, "package-contains-duplicates"}},
        {"same txid, two witnesses", {witness_a, witness_b}, true, {false, "package-contains-duplicates"}},
        {"duplicates come before order", {child, parent, child}, true, {false, "package-contains-duplicates"}},
        {"child before parent", {child, parent}, true, {false, "package-not-sorted"}},
        {"child before parent, order not required", {child, parent}, false, {true, ""}},
        {"parent then child", {parent, child}, true, {true, ""}},
        {"a transaction without inputs", {parent, orphanless}, true, {false, "conflict-in-package"}},
        {"two spends of one outpoint", {parent, spender_a, spender_b}, true, {false, "conflict-in-package"}},
    };
    for (const Case& c : cases) {
        const PackagesVerdict got = PackagesCheck(c.package, c.require_sorted);
        EXPECT_EQ(got.ok, c.expected.ok) << c.name;
        EXPECT_EQ(got.reason, c.expected.reason) << c.name;
    }
    EXPECT_FALSE(IsTopologicallyOrdered({child, parent}));
    EXPECT_TRUE(IsTopologicallyOrdered({parent, child}));
    // Two inputs of one transaction spending one outpoint are the transaction checks' business.
    EXPECT_TRUE(HasNoDuplicateSpends({PackagesTx(6, {PackagesOut(parent, 2), PackagesOut(parent, 2)})}));
}

TEST(PackagesTest, ChildWithParentsTopologies)
{
    // Output 0 goes to the children and output 1 to the second parent, so the dependent package
    // has no double spend.
    const CTransactionRef p1 = PackagesTx(1, {}, 1, {}, 2);
    const CTransactionRef p2 = PackagesTx(2);
    const CTransactionRef p2_spending_p1 = PackagesTx(3, {PackagesOut(p1, 1)});
    const CTransactionRef c_of_p1 = PackagesTx(4, {PackagesOut(p1)});
    const CTransactionRef c_of_both = PackagesTx(5, {PackagesOut(p1), PackagesOut(p2)});
    const CTransactionRef c_of_both_dependent = PackagesTx(6, {PackagesOut(p1), PackagesOut(p2_spending_p1)});
    // Its third input names an outpoint that no package member creates, and such an input must not
    // stop the child from qualifying.
    const CTransactionRef c_extra = PackagesTx(7, {PackagesOut(p1), PackagesOut(p2), COutPoint{Txid{}, 9}});

    struct Case {
        std::string name;
        Package package;
        bool with_parents;
        bool independent;
    };
    // The child comes last and must spend from each transaction before it. Independence further
    // requires that no parent spends another, so the two answers differ just in the fourth row.
    const std::vector<Case> cases{
        {"single transaction", {p1}, false, false},
        {"child spends only P1", {p1, p2, c_of_p1}, false, false},
        {"child spends both", {p1, p2, c_of_both}, true, true},
        {"child spends both, P2 spends P1", {p1, p2_spending_p1, c_of_both_dependent}, true, false},
        {"child also spends a confirmed output", {p1, p2, c_extra}, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsChildWithParents(c.package), c.with_parents) << c.name;
        EXPECT_EQ(IsChildWithIndependentParents(c.package), c.independent) << c.name;
    }
}

TEST(PackagesTest, PackageHashSortsWtxidsAsLittleEndianNumbers)
{
    // The fixture pins the two transactions (by their wtxids) and the hash, computed independently.
    std::ifstream in{std::string(TW_TEST_DATA_DIR) + "/package_hash.txt"};
    ASSERT_TRUE(in.good());
    std::map<std::string, std::string> fixture;
    // Reads whitespace-separated key and value pairs until a pair is incomplete. A repeated key
    // keeps its last value.
    for (std::string key, value; in >> key >> value;) fixture[key] = value;

    // The expected hashes depend on exactly how PackagesTx builds a transaction. Changing its
    // version, amount, marker byte or default script would break the two wtxid checks below, and
    // the fixture would need new values.
    const CTransactionRef a = PackagesTx(static_cast<uint32_t>(std::stoul(fixture.at("seed_a"))));
    const CTransactionRef b = PackagesTx(static_cast<uint32_t>(std::stoul(fixture.at("seed_b"))));
    ASSERT_EQ(a->GetWitnessHash().GetHex(), fixture.at("wtxid_a_display"));
    ASSERT_EQ(b->GetWitnessHash().GetHex(), fixture.at("wtxid_b_display"));
    // The two orders disagree on this pair, so the test tells them apart.
    const bool bytewise_a_first = a->GetWitnessHash().ToUint256() < b->GetWitnessHash().ToUint256();
    // The hex form prints the bytes in reverse, so comparing it compares the hashes as
    // little-endian numbers. A hash starting 01 and ending 02 sorts before one starting 02 and
    // ending 01 bytewise, but after it in hex.
    const bool display_a_first = a->GetWitnessHash().GetHex() < b->GetWitnessHash().GetHex();
    ASSERT_NE(bytewise_a_first, display_a_first);

    // The digest's bytes as SHA-256 writes them.
    const auto digest = [](const uint256& hash) { return HexStr(std::span<const uint8_t>{hash.data(), 32}); };
    EXPECT_EQ(digest(ComputePackageHash(std::vector<CTransactionRef>{a, b})), fixture.at("sha256_digest"));
    // Swapping the input leaves the digest unchanged, because the wtxids are sorted before
    // hashing.
    EXPECT_EQ(digest(ComputePackageHash(std::vector<CTransactionRef>{b, a})), fixture.at("sha256_digest"));
    // Duplicates are kept.
    EXPECT_EQ(digest(ComputePackageHash(std::vector<CTransactionRef>{a, b, a})), fixture.at("sha256_digest_aab"));
}
