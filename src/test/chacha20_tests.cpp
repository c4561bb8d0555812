/*
 * Tests the ChaCha20 stream cipher, the Poly1305 authenticator, their combination as authenticated
 * encryption, and the two variants that change their key after a set number of messages. Published
 * vectors and stored answers fix the results; the rest is compared with models that the tests
 * build from the simpler layers, so a fault low down shows in several tests. Stream objects keep a
 * position that each call advances, which is why tests seek again before repeating an operation.
 * The rekeying objects also count messages, so sender and receiver must process them in step.
 * Death tests check that wrong sizes and wrong call orders stop the process.
 */
#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <crypto/common.h>
#include <crypto/poly1305.h>
#include <crypto/routines.h>
#include <crypto/sha256.h>
#include <test/util/cipher_test_util.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

using cipher_test::Bytes;
using cipher_test::Hex;
using cipher_test::TestRng;
using cipher_test::ToHex;

namespace {

// These texts feed the cipher, Poly1305 and authenticated-encryption vectors below. Changing a
// single character invalidates each expected result computed from it.
const std::string SUNSCREEN = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
                              "future, sunscreen would be it.";
const std::string IETF = "Any submission to the IETF intended by the Contributor for publication as all or part of an "
                         "IETF Internet-Draft or RFC and any statement made within the context of an IETF activity is "
                         "considered an \"IETF Contribution\". Such statements include oral statements in IETF "
                         "sessions, as well as written and electronic communications made at any time or place, which "
                         "are addressed to";
const std::string JABBERWOCKY = "'Twas brillig, and the slithy toves\nDid gyre and gimble in the wabe:\nAll mimsy were "
                                "the borogoves,\nAnd the mome raths outgrabe.";

// Keys are 64 hex digits and are decoded to 32 bytes where they are used.
const char* KEY_00_1F = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char* KEY_80_9F = "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
const char* KEY_1C92 = "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0";
const char* KEY_ZERO = "0000000000000000000000000000000000000000000000000000000000000000";
const char* KEY_ONE = "0000000000000000000000000000000000000000000000000000000000000001";

/** RFC 8439 nonce bytes to the (first part, second part) pair. */
ChaCha20::Nonce96 NonceFromRfc(std::string_view hex12)
{
    // The argument must be 24 hex digits, because the reads below take twelve bytes without
    // looking at the length.
    const auto n = Hex(hex12);
    const auto* p = reinterpret_cast<const unsigned char*>(n.data());
    // Four bytes become the 32-bit first part and the next eight the 64-bit second part, both
    // little-endian. The nonce 000000090000004a00000000 gives 0x09000000 and 0x4a000000.
    return {ReadLE32(p), ReadLE64(p + 4)};
}

} // namespace

