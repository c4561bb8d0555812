// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <chainparams.h>
#include <consensus/flexcap.h>
#include <crypto/common.h>
#include <key.h>
#include <logging.h>
#include <net.h>
#include <pubkey.h>
#include <random.h>
#include <streams.h>
#include <test/util/chainselect.h>
#include <test/util/logcapture.h>
#include <tinyformat.h>
#include <util/chaintype.h>
#include <vep324.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using NetTransportBytes = std::vector<uint8_t>;

constexpr NodeId NET_TRANSPORT_PEER{7};
constexpr size_t NET_TRANSPORT_MAX_FRAME{VEP324Cipher::MAX_AEAD_FRAME};

/** Restores the process-wide adaptive caps after a test changed them. */
struct NetTransportFlexCapReset {
    ~NetTransportFlexCapReset()
    {
        SetFlexCapCurrent(FLEX_CAP_FLOOR);
        SetFlexCapPeak(FLEX_CAP_FLOOR);
    }
};

/** Turns the "net" category on for the test's lifetime. */
struct NetTransportNetLogging {
    NetTransportNetLogging() { GetLogger().EnableCategory(VLog::NET); }
    ~NetTransportNetLogging() { GetLogger().DisableCategory(VLog::NET); }
};

CKey NetTransportKey(FastRandomContext& rng)
{
    CKey key;
    do {
        std::array<unsigned char, 32> secret;
        rng.FillBytes(secret);
        key.SetSecret(secret, /*fCompressedIn=*/true);
    } while (!key.IsValid());
    return key;
}

NetTransportBytes NetTransportRandomBytes(FastRandomContext& rng, size_t n)
{
    NetTransportBytes b(n);
    rng.FillBytes(b);
    return b;
}

std::unique_ptr<V2Transport> NetTransportMake(FastRandomContext& rng, bool initiating, size_t garbage_len)
{
    std::array<std::byte, 32> ent;
    rng.FillBytes(ent);
    return std::make_unique<V2Transport>(NET_TRANSPORT_PEER, initiating, NetTransportKey(rng), ent,
                                         NetTransportRandomBytes(rng, garbage_len));
}

CSerializedNetMsg NetTransportMsg(const std::string& type, NetTransportBytes payload)
{
    CSerializedNetMsg msg;
    msg.m_type = type;
    msg.data = std::move(payload);
    return msg;
}

/** Everything the transport has queued for the socket, marked as sent. */
NetTransportBytes NetTransportDrain(Transport& t)
{
    const auto [bytes, more, type] = t.GetBytesToSend(false);
    NetTransportBytes out(bytes.begin(), bytes.end());
    t.MarkBytesSent(out.size());
    return out;
}

/** A received message as the tests compare it. */
struct NetTransportGot {
    std::string type;
    NetTransportBytes payload;
    uint64_t wire_size;
    bool operator==(const NetTransportGot&) const = default;
};

/** Feeds bytes in slices, collecting every message completed on the way; false when the transport fails. */
bool NetTransportFeed(Transport& t, std::span<const uint8_t> bytes, std::vector<NetTransportGot>& got, FastRandomContext* rng = nullptr,
                      size_t max_slice = 0)
{
    while (!bytes.empty()) {
        const size_t slice = rng ? std::min<size_t>(bytes.size(), 1 + rng->randrange<size_t>(max_slice)) : bytes.size();
        std::span<const uint8_t> view = bytes.first(slice);
        while (!view.empty()) {
            if (!t.ReceivedBytes(view)) return false;
            if (t.ReceivedMessageComplete()) {
                bool reject{true};
                CNetMessage msg = t.GetReceivedMessage(std::chrono::microseconds{1234}, reject);
                EXPECT_FALSE(reject);
                EXPECT_EQ(msg.m_time, std::chrono::microseconds{1234});
                EXPECT_EQ(msg.m_payload_size, msg.m_payload.size());
                const auto* p = reinterpret_cast<const uint8_t*>(msg.m_payload.data());
                got.push_back({msg.m_type, NetTransportBytes(p, p + msg.m_payload.size()), msg.m_wire_size});
            } else {
                EXPECT_TRUE(view.empty());
            }
        }
        bytes = bytes.subspan(slice);
    }
    return true;
}

/**
 * The other end of a connection, written directly over the packet cipher, so that tests can send
 * what the transport itself never sends (decoys, odd garbage, malformed frames) and read exactly
 * what the transport wrote.
 */
class NetTransportRawPeer
{
public:
    NetTransportRawPeer(FastRandomContext& rng, bool initiator)
        : m_cipher{NetTransportKey(rng), [&] { std::array<std::byte, 32> e; rng.FillBytes(e); return e; }()},
          m_initiator{initiator} {}

    NetTransportBytes Key() const
    {
        const auto& k = m_cipher.GetOurPubKey();
        return {UCharCast(k.data()), UCharCast(k.data()) + k.size()};
    }

    /** Reads the peer's key from the front of its bytes and derives the ciphers. */
    void Learn(std::span<const uint8_t> peer_bytes)
    {
        m_from_peer.assign(peer_bytes.begin(), peer_bytes.end());
        Assert(m_from_peer.size() >= 64);
        m_cipher.Initialize(EllSwiftPubKey{std::as_bytes(std::span{m_from_peer}.first(64))}, m_initiator);
        m_from_peer.erase(m_from_peer.begin(), m_from_peer.begin() + 64);
    }

    NetTransportBytes Terminator() const
    {
        const auto t = m_cipher.GetSendGarbageTerminator();
        return {UCharCast(t.data()), UCharCast(t.data()) + t.size()};
    }

    NetTransportBytes Packet(std::span<const uint8_t> contents, std::span<const uint8_t> aad, bool ignore)
    {
        NetTransportBytes out(contents.size() + VEP324Cipher::EXPANSION);
        m_cipher.Encrypt(std::as_bytes(contents), std::as_bytes(aad), ignore, std::as_writable_bytes(std::span{out}));
        return out;
    }

    NetTransportBytes Frame(std::span<const uint8_t> contents, uint8_t header)
    {
        NetTransportBytes out(contents.size() + VEP324Cipher::V3_EXPANSION);
        m_cipher.EncryptV3(std::as_bytes(contents), {}, std::byte{header}, std::as_writable_bytes(std::span{out}));
        return out;
    }

    /** The encrypted length field of a packet (3 bytes) or frame (8 bytes) announcing `length`, with
     *  nothing after it: the keystream is taken from an empty packet and turned to the new value. */
    NetTransportBytes ForgedLength(uint64_t length, bool v3)
    {
        NetTransportBytes empty = v3 ? Frame({}, 0) : Packet({}, {}, false);
        const size_t n = v3 ? 8 : 3;
        NetTransportBytes out(empty.begin(), empty.begin() + n);
        for (size_t i = 0; i < n; ++i) out[i] ^= static_cast<uint8_t>(length >> (8 * i));
        return out;
    }

    /** The start of a packet (v2) or frame (V3) announcing `length` bytes of contents that begin with
     *  `prefix`: its length field, header byte and prefix as the whole packet's would be encrypted
     *  (the keystream does not depend on the length). The rest of its contents and its tag are never
     *  made: what a test sends after them is whatever it likes, as a peer that never finishes. */
    NetTransportBytes ForgedStart(uint64_t length, uint8_t header, std::span<const uint8_t> prefix, bool v3)
    {
        NetTransportBytes whole = v3 ? Frame(prefix, header) : Packet(prefix, {}, (header & 0x80) != 0);
        const size_t n = v3 ? 8 : 3;
        for (size_t i = 0; i < n; ++i) whole[i] ^= static_cast<uint8_t>((prefix.size() ^ length) >> (8 * i));
        whole.resize(n + 1 + prefix.size());
        return whole;
    }

