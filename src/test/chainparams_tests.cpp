/*
 * Pins the parameters of five networks to literal values and pins the exact error text for chain
 * options that are refused. Option words go through ArgsFrom into a fresh ArgsManager,
 * CreateChainParams turns that into a parameter object, and the checks read the object or, through
 * CreateError, the text of the exception. Tests built this way share no state. SelectedParameters
 * and SelectionReadsTheProcessOptions instead go through SelectChainParams, which replaces the
 * process-wide selection read by Params() and takes its options from g_args_manager, so a setting
 * forced there has to be removed again. The death tests at the end cover failures that stop the
 * process instead of throwing.
 */
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <util/strencodings.h>

#include <test/util/logcapture.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Largest int64, the timeout of a deployment that has none. It also decides whether -vbparams may
// carry a max_activation_height: 0:9223372036854775807:0:500 is accepted, while 0:100:0:500 is
// refused because both limits are given.
constexpr int64_t NO_TIMEOUT{std::numeric_limits<int64_t>::max()};
// Largest int32, which stands for "no limit" in max_activation_height and active_duration.
constexpr int32_t INT32_MAX_VALUE{std::numeric_limits<int32_t>::max()};
// One root serves all five networks because it depends only on the coinbase, which they share;
// time, nonces and bits are header fields and do not enter it. The text is in the digit order of
// GetHex.
const std::string GENESIS_MERKLE_ROOT_HEX{"9d18c1a3a61fe29a7fbf2d26d77f9c625e2a1c5dc8786dcb41612fb48cf6c504"};

