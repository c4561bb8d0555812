#ifndef TARNWICK_PRIMITIVES_TRANSACTION_H
#define TARNWICK_PRIMITIVES_TRANSACTION_H

#include <consensus/amount.h>
#include <script/script.h>
#include <serialize.h>
#include <uint256.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/**
 * A 256-bit transaction identifier of one kind. The txid and the wtxid get distinct types so that
 * one cannot be passed where the other is meant; both hold the 32 digest bytes in storage order.
 */
template <bool has_witness>
class transaction_identifier
{
    uint256 m_wrapped;

    explicit transaction_identifier(const uint256& wrapped) : m_wrapped{wrapped} {}

public:
    transaction_identifier() = default;

    static transaction_identifier FromUint256(const uint256& id) { return transaction_identifier{id}; }
    static std::optional<transaction_identifier> FromHex(std::string_view hex)
    {
        auto u = uint256::FromHex(hex);
        if (!u) return std::nullopt;
        return FromUint256(*u);
    }

    const uint256& ToUint256() const { return m_wrapped; }

    bool IsNull() const { return m_wrapped.IsNull(); }
    void SetNull() { m_wrapped.SetNull(); }
    std::string GetHex() const { return m_wrapped.GetHex(); }
    std::string ToString() const { return m_wrapped.ToString(); }

    const unsigned char* data() const { return m_wrapped.data(); }
    const unsigned char* begin() const { return m_wrapped.begin(); }
    const unsigned char* end() const { return m_wrapped.end(); }
    static constexpr unsigned int size() { return uint256::size(); }

    friend bool operator==(const transaction_identifier& a, const transaction_identifier& b) { return a.m_wrapped == b.m_wrapped; }
    friend std::strong_ordering operator<=>(const transaction_identifier& a, const transaction_identifier& b)
    {
        return a.m_wrapped <=> b.m_wrapped;
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        m_wrapped.Serialize(s);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        m_wrapped.Unserialize(s);
    }
};

/** Double SHA-256 of the serialization without witness data. */
using Txid = transaction_identifier<false>;
/** Double SHA-256 of the serialization with witness data (the txid when there is none). */
using Wtxid = transaction_identifier<true>;

/**
 * A transaction identifier that may be either kind: relay and the pool look transactions up by
 * txid or by wtxid depending on what the peer announced. Compared by hash, then by kind.
 */
class GenTxid
{
    bool m_is_wtxid;
    uint256 m_hash;

    GenTxid(bool is_wtxid, const uint256& hash) : m_is_wtxid{is_wtxid}, m_hash{hash} {}

public:
    static GenTxid Txid(const uint256& hash) { return GenTxid{false, hash}; }
    static GenTxid Wtxid(const uint256& hash) { return GenTxid{true, hash}; }
    static GenTxid Txid(const ::Txid& txid) { return GenTxid{false, txid.ToUint256()}; }
    static GenTxid Wtxid(const ::Wtxid& wtxid) { return GenTxid{true, wtxid.ToUint256()}; }

    bool IsWtxid() const { return m_is_wtxid; }
    const uint256& GetHash() const { return m_hash; }

    friend bool operator==(const GenTxid& a, const GenTxid& b) { return a.m_is_wtxid == b.m_is_wtxid && a.m_hash == b.m_hash; }
    friend std::strong_ordering operator<=>(const GenTxid& a, const GenTxid& b)
    {
        if (auto c = a.m_hash <=> b.m_hash; c != 0) return c;
        return a.m_is_wtxid <=> b.m_is_wtxid;
    }
};

/** One output of an earlier transaction. */
class COutPoint
{
public:
    static constexpr uint32_t NULL_INDEX = 0xffffffff;

    Txid hash;
    uint32_t n{NULL_INDEX};

    COutPoint() = default;
    COutPoint(const Txid& hashIn, uint32_t nIn) : hash{hashIn}, n{nIn} {}

