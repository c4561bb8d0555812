// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <consensus/amount.h>
#include <kernel/mempool_entry.h>
#include <memusage.h>
#include <policy/coin_age_priority.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <test/util/check_failure.h>
#include <test/util/policy_settings.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

// The two ends of the amount range, used to push fee totals past what CAmount can hold so that
// saturation shows up in the results.
constexpr CAmount ENTRY_TEST_MAX{std::numeric_limits<CAmount>::max()};
constexpr CAmount ENTRY_TEST_MIN{std::numeric_limits<CAmount>::min()};

std::vector<unsigned char> EntryTestBytes(size_t n, unsigned char fill) { return std::vector<unsigned char>(n, fill); }

// Copies the bytes in as the raw script, with no push opcode or length added, so the script is
// exactly n bytes long. The size and memory tests rely on that.
CScript EntryTestScript(size_t n, unsigned char fill)
{
    const auto bytes = EntryTestBytes(n, fill);
    return CScript(bytes.begin(), bytes.end());
}

/** One input with the given scriptSig and witness, outputs with the given script lengths. */
CTransactionRef EntryTestTx(size_t script_sig_size, std::vector<std::vector<unsigned char>> witness,
                            const std::vector<size_t>& output_script_sizes, CAmount output_value = 10'000)
{
    // The input spends the same fixed outpoint in each call, so two calls with equal arguments
    // build the same transaction. An empty witness stack leaves the transaction with no witness
    // data to serialize.
    CMutableTransaction mtx;
    CTxIn txin{COutPoint{Txid::FromUint256(uint256::ONE), 0}, EntryTestScript(script_sig_size, 0x51)};
    txin.scriptWitness.stack = std::move(witness);
    mtx.vin.push_back(txin);
    for (const size_t size : output_script_sizes) mtx.vout.emplace_back(output_value, EntryTestScript(size, 0x52));
    return MakeTransactionRef(mtx);
}

std::unique_ptr<CTxMemPoolEntry> EntryTestEntry(const CTransactionRef& tx, CAmount fee = 1000, uint32_t height = 100,
                                                CoinAgeCache coin_age = {}, int32_t extra_weight = 0,
                                                int64_t sigops = 4)
{
    // The entry time, sequence 7 and coinbase flag are fixed here, and
    // NewEntryStartsWithItsOwnFigures checks for these same values. Change them in both places.
    return std::make_unique<CTxMemPoolEntry>(tx, fee, /*entry_time=*/1'800'000'000, height, /*entry_sequence=*/7,
                                             coin_age, /*spends_coinbase=*/true, extra_weight, sigops, LockPoints{});
}

} // namespace

TEST(MempoolEntry, WeightAndVirtualSize)
{
    const CTransactionRef tx = EntryTestTx(107, {}, {22, 22});
    const auto entry = EntryTestEntry(tx);
    // Without witness data the weight is four times the serialized size.
    const int64_t size = static_cast<int64_t>(GetSerializeSize(TX_NO_WITNESS(*tx)));
    // With a 107-byte scriptSig and two 22-byte output scripts the transaction serializes to 220
    // bytes, so the weight is 880 and the virtual size 220.
    EXPECT_EQ(entry->GetWeight(), 4 * size);
    EXPECT_EQ(entry->GetTxSize(), size);

    // Witness bytes count once, the rest four times; the extra data weight adds to the weight.
    const CTransactionRef wtx = EntryTestTx(0, {EntryTestBytes(72, 1), EntryTestBytes(33, 2)}, {22});
    const int64_t base = static_cast<int64_t>(GetSerializeSize(TX_NO_WITNESS(*wtx)));
    const int64_t total = static_cast<int64_t>(GetSerializeSize(TX_WITH_WITNESS(*wtx)));
    const auto wentry = EntryTestEntry(wtx, 1000, 100, {}, /*extra_weight=*/40);
    // The extra weight of 40 is not part of GetWeight(); it only enters the virtual size below.
    // Here base is 82 and total is 192, giving a weight of 438.
    EXPECT_EQ(wentry->GetWeight(), 3 * base + total);
    // Adding 3 before dividing by 4 rounds up: 438 + 40 = 478, which is 119.5 virtual bytes and
    // becomes 120.
    EXPECT_EQ(wentry->GetTxSize(), (3 * base + total + 40 + 3) / 4);

    // A signature-operation cost heavier than the weight sets the size.
    ScopedSetting<uint32_t> per_sigop{g_bytes_per_sigop, 20};
    // 1000 sigops at 20 bytes each count as 20,000 weight units, far above the transaction's own
    // 880, and 20,000 / 4 = 5000. The setting is changed only after the earlier sizes were read,
    // so it does not affect them.
    const auto sigop_heavy = EntryTestEntry(tx, 1000, 100, {}, 0, /*sigops=*/1000);
    EXPECT_EQ(sigop_heavy->GetTxSize(), 5000);
}

