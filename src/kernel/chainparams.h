#ifndef TARNWICK_KERNEL_CHAINPARAMS_H
#define TARNWICK_KERNEL_CHAINPARAMS_H

#include <consensus/amount.h>
#include <consensus/params.h>
#include <primitives/block.h>
#include <script/script.h>
#include <uint256.h>
#include <util/chaintype.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/** The four bytes that open every peer-to-peer message and every record of the block files. */
using MessageStartChars = std::array<uint8_t, 4>;

/** Checkpoint blocks by height. */
using CheckpointMap = std::map<int32_t, uint256>;

/** A UTXO snapshot the node accepts. */
struct AssumeutxoSnapshot {
    int32_t height{0};
    uint256 blockhash;
    /** Hash of the serialized UTXO set at that block. */
    uint256 hash_serialized;
    /** Transactions of the chain up to and including that block. */
    uint64_t m_chain_tx_count{0};
};

/** A known point of the chain's transaction count and the rate after it, for progress estimates. */
struct ChainTxData {
    int64_t nTimestamp{0};
    uint64_t nChainTxCount{0};
    double dTxPerSecond{0};
};

/**
 * Everything that tells one network apart: its consensus rules, peer-to-peer identity, address
 * formats and genesis block. Built once by one of the network classes and never changed.
 */
class CChainParams
{
public:
    enum Base58PrefixType {
        PUBKEY_HASH_PREFIX,
        SCRIPT_HASH_PREFIX,
        SECRET_KEY_PREFIX,
        EXT_PUBKEY_PREFIX,
        EXT_SECRETKEY_PREFIX,

        MAX_BASE58_TYPES
    };

    /** What a signet's operator may choose; an absent challenge means the default one. */
    struct SigNetOptions {
        std::optional<std::vector<uint8_t>> challenge{};
        std::optional<std::vector<std::string>> seeds{};
        int64_t nTargetSpacing{720};
    };

    /** Version-bits values one deployment takes on regtest. */
    struct VersionBitsParameters {
        int64_t nStartTime{0};
        int64_t nTimeout{0};
        int32_t min_activation_height{0};
        int32_t max_activation_height{Consensus::VersionBitsDeployment::NO_MAX_ACTIVATION_HEIGHT};
        int32_t active_duration{Consensus::VersionBitsDeployment::PERMANENT};
        int32_t threshold{0};
    };

    /** What regression tests may change. */
    struct RegTestOptions {
        std::map<Consensus::DeploymentPos, VersionBitsParameters> version_bits_parameters{};
        std::map<Consensus::BuriedDeployment, int32_t> activation_heights{};
        bool fastprune{false};
        bool enforce_vep94{false};
        bool no_retargeting{true};
    };

    virtual ~CChainParams() = default;

    const Consensus::Params& GetConsensus() const { return consensus; }
    const MessageStartChars& MessageStart() const { return messageStart; }
    uint16_t DefaultP2PPort() const { return nDefaultP2PPort; }
    uint64_t PruneStartHeight() const { return nPruneStartHeight; }
    uint64_t AssumedBlockchainSize() const { return nAssumedBlockchainSize; }
    uint64_t AssumedChainStateSize() const { return nAssumedChainStateSize; }
    const std::vector<std::string>& DnsSeeds() const { return dnsSeeds; }
    const std::vector<unsigned char>& Base58Prefix(Base58PrefixType type) const { return base58Prefix[type]; }
    const std::string& Bech32Hrp() const { return bech32Hrp; }
    ChainType GetChainType() const { return chainType; }
    const CBlock& GenesisBlock() const { return genesis; }
    const std::vector<uint8_t>& FixedSeeds() const { return fixedSeeds; }
    bool ConsistencyChecksDefault() const { return fConsistencyChecksDefault; }
    bool IsMockableChain() const { return fMockableChain; }
    const CheckpointMap& Checkpoints() const { return checkpoints; }
    const std::vector<AssumeutxoSnapshot>& AssumeutxoData() const { return assumeutxoData; }
    const ChainTxData& TxCountEstimate() const { return txCountEstimate; }
    /** Every network but main is a test network. */
    bool IsTestChain() const { return chainType != ChainType::MAIN; }

protected:
    CChainParams() = default;

    /** Stores the genesis block and its identity; aborts naming the expected value on a mismatch. */
    void SetGenesis(CBlock block, const uint256& expected_hash, const uint256& expected_merkle_root, bool merkle_root_first);

    // Members left at these defaults are the same on every network (no fixed seeds, checkpoints,
    // snapshots or transaction-count estimate; an assumed chainstate size of 0).
    Consensus::Params consensus;
    MessageStartChars messageStart{};
    uint16_t nDefaultP2PPort{0};
    uint64_t nPruneStartHeight{0};
    uint64_t nAssumedBlockchainSize{0};
    uint64_t nAssumedChainStateSize{0};
    std::vector<std::string> dnsSeeds;
    std::array<std::vector<unsigned char>, MAX_BASE58_TYPES> base58Prefix;
    std::string bech32Hrp;
    ChainType chainType{ChainType::MAIN};
    CBlock genesis;
    std::vector<uint8_t> fixedSeeds;
    bool fConsistencyChecksDefault{false};
    bool fMockableChain{false};
    CheckpointMap checkpoints;
    std::vector<AssumeutxoSnapshot> assumeutxoData;
    ChainTxData txCountEstimate;
};

/** Main network. */
class CMainParams : public CChainParams
{
public:
    CMainParams();
};

/** Test network ("test", data in "testnet3"). */
class CTestNetParams : public CChainParams
{
public:
    CTestNetParams();
};

/** Test network 4. */
class CTestNet4Params : public CChainParams
{
public:
    CTestNet4Params();
};

/** A signet: blocks must also carry a solution of the network's challenge script. */
class SigNetParams : public CChainParams
{
public:
    explicit SigNetParams(const SigNetOptions& options);
};

/** Regression tests: blocks are found instantly; several rules can be set from options. */
class CRegTestParams : public CChainParams
{
public:
    explicit CRegTestParams(const RegTestOptions& options);
};

/** Subsidy of every genesis block. */
static constexpr CAmount GENESIS_REWARD{50 * COIN};

/** Target spacing above which a retarget period would hold no block. */
static constexpr int64_t MAX_TARGET_SPACING{1209600};

/** Fills the per-kind target tables from one compact target; nPowLimit must be set first. */
void FillWorkMenu(Consensus::Params& consensus, uint32_t bits);

/** A genesis block paying reward to output_script, with the given header values. */
CBlock MakeGenesisBlock(const CScript& output_script, uint32_t nTime, uint32_t nNonce, uint32_t nNonce2, uint32_t nBits,
                        CAmount reward);

/** The output script of every genesis block: a push of 33 zero bytes and OP_CHECKSIG, unspendable. */
CScript GenesisOutputScript();

/** The network whose message start these bytes are (signet only with its default challenge). */
std::optional<ChainType> ChainTypeForMessageStart(const MessageStartChars& message);

#endif // TARNWICK_KERNEL_CHAINPARAMS_H
