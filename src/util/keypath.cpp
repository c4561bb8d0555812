/*
 * Converts key paths between step vectors and text; the parser accepts both hardened marks, so it
 * reads back WriteHdKeypath's output under either setting.
 */
#include <util/keypath.h>

#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/string.h>

std::string FormatHdKeypath(const KeyPath& path, bool apostrophe)
{
    std::string out;
    for (const uint32_t step : path) {
        out += strprintf("/%i", step & ~HARDENED_BIT);
        // Step 0x8000002C becomes "/44h", or "/44'" with apostrophe.
        if (step & HARDENED_BIT) out += apostrophe ? '\'' : 'h';
    }
    return out;
}

std::string WriteHdKeypath(const KeyPath& path, bool apostrophe)
{
    return "m" + FormatHdKeypath(path, apostrophe);
}

bool ParseHdKeypath(std::string_view text, KeyPath& out)
{
    KeyPath path;
    bool first = true;
    for (const auto& element : util::SplitOnAnyOf(text, "/")) {
        const bool is_first = first;
        first = false;
        // The prefix is optional: "m/0/1" and "0/1" give the same path.
        if (element == "m") {
            if (!is_first) return false;
            continue;
        }
        std::string_view index{element};
        uint32_t step = 0;
        if (!index.empty() && (index.back() == '\'' || index.back() == 'h')) {
            step = HARDENED_BIT;
            index.remove_suffix(1);
        }
        uint32_t number;
        // Bit 31 may come only from the mark, so "2147483648" fails instead of passing as hardened
        // 0; a lone "h" is empty by now.
        if (index.empty() || !ParseUInt32Strict(index, &number) || number >= HARDENED_BIT) return false;
        path.push_back(step | number);
    }
    out = std::move(path);
    return true;
}
