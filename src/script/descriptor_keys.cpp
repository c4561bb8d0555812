/*
 * Implements the keys of a descriptor and the parser that builds them from text. A key is a
 * constant public key, an extended key with a path and optional wildcard, or one of these wrapped
 * with an origin that replaces its fingerprint and extends its path. ParsePubkey splits off the
 * origin, ParseKeyExpression reads the key and path, and private keys met on the way go into the
 * caller's FlatSigningProvider, since the key objects keep public data only. Later calls look
 * those private keys up by id, or use a DescriptorCache so that hardened paths can be expanded
 * without them.
 */
#include <script/descriptor_keys.h>

#include <crypto/hex_base.h>
#include <key_io.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

namespace {

/** First 4 bytes of a key's id: the fingerprint origins name it by. */
void SetFingerprint(const CPubKey& pubkey, unsigned char (&fingerprint)[4])
{
    const CKeyID id = pubkey.GetID();
    std::memcpy(fingerprint, id.data(), sizeof(fingerprint));
}

std::string_view AsView(std::span<const char> sp) { return {sp.data(), sp.size()}; }

/** The number of hex characters of a fingerprint. */
constexpr size_t FINGERPRINT_HEX_SIZE = 8;

} // namespace

// ---- PubkeyProvider ----

bool PubkeyProvider::GetPrivKeyAndId(int pos, const SigningProvider& arg, CKey& key, CKeyID& id) const
{
    // The id is computed from the private key that was found, so it fits that key even when the
    // lookup tried several ids.
    if (!GetPrivKey(pos, arg, key)) return false;
    id = key.GetPubKey().GetID();
    return true;
}

// ---- ConstPubkeyProvider ----

bool ConstPubkeyProvider::GetPubKey(int, const SigningProvider&, CPubKey& key, KeyOriginInfo& info, const DescriptorCache*, DescriptorCache*) const
{
    KeyOriginInfo origin;
    SetFingerprint(m_pubkey, origin.fingerprint);
    key = m_pubkey;
    info = std::move(origin);
    return true;
}

std::string ConstPubkeyProvider::ToString(StringType) const
{
    const std::string hex = HexStr(std::span<const unsigned char>{m_pubkey.begin(), m_pubkey.end()});
    // Drops the two hex characters of the prefix byte: the 66 characters of a compressed key
    // become the 64 of its x coordinate.
    return m_xonly ? hex.substr(2) : hex;
}

// An x-only key does not say which of the two full keys was stored, so both candidate ids are
// tried. any_of stops at the first hit, which leaves the matching private key in key.
bool ConstPubkeyProvider::FindPrivKey(const SigningProvider& arg, CKey& key) const
{
    if (!m_xonly) return arg.GetKey(m_pubkey.GetID(), key);
    const auto ids = XOnlyPubKey{m_pubkey}.CandidateKeyIds();
    return std::any_of(ids.begin(), ids.end(), [&](const CKeyID& id) { return arg.GetKey(id, key); });
}

bool ConstPubkeyProvider::ToPrivateString(const SigningProvider& arg, std::string& out) const
{
    CKey key;
    if (!FindPrivKey(arg, key)) return false;
    out = EncodeSecret(key);
    return true;
}

bool ConstPubkeyProvider::ToNormalizedString(const SigningProvider&, std::string& out, const DescriptorCache*) const
{
    out = ToString();
    return true;
}

bool ConstPubkeyProvider::GetPrivKey(int, const SigningProvider& arg, CKey& key) const { return FindPrivKey(arg, key); }

bool ConstPubkeyProvider::GetPrivKeyAndId(int pos, const SigningProvider& arg, CKey& key, CKeyID& id) const
{
    // An x-only key may be found under either of two ids.
    if (m_xonly) return PubkeyProvider::GetPrivKeyAndId(pos, arg, key, id);
    if (!FindPrivKey(arg, key)) return false;
    id = m_pubkey.GetID();
    return true;
}

std::unique_ptr<PubkeyProvider> ConstPubkeyProvider::Clone() const
{
    return std::make_unique<ConstPubkeyProvider>(m_key_index, m_pubkey, m_xonly);
}