//! Options as the programs take them: every chain option registered, values from a command line.
std::unique_ptr<ArgsManager> ArgsFrom(const std::vector<std::string>& words)
{
    auto args = std::make_unique<ArgsManager>();
    RegisterChainSelectionOptions(*args);
    // The regtest tests pass -fastprune and -test as command-line words, so they are registered by
    // hand next to the chain options; parsing is expected to succeed below.
    args->AddArg("-fastprune", "", ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TESTING);
    args->AddArg("-test=<option>", "", ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TESTING);
    // The first element is the program name, as in main's argv, and is not parsed as an option.
    // The others point into the strings of words, which outlive the parse call.
    std::vector<const char*> argv{"tarnwickd"};
    for (const std::string& w : words) argv.push_back(w.c_str());
    std::string error;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
    // cannot be used in a function that returns one. A failed parse is therefore recorded and the
    // manager is still handed back.
    EXPECT_TRUE(args->ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    return args;
}

//! The error CreateChainParams reports for these options, or "ok".
std::string CreateError(ChainType chain, const std::vector<std::string>& words)
{
    const auto args = ArgsFrom(words);
    try {
        // The parameters are thrown away; only whether building them throws matters. Just
        // runtime_error is caught, so an exception of another type leaves this function and fails
        // the calling test.
        CreateChainParams(*args, chain);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "ok";
}

// A braced list with commas would be split into several arguments inside EXPECT_EQ. The
// parentheses of this call keep it together, and it gives the list a type for use in a conditional
// expression.
std::vector<unsigned char> Bytes(std::initializer_list<unsigned char> b) { return b; }

// Pads with leading zeros to the 64 digits of a 256-bit number: a 55-digit text gets nine. The
// text must be hex of at most 64 digits, since 64 - hex.size() is unsigned and would wrap to a
// huge count.
arith_uint256 ArithFromHex(const std::string& hex) { return UintToArith256(*uint256::FromHex(std::string(64 - hex.size(), '0') + hex)); }

} // namespace

TEST(ChainParamsTest, NetworkTable)
{
    // One row holds what one network should contain. Rows are filled by position, so a new field
    // needs its value at the same place in all of them; a value left off the end would silently
    // become zero. Values that are the same on the five networks are checked as literals in the
    // loop instead of having a column.
    struct Case {
        ChainType chain;
        MessageStartChars magic;
        uint16_t port;
        int32_t halving;
        int32_t reserved_unlock;
        uint32_t threshold;
        // The window is the retarget interval, timespan divided by spacing: 1209600 / 720 = 1680
        // on the public networks and 86400 / 720 = 120 on regtest. The threshold is a share of it:
        // 1512 of 1680 is 90%, while 1260 of 1680 and 90 of 120 are both 75%.
        uint32_t window;
        int64_t testdummy_start;
        const char* pow_limit;
        // Compact form of the starting target. The same number is expected in the genesis header,
        // so the two cannot drift apart unnoticed.
        uint32_t bits;
        bool min_difficulty;
        bool vep94;
        bool no_retargeting;
        int64_t timespan;
        uint64_t prune_start;
        uint64_t blockchain_size;
        size_t dns_seeds;
        unsigned char pkh, sh, secret;
        std::vector<unsigned char> xpub, xprv;
        const char* hrp;
        // One column covers both the consistency-check default and mockability, which go together:
        // true for regtest, false for the other four.
        bool checks_and_mockable;
        uint32_t genesis_time, genesis_nonce, genesis_nonce2;
    };
    const std::vector<unsigned char> test_xpub{0x04, 0x35, 0xfc, 0x1e}, test_xprv{0x04, 0x35, 0xfc, 0xe4};
    const char* public_limit = "7fff000000000000000000000000000000000000000000000000000000000000";
    const char* regtest_limit = "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";
    const std::vector<Case> cases{
        {ChainType::MAIN, {0xfc, 0xe1, 0x1e, 0xc1}, 53333, 210000, 1787, 1512, 1680, -2, public_limit, 0x1b0961eb, false, true, false,
         1209600, 100000, 1, 1, 0x24, 0x10, 0xa4, Bytes({0x04, 0x88, 0xfc, 0x1e}), Bytes({0x04, 0x88, 0xfc, 0xe4}), "gtwk", false,
         1792377887, 1973584337, 2668},
        {ChainType::TESTNET, {0xfc, 0xe3, 0x1e, 0xc3}, 35333, 210000, 568, 1260, 1680, -2, public_limit, 0x1e00ffff, true, false, false,
         1209600, 1000, 1, 1, 0x5f, 0xc5, 0xdf, test_xpub, test_xprv, "tgtwk", false, 1792358878, 2364749, 0},
        {ChainType::TESTNET4, {0xfc, 0xe4, 0x1e, 0xc4}, 45333, 210000, 0, 1260, 1680, -2, public_limit, 0x1e00ffff, true, true, false,
         1209600, 1000, 1, 0, 0x5f, 0xc5, 0xdf, test_xpub, test_xprv, "tgtwk", false, 1792358879, 15329031, 0},
        {ChainType::SIGNET, {0x54, 0xd2, 0x6f, 0xbd}, 26333, 210000, 0, 1512, 1680, -2, public_limit, 0x1e0377ae, false, false, false,
         1209600, 1000, 0, 0, 0x5f, 0xc5, 0xdf, test_xpub, test_xprv, "tgtwk", false, 1789600818, 4033131, 0},
        {ChainType::REGTEST, {0xfc, 0xe7, 0x1e, 0xc7}, 25444, 150, 0, 90, 120, 0, regtest_limit, 0x207fffff, true, false, true, 86400,
         1000, 0, 0, 0x5f, 0xc5, 0xdf, test_xpub, test_xprv, "gtwkrt", true, 1789600819, 5079040, 0},
    };
    // No options at all, so the table describes the defaults. A single manager is enough for the
    // five networks because nothing is changed between the calls.
    const auto args = ArgsFrom({});
    for (const Case& tc : cases) {
        SCOPED_TRACE(ChainTypeToString(tc.chain));
        const auto params = CreateChainParams(*args, tc.chain);
        const Consensus::Params& c = params->GetConsensus();
        EXPECT_EQ(params->GetChainType(), tc.chain);
        EXPECT_EQ(params->IsTestChain(), tc.chain != ChainType::MAIN);
        EXPECT_EQ(params->MessageStart(), tc.magic);
        EXPECT_EQ(params->DefaultP2PPort(), tc.port);
        EXPECT_EQ(c.nHalvingInterval, tc.halving);
        // The five heights are 1 on each network unless regtest's -testactivationheight moves
        // them, which TestActivationHeights covers.
        for (const int32_t h : {c.nVep34Height, c.nVep65Height, c.nVep66Height, c.nCsvHeight, c.nSegwitHeight}) EXPECT_EQ(h, 1);
        EXPECT_TRUE(c.hashVep34Block.IsNull());
        EXPECT_EQ(c.nMinWarningHeight, 0);
        EXPECT_EQ(c.nVersionReservedUnlockHeight, tc.reserved_unlock);
        EXPECT_EQ(c.nActivationThreshold, tc.threshold);
        EXPECT_EQ(c.nMinerConfirmationWindow, tc.window);

        const Consensus::VersionBitsDeployment& dummy = c.deployments[Consensus::DEPLOYMENT_TESTDUMMY];
        const Consensus::VersionBitsDeployment& taproot = c.deployments[Consensus::DEPLOYMENT_TAPROOT];
        EXPECT_EQ(dummy.bit, 28);
        EXPECT_EQ(dummy.nStartTime, tc.testdummy_start);
        EXPECT_EQ(taproot.bit, 2);
        // Taproot has the same start on the five networks, so unlike testdummy it needs no column.
        EXPECT_EQ(taproot.nStartTime, -2);
        for (const auto& dep : {dummy, taproot}) {
            EXPECT_EQ(dep.nTimeout, NO_TIMEOUT);
            EXPECT_EQ(dep.min_activation_height, 0);
            EXPECT_EQ(dep.max_activation_height, INT32_MAX_VALUE);
            EXPECT_EQ(dep.active_duration, INT32_MAX_VALUE);
            EXPECT_EQ(dep.threshold, 0);
        }

        // GetHex prints all 64 digits, leading zeros included, so comparing text compares the full
        // 256-bit value.
        EXPECT_EQ(ArithToUint256(c.nPowLimit).GetHex(), tc.pow_limit);
        arith_uint256 initial;
        // The top byte of the compact form is a length in bytes and the lower three are the
        // leading digits: 0x1b0961eb becomes 0x0961eb shifted left by 0x1b - 3 = 24 bytes, which
        // is 0961eb followed by 48 hex zeros.
        initial.SetCompact(tc.bits);
        EXPECT_EQ(c.nKindBaseTarget[0], initial); // blake2b takes the initial target unscaled
        EXPECT_EQ(c.fAllowMinDifficultyBlocks, tc.min_difficulty);
        EXPECT_EQ(c.fEnforceVep94, tc.vep94);
        EXPECT_EQ(c.fNoRetargeting, tc.no_retargeting);
        EXPECT_EQ(c.nTargetSpacing, 720);
        EXPECT_EQ(c.nTargetTimespan, tc.timespan);
        EXPECT_EQ(c.nMinimumChainWork, arith_uint256{});
        EXPECT_TRUE(c.hashDefaultAssumeValid.IsNull());
        EXPECT_EQ(c.fSignetBlocks, tc.chain == ChainType::SIGNET);
        // Only signet carries a challenge; on the other networks the field has to be empty, not
        // merely ignored.
        EXPECT_EQ(c.signetChallenge, tc.chain == ChainType::SIGNET ? Bytes({0x51}) : Bytes({}));

        EXPECT_EQ(params->PruneStartHeight(), tc.prune_start);
        EXPECT_EQ(params->AssumedBlockchainSize(), tc.blockchain_size);
        EXPECT_EQ(params->AssumedChainStateSize(), 0u);
        ASSERT_EQ(params->DnsSeeds().size(), tc.dns_seeds);
        for (const std::string& seed : params->DnsSeeds()) {
            EXPECT_NE(seed.find(".tarnwick."), std::string::npos) << seed;
            // The final dot makes the name fully qualified, so a resolver does not append a local
            // search domain to it.
            EXPECT_EQ(seed.back(), '.') << seed;
        }
        EXPECT_TRUE(params->FixedSeeds().empty());
        // Base58Prefix returns a byte vector even for the one-byte prefixes, hence the wrapping;
        // the extended-key prefixes have four bytes.
        EXPECT_EQ(params->Base58Prefix(CChainParams::PUBKEY_HASH_PREFIX), Bytes({tc.pkh}));
        EXPECT_EQ(params->Base58Prefix(CChainParams::SCRIPT_HASH_PREFIX), Bytes({tc.sh}));
        EXPECT_EQ(params->Base58Prefix(CChainParams::SECRET_KEY_PREFIX), Bytes({tc.secret}));
        EXPECT_EQ(params->Base58Prefix(CChainParams::EXT_PUBKEY_PREFIX), tc.xpub);
        EXPECT_EQ(params->Base58Prefix(CChainParams::EXT_SECRETKEY_PREFIX), tc.xprv);
        EXPECT_EQ(params->Bech32Hrp(), tc.hrp);
        EXPECT_EQ(params->ConsistencyChecksDefault(), tc.checks_and_mockable);
        EXPECT_EQ(params->IsMockableChain(), tc.checks_and_mockable);
        EXPECT_TRUE(params->Checkpoints().empty());
        EXPECT_TRUE(params->AssumeutxoData().empty());
        EXPECT_EQ(params->TxCountEstimate().nTimestamp, 0);
        EXPECT_EQ(params->TxCountEstimate().nChainTxCount, 0u);
        EXPECT_EQ(params->TxCountEstimate().dTxPerSecond, 0.0);

        const CBlock& genesis = params->GenesisBlock();
        EXPECT_EQ(genesis.nTime, tc.genesis_time);
        EXPECT_EQ(genesis.nNonce, tc.genesis_nonce);
        EXPECT_EQ(genesis.nNonce2, tc.genesis_nonce2);
        EXPECT_EQ(genesis.nBits, tc.bits);
    }
}

TEST(ChainParamsTest, GenesisBlocks)
{
    // The stored identities: the header hash of each network's genesis header.
    const std::vector<std::pair<ChainType, std::string>> identities{
        {ChainType::MAIN, "92ce0f7f51148cb1f4d79ca2143fe259c1e8e159aaf393e88d48a4527e95be9b"},
        {ChainType::TESTNET, "ce9cb8ddd42dca2252d4f246ae0a00c2b96f94b68f6f77a8f4bc713df9f275ba"},
        {ChainType::TESTNET4, "7ada7153423b8352d0351f94516b5911647aef3efdb5c1c40ccb649642f1a038"},
        {ChainType::SIGNET, "c1bf8e074ecfe02e788573e1d256b5fe792ede4a996cc945652c0c55d9a961c5"},
        {ChainType::REGTEST, "f884e2cb3c7ac471f28b0e908acea468e5a5fa0ebfd2b4fc196c9b33371cbcf0"},
    };
    const auto args = ArgsFrom({});
    for (const auto& [chain, identity] : identities) {
        SCOPED_TRACE(ChainTypeToString(chain));
        const auto params = CreateChainParams(*args, chain);
        const CBlock& genesis = params->GenesisBlock();
        // The stored root and the root recomputed from the transactions are both held against the
        // constant. Comparing them only with each other would let a changed coinbase pass.
        EXPECT_EQ(genesis.hashMerkleRoot.GetHex(), GENESIS_MERKLE_ROOT_HEX);
        EXPECT_EQ(MerkleRootOfBlock(genesis).GetHex(), GENESIS_MERKLE_ROOT_HEX);
        // The hash kept in the consensus parameters has to be the real hash of the header, and the
        // next check ties it to the literal. Changing any hashed genesis field therefore means a
        // new entry in the identities above.
        EXPECT_EQ(params->GetConsensus().hashGenesisBlock, genesis.GetHash());
        EXPECT_EQ(params->GetConsensus().hashGenesisBlock.GetHex(), identity);
        EXPECT_EQ(GetBlockIdentity(genesis), genesis.GetHash());

        EXPECT_TRUE(genesis.fHeaderV2);
        EXPECT_EQ(genesis.nVersion, 1);
        EXPECT_TRUE(genesis.hashPrevBlock.IsNull());
        EXPECT_EQ(genesis.nTxCount, 1u);
        EXPECT_EQ(genesis.nNonce3, 0u);
        EXPECT_EQ(genesis.nHeaderFlags, 0);
        EXPECT_EQ(genesis.nHeight, 0);
        ASSERT_EQ(genesis.vtx.size(), 1u);
    }

    // The coinbase every network shares, byte for byte: two zero bytes as signature script, 50 coins
    // to a push of 33 zero bytes and OP_CHECKSIG.
    const CBlock genesis = MakeGenesisBlock(GenesisOutputScript(), 1, 2, 3, 0x207fffff, 50 * COIN);
    DataStream s{};
    s << TX_WITH_WITNESS(*genesis.vtx[0]);
    // Reading the bytes: version 1, one input with a null outpoint (32 zero bytes and ffffffff),
    // script length 02 and its two zero bytes, sequence ffffffff, one output. The amount
    // 00f2052a01000000 is little-endian 0x12a05f200 = 5000000000, 50 coins of 100000000 units.
    // Script length 0x23 = 35 is the push byte 0x21, 33 key bytes and 0xac; lock time 0 closes it.
    // There is no witness, so no marker follows the version.
    EXPECT_EQ(HexStr(s), "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff020000ffffffff0100f2052a"
                         "010000002321000000000000000000000000000000000000000000000000000000000000000000ac00000000");
    // The header was made with time 1 and nonces 2 and 3, yet the root equals that of the real
    // networks, which shows that it rests on the coinbase alone.
    EXPECT_EQ(genesis.hashMerkleRoot.GetHex(), GENESIS_MERKLE_ROOT_HEX);
    EXPECT_EQ(genesis.nNonce2, 3u);
}

TEST(ChainParamsTest, WorkMenu)
{
    const auto args = ArgsFrom({});
    // Main: blake2b and sha256d keep the initial target, fp8gym multiplies it by 79256, poseidon2 by 32.
    const auto main_params = CreateChainParams(*args, ChainType::MAIN);
    const Consensus::Params& m = main_params->GetConsensus();
    arith_uint256 initial;
    initial.SetCompact(0x1b0961eb);
    // Entries 0 and 1 take the target as it is; entry 2 is fp8gym and entry 3 poseidon2. The order
    // of the array matters to whoever indexes it by kind.
    EXPECT_EQ(m.nKindBaseTarget[0], initial);
    EXPECT_EQ(m.nKindBaseTarget[1], initial);
    // 0x0961eb * 79256 = 0xb58c2ca88 and, in the next check, 0x0961eb * 32 = 0x12c3d60. The 48
    // zeros are the 24-byte shift of the compact form. Both products stay far below main's limit,
    // so the scaled values are kept.
    EXPECT_EQ(m.nKindBaseTarget[2], ArithFromHex("b58c2ca88" + std::string(48, '0')));
    EXPECT_EQ(m.nKindBaseTarget[3], ArithFromHex("12c3d60" + std::string(48, '0')));
    for (unsigned k = 0; k < 4; ++k) {
        EXPECT_EQ(m.nKindTargetLimit[k], m.nPowLimit);
        // On main the minimum-difficulty target equals the base target of each kind, scaled or
        // not; the table has minimum-difficulty blocks switched off there.
        EXPECT_EQ(m.nKindMinDifficultyTarget[k], m.nKindBaseTarget[k]);
    }

    // Regtest: the scaled fp8gym and poseidon2 targets overflow or pass the limit, so every kind
    // keeps the initial target.
    const auto regtest = CreateChainParams(*args, ChainType::REGTEST);
    // 0x7fffff shifted by 29 bytes already fills 255 bits. Times 32 it would need 260, which a
    // 256-bit number cannot hold, and 79256 is a larger factor still.
    initial.SetCompact(0x207fffff);
    for (unsigned k = 0; k < 4; ++k) {
        EXPECT_EQ(regtest->GetConsensus().nKindBaseTarget[k], initial) << k;
        EXPECT_EQ(regtest->GetConsensus().nKindTargetLimit[k], regtest->GetConsensus().nPowLimit) << k;
    }

    // A scaled target equal to the limit is not strictly below it, so the initial target stays.
    Consensus::Params c;
    // The limit is set to exactly the scaled fp8gym target. It has to be in place before
    // FillWorkMenu runs, since that call compares the scaled targets with it.
    c.nPowLimit = ArithFromHex("b58c2ca88" + std::string(48, '0'));
    FillWorkMenu(c, 0x1b0961eb);
    initial.SetCompact(0x1b0961eb);
    EXPECT_EQ(c.nKindBaseTarget[2], initial);
    // The fallback is decided kind by kind: fp8gym went back to the initial target, while
    // poseidon2, whose scaled value is below this limit, keeps it.
    EXPECT_EQ(c.nKindBaseTarget[3], ArithFromHex("12c3d60" + std::string(48, '0')));
}

TEST(ChainParamsTest, SignetChallenge)
{
    // The temporary ArgsManager is destroyed at the end of this statement, so everything checked
    // below has to be held by the parameters themselves.
    const auto base = CreateChainParams(*ArgsFrom({}), ChainType::SIGNET);
    EXPECT_EQ(base->MessageStart(), (MessageStartChars{0x54, 0xd2, 0x6f, 0xbd}));
    EXPECT_TRUE(base->DnsSeeds().empty());

    // Capture has to start before the next parameters are built, because the challenge is logged
    // while that happens.
    LogCapture log;
    const std::string challenge_hex = "512103ad5e0edad18cb1f0fc0d28a3d4f1f3e445640337489abb10404f2d1e086be43051ae";
    const auto own = CreateChainParams(*ArgsFrom({"-signetchallenge=" + challenge_hex, "-signetseednode=a.example:26333",
                                                  "-signetseednode=b.example", "-signetblocktime=600"}),
                                       ChainType::SIGNET);
    EXPECT_TRUE(log.Contains("Signet with challenge " + challenge_hex));
    const std::vector<uint8_t> challenge = ParseHex(challenge_hex);
    EXPECT_EQ(own->GetConsensus().signetChallenge, challenge);
    EXPECT_TRUE(own->GetConsensus().fSignetBlocks);
    EXPECT_EQ(own->GetConsensus().nTargetSpacing, 600);
    // Seed nodes are kept as written and in command-line order, with or without a port. They form
    // the whole list, as signet has no seeds of its own.
    EXPECT_EQ(own->DnsSeeds(), (std::vector<std::string>{"a.example:26333", "b.example"}));

    // The message start is the start of the double SHA-256 of the length-prefixed challenge.
    const uint256 digest = (HashWriter{} << challenge).GetHash();
    // Serializing a vector writes its length first, here the single byte 0x25 for 37 bytes, so a
    // hash of the bare challenge would give other values. The four bytes are taken in memory
    // order, which is the reverse of what GetHex prints.
    EXPECT_EQ(own->MessageStart(), (MessageStartChars{digest.data()[0], digest.data()[1], digest.data()[2], digest.data()[3]}));
    EXPECT_NE(own->MessageStart(), base->MessageStart());
    // The genesis block does not depend on the challenge.
    EXPECT_EQ(own->GetConsensus().hashGenesisBlock, base->GetConsensus().hashGenesisBlock);
    // Only the default signet's message start can be mapped back to a chain type; one derived from
    // a custom challenge is unknown to the lookup.
    EXPECT_EQ(ChainTypeForMessageStart(own->MessageStart()), std::nullopt);
}

TEST(ChainParamsTest, MessageStartToChainType)
{
    // Besides the five real values, the list has near misses: main with its last byte off by one,
    // main with its bytes reversed, and all zeros. A lookup that compared only a part or used the
    // wrong byte order would be caught.
    const std::vector<std::pair<MessageStartChars, std::optional<ChainType>>> cases{
        {{0xfc, 0xe1, 0x1e, 0xc1}, ChainType::MAIN},     {{0xfc, 0xe3, 0x1e, 0xc3}, ChainType::TESTNET},
        {{0xfc, 0xe4, 0x1e, 0xc4}, ChainType::TESTNET4}, {{0xfc, 0xe7, 0x1e, 0xc7}, ChainType::REGTEST},
        {{0x54, 0xd2, 0x6f, 0xbd}, ChainType::SIGNET},   {{0xfc, 0xe1, 0x1e, 0xc2}, std::nullopt},
        {{0xc1, 0x1e, 0xe1, 0xfc}, std::nullopt},        {{0x00, 0x00, 0x00, 0x00}, std::nullopt},
    };
    for (const auto& [magic, want] : cases) EXPECT_EQ(ChainTypeForMessageStart(magic), want) << HexStr(magic);
}

TEST(ChainParamsTest, SignetOptionErrors)
{
    // Each row is a full set of options and the exact message, or "ok". The texts are what a user
    // sees, so rewording one in the program means changing it here. Hex needs an even number of
    // digits, which is why 515 fails just like 5x.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"-signetchallenge=51", "-signetchallenge=52"}, "-signetchallenge cannot be multiple values."},
        {{"-signetchallenge=5x"}, "-signetchallenge must be hex, not '5x'."},
        {{"-signetchallenge=515"}, "-signetchallenge must be hex, not '515'."},
        {{"-signetblocktime=600"}, "-signetblocktime cannot be set without -signetchallenge"},
        {{"-signetchallenge=51", "-signetblocktime=0"}, "-signetblocktime must be greater than 0"},
        {{"-signetchallenge=51", "-signetblocktime=-5"}, "-signetblocktime must be greater than 0"},
        // Above the retargeting timespan a period would hold no block and retargeting could not work.
        {{"-signetchallenge=51", "-signetblocktime=1209601"},
         "-signetblocktime must not be greater than 1209600 (the retargeting timespan)"},
        {{"-signetchallenge=51", "-signetblocktime=1209600"}, "ok"},
        {{"-signetchallenge=51", "-signetblocktime=1"}, "ok"},
        {{"-signetchallenge=51"}, "ok"},
        // Upper-case digits are hex too, and an empty text is the empty challenge.
        {{"-signetchallenge=5A"}, "ok"},
        {{"-signetchallenge="}, "ok"},
        // The spacing is read as the option's integer value: text without digits is 0.
        {{"-signetchallenge=51", "-signetblocktime=abc"}, "-signetblocktime must be greater than 0"},
        // The challenge is judged before the spacing.
        {{"-signetchallenge=zz", "-signetblocktime=0"}, "-signetchallenge must be hex, not 'zz'."},
    };
    for (const auto& [words, want] : cases) {
        // Only the last word is printed on failure, and back() needs at least one, so a row must
        // not have an empty option list.
        EXPECT_EQ(CreateError(ChainType::SIGNET, words), want) << words.back();
    }

    // The longest accepted spacing still gives a retarget interval of one block.
    CChainParams::SigNetOptions options;
    // Calls the two steps separately, first reading the options into the struct and then building
    // from it, so that the spacing can be checked in between.
    ReadSigNetArgs(*ArgsFrom({"-signetchallenge=51", "-signetblocktime=1209600"}), options);
    EXPECT_EQ(options.nTargetSpacing, 1209600);
    const SigNetParams params{options};
    // Integer division: 1209600 / 1209600 = 1, whereas a spacing of 1209601 would give 0.
    EXPECT_EQ(params.GetConsensus().nTargetTimespan / params.GetConsensus().nTargetSpacing, 1);
    // Signet options mean nothing to other networks.
    EXPECT_EQ(CreateError(ChainType::MAIN, {"-signetblocktime=5"}), "ok");
}

