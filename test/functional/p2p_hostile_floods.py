#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Floods for a bounded time: several Python peers stream "inv", "getdata", "addrv2", "headers" and
"tx" messages at the node while another peer pings it. Every ping is answered within a few seconds,
the node's resident memory stays below its figure before the floods plus a stated bound, and the
node still answers RPC and accepts a new peer afterwards. A flooding peer the node lets go (a mark,
a protocol rule) connects again and goes on."""

import random
import struct
import threading
import time

from test_framework.blocktools import Tx, TxIn
from test_framework.framework import TarnwickTestFramework
from test_framework.p2p import PeerClosed, P2PPeer, ser_compact_size, ser_inv
from test_framework.test_node import built_with_asan, rss_kib, wait_until
from test_framework.v2_transport import make_rng

# How long the floods run, and the growth of the node's resident memory they may cause: the
# per-peer state is bounded (request tracker, address and inventory queues, orphans, receive
# buffers), so five flooding peers stay far below this.
FLOOD_SECONDS = 6.0
RSS_BOUND_MIB = 160
# Under the address sanitizer freed memory is held back (its quarantine, 256 MiB by default) before
# it is reused, so the same churn shows as more resident memory.
ASAN_QUARANTINE_MIB = 256
# The longest a watched ping may wait for its pong while the floods run.
PING_LIMIT = 10.0
INV_TX, INV_BLOCK = 1, 2
PAYOUT = bytes.fromhex("0014") + bytes(20)


def addrv2_entry(rng, when):
    # time, services, network 1 (IPv4), 4 address bytes, port
    ip = bytes([rng.randrange(1, 224), rng.randrange(256), rng.randrange(256), rng.randrange(1, 255)])
    return struct.pack("<I", when) + ser_compact_size(9) + b"\x01" + ser_compact_size(4) + ip + struct.pack(">H", 8333)


def orphan_tx(rng):
    """A transaction spending an output nobody has: the node can only keep it as an orphan."""
    tx = Tx(vin=[TxIn(prev_txid=rng.randbytes(32), prev_n=0, witness=[rng.randbytes(72), rng.randbytes(33)])],
            vout=[(1000, PAYOUT)])
    return tx.serialize()


class HostileFloodsTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        self.rng = make_rng(1141)
        node = self.nodes[0]
        node.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{node.p2p_port}", "-maxsigcachesize=1"])
        node.generate(2)
        self.tip = bytes.fromhex(node.rpc("getbestblockhash"))[::-1]
        pid = node.process.pid

        watcher = self.connected(node)
        watcher.ping()
        start_rss = rss_kib(pid)
        self.log(f"resident memory before the floods: {start_rss / 1024:.1f} MiB")

        stop = threading.Event()
        counts = {}
        errors = []
        floods = [("inv", self.inv_payload), ("getdata", self.getdata_payload), ("addrv2", self.addrv2_payload),
                  ("headers", self.headers_payload), ("tx", self.tx_payload)]
        threads = [threading.Thread(target=self.flood, args=(node, name, make, stop, counts, errors, seed), daemon=True)
                   for seed, (name, make) in enumerate(floods)]
        for t in threads:
            t.start()

        peak = start_rss
        pings = []
        deadline = time.monotonic() + FLOOD_SECONDS
        while time.monotonic() < deadline:
            sent = time.monotonic()
            watcher.ping(timeout=PING_LIMIT)
            pings.append(time.monotonic() - sent)
            peak = max(peak, rss_kib(pid))
            time.sleep(0.2)
        stop.set()
        for t in threads:
            t.join(30)
        peak = max(peak, rss_kib(pid))
        assert not errors, errors
        self.log("messages sent: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
        self.log(f"pings answered: {len(pings)}, slowest {max(pings) * 1000:.0f} ms; resident memory peak "
                 f"{peak / 1024:.1f} MiB (+{(peak - start_rss) / 1024:.1f} MiB)")
        assert all(counts.get(name, 0) > 0 for name, _ in floods), counts
        bound = RSS_BOUND_MIB + (ASAN_QUARANTINE_MIB if built_with_asan(self.binary) else 0)
        assert peak - start_rss < bound * 1024, f"resident memory grew by {(peak - start_rss) / 1024:.1f} MiB"

        # The node keeps serving: RPC, the watcher and a new peer.
        assert node.rpc("getblockcount") == 2
        watcher.ping()
        self.connected(node).ping()
        node.stop()

    def flood(self, node, name, make, stop, counts, errors, seed):
        rng = random.Random(seed)
        try:
            while not stop.is_set():
                peer = self.connected(node, make_rng(500 + seed))
                try:
                    while not stop.is_set():
                        peer.send_message(name, make(rng))
                        counts[name] = counts.get(name, 0) + 1
                        # Take what the node sends back, so that its send buffer never stalls us.
                        peer.drain(0.01)
                except (PeerClosed, ConnectionError, OSError):
                    pass  # let go by the node: connect again
                finally:
                    peer.close()
        except Exception as e:  # noqa: BLE001 - reported to the main thread
            errors.append(f"{name}: {e!r}")

    # Payloads ---------------------------------------------------------------------------------------
    @staticmethod
    def inv_payload(rng):
        return ser_inv([(INV_TX, rng.randbytes(32)) for _ in range(5_000)])

    @staticmethod
    def getdata_payload(rng):
        return ser_inv([(INV_TX if i % 2 else INV_BLOCK, rng.randbytes(32)) for i in range(5_000)])

    @staticmethod
    def addrv2_payload(rng):
        when = int(time.time()) - 60
        return ser_compact_size(1_000) + b"".join(addrv2_entry(rng, when) for _ in range(1_000))

    def headers_payload(self, rng):
        # Headers of the node's own chain start: known, connecting, nothing new to store.
        header = self.tip_header
        return ser_compact_size(1) + header + b"\x00"

    @staticmethod
    def tx_payload(rng):
        return orphan_tx(rng)

    # Peers --------------------------------------------------------------------------------------------
    def connected(self, node, rng=None):
        peer = P2PPeer.connect(node.p2p_port, rng or self.rng, timeout=30)
        peer.handshake()
        peer.version_handshake()
        return peer

    @property
    def tip_header(self):
        if not hasattr(self, "_tip_header"):
            node = self.nodes[0]
            self._tip_header = bytes.fromhex(node.rpc("getblockheader", node.rpc("getbestblockhash"), False))
        return self._tip_header


if __name__ == "__main__":
    HostileFloodsTest().main()
