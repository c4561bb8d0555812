/*
 * Derives the path from the given arguments on each call, storing nothing.
 */
#include <policy/fees_args.h>

#include <common/args.h>

fs::path FeeEstimatesFilePath(const ArgsManager& args)
{
    return args.DataDirPath(/*net_specific=*/true) / "fee_estimates.dat";
}
