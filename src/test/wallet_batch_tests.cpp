// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Typed wallet records over a real SQLite wallet file: the bytes each operation stores, read back through
// the database and, once it is closed, with Python's sqlite3.

#include <wallet/walletdb.h>

#include <addresstype.h>
#include <hash.h>
#include <key_io.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/python.h>
#include <test/util/walletdb.h>
#include <uint256.h>
#include <util/strencodings.h>
#include <wallet/crypter.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace wallet_batch_tests {

//! Hex of a string field: its length, then its bytes.
std::string S(const std::string& text)
{
    // The stream writes the length as a compact size, a single byte for texts below 253 bytes, so
    // S("used") is "04" followed by "75736564".
    DataStream s;
    s << text;
    return HexStr(s);
}

// Serializes any streamable value, not just integers. A number comes out in fixed width with the
// low byte first; a uint256 keeps its stored byte order, and a locator includes its version and
// hash count.
template <typename T>
std::string Le(T value)
{
    DataStream s;
    s << value;
    return HexStr(s);
}

// Plain hex of the bytes with no length in front, unlike S(). Expected values that need a length
// must add it themselves, as the descriptor text does with "16".
std::string Hex(const DataStream& s) { return HexStr(s); }
std::string Hex(const std::string& bytes) { return HexStr(std::as_bytes(std::span{bytes.data(), bytes.size()})); }

// With 32 equal bytes the stored order and the reversed display order of a uint256 look the same,
// so expected hex can be written as a repeated digit.
uint256 Fill(unsigned char b) { return uint256{std::vector<unsigned char>(32, b)}; }

// Builds a key that is only formally valid: 33 bytes whose first byte, 2, marks a compressed key.
// CPubKey derives the length from that byte, so leaving the fill value such as 0xa1 there would
// make the key invalid and empty. Whether the rest is a point on the curve is not checked here.
CPubKey KeyOf(unsigned char fill)
{
    std::vector<unsigned char> bytes(33, fill);
    bytes[0] = 2;
    return CPubKey{bytes};
}
// 0x21 is 33, the length byte in front of a serialized compressed key. The fixed prefix holds only
// for keys of that size, such as those from KeyOf().
std::string PubField(const CPubKey& key) { return "21" + HexStr(std::span{key.data(), key.size()}); }

/** What the database holds, as hex key -> hex value. */
using Records = std::map<std::string, std::string>;

// Takes a snapshot of the whole database, so a comparison also catches records that an operation
// should not have touched. A failed read is reported as a test failure, but the records gathered
// so far are still returned.
Records ReadRecords(wallet::WalletDatabase& db)
{
    const WalletDbRecords read{ReadAllWalletDbRecords(db)};
    EXPECT_FALSE(read.failed);
    Records out;
    for (const auto& [key, value] : read.records) out.emplace(Hex(key), Hex(value));
    return out;
}

/** Every row of a closed wallet file as read by Python's sqlite3: "key value" in hex, one per line. */
Records PythonRecords(const fs::path& file)
{
    // The path goes in as a program argument rather than being pasted into the script text, so
    // quotes or backslashes in it need no escaping.
    const PythonResult r{RunPython("import sqlite3, sys\n"
                                   "con = sqlite3.connect(sys.argv[1])\n"
                                   "for k, v in con.execute('SELECT key, value FROM main'):\n"
                                   "    print(bytes(k).hex(), bytes(v).hex())\n",
                                   {fs::PathToString(file)})};
    // The program's output is added to the failure message, since after an error it is what
    // explains the exit code.
    EXPECT_EQ(r.exit_code, 0) << r.out;
    Records out;
    std::istringstream lines{r.out};
    std::string key, value;
    // Extraction skips leading white space, including any newline left over, and stops at the
    // blank after the key. The loop ends when no further key can be read.
    while (lines >> key) {
        // An empty value prints nothing after the blank.
        if (lines.peek() == ' ') lines.get();
        // Reads up to the end of the line. Extracting with >> instead would skip the newline after
        // an empty value and take the next row's key as this row's value.
        std::getline(lines, value);
        out.emplace(key, value);
    }
    return out;
}

/**
 * Forwards to a real database and counts the flushes its batches are asked for: the SQLite batch's
 * flush changes nothing visible, so the count is the only way to see the every-1000th request.
 */
class FlushCountingDatabase final : public wallet::WalletDatabase
{
public:
    // Keeps a reference and takes no ownership, so the wrapped database must outlive this object.
    explicit FlushCountingDatabase(wallet::WalletDatabase& db) : m_db{db} {}
    // Raised by the batches made here, which hold a reference to it. It is public so that a test
    // can set it back to zero between cases.
    int flushes{0};

    void Open() override { m_db.Open(); }
    void AddRef() override { m_db.AddRef(); }
    void RemoveRef() override { m_db.RemoveRef(); }
    bool Rewrite(const char* skip) override { return m_db.Rewrite(skip); }
    bool Backup(const std::string& dest) const override { return m_db.Backup(dest); }
    // A flush of the database itself is passed on without being counted; only
    // FlushCountingBatch::Flush() raises the count.
    void Flush() override { m_db.Flush(); }
    void Close() override { m_db.Close(); }
    bool PeriodicFlush() override { return m_db.PeriodicFlush(); }
    // Raises this object's own counter, not that of the wrapped database. A WalletBatch built on
    // this object works with this counter, which is also the one the test presets; forwarding the
    // call would leave the preset value unchanged and no thousandth change would be seen.
    void IncrementUpdateCounter() override { ++update_counter; }
    void Reload() override { m_db.Reload(); }
    std::string Filename() const override { return m_db.Filename(); }
    std::vector<fs::path> Files() const override { return m_db.Files(); }
    std::string Format() const override { return m_db.Format(); }
    std::unique_ptr<wallet::DatabaseBatch> MakeBatch(bool flush_on_close) override;

private:
    wallet::WalletDatabase& m_db;
};

