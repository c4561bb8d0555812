/*
 * Builds and parses two script forms, a single key-hash check and an m-of-n policy over key
 * hashes, and puts the ML-DSA-44 and ML-DSA-87 functions behind one shared interface. Parsing
 * yields the hashes and numbers plus a kind pointer, looked up from version and type, through
 * which a caller can hash keys, verify or sign. A well-formed script with an unregistered version
 * or type still parses but carries a null kind, so the pointer must be tested before use. Builders
 * and parsers have to agree on one encoding: small-number opcodes, direct 32-byte pushes and
 * strictly ascending policy hashes.
 */
#include <script/modernsig.h>

#include <consensus/mldsa_spend.h>
#include <consensus/mldsa_seed.h>
#include <crypto/cleanse.h>

#include <algorithm>
#include <array>

namespace {

/** The consensus entry points of each parameter set. */
template <typename Kind>
struct KindFunctions;

// The primary template has no definition, so using a kind without its own specialization fails at
// compile time instead of picking a wrong function.
template <>
struct KindFunctions<Consensus::MlDsa44Kind> {
    static constexpr auto TaggedKeyHash = &MlDsa44TaggedKeyHash;
    static constexpr auto Verify = &Consensus::MlDsa44Verify;
    static constexpr auto SingleKeySpend = &Consensus::MlDsa44VerifySingleKeySpend;
    static constexpr auto PolicySpend = &Consensus::MlDsa44VerifyPolicySpend;
    static constexpr auto KeyFromSeed = &Consensus::MlDsa44KeyFromSeed;
    static constexpr auto Sign = &Consensus::MlDsa44Sign;
};

template <>
struct KindFunctions<Consensus::MlDsa87Kind> {
    static constexpr auto TaggedKeyHash = &MlDsa87TaggedKeyHash;
    static constexpr auto Verify = &Consensus::MlDsa87Verify;
    static constexpr auto SingleKeySpend = &Consensus::MlDsa87VerifySingleKeySpend;
    static constexpr auto PolicySpend = &Consensus::MlDsa87VerifyPolicySpend;
    static constexpr auto KeyFromSeed = &Consensus::MlDsa87KeyFromSeed;
    static constexpr auto Sign = &Consensus::MlDsa87Sign;
};

// Constant initialization makes these usable from other static initializers. ModernSigKindFor
// hands out their addresses, which stay valid for the whole program and must not be deleted.
constinit const DilithiumModernKind<Consensus::MlDsa44Kind> g_mldsa44_kind;
constinit const DilithiumModernKind<Consensus::MlDsa87Kind> g_mldsa87_kind;

/** OP_1..OP_16 as 1..16; anything else (OP_0 and OP_1NEGATE included) as nothing. */
std::optional<uint32_t> SmallNumber(opcodetype opcode)
{
    if (opcode < OP_1 || opcode > OP_16) return std::nullopt;
    // The opcodes are consecutive, so OP_3 gives OP_3 - OP_1 + 1 = 3.
    return static_cast<uint32_t>(opcode - OP_1 + 1);
}

/** A direct 32-byte push: the opcode byte itself is the length, never a PUSHDATA form. */
bool IsDirectHashPush(opcodetype opcode, const std::vector<unsigned char>& data)
{
    // Testing the data size alone would also accept 32 bytes pushed through OP_PUSHDATA1, giving
    // the same hash a second accepted encoding.
    return opcode == static_cast<opcodetype>(uint256::size()) && data.size() == uint256::size();
}

// Zero is encoded as OP_0, which SmallNumber refuses, so a script built with version or type 0 is
// not recognised by the matchers below.
void AppendSmallNumber(CScript& script, uint32_t value)
{
    // Values above 16 (also when they would not fit an int) must reach the range assertion.
    const int n = value > 16 ? -1 : static_cast<int>(value);
    script << CScript::EncodeOP_N(n);
}

void AppendHashPush(CScript& script, const uint256& hash)
{
    // At 32 bytes the push operator emits a plain length byte, which is the form IsDirectHashPush
    // requires.
    script << std::span<const unsigned char>{hash.data(), hash.size()};
}

} // namespace

