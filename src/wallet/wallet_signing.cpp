// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Signing through the wallet: transactions, PSVTs and messages with the keys of its managers, and the
// key and provider lookups that signing, the address commands and the legacy dump need.

#include <wallet/wallet.h>

#include <addresstype.h>
#include <coins.h>
#include <common/optin_signing.h>
#include <external_signer.h>
#include <interfaces/chain.h>
#include <psvt.h>
#include <script/descriptor.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/scriptpubkeyman_legacy.h>

#include <cassert>
#include <map>
#include <memory>
#include <vector>

namespace wallet {

namespace {
//! Key birth times from a first block are set this much earlier, for the block-time drift.
constexpr int64_t KEY_BIRTH_MARGIN{7200};
//! Keys never seen in a block are dated from the block this far below the last processed one.
constexpr int KEY_BIRTH_FALLBACK_DEPTH{144};
} // namespace

// Which path signs depends on the managers present. If even one is a descriptor manager, its keys
// and those of its peers are pooled and a single pass over all inputs decides the result. Only a
// wallet without any lets each manager try in turn. The caller supplies the spent coins and must
// hold cs_wallet.
bool CWallet::SignTransaction(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                              std::map<int, bilingual_str>& input_errors, std::optional<CAmount>* total) const
{
    AssertLockHeld(cs_wallet);
    // One provider with every descriptor manager's keys for the spent scripts, so that an input whose
    // script needs keys of several managers is completed in the same pass.
    bool any_descriptor_manager{false};
    FlatSigningProvider merged;
    for (ScriptPubKeyMan* spk_man : GetAllScriptPubKeyMans()) {
        const auto* desc_man{dynamic_cast<const DescriptorScriptPubKeyMan*>(spk_man)};
        if (!desc_man) continue;
        any_descriptor_manager = true;
        for (const auto& [outpoint, coin] : coins) {
            // The provider is asked for per manager and per spent script, private keys included,
            // so two managers and three coins mean six lookups. A null result means there is
            // nothing to merge for that pair.
            if (std::unique_ptr<FlatSigningProvider> keys{desc_man->GetSigningProvider(coin.out.scriptPubKey, /*include_private=*/true)}) {
                merged.MergeFrom(std::move(*keys));
            }
        }
    }
    // This returns even when no key matched, so the loop below is never a fallback for a wallet
    // with descriptor managers.
    if (any_descriptor_manager) return SignAllInputs(tx, merged, coins, sighash, input_errors, total, OptInSigningEnabled());

    for (ScriptPubKeyMan* spk_man : GetAllScriptPubKeyMans()) {
        // The first manager to report success ends the search. Managers tried earlier have worked
        // on the same tx and input_errors.
        if (spk_man->SignTransaction(tx, coins, sighash, input_errors, total)) return true;
    }
    return false;
}

// Builds the coin map from the wallet's own records, then hands over to the overload above. It can
// therefore sign only when every input spends a transaction found in mapWallet.
bool CWallet::SignTransaction(CMutableTransaction& tx) const
{
    AssertLockHeld(cs_wallet);
    std::map<COutPoint, Coin> coins;
    for (const CTxIn& input : tx.vin) {
        const auto it{mapWallet.find(input.prevout.hash)};
        // An output index equal to the output count is already out of range: with two outputs, n =
        // 2 fails here. The return comes before any signing, so tx is still untouched.
        if (it == mapWallet.end() || input.prevout.n >= it->second.m_tx->vout.size()) return false;
        const CWalletTx& parent{it->second};
        const auto* confirmed{parent.state<TxStateConfirmed>()};
        // A parent that is not confirmed gets height 0.
        coins[input.prevout] = Coin{parent.m_tx->vout[input.prevout.n], confirmed ? confirmed->confirmed_block_height : 0,
                                    parent.IsCoinBase()};
    }
    std::map<int, bilingual_str> input_errors;
    // The per-input errors are dropped here; callers of this overload learn only whether signing
    // succeeded.
    return SignTransaction(tx, coins, /*sighash=*/0, input_errors);
}

// Works in stages: attach previous transactions, collect the spent outputs, let each manager fill
// or sign, then trim and verify. On an error return, complete is not written, and whatever was
// already added to psvt stays there.
std::optional<common::PSVTError> CWallet::FillPSVT(PartiallySignedTransaction& psvt, bool& complete, int sighash_type, bool sign,
                                                   bool vep32derivs, uint64_t* n_signed, bool finalize,
                                                   std::vector<bilingual_str>* warnings) const
{
    if (n_signed) *n_signed = 0;
    LOCK(cs_wallet);
    const CMutableTransaction& tx{*Assert(psvt.tx)};
    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        PSVTInput& input{psvt.inputs.at(i)};
        // Inputs that are finished, or that came with their previous transaction, keep what they
        // have.
        if (input.IsSigned() || input.non_witness_utxo) continue;
        if (const auto it{mapWallet.find(tx.vin[i].prevout.hash)}; it != mapWallet.end()) input.non_witness_utxo = it->second.m_tx;
    }

