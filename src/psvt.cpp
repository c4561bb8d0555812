/*
 * Parses, writes, merges, signs and finalizes partially signed transactions. Bytes enter through
 * ParsePsvtBase64 or ParsePsvtBytes; Unserialize then takes the magic, the global map, one map per
 * input and one per output, while ReadMap splits a map into records and hands them to a reader
 * chosen by type. SerializePSVT writes the same order back. Signing loads an input's records into
 * a SignatureData, lets ProduceInputSignature walk the spent script and stores the outcome through
 * FromSignatureData. The inputs and outputs vectors run parallel to tx->vin and tx->vout and are
 * indexed together, so they must grow in step.
 */
#include <psvt.h>

#include <common/optin_signing.h>
#include <crypto/cleanse.h>
#include <hash.h>
#include <policy/policy.h>
#include <script/verify.h>
#include <serialize.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

namespace {

using Bytes = std::vector<unsigned char>;
using ExtPubKeySet = std::set<CExtPubKey, ExtPubKeyOrder>;

// Ends the current read or write by throwing, with message as the reason. The code after a failed
// check relies on this never returning. ParsePsvtBytes catches the exception and passes the text
// to its caller.
[[noreturn]] void Fail(const char* message)
{
    throw StreamError(message);
}

// ---- Reading ----

/** One record key with its decoded type; the key data are the bytes after the type. */
struct RecordKey {
    Bytes key;
    uint64_t type{0};
    // Number of bytes the type takes at the front of key: 1 for types below 0xfd, otherwise 3 or
    // 5, because the type is a compact size.
    size_t type_size{0};

