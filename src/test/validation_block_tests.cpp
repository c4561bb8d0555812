// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <validation.h>

#include <chain.h>
#include <clientversion.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/flexcap.h>
#include <consensus/merkle.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <hash.h>
#include <kernel/chainparams.h>
#include <key.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/sighash.h>
#include <serialize.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/keyhash_spend.h>
#include <test/util/logcapture.h>
#include <uint256.h>
#include <undo.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using BlockTestBytes = std::vector<unsigned char>;

/** Regression-test parameters with the few fields these tests move. */
class BlockTestParams : public CRegTestParams
{
public:
    explicit BlockTestParams(const RegTestOptions& options = {}) : CRegTestParams{options} {}
    // Write access to the consensus values. Changes meant to hold from the start belong in the
    // adjust callback of BlockTestChain, which runs before the chain manager is built.
    Consensus::Params& Mutable() { return consensus; }
    CheckpointMap& MutableCheckpoints() { return checkpoints; }
};

/** Restores real time and the software expiry when the test ends. */
struct BlockTestClock {
    // Read by the member initializer, before the constructor's body and before a test can set its
    // own expiry, so the destructor puts back the value from before the test.
    int64_t saved_expiry{GetSoftwareExpiry()};
    explicit BlockTestClock(int64_t now) { SetMockTime(now); }
    ~BlockTestClock()
    {
        SetMockTime(0);
        SetSoftwareExpiry(saved_expiry);
    }
    // A copy would have a destructor of its own and would reset the clock and the expiry while the
    // test still relies on them.
    BlockTestClock(const BlockTestClock&) = delete;
    BlockTestClock& operator=(const BlockTestClock&) = delete;
};

// A fixed clock makes the limits on future block times exact: 240,000 seconds past the base, so
// 1,800,240,000, and a header may be tested at precisely 7,200 or 7,201 seconds beyond it.
constexpr int64_t BLOCK_TEST_NOW{1'800'000'000 + 400 * 600};

/** Records the fatal errors validation reports. */
class BlockTestNotifications : public TestChainmanNotifications
{
public:
    std::vector<std::string> fatal_errors;
    // Keeps the untranslated text, so a test can compare it with a literal. Nothing is aborted,
    // and the test goes on to inspect the state after the error.
    void fatalError(const bilingual_str& message) override { fatal_errors.push_back(message.original); }
};

CScript BlockTestKeyHashScript(const CPubKey& pub)
{
    // The script is a version-0 witness program: OP_0 and then a push of the 20-byte key hash, 22
    // bytes in all. Spending it takes a signature and the public key in the witness and an empty
    // input script.
    const CKeyID id{pub.GetID()};
    return CScript() << OP_0 << BlockTestBytes(id.begin(), id.end());
}

/** A regtest chain in one data directory with an in-memory coins database, plus the fixed key whose
 *  key-hash witness outputs the fixture coins pay to. */
struct BlockTestChain {
    // The parameters, the interrupt and the notifications are handed to the chain manager, so they
    // are declared before it and outlive it.
    BlockTestParams params;
    ::TempDir dir{"tw_blockcheck"};
    util::SignalInterrupt interrupt;
    BlockTestNotifications notifications;
    std::unique_ptr<TestChainstateManager> chainman;
    Chainstate* chainstate{nullptr};
    SigningContextGuard signing;
    CKey key;
    CPubKey pub;
    CScript spk;
    uint32_t seed_counter{0};

    explicit BlockTestChain(const CChainParams::RegTestOptions& options = {}, int32_t script_threads = 0,
                            const std::function<void(BlockTestParams&)>& adjust = {}, std::optional<uint256> assumed_valid = std::nullopt)
        : params{options}
    {
        // The adjustment comes first because the options below are built from these parameters,
        // and whatever the managers read while they are constructed must already have its final
        // value.
        if (adjust) adjust(params);
        fs::create_directories(dir / "blocks");
        ChainstateManager::Options opts{.chainparams = params, .datadir = dir.path(), .notifications = notifications,
                                        .script_threads = script_threads, .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20};
        opts.assumed_valid_block = assumed_valid;
        node::BlockManager::Options bopts{.chainparams = params, .blocks_dir = dir / "blocks", .notifications = notifications,
                                          .block_tree_db = DBParams{.db_path = dir / "blocks" / "index", .cache_size = 1 << 20}};
        chainman = std::make_unique<TestChainstateManager>(interrupt, std::move(opts), std::move(bopts));
        LOCK(::cs_main);
        chainstate = &chainman->AddChainstate();
        // The coins live in memory, but blocks and undo data still go to files in the temporary
        // directory, so connecting and disconnecting use real file positions.
        TestChainstateOpenCoins(*chainstate, /*in_memory=*/true, /*cache_bytes=*/1 << 20);
        // The key is fixed so that scripts, transaction ids and block hashes come out the same on
        // each construction. The assumed-valid test builds one chain twice and depends on that.
        // The second argument asks for a compressed public key, which version-0 witness spending
        // expects.
        key.SetSecret(BlockTestBytes(32, 0x3b), true);
        pub = key.GetPubKey();
        spk = BlockTestKeyHashScript(pub);
    }

    const Consensus::Params& Consensus() const { return params.GetConsensus(); }
    // The chainstate's own coins cache, not a copy. Coins seeded or spent through it stay changed
    // for the rest of the test, so tests that want to discard their effects put another cache on
    // top.
    CCoinsViewCache& Tip() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { return chainstate->CoinsTip(); }

    /** Stores the block and enters it in the index as block acceptance does. */
    CBlockIndex* Accept(const CBlock& block) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        // No validity check is made, so a block that breaks a rule still gets an entry and a place
        // on disk, and ConnectBlock is the first to judge it. The parent must be in the index
        // already, as the entry's height is derived from it.
        CBlockIndex* entry{chainman->m_blockman.AddToBlockIndex(block, chainman->m_best_header)};
        const FlatFilePos pos{chainman->m_blockman.WriteBlock(block, entry->nHeight)};
        EXPECT_GE(pos.nFile, 0);
        entry->nTx = static_cast<uint32_t>(block.vtx.size());
        entry->nFile = pos.nFile;
        entry->nDataOffset = pos.nPos;
        entry->nStatus |= BLOCK_HAVE_DATA;
        // Raised by hand to the level of a block whose transactions have been received. It stays
        // below script validity, which a test can then see ConnectBlock add.
        entry->RaiseValidity(BLOCK_VALID_TRANSACTIONS);
        return entry;
    }

    /** Connects the network's genesis block; the tip cache then stands at it. */
    CBlockIndex* ConnectGenesis() EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        CBlockIndex* genesis{Accept(params.GenesisBlock())};
        BlockValidationState state;
        // Connects straight into the tip cache, so its best block becomes genesis and blocks at
        // height 1 can follow.
        EXPECT_TRUE(chainstate->ConnectBlock(params.GenesisBlock(), state, genesis, Tip())) << state.ToString();
        // Marks genesis as fully connected. Rules that depend on a connected parent, such as the
        // weight limit in ContextualCheckBlock, are passed over for a parent below this level.
        genesis->RaiseValidity(BLOCK_VALID_SCRIPTS);
        chainstate->m_chain.RebuildToTip(genesis);
        return genesis;
    }

    /** Index-only entries on top of from, up to the height; the tip cache is moved to the last one
     *  as if they had been connected (each counts as fully validated). */
    CBlockIndex* ExtendTo(CBlockIndex* from, int32_t height) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        // When the starting entry is at the height already, no header is added, but the cache and
        // the active chain are still moved to it.
        while (from->nHeight < height) {
            CBlockHeader header{TestChainmanHeader(from, 7)};
            header.nVersion = 4; // signals nothing
            header.nTime = from->nTime + 720;
            // The work is computed last because the function is given the header itself, with its
            // time and version. Headers lie 720 seconds apart, so ten of them cover 7,200 seconds.
            header.nBits = NextWorkRequired(from, header, Consensus());
            from = chainman->m_blockman.AddToBlockIndex(header, chainman->m_best_header);
            from->RaiseValidity(BLOCK_VALID_SCRIPTS);
        }
        // The new entries carry no transactions, so moving the best-block marker is enough: the
        // set of coins is the same before and after. ConnectBlock needs the marker to match the
        // parent of the block it is given.
        Tip().SetBestBlock(from->GetBlockHash());
        chainstate->m_chain.RebuildToTip(from);
        return from;
    }

    /** Index-only entries on top of from up to the height, leaving the tip cache alone: the headers a
     *  node knows beyond the block it connects. */
    CBlockIndex* Bury(CBlockIndex* from, int32_t height) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        // The loop is like the one in ExtendTo, but the entries are not raised to script validity
        // and the active chain is not rebuilt. What changes is the index and the best header,
        // which is passed along with each entry.
        while (from->nHeight < height) {
            CBlockHeader header{TestChainmanHeader(from, 9)};
            header.nVersion = 4;
            header.nTime = from->nTime + 720;
            header.nBits = NextWorkRequired(from, header, Consensus());
            from = chainman->m_blockman.AddToBlockIndex(header, chainman->m_best_header);
        }
        return from;
    }

    /** A fresh unspent key-hash witness coin of the value, recorded at the height in the tip cache. */
    COutPoint Seed(CAmount value, int32_t height = 1, const CScript* script = nullptr) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        uint256 hash;
        hash.data()[0] = 0xc0;
        // The counter goes into two bytes of the transaction id so that seeds get distinct
        // outpoints: number 300 is 0x012c and gives 0x2c here and 0x01 in the next byte. It is
        // raised on this line, before the next one reads it. The scheme is good for 65,536 seeds
        // per chain.
        hash.data()[1] = static_cast<uint8_t>(++seed_counter);
        hash.data()[2] = static_cast<uint8_t>(seed_counter >> 8);
        const COutPoint out{Txid::FromUint256(hash), 0};
        // The coin is recorded as not coming from a coinbase, so it can be spent at once without
        // waiting to mature. The last argument says that no coin is expected at this outpoint yet.
        Tip().AddCoin(out, Coin{CTxOut{value, script ? *script : spk}, height, false}, false);
        return out;
    }

    /** Spends the outpoints (key-hash witness coins of the fixed key) to the outputs, signed. */
    CTransactionRef Spend(const std::vector<COutPoint>& ins, const std::vector<CTxOut>& outs) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        CMutableTransaction mtx;
        std::vector<CTxOut> spent;
        for (const COutPoint& in : ins) {
            mtx.vin.emplace_back(in);
            // The outputs being spent are gathered in input order, because a witness signature
            // commits to the amount and script of the coin it spends. The coins must still be in
            // the tip cache, so a test that wants an input missing signs first and removes the
            // coin afterwards.
            spent.push_back(Tip().LookupCoin(in).out);
        }
        // The fee is whatever the outputs leave over. Spending a coin of COIN to an output of COIN
        // - 1000 pays 1000, and the caller has to add that to the block's reward if the coinbase
        // is to claim it.
        mtx.vout = outs;
        Sign(mtx, std::move(spent));
        return MakeTransactionRef(std::move(mtx));
    }

    void Sign(CMutableTransaction& mtx, std::vector<CTxOut> spent) const
    {
        // The spent outputs must stand in the order of the inputs. A change to outputs or sequence
        // numbers afterwards breaks the signatures, so callers either sign again or use the change
        // to provoke a script failure.
        SignKeyHashWitnessInputs(mtx, std::move(spent), key);
    }

    /** A block on prev carrying the transactions after a coinbase that pays `reward` to the fixed key,
     *  committed to its witness data and mined. */
    CBlock Build(const CBlockIndex* prev, std::vector<CTransactionRef> txs, std::optional<CAmount> reward = std::nullopt) const
    {
        CBlock block;
        block.nVersion = 0x20000004;
        block.SetWorkKind(0);
        block.hashPrevBlock = prev->GetBlockHash();
        block.nHeight = prev->nHeight + 1;
        block.nTime = prev->nTime + 720;
        // Asked for after the time and version are set, since the block is passed in as the
        // candidate header.
        block.nBits = NextWorkRequired(prev, block, Consensus());
        CMutableTransaction cb;
        cb.vin.resize(1);
        cb.vin[0].scriptSig.PushInteger(block.nHeight);
        // At height 1 the height push alone is a single byte, while a coinbase input script needs
        // at least 2. The extra OP_0 brings it up to the minimum.
        cb.vin[0].scriptSig << OP_0;
        // The reserved value for the witness commitment: one stack item of 32 zero bytes. Commit
        // hashes the same 32 zeros, so the two have to be changed together.
        cb.vin[0].scriptWitness.stack = {BlockTestBytes(32, 0)};
        // Without an explicit reward the coinbase claims the subsidy and leaves fees unclaimed.
        // Paying less than the limit is allowed, so a test passes a reward when it wants to sit
        // exactly on the limit or one unit above it.
        cb.vout.emplace_back(reward.value_or(GetBlockSubsidy(block.nHeight, Consensus())), spk);
        block.vtx.push_back(MakeTransactionRef(cb));
        for (CTransactionRef& tx : txs) block.vtx.push_back(std::move(tx));
        Commit(block, std::move(cb));
        return block;
    }

    /** Re-commits the coinbase to the block's witness data, then fixes count, root and proof of work. */
    void Commit(CBlock& block, CMutableTransaction cb) const
    {
        // The coinbase counts as a zero leaf in the witness tree, so the commitment can be
        // computed before the coinbase that carries it is finished. Changes to other transactions
        // must be in the block by now.
        const uint256 commitment{Hash(WitnessMerkleRootOfBlock(block), BlockTestBytes(32, 0))};
        BlockTestBytes bytes{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
        // Six prefix bytes and the 32-byte hash make a script of 38 bytes. Tests that damage the
        // commitment change a byte at index 6 or above, which leaves the prefix recognisable.
        bytes.insert(bytes.end(), commitment.begin(), commitment.end());
        const CScript commit_script(bytes.begin(), bytes.end());
        // The first call appends the commitment as a second output. Later calls overwrite the last
        // output, so committing again after a change does not pile up outputs. With two or more
        // outputs, the last one must therefore be the commitment.
        if (cb.vout.size() < 2) {
            cb.vout.emplace_back(0, commit_script);
        } else {
            cb.vout.back().scriptPubKey = commit_script;
        }
        block.vtx[0] = MakeTransactionRef(std::move(cb));
        Finish(block);
    }

    /** Count, merkle root and proof of work after a change. */
    void Finish(CBlock& block) const
    {
        // Count and root belong to the header, so both are set before the nonce is searched. A
        // test that needs a wrong count or root sets it after this step and grinds again by
        // itself, since calling Finish would put the right value back.
        block.nTxCount = static_cast<uint32_t>(block.vtx.size());
        block.hashMerkleRoot = MerkleRootOfBlock(block);
        // Copies of a block take these marks along. Left set, they would let a changed block pass
        // on the strength of checks made on its earlier content.
        block.m_checked = block.m_merkle_root_checked = block.m_witness_commitment_checked = false;
        EXPECT_TRUE(GrindHeaderNonce(block, Consensus()));
    }

    /** Connects on a throw-away cache over the tip; returns the state. */
    BlockValidationState TryConnect(const CBlock& block, bool just_check = false) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        CBlockIndex* entry{Accept(block)};
        // Coin changes end up in this cache and vanish with it, so several cases can be tried on
        // the same tip. The index entry and the stored block made by Accept remain.
        CCoinsViewCache view{&Tip()};
        BlockValidationState state;
        const bool ok{chainstate->ConnectBlock(block, state, entry, view, just_check)};
        // Ties the return value to the state: a refusal without a reason, or a reason together
        // with success, fails the test whichever case is running.
        EXPECT_EQ(ok, state.IsValid()) << state.ToString();
        return state;
    }
};

