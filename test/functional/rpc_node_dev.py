#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The hidden developer commands and message signing over a running regtest daemon: echo and
echojson through HTTP and through tarnwick-cli, echoipc, setmocktime's range and its effect on the
node clock, mockscheduler's range, format's help renderings, and a signature made and checked by
the node, with the locked memory pool back to its level after each signing call.
"""

import json
import time

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import RPCError

TRIGGER = "trigger_internal_bug"


def expect_error(call, code, message=None):
    try:
        call()
    except RPCError as e:
        assert e.code == code, f"code {e.code} ({e}), expected {code}"
        if message is not None:
            assert e.message == message, f"message {e.message!r}, expected {message!r}"
        return e.message
    raise AssertionError(f"no error {code}")


class RpcNodeDevTest(TarnwickTestFramework):
    def run_test(self):
        node = self.nodes[0]
        node.start_and_wait(["-rpcdoccheck=1"])
        self.check_echo(node)
        self.check_mocktime(node)
        self.check_mockscheduler(node)
        self.check_format(node)
        self.check_signing(node)
        node.stop()

    def check_echo(self, node):
        self.log("echo, echojson and echoipc")
        for method in ("echo", "echojson"):
            assert node.rpc(method) == []
            assert node.rpc(method, 1, "a") == [1, "a"]
            assert node.rpc_as(method, {"arg2": True}) == [None, None, True]
            assert node.rpc(method, TRIGGER) == [TRIGGER]
            report = expect_error(lambda: node.rpc(method, *range(9), TRIGGER), -1)
            assert report.startswith(f'Internal bug detected: request.params[9].get_str() != "{TRIGGER}"'), report
            usage = expect_error(lambda: node.rpc(method, *range(11)), -1)
            assert usage.startswith(f'{method} ( "arg0" '), usage
        # The client sends echo's arguments as text and converts echojson's.
        for method, expected in (("echo", ["1", "true"]), ("echojson", [1, True])):
            out, err, status = node.cli(method, "1", "true")
            assert status == 0 and json.loads(out) == expected, (out, err)
        assert node.rpc("echoipc", "Hello world") == "Hello world"
        expect_error(lambda: node.rpc("echoipc", 1), -3)
        # Hidden from the general help, present by name.
        general = node.rpc("help")
        for name in ("echo", "echojson", "echoipc", "setmocktime", "mockscheduler"):
            assert f"\n{name}" not in general and not general.startswith(name), name
            assert node.rpc("help", name).startswith(name), name
        assert "\nformat" not in general

    def check_mocktime(self, node):
        self.log("setmocktime: range, the node clock, clearing")
        real_start = node.rpc("getgeneralinfo")["startuptime"]
        for value in (-1, 9223372037):
            expect_error(lambda: node.rpc("setmocktime", value), -8,
                         f"Mocktime must be in the range [0, 9223372036], not {value}.")
        expect_error(lambda: node.rpc("setmocktime", 1.5), -1, "JSON integer out of range")
        assert node.rpc("setmocktime", 9223372036) is None
        mock = int(time.time()) + 30 * 86400
        assert node.rpc("setmocktime", mock) is None
        start = node.rpc("getgeneralinfo")["startuptime"]
        shift = mock - int(time.time())
        assert abs(start - (real_start + shift)) <= 2, (real_start, start, shift)
        assert node.rpc("setmocktime", 0) is None
        assert abs(node.rpc("getgeneralinfo")["startuptime"] - real_start) <= 1

    def check_mockscheduler(self, node):
        self.log("mockscheduler: range")
        for value in (0, 3601, -5):
            expect_error(lambda: node.rpc("mockscheduler", value), -1,
                         "delta_time must be between 1 and 3600 seconds (1 hr)")
        assert node.rpc("mockscheduler", 3600) is None
        assert node.rpc("mockscheduler", 1) is None
        assert node.rpc("getblockcount") == 0

    def check_format(self, node):
        self.log("format: help renderings by name")
        assert node.rpc("format", "format", "args_cli") == "command:string,output:string"
        assert node.rpc("format", "getgeneralinfo", "args_cli") == ""
        assert node.rpc("format", "verifymessage", "args_cli") == "address:string,signature:string,message:string"
        assert node.rpc("format", "nosuchcommand", "args_cli") == "Method not found"
        assert node.rpc("format", "format", "xml") == "unrecogonized help format"
        assert node.rpc("format", "logging", "default") == node.rpc("help", "logging")

    def check_signing(self, node):
        self.log("message signing: sign, verify, and the locked pool after each call")
        used = lambda: node.rpc("getmemoryinfo")["locked"]["used"]
        # The regtest secret-key prefix, key 0x11 00..00 42 compressed, and its key-hash address.
        wif = "Zzsf9zJEamYA9guBKJshX2YofTjwNNSSBtnGcSoojcCqx5JyygJs"
        address = "fJx1gub9zoNYjGnFThoETUw7MsnFw49Vkm"
        node.rpc("signmessagewithprivkey", wif, "warm-up")
        before = used()
        signature = node.rpc("signmessagewithprivkey", wif, "Trust no one")
        assert signature == "HzzKms3JtAxteojpnuT6u6xh2HO4zVOOePz6S1guTEhwbqQyCX2AK8dvRh14YYS3asm8F2JJprA9C3ylrQv9ZVM=", signature
        assert used() == before
        expect_error(lambda: node.rpc("signmessagewithprivkey", wif[:-1] + "8", "x"), -5, "Invalid private key")
        assert used() == before
        assert node.rpc("verifymessage", address, signature, "Trust no one") is True
        assert node.rpc_as("verifymessage", {"message": "Trust no one", "signature": signature, "address": address}) is True
        assert node.rpc("verifymessage", address, signature, "Trust no one!") is False
        expect_error(lambda: node.rpc("verifymessage", address, "", "x"), -3, "Malformed base64 encoding")
        out, _, status = node.cli("verifymessage", address, signature, "Trust no one")
        assert status == 0 and out.strip() == "true", out


if __name__ == "__main__":
    RpcNodeDevTest().main()
