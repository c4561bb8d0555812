/*
 * Computes transaction ids, by serializing a built transaction or by hashing wire bytes directly,
 * and renders transactions as text. A CTransaction settles its witness flag, txid and wtxid while
 * it is constructed, in that order, since each builds on the one before. HashWireTransaction
 * builds no transaction: a WireCursor steps over the fields, the offsets where the lists begin and
 * end are noted, and the txid is hashed from slices that leave out marker, flag and witness.
 * Malformed bytes met on that walk raise StreamError.
 */
#include <primitives/transaction.h>

#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <streams.h>
#include <tinyformat.h>

#include <new>
#include <stdexcept>

namespace {
std::string ScriptHex(const CScript& script)
{
    return HexStr(std::span<const uint8_t>{script.data(), script.size()});
}
} // namespace

std::string COutPoint::ToString() const
{
    return strprintf("COutPoint(%s, %u)", hash.ToString().substr(0, 10), n);
}

CTxIn::CTxIn(COutPoint prevoutIn, CScript scriptSigIn, uint32_t nSequenceIn)
    : prevout{std::move(prevoutIn)}, scriptSig{std::move(scriptSigIn)}, nSequence{nSequenceIn}
{
}

CTxIn::CTxIn(Txid hashPrevTx, uint32_t nOut, CScript scriptSigIn, uint32_t nSequenceIn)
    : prevout{hashPrevTx, nOut}, scriptSig{std::move(scriptSigIn)}, nSequence{nSequenceIn}
{
}

std::string CTxIn::ToString() const
{
    std::string str;
    str += "CTxIn(";
    str += prevout.ToString();
    if (prevout.IsNull()) {
        str += strprintf(", coinbase %s", ScriptHex(scriptSig));
    } else {
        // An ordinary input shows only the first 24 hex digits, twelve bytes of script; a coinbase
        // script above is shown in full.
        str += strprintf(", scriptSig=%s", ScriptHex(scriptSig).substr(0, 24));
    }
    if (nSequence != SEQUENCE_FINAL) str += strprintf(", nSequence=%u", nSequence);
    str += ")";
    return str;
}

CTxOut::CTxOut(const CAmount& nValueIn, CScript scriptPubKeyIn) : nValue{nValueIn}, scriptPubKey{std::move(scriptPubKeyIn)} {}

std::string CTxOut::ToString() const
{
    return strprintf("CTxOut(nValue=%d.%08d, scriptPubKey=%s)", nValue / COIN, nValue % COIN, ScriptHex(scriptPubKey).substr(0, 30));
}

// dest must be uninitialized room for src.size() inputs that does not overlap src. On success the
// caller owns the new objects and must destroy them.
void CopyTxIns(std::span<const CTxIn> src, CTxIn* dest)
{
    size_t done = 0;
    try {
        for (; done < src.size(); ++done) {
            const CTxIn& in = src[done];
            // Constructs in place: dest holds no objects yet, so an assignment would work on
            // garbage.
            CTxIn* out = ::new (static_cast<void*>(dest + done)) CTxIn(in.prevout, CScript(in.scriptSig.begin(), in.scriptSig.end()), in.nSequence);
            out->scriptWitness.stack.reserve(in.scriptWitness.stack.size());
            for (const auto& item : in.scriptWitness.stack) out->scriptWitness.stack.emplace_back(item.begin(), item.end());
        }
    } catch (...) {
        // Leave no half-built copies behind when an allocation fails.
        while (done > 0) dest[--done].~CTxIn();
        throw;
    }
}

CMutableTransaction::CMutableTransaction(const CTransaction& tx)
    : vin(tx.vin), vout(tx.vout), version{tx.version}, nLockTime{tx.nLockTime}
{
}

// Serializes and hashes again on every call, because the fields may have changed since the last
// one. Witness data is left out, so it never affects the txid.
Txid CMutableTransaction::GetHash() const
{
    return Txid::FromUint256((HashWriter{} << TX_NO_WITNESS(*this)).GetHash());
}

