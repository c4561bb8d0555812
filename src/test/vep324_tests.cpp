// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <chainparams.h>
#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <crypto/sha256.h>
#include <key.h>
#include <pubkey.h>
#include <random.h>
#include <test/util/chainselect.h>
#include <test/util/cipher_test_util.h>
#include <util/chaintype.h>
#include <vep324.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Starts the elliptic curve code once for the whole suite, as the keys need it, and selects the
// main chain anew for each test. The chain matters because the handshake depends on the network's
// message start bytes, so both ends must be initialised under the same one to agree.
class Vep324Test : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }
    SelectedChain m_chain{ChainType::MAIN};
};

namespace {

using Vep324Bytes = std::vector<std::byte>;

/** Both ends of one connection, initialised with each other's keys. */
struct Vep324Ends {
    std::unique_ptr<VEP324Cipher> initiator;
    std::unique_ptr<VEP324Cipher> responder;
};

// Both ciphers are constructed before either is initialised, because each needs the other's public
// key. The initiator flags must be opposite, so that what one end uses for sending the other uses
// for receiving. The entropy has to be 32 bytes on each side.
Vep324Ends Vep324Connect(const CKey& key_i, std::span<const std::byte> ent_i, const CKey& key_r, std::span<const std::byte> ent_r)
{
    Vep324Ends ends{std::make_unique<VEP324Cipher>(key_i, ent_i), std::make_unique<VEP324Cipher>(key_r, ent_r)};
    ends.initiator->Initialize(ends.responder->GetOurPubKey(), /*initiator=*/true);
    ends.responder->Initialize(ends.initiator->GetOurPubKey(), /*initiator=*/false);
    return ends;
}

// The entropy comes from fixed seeds but the private keys are random, so the wire bytes differ
// from one call to the next and tests can compare only what the two ends make of them.
Vep324Ends Vep324ConnectFresh()
{
    const auto ent_i = cipher_test::TestRng(1).RandBytes(32);
    const auto ent_r = cipher_test::TestRng(2).RandBytes(32);
    return Vep324Connect(GenerateRandomKey(), ent_i, GenerateRandomKey(), ent_r);
}

// The output must be exactly EXPANSION bytes longer than the contents, or Encrypt aborts. Each
// call also moves the sender's ciphers on, so packets have to be received in the order they were
// sent.
Vep324Bytes Vep324SendV2(VEP324Cipher& c, std::span<const std::byte> contents, std::span<const std::byte> aad, bool ignore)
{
    Vep324Bytes wire(contents.size() + VEP324Cipher::EXPANSION);
    c.Encrypt(contents, aad, ignore, wire);
    return wire;
}

// Takes the header as a raw byte, which lets tests send reserved bits that the flag form of
// EncryptV3 cannot express.
Vep324Bytes Vep324SendV3(VEP324Cipher& c, std::span<const std::byte> contents, std::span<const std::byte> aad, std::byte header)
{
    Vep324Bytes wire(contents.size() + VEP324Cipher::V3_EXPANSION);
    c.EncryptV3(contents, aad, header, wire);
    return wire;
}

/** What a receiver made of one packet or frame. */
struct Vep324Received {
    // Stays false when the wire is shorter than the decrypted length asks for; length is then set
    // but contents are empty.
    bool ok{false};
    uint64_t length{0};
    bool ignore{false};
    bool more{false};
    Vep324Bytes contents;
};

/** Decrypts the length field, then (when the wire holds that many bytes) the rest. */
Vep324Received Vep324ReceiveV2(VEP324Cipher& c, std::span<const std::byte> wire, std::span<const std::byte> aad)
{
    Vep324Received r;
    // Called once for each packet and before the rest, since it advances the length cipher by one
    // step.
    r.length = c.DecryptLength(wire.first(VEP324Cipher::LENGTH_LEN));
    // Checked before the resize, so a corrupted length ends here. For 101 bytes of contents the
    // wire has 121; a length read as 102 would need 122 and returns with ok still false.
    if (wire.size() < r.length + VEP324Cipher::EXPANSION) return r;
    r.contents.resize(r.length);
    // Passes header, contents and tag without the length field: for a length of 101 that is 118
    // bytes from offset 3. A length read too small cuts the tag at the wrong place, so
    // authentication fails.
    r.ok = c.Decrypt(wire.subspan(VEP324Cipher::LENGTH_LEN, r.length + VEP324Cipher::EXPANSION - VEP324Cipher::LENGTH_LEN),
                     aad, r.ignore, r.contents);
    return r;
}

Vep324Received Vep324ReceiveV3(VEP324Cipher& c, std::span<const std::byte> wire, std::span<const std::byte> aad)
{
    Vep324Received r;
    r.length = c.DecryptLengthV3(wire.first(VEP324Cipher::V3_LENGTH_LEN));
    // The length field has 8 bytes here, so a damaged one can be enormous; comparing it with the
    // wire first avoids allocating that much.
    if (wire.size() < r.length + VEP324Cipher::V3_EXPANSION) return r;
    r.contents.resize(r.length);
    r.ok = c.DecryptV3(wire.subspan(VEP324Cipher::V3_LENGTH_LEN, r.length + VEP324Cipher::V3_EXPANSION - VEP324Cipher::V3_LENGTH_LEN),
                       aad, r.ignore, r.more, r.contents);
    return r;
}

std::string Vep324Hex(std::span<const std::byte> b) { return cipher_test::ToHex(b); }

// The transcript is split at white space, where an empty field would vanish, so "-" stands for no
// bytes.
Vep324Bytes Vep324FieldBytes(const std::string& field) { return field == "-" ? Vep324Bytes{} : cipher_test::Hex(field); }

CKey Vep324Key(const std::string& hex)
{
    CKey key;
    key.SetSecret(cipher_test::HexU(hex), /*fCompressedIn=*/true);
    EXPECT_TRUE(key.IsValid());
    return key;
}

/** Contents of frame k of the long runs of the transcript file, and its header. */
Vep324Bytes Vep324RunContents(int k)
{
    // Lengths run from 0 to 300: frame 0 is empty and frame 9 has 333 % 301 = 32 bytes, starting
    // 9, 12, 15. The formula has to stay as it is, because the digests in the transcript depend on
    // it.
    Vep324Bytes c(static_cast<size_t>(k) * 37 % 301);
    for (size_t j = 0; j < c.size(); ++j) c[j] = std::byte((k + 3 * j) & 0xff);
    return c;
}
// Multiples of 5 are decoys (0x80) and other multiples of 3 carry MORE (0x40). Frame 15 gives
// 0x80, so the two flags never occur together here.
std::byte Vep324RunHeader(int k) { return std::byte(k % 5 == 0 ? 0x80 : (k % 3 == 0 ? 0x40 : 0)); }

} // namespace

