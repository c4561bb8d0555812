#ifndef TARNWICK_CONSENSUS_MLDSA_WITNESS_H
#define TARNWICK_CONSENSUS_MLDSA_WITNESS_H

#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Witness stacks that spend ML-DSA key-hash outputs, shared by both ML-DSA kinds. A single-key
// witness is [public key, signature]; a policy witness has one item per committed key hash, each
// either empty (that key does not sign) or the public key immediately followed by its signature.

/** An ordered witness stack, item 0 first. */
using MlDsaWitnessStack = std::vector<std::vector<unsigned char>>;

/** Most keys in one policy. */
inline constexpr size_t MLDSA_MAX_POLICY_KEYS = 12;

/** One policy witness item: absent (all fields empty/false) or a key hash with its key and signature. */
struct MlDsaSlot {
    uint256 key_hash;
    bool present{false};
    std::vector<unsigned char> pubkey;
    std::vector<unsigned char> signature;
};

/** A policy witness split into slots, in stack order. */
struct MlDsaSlotList {
    std::vector<MlDsaSlot> slots;
    uint32_t present_count{0};
    bool valid{false};
};

/** Which ML-DSA witness shape a stack has. */
enum class MlDsaWitnessForm : uint8_t {
    SINGLE_KEY = 0,
    POLICY = 1,
    NEITHER = 2,
};

namespace mldsa_witness_detail {

using KeyHashFn = std::optional<uint256> (*)(std::span<const uint8_t>);
using VerifyFn = bool (*)(const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t);

/** The kind-independent rules; Kind gives the sizes, the functions its key hash and verification. */
template <typename Kind, KeyHashFn KEY_HASH, VerifyFn VERIFY>
struct Rules {
    static bool SingleKeySpend(const uint256& key_hash, const MlDsaWitnessStack& stack, const uint8_t* msg,
                               size_t msg_len)
    {
        if (stack.size() != 2) return false;
        const auto& pubkey = stack[0];
        const auto& sig = stack[1];
        if (pubkey.size() != Kind::PUBKEY_SIZE || sig.size() != Kind::SIGNATURE_SIZE) return false;
        const std::optional<uint256> hash = KEY_HASH(pubkey);
        if (!hash || *hash != key_hash) return false;
        return VERIFY(pubkey.data(), pubkey.size(), sig.data(), sig.size(), msg, msg_len);
    }

    static bool PolicySpend(uint8_t m, const uint256* key_hashes, size_t n, const MlDsaWitnessStack& stack,
                            const uint8_t* msg, size_t msg_len)
    {
        if (n < 1 || n > MLDSA_MAX_POLICY_KEYS || m == 0 || m > n) return false;
        if (key_hashes == nullptr || stack.size() != n) return false;
        for (size_t i = 1; i < n; ++i) {
            if (!(key_hashes[i - 1] < key_hashes[i])) return false;
        }
        size_t count = 0;
        for (size_t i = 0; i < n; ++i) {
            const auto& item = stack[i];
            if (item.empty()) continue;
            if (item.size() != Kind::PUBKEY_PLUS_SIG_SIZE) return false;
            const std::span<const uint8_t> pubkey{item.data(), Kind::PUBKEY_SIZE};
            const std::optional<uint256> hash = KEY_HASH(pubkey);
            if (!hash || *hash != key_hashes[i]) return false;
            if (!VERIFY(item.data(), Kind::PUBKEY_SIZE, item.data() + Kind::PUBKEY_SIZE, Kind::SIGNATURE_SIZE, msg,
                        msg_len)) {
                return false;
            }
            ++count;
        }
        return count == m;
    }

    static bool AppendSlot(MlDsaSlotList& list, const uint8_t* item, size_t item_len)
    {
        if (item == nullptr || item_len != Kind::PUBKEY_PLUS_SIG_SIZE) return false;
        const std::optional<uint256> hash = KEY_HASH(std::span<const uint8_t>{item, Kind::PUBKEY_SIZE});
        if (!hash) return false;
        MlDsaSlot slot;
        slot.key_hash = *hash;
        slot.present = true;
        slot.pubkey.assign(item, item + Kind::PUBKEY_SIZE);
        slot.signature.assign(item + Kind::PUBKEY_SIZE, item + item_len);
        list.slots.push_back(std::move(slot));
        ++list.present_count;
        return true;
    }

    static MlDsaSlotList PubKeysFromBytes(const MlDsaWitnessStack& stack)
    {
        MlDsaSlotList list;
        for (const auto& item : stack) {
            if (item.empty()) {
                list.slots.emplace_back();
                continue;
            }
            if (!AppendSlot(list, item.data(), item.size())) return list;
        }
        list.valid = !list.slots.empty() && list.slots.size() <= MLDSA_MAX_POLICY_KEYS;
        return list;
    }

    static MlDsaWitnessForm WitnessForm(const MlDsaWitnessStack& stack)
    {
        if (stack.size() == 2 && stack[0].size() == Kind::PUBKEY_SIZE && stack[1].size() == Kind::SIGNATURE_SIZE) {
            return MlDsaWitnessForm::SINGLE_KEY;
        }
        return PubKeysFromBytes(stack).valid ? MlDsaWitnessForm::POLICY : MlDsaWitnessForm::NEITHER;
    }
};

} // namespace mldsa_witness_detail

#endif // TARNWICK_CONSENSUS_MLDSA_WITNESS_H
