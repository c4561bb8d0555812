/*
 * Runs hand-built transactions through CheckTransactionSanity and compares the outcome with an
 * expected reject reason, then drives validation state objects by hand through their valid,
 * invalid and error modes. The helpers build small transactions that differ in just the inputs,
 * values or script length under test. Several table rows break two rules at once, so the reason
 * they expect fixes the order of the checks as well as the verdict.
 */
#include <consensus/tx_check.h>

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

// The fill byte is a one-byte opcode, not a push prefix, so the script parses at any length; n = 0
// gives an empty script.
CScript Script(size_t n)
{
    const std::vector<uint8_t> bytes(n, 0x51);
    return CScript(bytes.begin(), bytes.end());
}

COutPoint Out(uint8_t id, uint32_t n)
{
    return COutPoint(Txid::FromUint256(uint256{id}), n);
}

CMutableTransaction Spend(std::vector<COutPoint> prevouts, std::vector<CAmount> values)
{
    CMutableTransaction mtx;
    for (const auto& p : prevouts) mtx.vin.emplace_back(p);
    for (CAmount v : values) mtx.vout.emplace_back(v, CScript());
    return mtx;
}

// A single input with a null outpoint is what makes a transaction a coinbase. The script length is
// the one thing that varies, which lets the cases step across both ends of the accepted range, 2
// to 48 bytes.
CMutableTransaction Coinbase(size_t script_len)
{
    CMutableTransaction mtx = Spend({COutPoint()}, {50 * COIN});
    mtx.vin[0].scriptSig = Script(script_len);
    return mtx;
}

} // namespace