    /** Appends what the peer sent after its key; finds its garbage and version packet first. */
    void Take(std::span<const uint8_t> bytes) { m_from_peer.insert(m_from_peer.end(), bytes.begin(), bytes.end()); }

    /** The peer's garbage once its terminator has arrived (the version packet is then decrypted). */
    std::optional<NetTransportBytes> PeerGarbage()
    {
        if (!m_peer_garbage) {
            const auto term = m_cipher.GetReceiveGarbageTerminator();
            const auto* t = UCharCast(term.data());
            const auto it = std::search(m_from_peer.begin(), m_from_peer.end(), t, t + term.size());
            if (it == m_from_peer.end()) return std::nullopt;
            m_peer_garbage = NetTransportBytes(m_from_peer.begin(), it);
            m_from_peer.erase(m_from_peer.begin(), it + term.size());
            // The version packet: one byte, 0x03, authenticated with the garbage.
            const uint32_t len = m_cipher.DecryptLength(std::as_bytes(std::span{m_from_peer}.first(3)));
            EXPECT_EQ(len, 1u);
            NetTransportBytes contents(len);
            bool ignore{true};
            EXPECT_TRUE(m_cipher.Decrypt(std::as_bytes(std::span{m_from_peer}.subspan(3, len + 17)), std::as_bytes(std::span{*m_peer_garbage}),
                                         ignore, std::as_writable_bytes(std::span{contents})));
            EXPECT_FALSE(ignore);
            EXPECT_EQ(contents, NetTransportBytes{0x03});
            m_from_peer.erase(m_from_peer.begin(), m_from_peer.begin() + 3 + len + 17);
        }
        return m_peer_garbage;
    }

    struct Frame3 {
        bool ignore, more;
        NetTransportBytes contents;
        size_t wire;
    };

    /** The next whole frame the peer sent, if it has all arrived. */
    std::optional<Frame3> NextFrame()
    {
        if (m_from_peer.size() < 8) return std::nullopt;
        const uint64_t len = m_pending_len ? *m_pending_len : m_cipher.DecryptLengthV3(std::as_bytes(std::span{m_from_peer}.first(8)));
        m_pending_len = len;
        if (m_from_peer.size() < len + 25) return std::nullopt;
        Frame3 f{false, false, NetTransportBytes(len), len + 25};
        EXPECT_TRUE(m_cipher.DecryptV3(std::as_bytes(std::span{m_from_peer}.subspan(8, len + 17)), {}, f.ignore, f.more,
                                       std::as_writable_bytes(std::span{f.contents})));
        m_from_peer.erase(m_from_peer.begin(), m_from_peer.begin() + len + 25);
        m_pending_len.reset();
        return f;
    }

    std::span<const std::byte> SessionId() const { return m_cipher.GetSessionID(); }
    size_t Pending() const { return m_from_peer.size(); }

private:
    VEP324Cipher m_cipher;
    bool m_initiator;
    NetTransportBytes m_from_peer;
    std::optional<NetTransportBytes> m_peer_garbage;
    std::optional<uint64_t> m_pending_len;
};

/** Contents of a first frame: the encoded type bytes, the total, then payload bytes. */
NetTransportBytes NetTransportFirst(NetTransportBytes type_bytes, uint64_t total, const NetTransportBytes& payload)
{
    NetTransportBytes c = std::move(type_bytes);
    uint8_t t[8];
    WriteLE64(t, total);
    c.insert(c.end(), t, t + 8);
    c.insert(c.end(), payload.begin(), payload.end());
    return c;
}

NetTransportBytes NetTransportLongType(const std::string& type)
{
    NetTransportBytes b(13, 0);
    std::memcpy(b.data() + 1, type.data(), std::min<size_t>(type.size(), 12));
    return b;
}

/** The capture holds exactly one line: the given text, logged in the "net" category at debug level. */
void NetTransportExpectLine(const LogCapture& log, const std::string& text)
{
    ASSERT_EQ(log.lines.size(), 1u) << log.Text();
    const std::string& line = log.lines[0];
    EXPECT_NE(line.find("[net:debug] "), std::string::npos) << line;
    EXPECT_TRUE(line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) << line;
}

constexpr uint8_t NET_TRANSPORT_MORE{0x40};
constexpr uint8_t NET_TRANSPORT_IGNORE{0x80};

} // namespace

class NetTransportTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }
    SelectedChain m_chain{ChainType::MAIN};
    NetTransportFlexCapReset m_caps;
    FastRandomContext m_rng{/*deterministic=*/true};

    /** The plaintext protocol's opening on the selected network. */
    NetTransportBytes V1Prefix() const
    {
        const auto& ms = Params().MessageStart();
        NetTransportBytes p(ms.begin(), ms.end());
        const char v[] = "version";
        p.insert(p.end(), v, v + 7);
        p.resize(16, 0);
        return p;
    }

    /** An initiator and a responder that have completed their handshake with each other. */
    std::pair<std::unique_ptr<V2Transport>, std::unique_ptr<V2Transport>> HandshakenPair()
    {
        auto a = NetTransportMake(m_rng, true, 0);
        auto b = NetTransportMake(m_rng, false, 0);
        std::vector<NetTransportGot> got;
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(NetTransportFeed(*b, NetTransportDrain(*a), got));
            EXPECT_TRUE(NetTransportFeed(*a, NetTransportDrain(*b), got));
        }
        EXPECT_TRUE(got.empty());
        return {std::move(a), std::move(b)};
    }

    /** A responder under test, with the raw peer as initiator, through the version packet: the
     *  raw peer sends `garbage` and then `decoys` before its version packet. */
    void HandshakeAsResponder(V2Transport& t, NetTransportRawPeer& raw, const NetTransportBytes& garbage, int decoys = 0,
                              const NetTransportBytes& version = {0x03})
    {
        std::vector<NetTransportGot> got;
        ASSERT_TRUE(NetTransportFeed(t, raw.Key(), got));
        raw.Learn(NetTransportDrain(t));
        NetTransportBytes stream = garbage;
        const auto term = raw.Terminator();
        stream.insert(stream.end(), term.begin(), term.end());
        NetTransportBytes aad = garbage;
        for (int i = 0; i < decoys; ++i) {
            const auto d = raw.Packet(NetTransportRandomBytes(m_rng, 1 + i * 100), aad, /*ignore=*/true);
            stream.insert(stream.end(), d.begin(), d.end());
            aad.clear();
        }
        const auto v = raw.Packet(version, aad, false);
        stream.insert(stream.end(), v.begin(), v.end());
        ASSERT_TRUE(NetTransportFeed(t, stream, got));
        EXPECT_TRUE(got.empty());
        raw.Take(NetTransportDrain(t));
        ASSERT_TRUE(raw.PeerGarbage());
        ASSERT_EQ(t.GetInfo().transport_type, TransportProtocolType::V3);
    }
};

