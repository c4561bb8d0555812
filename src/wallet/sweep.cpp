// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Sweeping the coins of private keys into a wallet. The command sits in the node's blockchain table
// but needs the wallet, so it is carried out here, on the wallet's side of the program, which sees
// both the node and the wallet.

#include <wallet/sweep.h>

#include <addresstype.h>
#include <common/messages.h>
#include <common/optin_signing.h>
#include <interfaces/chain.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <node/context.h>
#include <node/transaction.h>
#include <policy/policy.h>
#include <pubkey.h>
#include <rpc/blockchain_scan.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/interpreter.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <script/solver.h>
#include <sync.h>
#include <tinyformat.h>
#include <txdb.h>
#include <txmempool.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/result.h>
#include <validation.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/rpc/util.h>
#include <wallet/types.h>
#include <wallet/wallet.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace wallet {

void AddSweepKey(const CKey& key, FlatSigningProvider& provider, std::set<CScript>& scripts)
{
    const CPubKey pubkey{key.GetPubKey()};
    CHECK_NONFATAL(key.VerifyPubKey(pubkey));
    const CKeyID keyid{pubkey.GetID()};
    provider.keys.emplace(keyid, key);
    provider.pubkeys.emplace(keyid, pubkey);

    scripts.insert(ScriptForRawPubKey(pubkey));
    scripts.insert(ScriptForDestination(PKHash{keyid}));
    // Witness programs take compressed keys only.
    if (!pubkey.IsCompressed()) return;
    const CScript witness_script{ScriptForDestination(WitnessV0KeyHash{pubkey})};
    scripts.insert(witness_script);
    provider.scripts.emplace(CScriptID{witness_script}, witness_script);
    scripts.insert(ScriptForDestination(ScriptHash{witness_script}));

    const XOnlyPubKey internal_key{pubkey};
    if (!internal_key.CreateTapTweak(nullptr)) return;
    TaprootBuilder builder;
    builder.Finalize(internal_key);
    const XOnlyPubKey output_key{builder.GetOutputKey()};
    scripts.insert(ScriptForDestination(WitnessV1Taproot{output_key}));
    provider.tr_trees.emplace(output_key, std::move(builder));
}

void WalkSweepCoins(CCoinsViewCursor& cursor, const std::set<CScript>& scripts, std::map<COutPoint, Coin>& coins,
                    const std::function<void()>& interruption_point)
{
    // Nobody else sees this walk's progress or can abort it; it takes no part in the UTXO-set scan's
    // reservation.
    std::atomic<int> progress{0};
    const std::atomic<bool> abort{false};
    int64_t count{0};
    if (!FindScriptPubKey(progress, abort, count, cursor, scripts, coins, interruption_point)) {
        throw MakeJsonRpcError(RPC_MISC_ERROR, "UTXO FindScriptPubKey failed");
    }
}

SweepTransaction SpendSweepCoins(const std::map<COutPoint, Coin>& coins)
{
    SweepTransaction sweep;
    sweep.tx.version = 2;
    sweep.tx.nLockTime = 0;
    sweep.tx.vin.reserve(coins.size());
    sweep.spent.reserve(coins.size());
    for (const auto& [outpoint, coin] : coins) {
        sweep.tx.vin.emplace_back(outpoint, CScript{}, CTxIn::SEQUENCE_FINAL);
        sweep.spent.push_back(coin.out);
        sweep.total += coin.out.nValue;
    }
    return sweep;
}

void SignSweep(SweepTransaction& sweep, const SigningProvider& provider)
{
    PrecomputedTransactionData txdata;
    txdata.Init(sweep.tx, sweep.spent, /*force=*/true);
    // ECDSA signatures verify on this chain only over the unified message, which the node's opt-in
    // signing mode produces.
    const int opt_in_mode{OptInSigningEnabled()};
    for (unsigned int i = 0; i < sweep.tx.vin.size(); ++i) {
        MutableTransactionSignatureCreator creator{sweep.tx, i, sweep.spent[i].nValue, &txdata, SIGHASH_ALL};
        creator.SetOptInSigningMode(opt_in_mode);
        // The provider's public keys were derived from its own private keys.
        creator.SetPubKeysFromKeys(true);
        SignatureData sigdata;
        if (!ProduceInputSignature(provider, creator, sweep.spent[i].scriptPubKey, sigdata)) {
            throw MakeJsonRpcError(RPC_MISC_ERROR, "Failed to sign");
        }
        UpdateInputFromSignatureData(sweep.tx.vin[i], sigdata);
    }
}

void PaySweepFee(SweepTransaction& sweep, const SigningProvider& provider, const CFeeRate& dust_relay_fee,
                 const std::function<CAmount(int64_t vsize)>& minimum_fee)
{
    CTxOut& output{sweep.tx.vout.at(0)};
    while (true) {
        if (IsDustOutput(output, dust_relay_fee)) throw MakeJsonRpcError(RPC_VERIFY_REJECTED, "Swept value would be dust");
        SignSweep(sweep, provider);
        const CAmount fee{minimum_fee(TxVirtualSize(CTransaction{sweep.tx}, 0, 0))};
        if (sweep.total - output.nValue >= fee) return;
        output.nValue = sweep.total - fee;
    }
}

