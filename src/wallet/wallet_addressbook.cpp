// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/wallet.h>

#include <addresstype.h>
#include <config/tarnwick-config.h>
#include <key_io.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <wallet/scriptpubkeyman_legacy.h>

namespace wallet {

// Keeps the wallet's address book (labels, purposes, used marks, receive requests) and its set of
// locked coins, both in memory and in the wallet database. Setters write the database record first
// and change m_address_book or m_locked_coins only once that succeeded, while the Load methods
// fill memory alone. Label changes then end in NotifyAddressBookChanged. Queries walk or search
// the same map, where an entry without a label counts as change. cs_wallet guards this state: some
// methods take it themselves, the others assert that the caller already holds it.
std::string PurposeToString(AddressPurpose purpose)
{
    // These texts go into the database through WriteAddressBookRecords, so changing one would
    // leave existing records with a text that PurposeFromString no longer recognises.
    switch (purpose) {
    case AddressPurpose::RECEIVE: return "receive";
    case AddressPurpose::SEND: return "send";
    case AddressPurpose::REFUND: return "refund";
    }
    // Only the three values exist; anything else is a programming error.
    AssertionFail(__FILE__, __LINE__, __func__, "known AddressPurpose");
}

// Reverses PurposeToString by trying each purpose in turn, so the spelling lives in one place. The
// match is exact: "refund" fails the first two comparisons and matches the third, while "Refund"
// gives nullopt. A new purpose must be added to this list as well as to the switch.
std::optional<AddressPurpose> PurposeFromString(std::string_view text)
{
    for (const AddressPurpose purpose : {AddressPurpose::RECEIVE, AddressPurpose::SEND, AddressPurpose::REFUND}) {
        if (text == PurposeToString(purpose)) return purpose;
    }
    return std::nullopt;
}

namespace {
/** Writes the "purpose" (only when given) and "name" records of an address-book entry; false, logged,
 *  when one fails. */
bool WriteAddressBookRecords(const CWallet& wallet, WalletBatch& batch, const CTxDestination& dest, const std::string& label,
                             const std::optional<AddressPurpose>& purpose)
{
    const std::string address{EncodeAddress(dest)};
    // The purpose is only written when given, so relabelling keeps the stored one.
    if (purpose && !batch.WritePurpose(address, PurposeToString(*purpose))) {
        wallet.WalletLogPrintf("Error: fail to write address book 'purpose' entry\n");
        return false;
    }
    if (!batch.WriteName(address, label)) {
        wallet.WalletLogPrintf("Error: fail to write address book 'name' entry\n");
        return false;
    }
    return true;
}
} // namespace

// Memory half of setting an entry, run by both setters after the records are stored. It copies
// what the notification needs into locals, so that cs_wallet is released before subscribers are
// called.
void CWallet::ApplyAddressBookEntry(const CTxDestination& dest, const std::string& label, const std::optional<AddressPurpose>& purpose)
{
    bool updated;
    bool is_mine;
    std::optional<AddressPurpose> entry_purpose;
    {
        LOCK(cs_wallet);
        const auto existing{m_address_book.find(dest)};
        // Must be read before the operator[] below, which creates a missing entry. An entry that
        // exists without a label, say one made by LoadAddressUsed, is reported as NEW when it gets
        // its first label and as UPDATED from then on.
        updated = existing != m_address_book.end() && existing->second.label.has_value();
        CAddressBookData& entry{m_address_book[dest]};
        entry.label = label;
        is_mine = IsMine(dest) != ISMINE_NO;
        // Without a given purpose the entry keeps its earlier one, matching the database, where
        // the purpose record is not rewritten either.
        if (purpose) entry.purpose = purpose;
        entry_purpose = entry.purpose;
    }
    // With no purpose given or remembered, one is derived for the notification only: RECEIVE for
    // an own address, SEND for a foreign one. The derived value is not put in the entry.
    const AddressPurpose shown{entry_purpose.value_or(is_mine ? AddressPurpose::RECEIVE : AddressPurpose::SEND)};
    NotifyAddressBookChanged(dest, label, is_mine, shown, updated ? ChangeType::UPDATED : ChangeType::NEW);
}

// Writes through the caller's batch, so any transaction around the two records is the caller's to
// open and commit.
bool CWallet::SetAddressBookWithDB(WalletBatch& batch, const CTxDestination& dest, const std::string& label,
                                   const std::optional<AddressPurpose>& purpose)
{
    // Stored first: memory never shows an entry that a restart would not find.
    if (!WITH_LOCK(cs_wallet, return WriteAddressBookRecords(*this, batch, dest, label, purpose))) return false;
    ApplyAddressBookEntry(dest, label, purpose);
    return true;
}

bool CWallet::SetAddressBook(const CTxDestination& dest, const std::string& label, const std::optional<AddressPurpose>& purpose)
{
    // One transaction, so that no purpose is stored without its name (and it costs one sync, not two).
    const bool stored{WITH_LOCK(cs_wallet, return RunWithinTxn(GetDatabase(), "address book entry", [&](WalletBatch& batch) {
        return WriteAddressBookRecords(*this, batch, dest, label, purpose);
    }))};
    if (!stored) return false;
    ApplyAddressBookEntry(dest, label, purpose);
    return true;
}

// Erases the stored records first and the map entry last, so an early return on a failed erase
// leaves the entry in memory. Own addresses are refused before anything is touched.
bool CWallet::DelAddressBookWithDB(WalletBatch& batch, const CTxDestination& dest)
{
    const std::string address{EncodeAddress(dest)};
    {
        LOCK(cs_wallet);
        // Own entries carry labels and requests the user relies on to recognise payments.
        if (IsMine(dest) != ISMINE_NO) {
            WalletLogPrintf("%s called with IsMine address, NOT SUPPORTED. Please report this bug! %s\n", "DelAddressBookWithDB", PACKAGE_BUGREPORT);
            return false;
        }
        if (!batch.EraseAddressData(dest)) {
            WalletLogPrintf("Error: cannot erase address book entry data\n");
            return false;
        }
        if (!batch.ErasePurpose(address)) {
            WalletLogPrintf("Error: cannot erase address book entry purpose\n");
            return false;
        }
        if (!batch.EraseName(address)) {
            WalletLogPrintf("Error: cannot erase address book entry name\n");
            return false;
        }
        m_address_book.erase(dest);
    }
    // Sent after the lock's scope has ended. is_mine can be a constant because own addresses have
    // already returned above.
    NotifyAddressBookChanged(dest, "", /*is_mine=*/false, AddressPurpose::SEND, ChangeType::DELETED);
    return true;
}

// Runs the three erases of DelAddressBookWithDB in one transaction.
bool CWallet::DelAddressBook(const CTxDestination& dest)
{
    return RunWithinTxn(GetDatabase(), "address book entry removal",
                        [&](WalletBatch& batch) { return DelAddressBookWithDB(batch, dest); });
}

// Returns a pointer into m_address_book, or nullptr when nothing is found. It is valid only while
// the entry stays in the map, so use it under the same hold of cs_wallet.
const CAddressBookData* CWallet::FindAddressBookEntry(const CTxDestination& dest, bool allow_change) const
{
    AssertLockHeld(cs_wallet);
    const auto it{m_address_book.find(dest)};
    if (it == m_address_book.end()) return nullptr;
    // No label means change, so such an entry is hidden unless the caller asks for it.
    if (!allow_change && !it->second.label) return nullptr;
    return &it->second;
}

void CWallet::VisitAddrBookEntries(const ListAddrBookFunc& func) const
{
    AssertLockHeld(cs_wallet);
    for (const auto& [dest, entry] : m_address_book) {
        // The third argument is true when the entry has no label, since the fallback text alone
        // would not tell the callback that.
        func(dest, entry.label.value_or(""), !entry.label.has_value(), entry.purpose);
    }
}

std::set<std::string> CWallet::ListAddrBookLabels(const std::optional<AddressPurpose>& purpose) const
{
    AssertLockHeld(cs_wallet);
    std::set<std::string> labels;
    for (const auto& [dest, entry] : m_address_book) {
        if (!entry.label) continue;
        // An entry with no stored purpose differs from every requested one, so it is left out
        // whenever a purpose is given.
        if (purpose && entry.purpose != purpose) continue;
        labels.insert(*entry.label);
    }
    return labels;
}

// Lets a label that is not valid UTF-8 be found by the text shown for it. A stored 'a' plus one
// invalid byte is 2 bytes, and the given 'a' plus U+FFFD is 4: the size test passes, the stored
// label is invalid, and its replaced form equals the given one. Valid stored labels match only
// exactly.
bool LabelMatches(const std::string& stored, const std::string& given)
{
    if (stored == given) return true;
    // A U+FFFD takes three bytes where the byte it stands for took one.
    return given.size() > stored.size() && !IsValidUtf8(stored) && Utf8WithReplacements(stored) == given;
}

std::vector<CTxDestination> CWallet::ListAddrBookAddresses(const std::optional<AddrBookFilter>& filter) const
{
    AssertLockHeld(cs_wallet);
    // No filter behaves as a default-constructed AddrBookFilter.
    const AddrBookFilter used_filter{filter.value_or(AddrBookFilter{})};
    std::vector<CTxDestination> result;
    for (const auto& [dest, entry] : m_address_book) {
        if (used_filter.ignore_change && !entry.label) continue;
        if (used_filter.only_label && !LabelMatches(entry.label.value_or(""), *used_filter.only_label)) continue;
        result.push_back(dest);
    }
    return result;
}

bool CWallet::IsAddressUsed(const CTxDestination& dest) const
{
    AssertLockHeld(cs_wallet);
    const auto it{m_address_book.find(dest)};
    return it != m_address_book.end() && it->second.used;
}

// Tells whether the script's own address, or another form of the same legacy key, is marked used.
// If key K was marked as PKHash and the script is its witness form, the direct lookup fails, but
// the last test in the loop finds the mark.
bool CWallet::IsScriptDestinationUsed(const CScript& script) const
{
    AssertLockHeld(cs_wallet);
    CTxDestination dest;
    if (!ExtractDestination(script, dest)) return false;
    if (IsAddressUsed(dest)) return true;
    // A legacy key could have been paid in any of its forms; spending one marks only that form.
    if (const LegacyScriptPubKeyMan* legacy{GetLegacyScriptPubKeyMan()}) {
        for (const CKeyID& keyid : legacy->KeyIdsOfScript(script, *legacy)) {
            const WitnessV0KeyHash witness_form{keyid};
            if (IsAddressUsed(witness_form)) return true;
            if (IsAddressUsed(ScriptHash{ScriptForDestination(witness_form)})) return true;
            if (IsAddressUsed(PKHash{keyid})) return true;
        }
    }
    return false;
}

void CWallet::LoadAddressUsed(const CTxDestination& dest)
{
    AssertLockHeld(cs_wallet);
    // operator[] creates the entry when the address is unknown. It then has no label, so the
    // listings treat it as change until one is set.
    m_address_book[dest].used = true;
}

bool CWallet::FindScriptUsage(const std::set<CScript>& scripts, const ScriptUsageCallback& callback) const
{
    AssertLockHeld(cs_wallet);
    // The paid-to marks answer for scripts never paid without walking the transactions.
    const bool any_paid{std::any_of(scripts.begin(), scripts.end(), [&](const CScript& script) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet) {
        CTxDestination dest;
        if (!ExtractDestination(script, dest)) return false;
        const auto it{m_address_book.find(dest)};
        return it != m_address_book.end() && it->second.paid_to;
    })};
    if (!any_paid) return false;
    // A caller without a callback wants only yes or no, so the marks settle it without a look at
    // mapWallet.
    if (std::holds_alternative<std::monostate>(callback)) return true;