// ---- VEP32PubkeyProvider ----

VEP32PubkeyProvider::VEP32PubkeyProvider(uint32_t key_index, const CExtPubKey& extkey, KeyPath path, DeriveType derive, bool apostrophe)
    : PubkeyProvider{key_index}, m_root_xpub{extkey}, m_path{std::move(path)}, m_derive{derive}, m_apostrophe{apostrophe}
{
    SetFingerprint(m_root_xpub.pubkey, m_root_fingerprint);
}

// True when a step or the wildcard is hardened, which means public derivation cannot reach the key
// and GetPubKey needs the private key or a cache.
bool VEP32PubkeyProvider::IsHardened() const
{
    return m_derive == DeriveType::HARDENED ||
           std::any_of(m_path.begin(), m_path.end(), [](uint32_t step) { return (step & HARDENED_BIT) != 0; });
}

// The lookup gives a bare private key, so the depth, parent fingerprint, child number and chain
// code are taken from the root xpub. Without the chain code no child could be derived.
bool VEP32PubkeyProvider::GetExtKey(const SigningProvider& arg, CExtKey& ret) const
{
    CKey key;
    if (!arg.GetKey(m_root_xpub.pubkey.GetID(), key)) return false;
    ret.nDepth = m_root_xpub.nDepth;
    std::copy(std::begin(m_root_xpub.vchFingerprint), std::end(m_root_xpub.vchFingerprint), ret.vchFingerprint);
    ret.nChild = m_root_xpub.nChild;
    ret.chaincode = m_root_xpub.chaincode;
    ret.key = std::move(key);
    return true;
}

// Walks m_path from the root with private derivation; the wildcard is left to the caller.
// last_hardened becomes the key right after the last hardened step: for 84h/0h/0 it is the key at
// 84h/0h, while xprv is the one at 84h/0h/0. It stays empty without a hardened step, and both
// outputs are written only on success.
bool VEP32PubkeyProvider::GetDerivedExtKey(const SigningProvider& arg, CExtKey& xprv, std::optional<CExtKey>& last_hardened) const
{
    CExtKey current;
    if (!GetExtKey(arg, current)) return false;
    std::optional<CExtKey> hardened;
    for (const uint32_t step : m_path) {
        // Derive into a fresh key: a failed derivation may have written its output.
        CExtKey child;
        if (!current.Derive(child, step)) return false;
        current = std::move(child);
        if (step & HARDENED_BIT) hardened = current;
    }
    xprv = std::move(current);
    last_hardened = std::move(hardened);
    return true;
}

VEP32PubkeyProvider::~VEP32PubkeyProvider() { delete m_public_parent.load(std::memory_order_acquire); }