    std::vector<CTxOut> spent_outputs(tx.vin.size(), CTxOut{});
    std::vector<bool> have_output(tx.vin.size(), false);
    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        have_output[i] = psvt.GetInputUTXO(spent_outputs[i], i);
    }
    // The node is asked only when signing, and only for outputs that neither the PSVT nor the
    // wallet could supply. A wallet with no chain attached skips this.
    if (sign && m_chain) {
        std::map<COutPoint, Coin> coins;
        for (unsigned int i = 0; i < tx.vin.size(); ++i) {
            // An empty Coin serves as the query entry. One that still counts as spent after the
            // lookup was not found, and its input stays without an output.
            if (!have_output[i]) coins.emplace(tx.vin[i].prevout, Coin{});
        }
        if (!coins.empty()) m_chain->findCoins(coins);
        for (unsigned int i = 0; i < tx.vin.size(); ++i) {
            if (have_output[i]) continue;
            const Coin& coin{coins.at(tx.vin[i].prevout)};
            if (coin.IsSpent()) continue;
            spent_outputs[i] = coin.out;
            have_output[i] = true;
            psvt.inputs.at(i).witness_utxo = coin.out;
        }
    }
    const bool all_outputs{std::all_of(have_output.begin(), have_output.end(), [](bool have) { return have; })};
    // Signing without every spent output cannot complete: no manager is asked.
    if (sign && !all_outputs) return common::PSVTError::INPUTS_MISSING;

    PrecomputedTransactionData txdata;
    // The signature hash data needs the outputs of all inputs, so it is initialised with the full
    // set or not at all. The latter happens only when sign is false. spent_outputs is moved from
    // here and must not be read afterwards.
    if (all_outputs) txdata.Init(tx, std::move(spent_outputs), /*force=*/true);

    for (ScriptPubKeyMan* spk_man : GetAllScriptPubKeyMans()) {
        int signed_here{0};
        // The first manager to fail stops the loop; n_signed then holds the count from the
        // managers before it.
        if (const auto error{spk_man->FillPSVT(psvt, txdata, sighash_type, sign, vep32derivs, &signed_here, finalize, warnings)}) {
            return error;
        }
        if (n_signed) *n_signed += signed_here;
    }

    // Runs after the last manager, so that each of them could still read the full previous
    // transactions.
    RemoveUnneededPrevTransactions(psvt, sighash_type);
    complete = true;
    for (unsigned int i = 0; i < psvt.inputs.size(); ++i) {
        // One unsigned or invalid input makes the whole result false, while a PSVT without inputs
        // counts as complete.
        complete &= PSVTInputSignedAndVerified(psvt, i, &txdata);
    }
    return std::nullopt;
}

SigningResult CWallet::SignMessage(MessageSignatureFormat format, const std::string& message, const CTxDestination& dest,
                                   std::string& str_sig) const
{
    const CScript script{ScriptForDestination(dest)};
    SignatureData sigdata;
    // The manager list changes under cs_wallet, so it is walked holding it.
    LOCK(cs_wallet);
    for (const auto& [id, spk_man] : m_spk_managers) {
        // The first manager able to provide for the script decides: its result is returned even if
        // it is a failure, and later managers are not tried.
        if (spk_man->CanProvide(script, sigdata)) return spk_man->SignMessage(format, message, dest, str_sig);
    }
    return SigningResult::NO_PRIVATE_KEY;
}

util::Result<void> CWallet::DisplayAddress(const CTxDestination& dest)
{
    const CScript script{ScriptForDestination(dest)};
    LOCK(cs_wallet);
    for (ScriptPubKeyMan* spk_man : GetScriptPubKeyMansForScript(script)) {
        const auto* signer_man{dynamic_cast<const ExternalSignerScriptPubKeyMan*>(spk_man)};
        // Managers without an external signer are passed over. The first one with a signer gives
        // the final answer, success or error.
        if (!signer_man) continue;
        const ExternalSigner signer{ExternalSignerScriptPubKeyMan::RequireExternalSigner()};
        return signer_man->ShowAddressOnSigner(dest, signer);
    }
    return util::Error{_("There is no ScriptPubKeyManager for this address")};
}

