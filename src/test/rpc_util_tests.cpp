// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/util.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/settings.h>
#include <key_io.h>
#include <rpc/request.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <test/util/chainselect.h>
#include <test/util/check_failure.h>
#include <univalue/univalue.h>
#include <uint256.h>
#include <util/chaintype.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;
// A presence is one of three kinds of fallback an argument can have; the others are
// RPCArg::Default, a real value, and RPCArg::DefaultText, which only describes one.
constexpr auto REQUIRED = RPCArg::Presence::REQUIRED;
constexpr auto MAY_OMIT = RPCArg::Presence::MAY_OMIT;

// Malformed text throws, so a typing slip in a test's JSON shows up as such instead of passing on
// a null value.
UniValue Json(const std::string& text)
{
    UniValue value;
    if (!value.read(text)) throw std::runtime_error("bad test JSON: " + text);
    return value;
}

/** The condition text of the internal check that f fails, "" when it passes. */
std::string FailedCheck(const std::function<void()>& f)
{
    // An empty report means that no check failed. Otherwise the condition lies between the fixed
    // 23-character head and the first newline: "Internal bug detected: req" followed by a newline
    // at 26 gives substr(23, 3), which is "req".
    const std::string report{CheckFailureText(f)};
    const std::string head{"Internal bug detected: "};
    if (report.empty()) return "";
    // A report of another shape is returned with a prefix, so it cannot equal an expected
    // condition and the comparison prints it in full.
    if (report.rfind(head, 0) != 0) return "unexpected report: " + report;
    return report.substr(head.size(), report.find('\n') - head.size());
}

// The smallest description around the given arguments. Constructing it is what runs the checks on
// names and defaults. It has no handler, so it serves tests that only query the description.
RPCHelpMan Method(std::vector<RPCArg> args)
{
    return RPCHelpMan{"m", "", std::move(args), {}, ""};
}

RPCArg Num(std::string name, RPCArg::Fallback fallback = REQUIRED, RPCArgOpts opts = {})
{
    return RPCArg{std::move(name), Type::NUM, std::move(fallback), "", std::move(opts)};
}

// An options object whose members can be passed by name at the top level of a call. It may itself
// be omitted, and so adds no required position.
RPCArg Options(std::string name, std::vector<RPCArg> inner)
{
    return RPCArg{std::move(name), Type::OBJ_NAMED_PARAMS, MAY_OMIT, "", std::move(inner)};
}

// Marks an option that is allowed to share its name with a positional argument; without the mark
// the shared name is refused.
RPCArgOpts AlsoPositional()
{
    RPCArgOpts opts;
    opts.also_positional = true;
    return opts;
}

/** Restores -rpcdoccheck to unset when it goes. */
struct DocCheckOn {
    // The setting is global, so it is tied to a scope; left on, it would change how later tests in
    // the same process render arguments.
    DocCheckOn() { g_args_manager.ForceSetting("-rpcdoccheck", true); }
    ~DocCheckOn()
    {
        // The map key has no leading dash, unlike the name given to ForceSetting. Erasing the
        // entry brings back the unset state, which is not the same as forcing false.
        g_args_manager.LockSettings([](common::Settings& s) { s.forced_values.erase("rpcdoccheck"); });
    }
};

TEST(RpcUtil, SharedConstants)
{
    EXPECT_EQ(CURRENCY_UNIT, "COIN");
    EXPECT_EQ(CURRENCY_ATOM, "token");
    EXPECT_EQ(UNIX_EPOCH_TIME, "UNIX epoch time");
    EXPECT_EQ(EXAMPLE_ADDRESS[0], "gtwk1qrthjqquv65endx9k9drsd6haq688c5j005j922");
    EXPECT_EQ(EXAMPLE_ADDRESS[1], "gtwk1q0pc6ykursrfm94fk75fc97ghrjq90ysl7567l5");
    // The example addresses belong to the main chain, so it has to be selected before Params() and
    // the address codecs are used.
    SelectedChain main{ChainType::MAIN};
    for (const std::string& address : EXAMPLE_ADDRESS) {
        SCOPED_TRACE(address);
        EXPECT_TRUE(IsValidAddressForChain(address, Params()));
        // Encoding the decoded address again shows that the constant is in its canonical spelling,
        // not merely decodable.
        EXPECT_EQ(EncodeAddress(DecodeAddress(address)), address);
    }
}