bool CTransaction::ComputeHasWitness() const
{
    for (const auto& in : vin) {
        if (!in.scriptWitness.IsNull()) return true;
    }
    return false;
}

Txid CTransaction::ComputeHash() const
{
    return Txid::FromUint256((HashWriter{} << TX_NO_WITNESS(*this)).GetHash());
}

// Reads hash, so that member must be initialized before the one this result goes into. Members
// initialize in the order the class declares them, whatever order a constructor lists.
Wtxid CTransaction::ComputeWitnessHash() const
{
    // Without witness data both serializations are the same bytes: reuse the txid.
    if (!HasWitness()) return Wtxid::FromUint256(hash.ToUint256());
    return Wtxid::FromUint256((HashWriter{} << TX_WITH_WITNESS(*this)).GetHash());
}

// wire must be exactly this transaction's encoding, without trailing bytes, because the slices are
// measured from both ends. vin and m_has_witness must already be set.
Txid CTransaction::WireHash(std::span<const std::byte> wire) const
{
    if (!m_has_witness) return Txid::FromUint256(Hash(wire));
    // The witness form inserts the marker and flag after the version and the witness stacks before the
    // lock time; the txid covers the rest.
    uint64_t witness_size{0};
    // Each stack's size includes its item count, so an empty stack still takes one byte. Two
    // inputs, one with no items and one with a single 64-byte item, give 1 + (1 + 1 + 64) = 67.
    for (const CTxIn& in : vin) witness_size += GetSerializeSize(in.scriptWitness.stack);
    constexpr size_t VERSION_SIZE{4}, MARKER_FLAG_SIZE{2}, LOCK_TIME_SIZE{4};
    HashWriter hasher{};
    hasher.write(wire.first(VERSION_SIZE));
    // With 200 wire bytes and 67 of witness, this takes 123 bytes from offset 6 up to 129; the
    // witness fills 129 to 196 and the lock time the last four.
    hasher.write(wire.subspan(VERSION_SIZE + MARKER_FLAG_SIZE, wire.size() - VERSION_SIZE - MARKER_FLAG_SIZE - witness_size - LOCK_TIME_SIZE));
    hasher.write(wire.last(LOCK_TIME_SIZE));
    return Txid::FromUint256(hasher.GetHash());
}

namespace {
/** A walk over wire bytes that fails as the stream readers fail: at the end of the data, and on a
 *  size that is not canonical or is too large. Its steps are inline: it steps over every field of
 *  each stored block that is served, and a reader call per field would cost more than the fields. */
class WireCursor
{
    const std::byte* const m_begin;
    const std::byte* m_pos;
    const std::byte* const m_end;

    [[noreturn]] static void EndOfData() { throw StreamError("HashWireTransaction(): end of data"); }

    // A value must use its shortest form: 100 written as 253 and two more bytes is refused, while
    // 253 itself is accepted that way. Otherwise one transaction could have several encodings.
    [[gnu::noinline]] uint64_t LongCompactSize(uint8_t first)
    {
        uint64_t size;
        if (first == 253) {
            size = ReadLE16(UCharCast(Take(2)));
            if (size < 253) throw StreamError("non-canonical ReadCompactSize()");
        } else if (first == 254) {
            size = ReadLE32(UCharCast(Take(4)));
            if (size < 0x10000u) throw StreamError("non-canonical ReadCompactSize()");
        } else {
            size = ReadLE64(UCharCast(Take(8)));
            if (size < 0x100000000ULL) throw StreamError("non-canonical ReadCompactSize()");
        }
        if (size > MAX_SIZE) throw StreamError("ReadCompactSize(): size too large");
        return size;
    }

public:
    // m_pos and m_end are computed from m_begin, so m_begin must stay declared first.
    explicit WireCursor(std::span<const std::byte> bytes) : m_begin{bytes.data()}, m_pos{m_begin}, m_end{m_begin + bytes.size()} {}