// Owns the real batch and passes each call to it. The moves are repeated in the forwarded calls
// because a named rvalue reference is itself an lvalue. Since the counter belongs to the
// FlushCountingDatabase, that database must outlive its batches.
class FlushCountingBatch final : public wallet::DatabaseBatch
{
public:
    FlushCountingBatch(std::unique_ptr<wallet::DatabaseBatch> batch, int& flushes) : m_batch{std::move(batch)}, m_flushes{flushes} {}
    bool ReadKey(DataStream&& key, DataStream& value) override { return m_batch->ReadKey(std::move(key), value); }
    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite) override { return m_batch->WriteKey(std::move(key), std::move(value), overwrite); }
    bool EraseKey(DataStream&& key) override { return m_batch->EraseKey(std::move(key)); }
    bool HasKey(DataStream&& key) override { return m_batch->HasKey(std::move(key)); }
    void Flush() override
    {
        // Counted before forwarding, so the request is recorded whatever the real batch does with
        // it.
        ++m_flushes;
        m_batch->Flush();
    }
    void Close() override { m_batch->Close(); }
    bool ErasePrefix(std::span<const std::byte> prefix) override { return m_batch->ErasePrefix(prefix); }
    std::unique_ptr<wallet::DatabaseCursor> GetNewCursor() override { return m_batch->GetNewCursor(); }
    std::unique_ptr<wallet::DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte> prefix) override { return m_batch->GetNewPrefixCursor(prefix); }
    bool TxnBegin() override { return m_batch->TxnBegin(); }
    bool TxnCommit() override { return m_batch->TxnCommit(); }
    bool TxnAbort() override { return m_batch->TxnAbort(); }
    bool HasActiveTxn() override { return m_batch->HasActiveTxn(); }

private:
    std::unique_ptr<wallet::DatabaseBatch> m_batch;
    int& m_flushes;
};

// Defined outside the class because FlushCountingBatch has to be a complete type before
// make_unique can build one.
std::unique_ptr<wallet::DatabaseBatch> FlushCountingDatabase::MakeBatch(bool flush_on_close)
{
    return std::make_unique<FlushCountingBatch>(m_db.MakeBatch(flush_on_close), flushes);
}

} // namespace wallet_batch_tests

class WalletBatchTest : public ::testing::Test, protected WalletDbTestDir
{
protected:
    // Base classes are built before members and destroyed after them, so the directory helper is
    // ready when the database opens and still there when it closes. Each test gets its own fixture
    // object and so opens its own database. The pointer can be null, which is why the tests check
    // it first.
    std::unique_ptr<wallet::SQLiteDatabase> db{OpenTestSQLiteDatabase(wallet_path)};
};