TEST(RpcUtil, DescriptionChecks)
{
    // One construction and the check it trips. `condition` holds the source text of the failing
    // check, so rewording a condition in the implementation means updating it here, even when its
    // meaning stays the same.
    struct Case {
        std::string what;
        std::function<void()> build;
        std::string condition; // "" when construction succeeds
    };
    // The builders are stored as functions so that nothing is constructed until FailedCheck calls
    // them. Where two checks could fail, the expected text also pins which of them comes first.
    const std::vector<Case> cases{
        // Argument constructors.
        {"container type in the plain form", [] { RPCArg("a", Type::OBJ, REQUIRED, ""); },
         "type != Type::ARR && type != Type::OBJ && type != Type::OBJ_NAMED_PARAMS && type != Type::OBJ_USER_KEYS"},
        {"options object in the plain form", [] { RPCArg("a", Type::OBJ_NAMED_PARAMS, REQUIRED, ""); },
         "type != Type::ARR && type != Type::OBJ && type != Type::OBJ_NAMED_PARAMS && type != Type::OBJ_USER_KEYS"},
        {"value type in the container form", [] { RPCArg("a", Type::STR, REQUIRED, "", std::vector<RPCArg>{}); },
         "type == Type::ARR || type == Type::OBJ || type == Type::OBJ_NAMED_PARAMS || type == Type::OBJ_USER_KEYS"},
        {"user-key object in the container form", [] { RPCArg("a", Type::OBJ_USER_KEYS, REQUIRED, "", std::vector<RPCArg>{}); }, ""},
        {"one type for two names", [] { RPCArg("a|b", std::vector<Type>{Type::NUM}, REQUIRED, ""); },
         "m_type_per_name.size() == size_t(std::count(m_names.begin(), m_names.end(), '|')) + 1"},
        {"three types for two names", [] { RPCArg("a|b", std::vector<Type>{Type::NUM, Type::BOOL, Type::STR}, REQUIRED, ""); },
         "m_type_per_name.size() == size_t(std::count(m_names.begin(), m_names.end(), '|')) + 1"},
        {"a type per name", [] { RPCArg("a|b", std::vector<Type>{Type::NUM, Type::BOOL}, REQUIRED, ""); }, ""},

        // Result constructors.
        {"array without elements", [] { RPCResult(RType::ARR, "", ""); }, "inner_needed != m_inner.empty()"},
        {"tuple without elements", [] { RPCResult(RType::ARR_TUPLE, "", ""); }, "inner_needed != m_inner.empty()"},
        {"user-key object without elements", [] { RPCResult(RType::OBJ_USER_KEYS, "", ""); }, "inner_needed != m_inner.empty()"},
        {"string with elements", [] { RPCResult(RType::STR, "", "", {RPCResult{RType::NUM, "", ""}}); }, "inner_needed != m_inner.empty()"},
        {"ellipsis with elements", [] { RPCResult(RType::ELLIPSIS, "", "", {RPCResult{RType::NUM, "", ""}}); }, "inner_needed != m_inner.empty()"},
        {"optional number with elements", [] { RPCResult(RType::NUM, "k", true, "", {RPCResult{RType::NUM, "", ""}}); }, "inner_needed != m_inner.empty()"},
        {"object with or without members", [] {
             // OBJ is the result type for which members are optional, so both constructions must
             // pass.
             RPCResult(RType::OBJ, "", "");
             RPCResult(RType::OBJ, "", "", {RPCResult{RType::NUM, "n", ""}});
         }, ""},
        {"empty condition", [] { RPCResult("", RType::NUM, "", ""); }, "!m_cond.empty()"},
        {"empty condition checked before the elements", [] { RPCResult("", RType::ARR, "", ""); }, "!m_cond.empty()"},
        {"condition and missing elements", [] { RPCResult("verbose", RType::ARR, "", ""); }, "inner_needed != m_inner.empty()"},

        // Method descriptions: names.
        {"repeated positional name", [] { Method({Num("a|b"), Num("b")}); }, "!(param_type & POSITIONAL)"},
        {"name repeated within one argument", [] { Method({Num("a|a")}); }, "!(param_type & POSITIONAL)"},
        {"option named like an earlier positional", [] { Method({Num("a"), Options("options", {Num("a", MAY_OMIT)})}); },
         "!(param_type & POSITIONAL) || inner.m_opts.also_positional"},
        {"positional named like an earlier option", [] { Method({Options("options", {Num("a", MAY_OMIT)}), Num("a")}); },
         "!(param_type & NAMED_ONLY)"},
        {"also-positional option after the positional", [] { Method({Num("a"), Options("options", {Num("a", MAY_OMIT, AlsoPositional())})}); }, ""},
        {"also-positional option before the positional", [] { Method({Options("options", {Num("a", MAY_OMIT, AlsoPositional())}), Num("a")}); }, ""},
        {"two options of one name", [] { Method({Options("options", {Num("x", MAY_OMIT), Num("y|x", MAY_OMIT)})}); }, "!(param_type & NAMED_ONLY)"},
        {"two also-positional options of one name", [] {
             // The mark permits sharing a name with a positional argument, not with another
             // option.
             Method({Options("options", {Num("x", MAY_OMIT, AlsoPositional()), Num("x", MAY_OMIT, AlsoPositional())})});
         }, "!(param_type & NAMED)"},
        {"options of two objects sharing a name", [] {
             // Names are collected across the whole method, so placing the options in separate
             // objects does not keep them apart.
             Method({Options("o1", {Num("x", MAY_OMIT)}), Options("o2", {Num("x", MAY_OMIT)})});
         }, "!(param_type & NAMED_ONLY)"},
        {"options object named like an option", [] { Method({Options("x", {Num("x", MAY_OMIT)})}); },
         "!(param_type & POSITIONAL) || inner.m_opts.also_positional"},
        {"members of a plain object are not names", [] {
             // Only the members of an OBJ_NAMED_PARAMS argument become names of the method. The
             // inner "a" of an ordinary object is just a key and does not collide with the
             // positional "a".
             Method({Num("a"), RPCArg("o", Type::OBJ, MAY_OMIT, "", {Num("a")})});
         }, ""},

        // Method descriptions: defaults.
        {"object default for an array", [] { Method({RPCArg("a", Type::ARR, RPCArg::Default{UniValue{UniValue::VOBJ}}, "", std::vector<RPCArg>{})}); },
         "type == RPCArg::Type::OBJ"},
        {"array default for an object", [] { Method({RPCArg("a", Type::OBJ, RPCArg::Default{UniValue{UniValue::VARR}}, "", std::vector<RPCArg>{})}); },
         "type == RPCArg::Type::ARR"},
        {"string default for a number", [] { Method({Num("a", RPCArg::Default{"1"})}); },
         "type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX || type == RPCArg::Type::AMOUNT"},
        {"number default for a string", [] { Method({RPCArg("a", Type::STR, RPCArg::Default{1}, "")}); },
         "type == RPCArg::Type::NUM || type == RPCArg::Type::AMOUNT || type == RPCArg::Type::RANGE"},
        {"bool default for a number", [] { Method({Num("a", RPCArg::Default{false})}); }, "type == RPCArg::Type::BOOL"},
        {"number default for a bool", [] { Method({RPCArg("a", Type::BOOL, RPCArg::Default{0}, "")}); },
         "type == RPCArg::Type::NUM || type == RPCArg::Type::AMOUNT || type == RPCArg::Type::RANGE"},
        {"only the first per-name type counts", [] {
             // The argument's first type is NUM, so a bool default is refused although the second
             // name takes a bool.
             Method({RPCArg("a|b", std::vector<Type>{Type::NUM, Type::BOOL}, RPCArg::Default{true}, "")});
         }, "type == RPCArg::Type::BOOL"},
        {"suitable defaults", [] {
             // AMOUNT appears twice because it takes both a string and a number as its default.
             // The other types here have a single matching kind.
             Method({RPCArg("s", Type::STR, RPCArg::Default{"x"}, ""), RPCArg("h", Type::STR_HEX, RPCArg::Default{""}, ""),
                     RPCArg("amount", Type::AMOUNT, RPCArg::Default{"0.1"}, ""), RPCArg("amount2", Type::AMOUNT, RPCArg::Default{1}, ""),
                     RPCArg("range", Type::RANGE, RPCArg::Default{1000}, ""), RPCArg("b", Type::BOOL, RPCArg::Default{true}, ""),
                     RPCArg("o", Type::OBJ, RPCArg::Default{UniValue{UniValue::VOBJ}}, "", std::vector<RPCArg>{}),
                     RPCArg("arr", Type::ARR, RPCArg::Default{UniValue{UniValue::VARR}}, "", std::vector<RPCArg>{})});
         }, ""},
        {"null default for every type", [] {
             std::vector<RPCArg> args;
             // Value types and container types need different constructor forms, hence the two
             // loops. Building the name from the type's number keeps the names distinct, so the
             // check for repeated names stays out of the way.
             for (const Type t : {Type::STR, Type::NUM, Type::BOOL, Type::AMOUNT, Type::STR_HEX, Type::RANGE}) {
                 args.emplace_back("v" + std::to_string(int(t)), t, RPCArg::Default{UniValue{}}, "");
             }
             for (const Type t : {Type::OBJ, Type::ARR, Type::OBJ_NAMED_PARAMS, Type::OBJ_USER_KEYS}) {
                 args.emplace_back("c" + std::to_string(int(t)), t, RPCArg::Default{UniValue{}}, "", std::vector<RPCArg>{});
             }
             Method(std::move(args));
         }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FailedCheck(c.build), c.condition);
    }
    // An empty per-name type list fails like any list access out of range.
    EXPECT_THROW(RPCArg("a", std::vector<Type>{}, REQUIRED, ""), std::out_of_range);
}

