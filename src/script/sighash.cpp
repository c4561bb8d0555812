/*
 * Builds the messages that transaction signatures commit to, and checks signatures and lock times
 * against a transaction. PrecomputedTransactionData::Init hashes the parts shared by all inputs
 * once; the message functions then combine these digests with the data of one input. The checker
 * decodes the hash type, obtains the message and hands it to a virtual verify method, which the
 * caching checker overrides. Init must have run with the spent outputs before a Schnorr or unified
 * message can be built; otherwise MissingDataBehavior decides between aborting and returning
 * false.
 */
#include <script/sighash.h>

#include <consensus/keyhash_spend.h>
#include <consensus/tx_verify.h>
#include <hash.h>
#include <serialize.h>
#include <util/check.h>

#include <cassert>

namespace {

// Returns false whatever the code, so a failing check can be written as one return statement. A
// null ret means the caller does not want the reason.
bool set_error(ScriptError* ret, ScriptError serror)
{
    if (ret) *ret = serror;
    return false;
}

/** The 256-bit value one: what the legacy message gives for SINGLE without a matching output. */
uint256 ValueOne()
{
    // uint256 starts out as zero and keeps its least significant byte first, so setting byte 0
    // gives the number one.
    uint256 one;
    one.data()[0] = 1;
    return one;
}

/** Single SHA-256 of one serialised output. */
uint256 OutputSHA256(const CTxOut& out)
{
    // A single hash, as the Schnorr and unified messages use it. The segwit v0 message hashes its
    // SINGLE output twice and therefore does not call this.
    HashWriter ss{};
    ss << out;
    return ss.GetSHA256();
}

/** Writes a script code without its OP_CODESEPARATOR operations. Operations are found by walking the
 *  script, so a 0xab byte inside push data stays; an unreadable tail is written as it stands. */
void WriteScriptCodeWithoutSeparators(HashWriter& ss, const CScript& script_code)
{
    // The length prefix precedes the bytes, so a first pass has to count the separators. For the
    // bytes 51 ab 52 it finds one, the prefix becomes 2, and the second pass writes 51 and then
    // 52.
    unsigned int separators = 0;
    {
        CScript::const_iterator pc = script_code.begin();
        opcodetype opcode;
        while (pc < script_code.end() && ReadScriptOp(pc, script_code.end(), opcode, nullptr)) {
            if (opcode == OP_CODESEPARATOR) ++separators;
        }
    }
    WriteCompactSize(ss, script_code.size() - separators);
    CScript::const_iterator segment_begin = script_code.begin();
    CScript::const_iterator pc = script_code.begin();
    opcodetype opcode;
    while (pc < script_code.end()) {
        CScript::const_iterator op_begin = pc;
        // Both passes stop at the same unreadable operation, which keeps the announced length
        // equal to the bytes written.
        if (!ReadScriptOp(pc, script_code.end(), opcode, nullptr)) break;
        if (opcode == OP_CODESEPARATOR) {
            // Writes the run up to, but not including, the separator; the next run starts right
            // after it. Two separators in a row give a run of length zero.
            ss.write(AsBytes(std::span<const unsigned char>{&*segment_begin, static_cast<size_t>(op_begin - segment_begin)}));
            segment_begin = pc;
        }
    }
    // The last run may be empty, when the script is empty or ends in a separator. The test also
    // keeps the end iterator from being dereferenced.
    if (segment_begin != script_code.end()) {
        ss.write(AsBytes(std::span<const unsigned char>{&*segment_begin, static_cast<size_t>(script_code.end() - segment_begin)}));
    }
}

// Serialises a trimmed copy of the transaction straight into the hasher, without building that
// copy. The caller must have ruled out SINGLE with n_in at or past the number of outputs, because
// the output loop reads vout[n_in].
template <class T>
uint256 LegacySignatureHash(const CScript& script_code, const T& tx_to, unsigned int n_in, int32_t hash_type)
{
    const int output_mode = hash_type & SIGHASH_OUTPUT_MASK;
    const bool anyone_can_pay = (hash_type & SIGHASH_ANYONECANPAY) != 0;
    const bool hash_none = output_mode == SIGHASH_NONE;
    const bool hash_single = output_mode == SIGHASH_SINGLE;

    HashWriter ss{};
    ss << tx_to.version;
    const unsigned int n_inputs = anyone_can_pay ? 1 : tx_to.vin.size();
    WriteCompactSize(ss, n_inputs);
    for (unsigned int k = 0; k < n_inputs; ++k) {
        // With ANYONECANPAY the loop runs once and k is 0, so the index has to be replaced by that
        // of the signed input.
        const unsigned int i = anyone_can_pay ? n_in : k;
        const CTxIn& in = tx_to.vin[i];
        ss << in.prevout;
        if (i == n_in) {
            WriteScriptCodeWithoutSeparators(ss, script_code);
        } else {
            // Other inputs get an empty script, so the script code also marks which input is being
            // signed.
            WriteCompactSize(ss, 0);
        }
        // NONE and SINGLE leave the other inputs free to change their sequence numbers, so a zero
        // stands in for them.
        if (i != n_in && (hash_none || hash_single)) {
            ss << uint32_t{0};
        } else {
            ss << in.nSequence;
        }
    }
    // SINGLE keeps the outputs up to the signed index: for input 2 the count is 3, with outputs 0
    // and 1 written as default-constructed ones and output 2 as it is.
    const unsigned int n_outputs = hash_none ? 0 : (hash_single ? n_in + 1 : tx_to.vout.size());
    WriteCompactSize(ss, n_outputs);
    for (unsigned int i = 0; i < n_outputs; ++i) {
        if (hash_single && i != n_in) {
            ss << CTxOut{};
        } else {
            ss << tx_to.vout[i];
        }
    }
    ss << tx_to.nLockTime;
    // Written as four bytes although a signature carries one; the width is part of the message.
    ss << hash_type;
    return ss.GetHash();
}

// Hashes a fixed sequence of fields in which the per-transaction parts are digests, so signing
// many inputs does not rehash the whole transaction for each. A digest the hash type does not
// cover stays zero but is still written, which keeps the layout the same for every type.
template <class T>
uint256 SegwitV0SignatureHash(const CScript& script_code, const T& tx_to, unsigned int n_in, int32_t hash_type,
                              const CAmount& amount, const PrecomputedTransactionData* cache)
{
    const int output_mode = hash_type & SIGHASH_OUTPUT_MASK;
    const bool anyone_can_pay = (hash_type & SIGHASH_ANYONECANPAY) != 0;
    // Output modes other than NONE and SINGLE, undefined ones included, count as covering all
    // outputs.
    const bool all_outputs = output_mode != SIGHASH_NONE && output_mode != SIGHASH_SINGLE;
    const bool cache_ready = cache && cache->m_segwit_v0_ready;

    uint256 hash_prevouts, hash_sequence, hash_outputs;
    if (!anyone_can_pay) {
        // The cached value and the fallback are equal: both are SHA-256 applied to the single-hash
        // digest. A missing or unready cache costs time but does not change the result.
        hash_prevouts = cache_ready ? cache->m_prevouts_dsha256 : SHA256Uint256(GetPrevoutsSHA256(tx_to));
    }
    if (!anyone_can_pay && all_outputs) {
        hash_sequence = cache_ready ? cache->m_sequences_dsha256 : SHA256Uint256(GetSequencesSHA256(tx_to));
    }
    // For SINGLE without a matching output neither branch runs and the digest stays zero; unlike
    // the legacy message, this one is still built in full.
    if (all_outputs) {
        hash_outputs = cache_ready ? cache->m_outputs_dsha256 : SHA256Uint256(GetOutputsSHA256(tx_to));
    } else if (output_mode == SIGHASH_SINGLE && n_in < tx_to.vout.size()) {
        HashWriter ss{};
        ss << tx_to.vout[n_in];
        hash_outputs = ss.GetHash();
    }

    HashWriter ss{};
    ss << tx_to.version;
    ss << hash_prevouts;
    ss << hash_sequence;
    ss << tx_to.vin[n_in].prevout;
    ss << script_code;
    ss << amount;
    ss << tx_to.vin[n_in].nSequence;
    ss << hash_outputs;
    ss << tx_to.nLockTime;
    ss << hash_type;
    return ss.GetHash();
}

} // namespace

