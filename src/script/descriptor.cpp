#include <script/descriptor.h>

#include <addresstype.h>
#include <crypto/hex_base.h>
#include <key_io.h>
#include <pubkey.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <tinyformat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- Checksum ----

/** The characters a descriptor may hold; a character's position is its value (group = value / 32). */
constexpr std::string_view INPUT_CHARSET =
    "0123456789()[],'/*abcdefgh@:$%{}"
    "IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~"
    "ijklmnopqrstuvwxyzABCDEFGH`#\"\\ ";

constexpr std::string_view CHECKSUM_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

/** One step of the checksum's BCH code over 40-bit states. */
uint64_t ChecksumPolyMod(uint64_t c, int value)
{
    static constexpr std::array<uint64_t, 5> GENERATOR{0xf5dee51989, 0xa9fdca3312, 0x1bab10e32d, 0x3706b1677a, 0x644d626ffd};
    const uint8_t top = static_cast<uint8_t>(c >> 35);
    c = ((c & 0x7ffffffff) << 5) ^ static_cast<uint64_t>(value);
    for (int i = 0; i < 5; ++i) {
        if (top & (1 << i)) c ^= GENERATOR[i];
    }
    return c;
}

// ---- Key arguments ----

/** A fixed key as a descriptor writes it: full hex, or the 32-byte x coordinate for x-only keys. */
class ConstKeyArg
{
    CPubKey m_pubkey;
    bool m_xonly;

public:
    ConstKeyArg(const CPubKey& pubkey, bool xonly) : m_pubkey{pubkey}, m_xonly{xonly} {}

    std::string ToString() const
    {
        const std::string hex = HexStr(std::span<const uint8_t>{m_pubkey.data(), m_pubkey.size()});
        return m_xonly ? hex.substr(2) : hex;
    }
};

enum class ScriptContext {
    TOP, //!< the output script itself
};

/**
 * A key found in a script. Only the first byte is looked at: hybrid and invalid keys give nothing, and
 * uncompressed keys are accepted at the top level.
 */
std::optional<ConstKeyArg> InferPubkey(std::span<const unsigned char> bytes, ScriptContext)
{
    if (bytes.empty()) return std::nullopt;
    if (bytes[0] != 0x02 && bytes[0] != 0x03 && bytes[0] != 0x04) return std::nullopt;
    const CPubKey pubkey{bytes};
    if (pubkey.size() != bytes.size()) return std::nullopt;
    return ConstKeyArg{pubkey, /*xonly=*/false};
}

ConstKeyArg InferXOnlyPubkey(const XOnlyPubKey& key)
{
    return ConstKeyArg{key.EvenCompressedPubKey(), /*xonly=*/true};
}

// ---- Forms ----

/** The common text of every form: name "(" extra "," keys ")". */
class DescriptorImpl : public Descriptor
{
    std::string m_name;
    std::vector<ConstKeyArg> m_keys;

protected:
    virtual std::string ToStringExtra() const { return {}; }

public:
    DescriptorImpl(std::string name, std::vector<ConstKeyArg> keys) : m_name{std::move(name)}, m_keys{std::move(keys)} {}

    std::string ToString(bool /*compat_format*/) const override
    {
        // Fixed keys have no derivation steps, so both formats write the same text.
        std::string text = m_name + "(" + ToStringExtra();
        bool first = ToStringExtra().empty();
        for (const ConstKeyArg& key : m_keys) {
            if (!first) text += ",";
            first = false;
            text += key.ToString();
        }
        return AppendDescriptorChecksum(text + ")");
    }
};

class PKDescriptor final : public DescriptorImpl
{
public:
    explicit PKDescriptor(ConstKeyArg key) : DescriptorImpl{"pk", {std::move(key)}} {}
};