// Transactions in a block are shared and constant, so an edit takes a mutable copy that is then
// put back as a new transaction.
CMutableTransaction BlockTestCoinbaseOf(const CBlock& block) { return CMutableTransaction{*block.vtx[0]}; }

} // namespace

TEST(BlockChecks, EveryNetworksGenesisPassesWithItsWorkChecked)
{
    std::vector<std::unique_ptr<CChainParams>> networks;
    networks.push_back(std::make_unique<CMainParams>());
    networks.push_back(std::make_unique<CTestNetParams>());
    networks.push_back(std::make_unique<CTestNet4Params>());
    networks.push_back(std::make_unique<SigNetParams>(CChainParams::SigNetOptions{}));
    networks.push_back(std::make_unique<CRegTestParams>(CChainParams::RegTestOptions{}));
    for (const auto& net : networks) {
        SCOPED_TRACE(net->GenesisBlock().GetHash().ToString());
        CBlock genesis{net->GenesisBlock()};
        // The marks are cleared so that CheckBlock does its work again and cannot rely on results
        // stored in the block by the parameters' constructor.
        genesis.m_checked = genesis.m_merkle_root_checked = genesis.m_witness_commitment_checked = false;
        BlockValidationState state;
        EXPECT_TRUE(CheckBlock(genesis, state, net->GetConsensus())) << state.ToString();
        EXPECT_TRUE(genesis.m_checked);

        // The genesis meets no target of its own: only its exact header is let through. A changed
        // nonce needs real work, so take the first one that misses the (on test networks easy) target.
        CBlock changed{genesis};
        changed.m_checked = changed.m_merkle_root_checked = false;
        // The search runs the opposite way to mining and stops at the first nonce that misses the
        // target. The body runs once before the test, so the genesis nonce itself is left behind
        // in any case.
        do {
            ++changed.nNonce;
        } while (CheckProofOfWork(changed, net->GetConsensus()));
        BlockValidationState bad;
        EXPECT_FALSE(CheckBlock(changed, bad, net->GetConsensus()));
        EXPECT_EQ(bad.GetRejectReason(), "high-hash");
        EXPECT_EQ(bad.GetResult(), BlockValidationResult::BLOCK_INVALID_HEADER);
        EXPECT_FALSE(changed.m_checked);
    }
}

