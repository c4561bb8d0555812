/*
 * Exercises the spend rules for outputs that commit to key hashes, first for two ML-DSA kinds and
 * then for secp256k1 witnesses. A table of function pointers lets one set of ML-DSA cases run for
 * both kinds: keys are made from fixed seeds, sign one fixed message and are sorted by key hash,
 * because a policy accepts its hashes in strictly increasing order. These tests cover single-key
 * spends, m-of-n policy spends, the parsing of witness slots, the form decided from item sizes,
 * and the policy script. The secp256k1 part uses fixed vectors and separates the shape check on a
 * witness stack from full verification against a key hash and message hash.
 */
#include <consensus/keyhash_spend.h>
#include <consensus/mldsa_spend.h>
#include <consensus/mldsa_seed.h>
#include <consensus/mldsa_witness.h>
#include <crypto/hex_base.h>
#include <script/script.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using Stack = MlDsaWitnessStack;
using Bytes = std::vector<unsigned char>;

/** One kind's entry points, so that each table runs for both kinds. */
struct KindApi {
    const char* name;
    // The sizes also define the witness: a policy item is pk_size + sig_size bytes, while a
    // single-key spend carries the two parts as separate items.
    size_t pk_size, sig_size, sk_size;
    // Writes the public key followed by the secret key into one buffer, so the caller must provide
    // pk_size + sk_size bytes.
    bool (*key_from_seed)(const uint8_t*, size_t, uint8_t*);
    // Takes the key buffer, the message with its length, and the signature output with its length.
    bool (*sign)(const uint8_t*, const uint8_t*, size_t, uint8_t*, size_t);
    std::optional<uint256> (*tagged_hash)(std::span<const uint8_t>);
    bool (*single)(const uint256&, const Stack&, const uint8_t*, size_t);
    // Arguments are m, the key hashes with their count n, the witness stack, and the message with
    // its length.
    bool (*policy)(uint8_t, const uint256*, size_t, const Stack&, const uint8_t*, size_t);
    MlDsaSlotList (*slots)(const Stack&);
    // Adds one witness item to a slot list and returns false for a wrong size, leaving the list
    // unchanged.
    bool (*append)(MlDsaSlotList&, const uint8_t*, size_t);
    MlDsaWitnessForm (*form)(const Stack&);
    std::optional<CScript> (*policy_script)(uint8_t, const uint256*, size_t);
    // The kind's number as it shows up in the policy script.
    uint8_t type;
};

// Initialized by position, so the rows must follow the member order. The three sizes share one
// type, and the compiler would not notice if two of them were swapped. The cross-kind check below
// relies on ML-DSA-44 being at index 0 and ML-DSA-87 at index 1.
const KindApi KINDS[] = {
    {"ML-DSA-44", Consensus::MlDsa44Kind::PUBKEY_SIZE, Consensus::MlDsa44Kind::SIGNATURE_SIZE,
     Consensus::MlDsa44Kind::SECRET_KEY_SIZE, Consensus::MlDsa44KeyFromSeed, Consensus::MlDsa44Sign,
     MlDsa44TaggedKeyHash, Consensus::MlDsa44VerifySingleKeySpend, Consensus::MlDsa44VerifyPolicySpend,
     MlDsa44PubKeysFromBytes, Consensus::MlDsa44AppendSlot, Consensus::MlDsa44WitnessForm,
     Consensus::MlDsa44PolicyScript, 1},
    {"ML-DSA-87", Consensus::MlDsa87Kind::PUBKEY_SIZE, Consensus::MlDsa87Kind::SIGNATURE_SIZE,
     Consensus::MlDsa87Kind::SECRET_KEY_SIZE, Consensus::MlDsa87KeyFromSeed, Consensus::MlDsa87Sign,
     MlDsa87TaggedKeyHash, Consensus::MlDsa87VerifySingleKeySpend, Consensus::MlDsa87VerifyPolicySpend,
     MlDsa87PubKeysFromBytes, Consensus::MlDsa87AppendSlot, Consensus::MlDsa87WitnessForm,
     Consensus::MlDsa87PolicyScript, 2},
};

