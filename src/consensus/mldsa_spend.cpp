#include <consensus/mldsa_spend.h>

#include <consensus/mldsa_level.h>

#include <crypto/mldsa.h>
#include <script/modernsig.h>
#include <util/check.h>

#include <vector>

namespace {

/** Every operation of one level, from its kind's sizes and its algorithm entry points; the named
 *  functions below forward to the level's instance. */
template <typename Kind, mldsa_level_detail::GenerateFn GENERATE, mldsa_level_detail::CreateFn CREATE,
          mldsa_level_detail::CheckFn CHECK>
struct MlDsaSpendLevel {
    static bool VerifyWithContext(const uint8_t* pubkey, size_t pubkey_len, const uint8_t* sig, size_t sig_len,
                                  const uint8_t* msg, size_t msg_len)
    {
        return mldsa_level_detail::VerifyWithContext<Kind>(CHECK, pubkey, pubkey_len, sig, sig_len, msg, msg_len);
    }
    static std::optional<uint256> TaggedKeyHash(std::span<const uint8_t> pubkey)
    {
        return mldsa_level_detail::TaggedKeyHash<Kind>(pubkey);
    }
    using Rules = mldsa_witness_detail::Rules<Kind, &TaggedKeyHash, &VerifyWithContext>;

    static bool KeyFromSeed(const uint8_t* seed, size_t seed_len, uint8_t* key_out)
    {
        return mldsa_level_detail::KeyFromSeed<Kind>(GENERATE, seed, seed_len, key_out);
    }
    static bool Sign(const uint8_t* key, const uint8_t* msg, size_t msg_len, uint8_t* sig_out, size_t sig_len)
    {
        return mldsa_level_detail::Sign<Kind>(CREATE, key, msg, msg_len, sig_out, sig_len);
    }
    static uint256 KeyHash(std::span<const uint8_t> pubkey)
    {
        const std::optional<uint256> hash = TaggedKeyHash(pubkey);
        Assert(hash.has_value());
        return *hash;
    }
    static std::optional<CScript> PolicyScript(uint8_t m, const uint256* key_hashes, size_t n)
    {
        if (key_hashes == nullptr && n != 0) return std::nullopt;
        const std::vector<uint256> hashes(key_hashes, key_hashes + n);
        return ModernPolicyScript(m, hashes, MODERN_SCRIPT_VERSION, Kind::KIND_BYTE);
    }
};

using Level44 = MlDsaSpendLevel<Consensus::MlDsa44Kind, MlDsa44GenerateKeyPair, MlDsa44CreateSignature,
                                MlDsa44CheckSignature>;
using Level87 = MlDsaSpendLevel<Consensus::MlDsa87Kind, MlDsa87GenerateKeyPair, MlDsa87CreateSignature,
                                MlDsa87CheckSignature>;

static_assert(Consensus::MlDsa44Kind::PUBKEY_SIZE == MLDSA44_PUBLICKEY_BYTES &&
              Consensus::MlDsa44Kind::SECRET_KEY_SIZE == MLDSA44_SECRETKEY_BYTES &&
              Consensus::MlDsa44Kind::SIGNATURE_SIZE == MLDSA44_SIGNATURE_BYTES);
static_assert(Consensus::MlDsa87Kind::PUBKEY_SIZE == MLDSA87_PUBLICKEY_BYTES &&
              Consensus::MlDsa87Kind::SECRET_KEY_SIZE == MLDSA87_SECRETKEY_BYTES &&
              Consensus::MlDsa87Kind::SIGNATURE_SIZE == MLDSA87_SIGNATURE_BYTES);

} // namespace

