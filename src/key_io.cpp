/*
 * Turns destinations, private keys and extended keys into text and back. Address decoding goes
 * through DecodeAddressDetailed, which looks at the front of the text and hands it to the Base58
 * or the Bech32 decoder; the other address decoding functions wrap it, filling in the selected
 * network or dropping the error text. The functions for private and extended keys read Params()
 * themselves, so a network must be selected before they are called. Decoders report bad text
 * through their result, a CNoDestination or an invalid key. The byte vectors that carry private
 * key material are wiped before the function returns.
 */
#include <key_io.h>

#include <base58.h>
#include <bech32.h>
#include <chainparams.h>
#include <consensus/params.h>
#include <crypto/cleanse.h>
#include <script/modernsig.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <type_traits>
#include <variant>

namespace {

/** Payload bound of a Base58Check address: a 1-byte prefix and a 20-byte hash. */
constexpr int BASE58_ADDRESS_MAX = 21;
/** Bound for the plain decoding that only chooses the message when the checksummed one fails. */
constexpr int BASE58_ADDRESS_PROBE_MAX = 100;
// A 1-byte prefix, the 32 secret bytes and the optional flag byte of a compressed key: 1 + 32 + 1.
constexpr int WIF_MAX = 34;
// A 4-byte prefix and the 74 bytes of an encoded extended key.
constexpr int EXTKEY_MAX = 78;
/** Decoder and error locator limits of address texts; the former fits the longest ML-DSA address. */
constexpr size_t BECH32_ADDRESS_LIMIT = 700;
constexpr size_t BECH32_LOCATOR_LIMIT = 90;
/** The largest policy script (12 key hashes); every valid ML-DSA script fits. */
constexpr size_t MODERN_ADDRESS_MAX_SCRIPT = 401;

// Puts the version in front as a symbol of its own and regroups the bytes into 5-bit symbols, the
// last one padded with zero bits. A 20-byte hash is 160 bits, so 32 symbols and 33 with the
// version; a 32-byte program gives 52 and 53.
std::vector<uint8_t> ToSymbols(unsigned int version, std::span<const unsigned char> bytes)
{
    std::vector<uint8_t> data{static_cast<uint8_t>(version)};
    data.reserve(1 + (bytes.size() * 8 + 4) / 5);
    bech32::ConvertBits<8, 5, true>(data, bytes);
    return data;
}

// The size test comes first because std::equal reads as many bytes of data as the prefix has.
bool StartsWith(const std::vector<unsigned char>& data, const std::vector<unsigned char>& prefix)
{
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

bool TaprootNeverActive(const CChainParams& params)
{
    return params.GetConsensus().deployments[Consensus::DEPLOYMENT_TAPROOT].nStartTime ==
           Consensus::VersionBitsDeployment::NEVER_ACTIVE;
}

// The prefix is copied out of the chain parameters, so appending the body leaves them unchanged.
std::string EncodeWithPrefix(const CChainParams& params, CChainParams::Base58PrefixType type,
                             std::span<const unsigned char> body)
{
    std::vector<unsigned char> data = params.Base58Prefix(type);
    data.insert(data.end(), body.begin(), body.end());
    return EncodeBase58WithChecksum(data);
}

// Picks the encoding by destination type at compile time. An empty string means that the
// destination has no address form. The static_assert in the last branch stops the build when a new
// destination type is added without deciding here how it is written.
std::string EncodeDestination(const CTxDestination& dest, const CChainParams& params)
{
    return std::visit(
        [&](const auto& d) -> std::string {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, PKHash>) {
                return EncodeWithPrefix(params, CChainParams::PUBKEY_HASH_PREFIX, {d.data(), d.size()});
            } else if constexpr (std::is_same_v<T, ScriptHash>) {
                return EncodeWithPrefix(params, CChainParams::SCRIPT_HASH_PREFIX, {d.data(), d.size()});
            } else if constexpr (std::is_same_v<T, WitnessV0KeyHash> || std::is_same_v<T, WitnessV0ScriptHash>) {
                return bech32::Encode(bech32::Encoding::BECH32, params.Bech32Hrp(), ToSymbols(0, {d.data(), d.size()}));
            } else if constexpr (std::is_same_v<T, WitnessV1Taproot>) {
                return bech32::Encode(bech32::Encoding::BECH32M, params.Bech32Hrp(), ToSymbols(1, {d.begin(), d.end()}));
            } else if constexpr (std::is_same_v<T, PayToAnchor> || std::is_same_v<T, WitnessUnknown>) {
                const unsigned int version = d.GetWitnessVersion();
                const auto& program = d.GetWitnessProgram();
                // The same limits as in DecodeBech32Address: versions 1 to 16 and programs of 2 to
                // 40 bytes. Version 0 is refused because this branch writes the Bech32m checksum,
                // which the decoder does not accept for version 0.
                if (version < 1 || version > 16 || program.size() < 2 || program.size() > 40) return {};
                return bech32::Encode(bech32::Encoding::BECH32M, params.Bech32Hrp(), ToSymbols(version, program));
            } else if constexpr (std::is_same_v<T, ModernSigDestination>) {
                const CScript& script = d.GetScript();
                // The decoder makes the same two tests, so a script refused here would not be
                // recognised when read back either. At the limit, 401 bytes are 3208 bits or 642
                // symbols, which with separator, checksum and a short prefix stays below
                // BECH32_ADDRESS_LIMIT.
                if (script.size() > MODERN_ADDRESS_MAX_SCRIPT || !IsKnownModernScript(script)) return {};
                // The whole script, with no witness-version symbol in front.
                std::vector<uint8_t> data;
                bech32::ConvertBits<8, 5, true>(data, std::span<const unsigned char>{script.data(), script.size()});
                return bech32::Encode(bech32::Encoding::BECH32, params.Bech32Hrp(), data);
            } else {
                static_assert(std::is_same_v<T, CNoDestination> || std::is_same_v<T, PubKeyDestination>);
                return {};
            }
        },
        dest);
}

CTxDestination DecodeBase58Address(const std::string& str, const CChainParams& params, std::string& error_msg)
{
    std::vector<unsigned char> data;
    // A payload above 21 bytes fails here even when its checksum is right, which is why the
    // message chosen further down speaks of checksum or length.
    if (DecodeBase58WithChecksum(str, data, BASE58_ADDRESS_MAX)) {
        const auto& pkh_prefix = params.Base58Prefix(CChainParams::PUBKEY_HASH_PREFIX);
        const auto& sh_prefix = params.Base58Prefix(CChainParams::SCRIPT_HASH_PREFIX);
        // The length must match exactly: with a 1-byte prefix only a 21-byte payload is a hash
        // address. The prefix alone would also accept a truncated hash.
        if (data.size() == pkh_prefix.size() + 20 && StartsWith(data, pkh_prefix)) {
            return PKHash(uint160(std::span<const unsigned char>{data}.subspan(pkh_prefix.size())));
        }
        if (data.size() == sh_prefix.size() + 20 && StartsWith(data, sh_prefix)) {
            return ScriptHash(uint160(std::span<const unsigned char>{data}.subspan(sh_prefix.size())));
        }
        // The checksum was right and the prefix is known, so only the length can be wrong.
        if (StartsWith(data, pkh_prefix) || StartsWith(data, sh_prefix)) {
            error_msg = "Invalid length for Base58 address (P2PKH or P2SH)";
        } else {
            error_msg = "Invalid or unsupported Base58-encoded address.";
        }
        return CNoDestination();
    }
    // The text is already refused at this point. Plain decoding only tells a damaged Base58
    // address from text that is not Base58 at all.
    if (DecodeBase58(str, data, BASE58_ADDRESS_PROBE_MAX)) {
        error_msg = "Invalid checksum or length of Base58 address (P2PKH or P2SH)";
    } else {
        error_msg = "Invalid or unsupported Segwit (Bech32) or Base58 encoding.";
    }
    return CNoDestination();
}

CTxDestination DecodeBech32Address(const std::string& str, const CChainParams& params, std::string& error_msg,
                                   std::vector<int>* error_locations)
{
    const auto dec = bech32::Decode(str, BECH32_ADDRESS_LIMIT);
    if (dec.encoding != bech32::Encoding::BECH32 && dec.encoding != bech32::Encoding::BECH32M) {
        // Decoding gives no position for a mistake, so the text is searched a second time for the
        // characters to report.
        auto [message, positions] = bech32::FindErrors(str, BECH32_LOCATOR_LIMIT);
        error_msg = std::move(message);
        if (error_locations) *error_locations = std::move(positions);
        return CNoDestination();
    }
    if (dec.data.empty()) {
        error_msg = "Empty Bech32 data section";
        return CNoDestination();
    }
    if (dec.hrp != params.Bech32Hrp()) {
        error_msg = strprintf("Invalid or unsupported prefix for Segwit (Bech32) address (expected %s, got %s).",
                              params.Bech32Hrp(), dec.hrp);
        return CNoDestination();
    }

    // An ML-DSA address carries the whole output script, under either checksum.
    {
        std::vector<uint8_t> bytes;
        // All symbols are regrouped, the first included, since such an address has no version
        // symbol. Regrouping alone proves little: a version symbol and a 32-byte program are 53
        // symbols or 265 bits, which also hold 33 whole bytes. IsKnownModernScript decides, and a
        // text it does not know goes on as a witness address.
        if (bech32::ConvertBits<5, 8, false>(bytes, dec.data) && bytes.size() <= MODERN_ADDRESS_MAX_SCRIPT) {
            const CScript script(bytes.begin(), bytes.end());
            if (IsKnownModernScript(script)) return ModernSigDestination(script);
        }
    }

    // A symbol has five bits, so the version can be anything from 0 to 31; values above 16 are
    // refused further down.
    const unsigned int version = dec.data[0];
    if (version == 0 && dec.encoding != bech32::Encoding::BECH32) {
        error_msg = "Version 0 witness address must use Bech32 checksum";
        return CNoDestination();
    }
    if (version != 0 && dec.encoding != bech32::Encoding::BECH32M) {
        error_msg = "Version 1+ witness address must use Bech32m checksum";
        return CNoDestination();
    }
    // Applies to every version from 1 up, not only to Taproot outputs. It stands after the ML-DSA
    // case, which is therefore accepted on such a chain too.
    if (version != 0 && TaprootNeverActive(params)) {
        error_msg = "Bech32m / Taproot addresses are not valid on this chain.";
        return CNoDestination();
    }

    std::vector<unsigned char> program;
    // Skipping the version symbol needs at least one symbol, which the test for an empty data
    // section has ensured.
    if (!bech32::ConvertBits<5, 8, false>(program, std::span<const uint8_t>{dec.data}.subspan(1))) {
        error_msg = "Invalid padding in Bech32 data section";
        return CNoDestination();
    }
    const char* size_word = program.size() == 1 ? "byte" : "bytes";

    if (version == 0) {
        if (program.size() == 20) return WitnessV0KeyHash(uint160(program));
        if (program.size() == 32) return WitnessV0ScriptHash(uint256(program));
        error_msg = strprintf("Invalid Bech32 v0 address program size (%d %s), per VEP141", program.size(), size_word);
        return CNoDestination();
    }
    // Version 1 with another length is no error: a 33-byte program, for instance, ends as
    // WitnessUnknown.
    if (version == 1 && program.size() == 32) return WitnessV1Taproot(XOnlyPubKey(program));
    // Has to come before the general return, which would otherwise hand out an anchor program as
    // WitnessUnknown.
    if (CScript::IsPayToAnchorProgram(static_cast<int>(version), program)) return PayToAnchor();
    if (version > 16) {
        error_msg = "Invalid Bech32 address witness version";
        return CNoDestination();
    }
    if (program.size() < 2 || program.size() > 40) {
        error_msg = strprintf("Invalid Bech32 address program size (%d %s)", program.size(), size_word);
        return CNoDestination();
    }
    return WitnessUnknown(version, program);
}

} // namespace

