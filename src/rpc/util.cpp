// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/util.h>

#include <arith_uint256.h>
#include <chain.h>
#include <clientversion.h>
#include <common/args.h>
#include <key_io.h>
#include <pow.h>
#include <script/descriptor.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <zozo_io.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <stdexcept>
#include <variant>

// Describes RPC methods, checks calls against those descriptions, renders their help and parses
// common argument values. RPCHelpMan::HandleRequest is the way in: it answers argument-map and
// help requests, or checks parameter types, runs the handler and, with -rpcdoccheck on, compares
// the reply with the declared results. While the handler runs, m_req points at the request, and
// ArgValue and MaybeArg read from there. Help text is gathered as left and right pairs in a
// HelpSectionList and rendered last, since the column width depends on the longest left text. The
// free functions further down turn JSON values into typed ones and throw JSON-RPC errors on bad
// input.
const std::string UNIX_EPOCH_TIME{"UNIX epoch time"};
const std::string EXAMPLE_ADDRESS[2]{"gtwk1qrthjqquv65endx9k9drsd6haq688c5j005j922",
                                     "gtwk1q0pc6ykursrfm94fk75fc97ghrjq90ysl7567l5"};
const std::string EXAMPLE_TXID{"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0"};
const std::string EXAMPLE_BLOCKHASH{"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09"};
const std::string EXAMPLE_MESSAGE_ADDRESS{"gtwk1qrs6man3h33rtztf3sxhua9sjzqykcjlnwpeaem"};
const std::string EXAMPLE_MESSAGE_SIGNATURE{"H1E+btsJdgVsF1S7Cxo6b6ETQWQ/lukseg9JX+p6/IX1eN+xaPtmwSqnZNBvTz+GwrWHYRyIOfgkplrgv0pPY7g="};

