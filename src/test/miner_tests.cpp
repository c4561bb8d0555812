// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/miner.h>

#include <chain.h>
#include <coins.h>
#include <common/args.h>
#include <consensus/amount.h>
#include <consensus/merkle.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_options.h>
#include <key.h>
#include <node/context.h>
#include <policy/coin_age_priority.h>
#include <policy/feerate.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/sighash.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/forced_settings.h>
#include <test/util/logcapture.h>
#include <test/util/miner.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/check.h>
#include <util/time.h>
#include <util/translation.h>
#include <scheduler.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using MinerBytes = std::vector<unsigned char>;

/** Regression-test parameters whose retargeting a test may switch on. */
class MinerTestParams : public CRegTestParams
{
public:
    explicit MinerTestParams(const RegTestOptions& options = {}) : CRegTestParams{options} {}
};

/** Restores real time when the test ends. */
struct MinerTestClock {
    // Sets the process-wide mock time. The destructor's 0 brings real time back, so a time set
    // here does not leak into the next test.
    explicit MinerTestClock(int64_t now) { SetMockTime(now); }
    ~MinerTestClock() { SetMockTime(0); }
    // A copy would have a destructor too and would switch real time back on while the first clock
    // is still in use.
    MinerTestClock(const MinerTestClock&) = delete;
    MinerTestClock& operator=(const MinerTestClock&) = delete;
};

/**
 * A regtest chainstate whose tip is index-only above the genesis (the coins cache moved along), a
 * key whose key-hash witness coins the tests seed into the tip cache, and a pool beside it whose
 * entries go in as acceptance puts them in.
 */
struct MinerTestChain {
    // Members are destroyed in reverse order. The parameters, directory, interrupt and
    // notifications come before the chain manager that is built from them, so they outlive it;
    // keep that order when adding members.
    MinerTestParams params;
    ::TempDir dir{"tw_miner"};
    util::SignalInterrupt interrupt;
    TestChainmanNotifications notifications;
    std::unique_ptr<TestChainstateManager> chainman;
    // Points at the chainstate the manager added in the constructor; it is not freed here.
    Chainstate* chainstate{nullptr};
    std::unique_ptr<CTxMemPool> pool;
    node::NodeContext node;
    SigningContextGuard signing;
    CKey key;
    CScript spk;
    // Numbers the funded coins, so that no two calls of Fund return the same outpoint.
    uint32_t counter{0};
    // Raised before each pool entry, so entries carry increasing sequence numbers in the order
    // they are added.
    uint64_t sequence{0};
    std::optional<MinerTestClock> clock;

    // Connects the genesis block for real, puts index-only blocks on top up to the height, and
    // makes the pool last. Failures are reported with EXPECT because the fatal ASSERT macros
    // return from the function, which a constructor does not allow.
    explicit MinerTestChain(int32_t height = 200, const CChainParams::RegTestOptions& options = {}) : params{options}
    {
        fs::create_directories(dir / "blocks");
        ChainstateManager::Options opts{.chainparams = params, .datadir = dir.path(), .notifications = notifications,
                                        .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20};
        node::BlockManager::Options bopts{.chainparams = params, .blocks_dir = dir / "blocks", .notifications = notifications,
                                          .block_tree_db = DBParams{.db_path = dir / "blocks" / "index", .cache_size = 1 << 20}};
        chainman = std::make_unique<TestChainstateManager>(interrupt, std::move(opts), std::move(bopts));
        // A fixed key keeps the script, and every coin paid to it, the same from run to run.
        key.SetSecret(MinerBytes(32, 0x57), true);
        const CKeyID id{key.GetPubKey().GetID()};
        // Witness version 0 followed by the 20-byte key hash, so inputs are signed in the witness
        // and scriptSig stays empty.
        spk = CScript() << OP_0 << MinerBytes(id.begin(), id.end());

        LOCK(::cs_main);
        chainstate = &chainman->AddChainstate();
        TestChainstateOpenCoins(*chainstate, /*in_memory=*/true, /*cache_bytes=*/1 << 20);
        // The genesis goes through the index, then ConnectBlock against the tip cache, and then
        // becomes the active tip. ExtendTo reads that tip, so it can run only after this, and
        // under the cs_main lock taken above.
        CBlockIndex* tip{chainman->m_blockman.AddToBlockIndex(params.GenesisBlock(), chainman->m_best_header)};
        BlockValidationState state;
        EXPECT_TRUE(chainstate->ConnectBlock(params.GenesisBlock(), state, tip, chainstate->CoinsTip())) << state.ToString();
        tip->RaiseValidity(BLOCK_VALID_SCRIPTS);
        chainstate->m_chain.RebuildToTip(tip);
        ExtendTo(height);

        kernel::MemPoolOptions pool_opts;
        pool_opts.check_ratio = 1;
        bilingual_str error;
        pool = std::make_unique<CTxMemPool>(pool_opts, error);
        EXPECT_TRUE(error.empty());
    }

    const Consensus::Params& Consensus() const { return params.GetConsensus(); }
    // Takes cs_main by itself. One test calls it with the lock already held, so it relies on
    // cs_main being recursive.
    CBlockIndex* Tip() { return WITH_LOCK(::cs_main, return chainstate->m_chain.Tip()); }
    // The height the next template is made for: 201 with the default chain of 200.
    int32_t NextHeight() { return Tip()->nHeight + 1; }