// Runs a table of operations in order against one database. After each step the return value, the
// change of the update counter and the full contents are compared with a model built from the
// expected effects.
TEST_F(WalletBatchTest, TypedOperationsStoreTheirLayouts)
{
    using namespace wallet_batch_tests;
    ASSERT_TRUE(db);
    // Held by pointer so that it can be destroyed before the database at the end of the test.
    auto batch{std::make_unique<wallet::WalletBatch>(*db)};

    const CTxDestination dest{PKHash{uint160{std::vector<unsigned char>(20, 0x66)}}};
    const std::string addr{EncodeAddress(dest)};
    // Start of the keys for data attached to an address: the type, then the address text. The name
    // of the item, such as "used" or "rr7", follows as a third string.
    const std::string destdata{S("destdata") + S(addr)};

    CMutableTransaction mtx;
    // One input and one output, so each count in the expected bytes is "01". The transaction has
    // no witness, so no marker or flag bytes appear after the version.
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(Fill(0x11)), 0});
    mtx.vout.emplace_back(1000, CScript{} << OP_1);
    const wallet::CWalletTx wtx{MakeTransactionRef(mtx), wallet::TxStateInactive{}};
    // Takes the hash bytes in stored order, as the database key does. The usual text form of a
    // txid is reversed and would not match.
    const std::string txid{HexStr(std::span{wtx.m_tx->GetHash().data(), 32})};
    // The first line is the transaction itself: version 2, one input with an empty script, one
    // output of 1000 (0x3e8, so "e803" and six zero bytes) with the one-byte script 51, and lock
    // time 0. The wallet's own fields follow. The inactive state gives a zero hash and index, and
    // "fromaccount" is stored with an empty value although the test did not set it.
    const std::string tx_value{"02000000" "01" + std::string(64, '1') + "00000000" "00" "ffffffff" "01" "e803000000000000" "0151" "00000000" +
                               std::string(64, '0') + "00" "00000000" "00" "01" + S("fromaccount") + "00" "00" "00000000" "00000000" "00" "00"};

    CBlockLocator locator{std::vector<uint256>{Fill(0x99)}};
    wallet::CMasterKey master_key;
    master_key.vchCryptedKey.assign(48, 0x33);
    master_key.vchSalt.assign(8, 0x44);
    // The encrypted key is 48 bytes (0x30) and the salt 8 bytes. The next two numbers come from
    // the defaults of CMasterKey: method 0 and 25000 rounds, which is 0x61a8 and therefore
    // "a8610000". The last byte is the length of an empty field.
    const std::string master_value{"30" + std::string(96, '3') + "08" + std::string(16, '4') + "00000000" "a8610000" "00"};

    const uint256 desc_id{Fill(0xd1)};
    wallet::WalletDescriptor descriptor;
    // Fills the descriptor by deserializing the very bytes that writing it should give back. The
    // text is 22 characters (0x16) long, followed by the time 1700000000 as eight bytes and the
    // numbers 7, 2 and 9. The part after "#" is a checksum of the text, so a changed script needs
    // a new one.
    DataStream{ParseHex("16" + Hex(std::string{"raw(deadbeef)#89f8spxm"}) + "00f1536500000000" "07000000" "02000000" "09000000")} >> descriptor;
    const std::string descriptor_value{"16" + Hex(std::string{"raw(deadbeef)#89f8spxm"}) + "00f1536500000000" "07000000" "02000000" "09000000"};

    const CPubKey pub_a{KeyOf(0xa1)}, pub_b{KeyOf(0xb2)}, pub_c{KeyOf(0xc3)};
    // 40 bytes stand in for a serialized private key; its length byte is 0x28. The batch stores
    // these bytes as given, so they need not form a real key.
    const CPrivKey priv(40, 0x22);
    const std::string priv_hex{"28" + std::string(80, '2')};
    // The hash stored behind a plain private key covers the public key bytes and then the private
    // key bytes, both without their length prefixes.
    const auto checksum = [&](const CPubKey& pub) {
        return Le(Hash(std::span{pub.data(), pub.size()}, std::span{priv.data(), priv.size()}));
    };
    const std::vector<unsigned char> secret1(48, 0x5a), secret2(48, 0x5b);
    const std::string secret1_hex{"30" + HexStr(secret1)};
    // For an encrypted key the hash covers the encrypted bytes alone. The records of encrypted
    // descriptor keys carry no such hash.
    const auto crypted_sum = [](const std::vector<unsigned char>& bytes) { return Le(Hash(bytes)); };

    // A nonzero value in every part makes a swapped or missing field show up in the stored bytes.
    CExtPubKey xpub;
    xpub.nDepth = 1;
    xpub.vchFingerprint[0] = 1;
    xpub.vchFingerprint[3] = 4;
    xpub.nChild = 0x80000000;
    xpub.chaincode = ChainCode{std::vector<unsigned char>(32, 0x55)};
    xpub.pubkey = pub_a;
    // 0x4a is 74: one byte of depth, four of fingerprint, four of child number, 32 of chain code
    // and 33 of key. The child number is stored with its high byte first, so 0x80000000 reads
    // "80000000" and not "00000080".
    const std::string xpub_hex{"4a" "01" "01000004" "80000000" + std::string(64, '5') + HexStr(std::span{pub_a.data(), 33})};
    // One entry of each of the four kinds, so writing the whole cache must give four records and
    // four counted changes. The indexes 1, 9, 2 and 4 reappear in the keys of those records.
    DescriptorCache cache;
    cache.StoreParentXpub(1, xpub);
    cache.StoreDerivedXpub(1, 9, xpub);
    cache.StoreLastHardenedXpub(2, xpub);
    cache.StoreMldsaKeyEntry(4, Fill(0xe4), 2);
    const uint256 desc2{Fill(0xd2)};

    wallet::CKeyMetadata meta{1700000000};
    meta.nVersion = 1;
    // Version 1 metadata is just the version and the creation time, 12 bytes in all.
    const std::string meta_hex{"01000000" "00f1536500000000"};
    wallet::CKeyMetadata meta5{1700000000};
    meta5.nVersion = 5;
    // Version 5 metadata ends with this byte, so its record is one byte longer than the version 1
    // form and closes with "07".
    meta5.legacy_byte = 7;

    const CScript script{CScript{} << OP_1 << OP_1};
    // Deliberately unrelated to the script: the record is stored under the id passed in, not under
    // one computed from the script.
    const uint160 script_id{std::vector<unsigned char>(20, 0x77)};
    // The two fields set here land after a leading version number, and two zero flag bytes close
    // the record.
    wallet::CKeyPool pool;
    pool.nTime = 5;
    pool.vchPubKey = pub_a;
    // Different counters make their places visible: in the stored record the 20-byte seed id sits
    // between the external and the internal counter.
    wallet::CHDChain chain;
    chain.nExternalChainCounter = 3;
    chain.nInternalChainCounter = 4;
    chain.seed_id = CKeyID{uint160{std::vector<unsigned char>(20, 0x88)}};

    using Effects = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // One step of the table. A refused operation has result false, no counted change and no
    // effects.
    struct Case {
        const char* name;
        // The lambdas capture the locals above by reference, so those must stay alive while the
        // table runs.
        std::function<bool(wallet::WalletBatch&)> op;
        bool result;
        // Each successful write or erase adds one. "encrypted descriptor key" counts 2, for the
        // encrypted record written and the plain one erased; when it is repeated the encrypted
        // record is already there, so only the erase counts.
        int counted; //!< changes of the update counter
        Effects effects; //!< records written (hex value) or erased (none)
    };
    const std::string nm{S("name") + S(addr)};
    const std::string pp{S("purpose") + S(addr)};
    // Plain and encrypted descriptor keys share the same id and public key fields and differ only
    // in the type text.
    const std::string dk_a{S("walletdescriptorkey") + Le(desc_id) + PubField(pub_a)};
    const std::string dck_a{S("walletdescriptorckey") + Le(desc_id) + PubField(pub_a)};
    const std::string km_b{S("keymeta") + PubField(pub_b)}, k_b{S("key") + PubField(pub_b)}, ck_b{S("ckey") + PubField(pub_b)};
    const std::string km_c{S("keymeta") + PubField(pub_c)};
    // The script itself, with its length 2 in front, is the rest of the key, so the "watchs"
    // record needs no more than the mark "1" (0x31) as its value.
    const std::string ws{S("watchs") + "02" "5151"}, wm{S("watchmeta") + "02" "5151"};
    // The order matters, because many steps rely on records left by earlier ones. As worked
    // values, the flags (1 << 34) | 1 are 0x400000001, stored as "0100000004000000", and 169900 is
    // 0x297ac, stored as "ac970200". Writing the best block stores an empty locator under the old
    // name and the real one under "bestblock_nomerkle". "key over existing metadata" fails at the
    // metadata, so no key record appears.
    const std::vector<Case> cases{
        {"name", [&](auto& b) { return b.WriteName(addr, "label"); }, true, 1, {{nm, S("label")}}},
        {"name again", [&](auto& b) { return b.WriteName(addr, "other"); }, true, 1, {{nm, S("other")}}},
        {"purpose", [&](auto& b) { return b.WritePurpose(addr, "receive"); }, true, 1, {{pp, S("receive")}}},
        {"used", [&](auto& b) { return b.WriteAddressUsed(dest, true); }, true, 1, {{destdata + S("used"), S("1")}}},
        {"not used", [&](auto& b) { return b.WriteAddressUsed(dest, false); }, true, 1, {{destdata + S("used"), std::nullopt}}},
        {"used once more", [&](auto& b) { return b.WriteAddressUsed(dest, true); }, true, 1, {{destdata + S("used"), S("1")}}},
        {"receive request", [&](auto& b) { return b.WriteAddressReceiveRequest(dest, "7", "req"); }, true, 1, {{destdata + S("rr7"), S("req")}}},
        {"receive request 8", [&](auto& b) { return b.WriteAddressReceiveRequest(dest, "8", "r8"); }, true, 1, {{destdata + S("rr8"), S("r8")}}},
        {"erase request 8", [&](auto& b) { return b.EraseAddressReceiveRequest(dest, "8"); }, true, 1, {{destdata + S("rr8"), std::nullopt}}},
        {"tx", [&](auto& b) { return b.WriteTx(wtx); }, true, 1, {{S("tx") + txid, tx_value}}},
        {"order position", [&](auto& b) { return b.WriteOrderPosNext(5); }, true, 1, {{S("orderposnext"), "0500000000000000"}}},
        {"flags", [&](auto& b) { return b.WriteWalletFlags((uint64_t{1} << 34) | 1); }, true, 1, {{S("flags"), "0100000004000000"}}},
        {"min version", [&](auto& b) { return b.WriteMinVersion(169900); }, true, 1, {{S("minversion"), "ac970200"}}},
        {"locked coin", [&](auto& b) { return b.WriteLockedUTXO(COutPoint{Txid::FromUint256(Fill(0x22)), 3}); }, true, 1,
         {{S("lockedutxo") + std::string(64, '2') + "03000000", "31"}}},
        {"locked coin 4", [&](auto& b) { return b.WriteLockedUTXO(COutPoint{Txid::FromUint256(Fill(0x22)), 4}); }, true, 1,
         {{S("lockedutxo") + std::string(64, '2') + "04000000", "31"}}},
        {"unlock coin 4", [&](auto& b) { return b.EraseLockedUTXO(COutPoint{Txid::FromUint256(Fill(0x22)), 4}); }, true, 1,
         {{S("lockedutxo") + std::string(64, '2') + "04000000", std::nullopt}}},
        {"best block", [&](auto& b) { return b.WriteBestBlock(locator); }, true, 2,
         {{S("bestblock"), "8011010000"}, {S("bestblock_nomerkle"), "8011010001" + std::string(64, '9')}}},
        {"master key", [&](auto& b) { return b.WriteMasterKey(1, master_key); }, true, 1, {{S("mkey") + "01000000", master_value}}},
        {"master key 2", [&](auto& b) { return b.WriteMasterKey(2, master_key); }, true, 1, {{S("mkey") + "02000000", master_value}}},
        {"erase master key 2", [&](auto& b) { return b.EraseMasterKey(2); }, true, 1, {{S("mkey") + "02000000", std::nullopt}}},
        {"active external", [&](auto& b) { return b.WriteActiveScriptPubKeyMan(2, Fill(0xa0), false); }, true, 1,
         {{S("activeexternalspk") + "02", Le(Fill(0xa0))}}},
        {"active internal", [&](auto& b) { return b.WriteActiveScriptPubKeyMan(5, Fill(0xa1), true); }, true, 1,
         {{S("activeinternalspk") + "05", Le(Fill(0xa1))}}},
        {"active internal 2", [&](auto& b) { return b.WriteActiveScriptPubKeyMan(2, Fill(0xa2), true); }, true, 1,
         {{S("activeinternalspk") + "02", Le(Fill(0xa2))}}},
        {"erase active internal 2", [&](auto& b) { return b.EraseActiveScriptPubKeyMan(2, true); }, true, 1,
         {{S("activeinternalspk") + "02", std::nullopt}}},
        {"descriptor", [&](auto& b) { return b.WriteDescriptor(desc_id, descriptor); }, true, 1,
         {{S("walletdescriptor") + Le(desc_id), descriptor_value}}},
        {"descriptor key", [&](auto& b) { return b.WriteDescriptorKey(desc_id, pub_a, priv); }, true, 1, {{dk_a, priv_hex + checksum(pub_a)}}},
        // Written again by an import repeated after an interrupted one: the same key is no error,
        // another key under the same name is refused.
        {"descriptor key again", [&](auto& b) { return b.WriteDescriptorKey(desc_id, pub_a, priv); }, true, 0, {}},
        {"another descriptor key under that name", [&](auto& b) { return b.WriteDescriptorKey(desc_id, pub_a, CPrivKey(40, 0x23)); }, false, 0, {}},
        {"encrypted descriptor key", [&](auto& b) { return b.WriteCryptedDescriptorKey(desc_id, pub_a, secret1); }, true, 2,
         {{dck_a, secret1_hex}, {dk_a, std::nullopt}}},
        {"plain key back", [&](auto& b) { return b.WriteDescriptorKey(desc_id, pub_a, priv); }, true, 1, {{dk_a, priv_hex + checksum(pub_a)}}},
        {"encrypted descriptor key twice", [&](auto& b) { return b.WriteCryptedDescriptorKey(desc_id, pub_a, secret2); }, false, 0, {}},
        {"encrypted descriptor key again", [&](auto& b) { return b.WriteCryptedDescriptorKey(desc_id, pub_a, secret1); }, true, 1,
         {{dk_a, std::nullopt}}},
        {"parent cache", [&](auto& b) { return b.WriteDescriptorParentCache(xpub, desc_id, 0); }, true, 1,
         {{S("walletdescriptorcache") + Le(desc_id) + "00000000", xpub_hex}}},
        {"derived cache", [&](auto& b) { return b.WriteDescriptorDerivedCache(xpub, desc_id, 0, 7); }, true, 1,
         {{S("walletdescriptorcache") + Le(desc_id) + "00000000" "07000000", xpub_hex}}},
        {"last hardened cache", [&](auto& b) { return b.WriteDescriptorLastHardenedCache(xpub, desc_id, 0); }, true, 1,
         {{S("walletdescriptorlhcache") + Le(desc_id) + "00000000", xpub_hex}}},
        {"ML-DSA cache", [&](auto& b) { return b.WriteDescriptorMldsaCache(desc_id, 3, Fill(0xe3), 1); }, true, 1,
         {{S("walletdescriptormldsacache") + Le(desc_id) + "03000000", "21" + Le(Fill(0xe3)) + "01"}}},
        {"cache items", [&](auto& b) { return b.WriteDescriptorCacheItems(desc2, cache); }, true, 4,
         {{S("walletdescriptorcache") + Le(desc2) + "01000000", xpub_hex},
          {S("walletdescriptorcache") + Le(desc2) + "01000000" "09000000", xpub_hex},
          {S("walletdescriptorlhcache") + Le(desc2) + "02000000", xpub_hex},
          {S("walletdescriptormldsacache") + Le(desc2) + "04000000", "21" + Le(Fill(0xe4)) + "02"}}},
        {"key", [&](auto& b) { return b.WriteKey(pub_b, priv, meta); }, true, 2, {{km_b, meta_hex}, {k_b, priv_hex + checksum(pub_b)}}},
        {"metadata alone", [&](auto& b) { return b.WriteKeyMetadata(meta5, pub_c, false); }, true, 1,
         {{km_c, "05000000" "00f1536500000000" "07"}}},
        {"metadata without overwrite", [&](auto& b) { return b.WriteKeyMetadata(meta, pub_c, false); }, false, 0, {}},
        {"key over existing metadata", [&](auto& b) { return b.WriteKey(pub_c, priv, meta); }, false, 0, {}},
        {"encrypted key", [&](auto& b) { return b.WriteCryptedKey(pub_b, secret1, meta5); }, true, 3,
         {{km_b, "05000000" "00f1536500000000" "07"}, {ck_b, secret1_hex + crypted_sum(secret1)}, {k_b, std::nullopt}}},
        {"encrypted key over existing", [&](auto& b) { return b.WriteCryptedKey(pub_b, secret2, meta); }, true, 3,
         {{km_b, meta_hex}, {ck_b, secret1_hex + crypted_sum(secret2)}}},
        {"script", [&](auto& b) { return b.WriteCScript(script_id, script); }, true, 1, {{S("cscript") + std::string(40, '7'), "025151"}}},
        {"script again", [&](auto& b) { return b.WriteCScript(script_id, CScript{} << OP_1); }, false, 0, {}},
        {"watch-only", [&](auto& b) { return b.WriteWatchOnly(script, meta); }, true, 2, {{wm, meta_hex}, {ws, "31"}}},
        {"erase watch-only", [&](auto& b) { return b.EraseWatchOnly(script); }, true, 2, {{wm, std::nullopt}, {ws, std::nullopt}}},
        {"watch-only back", [&](auto& b) { return b.WriteWatchOnly(script, meta); }, true, 2, {{wm, meta_hex}, {ws, "31"}}},
        {"pool", [&](auto& b) { return b.WritePool(7, pool); }, true, 1,
         {{S("pool") + "0700000000000000", "3cf70300" "0500000000000000" + PubField(pub_a) + "0000"}}},
        {"pool 8", [&](auto& b) { return b.WritePool(8, pool); }, true, 1,
         {{S("pool") + "0800000000000000", "3cf70300" "0500000000000000" + PubField(pub_a) + "0000"}}},
        {"erase pool 8", [&](auto& b) { return b.ErasePool(8); }, true, 1, {{S("pool") + "0800000000000000", std::nullopt}}},
        {"HD chain", [&](auto& b) { return b.WriteHDChain(chain); }, true, 1,
         {{S("hdchain"), "02000000" "03000000" + std::string(40, '8') + "04000000"}}},
        {"erase tx", [&](auto& b) { return b.EraseTx(wtx.m_tx->GetHash()); }, true, 1, {{S("tx") + txid, std::nullopt}}},
        {"erase name", [&](auto& b) { return b.EraseName(addr); }, true, 1, {{nm, std::nullopt}}},
        {"erase purpose", [&](auto& b) { return b.ErasePurpose(addr); }, true, 1, {{pp, std::nullopt}}},
    };

    Records model;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each step, so that only this step's changes are measured.
        const uint32_t before{db->update_counter.load()};
        EXPECT_EQ(c.op(*batch), c.result);
        EXPECT_EQ(db->update_counter.load() - before, static_cast<uint32_t>(c.counted));
        // Carries the expected effects into the model. A step without effects leaves it as it was,
        // so the comparison below then demands an unchanged database.
        for (const auto& [key, value] : c.effects) {
            if (value) {
                model[key] = *value;
            } else {
                model.erase(key);
            }
        }
        EXPECT_EQ(ReadRecords(*db), model);
    }

    // Reads never count.
    const uint32_t counter{db->update_counter.load()};
    CBlockLocator best;
    EXPECT_TRUE(batch->ReadBestBlock(best));
    // The record under the old name holds an empty locator here, so the answer comes from the
    // newer one.
    EXPECT_EQ(best.vHave, locator.vHave);
    wallet::CKeyPool read_pool;
    EXPECT_TRUE(batch->ReadPool(7, read_pool));
    EXPECT_EQ(read_pool.vchPubKey, pub_a);
    // Entry 8 was written and erased again in the table, while entry 7 was kept.
    EXPECT_FALSE(batch->ReadPool(8, read_pool));
    EXPECT_TRUE(batch->HasMasterKeyRecords());
    EXPECT_EQ(db->update_counter.load(), counter);

    // What an independent reader finds in the closed file.
    batch.reset();
    // The batch works on this database and so had to go first. Destroying the database closes the
    // file before Python opens it.
    db.reset();
    EXPECT_EQ(PythonRecords(wallet_file), model);
}

