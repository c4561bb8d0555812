// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_UTIL_H
#define TARNWICK_RPC_UTIL_H

#include <policy/feerate.h> // CURRENCY_UNIT, CURRENCY_ATOM
#include <rpc/request.h>
#include <univalue/univalue.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

/** Inserted into descriptions of time values. */
extern const std::string UNIX_EPOCH_TIME;
/** Main-network addresses used in help examples. */
extern const std::string EXAMPLE_ADDRESS[2];

/** Default of -rpcdoccheck: check descriptions and results against each other at run time. */
static constexpr bool DEFAULT_RPC_DOC_CHECK{false};

/** (name, value) pairs of a named-argument example. */
using RPCArgList = std::vector<std::pair<std::string, UniValue>>;

/** Where a nested argument or result element stands. */
enum class OuterType {
    ARR,  //!< an element of an array
    OBJ,  //!< a member of an object: shown with its key
    NONE, //!< top level, no enclosing JSON structure
};

struct RPCArgOpts {
    bool no_type_check{false};
    //! Replaces the argument's form in the one-line summary of help.
    std::string oneline_description{};
    //! Empty, or two entries: the value part of an object member line, and the type word.
    std::vector<std::string> type_text{};
    //! Leaves this argument and all after it out of help.
    bool hide_in_help{false};
    //! A named-only option that may share its name with a positional argument.
    bool also_positional{false};
};

struct RPCArg {
    enum class Type {
        OBJ,
        ARR,
        STR,
        NUM,
        BOOL,
        OBJ_NAMED_PARAMS, //!< options object whose members may also be passed as named parameters
        OBJ_USER_KEYS,    //!< object whose keys the caller chooses
        AMOUNT,           //!< money amount, number or string
        STR_HEX,
        RANGE, //!< an end index or a [begin, end] pair
    };

    enum class Presence {
        REQUIRED, //!< must be passed
        MAY_OMIT, //!< may be left out and has no default
    };
    /** Shown in help as the default; the handler computes the real default itself. */
    using DefaultText = std::string;
    /** Used as the value when the argument is absent or null. */
    using Default = UniValue;
    using Fallback = std::variant<Presence, DefaultText, Default>;

    std::string m_names; //!< the name; alternative names joined by "|"
    Type m_type;
    std::vector<Type> m_type_per_name; //!< empty, or one type per alternative name
    std::vector<RPCArg> m_inner;       //!< members of an object, elements of an array
    Fallback m_fallback;
    std::string m_description;
    RPCArgOpts m_opts;

    /** Any type but the four containers. */
    RPCArg(std::string name, Type type, Fallback fallback, std::string description, RPCArgOpts opts = {});
    /** The container types only. */
    RPCArg(std::string name, Type type, Fallback fallback, std::string description, std::vector<RPCArg> inner,
           RPCArgOpts opts = {});
    /** One type per alternative name; the first is the argument's type. */
    RPCArg(std::string name, std::vector<Type> types_per_name, Fallback fallback, std::string description,
           std::vector<RPCArg> inner = {}, RPCArgOpts opts = {});

    bool MayBeOmitted() const;
    /** The primary name: the names up to the first "|". */
    std::string FirstName() const;
    /** The single name of an argument shown by name inside an object (an internal check fails
     *  when it has alternatives). */
    std::string GetName() const;
    /** The type word of help; std::runtime_error "unknown argument type" outside the enumeration. */
    std::string TypeText() const;

    /** The argument's form in the one-line summary (oneline) or in an array's element list. */
    std::string ToString(bool oneline) const;
    /** The argument as a member line of an object: key and value placeholder. */
    std::string ToStringObj(bool oneline) const;
    /** "(type, fallback)" and the description. */
    std::string DescriptionText(bool is_named_arg) const;
    /** true when a passed value has a JSON type this argument takes, else a text saying why not. */
    UniValue CheckValueType(const UniValue& value) const;
};

/** The JSON type a passed value of this argument type must have; none for AMOUNT and RANGE. */
std::optional<UniValue::VType> ExpectedType(RPCArg::Type type);

struct HelpSection {
    std::string m_left;  //!< one line
    std::string m_right; //!< may span lines; empty for a line that stands alone
};

/** Two-column help layout: the right column starts 4 places after the longest left text. */
struct HelpSectionList {
    std::vector<HelpSection> m_sections;
    size_t m_max_left{0};

    void Add(HelpSection section);
    /** Adds the lines of an argument's members or elements (nothing for a top-level value). */
    void AddArg(const RPCArg& arg, size_t indent, OuterType outer);
    std::string Render() const;
};

struct RPCResult {
    enum class Type {
        OBJ,
        ARR, //!< the last element description also covers every further element
        STR,
        NUM,
        BOOL,
        JSON_NULL,
        ANY_TYPE, //!< never checked, never shown
        AMOUNT,
        STR_HEX,
        OBJ_USER_KEYS, //!< every member is like the first element description
        ARR_TUPLE,     //!< elements described one by one
        NUM_TIMESTAMP,
        ELLIPSIS, //!< further members or elements described elsewhere
    };

    Type m_type;
    std::string m_key; //!< the member's key inside an object
    std::vector<RPCResult> m_inner;
    bool m_optional;
    bool m_no_type_check;
    std::string m_description;
    std::string m_cond; //!< for a top-level alternative, when this shape is returned

