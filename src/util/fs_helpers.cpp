/*
 * Performs file-system work on top of POSIX and stdio: syncing and preallocating open files,
 * opening only the expected kind of file, durable writes, permission text, I/O priority and
 * directory locks. Durable writes follow one path: CreateNewFile makes a temporary beside the
 * target, WriteAll fills it, it is synced, closed and renamed into place, and SyncDirectory then
 * makes the new name last. WriteFileDurably replaces an existing target, while NewFileWriter goes
 * through MoveNoReplace and leaves one alone. The process-wide state is the counter behind
 * temporary names and the mutex-guarded map of held directory locks.
 */
#include <util/fs_helpers.h>

#include <logging.h>
#include <util/durable_steps.h>
#include <util/syserror.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

bool FileCommit(std::FILE* file)
{
    // Moves stdio's buffer into the kernel first; fdatasync sees only what the kernel already has.
    if (std::fflush(file) != 0) {
        LogError("fflush failed: %s\n", SystemErrorText(errno));
        return false;
    }
    // Some file systems cannot sync (EINVAL); nothing more can be done for them.
    if (fdatasync(fileno(file)) != 0 && errno != EINVAL) {
        LogError("fdatasync failed: %s\n", SystemErrorText(errno));
        return false;
    }
    return true;
}

bool TruncateOpenFile(std::FILE* file, uint64_t length)
{
    // Buffered bytes beyond the new end would otherwise come back on the next flush.
    if (std::fflush(file) != 0) return false;
    return ftruncate(fileno(file), static_cast<off_t>(length)) == 0;
}

void PreallocateFileRange(std::FILE* file, uint64_t offset, uint64_t length)
{
    if (length == 0) return;
    // Buffered bytes must reach the file first, or the size read below would be too small and
    // zeros could be written where those bytes belong.
    std::fflush(file);
    const int fd = fileno(file);
    // Reservation does not touch existing bytes. posix_fallocate is not used directly because its
    // emulation on file systems without reservation writes into the range.
    if (fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0) return;

    // No reservation here: extend the file with zeros, but only beyond its current end.
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    const uint64_t end = offset + length;
    // Starts at whichever is later, the range or the current end, so existing data is never
    // overwritten. With offset 100, length 50 and a file of 120 bytes, pos is 120, end is 150 and
    // 30 zeros are written. A file already reaching 150 gets none.
    uint64_t pos = std::max<uint64_t>(offset, static_cast<uint64_t>(st.st_size));
    static const char zeros[65536] = {};
    while (pos < end) {
        const size_t now = static_cast<size_t>(std::min<uint64_t>(sizeof(zeros), end - pos));
        // pwrite leaves the descriptor's own position alone. An error other than an interruption
        // ends the attempt silently, since preallocation is best effort and reports nothing.
        const ssize_t written = pwrite(fd, zeros, now, static_cast<off_t>(pos));
        if (written <= 0) {
            if (written < 0 && errno == EINTR) continue;
            return;
        }
        pos += static_cast<uint64_t>(written);
    }
}

