#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""enumeratesigners on a running regtest daemon started without a signer program: listed alone under
"Signer" in the help, its help text, and the refusal that names the missing option, over HTTP
(positional and named) and through tarnwick-cli alike, without an argument too many. Then with -signer
naming the fake signer program: the signers it reports, in its order, one run per call."""

from test_framework.fake_signer import FakeSignerFiles
from test_framework.framework import TarnwickTestFramework
from test_framework.rpc_groups import help_sections
from test_framework.test_node import RPCError

NO_SIGNER = "Error: restart tarnwickd with -signer=<cmd>"


def signer_error(call):
    try:
        call()
    except RPCError as e:
        return e.code, e.message
    raise AssertionError("no error")


class RpcSignerTest(TarnwickTestFramework):
    def run_test(self):
        node = self.nodes[0]
        node.start_and_wait(["-rpcdoccheck=1"])

        self.log("listed under Signer, with its help")
        assert help_sections(node.rpc("help"))["Signer"] == ["enumeratesigners"]
        text = node.rpc("help", "enumeratesigners")
        assert text.startswith("enumeratesigners\n\nReturns a list of external signers from -signer.\n"), text
        for line in ('"fingerprint" : "hex",    (string) Master key fingerprint',
                     '"name" : "str"            (string) Device name',
                     "> tarnwick-cli enumeratesigners"):
            assert line in text, (line, text)

        self.log("without -signer every call is refused and starts nothing")
        assert signer_error(lambda: node.rpc("enumeratesigners")) == (-1, NO_SIGNER)
        assert signer_error(lambda: node.rpc_as("enumeratesigners", {})) == (-1, NO_SIGNER)
        code, message = signer_error(lambda: node.rpc("enumeratesigners", 1))
        assert code == -1 and message.startswith("enumeratesigners\n"), (code, message)
        out, err, status = node.cli("enumeratesigners")
        assert (out, err, status) == ("", f"error code: -1\nerror message:\n{NO_SIGNER}\n", 1), (out, err, status)
        assert node.rpc("getblockcount") == 0
        node.stop()

        self.log("with -signer the program's signers are listed, and the command stays under Signer")
        signer = FakeSignerFiles(node.datadir)
        devices = [{"fingerprint": "0000000b", "model": "second"}, {"fingerprint": "0000000a", "model": "first"}]
        signer.reply({"enumerate": {"json": devices}})
        node.start_and_wait([signer.option])
        assert help_sections(node.rpc("help"))["Signer"] == ["enumeratesigners"]
        expected = {"signers": [{"fingerprint": "0000000b", "name": "second"}, {"fingerprint": "0000000a", "name": "first"}]}
        for _ in range(2):
            listed = node.rpc("enumeratesigners")
            assert listed == expected, listed
        runs = signer.runs()
        assert [run["args"] for run in runs] == [["enumerate"], ["enumerate"]], runs

        self.log("a failing program's error reaches the caller")
        signer.reply({"enumerate": {"stderr": "device unplugged\n", "exit": 3}})
        code, message = signer_error(lambda: node.rpc("enumeratesigners"))
        assert code == -1 and "device unplugged" in message, (code, message)
        node.stop()


if __name__ == "__main__":
    RpcSignerTest().main()