// On failure `out` keeps its previous value.
template <typename Kind>
bool DilithiumModernKind<Kind>::KeyHash(std::span<const unsigned char> pubkey, uint256& out) const
{
    const std::optional<uint256> hash = KindFunctions<Kind>::TaggedKeyHash(pubkey);
    if (!hash) return false;
    out = *hash;
    return true;
}

template <typename Kind>
bool DilithiumModernKind<Kind>::Verify(std::span<const unsigned char> pubkey, std::span<const unsigned char> signature,
                                       std::span<const unsigned char> message) const
{
    return KindFunctions<Kind>::Verify(pubkey.data(), pubkey.size(), signature.data(), signature.size(),
                                       message.data(), message.size());
}

template <typename Kind>
bool DilithiumModernKind<Kind>::VerifySingleKeySpend(const uint256& key_hash,
                                                     const std::vector<std::vector<unsigned char>>& items,
                                                     std::span<const unsigned char> message) const
{
    return KindFunctions<Kind>::SingleKeySpend(key_hash, items, message.data(), message.size());
}

template <typename Kind>
bool DilithiumModernKind<Kind>::VerifyPolicySpend(int64_t m, std::span<const uint256> key_hashes,
                                                  const std::vector<std::vector<unsigned char>>& items,
                                                  std::span<const unsigned char> message) const
{
    // Range-check before narrowing, so that a large m cannot wrap into the allowed range.
    if (m < 1 || m > static_cast<int64_t>(key_hashes.size()) || key_hashes.size() > MODERN_MAX_POLICY_KEYS) {
        return false;
    }
    return KindFunctions<Kind>::PolicySpend(static_cast<uint8_t>(m), key_hashes.data(), key_hashes.size(), items,
                                            message.data(), message.size());
}

template <typename Kind>
bool DilithiumModernKind<Kind>::KeyFromSeed(std::span<const unsigned char> seed, std::vector<unsigned char>& pubkey_out,
                                            std::vector<unsigned char>& secret_out) const
{
    // The buffer holds the public key first and the secret key directly behind it; the two copies
    // below split it at PUBKEY_SIZE. Both outputs stay untouched when generation fails.
    std::array<unsigned char, Kind::KEY_BUFFER_SIZE> buffer{};
    const bool ok = KindFunctions<Kind>::KeyFromSeed(seed.data(), seed.size(), buffer.data());
    if (ok) {
        pubkey_out.assign(buffer.begin(), buffer.begin() + Kind::PUBKEY_SIZE);
        secret_out.assign(buffer.begin() + Kind::PUBKEY_SIZE, buffer.end());
    }
    // Key generation may have written secret bytes even when it then reported failure.
    CleanseMemory(buffer.data() + Kind::PUBKEY_SIZE, Kind::SECRET_KEY_SIZE);
    return ok;
}

template <typename Kind>
bool DilithiumModernKind<Kind>::Sign(std::span<const unsigned char> secret, std::span<const unsigned char> message,
                                     std::vector<unsigned char>& signature_out) const
{
    // The copy below trusts this length: a longer secret would run past the end of the buffer.
    if (secret.size() != Kind::SECRET_KEY_SIZE) return false;
    // Signing reads the secret key from behind the public-key area of a key buffer; that area stays zero.
    std::array<unsigned char, Kind::KEY_BUFFER_SIZE> buffer{};
    std::copy(secret.begin(), secret.end(), buffer.begin() + Kind::PUBKEY_SIZE);
    // Signing writes straight into this storage, so it needs its full size beforehand. If signing
    // fails the vector stays at that size, and only the return value tells whether it holds a
    // signature.
    signature_out.resize(Kind::SIGNATURE_SIZE);
    const bool ok = KindFunctions<Kind>::Sign(buffer.data(), message.data(), message.size(), signature_out.data(),
                                              signature_out.size());
    // Wiped on success and failure alike; the caller's own copy of the secret is not affected.
    CleanseMemory(buffer.data() + Kind::PUBKEY_SIZE, Kind::SECRET_KEY_SIZE);
    return ok;
}

