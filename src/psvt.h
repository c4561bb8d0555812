#ifndef TARNWICK_PSVT_H
#define TARNWICK_PSVT_H

#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/keyorigin.h>
#include <script/script.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <uint256.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

// A partially signed transaction (PSVT): an unsigned transaction carried between the parties that
// add to it what they know (spent outputs, scripts, key origins, signatures, preimages) until its
// inputs can be finalized. Its binary form is an external interface: users exchange it with other
// software, usually as Base64 text.

/** "psvt" followed by 0xFF: the first five bytes of every PSVT. */
static constexpr uint8_t PSVT_MAGIC_BYTES[5] = {'p', 's', 'v', 't', 0xff};
/** A zero-length key: ends every map. */
static constexpr uint8_t PSVT_SEPARATOR = 0x00;
/** The only format version this code reads. */
static constexpr uint32_t PSVT_HIGHEST_VERSION = 0;

// Global record types.
static constexpr uint8_t PSVT_GLOBAL_UNSIGNED_TX = 0x00;
static constexpr uint8_t PSVT_GLOBAL_XPUB = 0x01;
static constexpr uint8_t PSVT_GLOBAL_VERSION = 0xFB;
static constexpr uint8_t PSVT_GLOBAL_PROPRIETARY = 0xFC;

// Input record types.
static constexpr uint8_t PSVT_IN_NON_WITNESS_UTXO = 0x00;
static constexpr uint8_t PSVT_IN_WITNESS_UTXO = 0x01;
static constexpr uint8_t PSVT_IN_PARTIAL_SIG = 0x02;
static constexpr uint8_t PSVT_IN_SIGHASH = 0x03;
static constexpr uint8_t PSVT_IN_REDEEMSCRIPT = 0x04;
static constexpr uint8_t PSVT_IN_WITNESSSCRIPT = 0x05;
static constexpr uint8_t PSVT_IN_VEP32_DERIVATION = 0x06;
static constexpr uint8_t PSVT_IN_SCRIPTSIG = 0x07;
static constexpr uint8_t PSVT_IN_SCRIPTWITNESS = 0x08;
static constexpr uint8_t PSVT_IN_RIPEMD160 = 0x0A;
static constexpr uint8_t PSVT_IN_SHA256 = 0x0B;
static constexpr uint8_t PSVT_IN_HASH160 = 0x0C;
static constexpr uint8_t PSVT_IN_HASH256 = 0x0D;
static constexpr uint8_t PSVT_IN_TAP_KEY_SIG = 0x13;
static constexpr uint8_t PSVT_IN_TAP_SCRIPT_SIG = 0x14;
static constexpr uint8_t PSVT_IN_TAP_LEAF_SCRIPT = 0x15;
static constexpr uint8_t PSVT_IN_TAP_VEP32_DERIVATION = 0x16;
static constexpr uint8_t PSVT_IN_TAP_INTERNAL_KEY = 0x17;
static constexpr uint8_t PSVT_IN_TAP_MERKLE_ROOT = 0x18;
static constexpr uint8_t PSVT_IN_PROPRIETARY = 0xFC;

// Output record types.
static constexpr uint8_t PSVT_OUT_REDEEMSCRIPT = 0x00;
static constexpr uint8_t PSVT_OUT_WITNESSSCRIPT = 0x01;
static constexpr uint8_t PSVT_OUT_VEP32_DERIVATION = 0x02;
static constexpr uint8_t PSVT_OUT_TAP_INTERNAL_KEY = 0x05;
static constexpr uint8_t PSVT_OUT_TAP_TREE = 0x06;
static constexpr uint8_t PSVT_OUT_TAP_VEP32_DERIVATION = 0x07;
static constexpr uint8_t PSVT_OUT_PROPRIETARY = 0xFC;

/** Orders key origins by fingerprint bytes, then shorter path first, then path steps as numbers. */
struct KeyOriginOrder {
    bool operator()(const KeyOriginInfo& a, const KeyOriginInfo& b) const;
};