namespace {

bool RpcDocCheck()
{
    return g_args_manager.GetBool("-rpcdoccheck", DEFAULT_RPC_DOC_CHECK);
}

/** Puts a command-line value in single quotes when the shell would split or strip it. */
std::string ShellQuote(std::string value)
{
    // A value with no space and no quote of either kind goes out as it is, so true stays true.
    // Otherwise the whole value is wrapped, and {"a":1} becomes '{"a":1}'.
    if (value.find_first_of(" \"'") == std::string::npos) return value;
    std::string quoted{"'"};
    for (const char c : value) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // is added and a new quoted run is opened: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

// params goes into the body untouched, so it has to be complete JSON already, an array or an
// object.
std::string CurlExample(const std::string& method, const std::string& params)
{
    return "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": \"" +
           method + "\", \"params\": " + params + "}' -H 'content-type: application/json' http://127.0.0.1:53332/\n";
}

// Bits of what a name is used for, collected while a description is checked.
enum ParamKind : int {
    // The values are separate bits because one name can be both: POSITIONAL and NAMED together
    // give 1 | 2 = 3. NAMED_ONLY goes with neither, which the RPCHelpMan constructor enforces.
    POSITIONAL = 1,
    NAMED = 2,      //!< an option that may share its name with a positional argument
    NAMED_ONLY = 4, //!< an option that may not
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Arguments

RPCArg::RPCArg(std::string name, Type type, Fallback fallback, std::string description, RPCArgOpts opts)
    : m_names{std::move(name)}, m_type{type}, m_fallback{std::move(fallback)},
      m_description{std::move(description)}, m_opts{std::move(opts)}
{
    // The container types need the constructor that takes inner arguments. A description that
    // breaks this fails with an exception as soon as it is built, not when its help is shown.
    CHECK_NONFATAL(type != Type::ARR && type != Type::OBJ && type != Type::OBJ_NAMED_PARAMS && type != Type::OBJ_USER_KEYS);
}

RPCArg::RPCArg(std::string name, Type type, Fallback fallback, std::string description, std::vector<RPCArg> inner,
               RPCArgOpts opts)
    : m_names{std::move(name)}, m_type{type}, m_inner{std::move(inner)}, m_fallback{std::move(fallback)},
      m_description{std::move(description)}, m_opts{std::move(opts)}
{
    CHECK_NONFATAL(type == Type::ARR || type == Type::OBJ || type == Type::OBJ_NAMED_PARAMS || type == Type::OBJ_USER_KEYS);
}

// Gives each alias its own type, as in a|b with {NUM, BOOL}. The first type also becomes m_type,
// and an empty list throws in at(0). m_type has to be initialized before m_type_per_name, because
// the latter takes the list over by move. The count check pairs names with types: one '|' means
// two of each.
RPCArg::RPCArg(std::string name, std::vector<Type> types_per_name, Fallback fallback, std::string description,
               std::vector<RPCArg> inner, RPCArgOpts opts)
    : m_names{std::move(name)}, m_type{types_per_name.at(0)}, m_type_per_name{std::move(types_per_name)},
      m_inner{std::move(inner)}, m_fallback{std::move(fallback)}, m_description{std::move(description)},
      m_opts{std::move(opts)}
{
    CHECK_NONFATAL(m_type_per_name.size() == size_t(std::count(m_names.begin(), m_names.end(), '|')) + 1);
}

// Any default, whether a value or a text, makes the argument optional; with a Presence, only
// REQUIRED makes it mandatory. AcceptsArgCount, CheckValueType and the help summary all go by this
// answer.
bool RPCArg::MayBeOmitted() const
{
    const auto* presence = std::get_if<Presence>(&m_fallback);
    return !presence || *presence != Presence::REQUIRED;
}

std::string RPCArg::FirstName() const
{
    return m_names.substr(0, m_names.find('|'));
}

std::string RPCArg::GetName() const
{
    CHECK_NONFATAL(std::string::npos == m_names.find('|'));
    return m_names;
}

std::string RPCArg::TypeText() const
{
    switch (m_type) {
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS: return "json object";
    case Type::ARR: return "json array";
    case Type::STR:
    case Type::STR_HEX: return "string";
    case Type::NUM: return "numeric";
    case Type::BOOL: return "boolean";
    case Type::AMOUNT: return "numeric or string";
    case Type::RANGE: return "numeric or array";
    }
    throw std::runtime_error("unknown argument type");
}

// Gives the JSON type that a passed value must have, or nullopt for AMOUNT and RANGE, which come
// in more than one JSON type. For these CheckValueType lets any value through, and the real check
// is left to the handler, for example with AmountFromJson or ParseRangeArg.
std::optional<UniValue::VType> ExpectedType(RPCArg::Type type)
{
    using Type = RPCArg::Type;
    switch (type) {
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS: return UniValue::VOBJ;
    case Type::ARR: return UniValue::VARR;
    case Type::STR:
    case Type::STR_HEX: return UniValue::VSTR;
    case Type::NUM: return UniValue::VNUM;
    case Type::BOOL: return UniValue::VBOOL;
    case Type::AMOUNT:
    case Type::RANGE: return std::nullopt;
    }
    NONFATAL_UNREACHABLE();
}

std::string RPCArg::ToString(bool oneline) const
{
    if (oneline && !m_opts.oneline_description.empty()) {
        // A quoted summary promises a string: catch descriptions that promise it for another type.
        if (m_opts.oneline_description[0] == '"' && m_type != Type::STR && m_type != Type::STR_HEX && RpcDocCheck()) {
            throw NonFatalCheckError(strprintf("non-string RPC arg \"%s\" quotes oneline_description:\n%s",
                                               m_names, m_opts.oneline_description),
                                     __FILE__, __LINE__, __func__);
        }
        return m_opts.oneline_description;
    }
    switch (m_type) {
    case Type::STR:
    case Type::STR_HEX: return "\"" + FirstName() + "\"";
    case Type::NUM:
    case Type::RANGE:
    case Type::AMOUNT:
    case Type::BOOL: return FirstName();
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS: {
        // Members are written by ToStringObj, which puts the name before a placeholder. With
        // verify_witness as the only inner option, an OBJ_NAMED_PARAMS gives
        // {"verify_witness":bool,...}, while a plain OBJ ends without the dots.
        const std::string members{util::Join(m_inner, ",", [&](const RPCArg& inner) { return inner.ToStringObj(oneline); })};
        if (m_type == Type::OBJ) return "{" + members + "}";
        return "{" + members + ",...}";
    }
    case Type::ARR: {
        std::string elements;
        // Each inner text brings its own comma, so one string element named txid gives
        // ["txid",...].
        for (const RPCArg& inner : m_inner) elements += inner.ToString(oneline) + ",";
        return "[" + elements + "...]";
    }
    }
    NONFATAL_UNREACHABLE();
}

// The form of an argument as a member of an object: its first name as the key, then a placeholder
// for the value. The one-line form leaves out the space after the colon. Elements of an array
// member are written by ToString, as they have no key.
std::string RPCArg::ToStringObj(bool oneline) const
{
    std::string res{"\"" + FirstName() + "\":"};
    if (!oneline) res += " ";
    switch (m_type) {
    case Type::STR: return res + "\"str\"";
    case Type::STR_HEX: return res + "\"hex\"";
    case Type::NUM: return res + "n";
    case Type::RANGE: return res + "n or [n,n]";
    case Type::AMOUNT: return res + "amount";
    case Type::BOOL: return res + "bool";
    case Type::ARR: {
        res += "[";
        for (const RPCArg& inner : m_inner) res += inner.ToString(oneline) + ",";
        return res + "...]";
    }
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS:
        // An object can be a member of an object, but there is no one-line form for it.
        NONFATAL_UNREACHABLE();
    }
    NONFATAL_UNREACHABLE();
}

std::string RPCArg::DescriptionText(bool is_named_arg) const
{
    std::string ret{"("};
    // type_text, when set, holds two strings: the first replaces the value in the left column (see
    // AddArg) and the second replaces the type word here. Both are read with at(), so a list with
    // only one entry throws.
    ret += m_opts.type_text.empty() ? TypeText() : m_opts.type_text.at(1);
    if (const auto* text = std::get_if<DefaultText>(&m_fallback)) {
        ret += ", optional, default=" + *text;
    } else if (const auto* value = std::get_if<Default>(&m_fallback)) {
        // The default is written as JSON, so a string shows its quotes. For prove_witness,
        // declared with false, the text starts with (boolean, optional, default=false).
        ret += ", optional, default=" + value->write();
    } else {
        switch (std::get<Presence>(m_fallback)) {
        case Presence::REQUIRED: ret += ", required"; break;
        case Presence::MAY_OMIT:
            // An omitted array element makes no sense, so the word is kept for named arguments.
            if (is_named_arg) ret += ", optional";
            break;
        }
    }
    ret += ")";
    if (m_type == Type::OBJ_NAMED_PARAMS) ret += " Options object that can be used to pass named arguments, listed below.";
    if (!m_description.empty()) ret += " " + m_description;
    return ret;
}

// ---------------------------------------------------------------------------------------------
// Two-column help layout

void HelpSectionList::Add(HelpSection section)
{
    // The widest left text is tracked while sections come in, so Render needs no first pass.
    // Entries therefore have to be added through here; drop_last_separator in ToSections only
    // shortens a left text, which leaves the width large enough.
    m_max_left = std::max(m_max_left, section.m_left.size());
    m_sections.push_back(std::move(section));
}

// Adds the lines for one argument and, by recursion, for what it contains, two spaces deeper per
// level. outer says where the argument sits: a member of an object shows its key, an array element
// does not, and a top-level argument (NONE) shows neither name, description nor closing comma,
// because ToString has already added a numbered line for it.
void HelpSectionList::AddArg(const RPCArg& arg, size_t indent, OuterType outer)
{
    using Type = RPCArg::Type;
    const std::string pad(indent, ' ');
    const std::string pad2(indent + 2, ' ');
    const auto name_prefix = [&] { return outer == OuterType::OBJ ? "\"" + arg.GetName() + "\": " : std::string{}; };
    const auto description = [&] { return outer == OuterType::NONE ? std::string{} : arg.DescriptionText(outer == OuterType::OBJ); };
    const std::string close_sep{outer == OuterType::NONE ? "" : ","};

    switch (arg.m_type) {
    case Type::STR_HEX:
    case Type::STR:
    case Type::NUM:
    case Type::AMOUNT:
    case Type::RANGE:
    case Type::BOOL:
    case Type::OBJ_NAMED_PARAMS: {
        // A top-level value is described by its numbered line alone.
        if (outer == OuterType::NONE) return;
        std::string left{pad};
        if (outer == OuterType::OBJ && !arg.m_opts.type_text.empty()) {
            left += name_prefix() + arg.m_opts.type_text.at(0);
        } else {
            left += outer == OuterType::OBJ ? arg.ToStringObj(false) : arg.ToString(false);
        }
        left += ",";
        Add({std::move(left), description()});
        return;
    }
    case Type::OBJ:
    case Type::OBJ_USER_KEYS: {
        Add({pad + name_prefix() + "{", description()});
        for (const RPCArg& inner : arg.m_inner) AddArg(inner, indent + 2, OuterType::OBJ);
        if (arg.m_type == Type::OBJ_USER_KEYS) Add({pad2 + "...", ""});
        Add({pad + "}" + close_sep, ""});
        return;
    }
    case Type::ARR: {
        Add({pad + name_prefix() + "[", description()});
        for (const RPCArg& inner : arg.m_inner) AddArg(inner, indent + 2, OuterType::ARR);
        Add({pad2 + "...", ""});
        Add({pad + "]" + close_sep, ""});
        return;
    }
    }
}

std::string HelpSectionList::Render() const
{
    // Four spaces separate the longest left text from the right column: with a longest text of 12
    // the descriptions start after 16 characters. A line without a description is not padded.
    const size_t width{m_max_left + 4};
    std::string ret;
    for (const HelpSection& s : m_sections) {
        CHECK_NONFATAL(s.m_left.find('\n') == std::string::npos);
        if (s.m_right.empty()) {
            ret += s.m_left;
            ret += "\n";
            continue;
        }
        std::string left{s.m_left};
        left.resize(width, ' ');
        ret += left;

        // Continuation lines start at the right column, without their own leading spaces.
        size_t begin{0};
        size_t line_end{s.m_right.find('\n')};
        while (true) {
            // On the last line line_end is npos; the length is then a very large number, which
            // substr cuts to what is left of the text.
            ret += s.m_right.substr(begin, line_end - begin);
            if (line_end == std::string::npos) break;
            ret += "\n" + std::string(width, ' ');
            begin = s.m_right.find_first_not_of(' ', line_end + 1);
            if (begin == std::string::npos) break;
            line_end = s.m_right.find('\n', begin + 1);
        }
        ret += "\n";
    }
    return ret;
}

// ---------------------------------------------------------------------------------------------
// Results

RPCResult::RPCResult(Type type, std::string key, std::string description, std::vector<RPCResult> inner,
                     bool no_type_check)
    : m_type{type}, m_key{std::move(key)}, m_inner{std::move(inner)}, m_optional{false},
      m_no_type_check{no_type_check}, m_description{std::move(description)}
{
    CheckInnerDoc();
}

RPCResult::RPCResult(std::string cond, Type type, std::string key, std::string description,
                     std::vector<RPCResult> inner)
    : m_type{type}, m_key{std::move(key)}, m_inner{std::move(inner)}, m_optional{false}, m_no_type_check{false},
      m_description{std::move(description)}, m_cond{std::move(cond)}
{
    CHECK_NONFATAL(!m_cond.empty());
    CheckInnerDoc();
}

// Holds the rule that arrays, tuples and objects with user keys describe their contents and that
// simple types do not. ARR with no inner result gives true != true and fails, and STR with one
// gives false != false and fails too. A plain OBJ is free to have none, which ToSections prints as
// {}.
void RPCResult::CheckInnerDoc() const
{
    if (m_type == Type::OBJ) return; // with members or without
    const bool inner_needed{m_type == Type::ARR || m_type == Type::ARR_TUPLE || m_type == Type::OBJ_USER_KEYS};
    CHECK_NONFATAL(inner_needed != m_inner.empty());
}

// Works like AddArg, but for results: lines are appended in reading order, with nested results two
// spaces deeper. Inside an object or array the last line of each inner result ends in a comma, and
// drop_last_separator depends on it, as it cuts one character from the latest line whatever that
// character is.
void RPCResult::ToSections(HelpSectionList& sections, OuterType outer, size_t indent) const
{
    const std::string pad(indent, ' ');
    const std::string pad2(indent + 2, ' ');
    const std::string sep{outer == OuterType::NONE ? "" : ","};
    const std::string key_prefix{outer == OuterType::OBJ ? "\"" + m_key + "\" : " : ""};
    const auto describe = [&](const std::string& type_word) {
        return "(" + type_word + (m_optional ? ", optional" : "") + ")" +
               (m_description.empty() ? "" : " " + m_description);
    };
    // Drops the separator of the last member or element before the closing bracket.
    const auto drop_last_separator = [&] { sections.m_sections.back().m_left.pop_back(); };

    switch (m_type) {
    case Type::ELLIPSIS:
        sections.Add({pad + "..." + sep, m_description});
        return;
    case Type::ANY_TYPE:
        NONFATAL_UNREACHABLE(); // nothing can be said about it, so it is never shown
    case Type::JSON_NULL:
        sections.Add({pad + "null" + sep, describe("json null")});
        return;
    case Type::STR:
        sections.Add({pad + key_prefix + "\"str\"" + sep, describe("string")});
        return;
    case Type::STR_HEX:
        sections.Add({pad + key_prefix + "\"hex\"" + sep, describe("string")});
        return;
    case Type::NUM:
    case Type::AMOUNT:
        sections.Add({pad + key_prefix + "n" + sep, describe("numeric")});
        return;
    case Type::NUM_TIMESTAMP:
        sections.Add({pad + key_prefix + "xxx" + sep, describe("numeric")});
        return;
    case Type::BOOL:
        sections.Add({pad + key_prefix + "true|false" + sep, describe("boolean")});
        return;
    case Type::ARR:
    case Type::ARR_TUPLE: {
        sections.Add({pad + key_prefix + "[", describe("json array")});
        for (const RPCResult& inner : m_inner) inner.ToSections(sections, OuterType::ARR, indent + 2);
        CHECK_NONFATAL(!m_inner.empty());
        // A plain array may repeat its elements, so it ends in "...", unless its description
        // already closes with an ellipsis. A tuple has a fixed list, so its last element just
        // loses its comma.
        if (m_type == Type::ARR && m_inner.back().m_type != Type::ELLIPSIS) {
            sections.Add({pad2 + "...", ""});
        } else {
            drop_last_separator();
        }
        sections.Add({pad + "]" + sep, ""});
        return;
    }
    case Type::OBJ:
    case Type::OBJ_USER_KEYS: {
        if (m_inner.empty()) {
            sections.Add({pad + key_prefix + "{}" + sep, describe("empty JSON object")});
            return;
        }
        sections.Add({pad + key_prefix + "{", describe("json object")});
        for (const RPCResult& inner : m_inner) inner.ToSections(sections, OuterType::OBJ, indent + 2);
        if (m_type == Type::OBJ_USER_KEYS && m_inner.back().m_type != Type::ELLIPSIS) {
            sections.Add({pad2 + "...", ""});
        } else {
            drop_last_separator();
        }
        sections.Add({pad + "}" + sep, ""});
        return;
    }
    }
    NONFATAL_UNREACHABLE();
}

// Renders each alternative with its own HelpSectionList, so the column width of one does not
// affect the next. A result with a condition gets a heading such as Result (if prove_witness is
// true):, and ANY_TYPE results are left out.
std::string ResultDocsHelpText(const std::vector<RPCResult>& results)
{
    std::string ret;
    for (const RPCResult& r : results) {
        if (r.m_type == RPCResult::Type::ANY_TYPE) continue;
        ret += r.m_cond.empty() ? "\nResult:\n" : "\nResult (" + r.m_cond + "):\n";
        HelpSectionList sections;
        r.ToSections(sections, OuterType::NONE, 0);
        ret += sections.Render();
    }
    return ret;
}

std::string ExamplesHelpText(const std::string& examples)
{
    return examples.empty() ? std::string{} : "\nExamples:\n" + examples;
}

// ---------------------------------------------------------------------------------------------
// Examples

std::string CliHelpExample(const std::string& method, const std::string& args)
{
    return "> tarnwick-cli " + method + " " + args + "\n";
}

// For JSON used as one shell argument: [{"a":1}] becomes "[{\"a\":1}]", which the shell turns back
// into the original text.
std::string CliQuotedJson(const std::string& json)
{
    std::string quoted{"\""};
    for (const char c : json) {
        // The characters a shell still reads between double quotes.
        if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

std::string CliHelpExampleNamed(const std::string& method, const RPCArgList& args)
{
    std::string ret{"> tarnwick-cli -named " + method};
    for (const auto& [name, value] : args) {
        // A string is given bare, without JSON quotes, while other values are written as JSON, so
        // the number 6 gives name=6. ShellQuote then covers both.
        ret += " " + name + "=" + ShellQuote(value.isStr() ? value.get_str() : value.write());
    }
    return ret + "\n";
}

std::string RpcHelpExample(const std::string& method, const std::string& args)
{
    return CurlExample(method, "[" + args + "]");
}

std::string RpcHelpExampleNamed(const std::string& method, const RPCArgList& args)
{
    UniValue params{UniValue::VOBJ};
    for (const auto& [name, value] : args) params.pushKV(name, value);
    return CurlExample(method, params.write());
}

// ---------------------------------------------------------------------------------------------
// Method descriptions

RPCHelpMan::RPCHelpMan(std::string name, std::string description, std::vector<RPCArg> args,
                       std::vector<RPCResult> results, std::string examples)
    : RPCHelpMan{std::move(name), std::move(description), std::move(args), std::move(results), std::move(examples), nullptr}
{
}

// Both constructors end here; the other one passes nullptr as the handler. The body checks the
// description as a whole, and a failed check throws, so a method with clashing names or an
// ill-typed default cannot be built.
RPCHelpMan::RPCHelpMan(std::string name, std::string description, std::vector<RPCArg> args,
                       std::vector<RPCResult> results, std::string examples, RPCMethodImpl fun)
    : m_name{std::move(name)}, m_handler{std::move(fun)}, m_description{std::move(description)},
      m_args{std::move(args)}, m_results{std::move(results)}, m_examples{std::move(examples)}
{
    // Named parameters are mapped to positions by name, so no name may stand for two things.
    std::map<std::string, int> param_names;
    for (const RPCArg& arg : m_args) {
        for (const std::string& name_part : SplitString(arg.m_names, '|')) {
            // operator[] creates a missing entry as 0, so a new name starts with no bits set.
            // Aliases are entered one by one, so a clash on any of them counts.
            int& param_type = param_names[name_part];
            CHECK_NONFATAL(!(param_type & POSITIONAL));
            CHECK_NONFATAL(!(param_type & NAMED_ONLY));
            param_type |= POSITIONAL;
        }
        if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
            for (const RPCArg& inner : arg.m_inner) {
                for (const std::string& inner_name : SplitString(inner.m_names, '|')) {
                    int& param_type = param_names[inner_name];
                    // An option may share its name with a positional argument only when it is
                    // marked also_positional. The order of the two does not matter: if the option
                    // comes first, the checks in the positional part let NAMED pass and refuse
                    // NAMED_ONLY.
                    CHECK_NONFATAL(!(param_type & POSITIONAL) || inner.m_opts.also_positional);
                    CHECK_NONFATAL(!(param_type & NAMED));
                    CHECK_NONFATAL(!(param_type & NAMED_ONLY));
                    param_type |= inner.m_opts.also_positional ? NAMED : NAMED_ONLY;
                }
            }
        }
        // A default stands in for a passed value, so it must pass as one.
        if (const auto* def = std::get_if<RPCArg::Default>(&arg.m_fallback)) {
            const RPCArg::Type type{arg.m_type};
            switch (def->getType()) {
            case UniValue::VOBJ: CHECK_NONFATAL(type == RPCArg::Type::OBJ); break;
            case UniValue::VARR: CHECK_NONFATAL(type == RPCArg::Type::ARR); break;
            case UniValue::VSTR: CHECK_NONFATAL(type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX || type == RPCArg::Type::AMOUNT); break;
            case UniValue::VNUM: CHECK_NONFATAL(type == RPCArg::Type::NUM || type == RPCArg::Type::AMOUNT || type == RPCArg::Type::RANGE); break;
            case UniValue::VBOOL: CHECK_NONFATAL(type == RPCArg::Type::BOOL); break;
            case UniValue::VNULL: break; // suits every type
            }
        }
    }
}

// Serves three kinds of request: the argument map, help, and a real call. Help is thrown as a
// runtime_error rather than returned, and a call with the wrong number of parameters ends the same
// way, so the user sees the usage text. A real call passes the type check, runs the handler and,
// with the doc check on, has its reply compared with the documented results.
UniValue RPCHelpMan::HandleRequest(const JSONRPCRequest& request) const
{
    if (request.mode == JSONRPCRequest::ARG_MAP) return ArgMapRows();
    if (request.mode == JSONRPCRequest::HELP || !AcceptsArgCount(request.params.size())) {
        // The "format" command asks for another method's help in the format of its second param.
        std::string format{"default"};
        if (request.strMethod == "format") format = request.params[1].get_str();
        throw std::runtime_error(HelpInFormat(format));
    }
    UniValue mismatches{UniValue::VOBJ};
    for (size_t i{0}; i < m_args.size(); ++i) {
        const RPCArg& arg{m_args[i]};
        // A null that outlives the loop: value is bound by reference, and both branches of the
        // conditional name lasting objects, so no parameter is copied.
        static const UniValue absent;
        const UniValue& value{i < request.params.size() ? request.params[i] : absent};
        UniValue match{arg.CheckValueType(value)};
        // Mismatches are collected and reported together, keyed by the position counted from 1, as
        // in Position 2 (blockhash).
        if (!match.isTrue()) mismatches.pushKVEnd(strprintf("Position %s (%s)", i + 1, arg.m_names), std::move(match));
    }
    if (!mismatches.empty()) {
        throw MakeJsonRpcError(RPC_TYPE_ERROR, strprintf("Wrong type passed:\n%s", mismatches.write(4)));
    }
    UniValue ret{RunHandler(request)};
    if (RpcDocCheck()) {
        UniValue explain{UniValue::VARR};
        bool accepted{false};
        for (const RPCResult& res : m_results) {
            UniValue match{res.CheckReturned(ret)};
            if (match.isTrue()) {
                accepted = true;
                break;
            }
            explain.push_back(std::move(match));
        }
        if (!accepted) {
            std::string text;
            if (explain.empty()) {
                text = "no possible results defined";
            } else if (explain.size() == 1) {
                text = explain[0].write(4);
            } else {
                text = explain.write(4);
            }
            throw std::runtime_error(strprintf(
                "Internal bug detected: RPC call \"%s\" returned incorrect type:\n%s\n%s %s\nPlease report this issue here: %s\n",
                m_name, text, CLIENT_NAME, FormatFullVersion(), PACKAGE_BUGREPORT));
        }
    }
    return ret;
}

// Returns true, or a string that says what is wrong; callers test with isTrue, so that string
// doubles as the failure flag. Null passes for an argument that may be omitted, whether it was
// left out or given as null.
UniValue RPCArg::CheckValueType(const UniValue& value) const
{
    if (m_opts.no_type_check) return UniValue{true};
    if (MayBeOmitted() && value.isNull()) return UniValue{true};
    const auto accepts{[&](Type type) {
        const std::optional<UniValue::VType> expected{ExpectedType(type)};
        return !expected || *expected == value.getType();
    }};
    if (m_type_per_name.empty()) {
        if (accepts(m_type)) return UniValue{true};
    } else {
        for (const Type type : m_type_per_name) {
            if (accepts(type)) return UniValue{true};
        }
    }
    // ExpectedType has a value here: had m_type been AMOUNT or RANGE, the value would have been
    // accepted above. With several types per name, the message names the first one.
    return UniValue{strprintf("JSON value of type %s is not of expected type %s", UniValueTypeName(value.getType()),
                              UniValueTypeName(*ExpectedType(m_type)))};
}

// Compares a reply with its description and returns true or the explanation: a string when the
// type itself is wrong, otherwise an object with an entry for each bad element or member. As it
// recurses, nested errors form a path, for example {"tx": {"0": {"wtxid": "key missing, despite
// not being optional in doc"}}}.
UniValue RPCResult::CheckReturned(const UniValue& value) const
{
    if (m_no_type_check) return UniValue{true};
    UniValue::VType expected;
    switch (m_type) {
    case Type::OBJ:
    case Type::OBJ_USER_KEYS: expected = UniValue::VOBJ; break;
    case Type::ARR:
    case Type::ARR_TUPLE: expected = UniValue::VARR; break;
    case Type::STR:
    case Type::STR_HEX: expected = UniValue::VSTR; break;
    case Type::NUM:
    case Type::AMOUNT:
    case Type::NUM_TIMESTAMP: expected = UniValue::VNUM; break;
    case Type::BOOL: expected = UniValue::VBOOL; break;
    case Type::JSON_NULL: expected = UniValue::VNULL; break;
    case Type::ANY_TYPE:
    case Type::ELLIPSIS: return UniValue{true};
    default: NONFATAL_UNREACHABLE();
    }
    if (value.getType() != expected) {
        return UniValue{strprintf("returned type is %s, but declared as %s in doc", UniValueTypeName(value.getType()),
                                  UniValueTypeName(expected))};
    }
    UniValue errors{UniValue::VOBJ};
    // Storing under a key already present replaces the earlier entry in place.
    const auto store{[&](const std::string& key, UniValue v) { errors.pushKV(key, std::move(v)); }};
    if (expected == UniValue::VARR) {
        if (m_inner.empty()) return UniValue{true};
        for (size_t i{0}; i < value.size(); ++i) {
            // Elements beyond the described ones are held against the last description: with two
            // inner results, elements 0 and 1 use their own, and elements 2, 3 and so on use the
            // second.
            UniValue match{m_inner[std::min(i, m_inner.size() - 1)].CheckReturned(value[i])};
            if (!match.isTrue()) errors.pushKVEnd(strprintf("%d", i), std::move(match));
        }
    } else if (expected == UniValue::VOBJ) {
        if (!m_inner.empty() && m_inner[0].m_type == Type::ELLIPSIS) return UniValue{true};
        if (m_type == Type::OBJ_USER_KEYS) {
            const std::vector<std::string>& keys{value.get_keys()};
            const std::vector<UniValue>& values{value.get_values()};
            for (size_t i{0}; i < keys.size(); ++i) {
                UniValue match{m_inner[0].CheckReturned(values[i])};
                if (!match.isTrue()) store(keys[i], std::move(match));
            }
        } else {
            std::vector<std::string> extra;
            for (const std::string& key : value.get_keys()) {
                if (std::none_of(m_inner.begin(), m_inner.end(), [&](const RPCResult& r) { return r.m_key == key; })) {
                    extra.push_back(key);
                }
            }
            std::sort(extra.begin(), extra.end());
            extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
            for (const std::string& key : extra) store(key, UniValue{"key returned that was not in doc"});
            for (const RPCResult& inner : m_inner) {
                const UniValue& member{value.find_value(inner.m_key)};
                // find_value gives null both for a missing member and for one set to null, so
                // exists decides which it is. A missing optional member is fine; a null member is
                // still checked against its type.
                if (!value.exists(inner.m_key)) {
                    if (!inner.m_optional) store(inner.m_key, UniValue{"key missing, despite not being optional in doc"});
                    continue;
                }
                UniValue match{inner.CheckReturned(member)};
                if (!match.isTrue()) store(inner.m_key, std::move(match));
            }
        }
    }
    if (errors.empty()) return UniValue{true};
    return errors;
}

// The handler gets at its arguments through ArgValue and MaybeArg, which read m_req, so the
// pointer is set just before the call and cleared when the handler returns. The check at the top
// refuses a second call on the same object while one is in progress.
UniValue RPCHelpMan::RunHandler(const JSONRPCRequest& request) const
{
    CHECK_NONFATAL(m_req == nullptr);
    m_req = &request;
    UniValue ret{m_handler(*this, request)};
    m_req = nullptr;
    return ret;
}

// A required argument sets the minimum by its position, not by how many are required. For
// (optional, required, optional) the minimum is 2, as the first has to be given, at least as null,
// to reach the second; counts 2 and 3 are accepted there.
bool RPCHelpMan::AcceptsArgCount(size_t count) const
{
    size_t required{0};
    for (size_t i{0}; i < m_args.size(); ++i) {
        if (!m_args[i].MayBeOmitted()) required = i + 1;
    }
    return required <= count && count <= m_args.size();
}

size_t RPCHelpMan::GetParamIndex(std::string_view key) const
{
    const auto it{std::find_if(m_args.begin(), m_args.end(), [&](const RPCArg& arg) { return arg.FirstName() == key; })};
    CHECK_NONFATAL(it != m_args.end());
    return static_cast<size_t>(std::distance(m_args.begin(), it));
}

// The one place where ArgValue and MaybeArg look arguments up: the passed value, else the declared
// default, else null. The pointer leads into the request or into this description, so it must not
// outlive the one it came from.
const UniValue* RPCHelpMan::DetailMaybeArg(bool check_required, size_t i) const
{
    const std::vector<RPCArg>& params{m_args};
    const JSONRPCRequest* req{m_req};
    CHECK_NONFATAL(i < params.size());
    CHECK_NONFATAL(req);
    const UniValue& arg{req->params[i]};
    const RPCArg& param{params[i]};
    if (check_required) {
        const auto* presence{std::get_if<RPCArg::Presence>(&param.m_fallback)};
        const bool required{presence && *presence == RPCArg::Presence::REQUIRED};
        // Runs even when a value was passed, so a handler that uses ArgValue for an optional
        // argument without a default value fails on its first call, and not only when a user
        // leaves the argument out.
        CHECK_NONFATAL(required || std::holds_alternative<RPCArg::Default>(param.m_fallback));
    }
    if (!arg.isNull()) return &arg;
    if (const auto* def{std::get_if<RPCArg::Default>(&param.m_fallback)}) return def;
    return nullptr;
}

namespace {
const UniValue& RequiredValue(const UniValue* maybe_arg)
{
    return *CHECK_NONFATAL(maybe_arg);
}
} // namespace

// The ArgValue forms pass true for check_required and so are meant for arguments that are required
// or have a default value; their result has no way to say absent. This one and the string one
// return references into the request or the stored default.
template <>
const UniValue& RPCHelpMan::ArgValue<const UniValue&>(size_t i) const
{
    return RequiredValue(DetailMaybeArg(true, i));
}

template <>
bool RPCHelpMan::ArgValue<bool>(size_t i) const
{
    return RequiredValue(DetailMaybeArg(true, i)).get_bool();
}

template <>
int RPCHelpMan::ArgValue<int>(size_t i) const
{
    return RequiredValue(DetailMaybeArg(true, i)).getInt<int>();
}

template <>
uint64_t RPCHelpMan::ArgValue<uint64_t>(size_t i) const
{
    return RequiredValue(DetailMaybeArg(true, i)).getInt<uint64_t>();
}

template <>
const std::string& RPCHelpMan::ArgValue<const std::string&>(size_t i) const
{
    return RequiredValue(DetailMaybeArg(true, i)).get_str();
}

// The MaybeArg forms pass false, so an argument with neither a value nor a default comes back as
// null or nullopt. A DefaultText does not count as a default here, as it is only text for the
// help; the handler has to apply it.
template <>
const UniValue* RPCHelpMan::MaybeArg<const UniValue*>(size_t i) const
{
    return DetailMaybeArg(false, i);
}

template <>
std::optional<double> RPCHelpMan::MaybeArg<double>(size_t i) const
{
    const UniValue* value{DetailMaybeArg(false, i)};
    if (!value) return std::nullopt;
    return value->get_real();
}

template <>
std::optional<bool> RPCHelpMan::MaybeArg<bool>(size_t i) const
{
    const UniValue* value{DetailMaybeArg(false, i)};
    if (!value) return std::nullopt;
    return value->get_bool();
}

template <>
const std::string* RPCHelpMan::MaybeArg<const std::string*>(size_t i) const
{
    const UniValue* value{DetailMaybeArg(false, i)};
    if (!value) return nullptr;
    return &value->get_str();
}

// Names stay joined with '|', and the members of an options object come before the object itself,
// marked true. For gettxoutproof the order is txids, blockhash, prove_witness (true), options.
std::vector<std::pair<std::string, bool>> RPCHelpMan::CollectArgNames() const
{
    std::vector<std::pair<std::string, bool>> names;
    for (const RPCArg& arg : m_args) {
        if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
            for (const RPCArg& inner : arg.m_inner) names.emplace_back(inner.m_names, true);
        }
        names.emplace_back(arg.m_names, false);
    }
    return names;
}

// Gives one row per name or alias: method, position, name, and whether the value is a string.
// Members of an options object take the position of that object. For gettxoutproof the rows after
// the method name are (0, txids, false), (1, blockhash, true), (2, options, false) and (2,
// prove_witness, false).
UniValue RPCHelpMan::ArgMapRows() const
{
    const auto is_string = [](RPCArg::Type type) { return type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX; };
    UniValue rows{UniValue::VARR};
    const auto push_row = [&](size_t position, const std::string& name, bool also_string) {
        UniValue row{UniValue::VARR};
        row.push_back(m_name);
        row.push_back(position);
        row.push_back(name);
        row.push_back(also_string);
        rows.push_back(std::move(row));
    };
    for (size_t i{0}; i < m_args.size(); ++i) {
        const RPCArg& arg{m_args[i]};
        const std::vector<std::string> names{SplitString(arg.m_names, '|')};
        for (size_t n{0}; n < names.size(); ++n) {
            const RPCArg::Type type{arg.m_type_per_name.empty() ? arg.m_type : arg.m_type_per_name.at(n)};
            push_row(i, names[n], is_string(type));
            if (type != RPCArg::Type::OBJ_NAMED_PARAMS) continue;
            for (const RPCArg& inner : arg.m_inner) {
                for (const std::string& inner_name : SplitString(inner.m_names, '|')) {
                    push_row(i, inner_name, is_string(inner.m_type));
                }
            }
        }
    }
    return rows;
}

std::string RPCHelpMan::ToString() const
{
    std::string ret{m_name};

    // One-line summary: runs of arguments that may be omitted are enclosed in "( " and " )".
    bool was_optional{false};
    for (const RPCArg& arg : m_args) {
        // A hidden argument also hides those after it. The loop over the details below stops at
        // the same one, so the summary and the list agree.
        if (arg.m_opts.hide_in_help) break;
        const bool optional{arg.MayBeOmitted()};
        ret += " ";
        // For gettxoutproof the bracket opens at the second argument and stays open to the end,
        // which gives: gettxoutproof ["txid",...] ( "blockhash" {"prove_witness":bool,...} )
        if (optional && !was_optional) ret += "( ";
        if (!optional && was_optional) ret += ") ";
        was_optional = optional;
        ret += arg.ToString(/*oneline=*/true);
    }
    if (was_optional) ret += " )";

    ret += "\n\n" + TrimString(m_description, " \f\n\r\t\v") + "\n";

    HelpSectionList positional;
    HelpSectionList named_only;
    for (size_t i{0}; i < m_args.size(); ++i) {
        const RPCArg& arg{m_args[i]};
        if (arg.m_opts.hide_in_help) break;
        positional.Add({std::to_string(i + 1) + ". " + arg.FirstName(), arg.DescriptionText(/*is_named_arg=*/true)});
        positional.AddArg(arg, 5, OuterType::NONE);
        if (arg.m_type != RPCArg::Type::OBJ_NAMED_PARAMS) continue;
        for (const RPCArg& inner : arg.m_inner) {
            named_only.Add({inner.FirstName(), inner.DescriptionText(/*is_named_arg=*/true)});
            named_only.AddArg(inner, 5, OuterType::NONE);
        }
    }
    if (!positional.m_sections.empty()) ret += "\nArguments:\n";
    ret += positional.Render();
    if (!named_only.m_sections.empty()) ret += "\nNamed Arguments:\n";
    ret += named_only.Render();

    ret += ResultDocsHelpText(m_results);
    ret += ExamplesHelpText(m_examples);
    return ret;
}

std::string RPCHelpMan::HelpInFormat(const std::string& format) const
{
    if (format == "default") return ToString();
    if (format == "args_cli") return ArgsCliText();
    throw std::runtime_error("unrecogonized help format");
}

// An argument counts as a file when its description contains "file" in any letter case, so the
// wording of a description affects this output. For gettxoutproof the result is txids:json
// array,blockhash:string,options:json object.
std::string RPCHelpMan::ArgsCliText() const
{
    return util::Join(m_args, ",", [](const RPCArg& arg) {
        const bool is_file{ToLowerAscii(arg.m_description).find("file") != std::string::npos};
        return arg.m_names + ":" + (is_file ? std::string{"file"} : arg.TypeText());
    });
}

// ---------------------------------------------------------------------------------------------
// Shared value parsing and error helpers

CAmount AmountFromJson(const UniValue& value, int decimals)
{
    if (!value.isNum() && !value.isStr()) throw MakeJsonRpcError(RPC_TYPE_ERROR, "Amount is not a number or string");
    // decimals sets the scale of the result: with 8, the text 0.1 becomes 10000000.
    int64_t amount{0};
    // A number keeps the digits it was written with, so both kinds parse from their exact text.
    if (!ParseDecimalFixedPoint(value.getValStr(), decimals, &amount)) {
        throw MakeJsonRpcError(RPC_TYPE_ERROR, "Invalid amount");
    }
    // Compared unsigned, so that a negative amount is out of range too.
    if (static_cast<uint64_t>(amount) > static_cast<uint64_t>(MAX_MONEY)) {
        throw MakeJsonRpcError(RPC_TYPE_ERROR, "Amount out of range");
    }
    return amount;
}

CFeeRate ParseFeeRateArg(const UniValue& value)
{
    // With 8 decimals, 0.00001 gives 1000 per kvB. Negative rates are already refused by
    // AmountFromJson, so only the upper bound is left to check.
    const CAmount fee_per_kvb{AmountFromJson(value, 8)};
    if (fee_per_kvb >= COIN) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                               "Fee rates larger than or equal to 1 " + CURRENCY_UNIT + "/kvB are not accepted");
    }
    return CFeeRate{fee_per_kvb};
}

uint256 ParseHashValue(const UniValue& value, const std::string& name)
{
    const std::string& text{value.get_str()};
    // The length is tested first so that a short or long text gets a message with its length;
    // FromHex then only has to judge the digits. A value that is not a string, such as the null
    // for a field missing in ParseHashField, already makes get_str throw.
    if (text.size() != 64) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                               strprintf("%s must be of length %d (not %d, for '%s')", name, 64, text.size(), text));
    }
    const std::optional<uint256> hash{uint256::FromHex(text)};
    if (!hash) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("%s must be hexadecimal string (not '%s')", name, text));
    }
    return *hash;
}