// With a 1-byte prefix the payload is 33 bytes for an uncompressed key, or 34 with a last byte of
// 1 for a compressed one. A 34-byte payload ending in any other value leaves the key invalid, as
// does a secret that SetSecret refuses.
CKey DecodeSecret(const std::string& str)
{
    CKey key;
    std::vector<unsigned char> data;
    if (DecodeBase58WithChecksum(str, data, WIF_MAX)) {
        const auto& prefix = Params().Base58Prefix(CChainParams::SECRET_KEY_PREFIX);
        const bool plain = data.size() == prefix.size() + 32;
        const bool compressed = data.size() == prefix.size() + 33 && data.back() == 1;
        if ((plain || compressed) && StartsWith(data, prefix)) {
            key.SetSecret(std::span<const unsigned char>{data}.subspan(prefix.size(), 32), compressed);
        }
    }
    // Reached on every outcome, so key bytes are wiped also when the prefix or the length was
    // wrong.
    if (!data.empty()) CleanseMemory(data.data(), data.size());
    return key;
}

std::string EncodeSecret(const CKey& key)
{
    Assert(key.IsValid());
    const auto& prefix = Params().Base58Prefix(CChainParams::SECRET_KEY_PREFIX);
    // Reserved up front so that no reallocation leaves an unwiped copy of the secret.
    std::vector<unsigned char> data;
    data.reserve(prefix.size() + 33);
    data.assign(prefix.begin(), prefix.end());
    data.insert(data.end(), key.begin(), key.end());
    if (key.IsCompressed()) data.push_back(1);
    std::string ret = EncodeBase58WithChecksum(data);
    CleanseMemory(data.data(), data.size());
    return ret;
}