TEST(ChainParamsTest, TestActivationHeights)
{
    // Heights run from 0 to 2147483646; the largest int32 itself is refused. The checks go in a
    // fixed order: an "@" must be present, then the height must parse, then the name must be
    // known. An empty name therefore counts as unknown, not as bad format. Each message quotes the
    // whole value, not just the part that failed.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"segwit@0", "ok"},
        {"csv@2147483646", "ok"},
        {"segwit@-1", "Invalid height value (segwit@-1) for -testactivationheight=name@height."},
        {"segwit@2147483647", "Invalid height value (segwit@2147483647) for -testactivationheight=name@height."},
        {"segwit@", "Invalid height value (segwit@) for -testactivationheight=name@height."},
        {"segwit@1x", "Invalid height value (segwit@1x) for -testactivationheight=name@height."},
        // The height is a strict decimal: one leading "+" is allowed, nothing else around the digits.
        {"segwit@+5", "ok"},
        {"segwit@ 5", "Invalid height value (segwit@ 5) for -testactivationheight=name@height."},
        {"segwit@5 ", "Invalid height value (segwit@5 ) for -testactivationheight=name@height."},
        {"segwit@+-5", "Invalid height value (segwit@+-5) for -testactivationheight=name@height."},
        // Split at the first "@" only.
        {"segwit@5@6", "Invalid height value (segwit@5@6) for -testactivationheight=name@height."},
        {"Segwit@5", "Invalid name (Segwit@5) for -testactivationheight=name@height."},
        {"vep65@5", "Invalid name (vep65@5) for -testactivationheight=name@height."},
        {"@5", "Invalid name (@5) for -testactivationheight=name@height."},
        {"taproot@5", "Invalid name (taproot@5) for -testactivationheight=name@height."},
        {"segwit", "Invalid format (segwit) for -testactivationheight=name@height."},
        {"", "Invalid format () for -testactivationheight=name@height."},
        // The height is checked before the name.
        {"nosuch@x", "Invalid height value (nosuch@x) for -testactivationheight=name@height."},
    };
    for (const auto& [value, want] : cases) {
        EXPECT_EQ(CreateError(ChainType::REGTEST, {"-testactivationheight=" + value}), want) << value;
    }

    // Each name gets its own height, so a mix-up between two fields would show. The option says
    // cltv and dersig where the fields say nVep65Height and nVep66Height, and vep65 itself is
    // refused as a name above.
    const auto params = CreateChainParams(*ArgsFrom({"-testactivationheight=vep34@10", "-testactivationheight=cltv@11",
                                                     "-testactivationheight=dersig@12", "-testactivationheight=csv@13",
                                                     "-testactivationheight=segwit@14", "-testactivationheight=csv@99"}),
                                          ChainType::REGTEST);
    const Consensus::Params& c = params->GetConsensus();
    EXPECT_EQ(c.nVep34Height, 10);
    EXPECT_EQ(c.nVep65Height, 11);
    EXPECT_EQ(c.nVep66Height, 12);
    EXPECT_EQ(c.nCsvHeight, 99); // the last value for a name wins
    EXPECT_EQ(c.nSegwitHeight, 14);

    const auto plus = CreateChainParams(*ArgsFrom({"-testactivationheight=segwit@+5"}), ChainType::REGTEST);
    EXPECT_EQ(plus->GetConsensus().nSegwitHeight, 5);
    // Naming one deployment leaves the others at their default height of 1.
    EXPECT_EQ(plus->GetConsensus().nCsvHeight, 1);
}