/**
 * Orders extended keys by public key, then chain code. Version, depth, parent fingerprint and child
 * number take no part: keys that differ only there are one set element.
 */
struct ExtPubKeyOrder {
    bool operator()(const CExtPubKey& a, const CExtPubKey& b) const;
};

/** A proprietary record. Equal and ordered by its whole key alone; subtype and identifier are decoded copies. */
struct PSVTProprietary {
    uint64_t subtype{0};
    std::vector<unsigned char> identifier;
    /** The whole record key as received: type 0xFC, identifier with its length, subtype, further key bytes. */
    std::vector<unsigned char> key;
    std::vector<unsigned char> value;

    friend bool operator==(const PSVTProprietary& a, const PSVTProprietary& b) { return a.key == b.key; }
    friend bool operator<(const PSVTProprietary& a, const PSVTProprietary& b) { return a.key < b.key; }
};

/** Byte strings to byte strings: records of a type this code does not know, keyed by their whole key. */
using PSVTUnknownMap = std::map<std::vector<unsigned char>, std::vector<unsigned char>>;
/** An x-only key's origin and the leaves that use it. */
using TaprootKeyOrigin = std::pair<std::set<uint256>, KeyOriginInfo>;
/** One leaf of an output's taproot tree: depth, leaf version, script. */
using TaprootTreeLeaf = std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>;

/** What a PSVT knows about one input of its transaction. */
struct PSVTInput {
    /** The whole previous transaction; shared, never changed. */
    CTransactionRef non_witness_utxo;
    /** Null (amount -1) when absent. */
    CTxOut witness_utxo;
    CScript redeem_script;
    CScript witness_script;
    CScript final_scriptSig;
    CScriptWitness final_scriptwitness;
    std::map<CPubKey, KeyOriginInfo> vep32_derivs;
    /** Key id of the public key -> (public key, signature). Signatures are not verified on reading. */
    std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>> partial_signatures;
    std::map<uint160, std::vector<unsigned char>> ripemd160_preimages;
    std::map<uint256, std::vector<unsigned char>> sha256_preimages;
    std::map<uint160, std::vector<unsigned char>> hash160_preimages;
    std::map<uint256, std::vector<unsigned char>> hash256_preimages;
    /** 64 or 65 bytes; empty when absent. */
    std::vector<unsigned char> taproot_key_path_sig;
    /** (x-only key, leaf hash) -> signature. */
    std::map<std::pair<XOnlyPubKey, uint256>, std::vector<unsigned char>> taproot_script_path_sigs;
    /** (leaf script, leaf version) -> every control block proving that leaf. */
    std::map<std::pair<std::vector<unsigned char>, int>, std::set<std::vector<unsigned char>, ShortestVectorFirstComparator>> taproot_scripts;
    std::map<XOnlyPubKey, TaprootKeyOrigin> taproot_vep32_derivs;
    /** All zero when absent. */
    XOnlyPubKey taproot_internal_key;
    /** All zero when absent. */
    uint256 taproot_merkle_root;
    PSVTUnknownMap unknown;
    std::set<PSVTProprietary> proprietary;
    std::optional<int> sighash;

    /** A final scriptSig or a final witness of at least one item is present. */
    bool IsSigned() const;
    /**
     * No UTXO, partial signature, unknown record, derivation, redeem or witness script. Preimages,
     * final scripts, sighash, proprietary and taproot records are not looked at.
     */
    bool IsNull() const;

    /**
     * Takes what other knows and this record lacks: unions by key keep this record's value on equal
     * keys; a taproot leaf present on both sides keeps this record's control blocks; sighash is never
     * taken.
     */
    void Merge(const PSVTInput& other);

    /**
     * Adds this record to sigdata for signing. A final scriptSig or witness is copied alone and marks
     * the data complete; otherwise scripts, key origins, signatures, taproot data and preimages are
     * added, existing entries of sigdata kept.
     */
    void FillSignatureData(SignatureData& sigdata) const;
    /**
     * Takes back what signing learnt. Complete data replaces the partial fields (signatures, key
     * origins, redeem and witness scripts) by the final scriptSig and witness; otherwise signatures,
     * scripts and key origins are added, existing entries kept. Preimages are not taken back.
     */
    void FromSignatureData(const SignatureData& sigdata);