// The member templates are defined in this source file, so other translation units link against
// these instantiations. A further kind needs a KindFunctions specialization, a constant object, an
// instantiation and a branch in ModernSigKindFor.
template class DilithiumModernKind<Consensus::MlDsa44Kind>;
template class DilithiumModernKind<Consensus::MlDsa87Kind>;

const ModernSigKind* ModernSigKindFor(uint32_t version, uint32_t type)
{
    if (version != MODERN_SCRIPT_VERSION) return nullptr;
    if (type == Consensus::MlDsa44Kind::KIND_BYTE) return &g_mldsa44_kind;
    if (type == Consensus::MlDsa87Kind::KIND_BYTE) return &g_mldsa87_kind;
    return nullptr;
}

// Lays out hash, version, type and opcode in the order MatchModernSigScript reads them: 33 bytes
// for the push and one for each of the rest, 36 in total. Version and type are not checked against
// the registered kinds.
CScript ModernSigScript(const uint256& key_hash, uint32_t version, uint32_t type)
{
    CScript script;
    AppendHashPush(script, key_hash);
    AppendSmallNumber(script, version);
    AppendSmallNumber(script, type);
    script << OP_CHECKMODERNSIG;
    return script;
}

std::optional<CScript> ModernPolicyScript(unsigned int m, std::span<const uint256> key_hashes, uint32_t version,
                                          uint32_t type)
{
    const size_t n = key_hashes.size();
    if (n < 1 || n > MODERN_MAX_POLICY_KEYS || m < 1 || m > n) return std::nullopt;
    std::vector<uint256> sorted(key_hashes.begin(), key_hashes.end());
    // Sorting makes the script independent of the caller's order: C, A, B and B, C, A both give A,
    // B, C. MatchModernPolicyScript accepts no other order.
    std::sort(sorted.begin(), sorted.end());
    // Looking at neighbours finds every duplicate only because the list is sorted: A, B, A has
    // become A, A, B. A repeated hash would let one key fill two places in the policy.
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;

    CScript script;
    script << CScript::EncodeOP_N(static_cast<int>(m));
    for (const uint256& hash : sorted) AppendHashPush(script, hash);
    script << CScript::EncodeOP_N(static_cast<int>(n));
    AppendSmallNumber(script, version);
    AppendSmallNumber(script, type);
    script << OP_CHECKMODERNPOLICY;
    return script;
}

std::optional<ModernSigScriptInfo> MatchModernSigScript(const CScript& script)
{
    auto pc = script.begin();
    const auto end = script.end();
    opcodetype opcode;
    std::vector<unsigned char> data;

    // Each read advances pc past one operation and fails at the end of the script or on a
    // truncated push.
    if (!ReadScriptOp(pc, end, opcode, &data) || !IsDirectHashPush(opcode, data)) return std::nullopt;
    ModernSigScriptInfo info;
    info.key_hash = uint256{std::span<const unsigned char>{data}};

    if (!ReadScriptOp(pc, end, opcode, nullptr)) return std::nullopt;
    const std::optional<uint32_t> version = SmallNumber(opcode);
    if (!version) return std::nullopt;
    if (!ReadScriptOp(pc, end, opcode, nullptr)) return std::nullopt;
    const std::optional<uint32_t> type = SmallNumber(opcode);
    if (!type) return std::nullopt;
    // Requiring pc to be at the end rejects a script that has the right beginning but extra bytes
    // after it.
    if (!ReadScriptOp(pc, end, opcode, nullptr) || opcode != OP_CHECKMODERNSIG || pc != end) return std::nullopt;

    info.version = *version;
    info.type = *type;
    // An unknown pair leaves kind null and the match still succeeds, so callers can tell an
    // unregistered kind from a script of another shape.
    info.kind = ModernSigKindFor(info.version, info.type);
    return info;
}

