// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_FLATFILE_H
#define TARNWICK_FLATFILE_H

#include <serialize.h>
#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

/** A position in a numbered flat file; null when nFile is -1 (the offset is then not looked at). */
struct FlatFilePos {
    int32_t nFile{-1};
    uint64_t nPos{0};

    FlatFilePos() = default;
    FlatFilePos(int32_t file, uint64_t pos) : nFile{file}, nPos{pos} {}

    SERIALIZE_METHODS(FlatFilePos, obj) { READWRITE(VARINT_MODE(obj.nFile, VarIntMode::NONNEGATIVE_SIGNED), VARINT(obj.nPos)); }

    friend bool operator==(const FlatFilePos& a, const FlatFilePos& b) { return a.nFile == b.nFile && a.nPos == b.nPos; }

    void SetNull() { *this = FlatFilePos{}; }
    bool IsNull() const { return nFile == -1; }

    std::string ToString() const;
};

/**
 * A numbered series of append-only files "<prefix>NNNNN.dat" in one directory. Holds no open files:
 * every operation opens and closes its own. Immutable, so safe to share; callers serialise the
 * operations on any one file.
 */
class FlatFileSeq
{
public:
    /** Asked before a file of the sequence is opened for writing by its name (to be created, grown
     *  or synced): while it answers false every such open fails, creating nothing. It says why itself.
     *  Called from any thread that writes. */
    using WriteGuard = std::function<bool()>;

private:
    const fs::path m_dir;
    const char* const m_prefix;
    const size_t m_chunk_size;
    const WriteGuard m_write_guard;

    /** Open without asking the guard. */
    std::FILE* OpenFile(const FlatFilePos& pos, bool read_only) const;

public:
    /** prefix must outlive the sequence. Throws std::invalid_argument for a chunk size of 0. */
    FlatFileSeq(fs::path dir, const char* prefix, size_t chunk_size, WriteGuard write_guard = {});

    /** The path of the file that holds pos; the offset plays no part. */
    fs::path FileName(const FlatFilePos& pos) const;

    /**
     * The file of pos, positioned at its offset, or null (logged) when it cannot be opened or sought.
     * A writable open creates a missing file (and its directory) and never truncates an existing one.
     * Only directory creation throws (std::filesystem::filesystem_error). A writable open the
     * guard refuses returns null without logging.
     */
    std::FILE* Open(const FlatFilePos& pos, bool read_only = false) const;

    /** The bytes Allocate adds so that add_size bytes fit from pos's offset: 0 when the file's last
     *  chunk already reaches that far. */
    uint64_t AllocationIncrement(const FlatFilePos& pos, size_t add_size) const;

    /**
     * Grows the file of pos in whole chunks so that add_size bytes fit from its offset. Returns the
     * bytes added (0 when nothing was needed or on failure); out_of_space tells a refusal for lack
     * of disk space apart, and the file is then left as it was. The guard is asked before the free
     * space, so that a directory that went away is not taken for a full disk.
     */
    size_t Allocate(const FlatFilePos& pos, size_t add_size, bool& out_of_space) const;

    /** Syncs the file of pos and the directory; with finalize first cuts the file to pos's offset. */
    bool Flush(const FlatFilePos& pos, bool finalize = false) const;
};

#endif // TARNWICK_FLATFILE_H