// Two transports back to back, bytes moved in random slices: the handshake completes in both roles
// with garbage of every size, then thousands of messages cross each way in order.
TEST_F(NetTransportTest, BackToBackHandshakeAndMessages)
{
    for (const size_t garbage : {size_t{0}, size_t{1234}, size_t{4095}}) {
        SCOPED_TRACE(garbage);
        auto initiator = NetTransportMake(m_rng, true, garbage);
        auto responder = NetTransportMake(m_rng, false, 4095 - garbage);
        std::vector<NetTransportGot> got_i, got_r;

        // The handshake: the more flag stays false while the peer's key is outstanding, and no
        // message is taken before READY.
        CSerializedNetMsg early = NetTransportMsg("ping", NetTransportBytes(8, 1));
        EXPECT_FALSE(initiator->SetMessageToSend(early));
        EXPECT_EQ(early.data.size(), 8u);
        EXPECT_FALSE(std::get<1>(initiator->GetBytesToSend(true)));
        EXPECT_TRUE(std::get<0>(responder->GetBytesToSend(true)).empty());

        for (int round = 0; round < 10; ++round) {
            for (auto [from, to, got] : {std::tuple{initiator.get(), responder.get(), &got_r}, std::tuple{responder.get(), initiator.get(), &got_i}}) {
                const auto bytes = NetTransportDrain(*from);
                ASSERT_TRUE(NetTransportFeed(*to, bytes, *got, &m_rng, 100 * 1024));
            }
        }
        ASSERT_EQ(initiator->GetInfo().transport_type, TransportProtocolType::V3);
        ASSERT_EQ(responder->GetInfo().transport_type, TransportProtocolType::V3);
        EXPECT_EQ(initiator->GetInfo().session_id, responder->GetInfo().session_id);
        EXPECT_TRUE(initiator->GetInfo().session_id.has_value());
        EXPECT_TRUE(got_i.empty() && got_r.empty());

        // Messages of every encoding and size, in order, each way.
        std::vector<NetTransportGot> sent_i, sent_r;
        const std::vector<std::string> types{"ping", "version", "tx", "block", "", "wtxidrelay", "abcdefghijkl"};
        for (int i = 0; i < 2000; ++i) {
            for (auto [from, to, sent, got] : {std::tuple{initiator.get(), responder.get(), &sent_i, &got_r},
                                               std::tuple{responder.get(), initiator.get(), &sent_r, &got_i}}) {
                const std::string& type = types[m_rng.randrange(types.size())];
                const size_t len = m_rng.randrange(32) == 0 ? m_rng.randrange<size_t>(150'000) : m_rng.randrange<size_t>(300);
                auto payload = NetTransportRandomBytes(m_rng, len);
                sent->push_back({type, payload, len + 25});
                CSerializedNetMsg msg = NetTransportMsg(type, std::move(payload));
                ASSERT_TRUE(from->SetMessageToSend(msg));
                EXPECT_TRUE(msg.data.empty());
                // One message at a time: the next waits for the socket.
                CSerializedNetMsg next = NetTransportMsg("pong", {});
                EXPECT_FALSE(from->SetMessageToSend(next));
                ASSERT_TRUE(NetTransportFeed(*to, NetTransportDrain(*from), *got, &m_rng, 100 * 1024));
            }
        }
        EXPECT_EQ(got_r, sent_i);
        EXPECT_EQ(got_i, sent_r);
        // Fully sent buffers are released.
        EXPECT_EQ(initiator->GetSendMemoryUsage(), sizeof(std::vector<uint8_t>));
    }
}

// The more flag follows the caller only once the send side is READY; the handshake log line is
// written once, when the first handshake byte leaves.
TEST_F(NetTransportTest, SendSideReporting)
{
    LogCapture log;
    NetTransportNetLogging net;
    auto t = NetTransportMake(m_rng, true, 100);
    const auto [bytes, more, type] = t->GetBytesToSend(true);
    EXPECT_EQ(bytes.size(), 164u);
    EXPECT_FALSE(more);
    // The view dies with the buffer once everything is marked sent.
    const NetTransportBytes handshake(bytes.begin(), bytes.end());
    EXPECT_GT(t->GetSendMemoryUsage(), 164u);
    t->MarkBytesSent(10);
    t->MarkBytesSent(154);
    NetTransportExpectLine(log, strprintf("start sending v2 handshake to peer=%d\n", NET_TRANSPORT_PEER));
    EXPECT_TRUE(std::get<0>(t->GetBytesToSend(true)).empty());
    EXPECT_EQ(t->GetSendMemoryUsage(), sizeof(std::vector<uint8_t>));

    NetTransportRawPeer raw{m_rng, false};
    raw.Learn(handshake);
    std::vector<NetTransportGot> got;
    ASSERT_TRUE(NetTransportFeed(*t, raw.Key(), got));
    // READY: the terminator and version packet wait; the more flag now follows the caller.
    EXPECT_EQ(std::get<0>(t->GetBytesToSend(false)).size(), 16u + 21u);
    EXPECT_TRUE(std::get<1>(t->GetBytesToSend(true)));
    EXPECT_FALSE(std::get<1>(t->GetBytesToSend(false)));
    CSerializedNetMsg msg = NetTransportMsg("ping", NetTransportBytes(8));
    EXPECT_FALSE(t->SetMessageToSend(msg)); // the buffer is not yet empty
    NetTransportDrain(*t);
    EXPECT_TRUE(t->SetMessageToSend(msg));
    EXPECT_EQ(std::get<2>(t->GetBytesToSend(false)), "ping");
}

// A responder compares its first bytes with the plaintext protocol's opening, sends nothing while
// they match, and switches to the key exchange at the first byte that differs.
TEST_F(NetTransportTest, PlaintextOpeningRefused)
{
    const auto prefix = V1Prefix();
    {
        LogCapture log;
        NetTransportNetLogging net;
        auto t = NetTransportMake(m_rng, false, 10);
        std::vector<NetTransportGot> got;
        ASSERT_TRUE(NetTransportFeed(*t, std::span{prefix}.first(15), got, &m_rng, 3));
        EXPECT_TRUE(std::get<0>(t->GetBytesToSend(false)).empty());
        EXPECT_FALSE(NetTransportFeed(*t, std::span{prefix}.subspan(15), got));
        NetTransportExpectLine(log, strprintf("V1 transport is not offered, peer=%d\n", NET_TRANSPORT_PEER));
        EXPECT_EQ(t->GetInfo().transport_type, TransportProtocolType::DETECTING);
    }
    // A difference in any byte: the key and garbage are queued at once, the bytes kept as the key's start.
    for (size_t pos = 0; pos < 16; ++pos) {
        auto t = NetTransportMake(m_rng, false, 10);
        std::vector<NetTransportGot> got;
        // A key that starts like the prefix up to pos, then differs.
        auto stream = prefix;
        stream[pos] ^= 0x01;
        stream.resize(pos + 1);
        ASSERT_TRUE(NetTransportFeed(*t, stream, got));
        EXPECT_EQ(std::get<0>(t->GetBytesToSend(false)).size(), 64u + 10u) << pos;
    }
}

// Another network's plaintext version header: the switch happens at its first byte, the failure once
// 16 bytes are in, however the bytes are sliced.
TEST_F(NetTransportTest, OtherNetworkPlaintextHeader)
{
    auto header = V1Prefix();
    header[0] ^= 0xFF;
    header[3] ^= 0x0F;
    for (const size_t slice : {size_t{1}, size_t{16}}) {
        LogCapture log;
        NetTransportNetLogging net;
        auto t = NetTransportMake(m_rng, false, 10);
        std::vector<NetTransportGot> got;
        std::span<const uint8_t> one{header.data(), 1};
        if (slice == 1) {
            ASSERT_TRUE(NetTransportFeed(*t, one, got));
            EXPECT_EQ(std::get<0>(t->GetBytesToSend(false)).size(), 74u);
            ASSERT_TRUE(NetTransportFeed(*t, std::span{header}.subspan(1, 14), got, &m_rng, 1));
            EXPECT_FALSE(NetTransportFeed(*t, std::span{header}.subspan(15), got));
        } else {
            EXPECT_FALSE(NetTransportFeed(*t, header, got));
        }
        NetTransportExpectLine(log, strprintf("V2 transport error: V1 peer with wrong MessageStart %02x%02x%02x%02x\n",
                                                                header[0], header[1], header[2], header[3]));
    }
    // An initiator does not look for it: those 16 bytes are simply part of the responder's key.
    auto t = NetTransportMake(m_rng, true, 0);
    std::vector<NetTransportGot> got;
    EXPECT_TRUE(NetTransportFeed(*t, header, got));
}

// Garbage up to 4095 bytes is skipped byte by byte; a 4096th byte without the terminator fails at the
// 4111th byte. Decoys before the version packet are skipped; the garbage authenticates only the first.
TEST_F(NetTransportTest, GarbageDecoysAndVersionPacket)
{
    for (const int decoys : {0, 1, 3}) {
        for (const size_t garbage : {size_t{0}, size_t{17}, size_t{4095}}) {
            auto t = NetTransportMake(m_rng, false, 50);
            NetTransportRawPeer raw{m_rng, true};
            HandshakeAsResponder(*t, raw, NetTransportRandomBytes(m_rng, garbage), decoys);
            EXPECT_EQ(t->GetInfo().session_id, uint256{MakeUCharSpan(raw.SessionId())});
        }
    }
    // Any version packet contents.
    for (const auto& version : {NetTransportBytes{}, NetTransportBytes{0x03}, NetTransportBytes(1000, 0x55)}) {
        auto t = NetTransportMake(m_rng, false, 50);
        NetTransportRawPeer raw{m_rng, true};
        HandshakeAsResponder(*t, raw, {}, 0, version);
    }

    // 4096 bytes of garbage: the 4111th byte after the key fails.
    {
        LogCapture log;
        NetTransportNetLogging net;
        auto t = NetTransportMake(m_rng, false, 50);
        NetTransportRawPeer raw{m_rng, true};
        std::vector<NetTransportGot> got;
        ASSERT_TRUE(NetTransportFeed(*t, raw.Key(), got));
        raw.Learn(NetTransportDrain(*t));
        auto stream = NetTransportRandomBytes(m_rng, 4096);
        const auto term = raw.Terminator();
        stream.insert(stream.end(), term.begin(), term.end());
        ASSERT_TRUE(NetTransportFeed(*t, std::span{stream}.first(4110), got, &m_rng, 700));
        EXPECT_FALSE(NetTransportFeed(*t, std::span{stream}.subspan(4110, 1), got));
        NetTransportExpectLine(log, strprintf("V2 transport error: missing garbage terminator, peer=%d\n", NET_TRANSPORT_PEER));
        // The handshake never held more than its one bounded buffer.
        EXPECT_LE(t->GetReceiveMemoryUsage(), 4111u + 128u);
    }

    // After a decoy the version packet must use empty associated data: the garbage again fails it.
    {
        LogCapture log;
        NetTransportNetLogging net;
        auto t = NetTransportMake(m_rng, false, 50);
        NetTransportRawPeer raw{m_rng, true};
        std::vector<NetTransportGot> got;
        ASSERT_TRUE(NetTransportFeed(*t, raw.Key(), got));
        raw.Learn(NetTransportDrain(*t));
        const NetTransportBytes garbage{1, 2, 3};
        auto stream = garbage;
        for (const auto& part : {raw.Terminator(), raw.Packet({}, garbage, true), raw.Packet(NetTransportBytes{3}, garbage, false)}) {
            stream.insert(stream.end(), part.begin(), part.end());
        }
        EXPECT_FALSE(NetTransportFeed(*t, stream, got));
        NetTransportExpectLine(log, strprintf("V2 transport error: packet decryption failure (1 bytes), peer=%d\n", NET_TRANSPORT_PEER));
        EXPECT_EQ(t->GetInfo().transport_type, TransportProtocolType::DETECTING);
    }
}

// The packet cap in VERSION is the block-weight ceiling plus 13.
TEST_F(NetTransportTest, VersionPacketCap)
{
    const uint64_t ceiling = FlexCapCeilingWeight();
    ASSERT_LT(ceiling + 14, NET_TRANSPORT_MAX_FRAME);
    {
        // Accepted: a decoy of exactly that size, then the version packet.
        auto t = NetTransportMake(m_rng, false, 0);
        NetTransportRawPeer raw{m_rng, true};
        std::vector<NetTransportGot> got;
        ASSERT_TRUE(NetTransportFeed(*t, raw.Key(), got));
        raw.Learn(NetTransportDrain(*t));
        auto stream = raw.Terminator();
        for (const auto& part : {raw.Packet(NetTransportBytes(ceiling + 13, 0xAB), {}, true), raw.Packet(NetTransportBytes{3}, {}, false)}) {
            stream.insert(stream.end(), part.begin(), part.end());
        }
        ASSERT_TRUE(NetTransportFeed(*t, stream, got, &m_rng, 64 * 1024));
        EXPECT_EQ(t->GetInfo().transport_type, TransportProtocolType::V3);
    }
    {
        LogCapture log;
        NetTransportNetLogging net;
        auto t = NetTransportMake(m_rng, false, 0);
        NetTransportRawPeer raw{m_rng, true};
        std::vector<NetTransportGot> got;
        ASSERT_TRUE(NetTransportFeed(*t, raw.Key(), got));
        raw.Learn(NetTransportDrain(*t));
        auto stream = raw.Terminator();
        const auto len = raw.ForgedLength(ceiling + 14, false);
        stream.insert(stream.end(), len.begin(), len.end());
        EXPECT_FALSE(NetTransportFeed(*t, stream, got));
        NetTransportExpectLine(log, strprintf("V2 transport error: packet too large (%u bytes), peer=%d\n", ceiling + 14, NET_TRANSPORT_PEER));
    }
}

// Every way a peer can break the framing after the handshake: one row each, with its exact line.
TEST_F(NetTransportTest, FramingErrors)
{
    struct Row {
        const char* name;
        /** The frames to send (built with the raw peer's cipher, in order). */
        std::function<NetTransportBytes(NetTransportRawPeer&)> frames;
        /** The expected line, or empty when the stream must be accepted. */
        std::string line;
    };
    const NetTransportBytes tx_id{21};
    auto cat = [](std::initializer_list<NetTransportBytes> parts) {
        NetTransportBytes all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const std::vector<Row> rows{
        {"frame too large", [](NetTransportRawPeer& r) { return r.ForgedLength(0x1000000, true); },
         "V3 transport error: frame too large (16777216 bytes), peer=7\n"},
        {"frame of the largest size is announced", [](NetTransportRawPeer& r) { return r.ForgedLength(0xFFFFFF, true); }, ""},
        {"bad tag", [&](NetTransportRawPeer& r) { auto f = r.Frame(NetTransportFirst(tx_id, 2, {1, 2}), 0); f.back() ^= 1; return f; },
         "V3 transport error: packet decryption failure (11 bytes), peer=7\n"},
        {"reserved header bit", [&](NetTransportRawPeer& r) { return r.Frame(NetTransportFirst(tx_id, 2, {1, 2}), 0x41); },
         "V3 transport error: packet decryption failure (11 bytes), peer=7\n"},
        {"short id 33", [](NetTransportRawPeer& r) { return r.Frame(NetTransportFirst({33}, 0, {}), 0); },
         "V3 transport error: invalid first frame (9 bytes), peer=7\n"},
        {"long type with 0x1F", [](NetTransportRawPeer& r) { auto ty = NetTransportLongType("ab"); ty[2] = 0x1F; return r.Frame(NetTransportFirst(ty, 0, {}), 0); },
         "V3 transport error: invalid first frame (21 bytes), peer=7\n"},
        {"long type with 0x80", [](NetTransportRawPeer& r) { auto ty = NetTransportLongType("ab"); ty[1] = 0x80; return r.Frame(NetTransportFirst(ty, 0, {}), 0); },
         "V3 transport error: invalid first frame (21 bytes), peer=7\n"},
        {"long type nonzero after zero", [](NetTransportRawPeer& r) { auto ty = NetTransportLongType("ab"); ty[4] = 'c'; return r.Frame(NetTransportFirst(ty, 0, {}), 0); },
         "V3 transport error: invalid first frame (21 bytes), peer=7\n"},
        {"long type cut short", [](NetTransportRawPeer& r) { return r.Frame(NetTransportBytes{0, 'p', 'i', 'n', 'g', 0, 0}, 0); },
         "V3 transport error: invalid first frame (7 bytes), peer=7\n"},
        {"total cut short", [](NetTransportRawPeer& r) { return r.Frame(NetTransportBytes{18, 8, 0, 0, 0, 0, 0, 0}, 0); },
         "V3 transport error: invalid first frame (8 bytes), peer=7\n"},
        {"empty first frame", [](NetTransportRawPeer& r) { return r.Frame({}, 0); },
         "V3 transport error: invalid first frame (0 bytes), peer=7\n"},
        {"tx total 4,000,000", [&](NetTransportRawPeer& r) { return r.Frame(NetTransportFirst(tx_id, 4'000'000, {}), NET_TRANSPORT_MORE); }, ""},
        {"tx total 4,000,001", [&](NetTransportRawPeer& r) { return r.Frame(NetTransportFirst(tx_id, 4'000'001, {}), NET_TRANSPORT_MORE); },
         "V3 transport error: tx total_payload too large (4000001), peer=7\n"},
        {"unknown long type total 4,000,001", [](NetTransportRawPeer& r) { return r.Frame(NetTransportFirst(NetTransportLongType("x\x7f"), 4'000'001, {}), 0); },
         "V3 transport error: x total_payload too large (4000001), peer=7\n"},
        {"block total above the ceiling", [](NetTransportRawPeer& r) { return r.Frame(NetTransportFirst({2}, FlexCapCeilingWeight() + 1, {}), NET_TRANSPORT_MORE); },
         strprintf("V3 transport error: block total_payload too large (%llu), peer=7\n", FlexCapCeilingWeight() + 1)},
        {"first frame past total", [&](NetTransportRawPeer& r) { return r.Frame(NetTransportFirst(tx_id, 3, {1, 2, 3, 4}), 0); },
         "V3 transport error: assembled past total_payload, peer=7\n"},
        {"continuation past total", [&](NetTransportRawPeer& r) {
             return cat({r.Frame(NetTransportFirst(tx_id, 10, {1, 2, 3, 4, 5}), NET_TRANSPORT_MORE), r.Frame(NetTransportBytes(6, 9), 0)}); },
         "V3 transport error: assembled past total_payload, peer=7\n"},
        {"MORE after complete", [&](NetTransportRawPeer& r) { return r.Frame(NetTransportFirst(tx_id, 2, {1, 2}), NET_TRANSPORT_MORE); },
         "V3 transport error: MORE after complete payload, peer=7\n"},
        {"MORE after complete continuation", [&](NetTransportRawPeer& r) {
             return cat({r.Frame(NetTransportFirst(tx_id, 4, {1, 2}), NET_TRANSPORT_MORE), r.Frame(NetTransportBytes{3, 4}, NET_TRANSPORT_MORE)}); },
         "V3 transport error: MORE after complete payload, peer=7\n"},
        {"short assembly", [&](NetTransportRawPeer& r) {
             return cat({r.Frame(NetTransportFirst(tx_id, 10, {1, 2}), NET_TRANSPORT_MORE), r.Frame(NetTransportBytes{3, 4}, 0)}); },
         "V3 transport error: short assembly, peer=7\n"},
        {"short single frame", [&](NetTransportRawPeer& r) { return r.Frame(NetTransportFirst(tx_id, 3, {1, 2}), 0); },
         "V3 transport error: short assembly, peer=7\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto t = NetTransportMake(m_rng, false, 20);
        NetTransportRawPeer raw{m_rng, true};
        HandshakeAsResponder(*t, raw, {9, 9});
        LogCapture log;
        NetTransportNetLogging net;
        std::vector<NetTransportGot> got;
        const bool ok = NetTransportFeed(*t, row.frames(raw), got);
        EXPECT_TRUE(got.empty());
        if (row.line.empty()) {
            EXPECT_TRUE(ok);
            EXPECT_TRUE(log.lines.empty());
        } else {
            EXPECT_FALSE(ok);
            NetTransportExpectLine(log, row.line);
        }
    }
}

// Frames that a peer may send and this node never does: decoys anywhere, the empty-type ids,
// MORE on a decoy, a message spread over many small frames.
TEST_F(NetTransportTest, FramingAccepted)
{
    auto t = NetTransportMake(m_rng, true, 20);
    NetTransportRawPeer raw{m_rng, false};
    raw.Learn(NetTransportDrain(*t));
    std::vector<NetTransportGot> got;
    auto stream = raw.Key();
    for (const auto& part : {raw.Terminator(), raw.Packet(NetTransportBytes{3}, {}, false)}) stream.insert(stream.end(), part.begin(), part.end());
    ASSERT_TRUE(NetTransportFeed(*t, stream, got));
    ASSERT_EQ(t->GetInfo().transport_type, TransportProtocolType::V3);

    std::vector<NetTransportGot> expect;
    auto send = [&](const NetTransportBytes& frame) { stream.insert(stream.end(), frame.begin(), frame.end()); };
    stream.clear();
    // A decoy between the frames of a message (with MORE set on the decoy as well).
    send(raw.Frame(NetTransportFirst({21}, 6, {1, 2}), NET_TRANSPORT_MORE));
    send(raw.Frame(NetTransportBytes(40, 0xEE), NET_TRANSPORT_IGNORE | NET_TRANSPORT_MORE));
    send(raw.Frame(NetTransportBytes{3, 4}, NET_TRANSPORT_MORE));
    send(raw.Frame(NetTransportBytes(3, 0xEE), NET_TRANSPORT_IGNORE));
    send(raw.Frame(NetTransportBytes{5, 6}, 0));
    expect.push_back({"tx", {1, 2, 3, 4, 5, 6}, 31});
    // Ids 29 to 32: the empty type.
    for (uint8_t id = 29; id <= 32; ++id) {
        send(raw.Frame(NetTransportFirst({id}, 1, {id}), 0));
        expect.push_back({"", {id}, 26});
    }
    // Long forms: all twelve characters, and a type of no known name.
    send(raw.Frame(NetTransportFirst(NetTransportLongType("abcdefghijkl"), 0, {}), 0));
    expect.push_back({"abcdefghijkl", {}, 25});
    send(raw.Frame(NetTransportFirst(NetTransportLongType("version"), 2, {7, 8}), 0));
    expect.push_back({"version", {7, 8}, 27});
    // A first frame with only its head, the payload in continuation frames of one byte.
    send(raw.Frame(NetTransportFirst({18}, 8, {}), NET_TRANSPORT_MORE));
    for (uint8_t i = 0; i < 8; ++i) send(raw.Frame(NetTransportBytes{i}, i < 7 ? NET_TRANSPORT_MORE : 0));
    expect.push_back({"ping", {0, 1, 2, 3, 4, 5, 6, 7}, 33});
    ASSERT_TRUE(NetTransportFeed(*t, stream, got, &m_rng, 5));
    EXPECT_EQ(got, expect);
}

// What the sender puts on the wire: short and long forms, frame sizes and MORE flags at the limits.
TEST_F(NetTransportTest, FramingOnTheWire)
{
    auto t = NetTransportMake(m_rng, false, 20);
    NetTransportRawPeer raw{m_rng, true};
    HandshakeAsResponder(*t, raw, {});

    auto sent_frames = [&](const std::string& type, const NetTransportBytes& payload) {
        CSerializedNetMsg msg = NetTransportMsg(type, payload);
        EXPECT_TRUE(t->SetMessageToSend(msg));
        // The payload is released, not merely emptied.
        EXPECT_EQ(msg.data.capacity(), 0u);
        const auto wire = NetTransportDrain(*t);
        raw.Take(wire);
        std::vector<NetTransportRawPeer::Frame3> frames;
        size_t wire_total = 0;
        while (auto f = raw.NextFrame()) {
            wire_total += f->wire;
            frames.push_back(std::move(*f));
        }
        EXPECT_EQ(raw.Pending(), 0u);
        EXPECT_EQ(wire_total, wire.size());
        return frames;
    };
    {
        const auto frames = sent_frames("ping", {1, 2, 3, 4, 5, 6, 7, 8});
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].wire, 42u);
        EXPECT_EQ(frames[0].contents, NetTransportFirst({18}, 8, {1, 2, 3, 4, 5, 6, 7, 8}));
        EXPECT_FALSE(frames[0].more || frames[0].ignore);
    }
    {
        const auto frames = sent_frames("version", {0xAA, 0xBB});
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].contents, NetTransportFirst({0, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0, 0, 0, 0, 0}, 2, {0xAA, 0xBB}));
    }
    {
        // The empty type is sent as id 29; an empty payload is the head alone.
        const auto frames = sent_frames("", {});
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].contents, NetTransportFirst({29}, 0, {}));
        const auto long_frames = sent_frames("sendheaders", {});
        ASSERT_EQ(long_frames.size(), 1u);
        EXPECT_EQ(long_frames[0].wire, 21u + 25u);
    }
    {
        // A "block" filling one frame exactly, and one byte more.
        const NetTransportBytes full = NetTransportRandomBytes(m_rng, NET_TRANSPORT_MAX_FRAME - 9);
        const auto one = sent_frames("block", full);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(one[0].contents.size(), NET_TRANSPORT_MAX_FRAME);
        EXPECT_FALSE(one[0].more);
        NetTransportBytes plus = full;
        plus.push_back(0x5A);
        const auto two = sent_frames("block", plus);
        ASSERT_EQ(two.size(), 2u);
        EXPECT_EQ(two[0].contents.size(), NET_TRANSPORT_MAX_FRAME);
        EXPECT_TRUE(two[0].more);
        EXPECT_EQ(two[1].contents, NetTransportBytes{0x5A});
        EXPECT_FALSE(two[1].more);
        EXPECT_TRUE(std::equal(full.begin(), full.end(), two[0].contents.begin() + 9));
    }
}