TEST(BlockChecks, ContextFreeRulesTable)
{
    BlockTestChain chain;
    LOCK(::cs_main);
    CBlockIndex* genesis{chain.ConnectGenesis()};
    const COutPoint a{chain.Seed(10 * COIN)};
    const COutPoint b{chain.Seed(10 * COIN)};
    const CTransactionRef tx_a{chain.Spend({a}, {CTxOut{10 * COIN - 1000, chain.spk}})};
    const CTransactionRef tx_b{chain.Spend({b}, {CTxOut{10 * COIN - 1000, chain.spk}})};
    // Each spend leaves 1000 as fee, hence 2000 on top of the subsidy. The block has three
    // transactions, and the repeated-transaction case needs an odd count.
    const CBlock base{chain.Build(genesis, {tx_a, tx_b}, GetBlockSubsidy(1, chain.Consensus()) + 2000)};

    // Legacy signature operations in an input script: 20 for each bare multisig opcode.
    const auto with_sigops = [&](CBlock& block, int multisigs, int checksigs) {
        // Replaces the first spend's input script: 600 multisig opcodes count 600 x 20 = 12,000,
        // and one more OP_CHECKSIG makes 12,001. That the script could not run does not matter,
        // since CheckBlock counts operations without executing them. The new transaction id calls
        // for a fresh commitment, root and nonce.
        CMutableTransaction mtx{*block.vtx[1]};
        mtx.vin[0].scriptSig = CScript();
        for (int i = 0; i < multisigs; ++i) mtx.vin[0].scriptSig << OP_CHECKMULTISIG;
        for (int i = 0; i < checksigs; ++i) mtx.vin[0].scriptSig << OP_CHECKSIG;
        block.vtx[1] = MakeTransactionRef(std::move(mtx));
        chain.Commit(block, BlockTestCoinbaseOf(block));
    };
    const auto with_cb_script_sig = [&](CBlock& block, size_t size) {
        CMutableTransaction cb{BlockTestCoinbaseOf(block)};
        // The height push is thrown away and the script is filled with one-byte opcodes, so its
        // length is exactly the requested size. This works because the height is checked in
        // ContextualCheckBlock and not in CheckBlock.
        cb.vin[0].scriptSig = CScript();
        while (cb.vin[0].scriptSig.size() < size) cb.vin[0].scriptSig << OP_1;
        chain.Commit(block, std::move(cb));
    };

    // One row of the table: an edit to a fresh copy of the base block and the outcome expected
    // from it. An empty debug text means that the message is not compared.
    struct Case {
        std::string name;
        std::function<void(CBlock&)> change;
        std::string reason; // empty: passes
        BlockValidationResult result{BlockValidationResult::BLOCK_CONSENSUS};
        std::string debug{};
    };
    const std::vector<Case> cases{
        {"valid", [](CBlock&) {}, ""},
        {"version-1 header", [](CBlock& b) { b.fHeaderV2 = false; b.nTxCount = 0; }, "bad-version-blake2b",
         BlockValidationResult::BLOCK_INVALID_HEADER, "Blocks require header v2 / Blake2b PoW"},
        {"flag bit 6", [&](CBlock& b) { b.nHeaderFlags |= 0x40; chain.Finish(b); }, "bad-flags-highbits",
         BlockValidationResult::BLOCK_INVALID_HEADER, "High flag bits are set"},
        {"flag bit 7", [&](CBlock& b) { b.nHeaderFlags |= 0x80; chain.Finish(b); }, "bad-flags-highbits",
         BlockValidationResult::BLOCK_INVALID_HEADER, "High flag bits are set"},
        {"count one above the list, root matching", [&](CBlock& b) {
             // The count is in the hashed header, so the nonce has to be found again, or the block
             // would fail on its work first. Finish cannot be used, as it would reset the count.
             b.nTxCount += 1;
             EXPECT_TRUE(GrindHeaderNonce(b, chain.Consensus()));
         }, "bad-txnlist-size", BlockValidationResult::BLOCK_MUTATED, "Transaction list size doesn't match header"},
        {"count one below", [&](CBlock& b) { b.nTxCount -= 1; EXPECT_TRUE(GrindHeaderNonce(b, chain.Consensus())); },
         "bad-txnlist-size", BlockValidationResult::BLOCK_MUTATED},
        {"wrong root", [&](CBlock& b) { b.hashMerkleRoot = uint256::ONE; EXPECT_TRUE(GrindHeaderNonce(b, chain.Consensus())); },
         "bad-txnmrklroot", BlockValidationResult::BLOCK_MUTATED, "hashMerkleRoot mismatch"},
        {"last transaction repeated", [&](CBlock& b) {
             // Three transactions: repeating the last keeps the root.
             b.vtx.push_back(b.vtx.back());
             // With leaves A, B, C the tree already pairs C with itself, so A, B, C, C has the
             // same root. Header and work are in order after the count is adjusted, and what is
             // left to notice is the duplicate itself.
             b.nTxCount = static_cast<uint32_t>(b.vtx.size());
             EXPECT_TRUE(GrindHeaderNonce(b, chain.Consensus()));
         }, "bad-txns-duplicate", BlockValidationResult::BLOCK_MUTATED, "duplicate transaction"},
        {"no transactions", [&](CBlock& b) { b.vtx.clear(); chain.Finish(b); }, "bad-blk-length",
         BlockValidationResult::BLOCK_CONSENSUS, "size limits failed"},
        {"first not a coinbase", [&](CBlock& b) { b.vtx.erase(b.vtx.begin()); chain.Finish(b); }, "bad-cb-missing",
         BlockValidationResult::BLOCK_CONSENSUS, "first tx is not coinbase"},
        {"two coinbases", [&](CBlock& b) {
             CMutableTransaction second{BlockTestCoinbaseOf(b)};
             // The added opcode gives the second coinbase a different id. An exact copy could be
             // refused as a duplicate transaction before the coinbase rule is reached.
             second.vin[0].scriptSig << OP_1;
             b.vtx.push_back(MakeTransactionRef(std::move(second)));
             chain.Finish(b);
         }, "bad-cb-multiple", BlockValidationResult::BLOCK_CONSENSUS, "more than one coinbase"},
        {"coinbase script 1 byte", [&](CBlock& b) { with_cb_script_sig(b, 1); }, "bad-cb-length",
         BlockValidationResult::BLOCK_CONSENSUS, "coinbase scriptsig too long"},
        {"coinbase script 2 bytes", [&](CBlock& b) { with_cb_script_sig(b, 2); }, ""},
        {"coinbase script 48 bytes", [&](CBlock& b) { with_cb_script_sig(b, 48); }, ""},
        {"coinbase script 49 bytes", [&](CBlock& b) { with_cb_script_sig(b, 49); }, "bad-cb-length",
         BlockValidationResult::BLOCK_CONSENSUS, "coinbase scriptsig too long"},
        {"negative output", [&](CBlock& b) {
             CMutableTransaction mtx{*b.vtx[1]};
             mtx.vout[0].nValue = -1;
             b.vtx[1] = MakeTransactionRef(std::move(mtx));
             chain.Commit(b, BlockTestCoinbaseOf(b));
         }, "bad-txns-vout-negative"},
        {"output type outside the set", [&](CBlock& b) {
             CMutableTransaction mtx{*b.vtx[1]};
             // A lone OP_1 is not one of the output forms the rules admit. It stands in for an
             // unknown type here and in the genesis and connection tests.
             mtx.vout[0].scriptPubKey = CScript() << OP_1;
             b.vtx[1] = MakeTransactionRef(std::move(mtx));
             chain.Commit(b, BlockTestCoinbaseOf(b));
         }, "bad-txns-vout-script"},
        {"12,000 legacy sigops", [&](CBlock& b) { with_sigops(b, 600, 0); }, ""},
        {"12,001 legacy sigops", [&](CBlock& b) { with_sigops(b, 600, 1); }, "bad-blk-sigops", BlockValidationResult::BLOCK_CONSENSUS,
         "out-of-bounds SigOpCount"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBlock block{base};
        c.change(block);
        BlockValidationState state;
        const bool ok{CheckBlock(block, state, chain.Consensus())};
        if (c.reason.empty()) {
            EXPECT_TRUE(ok) << state.ToString();
            EXPECT_TRUE(block.m_checked);
            continue;
        }
        EXPECT_FALSE(ok);
        // The mark stays off after a refusal, so a second call would examine the block again and
        // not take it as already checked.
        EXPECT_FALSE(block.m_checked);
        EXPECT_EQ(state.GetRejectReason(), c.reason);
        EXPECT_EQ(state.GetResult(), c.result);
        if (!c.debug.empty()) { EXPECT_EQ(state.GetDebugMessage(), c.debug); }
    }

    // A transaction rule names the transaction and keeps its own text.
    CBlock negative{base};
    // The index picks the "negative output" row by position. A row inserted before it shifts the
    // table, and this number has to move with it.
    cases[15].change(negative);
    BlockValidationState state;
    EXPECT_FALSE(CheckBlock(negative, state, chain.Consensus()));
    EXPECT_TRUE(state.GetDebugMessage().starts_with("Transaction check failed (tx hash " + negative.vtx[1]->GetHash().ToString() + ") "))
        << state.GetDebugMessage();

    // The genesis block (null previous hash) is exempt from the output-type rule; others are not.
    CBlock free_outputs{chain.params.GenesisBlock()};
    CMutableTransaction cb{*free_outputs.vtx[0]};
    cb.vout[0].scriptPubKey = CScript() << OP_1;
    free_outputs.vtx[0] = MakeTransactionRef(std::move(cb));
    free_outputs.hashMerkleRoot = MerkleRootOfBlock(free_outputs);
    free_outputs.m_checked = free_outputs.m_merkle_root_checked = free_outputs.m_witness_commitment_checked = false;
    BlockValidationState genesis_state;
    // The changed coinbase gives a new root, so the header is no longer the exact genesis header
    // that is let through without work. Work checking is therefore switched off, and for that
    // reason the block is not marked as checked.
    EXPECT_TRUE(CheckBlock(free_outputs, genesis_state, chain.Consensus(), /*check_pow=*/false)) << genesis_state.ToString();
    EXPECT_FALSE(free_outputs.m_checked) << "only a block whose work and root were both checked is marked";
}

TEST(BlockChecks, WitnessCommitmentAndMutation)
{
    BlockTestChain chain;
    LOCK(::cs_main);
    CBlockIndex* genesis{chain.ConnectGenesis()};
    const CTransactionRef spend{chain.Spend({chain.Seed(COIN)}, {CTxOut{COIN - 1000, chain.spk}})};
    const CBlock base{chain.Build(genesis, {spend}, GetBlockSubsidy(1, chain.Consensus()) + 1000)};

    struct Case {
        std::string name;
        std::function<void(CBlock&)> change;
        bool expect_commitment;
        std::string reason;
        std::string debug{};
    };
    const std::vector<Case> cases{
        {"committed", [](CBlock&) {}, true, ""},
        {"reserved value not zero", [&](CBlock& b) {
             CMutableTransaction cb{BlockTestCoinbaseOf(b)};
             cb.vin[0].scriptWitness.stack = {BlockTestBytes(32, 1)};
             b.vtx[0] = MakeTransactionRef(std::move(cb));
             // These cases call Finish and not Commit: the root and the work are made right again
             // while the damage to the witness data stays. Commit would compute a matching
             // commitment and hide it.
             chain.Finish(b);
         }, true, "bad-witness-nonce-size", "CheckWitnessMalleation : invalid witness reserved value size"},
        {"two reserved items", [&](CBlock& b) {
             CMutableTransaction cb{BlockTestCoinbaseOf(b)};
             cb.vin[0].scriptWitness.stack.push_back(BlockTestBytes(32, 0));
             b.vtx[0] = MakeTransactionRef(std::move(cb));
             chain.Finish(b);
         }, true, "bad-witness-nonce-size"},
        {"commitment mismatch", [&](CBlock& b) {
             CMutableTransaction cb{BlockTestCoinbaseOf(b)};
             // Index 10 is past the six prefix bytes, so the output is still recognised as a
             // commitment but its hash is wrong. Damage to the prefix would turn the case into one
             // without a commitment.
             cb.vout.back().scriptPubKey[10] ^= 1;
             b.vtx[0] = MakeTransactionRef(std::move(cb));
             chain.Finish(b);
         }, true, "bad-witness-merkle-match", "CheckWitnessMalleation : witness merkle commitment mismatch"},
        {"witness without commitment", [&](CBlock& b) {
             CMutableTransaction cb{BlockTestCoinbaseOf(b)};
             cb.vout.pop_back();
             b.vtx[0] = MakeTransactionRef(std::move(cb));
             chain.Finish(b);
         }, true, "unexpected-witness", "CheckWitnessMalleation : unexpected witness data found"},
        {"no witness, no commitment", [&](CBlock& b) {
             CMutableTransaction cb{BlockTestCoinbaseOf(b)};
             cb.vout.pop_back();
             cb.vin[0].scriptWitness.stack.clear();
             // The signed spend has to go as well, since its witness would be unexpected once the
             // commitment is gone. With the coinbase's own witness cleared too, the block holds no
             // witness data and passes.
             b.vtx.resize(1);
             b.vtx[0] = MakeTransactionRef(std::move(cb));
             chain.Finish(b);
         }, true, ""},
        {"witness while none is expected", [](CBlock&) {}, false, "unexpected-witness"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBlock block{base};
        c.change(block);
        BlockValidationState state;
        const bool ok{CheckWitnessMalleation(block, c.expect_commitment, state)};
        EXPECT_EQ(ok, c.reason.empty()) << state.ToString();
        EXPECT_EQ(state.GetRejectReason(), c.reason);
        // The failures are reported as mutation because witness data lies outside the transaction
        // ids and the header's root: the same header may belong to a good block.
        if (!c.reason.empty()) { EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_MUTATED); }
        if (!c.debug.empty()) { EXPECT_EQ(state.GetDebugMessage(), c.debug); }
        // The yes-or-no form has to agree with the detailed check in each row, because the base
        // block's root and count are kept right throughout.
        EXPECT_EQ(IsBlockMutated(block, c.expect_commitment), !c.reason.empty());
    }

    // A block of its coinbase alone commits to the constant of a zero root: its commitment holds,
    // decoded or read from its coinbase's fields, and a changed byte of it does not.
    const CBlock alone{chain.Build(genesis, {})};
    ASSERT_EQ(alone.vtx.size(), 1u);
    EXPECT_EQ(Hash(uint256{}, uint256{}), ZERO_ROOT_WITNESS_COMMITMENT);
    // Skips the six prefix bytes to view the 32-byte hash in place. The span points into the
    // script of the coinbase, which lives as long as the block does.
    const std::span<const unsigned char> committed{alone.vtx[0]->vout.back().scriptPubKey.data() + 6, 32};
    EXPECT_TRUE(std::equal(committed.begin(), committed.end(), ZERO_ROOT_WITNESS_COMMITMENT.begin()));
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged commitment" : "coinbase alone");
        CBlock block{alone};
        if (damaged) {
            CMutableTransaction cb{BlockTestCoinbaseOf(block)};
            // Index 37 is the last byte of the 38-byte script, so a comparison that stopped short
            // of the end would miss this damage.
            cb.vout.back().scriptPubKey[37] ^= 1;
            block.vtx[0] = MakeTransactionRef(std::move(cb));
            chain.Finish(block);
        }
        const std::string reason{damaged ? "bad-witness-merkle-match" : ""};
        BlockValidationState state;
        EXPECT_EQ(CheckWitnessMalleation(block, true, state), !damaged) << state.ToString();
        EXPECT_EQ(state.GetRejectReason(), reason);
        const CoinbaseWitness coinbase{CoinbaseWitnessOf(*block.vtx[0])};
        // One zero entry for the coinbase, whose leaf in the witness tree is zero by rule. This
        // second form of the check works from the coinbase's extracted fields and a list of ids,
        // and must reach the same verdict as the one given a whole block.
        std::vector<uint256> wtxids{uint256{}};
        BlockValidationState wire_state;
        bool checked{false};
        EXPECT_EQ(CheckWitnessMalleation(&coinbase, wtxids, /*any_witness=*/true, true, wire_state, checked), !damaged);
        EXPECT_EQ(wire_state.GetRejectReason(), reason);
        EXPECT_EQ(checked, !damaged);
    }

    // Without a coinbase first, only a 64-byte transaction (which could pose as an inner node) counts.
    CMutableTransaction small;
    small.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    small.vout.emplace_back(1, CScript() << OP_0 << BlockTestBytes(2, 0));
    const CTransaction small_tx{small};
    // The parts add up without witness data: version 4, input count 1, outpoint 36, empty script
    // 1, sequence 4, output count 1, value 8, script length 1, script 4 and lock time 4, which is
    // 64. An inner tree node hashes two 32-byte values, the same length.
    ASSERT_EQ(GetSerializeSize(TX_NO_WITNESS(small_tx)), 64u);
    CBlock no_coinbase{base};
    no_coinbase.vtx = {MakeTransactionRef(small)};
    chain.Finish(no_coinbase);
    EXPECT_TRUE(IsBlockMutated(no_coinbase, true));
    no_coinbase.vtx = {spend};
    chain.Finish(no_coinbase);
    EXPECT_FALSE(IsBlockMutated(no_coinbase, true));

    CBlock bad_root{base};
    bad_root.hashMerkleRoot = uint256::ONE;
    EXPECT_TRUE(IsBlockMutated(bad_root, true));
}