namespace Consensus {

bool MlDsa44KeyFromSeed(const uint8_t* seed, size_t seed_len, uint8_t* key_out)
{
    return Level44::KeyFromSeed(seed, seed_len, key_out);
}
bool MlDsa87KeyFromSeed(const uint8_t* seed, size_t seed_len, uint8_t* key_out)
{
    return Level87::KeyFromSeed(seed, seed_len, key_out);
}

bool MlDsa44Sign(const uint8_t* key, const uint8_t* msg, size_t msg_len, uint8_t* sig_out, size_t sig_len)
{
    return Level44::Sign(key, msg, msg_len, sig_out, sig_len);
}
bool MlDsa87Sign(const uint8_t* key, const uint8_t* msg, size_t msg_len, uint8_t* sig_out, size_t sig_len)
{
    return Level87::Sign(key, msg, msg_len, sig_out, sig_len);
}

bool MlDsa44Verify(const uint8_t* pubkey, size_t pubkey_len, const uint8_t* sig, size_t sig_len, const uint8_t* msg,
                   size_t msg_len)
{
    return Level44::VerifyWithContext(pubkey, pubkey_len, sig, sig_len, msg, msg_len);
}
bool MlDsa87Verify(const uint8_t* pubkey, size_t pubkey_len, const uint8_t* sig, size_t sig_len, const uint8_t* msg,
                   size_t msg_len)
{
    return Level87::VerifyWithContext(pubkey, pubkey_len, sig, sig_len, msg, msg_len);
}

uint256 MlDsa44KeyHash(std::span<const uint8_t> pubkey) { return Level44::KeyHash(pubkey); }
uint256 MlDsa87KeyHash(std::span<const uint8_t> pubkey) { return Level87::KeyHash(pubkey); }
uint256 MlDsa44PubKeyHash(std::span<const uint8_t> pubkey) { return Level44::KeyHash(pubkey); }
uint256 MlDsa87PubKeyHash(std::span<const uint8_t> pubkey) { return Level87::KeyHash(pubkey); }

bool MlDsa44VerifySingleKeySpend(const uint256& key_hash, const MlDsaWitnessStack& stack, const uint8_t* msg,
                                  size_t msg_len)
{
    return Level44::Rules::SingleKeySpend(key_hash, stack, msg, msg_len);
}
bool MlDsa87VerifySingleKeySpend(const uint256& key_hash, const MlDsaWitnessStack& stack, const uint8_t* msg,
                                  size_t msg_len)
{
    return Level87::Rules::SingleKeySpend(key_hash, stack, msg, msg_len);
}

bool MlDsa44VerifyPolicySpend(uint8_t m, const uint256* key_hashes, size_t n, const MlDsaWitnessStack& stack,
                              const uint8_t* msg, size_t msg_len)
{
    return Level44::Rules::PolicySpend(m, key_hashes, n, stack, msg, msg_len);
}
bool MlDsa87VerifyPolicySpend(uint8_t m, const uint256* key_hashes, size_t n, const MlDsaWitnessStack& stack,
                              const uint8_t* msg, size_t msg_len)
{
    return Level87::Rules::PolicySpend(m, key_hashes, n, stack, msg, msg_len);
}

bool MlDsa44AppendSlot(MlDsaSlotList& list, const uint8_t* item, size_t item_len)
{
    return Level44::Rules::AppendSlot(list, item, item_len);
}
bool MlDsa87AppendSlot(MlDsaSlotList& list, const uint8_t* item, size_t item_len)
{
    return Level87::Rules::AppendSlot(list, item, item_len);
}

MlDsaWitnessForm MlDsa44WitnessForm(const MlDsaWitnessStack& stack) { return Level44::Rules::WitnessForm(stack); }
MlDsaWitnessForm MlDsa87WitnessForm(const MlDsaWitnessStack& stack) { return Level87::Rules::WitnessForm(stack); }

std::optional<CScript> MlDsa44PolicyScript(uint8_t m, const uint256* key_hashes, size_t n)
{
    return Level44::PolicyScript(m, key_hashes, n);
}
std::optional<CScript> MlDsa87PolicyScript(uint8_t m, const uint256* key_hashes, size_t n)
{
    return Level87::PolicyScript(m, key_hashes, n);
}

} // namespace Consensus

MlDsaSlotList MlDsa44PubKeysFromBytes(const MlDsaWitnessStack& stack) { return Level44::Rules::PubKeysFromBytes(stack); }
MlDsaSlotList MlDsa87PubKeysFromBytes(const MlDsaWitnessStack& stack) { return Level87::Rules::PubKeysFromBytes(stack); }

bool MlDsa44VerifyWithContext(const uint8_t* pubkey, size_t pubkey_len, const uint8_t* sig, size_t sig_len,
                              const uint8_t* msg, size_t msg_len)
{
    return Level44::VerifyWithContext(pubkey, pubkey_len, sig, sig_len, msg, msg_len);
}
bool MlDsa87VerifyWithContext(const uint8_t* pubkey, size_t pubkey_len, const uint8_t* sig, size_t sig_len,
                              const uint8_t* msg, size_t msg_len)
{
    return Level87::VerifyWithContext(pubkey, pubkey_len, sig, sig_len, msg, msg_len);
}

std::optional<uint256> MlDsa44TaggedKeyHash(std::span<const uint8_t> pubkey) { return Level44::TaggedKeyHash(pubkey); }
std::optional<uint256> MlDsa87TaggedKeyHash(std::span<const uint8_t> pubkey) { return Level87::TaggedKeyHash(pubkey); }
