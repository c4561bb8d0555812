#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Index build rates of tarnwickd over prepared chains with transactions (not run by CI).

For a 10,000-block chain of all four work kinds in turn, and for one chain of each single work kind,
starts the daemon on a fresh copy with -txindex alone, -blockfilterindex=basic alone and both
together, and measures the time from the process start to each index's "is enabled at height" line,
with the daemon's CPU time at that moment. Prints blocks/s and MB/s (block bytes as stored, with
witness) per index and work kind, and checks that both together finish within 1.5 times the slower
one alone.

    taskset -c 6,7 python3 contrib/bench_index_build.py --tarnwickd build-dev/src/tarnwickd --cpus 6,7

The chains come from tarnwick-blockgen and are cached like the functional tests' prepared chain, so a
second run starts at once. Runs are repeated (--runs) and the median reported.
"""

import argparse
import datetime
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test", "functional"))

from test_framework.indexes import prepared_chain  # noqa: E402
from test_framework.test_node import TestNode, wait_until  # noqa: E402

CONFIGS = [("txindex", ["-txindex"], ["txindex"]),
           ("basic", ["-blockfilterindex=basic"], ["basic block filter index"]),
           ("both", ["-txindex", "-blockfilterindex=basic"], ["txindex", "basic block filter index"])]
KIND_NAMES = {"mix": "all four", "0": "blake2b", "1": "sha256d", "2": "fp8gym", "3": "poseidon2"}
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class PinnedNode(TestNode):
    """A node whose process runs under taskset on the given cores."""

    def __init__(self, *args, cpus=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.cpus = cpus

    def base_args(self):
        prefix = ["taskset", "-c", self.cpus] if self.cpus else []
        return prefix + super().base_args()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def log_time(log, text):
    """Time of the first debug-log line holding text (the node runs with -logtimemicros)."""
    for line in log.splitlines():
        if text in line:
            stamp = re.match(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z", line).group(1)
            return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%f").timestamp()
    raise RuntimeError(f"no '{text}' in the debug log")


def block_bytes(node, height):
    """Stored size (with witness) of the blocks from genesis to height."""
    total = 0
    for start in range(0, height + 1, 500):
        _, hashes = node.rpc_batch([{"method": "getblockhash", "params": [h], "id": h}
                                    for h in range(start, min(height + 1, start + 500))])
        _, blocks = node.rpc_batch([{"method": "getblock", "params": [r["result"], 1], "id": r["id"]} for r in hashes])
        total += sum(b["result"]["size"] for b in blocks)
    return total


def measure(args, chain, tmp, label, index_args, names, run):
    node = PinnedNode(run, tmp, os.path.abspath(args.tarnwickd), args.port_base, cpus=args.cpus, timeout=3600)
    shutil.rmtree(node.netdir, ignore_errors=True)
    chain.copy_to(node.datadir)
    started = time.monotonic()
    node.start(index_args + chain.mock_args() + ["-logtimemicros"])
    pid = node.process.pid
    found = {}
    try:
        def all_seen():
            node.check_running()
            log = node.debug_log()
            for name in names:
                if name not in found and f"{name} is enabled at height {chain.tip_height}" in log:
                    found[name] = (time.monotonic() - started, cpu_seconds(pid))
            return len(found) == len(names)

        wait_until(all_seen, 3600, f"{label} enabled")
        log = node.debug_log()
        for name in names:
            # The index's own build: from its first block to its "enabled" line.
            build = log_time(log, f"{name} is enabled at height") - log_time(log, f"Syncing {name} with block chain")
            found[name] = found[name] + (build,)
        node.wait_for_rpc()
        size = block_bytes(node, chain.tip_height) if run == 0 else None
        node.stop()
    finally:
        node.kill()
        shutil.rmtree(node.datadir, ignore_errors=True)
    return found, size


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tarnwickd", required=True)
    parser.add_argument("--blocks", type=int, default=10_000, help="blocks of the mixed chain")
    parser.add_argument("--kind-blocks", type=int, default=2_500,
                        help="blocks of each single-kind chain (0: none; transactions start above 100)")
    parser.add_argument("--txs", type=int, default=10, help="spends per block")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cpus", default="6,7", help="cores for the daemon (taskset -c)")
    parser.add_argument("--cache", default=tempfile.gettempdir(), help="directory of the prepared chains")
    parser.add_argument("--portseed", type=int, default=os.getpid() % 1000)
    args = parser.parse_args()
    args.port_base = 12000 + args.portseed * 20

    chains = [("mix", args.blocks)] + ([(k, args.kind_blocks) for k in "0123"] if args.kind_blocks else [])
    tmp = tempfile.mkdtemp(prefix="tw_bench_index_")
    rows = []
    verdicts = []
    try:
        for kinds, count in chains:
            began = time.monotonic()
            chain = prepared_chain(args.tarnwickd, count, args.cache, txs=args.txs, kinds=kinds)
            print(f"chain {KIND_NAMES[kinds]}: {count} blocks ready in {time.monotonic() - began:.0f} s", flush=True)
            size = None
            results = {}
            for run in range(args.runs):
                for label, index_args, names in CONFIGS:
                    found, got_size = measure(args, chain, tmp, label, index_args, names, run)
                    size = size or got_size
                    for name, values in found.items():
                        results.setdefault((label, name), []).append(values)
            megabytes = size / 1e6
            finish = {}
            for (label, name), values in results.items():
                wall = statistics.median(v[0] for v in values)
                cpu = statistics.median(v[1] for v in values)
                build = statistics.median(v[2] for v in values)
                finish[label] = max(finish.get(label, 0), wall)
                rows.append((KIND_NAMES[kinds], count, megabytes, label, name, wall, cpu, build))
            limit = 1.5 * max(finish["txindex"], finish["basic"])
            verdicts.append((KIND_NAMES[kinds], finish["both"], limit, finish["both"] <= limit))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print()
    print(f"{'work kind':<10} {'blocks':>6} {'MB':>7} {'run':<7} {'index':<25} {'start s':>7} {'cpu s':>7} "
          f"{'build s':>7} {'blocks/s':>9} {'MB/s':>7}")
    for kind, count, mb, label, name, wall, cpu, build in rows:
        print(f"{kind:<10} {count:>6} {mb:>7.2f} {label:<7} {name:<25} {wall:>7.2f} {cpu:>7.2f} "
              f"{build:>7.2f} {count / build:>9.0f} {mb / build:>7.2f}")
    print()
    print("start s: from the process start (block index load included) to the index's \"enabled\" line;")
    print("cpu s: the daemon's user + system time at that line; build s: from the index's first block to")
    print("that line (debug-log times), which blocks/s and MB/s divide by. MB: stored block bytes with")
    print(f"witness. Medians of {args.runs} runs; daemon on cores {args.cpus}.")
    failed = False
    for kind, both, limit, ok in verdicts:
        print(f"{kind}: both together {both:.2f} s from start, limit 1.5 x slower alone = {limit:.2f} s: "
              f"{'ok' if ok else 'OVER'}")
        failed |= not ok
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