// Covers the three answers of the lookup: no record at all, an empty old record that falls through
// to the newer one, and an old record with hashes.
TEST_F(WalletBatchTest, BestBlockPrefersAFilledOldRecord)
{
    using namespace wallet_batch_tests;
    ASSERT_TRUE(db);
    wallet::WalletBatch batch{*db};
    CBlockLocator read;
    EXPECT_FALSE(batch.ReadBestBlock(read));

    ASSERT_TRUE(batch.WriteBestBlock(CBlockLocator{std::vector<uint256>{Fill(0x01)}}));
    EXPECT_TRUE(batch.ReadBestBlock(read));
    EXPECT_EQ(read.vHave, std::vector<uint256>{Fill(0x01)});

    // An old wallet's "bestblock" that holds hashes wins over the newer record.
    const auto raw{db->MakeBatch()};
    // Writes beneath the WalletBatch, because WriteBestBlock() itself leaves the old record empty
    // and could not produce this state. The write replaces the empty locator stored there a moment
    // ago.
    DataStream key, value;
    key << wallet::DBKeys::BESTBLOCK;
    value << CBlockLocator{std::vector<uint256>{Fill(0x02), Fill(0x03)}};
    ASSERT_TRUE(raw->WriteKey(std::move(key), std::move(value)));
    EXPECT_TRUE(batch.ReadBestBlock(read));
    EXPECT_EQ(read.vHave, (std::vector<uint256>{Fill(0x02), Fill(0x03)}));
}