// Derives the key above the wildcard from public data and keeps it, so later positions skip the
// walk along the path. Call it only when IsHardened() is false, because public derivation cannot
// take a hardened step.
bool VEP32PubkeyProvider::GetPublicParent(CExtPubKey& parent) const
{
    // The acquire load pairs with the publishing exchange below, so a thread that sees the pointer
    // also sees the finished key. Once set, the pointer is not replaced before the destructor
    // frees it, so reading it needs no lock.
    if (const CExtPubKey* kept = m_public_parent.load(std::memory_order_acquire)) {
        parent = *kept;
        return true;
    }
    parent = m_root_xpub;
    if (m_path.empty()) return true;
    for (const uint32_t step : m_path) {
        CExtPubKey next;
        if (!parent.Derive(next, step)) return false;
        parent = next;
    }
    // Threads racing here derive the same key: the first one to publish it wins.
    auto derived = std::make_unique<const CExtPubKey>(parent);
    const CExtPubKey* expected = nullptr;
    if (m_public_parent.compare_exchange_strong(expected, derived.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
        (void)derived.release();
    }
    return true;
}

// Has three sources: a read cache if given, private derivation if a step or the wildcard is
// hardened, and public derivation otherwise. The origin info does not depend on the source, and
// the key and info outputs are set only once a key is found.
bool VEP32PubkeyProvider::GetPubKey(int pos, const SigningProvider& arg, CPubKey& key_out, KeyOriginInfo& info_out,
                                    const DescriptorCache* read_cache, DescriptorCache* write_cache) const
{
    const uint32_t child = static_cast<uint32_t>(pos);
    KeyOriginInfo info;
    std::copy(std::begin(m_root_fingerprint), std::end(m_root_fingerprint), info.fingerprint);
    info.path = m_path;
    // The reported path ends with the position: m_path 0h/1 at position 5 gives 0h/1/5, or 0h/1/5h
    // for a hardened wildcard.
    if (m_derive == DeriveType::UNHARDENED) info.path.push_back(child);
    if (m_derive == DeriveType::HARDENED) info.path.push_back(child | HARDENED_BIT);

    CExtPubKey parent = m_root_xpub;
    CExtPubKey final_xpub = m_root_xpub;
    std::optional<CExtPubKey> last_hardened;
    if (read_cache) {
        // With a read cache, arg is not consulted: a missing entry is a failure, not a reason to
        // derive from private keys. An entry for the exact position is preferred to one for the
        // parent.
        if (!read_cache->GetDerivedXpub(m_key_index, child, final_xpub)) {
            // A hardened wildcard cannot be derived from public data: each position needs its own entry.
            if (m_derive == DeriveType::HARDENED) return false;
            if (!read_cache->GetParentXpub(m_key_index, parent)) return false;
            final_xpub = parent;
            if (m_derive == DeriveType::UNHARDENED && !parent.Derive(final_xpub, child)) return false;
        }
    } else if (IsHardened()) {
        CExtKey xprv;
        std::optional<CExtKey> lh_xprv;
        if (!GetDerivedExtKey(arg, xprv, lh_xprv)) return false;
        // Taken before the wildcard step, because the cache entry for the parent has to serve
        // other positions too.
        parent = xprv.ToExtPubKey();
        if (m_derive != DeriveType::NO) {
            CExtKey derived;
            if (!xprv.Derive(derived, m_derive == DeriveType::HARDENED ? child | HARDENED_BIT : child)) return false;
            xprv = std::move(derived);
        }
        final_xpub = xprv.ToExtPubKey();
        if (lh_xprv) last_hardened = lh_xprv->ToExtPubKey();
    } else {
        if (!GetPublicParent(parent)) return false;
        final_xpub = parent;
        if (m_derive == DeriveType::UNHARDENED && !parent.Derive(final_xpub, child)) return false;
    }

    key_out = final_xpub.pubkey;
    info_out = std::move(info);

    if (write_cache) {
        // A hardened wildcard needs one entry per position. Otherwise the parent xpub is enough,
        // as a reader can derive positions 0, 1 and so on from it; with no wildcard the parent is
        // the key itself.
        if (m_derive == DeriveType::HARDENED) {
            write_cache->StoreDerivedXpub(m_key_index, child, final_xpub);
        } else {
            write_cache->StoreParentXpub(m_key_index, parent);
            // ToNormalizedString reads this entry to write its origin form without the private
            // key.
            if (last_hardened && last_hardened->pubkey.IsValid()) write_cache->StoreLastHardenedXpub(m_key_index, *last_hardened);
        }
    }
    return true;
}

std::string VEP32PubkeyProvider::WildcardText(bool apostrophe) const
{
    if (m_derive == DeriveType::NO) return {};
    if (m_derive == DeriveType::UNHARDENED) return "/*";
    return apostrophe ? "/*'" : "/*h";
}

std::string VEP32PubkeyProvider::ToString(StringType type) const
{
    const bool apostrophe = type == StringType::COMPAT || m_apostrophe;
    return EncodeExtendedPubKey(m_root_xpub) + FormatHdKeypath(m_path, apostrophe) + WildcardText(apostrophe);
}

bool VEP32PubkeyProvider::ToPrivateString(const SigningProvider& arg, std::string& out) const
{
    CExtKey key;
    if (!GetExtKey(arg, key)) return false;
    out = EncodeExtendedKey(key) + FormatHdKeypath(m_path, m_apostrophe) + WildcardText(m_apostrophe);
    return true;
}

bool VEP32PubkeyProvider::ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache) const
{
    if (m_derive == DeriveType::HARDENED) {
        // Every position needs the private key anyway: nothing to move into an origin.
        out = EncodeExtendedPubKey(m_root_xpub) + FormatHdKeypath(m_path, false) + WildcardText(false);
        return true;
    }
    const auto last = std::find_if(m_path.rbegin(), m_path.rend(), [](uint32_t step) { return (step & HARDENED_BIT) != 0; });
    if (last == m_path.rend()) {
        out = ToString(StringType::PUBLIC);
        return true;
    }
    // The search ran backwards, so last.base() points just past the last hardened step: head ends
    // with that step and tail starts after it.
    const KeyPath head{m_path.begin(), last.base()};
    const KeyPath tail{last.base(), m_path.end()};

    CExtPubKey xpub;
    if (!cache || !cache->GetLastHardenedXpub(m_key_index, xpub) || !xpub.pubkey.IsValid()) {
        CExtKey xprv;
        std::optional<CExtKey> lh_xprv;
        if (!GetDerivedExtKey(arg, xprv, lh_xprv)) return false;
        // A hardened step was found above, so a successful derivation has set this value.
        xpub = Assert(lh_xprv)->ToExtPubKey();
    }
    out = "[" + HexStr(m_root_fingerprint) + FormatHdKeypath(head, false) + "]" + EncodeExtendedPubKey(xpub) +
          FormatHdKeypath(tail, false) + WildcardText(false);
    return true;
}