    SERIALIZE_METHODS(COutPoint, obj) { READWRITE(obj.hash, obj.n); }

    void SetNull()
    {
        hash.SetNull();
        n = NULL_INDEX;
    }
    /** The null outpoint is exactly a zero hash with index 0xffffffff. */
    bool IsNull() const { return hash.IsNull() && n == NULL_INDEX; }

    friend bool operator==(const COutPoint& a, const COutPoint& b) { return a.hash == b.hash && a.n == b.n; }
    /** Hash bytes in storage order, then the index. */
    friend std::strong_ordering operator<=>(const COutPoint& a, const COutPoint& b)
    {
        if (auto c = a.hash <=> b.hash; c != 0) return c;
        return a.n <=> b.n;
    }

    std::string ToString() const;
};

/** One transaction input: the outpoint it spends, its signature script, sequence and witness. */
class CTxIn
{
public:
    COutPoint prevout;
    CScript scriptSig;
    uint32_t nSequence{SEQUENCE_FINAL};
    CScriptWitness scriptWitness; //!< Written only by the transaction's witness section.

    /** Makes the input final: no lock time and no relative lock apply. */
    static constexpr uint32_t SEQUENCE_FINAL = 0xffffffff;
    /** Set: the input has no relative lock. */
    static constexpr uint32_t SEQUENCE_LOCKTIME_DISABLE_FLAG = (1U << 31);
    /** Set: the relative lock counts time in units of 2^SEQUENCE_LOCKTIME_GRANULARITY seconds; clear: blocks. */
    static constexpr uint32_t SEQUENCE_LOCKTIME_TYPE_FLAG = (1U << 22);
    /** The relative lock value. */
    static constexpr uint32_t SEQUENCE_LOCKTIME_MASK = 0x0000ffff;
    /** A time lock value counts units of 512 seconds. */
    static constexpr int SEQUENCE_LOCKTIME_GRANULARITY = 9;

    CTxIn() = default;
    explicit CTxIn(COutPoint prevoutIn, CScript scriptSigIn = CScript(), uint32_t nSequenceIn = SEQUENCE_FINAL);
    CTxIn(Txid hashPrevTx, uint32_t nOut, CScript scriptSigIn = CScript(), uint32_t nSequenceIn = SEQUENCE_FINAL);

    SERIALIZE_METHODS(CTxIn, obj) { READWRITE(obj.prevout, obj.scriptSig, obj.nSequence); }

    friend bool operator==(const CTxIn& a, const CTxIn& b)
    {
        return a.prevout == b.prevout && a.scriptSig == b.scriptSig && a.nSequence == b.nSequence &&
               a.scriptWitness.stack == b.scriptWitness.stack;
    }

    std::string ToString() const;
};

/** One transaction output: an amount and the script that must be satisfied to spend it. */
class CTxOut
{
public:
    CAmount nValue{-1};
    CScript scriptPubKey;

    CTxOut() = default;
    CTxOut(const CAmount& nValueIn, CScript scriptPubKeyIn);

    SERIALIZE_METHODS(CTxOut, obj) { READWRITE(obj.nValue, obj.scriptPubKey); }

    void SetNull()
    {
        nValue = -1;
        scriptPubKey.clear();
    }
    bool IsNull() const { return nValue == -1; }

    friend bool operator==(const CTxOut& a, const CTxOut& b) { return a.nValue == b.nValue && a.scriptPubKey == b.scriptPubKey; }

    std::string ToString() const;
};

/** The serialization parameter of transactions: whether the witness form may be written and read. */
struct TxSerParams {
    const bool allowWitness = false;
    SER_PARAMS_OPFUNC
};
static constexpr TxSerParams TX_WITH_WITNESS{.allowWitness = true};
static constexpr TxSerParams TX_NO_WITNESS{.allowWitness = false};

/**
 * Copies inputs (outpoint, script, sequence and a deep copy of the witness stack) into
 * uninitialised storage of at least src.size() inputs.
 */