TEST(TxCheckTests, ReasonsInOrder)
{
    struct Case {
        const char* name;
        CMutableTransaction tx;
        const char* reason; // empty: passes
    };
    // Outputs are examined in order, so {MAX_MONEY + 1, -1} reports the first fault, too large.
    // {MAX_MONEY, 1} has two legal values whose sum is one too high. Two null outpoints are
    // reported as a duplicate before they count as a null prevout, and having two inputs rules out
    // a coinbase. An outpoint is null only with a zero hash and the maximum index, so a zero hash
    // with index 0 passes.
    const std::vector<Case> cases{
        {"no inputs, no outputs", Spend({}, {}), "bad-txns-vin-empty"},
        {"no inputs, negative output", Spend({}, {-1}), "bad-txns-vin-empty"},
        {"no outputs, duplicate inputs", Spend({Out(1, 0), Out(1, 0)}, {}), "bad-txns-vout-empty"},
        {"negative output", Spend({Out(1, 0)}, {-1}), "bad-txns-vout-negative"},
        {"negative after MAX_MONEY", Spend({Out(1, 0)}, {MAX_MONEY, -1}), "bad-txns-vout-negative"},
        {"too large output", Spend({Out(1, 0)}, {MAX_MONEY + 1}), "bad-txns-vout-toolarge"},
        {"too large before negative", Spend({Out(1, 0)}, {MAX_MONEY + 1, -1}), "bad-txns-vout-toolarge"},
        {"MAX_MONEY passes", Spend({Out(1, 0)}, {MAX_MONEY}), ""},
        {"total too large", Spend({Out(1, 0)}, {MAX_MONEY, 1}), "bad-txns-txouttotal-toolarge"},
        {"total too large before duplicate", Spend({Out(1, 0), Out(1, 0)}, {MAX_MONEY, 1}), "bad-txns-txouttotal-toolarge"},
        {"same txid, different index", Spend({Out(1, 0), Out(1, 1)}, {1}), ""},
        {"duplicate input", Spend({Out(1, 0), Out(2, 0), Out(1, 0)}, {1}), "bad-txns-inputs-duplicate"},
        {"duplicate null inputs", Spend({COutPoint(), COutPoint()}, {1}), "bad-txns-inputs-duplicate"},
        {"coinbase script 1 byte", Coinbase(1), "bad-cb-length"},
        {"coinbase script 2 bytes", Coinbase(2), ""},
        {"coinbase script 48 bytes", Coinbase(48), ""},
        {"coinbase script 49 bytes", Coinbase(49), "bad-cb-length"},
        {"coinbase script empty", Coinbase(0), "bad-cb-length"},
        {"null prevout among two inputs", Spend({Out(1, 0), COutPoint()}, {1}), "bad-txns-prevout-null"},
        {"zero hash with index 0 is not null", Spend({COutPoint(Txid(), 0)}, {1}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state per row keeps an earlier rejection from carrying over.
        TxValidationState state;
        const bool ok = CheckTransactionSanity(CTransaction(c.tx), state);
        const std::string reason = c.reason;
        EXPECT_EQ(ok, reason.empty());
        if (reason.empty()) {
            EXPECT_TRUE(state.IsValid());
            EXPECT_EQ(state.ToString(), "Valid");
        } else {
            EXPECT_TRUE(state.IsInvalid());
            EXPECT_EQ(state.GetResult(), TxValidationResult::TX_CONSENSUS);
            EXPECT_EQ(state.GetRejectReason(), reason);
            EXPECT_EQ(state.GetDebugMessage(), "");
            EXPECT_EQ(state.ToString(), reason);
        }
    }
}

TEST(TxCheckTests, ValidationStateModes)
{
    TxValidationState tx_state;
    EXPECT_TRUE(tx_state.IsValid());
    EXPECT_EQ(tx_state.GetResult(), TxValidationResult::TX_RESULT_UNSET);
    EXPECT_FALSE(tx_state.Invalid(TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent", "detail"));
    EXPECT_TRUE(tx_state.IsInvalid());
    EXPECT_EQ(static_cast<int>(tx_state.GetResult()), 4);
    EXPECT_EQ(tx_state.ToString(), "bad-txns-inputs-missingorspent, detail");
    // A later Invalid overwrites.
    EXPECT_FALSE(tx_state.Invalid(TxValidationResult::TX_PREMATURE, "late"));
    EXPECT_EQ(static_cast<int>(tx_state.GetResult()), 5);
    // The debug text was replaced too: the second call passes none, so "detail" is gone.
    EXPECT_EQ(tx_state.ToString(), "late");

    // Error keeps the reason only when recorded while valid, and stays an error.
    BlockValidationState block_state;
    EXPECT_FALSE(block_state.Error("disk failure"));
    EXPECT_TRUE(block_state.IsError());
    EXPECT_FALSE(block_state.Error("second"));
    EXPECT_EQ(block_state.GetRejectReason(), "disk failure");
    // Invalid on an error state still records its result, reason and debug text, but the mode does
    // not change, which is why IsInvalid stays false.
    EXPECT_FALSE(block_state.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-txnmrklroot", "hashMerkleRoot mismatch"));
    EXPECT_TRUE(block_state.IsError());
    EXPECT_FALSE(block_state.IsInvalid());
    EXPECT_EQ(block_state.GetResult(), BlockValidationResult::BLOCK_MUTATED);
    EXPECT_EQ(block_state.ToString(), "bad-txnmrklroot, hashMerkleRoot mismatch");

    // An invalid state's Error: the reason stays, the mode becomes error.
    TxValidationState s2;
    s2.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vin-empty");
    EXPECT_FALSE(s2.Error("other"));
    EXPECT_TRUE(s2.IsError());
    EXPECT_EQ(s2.GetRejectReason(), "bad-txns-vin-empty");

    // A failing check leaves an error state an error.
    TxValidationState s3;
    s3.Error("earlier");
    // The empty transaction fails for having no inputs. The check's reason replaces "earlier"
    // while the mode stays error.
    EXPECT_FALSE(CheckTransactionSanity(CTransaction(CMutableTransaction()), s3));
    EXPECT_TRUE(s3.IsError());
    EXPECT_EQ(s3.GetRejectReason(), "bad-txns-vin-empty");
}
