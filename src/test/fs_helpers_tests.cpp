/*
 * Runs the file helpers against a real file system and checks both what changed and what had to
 * stay as it was. Tests that touch files start with their own TempDir, put files, links, pipes or
 * directories in it, call a helper, then read contents, permissions or the directory listing back.
 * Link targets holding known text show whether a write went through a link. Where the state
 * belongs to a process (a system call filter, a record lock), a forked child takes one side and
 * reports by exit status or pipe.
 */
#include <util/fs_helpers.h>

#include <logging.h>
#include <streams.h>
#include <test/util/tempdir.h>
#include <util/syserror.h>

#include <test/util/logcapture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/** Collects the log lines written while it exists. */

TEST(FsHelpersTest, PreallocateNeverOverwritesData)
{
    TempDir dir{"tw_fsh"};
    const fs::path p = dir / "blk.dat";
    std::FILE* f = std::fopen(p.c_str(), "wb+");
    ASSERT_NE(f, nullptr);
    const std::string data(1000, 'D');
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size()); // still in the stdio buffer
    // A range reaching back over written (even unflushed) bytes leaves them as they are.
    PreallocateFileRange(f, 500, 3596);
    ASSERT_EQ(std::fclose(f), 0);
    const auto [ok, content] = ReadFileBytes(p);
    ASSERT_TRUE(ok);
    // The range ends at 500 + 3596 = 4096, which becomes the file size. Bytes 500 to 999 lie in
    // both the range and the data and must still be 'D', so 4096 - 1000 = 3096 zeros follow.
    ASSERT_EQ(content.size(), 4096u);
    EXPECT_EQ(content.substr(0, 1000), data);
    EXPECT_EQ(content.substr(1000), std::string(3096, '\0'));
}

// The child is needed because an installed seccomp filter cannot be taken off again: in this
// process it would make fallocate fail for every later test. The child has no way to report a
// gtest failure to the parent, so it uses exit codes.
TEST(FsHelpersTest, PreallocateFallbackFillsOnlyPastTheEnd)
{
    // In a child process where the file system "cannot reserve" (fallocate fails), the range is
    // extended with zeros beyond the end of the file and the bytes already there are kept.
    TempDir dir{"tw_fsh"};
    const fs::path p = dir / "blk.dat";
    ASSERT_TRUE(WriteFileBytes(p, std::string(1000, 'D')));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Loads the system call number and compares it with fallocate. A match jumps 0
        // instructions ahead, to the return that fails the call with EOPNOTSUPP; anything else
        // skips 1 and is allowed.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fallocate, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
        // Without PR_SET_NO_NEW_PRIVS the kernel refuses a filter from an unprivileged process, so
        // the order of the two calls matters.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
            _exit(3);
        }
        std::FILE* f = std::fopen(p.c_str(), "rb+");
        if (f == nullptr) _exit(4);
        // If the call still succeeded, the helper could reserve the range in the ordinary way and
        // the fallback would go untested.
        if (fallocate(fileno(f), 0, 0, 10) == 0) _exit(5); // the filter is in place
        PreallocateFileRange(f, 200, 4000);
        std::fclose(f);
        // _exit runs no destructors and flushes no stdio buffers, so the child's copy of dir is
        // not destroyed while the parent still needs the file. That is also why the stream is
        // closed explicitly first.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 3 means the filter could not be installed, 4 that the file did not open, 5 that
    // fallocate was not blocked.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const auto [ok, content] = ReadFileBytes(p);
    ASSERT_TRUE(ok);
    // The range 200 + 4000 ends at 4200; the first 1000 bytes are kept and only the 3200 past the
    // old end are filled.
    ASSERT_EQ(content.size(), 4200u);
    EXPECT_EQ(content.substr(0, 1000), std::string(1000, 'D'));
    EXPECT_EQ(content.substr(1000), std::string(3200, '\0'));
}

