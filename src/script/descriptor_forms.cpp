/*
 * Implements the descriptor forms on one shared base. The base does the common work: ExpandHelper
 * derives the keys, expands the subdescriptors and hands both to the form's MakeScripts, while
 * ToStringHelper renders the name, the form's extra text, the keys and the subdescriptors. Sizes
 * are built from the inside out: MaxSatisfactionSize counts bytes without weighting, so that an
 * enclosing sh() or wsh() can place them in the scriptSig or the witness, and MaxSatWeight is the
 * weight of a form standing on its own. MakeScripts signals an impossible output by an empty list,
 * with which the expansion still returns true.
 */
#include <script/descriptor_forms.h>

#include <consensus/consensus.h>
#include <crypto/hex_base.h>
#include <key_io.h>
#include <script/build_script.h>
#include <script/solver.h>
#include <script/verify.h>
#include <serialize.h>
#include <tinyformat.h>
#include <util/check.h>

#include <algorithm>
#include <utility>

namespace {

/** The one-element list most forms answer. */
std::vector<CScript> One(CScript script)
{
    std::vector<CScript> ret;
    ret.push_back(std::move(script));
    return ret;
}

std::vector<std::unique_ptr<PubkeyProvider>> OneKey(std::unique_ptr<PubkeyProvider> prov)
{
    // Built by push_back because the elements of an initializer list cannot be moved out, and a
    // unique_ptr cannot be copied.
    std::vector<std::unique_ptr<PubkeyProvider>> ret;
    ret.push_back(std::move(prov));
    return ret;
}

std::vector<std::unique_ptr<PubkeyProvider>> CloneKeys(const std::vector<std::unique_ptr<PubkeyProvider>>& keys)
{
    std::vector<std::unique_ptr<PubkeyProvider>> ret;
    ret.reserve(keys.size());
    for (const auto& key : keys) ret.push_back(key->Clone());
    return ret;
}

/** Bytes of the integer push of a threshold or key count. */
int64_t PushSize(int64_t n) { return static_cast<int64_t>(BuildScript(n).size()); }

/** Bytes of an ECDSA signature with its sighash byte and push: 72, or 73 when counted at its largest. */
int64_t EcdsaSigPushSize(bool use_max_sig) { return use_max_sig ? 73 : 72; }

/** The 32 bytes of a key after its first byte: its x-only form. */
std::span<const unsigned char> XOnlyBytes(const CPubKey& key) { return {key.begin() + 1, XOnlyPubKey::size()}; }

} // namespace

// ---- DescriptorImpl ----

DescriptorImpl::DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, std::string name)
    : m_key_args{std::move(pubkeys)}, m_name{std::move(name)}, m_subdescriptor_args{}
{
}

DescriptorImpl::DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, std::unique_ptr<DescriptorImpl> script, std::string name)
    : m_key_args{std::move(pubkeys)}, m_name{std::move(name)}, m_subdescriptor_args{[&] {
          std::vector<std::unique_ptr<DescriptorImpl>> subs;
          subs.push_back(Assert(std::move(script)));
          return subs;
      }()}
{
}

DescriptorImpl::DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, std::vector<std::unique_ptr<DescriptorImpl>> scripts, std::string name)
    : m_key_args{std::move(pubkeys)}, m_name{std::move(name)}, m_subdescriptor_args{std::move(scripts)}
{
    // No subdescriptor may be null: the methods below dereference them without a test.
    for (const auto& sub : m_subdescriptor_args) Assert(sub);
}

bool DescriptorImpl::IsRange() const
{
    return std::any_of(m_key_args.begin(), m_key_args.end(), [](const auto& key) { return key->IsRange(); }) ||
           std::any_of(m_subdescriptor_args.begin(), m_subdescriptor_args.end(), [](const auto& sub) { return sub->IsRange(); });
}

// Asks only the subdescriptors, so under this default a form without them counts as solvable
// whatever its keys.
bool DescriptorImpl::IsSolvable() const
{
    return std::all_of(m_subdescriptor_args.begin(), m_subdescriptor_args.end(), [](const auto& sub) { return sub->IsSolvable(); });
}

