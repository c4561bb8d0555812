// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_COINCONTROL_H
#define TARNWICK_WALLET_COINCONTROL_H

#include <addresstype.h>
#include <common/messages.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/signingprovider.h>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace wallet {

/** Least depth of a listed coin by default. */
static constexpr int DEFAULT_MIN_DEPTH{0};
/** Greatest depth of a listed coin by default. */
static constexpr int DEFAULT_MAX_DEPTH{9999999};

/**
 * What the caller fixed about one input it requires: each field is absent until set. An input with an
 * output is one the wallet does not know (an external input).
 */
class PreselectedInput
{
private:
    std::optional<CTxOut> m_txout;
    //! Weight of the signed input, overriding any estimate.
    std::optional<int64_t> m_weight;
    std::optional<uint32_t> m_sequence;
    std::optional<CScript> m_script_sig;
    std::optional<CScriptWitness> m_script_witness;
    //! Order of selection; inputs with a position come first in the new transaction.
    std::optional<unsigned int> m_position;

public:
    void SetTxOut(const CTxOut& txout) { m_txout = txout; }
    bool HasTxOut() const { return m_txout.has_value(); }
    /** The stored output; calling it without one is a broken invariant and aborts. */
    CTxOut GetTxOut() const;

    void SetInputWeight(int64_t weight) { m_weight = weight; }
    std::optional<int64_t> GetInputWeight() const { return m_weight; }

    void SetSequence(uint32_t sequence) { m_sequence = sequence; }
    std::optional<uint32_t> GetSequence() const { return m_sequence; }

    void SetScriptSig(const CScript& script) { m_script_sig = script; }
    void SetScriptWitness(const CScriptWitness& witness) { m_script_witness = witness; }
    /** A scriptSig or a witness is set. */
    bool HasScripts() const { return m_script_sig.has_value() || m_script_witness.has_value(); }
    std::pair<std::optional<CScript>, std::optional<CScriptWitness>> GetScripts() const { return {m_script_sig, m_script_witness}; }

    void SetPosition(unsigned int position) { m_position = position; }
    std::optional<unsigned int> GetPosition() const { return m_position; }
};

/**
 * The options of one transaction build: change, fee, which coins may and which must be spent, and the
 * version, lock time and weight cap of the result. A plain value: no lock, never shared between
 * threads; copies carry every field, the preselected inputs and the selection counter included.
 */
class CCoinControl
{
public:
    //! Where change goes; the no-destination value makes the build reserve a change address.
    CTxDestination m_change_destination;
    //! Type of the change address to reserve; ignored when a change destination is set.
    std::optional<OutputType> m_change_type;
    //! Coins of untrusted unconfirmed transactions may be spent.
    bool m_include_unsafe{false};
    //! Only segwit and ML-DSA outputs are listed as available.
    bool m_segwit_inputs_only{false};
    //! Selection may add wallet coins beyond the preselected inputs.
    bool m_add_inputs{true};
    //! Solvable watch-only outputs may be spent (sized with maximal signatures).
    bool m_include_watching{false};
    //! With m_fee_rate set, that rate is used unchanged, without floors.
    bool m_override_fee_rate{false};
    std::optional<CFeeRate> m_fee_rate;
    //! Confirmation target for fee estimation, overriding the wallet's.
    std::optional<unsigned int> m_conf_target;
    //! Whether inputs signal replaceability, overriding the wallet's.
    std::optional<bool> m_replaceable;
    //! Outputs to one script are spent all together or not at all; from -avoidpartialspends.
    bool m_avoid_partial_spends;
    //! In an avoid-reuse wallet, outputs to already spent-from destinations are not listed.
    bool m_avoid_reuse{false};
    FeeEstimateMode m_estimate_mode{FeeEstimateMode::UNSET};
    int m_min_conf{DEFAULT_MIN_DEPTH};
    int m_max_conf{DEFAULT_MAX_DEPTH};
    //! Keys, scripts and descriptors for sizing inputs the wallet does not own.
    FlatSigningProvider m_solving_data;
    //! Lock time of the new transaction; when set, no anti-fee-sniping.
    std::optional<uint32_t> m_locktime;
    //! Version of the new transaction; absent keeps the default.
    std::optional<uint32_t> m_version;
    //! Weight cap of the new transaction; absent means the standard limit.
    std::optional<int> m_max_tx_weight;

    /** The defaults; m_avoid_partial_spends is read from the process's -avoidpartialspends. */
    CCoinControl();

    bool HasSelected() const { return !m_selected.empty(); }
    bool IsSelected(const COutPoint& outpoint) const { return m_selected.contains(outpoint); }
    /** Preselected with a recorded output. */
    bool IsExternalSelected(const COutPoint& outpoint) const;
    std::optional<CTxOut> GetExternalOutput(const COutPoint& outpoint) const;
    /**
     * The entry of outpoint (created empty when absent), moved to the next selection position; the
     * caller sets its other fields through the reference, valid until the entry is removed.
     */
    PreselectedInput& Select(const COutPoint& outpoint);
    void UnSelect(const COutPoint& outpoint) { m_selected.erase(outpoint); }
    /** Removes every entry; the selection counter keeps counting. */
    void UnSelectAll() { m_selected.clear(); }
    /** The preselected outpoints in outpoint order. */
    std::vector<COutPoint> ListSelected() const;
    /** Records the signed weight of outpoint's input, creating an entry without a position if needed. */
    void SetInputWeight(const COutPoint& outpoint, int64_t weight);
    std::optional<int64_t> GetInputWeight(const COutPoint& outpoint) const;
    std::optional<uint32_t> GetSequence(const COutPoint& outpoint) const;
    /** The required scriptSig and witness; both absent without an entry. */
    std::pair<std::optional<CScript>, std::optional<CScriptWitness>> GetScripts(const COutPoint& outpoint) const;
    /** Some input was selected through Select. */
    bool HasSelectedOrder() const { return m_selection_counter > 0; }
    std::optional<unsigned int> GetSelectionPos(const COutPoint& outpoint) const;

private:
    //! The preselected inputs.
    std::map<COutPoint, PreselectedInput> m_selected;
    //! Position the next Select gives.
    unsigned int m_selection_counter{0};

    /** The entry of outpoint, or null. */
    const PreselectedInput* Find(const COutPoint& outpoint) const;
};

} // namespace wallet

#endif // TARNWICK_WALLET_COINCONTROL_H