TEST(FsHelpersTest, ReadWriteFileBytes)
{
    TempDir dir{"tw_fsh"};
    const fs::path p = dir / "f.txt";
    std::string big;
    // The cast keeps the low 8 bits, so the data runs through all 256 byte values, zero and
    // newline included. A helper that stopped at a zero byte or translated line ends would fail
    // the comparison.
    for (int i = 0; i < 1000; ++i) big.push_back(static_cast<char>(i));
    ASSERT_TRUE(WriteFileBytes(p, big));
    EXPECT_EQ(ReadFileBytes(p), std::make_pair(true, big));
    // A limit cuts the content and still counts as success, even when it is 0; only a failed open
    // or read gives false.
    EXPECT_EQ(ReadFileBytes(p, 129), std::make_pair(true, big.substr(0, 129)));
    EXPECT_EQ(ReadFileBytes(p, 0), std::make_pair(true, std::string{}));
    EXPECT_EQ(ReadFileBytes(dir / "missing"), std::make_pair(false, std::string{}));
    EXPECT_EQ(ReadFileBytes(dir.path()), std::make_pair(false, std::string{})); // a directory: read error
    EXPECT_FALSE(WriteFileBytes(dir / "no" / "such" / "dir", "x"));
    ASSERT_TRUE(WriteFileBytes(p, "short"));
    EXPECT_EQ(ReadFileBytes(p).second, "short"); // truncated, not overlaid
}

TEST(FsHelpersTest, WriteFileDurably)
{
    TempDir dir{"tw_fsh"};
    const fs::path p = dir / "keep.dat";
    ASSERT_TRUE(WriteFileDurably(p, "first", /*private_file=*/true));
    EXPECT_EQ(ReadFileBytes(p).second, "first");
    // The mask keeps the nine read, write and execute bits, so this asks for exactly 0600 among
    // them, whatever the umask.
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(dir / "keep.dat.tmp"));

    // A stale temporary and a link planted under the temporary's name are removed, never written through.
    ASSERT_TRUE(WriteFileBytes(dir / "victim", "victim"));
    // Opening the temporary's name through this link would overwrite victim. Its text is checked
    // after the write to show that the link itself was replaced by a fresh file.
    fs::create_symlink(dir / "victim", dir / "keep.dat.tmp");
    ASSERT_TRUE(WriteFileDurably(p, std::string(100000, 'x')));
    EXPECT_EQ(ReadFileBytes(p).second, std::string(100000, 'x'));
    EXPECT_EQ(ReadFileBytes(dir / "victim").second, "victim");

    // Failures leave the target as it was: a missing directory, and a target that is a directory.
    EXPECT_FALSE(WriteFileDurably(dir / "no" / "such", "x"));
    fs::create_directory(dir / "adir");
    // Gives the directory content, so that replacing it would lose something.
    ASSERT_TRUE(WriteFileBytes(dir / "adir" / "inside", "i"));
    EXPECT_FALSE(WriteFileDurably(dir / "adir", "x"));
    EXPECT_TRUE(fs::is_directory(dir / "adir"));
    // The failure comes only when the target turns out to be a directory, and a temporary made by
    // then must be gone too.
    EXPECT_FALSE(fs::exists(dir / "adir.tmp"));
    // Empty data is valid content: the long text is replaced by an empty file that reads back as
    // success, unlike a missing file, which reads as false.
    ASSERT_TRUE(WriteFileDurably(p, ""));
    EXPECT_EQ(ReadFileBytes(p), std::make_pair(true, std::string{}));
}

