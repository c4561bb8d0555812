/*
 * Tests write access by attempting it, so a read-only mount gives false just as missing permission
 * does.
 */
#include <util/fs_writable.h>

#include <random.h>
#include <tinyformat.h>

#include <cstdio>
#include <stdexcept>
#include <system_error>

bool IsDirectoryWritable(const fs::path& directory)
{
    std::error_code ec;
    if (!fs::is_directory(directory, ec)) {
        throw std::runtime_error(strprintf("Path %s is not a directory", fs::PathToString(directory)));
    }
    const fs::path tmp = directory / fs::PathFromString(strprintf(".tmp_%d", FastRandomContext().rand64()));
    // The x flag refuses an existing name, so the removal below deletes only this call's file.
    FILE* file = fsbridge::fopen(tmp, "wbx");
    if (!file) return false;
    std::fclose(file);
    fs::remove(tmp, ec);
    return true;
}