    /** Appends this input's map. Throws "Invalid CPubKey being serialized" for a derivation key of no valid length. */
    void Serialize(DataStream& s) const;
    /**
     * Reads one input map into this (fresh) record. Throws std::ios_base::failure with the format's
     * message; the record is then partly filled and must be discarded.
     */
    void Unserialize(DataStream& s);
};

/** What a PSVT knows about one output of its transaction. */
struct PSVTOutput {
    CScript redeem_script;
    CScript witness_script;
    std::map<CPubKey, KeyOriginInfo> vep32_derivs;
    /** All zero when absent. */
    XOnlyPubKey taproot_internal_key;
    /** The leaves in depth-first order; empty when absent. */
    std::vector<TaprootTreeLeaf> taproot_tree;
    std::map<XOnlyPubKey, TaprootKeyOrigin> taproot_vep32_derivs;
    PSVTUnknownMap unknown;
    std::set<PSVTProprietary> proprietary;

    /** No redeem or witness script, derivation or unknown record; taproot and proprietary records are not looked at. */
    bool IsNull() const;

    /** As PSVTInput::Merge; the taproot tree is taken whole when this one has none. */
    void Merge(const PSVTOutput& other);

    /**
     * Adds scripts, key origins and, when the internal key is a valid point, the spend data of the
     * taproot tree to sigdata. A taproot tree that does not form a complete tree stops the process:
     * the reader never yields one.
     */
    void FillSignatureData(SignatureData& sigdata) const;
    /** Takes back scripts, key origins, the taproot internal key and the tree the data learnt. */
    void FromSignatureData(const SignatureData& sigdata);

    void Serialize(DataStream& s) const;
    void Unserialize(DataStream& s);
};

/**
 * A partially signed transaction. A plain value owned by one caller at a time; copies share the
 * immutable previous transactions of the inputs.
 *
 * Read and constructed PSVTs hold tx, and one input and output record per transaction input and
 * output, in order.
 */
struct PartiallySignedTransaction {
    std::optional<CMutableTransaction> tx;
    /** Extended keys grouped under their origin. */
    std::map<KeyOriginInfo, std::set<CExtPubKey, ExtPubKeyOrder>, KeyOriginOrder> global_xpubs;
    std::vector<PSVTInput> inputs;
    std::vector<PSVTOutput> outputs;
    PSVTUnknownMap unknown;
    std::optional<uint32_t> psvt_version;
    std::set<PSVTProprietary> proprietary;

    PartiallySignedTransaction() = default;
    /** The transaction copied unchanged (scriptSigs and witnesses included), with empty records. */
    explicit PartiallySignedTransaction(const CMutableTransaction& tx);

    /** psvt_version when present, else 0. */
    uint32_t GetVersion() const;
    /** No tx, and no input, output or unknown record. */
    bool IsNull() const;
    /** Number of inputs that are not signed (PSVTInput::IsSigned). */
    unsigned int CountUnsignedInputs() const;

    /**
     * The output input_index spends: the full previous transaction's output when the record holds
     * one (none when its txid or output count does not match the outpoint, the witness UTXO is then
     * not consulted), else the witness UTXO when present. False, utxo unchanged, when there is none.
     * input_index must be below the number of inputs of tx and of records.
     */
    bool GetInputUTXO(CTxOut& utxo, int input_index) const;

    /**
     * Appends an input and its record, dropping the record's partial signatures and final scripts
     * (in the caller's record too). False, changing nothing, when tx already has an input with the
     * same outpoint, scriptSig and sequence. Requires tx.
     */
    bool AddInput(const CTxIn& txin, PSVTInput& psvtin);
    /** Appends an output and a copy of its record; always true. Requires tx. */
    bool AddOutput(const CTxOut& txout, const PSVTOutput& psvtout);