struct Key {
    Bytes pubkey, sig; // sig: over the test message
    uint256 hash;
    // Builds the item for one policy slot: the key directly followed by its signature, without a
    // length between them, so a parser has to split it at pk_size.
    Bytes Item() const
    {
        Bytes item = pubkey;
        item.insert(item.end(), sig.begin(), sig.end());
        return item;
    }
};

// All signatures are made over this one message, which lets a key and a signature be combined
// freely in the cases without signing again.
const Bytes MSG(32, 0x3c);

// The same seed byte gives the same key in each test. Failures are caught by assertions, because
// no case could be judged with a broken key.
Key MakeKey(const KindApi& k, uint8_t seed_byte)
{
    const Bytes seed(32, seed_byte);
    // The public key occupies the first pk_size bytes and the secret key the rest. Signing below
    // gets the whole buffer from its start, not just the secret part.
    Bytes buffer(k.pk_size + k.sk_size);
    Assert(k.key_from_seed(seed.data(), seed.size(), buffer.data()));
    Key key;
    key.pubkey.assign(buffer.begin(), buffer.begin() + k.pk_size);
    key.sig.resize(k.sig_size);
    Assert(k.sign(buffer.data(), MSG.data(), MSG.size(), key.sig.data(), key.sig.size()));
    // The hash covers the public key alone, so changing a signature does not change which slot the
    // key belongs to.
    key.hash = *k.tagged_hash(key.pubkey);
    return key;
}

/** Three keys of a kind, ordered by key hash. */
std::vector<Key> ThreeKeys(const KindApi& k)
{
    // Which seed ends up first depends on the hashes and can differ between the kinds, so tests
    // refer to keys by their sorted position.
    std::vector<Key> keys{MakeKey(k, 0x61), MakeKey(k, 0x62), MakeKey(k, 0x63)};
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.hash < b.hash; });
    return keys;
}

} // namespace

TEST(KeyHashSpendTests, MlDsaSingleKeySpend)
{
    for (const KindApi& k : KINDS) {
        SCOPED_TRACE(k.name);
        const std::vector<Key> keys = ThreeKeys(k);
        const Key& key = keys[0];
        Bytes other_msg = MSG;
        // One changed bit keeps the length at 32 and makes the signature the thing that fails.
        other_msg[31] ^= 1;
        Bytes long_sig = key.sig;
        long_sig.push_back(0);
        struct Case {
            Stack stack;
            const Bytes* msg;
            bool ok;
            const char* what;
        };
        // The stack is exactly the key, then the signature. The row with another key is correctly
        // signed over the same message, so it can fail only because its key does not hash to the
        // committed value.
        const Case cases[] = {
            {{key.pubkey, key.sig}, &MSG, true, "valid"},
            {{key.pubkey, key.sig}, &other_msg, false, "other message"},
            {{key.pubkey, key.sig, {}}, &MSG, false, "third item"},
            {{key.sig, key.pubkey}, &MSG, false, "signature first"},
            {{key.pubkey}, &MSG, false, "key only"},
            {{key.pubkey, long_sig}, &MSG, false, "signature one byte long"},
            {{keys[1].pubkey, keys[1].sig}, &MSG, false, "another key, validly signed"},
            {{key.pubkey, keys[1].sig}, &MSG, false, "another key's signature"},
            {{}, &MSG, false, "empty stack"},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(k.single(key.hash, c.stack, c.msg->data(), c.msg->size()), c.ok) << c.what;
        }
    }
    // A key of the one kind is not accepted by the other.
    const Key k44 = MakeKey(KINDS[0], 0x61);
    EXPECT_FALSE(KINDS[1].single(k44.hash, Stack{k44.pubkey, k44.sig}, MSG.data(), MSG.size()));
}

