// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <chainparams.h>
#include <consensus/flexcap.h>
#include <crypto/chacha20.h>
#include <key.h>
#include <net.h>
#include <util/chaintype.h>
#include <vep324.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace {

constexpr size_t NET_TRANSPORT_BENCH_MIB{1 << 20};

void NetTransportBenchSetup()
{
    static const bool ready = [] {
        SelectChainParams(ChainType::MAIN);
        // Room for a "block" filling the largest frame.
        SetFlexCapCurrent(20'000'000);
        return true;
    }();
    (void)ready;
}

/** Feeds bytes in slices of at most `slice` bytes (all at once for 0); true once a message is complete. */
bool NetTransportBenchFeed(V2Transport& to, std::span<const uint8_t> bytes, size_t slice)
{
    while (!bytes.empty()) {
        std::span<const uint8_t> view = bytes.first(slice == 0 ? bytes.size() : std::min(slice, bytes.size()));
        const size_t n = view.size();
        if (!to.ReceivedBytes(view) || !view.empty()) return false;
        bytes = bytes.subspan(n);
    }
    return to.ReceivedMessageComplete();
}

/** Two transports that have completed the handshake with each other. */
struct NetTransportBenchPair {
    std::unique_ptr<V2Transport> sender, receiver;
    NetTransportBenchPair()
    {
        NetTransportBenchSetup();
        sender = std::make_unique<V2Transport>(0, true);
        receiver = std::make_unique<V2Transport>(1, false);
        for (int i = 0; i < 3; ++i) {
            Move(*sender, *receiver);
            Move(*receiver, *sender);
        }
    }
    static void Move(V2Transport& from, V2Transport& to)
    {
        const auto [bytes, more, type] = from.GetBytesToSend(false);
        std::span<const uint8_t> view = bytes;
        const size_t n = view.size();
        (void)to.ReceivedBytes(view);
        from.MarkBytesSent(n);
    }
};

// A 1 MiB "block" from sender to receiver in process: framed and encrypted, then received,
// authenticated, decrypted and handed over. Argument: the receive slice (0: all at once).
void V2TransportBlock1MiB(benchmark::State& state)
{
    const size_t slice = state.range(0);
    NetTransportBenchPair pair;
    const std::vector<unsigned char> payload(NET_TRANSPORT_BENCH_MIB, 0x42);
    for (auto _ : state) {
        // Building the message is the caller's work, not the transport's.
        state.PauseTiming();
        CSerializedNetMsg msg;
        msg.m_type = "block";
        msg.data = payload;
        state.ResumeTiming();
        if (!pair.sender->SetMessageToSend(msg)) state.SkipWithError("not taken");
        const auto [bytes, more, type] = pair.sender->GetBytesToSend(false);
        if (!NetTransportBenchFeed(*pair.receiver, bytes, slice)) state.SkipWithError("not received");
        pair.sender->MarkBytesSent(bytes.size());
        bool reject;
        CNetMessage got = pair.receiver->GetReceivedMessage(std::chrono::microseconds{0}, reject);
        benchmark::DoNotOptimize(got.m_payload.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * NET_TRANSPORT_BENCH_MIB);
}
BENCHMARK(V2TransportBlock1MiB)->Arg(0)->Arg(64 * 1024);

// The same work for the packet cipher alone, as the yardstick: one 1 MiB frame sealed and opened.
void V3FrameSealOpen1MiB(benchmark::State& state)
{
    NetTransportBenchSetup();
    std::array<std::byte, 32> ent_s{}, ent_r{};
    ent_r[0] = std::byte{1};
    VEP324Cipher sender{GenerateRandomKey(), ent_s}, receiver{GenerateRandomKey(), ent_r};
    sender.Initialize(receiver.GetOurPubKey(), true);
    receiver.Initialize(sender.GetOurPubKey(), false);
    const std::vector<std::byte> contents(NET_TRANSPORT_BENCH_MIB, std::byte{0x42});
    std::vector<std::byte> wire(contents.size() + VEP324Cipher::V3_EXPANSION), out(contents.size());
    for (auto _ : state) {
        sender.EncryptV3(contents, {}, false, false, wire);
        bool ignore, more;
        const uint64_t n = receiver.DecryptLengthV3(std::span{wire}.first(VEP324Cipher::V3_LENGTH_LEN));
        if (n != contents.size() || !receiver.DecryptV3(std::span{wire}.subspan(VEP324Cipher::V3_LENGTH_LEN), {}, ignore, more, out)) {
            state.SkipWithError("decryption failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * NET_TRANSPORT_BENCH_MIB);
}
BENCHMARK(V3FrameSealOpen1MiB);

// Receiving one frame of the largest size (a "block" of 0xFFFFFF - 9 bytes): whole, or in the
// 64 KiB slices a socket read gives. Slicing must not make receiving superlinear.
void V2TransportReceive16MiBFrame(benchmark::State& state)
{
    const size_t slice = state.range(0);
    NetTransportBenchPair pair;
    const std::vector<unsigned char> payload(VEP324Cipher::MAX_AEAD_FRAME - 9, 0x17);
    std::vector<uint8_t> wire;
    for (auto _ : state) {
        state.PauseTiming();
        CSerializedNetMsg msg;
        msg.m_type = "block";
        msg.data = payload;
        if (!pair.sender->SetMessageToSend(msg)) state.SkipWithError("not taken");
        {
            const auto [bytes, more, type] = pair.sender->GetBytesToSend(false);
            wire.assign(bytes.begin(), bytes.end());
        }
        pair.sender->MarkBytesSent(wire.size());
        state.ResumeTiming();
        if (!NetTransportBenchFeed(*pair.receiver, wire, slice)) state.SkipWithError("not received");
        bool reject;
        CNetMessage got = pair.receiver->GetReceivedMessage(std::chrono::microseconds{0}, reject);
        benchmark::DoNotOptimize(got.m_payload.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}
BENCHMARK(V2TransportReceive16MiBFrame)->Arg(0)->Arg(64 * 1024)->Unit(benchmark::kMillisecond)->Iterations(30);

} // namespace
