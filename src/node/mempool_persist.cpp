// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/mempool_persist.h>

#include <common/args.h>
#include <consensus/amount.h>
#include <logging.h>
#include <primitives/transaction.h>
#include <random.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/fs_helpers.h>
#include <util/serfloat.h>
#include <util/signalinterrupt.h>
#include <util/syserror.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace node {
namespace {

// Saves the pool to disk and reads it back, and moves the saved file aside and back around a
// start. A dump copies the pool's state under its lock, then writes a main file and a side file of
// priority deltas under temporary names and renames them into place. A load reads the main file in
// the order the dump wrote it, submits each entry through ordinary acceptance, then applies the
// leftover fee deltas, the unbroadcast set and the side file. Writer and reader share one field
// order, so a change to one needs the same change in the other.
constexpr uint64_t MEMPOOL_DUMP_VERSION_NO_XOR_KEY{1};
constexpr uint64_t MEMPOOL_DUMP_VERSION{2};
constexpr uint64_t MEMPOOL_TANSY_VERSION{0};
constexpr const char* TANSY_FILE_NAME{"mempool-tansy.dat"};

fs::path TansyPathBeside(const fs::path& path)
{
    fs::path side{path};
    // Only the last path component changes: "dir/backup.dat" gives "dir/mempool-tansy.dat". Dumps
    // to different names in one directory therefore share a single side file.
    side.replace_filename(TANSY_FILE_NAME);
    return side;
}

fs::path WithNewSuffix(const fs::path& path)
{
    fs::path tmp{path};
    // Appends to the name itself, without a separator: "mempool.dat" becomes "mempool.dat.new".
    // The temporary file so stays in the target's directory, where a rename can replace the
    // target.
    tmp += ".new";
    return tmp;
}

/** Closes the file, turning a failing close into the dump's error for that path. */
void CloseOrThrow(AutoFile& file, const fs::path& path)
{
    // Buffered data may reach the disk only at the close, so a failure here means the file may be
    // incomplete and must not be renamed into place.
    if (file.fclose() != 0) {
        throw std::runtime_error(strprintf("Error closing %s: %s", fs::PathToString(path), SystemErrorText(errno)));
    }
}

/** Closes a file read by a loader; the error line when the close fails. */
void CloseAfterLoad(AutoFile& file)
{
    // The data has already been read by now, so a failed close is logged and does not change the
    // loader's result.
    if (file.fclose() != 0) LogError("Failed to close file: %s\n", SystemErrorText(errno));
}

double SecondsBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

} // namespace

// Reads a version, a compact-size count and then that many pairs of txid and priority bits.
// Entries are applied as they are read, so those ahead of a read error stay applied although the
// result is false.
bool LoadMempoolTansy(CTxMemPool& pool, const fs::path& path, fsbridge::FopenFn open_file)
{
    AutoFile file{open_file(path, "rb")};
    if (file.IsNull()) return false;
    try {
        uint64_t version;
        file >> version;
        if (version != MEMPOOL_TANSY_VERSION) {
            CloseAfterLoad(file);
            return false;
        }
        const uint64_t count{ReadCompactSize(file)};
        for (uint64_t i = 0; i < count; ++i) {
            Txid txid;
            uint64_t bits;
            // The priority is stored as the 64-bit pattern of the double, so it comes back
            // exactly, a NaN included.
            file >> txid >> bits;
            // The fee delta passed is zero because fee deltas are kept in the main file; only the
            // priority is restored here.
            pool.PrioritiseTransaction(txid, BitsToDouble(bits), CAmount{0});
        }
    } catch (const std::exception& e) {
        LogInfo("Failed to deserialize mempool-tansy data on file: %s. Continuing anyway.\n", e.what());
        CloseAfterLoad(file);
        return false;
    }
    CloseAfterLoad(file);
    return true;
}

