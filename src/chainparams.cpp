#include <chainparams.h>

#include <common/args.h>
#include <deploymentinfo.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
std::unique_ptr<const CChainParams> g_chain_params;
} // namespace

void ReadSigNetArgs(const ArgsManager& args, CChainParams::SigNetOptions& options)
{
    const std::vector<std::string> seeds = args.GetStrings("-signetseednode");
    if (!seeds.empty()) options.seeds = seeds;

    const std::vector<std::string> challenges = args.GetStrings("-signetchallenge");
    if (!challenges.empty()) {
        if (challenges.size() != 1) throw std::runtime_error("-signetchallenge cannot be multiple values.");
        std::optional<std::vector<uint8_t>> challenge = TryParseHex<uint8_t>(challenges[0]);
        if (!challenge) throw std::runtime_error(strprintf("-signetchallenge must be hex, not '%s'.", challenges[0]));
        options.challenge = std::move(*challenge);
    }

    if (const std::optional<int64_t> spacing = args.GetIntOpt("-signetblocktime")) {
        if (!args.HasSetting("-signetchallenge")) {
            throw std::runtime_error("-signetblocktime cannot be set without -signetchallenge");
        }
        if (*spacing <= 0) throw std::runtime_error("-signetblocktime must be greater than 0");
        // A longer spacing would leave no block in a retarget period.
        if (*spacing > MAX_TARGET_SPACING) {
            throw std::runtime_error(strprintf("-signetblocktime must not be greater than %d (the retargeting timespan)",
                                               MAX_TARGET_SPACING));
        }
        options.nTargetSpacing = *spacing;
    }
}

namespace {

void ReadActivationHeight(const std::string& value, CChainParams::RegTestOptions& options)
{
    const size_t at = value.find('@');
    if (at == std::string::npos) {
        throw std::runtime_error(strprintf("Invalid format (%s) for -testactivationheight=name@height.", value));
    }
    const std::optional<int32_t> height = ToIntegral<int32_t>(std::string_view{value}.substr(at + 1));
    if (!height || *height < 0 || *height >= std::numeric_limits<int32_t>::max()) {
        throw std::runtime_error(strprintf("Invalid height value (%s) for -testactivationheight=name@height.", value));
    }
    const std::optional<Consensus::BuriedDeployment> dep = BuriedDeploymentFromName(value.substr(0, at));
    if (!dep) throw std::runtime_error(strprintf("Invalid name (%s) for -testactivationheight=name@height.", value));
    options.activation_heights[*dep] = *height;
}

template <typename T>
T ParseVbField(const std::string& field, const char* name)
{
    const std::optional<T> value = ToIntegral<T>(field);
    if (!value) throw std::runtime_error(strprintf("Invalid %s (%s)", name, field));
    return *value;
}

void ReadVersionBitsParameters(const std::string& value, CChainParams::RegTestOptions& options)
{
    const std::vector<std::string> fields = SplitString(value, ':');
    if (fields.size() < 3 || fields.size() > 7) {
        throw std::runtime_error("Version bits parameters malformed, expecting "
                                 "deployment:start:end[:min_activation_height[:max_activation_height[:active_duration[:threshold]]]]");
    }
    CChainParams::VersionBitsParameters vb;
    vb.nStartTime = ParseVbField<int64_t>(fields[1], "nStartTime");
    vb.nTimeout = ParseVbField<int64_t>(fields[2], "nTimeout");
    if (fields.size() > 3) vb.min_activation_height = ParseVbField<int32_t>(fields[3], "min_activation_height");
    if (fields.size() > 4) vb.max_activation_height = ParseVbField<int32_t>(fields[4], "max_activation_height");
    if (fields.size() > 5) vb.active_duration = ParseVbField<int32_t>(fields[5], "active_duration");
    if (fields.size() > 6) vb.threshold = ParseVbField<int32_t>(fields[6], "threshold");

    if (vb.nTimeout != Consensus::VersionBitsDeployment::NO_TIMEOUT &&
        vb.max_activation_height != Consensus::VersionBitsDeployment::NO_MAX_ACTIVATION_HEIGHT) {
        throw std::runtime_error(strprintf("Cannot specify both timeout (%ld) and max_activation_height (%d) for deployment %s. "
                                           "Use timeout for VEP9 or max_activation_height for mandatory activation deadline, not both.",
                                           vb.nTimeout, vb.max_activation_height, fields[0]));
    }

    for (int j = 0; j < static_cast<int>(Consensus::MAX_VERSION_BITS_DEPLOYMENTS); ++j) {
        if (fields[0] == VersionBitsDeploymentNames[j].name) {
            options.version_bits_parameters[Consensus::DeploymentPos(j)] = vb;
            LogInfo("Setting version bits activation parameters for %s to start=%ld, timeout=%ld, min_activation_height=%d, "
                    "max_activation_height=%d, active_duration=%d, threshold=%d",
                    fields[0], vb.nStartTime, vb.nTimeout, vb.min_activation_height, vb.max_activation_height,
                    vb.active_duration, vb.threshold);
            return;
        }
    }
    throw std::runtime_error(strprintf("Invalid deployment (%s)", fields[0]));
}

} // namespace

void ReadRegTestArgs(const ArgsManager& args, CChainParams::RegTestOptions& options)
{
    if (const std::optional<bool> fastprune = args.GetBoolOpt("-fastprune")) options.fastprune = *fastprune;
    if (const std::optional<bool> no_retarget = args.GetBoolOpt("-con_noretarg")) options.no_retargeting = *no_retarget;
    if (args.HasTestFlag("vep94")) options.enforce_vep94 = true;

    for (const std::string& value : args.GetStrings("-testactivationheight")) ReadActivationHeight(value, options);
    for (const std::string& value : args.GetStrings("-vbparams")) ReadVersionBitsParameters(value, options);
}

std::unique_ptr<const CChainParams> CreateChainParams(const ArgsManager& args, ChainType chain)
{
    switch (chain) {
    case ChainType::MAIN:
        return std::make_unique<const CMainParams>();
    case ChainType::TESTNET:
        return std::make_unique<const CTestNetParams>();
    case ChainType::TESTNET4:
        return std::make_unique<const CTestNet4Params>();
    case ChainType::SIGNET: {
        CChainParams::SigNetOptions options;
        ReadSigNetArgs(args, options);
        return std::make_unique<const SigNetParams>(options);
    }
    case ChainType::REGTEST: {
        CChainParams::RegTestOptions options;
        ReadRegTestArgs(args, options);
        return std::make_unique<const CRegTestParams>(options);
    }
    }
    AssertionFail(__FILE__, __LINE__, __func__, "known chain type");
}

void SelectChainParams(ChainType chain)
{
    SelectBaseParams(chain);
    g_chain_params = CreateChainParams(g_args_manager, chain);
}

const CChainParams& Params()
{
    Assert(g_chain_params);
    return *g_chain_params;
}