    // A view into key, valid only while this record lives and key is not changed.
    std::span<const unsigned char> Data() const { return std::span{key}.subspan(type_size); }
};

/**
 * Reads the maps' records until the separator, handing each to on_record with the map's set of
 * seen keys. The stream ending where a key should start fails with separator_missing.
 */
template <typename OnRecord>
void ReadMap(DataStream& s, const char* separator_missing, OnRecord&& on_record)
{
    // The set belongs to one map. The same key may appear again in another input's map, but not
    // twice in this one.
    std::set<Bytes> seen;
    while (true) {
        if (s.empty()) Fail(separator_missing);
        RecordKey rec;
        ReadByteVector(s, rec.key);
        // The separator is a key of length zero, a single 0x00 byte in the stream, and no value
        // follows it.
        if (rec.key.empty()) return;
        SpanReader reader{rec.key};
        rec.type = ReadCompactSize(reader);
        // What the reader has consumed is the type. For the key bytes fd 2c 01 aa, the size is 4
        // and one byte is left, so type is 300, type_size is 3 and Data() is the single byte aa.
        rec.type_size = rec.key.size() - reader.size();
        // The callback has to consume the record's value from s itself, because the next turn
        // reads a key from wherever the stream then stands.
        on_record(rec, seen);
    }
}

/** Enters a whole key in the map's seen keys, failing when it was there already. */
void ClaimKey(std::set<Bytes>& seen, const Bytes& key, const char* duplicate)
{
    // The comparison covers type and data together, so two records of one type with different data
    // do not collide.
    if (!seen.insert(key).second) Fail(duplicate);
}

/** ClaimKey for a record whose key is its type alone. */
void ClaimTypeOnlyKey(std::set<Bytes>& seen, const Bytes& key, const char* duplicate, const char* too_long)
{
    // The duplicate test comes first, so a repeated bare key is reported as a duplicate. A key
    // with the same type but extra data passes it, since its bytes differ, and is stopped by the
    // length test: type 0x03 with one byte of data has size 2.
    ClaimKey(seen, key, duplicate);
    if (key.size() != 1) Fail(too_long);
}

/** Reads a value whose content is decoded in place; the decoder must consume exactly the stated length. */
template <typename ReadContent>
void ReadWrapped(DataStream& s, ReadContent&& read_content)
{
    const uint64_t stated = ReadCompactSize(s);
    // The stream's size() is what is left to read, so the drop across read_content is the number
    // of bytes consumed. With 50 bytes left before and 46 after, 4 were read and stated has to be
    // 4.
    const size_t before = s.size();
    read_content();
    // The comparison comes after decoding, so the target field has already been written when this
    // throws. A failed read leaves a partly filled record behind.
    if (before - s.size() != stated) Fail("Size of value was not the stated size");
}

// Takes one length-prefixed value whole, for records that keep it as raw bytes or examine it
// afterwards.
Bytes ReadBytes(DataStream& s)
{
    Bytes bytes;
    ReadByteVector(s, bytes);
    return bytes;
}

/** A key origin of length bytes: fingerprint then 32-bit steps; the path grows only as steps arrive. */
KeyOriginInfo ReadKeyOrigin(DataStream& s, uint64_t length)
{
    // Length 4 is a bare fingerprint with an empty path. Length 16 runs the loop at read = 4, 8
    // and 12 and yields three steps, while 0 or 18 is refused.
    if (length == 0 || length % 4 != 0) Fail("Invalid length for HD key path");
    KeyOriginInfo origin;
    s >> origin.fingerprint;
    for (uint64_t read = 4; read < length; read += 4) {
        uint32_t step;
        s >> step;
        origin.path.push_back(step);
    }
    return origin;
}

// The plain form, where the length prefix covers the origin alone. The taproot form puts a list of
// leaf hashes ahead of the origin and goes through ReadTaprootOriginValue.
KeyOriginInfo ReadKeyOriginValue(DataStream& s)
{
    return ReadKeyOrigin(s, ReadCompactSize(s));
}

/** Total length, leaf-hash list, then a key origin filling the rest of the stated length. */
TaprootKeyOrigin ReadTaprootOriginValue(DataStream& s, const char* invalid_length)
{
    const uint64_t total = ReadCompactSize(s);
    const uint64_t count = ReadCompactSize(s);
    // The count is at most 2^25, so this cannot overflow; checked before the hashes are read.
    const uint64_t list_size = GetSizeOfCompactSize(count) + count * uint256::size();
    // Keeps the subtraction further down from wrapping around. With total 57 and one leaf hash,
    // list_size is 1 + 32 = 33 and 24 bytes remain: a fingerprint and five steps. Equality passes
    // here but leaves 0 bytes, which ReadKeyOrigin refuses.
    if (list_size > total) Fail(invalid_length);
    TaprootKeyOrigin out;
    for (uint64_t i = 0; i < count; ++i) {
        uint256 leaf_hash;
        s >> leaf_hash;
        // A repeated hash collapses in the set, but list_size has counted it, so the length left
        // for the origin still agrees with the stream.
        out.first.insert(leaf_hash);
    }
    out.second = ReadKeyOrigin(s, total - list_size);
    return out;
}

/** The public key after the type byte: 33 or 65 bytes, and a point of the curve. */
CPubKey PubKeyOfKey(const Bytes& key, const char* wrong_size)
{
    // The sizes include the type byte, so the key is 34 or 66 bytes long. Skipping exactly one
    // byte on the next line requires that the types sent here encode in one byte.
    if (key.size() != CPubKey::COMPRESSED_SIZE + 1 && key.size() != CPubKey::SIZE + 1) Fail(wrong_size);
    const CPubKey pubkey{std::span{key}.subspan(1)};
    // The size alone does not make a key usable: IsFullyValid also checks that the bytes describe
    // a point, which IsValid would not do.
    if (!pubkey.IsFullyValid()) Fail("Invalid pubkey");
    return pubkey;
}

// Detects duplicates through derivs itself and not through the map's seen keys. Reading into a
// record that already holds the public key therefore fails, even when the key occurs once in the
// stream.
void ReadDerivation(std::map<CPubKey, KeyOriginInfo>& derivs, const Bytes& key, DataStream& s)
{
    const CPubKey pubkey = PubKeyOfKey(key, "Size of key was not the expected size for the type VEP32 keypath");
    if (derivs.contains(pubkey)) Fail("Duplicate Key, pubkey derivation path already provided");
    derivs.emplace(pubkey, ReadKeyOriginValue(s));
}

// Relies on the seen keys for duplicates, because the emplace at the end would keep an entry
// already in derivs without complaint.
void ReadTaprootDerivation(std::map<XOnlyPubKey, TaprootKeyOrigin>& derivs, std::set<Bytes>& seen, const Bytes& key,
                           DataStream& s, const char* duplicate, const char* wrong_size, const char* invalid_length)
{
    ClaimKey(seen, key, duplicate);
    if (key.size() != XOnlyPubKey::size() + 1) Fail(wrong_size);
    const XOnlyPubKey xonly{std::span{key}.subspan(1)};
    derivs.emplace(xonly, ReadTaprootOriginValue(s, invalid_length));
}

/** The 32 bytes of a wrapped value into a fixed-size field. */
void ReadWrapped32(DataStream& s, unsigned char* out)
{
    // The caller's buffer needs room for 32 bytes. A stated length other than 32 fails only after
    // those 32 bytes have been read.
    ReadWrapped(s, [&] { s.read(std::as_writable_bytes(std::span{out, 32})); });
}

// Shared by the four kinds of preimage. The key is the type byte and the digest, so 21 bytes for a
// 20-byte hash and 33 for a 32-byte one. The value is the preimage, of whatever length it has, and
// duplicates are judged by digest within the given map.
template <typename Hash>
void ReadPreimage(std::map<Hash, Bytes>& preimages, const Bytes& key, DataStream& s, const char* wrong_size,
                  const char* duplicate)
{
    if (key.size() != Hash::size() + 1) Fail(wrong_size);
    const Hash hash{std::span{key}.subspan(1)};
    if (preimages.contains(hash)) Fail(duplicate);
    preimages.emplace(hash, ReadBytes(s));
}

/** A 64- or 65-byte Schnorr signature value. */
Bytes ReadSchnorrSignature(DataStream& s, const char* too_short, const char* too_long)
{
    Bytes sig = ReadBytes(s);
    // 64 bytes are a bare signature; a 65th byte carries an explicit sighash type.
    if (sig.size() < 64) Fail(too_short);
    if (sig.size() > 65) Fail(too_long);
    return sig;
}

void ReadProprietary(std::set<PSVTProprietary>& proprietary, const RecordKey& rec, DataStream& s)
{
    PSVTProprietary entry;
    SpanReader reader{rec.Data()};
    reader >> entry.identifier;
    entry.subtype = ReadCompactSize(reader);
    // The whole key is kept, with type, identifier, subtype and any data after them, because
    // WriteProprietary writes it back as it stands.
    entry.key = rec.key;
    // The entry's value is still empty at this lookup, so finding a duplicate depends on the set's
    // order not looking at the value.
    if (proprietary.contains(entry)) Fail("Duplicate Key, proprietary key already found");
    entry.value = ReadBytes(s);
    proprietary.insert(std::move(entry));
}

// Keeps a record of an unrecognized type byte for byte, so that it survives being read and written
// again. The stored key includes the type bytes.
void ReadUnknown(PSVTUnknownMap& unknown, const Bytes& key, DataStream& s)
{
    if (unknown.contains(key)) Fail("Duplicate Key, key for unknown value already provided");
    unknown.emplace(key, ReadBytes(s));
}

/** The leaves of an output's tree value; they must form one complete tree of at most 7 levels. */
std::vector<TaprootTreeLeaf> ReadTaprootTree(DataStream& s)
{
    const Bytes value = ReadBytes(s);
    // An empty leaf list means "no tree" to the writer, so an empty value would have nothing to
    // stand for.
    if (value.empty()) Fail("Output Taproot tree must not be empty");
    SpanReader reader{value};
    TaprootBuilder builder;
    std::vector<TaprootTreeLeaf> tree;
    // A leaf is its depth, its version and its length-prefixed script, listed depth first. Depths
    // 1, 2, 2 fill a tree; depths 1, 2 leave a branch open and fail the completeness check after
    // the loop.
    while (!reader.empty()) {
        uint8_t depth;
        uint8_t leaf_version;
        Bytes script;
        reader >> depth >> leaf_version >> script;
        if (depth > TAPROOT_TREE_MAX_DEPTH) Fail("Output Taproot tree has as leaf greater than Taproot maximum depth");
        // The mask leaves out the lowest bit, so a leaf version has to be even: 0xc0 passes and
        // 0xc1 does not.
        if ((leaf_version & ~TAPROOT_LEAF_MASK) != 0) Fail("Output Taproot tree has a leaf with an invalid leaf version");
        // Only the shape matters here, so the builder keeps no copy of the script.
        builder.Add(depth, script, leaf_version, /*track=*/false);
        // The script may be moved away only here, after the builder has used it.
        tree.emplace_back(depth, leaf_version, std::move(script));
    }
    if (!builder.IsComplete()) Fail("Output Taproot tree is malformed");
    return tree;
}

/** The input records of types 0x13 and above (taproot and proprietary) and unknown ones. */
void ReadInputTaprootRecord(PSVTInput& in, const RecordKey& rec, std::set<Bytes>& seen, DataStream& s)
{
    const Bytes& key = rec.key;
    switch (rec.type) {
    case PSVT_IN_TAP_KEY_SIG:
        ClaimTypeOnlyKey(seen, key, "Duplicate Key, input Taproot key signature already provided",
                         "Input Taproot key signature key is more than one byte type");
        in.taproot_key_path_sig = ReadSchnorrSignature(s, "Input Taproot key path signature is shorter than 64 bytes",
                                                       "Input Taproot key path signature is longer than 65 bytes");
        return;
    case PSVT_IN_TAP_SCRIPT_SIG: {
        ClaimKey(seen, key, "Duplicate Key, input Taproot script signature already provided");
        // One type byte, 32 bytes of key and 32 bytes of leaf hash, cut apart below at offsets 1
        // and 33.
        if (key.size() != 1 + XOnlyPubKey::size() + uint256::size()) Fail("Input Taproot script signature key is not 65 bytes");
        const XOnlyPubKey xonly{std::span{key}.subspan(1, XOnlyPubKey::size())};
        const uint256 leaf_hash{std::span{key}.subspan(1 + XOnlyPubKey::size())};
        in.taproot_script_path_sigs.emplace(std::pair{xonly, leaf_hash},
                                            ReadSchnorrSignature(s, "Input Taproot script path signature is shorter than 64 bytes",
                                                                 "Input Taproot script path signature is longer than 65 bytes"));
        return;
    }
    case PSVT_IN_TAP_LEAF_SCRIPT: {
        ClaimKey(seen, key, "Duplicate Key, input Taproot leaf script already provided");
        // A control block is 33 bytes plus 32 for each tree level, so the key has 34 + 32m bytes
        // and its size minus 2 is a multiple of 32. A key of 66 bytes gives 64, which is a path of
        // one node. The minimum is tested first because the subtraction would wrap around for a
        // one-byte key.
        if (key.size() < 1 + TAPROOT_CONTROL_BASE_SIZE) Fail("Taproot leaf script key is not at least 34 bytes");
        if ((key.size() - 2) % TAPROOT_CONTROL_NODE_SIZE != 0) Fail("Input Taproot leaf script key's control block size is not valid");
        Bytes script = ReadBytes(s);
        if (script.empty()) Fail("Input Taproot leaf script must be at least 1 byte");
        // The leaf version is the last byte of the value and the script is what comes before it.
        // The value 51 c0 splits into script 51 and version 0xc0, and a one-byte value means an
        // empty script.
        const int leaf_version = script.back();
        script.pop_back();
        // The same leaf can be proven by several control blocks, which arrive as separate records
        // with different keys. They are gathered in one set under the script and version.
        in.taproot_scripts[{std::move(script), leaf_version}].insert(Bytes(key.begin() + 1, key.end()));
        return;
    }
    case PSVT_IN_TAP_VEP32_DERIVATION:
        ReadTaprootDerivation(in.taproot_vep32_derivs, seen, key, s, "Duplicate Key, input Taproot VEP32 keypath already provided",
                              "Input Taproot VEP32 keypath key is not at 33 bytes", "Input Taproot VEP32 keypath has an invalid length");
        return;
    case PSVT_IN_TAP_INTERNAL_KEY:
        ClaimTypeOnlyKey(seen, key, "Duplicate Key, input Taproot internal key already provided",
                         "Input Taproot internal key key is more than one byte type");
        ReadWrapped32(s, in.taproot_internal_key.data());
        return;
    case PSVT_IN_TAP_MERKLE_ROOT:
        ClaimTypeOnlyKey(seen, key, "Duplicate Key, input Taproot merkle root already provided",
                         "Input Taproot merkle root key is more than one byte type");
        ReadWrapped32(s, in.taproot_merkle_root.data());
        return;
    case PSVT_IN_PROPRIETARY:
        ReadProprietary(in.proprietary, rec, s);
        return;
    default:
        ReadUnknown(in.unknown, key, s);
        return;
    }
}

// Dispatches one input record by its type; each case consumes the value or throws. Duplicates are
// found in two ways: keys that are a type alone go through the seen keys, while signatures,
// derivations and preimages are looked up in the input's own maps.
void ReadInputRecord(PSVTInput& in, const RecordKey& rec, std::set<Bytes>& seen, DataStream& s)
{
    const Bytes& key = rec.key;
    switch (rec.type) {
    case PSVT_IN_NON_WITNESS_UTXO:
        ClaimTypeOnlyKey(seen, key, "Duplicate Key, input non-witness utxo already provided",
                         "Non-witness utxo key is more than one byte type");
        ReadWrapped(s, [&] {
            // The previous transaction may come with or without its witness data. Serialize writes
            // it without, which leaves its hash unchanged.
            ParamsStream ps{s, TX_WITH_WITNESS};
            in.non_witness_utxo = DecodeTransaction(ps);
        });
        return;
    case PSVT_IN_WITNESS_UTXO:
        ClaimTypeOnlyKey(seen, key, "Duplicate Key, input witness utxo already provided", "Witness utxo key is more than one byte type");
        ReadWrapped(s, [&] {
            // The amount and the script are the two fields of a serialized CTxOut, so this reads
            // what WriteOutputAsValue writes.
            s >> in.witness_utxo.nValue;
            s.ReadScript(in.witness_utxo.scriptPubKey);
        });
        return;
    case PSVT_IN_PARTIAL_SIG: {
        const CPubKey pubkey = PubKeyOfKey(key, "Size of key was not the expected size for the type partial signature pubkey");
        // Signatures are stored under the key id, which is how the signing data indexes them. The
        // full public key is kept beside the signature because the record's key is written from
        // it.
        const CKeyID keyid = pubkey.GetID();
        if (in.partial_signatures.contains(keyid)) Fail("Duplicate Key, input partial signature for pubkey already provided");
        in.partial_signatures.emplace(keyid, std::pair{pubkey, ReadBytes(s)});
        return;
    }
    case PSVT_IN_SIGHASH:
        ClaimTypeOnlyKey(seen, key, "Duplicate Key, input sighash type already provided", "Sighash type key is more than one byte type");
        ReadWrapped(s, [&] {
            // Goes through a local because in.sighash is optional. The local is four bytes wide,
            // so a different stated length fails.
            int32_t sighash;
            s >> sighash;
            in.sighash = sighash;
        });
        return;
    case PSVT_IN_REDEEMSCRIPT:
        ClaimTypeOnlyKey(seen, key, "Duplicate Key, input redeemScript already provided", "Input redeemScript key is more than one byte type");
        s.ReadScript(in.redeem_script);
        return;
    case PSVT_IN_WITNESSSCRIPT:
        ClaimTypeOnlyKey(seen, key, "Duplicate Key, input witnessScript already provided", "Input witnessScript key is more than one byte type");
        s.ReadScript(in.witness_script);
        return;
    case PSVT_IN_VEP32_DERIVATION:
        ReadDerivation(in.vep32_derivs, key, s);
        return;
    case PSVT_IN_SCRIPTSIG:
        ClaimTypeOnlyKey(seen, key, "Duplicate Key, input final scriptSig already provided", "Final scriptSig key is more than one byte type");
        s.ReadScript(in.final_scriptSig);
        return;
    case PSVT_IN_SCRIPTWITNESS:
        ClaimTypeOnlyKey(seen, key, "Duplicate Key, input final scriptWitness already provided",
                         "Final scriptWitness key is more than one byte type");
        // The value is the whole stack: an item count, then the items with their own lengths, all
        // inside the outer length that ReadWrapped compares.
        ReadWrapped(s, [&] { s >> in.final_scriptwitness.stack; });
        return;
    case PSVT_IN_RIPEMD160:
        ReadPreimage(in.ripemd160_preimages, key, s, "Size of key was not the expected size for the type ripemd160 preimage",
                     "Duplicate Key, input ripemd160 preimage already provided");
        return;
    case PSVT_IN_SHA256:
        ReadPreimage(in.sha256_preimages, key, s, "Size of key was not the expected size for the type sha256 preimage",
                     "Duplicate Key, input sha256 preimage already provided");
        return;
    case PSVT_IN_HASH160:
        ReadPreimage(in.hash160_preimages, key, s, "Size of key was not the expected size for the type hash160 preimage",
                     "Duplicate Key, input hash160 preimage already provided");
        return;
    case PSVT_IN_HASH256:
        ReadPreimage(in.hash256_preimages, key, s, "Size of key was not the expected size for the type hash256 preimage",
                     "Duplicate Key, input hash256 preimage already provided");
        return;
    default:
        // Types without a case above, known taproot ones and unknown ones alike, go to the second
        // dispatcher, which ends in ReadUnknown.
        ReadInputTaprootRecord(in, rec, seen, s);
        return;
    }
}

// The output counterpart of ReadInputRecord, with the same duty to consume the value or throw.
// Type numbers are interpreted per kind of map, so the same number may name a different record in
// an input map.
void ReadOutputRecord(PSVTOutput& out, const RecordKey& rec, std::set<Bytes>& seen, DataStream& s)
{
    const Bytes& key = rec.key;
    switch (rec.type) {
    case PSVT_OUT_REDEEMSCRIPT:
        ClaimTypeOnlyKey(seen, key, "Duplicate Key, output redeemScript already provided", "Output redeemScript key is more than one byte type");
        s.ReadScript(out.redeem_script);
        return;
    case PSVT_OUT_WITNESSSCRIPT:
        ClaimTypeOnlyKey(seen, key, "Duplicate Key, output witnessScript already provided", "Output witnessScript key is more than one byte type");
        s.ReadScript(out.witness_script);
        return;
    case PSVT_OUT_VEP32_DERIVATION:
        ReadDerivation(out.vep32_derivs, key, s);
        return;
    case PSVT_OUT_TAP_INTERNAL_KEY:
        ClaimTypeOnlyKey(seen, key, "Duplicate Key, output Taproot internal key already provided",
                         "Output Taproot internal key key is more than one byte type");
        ReadWrapped32(s, out.taproot_internal_key.data());
        return;
    case PSVT_OUT_TAP_TREE:
        ClaimTypeOnlyKey(seen, key, "Duplicate Key, output Taproot tree already provided", "Output Taproot tree key is more than one byte type");
        out.taproot_tree = ReadTaprootTree(s);
        return;
    case PSVT_OUT_TAP_VEP32_DERIVATION:
        ReadTaprootDerivation(out.taproot_vep32_derivs, seen, key, s, "Duplicate Key, output Taproot VEP32 keypath already provided",
                              "Output Taproot VEP32 keypath key is not at 33 bytes", "Output Taproot VEP32 keypath has an invalid length");
        return;
    case PSVT_OUT_PROPRIETARY:
        ReadProprietary(out.proprietary, rec, s);
        return;
    default:
        ReadUnknown(out.unknown, key, s);
        return;
    }
}

/** The global unsigned transaction: the form without witness data, with no scriptSig and no witness. */
void ReadUnsignedTx(PartiallySignedTransaction& psvt, DataStream& s)
{
    ReadWrapped(s, [&] {
        // A transaction without inputs starts its input list with a 0x00 count, which the witness
        // format would take for its marker. Reading the plain form keeps such a transaction
        // unambiguous.
        ParamsStream ps{s, TX_NO_WITNESS};
        CMutableTransaction tx;
        ps >> tx;
        psvt.tx = std::move(tx);
    });
    // Signatures belong in the input maps. A scriptSig in here would also change the transaction
    // hash, by which Merge and TakeSignatures decide that two PSVTs belong together.
    for (const CTxIn& txin : psvt.tx->vin) {
        if (!txin.scriptSig.empty() || !txin.scriptWitness.IsNull()) {
            Fail("Unsigned tx does not have empty scriptSigs and scriptWitnesses.");
        }
    }
}

/** A global extended key; xpubs_read holds every key read so far, whatever its origin. */
void ReadGlobalXpub(PartiallySignedTransaction& psvt, const Bytes& key, ExtPubKeySet& xpubs_read, DataStream& s)
{
    if (key.size() != VEP32_EXTKEY_WITH_VERSION_SIZE + 1) Fail("Size of key was not the expected size for the type global xpub");
    CExtPubKey xpub;
    xpub.DecodeWithVersion(key.data() + 1);
    if (!xpub.pubkey.IsValid()) Fail("Invalid pubkey");
    // The set's order compares public key and chain code only, so two encodings that differ just
    // in depth or child number count as the same key.
    if (!xpubs_read.insert(xpub).second) Fail("Duplicate key, global xpub already provided");
    // Extended keys are grouped by origin, so several of them can sit under one entry. The origin
    // is the record's value and is read only now, after the key has been accepted.
    psvt.global_xpubs[ReadKeyOriginValue(s)].insert(xpub);
}

void ReadGlobalMap(PartiallySignedTransaction& psvt, DataStream& s)
{
    // Has to outlive the single record: global_xpubs holds a separate set for each origin, and
    // those sets could not reveal a key repeated under another origin.
    ExtPubKeySet xpubs_read;
    ReadMap(s, "Separator is missing at the end of the global map", [&](const RecordKey& rec, std::set<Bytes>& seen) {
        switch (rec.type) {
        case PSVT_GLOBAL_UNSIGNED_TX:
            ClaimTypeOnlyKey(seen, rec.key, "Duplicate Key, unsigned tx already provided", "Global unsigned tx key is more than one byte type");
            ReadUnsignedTx(psvt, s);
            return;
        case PSVT_GLOBAL_XPUB:
            ReadGlobalXpub(psvt, rec.key, xpubs_read, s);
            return;
        case PSVT_GLOBAL_VERSION:
            // The field itself tells whether a version was read, so the seen keys are not needed.
            // An explicit version 0 also counts as provided.
            if (psvt.psvt_version) Fail("Duplicate Key, version already provided");
            if (rec.key.size() != 1) Fail("Global version key is more than one byte type");
            ReadWrapped(s, [&] {
                uint32_t version;
                s >> version;
                psvt.psvt_version = version;
            });
            if (*psvt.psvt_version > PSVT_HIGHEST_VERSION) Fail("Unsupported version number");
            return;
        case PSVT_GLOBAL_PROPRIETARY:
            ReadProprietary(psvt.proprietary, rec, s);
            return;
        default:
            ReadUnknown(psvt.unknown, rec.key, s);
            return;
        }
    });
}

// ---- Writing ----

void WriteBytes(std::span<const unsigned char> bytes, DataStream& s)
{
    WriteCompactSize(s, bytes.size());
    s.write(std::as_bytes(bytes));
}

/** A value whose length is counted before its content is written. */
template <typename T>
void WriteWrappedValue(const T& content, DataStream& s)
{
    // GetSerializeSize runs the serializer just to count, so the length can go out ahead of the
    // content without a buffer.
    WriteCompactSize(s, GetSerializeSize(content));
    s << content;
}

// Writes key length, type, value length and value. Type 0x04 with the value ab cd becomes 01 04 02
// ab cd.
void WriteTypeOnlyRecord(uint8_t type, std::span<const unsigned char> value, DataStream& s)
{
    WritePsvtKey(type, s);
    WriteBytes(value, s);
}

/** Fingerprint and path steps, without a length. */
template <typename Stream>
void WriteKeyOriginContent(const KeyOriginInfo& origin, Stream& s)
{
    // Carries no length because its two users prefix different things: WriteKeyOrigin counts the
    // origin alone, and WriteTaprootDerivations counts the leaf hashes as well.
    s << origin.fingerprint;
    for (const uint32_t step : origin.path) s << step;
}

void WriteTaprootDerivations(const std::map<XOnlyPubKey, TaprootKeyOrigin>& derivs, uint8_t type, DataStream& s)
{
    for (const auto& [xonly, origin] : derivs) {
        WritePsvtKeyWithData(type, xonly, s);
        // Assembled in a buffer because the outer length covers the leaf list and the origin
        // together. One hash and five steps come to 1 + 32 + 4 + 20 = 57 bytes.
        Bytes value;
        VectorWriter writer{value, 0};
        WriteCompactSize(writer, origin.first.size());
        for (const uint256& leaf_hash : origin.first) writer << leaf_hash;
        WriteKeyOriginContent(origin.second, writer);
        WriteBytes(value, s);
    }
}

// The stored key already starts with the type, so it is written as a complete key and WritePsvtKey
// must not be used here.
void WriteProprietary(const std::set<PSVTProprietary>& proprietary, DataStream& s)
{
    for (const PSVTProprietary& entry : proprietary) {
        WriteBytes(entry.key, s);
        WriteBytes(entry.value, s);
    }
}

// As with proprietary records, the keys still contain their type bytes from reading.
void WriteUnknown(const PSVTUnknownMap& unknown, DataStream& s)
{
    for (const auto& [key, value] : unknown) {
        WriteBytes(key, s);
        WriteBytes(value, s);
    }
}

/** The records of an input that a finalized input leaves out. */
void WriteUnfinalizedInputRecords(const PSVTInput& in, DataStream& s)
{
    // The key id is not written. The reader computes it again from the public key.
    for (const auto& [keyid, sig] : in.partial_signatures) {
        WritePsvtKeyWithData(PSVT_IN_PARTIAL_SIG, sig.first, s);
        WriteBytes(sig.second, s);
    }
    if (in.sighash) {
        WritePsvtKey(PSVT_IN_SIGHASH, s);
        // int32_t fixes the value at the four bytes that the reader decodes.
        WriteWrappedValue(int32_t{*in.sighash}, s);
    }
    if (!in.redeem_script.empty()) WriteTypeOnlyRecord(PSVT_IN_REDEEMSCRIPT, in.redeem_script, s);
    if (!in.witness_script.empty()) WriteTypeOnlyRecord(PSVT_IN_WITNESSSCRIPT, in.witness_script, s);
    WriteKeyDerivations(in.vep32_derivs, PSVT_IN_VEP32_DERIVATION, s);
    const auto write_preimages = [&](const auto& preimages, uint8_t type) {
        for (const auto& [hash, preimage] : preimages) {
            WritePsvtKeyWithData(type, hash, s);
            WriteBytes(preimage, s);
        }
    };
    write_preimages(in.ripemd160_preimages, PSVT_IN_RIPEMD160);
    write_preimages(in.sha256_preimages, PSVT_IN_SHA256);
    write_preimages(in.hash160_preimages, PSVT_IN_HASH160);
    write_preimages(in.hash256_preimages, PSVT_IN_HASH256);
    if (!in.taproot_key_path_sig.empty()) WriteTypeOnlyRecord(PSVT_IN_TAP_KEY_SIG, in.taproot_key_path_sig, s);
    for (const auto& [key_leaf, sig] : in.taproot_script_path_sigs) {
        // The key data are the x-only key followed by the leaf hash, in the layout that
        // ReadInputTaprootRecord takes apart.
        Bytes key_data(key_leaf.first.begin(), key_leaf.first.end());
        key_data.insert(key_data.end(), key_leaf.second.begin(), key_leaf.second.end());
        WritePsvtKeyWithData(PSVT_IN_TAP_SCRIPT_SIG, key_data, s);
        WriteBytes(sig, s);
    }
    for (const auto& [leaf, control_blocks] : in.taproot_scripts) {
        // Puts the leaf version back behind the script. The same value is repeated for each
        // control block, so a leaf with two of them becomes two records, which the reader folds
        // into one entry again. A leaf without control blocks writes nothing.
        Bytes value = leaf.first;
        value.push_back(static_cast<unsigned char>(leaf.second));
        for (const Bytes& control_block : control_blocks) {
            WritePsvtKeyWithData(PSVT_IN_TAP_LEAF_SCRIPT, control_block, s);
            WriteBytes(value, s);
        }
    }
    WriteTaprootDerivations(in.taproot_vep32_derivs, PSVT_IN_TAP_VEP32_DERIVATION, s);
    if (!in.taproot_internal_key.IsNull()) WriteTypeOnlyRecord(PSVT_IN_TAP_INTERNAL_KEY, in.taproot_internal_key, s);
    if (!in.taproot_merkle_root.IsNull()) WriteTypeOnlyRecord(PSVT_IN_TAP_MERKLE_ROOT, in.taproot_merkle_root, s);
}

// The counterpart of ReadTaprootTree. The leaves go out in their stored order, which has to be
// depth first, since the depths alone describe the tree's shape.
Bytes TaprootTreeValue(const std::vector<TaprootTreeLeaf>& tree)
{
    Bytes value;
    VectorWriter writer{value, 0};
    for (const auto& [depth, leaf_version, script] : tree) writer << depth << leaf_version << script;
    return value;
}

} // namespace