TEST(BlockChecks, ContextualHeaderRulesTable)
{
    BlockTestClock clock{BLOCK_TEST_NOW};
    // The clock is set to a test value, so the expiry is switched off to keep that rule from
    // answering in place of the one under test.
    SetSoftwareExpiry(0);
    CChainParams::RegTestOptions options;
    options.enforce_vep94 = true;
    options.version_bits_parameters[Consensus::DEPLOYMENT_TAPROOT] = {.nStartTime = 0, .nTimeout = Consensus::VersionBitsDeployment::NO_TIMEOUT,
                                                                       .max_activation_height = 480};
    // The reserved version bits are refused below this height. Setting it to 1000 keeps the blocks
    // of this test, which end at height 360, within reach of the rule.
    BlockTestChain chain{options, 0, [](BlockTestParams& p) { p.Mutable().nVersionReservedUnlockHeight = 1000; }};
    LOCK(::cs_main);
    CBlockIndex* genesis{chain.ConnectGenesis()};
    CBlockIndex* tip{chain.ExtendTo(genesis, 10)};

    const auto header_on = [&](const CBlockIndex* prev) {
        CBlockHeader header{TestChainmanHeader(prev, 3)};
        header.nTime = prev->nTime + 720;
        // The nonce is not searched: the contextual checks compare the stated difficulty with the
        // required one and do not test the hash against it.
        header.nBits = NextWorkRequired(prev, header, chain.Consensus());
        return header;
    };
    struct Case {
        std::string name;
        std::function<void(CBlockHeader&, const CBlockIndex*)> change;
        std::string reason;
        BlockValidationResult result{BlockValidationResult::BLOCK_INVALID_HEADER};
    };
    const std::vector<Case> cases{
        {"valid", [](CBlockHeader&, const CBlockIndex*) {}, ""},
        {"wrong bits", [](CBlockHeader& h, const CBlockIndex*) { h.nBits = 0x1d00ffff; }, "bad-diffbits"},
        {"time at the median", [](CBlockHeader& h, const CBlockIndex* p) { h.nTime = static_cast<uint32_t>(p->MedianTimePast()); },
         "time-too-old"},
        {"time one above the median", [](CBlockHeader& h, const CBlockIndex* p) { h.nTime = static_cast<uint32_t>(p->MedianTimePast() + 1); },
         ""},
        {"7,200 s ahead", [](CBlockHeader& h, const CBlockIndex*) { h.nTime = BLOCK_TEST_NOW + 7200; }, ""},
        {"7,201 s ahead", [](CBlockHeader& h, const CBlockIndex*) { h.nTime = BLOCK_TEST_NOW + 7201; }, "time-too-new",
         BlockValidationResult::BLOCK_TIME_FUTURE},
        {"version 3", [](CBlockHeader& h, const CBlockIndex*) { h.nVersion = 3; }, "bad-version(0x00000003)"},
        {"carried height off by one", [](CBlockHeader& h, const CBlockIndex*) { h.nHeight += 1; }, "bad-header-height",
         BlockValidationResult::BLOCK_CONSENSUS},
        {"reserved bit 10", [](CBlockHeader& h, const CBlockIndex*) { h.nVersion |= 1 << 10; }, "bad-version-reserved",
         BlockValidationResult::BLOCK_CONSENSUS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBlockHeader header{header_on(tip)};
        c.change(header, tip);
        // An edit to the time or version may alter the required work, so the bits are computed
        // again to leave one broken rule per row. The row that sets wrong bits is left out, since
        // this would repair it.
        if (c.reason != "bad-diffbits") header.nBits = NextWorkRequired(tip, header, chain.Consensus());
        BlockValidationState state;
        const bool ok{ContextualCheckBlockHeader(header, state, chain.chainman->m_blockman, *chain.chainman, tip)};
        EXPECT_EQ(ok, c.reason.empty()) << state.ToString();
        EXPECT_EQ(state.GetRejectReason(), c.reason);
        if (!c.reason.empty()) { EXPECT_EQ(state.GetResult(), c.result); }
    }
    {
        CBlockHeader header{header_on(tip)};
        header.fHeaderV2 = false;
        BlockValidationState state;
        EXPECT_FALSE(ContextualCheckBlockHeaderVolatile(header, state, *chain.chainman, tip));
        EXPECT_EQ(state.GetRejectReason(), "bad-version-blake2b");
        EXPECT_EQ(state.GetDebugMessage(), "New blocks require header v2 / Blake2b PoW");
        EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_INVALID_HEADER);
    }
    for (const uint8_t kind : {1, 2, 3}) {
        // The kind bits 8 and 9 lie outside the reserved mask.
        CBlockHeader header{header_on(tip)};
        header.SetWorkKind(kind);
        BlockValidationState state;
        EXPECT_TRUE(ContextualCheckBlockHeaderVolatile(header, state, *chain.chainman, tip)) << state.ToString();
    }

    // Time warp at the adjustment height 120 (86,400 / 720): 600 s before the parent passes, 601 fails.
    CBlockIndex* before_adjust{chain.ExtendTo(tip, 119)};
    for (const auto& [back, reason] : std::vector<std::pair<uint32_t, std::string>>{{600, ""}, {601, "time-timewarp-attack"}}) {
        CBlockHeader header{header_on(before_adjust)};
        header.nTime = before_adjust->nTime - back;
        // The parent's median covers heights 109 to 119 and falls on 114, which lies 5 x 720 =
        // 3,600 seconds before the parent. Going back 601 seconds stays above it, so the failure
        // cannot come from the median rule.
        ASSERT_GT(header.GetBlockTime(), before_adjust->MedianTimePast());
        BlockValidationState state;
        EXPECT_EQ(ContextualCheckBlockHeader(header, state, chain.chainman->m_blockman, *chain.chainman, before_adjust), reason.empty());
        EXPECT_EQ(state.GetRejectReason(), reason) << back;
    }

    // Signalling before the maximum activation height 480 with a window of 120: heights 240 to 359 must signal.
    CBlockIndex* at239{chain.ExtendTo(before_adjust, 239)};
    CBlockIndex* at358{chain.ExtendTo(at239, 358)};
    CBlockIndex* at359{chain.ExtendTo(at358, 359)};
    for (const auto& [prev, reason] : std::vector<std::pair<const CBlockIndex*, std::string>>{
             {at239, "bad-version-taproot"}, {at358, "bad-version-taproot"}, {at359, ""}}) {
        CBlockHeader header{header_on(prev)};
        header.nVersion = 0x00000004;
        BlockValidationState state;
        EXPECT_EQ(ContextualCheckBlockHeaderVolatile(header, state, *chain.chainman, prev), reason.empty()) << prev->nHeight;
        EXPECT_EQ(state.GetRejectReason(), reason);
        if (!reason.empty()) {
            EXPECT_EQ(state.GetDebugMessage(), "Block must signal for taproot approaching max_activation_height=480");
            // The same header passes once the deployment's bit is set together with the version
            // prefix, which shows that the missing signal was the sole reason for the refusal.
            header.nVersion = VERSIONBITS_TOP_BITS | 4 | (1 << chain.Consensus().deployments[Consensus::DEPLOYMENT_TAPROOT].bit);
            BlockValidationState signalled;
            EXPECT_TRUE(ContextualCheckBlockHeaderVolatile(header, signalled, *chain.chainman, prev)) << signalled.ToString();
        }
    }
}

TEST(BlockChecks, SoftwareExpiryNeedsTheChainPastItToo)
{
    BlockTestClock clock{BLOCK_TEST_NOW};
    BlockTestChain chain;
    LOCK(::cs_main);
    CBlockIndex* tip{chain.ExtendTo(chain.ConnectGenesis(), 200)};
    CBlockHeader header{TestChainmanHeader(tip, 3)};
    header.nTime = tip->nTime + 720;
    header.nBits = NextWorkRequired(tip, header, chain.Consensus());
    // The tip is at height 200, so this is height 56. The expiry rule looks at this block's median
    // time as well as at the new header, so one header with a late time is not enough to trigger
    // it.
    const CBlockIndex* back{tip->GetAncestor(tip->nHeight - 144)};
    struct Case {
        int64_t expiry;
        std::string reason;
    };
    for (const Case& c : std::vector<Case>{
             {0, ""},                                      // switched off
             {header.GetBlockTime() - 1, ""},              // only the new header is past it
             {back->MedianTimePast() - 1, "node-expired"}, // the chain a day back is past it as well
         }) {
        // The first two rows must pass and the third must fail. In the second the expiry is one
        // second before the header's time but far later than the median at height 56; in the third
        // it is one second before that median, and so before the header too.
        SetSoftwareExpiry(c.expiry);
        BlockValidationState state;
        EXPECT_EQ(ContextualCheckBlockHeader(header, state, chain.chainman->m_blockman, *chain.chainman, tip), c.reason.empty());
        EXPECT_EQ(state.GetRejectReason(), c.reason) << c.expiry;
        if (!c.reason.empty()) { EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_TIME_FUTURE); }
    }
}

TEST(BlockChecks, CheckpointsWithTestParameters)
{
    BlockTestClock clock{BLOCK_TEST_NOW};
    BlockTestChain chain;
    LOCK(::cs_main);
    CBlockIndex* tip{chain.ExtendTo(chain.ConnectGenesis(), 6)};
    const CBlockIndex* at3{tip->GetAncestor(3)};
    CBlockHeader header{TestChainmanHeader(at3->pprev, 99)};
    // The header is a sibling of the block at height 3. A time of 700 seconds after the parent,
    // where the chain uses 720, is one of the things that give it a different hash.
    header.nTime = at3->pprev->nTime + 700;
    header.nBits = NextWorkRequired(at3->pprev, header, chain.Consensus());

    // With the checkpoint at height 5 on the known chain, a new header at height 3 would start a
    // fork below it. Moving the checkpoint to height 3 puts the same header at the checkpoint
    // itself, where its hash is compared and a different reason is given.
    chain.params.MutableCheckpoints() = {{5, tip->GetAncestor(5)->GetBlockHash()}};
    BlockValidationState older;
    EXPECT_FALSE(ContextualCheckBlockHeader(header, older, chain.chainman->m_blockman, *chain.chainman, at3->pprev));
    EXPECT_EQ(older.GetRejectReason(), "bad-fork-prior-to-checkpoint");
    EXPECT_EQ(older.GetResult(), BlockValidationResult::BLOCK_CHECKPOINT);

    chain.params.MutableCheckpoints() = {{3, at3->GetBlockHash()}};
    BlockValidationState mismatch;
    EXPECT_FALSE(ContextualCheckBlockHeader(header, mismatch, chain.chainman->m_blockman, *chain.chainman, at3->pprev));
    EXPECT_EQ(mismatch.GetRejectReason(), "checkpoint-mismatch");
    EXPECT_EQ(mismatch.GetResult(), BlockValidationResult::BLOCK_CHECKPOINT);

    BlockValidationState same;
    EXPECT_TRUE(ContextualCheckBlockHeader(at3->GetBlockHeader(), same, chain.chainman->m_blockman, *chain.chainman, at3->pprev))
        << same.ToString();
    chain.params.MutableCheckpoints().clear();
}

