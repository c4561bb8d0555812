#include <consensus/keyhash_spend.h>

#include <hash.h>
#include <pubkey.h>
#include <script/interpreter.h>

#include <span>

namespace {

constexpr size_t MIN_SIG_ITEM_SIZE = 9;
constexpr size_t MAX_SIG_ITEM_SIZE = 73;
constexpr size_t COMPRESSED_KEY_SIZE = 33;

// Strict encoding and strict DER; the unified bit of the hash type is allowed. Low S is not required.
constexpr uint32_t SIG_ENCODING_FLAGS =
    SCRIPT_VERIFY_STRICT_ENCODING | SCRIPT_VERIFY_DER_SIGNATURES | SCRIPT_VERIFY_HARDFORK;
static_assert(SIG_ENCODING_FLAGS == 0x400006);

} // namespace

bool IsKeyHashWitnessStack(const std::vector<std::vector<unsigned char>>& stack)
{
    if (stack.size() != 2) return false;
    const auto& sig = stack[0];
    return stack[1].size() == COMPRESSED_KEY_SIZE && sig.size() >= MIN_SIG_ITEM_SIZE &&
           sig.size() <= MAX_SIG_ITEM_SIZE && sig.back() == KEYHASH_SPEND_HASH_TYPE;
}

std::optional<KeyHashWitnessSignature> CheckKeyHashWitnessShape(const uint160& key_hash,
                                                                const std::vector<std::vector<unsigned char>>& stack,
                                                                const uint8_t* hash, size_t hash_len)
{
    if (!IsKeyHashWitnessStack(stack) || hash == nullptr || hash_len != uint256::size()) return std::nullopt;
    const auto& sig = stack[0];
    const auto& key_bytes = stack[1];

    CPubKey pubkey{std::span<const unsigned char>{key_bytes}};
    // Verify parses the key, so a point off the curve fails there; parsing it here too would
    // double the cost of the most common spend.
    if (!pubkey.IsValid() || !pubkey.IsCompressed()) return std::nullopt;
    if (Hash160(key_bytes) != key_hash) return std::nullopt;

    ScriptError encoding_error;
    if (!CheckEcdsaSigEncoding(sig, SIG_ENCODING_FLAGS, &encoding_error)) return std::nullopt;

    return KeyHashWitnessSignature{std::move(pubkey), std::vector<unsigned char>(sig.begin(), sig.end() - 1),
                                   uint256{std::span<const unsigned char>{hash, uint256::size()}}};
}

bool VerifyKeyHashWitness(const uint160& key_hash, const std::vector<std::vector<unsigned char>>& stack,
                          const uint8_t* hash, size_t hash_len)
{
    const auto checked{CheckKeyHashWitnessShape(key_hash, stack, hash, hash_len)};
    return checked && checked->pubkey.Verify(checked->message, checked->der);
}
