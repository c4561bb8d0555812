// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <univalue/univalue.h>

#include <cstdint>
#include <string>
#include <string_view>

/** Recursive-descent JSON reader (RFC 8259). Nesting is bounded, so the recursion is too. */
class UniValueParser
{
public:
    explicit UniValueParser(std::string_view text) : m_text{text} {}

    bool ParseDocument(UniValue& out)
    {
        SkipSpace();
        if (!ParseValue(out, 0)) return false;
        SkipSpace();
        return m_pos == m_text.size();
    }

private:
    std::string_view m_text;
    size_t m_pos{0};

    bool AtEnd() const { return m_pos >= m_text.size(); }
    char Peek() const { return m_text[m_pos]; }

    void SkipSpace()
    {
        while (!AtEnd()) {
            const char c = Peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++m_pos;
        }
    }

    bool Consume(char c)
    {
        if (AtEnd() || Peek() != c) return false;
        ++m_pos;
        return true;
    }

    bool ConsumeWord(std::string_view word)
    {
        if (m_text.substr(m_pos, word.size()) != word) return false;
        m_pos += word.size();
        return true;
    }

    /** `depth` is the number of containers around this value. */
    bool ParseValue(UniValue& out, unsigned int depth)
    {
        if (AtEnd()) return false;
        switch (Peek()) {
        case '{': return ParseObject(out, depth + 1);
        case '[': return ParseArray(out, depth + 1);
        case '"': {
            std::string s;
            if (!ParseString(s)) return false;
            out.set_string(std::move(s));
            return true;
        }
        case 't':
            if (!ConsumeWord("true")) return false;
            out.set_bool(true);
            return true;
        case 'f':
            if (!ConsumeWord("false")) return false;
            out.set_bool(false);
            return true;
        case 'n':
            if (!ConsumeWord("null")) return false;
            out.set_null();
            return true;
        default:
            return ParseNumber(out);
        }
    }

    bool ParseNumber(UniValue& out)
    {
        const size_t start = m_pos;
        while (!AtEnd()) {
            const char c = Peek();
            if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
                ++m_pos;
            } else {
                break;
            }
        }
        const std::string_view text = m_text.substr(start, m_pos - start);
        if (!IsValidJsonNumber(text)) return false;
        out = UniValue{UniValue::VNUM, std::string{text}};
        return true;
    }

    bool ParseObject(UniValue& out, unsigned int depth)
    {
        if (depth > UniValue::MAX_JSON_DEPTH) return false;
        ++m_pos; // '{'
        out = UniValue{UniValue::VOBJ};
        SkipSpace();
        if (Consume('}')) return true;
        while (true) {
            SkipSpace();
            std::string key;
            if (AtEnd() || Peek() != '"' || !ParseString(key)) return false;
            SkipSpace();
            if (!Consume(':')) return false;
            SkipSpace();
            UniValue member;
            if (!ParseValue(member, depth)) return false;
            out.keys.push_back(std::move(key));
            out.values.push_back(std::move(member));
            SkipSpace();
            if (Consume(',')) continue;
            return Consume('}');
        }
    }

    bool ParseArray(UniValue& out, unsigned int depth)
    {
        if (depth > UniValue::MAX_JSON_DEPTH) return false;
        ++m_pos; // '['
        out = UniValue{UniValue::VARR};
        SkipSpace();
        if (Consume(']')) return true;
        while (true) {
            SkipSpace();
            UniValue element;
            if (!ParseValue(element, depth)) return false;
            out.values.push_back(std::move(element));
            SkipSpace();
            if (Consume(',')) continue;
            return Consume(']');
        }
    }

    bool ParseHex4(uint32_t& cp)
    {
        if (m_text.size() - m_pos < 4) return false;
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_pos++];
            uint32_t v;
            if (c >= '0' && c <= '9') {
                v = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                v = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                v = c - 'A' + 10;
            } else {
                return false;
            }
            cp = (cp << 4) | v;
        }
        return true;
    }

    static void AppendUtf8(std::string& out, uint32_t cp)
    {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    /** Reads a quoted string at the current position into `out`, decoding escapes. Raw bytes of
     *  0x80 and above are kept as they are, so any text the writer produced reads back unchanged. */
    bool ParseString(std::string& out)
    {
        ++m_pos; // opening quote
        while (true) {
            // Copy the run of plain bytes in one go.
            size_t run = m_pos;
            while (run < m_text.size()) {
                const unsigned char b = static_cast<unsigned char>(m_text[run]);
                if (b == '"' || b == '\\' || b < 0x20) break;
                ++run;
            }
            out.append(m_text.data() + m_pos, run - m_pos);
            m_pos = run;
            if (AtEnd()) return false;
            const unsigned char c = static_cast<unsigned char>(m_text[m_pos++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (AtEnd()) return false;
            const char esc = m_text[m_pos++];
            switch (esc) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t cp;
                if (!ParseHex4(cp)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return false; // low surrogate without a high one
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t low;
                    if (!ConsumeWord("\\u") || !ParseHex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                AppendUtf8(out, cp);
                break;
            }
            default:
                return false;
            }
        }
    }
};

bool UniValue::read(std::string_view raw)
{
    UniValue parsed;
    UniValueParser parser{raw};
    if (!parser.ParseDocument(parsed)) return false;
    *this = std::move(parsed);
    return true;
}
