/*
 * Checks arithmetic modulo the 3072-bit prime p and the set hash built on it, which multiplies
 * inserted items in and divides removed ones out. Number operations are compared with results from
 * a fixture file and with hand-built edge values, the set hash with fixed digests and with
 * equalities that must hold for different orders and groupings. Finalize rewrites the object it is
 * called on, so a test that needs the earlier state copies or serialises it before taking a
 * digest.
 */
#include <crypto/muhash.h>
#include <crypto/sha256.h>
#include <streams.h>
#include <test/util/cipher_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using cipher_test::HexU;
using cipher_test::ToHex;

namespace {

// The span has a fixed extent, so a string of another length must be stopped before the span is
// formed.
Num3072 NumFromHex(const std::string& hex)
{
    const auto b = HexU(hex);
    if (b.size() != Num3072::BYTE_SIZE) throw std::invalid_argument("bad Num3072 fixture");
    return Num3072::FromBytes(std::span<const unsigned char, Num3072::BYTE_SIZE>{b.data(), Num3072::BYTE_SIZE});
}

std::string NumHex(const Num3072& n)
{
    unsigned char b[Num3072::BYTE_SIZE];
    n.ToBytes(b);
    return ToHex(b);
}

std::vector<unsigned char> Item(const std::string& s) { return {s.begin(), s.end()}; }

// The reference is not const because Finalize changes m, bringing its fraction to a denominator of
// 1. It stands for the same set afterwards, so m can still be used.
std::string Digest(MuHash3072& m)
{
    std::array<unsigned char, 32> out;
    m.Finalize(out);
    return ToHex(out);
}

} // namespace

// Multiply, Divide and Inverse against arbitrary-precision arithmetic modulo p, on random operands and
// on the edges 0, 1, 2, p - 1, p, p + 1, 2^3072 - 1 and friends.
TEST(MuHash, Num3072AgreesWithBigIntegers)
{
    std::ifstream file(std::string(TW_TEST_DATA_DIR) + "/num3072_vectors.txt");
    ASSERT_TRUE(file.is_open());
    std::string line;
    // The counters label failure messages and show at the end that the file held enough cases of
    // each operation.
    int mul = 0, div = 0, inv = 0;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ss(line);
        std::string op, a_hex, b_hex, want;
        ss >> op >> a_hex >> b_hex;
        if (op == "inv") {
            // An inverse has one operand, so the second value on the line is already the expected
            // result.
            want = b_hex;
            const Num3072 a = NumFromHex(a_hex);
            ASSERT_EQ(NumHex(a.Inverse()), want) << "inv " << inv;
            ++inv;
            continue;
        }
        ss >> want;
        Num3072 a = NumFromHex(a_hex);
        const Num3072 b = NumFromHex(b_hex);
        if (op == "mul") {
            a.Multiply(b);
            // The product may lie in [p, 2^3072); reduced once it equals the residue.
            if (a.IsAtLeastModulus()) a.SubtractModulus();
            ASSERT_FALSE(a.IsAtLeastModulus());
            ASSERT_EQ(NumHex(a), want) << "mul " << mul;
            ++mul;
        } else if (op == "div") {
            a.Divide(b);
            // Unlike Multiply, Divide must hand back a reduced result itself, so no subtraction
            // comes before this check.
            ASSERT_FALSE(a.IsAtLeastModulus()) << "div " << div;
            ASSERT_EQ(NumHex(a), want) << "div " << div;
            ++div;
        } else {
            FAIL() << "unknown fixture line " << op;
        }
    }
    EXPECT_GT(mul, 100);
    EXPECT_GT(div, 100);
    EXPECT_GT(inv, 10);
}

