/*
 * Tests two kinds of Bloom filter: one that is serialized for the wire and can update itself from
 * matching transactions, and a rolling one that forgets old entries. The first is checked mostly
 * through its serialized bytes: small helpers turn a filter into hex and back, so bits, function
 * count, tweak and flags can be compared without access to its fields. The transaction tests
 * insert data first, then feed a transaction in and look at the answer. The rolling tests insert
 * long runs of numbered keys and check which of them are still reported.
 */
#include <common/bloom.h>

#include <primitives/transaction.h>
#include <random.h>
#include <script/script.h>
#include <streams.h>
#include <test/util/serhex.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Writes i in little-endian order and then a fixed fifth byte, so different numbers give different
// keys. Key(7501), with 7501 = 0x1d4d, is 4d 1d 00 00 5a.
std::vector<unsigned char> Key(uint32_t i)
{
    return {static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i >> 16),
            static_cast<unsigned char>(i >> 24), 0x5a};
}

std::string FilterHex(const BloomFilter& filter)
{
    // The layout is a compact-size length, the bit bytes, four bytes of function count, four bytes
    // of tweak and one byte of flags. The substr calls in the tests depend on it.
    DataStream s;
    s << filter;
    return HexOf(s);
}

BloomFilter ReadFilter(const std::string& hex)
{
    DataStream s{ParseHex(hex)};
    BloomFilter filter;
    UnserializeBloomFilter(s, filter);
    // Leftover bytes mean the hex was longer than the filter it describes. The test is then marked
    // as failed, but the filter is still returned.
    EXPECT_TRUE(s.empty());
    return filter;
}

std::string U32Hex(uint32_t v)
{
    // Integers go out in little-endian order, so 50 becomes 32000000.
    DataStream s;
    s << v;
    return HexOf(s);
}

CScript PayToPubKey(const std::vector<unsigned char>& key)
{
    return CScript() << key << OP_CHECKSIG;
}

CScript PayToPubKeyHash(const std::vector<unsigned char>& hash)
{
    return CScript() << OP_DUP << OP_HASH160 << hash << OP_EQUALVERIFY << OP_CHECKSIG;
}

} // namespace

// Filter bits after insertions, against an independent MurmurHash3 x86_32.
TEST(Bloom, FilterBitsMatchIndependentComputation)
{
    std::ifstream in{std::string(TW_TEST_DATA_DIR) + "/bloom_filters.txt"};
    ASSERT_TRUE(in.good());
    std::string line;
    int checked = 0;
    // These values outlive one line of the file: filter sets the parameters and drops the old
    // keys, key and hashes add to them, and data runs the check. A data line therefore has to come
    // last in its group.
    uint32_t n = 0, tweak = 0, hashes = 0;
    double rate = 0;
    std::vector<std::vector<unsigned char>> keys;
    while (std::getline(in, line)) {
        std::istringstream ls{line};
        std::string tag;
        ls >> tag;
        if (tag == "filter") {
            ls >> n >> rate >> tweak;
            keys.clear();
        } else if (tag == "key") {
            std::string hex;
            ls >> hex;
            keys.push_back(ParseHex(hex));
        } else if (tag == "hashes") {
            ls >> hashes;
        } else if (tag == "data") {
            // Two hex digits make one byte, hence the halved size below. The length is written as
            // one byte, which equals the compact-size form only for data shorter than 253 bytes.
            std::string data;
            ls >> data;
            SCOPED_TRACE(line);
            BloomFilter filter{n, rate, tweak, BLOOM_UPDATE_ALL};
            for (const auto& key : keys) filter.Insert(key);
            // Payload: length and bits, hash-function count, tweak, flags.
            EXPECT_EQ(FilterHex(filter), HexStr(std::vector<uint8_t>{static_cast<uint8_t>(data.size() / 2)}) + data + U32Hex(hashes) +
                                             U32Hex(tweak) + "01");
            for (const auto& key : keys) EXPECT_TRUE(filter.Contains(key));
            ++checked;
        }
    }
    // A missing or misspelt data line would skip its check silently; the count turns that into a
    // failure.
    EXPECT_EQ(checked, 3);

    BloomFilter filter{3, 0.01, 0, BLOOM_UPDATE_ALL};
    filter.Insert(ParseHex("99108ad8ed9bb6274d3980bab5a85c048f0950c8"));
    // The probe differs from the inserted key in the top bit of its first byte, 0x99 against 0x19.
    // The tweak is fixed, so the answer is the same on each run although the filter allows false
    // positives.
    EXPECT_FALSE(filter.Contains(ParseHex("19108ad8ed9bb6274d3980bab5a85c048f0950c8")));
}