// Makes names created or renamed in the directory survive a crash; syncing a file does not by
// itself cover its directory entry. Failures are not reported.
void SyncDirectory(const fs::path& dirname)
{
    const int fd = open(dirname.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

bool HasFreeDiskSpace(const fs::path& dir, uint64_t additional_bytes)
{
    const std::optional<uint64_t> available{AvailableDiskSpace(dir)};
    if (!available) return false;
    // Added in 128 bits, because the reserve plus a request near 2^64 would wrap in 64 bits and
    // make a huge request appear to fit. An unknown amount of free space counts as not enough.
    return *available >= static_cast<unsigned __int128>(MIN_DISK_SPACE_FREE) + additional_bytes;
}

std::optional<uint64_t> AvailableDiskSpace(const fs::path& dir)
{
    struct statvfs st;
    if (statvfs(dir.c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The product is
    // formed in 128 bits and capped at the 64-bit maximum instead of wrapping.
    const unsigned __int128 available = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
    return static_cast<uint64_t>(std::min<unsigned __int128>(available, std::numeric_limits<uint64_t>::max()));
}

// Keeps the directory open for the object's lifetime. While the descriptor is open the inode
// number cannot be given to another directory, so the device and inode pair stays a valid identity
// for NamedBy.
HeldDirectory::HeldDirectory(const fs::path& dir)
{
    do {
        m_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (m_fd < 0 && errno == EINTR);
    if (m_fd < 0) throw fs::filesystem_error{"cannot open directory", dir, std::error_code{errno, std::generic_category()}};
    // Taken from the descriptor, not the name, so that it is the directory now held.
    struct stat st;
    if (::fstat(m_fd, &st) != 0) {
        // errno is saved before close can change it. The descriptor is closed by hand because a
        // destructor does not run for an object whose constructor throws.
        const int err{errno};
        ::close(m_fd);
        throw fs::filesystem_error{"cannot examine directory", dir, std::error_code{err, std::generic_category()}};
    }
    m_device = static_cast<uint64_t>(st.st_dev);
    m_inode = static_cast<uint64_t>(st.st_ino);
}

HeldDirectory::~HeldDirectory()
{
    ::close(m_fd);
}

// True while the path still leads to the held directory, even through a symbolic link, since stat
// follows links. A directory that was moved away and recreated under the same name has another
// inode and gives false.
bool HeldDirectory::NamedBy(const fs::path& path) const
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && static_cast<uint64_t>(st.st_dev) == m_device && static_cast<uint64_t>(st.st_ino) == m_inode;
}

bool CreateDirectoriesIfMissing(const fs::path& p)
{
    try {
        // True when a directory was created, false when it was already there.
        return fs::create_directories(p);
    } catch (const fs::filesystem_error&) {
        // Another process may have made it meanwhile; only a path that still is no directory fails.
        if (!fs::exists(p) || !fs::is_directory(p)) throw;
    }
    return false;
}

bool IsSymlinkPath(const fs::path& p)
{
    // symlink_status looks at the link itself, so a dangling link counts as one. A path that does
    // not exist gives false.
    return fs::is_symlink(fs::symlink_status(p));
}

std::string RegularFileOpen::ErrorText() const
{
    if (ok()) return {};
    // An errno takes precedence; the file type is consulted only when the system calls succeeded
    // but found something other than a regular file.
    if (error != 0) return SystemErrorText(error);
    switch (type) {
    case S_IFIFO: return "it is a named pipe, not a regular file";
    case S_IFCHR: return "it is a character device, not a regular file";
    case S_IFBLK: return "it is a block device, not a regular file";
    case S_IFSOCK: return "it is a socket, not a regular file";
    case S_IFDIR: return "it is a directory, not a regular file";
    default: return "it is not a regular file";
    }
}

RegularFileOpen OpenRegularFile(const fs::path& path, bool read_write)
{
    RegularFileOpen result;
    // Non-blocking, so that a FIFO nobody writes (or a device that waits) cannot hold the open.
    const int fd = ::open(path.c_str(), (read_write ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        result.error = errno;
        ::close(fd);
        return result;
    }
    // The type is checked on the open descriptor rather than by name, so the file examined is the
    // one that will be used, whatever happens to the path meanwhile.
    if (!S_ISREG(st.st_mode)) {
        result.type = static_cast<unsigned>(st.st_mode & S_IFMT);
        ::close(fd);
        return result;
    }
    // Reads of a regular file never wait for a writer; blocking again keeps stdio's reads plain.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        result.error = errno;
        ::close(fd);
        return result;
    }
    // Set only after every check has passed. The failure paths have closed the descriptor and
    // leave none in the result; on success the caller owns it.
    result.fd = fd;
    result.size = static_cast<uint64_t>(st.st_size);
    return result;
}

std::FILE* OpenRegularFileStream(const fs::path& path, std::string* error, bool read_write)
{
    const RegularFileOpen opened = OpenRegularFile(path, read_write);
    if (!opened.ok()) {
        if (error) *error = opened.ErrorText();
        return nullptr;
    }
    // The stream takes over the descriptor, and closing the stream closes both. If fdopen fails
    // there is no such owner, so the descriptor is closed here. Neither mode truncates the file.
    std::FILE* file = ::fdopen(opened.fd, read_write ? "r+b" : "rb");
    if (file == nullptr) {
        if (error) *error = SystemErrorText(errno);
        ::close(opened.fd);
    }
    return file;
}

std::pair<bool, std::string> ReadFileBytes(const fs::path& filename, size_t max_size)
{
    std::FILE* f = std::fopen(filename.c_str(), "rb");
    if (f == nullptr) return {false, {}};
    std::string out;
    char buf[128];
    // Reads at most max_size bytes and reports success even if the file is longer, so a caller
    // that must detect excess has to ask for one byte more than it accepts. With max_size 200 the
    // requests are 128 and then 72 bytes.
    while (out.size() < max_size) {
        const size_t want = std::min(sizeof(buf), max_size - out.size());
        const size_t n = std::fread(buf, 1, want, f);
        out.append(buf, n);
        // A short read means end of file or an error; ferror below tells them apart.
        if (n != want) break;
    }
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return {false, {}};
    return {true, std::move(out)};
}

bool WriteFileBytes(const fs::path& filename, const std::string& data)
{
    std::FILE* f = std::fopen(filename.c_str(), "wb");
    if (f == nullptr) return false;
    const bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose flushes the remaining buffer, so a full disk may show only here. It runs whether or
    // not the write succeeded, so the stream is not leaked.
    const bool closed = std::fclose(f) == 0;
    return written && closed;
}

bool RenameOver(const fs::path& src, const fs::path& dest)
{
    std::error_code ec;
    fs::rename(src, dest, ec);
    return !ec;
}

int MoveNoReplace(const fs::path& src, const fs::path& dest)
{
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Returns the errno itself, not -1. These three codes mean the flag is not supported and lead
    // to the fallback; others, such as EEXIST for a taken destination, are final.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    // File systems without the no-replace rename: a hard link never replaces either.
    if (::link(src.c_str(), dest.c_str()) != 0) return errno;
    ::unlink(src.c_str());
    return 0;
}

int ExchangePaths(const fs::path& a, const fs::path& b)
{
    // Swaps the two names in one atomic step; both must exist. Returns 0 or the errno, with no
    // fallback.
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

namespace {

/** Writes every byte, resuming after interruptions; false on any error or a write that makes no progress. */
bool WriteAll(int fd, std::string_view data)
{
    for (size_t done = 0; done < data.size();) {
        // write may accept fewer bytes than asked, so each round continues after those already
        // taken. Empty data succeeds without a call.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

//! Makes the temporary names of one process distinct.
std::atomic<unsigned> g_new_file_counter{0};

/** Tries that many names before giving up on creating a temporary. */
constexpr int NEW_FILE_NAME_ATTEMPTS{100};

} // namespace

int CreateNewFile(const fs::path& path, IfPresent if_present, bool private_file)
{
    // A name that is already absent is fine, hence the ENOENT exception.
    if (if_present == IfPresent::REMOVE && ::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    // O_EXCL makes creation fail with EEXIST if anything holds the name, a symbolic link included,
    // so an existing file is never opened. The mode is further narrowed by the process's umask.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, private_file ? 0600 : 0666);
}

std::FILE* CreateNewFileStream(const fs::path& path, IfPresent if_present, bool private_file)
{
    const int fd{CreateNewFile(path, if_present, private_file)};
    if (fd < 0) return nullptr;
    std::FILE* file{::fdopen(fd, "wb")};
    if (file == nullptr) {
        // The file was created by this call, so it is removed again. errno is kept across the
        // cleanup so that the caller sees why fdopen failed.
        const int err{errno};
        ::close(fd);
        ::unlink(path.c_str());
        errno = err;
    }
    return file;
}

std::FILE* OpenPipeForWriting(const fs::path& path)
{
    // No O_CREAT and no O_TRUNC: should the pipe have been replaced by a file (or a link to one)
    // since the caller looked, that file is opened without a byte of it changed, and closed again.
    const int fd{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        ::close(fd);
        errno = EEXIST;
        return nullptr;
    }
    std::FILE* file{::fdopen(fd, "wb")};
    if (file == nullptr) {
        const int err{errno};
        ::close(fd);
        errno = err;
    }
    return file;
}

bool WriteFileDurably(const fs::path& target, std::string_view data, bool private_file)
{
    fs::path tmp = target;
    tmp += ".tmp";
    // A stale temporary (or a link planted under its name) from an earlier attempt is removed rather
    // than followed or reused.
    const int fd = CreateNewFile(tmp, IfPresent::REMOVE, private_file);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, data);
    // The data must be on disk before the rename; otherwise a crash could leave the target's name
    // on an empty or partial file. Until the rename, the old target stays untouched.
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && !RenameOver(tmp, target)) ok = false;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    // A bare file name has an empty parent path, which stands for the current directory.
    fs::path dir = target.parent_path();
    SyncDirectory(dir.empty() ? fs::path(".") : dir);
    return true;
}

std::string FormatPermissions(fs::perms p)
{
    using fs::perms;
    const auto has = [p](perms bit) { return (p & bit) != perms::none; };
    std::string s(9, '-');
    if (has(perms::owner_read)) s[0] = 'r';
    if (has(perms::owner_write)) s[1] = 'w';
    if (has(perms::owner_exec)) s[2] = 'x';
    // The special bits share the execute columns and so must come after them: lower case means
    // execute is set too, upper case that it is not. Mode 4755 gives "rwsr-xr-x", and 1644 gives
    // "rw-r--r-T".
    if (has(perms::set_uid)) s[2] = has(perms::owner_exec) ? 's' : 'S';
    if (has(perms::group_read)) s[3] = 'r';
    if (has(perms::group_write)) s[4] = 'w';
    if (has(perms::group_exec)) s[5] = 'x';
    if (has(perms::set_gid)) s[5] = has(perms::group_exec) ? 's' : 'S';
    if (has(perms::others_read)) s[6] = 'r';
    if (has(perms::others_write)) s[7] = 'w';
    if (has(perms::others_exec)) s[8] = 'x';
    if (has(perms::sticky_bit)) s[8] = has(perms::others_exec) ? 't' : 'T';
    return s;
}

std::optional<fs::perms> ParsePermissionOption(const std::string& s)
{
    using fs::perms;
    if (s == "owner") return perms::owner_read | perms::owner_write;
    if (s == "group") return perms::owner_read | perms::owner_write | perms::group_read;
    if (s == "all") return perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
    if (s.size() != 3 && s.size() != 4) return std::nullopt;
    unsigned value = 0;
    for (char c : s) {
        if (c < '0' || c > '7') return std::nullopt;
        // Reads the digits as octal: "640" goes 6, 52, 416, which is 0640. Four digits give at
        // most 07777, so value cannot overflow.
        value = value * 8 + static_cast<unsigned>(c - '0');
    }
    return static_cast<perms>(value);
}

int CloseAndDropCache(std::FILE* file)
{
    // Must precede fclose, which invalidates the descriptor. Offset and length 0 cover the whole
    // file. This is only advice, and pages not yet written back are not dropped, so its result is
    // ignored.
    posix_fadvise(fileno(file), 0, 0, POSIX_FADV_DONTNEED);
    return std::fclose(file);
}

namespace {
constexpr int IOPRIO_WHO_PROCESS = 1; // with who = 0: the calling thread
} // namespace

int GetIoPriority()
{
    return static_cast<int>(syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, 0));
}

int SetIoPriority(int ioprio)
{
    return static_cast<int>(syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, ioprio));
}

int SetIoPriorityIdle()
{
    return SetIoPriority(IOPRIO_IDLE);
}

namespace util {
namespace {
/** An open lock file whose write lock this process holds. */
class FileLock
{
    int m_fd{-1};

public:
    // A failed open is not reported here; TryLock finds m_fd negative and reads the errno left
    // behind, so nothing may change errno between the two.
    explicit FileLock(const fs::path& file) : m_fd{open(file.c_str(), O_RDWR | O_CLOEXEC)} {}
    ~FileLock()
    {
        if (m_fd >= 0) close(m_fd);
    }
    // A copy would close the same descriptor twice and release the lock early.
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    /** Errno of the failure, or 0 when the lock was taken. */
    int TryLock()
    {
        if (m_fd < 0) return errno ? errno : EBADF;
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // F_SETLK does not wait: a lock held by another process fails at once. Start and length
        // are zero, which covers the whole file.
        if (fcntl(m_fd, F_SETLK, &lock) == -1) return errno;
        return 0;
    }
};

std::mutex g_dir_locks_mutex;
// Keyed by the lock file's path text. Entries are never erased, so a lock lasts as long as the
// process.
std::map<std::string, std::unique_ptr<FileLock>> g_dir_locks;
} // namespace

LockResult LockDirectory(const fs::path& directory, const std::string& lockfile_name, bool probe_only)
{
    std::lock_guard<std::mutex> lock(g_dir_locks_mutex);
    const fs::path pathLockFile = directory / lockfile_name;

    // Must come before the file is opened below. These locks belong to the process, and closing
    // any descriptor of the file drops them, so the fopen and fclose pair would release a lock
    // already held.
    if (g_dir_locks.count(pathLockFile.string())) return LockResult::Success;

    // Create the lock file if it is not there yet.
    std::FILE* file = std::fopen(pathLockFile.c_str(), "a");
    if (file) std::fclose(file);
    if (!file) return LockResult::ErrorWrite;

    errno = 0;
    auto lock_holder = std::make_unique<FileLock>(pathLockFile);
    if (const int err = lock_holder->TryLock(); err != 0) {
        LogError("Error while attempting to lock directory %s: %s\n", fs::PathToString(directory),
                 SystemErrorText(err));
        return LockResult::ErrorLock;
    }
    // When only probing, lock_holder is destroyed on return, which closes the file and releases
    // the lock again.
    if (!probe_only) {
        g_dir_locks.emplace(pathLockFile.string(), std::move(lock_holder));
    }
    return LockResult::Success;
}
} // namespace util

NewFileWriter::NewFileWriter(fs::path target, bool private_file)
    : m_target{std::move(target)}, m_private{private_file} {}

NewFileWriter::~NewFileWriter() { Discard(); }

bool NewFileWriter::Open()
{
    // A second call keeps the temporary already open.
    if (m_fd >= 0) return true;
    for (int attempt = 0; attempt < NEW_FILE_NAME_ATTEMPTS; ++attempt) {
        fs::path tmp = m_target;
        // For target "a", process 42 and counter 7 this gives "a.42-7.tmp". It lies in the
        // target's directory, so the final rename stays within one file system.
        tmp += "." + std::to_string(::getpid()) + "-" + std::to_string(g_new_file_counter++) + ".tmp";
        const int fd = CreateNewFile(tmp, IfPresent::FAIL, m_private);
        if (fd >= 0) {
            m_fd = fd;
            m_tmp = std::move(tmp);
            return true;
        }
        // Another file (a leftover of a killed process with this pid) holds the name: take the next.
        if (errno != EEXIST) return false;
    }
    return false;
}

bool NewFileWriter::Write(std::string_view bytes)
{
    if (m_fd < 0 || m_failed) return false;
    // A failure is remembered: later writes are refused and Commit will not publish the incomplete
    // file.
    if (!WriteAll(m_fd, bytes)) m_failed = true;
    return !m_failed;
}

NewFileResult NewFileWriter::Commit()
{
    if (m_fd < 0) return NewFileResult::OPEN_FAILED;
    bool ok = !m_failed && ::fsync(m_fd) == 0;
    if (ok) util::NoteDurableStep(util::DurableStep::FILE_SYNC, m_tmp);
    // Closed whatever came before, and m_fd is reset at once so that Discard does not close it a
    // second time.
    if (::close(m_fd) != 0) ok = false;
    m_fd = -1;
    if (!ok) {
        Discard();
        return NewFileResult::WRITE_FAILED;
    }
    const int err = MoveNoReplace(m_tmp, m_target);
    if (err != 0) {
        Discard();
        return err == EEXIST ? NewFileResult::EXISTS : NewFileResult::WRITE_FAILED;
    }
    // The temporary name no longer exists after the move; clearing it keeps the destructor's
    // Discard from unlinking that name.
    m_tmp.clear();
    util::NoteDurableStep(util::DurableStep::RENAME, m_target);
    const fs::path dir = m_target.parent_path();
    SyncDirectory(dir.empty() ? fs::path(".") : dir);
    util::NoteDurableStep(util::DurableStep::DIRECTORY_SYNC, dir);
    return NewFileResult::WRITTEN;
}

// Can be called in any state and repeatedly: each resource is released only if present and then
// marked as gone. After a successful Commit it does nothing.
void NewFileWriter::Discard()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_tmp.empty()) {
        ::unlink(m_tmp.c_str());
        m_tmp.clear();
    }
}

NewFileResult WriteNewFileDurably(const fs::path& target, std::string_view data, bool private_file)
{
    NewFileWriter writer{target, private_file};
    if (!writer.Open()) return NewFileResult::OPEN_FAILED;
    // The result can be ignored because the writer remembers a failure and Commit then returns
    // WRITE_FAILED.
    writer.Write(data);
    return writer.Commit();
}