// Joins the subdescriptors with commas and appends to out only when all of them rendered. tr()
// replaces this to write its tree with braces.
bool DescriptorImpl::ToStringSubScripts(const SigningProvider* arg, std::string& out, TextKind kind, const DescriptorCache* cache) const
{
    std::string ret;
    for (size_t i = 0; i < m_subdescriptor_args.size(); ++i) {
        std::string sub;
        if (!m_subdescriptor_args[i]->ToStringHelper(arg, sub, kind, cache)) return false;
        if (i > 0) ret += ",";
        ret += sub;
    }
    out += ret;
    return true;
}

bool DescriptorImpl::ToStringHelper(const SigningProvider* arg, std::string& out, TextKind kind, const DescriptorCache* cache) const
{
    const std::string extra = ToStringExtra();
    // count holds how many arguments are written so far, the extra text being the first: in
    // multi(2,A,B) the 2 makes it 1, so A already gets a comma, while in pk(A) it is 0 and A gets
    // none.
    size_t count = extra.empty() ? 0 : 1;
    std::string ret = m_name + "(" + extra;
    for (const auto& key : m_key_args) {
        if (count++ > 0) ret += ",";
        std::string text;
        switch (kind) {
        case TextKind::PUBLIC:
            text = key->ToString(PubkeyProvider::StringType::PUBLIC);
            break;
        case TextKind::COMPAT:
            text = key->ToString(PubkeyProvider::StringType::COMPAT);
            break;
        case TextKind::PRIVATE:
            if (!arg || !key->ToPrivateString(*arg, text)) return false;
            break;
        case TextKind::NORMALIZED:
            if (!key->ToNormalizedString(arg ? *arg : EmptySigningProvider, text, cache)) return false;
            break;
        }
        ret += text;
    }
    std::string subs;
    if (!ToStringSubScripts(arg, subs, kind, cache)) return false;
    // The comma belongs only between two parts: sh() has a subdescriptor but no earlier argument,
    // and tr(K) has a key but no tree.
    if (count > 0 && !subs.empty()) ret += ",";
    out = std::move(ret) + subs + ")";
    return true;
}

std::string DescriptorImpl::ToString(bool compat_format) const
{
    std::string ret;
    // The public renderings cannot fail for any form.
    ToStringHelper(nullptr, ret, compat_format ? TextKind::COMPAT : TextKind::PUBLIC, nullptr);
    return AppendDescriptorChecksum(ret);
}

bool DescriptorImpl::ToPrivateString(const SigningProvider& arg, std::string& out) const
{
    const bool ok = ToStringHelper(&arg, out, TextKind::PRIVATE, nullptr);
    out = AppendDescriptorChecksum(out);
    return ok;
}

bool DescriptorImpl::ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache) const
{
    const bool ok = ToStringHelper(&arg, out, TextKind::NORMALIZED, cache);
    out = AppendDescriptorChecksum(out);
    return ok;
}

// The common path of the three public expansions, in a fixed order: keys, subdescriptors, then the
// form's own scripts. The first two steps can return false, and both are over before out or
// output_scripts is touched. write_cache is filled along the way and is not rolled back.
bool DescriptorImpl::ExpandHelper(int pos, const SigningProvider& arg, const DescriptorCache* read_cache, std::vector<CScript>& output_scripts,
                                  FlatSigningProvider& out, DescriptorCache* write_cache) const
{
    std::vector<std::pair<CPubKey, KeyOriginInfo>> entries;
    entries.reserve(m_key_args.size());
    for (const auto& key : m_key_args) {
        auto& entry = entries.emplace_back();
        if (!key->GetPubKey(pos, arg, entry.first, entry.second, read_cache, write_cache)) return false;
    }

    // Subdescriptors write into a scratch provider, so that a later failure leaves out untouched.
    std::vector<CScript> subscripts;
    subscripts.reserve(m_subdescriptor_args.size());
    FlatSigningProvider subprovider;
    for (const auto& sub : m_subdescriptor_args) {
        std::vector<CScript> outscripts;
        if (!sub->ExpandHelper(pos, arg, read_cache, outscripts, subprovider, write_cache)) return false;
        // An enclosing form wraps exactly one script, so a subdescriptor that yields several, as
        // combo does, or none aborts here.
        Assert(outscripts.size() == 1);
        subscripts.push_back(std::move(outscripts[0]));
    }
    out.MergeFrom(std::move(subprovider));

    std::vector<CPubKey> pubkeys;
    pubkeys.reserve(entries.size());
    for (auto& [pubkey, origin] : entries) {
        pubkeys.push_back(pubkey);
        out.origins.try_emplace(pubkey.GetID(), pubkey, std::move(origin));
    }
    // Replaces the caller's list rather than adding to it. The list may be empty, for instance for
    // a taproot tree that cannot be completed, and the call still returns true, so a caller must
    // look at its size as well.
    output_scripts = MakeScripts(pubkeys, subscripts, out);
    return true;
}

