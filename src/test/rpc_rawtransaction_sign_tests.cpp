// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/rawtransaction.h>

#include <chain.h>
#include <common/args.h>
#include <consensus/amount.h>
#include <consensus/mldsa_seed.h>
#include <consensus/mldsa_spend.h>
#include <crypto/mldsa_random.h>
#include <node/context.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <script/interpreter.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <script/sighash.h>
#include <sync.h>
#include <test/util/rpc_table_caller.h>
#include <test/util/tempdir.h>
#include <test/util/txindex_node.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>
#include <zozo_io.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace rpc_rawtransaction_sign_tests {

using Bytes = std::vector<unsigned char>;
using Stack = MlDsaWitnessStack;

/** One ML-DSA level: its sizes, key generation, signing, key hash and slot combiner. */
struct Level {
    // The number shown in a failing test's trace, 44 or 87.
    int name;
    // Kind byte handed to ModernSigScript and ModernPolicyScript, so that an output script names
    // the level its keys belong to.
    uint32_t type;
    // Also the split point inside a slot item: bytes before it are the public key, bytes from it
    // on are the signature.
    size_t pub_size;
    size_t sig_size;
    // Room for the public key followed by the secret key. Signing takes a pointer to the start of
    // this whole buffer, not to the secret half.
    size_t key_buffer_size;
    // The two levels have functions of identical shape, so plain pointers let one test body loop
    // over both levels.
    bool (*key_from_seed)(const uint8_t*, size_t, uint8_t*);
    bool (*sign)(const uint8_t*, const uint8_t*, size_t, uint8_t*, size_t);
    uint256 (*key_hash)(std::span<const uint8_t>);
    // Returns the merged stack, or nullopt when any of the given stacks is refused; there is no
    // partial result.
    std::optional<Stack> (*combine)(const std::vector<Stack>&, const unsigned char*, size_t);
};

// The initialiser is positional, so its values must stay in the order in which the fields of Level
// are declared.
const Level LEVEL44{44, Consensus::MlDsa44Kind::KIND_BYTE, Consensus::MlDsa44Kind::PUBKEY_SIZE,
                    Consensus::MlDsa44Kind::SIGNATURE_SIZE, Consensus::MlDsa44Kind::KEY_BUFFER_SIZE,
                    &Consensus::MlDsa44KeyFromSeed, &Consensus::MlDsa44Sign, &Consensus::MlDsa44KeyHash,
                    &CombineMlDsa44SlotWitnesses};
const Level LEVEL87{87, Consensus::MlDsa87Kind::KIND_BYTE, Consensus::MlDsa87Kind::PUBKEY_SIZE,
                    Consensus::MlDsa87Kind::SIGNATURE_SIZE, Consensus::MlDsa87Kind::KEY_BUFFER_SIZE,
                    &Consensus::MlDsa87KeyFromSeed, &Consensus::MlDsa87Sign, &Consensus::MlDsa87KeyHash,
                    &CombineMlDsa87SlotWitnesses};

/** An ML-DSA key pair made from the seed of 32 bytes n. */
struct SlotKey {
    // Not owned: it points at one of the namespace constants, which outlive every key. A pointer,
    // unlike a reference, keeps SlotKey assignable, which the std::sort in the fixture's SetUp
    // needs.
    const Level* level;
    Bytes buffer; // public key, then secret key

    // The same level and n give the same key on each run. For n = 11 the seed is 32 bytes of 0x0b.
    SlotKey(const Level& l, uint8_t n) : level{&l}, buffer(l.key_buffer_size)
    {
        // All 32 elements are written out because a shorter initialiser such as {n} would set the
        // first byte and leave the other 31 at zero.
        const std::array<uint8_t, 32> seed{n, n, n, n, n, n, n, n, n, n, n, n, n, n, n, n,
                                           n, n, n, n, n, n, n, n, n, n, n, n, n, n, n, n};
        Assert(l.key_from_seed(seed.data(), seed.size(), buffer.data()));
    }
    // A view into buffer, not a copy, so it must not be used after the SlotKey is gone.
    std::span<const uint8_t> Pub() const { return {buffer.data(), level->pub_size}; }
    // Hashes the public part alone. The output scripts commit to this value, and the fixture sorts
    // its keys by it.
    uint256 Hash() const { return level->key_hash(Pub()); }