CExtPubKey DecodeExtendedPubKey(const std::string& str)
{
    CExtPubKey key;
    std::vector<unsigned char> data;
    if (DecodeBase58WithChecksum(str, data, EXTKEY_MAX)) {
        const auto& prefix = Params().Base58Prefix(CChainParams::EXT_PUBKEY_PREFIX);
        // Decode takes a bare pointer and reads 74 bytes from it, so the exact length has to be
        // established first.
        if (data.size() == VEP32_EXTKEY_SIZE + prefix.size() && StartsWith(data, prefix)) {
            key.Decode(data.data() + prefix.size());
        }
    }
    return key;
}

std::string EncodeExtendedPubKey(const CExtPubKey& key)
{
    std::vector<unsigned char> data = Params().Base58Prefix(CChainParams::EXT_PUBKEY_PREFIX);
    const size_t size = data.size();
    // Makes room behind the prefix for Encode to write in place.
    data.resize(size + VEP32_EXTKEY_SIZE);
    key.Encode(data.data() + size);
    return EncodeBase58WithChecksum(data);
}

CExtKey DecodeExtendedKey(const std::string& str)
{
    CExtKey key;
    std::vector<unsigned char> data;
    if (DecodeBase58WithChecksum(str, data, EXTKEY_MAX)) {
        const auto& prefix = Params().Base58Prefix(CChainParams::EXT_SECRETKEY_PREFIX);
        if (data.size() == VEP32_EXTKEY_SIZE + prefix.size() && StartsWith(data, prefix)) {
            key.Decode(data.data() + prefix.size());
        }
    }
    if (!data.empty()) CleanseMemory(data.data(), data.size());
    return key;
}

