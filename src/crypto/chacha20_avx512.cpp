// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The eight-block ChaCha20 routine compiled for AVX-512F and AVX-512VL on 256-bit registers.

#define TW_CHACHA20_8WAY_NAMESPACE chacha20_avx512
#include <crypto/chacha20_8way.h>
