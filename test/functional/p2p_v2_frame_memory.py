#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""What peers that never finish a packet or frame can make the node hold, and whether it comes back.

Rounds of 24 peers each finish the key exchange and send one packet or frame of the largest length
its header allows, all but the last byte of its tag, and never finish it: a decoy packet at the cap
before the version packet; a decoy frame of 0xFFFFFF bytes after it; a "tx" in a frame of 0xFFFFFF
bytes; and a "block" of the largest size a block may have. The node's resident memory is read while
they hold their frames and after the node has dropped them (-peertimeout=3). Decoys and packets
before the version packet cost nothing kept; a frame longer than its message may be is refused as
soon as its head arrives; only a real message's payload is held, never more than it may be; the
memory comes back once the peers are gone; and RPC and an honest peer are served throughout.
"""

import threading

from test_framework.framework import TarnwickTestFramework
from test_framework.p2p import PeerClosed, P2PPeer
from test_framework.test_node import built_with_asan, rss_kib, wait_until
from test_framework.v2_transport import IGNORE_BIT, MAX_FRAME_CONTENTS, encode_message_type, make_rng

PEERS = 24
PEER_TIMEOUT = 3
# The largest "block" on a new regtest chain: the flex cap's floor, 2,400,000, grown by 28/25 at each
# of the six period starts (every 150 blocks) within the next 1,024 blocks, and one step more. The
# test checks it: a "block" one byte larger is refused.
BLOCK_CEILING = 5_305_633
MIB = 1024
# Room for the connections themselves and the allocator's own ways, beyond what the frames may hold.
SLACK_MIB = 48
# Under the address sanitizer freed memory is held back (its quarantine, 256 MiB by default) before it
# is reused: the buffers a growing payload leaves behind show as resident memory too.
ASAN_QUARANTINE_MIB = 256


def first_frame(msgtype, total, payload=b""):
    return encode_message_type(msgtype) + total.to_bytes(8, "little") + payload


class V2FrameMemoryTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        self.rng = make_rng(2625)
        node = self.nodes[0]
        node.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{node.p2p_port}", "-debug=net", "-maxconnections=48",
                             f"-peertimeout={PEER_TIMEOUT}", "-maxsigcachesize=1"])
        self.asan = built_with_asan(self.binary)
        self.honest = self.connected(node)
        self.base = rss_kib(node.process.pid)
        self.log(f"resident memory with one peer: {self.base / MIB:.1f} MiB")

        # (what, opener of one peer, whether the node keeps it waiting, most it may hold per peer)
        rounds = [
            ("decoy packets at the cap before the version packet", self.version_stage_decoy, True, 0),
            ("decoy frames of 0xFFFFFF bytes", self.v3_decoy, True, 0),
            ("tx in frames of 0xFFFFFF bytes", self.v3_oversized_tx, False, 0),
            ("blocks of the largest size", self.largest_block, True, BLOCK_CEILING),
        ]
        for what, opener, kept, may_hold in rounds:
            self.round(node, what, opener, kept, may_hold)

        # The constant above is the node's: one byte more is refused.
        peer = P2PPeer.connect(node.p2p_port, self.rng)
        peer.handshake()
        peer.send_frame(first_frame("block", BLOCK_CEILING + 1), more=True)
        assert peer.wait_closed(node.timeout)
        node.wait_for_log(f"V3 transport error: block total_payload too large ({BLOCK_CEILING + 1})")
        assert node.rpc("getblockcount") == 0
        self.honest.ping()
        node.stop()

    def connected(self, node):
        peer = P2PPeer.connect(node.p2p_port, self.rng)
        peer.handshake()
        peer.version_handshake()
        peer.ping()
        return peer

    def round(self, node, what, opener, kept, may_hold):
        self.log(f"{PEERS} peers: {what}")
        log_start = node.debug_log_size()
        before = rss_kib(node.process.pid)
        peers = [P2PPeer.connect(node.p2p_port, self.rng) for _ in range(PEERS)]
        # The unfinished frames go out side by side while the node's memory is sampled.
        peak = [before]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], rss_kib(node.process.pid))
                done.wait(0.05)

        def send(peer):
            try:
                opener(peer)
            except (PeerClosed, ConnectionError, OSError):
                pass  # the node refused it, or dropped it by its time-out before all was sent
        sampler = threading.Thread(target=sample)
        sampler.start()
        senders = [threading.Thread(target=send, args=(peer,)) for peer in peers]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        # RPC and the honest peer are served meanwhile; then the node drops every one of them.
        assert node.rpc("getblockcount") == 0
        self.honest.ping()
        for peer in peers:
            assert peer.wait_closed(node.timeout), "a peer was kept"
            peer.close()
        wait_until(lambda: len(node.rpc("getpeerinfo")) == 1, node.timeout, "the peers to go")
        done.set()
        sampler.join()
        text = node.debug_log(log_start)
        if kept:
            timeouts = text.count("V2 handshake timeout") + text.count("version handshake timeout")
            assert timeouts == PEERS, timeouts
        else:
            assert text.count("V3 transport error: assembled past total_payload") == PEERS, text[-2000:]
        held = peak[0]
        bound = PEERS * (may_hold / (1 << 20)) * 1.2 + SLACK_MIB + (ASAN_QUARANTINE_MIB if self.asan and may_hold else 0)
        assert held - before < bound * MIB, f"{what}: +{(held - before) / MIB:.1f} MiB held, bound {bound:.0f} MiB"
        # The heap is handed back on a pass of the socket loop, at most once a second. Under the
        # address sanitizer freed memory stays with its allocator.
        if not self.asan:
            wait_until(lambda: rss_kib(node.process.pid) - self.base < SLACK_MIB * MIB, node.timeout,
                       f"the memory of {what} to come back")
        self.honest.ping()
        after = rss_kib(node.process.pid)
        self.log(f"  resident memory {before / MIB:.1f} MiB before, peak {held / MIB:.1f} MiB while held "
                 f"(+{(held - before) / MIB:.1f}), {after / MIB:.1f} MiB after they left")

    # Openers: each leaves its peer inside one packet or frame that never ends.
    def version_stage_decoy(self, peer):
        peer.send_key()
        peer.receive_key()
        peer.send_raw(peer.cipher.send_terminator)
        cap = BLOCK_CEILING + 13
        peer.send_unfinished(cap, IGNORE_BIT, v3=False)

    def v3_decoy(self, peer):
        peer.handshake()
        peer.send_unfinished(MAX_FRAME_CONTENTS, IGNORE_BIT)

    def v3_oversized_tx(self, peer):
        peer.handshake()
        # Refused once the head is in: the rest may find the connection gone.
        peer.send_unfinished(MAX_FRAME_CONTENTS, 0, prefix=first_frame("tx", 4_000_000))

    def largest_block(self, peer):
        peer.handshake()
        peer.send_unfinished(9 + BLOCK_CEILING, 0, prefix=first_frame("block", BLOCK_CEILING))


if __name__ == "__main__":
    V2FrameMemoryTest().main()