class MultisigDescriptor final : public DescriptorImpl
{
    int m_threshold;

protected:
    std::string ToStringExtra() const override { return strprintf("%i", m_threshold); }

public:
    MultisigDescriptor(int threshold, std::vector<ConstKeyArg> keys) : DescriptorImpl{"multi", std::move(keys)}, m_threshold{threshold} {}
};

class RawTRDescriptor final : public DescriptorImpl
{
public:
    explicit RawTRDescriptor(ConstKeyArg key) : DescriptorImpl{"rawtr", {std::move(key)}} {}
};

class AddressDescriptor final : public DescriptorImpl
{
    CTxDestination m_destination;

protected:
    std::string ToStringExtra() const override { return EncodeAddress(m_destination); }

public:
    explicit AddressDescriptor(CTxDestination destination) : DescriptorImpl{"addr", {}}, m_destination{std::move(destination)} {}
};

class RawDescriptor final : public DescriptorImpl
{
    CScript m_script;

protected:
    std::string ToStringExtra() const override { return HexStr(std::span<const uint8_t>{m_script.data(), m_script.size()}); }

public:
    explicit RawDescriptor(CScript script) : DescriptorImpl{"raw", {}}, m_script{std::move(script)} {}
};

std::unique_ptr<Descriptor> InferFromScript(const CScript& script, ScriptContext ctx, const SigningProvider& /*provider*/)
{
    std::vector<std::vector<unsigned char>> solutions;
    const TxoutType type = ClassifyOutputScript(script, solutions);

    if (type == TxoutType::PUBKEY) {
        if (auto key = InferPubkey(solutions[0], ctx)) return std::make_unique<PKDescriptor>(std::move(*key));
    }
    if (type == TxoutType::MULTISIG) {
        std::vector<ConstKeyArg> keys;
        for (size_t i = 1; i + 1 < solutions.size(); ++i) {
            auto key = InferPubkey(solutions[i], ctx);
            if (!key) break;
            keys.push_back(std::move(*key));
        }
        if (keys.size() + 2 == solutions.size()) {
            return std::make_unique<MultisigDescriptor>(solutions.front()[0], std::move(keys));
        }
    }
    if (type == TxoutType::WITNESS_V1_TAPROOT) {
        // Without the tree behind it, a taproot output on a valid point is described by its output key.
        const XOnlyPubKey output_key{solutions[0]};
        if (output_key.IsFullyValid()) return std::make_unique<RawTRDescriptor>(InferXOnlyPubkey(output_key));
    }

    CTxDestination dest;
    if (ExtractDestination(script, dest) && ScriptForDestination(dest) == script) {
        return std::make_unique<AddressDescriptor>(std::move(dest));
    }
    return std::make_unique<RawDescriptor>(script);
}

} // namespace

std::string ComputeDescriptorChecksum(std::span<const char> text)
{
    uint64_t c = 1;
    int group = 0;
    int group_count = 0;
    for (const char ch : text) {
        const size_t pos = INPUT_CHARSET.find(ch);
        if (pos == std::string_view::npos) return {};
        c = ChecksumPolyMod(c, static_cast<int>(pos & 31));
        group = group * 3 + static_cast<int>(pos >> 5);
        if (++group_count == 3) {
            c = ChecksumPolyMod(c, group);
            group = 0;
            group_count = 0;
        }
    }
    if (group_count > 0) c = ChecksumPolyMod(c, group);
    for (int i = 0; i < 8; ++i) c = ChecksumPolyMod(c, 0);
    c ^= 1;

    std::string checksum(8, ' ');
    for (int i = 0; i < 8; ++i) checksum[i] = CHECKSUM_CHARSET[(c >> (5 * (7 - i))) & 31];
    return checksum;
}

std::string AppendDescriptorChecksum(std::string_view text)
{
    return std::string{text} + "#" + ComputeDescriptorChecksum(text);
}

std::unique_ptr<Descriptor> InferDescriptorForScript(const CScript& script, const SigningProvider& provider)
{
    return InferFromScript(script, ScriptContext::TOP, provider);
}