/** The names in dir, sorted. */
std::vector<std::string> FsHelpersDirNames(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(fs::PathToString(entry.path().filename()));
    // directory_iterator promises no order, so the names are sorted to be comparable with a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FsHelpersTest, WriteNewFileDurably)
{
    TempDir dir{"tw_fsh"};
    const fs::path p = dir / "new.dat";
    ASSERT_EQ(WriteNewFileDurably(p, "first", /*private_file=*/true), NewFileResult::WRITTEN);
    EXPECT_EQ(ReadFileBytes(p).second, "first");
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Listing the whole directory finds a leftover temporary whatever its name is.
    EXPECT_EQ(FsHelpersDirNames(dir.path()), std::vector<std::string>{"new.dat"});

    // Whatever stands at the name stays as it was, a dangling link included (never followed).
    EXPECT_EQ(WriteNewFileDurably(p, "second"), NewFileResult::EXISTS);
    EXPECT_EQ(ReadFileBytes(p).second, "first");
    fs::create_symlink(dir / "nowhere", dir / "link");
    EXPECT_EQ(WriteNewFileDurably(dir / "link", "x"), NewFileResult::EXISTS);
    // An open that followed the link with creation allowed would have made this file.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    fs::create_directory(dir / "adir");
    EXPECT_EQ(WriteNewFileDurably(dir / "adir", "x"), NewFileResult::EXISTS);
    // A missing parent is reported apart from EXISTS, so a caller can tell a taken name from a
    // place that cannot be written.
    EXPECT_EQ(WriteNewFileDurably(dir / "no" / "such", "x"), NewFileResult::OPEN_FAILED);
    EXPECT_EQ(FsHelpersDirNames(dir.path()), (std::vector<std::string>{"adir", "link", "new.dat"}));

    // Pieces arrive in order; nothing stands under the name until the commit, and a writer dropped
    // before it leaves nothing behind.
    {
        NewFileWriter writer{dir / "pieces", /*private_file=*/false};
        // Refused before Open, and not kept for later: the content read back below starts with
        // "ab".
        EXPECT_FALSE(writer.Write("early"));
        ASSERT_TRUE(writer.Open());
        EXPECT_TRUE(writer.Write("ab"));
        EXPECT_TRUE(writer.Write(""));
        EXPECT_TRUE(writer.Write(std::string(70000, 'c')));
        EXPECT_FALSE(fs::exists(dir / "pieces"));
        // The names adir, link and new.dat stand already, so a fourth entry means the data is
        // being gathered in the same directory under another name.
        EXPECT_EQ(FsHelpersDirNames(dir.path()).size(), 4U); // the temporary
        EXPECT_EQ(writer.Commit(), NewFileResult::WRITTEN);
        // Commit ends the writer's use; a later piece is refused and must not reach the finished
        // file.
        EXPECT_FALSE(writer.Write("late"));
    }
    EXPECT_EQ(ReadFileBytes(dir / "pieces").second, "ab" + std::string(70000, 'c'));
    {
        // The scope ends without a Commit, so the destructor has to remove the temporary. The
        // final listing shows neither "dropped" nor any other extra name.
        NewFileWriter writer{dir / "dropped", /*private_file=*/true};
        ASSERT_TRUE(writer.Open());
        EXPECT_TRUE(writer.Write("secret"));
    }
    // A target that appears while the file is written is not replaced.
    {
        NewFileWriter writer{dir / "raced", /*private_file=*/true};
        ASSERT_TRUE(writer.Open());
        EXPECT_TRUE(writer.Write("mine"));
        // The name was free at Open and is taken only now, so Commit has to settle the question at
        // the moment it puts the file in place, not rely on an earlier look.
        ASSERT_TRUE(WriteFileBytes(dir / "raced", "theirs"));
        EXPECT_EQ(writer.Commit(), NewFileResult::EXISTS);
    }
    EXPECT_EQ(ReadFileBytes(dir / "raced").second, "theirs");
    // Taken after all three writers are destroyed: the refused commit must have left no temporary
    // either.
    EXPECT_EQ(FsHelpersDirNames(dir.path()), (std::vector<std::string>{"adir", "link", "new.dat", "pieces", "raced"}));
}

TEST(FsHelpersTest, CreateNewFileNeverWritesThroughWhatStandsAtTheName)
{
    enum class Outcome { CREATED, REFUSED };
    struct Case {
        std::string what;
        // Puts something at the name under test; victim is the file that a link planted there may
        // lead to.
        std::function<void(const fs::path& at, const fs::path& victim)> plant;
        Outcome keep, remove; // with IfPresent::FAIL, and with IfPresent::REMOVE
    };
    // With FAIL only a free name succeeds. With REMOVE everything but a directory gives way, and
    // that directory holds a file, so removing it would lose data.
    const std::vector<Case> cases{
        {"nothing", [](const fs::path&, const fs::path&) {}, Outcome::CREATED, Outcome::CREATED},
        {"a stale file", [](const fs::path& at, const fs::path&) { ASSERT_TRUE(WriteFileBytes(at, "stale")); },
         Outcome::REFUSED, Outcome::CREATED},
        {"a hard link to another file", [](const fs::path& at, const fs::path& victim) { fs::create_hard_link(victim, at); },
         Outcome::REFUSED, Outcome::CREATED},
        {"a symbolic link to another file", [](const fs::path& at, const fs::path& victim) { fs::create_symlink(victim, at); },
         Outcome::REFUSED, Outcome::CREATED},
        {"a dangling link", [](const fs::path& at, const fs::path& victim) { fs::create_symlink(victim.parent_path() / "nowhere", at); },
         Outcome::REFUSED, Outcome::CREATED},
        {"a pipe", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         Outcome::REFUSED, Outcome::CREATED},
        {"a directory", [](const fs::path& at, const fs::path&) { fs::create_directory(at); ASSERT_TRUE(WriteFileBytes(at / "in", "in")); },
         Outcome::REFUSED, Outcome::REFUSED},
    };
    for (const Case& c : cases) {
        for (const IfPresent if_present : {IfPresent::FAIL, IfPresent::REMOVE}) {
            SCOPED_TRACE(c.what + (if_present == IfPresent::FAIL ? " (fail)" : " (remove)"));
            TempDir dir{"tw_fsh"};
            const fs::path victim{dir / "wallet.dat"};
            ASSERT_TRUE(WriteFileBytes(victim, "precious"));
            const fs::path at{dir / "utxo.dat.incomplete"};
            c.plant(at, victim);
            // symlink_status describes the link itself and does not follow it, so a dangling link
            // still has a type to compare afterwards.
            const fs::file_status before{fs::symlink_status(at)};

            const int fd{CreateNewFile(at, if_present, /*private_file=*/true)};
            // Copied at once, because any later library call may change errno.
            const int err{errno};
            const Outcome want{if_present == IfPresent::FAIL ? c.keep : c.remove};
            EXPECT_EQ(fd >= 0 ? Outcome::CREATED : Outcome::REFUSED, want);
            if (fd >= 0) {
                // If the name were still a hard or symbolic link to victim, these bytes would land
                // there and the check of "precious" below would fail.
                ASSERT_EQ(::write(fd, "new", 3), 3);
                ::close(fd);
                // Asked of the name itself: a link to a regular file would pass fs::status but not
                // this.
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
                EXPECT_EQ(ReadFileBytes(at).second, "new");
                EXPECT_EQ(fs::status(at).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
            } else {
                if (if_present == IfPresent::FAIL) {
                    // EEXIST is required only for FAIL. With REMOVE the refused case is the
                    // directory, and its error code is left open.
                    EXPECT_EQ(err, EEXIST);
                }
                EXPECT_EQ(fs::symlink_status(at).type(), before.type()); // left as it was
            }
            // Whatever the name pointed at is never touched, nor created.
            EXPECT_EQ(ReadFileBytes(victim).second, "precious");
            // Looks at the name without following it, so even a dangling link there would count as
            // existing.
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "nowhere")));
        }
    }

    // The stream form: the same creation, and nothing left behind when it fails.
    TempDir dir{"tw_fsh"};
    ASSERT_TRUE(WriteFileBytes(dir / "victim", "precious"));
    fs::create_symlink(dir / "victim", dir / "out");
    // The refusal leaves the link standing, which gives the REMOVE call after it something to
    // remove.
    EXPECT_EQ(CreateNewFileStream(dir / "out", IfPresent::FAIL), nullptr);
    std::FILE* file{CreateNewFileStream(dir / "out", IfPresent::REMOVE)};
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite("dump", 1, 4, file), 4U);
    ASSERT_EQ(std::fclose(file), 0);
    EXPECT_EQ(ReadFileBytes(dir / "out").second, "dump");
    EXPECT_EQ(ReadFileBytes(dir / "victim").second, "precious");
    EXPECT_EQ(CreateNewFileStream(dir / "no" / "such", IfPresent::REMOVE), nullptr);
    EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(FsHelpersTest, OpenPipeForWritingOpensOnlyAPipe)
{
    TempDir dir{"tw_fsh"};
    const fs::path pipe{dir / "pipe"};
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // A link is followed here as long as it ends at a pipe, unlike in file creation, where a link
    // at the name is refused or removed.
    fs::create_symlink(pipe, dir / "to-pipe");
    for (const fs::path& at : {pipe, dir / "to-pipe"}) {
        SCOPED_TRACE(fs::PathToString(at));
        // A reader first, so that opening for writing does not wait.
        const int reader{::open(pipe.c_str(), O_RDONLY | O_NONBLOCK)};
        ASSERT_GE(reader, 0);
        std::FILE* file{OpenPipeForWriting(at)};
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite("rows", 1, 4, file), 4U);
        // Closing flushes the four bytes into the pipe, whose kernel buffer holds them until the
        // read below; no second thread is needed.
        ASSERT_EQ(std::fclose(file), 0);
        char got[8]{};
        // Asks for 8 bytes and must get 4, so anything extra written to the pipe would show.
        EXPECT_EQ(::read(reader, got, sizeof(got)), 4);
        EXPECT_EQ(std::string(got, 4), "rows");
        ::close(reader);
    }

    // A pipe replaced by a file, or by a link to one, after the caller looked: nothing of it changes.
    ASSERT_TRUE(WriteFileBytes(dir / "wallet.dat", "precious"));
    fs::create_symlink(dir / "wallet.dat", dir / "to-wallet");
    for (const fs::path& at : {dir / "wallet.dat", dir / "to-wallet"}) {
        SCOPED_TRACE(fs::PathToString(at));
        // An ordinary open with mode "w" would already have truncated the file before its type
        // could be checked, hence the look at its content next.
        EXPECT_EQ(OpenPipeForWriting(at), nullptr);
        EXPECT_EQ(ReadFileBytes(dir / "wallet.dat").second, "precious");
    }
    EXPECT_EQ(OpenPipeForWriting(dir / "missing"), nullptr);
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(FsHelpersTest, OpenRegularFileNeverBlocksAndRefusesWhatIsNoRegularFile)
{
    TempDir dir{"tw_fsh"};
    ASSERT_TRUE(WriteFileBytes(dir / "store", "0123456789"));
    fs::create_symlink(dir / "store", dir / "to-store");
    for (const fs::path& at : {dir / "store", dir / "to-store"}) {
        for (const bool read_write : {false, true}) {
            SCOPED_TRACE(fs::PathToString(at) + (read_write ? " read-write" : " read-only"));
            const RegularFileOpen opened{OpenRegularFile(at, read_write)};
            ASSERT_TRUE(opened.ok()) << opened.ErrorText();
            EXPECT_EQ(opened.size, 10U);
            EXPECT_EQ(opened.ErrorText(), "");
            const int flags{::fcntl(opened.fd, F_GETFL)};
            // A pipe can only be opened without waiting by using O_NONBLOCK, but the descriptor
            // handed out must be back in blocking mode.
            EXPECT_EQ(flags & O_NONBLOCK, 0);
            // O_RDONLY is 0 and cannot be tested as a bit, so the access mode is masked out and
            // compared whole.
            EXPECT_EQ(flags & O_ACCMODE, read_write ? O_RDWR : O_RDONLY);
            // Close-on-exec belongs to the descriptor, not the open file, so it is read with
            // F_GETFD instead of F_GETFL.
            EXPECT_NE(::fcntl(opened.fd, F_GETFD) & FD_CLOEXEC, 0);
            ::close(opened.fd);
        }
    }
    std::FILE* stream{OpenRegularFileStream(dir / "to-store")};
    ASSERT_NE(stream, nullptr);
    char got[4]{};
    EXPECT_EQ(std::fread(got, 1, 4, stream), 4U);
    EXPECT_EQ(std::string(got, 4), "0123");
    std::fclose(stream);

    // A named pipe nobody writes would hold a plain open for ever; a device can be read without end.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_symlink(dir / "pipe", dir / "to-pipe");
    fs::create_symlink("/dev/zero", dir / "to-zero");
    fs::create_symlink("/dev/null", dir / "to-null");
    fs::create_directory(dir / "directory");
    const int sock{::socket(AF_UNIX, SOCK_STREAM, 0)};
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path{fs::PathToString(dir / "sock")};
    // sun_path is a short fixed array. The strict comparison leaves room for the terminating zero,
    // which the zeroed addr supplies, and a long temporary path stops the test here before the
    // copy.
    ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    // Binding is what creates the socket's name in the directory.
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    struct Case {
        fs::path at;
        std::string error;
    };
    // Links are judged by what they lead to. A wrong kind gets a text naming that kind, while a
    // failed open gets the system's own text.
    const std::vector<Case> cases{
        {dir / "pipe", "it is a named pipe, not a regular file"},
        {dir / "to-pipe", "it is a named pipe, not a regular file"},
        {dir / "to-zero", "it is a character device, not a regular file"},
        {dir / "to-null", "it is a character device, not a regular file"},
        {dir / "directory", "it is a directory, not a regular file"},
        {dir / "missing", SystemErrorText(ENOENT)},
    };
    for (const Case& c : cases) {
        for (const bool read_write : {false, true}) {
            SCOPED_TRACE(fs::PathToString(c.at) + (read_write ? " read-write" : " read-only"));
            const RegularFileOpen opened{OpenRegularFile(c.at, read_write)};
            EXPECT_FALSE(opened.ok());
            EXPECT_EQ(opened.fd, -1);
            // A directory cannot be opened for writing at all: the system says so itself.
            if (c.at == dir / "directory" && read_write) {
                EXPECT_EQ(opened.error, EISDIR);
                // The table's text describes a directory that was opened and then rejected, so it
                // does not fit this case, nor does the stream check below.
                continue;
            }
            EXPECT_EQ(opened.ErrorText(), c.error);
            // Lets a caller tell a file that is not there from one that is there but unusable.
            EXPECT_EQ(opened.Missing(), c.at == dir / "missing");
            std::string error;
            EXPECT_EQ(OpenRegularFileStream(c.at, &error, read_write), nullptr);
            EXPECT_EQ(error, c.error);
        }
    }
    // A socket cannot be opened by name at all; it is refused without a wait either way.
    EXPECT_FALSE(OpenRegularFile(dir / "sock").ok());
    ::close(sock);
}