// Compares fingerprints, then path lengths, then the steps. Under one fingerprint the path {9}
// therefore sorts before {1, 2}, and the last comparison sees only paths of equal length.
bool KeyOriginOrder::operator()(const KeyOriginInfo& a, const KeyOriginInfo& b) const
{
    if (const int c = std::memcmp(a.fingerprint, b.fingerprint, sizeof(a.fingerprint)); c != 0) return c < 0;
    if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
    return a.path < b.path;
}

// Orders by public key, then by chain code. Other fields of an extended key take no part, so two
// keys that differ only there are one element in a set using this order.
bool ExtPubKeyOrder::operator()(const CExtPubKey& a, const CExtPubKey& b) const
{
    if (a.pubkey < b.pubkey) return true;
    if (b.pubkey < a.pubkey) return false;
    return a.chaincode < b.chaincode;
}

// ---- Records ----

bool PSVTInput::IsSigned() const
{
    // Says only that final scripts are present. PSVTInputSignedAndVerified is what runs them
    // against the spent output.
    return !final_scriptSig.empty() || !final_scriptwitness.IsNull();
}

bool PSVTInput::IsNull() const
{
    return !non_witness_utxo && witness_utxo.IsNull() && partial_signatures.empty() && unknown.empty() &&
           vep32_derivs.empty() && redeem_script.empty() && witness_script.empty();
}

