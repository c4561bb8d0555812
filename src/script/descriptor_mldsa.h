#ifndef TARNWICK_SCRIPT_DESCRIPTOR_MLDSA_H
#define TARNWICK_SCRIPT_DESCRIPTOR_MLDSA_H

#include <outputtype.h>
#include <script/descriptor_forms.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The ML-DSA forms. Their keys are never written: each is derived from the secret material of a
// secp256k1 key expression at each position, and only its 32-byte hash enters the script. The entry
// indexes, domain bytes, derivation index rule and kind bytes below are a stored format: a key
// derived again must give the hash a descriptor cache already holds.

/** Policies name at most this many keys; entry index = position * MLDSA_POLICY_MAX_KEYS + key number. */
inline constexpr uint32_t MLDSA_POLICY_MAX_KEYS = 12;
/** The largest position of a policy whose last entry index stays below 2^31. */
inline constexpr int MLDSA_POLICY_MAX_POSITION = 178956969;

/** mldsa(KEY) and mldsa87(KEY): one ML-DSA key, spent with OP_CHECKMODERNSIG. */
class MldsaDescriptor final : public DescriptorImpl
{
    const OutputType m_output_type;

protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript>, FlatSigningProvider&) const override { return {}; }
    void ExpandPrivateExtra(int pos, const SigningProvider& arg, FlatSigningProvider& out) const override;

public:
    /** output_type is OutputType::MLDSA44 or OutputType::MLDSA87; name "mldsa" or "mldsa87". */
    MldsaDescriptor(std::unique_ptr<PubkeyProvider> prov, OutputType output_type, std::string name);
    std::optional<OutputType> GetOutputType() const override { return m_output_type; }
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override { return 36; }
    std::optional<int64_t> MaxSatisfactionSize(bool) const override;
    std::optional<int64_t> MaxSatWeight(bool use_max_sig) const override { return MaxSatisfactionSize(use_max_sig); }
    std::optional<int64_t> MaxSatElems() const override { return 2; }
    /**
     * The key hash from read_cache, else derived from the secret input. Unlike the other forms a
     * missing secret input leaves a trace: the key and its origin are recorded and a pending entry
     * (kind, key id) is appended to out.mldsa_pending before false is returned.
     */
    bool ExpandHelper(int pos, const SigningProvider& arg, const DescriptorCache* read_cache, std::vector<CScript>& output_scripts,
                      FlatSigningProvider& out, DescriptorCache* write_cache) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

/** mldsapolicy(m,KEY,...) and mldsapolicy87(...): m of n ML-DSA keys, spent with OP_CHECKMODERNPOLICY. */
class MldsaPolicyDescriptor final : public DescriptorImpl
{
    const uint8_t m_threshold;
    const OutputType m_output_type;

    /** Whether the key count and pos allow entry indexes below 2^31. */
    bool ValidShape(int pos) const;

protected:
    std::string ToStringExtra() const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript>, FlatSigningProvider&) const override { return {}; }
    void ExpandPrivateExtra(int pos, const SigningProvider& arg, FlatSigningProvider& out) const override;

public:
    /** The threshold and key count are checked when expanding (1 <= threshold <= keys <= 12). */
    MldsaPolicyDescriptor(uint8_t threshold, std::vector<std::unique_ptr<PubkeyProvider>> providers, OutputType output_type, std::string name);
    std::optional<OutputType> GetOutputType() const override { return m_output_type; }
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override;
    std::optional<int64_t> MaxSatisfactionSize(bool) const override;
    std::optional<int64_t> MaxSatWeight(bool use_max_sig) const override { return MaxSatisfactionSize(use_max_sig); }
    std::optional<int64_t> MaxSatElems() const override { return static_cast<int64_t>(m_key_args.size()); }
    /** Keys before a failing key keep what they recorded in out and in write_cache. */
    bool ExpandHelper(int pos, const SigningProvider& arg, const DescriptorCache* read_cache, std::vector<CScript>& output_scripts,
                      FlatSigningProvider& out, DescriptorCache* write_cache) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

#endif // TARNWICK_SCRIPT_DESCRIPTOR_MLDSA_H