TEST(BlockChecks, ContextualBlockRules)
{
    BlockTestClock clock{BLOCK_TEST_NOW};
    BlockTestChain chain;
    LOCK(::cs_main);
    CBlockIndex* genesis{chain.ConnectGenesis()};
    const CTransactionRef spend{chain.Spend({chain.Seed(COIN)}, {CTxOut{COIN - 1000, chain.spk}})};
    const CBlock base{chain.Build(genesis, {spend}, GetBlockSubsidy(1, chain.Consensus()) + 1000)};

    struct Case {
        std::string name;
        std::function<void(CBlock&)> change;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"valid", [](CBlock&) {}, ""},
        {"lock time at the cut-off", [&](CBlock& b) {
             CMutableTransaction cb{BlockTestCoinbaseOf(b)};
             // A lock time is met when it is below the cut-off, here the parent's median time, so
             // an equal value is still locked and one second less passes. The sequence number must
             // be lowered too, because a final sequence on the inputs switches the lock time off.
             cb.nLockTime = static_cast<uint32_t>(genesis->MedianTimePast());
             cb.vin[0].nSequence = 0;
             chain.Commit(b, std::move(cb));
         }, "bad-txns-nonfinal"},
        {"lock time below the cut-off", [&](CBlock& b) {
             CMutableTransaction cb{BlockTestCoinbaseOf(b)};
             cb.nLockTime = static_cast<uint32_t>(genesis->MedianTimePast() - 1);
             cb.vin[0].nSequence = 0;
             chain.Commit(b, std::move(cb));
         }, ""},
        {"coinbase without the height", [&](CBlock& b) {
             CMutableTransaction cb{BlockTestCoinbaseOf(b)};
             // The block is at height 1, so a script that starts with 2 states the wrong height.
             // The trailing OP_0 keeps the length within the limits of the earlier check.
             cb.vin[0].scriptSig = CScript() << OP_2 << OP_0;
             chain.Commit(b, std::move(cb));
         }, "bad-cb-height"},
        {"witness commitment broken", [&](CBlock& b) {
             CMutableTransaction cb{BlockTestCoinbaseOf(b)};
             cb.vout.back().scriptPubKey[12] ^= 1;
             b.vtx[0] = MakeTransactionRef(std::move(cb));
             chain.Finish(b);
         }, "bad-witness-merkle-match"},
        {"size without witness above the cap", [&](CBlock& b) {
             CMutableTransaction mtx{*b.vtx[1]};
             // The padding alone is as long as the cap. With the rest of the block added, the size
             // without witness data is above it, whatever the exact size of the other parts.
             const BlockTestBytes nops(FLEX_CAP_FLOOR, OP_NOP);
             mtx.vin[0].scriptSig = CScript(nops.begin(), nops.end());
             b.vtx[1] = MakeTransactionRef(std::move(mtx));
             chain.Commit(b, BlockTestCoinbaseOf(b));
         }, "bad-blk-length"},
        {"12,001 legacy sigops", [&](CBlock& b) {
             CMutableTransaction mtx{*b.vtx[1]};
             // 600 x 20 + 1 = 12,001, one more than is allowed. The bytes are opcodes, so they
             // become the script as they stand, without pushes around them.
             BlockTestBytes ops(600, OP_CHECKMULTISIG);
             ops.push_back(OP_CHECKSIG);
             mtx.vin[0].scriptSig = CScript(ops.begin(), ops.end());
             b.vtx[1] = MakeTransactionRef(std::move(mtx));
             chain.Commit(b, BlockTestCoinbaseOf(b));
         }, "bad-blk-sigops"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBlock block{base};
        c.change(block);
        BlockValidationState state;
        EXPECT_EQ(ContextualCheckBlock(block, state, *chain.chainman, genesis), c.reason.empty()) << state.ToString();
        EXPECT_EQ(state.GetRejectReason(), c.reason);
    }

    // A block heavier than the floor cap: refused on a connected parent, passed over on a header-only one.
    const auto heavy_on = [&](const CBlockIndex* prev) {
        CMutableTransaction fat{*spend};
        // The padding is witness data, which weighs one unit per byte and is not part of the size
        // without witness. The block therefore stays under the length rule and goes over the
        // weight rule.
        fat.vin[0].scriptWitness.stack.push_back(BlockTestBytes(FLEX_CAP_FLOOR, 0x01));
        return chain.Build(prev, {MakeTransactionRef(std::move(fat))}, GetBlockSubsidy(1, chain.Consensus()) + 1000);
    };
    const CBlock heavy{heavy_on(genesis)};
    BlockValidationState state;
    EXPECT_FALSE(ContextualCheckBlock(heavy, state, *chain.chainman, genesis));
    EXPECT_EQ(state.GetRejectReason(), "bad-blk-weight");
    EXPECT_EQ(state.GetDebugMessage(), "ContextualCheckBlock : flex weight limit failed");

    CBlockHeader side_header{TestChainmanHeader(genesis, 44)};
    CBlockIndex* header_only{chain.chainman->m_blockman.AddToBlockIndex(side_header, chain.chainman->m_best_header)};
    // The case rests on this. The cap is written into an index entry when its block is connected,
    // so a parent known by its header alone has no cap to measure the child against, and
    // ContextualCheckBlock leaves the weight to ConnectBlock.
    ASSERT_FALSE(header_only->IsValid(BLOCK_VALID_SCRIPTS));
    const CBlock heavy_on_header{heavy_on(header_only)};
    BlockValidationState skipped;
    EXPECT_TRUE(ContextualCheckBlock(heavy_on_header, skipped, *chain.chainman, header_only)) << skipped.ToString();
}

TEST(BlockChecks, GenesisWithRelativeLockTimesFromHeightZero)
{
    CChainParams::RegTestOptions options;
    // Relative lock times switch the lock-time cut-off to the parent's median time. Active from
    // height 0, the rule also meets genesis, where the parent is null and no median exists.
    options.activation_heights[Consensus::DEPLOYMENT_CSV] = 0;
    BlockTestChain chain{options};
    LOCK(::cs_main);
    BlockValidationState state;
    EXPECT_TRUE(ContextualCheckBlock(chain.params.GenesisBlock(), state, *chain.chainman, nullptr)) << state.ToString();
}

TEST(BlockConnect, ScriptFlagsSubsidyAndFlexRecords)
{
    CChainParams::RegTestOptions options;
    options.version_bits_parameters[Consensus::DEPLOYMENT_TAPROOT] = {.nStartTime = Consensus::VersionBitsDeployment::ALWAYS_ACTIVE,
                                                                       .nTimeout = Consensus::VersionBitsDeployment::NO_TIMEOUT,
                                                                       .active_duration = 240};
    BlockTestChain chain{options};
    LOCK(::cs_main);
    CBlockIndex* genesis{chain.ConnectGenesis()};
    EXPECT_EQ(GetBlockScriptFlags(*genesis, *chain.chainman), 0x801u | 0x20000 | 0x400000);
    CBlockIndex* tip{chain.ExtendTo(genesis, 240)};
    // Active since height 0 for 240 blocks: height 239 still has the taproot flag, height 240 does not.
    EXPECT_EQ(GetBlockScriptFlags(*tip->pprev, *chain.chainman), 0x801u | 0x4 | 0x10 | 0x200 | 0x400 | 0x20000 | 0x6C1000);
    EXPECT_EQ(GetBlockScriptFlags(*tip, *chain.chainman), 0x801u | 0x4 | 0x10 | 0x200 | 0x400 | 0x6C1000);

    const Consensus::Params& p{chain.Consensus()};
    EXPECT_EQ(GetBlockSubsidy(0, p), 50 * COIN);
    EXPECT_EQ(GetBlockSubsidy(149, p), 50 * COIN);
    EXPECT_EQ(GetBlockSubsidy(150, p), 25 * COIN);
    // The subsidy is halved every 150 blocks by a right shift. After 63 halvings the shift gives
    // 0, and the next line needs a separate answer, because shifting a 64-bit value by 64 is
    // undefined in C++.
    EXPECT_EQ(GetBlockSubsidy(150 * 63, p), (50 * COIN) >> 63);
    EXPECT_EQ(GetBlockSubsidy(150 * 64, p), 0);
    EXPECT_FALSE(IsAllowedDuplicateCoinbaseBlock(*tip));
    EXPECT_FALSE(IsUnspendableDuplicateCoinbaseBlock(*tip));

    // Counts carry on within a period, saturate, and restart with the block at a period boundary.
    const uint64_t near_full{FLEX_CAP_FLOOR - 10};
    const uint64_t small{1000};
    const uint64_t middle{FLEX_CAP_FLOOR / 2};
    CBlockIndex parent;
    // A stand-alone parent with made-up counts is enough, since the function reads its
    // predecessor's record and takes height, weight and period as arguments.
    parent.nFlexCap = FLEX_CAP_FLOOR;
    parent.nFlexNearFullCount = 5;
    parent.nFlexSmallCount = 7;
    struct Case {
        int32_t height;
        uint64_t weight;
        uint32_t near_full, small;
    };
    // At height 149 a near-full block raises 5 to 6 and a small one 7 to 8, while one of half the
    // cap changes neither. Heights 150 and 300 are multiples of the period: the parent's counts
    // are dropped and the block itself is the first to be counted.
    for (const Case& c : std::vector<Case>{{149, near_full, 6, 7}, {149, small, 5, 8}, {149, middle, 5, 7},
                                           {150, near_full, 1, 0}, {150, small, 0, 1}, {150, middle, 0, 0}, {300, small, 0, 1}}) {
        const FlexCapRecord r{FlexCapStateForBlock(&parent, c.height, c.weight, 150)};
        EXPECT_EQ(r.cap, FLEX_CAP_FLOOR);
        EXPECT_EQ(r.near_full_count, c.near_full) << c.height << " " << c.weight;
        EXPECT_EQ(r.small_count, c.small) << c.height << " " << c.weight;
    }
    parent.nFlexNearFullCount = 0xFFFFFFFF;
    // One more near-full block would wrap the 32-bit count to 0 and lose the whole period's tally,
    // so it stays at its maximum. The last expectation covers a block without a parent, which
    // starts from zero.
    EXPECT_EQ(FlexCapStateForBlock(&parent, 149, near_full, 150).near_full_count, 0xFFFFFFFFu);
    EXPECT_EQ(FlexCapStateForBlock(nullptr, 0, small, 150).small_count, 1u);
}

