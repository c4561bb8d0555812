#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""A bounded storm of malformed input over several keep-alive HTTP connections: every command of the
chain, mempool, fee and mining groups with arguments of each wrong JSON type, out-of-range numbers,
63-digit, 65-digit and non-hex hashes; malformed REST paths, suffixes, queries and getutxos bodies.
Every answer is an error with the code or status that belongs to it, nothing is an internal error,
and the node serves and stops cleanly afterwards."""

import http.client
import json
import queue
import threading

from test_framework.framework import TarnwickTestFramework
from test_framework.rpc_groups import GROUP_COMMANDS, help_arguments
from test_framework.test_node import MINING_ADDRESS, REGTEST_GENESIS_TIME

NOW = REGTEST_GENESIS_TIME + 3600
CONNECTIONS = 6
ROUNDS = 4

# One value of each JSON kind, for the wrong-type cases.
STORM_VALUES = {"str": "storm", "num": 7, "bool": True, "arr": [], "obj": {}}
# Numbers outside every integer range an argument may have (the 32-bit ones, the 64-bit ones, and
# doubles far beyond any count or time).
STORM_OUT_OF_RANGE = [2**31, 2**64, -(2**63) - 1, 1e300, -1e300]
# Error codes the commands' own checks give; anything else (-32603 among them) is a finding.
# Kinds an argument admits beyond its help type: verbosity as a boolean, the histogram switch.
STORM_ALSO_ADMITTED = {("getblock", "verbosity"): {"bool"}, ("getmempoolinfo", "fee_histogram"): {"bool"},
                       ("getrawtransaction", "verbosity"): {"bool"},
                       # The positional form of the text dump: its columns in the type's place.
                       ("dumptxoutset", "type"): {"arr"},
                       # Outputs as one object: the older form of the key-value pairs.
                       ("createrawtransaction", "outputs"): {"obj"}, ("createpsvt", "outputs"): {"obj"},
                       # The address type may stand in the options' place, and so may the sighash type.
                       ("createmultisig", "options"): {"str"}, ("descriptorprocesspsvt", "options"): {"str"},
                       # A label in the options' place.
                       ("addmultisigaddress", "options"): {"str"}}
# Commands whose hex argument is a script: any whole bytes are valid, only text that is not hex fails.
STORM_ANY_BYTES = {"decodescript"}
# Commands that take a positional argument their help leaves out, so one more is not an extra.
STORM_HIDDEN_POSITIONAL = {"addmultisigaddress", "descriptorprocesspsvt", "dumptxoutset", "validateaddress", "walletprocesspsvt"}
# -18: a wallet command finds no wallet loaded, as the storm's node has none.
STORM_RPC_CODES = {-1, -3, -5, -8, -18, -20, -22, -25, -26, -32601, -32602}


def storm_wallet_command(method):
    """The wallet's commands, which look for their wallet before they read their arguments:
    fundrawtransaction is the one outside the wallet category."""
    return GROUP_COMMANDS[method] == "wallet" or method == "fundrawtransaction"


def storm_bad_hashes():
    return ["ab" * 31 + "a", "zz" * 32, "ab" * 32 + "a", "0x" + "ab" * 31, ""]


class StormTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-rpcdoccheck", f"-mocktime={NOW}", "-rest", "-blockfilterindex=1", "-rpcthreads=8"]]

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait()
        node.generate(5)
        node.rpc("syncwithvalidationinterfacequeue")
        self.tip = node.rpc("getbestblockhash")
        self.auth = node.auth_header()

        rpc_cases = self.rpc_cases()
        rest_cases = self.rest_cases()
        self.log(f"{len(rpc_cases)} RPC and {len(rest_cases)} REST cases, {ROUNDS} rounds, {CONNECTIONS} connections")
        cases = []
        for round_number in range(ROUNDS):
            # Every other round uses the legacy reply form, whose errors carry an HTTP error status.
            legacy = round_number % 2 == 1
            cases += [("rpc", case, legacy) for case in rpc_cases] + [("rest", case, legacy) for case in rest_cases]
        failures = self.storm(cases)
        assert not failures, "\n".join(failures[:40]) + f"\n({len(failures)} failures)"

        self.log("the node serves afterwards and stops cleanly")
        assert node.rpc("getblockcount") >= 5
        status, _, body = node.http_post(b"", auth=False, path="/rest/chaininfo.json", method="GET")
        assert status == 200 and json.loads(body)["blocks"] >= 5, (status, body[:200])
        node.stop()

    # Cases: (what, method, params, check) for RPC; (what, method, path, body, status, text) for REST.
    def good_value(self, name, kinds):
        if "str" in kinds:
            return {"blockhash": self.tip, "current_tip": self.tip, "txid": "00" * 32, "address": MINING_ADDRESS,
                    "hexstring": "00", "hexdata": "00", "filtertype": "basic", "estimate_mode": "economical",
                    "work_kind": "blake2b", "filepath": f"{self.node.datadir}/nosuchfile"}.get(name, "x")
        for kind, value in (("num", 1), ("bool", False), ("arr", []), ("obj", {})):
            if kind in kinds:
                return value
        return None

    def rpc_cases(self):
        cases = []
        for method in sorted(GROUP_COMMANDS):
            arguments = help_arguments(self.node.rpc("help", method))
            # Required arguments get good values, so that each case reaches the check of its own
            # argument; a wait that gets that far still ends, with a short timeout.
            base = [self.good_value(n, k) if required else 100 if n == "timeout" else None
                    for n, k, required in arguments]

            def with_value(i, value):
                params = base[:i] + [value] + base[i + 1:]
                while params and params[-1] is None:
                    params.pop()
                return params

            no_wallet = {-18} if storm_wallet_command(method) else set()
            # One argument more than the command takes.
            if method not in STORM_HIDDEN_POSITIONAL:
                cases.append((f"{method} with an extra argument", method, base + [1], {-1}))
            for i, (name, kinds, _) in enumerate(arguments):
                kinds = kinds | STORM_ALSO_ADMITTED.get((method, name), set())
                # An amount is checked by the handler, after arguments that come first.
                codes = ({-3, -8, -22} if "amount" in kinds else {-3}) | no_wallet
                for kind, value in STORM_VALUES.items():
                    if kinds and kind not in kinds:
                        cases.append((f"{method} {name} as {kind}", method, with_value(i, value), codes))
                if "num" in kinds:
                    for value in STORM_OUT_OF_RANGE:
                        cases.append((f"{method} {name}={value}", method, with_value(i, value), None))
                if "str" in kinds and (name.endswith("hash") or name in ("txid", "current_tip")):
                    for value in storm_bad_hashes():
                        cases.append((f"{method} {name}={value!r}", method, with_value(i, value), {-8} | no_wallet))
                if name in ("hexstring", "hexdata"):
                    for value in ("zz", "0") + (() if method in STORM_ANY_BYTES else ("00" * 3,)):
                        cases.append((f"{method} {name}={value!r}", method, with_value(i, value), {-8, -22} | no_wallet))
        for value in storm_bad_hashes():
            cases.append((f"gettxspendingprevout txid {value!r}", "gettxspendingprevout",
                          [[{"txid": value, "vout": 0}]], {-8}))
        for raws in (["zz"], ["00"], [7], ["00" * 200]):
            cases.append((f"testmempoolaccept {raws!r}", "testmempoolaccept", [raws], {-3, -8, -22, -25}))
            cases.append((f"submitpackage {raws!r}", "submitpackage", [raws], {-3, -8, -22, -25}))
        for request in ({"mode": "proposal"}, {"mode": "proposal", "data": "zz"}, {"mode": "nosuchmode"},
                        {"rules": "segwit"},
                        {"rules": ["segwit", "blake2b"], "blockmaxweight": 2**64}):
            cases.append((f"getblocktemplate {request!r}", "getblocktemplate", [request], {-1, -3, -8, -22}))
        for lock in ({"height": "x"}, {"height": [1, 2, 3]}, {"height": -1}, {"nosuchkey": 1}, {"height": 2**64}):
            cases.append((f"setprunelock {lock!r}", "setprunelock", ["storm", lock], None))
        return cases

    def rest_cases(self):
        tip = self.tip
        h63 = "ab" * 31 + "a"
        nonhex = "zz" * 32
        missing = "00" * 32
        cases = [
            (f"/rest/block/{h63}.json", 400, "Invalid hash: "),
            (f"/rest/block/{nonhex}.bin", 400, "Invalid hash: "),
            (f"/rest/block/{tip}.BIN", 400, f"Invalid hash: {tip}.BIN"),
            (f"/rest/block/{tip}.xml", 400, "Invalid hash: "),
            (f"/rest/block/{tip}", 404, "output format not found (available: .bin, .hex, .json)"),
            (f"/rest/block/{tip}.", 404, "output format not found"),
            (f"/rest/block/{missing}.json", 404, f"{missing} not found"),
            (f"/rest/block/notxdetails/{h63}.json", 400, "Invalid hash: "),
            (f"/rest/tx/{h63}.hex", 400, "Invalid hash: "),
            (f"/rest/tx/{missing}.hex", 404, f"{missing} not found"),
            ("/rest/tx/.json", 400, "Invalid hash: "),
            ("/rest/block/" + "a" * 4000 + ".json", 400, "Invalid hash: "),
            (f"/rest/headers/{tip}.json?count=abc", 400, "Header count is invalid"),
            (f"/rest/headers/{tip}.json?count=0", 400, "Header count is invalid"),
            (f"/rest/headers/{tip}.json?count=2001", 400, "Header count is invalid"),
            (f"/rest/headers/{tip}.json?count=%zz", 400, ""),
            (f"/rest/headers/1/2/{tip}.json", 400, "Invalid URI format"),
            (f"/rest/headers/{h63}.json", 400, "Invalid hash: "),
            ("/rest/blockhashbyheight/abc.json", 400, "Invalid height: "),
            ("/rest/blockhashbyheight/-1.json", 400, "Invalid height: "),
            ("/rest/blockhashbyheight/4294967296.json", 400, "Invalid height: "),
            ("/rest/blockhashbyheight/99999.json", 404, "Block height out of range"),
            (f"/rest/blockfilter/basic/{h63}.bin", 400, "Invalid hash: "),
            (f"/rest/blockfilter/nosuchtype/{tip}.bin", 400, "Unknown filtertype nosuchtype"),
            ("/rest/blockfilter/basic.bin", 400, "Invalid URI format"),
            (f"/rest/blockfilterheaders/basic/{tip}.json?count=0", 400, "Header count is invalid"),
            (f"/rest/blockfilterheaders/basic/{tip}.json?count=99999999999", 400, "Header count is invalid"),
            (f"/rest/spenttxouts/{h63}.bin", 400, "Invalid hash: "),
            (f"/rest/spenttxouts/x/{tip}.bin", 400, "Invalid URI format"),
            (f"/rest/spenttxouts/{missing}.json", 404, f"{missing} not found"),
            ("/rest/chaininfo.bin", 404, "output format not found (available: json)"),
            ("/rest/chaininfo", 404, "output format not found (available: json)"),
            (f"/rest/deploymentinfo/{h63}.json", 400, "Invalid hash: "),
            (f"/rest/deploymentinfo/{missing}.json", 400, "Block not found"),
            ("/rest/deploymentinfo.hex", 404, "output format not found (available: json)"),
            ("/rest/mempool/nosuch.json", 400, "Invalid URI format"),
            ("/rest/mempool/info.bin", 404, "output format not found (available: json)"),
            ("/rest/mempool/contents.json?verbose=maybe", 400, "The \"verbose\" query parameter"),
            ("/rest/mempool/contents.json?mempool_sequence=2", 400, "The \"mempool_sequence\" query parameter"),
            ("/rest/mempool/contents.json?verbose=true&mempool_sequence=true", 400, "Verbose results cannot"),
            ("/rest/mempool/transactions/nosuch.json", 400, "Invalid URI format"),
            ("/rest/mempool/transactions/contents.json?sequence_start=x", 400, "Parse error"),
            ("/rest/fee/economical.json", 400, "Path must be /rest/fee/<MODE>/<TARGET>.json"),
            ("/rest/fee/sloppy/2.json", 400, "<MODE> must be one of"),
            ("/rest/fee/economical/x.json", 400, "Unable to parse confirmation target to int"),
            ("/rest/fee/economical/0.json", 400, "Invalid confirmation target"),
            ("/rest/fee/economical/99999.json", 400, "Invalid confirmation target"),
            ("/rest/fee/economical/2.bin", 404, "output format not found (available: json)"),
            (f"/rest/getutxos/{h63}-0.json", 400, "Parse error"),
            (f"/rest/getutxos/{tip}-x.json", 400, "Parse error"),
            (f"/rest/getutxos/{tip}-4294967296.json", 400, "Parse error"),
            ("/rest/getutxos/checkmempool.json", 400, "Error: empty request"),
            ("/rest/getutxos/" + "/".join(f"{tip}-{n}" for n in range(16)) + ".json", 400,
             "Error: max outpoints exceeded (max: 15, tried: 16)"),
            (f"/rest/getutxos/{tip}-0.xml", 400, "Parse error"),
            (f"/rest/getutxos/{tip}-0/.json", 400, "Parse error"),
            (f"/rest/getutxos/{tip}-0-1.json", 400, "Parse error"),
            (f"/rest/getutxos/{tip}-0", 404, "output format not found"),
        ]
        cases = [(path, "GET", None, status, text) for path, status, text in cases]
        # Binary bodies of getutxos: truncated, a count beyond the body, a huge count, junk.
        for body in (b"\x01", b"\x00\x01", b"\x00\xfe\xff\xff\xff\x01", b"\x00\xff" + b"\xff" * 8, b"\x00\x01" + b"\x11" * 35,
                     b"\x00\x02" + b"\x22" * 36):
            cases.append(("/rest/getutxos.bin", "POST", body, 400, "Parse error"))
        # (A body that is not hex counts as empty and is answered with no outpoints.)
        for body in (b"0001" + b"ab" * 35, b"00fd0100" + b"ab" * 36):
            cases.append(("/rest/getutxos.hex", "POST", body, 400, "Parse error"))
        cases.append(("/rest/getutxos.json", "POST", b"\x00\x00", 400, "Error: empty request"))
        cases.append((f"/rest/getutxos/{tip}-0.bin", "POST", b"\x00\x01" + b"\x11" * 36, 400,
                      "Combination of URI scheme inputs and raw post data is not allowed"))
        return cases

    def storm(self, cases):
        """Runs every case on CONNECTIONS keep-alive connections; the list of failures."""
        work = queue.Queue()
        for n, case in enumerate(cases):
            work.put((n, case))
        failures = []
        done = []

        def worker():
            conn = None
            while True:
                try:
                    n, case = work.get_nowait()
                except queue.Empty:
                    break
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", self.node.rpc_port, timeout=30)
                try:
                    problem = self.run_case(conn, n, case)
                except (OSError, http.client.HTTPException) as e:
                    conn.close()
                    conn = None
                    problem = f"{case[1][0]}: transport failure {e!r}"
                if problem:
                    failures.append(problem)
                done.append(n)
            if conn is not None:
                conn.close()

        threads = [threading.Thread(target=worker) for _ in range(CONNECTIONS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
            assert not t.is_alive(), "a storm connection hangs"
        assert len(done) == len(cases), (len(done), len(cases))
        return failures

    def run_case(self, conn, n, case):
        kind, details, legacy = case
        if kind == "rpc":
            what, method, params, codes = details
            call = {"method": method, "params": params, "id": n}
            if not legacy:
                call["jsonrpc"] = "2.0"
            conn.request("POST", "/", body=json.dumps(call),
                         headers={"Authorization": self.auth, "Content-Type": "application/json"})
            response = conn.getresponse()
            data = response.read()
            try:
                reply = json.loads(data)
            except ValueError:
                return f"{what}: HTTP {response.status}, not JSON: {data[:200]!r}"
            error = reply.get("error")
            if error is None:
                # Out-of-range numbers that a command clamps or takes are allowed to succeed.
                if codes is None:
                    return None
                return f"{what}: succeeded with {json.dumps(reply.get('result'))[:200]}"
            code, message = error.get("code"), error.get("message", "")
            if "Internal bug" in message or code not in STORM_RPC_CODES or (codes is not None and code not in codes):
                return f"{what}: error {code} {message[:200]!r}"
            if legacy:
                want = 404 if code == -32601 else 400 if code == -32600 else 500
                if response.status != want:
                    return f"{what}: HTTP {response.status} for error {code}, expected {want}"
            elif response.status != 200:
                return f"{what}: HTTP {response.status} for a JSON-RPC 2.0 error"
            return None
        path, method, body, status, text = details
        conn.request(method, path, body=body)
        response = conn.getresponse()
        data = response.read().decode("utf-8", "replace")
        if response.status != status or not data.startswith(text) or not data.endswith("\r\n") \
                or response.getheader("Content-Type") != "text/plain" or "Internal bug" in data:
            return f"{method} {path[:120]} body {body!r}: {response.status} {data[:200]!r}, expected {status} {text!r}"
        return None


if __name__ == "__main__":
    StormTest().main()
