// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/walletutil.h>

#include <common/args.h>

#include <system_error>

fs::path GetWalletDir()
{
    std::error_code ec;
    if (g_args_manager.HasSetting("-walletdir")) {
        fs::path path{g_args_manager.GetPath("-walletdir")};
        if (!fs::is_directory(path, ec)) path.clear();
        return path;
    }
    fs::path path{g_args_manager.DataDirPath(/*net_specific=*/true)};
    if (fs::is_directory(path / "wallets", ec)) path /= "wallets";
    return path;
}