    // The flag is taken only as a real bool, so that a description text never reads as one.
    template <typename B, std::enable_if_t<std::is_same_v<B, bool>, int> = 0>
    RPCResult(Type type, std::string key, B optional, std::string description, std::vector<RPCResult> inner = {},
              bool no_type_check = false)
        : m_type{type}, m_key{std::move(key)}, m_inner{std::move(inner)}, m_optional{optional},
          m_no_type_check{no_type_check}, m_description{std::move(description)}
    {
        CheckInnerDoc();
    }

    RPCResult(Type type, std::string key, std::string description, std::vector<RPCResult> inner = {},
              bool no_type_check = false);

    RPCResult(std::string cond, Type type, std::string key, std::string description,
              std::vector<RPCResult> inner = {});

    /** OBJ may have members or none; ARR, OBJ_USER_KEYS and ARR_TUPLE need some; others none. */
    void CheckInnerDoc() const;
    /** Appends this element's help lines. */
    void ToSections(HelpSectionList& sections, OuterType outer, size_t indent) const;
    /** true when a returned value fits this description, else a text or an object of every mismatch. */
    UniValue CheckReturned(const UniValue& value) const;
};

/** A "Result:" block for each shape (ANY_TYPE ones left out). */
std::string ResultDocsHelpText(const std::vector<RPCResult>& results);
/** "\nExamples:\n" and the examples, or nothing for none. */
std::string ExamplesHelpText(const std::string& examples);

std::string CliHelpExample(const std::string& method, const std::string& args);
std::string CliHelpExampleNamed(const std::string& method, const RPCArgList& args);
std::string RpcHelpExample(const std::string& method, const std::string& args);
std::string RpcHelpExampleNamed(const std::string& method, const RPCArgList& args);

/**
 * The description of one RPC method: its arguments, results, help text and handler. A fresh one is
 * built for every call; the typed argument accessors work only while its handler runs.
 */
class RPCHelpMan
{
public:
    using RPCMethodImpl = std::function<UniValue(const RPCHelpMan&, const JSONRPCRequest&)>;

    /** Internal checks fail on repeated names and on defaults of the wrong JSON type. */
    RPCHelpMan(std::string name, std::string description, std::vector<RPCArg> args,
               std::vector<RPCResult> results, std::string examples);
    RPCHelpMan(std::string name, std::string description, std::vector<RPCArg> args,
               std::vector<RPCResult> results, std::string examples, RPCMethodImpl fun);

    /**
     * Serves one call: the argument map, help (also for a wrong number of params, raised as
     * std::runtime_error), a -3 error listing every param of the wrong JSON type, or the handler's
     * result, checked against the result descriptions when -rpcdoccheck is on.
     */
    UniValue HandleRequest(const JSONRPCRequest& request) const;

    /** Runs the handler with the request as the one being served (an internal check fails when a
     *  call is already running on this description). */
    UniValue RunHandler(const JSONRPCRequest& request) const;

    /** Whether a call may pass this many positional parameters. */
    bool AcceptsArgCount(size_t count) const;
    /** Position of the argument whose primary name is key (an internal check fails for none). */
    size_t GetParamIndex(std::string_view key) const;

    /** The argument at position i, its default when absent or null; an internal check fails when
     *  it may be omitted without a default. */
    template <typename R>
    R ArgValue(size_t i) const;
    template <typename R>
    using MaybeArgResult = std::conditional_t<std::is_pointer_v<R>, R, std::optional<R>>;
    /** The same, or nothing (null) when absent or null without a default. */
    template <typename R>
    MaybeArgResult<R> MaybeArg(size_t i) const;

    /** (name, named-only) per argument, hidden ones too; the options of an options object come
     *  before the object itself. The command table maps named parameters with it. */
    std::vector<std::pair<std::string, bool>> CollectArgNames() const;
    /** [method, position, name, also-string] for every argument name, options included. */
    UniValue ArgMapRows() const;

    std::string ToString() const;
    /** "default": ToString(); "args_cli": ArgsCliText(); std::runtime_error for anything else. */
    std::string HelpInFormat(const std::string& format) const;
    /** name:type for every argument, hidden ones too, comma separated, for shell completion. */
    std::string ArgsCliText() const;

    const std::string m_name;

private:
    const RPCMethodImpl m_handler;
    const std::string m_description;
    const std::vector<RPCArg> m_args;
    const std::vector<RPCResult> m_results;
    const std::string m_examples;
    mutable const JSONRPCRequest* m_req{nullptr};

    /** The passed value or the default at position i; null when neither. */
    const UniValue* DetailMaybeArg(bool check_required, size_t i) const;
};

template <>
const UniValue& RPCHelpMan::ArgValue<const UniValue&>(size_t i) const;
template <>
bool RPCHelpMan::ArgValue<bool>(size_t i) const;
template <>
int RPCHelpMan::ArgValue<int>(size_t i) const;
template <>
uint64_t RPCHelpMan::ArgValue<uint64_t>(size_t i) const;
template <>
const std::string& RPCHelpMan::ArgValue<const std::string&>(size_t i) const;
template <>
const UniValue* RPCHelpMan::MaybeArg<const UniValue*>(size_t i) const;
template <>
std::optional<double> RPCHelpMan::MaybeArg<double>(size_t i) const;
template <>
std::optional<bool> RPCHelpMan::MaybeArg<bool>(size_t i) const;
template <>
const std::string* RPCHelpMan::MaybeArg<const std::string*>(size_t i) const;

#endif // TARNWICK_RPC_UTIL_H
