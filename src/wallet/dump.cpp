// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/dump.h>

#include <common/args.h>
#include <hash.h>
#include <streams.h>
#include <support/allocators/zeroafterfree.h>
#include <sync.h>
#include <uint256.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <wallet/db.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace wallet {
namespace {

//! Text whose memory is wiped when freed: dump lines carry private keys.
using DumpText = std::vector<char, zero_after_free_allocator<char>>;

std::string_view View(const DumpText& text) { return {text.data(), text.size()}; }

void Append(DumpText& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void AppendHex(DumpText& out, std::span<const std::byte> bytes)
{
    static constexpr char DIGITS[]{"0123456789abcdef"};
    const size_t at{out.size()};
    out.resize(at + 2 * bytes.size());
    char* p{out.data() + at};
    for (const std::byte b : bytes) {
        *p++ = DIGITS[std::to_integer<uint8_t>(b) >> 4];
        *p++ = DIGITS[std::to_integer<uint8_t>(b) & 0xf];
    }
}

//! The writer hands the file its text in pieces of about this size.
constexpr size_t DUMP_WRITE_CHUNK{1 << 20};

/** The lines of a dump on their way to the file, hashed as they are written. */
class DumpLineWriter
{
public:
    explicit DumpLineWriter(NewFileWriter& file) : m_file{file} { m_text.reserve(DUMP_WRITE_CHUNK + 4096); }

    DumpText& Text() { return m_text; }
    /** Passes the text on once a chunk is full; false once a write failed. */
    bool MaybeFlush() { return m_text.size() < DUMP_WRITE_CHUNK || Flush(); }
    bool Flush()
    {
        m_hasher.write(std::as_bytes(std::span{m_text}));
        const bool ok{m_file.Write(View(m_text))};
        m_text.clear();
        return ok;
    }
    /** Adds the checksum line over everything flushed before it, and writes it. */
    bool FinishWithChecksum()
    {
        if (!Flush()) return false;
        Append(m_text, "checksum,");
        Append(m_text, HexStr(m_hasher.GetHash()));
        Append(m_text, "\n");
        const bool ok{m_file.Write(View(m_text))};
        m_text.clear();
        return ok;
    }

private:
    NewFileWriter& m_file;
    DumpText m_text;
    HashWriter m_hasher;
};

/** Every record of the cursor as a line; nullopt when done, else the error that stopped it. */
std::optional<bilingual_str> WriteRecordLines(DatabaseCursor& cursor, DumpLineWriter& lines, const bilingual_str& write_error)
{
    while (true) {
        DataStream key, value;
        const DatabaseCursor::Status status{cursor.Next(key, value)};
        if (status == DatabaseCursor::Status::DONE) return std::nullopt;
        if (status == DatabaseCursor::Status::FAIL) return _("Error reading next record from wallet database");
        DumpText& text{lines.Text()};
        AppendHex(text, std::span{key});
        text.push_back(',');
        AppendHex(text, std::span{value});
        text.push_back('\n');
        if (!lines.MaybeFlush()) return write_error;
    }
}

} // namespace

bool WriteWalletDump(WalletDatabase& db, bilingual_str& error, const std::string& dump_filename)
{
    const fs::path path{fs::absolute(fs::PathFromString(dump_filename))};
    const std::string shown{fs::PathToString(path)};
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) {
        error = FormatBilingual(_("File %s already exists. If you are sure this is what you want, move it out of the way first."), shown);
        return false;
    }
    NewFileWriter file{path, /*private_file=*/true};
    if (!file.Open()) {
        error = FormatBilingual(_("Unable to open %s for writing"), shown);
        return false;
    }
    const bilingual_str write_error{FormatBilingual(_("Error: Unable to write to %s"), shown)};
    DumpLineWriter lines{file};
    std::optional<bilingual_str> failure;
    {
        const std::unique_ptr<DatabaseBatch> batch{db.MakeBatch(/*flush_on_close=*/true)};
        std::unique_ptr<DatabaseCursor> cursor{batch->GetNewCursor()};
        if (!cursor) failure = _("Error: Couldn't create cursor into database");
        Append(lines.Text(), strprintf("%s,%u\n", DUMP_MAGIC, DUMP_VERSION));
        std::string format{db.Format()};
        // The read-only legacy reader is an implementation detail: the file on disk is a "bdb" one.
        if (format == "bdb_ro") format = "bdb";
        Append(lines.Text(), strprintf("%s,%s\n", "format", format));
        if (!failure) failure = WriteRecordLines(*cursor, lines, write_error);
    }
    if (!failure && !lines.FinishWithChecksum()) failure = write_error;
    if (!failure) {
        switch (file.Commit()) {
        case NewFileResult::WRITTEN:
            return true;
        case NewFileResult::EXISTS:
            failure = FormatBilingual(_("File %s already exists. If you are sure this is what you want, move it out of the way first."), shown);
            break;
        case NewFileResult::OPEN_FAILED:
        case NewFileResult::WRITE_FAILED:
            failure = write_error;
            break;
        }
    }
    file.Discard();
    error = *failure;
    return false;
}