TEST(BlockConnect, GenesisTouchesNoCoinAndTakesTheFloorCap)
{
    BlockTestChain chain;
    LOCK(::cs_main);
    CBlockIndex* genesis{chain.Accept(chain.params.GenesisBlock())};
    // A value that cannot be right is planted first, so finding the floor cap afterwards proves
    // that ConnectBlock wrote it.
    genesis->nFlexCap = 1;
    BlockValidationState state;
    CCoinsViewCache view{&chain.Tip()};
    EXPECT_TRUE(chain.chainstate->ConnectBlock(chain.params.GenesisBlock(), state, genesis, view)) << state.ToString();
    EXPECT_EQ(view.GetBestBlock(), genesis->GetBlockHash());
    // The output of genesis is not entered as a coin, so the cache moves its best block and holds
    // no entries. The lookup at the end confirms that the output cannot be found.
    EXPECT_EQ(view.CacheEntryCount(), 0u);
    EXPECT_EQ(genesis->nFlexCap, FLEX_CAP_FLOOR);
    EXPECT_TRUE(chain.chainman->m_blockman.m_dirty_index_entries.contains(genesis));
    EXPECT_FALSE(view.HaveCoin(COutPoint{chain.params.GenesisBlock().vtx[0]->GetHash(), 0}));
}

TEST(BlockConnect, FailureTable)
{
    BlockTestClock clock{BLOCK_TEST_NOW};
    BlockTestChain chain;
    LOCK(::cs_main);
    CBlockIndex* genesis{chain.ConnectGenesis()};
    const CAmount subsidy{GetBlockSubsidy(1, chain.Consensus())};

    struct Case {
        std::string name;
        // The block is built when its row runs and not when the table is filled. Each row can thus
        // seed, sign and spend coins in the tip cache first, and those coins stay there for the
        // rows that follow.
        std::function<CBlock()> make;
        std::string reason; // empty: connects
        std::string debug{};
    };
    const std::vector<Case> cases{
        {"plain spend", [&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { return chain.Build(genesis, {chain.Spend({chain.Seed(COIN)}, {CTxOut{COIN - 1000, chain.spk}})}, subsidy + 1000); },
         ""},
        {"output of a block transaction already unspent", [&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
             const CTransactionRef tx{chain.Spend({chain.Seed(COIN)}, {CTxOut{COIN - 1000, chain.spk}})};
             // Puts a coin exactly where the transaction will create its first output, so that
             // connecting the block would overwrite an unspent coin.
             chain.Tip().AddCoin(COutPoint{tx->GetHash(), 0}, Coin{CTxOut{5, chain.spk}, 1, false}, false);
             return chain.Build(genesis, {tx}, subsidy + 1000);
         }, "bad-txns-VEP30", "tried to overwrite transaction"},
        {"coinbase pays to an unknown output type", [&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
             CBlock b{chain.Build(genesis, {})};
             CMutableTransaction cb{BlockTestCoinbaseOf(b)};
             cb.vout[0].scriptPubKey = CScript() << OP_1;
             chain.Commit(b, std::move(cb));
             // Only a block changed after its checks passed gets this far.
             b.m_checked = true;
             return b;
         }, "bad-txns-vout-script"},
        {"spent input missing", [&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
             const COutPoint gone{chain.Seed(COIN)};
             const CTransactionRef tx{chain.Spend({gone}, {CTxOut{COIN - 1000, chain.spk}})};
             // The order matters: signing needs the coin's amount and script, so it is removed
             // after the transaction is made.
             chain.Tip().SpendCoin(gone);
             return chain.Build(genesis, {tx}, subsidy + 1000);
         }, "bad-txns-inputs-missingorspent"},
        {"carried height off by one", [&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
             CBlock b{chain.Build(genesis, {})};
             b.nHeight = 2;
             chain.Finish(b);
             return b;
         }, "bad-header-height", "Height in block header does not match prevblock height+1"},
        {"coinbase pays one unit too much", [&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
             return chain.Build(genesis, {chain.Spend({chain.Seed(COIN)}, {CTxOut{COIN - 1000, chain.spk}})}, subsidy + 1001);
         }, "bad-cb-amount", strprintf("coinbase pays too much (actual=%d vs limit=%d)", subsidy + 1001, subsidy + 1000)},
        {"relative lock not yet met", [&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
             const COutPoint in{chain.Seed(COIN)};
             CMutableTransaction mtx;
             mtx.vin.emplace_back(in);
             // The sequence asks for 10 blocks on top of the coin's height. The coin stands at
             // height 1 and the block is also at height 1, so the input is ten blocks early. It is
             // set before signing because the signature covers it.
             mtx.vin[0].nSequence = 10;
             mtx.vout.emplace_back(COIN - 1000, chain.spk);
             chain.Sign(mtx, {chain.Tip().LookupCoin(in).out});
             return chain.Build(genesis, {MakeTransactionRef(std::move(mtx))}, subsidy + 1000);
         }, "bad-txns-nonfinal"},
        {"accumulated fee exactly the money supply", [&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
             // The first spend leaves MAX_MONEY - 1000 as fee and the second 2000 - 1000 = 1000,
             // exactly MAX_MONEY together. In the next row the second coin is 2001, which brings
             // the sum one unit over, though each fee alone is still in range.
             const CTransactionRef big{chain.Spend({chain.Seed(MAX_MONEY)}, {CTxOut{1000, chain.spk}})};
             const CTransactionRef rest{chain.Spend({chain.Seed(2000)}, {CTxOut{1000, chain.spk}})};
             return chain.Build(genesis, {big, rest}, subsidy);
         }, ""},
        {"accumulated fee one above the money supply", [&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
             const CTransactionRef big{chain.Spend({chain.Seed(MAX_MONEY)}, {CTxOut{1000, chain.spk}})};
             const CTransactionRef rest{chain.Spend({chain.Seed(2001)}, {CTxOut{1000, chain.spk}})};
             return chain.Build(genesis, {big, rest}, subsidy);
         }, "bad-txns-accumulated-fee-outofrange", "accumulated fee in the block out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CBlock block{c.make()};
        const BlockValidationState state{chain.TryConnect(block)};
        EXPECT_EQ(state.GetRejectReason(), c.reason) << state.ToString();
        // A refusal while connecting is a breach of consensus and not a mutation, so the block
        // itself may be marked as invalid.
        if (!c.reason.empty()) { EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_CONSENSUS); }
        if (!c.debug.empty()) { EXPECT_EQ(state.GetDebugMessage(), c.debug); }
        if (c.reason == "bad-txns-vout-script") { EXPECT_TRUE(state.GetDebugMessage().ends_with(" in generation tx " + block.vtx[0]->GetHash().ToString())); }
        if (c.reason == "bad-txns-inputs-missingorspent") { EXPECT_TRUE(state.GetDebugMessage().ends_with(" in transaction " + block.vtx[1]->GetHash().ToString())); }
    }
}

TEST(BlockConnect, ScriptFailureQueuedOrInline)
{
    BlockTestClock clock{BLOCK_TEST_NOW};
    for (const int32_t workers : {0, 2}) {
        BlockTestChain chain{{}, workers};
        LOCK(::cs_main);
        CBlockIndex* genesis{chain.ConnectGenesis()};
        CBlock b{chain.Build(genesis, {chain.Spend({chain.Seed(COIN)}, {CTxOut{COIN - 1000, chain.spk}})}, GetBlockSubsidy(1, chain.Consensus()) + 1000)};
        CMutableTransaction mtx{*b.vtx[1]};
        // Lowering an output after signing breaks the signature but keeps the amounts acceptable:
        // the fee grows from 1000 to 1001 and the coinbase claims 1000. The block therefore gets
        // as far as running the script.
        mtx.vout[0].nValue -= 1;
        b.vtx[1] = MakeTransactionRef(std::move(mtx));
        chain.Commit(b, BlockTestCoinbaseOf(b));
        for (const bool threads_enabled : {true, false}) {
            chain.chainman->m_script_threads_enabled = threads_enabled;
            // The same block is connected twice, so its entry is reused in the second round and
            // the block is stored once. A fresh cache over the tip gives both rounds the same
            // coins.
            CBlockIndex* entry{chain.chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(b))};
            if (!entry) entry = chain.Accept(b);
            CCoinsViewCache view{&chain.Tip()};
            BlockValidationState state;
            EXPECT_FALSE(chain.chainstate->ConnectBlock(b, state, entry, view));
            // Checks are queued when there are workers and they are enabled, so one of the four
            // combinations takes that path. The block is refused in all of them, but the reason's
            // prefix differs.
            const bool queued{workers > 0 && threads_enabled};
            SCOPED_TRACE(queued ? "queued" : "inline");
            // Run inline, the transaction's own reason stands (block flags include policy bits).
            const std::string prefix{queued ? "mandatory-script-verify-flag-failed (" : "mempool-script-verify-flag-failed ("};
            EXPECT_TRUE(state.GetRejectReason().starts_with(prefix)) << state.ToString();
            EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_CONSENSUS);
        }
    }
}

