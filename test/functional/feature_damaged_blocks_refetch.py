#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""A damaged block is downloaded again from the connected peer that has it, whatever B knows of that
peer and however the loss is met, through tarnwick-cli. A and B share 110 blocks:

- the repro: B invalidates block 100 and stops, a byte of its block 101 is flipped; B starts connected
  to A, whose best block its headers exchange could not tell it (synced_headers -1); reconsiderblock 100
  answers that block 101 is downloaded again, and it comes from A: B reaches 110 and keeps running, and
  a restart finds the chain sound without a reindex (verifychain 4);
- B starts with -connect=A -reindex-chainstate over a damaged block 105: it comes from A the same way;
- killed once block 105 is set aside while it starts, and again as soon as the download has worked,
  each restart recovers;
- with no peer (-connect=0) B starts, runs until its bounded wait for a peer ends, then stops with the
  error naming the file and the remedy; the remedy (a start connected to A) works;
- peers of the harness, inbound and connected only after the loss, that answer "notfound" or never send
  the block are followed by the next peer that has it: A, connecting last.
"""

import time

from test_framework import signer
from test_framework.damage import block_location, coinbase_script_byte, flip_block_byte
from test_framework.framework import TarnwickTestFramework
from test_framework.multinode import (
    MULTINODE_ARGS,
    listen_args,
    prepare_chain,
    start_star,
    wait_connected,
    wait_same_tip,
)
from test_framework.p2p import (
    NODE_NETWORK,
    NODE_P2P_V3,
    NODE_WITNESS,
    P2PPeer,
    deser_getheaders,
    deser_inv,
    ser_headers,
    ser_inv,
    ser_version,
)
from test_framework.test_node import wait_until
from test_framework.v2_transport import make_rng
from test_framework.wallet_cli import expect_error, expect_result, wallet_cli

MSG_WITNESS_BLOCK = 0x40000002
# The bounded wait for a peer that has a set-aside block, in seconds.
LOST_BLOCK_WAIT = 120
# How long a peer asked for such a block is waited for alone, in seconds.
LOST_BLOCK_REQUEST_TIMEOUT = 30


def cli(node, method, *params):
    return wallet_cli(node, None, method, *params)


def block_file(node):
    return f"{node.netdir}/blocks/blk00000.dat"


def set_aside_text(node, block_hash, height):
    return (f"Block {block_hash} at height {height} cannot be read back from {block_file(node)}: the data there is damaged or "
            "missing. It is downloaded again from a peer that has it.")


def no_peer_text(node, block_hash, height):
    return (f"Block {block_hash} at height {height} cannot be read back from {block_file(node)}: the data there is damaged or "
            "missing, and no connected peer has the block. Its stored copy is set aside: restart the node connected to a peer "
            "that has the block to download it again.")


def wait_text(block_hash, height):
    return (f"Block {block_hash} at height {height}, set aside as damaged, is waited for from a connected peer that has it for "
            f"at most {LOST_BLOCK_WAIT} seconds")


class HarnessPeer:
    """An inbound peer of the harness that claims A's chain: it answers every "getheaders" with A's
    headers after the first locator hash it knows, and pings, until it is asked for a block; what it
    does with that request is the test's."""

    def __init__(self, node, seed, hashes, headers):
        self.hashes = hashes
        self.headers = headers
        self.rng = make_rng(seed)
        self.conn = P2PPeer.connect(node.p2p_port, self.rng)
        self.conn.handshake()
        self.conn.send_message("version", ser_version(self.rng.getrandbits(64) or 1,
                                                      services=NODE_NETWORK | NODE_WITNESS | NODE_P2P_V3,
                                                      start_height=len(hashes) - 1))
        self.conn.wait_for_message("verack")
        self.conn.send_message("verack")

    def serve_until_asked_for(self, block_hash):
        wire = bytes.fromhex(block_hash)[::-1]
        while True:
            msgtype, payload = self.conn.recv_message()
            if msgtype == "ping":
                self.conn.send_message("pong", payload)
            elif msgtype == "getheaders":
                locator = [h[::-1].hex() for h in deser_getheaders(payload)["locator"]]
                start = next((self.hashes.index(h) for h in locator if h in self.hashes), 0)
                self.conn.send_message("headers", ser_headers(self.headers[start + 1:start + 2001]))
            elif msgtype == "getdata" and (MSG_WITNESS_BLOCK, wire) in deser_inv(payload):
                return

    def not_found(self, block_hash):
        self.conn.send_message("notfound", ser_inv([(MSG_WITNESS_BLOCK, bytes.fromhex(block_hash)[::-1])]))