// Checks that a record which is present but cannot be read is told apart from one that is missing,
// and that a written record reads back the same.
TEST_F(WalletBatchTest, OwedRescanRecordReadsAsAbsentReadOrUndecodable)
{
    using namespace wallet_batch_tests;
    ASSERT_TRUE(db);
    wallet::WalletBatch batch{*db};
    wallet::PendingRescan read;
    EXPECT_EQ(batch.ReadPendingRescan(read), wallet::RecordRead::ABSENT);

    const CBlockLocator locator{std::vector<uint256>{Fill(0x07), Fill(0x08)}};
    struct Case {
        std::string name;
        std::string value; //!< hex of the stored value
        wallet::RecordRead result;
    };
    // Two hashes make this 69 bytes: four of version, one of count and twice 32. Its first 40 hex
    // digits are 20 bytes, so that case ends inside the first hash.
    const std::string locator_hex{Le(locator)};
    // The stop height takes the last four bytes: "2a000000" is 42 and "ffffffff" is -1 as a signed
    // number. "feffffff" is -2, which is refused although the record has its full length. The
    // empty value is a record that exists, so it must not read as absent.
    const std::vector<Case> cases{
        {"up to the last processed block", locator_hex + "ffffffff", wallet::RecordRead::READ},
        {"with a stop height", locator_hex + "2a000000", wallet::RecordRead::READ},
        {"an empty locator: the first block on", Le(CBlockLocator{}) + "ffffffff", wallet::RecordRead::READ},
        {"stop height cut off", locator_hex + "ffff", wallet::RecordRead::UNDECODABLE},
        {"locator cut off", locator_hex.substr(0, 40), wallet::RecordRead::UNDECODABLE},
        {"no valid stop height", locator_hex + "feffffff", wallet::RecordRead::UNDECODABLE},
        {"empty", "", wallet::RecordRead::UNDECODABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New streams for each case, since the write takes both as rvalues. All cases use the same
        // key, so each value replaces the one before.
        DataStream key, value{ParseHex(c.value)};
        key << wallet::DBKeys::RESCAN_FROM;
        ASSERT_TRUE(db->MakeBatch()->WriteKey(std::move(key), std::move(value)));
        EXPECT_EQ(batch.ReadPendingRescan(read), c.result);
    }
    // The table's last case left an empty record behind, so this also shows that writing replaces
    // an undecodable one.
    wallet::PendingRescan written;
    written.start = locator;
    written.stop_height = 42;
    ASSERT_TRUE(batch.WritePendingRescan(written));
    ASSERT_EQ(batch.ReadPendingRescan(read), wallet::RecordRead::READ);
    EXPECT_EQ(read.start.vHave, locator.vHave);
    EXPECT_EQ(read.stop_height, 42);
}

// Only the data attached to the one address may go: its name and purpose, and the data of other
// addresses, must survive.
TEST_F(WalletBatchTest, EraseAddressDataKeepsOtherRecords)
{
    using namespace wallet_batch_tests;
    ASSERT_TRUE(db);
    wallet::WalletBatch batch{*db};
    const CTxDestination dest{PKHash{uint160{std::vector<unsigned char>(20, 0x66)}}};
    const CTxDestination other{PKHash{uint160{std::vector<unsigned char>(20, 0x67)}}};
    const std::string addr{EncodeAddress(dest)};
    ASSERT_TRUE(batch.WriteName(addr, "label"));
    ASSERT_TRUE(batch.WritePurpose(addr, "send"));
    ASSERT_TRUE(batch.WriteAddressUsed(dest, true));
    ASSERT_TRUE(batch.WriteAddressReceiveRequest(dest, "1", "a"));
    ASSERT_TRUE(batch.WriteAddressReceiveRequest(dest, "2", "b"));
    ASSERT_TRUE(batch.WriteAddressUsed(other, true));
    // A text that begins with the address's text is another address.
    const auto raw{db->MakeBatch()};
    DataStream key, value;
    // The length byte before the address text keeps the two apart. It is one higher here, so this
    // key already differs from the erased prefix at that byte, although the text after it starts
    // alike.
    key << wallet::DBKeys::DESTDATA << (addr + "x") << std::string{"used"};
    value << std::string{"1"};
    ASSERT_TRUE(raw->WriteKey(std::move(key), std::move(value)));
    const Records before{ReadRecords(*db)};
    // Name, purpose, "used" and two requests for the first address, "used" for the second, and the
    // record written directly.
    ASSERT_EQ(before.size(), 7U);

    const uint32_t counter{db->update_counter.load()};
    EXPECT_TRUE(batch.EraseAddressData(dest));
    // Removing the data of an address leaves the counter alone, although three records disappear.
    EXPECT_EQ(db->update_counter.load(), counter);
    Records expected{before};
    const std::string prefix{S("destdata") + S(addr)};
    // A result of 1 from each erase also proves that the record was there before, so the
    // comparison below cannot pass on records that were missing from the start.
    for (const std::string& data_key : {S("used"), S("rr1"), S("rr2")}) ASSERT_EQ(expected.erase(prefix + data_key), 1U);
    EXPECT_EQ(ReadRecords(*db), expected);
}

// A write or erase that the database refuses must come back as false, without an exception, a
// counted change or a partial result.
TEST_F(WalletBatchTest, FailedWritesAreAnswersAndNotCounted)
{
    using namespace wallet_batch_tests;
    ASSERT_TRUE(db);
    wallet::WalletBatch batch{*db};
    const CScript script{CScript{} << OP_1};
    wallet::CKeyMetadata meta{1};
    // Stores two records, "watchmeta" and "watchs", which the failing erase below has to leave in
    // place.
    ASSERT_TRUE(batch.WriteWatchOnly(script, meta));
    const Records before{ReadRecords(*db)};
    const uint32_t counter{db->update_counter.load()};
    {
        // The "watchmeta" erase fails: "watchs" is left alone.
        ScopedSQLiteTestHook fail{[](wallet::SQLiteTestPoint p) { return p == wallet::SQLiteTestPoint::WRITE; }};
        EXPECT_FALSE(batch.EraseWatchOnly(script));
        EXPECT_FALSE(batch.WriteName("a", "b"));
        EXPECT_FALSE(batch.WriteTx(wallet::CWalletTx{MakeTransactionRef(CMutableTransaction{}), wallet::TxStateInactive{}}));
    }
    // Outside the block the hook is gone. The unchanged value shows that an operation is counted
    // only if it succeeded.
    EXPECT_EQ(db->update_counter.load(), counter);
    EXPECT_EQ(ReadRecords(*db), before);

    // Without metadata the erase of "watchmeta" still succeeds (erasing a missing record does), so the
    // "watchs" record goes with it.
    DataStream meta_key;
    // The same key the wallet batch builds: the type, then the script with its length. Erasing it
    // directly leaves a "watchs" record without metadata.
    meta_key << wallet::DBKeys::WATCHMETA << script;
    ASSERT_TRUE(db->MakeBatch()->EraseKey(std::move(meta_key)));
    EXPECT_TRUE(batch.EraseWatchOnly(script));
    EXPECT_TRUE(ReadRecords(*db).empty());
}

TEST_F(WalletBatchTest, MasterKeyRecordsAndErasingKinds)
{
    using namespace wallet_batch_tests;
    ASSERT_TRUE(db);
    wallet::WalletBatch batch{*db};
    EXPECT_FALSE(batch.HasMasterKeyRecords());
    // A record whose type only begins like "mkey" is not one.
    ASSERT_TRUE(batch.WriteName("mkey", "x"));
    // Here "mkey" is the address text, behind the type "name", so it is not at the front of the
    // key where the type is looked for.
    EXPECT_FALSE(batch.HasMasterKeyRecords());
    ASSERT_TRUE(batch.WriteMasterKey(3, wallet::CMasterKey{}));
    EXPECT_TRUE(batch.HasMasterKeyRecords());

    // Erasing the legacy kinds leaves every other kind, and is not counted.
    const CPubKey pub{KeyOf(0x31)};
    ASSERT_TRUE(batch.WriteKey(pub, CPrivKey(32, 1), wallet::CKeyMetadata{1}));
    ASSERT_TRUE(batch.WritePool(1, wallet::CKeyPool{}));
    ASSERT_TRUE(batch.WriteHDChain(wallet::CHDChain{}));
    ASSERT_TRUE(batch.WriteCScript(uint160{}, CScript{} << OP_1));
    // Seven records: the name, the master key, two from WriteKey() (metadata and key), and one
    // each for the pool entry, the HD chain and the script. Erasing the legacy kinds removes the
    // last five.
    ASSERT_EQ(ReadRecords(*db).size(), 7U);
    const uint32_t counter{db->update_counter.load()};
    EXPECT_TRUE(batch.EraseRecords(wallet::DBKeys::LEGACY_TYPES));
    EXPECT_EQ(db->update_counter.load(), counter);
    const Records left{ReadRecords(*db)};
    EXPECT_EQ(left.size(), 2U);
    // The key ends with the master key's id 3 as four bytes, low byte first.
    EXPECT_EQ(left.count(S("mkey") + "03000000"), 1U);
    EXPECT_EQ(left.count(S("name") + S("mkey")), 1U);
}

// Uses the counting wrapper to check that a flush is requested exactly when the counter reaches a
// multiple of 1000.
TEST_F(WalletBatchTest, EveryThousandthChangeAsksForAFlush)
{
    using namespace wallet_batch_tests;
    ASSERT_TRUE(db);
    // Declared before the batch, so it is destroyed after it, as the batch refers to it.
    FlushCountingDatabase counting{*db};
    wallet::WalletBatch batch{counting, /*flush_on_close=*/false};
    struct Case {
        uint32_t counter_before;
        std::function<bool(wallet::WalletBatch&)> op;
        int flushes;
    };
    // Going from 1000 to 1001 asks for nothing, so the test is for a multiple and not for having
    // passed one. EraseName("x") finds no record yet still counts. The best block makes two
    // changes, and the second one reaches 1000.
    const std::vector<Case> cases{
        {998, [](auto& b) { return b.WriteOrderPosNext(1); }, 0},   // 999
        {999, [](auto& b) { return b.WriteOrderPosNext(2); }, 1},   // 1000
        {1000, [](auto& b) { return b.WriteOrderPosNext(3); }, 0},  // 1001
        {1999, [](auto& b) { return b.EraseName("x"); }, 1},         // 2000
        {999, [](auto& b) { return b.EraseAddressData(CTxDestination{PKHash{}}); }, 0}, // not counted
        {998, [](auto& b) { return b.WriteBestBlock(CBlockLocator{}); }, 1}, // 999, 1000
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counter_before);
        // Presetting the counter puts each case right before or after a boundary without a
        // thousand real writes. The flush count is cleared too, so the cases do not depend on each
        // other.
        counting.update_counter = c.counter_before;
        counting.flushes = 0;
        EXPECT_TRUE(c.op(batch));
        EXPECT_EQ(counting.flushes, c.flushes);
    }
}

