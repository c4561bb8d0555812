// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The UTXO dump writer: the binary snapshot's bytes (header, groups, coin records), the text
// columns and header line, and the failures it reports.

#include <rpc/blockchain_snapshot.h>

#include <chain.h>
#include <coins.h>
#include <kernel/coinstats.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/regtest_node.h>
#include <test/util/tempdir.h>
#include <tinyformat.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/syserror.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <ios>
#include <string>
#include <vector>

namespace rpc_blockchain_snapshot_tests {

struct DumpCoin {
    COutPoint outpoint;
    Coin coin;
};

Txid TxidOfBytes(const std::vector<uint8_t>& bytes) { return Txid::FromUint256(uint256{std::span<const uint8_t>{bytes}}); }

//! 00 01 02 ... 1f: its display form is the reverse.
const Txid SEQUENTIAL_TXID{TxidOfBytes([] {
    std::vector<uint8_t> b(32);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
    return b;
}())};
const Txid TWOS_TXID{TxidOfBytes(std::vector<uint8_t>(32, 0x02))};

CScript P2pkh(uint8_t fill)
{
    return CScript{} << OP_DUP << OP_HASH160 << std::vector<uint8_t>(20, fill) << OP_EQUALVERIFY << OP_CHECKSIG;
}

CScript P2sh(uint8_t fill) { return CScript{} << OP_HASH160 << std::vector<uint8_t>(20, fill) << OP_EQUAL; }

/** Outputs 0, 2 and 5 of one transaction and output 0 of another: amounts 1, 100000000 and
 *  5000000000 with the special and the raw script forms, and an empty script. */
std::vector<DumpCoin> SampleCoins()
{
    return {
        {COutPoint{SEQUENTIAL_TXID, 0}, Coin{CTxOut{1, P2pkh(0x11)}, 100, true}},
        {COutPoint{SEQUENTIAL_TXID, 2}, Coin{CTxOut{100'000'000, CScript{} << OP_1}, 1, false}},
        {COutPoint{SEQUENTIAL_TXID, 5}, Coin{CTxOut{5'000'000'000, P2sh(0x22)}, 1, true}},
        {COutPoint{TWOS_TXID, 0}, Coin{CTxOut{5'000'000'000, CScript{}}, 1, true}},
    };
}

std::string Repeat(const std::string& hex, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) out += hex;
    return out;
}

/** A regtest node at its genesis block whose coins database a test fills by hand. */
class SnapshotWriterTest : public ::testing::Test
{
protected:
    ::TempDir m_dir{"tw_snapshot_writer"};
    RegtestTestNode m_node{m_dir.path() / "node"};
    int m_interruptions{0};

    void SetUp() override { ASSERT_TRUE(m_node.Start()); }

    void AddCoins(const std::vector<DumpCoin>& coins)
    {
        LOCK(cs_main);
        for (const DumpCoin& c : coins) m_node.chainstate->CoinsTip().AddCoin(c.outpoint, Coin{c.coin}, false);
    }

    /** Prepares and writes a dump into file (open at path); the writer's result. */
    UniValue Write(AutoFile&& file, const fs::path& path, bool text_mode, bool show_header = true, const std::string& separator = ",",
                   const std::vector<SnapshotTextField>& fields = {})
    {
        SnapshotPrepareResult prepared{WITH_LOCK(cs_main, return PrepareUTXOSnapshot(*m_node.chainstate, [] {}))};
        return WriteUTXOSnapshot(text_mode, show_header, separator, fields, *m_node.chainstate, *prepared.cursor, prepared.stats,
                                 *prepared.base, std::move(file), path, path, [this] { ++m_interruptions; });
    }

    /** Writes a dump to a new file; its result and bytes. */
    std::pair<UniValue, std::string> Dump(bool text_mode, bool show_header = true, const std::string& separator = ",",
                                          const std::vector<SnapshotTextField>& fields = {})
    {
        const fs::path path{m_dir.path() / strprintf("dump%d", m_dumps++)};
        UniValue result{Write(AutoFile{fsbridge::fopen(path, text_mode ? "w" : "wb")}, path, text_mode, show_header, separator, fields)};
        return {result, ReadFileBytes(path).second};
    }

    std::string GenesisHex() const { return WITH_LOCK(cs_main, return m_node.chainstate->m_chain.Genesis()->GetBlockHash().GetHex()); }

    /** The 51 header bytes for the genesis base and a coin count, as hex. */
    std::string HeaderHex(uint64_t coins) const
    {
        const uint256 genesis{WITH_LOCK(cs_main, return m_node.chainstate->m_chain.Genesis()->GetBlockHash())};
        DataStream count;
        count << coins;
        return "7574786fff" "0200" + HexStr(m_node.params.MessageStart()) + HexStr(genesis) + HexStr(count);
    }

    std::vector<SnapshotTextField> Fields(const std::vector<std::string>& names)
    {
        std::vector<SnapshotTextField> fields;
        for (const std::string& name : names) {
            for (const SnapshotTextField& f : SnapshotTextFields()) {
                if (f.name == name) fields.push_back(f);
            }
        }
        return fields;
    }

private:
    int m_dumps{0};
};

TEST_F(SnapshotWriterTest, EmptySetIsTheHeaderAlone)
{
    const auto [result, bytes]{Dump(/*text_mode=*/false)};
    ASSERT_EQ(bytes.size(), 51u);
    EXPECT_EQ(HexStr(bytes), HeaderHex(0));
    EXPECT_EQ(result.get_keys(), (std::vector<std::string>{"coins_written", "base_hash", "base_height", "path", "txoutset_hash", "nchaintx"}));
    EXPECT_EQ(result["coins_written"].getInt<int>(), 0);
    EXPECT_EQ(result["base_height"].getInt<int>(), 0);
    EXPECT_EQ(result["base_hash"].get_str(), GenesisHex());
    EXPECT_EQ(result["nchaintx"].getInt<int>(), 1);
    const auto stats{kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED,
                                              WITH_LOCK(cs_main, return &m_node.chainstate->CoinsDB()), m_node.chainman->m_blockman)};
    ASSERT_TRUE(stats);
    EXPECT_EQ(result["txoutset_hash"].get_str(), stats->set_hash.GetHex());

    EXPECT_EQ(Dump(/*text_mode=*/true, /*show_header=*/true, ",", SnapshotTextFields()).second,
              "#(blockhash " + GenesisHex() + " ) txid,vout,value,coinbase,height,scriptPubKey\n");
    const auto [text_result, text]{Dump(/*text_mode=*/true, /*show_header=*/false, ",", SnapshotTextFields())};
    EXPECT_EQ(text, "");
    EXPECT_EQ(text_result["coins_written"].getInt<int>(), 0);
}

TEST_F(SnapshotWriterTest, BinaryGroupsAndCoinRecords)
{
    AddCoins(SampleCoins());
    const auto [result, bytes]{Dump(/*text_mode=*/false)};
    // Hand-encoded: code VARINT(height * 2 + coinbase), VARINT(compressed amount), compressed script.
    const std::string expected{HeaderHex(4) + HexStr(SEQUENTIAL_TXID) + "03" +
                               "00" "8049" "01" "00" + Repeat("11", 20) + // 1 at height 100, coinbase (201), key hash
                               "02" "02" "09" "0751" +                     // 100000000 at height 1, raw one-byte script
                               "05" "03" "32" "01" + Repeat("22", 20) +   // 5000000000 at height 1, coinbase, script hash
                               Repeat("02", 32) + "01" + "00" "03" "32" "06"}; // empty raw script
    EXPECT_EQ(HexStr(bytes), expected);
    EXPECT_EQ(result["coins_written"].getInt<int>(), 4);
    // Asked at the first coin and then every 5000.
    EXPECT_EQ(m_interruptions, 1);
}

TEST_F(SnapshotWriterTest, TextColumns)
{
    AddCoins(SampleCoins());
    const std::string txid_display{SEQUENTIAL_TXID.GetHex()};
    ASSERT_EQ(txid_display.substr(0, 4), "1f1e");
    const std::string twos{Repeat("02", 32)};
    struct Case {
        std::vector<std::string> fields;
        bool show_header;
        std::string separator;
        std::string expected;
    };
    const Case cases[]{
        {{}, true, ",",
         "#(blockhash " + GenesisHex() + " ) txid,vout,value,coinbase,height,scriptPubKey\n" +
             txid_display + ",0,1,1,100,76a914" + Repeat("11", 20) + "88ac\n" +
             txid_display + ",2,100000000,0,1,51\n" +
             txid_display + ",5,5000000000,1,1,a914" + Repeat("22", 20) + "87\n" +
             twos + ",0,5000000000,1,1,\n"},
        {{"vout", "txid", "vout"}, false, ":",
         "0:" + txid_display + ":0\n2:" + txid_display + ":2\n5:" + txid_display + ":5\n0:" + twos + ":0\n"},
        {{"value", "value"}, true, "",
         "#(blockhash " + GenesisHex() + " ) valuevalue\n11\n100000000100000000\n50000000005000000000\n50000000005000000000\n"},
        {{"txid", "vout"}, true, "::", "#(blockhash " + GenesisHex() + " ) txid::vout\n" + txid_display + "::0\n" + txid_display +
                                           "::2\n" + txid_display + "::5\n" + twos + "::0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.substr(0, 60));
        const std::vector<SnapshotTextField> fields{c.fields.empty() ? SnapshotTextFields() : Fields(c.fields)};
        const auto [result, text]{Dump(/*text_mode=*/true, c.show_header, c.separator, fields)};
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(result["coins_written"].getInt<int>(), 4);
    }
    std::vector<std::string> names;
    for (const SnapshotTextField& f : SnapshotTextFields()) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"txid", "vout", "value", "coinbase", "height", "scriptPubKey"}));
}

TEST_F(SnapshotWriterTest, FailingWriteNamesTheFileAndTheReason)
{
    AddCoins(SampleCoins());
    const fs::path full{"/dev/full"};
    const std::string expected{strprintf("Error writing %s: %s", "/dev/full", SystemErrorText(ENOSPC))};
    struct Case {
        std::string name;
        bool text_mode;
        //! Coins added before the case: enough of them fill the stream's buffer inside the loop.
        int more_coins;
    };
    // The few bytes of the first stay in the stream's buffer until the end; the second fails on the
    // way, many coins in.
    const Case cases[]{{"binary, failing at the end", false, 0}, {"text, failing on the way", true, 400}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WITH_LOCK(cs_main, TestChainstateAddCoins(m_node.chainstate->CoinsTip(), c.more_coins, /*salt=*/7));
        AutoFile file{fsbridge::fopen(full, "wb")};
        ASSERT_FALSE(file.IsNull());
        try {
            Write(std::move(file), full, c.text_mode, /*show_header=*/true, ",", SnapshotTextFields());
            ADD_FAILURE() << "the write did not fail";
        } catch (const std::ios_base::failure& e) {
            EXPECT_EQ(std::string{e.what()}, expected);
        }
    }
}

} // namespace rpc_blockchain_snapshot_tests
