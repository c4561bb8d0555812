// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <addrdb.h>

#include <addrman.h>
#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/settings.h>
#include <hash.h>
#include <logging.h>
#include <logging/timer.h>
#include <netgroup.h>
#include <random.h>
#include <streams.h>
#include <tinyformat.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>
#include <util/translation.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace {

/** Writes message start, payload and checksum into an open stream; false (logged) on any error. */
template <typename Stream, typename Data>
bool SerializeDB(Stream& stream, const Data& data)
{
    try {
        // Every byte sent through hashwriter is both written to stream and hashed, so the checksum
        // covers the message start as well as the data.
        HashedSourceWriter hashwriter{stream};
        hashwriter << Params().MessageStart() << data;
        // The hash goes straight to stream, past hashwriter, because it must not become part of
        // what it covers. DeserializeDB reads it back the same way.
        stream << hashwriter.GetHash();
    } catch (const std::exception& e) {
        LogError("%s: Serialize or I/O error - %s\n", __func__, e.what());
        return false;
    }
    return true;
}

// Shared by both SerializeFileDB overloads. Each step runs only if the one before it succeeded,
// and every failure path removes the temporary through the error_code form of fs::remove, which
// reports trouble in ec instead of throwing. The target is touched by the last step alone.
template <typename Data>
bool SerializeFileDBImpl(const std::string& prefix, const fs::path& path, const Data& data)
{
    // Every writer gets its own temporary name, so that concurrent dumps never share a file.
    const uint16_t suffix = FastRandomContext{}.rand16();
    const fs::path dir = path.parent_path();
    // The suffix is padded to four hex digits: prefix "peers" and suffix 0x0a3f give "peers.0a3f".
    const fs::path tmp_name = fs::PathFromString(strprintf("%s.%04x", prefix, suffix));
    // The temporary lives beside the target because a rename works in one step only within a file
    // system. A bare file name has an empty parent, and then the temporary name is used as it
    // stands.
    const fs::path path_tmp = dir.empty() ? tmp_name : dir / tmp_name;

    std::error_code ec;
    AutoFile file{fsbridge::fopen(path_tmp, "wb")};
    if (file.IsNull()) {
        fs::remove(path_tmp, ec);
        LogError("%s: Failed to open file %s\n", "SerializeFileDB", fs::PathToString(path_tmp));
        return false;
    }
    // SerializeDB has already logged the cause, so this branch adds no message of its own.
    if (!SerializeDB(file, data)) {
        (void)file.fclose();
        fs::remove(path_tmp, ec);
        return false;
    }
    // The data must reach the disk before the rename. Otherwise a crash could leave the final name
    // pointing at a file whose contents were never written.
    if (!file.Commit()) {
        (void)file.fclose();
        fs::remove(path_tmp, ec);
        LogError("%s: Failed to flush file %s\n", "SerializeFileDB", fs::PathToString(path_tmp));
        return false;
    }
    // Closing can still report a write error, so its result decides too. It also comes before the
    // rename because Windows may refuse to rename an open file.
    if (file.fclose() != 0) {
        // Saved first, since fs::remove may overwrite errno before the message is built.
        const int errno_save = errno;
        fs::remove(path_tmp, ec);
        LogError("Failed to close file %s after commit: %s", fs::PathToString(path_tmp), SystemErrorText(errno_save));
        return false;
    }
    if (!ReplaceFile(path_tmp, path)) {
        fs::remove(path_tmp, ec);
        LogError("%s: Rename-into-place failed\n", "SerializeFileDB");
        return false;
    }
    return true;
}

// Checks in file order: message start, payload, checksum. The payload is parsed into data before
// the checksum is compared, so a throw can leave data partly or wholly filled. Callers must
// discard it then, as ReadAnchors does with clear() and LoadAddrman by dropping or rebuilding the
// manager.
template <typename Stream, typename Data>
void DeserializeDB(Stream& stream, Data&& data)
{
    HashVerifier verifier{stream};
    MessageStartChars pchMsgTmp;
    verifier >> pchMsgTmp;
    if (pchMsgTmp != Params().MessageStart()) {
        throw std::runtime_error{"Invalid network magic number"};
    }
    verifier >> data;
    uint256 hashTmp;
    // Read from stream rather than verifier, so that the stored hash does not enter the hash it is
    // compared with.
    stream >> hashTmp;
    if (hashTmp != verifier.GetHash()) {
        throw std::runtime_error{"Checksum mismatch, data corrupted"};
    }
}