namespace {

//! The dump file is read in pieces of this size.
constexpr size_t DUMP_READ_CHUNK{1 << 16};

/**
 * Reads a dump as a text stream: a field runs to its delimiter (taken out, not kept) or the end of
 * the file. Once the end was reached or a read failed the stream is no longer good, and reading
 * leaves the field as it was. A file that cannot be opened is never good. The bytes read pass only
 * through wiped buffers.
 */
class DumpFileReader
{
public:
    explicit DumpFileReader(const fs::path& path) : m_fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)}
    {
        m_good = m_fd >= 0;
        m_buffer.resize(DUMP_READ_CHUNK);
    }
    ~DumpFileReader() { Close(); }
    DumpFileReader(const DumpFileReader&) = delete;
    DumpFileReader& operator=(const DumpFileReader&) = delete;

    bool Good() const { return m_good; }
    void Close()
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    void ReadField(char delimiter, DumpText& field)
    {
        if (!m_good) return;
        field.clear();
        while (true) {
            if (m_pos == m_end && !Fill()) {
                m_good = false;
                return;
            }
            const char* begin{m_buffer.data() + m_pos};
            const char* found{static_cast<const char*>(std::memchr(begin, delimiter, m_end - m_pos))};
            const size_t n{found ? static_cast<size_t>(found - begin) : m_end - m_pos};
            field.insert(field.end(), begin, begin + n);
            m_pos += n;
            if (found) {
                ++m_pos;
                return;
            }
        }
    }

    /** A record: the key field up to the first comma, the value field up to the line feed. */
    void ReadRecord(DumpText& key, DumpText& value)
    {
        ReadField(',', key);
        ReadField('\n', value);
    }

private:
    bool Fill()
    {
        if (m_fd < 0) return false;
        while (true) {
            const ssize_t n{::read(m_fd, m_buffer.data(), m_buffer.size())};
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            m_pos = 0;
            m_end = static_cast<size_t>(n);
            return true;
        }
    }

    int m_fd;
    bool m_good;
    DumpText m_buffer;
    size_t m_pos{0};
    size_t m_end{0};
};

/** Feeds a line to the hash as the writer made it: key field, comma, value field, line feed. */
void HashLine(HashWriter& hasher, std::string_view key, std::string_view value)
{
    hasher.write(std::as_bytes(std::span{key}));
    hasher.write(std::as_bytes(std::span{",", 1}));
    hasher.write(std::as_bytes(std::span{value}));
    hasher.write(std::as_bytes(std::span{"\n", 1}));
}

/** The bytes of a text that passed IsHexString, in a wiped stream. */
DataStream DecodeHex(std::string_view hex)
{
    const auto digit = [](char c) {
        return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    };
    SerializeData bytes(hex.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = std::byte(static_cast<uint8_t>(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1])));
    }
    return DataStream{std::move(bytes)};
}