// Missing data is a caller's mistake under ABORT, which ends the process, and an ordinary failure
// under REJECT. Callers return this result directly, so false reads as "not verified".
bool HandleMissingData(MissingDataBehavior mdb)
{
    switch (mdb) {
    case MissingDataBehavior::ABORT:
        AssertionFail(__FILE__, __LINE__, __func__, "Missing data");
    case MissingDataBehavior::REJECT:
        return false;
    }
    AssertionFail(__FILE__, __LINE__, __func__, "Unknown MissingDataBehavior value");
}

// Concatenates the outpoints in input order without a count. At 36 bytes each, two inputs hash 72
// bytes. The result is a single SHA-256; users of the double hash apply SHA256Uint256 on top.
template <class T>
uint256 GetPrevoutsSHA256(const T& tx)
{
    HashWriter ss{};
    for (const auto& in : tx.vin) ss << in.prevout;
    return ss.GetSHA256();
}

template <class T>
uint256 GetSequencesSHA256(const T& tx)
{
    HashWriter ss{};
    for (const auto& in : tx.vin) ss << in.nSequence;
    return ss.GetSHA256();
}

// The outputs need no count either: each is a fixed-size amount followed by a length-prefixed
// script, so the borders stay unambiguous.
template <class T>
uint256 GetOutputsSHA256(const T& tx)
{
    HashWriter ss{};
    for (const auto& out : tx.vout) ss << out;
    return ss.GetSHA256();
}

