#ifndef TARNWICK_UTIL_FS_WRITABLE_H
#define TARNWICK_UTIL_FS_WRITABLE_H

#include <util/fs.h>

/** True when a new file can be created in the directory: creates ".tmp_<random number>" exclusively,
 *  then closes and removes it. Throws std::runtime_error "Path <dir> is not a directory" when the path
 *  is not a directory. */
bool IsDirectoryWritable(const fs::path& directory);

#endif // TARNWICK_UTIL_FS_WRITABLE_H
