#ifndef TARNWICK_SCRIPT_MODERNSIG_H
#define TARNWICK_SCRIPT_MODERNSIG_H

#include <script/script.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

// Post-quantum output scripts and the signature kinds behind them.
//
// Single-key script (36 bytes): 0x20 <32-byte key hash> OP_version OP_type OP_CHECKMODERNSIG
// Policy script (1 + 33n + 4 bytes): OP_m <n ascending 32-byte key hashes> OP_n OP_version OP_type
//                                    OP_CHECKMODERNPOLICY, with 1 <= m <= n <= 12
// Version 1 type 1 is ML-DSA-44, version 1 type 2 is ML-DSA-87; other numbers match the forms but
// name no kind, and such outputs cannot be spent.

/** The only script version with defined kinds. */
inline constexpr uint32_t MODERN_SCRIPT_VERSION = 1;
/** Most keys in a policy script. */
inline constexpr size_t MODERN_MAX_POLICY_KEYS = 12;

/** A post-quantum signature scheme as the scripts use it. Kinds hold no data and are shared by all threads. */
class ModernSigKind
{
public:
    ModernSigKind() = default;
    ModernSigKind(const ModernSigKind&) = delete;
    ModernSigKind& operator=(const ModernSigKind&) = delete;
    virtual ~ModernSigKind() = default;

    virtual size_t PubKeySize() const = 0;
    virtual size_t SigSize() const = 0;
    virtual size_t PubKeyPlusSigSize() const = 0;
    virtual size_t MaxPolicyKeys() const = 0;
    /** Largest witness item a spend of this kind may carry (a policy item: key plus signature). */
    virtual size_t MaxStackItemSize() const = 0;
    /** The tagged key hash; false (out untouched) unless pubkey has exactly the kind's size. */
    virtual bool KeyHash(std::span<const unsigned char> pubkey, uint256& out) const = 0;
    /** False unless pubkey and signature have exactly the kind's sizes and the signature is valid. */
    virtual bool Verify(std::span<const unsigned char> pubkey, std::span<const unsigned char> signature,
                        std::span<const unsigned char> message) const = 0;
    /** items must be exactly [public key, signature], the key hashing to key_hash. */
    virtual bool VerifySingleKeySpend(const uint256& key_hash, const std::vector<std::vector<unsigned char>>& items,
                                      std::span<const unsigned char> message) const = 0;
    /** One item per key hash, empty or key followed by signature; true exactly when m are present and valid. */
    virtual bool VerifyPolicySpend(int64_t m, std::span<const uint256> key_hashes,
                                   const std::vector<std::vector<unsigned char>>& items,
                                   std::span<const unsigned char> message) const = 0;
    virtual size_t SeedSize() const = 0;
    virtual size_t SecretKeySize() const = 0;
    /** The key pair of a seed of exactly SeedSize() bytes; outputs untouched on failure. */
    virtual bool KeyFromSeed(std::span<const unsigned char> seed, std::vector<unsigned char>& pubkey_out,
                             std::vector<unsigned char>& secret_out) const = 0;
    /** Deterministic signature; false with signature_out untouched unless secret has exactly SecretKeySize() bytes. */
    virtual bool Sign(std::span<const unsigned char> secret, std::span<const unsigned char> message,
                      std::vector<unsigned char>& signature_out) const = 0;
};

/** The ML-DSA kind of one parameter set (Consensus::MlDsa44Kind or Consensus::MlDsa87Kind). */
template <typename Kind>
class DilithiumModernKind final : public ModernSigKind
{
public:
    size_t PubKeySize() const override { return Kind::PUBKEY_SIZE; }
    size_t SigSize() const override { return Kind::SIGNATURE_SIZE; }
    size_t PubKeyPlusSigSize() const override { return Kind::PUBKEY_PLUS_SIG_SIZE; }
    size_t MaxPolicyKeys() const override { return MODERN_MAX_POLICY_KEYS; }
    size_t MaxStackItemSize() const override { return Kind::PUBKEY_PLUS_SIG_SIZE; }
    bool KeyHash(std::span<const unsigned char> pubkey, uint256& out) const override;
    bool Verify(std::span<const unsigned char> pubkey, std::span<const unsigned char> signature,
                std::span<const unsigned char> message) const override;
    bool VerifySingleKeySpend(const uint256& key_hash, const std::vector<std::vector<unsigned char>>& items,
                              std::span<const unsigned char> message) const override;
    bool VerifyPolicySpend(int64_t m, std::span<const uint256> key_hashes,
                           const std::vector<std::vector<unsigned char>>& items,
                           std::span<const unsigned char> message) const override;
    size_t SeedSize() const override { return Kind::SEED_SIZE; }
    size_t SecretKeySize() const override { return Kind::SECRET_KEY_SIZE; }
    bool KeyFromSeed(std::span<const unsigned char> seed, std::vector<unsigned char>& pubkey_out,
                     std::vector<unsigned char>& secret_out) const override;
    bool Sign(std::span<const unsigned char> secret, std::span<const unsigned char> message,
              std::vector<unsigned char>& signature_out) const override;
};

/** The kind of a script's version and type numbers, or null when they name none. */
const ModernSigKind* ModernSigKindFor(uint32_t version, uint32_t type);

struct ModernSigScriptInfo {
    uint256 key_hash;
    uint32_t version{0};
    uint32_t type{0};
    const ModernSigKind* kind{nullptr};
};

struct ModernPolicyScriptInfo {
    uint8_t m{0};
    std::vector<uint256> key_hashes;
    uint8_t n{0};
    uint32_t version{0};
    uint32_t type{0};
    const ModernSigKind* kind{nullptr};
};

using ModernScript = std::variant<ModernSigScriptInfo, ModernPolicyScriptInfo>;

/** The single-key script; a version or type above 16 is a programming error and aborts. */
CScript ModernSigScript(const uint256& key_hash, uint32_t version, uint32_t type);

/**
 * The policy script over the key hashes in ascending order (the caller's order does not matter);
 * none unless 1 <= m <= n <= 12 and the hashes are distinct. A version or type above 16 aborts.
 */
std::optional<CScript> ModernPolicyScript(unsigned int m, std::span<const uint256> key_hashes, uint32_t version,
                                          uint32_t type);

std::optional<ModernSigScriptInfo> MatchModernSigScript(const CScript& script);
std::optional<ModernPolicyScriptInfo> MatchModernPolicyScript(const CScript& script);
/** The single-key match if there is one, else the policy match. */
std::optional<ModernScript> ParseModernScript(const CScript& script);
/** Either form, whether or not it names a kind. */
bool IsModernScript(const CScript& script);
/** Either form naming one of the defined kinds. */
bool IsKnownModernScript(const CScript& script);

#endif // TARNWICK_SCRIPT_MODERNSIG_H