TEST(FsHelpersTest, DirectoriesLinksAndRenames)
{
    TempDir dir{"tw_fsh"};
    const fs::path nested = dir / "a" / "b" / "c";
    EXPECT_TRUE(CreateDirectoriesIfMissing(nested));
    EXPECT_TRUE(fs::is_directory(nested));
    // False here means nothing had to be created, not a failure; a link to a directory counts as
    // present too. A real obstacle, such as a file in the middle of the path, throws instead.
    EXPECT_FALSE(CreateDirectoriesIfMissing(nested));
    fs::create_directory_symlink(nested, dir / "link");
    EXPECT_FALSE(CreateDirectoriesIfMissing(dir / "link"));
    EXPECT_TRUE(IsSymlinkPath(dir / "link"));
    EXPECT_FALSE(IsSymlinkPath(nested));
    ASSERT_TRUE(WriteFileBytes(dir / "file", "x"));
    EXPECT_THROW(CreateDirectoriesIfMissing(dir / "file" / "sub"), fs::filesystem_error);

    ASSERT_TRUE(WriteFileBytes(dir / "new", "new"));
    ASSERT_TRUE(WriteFileBytes(dir / "old", "old"));
    EXPECT_TRUE(RenameOver(dir / "new", dir / "old"));
    EXPECT_EQ(ReadFileBytes(dir / "old").second, "new");
    EXPECT_FALSE(fs::exists(dir / "new"));
    // A missing source is reported and the target keeps its content.
    EXPECT_FALSE(ReplaceFile(dir / "missing", dir / "old"));
    EXPECT_EQ(ReadFileBytes(dir / "old").second, "new");
    SyncDirectory(dir.path());

    // The move that never replaces: whatever stands at the name (a file, a directory, a dangling link)
    // stays as it was and so does the source.
    ASSERT_TRUE(WriteFileBytes(dir / "src", "src"));
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // MoveNoReplace returns an errno value, 0 for success. A rename that replaces would succeed
    // over the file and over the dangling link, so those two show that the check is really made.
    for (const char* occupied : {"old", "a", "dangling"}) {
        SCOPED_TRACE(occupied);
        EXPECT_EQ(MoveNoReplace(dir / "src", dir / occupied), EEXIST);
        EXPECT_EQ(ReadFileBytes(dir / "src").second, "src");
    }
    // "new" is what the earlier RenameOver put under this name.
    EXPECT_EQ(ReadFileBytes(dir / "old").second, "new");
    EXPECT_TRUE(fs::is_directory(dir / "a"));
    EXPECT_TRUE(IsSymlinkPath(dir / "dangling"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_EQ(MoveNoReplace(dir / "src", dir / "moved"), 0);
    EXPECT_FALSE(fs::exists(dir / "src"));
    EXPECT_EQ(ReadFileBytes(dir / "moved").second, "src");
    EXPECT_EQ(MoveNoReplace(dir / "src", dir / "again"), ENOENT);

    EXPECT_TRUE(HasFreeDiskSpace(dir.path(), 0));
    // The largest possible request must not wrap: added to a nonzero reserve in 64 bits it would
    // come out as a small number and seem to fit.
    EXPECT_FALSE(HasFreeDiskSpace(dir.path(), std::numeric_limits<uint64_t>::max()));
    EXPECT_FALSE(HasFreeDiskSpace(dir / "missing"));
}

TEST(FsHelpersTest, Permissions)
{
    struct Case {
        unsigned mode;
        std::string text;
    };
    // The set-id and sticky bits share the execute column: lower case when execute is set, upper
    // case when not. So 04755 gives "rws" for the owner and 04644 gives "rwS".
    const Case cases[] = {
        {0600, "rw-------"}, {0640, "rw-r-----"}, {0755, "rwxr-xr-x"}, {04755, "rwsr-xr-x"},
        {04644, "rwSr--r--"}, {02750, "rwxr-s---"}, {01777, "rwxrwxrwt"}, {01776, "rwxrwxrwT"},
        {0, "---------"},
    };
    // A failure prints the mode in decimal: 0640 shows as 416.
    for (const auto& c : cases) EXPECT_EQ(FormatPermissions(static_cast<fs::perms>(c.mode)), c.text) << c.mode;

    struct Opt {
        std::string in;
        std::optional<unsigned> mode;
    };
    // The words are matched by exact case, and numbers are read as octal: "644" and "0600" pass,
    // while "788" has digits above 7 and "12345" is too long.
    const Opt opts[] = {
        {"owner", 0600}, {"group", 0640}, {"all", 0644}, {"644", 0644}, {"0600", 0600}, {"1777", 01777},
        {"", std::nullopt}, {"Owner", std::nullopt}, {"68", std::nullopt}, {"12345", std::nullopt},
        {"0x1", std::nullopt}, {"788", std::nullopt},
    };
    for (const auto& o : opts) {
        const auto got = ParsePermissionOption(o.in);
        // Stops on a mismatch, so that past this point a value in got means one in o.mode as well.
        ASSERT_EQ(got.has_value(), o.mode.has_value()) << o.in;
        if (got) {
            EXPECT_EQ(static_cast<unsigned>(*got), *o.mode) << o.in;
        }
    }
}

TEST(FsHelpersTest, TruncateCommitAndDropCache)
{
    TempDir dir{"tw_fsh"};
    const fs::path p = dir / "t";
    std::FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_EQ(std::fwrite("0123456789", 1, 10, f), 10u);
    // The ten bytes may still be in the stdio buffer. They have to be flushed before the cut, or
    // closing the stream would write them all back and the file would not end at "0123".
    EXPECT_TRUE(TruncateOpenFile(f, 4));
    EXPECT_TRUE(FileCommit(f));
    // The stream is closed by this call and must not be used afterwards.
    EXPECT_EQ(CloseAndDropCache(f), 0);
    EXPECT_EQ(ReadFileBytes(p).second, "0123");
}

TEST(FsHelpersTest, FailuresAreLogged)
{
    TempDir dir{"tw_fsh"};
    LogCapture capture;
    // The descriptor is closed under the stream, so flushing and closing fail.
    std::FILE* raw = std::fopen((dir / "y").c_str(), "wb");
    ASSERT_NE(raw, nullptr);
    // Leaves bytes in the buffer; with nothing to write, fflush would have no reason to touch the
    // closed descriptor.
    ASSERT_EQ(std::fwrite("abc", 1, 3, raw), 3u);
    close(fileno(raw));
    EXPECT_FALSE(FileCommit(raw));
    EXPECT_TRUE(capture.Contains("fflush failed: Bad file descriptor"));
    {
        // Takes over the stream, and its destructor closes it at the end of this scope. A
        // destructor returns nothing, so the log is where the failure shows.
        AutoFile owner{raw};
    }
    EXPECT_TRUE(capture.Contains("Failed to close file: Bad file descriptor"));
}

TEST(FsHelpersTest, LockDirectory)
{
    TempDir dir{"tw_fsh"};
    // A probe only asks whether the lock could be taken; the call after it takes the lock and
    // keeps it.
    EXPECT_EQ(util::LockDirectory(dir.path(), ".lock", /*probe_only=*/true), util::LockResult::Success);
    EXPECT_EQ(util::LockDirectory(dir.path(), ".lock"), util::LockResult::Success);
    EXPECT_EQ(util::LockDirectory(dir.path(), ".lock"), util::LockResult::Success); // already ours
    EXPECT_EQ(util::LockDirectory(dir / "missing", ".lock"), util::LockResult::ErrorWrite);
    // Another process cannot take it while this one holds it.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child has its own process lock: the parent's must stop it.
        const int fd = open((dir / ".lock").c_str(), O_RDWR);
        // Zeroed start and length with SEEK_SET cover the whole file, however long it grows.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // F_SETLK does not wait. Record locks are not inherited over fork, so the child competes
        // like any other process, and being refused is the success it reports with 0.
        _exit(fcntl(fd, F_SETLK, &lock) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FsHelpersTest, LockDirectoryHeldElsewhereFails)
{
    TempDir dir{"tw_fsh"};
    // The pipes fix the order: ready tells the parent that the child holds the lock, done tells
    // the child that it may exit.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = open((dir / ".lock").c_str(), O_RDWR | O_CREAT, 0600);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        const char ok = fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        // Blocks until the parent writes to done, which keeps the child alive and with it the
        // lock.
        char c;
        (void)!::read(done[0], &c, 1);
        _exit(0);
    }
    char ok = 0;
    // Waits for the child's report; a probe made earlier could find the directory still free.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    LogCapture capture;
    EXPECT_EQ(util::LockDirectory(dir.path(), ".lock", true), util::LockResult::ErrorLock);
    EXPECT_TRUE(capture.Contains("Error while attempting to lock directory " + fs::PathToString(dir.path()) + ": "));
    ASSERT_EQ(::write(done[1], "x", 1), 1);
    int status = 0;
    // The child's lock goes away when it exits, so the last probe must come after this wait.
    waitpid(pid, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
    EXPECT_EQ(util::LockDirectory(dir.path(), ".lock", true), util::LockResult::Success);
}

TEST(FsHelpersTest, HeldDirectoryIsNamedOnlyByAPathThatLeadsToIt)
{
    TempDir dir{"tw_fsh_held"};
    const fs::path blocks{dir / "blocks"};
    fs::create_directories(blocks);
    const HeldDirectory held{blocks};
    EXPECT_TRUE(held.NamedBy(blocks));
    // Only an existing directory can be held; a missing path and a plain file both throw from the
    // constructor.
    EXPECT_THROW(HeldDirectory{dir / "missing"}, fs::filesystem_error);
    ASSERT_TRUE(WriteFileBytes(dir / "file", "x"));
    EXPECT_THROW(HeldDirectory{dir / "file"}, fs::filesystem_error);
    EXPECT_FALSE(held.NamedBy(dir / "file"));

    // A link to it names it too; every change that takes the path elsewhere is seen, and the way back.
    fs::create_directory_symlink(blocks, dir / "link");
    EXPECT_TRUE(held.NamedBy(dir / "link"));
    struct Case {
        const char* what;
        std::function<void()> change;
        std::function<void()> undo;
    };
    // Each undo puts back the very directory that was moved, not a new one, so the cases can run
    // one after another against the same held object.
    const std::vector<Case> cases{
        {"moved away", [&] { fs::rename(blocks, dir / "away"); }, [&] { fs::rename(dir / "away", blocks); }},
        {"an empty directory in its place", [&] { fs::rename(blocks, dir / "away"); fs::create_directory(blocks); },
         [&] { fs::remove(blocks); fs::rename(dir / "away", blocks); }},
        {"a file in its place", [&] { fs::rename(blocks, dir / "away"); (void)WriteFileBytes(blocks, "x"); },
         [&] { fs::remove(blocks); fs::rename(dir / "away", blocks); }},
        {"a link to another directory", [&] { fs::rename(blocks, dir / "away"); fs::create_directory(dir / "other");
                                               fs::create_directory_symlink(dir / "other", blocks); },
         [&] { fs::remove(blocks); fs::remove(dir / "other"); fs::rename(dir / "away", blocks); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_FALSE(held.NamedBy(blocks));
        // The link leads to the path, not to the directory itself, so it goes astray together with
        // blocks.
        EXPECT_FALSE(held.NamedBy(dir / "link"));
        c.undo();
        EXPECT_TRUE(held.NamedBy(blocks));
    }

    // Removed: its identity cannot pass to a directory made at the same path, as the held one is not
    // gone while held.
    fs::remove(dir / "link");
    fs::remove_all(blocks);
    fs::create_directory(blocks);
    EXPECT_FALSE(held.NamedBy(blocks));
}

TEST(FsHelpersTest, AvailableDiskSpaceAgreesWithTheFreeSpaceCheck)
{
    TempDir dir{"tw_fsh_space"};
    const std::optional<uint64_t> available{AvailableDiskSpace(dir.path())};
    ASSERT_TRUE(available.has_value());
    // Asking for 0 further bytes still requires MIN_DISK_SPACE_FREE to be left, and having exactly
    // that much is enough.
    EXPECT_EQ(HasFreeDiskSpace(dir.path(), 0), *available >= MIN_DISK_SPACE_FREE);
    // Cleared so that ENOENT below can only come from this call.
    errno = 0;
    EXPECT_FALSE(AvailableDiskSpace(dir / "missing").has_value());
    EXPECT_EQ(errno, ENOENT);
}

TEST(FsHelpersTest, IoPriority)
{
    const int before = GetIoPriority();
    ASSERT_NE(before, -1);
    // The class sits above bit 13 and the level below it: idle class 3 gives 3 * 8192 = 24576,
    // plus level 7 makes 24583.
    EXPECT_EQ(IOPRIO_IDLE, 24583);
    // The system may refuse the change, so the result is checked only when it was accepted. The
    // earlier value is then put back, or the tests that follow would run at idle priority.
    if (SetIoPriorityIdle() == 0) {
        EXPECT_EQ(GetIoPriority(), IOPRIO_IDLE);
        SetIoPriority(before);
    }
    EXPECT_EQ(SetIoPriority(-5), -1);
}

} // namespace
