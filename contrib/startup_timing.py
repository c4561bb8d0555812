#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Start-up time of tarnwickd until JSON-RPC answers, with a split of each start by debug-log timestamps.

Measures a regtest node holding only genesis and one holding a generated chain (blocks of every work
kind, from tarnwick-blockgen), restarting each node --runs times and reporting the median of every
figure. A start is timed from the process launch to the first successful getrpcinfo (the RPC warm-up
over); the debug log (-logtimemicros) splits it into the phases below, one of which is the block
index load whose cost is mostly the batch proof-of-work re-check of every stored header.

    contrib/startup_timing.py --tarnwickd build/src/tarnwickd [--blocks 10000] [--runs 5]
                              [--chain-file FILE] [--tmpdir DIR]

--chain-file keeps the generated -loadblock file between invocations (it is generated when missing).
Not a test: it prints figures and exits 0 unless a node fails.
"""

import argparse
import datetime
import http.client
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test", "functional"))

from test_framework.blockgen import generate_blocks  # noqa: E402
from test_framework.framework import PORT_MIN  # noqa: E402
from test_framework.test_node import RPCError, TestNode  # noqa: E402

# Marks in the debug log, in the order start-up writes them; each phase runs from one mark to the next.
MARKS = [
    ("launch", None),
    ("chainstate stage", "Cache configuration:"),
    ("block index load", "init message: Loading block index…"),
    ("index read + batch PoW re-check", "Setting nMinimumChainWork="),
    ("coins and verification", "LoadBlockIndexDB: last block file"),
    ("tip wait", "Block index and chainstate loaded"),
    ("network and completion", "nBestHeight = "),
    ("done", "init message: Done loading"),
]
POW_PHASE = "index read + batch PoW re-check"
STAMP = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?)Z ")


def parse_stamp(line):
    m = STAMP.match(line)
    if not m:
        return None
    text = m.group(1)
    fmt = "%Y-%m-%dT%H:%M:%S.%f" if "." in text else "%Y-%m-%dT%H:%M:%S"
    return datetime.datetime.strptime(text, fmt).replace(tzinfo=datetime.timezone.utc).timestamp()


def wait_rpc_ready(node, timeout=10):
    """Polls closely until the started node answers outside its RPC warm-up."""
    while True:
        node.check_running()
        try:
            if os.path.exists(node.cookie_path):
                node.rpc("getrpcinfo", timeout=timeout)
                return
        except RPCError as e:
            if e.code != -28:
                raise
        except (ConnectionError, http.client.HTTPException, OSError):
            pass
        time.sleep(0.002)


def timed_start(node):
    """One start: (seconds to RPC ready, {phase: seconds}) from the launch and the run's debug log."""
    offset = len(node.debug_log())
    launch = time.time()
    start = time.monotonic()
    node.start(["-logtimemicros"])
    wait_rpc_ready(node)
    ready = time.monotonic() - start
    node.stop()

    stamps = {"launch": launch}
    for line in node.debug_log()[offset:].splitlines():
        for name, text in MARKS[1:]:
            if name not in stamps and text in line:
                stamps[name] = parse_stamp(line)
    phases = {}
    names = [name for name, _ in MARKS]
    for first, second in zip(names, names[1:]):
        if first in stamps and second in stamps:
            phases[first] = stamps[second] - stamps[first]
    return ready, phases


def measure(label, node, runs):
    readies = []
    per_phase = {}
    for _ in range(runs):
        ready, phases = timed_start(node)
        readies.append(ready)
        for name, seconds in phases.items():
            per_phase.setdefault(name, []).append(seconds)
    ready = statistics.median(readies)
    pow_recheck = statistics.median(per_phase.get(POW_PHASE, [0.0]))
    print(f"\n{label}: start to RPC ready, median of {runs}: {ready * 1000:.0f} ms "
          f"(runs: {', '.join(f'{r * 1000:.0f}' for r in readies)} ms)")
    for name, _ in MARKS[:-1]:
        if name in per_phase:
            print(f"  {name:34s} {statistics.median(per_phase[name]) * 1000:8.1f} ms")
    print(f"  beyond the batch PoW re-check: {(ready - pow_recheck) * 1000:.0f} ms")
    return ready, pow_recheck


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tarnwickd", required=True)
    parser.add_argument("--blocks", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--chain-file")
    parser.add_argument("--tmpdir")
    parser.add_argument("--portseed", type=int, default=os.getpid() % 1000)
    options = parser.parse_args()
    daemon = os.path.abspath(options.tarnwickd)
    tmpdir = options.tmpdir or tempfile.mkdtemp(prefix="tw_startup_timing_")
    os.makedirs(tmpdir, exist_ok=True)
    port_base = PORT_MIN + options.portseed * 20
    try:
        empty = TestNode(0, tmpdir, daemon, port_base)
        empty.start_and_wait()
        empty.stop()
        measure("empty (genesis only)", empty, options.runs)

        chain_file = options.chain_file or os.path.join(tmpdir, "chain.dat")
        if not os.path.exists(chain_file):
            began = time.monotonic()
            generate_blocks(daemon, chain_file, options.blocks)
            print(f"\ngenerated {options.blocks} blocks in {time.monotonic() - began:.0f} s")
        full = TestNode(1, tmpdir, daemon, port_base)
        status, _, err = full.run_to_exit([f"-loadblock={chain_file}", "-stopafterblockimport"], timeout=3600)
        if status != 0:
            raise RuntimeError(f"import failed ({status}): {err}")
        measure(f"{options.blocks} blocks of every kind", full, options.runs)
    finally:
        if not options.tmpdir:
            shutil.rmtree(tmpdir, ignore_errors=True)


if __name__ == "__main__":
    main()
