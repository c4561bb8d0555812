#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Fee estimation commands over HTTP: estimatesmartfee, estimaterawfee and savefeeestimates, with
estimates learnt from signed transactions at spread fee rates confirmed block after block."""

import json
import os
import shutil

from test_framework import signer
from test_framework.framework import TarnwickTestFramework
from test_framework.rest import rest_request
from test_framework.test_node import REGTEST_GENESIS_TIME, assert_rpc_error

NOW = REGTEST_GENESIS_TIME + 3600
NO_ESTIMATE = "Insufficient data or no feerate found"
BAD_TARGET = "Invalid conf_target, must be between 1 and 1008"
BAD_MODE = 'Invalid estimate_mode parameter, must be one of: "unset", "economical", "conservative"'
# Smallest units per 1000 virtual bytes: five rates a block, from the relay minimum up.
RATES = [1_000, 3_000, 8_000, 20_000, 50_000]
ROUNDS = 20
# A floor far above every rate paid: 0.001 COIN/kvB.
FLOOR = "0.00100000"


def vsize(tx):
    weight = 3 * len(tx.serialize(with_witness=False)) + len(tx.serialize())
    return (weight + 3) // 4


class FeesTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        base = ["-rpcdoccheck", f"-mocktime={NOW}", "-rest"]
        node.start_and_wait(base)
        self.key = signer.Key.from_seed("rpc_fees")

        self.log("right after start: no estimate, and the lowered target")
        reply = node.rpc("estimatesmartfee", 1)
        assert reply["errors"] == [NO_ESTIMATE] and reply["blocks"] in (0, 1) and "feerate" not in reply, reply
        self.argument_tests(node)
        self.help_tests(node)

        self.log("twenty blocks of signed transactions at spread fee rates")
        self.feed(node)
        assert node.rpc("estimatesmartfee", 500)["blocks"] == 10
        one = node.rpc("estimatesmartfee", 1)
        assert one["blocks"] == 2 and "errors" not in one, one
        assert node.rpc("estimatesmartfee", 1, "ECONOMICAL") == one
        # The REST fee endpoint answers the same estimate (the queue has been waited for above).
        for mode in ("economical", "ECONOMICAL"):
            assert self.rest_fee(node, mode, 1) == node.rpc("estimatesmartfee", 1, "economical")
        raw = node.rpc("estimaterawfee", 1, 0.5)
        assert list(raw) == ["short", "medium", "long"], raw
        assert raw["short"]["decay"] == 0.962 and raw["short"]["scale"] == 1, raw
        assert "feerate" in raw["short"] and "pass" in raw["short"], raw

        self.log("savefeeestimates writes the file that a restart reads")
        path = os.path.join(node.netdir, "fee_estimates.dat")
        if os.path.exists(path):
            os.remove(path)
        assert node.rpc("savefeeestimates") is None
        assert os.path.getsize(path) > 0
        estimate = node.rpc("estimatesmartfee", 2)
        assert float(estimate["feerate"]) < float(FLOOR), estimate
        node.stop()

        node.start_and_wait(base + [f"-minrelaytxfee={FLOOR}"])
        floored = node.rpc("estimatesmartfee", 2)
        assert floored == {"feerate": float(FLOOR), "blocks": 2}, floored
        assert self.rest_fee(node, "conservative", 2) == floored
        # The raw answer carries no floor: it is the estimate the file brought back.
        assert node.rpc("estimaterawfee", 1, 0.5)["short"]["feerate"] == raw["short"]["feerate"]

        self.log("a failed dump is an error and the node keeps serving")
        os.remove(path)
        os.mkdir(path)
        assert_rpc_error(-1, "Unable to dump fee estimates to disk", node.rpc, "savefeeestimates")
        assert node.rpc("getblockcount") > 0
        assert node.rpc("estimatesmartfee", 2) == floored
        shutil.rmtree(path)
        node.stop()

        self.log("-blocksonly runs without an estimator")
        node.start_and_wait(base + ["-blocksonly"])
        for call in (["estimatesmartfee", 2], ["estimaterawfee", 2], ["savefeeestimates"]):
            assert_rpc_error(-32603, "Fee estimation disabled", node.rpc, *call)
        node.stop()

    def rest_fee(self, node, mode, target):
        status, ctype, body = rest_request(node, f"/rest/fee/{mode}/{target}.json")
        assert status == 200 and ctype == "application/json", (status, ctype, body)
        return json.loads(body, parse_float=float)

    def argument_tests(self, node):
        self.log("targets, modes and thresholds")
        for method in ("estimatesmartfee", "estimaterawfee"):
            for target in (0, -1, 1009):
                assert_rpc_error(-8, BAD_TARGET, node.rpc, method, target)
            assert_rpc_error(-1, "JSON integer out of range", node.rpc, method, 2147483648)
        assert_rpc_error(-8, BAD_MODE, node.rpc, "estimatesmartfee", 2, "fast")
        for mode in ("ECONOMICAL", "Unset", "conservative"):
            assert node.rpc("estimatesmartfee", 2, mode)["errors"] == [NO_ESTIMATE]
        for threshold in (1.5, -0.1):
            assert_rpc_error(-8, "Invalid threshold", node.rpc, "estimaterawfee", 2, threshold)
        for threshold in (0, 1):
            assert list(node.rpc("estimaterawfee", 2, threshold)) == ["short", "medium", "long"]
        assert list(node.rpc("estimaterawfee", 13)) == ["medium", "long"]
        assert list(node.rpc("estimaterawfee", 49)) == ["long"]

    def help_tests(self, node):
        self.log("help lists the two util commands and hides estimaterawfee, which answers")
        help_text = node.rpc("help")
        section = help_text[help_text.index("== Util =="):].split("\n\n")[0].splitlines()
        listed = {line.split()[0] for line in section[1:]}
        assert {"estimatesmartfee", "savefeeestimates"} <= listed, section
        assert "estimaterawfee" not in help_text
        assert node.rpc("help", "estimaterawfee").startswith("estimaterawfee conf_target")

    def feed(self, node):
        """One coinbase split into an output per transaction, then ROUNDS blocks of one transaction
        per rate, each spending a confirmed output; a last block makes the span ROUNDS blocks."""
        node.generate(1, address=self.key.address)
        node.generate(signer.COINBASE_MATURITY)
        count = ROUNDS * len(RATES)
        txid, n, value = signer.coinbase_output(node, 1)
        part = (value - 100_000) // count
        fan = signer.create_spend(self.key, [(txid, n, value)], [(part, self.key.script)] * count)
        fan_txid = node.rpc("sendrawtransaction", fan.serialize().hex())
        node.generate(1)
        index = 0
        for _ in range(ROUNDS):
            for rate in RATES:
                # A one-input key-hash spend to one output is about 110 virtual bytes.
                fee = -(-rate * 111 // 1000)
                tx = signer.create_spend(self.key, [(fan_txid, index, part)], [(part - fee, self.key.script)])
                assert vsize(tx) <= 111
                node.rpc("sendrawtransaction", tx.serialize().hex())
                index += 1
            node.generate(1)
            assert node.rpc("getmempoolinfo")["size"] == 0
        node.generate(1)


if __name__ == "__main__":
    FeesTest().main()