// Unites the maps and sets and fills single fields only where this input has nothing. On a
// conflict the value already here stays, so the order of merging matters when two parties
// disagree.
void PSVTInput::Merge(const PSVTInput& other)
{
    if (!non_witness_utxo && other.non_witness_utxo) non_witness_utxo = other.non_witness_utxo;
    if (witness_utxo.IsNull() && !other.witness_utxo.IsNull()) witness_utxo = other.witness_utxo;

    // std::map and std::set insertion of a range keeps the entries already here.
    partial_signatures.insert(other.partial_signatures.begin(), other.partial_signatures.end());
    ripemd160_preimages.insert(other.ripemd160_preimages.begin(), other.ripemd160_preimages.end());
    sha256_preimages.insert(other.sha256_preimages.begin(), other.sha256_preimages.end());
    hash160_preimages.insert(other.hash160_preimages.begin(), other.hash160_preimages.end());
    hash256_preimages.insert(other.hash256_preimages.begin(), other.hash256_preimages.end());
    vep32_derivs.insert(other.vep32_derivs.begin(), other.vep32_derivs.end());
    proprietary.insert(other.proprietary.begin(), other.proprietary.end());
    unknown.insert(other.unknown.begin(), other.unknown.end());
    taproot_script_path_sigs.insert(other.taproot_script_path_sigs.begin(), other.taproot_script_path_sigs.end());
    taproot_vep32_derivs.insert(other.taproot_vep32_derivs.begin(), other.taproot_vep32_derivs.end());
    // A leaf known here keeps its own control blocks.
    taproot_scripts.insert(other.taproot_scripts.begin(), other.taproot_scripts.end());

    if (redeem_script.empty() && !other.redeem_script.empty()) redeem_script = other.redeem_script;
    if (witness_script.empty() && !other.witness_script.empty()) witness_script = other.witness_script;
    if (final_scriptSig.empty() && !other.final_scriptSig.empty()) final_scriptSig = other.final_scriptSig;
    if (final_scriptwitness.IsNull() && !other.final_scriptwitness.IsNull()) final_scriptwitness = other.final_scriptwitness;
    if (taproot_key_path_sig.empty() && !other.taproot_key_path_sig.empty()) taproot_key_path_sig = other.taproot_key_path_sig;
    if (taproot_internal_key.IsNull() && !other.taproot_internal_key.IsNull()) taproot_internal_key = other.taproot_internal_key;
    if (taproot_merkle_root.IsNull() && !other.taproot_merkle_root.IsNull()) taproot_merkle_root = other.taproot_merkle_root;
    // The sighash is what this party asks the signer for: never taken from another.
}

void PSVTInput::Serialize(DataStream& s) const
{
    if (non_witness_utxo) {
        WritePsvtKey(PSVT_IN_NON_WITNESS_UTXO, s);
        // The outpoint names the previous transaction by a hash that does not cover witnesses, so
        // they can be left out.
        WriteWrappedValue(TX_NO_WITNESS(*non_witness_utxo), s);
    }
    if (!witness_utxo.IsNull()) {
        WritePsvtKey(PSVT_IN_WITNESS_UTXO, s);
        WriteOutputAsValue(witness_utxo, s);
    }
    // Once an input has final scripts, its partial signatures, scripts, derivations and preimages
    // are no longer written. The UTXO records still are, because the final scripts are verified
    // against them, and so are proprietary and unknown records.
    if (!IsSigned()) WriteUnfinalizedInputRecords(*this, s);
    if (!final_scriptSig.empty()) WriteTypeOnlyRecord(PSVT_IN_SCRIPTSIG, final_scriptSig, s);
    if (!final_scriptwitness.IsNull()) {
        WritePsvtKey(PSVT_IN_SCRIPTWITNESS, s);
        WriteWitnessStackAsValue(final_scriptwitness, s);
    }
    WriteProprietary(proprietary, s);
    WriteUnknown(unknown, s);
    // Written for an input without records too, because the reader expects one map for each
    // transaction input.
    s << PSVT_SEPARATOR;
}

