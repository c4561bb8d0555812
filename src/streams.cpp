/*
 * Implements file access in two layers. AutoFile wraps a C file handle and tracks the absolute
 * position, which doubles as the key offset, so keyed reads and writes refuse to run once the
 * position is unknown. BufferedFile puts a ring buffer on top: Fill pulls decoded bytes in through
 * detail_fread, and the reading and scanning methods consume them and call Fill when none are left
 * unread. Most failures surface as StreamError.
 */
#include <streams.h>

#include <crypto/hex_base.h>
#include <logging.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>

#include <array>
#include <cerrno>

std::string Obfuscation::HexKey() const
{
    const auto bytes = KeyBytes();
    return HexStr(std::span{bytes});
}

AutoFile::AutoFile(std::FILE* file, const Obfuscation& obfuscation) : m_file{file}, m_obfuscation{obfuscation}
{
    if (m_file != nullptr) {
        const auto pos = std::ftell(m_file);
        // A handle that cannot report its position, such as a pipe, leaves m_position empty. Plain
        // reads and writes still work, keyed ones throw.
        if (pos >= 0) m_position = pos;
    }
}

AutoFile::~AutoFile()
{
    // A destructor cannot hand an error back, so it is only logged. Buffered data may first fail
    // to be written at close; a caller that must know calls fclose itself beforehand.
    if (m_file != nullptr && fclose() != 0) {
        LogError("Failed to close file: %s\n", SystemErrorText(errno));
    }
}

int AutoFile::fclose()
{
    if (m_file == nullptr) return 0;
    const int rc = std::fclose(m_file);
    // Cleared even if closing failed, because a handle may not be used after std::fclose. The
    // destructor then has nothing left to close.
    m_file = nullptr;
    return rc;
}

std::size_t AutoFile::detail_fread(std::span<std::byte> dst)
{
    if (m_file == nullptr) throw StreamError("AutoFile::read: file handle is nullptr");
    if (m_obfuscation && !m_position) throw StreamError("AutoFile::read: position unknown");
    const size_t ret = std::fread(dst.data(), 1, dst.size(), m_file);
    // Uses the position from before the read, so it must run before the advance below: a read at
    // position 10 starts with key byte 10 mod 8 = 2. Only the bytes that arrived are decoded; a
    // short count is left to the caller to judge.
    if (m_obfuscation) m_obfuscation(dst.first(ret), static_cast<size_t>(*m_position));
    if (m_position) *m_position += static_cast<int64_t>(ret);
    return ret;
}

void AutoFile::seek(int64_t offset, int origin)
{
    if (m_file == nullptr) throw StreamError("AutoFile::seek: file handle is nullptr");
    if (std::fseek(m_file, offset, origin) != 0) {
        throw StreamError("AutoFile::seek: fseek failed");
    }
    // Always take the position from the file, so that a relative seek cannot drift.
    const auto pos = std::ftell(m_file);
    if (pos < 0) {
        // With no position, later keyed access throws instead of applying the key at a stale
        // offset.
        m_position.reset();
        throw StreamError("AutoFile::seek: ftell failed");
    }
    m_position = pos;
}

bool AutoFile::Flush()
{
    return m_file != nullptr && std::fflush(m_file) == 0;
}

int64_t AutoFile::tell()
{
    if (!m_position) throw StreamError("AutoFile::tell: position unknown");
    return *m_position;
}

int64_t AutoFile::size()
{
    // Measures by seeking to the end and back, so it throws wherever tell or seek would.
    const int64_t cur = tell();
    seek(0, SEEK_END);
    const int64_t end = tell();
    seek(cur, SEEK_SET);
    return end;
}

void AutoFile::read(std::span<std::byte> dst)
{
    // All or an exception, but the bytes of a short read are already consumed and counted in the
    // position.
    if (detail_fread(dst) != dst.size()) {
        throw StreamError(feof() ? "AutoFile::read: end of file" : "AutoFile::read: fread failed");
    }
}

void AutoFile::ignore(size_t nSize)
{
    if (m_file == nullptr) throw StreamError("AutoFile::ignore: file handle is nullptr");
    std::array<std::byte, 4096> buf;
    while (nSize > 0) {
        const size_t nNow = std::min(nSize, buf.size());
        // Reading instead of seeking makes a skip past the end fail here. The bytes are thrown
        // away, so they are not decoded and no known position is needed.
        const size_t got = std::fread(buf.data(), 1, nNow, m_file);
        if (m_position) *m_position += static_cast<int64_t>(got);
        if (got != nNow) {
            throw StreamError(feof() ? "AutoFile::ignore: end of file" : "AutoFile::ignore: fread failed");
        }
        nSize -= nNow;
    }
}

void AutoFile::write(std::span<const std::byte> src)
{
    if (m_file == nullptr) throw StreamError("AutoFile::write: file handle is nullptr");
    if (!m_obfuscation) {
        if (std::fwrite(src.data(), 1, src.size(), m_file) != src.size()) {
            // An unknown part of the data may have been written, so the position is dropped until
            // a successful seek sets it again.
            m_position.reset();
            throw StreamError("AutoFile::write: write failed");
        }
        if (m_position) *m_position += static_cast<int64_t>(src.size());
        return;
    }
    if (!m_position) throw StreamError("AutoFile::write: position unknown");
    std::array<std::byte, 4096> buf;
    while (!src.empty()) {
        const auto chunk = std::span{buf}.first(std::min(src.size(), buf.size()));
        // The source is const, so each piece is keyed in a local copy: 10,000 bytes go out as
        // 4096, 4096 and 1808.
        std::copy_n(src.begin(), chunk.size(), chunk.begin());
        m_obfuscation(chunk, static_cast<size_t>(*m_position));
        if (std::fwrite(chunk.data(), 1, chunk.size(), m_file) != chunk.size()) {
            m_position.reset();
            throw StreamError("AutoFile::write: write failed");
        }
        *m_position += static_cast<int64_t>(chunk.size());
        src = src.subspan(chunk.size());
    }
}

