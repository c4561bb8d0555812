#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Damage on disk met while the chain moves, between two nodes: a stored side-branch block whose
witness was damaged (112' of 111'-113') is not taken for an invalid block when the branch becomes the
best (114'): it is downloaded again and the branch wins. A reorganisation through damaged undo data
(A at 140, B forked at 115 with 40 blocks, A's undo of block 120 damaged) stops the node cleanly with
the undo file and the remedy, the next start says the same (-checkblockindex on, then off), and the
remedy works."""

from test_framework import signer
from test_framework.damage import block_location, flip_block_byte, flip_undo_byte, witness_byte
from test_framework.framework import TarnwickTestFramework
from test_framework.multinode import MULTINODE_ARGS, prepare_chain, start_star, wait_connected, wait_same_tip
from test_framework.test_node import wait_until


def set_online(node, online, peers):
    """Switches the node's network on or off and waits until it has that many peers."""
    assert node.rpc("setnetworkactive", online) is online
    wait_until(lambda: len(node.rpc("getpeerinfo")) == peers, node.timeout, f"node{node.index} to have {peers} peers")


def fork(daemon, a, b, height, payout_script):
    """A and B on one prepared chain of that height, A listening and B connected to it, then B cut
    off so that each mines its own branch. Returns A's arguments for restarts."""
    prepare_chain(daemon, [a, b], height, payout_script)
    args = start_star([a, b])
    wait_same_tip([a, b])
    set_online(b, False, 0)
    return args[0]


class DamagedBlocksPeersTest(TarnwickTestFramework):
    num_nodes = 4

    def run_test(self):
        self.key = signer.Key.from_seed("feature_damaged_blocks_peers")
        self.damaged_side_branch(*self.nodes[0:2])
        self.reorganisation_through_damaged_undo(*self.nodes[2:4])

    def damaged_side_branch(self, a, b):
        self.log("A stores B's equal-work branch 111'-113' with payments; 112' is damaged on A's disk")
        args = fork(self.binary, a, b, 110, self.key.script)
        a.generate(3)
        branch = []
        for height in (1, 2, 3):
            spend = signer.spend_coinbase(b, self.key, height)
            b.rpc("sendrawtransaction", spend.serialize().hex())
            branch += b.generate(1, address=self.key.address)
        own_tip = a.rpc("getbestblockhash")
        set_online(b, True, 1)
        wait_until(lambda: any(t["hash"] == branch[2] and t["status"] == "valid-headers" for t in a.rpc("getchaintips")),
                   a.timeout, "A to store B's branch")
        assert a.rpc("getbestblockhash") == own_tip
        offset = witness_byte(a, branch[1])
        location = block_location(a, branch[1])
        a.stop()
        flip_block_byte(a, branch[1], offset, location)
        a.start_and_wait(args)
        wait_connected(a, 1)

        self.log("B mines 114': A downloads 112' again and follows B instead of marking its branch invalid")
        [top] = b.generate(1, address=self.key.address)
        wait_same_tip([a, b], top)
        text = a.debug_log()
        assert (f"Block {branch[1]} at height 112 cannot be read back from {a.netdir}/blocks/blk00000.dat: the data there is "
                "damaged or missing. It is downloaded again from a peer that has it.") in text
        assert "bad-witness-merkle-match" in text
        assert "InvalidChainFound" not in text and "mandatory-script-verify-flag-failed" not in text
        assert all(t["status"] in ("active", "valid-fork", "valid-headers") for t in a.rpc("getchaintips")), a.rpc("getchaintips")
        assert a.rpc("getblock", branch[1], 2) == b.rpc("getblock", branch[1], 2)
        a.stop()
        b.stop()

    def reorganisation_through_damaged_undo(self, a, b):
        self.log("A has 140 blocks, B forks at 115 and mines 40; A's undo record of block 120 is damaged")
        args = fork(self.binary, a, b, 115, self.key.script)
        a.generate(25)
        # Another payee: the same blocks mined on both sides would be one chain.
        b.generate(40, address=self.key.address)
        damaged = a.rpc("getblockhash", 120)
        location = block_location(a, damaged)
        a.stop()
        flip_undo_byte(a, damaged, location=location)
        stop_text = (f"Failed to disconnect block {damaged} at height 120: its undo data in {a.netdir}/blocks/rev00000.dat is "
                     "damaged or missing, or does not fit the chain state. Please restart with -reindex to rebuild the block "
                     "index, the undo data and the chain state from the block files.")

        self.log("B connects: A stops cleanly, naming the undo file and the remedy")
        a.start_and_wait(args)
        set_online(b, True, 1)
        a.wait_for_exit(1)
        for text in (a.stderr(), a.debug_log()):
            assert stop_text in text, text[-3000:]
            assert "Assertion" not in text

        self.log("the next start says the same, with -checkblockindex off too")
        for extra in ([], ["-checkblockindex=0"]):
            status, _, err = a.run_to_exit(MULTINODE_ARGS + extra)
            assert status == 1 and stop_text in err and "Assertion" not in err, (status, err)

        self.log("the remedy: -reindex rebuilds what the damaged undo data held, and A follows B")
        a.start_and_wait(args + ["-reindex"])
        wait_same_tip([a, b], b.rpc("getbestblockhash"))
        assert a.rpc("getblockcount") == 155
        a.stop()
        b.stop()


if __name__ == "__main__":
    DamagedBlocksPeersTest().main()
