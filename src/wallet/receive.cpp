// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/receive.h>

#include <addresstype.h>
#include <wallet/scriptpubkeyman_legacy.h>

#include <algorithm>

namespace wallet {

isminetype CWallet::IsMine(const CScript& script) const
{
    AssertLockHeld(cs_wallet);
    // Only the managers that produced the script are asked, so the answer costs one hash lookup.
    if (const auto it{m_cached_spks.find(script)}; it != m_cached_spks.end()) {
        isminetype result{ISMINE_NO};
        for (const ScriptPubKeyMan* spkm : it->second) result = std::max(result, spkm->IsMine(script));
        return result;
    }
    if (const LegacyScriptPubKeyMan* legacy{GetLegacyScriptPubKeyMan()}) return legacy->IsMine(script);
    return ISMINE_NO;
}

isminetype CWallet::IsMine(const CTxOut& txout) const
{
    AssertLockHeld(cs_wallet);
    return IsMine(txout.scriptPubKey);
}

isminetype CWallet::IsMine(const CTxDestination& dest) const
{
    AssertLockHeld(cs_wallet);
    return IsMine(ScriptForDestination(dest));
}

isminetype CWallet::IsMine(const COutPoint& outpoint) const
{
    AssertLockHeld(cs_wallet);
    const CWalletTx* wtx{GetWalletTx(outpoint.hash)};
    if (wtx == nullptr || outpoint.n >= wtx->m_tx->vout.size()) return ISMINE_NO;
    return IsMine(wtx->m_tx->vout[outpoint.n]);
}

bool CWallet::IsMine(const CTransaction& tx) const
{
    AssertLockHeld(cs_wallet);
    return std::any_of(tx.vout.begin(), tx.vout.end(), [&](const CTxOut& txout) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet) { return IsMine(txout) != ISMINE_NO; });
}

isminetype InputIsMine(const CWallet& wallet, const CTxIn& txin)
{
    AssertLockHeld(wallet.cs_wallet);
    return wallet.IsMine(txin.prevout);
}

} // namespace wallet
