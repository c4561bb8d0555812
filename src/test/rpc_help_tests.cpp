// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/util.h>

#include <test/util/check_failure.h>
#include <test/util/rpc_help_golden.h>
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;
constexpr auto REQUIRED = RPCArg::Presence::REQUIRED;
// An argument marked this way has no default to print. The help says "optional" for it as a
// top-level argument, but leaves the word out when it is an array element.
constexpr auto MAY_OMIT = RPCArg::Presence::MAY_OMIT;

// An empty type_text keeps the built-in wording. Otherwise it needs two entries: the first stands
// for the argument in the one-line summary, as "[w,...]" does for weights, and the second replaces
// the type name in the description, as "amount text" does below. The oneline text replaces the
// summary form of the whole argument.
RPCArgOpts Opts(std::vector<std::string> type_text = {}, std::string oneline = {}, bool hidden = false, bool also_positional = false)
{
    RPCArgOpts opts;
    opts.type_text = std::move(type_text);
    opts.oneline_description = std::move(oneline);
    opts.hide_in_help = hidden;
    opts.also_positional = also_positional;
    return opts;
}

/** Required and omittable arguments alternating, each run of omittable ones in brackets. */
RPCHelpMan Alternating()
{
    // The description starts and ends with whitespace so that trimming is exercised, and c has no
    // description at all. The argument d counts as omittable because it has a default, just as b
    // does without one, so both get brackets: "m a ( b ) c ( d )".
    return RPCHelpMan{"m",
                      "\n \t Adds things up.\nThe second line.\n\n",
                      {
                          RPCArg{"a", Type::NUM, REQUIRED, "First."},
                          RPCArg{"b", Type::NUM, MAY_OMIT, "Second."},
                          RPCArg{"c", Type::NUM, REQUIRED, ""},
                          RPCArg{"d", Type::NUM, RPCArg::Default{1}, "Fourth."},
                      },
                      {},
                      ""};
}

/** Every argument type at top level and nested, named-only options, hidden arguments, and the
 *  result shapes chosen by a condition. */
