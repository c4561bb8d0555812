#include <deploymentinfo.h>

#include <util/check.h>

const std::array<VBDeploymentInfo, Consensus::MAX_VERSION_BITS_DEPLOYMENTS> VersionBitsDeploymentNames{{
    {.name = "testdummy", .forceInTemplate = true},
    {.name = "taproot", .forceInTemplate = true},
}};

std::string DeploymentName(Consensus::BuriedDeployment dep)
{
    if (!Consensus::ValidDeployment(dep)) AssertionFail("./deploymentinfo.cpp", __LINE__, __func__, "ValidDeployment(dep)");
    switch (dep) {
    case Consensus::DEPLOYMENT_VEP34: return "vep34";
    case Consensus::DEPLOYMENT_CLTV: return "vep65";
    case Consensus::DEPLOYMENT_DERSIG: return "vep66";
    case Consensus::DEPLOYMENT_CSV: return "csv";
    case Consensus::DEPLOYMENT_SEGWIT: return "segwit";
    }
    AssertionFail("./deploymentinfo.cpp", __LINE__, __func__, "ValidDeployment(dep)");
}

std::string DeploymentName(Consensus::DeploymentPos pos)
{
    if (!Consensus::ValidDeployment(pos)) AssertionFail("./deploymentinfo.cpp", __LINE__, __func__, "ValidDeployment(pos)");
    return VersionBitsDeploymentNames[pos].name;
}

std::optional<Consensus::BuriedDeployment> BuriedDeploymentFromName(const std::string& name)
{
    if (name == "vep34") return Consensus::DEPLOYMENT_VEP34;
    if (name == "cltv") return Consensus::DEPLOYMENT_CLTV;
    if (name == "dersig") return Consensus::DEPLOYMENT_DERSIG;
    if (name == "csv") return Consensus::DEPLOYMENT_CSV;
    if (name == "segwit") return Consensus::DEPLOYMENT_SEGWIT;
    return std::nullopt;
}
