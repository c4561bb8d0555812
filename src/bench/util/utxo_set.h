// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_BENCH_UTIL_UTXO_SET_H
#define TARNWICK_BENCH_UTIL_UTXO_SET_H

#include <bench/util/temp_dir.h>
#include <coins.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <txdb.h>
#include <uint256.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

/**
 * A coins database of `coins` coins (about 1.5 outputs per transaction, witness key-hash scripts),
 * every `hit_every`-th paying to one of `hits` in turn, the rest to scripts of their own. The
 * database is compacted and read once before any measurement.
 */
struct BenchUtxoSet {
    BenchTempDir dir;
    std::unique_ptr<CCoinsViewDB> db;

    BenchUtxoSet(const char* tag, uint64_t coins, uint64_t hit_every, const std::vector<CScript>& hits) : dir{tag}
    {
        db = std::make_unique<CCoinsViewDB>(DBParams{.db_path = dir.path / "chainstate", .cache_size = size_t{64} << 20, .obfuscate_values = true},
                                            CoinsDBWriteOptions{});
        CCoinsViewCache cache{db.get()};
        uint64_t tx{0};
        for (uint64_t i = 0; i < coins; ++tx) {
            uint256 h;
            const uint64_t mixed{tx * 0x9e3779b97f4a7c15ULL};
            std::memcpy(h.data(), &mixed, sizeof(mixed));
            std::memcpy(h.data() + 8, &tx, sizeof(tx));
            for (uint32_t n = 0; n < (tx % 2 ? 1u : 2u) && i < coins; ++n, ++i) {
                const CScript script{i % hit_every == 0 ? hits[(i / hit_every) % hits.size()]
                                                        : CScript() << OP_0 << std::vector<unsigned char>(20, static_cast<unsigned char>(i))};
                cache.AddCoin(COutPoint{Txid::FromUint256(h), n}, Coin{CTxOut{static_cast<CAmount>(546 + i), script}, 1, false}, false);
            }
        }
        cache.SetBestBlock(uint256::ONE);
        if (!cache.Flush()) std::abort();
        db->CompactFull().wait();
        for (auto cursor = db->Cursor(); cursor->Valid(); cursor->Next()) {
            Coin coin;
            if (!cursor->GetValue(coin)) std::abort();
        }
    }
    ~BenchUtxoSet() { db.reset(); }
};

#endif // TARNWICK_BENCH_UTIL_UTXO_SET_H