// Searches the managers one by one, each under its own key lock, and stops at the first that has
// the key. Works for descriptor wallets only: the asserts stop the program otherwise.
std::optional<CKey> CWallet::GetKey(const CKeyID& keyid) const
{
    AssertLockHeld(cs_wallet);
    assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    for (ScriptPubKeyMan* spk_man : GetAllScriptPubKeyMans()) {
        const auto* desc_man{dynamic_cast<const DescriptorScriptPubKeyMan*>(spk_man)};
        assert(desc_man);
        LOCK(desc_man->cs_key_manager);
        if (std::optional<CKey> key{desc_man->GetKey(keyid)}) return key;
    }
    return std::nullopt;
}

std::set<CExtPubKey> CWallet::GetActiveHDPubKeys() const
{
    AssertLockHeld(cs_wallet);
    assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    std::set<CExtPubKey> result;
    for (ScriptPubKeyMan* spk_man : GetActiveScriptPubKeyMans()) {
        const auto* desc_man{dynamic_cast<const DescriptorScriptPubKeyMan*>(spk_man)};
        assert(desc_man);
        // The descriptor record is copied under the manager's lock, so the key extraction below
        // runs without it.
        WalletDescriptor desc{WITH_LOCK(desc_man->cs_key_manager, return desc_man->GetWalletDescriptor())};
        std::set<CPubKey> pubkeys;
        std::set<CExtPubKey> ext_pubs;
        desc.descriptor->GetPubKeys(pubkeys, ext_pubs);
        // Only extended keys are kept; plain public keys are discarded. A key shared by several
        // active descriptors appears once, as the result is a set.
        result.merge(ext_pubs);
    }
    return result;
}

// Dates keys in order of preference: the creation time in their metadata, then the earliest
// confirmed wallet transaction paying them, then the fallback block. Needs a legacy key manager,
// as asserted below.
void CWallet::GetKeyBirthTimes(std::map<CKeyID, int64_t>& key_birth) const
{
    AssertLockHeld(cs_wallet);
    using interfaces::FoundBlock;
    key_birth.clear();

    // The fallback first block of keys never seen in a confirmed transaction.
    const int last_height{GetLastBlockHeight()};
    // At a last height of 1000 the fallback is block 856; at 144 or lower it is block 0.
    TxStateConfirmed max_confirm{uint256{}, /*height=*/last_height > KEY_BIRTH_FALLBACK_DEPTH ? last_height - KEY_BIRTH_FALLBACK_DEPTH : 0,
                                 /*index=*/0};
    CHECK_NONFATAL(chain().findAncestorByHeight(GetLastBlockHash(), max_confirm.confirmed_block_height, FoundBlock().hash(max_confirm.confirmed_block_hash)));

    const LegacyDataSPKM* spk_man{GetLegacyDataSPKM()};
    assert(spk_man != nullptr);
    std::map<CKeyID, const TxStateConfirmed*> first_block;
    {
        LOCK(spk_man->cs_KeyStore);
        for (const auto& [keyid, metadata] : spk_man->mapKeyMetadata) {
            // A creation time of zero means unknown, so such a key is left for the block search.
            if (metadata.nCreateTime) key_birth[keyid] = metadata.nCreateTime;
        }
        for (const CKeyID& keyid : spk_man->GetKeys()) {
            // Every waiting key starts at the fallback, and the pointer to this local stays valid
            // until the function ends.
            if (key_birth.count(keyid) == 0) first_block[keyid] = &max_confirm;
        }
        if (first_block.empty()) return;

        // The earliest confirmed wallet transaction paying to each waiting key.
        for (const auto& [txid, wtx] : mapWallet) {
            const auto* confirmed{wtx.state<TxStateConfirmed>()};
            if (!confirmed) continue;
            for (const CTxOut& out : wtx.m_tx->vout) {
                for (const CKeyID& keyid : spk_man->KeyIdsOfScript(out.scriptPubKey, *spk_man)) {
                    const auto waiting{first_block.find(keyid)};
                    // Only a lower block replaces the current one. With the fallback at 856, a
                    // payment at height 500 is taken, while one at 900 leaves the key at 856.
                    if (waiting != first_block.end() && confirmed->confirmed_block_height < waiting->second->confirmed_block_height) {
                        // This points into a wallet record rather than copying it, which holds
                        // because cs_wallet stays locked until the end.
                        waiting->second = confirmed;
                    }
                }
            }
        }
    }

    // The node is asked for block times without the key store's lock.
    for (const auto& entry : first_block) {
        int64_t block_time;
        CHECK_NONFATAL(chain().findBlock(entry.second->confirmed_block_hash, FoundBlock().time(block_time)));
        // A block time of 1700007200 gives a birth time of 1700000000.
        key_birth[entry.first] = block_time - KEY_BIRTH_MARGIN;
    }
}

} // namespace wallet