TEST(ChainParamsTest, VersionBitsParameters)
{
    // A value has three to seven parts, the name included; fewer or more give this one message.
    const std::string malformed = "Version bits parameters malformed, expecting "
                                  "deployment:start:end[:min_activation_height[:max_activation_height[:active_duration[:threshold]]]]";
    // Start and timeout are 64-bit, the remaining numbers 32-bit, and one past either range is an
    // error. A part that is present but empty is invalid and not taken as left out. In
    // testdummy:1:2:3:4:1.5 both limits are given, yet the bad duration is reported: the numbers
    // are parsed before the limits are compared. The default duration is accepted although
    // 2147483647 is no multiple of 120.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"testdummy:0:100", "ok"},
        {"testdummy:0:100:0:500", "Cannot specify both timeout (100) and max_activation_height (500) for deployment testdummy. "
                                  "Use timeout for VEP9 or max_activation_height for mandatory activation deadline, not both."},
        {"testdummy:0:9223372036854775807:0:500", "ok"},
        {"testdummy:0:1:2:2147483647:120:5", "ok"},
        {"testdummy:0:1:2:3:4:5:6", malformed},
        {"testdummy:0", malformed},
        {"testdummy", malformed},
        {"testdummy:x:1", "Invalid nStartTime (x)"},
        {"testdummy::1", "Invalid nStartTime ()"},
        {"testdummy:1:9223372036854775808", "Invalid nTimeout (9223372036854775808)"},
        {"testdummy:1:2:2147483648", "Invalid min_activation_height (2147483648)"},
        {"testdummy:1:2:3:y", "Invalid max_activation_height (y)"},
        {"testdummy:1:2:3:4:1.5", "Invalid active_duration (1.5)"},
        {"testdummy:1:2:3:2147483647:120:", "Invalid threshold ()"},
        {"testdummy:0:100:", "Invalid min_activation_height ()"},
        {"testdummy: 1:2", "Invalid nStartTime ( 1)"},
        {"testdummy:+1:-1", "ok"},
        {"testdummy:-2:9223372036854775807:-5:0:0:-1", "ok"},
        {"testdummy:1:9223372036854775806:0:2147483646", "Cannot specify both timeout (9223372036854775806) and "
                                                         "max_activation_height (2147483646) for deployment testdummy. "
                                                         "Use timeout for VEP9 or max_activation_height for mandatory "
                                                         "activation deadline, not both."},
        // Both given is judged before the name.
        {"nosuch:0:100:0:500", "Cannot specify both timeout (100) and max_activation_height (500) for deployment nosuch. "
                               "Use timeout for VEP9 or max_activation_height for mandatory activation deadline, not both."},
        // The name is judged only after every number has parsed.
        {"nosuch:1:x", "Invalid nTimeout (x)"},
        {"nosuch:1:2", "Invalid deployment (nosuch)"},
        {"TestDummy:1:2", "Invalid deployment (TestDummy)"},
        // Regtest needs an active duration that is whole signalling periods.
        {"taproot:0:9223372036854775807:0:2147483647:100", "active_duration (100) must be a multiple of nMinerConfirmationWindow (120)"},
        {"taproot:0:9223372036854775807:0:2147483647:240", "ok"},
    };
    for (const auto& [value, want] : cases) {
        EXPECT_EQ(CreateError(ChainType::REGTEST, {"-vbparams=" + value}), want) << value;
    }

    // Started before the parameters are built, since the lines checked at the end are logged
    // during that step.
    LogCapture log;
    // Taproot is given twice with testdummy in between, which shows that the options are applied
    // in order and separately for each deployment.
    const auto params = CreateChainParams(*ArgsFrom({"-vbparams=taproot:5:6", "-vbparams=testdummy:0:100",
                                                     "-vbparams=taproot:7:9223372036854775807:8:900:240:60"}),
                                          ChainType::REGTEST);
    const Consensus::VersionBitsDeployment& dummy = params->GetConsensus().deployments[Consensus::DEPLOYMENT_TESTDUMMY];
    // The bit is not part of the option, so it keeps the network's own value for both deployments.
    EXPECT_EQ(dummy.bit, 28);
    EXPECT_EQ(dummy.nStartTime, 0);
    EXPECT_EQ(dummy.nTimeout, 100);
    // Parts left out of testdummy:0:100 get fixed defaults: minimum height 0, no maximum height,
    // unlimited duration and threshold 0.
    EXPECT_EQ(dummy.min_activation_height, 0);
    EXPECT_EQ(dummy.max_activation_height, INT32_MAX_VALUE);
    EXPECT_EQ(dummy.active_duration, INT32_MAX_VALUE);
    EXPECT_EQ(dummy.threshold, 0);
    const Consensus::VersionBitsDeployment& taproot = params->GetConsensus().deployments[Consensus::DEPLOYMENT_TAPROOT];
    EXPECT_EQ(taproot.bit, 2);
    EXPECT_EQ(taproot.nStartTime, 7); // the later value for a deployment replaces the earlier
    EXPECT_EQ(taproot.nTimeout, NO_TIMEOUT);
    EXPECT_EQ(taproot.min_activation_height, 8);
    EXPECT_EQ(taproot.max_activation_height, 900);
    // 240 is two windows of 120, so it passes the whole-periods rule that refuses 100 above.
    EXPECT_EQ(taproot.active_duration, 240);
    EXPECT_EQ(taproot.threshold, 60);
    // The log shows the values in force, including the defaults that the option did not mention.
    EXPECT_TRUE(log.Contains("Setting version bits activation parameters for testdummy to start=0, timeout=100, "
                             "min_activation_height=0, max_activation_height=2147483647, active_duration=2147483647, threshold=0"));
    EXPECT_TRUE(log.Contains("Setting version bits activation parameters for taproot to start=7, timeout=9223372036854775807, "
                             "min_activation_height=8, max_activation_height=900, active_duration=240, threshold=60"));
}