TEST(Bloom, SizingAndLimits)
{
    // Large requests stop at 36,000 bytes and 50 functions.
    const BloomFilter big{1'000'000, 0.0001, 0, 0};
    EXPECT_TRUE(big.IsWithinSizeConstraints());
    // The prefix fd announces a 16-bit little-endian length: a0 8c is 0x8ca0, or 36,000.
    EXPECT_EQ(FilterHex(big).substr(0, 6), "fda08c");
    const BloomFilter many{1, 1e-30, 0, 0};
    // The last 18 hex digits are nine bytes: function count, tweak and flags. The first eight of
    // those digits are the count.
    EXPECT_EQ(FilterHex(many).substr(FilterHex(many).size() - 18, 8), U32Hex(50));

    // Both limits are inclusive: 36,000 bytes with 50 functions pass, while one more byte or one
    // more function does not. Reading succeeds in all three cases, so a caller has to ask
    // IsWithinSizeConstraints after reading.
    const std::string bits_36000 = "fda08c" + std::string(72000, '0');
    const std::string bits_36001 = "fda18c" + std::string(72002, '0');
    EXPECT_TRUE(ReadFilter(bits_36000 + U32Hex(50) + U32Hex(0) + "00").IsWithinSizeConstraints());
    EXPECT_FALSE(ReadFilter(bits_36001 + U32Hex(50) + U32Hex(0) + "00").IsWithinSizeConstraints());
    EXPECT_FALSE(ReadFilter(bits_36000 + U32Hex(51) + U32Hex(0) + "00").IsWithinSizeConstraints());

    // A payload round-trips; a short one runs out of data.
    const std::string payload = "03614e9b" + U32Hex(5) + U32Hex(0) + "02";
    EXPECT_EQ(FilterHex(ReadFilter(payload)), payload);
    // Cutting two hex digits removes the flags byte, the last field, so the read fails only at the
    // very end.
    DataStream s{ParseHex(payload.substr(0, payload.size() - 2))};
    BloomFilter filter;
    EXPECT_THROW(UnserializeBloomFilter(s, filter), std::ios_base::failure);
}

TEST(Bloom, EmptyFilterMatchesEverythingAndStaysEmpty)
{
    // Three ways to get a filter without any bits: the default constructor, zero elements, and a
    // rate above 1. The loop takes a copy because the body calls inserting and updating methods.
    for (BloomFilter filter : {BloomFilter{}, BloomFilter{0, 0.01, 0, BLOOM_UPDATE_ALL}, BloomFilter{10, 1.5, 0, 0}}) {
        const std::string before = FilterHex(filter);
        EXPECT_EQ(before.substr(0, 2), "00");
        filter.Insert(Key(1));
        filter.InsertOutpoint(COutPoint{Txid::FromUint256(uint256{1}), 0});
        EXPECT_EQ(FilterHex(filter), before);
        // This key was not inserted. With no bits to test, the answer is yes to everything.
        EXPECT_TRUE(filter.Contains(Key(2)));
        CMutableTransaction coinbase;
        coinbase.vin.emplace_back(COutPoint{});
        coinbase.vout.emplace_back(50, CScript() << OP_1);
        EXPECT_TRUE(filter.MatchAndUpdate(CTransaction{coinbase}));
        EXPECT_EQ(FilterHex(filter), before);
    }
}

