// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <univalue/univalue.h>

#include <charconv>
#include <locale.h>
#include <cstdlib>
#include <cmath>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>
#include <system_error>
#include <utility>

// Implements a JSON value that keeps a scalar as text in val, and members in values, with an
// object's names in keys at the same indexes. A container made by FromJsonText stays text until a
// method that needs its members calls ReadMembers, so new code touching keys or values must do
// that first. Setters go through set_null, which wipes the old kind's state before the new one is
// stored; typed reads check the kind and then interpret the text. The UTF-8 helpers at the end
// work on plain text and touch no value.
const UniValue NullUniValue;

const char* UniValueTypeName(UniValue::VType t)
{
    // With no default case, a compiler can warn here when a kind is added to the enum without a
    // name.
    switch (t) {
    case UniValue::VNULL: return "null";
    case UniValue::VOBJ: return "object";
    case UniValue::VARR: return "array";
    case UniValue::VSTR: return "string";
    case UniValue::VNUM: return "number";
    case UniValue::VBOOL: return "bool";
    }
    return "unknown";
}

// Walks one cursor through sign, integer part, fraction and exponent, and accepts only if that
// uses up the whole text.
bool IsValidJsonNumber(std::string_view s)
{
    size_t i = 0;
    const size_t n = s.size();
    auto digit = [&](size_t at) { return at < n && s[at] >= '0' && s[at] <= '9'; };
    if (i < n && s[i] == '-') ++i;
    if (!digit(i)) return false;
    // A leading zero is the whole integer part: "012" stops at index 1 and fails the final
    // comparison, while "0.5" goes on to the fraction.
    if (s[i] == '0') {
        ++i;
    } else {
        while (digit(i)) ++i;
    }
    if (i < n && s[i] == '.') {
        ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    return i == n;
}

UniValue UniValue::FromJsonText(VType type, std::string text)
{
    if (type != VOBJ && type != VARR) throw std::runtime_error("JSON text is taken for an object or array only");
    UniValue v{type};
    v.val = std::move(text);
    v.m_unread = true;
    return v;
}

// Called from const accessors yet writes the mutable fields, so the first look at the members
// counts as a write where threads share a value. Parsing goes into a separate value, so on a throw
// the text and m_unread stay as they were and the next access tries again.
void UniValue::ReadMembersFromText() const
{
    UniValue parsed;
    if (!parsed.read(val) || parsed.typ != typ) throw std::runtime_error("JSON text of a written value does not read back");
    m_unread = false;
    val.clear();
    keys = std::move(parsed.keys);
    values = std::move(parsed.values);
}

void UniValue::set_null()
{
    // If this stayed true, the next ReadMembers would try to parse whatever text a setter stores
    // in val.
    m_unread = false;
    typ = VNULL;
    val.clear();
    keys.clear();
    values.clear();
}

void UniValue::set_bool(bool b)
{
    set_null();
    typ = VBOOL;
    if (b) val = "1";
}

void UniValue::set_int64(int64_t n)
{
    set_null();
    typ = VNUM;
    val = std::to_string(n);
}

void UniValue::set_uint64(uint64_t n)
{
    set_null();
    typ = VNUM;
    val = std::to_string(n);
}

void UniValue::set_real(double d)
{
    // The text of a stream with precision 16 in the classic locale (printf's "%.16g"), made without
    // building a stream: listings format two of these per entry.
    char buf[64];
    // The longest result, such as a negative number with 16 digits and a three-digit exponent,
    // takes 23 characters, so the buffer cannot run out. 1e15 gives "1000000000000000", 1e16 gives
    // "1e+16".
    const std::to_chars_result res{std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::general, 16)};
    std::string text(buf, res.ptr);
    if (!IsValidJsonNumber(text)) {
        throw std::runtime_error("The string '" + text + "' is not a valid JSON number");
    }
    // Comes after the check, so that a refused number has not yet wiped the old value.
    set_null();
    typ = VNUM;
    val = std::move(text);
}

void UniValue::set_string(std::string str)
{
    // The parameter is a separate string, so clearing val is harmless even when the caller passed
    // this value's own get_str().
    set_null();
    typ = VSTR;
    val = std::move(str);
}