    /**
     * Merges another PSVT of the same unsigned transaction into this one, record by record. False,
     * changing nothing, when the txids differ. tx and psvt_version are never changed. An extended key
     * this PSVT already holds, under any origin, is not added again, so the result always reads back.
     */
    bool Merge(const PartiallySignedTransaction& other);

    /**
     * Reads a whole PSVT into this (fresh) object from the magic up to the last output map; bytes
     * after it are left in the stream. Throws std::ios_base::failure with the format's message; the
     * object is then partly filled and must be discarded.
     */
    void Unserialize(DataStream& s);
};

/** What a PSVT needs next, in the order its records fill; later roles are larger. */
enum class PSVTRole {
    CREATOR,
    UPDATER,
    SIGNER,
    FINALIZER,
    EXTRACTOR,
};
/** "creator", "updater", "signer", "finalizer" or "extractor". */
std::string PSVTRoleName(PSVTRole role);

// ---- Updating, signing, finalizing and extracting ----

/**
 * Digests for signing and verifying every input of psvt.tx, with the spent outputs when every input's
 * spent output is known (GetInputUTXO), otherwise only the digests that need none. Requires tx.
 */
PrecomputedTransactionData PrecomputePSVTData(const PartiallySignedTransaction& psvt);

/**
 * Whether input input_index's final scriptSig and witness verify against its spent output under the
 * standard flags; false when the spent output is unknown. With txdata, an opt-in witness key-hash
 * spend is also accepted; without it that form never verifies. Never changes psvt; input_index must
 * be below the number of records.
 */
bool PSVTInputSignedAndVerified(const PartiallySignedTransaction& psvt, unsigned int input_index,
                                const PrecomputedTransactionData* txdata);

/**
 * Adds to output record index what the provider knows of that output's script (scripts, key origins,
 * taproot tree); no private key is needed. Requires tx; a bad index throws std::out_of_range with the
 * PSVT unchanged.
 */
void UpdatePSVTOutput(const SigningProvider& provider, PartiallySignedTransaction& psvt, int index);

/**
 * Signs and, when finalize is set, finalizes input index with the provider's keys. With txdata real
 * signatures are made (opt-in mode as configured) and a record that gained signatures gets its
 * sighash set to the type with the UNIFIED flag; without txdata placeholders stand in for missing
 * signatures (size estimates only). A record whose final scripts already verify is left alone (true).
 * Writes back what was learnt, except when only a witness UTXO is known and either the spend is not
 * through the witness (the spent script, or the redeem script behind a script hash, is no witness
 * program and no witness was built) or the record's own final scripts, which do not verify, were all
 * there was (false, nothing written). out_sigdata, when given, receives the missing-data lists.
 * True when the input's data is complete. A bad index throws std::out_of_range with the PSVT unchanged.
 * mldsa_keys, when given, lets ML-DSA signing reuse keys built earlier in the same pass (it must
 * outlive the call). pubkeys_from_keys says that provider's public keys were derived from its private
 * keys in the same pass, so that ECDSA signing need not derive them again.
 */
bool SignPSVTInput(const SigningProvider& provider, PartiallySignedTransaction& psvt, int index,
                   const PrecomputedTransactionData* txdata, int sighash, SignatureData* out_sigdata, bool finalize,
                   MldsaKeyCache* mldsa_keys = nullptr, bool pubkeys_from_keys = false);

/**
 * Drops the full previous transactions when every input spends a witness program of version 1 or
 * above given as a witness UTXO, and the sighash type does not carry ANYONECANPAY.
 */
void RemoveUnneededPrevTransactions(PartiallySignedTransaction& psvt, const int& sighash_type);

/** Finalizes every input it can without keys; true when every input is complete (always for no inputs). */
bool FinalizePSVT(PartiallySignedTransaction& psvt);

/** The unsigned transaction with each input's final scripts (empty where it has none). Requires psvt.tx. */
CMutableTransaction TransactionWithFinalScripts(const PartiallySignedTransaction& psvt);