    /** Index-only blocks up to the height, counted as connected; the clock follows the tip. */
    void ExtendTo(int32_t height) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        // Each header is built on the one before it, 720 seconds later, with its work computed
        // once time and work kind are set. A height at or below the tip adds no block and just
        // sets the cache and the clock again.
        CBlockIndex* from{chainstate->m_chain.Tip()};
        while (from->nHeight < height) {
            CBlockHeader header{TestChainmanHeader(from, 5)};
            header.nVersion = 4;
            header.SetWorkKind(0);
            header.nTime = from->nTime + 720;
            header.nBits = NextWorkRequired(from, header, Consensus());
            from = chainman->m_blockman.AddToBlockIndex(header, chainman->m_best_header);
            from->RaiseValidity(BLOCK_VALID_SCRIPTS);
        }
        // No block above the genesis touches the coins, so the cache has to be told its new best
        // block by hand. Otherwise it would still name an earlier block than the chain's tip.
        chainstate->CoinsTip().SetBestBlock(from->GetBlockHash());
        chainstate->m_chain.RebuildToTip(from);
        // The old clock's destructor switches real time back on, so it has to run before the new
        // clock sets the mock time, which is 720 seconds after the tip.
        clock.reset();
        clock.emplace(int64_t{from->nTime} + 720);
    }

    /** A confirmed key-hash witness coin of the value created at the height. */
    COutPoint Fund(CAmount value, int32_t height)
    {
        // Counting up first makes the first coin number 1, with id bytes 57 01 00. Two bytes of
        // the counter are used, so ids repeat after 65,536 coins; the largest test here needs
        // about a thousand.
        ++counter;
        uint256 id;
        id.data()[0] = 0x57;
        id.data()[1] = static_cast<unsigned char>(counter);
        id.data()[2] = static_cast<unsigned char>(counter >> 8);
        const COutPoint out{Txid::FromUint256(id), 0};
        LOCK(::cs_main);
        // The coin goes straight into the tip cache with no transaction behind it, and is not
        // marked as a coinbase output. The height is the caller's choice and decides how old the
        // coin counts for priority.
        chainstate->CoinsTip().AddCoin(out, Coin{CTxOut{value, spk}, height, false}, false);
        return out;
    }

    /** Spends the outpoints (chain or pool coins of the key) to the outputs, signed. */
    CTransactionRef Spend(const std::vector<COutPoint>& ins, const std::vector<CAmount>& outs, uint32_t lock_time = 0,
                          uint32_t sequence_number = CTxIn::SEQUENCE_FINAL)
    {
        // Looks up each spent output first, completes the transaction, and signs last, since the
        // signatures cover outputs and lock time. The spent coins must therefore be in the pool or
        // the tip cache when this is called: a parent has to be added to the pool before its child
        // can be built.
        CMutableTransaction mtx;
        std::vector<CTxOut> spent;
        for (const COutPoint& in : ins) {
            mtx.vin.emplace_back(in, CScript{}, sequence_number);
            // Kept in input order, because the signature data matches spent outputs to inputs by
            // position.
            spent.push_back(OutputOf(in));
        }
        for (const CAmount value : outs) mtx.vout.emplace_back(value, spk);
        mtx.nLockTime = lock_time;
        PrecomputedTransactionData data;
        data.Init(mtx, std::move(spent), true);
        const CPubKey pub{key.GetPubKey()};
        for (unsigned int i = 0; i < mtx.vin.size(); ++i) {
            uint256 hash;
            // The hash type 0x21 is used twice, here and as the last byte of the signature. The
            // two must agree, since the verifier computes the hash from the byte it finds there.
            EXPECT_TRUE(SignatureHashUnified(hash, CScript(), mtx, i, 0x21, SigVersion::WITNESS_V0, data, nullptr,
                                             MissingDataBehavior::ABORT));
            MinerBytes sig;
            EXPECT_TRUE(key.Sign(hash, sig));
            sig.push_back(0x21);
            // Signature first, then public key, the order a key-hash witness program expects.
            mtx.vin[i].scriptWitness.stack = {sig, MinerBytes(pub.begin(), pub.end())};
        }
        return MakeTransactionRef(std::move(mtx));
    }

    // Asks the pool first, so outputs of unconfirmed parents are found, and then the tip cache. An
    // index past the parent's outputs throws from at().
    CTxOut OutputOf(const COutPoint& out)
    {
        if (const CTransactionRef tx{pool->get(out.hash)}) return tx->vout.at(out.n);
        LOCK(::cs_main);
        return chainstate->CoinsTip().LookupCoin(out).out;
    }

    // Inputs less outputs, so the inputs must still be there to look up: a coin of 1,000,000 spent
    // to 990,000 gives 10,000. A test that removes a coin has to do so after Add.
    CAmount FeeOf(const CTransaction& tx)
    {
        CAmount in{0};
        for (const CTxIn& txin : tx.vin) in += OutputOf(txin.prevout).nValue;
        return in - tx.GetValueOut();
    }

    /** Puts the transactions into the pool in one commit, each with its real fee unless given. */
    void Add(const std::vector<CTransactionRef>& txs, std::optional<CAmount> fee = std::nullopt, int64_t sigop_cost = 1)
    {
        // All entries are staged and then committed together. The entry height is that of the tip,
        // one below the height at which the coins' age is measured.
        const auto stage{pool->StartStagedChanges()};
        const int32_t height{NextHeight()};
        for (const CTransactionRef& tx : txs) {
            std::pair<CAmount, double> age;
            {
                LOCK(::cs_main);
                age = CoinAgeOfInputs(*tx, chainstate->CoinsTip(), height);
            }
            // A given fee replaces the computed one, so FeeOf is not called for it. The age pair
            // comes with the amount first and the floating-point value second, while CoinAgeCache
            // takes them the other way round.
            stage->StageEntry(tx, fee ? *fee : FeeOf(*tx), /*entry_time=*/1000, static_cast<uint32_t>(height - 1), ++sequence,
                              CoinAgeCache{age.second, age.first}, false, /*extra_data_weight=*/0, sigop_cost, LockPoints{});
        }
        stage->Commit();
    }
    void Add(const CTransactionRef& tx, std::optional<CAmount> fee = std::nullopt, int64_t sigop_cost = 1)
    {
        Add(std::vector<CTransactionRef>{tx}, fee, sigop_cost);
    }

    // Takes the size from the pool entry rather than from the transaction, because an entry with
    // many signature operations can count for more than its bytes. The transaction must be in the
    // pool, or Assert ends the run.
    int64_t VsizeOf(const CTransactionRef& tx)
    {
        LOCK(pool->cs_pool);
        return (*Assert(pool->FindEntry(tx->GetHash())))->GetTxSize();
    }

    // Each call uses a new assembler, so nothing but the chain, the pool, the settings and the
    // last-template totals carries over from one template to the next.
    std::shared_ptr<node::CBlockTemplate> Make(const node::BlockAssembler::Options& options = {}, bool with_pool = true)
    {
        node::BlockAssembler assembler{*chainstate, with_pool ? pool.get() : nullptr, options, node};
        return assembler.CreateNewBlock();
    }
};

/** The block's transactions after the coinbase, by txid. */
std::vector<Txid> MinerTestTxids(const CBlock& block)
{
    // Starts at 1 to leave out the coinbase; a coinbase-only block gives an empty list.
    std::vector<Txid> ids;
    for (size_t i = 1; i < block.vtx.size(); ++i) ids.push_back(block.vtx[i]->GetHash());
    return ids;
}

// Tests that bend the chain or the fees turn the validity check off, since their templates are
// judged by what was selected and need not be valid blocks.
node::BlockAssembler::Options MinerTestOptions(bool check_validity = true)
{
    node::BlockAssembler::Options options;
    options.check_validity = check_validity;
    return options;
}

} // namespace

TEST(MinerTemplateTest, CoinbaseOnlyTemplateAtHeightOneAndSeventeen)
{
    MinerTestChain chain{/*height=*/0};
    // The tips are at 0 and 16, so the templates are for heights 1 and 17. Height 1 fits a
    // one-byte opcode, 51; 17 is the first that needs a push of its own, 01 11. Both scripts end
    // in 00.
    for (const auto& [height, script] : std::vector<std::pair<int32_t, MinerBytes>>{{0, {0x51, 0x00}}, {16, {0x01, 0x11, 0x00}}}) {
        {
            LOCK(::cs_main);
            chain.ExtendTo(height);
        }
        for (const bool with_pool : {false, true}) {
            node::BlockAssembler::Options options;
            options.include_mempool_txs = with_pool;
            // No pool is passed in either round. What changes is the option, which has to make no
            // difference when there is nothing to draw from.
            const auto tmpl{chain.Make(options, /*with_pool=*/false)};
            const CBlock& block{tmpl->block};
            ASSERT_EQ(block.vtx.size(), 1u);
            const CTransaction& coinbase{*block.vtx[0]};
            EXPECT_EQ(MinerBytes(coinbase.vin[0].scriptSig.begin(), coinbase.vin[0].scriptSig.end()), script);
            EXPECT_TRUE(coinbase.vin[0].prevout.IsNull());
            ASSERT_EQ(coinbase.vout.size(), 2u);
            EXPECT_EQ(coinbase.vout[0].nValue, GetBlockSubsidy(height + 1, chain.Consensus()));
            EXPECT_EQ(coinbase.vout[0].scriptPubKey, options.coinbase_payout_script);
            EXPECT_EQ(MinerBytes(coinbase.vout[1].scriptPubKey.begin(), coinbase.vout[1].scriptPubKey.end()), tmpl->coinbase_commitment);
            // OP_RETURN, a push length, four marker bytes and a 32-byte hash: 1 + 1 + 4 + 32 = 38.
            EXPECT_EQ(tmpl->coinbase_commitment.size(), 38u);
            EXPECT_EQ(coinbase.vin[0].scriptWitness.stack, std::vector<MinerBytes>{MinerBytes(32, 0)});
            EXPECT_EQ(tmpl->tx_fees, std::vector<CAmount>{0});
            // Legacy signature operations count four times in the cost.
            EXPECT_EQ(tmpl->tx_sigops_cost, std::vector<int64_t>{4 * static_cast<int64_t>(GetLegacySigOpCount(coinbase))});
            EXPECT_TRUE(tmpl->tx_priorities.empty());
            EXPECT_TRUE(tmpl->package_fee_rates.empty());
            EXPECT_EQ(node::g_last_block_tx_count, 0);
            // The recorded weight is the reserve for header and coinbase alone, as no other
            // transaction was added. No size is recorded, because the default size limit leaves
            // size accounting off.
            EXPECT_EQ(node::g_last_block_weight, 8000);
            EXPECT_FALSE(node::g_last_block_size.has_value());

            const CBlockIndex* tip{chain.Tip()};
            EXPECT_TRUE(block.fHeaderV2);
            EXPECT_EQ(block.nHeight, height + 1);
            EXPECT_EQ(block.nTxCount, 1u);
            EXPECT_EQ(block.hashPrevBlock, tip->GetBlockHash());
            // The template leaves the Merkle root empty, so whoever mines it has to fill it in
            // before searching for a nonce.
            EXPECT_TRUE(block.hashMerkleRoot.IsNull());
            EXPECT_EQ(block.nNonce, 0u);
            EXPECT_EQ(block.nBits, NextWorkRequired(tip, block, chain.Consensus()));
            // The fixture's clock stands 720 seconds past the tip; the median rule is a lower
            // bound for a clock that lags behind.
            EXPECT_EQ(block.GetBlockTime(), std::max(tip->MedianTimePast() + 1, GetTime()));
        }
    }
}