bool DescriptorImpl::Expand(int pos, const SigningProvider& provider, std::vector<CScript>& output_scripts, FlatSigningProvider& out,
                            DescriptorCache* write_cache) const
{
    return ExpandHelper(pos, provider, nullptr, output_scripts, out, write_cache);
}

bool DescriptorImpl::ExpandFromCache(int pos, const DescriptorCache& read_cache, std::vector<CScript>& output_scripts, FlatSigningProvider& out) const
{
    // The empty provider and the missing write cache leave the read cache as the only source.
    return ExpandHelper(pos, EmptySigningProvider, &read_cache, output_scripts, out, nullptr);
}

bool DescriptorImpl::ExpandWithCache(int pos, const SigningProvider& provider, const DescriptorCache& read_cache,
                                     std::vector<CScript>& output_scripts, FlatSigningProvider& out, DescriptorCache* write_cache) const
{
    return ExpandHelper(pos, provider, &read_cache, output_scripts, out, write_cache);
}

void DescriptorImpl::ExpandPrivate(int pos, const SigningProvider& provider, FlatSigningProvider& out) const
{
    for (const auto& key_arg : m_key_args) {
        CKey key;
        CKeyID id;
        // A key whose private half cannot be had is passed over, not treated as a failure, so out
        // gets as many keys as can be found.
        if (!key_arg->GetPrivKeyAndId(pos, provider, key, id)) continue;
        out.keys.try_emplace(id, key);
    }
    for (const auto& sub : m_subdescriptor_args) sub->ExpandPrivate(pos, provider, out);
    ExpandPrivateExtra(pos, provider, out);
}

void DescriptorImpl::GetPubKeys(std::set<CPubKey>& pubkeys, std::set<CExtPubKey>& ext_pubs) const
{
    for (const auto& key : m_key_args) {
        if (const auto root = key->GetRootPubKey()) pubkeys.insert(*root);
        if (const auto root_ext = key->GetRootExtPubKey()) ext_pubs.insert(*root_ext);
    }
    for (const auto& sub : m_subdescriptor_args) sub->GetPubKeys(pubkeys, ext_pubs);
}

// ---- pk, pkh, wpkh, combo ----

PKDescriptor::PKDescriptor(std::unique_ptr<PubkeyProvider> prov, bool xonly) : DescriptorImpl{OneKey(std::move(prov)), "pk"}, m_xonly{xonly} {}

std::vector<CScript> PKDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider& out) const
{
    out.pubkeys.try_emplace(keys[0].GetID(), keys[0]);
    if (m_xonly) return One(BuildScript(XOnlyBytes(keys[0]), OP_CHECKSIG));
    return One(ScriptForRawPubKey(keys[0]));
}

std::optional<int64_t> PKDescriptor::ScriptSize() const
{
    // Push prefix, key and OP_CHECKSIG: 34 bytes for an x-only key, 35 for a compressed one.
    if (m_xonly) return 1 + XOnlyPubKey::size() + 1;
    return 1 + static_cast<int64_t>(m_key_args[0]->GetSize()) + 1;
}