TEST(MempoolEntry, NegativeExtraDataWeightRaisesTheArithmeticFailure)
{
    const CTransactionRef tx = EntryTestTx(107, {}, {22});
    try {
        // Building the entry must throw by itself, as no getter is called on the result. An
        // exception of another type would pass this handler and fail the test.
        EntryTestEntry(tx, 1000, 100, {}, /*extra_weight=*/-1);
        FAIL() << "no failure";
    } catch (const std::ios_base::failure& e) {
        EXPECT_EQ(std::string{e.what()}, "math exceeds bounds, block cannot be validated, it may be time to fork");
    }
}

// An entry counts itself among both its ancestors and its descendants, so a fresh one starts at
// count 1 with its own size, fee and sigop cost, not at zero.
TEST(MempoolEntry, NewEntryStartsWithItsOwnFigures)
{
    const CTransactionRef tx = EntryTestTx(107, {}, {22, 22});
    const auto entry = EntryTestEntry(tx, 1234, 100, {}, 0, /*sigops=*/8);
    const int64_t vsize = entry->GetTxSize();
    EXPECT_EQ(entry->GetFee(), 1234);
    EXPECT_EQ(entry->GetModifiedFee(), 1234);
    EXPECT_EQ(entry->GetCountWithDescendants(), 1);
    EXPECT_EQ(entry->GetSizeWithDescendants(), vsize);
    EXPECT_EQ(entry->GetModFeesWithDescendants(), 1234);
    EXPECT_EQ(entry->GetCountWithAncestors(), 1);
    EXPECT_EQ(entry->GetSizeWithAncestors(), vsize);
    EXPECT_EQ(entry->GetModFeesWithAncestors(), 1234);
    EXPECT_EQ(entry->GetSigOpCostWithAncestors(), 8);
    EXPECT_EQ(entry->GetTime(), 1'800'000'000);
    EXPECT_EQ(entry->GetSequence(), 7u);
    EXPECT_EQ(entry->GetHeight(), 100u);
    EXPECT_TRUE(entry->GetSpendsCoinbase());
    EXPECT_TRUE(entry->GetMemPoolParentsConst().empty());
    EXPECT_TRUE(entry->GetMemPoolChildrenConst().empty());
    EXPECT_TRUE(entry->m_script_states.empty());
}

TEST(MempoolEntry, FeeTotalsSaturateAndOtherTotalsAdd)
{
    const auto entry = EntryTestEntry(EntryTestTx(107, {}, {22}), 1000);
    const int64_t vsize = entry->GetTxSize();

    // The arguments are changes added to the running totals, in the order size, fee, count. The
    // fee goes from 1000 to 1500 and the count from 1 to 3.
    entry->UpdateDescendantState(300, 500, 2);
    // The ancestor totals move independently of the descendant ones and also take a sigop change:
    // the fee is 1000 - 400 = 600, the count 1 + 3 = 4 and the sigop cost 4 + 12 = 16.
    entry->UpdateAncestorState(200, -400, 3, 12);
    EXPECT_EQ(entry->GetSizeWithDescendants(), vsize + 300);
    EXPECT_EQ(entry->GetModFeesWithDescendants(), 1500);
    EXPECT_EQ(entry->GetCountWithDescendants(), 3);
    EXPECT_EQ(entry->GetSizeWithAncestors(), vsize + 200);
    EXPECT_EQ(entry->GetModFeesWithAncestors(), 600);
    EXPECT_EQ(entry->GetCountWithAncestors(), 4);
    EXPECT_EQ(entry->GetSigOpCostWithAncestors(), 16);

    // A delta past the largest amount leaves every fee figure at the largest amount.
    entry->UpdateFeeDelta(ENTRY_TEST_MAX);
    EXPECT_EQ(entry->GetModifiedFee(), ENTRY_TEST_MAX);
    EXPECT_EQ(entry->GetModFeesWithDescendants(), ENTRY_TEST_MAX);
    EXPECT_EQ(entry->GetModFeesWithAncestors(), ENTRY_TEST_MAX);
    // The delta alters the modified fee and both fee totals but never the base fee.
    EXPECT_EQ(entry->GetFee(), 1000);
    // Adding one more unit to a total already at the maximum must leave it there; plain addition
    // would overflow.
    entry->UpdateDescendantState(0, 1, 0);
    EXPECT_EQ(entry->GetModFeesWithDescendants(), ENTRY_TEST_MAX);

    // And the other way.
    entry->UpdateFeeDelta(ENTRY_TEST_MIN);
    // Two steps are needed to reach the bottom: the first takes the maximum to -1, and only the
    // second goes past the minimum and saturates.
    entry->UpdateFeeDelta(ENTRY_TEST_MIN);
    EXPECT_EQ(entry->GetModifiedFee(), ENTRY_TEST_MIN);
    entry->UpdateAncestorState(0, -1, 0, 0);
    EXPECT_EQ(entry->GetModFeesWithAncestors(), ENTRY_TEST_MIN);
}

TEST(MempoolEntry, TotalsThatLeaveTheirRangeBreakAnInvariant)
{
    // Pairs an update with the check text it should produce. The lambdas capture nothing, so they
    // convert to plain function pointers.
    struct Case {
        const char* assertion;
        void (*update)(CTxMemPoolEntry&);
    };
    // The size and count checks are strict, so taking away the entry's own share, which brings the
    // total to exactly 0, is enough to trip them. For the sigop cases the total starts at 4:
    // adding 0x7fffffff gives 0x80000003, negative as a 32-bit value, while adding 2^32 leaves the
    // low 32 bits at 4.
    const Case cases[] = {
        {"nSizeWithDescendants > 0", [](CTxMemPoolEntry& e) { e.UpdateDescendantState(-e.GetTxSize(), 0, 0); }},
        {"m_count_with_descendants > 0", [](CTxMemPoolEntry& e) { e.UpdateDescendantState(0, 0, -1); }},
        {"nSizeWithAncestors > 0", [](CTxMemPoolEntry& e) { e.UpdateAncestorState(-e.GetTxSize(), 0, 0, 0); }},
        {"m_count_with_ancestors > 0", [](CTxMemPoolEntry& e) { e.UpdateAncestorState(0, 0, -1, 0); }},
        // Only the low 32 bits of the signature-operation total are checked.
        {"static_cast<int32_t>(nSigOpCostWithAncestors) >= 0",
         [](CTxMemPoolEntry& e) { e.UpdateAncestorState(0, 0, 0, int64_t{0x7fffffff}); }},
        {"", [](CTxMemPoolEntry& e) { e.UpdateAncestorState(0, 0, 0, int64_t{1} << 32); }},
    };
    for (const Case& c : cases) {
        // A fresh entry for each case keeps one case's changed totals out of the next.
        const auto entry = EntryTestEntry(EntryTestTx(107, {}, {22}));
        const std::string text = CheckFailureText([&] { c.update(*entry); });
        // Searching for a text of no characters succeeds in any string, so the case that expects
        // no failure needs an equality test instead.
        if (*c.assertion == '\0') {
            EXPECT_EQ(text, "");
        } else {
            EXPECT_NE(text.find(c.assertion), std::string::npos) << text;
        }
    }
}

TEST(MempoolEntry, UsageCountsOutOfLineScriptsAndWitnessItems)
{
    // A 40-byte scriptSig and a 40-byte output script live on the heap; a 22-byte script does not.
    const CTransactionRef tx = EntryTestTx(40, {EntryTestBytes(72, 1), EntryTestBytes(33, 2)}, {22, 40});
    const auto entry = EntryTestEntry(tx);
    // Models the size of an allocation holding n bytes, in steps of 16: 40 gives 64, 72 gives 96,
    // and 0 gives 0 because an empty vector allocates nothing.
    const auto heap = [](size_t n) -> uint64_t { return n == 0 ? 0 : ((n + 31) / 16) * 16; };
    const CTxIn& txin = tx->vin[0];
    // Sums use capacity, not size, because the allocation is made for the capacity. The first
    // output's 22-byte script is left out on purpose, as it is stored inside the output itself.
    const uint64_t expected = heap(tx->vin.capacity() * sizeof(CTxIn)) + heap(tx->vout.capacity() * sizeof(CTxOut)) +
                              heap(txin.scriptSig.capacity()) +
                              heap(txin.scriptWitness.stack.capacity() * sizeof(std::vector<unsigned char>)) +
                              heap(txin.scriptWitness.stack[0].capacity()) + heap(txin.scriptWitness.stack[1].capacity()) +
                              heap(tx->vout[1].scriptPubKey.capacity()) + 192;
    EXPECT_EQ(entry->DynamicMemoryUsage(), expected);
    EXPECT_GE(txin.scriptSig.capacity(), 40u);

    // Inline scripts and no witness: the two vectors and the shared object only.
    const CTransactionRef plain = EntryTestTx(20, {}, {22});
    EXPECT_EQ(EntryTestEntry(plain)->DynamicMemoryUsage(),
              heap(plain->vin.capacity() * sizeof(CTxIn)) + heap(plain->vout.capacity() * sizeof(CTxOut)) + 192);
}

TEST(MempoolEntry, CachedPriorityStartsAtTheNextBlock)
{
    // 1 coin aged 144 blocks at the next block, in a transaction whose modified size the entry works out.
    const CTransactionRef tx = EntryTestTx(107, {}, {22}, /*output_value=*/COIN - 1000);
    // The age sum is 144 blocks times COIN. The in-chain value equals the output plus the fee,
    // (COIN - 1000) + 1000, which is the most the entry accepts.
    const CoinAgeCache coin_age{.value_age_sum = 14'400'000'000.0, .in_chain_input_value = COIN};
    const auto entry = EntryTestEntry(tx, 1000, /*height=*/200, coin_age);
    const uint64_t modified = CalculateModifiedSize(*tx, static_cast<uint32_t>(entry->GetTxSize()));
    EXPECT_EQ(entry->GetPrioritySize(), modified);
    EXPECT_EQ(entry->GetStartingPriority(), 14'400'000'000.0 / modified);
    // The entry was made at height 200, but its priority is cached for 201, the first block that
    // could include it.
    EXPECT_EQ(entry->GetCachedPriorityHeight(), 201u);
    EXPECT_EQ(entry->GetCachedPriority(), entry->GetStartingPriority());
    EXPECT_EQ(entry->GetInChainInputValue(), COIN);

    EXPECT_EQ(entry->PriorityAtHeight(201), entry->GetStartingPriority());
    // Priority grows linearly by the in-chain value over the modified size per block, here for 211
    // - 201 = 10 blocks. The doubles are compared exactly, so rearranging this expression could
    // break the match.
    EXPECT_EQ(entry->PriorityAtHeight(211), entry->GetStartingPriority() + 10.0 * COIN / modified);
    EXPECT_LT(entry->PriorityAtHeight(200), entry->GetStartingPriority());
    // Far below the entry the linear figure is negative; the answer stops at 0.
    EXPECT_EQ(entry->PriorityAtHeight(0), 0.0);
    // Reading never stores.
    EXPECT_EQ(entry->GetCachedPriorityHeight(), 201u);
}

// An update first ages the old in-chain value from the cached height to the new one, and only then
// applies the value change. Swapping these steps would age the new value over blocks in which it
// was not yet in the chain.
TEST(MempoolEntry, CachedPriorityAgesTheValueHeldBeforeTheUpdate)
{
    const CTransactionRef tx = EntryTestTx(107, {}, {22});
    const auto entry = EntryTestEntry(tx, 1000, 200, {.value_age_sum = 0.0, .in_chain_input_value = 5000});
    const double size = static_cast<double>(entry->GetPrioritySize());
    const double start = entry->GetStartingPriority();

    // A parent of 3000 confirms at 211: the 5000 already in the chain aged 10 blocks.
    entry->UpdateCachedPriority(211, 3000);
    EXPECT_EQ(entry->GetCachedPriority(), start + 10.0 * 5000 / size);
    EXPECT_EQ(entry->GetCachedPriorityHeight(), 211u);
    EXPECT_EQ(entry->GetInChainInputValue(), 8000);
    EXPECT_EQ(entry->PriorityAtHeight(212), entry->GetCachedPriority() + 8000 / size);

    // Disconnecting that block: back to 210 (a signed step back), the 3000 no longer ages.
    entry->UpdateCachedPriority(210, -3000);
    // The step back of one block is taken at the 8000 still held, before the 3000 is removed:
    // 50,000 - 8000 = 42,000 over the size, so the result is not the same as aging 5000 for nine
    // blocks.
    EXPECT_EQ(entry->GetCachedPriority(), start + 10.0 * 5000 / size - 8000 / size);
    EXPECT_EQ(entry->GetInChainInputValue(), 5000);
}

TEST(MempoolEntry, InChainValueOutsideTheMoneyRangeAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto entry = EntryTestEntry(EntryTestTx(107, {}, {22}), 1000, 200, {.value_age_sum = 0.0, .in_chain_input_value = 10});
    // The statement runs in a child process, so the parent's entry keeps its value of 10 for the
    // next check. The sums are -1 here and MAX_MONEY + 10 below, just outside either end. The
    // pattern is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(entry->UpdateCachedPriority(201, -11), "MoneyRange\\(inChainInputValue\\)");
    EXPECT_DEATH(entry->UpdateCachedPriority(201, MAX_MONEY), "MoneyRange\\(inChainInputValue\\)");
}

// The limit is inclusive: an in-chain value equal to the inputs passes, and one unit more fails
// while the entry is being built.
TEST(MempoolEntry, InChainValueAboveTheInputValueBreaksAnInvariant)
{
    const CTransactionRef tx = EntryTestTx(107, {}, {22}, /*output_value=*/10'000);
    // Inputs are outputs plus the fee: 11,000 here.
    EXPECT_EQ(CheckFailureText([&] { EntryTestEntry(tx, 1000, 100, {.value_age_sum = 0.0, .in_chain_input_value = 11'000}); }), "");
    EXPECT_NE(CheckFailureText([&] { EntryTestEntry(tx, 1000, 100, {.value_age_sum = 0.0, .in_chain_input_value = 11'001}); }),
              "");
}

TEST(MempoolEntry, ScriptUseKeyIsOneRipemd160OfTheRawScript)
{
    // RIPEMD-160("abc") from the function's published test vectors.
    const std::vector<unsigned char> abc_bytes{'a', 'b', 'c'};
    EXPECT_EQ(HexStr(ScriptUseKey(CScript(abc_bytes.begin(), abc_bytes.end()))),
              "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
    EXPECT_EQ(HexStr(ScriptUseKey(CScript())), "9c1185a5c5e9fc54612808977ee8f548b2258d31");
    // A key-hash witness script; the answer was computed with an independent RIPEMD-160.
    const auto hash = EntryTestBytes(20, 0x11);
    // The script is 22 bytes: OP_0, a push length of 20 and the 20 hash bytes. All of them are
    // hashed, including the opcode and the length.
    EXPECT_EQ(HexStr(ScriptUseKey(CScript() << OP_0 << hash)), "b9b4e485e86101d9dca67c65e472bfb7026a62e1");
}
