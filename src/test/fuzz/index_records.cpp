// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The index database records read back from disk: the best-block locator ('B') and the
// transaction position ('t' + txid). A value that parses must serialize back to the bytes it used.

#include <test/fuzz/fuzz.h>

#include <index/disktxpos.h>
#include <primitives/block.h>
#include <serialize.h>
#include <streams.h>

#include <ios>
#include <span>
#include <vector>

TW_FUZZ_TARGET(index_records)
{
    if (buffer.empty()) return;
    // The first byte picks the record kind, the rest is its value.
    const bool locator_record{(buffer[0] & 1) == 0};
    const std::span<const uint8_t> value{buffer.subspan(1)};
    DataStream s{value};
    if (locator_record) {
        CBlockLocator locator;
        try {
            s >> locator;
        } catch (const std::ios_base::failure&) {
            return;
        }
        DataStream out;
        out << locator;
        const size_t used{value.size() - s.size()};
        // The version field is written as the fixed value, whatever was read.
        FUZZ_ASSERT(out.size() == used);
        CBlockLocator again;
        out >> again;
        FUZZ_ASSERT(again.vHave == locator.vHave);
    } else {
        TxDiskPos pos;
        try {
            s >> pos;
        } catch (const std::ios_base::failure&) {
            return;
        }
        FUZZ_ASSERT(pos.nFile >= 0);
        DataStream out;
        out << pos;
        const size_t used{value.size() - s.size()};
        FUZZ_ASSERT(out.size() == used);
        FUZZ_ASSERT(std::equal(out.begin(), out.end(), reinterpret_cast<const std::byte*>(value.data())));
        TxDiskPos again;
        out >> again;
        FUZZ_ASSERT(again == pos);
    }
}