std::optional<int64_t> PKDescriptor::MaxSatisfactionSize(bool use_max_sig) const
{
    // A Schnorr signature with its sighash byte and push, or an ECDSA one.
    if (m_xonly) return 1 + 65;
    return EcdsaSigPushSize(use_max_sig);
}

std::optional<int64_t> PKDescriptor::MaxSatWeight(bool use_max_sig) const
{
    // A bare pk() puts its signature in the scriptSig, where a byte weighs four: 72 bytes give
    // 288. An enclosing sh() reads MaxSatisfactionSize instead and does its own scaling.
    return WITNESS_SCALE_FACTOR * *MaxSatisfactionSize(use_max_sig);
}

std::unique_ptr<DescriptorImpl> PKDescriptor::Clone() const { return std::make_unique<PKDescriptor>(m_key_args[0]->Clone(), m_xonly); }

PKHDescriptor::PKHDescriptor(std::unique_ptr<PubkeyProvider> prov) : DescriptorImpl{OneKey(std::move(prov)), "pkh"} {}

std::vector<CScript> PKHDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider& out) const
{
    const CKeyID id = keys[0].GetID();
    out.pubkeys.try_emplace(id, keys[0]);
    return One(ScriptForDestination(PKHash(id)));
}

std::optional<int64_t> PKHDescriptor::MaxSatisfactionSize(bool use_max_sig) const
{
    // The signature push and the key push.
    return EcdsaSigPushSize(use_max_sig) + 1 + static_cast<int64_t>(m_key_args[0]->GetSize());
}

std::optional<int64_t> PKHDescriptor::MaxSatWeight(bool use_max_sig) const
{
    // The scriptSig counts four times: a compressed key gives (72 + 1 + 33) * 4 = 424.
    return WITNESS_SCALE_FACTOR * *MaxSatisfactionSize(use_max_sig);
}

std::unique_ptr<DescriptorImpl> PKHDescriptor::Clone() const { return std::make_unique<PKHDescriptor>(m_key_args[0]->Clone()); }

WPKHDescriptor::WPKHDescriptor(std::unique_ptr<PubkeyProvider> prov) : DescriptorImpl{OneKey(std::move(prov)), "wpkh"} {}

std::vector<CScript> WPKHDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider& out) const
{
    const CKeyID id = keys[0].GetID();
    out.pubkeys.try_emplace(id, keys[0]);
    return One(ScriptForDestination(WitnessV0KeyHash(id)));
}

std::optional<int64_t> WPKHDescriptor::MaxSatisfactionSize(bool use_max_sig) const
{
    // Witness data, unscaled: the signature and the 33-byte key, each with its length.
    return EcdsaSigPushSize(use_max_sig) + 1 + 33;
}

// Witness bytes weigh one unit each, so size and weight are the same number: 106 when use_max_sig
// is off.
std::optional<int64_t> WPKHDescriptor::MaxSatWeight(bool use_max_sig) const { return MaxSatisfactionSize(use_max_sig); }

std::unique_ptr<DescriptorImpl> WPKHDescriptor::Clone() const { return std::make_unique<WPKHDescriptor>(m_key_args[0]->Clone()); }

ComboDescriptor::ComboDescriptor(std::unique_ptr<PubkeyProvider> prov) : DescriptorImpl{OneKey(std::move(prov)), "combo"} {}

// Two scripts for an uncompressed key, four for a compressed one, in the order pk, pkh, wpkh,
// sh(wpkh). Segwit outputs call for compressed keys, so the last two are left out otherwise.
std::vector<CScript> ComboDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider& out) const
{
    std::vector<CScript> ret;
    const CKeyID id = keys[0].GetID();
    out.pubkeys.try_emplace(id, keys[0]);
    ret.push_back(ScriptForRawPubKey(keys[0]));
    ret.push_back(ScriptForDestination(PKHash(id)));
    if (keys[0].IsCompressed()) {
        CScript p2wpkh = ScriptForDestination(WitnessV0KeyHash(id));
        // The sh() output holds only a hash, so its redeem script, the wpkh script, is filed in
        // out. This line and the next read p2wpkh before it is moved into the list.
        out.scripts.try_emplace(CScriptID(p2wpkh), p2wpkh);
        CScript p2sh = ScriptForDestination(ScriptHash(p2wpkh));
        ret.push_back(std::move(p2wpkh));
        ret.push_back(std::move(p2sh));
    }
    return ret;
}