TEST(BlockConnect, WeightAndMinimumFeeBoundaries)
{
    BlockTestClock clock{BLOCK_TEST_NOW};
    BlockTestChain chain;
    LOCK(::cs_main);
    CBlockIndex* genesis{chain.ConnectGenesis()};
    const CAmount subsidy{GetBlockSubsidy(1, chain.Consensus())};

    // Minimum fee: floor(floor(weight / 4) / 12) passes, one unit less fails.
    for (const CAmount below : {CAmount{0}, CAmount{1}}) {
        const COutPoint in{chain.Seed(COIN)};
        CMutableTransaction mtx;
        mtx.vin.emplace_back(in);
        mtx.vout.emplace_back(COIN - 1, chain.spk);
        mtx.vout.emplace_back(1000, chain.spk);
        CAmount fee{0};
        int64_t vsize{0};
        // The fee depends on the size and the size on the signature, whose length may vary with
        // what is signed. So the loop signs, measures and adjusts until the output agrees with the
        // fee. A virtual size of 141 gives 141 / 12 = 11 for the passing run and 10 for the
        // failing one.
        for (int round = 0; round < 8; ++round) {
            chain.Sign(mtx, {chain.Tip().LookupCoin(in).out});
            const CTransaction tx{mtx};
            vsize = static_cast<int64_t>((GetSerializeSize(TX_WITH_WITNESS(tx)) + 3 * GetSerializeSize(TX_NO_WITNESS(tx))) / 4);
            fee = vsize / 12 - below;
            // The inputs bring COIN and the second output takes 1000, so the first output must be
            // COIN - 1000 - fee. Leaving here keeps the last signature valid, as nothing is
            // changed after it.
            if (COIN - 1000 - mtx.vout[0].nValue == fee) break;
            mtx.vout[0].nValue = COIN - 1000 - fee;
        }
        ASSERT_EQ(MinimumFeeForVsize(vsize), vsize / 12);
        const BlockValidationState state{chain.TryConnect(chain.Build(genesis, {MakeTransactionRef(mtx)}, subsidy + fee))};
        if (below == 0) {
            EXPECT_TRUE(state.IsValid()) << state.ToString();
        } else {
            EXPECT_EQ(state.GetRejectReason(), "bad-txns-min-fee");
            EXPECT_EQ(state.GetDebugMessage(), strprintf("fee %d is below the minimum %d", fee, vsize / 12));
        }
    }

    // Weight: a block exactly at the floor cap connects, one unit more fails. The padding sits in a
    // witness item of the coinbase's spend, where one byte is one unit.
    const auto sized = [&](uint64_t target) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
        CBlock block{chain.Build(genesis, {chain.Spend({chain.Seed(COIN)}, {CTxOut{COIN - 300'000, chain.spk}})}, subsidy + 300'000)};
        for (int round = 0; round < 6; ++round) {
            const int64_t weight{static_cast<int64_t>(GetSerializeSize(TX_WITH_WITNESS(block)) + 3 * GetSerializeSize(TX_NO_WITNESS(block)))};
            if (weight == static_cast<int64_t>(target)) break;
            CMutableTransaction mtx{*block.vtx[1]};
            // A key-hash witness has two items, so fewer than three means that the padding item is
            // not there yet. It goes in front, and later rounds find it there and resize it.
            if (mtx.vin[0].scriptWitness.stack.size() < 3) mtx.vin[0].scriptWitness.stack.insert(mtx.vin[0].scriptWitness.stack.begin(), BlockTestBytes{});
            BlockTestBytes& pad{mtx.vin[0].scriptWitness.stack.front()};
            // Adds the missing weight, or takes off the excess, one byte per unit. The item's
            // length prefix grows with it: past 65,535 bytes it takes 5 bytes where an empty item
            // takes 1, so a round can end 4 units over and the next one corrects that.
            pad.resize(static_cast<size_t>(static_cast<int64_t>(pad.size()) + static_cast<int64_t>(target) - weight));
            block.vtx[1] = MakeTransactionRef(std::move(mtx));
            chain.Commit(block, BlockTestCoinbaseOf(block));
        }
        // Confirms that the rounds were enough. A block a unit off would test the wrong side of
        // the limit.
        EXPECT_EQ(GetSerializeSize(TX_WITH_WITNESS(block)) + 3 * GetSerializeSize(TX_NO_WITNESS(block)), target);
        return block;
    };
    // The padded witness fails its script, which is checked only after the weight: reaching the
    // script failure shows the weight passed.
    const BlockValidationState at_cap{chain.TryConnect(sized(FLEX_CAP_FLOOR))};
    EXPECT_TRUE(at_cap.GetRejectReason().starts_with("mempool-script-verify-flag-failed (")) << at_cap.ToString();
    const BlockValidationState above{chain.TryConnect(sized(FLEX_CAP_FLOOR + 1))};
    EXPECT_EQ(above.GetRejectReason(), "bad-blk-weight");
    EXPECT_EQ(above.GetDebugMessage(), "ConnectBlock : flex weight limit failed");
}

TEST(BlockConnect, ConnectThenDisconnectRestoresTheCoins)
{
    BlockTestClock clock{BLOCK_TEST_NOW};
    BlockTestChain chain{{}, 2};
    LOCK(::cs_main);
    // The seeded coins stand at height 1, so the block that spends them lies above it.
    CBlockIndex* parent{chain.ExtendTo(chain.ConnectGenesis(), 1)};
    const COutPoint a{chain.Seed(3 * COIN)};
    const COutPoint b{chain.Seed(4 * COIN)};
    const COutPoint c{chain.Seed(5 * COIN)};
    // The inputs hold 7 x COIN and the outputs 7 x COIN - 1000, so the fee is 1000. The second
    // transaction pays another 1000, which accounts for the 2000 above the subsidy.
    const CTransactionRef t1{chain.Spend({a, b}, {CTxOut{7 * COIN - 2000, chain.spk}, CTxOut{1000, chain.spk}})};
    const CTransactionRef t2{chain.Spend({c}, {CTxOut{5 * COIN - 1000, chain.spk}})};
    const CBlock block{chain.Build(parent, {t1, t2}, GetBlockSubsidy(2, chain.Consensus()) + 2000)};
    CBlockIndex* entry{chain.Accept(block)};
    const std::vector<COutPoint> spent{a, b, c};
    std::vector<Coin> before;
    // Whole coins are copied before they are spent, because the end of the test compares height
    // and coinbase flag as well as the output.
    for (const COutPoint& o : spent) before.push_back(chain.Tip().LookupCoin(o));

    // Just-check: nothing written.
    {
        CCoinsViewCache view{&chain.Tip()};
        // Emptied so that an entry found there afterwards could have come from this call alone.
        // Accept had already put the block's entry in.
        chain.chainman->m_blockman.m_dirty_index_entries.clear();
        const uint32_t status_before{entry->nStatus};
        BlockValidationState state;
        EXPECT_TRUE(chain.chainstate->ConnectBlock(block, state, entry, view, /*just_check=*/true)) << state.ToString();
        EXPECT_EQ(entry->nStatus, status_before);
        EXPECT_TRUE(chain.chainman->m_blockman.m_dirty_index_entries.empty());
        EXPECT_EQ(view.GetBestBlock(), parent->GetBlockHash());
    }

    CCoinsViewCache view{&chain.Tip()};
    BlockValidationState state;
    // Connects for real, on a cache above the tip. This writes the undo data that the
    // disconnections below read back through the entry's stored position.
    ASSERT_TRUE(chain.chainstate->ConnectBlock(block, state, entry, view)) << state.ToString();
    EXPECT_EQ(view.GetBestBlock(), entry->GetBlockHash());
    EXPECT_TRUE(entry->IsValid(BLOCK_VALID_SCRIPTS));
    EXPECT_TRUE(entry->nStatus & BLOCK_HAVE_UNDO);
    EXPECT_TRUE(chain.chainman->m_blockman.m_dirty_index_entries.contains(entry));
    for (const COutPoint& o : spent) EXPECT_FALSE(view.HaveCoin(o));
    EXPECT_TRUE(view.HaveCoin(COutPoint{t1->GetHash(), 1}));
    EXPECT_TRUE(view.LookupCoin(COutPoint{block.vtx[0]->GetHash(), 0}).fCoinBase);

    // An undo record one entry short fails before the view is touched.
    {
        CBlock shorter{block};
        // The block gets one transaction more than the undo record covers: the record has two sets
        // of spent coins, and three would be needed. The counts are compared up front, so the
        // probe stays empty and its best block does not move.
        shorter.vtx.push_back(t2);
        CCoinsViewCache probe{&view};
        EXPECT_EQ(chain.chainstate->DisconnectBlock(shorter, entry, probe), DISCONNECT_FAILED);
        EXPECT_EQ(probe.GetBestBlock(), entry->GetBlockHash());
        EXPECT_EQ(probe.CacheEntryCount(), 0u);
    }

    // Coins that cannot be the ones the first transaction spent fail the disconnect, though the
    // later transaction's fit and go back before it is reached; the view below stays untouched.
    {
        CMutableTransaction dearer{*t1};
        // The outputs now add up to 17 x COIN - 1000, while the coins in the undo record for this
        // transaction are worth 7 x COIN. A transaction cannot pay out more than it spends, so the
        // record cannot be its own.
        dearer.vout[0].nValue += 10 * COIN;
        CBlock misfit{block};
        misfit.vtx[1] = MakeTransactionRef(std::move(dearer));
        // A failed disconnect may leave its cache half restored, so it runs on a cache of its own
        // that is thrown away. The same view can then be disconnected properly below.
        CCoinsViewCache probe{&view};
        LogCapture log;
        EXPECT_EQ(chain.chainstate->DisconnectBlock(misfit, entry, probe), DISCONNECT_FAILED);
        EXPECT_TRUE(log.Contains(strprintf("so it is not that block's: the coins transaction %s spends (%d) pay less than its outputs (%d)",
                                           misfit.vtx[1]->GetHash().ToString(), 7 * COIN, 17 * COIN - 1000)))
            << log.Text();
        EXPECT_TRUE(log.Contains("DisconnectBlock(): failure reading undo data")) << log.Text();
    }
    for (const COutPoint& o : spent) EXPECT_FALSE(view.HaveCoin(o));

    EXPECT_EQ(chain.chainstate->DisconnectBlock(block, entry, view), DISCONNECT_OK);
    EXPECT_EQ(view.GetBestBlock(), parent->GetBlockHash());
    for (size_t i = 0; i < spent.size(); ++i) {
        const Coin& now{view.LookupCoin(spent[i])};
        EXPECT_EQ(now.out, before[i].out);
        EXPECT_EQ(now.nHeight, before[i].nHeight);
        EXPECT_EQ(now.fCoinBase, before[i].fCoinBase);
    }
    // The outputs made by the block have to be gone as well, or undoing it would have created
    // money. This includes the coinbase's.
    for (const CTransactionRef& tx : block.vtx) EXPECT_FALSE(view.HaveCoin(COutPoint{tx->GetHash(), 0}));
}

TEST(BlockConnect, RestoreFromOldFormatUndoCoins)
{
    BlockTestChain chain;
    LOCK(::cs_main);
    chain.ConnectGenesis();
    CCoinsViewCache view{&chain.Tip()};
    const Txid txid{Txid::FromUint256(uint256::ONE)};
    view.AddCoin(COutPoint{txid, 1}, Coin{CTxOut{7, chain.spk}, 42, true}, false);

    // Height 0: height and coinbase flag come from a sibling output below the bound.
    EXPECT_EQ(RestoreCoinFromUndo(Coin{CTxOut{5, chain.spk}, 0, false}, view, COutPoint{txid, 0}, 10), DISCONNECT_OK);
    EXPECT_EQ(view.LookupCoin(COutPoint{txid, 0}).nHeight, 42u);
    EXPECT_TRUE(view.LookupCoin(COutPoint{txid, 0}).fCoinBase);
    // A sibling at or above the bound does not count.
    const Txid lone{Txid::FromUint256(uint256{2})};
    view.AddCoin(COutPoint{lone, 5}, Coin{CTxOut{7, chain.spk}, 42, true}, false);
    // The sibling sits at index 5 and the bound is 5, so indexes 0 to 4 are searched and nothing
    // is found. Without a height the coin cannot be rebuilt, and the view is left without it.
    EXPECT_EQ(RestoreCoinFromUndo(Coin{CTxOut{5, chain.spk}, 0, false}, view, COutPoint{lone, 0}, 5), DISCONNECT_FAILED);
    EXPECT_FALSE(view.HaveCoin(COutPoint{lone, 0}));
    // Overwriting an unspent coin is unclean but done.
    EXPECT_EQ(RestoreCoinFromUndo(Coin{CTxOut{9, chain.spk}, 3, false}, view, COutPoint{txid, 1}, 10), DISCONNECT_UNCLEAN);
    EXPECT_EQ(view.LookupCoin(COutPoint{txid, 1}).out.nValue, 9);
}

TEST(BlockConnect, TestBlockValidityChangesNothing)
{
    BlockTestClock clock{BLOCK_TEST_NOW};
    BlockTestChain chain;
    LOCK(::cs_main);
    CBlockIndex* genesis{chain.ConnectGenesis()};
    const COutPoint in{chain.Seed(COIN)};
    const CBlock block{chain.Build(genesis, {chain.Spend({in}, {CTxOut{COIN - 1000, chain.spk}})}, GetBlockSubsidy(1, chain.Consensus()) + 1000)};
    const size_t index_size{chain.chainman->m_blockman.m_block_index.size()};
    // Cleared so that the check below is about this call and not about the genesis entry made by
    // the setup.
    chain.chainman->m_blockman.m_dirty_index_entries.clear();

    BlockValidationState state;
    EXPECT_TRUE(TestBlockValidity(state, chain.params, *chain.chainstate, block, genesis, true, true)) << state.ToString();
    EXPECT_EQ(chain.chainman->m_blockman.m_block_index.size(), index_size);
    EXPECT_TRUE(chain.chainman->m_blockman.m_dirty_index_entries.empty());
    EXPECT_EQ(chain.Tip().GetBestBlock(), genesis->GetBlockHash());
    EXPECT_TRUE(chain.Tip().HaveCoin(in));

    // The block has no spends and so no fees, which makes the subsidy the limit. One unit more is
    // refused in a trial run just as it would be in a real connection.
    CBlock overpaying{chain.Build(genesis, {}, GetBlockSubsidy(1, chain.Consensus()) + 1)};
    BlockValidationState bad;
    EXPECT_FALSE(TestBlockValidity(bad, chain.params, *chain.chainstate, overpaying, genesis, true, true));
    EXPECT_EQ(bad.GetRejectReason(), "bad-cb-amount");
}

namespace {

/** A block at height 1 whose signature-operation cost is exactly the floor budget of 48,000, one at
 *  height 2 one above it, and 2,000 headers beyond: enough work-equivalent time to put both under an
 *  assumed-valid block, so their input scripts (holding bare legacy operations) are not run. */
struct BlockTestSigopsChain {
    CBlock at_cap;
    CBlock above_cap;
    // Belongs to the chain manager that built it. It must not be used after that chain is gone, so
    // a caller that needs it longer copies the hash.
    CBlockIndex* top{nullptr};
};

BlockTestSigopsChain BlockTestBuildSigopsChain(BlockTestChain& chain) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    CBlockIndex* genesis{chain.ConnectGenesis()};
    // 11,970 legacy operations x 4 = 47,880, plus one per key-hash witness input: 120 inputs reach
    // 48,000, 121 pass it.
    const auto txs_with = [&](int inputs) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
        // The counter is shared by the transactions and runs down as opcodes are handed out, so
        // both blocks hold 11,970 legacy operations and differ by one input.
        int legacy{11'970};
        std::vector<CTransactionRef> txs;
        // Inputs come in groups of four: 120 of them make 30 transactions, and 121 make a 31st
        // with a single input. Each group pays a fee of 10,000, which is why the reward is raised
        // by 10,000 per transaction.
        for (int done = 0; done < inputs; done += 4) {
            const int n{std::min(4, inputs - done)};
            std::vector<COutPoint> ins;
            for (int i = 0; i < n; ++i) ins.push_back(chain.Seed(COIN));
            CMutableTransaction mtx{*chain.Spend(ins, {CTxOut{n * COIN - 10'000, chain.spk}})};
            for (int i = 0; i < n; ++i) {
                // An input takes up to 20 multisig opcodes, 400 operations, so a full transaction
                // uses 1,600. Seven of them use 11,200 and leave 770. The eighth takes 38 more
                // opcodes, or 760, and the last 10 are added below as single checks.
                for (int k = 0; k < 20 && legacy >= 20; ++k, legacy -= 20) mtx.vin[i].scriptSig << OP_CHECKMULTISIG;
            }
            for (; legacy > 0 && legacy < 20; --legacy) mtx.vin[0].scriptSig << OP_CHECKSIG;
            txs.push_back(MakeTransactionRef(std::move(mtx)));
        }
        return txs;
    };
    BlockTestSigopsChain out;
    const std::vector<CTransactionRef> cap_txs{txs_with(120)};
    out.at_cap = chain.Build(genesis, cap_txs, GetBlockSubsidy(1, chain.Consensus()) + static_cast<CAmount>(cap_txs.size()) * 10'000);
    CBlockIndex* cap_entry{chain.Accept(out.at_cap)};
    const std::vector<CTransactionRef> above_txs{txs_with(121)};
    out.above_cap = chain.Build(cap_entry, above_txs, GetBlockSubsidy(2, chain.Consensus()) + static_cast<CAmount>(above_txs.size()) * 10'000);
    // The headers end at height 2002, which is 2,000 above the second block. At 720 seconds each
    // they stand for 1,440,000 seconds of work on top of it.
    out.top = chain.Bury(chain.Accept(out.above_cap), 2002);
    return out;
}

int64_t BlockTestSigopCost(const CBlock& block, const CCoinsViewCache& view, uint32_t flags)
{
    int64_t cost{0};
    // The view must still hold the coins being spent, because the count for a witness input
    // depends on the script of its coin. It therefore has to be called before the block is
    // connected to that view.
    for (const CTransactionRef& tx : block.vtx) cost += GetTransactionSigOpCost(*tx, view, flags);
    return cost;
}

} // namespace

TEST(BlockConnect, SigopsBudgetUnderAnAssumedValidBlock)
{
    BlockTestClock clock{BLOCK_TEST_NOW};
    uint256 top_hash;
    {
        // The assumed-valid hash must be given when the chain is constructed, but it is known once
        // the blocks exist. A first chain is built to learn it and then discarded; the second gets
        // the hash and builds the same blocks again.
        BlockTestChain probe;
        LOCK(::cs_main);
        top_hash = BlockTestBuildSigopsChain(probe).top->GetBlockHash();
    }
    BlockTestChain chain{{}, 0, {}, top_hash};
    LOCK(::cs_main);
    const BlockTestSigopsChain built{BlockTestBuildSigopsChain(chain)};
    ASSERT_EQ(built.top->GetBlockHash(), top_hash) << "the fixture chain must come out the same in both runs";
    ASSERT_EQ(chain.chainman->m_best_header, built.top);

    CBlockIndex* cap_entry{chain.chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(built.at_cap))};
    const uint32_t flags{GetBlockScriptFlags(*cap_entry, *chain.chainman)};
    ASSERT_EQ(BlockTestSigopCost(built.at_cap, chain.Tip(), flags), 48'000);
    BlockValidationState state;
    // Connects into the tip cache itself, since the second block needs its parent to be the best
    // block there. The budget is inclusive: exactly 48,000 passes.
    ASSERT_TRUE(chain.chainstate->ConnectBlock(built.at_cap, state, cap_entry, chain.Tip())) << state.ToString();
    EXPECT_TRUE(cap_entry->IsValid(BLOCK_VALID_SCRIPTS));

    CBlockIndex* above_entry{chain.chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(built.above_cap))};
    // 11,970 x 4 = 47,880, and 121 witness inputs bring it to 48,001. The refusal shows that
    // skipping the scripts does not skip the counting.
    ASSERT_EQ(BlockTestSigopCost(built.above_cap, chain.Tip(), flags), 48'001);
    CCoinsViewCache view{&chain.Tip()};
    BlockValidationState above;
    EXPECT_FALSE(chain.chainstate->ConnectBlock(built.above_cap, above, above_entry, view));
    EXPECT_EQ(above.GetRejectReason(), "bad-blk-sigops");
    EXPECT_EQ(above.GetDebugMessage(), "too many sigops");
}

TEST(BlockConnect, ScriptsRunWithoutAnAssumedValidBlock)
{
    // The same blocks with every script run: the bare operations in the input scripts fail them.
    BlockTestClock clock{BLOCK_TEST_NOW};
    BlockTestChain chain;
    LOCK(::cs_main);
    const BlockTestSigopsChain built{BlockTestBuildSigopsChain(chain)};
    CBlockIndex* cap_entry{chain.chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(built.at_cap))};
    BlockValidationState state;
    // Same blocks and same budget, but no assumed-valid hash is given. A witness key-hash spend
    // needs an empty input script, so the opcodes placed there fail as soon as the scripts are
    // run.
    EXPECT_FALSE(chain.chainstate->ConnectBlock(built.at_cap, state, cap_entry, chain.Tip()));
    EXPECT_TRUE(state.GetRejectReason().starts_with("mempool-script-verify-flag-failed (")) << state.ToString();
}

TEST(BlockConnect, FlexCountsRestartAtThePeriodBoundary)
{
    BlockTestClock clock{BLOCK_TEST_NOW};
    BlockTestChain chain;
    LOCK(::cs_main);
    CBlockIndex* genesis{chain.ConnectGenesis()};
    CBlockIndex* at148{chain.ExtendTo(genesis, 148)};
    // The entries made by ExtendTo were not connected and have no counts of their own, so the
    // history of the period is written in by hand on the parent.
    at148->nFlexNearFullCount = 5;
    at148->nFlexSmallCount = 7;

    // Height 149 carries the period's counts on; 150 (regtest period) starts them again.
    const CBlock small149{chain.Build(at148, {}, GetBlockSubsidy(149, chain.Consensus()))};
    CBlockIndex* entry149{chain.Accept(small149)};
    BlockValidationState state;
    ASSERT_TRUE(chain.chainstate->ConnectBlock(small149, state, entry149, chain.Tip())) << state.ToString();
    EXPECT_EQ(entry149->nFlexCap, FLEX_CAP_FLOOR);
    EXPECT_EQ(entry149->nFlexNearFullCount, 5u);
    // A block with just its coinbase is far below the cap and counts as small, so 7 becomes 8
    // while the near-full count keeps its 5.
    EXPECT_EQ(entry149->nFlexSmallCount, 8u);

    const CBlock small150{chain.Build(entry149, {}, GetBlockSubsidy(150, chain.Consensus()))};
    CBlockIndex* entry150{chain.Accept(small150)};
    ASSERT_TRUE(chain.chainstate->ConnectBlock(small150, state, entry150, chain.Tip())) << state.ToString();
    // Height 150 is a multiple of the period, so the 5 and 8 of its parent are dropped. The block
    // counts itself first, giving 0 and 1.
    EXPECT_EQ(entry150->nFlexNearFullCount, 0u);
    EXPECT_EQ(entry150->nFlexSmallCount, 1u);
    EXPECT_EQ(chain.Tip().GetBestBlock(), entry150->GetBlockHash());
    EXPECT_GE(GetFlexCapPeak(), FLEX_CAP_FLOOR);
}

TEST(BlockConnect, MutatedBlockIsAFatalError)
{
    // A block that passed acceptance but reads back with another transaction list: the disk or memory
    // changed it.
    BlockTestClock clock{BLOCK_TEST_NOW};
    BlockTestChain chain;
    LOCK(::cs_main);
    CBlockIndex* genesis{chain.ConnectGenesis()};
    const CBlock good{chain.Build(genesis, {chain.Spend({chain.Seed(COIN)}, {CTxOut{COIN - 1000, chain.spk}})}, GetBlockSubsidy(1, chain.Consensus()) + 1000)};
    CBlockIndex* entry{chain.Accept(good)};
    CBlock changed{good};
    // The header still states two transactions while the list now has one. The stored marks are
    // cleared on the next line, as otherwise the earlier checks would be taken to cover the
    // changed list.
    changed.vtx.pop_back();
    changed.m_checked = changed.m_merkle_root_checked = changed.m_witness_commitment_checked = false;
    CCoinsViewCache view{&chain.Tip()};
    BlockValidationState state;
    EXPECT_FALSE(chain.chainstate->ConnectBlock(changed, state, entry, view));
    // An error and not an invalid block: the header's own data contradicts the list, so the node
    // cannot blame the block. The operator is told through the fatal error, and the view keeps
    // genesis as its best block.
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetRejectReason(), "bad-txnlist-size");
    EXPECT_EQ(chain.notifications.fatal_errors, std::vector<std::string>{"Corrupt block found indicating potential hardware failure."});
    EXPECT_EQ(view.GetBestBlock(), genesis->GetBlockHash());

    // In just-check mode the root is not checked again (the caller built the block).
    BlockValidationState plain;
    // The unchanged block still connects on the same entry and view, so the failure before it left
    // neither of them unusable.
    EXPECT_TRUE(chain.chainstate->ConnectBlock(good, plain, entry, view, /*just_check=*/true)) << plain.ToString();
}