    size_t Offset() const { return static_cast<size_t>(m_pos - m_begin); }
    /** The next n bytes, stepped over. */
    const std::byte* Take(size_t n)
    {
        // Compares with the bytes left instead of advancing first, since a huge n could carry the
        // pointer out of the buffer.
        if (n > static_cast<size_t>(m_end - m_pos)) EndOfData();
        const std::byte* at{m_pos};
        m_pos += n;
        return at;
    }
    uint8_t Byte() { return static_cast<uint8_t>(*Take(1)); }
    uint64_t CompactSize()
    {
        const uint8_t first{Byte()};
        return first < 253 ? first : LongCompactSize(first);
    }
    /** A length-prefixed byte string (a script or a witness item): the bytes it holds. */
    std::span<const std::byte> ByteString()
    {
        const size_t length{static_cast<size_t>(CompactSize())};
        return {Take(length), length};
    }
};
} // namespace

// bytes may run on past the transaction; the returned size tells the caller where the next one
// starts. Without witness_id the wtxid keeps its default value. fields is told of scripts and
// stacks during the walk, so it may have received some before a later error throws.
WireTxIds HashWireTransaction(std::span<const std::byte> bytes, bool witness_id, WireTxFields* fields)
{
    // The steps of UnserializeTransaction with witness data allowed, each field stepped over.
    constexpr size_t VERSION_SIZE{4}, OUTPOINT_SIZE{36}, SEQUENCE_SIZE{4}, VALUE_SIZE{8}, LOCK_TIME_SIZE{4};
    WireCursor cursor{bytes};
    const auto skip_inputs{[&](uint64_t count) {
        for (uint64_t i = 0; i < count; ++i) {
            cursor.Take(OUTPOINT_SIZE);
            cursor.ByteString();
            cursor.Take(SEQUENCE_SIZE);
        }
    }};
    const auto skip_outputs{[&](uint64_t count) {
        for (uint64_t i = 0; i < count; ++i) {
            cursor.Take(VALUE_SIZE);
            const std::span<const std::byte> script{cursor.ByteString()};
            if (fields) fields->OutputScript(script);
        }
    }};
    cursor.Take(VERSION_SIZE);
    uint64_t inputs{cursor.CompactSize()};
    uint8_t flags{0};
    // Where the lists begin: after the marker and flag in the witness form.
    size_t lists_start{VERSION_SIZE};
    // A zero here is either the witness marker or a truly empty input list; the next byte decides.
    // If that is zero too, it is the output count of a transaction with no inputs or outputs, and
    // lists_start stays at 4 so that both zero bytes are hashed.
    if (inputs == 0) {
        flags = cursor.Byte();
        if (flags != 0) {
            lists_start = cursor.Offset();
            inputs = cursor.CompactSize();
            skip_inputs(inputs);
            skip_outputs(cursor.CompactSize());
        }
    } else {
        skip_inputs(inputs);
        skip_outputs(cursor.CompactSize());
    }
    const size_t lists_end{cursor.Offset()};
    const bool has_witness{(flags & 1) != 0};
    if (has_witness) {
        // Clears the bit handled here, so whatever remains is unknown and refused below: flag 1
        // becomes 0 and passes, flag 3 becomes 2 and throws.
        flags ^= 1;
        bool any_witness{false};
        // The stacks carry no count of their own: there is one for each input, in input order.
        for (uint64_t i = 0; i < inputs; ++i) {
            const uint64_t items{cursor.CompactSize()};
            any_witness |= items != 0;
            // Stays empty for a stack without items as well as for a zero-length first item; the
            // item count passed along tells them apart.
            std::span<const std::byte> first_item;
            for (uint64_t j = 0; j < items; ++j) {
                const std::span<const std::byte> item{cursor.ByteString()};
                if (j == 0) first_item = item;
            }
            if (fields) fields->WitnessStack(i, items, first_item);
        }
        // Stacks that are all empty could have been left out, which would give the same
        // transaction a second encoding.
        if (!any_witness) throw StreamError("Superfluous witness record");
    }
    if (flags) throw StreamError("Unknown transaction optional data");
    cursor.Take(LOCK_TIME_SIZE);

    // Cuts off whatever follows the transaction, so that the hashes and the lock time slice end
    // where it ends.
    const std::span<const std::byte> wire{bytes.first(cursor.Offset())};
    WireTxIds ids{.has_witness = has_witness, .size = wire.size()};
    if (!has_witness) {
        ids.txid = Txid::FromUint256(Hash(wire));
        if (witness_id) ids.wtxid = Wtxid::FromUint256(ids.txid.ToUint256());
        return ids;
    }
    HashWriter hasher{};
    hasher.write(wire.first(VERSION_SIZE));
    hasher.write(wire.subspan(lists_start, lists_end - lists_start));
    hasher.write(wire.last(LOCK_TIME_SIZE));
    ids.txid = Txid::FromUint256(hasher.GetHash());
    if (witness_id) ids.wtxid = Wtxid::FromUint256(Hash(wire));
    return ids;
}