TEST(RpcUtil, CopiesAreDeep)
{
    RPCArg original{"o", Type::OBJ, REQUIRED, "d", {Num("x"), RPCArg{"s", Type::STR, MAY_OMIT, ""}}};
    RPCArg copy{original};
    // The original is changed after the copy was made. If the two shared their inner list, the
    // copy would read "changed" here.
    original.m_inner.at(0).m_names = "changed";
    EXPECT_EQ(copy.m_inner.at(0).m_names, "x");
    EXPECT_EQ(copy.m_inner.size(), 2U);

    // The same holds for results, whose inner list is a separate member with its own copying.
    RPCResult result{RType::OBJ, "", "", {RPCResult{RType::NUM, "n", ""}}};
    RPCResult result_copy{result};
    result.m_inner.at(0).m_key = "changed";
    EXPECT_EQ(result_copy.m_inner.at(0).m_key, "n");
}

TEST(RpcUtil, ArgumentBasics)
{
    // Any fallback other than REQUIRED lets a caller leave the argument out, including a default
    // that is only a text.
    EXPECT_FALSE(Num("a").MayBeOmitted());
    EXPECT_TRUE(Num("a", MAY_OMIT).MayBeOmitted());
    EXPECT_TRUE(Num("a", RPCArg::DefaultText{"all"}).MayBeOmitted());
    EXPECT_TRUE(Num("a", RPCArg::Default{1}).MayBeOmitted());

    // FirstName cuts at the first '|', while GetName insists that there is a single name, so code
    // that would silently ignore an alias is stopped.
    EXPECT_EQ(Num("verbosity|verbose").FirstName(), "verbosity");
    EXPECT_EQ(Num("a").FirstName(), "a");
    EXPECT_EQ(Num("a").GetName(), "a");
    EXPECT_EQ(FailedCheck([] { Num("a|b").GetName(); }), "std::string::npos == m_names.find('|')");

    const std::vector<std::pair<Type, std::string>> words{
        {Type::OBJ, "json object"}, {Type::ARR, "json array"}, {Type::STR, "string"}, {Type::NUM, "numeric"},
        {Type::BOOL, "boolean"}, {Type::OBJ_NAMED_PARAMS, "json object"}, {Type::OBJ_USER_KEYS, "json object"},
        {Type::AMOUNT, "numeric or string"}, {Type::STR_HEX, "string"}, {Type::RANGE, "numeric or array"}};
    for (const auto& [type, word] : words) {
        RPCArg arg{"a", Type::NUM, REQUIRED, ""};
        // The type is overwritten after construction because the constructor form used here
        // refuses container types such as ARR.
        arg.m_type = type;
        EXPECT_EQ(arg.TypeText(), word);
    }
    RPCArg bad{"a", Type::NUM, REQUIRED, ""};
    // A cast value that stands for no argument type, to reach the end of TypeText where no case
    // has matched.
    bad.m_type = static_cast<Type>(10);
    try {
        bad.TypeText();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, "unknown argument type");
    }

    EXPECT_EQ(ExpectedType(Type::OBJ), UniValue::VOBJ);
    EXPECT_EQ(ExpectedType(Type::OBJ_NAMED_PARAMS), UniValue::VOBJ);
    EXPECT_EQ(ExpectedType(Type::OBJ_USER_KEYS), UniValue::VOBJ);
    EXPECT_EQ(ExpectedType(Type::ARR), UniValue::VARR);
    EXPECT_EQ(ExpectedType(Type::STR), UniValue::VSTR);
    EXPECT_EQ(ExpectedType(Type::STR_HEX), UniValue::VSTR);
    EXPECT_EQ(ExpectedType(Type::NUM), UniValue::VNUM);
    EXPECT_EQ(ExpectedType(Type::BOOL), UniValue::VBOOL);
    // Amounts and ranges each accept two kinds of JSON value, so there is no single expected type
    // and the caller gets nullopt.
    EXPECT_EQ(ExpectedType(Type::AMOUNT), std::nullopt);
    EXPECT_EQ(ExpectedType(Type::RANGE), std::nullopt);
    // ExpectedType reports an unknown type through an internal check, unlike TypeText, which
    // throws a plain runtime_error with its own message.
    EXPECT_EQ(FailedCheck([] { ExpectedType(static_cast<Type>(10)); }), "Unreachable code reached (non-fatal)");
}