TEST(KeyHashSpendTests, MlDsaPolicySpend)
{
    for (const KindApi& k : KINDS) {
        SCOPED_TRACE(k.name);
        const std::vector<Key> keys = ThreeKeys(k);
        // Ascending because the keys were sorted; slot i of a witness answers to hash i.
        const uint256 hashes[] = {keys[0].hash, keys[1].hash, keys[2].hash};
        // E is an empty item and marks a slot whose key does not sign.
        const Bytes v0 = keys[0].Item(), v1 = keys[1].Item(), v2 = keys[2].Item(), E;
        const Bytes malformed(v1.begin(), v1.end() - 1); // one byte short of key plus signature
        Bytes bad_sig = v2;
        // The offset lies past the key, inside the signature. The size and the key hash stay
        // right, so the item gets as far as signature verification.
        bad_sig[k.pk_size + 10] ^= 0x40;

        struct Case {
            uint8_t m;
            size_t n;
            Stack stack;
            bool ok;
            const char* what;
        };
        // Exactly m slots must be filled: with m = 2 both one and three valid signatures fail. The
        // stack needs one item per hash, so an unused slot is an empty item and cannot be left
        // out. With v1 in slot 0 its hash is compared with the first key's hash and does not
        // match.
        const Case cases[] = {
            {2, 3, {E, v1, v2}, true, "empty, valid, valid"},
            {2, 3, {v0, E, v2}, true, "valid, empty, valid"},
            {2, 3, {v0, v1, v2}, false, "three valid for m = 2"},
            {2, 3, {v0, E, E}, false, "one valid for m = 2"},
            {2, 3, {v0, malformed, v2}, false, "malformed middle item"},
            {2, 3, {v0, E, bad_sig}, false, "bad signature"},
            {2, 3, {v1, E, v2}, false, "valid key in another key's slot"},
            {2, 3, {v0, v2}, false, "too few items"},
            {3, 3, {v0, v1, v2}, true, "3-of-3"},
            {1, 1, {v0}, true, "1-of-1"},
            {1, 2, {E, v1}, true, "1-of-2"},
            {0, 3, {E, E, E}, false, "m = 0"},
            {3, 2, {v0, v1}, false, "m = 3 of n = 2"},
            {1, 0, {}, false, "n = 0"},
        };
        for (const Case& c : cases) {
            // A case with n below 3 uses the first n hashes of the array.
            EXPECT_EQ(k.policy(c.m, hashes, c.n, c.stack, MSG.data(), MSG.size()), c.ok) << c.what;
        }

        // Key hashes must be strictly increasing.
        const uint256 decreasing[] = {hashes[2], hashes[1], hashes[0]};
        EXPECT_FALSE(k.policy(1, decreasing, 3, Stack{E, E, v0}, MSG.data(), MSG.size()));
        // Strictly increasing also rules out duplicates, which would otherwise let one key fill
        // two slots.
        const uint256 equal[] = {hashes[0], hashes[0]};
        EXPECT_FALSE(k.policy(1, equal, 2, Stack{v0, E}, MSG.data(), MSG.size()));

        // n = 13 is refused before any item is read, even with m satisfied.
        std::vector<uint256> thirteen;
        for (uint8_t i = 1; i <= 13; ++i) thirteen.push_back(uint256{i});
        std::sort(thirteen.begin(), thirteen.end());
        EXPECT_FALSE(k.policy(1, thirteen.data(), 13, Stack(13), MSG.data(), MSG.size()));
    }
}

