// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// A wallet key dump file handed to importwallet: any bytes, read line by line as the import reads it.
// The reader never fails and never crashes: every key it keeps is valid, every script non-empty, no
// more entries than lines, the lowest time never above the start nor above any key's time; every
// label it reads escapes back to a field that reads as the same label.

#include <test/fuzz/fuzz.h>

#include <key.h>
#include <wallet/key_dump.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace {
void InitWalletKeyDump()
{
    FuzzInitCommon();
    ECC_Start();
}
} // namespace

TW_FUZZ_TARGET_INIT(wallet_key_dump, InitWalletKeyDump)
{
    const std::string_view text{reinterpret_cast<const char*>(buffer.data()), buffer.size()};
    constexpr int64_t START{1'700'000'000};
    wallet::KeyDumpContents contents;
    contents.lowest_time = START;
    size_t lines{0};
    for (size_t begin = 0; begin <= text.size(); ++lines) {
        const size_t end{std::min(text.find('\n', begin), text.size())};
        wallet::ReadKeyDumpLine(text.substr(begin, end - begin), contents);
        begin = end + 1;
    }
    FUZZ_ASSERT(contents.keys.size() + contents.scripts.size() <= lines);
    FUZZ_ASSERT(contents.lowest_time <= START);
    for (const wallet::DumpedKey& key : contents.keys) {
        FUZZ_ASSERT(key.key.IsValid());
        FUZZ_ASSERT(contents.lowest_time <= key.time);
        const std::string escaped{wallet::EscapeDumpLabel(key.label)};
        FUZZ_ASSERT(escaped.find_first_of(" \n") == std::string::npos);
        FUZZ_ASSERT(wallet::UnescapeDumpLabel(escaped) == key.label);
    }
    for (const wallet::DumpedScript& script : contents.scripts) {
        FUZZ_ASSERT(!script.script.empty());
        if (script.time > 0) FUZZ_ASSERT(contents.lowest_time <= script.time);
    }
    // The escape of any bytes reads back as those bytes.
    FUZZ_ASSERT(wallet::UnescapeDumpLabel(wallet::EscapeDumpLabel(text)) == text);
}
