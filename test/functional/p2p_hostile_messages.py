#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Hostile peers, one Python peer per row of a table: each row sends one bad message and ends as its
handler says, ignored with its log line (the peer stays and its ping is answered), disconnected with
its line, or marked and then let go with the line of a local peer (every peer here is on loopback,
so none is discouraged). An inbound sender of an invalid block is tolerated. Meanwhile a second
daemon connected to the tested one mines blocks that reach it between the groups of rows, and a
hostile peer that stays connected throughout keeps being answered. A restart with -blocksonly
disconnects a peer announcing a transaction; one with -whitelist=noban never lets a marked peer go."""

import struct

from test_framework.blocktools import TestBlock, create_coinbase, hex_to_hash
from test_framework.framework import TarnwickTestFramework
from test_framework.p2p import P2PPeer, ser_compact_size, ser_inv, ser_version
from test_framework.test_node import wait_until
from test_framework.v2_transport import make_rng

DEBUG = ["-debug=net", "-maxsigcachesize=1"]
INV_TX, INV_BLOCK, INV_WTX = 1, 2, 5
PAYOUT = bytes.fromhex("0014") + bytes(20)
# One byte that starts every payload with fields and ends it too soon (a count of 5, a short integer).
CUT = b"\x05"
# The message types whose payload is read field by field once the handshake is done.
TRUNCATED_TYPES = ["ping", "inv", "getdata", "notfound", "addr", "addrv2", "getheaders", "getblocks", "tx", "headers",
                   "block", "feefilter", "sendcmpct", "cmpctblock", "getblocktxn", "blocktxn", "filterload",
                   "filteradd"]
STAYS, CLOSED, MARKED = "stays", "closed", "marked"


class HostileMessagesTest(TarnwickTestFramework):
    num_nodes = 2

    def run_test(self):
        self.rng = make_rng(114)
        node, miner = self.nodes
        node.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{node.p2p_port}", "-peerbloomfilters"] + DEBUG)
        node.generate(3)
        node.generate(1, kind="sha256d")
        miner.start_and_wait([f"-connect=127.0.0.1:{node.p2p_port}"] + DEBUG)
        self.wait_tip(miner, node.rpc("getbestblockhash"))

        # A hostile peer that stays connected through the whole table, while the second daemon's
        # blocks keep reaching the tested one between the groups of rows.
        lingering, _ = self.connected(node)
        lingering.send_message("headers", CUT)

        self.log("the handshake rows")
        self.handshake_rows(node)
        self.relay_block(miner, node, lingering)
        self.log("a truncated payload of every message type: the exception line, the peer stays")
        for msgtype in TRUNCATED_TYPES:
            self.row(node, msgtype, CUT, STAYS, f"ProcessMessages({msgtype}, 1 bytes): Exception '")
        self.relay_block(miner, node, lingering)

        self.log("oversized counts, checked before any item")
        tip = hex_to_hash(node.rpc("getbestblockhash"))
        self.row(node, "inv", ser_compact_size(50_001), MARKED, "inv message size = 50001")
        self.row(node, "getdata", ser_compact_size(50_001), MARKED, "getdata message size = 50001")
        self.row(node, "addr", ser_compact_size(1_001), MARKED, "addr message size = 1001")
        self.row(node, "addrv2", ser_compact_size(1_001), MARKED, "addrv2 message size = 1001")
        self.row(node, "headers", ser_compact_size(2_001), MARKED, "headers message size = 2001")
        locator = struct.pack("<i", 70016) + ser_compact_size(102) + tip * 102 + bytes(32)
        for msgtype in ("getheaders", "getblocks"):
            self.row(node, msgtype, locator, CLOSED, f"{msgtype} locator size 102 > 101, disconnecting peer=")
        self.row(node, "filterload", ser_compact_size(36_001) + bytes(36_001) + struct.pack("<IIB", 1, 0, 0), MARKED,
                 "too-large bloom filter")
        self.row(node, "filteradd", ser_compact_size(521) + bytes(521), MARKED, "bad filteradd message")
        self.relay_block(miner, node, lingering)

        self.log("blocks and headers: invalid headers, a mutated block, an invalid compact block, getblocktxn")
        self.block_rows(node)

        self.relay_block(miner, node, lingering)
        lingering.close()
        miner.stop()

        self.log("-blocksonly: a transaction announcement disconnects its sender")
        node.stop()
        node.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{node.p2p_port}", "-blocksonly", "-txreconciliation",
                             "-peerbloomfilters=0"] + DEBUG)
        self.row(node, "inv", ser_inv([(INV_TX, bytes(range(32)))]), CLOSED,
                 f"transaction ({bytes(range(32))[::-1].hex()}) inv sent in violation of protocol, disconnecting peer=")
        self.log("reconciliation offered after verack, bloom filters the node does not offer: disconnected")
        self.row(node, "sendtxrcncl", struct.pack("<IQ", 1, 5), CLOSED, "sendtxrcncl received after verack, disconnecting peer=")
        for msgtype, payload in (("filterload", ser_compact_size(1) + b"\x00" + struct.pack("<IIB", 1, 0, 0)),
                                 ("filteradd", ser_compact_size(1) + b"\x00")):
            self.row(node, msgtype, payload, CLOSED,
                     f"{msgtype} received despite not offering bloom services, disconnecting peer=")

        self.log("-whitelist=noban: a marked peer is never let go")
        node.stop()
        node.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{node.p2p_port}", "-whitelist=noban@127.0.0.1"] + DEBUG)
        for msgtype, payload in (("inv", ser_compact_size(50_001)), ("headers", ser_compact_size(2_001))):
            peer, pid = self.connected(node)
            peer.send_message(msgtype, payload)
            node.wait_for_log(f"Not punishing noban peer {pid}!")
            peer.ping()
            peer.close()
        node.stop()

    # ---------------------------------------------------------------------------------------------
    def handshake_rows(self, node):
        # Before "version": ignored with its line.
        peer = self.transport_only(node)
        pid = self.peer_id(node, peer)
        peer.send_message("ping", struct.pack("<Q", 1))
        node.wait_for_log(f'non-version message before version handshake. Message "ping" from peer={pid}\n')
        peer.version_handshake()
        peer.ping()
        peer.close()

        # A topic message between "version" and "verack": ignored with its line; the handshake goes on.
        peer = self.transport_only(node)
        pid = self.peer_id(node, peer)
        peer.send_message("version", ser_version(self.rng.getrandbits(64) or 1))
        peer.wait_for_message("verack")
        peer.send_message("inv", ser_inv([(INV_BLOCK, bytes(32))]))
        node.wait_for_log(f'Unsupported message "inv" prior to verack from peer={pid}\n')
        peer.send_message("verack")
        peer.ping()
        peer.close()

        # Repeats and unknown types: ignored with their lines.
        self.row(node, "version", ser_version(7), STAYS, "redundant version message from peer=")
        self.row(node, "verack", b"", STAYS, "ignoring redundant verack message from peer=")
        self.row(node, "zzzz", b"\x01\x02", STAYS, 'Unknown command "zzzz" from peer=')

        # An old protocol version: disconnected.
        peer = self.transport_only(node)
        pid = self.peer_id(node, peer)
        peer.send_message("version", ser_version(self.rng.getrandbits(64) or 1, version=31799))
        assert peer.wait_closed(node.timeout), "the old version stays connected"
        node.wait_for_log(f"peer using obsolete version 31799, disconnecting peer={pid}\n")

        # Feature messages after "verack": disconnected.
        for msgtype in ("sendaddrv2", "wtxidrelay"):
            self.row(node, msgtype, b"", CLOSED, f"{msgtype} received after verack, disconnecting peer=")

    def block_rows(self, node):
        # Headers: a version-1 header, and a sequence that does not connect.
        tip = node.rpc("getbestblockhash")
        header = node.rpc("getblockheader", tip)
        height = header["height"] + 1
        bits = int(header["bits"], 16)
        v1 = TestBlock(kind=1, prev=tip, time=header["time"] + 1, bits=bits, height=height,
                       txs=[create_coinbase(height, PAYOUT)], v1=True)
        self.row(node, "headers", ser_compact_size(1) + v1.header() + b"\x00", MARKED, "bad-header-version")
        first = self.solved(node, tip, header, 0)
        stray = TestBlock(kind=1, prev="11" * 32, time=header["time"] + 2, bits=bits, height=height + 1,
                          txs=[create_coinbase(height + 1, PAYOUT)])
        self.row(node, "headers", ser_compact_size(2) + first.header() + b"\x00" + stray.header() + b"\x00", MARKED,
                 "non-continuous headers sequence")

        # A block whose transactions do not match its header's root: marked.
        mutated = self.solved(node, tip, header, 1)
        mutated.txs = [create_coinbase(height, PAYOUT, extra=b"\x07", commit_witness=True, witness_nonce=True)]
        mutated.merkle = mutated.merkle_root_of_original
        self.row(node, "block", mutated.serialize(), MARKED, "mutated block")

        # A compact block with a prefilled position past its transaction count: marked.
        compact = self.solved(node, tip, header, 2)
        payload = compact.header() + struct.pack("<Q", 7) + ser_compact_size(0) + ser_compact_size(1)
        payload += ser_compact_size(1) + compact.txs[0].serialize()
        self.row(node, "cmpctblock", payload, MARKED, "invalid compact block")

        # A "getblocktxn" asking for a position the tip block does not have: marked, no answer.
        self.row(node, "getblocktxn", hex_to_hash(tip) + ser_compact_size(1) + ser_compact_size(5), MARKED,
                 "getblocktxn with out-of-bounds tx indices")

        # A block that breaks a consensus rule, from an inbound peer: tolerated.
        invalid = self.solved(node, tip, header, 3, value=50 * 10**8 * 1000)
        self.row(node, "block", invalid.serialize(), STAYS, "peer=<pid> got DoS score 100 on invalid block; tolerating")

    def relay_block(self, miner, node, lingering):
        """A block mined on the second daemon reaches the tested one; the lingering peer is still served."""
        self.wait_tip(node, miner.generate(1)[0])
        lingering.ping()

    def solved(self, node, tip, header, salt, value=0):
        """A block on the tip whose header the node accepted (through submitheader), so that what the
        body breaks is all that is wrong with it."""
        height = header["height"] + 1
        block = TestBlock(kind=1, prev=tip, time=header["time"] + 1 + salt, bits=int(header["bits"], 16), height=height,
                          txs=[create_coinbase(height, PAYOUT, value=value, extra=bytes([salt + 1]), commit_witness=True,
                                               witness_nonce=True)])
        assert block.solve(node, method="submitheader") is None
        block.merkle_root_of_original = block.merkle_root()
        return block

    # ---------------------------------------------------------------------------------------------
    def row(self, node, msgtype, payload, outcome, line):
        """One peer through its handshake sends one message; the row's outcome and log line follow
        ("<pid>" in the line stands for the peer's id)."""
        peer, pid = self.connected(node)
        line = line.replace("<pid>", str(pid))
        offset = len(node.debug_log())
        peer.send_message(msgtype, payload)
        if outcome == STAYS:
            # Messages are handled in order: the answered ping comes after the row's message.
            peer.ping()
        else:
            assert peer.wait_closed(node.timeout), f"{msgtype}: the connection stays open"
        wait_until(lambda: line in node.debug_log()[offset:], node.timeout, f"{msgtype}: '{line}'")
        text = node.debug_log()[offset:]
        if line.endswith("peer="):
            assert f"{line}{pid}" in text, f"{msgtype}: '{line}{pid}'"
        if outcome == MARKED:
            node.wait_for_log(f"Warning: disconnecting but not discouraging local peer {pid}!\n")
            assert f"Misbehaving: peer={pid}: {line}" in node.debug_log()
            assert not node.rpc("listbanned"), "a local peer is never discouraged or banned"
        peer.close()

    def transport_only(self, node):
        peer = P2PPeer.connect(node.p2p_port, self.rng)
        peer.handshake()
        return peer

    def connected(self, node):
        peer = self.transport_only(node)
        peer.version_handshake()
        return peer, self.peer_id(node, peer)

    @staticmethod
    def peer_id(node, peer):
        def entry():
            return next((p for p in node.rpc("getpeerinfo") if p["addr"].endswith(f":{peer.local_port}")), None)
        wait_until(lambda: entry() is not None, node.timeout, "the node to list the peer")
        return entry()["id"]

    @staticmethod
    def wait_tip(node, tip):
        wait_until(lambda: node.rpc("getbestblockhash") == tip, node.timeout, f"the node at {tip}")


if __name__ == "__main__":
    HostileMessagesTest().main()