std::unique_ptr<DescriptorImpl> ComboDescriptor::Clone() const { return std::make_unique<ComboDescriptor>(m_key_args[0]->Clone()); }

// ---- multi, sortedmulti, multi_a, sortedmulti_a ----

MultisigDescriptor::MultisigDescriptor(int threshold, std::vector<std::unique_ptr<PubkeyProvider>> providers, bool sorted)
    : DescriptorImpl{std::move(providers), sorted ? "sortedmulti" : "multi"}, m_threshold{threshold}, m_sorted{sorted}
{
}

std::string MultisigDescriptor::ToStringExtra() const { return strprintf("%i", m_threshold); }

// The keys arrive already derived for the position, so sorting happens per position and the order
// may differ from one index to the next. Two sortedmulti() texts that list the same keys in
// different orders give the same script; with multi() the listed order goes into the script.
std::vector<CScript> MultisigDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider&) const
{
    if (!m_sorted) return One(BuildMultisigScript(m_threshold, keys, /*sorted=*/false));
    std::vector<CPubKey> sorted_keys{keys};
    std::sort(sorted_keys.begin(), sorted_keys.end());
    return One(BuildMultisigScript(m_threshold, sorted_keys, /*sorted=*/false));
}

std::optional<int64_t> MultisigDescriptor::ScriptSize() const
{
    // The leading 1 is the closing opcode. For 2 of 3 compressed keys: 1 + 1 + 1 + 3 * 34 = 105
    // bytes.
    int64_t size = 1 + PushSize(m_threshold) + PushSize(static_cast<int64_t>(m_key_args.size()));
    for (const auto& key : m_key_args) size += 1 + static_cast<int64_t>(key->GetSize());
    return size;
}

std::optional<int64_t> MultisigDescriptor::MaxSatisfactionSize(bool use_max_sig) const
{
    // The dummy element, then one signature push per required key.
    return 1 + m_threshold * EcdsaSigPushSize(use_max_sig);
}

std::optional<int64_t> MultisigDescriptor::MaxSatWeight(bool use_max_sig) const
{
    return WITNESS_SCALE_FACTOR * *MaxSatisfactionSize(use_max_sig);
}

std::unique_ptr<DescriptorImpl> MultisigDescriptor::Clone() const
{
    return std::make_unique<MultisigDescriptor>(m_threshold, CloneKeys(m_key_args), m_sorted);
}

MultiADescriptor::MultiADescriptor(int threshold, std::vector<std::unique_ptr<PubkeyProvider>> providers, bool sorted)
    : DescriptorImpl{std::move(providers), sorted ? "sortedmulti_a" : "multi_a"}, m_threshold{threshold}, m_sorted{sorted}
{
}

std::string MultiADescriptor::ToStringExtra() const { return strprintf("%i", m_threshold); }

std::vector<CScript> MultiADescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider&) const
{
    std::vector<XOnlyPubKey> xkeys;
    xkeys.reserve(keys.size());
    for (const CPubKey& key : keys) xkeys.emplace_back(key);
    // Sorts the x-only forms, not the full keys: the first byte, which tells the parity of y,
    // would otherwise outrank the bytes that reach the script.
    if (m_sorted) std::sort(xkeys.begin(), xkeys.end());
    CScript script;
    // Each key adds 1 to a running count when its signature is valid: the first starts the count
    // with OP_CHECKSIG, the others add to it.
    for (size_t i = 0; i < xkeys.size(); ++i) {
        script << std::span<const unsigned char>{xkeys[i].begin(), xkeys[i].end()} << (i == 0 ? OP_CHECKSIG : OP_CHECKSIGADD);
    }
    // OP_NUMEQUAL asks for exactly m_threshold signatures, so a surplus one fails too. The key
    // part is moved in as the first item and becomes the start of the result.
    return One(BuildScript(std::move(script), m_threshold, OP_NUMEQUAL));
}