// Update modes: what a matched output adds decides whether its later spend matches.
TEST(Bloom, MatchAndUpdateModes)
{
    // 33 bytes starting with 0x02 or 0x03 have the form of a compressed public key, which lets the
    // scripts below be recognised as pay-to-pubkey and multisig.
    std::vector<unsigned char> pubkey(33, 0x11);
    pubkey[0] = 0x02;
    const std::vector<unsigned char> keyhash(20, 0x22);
    CMutableTransaction funding;
    funding.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{7}), 3});
    funding.vout.emplace_back(10, PayToPubKey(pubkey));
    funding.vout.emplace_back(20, PayToPubKeyHash(keyhash));
    std::vector<unsigned char> multi_key(33, 0x33);
    multi_key[0] = 0x03;
    funding.vout.emplace_back(30, CScript() << OP_1 << multi_key << OP_1 << OP_CHECKMULTISIG);
    const CTransaction fund{funding};

    // The spending transaction has an empty signature script and an output without data, so apart
    // from a false positive it can match only through the outpoint it spends.
    auto spender = [&](uint32_t n) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{fund.GetHash(), n});
        mtx.vout.emplace_back(5, CScript() << OP_1);
        return CTransaction{mtx};
    };

    struct Case {
        uint8_t flags;
        bool p2pk_spend, p2pkh_spend, multisig_spend;
    };
    // With BLOOM_UPDATE_ALL each matched output adds its outpoint. BLOOM_UPDATE_P2PUBKEY_ONLY
    // leaves out the key-hash output, and BLOOM_UPDATE_MASK, being neither of the two, adds
    // nothing.
    for (const Case& c : {Case{BLOOM_UPDATE_NONE, false, false, false}, Case{BLOOM_UPDATE_ALL, true, true, true},
                          Case{BLOOM_UPDATE_P2PUBKEY_ONLY, true, false, true}, Case{BLOOM_UPDATE_MASK, false, false, false},
                          // Only the low two bits count.
                          Case{BLOOM_UPDATE_ALL | 0x04, true, true, true}}) {
        SCOPED_TRACE(int{c.flags});
        // A new filter for each case keeps outpoints added under one mode out of the next. The
        // tiny rate makes a chance match on the expected misses very unlikely.
        BloomFilter filter{10, 0.000001, 5, c.flags};
        filter.Insert(pubkey);
        filter.Insert(keyhash);
        filter.Insert(multi_key);
        // This has to run before the spends, since matching the funding transaction is what adds
        // its outpoints.
        EXPECT_TRUE(filter.MatchAndUpdate(fund));
        EXPECT_EQ(filter.MatchAndUpdate(spender(0)), c.p2pk_spend);
        EXPECT_EQ(filter.MatchAndUpdate(spender(1)), c.p2pkh_spend);
        EXPECT_EQ(filter.MatchAndUpdate(spender(2)), c.multisig_spend);
    }
}

TEST(Bloom, MatchesTxidInputsAndSignatureScriptsButNotWitnesses)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{9}), 1});
    mtx.vin[0].scriptSig = CScript() << std::vector<unsigned char>{0xaa, 0xbb, 0xcc};
    mtx.vin[0].scriptWitness.stack.push_back({0xde, 0xad});
    mtx.vout.emplace_back(1, CScript() << OP_1);
    const CTransaction tx{mtx};

    // Each question gets its own filter holding one item, so a match can be traced to that item.
    auto fresh = [] { return BloomFilter{10, 0.000001, 0, BLOOM_UPDATE_ALL}; };
    BloomFilter by_txid = fresh();
    // The hash goes in as its raw bytes in memory order.
    by_txid.Insert(std::vector<unsigned char>(tx.GetHash().begin(), tx.GetHash().end()));
    EXPECT_TRUE(by_txid.MatchAndUpdate(tx));

    BloomFilter by_outpoint = fresh();
    by_outpoint.InsertOutpoint(COutPoint{Txid::FromUint256(uint256{9}), 1});
    EXPECT_TRUE(by_outpoint.ContainsOutpoint(COutPoint{Txid::FromUint256(uint256{9}), 1}));
    EXPECT_TRUE(by_outpoint.MatchAndUpdate(tx));

    BloomFilter by_push = fresh();
    by_push.Insert(std::vector<unsigned char>{0xaa, 0xbb, 0xcc});
    EXPECT_TRUE(by_push.MatchAndUpdate(tx));

    BloomFilter by_witness = fresh();
    by_witness.Insert(std::vector<unsigned char>{0xde, 0xad});
    EXPECT_FALSE(by_witness.MatchAndUpdate(tx));

    // A truncated push ends the walk of that script without a match.
    CMutableTransaction broken = mtx;
    broken.vin[0].scriptSig = CScript() << OP_1;
    // Opcode 0x05 announces five bytes of data, but only one follows.
    broken.vin[0].scriptSig.push_back(0x05);
    broken.vin[0].scriptSig.push_back(0xaa);
    EXPECT_FALSE(by_push.MatchAndUpdate(CTransaction{broken}));
}