TEST(RpcUtil, AcceptsArgCount)
{
    // The minimum is the position of the last required argument, not the number of required ones.
    // "c" is third, so 3 arguments are needed although only two are required; "b" has to be
    // filled, if only with null. The maximum is all 4.
    const RPCHelpMan mixed{Method({Num("a"), Num("b", MAY_OMIT), Num("c"), Num("d", MAY_OMIT)})};
    for (size_t n{0}; n <= 6; ++n) EXPECT_EQ(mixed.AcceptsArgCount(n), n == 3 || n == 4) << n;

    const RPCHelpMan none{Method({})};
    EXPECT_TRUE(none.AcceptsArgCount(0));
    EXPECT_FALSE(none.AcceptsArgCount(1));

    // With no required argument the minimum drops to 0, and a default value counts as omittable
    // just like MAY_OMIT.
    const RPCHelpMan all_optional{Method({Num("a", MAY_OMIT), Num("b", RPCArg::Default{2})})};
    EXPECT_TRUE(all_optional.AcceptsArgCount(0));
    EXPECT_TRUE(all_optional.AcceptsArgCount(2));
    EXPECT_FALSE(all_optional.AcceptsArgCount(3));

    // A hidden argument counts like any other.
    RPCArgOpts hidden;
    // Hiding affects only the help text. If hidden arguments were left out of the count, a call
    // with just "a" would pass here.
    hidden.hide_in_help = true;
    const RPCHelpMan with_hidden{Method({Num("a"), Num("secret", REQUIRED, hidden)})};
    EXPECT_FALSE(with_hidden.AcceptsArgCount(1));
    EXPECT_TRUE(with_hidden.AcceptsArgCount(2));
}

TEST(RpcUtil, GetParamIndex)
{
    const RPCHelpMan m{Method({Num("blockhash"), Num("verbosity|verbose", RPCArg::Default{1}), Options("options", {Num("x", MAY_OMIT)})})};
    EXPECT_EQ(m.GetParamIndex("blockhash"), 0U);
    EXPECT_EQ(m.GetParamIndex("verbosity"), 1U);
    EXPECT_EQ(m.GetParamIndex("options"), 2U);
    // Only the first name of a top-level argument is looked up. The alias "verbose", the nested
    // option "x" and a different letter case are all treated as programming errors, not as a
    // missing result.
    EXPECT_EQ(FailedCheck([&] { m.GetParamIndex("verbose"); }), "it != m_args.end()");
    EXPECT_EQ(FailedCheck([&] { m.GetParamIndex("x"); }), "it != m_args.end()");
    EXPECT_EQ(FailedCheck([&] { m.GetParamIndex("Blockhash"); }), "it != m_args.end()");
}

/** Runs a handler of a method with the given arguments on the given params. */
UniValue Call(std::vector<RPCArg> args, const std::string& params, RPCHelpMan::RPCMethodImpl handler)
{
    // Each call builds its own description, so no state carries over between cases. RunHandler
    // makes the request available to the typed accessors for the time the handler runs, which is
    // why they can be tested only from inside it.
    const RPCHelpMan m{"m", "", std::move(args), {}, "", std::move(handler)};
    JSONRPCRequest request;
    request.params = Json(params);
    return m.RunHandler(request);
}

std::vector<RPCArg> AccessorArgs()
{
    // The accessor tests address these entries by number, so inserting or reordering one changes
    // what they read. Together they cover each kind of fallback: required, default value, default
    // text, omittable, and a default that is null.
    return {
        RPCArg{"s", Type::STR, REQUIRED, ""},                       // 0
        Num("n", RPCArg::Default{7}),                               // 1
        RPCArg{"b", Type::BOOL, RPCArg::Default{false}, ""},        // 2
        Num("t", RPCArg::DefaultText{"computed"}),                  // 3
        Num("o", MAY_OMIT),                                         // 4
        RPCArg{"u", Type::NUM, RPCArg::Default{UniValue{}}, ""},    // 5: a null default is a value
        RPCArg{"j", Type::OBJ, MAY_OMIT, "", std::vector<RPCArg>{}}, // 6
    };
}

