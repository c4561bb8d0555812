// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/key_dump.h>

#include <addresstype.h>
#include <clientversion.h>
#include <crypto/cleanse.h>
#include <key_io.h>
#include <outputtype.h>
#include <pubkey.h>
#include <script/keyorigin.h>
#include <support/allocators/secure.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/fs_helpers.h>
#include <util/keypath.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>

namespace wallet {

// Turns a legacy wallet's keys and scripts into dump text and reads such text back. Writing sorts
// the keys by birth time, joins each encoded secret to the role, addresses and HD fields that
// DescribeKey gathers, and hands the text to the writer piece by piece. Reading takes one line at
// a time and adds what it finds to the caller's KeyDumpContents. Both directions share the field
// layout and label escaping, so a change to one must be matched in the other.
std::string EscapeDumpLabel(std::string_view label)
{
    std::string out;
    out.reserve(label.size());
    for (const char c : label) {
        const auto byte{static_cast<unsigned char>(c)};
        // The escape sign itself is escaped too, or a label that already holds "%41" would read
        // back as "A". For example, "50% off" becomes "50%25%20off".
        if (byte <= 0x20 || byte >= 0x80 || byte == '%') {
            out += strprintf("%%%02x", byte);
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

/** The nibble a byte stands for in an escape: its hex value for a hex digit; other bytes give what
 *  the same arithmetic makes of them (the byte read as a signed 8-bit number). */
int EscapeNibble(char c)
{
    const int value{static_cast<signed char>(c)};
    // Bit 6 is set in ASCII letters and clear in digits, so it adds the 9 that letters need: 'a'
    // (0x61) gives 1 + 9 = 10, and '7' (0x37) gives 7 + 0.
    return (value & 15) + 9 * (value >> 6);
}

/** The fields of a line split at every single space (two spaces give an empty field between them). */
std::vector<std::string_view> SplitDumpFields(std::string_view line)
{
    // The views point into the caller's line and are valid only as long as its storage. The result
    // holds at least one field, even for an empty line.
    std::vector<std::string_view> fields;
    size_t start{0};
    while (true) {
        const size_t space{line.find(' ', start)};
        if (space == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, space - start));
        start = space + 1;
    }
}

int64_t DumpFieldTime(std::string_view field)
{
    // A time that does not parse becomes 0, so a bad time field does not lose the key or script on
    // that line.
    return ParseIsoDateTime(field).value_or(0);
}

/** The key of a secret-key field, invalid when the field is none; the field's copy is wiped. */
CKey DecodeDumpSecret(std::string_view field)
{
    std::string text{field};
    CKey key{DecodeSecret(text)};
    CleanseMemory(text.data(), text.size());
    return key;
}

} // namespace

std::string UnescapeDumpLabel(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // For "%c3" the nibbles 12 and 3 make 12 * 16 | 3 = 195, one byte. The bound keeps both
        // reads inside the text, so "%4" at the end is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(static_cast<unsigned char>(EscapeNibble(text[i + 1]) * 16 | EscapeNibble(text[i + 2])));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

void ReadKeyDumpLine(std::string_view line, KeyDumpContents& contents)
{
    // This comes before the empty check, so a line holding only a carriage return counts as empty.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') return;
    const std::vector<std::string_view> fields{SplitDumpFields(line)};
    // Both kinds of line read fields[1] as their time, so two fields are the minimum.
    if (fields.size() < 2) return;

    // The secret key is tried before hex, so a first field that decodes to a valid key is never
    // stored as a script.
    CKey key{DecodeDumpSecret(fields[0])};
    if (key.IsValid()) {
        DumpedKey& entry{contents.keys.emplace_back()};
        entry.key = std::move(key);
        entry.time = DumpFieldTime(fields[1]);
        for (size_t i = 2; i < fields.size(); ++i) {
            const std::string_view field{fields[i]};
            // The writer puts the address list after a separate "#" field; stopping here keeps
            // that text from being taken as a role or label.
            if (field.starts_with('#')) break;
            // When a line has several of these fields, the last one decides has_label. Fields
            // matched by neither branch, such as "hdkeypath=", are ignored.
            if (field == "change=1" || field == "reserve=1") {
                entry.has_label = false;
            } else if (field.starts_with("label=")) {
                entry.label = UnescapeDumpLabel(field.substr(6));
                entry.has_label = true;
            }
        }
        contents.lowest_time = std::min(contents.lowest_time, entry.time);
        return;
    }
    // Hex alone makes this a script line; the "script=1" field that the writer adds is not
    // checked.
    if (IsHex(fields[0])) {
        const std::vector<unsigned char> bytes{ParseHex(fields[0])};
        DumpedScript& entry{contents.scripts.emplace_back()};
        entry.script = CScript(bytes.begin(), bytes.end());
        entry.time = DumpFieldTime(fields[1]);
        if (entry.time > 0) contents.lowest_time = std::min(contents.lowest_time, entry.time);
    }
}

namespace {

/** Writes text (which may hold secrets) through out and wipes it. */
bool WriteDumpText(NewFileWriter& out, SecureString& text)
{
    const bool ok{out.Write(std::string_view{text.data(), text.size()})};
    // The buffer is emptied even when the write failed, so the next line starts fresh and the
    // failed text is not sent again.
    text.clear();
    return ok;
}

/** The role field, address list and optional HD fields of one key, from its metadata, the key pool,
 *  the HD chain and the address book. */
struct KeyLineFields {
    std::string role;
    std::string addresses;
    std::optional<std::string> keypath;
    std::optional<std::string> seed_id;
};

KeyLineFields DescribeKey(const CWallet& wallet, const LegacyScriptPubKeyMan& manager, const CKeyID& keyid, const CPubKey& pubkey)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet, manager.cs_KeyStore)
{
    KeyLineFields fields;
    std::optional<std::string> label;
    for (const CTxDestination& dest : AllDestinationsForKey(pubkey)) {
        const CAddressBookData* entry{wallet.FindAddressBookEntry(dest)};
        if (entry == nullptr) continue;
        if (!fields.addresses.empty()) fields.addresses += ',';
        fields.addresses += EncodeAddress(dest);
        // Each address with an entry joins the list, but only one label fits the line: the last
        // one found.
        label = *entry->label;
    }
    if (!label.has_value()) {
        // An unlabelled key shows its address of the wallet's default type instead.
        const CTxDestination dest{GetDestinationForKey(pubkey, wallet.m_default_address_type)};
        if (!std::holds_alternative<CNoDestination>(dest)) fields.addresses = EncodeAddress(dest);
    }

    const auto meta_it{manager.mapKeyMetadata.find(keyid)};
    // A key without metadata gets a default record, so the checks below need no separate case for
    // it.
    const CKeyMetadata metadata{meta_it != manager.mapKeyMetadata.end() ? meta_it->second : CKeyMetadata{}};
    // The first match wins, so the order matters: a labelled key in the pool is written as
    // "label=", not "reserve=1". "change=1" is what remains when nothing else applies.
    if (label.has_value()) {
        fields.role = "label=" + EscapeDumpLabel(*label);
    } else if (keyid == manager.GetHDChain().seed_id) {
        fields.role = "hdseed=1";
    } else if (manager.IsKeyInPool(keyid)) {
        fields.role = "reserve=1";
    } else if (metadata.hdKeypath == "s") {
        fields.role = "inactivehdseed=1";
    } else {
        fields.role = "change=1";
    }
    if (metadata.has_key_origin) {
        fields.keypath = WriteHdKeypath(metadata.key_origin.path, /*apostrophe=*/true);
        // A seed's own metadata names itself as its seed; that adds nothing.
        if (!metadata.hd_seed_id.IsNull() && !(metadata.hdKeypath == "s" && metadata.hd_seed_id == keyid)) {
            fields.seed_id = metadata.hd_seed_id.ToString();
        }
    }
    return fields;
}

} // namespace

bool WriteKeyDump(const CWallet& wallet, const LegacyScriptPubKeyMan& manager, int64_t block_time, NewFileWriter& out)
{
    std::map<CKeyID, int64_t> birth_times;
    wallet.GetKeyBirthTimes(birth_times);

    // Held until the function returns, across the file writes too, because DescribeKey requires it
    // for every key.
    LOCK(manager.cs_KeyStore);
    const std::set<CScriptID> script_ids{manager.GetCScripts()};
    std::vector<std::pair<int64_t, CKeyID>> keys;
    keys.reserve(birth_times.size());
    // The time goes first in the pair because pairs sort by their first member; the key id only
    // breaks ties, which gives equal times a fixed order.
    for (const auto& [keyid, time] : birth_times) keys.emplace_back(time, keyid);
    birth_times.clear();
    std::sort(keys.begin(), keys.end());

    SecureString text;
    text += strprintf("# Wallet dump created by %s %s\n", CLIENT_NAME, FullVersionString());
    text += strprintf("# * Created on %s\n", FormatIsoDateTime(GetTime()));
    text += strprintf("# * Best block at time of backup was %i (%s),\n", wallet.GetLastBlockHeight(), wallet.GetLastBlockHash().ToString());
    text += strprintf("#   mined on %s\n", FormatIsoDateTime(block_time));
    text += "\n";

    const CKeyID& seed_id{manager.GetHDChain().seed_id};
    CKey seed;
    if (!seed_id.IsNull() && manager.GetKey(seed_id, seed)) {
        CExtKey master;
        master.FromSeed(std::as_bytes(std::span{seed.begin(), seed.size()}));
        std::string encoded{EncodeExtendedKey(master)};
        // The leading "#" makes this a comment line, so ReadKeyDumpLine skips it; keys are read
        // back from their own lines only.
        text += "# extended private masterkey: ";
        text.append(encoded.data(), encoded.size());
        text += "\n\n";
        CleanseMemory(encoded.data(), encoded.size());
    }
    bool ok{WriteDumpText(out, text)};

    for (const auto& [time, keyid] : keys) {
        CKey key;
        if (!manager.GetKey(keyid, key)) continue;
        const KeyLineFields fields{DescribeKey(wallet, manager, keyid, key.GetPubKey())};
        // The encoded secret is an ordinary string, so it is cleansed as soon as it has been
        // appended to the SecureString.
        std::string secret{EncodeSecret(key)};
        text.append(secret.data(), secret.size());
        CleanseMemory(secret.data(), secret.size());
        text += strprintf(" %s %s", FormatIsoDateTime(time), fields.role);
        if (fields.keypath) text += " hdkeypath=" + *fields.keypath;
        if (fields.seed_id) text += " hdseedid=" + *fields.seed_id;
        // The space before "#" makes it a field of its own, which is where the reader stops
        // looking for roles and labels.
        text += strprintf(" # addr=%s\n", fields.addresses);
        // The write stands left of && so that it runs even after an earlier failure; otherwise the
        // buffer would not be emptied and would grow with each key. One failure keeps ok false to
        // the end.
        ok = WriteDumpText(out, text) && ok;
    }
    // This empty line stays in the buffer and goes out with the script lines and the footer in the
    // single write at the end.
    text += "\n";
    for (const CScriptID& script_id : script_ids) {
        CScript script;
        if (!manager.GetCScript(script_id, script)) continue;
        const auto meta_it{manager.mapScriptMetadata.find(script_id)};
        // A script without metadata gets "0" as its time. The field must still be present, since
        // the reader skips lines with fewer than two fields.
        const std::string created{meta_it != manager.mapScriptMetadata.end() ? FormatIsoDateTime(meta_it->second.nCreateTime) : "0"};
        text += strprintf("%s %s script=1 # addr=%s\n", HexStr(script), created, EncodeAddress(ScriptHash(script_id)));
    }
    text += "\n# End of dump\n";
    return WriteDumpText(out, text) && ok;
}

} // namespace wallet