TEST(MuHash, Num3072ModulusEdges)
{
    // p - 1, p, p + 1 and 2^3072 - 1, built limb by limb.
    Num3072 p;
    std::fill(std::begin(p.limbs), std::end(p.limbs), ~uint64_t{0});
    // p is 2^3072 - 1103717: its limbs are all ones except the lowest, which is 2^64 - 1103717.
    // Steps of one from p therefore touch limb 0 alone, without carry or borrow.
    p.limbs[0] = 0xffffffffffef289bULL;
    Num3072 pm1 = p, pp1 = p, all_ones = p;
    pm1.limbs[0] -= 1;
    pp1.limbs[0] += 1;
    all_ones.limbs[0] = ~uint64_t{0};
    EXPECT_FALSE(pm1.IsAtLeastModulus());
    EXPECT_TRUE(p.IsAtLeastModulus());
    EXPECT_TRUE(pp1.IsAtLeastModulus());
    EXPECT_TRUE(all_ones.IsAtLeastModulus());

    Num3072 x = p;
    x.SubtractModulus();
    Num3072 zero;
    // A default Num3072 is 1, so clearing the lowest limb gives 0.
    zero.limbs[0] = 0;
    EXPECT_EQ(x, zero);
    x = pp1;
    x.SubtractModulus();
    EXPECT_EQ(x, Num3072{});
    x = all_ones;
    x.SubtractModulus();
    // (2^3072 - 1) - (2^3072 - 1103717) = 1103716.
    EXPECT_EQ(x.limbs[0], 1103716u);

    // Inverse of 1 is 1, of p - 1 is p - 1, of 0 is 0.
    EXPECT_EQ(Num3072{}.Inverse(), Num3072{});
    // p - 1 is -1 modulo p, which multiplied by itself gives 1.
    EXPECT_EQ(pm1.Inverse(), pm1);
    EXPECT_EQ(zero.Inverse(), zero);
    // (p - 1)^2 = 1.
    x = pm1;
    x.Multiply(pm1);
    EXPECT_EQ(x, Num3072{});
}

// Digests from an independent model (SHA-256, a separate ChaCha20, big-integer arithmetic).
TEST(MuHash, KnownDigests)
{
    MuHash3072 empty;
    EXPECT_EQ(Digest(empty), "c85525462fdcf30a2c18d6f4b92923000974355c2477f59594d2c205a1d25add");
    // The empty set's digest is SHA-256 of the 384-byte form of 1.
    unsigned char one[384] = {1};
    unsigned char sha[32];
    // The number is written lowest byte first, so 1 is a byte 01 followed by 383 zeros.
    CSHA256().Write(one, sizeof(one)).Finalize(sha);
    EXPECT_EQ(ToHex(sha), "c85525462fdcf30a2c18d6f4b92923000974355c2477f59594d2c205a1d25add");

    // An item of zero length is still an item, so its digest differs from that of the empty set.
    MuHash3072 empty_item{std::span<const unsigned char>{}};
    EXPECT_EQ(Digest(empty_item), "e19a5a8286309f787a21e57854c87be1a8141868489939a8697c033c75318c62");
    const std::array<unsigned char, 32> zero32{};
    MuHash3072 z;
    z.Insert(zero32);
    EXPECT_EQ(Digest(z), "4d9ae4338185474b7d29c730d850954f296d3afbae38438ded3bd6478494b546");

    MuHash3072 abc;
    abc.Insert(Item("a")).Insert(Item("b")).Insert(Item("c"));
    EXPECT_EQ(Digest(abc), "40585dd70dae03b09c750d570a9ad1af2453ea010aac6d9cfe8ed5a9469e5280");
    // d was never inserted. Removal does not look for the item but divides by its number, so the
    // result is still well defined. The call also shows that an object can be changed after
    // Finalize.
    abc.Remove(Item("d"));
    EXPECT_EQ(Digest(abc), "3b225b4d532c20f0b8f1e32fe5bc9550bb10400da506d0c76e8b5e80b7175270");

    std::vector<unsigned char> big;
    for (int r = 0; r < 4; ++r) for (int i = 0; i < 256; ++i) big.push_back(static_cast<unsigned char>(i));
    MuHash3072 m;
    m.Remove(Item("y")).Insert(std::string(1000, 'x') == "" ? Item("") : Item(std::string(1000, 'x'))).Insert(big);
    EXPECT_EQ(Digest(m), "bbfe2a9b645a5a33da00657c9bed038d303877eea9f5bd91409a568afbfd83c4");
}