// The oversize rule on the sending side: other types above 4,000,000 bytes are refused and reported
// oversized; block-carrying messages never are.
TEST_F(NetTransportTest, SendingOversized)
{
    auto t = NetTransportMake(m_rng, false, 0);
    NetTransportRawPeer raw{m_rng, true};
    HandshakeAsResponder(*t, raw, {});
    CSerializedNetMsg big = NetTransportMsg("tx", NetTransportBytes(4'000'001));
    EXPECT_FALSE(t->SetMessageToSend(big));
    EXPECT_TRUE(t->IsMessageOversized(big));
    EXPECT_EQ(big.data.size(), 4'000'001u);
    EXPECT_TRUE(std::get<0>(t->GetBytesToSend(false)).empty());
    big.data.resize(4'000'000);
    EXPECT_FALSE(t->IsMessageOversized(big));
    EXPECT_TRUE(t->SetMessageToSend(big));
    NetTransportDrain(*t);
    CSerializedNetMsg block = NetTransportMsg("block", NetTransportBytes(FlexCapCeilingWeight() + 1));
    EXPECT_FALSE(t->IsMessageOversized(block));
    EXPECT_TRUE(t->SetMessageToSend(block));
}

// With the ceiling raised, a 40 MB "block" crosses three frames and arrives intact.
TEST_F(NetTransportTest, MessageAcrossThreeFrames)
{
    SetFlexCapCurrent(40'000'000);
    ASSERT_GE(MaxMessageSizeForType("block"), 40'000'000u);
    auto [a, b] = HandshakenPair();
    std::vector<NetTransportGot> got;
    const NetTransportBytes payload = NetTransportRandomBytes(m_rng, 40'000'000);
    CSerializedNetMsg msg = NetTransportMsg("block", payload);
    ASSERT_TRUE(a->SetMessageToSend(msg));
    const auto wire = NetTransportDrain(*a);
    EXPECT_EQ(wire.size(), 40'000'000u + 9 + 3 * 25);
    ASSERT_TRUE(NetTransportFeed(*b, wire, got, &m_rng, 1 << 20));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, "block");
    EXPECT_EQ(got[0].wire_size, 40'000'025u);
    EXPECT_TRUE(got[0].payload == payload);
}

