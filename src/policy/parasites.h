// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_POLICY_PARASITES_H
#define TARNWICK_POLICY_PARASITES_H

#include <cstdint>

/** The lock time that marks a transaction of a parasitic overlay protocol; relay refuses it while
 *  -rejectparasites is on, so the wallet never dates its own transactions with it. */
static constexpr uint32_t PARASITE_LOCKTIME{21};

#endif // TARNWICK_POLICY_PARASITES_H
