// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_SNAPSHOT_WRITER_H
#define TARNWICK_TEST_UTIL_SNAPSHOT_WRITER_H

#include <coins.h>
#include <kernel/chainparams.h>
#include <node/utxo_snapshot.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>
#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <utility>
#include <vector>

/** One unspent output of a snapshot, as the file carries it. */
struct TestSnapshotCoin {
    COutPoint outpoint;
    Coin coin;
};

/** Every coin of the view, in its cursor's order (which keeps the outputs of a transaction together). */
inline std::vector<TestSnapshotCoin> TestSnapshotCoins(const CCoinsView& view)
{
    std::vector<TestSnapshotCoin> coins;
    std::unique_ptr<CCoinsViewCursor> cursor{view.Cursor()};
    for (; cursor && cursor->Valid(); cursor->Next()) {
        TestSnapshotCoin entry;
        if (!cursor->GetKey(entry.outpoint) || !cursor->GetValue(entry.coin)) break;
        coins.push_back(std::move(entry));
    }
    return coins;
}

/** The coin groups of a snapshot file: one group per run of coins sharing a transaction id. */
inline void TestSnapshotWriteGroups(DataStream& out, std::span<const TestSnapshotCoin> coins)
{
    size_t i{0};
    while (i < coins.size()) {
        size_t end{i};
        while (end < coins.size() && coins[end].outpoint.hash == coins[i].outpoint.hash) ++end;
        out << coins[i].outpoint.hash;
        WriteCompactSize(out, end - i);
        for (; i < end; ++i) {
            WriteCompactSize(out, coins[i].outpoint.n);
            out << coins[i].coin;
        }
    }
}

/** A whole snapshot file: the metadata record (with coin_count, which a test may set to lie), then
 *  the groups. */
inline DataStream TestSnapshotBytes(const MessageStartChars& message_start, const uint256& base, std::span<const TestSnapshotCoin> coins,
                                    std::optional<uint64_t> coin_count = std::nullopt)
{
    DataStream out;
    out << node::SnapshotMetadata{message_start, base, coin_count.value_or(coins.size())};
    TestSnapshotWriteGroups(out, coins);
    return out;
}

/** Writes the bytes to path; false when the file cannot be written. */
inline bool TestSnapshotWriteFile(const fs::path& path, std::span<const std::byte> bytes)
{
    AutoFile file{fsbridge::fopen(path, "wb")};
    if (file.IsNull()) return false;
    file.write(bytes);
    return file.fclose() == 0;
}

#endif // TARNWICK_TEST_UTIL_SNAPSHOT_WRITER_H