std::optional<ModernPolicyScriptInfo> MatchModernPolicyScript(const CScript& script)
{
    auto pc = script.begin();
    const auto end = script.end();
    opcodetype opcode;
    std::vector<unsigned char> data;

    if (!ReadScriptOp(pc, end, opcode, nullptr)) return std::nullopt;
    const std::optional<uint32_t> m = SmallNumber(opcode);
    if (!m || *m > MODERN_MAX_POLICY_KEYS) return std::nullopt;

    ModernPolicyScriptInfo info;
    // Collects hashes until the first operation that is not a direct hash push. For a 2-of-3
    // script, three passes store hashes and the fourth stops with OP_3 in opcode.
    while (true) {
        if (!ReadScriptOp(pc, end, opcode, &data)) return std::nullopt;
        if (!IsDirectHashPush(opcode, data)) break;
        // Tested before appending, so the list never grows beyond the limit, however many pushes
        // the script holds.
        if (info.key_hashes.size() == MODERN_MAX_POLICY_KEYS) return std::nullopt;
        info.key_hashes.emplace_back(std::span<const unsigned char>{data});
    }
    // opcode is now the first operation after the hashes: the key count.
    const std::optional<uint32_t> n = SmallNumber(opcode);
    // The stated count must equal the number of hashes actually read. A policy without keys cannot
    // pass, since SmallNumber never returns 0.
    if (!n || *n > MODERN_MAX_POLICY_KEYS || *n != info.key_hashes.size() || *m > *n) return std::nullopt;
    for (size_t i = 1; i < info.key_hashes.size(); ++i) {
        // The strict comparison rejects equal neighbours as well as descending ones, so a given
        // set of hashes has a single accepted order.
        if (!(info.key_hashes[i - 1] < info.key_hashes[i])) return std::nullopt;
    }

    if (!ReadScriptOp(pc, end, opcode, nullptr)) return std::nullopt;
    const std::optional<uint32_t> version = SmallNumber(opcode);
    if (!version) return std::nullopt;
    if (!ReadScriptOp(pc, end, opcode, nullptr)) return std::nullopt;
    const std::optional<uint32_t> type = SmallNumber(opcode);
    if (!type) return std::nullopt;
    if (!ReadScriptOp(pc, end, opcode, nullptr) || opcode != OP_CHECKMODERNPOLICY || pc != end) return std::nullopt;

    // Both values came from SmallNumber and are at most 16, so the narrowing loses nothing.
    info.m = static_cast<uint8_t>(*m);
    info.n = static_cast<uint8_t>(*n);
    info.version = *version;
    info.type = *type;
    info.kind = ModernSigKindFor(info.version, info.type);
    return info;
}

std::optional<ModernScript> ParseModernScript(const CScript& script)
{
    std::optional<ModernScript> result;
    // The order of the two attempts does not affect the result: one form starts with a hash push
    // and the other with a small number, so no script matches both.
    if (auto single = MatchModernSigScript(script)) {
        result.emplace(std::in_place_type<ModernSigScriptInfo>, std::move(*single));
    } else if (auto policy = MatchModernPolicyScript(script)) {
        result.emplace(std::in_place_type<ModernPolicyScriptInfo>, std::move(*policy));
    }
    return result;
}

bool IsModernScript(const CScript& script) { return ParseModernScript(script).has_value(); }

// Stricter than IsModernScript: a correctly shaped script with type 3 passes there but fails here.
bool IsKnownModernScript(const CScript& script)
{
    const std::optional<ModernScript> parsed = ParseModernScript(script);
    if (!parsed) return false;
    // One generic lambda serves both script forms because both info types have kind, version and
    // type members.
    return std::visit(
        [](const auto& info) {
            return info.kind != nullptr && info.version == MODERN_SCRIPT_VERSION && (info.type == 1 || info.type == 2);
        },
        *parsed);
}