TEST(KeyHashSpendTests, MlDsaPolicyWitnessSlots)
{
    for (const KindApi& k : KINDS) {
        SCOPED_TRACE(k.name);
        const std::vector<Key> keys = ThreeKeys(k);
        const Bytes v0 = keys[0].Item(), v2 = keys[2].Item(), E;

        // All 13 slots are listed although the result is invalid, so callers must look at the
        // valid flag and not at the number of slots.
        const MlDsaSlotList thirteen = k.slots(Stack(13));
        EXPECT_EQ(thirteen.slots.size(), 13u);
        EXPECT_EQ(thirteen.present_count, 0u);
        EXPECT_FALSE(thirteen.valid);

        // Valid says that the items have proper sizes and an acceptable count. It does not say
        // that anyone signed: here no slot is present.
        const MlDsaSlotList three = k.slots(Stack(3));
        EXPECT_EQ(three.slots.size(), 3u);
        EXPECT_EQ(three.present_count, 0u);
        EXPECT_TRUE(three.valid);

        EXPECT_FALSE(k.slots(Stack{}).valid);

        // Present slots carry the key hash, the key and the signature; signatures are not checked.
        Bytes wrong_sig = v2;
        // A changed last byte leaves the size as it was, and the slot is still parsed as present.
        wrong_sig.back() ^= 1;
        const MlDsaSlotList mixed = k.slots(Stack{v0, E, wrong_sig});
        ASSERT_TRUE(mixed.valid);
        ASSERT_EQ(mixed.slots.size(), 3u);
        EXPECT_EQ(mixed.present_count, 2u);
        EXPECT_TRUE(mixed.slots[0].present);
        EXPECT_EQ(mixed.slots[0].key_hash, keys[0].hash);
        EXPECT_EQ(mixed.slots[0].pubkey, keys[0].pubkey);
        EXPECT_EQ(mixed.slots[0].signature, keys[0].sig);
        EXPECT_FALSE(mixed.slots[1].present);
        // An absent slot keeps its place in the list with a zero hash and empty parts, so slot
        // indexes still line up with the policy's hashes.
        EXPECT_TRUE(mixed.slots[1].key_hash.IsNull());
        EXPECT_TRUE(mixed.slots[1].pubkey.empty());
        EXPECT_TRUE(mixed.slots[1].signature.empty());
        EXPECT_EQ(mixed.slots[2].key_hash, keys[2].hash);
        EXPECT_EQ(mixed.slots[2].signature.size(), k.sig_size);

        // A wrong-size item stops the parse; what came before stays.
        const MlDsaSlotList stopped = k.slots(Stack{E, v0, Bytes(5, 1), v2});
        EXPECT_FALSE(stopped.valid);
        EXPECT_EQ(stopped.slots.size(), 2u);
        EXPECT_EQ(stopped.present_count, 1u);

        MlDsaSlotList list;
        EXPECT_TRUE(k.append(list, v0.data(), v0.size()));
        // One byte short, then a key without signature: both calls fail and must not leave a
        // partial slot, so the counts below are still 1.
        EXPECT_FALSE(k.append(list, v0.data(), v0.size() - 1));
        EXPECT_FALSE(k.append(list, v0.data(), k.pk_size));
        EXPECT_EQ(list.slots.size(), 1u);
        EXPECT_EQ(list.present_count, 1u);
        EXPECT_EQ(list.slots[0].key_hash, keys[0].hash);
    }
}

TEST(KeyHashSpendTests, MlDsaWitnessForm)
{
    for (const KindApi& k : KINDS) {
        SCOPED_TRACE(k.name);
        const Key key = MakeKey(k, 0x71);
        const Bytes E;
        struct Case {
            Stack stack;
            MlDsaWitnessForm form;
            const char* what;
        };
        // A single-key witness is two items with the sizes of key and signature. A policy witness
        // has 1 to 12 items, each empty or pk_size + sig_size bytes. The zero-filled signature
        // shows that nothing is verified at this stage, so a form is not yet a valid spend.
        const Case cases[] = {
            {{key.pubkey, key.sig}, MlDsaWitnessForm::SINGLE_KEY, "key, signature"},
            {{key.pubkey, Bytes(k.sig_size)}, MlDsaWitnessForm::SINGLE_KEY, "sizes alone decide"},
            {{key.sig, key.pubkey}, MlDsaWitnessForm::NEITHER, "swapped"},
            {{key.Item(), E}, MlDsaWitnessForm::POLICY, "policy item and empty"},
            {{E}, MlDsaWitnessForm::POLICY, "one empty item"},
            {Stack(13), MlDsaWitnessForm::NEITHER, "thirteen empty items"},
            {{}, MlDsaWitnessForm::NEITHER, "empty stack"},
            {{key.pubkey}, MlDsaWitnessForm::NEITHER, "key alone"},
        };
        for (const Case& c : cases) EXPECT_EQ(k.form(c.stack), c.form) << c.what;
    }
}