/**
 * Finalizes psvt and, when every input is complete, writes the network transaction into result.
 * On false result is untouched (psvt may have gained final scripts on some inputs).
 */
bool FinalizeAndExtractPSVT(PartiallySignedTransaction& psvt, CMutableTransaction& result);

/**
 * Appends the binary form of a PSVT, records in a fixed order. Requires psvt.tx. Throws "Invalid
 * CPubKey being serialized" for a derivation key of no valid length; the stream then holds a partial
 * form and must be discarded.
 */
void SerializePSVT(const PartiallySignedTransaction& psvt, DataStream& s);

/**
 * Takes into psvt what a signer added to its copy of it, and nothing else: for each input not yet
 * signed here, the partial and taproot signatures this record lacks (its own kept on equal keys), and
 * the signer's final scriptSig and witness when, placed here, they verify against this PSVT's spent
 * outputs (PSVTInputSignedAndVerified); final scripts that do not verify are left out. UTXO records,
 * scripts, key origins, preimages, sighash types, taproot trees and keys, unknown and proprietary
 * records, output records and global records stay this PSVT's own, so that the signer cannot change
 * what is spent, what the fee is reckoned from or what finalizing builds.
 * False, changing nothing, when signed_psvt is not of the same unsigned transaction (its txid, which
 * covers the version, every input's outpoint, scriptSig and sequence, every output's amount and
 * script, and the lock time) or does not hold one record per input and output. Requires tx on both.
 */
bool TakeSignatures(PartiallySignedTransaction& psvt, const PartiallySignedTransaction& signed_psvt);

/**
 * Merges every PSVT of a non-empty list into out, starting from a copy of the first. False at the
 * first PSVT of another transaction; out then holds the merge of those before it.
 */
bool CombinePsvts(PartiallySignedTransaction& out, const std::vector<PartiallySignedTransaction>& psvts);

/**
 * Reads a PSVT from bytes into a fresh psvt. False with the reason in error (replaced, not appended
 * to) on a format error or when bytes follow the PSVT; psvt is then to be discarded. The working copy
 * of the bytes is wiped before it is released.
 */
[[nodiscard]] bool ParsePsvtBytes(PartiallySignedTransaction& psvt, std::span<const uint8_t> bytes, std::string& error);
/** As ParsePsvtBytes, from strict Base64 text; "invalid base64" when the text does not decode. */
[[nodiscard]] bool ParsePsvtBase64(PartiallySignedTransaction& psvt, std::string_view text, std::string& error);

// Record writers, shared by the map writers and the whole-PSVT writer. Keys and values are each
// written as a CompactSize length and their bytes.

/** A key of the type alone. */
void WritePsvtKey(uint64_t type, DataStream& s);
/** A key of the type followed by data. */
void WritePsvtKeyWithData(uint64_t type, std::span<const unsigned char> data, DataStream& s);
/** A key-origin value: length 4 + 4 n, fingerprint, n path steps (32-bit little-endian). */
void WriteKeyOrigin(const KeyOriginInfo& origin, DataStream& s);
/** One record per derivation: key = type + public key, value = key origin. Throws for a key of no valid length. */
void WriteKeyDerivations(const std::map<CPubKey, KeyOriginInfo>& derivs, uint64_t type, DataStream& s);
/** A spent output as a value: its length, the amount, the script as a byte string. */
void WriteOutputAsValue(const CTxOut& txout, DataStream& s);
/** A witness stack as a value: its length, the item count, each item as a byte string. */
void WriteWitnessStackAsValue(const CScriptWitness& witness, DataStream& s);

/** Appends a transaction's network serialization; witness data only when allowed and present. */
void SerializeTransactionToVector(const CMutableTransaction& tx, VectorWriter& writer, bool allow_witness);
/** Appends the CompactSize count and each input (outpoint, scriptSig, sequence). */
void SerializeTxInputsToVector(std::span<const CTxIn> inputs, VectorWriter& writer);

#endif // TARNWICK_PSVT_H