bool LoadMempool(CTxMemPool& pool, const fs::path& load_path, Chainstate& active_chainstate, ImportMempoolOptions&& opts)
{
    if (load_path.empty()) return false;

    AutoFile file{opts.open_file(load_path, "rb")};
    if (file.IsNull()) {
        LogInfo("Failed to open mempool file. Continuing anyway.\n");
        return false;
    }

    const int64_t now_s{TicksSinceEpoch<std::chrono::seconds>(NodeClock::now())};
    int64_t succeeded{0};
    int64_t failed{0};
    int64_t expired{0};
    int64_t already_there{0};
    int64_t unbroadcast{0};
    const int64_t expiry{pool.m_opts.expiry};

    try {
        uint64_t version;
        file >> version;
        if (version == MEMPOOL_DUMP_VERSION) {
            std::vector<std::byte> key;
            file >> key;
            // The fixed-size span below requires exactly this many bytes. The throw is caught at
            // the end of this function, which logs it and returns false.
            if (key.size() != Obfuscation::KEY_SIZE) {
                throw std::runtime_error(
                    strprintf("Obfuscation key size should be exactly %s bytes long", Obfuscation::KEY_SIZE));
            }
            file.SetObfuscation(Obfuscation{std::span<const std::byte, Obfuscation::KEY_SIZE>{key.data(), Obfuscation::KEY_SIZE}});
        } else if (version != MEMPOOL_DUMP_VERSION_NO_XOR_KEY) {
            // Version 1 takes neither branch and is read on without a key; any other version ends
            // the load before an entry is touched.
            CloseAfterLoad(file);
            return false;
        }

        uint64_t count;
        file >> count;
        LogInfo("Loading %u mempool transactions from file...\n", count);
        int64_t last_tenth{0};
        for (uint64_t i = 0; i < count; ++i) {
            // With a count of zero the loop body never runs, so this cannot divide by zero. For 40
            // entries, i = 4 gives 10%, the first progress line, and the next comes at i = 8 with
            // 20%.
            const int64_t pct{static_cast<int64_t>(static_cast<double>(i) * 100.0 / static_cast<double>(count))};
            if (pct / 10 > last_tenth) {
                LogInfo("Progress loading mempool transactions from file: %d%% (tried %u, %u remaining)\n", pct, i, count - i);
                last_tenth = pct / 10;
            }

            CTransactionRef tx;
            int64_t time;
            CAmount fee_delta;
            file >> TX_WITH_WITNESS(tx);
            file >> time >> fee_delta;
            // Replaces the stored time before the expiry test, so with a positive expiry no entry
            // is dropped for its age.
            if (opts.use_current_time) time = now_s;

            // The delta goes in before the expiry test, so an expired entry still leaves it behind.
            if (fee_delta != 0 && opts.apply_fee_delta_priority) {
                pool.PrioritiseTransaction(tx->GetHash(), 0.0, fee_delta);
            }
            // The bound is strict: with now_s 1000000 and an expiry of 3600, a time of 996400
            // counts as expired and 996401 is submitted.
            if (time > now_s - expiry) {
                // Stays empty when the transaction was withdrawn, which tells that case apart from
                // a rejection by acceptance.
                std::optional<MempoolAcceptResult> result;
                {
                    // One hold from the look at the withdrawals to the end of the acceptance: a wallet's
                    // withdrawal comes before it, or finds the transaction in the pool.
                    LOCK(::cs_main);
                    if (!opts.skip_withdrawn || !pool.IsWithdrawnFromLoad(tx->GetHash())) {
                        result.emplace(AcceptToMemoryPool(active_chainstate, tx, time, /*ignore_rejects=*/{}, /*test_accept=*/false));
                    }
                }
                if (!result) {
                    LogInfo("Skipped mempool transaction %s from file: it was abandoned before the mempool was loaded\n", tx->GetHash().ToString());
                    ++failed;
                } else if (result->m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
                    ++succeeded;
                } else if (pool.exists(GenTxid::Txid(tx->GetHash()))) {
                    // It arrived meanwhile (a wallet, or the file lists it twice).
                    ++already_there;
                } else {
                    ++failed;
                }
            } else {
                ++expired;
            }
            // Checked after each entry, so an interrupt lets the current one finish. The load then
            // returns false without reading the trailing deltas and the unbroadcast set.
            if (active_chainstate.m_chainman.m_interrupt) {
                CloseAfterLoad(file);
                return false;
            }
        }

        std::map<Txid, CAmount> deltas;
        // Read even when the deltas are not to be applied, because the unbroadcast set follows in
        // the stream.
        file >> deltas;
        if (opts.apply_fee_delta_priority) {
            for (const auto& [txid, delta] : deltas) pool.PrioritiseTransaction(txid, 0.0, delta);
        }

        std::set<Txid> unbroadcast_txids;
        file >> unbroadcast_txids;
        if (opts.apply_unbroadcast_set) {
            unbroadcast = static_cast<int64_t>(unbroadcast_txids.size());
            for (const Txid& txid : unbroadcast_txids) {
                // A stored txid may belong to an entry that expired or was refused above; only
                // those now in the pool are marked.
                if (pool.get(txid) != nullptr) pool.AddUnbroadcast(txid);
            }
        }
    } catch (const std::exception& e) {
        LogInfo("Failed to deserialize mempool data on file: %s. Continuing anyway.\n", e.what());
        CloseAfterLoad(file);
        return false;
    }
    CloseAfterLoad(file);

    if (opts.load_tansy_file) {
        // The result is ignored: a missing or unreadable side file does not fail a load whose main
        // file was read whole. Since the side name does not depend on the main one, it is also
        // found when loading "mempool.dat.old".
        LoadMempoolTansy(pool, TansyPathBeside(load_path), opts.open_file);
    }

    LogInfo("Imported mempool transactions from file: %i succeeded, %i failed, %i expired, %i already there, %i waiting for initial broadcast\n",
            succeeded, failed, expired, already_there, unbroadcast);
    return true;
}