void UniValue::check_type(VType expected) const
{
    if (typ != expected) {
        throw type_error(std::string{"JSON value of type "} + UniValueTypeName(typ) +
                         " is not of expected type " + UniValueTypeName(expected));
    }
}

const std::string& UniValue::get_str() const
{
    check_type(VSTR);
    return val;
}

bool UniValue::get_bool() const
{
    check_type(VBOOL);
    return val == "1";
}

const UniValue& UniValue::get_obj() const
{
    // The kind is known without the members, so an unread text stays unread here.
    check_type(VOBJ);
    return *this;
}

const UniValue& UniValue::get_array() const
{
    check_type(VARR);
    return *this;
}

// The scan settles the form and from_chars the range: "1e3" and "1.0" fail at a non-digit, while
// "300" read as unsigned char passes the scan and fails the conversion.
template <typename T>
T UniValue::getInt() const
{
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    check_type(VNUM);
    const std::string_view text{val};
    size_t digits_from = 0;
    if (!text.empty() && text[0] == '-') {
        // "-0" is refused for unsigned types too: the grammar there has no sign at all.
        if constexpr (std::is_unsigned_v<T>) throw std::runtime_error("JSON integer out of range");
        digits_from = 1;
    }
    // Catches an empty text and a lone "-", which the digit loop would let through.
    if (digits_from == text.size()) throw std::runtime_error("JSON integer out of range");
    for (size_t i = digits_from; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') throw std::runtime_error("JSON integer out of range");
    }
    T result{};
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
    if (ec != std::errc{} || ptr != text.data() + text.size()) {
        throw std::runtime_error("JSON integer out of range");
    }
    return result;
}

// The template's body is visible only in this file, so a further integer type needs a line here
// and a matching extern line in the header, or its callers fail to link.
template int UniValue::getInt<int>() const;
template unsigned int UniValue::getInt<unsigned int>() const;
template long UniValue::getInt<long>() const;
template unsigned long UniValue::getInt<unsigned long>() const;
template long long UniValue::getInt<long long>() const;
template unsigned long long UniValue::getInt<unsigned long long>() const;
template short UniValue::getInt<short>() const;
template unsigned short UniValue::getInt<unsigned short>() const;
template signed char UniValue::getInt<signed char>() const;
template unsigned char UniValue::getInt<unsigned char>() const;

double UniValue::get_real() const
{
    check_type(VNUM);
    // strtod_l alone would also take "0x10", "inf" or leading spaces, and the constructor taking a
    // kind and a text stores that text unchecked.
    if (!IsValidJsonNumber(val)) throw std::runtime_error("JSON double out of range");
    // The "C" locale keeps the decimal point a dot whatever the process locale is.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    char* end = nullptr;
    const double result = strtod_l(val.c_str(), &end, c_locale);
    // Values beyond the double range are refused; ones below it round towards zero as usual.
    if (end != val.c_str() + val.size() || !std::isfinite(result)) {
        throw std::runtime_error("JSON double out of range");
    }
    return result;
}

const std::vector<std::string>& UniValue::get_keys() const
{
    ReadMembers();
    check_type(VOBJ);
    return keys;
}

const std::vector<UniValue>& UniValue::get_values() const
{
    ReadMembers();
    if (typ != VOBJ && typ != VARR) {
        throw std::runtime_error("JSON value is not an object or array as expected");
    }
    return values;
}

const UniValue& UniValue::get_item_by_key(std::string_view key) const
{
    const auto index = find_key_index(key);
    if (!index) return NullUniValue;
    // find_key_index has already read the members in, and its index fits values because both
    // vectors run in step.
    return values[*index];
}

const UniValue& UniValue::get_item(size_t index) const
{
    ReadMembers();
    if ((typ != VOBJ && typ != VARR) || index >= values.size()) return NullUniValue;
    return values[index];
}

std::optional<size_t> UniValue::find_key_index(std::string_view key) const
{
    ReadMembers();
    if (typ != VOBJ) return std::nullopt;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) return i;
    }
    return std::nullopt;
}

std::map<std::string, UniValue> UniValue::to_map() const
{
    ReadMembers();
    std::map<std::string, UniValue> result;
    if (typ != VOBJ) return result;
    for (size_t i = 0; i < keys.size(); ++i) {
        // Overwriting makes the last of repeated keys win: for {"a":1,"a":2} the map holds 2,
        // while find_key_index leads to 1.
        result.insert_or_assign(keys[i], values[i]);
    }
    return result;
}