// Expects the outputs in the order of the inputs that spend them, as Init receives them.
uint256 GetSpentAmountsSHA256(const std::vector<CTxOut>& outputs_spent)
{
    HashWriter ss{};
    for (const auto& out : outputs_spent) ss << out.nValue;
    return ss.GetSHA256();
}

// The script is serialised with its length in front; without it, bytes could move from one script
// to the next and leave the digest unchanged.
uint256 GetSpentScriptsSHA256(const std::vector<CTxOut>& outputs_spent)
{
    HashWriter ss{};
    for (const auto& out : outputs_spent) ss << out.scriptPubKey;
    return ss.GetSHA256();
}

// Passes no spent outputs, so the Taproot digests stay unready. Init may still be called
// afterwards with the outputs, because its first assertion looks at m_spent_outputs_ready alone.
template <class T>
PrecomputedTransactionData::PrecomputedTransactionData(const T& tx)
{
    Init(tx, {}, false);
}

// Fills the digests and sets a ready flag for each group. spent_outputs is either empty, meaning
// unknown, or holds one output per input in input order. Once a non-empty list has been stored, a
// further call fails the assertion.
template <class T>
void PrecomputedTransactionData::Init(const T& txTo, std::vector<CTxOut> spent_outputs, bool force)
{
    Assert(!m_spent_outputs_ready);

    m_spent_outputs = std::move(spent_outputs);
    if (!m_spent_outputs.empty()) {
        Assert(m_spent_outputs.size() == txTo.vin.size());
        m_spent_outputs_ready = true;
    }

    // Only the digests some input can use are computed, unless force asks for all of them.
    bool uses_segwit_v0 = force;
    // m_taproot_ready gates SignatureHashUnified for every SigVersion. A transaction in which no
    // input with a witness spends a 34-byte OP_1 output therefore needs force, together with its
    // spent outputs, before unified messages can be built.
    bool uses_taproot = force;
    for (size_t i = 0; i < txTo.vin.size() && !(uses_segwit_v0 && uses_taproot); ++i) {
        // Inputs without a witness ask for neither group by themselves.
        if (txTo.vin[i].scriptWitness.IsNull()) continue;
        if (m_spent_outputs_ready) {
            const CScript& spk = m_spent_outputs[i].scriptPubKey;
            // 34 bytes are OP_1, one push length byte and a 32-byte key. Other spends with a
            // witness count as segwit v0, including those nested in a script hash and those whose
            // spent output is unknown.
            if (spk.size() == 34 && spk[0] == OP_1) {
                uses_taproot = true;
                continue;
            }
        }
        uses_segwit_v0 = true;
    }

    // Both groups start from the same three single hashes, so the transaction is serialised once
    // even when both are wanted.
    if (uses_segwit_v0 || uses_taproot) {
        m_prevouts_sha256 = GetPrevoutsSHA256(txTo);
        m_sequences_sha256 = GetSequencesSHA256(txTo);
        m_outputs_sha256 = GetOutputsSHA256(txTo);
    }
    // The double hashes cost one more short SHA-256 each, taken over the digest instead of the
    // transaction.
    if (uses_segwit_v0) {
        m_prevouts_dsha256 = SHA256Uint256(m_prevouts_sha256);
        m_sequences_dsha256 = SHA256Uint256(m_sequences_sha256);
        m_outputs_dsha256 = SHA256Uint256(m_outputs_sha256);
        m_segwit_v0_ready = true;
    }
    // force does not replace the spent outputs: without them the amounts and scripts cannot be
    // hashed and the flag stays false.
    if (uses_taproot && m_spent_outputs_ready) {
        m_spent_amounts_sha256 = GetSpentAmountsSHA256(m_spent_outputs);
        m_spent_scripts_sha256 = GetSpentScriptsSHA256(m_spent_outputs);
        m_taproot_ready = true;
    }
}

