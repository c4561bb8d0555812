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

bool VerifyKeyHashWitness(const uint160& key_hash, const std::vector<std::vector<unsigned char>>& stack,
                          const uint8_t* hash, size_t hash_len)
{
    if (!IsKeyHashWitnessStack(stack) || hash == nullptr || hash_len != uint256::size()) return false;
    const auto& sig = stack[0];
    const auto& key_bytes = stack[1];

    const CPubKey pubkey{std::span<const unsigned char>{key_bytes}};
    // Verify parses the key, so a point off the curve fails there; parsing it here too would
    // double the cost of the most common spend.
    if (!pubkey.IsValid() || !pubkey.IsCompressed()) return false;
    if (Hash160(key_bytes) != key_hash) return false;

    ScriptError encoding_error;
    if (!CheckEcdsaSigEncoding(sig, SIG_ENCODING_FLAGS, &encoding_error)) return false;

    const uint256 message{std::span<const unsigned char>{hash, uint256::size()}};
    const std::vector<unsigned char> der(sig.begin(), sig.end() - 1);
    return pubkey.Verify(message, der);
}