    bool found{false};
    for (const auto& [txid, wtx] : mapWallet) {
        const std::vector<CTxOut>& outputs{wtx.m_tx->vout};
        for (uint32_t i = 0; i < outputs.size(); ++i) {
            if (scripts.count(outputs[i].scriptPubKey) == 0) continue;
            found = true;
            if (const auto* per_tx{std::get_if<std::function<void(const CWalletTx&)>>(&callback)}) {
                (*per_tx)(wtx);
                // This callback takes whole transactions, so one matching output is enough. If
                // outputs 0 and 2 both match, it is called once, whereas the per-output callback
                // below is called with 0 and again with 2.
                break;
            }
            std::get<std::function<void(const CWalletTx&, uint32_t)>>(callback)(wtx, i);
        }
    }
    return found;
}

bool CWallet::SetAddressReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id, const std::string& request)
{
    AssertLockHeld(cs_wallet);
    if (!batch.WriteAddressReceiveRequest(dest, id, request)) return false;
    m_address_book[dest].receive_requests[id] = request;
    return true;
}

bool CWallet::EraseAddressReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id)
{
    AssertLockHeld(cs_wallet);
    if (!batch.EraseAddressReceiveRequest(dest, id)) return false;
    m_address_book[dest].receive_requests.erase(id);
    return true;
}

