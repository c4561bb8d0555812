// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_UTIL_H
#define TARNWICK_RPC_UTIL_H

#include <addresstype.h>
#include <common/messages.h>
#include <consensus/amount.h>
#include <outputtype.h>
#include <policy/feerate.h> // CURRENCY_UNIT, CURRENCY_ATOM
#include <primitives/transaction.h>
#include <pubkey.h>
#include <rpc/request.h>
#include <script/script.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/translation.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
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
/** A transaction id and a block hash of the right form for help examples (neither names real data). */
extern const std::string EXAMPLE_TXID;
extern const std::string EXAMPLE_BLOCKHASH;
/** A main-network witness key-hash address and its signature of "my message", for the message-signing
 * examples: verifymessage answers true to them. */
extern const std::string EXAMPLE_MESSAGE_ADDRESS;
extern const std::string EXAMPLE_MESSAGE_SIGNATURE;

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
/** A JSON text as one double-quoted command-line word (what the shell reads there escaped), so that an
 * example can show the same value to the client and, unquoted, in a JSON-RPC call. */
std::string CliQuotedJson(const std::string& json);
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

// ---------------------------------------------------------------------------------------------
// Shared value parsing and error helpers: one input gets one answer in every command. Each helper
// returns the parsed value or raises a JSON-RPC error object; a value of the wrong JSON kind may
// also raise UniValue::type_error, which the command table reports as -3.

class arith_uint256;
class CBlockIndex;
class FlatSigningProvider;
class MldsaKeyCache;
class SigningProvider;

/**
 * An amount from a JSON number or string, read as an exact decimal with at most `decimals`
 * fraction digits (the exponent form too, never through a double). -3 "Amount is not a number or
 * string", "Invalid amount", or "Amount out of range" outside 0 to MAX_MONEY.
 */
CAmount AmountFromJson(const UniValue& value, int decimals = 8);

/** A fee rate per 1000 virtual bytes from an amount of whole units; -8 for one whole unit per kvB
 *  or more. */
CFeeRate ParseFeeRateArg(const UniValue& value);

/** A hash from 64 hex digits in display order; -8 naming `name` for a wrong length or a non-hex
 *  text. */
uint256 ParseHashValue(const UniValue& value, const std::string& name);
/** ParseHashValue of the member under `key`, named by the key. */
uint256 ParseHashField(const UniValue& object, const std::string& key);

/** Bytes from a non-empty hex text of even length; a value that is no string counts as "". */
std::vector<unsigned char> ParseHexValue(const UniValue& value, const std::string& name);
std::vector<unsigned char> ParseHexField(const UniValue& object, const std::string& key);

/** A secp256k1 public key of 33 or 65 bytes in hex that is a point of the curve; -5 otherwise. */
CPubKey ParseHexPubKey(const std::string& hex_in);

/** The full public key behind an address whose key the provider knows. */
CPubKey AddressToPubKey(const SigningProvider& keystore, const std::string& addr_in);

/**
 * Builds the bare multisignature script of `required` of the keys into script_out (keys sorted by
 * their bytes when `sort` is set), records it in the provider and returns its destination for the
 * output type; any uncompressed key makes the type legacy, whose script may hold at most 520 bytes.
 */
CTxDestination AddMultisigDestination(int required, const std::vector<CPubKey>& pubkeys, OutputType type,
                                      FlatSigningProvider& keystore, CScript& script_out, bool sort);

/** A confirmation target from 1 to max_target. */
unsigned int ParseConfTarget(const UniValue& value, unsigned int max_target);

/** A range of indices, both ends included: a number n is [0, n], or a [begin, end] array. At most
 *  1,000,000 indices, ending below 2^31. */
std::pair<int64_t, int64_t> ParseRangeArg(const UniValue& value);

/** The range a scan object covers when it names none: indices 0 to 1000. */
static constexpr int64_t DEFAULT_SCAN_RANGE_END{1000};

/**
 * The output scripts of a scan object: a descriptor text, or an object with "desc" and an optional
 * "range" (ParseRangeArg; default 0 to DEFAULT_SCAN_RANGE_END). An unranged descriptor covers index
 * 0 only. Scripts come index by index, and within an index descriptor by descriptor (a multipath
 * text gives several). The keys in the text, the expansion data and, with expand_priv, the private
 * keys and ML-DSA seeds at each index go into provider. -8 for a malformed object or range, -5 for a
 * text that does not parse or a descriptor that cannot be expanded without private keys. ML-DSA keys
 * built on the way are kept in mldsa_keys, when given, for a signer of the same pass.
 */
std::vector<CScript> ScriptsFromScanObject(const UniValue& scanobject, FlatSigningProvider& provider, bool expand_priv,
                                           MldsaKeyCache* mldsa_keys = nullptr);

/** An integer verbosity; null gives the default, a boolean 0 or 1 where allowed. */
int ParseVerbosityArg(const UniValue& value, int default_verbosity, bool allow_bool);

/** The signature-hash type of a name; nothing for null. */
std::optional<int> ParseSighashArg(const UniValue& value);

/** Transactions from an array of hex texts, each decoded with its witness data; -22 for one that
 *  does not decode. */
std::vector<CTransactionRef> ParseTxHexArray(const UniValue& value);

/** The JSON kind a member must have, or any kind. */
struct UniValueType {
    UniValueType(UniValue::VType t) : typeAny{false}, type{t} {}
    UniValueType() : typeAny{true} {}
    bool typeAny;
    UniValue::VType type{UniValue::VNULL};
};

/**
 * Checks the members of an object against their expected kinds, in key order (-3 "Missing %s" or a
 * kind mismatch); when strict, also refuses the first member, in the object's order, that is not
 * expected.
 */
void CheckJsonObjectTypes(const UniValue& o, const std::map<std::string, UniValueType>& types_expected,
                          bool allow_null = false, bool strict = false);

/** -32601 for a caller whose access is limited to wallets (or to none). */
void EnsureNotWalletRestricted(const JSONRPCRequest& request);

RPCErrorCode RPCErrorFromPSVTError(common::PSVTError err);
UniValue MakePsvtErrorReply(common::PSVTError err);
RPCErrorCode RPCErrorFromTransactionError(node::TransactionError err);
/** The error with the message, or the error's own text when the message is empty. */
UniValue MakeTransactionErrorReply(node::TransactionError err, const std::string& message = "");

/**
 * Refuses a payment to an output the chain can never accept outside a coinbase, before anything is
 * built: -5 with common::UnpayableOutputError's text when the script has an address, -8 for a data
 * output or another script without one.
 */
void EnsurePayableOutput(const CScript& script);

/** Sets "warnings" of the object to the warnings, unless there are none. */
void PushWarnings(const UniValue& warnings, UniValue& obj);
void PushWarnings(const std::vector<bilingual_str>& warnings, UniValue& obj);
/** The untranslated texts, in order; an internal check fails for an empty list. */
UniValue BilingualStringsToUniValue(const std::vector<bilingual_str>& bilingual_strings);

/** The target of the entry's compact bits; an internal check fails when they decode to none within
 *  the limit. */
uint256 GetTarget(const CBlockIndex& blockindex, const arith_uint256& pow_limit);

/** The names of every output script kind, in kind order, joined with ", ". */
std::string GetAllOutputTypeNames();

/** The descriptions of "asm", "desc", "hex", "address" and "type" of an output script. */
std::vector<RPCResult> ScriptPubKeyResultDoc();

/** "isscript", "iswitness", "witness_version" and "witness_program", as far as the kind has them. */
UniValue DescribeDestination(const CTxDestination& dest);

#endif // TARNWICK_RPC_UTIL_H