TEST(RpcUtil, TypedArgumentAccess)
{
    const auto handler = [](const RPCHelpMan& self, const JSONRPCRequest&) {
        UniValue out{UniValue::VOBJ};
        out.pushKV("s", self.ArgValue<const std::string&>(0));
        // The same argument is read as int, as uint64_t and as raw JSON: the template parameter
        // picks the conversion, not the declared type alone.
        out.pushKV("n", self.ArgValue<int>(1));
        out.pushKV("n64", self.ArgValue<uint64_t>(1));
        out.pushKV("nval", self.ArgValue<const UniValue&>(1));
        out.pushKV("b", self.ArgValue<bool>(2));
        // MaybeArg also applies a default value, so it holds something here even when the caller
        // passed nothing.
        out.pushKV("maybe_b", self.MaybeArg<bool>(2).has_value());
        // A default text is meant for the help and cannot be turned into a number, so MaybeArg
        // comes back empty, as it does for an omitted MAY_OMIT argument.
        const std::optional<double> t{self.MaybeArg<double>(3)};
        out.pushKV("t", t ? UniValue{*t} : UniValue{"none"});
        const std::optional<double> o{self.MaybeArg<double>(4)};
        out.pushKV("o", o ? UniValue{*o} : UniValue{"none"});
        // For position 5 the pointer is set and points to a JSON null. "null" in the output
        // therefore differs from "none", which stands for an absent argument.
        const UniValue* u{self.MaybeArg<const UniValue*>(5)};
        out.pushKV("u", u ? u->write() : "none");
        out.pushKV("uval", self.ArgValue<const UniValue&>(5).write());
        const std::string* s{self.MaybeArg<const std::string*>(0)};
        out.pushKV("s_ptr", s ? *s : "none");
        const UniValue* j{self.MaybeArg<const UniValue*>(6)};
        out.pushKV("j", j ? *j : UniValue{"none"});
        return out;
    };
    // Absent and null arguments fall back to their defaults; passed ones win.
    EXPECT_EQ(Call(AccessorArgs(), R"(["x"])", handler).write(),
              R"({"s":"x","n":7,"n64":7,"nval":7,"b":false,"maybe_b":true,"t":"none","o":"none","u":"null","uval":"null","s_ptr":"x","j":"none"})");
    // Explicit nulls must give exactly the result of leaving the arguments out, since null is how
    // a caller skips a position.
    EXPECT_EQ(Call(AccessorArgs(), R"(["x",null,null,null,null,null,null])", handler).write(),
              R"({"s":"x","n":7,"n64":7,"nval":7,"b":false,"maybe_b":true,"t":"none","o":"none","u":"null","uval":"null","s_ptr":"x","j":"none"})");
    // 18446744073709551615 is the largest uint64_t, which would be out of range for int, so this
    // call needs a handler of its own that does not read position 1 as int.
    EXPECT_EQ(Call(AccessorArgs(), R"(["y",18446744073709551615,true,2.5,-1,5,{"k":1}])",
                   [](const RPCHelpMan& self, const JSONRPCRequest&) {
                       UniValue out{UniValue::VARR};
                       out.push_back(self.ArgValue<uint64_t>(1));
                       out.push_back(self.ArgValue<bool>(2));
                       // Dereferencing directly is fine here because this call passes positions 3
                       // to 6; with them omitted, 3, 4 and 6 would be empty.
                       out.push_back(*self.MaybeArg<double>(3));
                       out.push_back(*self.MaybeArg<double>(4));
                       out.push_back(*self.MaybeArg<const UniValue*>(5));
                       out.push_back(*self.MaybeArg<const UniValue*>(6));
                       return out;
                   }).write(),
              R"([18446744073709551615,true,2.5,-1,5,{"k":1}])");
}

TEST(RpcUtil, TypedArgumentAccessFailures)
{
    struct Case {
        std::string what;
        std::string params;
        // Performs a single access on the running description, so that the check that fails can
        // only be the one under test.
        std::function<void(const RPCHelpMan&)> access;
        std::string condition;
    };
    // Position 7 is the first one past the seven arguments, 0 to 6. ArgValue demands that an
    // argument is required or has a real default, and it judges this by the description, so
    // passing a value does not help. MaybeArg is the accessor for the rest.
    const std::vector<Case> checks{
        {"position beyond the arguments", R"(["x"])", [](const RPCHelpMan& m) { m.MaybeArg<bool>(7); }, "i < params.size()"},
        {"value by default text", R"(["x"])", [](const RPCHelpMan& m) { m.ArgValue<int>(3); },
         "required || std::holds_alternative<RPCArg::Default>(param.m_fallback)"},
        {"value of an omittable argument, even when passed", R"(["x",1,true,2,3])", [](const RPCHelpMan& m) { m.ArgValue<int>(4); },
         "required || std::holds_alternative<RPCArg::Default>(param.m_fallback)"},
        {"value of an omitted argument", R"(["x"])", [](const RPCHelpMan& m) { m.ArgValue<const UniValue&>(4); },
         "required || std::holds_alternative<RPCArg::Default>(param.m_fallback)"},
        {"required argument passed as null", "[null]", [](const RPCHelpMan& m) { m.ArgValue<const std::string&>(0); }, "maybe_arg"},
    };
    for (const Case& c : checks) {
        SCOPED_TRACE(c.what);
        // FailedCheck wraps the whole call, so the failure travels out of the handler and through
        // RunHandler before it is examined.
        EXPECT_EQ(FailedCheck([&] {
                      Call(AccessorArgs(), c.params, [&](const RPCHelpMan& self, const JSONRPCRequest&) {
                          c.access(self);
                          return UniValue{};
                      });
                  }),
                  c.condition);
    }

    // Outside a running handler there is no request to read.
    const RPCHelpMan idle{"m", "", AccessorArgs(), {}, ""};
    // Constructed without a handler and not running, so both accessors must stop at the request
    // check before they look at any argument.
    EXPECT_EQ(FailedCheck([&] { idle.MaybeArg<bool>(2); }), "req");
    EXPECT_EQ(FailedCheck([&] { idle.ArgValue<bool>(2); }), "req");

    // Conversions raise the JSON library's own errors.
    const auto conversion_error = [](const std::string& params, const std::function<void(const RPCHelpMan&)>& access) {
        try {
            // The access may throw from inside the handler. An error leaving this call is turned
            // into text below, with a prefix telling a wrong JSON type from a value that is out of
            // range.
            Call(AccessorArgs(), params, [&](const RPCHelpMan& self, const JSONRPCRequest&) {
                access(self);
                return UniValue{};
            });
        } catch (const UniValue::type_error& e) {
            return "type_error: " + std::string{e.what()};
        } catch (const std::runtime_error& e) {
            return std::string{e.what()};
        }
        // An empty string means that no error was raised. It is spelled as std::string because the
        // return type of the lambda is deduced and must agree in every branch.
        return std::string{};
    };
    EXPECT_EQ(conversion_error(R"([1])", [](const RPCHelpMan& m) { m.ArgValue<const std::string&>(0); }),
              "type_error: JSON value of type number is not of expected type string");
    EXPECT_EQ(conversion_error(R"(["x","7"])", [](const RPCHelpMan& m) { m.ArgValue<int>(1); }),
              "type_error: JSON value of type string is not of expected type number");
    // 2147483648 is one more than the largest 32-bit int. The next case is the lower edge for an
    // unsigned read, where -1 does not wrap.
    EXPECT_EQ(conversion_error(R"(["x",2147483648])", [](const RPCHelpMan& m) { m.ArgValue<int>(1); }), "JSON integer out of range");
    EXPECT_EQ(conversion_error(R"(["x",-1])", [](const RPCHelpMan& m) { m.ArgValue<uint64_t>(1); }), "JSON integer out of range");
    // There is no loose conversion: the number 1 does not pass for true, nor the string "2" for a
    // number.
    EXPECT_EQ(conversion_error(R"(["x",1,1])", [](const RPCHelpMan& m) { m.MaybeArg<bool>(2); }),
              "type_error: JSON value of type number is not of expected type bool");
    EXPECT_EQ(conversion_error(R"(["x",1,true,"2"])", [](const RPCHelpMan& m) { m.MaybeArg<double>(3); }),
              "type_error: JSON value of type string is not of expected type number");
    // The type asked for decides, not the declared one: position 6 is described as an object, yet
    // the message speaks of a string because that is what the accessor requested.
    EXPECT_EQ(conversion_error(R"(["x",1,true,2,3,4,5])", [](const RPCHelpMan& m) { m.MaybeArg<const std::string*>(6); }),
              "type_error: JSON value of type number is not of expected type string");
}