// Chooses between the legacy and segwit v0 messages; Taproot versions fail the assertion. amount
// and cache matter for v0 only.
template <class T>
uint256 SignatureHash(const CScript& script_code, const T& txTo, unsigned int nIn, int32_t hash_type,
                      const CAmount& amount, SigVersion sigversion, const PrecomputedTransactionData* cache)
{
    Assert(nIn < txTo.vin.size());
    Assert(sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0);

    if (sigversion == SigVersion::WITNESS_V0) {
        return SegwitV0SignatureHash(script_code, txTo, nIn, hash_type, amount, cache);
    }
    // Has to come before the legacy function: with two outputs and nIn 2 that function would read
    // vout[2], past the end.
    if ((hash_type & SIGHASH_OUTPUT_MASK) == SIGHASH_SINGLE && nIn >= txTo.vout.size()) {
        return ValueOne();
    }
    return LegacySignatureHash(script_code, txTo, nIn, hash_type);
}

// Builds the Taproot message for a key or script path spend. False means missing data under
// REJECT, an undefined hash type, or SINGLE without a matching output; hash_out is untouched in
// these cases. An impossible input index or uninitialised execdata is a programming error and
// asserts instead.
template <class T>
bool SignatureHashSchnorr(uint256& hash_out, ScriptExecutionData& execdata, const T& tx_to, uint32_t in_pos,
                          uint8_t hash_type, SigVersion sigversion, const PrecomputedTransactionData& cache,
                          MissingDataBehavior mdb)
{
    // Tells key path (0) from script path (1) spends inside the message, so a signature for one
    // does not serve the other.
    uint8_t ext_flag;
    const uint8_t key_version = 0;
    switch (sigversion) {
    case SigVersion::TAPROOT:
        ext_flag = 0;
        break;
    case SigVersion::TAPSCRIPT:
        ext_flag = 1;
        break;
    default:
        AssertionFail(__FILE__, __LINE__, __func__, "false");
    }
    Assert(in_pos < tx_to.vin.size());
    if (!(cache.m_taproot_ready && cache.m_spent_outputs_ready)) {
        return HandleMissingData(mdb);
    }

    HashWriter ss{TapSighashWriter()};
    ss << uint8_t{0}; // epoch

    // Accepts 0x00 to 0x03 and 0x81 to 0x83. 0x80 is refused, because ANYONECANPAY must come with
    // an explicit output mode.
    if (!(hash_type <= 0x03 || (hash_type >= 0x81 && hash_type <= 0x83))) return false;
    // DEFAULT selects the same fields as ALL, yet the messages differ, since the hash type byte
    // itself is hashed below.
    const uint8_t output_type = (hash_type == SIGHASH_DEFAULT) ? SIGHASH_ALL : (hash_type & 0x03);
    const bool anyone_can_pay = (hash_type & SIGHASH_INPUT_MASK) == SIGHASH_ANYONECANPAY;

    ss << hash_type;
    ss << tx_to.version;
    ss << tx_to.nLockTime;
    if (!anyone_can_pay) {
        ss << cache.m_prevouts_sha256;
        ss << cache.m_spent_amounts_sha256;
        ss << cache.m_spent_scripts_sha256;
        ss << cache.m_sequences_sha256;
    }
    if (output_type == SIGHASH_ALL) {
        ss << cache.m_outputs_sha256;
    }

    Assert(execdata.m_annex_init);
    // The extension flag sits above the annex bit: a script path spend with an annex gives (1 <<
    // 1) + 1 = 3.
    const uint8_t spend_type = static_cast<uint8_t>((ext_flag << 1) + (execdata.m_annex_present ? 1 : 0));
    ss << spend_type;
    // With ANYONECANPAY the digests over all inputs were left out, so the signed input is written
    // in full, with its spent output. Otherwise its index is enough.
    if (anyone_can_pay) {
        ss << tx_to.vin[in_pos].prevout;
        ss << cache.m_spent_outputs[in_pos];
        ss << tx_to.vin[in_pos].nSequence;
    } else {
        ss << in_pos;
    }
    if (execdata.m_annex_present) {
        ss << execdata.m_annex_hash;
    }

    if (output_type == SIGHASH_SINGLE) {
        if (in_pos >= tx_to.vout.size()) return false;
        // The output hash is kept in execdata, so further signatures in the same script reuse it.
        // For that reason an execdata object must not be shared between inputs.
        if (!execdata.m_single_output_hash) {
            execdata.m_single_output_hash = OutputSHA256(tx_to.vout[in_pos]);
        }
        ss << *execdata.m_single_output_hash;
    }

    // The leaf hash ties the signature to one script, and the separator position to one section of
    // it.
    if (sigversion == SigVersion::TAPSCRIPT) {
        Assert(execdata.m_tapleaf_hash_init);
        ss << execdata.m_tapleaf_hash;
        ss << key_version;
        Assert(execdata.m_codeseparator_pos_init);
        ss << execdata.m_codeseparator_pos;
    }

    hash_out = ss.GetSHA256();
    return true;
}

