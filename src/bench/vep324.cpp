// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <bench/util/crypto_routines.h>
#include <chainparams.h>
#include <crypto/chacha20.h>
#include <key.h>
#include <protocol.h>
#include <streams.h>
#include <uint256.h>
#include <util/chaintype.h>
#include <vep324.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

// Byte i is i * 7 + 1, so the key runs 1, 8, 15 up to 218 at i = 31. No value passes 255, and the
// key is the same in every run.
const std::array<std::byte, 32> VEP324_BENCH_KEY = [] {
    std::array<std::byte, 32> k;
    for (size_t i = 0; i < k.size(); ++i) k[i] = std::byte(i * 7 + 1);
    return k;
}();


// Keystream per call of the second argument's size; first argument 0: the portable routine,
// 1: AVX2, 2: AVX-512VL, each where the processor has it (the label names the routine that ran).
void ChaCha20KeystreamRoutine(benchmark::State& state)
{
    // The first benchmark argument indexes this table, so its order must match the 0, 1, 2
    // registered below. An argument of 3 would read past its end.
    constexpr chacha20_implementation::UseImplementation uses[] = {
        chacha20_implementation::STANDARD, chacha20_implementation::ALLOW_AVX2, chacha20_implementation::ALLOW_AVX512};
    const BenchRoutineSelection selection(state, uses[state.range(0)]);
    const size_t size = state.range(1);
    std::vector<std::byte> out(size);
    // Keyed once outside the loop, so the timing covers keystream output and not key setup.
    ChaCha20 c20{VEP324_BENCH_KEY};
    for (auto _ : state) {
        c20.Keystream(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
// The product of three routines and two sizes gives six runs, at 16 KiB and 1 MiB per call.
BENCHMARK(ChaCha20KeystreamRoutine)->ArgsProduct({{0, 1, 2}, {16384, 1 << 20}});

/** Two ends of one connection on the main network, keys from the random source. */
struct Vep324BenchEnds {
    std::unique_ptr<VEP324Cipher> sender, receiver;
    Vep324BenchEnds()
    {
        // A static local is initialised once per process, so the main network is selected on the
        // first construction and later ones skip it. It comes before the ciphers are made.
        static const bool ready = [] {
            SelectChainParams(ChainType::MAIN);
            return true;
        }();
        (void)ready;
        std::array<std::byte, 32> ent_s{}, ent_r{};
        // The two ends' 32-byte inputs differ in their first byte.
        ent_r[0] = std::byte{1};
        sender = std::make_unique<VEP324Cipher>(GenerateRandomKey(), ent_s);
        receiver = std::make_unique<VEP324Cipher>(GenerateRandomKey(), ent_r);
        // Each side needs the other's public key, so both ciphers must exist before either is
        // initialised. The flag must be true on one side and false on the other, or their sending
        // and receiving keys would not pair up.
        sender->Initialize(receiver->GetOurPubKey(), true);
        receiver->Initialize(sender->GetOurPubKey(), false);
    }
};

// Argument 0: 0 for v2 packets, 1 for V3 frames; argument 1: contents size.
void Vep324Encrypt(benchmark::State& state)
{
    const bool v3 = state.range(0) != 0;
    const size_t size = state.range(1);
    Vep324BenchEnds ends;
    std::vector<std::byte> contents(size, std::byte{0x42});
    // The output buffer is sized exactly: contents plus the expansion of the chosen format. It is
    // overwritten on each iteration while the sender's cipher state moves on.
    std::vector<std::byte> wire(size + (v3 ? VEP324Cipher::V3_EXPANSION : VEP324Cipher::EXPANSION));
    for (auto _ : state) {
        if (v3) {
            ends.sender->EncryptV3(contents, {}, false, false, wire);
        } else {
            ends.sender->Encrypt(contents, {}, false, wire);
        }
        benchmark::DoNotOptimize(wire.data());
    }
    // Counts contents bytes without the expansion, so the rates of both formats compare like for
    // like.
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
    state.SetLabel(std::string{v3 ? "V3 frame" : "v2 packet"} + ", " + BenchCryptoRoutines().chacha20);
}

void Vep324Decrypt(benchmark::State& state)
{
    const bool v3 = state.range(0) != 0;
    const size_t size = state.range(1);
    const size_t len_len = v3 ? VEP324Cipher::V3_LENGTH_LEN : VEP324Cipher::LENGTH_LEN;
    const size_t wire_size = size + (v3 ? VEP324Cipher::V3_EXPANSION : VEP324Cipher::EXPANSION);
    // Packets must be decrypted in the order they were made: encrypt a batch ahead, untimed.
    const size_t batch = std::max<size_t>(4, (size_t{64} << 20) / wire_size / 16);
    std::vector<std::byte> contents(size, std::byte{0x42}), out(size);
    // The batch is a sixteenth of what fits in 64 MiB, but at least 4. With 1 MiB contents a
    // packet is slightly larger than 1 MiB, so 63 fit, a sixteenth is 3, and the minimum raises it
    // to 4.
    std::vector<std::vector<std::byte>> wires(batch, std::vector<std::byte>(wire_size));
    Vep324BenchEnds ends;
    // Starting at batch makes the first iteration encrypt before anything is decrypted.
    size_t next = batch;
    for (auto _ : state) {
        if (next == batch) {
            state.PauseTiming();
            for (auto& w : wires) {
                if (v3) {
                    ends.sender->EncryptV3(contents, {}, false, false, w);
                } else {
                    ends.sender->Encrypt(contents, {}, false, w);
                }
            }
            // A refill happens once the whole batch has been consumed, so the receiver has caught
            // up with the sender and the new packets follow in order.
            next = 0;
            state.ResumeTiming();
        }
        const std::span<const std::byte> wire{wires[next++]};
        bool ok;
        if (v3) {
            bool ignore, more;
            // The length prefix is decrypted first, then the rest of the packet. The comparison
            // with size guards the second call, because out holds exactly size bytes.
            const uint64_t n = ends.receiver->DecryptLengthV3(wire.first(len_len));
            ok = n == size && ends.receiver->DecryptV3(wire.subspan(len_len), {}, ignore, more, out);
        } else {
            bool ignore;
            const uint32_t n = ends.receiver->DecryptLength(wire.first(len_len));
            ok = n == size && ends.receiver->Decrypt(wire.subspan(len_len), {}, ignore, out);
        }
        if (!ok) state.SkipWithError("decryption failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
    state.SetLabel(std::string{v3 ? "V3 frame" : "v2 packet"} + ", " + BenchCryptoRoutines().chacha20);
}

void Vep324Sizes(benchmark::internal::Benchmark* b)
{
    for (const int64_t v3 : {0, 1}) {
        for (const int64_t size : {100, 16384, 1 << 20}) b->Args({v3, size});
    }
}
BENCHMARK(Vep324Encrypt)->Apply(Vep324Sizes);
BENCHMARK(Vep324Decrypt)->Apply(Vep324Sizes);

// An "inv" payload of 50,000 items read into a vector.
void InvVectorRead50k(benchmark::State& state)
{
    std::vector<CInv> items;
    // The cast keeps the low eight bits, so the hashes repeat every 256 items: item 256 has the
    // same hash as item 0.
    for (uint32_t i = 0; i < 50000; ++i) items.emplace_back(INV_WTX, uint256{static_cast<uint8_t>(i)});
    DataStream encoded;
    encoded << items;
    std::vector<CInv> got;
    for (auto _ : state) {
        state.PauseTiming();
        // Reading consumes the stream, so each iteration needs a fresh copy, made while the timer
        // is paused.
        DataStream s{encoded};
        state.ResumeTiming();
        UnserializeInvVector(s, got);
        benchmark::DoNotOptimize(got.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 50000);
}
BENCHMARK(InvVectorRead50k);

} // namespace
