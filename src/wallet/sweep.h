// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_SWEEP_H
#define TARNWICK_WALLET_SWEEP_H

#include <coins.h>
#include <consensus/amount.h>
#include <key.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/signingprovider.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

// The steps of sweeping the coins of private keys into a wallet (the sweepprivkeys command), each on
// its own so that it can be checked and measured alone. The keys never leave the request's provider.

namespace wallet {

/**
 * Puts key and its public key into provider (under the key id) and adds to scripts the output scripts
 * the key controls: pay-to-public-key and pay-to-key-hash; for a compressed key also the version 0 key
 * hash, that script wrapped in pay-to-script-hash (the witness script stored in provider as the redeem
 * script) and, when the tweak succeeds, the taproot key path (a finalized builder without leaves
 * stored in provider under the output key). The key must be valid.
 */
void AddSweepKey(const CKey& key, FlatSigningProvider& provider, std::set<CScript>& scripts);

/**
 * Walks the UTXO set behind cursor for coins paying to scripts, with a progress counter and abort flag
 * of its own (so that it runs beside a UTXO-set scan), adding them to coins; coins already there (from
 * the pool) stay. interruption_point may throw through. -1 "UTXO FindScriptPubKey failed" when a
 * record cannot be read.
 */
void WalkSweepCoins(CCoinsViewCursor& cursor, const std::set<CScript>& scripts, std::map<COutPoint, Coin>& coins,
                    const std::function<void()>& interruption_point);

/** A sweep in the making: the transaction, the outputs its inputs spend (in input order) and their sum. */
struct SweepTransaction {
    CMutableTransaction tx;
    std::vector<CTxOut> spent;
    CAmount total{0};
};

/** Version 2, lock time 0, one input per coin in outpoint order (empty scriptSig, sequence 0xffffffff)
 *  and no output yet. */
SweepTransaction SpendSweepCoins(const std::map<COutPoint, Coin>& coins);

/** Signs every input again with SIGHASH_ALL from provider, replacing what the inputs held; -1 "Failed
 *  to sign" when an input cannot be signed. */
void SignSweep(SweepTransaction& sweep, const SigningProvider& provider);

/**
 * The fee loop over the sweep's single output, which starts at the total: -26 "Swept value would be
 * dust" when the output is dust at dust_relay_fee; sign; ask minimum_fee for the signed virtual size;
 * done when the total less the output covers it, else the output becomes the total less that fee and
 * the loop starts again. Normally two passes: one learns the size, the second pays for it.
 */
void PaySweepFee(SweepTransaction& sweep, const SigningProvider& provider, const CFeeRate& dust_relay_fee,
                 const std::function<CAmount(int64_t vsize)>& minimum_fee);

} // namespace wallet

#endif // TARNWICK_WALLET_SWEEP_H
