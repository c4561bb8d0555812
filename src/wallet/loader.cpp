// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <common/args.h>
#include <scheduler.h>
#include <util/check.h>
#include <wallet/context.h>
#include <wallet/load.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <chrono>
#include <memory>

namespace wallet {

void StartWallets(WalletContext& context)
{
    for (const std::shared_ptr<CWallet>& wallet : GetWallets(context)) wallet->CatchUpWithMempool();
    // The tasks hold the context by reference: the loader owns it and outlives the scheduler's run.
    CScheduler& scheduler{*Assert(context.scheduler)};
    if (Assert(context.args)->GetBool("-flushwallet", DEFAULT_FLUSHWALLET)) {
        scheduler.scheduleEvery([&context] { MaybeFlushWalletDatabases(context); }, std::chrono::milliseconds{500});
    }
    scheduler.scheduleEvery([&context] { ResendDueWalletTransactions(context); }, std::chrono::milliseconds{60'000});
}

} // namespace wallet
