// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <univalue/univalue.h>

#include <array>
#include <string>

namespace {
/** Bytes that end a run written as it stands: those written as escapes, and the first byte of every
 *  multi-byte sequence, which is checked to be UTF-8. */
constexpr std::array<bool, 256> WRITE_STOP{[] {
    std::array<bool, 256> stop{};
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    for (int c = 0x7f; c < 0x100; ++c) stop[c] = true;
    stop['"'] = true;
    stop['\\'] = true;
    return stop;
}()};

void AppendQuoted(std::string& out, std::string_view s)
{
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        // Copy the run of bytes that need no escape in one go.
        size_t run = i;
        while (run < s.size()) {
            const unsigned char b = static_cast<unsigned char>(s[run]);
            if (!WRITE_STOP[b]) {
                ++run;
                continue;
            }
            if (b < 0x80) break;
            const size_t len{Utf8SequenceLength(s.substr(run))};
            if (len == 0) break;
            run += len;
        }
        out.append(s.data() + i, run - i);
        if (run == s.size()) break;
        const unsigned char c = static_cast<unsigned char>(s[run]);
        if (c >= 0x80) {
            // Text stored before text was checked: each byte that fits no sequence is written as
            // U+FFFD, so that the answer is UTF-8 and says where the text was damaged.
            out += "\xEF\xBF\xBD";
            i = run + 1;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 0xf];
        }
        i = run + 1;
    }
    out += '"';
}
} // namespace

std::string JsonQuoteString(std::string_view s)
{
    std::string out;
    out.reserve(s.size() + 2);
    AppendQuoted(out, s);
    return out;
}

std::string UniValue::write(unsigned int pretty_indent, unsigned int indent_level) const
{
    std::string out;
    writeTo(out, pretty_indent, indent_level);
    return out;
}

void UniValue::writeTo(std::string& out, unsigned int pretty_indent, unsigned int indent_level) const
{
    if (m_unread) {
        // Compact text is written as it came; indented output needs the members.
        if (pretty_indent == 0) {
            out += val;
            return;
        }
        ReadMembers();
    }
    const unsigned int level = indent_level == 0 ? 1 : indent_level;
    switch (typ) {
    case VNULL:
        out += "null";
        return;
    case VBOOL:
        out += val == "1" ? "true" : "false";
        return;
    case VNUM:
        out += val;
        return;
    case VSTR:
        AppendQuoted(out, val);
        return;
    case VOBJ:
    case VARR:
        break;
    }
    const bool is_obj = typ == VOBJ;
    out += is_obj ? '{' : '[';
    if (pretty_indent) out += '\n';
    for (size_t i = 0; i < values.size(); ++i) {
        if (pretty_indent) out.append(static_cast<size_t>(pretty_indent) * level, ' ');
        if (is_obj) {
            AppendQuoted(out, keys[i]);
            out += ':';
            if (pretty_indent) out += ' ';
        }
        values[i].writeTo(out, pretty_indent, level + 1);
        if (i + 1 < values.size()) out += ',';
        if (pretty_indent) out += '\n';
    }
    if (pretty_indent) out.append(static_cast<size_t>(pretty_indent) * (level - 1), ' ');
    out += is_obj ? '}' : ']';
}