bool DumpMempool(const CTxMemPool& pool, const fs::path& dump_path, fsbridge::FopenFn open_file, bool skip_file_commit)
{
    const auto start{std::chrono::steady_clock::now()};

    static Mutex dump_mutex;
    // Held until return, because two dumps at once would write the same ".new" files.
    LOCK(dump_mutex);

    std::map<Txid, double> priorities;
    std::map<Txid, CAmount> fee_deltas;
    std::vector<MempoolTxInfo> infos;
    std::set<Txid> unbroadcast;
    {
        // One hold covers all three copies, so deltas, entries and unbroadcast set describe the
        // same moment. The slow file writing happens after it is released.
        LOCK(pool.cs_pool);
        for (const auto& [txid, delta] : pool.m_tx_deltas) {
            // A NaN compares unequal to zero, so it is kept.
            if (delta.first != 0.0) priorities.emplace(txid, delta.first);
            if (delta.second != 0) fee_deltas.emplace(txid, delta.second);
        }
        infos = pool.AllTxInfo();
        unbroadcast = pool.UnbroadcastCopy();
    }
    const auto mid{std::chrono::steady_clock::now()};

    const fs::path main_new{WithNewSuffix(dump_path)};
    AutoFile file{open_file(main_new, "wb")};
    if (file.IsNull()) return false;

    try {
        const uint64_t version{pool.m_opts.persist_v1_dat ? MEMPOOL_DUMP_VERSION_NO_XOR_KEY : MEMPOOL_DUMP_VERSION};
        file << version;
        if (version == MEMPOOL_DUMP_VERSION) {
            FastRandomContext rng;
            const uint64_t word{rng.rand64()};
            std::array<std::byte, Obfuscation::KEY_SIZE> key;
            // Takes the word's lowest byte first: 0x0102030405060708 gives key[0] = 0x08 and
            // key[1] = 0x07.
            for (size_t i = 0; i < key.size(); ++i) key[i] = std::byte(uint8_t(word >> (8 * i)));
            file << std::vector<std::byte>(key.begin(), key.end());
            file.SetObfuscation(Obfuscation{std::span<const std::byte, Obfuscation::KEY_SIZE>{key}});
        }

        file << static_cast<uint64_t>(infos.size());
        LogInfo("Writing %u mempool transactions to file...\n", infos.size());
        for (const MempoolTxInfo& info : infos) {
            file << TX_WITH_WITNESS(*info.tx);
            file << info.m_time << info.nFeeDelta;
            // This delta was just written with its entry, so only deltas of transactions outside
            // the pool remain for the list below. With +500 on a pooled A and +200 on an absent B,
            // the list holds just B.
            fee_deltas.erase(info.tx->GetHash());
        }
        file << fee_deltas;

        LogInfo("Writing %d unbroadcast transactions to file.\n", unbroadcast.size());
        file << unbroadcast;

        if (!skip_file_commit && !file.Commit()) {
            (void)file.fclose();
            throw std::runtime_error("Commit failed");
        }
        CloseOrThrow(file, main_new);

        const fs::path side{TansyPathBeside(dump_path)};
        LogInfo("Writing %u mempool prioritizations to file...\n", priorities.size());
        if (priorities.empty()) {
            // Without priorities an older side file has to go, or the next load would apply its
            // outdated values. Removing a file that does not exist is no error.
            fs::remove(side);
        } else {
            const fs::path side_new{WithNewSuffix(side)};
            AutoFile side_file{open_file(side_new, "wb")};
            if (side_file.IsNull()) return false;
            side_file << MEMPOOL_TANSY_VERSION;
            WriteCompactSize(side_file, priorities.size());
            for (const auto& [txid, priority] : priorities) side_file << txid << DoubleToBits(priority);
            // The side file is committed whatever skip_file_commit says; that option covers the
            // main file only.
            if (!side_file.Commit()) {
                (void)side_file.fclose();
                throw std::runtime_error("Commit failed");
            }
            CloseOrThrow(side_file, side_new);
            if (!RenameOver(side_new, side)) throw std::runtime_error("Rename failed (mempool-tansy.dat)");
        }

        // The main file moves last, so a failure in any step before this leaves the previous dump
        // at dump_path untouched.
        if (!RenameOver(main_new, dump_path)) throw std::runtime_error("Rename failed");

        const auto last{std::chrono::steady_clock::now()};
        uint64_t size{static_cast<uint64_t>(fs::file_size(dump_path))};
        // With no priorities the side file was removed above, and asking for its size would throw.
        if (!priorities.empty()) size += static_cast<uint64_t>(fs::file_size(side));
        LogInfo("Dumped mempool: %.3fs to copy, %.3fs to dump, %d bytes dumped to file\n", SecondsBetween(start, mid),
                SecondsBetween(mid, last), size);
    } catch (const std::exception& e) {
        LogInfo("Failed to dump mempool: %s. Continuing anyway.\n", e.what());
        (void)file.fclose();
        return false;
    }
    return true;
}

