// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <util/fs.h>

#include <util/check.h>

std::string QuotePath(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '&') out += '&';
        out += c;
    }
    out += '"';
    return out;
}

namespace fsbridge {
FILE* fopen(const fs::path& p, const char* mode)
{
    return ::fopen(p.c_str(), mode);
}

fs::path AbsPathJoin(const fs::path& base, const fs::path& p)
{
    Assert(base.is_absolute());
    return p.empty() ? base : base / p;
}
} // namespace fsbridge