TEST(RollingBloom, SizesForTheRelayFilters)
{
    const RollingBloomFilter known_txs{50'000, 0.000001};
    // log2 of 1,000,000 is about 19.9, which gives 20 functions. A generation is half the
    // requested 50,000 elements, so two full ones cover the promise while a third is being filled.
    EXPECT_EQ(known_txs.HashCount(), 20);
    EXPECT_EQ(known_txs.PerGeneration(), 25'000u);
    EXPECT_EQ(known_txs.WordCount(), 67'396u);
    const RollingBloomFilter addrs{5'000, 0.001};
    EXPECT_EQ(addrs.HashCount(), 10);
    EXPECT_EQ(addrs.PerGeneration(), 2'500u);
    EXPECT_EQ(addrs.WordCount(), 3'370u);
    // Rates this loose or this strict would call for about 0 and 100 functions; the count is held
    // between 1 and 50.
    EXPECT_EQ(RollingBloomFilter(10, 0.9).HashCount(), 1);
    EXPECT_EQ(RollingBloomFilter(10, 1e-30).HashCount(), 50);
}

TEST(RollingBloom, ForgetsTheOldestGeneration)
{
    RollingBloomFilter filter{5'000, 0.001};
    // Three generations of 2,500 hold keys 0 to 7,499. Key 7,500 starts a fourth and so pushes out
    // the first.
    for (uint32_t i = 0; i < 7'501; ++i) filter.Insert(Key(i));
    int old_present = 0;
    for (uint32_t i = 0; i < 2'500; ++i) old_present += filter.Contains(Key(i));
    // Only false positives remain of the first generation.
    EXPECT_LE(old_present, 15);
    for (uint32_t i = 2'500; i < 7'501; ++i) ASSERT_TRUE(filter.Contains(Key(i))) << i;
    // Twice more round the three generations: still the last 5,000.
    for (uint32_t i = 7'501; i < 22'501; ++i) filter.Insert(Key(i));
    // 22,501 insertions are nine full generations and one key, the moment just after a generation
    // was dropped, when the filter remembers least.
    for (uint32_t i = 17'501; i < 22'501; ++i) ASSERT_TRUE(filter.Contains(Key(i))) << i;
}

TEST(RollingBloom, FalsePositiveRateWithinBound)
{
    RollingBloomFilter filter{10'000, 0.01};
    // Filled to its most: three full generations.
    for (uint32_t i = 0; i < 15'000; ++i) filter.Insert(Key(i));
    int false_positives = 0;
    const int trials = 100'000;
    for (uint32_t i = 0; i < static_cast<uint32_t>(trials); ++i) false_positives += filter.Contains(Key(1'000'000 + i));
    // Expected about 1,000; the bound is ten standard deviations above.
    EXPECT_LT(false_positives, 1'320);
    // Zero hits in 100,000 probes would point to a broken probe rather than a good filter.
    EXPECT_GT(false_positives, 0);
}

TEST(RollingBloom, ResetForgetsAndDrawsANewTweak)
{
    // A small, loose filter: which probe keys are false positives depends on the tweak alone.
    RollingBloomFilter filter{20, 0.2};
    auto fill_and_probe = [&] {
        for (uint32_t i = 0; i < 30; ++i) filter.Insert(Key(i));
        std::set<uint32_t> positives;
        for (uint32_t i = 1'000; i < 3'000; ++i) {
            if (filter.Contains(Key(i))) positives.insert(i);
        }
        return positives;
    };
    const std::set<uint32_t> first = fill_and_probe();
    filter.Reset();
    int still = 0;
    for (uint32_t i = 0; i < 30; ++i) still += filter.Contains(Key(i));
    // Exactly zero is expected even at this loose rate, because a filter with nothing in it has no
    // false positives.
    EXPECT_EQ(still, 0);
    // Same keys, same order and same probes as before, so a different set of false positives can
    // come only from the new tweak.
    const std::set<uint32_t> second = fill_and_probe();
    EXPECT_FALSE(first.empty());
    EXPECT_NE(first, second);
}
