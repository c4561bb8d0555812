#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The main job: starts tarnwickd on regtest in a fresh data directory, calls help, uptime and
getrpcinfo with the cookie's credentials, prints the replies, stops the node and checks that it
exited with status 0.

    main_job.py PATH_TO_TARNWICKD
"""

import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test", "functional"))

from test_framework.framework import port_base_for  # noqa: E402
from test_framework.test_node import TestNode  # noqa: E402


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    tmpdir = tempfile.mkdtemp(prefix="tarnwick_main_job_")
    node = TestNode(0, tmpdir, os.path.abspath(sys.argv[1]), port_base_for(os.getpid() % 1000))
    ok = False
    try:
        print(f"Starting {node.binary} -regtest in {node.datadir} (RPC port {node.rpc_port})", flush=True)
        node.start_and_wait()
        for method in ("help", "uptime", "getrpcinfo"):
            reply = node.rpc(method)
            print(f"\n$ {method}")
            print(reply if isinstance(reply, str) else json.dumps(reply, indent=2), flush=True)
        print("\n$ stop")
        print(node.stop(expected_status=0))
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