// Keys, terminators, session id and the first packets and frames of both ends, against a transcript
// made once by an independent program.
TEST_F(Vep324Test, KnownTranscript)
{
    std::ifstream file{std::string(TW_TEST_DATA_DIR) + "/vep324_transcript.txt"};
    ASSERT_TRUE(file.good());
    std::map<std::string, std::string> values;
    // Rows other than "value" keep file order. In v2 and v3 rows the fields are kind, sending end,
    // ignore flag or header byte, associated data, contents and expected wire; a run row has the
    // end, a frame count and a digest.
    std::vector<std::vector<std::string>> records;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields{line};
        std::vector<std::string> row;
        for (std::string f; fields >> f;) row.push_back(f);
        if (row[0] == "value") {
            values[row[1]] = row[2];
        } else {
            records.push_back(row);
        }
    }
    // The derived keys depend on these bytes, so with another network every later comparison would
    // fail; stop here instead.
    ASSERT_EQ(values["network_magic"], HexStr(Params().MessageStart()));

    VEP324Cipher initiator{Vep324Key(values["initiator_secret"]), cipher_test::Hex(values["initiator_entropy"])};
    VEP324Cipher responder{Vep324Key(values["responder_secret"]), cipher_test::Hex(values["responder_entropy"])};
    // A cipher converts to false until Initialize has run, although its public key can already be
    // read.
    EXPECT_FALSE(initiator);
    EXPECT_EQ(Vep324Hex(initiator.GetOurPubKey()), values["initiator_ellswift"]);
    EXPECT_EQ(Vep324Hex(responder.GetOurPubKey()), values["responder_ellswift"]);
    initiator.Initialize(responder.GetOurPubKey(), true);
    responder.Initialize(initiator.GetOurPubKey(), false);
    EXPECT_TRUE(initiator);

    EXPECT_EQ(Vep324Hex(initiator.GetSessionID()), values["session_id"]);
    EXPECT_EQ(Vep324Hex(responder.GetSessionID()), values["session_id"]);
    const std::string terminators = values["garbage_terminators"];
    // The value joins two terminators of 32 hex digits, 16 bytes each: first the one the initiator
    // sends, then the one the responder sends. Each end's receiving terminator is the other's
    // sending one.
    EXPECT_EQ(Vep324Hex(initiator.GetSendGarbageTerminator()), terminators.substr(0, 32));
    EXPECT_EQ(Vep324Hex(initiator.GetReceiveGarbageTerminator()), terminators.substr(32));
    EXPECT_EQ(Vep324Hex(responder.GetSendGarbageTerminator()), terminators.substr(32));
    EXPECT_EQ(Vep324Hex(responder.GetReceiveGarbageTerminator()), terminators.substr(0, 32));

    // The four derived keys open the first packet of their direction directly.
    std::map<std::string, Vep324Bytes> first_wire;
    for (const auto& rec : records) {
        // Keeps only the first v2 row for each end, since fresh ciphers can open just the first
        // packet of a direction.
        if (rec[0] == "v2" && !first_wire.contains(rec[1])) first_wire[rec[1]] = cipher_test::Hex(rec[5]);
    }
    for (const auto& [who, prefix] : {std::pair{std::string{"i"}, std::string{"initiator_"}}, std::pair{std::string{"r"}, std::string{"responder_"}}}) {
        const Vep324Bytes& wire = first_wire[who];
        // Separate ciphers built from the transcript's keys, so the state of initiator and
        // responder is untouched when the records are replayed below.
        FSChaCha20 length_cipher{cipher_test::Hex(values[prefix + "L"]), VEP324Cipher::REKEY_INTERVAL};
        FSChaCha20Poly1305 packet_cipher{cipher_test::Hex(values[prefix + "P"]), VEP324Cipher::REKEY_INTERVAL};
        std::array<std::byte, 3> len;
        length_cipher.Crypt(std::span{wire}.first(3), len);
        // The length is 24 bits, lowest byte first: the bytes 05 01 00 mean 5 + 256 = 261.
        const size_t n = std::to_integer<size_t>(len[0]) | std::to_integer<size_t>(len[1]) << 8 | std::to_integer<size_t>(len[2]) << 16;
        ASSERT_EQ(wire.size(), n + VEP324Cipher::EXPANSION) << who;
        // The associated data the first packet of each end was made with: seven bytes for the
        // initiator, none for the responder. It must match the transcript or the tag check fails.
        const Vep324Bytes aad = who == "i" ? Vep324Bytes{std::byte{0}, std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{5}, std::byte{6}} : Vep324Bytes{};
        std::byte header[1];
        Vep324Bytes contents(n);
        EXPECT_TRUE(packet_cipher.Decrypt(std::span{wire}.subspan(3), aad, header, contents)) << who;
    }

    std::map<std::string, int> counts;
    for (const auto& rec : records) {
        // Runs are left for the second loop. They continue with the same ciphers, so they have to
        // come after all single packets.
        if (rec[0] == "run") continue;
        SCOPED_TRACE(rec[0] + " " + rec[1] + " " + rec[2]);
        ++counts[rec[0]];
        VEP324Cipher& sender = rec[1] == "i" ? initiator : responder;
        VEP324Cipher& receiver = rec[1] == "i" ? responder : initiator;
        const Vep324Bytes aad = Vep324FieldBytes(rec[3]);
        const Vep324Bytes contents = Vep324FieldBytes(rec[4]);
        Vep324Bytes wire;
        Vep324Received got;
        if (rec[0] == "v2") {
            const bool ignore = rec[2] == "1";
            wire = Vep324SendV2(sender, contents, aad, ignore);
            got = Vep324ReceiveV2(receiver, wire, aad);
            EXPECT_EQ(got.ignore, ignore);
        } else {
            const std::byte header = cipher_test::Hex(rec[2])[0];
            wire = Vep324SendV3(sender, contents, aad, header);
            got = Vep324ReceiveV3(receiver, wire, aad);
            EXPECT_EQ(got.ignore, (header & std::byte{0x80}) != std::byte{0});
            EXPECT_EQ(got.more, (header & std::byte{0x40}) != std::byte{0});
        }
        // Each wire depends on how many packets its sender has encrypted before, so this
        // comparison also fixes the order of the records.
        EXPECT_EQ(Vep324Hex(wire), rec[5]);
        EXPECT_TRUE(got.ok);
        EXPECT_EQ(got.contents, contents);
    }
    // Guards against a transcript that lost rows, with which the loop above would pass without
    // having tested much.
    EXPECT_GE(counts["v2"], 3);
    EXPECT_GE(counts["v3"], 6);

    // Long runs past two rekeys of every cipher, in both directions.
    int runs = 0;
    for (const auto& rec : records) {
        if (rec[0] != "run") continue;
        ++runs;
        VEP324Cipher& sender = rec[1] == "i" ? initiator : responder;
        VEP324Cipher& receiver = rec[1] == "i" ? responder : initiator;
        CSHA256 hasher;
        for (int k = 0; k < std::stoi(rec[2]); ++k) {
            const Vep324Bytes contents = Vep324RunContents(k);
            const Vep324Bytes wire = Vep324SendV3(sender, contents, {}, Vep324RunHeader(k));
            // One digest covers the wire bytes of the whole run, so the file needs no copy of each
            // frame; a single differing byte in any frame changes it.
            hasher.Write(reinterpret_cast<const unsigned char*>(wire.data()), wire.size());
            const Vep324Received got = Vep324ReceiveV3(receiver, wire, {});
            // Stops at the first failure, because both ends share their progress and k then names
            // the frame where they parted.
            ASSERT_TRUE(got.ok) << k;
            ASSERT_EQ(got.contents, contents) << k;
        }
        unsigned char digest[CSHA256::OUTPUT_SIZE];
        hasher.Finalize(digest);
        EXPECT_EQ(cipher_test::ToHex(digest), rec[3]) << rec[1];
    }
    EXPECT_EQ(runs, 2);
}

