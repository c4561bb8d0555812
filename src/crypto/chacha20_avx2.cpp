// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The eight-block ChaCha20 routine compiled for AVX2 (-mavx2 only).

#define TW_CHACHA20_8WAY_NAMESPACE chacha20_avx2
#include <crypto/chacha20_8way.h>
