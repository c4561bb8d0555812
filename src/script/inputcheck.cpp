#include <script/inputcheck.h>

#include <coins.h>
#include <consensus/validation.h>
#include <crypto/cleanse.h>
#include <crypto/common.h>
#include <logging.h>
#include <random.h>
#include <script/verify.h>
#include <tinyformat.h>
#include <util/check.h>

#include <algorithm>
#include <array>

ValidationCache::ValidationCache(size_t script_execution_cache_bytes, size_t signature_cache_bytes)
    : m_signature_cache{signature_cache_bytes}
{
    std::array<unsigned char, 32> nonce;
    GetRandomBytes(nonce);
    // Written twice so the first block is compressed once here and not per key.
    m_script_execution_cache_hasher.Write(nonce.data(), nonce.size()).Write(nonce.data(), nonce.size());
    CleanseMemory(nonce.data(), nonce.size());

    const size_t n = m_script_execution_cache.SetupBytes(script_execution_cache_bytes);
    LogInfo("Using %zu MiB out of %zu MiB requested for script execution cache, able to store %zu elements\n",
            (n * sizeof(uint256)) >> 20, script_execution_cache_bytes >> 20, n);
}

uint256 ValidationCache::ScriptExecutionCacheKey(const Wtxid& wtxid, uint32_t flags) const
{
    unsigned char flag_bytes[4];
    WriteLE32(flag_bytes, flags);
    uint256 key;
    CSHA256 hasher = m_script_execution_cache_hasher;
    hasher.Write(wtxid.data(), 32).Write(flag_bytes, sizeof(flag_bytes)).Finalize(key.data());
    return key;
}

std::optional<std::pair<ScriptError, std::string>> CScriptCheck::operator()()
{
    const CTxIn& in = m_tx_to->vin[m_n_in];
    // Only a failure needs the text, so it is built only then.
    auto failure = [&](ScriptError error) {
        return std::make_pair(error, strprintf("input %i of %s (wtxid %s), spending %s:%i", m_n_in, m_tx_to->GetHash().ToString(),
                                               m_tx_to->GetWitnessHash().ToString(), in.prevout.hash.ToString(), in.prevout.n));
    };
    if (m_txdata == nullptr) return failure(SCRIPT_ERR_UNKNOWN);

    ScriptError error{SCRIPT_ERR_UNKNOWN};
    bool ok;
    if (m_signature_cache != nullptr) {
        const CachingTransactionSignatureChecker checker(m_tx_to, m_n_in, m_tx_out.nValue, m_store, *m_signature_cache, *m_txdata);
        ok = VerifyScript(in.scriptSig, m_tx_out.scriptPubKey, &in.scriptWitness, m_flags, checker, &error);
    } else {
        const TransactionSignatureChecker checker(m_tx_to, m_n_in, m_tx_out.nValue, *m_txdata, MissingDataBehavior::ABORT);
        ok = VerifyScript(in.scriptSig, m_tx_out.scriptPubKey, &in.scriptWitness, m_flags, checker, &error);
    }
    if (ok) return std::nullopt;
    return failure(error);
}

bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs, unsigned int flags,
                       bool sig_store, bool full_store, PrecomputedTransactionData& txdata, ValidationCache& validation_cache,
                       std::vector<CScriptCheck>* checks)
{
    if (tx.IsCoinBase()) return true;

    // Block connection appends every transaction's checks to one vector: grow it geometrically,
    // as reserving exactly the next transaction's share would copy the vector once per transaction.
    if (checks && checks->capacity() < checks->size() + tx.vin.size()) {
        checks->reserve(std::max(checks->size() + tx.vin.size(), 2 * checks->capacity()));
    }

    // A transaction whose scripts all passed under these flags need not run them again. Without
    // full_store (a block connecting it) the entry will not be wanted again, so the hit frees its slot.
    const uint256 cache_key = validation_cache.ScriptExecutionCacheKey(tx.GetWitnessHash(), flags);
    if (validation_cache.m_script_execution_cache.Contains(cache_key, /*erase=*/!full_store)) return true;

    if (!txdata.m_spent_outputs_ready) {
        std::vector<CTxOut> spent_outputs;
        spent_outputs.reserve(tx.vin.size());
        for (const CTxIn& in : tx.vin) {
            const Coin& coin = inputs.LookupCoin(in.prevout);
            Assert(!coin.IsSpent());
            spent_outputs.emplace_back(coin.out);
        }
        // The unified message needs every digest, whatever the inputs spend.
        txdata.Init(tx, std::move(spent_outputs), /*force=*/(flags & SCRIPT_VERIFY_HARDFORK) != 0);
    }
    Assert(txdata.m_spent_outputs.size() == tx.vin.size());

    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        CScriptCheck check(txdata.m_spent_outputs[i], tx, i, flags, sig_store, &txdata, &validation_cache.m_signature_cache);
        if (checks) {
            checks->push_back(std::move(check));
            continue;
        }
        if (auto result = check()) {
            // Which text applies depends only on the flags asked for; there is no second try.
            if (flags & SCRIPT_VERIFY_POLICY_ONLY_MASK) {
                return state.MarkInvalid(TxValidationResult::TX_NOT_STANDARD,
                                         strprintf("mempool-script-verify-flag-failed (%s)", ScriptErrorText(result->first)),
                                         result->second);
            }
            return state.MarkInvalid(TxValidationResult::TX_CONSENSUS,
                                     strprintf("mandatory-script-verify-flag-failed (%s)", ScriptErrorText(result->first)),
                                     result->second);
        }
    }

    if (full_store && !checks) validation_cache.m_script_execution_cache.Insert(cache_key);
    return true;
}