TEST_F(Vep324Test, FreshKeysAgree)
{
    for (int i = 0; i < 3; ++i) {
        const CKey key_i = GenerateRandomKey(), key_r = GenerateRandomKey();
        // The seeds differ for each end and round: 10 and 20 first, then 11 and 21, then 12 and
        // 22.
        const auto ent_i = cipher_test::TestRng(10 + i).RandBytes(32), ent_r = cipher_test::TestRng(20 + i).RandBytes(32);
        const Vep324Ends ends = Vep324Connect(key_i, ent_i, key_r, ent_r);
        // The encoded key sent to the peer must decode to the ordinary public key of the same
        // private key.
        EXPECT_EQ(ends.initiator->GetOurPubKey().Decode(), key_i.GetPubKey());
        EXPECT_EQ(ends.responder->GetOurPubKey().Decode(), key_r.GetPubKey());
        EXPECT_EQ(Vep324Hex(ends.initiator->GetSessionID()), Vep324Hex(ends.responder->GetSessionID()));
        EXPECT_EQ(Vep324Hex(ends.initiator->GetSendGarbageTerminator()), Vep324Hex(ends.responder->GetReceiveGarbageTerminator()));
        EXPECT_EQ(Vep324Hex(ends.initiator->GetReceiveGarbageTerminator()), Vep324Hex(ends.responder->GetSendGarbageTerminator()));
        // The two directions must not share a terminator, and a session id of 64 zero digits would
        // mean it was never filled in.
        EXPECT_NE(Vep324Hex(ends.initiator->GetSendGarbageTerminator()), Vep324Hex(ends.initiator->GetReceiveGarbageTerminator()));
        EXPECT_NE(Vep324Hex(ends.initiator->GetSessionID()), std::string(64, '0'));
    }
}