class DamagedBlocksRefetchTest(TarnwickTestFramework):
    num_nodes = 2

    def run_test(self):
        self.key = signer.Key.from_seed("feature_damaged_blocks_refetch")
        self.a, self.b = self.nodes
        prepare_chain(self.binary, [self.a, self.b], 110, self.key.script)
        self.args = start_star([self.a, self.b])
        self.tip = wait_same_tip([self.a, self.b])
        self.hashes = [self.a.rpc("getblockhash", h) for h in range(111)]
        self.shared_tip_then_reconsiderblock()
        self.start_with_reindex_chainstate()
        self.killed_while_downloading_again()
        self.no_peer_stops_after_the_wait()
        self.peers_that_decline_or_stay_silent()
        self.a.stop()

    def damage(self, height):
        """Stops B and flips a byte of its stored block at this height (the header stays whole)."""
        block = self.hashes[height]
        offset = coinbase_script_byte(self.b, block)
        location = block_location(self.b, block)
        self.b.stop()
        flip_block_byte(self.b, block, offset, location)
        return block

    def recovered(self, log_start, block, height):
        """B holds A's chain again, with A's copy of the block, and said why it downloaded it."""
        wait_same_tip([self.a, self.b], self.tip)
        text = self.b.debug_log(log_start)
        assert set_aside_text(self.b, block, height) in text, text[-3000:]
        assert "no connected peer has the block" not in text and "InvalidChainFound" not in text
        assert self.b.rpc("getblock", block, 0) == self.a.rpc("getblock", block, 0)
        return text

    def restart_sound(self):
        """A clean restart keeps the chain, and every block and undo record of it reads back."""
        self.b.stop()
        self.b.start_and_wait(self.args[1])
        assert self.b.rpc("getbestblockhash") == self.tip
        assert self.b.rpc("verifychain", 4, 0) is True

    def shared_tip_then_reconsiderblock(self):
        a, b = self.a, self.b
        self.log("the repro: B invalidates block 100 and stops, a byte of its block 101 is flipped")
        expect_result(cli(b, "invalidateblock", self.hashes[100]))
        block = self.damage(101)

        self.log("B starts connected to A, whose best block it does not know; reconsiderblock 100 gets 101 from A")
        log_start = b.debug_log_size()
        b.start_and_wait(self.args[1])
        wait_connected(b, 1)
        # The headers exchange at connect said nothing B could take while block 100 was invalid.
        assert [p["synced_headers"] for p in b.rpc("getpeerinfo")] == [-1]
        expect_error(cli(b, "reconsiderblock", self.hashes[100]), -20, set_aside_text(b, block, 101))
        text = self.recovered(log_start, block, 101)
        assert f"getheaders (100) for block {block}, set aside as damaged, to peer=" in text
        assert b.running()

        self.log("after a restart the chain stands without a reindex")
        self.restart_sound()

    def start_with_reindex_chainstate(self):
        self.log("B starts with -connect=A -reindex-chainstate over a damaged block 105: it comes from A")
        block = self.damage(105)
        log_start = self.b.debug_log_size()
        self.b.start_and_wait(self.args[1] + ["-reindex-chainstate"])
        text = self.recovered(log_start, block, 105)
        assert wait_text(block, 105) in text
        self.restart_sound()

    def killed_while_downloading_again(self):
        b = self.b
        self.log("killed once block 105 is set aside to be downloaded again, the next start recovers")
        block = self.damage(105)
        log_start = b.debug_log_size()
        b.start(self.args[1] + ["-reindex-chainstate"])
        wait_until(lambda: set_aside_text(b, block, 105) in b.debug_log(log_start), b.timeout, "block 105 set aside")
        b.kill()
        b.start_and_wait(self.args[1])
        wait_same_tip([self.a, b], self.tip)

        self.log("killed as soon as the download that worked is connected, the next start recovers")
        b.kill()
        b.start_and_wait(self.args[1])
        wait_same_tip([self.a, b], self.tip)
        assert "no connected peer has the block" not in b.debug_log(log_start)
        self.restart_sound()

    def no_peer_stops_after_the_wait(self):
        b = self.b
        self.log("no peer (-connect=0): B starts and runs until the wait for a peer ends, then stops naming the file")
        block = self.damage(105)
        log_start = b.debug_log_size()
        b.start_and_wait(MULTINODE_ARGS + ["-connect=0", "-reindex-chainstate"])
        wait_until(lambda: wait_text(block, 105) in b.debug_log(log_start), b.timeout, "the wait for a peer to begin")
        assert b.rpc("getblockcount") == 104
        assert b.rpc("mockscheduler", LOST_BLOCK_WAIT) is None
        b.wait_for_exit(1)
        for text in (b.stderr(), b.debug_log(log_start)):
            assert no_peer_text(b, block, 105) in text, text[-3000:]

        self.log("the remedy: restarted connected to A, B downloads it")
        log_start = b.debug_log_size()
        b.start_and_wait(self.args[1])
        wait_same_tip([self.a, b], self.tip)
        assert b.rpc("getblock", block, 0) == self.a.rpc("getblock", block, 0)

    def peers_that_decline_or_stay_silent(self):
        a, b = self.a, self.b
        self.log("block 101 damaged again; B listens, with no outbound peer, and reconsiders block 100 before a peer of the "
                 "harness that then answers notfound")
        expect_result(cli(b, "invalidateblock", self.hashes[100]))
        block = self.damage(101)
        headers = [bytes.fromhex(a.rpc("getblockheader", h, False)) for h in self.hashes]
        log_start = b.debug_log_size()
        b.start_and_wait(MULTINODE_ARGS + listen_args(b) + ["-connect=0"])
        declines = HarnessPeer(b, 7101, self.hashes, headers)
        expect_error(cli(b, "reconsiderblock", self.hashes[100]), -20, set_aside_text(b, block, 101))
        declines.serve_until_asked_for(block)
        declines.not_found(block)
        declined = f"peer=0 does not have block {block}, set aside as damaged: it is asked of the next peer that has it"
        wait_until(lambda: declined in b.debug_log(log_start), b.timeout, "B to hear the first peer's notfound")
        assert b.running()

        self.log("a second peer of the harness connects, is asked, and never sends it")
        silent = HarnessPeer(b, 7102, self.hashes, headers)
        silent.serve_until_asked_for(block)

        self.log("A connects last; once the silent peer has had its time, A is asked too and the block comes from A")
        expect_result(cli(b, "addnode", f"127.0.0.1:{a.p2p_port}", "onetry"))
        # A's handshake and headers are done before the clock moves, or the jump ends them as timeouts.
        wait_until(lambda: f"getheaders (100) for block {block}, set aside as damaged, to peer=2" in b.debug_log(log_start),
                   b.timeout, "B to ask A for its headers")
        wait_until(lambda: [p["synced_headers"] for p in b.rpc("getpeerinfo") if p["id"] == 2] == [110], b.timeout,
                   "B to know A's best block")
        assert b.rpc("getbestblockhash") == self.hashes[100]
        b.rpc("setmocktime", int(time.time()) + LOST_BLOCK_REQUEST_TIMEOUT + 10)
        wait_same_tip([a, b], self.tip)
        assert (f"Requesting block {block} (101), set aside as damaged, from peer=2 too: no earlier peer sent it in time"
                in b.debug_log(log_start))
        assert b.rpc("getblock", block, 0) == a.rpc("getblock", block, 0)
        b.rpc("setmocktime", 0)
        declines.conn.close()
        silent.conn.close()
        b.stop()


if __name__ == "__main__":
    DamagedBlocksRefetchTest().main()