std::optional<DatabaseFormat> FormatByName(std::string_view name)
{
    if (name == "bdb") return DatabaseFormat::BERKELEY;
    if (name == "sqlite") return DatabaseFormat::SQLITE;
    if (name == "bdb_swap") return DatabaseFormat::BERKELEY_SWAP;
    return std::nullopt;
}

/** Reads and checks the identifier and format records (both hashed); the format of the new wallet, or
 *  nullopt with error set. */
std::optional<DatabaseFormat> ReadDumpHeader(const ArgsManager& args, DumpFileReader& reader, HashWriter& hasher,
                                             bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    DumpText magic, version;
    reader.ReadRecord(magic, version);
    if (View(magic) != DUMP_MAGIC) {
        error = FormatBilingual(_("Error: Dumpfile identifier record is incorrect. Got \"%s\", expected \"%s\"."), std::string{View(magic)}, DUMP_MAGIC);
        return std::nullopt;
    }
    uint32_t ver{0};
    if (!ParseUInt32Strict(View(version), &ver)) {
        error = FormatBilingual(_("Error: Unable to parse version %u as a uint32_t"), std::string{View(version)});
        return std::nullopt;
    }
    if (ver != DUMP_VERSION) {
        error = FormatBilingual(_("Error: Dumpfile version is not supported. This version of Tarnwick only supports version 1 dumpfiles. Got dumpfile with version %s"), std::string{View(version)});
        return std::nullopt;
    }
    HashLine(hasher, View(magic), View(version));

    DumpText format_key, format_value;
    reader.ReadRecord(format_key, format_value);
    if (View(format_key) != "format") {
        error = FormatBilingual(_("Error: Dumpfile format record is incorrect. Got \"%s\", expected \"format\"."), std::string{View(format_key)});
        return std::nullopt;
    }
    const std::string file_format{View(format_value)};
    const std::string wallet_format{args.GetString("-format", file_format)};
    if (wallet_format.empty()) {
        error = _("No wallet file format provided. To use createfromdump, -format=<format> must be provided.");
        return std::nullopt;
    }
    if (wallet_format.starts_with("bdb") || file_format.starts_with("bdb")) {
        warnings.push_back(_("Warning: BDB-backed wallets have a wallet id that is not currently restored."));
    }
    const std::optional<DatabaseFormat> format{FormatByName(wallet_format)};
    if (!format) {
        error = FormatBilingual(_("Unknown wallet file format \"%s\" provided. Please provide one of \"bdb\" or \"sqlite\"."), wallet_format);
        return std::nullopt;
    }
    if (wallet_format != file_format) {
        warnings.push_back(FormatBilingual(_("Warning: Dumpfile wallet format \"%s\" does not match command line specified format \"%s\"."), file_format, wallet_format));
    }
    HashLine(hasher, View(format_key), View(format_value));
    return format;
}

/** Writes the records of the rest of the file through batch, in one transaction committed only when
 *  the checksum line matched; false with error set (the transaction then rolled back). */