// Adds to what the input holds and does not clear it first, so it expects a fresh object. Entries
// left over from before would be reported as duplicates by the checks that look in the input's own
// maps.
void PSVTInput::Unserialize(DataStream& s)
{
    ReadMap(s, "Separator is missing at the end of an input map",
            [&](const RecordKey& rec, std::set<Bytes>& seen) { ReadInputRecord(*this, rec, seen, s); });
}

bool PSVTOutput::IsNull() const
{
    return redeem_script.empty() && witness_script.empty() && vep32_derivs.empty() && unknown.empty();
}

// Follows the rule of the input merge: what is already here wins, and the other side only fills
// gaps.
void PSVTOutput::Merge(const PSVTOutput& other)
{
    vep32_derivs.insert(other.vep32_derivs.begin(), other.vep32_derivs.end());
    proprietary.insert(other.proprietary.begin(), other.proprietary.end());
    unknown.insert(other.unknown.begin(), other.unknown.end());
    taproot_vep32_derivs.insert(other.taproot_vep32_derivs.begin(), other.taproot_vep32_derivs.end());

    if (redeem_script.empty() && !other.redeem_script.empty()) redeem_script = other.redeem_script;
    if (witness_script.empty() && !other.witness_script.empty()) witness_script = other.witness_script;
    if (taproot_internal_key.IsNull() && !other.taproot_internal_key.IsNull()) taproot_internal_key = other.taproot_internal_key;
    if (taproot_tree.empty() && !other.taproot_tree.empty()) taproot_tree = other.taproot_tree;
}

void PSVTOutput::Serialize(DataStream& s) const
{
    if (!redeem_script.empty()) WriteTypeOnlyRecord(PSVT_OUT_REDEEMSCRIPT, redeem_script, s);
    if (!witness_script.empty()) WriteTypeOnlyRecord(PSVT_OUT_WITNESSSCRIPT, witness_script, s);
    WriteKeyDerivations(vep32_derivs, PSVT_OUT_VEP32_DERIVATION, s);
    // Proprietary records come before the taproot ones here and after them in an input. Reading
    // does not depend on this, since ReadMap accepts records in any order.
    WriteProprietary(proprietary, s);
    if (!taproot_internal_key.IsNull()) WriteTypeOnlyRecord(PSVT_OUT_TAP_INTERNAL_KEY, taproot_internal_key, s);
    if (!taproot_tree.empty()) WriteTypeOnlyRecord(PSVT_OUT_TAP_TREE, TaprootTreeValue(taproot_tree), s);
    WriteTaprootDerivations(taproot_vep32_derivs, PSVT_OUT_TAP_VEP32_DERIVATION, s);
    WriteUnknown(unknown, s);
    s << PSVT_SEPARATOR;
}

void PSVTOutput::Unserialize(DataStream& s)
{
    ReadMap(s, "Separator is missing at the end of an output map",
            [&](const RecordKey& rec, std::set<Bytes>& seen) { ReadOutputRecord(*this, rec, seen, s); });
}

// ---- The whole PSVT ----

PartiallySignedTransaction::PartiallySignedTransaction(const CMutableTransaction& tx_in)
    : tx{tx_in}, inputs(tx_in.vin.size()), outputs(tx_in.vout.size())
{
}

// A missing version record means version 0, which is also why SerializePSVT writes no record for
// 0.
uint32_t PartiallySignedTransaction::GetVersion() const
{
    return psvt_version.value_or(0);
}

bool PartiallySignedTransaction::IsNull() const
{
    return !tx && inputs.empty() && outputs.empty() && unknown.empty();
}

// Goes by final scripts alone: an input that has all its partial signatures but was not finalized
// still counts as unsigned.
unsigned int PartiallySignedTransaction::CountUnsignedInputs() const
{
    return static_cast<unsigned int>(std::count_if(inputs.begin(), inputs.end(), [](const PSVTInput& in) { return !in.IsSigned(); }));
}

// Returns false and changes nothing when the input is already there. Otherwise the caller's own
// psvtin loses its partial signatures and final scripts before it is copied in, since signatures
// normally commit to the inputs of the transaction they were made for. The transaction input and
// its record are appended together to keep the vectors parallel.
bool PartiallySignedTransaction::AddInput(const CTxIn& txin, PSVTInput& psvtin)
{
    // Witnesses take no part: an input is the same when it spends the same way.
    const bool present = std::any_of(Assert(tx)->vin.begin(), tx->vin.end(), [&](const CTxIn& have) {
        return have.prevout == txin.prevout && have.scriptSig == txin.scriptSig && have.nSequence == txin.nSequence;
    });
    if (present) return false;
    tx->vin.push_back(txin);
    psvtin.partial_signatures.clear();
    psvtin.final_scriptSig.clear();
    psvtin.final_scriptwitness = CScriptWitness{};
    inputs.push_back(psvtin);
    return true;
}

// Unlike inputs, outputs are not tested for duplicates: a transaction may pay the same script the
// same amount twice. The result is always true.
bool PartiallySignedTransaction::AddOutput(const CTxOut& txout, const PSVTOutput& psvtout)
{
    Assert(tx)->vout.push_back(txout);
    outputs.push_back(psvtout);
    return true;
}

bool PartiallySignedTransaction::Merge(const PartiallySignedTransaction& other)
{
    // The hash covers version, inputs, outputs and lock time but no witnesses. On a mismatch the
    // function returns before anything has changed.
    if (Assert(tx)->GetHash() != Assert(other.tx)->GetHash()) return false;
    // Equal transactions have as many records on both sides; min() only keeps a broken object in bounds.
    for (size_t i = 0; i < std::min(inputs.size(), other.inputs.size()); ++i) inputs[i].Merge(other.inputs[i]);
    for (size_t i = 0; i < std::min(outputs.size(), other.outputs.size()); ++i) outputs[i].Merge(other.outputs[i]);

    // An extended key already held here, under whatever origin, keeps that origin: the writer would
    // otherwise emit the key twice, which no reader accepts.
    ExtPubKeySet held;
    for (const auto& [origin, xpubs] : global_xpubs) held.insert(xpubs.begin(), xpubs.end());
    for (const auto& [origin, xpubs] : other.global_xpubs) {
        for (const CExtPubKey& xpub : xpubs) {
            // True only for a key new to this side. The set grows along the way, so a key that the
            // other side lists under two origins is taken once.
            if (held.insert(xpub).second) global_xpubs[origin].insert(xpub);
        }
    }
    proprietary.insert(other.proprietary.begin(), other.proprietary.end());
    unknown.insert(other.unknown.begin(), other.unknown.end());
    return true;
}

// Expects a newly constructed object: input and output records are appended, and inputs.size() - 1
// has to name the matching transaction input. The number of maps is not stored in the stream but
// follows from the transaction. Bytes behind the last output map stay in the stream for the caller
// to judge.
void PartiallySignedTransaction::Unserialize(DataStream& s)
{
    uint8_t magic[sizeof(PSVT_MAGIC_BYTES)];
    s >> magic;
    if (!std::equal(std::begin(magic), std::end(magic), std::begin(PSVT_MAGIC_BYTES))) Fail("Invalid PSVT magic bytes");

    ReadGlobalMap(*this, s);
    // Has to be settled before the input maps are read, because the loops below take their limits
    // from the transaction.
    if (!tx) Fail("No unsigned transaction was provided");

    // A stream that ends between two maps leaves the loop and is reported as a count mismatch,
    // while one that ends inside a map fails in the record readers. A transaction without inputs
    // reads no input map at all.
    while (!s.empty() && inputs.size() < tx->vin.size()) {
        PSVTInput& in = inputs.emplace_back();
        in.Unserialize(s);
        // The hash is compared first, since the index only has a meaning within the transaction
        // the outpoint names. GetInputUTXO repeats both tests because an input can also be filled
        // without passing through here.
        if (in.non_witness_utxo) {
            const COutPoint& prevout = tx->vin[inputs.size() - 1].prevout;
            if (in.non_witness_utxo->GetHash() != prevout.hash) Fail("Non-witness UTXO does not match outpoint hash");
            if (prevout.n >= in.non_witness_utxo->vout.size()) Fail("Input specifies output index that does not exist");
        }
    }
    if (inputs.size() != tx->vin.size()) Fail("Inputs provided does not match the number of inputs in transaction.");

    while (!s.empty() && outputs.size() < tx->vout.size()) outputs.emplace_back().Unserialize(s);
    if (outputs.size() != tx->vout.size()) Fail("Outputs provided does not match the number of outputs in transaction.");
}

std::string PSVTRoleName(PSVTRole role)
{
    switch (role) {
    case PSVTRole::CREATOR: return "creator";
    case PSVTRole::UPDATER: return "updater";
    case PSVTRole::SIGNER: return "signer";
    case PSVTRole::FINALIZER: return "finalizer";
    case PSVTRole::EXTRACTOR: return "extractor";
    }
    // Reached only for a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new role is left without a name.
    Assert(false);
    return {};
}

// ---- Writers ----

void WritePsvtKey(uint64_t type, DataStream& s)
{
    // The length counts the type's own bytes: type 0x03 becomes 01 03, and type 300 becomes 03 fd
    // 2c 01.
    WriteCompactSize(s, GetSizeOfCompactSize(type));
    WriteCompactSize(s, type);
}

void WritePsvtKeyWithData(uint64_t type, std::span<const unsigned char> data, DataStream& s)
{
    // The length covers type and data, so a 33-byte public key under a one-byte type is announced
    // as 34. ReadMap separates the two again by decoding the type.
    WriteCompactSize(s, GetSizeOfCompactSize(type) + data.size());
    WriteCompactSize(s, type);
    s.write(std::as_bytes(data));
}