// Uses private derivation even for a path without hardened steps, so it fails unless arg holds the
// root's private key. The wildcard step must match the one in GetPubKey, or the private key would
// not belong to the public one.
bool VEP32PubkeyProvider::GetPrivKey(int pos, const SigningProvider& arg, CKey& key) const
{
    CExtKey xprv;
    std::optional<CExtKey> last_hardened;
    if (!GetDerivedExtKey(arg, xprv, last_hardened)) return false;
    if (m_derive != DeriveType::NO) {
        const uint32_t child = static_cast<uint32_t>(pos);
        CExtKey derived;
        if (!xprv.Derive(derived, m_derive == DeriveType::HARDENED ? child | HARDENED_BIT : child)) return false;
        xprv = std::move(derived);
    }
    key = xprv.key;
    return true;
}

std::unique_ptr<PubkeyProvider> VEP32PubkeyProvider::Clone() const
{
    return std::make_unique<VEP32PubkeyProvider>(m_key_index, m_root_xpub, m_path, m_derive, m_apostrophe);
}

// ---- OriginPubkeyProvider ----

OriginPubkeyProvider::OriginPubkeyProvider(uint32_t key_index, KeyOriginInfo info, std::unique_ptr<PubkeyProvider> provider, bool apostrophe)
    : PubkeyProvider{key_index}, m_origin{std::move(info)}, m_inner{std::move(provider)}, m_apostrophe{apostrophe}
{
    Assert(m_inner);
}

std::string OriginPubkeyProvider::OriginString(bool apostrophe) const
{
    return HexStr(m_origin.fingerprint) + FormatHdKeypath(m_origin.path, apostrophe);
}

bool OriginPubkeyProvider::GetPubKey(int pos, const SigningProvider& arg, CPubKey& key, KeyOriginInfo& info,
                                     const DescriptorCache* read_cache, DescriptorCache* write_cache) const
{
    CPubKey inner_key;
    KeyOriginInfo inner_info;
    if (!m_inner->GetPubKey(pos, arg, inner_key, inner_info, read_cache, write_cache)) return false;
    // The origin's fingerprint names the master above the inner key, so it replaces the inner one
    // and the origin path goes in front. With origin aabbccdd/48h, an inner path 0/5 is reported
    // as aabbccdd and 48h/0/5.
    std::copy(std::begin(m_origin.fingerprint), std::end(m_origin.fingerprint), inner_info.fingerprint);
    inner_info.path.insert(inner_info.path.begin(), m_origin.path.begin(), m_origin.path.end());
    key = inner_key;
    info = std::move(inner_info);
    return true;
}