TEST(RpcUtil, HandlerRunsOnceAtATime)
{
    // The inner FailedCheck consumes the nested failure and returns its text, so the outer handler
    // ends normally and hands that text back as its result.
    const RPCHelpMan m{"m", "", {}, {}, "", [](const RPCHelpMan& self, const JSONRPCRequest& request) {
                           // A nested run on the same description is refused.
                           return UniValue{FailedCheck([&] { self.RunHandler(request); })};
                       }};
    JSONRPCRequest request;
    // The description takes no arguments, so an empty array is a fitting request.
    request.params = UniValue{UniValue::VARR};
    EXPECT_EQ(m.RunHandler(request).get_str(), "m_req == nullptr");
    // After a normal return the description serves the next call.
    EXPECT_EQ(m.RunHandler(request).get_str(), "m_req == nullptr");
}

TEST(RpcUtil, CollectArgNamesAndArgMapRows)
{
    // Mixes a plain argument, an options object with an aliased member, and two arguments whose
    // names have different types, to show how each listing treats aliases and nesting.
    const RPCHelpMan m{Method({RPCArg{"a", Type::STR, REQUIRED, ""},
                               RPCArg{"options", Type::OBJ_NAMED_PARAMS, MAY_OMIT, "",
                                      {RPCArg{"x", Type::STR_HEX, MAY_OMIT, ""}, Num("y|z", MAY_OMIT)}},
                               RPCArg{"verbosity|verbose", std::vector<Type>{Type::NUM, Type::BOOL}, RPCArg::Default{1}, ""},
                               RPCArg{"label|tag", std::vector<Type>{Type::NUM, Type::STR}, MAY_OMIT, ""}})};
    // Aliases stay joined in one entry, and the flag marks names that exist only as options. The
    // members of an options object come before the object itself.
    const std::vector<std::pair<std::string, bool>> expected{
        {"a", false}, {"x", true}, {"y|z", true}, {"options", false}, {"verbosity|verbose", false}, {"label|tag", false}};
    EXPECT_EQ(m.CollectArgNames(), expected);
    // Each row holds the method, the position, one name and whether that name takes a string.
    // Aliases are split: "label" is a number and gives false, "tag" is a string and gives true.
    // Options carry the position of their object, so "x" appears at 1, after "options".
    EXPECT_EQ(m.ArgMapRows().write(),
              R"([["m",0,"a",true],["m",1,"options",false],["m",1,"x",true],["m",1,"y",false],["m",1,"z",false],)"
              R"(["m",2,"verbosity",false],["m",2,"verbose",false],["m",3,"label",false],["m",3,"tag",true]])");

    // Hidden arguments are listed too; an options object's own type decides per name.
    RPCArgOpts hidden;
    hidden.hide_in_help = true;
    const RPCHelpMan h{"h", "", {Num("a"), RPCArg{"secret", Type::STR, MAY_OMIT, "", hidden},
                                RPCArg{"opt|flag", std::vector<Type>{Type::BOOL, Type::OBJ_NAMED_PARAMS}, MAY_OMIT, "",
                                       {RPCArg{"k", Type::STR, MAY_OMIT, ""}}}},
                       {}, ""};
    // "opt|flag" has BOOL as its first type, so this listing does not descend into it and "k" is
    // absent.
    EXPECT_EQ(h.CollectArgNames(), (std::vector<std::pair<std::string, bool>>{{"a", false}, {"secret", false}, {"opt|flag", false}}));
    // Here each name is judged by its own type: "flag" is the options object, so "k" follows it at
    // position 2, while "opt" brings no members.
    EXPECT_EQ(h.ArgMapRows().write(), R"([["h",0,"a",false],["h",1,"secret",true],["h",2,"opt",false],["h",2,"flag",false],["h",2,"k",true]])");
    EXPECT_EQ(Method({}).ArgMapRows().write(), "[]");
}

