#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The UTXO-set walks and scans beside a changing chain, then a stop during each long call.

Keep-alive clients run scantxoutset (start, status, abort), scanblocks (start, status, abort),
"latest" dumps, getdescriptoractivity and gettxoutsetinfo while the main thread mines blocks and
spends coins through createpsvt, utxoupdatepsvt and descriptorprocesspsvt. Then, for each long call
in turn, the node is stopped while the call runs: a scan stopped while its descriptors expand ends
with -9 "Shutting down" at its first check; a dump or a statistics walk ends with -9 or, when it was
faster than the stop, with its result; the node exits within seconds every time. Works on any build;
under ThreadSanitizer it is the concurrency run of these commands: the node's standard error must hold
no sanitizer report."""

import http.client
import itertools
import json
import os
import threading
import time

from feature_tsan_concurrency import TsanConcurrencyTest
from rpc_mining_descriptors import mining_ext_keys
from test_framework import signer
from test_framework.indexes import wait_indexes_synced
from test_framework.test_node import REGTEST_GENESIS_TIME, wait_until

NOW = REGTEST_GENESIS_TIME + 3600
CLIENTS = 8
ROUNDS = 12
TIME_LIMIT = 20.0
FEE = 20_000
# Enough coins that a walk passes the scan's interruption check (every 8192 coins).
FANOUTS = 9
FANOUT_OUTPUTS = 1000
# Ranged descriptors whose expansion keeps a scan busy long enough to be stopped during it.
SLOW_DESCRIPTORS = 6
SHUTTING_DOWN = (-9, "Shutting down")
# What a call may meet beside a changing chain: a scan already running, a block that left the chain.
SCAN_BUSY = "Scan already in progress"
ROLLBACK_FAILED = "Could not roll back to requested height."
INDEX_NAMES = ["basic block filter index"]
STOP_EXIT_SECONDS = 30


class TsanUtxoScansTest(TsanConcurrencyTest):
    num_nodes = 1
    extra_args = [["-rpcdoccheck", f"-mocktime={NOW}", "-blockfilterindex=1", f"-rpcthreads={CLIENTS + 4}",
                   "-rpcworkqueue=64", "-debug=rpc"]]

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait()
        key = self.key = signer.Key.from_seed("feature_tsan_utxo_scans")
        self.wpkh = f"wpkh({key.wif()})"
        node.rpc("generatetodescriptor", FANOUTS + ROUNDS + 2, self.wpkh)
        node.generate(signer.COINBASE_MATURITY)
        for height in range(1, FANOUTS + 1):
            _, _, value = signer.coinbase_output(node, height)
            each = (value - 1_000_000) // FANOUT_OUTPUTS
            fanout = signer.spend_coinbase(node, key, height, outputs=[(each, key.script)] * FANOUT_OUTPUTS)
            node.rpc("sendrawtransaction", fanout.serialize().hex())
        node.generate(1)
        assert node.rpc("gettxoutsetinfo", "none")["txouts"] > 8192
        _, xpub = mining_ext_keys(key, bytes(range(32)))
        self.slow_objects = [f"wpkh({xpub}/{i}/*)" for i in range(SLOW_DESCRIPTORS)] + [self.wpkh]

        self.concurrent_phase()
        self.stop_during_long_calls()

    # Reads beside writes.
    def concurrent_phase(self):
        node = self.node
        self.auth = node.auth_header()
        self.dump_names = itertools.count()
        self.log(f"{CLIENTS} clients scan, dump and walk while blocks are mined and PSVTs spend coins")
        self.run_clients(CLIENTS, ROUNDS, TIME_LIMIT, lambda n: self.writer_round(FANOUTS + n))
        assert node.rpc("scantxoutset", "status") is None and node.rpc("scanblocks", "status") is None
        assert node.rpc("scantxoutset", "start", [self.wpkh])["success"] is True

    def writer_round(self, height):
        node, key = self.node, self.key
        txid, n, value = signer.coinbase_output(node, height)
        psvt = node.rpc("createpsvt", [{"txid": txid, "vout": n}], {key.address: f"{(value - FEE) / signer.COIN:.8f}"})
        updated = node.rpc("utxoupdatepsvt", psvt)
        assert node.rpc("analyzepsvt", updated)["next"] == "updater"
        done = node.rpc("descriptorprocesspsvt", updated, [self.wpkh])
        assert done["complete"], done
        node.rpc("sendrawtransaction", done["hex"])
        node.generate(1, kind=("blake2b", "sha256d", "poseidon2")[height % 3])

    # The clients of the chain concurrency test, with these calls in place of its reads.
    def read_command(self, conn, step):
        return self.long_call(conn, step)

    def read_rest(self, conn, step):
        return self.long_call(conn, step)

    def long_call(self, conn, step):
        _, reply = self.post(conn, "getblockcount", [])
        height = reply["result"]
        _, reply = self.post(conn, "getblockhash", [max(0, height - 3)])
        recent = reply["result"]
        calls = [
            ("scantxoutset", ["start", [self.wpkh, f"addr({self.key.address})"]]),
            ("scantxoutset", ["status"]),
            ("scantxoutset", ["abort"]),
            ("scanblocks", ["start", [self.wpkh], max(0, height - 20)]),
            ("scanblocks", ["status"]),
            ("scanblocks", ["abort"]),
            ("dumptxoutset", [f"dump-{next(self.dump_names)}.dat", "latest"]),
            ("getdescriptoractivity", [[recent], [self.wpkh], True]),
            ("gettxoutsetinfo", ["muhash"]),
            ("gettxoutsetinfo", ["hash_serialized_3"]),
        ]
        method, params = calls[step % len(calls)]
        status, reply = self.post(conn, method, params)
        error = reply.get("error")
        if error is None:
            if method == "dumptxoutset":
                os.remove(reply["result"]["path"])
            return None
        code, message = error.get("code"), error.get("message", "")
        # A scan meets another client's scan; a block read a moment ago may have left the chain; the
        # filter index may trail the tip by a block.
        if code == -8 and message.startswith(SCAN_BUSY):
            return None
        if method == "getdescriptoractivity" and code in (-5, -8) and "Internal bug" not in message:
            return None
        if method == "scanblocks" and code == -1 and message.startswith("Invalid"):
            return None
        # A block mined between the dump's choice of the tip and its walk: the dump refuses.
        if method == "dumptxoutset" and (code, message) == (-1, ROLLBACK_FAILED):
            return None
        return f"{method}: HTTP {status} error {code} {message[:200]!r}"

    # Stops during long calls.
    def stop_during_long_calls(self):
        node = self.node
        wait_indexes_synced(node, node.rpc("getblockcount"), names=INDEX_NAMES)
        self.log("a stop while a scan expands its descriptors ends the scan with -9")
        for method, status_params in (("scantxoutset", ["status"]), ("scanblocks", ["status"])):
            params = ["start", self.slow_objects] + ([0] if method == "scanblocks" else [])
            outcome = self.stop_during(method, params, lambda m=method, p=status_params: node.rpc(m, *p) is not None)
            assert outcome == ("error", SHUTTING_DOWN), (method, outcome)
        self.log("a stop during a dump or a statistics walk ends it with -9, or after its result")
        for method, params in (("dumptxoutset", ["stopped.dat", "latest"]), ("gettxoutsetinfo", ["muhash"]),
                               ("getdescriptoractivity", [[node.rpc("getbestblockhash")], self.slow_objects, False])):
            outcome = self.stop_during(method, params, None)
            assert outcome[0] == "result" or outcome == ("error", SHUTTING_DOWN), (method, outcome)
            self.log(f"{method}: {outcome[0]} {outcome[1] if outcome[0] == 'error' else ''}")

    def stop_during(self, method, params, running):
        """Starts the call on a thread, waits until the node has taken it up (and, when given, until
        `running` says it holds its reservation), stops the node and checks that it exits within seconds; (kind, answer) of the call, then the
        node started again."""
        node = self.node
        box = {}

        def call():
            try:
                status, _, data = node.http_post({"jsonrpc": "2.0", "method": method, "params": params, "id": 1},
                                                 timeout=600)
            except (OSError, http.client.HTTPException) as e:
                box["outcome"] = ("transport", repr(e))
                return
            try:
                reply = json.loads(data)
            except ValueError:
                box["outcome"] = ("not json", (status, data[:300]))
                return
            if reply.get("error") is not None:
                box["outcome"] = ("error", (reply["error"]["code"], reply["error"]["message"]))
            else:
                box["outcome"] = ("result", reply["result"])

        taken = f"ThreadRPCServer method={method} "
        count = node.debug_log().count(taken)
        thread = threading.Thread(target=call)
        thread.start()
        node.wait_for_log_count(taken, count + 1)
        if running is not None:
            wait_until(running, node.timeout, f"{method} to run")
        node.rpc("stop")
        stopped = time.monotonic()
        thread.join(timeout=node.timeout)
        assert not thread.is_alive(), f"{method} still runs after the stop"
        node.wait_for_exit()
        took = time.monotonic() - stopped
        assert took < STOP_EXIT_SECONDS, f"the node took {took:.0f} s to exit"
        self.log(f"{method}: the node exited {took:.1f} s after the stop")
        node.start_and_wait()
        return box["outcome"]


if __name__ == "__main__":
    TsanUtxoScansTest().main()
