// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// signrawtransactionwithkey of 100 key-hash witness inputs beside the signing loop alone;
// combinerawtransaction of three variants of a twelve-slot ML-DSA-87 policy input beside the twelve
// verifications it cannot avoid; descriptorprocesspsvt of 100 key-hash witness and of 100 ML-DSA-44
// inputs, each beside SignAllInputs over the same coins and keys.

#include <bench/util/teardown.h>
#include <bench/util/temp_dir.h>
#include <chainparams.h>
#include <coins.h>
#include <common/optin_signing.h>
#include <consensus/amount.h>
#include <consensus/mldsa_seed.h>
#include <consensus/mldsa_spend.h>
#include <key.h>
#include <key_io.h>
#include <node/context.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <pubkey.h>
#include <rpc/rawtransaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <script/interpreter.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <sync.h>
#include <test/util/mining.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <validation.h>
#include <zozo_io.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

// Must stay at 255 or below. The key of input i repeats the byte i + 1, so input 255 would get an
// all-zero secret, which is not a valid key.
constexpr int SIGN_INPUTS{100};
constexpr int PROCESS_INPUTS{100};
constexpr CAmount PROCESS_INPUT_VALUE{50'000};
constexpr CAmount SIGN_INPUT_VALUE{50'000};
// Must be a multiple of VARIANTS, as each variant fills POLICY_SLOTS / VARIANTS slots (12 / 3 =
// 4). With a remainder the last slots would stay empty in every variant.
constexpr size_t POLICY_SLOTS{12};
constexpr size_t VARIANTS{3};
constexpr CAmount POLICY_COIN_VALUE{10 * COIN};

/** A node at genesis with the raw-transaction commands on a table of their own. */
struct SignRawBenchNode {
    // Declared before test_node, so it is destroyed after the node that was built on its path.
    BenchTempDir dir{"signraw"};
    std::unique_ptr<MiningTestNode> test_node;
    RPCCommandTable table;

    SignRawBenchNode()
    {
        SelectChainParams(ChainType::REGTEST);
        test_node = std::make_unique<MiningTestNode>(dir.path);
        // Warmup belongs to the process and not to this node, so it is ended only if it is still
        // on.
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
        RegisterRawTransactionRPCCommands(table);
    }

    // Runs a command through the table, so dispatch is timed along with the command itself. params
    // is taken by value: the benchmarks pass a const member, so every round also pays for one copy
    // of it. The context gives the handler access to this node.
    UniValue Call(const std::string& method, UniValue params)
    {
        JSONRPCRequest request;
        request.strMethod = method;
        request.params = std::move(params);
        request.context = &test_node->node;
        return table.execute(request);
    }
};

/** 100 inputs, each spending a key-hash witness output of its own key, unknown to the node. */
struct SignRawBenchCase {
    CMutableTransaction tx;
    FlatSigningProvider provider;
    std::map<COutPoint, Coin> coins;
    // Positional arguments in order: the unsigned transaction in hex, the private keys, and the
    // previous outputs.
    UniValue params{UniValue::VARR};

    SignRawBenchCase()
    {
        UniValue keys{UniValue::VARR};
        UniValue prevtxs{UniValue::VARR};
        for (int i = 0; i < SIGN_INPUTS; ++i) {
            CKey key;
            // Starts at 1 because a zero secret is invalid: input 0 gets 32 bytes of 0x01, input
            // 99 gets 32 bytes of 0x64. The last argument asks for a compressed public key, as
            // version 0 witness programs expect.
            key.SetSecret(std::vector<unsigned char>(32, static_cast<unsigned char>(i + 1)), true);
            const CPubKey pub{key.GetPubKey()};
            const CKeyID id_of_key{pub.GetID()};
            const CScript script{CScript() << OP_0 << std::vector<unsigned char>(id_of_key.begin(), id_of_key.end())};
            uint256 id;
            // Byte 0 tells the inputs apart. Byte 31 differs from the values used by the other
            // cases here (0x51, 0x52, 0x87), so these outpoints do not match any coin those cases
            // add to a node.
            id.data()[0] = static_cast<unsigned char>(i);
            id.data()[31] = 0x6b;
            const COutPoint outpoint{Txid::FromUint256(id), 0};
            tx.vin.emplace_back(outpoint);
            // The same output is recorded twice, here for SignAllInputs and below as a previous
            // output for the command. Script and amount must agree, or the two benchmarks would
            // sign different things.
            coins[outpoint] = Coin{CTxOut{SIGN_INPUT_VALUE, script}, 1, false};
            provider.pubkeys.emplace(pub.GetID(), pub);
            provider.keys.emplace(pub.GetID(), key);
            keys.push_back(EncodeSecret(key));
            UniValue prev{UniValue::VOBJ};
            prev.pushKV("txid", id.GetHex());
            prev.pushKV("vout", 0);
            prev.pushKV("scriptPubKey", HexStr(script));
            // Needed because a version 0 witness signature commits to the amount being spent.
            prev.pushKV("amount", AmountToJson(SIGN_INPUT_VALUE));
            prevtxs.push_back(std::move(prev));
        }
        // 100 inputs of 50,000 give 5,000,000; 100,000 is left as the fee, so the output is
        // 4,900,000. The script is borrowed from the first input's coin.
        tx.vout.emplace_back(SIGN_INPUTS * SIGN_INPUT_VALUE - 100'000, coins.at(tx.vin[0].prevout).out.scriptPubKey);
        params.push_back(EncodeTxHex(CTransaction{tx}));
        params.push_back(std::move(keys));
        params.push_back(std::move(prevtxs));
    }
};

void SignRawTransactionWithKey100(benchmark::State& state)
{
    SignRawBenchNode& node{BenchShared<SignRawBenchNode>()};
    const SignRawBenchCase c;
    for (auto _ : state) {
        const UniValue reply{node.Call("signrawtransactionwithkey", c.params)};
        // An incomplete reply means some input was not signed, and its time would not be
        // comparable with SignAllInputs100.
        if (!reply["complete"].get_bool()) state.SkipWithError("not complete");
        benchmark::DoNotOptimize(reply);
    }
    state.counters["inputs"] = SIGN_INPUTS;
}

/** SignAllInputs of a fresh copy of tx on every round. */
void RunSignAllInputs(benchmark::State& state, const CMutableTransaction& unsigned_tx, const SigningProvider& provider,
                      const std::map<COutPoint, Coin>& coins)
{
    // Read once before the loop, so that all rounds sign under the same setting.
    const int mode{OptInSigningEnabled()};
    for (auto _ : state) {
        // Signing writes into the transaction, so a reused one would enter the next round already
        // signed. The copy is part of the measured time.
        CMutableTransaction tx{unsigned_tx};
        std::map<int, bilingual_str> errors;
        std::optional<CAmount> total;
        if (!SignAllInputs(tx, provider, coins, /*hash_type=*/0, errors, &total, mode)) state.SkipWithError("not complete");
        benchmark::DoNotOptimize(tx);
    }
    state.counters["inputs"] = static_cast<double>(unsigned_tx.vin.size());
}

void SignAllInputs100(benchmark::State& state)
{
    // No node is built here to select the chain, yet the case encodes private keys, whose text
    // form depends on the chain.
    SelectChainParams(ChainType::REGTEST);
    const SignRawBenchCase c;
    RunSignAllInputs(state, c.tx, c.provider, c.coins);
}

/** Three variants of a spend of a 12-of-12 ML-DSA-87 policy coin, each filling four slots. */
struct PolicyBenchCase {
    // Each buffer begins with the public key (PUBKEY_SIZE bytes), which is what gets hashed and
    // put into the witness; signing takes the whole buffer.
    std::vector<std::array<uint8_t, Consensus::MlDsa87Kind::KEY_BUFFER_SIZE>> keys;
    // One witness stack per variant, equal to the one encoded in params, so the benchmarks that
    // bypass the command work on the same signatures.
    std::vector<MlDsaWitnessStack> stacks;
    uint256 message;
    UniValue params{UniValue::VARR};

    explicit PolicyBenchCase(SignRawBenchNode& node)
    {
        keys.resize(POLICY_SLOTS);
        std::vector<uint256> hashes;
        for (size_t i = 0; i < POLICY_SLOTS; ++i) {
            std::array<uint8_t, 32> seed{};
            // Slot keys come from seeds of 0x40 to 0x4b repeated, which makes them distinct and
            // the same on every run.
            seed.fill(static_cast<uint8_t>(0x40 + i));
            Consensus::MlDsa87KeyFromSeed(seed.data(), seed.size(), keys[i].data());
            hashes.push_back(Consensus::MlDsa87KeyHash({keys[i].data(), Consensus::MlDsa87Kind::PUBKEY_SIZE}));
        }
        // Slot order is the order of the key hashes.
        std::vector<size_t> order(POLICY_SLOTS);
        for (size_t i = 0; i < POLICY_SLOTS; ++i) order[i] = i;
        // Sorts indices and leaves keys and hashes in place. If hashes[7] is the smallest,
        // order[0] becomes 7 and slot 0 is signed with keys[7].
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return hashes[a] < hashes[b]; });
        // The threshold equals the number of keys, so the coin needs all twelve signatures and no
        // single variant can satisfy it.
        const CScript script{*ModernPolicyScript(POLICY_SLOTS, hashes, MODERN_SCRIPT_VERSION, Consensus::MlDsa87Kind::KIND_BYTE)};

        uint256 id;
        id.data()[31] = 0x87;
        const COutPoint outpoint{Txid::FromUint256(id), 0};
        const CTxOut spent{POLICY_COIN_VALUE, script};
        {
            LOCK(::cs_main);
            // Several benchmarks build this case with the same outpoint, so the coin may already
            // be in the node's set; possible_overwrite allows it to be added again.
            node.test_node->ActiveChainstate().CoinsTip().AddCoin(outpoint, Coin{spent, 1, false}, /*possible_overwrite=*/true);
        }
        CMutableTransaction base;
        base.vin.emplace_back(outpoint);
        base.vout.emplace_back(POLICY_COIN_VALUE - 1'000'000, CScript() << OP_0 << std::vector<unsigned char>(20, 0x01));
        PrecomputedTransactionData data;
        data.Init(base, {spent}, true);
        // Computed once, after the input and the output are in place, since SIGHASH_ALL covers
        // both. A witness signature hash does not cover the witness itself, so this one message
        // serves all twelve signatures in all three variants.
        SignatureHashUnified(message, CScript{}, base, 0, SIGHASH_ALL | SIGHASH_UNIFIED, SigVersion::WITNESS_V0, data, nullptr,
                             MissingDataBehavior::REJECT);

        UniValue hexes{UniValue::VARR};
        for (size_t v = 0; v < VARIANTS; ++v) {
            MlDsaWitnessStack stack(POLICY_SLOTS);
            // Variant 0 fills slots 0 to 3, variant 1 slots 4 to 7 and variant 2 slots 8 to 11.
            // The ranges do not overlap, and the other eight slots of each stack stay empty.
            for (size_t slot = v * (POLICY_SLOTS / VARIANTS); slot < (v + 1) * (POLICY_SLOTS / VARIANTS); ++slot) {
                const auto& key{keys[order[slot]]};
                std::vector<unsigned char> sig(Consensus::MlDsa87Kind::SIGNATURE_SIZE);
                Consensus::MlDsa87Sign(key.data(), message.begin(), message.size(), sig.data(), sig.size());
                // A filled slot is the public key directly followed by the signature;
                // MlDsa87Verify12 splits it again at PUBKEY_SIZE.
                stack[slot].assign(key.begin(), key.begin() + Consensus::MlDsa87Kind::PUBKEY_SIZE);
                stack[slot].insert(stack[slot].end(), sig.begin(), sig.end());
            }
            CMutableTransaction variant{base};
            variant.vin[0].scriptWitness.stack = stack;
            // Moved only after the variant has taken its own copy of the stack.
            stacks.push_back(std::move(stack));
            hexes.push_back(EncodeTxHex(CTransaction{variant}));
        }
        // The command takes a single argument, the array of all three transactions.
        params.push_back(std::move(hexes));
    }
};

void CombineRawTransactionMlDsa87Slots12(benchmark::State& state)
{
    SignRawBenchNode& node{BenchShared<SignRawBenchNode>()};
    const PolicyBenchCase c{node};
    for (auto _ : state) {
        const UniValue reply{node.Call("combinerawtransaction", c.params)};
        benchmark::DoNotOptimize(reply);
    }
}

void CombineMlDsa87SlotWitnesses12(benchmark::State& state)
{
    SignRawBenchNode& node{BenchShared<SignRawBenchNode>()};
    const PolicyBenchCase c{node};
    for (auto _ : state) {
        // Works on the decoded stacks and the ready message, leaving out the hex decoding, coin
        // lookup and signature hash of the full command.
        const auto combined{CombineMlDsa87SlotWitnesses(c.stacks, c.message.begin(), c.message.size())};
        if (!combined) state.SkipWithError("not combined");
        benchmark::DoNotOptimize(combined);
    }
}

void MlDsa87Verify12(benchmark::State& state)
{
    SignRawBenchNode& node{BenchShared<SignRawBenchNode>()};
    const PolicyBenchCase c{node};
    for (auto _ : state) {
        for (const MlDsaWitnessStack& stack : c.stacks) {
            for (const std::vector<unsigned char>& item : stack) {
                // Three stacks of twelve items make 36, of which 24 are empty; skipping them
                // leaves exactly twelve verifications per round.
                if (item.empty()) continue;
                const bool ok{Consensus::MlDsa87Verify(item.data(), Consensus::MlDsa87Kind::PUBKEY_SIZE,
                                                       item.data() + Consensus::MlDsa87Kind::PUBKEY_SIZE,
                                                       Consensus::MlDsa87Kind::SIGNATURE_SIZE, c.message.begin(), c.message.size())};
                if (!ok) state.SkipWithError("does not verify");
            }
        }
    }
}

/**
 * 100 inputs, each spending an output of its own key described by `kind(WIF)`, entered into the
 * node's UTXO set so that the command finds them there; the same coins and keys for SignAllInputs.
 */
struct ProcessBenchCase {
    CMutableTransaction tx;
    FlatSigningProvider provider;
    std::map<COutPoint, Coin> coins;
    UniValue params{UniValue::VARR};

    // kind is the descriptor function wrapped around each private key, and salt marks the
    // outpoints of that kind.
    ProcessBenchCase(SignRawBenchNode& node, const std::string& kind, unsigned char salt)
    {
        UniValue descriptors{UniValue::VARR};
        for (int i = 0; i < PROCESS_INPUTS; ++i) {
            CKey key;
            key.SetSecret(std::vector<unsigned char>(32, static_cast<unsigned char>(i + 1)), true);
            const std::string descriptor{kind + "(" + EncodeSecret(key) + ")"};
            // The one provider is passed to every call so that it gathers the keys of all inputs,
            // which SignAllInputs needs later. expand_priv asks for the private keys as well. A
            // single script is expected per descriptor, and at(0) throws if there is none.
            const CScript script{ScriptsFromScanObject(UniValue{descriptor}, provider, /*expand_priv=*/true).at(0)};
            uint256 id;
            id.data()[0] = static_cast<unsigned char>(i);
            // Keeps the coins of different kinds apart in the node's set. With equal salts, the
            // coins of one kind would replace those of the other at the same outpoints.
            id.data()[31] = salt;
            const COutPoint outpoint{Txid::FromUint256(id), 0};
            tx.vin.emplace_back(outpoint);
            coins[outpoint] = Coin{CTxOut{PROCESS_INPUT_VALUE, script}, 1, false};
            descriptors.push_back(descriptor);
        }
        tx.vout.emplace_back(PROCESS_INPUTS * PROCESS_INPUT_VALUE - 100'000, coins.begin()->second.out.scriptPubKey);
        {
            LOCK(::cs_main);
            for (const auto& [outpoint, coin] : coins) {
                // Adds a copy, because coins must stay intact for SignAllInputs.
                node.test_node->ActiveChainstate().CoinsTip().AddCoin(outpoint, Coin{coin}, /*possible_overwrite=*/true);
            }
        }
        DataStream stream;
        // Made from the bare transaction with no input details filled in, so finding the spent
        // outputs is part of the command's timed work.
        SerializePSVT(PartiallySignedTransaction{tx}, stream);
        params.push_back(Base64Encode(std::span{stream}));
        params.push_back(std::move(descriptors));
    }
};

void ProcessPsvt(benchmark::State& state, const std::string& kind, unsigned char salt)
{
    SignRawBenchNode& node{BenchShared<SignRawBenchNode>()};
    const ProcessBenchCase c{node, kind, salt};
    for (auto _ : state) {
        const UniValue reply{node.Call("descriptorprocesspsvt", c.params)};
        if (!reply["complete"].get_bool()) state.SkipWithError("not complete");
        benchmark::DoNotOptimize(reply);
    }
    state.counters["inputs"] = PROCESS_INPUTS;
}

// The node is needed only to build the case; the timed loop uses just the case's own coins and
// provider.
void SignAll(benchmark::State& state, const std::string& kind, unsigned char salt)
{
    SignRawBenchNode& node{BenchShared<SignRawBenchNode>()};
    const ProcessBenchCase c{node, kind, salt};
    RunSignAllInputs(state, c.tx, c.provider, c.coins);
}

// Each command and its SignAllInputs counterpart share kind and salt, so both work on equal
// transactions, coins and keys.
void DescriptorProcessPsvtWpkh100(benchmark::State& state) { ProcessPsvt(state, "wpkh", 0x51); }
void SignAllInputsWpkh100(benchmark::State& state) { SignAll(state, "wpkh", 0x51); }
void DescriptorProcessPsvtMlDsa44x100(benchmark::State& state) { ProcessPsvt(state, "mldsa", 0x52); }
void SignAllInputsMlDsa44x100(benchmark::State& state) { SignAll(state, "mldsa", 0x52); }

} // namespace

BENCHMARK(SignRawTransactionWithKey100)->Unit(benchmark::kMillisecond);
BENCHMARK(SignAllInputs100)->Unit(benchmark::kMillisecond);
BENCHMARK(CombineRawTransactionMlDsa87Slots12)->Unit(benchmark::kMillisecond);
BENCHMARK(CombineMlDsa87SlotWitnesses12)->Unit(benchmark::kMillisecond);
BENCHMARK(MlDsa87Verify12)->Unit(benchmark::kMillisecond);
BENCHMARK(DescriptorProcessPsvtWpkh100)->Unit(benchmark::kMillisecond);
BENCHMARK(SignAllInputsWpkh100)->Unit(benchmark::kMillisecond);
BENCHMARK(DescriptorProcessPsvtMlDsa44x100)->Unit(benchmark::kMillisecond);
BENCHMARK(SignAllInputsMlDsa44x100)->Unit(benchmark::kMillisecond);