void UniValue::push_back(UniValue v)
{
    ReadMembers();
    check_type(VARR);
    values.push_back(std::move(v));
}

void UniValue::push_backV(const std::vector<UniValue>& vec)
{
    ReadMembers();
    check_type(VARR);
    values.insert(values.end(), vec.begin(), vec.end());
}

void UniValue::reserve(size_t n)
{
    // Must come first: reading the members later would replace both vectors and lose the reserved
    // room.
    ReadMembers();
    if (typ == VOBJ) keys.reserve(n);
    if (typ == VOBJ || typ == VARR) values.reserve(n);
}

std::vector<UniValue> UniValue::take_values()
{
    ReadMembers();
    if (typ != VOBJ && typ != VARR) return {};
    keys.clear();
    return std::exchange(values, {});
}

// Scans the keys on each call, so filling a large object this way takes quadratic time; append_kv
// avoids that when keys are known to differ. Setting "a" to 3 in {"a":1,"b":2} gives
// {"a":3,"b":2}, with the order kept.
void UniValue::push_kv(std::string key, UniValue v)
{
    ReadMembers();
    checkObject();
    if (const auto index = find_key_index(key)) {
        values[*index] = std::move(v);
        return;
    }
    keys.push_back(std::move(key));
    values.push_back(std::move(v));
}

// A repeated key is stored but stays hidden from lookups by key, which stop at the first.
void UniValue::append_kv(std::string key, UniValue v)
{
    ReadMembers();
    checkObject();
    keys.push_back(std::move(key));
    values.push_back(std::move(v));
}

void UniValue::append_members(const UniValue& obj)
{
    ReadMembers();
    obj.ReadMembers();
    checkObject();
    obj.checkObject();
    // Copy first so that appending an object to itself is well defined.
    const std::vector<std::string> other_keys = obj.keys;
    const std::vector<UniValue> other_values = obj.values;
    for (size_t i = 0; i < other_keys.size(); ++i) {
        keys.push_back(other_keys[i]);
        values.push_back(other_values[i]);
    }
}

const UniValue& find_value(const UniValue& obj, std::string_view key)
{
    return obj.get_item_by_key(key);
}

size_t Utf8SequenceLength(std::string_view text)
{
    if (text.empty()) return 0;
    const auto byte{[&](size_t i) { return static_cast<unsigned char>(text[i]); }};
    // Unsigned, because a plain char may be negative for bytes from 0x80 up and would break the
    // range tests.
    const unsigned char lead{byte(0)};
    if (lead < 0x80) return 1;
    // The second byte's range depends on the lead (it rules out overlong forms, surrogates and code
    // points above U+10FFFF); every later byte is 80 to BF.
    size_t len;
    unsigned char low{0x80};
    unsigned char high{0xBF};
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        // E0 80 to E0 9F would encode values below U+0800, which fit in two bytes.
        if (lead == 0xE0) low = 0xA0;
        // ED A0 would begin at U+D800, the first surrogate.
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        // A second byte below 90 would encode values under U+10000, which fit in three bytes.
        if (lead == 0xF0) low = 0x90;
        // F4 90 would begin at U+110000, just past the last code point.
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Has to precede the reads below, which index up to len - 1.
    if (text.size() < len) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < len; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return len;
}

bool IsValidUtf8(std::string_view text)
{
    size_t i{0};
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const size_t len{Utf8SequenceLength(text.substr(i))};
        // The text passed is never empty inside the loop, so 0 can only mean a malformed sequence.
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string Utf8WithReplacements(std::string_view text)
{
    static constexpr std::string_view REPLACEMENT{"\xEF\xBF\xBD"};
    std::string out;
    // Enough for well-formed text; each bad byte grows to three, so the string may still
    // reallocate.
    out.reserve(text.size());
    size_t i{0};
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            out += text[i++];
            continue;
        }
        const size_t len{Utf8SequenceLength(text.substr(i))};
        if (len == 0) {
            out += REPLACEMENT;
            // Skips a single byte, so each byte of a broken sequence gets its own replacement: E2
            // 82 followed by "A" gives two replacements and then "A".
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}