TEST(KeyHashSpendTests, MlDsaPolicyScript)
{
    const uint256 a{1}, b{2}, c{3};
    // Given out of order to show that the function sorts by itself; the caller need not.
    const uint256 unsorted[] = {c, a, b};
    for (const KindApi& k : KINDS) {
        SCOPED_TRACE(k.name);
        const std::optional<CScript> script = k.policy_script(2, unsorted, 3);
        ASSERT_TRUE(script.has_value());
        const CScript& s = *script;
        // One byte for m, then a push byte and 32 hash bytes for each of three keys, then a 4-byte
        // tail: 1 + 99 + 4 = 104.
        ASSERT_EQ(s.size(), 1 + 33 * 3 + 4u);
        EXPECT_EQ(s[0], OP_2);
        // Sorted ascending: a, b, c.
        EXPECT_EQ(s[1], 0x20);
        // These values are stored in the first byte of each hash. The first hash starts at 2,
        // after m and a push byte, and the next ones follow at steps of 33: 35 and 68.
        EXPECT_EQ(s[2], 0x01);
        EXPECT_EQ(s[35], 0x02);
        EXPECT_EQ(s[68], 0x03);
        const std::string tail = HexStr(std::vector<unsigned char>(s.end() - 4, s.end()));
        // The first tail byte 0x53 is OP_3 for n = 3. The third one follows the kind's type
        // number, 0x51 for 1 and 0x52 for 2, and is the one difference between the two tails.
        EXPECT_EQ(tail, k.type == 1 ? "535151bc" : "535152bc");

        // The equal hashes are not neighbors in the input, so a duplicate has to be found even
        // when other hashes stand between.
        const uint256 dup[] = {a, b, a};
        EXPECT_FALSE(k.policy_script(1, dup, 3).has_value());
        EXPECT_FALSE(k.policy_script(0, unsorted, 3).has_value());
        // m = 4 with n = 3 could never be satisfied, so no script is built for it.
        EXPECT_FALSE(k.policy_script(4, unsorted, 3).has_value());
        EXPECT_FALSE(k.policy_script(1, unsorted, 0).has_value());
        std::vector<uint256> thirteen;
        for (uint8_t i = 1; i <= 13; ++i) thirteen.push_back(uint256{i});
        EXPECT_FALSE(k.policy_script(1, thirteen.data(), 13).has_value());
        // The same array with its count cut to 12 is accepted, which puts the limit between 12 and
        // 13 keys.
        EXPECT_TRUE(k.policy_script(1, thirteen.data(), 12).has_value());
    }
}

