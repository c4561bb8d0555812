#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""createwallet (and encryptwallet) of tarnwickd against a baseline build, side by side (not run by CI).

Two regtest nodes run at once, one per binary, each over a fresh data directory; they take turns, so
that each run of the one is paired with a run of the other under the same load of the machine:

- createwallet with the wallet's defaults (-keypool=1000);
- createwallet with a passphrase;
- encryptwallet of a wallet made just before.

Each figure is the median of --runs calls, timed from the request to the reply. The ratio is the new
build's median over the baseline's, and the median of the paired ratios. For each build, where one
default createwallet's time goes, from its debug log (-logtimemicros): the first-run set-up of the new
store (the keys, their look-ahead and the store's writes), the close of that store, its move to the
database file's name and the opening and verification of the file there (and the load of the stored
wallet, in a build that reads it back), and the top-up check and attachment to the chain.

    taskset -c 4,5 python3 contrib/bench_wallet_create.py --tarnwickd build-release/src/tarnwickd \\
        --baseline build-baseline/src/tarnwickd

Nodes run in a temporary directory removed at the end unless --tmpdir is given.
"""

import argparse
import os
import re
import shutil
import statistics
import sys
import tempfile
import time
from datetime import datetime

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test", "functional"))

from test_framework.framework import PORT_MIN  # noqa: E402
from test_framework.test_node import TestNode  # noqa: E402

STAMP = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z ")


def stamp(line):
    """The time of a debug log line written with -logtimemicros, in seconds."""
    found = STAMP.match(line)
    return datetime.fromisoformat(found.group(1)).timestamp() if found else None


def timed(call):
    start = time.monotonic()
    call()
    return time.monotonic() - start


def phases(node, name, offset):
    """Milliseconds of each step of the creation of wallet `name`, from its log lines written after
    offset; none when a line is missing."""
    marks = {}
    for line in node.debug_log()[offset:].splitlines():
        t = stamp(line)
        if t is None or f"[{name}]" not in line:
            continue
        if "Setting minversion to" in line:
            marks.setdefault("setup", t)
        elif "Setting spkMan to active" in line and "load" not in marks:
            # The set-up ends at the last activation before anything is read back.
            marks["setup_end"] = t
        elif "Last client version" in line:
            marks.setdefault("load", t)
        elif "Wallet completed loading" in line:
            marks["loaded"] = t
        elif "m_address_book.size()" in line:
            marks["end"] = t
    if not all(k in marks for k in ("setup", "setup_end", "loaded", "end")):
        return None
    reopened = marks.get("load", marks["loaded"])
    steps = {
        "first-run set-up (keys, look-ahead, writes)": marks["setup_end"] - marks["setup"],
        "then to the store ready (close, move, open, verify)": reopened - marks["setup_end"],
    }
    if "load" in marks:
        steps["load of the stored wallet"] = marks["loaded"] - marks["load"]
    steps["options, top-up check, attachment"] = marks["end"] - marks["loaded"]
    return steps


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tarnwickd", required=True)
    parser.add_argument("--baseline", required=True, help="the tarnwickd to compare with")
    parser.add_argument("--runs", type=int, default=6)
    parser.add_argument("--tmpdir")
    parser.add_argument("--portseed", type=int, default=os.getpid() % 1000)
    options = parser.parse_args()
    tmpdir = options.tmpdir or tempfile.mkdtemp(prefix="tw_bench_wallet_create_")
    os.makedirs(tmpdir, exist_ok=True)
    port_base = PORT_MIN + options.portseed * 20
    nodes = {
        "baseline": TestNode(0, tmpdir, os.path.abspath(options.baseline), port_base, ["-logtimemicros"], timeout=600),
        "new": TestNode(1, tmpdir, os.path.abspath(options.tarnwickd), port_base, ["-logtimemicros"], timeout=600),
    }
    try:
        for node in nodes.values():
            node.start_and_wait()
        kinds = {
            "createwallet": lambda node, name: node.rpc("createwallet", name),
            "createwallet with a passphrase": lambda node, name: node.rpc("createwallet", name, False, False, "bench pass"),
            "encryptwallet": None,
        }
        times = {kind: {label: [] for label in nodes} for kind in kinds}
        breakdown = {label: [] for label in nodes}
        for run in range(options.runs):
            # The order alternates, so that neither build always goes first.
            order = list(nodes) if run % 2 == 0 else list(reversed(list(nodes)))
            for label in order:
                node = nodes[label]
                name = f"w{run}"
                offset = len(node.debug_log())
                times["createwallet"][label].append(timed(lambda: kinds["createwallet"](node, name)))
                found = phases(node, name, offset)
                if found:
                    breakdown[label].append(found)
                times["createwallet with a passphrase"][label].append(
                    timed(lambda: kinds["createwallet with a passphrase"](node, f"p{run}")))
                node.rpc("createwallet", f"e{run}")
                times["encryptwallet"][label].append(
                    timed(lambda: node.rpc_as("encryptwallet", ["bench pass"], path=f"/wallet/e{run}")))
                for made in (name, f"p{run}", f"e{run}"):
                    node.rpc("unloadwallet", made)

        print(f"medians of {options.runs} paired runs (ms)")
        print(f"  {'':32s} {'baseline':>9s} {'new':>9s} {'ratio':>7s} {'paired':>7s}")
        for kind, by_label in times.items():
            base, new = statistics.median(by_label["baseline"]), statistics.median(by_label["new"])
            paired = statistics.median(n / b for n, b in zip(by_label["new"], by_label["baseline"]))
            print(f"  {kind:32s} {base * 1000:9.0f} {new * 1000:9.0f} {new / base:7.2f} {paired:7.2f}")
        for kind, by_label in times.items():
            for label, values in by_label.items():
                print(f"  {kind}, {label}: {', '.join(f'{v * 1000:.0f}' for v in values)}")
        for label, found in breakdown.items():
            if not found:
                continue
            print(f"\nwhere a createwallet of the {label} build goes (medians, ms, from its debug log)")
            for step in found[0]:
                print(f"  {step:52s} {statistics.median(b[step] for b in found) * 1000:7.0f}")
    finally:
        for node in nodes.values():
            node.kill()
        if not options.tmpdir:
            shutil.rmtree(tmpdir, ignore_errors=True)


if __name__ == "__main__":
    main()