// Builds one message layout for legacy, segwit v0 and Taproot spends. It needs the spent outputs
// for each of them, and Taproot versions also need execdata with the annex state set. Missing data
// is tested before the hash type, so under ABORT it ends the process even for a type that would be
// refused.
template <class T>
bool SignatureHashUnified(uint256& hash_out, const CScript& script_code, const T& txTo, unsigned int nIn,
                          int32_t hash_type, SigVersion sigversion, const PrecomputedTransactionData& cache,
                          const ScriptExecutionData* execdata, MissingDataBehavior mdb)
{
    Assert(nIn < txTo.vin.size());
    const bool taproot = sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT;
    Assert(sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0 || taproot);
    if (taproot && (execdata == nullptr || !execdata->m_annex_init)) return HandleMissingData(mdb);
    if (!cache.m_taproot_ready || !cache.m_spent_outputs_ready) return HandleMissingData(mdb);

    // Without the unified bit the signature asks for a different message, so no hash is given out.
    if ((hash_type & SIGHASH_UNIFIED) == 0) return false;
    const int output_mode = hash_type & SIGHASH_OUTPUT_MASK;
    if (taproot) {
        // Taproot signatures have one byte of hash type and no use for bit 0x40 or output modes beyond SINGLE.
        if ((hash_type & ~0xbf) != 0) return false;
        // The default mode is refused too: a unified Taproot signature has to name ALL, NONE or
        // SINGLE.
        if (output_mode < SIGHASH_ALL || output_mode > SIGHASH_SINGLE) return false;
    }
    const bool anyone_can_pay = (hash_type & SIGHASH_INPUT_MASK) == SIGHASH_ANYONECANPAY;

    HashWriter ss{UnifiedSighashWriter()};
    ss << uint8_t{0}; // epoch
    // The whole low byte is hashed, so two types that select the same fields still give different
    // messages.
    ss << static_cast<uint8_t>(hash_type & 0xff);
    ss << txTo.version;
    ss << txTo.nLockTime;
    ss << uint8_t{0};
    if (!anyone_can_pay) {
        ss << cache.m_prevouts_sha256;
        ss << cache.m_spent_amounts_sha256;
        ss << cache.m_spent_scripts_sha256;
        ss << cache.m_sequences_sha256;
    }
    // For legacy and segwit v0, modes beyond SINGLE get this far and cover all outputs; for
    // Taproot they were refused above.
    if (output_mode != SIGHASH_NONE && output_mode != SIGHASH_SINGLE) {
        ss << cache.m_outputs_sha256;
    }
    // Separates the spend kinds, so a signature made for one does not verify as another.
    // Renumbering SigVersion would change the messages.
    ss << static_cast<uint8_t>(sigversion);
    if (anyone_can_pay) {
        ss << txTo.vin[nIn].prevout;
        ss << cache.m_spent_outputs[nIn];
        ss << txTo.vin[nIn].nSequence;
    } else {
        ss << static_cast<uint32_t>(nIn);
    }
    // Taproot spends carry no script code. They commit to the annex here, its presence byte
    // written in either case, and tapscript adds its leaf hash at the end.
    if (!taproot) {
        ss << script_code;
    } else {
        ss << static_cast<uint8_t>(execdata->m_annex_present ? 1 : 0);
        if (execdata->m_annex_present) ss << execdata->m_annex_hash;
    }
    if (output_mode == SIGHASH_SINGLE) {
        // Fails where the legacy message would yield the value one. The hasher is local and
        // hash_out has not been written yet, so nothing is left half done.
        if (nIn >= txTo.vout.size()) return false;
        ss << OutputSHA256(txTo.vout[nIn]);
    }
    if (sigversion == SigVersion::TAPSCRIPT) {
        // Missing leaf data is reported through mdb here, whereas SignatureHashSchnorr asserts.
        if (!execdata->m_tapleaf_hash_init || !execdata->m_codeseparator_pos_init) return HandleMissingData(mdb);
        ss << execdata->m_tapleaf_hash;
        ss << uint8_t{0}; // key version
        ss << execdata->m_codeseparator_pos;
    }

    hash_out = ss.GetSHA256();
    return true;
}

