// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_CRYPTO_ROUTINES_H
#define TARNWICK_CRYPTO_ROUTINES_H

#include <string>

/** What SelectCryptoRoutines installed, as each routine's AutoDetect describes it. */
struct CryptoRoutines {
    std::string sha256;
    std::string chacha20;
    //! The work digests of every block and header: the expansion's BLAKE2b lanes and the product's kernel.
    std::string blake2b;
    std::string fp8gym;
};

/**
 * Installs the fastest SHA-256, ChaCha20, BLAKE2b and fp8gym product routines the processor allows, for the whole process,
 * and says which. The one selection of every program that hashes or encrypts in bulk: the daemon
 * (through the kernel context), the benchmarks and the unit tests, so that each measures and tests
 * what the node runs. Call at start, before other threads use the routines; a test or benchmark
 * that installs other routines calls it again to put these back. The command-line client never
 * calls it and keeps the portable routines.
 */
CryptoRoutines SelectCryptoRoutines();

#endif // TARNWICK_CRYPTO_ROUTINES_H
