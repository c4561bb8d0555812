// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <crypto/routines.h>

#include <crypto/blake2b.h>
#include <crypto/chacha20.h>
#include <crypto/fp8gym.h>
#include <crypto/sha256.h>

CryptoRoutines SelectCryptoRoutines()
{
    return CryptoRoutines{
        .sha256 = SHA256AutoDetect(sha256_implementation::ALLOW_ALL),
        .chacha20 = ChaCha20AutoDetect(chacha20_implementation::ALLOW_ALL),
        .blake2b = Blake2bAutoDetect(blake2b_implementation::ALLOW_ALL),
        .fp8gym = Fp8GymAutoDetect(fp8gym_implementation::ALLOW_ALL),
    };
}