uint256 ParseHashField(const UniValue& object, const std::string& key)
{
    return ParseHashValue(object.find_value(key), key);
}

std::vector<unsigned char> ParseHexValue(const UniValue& value, const std::string& name)
{
    // A value that is not a string is read as empty text and goes through the same IsHex test, in
    // contrast to ParseHashValue, which lets get_str throw a type error.
    const std::string text{value.isStr() ? value.get_str() : std::string{}};
    if (!IsHex(text)) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("%s must be hexadecimal string (not '%s')", name, text));
    }
    return ParseHex(text);
}

std::vector<unsigned char> ParseHexField(const UniValue& object, const std::string& key)
{
    return ParseHexValue(object.find_value(key), key);
}

CPubKey ParseHexPubKey(const std::string& hex_in)
{
    if (!IsHex(hex_in)) {
        throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Pubkey \"" + hex_in + "\" must be a hex string");
    }
    // At two digits per byte, 66 digits are the 33 bytes of a compressed key and 130 the 65 bytes
    // of an uncompressed one. IsFullyValid afterwards checks the key itself, which the length
    // cannot show.
    if (hex_in.size() != 66 && hex_in.size() != 130) {
        throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY,
                               "Pubkey \"" + hex_in + "\" must have a length of either 33 or 65 bytes");
    }
    const CPubKey key{ParseHex(hex_in)};
    if (!key.IsFullyValid()) {
        throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Pubkey \"" + hex_in + "\" must be cryptographically valid.");
    }
    return key;
}

