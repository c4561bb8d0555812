#ifndef TARNWICK_CRYPTO_CLEANSE_H
#define TARNWICK_CRYPTO_CLEANSE_H

#include <cstddef>

/** Overwrites len bytes at ptr with zeros; the stores survive optimisation. */
void CleanseMemory(void* ptr, size_t len);

#endif // TARNWICK_CRYPTO_CLEANSE_H
