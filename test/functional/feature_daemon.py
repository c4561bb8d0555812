#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Background starts: -daemon returns at once, -daemonwait reports the start-up's outcome."""

import os

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import process_alive, processes_using, wait_until


class DaemonTest(TarnwickTestFramework):
    def wait_detached_gone(self, node):
        wait_until(lambda: not processes_using(node.datadir), what="the detached node to end")

    def run_test(self):
        node = self.nodes[0]

        self.log("-daemon: the parent says it starts and exits 0; the child serves")
        status, out, err = node.run_to_exit(["-daemon"])
        assert (status, out, err) == (0, "Tarnwick starting\n", ""), (status, out, err)
        wait_until(lambda: os.path.exists(node.pid_path), what="the child's pid file")
        with open(node.pid_path, encoding="ascii") as f:
            child = int(f.read())
        wait_until(lambda: os.path.exists(node.cookie_path), what="the child's cookie")
        wait_until(lambda: self.try_uptime(node), what="the child's RPC")
        assert node.rpc("stop") == "Tarnwick stopping"
        wait_until(lambda: not process_alive(child), what="the child to end")
        assert "Shutdown: done" in node.debug_log()
        assert not os.path.exists(node.pid_path)

        self.log("-daemonwait: the parent waits for a successful start-up")
        status, out, err = node.run_to_exit(["-daemonwait"])
        assert (status, out, err) == (0, "Tarnwick starting\n", ""), (status, out, err)
        # Start-up has finished: RPC answers without a warm-up wait.
        assert node.rpc("uptime") >= 0
        node.rpc("stop")
        self.wait_detached_gone(node)

        self.log("-daemonwait: a start-up that fails in the child")
        bad_pid = os.path.join(self.tmpdir, "missing", "x.pid")
        status, out, err = node.run_to_exit(["-daemonwait", f"-pid={bad_pid}"])
        assert (status, out, err) == (1, "Tarnwick starting\n",
                                      "Error during initialization - check debug.log for details\n"), (status, out, err)
        self.wait_detached_gone(node)
        assert node.debug_log().rstrip().endswith("Shutdown: done"), "the child shut down after its failure"

    def try_uptime(self, node):
        try:
            return node.rpc("uptime") >= 0
        except Exception:
            return False


if __name__ == "__main__":
    DaemonTest().main()
