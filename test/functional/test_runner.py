#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Runs the functional tests in parallel, each with a time limit, its own directory and ports.

    test_runner.py [--jobs N] [--timeout S] [--tarnwickd PATH] [--tmpdir DIR] [TEST ...]

Without TEST names every script in this directory named feature_*.py, rpc_*.py, interface_*.py,
p2p_*.py or wallet_*.py runs. A failed test's output is printed and its directory kept; a passed test's
directory is removed. The exit status is 0 only when every test passed.
"""

import argparse
import concurrent.futures
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from test_framework.framework import PORT_SEEDS, default_binary  # noqa: E402

# Each test claims its port range itself, the first free one from the seed it is given (see
# claim_port_seed); a runner starts at an offset taken from its process id so that runners side by
# side seldom have to step over each other's ranges.


def discover(names):
    if names:
        return [n if n.endswith(".py") else n + ".py" for n in names]
    found = []
    for pattern in ("feature_*.py", "rpc_*.py", "interface_*.py", "p2p_*.py", "wallet_*.py"):
        found += [os.path.basename(p) for p in glob.glob(os.path.join(HERE, pattern))]
    return sorted(found)


def run_one(script, index, seed_base, options, root):
    tmpdir = os.path.join(root, script[:-3])
    cmd = [sys.executable, os.path.join(HERE, script), f"--tmpdir={tmpdir}",
           f"--portseed={seed_base + index}", f"--tarnwickd={options.tarnwickd}"]
    start = time.monotonic()
    # Each test leads a process group of its own with its nodes, so that none of them outlives it: a
    # node left behind by a test that timed out or crashed would keep its ports and cores, and fail or
    # slow the tests after it. The output goes to a file so that the test can be waited for with
    # wait4, which also gives its CPU time, its nodes' included (they are its children).
    with tempfile.TemporaryFile(mode="w+", encoding="utf-8", errors="replace") as out:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                text=True, start_new_session=True)
        timed_out = threading.Event()

        def on_timeout():
            timed_out.set()
            end_group(proc.pid)

        timer = threading.Timer(options.timeout, on_timeout)
        timer.start()
        _, wait_status, usage = os.wait4(proc.pid, 0)
        timer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(wait_status)
        status = "timeout" if timed_out.is_set() else proc.returncode
        end_group(proc.pid)
        out.seek(0)
        output = out.read()
    return script, status, output, time.monotonic() - start, usage.ru_utime + usage.ru_stime, tmpdir


def end_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tests", nargs="*")
    parser.add_argument("--jobs", "-j", type=int, default=max(1, len(os.sched_getaffinity(0))))
    # Only a hang should reach it: the longest tests take close to 300 s under the sanitizers at two
    # tests per core, as the test script runs them.
    parser.add_argument("--timeout", type=float, default=600, help="seconds each test may take")
    parser.add_argument("--tarnwickd", default=default_binary())
    parser.add_argument("--tmpdir", help="root of the tests' directories (default: a new temporary one)")
    options = parser.parse_args()
    options.tarnwickd = os.path.abspath(options.tarnwickd)
    if not os.access(options.tarnwickd, os.X_OK):
        print(f"no daemon at {options.tarnwickd}", file=sys.stderr)
        return 1

    tests = discover(options.tests)
    if not tests:
        print("no tests found", file=sys.stderr)
        return 1
    root = options.tmpdir or tempfile.mkdtemp(prefix="tw_functional_")
    os.makedirs(root, exist_ok=True)
    seed_base = (os.getpid() * 7) % PORT_SEEDS

    print(f"Running {len(tests)} tests, {options.jobs} at a time, with {options.tarnwickd}", flush=True)
    failed = []
    passed = 0
    total_cpu = 0.0
    with concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs) as pool:
        futures = [pool.submit(run_one, t, i, seed_base, options, root) for i, t in enumerate(tests)]
        for future in concurrent.futures.as_completed(futures):
            script, status, output, seconds, cpu, tmpdir = future.result()
            total_cpu += cpu
            if status == 0:
                passed += 1
                print(f"  passed  {script} ({seconds:.1f} s, {cpu:.1f} s CPU)", flush=True)
                shutil.rmtree(tmpdir, ignore_errors=True)
            else:
                failed.append(script)
                print(f"  FAILED  {script} ({seconds:.1f} s, status {status}); kept {tmpdir}", flush=True)
                print(output, flush=True)
    if not failed and not options.tmpdir:
        shutil.rmtree(root, ignore_errors=True)
    print(f"{passed} passed, {len(failed)} failed, {total_cpu:.1f} s CPU", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