void CopyTxIns(std::span<const CTxIn> src, CTxIn* dest);

struct CMutableTransaction;

/**
 * Reads the wire form into tx. An empty input list followed by a non-zero byte (with witness data
 * allowed) introduces the witness form: the byte is the flag, after which the real lists follow.
 */
template <typename Stream, typename TxType>
void UnserializeTransaction(TxType& tx, Stream& s, const TxSerParams& params)
{
    const bool fAllowWitness = params.allowWitness;

    s >> tx.version;
    unsigned char flags = 0;
    tx.vin.clear();
    tx.vout.clear();
    s >> tx.vin;
    if (tx.vin.empty() && fAllowWitness) {
        s >> flags;
        if (flags != 0) {
            s >> tx.vin;
            s >> tx.vout;
        }
    } else {
        s >> tx.vout;
    }
    if (flags & 1) {
        flags ^= 1;
        bool any_witness = false;
        for (auto& in : tx.vin) {
            s >> in.scriptWitness.stack;
            any_witness |= !in.scriptWitness.stack.empty();
        }
        // A witness section whose stacks are all empty has a second, shorter encoding.
        if (!any_witness) throw StreamError("Superfluous witness record");
    }
    if (flags) throw StreamError("Unknown transaction optional data");
    s >> tx.nLockTime;
}

/** Writes the wire form: the witness form when allowed and any input has witness data. */
template <typename Stream, typename TxType>
void SerializeTransaction(const TxType& tx, Stream& s, const TxSerParams& params)
{
    unsigned char flags = 0;
    if (params.allowWitness && tx.HasWitness()) flags |= 1;
    s << tx.version;
    if (flags) {
        // Marker (an empty input list) and flag.
        std::vector<CTxIn> vinDummy;
        s << vinDummy;
        s << flags;
    }
    s << tx.vin;
    s << tx.vout;
    if (flags & 1) {
        for (const auto& in : tx.vin) s << in.scriptWitness.stack;
    }
    s << tx.nLockTime;
}

/** An immutable transaction with its identifiers computed once at construction. */
class CTransaction
{
public:
    const std::vector<CTxIn> vin;
    const std::vector<CTxOut> vout;
    const uint32_t version;
    const uint32_t nLockTime;

private:
    const bool m_has_witness;
    const Txid hash;
    const Wtxid m_witness_hash;

    bool ComputeHasWitness() const;
    Txid ComputeHash() const;
    Wtxid ComputeWitnessHash() const;
    Txid WireHash(std::span<const std::byte> wire) const;

public:
    explicit CTransaction(const CMutableTransaction& tx);
    explicit CTransaction(CMutableTransaction&& tx);
    /**
     * The transaction decoded (with witness data allowed) from exactly the bytes wire, its ids hashed
     * from those bytes in a few calls rather than from a serialization of every field: a transaction
     * decodes only from its one encoding (canonical sizes, no empty witness record, no unknown flags),
     * so those are the bytes its serializations give. The caller must pass the bytes tx came from.
     */
    CTransaction(CMutableTransaction&& tx, std::span<const std::byte> wire);

    template <typename Stream>
    inline void Serialize(Stream& s) const
    {
        SerializeTransaction(*this, s, s.template GetParams<TxSerParams>());
    }

    /** Reads a transaction straight from a stream (used by shared-pointer reading). */
    template <typename Stream>
    CTransaction(deserialize_type, const TxSerParams& params, Stream& s);
    template <typename Stream>
    CTransaction(deserialize_type, Stream& s) : CTransaction(deserialize, s.template GetParams<TxSerParams>(), s)
    {
    }

    bool IsNull() const { return vin.empty() && vout.empty(); }

    const Txid& GetHash() const { return hash; }
    const Wtxid& GetWitnessHash() const { return m_witness_hash; }

    /** Sum of the output values; throws std::runtime_error when an output or a partial sum is out of range. */
    CAmount GetValueOut() const;