    /** The slot item (key followed by signature) over msg; a non-null rnd hedges the signature. */
    Bytes Item(const uint256& msg, const std::array<uint8_t, 32>* rnd = nullptr) const
    {
        // The two calls of Pub() return separate spans, but both view the same buffer, so begin
        // and end form one valid range.
        Bytes item(Pub().begin(), Pub().end());
        Bytes sig(level->sig_size);
        // The preset lives outside this object, so it is set for this single signing call and
        // cleared straight after it. Left in place, it would reach later calls that pass no rnd.
        if (rnd) SetPresetRandomness(rnd->data(), rnd->size());
        // The result is held back rather than asserted at once, so that the preset is cleared
        // before a failure is acted on.
        const bool signed_ok{level->sign(buffer.data(), msg.begin(), msg.size(), sig.data(), sig.size())};
        if (rnd) SetPresetRandomness(nullptr, 0);
        Assert(signed_ok);
        item.insert(item.end(), sig.begin(), sig.end());
        return item;
    }
};

// Fills all 32 bytes with n, so byte order plays no part. FixedMessage(0x5a) and
// FixedMessage(0x5b) are two distinct messages.
uint256 FixedMessage(uint8_t n)
{
    uint256 msg;
    std::fill(msg.begin(), msg.end(), n);
    return msg;
}

// Calls the combiner of each level directly, without a chain or a command. Every row of the table
// gives the stacks to merge and either the exact merged stack or nullopt for a refusal.
TEST(SlotWitnessCombiner, MergesOnlyVerifiedSlotsOfOneShape)
{
    for (const Level* level : {&LEVEL44, &LEVEL87}) {
        SCOPED_TRACE(level->name);
        // The comparison is by address, which works because the loop runs over pointers to the two
        // constants themselves.
        const Level& other_level{level == &LEVEL44 ? LEVEL87 : LEVEL44};
        const uint256 msg{FixedMessage(0x5a)};
        const SlotKey ka{*level, 1}, kb{*level, 2};
        const Bytes a{ka.Item(msg)};
        const Bytes b{kb.Item(msg)};
        // Sets the first byte to 7 and the remaining 31 to zero. It only has to make the signature
        // differ from the one made without it.
        const std::array<uint8_t, 32> rnd{7};
        const Bytes a2{ka.Item(msg, &rnd)};
        ASSERT_NE(a, a2); // a second valid signature of the same key
        ASSERT_EQ(a.size(), level->pub_size + level->sig_size);
        // The last byte belongs to the signature, since the key comes first. Flipping one bit
        // keeps the length and the key right, so only verification can reject the item.
        Bytes bad{a};
        bad.back() ^= 0x01;
        // A valid signature by the right key, but over 0x5b bytes while the combiner is given the
        // 0x5a message.
        const Bytes wrong_msg{ka.Item(FixedMessage(0x5b))};
        // Made from the same seed byte as ka, but with the key and signature sizes of the other
        // level.
        const Bytes foreign{SlotKey{other_level, 1}.Item(msg)};
        // Lacks the last signature byte, so its length is one below pub_size + sig_size.
        const Bytes short_item(a.begin(), a.end() - 1);
        // An empty item stands for a slot that nobody has signed.
        const Bytes e{};

        struct Case {
            std::string name;
            std::vector<Stack> stacks;
            std::optional<Stack> expected;
        };
        // Stack(12) in parentheses makes twelve empty slots, whereas Stack{a, e} in braces lists
        // the items. Twelve slots pass and thirteen are refused, which pins the upper limit. In
        // "the earlier signature of a key wins", slot 0 gets a and a2 and keeps a, slot 1 takes b
        // from the second stack, and slot 2 stays empty, giving {a, b, e}.
        const std::vector<Case> cases{
            {"one stack", {{a, e, e}}, Stack{a, e, e}},
            {"slots from two variants", {{a, e, e}, {e, b, e}}, Stack{a, b, e}},
            {"a repeated slot adds nothing", {{a, b, e}, {e, b, e}}, Stack{a, b, e}},
            {"the earlier signature of a key wins", {{a, e, e}, {a2, b, e}}, Stack{a, b, e}},
            {"the earlier signature wins the other way round", {{a2, e}, {a, e}}, Stack{a2, e}},
            {"all-empty stacks are kept", {{e, e}, {e, e}}, Stack{e, e}},
            {"twelve slots", {Stack(12)}, Stack(12)},
            {"thirteen slots", {Stack(13)}, std::nullopt},
            {"unequal slot counts", {{a, e, e}, {e, b}}, std::nullopt},
            {"two keys in one slot", {{a, e}, {b, e}}, std::nullopt},
            {"a bad signature", {{bad, e}, {e, b}}, std::nullopt},
            {"a bad signature in a slot already filled", {{a, e}, {bad, e}}, std::nullopt},
            {"a signature over another message", {{wrong_msg, e}}, std::nullopt},
            {"an empty stack", {{a, e}, {}}, std::nullopt},
            {"no stacks", {}, std::nullopt},
            {"an item one byte short", {{short_item, e}}, std::nullopt},
            {"an item of the other level", {{foreign, e}}, std::nullopt},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::optional<Stack> got{level->combine(c.stacks, msg.begin(), msg.size())};
            // Fatal on purpose: past this line both optionals are known to agree, so *c.expected
            // is read only when it holds a value.
            ASSERT_EQ(got.has_value(), c.expected.has_value());
            if (got) {
                EXPECT_TRUE(*got == *c.expected);
            }
        }
        // Only a 32-byte message is ever signed.
        EXPECT_FALSE(level->combine({{a, e}}, msg.begin(), 31).has_value());
        // Both slots are empty, so there is no signature to check the message against, yet a null
        // message must still be refused.
        EXPECT_FALSE(level->combine({{e, e}}, nullptr, 32).has_value());
    }
}