// Decoy packets, the version packet, then frames of many sizes with decoys and MORE, both directions
// at once, over several rekeys of every cipher.
TEST_F(Vep324Test, PacketsAndFramesRoundTrip)
{
    Vep324Ends ends = Vep324ConnectFresh();
    cipher_test::TestRng rng{99};
    const Vep324Bytes garbage_i = rng.RandBytes(37), garbage_r = rng.RandBytes(4095);

    for (VEP324Cipher* sender : {ends.initiator.get(), ends.responder.get()}) {
        VEP324Cipher& receiver = sender == ends.initiator.get() ? *ends.responder : *ends.initiator;
        const Vep324Bytes& garbage = sender == ends.initiator.get() ? garbage_i : garbage_r;
        // Decoys before the version packet; only the first packet carries the garbage as associated data.
        for (int d = 0; d < 3; ++d) {
            const Vep324Bytes contents = rng.RandBytes(d * 50);
            // Both calls below get the same associated data. A receiver that left out the garbage
            // for the first packet would fail its tag.
            const auto aad = d == 0 ? std::span<const std::byte>{garbage} : std::span<const std::byte>{};
            const Vep324Received got = Vep324ReceiveV2(receiver, Vep324SendV2(*sender, contents, aad, true), aad);
            EXPECT_TRUE(got.ok && got.ignore);
            EXPECT_EQ(got.contents, contents);
        }
        const Vep324Received version = Vep324ReceiveV2(receiver, Vep324SendV2(*sender, {}, {}, false), {});
        EXPECT_TRUE(version.ok);
        EXPECT_FALSE(version.ignore);
        EXPECT_TRUE(version.contents.empty());
    }

    // Covers the empty frame, both sides of 64 bytes, which is the ChaCha20 block size, and both
    // sides of the 16-bit limit, 65535 and 65536, that a shorter length field would not hold.
    const size_t sizes[] = {0, 1, 2, 63, 64, 65, 300, 1000, 4096, 16384, 65535, 65536};
    for (int k = 0; k < 3 * static_cast<int>(VEP324Cipher::REKEY_INTERVAL) + 11; ++k) {
        // The initiator sends about two frames out of three, so the ciphers of the two directions
        // reach their rekeys at different points of the loop.
        const bool from_initiator = rng.Next() % 3 != 0;
        VEP324Cipher& sender = from_initiator ? *ends.initiator : *ends.responder;
        VEP324Cipher& receiver = from_initiator ? *ends.responder : *ends.initiator;
        const Vep324Bytes contents = rng.RandBytes(sizes[rng.Below(std::size(sizes))]);
        const bool ignore = rng.Next() % 4 == 0, more = rng.Next() % 2 == 0;
        Vep324Bytes wire(contents.size() + VEP324Cipher::V3_EXPANSION);
        sender.EncryptV3(contents, {}, ignore, more, wire);
        const Vep324Received got = Vep324ReceiveV3(receiver, wire, {});
        // Asserted rather than expected: after a failed frame the rest of the loop would say
        // little.
        ASSERT_TRUE(got.ok) << k;
        EXPECT_EQ(got.length, contents.size());
        EXPECT_EQ(got.ignore, ignore);
        EXPECT_EQ(got.more, more);
        ASSERT_EQ(got.contents, contents) << k;
    }

    // The largest frame.
    const Vep324Bytes largest(VEP324Cipher::MAX_AEAD_FRAME, std::byte{0x5c});
    // 0xFFFFFF bytes, 16,777,215, is the largest size EncryptV3 accepts; one byte more aborts, as
    // PreconditionsAbort shows.
    const Vep324Received got = Vep324ReceiveV3(*ends.initiator, Vep324SendV3(*ends.responder, largest, {}, std::byte{0}), {});
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.length, 0xFFFFFFu);
    // Compared as a plain condition, so a failure does not print two buffers of 16 MiB.
    EXPECT_TRUE(got.contents == largest);
}

