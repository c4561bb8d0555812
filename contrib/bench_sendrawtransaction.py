#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""sendrawtransaction over HTTP: one client on one keep-alive connection submitting signed
one-input transactions, each spending its own confirmed output. Printed: calls per second and the
median and 90th-percentile latency of a call.

A regtest node mines coinbases to the harness's key, one fan-out transaction splits a coinbase into
--count outputs and is mined; the transactions spending them are signed before the clock starts.

    contrib/bench_sendrawtransaction.py --tarnwickd build-dev/src/tarnwickd [--count 1000] [--tmpdir DIR]

Not a test: it prints figures and exits 0 unless the node fails. Run it pinned, e.g.
`taskset -c 4-7 contrib/bench_sendrawtransaction.py ...`.
"""

import argparse
import http.client
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test", "functional"))

from test_framework import signer  # noqa: E402
from test_framework.blocktools import hash_to_hex  # noqa: E402
from test_framework.framework import PORT_MIN  # noqa: E402
from test_framework.test_node import REGTEST_GENESIS_TIME, TestNode  # noqa: E402

FAN_OUT_LIMIT = 2000  # outputs per fan-out transaction, well inside the standard size


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tarnwickd", required=True)
    parser.add_argument("--count", type=int, default=1000, help="transactions to send")
    parser.add_argument("--tmpdir", help="directory for the node (default: a new temporary one)")
    options = parser.parse_args()

    tmpdir = options.tmpdir or tempfile.mkdtemp(prefix="tw_bench_sendraw_")
    port_base = PORT_MIN + 900 * 20 + os.getpid() % 200 * 2
    node = TestNode(0, tmpdir, os.path.abspath(options.tarnwickd), port_base)
    now = REGTEST_GENESIS_TIME + 3600
    # The pool's full consistency check after every addition (on by default on regtest) would make the
    # figure grow with the pool size.
    node.start_and_wait([f"-mocktime={now}", "-maxmempool=1000", "-checkmempool=0"])
    try:
        key = signer.Key.from_seed("bench_sendrawtransaction")
        fan_outs = -(-options.count // FAN_OUT_LIMIT)
        node.generate(fan_outs, address=key.address)
        node.generate(signer.COINBASE_MATURITY)

        coins = []
        for height in range(1, fan_outs + 1):
            txid, n, value = signer.coinbase_output(node, height)
            outputs = min(FAN_OUT_LIMIT, options.count - len(coins))
            each = (value - 10_000_000) // outputs
            fan = signer.create_spend(key, [(txid, n, value)], [(each, key.script)] * outputs)
            node.rpc("sendrawtransaction", fan.serialize().hex(), 0)
            coins += [(hash_to_hex(fan.txid()), i, each) for i in range(outputs)]
        node.generate(1)

        started = time.monotonic()
        bodies = []
        for txid, n, value in coins:
            tx = signer.create_spend(key, [(txid, n, value)], [(value - 2_000, key.script)])
            bodies.append(json.dumps({"method": "sendrawtransaction", "params": [tx.serialize().hex()], "id": 1}))
        print(f"signed {len(bodies)} transactions in {time.monotonic() - started:.1f} s (not measured)")

        conn = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=60)
        headers = {"Authorization": node.auth_header(), "Content-Type": "application/json"}
        latencies = []
        started = time.monotonic()
        for body in bodies:
            t0 = time.perf_counter()
            conn.request("POST", "/", body=body, headers=headers)
            reply = json.loads(conn.getresponse().read())
            latencies.append(time.perf_counter() - t0)
            if reply.get("error") is not None:
                raise RuntimeError(reply["error"])
        elapsed = time.monotonic() - started
        conn.close()
        assert node.rpc("getmininginfo")["pooledtx"] == len(bodies)

        latencies.sort()
        print(f"sendrawtransaction: {len(bodies)} calls in {elapsed:.2f} s = {len(bodies) / elapsed:.0f} calls/s; "
              f"latency median {statistics.median(latencies) * 1000:.2f} ms, "
              f"p90 {latencies[int(len(latencies) * 0.9)] * 1000:.2f} ms, max {latencies[-1] * 1000:.2f} ms")
    finally:
        node.stop()
        if not options.tmpdir:
            shutil.rmtree(tmpdir, ignore_errors=True)


if __name__ == "__main__":
    main()