// Writes what ReadKeyOriginValue reads. The prefix is 4 bytes for the fingerprint and 4 for each
// step, so a path of three steps is announced as 16.
void WriteKeyOrigin(const KeyOriginInfo& origin, DataStream& s)
{
    WriteCompactSize(s, sizeof(origin.fingerprint) + sizeof(uint32_t) * origin.path.size());
    WriteKeyOriginContent(origin, s);
}

void WriteKeyDerivations(const std::map<CPubKey, KeyOriginInfo>& derivs, uint64_t type, DataStream& s)
{
    for (const auto& [pubkey, origin] : derivs) {
        // Throws before writing a record whose key PubKeyOfKey would refuse on reading. Records
        // written earlier are already in the stream at that point.
        if (!pubkey.IsValid()) Fail("Invalid CPubKey being serialized");
        WritePsvtKeyWithData(type, pubkey, s);
        WriteKeyOrigin(origin, s);
    }
}

void WriteOutputAsValue(const CTxOut& txout, DataStream& s)
{
    WriteWrappedValue(txout, s);
}

void WriteWitnessStackAsValue(const CScriptWitness& witness, DataStream& s)
{
    WriteWrappedValue(witness.stack, s);
}

void SerializeTransactionToVector(const CMutableTransaction& tx, VectorWriter& writer, bool allow_witness)
{
    // The format is named twice, for the stream and for SerializeTransaction, and both have to
    // agree.
    ParamsStream ps{writer, allow_witness ? TX_WITH_WITNESS : TX_NO_WITNESS};
    SerializeTransaction(tx, ps, allow_witness ? TX_WITH_WITNESS : TX_NO_WITNESS);
}

// Produces the bytes of a serialized input list: the count, then outpoint, scriptSig and sequence
// of each input. Witnesses are not part of an input's own encoding.
void SerializeTxInputsToVector(std::span<const CTxIn> inputs, VectorWriter& writer)
{
    WriteCompactSize(writer, inputs.size());
    for (const CTxIn& txin : inputs) writer << txin;
}

void SerializePSVT(const PartiallySignedTransaction& psvt, DataStream& s)
{
    s << PSVT_MAGIC_BYTES;

    // The transaction is buffered because its record needs the length first. It is written without
    // witnesses, the form ReadUnsignedTx decodes.
    Bytes tx_bytes;
    VectorWriter tx_writer{tx_bytes, 0};
    SerializeTransactionToVector(*Assert(psvt.tx), tx_writer, /*allow_witness=*/false);
    WriteTypeOnlyRecord(PSVT_GLOBAL_UNSIGNED_TX, tx_bytes, s);

    for (const auto& [origin, xpubs] : psvt.global_xpubs) {
        for (const CExtPubKey& xpub : xpubs) {
            unsigned char encoded[VEP32_EXTKEY_WITH_VERSION_SIZE];
            xpub.EncodeWithVersion(encoded);
            // The extended key is the record's key and the origin its value, so keys sharing an
            // origin repeat it, one record for each key.
            WritePsvtKeyWithData(PSVT_GLOBAL_XPUB, encoded, s);
            WriteKeyOrigin(origin, s);
        }
    }
    // Version 0 is expressed by leaving the record out, so a PSVT that was read with an explicit
    // version 0 is written without it.
    if (psvt.GetVersion() > 0) {
        WritePsvtKey(PSVT_GLOBAL_VERSION, s);
        WriteWrappedValue(psvt.GetVersion(), s);
    }
    WriteProprietary(psvt.proprietary, s);
    WriteUnknown(psvt.unknown, s);
    s << PSVT_SEPARATOR;

    // No count is written and none is compared here. If the vectors do not match the transaction's
    // inputs and outputs, the result cannot be read back.
    for (const PSVTInput& in : psvt.inputs) in.Serialize(s);
    for (const PSVTOutput& out : psvt.outputs) out.Serialize(s);
}

// ---- Combining and parsing ----

bool CombinePsvts(PartiallySignedTransaction& out, const std::vector<PartiallySignedTransaction>& psvts)
{
    Assert(!psvts.empty());
    // Starting from a copy of the first PSVT gives its values precedence over later ones. When a
    // later one is for another transaction, the function returns false and out keeps what was
    // merged up to then.
    out = psvts.front();
    for (size_t i = 1; i < psvts.size(); ++i) {
        if (!out.Merge(psvts[i])) return false;
    }
    return true;
}

// Takes only signatures and final scripts from a signer's copy; its UTXOs, scripts, derivations
// and other records are ignored, and inputs already final here are left alone. False means that
// the transaction or the number of records differs. A final script that does not verify is
// dropped, and the result is still true.
bool TakeSignatures(PartiallySignedTransaction& psvt, const PartiallySignedTransaction& signed_psvt)
{
    if (Assert(psvt.tx)->GetHash() != Assert(signed_psvt.tx)->GetHash()) return false;
    // Lets the loop use one index for both sides.
    if (signed_psvt.inputs.size() != psvt.inputs.size() || signed_psvt.outputs.size() != psvt.outputs.size()) return false;

    // Digests only when some final script is offered: they are what it is verified with.
    std::optional<PrecomputedTransactionData> txdata;
    for (size_t i = 0; i < psvt.inputs.size(); ++i) {
        PSVTInput& in = psvt.inputs[i];
        const PSVTInput& from = signed_psvt.inputs[i];
        if (in.IsSigned()) continue;
        // Signatures are checked when the input is finalized: one that does not verify completes nothing.
        in.partial_signatures.insert(from.partial_signatures.begin(), from.partial_signatures.end());
        in.taproot_script_path_sigs.insert(from.taproot_script_path_sigs.begin(), from.taproot_script_path_sigs.end());
        if (in.taproot_key_path_sig.empty()) in.taproot_key_path_sig = from.taproot_key_path_sig;
        // A final script is taken as it stands by finalizing: it must verify now, against our spent output.
        if (!from.IsSigned()) continue;
        // Put into our own input before the test, because the verifier reads the final scripts
        // from psvt. They are cleared again when verification fails.
        in.final_scriptSig = from.final_scriptSig;
        in.final_scriptwitness = from.final_scriptwitness;
        // Computed at most once. It depends on the transaction and the spent outputs, and this
        // loop changes neither.
        if (!txdata) txdata = PrecomputePSVTData(psvt);
        if (!PSVTInputSignedAndVerified(psvt, static_cast<unsigned int>(i), &*txdata)) {
            in.final_scriptSig.clear();
            in.final_scriptwitness = CScriptWitness{};
        }
    }
    return true;
}