TEST(MuHash, SetProperties)
{
    std::vector<std::vector<unsigned char>> items;
    for (int i = 0; i < 12; ++i) items.push_back(Item("item " + std::to_string(i)));

    MuHash3072 forward, backward;
    for (const auto& it : items) forward.Insert(it);
    for (auto it = items.rbegin(); it != items.rend(); ++it) backward.Insert(*it);
    const std::string want = Digest(forward);
    EXPECT_EQ(Digest(backward), want);

    // Split into objects combined with *=.
    MuHash3072 a, b, c;
    // Items 0, 3, 6 and 9 go to a, items 1, 4, 7 and 10 to b and the rest to c. They are joined
    // below in the order b, c, a, since grouping and order must not matter.
    for (size_t i = 0; i < items.size(); ++i) (i % 3 == 0 ? a : i % 3 == 1 ? b : c).Insert(items[i]);
    MuHash3072 combined = b;
    combined *= c;
    combined *= a;
    EXPECT_EQ(Digest(combined), want);

    // /= undoes *=.
    MuHash3072 undo = forward;
    undo *= b;
    undo /= b;
    EXPECT_EQ(Digest(undo), want);

    // Insert then remove gives the set without the item, in any order.
    MuHash3072 with_extra;
    // Removing first leaves a factor in the denominator that the later insert cancels.
    with_extra.Remove(Item("extra"));
    for (const auto& it : items) with_extra.Insert(it);
    with_extra.Insert(Item("extra"));
    EXPECT_EQ(Digest(with_extra), want);
    MuHash3072 without_last;
    // Written as i + 1 < size because size - 1 would wrap around for an empty list.
    for (size_t i = 0; i + 1 < items.size(); ++i) without_last.Insert(items[i]);
    MuHash3072 removed = forward;
    removed.Remove(items.back());
    EXPECT_EQ(Digest(removed), Digest(without_last));
    EXPECT_NE(Digest(removed), want);

    // A single-item constructor equals an insert into the empty set.
    MuHash3072 single{items[0]}, inserted;
    inserted.Insert(items[0]);
    // Compared as held, before Finalize has touched either.
    EXPECT_EQ(single, inserted);
}

TEST(MuHash, FinalizeNormalisesAndSerializedFormRoundTrips)
{
    MuHash3072 m;
    m.Insert(Item("one")).Insert(Item("two")).Remove(Item("three"));
    const auto held = m.ToBytes();
    // The form is the numerator's limbs then the denominator's, as held.
    EXPECT_EQ(held.size(), 768u);
    const MuHash3072 restored = MuHash3072::FromBytes(held);
    EXPECT_EQ(restored, m);
    EXPECT_EQ(restored.ToBytes(), held);

    // Keeps the fraction from before finalising, to show below that both forms lead to the same
    // digest.
    MuHash3072 copy = restored;
    const std::string digest = Digest(m);
    const auto normal = m.ToBytes();
    EXPECT_NE(normal, held);
    // Denominator 1 after finalising.
    EXPECT_EQ(normal[384], 1);
    // Bytes 0 to 383 are the numerator and 384 to 767 the denominator, lowest byte first, so a
    // denominator of 1 is byte 384 set with zeros after it.
    EXPECT_TRUE(std::all_of(normal.begin() + 385, normal.end(), [](unsigned char c) { return c == 0; }));
    EXPECT_EQ(Digest(m), digest);
    EXPECT_EQ(m.ToBytes(), normal);
    EXPECT_EQ(Digest(copy), digest);

    // A restored object continues exactly where the stored one was.
    MuHash3072 cont = MuHash3072::FromBytes(held);
    cont.Insert(Item("four"));
    MuHash3072 direct;
    direct.Insert(Item("four")).Insert(Item("two")).Insert(Item("one")).Remove(Item("three"));
    EXPECT_EQ(Digest(cont), Digest(direct));
}

TEST(MuHash, StreamSerialization)
{
    MuHash3072 m;
    m.Insert(Item("coin")).Remove(Item("spent"));
    DataStream ss{};
    ss << m;
    ASSERT_EQ(ss.size(), MuHash3072::SERIALIZED_SIZE);
    const auto held = m.ToBytes();
    EXPECT_TRUE(std::equal(held.begin(), held.end(), reinterpret_cast<const unsigned char*>(ss.data())));
    MuHash3072 back;
    ss >> back;
    // Reading must consume the whole form, or a value stored after it would be read from the wrong
    // place.
    EXPECT_TRUE(ss.empty());
    EXPECT_EQ(back, m);
    // This comes last because taking the digests changes both objects.
    EXPECT_EQ(Digest(back), Digest(m));
}
