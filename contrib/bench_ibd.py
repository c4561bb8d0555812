#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Initial block download over loopback, against the same node's -reindex of the same blocks, each
held against the lower bound that the work of the blocks sets.

A source node holds a generated chain of all four work kinds (tarnwick-blockgen, mined into its data
directory with recent times, so that the syncing node leaves initial download at the end; the coinbases
pay a key of the harness's signer). The last --tx-blocks blocks are mined by the source itself, each
over --txs-per-block transactions the signer made, spending mature coinbases of the chain. A fresh node
connects to it and downloads the chain: the time from its start to its tip reaching the source's is the
download time. The syncing node is then restarted with -reindex over the blocks it stored, and the time
to the same tip is the reindex time.

The lower bound, printed in the same run:
- the work: each kind's proof-of-work check on one core (bench_tarnwick, PowBatchCheck on one
  thread), one check per block, spread over the cores this process may use (the nodes inherit them);
- plus the non-work cost per block, measured on the blake2b and sha256d blocks, whose work is
  negligible: for the download, the time between the tip update of such a block and the one before
  it; for the reindex, the same while the blocks are connected, plus the import time per block of a
  reindex of a chain of those two kinds only (the import's own "Loaded ... blocks ... in ...ms" lines).
  The bound takes the means (waits for the validation listeners included); the medians are printed
  beside them.
The download and reindex times are printed as ratios to their bounds, with the digests per block that
each node reports at shutdown (nodes that report them), and so is the CPU time the source node spent
while the chain was downloaded from it: what serving the blocks cost (it has read none of them before).
With --download-only the reindex is left out, and --serve-runs repeats the download, each time by a
fresh syncing node from a fresh copy of the source as it stood after mining (restarted, so that it has
read none of the blocks it serves), alternating run by run with the source program of --compare when
given: the serving cost of two builds side by side, as medians and pair ratios. With --at-once the two
source programs serve at the same time instead, on the same cores (--serve-cpus), each its own syncing
node, so that the changes of a core's speed fall on both alike. The syncing node's
program (--sync-tarnwickd, by default --tarnwickd) stays the same throughout, since the source's CPU
time follows its pace and its requests.

    contrib/bench_ibd.py --tarnwickd build-dev/src/tarnwickd [--blocks 4000] [--tx-blocks 0]
                         [--txs-per-block 2] [--bench build-dev/src/bench/bench_tarnwick]
                         [--checkblockindex] [--download-only [--serve-runs N] [--compare BINARY]]
                         [--at-once [--serve-cpus N]] [--sync-tarnwickd BINARY] [--tmpdir DIR]

Not a test: it prints figures and exits 0 unless a node fails. Run it pinned, e.g.
`taskset -c 4-7 contrib/bench_ibd.py ...`. The nodes run with -checkblockindex=0 (a debug check that
walks the whole block index after every block) unless --checkblockindex keeps the regtest default.
"""

import argparse
import datetime
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test", "functional"))

from test_framework.blockgen import DEFAULT_SPACING, write_datadir  # noqa: E402
from test_framework.framework import PORT_MIN  # noqa: E402
from test_framework.signer import Key, coinbase_output, create_spend  # noqa: E402
from test_framework.test_node import TestNode, wait_until  # noqa: E402

KINDS = ["blake2b", "sha256d", "fp8gym", "poseidon2"]
CHEAP_KINDS = (0, 1)
FEE = 10_000
BENCH_HEADERS = 2000

TIP_LINE = re.compile(r"^(\S+)Z .*UpdateTip: new best=[0-9a-f]{64} height=(\d+) version=0x([0-9a-f]{8}) ", re.M)
COUNTS = re.compile(r"Proof-of-work checks: (\d+) digests computed \(blake2b (\d+), sha256d (\d+), fp8gym (\d+), "
                    r"poseidon2 (\d+)\), (\d+) answered from memory")


def wait_for_height(node, height, timeout):
    wait_until(lambda: int(node.rpc("getblockcount")) >= height, timeout, f"node{node.index} at height {height}")


def cpu_seconds(pid):
    """The CPU time of a process's threads so far, in seconds, to the nanosecond (the scheduler's
    account of each thread; the process's tick count is too coarse for the cost of serving). A thread
    that ended between two readings drops out of the second: the nodes' threads live as long as they."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat", encoding="ascii") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total / 1e9


def chain_bytes(node, blocks):
    """The serialized size of the blocks above genesis (block files are allocated ahead, so their
    sizes say nothing)."""
    return sum(int(node.rpc("getblock", node.rpc("getblockhash", h), 1)["size"]) for h in range(1, blocks + 1))


def mine_with_transactions(source, key, tx_blocks, txs_per_block):
    """Mines tx_blocks blocks on the source, each over txs_per_block signed spends of the oldest
    unspent coinbases (mature: the chain below is far longer than 100 blocks). The regtest subsidy
    halves every 150 blocks: coinbases too small to pay the fee are passed over."""
    next_coinbase = 1
    for i in range(tx_blocks):
        for _ in range(txs_per_block):
            while True:
                txid, n, value = coinbase_output(source, next_coinbase)
                next_coinbase += 1
                if value > 2 * FEE:
                    break
            tx = create_spend(key, [(txid, n, value)], [(value - FEE, key.script)])
            source.rpc("sendrawtransaction", tx.serialize().hex())
        source.generate(1, kind=KINDS[i % len(KINDS)], address=key.address)


def work_seconds_per_kind(bench):
    """Each kind's proof-of-work check on one core, in seconds per header."""
    out = subprocess.run([bench, f"--benchmark_filter=^PowBatchCheck/kind:[0-3]/headers:{BENCH_HEADERS}/threads:1/",
                          "--benchmark_format=json"], capture_output=True, text=True, check=True).stdout
    seconds = {}
    for entry in json.loads(out)["benchmarks"]:
        kind = int(re.search(r"kind:(\d)", entry["name"]).group(1))
        seconds[kind] = 1.0 / float(entry["headers_per_second"])
    missing = [KINDS[k] for k in range(4) if k not in seconds]
    if missing:
        raise RuntimeError(f"{bench} measured no proof-of-work check for {missing}")
    return seconds


def log_time(stamp):
    return datetime.datetime.fromisoformat(stamp).timestamp()


def tip_updates(text):
    """(time, height, kind) of each tip update in a log with microsecond times."""
    return [(log_time(m.group(1)), int(m.group(2)), (int(m.group(3), 16) >> 8) & 3) for m in TIP_LINE.finditer(text)]


def cheap_intervals(updates):
    """(mean, median) time between a tip update and the one before it, over blocks of the cheap kinds.
    The gap after the genesis block is left out: it spans the header synchronisation of a download and
    the whole import of a reindex, not the connection of one block."""
    gaps = [b[0] - a[0] for a, b in zip(updates, updates[1:]) if a[1] > 0 and b[1] == a[1] + 1 and b[2] in CHEAP_KINDS]
    if not gaps:
        raise RuntimeError("no tip updates of the cheap kinds in the log")
    return statistics.mean(gaps), statistics.median(gaps)


def import_seconds(text):
    """(blocks, seconds) of the import, from its "Loaded %i blocks from external file in %dms" lines."""
    found = [(int(n), int(ms)) for n, ms in re.findall(r"Loaded (\d+) blocks from external file in (\d+)ms", text)]
    return sum(n for n, _ in found), sum(ms for _, ms in found) / 1e3


def digests_per_block(text, blocks):
    """The digests per block a node reported at shutdown, or None for a node that reports none."""
    found = COUNTS.findall(text)
    return int(found[-1][0]) / blocks if found else None


def fmt_digests(value):
    return "not reported" if value is None else f"{value:.2f}"


def serve_once(source, sync, blocks, timeout):
    """(download seconds, source CPU seconds) of one download from the (stopped) source by the
    (stopped) syncing node, whose data directory is emptied first."""
    shutil.rmtree(sync.datadir)
    os.makedirs(sync.datadir)
    source.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{source.p2p_port}"])
    t0 = time.monotonic()
    cpu = cpu_seconds(source.process.pid)
    sync.start_and_wait([f"-connect=127.0.0.1:{source.p2p_port}"])
    wait_for_height(sync, blocks, timeout)
    download = time.monotonic() - t0
    cpu = cpu_seconds(source.process.pid) - cpu
    sync.stop()
    source.stop()
    return download, cpu


def serve_side_by_side(args, source, sync, tmpdir):
    """The serving runs: each source program in turn (the order alternating from pair to pair), each
    run from a fresh copy of the (stopped) source's data directory as it stood after mining."""
    pristine = os.path.join(tmpdir, "source-after-mining")
    shutil.copytree(source.datadir, pristine)
    programs = [("this", args.tarnwickd)] + ([("compare", args.compare)] if args.compare else [])
    per_block = {label: [] for label, _ in programs}
    for run in range(args.serve_runs):
        for label, program in (programs if run % 2 == 0 else programs[::-1]):
            shutil.rmtree(source.datadir)
            shutil.copytree(pristine, source.datadir)
            source.binary = program
            download, cpu = serve_once(source, sync, args.blocks, args.timeout)
            per_block[label].append(cpu * 1e6 / args.blocks)
            print(f"serving run {run + 1}, {label}: download {download:.2f} s, source CPU {cpu:.3f} s, "
                  f"{per_block[label][-1]:.1f} us per block")
    report_serving(args, per_block, programs)


def serve_at_once(args, source, sync, tmpdir, port_base, node_args):
    """The serving runs of --at-once: the two source programs serve at the same time, each its own
    fresh syncing node from its own fresh copy of the source, the two sources on the same --serve-cpus
    cores and the syncing nodes on the rest. Each source's CPU time runs from the start of the
    downloads to the moment its syncing node reaches the tip. A core's changes of speed then fall on
    both programs of a pair alike; which download starts first alternates from pair to pair."""
    pristine = os.path.join(tmpdir, "source-after-mining")
    shutil.copytree(source.datadir, pristine)
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) <= args.serve_cpus:
        raise RuntimeError(f"--at-once needs more than the {args.serve_cpus} serving cores of the {len(cpus)} this process may use")
    serve_cpus, sync_cpus = set(cpus[:args.serve_cpus]), set(cpus[args.serve_cpus:])
    other_source = TestNode(3, tmpdir, args.compare, port_base, node_args, timeout=args.timeout)
    other_sync = TestNode(4, tmpdir, sync.binary, port_base, node_args, timeout=args.timeout)
    pairs = [("this", source, sync), ("compare", other_source, other_sync)]
    per_block = {"this": [], "compare": []}
    try:
        for run in range(args.serve_runs):
            order = pairs if run % 2 == 0 else pairs[::-1]
            for label, src, snk in order:
                shutil.rmtree(src.datadir)
                shutil.copytree(pristine, src.datadir)
                shutil.rmtree(snk.datadir)
                os.makedirs(snk.datadir)
                src.binary = args.tarnwickd if label == "this" else args.compare
                src.start(["-listen=1", f"-bind=127.0.0.1:{src.p2p_port}"], preexec_fn=lambda: os.sched_setaffinity(0, serve_cpus))
            for _, src, _ in order:
                src.wait_for_rpc()
            start_cpu = {label: cpu_seconds(src.process.pid) for label, src, _ in order}
            for _, src, snk in order:
                snk.start([f"-connect=127.0.0.1:{src.p2p_port}"], preexec_fn=lambda: os.sched_setaffinity(0, sync_cpus))
            for _, _, snk in order:
                snk.wait_for_rpc()
            cpu = {}
            deadline = time.monotonic() + args.timeout
            while len(cpu) < len(order):
                for label, src, snk in order:
                    if label not in cpu and int(snk.rpc("getblockcount")) >= args.blocks:
                        cpu[label] = cpu_seconds(src.process.pid) - start_cpu[label]
                if time.monotonic() > deadline:
                    raise RuntimeError(f"the downloads did not reach height {args.blocks} within {args.timeout:.0f} s")
                time.sleep(0.01)
            for label, src, snk in order:
                snk.stop()
                src.stop()
                per_block[label].append(cpu[label] * 1e6 / args.blocks)
            print(f"serving run {run + 1} (at once, {order[0][0]} first): source CPU per block this {per_block['this'][-1]:.1f} us, "
                  f"compare {per_block['compare'][-1]:.1f} us, ratio {per_block['this'][-1] / per_block['compare'][-1]:.4f}")
    finally:
        for node in (other_source, other_sync):
            node.kill()
    report_serving(args, per_block, [("this", args.tarnwickd), ("compare", args.compare)])