void CWallet::LoadAddressReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& request)
{
    AssertLockHeld(cs_wallet);
    m_address_book[dest].receive_requests[id] = request;
}

std::vector<std::string> CWallet::ListAddressReceiveRequests() const
{
    AssertLockHeld(cs_wallet);
    std::vector<std::string> requests;
    for (const auto& [dest, entry] : m_address_book) {
        for (const auto& [id, request] : entry.receive_requests) requests.push_back(request);
    }
    return requests;
}

// Without a batch the lock is held in memory only and no record is written.
bool CWallet::LockCoin(const COutPoint& output, WalletBatch* batch)
{
    AssertLockHeld(cs_wallet);
    // Stored first, so that a lock shown as persistent is one a restart finds.
    if (batch != nullptr && !batch->WriteLockedUTXO(output)) return false;
    m_locked_coins.insert(output);
    return true;
}

bool CWallet::UnlockCoin(const COutPoint& output, WalletBatch* batch)
{
    AssertLockHeld(cs_wallet);
    // Unlocking a coin that is not locked succeeds without touching the database.
    if (m_locked_coins.count(output) == 0) return true;
    // A lock whose record stays would come back at the next start: it stays in memory too.
    if (batch != nullptr && !batch->EraseLockedUTXO(output)) return false;
    m_locked_coins.erase(output);
    return true;
}

// Tries every lock even after a failure. Those whose record could not be erased stay locked, and
// the result is then false.
bool CWallet::UnlockAllCoins()
{
    AssertLockHeld(cs_wallet);
    WalletBatch batch{GetDatabase()};
    bool success{true};
    for (auto it{m_locked_coins.begin()}; it != m_locked_coins.end();) {
        if (batch.EraseLockedUTXO(*it)) {
            // erase returns the next position, because the erased iterator can no longer be
            // advanced.
            it = m_locked_coins.erase(it);
        } else {
            success = false;
            ++it;
        }
    }
    return success;
}

bool CWallet::IsLockedCoin(const COutPoint& output) const
{
    AssertLockHeld(cs_wallet);
    return m_locked_coins.count(output) > 0;
}

void CWallet::ListLockedCoins(std::vector<COutPoint>& outputs) const
{
    AssertLockHeld(cs_wallet);
    // Appends, so whatever the caller already has in the vector is kept.
    outputs.insert(outputs.end(), m_locked_coins.begin(), m_locked_coins.end());
}

} // namespace wallet