namespace {

// A compressed secp256k1 key, its HASH160, and low-S and high-S DER signatures of HASH by it, made
// with an independent implementation (RFC 6979 nonces).
constexpr const char* UNIFIED_PUBKEY = "02b73a14f0ccb8306c87a9f9bae5d5ad207955a44da26322006bbc391a48946306";
// The same point with both coordinates. Its y ends in 0x80 and is even, which is why the
// compressed form starts with 02.
constexpr const char* UNIFIED_PUBKEY_FULL =
    "04b73a14f0ccb8306c87a9f9bae5d5ad207955a44da26322006bbc391a48946306"
    "c21e3fcad552d837abe31629555fc5a0c6ac419bb6d7fc22abd49694f7119380";
constexpr const char* UNIFIED_KEYHASH = "55cccc2f74c834fdd554ae6d5b469ffee82ce5b9";
// HASH160 is taken over the serialized bytes, so one point has a different key hash for each form.
constexpr const char* UNIFIED_KEYHASH_FULL = "5a3f60c64815efa631f8d68474d14be8963c61cf";
constexpr const char* UNIFIED_HASH = "aa9cbf72c1aa2bc8f594d50db1768394530776da5ed5ea09072d28600af84601";
constexpr const char* UNIFIED_SIG_LOW_S =
    "30440220253d039d066d584fc3f8a544ff23d9bc9d5a6d00b2bbe401959ea675f3ae878402200789080a6ba60e68a935e05ae6006d32bfd3cb1928a8c884e96ab66086eaab6b";
// S is replaced by n - S, which is an equally valid ECDSA solution. Its top bit is set, so DER
// puts a zero byte in front: the S length grows from 0x20 to 0x21 and the total from 0x44 to 0x45.
constexpr const char* UNIFIED_SIG_HIGH_S =
    "30450220253d039d066d584fc3f8a544ff23d9bc9d5a6d00b2bbe401959ea675f3ae8784022100f876f7f59459f19756ca1fa519ff92cbfadb11cd869fd7b6d667a82c494b95d6";
// 0x02 followed by x = 5: no curve point has this x, and this is its HASH160.
constexpr const char* OFF_CURVE_KEY = "020000000000000000000000000000000000000000000000000000000000000005";
// Supplying the matching hash lets the witness pass the hash comparison, so that case is decided
// by the invalid point.
constexpr const char* OFF_CURVE_KEYHASH = "e6cdc3f9f50dd98b91d97087802fc8fdeaccbb51";

// Reads digits in pairs, high half first: "a4" gives 10 << 4 | 4 = 164. A single digit left over
// at the end is dropped.
Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(HexDigitValue(hex[i]) << 4 | HexDigitValue(hex[i + 1])));
    }
    return out;
}

// The temporary vector lives until the end of the full expression, long enough for the span over
// it to be read. The input must be 40 digits to fill the 20 bytes.
uint160 Hash160FromHex(const std::string& hex) { return uint160{std::span<const unsigned char>{FromHex(hex)}}; }

// In the witness the hash type is one extra byte after the DER signature, so it is the last byte
// of the item.
Bytes WithHashType(const std::string& der_hex, unsigned char hash_type)
{
    Bytes sig = FromHex(der_hex);
    sig.push_back(hash_type);
    return sig;
}

} // namespace

TEST(KeyHashSpendTests, UnifiedWitnessShape)
{
    const Bytes key = FromHex(UNIFIED_PUBKEY);
    struct Case {
        Stack stack;
        bool ok;
        const char* what;
    };
    // Fillers of 0x21 are enough here because the last byte is then the accepted hash type, while
    // the rest is not DER at all. The shape asks for a signature item of 9 to 73 bytes ending in
    // 0x21 and a 33-byte key, in that order and with nothing else.
    const Case cases[] = {
        {{Bytes(9, 0x21), key}, true, "9-byte signature item"},
        {{Bytes(73, 0x21), key}, true, "73-byte signature item"},
        {{Bytes(8, 0x21), key}, false, "8-byte signature item"},
        {{Bytes(74, 0x21), key}, false, "74-byte signature item"},
        {{WithHashType(UNIFIED_SIG_LOW_S, 0x01), key}, false, "hash type 0x01"},
        {{WithHashType(UNIFIED_SIG_LOW_S, 0xa1), key}, false, "hash type 0xa1"},
        {{WithHashType(UNIFIED_SIG_LOW_S, 0x21), FromHex(UNIFIED_PUBKEY_FULL)}, false, "65-byte key"},
        {{WithHashType(UNIFIED_SIG_LOW_S, 0x21), Bytes(32, 2)}, false, "32-byte key"},
        {{WithHashType(UNIFIED_SIG_LOW_S, 0x21)}, false, "one item"},
        {{WithHashType(UNIFIED_SIG_LOW_S, 0x21), key, {}}, false, "three items"},
        {{key, WithHashType(UNIFIED_SIG_LOW_S, 0x21)}, false, "swapped"},
    };
    for (const Case& c : cases) EXPECT_EQ(IsKeyHashWitnessStack(c.stack), c.ok) << c.what;
}