std::string OriginPubkeyProvider::ToString(StringType type) const
{
    return "[" + OriginString(type == StringType::COMPAT || m_apostrophe) + "]" + m_inner->ToString(type);
}

bool OriginPubkeyProvider::ToPrivateString(const SigningProvider& arg, std::string& out) const
{
    std::string inner;
    if (!m_inner->ToPrivateString(arg, inner)) return false;
    out = "[" + OriginString(m_apostrophe) + "]" + inner;
    return true;
}

bool OriginPubkeyProvider::ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache) const
{
    std::string inner;
    if (!m_inner->ToNormalizedString(arg, inner, cache)) return false;
    // The merge skips 1 + 8 characters, the bracket and the inner fingerprint. Origin aabbccdd/48h
    // with inner [11223344/1h]xpub/0 gives [aabbccdd/48h/1h]xpub/0.
    if (!inner.empty() && inner[0] == '[') {
        // The inner key moved part of its path into an origin of its own: continue ours inside one bracket.
        out = "[" + OriginString(false) + inner.substr(1 + FINGERPRINT_HEX_SIZE);
    } else {
        out = "[" + OriginString(false) + "]" + inner;
    }
    return true;
}

std::unique_ptr<PubkeyProvider> OriginPubkeyProvider::Clone() const
{
    return std::make_unique<OriginPubkeyProvider>(m_key_index, m_origin, m_inner->Clone(), m_apostrophe);
}

// ---- Parsing ----

std::optional<uint32_t> ParseKeyPathStep(std::span<const char> elem, bool& apostrophe, std::string& error)
{
    // apostrophe is written only when a marker is present, so across a whole path the last marker
    // read wins and plain steps leave it alone. 44h gives 44 with HARDENED_BIT set.
    bool hardened = false;
    if (!elem.empty() && (elem.back() == '\'' || elem.back() == 'h')) {
        apostrophe = elem.back() == '\'';
        hardened = true;
        elem = elem.first(elem.size() - 1);
    }
    uint32_t value;
    if (!ParseUInt32Strict(AsView(elem), &value)) {
        error = strprintf("Key path value '%s' is not a valid uint32", AsView(elem));
        return std::nullopt;
    }
    // A plain number with this bit set would be taken for a hardened step, so hardening can come
    // only from the marker.
    if (value & HARDENED_BIT) {
        error = strprintf("Key path value %u is out of range", value);
        return std::nullopt;
    }
    return hardened ? value | HARDENED_BIT : value;
}

bool ParseDerivationPath(const std::vector<std::span<const char>>& split, std::vector<KeyPath>& out, bool& apostrophe,
                         std::string& error, bool allow_multipath)
{
    // Element 0 is the key or fingerprint text, which the callers handle, so the steps start at 1.
    // The result is one path, or one for each multipath item: /0/<1;2>/3 gives 0/1/3 and 0/2/3.
    KeyPath path;
    std::optional<size_t> multipath_at;
    std::vector<uint32_t> alternatives;
    for (size_t i = 1; i < split.size(); ++i) {
        const std::span<const char> elem = split[i];
        if (!elem.empty() && elem.front() == '<' && elem.back() == '>') {
            if (!allow_multipath) {
                error = strprintf("Key path value '%s' specifies multipath in a section where multipath is not allowed", AsView(elem));
                return false;
            }
            if (multipath_at) {
                error = "Multiple multipath key path specifiers found";
                return false;
            }
            const auto items = SplitSpan(elem.subspan(1, elem.size() - 2), ";");
            if (items.size() < 2) {
                error = "Multipath key path specifiers must have at least two items";
                return false;
            }
            for (const auto& item : items) {
                const auto step = ParseKeyPathStep(item, apostrophe, error);
                if (!step) return false;
                // Compared after the marker is applied: 1 and 1h may stand together, but 1h and 1'
                // are the same step and count as a duplicate.
                if (std::find(alternatives.begin(), alternatives.end(), *step) != alternatives.end()) {
                    error = strprintf("Duplicated key path value %u in multipath specifier", *step);
                    return false;
                }
                alternatives.push_back(*step);
            }
            multipath_at = path.size();
            path.push_back(0); // replaced by each alternative below
        } else {
            const auto step = ParseKeyPathStep(elem, apostrophe, error);
            if (!step) return false;
            path.push_back(*step);
        }
    }
    out.clear();
    if (!multipath_at) {
        out.push_back(std::move(path));
        return true;
    }
    for (const uint32_t alternative : alternatives) {
        path[*multipath_at] = alternative;
        out.push_back(path);
    }
    return true;
}