TEST(ChainParamsTest, RegTestSwitches)
{
    // The first row, without options, is the baseline; the others show that each switch moves its
    // own column and, in the last row, that the three work together.
    struct Case {
        std::vector<std::string> words;
        uint64_t prune_start;
        bool no_retargeting;
        bool vep94;
    };
    // Options can be switched off as well as on: -fastprune=0 equals leaving it out. The value of
    // -test has to match in full, so vep94x has no effect and raises no error.
    const std::vector<Case> cases{
        {{}, 1000, true, false},
        {{"-fastprune"}, 100, true, false},
        {{"-fastprune=0"}, 1000, true, false},
        {{"-con_noretarg=0"}, 1000, false, false},
        {{"-con_noretarg=1"}, 1000, true, false},
        {{"-test=vep94"}, 1000, true, true},
        {{"-test=vep94x"}, 1000, true, false},
        {{"-fastprune", "-con_noretarg=0", "-test=vep94"}, 100, false, true},
    };
    for (const Case& tc : cases) {
        const auto params = CreateChainParams(*ArgsFrom(tc.words), ChainType::REGTEST);
        // front() on an empty vector is undefined, hence the test for the row without options.
        // Only the first word is shown, so the last row is labelled "-fastprune" just like the
        // second.
        const std::string trace = tc.words.empty() ? "(none)" : tc.words.front();
        EXPECT_EQ(params->PruneStartHeight(), tc.prune_start) << trace;
        EXPECT_EQ(params->GetConsensus().fNoRetargeting, tc.no_retargeting) << trace;
        EXPECT_EQ(params->GetConsensus().fEnforceVep94, tc.vep94) << trace;
        // With retargeting on, the interval is 120 blocks.
        EXPECT_EQ(params->GetConsensus().nTargetTimespan / params->GetConsensus().nTargetSpacing, 120);
    }
    // The regtest options change nothing elsewhere.
    const auto main_params = CreateChainParams(*ArgsFrom({"-fastprune", "-con_noretarg=1", "-vbparams=nosuch:x:y"}), ChainType::MAIN);
    // Merely getting here proves something: on regtest the start value x would have thrown, while
    // main never looks at -vbparams.
    EXPECT_EQ(main_params->PruneStartHeight(), 100000u);
    EXPECT_FALSE(main_params->GetConsensus().fNoRetargeting);
}