// A complete message waits alone: the transport takes no further bytes until it has been collected.
TEST_F(NetTransportTest, OneCompleteMessageWaits)
{
    auto t = NetTransportMake(m_rng, false, 0);
    NetTransportRawPeer raw{m_rng, true};
    HandshakeAsResponder(*t, raw, {});
    auto stream = raw.Frame(NetTransportFirst({18}, 1, {1}), 0);
    const auto second = raw.Frame(NetTransportFirst({19}, 1, {2}), 0);
    stream.insert(stream.end(), second.begin(), second.end());
    std::span<const uint8_t> view{stream};
    ASSERT_TRUE(t->ReceivedBytes(view));
    EXPECT_TRUE(t->ReceivedMessageComplete());
    EXPECT_EQ(view.size(), second.size());
    // Still waiting: nothing more is taken.
    ASSERT_TRUE(t->ReceivedBytes(view));
    EXPECT_EQ(view.size(), second.size());
    bool reject{true};
    CNetMessage first = t->GetReceivedMessage(std::chrono::microseconds{5}, reject);
    EXPECT_EQ(first.m_type, "ping");
    EXPECT_EQ(first.m_wire_size, 26u);
    ASSERT_TRUE(t->ReceivedBytes(view));
    EXPECT_TRUE(view.empty());
    EXPECT_EQ(t->GetReceivedMessage(std::chrono::microseconds{6}, reject).m_type, "pong");
    EXPECT_FALSE(t->ReceivedMessageComplete());
}

