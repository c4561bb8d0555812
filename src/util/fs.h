// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_UTIL_FS_H
#define TARNWICK_UTIL_FS_H

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

/** Paths and file-system access. Paths are kept in the platform's byte form, which on this
 *  platform is the UTF-8 text itself. */
namespace fs {

using namespace std::filesystem;

/** The path type of all file handling: std::filesystem::path whose joins and suffixes give back
 *  this type, so chained path arithmetic keeps it. */
class path : public std::filesystem::path
{
public:
    using std::filesystem::path::path;
    path() = default;
    path(const std::filesystem::path& p) : std::filesystem::path(p) {}
    path(std::filesystem::path&& p) : std::filesystem::path(std::move(p)) {}

    path& operator=(const std::filesystem::path& p)
    {
        std::filesystem::path::operator=(p);
        return *this;
    }

    /** Joins; an absolute right-hand side replaces the left one. */
    path& operator/=(const std::filesystem::path& p)
    {
        std::filesystem::path::operator/=(p);
        return *this;
    }
    /** Appends text to the last element, e.g. ".tmp" to a file name. */
    path& operator+=(std::string_view suffix)
    {
        std::filesystem::path::operator+=(suffix);
        return *this;
    }

    path parent_path() const { return std::filesystem::path::parent_path(); }
    path filename() const { return std::filesystem::path::filename(); }
    path stem() const { return std::filesystem::path::stem(); }
    path extension() const { return std::filesystem::path::extension(); }
    path lexically_normal() const { return std::filesystem::path::lexically_normal(); }
    path lexically_relative(const std::filesystem::path& base) const
    {
        return std::filesystem::path::lexically_relative(base);
    }

    /** The path as UTF-8 text. */
    std::string utf8string() const { return std::filesystem::path::string(); }
};

inline path operator/(path lhs, const std::filesystem::path& rhs)
{
    lhs /= rhs;
    return lhs;
}
inline path operator/(path lhs, const char* rhs)
{
    lhs /= std::filesystem::path(rhs);
    return lhs;
}
inline path operator/(path lhs, const std::string& rhs)
{
    lhs /= std::filesystem::path(rhs);
    return lhs;
}
inline path operator+(path lhs, std::string_view suffix)
{
    lhs += suffix;
    return lhs;
}

/** The plain text of a path, as shown in messages. */
inline std::string PathToString(const path& p) { return p.string(); }
/** The path whose text is `s`. */
inline path PathFromString(const std::string& s) { return path(s); }
/** The path whose UTF-8 form is `utf8`. */
inline path u8path(std::string_view utf8) { return path(std::string{utf8}); }
inline path MakePathFromString(std::string_view utf8) { return u8path(utf8); }
inline path PathFromUtf8Text(std::string_view utf8) { return u8path(utf8); }

} // namespace fs

/** A path's text in double quotes, with each '"' or '&' inside preceded by '&'. */
std::string QuotePath(std::string_view text);

namespace fsbridge {
/** Opens a path as a C stdio stream with a mode text such as "rb", "rb+", "wb", "wbx" or "a";
 *  null on failure. */
FILE* fopen(const fs::path& p, const char* mode);
inline FILE* OpenFile(const fs::path& p, const char* mode) { return fsbridge::fopen(p, mode); }

/** A file opener that tests can replace. */
using FopenFn = std::function<FILE*(const fs::path&, const char*)>;

/** `base` joined with `p`: `base` itself when `p` is empty, `p` alone when it is absolute.
 *  `base` must be absolute; anything else is a programming error that aborts. */
fs::path AbsPathJoin(const fs::path& base, const fs::path& p);
} // namespace fsbridge

#endif // TARNWICK_UTIL_FS_H