CPubKey AddressToPubKey(const SigningProvider& keystore, const std::string& addr_in)
{
    const CTxDestination dest{DecodeAddress(addr_in)};
    if (!IsValidDestination(dest)) {
        throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address: " + addr_in);
    }
    // A valid address can still fail in three ways: it stands for no single key, keystore does not
    // have the public key, or the key it has is invalid. The last is an internal error, as the
    // fault then lies in the stored data and not in the input.
    const CKeyID key_id{GetKeyForDestination(keystore, dest)};
    if (key_id.IsNull()) {
        throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, strprintf("'%s' does not refer to a key", addr_in));
    }
    CPubKey pubkey;
    if (!keystore.GetPubKey(key_id, pubkey)) {
        throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, strprintf("no full public key for address %s", addr_in));
    }
    if (!pubkey.IsFullyValid()) {
        throw MakeJsonRpcError(RPC_INTERNAL_ERROR, "Wallet contains an invalid public key");
    }
    return pubkey;
}

// Builds the script, may change the output type and hands the script to keystore along with making
// the address. required has to be between 1 and the number of keys, which in turn is capped by
// MAX_PUBKEYS_PER_MULTISIG. script_out is written before the size check, so it can hold a script
// even when the call throws.
CTxDestination AddMultisigDestination(int required, const std::vector<CPubKey>& pubkeys, OutputType type,
                                      FlatSigningProvider& keystore, CScript& script_out, bool sort)
{
    if (required < 1) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "a multisignature address must require at least one key to redeem");
    }
    // The count as a signed 32-bit number, as the protocol's script counts are.
    if (static_cast<int>(pubkeys.size()) < required) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                               strprintf("not enough keys supplied (got %u keys, but need at least %d to redeem)",
                                         pubkeys.size(), required));
    }
    if (pubkeys.size() > MAX_PUBKEYS_PER_MULTISIG) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                               strprintf("Number of keys involved in the multisignature address creation > %d\nReduce the number",
                                         MAX_PUBKEYS_PER_MULTISIG));
    }

    script_out = BuildMultisigScript(required, pubkeys, sort);

    // Witness scripts take compressed keys only.
    const bool all_compressed{std::all_of(pubkeys.begin(), pubkeys.end(), [](const CPubKey& key) {
        return key.IsCompressed();
    })};
    // A single uncompressed key turns the whole address to LEGACY, even when the caller asked for
    // another type. The size check below then applies to it, so this has to come first.
    if (!all_compressed) type = OutputType::LEGACY;

    // A legacy redeem script is pushed as one stack element when it is spent, so one above the
    // element limit could not be spent at all.
    if (type == OutputType::LEGACY && script_out.size() > MAX_SCRIPT_ELEMENT_SIZE) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("redeemScript exceeds size limit: %d > %d",
                                                                script_out.size(), MAX_SCRIPT_ELEMENT_SIZE));
    }
    return AddAndGetDestinationForScript(keystore, script_out, type);
}

