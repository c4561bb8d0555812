#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Every answer is UTF-8 JSON, and wallet names that cannot name a file are refused up front.

First the reported cases as they were run. `setlabel <address> $'caf\\xe9'` through tarnwick-cli (what
a terminal in a Latin-1 locale sends for "cafe" with an accent): the client now says that argument 3
is not UTF-8 and sends nothing; the same call in raw HTTP is the parse error -32700, and listlabels
and listtransactions, read by a strict reader, hold no such label. So for the other malformed
classes (raw FF FE, the overlong C0 AF, the encoded surrogate ED A0 80, the cut E2 82) as labels,
comments, importdescriptors labels, wallet names (`createwallet "wx\\xff\\xfe"`, then listwallets)
and named-parameter keys, while the escape forms of valid text go through and come back as sent.

Then text stored before this change: a label written as raw Latin-1 bytes into the wallet file, a
wallet directory whose name is raw bytes and a settings file that lists it. The node starts, every
answer about them (listlabels, getaddressinfo, listtransactions, listreceivedbylabel, listwallets,
listwalletdir, getwalletinfo through /wallet/<name>) reads under a strict reader with U+FFFD for each
byte that fits no UTF-8 sequence, and the wallet finds the label by that answer.

Last the NUL names: createwallet "w1\\u0000" (the message no longer cut at the NUL), loadwallet
"w1\\u0000" beside a loaded w1, restorewallet "\\u0000", unloadwallet, migratewallet, /wallet/w1%00 and
a backup file name holding a NUL are each refused before any path is formed.
"""

import json
import os
import sqlite3

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import REGTEST_GENESIS_TIME
from test_framework.wallet_cli import wallet_cli, expect_result

FFFD = "\ufffd"
# Each class of text that is not UTF-8, with what the writer answers for it once stored.
MALFORMED = [
    (b"caf\xe9", "caf" + FFFD),
    (b"wx\xff\xfe", "wx" + FFFD * 2),
    (b"\xc0\xaf", FFFD * 2),
    (b"\xed\xa0\x80", FFFD * 3),
    (b"\xe2\x82", FFFD * 2),
]
PARSE_ERROR = {"code": -32700, "message": "Parse error"}


def strict(data):
    """A reply as a strict JSON reader takes it: UTF-8 or an exception."""
    return json.loads(data.decode("utf-8", errors="strict"))


def compact_size(n):
    assert n < 253
    return bytes([n])


class RpcUtf8TextTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        self.node = self.nodes[0]
        self.node.start([f"-mocktime={REGTEST_GENESIS_TIME + 1000}", "-rest"])
        self.node.wait_for_rpc()
        self.wallets_dir = os.path.join(self.node.netdir, "wallets")
        self.node.rpc("createwallet", "w")
        self.address = self.call("getnewaddress", "cafe", wallet="w")
        self.reported_label()
        self.other_classes()
        self.stored_before()
        self.nul_names()
        self.node.stop()

    def post(self, body, wallet=None):
        path = "/" if wallet is None else "/wallet/" + wallet
        status, _, data = self.node.http_post(body, path=path)
        return status, strict(data)

    def call(self, method, *params, wallet=None):
        _, reply = self.post(json.dumps({"jsonrpc": "2.0", "method": method, "params": list(params), "id": 1}), wallet)
        assert "error" not in reply, reply
        return reply["result"]

    def call_error(self, method, params, wallet=None):
        _, reply = self.post(json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": 1}), wallet)
        assert "error" in reply, reply
        return reply["error"]

    def raw_call(self, text, wallet=None):
        """A call whose text holds raw bytes: (HTTP status, reply)."""
        return self.post(b'{"jsonrpc":"2.0","id":1,' + text + b"}", wallet)

    def reported_label(self):
        self.log("setlabel with a Latin-1 label: the client refuses it, raw HTTP is the parse error")
        out, err, status = self.node.cli("-rpcwallet=w", "setlabel", self.address, os.fsdecode(b"caf\xe9"))
        assert (status, out, err) == (1, "", "error: argument 3 is not UTF-8 text\n"), (status, out, err)
        status, reply = self.raw_call(b'"method":"setlabel","params":["' + self.address.encode() + b'","caf\xe9"]', "w")
        assert status == 500 and reply["error"] == PARSE_ERROR, (status, reply)
        # A strict reader takes every answer; no label was stored.
        assert self.call("listlabels", wallet="w") == ["cafe"]
        assert expect_result(wallet_cli(self.node, "w", "listlabels")) == ["cafe"]
        self.node.rpc("generatetoaddress", 1, self.address)
        listed = self.call("listtransactions", "*", 10, 0, True, wallet="w")
        assert [entry["label"] for entry in listed] == ["cafe"], listed
        # The valid text, as raw UTF-8 and as escapes, is stored and answered as it was sent.
        for text in (b'"caf\xc3\xa9"', b'"caf\\u00e9"'):
            status, reply = self.raw_call(b'"method":"setlabel","params":["' + self.address.encode() + b'",' + text + b"]", "w")
            assert status == 200 and reply["result"] is None, (status, reply)
            assert self.call("listlabels", wallet="w") == ["caf\u00e9"]
        assert expect_result(wallet_cli(self.node, "w", "setlabel", self.address, "cafe")) is None

    def other_classes(self):
        self.log("every malformed class, in every place a text goes, is the parse error")
        address = self.address.encode()
        for raw, _ in MALFORMED:
            quoted = b'"' + raw + b'"'
            for text, wallet in (
                (b'"method":"setlabel","params":["' + address + b'",' + quoted + b"]", "w"),
                (b'"method":"getnewaddress","params":[' + quoted + b"]", "w"),
                (b'"method":"sendtoaddress","params":["' + address + b'",1,' + quoted + b"," + quoted + b"]", "w"),
                (b'"method":"importdescriptors","params":[[{"desc":"addr(' + address + b')","timestamp":"now","label":' + quoted + b"}]]", "w"),
                (b'"method":"createwallet","params":[' + quoted + b"]", None),
                (b'"method":"getblockcount","params":{' + quoted + b":1}", None),
            ):
                status, reply = self.raw_call(text, wallet)
                assert status == 500 and reply["error"] == PARSE_ERROR, (text, status, reply)
            # In a batch, the whole body is no JSON text.
            status, _, data = self.node.http_post(b'[{"method":"getblockcount","id":1},{"method":' + quoted + b'}]')
            assert status == 500 and strict(data)["error"] == PARSE_ERROR
            out, err, status = self.node.cli("createwallet", os.fsdecode(raw))
            assert (status, out, err) == (1, "", "error: argument 2 is not UTF-8 text\n"), (out, err)
            out, err, status = self.node.cli(f"-rpcwallet={os.fsdecode(raw)}", "getwalletinfo")
            # Each byte that fits no sequence is shown as \xNN: here every byte beyond ASCII.
            shown = raw.decode("latin-1").encode("ascii", "backslashreplace").decode()
            assert (status, out, err) == (1, "", f"error: -rpcwallet is not UTF-8 text: {shown}\n"), (out, err, shown)
        assert self.call("listwallets") == ["w"]
        assert expect_result(wallet_cli(self.node, None, "listwallets")) == ["w"]
        assert sorted(e["name"] for e in self.call("listwalletdir")["wallets"]) == ["w"]
        assert self.call("listlabels", wallet="w") == ["cafe"]
        # A REST error that quotes the path quotes it as UTF-8.
        received, _ = self.node.raw_request(b"GET /rest/block/caf\xe9.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        head, _, text = received.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 400"), received
        assert text.decode("utf-8", errors="strict") == "Invalid hash: caf" + FFFD + "\r\n", text
        # A lone surrogate escape was the parse error already.
        status, reply = self.raw_call(b'"method":"setlabel","params":["' + address + b'","\\ud800"]', "w")
        assert status == 500 and reply["error"] == PARSE_ERROR, reply

    def stored_before(self):
        self.log("text stored before: a raw Latin-1 label, a raw wallet name in the settings file")
        self.node.rpc("createwallet", "wxab")
        self.node.stop()
        # The label's record, rewritten as a version without the check wrote it.
        key = compact_size(4) + b"name" + compact_size(len(self.address)) + self.address.encode()
        with sqlite3.connect(os.path.join(self.wallets_dir, "w", "wallet.dat")) as db:
            changed = db.execute("UPDATE main SET value = ? WHERE key = ?", (compact_size(4) + b"caf\xe9", key)).rowcount
        assert changed == 1
        os.rename(os.path.join(self.wallets_dir, "wxab").encode(), os.path.join(self.wallets_dir.encode(), b"wx\xff\xfe"))
        with open(os.path.join(self.node.netdir, "settings.json"), "wb") as f:
            f.write(b'{"wallet": ["w", "wx\xff\xfe"]}\n')
        self.node.start([f"-mocktime={REGTEST_GENESIS_TIME + 1000}"])
        self.node.wait_for_rpc()

        label = "caf" + FFFD
        assert self.call("listwallets") == ["w", "wx" + FFFD * 2]
        assert expect_result(wallet_cli(self.node, None, "listwallets")) == ["w", "wx" + FFFD * 2]
        assert sorted(e["name"] for e in self.call("listwalletdir")["wallets"]) == ["w", "wx" + FFFD * 2]
        assert self.call("getwalletinfo", wallet="wx%FF%FE")["walletname"] == "wx" + FFFD * 2
        assert self.call("listlabels", wallet="w") == [label]
        assert expect_result(wallet_cli(self.node, "w", "listlabels")) == [label]
        assert self.call("getaddressinfo", self.address, wallet="w")["labels"] == [label]
        listed = self.call("listtransactions", "*", 10, 0, True, wallet="w")
        assert [entry["label"] for entry in listed] == [label], listed
        # Found by what the wallet answers.
        assert list(self.call("getaddressesbylabel", label, wallet="w")) == [self.address]
        assert [e["txid"] for e in self.call("listtransactions", label, 10, 0, True, wallet="w")] == [listed[0]["txid"]]
        assert self.call("getreceivedbylabel", label, 0, wallet="w") == self.call("getreceivedbyaddress", self.address, 0, wallet="w")
        assert [e["label"] for e in self.call("listreceivedbylabel", 0, True, wallet="w")] == [label]
        assert list(expect_result(wallet_cli(self.node, "w", "getaddressesbylabel", label))) == [self.address]
        # A new label there is stored as sent.
        assert self.call("setlabel", self.address, "new", wallet="w") is None
        assert self.call("listlabels", wallet="w") == ["new"]
        # Reached by its stored name through the endpoint; the settings file is then written back,
        # as UTF-8.
        _, reply = self.post(json.dumps({"method": "unloadwallet", "params": {"load_on_startup": False}, "id": 1}), "wx%FF%FE")
        assert reply["error"] is None, reply
        with open(os.path.join(self.node.netdir, "settings.json"), "rb") as f:
            assert strict(f.read())["wallet"] == ["w"]

    def nul_names(self):
        self.log("wallet names holding a NUL are refused up front")
        walletdir = self.wallets_dir

        def invalid(name):
            return {"code": -4, "message": f"Invalid -wallet path '{name}'. -wallet path should point to a directory "
                    "where wallet.dat and database/log.?????????? files can be stored, a location where such a "
                    "directory could be created, or (for backwards compatibility) the name of an existing data file "
                    f"in -walletdir (\"{walletdir}\")"}

        self.node.rpc("createwallet", "w1")
        before = sorted(os.listdir(walletdir.encode()))
        backup = os.path.join(self.node.datadir, "w1.bak")
        self.call("backupwallet", backup, wallet="w1")
        for method, params in (
            ("createwallet", ["w1\u0000"]),
            ("createwallet", ["w2\u0000x"]),
            ("loadwallet", ["w1\u0000"]),
            ("restorewallet", ["\u0000", backup]),
            ("unloadwallet", ["w1\u0000"]),
            ("migratewallet", ["w1\u0000"]),
        ):
            error = self.call_error(method, params)
            assert error == invalid(params[0]), (method, error)
        assert self.call_error("getwalletinfo", [], wallet="w1%00") == invalid("w1\u0000")
        assert self.call_error("unloadwallet", [], wallet="w1%00") == invalid("w1\u0000")
        for method, params in (("backupwallet", [backup + "\u0000x"]), ("restorewallet", ["r", backup + "\u0000x"])):
            error = self.call_error(method, params, wallet="w1")
            assert error == {"code": -8, "message": "Invalid file name: it holds a NUL character"}, (method, error)
        assert sorted(os.listdir(walletdir.encode())) == before
        assert "w1" in self.call("listwallets")
        assert self.call("getwalletinfo", wallet="w1")["walletname"] == "w1"


if __name__ == "__main__":
    RpcUtf8TextTest().main()