TEST_F(Vep324Test, EmptyContentsSizes)
{
    Vep324Ends ends = Vep324ConnectFresh();
    // 3 bytes of length, 1 of header and 16 of tag make 20; the 8-byte length of a frame makes it
    // 25.
    EXPECT_EQ(Vep324SendV2(*ends.initiator, {}, {}, false).size(), 20u);
    EXPECT_EQ(Vep324SendV3(*ends.initiator, {}, {}, std::byte{0}).size(), 25u);
    // The encrypted length fields decrypt to zero.
    Vep324Ends again = Vep324ConnectFresh();
    // Uses a second pair, because the responder of the first never received the two packets sent
    // above and would be out of step with its initiator.
    const Vep324Received v2 = Vep324ReceiveV2(*again.responder, Vep324SendV2(*again.initiator, {}, {}, false), {});
    const Vep324Received v3 = Vep324ReceiveV3(*again.responder, Vep324SendV3(*again.initiator, {}, {}, std::byte{0}), {});
    EXPECT_TRUE(v2.ok && v3.ok);
    EXPECT_EQ(v2.length, 0u);
    EXPECT_EQ(v3.length, 0u);
}

TEST_F(Vep324Test, TamperedPacketsFail)
{
    struct Case {
        const char* what;
        bool v3;
        size_t offset; // from the start of the wire; SIZE_MAX - n: n bytes from the end
        uint8_t mask;
        bool wrong_aad;
    };
    constexpr size_t LAST = SIZE_MAX;
    // With 101 bytes of contents a v2 wire has 121 bytes: length 0 to 2, header 3, contents 4 to
    // 104, tag 105 to 120. A v3 wire has 126: length 0 to 7, header 8, contents 9 to 109, tag 110
    // to 125. So offset 50 and offset 60 both fall into the contents. The associated data cases
    // have mask 0 and leave the wire as it was.
    const Case cases[] = {
        {"v2 length", false, 0, 0x01, false}, // 101 becomes 100
        {"v2 header", false, 3, 0x80, false},
        {"v2 header reserved bit", false, 3, 0x01, false},
        {"v2 contents", false, 50, 0x10, false},
        {"v2 tag", false, LAST, 0x80, false},
        {"v2 associated data", false, 0, 0, true},
        {"v3 length", true, 0, 0x01, false},
        {"v3 length high byte", true, 7, 0x01, false},
        {"v3 header", true, 8, 0x40, false},
        {"v3 contents", true, 60, 0x01, false},
        {"v3 tag", true, LAST, 0x01, false},
        {"v3 associated data", true, 0, 0, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // A new pair for each case, so the outcome does not depend on what a failed packet left in
        // the ciphers.
        Vep324Ends ends = Vep324ConnectFresh();
        const Vep324Bytes contents(101, std::byte{0x33});
        const Vep324Bytes aad{std::byte{1}, std::byte{2}};
        Vep324Bytes wire = tc.v3 ? Vep324SendV3(*ends.initiator, contents, aad, std::byte{0}) : Vep324SendV2(*ends.initiator, contents, aad, false);
        const size_t pos = tc.offset == LAST ? wire.size() - 1 : tc.offset;
        wire[pos] ^= std::byte{tc.mask};
        const Vep324Bytes other_aad{std::byte{1}, std::byte{3}};
        const auto& used_aad = tc.wrong_aad ? other_aad : aad;
        // Damaged lengths fail in two ways: v2 reads 100 and takes the wrong 16 bytes as the tag,
        // while a changed high byte of v3 asks for far more than the wire holds and is never
        // decrypted.
        const Vep324Received got = tc.v3 ? Vep324ReceiveV3(*ends.responder, wire, used_aad) : Vep324ReceiveV2(*ends.responder, wire, used_aad);
        EXPECT_FALSE(got.ok);
    }
}

TEST_F(Vep324Test, FrameHeaderBits)
{
    struct Case {
        uint8_t header;
        bool accepted;
        bool ignore;
        bool more;
    };
    // 0x80 is ignore and 0x40 is more; the six bits below, 0x3F, are reserved, and any of them set
    // makes DecryptV3 return false.
    const Case cases[] = {
        {0x00, true, false, false}, {0x40, true, false, true}, {0x80, true, true, false}, {0xC0, true, true, true},
        {0x41, false, false, true}, {0x01, false, false, false}, {0x20, false, false, false}, {0x3F, false, false, false},
        {0xFF, false, true, true},
    };
    // One pair serves all cases. The refused frames still move the receiver on, otherwise the
    // frame after the loop would not open.
    Vep324Ends ends = Vep324ConnectFresh();
    for (const auto& tc : cases) {
        SCOPED_TRACE(static_cast<int>(tc.header));
        const Vep324Bytes contents{std::byte{9}, std::byte{8}, std::byte{7}};
        const Vep324Received got = Vep324ReceiveV3(*ends.responder, Vep324SendV3(*ends.initiator, contents, {}, std::byte{tc.header}), {});
        EXPECT_EQ(got.ok, tc.accepted);
        // A frame refused for its reserved bits did authenticate: its flags were read.
        EXPECT_EQ(got.ignore, tc.ignore);
        EXPECT_EQ(got.more, tc.more);
        if (tc.accepted) {
            EXPECT_EQ(got.contents, contents);
        }
    }
    // The flag form of EncryptV3 builds the same headers.
    Vep324Bytes wire(25);
    // 25 bytes is exactly V3_EXPANSION for empty contents. Both flags set give header 0xC0.
    ends.initiator->EncryptV3({}, {}, true, true, wire);
    const Vep324Received got = Vep324ReceiveV3(*ends.responder, wire, {});
    EXPECT_TRUE(got.ok && got.ignore && got.more);
}

TEST_F(Vep324Test, OtherNetworkFailsFirstPacket)
{
    const CKey key_i = GenerateRandomKey(), key_r = GenerateRandomKey();
    // Both ends get the same entropy and their roles are right, so the network is the one thing
    // that can make them disagree.
    const auto ent = cipher_test::TestRng(5).RandBytes(32);
    VEP324Cipher initiator{key_i, ent}, responder{key_r, ent};
    initiator.Initialize(responder.GetOurPubKey(), true);
    {
        // Selected only while the responder derives its keys; the initiator was initialised under
        // the main chain.
        SelectedChain regtest{ChainType::REGTEST};
        ASSERT_NE(HexStr(Params().MessageStart()), "fce11ec1");
        responder.Initialize(initiator.GetOurPubKey(), false);
    }
    EXPECT_NE(Vep324Hex(initiator.GetSessionID()), Vep324Hex(responder.GetSessionID()));
    EXPECT_NE(Vep324Hex(initiator.GetSendGarbageTerminator()), Vep324Hex(responder.GetReceiveGarbageTerminator()));
    const Vep324Bytes contents(10, std::byte{1});
    Vep324Bytes wire = Vep324SendV2(initiator, contents, {}, false);
    // The length field decrypts to noise; read with the true length, the packet still fails.
    responder.DecryptLength(std::span{wire}.first(3));
    bool ignore = false;
    Vep324Bytes out(contents.size());
    // The sizes are correct, 27 + 3 = 10 + 20, so the call passes its precondition and fails on
    // the tag.
    EXPECT_FALSE(responder.Decrypt(std::span{wire}.subspan(3), {}, ignore, out));
}

TEST_F(Vep324Test, PreconditionsAbort)
{
    // In this style each death test starts the test program again and runs this test from the top
    // in the child, so the lines before a statement are repeated there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const CKey key = GenerateRandomKey();
    const auto ent = cipher_test::TestRng(6).RandBytes(32);

    EXPECT_DEATH(VEP324Cipher(key, std::span{ent}.first(31)), "ent32.size\\(\\) == 32");
    // The output has the right size for empty contents, so the check that fires is the one on the
    // send cipher, which exists only after Initialize.
    const auto before_initialize = [&] {
        VEP324Cipher c{key, ent};
        Vep324Bytes out(VEP324Cipher::EXPANSION);
        c.Encrypt({}, {}, false, out);
    };
    EXPECT_DEATH(before_initialize(), "m_send_length_cipher");
    // The private key is gone after the first Initialize.
    const auto second_initialize = [] {
        Vep324Ends ends = Vep324ConnectFresh();
        ends.initiator->Initialize(ends.responder->GetOurPubKey(), true);
    };
    EXPECT_DEATH(second_initialize(), "m_key.IsValid\\(\\)");

    struct Call {
        const char* name;
        void (*fn)(VEP324Cipher&);
        const char* check;
    };
    // Each call breaks one size rule and keeps the others. "v2 output" gives 24 bytes where 5 + 20
    // = 25 are needed, and "v2 input" has 20 + 3 = 23 against 2 + 20 = 22. 0x1000000 is one above
    // the largest contents, with an output of matching size. The patterns quote the failed
    // condition, with parentheses and plus signs escaped for the regular expression.
    const Call calls[] = {
        {"v2 output", [](VEP324Cipher& c) { Vep324Bytes in(5), out(24); c.Encrypt(in, {}, false, out); }, "output.size\\(\\) == contents.size\\(\\) \\+ EXPANSION"},
        {"v2 contents", [](VEP324Cipher& c) { Vep324Bytes in(0x1000000), out(0x1000000 + 20); c.Encrypt(in, {}, false, out); }, "contents.size\\(\\) <= MAX_CONTENTS_LEN"},
        {"v2 length", [](VEP324Cipher& c) { Vep324Bytes in(4); c.DecryptLength(in); }, "input.size\\(\\) == LENGTH_LEN"},
        {"v2 input", [](VEP324Cipher& c) { bool i; Vep324Bytes in(20), out(2); c.Decrypt(in, {}, i, out); }, "input.size\\(\\) \\+ LENGTH_LEN == contents.size\\(\\) \\+ EXPANSION"},
        {"v3 output", [](VEP324Cipher& c) { Vep324Bytes in(5), out(25); c.EncryptV3(in, {}, std::byte{0}, out); }, "output.size\\(\\) == contents.size\\(\\) \\+ V3_EXPANSION"},
        {"v3 contents", [](VEP324Cipher& c) { Vep324Bytes in(0x1000000), out(0x1000000 + 25); c.EncryptV3(in, {}, std::byte{0}, out); }, "contents.size\\(\\) <= MAX_AEAD_FRAME"},
        {"v3 length", [](VEP324Cipher& c) { Vep324Bytes in(3); c.DecryptLengthV3(in); }, "input.size\\(\\) == V3_LENGTH_LEN"},
        {"v3 input", [](VEP324Cipher& c) { bool i, m; Vep324Bytes in(20), out(0); c.DecryptV3(in, {}, i, m, out); }, "input.size\\(\\) \\+ V3_LENGTH_LEN == contents.size\\(\\) \\+ V3_EXPANSION"},
    };
    for (const auto& call : calls) {
        // The pair is built inside the dying statement, so every call gets ciphers that are
        // initialised and unused.
        const auto run = [&] {
            Vep324Ends ends = Vep324ConnectFresh();
            call.fn(*ends.initiator);
        };
        EXPECT_DEATH(run(), call.check) << call.name;
    }
}

namespace {

/** Views of `bytes` cut at random points (empty pieces included), as they arrive from a socket. */
std::vector<std::span<std::byte>> Vep324Cut(Vep324Bytes& bytes, cipher_test::TestRng& rng)
{
    // The pieces point into bytes, which therefore must not be resized while they are in use;
    // being writable, they can be decrypted in place.
    std::vector<std::span<std::byte>> pieces;
    size_t pos = 0;
    while (pos < bytes.size()) {
        // About one piece in three is empty, the others have 1 to 200 bytes, cut to what remains.
        // An empty piece leaves pos where it is. Empty input yields no pieces at all.
        const size_t n = std::min<size_t>(bytes.size() - pos, rng.Below(3) == 0 ? 0 : 1 + rng.Below(200));
        pieces.emplace_back(bytes.data() + pos, n);
        pos += n;
    }
    return pieces;
}

} // namespace

// A frame or packet received piece by piece, the contents decrypted where they lie or only
// authenticated from some piece on, gives the same header and contents as a contiguous one; a wrong
// tag fails it and still uses up the packet's nonce, so the packets after it open.
TEST_F(Vep324Test, ReceivingPieceByPiece)
{
    Vep324Ends ends = Vep324ConnectFresh();
    cipher_test::TestRng rng{7};
    for (int k = 0; k < 2 * static_cast<int>(VEP324Cipher::REKEY_INTERVAL) + 5; ++k) {
        const bool v3 = k % 2 == 0;
        // Most contents are short, under 70 bytes, and about a third can reach 4999, so that they
        // are cut into many pieces.
        const Vep324Bytes contents = rng.RandBytes(rng.Below(3) == 0 ? rng.Below(5000) : rng.Below(70));
        const Vep324Bytes aad = k % 7 == 0 ? rng.RandBytes(1 + rng.Below(40)) : Vep324Bytes{};
        const bool ignore = rng.Below(3) == 0, more = rng.Below(2) == 0;
        // A v2 packet has no MORE flag, so the bit is left out of the header expected for it.
        const std::byte header = std::byte((ignore ? 0x80 : 0) | (v3 && more ? 0x40 : 0));
        Vep324Bytes wire = v3 ? Vep324SendV3(*ends.initiator, contents, aad, header)
                              : Vep324SendV2(*ends.initiator, contents, aad, ignore);
        const size_t len_len = v3 ? VEP324Cipher::V3_LENGTH_LEN : VEP324Cipher::LENGTH_LEN;
        const uint64_t len = v3 ? ends.responder->DecryptLengthV3(std::span{wire}.first(len_len))
                                : ends.responder->DecryptLength(std::span{wire}.first(len_len));
        ASSERT_EQ(len, contents.size());
        const bool tamper = k % 11 == 3;
        // Hits the header or a contents byte, never the length or the tag. It is done before body
        // is copied out, so the damaged byte is among those received.
        if (tamper) wire[len_len + rng.Below(1 + contents.size())] ^= std::byte{0x10};
        Vep324Bytes body(wire.begin() + len_len + 1, wire.end() - 16);
        const Vep324Bytes tag(wire.end() - 16, wire.end());
        // From this piece on the contents are only authenticated (never, for most packets).
        const auto pieces = Vep324Cut(body, rng);
        // For k = 1, 6, 11 and so on a random piece is chosen; it may be 0, so that nothing is
        // decrypted, or pieces.size(), so that nothing is skipped.
        const size_t skip_from = k % 5 == 1 ? rng.Below(pieces.size() + 1) : pieces.size();

        // The order is fixed: length, associated data, header byte, contents from front to back,
        // tag.
        ends.responder->StartReceiving(aad);
        const std::byte got_header = ends.responder->ReceiveHeader(wire[len_len]);
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i < skip_from) {
                ends.responder->ReceiveContents(pieces[i], pieces[i]);
            } else {
                // Skipped pieces still have to be passed in, as the tag covers them; their bytes
                // in body stay encrypted.
                ends.responder->SkipContents(pieces[i]);
            }
        }
        // Also called for damaged packets, since finishing is what moves the receiver on to the
        // next one.
        const bool ok = ends.responder->FinishReceiving(tag);
        if (tamper) {
            EXPECT_FALSE(ok) << k;
            continue;
        }
        ASSERT_TRUE(ok) << k;
        EXPECT_EQ(got_header, header) << k;
        size_t decrypted{0};
        // Only the pieces before skip_from were decrypted, so only that many bytes at the front of
        // body are compared with the contents.
        for (size_t i = 0; i < skip_from; ++i) decrypted += pieces[i].size();
        EXPECT_TRUE(std::equal(body.begin(), body.begin() + decrypted, contents.begin())) << k;
    }
    // Reserved header bits arrive as sent: the receiver refuses them once the tag has been checked.
    Vep324Bytes wire = Vep324SendV3(*ends.initiator, Vep324Bytes(3), {}, std::byte{0x41});
    ends.responder->DecryptLengthV3(std::span{wire}.first(8));
    ends.responder->StartReceiving({});
    // 0x41 is MORE plus a reserved bit. ReceiveHeader and FinishReceiving do not judge it, unlike
    // DecryptV3, which returns false for the same header, so a caller of this interface has to
    // look at the bits itself.
    EXPECT_EQ(ends.responder->ReceiveHeader(wire[8]), std::byte{0x41});
    Vep324Bytes body(wire.begin() + 9, wire.end() - 16);
    ends.responder->ReceiveContents(body, body);
    EXPECT_TRUE(ends.responder->FinishReceiving(std::span{wire}.last(16)));
    EXPECT_EQ(body, Vep324Bytes(3));
}