TEST(MinerTemplateTest, WorkKindsAndVersionOverride)
{
    ForcedSettings settings;
    for (const bool retargeting : {false, true}) {
        MinerTestChain chain{/*height=*/10, {.no_retargeting = !retargeting}};
        for (uint8_t kind = 0; kind < 4; ++kind) {
            // Drops the version override forced for the kind before, which would otherwise show up
            // in the plain template.
            settings.Clear();
            node::BlockAssembler::Options options;
            // For kind 3 this passes 7, and the template must still come out as kind 3.
            options.work_kind = static_cast<uint8_t>(kind | 0x04); // only the low two bits count
            const auto plain{chain.Make(options)};
            EXPECT_TRUE(plain->block.fHeaderV2);
            EXPECT_EQ(plain->block.GetWorkKindIndex(), kind);
            const int32_t computed{chain.chainman->m_deployment_cache.ComputeBlockVersion(chain.Tip(), chain.Consensus())};
            // The expected version is built in two steps, the deployment bits first and the kind
            // written into them, so the comparison covers the whole version and not just the kind.
            CBlockHeader expected;
            expected.nVersion = computed;
            expected.SetWorkKind(kind);
            EXPECT_EQ(plain->block.nVersion, expected.nVersion);

            settings.Force("-blockversion", int64_t{0x123});
            const auto overridden{chain.Make(options)};
            // Without retargeting the override replaces the whole version, kind bits included.
            EXPECT_EQ(overridden->block.nVersion, retargeting ? expected.nVersion : 0x123);
        }
    }
}

TEST(MinerTemplateTest, ClampedRaisesLimitsAndRefusesBadReserves)
{
    const node::BlockAssembler::Options defaults;
    const node::BlockAssembler::Options same{node::Clamped(defaults)};
    EXPECT_EQ(same.nBlockMaxWeight, 2'400'000u);
    EXPECT_EQ(same.nBlockMaxSize, node::FLEX_CAP_WEIGHT_CEILING);
    EXPECT_EQ(same.block_reserved_weight, 8000u);

    // Both limits are below their reserves and are lifted exactly to them, 100 to 8,000 and 10 to
    // 1,000, which leaves no room for transactions.
    node::BlockAssembler::Options low;
    low.nBlockMaxWeight = 100;
    low.nBlockMaxSize = 10;
    const node::BlockAssembler::Options raised{node::Clamped(low)};
    EXPECT_EQ(raised.nBlockMaxWeight, 8000u);
    EXPECT_EQ(raised.nBlockMaxSize, 1000u);

    // Nothing is lowered: values at the ceiling pass, above it they are refused.
    node::BlockAssembler::Options at_ceiling;
    at_ceiling.nBlockMaxWeight = node::FLEX_CAP_WEIGHT_CEILING;
    at_ceiling.nBlockMaxSize = node::FLEX_CAP_WEIGHT_CEILING;
    EXPECT_EQ(node::Clamped(at_ceiling).nBlockMaxWeight, node::FLEX_CAP_WEIGHT_CEILING);

    struct Case {
        void (*change)(node::BlockAssembler::Options&);
        const char* condition;
    };
    // Each row breaks one limit and leaves the other fields at their defaults, so the text of the
    // failed check shows which condition fired. A ceiling plus one is the smallest value above it,
    // the counterpart to the passing values at the ceiling.
    const std::vector<Case> cases{
        {[](node::BlockAssembler::Options& o) { o.block_reserved_size = node::FLEX_CAP_WEIGHT_CEILING + 1; },
         "options.block_reserved_size <= size_ceiling"},
        {[](node::BlockAssembler::Options& o) { o.block_reserved_weight = node::FLEX_CAP_WEIGHT_CEILING + 1; },
         "options.block_reserved_weight <= weight_ceiling"},
        {[](node::BlockAssembler::Options& o) { o.block_reserved_weight = 1999; },
         "options.block_reserved_weight >= MINIMUM_BLOCK_RESERVED_WEIGHT"},
        {[](node::BlockAssembler::Options& o) { o.coinbase_output_max_additional_sigops = 1'756'832'768'925; },
         "options.coinbase_output_max_additional_sigops <= static_cast<uint64_t>(sigops_cap)"},
        {[](node::BlockAssembler::Options& o) { o.nBlockMaxSize = node::FLEX_CAP_WEIGHT_CEILING + 1; },
         "options.nBlockMaxSize <= size_ceiling"},
        {[](node::BlockAssembler::Options& o) { o.nBlockMaxWeight = node::FLEX_CAP_WEIGHT_CEILING + 1; },
         "options.nBlockMaxWeight <= weight_ceiling"},
    };
    for (const Case& c : cases) {
        node::BlockAssembler::Options options;
        c.change(options);
        try {
            node::Clamped(options);
            // Reached if nothing was thrown. ADD_FAILURE records the failure without throwing, so
            // the handler below does not swallow it.
            ADD_FAILURE() << c.condition;
        } catch (const NonFatalCheckError& e) {
            EXPECT_NE(std::string{e.what()}.find(c.condition), std::string::npos) << e.what();
            EXPECT_NE(std::string{e.what()}.find("Clamped"), std::string::npos) << e.what();
        }
    }
    // The assembler refuses them as well.
    MinerTestChain chain{/*height=*/1};
    node::BlockAssembler::Options bad;
    bad.block_reserved_weight = 1999;
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_THROW((node::BlockAssembler{*chain.chainstate, chain.pool.get(), bad, chain.node}), NonFatalCheckError);
}

