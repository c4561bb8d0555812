#ifndef TARNWICK_RANDOMENV_H
#define TARNWICK_RANDOMENV_H

#include <crypto/sha512.h>

/** Feeds data that changes over time (clocks, resource usage, kernel statistics) into the hasher. */
void RandAddDynamicEnv(CSHA512& hasher);

/** Feeds data that differs between machines and processes but not over time (processor details,
 *  host and process identity, environment, memory layout) into the hasher. */
void RandAddStaticEnv(CSHA512& hasher);

#endif // TARNWICK_RANDOMENV_H