/** The raw-transaction commands over a node context, replies checked against their descriptions. */
class SignRawCaller : public RpcTableCaller
{
public:
    // Hands the base class the function that registers the commands and the context they run over.
    // The tests create the caller after the fixture's node, so it is destroyed first.
    explicit SignRawCaller(node::NodeContext& context) : RpcTableCaller{&RegisterRawTransactionRPCCommands, &context} {}
};

// Builds the whole parameter list of combinerawtransaction, not just its argument: two
// transactions give [["hex0","hex1"]].
UniValue HexArray(const std::vector<CMutableTransaction>& txs)
{
    UniValue array{UniValue::VARR};
    for (const CMutableTransaction& tx : txs) array.push_back(EncodeTxHex(CTransaction{tx}));
    UniValue params{UniValue::VARR};
    params.push_back(std::move(array));
    return params;
}

//! The fee every spend here leaves.
constexpr CAmount SPEND_FEE{200'000};

/** A regtest chain whose first coinbases pay ML-DSA outputs, mature: 2-of-3 policies and single keys
 *  at both levels. */
class CombineRawTransactionTest : public ::testing::Test
{
protected:
    ::TempDir m_dir{"tw_rpc_combineraw"};
    // Declared after m_dir so that it is destroyed before the directory its data lies in.
    TxIndexTestNode m_node{m_dir.path()};
    //! Per level, three keys in ascending key-hash order, which is the slot order of the policy.
    std::vector<SlotKey> m_keys44, m_keys87;
    //! The coinbase outputs: policy 44, policy 87, single 44, single 87.
    std::vector<std::pair<COutPoint, CTxOut>> m_coins;

    // Mines one block for each script and records its coinbase output, then buries them all. The
    // keys must be sorted before any script is built from them. A fatal failure in here keeps the
    // test body from running.
    void SetUp() override
    {
        for (uint8_t n : {11, 12, 13}) {
            m_keys44.emplace_back(LEVEL44, n);
            m_keys87.emplace_back(LEVEL87, n);
        }
        for (auto* keys : {&m_keys44, &m_keys87}) {
            // Index in the vector and slot in the policy are the same from here on. keys[0] is the
            // key with the lowest hash, which need not be the one made from seed 11.
            std::sort(keys->begin(), keys->end(), [](const SlotKey& x, const SlotKey& y) { return x.Hash() < y.Hash(); });
        }
        // Asks for no transactions besides the coinbase, since the coins recorded below must still
        // be unspent when the tests run.
        m_node.txs_per_block = 0;
        ASSERT_TRUE(m_node.Load());
        // A copy, because the loop below overwrites m_node.script. It is put back before the
        // maturity blocks are mined and is where Spend pays to.
        const CScript payout{m_node.script};
        // The order here fixes the coin numbers the tests use. Coins 0 and 1 are the policies over
        // all three keys; coins 2 and 3 pay to keys[0] of their level alone.
        const std::vector<CScript> scripts{PolicyScript(m_keys44), PolicyScript(m_keys87),
                                           ModernSigScript(m_keys44[0].Hash(), MODERN_SCRIPT_VERSION, LEVEL44.type),
                                           ModernSigScript(m_keys87[0].Hash(), MODERN_SCRIPT_VERSION, LEVEL87.type)};
        for (const CScript& script : scripts) {
            m_node.script = script;
            const CBlockIndex* mined{m_node.Mine(1)};
            ASSERT_NE(mined, nullptr);
            CBlock block;
            ASSERT_TRUE(m_node.Chainman().m_blockman.ReadBlock(block, *mined));
            // Confirms that output 0 of the coinbase really carries the script, as the coin stored
            // next is taken from that position.
            ASSERT_EQ(block.vtx[0]->vout[0].scriptPubKey, script);
            m_coins.emplace_back(COutPoint{block.vtx[0]->GetHash(), 0}, block.vtx[0]->vout[0]);
        }
        m_node.script = payout;
        // Even the last of the four coins now has COINBASE_MATURITY blocks on top of it, so each
        // can be spent.
        ASSERT_NE(m_node.Mine(COINBASE_MATURITY), nullptr);
    }

    // Two of the given keys must sign. The keys must be of one level and not empty, because the
    // level is read from the first.
    static CScript PolicyScript(const std::vector<SlotKey>& keys)
    {
        std::vector<uint256> hashes;
        for (const SlotKey& key : keys) hashes.push_back(key.Hash());
        // ModernPolicyScript can decline its input, in which case Assert stops the test here
        // instead of letting an empty result be used.
        return *Assert(ModernPolicyScript(2, hashes, MODERN_SCRIPT_VERSION, keys.front().level->type));
    }

    /** An unsigned spend of the given coins to the node's key. */
    CMutableTransaction Spend(const std::vector<size_t>& coins) const
    {
        CMutableTransaction mtx;
        CAmount total{0};
        for (size_t c : coins) {
            // Only the outpoint is given, so the input starts with an empty scriptSig and an empty
            // witness stack.
            mtx.vin.emplace_back(m_coins[c].first);
            total += m_coins[c].second.nValue;
        }
        // The fee is flat and does not grow with the number of inputs: everything above SPEND_FEE
        // goes to a single output.
        mtx.vout.emplace_back(total - SPEND_FEE, m_node.script);
        return mtx;
    }

    /** The unified hash (0x21) every ML-DSA signature of input i of mtx signs. */
    uint256 Message(const CMutableTransaction& mtx, const std::vector<size_t>& coins, unsigned int i) const
    {
        std::vector<CTxOut> spent;
        // The spent outputs must stand in the same order as the inputs, so coins has to be the
        // list that was passed to Spend.
        for (size_t c : coins) spent.push_back(m_coins[c].second);
        PrecomputedTransactionData data;
        data.Init(mtx, std::move(spent), true);
        uint256 hash;
        // Computed from the unsigned transaction. The witness stacks attached later do not change
        // it, which is why a signature made over it still verifies in the merged spend.
        Assert(SignatureHashUnified(hash, CScript(), mtx, i, SIGHASH_ALL | SIGHASH_UNIFIED, SigVersion::WITNESS_V0, data, nullptr,
                                    MissingDataBehavior::REJECT));
        return hash;
    }

    // Takes the transaction by value and returns the altered copy, so one base can serve for many
    // variants. Input i must exist.
    static CMutableTransaction WithWitness(CMutableTransaction mtx, unsigned int i, Stack stack)
    {
        mtx.vin[i].scriptWitness.stack = std::move(stack);
        return mtx;
    }

    CMutableTransaction Combined(SignRawCaller& rpc, const std::vector<CMutableTransaction>& variants)
    {
        // The variants go through hex both ways, so what the tests compare is what a caller of the
        // command would receive.
        const UniValue hex{rpc.Call("combinerawtransaction", HexArray(variants))};
        CMutableTransaction out;
        Assert(DecodeTxHex(out, hex.get_str(), false, true));
        return out;
    }

    MempoolAcceptResult TestAccept(const CMutableTransaction& mtx)
    {
        // AcceptToMemoryPool needs cs_main held. With test_accept set nothing stays in the
        // mempool, so one test can try several spends of the same coin without a conflict.
        LOCK(::cs_main);
        return AcceptToMemoryPool(m_node.Chainman().ActiveChainstate(), MakeTransactionRef(mtx), GetTime(), {}, /*test_accept=*/true);
    }

    /** The refusals of a policy input of the coin, whose slots belong to keys, and the stacks kept. */
    void CheckPolicyRefusals(SignRawCaller& rpc, size_t coin, const std::vector<SlotKey>& keys)
    {
        const CMutableTransaction base{Spend({coin})};
        const uint256 msg{Message(base, {coin}, 0)};
        // a fits slot 0 and b fits slot 1, because keys is in slot order.
        const Bytes a{keys[0].Item(msg)};
        const Bytes b{keys[1].Item(msg)};
        const std::array<uint8_t, 32> rnd{9};
        const Bytes a2{keys[0].Item(msg, &rnd)};
        Bytes bad{b};
        // Alters one bit near the end of the signature. Size and key stay right, so the item fails
        // on verification and not on its shape.
        bad[bad.size() - 3] ^= 0x40;
        // One code and text cover every reason for refusal, so only the trace name tells which
        // case has failed.
        const std::pair<int, std::string> refused{-25, "Unable to combine Dilithium slot witnesses"};

        struct Case {
            std::string name;
            std::vector<Stack> stacks;
        };
        // An empty pair of braces among the items is an unsigned slot; in place of a whole stack
        // it means no slots at all. The last row depends on this: an unsigned transaction cannot
        // be passed along with the signed variants of a policy input.
        const std::vector<Case> refusals{
            {"unequal slot counts", {{a, {}, {}}, {{}, b}}},
            {"two keys in one slot", {{a, {}, {}}, {b, {}, {}}}},
            {"a bad signature", {{a, {}, {}}, {{}, bad, {}}}},
            {"the unsigned base's empty stack", {{}, {a, {}, {}}}},
        };
        for (const Case& c : refusals) {
            SCOPED_TRACE(c.name);
            std::vector<CMutableTransaction> variants;
            for (const Stack& stack : c.stacks) variants.push_back(WithWitness(base, 0, stack));
            EXPECT_EQ(rpc.Error("combinerawtransaction", HexArray(variants)), refused);
        }

        // Empty slots parse at both levels, and both say the same.
        const CMutableTransaction empty_slots{WithWitness(base, 0, Stack(3))};
        // With no signature to verify the merge still succeeds, and the three empty slots come
        // back rather than an empty stack.
        EXPECT_TRUE(Combined(rpc, {empty_slots, empty_slots}).vin[0].scriptWitness.stack == Stack(3));

        // Two valid signatures of one key: the first variant's stays.
        const CMutableTransaction merged{Combined(rpc, {WithWitness(base, 0, {a, {}, {}}), WithWitness(base, 0, {a2, b, {}})})};
        // Slot 0 had a and a2 and kept a, slot 1 came from the second variant, and slot 2 was
        // empty in both.
        EXPECT_TRUE(merged.vin[0].scriptWitness.stack == (Stack{a, b, {}}));
        EXPECT_EQ(TestAccept(merged).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);

        // The spent outputs are needed for the hash: a later input without a coin fails the policy input first.
        CMutableTransaction with_missing{WithWitness(base, 0, {a, b, {}})};
        // No transaction on this chain has the id ONE, so the added input has no coin. In
        // ArgumentAndCoinRefusals such an input stands first and gets "Input not found or already
        // spent" instead.
        with_missing.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
        EXPECT_EQ(rpc.Error("combinerawtransaction", HexArray({with_missing})), refused);
    }
};

// Each signer fills one slot of the same unsigned spend, and neither half is enough for a 2-of-3
// policy. The merge must pass the mempool's checks.
TEST_F(CombineRawTransactionTest, PolicySlotsFromTwoSignersMergeIntoAnAcceptedSpend)
{
    SignRawCaller rpc{m_node.node};
    struct Case {
        size_t coin;
        const std::vector<SlotKey>* keys;
    };
    // Coin and key set have to match: coin 0 is the policy over m_keys44, coin 1 the one over
    // m_keys87.
    for (const Case& c : {Case{0, &m_keys44}, Case{1, &m_keys87}}) {
        SCOPED_TRACE(c.keys->front().level->name);
        const CMutableTransaction base{Spend({c.coin})};
        const uint256 msg{Message(base, {c.coin}, 0)};
        // Slots 0 and 2 are signed and slot 1 is left out, which shows that the two signers need
        // not hold neighbouring slots.
        const Bytes first{(*c.keys)[0].Item(msg)};
        const Bytes third{(*c.keys)[2].Item(msg)};
        const CMutableTransaction signer1{WithWitness(base, 0, {first, {}, {}})};
        const CMutableTransaction signer2{WithWitness(base, 0, {{}, {}, third})};
        // One signer alone is not enough.
        EXPECT_NE(TestAccept(signer1).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);

        const CMutableTransaction merged{Combined(rpc, {signer1, signer2})};
        // The gap in the middle must survive as an empty item; without it the third key's
        // signature would move to slot 1.
        EXPECT_TRUE(merged.vin[0].scriptWitness.stack == (Stack{first, {}, third}));
        EXPECT_TRUE(merged.vin[0].scriptSig.empty());
        const MempoolAcceptResult accept{TestAccept(merged)};
        EXPECT_EQ(accept.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << accept.m_state.ToString();
    }
}

TEST_F(CombineRawTransactionTest, PolicySlotRefusalsAndKeptStacks)
{
    SignRawCaller rpc{m_node.node};
    // Hides the namespace's Level inside this test. The level reached through front().level below
    // is still the outer one.
    struct Level {
        size_t coin;
        const std::vector<SlotKey>* keys;
    };
    for (const Level& level : {Level{0, &m_keys44}, Level{1, &m_keys87}}) {
        SCOPED_TRACE(level.keys->front().level->name);
        CheckPolicyRefusals(rpc, level.coin, *level.keys);
    }
}

// A single-key input is spent with two witness items, key and signature. The command picks such a
// witness by its item count and leaves verification to the mempool.
TEST_F(CombineRawTransactionTest, SingleKeyInputTakesTheFirstTwoItemWitness)
{
    SignRawCaller rpc{m_node.node};
    struct Case {
        size_t coin;
        const SlotKey* key;
    };
    for (const Case& c : {Case{2, &m_keys44[0]}, Case{3, &m_keys87[0]}}) {
        SCOPED_TRACE(c.key->level->name);
        CMutableTransaction base{Spend({c.coin})};
        const uint256 msg{Message(base, {c.coin}, 0)};
        const Bytes item{c.key->Item(msg)};
        // Cuts the slot item at pub_size into the two separate items that a single-key spend
        // needs.
        const Stack good{Bytes(item.begin(), item.begin() + c.key->level->pub_size),
                         Bytes(item.begin() + c.key->level->pub_size, item.end())};
        // The valid pair with an empty third item, so nothing but the count disqualifies it.
        const Stack three{good[0], good[1], {}};
        // The right key with a signature of the right length but made of 0x01 bytes, which passes
        // by count and fails only if it is verified.
        const Stack wrong{good[0], Bytes(good[1].size(), 0x01)};

        // The three-item variant is passed over; the first two-item one is taken unverified.
        const CMutableTransaction merged{Combined(rpc, {base, WithWitness(base, 0, three), WithWitness(base, 0, good),
                                                        WithWitness(base, 0, wrong)})};
        EXPECT_TRUE(merged.vin[0].scriptWitness.stack == good);
        const MempoolAcceptResult accept{TestAccept(merged)};
        EXPECT_EQ(accept.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << accept.m_state.ToString();
        // With the order reversed the useless signature comes back although a good one follows.
        // Callers therefore cannot take a merged single-key input as a valid one.
        EXPECT_TRUE(Combined(rpc, {WithWitness(base, 0, wrong), WithWitness(base, 0, good)}).vin[0].scriptWitness.stack == wrong);

        // No variant qualifies: variant 0's input stays as it was, scriptSig included.
        base.vin[0].scriptSig = CScript() << OP_1;
        // Both variants carry the OP_1 scriptSig, and neither has exactly two witness items: one
        // has three, the other none.
        const CMutableTransaction kept{Combined(rpc, {WithWitness(base, 0, three), base})};
        EXPECT_TRUE(kept.vin[0].scriptWitness.stack == three);
        EXPECT_EQ(kept.vin[0].scriptSig, base.vin[0].scriptSig);
    }
}

TEST_F(CombineRawTransactionTest, ArgumentAndCoinRefusals)
{
    SignRawCaller rpc{m_node.node};
    // Unsigned, which is enough here: these rows need a transaction that decodes, not one that
    // could be accepted.
    const std::string good{EncodeTxHex(CTransaction{Spend({2})})};
    struct Case {
        std::string params;
        int code;
        std::string message;
    };
    // The position in the decode error counts from zero, so "zz" as third entry is "tx 2". With
    // two bad entries the first one is reported. A string in place of the array is refused by the
    // type check on the argument, a number inside the array only when that entry is read as text.
    const std::vector<Case> cases{
        {"[[]]", -22, "Missing transactions"},
        {"[[\"" + good + "\", \"" + good + "\", \"zz\"]]", -22,
         "TX decode failed for tx 2. Make sure the tx has at least one input."},
        {"[[\"00\", \"zz\"]]", -22, "TX decode failed for tx 0. Make sure the tx has at least one input."},
        {"[\"" + good + "\"]", -3,
         "Wrong type passed:\n{\n    \"Position 1 (txs)\": \"JSON value of type string is not of expected type array\"\n}"},
        {"[[1]]", -3, "JSON value of type number is not of expected type string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        UniValue params;
        // Fatal, because a typing error in the JSON text would otherwise send the wrong parameters
        // to the command.
        ASSERT_TRUE(params.read(c.params));
        EXPECT_EQ(rpc.Error("combinerawtransaction", params), std::make_pair(c.code, c.message));
    }
    CMutableTransaction unknown{Spend({2})};
    // The coin 2 input is redirected to an outpoint that does not exist. The transaction still
    // decodes, so the failure comes from looking up the coin.
    unknown.vin[0].prevout = COutPoint{Txid::FromUint256(uint256::ONE), 3};
    EXPECT_EQ(rpc.Error("combinerawtransaction", HexArray({unknown})), std::make_pair(-25, std::string{"Input not found or already spent"}));
}

} // namespace rpc_rawtransaction_sign_tests