def report_serving(args, per_block, programs):
    for label, program in programs:
        print(f"source CPU per block, {label} ({program}): median {statistics.median(per_block[label]):.1f} us of "
              + ", ".join(f"{v:.1f}" for v in per_block[label]))
    if args.compare:
        ratios = [a / b for a, b in zip(per_block["this"], per_block["compare"])]
        geomean = statistics.geometric_mean(ratios)
        print(f"this / compare: median {statistics.median(ratios):.4f}, geometric mean {geomean:.4f} of the pairs' "
              + ", ".join(f"{r:.3f}" for r in ratios)
              + f"; ratio of the medians {statistics.median(per_block['this']) / statistics.median(per_block['compare']):.4f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tarnwickd", required=True)
    parser.add_argument("--bench", help="bench_tarnwick (default: bench/bench_tarnwick beside tarnwickd)")
    parser.add_argument("--blocks", type=int, default=10000)
    parser.add_argument("--tx-blocks", type=int, default=1000, help="blocks at the top that carry transactions")
    parser.add_argument("--txs-per-block", type=int, default=2)
    parser.add_argument("--cheap-blocks", type=int, default=2000,
                        help="length of the blake2b/sha256d chain whose reindex measures the import's non-work cost")
    parser.add_argument("--checkblockindex", action="store_true", help="keep regtest's default -checkblockindex")
    parser.add_argument("--download-only", action="store_true", help="measure the download alone, not the reindex")
    parser.add_argument("--sync-tarnwickd", help="the syncing node's program (default: --tarnwickd)")
    parser.add_argument("--serve-runs", type=int, default=1, help="with --download-only: downloads per source program")
    parser.add_argument("--compare", help="with --download-only: a second source program, run in turn with --tarnwickd")
    parser.add_argument("--at-once", action="store_true",
                        help="with --compare: the two source programs serve at the same time, on the same cores")
    parser.add_argument("--serve-cpus", type=int, default=1, help="with --at-once: the cores the two sources share")
    parser.add_argument("--tmpdir")
    parser.add_argument("--portseed", type=int, default=900)
    parser.add_argument("--timeout", type=float, default=3600)
    args = parser.parse_args()
    if args.at_once and not (args.compare and args.download_only):
        parser.error("--at-once needs --download-only and --compare")
    bench = args.bench or os.path.join(os.path.dirname(os.path.abspath(args.tarnwickd)), "bench", "bench_tarnwick")
    cores = len(os.sched_getaffinity(0))

    tmpdir = args.tmpdir or tempfile.mkdtemp(prefix="tw_bench_ibd_")
    port_base = PORT_MIN + args.portseed * 20
    node_args = ["-maxsigcachesize=1", "-logtimemicros"] + ([] if args.checkblockindex else ["-checkblockindex=0"])
    source = TestNode(0, tmpdir, args.tarnwickd, port_base, node_args, timeout=args.timeout)
    sync = TestNode(1, tmpdir, args.sync_tarnwickd or args.tarnwickd, port_base, node_args, timeout=args.timeout)
    cheap = TestNode(2, tmpdir, args.tarnwickd, port_base, node_args, timeout=args.timeout)
    try:
        work = work_seconds_per_kind(bench)
        key = Key.from_seed("bench_ibd")
        base_blocks = args.blocks - args.tx_blocks
        assert base_blocks > 100 + args.tx_blocks * args.txs_per_block, "too few blocks for mature coinbases"
        start_time = int(time.time()) - args.blocks * DEFAULT_SPACING
        t0 = time.monotonic()
        chain = write_datadir(args.tarnwickd, source.datadir, base_blocks, kinds="mix", start_time=start_time,
                              payout=key.script.hex(), timeout=args.timeout)
        print(f"generated {base_blocks} blocks in {time.monotonic() - t0:.1f} s")
        source.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{source.p2p_port}"])
        assert source.rpc("getbestblockhash") == chain.tip_hash
        t0 = time.monotonic()
        mine_with_transactions(source, key, args.tx_blocks, args.txs_per_block)
        assert int(source.rpc("getblockcount")) == args.blocks
        tip = source.rpc("getbestblockhash")
        print(f"mined {args.tx_blocks} blocks of {args.txs_per_block} signed transactions each in "
              f"{time.monotonic() - t0:.1f} s")
        # The generator's "mix" gives height h the kind h % 4; the source mined the rest in turns.
        kinds = [h % 4 for h in range(1, base_blocks + 1)] + [i % 4 for i in range(args.tx_blocks)]
        work_bound = sum(work[k] for k in kinds) / cores

        t0 = time.monotonic()
        source_cpu = cpu_seconds(source.process.pid)
        sync.start_and_wait([f"-connect=127.0.0.1:{source.p2p_port}"])
        wait_for_height(sync, args.blocks, args.timeout)
        download = time.monotonic() - t0
        source_cpu = cpu_seconds(source.process.pid) - source_cpu
        assert sync.rpc("getbestblockhash") == tip
        sync.stop()
        # Read only now: the blocks the source served were read for the first time when it served them.
        size = chain_bytes(source, args.blocks)
        source.stop()
        text = sync.debug_log()
        download_mean, download_median = cheap_intervals(tip_updates(text))
        download_digests = digests_per_block(text, args.blocks)
        download_bound = work_bound + args.blocks * download_mean
        served = (f"source CPU while serving: {source_cpu:.3f} s, {source_cpu * 1e6 / args.blocks:.1f} us per block, "
                  f"{source_cpu / download:.3f} s per second of download ({cores} cores)")
        if args.download_only:
            print(f"chain: {args.blocks} blocks, {size / 1e6:.1f} MB, {cores} cores")
            print(f"download: {download:.2f} s, {args.blocks / download:.0f} blocks/s, {download / download_bound:.2f} x the bound")
            print(served)
            if args.at_once:
                serve_at_once(args, source, sync, tmpdir, port_base, node_args)
            elif args.serve_runs > 1 or args.compare:
                serve_side_by_side(args, source, sync, tmpdir)
            return 0

        offset = len(sync.debug_log())
        t0 = time.monotonic()
        sync.start_and_wait(["-reindex", "-connect=0"])
        wait_for_height(sync, args.blocks, args.timeout)
        reindex = time.monotonic() - t0
        assert sync.rpc("getbestblockhash") == tip
        sync.stop()
        text = sync.debug_log()[offset:]
        connect_mean, connect_median = cheap_intervals(tip_updates(text))
        reindex_digests = digests_per_block(text, args.blocks)

        # The import's own cost per block, where the work is negligible.
        write_datadir(args.tarnwickd, cheap.datadir, args.cheap_blocks, kinds="01", start_time=start_time, timeout=args.timeout)
        cheap.start_and_wait(["-reindex", "-connect=0"])
        wait_for_height(cheap, args.cheap_blocks, args.timeout)
        cheap.stop()
        imported, seconds = import_seconds(cheap.debug_log())
        import_per_block = seconds / imported

        reindex_bound = work_bound + args.blocks * (connect_mean + import_per_block)
        print(f"chain: {args.blocks} blocks, {size / 1e6:.1f} MB, {cores} cores")
        print("proof-of-work check on one core: " + ", ".join(f"{KINDS[k]} {work[k] * 1e3:.3f} ms" for k in range(4)))
        print(f"work: {work_bound * 1e3 / args.blocks:.3f} ms per block on {cores} cores, {work_bound:.2f} s in all")
        print(f"non-work per block of the {KINDS[CHEAP_KINDS[0]]} and {KINDS[CHEAP_KINDS[1]]} blocks, mean (median): "
              f"download {download_mean * 1e3:.3f} ({download_median * 1e3:.3f}) ms; "
              f"reindex {(connect_mean + import_per_block) * 1e3:.3f} ({(connect_median + import_per_block) * 1e3:.3f}) ms = "
              f"connect {connect_mean * 1e3:.3f} ({connect_median * 1e3:.3f}) ms + import {import_per_block * 1e3:.3f} ms")
        print(f"lower bound: download {download_bound:.2f} s, reindex {reindex_bound:.2f} s")
        print(f"download: {download:.2f} s, {args.blocks / download:.0f} blocks/s, {size / 1e6 / download:.2f} MB/s, "
              f"{download / download_bound:.2f} x the bound (aim: at most 1.5); digests per block {fmt_digests(download_digests)}")
        print(f"reindex:  {reindex:.2f} s, {args.blocks / reindex:.0f} blocks/s, "
              f"{reindex / reindex_bound:.2f} x the bound (aim: at most 2); digests per block {fmt_digests(reindex_digests)}")
        print(f"download / reindex: {download / reindex:.2f}")
        print(served)
    finally:
        for node in (source, sync, cheap):
            node.kill()
        if not args.tmpdir:
            shutil.rmtree(tmpdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