namespace {

/** Whether a context takes uncompressed keys: only outside witness programs. */
bool AllowsUncompressed(ParseScriptContext ctx) { return ctx == ParseScriptContext::TOP || ctx == ParseScriptContext::P2SH; }

/**
 * A key body without a path: a hex public key or a WIF private key. Answers nullopt when the text is
 * neither, so that the caller reads it as an extended key; an empty list when it is one of them but
 * not allowed here (error set).
 */
std::optional<std::vector<std::unique_ptr<PubkeyProvider>>> ParseSingleKey(uint32_t key_index, std::string_view text, ParseScriptContext ctx,
                                                                           FlatSigningProvider& out, std::string& error)
{
    std::vector<std::unique_ptr<PubkeyProvider>> ret;
    // Text that is all hex is settled in this branch: it ends in a key or an error, and is not
    // tried as WIF or as an extended key.
    if (IsHexString(text)) {
        const std::vector<unsigned char> data = ParseHex(text);
        const CPubKey pubkey{data};
        // Hybrid encodings would pass the full check below, so they are refused first. IsValid()
        // comes before data[0] because it rules out an empty vector.
        if (pubkey.IsValid() && (data[0] == 0x06 || data[0] == 0x07)) {
            error = "Hybrid public keys are not allowed";
            return ret;
        }
        if (pubkey.IsFullyValid()) {
            if (!AllowsUncompressed(ctx) && !pubkey.IsCompressed()) {
                error = "Uncompressed keys are not allowed";
                return ret;
            }
            ret.push_back(std::make_unique<ConstPubkeyProvider>(key_index, pubkey, false));
            return ret;
        }
        // 32 bytes are an x coordinate, accepted only in P2TR. The even key with that x stands for
        // it, and the full check rejects an x that is not on the curve.
        if (ctx == ParseScriptContext::P2TR && data.size() == XOnlyPubKey::size()) {
            const CPubKey even = XOnlyPubKey{data}.EvenCompressedPubKey();
            if (even.IsFullyValid()) {
                ret.push_back(std::make_unique<ConstPubkeyProvider>(key_index, even, true));
                return ret;
            }
        }
        error = strprintf("Pubkey '%s' is invalid", text);
        return ret;
    }
    CKey key = DecodeSecret(std::string{text});
    if (!key.IsValid()) return std::nullopt;
    if (!AllowsUncompressed(ctx) && !key.IsCompressed()) {
        error = "Uncompressed keys are not allowed";
        return ret;
    }
    const CPubKey pubkey = key.GetPubKey();
    out.keys.emplace(pubkey.GetID(), std::move(key));
    ret.push_back(std::make_unique<ConstPubkeyProvider>(key_index, pubkey, ctx == ParseScriptContext::P2TR));
    return ret;
}

} // namespace

