#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Sixteen keep-alive clients call read commands and REST endpoints while blocks are mined,
transactions enter the pool, and maxmempool, setscriptthreadsenabled and invalidateblock /
reconsiderblock run. Works on any build; under a sanitizer build it is the concurrency run: the node's
standard error must hold no sanitizer report and the node must exit cleanly."""

import http.client
import json
import threading
import time

from test_framework import signer
from test_framework.blocktools import hash_to_hex
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import REGTEST_GENESIS_TIME, RPCError

NOW = REGTEST_GENESIS_TIME + 3600
CLIENTS = 16
# The writer's rounds, bounded in count and in time (a sanitizer build is many times slower).
ROUNDS = 24
TIME_LIMIT = 15.0
KINDS = ("blake2b", "sha256d", "fp8gym", "poseidon2")
SPENDABLE = 30


class TsanConcurrencyTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-rpcdoccheck", f"-mocktime={NOW}", "-rest", "-blockfilterindex=1", "-par=3",
                   f"-rpcthreads={CLIENTS}", "-rpcworkqueue=64"]]

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait()
        key = signer.Key.from_seed("feature_tsan_concurrency")
        node.generate(SPENDABLE, address=key.address)
        node.generate(signer.COINBASE_MATURITY)
        node.rpc("syncwithvalidationinterfacequeue")
        spends = [signer.spend_coinbase(node, key, height=h) for h in range(1, SPENDABLE + 1)]
        self.auth = node.auth_header()

        self.log(f"{CLIENTS} clients read while the writer mines and changes the node")
        self.run_clients(CLIENTS, ROUNDS, TIME_LIMIT, lambda n: self.writer_round(n, spends))

        # The node agrees with itself after the storm of changes and still serves.
        node.rpc("reconsiderblock", node.rpc("getbestblockhash"))
        info = node.rpc("getblockchaininfo")
        assert info["blocks"] == node.rpc("getblockcount") and info["bestblockhash"] == node.rpc("getbestblockhash")
        assert node.rpc("scriptthreadsinfo")["enabled"] is True
        node.stop()

    def run_clients(self, clients, rounds, time_limit, writer_round):
        """Runs `clients` keep-alive clients while the writer runs its rounds 1 to `rounds` (fewer when
        time_limit seconds have passed or a client failed); fails on any client's failure or hang."""
        stop = threading.Event()
        counts = [0] * clients
        failures = []
        threads = [threading.Thread(target=self.client, args=(i, stop, counts, failures)) for i in range(clients)]
        for t in threads:
            t.start()
        started = time.monotonic()
        done = 0
        try:
            for done in range(1, rounds + 1):
                writer_round(done)
                if time.monotonic() - started > time_limit or failures:
                    break
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=60)
        assert not any(t.is_alive() for t in threads), "a client hangs"
        assert not failures, "\n".join(failures[:20])
        self.log(f"{done} writer rounds, {sum(counts)} client requests in {time.monotonic() - started:.1f} s")
        assert min(counts) > 0, counts

    def writer_round(self, n, spends):
        node = self.node
        if n - 1 < len(spends):
            try:
                node.rpc("sendrawtransaction", spends[n - 1].serialize().hex())
            except RPCError as e:
                # A spend whose coinbase an invalidation moved out of reach is refused; others must enter.
                assert e.code in (-25, -26, -27), e.message
        node.generate(1, kind=KINDS[n % 4])
        node.rpc("maxmempool", 50 if n % 2 else 300)
        node.rpc("setscriptthreadsenabled", n % 3 != 0)
        if n % 4 == 0:
            tip = node.rpc("getbestblockhash")
            node.rpc("invalidateblock", tip)
            node.rpc("reconsiderblock", tip)
            assert node.rpc("getbestblockhash") == tip
        node.rpc("setscriptthreadsenabled", True)

    def client(self, index, stop, counts, failures):
        """One keep-alive connection alternating read commands and REST endpoints until stopped."""
        conn = http.client.HTTPConnection("127.0.0.1", self.node.rpc_port, timeout=60)
        step = index
        try:
            while not stop.is_set() and not failures:
                step += 1
                if step % 2:
                    problem = self.read_command(conn, step)
                else:
                    problem = self.read_rest(conn, step)
                if problem:
                    failures.append(f"client {index}: {problem}")
                counts[index] += 1
        except (OSError, http.client.HTTPException) as e:
            failures.append(f"client {index}: transport failure {e!r}")
        finally:
            conn.close()

    def post(self, conn, method, params):
        body = json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": 1})
        conn.request("POST", "/", body=body, headers={"Authorization": self.auth, "Content-Type": "application/json"})
        response = conn.getresponse()
        return response.status, json.loads(response.read())

    def read_command(self, conn, step):
        _, reply = self.post(conn, "getbestblockhash", [])
        tip = reply["result"]
        calls = [
            ("getblockchaininfo", []), ("getblock", [tip, 2]), ("getblockheader", [tip]), ("getchaintips", []),
            ("getmempoolinfo", []), ("getrawmempool", [True]), ("estimatesmartfee", [2]), ("getmininginfo", []),
            ("getblocktemplate", [{"rules": ["segwit", "blake2b"]}]), ("scriptthreadsinfo", []),
            ("getdeploymentinfo", [tip]), ("getchaintxstats", [10]), ("getblockfilter", [tip]),
            ("getnetworkhashps", [10]), ("getprioritisedtransactions", []), ("getblock", [tip, 3]),
            ("getchainstates", []), ("estimaterawfee", [6]),
        ]
        method, params = calls[(step // 2) % len(calls)]
        status, reply = self.post(conn, method, params)
        error = reply.get("error")
        # The tip may leave the chain between two calls: "not found" and an out-of-reach block are fine.
        if error is not None and (error.get("code") not in (-5, -1, -8) or "Internal bug" in error.get("message", "")):
            return f"{method}: HTTP {status} error {error}"
        return None

    def read_rest(self, conn, step):
        _, reply = self.post(conn, "getbestblockhash", [])
        tip = reply["result"]
        paths = [
            "/rest/chaininfo.json", f"/rest/block/{tip}.json", f"/rest/block/notxdetails/{tip}.hex",
            f"/rest/headers/{tip}.bin?count=5", "/rest/mempool/info.json", "/rest/mempool/contents.json",
            "/rest/fee/economical/2.json", "/rest/blockhashbyheight/1.json", "/rest/deploymentinfo.json",
            f"/rest/spenttxouts/{tip}.json", f"/rest/blockfilter/basic/{tip}.bin",
            f"/rest/blockfilterheaders/basic/{tip}.json?count=3", "/rest/mempool/transactions/info.json",
            f"/rest/getutxos/checkmempool/{hash_to_hex(bytes(32))}-0.json",
        ]
        path = paths[(step // 2) % len(paths)]
        conn.request("GET", path)
        response = conn.getresponse()
        data = response.read()
        # 404 for a tip that just left the chain or a filter not yet indexed; 503 only for fee estimates.
        if response.status == 200 or response.status == 404 or (response.status == 503 and "/fee/" in path):
            return None
        return f"GET {path}: {response.status} {data[:200]!r}"


if __name__ == "__main__":
    TsanConcurrencyTest().main()