    /** Size of the witness form (legacy form without witness data); throws on counter overflow. */
    unsigned int GetTotalSize() const;

    bool IsCoinBase() const { return vin.size() == 1 && vin[0].prevout.IsNull(); }

    friend bool operator==(const CTransaction& a, const CTransaction& b) { return a.GetWitnessHash() == b.GetWitnessHash(); }

    std::string ToString() const;

    bool HasWitness() const { return m_has_witness; }
};

/** A transaction under construction: plain fields, identifiers computed on demand. */
struct CMutableTransaction {
    std::vector<CTxIn> vin;
    std::vector<CTxOut> vout;
    uint32_t version{CURRENT_VERSION};
    uint32_t nLockTime{0};

    static constexpr uint32_t CURRENT_VERSION{2};

    CMutableTransaction() = default;
    explicit CMutableTransaction(const CTransaction& tx);

    template <typename Stream>
    inline void Serialize(Stream& s) const
    {
        SerializeTransaction(*this, s, s.template GetParams<TxSerParams>());
    }

    template <typename Stream>
    inline void Unserialize(Stream& s)
    {
        UnserializeTransaction(*this, s, s.template GetParams<TxSerParams>());
    }

    template <typename Stream>
    CMutableTransaction(deserialize_type, const TxSerParams& params, Stream& s)
    {
        UnserializeTransaction(*this, s, params);
    }
    template <typename Stream>
    CMutableTransaction(deserialize_type, Stream& s)
    {
        Unserialize(s);
    }

    /** The txid of the current contents, hashed anew on every call. */
    Txid GetHash() const;

    bool HasWitness() const
    {
        for (const auto& in : vin) {
            if (!in.scriptWitness.IsNull()) return true;
        }
        return false;
    }
};

template <typename Stream>
CTransaction::CTransaction(deserialize_type, const TxSerParams& params, Stream& s)
    : CTransaction(CMutableTransaction(deserialize, params, s))
{
}

using CTransactionRef = std::shared_ptr<const CTransaction>;

template <typename Tx>
static inline CTransactionRef MakeTransactionRef(Tx&& txIn)
{
    return std::make_shared<const CTransaction>(std::forward<Tx>(txIn));
}

/** A transaction's ids hashed from its wire form with witness data, and the bytes that form took. */
struct WireTxIds {
    Txid txid{};
    Wtxid wtxid{};
    bool has_witness{false};
    size_t size{0};
};

/** Told of the fields of a transaction that a walk over its bytes steps over, for a caller that
 *  wants them without building the transaction. What a walk that fails told is to be dropped. */
class WireTxFields
{
public:
    virtual ~WireTxFields() = default;
    /** The script of each output, in order. */
    virtual void OutputScript(std::span<const std::byte> script) = 0;
    /** The witness stack of each input, in order, when the transaction has its witness form: the
     *  number of items, and the first item (empty when there is none). */
    virtual void WitnessStack(uint64_t input, uint64_t items, std::span<const std::byte> first_item) = 0;
};

/**
 * The ids of the transaction at the front of bytes, hashed from them as they are stepped over,
 * without building the transaction: the bytes a decode with witness data allowed takes, and the same
 * stream errors for an encoding it refuses (sizes that are not canonical or too large, an empty
 * witness record, unknown flags, bytes running out). Without witness_id the wtxid is left zero;
 * fields, when given, is told of the outputs' scripts and the witness stacks.
 */
WireTxIds HashWireTransaction(std::span<const std::byte> bytes, bool witness_id = true, WireTxFields* fields = nullptr);

/** Reads the wire form from a stream carrying TxSerParams and returns the new shared transaction. */
template <typename Stream>
CTransactionRef DecodeTransaction(Stream& s)
{
    return std::make_shared<const CTransaction>(deserialize, s);
}

#endif // TARNWICK_PRIMITIVES_TRANSACTION_H
