// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/signer.h>

#include <common/args.h>
#include <node/context.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/fake_signer.h>
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace rpc_signer_tests {
namespace {

// Runs the enumeratesigners command through a command table against a fake signer program and
// compares the JSON that comes back. SetUp registers the command and attaches the test's
// ArgsManager to the node, which Enumerate passes along as the request context, so a test chooses
// the signer by setting -signer on m_args. FakeSigner supplies the command line, plays back
// scripted output and records its calls, so a test can tell whether the program ran at all.
// Enumerate returns thrown error objects as replies, so success and failure are compared in the
// same way.
class RpcSignerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Warmup state lives outside the fixture, so an earlier test in the same process may
        // already have ended it.
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
        RegisterSignerRPCCommands(m_table);
        // The node does not own the arguments. m_args is declared before m_node and is therefore
        // destroyed after it.
        m_node.args = &m_args;
    }

    /** The reply of enumeratesigners through the table, or the error object it raised. */
    UniValue Enumerate(const UniValue& params = UniValue{UniValue::VARR})
    {
        JSONRPCRequest request;
        request.strMethod = "enumeratesigners";
        request.params = params;
        request.context = &m_node;
        try {
            return m_table.execute(request);
        } catch (const UniValue& error) {
            return error;
        }
    }

    RPCCommandTable m_table;
    ArgsManager m_args;
    node::NodeContext m_node;
    FakeSigner m_fake;
};

TEST_F(RpcSignerTest, NoSignerConfigured)
{
    // Compared as serialized text, so the order of code and message counts as well.
    const std::string no_signer{R"({"code":-1,"message":"Error: restart tarnwickd with -signer=<cmd>"})"};
    EXPECT_EQ(Enumerate().write(), no_signer);
    m_args.ForceString("-signer", "");
    EXPECT_EQ(Enumerate().write(), no_signer);
    EXPECT_TRUE(m_fake.Calls().empty());
}

TEST_F(RpcSignerTest, ListsEveryCall)
{
    m_args.ForceString("-signer", m_fake.Command());
    const std::string cmd{m_fake.Command()};
    struct Case {
        std::string name;
        std::string out;
        std::string err;
        int exit_status;
        // Either a whole JSON object or just the quoted message of an error, which the loop wraps
        // with code -1.
        std::string reply;
    };
    // The raw literals cannot hold an escaped newline, so "\n" is joined on as a second literal.
    // In the repeat case the second 00000001 stops the listing: "two" does not replace "one" and
    // 00000002 is never reached. A model that is missing or not a string gives an empty name,
    // while an error element discards the signers before it. UniValue's write adds the quotes and
    // escapes that the expected messages need.
    const std::vector<Case> cases{
        {"empty array", "[]\n", "", 0, R"({"signers":[]})"},
        {"repeat ends the list", R"([{"model":"one","fingerprint":"00000001"},{"fingerprint":"00000001","model":"two"},{"fingerprint":"00000002"}])" "\n", "", 0,
         R"({"signers":[{"fingerprint":"00000001","name":"one"}]})"},
        {"names from models", R"([{"fingerprint":"0000000A"},{"fingerprint":"0000000b","model":3},{"fingerprint":"0000000c","model":""},{"fingerprint":"0000000d","model":"dev"}])" "\n", "", 0,
         R"({"signers":[{"fingerprint":"0000000A","name":""},{"fingerprint":"0000000b","name":""},{"fingerprint":"0000000c","name":""},{"fingerprint":"0000000d","name":"dev"}]})"},
        {"object", "{}\n", "", 0,
         UniValue{"'" + cmd + "' received invalid response, expected array of signers"}.write()},
        {"error after a valid element", R"([{"fingerprint":"00000001"},{"error":"locked"}])" "\n", "", 0, UniValue{"'" + cmd + "' error: locked"}.write()},
        {"error number", R"([{"error":5}])" "\n", "", 0, UniValue{"'" + cmd + "' error"}.write()},
        {"fingerprint missing", R"([{"model":"m"}])" "\n", "", 0, UniValue{"'" + cmd + "' received invalid response, missing signer fingerprint"}.write()},
        {"fingerprint of 9", R"([{"fingerprint":"000000001"}])" "\n", "", 0,
         UniValue{"'" + cmd + "' received invalid fingerprint: must be exactly 8 hex characters"}.write()},
        {"fingerprint a number", R"([{"fingerprint":1}])" "\n", "", 0, UniValue{"JSON value of type number is not of expected type string"}.write()},
        {"exit status", "", "no device\n", 2, UniValue{"RunCommandParseJSON error: process(" + cmd + " enumerate) returned 2: no device\n"}.write()},
        {"JSON on the second line", "hello\n[]\n", "", 0, UniValue{"Unable to parse JSON: hello"}.write()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the scripted answer for enumerate on each pass; the fake itself, with its call
        // record, lasts through all cases.
        m_fake.ReplyText("enumerate", c.out, c.err, c.exit_status);
        const UniValue reply{Enumerate()};
        // A message starts with a quote instead of a brace: "Unable to parse JSON: hello" is
        // expected as {"code":-1,"message":"Unable to parse JSON: hello"}.
        if (c.reply.front() == '{') {
            EXPECT_EQ(reply.write(), c.reply);
        } else {
            EXPECT_EQ(reply.write(), R"({"code":-1,"message":)" + c.reply + "}");
        }
    }
    // Nothing is cached: the program ran once per call.
    EXPECT_EQ(m_fake.Calls().size(), cases.size());
}

TEST_F(RpcSignerTest, ArgumentsAndTable)
{
    m_args.ForceString("-signer", m_fake.Command());
    m_fake.ReplyText("enumerate", "[]\n");
    UniValue params{UniValue::VARR};
    params.push_back(1);
    EXPECT_EQ(Enumerate(params)["code"].getInt<int>(), -1);
    // Code -1 is also what signer failures give, so the empty call record is what shows that the
    // surplus argument was refused before the program ran.
    EXPECT_TRUE(m_fake.Calls().empty());

    EXPECT_EQ(m_table.listCommands(), std::vector<std::string>{"enumeratesigners"});
    JSONRPCRequest request;
    EXPECT_EQ(m_table.help("", request), "== Signer ==\nenumeratesigners");
    const std::string help{m_table.help("enumeratesigners", request)};
    EXPECT_NE(help.find("Returns a list of external signers from -signer."), std::string::npos) << help;
    // The spacing is part of the check: in this line and the next, the description starts 26
    // columns after the key's opening quote, as 22 characters plus 4 spaces here and 14 plus 12
    // there.
    EXPECT_NE(help.find("\"fingerprint\" : \"hex\",    (string) Master key fingerprint"), std::string::npos) << help;
    EXPECT_NE(help.find("\"name\" : \"str\"            (string) Device name"), std::string::npos) << help;
}

} // namespace
} // namespace rpc_signer_tests