void AutoFile::write_buffer(std::span<std::byte> src)
{
    if (m_file == nullptr) throw StreamError("AutoFile::write_buffer: file handle is nullptr");
    if (m_obfuscation) {
        if (!m_position) throw StreamError("AutoFile::write_buffer: obfuscation position unknown");
        // The caller's buffer holds the keyed bytes from here on, also when the write fails, so it
        // must not be reused as plain data.
        m_obfuscation(src, static_cast<size_t>(*m_position));
    }
    if (std::fwrite(src.data(), 1, src.size(), m_file) != src.size()) {
        m_position.reset();
        throw StreamError("AutoFile::write_buffer: write failed");
    }
    if (m_position) *m_position += static_cast<int64_t>(src.size());
}

bool AutoFile::Commit()
{
    return m_file != nullptr && FileCommit(m_file);
}

bool AutoFile::Truncate(unsigned size)
{
    return m_file != nullptr && TruncateOpenFile(m_file, size);
}

BufferedFile::BufferedFile(AutoFile& file, uint64_t nBufSize, uint64_t nRewindIn)
    : m_src{file}, nReadLimit{std::numeric_limits<uint64_t>::max()}, nRewind{nRewindIn}, m_buf_size{static_cast<size_t>(nBufSize)}
{
    // Leaves Fill room for at least one byte. It also rejects a buffer size of 0, which would make
    // the modulo operations divide by zero.
    if (nRewindIn >= nBufSize) throw StreamError("Rewind limit must be less than buffer size");
    m_buf = std::make_unique_for_overwrite<std::byte[]>(m_buf_size);
}

bool BufferedFile::Fill()
{
    // File byte p lives in slot p mod m_buf_size. One call fills at most up to the end of the
    // array; the next goes on at slot 0.
    const size_t pos = nSrcPos % m_buf_size;
    size_t readNow = m_buf_size - pos;
    // Keep the rewind allowance and the unread bytes: only the rest of the ring may be overwritten.
    const size_t nAvail = m_buf_size - (nSrcPos - m_read_pos) - nRewind;
    if (nAvail < readNow) readNow = nAvail;
    if (readNow == 0) return false;
    const size_t nBytes = m_src.detail_fread(std::span{m_buf.get() + pos, readNow});
    if (nBytes == 0) {
        // Throwing when nothing arrives is what ends the callers' loops at the end of the file.
        throw StreamError(m_src.feof() ? "BufferedFile::Fill: end of file" : "BufferedFile::Fill: fread failed");
    }
    nSrcPos += nBytes;
    return true;
}

void BufferedFile::AdvanceStream(std::span<std::byte>* dst, size_t len)
{
    Assert(m_read_pos <= nSrcPos);
    // Checked before anything is copied, so a read over the limit leaves the position where it
    // was.
    if (m_read_pos + len > nReadLimit) throw StreamError("Attempt to position past buffer limit");
    size_t done = 0;
    while (len > 0) {
        if (m_read_pos == nSrcPos) Fill();
        const size_t buf_offset = m_read_pos % m_buf_size;
        // Bounded by the request, the end of the array and the unread bytes. With size 100, read
        // position 195, 230 bytes loaded and 20 wanted, the first pass takes 5 and the second
        // takes 15 from slot 0.
        const size_t advance = std::min<uint64_t>({len, m_buf_size - buf_offset, nSrcPos - m_read_pos});
        if (dst != nullptr) std::memcpy(dst->data() + done, m_buf.get() + buf_offset, advance);
        done += advance;
        m_read_pos += advance;
        len -= advance;
    }
}

void BufferedFile::SkipTo(uint64_t file_pos)
{
    Assert(file_pos >= m_read_pos);
    // The skipped bytes still pass through the ring, so the read limit applies and SetPos can step
    // back into them.
    AdvanceStream(nullptr, file_pos - m_read_pos);
}

bool BufferedFile::SetPos(uint64_t nPos)
{
    const size_t bufsize = m_buf_size;
    // Written as a sum because nSrcPos - bufsize would wrap while less than one buffer has been
    // read. With size 100 and 250 bytes loaded, 150 to 250 are accepted and 149 is clamped to 150.
    if (nPos + bufsize < nSrcPos) {
        // Too far back: the bytes there are gone from the ring.
        m_read_pos = nSrcPos - bufsize;
        return false;
    }
    if (nPos > nSrcPos) {
        // Not read yet: the position cannot run ahead of the file.
        m_read_pos = nSrcPos;
        return false;
    }
    m_read_pos = nPos;
    return true;
}

bool BufferedFile::SetLimit(uint64_t nPos)
{
    // A refused limit leaves the previous one in force. A limit equal to the read position is
    // accepted and stops any further non-empty read.
    if (nPos < m_read_pos) return false;
    nReadLimit = nPos;
    return true;
}

void BufferedFile::FindByte(std::byte byte)
{
    while (true) {
        if (m_read_pos == nSrcPos) Fill();
        const size_t buf_offset = m_read_pos % m_buf_size;
        const size_t len = std::min<uint64_t>(m_buf_size - buf_offset, nSrcPos - m_read_pos);
        const auto* start = m_buf.get() + buf_offset;
        const auto* it = std::find(start, start + len, byte);
        const size_t inc = static_cast<size_t>(it - start);
        m_read_pos += inc;
        // A hit leaves the position on the byte itself, not after it. Otherwise the whole run was
        // consumed and the search goes on; if the byte never comes, Fill throws at the end of the
        // file.
        if (inc < len) return;
    }
}