TEST(ChainParamsTest, SelectedParameters)
{
    for (const ChainType chain : {ChainType::REGTEST, ChainType::MAIN, ChainType::SIGNET, ChainType::TESTNET4, ChainType::TESTNET}) {
        SelectChainParams(chain);
        EXPECT_EQ(Params().GetChainType(), chain);
        // One call switches both the base and the full parameters, and the RPC port is the one
        // just below the P2P port: 25443 and 25444 on regtest. Params() is read anew each time,
        // because every selection replaces the previous one.
        EXPECT_EQ(BaseParams().RpcPort() + 1, Params().DefaultP2PPort());
    }
}

TEST(ChainParamsTest, HelpListsChainOptions)
{
    // Returns the help text as a user would get it, with or without -help-debug. A new manager for
    // each call keeps the two texts independent.
    const auto help = [](bool debug) {
        ArgsManager args;
        RegisterChainSelectionOptions(args);
        // HelpMessage decides by this option whether to list the debug-only entries, and it has to
        // be registered before it can be parsed.
        args.AddArg("-help-debug", "", ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TESTING);
        std::vector<const char*> argv{"tarnwickd"};
        if (debug) argv.push_back("-help-debug");
        std::string error;
        EXPECT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
        return args.HelpMessage();
    };
    const std::string plain = help(false);
    const std::string debug = help(true);
    for (const char* shown : {"-chain=<chain>", "-testnet", "-testnet4", "-signet", "-signetchallenge", "-signetblocktime",
                              "-signetseednode"}) {
        EXPECT_NE(plain.find(shown), std::string::npos) << shown;
        EXPECT_NE(debug.find(shown), std::string::npos) << shown;
    }
    // These are listed only with -help-debug. The search covers the whole text, so mentioning one
    // of them in the description of a visible option would also fail here.
    for (const char* hidden : {"-regtest", "-testactivationheight", "-con_noretarg", "-vbparams"}) {
        EXPECT_EQ(plain.find(hidden), std::string::npos) << hidden;
        EXPECT_NE(debug.find(hidden), std::string::npos) << hidden;
    }
}