// An announced length allocates nothing ahead: a frame's bytes are authenticated as they arrive and
// only a message's payload is kept, in pieces of at most 256 KiB ahead of what arrived; a total above
// the limit is refused before payload is kept.
TEST_F(NetTransportTest, ReceiveMemoryBounded)
{
    constexpr size_t SLACK{4096};
    {
        // A message of the largest size a "block" may have, fed slowly up to its last byte.
        auto t = NetTransportMake(m_rng, false, 0);
        NetTransportRawPeer raw{m_rng, true};
        HandshakeAsResponder(*t, raw, {});
        const uint64_t total = FlexCapCeilingWeight();
        std::vector<NetTransportGot> got;
        ASSERT_TRUE(NetTransportFeed(*t, raw.ForgedStart(9 + total, 0, NetTransportFirst({2}, total, {}), true), got));
        EXPECT_LE(t->GetReceiveMemoryUsage(), SLACK);
        size_t fed = 0;
        while (fed + 1 < total) {
            const size_t n = std::min<size_t>(total - 1 - fed, 1 + m_rng.randrange<size_t>(100 * 1024));
            ASSERT_TRUE(NetTransportFeed(*t, NetTransportRandomBytes(m_rng, n), got));
            fed += n;
            EXPECT_LE(t->GetReceiveMemoryUsage(), fed + V2Transport::RESERVE_AHEAD + SLACK) << fed;
        }
        EXPECT_LE(t->GetReceiveMemoryUsage(), total + SLACK);
        EXPECT_TRUE(got.empty());
    }
    {
        // A first "block" frame of 1 MiB whose total exceeds the ceiling: refused, no assembly kept.
        LogCapture log;
        auto t = NetTransportMake(m_rng, false, 0);
        NetTransportRawPeer raw{m_rng, true};
        HandshakeAsResponder(*t, raw, {});
        const auto frame = raw.Frame(NetTransportFirst({2}, FlexCapCeilingWeight() + 1, NetTransportBytes(1 << 20, 3)), NET_TRANSPORT_MORE);
        std::vector<NetTransportGot> got;
        EXPECT_FALSE(NetTransportFeed(*t, frame, got, &m_rng, 64 * 1024));
        EXPECT_LE(t->GetReceiveMemoryUsage(), SLACK);
    }
    {
        // A message of many frames grows its assembly by what arrives, not by the announced total.
        auto t = NetTransportMake(m_rng, false, 0);
        NetTransportRawPeer raw{m_rng, true};
        HandshakeAsResponder(*t, raw, {});
        std::vector<NetTransportGot> got;
        ASSERT_TRUE(NetTransportFeed(*t, raw.Frame(NetTransportFirst({21}, 4'000'000, NetTransportBytes(1000, 1)), NET_TRANSPORT_MORE), got));
        EXPECT_LE(t->GetReceiveMemoryUsage(), 1000 + SLACK);
        ASSERT_TRUE(NetTransportFeed(*t, raw.Frame(NetTransportBytes(50'000, 2), NET_TRANSPORT_MORE), got));
        EXPECT_LE(t->GetReceiveMemoryUsage(), 51'000 + SLACK);
    }
}

// What a peer can make the node hold for one packet or frame after the key exchange. Decoys, and
// the packets up to the version packet, are authenticated as they arrive and kept nowhere, whatever
// their length; a frame longer than the message it carries may be is refused as soon as its head
// (or, for a frame continuing a message, its header) has arrived, before the rest is sent.
TEST_F(NetTransportTest, FrameLengthLimits)
{
    constexpr size_t SLACK{4096};
    const uint64_t ceiling = FlexCapCeilingWeight();
    struct Case {
        const char* name;
        /** After the version packet (V3 frames), else before it (v2 packets). */
        bool v3;
        /** Whole frames sent before the one under test. */
        std::function<NetTransportBytes(NetTransportRawPeer&)> before;
        uint64_t length;
        uint8_t header;
        NetTransportBytes prefix;
        /** Empty: taken, and its contents fed to the end hold nothing. Else the line with which it
         *  is refused right after the prefix. */
        std::string line;
    };
    const auto none = [](NetTransportRawPeer&) { return NetTransportBytes{}; };
    const auto tx_under_way = [](uint64_t total, size_t sent) {
        return [=](NetTransportRawPeer& r) { return r.Frame(NetTransportFirst({21}, total, NetTransportBytes(sent, 7)), NET_TRANSPORT_MORE); };
    };
    const std::string past_total{"V3 transport error: assembled past total_payload, peer=7\n"};
    const std::vector<Case> cases{
        {"decoy packet at the cap before the version packet", false, none, ceiling + 13, NET_TRANSPORT_IGNORE, {}, ""},
        {"version packet at the cap", false, none, ceiling + 13, 0, {}, ""},
        {"decoy frame of the largest length", true, none, NET_TRANSPORT_MAX_FRAME, NET_TRANSPORT_IGNORE, {}, ""},
        {"decoy frame with MORE inside a message", true, tx_under_way(10, 5), NET_TRANSPORT_MAX_FRAME,
         NET_TRANSPORT_IGNORE | NET_TRANSPORT_MORE, {}, ""},
        {"tx in a frame of the largest length", true, none, NET_TRANSPORT_MAX_FRAME, 0, NetTransportFirst({21}, 4'000'000, {}), past_total},
        {"block in a frame longer than its total", true, none, 9 + ceiling + 1, NET_TRANSPORT_MORE, NetTransportFirst({2}, ceiling, {}), past_total},
        {"ping of 8 bytes in a frame of 18", true, none, 18, 0, NetTransportFirst({18}, 8, {}), past_total},
        {"long-form type past its total", true, none, 21 + 101, 0, NetTransportFirst(NetTransportLongType("version"), 100, {}), past_total},
        {"unknown type above 4,000,000", true, none, NET_TRANSPORT_MAX_FRAME, 0, NetTransportFirst(NetTransportLongType("zz"), 4'000'001, {}),
         "V3 transport error: zz total_payload too large (4000001), peer=7\n"},
        {"continuation one byte past the rest", true, tx_under_way(100, 50), 51, 0, {}, past_total},
        {"continuation of the largest length", true, tx_under_way(4'000'000, 1000), NET_TRANSPORT_MAX_FRAME, 0, {}, past_total},
    };
    const NetTransportBytes zeros(1 << 20, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = NetTransportMake(m_rng, false, 0);
        NetTransportRawPeer raw{m_rng, true};
        std::vector<NetTransportGot> got;
        if (c.v3) {
            HandshakeAsResponder(*t, raw, {});
            ASSERT_TRUE(NetTransportFeed(*t, c.before(raw), got));
        } else {
            ASSERT_TRUE(NetTransportFeed(*t, raw.Key(), got));
            raw.Learn(NetTransportDrain(*t));
            ASSERT_TRUE(NetTransportFeed(*t, raw.Terminator(), got));
        }
        const size_t held_before = t->GetReceiveMemoryUsage();
        LogCapture log;
        NetTransportNetLogging net;
        const bool ok = NetTransportFeed(*t, raw.ForgedStart(c.length, c.header, c.prefix, c.v3), got);
        if (!c.line.empty()) {
            EXPECT_FALSE(ok);
            NetTransportExpectLine(log, c.line);
            EXPECT_LE(t->GetReceiveMemoryUsage(), held_before + SLACK);
            continue;
        }
        ASSERT_TRUE(ok);
        for (uint64_t fed = c.prefix.size(); fed < c.length;) {
            const size_t n = std::min<uint64_t>(zeros.size(), c.length - fed);
            ASSERT_TRUE(NetTransportFeed(*t, std::span{zeros}.first(n), got));
            fed += n;
            EXPECT_LE(t->GetReceiveMemoryUsage(), held_before + SLACK) << fed;
        }
        EXPECT_TRUE(log.lines.empty()) << log.Text();
        EXPECT_TRUE(got.empty());
    }

    // A whole decoy frame of the largest length, in socket-sized slices, then a message: nothing of
    // the decoy is ever held.
    auto t = NetTransportMake(m_rng, false, 0);
    NetTransportRawPeer raw{m_rng, true};
    HandshakeAsResponder(*t, raw, {});
    const size_t held_before = t->GetReceiveMemoryUsage();
    const auto decoy = raw.Frame(NetTransportBytes(NET_TRANSPORT_MAX_FRAME, 0x5A), NET_TRANSPORT_IGNORE);
    std::vector<NetTransportGot> got;
    for (size_t pos = 0; pos < decoy.size(); pos += 64 * 1024) {
        ASSERT_TRUE(NetTransportFeed(*t, std::span{decoy}.subspan(pos, std::min<size_t>(64 * 1024, decoy.size() - pos)), got));
        EXPECT_LE(t->GetReceiveMemoryUsage(), held_before + SLACK);
    }
    ASSERT_TRUE(NetTransportFeed(*t, raw.Frame(NetTransportFirst({18}, 8, NetTransportBytes(8, 1)), 0), got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, "ping");
}

// The largest message of each kind the limits allow, sent by a transport and read back in socket-sized
// slices: each arrives whole, and the receiver never holds more than 256 KiB beyond what has arrived.
TEST_F(NetTransportTest, LargestMessagesPass)
{
    auto [a, b] = HandshakenPair();
    std::vector<NetTransportGot> got;
    for (const auto& [type, size] : {std::pair<std::string, uint64_t>{"block", FlexCapCeilingWeight()},
                                     {"cmpctblock", FlexCapCeilingWeight()}, {"tx", MAX_PROTOCOL_MESSAGE_LENGTH},
                                     {"version", MAX_PROTOCOL_MESSAGE_LENGTH}}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(MaxMessageSizeForType(type), size);
        const NetTransportBytes payload = NetTransportRandomBytes(m_rng, size);
        CSerializedNetMsg msg = NetTransportMsg(type, payload);
        ASSERT_TRUE(a->SetMessageToSend(msg));
        const auto wire = NetTransportDrain(*a);
        size_t fed = 0;
        for (size_t pos = 0; pos < wire.size(); pos += 64 * 1024) {
            const auto slice = std::span{wire}.subspan(pos, std::min<size_t>(64 * 1024, wire.size() - pos));
            ASSERT_TRUE(NetTransportFeed(*b, slice, got));
            fed += slice.size();
            EXPECT_LE(b->GetReceiveMemoryUsage(), fed + V2Transport::RESERVE_AHEAD + 4096);
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, type);
        EXPECT_TRUE(got[0].payload == payload);
        got.clear();
    }
}

// Random bytes, and valid streams with random damage, never crash the transport nor break the bound.
TEST_F(NetTransportTest, RandomAndMutatedStreams)
{
    for (int seed = 0; seed < 300; ++seed) {
        FastRandomContext rng{/*deterministic=*/true};
        for (int skip = 0; skip < seed; ++skip) rng.rand64();
        const bool initiating = rng.randbool();
        auto t = NetTransportMake(rng, initiating, rng.randrange<size_t>(100));
        NetTransportBytes stream;
        if (seed % 2 == 0) {
            stream = NetTransportRandomBytes(rng, rng.randrange<size_t>(20'000));
        } else {
            // A valid opening and a few frames, then one byte flipped, dropped or inserted.
            NetTransportRawPeer raw{rng, !initiating};
            std::vector<NetTransportGot> ignored;
            if (!initiating) {
                stream = raw.Key();
                std::span<const uint8_t> key_view{stream};
                ASSERT_TRUE(t->ReceivedBytes(key_view));
                stream.clear();
            } else {
                stream = raw.Key();
            }
            raw.Learn(NetTransportDrain(*t));
            const auto garbage = NetTransportRandomBytes(rng, rng.randrange<size_t>(50));
            for (const auto& part : {garbage, raw.Terminator(), raw.Packet(NetTransportBytes{3}, garbage, false)}) {
                stream.insert(stream.end(), part.begin(), part.end());
            }
            for (int f = 0; f < 5; ++f) {
                const auto frame = raw.Frame(NetTransportFirst({18}, 8, NetTransportRandomBytes(rng, 8)), 0);
                stream.insert(stream.end(), frame.begin(), frame.end());
            }
            const size_t pos = rng.randrange(stream.size());
            switch (rng.randrange(3)) {
            case 0: stream[pos] ^= uint8_t(1 + rng.randrange(255)); break;
            case 1: stream.erase(stream.begin() + pos); break;
            default: stream.insert(stream.begin() + pos, uint8_t(rng.rand32())); break;
            }
        }
        std::vector<NetTransportGot> got;
        size_t fed = 0;
        std::span<const uint8_t> view{stream};
        while (!view.empty()) {
            const size_t n = std::min<size_t>(view.size(), 1 + rng.randrange<size_t>(3000));
            std::span<const uint8_t> slice = view.first(n);
            const size_t before = slice.size();
            const bool ok = t->ReceivedBytes(slice);
            fed += before - slice.size();
            EXPECT_LE(t->GetReceiveMemoryUsage(), fed + V2Transport::RESERVE_AHEAD + 4096);
            if (!ok) break;
            if (t->ReceivedMessageComplete()) {
                bool reject;
                EXPECT_EQ(t->GetReceivedMessage(std::chrono::microseconds{0}, reject).m_payload_size, 8u);
            }
            view = view.subspan(n - slice.size());
        }
    }
}

// The socket side feeds and drains both transports while another thread offers messages at both:
// both locks of each transport are taken from two threads at once.
TEST_F(NetTransportTest, ConcurrentFeedingAndOffering)
{
    auto a = NetTransportMake(m_rng, true, 300);
    auto b = NetTransportMake(m_rng, false, 300);
    constexpr int MESSAGES{400};
    std::atomic<bool> failed{false};
    std::atomic<int> received_a{0}, received_b{0};

    std::thread handler([&] {
        FastRandomContext rng{/*deterministic=*/true};
        int next_a = 0, next_b = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
        while ((next_a < MESSAGES || next_b < MESSAGES) && !failed && std::chrono::steady_clock::now() < deadline) {
            for (auto [t, next] : {std::pair{a.get(), &next_a}, std::pair{b.get(), &next_b}}) {
                if (*next == MESSAGES) continue;
                NetTransportBytes payload(1 + rng.randrange<size_t>(3000), static_cast<uint8_t>(*next));
                CSerializedNetMsg msg = NetTransportMsg("inv", std::move(payload));
                if (t->SetMessageToSend(msg)) ++*next;
                (void)t->IsMessageOversized(msg);
                (void)t->GetSendMemoryUsage();
            }
            std::this_thread::yield();
        }
    });

    auto pump = [&](V2Transport& from, V2Transport& to, std::atomic<int>& received) {
        const auto [bytes, more, type] = from.GetBytesToSend(true);
        (void)more;
        (void)type;
        std::span<const uint8_t> view = bytes.first(std::min<size_t>(bytes.size(), 1 + m_rng.randrange<size_t>(5000)));
        const size_t offered = view.size();
        while (!view.empty()) {
            if (!to.ReceivedBytes(view)) {
                failed = true;
                return;
            }
            if (to.ReceivedMessageComplete()) {
                bool reject;
                CNetMessage msg = to.GetReceivedMessage(std::chrono::microseconds{0}, reject);
                // Messages arrive in the order they were offered.
                if (msg.m_type != "inv" || msg.m_payload.empty() || std::to_integer<int>(msg.m_payload[0]) != (received % 256)) failed = true;
                ++received;
            }
        }
        from.MarkBytesSent(offered);
        (void)to.GetInfo();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    while ((received_a < MESSAGES || received_b < MESSAGES) && !failed && std::chrono::steady_clock::now() < deadline) {
        pump(*a, *b, received_b);
        pump(*b, *a, received_a);
    }
    handler.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(received_a, MESSAGES);
    EXPECT_EQ(received_b, MESSAGES);
}

// Decoding message types on their own: short ids, the long form's rules and how far the view moves.
TEST(NetTransportDecode, MessageTypes)
{
    struct Case {
        NetTransportBytes in;
        std::optional<std::string> type;
        size_t consumed;
    };
    const std::vector<Case> cases{
        {{}, std::nullopt, 0},
        {{1}, "addr", 1},
        {{28, 0xFF}, "addrv2", 1},
        {{29}, "", 1},
        {{32}, "", 1},
        {{33}, std::nullopt, 1},
        {{0xFF}, std::nullopt, 1},
        {{0, 'a', 'b'}, std::nullopt, 1},
        {{0, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0, 0, 0, 0, 0, 9}, "version", 13},
        {{0, 0x20, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, " \x7f", 13},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "", 13},
        {{0, 'a', 'b', 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, 1},
        {{0, 'a', 0x1F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, 1},
        {{0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        std::span<const uint8_t> view{c.in};
        const auto type = V2Transport::DecodeMessageType(view);
        EXPECT_EQ(type, c.type);
        if (type) {
            EXPECT_EQ(c.in.size() - view.size(), c.consumed);
        }
    }
    // The table and the map agree; the empty type maps to its first id.
    for (uint8_t id = 1; id <= 28; ++id) EXPECT_EQ(V2_SHORT_ID_MAP.at(V2_SHORT_MESSAGE_IDS[id]), id);
    EXPECT_EQ(V2_SHORT_ID_MAP.at(""), 29);
    EXPECT_EQ(V2_SHORT_ID_MAP.size(), 29u);
    EXPECT_EQ(V2_SHORT_ID_MAP.count("version"), 0u);
}
