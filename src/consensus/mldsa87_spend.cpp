/*
 * Binds the shared ML-DSA level templates and witness rules to the ML-DSA-87 sizes and algorithm
 * functions. Key generation, signing, verification and key hashing go to mldsa_level_detail; the
 * witness stack functions go to Rules, which takes this level's key-hash and verify functions as
 * template arguments.
 */
#include <consensus/mldsa87_spend.h>

#include <consensus/mldsa_level.h>

#include <crypto/mldsa.h>
#include <script/modernsig.h>
#include <util/check.h>

#include <vector>

namespace {
using Kind = Consensus::MlDsa87Kind;
// The templates find the secret key at offset PUBKEY_SIZE and hand keys to the algorithm functions
// without a length, so a size mismatch would misplace or overrun them.
static_assert(Kind::PUBKEY_SIZE == MLDSA87_PUBLICKEY_BYTES && Kind::SECRET_KEY_SIZE == MLDSA87_SECRETKEY_BYTES &&
              Kind::SIGNATURE_SIZE == MLDSA87_SIGNATURE_BYTES);
using Rules = mldsa_witness_detail::Rules<Kind, &MlDsa87TaggedKeyHash, &MlDsa87VerifyWithContext>;
} // namespace

namespace Consensus {

bool MlDsa87KeyFromSeed(const uint8_t* seed, size_t seed_len, uint8_t* key_out)
{
    // key_out needs room for the public key followed by the secret key. The seed replaces the
    // random bytes, and the call fails if its length is not SEED_SIZE or any of it stays unread.
    return mldsa_level_detail::KeyFromSeed<Kind>(MlDsa87GenerateKeyPair, seed, seed_len, key_out);
}

bool MlDsa87Sign(const uint8_t* key, const uint8_t* msg, size_t msg_len, uint8_t* sig_out, size_t sig_len)
{
    // key is the whole pair as MlDsa87KeyFromSeed writes it; the secret key is read from behind
    // the public one.
    return mldsa_level_detail::Sign<Kind>(MlDsa87CreateSignature, key, msg, msg_len, sig_out, sig_len);
}

bool MlDsa87Verify(const uint8_t* pubkey, size_t pubkey_len, const uint8_t* sig, size_t sig_len, const uint8_t* msg,
                   size_t msg_len)
{
    return MlDsa87VerifyWithContext(pubkey, pubkey_len, sig, sig_len, msg, msg_len);
}

uint256 MlDsa87KeyHash(std::span<const uint8_t> pubkey)
{
    const std::optional<uint256> hash = MlDsa87TaggedKeyHash(pubkey);
    // A wrong-size key has no hash and stops the program here, whereas MlDsa87TaggedKeyHash
    // reports it as nullopt.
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
    // The context is the one MlDsa87Sign uses, so a signature made under a different context does
    // not verify.
    return mldsa_level_detail::VerifyWithContext<Kind>(MlDsa87CheckSignature, pubkey, pubkey_len, sig, sig_len, msg,
                                                       msg_len);
}

std::optional<uint256> MlDsa87TaggedKeyHash(std::span<const uint8_t> pubkey)
{
    return mldsa_level_detail::TaggedKeyHash<Kind>(pubkey);
}

MlDsaSlotList MlDsa87PubKeysFromBytes(const MlDsaWitnessStack& stack) { return Rules::PubKeysFromBytes(stack); }