TEST(ChainParamsTest, SelectionReadsTheProcessOptions)
{
    // Forced settings live in the global manager, which is where SelectChainParams reads from; the
    // options of the other tests never touch it.
    g_args_manager.ForceSetting("-fastprune", common::SettingsValue{true});
    SelectChainParams(ChainType::REGTEST);
    EXPECT_EQ(Params().PruneStartHeight(), 100u);

    // A bad option stops the selection with its message; the earlier selection stays in force.
    g_args_manager.ForceSetting("-vbparams", common::SettingsValue{"nosuch:1:2"});
    try {
        SelectChainParams(ChainType::REGTEST);
        // Reached only if the bad option was accepted; without it the test would pass when nothing
        // is thrown.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid deployment (nosuch)");
    }
    EXPECT_EQ(Params().GetChainType(), ChainType::REGTEST);
    // The height of 100 comes from the first selection, so the failed attempt did not install
    // half-built parameters.
    EXPECT_EQ(Params().PruneStartHeight(), 100u);
    // Undoes both settings for the tests that follow: the bad -vbparams would make any later
    // regtest selection throw. The keys are stored without the leading dash.
    g_args_manager.LockSettings([](common::Settings& settings) {
        settings.forced_values.erase("fastprune");
        settings.forced_values.erase("vbparams");
    });
    // Erasing the settings does not alter parameters already built. Only a new selection reads the
    // options again, and the default height of 1000 then proves that the clean-up worked.
    SelectChainParams(ChainType::REGTEST);
    EXPECT_EQ(Params().PruneStartHeight(), 1000u);
}

