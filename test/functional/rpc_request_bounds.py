#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""What one JSON-RPC request may cost the node is bounded, whoever sends it.

First the reported cases as they were run, each with the node's peak resident memory (VmHWM, reset
before each case) measured. A user whom -rpcwhitelist=alice:help allows only help posts a batch of
20,000 help calls (360 KB): the members run until the answer holds 8 MiB, and every later one is
answered with the error naming that bound, so that the answer and the node's growth stay near it.
With a stored comment of 1 MB, a batch of 400 gettransaction calls (44 KB) the same. One request
whose params are 2,900,000 zeros (5.8 MB) is refused with the error naming what it would take (40
times its size) while the node grows by less than that; so for the 6,650,000 zeros the body limit
allows (13.3 MB), and for eight bodies of 5.7 MB sent at once, which together stay within the bound
of the large requests in flight (1 GiB). Then requests of the same sizes made of values that take
about what their text does are read and run as before, positional and named.
"""

import hashlib
import hmac
import json
import threading
import time

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import REGTEST_GENESIS_TIME, built_with_asan, rss_kib, status_kib

MIB = 1 << 20
BATCH_ANSWER_BOUND = 8 * MIB
REQUEST_FACTOR = 40
LARGE_IN_FLIGHT = 1 << 30
ALICE = ("alice", "help-only")
SALT = "5f3d8c1a9e2b4d6f"


def rpcauth_line(user, password):
    digest = hmac.new(SALT.encode(), password.encode(), hashlib.sha256).hexdigest()
    return f"{user}:{SALT}${digest}"


def zeros_call(count):
    return ('{"method":"getblockcount","params":[' + ",".join(["0"] * count) + '],"id":1}').encode()


class RpcRequestBoundsTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        self.node = self.nodes[0]
        self.node.start([f"-mocktime={REGTEST_GENESIS_TIME + 1000}", f"-rpcauth={rpcauth_line(*ALICE)}", "-rpcwhitelist=alice:help",
                         "-rpcwhitelistdefault=0"])
        self.node.wait_for_rpc()
        self.pid = self.node.process.pid
        self.asan = built_with_asan(self.node.binary)
        self.help_batch()
        self.gettransaction_batch()
        self.zeros()
        self.concurrent_bodies()
        self.values_that_fit()
        self.node.stop()

    def measured(self, what, send):
        """Runs send() with the node's peak memory reset first; (its result, growth in MiB)."""
        before = rss_kib(self.pid)
        with open(f"/proc/{self.pid}/clear_refs", "w", encoding="ascii") as f:
            f.write("5")
        started = time.monotonic()
        result = send()
        growth = (status_kib(self.pid, "VmHWM") - before) / 1024
        self.log(f"  {what}: peak resident memory {growth:+.1f} MiB over {before / 1024:.1f} MiB, "
                 f"{time.monotonic() - started:.1f} s")
        return result, growth

    def refused_batch_members(self, replies, ran):
        bound_error = {"code": -32600, "message": f"Batch answer limit of {BATCH_ANSWER_BOUND} bytes reached; this call was not run"}
        for reply in replies[ran:]:
            assert reply["error"] == bound_error, reply
        return bound_error

    def help_batch(self):
        self.log("the help-only user's batch of 20,000 help calls")
        body = ("[" + ",".join(['{"method":"help"}'] * 20_000) + "]").encode()
        assert len(body) == 360_001
        (status, _, data), growth = self.measured("help batch", lambda: self.node.http_post(body, auth=ALICE))
        assert status == 200, status
        replies = json.loads(data.decode("utf-8", errors="strict"))
        assert len(replies) == 20_000
        ran = sum(1 for r in replies if r["error"] is None)
        self.log(f"  {ran} members ran, answer {len(data) / MIB:.1f} MiB")
        # Members run while the answer before them is shorter than the bound.
        texts = [len(json.dumps(r, separators=(",", ":"), ensure_ascii=False).encode()) + 1 for r in replies[:ran]]
        assert sum(texts[:-1]) < BATCH_ANSWER_BOUND <= sum(texts), (sum(texts), ran)
        self.refused_batch_members(replies, ran)
        assert len(data) < BATCH_ANSWER_BOUND + 20_000 * 200
        # The answer, its copy on the way out and the values of the batch; before, 500 MiB. The
        # address sanitizer keeps what the help calls free (256 MiB of it, with its shadow and
        # guard bytes) from later ones.
        assert growth < 64 + (480 if self.asan else 0), growth
        # Alice may still call nothing else.
        status, _, _ = self.node.http_post({"method": "getblockcount", "id": 1}, auth=ALICE)
        assert status == 403

    def gettransaction_batch(self):
        self.log("400 gettransaction calls on a transaction with a comment of 1 MB")
        self.node.rpc("createwallet", "w")
        address = self.node.rpc_as("getnewaddress", path="/wallet/w")
        self.node.rpc("generatetoaddress", 101, address)
        txid = self.node.rpc_as("sendtoaddress", [address, 1, "c" * 1_000_000], path="/wallet/w")
        body = json.dumps([{"method": "gettransaction", "params": [txid], "id": i} for i in range(400)], separators=(",", ":")).encode()
        assert len(body) < 48_000, len(body)
        (status, _, data), growth = self.measured(
            "gettransaction batch", lambda: self.node.http_post(body, path="/wallet/w"))
        assert status == 200, status
        replies = json.loads(data.decode("utf-8", errors="strict"))
        assert [r["id"] for r in replies] == list(range(400))
        ran = sum(1 for r in replies if r["error"] is None)
        self.log(f"  {ran} members ran, answer {len(data) / MIB:.1f} MiB")
        assert 0 < ran < 20, ran
        assert all(r["result"]["comment"] == "c" * 1_000_000 for r in replies[:ran])
        self.refused_batch_members(replies, ran)
        assert len(data) < BATCH_ANSWER_BOUND + 4 * MIB
        # Before, 806 MB of answer and 2.88 GB at the peak.
        assert growth < 96 + (64 if self.asan else 0), growth

    def refused_zeros(self, count):
        body = zeros_call(count)
        status, _, data = self.node.http_post(body)
        limit = REQUEST_FACTOR * len(body)
        assert status == 400, status
        assert json.loads(data) == {"result": None, "id": None, "error": {
            "code": -32600, "message": f"Request refused: it would take more than {limit} bytes of memory to read and run"}}, data
        return len(body)

    def zeros(self):
        self.log("a request of 2,900,000 zeros, and one of 6,650,000 (13.3 MB)")
        for count in (2_900_000, 6_650_000):
            size, growth = self.measured(f"{count} zeros", lambda: self.refused_zeros(count))
            self.log(f"  body {size / MIB:.1f} MiB, {growth / (size / MIB):.0f} times its size")
            # Before, 542 MiB and 1,145 MiB.
            assert growth < REQUEST_FACTOR * size / MIB + (64 if self.asan else 0), growth

    def concurrent_bodies(self):
        self.log("eight bodies of 5.7 MB at once")
        count = 2_850_000
        results = []

        def send():
            threads = [threading.Thread(target=lambda: results.append(self.refused_zeros(count))) for _ in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()

        _, growth = self.measured("eight bodies", send)
        assert len(results) == 8
        # The bodies as they arrive, and the large requests in flight; before, 2.40 GB.
        assert growth < LARGE_IN_FLIGHT / MIB + 8 * 2 * results[0] / MIB + (128 if self.asan else 0), growth

    def values_that_fit(self):
        self.log("requests of the same sizes whose values take about what their text does are run")
        hex_text = "00" * 2_900_000
        for params in ([hex_text], {"hexstring": hex_text}):
            status, _, data = self.node.http_post({"method": "decoderawtransaction", "params": params, "id": 1})
            # The command's own answer to bytes that are no transaction.
            assert status == 500 and json.loads(data)["error"]["code"] == -22, (status, data[:200])


if __name__ == "__main__":
    RpcRequestBoundsTest().main()
