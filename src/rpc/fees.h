// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_FEES_H
#define TARNWICK_RPC_FEES_H

class RPCCommandTable;
class RPCHelpMan;
class UniValue;
struct EstimationBucketRange;

/** A fee-rate range of estimaterawfee: bounds as whole numbers, counts to two decimals. */
UniValue FeeEstimationRangeToJSON(const EstimationBucketRange& range);

RPCHelpMan estimatesmartfee();
RPCHelpMan estimaterawfee();
RPCHelpMan savefeeestimates();

/** Appends the fee estimation commands to the table in their fixed order; before the server runs. */
void RegisterFeeRPCs(RPCCommandTable& table);

#endif // TARNWICK_RPC_FEES_H
