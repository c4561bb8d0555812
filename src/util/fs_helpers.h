#ifndef TARNWICK_UTIL_FS_HELPERS_H
#define TARNWICK_UTIL_FS_HELPERS_H

#include <util/fs.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/** Flushes the stdio buffer and syncs the file's data to stable storage; false (logged) on failure. */
bool FileCommit(std::FILE* file);

/** Cuts or extends the open file to length bytes. */
bool TruncateOpenFile(std::FILE* file, uint64_t length);

/**
 * Makes the file cover [offset, offset + length). The space is reserved by the file system where it
 * can; otherwise only the part beyond the current end of the file is filled with zeros. Bytes
 * already in the file are never overwritten.
 */
void PreallocateFileRange(std::FILE* file, uint64_t offset, uint64_t length);

/** Opens the directory read-only, syncs it (so renames in it are durable) and closes it. */
void SyncDirectory(const fs::path& dirname);

/** Bytes always left free on the disk besides what a caller asks for: 50 MiB. */
static constexpr uint64_t MIN_DISK_SPACE_FREE = 52428800;

/** True when at least 50 MiB plus additional_bytes are available to this process on dir's file system. */
bool HasFreeDiskSpace(const fs::path& dir, uint64_t additional_bytes = 0);

/** The bytes available to this process on dir's file system, or nothing (errno set) when they cannot be read. */
std::optional<uint64_t> AvailableDiskSpace(const fs::path& dir);

/**
 * A directory held open while this object lives, so that its identity (device and inode) cannot pass
 * to another directory meanwhile: whether a path still names it tells whether the directory was
 * moved, removed, replaced (a link turned elsewhere included) or unmounted since. Throws
 * std::filesystem::filesystem_error when the directory cannot be opened. Safe to share between threads.
 */
class HeldDirectory
{
public:
    explicit HeldDirectory(const fs::path& dir);
    ~HeldDirectory();
    HeldDirectory(const HeldDirectory&) = delete;
    HeldDirectory& operator=(const HeldDirectory&) = delete;

    /** Whether path names this directory now, links followed. Never throws. */
    bool NamedBy(const fs::path& path) const;

private:
    int m_fd{-1};
    uint64_t m_device{0};
    uint64_t m_inode{0};
};

/**
 * Creates the directory with all missing parents. True when directories were created; false when the
 * path already is a directory (or a symbolic link to one). A file-system error is thrown as
 * std::filesystem::filesystem_error unless the path is a directory by then.
 */
bool CreateDirectoriesIfMissing(const fs::path& p);

/** True when p itself is a symbolic link; throws std::filesystem::filesystem_error when it cannot be examined. */
bool IsSymlinkPath(const fs::path& p);

/** What opening a file by name for reading came to. */
struct RegularFileOpen {
    int fd{-1};          //!< the open descriptor (close-on-exec, blocking), or -1
    uint64_t size{0};    //!< the file's size when it was opened
    int error{0};        //!< errno of a failed open or fstat; 0 when the open itself succeeded
    unsigned type{0};    //!< the S_IFMT bits of what stood at the name when it is not a regular file
    bool ok() const { return fd >= 0; }
    /** Why it failed: the system's text for the error ("No such file or directory"), or what stood
     *  there ("it is a named pipe, not a regular file"). Empty on success. */
    std::string ErrorText() const;
    /** True when nothing stands at the name (ENOENT), which most readers take as an empty store. */
    bool Missing() const { return error == ENOENT; }
};

/**
 * Opens an existing file by name without ever blocking in the open, whatever stands there: the open
 * is non-blocking and takes no controlling terminal, and anything but a regular file (a named pipe, a
 * device, a socket, a directory) is closed again and refused, so a planted FIFO or a link to a device
 * cannot hold the caller. Links are followed, as a user may keep a store elsewhere. read_write asks for
 * O_RDWR instead of O_RDONLY. On success the caller owns fd.
 */
RegularFileOpen OpenRegularFile(const fs::path& path, bool read_write = false);

/** OpenRegularFile as a stdio stream for binary reading ("rb", or "r+b" when read_write); null when it
 *  cannot be had, with *error (when given) set to RegularFileOpen::ErrorText(). */
std::FILE* OpenRegularFileStream(const fs::path& path, std::string* error = nullptr, bool read_write = false);

/**
 * Reads at most max_size bytes of a file (all of it by default). A longer file yields its first bytes
 * and success; an open or read error yields (false, empty). The open blocks on a FIFO: a name from
 * outside goes through OpenRegularFile instead.
 */
std::pair<bool, std::string> ReadFileBytes(const fs::path& filename,
                                           size_t max_size = std::numeric_limits<size_t>::max());

/** Writes data as the whole file (created or truncated); true only when all of it was written and closed. */
bool WriteFileBytes(const fs::path& filename, const std::string& data);

/** Renames src over dest in one step, replacing dest; false on any error. Never throws. */
bool RenameOver(const fs::path& src, const fs::path& dest);
/** Moves src to dest unless something already stands at dest (a file, a directory or a link): 0, or
 *  the error number (EEXIST for an occupied dest), src then left where it was. */