TEST_F(WalletBatchTest, TransactionsRunTheirListeners)
{
    using namespace wallet_batch_tests;
    ASSERT_TRUE(db);
    wallet::WalletBatch batch{*db};
    std::vector<std::string> ran;
    const auto listener = [&](const std::string& name) {
        // The name is copied into both callbacks because the parameter refers to a temporary that
        // is gone once the listener is built. The list is captured by reference and outlives the
        // batch's use of it.
        return wallet::DbTxnListener{[&ran, name] { ran.push_back(name + " commit"); }, [&ran, name] { ran.push_back(name + " abort"); }};
    };

    ASSERT_TRUE(batch.TxnBegin());
    ASSERT_TRUE(batch.WriteName("a", "1"));
    batch.RegisterTxnListener(listener("first"));
    // A listener with neither callback set must be skipped; calling an empty std::function would
    // throw.
    batch.RegisterTxnListener(wallet::DbTxnListener{});
    batch.RegisterTxnListener(listener("second"));
    EXPECT_TRUE(batch.TxnCommit());
    // Listeners run in the order they were registered, and only their commit side runs.
    EXPECT_EQ(ran, (std::vector<std::string>{"first commit", "second commit"}));

    ran.clear();
    ASSERT_TRUE(batch.TxnBegin());
    ASSERT_TRUE(batch.WriteName("b", "2"));
    batch.RegisterTxnListener(listener("third"));
    EXPECT_TRUE(batch.TxnAbort());
    // Only the new listener runs, so those of the committed transaction were dropped when it
    // ended.
    EXPECT_EQ(ran, std::vector<std::string>{"third abort"});
    // Just the name "a" is left; "b" was rolled back with its transaction.
    EXPECT_EQ(ReadRecords(*db).size(), 1U);

    // A failed commit keeps its listeners for the abort that follows.
    ran.clear();
    ASSERT_TRUE(batch.TxnBegin());
    batch.RegisterTxnListener(listener("fourth"));
    {
        ScopedSQLiteTestHook fail{[](wallet::SQLiteTestPoint p) { return p == wallet::SQLiteTestPoint::TXN_COMMIT; }};
        EXPECT_FALSE(batch.TxnCommit());
    }
    // Neither side may run yet, because the transaction is still open and its outcome undecided.
    EXPECT_TRUE(ran.empty());
    // The hook went out of scope with the block, and the abort now ends the transaction and runs
    // the listener's other side.
    EXPECT_TRUE(batch.TxnAbort());
    EXPECT_EQ(ran, std::vector<std::string>{"fourth abort"});
}