// Fails with an empty list and error set. On success there is one provider per path, so a
// multipath key gives several, all with the same key_index and wildcard.
std::vector<std::unique_ptr<PubkeyProvider>> ParseKeyExpression(uint32_t key_index, std::span<const char> sp, ParseScriptContext ctx,
                                                                FlatSigningProvider& out, bool& apostrophe, std::string& error)
{
    std::vector<std::unique_ptr<PubkeyProvider>> ret;
    auto split = SplitSpan(sp, "/");
    const std::string key_text{AsView(split[0])};
    if (key_text.empty()) {
        error = "No key provided";
        return ret;
    }
    if (split.size() == 1) {
        // An empty list is passed on as well, because it means the error is already set. With a
        // path this step is skipped, so a hex or WIF key followed by /0 fails as an invalid
        // extended key.
        if (auto single = ParseSingleKey(key_index, key_text, ctx, out, error)) return std::move(*single);
    }
    // A text has one version prefix, so it decodes as one kind at most: try the other only when needed.
    CExtPubKey extpubkey = DecodeExtendedPubKey(key_text);
    CExtKey extkey;
    if (!extpubkey.pubkey.IsValid()) extkey = DecodeExtendedKey(key_text);
    if (!extkey.key.IsValid() && !extpubkey.pubkey.IsValid()) {
        error = strprintf("key '%s' is not valid", key_text);
        return ret;
    }
    DeriveType type = DeriveType::NO;
    const std::string_view last = AsView(split.back());
    if (split.size() > 1 && last == "*") {
        split.pop_back();
        type = DeriveType::UNHARDENED;
    } else if (split.size() > 1 && (last == "*'" || last == "*h")) {
        apostrophe = last == "*'";
        split.pop_back();
        type = DeriveType::HARDENED;
    }
    std::vector<KeyPath> paths;
    if (!ParseDerivationPath(split, paths, apostrophe, error, /*allow_multipath=*/true)) return ret;
    // Only the root private key is stored, under the root public key's id, which is where
    // GetExtKey looks for it.
    if (extkey.key.IsValid()) {
        extpubkey = extkey.ToExtPubKey();
        out.keys.emplace(extpubkey.pubkey.GetID(), extkey.key);
    }
    for (KeyPath& path : paths) {
        ret.push_back(std::make_unique<VEP32PubkeyProvider>(key_index, extpubkey, std::move(path), type, apostrophe));
    }
    return ret;
}

std::vector<std::unique_ptr<PubkeyProvider>> ParsePubkey(uint32_t key_index, std::span<const char> sp, ParseScriptContext ctx,
                                                         FlatSigningProvider& out, std::string& error)
{
    std::vector<std::unique_ptr<PubkeyProvider>> ret;
    const auto origin_split = SplitSpan(sp, "]");
    if (origin_split.size() > 2) {
        error = "Multiple ']' characters found for a single pubkey";
        return ret;
    }
    bool apostrophe = false;
    if (origin_split.size() == 1) return ParseKeyExpression(key_index, sp, ctx, out, apostrophe, error);

    const std::span<const char> origin_text = origin_split[0];
    if (origin_text.empty() || origin_text[0] != '[') {
        error = strprintf("Key origin start '[ character expected but not found, got '%c' instead",
                          origin_text.empty() ? ']' : origin_text[0]);
        return ret;
    }
    const auto slash_split = SplitSpan(origin_text.subspan(1), "/");
    const std::string_view fingerprint_text = AsView(slash_split[0]);
    if (fingerprint_text.size() != FINGERPRINT_HEX_SIZE) {
        error = strprintf("Fingerprint is not 4 bytes (%u characters instead of 8 characters)", fingerprint_text.size());
        return ret;
    }
    if (!IsHexString(fingerprint_text)) {
        error = strprintf("Fingerprint '%s' is not hex", fingerprint_text);
        return ret;
    }
    KeyOriginInfo info;
    const std::vector<unsigned char> fingerprint = ParseHex(fingerprint_text);
    std::copy(fingerprint.begin(), fingerprint.end(), info.fingerprint);
    std::vector<KeyPath> path;
    if (!ParseDerivationPath(slash_split, path, apostrophe, error, /*allow_multipath=*/false)) return ret;
    // Multipath is not allowed in an origin, so a successful parse gives exactly one path.
    info.path = path.at(0);

    // May change apostrophe, so the origin providers are made afterwards and use the same marker
    // as the key. If the key fails, the list is empty and so is the result, with error set.
    auto providers = ParseKeyExpression(key_index, origin_split[1], ctx, out, apostrophe, error);
    for (auto& provider : providers) {
        ret.push_back(std::make_unique<OriginPubkeyProvider>(key_index, info, std::move(provider), apostrophe));
    }
    return ret;
}