unsigned int ParseConfTarget(const UniValue& value, unsigned int max_target)
{
    const int target{value.getInt<int>()};
    const unsigned int unsigned_target{static_cast<unsigned int>(target)};
    // The test for less than 1 uses the signed value, since -1 as unsigned is 4294967295. With
    // max_target 10, the values 1 to 10 pass and 0 and 11 are refused.
    if (target < 1 || unsigned_target > max_target) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                               strprintf("Invalid conf_target, must be between %u and %u", 1, max_target));
    }
    return unsigned_target;
}

std::pair<int64_t, int64_t> ParseRangeArg(const UniValue& value)
{
    int64_t begin{0};
    int64_t end{0};
    // A single number is the end of a range that starts at 0: 5 gives {0, 5}, with both ends
    // included by ScriptsFromScanObject.
    if (value.isNum()) {
        end = value.getInt<int64_t>();
    } else if (value.isArray() && value.size() == 2 && value[0].isNum() && value[1].isNum()) {
        begin = value[0].getInt<int64_t>();
        end = value[1].getInt<int64_t>();
        if (begin > end) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Range specified as [begin,end] must not have begin after end");
        }
        if (begin < 0) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Range should be greater or equal than 0");
    } else {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Range must be specified as end or as [begin,end]");
    }
    // This also refuses a negative single number, which the checks on the pair form do not see.
    // The size check after it counts positions: {0, 999999} holds a million and passes, while {0,
    // 1000000} fails.
    if (end < 0 || end >= (int64_t{1} << 31)) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "End of range is too high");
    // begin is at least 0 and end below 2^31 here, so the sum cannot overflow.
    if (end >= begin + 1'000'000) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Range is too large");
    return {begin, end};
}

