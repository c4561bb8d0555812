#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The main job: starts tarnwickd on regtest in a fresh data directory, shows it serving through
tarnwick-cli (-rpcwait uptime, getrpcinfo, the -getinfo dashboard; the cookie's credentials), stops it with
`tarnwick-cli stop` and checks that both programs exited with status 0.

    main_job.py PATH_TO_TARNWICKD [PATH_TO_TARNWICK_CLI]

The client defaults to the tarnwick-cli beside the daemon.
"""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test", "functional"))

from test_framework.framework import port_base_for  # noqa: E402
from test_framework.test_node import TestNode  # noqa: E402


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    if len(sys.argv) == 3:
        os.environ["TARNWICKCLI"] = os.path.abspath(sys.argv[2])
    tmpdir = tempfile.mkdtemp(prefix="tarnwick_main_job_")
    node = TestNode(0, tmpdir, os.path.abspath(sys.argv[1]), port_base_for(os.getpid() % 1000))
    ok = False
    try:
        print(f"Starting {node.binary} -regtest in {node.datadir} (RPC port {node.rpc_port})", flush=True)
        node.start()
        for args in (("-rpcwait", "uptime"), ("getrpcinfo",), ("-getinfo",), ("stop",)):
            print(f"\n$ tarnwick-cli {' '.join(args)}", flush=True)
            out, err, status = node.cli(*args)
            sys.stdout.write(out)
            sys.stderr.write(err)
            if status != 0:
                raise RuntimeError(f"tarnwick-cli {' '.join(args)} exited with status {status}")
        node.wait_for_exit(0)
        print("tarnwickd exited with status 0", flush=True)
        ok = True
    finally:
        if not ok:
            node.kill()
            print(f"Failed; the node's files are kept in {tmpdir}", file=sys.stderr)
    shutil.rmtree(tmpdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
