/*
 * Times symmetric ciphers, authenticators, SipHash and the MuHash set hash with Google Benchmark.
 * Buffers and inputs are set up ahead of the timed loop; an object that is built inside the loop
 * adds its setup to the result. Results go through DoNotOptimize so that the compiler cannot drop
 * the work. The benchmarks share only the constant KEY, and those that take a size read it from
 * state.range(0) and report bytes per second, counting the message alone.
 */
#include <bench/util/crypto_routines.h>
#include <crypto/aes.h>
#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <crypto/muhash.h>
#include <crypto/poly1305.h>
#include <crypto/siphash.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

// Fixed key bytes make runs repeatable. The conversion to std::byte wraps modulo 256: index 0
// gives 3, index 1 gives 14, and index 23 gives 256, stored as 0.
const std::array<std::byte, 32> KEY = [] {
    std::array<std::byte, 32> k;
    for (size_t i = 0; i < k.size(); ++i) k[i] = std::byte(i * 11 + 3);
    return k;
}();

void ChaCha20Keystream(benchmark::State& state)
{
    state.SetLabel(BenchCryptoRoutines().chacha20);
    const size_t size = state.range(0);
    std::vector<std::byte> out(size);
    // Built once, so key setup stays outside the timing.
    ChaCha20 c20{KEY};
    for (auto _ : state) {
        c20.Keystream(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
// 64 bytes is one ChaCha20 block and 16384 bytes are 256 blocks, so the small size shows the
// overhead of a call and the large one the bulk rate.
BENCHMARK(ChaCha20Keystream)->Arg(64)->Arg(16384);

void ChaCha20Crypt(benchmark::State& state)
{
    state.SetLabel(BenchCryptoRoutines().chacha20);
    const size_t size = state.range(0);
    std::vector<std::byte> in(size), out(size);
    ChaCha20 c20{KEY};
    for (auto _ : state) {
        c20.Crypt(in, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(ChaCha20Crypt)->Arg(16384);

// The packet-length cipher: 3 bytes per message, rekeying every 224 messages.
void FSChaCha20LengthField(benchmark::State& state)
{
    state.SetLabel(BenchCryptoRoutines().chacha20);
    FSChaCha20 fs{KEY, 224};
    std::array<std::byte, 3> in{}, out;
    for (auto _ : state) {
        // Rekeying happens within these calls, so its cost is averaged into the time per message.
        fs.Crypt(in, out);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts messages instead of bytes, since at 3 bytes the cost of the call dominates.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FSChaCha20LengthField);

void Poly1305Tag(benchmark::State& state)
{
    const size_t size = state.range(0);
    std::vector<std::byte> msg(size);
    std::array<std::byte, Poly1305::TAGLEN> tag;
    for (auto _ : state) {
        // A Poly1305 state is spent once finalised, so each pass builds a new one from KEY and the
        // key setup is part of the time. It weighs far more at 64 bytes than at 16384.
        Poly1305{KEY}.Write(msg).Finalize(tag);
        benchmark::DoNotOptimize(tag.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(Poly1305Tag)->Arg(64)->Arg(16384);

void AEADEncrypt(benchmark::State& state)
{
    state.SetLabel(BenchCryptoRoutines().chacha20);
    const size_t size = state.range(0);
    // The ciphertext is longer than the text by EXPANSION bytes, so the buffer must be sized for
    // both.
    std::vector<std::byte> plain(size), cipher(size + AEADChaCha20Poly1305::EXPANSION);
    AEADChaCha20Poly1305 aead{KEY};
    uint32_t n = 0;
    for (auto _ : state) {
        // The counter gives each call a new nonce, {0, 0}, {1, 0} and so on; the associated data
        // is empty.
        aead.Encrypt(plain, {}, {n++, 0}, cipher);
        benchmark::DoNotOptimize(cipher.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(AEADEncrypt)->Arg(100)->Arg(16384);

void AEADDecrypt(benchmark::State& state)
{
    state.SetLabel(BenchCryptoRoutines().chacha20);
    const size_t size = state.range(0);
    std::vector<std::byte> plain(size), cipher(size + AEADChaCha20Poly1305::EXPANSION);
    AEADChaCha20Poly1305 aead{KEY};
    // Makes one valid ciphertext for the loop to decrypt again and again. Key, nonce and
    // associated data must be the same in both calls, or the tag check fails and the loop no
    // longer times a successful decryption.
    aead.Encrypt(plain, {}, {0, 0}, cipher);
    for (auto _ : state) {
        const bool ok = aead.Decrypt(cipher, {}, {0, 0}, plain);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(AEADDecrypt)->Arg(100)->Arg(16384);

// A packet of the encrypted transport: header byte plus contents, rekeying every 224 packets.
void FSAEADPacket(benchmark::State& state)
{
    state.SetLabel(BenchCryptoRoutines().chacha20);
    const size_t size = state.range(0);
    std::vector<std::byte> header(1), contents(size), cipher(1 + size + FSChaCha20Poly1305::EXPANSION);
    FSChaCha20Poly1305 fs{KEY, 224};
    for (auto _ : state) {
        // No nonce is passed: fs keeps its own position, so one object has to serve the whole loop
        // for the rekeys to occur.
        fs.Encrypt(header, contents, {}, cipher);
        benchmark::DoNotOptimize(cipher.data());
    }
    // Only the contents count as bytes; the header byte and the expansion are left out of the
    // rate.
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(FSAEADPacket)->Arg(100)->Arg(16384);

// A 32-byte value, zero by default, with the data() and size() members of a hash type. size() is
// static and constexpr, so the length is known at compile time.
struct Blob32 {
    std::array<unsigned char, 32> b{};
    const unsigned char* data() const { return b.data(); }
    static constexpr unsigned size() { return 32; }
};

void SipHash32(benchmark::State& state)
{
    Blob32 v;
    uint64_t k0 = 0x0706050403020100ULL;
    for (auto _ : state) {
        const uint64_t h = SipHashHash256(k0, 0x0f0e0d0c0b0a0908ULL, v);
        benchmark::DoNotOptimize(h);
        // Feeds the low byte of the hash into the next input. Each hash then depends on the one
        // before, so the processor cannot overlap them and the loop measures latency.
        v.b[0] = static_cast<unsigned char>(h);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SipHash32);

void SipHash32Extra(benchmark::State& state)
{
    Blob32 v;
    uint32_t n = 0;
    for (auto _ : state) {
        // Only the extra word changes between calls, and no result feeds the next input, unlike in
        // SipHash32.
        const uint64_t h = SipHashHash256WithExtra(1, 2, v, n++);
        benchmark::DoNotOptimize(h);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SipHash32Extra);

void SipHashWriteBytes(benchmark::State& state)
{
    std::vector<unsigned char> data(1024, 0x5a);
    for (auto _ : state) {
        // Construction and finalisation are timed too, spread over 1024 bytes.
        const uint64_t h = CSipHasher(1, 2).WriteBytes(data).Finalize();
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * data.size());
}
BENCHMARK(SipHashWriteBytes);

void MuHashInsert(benchmark::State& state)
{
    MuHash3072 acc;
    std::array<unsigned char, 60> item{};
    uint32_t n = 0;
    for (auto _ : state) {
        item[0] = static_cast<unsigned char>(n);
        // Both bytes come from the same n, low byte first, because the increment takes effect only
        // here: n = 258 gives 2 and 1. Items repeat after 65,536 passes.
        item[1] = static_cast<unsigned char>(n++ >> 8);
        acc.Insert(item);
    }
    benchmark::DoNotOptimize(acc);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MuHashInsert);

void MuHashMultiply(benchmark::State& state)
{
    Num3072 a = MuHash3072::ItemToNum3072(std::array<unsigned char, 1>{1});
    const Num3072 b = MuHash3072::ItemToNum3072(std::array<unsigned char, 1>{2});
    for (auto _ : state) {
        // The product becomes the next left operand, so the multiplications form a chain and
        // cannot run side by side.
        a.Multiply(b);
        benchmark::DoNotOptimize(a);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MuHashMultiply);

// Finalising divides by a non-trivial denominator: one modular inverse.
void MuHashFinalize(benchmark::State& state)
{
    MuHash3072 acc;
    acc.Insert(std::array<unsigned char, 3>{1, 2, 3}).Remove(std::array<unsigned char, 3>{4, 5, 6});
    // Each pass restores the accumulator from these bytes, so that every Finalize starts from the
    // same numerator and denominator. The restore is included in the time.
    const auto held = acc.ToBytes();
    std::array<unsigned char, 32> out;
    for (auto _ : state) {
        MuHash3072 m = MuHash3072::FromBytes(held);
        m.Finalize(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MuHashFinalize);

void AES256CBCEncryptPadded(benchmark::State& state)
{
    const int size = static_cast<int>(state.range(0));
    const auto* key = reinterpret_cast<const unsigned char*>(KEY.data());
    const std::array<unsigned char, 16> iv{};
    AES256CBCEncryptor enc{key, iv.data(), true};
    // Padding adds 1 to 16 bytes, and a whole block when the input is already a multiple of 16, as
    // both sizes here are: 48 bytes become 64. Hence the 16 spare bytes.
    std::vector<unsigned char> in(size), out(size + 16);
    for (auto _ : state) {
        const int n = enc.Encrypt(in.data(), size, out.data());
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(AES256CBCEncryptPadded)->Arg(48)->Arg(16384);

void AES256CBCDecryptPadded(benchmark::State& state)
{
    const int size = static_cast<int>(state.range(0));
    const auto* key = reinterpret_cast<const unsigned char*>(KEY.data());
    const std::array<unsigned char, 16> iv{};
    AES256CBCEncryptor enc{key, iv.data(), true};
    AES256CBCDecryptor dec{key, iv.data(), true};
    std::vector<unsigned char> plain(size), cipher(size + 16), out(size + 16);
    // Decrypt must be given the padded length returned here, 64 for a size of 48, and a decryptor
    // with the same key, IV and padding flag as the encryptor.
    const int clen = enc.Encrypt(plain.data(), size, cipher.data());
    for (auto _ : state) {
        const int n = dec.Decrypt(cipher.data(), clen, out.data());
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(AES256CBCDecryptPadded)->Arg(48)->Arg(16384);

} // namespace