// For 2 of 3: 34 * 3 + 1 + 1 = 104 bytes. A threshold above 16 no longer has a one-byte opcode, so
// its push grows to two bytes or more.
std::optional<int64_t> MultiADescriptor::ScriptSize() const
{
    // Each key is a 32-byte push and one opcode.
    return (1 + 32 + 1) * static_cast<int64_t>(m_key_args.size()) + PushSize(m_threshold) + 1;
}

// For 2 of 3 this is 3 + 2 * 65 = 133 bytes: one length byte per key, plus 64 signature bytes and
// a sighash byte for each signer. The unnamed flag concerns ECDSA signatures only.
std::optional<int64_t> MultiADescriptor::MaxSatisfactionSize(bool) const
{
    // An empty element for each key that does not sign, a Schnorr signature push for each that does.
    return static_cast<int64_t>(m_key_args.size()) + (1 + 64) * static_cast<int64_t>(m_threshold);
}

// Every key takes one stack element, empty when it does not sign, so the threshold plays no part.
std::optional<int64_t> MultiADescriptor::MaxSatElems() const { return static_cast<int64_t>(m_key_args.size()); }

std::unique_ptr<DescriptorImpl> MultiADescriptor::Clone() const
{
    return std::make_unique<MultiADescriptor>(m_threshold, CloneKeys(m_key_args), m_sorted);
}

// ---- sh, wsh ----

SHDescriptor::SHDescriptor(std::unique_ptr<DescriptorImpl> desc) : DescriptorImpl{{}, std::move(desc), "sh"} {}

// The output commits to the inner script only by hash, so the script itself is filed in out, where
// a signer can find the redeem script it has to reveal.
std::vector<CScript> SHDescriptor::MakeScripts(const std::vector<CPubKey>&, std::span<const CScript> scripts, FlatSigningProvider& out) const
{
    CScript ret = ScriptForDestination(ScriptHash(scripts[0]));
    out.scripts.try_emplace(CScriptID(scripts[0]), scripts[0]);
    return One(std::move(ret));
}

std::optional<OutputType> SHDescriptor::GetOutputType() const
{
    Assert(m_subdescriptor_args.size() == 1);
    // A subdescriptor without an output type compares unequal to BECH32 and so makes this one
    // legacy.
    if (m_subdescriptor_args[0]->GetOutputType() == OutputType::BECH32) return OutputType::P2SH_SEGWIT;
    return OutputType::LEGACY;
}

std::optional<int64_t> SHDescriptor::MaxSatWeight(bool use_max_sig) const
{
    const DescriptorImpl& sub = *m_subdescriptor_args[0];
    const auto sat_size = sub.MaxSatisfactionSize(use_max_sig);
    const auto subscript_size = sub.ScriptSize();
    if (!sat_size || !subscript_size) return std::nullopt;
    // The redeem script's push sits in the scriptSig, scaled; a witness satisfaction is not.
    const int64_t weight = WITNESS_SCALE_FACTOR * (*subscript_size + 1);
    // With a 22-byte wpkh script: 4 * 23 = 92, plus 106 witness bytes, gives 198. With a 35-byte
    // pk script both parts are scaled: 4 * 36 + 4 * 72 = 432.
    if (sub.GetOutputType() == OutputType::BECH32) return weight + *sat_size;
    return weight + WITNESS_SCALE_FACTOR * *sat_size;
}

std::optional<int64_t> SHDescriptor::MaxSatElems() const
{
    const auto elems = m_subdescriptor_args[0]->MaxSatElems();
    if (!elems) return std::nullopt;
    return 1 + *elems;
}

std::unique_ptr<DescriptorImpl> SHDescriptor::Clone() const { return std::make_unique<SHDescriptor>(m_subdescriptor_args[0]->Clone()); }

WSHDescriptor::WSHDescriptor(std::unique_ptr<DescriptorImpl> desc) : DescriptorImpl{{}, std::move(desc), "wsh"} {}