std::string EncodeExtendedKey(const CExtKey& key)
{
    std::vector<unsigned char> data = Params().Base58Prefix(CChainParams::EXT_SECRETKEY_PREFIX);
    const size_t size = data.size();
    // The vector takes its full size before the secret is written. Growing it afterwards could
    // move the contents and leave key bytes in the released block, out of reach of the wipe below.
    data.resize(size + VEP32_EXTKEY_SIZE);
    key.Encode(data.data() + size);
    std::string ret = EncodeBase58WithChecksum(data);
    CleanseMemory(data.data(), data.size());
    return ret;
}

std::string EncodeAddress(const CTxDestination& dest) { return EncodeDestination(dest, Params()); }

// error_locations is written only when the Bech32 text itself fails to decode. Every other outcome
// leaves the caller's vector as it was, so its content means nothing without looking at the
// result.
CTxDestination DecodeAddressDetailed(const std::string& str, const CChainParams& params, std::string& error_msg,
                                     std::vector<int>* error_locations)
{
    error_msg.clear();
    const std::string& hrp = params.Bech32Hrp();
    // Only the letters of the prefix are compared, in lower case, so an address written in
    // capitals takes the Bech32 path too. A text shorter than the prefix goes to the Base58
    // decoder.
    const bool is_bech32 = str.size() >= hrp.size() && ToLowerAscii(std::string_view{str}.substr(0, hrp.size())) == hrp;
    if (!is_bech32) return DecodeBase58Address(str, params, error_msg);
    return DecodeBech32Address(str, params, error_msg, error_locations);
}

CTxDestination DecodeAddressWithError(const std::string& str, std::string& error_msg, std::vector<int>* error_locations)
{
    return DecodeAddressDetailed(str, Params(), error_msg, error_locations);
}

CTxDestination DecodeAddress(const std::string& str)
{
    std::string error_msg;
    return DecodeAddressWithError(str, error_msg);
}

bool IsValidAddressForChain(const std::string& str, const CChainParams& params)
{
    std::string error_msg;
    return IsValidDestination(DecodeAddressDetailed(str, params, error_msg));
}

bool IsValidAddress(const std::string& str) { return IsValidAddressForChain(str, Params()); }
