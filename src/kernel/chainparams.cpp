#include <kernel/chainparams.h>

#include <consensus/merkle.h>
#include <consensus/work/kind.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <logging.h>
#include <primitives/transaction.h>
#include <tinyformat.h>
#include <util/check.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace {

//! Merkle root of every genesis block: its coinbase is the same on all networks.
constexpr uint256 GENESIS_MERKLE_ROOT{"9d18c1a3a61fe29a7fbf2d26d77f9c625e2a1c5dc8786dcb41612fb48cf6c504"};

// The identities of the five genesis blocks: the header hash of each network's genesis header.
constexpr uint256 MAIN_GENESIS_HASH{"92ce0f7f51148cb1f4d79ca2143fe259c1e8e159aaf393e88d48a4527e95be9b"};
constexpr uint256 TESTNET_GENESIS_HASH{"ce9cb8ddd42dca2252d4f246ae0a00c2b96f94b68f6f77a8f4bc713df9f275ba"};
constexpr uint256 TESTNET4_GENESIS_HASH{"7ada7153423b8352d0351f94516b5911647aef3efdb5c1c40ccb649642f1a038"};
constexpr uint256 SIGNET_GENESIS_HASH{"c1bf8e074ecfe02e788573e1d256b5fe792ede4a996cc945652c0c55d9a961c5"};
constexpr uint256 REGTEST_GENESIS_HASH{"f884e2cb3c7ac471f28b0e908acea468e5a5fa0ebfd2b4fc196c9b33371cbcf0"};

//! Easiest target of the public networks: 0x7fff followed by 60 zero hex digits.
arith_uint256 PublicPowLimit() { return arith_uint256{0x7fff} << 240; }

//! Easiest target of regtest: 7 followed by 63 f hex digits.
arith_uint256 RegTestPowLimit() { return ~arith_uint256{0} >> 1; }

constexpr int64_t NO_TIMEOUT{Consensus::VersionBitsDeployment::NO_TIMEOUT};

void SetDeployment(Consensus::Params& consensus, Consensus::DeploymentPos pos, int bit, int64_t start, int64_t timeout)
{
    Consensus::VersionBitsDeployment& dep = consensus.deployments[pos];
    dep = Consensus::VersionBitsDeployment{};
    dep.bit = bit;
    dep.nStartTime = start;
    dep.nTimeout = timeout;
}

/** The values every network shares before its own are set. */
void SetCommonConsensus(Consensus::Params& consensus)
{
    consensus.nHalvingInterval = 210000;
    consensus.scriptFlagExceptions.clear();
    consensus.nVep34Height = 1;
    consensus.hashVep34Block = uint256{};
    consensus.nVep65Height = 1;
    consensus.nVep66Height = 1;
    consensus.nCsvHeight = 1;
    consensus.nSegwitHeight = 1;
    consensus.nMinWarningHeight = 0;
    consensus.nMinerConfirmationWindow = 1680;
    SetDeployment(consensus, Consensus::DEPLOYMENT_TESTDUMMY, 28, Consensus::VersionBitsDeployment::NEVER_ACTIVE, NO_TIMEOUT);
    SetDeployment(consensus, Consensus::DEPLOYMENT_TAPROOT, 2, Consensus::VersionBitsDeployment::NEVER_ACTIVE, NO_TIMEOUT);
    consensus.nTargetSpacing = 720;
    consensus.nTargetTimespan = 1209600;
    consensus.nMinimumChainWork = arith_uint256{};
    consensus.hashDefaultAssumeValid = uint256{};
    consensus.fSignetBlocks = false;
    consensus.signetChallenge.clear();
}

std::vector<unsigned char> Prefix(std::initializer_list<unsigned char> bytes) { return bytes; }

void SetTestAddressFormats(std::array<std::vector<unsigned char>, CChainParams::MAX_BASE58_TYPES>& prefixes, std::string& hrp,
                           const char* hrp_value)
{
    prefixes[CChainParams::PUBKEY_HASH_PREFIX] = Prefix({0x5f});
    prefixes[CChainParams::SCRIPT_HASH_PREFIX] = Prefix({0xc5});
    prefixes[CChainParams::SECRET_KEY_PREFIX] = Prefix({0xdf});
    prefixes[CChainParams::EXT_PUBKEY_PREFIX] = Prefix({0x04, 0x35, 0xfc, 0x1e});
    prefixes[CChainParams::EXT_SECRETKEY_PREFIX] = Prefix({0x04, 0x35, 0xfc, 0xe4});
    hrp = hrp_value;
}

} // namespace

