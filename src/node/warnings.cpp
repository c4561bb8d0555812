// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/warnings.h>

#include <common/interface_ui.h>
#include <logging.h>
#include <tinyformat.h>
#include <univalue/univalue.h>

#include <utility>

namespace node {
bool Warnings::SetWarning(WarningId id, bilingual_str message, bool update)
{
    bool changed{false};
    {
        LOCK(m_mutex);
        if (update) {
            bilingual_str& entry = m_entries[id];
            // Only the untranslated text is compared, so setting the same text again leaves the
            // entry alone and raises no signal.
            if (entry.original != message.original) {
                entry = std::move(message);
                changed = true;
            }
        } else {
            // When the id is already present, try_emplace keeps the old text and its second member
            // is false.
            changed = m_entries.try_emplace(id, std::move(message)).second;
        }
    }
    // Signalled without the lock, so that listeners may read the registry.
    if (changed) g_ui_notifier.AlertChanged();
    return changed;
}

bool Warnings::UnsetWarning(WarningId id)
{
    // The lock is released at the end of this statement, before listeners are signalled.
    const bool removed{WITH_LOCK(m_mutex, return m_entries.erase(id) > 0)};
    if (removed) g_ui_notifier.AlertChanged();
    return removed;
}

std::vector<bilingual_str> Warnings::AllMessages() const
{
    LOCK(m_mutex);
    std::vector<bilingual_str> messages;
    messages.reserve(m_entries.size());
    for (const auto& [id, message] : m_entries) messages.push_back(message);
    return messages;
}

// AllMessages takes the lock itself, so it must not be held here; the formatting then works on a
// copy. With no warnings the result is an empty string or an empty array.
UniValue Warnings::ListMessages(bool joined) const
{
    const std::vector<bilingual_str> messages{AllMessages()};
    if (joined) {
        std::string text;
        for (size_t i = 0; i < messages.size(); ++i) {
            if (i > 0) text += "\n";
            text += messages[i].original;
        }
        return UniValue{text};
    }
    UniValue list{UniValue::VARR};
    for (const bilingual_str& message : messages) list.push_back(message.original);
    return list;
}

void UpdateStallWarning(Warnings& warnings, int64_t seconds)
{
    // Exactly 2160 seconds still clears the warning; 2161 sets it, and the division gives 36
    // minutes.
    if (seconds <= 2160) {
        warnings.UnsetWarning(WarningKind::TipStalled);
        return;
    }
    const int64_t minutes{seconds / 60};
    const std::string text{strprintf("Tarnwick node: tip has stood still for %d minutes", minutes)};
    // The text changes only when the whole minute does, so frequent calls log at most once per
    // minute value: 2161 and 2219 both read 36, 2220 reads 37.
    if (warnings.SetWarning(WarningKind::TipStalled, Untranslated(text), /*update=*/true)) {
        LogWarning("%s\n", text);
    }
}
} // namespace node
