#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""estimatesmartfee over HTTP on an idle node: one client on one keep-alive connection asking for
the same target again and again. Each call waits for the node's validation queue before it
estimates, so the figure includes that round trip to the scheduler thread. Printed: calls per
second and the median and 90th-percentile latency of a call.

    contrib/bench_estimatesmartfee.py --tarnwickd build-dev/src/tarnwickd [--count 2000] [--tmpdir DIR]

Not a test: it prints figures and exits 0 unless the node fails. Run it pinned, e.g.
`taskset -c 4-7 contrib/bench_estimatesmartfee.py ...`.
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
from test_framework.test_node import REGTEST_GENESIS_TIME, TestNode  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tarnwickd", required=True)
    parser.add_argument("--count", type=int, default=2000, help="calls to time")
    parser.add_argument("--target", type=int, default=6, help="confirmation target asked for")
    parser.add_argument("--tmpdir", help="directory for the node (default: a new temporary one)")
    options = parser.parse_args()

    tmpdir = options.tmpdir or tempfile.mkdtemp(prefix="tw_bench_estimatesmartfee_")
    port_base = PORT_MIN + 900 * 20 + 400 + os.getpid() % 200 * 2
    node = TestNode(0, tmpdir, os.path.abspath(options.tarnwickd), port_base)
    node.start_and_wait([f"-mocktime={REGTEST_GENESIS_TIME + 3600}"])
    try:
        # A short chain, so that the estimator has seen blocks; then the node has nothing to do.
        node.generate(10)
        body = json.dumps({"method": "estimatesmartfee", "params": [options.target], "id": 1})
        conn = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=60)
        headers = {"Authorization": node.auth_header(), "Content-Type": "application/json"}

        def call():
            conn.request("POST", "/", body=body, headers=headers)
            reply = json.loads(conn.getresponse().read())
            if reply.get("error") is not None:
                raise RuntimeError(reply["error"])
            return reply["result"]

        for _ in range(50):  # warm-up, not measured
            call()
        latencies = []
        started = time.monotonic()
        for _ in range(options.count):
            t0 = time.perf_counter()
            call()
            latencies.append(time.perf_counter() - t0)
        elapsed = time.monotonic() - started
        conn.close()

        latencies.sort()
        print(f"estimatesmartfee {options.target}: {options.count} calls in {elapsed:.2f} s = "
              f"{options.count / elapsed:.0f} calls/s; latency median {statistics.median(latencies) * 1000:.3f} ms, "
              f"p90 {latencies[int(len(latencies) * 0.9)] * 1000:.3f} ms, max {latencies[-1] * 1000:.3f} ms")
    finally:
        node.stop()
        if not options.tmpdir:
            shutil.rmtree(tmpdir, ignore_errors=True)


if __name__ == "__main__":
    main()