// Data&& lets the temporary V2_DISK wrapper bind here as well as a plain AddrMan.
template <typename Data>
void ReadHashedFileImpl(const fs::path& path, Data&& data)
{
    // The file is closed when the reader goes; a failing close is only logged.
    AutoFile file{fsbridge::fopen(path, "rb")};
    if (file.IsNull()) throw DbNotFoundError{};
    // Entries are read field by field: a buffer saves a library call per field.
    BufferedReader reader{std::move(file)};
    DeserializeDB(reader, data);
}

// Uses the steady clock, so a change of the system time during loading cannot give a negative or
// inflated duration.
int64_t ElapsedMillis(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

bool SerializeFileDB(const std::string& prefix, const fs::path& path, const AddrMan& addrman)
{
    return SerializeFileDBImpl(prefix, path, addrman);
}

bool SerializeFileDB(const std::string& prefix, const fs::path& path, const std::vector<CAddress>& anchors)
{
    // The wrapper selects the disk form, and ReadHashedFile for anchors must use the same one to
    // parse the file.
    return SerializeFileDBImpl(prefix, path, CAddress::V2_DISK(anchors));
}

void ReadHashedFile(const fs::path& path, AddrMan& addrman) { ReadHashedFileImpl(path, addrman); }

void ReadHashedFile(const fs::path& path, std::vector<CAddress>& anchors)
{
    ReadHashedFileImpl(path, CAddress::V2_DISK(anchors));
}

bool DumpPeerAddresses(const ArgsManager& args, const AddrMan& addrman)
{
    return SerializeFileDB("peers", args.DataDirPath(/*net_specific=*/true) / "peers.dat", addrman);
}

// The handlers are tried in order, so the general std::exception one has to stay last:
// DbNotFoundError derives from it and would otherwise end start-up on a first run.
util::Result<std::unique_ptr<AddrMan>> LoadAddrman(const NetGroupManager& netgroupman, const ArgsManager& args)
{
    // Clamped as a 64-bit value before the cast, so a huge option cannot wrap: 5000000 becomes
    // 1000000, and -3 becomes 0, which turns the checks off.
    const auto check_addrman = static_cast<int32_t>(std::clamp<int64_t>(args.GetInt("-checkaddrman", 0), 0, 1'000'000));
    const bool deterministic = args.HasTestFlag("addrman");
    auto addrman{std::make_unique<AddrMan>(netgroupman, deterministic, check_addrman)};

    const auto start{std::chrono::steady_clock::now()};
    const fs::path path_addr{args.DataDirPath(/*net_specific=*/true) / "peers.dat"};
    try {
        ReadHashedFile(path_addr, *addrman);
        LogInfo("Loaded %i addresses from peers.dat  %dms\n", addrman->Size(), ElapsedMillis(start));
    } catch (const DbNotFoundError&) {
        // The failed read may have left entries behind.
        addrman = std::make_unique<AddrMan>(netgroupman, deterministic, check_addrman);
        LogInfo("Creating peers.dat because the file was not found (%s)\n", QuotePath(fs::PathToString(path_addr)));
        // The result is not used: a failed write has been logged, and the empty manager can serve
        // without the file.
        DumpPeerAddresses(args, *addrman);
    } catch (const InvalidAddrManVersionError&) {
        // The old file has to move away before DumpPeerAddresses runs, since that call renames a
        // new file over the same path.
        if (!ReplaceFile(path_addr, path_addr + ".bak")) {
            return util::Error{_("Failed to rename invalid peers.dat file. Please move or delete it and try again.")};
        }
        // A fresh manager is needed because the read stopped midway, and Unserialize fills only an
        // empty one.
        addrman = std::make_unique<AddrMan>(netgroupman, deterministic, check_addrman);
        LogInfo("Creating new peers.dat because the file version was not compatible (%s). Original backed up to "
                "peers.dat.bak\n",
                QuotePath(fs::PathToString(path_addr)));
        DumpPeerAddresses(args, *addrman);
    } catch (const std::exception& e) {
        return util::Error{FormatBilingual(
            _("Invalid or corrupt peers.dat (%s). If you believe this is a bug, please report it to %s. As a "
              "workaround, you can move the file (%s) out of the way (rename, move, or delete) to have a new one "
              "created on the next start."),
            std::string{e.what()}, std::string{PACKAGE_BUGREPORT}, QuotePath(fs::PathToString(path_addr)))};
    }
    return addrman;
}

void DumpAnchors(const fs::path& anchors_db_path, const std::vector<CAddress>& anchors)
{
    // Must be a named object: it lives to the end of the function and so spans the write, where an
    // unnamed temporary would end at once.
    const VLog::Timer<std::chrono::seconds> timer{
        "DumpAnchors", strprintf("Flush %d outbound block-relay-only peer addresses to anchors.dat", anchors.size())};
    SerializeFileDB("anchors", anchors_db_path, anchors);
}

std::vector<CAddress> ReadAnchors(const fs::path& anchors_db_path)
{
    std::vector<CAddress> anchors;
    try {
        ReadHashedFile(anchors_db_path, anchors);
        LogInfo("Loaded %i addresses from %s\n", anchors.size(),
                QuotePath(fs::PathToString(anchors_db_path.filename())));
    } catch (const std::exception&) {
        // Addresses parsed before a late error, such as a checksum mismatch, are dropped as well.
        anchors.clear();
    }
    // Read once: an unclean stop must not bring back the same anchors at the next start.
    std::error_code ec;
    // Runs after success and failure alike. A missing file or a failed removal is reported in ec
    // and ignored.
    fs::remove(anchors_db_path, ec);
    return anchors;
}

// The base path comes without an extension: "banlist" gives "banlist.dat" and "banlist.json".
CBanDB::CBanDB(fs::path ban_list_path)
    : m_legacy_path{ban_list_path + ".dat"}, m_json_path{ban_list_path + ".json"}
{
}

bool CBanDB::Write(const banmap_t& banSet)
{
    // The bans are the single entry of a settings map, under the key that Read looks up.
    const std::map<std::string, common::SettingsValue> settings{{"banned_nets", BanMapToJson(banSet)}};
    if (!WriteFileDurably(m_json_path, common::SettingsJsonText(settings))) {
        LogError("%s\n", strprintf("Error: Unable to write settings file %s", fs::PathToString(m_json_path)));
        return false;
    }
    return true;
}

bool CBanDB::Read(banmap_t& banSet, std::string* error)
{
    // Existence checks that fail (no search right, say) count as absent rather than end start-up.
    std::error_code ec;
    if (fs::exists(m_legacy_path, ec)) {
        LogInfo("banlist.dat ignored because it can only be read by " CLIENT_NAME " version 22.x. Remove %s to "
                "silence this warning.\n",
                QuotePath(fs::PathToString(m_legacy_path)));
    }
    // A missing file is a failure here, so that the ban manager writes a fresh one.
    if (!fs::exists(m_json_path, ec)) {
        if (error) *error = "it is missing";
        return false;
    }

    std::map<std::string, common::SettingsValue> settings;
    std::vector<std::string> errors;
    if (!common::ReadSettingsJson(m_json_path, settings, errors)) {
        for (const auto& err : errors) {
            LogInfo("Cannot load banlist %s: %s\n", fs::PathToString(m_json_path), err);
        }
        // Every message has been logged above, while the caller receives just the first.
        if (error && !errors.empty()) *error = errors.front();
        return false;
    }

    try {
        // operator[] creates a default value when the key is absent, so that case is left to
        // BanMapFromJson as well.
        BanMapFromJson(settings["banned_nets"], banSet);
    } catch (const std::runtime_error& e) {
        LogInfo("Cannot parse banlist %s: %s\n", fs::PathToString(m_json_path), e.what());
        if (error) *error = e.what();
        return false;
    }
    return true;
}