// Accepts a descriptor string, or an object with desc and an optional range. Scripts are returned
// by position, and within a position in the order of the descriptors; a range of 0 to 2 with two
// descriptors makes six Expand calls. What the expansion derives is added to provider.
std::vector<CScript> ScriptsFromScanObject(const UniValue& scanobject, FlatSigningProvider& provider, const bool expand_priv,
                                           MldsaKeyCache* const mldsa_keys)
{
    std::string desc_str;
    std::pair<int64_t, int64_t> range{0, DEFAULT_SCAN_RANGE_END};
    if (scanobject.isStr()) {
        desc_str = scanobject.get_str();
    } else if (scanobject.isObject()) {
        const UniValue& desc_uni{scanobject.find_value("desc")};
        if (desc_uni.isNull()) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Descriptor needs to be provided in scan object");
        desc_str = desc_uni.get_str();
        const UniValue& range_uni{scanobject.find_value("range")};
        if (!range_uni.isNull()) range = ParseRangeArg(range_uni);
    } else {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Scan object needs to be either a string or an object");
    }

    std::string error;
    const std::vector<std::unique_ptr<Descriptor>> descs{ParseDescriptor(desc_str, provider, error, /*require_checksum=*/false)};
    if (descs.empty()) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, error);
    // Descriptors without a range are expanded once, at position 0, so a range passed with them
    // has no effect.
    if (!descs.front()->IsRange()) range = {0, 0};

    // Expansion reads the parsed keys from provider; what it derives is collected apart and merged
    // once, so the provider is never read and written by the same call.
    std::optional<MldsaKeyCachingProvider> caching;
    if (mldsa_keys) caching.emplace(provider, *mldsa_keys);
    const SigningProvider& parsed{caching ? static_cast<const SigningProvider&>(*caching) : provider};
    FlatSigningProvider expanded;
    std::vector<CScript> ret;
    // ParseRangeArg keeps the end below 2^31, so every index fits an int.
    for (int64_t i = range.first; i <= range.second; ++i) {
        const int pos{static_cast<int>(i)};
        for (const std::unique_ptr<Descriptor>& desc : descs) {
            std::vector<CScript> scripts;
            if (!desc->Expand(pos, parsed, scripts, expanded)) {
                throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, strprintf("Cannot derive script without private keys: '%s'", desc_str));
            }
            if (expand_priv) desc->ExpandPrivate(pos, parsed, expanded);
            ret.insert(ret.end(), std::make_move_iterator(scripts.begin()), std::make_move_iterator(scripts.end()));
        }
    }
    // Reached only when every position was expanded, so a throw in the loop leaves provider
    // without a partial set of derived entries.
    provider.MergeFrom(std::move(expanded));
    return ret;
}

