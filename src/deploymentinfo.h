#ifndef TARNWICK_DEPLOYMENTINFO_H
#define TARNWICK_DEPLOYMENTINFO_H

#include <consensus/params.h>

#include <array>
#include <optional>
#include <string>

struct VBDeploymentInfo {
    /** Name as options, reports and block templates use it. */
    const char* name;
    /** Clients of the block template may not ignore the deployment; otherwise it is listed with "!". */
    bool forceInTemplate;
};

extern const std::array<VBDeploymentInfo, Consensus::MAX_VERSION_BITS_DEPLOYMENTS> VersionBitsDeploymentNames;

std::string DeploymentName(Consensus::BuriedDeployment dep);
std::string DeploymentName(Consensus::DeploymentPos pos);

/** Buried deployment by the name options use; printed and looked-up names differ for two of them. */
std::optional<Consensus::BuriedDeployment> BuriedDeploymentFromName(const std::string& name);

#endif // TARNWICK_DEPLOYMENTINFO_H