bool ImportDumpRecords(DatabaseBatch& batch, DumpFileReader& reader, HashWriter& hasher, bilingual_str& error)
{
    const bilingual_str write_failed{_("Error: Unable to write record to new wallet")};
    if (!batch.TxnBegin()) {
        error = write_failed;
        return false;
    }
    std::optional<std::vector<uint8_t>> expected;
    DumpText key, value;
    while (reader.Good()) {
        reader.ReadRecord(key, value);
        if (View(key) == "checksum") {
            std::vector<uint8_t> parsed{ParseHex(View(value))};
            if (parsed.size() != uint256::size()) {
                batch.TxnAbort();
                error = Untranslated("Error: Checksum is not the correct size");
                return false;
            }
            expected = std::move(parsed);
            break;
        }
        HashLine(hasher, View(key), View(value));
        if (key.empty() || value.empty()) continue;
        if (!IsHexString(View(key))) {
            error = FormatBilingual(_("Error: Got key that was not hex: %s"), std::string{View(key)});
        } else if (!IsHexString(View(value))) {
            error = FormatBilingual(_("Error: Got value that was not hex: %s"), std::string{View(value)});
        } else if (!batch.WriteKey(DecodeHex(View(key)), DecodeHex(View(value)), /*overwrite=*/true)) {
            error = write_failed;
        } else {
            continue;
        }
        batch.TxnAbort();
        return false;
    }
    const uint256 computed{hasher.GetHash()};
    if (!expected || std::all_of(expected->begin(), expected->end(), [](uint8_t b) { return b == 0; })) {
        batch.TxnAbort();
        error = _("Error: Missing checksum");
        return false;
    }
    if (!std::equal(expected->begin(), expected->end(), computed.begin())) {
        batch.TxnAbort();
        error = FormatBilingual(_("Error: Dumpfile checksum does not match. Computed %s, expected %s"), HexStr(computed), HexStr(*expected));
        return false;
    }
    if (!batch.TxnCommit()) {
        error = write_failed;
        return false;
    }
    return true;
}

/** The release of the import's wallet, which nothing else ever shares. */
void ReleaseDumpWallet(CWallet* wallet)
{
    wallet->WalletLogPrintf("Releasing wallet\n");
    wallet->Close();
    delete wallet;
}

} // namespace

bool CreateWalletFromDump(const ArgsManager& args, const std::string& name, const fs::path& wallet_path,
                          bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    const std::string dump_filename{args.GetString("-dumpfile", "")};
    if (dump_filename.empty()) {
        error = _("No dump file provided. To use createfromdump, -dumpfile=<filename> must be provided.");
        return false;
    }
    const fs::path dump_path{fs::absolute(fs::PathFromString(dump_filename))};
    std::error_code ec;
    if (!fs::exists(dump_path, ec)) {
        error = FormatBilingual(_("Dump file %s does not exist."), fs::PathToString(dump_path));
        return false;
    }
    DumpFileReader reader{dump_path};
    HashWriter hasher;
    const std::optional<DatabaseFormat> format{ReadDumpHeader(args, reader, hasher, error, warnings)};
    if (!format) return false;

    DatabaseOptions options;
    ApplyDatabaseArgs(args, options);
    options.require_create = true;
    options.require_format = *format;
    // A failed import removes only what it made: a wallet directory that was already there stays.
    const bool directory_existed{fs::exists(fs::symlink_status(wallet_path, ec))};
    DatabaseStatus status;
    std::unique_ptr<WalletDatabase> database{MakeWalletDatabase(wallet_path, options, status, error)};
    if (!database) return false;

    std::shared_ptr<CWallet> wallet(new CWallet(/*chain=*/nullptr, name, std::move(database)), ReleaseDumpWallet);
    bool ok;
    {
        LOCK(wallet->cs_wallet);
        // The new database must load as a wallet before anything is written into it; if it does not,
        // it is left as it is for the user to look at.
        if (wallet->LoadWallet(do_init_used_flag::Init) != DBErrors::LOAD_OK) {
            error = FormatBilingual(_("Error creating %s"), name);
            return false;
        }
        std::unique_ptr<DatabaseBatch> batch{wallet->GetDatabase().MakeBatch(/*flush_on_close=*/true)};
        ok = ImportDumpRecords(*batch, reader, hasher, error);
    }
    reader.Close();
    std::vector<fs::path> created{wallet->GetDatabase().Files()};
    if (!name.empty() && !directory_existed) created.push_back(wallet_path);
    // The release closes the database, so its files can go after it.
    wallet.reset();
    if (!ok) {
        for (const fs::path& file : created) fs::remove(file);
    }
    return ok;
}

} // namespace wallet