std::vector<CScript> WSHDescriptor::MakeScripts(const std::vector<CPubKey>&, std::span<const CScript> scripts, FlatSigningProvider& out) const
{
    CScript ret = ScriptForDestination(WitnessV0ScriptHash(scripts[0]));
    // Filed under the 160-bit id, where the signer looks scripts up.
    out.scripts.try_emplace(CScriptID(scripts[0]), scripts[0]);
    return One(std::move(ret));
}

// For 2 of 3 compressed keys in multi(): 145 + 105 + 1 = 251 bytes. The length prefix grows from
// one byte to three once the script reaches 253 bytes.
std::optional<int64_t> WSHDescriptor::MaxSatisfactionSize(bool use_max_sig) const
{
    const DescriptorImpl& sub = *m_subdescriptor_args[0];
    // Asks for the unscaled size, because everything inside wsh() lies in the witness; the inner
    // MaxSatWeight of a form such as multi() would count it fourfold.
    const auto sat_size = sub.MaxSatisfactionSize(use_max_sig);
    const auto subscript_size = sub.ScriptSize();
    if (!sat_size || !subscript_size) return std::nullopt;
    // The witness script goes last on the witness stack, with its length.
    return *sat_size + *subscript_size + static_cast<int64_t>(GetSizeOfCompactSize(static_cast<uint64_t>(*subscript_size)));
}

std::optional<int64_t> WSHDescriptor::MaxSatElems() const
{
    const auto elems = m_subdescriptor_args[0]->MaxSatElems();
    if (!elems) return std::nullopt;
    return 1 + *elems;
}

std::unique_ptr<DescriptorImpl> WSHDescriptor::Clone() const { return std::make_unique<WSHDescriptor>(m_subdescriptor_args[0]->Clone()); }

// ---- addr, raw ----

AddressDescriptor::AddressDescriptor(CTxDestination destination) : DescriptorImpl{{}, "addr"}, m_destination{std::move(destination)} {}

std::string AddressDescriptor::ToStringExtra() const { return EncodeAddress(m_destination); }

std::vector<CScript> AddressDescriptor::MakeScripts(const std::vector<CPubKey>&, std::span<const CScript>, FlatSigningProvider&) const
{
    // Nothing is added to out: an address tells which script to pay, not how to spend it.
    return One(ScriptForDestination(m_destination));
}

std::optional<OutputType> AddressDescriptor::GetOutputType() const { return OutputTypeFromDestination(m_destination); }

std::optional<int64_t> AddressDescriptor::ScriptSize() const { return static_cast<int64_t>(ScriptForDestination(m_destination).size()); }

std::unique_ptr<DescriptorImpl> AddressDescriptor::Clone() const { return std::make_unique<AddressDescriptor>(m_destination); }

RawDescriptor::RawDescriptor(CScript script) : DescriptorImpl{{}, "raw"}, m_script{std::move(script)} {}

std::string RawDescriptor::ToStringExtra() const { return HexStr(std::span<const unsigned char>{m_script.data(), m_script.size()}); }

std::vector<CScript> RawDescriptor::MakeScripts(const std::vector<CPubKey>&, std::span<const CScript>, FlatSigningProvider&) const
{
    // Position, keys and provider have no influence: each expansion returns a copy of the stored
    // script.
    return One(m_script);
}

std::optional<OutputType> RawDescriptor::GetOutputType() const
{
    // A script without a destination still yields one (the no-destination kind), which has no type.
    CTxDestination dest;
    ExtractDestination(m_script, dest);
    return OutputTypeFromDestination(dest);
}

std::unique_ptr<DescriptorImpl> RawDescriptor::Clone() const { return std::make_unique<RawDescriptor>(m_script); }

// ---- tr, rawtr ----

TRDescriptor::TRDescriptor(std::unique_ptr<PubkeyProvider> internal_key, std::vector<std::unique_ptr<DescriptorImpl>> descs, std::vector<int> depths)
    : DescriptorImpl{OneKey(std::move(internal_key)), std::move(descs), "tr"}, m_depths{std::move(depths)}
{
    Assert(m_subdescriptor_args.size() == m_depths.size());
}