int ParseVerbosityArg(const UniValue& value, int default_verbosity, bool allow_bool)
{
    if (value.isNull()) return default_verbosity;
    if (value.isBool()) {
        if (!allow_bool) throw MakeJsonRpcError(RPC_TYPE_ERROR, "Verbosity was boolean but only integer allowed");
        return value.isTrue() ? 1 : 0;
    }
    return value.getInt<int>();
}

std::optional<int> ParseSighashArg(const UniValue& value)
{
    if (value.isNull()) return std::nullopt;
    const util::Result<int> parsed{ParseSighashName(value.get_str())};
    if (!parsed) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, util::ErrorString(parsed).original);
    return *parsed;
}

std::vector<CTransactionRef> ParseTxHexArray(const UniValue& value)
{
    std::vector<CTransactionRef> txs;
    const UniValue& array{value.get_array()};
    txs.reserve(array.size());
    for (const UniValue& element : array.get_values()) {
        const std::string& hex{element.get_str()};
        CMutableTransaction mtx;
        if (!DecodeTxHex(mtx, hex, /*try_legacy=*/false, /*try_extended=*/true)) {
            throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR,
                                   "TX decode failed: " + hex + " Make sure the prev tx has at least one input.");
        }
        txs.push_back(MakeTransactionRef(std::move(mtx)));
    }
    return txs;
}