namespace {
//! Regtest's genesis block checked against other expected values.
class MismatchedGenesisParams : public CChainParams
{
public:
    MismatchedGenesisParams(const uint256& hash, const uint256& merkle_root, bool merkle_root_first)
    {
        // The block itself is the true regtest genesis, with that network's time, nonce and bits;
        // only the expected hash and root vary. The check runs inside the constructor, so on a
        // mismatch no object ever exists. The last argument picks which of the two values is
        // checked first.
        SetGenesis(MakeGenesisBlock(GenesisOutputScript(), 1789600819, 5079040, 0, 0x207fffff, 50 * COIN), hash, merkle_root,
                   merkle_root_first);
    }
};
} // namespace

TEST(ChainParamsDeathTest, GenesisMismatchStops)
{
    // In this style gtest starts the test binary again for each death check instead of just
    // forking, which keeps other threads out of it. Flags are restored after each test, so each
    // death test sets this for itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint256 hash{"f884e2cb3c7ac471f28b0e908acea468e5a5fa0ebfd2b4fc196c9b33371cbcf0"};
    const uint256 root = *uint256::FromHex(GENESIS_MERKLE_ROOT_HEX);
    const uint256 other{"00000000000000000000000000000000000000000000000000000000000000aa"};
    // The control case: with both expected values right, construction succeeds, so the deaths
    // below come from the wrong values and not from the block.
    EXPECT_EQ(MismatchedGenesisParams(hash, root, true).GetConsensus().hashGenesisBlock, hash);
    // The message names the expected value; the first check to run decides which.
    EXPECT_DEATH(MismatchedGenesisParams(other, root, false), "hashGenesisBlock == uint256\\{\"0+aa\"\\}");
    // The pattern is a regular expression matched against the child's error output, so the braces
    // are escaped, and 0+aa stands for the run of zeros before the final aa.
    EXPECT_DEATH(MismatchedGenesisParams(hash, other, true), "hashMerkleRoot == uint256\\{\"0+aa\"\\}");
    // Here and in the next line both values are wrong and only the order flag differs, so the name
    // in the message shows which check ran first.
    EXPECT_DEATH(MismatchedGenesisParams(other, other, false), "hashGenesisBlock");
    EXPECT_DEATH(MismatchedGenesisParams(other, other, true), "hashMerkleRoot");
}

TEST(ChainParamsDeathTest, InternalErrorsStop)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process has selected no parameters.
    EXPECT_DEATH(Params(), "g_chain_params");
    // The cast makes a value that none of the networks uses. Asking for it ends the process,
    // unlike a bad option, which throws a runtime_error that the caller can report.
    EXPECT_DEATH(CreateChainParams(ArgsManager{}, static_cast<ChainType>(7)), "known chain type");
}
