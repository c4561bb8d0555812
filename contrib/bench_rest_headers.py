#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""2000 block headers (binary and JSON) and 2000 filter headers (binary and JSON) over REST on
loopback, each request on a keep-alive connection. Printed: the median and best time of each, and
the reply size.

A regtest node with -rest and -blockfilterindex mines 2001 blocks (not measured); the requests start
at height 1 with count 2000.

    contrib/bench_rest_headers.py --tarnwickd build-dev/src/tarnwickd [--rounds 30] [--tmpdir DIR]

Not a test: it prints figures and exits 0 unless the node fails. Run it pinned, e.g.
`taskset -c 4-7 contrib/bench_rest_headers.py ...`.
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

from test_framework.framework import PORT_MIN  # noqa: E402
from test_framework.test_node import REGTEST_GENESIS_TIME, TestNode, wait_until  # noqa: E402

COUNT = 2000


def timed(conn, path):
    """(seconds, status, body) of one GET on the kept-alive connection."""
    t0 = time.perf_counter()
    conn.request("GET", path)
    resp = conn.getresponse()
    data = resp.read()
    return time.perf_counter() - t0, resp.status, data


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tarnwickd", required=True)
    parser.add_argument("--rounds", type=int, default=30, help="requests of each kind, taken in turn")
    parser.add_argument("--tmpdir", help="directory for the node (default: a new temporary one)")
    options = parser.parse_args()

    tmpdir = options.tmpdir or tempfile.mkdtemp(prefix="tw_bench_rest_headers_")
    port_base = PORT_MIN + 900 * 20 + 400 + os.getpid() % 200 * 2
    node = TestNode(0, tmpdir, os.path.abspath(options.tarnwickd), port_base)
    node.start_and_wait([f"-mocktime={REGTEST_GENESIS_TIME + 3600}", "-rest", "-blockfilterindex"])
    try:
        started = time.monotonic()
        while node.rpc("getblockcount") < COUNT + 1:
            node.generate(min(500, COUNT + 1 - node.rpc("getblockcount")))
        wait_until(lambda: node.rpc("getindexinfo")["basic block filter index"]["synced"], what="the filter index")
        start = node.rpc("getblockhash", 1)
        print(f"{node.rpc('getblockcount')} blocks (built in {time.monotonic() - started:.1f} s, not measured)")

        conn = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=120)
        cases = [
            ("headers .bin", f"/rest/headers/{COUNT}/{start}.bin"),
            ("headers .json", f"/rest/headers/{COUNT}/{start}.json"),
            ("filterheaders .bin", f"/rest/blockfilterheaders/basic/{COUNT}/{start}.bin"),
            ("filterheaders .json", f"/rest/blockfilterheaders/basic/{COUNT}/{start}.json"),
        ]
        for name, path in cases:
            _, status, data = timed(conn, path)  # warm the caches and the connection
            if status != 200:
                raise RuntimeError(f"{name}: status {status}: {data[:200]!r}")
            if name.endswith(".json") and len(json.loads(data)) != COUNT:
                raise RuntimeError(f"{name}: {len(json.loads(data))} entries")
        # Rounds take the cases in turn, so that a change in the machine's load touches each alike.
        times = {name: [] for name, _ in cases}
        sizes = {}
        for _ in range(options.rounds):
            for name, path in cases:
                seconds, status, data = timed(conn, path)
                if status != 200:
                    raise RuntimeError(f"{name}: status {status}: {data[:200]!r}")
                times[name].append(seconds)
                sizes[name] = len(data)
        for name, values in times.items():
            print(f"{name:20} median {statistics.median(values) * 1000:8.2f} ms   best {min(values) * 1000:8.2f} ms   "
                  f"{sizes[name]} bytes")
        conn.close()
    finally:
        node.stop()
        if not options.tmpdir:
            shutil.rmtree(tmpdir, ignore_errors=True)


if __name__ == "__main__":
    main()