TEST(RpcUtil, HelpInFormat)
{
    const RPCHelpMan m{"m", "Does m.", {RPCArg{"filename", Type::STR, REQUIRED, "The File to write"},
                                        RPCArg{"verbose", Type::BOOL, RPCArg::Default{false}, "More output"}},
                       {}, ""};
    // Each format is a switch to an existing renderer, so the results must be identical to calling
    // that renderer directly.
    EXPECT_EQ(m.HelpInFormat("default"), m.ToString());
    EXPECT_EQ(m.HelpInFormat("args_cli"), "filename:file,verbose:boolean");
    EXPECT_EQ(m.ArgsCliText(), "filename:file,verbose:boolean");
    // Formats are compared exactly: a different letter case, an empty string and a trailing space
    // are all refused.
    for (const std::string format : {"Default", "ARGS_CLI", "", "default "}) {
        try {
            m.HelpInFormat(format);
            ADD_FAILURE() << format;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, "unrecogonized help format");
        }
    }
    EXPECT_EQ(Method({}).ArgsCliText(), "");
}

TEST(RpcUtil, Examples)
{
    EXPECT_EQ(CliHelpExample("getblockhash", "1000"), "> tarnwick-cli getblockhash 1000\n");
    // The separating space is written even when there are no arguments, so it remains before the
    // newline. The named form below leaves no such space.
    EXPECT_EQ(CliHelpExample("getblockcount", ""), "> tarnwick-cli getblockcount \n");
    // Values are quoted only where the shell would need it: "plain", 5 and [1,2] stay bare, while
    // a space or a quote brings single quotes. A single quote inside closes the string, adds an
    // escaped quote and opens it again, so it's becomes 'it'\''s'. An empty string leaves nothing
    // after the equals sign.
    EXPECT_EQ(CliHelpExampleNamed("send", {{"label", "my wallet"}, {"name", "plain"}, {"flag", true}, {"n", 5},
                                           {"q", "it's"}, {"quoted", "say \"hi\""}, {"obj", Json(R"({"a":1})")},
                                           {"arr", Json("[1,2]")}, {"empty", ""}}),
              "> tarnwick-cli -named send label='my wallet' name=plain flag=true n=5 q='it'\\''s' "
              "quoted='say \"hi\"' obj='{\"a\":1}' arr=[1,2] empty=\n");
    EXPECT_EQ(CliHelpExampleNamed("getblockcount", {}), "> tarnwick-cli -named getblockcount\n");
    // The argument text is placed between the brackets as it stands, so "1000" arrives as a
    // number; a string argument would have to bring its own quotes.
    EXPECT_EQ(RpcHelpExample("getblockhash", "1000"),
              "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": \"getblockhash\", "
              "\"params\": [1000]}' -H 'content-type: application/json' http://127.0.0.1:53332/\n");
    EXPECT_EQ(RpcHelpExample("getblockcount", ""),
              "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": \"getblockcount\", "
              "\"params\": []}' -H 'content-type: application/json' http://127.0.0.1:53332/\n");
    // A repeated key keeps its first place but takes the last value: b = 1, a = "x", b = true
    // gives b first, with true.
    EXPECT_EQ(RpcHelpExampleNamed("send", {{"b", 1}, {"a", "x"}, {"b", true}}),
              "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": \"send\", "
              "\"params\": {\"b\":true,\"a\":\"x\"}}' -H 'content-type: application/json' http://127.0.0.1:53332/\n");
    EXPECT_EQ(RpcHelpExampleNamed("getblockcount", {}),
              "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": \"getblockcount\", "
              "\"params\": {}}' -H 'content-type: application/json' http://127.0.0.1:53332/\n");
    // No examples means no heading either, so a method without them gets no empty section.
    EXPECT_EQ(ExamplesHelpText(""), "");
    EXPECT_EQ(ExamplesHelpText("x\n"), "\nExamples:\nx\n");
}

TEST(RpcUtil, QuotedOnelineDescriptionOfNonString)
{
    RPCArgOpts quoted;
    // The quotes are part of the description itself. In a summary line they suggest a JSON string,
    // which fits the string and hex arguments below but not the amount.
    quoted.oneline_description = "\"amount\"";
    const RPCArg num{"amount", Type::AMOUNT, REQUIRED, "", quoted};
    const RPCArg str{"label", Type::STR, REQUIRED, "", quoted};
    const RPCArg hex{"hex", Type::STR_HEX, REQUIRED, "", quoted};
    RPCArgOpts bare;
    bare.oneline_description = "amount";
    const RPCArg num_bare{"amount", Type::NUM, REQUIRED, "", bare};

    // Without the check everything renders as written.
    EXPECT_EQ(num.ToString(true), "\"amount\"");
    // ToString(false) uses the argument's name and not the one-line description, so the quotes
    // play no part.
    EXPECT_EQ(num.ToString(false), "amount");
    {
        // The block limits the check to these lines; the last assertion of the test relies on it
        // being off again.
        DocCheckOn doc_check;
        EXPECT_EQ(str.ToString(true), "\"amount\"");
        EXPECT_EQ(hex.ToString(true), "\"amount\"");
        EXPECT_EQ(num_bare.ToString(true), "amount");
        EXPECT_EQ(num.ToString(false), "amount"); // not the summary form
        // The full report is needed here because the message spans several lines and FailedCheck
        // keeps only the first. The comparison covers the start alone, leaving out whatever
        // follows the message.
        const std::string report{CheckFailureText([&] { num.ToString(true); })};
        EXPECT_EQ(report.rfind("Internal bug detected: non-string RPC arg \"amount\" quotes oneline_description:\n\"amount\"\n", 0), 0U) << report;
        // The summary line of a method with such an argument fails the same way.
        const RPCHelpMan m{"m", "", {num}, {}, ""};
        EXPECT_THROW(m.ToString(), std::runtime_error);
    }
    // The same argument renders again once the scope has ended, which also shows that the setting
    // was really removed.
    EXPECT_EQ(num.ToString(true), "\"amount\"");
}

