#include <consensus/mldsa87_spend.h>

#include <crypto/blake2b.h>
#include <crypto/mldsa.h>
#include <script/modernsig.h>
#include <util/check.h>

#include <cstring>
#include <vector>

namespace {
using Kind = Consensus::MlDsa87Kind;
static_assert(Kind::PUBKEY_SIZE == MLDSA87_PUBLICKEY_BYTES && Kind::SECRET_KEY_SIZE == MLDSA87_SECRETKEY_BYTES &&
              Kind::SIGNATURE_SIZE == MLDSA87_SIGNATURE_BYTES);
using Rules = mldsa_witness_detail::Rules<Kind, &MlDsa87TaggedKeyHash, &MlDsa87VerifyWithContext>;
} // namespace

namespace Consensus {

bool MlDsa87KeyFromSeed(const uint8_t* seed, size_t seed_len, uint8_t* key_out)
{
    if (seed == nullptr || seed_len != Kind::SEED_SIZE) return false;
    SetPresetRandomness(seed, seed_len);
    const int ret = MlDsa87GenerateKeyPair(key_out, key_out + Kind::PUBKEY_SIZE);
    const uint64_t unread = PresetRandomRemaining();
    SetPresetRandomness(nullptr, 0);
    return ret == 0 && unread == 0;
}

bool MlDsa87Sign(const uint8_t* key, const uint8_t* msg, size_t msg_len, uint8_t* sig_out, size_t sig_len)
{
    if (sig_len != Kind::SIGNATURE_SIZE) return false;
    size_t written = 0;
    const int ret = MlDsa87CreateSignature(sig_out, &written, msg, msg_len, reinterpret_cast<const uint8_t*>(MLDSA_CONTEXT),
                                           MLDSA_CONTEXT_SIZE, key + Kind::PUBKEY_SIZE);
    return ret == 0 && written == Kind::SIGNATURE_SIZE;
}

bool MlDsa87Verify(const uint8_t* pubkey, size_t pubkey_len, const uint8_t* sig, size_t sig_len, const uint8_t* msg,
                   size_t msg_len)
{
    return MlDsa87VerifyWithContext(pubkey, pubkey_len, sig, sig_len, msg, msg_len);
}

uint256 MlDsa87KeyHash(std::span<const uint8_t> pubkey)
{
    const std::optional<uint256> hash = MlDsa87TaggedKeyHash(pubkey);
    Assert(hash.has_value());
    return *hash;
}

uint256 MlDsa87PubKeyHash(std::span<const uint8_t> pubkey) { return MlDsa87KeyHash(pubkey); }

bool MlDsa87VerifySingleKeySpend(const uint256& key_hash, const MlDsaWitnessStack& stack, const uint8_t* msg,
                                  size_t msg_len)
{
    return Rules::SingleKeySpend(key_hash, stack, msg, msg_len);
}

bool MlDsa87VerifyPolicySpend(uint8_t m, const uint256* key_hashes, size_t n, const MlDsaWitnessStack& stack,
                              const uint8_t* msg, size_t msg_len)
{
    return Rules::PolicySpend(m, key_hashes, n, stack, msg, msg_len);
}

bool MlDsa87AppendSlot(MlDsaSlotList& list, const uint8_t* item, size_t item_len)
{
    return Rules::AppendSlot(list, item, item_len);
}

MlDsaWitnessForm MlDsa87WitnessForm(const MlDsaWitnessStack& stack) { return Rules::WitnessForm(stack); }

std::optional<CScript> MlDsa87PolicyScript(uint8_t m, const uint256* key_hashes, size_t n)
{
    if (key_hashes == nullptr && n != 0) return std::nullopt;
    const std::vector<uint256> hashes(key_hashes, key_hashes + n);
    return ModernPolicyScript(m, hashes, MODERN_SCRIPT_VERSION, Kind::KIND_BYTE);
}

} // namespace Consensus

bool MlDsa87VerifyWithContext(const uint8_t* pubkey, size_t pubkey_len, const uint8_t* sig, size_t sig_len,
                              const uint8_t* msg, size_t msg_len)
{
    if (sig_len != Kind::SIGNATURE_SIZE || pubkey_len != Kind::PUBKEY_SIZE) return false;
    return MlDsa87CheckSignature(sig, sig_len, msg, msg_len, reinterpret_cast<const uint8_t*>(Consensus::MLDSA_CONTEXT),
                                 Consensus::MLDSA_CONTEXT_SIZE, pubkey) == 0;
}

std::optional<uint256> MlDsa87TaggedKeyHash(std::span<const uint8_t> pubkey)
{
    if (pubkey.size() != Kind::PUBKEY_SIZE) return std::nullopt;
    constexpr size_t TAG_SIZE = sizeof(Kind::KEY_HASH_TAG) - 1;
    uint8_t preimage[1 + TAG_SIZE + Kind::PUBKEY_SIZE];
    preimage[0] = TAG_SIZE;
    std::memcpy(preimage + 1, Kind::KEY_HASH_TAG, TAG_SIZE);
    std::memcpy(preimage + 1 + TAG_SIZE, pubkey.data(), pubkey.size());
    uint8_t digest[32];
    if (blake2b_nokey(digest, sizeof(digest), preimage, sizeof(preimage)) != 0) return std::nullopt;
    return uint256{std::span<const uint8_t>{digest}};
}

MlDsaSlotList MlDsa87PubKeysFromBytes(const MlDsaWitnessStack& stack) { return Rules::PubKeysFromBytes(stack); }