TEST(KeyHashSpendTests, UnifiedWitnessVerification)
{
    const Bytes key = FromHex(UNIFIED_PUBKEY), hash = FromHex(UNIFIED_HASH);
    const uint160 key_hash = Hash160FromHex(UNIFIED_KEYHASH);
    const Bytes sig = WithHashType(UNIFIED_SIG_LOW_S, 0x21);
    Bytes other_hash = hash;
    other_hash[0] ^= 1;
    Bytes key04 = key;
    key04[0] = 0x04;
    Bytes not_der = sig;
    not_der[0] = 0x31;
    Bytes padded = WithHashType(UNIFIED_SIG_LOW_S, 0x21);
    // Inserted before the last byte so that the hash type stays in place. The item grows from 71
    // to 72 bytes, still within the 73 allowed, and it is left to the DER parser to refuse it.
    padded.insert(padded.end() - 1, 0x00); // a byte beyond the DER length
    Bytes bad_s = sig;
    // The last byte is the hash type, so the one before it is the lowest byte of S. The DER
    // structure stays intact and the signature fails as mathematics.
    bad_s[sig.size() - 2] ^= 0x01;

    struct Case {
        uint160 key_hash;
        Stack stack;
        Bytes hash;
        bool ok;
        const char* what;
    };
    // High S is accepted here, so a spend can have two valid signature encodings. The rows with
    // the 65-byte key and the point off the curve carry the hash of exactly those bytes, which
    // keeps a hash mismatch from hiding the check they are meant for.
    const Case cases[] = {
        {key_hash, {sig, key}, hash, true, "valid"},
        {key_hash, {WithHashType(UNIFIED_SIG_HIGH_S, 0x21), key}, hash, true, "high S"},
        {key_hash, {sig, key}, other_hash, false, "other message"},
        {key_hash, {WithHashType(UNIFIED_SIG_LOW_S, 0x01), key}, hash, false, "hash type 0x01"},
        {Hash160FromHex(UNIFIED_KEYHASH_FULL), {sig, FromHex(UNIFIED_PUBKEY_FULL)}, hash, false, "65-byte key"},
        {key_hash, {sig, key04}, hash, false, "33-byte key starting 0x04"},
        {Hash160FromHex(OFF_CURVE_KEYHASH), {sig, FromHex(OFF_CURVE_KEY)}, hash, false, "not a curve point"},
        {Hash160FromHex(UNIFIED_KEYHASH_FULL), {sig, key}, hash, false, "key hash of another key"},
        {key_hash, {not_der, key}, hash, false, "not DER"},
        {key_hash, {padded, key}, hash, false, "trailing byte inside the signature"},
        {key_hash, {bad_s, key}, hash, false, "changed S"},
        {key_hash, {Bytes(74, 0x21), key}, hash, false, "74-byte signature item"},
        {key_hash, {sig, key, {}}, hash, false, "three items"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VerifyKeyHashWitness(c.key_hash, c.stack, c.hash.data(), c.hash.size()), c.ok) << c.what;
    }
    // The hash must be exactly 32 bytes.
    Bytes longer = hash;
    // The first 32 bytes are still the signed hash, so accepting this input would mean that the
    // extra byte was silently ignored.
    longer.push_back(0);
    EXPECT_FALSE(VerifyKeyHashWitness(key_hash, Stack{sig, key}, hash.data(), 31));
    EXPECT_FALSE(VerifyKeyHashWitness(key_hash, Stack{sig, key}, longer.data(), longer.size()));
    // The length is right but there is no data; the function must return false instead of reading
    // through the pointer.
    EXPECT_FALSE(VerifyKeyHashWitness(key_hash, Stack{sig, key}, nullptr, 32));
}
