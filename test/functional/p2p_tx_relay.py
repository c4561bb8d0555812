#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Transaction relay between nodes and with the harness's peers.

A harness peer's signed transaction sent to A reaches B, and a second harness peer at B (relaying
by witness id) gets an "inv" of type 5 for it and the transaction on request. A child sent before
its parent ends with both in the pools. A version-3 parent paying less than the minimum relay fee enters
A's pool together with its child as a one-parent-one-child package. With a third node C behind B,
blocks mined on A that hold transactions all three pools already have cross both hops as compact
blocks rebuilt from the pools without a "getblocktxn".
"""

import struct

from test_framework import signer
from test_framework.framework import TarnwickTestFramework
from test_framework.p2p import INV_WTX, P2PPeer, deser_inv, ser_inv, ser_version
from test_framework.test_node import wait_until
from test_framework.v2_transport import make_rng

# A minimum relay fee of 1 per virtual byte, and version-3 transactions held to their limits: such a
# parent may pay less than that fee when its child pays for both.
DEBUG = ["-debug=net", "-debug=mempool", "-debug=mempoolrej", "-debug=txpackages", "-debug=cmpctblock",
         "-minrelaytxfee=0.00001", "-mempooltruc=enforce"]


def txid_hex(tx):
    return tx.txid()[::-1].hex()


def wtxid_hex(tx):
    return tx.wtxid()[::-1].hex()


class P2PTxRelayTest(TarnwickTestFramework):
    num_nodes = 3
    extra_args = [["-maxsigcachesize=1"]] * num_nodes

    def run_test(self):
        self.rng = make_rng(111)
        node_a, node_b, node_c = self.nodes
        node_a.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{node_a.p2p_port}"] + DEBUG)
        node_b.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{node_b.p2p_port}",
                               f"-connect=127.0.0.1:{node_a.p2p_port}"] + DEBUG)
        wait_until(lambda: len(node_a.rpc("getpeerinfo")) == 1, node_a.timeout, "B connected to A")

        self.key = signer.Key.from_seed("p2p_tx_relay")
        node_a.generate(8, address=self.key.address)
        node_a.generate(signer.COINBASE_MATURITY)
        self.wait_tip(node_b, node_a.rpc("getbestblockhash"))
        self.next_coinbase = 1

        sender = self.wtxid_peer(node_a)
        receiver = self.wtxid_peer(node_b)

        self.log("a harness peer's transaction reaches B, whose harness peer gets an inv of type 5 and the tx")
        tx = self.spend_coinbase(node_a)
        sender.send_message("tx", tx.serialize())
        self.wait_in_pool(node_a, tx)
        self.wait_in_pool(node_b, tx)
        inv = self.wait_for_inv(receiver, wtxid_hex(tx))
        assert (INV_WTX, tx.wtxid()) in inv, inv
        receiver.send_message("getdata", ser_inv([(INV_WTX, tx.wtxid())]))
        assert receiver.wait_for_message("tx") == tx.serialize()

        self.log("a child sent before its parent: both end in both pools")
        parent = self.spend_coinbase(node_a)
        child = self.spend(parent, fee=20_000)
        sender.send_message("tx", child.serialize())
        node_a.wait_for_log(f"{txid_hex(child)} (wtxid={wtxid_hex(child)}) from peer=")
        assert self.pool_reason(node_a, child) != "txn-already-in-mempool"
        sender.send_message("tx", parent.serialize())
        for node in (node_a, node_b):
            self.wait_in_pool(node, parent)
            self.wait_in_pool(node, child)

        self.log("a parent below the minimum fee enters with its child as a package")
        parent = self.spend_coinbase(node_a, fee=50, version=3)
        child = self.spend(parent, fee=50_000, version=3)
        assert node_a.rpc("testmempoolaccept", [parent.serialize().hex()])[0]["reject-reason"] == "min relay fee not met"
        sender.send_message("tx", child.serialize())
        node_a.wait_for_log(f"{txid_hex(child)} (wtxid={wtxid_hex(child)}) from peer=")
        sender.send_message("tx", parent.serialize())
        node_a.wait_for_log(f"package evaluation for parent {txid_hex(parent)} (wtxid={wtxid_hex(parent)}, sender=")
        self.wait_in_pool(node_a, parent)
        self.wait_in_pool(node_a, child)
        assert "package accepted" in node_a.debug_log().split(f"package evaluation for parent {txid_hex(parent)}")[1]

        self.log("three nodes in a line: blocks of relayed transactions pass as compact blocks without getblocktxn")
        node_c.start_and_wait([f"-connect=127.0.0.1:{node_b.p2p_port}"] + DEBUG)
        self.wait_tip(node_c, node_a.rpc("getbestblockhash"))
        # A few blocks (the first takes what A's pool still holds, which C never saw) let each node pick
        # its upstream neighbour as high-bandwidth announcer.
        for _ in range(3):
            self.mine_and_sync(node_a, [node_b, node_c])
        marks = {node.index: len(node.debug_log()) for node in (node_b, node_c)}
        for _ in range(2):
            txs = [self.spend_coinbase(node_a) for _ in range(2)]
            for tx in txs:
                sender.send_message("tx", tx.serialize())
            for node in (node_a, node_b, node_c):
                for tx in txs:
                    self.wait_in_pool(node, tx)
            tip = self.mine_and_sync(node_a, [node_b, node_c])
            for node in (node_b, node_c):
                node.wait_for_log(f"Successfully reconstructed block {tip} with 1 txn prefilled, 2 txn from mempool")
                line = node.debug_log().split(f"Successfully reconstructed block {tip}")[1].split("\n")[0]
                assert line.endswith("and 0 txn requested"), line
        for node in (node_b, node_c):
            assert "sending getblocktxn" not in node.debug_log()[marks[node.index]:]

        receiver.close()
        sender.close()
        node_c.stop()
        node_b.stop()
        node_a.stop()

    # Transactions.
    def spend_coinbase(self, node, fee=10_000, version=2):
        height = self.next_coinbase
        self.next_coinbase += 1
        txid, n, value = signer.coinbase_output(node, height)
        return signer.create_spend(self.key, [(txid, n, value)], [(value - fee, self.key.script)], version=version)

    def spend(self, parent, fee, version=2):
        value = parent.vout[0][0]
        return signer.create_spend(self.key, [(txid_hex(parent), 0, value)], [(value - fee, self.key.script)],
                                   version=version)

    @staticmethod
    def pool_reason(node, tx):
        """None when the node's pool would take the transaction; else the reject reason."""
        result = node.rpc("testmempoolaccept", [tx.serialize().hex()])[0]
        return None if result.get("allowed") else result["reject-reason"]

    def wait_in_pool(self, node, tx):
        wait_until(lambda: self.pool_reason(node, tx) == "txn-already-in-mempool", node.timeout,
                   f"{txid_hex(tx)} in the pool")

    # Peers.
    def wtxid_peer(self, node):
        """A harness peer through its handshake that relays by witness id."""
        peer = P2PPeer.connect(node.p2p_port, self.rng)
        peer.handshake()
        peer.send_message("version", ser_version(self.rng.getrandbits(64) or 1))
        peer.wait_for_message("version")
        peer.send_message("wtxidrelay")
        peer.wait_for_message("verack")
        peer.send_message("verack")
        return peer

    @staticmethod
    def wait_for_inv(peer, wtxid):
        """Reads "inv" messages until one names the witness id; its items."""
        target = bytes.fromhex(wtxid)[::-1]
        while True:
            items = deser_inv(peer.wait_for_message("inv"))
            if any(h == target for _, h in items):
                return items

    # Blocks.
    def mine_and_sync(self, miner, others):
        tip = miner.generate(1)[0]
        for node in others:
            self.wait_tip(node, tip)
        return tip

    @staticmethod
    def wait_tip(node, tip):
        wait_until(lambda: node.rpc("getbestblockhash") == tip, node.timeout, f"the node at {tip}")


if __name__ == "__main__":
    P2PTxRelayTest().main()
