// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <hash.h>
#include <key.h>
#include <pubkey.h>
#include <support/allocators/secure.h>
#include <wallet/crypter.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

/** Passphrase derivation; items are SHA-512 rounds, so the rate reads as rounds per second. */
void WalletDeriveKeyRounds(benchmark::State& state)
{
    const int rounds{static_cast<int>(state.range(0))};
    const SecureString passphrase{"a passphrase of ordinary length"};
    const std::vector<unsigned char> salt(wallet::WALLET_CRYPTO_SALT_SIZE, 0x5c);
    CKeyingMaterial key(wallet::WALLET_CRYPTO_KEY_SIZE), iv(wallet::WALLET_CRYPTO_IV_SIZE);
    for (auto _ : state) {
        benchmark::DoNotOptimize(wallet::Crypter::DeriveKeyAndIv(salt, passphrase, rounds, key.data(), iv.data()));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * rounds);
}
BENCHMARK(WalletDeriveKeyRounds)->Arg(25000);

/** One private key encrypted under the master key, with the IV from its public key's hash. */
void WalletEncryptWithMasterKey(benchmark::State& state)
{
    const CKeyingMaterial master(wallet::WALLET_CRYPTO_KEY_SIZE, 0x42);
    const CKey key{GenerateRandomKey()};
    const CPubKey pubkey{key.GetPubKey()};
    const CKeyingMaterial secret{key.begin(), key.end()};
    std::vector<unsigned char> crypted;
    for (auto _ : state) {
        benchmark::DoNotOptimize(wallet::EncryptWithMasterKey(master, secret, Hash(std::span{pubkey.data(), pubkey.size()}), crypted));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(WalletEncryptWithMasterKey);

/** One encrypted private key decrypted and checked against its public key. */
void WalletDecryptPrivateKey(benchmark::State& state)
{
    const CKeyingMaterial master(wallet::WALLET_CRYPTO_KEY_SIZE, 0x42);
    const CKey key{GenerateRandomKey()};
    const CPubKey pubkey{key.GetPubKey()};
    std::vector<unsigned char> crypted;
    if (!wallet::EncryptWithMasterKey(master, CKeyingMaterial{key.begin(), key.end()},
                                      Hash(std::span{pubkey.data(), pubkey.size()}), crypted)) {
        state.SkipWithError("cannot encrypt the key");
        return;
    }
    for (auto _ : state) {
        CKey out;
        benchmark::DoNotOptimize(wallet::DecryptPrivateKey(master, crypted, pubkey, out));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(WalletDecryptPrivateKey);

} // namespace