RPCHelpMan SendThings()
{
    // conf_target appears twice, at top level and inside options, and the inner one is marked
    // also_positional. after_internal has no hide flag of its own, yet its text expects it to be
    // left out because it follows the hidden internal. ArgsCliText still lists both, so adding,
    // removing or reordering top-level arguments changes the string in the ArgsCliText test as
    // well as the golden text. The ANY_TYPE result is there to be skipped, since a top-level
    // result of that type yields no block.
    return RPCHelpMan{
        "sendthings",
        "Sends things to several places.\n"
        "Amounts are in " + CURRENCY_UNIT + ".",
        {
            RPCArg{"outputs", Type::OBJ_USER_KEYS, REQUIRED, "The destinations",
                   {
                       RPCArg{"address", Type::AMOUNT, REQUIRED, "A key-value pair. The key (string) is the address, the value is the amount"},
                   }},
            RPCArg{"inputs", Type::ARR, RPCArg::Default{UniValue{UniValue::VARR}}, "The inputs to spend",
                   {
                       RPCArg{"", Type::OBJ, MAY_OMIT, "",
                              {
                                  RPCArg{"txid", Type::STR_HEX, REQUIRED, "The transaction id"},
                                  RPCArg{"vout", Type::NUM, REQUIRED, "The output number"},
                                  RPCArg{"sequence", Type::NUM, RPCArg::DefaultText{"depends on the value of the 'locktime' argument"},
                                         "The sequence number\n   used for replacement"},
                              }},
                   }},
            RPCArg{"conf_target", Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"}, "Confirmation target in blocks"},
            RPCArg{"estimate_mode", Type::STR, RPCArg::Default{"unset"},
                   "The fee estimate mode, must be one of (case insensitive):\n"
                   "   \"unset\"\n"
                   "   \"economical\"\n"
                   "\n"
                   "  Blank lines are kept."},
            RPCArg{"fee_rate", Type::AMOUNT, RPCArg::DefaultText{"not set"}, "Fee rate in " + CURRENCY_ATOM + "/vB.", Opts({"", "amount or text"})},
            RPCArg{"blocks", Type::RANGE, MAY_OMIT, "The range of blocks"},
            RPCArg{"data", Type::STR_HEX, MAY_OMIT, ""},
            RPCArg{"options", Type::OBJ_NAMED_PARAMS, MAY_OMIT, "",
                   {
                       RPCArg{"add_inputs", Type::BOOL, RPCArg::Default{false}, "Automatically include coins"},
                       RPCArg{"conf_target", Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"}, "Confirmation target", Opts({}, {}, false, true)},
                       RPCArg{"change_address", Type::STR, MAY_OMIT, "The address for change"},
                       RPCArg{"change_type", Type::STR, MAY_OMIT, "The output type", Opts({"\"legacy\"|\"bech32\"", "string, one of two"})},
                       RPCArg{"subtract_fee_from_outputs", Type::ARR, RPCArg::Default{UniValue{UniValue::VARR}}, "Outputs that pay the fee",
                              {
                                  RPCArg{"vout_index", Type::NUM, MAY_OMIT, "The zero-based output index"},
                              }},
                       RPCArg{"solving_data", Type::OBJ, MAY_OMIT, "Keys and scripts",
                              {
                                  RPCArg{"pubkeys", Type::ARR, RPCArg::Default{UniValue{UniValue::VARR}}, "Public keys",
                                         {RPCArg{"pubkey", Type::STR, MAY_OMIT, "A public key"}}},
                                  RPCArg{"nested", Type::OBJ, MAY_OMIT, "",
                                         {RPCArg{"deep", Type::BOOL, RPCArg::Default{true}, ""}}},
                                  RPCArg{"range", Type::RANGE, MAY_OMIT, "A range"},
                                  RPCArg{"maxfee", Type::AMOUNT, MAY_OMIT, ""},
                              }},
                       RPCArg{"labels", Type::OBJ_USER_KEYS, MAY_OMIT, "Labels by address",
                              {RPCArg{"address", Type::STR, MAY_OMIT, "The label"}}},
                   },
                   Opts({}, "options")},
            RPCArg{"verbose", Type::BOOL, RPCArg::Default{false}, "Whether to return details"},
            RPCArg{"internal", Type::NUM, MAY_OMIT, "Never shown", Opts({}, {}, true)},
            RPCArg{"after_internal", Type::STR, REQUIRED, "Not shown either"},
        },
        {
            RPCResult{"if verbose is not set or set to false", RType::STR_HEX, "", "The transaction id"},
            RPCResult{"if verbose is set to true", RType::OBJ, "", "",
                      {
                          RPCResult{RType::STR_HEX, "txid", "The transaction id"},
                          RPCResult{RType::BOOL, "complete", ""},
                          RPCResult{RType::AMOUNT, "fee", /*optional=*/true, "The fee in " + CURRENCY_UNIT},
                          RPCResult{RType::NUM_TIMESTAMP, "time", "The time in " + UNIX_EPOCH_TIME},
                          RPCResult{RType::NUM, "size", "The size\n   in bytes"},
                          RPCResult{RType::JSON_NULL, "nothing", ""},
                          RPCResult{RType::STR, "note", true, ""},
                          RPCResult{RType::OBJ, "empty", "Nothing in it"},
                          RPCResult{RType::ARR_TUPLE, "pair", "",
                                    {RPCResult{RType::NUM, "", "The height"}, RPCResult{RType::STR, "", "The hash"}}},
                          RPCResult{RType::OBJ_USER_KEYS, "byaddress", "",
                                    {RPCResult{RType::AMOUNT, "address", "The amount"}}},
                          RPCResult{RType::OBJ_USER_KEYS, "more", "", {RPCResult{RType::ELLIPSIS, "", "Like above"}}},
                          RPCResult{RType::OBJ, "partly", "",
                                    {RPCResult{RType::NUM, "x", ""}, RPCResult{RType::ELLIPSIS, "", "Other members"}}},
                          RPCResult{RType::ARR, "details", "",
                                    {RPCResult{RType::OBJ, "", "",
                                               {RPCResult{RType::STR, "address", ""},
                                                RPCResult{RType::ARR, "vouts", "", {RPCResult{RType::NUM, "", ""}}}}}}},
                          RPCResult{RType::ARR, "tail", "", {RPCResult{RType::STR, "", ""}, RPCResult{RType::ELLIPSIS, "", ""}}},
                      }},
            RPCResult{"if anything else", RType::ANY_TYPE, "", ""},
            RPCResult{"if nothing was sent", RType::JSON_NULL, "", ""},
        },
        CliHelpExample("sendthings", "'{\"" + EXAMPLE_ADDRESS[0] + "\": 0.1}'") +
            CliHelpExampleNamed("sendthings", {{"outputs", UniValue{UniValue::VOBJ}}, {"verbose", true}}) +
            RpcHelpExample("sendthings", "{}") +
            RpcHelpExampleNamed("sendthings", {{"outputs", UniValue{UniValue::VOBJ}}})};
}

/** Objects and arrays as top-level arguments, with one-line summaries of their own. */
RPCHelpMan Structures()
{
    // The request object mixes plain members, an array holding both a string and an object, and
    // weights, whose summary form is overridden. The last three arguments can all be omitted and
    // stand next to each other, so they share one pair of brackets. The empty opts list still
    // shows up in the summary, as "{,...}".
    return RPCHelpMan{
        "structures",
        "Takes nested structures.",
        {
            RPCArg{"request", Type::OBJ, REQUIRED, "The request",
                   {
                       RPCArg{"name", Type::STR, REQUIRED, "Its name"},
                       RPCArg{"items", Type::ARR, MAY_OMIT, "Its items",
                              {RPCArg{"item", Type::STR, MAY_OMIT, "One item"},
                               RPCArg{"", Type::OBJ, MAY_OMIT, "",
                                      {RPCArg{"k", Type::NUM, REQUIRED, ""}}}}},
                       RPCArg{"weights", Type::ARR, MAY_OMIT, "", {RPCArg{"w", Type::NUM, MAY_OMIT, ""}}, Opts({"[w,...]", "array of weights"})},
                       RPCArg{"flag", Type::BOOL, MAY_OMIT, ""},
                       RPCArg{"raw", Type::STR_HEX, MAY_OMIT, ""},
                   }},
            RPCArg{"list", Type::ARR, REQUIRED, "",
                   {RPCArg{"entry", Type::STR, MAY_OMIT, "An entry"},
                    RPCArg{"pair", Type::ARR, MAY_OMIT, "", {RPCArg{"n", Type::NUM, REQUIRED, ""}, RPCArg{"h", Type::STR_HEX, REQUIRED, ""}}}}},
            RPCArg{"keys", Type::OBJ_USER_KEYS, MAY_OMIT, "", {RPCArg{"key", Type::NUM, MAY_OMIT, "A value"}}},
            RPCArg{"label", Type::STR, MAY_OMIT, "A label", Opts({}, "\"label\"")},
            RPCArg{"opts", Type::OBJ_NAMED_PARAMS, MAY_OMIT, "", std::vector<RPCArg>{}},
        },
        {
            RPCResult{RType::ARR, "", "The entries",
                      {RPCResult{RType::OBJ, "", "",
                                 {RPCResult{RType::NUM, "n", ""},
                                  RPCResult{RType::OBJ, "inner", "", {RPCResult{RType::BOOL, "b", ""}}}}}}},
        },
        ""};
}

/** A file argument and a flag, the shape that shell completion lists. */
RPCHelpMan DumpThing()
{
    // The word "File" in the description of filename is what makes ArgsCliText report the kind
    // "file" instead of "string", so rewording it would change that test too. The second result is
    // an array whose only element is an ellipsis, a shape the other commands here do not have.
    return RPCHelpMan{"dumpthing",
                      "Writes the thing to a file.",
                      {
                          RPCArg{"filename", Type::STR, REQUIRED, "The File to write to"},
                          RPCArg{"verbose", Type::BOOL, RPCArg::Default{false}, "Say more"},
                      },
                      {
                          RPCResult{RType::OBJ_USER_KEYS, "", "Written files",
                                    {RPCResult{RType::ARR_TUPLE, "name", "", {RPCResult{RType::NUM, "", ""}, RPCResult{RType::ELLIPSIS, "", ""}}}}},
                          RPCResult{"if nothing", RType::ARR, "", "", {RPCResult{RType::ELLIPSIS, "", "Described elsewhere"}}},
                      },
                      CliHelpExample("dumpthing", "\"mything.txt\"")};
}

// Each comparison covers the whole help text, including spaces and blank lines, so any change to
// the layout code or to the commands above needs the matching golden text changed with it.
TEST(RpcHelp, GoldenTexts)
{
    EXPECT_EQ(Alternating().ToString(), ReadHelpGolden("m"));
    EXPECT_EQ(SendThings().ToString(), ReadHelpGolden("sendthings"));
    EXPECT_EQ(Structures().ToString(), ReadHelpGolden("structures"));
    EXPECT_EQ(DumpThing().ToString(), ReadHelpGolden("dumpthing"));
    // The "default" format must give the same text as ToString, so it is held against the same
    // golden text as the line before.
    EXPECT_EQ(DumpThing().HelpInFormat("default"), ReadHelpGolden("dumpthing"));
}

TEST(RpcHelp, SummaryLines)
{
    // If there were no newline, find would return npos and substr would keep the whole text, so a
    // help text of one line would still compare correctly.
    const auto first_line = [](const RPCHelpMan& m) { return m.ToString().substr(0, m.ToString().find('\n')); };
    // A bracket opens at the first omittable argument of a run and closes before the next required
    // one, which gives two separate pairs here.
    EXPECT_EQ(first_line(Alternating()), "m a ( b ) c ( d )");
    // Arrays and objects with user-chosen keys end in ",..." because they may repeat, while an
    // object with fixed members such as request does not. Strings appear in quotes, and numbers by
    // their bare name or, as object members, as "n".
    EXPECT_EQ(first_line(Structures()),
              "structures {\"name\":\"str\",\"items\":[\"item\",{\"k\":n},...],\"weights\":[w,...],\"flag\":bool,\"raw\":\"hex\"} "
              "[\"entry\",[n,\"h\",...],...] ( {\"key\":n,...} \"label\" {,...} )");
    // A top-level string argument is quoted in the summary, but a boolean is shown by its bare
    // name.
    EXPECT_EQ(first_line(DumpThing()), "dumpthing \"filename\" ( verbose )");
    // With no arguments the line is the bare name, with no trailing space or empty brackets.
    EXPECT_EQ(first_line(RPCHelpMan{"none", "", {}, {}, ""}), "none");
    // No arguments, results or examples: no headings for them.
    EXPECT_EQ(RPCHelpMan("none", " Does nothing. ", {}, {}, "").ToString(), "none\n\nDoes nothing.\n");
}

// The text is a comma-separated list of name:kind pairs for the top-level arguments only; members
// of objects and arrays do not appear. The kind comes from the argument type and not from
// type_text, so fee_rate is "numeric or string" although its help says "amount or text".
TEST(RpcHelp, ArgsCliText)
{
    EXPECT_EQ(DumpThing().ArgsCliText(), "filename:file,verbose:boolean");
    EXPECT_EQ(DumpThing().HelpInFormat("args_cli"), "filename:file,verbose:boolean");
    // Hidden arguments are listed; a description mentioning a FILE in any case makes the kind "file".
    EXPECT_EQ(SendThings().ArgsCliText(),
              "outputs:json object,inputs:json array,conf_target:numeric,estimate_mode:string,fee_rate:numeric or string,"
              "blocks:numeric or array,data:string,options:json object,verbose:boolean,internal:numeric,after_internal:string");
    // The match is on a substring and not on a whole word, so "PROFILE" counts as mentioning a
    // file. A name with an alias is printed whole, with its bar.
    EXPECT_EQ(RPCHelpMan("x", "", {RPCArg{"dest|path", Type::STR, REQUIRED, "Where the PROFILE goes"}}, {}, "").ArgsCliText(), "dest|path:file");
}

TEST(RpcHelp, CliQuotedJsonIsOneShellWord)
{
    // word is the exact text to type in a shell, including the outer double quotes.
    struct Case {
        std::string json;
        std::string word;
    };
    // Raw strings keep the backslashes readable. In the third case the JSON text a\"b becomes
    // a\\\"b: the backslash is escaped to two, then the quote gets a backslash of its own.
    // Escaping quotes first and backslashes afterwards would double the backslashes just added.
    const std::vector<Case> cases{
        {"[]", R"("[]")"},
        {R"([{"txid":"ab","vout":0}])", R"("[{\"txid\":\"ab\",\"vout\":0}]")"},
        // A backslash, a dollar sign and a backquote still mean something between double quotes.
        {R"(["a\"b", "$HOME", "`ls`"])", R"("[\"a\\\"b\", \"\$HOME\", \"\`ls\`\"]")"},
        // Single quotes do not.
        {R"(["it's"])", R"("[\"it's\"]")"},
    };
    for (const Case& c : cases) {
        // The input is attached to a failure message, since the assertion in the loop is the same
        // for each case.
        SCOPED_TRACE(c.json);
        EXPECT_EQ(CliQuotedJson(c.json), c.word);
    }
}

TEST(RpcHelp, ArgumentDescriptions)
{
    EXPECT_EQ(RPCArg("n", Type::NUM, RPCArg::Default{1}, "Count.").DescriptionText(true), "(numeric, optional, default=1) Count.");
    // A Default is a JSON value and is printed as JSON, so a string gets quotes around it and
    // escapes inside. DefaultText, in the next check, is printed exactly as given.
    EXPECT_EQ(RPCArg("s", Type::STR, RPCArg::Default{"a \"b\""}, "").DescriptionText(true), "(string, optional, default=\"a \\\"b\\\"\")");
    EXPECT_EQ(RPCArg("s", Type::STR, RPCArg::DefaultText{"a \"b\""}, "").DescriptionText(false), "(string, optional, default=a \"b\")");
    // The flag decides whether an omittable argument without a default is called "optional". With
    // false only the type is left, while "required" and a default are printed either way.
    EXPECT_EQ(RPCArg("s", Type::STR, MAY_OMIT, "").DescriptionText(true), "(string, optional)");
    EXPECT_EQ(RPCArg("s", Type::STR, MAY_OMIT, "").DescriptionText(false), "(string)");
    EXPECT_EQ(RPCArg("s", Type::STR, REQUIRED, "x").DescriptionText(false), "(string, required) x");
    // Named options get a fixed introductory sentence, and the argument's own description follows
    // it.
    EXPECT_EQ(RPCArg("o", Type::OBJ_NAMED_PARAMS, MAY_OMIT, "More.", std::vector<RPCArg>{}).DescriptionText(true),
              "(json object, optional) Options object that can be used to pass named arguments, listed below. More.");
    // Only the second type_text entry is used here; the first belongs to the summary line.
    EXPECT_EQ(RPCArg("a", Type::AMOUNT, REQUIRED, "", Opts({"x", "amount text"})).DescriptionText(true), "(amount text, required)");
    // A type_text with one entry is a faulty description.
    EXPECT_THROW(RPCArg("a", Type::AMOUNT, REQUIRED, "", Opts({"x"})).DescriptionText(true), std::out_of_range);

    // The same omittable string as a top-level argument and as an array element.
    const RPCHelpMan top{"t", "", {RPCArg{"s", Type::STR, MAY_OMIT, ""}}, {}, ""};
    // The empty command description still takes up its place, which accounts for the run of blank
    // lines before the heading.
    EXPECT_EQ(top.ToString(), "t ( \"s\" )\n\n\n\nArguments:\n1. s    (string, optional)\n");
    const RPCHelpMan element{"e", "", {RPCArg{"a", Type::ARR, REQUIRED, "", {RPCArg{"s", Type::STR, MAY_OMIT, ""}}}}, {}, ""};
    // The description column starts four spaces after the longest left text. That is the element
    // line, seven spaces of indent plus "s", with its quotes and comma, 11 characters, so the
    // descriptions start at column 15, counting from zero.
    EXPECT_EQ(element.ToString(), "e [\"s\",...]\n\n\n\nArguments:\n1. a           (json array, required)\n     [\n       \"s\",    (string)\n       ...\n     ]\n");
}

// Add collects pairs of left and right text and tracks the widest left text; Render then lays them
// out using that width.
TEST(RpcHelp, TwoColumnLayout)
{
    HelpSectionList list;
    list.Add({"ab", "one\n   two\n\nthree\n  \n"});
    list.Add({"abcdef", ""});
    list.Add({"x", "only\n    "});
    // The widest left text is "abcdef", so right texts start at column 10, the width plus four.
    EXPECT_EQ(list.m_max_left, 6U);
    // After a newline, Render writes the column padding and drops the spaces that follow in the
    // source text. If the next character is another newline, it is copied as it stands together
    // with the line after it, which is why "three" starts at the left edge. An entry without right
    // text gets no padding.
    EXPECT_EQ(list.Render(),
              "ab        one\n"
              "          two\n"
              "          \nthree\n"
              "          \n"
              "\n"
              "abcdef\n"
              "x         only\n"
              "          \n");
    // Shortening a left text afterwards keeps the column where it was.
    list.m_sections[1].m_left = "a";
    // The width was recorded by Add and is not measured again. Measured now, the widest would be
    // "ab" and the column 6 instead of 10. The 14 characters are "ab", eight spaces, "one" and the
    // newline.
    EXPECT_EQ(list.Render().substr(0, 14), "ab        one\n");

    // Add accepts a left text with a newline; the check fires only in Render, so only that call
    // sits inside the lambda. Searching with rfind from position 0 tests for a prefix, which
    // leaves the rest of the failure report free to vary.
    HelpSectionList broken;
    broken.Add({"a\nb", "text"});
    EXPECT_EQ(CheckFailureText([&] { broken.Render(); }).rfind("Internal bug detected: s.m_left.find('\\n') == std::string::npos\n", 0), 0U);
}

// In the first block the descriptions start at column 15 although the widest printed left text has
// 10 characters. The width was taken while the last member still had its comma, as 11 characters,
// and four were added. Removing the comma earlier would shift the whole column.
TEST(RpcHelp, ResultBlocks)
{
    // An empty object loses its comma like any other last member.
    EXPECT_EQ(ResultDocsHelpText({RPCResult{RType::OBJ, "", "", {RPCResult{RType::NUM, "n", ""}, RPCResult{RType::OBJ, "e", ""}}}}),
              "\nResult:\n"
              "{              (json object)\n"
              "  \"n\" : n,     (numeric)\n"
              "  \"e\" : {}     (empty JSON object)\n"
              "}\n");
    // Only shapes that can be shown are listed; none at all gives no heading.
    EXPECT_EQ(ResultDocsHelpText({RPCResult{RType::ANY_TYPE, "", ""}}), "");
    EXPECT_EQ(ResultDocsHelpText({}), "");
    // Each result is laid out on its own: "n" is followed by four spaces even though "true|false"
    // in the next block is wider. A condition goes into the heading, and a result without one gets
    // the plain heading.
    EXPECT_EQ(ResultDocsHelpText({RPCResult{RType::NUM, "", true, "Maybe"}, RPCResult{"if b", RType::BOOL, "", ""}}),
              "\nResult:\nn    (numeric, optional) Maybe\n\nResult (if b):\ntrue|false    (boolean)\n");
}

TEST(RpcHelp, FaultyDescriptionsFailAsInternalChecks)
{
    // Runs the function and keeps only the first line of the failure report, so the comparisons do
    // not depend on what follows it.
    const auto check_text = [](const std::function<void()>& f) {
        const std::string report{CheckFailureText(f)};
        return report.substr(0, report.find('\n'));
    };
    const std::string unreachable{"Internal bug detected: Unreachable code reached (non-fatal)"};
    // A result of any type nested in another cannot be shown.
    EXPECT_EQ(check_text([] { RPCHelpMan("r", "", {}, {RPCResult{RType::ARR, "", "", {RPCResult{RType::ANY_TYPE, "", ""}}}}, "").ToString(); }), unreachable);
    // An object member of an object argument has no one-line form.
    EXPECT_EQ(check_text([] {
                  // The true asks for the one-line form. An object inside an array inside an
                  // object is accepted, as items in Structures shows; it is the object directly
                  // inside another that fails.
                  RPCArg{"o", Type::OBJ, REQUIRED, "", {RPCArg{"p", Type::OBJ, REQUIRED, "", {RPCArg{"q", Type::NUM, REQUIRED, ""}}}}}.ToString(true);
              }),
              unreachable);
    // A member shown by name must have one name.
    EXPECT_EQ(check_text([] {
                  // A bar in a top-level name is accepted, as "dest|path" shows in the ArgsCliText
                  // test. The member here is an array inside an object, whose name has to be
                  // printed as a single JSON key.
                  RPCHelpMan("o", "", {RPCArg{"o", Type::OBJ, REQUIRED, "", {RPCArg{"a|b", Type::ARR, REQUIRED, "", {RPCArg{"q", Type::NUM, REQUIRED, ""}}}}}}, {}, "").ToString();
              }),
              "Internal bug detected: std::string::npos == m_names.find('|')");
    // The result is built with a valid type and changed afterwards, so the failure comes from
    // ToSections and not from construction. The number must stay one that no branch handles: if
    // RType gains an enumerator with that value, this check has to move to another.
    RPCResult bad{RType::NUM, "", ""};
    bad.m_type = static_cast<RType>(13);
    HelpSectionList list;
    EXPECT_EQ(check_text([&] { bad.ToSections(list, OuterType::NONE, 0); }), unreachable);
    RPCArg bad_arg{"a", Type::NUM, REQUIRED, ""};
    // The same approach for arguments, and the same condition on the number if Type grows.
    bad_arg.m_type = static_cast<Type>(10);
    EXPECT_EQ(check_text([&] { bad_arg.ToString(false); }), unreachable);
    // ToString and ToStringObj each choose by type on their own, so both need to reach their
    // failing branch.
    EXPECT_EQ(check_text([&] { bad_arg.ToStringObj(false); }), unreachable);
}

} // namespace