// Works on the database's own batch, without a WalletBatch on top: typed reads and writes, the
// refusal to overwrite, and a value that cannot be decoded.
TEST_F(WalletBatchTest, VersionRecordsOfTheDatabaseBatch)
{
    using namespace wallet_batch_tests;
    ASSERT_TRUE(db);
    const auto batch{db->MakeBatch()};
    int32_t version{0};
    EXPECT_FALSE(batch->Read(wallet::DBKeys::VERSION, version));
    ASSERT_TRUE(batch->Write(wallet::DBKeys::VERSION, 290601));
    // The record exists, so without overwrite the write is refused and the old number stays, as
    // the read below confirms.
    EXPECT_FALSE(batch->Write(wallet::DBKeys::VERSION, 1, /*overwrite=*/false));
    EXPECT_TRUE(batch->Read(wallet::DBKeys::VERSION, version));
    EXPECT_EQ(version, 290601);
    // 290601 is 0x46f29, stored in four bytes with the low byte first.
    EXPECT_EQ(ReadRecords(*db), (Records{{S("version"), "296f0400"}}));
    // The counter is raised by the typed wallet operations, not by the database batch, so it is
    // still at its start value.
    EXPECT_EQ(db->update_counter.load(), 0U);
    // A value too short to hold the number.
    DataStream key, value;
    key << wallet::DBKeys::MINVERSION;
    // One byte where the read expects the four of an int32_t. The read then answers false, as it
    // does for a missing record.
    value << uint8_t{1};
    ASSERT_TRUE(batch->WriteKey(std::move(key), std::move(value)));
    EXPECT_FALSE(batch->Read(wallet::DBKeys::MINVERSION, version));
}