// The leaves are added in the listed order and the builder finds the branches from the depths
// alone: 1, 2, 2 is the tree {A,{B,C}}, while 1, 2 leaves a branch open and gives an empty list.
// The leaf scripts were made by the leaf descriptors before this runs.
std::vector<CScript> TRDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript> scripts, FlatSigningProvider& out) const
{
    Assert(m_depths.size() == scripts.size());
    TaprootBuilder builder;
    for (size_t pos = 0; pos < m_depths.size(); ++pos) {
        // A depth no tree can have makes the tree invalid, like any other impossible shape.
        if (m_depths[pos] < 0 || static_cast<size_t>(m_depths[pos]) > TAPROOT_CONTROL_MAX_NODE_COUNT) return {};
        builder.Add(m_depths[pos], scripts[pos], TAPROOT_LEAF_TAPSCRIPT, /*track=*/true);
    }
    if (!builder.IsComplete()) return {};
    Assert(keys.size() == 1);
    // An internal key off the curve gives no output.
    if (!builder.TryFinalize(XOnlyPubKey{keys[0]})) return {};
    // The output key is read before the next line moves the builder away. There the latest tree
    // replaces one held for the same output, while the pubkeys entry below keeps the first.
    const WitnessV1Taproot output{builder.GetOutputKey()};
    out.tr_trees.insert_or_assign(output, std::move(builder));
    out.pubkeys.try_emplace(keys[0].GetID(), keys[0]);
    return One(ScriptForDestination(output));
}

// Rebuilds the braces from the list of depths. For depths 1, 2, 2 the first leaf opens one level
// and gives "{A", the second opens another and gives ",{B", the third closes both and gives
// ",C}}". The lowest entry of path stands for the root, which has no braces, so a single leaf at
// depth 0 prints bare.
bool TRDescriptor::ToStringSubScripts(const SigningProvider* arg, std::string& out, TextKind kind, const DescriptorCache* cache) const
{
    // One flag per open level: whether its left branch has been written.
    std::vector<bool> path;
    std::string ret;
    for (size_t pos = 0; pos < m_depths.size(); ++pos) {
        if (pos > 0) ret += ",";
        while (static_cast<int64_t>(path.size()) <= m_depths[pos]) {
            if (!path.empty()) ret += "{";
            path.push_back(false);
        }
        std::string leaf;
        if (!m_subdescriptor_args[pos]->ToStringHelper(arg, leaf, kind, cache)) return false;
        ret += leaf;
        // A level whose left branch was already written is finished by this leaf, and its end may
        // finish the level above in turn. The loop stops at the first level still waiting for its
        // right branch, which is then marked.
        while (!path.empty() && path.back()) {
            if (path.size() > 1) ret += "}";
            path.pop_back();
        }
        if (!path.empty()) path.back() = true;
    }
    out += ret;
    return true;
}

std::unique_ptr<DescriptorImpl> TRDescriptor::Clone() const
{
    std::vector<std::unique_ptr<DescriptorImpl>> leaves;
    leaves.reserve(m_subdescriptor_args.size());
    for (const auto& leaf : m_subdescriptor_args) leaves.push_back(leaf->Clone());
    return std::make_unique<TRDescriptor>(m_key_args[0]->Clone(), std::move(leaves), m_depths);
}

RawTRDescriptor::RawTRDescriptor(std::unique_ptr<PubkeyProvider> output_key) : DescriptorImpl{OneKey(std::move(output_key)), "rawtr"} {}

// The key is the output key itself: no tweak is applied and no script tree is recorded, so out
// learns nothing here about a script path.
std::vector<CScript> RawTRDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider&) const
{
    Assert(keys.size() == 1);
    const XOnlyPubKey output{keys[0]};
    // Not every 32-byte value is the x coordinate of a curve point; one that is not gives an empty
    // list.
    if (!output.IsFullyValid()) return {};
    return One(ScriptForDestination(WitnessV1Taproot{output}));
}

std::unique_ptr<DescriptorImpl> RawTRDescriptor::Clone() const { return std::make_unique<RawTRDescriptor>(m_key_args[0]->Clone()); }