// wire must be the encoding of tx with witness data. The lists are moved first, because the
// witness test and WireHash read this object's vin, not the source's.
CTransaction::CTransaction(CMutableTransaction&& tx, std::span<const std::byte> wire)
    : vin(std::move(tx.vin)), vout(std::move(tx.vout)), version{tx.version}, nLockTime{tx.nLockTime},
      m_has_witness{ComputeHasWitness()}, hash{WireHash(wire)},
      m_witness_hash{m_has_witness ? Wtxid::FromUint256(Hash(wire)) : Wtxid::FromUint256(hash.ToUint256())}
{
    // Leaves the source with empty lists, whatever the move left in them.
    tx.vin.clear();
    tx.vout.clear();
}

CTransaction::CTransaction(const CMutableTransaction& tx)
    : vin(tx.vin), vout(tx.vout), version{tx.version}, nLockTime{tx.nLockTime},
      m_has_witness{ComputeHasWitness()}, hash{ComputeHash()}, m_witness_hash{ComputeWitnessHash()}
{
}

CTransaction::CTransaction(CMutableTransaction&& tx)
    : vin(std::move(tx.vin)), vout(std::move(tx.vout)), version{tx.version}, nLockTime{tx.nLockTime},
      m_has_witness{ComputeHasWitness()}, hash{ComputeHash()}, m_witness_hash{ComputeWitnessHash()}
{
    tx.vin.clear();
    tx.vout.clear();
}

CAmount CTransaction::GetValueOut() const
{
    CAmount nValueOut = 0;
    // The output's own value is tested before it enters a sum, so an extreme value is refused
    // without being added. No outputs give zero.
    for (const auto& tx_out : vout) {
        // Both values are in range here, so the sum cannot overflow.
        if (!MoneyRange(tx_out.nValue) || !MoneyRange(nValueOut + tx_out.nValue)) {
            throw std::runtime_error("GetValueOut: value out of range");
        }
        nValueOut += tx_out.nValue;
    }
    return nValueOut;
}

unsigned int CTransaction::GetTotalSize() const
{
    return static_cast<unsigned int>(::GetSerializeSize(TX_WITH_WITNESS, *this));
}

std::string CTransaction::ToString() const
{
    std::string str;
    str += strprintf("CTransaction(hash=%s, ver=%u, vin.size=%u, vout.size=%u, nLockTime=%u)\n",
                     GetHash().ToString().substr(0, 10), version, vin.size(), vout.size(), nLockTime);
    for (const auto& tx_in : vin) str += "    " + tx_in.ToString() + "\n";
    // A separate pass puts the witness lines after all the inputs, one for each input, even when
    // its stack is empty.
    for (const auto& tx_in : vin) str += "    " + tx_in.scriptWitness.ToString() + "\n";
    for (const auto& tx_out : vout) str += "    " + tx_out.ToString() + "\n";
    return str;
}