TEST(RpcUtil, OutputsTheChainNeverAcceptsAreRefusedByName)
{
    std::vector<uint256> key_hashes;
    // Each key hash is 32 bytes of one repeated value, 1 to 3, enough to give distinct scripts.
    for (unsigned char i = 1; i <= 3; ++i) key_hashes.push_back(uint256{std::vector<unsigned char>(32, i)});
    const CScript commitment{CScript() << OP_RETURN
                                       << std::vector<unsigned char>{0xaa, 0x21, 0xa9, 0xed, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                                                     16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32}};
    // Confirms the shape before it is used: one opcode, one length byte and a payload of 4 + 32
    // bytes make 38. A script of another length might not be recognised as a witness commitment,
    // and the coinbase case would then test something else.
    ASSERT_EQ(commitment.size(), 38U);
    const CScript bare_multisig{CScript() << OP_1 << std::vector<unsigned char>(33, 0x02) << OP_1 << OP_CHECKMULTISIG};
    const std::string only{" cannot be paid on this chain: only key-hash witness and ML-DSA outputs are allowed"};
    const std::string data{"Data outputs cannot be created on this chain"};
    struct Case {
        std::string name;
        CTxDestination dest;
        int code; // 0: accepted
        std::string message;
        bool in_coinbase; // what a coinbase may carry
    };
    // Taproot addresses decode only where the deployment can start; the rule refuses them all the same.
    struct PlainRegtestAfter {
        // This object is declared before the taproot chain selection and so is destroyed after it,
        // which leaves plain regtest selected for the tests that follow, even if an assertion ends
        // this one early.
        ~PlainRegtestAfter() { SelectChainParams(ChainType::REGTEST); }
    } plain_after;
    const SelectedChain taproot{ChainType::REGTEST, TAPROOT_ON};
    // These destinations have names because the expected messages contain their encoded addresses.
    // They are created after the chain is selected, since the encoding depends on it.
    const PKHash pkh{uint160{std::vector<unsigned char>(20, 1)}};
    const ScriptHash sh{uint160{std::vector<unsigned char>(20, 2)}};
    const WitnessV0ScriptHash wsh{uint256{std::vector<unsigned char>(32, 3)}};
    const WitnessV1Taproot tr{XOnlyPubKey{std::vector<unsigned char>(32, 4)}};
    // Refused destinations that have an address report RPC_INVALID_ADDRESS_OR_KEY and name the
    // address; those without one report RPC_INVALID_PARAMETER and show the script in hex, or the
    // data message for OP_RETURN. The witness commitment is the one refused output that a coinbase
    // may still carry.
    const std::vector<Case> cases{
        {"witness key hash", WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 5)}}, 0, "", true},
        {"ML-DSA-44", ModernSigDestination{ModernSigScript(key_hashes[0], 1, 1)}, 0, "", true},
        {"ML-DSA-87", ModernSigDestination{ModernSigScript(key_hashes[1], 1, 2)}, 0, "", true},
        {"ML-DSA policy", ModernSigDestination{*ModernPolicyScript(2, key_hashes, 1, 2)}, 0, "", true},
        {"key hash", pkh, RPC_INVALID_ADDRESS_OR_KEY, "Address " + EncodeAddress(pkh) + only, false},
        {"script hash", sh, RPC_INVALID_ADDRESS_OR_KEY, "Address " + EncodeAddress(sh) + only, false},
        {"witness script hash", wsh, RPC_INVALID_ADDRESS_OR_KEY, "Address " + EncodeAddress(wsh) + only, false},
        {"taproot", tr, RPC_INVALID_ADDRESS_OR_KEY, "Address " + EncodeAddress(tr) + only, false},
        {"data", CNoDestination{CScript() << OP_RETURN << std::vector<unsigned char>{0x00, 0xff}}, RPC_INVALID_PARAMETER, data, false},
        {"witness commitment", CNoDestination{commitment}, RPC_INVALID_PARAMETER, data, true},
        {"bare multisig", CNoDestination{bare_multisig}, RPC_INVALID_PARAMETER,
         "Output script " + HexStr(std::span<const unsigned char>{bare_multisig.data(), bare_multisig.size()}) + only, false},
        {"empty script", CNoDestination{}, RPC_INVALID_PARAMETER, "Output script " + only, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CScript script{ScriptForDestination(c.dest)};
        // Stays 0 with an empty message when nothing is thrown, which is how the table describes
        // an accepted output.
        int code{0};
        std::string message;
        try {
            EnsurePayableOutput(script);
        } catch (const UniValue& error) {
            code = error["code"].getInt<int>();
            message = error["message"].get_str();
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(message, c.message);
        // The same text reaches the callers without error codes, and a coinbase gets its allowance.
        const std::optional<bilingual_str> refusal{common::UnpayableOutputError(script, /*in_coinbase=*/false)};
        // An empty optional means payable and is mapped to "", so accepted and refused cases share
        // one comparison against the message that the RPC error carried.
        EXPECT_EQ(refusal ? refusal->original : "", c.message);
        EXPECT_EQ(!common::UnpayableOutputError(script, /*in_coinbase=*/true), c.in_coinbase);
        // An address that names a refused output still decodes: the address utilities are unchanged.
        if (c.code == RPC_INVALID_ADDRESS_OR_KEY) {
            // The round trip needs the chain selected above, as the taproot address would not
            // decode on one where the deployment cannot start.
            EXPECT_TRUE(IsValidDestination(DecodeAddress(EncodeAddress(c.dest))));
        }
    }
}

} // namespace
