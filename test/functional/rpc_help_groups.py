#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""`help` over the chain, mempool, fee and mining groups: the listing shows exactly their visible
commands under their categories and none of the hidden ones, which still answer; `help <command>`
renders for every command of the groups, over HTTP and through tarnwick-cli alike; the examples of
`help getblocktemplate` work as shown."""

import json
import shlex

from test_framework.framework import TarnwickTestFramework
from test_framework.rpc_groups import GROUP_COMMANDS, help_arguments, help_sections
from test_framework.test_node import MINING_ADDRESS, REGTEST_GENESIS_TIME, RPCError

NOW = REGTEST_GENESIS_TIME + 3600


class HelpGroupsTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-rpcdoccheck", f"-mocktime={NOW}"]]

    def run_test(self):
        node = self.nodes[0]
        node.start_and_wait()
        node.generate(2)
        self.listing(node)
        self.hidden_answer(node)
        self.command_help(node)
        self.template_examples(node)
        node.stop()

    def listing(self, node):
        self.log("the listing holds the groups' visible commands under their categories")
        text = node.rpc("help")
        sections = help_sections(text)
        listed = {name: title for title, names in sections.items() for name in names}
        visible = {name: category for name, category in GROUP_COMMANDS.items() if category != "hidden"}
        for name, category in visible.items():
            assert listed.get(name) == category.capitalize(), (name, category, listed.get(name))
        for name, category in GROUP_COMMANDS.items():
            if category == "hidden":
                assert name not in listed, f"hidden command {name} is listed under {listed[name]}"
        # The chain and mining categories belong to these groups alone: nothing else is listed there.
        for title in ("Blockchain", "Mining"):
            extra = [name for name in sections[title] if GROUP_COMMANDS.get(name) != title.lower()]
            assert not extra, (title, extra)
            assert sections[title] == sorted(sections[title]), (title, sections[title])
        out, err, status = node.cli("help")
        assert status == 0 and err == "" and out == text + "\n", (status, err)

    def hidden_answer(self, node):
        self.log("hidden commands are left out of the listing but answer")
        tip = node.rpc("getbestblockhash")
        genesis = node.rpc("getblockhash", 0)
        assert node.rpc("syncwithvalidationinterfacequeue") is None
        assert node.rpc("getblockfileinfo", 0)["highest_block"] == 2
        assert [entry["file"] for entry in node.rpc("getblocklocations", tip, 1)] == [0]
        assert set(node.rpc("estimaterawfee", 2)) >= {"short", "medium"}
        assert node.rpc("getorphantxs") == []
        assert node.rpc("invalidateblock", genesis) is None
        assert node.rpc("reconsiderblock", genesis) is None
        assert node.rpc("getbestblockhash") == tip
        assert len(node.rpc("generatetoaddress", 1, MINING_ADDRESS)) == 1
        try:
            node.rpc("generate")
            raise AssertionError("generate answered without an error")
        except RPCError as e:
            assert e.code == -32601 and "has been replaced by the -generate cli option" in e.message, e.message

    def command_help(self, node):
        self.log("help <command> renders for every command of the groups")
        for name in sorted(GROUP_COMMANDS):
            text = node.rpc("help", name)
            assert text.startswith(name) and "Internal bug" not in text, (name, text[:200])
            # Every command documents its result, but the retired `generate`, which only points elsewhere.
            assert ("\nResult" in text) == (name != "generate"), (name, text[:400])
            usage = text.splitlines()[0].split()[1:]
            arguments = help_arguments(text)
            # A command shows arguments in its usage line exactly when it lists them.
            assert bool(arguments) == bool(usage), (name, usage, arguments)
            assert ("\nArguments:\n" in text) == bool(arguments), (name, text[:400])
            out, err, status = node.cli("help", name)
            assert status == 0 and err == "" and out == text + "\n", (name, status, err)
        assert node.rpc("help", "nosuchcommand") == "help: unknown command: nosuchcommand"

    def template_examples(self, node):
        self.log("every getblocktemplate example of its help works as shown")
        examples = [line[2:] for line in node.rpc("help", "getblocktemplate").splitlines() if line.startswith("> ")]
        cli = [shlex.split(line)[1:] for line in examples if line.startswith("tarnwick-cli ")]
        curl = [json.loads(shlex.split(line)[shlex.split(line).index("--data-binary") + 1]) for line in examples
                if line.startswith("curl ")]
        assert cli and curl, examples
        for args in cli:
            out, err, status = node.cli(*args)
            assert status == 0 and err == "", (args, status, err)
            assert json.loads(out)["height"] == node.rpc("getblockcount") + 1, out[:200]
        for request in curl:
            reply = node.rpc(request["method"], *request["params"])
            assert reply["height"] == node.rpc("getblockcount") + 1, reply


if __name__ == "__main__":
    HelpGroupsTest().main()