// A frame encrypted from a head and the rest apart equals the frame of their concatenation.
TEST_F(Vep324Test, FrameFromHeadAndRest)
{
    const auto ent_i = cipher_test::TestRng(1).RandBytes(32), ent_r = cipher_test::TestRng(2).RandBytes(32);
    const CKey key_i = GenerateRandomKey(), key_r = GenerateRandomKey();
    Vep324Ends joined = Vep324Connect(key_i, ent_i, key_r, ent_r);
    // The same keys and entropy as joined, so both initiators hold equal ciphers; their outputs
    // stay comparable as long as each encrypts the same number of frames.
    Vep324Ends apart = Vep324Connect(key_i, ent_i, key_r, ent_r);
    cipher_test::TestRng rng{3};
    for (int k = 0; k < 300; ++k) {
        // The head has 0 to 32 bytes and the rest up to 2999; either may be empty, and so may
        // both.
        const Vep324Bytes head = rng.RandBytes(rng.Below(33)), rest = rng.RandBytes(rng.Below(3) == 0 ? rng.Below(3000) : rng.Below(40));
        Vep324Bytes contents = head;
        contents.insert(contents.end(), rest.begin(), rest.end());
        const bool ignore = rng.Below(2) == 0, more = rng.Below(2) == 0;
        Vep324Bytes a(contents.size() + VEP324Cipher::V3_EXPANSION), b(a.size());
        joined.initiator->EncryptV3(contents, {}, ignore, more, a);
        apart.initiator->EncryptV3(head, rest, {}, ignore, more, b);
        // Comparing the wire bytes is enough: equal bytes open equally, so the two responders are
        // not needed beyond the key exchange.
        ASSERT_EQ(Vep324Hex(a), Vep324Hex(b)) << k;
    }
}