int MoveNoReplace(const fs::path& src, const fs::path& dest);
/** Swaps what stands at a and at b (files or directories) in one step: 0, or the error number
 *  (EINVAL, ENOSYS or EOPNOTSUPP where the file system cannot), nothing then changed. */
int ExchangePaths(const fs::path& a, const fs::path& b);
inline bool ReplaceFile(const fs::path& src, const fs::path& dest)
{
    return RenameOver(src, dest);
}

/** What CreateNewFile does about a file or link that already stands at its name. */
enum class IfPresent {
    FAIL,   //!< leaves it, and fails with EEXIST
    REMOVE, //!< unlinks it first: a link itself, never what it points to (a directory stays, and fails)
};

/**
 * Opens path for writing as a file this call creates, so that nothing written to it can land in
 * another file: the creation is exclusive and follows no link (O_CREAT | O_EXCL | O_NOFOLLOW,
 * close-on-exec; mode 0600 when private_file, else 0666 less the umask). A file or link that appears
 * at the name after the removal makes the creation fail. The descriptor, or -1 with errno set.
 */
int CreateNewFile(const fs::path& path, IfPresent if_present, bool private_file);

/** CreateNewFile as a stdio stream for binary writing; null with errno set (and nothing left at the
 *  name by this call). */
std::FILE* CreateNewFileStream(const fs::path& path, IfPresent if_present, bool private_file = false);

/** Opens an existing named pipe for writing (through a link too, as a pipe holds nothing to
 *  overwrite), never creating or truncating anything: whatever else stands at the name by then is
 *  left untouched and null returned, with errno set. Blocks until the pipe has a reader. */
std::FILE* OpenPipeForWriting(const fs::path& path);

/**
 * Replaces target with data so that a crash at any moment leaves either the old or the new file
 * whole: the bytes go to "<target>.tmp" (any file or link of that name removed first, then created
 * exclusively without following links; mode 0600 when private_file, else 0666 less the umask), are
 * synced, renamed over target, and target's directory is synced. False on any failure, with target
 * untouched and the temporary removed.
 */
bool WriteFileDurably(const fs::path& target, std::string_view data, bool private_file = false);

/** What writing a new file came to. */
enum class NewFileResult {
    WRITTEN,      //!< the whole file stands under its name, synced
    EXISTS,       //!< something already stood at the name; it was left as it was
    OPEN_FAILED,  //!< the temporary could not be created
    WRITE_FAILED, //!< a write, the sync, the close or the move failed
};

/**
 * A new file written in pieces under a temporary name beside its target and moved to the target only
 * when complete, never replacing anything there: a crash or a failure at any moment leaves either
 * nothing or the whole file under the target's name. The temporary "<target>.<pid>-<n>.tmp" is
 * created exclusively without following links (mode 0600 when private_file, else 0666 less the umask);
 * every write, the sync and the close are checked; the move refuses an existing target; the directory
 * is synced after it. A writer destroyed before a successful Commit removes its temporary.
 */
class NewFileWriter
{
public:
    NewFileWriter(fs::path target, bool private_file);
    ~NewFileWriter();
    NewFileWriter(const NewFileWriter&) = delete;
    NewFileWriter& operator=(const NewFileWriter&) = delete;

    /** Creates the temporary; false when it cannot be made. */
    bool Open();
    /** Appends bytes to the temporary; false when it is not open or any write so far failed. */
    bool Write(std::string_view bytes);
    /** Syncs and closes the temporary and moves it to the target; anything but WRITTEN removes it. */
    NewFileResult Commit();
    /** Closes and removes the temporary, if any. */
    void Discard();

private:
    fs::path m_target;
    fs::path m_tmp;
    bool m_private;
    int m_fd{-1};
    bool m_failed{false};
};

/** Writes data as a new file at target through a NewFileWriter: the same guarantees, in one call. */
NewFileResult WriteNewFileDurably(const fs::path& target, std::string_view data, bool private_file = false);

/** Nine characters rwxrwxrwx, "-" for a missing right, s/S for set-id and t/T for sticky. */
std::string FormatPermissions(fs::perms p);

/** "owner" 0600, "group" 0640, "all" 0644, or three or four octal digits; nothing otherwise. */
std::optional<fs::perms> ParsePermissionOption(const std::string& s);

/** Drops the file's pages from the page cache, then closes it; the close result. */
int CloseAndDropCache(std::FILE* file);

/** The calling thread's I/O priority, or -1. */
int GetIoPriority();
/** Sets the calling thread's I/O priority; 0, or -1 on failure. */
int SetIoPriority(int ioprio);
/** Idle class (3), level 7. */
static constexpr int IOPRIO_IDLE = (3 << 13) | 7;
/** Sets the idle I/O class; 0, or -1 on failure. */
int SetIoPriorityIdle();

namespace util {
enum class LockResult {
    Success,
    ErrorWrite,
    ErrorLock,
};

/**
 * Takes an exclusive lock on directory/lockfile_name for this process (kept until exit, or released
 * again at once when probe_only). Taking a lock this process already holds succeeds.
 */
[[nodiscard]] LockResult LockDirectory(const fs::path& directory, const std::string& lockfile_name,
                                       bool probe_only = false);

} // namespace util

#endif // TARNWICK_UTIL_FS_HELPERS_H
