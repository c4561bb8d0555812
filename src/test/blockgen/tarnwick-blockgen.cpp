// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// tarnwick-blockgen: mines regtest blocks on the CPU through the node's own mining interface and
// writes them where a test node can take them: a -loadblock file (each record the network magic, the
// 8-byte size and the block, as the block files store them) and/or a regtest data directory with
// block files, block index and chainstate. Times come from a fixed clock, so the same options give
// the same blocks. Prints "<height> <hash>" per generated block on standard output.
//
// With -txs the coinbases pay the key-hash witness output of private key 1 (the functional tests'
// mining address) and, once they mature, every block carries signed spends of them: each spends one
// coin of that key, pays two outputs to key-hash programs derived from the height and returns the
// change, which the next block spends again. So indexes and statistics see spent and created coins.

#include <chain.h>
#include <consensus/consensus.h>
#include <hash.h>
#include <interfaces/mining.h>
#include <key.h>
#include <node/blockstorage.h>
#include <node/miner.h>
#include <pow.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/script.h>
#include <script/sighash.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <test/util/mining.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

constexpr const char* BLOCKGEN_USAGE{
    "Usage: tarnwick-blockgen -count=<n> [options]\n"
    "Mines <n> regtest blocks on top of the genesis block.\n"
    "  -count=<n>         blocks to mine (required, 0 to 1000000)\n"
    "  -kinds=<k>         proof-of-work kinds: mix (heights cycle through 0,1,2,3; default), or digits 0..3\n"
    "                     that heights cycle through (one digit: every block of that kind)\n"
    "  -time=<t>          header time of the first block, seconds (default: genesis time + spacing)\n"
    "  -spacing=<s>       seconds between consecutive blocks (default: 720)\n"
    "  -out=<file>        write the blocks as a -loadblock file (replaced if it exists)\n"
    "  -datadir=<dir>     mine into <dir>/regtest, which must not hold blocks yet\n"
    "  -payout=<hex>      coinbase output script (default: a witness v0 key hash of zeros)\n"
    "  -txs=<n>           signed transactions per block once coinbases mature (0 to 1000; default 0);\n"
    "                     the coinbases then pay the key-hash output of private key 1 (no -payout)\n"
    "At least one of -out and -datadir is required. Output: one \"<height> <hash>\" line per block.\n"};

struct BlockgenOptions {
    int64_t count{-1};
    std::string kinds{"0123"}; //!< block at height h has kind kinds[h % kinds.size()]
    std::optional<int64_t> time;
    int64_t spacing{720};
    std::optional<fs::path> out;
    std::optional<fs::path> datadir;
    std::optional<CScript> payout;
    int64_t txs{0};
};

std::optional<int64_t> BlockgenParseInt(std::string_view text)
{
    int64_t value{0};
    const auto [end, ec]{std::from_chars(text.data(), text.data() + text.size(), value)};
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

/** Parses the command line; an error text on bad input. */
std::optional<std::string> BlockgenParseArgs(int argc, char** argv, BlockgenOptions& opts)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view arg{argv[i]};
        if (arg.starts_with("--")) arg.remove_prefix(1);
        if (!arg.starts_with("-")) return "unexpected argument: " + std::string{arg};
        arg.remove_prefix(1);
        const size_t eq{arg.find('=')};
        const std::string name{arg.substr(0, eq)};
        if (name == "help" || name == "h") return std::string{};
        if (eq == std::string_view::npos) return "option -" + name + " needs a value";
        const std::string_view value{arg.substr(eq + 1)};
        if (name == "count" || name == "time" || name == "spacing" || name == "txs") {
            const std::optional<int64_t> number{BlockgenParseInt(value)};
            if (!number) return "-" + name + " is not an integer: " + std::string{value};
            if (name == "count") {
                if (*number < 0 || *number > 1'000'000) return "-count must be between 0 and 1000000";
                opts.count = *number;
            } else if (name == "txs") {
                if (*number < 0 || *number > 1000) return "-txs must be between 0 and 1000";
                opts.txs = *number;
            } else if (name == "time") {
                if (*number <= 0 || *number > 0xffffffffLL) return "-time must be a positive 32-bit time";
                opts.time = *number;
            } else {
                if (*number < 1 || *number > 86400) return "-spacing must be between 1 and 86400";
                opts.spacing = *number;
            }
        } else if (name == "kinds") {
            if (value == "mix") {
                opts.kinds = "0123";
            } else if (!value.empty() && value.size() <= 1000 &&
                       std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '3'; })) {
                opts.kinds = std::string{value};
            } else {
                return "-kinds must be mix or up to 1000 digits 0..3";
            }
        } else if (name == "out") {
            if (value.empty()) return "-out needs a file name";
            opts.out = fs::u8path(std::string{value});
        } else if (name == "datadir") {
            if (value.empty()) return "-datadir needs a directory";
            opts.datadir = fs::u8path(std::string{value});
        } else if (name == "payout") {
            if (!IsHex(value)) return "-payout is not hex";
            const std::vector<unsigned char> bytes{ParseHex(value)};
            opts.payout = CScript(bytes.begin(), bytes.end());
        } else {
            return "unknown option -" + name;
        }
    }
    if (opts.count < 0) return "-count is required";
    if (!opts.out && !opts.datadir) return "one of -out and -datadir is required";
    if (opts.txs > 0 && opts.payout) return "-txs pays the coinbases to its own key: leave out -payout";
    return std::nullopt;
}