CScript GenesisOutputScript()
{
    return CScript() << std::vector<unsigned char>(33, 0) << OP_CHECKSIG;
}

CBlock MakeGenesisBlock(const CScript& output_script, uint32_t nTime, uint32_t nNonce, uint32_t nNonce2, uint32_t nBits,
                        CAmount reward)
{
    CMutableTransaction coinbase;
    coinbase.version = 1;
    coinbase.vin.resize(1);
    const unsigned char signature_script[2]{0x00, 0x00};
    coinbase.vin[0].scriptSig = CScript(std::begin(signature_script), std::end(signature_script));
    coinbase.vout.resize(1);
    coinbase.vout[0].nValue = reward;
    coinbase.vout[0].scriptPubKey = output_script;
    coinbase.nLockTime = 0;

    CBlock genesis;
    genesis.fHeaderV2 = true;
    genesis.nVersion = 1;
    genesis.hashPrevBlock.SetNull();
    genesis.nTime = nTime;
    genesis.nBits = nBits;
    genesis.nNonce = nNonce;
    genesis.nNonce2 = nNonce2;
    genesis.nTxCount = 1;
    genesis.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    genesis.hashMerkleRoot = MerkleRootOfBlock(genesis);
    return genesis;
}

void FillWorkMenu(Consensus::Params& consensus, uint32_t bits)
{
    arith_uint256 initial;
    initial.SetCompact(bits);
    for (unsigned k = 0; k < WORK_KIND_COUNT; ++k) {
        consensus.nKindTargetLimit[k] = consensus.nPowLimit;
        const Consensus::WorkKind* kind = Consensus::WorkKindByIndex(k);
        Assert(kind);
        const std::optional<arith_uint256> scaled = ScaleTargetByFactors(initial, kind->TargetFactorA(), kind->TargetFactorB());
        consensus.nKindBaseTarget[k] = scaled && *scaled < consensus.nPowLimit ? *scaled : initial;
        consensus.nKindMinDifficultyTarget[k] = consensus.nKindBaseTarget[k];
    }
}

void CChainParams::SetGenesis(CBlock block, const uint256& expected_hash, const uint256& expected_merkle_root, bool merkle_root_first)
{
    genesis = std::move(block);
    consensus.hashGenesisBlock = genesis.GetHash();
    const auto check_hash = [&] {
        if (consensus.hashGenesisBlock != expected_hash) {
            AssertionFail(__FILE__, __LINE__, __func__, "consensus.hashGenesisBlock == uint256{\"" + expected_hash.GetHex() + "\"}");
        }
    };
    const auto check_merkle_root = [&] {
        if (genesis.hashMerkleRoot != expected_merkle_root) {
            AssertionFail(__FILE__, __LINE__, __func__, "genesis.hashMerkleRoot == uint256{\"" + expected_merkle_root.GetHex() + "\"}");
        }
    };
    if (merkle_root_first) {
        check_merkle_root();
        check_hash();
    } else {
        check_hash();
        check_merkle_root();
    }
}

CMainParams::CMainParams()
{
    chainType = ChainType::MAIN;
    SetCommonConsensus(consensus);
    consensus.nPowLimit = PublicPowLimit();
    consensus.nVersionReservedUnlockHeight = 1787;
    consensus.nActivationThreshold = 1512;
    consensus.fAllowMinDifficultyBlocks = false;
    consensus.fEnforceVep94 = true;
    consensus.fNoRetargeting = false;
    FillWorkMenu(consensus, 0x1b0961eb);

    messageStart = {0xfc, 0xe1, 0x1e, 0xc1};
    nDefaultP2PPort = 53333;
    nPruneStartHeight = 100000;
    nAssumedBlockchainSize = 1;

    SetGenesis(MakeGenesisBlock(GenesisOutputScript(), 1792377887, 1973584337, 2668, 0x1b0961eb, GENESIS_REWARD),
               MAIN_GENESIS_HASH, GENESIS_MERKLE_ROOT, /*merkle_root_first=*/false);

    dnsSeeds = {"seed.tarnwick.org."};
    base58Prefix[PUBKEY_HASH_PREFIX] = Prefix({0x24});
    base58Prefix[SCRIPT_HASH_PREFIX] = Prefix({0x10});
    base58Prefix[SECRET_KEY_PREFIX] = Prefix({0xa4});
    base58Prefix[EXT_PUBKEY_PREFIX] = Prefix({0x04, 0x88, 0xfc, 0x1e});
    base58Prefix[EXT_SECRETKEY_PREFIX] = Prefix({0x04, 0x88, 0xfc, 0xe4});
    bech32Hrp = "gtwk";
}