TEST(MinerTemplateTest, OptionsFromSettings)
{
    struct Case {
        std::vector<std::pair<std::string, common::SettingsValue>> settings;
        uint64_t weight;
        uint64_t size;
        CAmount min_fee_per_k;
        bool log_priority;
        uint64_t reserved_weight;
    };
    // Starting values that differ from the defaults make it visible whether a setting left a limit
    // alone or replaced it.
    node::BlockAssembler::Options start;
    start.nBlockMaxWeight = 1'000'000;
    start.nBlockMaxSize = 500'000;
    // A weight given alone lifts the size limit to the ceiling, so that 500,000 bytes do not hold
    // back the weight asked for; a size given alone leaves the weight as it was, and with both
    // each is taken. The fee 0.00012 is in coins, 12,000 of the smallest unit, and text that is no
    // amount leaves the rate at 0.
    const std::vector<Case> cases{
        {{}, 1'000'000, 500'000, 0, false, 8000},
        {{{"-blockmaxweight", int64_t{3'000'000}}}, 3'000'000, node::FLEX_CAP_WEIGHT_CEILING, 0, false, 8000},
        {{{"-blockmaxsize", int64_t{250'000}}}, 1'000'000, 250'000, 0, false, 8000},
        {{{"-blockmaxsize", int64_t{250'000}}, {"-blockmaxweight", int64_t{3'000'000}}}, 3'000'000, 250'000, 0, false, 8000},
        {{{"-blockmintxfee", "0.00012"}}, 1'000'000, 500'000, 12'000, false, 8000},
        {{{"-blockmintxfee", "twelve"}}, 1'000'000, 500'000, 0, false, 8000},
        {{{"-printpriority", true}, {"-blockreservedweight", int64_t{4000}}}, 1'000'000, 500'000, 0, true, 4000},
    };
    for (const Case& c : cases) {
        ArgsManager args;
        for (const auto& [name, value] : c.settings) args.ForceSetting(name, value);
        node::BlockAssembler::Options options{start};
        node::ApplyArgsManOptions(args, options);
        EXPECT_EQ(options.nBlockMaxWeight, c.weight);
        EXPECT_EQ(options.nBlockMaxSize, c.size);
        EXPECT_EQ(options.min_package_fee_rate, CFeeRate{c.min_fee_per_k});
        EXPECT_EQ(options.log_priority, c.log_priority);
        EXPECT_EQ(options.block_reserved_weight, c.reserved_weight);
    }
}

TEST(MinerTemplateTest, WeightLimitIsTheLowerOfFlexCapAndConfigured)
{
    ForcedSettings settings;
    // Turns the priority area off, so the transaction can get in by fee rate alone.
    settings.Force("-blockprioritysize", int64_t{0});
    MinerTestChain chain;
    const CTransactionRef tx{chain.Spend({chain.Fund(1'000'000, 10)}, {990'000})};
    chain.Add(tx);
    // The reserve of 8,000 plus four weight units per vbyte: the block's weight with the
    // transaction in it.
    const uint64_t needed{8000 + 4 * static_cast<uint64_t>(chain.VsizeOf(tx))};

    struct Case {
        uint64_t flex_cap;
        uint64_t configured;
        bool included;
    };
    // A limit equal to the needed weight keeps the transaction out, and one more lets it in. The
    // rows try this on each limit in turn, and the last row sets them one apart to show that the
    // lower one decides.
    for (const Case& c : std::vector<Case>{{2'400'000, 2'400'000, true},
                                           {needed, 2'400'000, false},
                                           {needed + 1, 2'400'000, true},
                                           {2'400'000, needed, false},
                                           {2'400'000, needed + 1, true},
                                           {needed + 1, needed, false}}) {
        WITH_LOCK(::cs_main, chain.Tip()->nFlexCap = c.flex_cap);
        node::BlockAssembler::Options options{MinerTestOptions(/*check_validity=*/false)};
        options.nBlockMaxWeight = c.configured;
        // With nothing reserved for the coinbase's signature operations, the weight limit alone
        // decides the rows.
        options.coinbase_output_max_additional_sigops = 0;
        const auto tmpl{chain.Make(options)};
        EXPECT_EQ(tmpl->block.vtx.size(), c.included ? 2u : 1u) << c.flex_cap << " " << c.configured;
    }

    // A limit below the reserve is raised to it, and then nothing fits.
    WITH_LOCK(::cs_main, chain.Tip()->nFlexCap = 2'400'000);
    node::BlockAssembler::Options tiny;
    // The limit of 10 becomes 8,000, all of it taken by the reserve.
    tiny.nBlockMaxWeight = 10;
    EXPECT_EQ(chain.Make(tiny)->block.vtx.size(), 1u);
}

TEST(MinerTemplateTest, SizeAccountingAndLastTemplateTotals)
{
    MinerTestChain chain;
    const CTransactionRef a{chain.Spend({chain.Fund(1'000'000, 10)}, {990'000})};
    const CTransactionRef b{chain.Spend({chain.Fund(1'000'000, 10)}, {980'000})};
    // The fees are 10,000 and 20,000, hence the 30,000 added to the coinbase below. In the fee
    // list the coinbase holds the negative of that sum.
    chain.Add({a, b});

    const auto plain{chain.Make()};
    EXPECT_EQ(plain->block.vtx.size(), 3u);
    EXPECT_EQ(node::g_last_block_tx_count, 2);
    EXPECT_EQ(node::g_last_block_weight, 8000 + GetTransactionWeight(*a) + GetTransactionWeight(*b));
    EXPECT_FALSE(node::g_last_block_size.has_value());
    EXPECT_EQ(plain->block.vtx[0]->vout[0].nValue, GetBlockSubsidy(chain.NextHeight(), chain.Consensus()) + 30'000);
    EXPECT_EQ(plain->tx_fees[0], -30'000);

    node::BlockAssembler::Options sized;
    // A limit below the ceiling switches size accounting on. It counts 1,000 reserved bytes and
    // the full size of each transaction, witness included.
    sized.nBlockMaxSize = 1'000'000;
    chain.Make(sized);
    EXPECT_EQ(node::g_last_block_size, static_cast<int64_t>(1000 + a->GetTotalSize() + b->GetTotalSize()));

    // The size limit is strict: a limit the second transaction would reach leaves it out.
    node::BlockAssembler::Options tight;
    tight.nBlockMaxSize = 1000 + a->GetTotalSize() + b->GetTotalSize();
    EXPECT_EQ(chain.Make(tight)->block.vtx.size(), 2u);
}

TEST(MinerTemplateTest, FailedValidityRaisesAndStillRecordsTotals)
{
    MinerTestChain chain;
    // The spent coin exists only while the transaction enters the pool.
    const COutPoint coin{chain.Fund(1'000'000, 10)};
    const CTransactionRef tx{chain.Spend({coin}, {990'000})};
    chain.Add(tx);
    // Has to follow Add, which needs the coin to compute the fee. From here on the pool holds a
    // transaction whose input is gone from the chain, so selection takes it and the validity test
    // refuses the block.
    WITH_LOCK(::cs_main, chain.chainstate->CoinsTip().SpendCoin(coin));
    try {
        chain.Make();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // Searching backwards from position 0 can match only at the start, so this checks a prefix
        // and allows further detail after it.
        EXPECT_EQ(std::string{e.what()}.rfind("CreateNewBlock: TestBlockValidity failed: bad-txns-inputs-missingorspent", 0), 0u)
            << e.what();
    }
    // The totals are set before the validity test runs, so they describe the refused template too.
    EXPECT_EQ(node::g_last_block_tx_count, 1);
    // Without the validity test the same template comes out.
    EXPECT_EQ(chain.Make(MinerTestOptions(/*check_validity=*/false))->block.vtx.size(), 2u);
}

TEST(MinerTemplateTest, UpdateBlockTimeAndSpacing)
{
    MinerTestChain chain{/*height=*/118};
    const int64_t interval{chain.Consensus().nTargetTimespan / chain.Consensus().nTargetSpacing};
    ASSERT_EQ(interval, 120);
    // Held for the whole test, because the tip's time is changed in place and the chain extended
    // in between.
    LOCK(::cs_main);
    CBlockIndex* tip{chain.Tip()};
    const int64_t mtp{tip->MedianTimePast()};
    // Next height 119 is no retarget boundary: the tip's own late time plays no part.
    tip->nTime += 100'000;
    // The tip is the latest block, so a still later time does not move the median, and the answer
    // stays the median plus one. The time is put back afterwards, since ExtendTo builds the next
    // header from it.
    EXPECT_EQ(node::MedianTimePastForSpacing(tip, interval), mtp + 1);
    tip->nTime -= 100'000;

    chain.ExtendTo(119);
    CBlockIndex* boundary{chain.Tip()};
    // The median lies more than ten minutes behind the tip here, so at the boundary the bound
    // taken from the tip's own time is the higher one.
    const int64_t boundary_mtp{boundary->MedianTimePast()};
    // Next height 120 is one: the tip's time less ten minutes is later than the median here.
    EXPECT_EQ(node::MedianTimePastForSpacing(boundary, interval), int64_t{boundary->nTime} - 600);
    boundary->nTime += 100'000;
    // The median has not moved, so the shift of 100,000 seconds seen in the next check comes from
    // the tip's time alone.
    EXPECT_EQ(boundary->MedianTimePast(), boundary_mtp);
    EXPECT_EQ(node::MedianTimePastForSpacing(boundary, interval), int64_t{boundary->nTime} - 600);

    // The clock wins when later; a header already later stays and the answer is negative.
    CBlockHeader header;
    // The tip was moved 100,000 seconds ahead, which leaves the clock behind and makes the tip's
    // time less 600 the target. A header 50 seconds short of it is moved up, and the 50 are
    // returned.
    header.nTime = static_cast<uint32_t>(boundary->nTime - 600 - 50);
    EXPECT_EQ(node::UpdateBlockTime(&header, chain.Consensus(), boundary), 50);
    EXPECT_EQ(header.nTime, boundary->nTime - 600);
    header.nTime = boundary->nTime + 1000;
    const uint32_t later{header.nTime};
    // The header is 1,000 seconds after the tip and the target 600 before it, so the answer is
    // -600 - 1,000 = -1,600 and the header keeps its time.
    EXPECT_EQ(node::UpdateBlockTime(&header, chain.Consensus(), boundary), int64_t{boundary->nTime} - 600 - int64_t{later});
    EXPECT_EQ(header.nTime, later);
    boundary->nTime -= 100'000;
}

TEST(MinerTemplateTest, RegenerateWitnessCommitmentAfterAddingTransactions)
{
    MinerTestChain chain;
    auto tmpl{chain.Make()};
    // A copy, so the template's old commitment stays at hand for the comparison below.
    CBlock block{tmpl->block};
    block.vtx.push_back(chain.Spend({chain.Fund(1'000'000, 10)}, {990'000}));
    block.vtx.push_back(chain.Spend({chain.Fund(2'000'000, 10)}, {1'990'000}));
    node::RegenerateWitnessCommitment(block, *chain.chainman);

    const CTransaction& coinbase{*block.vtx[0]};
    int commitments{0};
    for (const CTxOut& out : coinbase.vout) {
        // Counts outputs that open like a commitment, OP_RETURN and a push of 36 bytes. One in the
        // end means the old output was replaced; a second one would mean that the new one was just
        // added beside it.
        commitments += out.scriptPubKey.size() >= 38 && out.scriptPubKey[0] == 0x6a && out.scriptPubKey[1] == 0x24;
    }
    EXPECT_EQ(commitments, 1);
    EXPECT_EQ(coinbase.vout.back().scriptPubKey.size(), 38u);
    // The commitment covers the witness hashes of the two added transactions, so it cannot stay
    // what it was for the coinbase alone.
    EXPECT_NE(MinerBytes(coinbase.vout.back().scriptPubKey.begin(), coinbase.vout.back().scriptPubKey.end()), tmpl->coinbase_commitment);
    EXPECT_EQ(block.nTxCount, 3u);
    EXPECT_EQ(block.hashMerkleRoot, MerkleRootOfBlock(block));
    BlockValidationState state;
    EXPECT_TRUE(CheckWitnessMalleation(block, /*expect_witness_commitment=*/true, state)) << state.ToString();
}

TEST(MinerSelectionTest, MinimumPackageFeeBoundaries)
{
    ForcedSettings settings;
    settings.Force("-blockprioritysize", int64_t{0});
    // The larger of one unit per 12 vbytes and the configured rate's fee is needed; equal is enough,
    // and the first package short of it ends selection, so a better-sized one behind it stays out.
    for (const CAmount rate : {CAmount{0}, CAmount{5000}}) {
        for (const CAmount shortfall : {CAmount{0}, CAmount{1}}) {
            MinerTestChain chain;
            const CTransactionRef tx{chain.Spend({chain.Fund(1'000'000, 10)}, {999'999})};
            chain.Add(tx);
            const int64_t size{chain.VsizeOf(tx)};
            // The division rounds down. A transaction of 110 vbytes needs max(9, 0) = 9 at rate 0,
            // and max(9, 550) = 550 at 5,000 per 1,000 vbytes.
            const CAmount needed{std::max<CAmount>(size / 12, CFeeRate{rate}.FeeFor(static_cast<uint32_t>(size)))};
            // The real fee is 1, so this delta brings the modified fee to exactly the needed one,
            // or to one unit less. Selection goes by the modified fee, which is why a delta is
            // enough to test the boundary.
            chain.pool->PrioritiseTransaction(tx->GetHash(), 0.0, needed - shortfall - 1);
            node::BlockAssembler::Options options{MinerTestOptions(/*check_validity=*/false)};
            options.min_package_fee_rate = CFeeRate{rate};
            const auto tmpl{chain.Make(options)};
            EXPECT_EQ(tmpl->block.vtx.size(), shortfall == 0 ? 2u : 1u) << rate;
        }
    }

    // At rate 0 a zero-fee package passes only below 12 vbytes.
    CMutableTransaction empty;
    CMutableTransaction one_output;
    one_output.vout.emplace_back(0, CScript{});
    // An empty transaction has 10 bytes, and an output with an empty script adds 8 for the value
    // and 1 for the script length, making 19. With division rounding down, 10 / 12 needs no fee
    // and 19 / 12 needs 1.
    for (const auto& [mtx, vsize] : std::vector<std::pair<CMutableTransaction, int64_t>>{{empty, 10}, {one_output, 19}}) {
        MinerTestChain chain;
        const CTransactionRef tx{MakeTransactionRef(mtx)};
        chain.Add(tx, CAmount{0}, /*sigop_cost=*/0);
        EXPECT_EQ(chain.VsizeOf(tx), vsize);
        const auto tmpl{chain.Make(MinerTestOptions(/*check_validity=*/false))};
        EXPECT_EQ(tmpl->block.vtx.size(), vsize < 12 ? 2u : 1u);
    }
}

TEST(MinerSelectionTest, WeightAndSigopLimitsAreStrict)
{
    ForcedSettings settings;
    settings.Force("-blockprioritysize", int64_t{0});
    MinerTestChain chain;
    const CTransactionRef tx{chain.Spend({chain.Fund(1'000'000, 10)}, {990'000})};
    chain.Add(tx);
    const uint64_t sigops_cap{2'400'000 / 50};
    // The cap is 2,400,000 / 50 = 48,000 and the transaction costs 1. A reserve of 47,999 would
    // bring the total to the cap itself, which is refused; 47,998 ends one below it and passes.
    for (const auto& [reserve, included] : std::vector<std::pair<uint64_t, bool>>{{sigops_cap - 1, false}, {sigops_cap - 2, true}}) {
        node::BlockAssembler::Options options;
        options.coinbase_output_max_additional_sigops = reserve;
        EXPECT_EQ(chain.Make(options)->block.vtx.size(), included ? 2u : 1u) << reserve;
    }
}

TEST(MinerSelectionTest, ChildPaysForParentAndTiesByTxid)
{
    ForcedSettings settings;
    settings.Force("-blockprioritysize", int64_t{0});
    {
        MinerTestChain chain;
        const CTransactionRef parent{chain.Spend({chain.Fund(1'000'000, 10)}, {999'800})};
        // Committed on its own, because the child's Spend looks up the parent's output in the
        // pool.
        chain.Add(parent);
        const CTransactionRef child{chain.Spend({COutPoint{parent->GetHash(), 0}}, {979'800})};
        const CTransactionRef other{chain.Spend({chain.Fund(1'000'000, 10)}, {995'000})};
        chain.Add({child, other});
        const int64_t parent_size{chain.VsizeOf(parent)};
        const int64_t child_size{chain.VsizeOf(child)};

        const auto tmpl{chain.Make()};
        // The parent alone pays less than the other transaction; with its child it pays more.
        EXPECT_EQ(MinerTestTxids(tmpl->block), (std::vector<Txid>{parent->GetHash(), child->GetHash(), other->GetHash()}));
        ASSERT_EQ(tmpl->package_fee_rates.size(), 2u);
        // The parent pays 200 and the child 20,000. They are taken as one package with fees and
        // sizes added up, and the parent is placed first because the child spends its output.
        EXPECT_EQ(tmpl->package_fee_rates[0], FeeFrac(20'200, static_cast<int32_t>(parent_size + child_size)));
        EXPECT_EQ(tmpl->package_fee_rates[1], FeeFrac(5'000, static_cast<int32_t>(chain.VsizeOf(other))));
        // The coinbase entry is the negative sum, 200 + 20,000 + 5,000 = 25,200, and the others
        // follow in block order, each with its own fee and not the package's.
        EXPECT_EQ(tmpl->tx_fees, (std::vector<CAmount>{-25'200, 200, 20'000, 5'000}));
        EXPECT_EQ(tmpl->block.vtx[0]->vout[0].nValue, GetBlockSubsidy(chain.NextHeight(), chain.Consensus()) + 25'200);
    }
    {
        // Equal fees and sizes: ascending txid bytes.
        MinerTestChain chain;
        std::vector<CTransactionRef> txs;
        // The lock times serve to give each transaction a txid of its own at the same size and
        // fee. The inputs have the final sequence number, so the lock times are not enforced.
        for (uint32_t i = 0; i < 6; ++i) txs.push_back(chain.Spend({chain.Fund(1'000'000, 10)}, {990'000}, /*lock_time=*/i));
        chain.Add(txs);
        std::vector<Txid> expected;
        for (const CTransactionRef& tx : txs) expected.push_back(tx->GetHash());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(MinerTestTxids(chain.Make()->block), expected);
    }
}

TEST(MinerSelectionTest, ConsecutiveFailuresEndSelectionOnlyNearTheLimit)
{
    ForcedSettings settings;
    settings.Force("-blockprioritysize", int64_t{0});
    // One thousand failures in a row are still put up with; the next one may end selection, but
    // only when the block is nearly full.
    for (const int failing : {1000, 1001}) {
        for (const bool near : {false, true}) {
            MinerTestChain chain;
            // The fees set the order of attempts. The filler pays 100,000 and goes first; the
            // heavy ones pay 1,000,000 each over 15,000 vbytes, about 66 per vbyte; the last pays
            // 1,000 and comes after all of them.
            const CTransactionRef filler{chain.Spend({chain.Fund(1'000'000, 10)}, {900'000})};
            chain.Add(filler);
            // Each weighs 15,000 vbytes by its signature operations and pays well, but fits neither
            // limit below.
            std::vector<CTransactionRef> heavy;
            for (int i = 0; i < failing; ++i) heavy.push_back(chain.Spend({chain.Fund(10'000'000, 10)}, {9'000'000}));
            chain.Add(heavy, std::nullopt, /*sigop_cost=*/3000);
            const CTransactionRef last{chain.Spend({chain.Fund(1'000'000, 10)}, {999'000})};
            chain.Add(last);

            node::BlockAssembler::Options options{MinerTestOptions(/*check_validity=*/false)};
            // Once the filler is in, 3,500 or 100,000 weight units are left. A heavy transaction
            // counts 60,000, too much for the first; in the second it would fit by weight, and its
            // 3,000 signature operations are what rules it out.
            options.nBlockMaxWeight = 8000 + 4 * static_cast<uint64_t>(chain.VsizeOf(filler)) + (near ? 3500 : 100'000);
            options.coinbase_output_max_additional_sigops = 0;
            const auto tmpl{chain.Make(options)};
            // The last transaction would fit in each of the four rounds, so when it stays out,
            // selection ended before reaching it.
            const bool stopped{failing > 1000 && near};
            EXPECT_EQ(MinerTestTxids(tmpl->block), stopped ? std::vector<Txid>{filler->GetHash()}
                                                           : (std::vector<Txid>{filler->GetHash(), last->GetHash()}))
                << failing << " " << near;
        }
    }
}

TEST(MinerSelectionTest, NonFinalPackageIsSkipped)
{
    ForcedSettings settings;
    settings.Force("-blockprioritysize", int64_t{0});
    MinerTestChain chain;
    const int32_t height{chain.NextHeight()};
    // A lock time is met when it is below the block's height, so height itself is one too late and
    // height - 1 is just in time. The sequence number 0xfffffffe is needed because a final one
    // would switch the lock time off.
    const CTransactionRef later{chain.Spend({chain.Fund(1'000'000, 10)}, {900'000}, /*lock_time=*/height, /*sequence=*/0xfffffffe)};
    const CTransactionRef now{chain.Spend({chain.Fund(1'000'000, 10)}, {900'000}, /*lock_time=*/height - 1, /*sequence=*/0xfffffffe)};
    const CTransactionRef cheap{chain.Spend({chain.Fund(1'000'000, 10)}, {999'000})};
    chain.Add({later, now, cheap});
    const auto tmpl{chain.Make()};
    std::vector<Txid> expected{now->GetHash(), cheap->GetHash()};
    // The transaction that is not yet final pays as much as the accepted one and is passed over
    // without ending selection, as the cheap one behind it still gets in.
    EXPECT_EQ(MinerTestTxids(tmpl->block), expected);
}

TEST(MinerPriorityTest, PriorityOrderEndAndWaitingChildren)
{
    // Coins created at the new block's height have no age: priority is exactly what prioritisation adds.
    {
        // Highest priority first whatever the fee; the area ends after the first entry of at most
        // 57,600,000, and fee-rate selection takes the rest, one package each.
        MinerTestChain chain;
        // Coins funded at the next block's height have age zero there, so the deltas below are the
        // whole priority.
        const int32_t h{chain.NextHeight()};
        const CTransactionRef a{chain.Spend({chain.Fund(1'000'000, h)}, {999'000})};
        const CTransactionRef b{chain.Spend({chain.Fund(1'000'000, h)}, {990'000})};
        const CTransactionRef c{chain.Spend({chain.Fund(1'000'000, h)}, {999'900})};
        const CTransactionRef d{chain.Spend({chain.Fund(1'000'000, h)}, {980'000})};
        // The fees are 1,000, 10,000, 100 and 20,000. That is a different order from the
        // priorities, so the resulting block shows which rule placed each transaction.
        chain.Add({a, b, c, d});
        chain.pool->PrioritiseTransaction(a->GetHash(), 3e8, CAmount{0});
        chain.pool->PrioritiseTransaction(b->GetHash(), 2e8, CAmount{0});
        chain.pool->PrioritiseTransaction(c->GetHash(), 57'600'000.0, CAmount{0});
        chain.pool->PrioritiseTransaction(d->GetHash(), 1e6, CAmount{0});
        const auto tmpl{chain.Make()};
        EXPECT_EQ(MinerTestTxids(tmpl->block), (std::vector<Txid>{a->GetHash(), b->GetHash(), c->GetHash(), d->GetHash()}));
        // The third transaction sits exactly on the threshold: it is still taken and ends the
        // area. Just the fourth is left for fee-rate selection, which explains the one package
        // with a fee of 20,000.
        ASSERT_EQ(tmpl->package_fee_rates.size(), 1u);
        EXPECT_EQ(tmpl->package_fee_rates[0].fee, 20'000);

        // Just above the threshold the area goes on.
        chain.pool->PrioritiseTransaction(c->GetHash(), 1.0, CAmount{0});
        const auto more{chain.Make()};
        // Deltas add up, so the third now has 57,600,001 and the area goes on to the fourth. The
        // order is the same as before, and the empty package list is what shows the difference.
        EXPECT_EQ(MinerTestTxids(more->block), (std::vector<Txid>{a->GetHash(), b->GetHash(), c->GetHash(), d->GetHash()}));
        EXPECT_TRUE(more->package_fee_rates.empty());

        // Without an area every transaction goes by fee rate.
        ForcedSettings settings;
        settings.Force("-blockprioritysize", int64_t{0});
        const auto none{chain.Make()};
        // Now purely by fee: 20,000, 10,000, 1,000, 100.
        EXPECT_EQ(MinerTestTxids(none->block), (std::vector<Txid>{d->GetHash(), b->GetHash(), a->GetHash(), c->GetHash()}));
        EXPECT_EQ(none->package_fee_rates.size(), 4u);
    }
    {
        // A child waits for its parent and comes right after it with the priority found at the start.
        MinerTestChain chain;
        const int32_t h{chain.NextHeight()};
        const CTransactionRef parent{chain.Spend({chain.Fund(1'000'000, h)}, {999'000})};
        chain.Add(parent);
        const CTransactionRef child{chain.Spend({COutPoint{parent->GetHash(), 0}}, {998'000})};
        const CTransactionRef other{chain.Spend({chain.Fund(1'000'000, h)}, {999'000})};
        chain.Add({child, other});
        chain.pool->PrioritiseTransaction(parent->GetHash(), 1e8, CAmount{0});
        // The child has the highest priority but cannot go before its parent. The other
        // transaction, at 2e8, therefore comes first, then the parent at 1e8, and the child at
        // once after it.
        chain.pool->PrioritiseTransaction(child->GetHash(), 5e8, CAmount{0});
        chain.pool->PrioritiseTransaction(other->GetHash(), 2e8, CAmount{0});
        const auto tmpl{chain.Make()};
        EXPECT_EQ(MinerTestTxids(tmpl->block), (std::vector<Txid>{other->GetHash(), parent->GetHash(), child->GetHash()}));
        EXPECT_TRUE(tmpl->package_fee_rates.empty());
    }
    {
        // A child of a transaction the area took, left to fee-rate selection, counts without it.
        MinerTestChain chain;
        const int32_t h{chain.NextHeight()};
        const CTransactionRef parent{chain.Spend({chain.Fund(1'000'000, h)}, {999'000})};
        chain.Add(parent);
        const CTransactionRef child{chain.Spend({COutPoint{parent->GetHash(), 0}}, {990'000})};
        chain.Add(child);
        // Exactly on the threshold, so the parent is taken and closes the area before the child
        // gets its turn.
        chain.pool->PrioritiseTransaction(parent->GetHash(), 57'600'000.0, CAmount{0});
        const auto tmpl{chain.Make()};
        EXPECT_EQ(MinerTestTxids(tmpl->block), (std::vector<Txid>{parent->GetHash(), child->GetHash()}));
        // The package holds the child's own 9,000 and its own size. The parent is already in the
        // block, and counting it again would misstate the rate and the room needed.
        EXPECT_EQ(tmpl->package_fee_rates, std::vector<FeeFrac>{FeeFrac(9'000, static_cast<int32_t>(chain.VsizeOf(child)))});
    }
}

TEST(MinerPriorityTest, EqualPrioritiesAndNotANumber)
{
    {
        // Equal priority: the higher base-fee rate first, then the greater txid bytes.
        MinerTestChain chain;
        const int32_t h{chain.NextHeight()};
        const CTransactionRef rich{chain.Spend({chain.Fund(1'000'000, h)}, {980'000})};
        std::vector<CTransactionRef> same;
        for (uint32_t i = 0; i < 4; ++i) same.push_back(chain.Spend({chain.Fund(1'000'000, h)}, {990'000}, /*lock_time=*/i));
        chain.Add(rich);
        chain.Add(same);
        // The richer transaction is expected first and the rest by descending txid, so the sort
        // starts after it. This is the reverse of fee-rate selection, where ties go by ascending
        // txid.
        std::vector<Txid> expected{rich->GetHash()};
        for (const CTransactionRef& tx : same) expected.push_back(tx->GetHash());
        std::sort(expected.begin() + 1, expected.end(), [](const Txid& a, const Txid& b) { return b < a; });
        for (const CTransactionRef& tx : same) chain.pool->PrioritiseTransaction(tx->GetHash(), 1e8, CAmount{0});
        // A fee delta changes the modified fee only; the order looks at base fees.
        chain.pool->PrioritiseTransaction(rich->GetHash(), 1e8, CAmount{-15'000});
        // The delta leaves the richer transaction a modified fee of 5,000 against 10,000 for the
        // others. It still has to come first, with its base fee of 20,000.
        const auto tmpl{chain.Make(MinerTestOptions(/*check_validity=*/false))};
        EXPECT_EQ(MinerTestTxids(tmpl->block), expected);
    }
    {
        // A priority that is not a number ranks below every number, negative ones included.
        MinerTestChain chain;
        const int32_t h{chain.NextHeight()};
        const CTransactionRef first{chain.Spend({chain.Fund(1'000'000, h)}, {999'000})};
        const CTransactionRef negative{chain.Spend({chain.Fund(1'000'000, h)}, {999'000})};
        const CTransactionRef nan{chain.Spend({chain.Fund(1'000'000, h)}, {999'000})};
        chain.Add({first, negative, nan});
        chain.pool->PrioritiseTransaction(first->GetHash(), 1e8, CAmount{0});
        chain.pool->PrioritiseTransaction(negative->GetHash(), -1e12, CAmount{0});
        chain.pool->PrioritiseTransaction(nan->GetHash(), std::numeric_limits<double>::quiet_NaN(), CAmount{0});
        const auto tmpl{chain.Make()};
        EXPECT_EQ(MinerTestTxids(tmpl->block), (std::vector<Txid>{first->GetHash(), negative->GetHash(), nan->GetHash()}));
        // The negative priority is taken from the area, and being below the threshold it ends it.
        // The entry that is not a number is what remains, as a single package chosen by fee rate.
        EXPECT_EQ(tmpl->package_fee_rates.size(), 1u);

        LOCK(chain.pool->cs_pool);
        // The order answers whether the left entry ranks below the right one, so the entry that
        // ranks highest is taken first.
        const node::CoinAgePriorityOrder order;
        const auto it_nan{*chain.pool->FindEntry(nan->GetHash())};
        const auto it_first{*chain.pool->FindEntry(first->GetHash())};
        const double not_a_number{std::numeric_limits<double>::quiet_NaN()};
        const double infinity{std::numeric_limits<double>::infinity()};
        // An entry must not rank below itself. Plain comparison with a value that is not a number
        // is false in both directions, which would break the strict ordering a heap or sort
        // depends on, so the case is handled explicitly.
        EXPECT_FALSE(order({not_a_number, it_nan}, {not_a_number, it_nan}));
        EXPECT_TRUE(order({not_a_number, it_nan}, {-infinity, it_first}));
        EXPECT_FALSE(order({-infinity, it_first}, {not_a_number, it_nan}));
        // Between two that are not numbers the txid decides, as for equal priorities.
        EXPECT_NE(order({not_a_number, it_nan}, {not_a_number, it_first}), order({not_a_number, it_first}, {not_a_number, it_nan}));
    }
}

TEST(MinerPriorityTest, LoggedPriorities)
{
    MinerTestChain chain;
    const int32_t h{chain.NextHeight()};
    // 1 coin aged 10 blocks.
    const CTransactionRef aged{chain.Spend({chain.Fund(100'000'000, h - 10)}, {99'990'000})};
    chain.Add(aged);
    uint32_t modified_size;
    {
        LOCK(chain.pool->cs_pool);
        modified_size = static_cast<uint32_t>((*chain.pool->FindEntry(aged->GetHash()))->GetPrioritySize());
    }
    // Value times age over the entry's priority size: 100,000,000 * 10 = 1e9 as the numerator. The
    // size is read from the pool entry, because it is not simply the transaction's size.
    const double expected{1e9 / modified_size};
    // Set up before the template is made, so the line logged during assembly is caught.
    LogCapture log;
    node::BlockAssembler::Options options;
    options.log_priority = true;
    const auto tmpl{chain.Make(options)};
    // The coinbase has no priority and gets the placeholder -1.0, which keeps the list in step
    // with the block's transactions.
    EXPECT_EQ(tmpl->tx_priorities, (std::vector<double>{-1.0, expected}));
    const std::string line{strprintf("priority %.1f fee rate %s txid %s", expected,
                                     CFeeRate(10'000, static_cast<uint32_t>(chain.VsizeOf(aged))).ToString(), aged->GetHash().ToString())};
    EXPECT_TRUE(log.Contains(line)) << log.Text();
}

TEST(MinerEndToEndTest, AcceptedTransactionsMinedFromTemplatesOfEveryKindLeaveThePool)
{
    MinerTestClock clock{1'800'000'000};
    TestChainstate chain{{.coins = {.in_memory = true, .cache_bytes = 1 << 20}}};
    ASSERT_TRUE(chain.Start());
    const TestChainmanEnv& env{chain.env};
    TestChainstateManager* const chainman{chain.chainman.get()};
    CTxMemPool& pool{*chain.mempool};
    Chainstate* const chainstate{chain.chainstate};
    SigningContextGuard signing;
    CKey key;
    key.SetSecret(MinerBytes(32, 0x75), true);
    const CPubKey pub{key.GetPubKey()};
    const CKeyID id{pub.GetID()};
    const CScript spk{CScript() << OP_0 << MinerBytes(id.begin(), id.end())};
    const Consensus::Params& consensus{env.params.GetConsensus()};
    // Hands the node its own immutable copy, so the caller may go on using its block.
    const auto process = [&](const CBlock& block) {
        return chainman->ProcessNewBlock(std::make_shared<const CBlock>(block), /*force_processing=*/true, /*min_pow_checked=*/true, nullptr);
    };
    std::vector<CTransactionRef> coinbases;
    // The loop below spends the first eight coinbases, two per block. The youngest is at height 8
    // and spent at height 112, 104 blocks deep, so all of them are old enough by then.
    for (int i = 0; i < 108; ++i) {
        const CBlockIndex* tip{chainman->ActiveTip()};
        const CBlock block{TestMineBlock(*tip, consensus, spk, {}, {.spacing = 60})};
        ASSERT_TRUE(process(block));
        coinbases.push_back(block.vtx[0]);
    }
    node::NodeContext node;

    for (uint8_t kind = 0; kind < 4; ++kind) {
        const int32_t height{chainman->ActiveHeight() + 1};
        std::vector<CTransactionRef> txs;
        CAmount fees{0};
        for (int j = 0; j < 2; ++j) {
            // Kind 0 takes coinbases 0 and 1, kind 3 takes 6 and 7, so no output is spent twice.
            const CTransactionRef& coinbase{coinbases.at(kind * 2 + j)};
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint{coinbase->GetHash(), 0});
            // Different for each transaction and kind: for kind 2 the fees are 1,002 and 2,002,
            // and the coinbase must claim 3,004 on top of the subsidy.
            const CAmount fee{1000 * (j + 1) + kind};
            mtx.vout.emplace_back(coinbase->vout[0].nValue - fee, spk);
            PrecomputedTransactionData data;
            data.Init(mtx, {coinbase->vout[0]}, true);
            uint256 hash;
            ASSERT_TRUE(SignatureHashUnified(hash, CScript(), mtx, 0, 0x21, SigVersion::WITNESS_V0, data, nullptr, MissingDataBehavior::ABORT));
            MinerBytes sig;
            ASSERT_TRUE(key.Sign(hash, sig));
            sig.push_back(0x21);
            mtx.vin[0].scriptWitness.stack = {sig, MinerBytes(pub.begin(), pub.end())};
            txs.push_back(MakeTransactionRef(std::move(mtx)));
            fees += fee;
        }
        // Through acceptance, as a node takes them.
        for (const CTransactionRef& tx : txs) {
            LOCK(::cs_main);
            const MempoolAcceptResult result{chainman->SubmitToMempool(tx, /*test_accept=*/false, {})};
            ASSERT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_state.ToString();
        }
        // Checks that both are in, and that the block before left nothing behind in the pool.
        ASSERT_EQ(WITH_LOCK(pool.cs_pool, return pool.size()), txs.size());

        node::BlockAssembler::Options options;
        options.work_kind = kind;
        options.coinbase_payout_script = spk;
        const auto tmpl{node::BlockAssembler{*chainstate, &pool, options, node}.CreateNewBlock()};
        CBlock block{tmpl->block};
        ASSERT_EQ(block.vtx.size(), 3u);
        EXPECT_EQ(block.GetWorkKindIndex(), kind);
        EXPECT_EQ(block.vtx[0]->vout[0].nValue, GetBlockSubsidy(height, consensus) + fees);
        // The template comes without a root. It has to be set before the nonce search, since the
        // proof of work covers the header and a later change would undo it.
        block.hashMerkleRoot = MerkleRootOfBlock(block);
        ASSERT_TRUE(GrindHeaderNonce(block, consensus));
        ASSERT_TRUE(process(block)) << static_cast<int>(kind);
        EXPECT_EQ(chainman->ActiveTip()->GetBlockHash(), GetBlockIdentity(block));
        EXPECT_EQ(chainman->ActiveHeight(), height);
        LOCK(::cs_main);
        // Mined, so out of the pool.
        EXPECT_EQ(WITH_LOCK(pool.cs_pool, return pool.size()), 0u);
        for (const CTransactionRef& tx : txs) {
            // Checks both sides of connecting the block: the spent coinbase output is gone from
            // the coins, and the new output is there.
            EXPECT_FALSE(chainstate->CoinsTip().HaveCoin(tx->vin[0].prevout));
            EXPECT_TRUE(chainstate->CoinsTip().HaveCoin(COutPoint{tx->GetHash(), 0}));
        }
    }
}

namespace {
/** Keeps every template the new-template event hands out. */
class MinerTemplateListener final : public CValidationInterface
{
public:
    // Shares ownership, so each template can still be examined after the event is over.
    std::vector<std::shared_ptr<node::CBlockTemplate>> templates;

protected:
    void NewBlockTemplate(const std::shared_ptr<node::CBlockTemplate>& block_template) override { templates.push_back(block_template); }
};
} // namespace

TEST(MinerTemplateTest, NewTemplateEventOnlyForValidTemplates)
{
    MinerTestChain chain;
    CScheduler scheduler;
    // The scheduler is not run in this test. The listener has the template as soon as Make
    // returns, so the event is delivered within the call and not through the queue.
    chain.node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
    const auto listener{std::make_shared<MinerTemplateListener>()};
    chain.node.validation_signals->RegisterSharedValidationInterface(listener);

    const auto tmpl{chain.Make()};
    ASSERT_EQ(listener->templates.size(), 1u);
    // Compares pointers: the listener gets the very object that the caller gets, so a change made
    // by one would be seen by the other.
    EXPECT_EQ(listener->templates[0], tmpl);

    const COutPoint coin{chain.Fund(1'000'000, 10)};
    chain.Add(chain.Spend({coin}, {990'000}));
    WITH_LOCK(::cs_main, chain.chainstate->CoinsTip().SpendCoin(coin));
    EXPECT_THROW(chain.Make(), std::runtime_error);
    // The count is still 1, since the failed validity test throws before the event would be sent.
    EXPECT_EQ(listener->templates.size(), 1u);

    // The listener is taken off before the signals object itself is destroyed, and both happen
    // while the scheduler behind them is still alive.
    chain.node.validation_signals->UnregisterAll();
    chain.node.validation_signals.reset();
}