fs::path MempoolFilePath(const ArgsManager& args)
{
    return args.DataDirPath(/*net_specific=*/true) / "mempool.dat";
}

bool PersistMempoolEnabled(const ArgsManager& args)
{
    return args.GetBool("-persistmempool", true);
}

fs::path MempoolFileAsidePath(const fs::path& path)
{
    return path + ".old";
}

util::Result<bool> SetMempoolFileAside(const fs::path& path, MempoolFileAside why)
{
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as present
    // and is renamed.
    if (!fs::exists(fs::symlink_status(path, ec))) return false;
    const fs::path old_path{MempoolFileAsidePath(path)};
    const bool until_loaded{why == MempoolFileAside::UNTIL_LOADED};
    // The error_code overload reports failure through ec instead of throwing, and clears ec on
    // success, so nothing left by the status query is mistaken for a rename error.
    fs::rename(path, old_path, ec);
    if (ec) {
        return util::Error{FormatBilingual(
            until_loaded ? _("This start moves the mempool file %s to %s until it has loaded it, and the rename failed: %s. Remove the file, then start again.")
                         : _("This start does not load the mempool file %s, and renaming it to %s failed: %s. Remove the file, then start again."),
            QuotePath(fs::PathToString(path)), QuotePath(fs::PathToString(old_path)), ec.message())};
    }
    // Syncs the directory after the rename, as the new name is an entry there and could otherwise
    // be lost in a power failure.
    SyncDirectory(path.parent_path());
    if (until_loaded) {
        LogInfo("Renamed %s to %s until this start has loaded it, so that no later start takes it for the current mempool if this one does not\n",
                fs::PathToString(path), fs::PathToString(old_path));
    } else {
        LogInfo("Renamed %s to %s, which this start does not load, so that no later start takes it for the current mempool\n",
                fs::PathToString(path), fs::PathToString(old_path));
    }
    return true;
}

bool RestoreMempoolFile(const fs::path& path)
{
    const fs::path old_path{MempoolFileAsidePath(path)};
    std::error_code ec;
    // Replaces whatever is at path by now, so call this only after a complete load and before a
    // newer dump is written there.
    fs::rename(old_path, path, ec);
    if (ec) {
        LogError("Could not rename %s back to %s once loaded: %s. No start loads it from there; the next dump writes the current mempool\n",
                 fs::PathToString(old_path), fs::PathToString(path), ec.message());
        return false;
    }
    SyncDirectory(path.parent_path());
    LogInfo("Renamed %s back to %s, which this start has loaded\n", fs::PathToString(old_path), fs::PathToString(path));
    return true;
}

} // namespace node