namespace {

/** A unified key-hash spend with its ECDSA verification (key, DER signature, message) left to `verify`. */
template <class T, typename Verify>
bool UnifiedKeyHashSpendWith(const CScript& script_pubkey, const std::vector<std::vector<unsigned char>>& witness,
                             const T& tx, unsigned int n_in, const PrecomputedTransactionData& txdata, Verify&& verify)
{
    int version;
    std::vector<unsigned char> program;
    // Accepts version 0 programs and nothing else; IsWitnessProgram also fills in program for the
    // steps below.
    if (!script_pubkey.IsWitnessProgram(version, program) || version != 0) return false;
    uint256 hash;
    // The hash type is fixed to ALL with the unified bit, and missing digests are a plain failure
    // here, whatever behaviour the calling checker was set up with.
    if (!SignatureHashUnified(hash, CScript{}, tx, n_in, SIGHASH_ALL | SIGHASH_UNIFIED, SigVersion::WITNESS_V0, txdata,
                              nullptr, MissingDataBehavior::REJECT)) {
        return false;
    }
    // A 32-byte (script-hash) program has no unified spend.
    if (program.size() != 20) return false;
    // The length test must come first, since uint160 takes exactly 20 bytes. The shape check
    // yields key, DER signature and message, or nothing; in the latter case verify is not called.
    const auto checked{CheckKeyHashWitnessShape(uint160{program}, witness, hash.data(), hash.size())};
    return checked && verify(checked->der, checked->pubkey, checked->message);
}

} // namespace

// For callers without a checker object: it verifies directly with the key, so no signature cache
// takes part.
template <class T>
bool VerifyUnifiedKeyHashSpend(const CScript& script_pubkey, const std::vector<std::vector<unsigned char>>& witness,
                               const T& tx, unsigned int n_in, const PrecomputedTransactionData& txdata)
{
    return UnifiedKeyHashSpendWith(script_pubkey, witness, tx, n_in, txdata,
                                   [](const std::vector<unsigned char>& der, const CPubKey& pubkey, const uint256& message) {
                                       return pubkey.Verify(message, der);
                                   });
}