// Checks the listed fields first and then, with strict, refuses keys that are not listed. With
// allow_null a field may be missing or null, since find_value gives null for both; without it even
// a typeAny field has to be there.
void CheckJsonObjectTypes(const UniValue& o, const std::map<std::string, UniValueType>& types_expected,
                          bool allow_null, bool strict)
{
    for (const auto& [key, expected] : types_expected) {
        const UniValue& member{o.find_value(key)};
        if (!allow_null && member.isNull()) throw MakeJsonRpcError(RPC_TYPE_ERROR, strprintf("Missing %s", key));
        if (!(expected.typeAny || member.type() == expected.type || (allow_null && member.isNull()))) {
            throw MakeJsonRpcError(RPC_TYPE_ERROR,
                                   strprintf("JSON value of type %s for field %s is not of expected type %s",
                                             UniValueTypeName(member.type()), key, UniValueTypeName(expected.type)));
        }
    }
    if (!strict) return;
    for (const std::string& key : o.get_keys()) {
        if (!types_expected.contains(key)) throw MakeJsonRpcError(RPC_TYPE_ERROR, strprintf("Unexpected key %s", key));
    }
}

void EnsureNotWalletRestricted(const JSONRPCRequest& request)
{
    std::string wallet_name;
    if (request.GetWalletRestriction(wallet_name)) {
        throw MakeJsonRpcError(RPC_METHOD_NOT_FOUND, "Method not available for wallet-restricted RPC users");
    }
}

RPCErrorCode RPCErrorFromPSVTError(common::PSVTError err)
{
    switch (err) {
    case common::PSVTError::SIGHASH_DIFFERS:
        return RPC_DESERIALIZATION_ERROR;
    case common::PSVTError::SIGNER_UNSUPPORTED:
        return RPC_INVALID_PARAMETER;
    default:
        return RPC_VERIFY_ERROR;
    }
}

UniValue MakePsvtErrorReply(common::PSVTError err)
{
    return MakeJsonRpcError(RPCErrorFromPSVTError(err), common::PSVTErrorString(err).original);
}

RPCErrorCode RPCErrorFromTransactionError(node::TransactionError err)
{
    switch (err) {
    case node::TransactionError::OUTPUTS_IN_UTXO_SET:
        return RPC_VERIFY_ALREADY_IN_UTXO_SET;
    case node::TransactionError::REJECTED_BY_MEMPOOL:
        return RPC_VERIFY_REJECTED;
    default:
        return RPC_VERIFY_ERROR;
    }
}

UniValue MakeTransactionErrorReply(node::TransactionError err, const std::string& message)
{
    if (message.empty()) {
        return MakeJsonRpcError(RPCErrorFromTransactionError(err), common::TransactionErrorString(err).original);
    }
    return MakeJsonRpcError(RPCErrorFromTransactionError(err), message);
}

// The error code depends on the script: when an address can be drawn from it the code is the one
// for a bad address, otherwise the one for a bad parameter. dest only serves that test.
void EnsurePayableOutput(const CScript& script)
{
    const std::optional<bilingual_str> refusal{common::UnpayableOutputError(script, /*in_coinbase=*/false)};
    if (!refusal) return;
    CTxDestination dest;
    throw MakeJsonRpcError(ExtractDestination(script, dest) ? RPC_INVALID_ADDRESS_OR_KEY : RPC_INVALID_PARAMETER, refusal->original);
}

void PushWarnings(const UniValue& warnings, UniValue& obj)
{
    if (warnings.empty()) return;
    obj.pushKV("warnings", warnings);
}

void PushWarnings(const std::vector<bilingual_str>& warnings, UniValue& obj)
{
    // With no warnings the key is left out altogether instead of holding an empty list. The early
    // return is also needed because BilingualStringsToUniValue throws on an empty vector.
    if (warnings.empty()) return;
    obj.pushKV("warnings", BilingualStringsToUniValue(warnings));
}

UniValue BilingualStringsToUniValue(const std::vector<bilingual_str>& bilingual_strings)
{
    CHECK_NONFATAL(!bilingual_strings.empty());
    UniValue result{UniValue::VARR};
    for (const bilingual_str& text : bilingual_strings) result.push_back(text.original);
    return result;
}

uint256 GetTarget(const CBlockIndex& blockindex, const arith_uint256& pow_limit)
{
    // CHECK_NONFATAL turns an nBits value that yields no target into an exception, so the
    // dereference below has a value.
    const std::optional<arith_uint256> target{CHECK_NONFATAL(DeriveTarget(blockindex.nBits, pow_limit))};
    return ArithToUint256(*target);
}

std::string GetAllOutputTypeNames()
{
    std::vector<std::string> names;
    // Walks the enum by number, so it depends on values that run from 0 without gaps and on
    // CHECKMODERNPOLICY being the last. A kind placed after it would be missing from the help
    // text.
    for (int kind = 0; kind <= static_cast<int>(TxoutType::CHECKMODERNPOLICY); ++kind) {
        names.push_back(GetTxnOutputType(static_cast<TxoutType>(kind)));
    }
    return util::Join(names, ", ");
}

std::vector<RPCResult> ScriptPubKeyResultDoc()
{
    return {
        {RPCResult::Type::STR, "asm", "Disassembly of the output script"},
        {RPCResult::Type::STR, "desc", "Inferred descriptor for the output"},
        {RPCResult::Type::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
        {RPCResult::Type::STR, "address", /*optional=*/true, "The Tarnwick address (only if a well-defined address exists)"},
        {RPCResult::Type::STR, "type", "The type (one of: " + GetAllOutputTypeNames() + ")"},
    };
}

namespace {
/** The members that describe each kind of destination. */
struct DescribeDestinationVisitor {
    static UniValue Object(bool isscript, bool iswitness)
    {
        UniValue obj{UniValue::VOBJ};
        obj.pushKV("isscript", isscript);
        obj.pushKV("iswitness", iswitness);
        return obj;
    }
    static UniValue Witness(bool isscript, int version, std::span<const unsigned char> program)
    {
        UniValue obj{Object(isscript, true)};
        obj.pushKV("witness_version", version);
        obj.pushKV("witness_program", HexStr(program));
        return obj;
    }

    UniValue operator()(const CNoDestination&) const { return UniValue{UniValue::VOBJ}; }
    UniValue operator()(const PubKeyDestination&) const { return UniValue{UniValue::VOBJ}; }
    UniValue operator()(const PKHash&) const { return Object(false, false); }
    UniValue operator()(const ScriptHash&) const { return Object(true, false); }
    UniValue operator()(const WitnessV0ScriptHash& id) const { return Witness(true, 0, {id.begin(), id.end()}); }
    UniValue operator()(const WitnessV0KeyHash& id) const { return Witness(false, 0, {id.begin(), id.end()}); }
    UniValue operator()(const WitnessV1Taproot& tap) const { return Witness(true, 1, {tap.begin(), tap.end()}); }
    UniValue operator()(const PayToAnchor&) const { return Object(true, true); }
    // isscript is left out because, for a witness version this code does not know, it cannot be
    // told whether the program stands for a script.
    UniValue operator()(const WitnessUnknown& id) const
    {
        UniValue obj{UniValue::VOBJ};
        obj.pushKV("iswitness", true);
        obj.pushKV("witness_version", static_cast<int>(id.GetWitnessVersion()));
        obj.pushKV("witness_program", HexStr(id.GetWitnessProgram()));
        return obj;
    }
    UniValue operator()(const ModernSigDestination&) const { return Object(true, true); }
};
} // namespace

// std::visit needs a matching overload for every kind in CTxDestination, so adding a kind without
// one stops the build.
UniValue DescribeDestination(const CTxDestination& dest)
{
    return std::visit(DescribeDestinationVisitor{}, dest);
}
