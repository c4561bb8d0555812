#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Transaction submission over HTTP: sendrawtransaction, testmempoolaccept and submitpackage with
transactions the harness signs, spending coinbases mined to its key. A Python peer with wtxid relay
watches what the node announces."""

import random
import time

from test_framework import signer
from test_framework.blocktools import hash_to_hex
from test_framework.framework import TarnwickTestFramework
from test_framework.p2p import P2PPeer, deser_inv, ser_version
from test_framework.test_node import REGTEST_GENESIS_TIME, assert_rpc_error, wait_until

NOW = REGTEST_GENESIS_TIME + 3600
MSG_WTX = 5
FEE_TOO_HIGH = "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"
BURN_TOO_HIGH = "Unspendable output exceeds maximum configured by user (maxburnamount)"
TOPOLOGY = "package topology disallowed. not child-with-parents or parents depend on each other."
COUNT_ERROR = "Array must contain between 1 and 25 transactions."
# The default ceiling, 0.10 COIN per 1000 virtual bytes, in smallest units.
DEFAULT_CEILING = 10_000_000


def fee_for(rate_per_kvb, vsize):
    """A fee rate times a size, rounded up as the node does."""
    return -(-rate_per_kvb * vsize // 1000)


class MempoolSubmitTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        # A minimum relay fee, so that a parent paying less can only enter with a child that pays; with
        # TRUC limits enforced, version 3 transactions meet that minimum as a package.
        node.start_and_wait(["-rpcdoccheck", f"-mocktime={NOW}", "-minrelaytxfee=0.00001", "-mempooltruc=enforce", "-listen=1",
                             f"-bind=127.0.0.1:{node.p2p_port}"])
        self.key = signer.Key.from_seed("rpc_mempool_submit")
        self.other = signer.Key.from_seed("rpc_mempool_submit other")
        node.generate(30, address=self.key.address)
        node.generate(signer.COINBASE_MATURITY)
        self.next_height = 1
        self.peer = self.wtxid_peer(node)

        help_text = node.rpc("help")
        section = help_text[help_text.index("== Rawtransactions =="):].split("\n\n")[0].splitlines()
        listed = [line.split()[0] for line in section[1:]]
        assert {"sendrawtransaction", "submitpackage", "testmempoolaccept"} <= set(listed), section

        self.sendrawtransaction_tests(node)
        self.testmempoolaccept_tests(node)
        self.submitpackage_tests(node)
        self.peer.close()
        node.stop()

    # Helpers.
    def coin(self):
        """A fresh mature coinbase of the key: (txid, 0, value)."""
        out = signer.coinbase_output(self.nodes[0], self.next_height)
        self.next_height += 1
        return out

    def spend(self, prevouts, outputs):
        return signer.create_spend(self.key, prevouts, outputs)

    def pool_size(self, node):
        return node.rpc("getmininginfo")["pooledtx"]

    def wtxid_peer(self, node):
        peer = P2PPeer.connect(node.p2p_port, random.Random(115))
        peer.handshake()
        peer.send_message("version", ser_version(peer.rng.getrandbits(64) or 1))
        peer.send_message("wtxidrelay")
        peer.wait_for_message("version")
        peer.wait_for_message("verack")
        peer.send_message("verack")
        wait_until(lambda: len(node.rpc("getpeerinfo")) == 1, node.timeout, "the node to list the peer")
        self.clock = NOW
        return peer

    def wait_announced(self, node, txs):
        """Waits for "inv" items of type 5 naming every transaction, moving the node's clock past its
        trickle delay meanwhile."""
        wanted = {tx.wtxid() for tx in txs}
        deadline = time.monotonic() + node.timeout
        while wanted:
            assert time.monotonic() < deadline, f"no announcement of {[hash_to_hex(w) for w in wanted]}"
            self.clock += 10
            node.rpc("setmocktime", self.clock)
            try:
                payload = self.peer.wait_for_message("inv", timeout=0.5)
            except TimeoutError:
                continue
            for kind, item in deser_inv(payload):
                if kind == MSG_WTX:
                    wanted.discard(item)

    def high_fee_spend(self, node, above_by, rate=DEFAULT_CEILING):
        """A spend of a fresh coin whose fee is the rate's fee for its size plus above_by."""
        txid, n, value = self.coin()
        fee = 200_000
        for _ in range(5):
            tx = self.spend([(txid, n, value)], [(value - fee, self.other.script)])
            vsize = node.rpc("testmempoolaccept", [tx.serialize().hex()], 0)[0]["vsize"]
            target = fee_for(rate, vsize) + above_by
            if fee == target:
                return tx
            fee = target
        raise AssertionError("the size kept changing")

    # sendrawtransaction.
    def sendrawtransaction_tests(self, node):
        self.log("sendrawtransaction: the txid, the pool, an announcement with the wtxid")
        pooled = self.pool_size(node)
        txid, n, value = self.coin()
        tx = self.spend([(txid, n, value)], [(value - 10_000, self.key.script)])
        assert node.rpc("sendrawtransaction", tx.serialize().hex()) == hash_to_hex(tx.txid())
        assert self.pool_size(node) == pooled + 1
        self.wait_announced(node, [tx])
        self.log("re-sending the pool's transaction returns its txid again")
        assert node.rpc("sendrawtransaction", tx.serialize().hex()) == hash_to_hex(tx.txid())
        assert self.pool_size(node) == pooled + 1

        self.log("mined: getblock shows fee and prevout, none on the coinbase; re-sending gives -27")
        block_hash = node.generate(1, address=self.other.address)[0]
        assert self.pool_size(node) == 0
        for verbosity in (2, 3):
            block = node.rpc("getblock", block_hash, verbosity)
            assert [t["txid"] for t in block["tx"]] == [block["tx"][0]["txid"], hash_to_hex(tx.txid())]
            assert "fee" not in block["tx"][0] and block["tx"][1]["fee"] == 10_000 / signer.COIN
            prevouts = ["prevout" in i for t in block["tx"] for i in t["vin"]]
            assert prevouts == [False, verbosity == 3], prevouts
        prevout = node.rpc("getblock", block_hash, 3)["tx"][1]["vin"][0]["prevout"]
        assert round(prevout["value"] * signer.COIN) == value and prevout["height"] == self.next_height - 1, prevout
        assert_rpc_error(-27, "Transaction outputs already in utxo set", node.rpc, "sendrawtransaction", tx.serialize().hex())

        self.log("an unknown input: -25 with the state's text; a consensus failure: -26 with it")
        unknown = self.spend([("11" * 32, 0, value)], [(value - 10_000, self.key.script)])
        assert_rpc_error(-25, lambda m: m.startswith("bad-txns-inputs-missingorspent"), node.rpc, "sendrawtransaction",
                            unknown.serialize().hex())
        txid, n, value = self.coin()
        broken = self.spend([(txid, n, value)], [(value - 10_000, self.key.script)])
        sig = bytearray(broken.vin[0].witness[0])
        sig[12] ^= 1
        broken.vin[0].witness[0] = bytes(sig)
        assert_rpc_error(-26, lambda m: m.startswith("mempool-script-verify-flag-failed ("), node.rpc,
                            "sendrawtransaction", broken.serialize().hex())
        assert self.pool_size(node) == 0
        # The coin is still unspent: the valid spend of it goes through.
        fixed = self.spend([(txid, n, value)], [(value - 10_000, self.key.script)])
        assert node.rpc("sendrawtransaction", fixed.serialize().hex()) == hash_to_hex(fixed.txid())

        self.log("maxfeerate: 1 is refused, 0.99999999 and 0 are taken, one unit above the ceiling is -25")
        over = self.high_fee_spend(node, 1)
        hex_over = over.serialize().hex()
        for rate in (1, "1.0", 1.5):
            assert_rpc_error(-8, "Fee rates larger than or equal to 1 COIN/kvB are not accepted", node.rpc,
                                "sendrawtransaction", hex_over, rate)
        assert_rpc_error(-25, FEE_TOO_HIGH, node.rpc, "sendrawtransaction", hex_over)
        assert_rpc_error(-25, FEE_TOO_HIGH, node.rpc, "sendrawtransaction", hex_over, 0.1)
        pooled = self.pool_size(node)
        assert node.rpc("sendrawtransaction", hex_over, 0.1, 0, ["max-fee-exceeded"]) == hash_to_hex(over.txid())
        assert self.pool_size(node) == pooled + 1
        at_ceiling = self.high_fee_spend(node, 0)
        assert node.rpc("sendrawtransaction", at_ceiling.serialize().hex()) == hash_to_hex(at_ceiling.txid())
        for rate in (0, 0.99999999):
            tx = self.high_fee_spend(node, 1)
            assert node.rpc("sendrawtransaction", tx.serialize().hex(), rate) == hash_to_hex(tx.txid())

        self.log("the ignore list in position 2 or 3; an array in 2 with a value in 3 is a fee rate")
        tx = self.high_fee_spend(node, 1)
        assert node.rpc("sendrawtransaction", tx.serialize().hex(), ["absurdly-high-fee"]) == hash_to_hex(tx.txid())
        tx = self.high_fee_spend(node, 1)
        assert_rpc_error(-3, "Amount is not a number or string", node.rpc, "sendrawtransaction",
                            tx.serialize().hex(), ["max-fee-exceeded"], 0)
        assert_rpc_error(-3, lambda m: "string" in m, node.rpc, "sendrawtransaction", tx.serialize().hex(), 0.1, 0, [5])
        assert node.rpc("sendrawtransaction", tx.serialize().hex(), 0.1, ["max-fee-exceeded"]) == hash_to_hex(tx.txid())

        self.log("OP_RETURN: 1 unit is over the burn ceiling (-25), 0 units fails acceptance (-26)")
        txid, n, value = self.coin()
        burn = self.spend([(txid, n, value)], [(value - 10_001, self.key.script), (1, bytes.fromhex("6a0101"))])
        assert_rpc_error(-25, BURN_TOO_HIGH, node.rpc, "sendrawtransaction", burn.serialize().hex())
        null_data = self.spend([(txid, n, value)], [(value - 10_000, self.key.script), (0, bytes.fromhex("6a0101"))])
        assert_rpc_error(-26, lambda m: m.startswith("bad-txns-vout-script"), node.rpc, "sendrawtransaction",
                            null_data.serialize().hex())
        # A burn ceiling of one unit lets the first one reach acceptance, which refuses it too.
        assert_rpc_error(-26, lambda m: m.startswith("bad-txns-vout-script"), node.rpc, "sendrawtransaction",
                            burn.serialize().hex(), 0.1, 0.00000001)

        self.log("bad hex: -22")
        for text in ("zz", "00", burn.serialize().hex()[:40]):
            assert_rpc_error(-22, "TX decode failed. Make sure the tx has at least one input.", node.rpc,
                                "sendrawtransaction", text)
        node.generate(1, address=self.other.address)
        assert self.pool_size(node) == 0

    # testmempoolaccept.
    def testmempoolaccept_tests(self, node):
        self.log("testmempoolaccept: 0 and 26 transactions are -8, 25 are judged")
        txid, n, value = self.coin()
        tx = self.spend([(txid, n, value)], [(value - 10_000, self.key.script)])
        assert_rpc_error(-8, COUNT_ERROR, node.rpc, "testmempoolaccept", [])
        assert_rpc_error(-8, COUNT_ERROR, node.rpc, "testmempoolaccept", [tx.serialize().hex()] * 26)
        assert_rpc_error(-22, f"TX decode failed: zz Make sure the tx has at least one input.", node.rpc,
                            "testmempoolaccept", [tx.serialize().hex(), "zz"])
        assert len(node.rpc("testmempoolaccept", [tx.serialize().hex()] * 25)) == 25

        self.log("one valid transaction: the keys in order, effective-includes its own wtxid")
        [result] = node.rpc("testmempoolaccept", [tx.serialize().hex()])
        assert list(result) == ["txid", "wtxid", "usage", "allowed", "vsize", "fees"], list(result)
        assert list(result["fees"]) == ["base", "effective-feerate", "effective-includes"]
        assert result["txid"] == hash_to_hex(tx.txid()) and result["wtxid"] == hash_to_hex(tx.wtxid())
        assert result["allowed"] is True and result["fees"]["base"] == 10_000 / signer.COIN
        assert result["fees"]["effective-includes"] == [hash_to_hex(tx.wtxid())]
        assert round(result["fees"]["effective-feerate"] * signer.COIN) == 10_000 * 1000 // result["vsize"]
        assert result["usage"] > 192

        self.log("over the ceiling: max-fee-exceeded, and the child after it is not judged")
        parent = self.high_fee_spend(node, 1)
        value = parent.vout[0][0]
        child = signer.create_spend(self.other, [(hash_to_hex(parent.txid()), 0, value)], [(value - 10_000, self.key.script)])
        results = node.rpc("testmempoolaccept", [parent.serialize().hex(), child.serialize().hex()])
        assert results[0]["allowed"] is False and results[0]["reject-reason"] == "max-fee-exceeded", results
        assert list(results[0]) == ["txid", "wtxid", "usage", "allowed", "reject-reason"], results[0]
        assert list(results[1]) == ["txid", "wtxid", "usage"], results[1]
        assert node.rpc("testmempoolaccept", [parent.serialize().hex()], 0)[0]["allowed"] is True
        assert node.rpc("testmempoolaccept", [parent.serialize().hex()], 0.1, ["max-fee-exceeded"])[0]["allowed"] is True
        assert all(r["allowed"] for r in node.rpc("testmempoolaccept", [parent.serialize().hex(), child.serialize().hex()], 0))

        self.log("missing inputs: the reason without details")
        unknown = self.spend([("22" * 32, 1, 10**8)], [(10**8 - 10_000, self.key.script)])
        [result] = node.rpc("testmempoolaccept", [unknown.serialize().hex()])
        assert result["allowed"] is False and result["reject-reason"] == "missing-inputs", result
        assert "reject-details" not in result

        self.log("a package policy failure: package-error on every element, no verdicts")
        txid, n, value = self.coin()
        first = self.spend([(txid, n, value)], [(value - 10_000, self.key.script)])
        second = self.spend([(txid, n, value)], [(value - 20_000, self.key.script)])
        pooled = self.pool_size(node)
        results = node.rpc("testmempoolaccept", [first.serialize().hex(), second.serialize().hex()])
        assert len(results) == 2
        for r in results:
            assert list(r) == ["txid", "wtxid", "usage", "package-error"], r
            assert r["package-error"].startswith("conflict-in-package"), r
        assert self.pool_size(node) == pooled

    # submitpackage.
    def submitpackage_tests(self, node):
        self.log("submitpackage: a parent below the relay fee and a paying child enter at the package rate")
        pooled = self.pool_size(node)
        txid, n, value = self.coin()
        # Version 3: only there is a fee below the relay minimum one that a package can make up for.
        parent = signer.create_spend(self.key, [(txid, n, value)], [(value - 50, self.key.script)], version=3)
        child = signer.create_spend(self.key, [(hash_to_hex(parent.txid()), 0, value - 50)],
                                    [(value - 50_050, self.key.script)], version=3)
        [alone] = node.rpc("testmempoolaccept", [parent.serialize().hex()])
        assert alone["allowed"] is False and alone["reject-reason"] == "min relay fee not met", alone
        reply = node.rpc("submitpackage", [parent.serialize().hex(), child.serialize().hex()])
        assert list(reply) == ["package_msg", "tx-results", "replaced-transactions"], reply
        assert reply["package_msg"] == "success" and reply["replaced-transactions"] == [], reply
        wtxids = [hash_to_hex(parent.wtxid()), hash_to_hex(child.wtxid())]
        assert list(reply["tx-results"]) == wtxids
        rates = set()
        for tx, entry in zip((parent, child), reply["tx-results"].values()):
            assert entry["txid"] == hash_to_hex(tx.txid()) and list(entry) == ["txid", "vsize", "fees"], entry
            assert entry["fees"]["effective-includes"] == wtxids, entry
            rates.add(entry["fees"]["effective-feerate"])
        total_vsize = sum(e["vsize"] for e in reply["tx-results"].values())
        assert rates == {round(50_050 * 1000 // total_vsize / signer.COIN, 8)}, (rates, total_vsize)
        assert self.pool_size(node) == pooled + 2
        self.wait_announced(node, [parent, child])

        self.log("two unrelated transactions: -25 topology, nothing submitted")
        a = self.spend([self.coin()], [(10**8, self.key.script)])
        b = self.spend([self.coin()], [(10**8, self.key.script)])
        assert_rpc_error(-25, TOPOLOGY, node.rpc, "submitpackage", [a.serialize().hex(), b.serialize().hex()])
        assert_rpc_error(-8, COUNT_ERROR, node.rpc, "submitpackage", [])
        assert self.pool_size(node) == pooled + 2

        self.log("a parent already in the pool: vsize and base only, announced again")
        txid, n, value = self.coin()
        parent = self.spend([(txid, n, value)], [(value - 10_000, self.key.script)])
        node.rpc("sendrawtransaction", parent.serialize().hex())
        child = self.spend([(hash_to_hex(parent.txid()), 0, value - 10_000)], [(value - 20_000, self.key.script)])
        reply = node.rpc("submitpackage", [parent.serialize().hex(), child.serialize().hex()])
        entry = reply["tx-results"][hash_to_hex(parent.wtxid())]
        assert list(entry) == ["txid", "vsize", "fees"] and list(entry["fees"]) == ["base"], entry
        assert entry["fees"]["base"] == 10_000 / signer.COIN
        assert reply["package_msg"] == "success", reply
        self.wait_announced(node, [parent, child])

        self.log("an OP_RETURN with value in the second transaction: -25 before acceptance")
        burn = self.spend([(hash_to_hex(parent.txid()), 0, value - 10_000)], [(value - 20_001, self.key.script),
                                                                              (1, bytes.fromhex("6a00"))])
        assert_rpc_error(-25, BURN_TOO_HIGH, node.rpc, "submitpackage", [a.serialize().hex(), burn.serialize().hex()])

        self.log("a replacement lists the evicted txid")
        txid, n, value = self.coin()
        original = self.spend([(txid, n, value)], [(value - 10_000, self.key.script)])
        node.rpc("sendrawtransaction", original.serialize().hex())
        replacement = self.spend([(txid, n, value)], [(value - 100_000, self.other.script)])
        reply = node.rpc("submitpackage", [replacement.serialize().hex()])
        assert reply["package_msg"] == "success", reply
        assert reply["replaced-transactions"] == [hash_to_hex(original.txid())], reply


if __name__ == "__main__":
    MempoolSubmitTest().main()
