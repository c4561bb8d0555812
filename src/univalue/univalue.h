// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_UNIVALUE_UNIVALUE_H
#define TARNWICK_UNIVALUE_UNIVALUE_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

/**
 * A JSON value: null, object, array, string, number or bool.
 *
 * Numbers are kept as their decimal text, so a value read from JSON is written back exactly as it
 * came in. A bool keeps the text "1" for true and "" for false. Object members keep their
 * insertion order and may repeat a key; lookups find the first member with a key.
 */
class UniValue
{
public:
    enum VType { VNULL, VOBJ, VARR, VSTR, VNUM, VBOOL };
    using ValueType = VType;

    /** Raised when a value is read as a kind it does not have. */
    class type_error : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    UniValue() = default;
    /** A value of kind `type` holding `str` as its text, unchecked. Used for empty containers and
     *  for number texts that are known to be valid. */
    UniValue(VType type, std::string str = {}) : typ{type}, val{std::move(str)} {}
    UniValue(bool b) { set_bool(b); }
    UniValue(std::string str) { set_string(std::move(str)); }
    UniValue(const char* str) { set_string(str); }
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    UniValue(T n)
    {
        if constexpr (std::is_signed_v<T>) {
            set_int64(static_cast<int64_t>(n));
        } else {
            set_uint64(static_cast<uint64_t>(n));
        }
    }
    template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
    UniValue(T d)
    {
        set_real(static_cast<double>(d));
    }

    /**
     * An object or array given as its compact JSON text, which the caller vouches for (the output of
     * write()): it is written out as it stands, and read into members only when they are first looked
     * at. A large reply made this way never holds a tree of its members; building one costs several
     * times the memory of its text. `type` is VOBJ or VARR, else std::runtime_error; a text that
     * does not read as `type` throws std::runtime_error when the members are looked at.
     */
    static UniValue FromJsonText(VType type, std::string text);

    // Setters. Each replaces the kind and drops any members.
    void set_null();
    void clear() { set_null(); }
    void set_bool(bool b);
    void set_int64(int64_t n);
    void set_uint64(uint64_t n);
    void set_int(int n) { set_int64(n); }
    /** Formats `d` with 16 significant digits in the shorter of fixed and exponent notation.
     *  Throws std::runtime_error (value unchanged) when the text is no JSON number (inf, nan). */
    void set_real(double d);
    void set_string(std::string str);

    // Kind tests.
    VType getType() const { return typ; }
    VType type() const { return typ; }
    bool isNull() const { return typ == VNULL; }
    bool isTrue() const { return typ == VBOOL && val == "1"; }
    bool isFalse() const { return typ == VBOOL && val != "1"; }
    bool isBool() const { return typ == VBOOL; }
    bool isStr() const { return typ == VSTR; }
    bool isNum() const { return typ == VNUM; }
    bool isArray() const { return typ == VARR; }
    bool isObject() const { return typ == VOBJ; }

    /** Number of members of an object or elements of an array; 0 for any other kind. */
    size_t size() const
    {
        ReadMembers();
        return values.size();
    }
    bool empty() const
    {
        ReadMembers();
        return values.empty();
    }

    /** The stored text: a string's content, a number's digits, "1"/"" for a bool. */
    const std::string& getValStr() const
    {
        ReadMembers();
        return val;
    }

    /** Throws type_error "JSON value of type X is not of expected type Y" on a kind mismatch. */
    void check_type(VType expected) const;

    // Typed reads. Each checks the kind first.
    const std::string& get_str() const;
    bool get_bool() const;
    const UniValue& get_obj() const;
    const UniValue& get_array() const;
    /** Strict integer read: an optional "-" (signed types only) and one or more digits, within the
     *  range of T; anything else throws std::runtime_error "JSON integer out of range". */
    template <typename T>
    T getInt() const;
    double get_real() const;
    const std::vector<std::string>& get_keys() const;
    /** Elements of an array or member values of an object, in order. */
    const std::vector<UniValue>& get_values() const;

    // Alternative names used by some callers.
    bool bool_value() const { return get_bool(); }
    const UniValue& object_value() const { return get_obj(); }
    const UniValue& array_value() const { return get_array(); }
    template <typename T>
    T int_value() const { return getInt<T>(); }
    double real_value() const { return get_real(); }

    // Lookups. They never throw: a missing key, an index out of range or a value of another kind
    // gives the shared null value.
    const UniValue& operator[](std::string_view key) const { return get_item_by_key(key); }
    const UniValue& operator[](size_t index) const { return get_item(index); }
    const UniValue& get_item_by_key(std::string_view key) const;
    const UniValue& find_value(std::string_view key) const { return get_item_by_key(key); }
    const UniValue& get_item(size_t index) const;
    /** Position of the first member named `key` (exact, case-sensitive); none for a non-object. */
    std::optional<size_t> find_key_index(std::string_view key) const;
    bool exists(std::string_view key) const { return find_key_index(key).has_value(); }
    /** The members ordered by key; for a repeated key the last member wins. */
    std::map<std::string, UniValue> to_map() const;