// The raw verification, kept apart as a virtual step so that a derived checker can answer from a
// cache. sig must already be without its hash type byte.
template <class T>
bool GenericTransactionSignatureChecker<T>::VerifyECDSASignature(const std::vector<unsigned char>& sig, const CPubKey& pubkey,
                                                                 const uint256& sighash) const
{
    return pubkey.Verify(sighash, sig);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::VerifySchnorrSignature(std::span<const unsigned char> sig, const XOnlyPubKey& pubkey,
                                                                   const uint256& sighash) const
{
    return pubkey.VerifySchnorr(sighash, sig);
}

// Splits the hash type off the signature, refuses everything but unified signatures, builds the
// message and leaves the curve check to the virtual verify method. The cheap refusals come first,
// before any hashing.
template <class T>
bool GenericTransactionSignatureChecker<T>::CheckECDSASignature(const std::vector<unsigned char>& sig_in,
                                                                const std::vector<unsigned char>& pubkey_in,
                                                                const CScript& /*script_code*/, SigVersion sigversion,
                                                                SighashRules rules) const
{
    const CPubKey pubkey{pubkey_in};
    if (!pubkey.IsValid()) return false;

    // A copy, because the hash type byte is removed from the end and the input is const.
    std::vector<unsigned char> sig(sig_in);
    if (sig.empty()) return false;
    const int hash_type = sig.back();
    sig.pop_back();

    // The unified bit is masked off first, so ALL passes this test with or without it; the bit
    // itself is tested further down.
    if (m_require_sighash_all && (hash_type & ~SIGHASH_UNIFIED) != SIGHASH_ALL) return false;
    // A negative amount stands for an unknown one. Under ABORT this ends the process even if the
    // signature would have been refused below.
    if (sigversion == SigVersion::WITNESS_V0 && amount < 0) return HandleMissingData(m_mdb);
    // The legacy and segwit v0 messages never verify: ECDSA signs the unified message only.
    if (rules != SighashRules::ALLOW_UNIFIED) return false;
    if ((hash_type & SIGHASH_UNIFIED) == 0) return false;
    if (txTo == nullptr || txdata == nullptr) return HandleMissingData(m_mdb);

    uint256 sighash;
    if (!SignatureHashUnified(sighash, CScript{}, *txTo, nIn, hash_type, sigversion, *txdata, nullptr, m_mdb)) return false;
    return VerifyECDSASignature(sig, pubkey, sighash);
}

// Handles 64-byte signatures, with an implied default type, and 65-byte ones that name it. Sizes
// of the key and the SigVersion are preconditions that assert; faults in the signature itself
// return false with a reason in serror.
template <class T>
bool GenericTransactionSignatureChecker<T>::CheckSchnorrSignature(std::span<const unsigned char> sig,
                                                                  std::span<const unsigned char> pubkey_in,
                                                                  SigVersion sigversion, ScriptExecutionData& execdata,
                                                                  ScriptError* serror, SighashRules rules) const
{
    Assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    Assert(pubkey_in.size() == 32);
    const XOnlyPubKey pubkey{pubkey_in};

    uint8_t hash_type = SIGHASH_DEFAULT;
    if (sig.size() == 65) {
        hash_type = sig.back();
        // A 64-byte signature does not reach this test: its default type already covers all inputs
        // and outputs.
        if (m_require_sighash_all) {
            if ((hash_type & ~SIGHASH_UNIFIED) != SIGHASH_ALL) return set_error(serror, SCRIPT_ERR_SIG_HASHTYPE);
        } else if (hash_type == SIGHASH_DEFAULT) {
            // DEFAULT is spelt by leaving the byte out; writing it would give a second form of the signature.
            return set_error(serror, SCRIPT_ERR_SCHNORR_SIG_HASHTYPE);
        }
        // Cuts off the type byte after it was read, since the verification takes exactly 64 bytes.
        sig = sig.first(64);
    } else if (sig.size() != 64) {
        return set_error(serror, SCRIPT_ERR_SCHNORR_SIG_SIZE);
    }

    // Under REJECT this returns false and leaves serror as it was, unlike missing data found later
    // while hashing, which is reported as a hash type error.
    if (txTo == nullptr || txdata == nullptr) return HandleMissingData(m_mdb);

    uint256 sighash;
    bool hashed;
    // Taproot keeps its ordinary message: a signature without the unified bit, or under rules that
    // do not allow it, goes to SignatureHashSchnorr, which applies its own list of hash types.
    if (rules == SighashRules::ALLOW_UNIFIED && (hash_type & SIGHASH_UNIFIED)) {
        hashed = SignatureHashUnified(sighash, CScript{}, *txTo, nIn, hash_type, sigversion, *txdata, &execdata, m_mdb);
    } else {
        hashed = SignatureHashSchnorr(sighash, execdata, *txTo, nIn, hash_type, sigversion, *txdata, m_mdb);
    }
    if (!hashed) return set_error(serror, SCRIPT_ERR_SCHNORR_SIG_HASHTYPE);
    if (!VerifySchnorrSignature(sig, pubkey, sighash)) return set_error(serror, SCRIPT_ERR_SCHNORR_SIG);
    return true;
}

// True if the transaction's own lock time is at least the one the script asks for. With nLockTime
// 800000, a wanted height of 790000 passes and 810000 fails; a wanted time such as 1700000000
// fails as the other kind.
template <class T>
bool GenericTransactionSignatureChecker<T>::CheckLockTime(const CScriptNum& lock_time) const
{
    if (txTo == nullptr) return false;
    Assert(nIn < txTo->vin.size());
    // Widened to 64 bits, so the comparison with a script number is not done in 32-bit unsigned
    // arithmetic.
    const int64_t tx_lock_time = txTo->nLockTime;

    // Heights and times cannot be compared with each other.
    if (!((tx_lock_time < LOCKTIME_THRESHOLD && lock_time < LOCKTIME_THRESHOLD) ||
          (tx_lock_time >= LOCKTIME_THRESHOLD && lock_time >= LOCKTIME_THRESHOLD))) {
        return false;
    }
    if (lock_time > tx_lock_time) return false;
    // A final input would leave the transaction's lock time unenforced.
    if (txTo->vin[nIn].nSequence == CTxIn::SEQUENCE_FINAL) return false;
    return true;
}

// The relative counterpart of CheckLockTime: compares the script's value with the sequence number
// of this input.
template <class T>
bool GenericTransactionSignatureChecker<T>::CheckSequence(const CScriptNum& sequence) const
{
    if (txTo == nullptr) return false;
    Assert(nIn < txTo->vin.size());
    const int64_t tx_sequence = txTo->vin[nIn].nSequence;

    // Relative lock times exist from transaction version 2 on.
    if (static_cast<uint32_t>(txTo->version) < 2) return false;
    // With this flag set, the input's sequence number is not a relative lock time, so it cannot
    // satisfy one.
    if (tx_sequence & CTxIn::SEQUENCE_LOCKTIME_DISABLE_FLAG) return false;

    // Keeps the unit flag and the 16-bit value and drops the other bits on both sides.
    const int64_t mask = CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG | CTxIn::SEQUENCE_LOCKTIME_MASK;
    const int64_t tx_masked = tx_sequence & mask;
    const int64_t wanted_masked = sequence.GetInt64() & mask;
    const int64_t type_flag = CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG;

    // Blocks and time units do not mix. The flag lies above the value bits, so comparing with it
    // shows the unit: 0x400010 against a wanted 0x40000a passes, being 16 and 10 of the same unit,
    // while a wanted 0x0a fails here.
    if (!((tx_masked < type_flag && wanted_masked < type_flag) || (tx_masked >= type_flag && wanted_masked >= type_flag))) {
        return false;
    }
    if (wanted_masked > tx_masked) return false;
    return true;
}

// Rebuilds the output script from the bare program, so the shared helper can parse it like any
// other. A missing transaction or txdata gives false without consulting m_mdb.
template <class T>
bool GenericTransactionSignatureChecker<T>::CheckUnifiedWitnessSpend(std::span<const unsigned char> program,
                                                                     const std::vector<std::vector<unsigned char>>& witness) const
{
    if (txTo == nullptr || txdata == nullptr) return false;
    CScript script_pubkey;
    script_pubkey << OP_0 << program;
    // The verification goes through VerifyECDSASignature, so a caching checker answers it from its cache.
    return UnifiedKeyHashSpendWith(script_pubkey, witness, *txTo, nIn, *txdata,
                                   [this](const std::vector<unsigned char>& der, const CPubKey& pubkey, const uint256& message) {
                                       return VerifyECDSASignature(der, pubkey, message);
                                   });
}

// Gives the message that UnifiedKeyHashSpendWith checks, so the arguments of the two calls must
// stay the same; they differ only in how missing data is treated.
template <class T>
bool GenericTransactionSignatureChecker<T>::UnifiedSighash(uint256& hash_out) const
{
    if (txTo == nullptr || txdata == nullptr) return false;
    return SignatureHashUnified(hash_out, CScript{}, *txTo, nIn, SIGHASH_ALL | SIGHASH_UNIFIED, SigVersion::WITNESS_V0,
                                *txdata, nullptr, m_mdb);
}

// Both transaction types get the same code.
template PrecomputedTransactionData::PrecomputedTransactionData(const CTransaction&);
// The template bodies live in this .cpp, so other translation units link against these
// instantiations. A further transaction type would need its own set of lines.
template PrecomputedTransactionData::PrecomputedTransactionData(const CMutableTransaction&);
template void PrecomputedTransactionData::Init(const CTransaction&, std::vector<CTxOut>, bool);
template void PrecomputedTransactionData::Init(const CMutableTransaction&, std::vector<CTxOut>, bool);
template uint256 GetPrevoutsSHA256(const CTransaction&);
template uint256 GetPrevoutsSHA256(const CMutableTransaction&);
template uint256 GetSequencesSHA256(const CTransaction&);
template uint256 GetSequencesSHA256(const CMutableTransaction&);
template uint256 GetOutputsSHA256(const CTransaction&);
template uint256 GetOutputsSHA256(const CMutableTransaction&);
template uint256 SignatureHash(const CScript&, const CTransaction&, unsigned int, int32_t, const CAmount&, SigVersion,
                               const PrecomputedTransactionData*);
template uint256 SignatureHash(const CScript&, const CMutableTransaction&, unsigned int, int32_t, const CAmount&, SigVersion,
                               const PrecomputedTransactionData*);
template bool SignatureHashSchnorr(uint256&, ScriptExecutionData&, const CTransaction&, uint32_t, uint8_t, SigVersion,
                                   const PrecomputedTransactionData&, MissingDataBehavior);
template bool SignatureHashSchnorr(uint256&, ScriptExecutionData&, const CMutableTransaction&, uint32_t, uint8_t, SigVersion,
                                   const PrecomputedTransactionData&, MissingDataBehavior);
template bool SignatureHashUnified(uint256&, const CScript&, const CTransaction&, unsigned int, int32_t, SigVersion,
                                   const PrecomputedTransactionData&, const ScriptExecutionData*, MissingDataBehavior);
template bool SignatureHashUnified(uint256&, const CScript&, const CMutableTransaction&, unsigned int, int32_t, SigVersion,
                                   const PrecomputedTransactionData&, const ScriptExecutionData*, MissingDataBehavior);
template bool VerifyUnifiedKeyHashSpend(const CScript&, const std::vector<std::vector<unsigned char>>&, const CTransaction&,
                                        unsigned int, const PrecomputedTransactionData&);
template bool VerifyUnifiedKeyHashSpend(const CScript&, const std::vector<std::vector<unsigned char>>&,
                                        const CMutableTransaction&, unsigned int, const PrecomputedTransactionData&);
// Instantiating the class covers its member functions too, including the virtual ones a derived
// checker calls or overrides.
template class GenericTransactionSignatureChecker<CTransaction>;
template class GenericTransactionSignatureChecker<CMutableTransaction>;