namespace {

/** Reads the options object: the keys into provider and their scripts into scripts; the label. */
std::string ReadSweepOptions(const UniValue& options, FlatSigningProvider& provider, std::set<CScript>& scripts)
{
    std::string label;
    const std::vector<std::string>& names{options.get_keys()};
    const std::vector<UniValue>& values{options.get_values()};
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == "privkeys") {
            for (const UniValue& text : values[i].get_array().get_values()) {
                const CKey key{DecodeSecret(text.get_str())};
                if (!key.IsValid()) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key encoding");
                AddSweepKey(key, provider, scripts);
            }
        } else if (names[i] == "label") {
            label = ParseLabel(values[i]);
        } else {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("Unrecognised option '%s'", names[i]));
        }
    }
    return label;
}

/** The pool's coins paying to scripts, then the UTXO set's (pool coins win). cs_main is held only to
 *  look in the pool, flush and open the cursor; the walk runs without it. */
std::map<COutPoint, Coin> FindSweepCoins(node::NodeContext& node, ChainstateManager& chainman, const std::set<CScript>& scripts)
{
    std::map<COutPoint, Coin> coins;
    std::unique_ptr<CCoinsViewCursor> cursor;
    {
        LOCK(cs_main);
        if (node.mempool) node.mempool->FindOutputsToScripts(scripts, coins);
        Chainstate& active_chainstate{chainman.ActiveChainstate()};
        if (const auto failure{active_chainstate.ForceFlushStateToDisk()}) {
            throw MakeJsonRpcError(RPC_MISC_ERROR, strprintf("Failed to force flush state (%s)", *failure));
        }
        cursor = CHECK_NONFATAL(active_chainstate.CoinsDB().Cursor());
    }
    WalkSweepCoins(*cursor, scripts, coins, node.rpc_interruption_point);
    return coins;
}

} // namespace

} // namespace wallet

UniValue sweepprivkeys_handler(const JSONRPCRequest& request)
{
    using namespace wallet;
    node::NodeContext& node{EnsureAnyNodeContext(request.context)};
    CHECK_NONFATAL(node.wallet_loader && node.wallet_loader->context());
    JSONRPCRequest wallet_request{request};
    wallet_request.context = node.wallet_loader->context();
    const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(wallet_request)};
    if (!pwallet) return UniValue::VNULL;
    CWallet& wallet{*pwallet};

    FlatSigningProvider provider;
    std::set<CScript> scripts;
    const std::string label{ReadSweepOptions(request.params[0].get_obj(), provider, scripts)};

    // Given back to the wallet when the request ends, unless the broadcast succeeded.
    std::optional<ReserveDestination> reservation;
    CTxDestination destination;
    {
        LOCK(wallet.cs_wallet);
        reservation.emplace(&wallet, wallet.TransactionChangeType(wallet.m_default_change_type, {}));
        util::Result<CTxDestination> reserved{reservation->GetReservedDestination(/*internal=*/false)};
        if (!reserved) throw MakeJsonRpcError(RPC_WALLET_KEYPOOL_RAN_OUT, util::ErrorString(reserved).original);
        destination = *reserved;
    }

    const std::map<COutPoint, Coin> coins{FindSweepCoins(node, EnsureAnyChainman(request.context), scripts)};
    SweepTransaction sweep{SpendSweepCoins(coins)};
    if (sweep.total == 0) throw MakeJsonRpcError(RPC_WALLET_INSUFFICIENT_FUNDS, "No value to sweep");
    sweep.tx.vout.emplace_back(sweep.total, ScriptForDestination(destination));
    const CCoinControl coin_control;
    PaySweepFee(sweep, provider, wallet.chain().relayDustFee(),
                [&wallet, &coin_control](int64_t vsize) { return GetMinimumFee(wallet, vsize, coin_control, nullptr); });

    const CTransactionRef tx{MakeTransactionRef(std::move(sweep.tx))};
    std::string err_string;
    const node::TransactionError err{node::BroadcastTransaction(node, tx, err_string, wallet.m_default_max_tx_fee,
                                                                /*relay=*/true, /*wait_callback=*/true, /*ignore_rejects=*/{})};
    if (err != node::TransactionError::SUCCESS) throw MakeTransactionErrorReply(err, err_string);
    // Labelled only once the pool took the sweep: the wallet never removes an entry of an address of
    // its own, so one written before a refused broadcast would stay. Whether an output is change is
    // read from the address book when asked, so the coin counts as received from here on.
    const WriteFailureWatch watch{wallet.GetDatabase()};
    if (!wallet.SetAddressBook(destination, label, AddressPurpose::RECEIVE)) {
        // The sweep is in the pool and cannot be taken back: its txid is the answer, and the address
        // stays without the label, in memory as in the file.
        wallet.WalletLogPrintf("The label of the sweep's address %s could not be stored: %s\n", EncodeAddress(destination),
                               watch.FailureText(wallet.GetDisplayName()));
    }
    reservation->KeepDestination();
    return tx->GetHash().GetHex();
}
