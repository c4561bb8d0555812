// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// tarnwick-blockgen: mines regtest blocks on the CPU through the node's own mining interface and
// writes them where a test node can take them: a -loadblock file (each record the network magic, the
// 8-byte size and the block, as the block files store them) and/or a regtest data directory with
// block files, block index and chainstate. Times come from a fixed clock, so the same options give
// the same blocks. Prints "<height> <hash>" per generated block on standard output.

#include <chain.h>
#include <interfaces/mining.h>
#include <node/blockstorage.h>
#include <node/miner.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <test/util/mining.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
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
    "  -kinds=<k>         proof-of-work kinds: mix (heights cycle through 0,1,2,3; default) or one of 0..3\n"
    "  -time=<t>          header time of the first block, seconds (default: genesis time + spacing)\n"
    "  -spacing=<s>       seconds between consecutive blocks (default: 720)\n"
    "  -out=<file>        write the blocks as a -loadblock file (replaced if it exists)\n"
    "  -datadir=<dir>     mine into <dir>/regtest, which must not hold blocks yet\n"
    "  -payout=<hex>      coinbase output script (default: a witness v0 key hash of zeros)\n"
    "At least one of -out and -datadir is required. Output: one \"<height> <hash>\" line per block.\n"};

struct BlockgenOptions {
    int64_t count{-1};
    std::optional<uint8_t> kind; //!< none: the mix
    std::optional<int64_t> time;
    int64_t spacing{720};
    std::optional<fs::path> out;
    std::optional<fs::path> datadir;
    std::optional<CScript> payout;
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
        if (name == "count" || name == "time" || name == "spacing") {
            const std::optional<int64_t> number{BlockgenParseInt(value)};
            if (!number) return "-" + name + " is not an integer: " + std::string{value};
            if (name == "count") {
                if (*number < 0 || *number > 1'000'000) return "-count must be between 0 and 1000000";
                opts.count = *number;
            } else if (name == "time") {
                if (*number <= 0 || *number > 0xffffffffLL) return "-time must be a positive 32-bit time";
                opts.time = *number;
            } else {
                if (*number < 1 || *number > 86400) return "-spacing must be between 1 and 86400";
                opts.spacing = *number;
            }
        } else if (name == "kinds") {
            if (value == "mix") {
                opts.kind.reset();
            } else if (value.size() == 1 && value[0] >= '0' && value[0] <= '3') {
                opts.kind = static_cast<uint8_t>(value[0] - '0');
            } else {
                return "-kinds must be mix or one of 0, 1, 2, 3";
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
    return std::nullopt;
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

    const CBlockIndex* start_tip{WITH_LOCK(::cs_main, return node->ActiveChainstate().m_chain.Tip())};
    const int start_height{start_tip->nHeight};
    int64_t block_time{opts.time.value_or(int64_t{start_tip->nTime} + opts.spacing)};

    for (int64_t i = 0; i < opts.count; ++i) {
        const int height{start_height + static_cast<int>(i) + 1};
        // The assembler stamps the clock's time (raised above the median of past times when needed).
        SetMockTime(block_time);
        assembler.work_kind = opts.kind.value_or(static_cast<uint8_t>(height % 4));
        const std::unique_ptr<interfaces::BlockTemplate> block_template{node->Mining().createNewBlock(assembler)};
        if (!block_template || !SolveBlockTemplate(*block_template, consensus)) {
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
        return BlockgenRun(opts);
    } catch (const std::exception& e) {
        std::cerr << "tarnwick-blockgen: " << e.what() << "\n";
        return 1;
    }
}