bool ParsePsvtBytes(PartiallySignedTransaction& psvt, std::span<const uint8_t> bytes, std::string& error)
{
    // The stream's buffer is wiped when it is released, whatever the outcome.
    DataStream s{bytes};
    try {
        // Fills the caller's object directly, so after a false return psvt holds whatever was read
        // before the failure, or all of it when only trailing bytes were at fault.
        psvt.Unserialize(s);
        if (!s.empty()) {
            error = "extra data after PSVT";
            return false;
        }
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

bool ParsePsvtBase64(PartiallySignedTransaction& psvt, std::string_view text, std::string& error)
{
    auto bytes = Base64Decode(text);
    if (!bytes) {
        error = "invalid base64";
        return false;
    }
    // The result is held back so that the wipe below runs before returning. Malformed data gets
    // there too, since ParsePsvtBytes turns the readers' exceptions into false.
    const bool ok = ParsePsvtBytes(psvt, *bytes, error);
    // The decoded copy may hold preimages too: wiped like the stream's.
    CleanseMemory(bytes->data(), bytes->size());
    return ok;
}

// ---- Records and signature data ----

namespace {

/** Key ids of the derivation keys, as the signing walk looks keys up. */
void AddKnownPubKeys(const std::map<CPubKey, KeyOriginInfo>& derivs, SignatureData& sigdata)
{
    for (const auto& [pubkey, origin] : derivs) sigdata.known_pubkeys.emplace(pubkey.GetID(), std::make_pair(pubkey, origin));
}

void TakeKnownPubKeys(const SignatureData& sigdata, std::map<CPubKey, KeyOriginInfo>& derivs)
{
    // The key id is dropped, because derivs is indexed by the public key itself. An entry that
    // derivs already has keeps its origin.
    for (const auto& [id, entry] : sigdata.known_pubkeys) derivs.emplace(entry.first, entry.second);
}

/** X-only keys with their leaves and origins, also findable by the HASH160 of their 32 bytes. */
void AddTaprootKnownKeys(const std::map<XOnlyPubKey, TaprootKeyOrigin>& derivs, SignatureData& sigdata)
{
    for (const auto& [key, leaves_origin] : derivs) {
        sigdata.taproot_known_keys.emplace(key, leaves_origin);
        sigdata.taproot_pubkey_ids.emplace(CKeyID(Hash160(std::span<const unsigned char>{key.begin(), key.end()})), key);
    }
}

void TakeTaprootKnownKeys(const SignatureData& sigdata, std::map<XOnlyPubKey, TaprootKeyOrigin>& derivs)
{
    for (const auto& [key, leaves_origin] : sigdata.taproot_known_keys) derivs.emplace(key, leaves_origin);
}

template <typename Hash>
void AddPreimages(const std::map<Hash, std::vector<unsigned char>>& from, std::map<Bytes, Bytes>& to)
{
    // The signing data indexes preimages by plain bytes, so the typed digest is converted. The
    // four kinds stay apart because each has its own target map.
    for (const auto& [hash, preimage] : from) to.emplace(Bytes(hash.begin(), hash.end()), preimage);
}

void CopyScriptIfAbsent(CScript& to, const CScript& from)
{
    if (to.empty() && !from.empty()) to = from;
}

/**
 * Whether the spend goes through the witness, so that any signature made for it commits to the spent
 * amount: the walk said so, or the spent script (or the redeem script it now knows, behind a script
 * hash) is a witness program. A walk that stops short (a key or script missing, or a signature the
 * provider cannot make) leaves is_witness clear even for witness programs.
 */
bool SpendsThroughWitness(const CScript& spent_script, const SignatureData& sigdata)
{
    int version;
    std::vector<unsigned char> program;
    // IsWitnessProgram requires version and program as outputs; their values are not used here.
    if (sigdata.is_witness || spent_script.IsWitnessProgram(version, program)) return true;
    // Past this line the output is a script hash and the redeem script is a witness program. It
    // remains to be shown that this script is the one hashed in the output, since a redeem script
    // taken from a record could belong to another one.
    if (!spent_script.IsPayToScriptHash() || !sigdata.redeem_script.IsWitnessProgram(version, program)) return false;
    // The script hash sits after OP_HASH160 and its push length.
    const CScriptID id{sigdata.redeem_script};
    return std::equal(id.begin(), id.end(), spent_script.begin() + 2);
}

/** Every signature the data holds outside the ML-DSA forms, which no record keeps. */
size_t CountSignatures(const SignatureData& sigdata)
{
    // SignPSVTInput takes this count before and after its walk; an increase means that the walk
    // produced a signature.
    return sigdata.signatures.size() + sigdata.taproot_script_path_sigs.size() + (sigdata.taproot_key_path_sig.empty() ? 0 : 1);
}

} // namespace

// Loads the input's records as the starting point of a signing walk. If either final script is
// present, sigdata receives just the final scripts and is marked complete. The input's sighash is
// not passed on; SignPSVTInput receives that as an argument.
void PSVTInput::FillSignatureData(SignatureData& sigdata) const
{
    if (!final_scriptSig.empty()) {
        sigdata.script_sig = final_scriptSig;
        sigdata.complete = true;
    }
    if (!final_scriptwitness.IsNull()) {
        sigdata.witness_stack = final_scriptwitness.stack;
        sigdata.complete = true;
    }
    // A final input is signed already: nothing else may change its scripts.
    if (sigdata.complete) return;

    sigdata.signatures.insert(partial_signatures.begin(), partial_signatures.end());
    if (!redeem_script.empty()) sigdata.redeem_script = redeem_script;
    if (!witness_script.empty()) sigdata.witness_script = witness_script;
    AddKnownPubKeys(vep32_derivs, sigdata);
    if (!taproot_key_path_sig.empty()) sigdata.taproot_key_path_sig = taproot_key_path_sig;
    sigdata.taproot_script_path_sigs.insert(taproot_script_path_sigs.begin(), taproot_script_path_sigs.end());
    if (!taproot_internal_key.IsNull()) sigdata.taproot_spend_data.internal_key = taproot_internal_key;
    if (!taproot_merkle_root.IsNull()) sigdata.taproot_spend_data.merkle_root = taproot_merkle_root;
    sigdata.taproot_spend_data.scripts.insert(taproot_scripts.begin(), taproot_scripts.end());
    AddTaprootKnownKeys(taproot_vep32_derivs, sigdata);
    AddPreimages(ripemd160_preimages, sigdata.ripemd160_preimages);
    AddPreimages(sha256_preimages, sigdata.sha256_preimages);
    AddPreimages(hash160_preimages, sigdata.hash160_preimages);
    AddPreimages(hash256_preimages, sigdata.hash256_preimages);
}

// Stores the outcome of a walk. The complete flag selects the form: final scripts when set,
// partial records when clear. SignPSVTInput clears the flag itself when it wants the partial form
// although all signatures are there.
void PSVTInput::FromSignatureData(const SignatureData& sigdata)
{
    if (sigdata.complete) {
        // The final scripts carry everything a spender needs; the partial data would only mislead.
        partial_signatures.clear();
        vep32_derivs.clear();
        redeem_script.clear();
        witness_script.clear();
        // A spend may need only one of the two: a legacy spend has just a scriptSig, a native
        // witness spend just a stack, and a nested one has both. The empty one leaves its field as
        // it was.
        if (!sigdata.script_sig.empty()) final_scriptSig = sigdata.script_sig;
        if (!sigdata.witness_stack.empty()) final_scriptwitness.stack = sigdata.witness_stack;
        return;
    }
    partial_signatures.insert(sigdata.signatures.begin(), sigdata.signatures.end());
    // Redeem and witness scripts already recorded stay as they are, while the taproot key
    // signature, internal key and merkle root below are replaced by the walk's values.
    CopyScriptIfAbsent(redeem_script, sigdata.redeem_script);
    CopyScriptIfAbsent(witness_script, sigdata.witness_script);
    TakeKnownPubKeys(sigdata, vep32_derivs);
    if (!sigdata.taproot_key_path_sig.empty()) taproot_key_path_sig = sigdata.taproot_key_path_sig;
    taproot_script_path_sigs.insert(sigdata.taproot_script_path_sigs.begin(), sigdata.taproot_script_path_sigs.end());
    if (!sigdata.taproot_spend_data.internal_key.IsNull()) taproot_internal_key = sigdata.taproot_spend_data.internal_key;
    if (!sigdata.taproot_spend_data.merkle_root.IsNull()) taproot_merkle_root = sigdata.taproot_spend_data.merkle_root;
    taproot_scripts.insert(sigdata.taproot_spend_data.scripts.begin(), sigdata.taproot_spend_data.scripts.end());
    TakeTaprootKnownKeys(sigdata, taproot_vep32_derivs);
}

void PSVTOutput::FillSignatureData(SignatureData& sigdata) const
{
    if (!redeem_script.empty()) sigdata.redeem_script = redeem_script;
    if (!witness_script.empty()) sigdata.witness_script = witness_script;
    AddKnownPubKeys(vep32_derivs, sigdata);
    // The tree's leaves alone are not enough: the output key and the control blocks depend on the
    // internal key too, so both have to be present.
    if (!taproot_tree.empty() && taproot_internal_key.IsFullyValid()) {
        TaprootBuilder builder;
        // Tracking keeps the scripts in the builder so that the spend data can list them.
        // ReadTaprootTree turns it off because it only tests the shape.
        for (const auto& [depth, leaf_version, script] : taproot_tree) builder.Add(depth, script, leaf_version, /*track=*/true);
        // Holds for a tree that came through ReadTaprootTree. A tree filled in by other means has
        // to be complete as well, or this assertion fails.
        Assert(builder.IsComplete());
        // Combines the internal key with the tree's root, which has to happen before GetSpendData
        // is called.
        builder.Finalize(taproot_internal_key);
        sigdata.taproot_spend_data.internal_key = taproot_internal_key;
        sigdata.taproot_spend_data.Merge(builder.GetSpendData());
    }
    AddTaprootKnownKeys(taproot_vep32_derivs, sigdata);
}

void PSVTOutput::FromSignatureData(const SignatureData& sigdata)
{
    CopyScriptIfAbsent(redeem_script, sigdata.redeem_script);
    CopyScriptIfAbsent(witness_script, sigdata.witness_script);
    TakeKnownPubKeys(sigdata, vep32_derivs);
    if (!sigdata.taproot_spend_data.internal_key.IsNull()) taproot_internal_key = sigdata.taproot_spend_data.internal_key;
    // An output without script leaves gets no tree, so the field stays empty and no tree record is
    // written for it.
    if (sigdata.taproot_builder && sigdata.taproot_builder->HasScripts()) taproot_tree = sigdata.taproot_builder->GetTreeTuples();
    TakeTaprootKnownKeys(sigdata, taproot_vep32_derivs);
}

// ---- Updating, signing, finalizing and extracting ----

bool PartiallySignedTransaction::GetInputUTXO(CTxOut& utxo, int input_index) const
{
    // Nothing checks the index or the presence of tx, so the caller has to guarantee both. On a
    // false return utxo has not been touched.
    const PSVTInput& input = inputs[input_index];
    const COutPoint& prevout = tx->vin[input_index].prevout;
    if (input.non_witness_utxo) {
        // A previous transaction that does not match the outpoint proves nothing; the witness UTXO
        // is not trusted in its place.
        if (prevout.n >= input.non_witness_utxo->vout.size()) return false;
        if (input.non_witness_utxo->GetHash() != prevout.hash) return false;
        utxo = input.non_witness_utxo->vout[prevout.n];
        return true;
    }
    if (input.witness_utxo.IsNull()) return false;
    utxo = input.witness_utxo;
    return true;
}

PrecomputedTransactionData PrecomputePSVTData(const PartiallySignedTransaction& psvt)
{
    const CMutableTransaction& tx = *Assert(psvt.tx);
    std::vector<CTxOut> utxos(tx.vin.size());
    bool have_all = true;
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        // The loop keeps going after a miss, but one missing output is enough to discard the list
        // below.
        if (!psvt.GetInputUTXO(utxos[i], static_cast<int>(i))) have_all = false;
    }
    PrecomputedTransactionData txdata;
    // Taproot signature messages commit to the amounts and scripts of all spent outputs, so a
    // partial list has no use. Without it the taproot digests stay unavailable, while digests that
    // need no spent outputs are still prepared.
    if (have_all) {
        // force requests the digests although the inputs carry no witness yet, from which Init
        // would otherwise judge what is needed.
        txdata.Init(tx, std::move(utxos), /*force=*/true);
    } else {
        txdata.Init(tx, {}, /*force=*/true);
    }
    return txdata;
}

// Runs the input's final scripts against the output they spend and returns false when that output
// is unknown. It does not ask whether final scripts exist, so an output satisfied by empty scripts
// counts as done. Taproot spends need txdata, since the checker otherwise lacks the spent outputs
// their signatures commit to.
bool PSVTInputSignedAndVerified(const PartiallySignedTransaction& psvt, unsigned int input_index,
                                const PrecomputedTransactionData* txdata)
{
    Assert(input_index < psvt.inputs.size());
    CTxOut utxo;
    if (!psvt.GetInputUTXO(utxo, static_cast<int>(input_index))) return false;
    const PSVTInput& input = psvt.inputs[input_index];
    const CMutableTransaction& tx = *psvt.tx;
    if (txdata) {
        // The opt-in key-hash spend commits to the unified message, which the script check does not try.
        if (VerifyUnifiedKeyHashSpend(utxo.scriptPubKey, input.final_scriptwitness.stack, tx, input_index, *txdata)) return true;
        const MutableTransactionSignatureChecker checker(&tx, input_index, utxo.nValue, *txdata, MissingDataBehavior::REJECT);
        return VerifyScript(input.final_scriptSig, utxo.scriptPubKey, &input.final_scriptwitness, STANDARD_SCRIPT_VERIFY_FLAGS, checker);
    }
    const MutableTransactionSignatureChecker checker(&tx, input_index, utxo.nValue, MissingDataBehavior::REJECT);
    return VerifyScript(input.final_scriptSig, utxo.scriptPubKey, &input.final_scriptwitness, STANDARD_SCRIPT_VERIFY_FLAGS, checker);
}

// Records what the provider knows about spending an output by walking its script as if it were
// being spent now. What the record already holds is loaded first, so the walk can build on it. An
// index out of range throws from at().
void UpdatePSVTOutput(const SigningProvider& provider, PartiallySignedTransaction& psvt, int index)
{
    const CMutableTransaction& tx = *Assert(psvt.tx);
    const CTxOut& out = tx.vout.at(index);
    PSVTOutput& record = psvt.outputs.at(index);

    SignatureData sigdata;
    record.FillSignatureData(sigdata);
    // Only scripts, keys and origins are wanted from this walk; the signature is thrown away. A
    // transaction without inputs has no message to sign, so placeholders stand in for signatures.
    const MutableTransactionSignatureCreator creator(tx, 0, out.nValue, SIGHASH_ALL);
    const BaseSignatureCreator& walker = tx.vin.empty() ? PlainDummySignatureCreator : creator;
    ProduceInputSignature(provider, walker, out.scriptPubKey, sigdata);
    record.FromSignatureData(sigdata);
}

// Adds what the provider can contribute to one input and returns whether the walk completed it.
// False can still mean progress, for instance one signature of two being stored. When the spent
// output is unknown or does not match, or its amount is unproven, the function returns false
// before the record is changed.
bool SignPSVTInput(const SigningProvider& provider, PartiallySignedTransaction& psvt, int index,
                   const PrecomputedTransactionData* txdata, int sighash, SignatureData* out_sigdata, bool finalize,
                   MldsaKeyCache* mldsa_keys, bool pubkeys_from_keys)
{
    const int opt_in_mode = OptInSigningEnabled();
    PSVTInput& input = psvt.inputs.at(index);
    const CMutableTransaction& tx = *psvt.tx;

    // An input that already verifies is left as it is, so a second call changes nothing.
    if (PSVTInputSignedAndVerified(psvt, static_cast<unsigned int>(index), txdata)) return true;

    SignatureData sigdata;
    input.FillSignatureData(sigdata);

    CTxOut utxo;
    bool require_witness_sig = false;
    // Makes the same tests as GetInputUTXO, but the branch taken here also decides whether a
    // witness signature is required.
    if (input.non_witness_utxo) {
        const COutPoint& prevout = tx.vin[index].prevout;
        if (prevout.n >= input.non_witness_utxo->vout.size()) return false;
        if (input.non_witness_utxo->GetHash() != prevout.hash) return false;
        utxo = input.non_witness_utxo->vout[prevout.n];
    } else if (!input.witness_utxo.IsNull()) {
        utxo = input.witness_utxo;
        // A witness UTXO alone does not prove the amount to a signature that does not commit to it.
        require_witness_sig = true;
    } else {
        return false;
    }

    // Cleared so that after the walk the flag speaks only of this call.
    sigdata.is_witness = false;
    // Both snapshots belong between FillSignatureData and the walk: they separate what the record
    // brought along from what this call adds.
    const bool final_before = sigdata.complete;
    const size_t signatures_before = CountSignatures(sigdata);
    bool sig_complete;
    if (txdata) {
        MutableTransactionSignatureCreator creator(tx, static_cast<unsigned int>(index), utxo.nValue, txdata, sighash);
        creator.SetOptInSigningMode(opt_in_mode);
        creator.SetMldsaKeyCache(mldsa_keys);
        creator.SetPubKeysFromKeys(pubkeys_from_keys);
        sig_complete = ProduceInputSignature(provider, creator, utxo.scriptPubKey, sigdata);
    } else {
        // Without precomputed data no real signature is made; the walk runs with a dummy creator
        // and shows how far the scripts and keys reach.
        const BaseSignatureCreator& dummy = opt_in_mode == 1 ? OptInDummySignatureCreator : PlainDummySignatureCreator;
        sig_complete = ProduceInputSignature(provider, dummy, utxo.scriptPubKey, sigdata);
    }

    // Final scripts taken from the record produce no witness signature in this call, so with a witness
    // UTXO alone nothing vouches for them. An unfinished witness spend keeps what the walk learnt: no
    // signature that ignores the amount can have been made for it.
    if (require_witness_sig && !sigdata.is_witness && (final_before || !SpendsThroughWitness(utxo.scriptPubKey, sigdata))) {
        // Leaves before FromSignatureData, so nothing from this walk reaches the record.
        return false;
    }
    // Makes FromSignatureData keep the separate signatures and not the assembled scripts.
    // sig_complete was taken earlier, so the caller still learns that the input could be finished.
    if (!finalize && sigdata.complete) sigdata.complete = false;

    if (CountSignatures(sigdata) > signatures_before && txdata && opt_in_mode == 1) {
        // Notes the sighash type that the new signatures carry, the unified form included.
        // SIGHASH_DEFAULT maps to a constant of its own, and other types get the flag added.
        // Without a new signature the recorded type stays.
        input.sighash = sighash == SIGHASH_DEFAULT ? SIGHASH_DEFAULT_UNIFIED : (sighash | SIGHASH_UNIFIED);
    }
    input.FromSignatureData(sigdata);
    // The full previous transaction stays: dropping it is RemoveUnneededPrevTransactions' decision.
    if (sigdata.is_witness) input.witness_utxo = utxo;

    // Hands out only what is missing, so the caller can name the absent keys, signatures and
    // scripts. The early returns above leave out_sigdata untouched.
    if (out_sigdata) {
        out_sigdata->missing_pubkey_ids = sigdata.missing_pubkey_ids;
        out_sigdata->missing_sig_ids = sigdata.missing_sig_ids;
        out_sigdata->missing_redeem_script_id = sigdata.missing_redeem_script_id;
        out_sigdata->missing_witness_script_hash = sigdata.missing_witness_script_hash;
    }
    return sig_complete;
}

void RemoveUnneededPrevTransactions(PartiallySignedTransaction& psvt, const int& sighash_type)
{
    // Without every other input's amount committed to, a signer needs the full transactions to know them.
    if ((sighash_type & 0xff) & SIGHASH_ANYONECANPAY) return;

    // Signatures of witness version 1 and above commit to every spent amount, so the full previous
    // transactions prove nothing more; version 0 and non-witness spends still need them.
    std::vector<size_t> to_drop;
    for (size_t i = 0; i < psvt.inputs.size(); ++i) {
        const PSVTInput& input = psvt.inputs[i];
        int version;
        std::vector<unsigned char> program;
        // A single unsuitable input ends the function with nothing dropped at all. With version 1
        // at index 0 and version 0 at index 1, both keep their previous transactions, which is why
        // indexes are collected first and acted on after the loop.
        if (input.witness_utxo.IsNull() || !input.witness_utxo.scriptPubKey.IsWitnessProgram(version, program) || version == 0) {
            return;
        }
        if (input.non_witness_utxo) to_drop.push_back(i);
    }
    for (const size_t i : to_drop) psvt.inputs[i].non_witness_utxo = nullptr;
}

// Completes inputs from the signatures already in their records, with EmptySigningProvider in the
// place of a key source. Inputs that can be finished are changed even when the overall result is
// false.
bool FinalizePSVT(PartiallySignedTransaction& psvt)
{
    // One computation serves all inputs, because finalizing an input does not change which output
    // it spends.
    const PrecomputedTransactionData txdata = PrecomputePSVTData(psvt);
    bool complete = true;
    for (size_t i = 0; i < psvt.tx->vin.size(); ++i) {
        // Every input is visited, so a caller learns what can be finished even when one input cannot.
        complete &= SignPSVTInput(EmptySigningProvider, psvt, static_cast<int>(i), &txdata, SIGHASH_ALL, nullptr, /*finalize=*/true);
    }
    return complete;
}

// Works on a copy, so psvt.tx keeps its empty scripts. An input that is not final contributes
// empty scripts as well, so a caller who wants a spendable transaction has to finalize first.
CMutableTransaction TransactionWithFinalScripts(const PartiallySignedTransaction& psvt)
{
    CMutableTransaction result{*Assert(psvt.tx)};
    for (size_t i = 0; i < result.vin.size(); ++i) {
        result.vin[i].scriptSig = psvt.inputs.at(i).final_scriptSig;
        result.vin[i].scriptWitness = psvt.inputs[i].final_scriptwitness;
    }
    return result;
}

bool FinalizeAndExtractPSVT(PartiallySignedTransaction& psvt, CMutableTransaction& result)
{
    // On failure result stays untouched, but psvt keeps the inputs that could be finalized.
    if (!FinalizePSVT(psvt)) return false;
    result = TransactionWithFinalScripts(psvt);
    return true;
}