CTestNetParams::CTestNetParams()
{
    chainType = ChainType::TESTNET;
    SetCommonConsensus(consensus);
    consensus.nPowLimit = PublicPowLimit();
    consensus.nVersionReservedUnlockHeight = 568;
    consensus.nActivationThreshold = 1260;
    consensus.fAllowMinDifficultyBlocks = true;
    consensus.fEnforceVep94 = false;
    consensus.fNoRetargeting = false;
    FillWorkMenu(consensus, 0x1e00ffff);

    messageStart = {0xfc, 0xe3, 0x1e, 0xc3};
    nDefaultP2PPort = 35333;
    nPruneStartHeight = 1000;
    nAssumedBlockchainSize = 1;

    SetGenesis(MakeGenesisBlock(GenesisOutputScript(), 1792358878, 2364749, 0, 0x1e00ffff, GENESIS_REWARD), TESTNET_GENESIS_HASH,
               GENESIS_MERKLE_ROOT, /*merkle_root_first=*/false);

    dnsSeeds = {"testnet-seed.tarnwick.org."};
    SetTestAddressFormats(base58Prefix, bech32Hrp, "tgtwk");
}

CTestNet4Params::CTestNet4Params()
{
    chainType = ChainType::TESTNET4;
    SetCommonConsensus(consensus);
    consensus.nPowLimit = PublicPowLimit();
    consensus.nVersionReservedUnlockHeight = 0;
    consensus.nActivationThreshold = 1260;
    consensus.fAllowMinDifficultyBlocks = true;
    consensus.fEnforceVep94 = true;
    consensus.fNoRetargeting = false;
    FillWorkMenu(consensus, 0x1e00ffff);

    messageStart = {0xfc, 0xe4, 0x1e, 0xc4};
    nDefaultP2PPort = 45333;
    nPruneStartHeight = 1000;
    nAssumedBlockchainSize = 1;

    SetGenesis(MakeGenesisBlock(GenesisOutputScript(), 1792358879, 15329031, 0, 0x1e00ffff, GENESIS_REWARD), TESTNET4_GENESIS_HASH,
               GENESIS_MERKLE_ROOT, /*merkle_root_first=*/false);

    SetTestAddressFormats(base58Prefix, bech32Hrp, "tgtwk");
}

SigNetParams::SigNetParams(const SigNetOptions& options)
{
    std::vector<uint8_t> challenge{0x51};
    if (options.challenge) {
        challenge = *options.challenge;
        LogInfo("Signet with challenge %s", HexStr(challenge));
    }
    if (options.seeds) dnsSeeds = *options.seeds;

    chainType = ChainType::SIGNET;
    SetCommonConsensus(consensus);
    consensus.fSignetBlocks = true;
    consensus.signetChallenge = challenge;
    consensus.nPowLimit = PublicPowLimit();
    consensus.nVersionReservedUnlockHeight = 0;
    consensus.nActivationThreshold = 1512;
    consensus.fAllowMinDifficultyBlocks = false;
    consensus.fEnforceVep94 = false;
    consensus.fNoRetargeting = false;
    consensus.nTargetSpacing = options.nTargetSpacing;
    FillWorkMenu(consensus, 0x1e0377ae);

    // The network is named by its challenge: the message start is the start of the challenge's hash.
    HashWriter h{};
    h << consensus.signetChallenge;
    const uint256 hash = h.GetHash();
    std::copy_n(hash.begin(), messageStart.size(), messageStart.begin());

    nDefaultP2PPort = 26333;
    nPruneStartHeight = 1000;
    nAssumedBlockchainSize = 0;

    SetGenesis(MakeGenesisBlock(GenesisOutputScript(), 1789600818, 4033131, 0, 0x1e0377ae, GENESIS_REWARD), SIGNET_GENESIS_HASH,
               GENESIS_MERKLE_ROOT, /*merkle_root_first=*/false);

    SetTestAddressFormats(base58Prefix, bech32Hrp, "tgtwk");
}

