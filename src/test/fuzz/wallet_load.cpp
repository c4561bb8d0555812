// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// A whole wallet loaded from records that may hold any bytes: the input is a list of (key, value)
// pairs, each a length-prefixed byte vector, written into a new wallet database and loaded into a new
// wallet. Every load ends in a result; none crashes, reads past a record or allocates without bound.

#include <test/fuzz/fuzz.h>

#include <key.h>
#include <serialize.h>
#include <streams.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ios>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

//! The directory each input's wallet is made in, one per process.
fs::path g_wallet_load_dir;

//! A stored descriptor range is derived in whole at load, and a long text is parsed once per multipath
//! alternative: larger ones only measure time and memory.
constexpr int64_t MAX_FUZZED_DESCRIPTOR_RANGE{1000};
constexpr size_t MAX_FUZZED_DESCRIPTOR_VALUE{10000};

void InitWalletLoad()
{
    FuzzInitCommon();
    ECC_Start();
    g_wallet_load_dir = fs::temp_directory_path() / ("tw_fuzz_wallet_load_" + std::to_string(getpid()));
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_wallet_load_dir, ec);
    });
}

/** Whether the pair is a descriptor record too large to be worth parsing and deriving. */
bool IsCostlyDescriptor(const std::vector<unsigned char>& key, const std::vector<unsigned char>& value)
{
    DataStream key_stream{key};
    DataStream value_stream{value};
    try {
        std::string type;
        key_stream >> type;
        if (type != wallet::DBKeys::WALLETDESCRIPTOR) return false;
        if (value.size() > MAX_FUZZED_DESCRIPTOR_VALUE) return true;
        std::string text;
        uint64_t creation_time;
        int32_t next_index;
        int32_t range_start;
        int32_t range_end;
        value_stream >> text >> creation_time >> next_index >> range_start >> range_end;
        return int64_t{range_end} - range_start > MAX_FUZZED_DESCRIPTOR_RANGE;
    } catch (const std::ios_base::failure&) {
        return false;
    }
}

} // namespace

TW_FUZZ_TARGET_INIT(wallet_load, InitWalletLoad)
{
    DataStream input{buffer};
    std::vector<std::pair<std::vector<unsigned char>, std::vector<unsigned char>>> records;
    try {
        while (!input.empty()) {
            std::vector<unsigned char> key;
            std::vector<unsigned char> value;
            input >> key >> value;
            if (IsCostlyDescriptor(key, value)) return;
            records.emplace_back(std::move(key), std::move(value));
        }
    } catch (const std::ios_base::failure&) {
        // A cut-off last pair is left out.
    }

    std::error_code ec;
    fs::remove_all(g_wallet_load_dir, ec);
    wallet::DatabaseOptions options;
    options.require_create = true;
    options.require_format = wallet::DatabaseFormat::SQLITE;
    // Nothing here is about durability: waiting for the disk would only slow every input down.
    options.use_unsafe_sync = true;
    wallet::DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<wallet::WalletDatabase> db{wallet::MakeWalletDatabase(g_wallet_load_dir / "w", options, status, error)};
    FUZZ_ASSERT(db);
    {
        const std::unique_ptr<wallet::DatabaseBatch> batch{db->MakeBatch(/*flush_on_close=*/false)};
        FUZZ_ASSERT(batch->TxnBegin());
        for (const auto& [key, value] : records) {
            FUZZ_ASSERT(batch->WriteKey(DataStream{key}, DataStream{value}, /*overwrite=*/true));
        }
        FUZZ_ASSERT(batch->TxnCommit());
    }

    wallet::CWallet w{nullptr, "fuzz", std::move(db)};
    w.m_keypool_size = 1;
    const wallet::DBErrors result{wallet::WalletBatch{w.GetDatabase()}.LoadWallet(&w)};
    FUZZ_ASSERT(result >= wallet::DBErrors::LOAD_OK && result <= wallet::DBErrors::CORRUPT);
    // A load reported clean gave every record it read a home; nothing needs rescanning.
    if (result == wallet::DBErrors::LOAD_OK) {
        LOCK(w.cs_wallet);
        for (const auto& [txid, wtx] : w.mapWallet) FUZZ_ASSERT(wtx.m_tx && wtx.GetHash() == txid);
    }
}
