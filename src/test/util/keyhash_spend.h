// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_KEYHASH_SPEND_H
#define TARNWICK_TEST_UTIL_KEYHASH_SPEND_H

#include <key.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/sighash.h>
#include <util/check.h>

#include <utility>
#include <vector>

/** Signs input n of mtx as a key-hash witness spend of key over its unified message (hash type
 *  0x21); spent holds the outputs the inputs spend, in input order. */
inline void SignKeyHashWitnessInput(CMutableTransaction& mtx, const std::vector<CTxOut>& spent, const CKey& key, unsigned int n)
{
    const CPubKey pub = key.GetPubKey();
    PrecomputedTransactionData data;
    data.Init(mtx, std::vector<CTxOut>(spent), true);
    uint256 hash;
    Assert(SignatureHashUnified(hash, CScript(), mtx, n, 0x21, SigVersion::WITNESS_V0, data, nullptr, MissingDataBehavior::ABORT));
    std::vector<unsigned char> sig;
    Assert(key.Sign(hash, sig));
    sig.push_back(0x21);
    mtx.vin[n].scriptWitness.stack = {sig, std::vector<unsigned char>(pub.begin(), pub.end())};
}

/** Signs every input of mtx that way. */
inline void SignKeyHashWitnessInputs(CMutableTransaction& mtx, std::vector<CTxOut> spent, const CKey& key)
{
    for (unsigned int i = 0; i < mtx.vin.size(); ++i) SignKeyHashWitnessInput(mtx, spent, key, i);
}

#endif // TARNWICK_TEST_UTIL_KEYHASH_SPEND_H