/**
 * The coins of private key 1 and the signed spends made of them. Coinbase coins wait for maturity;
 * change is spendable in the next block. Both queues are in the order their coins become spendable.
 */
class BlockgenSpender
{
public:
    // Each spend pays this much to each of its two outputs and this fee (far above the consensus
    // minimum of one unit per 12 virtual bytes for a one-input, three-output spend).
    static constexpr CAmount PAYMENT{10'000};
    static constexpr CAmount FEE{2'000};

    BlockgenSpender()
    {
        std::array<unsigned char, 32> secret{};
        secret.back() = 1;
        m_key.SetSecret(secret, /*fCompressedIn=*/true);
        const CPubKey pubkey{m_key.GetPubKey()};
        m_pubkey.assign(pubkey.begin(), pubkey.end());
        m_script = KeyHashScript(pubkey.GetID());
    }

    const CScript& Script() const { return m_script; }

    /** Up to count signed spends for a block at height; throws when a signature does not verify. */
    std::vector<CTransactionRef> MakeSpends(int height, int64_t count)
    {
        std::vector<CTransactionRef> spends;
        while (static_cast<int64_t>(spends.size()) < count) {
            std::deque<Coin>* queue{nullptr};
            if (!m_change.empty() && m_change.front().spendable_from <= height) {
                queue = &m_change;
            } else if (!m_coinbase.empty() && m_coinbase.front().spendable_from <= height) {
                queue = &m_coinbase;
            } else {
                break;
            }
            const Coin coin{queue->front()};
            queue->pop_front();
            // A coin too small to pay both outputs, the fee and a useful change is left alone.
            if (coin.value < 2 * PAYMENT + FEE + PAYMENT) continue;
            spends.push_back(Spend(coin, height, static_cast<uint32_t>(spends.size())));
        }
        return spends;
    }

    /** Takes the coins of key 1 that a connected block at height created. */
    void TakeBlock(const CBlock& block, int height)
    {
        for (size_t t = 0; t < block.vtx.size(); ++t) {
            const CTransaction& tx{*block.vtx[t]};
            for (uint32_t n = 0; n < tx.vout.size(); ++n) {
                if (tx.vout[n].scriptPubKey != m_script || tx.vout[n].nValue <= 0) continue;
                const Coin coin{COutPoint{tx.GetHash(), n}, tx.vout[n].nValue, t == 0 ? height + COINBASE_MATURITY : height + 1};
                (t == 0 ? m_coinbase : m_change).push_back(coin);
            }
        }
    }

private:
    struct Coin {
        COutPoint outpoint;
        CAmount value;
        int spendable_from;
    };

    static CScript KeyHashScript(const uint160& hash)
    {
        return CScript() << OP_0 << std::vector<unsigned char>(hash.begin(), hash.end());
    }

    CTransactionRef Spend(const Coin& coin, int height, uint32_t index) const
    {
        CMutableTransaction mtx;
        mtx.version = 2;
        mtx.vin.emplace_back(coin.outpoint, CScript{}, 0xFFFFFFFD);
        for (uint32_t k = 0; k < 2; ++k) {
            // Output programs differ per height, spend and output, so every filter holds its own elements.
            DataStream seed;
            seed << height << index << k;
            mtx.vout.emplace_back(PAYMENT, KeyHashScript(Hash160(seed)));
        }
        mtx.vout.emplace_back(coin.value - 2 * PAYMENT - FEE, m_script);

        PrecomputedTransactionData txdata;
        txdata.Init(mtx, {CTxOut{coin.value, m_script}}, /*force=*/true);
        uint256 message;
        if (!SignatureHashUnified(message, CScript{}, mtx, 0, SIGHASH_ALL | SIGHASH_UNIFIED, SigVersion::WITNESS_V0, txdata,
                                  nullptr, MissingDataBehavior::ABORT)) {
            throw std::runtime_error("no signature message for a spend");
        }
        std::vector<unsigned char> signature;
        if (!m_key.Sign(message, signature)) throw std::runtime_error("signing a spend failed");
        signature.push_back(static_cast<unsigned char>(SIGHASH_ALL | SIGHASH_UNIFIED));
        mtx.vin[0].scriptWitness.stack = {signature, m_pubkey};
        if (!VerifyUnifiedKeyHashSpend(m_script, mtx.vin[0].scriptWitness.stack, mtx, 0, txdata)) {
            throw std::runtime_error("a signed spend does not verify");
        }
        return MakeTransactionRef(std::move(mtx));
    }

    CKey m_key;
    std::vector<unsigned char> m_pubkey;
    CScript m_script;
    std::deque<Coin> m_coinbase;
    std::deque<Coin> m_change;
};

/**
 * Mines one block of the template with the spends added: a fresh witness commitment and merkle
 * root, a ground nonce, then the block is handed to validation. The block when it became the tip.
 */
std::optional<CBlock> BlockgenMineWithSpends(MiningTestNode& node, interfaces::BlockTemplate& block_template,
                                             std::vector<CTransactionRef> spends)
{
    CBlock block{block_template.getBlock()};
    for (CTransactionRef& tx : spends) block.vtx.push_back(std::move(tx));
    ChainstateManager& chainman{*node.node.chainman};
    node::RegenerateWitnessCommitment(block, chainman);
    if (!GrindHeaderNonce(block, node.Consensus())) return std::nullopt;
    if (!chainman.ProcessNewBlock(std::make_shared<const CBlock>(block), /*force_processing=*/true, /*min_pow_checked=*/true,
                                  /*new_block=*/nullptr)) {
        return std::nullopt;
    }
    const bool is_tip{WITH_LOCK(::cs_main, return chainman.ActiveChain().Tip()->GetBlockHash() == GetBlockIdentity(block))};
    if (!is_tip) return std::nullopt;
    return block;
}

/** A scratch directory removed when the run ends, for mining when no -datadir is kept. */
class BlockgenScratchDir
{
public:
    BlockgenScratchDir()
    {
        std::random_device rd;
        const fs::path base{fs::temp_directory_path()};
        for (int attempt = 0; attempt < 100; ++attempt) {
            fs::path candidate{base / fs::u8path("tarnwick-blockgen-" + std::to_string(rd()))};
            std::error_code ec;
            if (fs::create_directory(candidate, ec)) {
                m_path = candidate;
                return;
            }
        }
        throw std::runtime_error("cannot create a scratch directory under " + fs::PathToString(base));
    }
    ~BlockgenScratchDir()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    BlockgenScratchDir(const BlockgenScratchDir&) = delete;
    BlockgenScratchDir& operator=(const BlockgenScratchDir&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

int BlockgenRun(const BlockgenOptions& opts)
{
    std::optional<BlockgenScratchDir> scratch;
    fs::path netdir;
    if (opts.datadir) {
        netdir = *opts.datadir / "regtest";
        // Only a new chain: the generated hashes then follow from the options alone.
        if (fs::exists(netdir / "blocks") || fs::exists(netdir / "chainstate")) {
            std::cerr << "tarnwick-blockgen: " << fs::PathToString(netdir) << " already holds a chain\n";
            return 1;
        }
        fs::create_directories(netdir);
    } else {
        scratch.emplace();
        netdir = scratch->path();
    }

    auto node{std::make_unique<MiningTestNode>(netdir)};
    const Consensus::Params& consensus{node->Consensus()};
    node::BlockAssembler::Options assembler;
    assembler.include_mempool_txs = false;
    if (opts.payout) assembler.coinbase_payout_script = *opts.payout;
    std::optional<BlockgenSpender> spender;
    if (opts.txs > 0) {
        spender.emplace();
        assembler.coinbase_payout_script = spender->Script();
    }

    const CBlockIndex* start_tip{WITH_LOCK(::cs_main, return node->ActiveChainstate().m_chain.Tip())};
    const int start_height{start_tip->nHeight};
    int64_t block_time{opts.time.value_or(int64_t{start_tip->nTime} + opts.spacing)};

    for (int64_t i = 0; i < opts.count; ++i) {
        const int height{start_height + static_cast<int>(i) + 1};
        // The assembler stamps the clock's time (raised above the median of past times when needed).
        SetMockTime(block_time);
        assembler.work_kind = static_cast<uint8_t>(opts.kinds[height % opts.kinds.size()] - '0');
        const std::unique_ptr<interfaces::BlockTemplate> block_template{node->Mining().createNewBlock(assembler)};
        std::optional<CBlock> block;
        if (block_template && spender) {
            block = BlockgenMineWithSpends(*node, *block_template, spender->MakeSpends(height, opts.txs));
            if (block) spender->TakeBlock(*block, height);
        } else if (block_template) {
            block = SolveBlockTemplate(*block_template, consensus);
        }
        if (!block) {
            std::cerr << "tarnwick-blockgen: block at height " << height << " was not accepted\n";
            return 1;
        }
        block_time += opts.spacing;
    }
    SetMockTime(0);

    std::vector<const CBlockIndex*> mined;
    {
        LOCK(::cs_main);
        const CChain& chain{node->ActiveChainstate().m_chain};
        for (int h = start_height + 1; h <= chain.Height(); ++h) mined.push_back(chain[h]);
    }

    if (opts.out) {
        const fs::path temp{fs::PathFromString(fs::PathToString(*opts.out) + ".tmp")};
        {
            AutoFile file{fsbridge::fopen(temp, "wb")};
            if (file.IsNull()) {
                std::cerr << "tarnwick-blockgen: cannot write " << fs::PathToString(temp) << "\n";
                return 1;
            }
            for (const CBlockIndex* index : mined) {
                CBlock block;
                if (!node->node.chainman->m_blockman.ReadBlock(block, *index)) {
                    std::cerr << "tarnwick-blockgen: cannot read back block " << index->GetBlockHash().ToString() << "\n";
                    return 1;
                }
                DataStream record;
                record << TX_WITH_WITNESS(block);
                file << node->params.MessageStart() << static_cast<uint64_t>(record.size());
                file.write(std::span<const std::byte>{record.data(), record.size()});
            }
            if (file.fclose() != 0) {
                std::cerr << "tarnwick-blockgen: cannot write " << fs::PathToString(temp) << "\n";
                return 1;
            }
        }
        fs::rename(temp, *opts.out);
    }

    for (const CBlockIndex* index : mined) std::cout << index->nHeight << ' ' << index->GetBlockHash().ToString() << '\n';
    std::cout.flush();

    // Everything on disk before the data directory is handed to a node.
    node->ActiveChainstate().ForceFlushStateToDisk();
    node.reset();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    BlockgenOptions opts;
    if (const std::optional<std::string> error{BlockgenParseArgs(argc, argv, opts)}) {
        if (error->empty()) {
            std::cout << BLOCKGEN_USAGE;
            return 0;
        }
        std::cerr << "tarnwick-blockgen: " << *error << "\n" << BLOCKGEN_USAGE;
        return 2;
    }
    try {
        // Signing the spends needs the process-wide signing context.
        std::optional<SigningContextGuard> signing;
        if (opts.txs > 0) signing.emplace();
        return BlockgenRun(opts);
    } catch (const std::exception& e) {
        std::cerr << "tarnwick-blockgen: " << e.what() << "\n";
        return 1;
    }
}
