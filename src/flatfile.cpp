// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <flatfile.h>

#include <logging.h>
#include <tinyformat.h>
#include <util/durable_steps.h>
#include <util/fs_helpers.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

std::string FlatFilePos::ToString() const
{
    return strprintf("FlatFilePos(nFile=%i, nPos=%llu)", nFile, static_cast<unsigned long long>(nPos));
}

FlatFileSeq::FlatFileSeq(fs::path dir, const char* prefix, size_t chunk_size, WriteGuard write_guard)
    : m_dir{std::move(dir)}, m_prefix{prefix}, m_chunk_size{chunk_size}, m_write_guard{std::move(write_guard)}
{
    if (chunk_size == 0) throw std::invalid_argument("chunk_size must be positive");
}

fs::path FlatFileSeq::FileName(const FlatFilePos& pos) const
{
    return m_dir / fs::u8path(strprintf("%s%05u.dat", m_prefix, static_cast<unsigned>(pos.nFile)));
}

namespace {
/** Opens path for reading and writing, creating it when missing. Unlike a "wb+" fallback this never
 *  truncates a file that exists, whatever made a first open fail. */
std::FILE* OpenReadWrite(const fs::path& path)
{
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "rb+");
    if (file == nullptr) ::close(fd);
    return file;
}
} // namespace

std::FILE* FlatFileSeq::Open(const FlatFilePos& pos, bool read_only) const
{
    if (pos.IsNull()) return nullptr;
    if (!read_only && m_write_guard && !m_write_guard()) return nullptr;
    return OpenFile(pos, read_only);
}

std::FILE* FlatFileSeq::OpenFile(const FlatFilePos& pos, bool read_only) const
{
    const fs::path path = FileName(pos);
    CreateDirectoriesIfMissing(path.parent_path());
    std::FILE* file = read_only ? fsbridge::fopen(path, "rb") : OpenReadWrite(path);
    if (file == nullptr) {
        LogError("Unable to open file %s\n", fs::PathToString(path));
        return nullptr;
    }
    if (pos.nPos != 0 && ::fseeko(file, static_cast<off_t>(pos.nPos), SEEK_SET) != 0) {
        LogError("Unable to seek to position %llu of %s\n", static_cast<unsigned long long>(pos.nPos), fs::PathToString(path));
        if (std::fclose(file) != 0) LogError("Unable to close file %s\n", fs::PathToString(path));
        return nullptr;
    }
    return file;
}

uint64_t FlatFileSeq::AllocationIncrement(const FlatFilePos& pos, size_t add_size) const
{
    const uint64_t chunk{m_chunk_size};
    const uint64_t offset{pos.nPos};
    const uint64_t old_chunks = (offset + chunk - 1) / chunk;
    const uint64_t new_chunks = (offset + uint64_t{add_size} + chunk - 1) / chunk;
    if (new_chunks <= old_chunks) return 0;
    return new_chunks * chunk - offset;
}

size_t FlatFileSeq::Allocate(const FlatFilePos& pos, size_t add_size, bool& out_of_space) const
{
    out_of_space = false;
    const uint64_t inc_size{AllocationIncrement(pos, add_size)};
    if (pos.IsNull() || inc_size == 0) return 0;
    const uint64_t offset{pos.nPos};
    const uint64_t new_size = offset + inc_size;
    if (m_write_guard && !m_write_guard()) return 0;
    if (!HasFreeDiskSpace(m_dir, inc_size)) {
        out_of_space = true;
        return 0;
    }
    std::FILE* file = OpenFile(pos, /*read_only=*/false);
    if (file == nullptr) return 0;
    LogDebug(VLog::VALIDATION, "Pre-allocating up to position 0x%x in %s%05u.dat\n", new_size, m_prefix,
             static_cast<unsigned>(pos.nFile));
    PreallocateFileRange(file, offset, inc_size);
    if (std::fclose(file) != 0) {
        LogError("Cannot close file %s%05u.dat after extending it with %u bytes\n", m_prefix, static_cast<unsigned>(pos.nFile),
                 inc_size);
        return 0;
    }
    return static_cast<size_t>(inc_size);
}

bool FlatFileSeq::Flush(const FlatFilePos& pos, bool finalize) const
{
    // Offset 0: the file is opened without a seek.
    std::FILE* file = Open(FlatFilePos{pos.nFile, 0});
    if (file == nullptr) {
        LogError("%s: failed to open file %d\n", "Flush", pos.nFile);
        return false;
    }
    if (finalize && !TruncateOpenFile(file, pos.nPos)) {
        LogError("%s: failed to truncate file %d\n", "Flush", pos.nFile);
        if (std::fclose(file) != 0) LogError("Failed to close file %d\n", pos.nFile);
        return false;
    }
    if (!FileCommit(file)) {
        LogError("%s: failed to commit file %d\n", "Flush", pos.nFile);
        if (std::fclose(file) != 0) LogError("Failed to close file %d\n", pos.nFile);
        return false;
    }
    SyncDirectory(m_dir);
    util::NoteDurableStep(util::DurableStep::FILE_SYNC, FileName(pos));
    if (std::fclose(file) != 0) {
        LogError("Failed to close file %d after flush\n", pos.nFile);
        return false;
    }
    return true;
}