// RFC 8439 sections 2.3.2 (block function), 2.4.2 (encryption), 2.6.2 (one-time key generation),
// Appendix A.1 (block function) and A.2 (encryption).
TEST(ChaCha20, Rfc8439Vectors)
{
    // One published vector. The counter is the number of the first 64-byte block, so a vector can
    // start anywhere in the stream.
    struct Case {
        const char* name;
        const char* key;
        const char* nonce;
        uint32_t counter;
        std::string plain; // empty: keystream of expected's length
        const char* expected;
    };
    const Case cases[] = {
        {"2.3.2", KEY_00_1F, "000000090000004a00000000", 1, "",
         "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
        {"2.4.2", KEY_00_1F, "000000000000004a00000000", 1, SUNSCREEN,
         "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d624e65152ab"
         "8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d"},
        {"2.6.2", KEY_80_9F, "000000000001020304050607", 0, "",
         "8ad5a08b905f81cc815040274ab29471a833b637e3fd0da508dbb8e2fdd1a646"},
        {"A.1.1", KEY_ZERO, "000000000000000000000000", 0, "",
         "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
        {"A.1.2", KEY_ZERO, "000000000000000000000000", 1, "",
         "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
        {"A.1.3", KEY_ONE, "000000000000000000000000", 1, "",
         "3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a8eca00bbb4a73bdad192b5c42f73f2fd4e273644c8b36125a64addeb006c13a0"},
        {"A.1.4", "00ff000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", 2, "",
         "72d54dfbf12ec44b362692df94137f328fea8da73990265ec1bbbea1ae9af0ca13b25aa26cb4a648cb9b9d1be65b2c0924a66c54d545ec1b7374f4872e99f096"},
        {"A.1.5", KEY_ZERO, "000000000000000000000002", 0, "",
         "c2c64d378cd536374ae204b9ef933fcd1a8b2288b3dfa49672ab765b54ee27c78a970e0e955c14f3a88e741b97c286f75f8fc299e8148362fa198a39531bed6d"},
        {"A.2.1", KEY_ZERO, "000000000000000000000000", 0, std::string(64, '\0'),
         "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
        {"A.2.2", KEY_ONE, "000000000000000000000002", 1, IETF,
         "a3fbf07df3fa2fde4f376ca23e82737041605d9f4f4f57bd8cff2c1d4b7955ec2a97948bd3722915c8f3d337f7d370050e9e96d647b7c39f56"
         "e031ca5eb6250d4042e02785ececfa4b4bb5e8ead0440e20b6e8db09d881a7c6132f420e52795042bdfa7773d8a9051447b3291ce1411c6804"
         "65552aa6c405b7764d5e87bea85ad00f8449ed8f72d0d662ab052691ca66424bc86d2df80ea41f43abf937d3259dc4b2d0dfb48a6c9139ddd7"
         "f76966e928e635553ba76c5c879d7b35d49eb2e62b0871cdac638939e25e8a1e0ef9d5280fa8ca328b351c3c765989cbcf3daa8b6ccc3aaf9f"
         "3979c92b3720fc88dc95ed84a1be059c6499b9fda236e7e818b04b0bc39c1e876b193bfe5569753f88128cc08aaa9b63d1a16f80ef2554d718"
         "9c411f5869ca52c5b83fa36ff216b9c1d30062bebcfd2dc5bce0911934fda79a86f6e698ced759c3ff9b6477338f3da4f9cd8514ea9982ccaf"
         "b341b2384dd902f3d1ab7ac61dd29c6f21ba5b862f3730e37cfdc4fd806c22f221"},
        {"A.2.3", KEY_1C92, "000000000000000000000002", 42, JABBERWOCKY,
         "62e6347f95ed87a45ffae7426f27a1df5fb69110044c0d73118effa95b01e5cf166d3df2d721caf9b21e5fb14c616871fd84c54f9d65b28319"
         "6c7fe4f60553ebf39c6402c42234e32a356b3e764312a61a5532055716ead6962568f87d3f3f7704c6a8d1bcd1bf4d50d6154b6da731b187b5"
         "8dfd728afa36757a797ac188d1"},
    };
    // Each vector is run in one call, then in uneven pieces, and where its length allows also
    // through the block-only class.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const auto key = Hex(tc.key);
        const auto expected = Hex(tc.expected);
        const auto nonce = NonceFromRfc(tc.nonce);
        std::vector<std::byte> out(expected.size());
        ChaCha20 c20{key};
        // The constructor takes only the key; nonce and starting block are set here.
        c20.Seek(nonce, tc.counter);
        if (tc.plain.empty()) {
            c20.Keystream(out);
        } else {
            const auto plain = Bytes(tc.plain);
            c20.Crypt(plain, out);
            // Decryption is the same operation.
            std::vector<std::byte> back(out.size());
            // Crypt has moved the position past the text, so decryption needs the same starting
            // point again.
            c20.Seek(nonce, tc.counter);
            c20.Crypt(out, back);
            EXPECT_EQ(back, plain);
        }
        EXPECT_EQ(ToHex(out), tc.expected);

        // The same stream served in uneven pieces, alternating Keystream and Crypt.
        c20.Seek(nonce, tc.counter);
        std::vector<std::byte> pieces(expected.size());
        // Encrypting zeros yields the bare keystream, so Crypt and Keystream calls can fill one
        // buffer between them.
        const auto zeros = std::vector<std::byte>(expected.size());
        // The sizes sit around the 64-byte block so that pieces start and end inside, on and
        // across block borders. A 64-byte vector is served as 1, 5 and then the remaining 58
        // bytes.
        const size_t steps[] = {1, 5, 63, 64, 65, 7, 128, 3};
        size_t pos = 0;
        for (size_t i = 0; pos < pieces.size(); ++i) {
            const size_t n = std::min(steps[i % std::size(steps)], pieces.size() - pos);
            if (i % 2) {
                c20.Crypt(std::span{zeros}.subspan(pos, n), std::span{pieces}.subspan(pos, n));
            } else {
                c20.Keystream(std::span{pieces}.subspan(pos, n));
            }
            pos += n;
        }
        // Up to here the buffer holds keystream only; for vectors with a text, XORing it in
        // afterwards gives the cipher text.
        if (!tc.plain.empty()) {
            const auto plain = Bytes(tc.plain);
            for (size_t i = 0; i < pieces.size(); ++i) pieces[i] ^= plain[i];
        }
        EXPECT_EQ(ToHex(pieces), tc.expected);

        // The aligned block function gives the same whole blocks.
        if (expected.size() % 64 == 0 && tc.plain.empty()) {
            // ChaCha20Aligned accepts whole blocks only, which the condition above ensures. The
            // 32-byte vector 2.6.2 is left out for that reason.
            ChaCha20Aligned aligned{key};
            aligned.Seek(nonce, tc.counter);
            std::vector<std::byte> blocks(expected.size());
            aligned.Keystream(blocks);
            EXPECT_EQ(ToHex(blocks), tc.expected);
        }
    }
}

namespace {

/** Installs the ChaCha20 block routines allowed by `use` for the lifetime of the object, then puts the
 *  program's selection back. */
class ChaCha20RoutineSelection
{
public:
    // The routine choice is process-wide, so while this object lives it affects each cipher object
    // in the program, including those the helpers below create. The returned description names
    // what was really installed, which may be less than what was allowed.
    explicit ChaCha20RoutineSelection(chacha20_implementation::UseImplementation use) : m_description(ChaCha20AutoDetect(use)) {}
    // Running this in the destructor restores the normal choice on each way out of a scope,
    // including continue and the early return of a failed ASSERT.
    ~ChaCha20RoutineSelection() { SelectCryptoRoutines(); }
    // A copy would restore the selection when it is destroyed, while the other object still counts
    // on its own choice.
    ChaCha20RoutineSelection(const ChaCha20RoutineSelection&) = delete;
    ChaCha20RoutineSelection& operator=(const ChaCha20RoutineSelection&) = delete;
    const std::string& Description() const { return m_description; }

private:
    std::string m_description;
};

// Reduces a long output to a short digest, so that kilobytes of expected stream fit in one
// constant.
std::string Chacha20Sha256Hex(std::span<const std::byte> data)
{
    unsigned char digest[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(reinterpret_cast<const unsigned char*>(data.data()), data.size()).Finalize(digest);
    return ToHex(digest);
}

/** Streams of every shape the batched routines treat differently, produced by the routine in force. */
std::vector<std::vector<std::byte>> Chacha20ShapedStreams()
{
    const auto key = Hex(KEY_1C92);
    // One request: where the counter starts, how far the data is shifted in its buffer, how long
    // it is, and whether it is XORed with input or bare keystream.
    struct Shape {
        uint32_t counter;
        size_t offset; // misalignment of input and output
        size_t length;
        bool crypt;
    };
    const Shape shapes[] = {
        {0, 0, 8 * 64, false},           // exactly one batch
        {0, 1, 8 * 64 + 1, true},        // a batch and a byte, unaligned
        {5, 3, 17 * 64 + 63, true},      // two batches and a partial block
        {0xFFFFFFFC, 0, 16 * 64, false}, // the counter wraps inside a batch and carries into the nonce
        {0xFFFFFFF8, 7, 24 * 64, true},  // the counter wraps exactly between batches
        {9, 0, 7 * 64, false},           // fewer blocks than a batch
    };
    std::vector<std::vector<std::byte>> streams;
    for (const auto& shape : shapes) {
        // The extra bytes in front push the data off the start of the allocation, which gives the
        // routines unaligned pointers.
        std::vector<std::byte> in(shape.offset + shape.length), out(shape.offset + shape.length);
        for (size_t i = 0; i < in.size(); ++i) in[i] = std::byte((i * 13 + 5) & 0xff);
        ChaCha20Aligned aligned{key};
        aligned.Seek({0x01020304, 0x1122334455667788ULL}, shape.counter);
        // Rounded down to whole blocks for the block-only class. The third shape has 17 * 64 + 63
        // = 1,151 bytes, of which 1,088 go through it.
        const size_t whole = shape.length - shape.length % 64;
        auto dst = std::span{out}.subspan(shape.offset, whole);
        if (shape.crypt) {
            aligned.Crypt(std::span{in}.subspan(shape.offset, whole), dst);
        } else {
            aligned.Keystream(dst);
        }
        // The byte stream continues where the block function stopped, through its buffer.
        ChaCha20 stream{key};
        // Starts again at the same position, so the two classes cover the same bytes and only this
        // one goes on into the partial block.
        stream.Seek({0x01020304, 0x1122334455667788ULL}, shape.counter);
        std::vector<std::byte> via_stream(shape.length);
        stream.Crypt(std::span{in}.subspan(shape.offset, shape.length), via_stream);
        // The results are comparable only when both were XORed with the input; otherwise dst holds
        // bare keystream.
        if (shape.crypt) {
            EXPECT_EQ(ToHex(std::span{via_stream}.first(whole)), ToHex(dst));
        }
        // Each shape adds two streams, the block output and the byte stream. The caller compares
        // them by index, so this order must be the same for each routine.
        streams.emplace_back(out.begin() + shape.offset, out.begin() + shape.offset + whole);
        streams.push_back(std::move(via_stream));
    }
    return streams;
}

} // namespace

// Every block routine the selection can install reproduces known answers (made once with an
// independent ChaCha20) and the portable routine's output for streams of every shape.
TEST(ChaCha20, EveryBlockRoutineAgrees)
{
    // Filled by the first selection that runs. The portable one therefore has to stay at the head
    // of the list, or the others would be compared with something else.
    std::vector<std::vector<std::byte>> reference;
    const struct {
        chacha20_implementation::UseImplementation use;
        const char* description;
    } selections[] = {
        {chacha20_implementation::STANDARD, "standard"},
        {chacha20_implementation::ALLOW_AVX2, "avx2(8way)"},
        {chacha20_implementation::ALLOW_AVX512, "avx512vl(8way)"},
        {chacha20_implementation::ALLOW_ALL, nullptr}, // the best this processor has
    };
    for (const auto& [use, description] : selections) {
        // Must live to the end of the loop body, since the streams made further down have to use
        // this routine as well.
        ChaCha20RoutineSelection selection{use};
        SCOPED_TRACE(selection.Description());
        // Falling back to the portable routine means the processor cannot run the requested one.
        // Going on would only compare the portable routine with itself.
        if (use != chacha20_implementation::STANDARD && selection.Description() == "standard") {
            std::cout << "this processor lacks the instructions for " << (description ? description : "any vectorised routine") << "\n";
            continue;
        }
        // With everything allowed the name depends on the processor, so there is none to compare
        // with.
        if (description) {
            EXPECT_EQ(selection.Description(), description);
        }

        const auto key = Hex(KEY_1C92);
        ChaCha20 c20{key};
        c20.Seek({5, 0x0123456789abcdefULL}, 3);
        // 4,096 bytes are 64 blocks, or eight full batches of eight.
        std::vector<std::byte> keystream(4096);
        c20.Keystream(keystream);
        EXPECT_EQ(Chacha20Sha256Hex(keystream), "71290b7978afc594d0e068b9c5d8a1645e80626747166c5fba173c9bc7a97806");

        // 1,000 bytes are 15 whole blocks and 40 bytes: one batch, seven single blocks and a
        // partial one.
        std::vector<std::byte> plain(1000), cipher(1000);
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = std::byte((i * 7 + 1) & 0xff);
        // Back to block 3; without this the text would be encrypted with the stream that follows
        // the 4,096 bytes above.
        c20.Seek({5, 0x0123456789abcdefULL}, 3);
        c20.Crypt(plain, cipher);
        EXPECT_EQ(Chacha20Sha256Hex(cipher), "00a2f813121b8c0b9f53f8c31c1d1aac1a4ff96325082d86d4ed098dd610e31e");

        auto streams = Chacha20ShapedStreams();
        if (reference.empty()) {
            reference = std::move(streams);
        } else {
            ASSERT_EQ(streams.size(), reference.size());
            // The hex form makes a mismatch readable, and the index leads back to a shape: streams
            // 2 and 3 belong to the second one.
            for (size_t i = 0; i < streams.size(); ++i) EXPECT_EQ(ToHex(streams[i]), ToHex(reference[i])) << "stream " << i;
        }
    }
}

TEST(ChaCha20, CounterCarriesIntoNonceFirstPart)
{
    const auto key = Hex(KEY_80_9F);
    const uint64_t second = 0x0123456789abcdefULL;
    ChaCha20Aligned a{key};
    // The counter is at its largest value, so the second of the two blocks requested below is made
    // after it wraps.
    a.Seek({7, second}, 0xFFFFFFFF);
    std::array<std::byte, 128> two;
    a.Keystream(two);

    ChaCha20Aligned b{key};
    std::array<std::byte, 64> last, first_of_next, after;
    b.Seek({7, second}, 0xFFFFFFFF);
    b.Keystream(last);
    // States outright where the wrap should lead: counter 0 with the first nonce part raised from
    // 7 to 8.
    b.Seek({8, second}, 0);
    b.Keystream(first_of_next);
    EXPECT_EQ(ToHex(std::span{two}.first(64)), ToHex(last));
    EXPECT_EQ(ToHex(std::span{two}.last(64)), ToHex(first_of_next));

    // The state is left at counter 1 of first part 8.
    a.Keystream(after);
    b.Seek({8, second}, 1);
    b.Keystream(last);
    EXPECT_EQ(ToHex(after), ToHex(last));

    // Crypt carries the same way, and the wrap of the first part itself is modulo 2^32.
    ChaCha20Aligned c{key};
    c.Seek({0xFFFFFFFF, second}, 0xFFFFFFFF);
    // Zero input makes the output of Crypt equal to the keystream, so it can be compared with that
    // of b.
    std::array<std::byte, 128> zeros{}, crypted;
    c.Crypt(zeros, crypted);
    // The first part returns to 0 and the second part is unchanged, so no carry goes on into it.
    b.Seek({0, second}, 0);
    b.Keystream(first_of_next);
    EXPECT_EQ(ToHex(std::span{crypted}.last(64)), ToHex(first_of_next));
}

TEST(ChaCha20, StreamBufferRules)
{
    const auto key = Hex(KEY_1C92);
    // One request for four blocks serves as the reference that the rest of this test compares
    // with.
    ChaCha20 ref{key};
    std::array<std::byte, 256> stream;
    ref.Keystream(stream);

    // A new object, SetKey and Seek(0, 0) all start the same stream.
    ChaCha20 c{Hex(KEY_00_1F)};
    std::array<std::byte, 64> buf;
    c.Keystream(std::span{buf}.first(10));
    c.SetKey(key);
    c.Keystream(buf);
    EXPECT_EQ(ToHex(buf), ToHex(std::span{stream}.first(64)));
    c.Seek({0, 0}, 0);
    c.Keystream(buf);
    EXPECT_EQ(ToHex(buf), ToHex(std::span{stream}.first(64)));

    // 5 then 59 bytes equal one request of 64.
    c.Seek({0, 0}, 0);
    // The second call must begin with the 59 bytes left over from the block that the first one
    // generated.
    c.Keystream(std::span{buf}.first(5));
    c.Keystream(std::span{buf}.subspan(5));
    EXPECT_EQ(ToHex(buf), ToHex(std::span{stream}.first(64)));

    // Keystream of 10, then Crypt of 54 XORs with bytes 10..63 of the same block.
    c.Seek({0, 0}, 0);
    c.Keystream(std::span{buf}.first(10));
    std::array<std::byte, 54> ones, out;
    // XOR with 0xff inverts each bit, so the output must be the inverted keystream; a Crypt that
    // ignored its input would be noticed.
    ones.fill(std::byte{0xff});
    c.Crypt(ones, out);
    for (size_t i = 0; i < 54; ++i) EXPECT_EQ(out[i], stream[10 + i] ^ std::byte{0xff}) << i;

    // Seek drops unused bytes: after 3 bytes of block 0, a seek to block 2 starts at block 2.
    c.Seek({0, 0}, 0);
    c.Keystream(std::span{buf}.first(3));
    c.Seek({0, 0}, 2);
    c.Keystream(std::span{buf}.first(8));
    // Block 2 starts at byte 2 * 64 = 128. Had the 61 leftover bytes of block 0 survived, they
    // would have come out first.
    EXPECT_EQ(ToHex(std::span{buf}.first(8)), ToHex(std::span{stream}.subspan(128, 8)));

    // Requests of 0 bytes change nothing.
    c.Seek({0, 0}, 0);
    // Empty requests are tried with an empty buffer here, and again below after one byte, when 63
    // bytes are waiting.
    c.Keystream({});
    c.Crypt({}, {});
    c.Keystream(std::span{buf}.first(1));
    c.Keystream({});
    c.Keystream(std::span{buf}.subspan(1));
    EXPECT_EQ(ToHex(buf), ToHex(std::span{stream}.first(64)));
    ChaCha20Aligned a{key};
    a.Keystream({});
    a.Keystream(buf);
    EXPECT_EQ(ToHex(buf), ToHex(std::span{stream}.first(64)));

    // Random splits of a long request.
    TestRng rng(1);
    for (int trial = 0; trial < 50; ++trial) {
        c.Seek({0, 0}, 0);
        std::array<std::byte, 256> got;
        size_t pos = 0;
        while (pos < got.size()) {
            // A draw of zero is allowed: it makes an empty request, leaves pos where it was, and
            // the loop draws again. The minimum keeps the last piece inside the buffer.
            const size_t n = std::min<size_t>(rng.Below(140), got.size() - pos);
            c.Keystream(std::span{got}.subspan(pos, n));
            pos += n;
        }
        ASSERT_EQ(ToHex(got), ToHex(stream));
    }
}

TEST(ChaCha20DeathTest, WrongSizesStop)
{
    const auto key = Hex(KEY_ZERO);
    // The bodies are lambdas because commas in template arguments or braces would split the
    // arguments of the EXPECT_DEATH macro.
    auto short_key = [&] { ChaCha20Aligned a{std::span{key}.first(31)}; };
    auto partial_block = [&] {
        ChaCha20Aligned a{key};
        // One byte more than a block, which a class limited to whole blocks has to refuse.
        std::array<std::byte, 65> out;
        a.Keystream(out);
    };
    auto unequal = [&] {
        ChaCha20 c{key};
        std::array<std::byte, 4> in{}, out;
        c.Crypt(in, std::span{out}.first(3));
    };
    // The pattern is matched against the text of the failed condition, so renaming a variable in
    // that condition breaks the test. Parentheses and the asterisk are escaped because the pattern
    // is a regular expression.
    EXPECT_DEATH(short_key(), "key.size\\(\\) == KEYLEN");
    EXPECT_DEATH(partial_block(), "blocks \\* BLOCKLEN == output.size\\(\\)");
    EXPECT_DEATH(unequal(), "input.size\\(\\) == output.size\\(\\)");
}

// Independent model of FSChaCha20: epoch k's messages take consecutive bytes of the stream of key k
// at nonce (0, k) from block 0, and key k + 1 is the 32 bytes after the epoch's last message.
TEST(FSChaCha20, MatchesNonceScheduleModel)
{
    // An interval of 1 changes the key after each message, 5 leaves a few messages per key, and
    // 224 gives long epochs.
    for (const uint32_t interval : {224u, 1u, 5u}) {
        SCOPED_TRACE(interval);
        TestRng rng(interval);
        // This copy belongs to the model and is replaced at the end of each epoch. The two objects
        // under test derive their later keys themselves.
        auto key = rng.RandBytes(32);
        FSChaCha20 enc{key, interval};
        FSChaCha20 dec{key, interval};

        // At an interval of 224 this makes five full epochs of 1,120 messages and a sixth with the
        // remaining 80.
        const int messages = 1200;
        // The messages are drawn in advance, because the model needs the total length of an epoch
        // before it can generate the stream for it.
        std::vector<std::vector<std::byte>> plain(messages);
        // About a quarter of the messages may be up to a few hundred bytes long. The others are a
        // few bytes, so many of them share a block.
        for (auto& m : plain) m = rng.RandBytes(rng.Below(4) == 0 ? rng.Below(300) : rng.Below(9));

        uint64_t epoch = 0;
        for (int start = 0; start < messages; start += interval, ++epoch) {
            const int end = std::min<int>(messages, start + interval);
            size_t total = 0;
            for (int i = start; i < end; ++i) total += plain[i].size();
            // Room for the messages and the next key, rounded up to whole blocks. For 672 bytes of
            // messages, 672 + 32 = 704 is already eleven blocks.
            std::vector<std::byte> ks((total + 32 + 63) / 64 * 64);
            ChaCha20Aligned model{key};
            model.Seek({0, epoch}, 0);
            model.Keystream(ks);
            size_t off = 0;
            for (int i = start; i < end; ++i) {
                std::vector<std::byte> expect(plain[i].size()), got(plain[i].size()), back(plain[i].size());
                for (size_t j = 0; j < expect.size(); ++j) expect[j] = plain[i][j] ^ ks[off + j];
                // The offset runs on without rounding, so the next message begins at the very next
                // byte, even in the middle of a block.
                off += plain[i].size();
                enc.Crypt(plain[i], got);
                ASSERT_EQ(ToHex(got), ToHex(expect)) << "message " << i;
                // The receiver gets each message once and in order, which keeps its stream
                // position and message count equal to the sender's.
                dec.Crypt(got, back);
                ASSERT_EQ(back, plain[i]) << "message " << i;
            }
            // At this point off is the end of the epoch's last message, so the new key comes from
            // bytes that encrypted no message.
            key.assign(ks.begin() + off, ks.begin() + off + 32);
        }
    }
}

// The 224-interval schedule of 3-byte messages, spelled out.
TEST(FSChaCha20, ThreeByteMessagesAtInterval224)
{
    const auto key = Hex(KEY_80_9F);
    FSChaCha20 fs{key, 224};
    std::vector<std::byte> got;
    // One message more than the interval, so the last one is the first under the second key.
    for (int i = 0; i < 225; ++i) {
        // Zero messages make the output the keystream itself, which is then compared directly.
        std::array<std::byte, 3> zero{}, out;
        fs.Crypt(zero, out);
        got.insert(got.end(), out.begin(), out.end());
    }
    ChaCha20 ref{key};
    // 224 messages of 3 bytes use 672 bytes, and the next key takes 32 more: 704 in all.
    std::vector<std::byte> stream(704);
    ref.Keystream(stream);
    EXPECT_EQ(ToHex(std::span{got}.first(672)), ToHex(std::span{stream}.first(672)));
    ChaCha20 next{std::span{stream}.subspan(672, 32)};
    // The second epoch starts at block 0 again, with the epoch number 1 as the second nonce part.
    next.Seek({0, 1}, 0);
    std::array<std::byte, 3> first;
    next.Keystream(first);
    EXPECT_EQ(ToHex(std::span{got}.last(3)), ToHex(first));
}

// RFC 8439 section 2.5.2 and Appendix A.3.
TEST(Poly1305, Rfc8439Vectors)
{
    const std::string m10 = "e33594d7505e43b900000000000000003394d7505e4379cd010000000000000000000000000000000000000000"
                            "00000001000000000000000000000000000000";
    // The key is two halves of 16 bytes: the first is the multiplier r, the second the value s
    // added at the end.
    struct Case {
        const char* name;
        std::string key;
        std::vector<std::byte> msg;
        const char* tag;
    };
    // 32 hex digits, or one half of a key. In A.3.2 this is the first half, so the message
    // contributes nothing and the tag equals the second half.
    const std::string r0 = std::string(32, '0');
    const std::string s36 = "36e5f6b5c5e06070f0efca96227a863e";
    const std::string k10 = "0100000000000000040000000000000000000000000000000000000000000000";
    const Case cases[] = {
        {"2.5.2", "85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b", Bytes("Cryptographic Forum Research Group"),
         "a8061dc1305136c6c22b8baf0c0127a9"},
        {"A.3.1", KEY_ZERO, std::vector<std::byte>(64), "00000000000000000000000000000000"},
        {"A.3.2", r0 + s36, Bytes(IETF), "36e5f6b5c5e06070f0efca96227a863e"},
        {"A.3.3", s36 + r0, Bytes(IETF), "f3477e7cd95417af89a6b8794c310cf0"},
        {"A.3.4", KEY_1C92, Bytes(JABBERWOCKY), "4541669a7eaaee61e708dc7cbcc5eb62"},
        {"A.3.5", "02" + std::string(62, '0'), Hex(std::string(32, 'f')), "03000000000000000000000000000000"},
        {"A.3.6", "02" + std::string(30, '0') + std::string(32, 'f'), Hex("02" + std::string(30, '0')), "03000000000000000000000000000000"},
        {"A.3.7", "01" + std::string(62, '0'), Hex(std::string(32, 'f') + "f0" + std::string(30, 'f') + "11" + std::string(30, '0')),
         "05000000000000000000000000000000"},
        {"A.3.8", "01" + std::string(62, '0'), Hex(std::string(32, 'f') + "fbfefefefefefefefefefefefefefefe" + "01010101010101010101010101010101"),
         "00000000000000000000000000000000"},
        {"A.3.9", "02" + std::string(62, '0'), Hex("fd" + std::string(30, 'f')), "faffffffffffffffffffffffffffffff"},
        {"A.3.10", k10, Hex(m10), "14000000000000005500000000000000"},
        {"A.3.11", k10, Hex(m10.substr(0, 96)), "13000000000000000000000000000000"},
    };
    // Each vector is authenticated in one write and then in several piece sizes, since the result
    // must not depend on how the message is cut.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const auto key = Hex(tc.key);
        std::array<std::byte, Poly1305::TAGLEN> tag;
        Poly1305{key}.Write(tc.msg).Finalize(tag);
        EXPECT_EQ(ToHex(tag), tc.tag);

        // Pieces of 1, 15, 16 and 17 bytes, and an empty write, give the same tag.
        for (const size_t step : {1, 15, 16, 17}) {
            // Finalize ends a computation, so each step size starts with a new object.
            Poly1305 p{key};
            for (size_t pos = 0; pos < tc.msg.size(); pos += step) {
                // Blocks are 16 bytes. Steps of 15 and 17 leave a partial block of changing length
                // between writes, while 16 leaves none.
                p.Write(std::span{tc.msg}.subspan(pos, std::min(step, tc.msg.size() - pos)));
                // An empty write in the middle of a block must not cause the buffered bytes to be
                // processed as a short final block.
                p.Write({});
            }
            p.Finalize(tag);
            EXPECT_EQ(ToHex(tag), tc.tag) << "step " << step;
        }
    }
}

// Longer messages with the limbs near their largest values, against tags made once with an
// independent Poly1305 (the key and message patterns are written out in the loop).
TEST(Poly1305, LongMessagesAndLargeLimbs)
{
    struct Case {
        bool all_ones; // else key byte i = (29 i + 7) mod 256, message byte j = (131 j + n) mod 256
        size_t n;
        const char* tag;
    };
    // Sizes 15, 16 and 17 surround one block. With no message the tag is just the second half of
    // the key: byte 16 of the pattern is (29 * 16 + 7) mod 256 = 215, or d7, which is how the
    // first tag begins.
    const Case cases[] = {
        {false, 0, "d7f4112e4b6885a2bfdcf91633506d8a"},
        {false, 15, "dda807880b064cc56c55daa60dd8e5eb"},
        {false, 16, "b9f6328bcd224968054345727ba6d213"},
        {false, 17, "190db5fe542549f49ea6256f215c324b"},
        {false, 255, "9dee382452810755d31f429e458aa62d"},
        {false, 1000, "fc005033fc2621180f6fb3ad61b0dd93"},
        {false, 65536, "822a335fe9a028bcdb63115a76042d29"},
        {false, 1048576, "1b90d250171fd8998f515a22aa8ddb79"},
        {true, 0, "ffffffffffffffffffffffffffffffff"},
        {true, 15, "fbff27e6030028e6030028e6030028ee"},
        {true, 16, "fbffff17faffff17faffff17faffff17"},
        {true, 17, "7cfe7ff768f81f2763f8bf565df85f86"},
        {true, 255, "c80cb43844f387946e5aa6085bdf67da"},
        {true, 1000, "de9406b10e7023bcd692ff687f4cbc7f"},
        {true, 65536, "f2ad07edc89ff60973326908105868fa"},
        {true, 1048576, "6027e63fa00fe3b2825ef206e05127e6"},
    };
    for (const auto& tc : cases) {
        std::array<std::byte, Poly1305::KEYLEN> key;
        for (size_t i = 0; i < key.size(); ++i) key[i] = tc.all_ones ? std::byte{0xff} : std::byte((i * 29 + 7) & 0xff);
        std::vector<std::byte> msg(tc.n);
        // Including the size in the pattern makes messages of different lengths differ from their
        // first byte. For n = 15, byte 2 is (262 + 15) mod 256 = 21.
        for (size_t j = 0; j < msg.size(); ++j) msg[j] = tc.all_ones ? std::byte{0xff} : std::byte((j * 131 + tc.n) & 0xff);
        std::array<std::byte, Poly1305::TAGLEN> tag;
        Poly1305{key}.Write(msg).Finalize(tag);
        EXPECT_EQ(ToHex(tag), tc.tag) << tc.all_ones << " " << tc.n;
    }
}

namespace {
// A vector shared by the tests below. The last field is the cipher text directly followed by its
// 16-byte tag, the same layout that Encrypt writes.
struct AeadCase {
    const char* name;
    const char* key;
    const char* nonce; // RFC byte order
    std::vector<std::byte> aad;
    std::vector<std::byte> plain;
    const char* cipher_and_tag;
};

const std::vector<AeadCase>& AeadCases()
{
    // Built at the first call and kept until the program ends, so callers may hold references to
    // its elements.
    static const std::vector<AeadCase> cases = {
        {"2.8.2", KEY_80_9F, "070000004041424344454647", Hex("50515253c0c1c2c3c4c5c6c7"), Bytes(SUNSCREEN),
         "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905"
         "d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
         "1ae10b594f09e26a7e902ecbd0600691"},
        {"A.5", KEY_1C92, "000000000102030405060708", Hex("f33388860000000000004e91"),
         Bytes("Internet-Drafts are draft documents valid for a maximum of six months and may be updated, replaced, or "
               "obsoleted by other documents at any time. It is inappropriate to use Internet-Drafts as reference "
               "material or to cite them other than as /\xe2\x80\x9cwork in progress./\xe2\x80\x9d"),
         "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0bdb7b73c321b0100"
         "d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c8559797a06ef4f0ef61c186324e2b350638"
         "3606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523eaf4534d7f83fa115"
         "5b0047718cbc546a0d072b04b3564eea1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a10"
         "49e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709beead9d67890cbb22392336fea1851f38"},
    };
    return cases;
}
} // namespace

namespace {
/** Opens wire (cipher text and tag) piece by piece: pieces of irregular sizes decrypted where they lie
 *  up to cut, then the rest decrypted too or only authenticated. The bytes decrypted, or nothing when
 *  the tag does not match. */
std::optional<std::vector<std::byte>> ChaCha20OpenInPieces(AEADChaCha20Poly1305& aead, std::span<const std::byte> wire,
                                                   std::span<const std::byte> aad, ChaCha20::Nonce96 nonce,
                                                   size_t cut, bool absorb_rest)
{
    // The wire form ends with the tag, so it has to be at least that long for this subtraction to
    // hold.
    const auto cipher = wire.first(wire.size() - AEADChaCha20Poly1305::EXPANSION);
    // Starts as a copy of the cipher text, so that the pieces below are decrypted in place, with
    // input and output in the same memory.
    std::vector<std::byte> plain(cipher.begin(), cipher.end());
    // Sets the nonce and takes in the associated data. The object stays in this operation until
    // FinishOpening, and the pieces must follow in wire order.
    aead.StartOpening(aad, nonce);
    for (size_t pos = 0; pos < cut;) {
        // Piece sizes depend on the position: from 0 they run 1, 2, 4, 1, 2, 4 and so on, with the
        // last one shortened to end at cut.
        const size_t n = std::min<size_t>(cut - pos, 1 + pos % 7);
        aead.OpenPiece(std::span{plain}.subspan(pos, n), std::span{plain}.subspan(pos, n));
        pos += n;
    }
    if (absorb_rest) {
        // These bytes count towards the tag but are not decrypted, so the result is shortened to
        // the part before the cut. No OpenPiece may follow in the same opening.
        aead.AbsorbPiece(cipher.subspan(cut));
        plain.resize(cut);
    } else {
        aead.OpenPiece(cipher.subspan(cut), std::span{plain}.subspan(cut));
    }
    // The tag can be checked only after the last byte, so the pieces decrypted above are
    // unverified until here. On a mismatch they are dropped and not returned.
    if (!aead.FinishOpening(wire.last(AEADChaCha20Poly1305::EXPANSION))) return std::nullopt;
    return plain;
}
} // namespace

// RFC 8439 section 2.8.2 and Appendix A.5, through every split of the plaintext into two pieces; and
// opened piece by piece, as bytes arrive from a socket, cut at every point, the bytes after the cut
// decrypted too or only authenticated.
TEST(AEADChaCha20Poly1305, Rfc8439Vectors)
{
    for (const auto& tc : AeadCases()) {
        SCOPED_TRACE(tc.name);
        AEADChaCha20Poly1305 aead{Hex(tc.key)};
        const auto nonce = NonceFromRfc(tc.nonce);
        const auto expected = Hex(tc.cipher_and_tag);
        ASSERT_EQ(expected.size(), tc.plain.size() + AEADChaCha20Poly1305::EXPANSION);
        // The bound is inclusive, so both the first and the second piece are empty once.
        for (size_t split = 0; split <= tc.plain.size(); ++split) {
            std::vector<std::byte> cipher(expected.size());
            aead.Encrypt(std::span{tc.plain}.first(split), std::span{tc.plain}.subspan(split), tc.aad, nonce, cipher);
            ASSERT_EQ(ToHex(cipher), tc.cipher_and_tag) << "split " << split;
            std::vector<std::byte> plain(tc.plain.size());
            // Decryption cuts at the mirrored point, which shows that the two sides need not agree
            // on the split. A text of 114 bytes encrypted as 10 + 104 is decrypted as 104 + 10.
            ASSERT_TRUE(aead.Decrypt(cipher, tc.aad, nonce, std::span{plain}.first(tc.plain.size() - split),
                                     std::span{plain}.subspan(tc.plain.size() - split)));
            ASSERT_EQ(plain, tc.plain) << "split " << split;
            for (const bool absorb_rest : {false, true}) {
                // The same object serves many openings in a row, which works because each one is
                // finished before the next operation starts.
                const auto opened = ChaCha20OpenInPieces(aead, cipher, tc.aad, nonce, split, absorb_rest);
                ASSERT_TRUE(opened) << "split " << split;
                // Comparing with the front of the plaintext covers both modes; the size check that
                // follows tells a full result from a shortened one.
                ASSERT_EQ(*opened, std::vector<std::byte>(tc.plain.begin(), tc.plain.begin() + opened->size())) << "split " << split;
                ASSERT_EQ(opened->size(), absorb_rest ? split : tc.plain.size());
            }
        }
        // The keystream at the nonce is what the plaintext was XORed with.
        std::vector<std::byte> ks(tc.plain.size());
        // Encryption of the text begins at block 1, as block 0 supplies the Poly1305 key.
        // Keystream must start at that same block for the XOR below to agree.
        aead.Keystream(nonce, ks);
        for (size_t i = 0; i < ks.size(); ++i) ASSERT_EQ(ks[i] ^ tc.plain[i], expected[i]) << i;
    }
}

TEST(AEADChaCha20Poly1305, TamperingIsRejectedAndNothingWritten)
{
    const auto& tc = AeadCases()[0];
    AEADChaCha20Poly1305 aead{Hex(tc.key)};
    const auto nonce = NonceFromRfc(tc.nonce);
    const auto good = Hex(tc.cipher_and_tag);
    std::vector<std::byte> plain(tc.plain.size());

    // Runs over the cipher text and the tag, as both are in this buffer.
    for (size_t bit = 0; bit < good.size() * 8; ++bit) {
        auto bad = good;
        // Bit 13, for example, is in byte 1 with mask 1 << 5 = 0x20.
        bad[bit / 8] ^= std::byte(1 << (bit % 8));
        // A known filler, renewed for each attempt, makes any write to the output visible.
        std::fill(plain.begin(), plain.end(), std::byte{0x5a});
        ASSERT_FALSE(aead.Decrypt(bad, tc.aad, nonce, plain)) << "bit " << bit;
        // Holds only if Decrypt compares the tag before it writes. A caller can then rely on its
        // buffer being unchanged after a failure, unlike with an opening in pieces.
        ASSERT_TRUE(std::all_of(plain.begin(), plain.end(), [](std::byte b) { return b == std::byte{0x5a}; }));
        // The changing cut places the altered bit sometimes before and sometimes after it. Even
        // bits authenticate the rest and odd ones decrypt it.
        ASSERT_FALSE(ChaCha20OpenInPieces(aead, bad, tc.aad, nonce, bit % plain.size(), bit % 2 == 0)) << "bit " << bit;
    }
    for (size_t bit = 0; bit < tc.aad.size() * 8; ++bit) {
        auto aad = tc.aad;
        aad[bit / 8] ^= std::byte(1 << (bit % 8));
        ASSERT_FALSE(aead.Decrypt(good, aad, nonce, plain)) << "aad bit " << bit;
        // With a cut of 0 nothing is decrypted at all, so this checks that the associated data
        // counts even when the bytes are only authenticated.
        ASSERT_FALSE(ChaCha20OpenInPieces(aead, good, aad, nonce, 0, true)) << "aad bit " << bit;
    }
    // The two nonce parts are altered separately; the second in its top bit, to show that all 64
    // bits reach the cipher.
    EXPECT_FALSE(aead.Decrypt(good, tc.aad, {nonce.first + 1, nonce.second}, plain));
    EXPECT_FALSE(aead.Decrypt(good, tc.aad, {nonce.first, nonce.second ^ (1ULL << 63)}, plain));
    AEADChaCha20Poly1305 other{Hex(KEY_1C92)};
    EXPECT_FALSE(other.Decrypt(good, tc.aad, nonce, plain));
    // The unaltered input still opens, so the rejections above came from the changes and left the
    // object usable.
    EXPECT_TRUE(aead.Decrypt(good, tc.aad, nonce, plain));
}

TEST(AEADChaCha20Poly1305, EmptyAndAlignedSizes)
{
    const auto key = Hex(KEY_80_9F);
    AEADChaCha20Poly1305 aead{key};
    const ChaCha20::Nonce96 nonce{3, 99};

    // An empty plaintext with empty associated data: the tag alone, Poly1305 over 16 zero length bytes
    // under the key from block 0.
    std::array<std::byte, 16> tag_only;
    aead.Encrypt({}, {}, {}, nonce, tag_only);
    ChaCha20 c{key};
    c.Seek(nonce, 0);
    // Its first 32 bytes are the Poly1305 key for this key and nonce. The loop below uses them
    // again, which is right only because it keeps the same nonce.
    std::array<std::byte, 64> block0;
    c.Keystream(block0);
    std::array<std::byte, 16> zeros{}, expect;
    Poly1305{std::span{block0}.first(32)}.Write(zeros).Finalize(expect);
    EXPECT_EQ(ToHex(tag_only), ToHex(expect));
    // An empty message still carries a valid tag, and decrypting it succeeds with no output at
    // all.
    EXPECT_TRUE(aead.Decrypt(tag_only, {}, nonce, {}, {}));

    // Sizes that are multiples of 16 get no padding: compare with a hand-built tag.
    TestRng rng(5);
    for (const size_t aad_len : {0, 1, 15, 16, 17, 32}) {
        for (const size_t len : {0, 1, 16, 31, 32, 64, 65}) {
            const auto aad = rng.RandBytes(aad_len);
            const auto msg = rng.RandBytes(len);
            std::vector<std::byte> ct(len + 16);
            aead.Encrypt(msg, aad, nonce, ct);
            // Builds the authenticated input by hand: associated data, padding, cipher text,
            // padding, then both lengths.
            std::vector<std::byte> mac_data = aad;
            // Rounds up to a multiple of 16 with zero bytes: 17 becomes 32, while 0, 16 and 32
            // stay as they are.
            mac_data.resize((aad_len + 15) / 16 * 16);
            mac_data.insert(mac_data.end(), ct.begin(), ct.begin() + len);
            // The outer remainder turns a padding of 16 into 0. A length of 65 gets (16 - 1) % 16
            // = 15 bytes, and 64 gets none.
            mac_data.resize(mac_data.size() + (16 - len % 16) % 16);
            std::array<unsigned char, 16> lens;
            // The lengths are those before padding, so data ending in zeros cannot be confused
            // with shorter data that was padded.
            WriteLE64(lens.data(), aad_len);
            WriteLE64(lens.data() + 8, len);
            for (auto b : lens) mac_data.push_back(std::byte(b));
            Poly1305{std::span{block0}.first(32)}.Write(mac_data).Finalize(expect);
            EXPECT_EQ(ToHex(std::span{ct}.last(16)), ToHex(expect)) << aad_len << " " << len;
        }
    }
}

// Independent model of FSChaCha20Poly1305: packet i of epoch k is the plain AEAD under key k at nonce
// (i, k); key k + 1 is the first 32 bytes of block 1 of key k at nonce (0xFFFFFFFF, k).
TEST(FSChaCha20Poly1305, MatchesNonceScheduleModel)
{
    // Intervals of 1 and 3 reach hundreds of key changes within the 1,100 packets.
    for (const uint32_t interval : {224u, 1u, 3u}) {
        SCOPED_TRACE(interval);
        TestRng rng(100 + interval);
        auto key = rng.RandBytes(32);
        FSChaCha20Poly1305 enc{key, interval};
        FSChaCha20Poly1305 dec{key, interval};
        // The model's own place in the schedule; the tested objects keep theirs internally and are
        // not asked for it.
        uint32_t packet = 0;
        uint64_t epoch = 0;
        for (int i = 0; i < 1100; ++i) {
            const auto header = rng.RandBytes(1);
            // One packet in five may be up to about a thousand bytes long; the others are short.
            const auto contents = rng.RandBytes(rng.Below(5) == 0 ? rng.Below(1000) : rng.Below(40));
            const auto aad = rng.RandBytes(rng.Below(3) == 0 ? 0 : rng.Below(50));
            std::vector<std::byte> got(1 + contents.size() + 16), want(got.size());
            // Header and contents are passed as two pieces, yet the result has to equal one
            // encryption of both joined together, as the model does it.
            enc.Encrypt(header, contents, aad, got);

            std::vector<std::byte> joined = header;
            joined.insert(joined.end(), contents.begin(), contents.end());
            AEADChaCha20Poly1305 model{key};
            // The packet number fills the 32-bit part of the nonce and the epoch the 64-bit part.
            model.Encrypt(joined, aad, {packet, epoch}, want);
            ASSERT_EQ(ToHex(got), ToHex(want)) << "packet " << i;

            std::vector<std::byte> h(1), body(contents.size());
            ASSERT_TRUE(dec.Decrypt(got, aad, h, body)) << "packet " << i;
            ASSERT_EQ(h, header);
            ASSERT_EQ(body, contents);

            // Packets are numbered from 0 to interval - 1. Reaching the interval changes the key,
            // restarts the numbering and raises the epoch.
            if (++packet == interval) {
                ChaCha20Aligned next{key};
                // The packet number stays below the interval, so no packet here uses this nonce
                // and the new key is not part of any packet's keystream.
                next.Seek({0xFFFFFFFF, epoch}, 1);
                std::array<std::byte, 64> blk;
                next.Keystream(blk);
                key.assign(blk.begin(), blk.begin() + 32);
                packet = 0;
                ++epoch;
            }
        }
        // Makes sure that key changes really took place: with 224 packets per key, 1,100 packets
        // complete four epochs.
        EXPECT_GT(epoch, 3u);
    }
}

// A failed decryption, or a failed opening piece by piece, uses up its packet's nonce.
TEST(FSChaCha20Poly1305, FailedDecryptStillAdvances)
{
    const auto key = Hex(KEY_00_1F);
    // The intervals put the second packet in different places: in the same epoch as the first, at
    // the very end of that epoch, and under a new key.
    for (const uint32_t interval : {224u, 2u, 1u}) {
        FSChaCha20Poly1305 enc{key, interval};
        FSChaCha20Poly1305 dec{key, interval};
        // A second receiver that opens the same packets in pieces, so both ways of receiving are
        // held to the same rule.
        FSChaCha20Poly1305 opener{key, interval};
        const auto msg = Bytes("packet contents");
        std::vector<std::byte> c1(msg.size() + 16), c2(msg.size() + 16), out(msg.size()), opened(msg.size());
        enc.Encrypt(msg, {}, c1);
        enc.Encrypt(msg, {}, c2);
        // Equal contents encrypt differently because each call uses up a nonce.
        EXPECT_NE(c1, c2);
        // Damages the first packet in one bit; the same bit is put back at the end.
        c1[0] ^= std::byte{1};
        EXPECT_FALSE(dec.Decrypt(c1, {}, out));
        // No nonce is passed: the object takes the next one from its own schedule.
        opener.StartOpening({});
        opener.AbsorbPiece(std::span{c1}.first(msg.size()));
        EXPECT_FALSE(opener.FinishOpening(std::span{c1}.last(16)));
        // The second packet decrypts with the second nonce; retrying the first cannot succeed.
        EXPECT_TRUE(dec.Decrypt(c2, {}, out)) << interval;
        EXPECT_EQ(out, msg);
        // The failed opening is finished, so a new one may start, now at the second packet.
        opener.StartOpening({});
        opener.OpenPiece(std::span{c2}.first(msg.size()), opened);
        EXPECT_TRUE(opener.FinishOpening(std::span{c2}.last(16))) << interval;
        EXPECT_EQ(opened, msg);
        c1[0] ^= std::byte{1};
        // The packet is intact again, but its nonce has passed. A receiver gets one attempt per
        // packet, and a repeated one fails like a forged one.
        EXPECT_FALSE(dec.Decrypt(c1, {}, out));
    }
}

// Misuse of an opening stops the process: decrypting after bytes were only absorbed, and another
// operation while an opening is under way.
TEST(AEADChaCha20Poly1305DeathTest, OpeningMisuseStops)
{
    const auto key = Hex(KEY_80_9F);
    auto open_after_absorb = [&] {
        AEADChaCha20Poly1305 aead{key};
        std::array<std::byte, 4> bytes{};
        aead.StartOpening({}, {0, 0});
        aead.AbsorbPiece(bytes);
        // Absorbing skips the decryption of those bytes, so the keystream position no longer
        // matches. Continuing would give wrong plaintext, hence the stop.
        aead.OpenPiece(bytes, bytes);
    };
    // The opening is still unfinished when Decrypt is called, and the object has room for only one
    // operation at a time.
    auto decrypt_while_opening = [&] {
        AEADChaCha20Poly1305 aead{key};
        std::array<std::byte, 16> cipher{};
        aead.StartOpening({}, {0, 0});
        (void)aead.Decrypt(cipher, {}, {0, 0}, {});
    };
    // The patterns quote the failed conditions, including the member name, and have to follow any
    // change to them.
    EXPECT_DEATH(open_after_absorb(), "!m_opening->absorbed");
    EXPECT_DEATH(decrypt_while_opening(), "!m_opening");
}

TEST(AEADChaCha20Poly1305DeathTest, WrongSizesStop)
{
    const auto key = Hex(KEY_80_9F);
    auto short_cipher = [&] {
        AEADChaCha20Poly1305 aead{key};
        std::array<std::byte, 10> plain{};
        // Ten bytes of plaintext need 10 + 16 = 26 bytes of output; this is one short.
        std::array<std::byte, 25> cipher;
        aead.Encrypt(plain, {}, {0, 0}, cipher);
    };
    auto long_plain = [&] {
        AEADChaCha20Poly1305 aead{key};
        std::array<std::byte, 26> cipher{};
        // A cipher text of 26 bytes holds ten bytes of plaintext, so an output of eleven does not
        // fit. The size has to be exact; a larger buffer is refused too.
        std::array<std::byte, 11> plain;
        aead.Decrypt(cipher, {}, {0, 0}, plain);
    };
    auto short_key = [&] { AEADChaCha20Poly1305 aead{std::span{key}.first(16)}; };
    auto short_tag = [&] {
        Poly1305 p{key};
        // One byte short of a full tag. Finalize stops here and does not deliver a shortened one.
        std::array<std::byte, 15> tag;
        p.Finalize(tag);
    };
    EXPECT_DEATH(short_cipher(), "cipher.size\\(\\) == plain1.size\\(\\) \\+ plain2.size\\(\\) \\+ EXPANSION");
    EXPECT_DEATH(long_plain(), "cipher.size\\(\\) == plain1.size\\(\\) \\+ plain2.size\\(\\) \\+ EXPANSION");
    EXPECT_DEATH(short_key(), "key.size\\(\\) == KEYLEN");
    EXPECT_DEATH(short_tag(), "out.size\\(\\) == TAGLEN");
}