CRegTestParams::CRegTestParams(const RegTestOptions& options)
{
    chainType = ChainType::REGTEST;
    SetCommonConsensus(consensus);
    consensus.nPowLimit = RegTestPowLimit();
    consensus.nHalvingInterval = 150;
    consensus.nVersionReservedUnlockHeight = 0;
    consensus.nActivationThreshold = 90;
    consensus.nMinerConfirmationWindow = 120;
    SetDeployment(consensus, Consensus::DEPLOYMENT_TESTDUMMY, 28, 0, NO_TIMEOUT);
    consensus.fAllowMinDifficultyBlocks = true;
    consensus.fEnforceVep94 = false;
    consensus.fNoRetargeting = true;
    consensus.nTargetTimespan = 86400;
    FillWorkMenu(consensus, 0x207fffff);

    messageStart = {0xfc, 0xe7, 0x1e, 0xc7};
    nDefaultP2PPort = 25444;
    nPruneStartHeight = 1000;
    nAssumedBlockchainSize = 0;

    SetGenesis(MakeGenesisBlock(GenesisOutputScript(), 1789600819, 5079040, 0, 0x207fffff, GENESIS_REWARD), REGTEST_GENESIS_HASH,
               GENESIS_MERKLE_ROOT, /*merkle_root_first=*/true);

    SetTestAddressFormats(base58Prefix, bech32Hrp, "gtwkrt");
    fConsistencyChecksDefault = true;
    fMockableChain = true;

    // The options come last: they replace the fixed values above.
    consensus.fEnforceVep94 = options.enforce_vep94;
    consensus.fNoRetargeting = options.no_retargeting;
    nPruneStartHeight = options.fastprune ? 100 : 1000;

    for (const auto& [dep, height] : options.activation_heights) {
        switch (dep) {
        case Consensus::DEPLOYMENT_VEP34: consensus.nVep34Height = height; break;
        case Consensus::DEPLOYMENT_CLTV: consensus.nVep65Height = height; break;
        case Consensus::DEPLOYMENT_DERSIG: consensus.nVep66Height = height; break;
        case Consensus::DEPLOYMENT_CSV: consensus.nCsvHeight = height; break;
        case Consensus::DEPLOYMENT_SEGWIT: consensus.nSegwitHeight = height; break;
        }
    }

    for (const auto& [pos, vb] : options.version_bits_parameters) {
        if (vb.active_duration != Consensus::VersionBitsDeployment::PERMANENT &&
            vb.active_duration % static_cast<int64_t>(consensus.nMinerConfirmationWindow) != 0) {
            throw std::runtime_error(strprintf("active_duration (%d) must be a multiple of nMinerConfirmationWindow (%d)",
                                               vb.active_duration, consensus.nMinerConfirmationWindow));
        }
        Consensus::VersionBitsDeployment& dep = consensus.deployments[pos];
        dep.nStartTime = vb.nStartTime;
        dep.nTimeout = vb.nTimeout;
        dep.min_activation_height = vb.min_activation_height;
        dep.max_activation_height = vb.max_activation_height;
        dep.active_duration = vb.active_duration;
        dep.threshold = vb.threshold;
    }
}

std::optional<ChainType> ChainTypeForMessageStart(const MessageStartChars& message)
{
    const auto main_params = CMainParams{};
    if (message == main_params.MessageStart()) return ChainType::MAIN;
    const auto test_params = CTestNetParams{};
    if (message == test_params.MessageStart()) return ChainType::TESTNET;
    const auto testnet4_params = CTestNet4Params{};
    if (message == testnet4_params.MessageStart()) return ChainType::TESTNET4;
    const auto regtest_params = CRegTestParams{CChainParams::RegTestOptions{}};
    if (message == regtest_params.MessageStart()) return ChainType::REGTEST;
    const auto signet_params = SigNetParams{CChainParams::SigNetOptions{}};
    if (message == signet_params.MessageStart()) return ChainType::SIGNET;
    return std::nullopt;
}