    // Building containers. Each throws type_error when the value has the wrong kind.
    void push_back(UniValue v);
    void push_backV(const std::vector<UniValue>& vec);
    /** Makes room for `n` members of an object or elements of an array, so that a container whose
     *  size is known allocates once; no effect on other kinds or on the value itself. */
    void reserve(size_t n);
    void append_values(const std::vector<UniValue>& vec) { push_backV(vec); }
    /** Sets a member: replaces the value of the first member named `key` in place, else appends. */
    void push_kv(std::string key, UniValue v);
    void pushKV(std::string key, UniValue v) { push_kv(std::move(key), std::move(v)); }
    /** Appends a member without looking for an existing one, so keys may repeat. */
    void append_kv(std::string key, UniValue v);
    void pushKVEnd(std::string key, UniValue v) { append_kv(std::move(key), std::move(v)); }
    /** Moves the elements of an array, or the member values of an object, out and leaves it an
     *  empty container of its kind (an object's keys go too); empty for any other kind. */
    std::vector<UniValue> take_values();
    /** Appends every member of another object in its order, as append_kv does. */
    void append_members(const UniValue& obj);
    void pushKVs(const UniValue& obj) { append_members(obj); }

    /** Parses one JSON text (RFC 8259) as a whole document. On any syntax error, including nesting
     *  deeper than MAX_JSON_DEPTH containers and string content that is not UTF-8 (a byte that
     *  starts no sequence, an overlong form, an encoded surrogate, a code point above U+10FFFF, a
     *  sequence cut short), returns false and leaves the value unchanged. */
    bool read(std::string_view raw);

    struct ReadOptions {
        /** Memory the value may take while it is read: its containers' storage, the members waiting
         *  for their container to close, and the texts too long to be kept in place. */
        size_t max_memory{SIZE_MAX};
        /** Keeps raw bytes that form no UTF-8 in strings, as they are. Only for files this program
         *  wrote before its writer stopped writing such bytes. */
        bool accept_raw_bytes{false};
        /** When set, receives what the value read takes in memory (as max_memory counts it). */
        size_t* memory_used{nullptr};
    };
    enum class ReadResult {
        OK,
        SYNTAX_ERROR, //!< not one JSON text (raw bytes that are not UTF-8 included, unless accepted)
        OVER_MEMORY,  //!< reading it would take more than ReadOptions::max_memory
    };
    /** read() with options; the value is unchanged unless the result is OK. */
    ReadResult read(std::string_view raw, const ReadOptions& options);
    bool read(const char* raw, size_t len) { return read(std::string_view{raw, len}); }

    /** JSON text. Compact with pretty_indent 0; otherwise one member or element per line, indented
     *  by pretty_indent spaces per level (indent_level 0 counts as 1). */
    std::string write(unsigned int pretty_indent = 0, unsigned int indent_level = 0) const;

    static constexpr unsigned int MAX_JSON_DEPTH = 512;

private:
    VType typ{VNULL};
    // The members of a value made by FromJsonText are read on first use, from const accessors too.
    //! The value is an object or array whose members are still only the JSON text in `val`.
    mutable bool m_unread{false};
    mutable std::string val;
    mutable std::vector<std::string> keys;
    mutable std::vector<UniValue> values;

    void ReadMembers() const
    {
        if (m_unread) ReadMembersFromText();
    }
    void ReadMembersFromText() const;

    void checkObject() const { check_type(VOBJ); }
    void writeTo(std::string& out, unsigned int pretty_indent, unsigned int indent_level) const;

    friend class UniValueParser;
};

/** "null", "object", "array", "string", "number" or "bool". */
const char* UniValueTypeName(UniValue::VType t);

/** The shared null value that lookups return. */
extern const UniValue NullUniValue;

/** The first member named `key` of an object; the shared null when absent or not an object. */
const UniValue& find_value(const UniValue& obj, std::string_view key);

/** True when `text` is a number in JSON grammar. */
bool IsValidJsonNumber(std::string_view text);

/** JSON string literal (with quotes) of arbitrary bytes; bytes that form no UTF-8 are written as
 *  U+FFFD, as write() writes them. */
std::string JsonQuoteString(std::string_view s);

/**
 * The length (1 to 4) of the well-formed UTF-8 sequence at the start of `text`, or 0 when its first
 * bytes form none: a continuation byte, C0, C1 or F5 to FF, an overlong form, an encoded surrogate
 * (ED A0 to ED BF), a code point above U+10FFFF, or a sequence cut short. 0 for an empty text.
 */
size_t Utf8SequenceLength(std::string_view text);
/** Whether the whole text is well-formed UTF-8. */
bool IsValidUtf8(std::string_view text);
/** The text with each byte that is no part of a well-formed UTF-8 sequence replaced by U+FFFD: how
 *  the JSON writer writes text stored before text was checked to be UTF-8. Well-formed text is
 *  returned unchanged. */
std::string Utf8WithReplacements(std::string_view text);

using SettingsValue = UniValue;

extern template int UniValue::getInt<int>() const;
extern template unsigned int UniValue::getInt<unsigned int>() const;
extern template long UniValue::getInt<long>() const;
extern template unsigned long UniValue::getInt<unsigned long>() const;
extern template long long UniValue::getInt<long long>() const;
extern template unsigned long long UniValue::getInt<unsigned long long>() const;
extern template short UniValue::getInt<short>() const;
extern template unsigned short UniValue::getInt<unsigned short>() const;
extern template signed char UniValue::getInt<signed char>() const;
extern template unsigned char UniValue::getInt<unsigned char>() const;

#endif // TARNWICK_UNIVALUE_UNIVALUE_H
