// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <univalue/univalue.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {
/** Bytes that end a run of plain string content: the quote, the backslash, control bytes (not
 *  allowed raw) and the first byte of every multi-byte sequence, which is checked to be UTF-8. */
constexpr std::array<bool, 256> STRING_STOP{[] {
    std::array<bool, 256> stop{};
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    for (int c = 0x80; c < 0x100; ++c) stop[c] = true;
    stop['"'] = true;
    stop['\\'] = true;
    return stop;
}()};

/** std::string keeps up to this many characters in place; a longer text takes heap memory. */
constexpr size_t INLINE_TEXT{15};
} // namespace

/**
 * Recursive-descent JSON reader (RFC 8259). Nesting is bounded, so the recursion is too.
 *
 * The members of the containers being read wait on two stacks shared by the whole document; a
 * container takes them in one allocation of exactly their number when it closes. So a container
 * allocates once however many members it has, and the value read holds no spare capacity.
 *
 * What the value takes in memory while it is read (the stacks, the containers' storage and the texts
 * too long to be kept in place) is counted as it grows, and reading stops once it would pass the
 * caller's limit: a request body cannot make its reader allocate more than the caller allows.
 */
class UniValueParser
{
public:
    UniValueParser(std::string_view text, const UniValue::ReadOptions& options)
        : m_text{text}, m_budget{options.max_memory}, m_accept_raw_bytes{options.accept_raw_bytes} {}

    UniValue::ReadResult ParseDocument(UniValue& out)
    {
        SkipSpace();
        bool ok{ParseValue(out, 0)};
        if (ok) {
            SkipSpace();
            ok = m_pos == m_text.size();
        }
        if (ok) return UniValue::ReadResult::OK;
        return m_over_budget ? UniValue::ReadResult::OVER_MEMORY : UniValue::ReadResult::SYNTAX_ERROR;
    }

    /** What the value read takes: all that was counted but the stacks, which go with the reader. */
    size_t ValueMemory() const
    {
        return m_charged - m_values.capacity() * sizeof(UniValue) - m_keys.capacity() * sizeof(std::string);
    }

private:
    std::string_view m_text;
    size_t m_pos{0};
    //! Members of the open containers, innermost last.
    std::vector<UniValue> m_values;
    //! Keys of the open objects' members, innermost last.
    std::vector<std::string> m_keys;
    const size_t m_budget;
    size_t m_charged{0};
    bool m_over_budget{false};
    const bool m_accept_raw_bytes;

    bool AtEnd() const { return m_pos >= m_text.size(); }
    char Peek() const { return m_text[m_pos]; }

    /** Counts `bytes` more of memory taken; false (and reading ends) once that passes the limit. */
    bool Charge(size_t bytes)
    {
        if (bytes > m_budget - m_charged) {
            m_over_budget = true;
            return false;
        }
        m_charged += bytes;
        return true;
    }

    bool ChargeText(const std::string& text) { return text.capacity() <= INLINE_TEXT || Charge(text.capacity() + 1); }

    /** Appends to a stack, counting its growth: the old and the new storage are both held while the
     *  members move, and only the new one after. */
    template <typename T>
    bool PushScratch(std::vector<T>& stack, T&& item)
    {
        if (stack.size() == stack.capacity()) {
            const size_t old_cap{stack.capacity()};
            const size_t new_cap{old_cap < 8 ? 8 : old_cap * 2};
            if (!Charge(new_cap * sizeof(T))) return false;
            stack.reserve(new_cap);
            m_charged -= old_cap * sizeof(T);
        }
        stack.push_back(std::move(item));
        return true;
    }

    /** Moves the members from `first` to the top of a stack into `dest`, allocated to fit. */
    template <typename T>
    bool TakeScratch(std::vector<T>& stack, size_t first, std::vector<T>& dest)
    {
        const size_t count{stack.size() - first};
        if (count == 0) return true;
        if (!Charge(count * sizeof(T))) return false;
        dest.assign(std::make_move_iterator(stack.begin() + first), std::make_move_iterator(stack.end()));
        stack.erase(stack.begin() + first, stack.end());
        return true;
    }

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
            if (!ParseString(s) || !ChargeText(s)) return false;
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
        if (text.size() > INLINE_TEXT && !Charge(text.size() + 1)) return false;
        out = UniValue{UniValue::VNUM, std::string{text}};
        return true;
    }

    bool ParseObject(UniValue& out, unsigned int depth)
    {
        if (depth > UniValue::MAX_JSON_DEPTH) return false;
        ++m_pos; // '{'
        out = UniValue{UniValue::VOBJ};
        const size_t first_value{m_values.size()};
        const size_t first_key{m_keys.size()};
        SkipSpace();
        if (Consume('}')) return true;
        while (true) {
            SkipSpace();
            std::string key;
            if (AtEnd() || Peek() != '"' || !ParseString(key) || !ChargeText(key)) return false;
            SkipSpace();
            if (!Consume(':')) return false;
            SkipSpace();
            UniValue member;
            if (!ParseValue(member, depth)) return false;
            if (!PushScratch(m_keys, std::move(key)) || !PushScratch(m_values, std::move(member))) return false;
            SkipSpace();
            if (Consume(',')) continue;
            if (!Consume('}')) return false;
            return TakeScratch(m_keys, first_key, out.keys) && TakeScratch(m_values, first_value, out.values);
        }
    }

    bool ParseArray(UniValue& out, unsigned int depth)
    {
        if (depth > UniValue::MAX_JSON_DEPTH) return false;
        ++m_pos; // '['
        out = UniValue{UniValue::VARR};
        const size_t first_value{m_values.size()};
        SkipSpace();
        if (Consume(']')) return true;
        while (true) {
            SkipSpace();
            UniValue element;
            if (!ParseValue(element, depth)) return false;
            if (!PushScratch(m_values, std::move(element))) return false;
            SkipSpace();
            if (Consume(',')) continue;
            if (!Consume(']')) return false;
            return TakeScratch(m_values, first_value, out.values);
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

    /** Reads a quoted string at the current position into `out`, decoding escapes. Raw bytes must
     *  form UTF-8, as escapes must name code points: a text that is not UTF-8 is no JSON text. */
    bool ParseString(std::string& out)
    {
        ++m_pos; // opening quote
        while (true) {
            // Copy the run of plain bytes, well-formed multi-byte sequences included, in one go.
            size_t run = m_pos;
            while (run < m_text.size()) {
                const unsigned char b = static_cast<unsigned char>(m_text[run]);
                if (!STRING_STOP[b]) {
                    ++run;
                    continue;
                }
                if (b < 0x80) break;
                size_t len{Utf8SequenceLength(m_text.substr(run))};
                if (len == 0) {
                    if (!m_accept_raw_bytes) return false;
                    len = 1;
                }
                run += len;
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

UniValue::ReadResult UniValue::read(std::string_view raw, const ReadOptions& options)
{
    UniValue parsed;
    UniValueParser parser{raw, options};
    const ReadResult result{parser.ParseDocument(parsed)};
    if (options.memory_used) *options.memory_used = parser.ValueMemory();
    if (result == ReadResult::OK) *this = std::move(parsed);
    return result;
}

bool UniValue::read(std::string_view raw)
{
    return read(raw, ReadOptions{}) == ReadResult::OK;
}
